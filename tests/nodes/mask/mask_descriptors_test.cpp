// The descriptors of the keying, mask and host-mask nodes as an external
// interface: patch files store type ids, port indices, parameter keys and
// option indices, and the add-on's outputs list reads the host mask output's
// keys "name", "nameEn", "target", "invert" and "feather" and its target
// order. One table holds them all; a change here is a change of the format.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/color.h"
#include "runtime/registration_lists.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes {
namespace {

using runtime::ParamKind;
using runtime::ParamValue;

// The rows below fill this by position, so the member order must stay as it is. Members left out
// at the end of a row fall back to their empty initialisers: {"invert", "Invertieren",
// ParamKind::Bool, false} expects no bounds, hint, unit, options or group.
struct Param {
  std::string key{};
  std::string label{};
  ParamKind kind{};
  // The literal carries the type that goes with the kind: 2.0 for a Float, 0LL for an Int or for
  // an Enum's option index, std::string for text. Keep the LL and the decimal point when a value
  // changes.
  ParamValue defaultValue{};
  // An empty bound equals only another empty one, so a limit added to a descriptor fails just as a
  // changed limit does.
  std::optional<ParamValue> min{};
  std::optional<ParamValue> max{};
  std::string uiHint{};
  std::string unit{};
  // The position is the stored option index, and an Enum's default is such an index: sourceG has
  // 1LL, which is "Grün A" in kSources.
  std::vector<std::string> options{};
  // Compared with the spec's auxTextB; only the row of velto.channel.booleans sets it.
  std::string group{};
};

// Describes inputs only; outputs have no optional mark and are listed by name alone.
struct Port {
  std::string name;
  bool optional = false;
};

struct Row {
  std::string typeId;
  std::string displayName;
  std::string category;
  // Compared as a whole, so an extra flag fails as well as a missing one.
  std::uint32_t flags;
  std::vector<Port> inputs;
  std::vector<std::string> outputs;
  std::vector<Param> params;
  // Rows leave this out unless the node has another version; only velto.ai.refinemask gives its
  // own, {0, 2, 0}.
  runtime::NodeVersion version{0, 1, 0};
};

// Patches keep the index, not the text, so new entries belong at the end: one inserted before
// "Null" would move it from 10 to 11, and a stored 10 would then mean something else.
const std::vector<std::string> kSources{"Rot A", "Grün A", "Blau A", "Alpha A", "Luminanz A", "Rot B",
                                        "Grün B", "Blau B", "Alpha B", "Luminanz B", "Null", "Eins"};
// Shared by the four op parameters, which all default to index 0, "Kopieren".
const std::vector<std::string> kOps{"Kopieren", "Addieren", "Subtrahieren", "Multiplizieren",
                                    "Differenz", "Minimum", "Maximum"};
// Fills the places of min and max where a row has no bounds but still has to reach uiHint or a
// later member by position.
constexpr auto kNone = std::nullopt;

// The six parameters that the polygon and path masks have in common, in the order in which they
// follow each mask's own. Reordering them here changes what the test expects at each index.
std::vector<Param> shapeTail() {
  return {{"feather", "Weiche Kante", ParamKind::Float, 2.0, 0.0, 500.0, "slider"},
          {"invert", "Invertieren", ParamKind::Bool, false},
          {"offsetX", "Versatz X", ParamKind::Float, 0.0, -1.0, 1.0, "slider"},
          {"offsetY", "Versatz Y", ParamKind::Float, 0.0, -1.0, 1.0, "slider"},
          {"scale", "Skalierung", ParamKind::Float, 1.0, 0.0, 4.0, "slider"},
          {"rotation", "Rotation", ParamKind::Float, 0.0, -180.0, 180.0, "slider", "°"}};
}

// Takes the head by value and appends to that copy. The polygon mask's own two parameters stand at
// indices 0 and 1 and the tail at 2 to 7; the path mask has three of its own, so its tail runs
// from 3 to 8.
std::vector<Param> withTail(std::vector<Param> head) {
  for (Param& p : shapeTail()) head.push_back(p);
  return head;
}

// Built on the first call, which comes from the running test, so kSources and kOps are already
// initialised when the rows copy them. The reference stays valid until the program ends.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"velto.io.hostmask",
       "Maske aus Photoshop",
       "IO",
       runtime::NodeFlags::DependsOnOutsideState,
       {},
       {"image"},
       {{"invert", "Invertieren", ParamKind::Bool, false},
        {"feather", "Weiche Kante (px)", ParamKind::Float, 0.0, 0.0, 500.0, "slider"},
        {"width", "Breite (px)", ParamKind::Int, 512LL, 1LL, 16384LL, "spinbox"},
        {"height", "Höhe (px)", ParamKind::Int, 512LL, 1LL, 16384LL, "spinbox"}}},
      {"velto.io.hostmaskout",
       "Photoshop-Maske ausgeben",
       "IO",
       0,
       {{"mask", false}},
       {"mask"},
       {{"name", "Name", ParamKind::String, std::string("Maske")},
        {"nameEn", "Name (Englisch)", ParamKind::String, std::string()},
        {"target", "Ziel in Photoshop", ParamKind::Enum, 0LL, kNone, kNone, "", "",
         {"Ebenenmaske am Ergebnis", "Einstellungsebene mit Maske", "Leere Gruppe mit Maske", "Auswahl",
          "Alphakanal", "Nur Masken (Alphakanal, keine Ergebnisebene)"}},
        {"invert", "Invertieren", ParamKind::Bool, false},
        {"feather", "Weiche Kante (px)", ParamKind::Float, 0.0, 0.0, 500.0, "slider"}}},
      {"velto.channel.premultiply",
       "Alpha vormultiplizieren",
       "Channel",
       0,
       {{"image", false}},
       {"image"},
       {{"mode", "Modus", ParamKind::Enum, 0LL, kNone, kNone, "", "", {"Vormultiplizieren", "Zurückrechnen"}},
        {"alphaFloor", "Alpha-Untergrenze", ParamKind::Float, 0.0001, 0.0, 0.1, "slider"}}},
      {"velto.channel.booleans",
       "Kanalverknüpfung",
       "Channel",
       0,
       {{"a", false}, {"b", true}},
       {"image"},
       {{"sourceR", "Quelle R", ParamKind::Enum, 0LL, kNone, kNone, "", "", kSources, "Rot"},
        {"opR", "Verknüpfung R", ParamKind::Enum, 0LL, kNone, kNone, "", "", kOps, "Rot"},
        {"sourceG", "Quelle G", ParamKind::Enum, 1LL, kNone, kNone, "", "", kSources, "Grün"},
        {"opG", "Verknüpfung G", ParamKind::Enum, 0LL, kNone, kNone, "", "", kOps, "Grün"},
        {"sourceB", "Quelle B", ParamKind::Enum, 2LL, kNone, kNone, "", "", kSources, "Blau"},
        {"opB", "Verknüpfung B", ParamKind::Enum, 0LL, kNone, kNone, "", "", kOps, "Blau"},
        {"sourceA", "Quelle A", ParamKind::Enum, 3LL, kNone, kNone, "", "", kSources, "Alpha"},
        {"opA", "Verknüpfung A", ParamKind::Enum, 0LL, kNone, kNone, "", "", kOps, "Alpha"}}},
      {"velto.filter.chromakey",
       "Chroma-Keyer",
       "Filter",
       0,
       {{"image", false}, {"garbage", true}},
       {"image", "matte"},
       {{"screen", "Screen-Farbe", ParamKind::Enum, 0LL, kNone, kNone, "", "",
         {"Grün", "Blau", "Benutzerdefinierte Farbe"}},
        {"keyColor", "Key-Farbe", ParamKind::Color, core::Color{0.05f, 0.65f, 0.12f, 1.0f}, kNone, kNone,
         "colorwheel"},
        {"tolerance", "Toleranz", ParamKind::Float, 0.1, 0.0, 1.5, "slider"},
        {"softness", "Weiche Kante", ParamKind::Float, 0.15, 0.0, 1.5, "slider"},
        {"clipBlack", "Matte Schwarzpunkt", ParamKind::Float, 0.0, 0.0, 1.0, "range"},
        {"clipWhite", "Matte Weißpunkt", ParamKind::Float, 1.0, 0.0, 1.0, "slider"},
        {"spill", "Farbsaum-Unterdrückung", ParamKind::Float, 0.5, 0.0, 1.0, "slider"},
        {"spillMethod", "Farbsaum-Modus", ParamKind::Enum, 0LL, kNone, kNone, "", "", {"Durchschnitt", "Maximum"}},
        {"invert", "Invertieren", ParamKind::Bool, false}}},
      {"velto.filter.differencekey",
       "Differenz-Keyer",
       "Filter",
       0,
       {{"image", false}, {"clean", false}, {"garbage", true}},
       {"image", "matte"},
       {{"threshold", "Schwellenwert", ParamKind::Float, 0.1, 0.0, 1.0, "slider"},
        {"softness", "Weiche Kante", ParamKind::Float, 0.05, 0.0, 1.0, "slider"},
        {"metric", "Metrik", ParamKind::Enum, 0LL, kNone, kNone, "", "", {"Farbe", "Luminanz", "Maximaler Kanal"}},
        {"denoise", "Entrauschen", ParamKind::Int, 0LL, 0LL, 16LL, "spinbox"},
        {"clipBlack", "Matte Schwarzpunkt", ParamKind::Float, 0.0, 0.0, 1.0, "range"},
        {"clipWhite", "Matte Weißpunkt", ParamKind::Float, 1.0, 0.0, 1.0, "slider"},
        {"invert", "Invertieren", ParamKind::Bool, false}}},
      {"velto.filter.mattecontrol",
       "Matte verfeinern",
       "Filter",
       0,
       {{"matte", false}, {"garbage", true}, {"holdout", true}},
       {"matte"},
       {{"shrinkGrow", "Schrumpfen/Erweitern", ParamKind::Int, 0LL, -50LL, 50LL, "slider"},
        {"blur", "Weichzeichnen", ParamKind::Float, 0.0, 0.0, 100.0, "slider"},
        {"gamma", "Gamma", ParamKind::Float, 1.0, 0.1, 5.0, "slider"},
        {"clipBlack", "Schwarzpunkt", ParamKind::Float, 0.0, 0.0, 1.0, "range"},
        {"clipWhite", "Weißpunkt", ParamKind::Float, 1.0, 0.0, 1.0, "slider"},
        {"invert", "Invertieren", ParamKind::Bool, false}}},
      {"velto.gen.polygonmask",
       "Polygonmaske",
       "Generate",
       0,
       {{"image", false}},
       {"mask"},
       withTail({{"points", "Punkte", ParamKind::String, std::string("0.5,0.15; 0.85,0.85; 0.15,0.85")},
                 {"mode", "Modus", ParamKind::Enum, 0LL, kNone, kNone, "", "", {"Polygon", "Spline"}}})},
      {"velto.gen.pathmask",
       "Pfadmaske",
       "Generate",
       0,
       {{"image", false}},
       {"mask"},
       withTail({{"path", "Pfad", ParamKind::String,
                  std::string("M 0.5,0.05 C 0.77,0.05 0.95,0.23 0.95,0.45 C 0.95,0.68 0.73,0.86 0.5,0.98 C 0.27,0.86 "
                              "0.05,0.68 0.05,0.45 C 0.05,0.23 0.23,0.05 0.5,0.05 Z")},
                 {"coordinateMode", "Koordinaten", ParamKind::Enum, 0LL, kNone, kNone, "", "",
                  {"Normiert (0..1)", "Pixel"}},
                 {"fillRule", "Füllregel", ParamKind::Enum, 0LL, kNone, kNone, "", "", {"Nonzero", "Evenodd"}}})},
      {"velto.filter.magicwand",
       "Zauberstab",
       "Filter",
       0,
       {{"image", false}},
       {"matte"},
       {{"x", "X", ParamKind::Float, 0.5, 0.0, 1.0, "slider"},
        {"y", "Y", ParamKind::Float, 0.5, 0.0, 1.0, "slider"},
        {"tolerance", "Toleranz", ParamKind::Float, 0.15, 0.0, 1.0, "slider"},
        {"contiguous", "Zusammenhängend", ParamKind::Bool, true},
        {"feather", "Weiche Kante", ParamKind::Float, 0.0, 0.0, 100.0, "slider"},
        {"sampleRadius", "Abtastradius", ParamKind::Float, 0.0, 0.0, 50.0, "slider"},
        {"antiAlias", "Kantenglättung", ParamKind::Bool, false},
        {"invert", "Invertieren", ParamKind::Bool, false}}},
      {"velto.ai.refinemask",
       "Kante verfeinern",
       "AI",
       runtime::NodeFlags::NeedsWholeImage,
       {{"image", false}, {"mask", false}},
       {"mask", "image"},
       {{"radius", "Radius (px)", ParamKind::Float, 8.0, 1.0, 100.0, "slider", "px"},
        {"edgeContrast", "Kantenkontrast", ParamKind::Float, 0.5, 0.0, 1.0, "slider"},
        {"smooth", "Glätten (px)", ParamKind::Float, 1.0, 0.0, 20.0, "slider", "px"},
        {"shift", "Verschieben (px)", ParamKind::Float, 0.0, -50.0, 50.0, "slider", "px"},
        {"decontaminate", "Dekontaminieren", ParamKind::Bool, true},
        {"detail", "Haardetails", ParamKind::Float, 1.0, 0.0, 1.0, "slider"},
        {"strandSoftness", "Strähnen weich", ParamKind::Float, 0.0, 0.0, 1.0, "slider"}},
       {0, 2, 0}},
  };
  return table;
}

