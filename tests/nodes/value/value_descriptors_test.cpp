// The descriptors of the value-only node families as an external interface:
// patch files store type ids, versions, port indices, parameter keys and option
// indices; the panel shows kinds, defaults, bounds, hints and conditions. One
// table holds them all; a change here is a change of the patch format.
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

struct Port {
  std::string name;
  std::string type;  // name of the built-in type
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
  std::vector<std::string> options{};
  std::string conditionParam{};
  std::vector<long long> conditionValues{};
  bool srgbColor = false;
};

struct Row {
  std::string typeId;
  runtime::NodeVersion version;
  std::string displayName;
  std::string category;
  std::vector<Port> inputs;
  std::vector<Port> outputs;
  std::vector<Param> params;
};

const std::optional<ParamValue> kNone = std::nullopt;

Param floatParam(const char* key, const char* label, double def) { return {key, label, ParamKind::Float, def}; }
Param boolParam(const char* key, const char* label, bool def = false) { return {key, label, ParamKind::Bool, def}; }

std::vector<Port> scalarPorts(std::initializer_list<const char*> names) {
  std::vector<Port> ports;
  for (const char* n : names) ports.push_back({n, "scalar"});
  return ports;
}

std::vector<Row> rows() {
  std::vector<Row> r = {
      {"velto.value.scalar", {0, 1, 0}, "Zahl", "Value", {}, {{"value", "scalar"}},
       {{"value", "Wert", ParamKind::Float, 0.0, -1000000.0, 1000000.0, "spinbox"}}},
      {"velto.value.integer", {0, 1, 0}, "Ganzzahl", "Value", {}, {{"value", "integer"}},
       {{"value", "Wert", ParamKind::Int, 0LL, -1000000LL, 1000000LL, "spinbox"}}},
      {"velto.value.bool", {0, 1, 0}, "Bool", "Value", {}, {{"value", "boolean"}}, {boolParam("value", "Wert")}},
      {"velto.value.color", {0, 2, 1}, "Farbrad", "Control", {},
       [] {
         std::vector<Port> p = {{"color", "color"}, {"hex", "text"}};
         for (const Port& s : scalarPorts({"hslH", "hslS", "hslL", "hsbH", "hsbS", "hsbB", "labL", "labA", "labB",
                                           "r", "g", "b", "c", "m", "y", "k"})) {
           p.push_back(s);
         }
         return p;
       }(),
       {{"color", "Farbe", ParamKind::Color, core::Color{1, 0, 0, 1}, kNone, kNone, "colorwheel", {}, "", {}, true},
        {"model", "Farbmodell", ParamKind::Enum, 0LL, kNone, kNone, "", {"RGB", "RYB", "CMYK", "HSV"}},
        {"angleUnit", "Winkel-Ausgabe", ParamKind::Enum, 0LL, kNone, kNone, "", {"0–1", "Grad 0–360"}}}},
      {"velto.math.add", {0, 1, 0}, "Addieren", "Math", {}, {{"value", "scalar"}},
       {floatParam("a", "A", 0.0), floatParam("b", "B", 0.0)}},
      {"velto.math.subtract", {0, 1, 0}, "Subtrahieren", "Math", {}, {{"value", "scalar"}},
       {floatParam("a", "A", 0.0), floatParam("b", "B", 0.0)}},
      {"velto.math.multiply", {0, 1, 0}, "Multiplizieren", "Math", {}, {{"value", "scalar"}},
       {floatParam("a", "A", 1.0), floatParam("b", "B", 1.0)}},
      {"velto.math.divide", {0, 1, 0}, "Dividieren", "Math", {}, {{"value", "scalar"}},
       {floatParam("a", "A", 0.0), floatParam("b", "B", 1.0)}},
      {"velto.math.lerp", {0, 1, 0}, "Mischen (Lerp)", "Math", {}, {{"value", "scalar"}},
       {floatParam("a", "A", 0.0), floatParam("b", "B", 1.0), {"t", "T", ParamKind::Float, 0.0, 0.0, 1.0}}},
      {"velto.math.abs", {0, 1, 0}, "Betrag", "Math", {}, {{"value", "scalar"}}, {floatParam("a", "A", 0.0)}},
      {"velto.math.clamp", {0, 1, 0}, "Begrenzen", "Math", {}, {{"value", "scalar"}},
       {floatParam("value", "Wert", 0.0), {"min", "Min", ParamKind::Float, 0.0, kNone, kNone, "range"},
        floatParam("max", "Max", 1.0)}},
      {"velto.math.remap", {0, 2, 0}, "Umskalieren", "Math", {}, {{"value", "scalar"}},
       {floatParam("value", "Wert", 0.5), floatParam("inMin", "Eingang Min", 0.0),
        floatParam("inMax", "Eingang Max", 1.0), floatParam("outMin", "Ausgang Min", 0.0),
        floatParam("outMax", "Ausgang Max", 1.0)}},
      {"velto.logic.compare", {0, 1, 0}, "Vergleich", "Logic", {}, {{"value", "boolean"}},
       {floatParam("a", "A", 0.0), floatParam("b", "B", 0.0),
        {"mode", "Modus", ParamKind::Enum, 0LL, kNone, kNone, "", {"a > b", "a < b", "a = b"}},
        {"epsilon", "Epsilon", ParamKind::Float, 0.000001, 0.0}}},
      {"velto.logic.and", {0, 1, 0}, "Und", "Logic", {}, {{"value", "boolean"}},
       {boolParam("a", "A"), boolParam("b", "B")}},
      {"velto.logic.or", {0, 1, 0}, "Oder", "Logic", {}, {{"value", "boolean"}},
       {boolParam("a", "A"), boolParam("b", "B")}},
      {"velto.logic.not", {0, 1, 0}, "Nicht", "Logic", {}, {{"value", "boolean"}}, {boolParam("a", "A")}},
      {"velto.logic.switch", {0, 1, 0}, "Umschalter", "Logic", {{"a", "image"}, {"b", "image"}},
       {{"image", "image"}}, {boolParam("select", "B auswählen")}},
      {"velto.convert.round", {0, 1, 0}, "Runden", "Convert", {}, {{"value", "integer"}},
       {floatParam("value", "Wert", 0.0)}},
      {"velto.convert.floor", {0, 1, 0}, "Abrunden", "Convert", {}, {{"value", "integer"}},
       {floatParam("value", "Wert", 0.0)}},
      {"velto.convert.ceil", {0, 1, 0}, "Aufrunden", "Convert", {}, {{"value", "integer"}},
       {floatParam("value", "Wert", 0.0)}},
      {"velto.convert.boolToScalar", {0, 1, 0}, "Schalter→Zahl", "Convert", {}, {{"value", "scalar"}},
       {boolParam("value", "Wert")}},
      {"velto.convert.colorchannels", {0, 1, 0}, "Farbkanäle", "Convert", {},
       scalarPorts({"r", "g", "b", "a", "luminance"}),
       {{"color", "Farbe", ParamKind::Color, core::Color{0.5f, 0.5f, 0.5f, 1.0f}}}},
      {"velto.gen.random", {0, 1, 0}, "Zufall", "Generate", {}, {{"value", "scalar"}, {"color", "color"}},
       {{"seed", "Startwert", ParamKind::Int, 1LL, 0LL, 1000000000LL, "spinbox"}, floatParam("min", "Min", 0.0),
        floatParam("max", "Max", 1.0)}},
  };
  return r;
}

