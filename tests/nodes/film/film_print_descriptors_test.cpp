// The descriptors of the film-print and colour-look nodes as an external
// interface: patch files store type ids, versions, ports, parameter keys and
// option indices; the panel shows labels, kinds, defaults, bounds, hints,
// units and groups. One table holds them all.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/color.h"
#include "runtime/node_register_functions.h"
#include "runtime/registration_lists.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using runtime::ParamKind;
using runtime::ParamSpec;

// Builds a Float spec with the "slider" hint. Specs are later compared whole, so a field left
// unset here must also be at its default in the node's own descriptor.
ParamSpec slider(const char* key, const char* label, double value, double min, double max, const char* unit = "",
                 const char* group = "") {
  ParamSpec p{.key = key, .label = label, .kind = ParamKind::Float, .defaultValue = value, .min = min, .max = max,
              .uiHint = "slider"};
  p.unit = unit;
  // The panel group travels in the general-purpose field auxTextB. An empty group, the default,
  // means the node must leave that field empty too.
  p.auxTextB = group;
  return p;
}
// Takes the spec by value and replaces its hint, so a call can wrap slider() inside a table row,
// as the hue parameters do to get "huering" while keeping key, label, default and bounds.
ParamSpec hinted(ParamSpec p, const char* hint) {
  p.uiHint = hint;
  return p;
}
// The default is an index into the labels, held as a long long. Patch files store that index, so
// the order of the labels is part of the contract: inserting one in the middle would change what
// stored patches mean. Without a value the first label is the default; the density node passes 1
// and so starts on its second.
ParamSpec options(const char* key, const char* label, std::vector<std::string> labels, long long value = 0) {
  return {.key = key, .label = label, .kind = ParamKind::Enum, .defaultValue = value, .enumLabels = std::move(labels)};
}
// The hint has no default, so each colour row states its own: "colorwheel", "colorpicker" or, for
// the density reference, an empty one.
ParamSpec colour(const char* key, const char* label, core::Color value, const char* hint) {
  return {.key = key, .label = label, .kind = ParamKind::Color, .defaultValue = value, .uiHint = hint};
}

// Lists 13 parameters: the mode, then hue and saturation in turn for each of the six primaries.
// The specs are compared by position, so the pairs must stay interleaved in the order R, Y, G, C,
// B, M.
std::vector<ParamSpec> primaryMixerParams() {
  std::vector<ParamSpec> params = {options("mode", "Modus", {"Normal (HSV)", "Perzeptiv (OKLCh)"})};
  const char* suffixes[6] = {"R", "Y", "G", "C", "B", "M"};
  const char* names[6] = {"Rot", "Gelb", "Grün", "Cyan", "Blau", "Magenta"};
  for (int i = 0; i < 6; ++i) {
    const std::string hue = std::string("hue") + suffixes[i];
    const std::string sat = std::string("sat") + suffixes[i];
    // The German name serves as label suffix and as group, which puts the two sliders of a primary
    // together. For i = 2 this gives "hueG", "Farbton Grün" in group "Grün", neutral at 0 within
    // -50 to 50 degrees.
    params.push_back(slider(hue.c_str(), ("Farbton " + std::string(names[i])).c_str(), 0.0, -50.0, 50.0, "°", names[i]));
    // Saturation is a factor, so its neutral value is 1, not 0 as for the hue shift.
    params.push_back(slider(sat.c_str(), ("Sättigung " + std::string(names[i])).c_str(), 1.0, 0.0, 3.0, "", names[i]));
  }
  return params;
}

// Lists eight parameters: one density per primary, then skin and subtractive saturation. All of
// them are neutral at 0 within -1 to 1, and none has a unit or a group, unlike the mixer's
// sliders.
std::vector<ParamSpec> colorDensityParams() {
  std::vector<ParamSpec> params;
  const char* suffixes[6] = {"R", "Y", "G", "C", "B", "M"};
  const char* names[6] = {"Rot", "Gelb", "Grün", "Cyan", "Blau", "Magenta"};
  for (int i = 0; i < 6; ++i) {
    params.push_back(slider((std::string("density") + suffixes[i]).c_str(), (std::string("Dichte ") + names[i]).c_str(),
                            0.0, -1.0, 1.0));
  }
  params.push_back(slider("densitySkin", "Dichte Haut", 0.0, -1.0, 1.0));
  params.push_back(slider("subtractiveSaturation", "Subtraktive Sättigung", 0.0, -1.0, 1.0));
  return params;
}

// An expected port with its type as a word. The table is built without a test environment, while
// the real type ids come out of one, so typeOf() turns the word into an id at comparison time.
struct Port {
  std::string name;
  std::string type;  // "image", "scalar", "color"
  bool optional = false;
};

