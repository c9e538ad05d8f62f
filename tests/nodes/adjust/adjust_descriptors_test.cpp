// The descriptors of the adjustment nodes as an external interface: patch
// files store type ids, versions, parameter keys and option indices; the panel
// shows labels, kinds, defaults, bounds, hints, units and the links between
// controls. One table holds them all; a change here is a change of the format.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/color.h"
#include "nodes/common/color_space_param.h"
#include "runtime/node_register_functions.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using runtime::ParamKind;
using runtime::ParamSpec;

// Expected spec for a Float control. Fields not named in the initialiser keep the ParamSpec
// defaults, so whatever a row needs beyond these is added by wrapping the result in withUnit,
// linked, grouped or gated. The hint is compared as text; in the table "range" stands on the lower
// slider of a pair and "wrap" on the upper one directly after it, as with inBlack and inWhite.
ParamSpec slider(const char* key, const char* label, double value, double min, double max,
                 const char* hint = "slider") {
  return {.key = key, .label = label, .kind = ParamKind::Float, .defaultValue = value, .min = min, .max = max,
          .uiHint = hint};
}
// Takes the spec by value, changes that copy and returns it, so calls can be nested inside a table
// row. The text is the key of a colour parameter in the same node: shadowsCyanRed carries
// "shadowsColor", which the colour balance row lists further down as a hidden parameter. Renaming
// one key means renaming the other.
ParamSpec linked(ParamSpec p, const char* colourKey) {
  p.auxTextC = colourKey;
  return p;
}
// The group is a plain heading repeated on each member, not a separate entry. The three sliders
// that feed one output of the channel mixer must therefore carry exactly the same text, such as
// "Rot-Ausgang".
ParamSpec grouped(ParamSpec p, const char* group) {
  p.auxTextB = group;
  return p;
}
// The unit stays apart from the label, so a row can expect the label "Radius" and the unit "px"
// independently.
ParamSpec withUnit(ParamSpec p, const char* unit) {
  p.unit = unit;
  return p;
}
// Visible colour control. It leaves uiHint and srgbColor at the ParamSpec defaults, unlike
// hidden() below; a colour that needs a hint, such as targetColor, is written out in its row
// instead.
ParamSpec colour(const char* key, const char* label, core::Color value) {
  return {.key = key, .label = label, .kind = ParamKind::Color, .defaultValue = value};
}
// Colour parameter with the hint "hidden", a mid-grey default with alpha 0 and srgbColor set. The
// colour balance row and the HiddenColour test both build on it, so a change here alters what is
// expected of the node and of makeHiddenColorParam together.
ParamSpec hidden(const char* key, const char* label) {
  return {.key = key, .label = label, .kind = ParamKind::Color, .defaultValue = core::Color{0.5f, 0.5f, 0.5f, 0.0f},
          .uiHint = "hidden", .srgbColor = true};
}
// An enum value is the position of its label, and the default is position 0, the first label.
// Reordering labels or inserting one before the end would give stored indices another meaning. The
// LL suffix makes the default a long long, the type in which the tests write enum and integer
// values.
ParamSpec options(const char* key, const char* label, std::vector<std::string> labels) {
  return {.key = key, .label = label, .kind = ParamKind::Enum, .defaultValue = 0LL, .enumLabels = std::move(labels)};
}

// Label order is index order: 0 is HSV and 3 is OKLCh. The hue/saturation and vibrance rows share
// this list, and OptionsFollowTheIdList expects the same labels from a list of ids. It must be
// defined before kRows, which copies it while being initialised; namespace-scope objects in one
// source file are initialised in order of definition.
const std::vector<std::string> kHueSatSpaces = {"HSV", "HSL", "HSP (wahrgenommene Helligkeit)", "OKLCh",
                                                "CIE LCh (D50)", "JzCzHz"};