core::TypeId typeNamed(const core::BuiltinTypes& b, const std::string& name) {
  if (name == "scalar") return b.scalar.id;
  if (name == "integer") return b.integer.id;
  if (name == "boolean") return b.boolean.id;
  if (name == "color") return b.color.id;
  if (name == "image") return b.image.id;
  if (name == "curve") return b.curve.id;
  if (name == "text") return b.text.id;
  if (name == "file") return b.file.id;
  return 0;
}

TEST(ValueNodeDescriptors, MatchTheTable) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.typeId);
    const runtime::NodeDescriptor* d = env.nodes.find(row.typeId);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->version, row.version);
    EXPECT_EQ(d->displayName, row.displayName);
    EXPECT_EQ(d->category, row.category);
    EXPECT_FALSE(d->description.empty());
    EXPECT_EQ(d->flags, 0u);
    EXPECT_TRUE(d->portInsertions.empty());
    const auto checkPorts = [&](const std::vector<runtime::PortSpec>& actual, const std::vector<Port>& expected) {
      ASSERT_EQ(actual.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].name, expected[i].name) << i;
        EXPECT_EQ(actual[i].type, typeNamed(env.builtin, expected[i].type)) << i;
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
      EXPECT_EQ(p.enumLabels, e.options);
      EXPECT_EQ(p.auxTextA, e.conditionParam);
      EXPECT_EQ(p.auxValuesA, e.conditionValues);
      EXPECT_EQ(p.srgbColor, e.srgbColor);
      EXPECT_TRUE(p.unit.empty());
    }
  }
}

TEST(ValueNodeDescriptors, BoolToScalarKeepsItsArrowInFifteenBytes) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  const runtime::NodeDescriptor* d = env.nodes.find("velto.convert.boolToScalar");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->displayName.size(), 15u);
  EXPECT_EQ(d->displayName, "Schalter\xE2\x86\x92Zahl");
}

TEST(ValueNodeDescriptors, RegisteringTwiceIsRefusedAndKeepsTheFirst) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  EXPECT_FALSE(registerBuiltinNodes(env.nodes, env.builtin));
  for (const Row& row : rows()) EXPECT_NE(env.nodes.create(row.typeId), nullptr) << row.typeId;
}

}  // namespace
}  // namespace velto::nodes
