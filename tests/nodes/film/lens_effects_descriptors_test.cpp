// The descriptors of the vignette, lens, motion, halftone and dust nodes as
// an external interface: patch files store type ids, versions, ports,
// parameter keys and option indices; the panel shows labels, kinds, defaults,
// bounds, hints and groups. One table holds them all.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/color.h"
#include "runtime/registration_lists.h"
#include "tests/nodes/film/lens_test_support.h"

namespace velto::nodes::detail {
namespace {

using runtime::ParamKind;
using runtime::ParamSpec;

// Builds the expected descriptors of seven nodes and compares them with what the registry creates.
// Small factories produce one ParamSpec per parameter, rows() assembles them into a shared table,
// and both tests walk it row by row. The first test creates the nodes through the registrations of
// LensEnv and compares metadata, ports, parameters, GPU support and margins; the second checks
// that the general registration list knows the same type ids. A deliberate change to a node's
// interface therefore needs its row changed along with it.
ParamSpec number(const char* key, const char* label, double value, double min, double max,
                 const char* hint = "slider", const char* group = "") {
  ParamSpec p{.key = key, .label = label, .kind = ParamKind::Float, .defaultValue = value, .min = min, .max = max,
              .uiHint = hint};
  // auxTextB carries the group; in this table the gate weave row is the one that sets it, with
  // "Bewegung" and "Flackern".
  p.auxTextB = group;
  return p;
}
// Takes the spec by value and returns it, so a call can be wrapped around number() inside the
// table, as for the angle in ° and the length in px.
ParamSpec withUnit(ParamSpec p, const char* unit) {
  p.unit = unit;
  return p;
}
// The default is an index into labels, counted from zero: the edge of the directional blur uses 1,
// which selects "Kante wiederholen". The order of the labels is part of the expectation.
ParamSpec options(const char* key, const char* label, std::vector<std::string> labels, long long value = 0,
                  const char* group = "") {
  ParamSpec p{.key = key, .label = label, .kind = ParamKind::Enum, .defaultValue = value,
              .enumLabels = std::move(labels)};
  p.auxTextB = group;
  return p;
}
ParamSpec segmented(const char* key, const char* label, std::vector<std::string> labels) {
  ParamSpec p = options(key, label, std::move(labels));
  p.uiHint = "segmented";
  return p;
}
ParamSpec flag(const char* key, const char* label, bool value, const char* hint = "") {
  return {.key = key, .label = label, .kind = ParamKind::Bool, .defaultValue = value, .uiHint = hint};
}
ParamSpec colour(const char* key, const char* label, core::Color value, const char* hint = "") {
  return {.key = key, .label = label, .kind = ParamKind::Color, .defaultValue = value, .uiHint = hint};
}
// Passes default and bounds as long long where number() passes double, so an integer parameter is
// expected with integer values.
ParamSpec count(const char* key, const char* label, long long value, long long min, long long max,
                const char* group = "") {
  ParamSpec p{.key = key, .label = label, .kind = ParamKind::Int, .defaultValue = value, .min = min, .max = max,
              .uiHint = "spinbox"};
  p.auxTextB = group;
  return p;
}

// Holds no type because expectPorts demands the image type for each port, masks included.
struct Port {
  std::string name;
  bool optional = false;
};

// Rows are filled by position, so the order of these members is tied to the table below. The
// defaults at the end let a row with one required image input and one image output stop after its
// margins.
struct Row {
  std::string typeId;
  std::string displayName;
  std::string category;
  std::vector<ParamSpec> params;
  std::uint32_t flags = 0;
  bool gpu = false;
  // An empty optional expects margin() to return no value, which differs from an expected margin
  // of 0 pixels.
  std::optional<int> margin;         // at the defaults, scale 1
  // The lens flare row shows the rounding: a quarter of its 90 pixels is 22.5, and 23 is expected.
  std::optional<int> quarterMargin;  // and scale 0.25
  std::vector<Port> inputs = {{"image"}};
  std::vector<Port> outputs = {{"image"}};
};

// The function-local static is built at the first call, so both tests read the same table and the
// returned reference stays valid between them.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"velto.filter.vignette", "Vignette", "Filter",
       {number("amount", "Stärke", 0.0, -1.0, 1.0), options("shape", "Form", {"Rund", "Elliptisch"}),
        number("centerX", "Mittelpunkt X", 0.5, 0.0, 1.0), number("centerY", "Mittelpunkt Y", 0.5, 0.0, 1.0),
        number("size", "Größe", 0.4, 0.0, 1.5), number("softness", "Weichheit", 0.5, 0.0, 1.0),
        options("blend", "Mischmodus", {"Multiplizieren", "Belichtung", "Überblenden"}), flag("dither", "Dither", true)},
       runtime::NodeFlags::NeedsWholeImage, true, 0, 0},
      {"velto.filter.gateweave", "Bildstandfehler", "Filter",
       {count("seed", "Startwert", 1, 0, 1000000000, "Bewegung"),
        number("weaveAmplitudeX", "Wackel-Amplitude X", 1.5, 0.0, 50.0, "slider", "Bewegung"),
        number("weaveAmplitudeY", "Wackel-Amplitude Y", 1.5, 0.0, 50.0, "slider", "Bewegung"),
        number("smoothness", "Glättung", 0.5, 0.0, 1.0, "slider", "Bewegung"),
        number("flickerStrength", "Flacker-Stärke", 0.1, 0.0, 1.0, "slider", "Flackern"),
        options("edge", "Randverhalten", {"Transparent", "Kante wiederholen", "Spiegeln", "Kacheln"}, 0, "Flackern")},
       0, false, std::nullopt, std::nullopt},
      {"velto.transform.lensdistortion", "Objektivverzeichnung", "Transform",
       {number("distortion", "Verzeichnung k1", 0.0, -1.0, 1.0),
        number("distortion2", "Verzeichnung k2", 0.0, -0.5, 0.5),
        number("anamorphicRatio", "Anamorphotisches Verhältnis", 1.0, 0.5, 2.0),
        number("centerX", "Zentrum X", 0.5, 0.0, 1.0), number("centerY", "Zentrum Y", 0.5, 0.0, 1.0),
        options("interpolation", "Interpolation", {"Bilinear", "Bikubisch", "Nächster Nachbar"}),
        options("edge", "Außenbereich", {"Transparent", "Farbe", "Kante wiederholen"}),
        colour("background", "Hintergrundfarbe", {0.0f, 0.0f, 0.0f, 1.0f})},
       0, false, std::nullopt, std::nullopt},
      {"velto.filter.directionalblur", "Richtungsweichzeichnung", "Filter",
       {options("mode", "Modus", {"Linear (Bewegung)", "Radial (Drehung)", "Zoom"}),
        withUnit(number("angle", "Winkel", 0.0, -180.0, 180.0, "angle"), "°"),
        withUnit(number("length", "Länge", 0.0, 0.0, 500.0), "px"), number("centerX", "Zentrum X", 0.5, 0.0, 1.0),
        number("centerY", "Zentrum Y", 0.5, 0.0, 1.0), number("amount", "Stärke", 0.0, 0.0, 1.0),
        options("edge", "Randverhalten", {"Transparent", "Kante wiederholen", "Spiegeln", "Kacheln"}, 1)},
       0, false, 0, 0},
      {"velto.filter.lensflare", "Blendenflecke", "Filter",
       {number("threshold", "Schwellenwert", 1.0, 0.0, 4.0), number("streakLength", "Streifenlänge", 60.0, 0.0, 500.0),
        number("streakAngle", "Streifenwinkel", 0.0, -180.0, 180.0, "angle"),
        colour("tint", "Reflexfarbe", {0.5f, 0.75f, 1.0f, 1.0f}, "colorwheel"),
        number("intensity", "Stärke", 0.5, 0.0, 2.0)},
       0, false, 90, 23},
      {"velto.filter.halftone", "Punktraster", "Filter",
       {segmented("mode", "Modus", {"Halbton", "Fester Punkt", "LED"}),
        segmented("shape", "Form", {"Kreis", "Quadrat", "Raute", "Linie"}),
        number("cellSize", "Zellgröße (px)", 12.0, 2.0, 200.0, "spinbox"), number("gap", "Lücke", 0.15, 0.0, 0.95),
        number("angle", "Winkel", 0.0, -180.0, 180.0, "angle"), flag("invert", "Invertieren", false, "checkbox"),
        flag("colorFromInput", "Farbe aus Bild", true, "checkbox"),
        colour("dotColor", "Punktfarbe", {1.0f, 1.0f, 1.0f, 1.0f}),
        colour("background", "Hintergrund", {0.0f, 0.0f, 0.0f, 1.0f}), number("bloom", "Bloom (LED)", 0.0, 0.0, 2.0)},
       0, false, std::nullopt, std::nullopt, {{"image"}}, {{"image"}, {"mask"}}},
      {"velto.filter.dustscratch", "Staub & Kratzer", "Filter",
       {count("size", "Defektgröße", 3, 1, 16),
        number("threshold", "Erkennungsschwellenwert", 0.12, 0.0, 4.0, ""),
        options("view", "Ansicht", {"Ergebnis", "Maske", "Differenz"})},
       0, false, std::nullopt, std::nullopt, {{"image"}, {"mask", true}}, {{"image"}, {"mask"}}},
  };
  return table;
}