// Integer counterpart of slider(). The long long arguments keep the default an integer, where
// slider() would turn the same number into a double and the expected default would no longer be of
// the node's type.
ParamSpec count(const char* key, const char* label, long long value, long long min, long long max,
                const char* hint = "slider") {
  return {.key = key, .label = label, .kind = ParamKind::Int, .defaultValue = value, .min = min, .max = max,
          .uiHint = hint};
}
// A parameter the panel uses only while enum `gate` holds one of `values`.
ParamSpec gated(ParamSpec p, const char* gate, std::vector<long long> values) {
  // The gate is the key of an enum in the same node, and the values are option indices, not
  // labels. In the gradation row "value" lists 0, 1 and 2, and the three H&D parameters list 4, so
  // index 3 enables none of them. Moving a mode label means adjusting these lists too.
  p.auxTextA = gate;
  p.auxValuesA = std::move(values);
  return p;
}

// The 36 adjustments of the selective colour node, range-major, then its mode.
std::vector<ParamSpec> selectiveColorParams() {
  // The order must agree with the two label arrays below, because the loop derives the label from
  // the index alone: four inks for each colour range, in the sequence cyan, magenta, yellow,
  // black.
  const char* keys[36] = {
      "redCyan",     "redMagenta",     "redYellow",     "redBlack",     "yellowCyan",  "yellowMagenta",
      "yellowYellow", "yellowBlack",   "greenCyan",     "greenMagenta", "greenYellow", "greenBlack",
      "cyanCyan",    "cyanMagenta",    "cyanYellow",    "cyanBlack",    "blueCyan",    "blueMagenta",
      "blueYellow",  "blueBlack",      "magentaCyan",   "magentaMagenta", "magentaYellow", "magentaBlack",
      "whiteCyan",   "whiteMagenta",   "whiteYellow",   "whiteBlack",   "neutralCyan", "neutralMagenta",
      "neutralYellow", "neutralBlack", "blackCyan",     "blackMagenta", "blackYellow", "blackBlack"};
  const char* ranges[9] = {"Rot", "Gelb", "Grün", "Cyan", "Blau", "Magenta", "Weiß", "Neutral", "Schwarz"};
  const char* inks[4] = {"Cyan", "Magenta", "Gelb", "Schwarz"};
  std::vector<ParamSpec> params;
  for (int i = 0; i < 36; ++i) {
    // The quotient picks the range and the remainder the ink. For i = 6, 6 / 4 = 1 gives "Gelb"
    // and 6 % 4 = 2 gives "Gelb", so yellowYellow is labelled "Gelb: Gelb"; i = 23 gives "Magenta:
    // Schwarz" for magentaBlack.
    const std::string label = std::string(ranges[i / 4]) + ": " + inks[i % 4];
    params.push_back(slider(keys[i], label.c_str(), 0.0, -1.0, 1.0));
  }
  // Comes after the loop so that it takes index 36, the last of 37 parameters. MatchTheTable
  // compares by position, so putting it first would shift each adjustment by one.
  params.push_back(options("mode", "Modus", {"Relativ", "Absolut"}));
  return params;
}

// Expected descriptor of one node. Rows are filled by position, so the order of members matters,
// and those with defaults come last to let a common row stop after its parameters. A row that
// differs in a late member has to spell out the ones before it: the colour key row repeats gpu,
// margin, category and inputs just to name its output "mask".
struct Row {
  std::string typeId;
  std::string displayName;
  runtime::NodeVersion version;
  std::vector<ParamSpec> params;
  bool gpu = true;
  // An empty optional is an expected result of its own, distinct from 0, and does not mean that
  // the margin goes unchecked. The value applies to default parameters at scale 1; shadowhighlight
  // expects 45 there, one and a half times its default radius of 30.
  std::optional<int> margin = 0;  // a point operation
  std::string category = "Adjust";
  std::vector<std::string> inputs = {"image"};
  std::string output = "image";
};