// The loop goes over the table, not over the registry: a node is held to the format only once it
// has a row here, and a row whose node is not registered fails.
TEST(MaskNodeDescriptors, MatchTheTable) {
  testing::NodeTestEnv env;
  // The descriptors looked up below exist only after this call, so the test ends here if it fails.
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  for (const Row& row : rows()) {
    // All rows share the same checks; the trace names the type id in a failure message.
    SCOPED_TRACE(row.typeId);
    const runtime::NodeDescriptor* d = env.nodes.find(row.typeId);
    // The pointer is read right below, so a missing node has to end the test here; the rows after
    // it are then not checked.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->version, row.version);
    EXPECT_EQ(d->displayName, row.displayName);
    EXPECT_EQ(d->category, row.category);
    // The wording of the description is not part of the format; it only has to exist.
    EXPECT_FALSE(d->description.empty());
    EXPECT_EQ(d->flags, row.flags);
    // None of the rows has port lists, so the table keeps no column for them.
    EXPECT_TRUE(d->portLists.empty());
    // Port indices are part of the format, so names are compared position by position. The sizes
    // must agree first, or d->inputs[i] could run past the end.
    ASSERT_EQ(d->inputs.size(), row.inputs.size());
    for (std::size_t i = 0; i < row.inputs.size(); ++i) {
      EXPECT_EQ(d->inputs[i].name, row.inputs[i].name);
      // Mattes and masks travel as images: each port in the table has the same built-in image
      // type.
      EXPECT_EQ(d->inputs[i].type, env.builtin.image.id);
      EXPECT_EQ(d->inputs[i].optional, row.inputs[i].optional);
    }
    ASSERT_EQ(d->outputs.size(), row.outputs.size());
    for (std::size_t i = 0; i < row.outputs.size(); ++i) {
      EXPECT_EQ(d->outputs[i].name, row.outputs[i]);
      EXPECT_EQ(d->outputs[i].type, env.builtin.image.id);
    }
    ASSERT_EQ(d->params.size(), row.params.size());
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      const runtime::ParamSpec& p = d->params[i];
      const Param& e = row.params[i];
      // Nested in the trace of the row, so a failure names both the node and the parameter key.
      SCOPED_TRACE(e.key);
      EXPECT_EQ(p.key, e.key);
      EXPECT_EQ(p.label, e.label);
      EXPECT_EQ(p.kind, e.kind);
      // Compared without a tolerance: a default of 0.15 has to be the same value on both sides.
      EXPECT_EQ(p.defaultValue, e.defaultValue);
      EXPECT_EQ(p.min, e.min);
      EXPECT_EQ(p.max, e.max);
      EXPECT_EQ(p.uiHint, e.uiHint);
      EXPECT_EQ(p.unit, e.unit);
      // Compared with its order, because a patch stores the index; swapping two labels fails
      // although the set of labels is the same.
      EXPECT_EQ(p.enumLabels, e.options);
      EXPECT_EQ(p.auxTextB, e.group);
      // Holds for each parameter in the table, the chroma keyer's colour keyColor included.
      EXPECT_FALSE(p.srgbColor);
    }
  }
}

}  // namespace
}  // namespace velto::nodes
