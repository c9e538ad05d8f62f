// The Vision node descriptors as an external interface: patch files store
// type ids, port indices, parameter keys and option indices, and the panel
// shows the labels, bounds, hints, groups and units. One table holds them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/node_register_functions.h"
#include "runtime/registration_lists.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes {
namespace {

using runtime::ParamKind;
using runtime::ParamValue;

struct Param {
  std::string key{};
  std::string label{};
  ParamKind kind{};
  ParamValue defaultValue{};
  std::optional<ParamValue> min{};
  std::optional<ParamValue> max{};
  std::string uiHint{};
  std::vector<std::string> options{};
  std::string group{};
  std::string unit{};
};

struct Row {
  std::string typeId;
  std::string displayName;
  std::uint32_t minor;
  std::string outputs;  // one letter per port: i image, n integer, s scalar, b boolean, t text
  std::vector<std::string> outputNames;
  std::vector<Param> params;
};

constexpr auto kNone = std::nullopt;
const char* const kPost = "Nachbearbeitung";

std::vector<Param> refinement() {
  return {{"invert", "Invertieren", ParamKind::Bool, false, kNone, kNone, "", {}, kPost},
          {"feather", "Weiche Kante (px)", ParamKind::Float, 0.0, 0.0, 500.0, "slider", {}, kPost, "px"},
          {"threshold", "Schwellenwert", ParamKind::Float, 0.0, 0.0, 1.0, "slider", {}, kPost},
          {"margin", "Rand (px)", ParamKind::Float, 0.0, -200.0, 200.0, "slider", {}, kPost, "px"}};
}

std::vector<Param> boxMask() {
  return {{"maskMargin", "Maskenrand (px)", ParamKind::Float, 0.0, -200.0, 200.0, "slider"},
          {"feather", "Weiche Kante (px)", ParamKind::Float, 2.0, 0.0, 500.0, "slider"},
          {"invert", "Invertieren", ParamKind::Bool, false}};
}

std::vector<Param> concat(std::vector<Param> head, const std::vector<Param>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

const std::vector<std::string> kModes{"Aufmerksamkeit", "Objekte", "Gesichter", "Gesichter, sonst Salienz"};
const std::vector<std::string> kWhichFaces{"Alle", "Nur größtes"};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"velto.ai.personmask", "Personenmaske", 2, "i", {"image"},
       concat({{"quality", "Qualität", ParamKind::Enum, 1LL, kNone, kNone, "", {"Schnell", "Ausgewogen", "Genau"}}},
              refinement())},
      {"velto.ai.subjectmask", "Motivmaske", 2, "in", {"mask", "count"},
       concat({{"selection", "Auswahl", ParamKind::Enum, 0LL, kNone, kNone, "", {"Alle Motive", "Einzelnes Motiv"}},
               {"index", "Index", ParamKind::Int, 1LL, 1LL, 16LL, "spinbox"}},
              refinement())},
      {"velto.ai.faces", "Gesichter", 1, "insssb", {"mask", "count", "centerX", "centerY", "size", "found"},
       {{"region", "Region", ParamKind::Enum, 0LL, kNone, kNone, "",
         {"Gesicht", "Gesichtskontur", "Augen", "Lippen", "Brauen", "Nase", "Haut", "Haut mit Hals"}},
        {"faces", "Gesichter", ParamKind::Enum, 0LL, kNone, kNone, "", kWhichFaces},
        {"expand", "Ausdehnen (px)", ParamKind::Float, 0.0, -200.0, 200.0, "slider"},
        {"feather", "Weiche Kante (px)", ParamKind::Float, 2.0, 0.0, 500.0, "slider"},
        {"invert", "Invertieren", ParamKind::Bool, false}}},
      {"velto.ai.saliency", "Salienz", 2, "issssb", {"heatmap", "regionX", "regionY", "regionW", "regionH", "found"},
       {{"kind", "Modus", ParamKind::Enum, 0LL, kNone, kNone, "", kModes},
        {"normalize", "Normalisieren", ParamKind::Bool, true},
        {"feather", "Weiche Kante (px)", ParamKind::Float, 0.0, 0.0, 500.0, "slider"},
        {"faces", "Gesichter", ParamKind::Enum, 0LL, kNone, kNone, "", kWhichFaces},
        {"minConfidence", "Mindestkonfidenz", ParamKind::Float, 0.5, 0.0, 1.0, "slider"}}},
      {"velto.ai.smartcrop", "Intelligenter Zuschnitt", 2, "issssb",
       {"image", "cropX", "cropY", "cropW", "cropH", "found"},
       {{"aspect", "Seitenverhältnis", ParamKind::Enum, 0LL, kNone, kNone, "",
         {"Original", "1:1", "4:5", "5:4", "3:2", "2:3", "16:9", "9:16", "Benutzerdefiniert"}},
        {"kind", "Modus", ParamKind::Enum, 0LL, kNone, kNone, "", kModes},
        {"margin", "Rand um die Region", ParamKind::Float, 0.1, 0.0, 0.5, "slider"},
        {"zoom", "Zoom", ParamKind::Float, 0.5, 0.0, 1.0, "slider"},
        {"freeWidth", "Breite (benutzerdefiniert)", ParamKind::Float, 16.0, 0.01, 100.0},
        {"freeHeight", "Höhe (benutzerdefiniert)", ParamKind::Float, 9.0, 0.01, 100.0},
        {"faces", "Gesichter", ParamKind::Enum, 0LL, kNone, kNone, "", kWhichFaces},
        {"minConfidence", "Mindestkonfidenz", ParamKind::Float, 0.5, 0.0, 1.0, "slider"},
        {"headroom", "Kopfraum", ParamKind::Float, 0.5, 0.0, 1.0, "slider"},
        {"eyeLineThird", "Augenlinie auf Drittel", ParamKind::Bool, false}}},
      {"velto.ai.horizon", "Horizont", 1, "isb", {"image", "angle", "found"},
       {{"straighten", "Geraderichten", ParamKind::Bool, true},
        {"maxAngle", "Maximalwinkel", ParamKind::Float, 15.0, 0.0, 45.0, "angle"},
        {"crop", "Zuschneiden", ParamKind::Bool, true},
        {"interpolation", "Interpolation", ParamKind::Enum, 0LL, kNone, kNone, "",
         {"Bilinear", "Bikubisch", "Nächster Nachbar"}}}},
      {"velto.ai.documentcorners", "Dokumentecken", 1, "issssssssb",
       {"image", "x1", "y1", "x2", "y2", "x3", "y3", "x4", "y4", "found"},
       {{"rectify", "Entzerren", ParamKind::Bool, true},
        {"margin", "Rand", ParamKind::Float, 0.0, 0.0, 0.1, "slider"},
        {"minConfidence", "Mindestkonfidenz", ParamKind::Float, 0.5, 0.0, 1.0, "slider"}}},
      {"velto.ai.classify", "Bildklassifikation", 1, "tstsb", {"label", "confidence", "list", "match", "matched"},
       {{"topN", "Anzahl Ergebnisse", ParamKind::Int, 5LL, 1LL, 20LL, "spinbox"},
        {"minConfidence", "Mindestkonfidenz", ParamKind::Float, 0.1, 0.0, 1.0, "slider"},
        {"searchTerm", "Suchbegriff", ParamKind::String, std::string()},
        {"matchThreshold", "Schwellenwert für Treffer", ParamKind::Float, 0.3, 0.0, 1.0, "slider"}}},
      {"velto.ai.animals", "Tiere", 1, "itnsssb", {"mask", "label", "count", "centerX", "centerY", "size", "found"},
       {{"kind", "Tierart", ParamKind::Enum, 0LL, kNone, kNone, "", {"Alle", "Hunde", "Katzen"}},
        {"minConfidence", "Mindestkonfidenz", ParamKind::Float, 0.5, 0.0, 1.0, "slider"},
        {"maskShape", "Maskenform", ParamKind::Enum, 0LL, kNone, kNone, "", {"Rechteck", "Ellipse"}},
        {"maskMargin", "Maskenrand (px)", ParamKind::Float, 0.0, -200.0, 200.0, "slider"},
        {"feather", "Weiche Kante (px)", ParamKind::Float, 4.0, 0.0, 500.0, "slider"},
        {"invert", "Invertieren", ParamKind::Bool, false}}},
      {"velto.ai.ocr", "Texterkennung", 1, "tinb", {"text", "mask", "count", "found"},
       concat({{"accuracy", "Genauigkeit", ParamKind::Enum, 1LL, kNone, kNone, "", {"Schnell", "Genau"}},
               {"language", "Sprache", ParamKind::Enum, 0LL, kNone, kNone, "",
                {"Automatisch", "Deutsch", "Englisch", "Deutsch+Englisch"}},
               {"languageCorrection", "Sprachkorrektur", ParamKind::Bool, true},
               {"minConfidence", "Mindestkonfidenz", ParamKind::Float, 0.0, 0.0, 1.0, "slider"},
               {"minTextHeight", "Mindesthöhe Text", ParamKind::Float, 0.0, 0.0, 1.0, "slider"},
               {"lineJoin", "Trennzeichen zwischen Zeilen", ParamKind::Enum, 0LL, kNone, kNone, "",
                {"Zeilenumbruch", "Leerzeichen"}}},
              boxMask())},
      {"velto.ai.barcode", "Barcode / QR", 1, "ttinb", {"text", "symbology", "mask", "count", "found"},
       concat({{"selection", "Auswahl", ParamKind::Enum, 0LL, kNone, kNone, "", {"Größter", "Erster", "Alle"}},
               {"separator", "Trennzeichen", ParamKind::String, std::string("\n")}},
              boxMask())},
  };
  return table;
}