// The tests look nodes up by type id, but RegisteringTwiceIsRefused also splits the table by index
// at kAdjustListRows. A node added to registerAdjustNodes therefore belongs among the leading
// rows, with that constant raised by one; a node from another register function goes after them.
const std::vector<Row> kRows = {
    {"velto.adjust.exposure", "Belichtung", {0, 1, 0},
     {withUnit(slider("exposure", "Belichtung", 0.0, -10.0, 10.0), "EV")}},
    {"velto.adjust.saturation", "Sättigung", {0, 1, 0}, {slider("saturation", "Sättigung", 1.0, 0.0, 3.0)}},
    {"velto.adjust.whitebalance", "Weißabgleich", {0, 1, 0},
     {slider("temperature", "Temperatur", 0.0, -1.0, 1.0), slider("tint", "Tönung", 0.0, -1.0, 1.0)}},
    {"velto.adjust.contrast", "Kontrast", {0, 1, 0}, {slider("contrast", "Kontrast", 0.0, -1.0, 1.0)}},
    {"velto.adjust.huesat", "Farbton/Sättigung", {0, 1, 0},
     {slider("hue", "Farbton", 0.0, -180.0, 180.0, "huering"), slider("saturation", "Sättigung", 0.0, -1.0, 1.0),
      slider("lightness", "Helligkeit", 0.0, -1.0, 1.0), options("colorSpace", "Farbraum", kHueSatSpaces)}},
    {"velto.adjust.vibrance", "Dynamik", {0, 1, 0},
     {slider("vibrance", "Dynamik", 0.0, -1.0, 1.0), options("colorSpace", "Farbraum", kHueSatSpaces)}},
    {"velto.adjust.colorbalance", "Farbbalance", {0, 1, 1},
     {linked(slider("shadowsCyanRed", "Tiefen Cyan–Rot", 0.0, -1.0, 1.0, "colorwheel3"), "shadowsColor"),
      slider("shadowsMagentaGreen", "Tiefen Magenta–Grün", 0.0, -1.0, 1.0),
      slider("shadowsYellowBlue", "Tiefen Gelb–Blau", 0.0, -1.0, 1.0),
      linked(slider("midsCyanRed", "Mitteltöne Cyan–Rot", 0.0, -1.0, 1.0, "colorwheel3"), "midsColor"),
      slider("midsMagentaGreen", "Mitteltöne Magenta–Grün", 0.0, -1.0, 1.0),
      slider("midsYellowBlue", "Mitteltöne Gelb–Blau", 0.0, -1.0, 1.0),
      linked(slider("lightsCyanRed", "Lichter Cyan–Rot", 0.0, -1.0, 1.0, "colorwheel3"), "lightsColor"),
      slider("lightsMagentaGreen", "Lichter Magenta–Grün", 0.0, -1.0, 1.0),
      slider("lightsYellowBlue", "Lichter Gelb–Blau", 0.0, -1.0, 1.0), hidden("shadowsColor", "Tiefen Farbe"),
      hidden("midsColor", "Mitteltöne Farbe"), hidden("lightsColor", "Lichter Farbe")}},
    {"velto.adjust.photofilter", "Fotofilter", {0, 1, 0},
     {colour("color", "Farbe", {0.85f, 0.26f, 0.0f, 1.0f}), slider("density", "Dichte", 0.25, 0.0, 1.0),
      {.key = "preserveLuminosity", .label = "Luminanz erhalten", .kind = ParamKind::Bool, .defaultValue = true}}},
    {"velto.adjust.gradientmap", "Verlaufsumsetzung", {0, 1, 0},
     {colour("colorLow", "Farbe Tiefen", {0.0f, 0.0f, 0.0f, 1.0f}),
      colour("colorMid", "Farbe Mitteltöne", {0.21404114f, 0.21404114f, 0.21404114f, 1.0f}),
      colour("colorHigh", "Farbe Lichter", {1.0f, 1.0f, 1.0f, 1.0f}),
      slider("midPosition", "Mittelposition", 0.5, 0.05, 0.95),
      options("interpolation", "Interpolation", {"sRGB (Standard)", "OKLab", "OKLCh", "CIE Lab (D50)", "CIE LCh (D50)"})}},
    {"velto.adjust.channelmixer", "Kanalmixer", {0, 1, 0},
     {grouped(slider("redFromRed", "Rot aus Rot", 1.0, -2.0, 2.0), "Rot-Ausgang"),
      grouped(slider("redFromGreen", "Rot aus Grün", 0.0, -2.0, 2.0), "Rot-Ausgang"),
      grouped(slider("redFromBlue", "Rot aus Blau", 0.0, -2.0, 2.0), "Rot-Ausgang"),
      grouped(slider("greenFromRed", "Grün aus Rot", 0.0, -2.0, 2.0), "Grün-Ausgang"),
      grouped(slider("greenFromGreen", "Grün aus Grün", 1.0, -2.0, 2.0), "Grün-Ausgang"),
      grouped(slider("greenFromBlue", "Grün aus Blau", 0.0, -2.0, 2.0), "Grün-Ausgang"),
      grouped(slider("blueFromRed", "Blau aus Rot", 0.0, -2.0, 2.0), "Blau-Ausgang"),
      grouped(slider("blueFromGreen", "Blau aus Grün", 0.0, -2.0, 2.0), "Blau-Ausgang"),
      grouped(slider("blueFromBlue", "Blau aus Blau", 1.0, -2.0, 2.0), "Blau-Ausgang")}},
    {"velto.adjust.blackwhite", "Schwarzweiß", {0, 1, 0},
     {slider("reds", "Rot", 0.4, -1.0, 2.0), slider("yellows", "Gelb", 0.6, -1.0, 2.0),
      slider("greens", "Grün", 0.4, -1.0, 2.0), slider("cyans", "Cyan", 0.6, -1.0, 2.0),
      slider("blues", "Blau", 0.2, -1.0, 2.0), slider("magentas", "Magenta", 0.8, -1.0, 2.0)}},
    {"velto.adjust.bwfilm", "Schwarzweißfilm", {0, 1, 0},
     {options("filter", "Filter", {"Panchromatisch (neutral)", "Gelbfilter", "Orangefilter", "Rotfilter",
                                   "Grünfilter", "Blaufilter", "Orthochromatisch"}),
      slider("strength", "Stärke", 1.0, 0.0, 1.0), options("filmType", "Filmtyp", {"Panchromatisch", "Orthochromatisch"})}},
    {"velto.adjust.histeq", "Histogrammausgleich", {0, 1, 0},
     {options("mode", "Modus", {"Global", "CLAHE"}), count("tiles", "Kacheln", 8, 2, 16),
      slider("clipLimit", "Clip-Limit", 2.5, 1.0, 10.0), slider("strength", "Stärke", 1.0, 0.0, 1.0)},
     false, std::nullopt},
    {"velto.adjust.retinex", "Retinex", {0, 1, 0},
     {options("mode", "Modus", {"Single-Scale", "Multi-Scale"}),
      withUnit(slider("radius1", "Radius 1", 15.0, 1.0, 500.0), "px"),
      withUnit(slider("radius2", "Radius 2", 80.0, 1.0, 500.0), "px"),
      withUnit(slider("radius3", "Radius 3", 250.0, 1.0, 500.0), "px"), slider("strength", "Stärke", 1.0, 0.0, 1.0)},
     false, std::nullopt},
    {"velto.adjust.selectivecolor", "Selektive Farbkorrektur", {0, 1, 0}, selectiveColorParams()},
    // Registered on their own, after the fifteen above.
    {"velto.adjust.autocolor", "Auto-Farbkorrektur", {0, 1, 0},
     {options("method", "Modus", {"Gray-World", "White-Patch", "Shades-of-Gray", "Auto-Color"}),
      slider("strength", "Stärke", 1.0, 0.0, 1.0)},
     false, std::nullopt},
    {"velto.color.histmatch", "Histogramm-Angleichung", {0, 1, 0},
     {options("mode", "Modus", {"Luminanz", "RGB-Kanäle"}), slider("strength", "Stärke", 1.0, 0.0, 1.0)}, false,
     std::nullopt, "Color", {"image", "reference"}},
    {"velto.filter.colorkey", "Farb-/Luma-Maske", {0, 1, 0},
     {options("mode", "Modus", {"Farbe", "Luminanz"}),
      {.key = "targetColor", .label = "Zielfarbe", .kind = ParamKind::Color,
       .defaultValue = core::Color{0.0f, 1.0f, 0.0f, 1.0f}, .uiHint = "colorwheel"},
      slider("tolerance", "Toleranz", 0.15, 0.0, 1.0), slider("feather", "Weiche Kante", 0.1, 0.0, 1.0),
      slider("rangeLow", "Bereich unten", 0.4, 0.0, 1.0, "range"),
      slider("rangeHigh", "Bereich oben", 0.6, 0.0, 1.0, "wrap"),
      options("colorSpace", "Farbraum", {"CIE Lab (D50)", "OKLab", "JzAzBz", "CAM16-UCS (J'a'b')"})},
     false, 0, "Filter", {"image"}, "mask"},
    // registerToneNodes, in its order.
    {"velto.adjust.brightness", "Helligkeit", {0, 1, 0}, {slider("brightness", "Helligkeit", 0.0, -1.0, 1.0)}, false},
    {"velto.adjust.levels", "Tonwertkorrektur", {0, 1, 0},
     {slider("inBlack", "Eingang Schwarz", 0.0, 0.0, 1.0, "range"), slider("inWhite", "Eingang Weiß", 1.0, 0.0, 1.0, "wrap"),
      slider("gamma", "Gamma", 1.0, 0.1, 10.0), slider("outBlack", "Ausgang Schwarz", 0.0, 0.0, 1.0, "range"),
      slider("outWhite", "Ausgang Weiß", 1.0, 0.0, 1.0, "wrap")},
     false},
    {"velto.adjust.threshold", "Schwellenwert", {0, 1, 0}, {slider("threshold", "Schwellenwert", 0.5, 0.0, 1.0)}, false},
    {"velto.adjust.posterize", "Tontrennung", {0, 1, 0}, {count("levels", "Stufen", 4, 2, 255, "spinbox")}, false},
    {"velto.adjust.autothreshold", "Auto-Schwellenwert", {0, 1, 0},
     {options("method", "Modus", {"Otsu", "Niblack", "Sauvola", "Bernsen"}),
      count("windowRadius", "Fensterradius", 15, 5, 64), slider("k", "k", 0.2, -1.0, 1.0)},
     false, std::nullopt},
    // registerLocalToneNodes, in its order.
    {"velto.adjust.shadowhighlight", "Tiefen/Lichter", {0, 1, 0},
     {slider("shadows", "Tiefen", 0.35, 0.0, 1.0), slider("highlights", "Lichter", 0.0, 0.0, 1.0),
      withUnit(slider("radius", "Radius", 30.0, 5.0, 100.0), "px")},
     false, 45},
    {"velto.adjust.gradation", "Gradation", {0, 2, 0},
     {options("mode", "Modus", {"Gamma", "Logarithmisch", "Sigmoid", "Spreizung", "H&D-Filmkurve"}),
      gated(slider("value", "Wert", 1.0, 0.1, 5.0), "mode", {0, 1, 2}),
      gated(slider("hdGamma", "H&D Gamma", 0.9, 0.3, 3.0), "mode", {4}),
      gated(slider("hdDmin", "H&D Dmin (Schleier)", 0.05, 0.0, 0.5), "mode", {4}),
      gated(slider("hdDmax", "H&D Dmax", 3.0, 1.5, 4.5), "mode", {4})},
     false},
    {"velto.adjust.flatfield", "Beleuchtungsausgleich", {0, 1, 0},
     {options("degree", "Grad", {"Linear", "Quadratisch"}), options("mode", "Modus", {"Subtraktiv", "Divisiv"}),
      slider("strength", "Stärke", 1.0, 0.0, 1.0)},
     false, std::nullopt},
};
// The rows registerAdjustNodes registers, in its order.
constexpr std::size_t kAdjustListRows = 15;