// Compares ports by position, so swapping image and mask fails. The ASSERT only leaves this
// helper; the calling test goes on with its next check.
void expectPorts(const testing::NodeTestEnv& env, const std::vector<runtime::PortSpec>& got,
                 const std::vector<Port>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].type, env.builtin.image.id) << want[i].name;
    EXPECT_EQ(got[i].optional, want[i].optional) << want[i].name;
  }
}

TEST(LensEffectDescriptors, MatchTheTable) {
  lens_test::LensEnv env;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.typeId);
    const std::unique_ptr<runtime::INode> node = env.createNode(row.typeId);
    const runtime::NodeDescriptor& d = node->descriptor();
    EXPECT_EQ(d.displayName, row.displayName);
    EXPECT_EQ(d.category, row.category);
    // The outer parentheses keep the commas inside the braces from splitting the macro argument.
    EXPECT_EQ(d.version, (runtime::NodeVersion{0, 1, 0}));
    EXPECT_FALSE(d.description.empty());
    EXPECT_EQ(d.flags, row.flags);
    EXPECT_TRUE(d.portLists.empty());
    expectPorts(env, d.inputs, row.inputs);
    expectPorts(env, d.outputs, row.outputs);
    // Ends the test on a length mismatch, since the loop below indexes both lists; rows after the
    // failing one are then not looked at.
    ASSERT_EQ(d.params.size(), row.params.size());
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      SCOPED_TRACE(row.params[i].key);
      EXPECT_EQ(d.params[i], row.params[i]);
    }
    // margin() receives the parameter values as a list beside the descriptor, so the defaults are
    // collected in descriptor order.
    std::vector<runtime::ParamValue> values;
    for (const ParamSpec& p : d.params) values.push_back(p.defaultValue);
    EXPECT_EQ(node->supportsGpu(), row.gpu);
    EXPECT_EQ(node->margin({&d, &values, 1.0f}), row.margin);
    EXPECT_EQ(node->margin({&d, &values, 0.25f}), row.quarterMargin);
    EXPECT_EQ(node->cacheSalt(), 0u);
  }
}

// A node missing from the general list would still pass the test above, because LensEnv registers
// the seven types itself.
TEST(LensEffectDescriptors, TheGeneralListRegistersEveryRow) {
  // A LensEnv here would already hold the seven types and hide one that the general list lacks.
  testing::NodeTestEnv env;
  EXPECT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  for (const Row& row : rows()) EXPECT_NO_THROW(env.createNode(row.typeId)) << row.typeId;
}

}  // namespace
}  // namespace velto::nodes::detail