// One node's expected descriptor. The defaults describe the common case: no GPU path, margin 0,
// one image in, one image out, no inserted ports. Rows are filled by position, so a row may stop
// early, but to reach a late field it must spell out those before it: the density row writes
// false, nullopt and both port lists just to get to insertions.
struct Row {
  std::string typeId;
  std::string displayName;
  std::string category;
  runtime::NodeVersion version;
  std::vector<ParamSpec> params;
  bool gpu = false;
  // An empty optional is an expectation of its own: the density and harmony rows require margin()
  // to return nullopt, which does not compare equal to 0.
  std::optional<int> margin = 0;  // a point operation
  std::vector<Port> inputs = {{"image", "image"}};
  std::vector<Port> outputs = {{"image", "image"}};
  // Compared whole with the descriptor's portInsertions, so an unexpected entry fails just as a
  // missing one does. In this table only the density row has one.
  std::vector<runtime::PortInsertion> insertions = {};
};

// Built on the first call and then shared by reference between the tests. The order of the rows
// carries no meaning, since nodes are created by type id, but the order of parameters and ports
// inside a row does.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"velto.color.printerlights", "Printer Lights", "Color", {0, 1, 0},
       {slider("exposure", "Belichtung", 0.0, -4.0, 4.0, "EV"), slider("contrast", "Kontrast", 1.0, 0.2, 3.0),
        options("pointsBasis", "Punkte-Basis", {"Rot Grün Blau (Licht)", "Cyan Magenta Gelb (Filter)"}),
        slider("pointsR", "Punkte Rot / Cyan", 0.0, -50.0, 50.0),
        slider("pointsG", "Punkte Grün / Magenta", 0.0, -50.0, 50.0),
        slider("pointsB", "Punkte Blau / Gelb", 0.0, -50.0, 50.0),
        slider("splitShadows", "Split Tiefen", 0.0, -2.0, 2.0, "EV"),
        slider("splitHighlights", "Split Lichter", 0.0, -2.0, 2.0, "EV"),
        slider("crossover", "Crossover", 0.18, 0.01, 2.0),
        options("splitChannel", "Split-Kanal", {"Alle", "Rot", "Grün", "Blau"})},
       true},
      {"velto.color.dyecrosstalk", "Farbstoff-Übersprechen", "Color", {0, 1, 0},
       {slider("purity", "Reinheit", 1.0, 0.0, 2.0), slider("impurityC", "Unreinheit Cyan", 0.5, 0.0, 1.0),
        slider("impurityM", "Unreinheit Magenta", 0.5, 0.0, 1.0), slider("impurityY", "Unreinheit Gelb", 0.5, 0.0, 1.0)},
       true},
      {"velto.color.primarymixer", "Primärmischer", "Color", {0, 1, 0}, primaryMixerParams(), true},
      {"velto.adjust.colordensity", "Farbdichte", "Adjust", {0, 1, 0}, colorDensityParams(), true},
      {"velto.curve.filmic", "Filmkurve", "Curve", {0, 1, 0},
       {slider("contrast", "Kontrast", 1.0, 0.3, 3.0), slider("tilt", "Neigung", 0.0, -1.0, 1.0),
        slider("latitude", "Latitude", 0.5, 0.0, 1.0), slider("toe", "Fuß", 0.0, 0.0, 1.0),
        slider("shoulder", "Schulter", 0.0, 0.0, 1.0), slider("black", "Schwarz", 0.0, 0.0, 0.3),
        slider("white", "Weiß", 1.0, 0.7, 1.0), slider("midPush", "Mitten-Schub", 0.0, -1.0, 1.0),
        slider("blend", "Mischung", 1.0, 0.0, 1.0), slider("lumaMix", "Luma-Mix", 0.0, 0.0, 1.0),
        options("zoneMode", "Zonentönung", {"Aus", "HSP-Balance", "Film-Print"}),
        slider("zoneStrength", "Tönungsstärke", 1.0, 0.0, 1.0),
        colour("shadowTint", "Tiefen-Tönung", {1, 1, 1, 1}, "colorwheel"),
        colour("highlightTint", "Lichter-Tönung", {1, 1, 1, 1}, "colorwheel")},
       true},
      {"velto.adjust.splittone", "Split Toning", "Adjust", {0, 2, 0},
       {hinted(slider("shadowHue", "Farbton Tiefen", 210.0, 0.0, 360.0), "huering"),
        slider("shadowSaturation", "Sättigung Tiefen", 0.3, 0.0, 1.0),
        hinted(slider("highlightHue", "Farbton Lichter", 45.0, 0.0, 360.0), "huering"),
        slider("highlightSaturation", "Sättigung Lichter", 0.3, 0.0, 1.0), slider("balance", "Balance", 0.0, -1.0, 1.0)},
       true},
      {"velto.adjust.duotone", "Duplex", "Adjust", {0, 1, 0},
       {colour("colorDark", "Farbe dunkel", {0.02f, 0.03f, 0.09f, 1.0f}, "colorpicker"),
        colour("colorLight", "Farbe hell", {1.0f, 0.95f, 0.85f, 1.0f}, "colorpicker"),
        slider("strength", "Stärke", 1.0, 0.0, 1.0)}},
      {"velto.adjust.colorize", "Einfärben", "Adjust", {0, 1, 0},
       {hinted(slider("hue", "Farbton", 30.0, 0.0, 360.0), "huering"), slider("saturation", "Sättigung", 0.5, 0.0, 1.0),
        slider("strength", "Stärke", 1.0, 0.0, 1.0)}},
      {"velto.filter.solarize", "Solarisation", "Filter", {0, 1, 0},
       {slider("threshold", "Schwellenwert", 0.5, 0.0, 1.0), slider("smoothing", "Glättung", 0.05, 0.0, 0.5)}},
      {"velto.adjust.density", "Dichte", "Adjust", {0, 3, 0},
       {options("mode", "Modus",
                {"Dichte (log10)", "Belichtung aus Dichte (Negativ umkehren)", "Sättigen (Dichte an Sättigung koppeln)"},
                1),
        colour("reference", "Bezug (Basis)", {1, 1, 1, 1}, ""), slider("dmax", "Dmax (Skalierung)", 3.0, 0.5, 6.0),
        slider("gammaR", "Gamma Rot", 0.65, 0.2, 2.0), slider("gammaG", "Gamma Grün", 0.65, 0.2, 2.0),
        slider("gammaB", "Gamma Blau", 0.65, 0.2, 2.0),
        slider("whitePercentile", "Weißpunkt (Perzentil der Belichtung)", 99.5, 50.0, 100.0, "%"),
        slider("blackPercentile", "Schwarzpunkt (Perzentil, 0 = Basis)", 0.0, 0.0, 50.0, "%"),
        slider("exposure", "Belichtung", 0.0, -4.0, 4.0, "EV"),
        slider("saturationCoupling", "Sättigungskopplung", 0.0, 0.0, 3.0),
        slider("hueShift", "Farbton-Drehung (Richtung Bernstein)", 0.0, 0.0, 0.1)},
       false,
       std::nullopt,
       {{"image", "image"}, {"analysis", "image", true}},
       {{"image", "image"}, {"densityMax", "scalar"}},
       {{.major = 0, .minor = 2, .patch = 0, .side = 0, .index = 1}}},
      {"velto.filter.technicolor", "Technicolor", "Filter", {0, 1, 0},
       {options("process", "Prozess", {"3-Strip (Cyan/Magenta/Gelb)", "2-Strip (Rot-Orange/Blau-Grün)"}),
        slider("cleanliness", "Farbstoffreinheit", 0.0, 0.0, 2.0),
        slider("dyeDensity", "Farbstoffdichte", 1.0, 0.0, 2.0), slider("blackMatrix", "Schwarz-Matrix", 0.0, 0.0, 1.0)},
       false,
       0,
       {{"image", "image"}},
       {{"preview", "image"}, {"plate1", "image"}, {"plate2", "image"}, {"plate3", "image"}}},
      // Its display name equals the analysis harmony node's; the ids differ.
      {"velto.color.harmony", "Farbharmonie", "Color", {0, 1, 0},
       {colour("baseColor", "Basisfarbe", {0.8f, 0.25f, 0.2f, 1.0f}, "colorwheel"),
        options("harmony", "Harmonie", {"Komplementär", "Split-Komplementär", "Triade", "Tetrade", "Analog", "Monochrom"}),
        options("wheel", "Farbkreis", {"RGB", "RYB", "Wahrnehmung (LCh)"}), slider("spread", "Spreizung", 30.0, 10.0, 60.0)},
       false,
       std::nullopt,
       {},
       {{"color1", "color"}, {"color2", "color"}, {"color3", "color"}, {"color4", "color"}, {"palette", "image"}}},
  };
  return table;
}