// Returns void because ASSERT_TRUE leaves the function with a plain return. A failed registration
// skips the ones after it here, but the calling test itself carries on.
void registerAll(testing::NodeTestEnv& env) {
  ASSERT_TRUE(registerAdjustNodes(env.nodes, env.builtin));
  ASSERT_TRUE(registerAutoColorNode(env.nodes, env.builtin));
  ASSERT_TRUE(registerHistMatchNode(env.nodes, env.builtin));
  ASSERT_TRUE(registerColorKeyNode(env.nodes, env.builtin));
  ASSERT_TRUE(registerToneNodes(env.nodes, env.builtin));
  ASSERT_TRUE(registerLocalToneNodes(env.nodes, env.builtin));
}

// The default value of every parameter, in descriptor order.
const std::vector<runtime::ParamValue>& defaults(const runtime::NodeDescriptor& d) {
  // A ParamView takes a pointer to the values, so they need storage that outlives this call. The
  // buffer is reused: the next call on the same thread clears it, so a returned reference must be
  // used up before defaults() is called again.
  static thread_local std::vector<runtime::ParamValue> values;
  values.clear();
  for (const ParamSpec& p : d.params) values.push_back(p.defaultValue);
  return values;
}

// Registers every group and then compares each row with the live descriptor. Most checks are
// EXPECT, so one run reports many differences; the size checks are ASSERT because the loops after
// them index both lists, and a failure there ends the test without visiting the remaining rows.
TEST(AdjustDescriptors, MatchTheTable) {
  testing::NodeTestEnv env;
  registerAll(env);
  for (const Row& row : kRows) {
    // Adds the type id to each failure message in this iteration, since the checks themselves
    // don't say which row they belong to.
    SCOPED_TRACE(row.typeId);
    const std::unique_ptr<runtime::INode> node = env.createNode(row.typeId);
    const runtime::NodeDescriptor& d = node->descriptor();
    EXPECT_EQ(d.displayName, row.displayName);
    EXPECT_EQ(d.category, row.category);
    EXPECT_EQ(d.version, row.version);
    // Only presence is required, so the wording of a description can change without touching the
    // table.
    EXPECT_FALSE(d.description.empty());
    EXPECT_EQ(d.flags, 0u);
    ASSERT_EQ(d.inputs.size(), row.inputs.size());
    for (std::size_t i = 0; i < row.inputs.size(); ++i) {
      EXPECT_EQ(d.inputs[i].name, row.inputs[i]);
      EXPECT_EQ(d.inputs[i].type, env.builtin.image.id);
      EXPECT_FALSE(d.inputs[i].optional);
    }
    ASSERT_EQ(d.outputs.size(), 1u);
    EXPECT_EQ(d.outputs[0].name, row.output);
    // Outputs share the image type whatever their name, including the "mask" of the colour key
    // node.
    EXPECT_EQ(d.outputs[0].type, env.builtin.image.id);
    ASSERT_EQ(d.params.size(), row.params.size());
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      // Position counts as well as content: parameter i of the node must equal entry i of the row,
      // by ParamSpec's own equality. The message names only the expected key, so a swapped pair
      // shows up as two failures.
      EXPECT_TRUE(d.params[i] == row.params[i]) << "parameter " << row.params[i].key;
    }
    EXPECT_EQ(node->supportsGpu(), row.gpu);
    // The view combines the descriptor, its default values and a scale of 1. The buffer behind
    // defaults(d) is read within this one expression, before the next row refills it.
    EXPECT_EQ(node->margin({&d, &defaults(d), 1.0f}), row.margin);
  }
}

