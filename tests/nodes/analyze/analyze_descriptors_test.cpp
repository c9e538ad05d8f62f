// The analyze family's descriptors as an external interface: patch files store
// type ids, versions, port indices, parameter keys and option indices, and the
// panel shows kinds, defaults, bounds, hints and units. One table holds them
// all, in registration order; a change here is a change of the patch format.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/color.h"
#include "nodes/io/image_decode.h"
#include "runtime/node_register_functions.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using runtime::ParamKind;
using runtime::ParamValue;

// Stands for a port's type in the table, whose rows are built before any test environment exists.
// typeOf turns a value into the type id held by the fixture's own builtin types, so no numeric id
// is written down here. A new port type needs a value here and a case there.
enum class T { Image, Scalar, Integer, Boolean, Color, Curve, Text };

// The member defaults suit a plain image input, so {"image"} alone means a required Image port. An
// optional port has to write out all three members, as the reference input of
// velto.analyze.similar does.
struct Port {
  std::string name;
  T type = T::Image;
  bool optional = false;
};

// Rows fill this by position, so moving a member changes what the rows mean. Members left off at
// the end stay empty: the percentile parameter stops after "slider" and therefore expects no unit
// and no options. An Enum parameter has to write two nullopts and two empty strings first to reach
// its options.
struct Param {
  std::string key{};
  std::string label{};
  ParamKind kind{};
  // The literal's type matters as well as its number, because it decides what the ParamValue
  // holds. The rows use long long for Enum and Int (0LL, 512LL), double for Float, bool for Bool,
  // core::Color for Color and std::string for File.
  ParamValue defaultValue{};
  // An absent bound is a value of its own in the comparison: nullopt does not equal a bound of
  // 0.0, so a limit that is added to or dropped from a node fails the test just as a changed one
  // does.
  std::optional<ParamValue> min{};
  std::optional<ParamValue> max{};
  std::string uiHint{};
  std::string unit{};
  // An option's position is the number that a patch stores, so the order counts and new options
  // belong at the end. The default of waveformEncoding, 1LL, picks "sRGB-kodiert", the second
  // entry.
  std::vector<std::string> options{};
};

// Version and flags come last so that a row at 0.1.0 without flags can leave both out. The bounds
// row ends with its version, 0.2.0, while the scopes row repeats the default version only to reach
// the flags behind it.
struct Row {
  std::string typeId;
  std::string displayName;
  std::vector<Port> inputs;
  std::vector<Port> outputs;
  std::vector<Param> params;
  runtime::NodeVersion version{0, 1, 0};
  std::uint32_t flags = 0;
};

// Has to stand before kRows: objects at namespace scope in one source file are initialised from
// top to bottom, and kRows copies this list while it is being built. Channelstats writes its own
// list because its labels differ and it has a fifth entry for alpha.
const std::vector<std::string> kSrgbChannels = {"Luminanz", "Rot", "Grün", "Blau"};
const std::vector<Port> kImageIn = {{"image"}};

