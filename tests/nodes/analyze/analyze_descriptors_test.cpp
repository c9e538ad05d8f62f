// The analyze family's descriptors as an external interface: patch files store
// type ids, versions, port indices, parameter keys and option indices, and the
// panel shows kinds, defaults, bounds, hints and units. One table holds them
// all, in registration order; a change here is a change of the patch format.
#include <gtest/gtest.h>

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

enum class T { Image, Scalar, Integer, Boolean, Color, Curve, Text };

struct Port {
  std::string name;
  T type = T::Image;
  bool optional = false;
};

struct Param {
  std::string key{};
  std::string label{};
  ParamKind kind{};
  ParamValue defaultValue{};
  std::optional<ParamValue> min{};
  std::optional<ParamValue> max{};
  std::string uiHint{};
  std::string unit{};
  std::vector<std::string> options{};
};

struct Row {
  std::string typeId;
  std::string displayName;
  std::vector<Port> inputs;
  std::vector<Port> outputs;
  std::vector<Param> params;
};

const std::vector<std::string> kSrgbChannels = {"Luminanz", "Rot", "Grün", "Blau"};
const std::vector<Port> kImageIn = {{"image"}};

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
};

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
    return 0;
  }

  testing::NodeTestEnv env;
};

TEST_F(AnalyzeDescriptors, MatchTheTable) {
  ASSERT_TRUE(registerAnalyzeNodes(env.nodes, env.builtin));
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.typeId);
    const runtime::NodeDescriptor* d = env.nodes.find(row.typeId);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->version, (runtime::NodeVersion{0, 1, 0}));
    EXPECT_EQ(d->displayName, row.displayName);
    EXPECT_EQ(d->category, "Analyze");
    EXPECT_FALSE(d->description.empty());
    EXPECT_EQ(d->flags, 0u);
    EXPECT_EQ(d->reserved, 0u);
    EXPECT_TRUE(d->portLists.empty());
    EXPECT_TRUE(d->portInsertions.empty());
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
      EXPECT_FALSE(p.srgbColor);
      // Only the reference file offers the decoder's file types.
      EXPECT_EQ(p.auxLabelsA, p.kind == ParamKind::File ? imageFileFilters() : std::vector<std::string>{});
    }
    // Every node carries its own copy of the registered descriptor.
    const auto node = env.nodes.create(row.typeId);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->descriptor(), *d);
  }
}

TEST_F(AnalyzeDescriptors, TypesInTheFamilysOrder) {
  // The content-bounds row is still to come between contrast and guide lines.
  ASSERT_TRUE(registerAnalyzeNodes(env.nodes, env.builtin));
  ASSERT_EQ(kRows.size(), 16u);
  const std::vector<std::string> order = {"channelstats",     "histogram",     "percentile",     "clipping",
                                          "dimensions",       "averagecolor",  "dominantcolors", "sharpness",
                                          "regionsample",     "noiseestimate", "dynamicrange",   "brightnesscenter",
                                          "luminanceprofile", "contrast",      "guidelines",     "similar"};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(kRows[i].typeId, "velto.analyze." + order[i]);
  EXPECT_EQ(env.nodes.find("velto.analyze.bounds"), nullptr);
}

TEST_F(AnalyzeDescriptors, RegisteringTwiceIsRefusedAndChangesNothing) {
  ASSERT_TRUE(registerAnalyzeNodes(env.nodes, env.builtin));
  const runtime::NodeDescriptor before = *env.nodes.find(kRows.front().typeId);
  EXPECT_FALSE(registerAnalyzeNodes(env.nodes, env.builtin));
  EXPECT_EQ(*env.nodes.find(kRows.front().typeId), before);
  for (const Row& row : kRows) EXPECT_NE(env.nodes.create(row.typeId), nullptr) << row.typeId;
}

}  // namespace
}  // namespace velto::nodes::detail