// Registers just the first group, which also shows where its boundary lies: the first fifteen rows
// can be created and the later ones can't.
TEST(AdjustDescriptors, RegisteringTwiceIsRefused) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerAdjustNodes(env.nodes, env.builtin));
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (i < kAdjustListRows) {
      EXPECT_NO_THROW(env.createNode(kRows[i].typeId)) << kRows[i].typeId;
    } else {
      // An unregistered type id has to raise invalid_argument specifically; another exception type
      // would fail here too.
      EXPECT_THROW(env.createNode(kRows[i].typeId), std::invalid_argument) << kRows[i].typeId;
    }
  }
  // The second attempt must report false and leave the first registration usable, which the loop
  // after it confirms by creating the fifteen nodes again.
  EXPECT_FALSE(registerAdjustNodes(env.nodes, env.builtin));
  for (std::size_t i = 0; i < kAdjustListRows; ++i) EXPECT_NO_THROW(env.createNode(kRows[i].typeId));
}

// Runs without registerAdjustNodes, so the two tone groups have to work on their own in a fresh
// environment. Each must then refuse a second registration.
TEST(AdjustDescriptors, TheToneGroupsRegisterTheirNodesOnce) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerToneNodes(env.nodes, env.builtin));
  ASSERT_TRUE(registerLocalToneNodes(env.nodes, env.builtin));
  // The first five ids come from registerToneNodes and the last three from registerLocalToneNodes.
  // They are written out here, so a node added to either group needs an entry here as well as a
  // table row.
  for (const char* id : {"velto.adjust.brightness", "velto.adjust.levels", "velto.adjust.threshold",
                         "velto.adjust.posterize", "velto.adjust.autothreshold", "velto.adjust.shadowhighlight",
                         "velto.adjust.gradation", "velto.adjust.flatfield"}) {
    EXPECT_NO_THROW(env.createNode(id)) << id;
  }
  EXPECT_FALSE(registerToneNodes(env.nodes, env.builtin));
  EXPECT_FALSE(registerLocalToneNodes(env.nodes, env.builtin));
}