// Position matters here: the first seventeen rows are the family that registerAnalyzeNodes adds,
// and the two view nodes follow. The tests below index the family as rows 0 to 16, so a new family
// row goes before the view nodes and moves the counts 17 and 19 along with it.
const std::vector<Row> kRows = {
    {"velto.analyze.channelstats",
     "Kanalstatistik",
     kImageIn,
     {{"mean", T::Scalar}, {"min", T::Scalar}, {"max", T::Scalar}},
     {{"channel",
       "Kanal",
       ParamKind::Enum,
       0LL,
       std::nullopt,
       std::nullopt,
       "",
       "",
       {"Luminanz", "R", "G", "B", "A"}}}},
    {"velto.analyze.histogram",
     "Histogramm",
     kImageIn,
     {{"histogram", T::Curve}, {"peakPosition", T::Scalar}},
     {{"channel", "Kanal", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", kSrgbChannels}}},
    {"velto.analyze.percentile",
     "Perzentil",
     kImageIn,
     {{"value", T::Scalar}},
     {{"channel", "Kanal", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", kSrgbChannels},
      {"percentile", "Perzentil", ParamKind::Float, 50.0, 0.0, 100.0, "slider"}}},
    {"velto.analyze.clipping",
     "Beschneidungswarnung",
     kImageIn,
     {{"shadowClip", T::Scalar}, {"highlightClip", T::Scalar}},
     {{"blackPoint", "Schwarzpunkt", ParamKind::Float, 0.002, 0.0, 0.5, "range"},
      {"whitePoint", "Weißpunkt", ParamKind::Float, 0.998, 0.5, 1.0, "slider"}}},
    {"velto.analyze.dimensions",
     "Bildmaße",
     kImageIn,
     {{"width", T::Scalar},
      {"height", T::Scalar},
      {"aspectRatio", T::Scalar},
      {"megapixels", T::Scalar},
      {"orientation", T::Integer}},
     {}},
    {"velto.analyze.averagecolor", "Durchschnittsfarbe", kImageIn, {{"color", T::Color}, {"luminance", T::Scalar}}, {}},
    {"velto.analyze.dominantcolors",
     "Dominante Farben",
     kImageIn,
     {{"color1", T::Color},
      {"color2", T::Color},
      {"color3", T::Color},
      {"color4", T::Color},
      {"color5", T::Color},
      {"share1", T::Scalar},
      {"share2", T::Scalar},
      {"share3", T::Scalar},
      {"share4", T::Scalar},
      {"share5", T::Scalar}},
     {{"count", "Anzahl", ParamKind::Int, 3LL, 1LL, 5LL, "spinbox"},
      {"tolerance", "Toleranz", ParamKind::Float, 0.0, 0.0, 1.0, "slider"},
      {"saturationWeight", "Sättigungsgewicht", ParamKind::Float, 0.0, 0.0, 1.0, "slider"},
      {"blackCutoff", "Schwarz-Schwellenwert", ParamKind::Float, 0.0, 0.0, 0.5, "slider"},
      {"whiteCutoff", "Weiß-Schwellenwert", ParamKind::Float, 0.0, 0.0, 0.5, "slider"},
      {"saturationCutoff", "Sättigungs-Schwellenwert", ParamKind::Float, 0.0, 0.0, 1.0, "slider"},
      {"minHueDistance", "Mindestabstand", ParamKind::Float, 0.0, 0.0, 180.0, "slider", "°"}}},
    {"velto.analyze.sharpness", "Schärfemaß", kImageIn, {{"sharpness", T::Scalar}}, {}},
    {"velto.analyze.regionsample",
     "Bereichsmessung",
     kImageIn,
     {{"color", T::Color}, {"luminance", T::Scalar}},
     {{"x", "X", ParamKind::Float, 0.25, 0.0, 1.0, "slider"},
      {"y", "Y", ParamKind::Float, 0.25, 0.0, 1.0, "slider"},
      {"w", "B", ParamKind::Float, 0.5, 0.0, 1.0, "slider"},
      {"h", "H", ParamKind::Float, 0.5, 0.0, 1.0, "slider"}}},
    {"velto.analyze.noiseestimate", "Rauschschätzung", kImageIn, {{"noise", T::Scalar}}, {}},
    {"velto.analyze.dynamicrange",
     "Dynamikumfang",
     kImageIn,
     {{"range", T::Scalar}, {"low", T::Scalar}, {"high", T::Scalar}},
     {}},
    {"velto.analyze.brightnesscenter", "Helligkeitsschwerpunkt", kImageIn, {{"x", T::Scalar}, {"y", T::Scalar}}, {}},
    {"velto.analyze.luminanceprofile",
     "Helligkeitsprofil",
     kImageIn,
     {{"profile", T::Curve}},
     {{"axis", "Achse", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", {"Horizontal", "Vertikal"}}}},
    {"velto.analyze.contrast",
     "Kontrastmaß",
     kImageIn,
     {{"contrast", T::Scalar}},
     {{"metric", "Metrik", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", {"Michelson", "RMS"}}}},
    {"velto.analyze.bounds",
     "Inhaltsgrenzen",
     kImageIn,
     {{"x", T::Scalar},
      {"y", T::Scalar},
      {"width", T::Scalar},
      {"height", T::Scalar},
      {"found", T::Boolean},
      {"mask", T::Image}},
     {{"content",
       "Inhalt ist",
       ParamKind::Enum,
       0LL,
       std::nullopt,
       std::nullopt,
       "",
       "",
       {"Hell (≥ Schwellenwert)", "Dunkel (< Schwellenwert)"}},
      {"threshold", "Schwellenwert", ParamKind::Float, 0.5, 0.0, 1.0, "slider"},
      {"minCoverage", "Mindestanteil", ParamKind::Float, 0.02, 0.0, 1.0, "slider"},
      {"search",
       "Suche",
       ParamKind::Enum,
       0LL,
       std::nullopt,
       std::nullopt,
       "",
       "",
       {"Ganzes Bild (Begrenzungsrahmen)", "Um die Bildmitte (bis zum ersten Steg)"}},
      {"minGap", "Mindestlücke", ParamKind::Float, 0.02, 0.0, 0.5, "slider"},
      {"relative", "Relativ zum lokalen Maximum", ParamKind::Bool, false},
      {"window", "Fenster (Anteil der langen Kante)", ParamKind::Float, 0.01, 0.002, 0.1, "slider"},
      {"darkFactor", "Sicher Inhalt unter (× hellste Stelle)", ParamKind::Float, 0.85, 0.0, 1.0, "slider"}},
     {0, 2, 0}},
    {"velto.analyze.guidelines",
     "Hilfslinien finden",
     kImageIn,
     {{"lines", T::Text}, {"mask", T::Image}, {"overlay", T::Image}, {"count", T::Scalar}},
     {{"mode",
       "Modus",
       ParamKind::Enum,
       0LL,
       std::nullopt,
       std::nullopt,
       "",
       "",
       {"Farbe", "Hellste dünne Linie", "Maske"}},
      {"color", "Zielfarbe", ParamKind::Color, core::Color{1.0f, 0.0f, 0.0f, 1.0f}},
      {"hueTolerance", "Farbtonabstand", ParamKind::Float, 20.0, 0.0, 180.0, "slider", "°"},
      {"minSaturation", "Mindestsättigung", ParamKind::Float, 0.35, 0.0, 1.0, "slider"},
      {"minBrightness", "Mindesthelligkeit (× Umgebung)", ParamKind::Float, 1.5, 0.1, 5.0, "slider"},
      {"expectedCount", "Anzahl Linien", ParamKind::Int, 2LL, 1LL, 4LL, "spinbox"},
      {"orientation",
       "Ausrichtung",
       ParamKind::Enum,
       0LL,
       std::nullopt,
       std::nullopt,
       "",
       "",
       {"Beliebig", "Horizontal (±30°)", "Vertikal (±30°)"}},
      {"minLength", "Mindestlänge (% der Kante)", ParamKind::Float, 40.0, 1.0, 100.0, "slider"},
      {"minSpacing", "Mindestabstand (% der Kante)", ParamKind::Float, 10.0, 0.0, 100.0, "slider"},
      {"thickness", "Liniendicke (px, 0 = automatisch)", ParamKind::Float, 0.0, 0.0, 100.0, "spinbox"}}},
    {"velto.analyze.similar",
     "Ähnlichkeit",
     {{"image"}, {"reference", T::Image, true}},
     {{"similarity", T::Scalar}, {"isDuplicate", T::Boolean}, {"hash", T::Text}},
     {{"method",
       "Modus",
       ParamKind::Enum,
       0LL,
       std::nullopt,
       std::nullopt,
       "",
       "",
       {"pHash (DCT)", "dHash", "Farbhistogramm"}},
      {"threshold", "Schwellenwert", ParamKind::Float, 0.9, 0.0, 1.0, "slider"},
      {"referenceMode",
       "Referenz",
       ParamKind::Enum,
       0LL,
       std::nullopt,
       std::nullopt,
       "",
       "",
       {"Referenz-Eingang", "Vorheriges Bild", "Referenzdatei"}},
      {"referenceFile", "Referenzdatei", ParamKind::File, std::string(), std::nullopt, std::nullopt, "filepicker"},
      {"ignoreColor", "Farbe ignorieren", ParamKind::Bool, true}}},
    // The two view nodes that register on their own.
    {"velto.analyze.scopes",
     "Scopes",
     {{"image", T::Image, true}},
     {{"scope", T::Image}, {"info", T::Text}},
     {{"mode",
       "Modus",
       ParamKind::Enum,
       0LL,
       std::nullopt,
       std::nullopt,
       "",
       "",
       {"Vektorskop", "Parade", "Farbwürfel", "Waveform RGB", "Waveform Luma", "Waveform L*", "LCh-Scope",
        "Lab-Scope", "CIE xy"}},
      {"resolution", "Auflösung", ParamKind::Int, 512LL, 128LL, 2048LL, "spinbox"},
      {"intensity", "Stärke", ParamKind::Float, 1.0, 0.05, 8.0, "slider"},
      {"gamut", "Gamut", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", {"Rec.709", "DCI-P3", "Rec.2020"}},
      {"showOverlay", "Überlagerung anzeigen", ParamKind::Bool, true, std::nullopt, std::nullopt, "checkbox"},
      {"showSkinLine", "Hauttonlinie", ParamKind::Bool, true, std::nullopt, std::nullopt, "checkbox"},
      {"chromaZoom", "Chroma-Zoom", ParamKind::Float, 1.0, 1.0, 8.0, "slider"},
      {"waveformEncoding",
       "Waveform-Kodierung",
       ParamKind::Enum,
       1LL,
       std::nullopt,
       std::nullopt,
       "",
       "",
       {"Linear", "sRGB-kodiert"}}},
     {0, 1, 0},
     runtime::NodeFlags::NeedsWholeImage},
    {"velto.analyze.falsecolor",
     "Falschfarben",
     kImageIn,
     {{"image", T::Image}},
     {{"mode",
       "Modus",
       ParamKind::Enum,
       0LL,
       std::nullopt,
       std::nullopt,
       "",
       "",
       {"EL Zone", "Standard 16-Stufen-IRE", "Arri", "L*-Bänder (16)", "Farbton-Karte"}},
      {"middleGrayCalibration", "Mittelgrau-Kalibrierung", ParamKind::Float, 1.0, 0.25, 4.0, "slider"},
      {"opacity", "Deckkraft", ParamKind::Float, 1.0, 0.0, 1.0, "slider"},
      {"legend", "Legende", ParamKind::Bool, false, std::nullopt, std::nullopt, "checkbox"}}},
};

// GoogleTest builds a new fixture object for each test, so each one starts with its own node
// registry. Nodes registered by one test are therefore unknown to the next, which the tests on
// absent view nodes and on double registration depend on.
class AnalyzeDescriptors : public ::testing::Test {
 protected:
  core::TypeId typeOf(T t) const {
    switch (t) {
      case T::Image:
        return env.builtin.image.id;
      case T::Scalar:
        return env.builtin.scalar.id;
      case T::Integer:
        return env.builtin.integer.id;
      case T::Boolean:
        return env.builtin.boolean.id;
      case T::Color:
        return env.builtin.color.id;
      case T::Curve:
        return env.builtin.curve.id;
      case T::Text:
        return env.builtin.text.id;
    }
    // Reached only for a value outside the enumeration. The switch has no default case, which lets
    // a compiler warn when a new T value lacks its case.
    return 0;
  }

  testing::NodeTestEnv env;
};

// Walks from the table to the registry, so a node type is checked once it has a row. The three
// registration calls come first because the table mixes the family with the two view nodes, which
// have functions of their own.
TEST_F(AnalyzeDescriptors, MatchTheTable) {
  ASSERT_TRUE(registerAnalyzeNodes(env.nodes, env.builtin));
  ASSERT_TRUE(registerScopesNode(env.nodes, env.builtin));
  ASSERT_TRUE(registerFalseColorNode(env.nodes, env.builtin));
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.typeId);
    const runtime::NodeDescriptor* d = env.nodes.find(row.typeId);
    // Stops the test here, since the lines below read through the pointer.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->version, row.version);
    EXPECT_EQ(d->displayName, row.displayName);
    EXPECT_EQ(d->category, "Analyze");
    EXPECT_FALSE(d->description.empty());
    EXPECT_EQ(d->flags, row.flags);
    EXPECT_EQ(d->reserved, 0u);
    EXPECT_TRUE(d->portLists.empty());
    EXPECT_TRUE(d->portInsertions.empty());
    // An ASSERT returns only from the function it stands in, here the lambda. A wrong number of
    // inputs thus ends the input check before it could index past the shorter list, while the
    // outputs are still compared.
    auto checkPorts = [&](const std::vector<runtime::PortSpec>& actual, const std::vector<Port>& expected) {
      ASSERT_EQ(actual.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].name, expected[i].name) << i;
        EXPECT_EQ(actual[i].type, typeOf(expected[i].type)) << i;
        EXPECT_EQ(actual[i].optional, expected[i].optional) << i;
      }
    };
    checkPorts(d->inputs, row.inputs);
    checkPorts(d->outputs, row.outputs);
    // Unlike the one inside checkPorts, this ASSERT leaves the test itself, so after a wrong
    // parameter count the remaining rows are not looked at. It keeps d->params[i] in range below.
    ASSERT_EQ(d->params.size(), row.params.size());
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      const runtime::ParamSpec& p = d->params[i];
      const Param& e = row.params[i];
      SCOPED_TRACE(e.key);
      EXPECT_EQ(p.key, e.key);
      EXPECT_EQ(p.label, e.label);
      EXPECT_EQ(p.kind, e.kind);
      EXPECT_EQ(p.defaultValue, e.defaultValue);
      EXPECT_EQ(p.min, e.min);
      EXPECT_EQ(p.max, e.max);
      EXPECT_EQ(p.uiHint, e.uiHint);
      EXPECT_EQ(p.unit, e.unit);
      EXPECT_EQ(p.enumLabels, e.options);
      // Holds for the colour parameter of the guidelines node too, so no row needs a member for
      // it.
      EXPECT_FALSE(p.srgbColor);
      // Only the reference file offers the decoder's file types.
      EXPECT_EQ(p.auxLabelsA, p.kind == ParamKind::File ? imageFileFilters() : std::vector<std::string>{});
    }
    // Every node carries its own copy of the registered descriptor.
    const auto node = env.nodes.create(row.typeId);
    ASSERT_NE(node, nullptr);
    // Compares the whole descriptor with the registry's entry, whereas the checks above go through
    // it member by member against the table.
    EXPECT_EQ(node->descriptor(), *d);
  }
}

// The order is compared between kRows and the list written out here; the registry is asked only
// about the two view nodes. That part needs the family's registration alone, without the calls for
// scopes and false colour.
TEST_F(AnalyzeDescriptors, SeventeenTypesInTheFamilysOrder) {
  ASSERT_TRUE(registerAnalyzeNodes(env.nodes, env.builtin));
  // Seventeen family rows and two view rows. The ASSERT also keeps kRows[i] in range in the loop
  // below.
  ASSERT_EQ(kRows.size(), 19u);
  const std::vector<std::string> order = {"channelstats",     "histogram",     "percentile",     "clipping",
                                          "dimensions",       "averagecolor",  "dominantcolors", "sharpness",
                                          "regionsample",     "noiseestimate", "dynamicrange",   "brightnesscenter",
                                          "luminanceprofile", "contrast",      "bounds",         "guidelines",
                                          "similar"};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(kRows[i].typeId, "velto.analyze." + order[i]);
  // The view nodes are not part of the family's registration.
  EXPECT_EQ(env.nodes.find("velto.analyze.scopes"), nullptr);
  EXPECT_EQ(env.nodes.find("velto.analyze.falsecolor"), nullptr);
}

TEST_F(AnalyzeDescriptors, RegisteringTwiceIsRefusedAndChangesNothing) {
  ASSERT_TRUE(registerAnalyzeNodes(env.nodes, env.builtin));
  // A copy, not the pointer that find returns: a pointer would show the entry as it stands after
  // the second call, and comparing the entry with itself could not reveal a change.
  const runtime::NodeDescriptor before = *env.nodes.find(kRows.front().typeId);
  EXPECT_FALSE(registerAnalyzeNodes(env.nodes, env.builtin));
  EXPECT_EQ(*env.nodes.find(kRows.front().typeId), before);
  // Goes on to create each family type, so a refused second call that damaged other entries than
  // the first would show here. The limit of 17 leaves out the view nodes, which this test does not
  // register.
  for (std::size_t i = 0; i < 17; ++i) EXPECT_NE(env.nodes.create(kRows[i].typeId), nullptr) << kRows[i].typeId;
}

}  // namespace
}  // namespace velto::nodes::detail