// Registers what the table needs, one call per registration function. A new row needs its function
// added here as well. ASSERT_TRUE leaves only this helper when a registration fails; the calling
// test carries on with its rows.
void registerAll(testing::NodeTestEnv& env) {
  ASSERT_TRUE(registerFilmPrintNodes(env.nodes, env.builtin));
  ASSERT_TRUE(registerSplitToneNode(env.nodes, env.builtin));
  ASSERT_TRUE(registerDuotoneNode(env.nodes, env.builtin));
  ASSERT_TRUE(registerColorizeNode(env.nodes, env.builtin));
  ASSERT_TRUE(registerSolarizeNode(env.nodes, env.builtin));
  ASSERT_TRUE(registerDensityNode(env.nodes, env.builtin));
  ASSERT_TRUE(registerTechnicolorNode(env.nodes, env.builtin));
  ASSERT_TRUE(registerColorHarmonyNode(env.nodes, env.builtin));
}

core::TypeId typeOf(const testing::NodeTestEnv& env, const std::string& name) {
  if (name == "scalar") return env.builtin.scalar.id;
  if (name == "color") return env.builtin.color.id;
  // A word other than "scalar" and "color" stands for the image type, so a new port type needs a
  // branch here before a row can use it.
  return env.builtin.image.id;
}