// Margins follow the parameters: the engine's region handling and its LUT
// bake (engaged 0 only) read them.
TEST(AdjustDescriptors, ToneMarginsByParameterSet) {
  testing::NodeTestEnv env;
  registerAll(env);
  // Holds only the parameters that differ from the defaults. With an empty list shadowhighlight
  // keeps its radius of 30 and yields 45 at scale 1.
  struct Case {
    std::string typeId;
    std::vector<std::pair<std::string, runtime::ParamValue>> params;
    float scale;
    std::optional<int> margin;
  };
  // The scale multiplies the margin before rounding: 30 * 1.5 * 0.5 = 22.5 becomes 23, because
  // rounding down would ask for too few pixels. Radius -5 and 1e300 lie outside the slider's 5 to
  // 100 on purpose: margin() must clamp on its own, to 0 below and to 1 << 20 = 1048576 above,
  // rather than count on the panel's bounds. Gradation shows that the answer can depend on an
  // enum: modes 0 and 4 give 0, while mode 3 gives no number.
  const Case cases[] = {
      {"velto.adjust.brightness", {{"brightness", 0.7}}, 0.5f, 0},
      {"velto.adjust.levels", {{"gamma", 2.0}}, 1.0f, 0},
      {"velto.adjust.threshold", {}, 1.0f, 0},
      {"velto.adjust.posterize", {{"levels", 9LL}}, 1.0f, 0},
      {"velto.adjust.autothreshold", {{"method", 2LL}}, 1.0f, std::nullopt},
      {"velto.adjust.shadowhighlight", {}, 1.0f, 45},
      {"velto.adjust.shadowhighlight", {}, 0.5f, 23},  // 22.5 rounded up
      {"velto.adjust.shadowhighlight", {{"radius", -5.0}}, 1.0f, 0},
      {"velto.adjust.shadowhighlight", {{"radius", 1e300}}, 1.0f, 1 << 20},  // saturated
      {"velto.adjust.gradation", {{"mode", 0LL}}, 1.0f, 0},
      {"velto.adjust.gradation", {{"mode", 3LL}}, 1.0f, std::nullopt},
      {"velto.adjust.gradation", {{"mode", 4LL}}, 1.0f, 0},
      {"velto.adjust.flatfield", {{"degree", 1LL}}, 1.0f, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typeId);
    const std::unique_ptr<runtime::INode> node = env.createNode(c.typeId);
    testing::TestEvalContext values(env, node->descriptor());
    // Overrides go in before margin() is called, since the view below points at these same values.
    // The literals in the table carry the type: 9LL for an integer or enum, 2.0 for a Float.
    for (const auto& [key, value] : c.params) values.setParam(key, value);
    EXPECT_EQ(node->margin(runtime::ParamView{&node->descriptor(), &values.params, c.scale}), c.margin);
  }
}