TEST(VisionNodeDescriptors, MatchTheTable) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  const auto typeOf = [&env](char code) {
    switch (code) {
      case 'i': return env.builtin.image.id;
      case 'n': return env.builtin.integer.id;
      case 's': return env.builtin.scalar.id;
      case 'b': return env.builtin.boolean.id;
      default: return env.builtin.text.id;
    }
  };
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.typeId);
    const runtime::NodeDescriptor* d = env.nodes.find(row.typeId);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->version, (runtime::NodeVersion{0, row.minor, 0}));
    EXPECT_EQ(d->displayName, row.displayName);
    EXPECT_EQ(d->category, "AI");
    EXPECT_FALSE(d->description.empty());
    EXPECT_EQ(d->flags, runtime::NodeFlags::NeedsWholeImage);
    EXPECT_TRUE(d->portLists.empty());
    EXPECT_TRUE(d->portInsertions.empty());
    ASSERT_EQ(d->inputs.size(), 1u);
    EXPECT_EQ(d->inputs[0].name, "image");
    EXPECT_EQ(d->inputs[0].type, env.builtin.image.id);
    EXPECT_FALSE(d->inputs[0].optional);
    ASSERT_EQ(d->outputs.size(), row.outputs.size());
    ASSERT_EQ(row.outputNames.size(), row.outputs.size());
    for (std::size_t i = 0; i < row.outputs.size(); ++i) {
      EXPECT_EQ(d->outputs[i].name, row.outputNames[i]);
      EXPECT_EQ(d->outputs[i].type, typeOf(row.outputs[i]));
      EXPECT_FALSE(d->outputs[i].optional);
    }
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
      EXPECT_EQ(p.enumLabels, e.options);
      EXPECT_EQ(p.auxTextB, e.group);
      EXPECT_EQ(p.unit, e.unit);
      EXPECT_FALSE(p.srgbColor);
    }
  }
}

TEST(VisionNodeDescriptors, SecondRegistrationIsRefused) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  using Register = bool (*)(runtime::NodeRegistry&, const core::BuiltinTypes&);
  for (Register r : {Register{detail::registerPersonMaskNode}, Register{detail::registerSubjectMaskNode},
                     Register{detail::registerFacesNode}, Register{detail::registerSaliencyNode},
                     Register{detail::registerSmartCropNode}, Register{detail::registerHorizonNode},
                     Register{detail::registerDocumentCornersNode}, Register{detail::registerClassifyNode},
                     Register{detail::registerAnimalsNode}, Register{detail::registerOcrNode},
                     Register{detail::registerBarcodeNode}}) {
    EXPECT_FALSE(r(env.nodes, env.builtin));
  }
  EXPECT_EQ(env.nodes.find("velto.ai.faces")->displayName, "Gesichter");
}

}  // namespace
}  // namespace velto::nodes
