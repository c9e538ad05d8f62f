// The descriptors of the basic image, channel and curve nodes as an external interface: patch
// files store type ids, versions, port indices, parameter keys and option
// indices, and the panel shows kinds, defaults and bounds. One table holds
// them all; a change here is a change of the patch format.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/color.h"
#include "core/curve.h"
#include "runtime/registration_lists.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes {
namespace {

using runtime::ParamKind;
using runtime::ParamValue;

enum class PortType { Image, Curve, Scalar };

struct Port {
  std::string name;
  bool optional = false;
  PortType type = PortType::Image;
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
  runtime::NodeVersion version;
  std::string displayName;
  std::string category;
  std::vector<Port> inputs;
  std::vector<Port> outputs;
  std::vector<Param> params;
  std::vector<runtime::PortInsertion> portInsertions;
};

const std::vector<std::string> kBlendModes = {
    "Normal",          "Multiplizieren",       "Negativ multiplizieren", "Ineinanderkopieren",
    "Weiches Licht",   "Hartes Licht",         "Abdunkeln",              "Aufhellen",
    "Differenz",       "Ausschluss",           "Farbig abwedeln",        "Farbig nachbelichten",
    "Linear abwedeln", "Linear nachbelichten", "Strahlendes Licht",      "Lineares Licht",
    "Lichtpunkt",      "Farbton",              "Sättigung",              "Farbe",
    "Luminanz"};

const std::vector<Row> kRows = {
    {"velto.gen.solid",
     {0, 2, 0},
     "Farbfläche",
     "Generate",
     {{"size", true}},
     {{"image"}},
     {{"width", "Breite", ParamKind::Int, 512LL, 1LL, 16384LL, "spinbox"},
      {"height", "Höhe", ParamKind::Int, 512LL, 1LL, 16384LL, "spinbox"},
      {"color", "Farbe", ParamKind::Color, core::Color{0.5f, 0.5f, 0.5f, 1.0f}, std::nullopt, std::nullopt,
       "colorpicker"}},
     {{0, 2, 0, 0, 0}}},
    {"velto.filter.invert", {0, 1, 0}, "Umkehren", "Filter", {{"image"}}, {{"image"}}, {}, {}},
    {"velto.filter.levels",
     {0, 1, 0},
     "Tonwertkorrektur (alt)",
     "Filter",
     {{"image"}},
     {{"image"}},
     {{"inBlack", "Eingang Schwarz", ParamKind::Float, 0.0, 0.0, 1.0, "range"},
      {"inWhite", "Eingang Weiß", ParamKind::Float, 1.0, 0.0, 1.0, "wrap"},
      {"gamma", "Gamma", ParamKind::Float, 1.0, 0.1, 10.0, ""},
      {"outBlack", "Ausgang Schwarz", ParamKind::Float, 0.0, 0.0, 1.0, "range"},
      {"outWhite", "Ausgang Weiß", ParamKind::Float, 1.0, 0.0, 1.0, "wrap"}},
     {}},
    {"velto.view.preview", {0, 1, 0}, "Vorschau", "View", {{"image"}}, {{"image"}}, {}, {}},
    {"velto.blend.mix",
     {0, 3, 0},
     "Überblenden",
     "Blend",
     {{"base"}, {"blend"}},
     {{"image"}},
     {{"mix", "Deckkraft", ParamKind::Float, 1.0, 0.0, 1.0, "slider"},
      {"mode", "Modus", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", kBlendModes},
      {"useLayerAlpha", "Alpha der Ebene verwenden", ParamKind::Bool, false, std::nullopt, std::nullopt,
       "checkbox"}},
     {}},
    {"velto.filter.boxblur",
     {0, 1, 0},
     "Einfacher Weichzeichner",
     "Filter",
     {{"image"}},
     {{"image"}},
     {{"radius", "Radius", ParamKind::Float, 5.0, 0.0, 500.0, "slider", "px"}},
     {}},
    {"velto.blend.maskmix",
     {0, 1, 0},
     "Maskenmix",
     "Blend",
     {{"base"}, {"overlay", true}, {"mask", true}},
     {{"image"}},
     {{"invert", "Invertieren", ParamKind::Bool, false},
      {"opacity", "Deckkraft", ParamKind::Float, 1.0, 0.0, 1.0, "slider"}},
     {}},
    {"velto.channel.split", {0, 1, 0}, "Kanäle trennen", "Channel", {{"image"}}, {{"r"}, {"g"}, {"b"}, {"a"}}, {}, {}},
    {"velto.channel.merge", {0, 1, 0}, "Kanäle vereinen", "Channel", {{"r"}, {"g"}, {"b"}, {"a", true}}, {{"image"}}, {}, {}},
    {"velto.color.labsplit", {0, 1, 0}, "LAB trennen", "Color", {{"image"}}, {{"l"}, {"a"}, {"b"}}, {}, {}},
    {"velto.color.labmerge", {0, 1, 0}, "LAB vereinen", "Color", {{"l"}, {"a", true}, {"b", true}}, {{"image"}}, {}, {}},
    {"velto.color.cmyksplit", {0, 1, 0}, "CMYK trennen", "Color", {{"image"}}, {{"c"}, {"m"}, {"y"}, {"k"}}, {}, {}},
    {"velto.color.cmykmerge", {0, 1, 0}, "CMYK vereinen", "Color", {{"c"}, {"m"}, {"y"}, {"k"}}, {{"image"}}, {}, {}},
    {"velto.color.hsvsplit", {0, 1, 0}, "HSV trennen", "Color", {{"image"}}, {{"h"}, {"s"}, {"v"}}, {}, {}},
    {"velto.color.hsvmerge", {0, 1, 0}, "HSV vereinen", "Color", {{"h"}, {"s"}, {"v"}}, {{"image"}}, {}, {}},
    {"velto.curve.editor",
     {0, 1, 0},
     "Kurveneditor",
     "Curve",
     {},
     {{"curve", false, PortType::Curve}},
     {{"curve", "Kurve", ParamKind::Curve, core::Curve()}},
     {}},
    {"velto.curve.apply",
     {0, 1, 0},
     "Kurve anwenden",
     "Curve",
     {{"image"}, {"curve", false, PortType::Curve}},
     {{"image"}},
     {},
     {}},
    {"velto.curve.rgb",
     {0, 1, 0},
     "RGB-Kurven",
     "Curve",
     {{"image"}},
     {{"image"}},
     {{"master", "Gesamt", ParamKind::Curve, core::Curve()},
      {"red", "Rot", ParamKind::Curve, core::Curve()},
      {"green", "Grün", ParamKind::Curve, core::Curve()},
      {"blue", "Blau", ParamKind::Curve, core::Curve()},
      {"strength", "Stärke", ParamKind::Float, 1.0, 0.0, 1.0, "slider"},
      {"preserveLuminosity", "Luminanz erhalten", ParamKind::Bool, false}},
     {}},
    {"velto.curve.assemble",
     {0, 1, 0},
     "Kurve zusammensetzen",
     "Curve",
     {},
     {{"curve", false, PortType::Curve}},
     {{"p1x", "P1 X", ParamKind::Float, 0.0, 0.0, 1.0},
      {"p1y", "P1 Y", ParamKind::Float, 0.0, 0.0, 1.0},
      {"p2x", "P2 X", ParamKind::Float, 0.33, 0.0, 1.0},
      {"p2y", "P2 Y", ParamKind::Float, 0.33, 0.0, 1.0},
      {"p3x", "P3 X", ParamKind::Float, 0.66, 0.0, 1.0},
      {"p3y", "P3 Y", ParamKind::Float, 0.66, 0.0, 1.0},
      {"p4x", "P4 X", ParamKind::Float, 1.0, 0.0, 1.0},
      {"p4y", "P4 Y", ParamKind::Float, 1.0, 0.0, 1.0}},
     {}},
    {"velto.curve.sample",
     {0, 1, 0},
     "Kurve auslesen",
     "Curve",
     {{"curve", false, PortType::Curve}},
     {{"value", false, PortType::Scalar}},
     {{"position", "Position", ParamKind::Float, 0.5, 0.0, 1.0}},
     {}},
};

TEST(BasicNodeDescriptors, MatchTheTable) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.typeId);
    const runtime::NodeDescriptor* d = env.nodes.find(row.typeId);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->version, row.version);
    EXPECT_EQ(d->displayName, row.displayName);
    EXPECT_EQ(d->category, row.category);
    EXPECT_FALSE(d->description.empty());
    EXPECT_EQ(d->flags, 0u);
    EXPECT_TRUE(d->portLists.empty());
    EXPECT_EQ(d->portInsertions, row.portInsertions);
    auto checkPorts = [&](const std::vector<runtime::PortSpec>& actual, const std::vector<Port>& expected) {
      ASSERT_EQ(actual.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].name, expected[i].name) << i;
        const PortType t = expected[i].type;
        EXPECT_EQ(actual[i].type, t == PortType::Image   ? env.builtin.image.id
                                  : t == PortType::Curve ? env.builtin.curve.id
                                                         : env.builtin.scalar.id)
            << i;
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
    }
  }
}

TEST(BasicNodeDescriptors, RegisteringTwiceIsRefused) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  EXPECT_FALSE(registerBuiltinNodes(env.nodes, env.builtin));
  for (const Row& row : kRows) EXPECT_NE(env.nodes.create(row.typeId), nullptr) << row.typeId;
}

}  // namespace
}  // namespace velto::nodes