// Checks how makeColorSpaceParam turns a list of ids into an enum: each id yields the label at the
// same position, so the fourth id, 7, gives "OKLCh" at index 3. The list is deliberately not in
// ascending order, which shows that the labels follow the caller's order and not the numbers.
TEST(ColorSpaceParam, OptionsFollowTheIdList) {
  const std::uint32_t ids[] = {1, 2, 3, 7, 5, 9};
  const ParamSpec p = makeColorSpaceParam("colorSpace", "", ids, 6, 1);
  EXPECT_EQ(p.key, "colorSpace");
  EXPECT_EQ(p.label, "Farbraum");
  EXPECT_EQ(p.kind, ParamKind::Enum);
  EXPECT_EQ(p.enumLabels, kHueSatSpaces);
  // The default id 1 is stored as position 0. The parameter holds an index into the labels, never
  // the id itself.
  EXPECT_EQ(p.defaultValue, runtime::ParamValue(0LL));
  // No bounds and no hint, which is also how options() leaves an enum, so the table rows can
  // describe these parameters with that helper.
  EXPECT_FALSE(p.min.has_value());
  EXPECT_TRUE(p.uiHint.empty());

  struct Case {
    std::uint32_t defaultId;
    long long position;
  };
  // Id 7 is found at position 3 and id 9 at position 5. Id 4 is not in the list, and the default
  // then falls back to position 0 instead of failing.
  for (const Case c : {Case{7, 3}, Case{4, 0}, Case{9, 5}}) {
    EXPECT_EQ(makeColorSpaceParam("k", "L", ids, 6, c.defaultId).defaultValue, runtime::ParamValue(c.position))
        << c.defaultId;
  }
  // A second list with another length and other ids, to show that neither the six entries nor
  // their labels are fixed. The default id 12 comes first, hence position 0 below.
  const std::uint32_t outOfTable[] = {12, 6};
  const ParamSpec q = makeColorSpaceParam("k", "Raum", outOfTable, 2, 12);
  EXPECT_EQ(q.label, "Raum");
  // The extra parentheses keep the comma inside the braces from being read as a separator between
  // macro arguments.
  EXPECT_EQ(q.enumLabels, (std::vector<std::string>{"RGB (linear)", "OKLab"}));
  EXPECT_EQ(q.defaultValue, runtime::ParamValue(0LL));
}

TEST(ColorSpaceParam, HiddenColour) {
  // Ties the factory to the same helper that the colour balance row uses for midsColor, so both
  // are held to one definition of a hidden colour.
  EXPECT_TRUE(makeHiddenColorParam("midsColor", "Mitteltöne Farbe") == hidden("midsColor", "Mitteltöne Farbe"));
}

}  // namespace
}  // namespace velto::nodes::detail