void expectPorts(const testing::NodeTestEnv& env, const std::vector<runtime::PortSpec>& got,
                 const std::vector<Port>& want) {
  // The loop below indexes got by the length of want, so a difference in length has to end the
  // helper here. Ports are then matched by position, not looked up by name.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].type, typeOf(env, want[i].type)) << want[i].name;
    EXPECT_EQ(got[i].optional, want[i].optional) << want[i].name;
  }
}

TEST(FilmPrintDescriptors, MatchTheTable) {
  testing::NodeTestEnv env;
  registerAll(env);
  for (const Row& row : rows()) {
    // Adds the type id to each failure inside the loop; without it a mismatch would not tell which
    // row it belongs to.
    SCOPED_TRACE(row.typeId);
    const std::unique_ptr<runtime::INode> node = env.createNode(row.typeId);
    const runtime::NodeDescriptor& d = node->descriptor();
    EXPECT_EQ(d.displayName, row.displayName);
    EXPECT_EQ(d.category, row.category);
    EXPECT_EQ(d.version, row.version);
    // The description only has to be there. Its wording is not part of the interface and may
    // change without touching the table.
    EXPECT_FALSE(d.description.empty());
    EXPECT_EQ(d.flags, 0u);
    EXPECT_TRUE(d.portLists.empty());
    EXPECT_EQ(d.portInsertions, row.insertions);
    expectPorts(env, d.inputs, row.inputs);
    expectPorts(env, d.outputs, row.outputs);
    // Must stop the test on a mismatch, because the loop below reads d.params at each index of the
    // row.
    ASSERT_EQ(d.params.size(), row.params.size());
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      SCOPED_TRACE(row.params[i].key);
      // One equality covers key, label, kind, default, bounds, hint, unit, group and option
      // labels, and the trace above names the parameter that differs.
      EXPECT_EQ(d.params[i], row.params[i]);
    }
    // margin() takes the parameter values along with the descriptor. The defaults are collected in
    // descriptor order, so value i belongs to parameter i.
    std::vector<runtime::ParamValue> values;
    for (const ParamSpec& p : d.params) values.push_back(p.defaultValue);
    EXPECT_EQ(node->supportsGpu(), row.gpu);
    EXPECT_EQ(node->margin({&d, &values, 1.0f}), row.margin);
    // The same query with 0.25 instead of 1.0 must give the same answer: a point operation needs
    // no border at either setting, and an empty margin stays empty.
    EXPECT_EQ(node->margin({&d, &values, 0.25f}), row.margin);
    EXPECT_EQ(node->cacheSalt(), 0u);
  }
}

// Uses a fresh environment with the family function alone, so the five ids cannot have come from
// another registration.
TEST(FilmPrintDescriptors, TheFamilyRegistersFiveTypesOnce) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerFilmPrintNodes(env.nodes, env.builtin));
  for (const char* id : {"velto.color.printerlights", "velto.color.dyecrosstalk", "velto.color.primarymixer",
                         "velto.adjust.colordensity", "velto.curve.filmic"}) {
    EXPECT_NO_THROW(env.createNode(id)) << id;
  }
  // A second call on the same registry must report failure. This has to come last, after the first
  // call has put the five types in.
  EXPECT_FALSE(registerFilmPrintNodes(env.nodes, env.builtin));
}

// Goes through the general list instead of registerAll(). A node whose own function works but
// which is absent from that list passes the first test and fails here, with its type id in the
// message.
TEST(FilmPrintDescriptors, TheGeneralListRegistersEveryRow) {
  testing::NodeTestEnv env;
  EXPECT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  for (const Row& row : rows()) EXPECT_NO_THROW(env.createNode(row.typeId)) << row.typeId;
}

}  // namespace
}  // namespace velto::nodes::detail
