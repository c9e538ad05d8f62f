// The descriptors of the value-only node families as an external interface:
// patch files store type ids, versions, port indices, parameter keys and option
// indices; the panel shows kinds, defaults, bounds, hints and conditions. One
// table holds them all; a change here is a change of the patch format.
#include <gtest/gtest.h>

#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "core/color.h"
#include "runtime/registration_lists.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes {
namespace {

using runtime::ParamKind;
using runtime::ParamValue;

// Expected port. The type is kept as a name because the type ids come from the test environment;
// typeNamed() turns the name into an id during the check, so rows() needs no environment. A port
// written as {"value", "scalar"} is a required one.
struct Port {
  std::string name;
  std::string type;  // name of the built-in type
  bool optional = false;
};

// Expected parameter, filled by position, so the field order here is the order of the values in
// each row. The empty initialisers let a row stop early: {"t", "T", ParamKind::Float, 0.0, 0.0,
// 1.0} gives default, min and max and leaves hint, options and condition empty. Inserting a field
// in the middle shifts the values of every row that reaches past it.
struct Param {
  std::string key{};
  std::string label{};
  ParamKind kind{};
  // The type of the literal picks the variant alternative, and variant equality compares the
  // alternative before the value. 0LL and 0.0 are therefore different defaults: Int and Enum rows
  // need the LL suffix, Float rows a double.
  ParamValue defaultValue{};
  // An empty optional demands that the descriptor has no bound at all, which is not the same as a
  // bound of 0.
  std::optional<ParamValue> min{};
  std::optional<ParamValue> max{};
  std::string uiHint{};
  // The order counts, since an Enum value is an index into this list: the default 0LL of the
  // compare mode means "a > b".
  std::vector<std::string> options{};
  // Key of another parameter of the same node; conditionValues holds the values of it that the
  // condition names. "amount" has "mode" and {1}, which is the index of "Exponentiell" in the
  // options of "mode". Both stay empty for a parameter without a condition.
  std::string conditionParam{};
  std::vector<long long> conditionValues{};
  // Set in the table only for the "color" parameter of velto.value.color; the one of
  // velto.convert.colorchannels must leave it false.
  bool srgbColor = false;
};

// One node type as the registry must describe it. typeId is the lookup key. Ports and parameters
// are compared index by index, so their order in the vectors is part of the expectation.
struct Row {
  std::string typeId;
  runtime::NodeVersion version;
  std::string displayName;
  std::string category;
  std::vector<Port> inputs;
  std::vector<Port> outputs;
  std::vector<Param> params;
};

// Fills the min and max positions when a row has no bounds but must reach a later field such as
// the hint or the options.
const std::optional<ParamValue> kNone = std::nullopt;

// Fits only a Float without bounds, hint or condition; any other Float has to be written out.
// Taking def as a double makes sure the double alternative is stored even if a caller passes a
// whole number.
Param floatParam(const char* key, const char* label, double def) { return {key, label, ParamKind::Float, def}; }
Param boolParam(const char* key, const char* label, bool def = false) { return {key, label, ParamKind::Bool, def}; }

// Makes required scalar ports in the order given; that order becomes the port index.
std::vector<Port> scalarPorts(std::initializer_list<const char*> names) {
  std::vector<Port> ports;
  for (const char* n : names) ports.push_back({n, "scalar"});
  return ports;
}

// Builds the whole table anew on each call, in two lists that are joined at the end: the second
// one uses the helpers defined between them. The order of the rows does not matter to the tests,
// because each row is looked up by its type id.
std::vector<Row> rows() {
  std::vector<Row> r = {
      {"velto.value.scalar", {0, 1, 0}, "Zahl", "Value", {}, {{"value", "scalar"}},
       {{"value", "Wert", ParamKind::Float, 0.0, -1000000.0, 1000000.0, "spinbox"}}},
      {"velto.value.integer", {0, 1, 0}, "Ganzzahl", "Value", {}, {{"value", "integer"}},
       {{"value", "Wert", ParamKind::Int, 0LL, -1000000LL, 1000000LL, "spinbox"}}},
      {"velto.value.bool", {0, 1, 0}, "Bool", "Value", {}, {{"value", "boolean"}}, {boolParam("value", "Wert")}},
      {"velto.value.color", {0, 2, 1}, "Farbrad", "Control", {},
       [] {
         // color is output 0 and hex output 1, so the sixteen scalars take outputs 2 (hslH) to 17
         // (k). A name added or moved in this list shifts all the port indices behind it.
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
  // Shared head of the three smoothing nodes: mode, amount, minCutoff and beta at indices 0 to 3.
  // "amount" depends on mode 1, the other two on mode 0. An edit here changes what is expected of
  // all three nodes.
  const std::vector<Param> smoothing = {
      {"mode", "Modus", ParamKind::Enum, 0LL, kNone, kNone, "", {"One-Euro", "Exponentiell"}},
      {"amount", "Trägheit", ParamKind::Float, 0.8, 0.0, 1.0, "slider", {}, "mode", {1}},
      {"minCutoff", "Grenzfrequenz (Hz)", ParamKind::Float, 1.0, 0.01, 30.0, "", {}, "mode", {0}},
      {"beta", "Mitzieh-Stärke", ParamKind::Float, 5.0, 0.0, 100.0, "", {}, "mode", {0}},
  };
  // Parameter with the "hidden" hint and its key as label. The kind is taken from the alternative
  // the default holds: bool gives Bool, everything else Float. It therefore fits only bool and
  // double; the integer "count" and the string "stamp" of the trigger are written out for that
  // reason.
  const auto hidden = [](const char* key, ParamValue def) {
    const ParamKind kind = std::holds_alternative<bool>(def) ? ParamKind::Bool : ParamKind::Float;
    return Param{key, key, kind, def, kNone, kNone, "hidden"};
  };
  // Puts the node's own state behind the four shared parameters, so "engaged" has index 4 in each
  // smoothing node and the state values start at index 5.
  const auto withSmoothing = [&](std::vector<Param> state) {
    std::vector<Param> p = smoothing;
    p.insert(p.end(), state.begin(), state.end());
    return p;
  };
  // Shared by knob and slider. Here min and max are parameters of their own that the user can
  // change, not the fixed bounds of "value", which has none.
  const std::vector<Param> clamped = {floatParam("value", "Wert", 0.0), floatParam("min", "Min", 0.0),
                                      floatParam("max", "Max", 1.0)};
  // The rows that need the helpers above, plus the viewers and text nodes. Ports marked true are
  // optional; the smoothing nodes, for instance, require their value but not "hold".
  std::vector<Row> more = {
      {"velto.control.knob", {0, 1, 0}, "Drehregler", "Control", {}, {{"value", "scalar"}}, clamped},
      {"velto.control.slider", {0, 1, 0}, "Regler", "Control", {}, {{"value", "scalar"}}, clamped},
      {"velto.control.switch", {0, 1, 0}, "Schalter", "Control", {}, {{"value", "boolean"}},
       {boolParam("value", "Wert")}},
      {"velto.control.xypad", {0, 1, 0}, "XY-Feld", "Control", {{"x_in", "scalar", true}, {"y_in", "scalar", true}},
       {{"x", "scalar"}, {"y", "scalar"}},
       {{"x", "X", ParamKind::Float, 0.5, 0.0, 1.0, "xy"},
        {"y", "Y", ParamKind::Float, 0.5, 0.0, 1.0},
        floatParam("minX", "Min X", 0.0), floatParam("maxX", "Max X", 1.0), floatParam("minY", "Min Y", 0.0),
        floatParam("maxY", "Max Y", 1.0), {"mix", "Mischung", ParamKind::Float, 1.0, 0.0, 1.0, "slider"}}},
      {"velto.control.smooth", {0, 1, 0}, "Glätten", "Control", {{"value", "scalar"}, {"hold", "boolean", true}},
       {{"value", "scalar"}}, withSmoothing({hidden("engaged", false), hidden("state", 0.0)})},
      {"velto.control.smoothpoint", {0, 1, 0}, "Punkt glätten", "Control",
       {{"x", "scalar"}, {"y", "scalar"}, {"hold", "boolean", true}}, {{"x", "scalar"}, {"y", "scalar"}},
       withSmoothing({hidden("engaged", false), hidden("stateX", 0.0), hidden("stateY", 0.0)})},
      {"velto.control.smoothcolor", {0, 1, 0}, "Farbe glätten", "Control",
       {{"color", "color"}, {"hold", "boolean", true}}, {{"color", "color"}},
       withSmoothing({hidden("engaged", false), hidden("stateR", 0.0), hidden("stateG", 0.0),
                      hidden("stateB", 0.0), hidden("stateA", 1.0)})},
      {"velto.control.trigger", {0, 1, 0}, "Auslöser", "Control", {{"armed", "boolean", true}},
       {{"remaining", "scalar"}, {"counting", "boolean"}, {"count", "integer"}, {"stamp", "text"}},
       {{"countdown", "Countdown (s)", ParamKind::Float, 3.0, 0.0, 120.0},
        {"holdFrames", "Stabil für (Bilder)", ParamKind::Int, 5LL, 1LL, 120LL, "spinbox"},
        {"cooldown", "Sperrzeit (s)", ParamKind::Float, 5.0, 0.0, 3600.0},
        boolParam("cancelOnLoss", "Abbruch bei Signalverlust"), boolParam("active", "Aktiv", true),
        hidden("remaining", 0.0), hidden("counting", false),
        {"count", "count", ParamKind::Int, 0LL, 0LL, kNone, "hidden"},
        {"stamp", "stamp", ParamKind::String, std::string(), kNone, kNone, "hidden"}}},
      {"velto.view.value", {0, 1, 0}, "Wertanzeige", "View", {{"value", "scalar"}}, {{"value", "scalar"}}, {}},
      {"velto.view.data", {0, 2, 0}, "Datenanzeige", "View",
       {{"value", "scalar", true}, {"color", "color", true}, {"text", "text", true}, {"curve", "curve", true},
        {"file", "file", true}},
       {{"value", "scalar"}, {"color", "color"}, {"text", "text"}, {"curve", "curve"}, {"file", "file"}}, {}},
      {"velto.text.value", {0, 1, 0}, "Text", "Text", {}, {{"text", "text"}},
       {{"text", "Text", ParamKind::String, std::string()}}},
      {"velto.text.join", {0, 1, 0}, "Text zusammensetzen", "Text",
       {{"text1", "text", true}, {"text2", "text", true}, {"text3", "text", true}, {"text4", "text", true}},
       {{"text", "text"}}, {{"separator", "Trennzeichen", ParamKind::String, std::string()}}},
      {"velto.text.number", {0, 1, 0}, "Zahl als Text", "Text", {{"value", "scalar"}}, {{"text", "text"}},
       {{"decimals", "Nachkommastellen", ParamKind::Int, 0LL, 0LL, 9LL, "spinbox"},
        {"padWidth", "Auffüllbreite", ParamKind::Int, 0LL, 0LL, 10LL, "spinbox"}}},
      {"velto.text.template", {0, 1, 0}, "Text-Vorlage", "Text", {}, {{"text", "text"}},
       {{"template", "Vorlage", ParamKind::String, std::string("{{name}}: {{wert}}"), kNone, kNone, "multiline"},
        {"decimals", "Nachkommastellen", ParamKind::Int, 2LL, 0LL, 10LL},
        {"escape", "Maskierung", ParamKind::Enum, 0LL, kNone, kNone, "", {"Keine", "JSON"}},
        {"inputs", "Eingänge", ParamKind::String, std::string("name:text; wert:scalar"), kNone, kNone, "hidden"}}},
  };
  r.insert(r.end(), more.begin(), more.end());
  return r;
}

// Resolves a type name of the table against the ids of the given environment. An unknown name
// gives 0, so a misspelt name in a row shows up as a type mismatch whenever the real port has a
// nonzero id.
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

// Walks the table and compares each row with the registered descriptor. It goes from table to
// registry only: a newly registered node is covered once it has a row of its own.
TEST(ValueNodeDescriptors, MatchTheTable) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  for (const Row& row : rows()) {
    // Adds the type id to every failure reported below, including those raised inside checkPorts,
    // whose own messages carry just a port index.
    SCOPED_TRACE(row.typeId);
    const runtime::NodeDescriptor* d = env.nodes.find(row.typeId);
    // d is dereferenced from here on. The assertion leaves the whole test, so the rows after a
    // missing type are not checked in that run.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->version, row.version);
    EXPECT_EQ(d->displayName, row.displayName);
    EXPECT_EQ(d->category, row.category);
    // The wording of the description is free; it just must not be empty.
    EXPECT_FALSE(d->description.empty());
    EXPECT_EQ(d->flags, 0u);
    EXPECT_TRUE(d->portInsertions.empty());
    // The one row with a port list: its inputs are not fixed but come from the text parameter
    // "inputs", whose default is "name:text; wert:scalar". That is why its row lists no inputs.
    // All other types must have no port list.
    if (row.typeId == "velto.text.template") {
      const runtime::PortListSpec expected{.paramKey = "inputs",
                                           .isInput = true,
                                           .allowedTypes = {"text", "scalar", "integer", "boolean", "file"},
                                           .minCount = 0,
                                           .maxCount = 16,
                                           .optional = true};
      ASSERT_EQ(d->portLists.size(), 1u);
      EXPECT_EQ(d->portLists[0], expected);
    } else {
      EXPECT_TRUE(d->portLists.empty());
    }
    // ASSERT_EQ returns from the lambda only, so a wrong number of inputs still lets outputs and
    // parameters be checked. It also guards the index below, as actual could be shorter than
    // expected.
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
    // Unlike the one in checkPorts, this assertion ends the whole test on a mismatch; without it
    // d->params[i] could be read past the end.
    ASSERT_EQ(d->params.size(), row.params.size());
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      const runtime::ParamSpec& p = d->params[i];
      const Param& e = row.params[i];
      // Stacks the parameter key on top of the type id, so a failure names both.
      SCOPED_TRACE(e.key);
      EXPECT_EQ(p.key, e.key);
      EXPECT_EQ(p.label, e.label);
      EXPECT_EQ(p.kind, e.kind);
      EXPECT_EQ(p.defaultValue, e.defaultValue);
      // Two optionals are equal if both are empty or both hold equal values, so an unexpected
      // bound fails just like a wrong one.
      EXPECT_EQ(p.min, e.min);
      EXPECT_EQ(p.max, e.max);
      EXPECT_EQ(p.uiHint, e.uiHint);
      EXPECT_EQ(p.enumLabels, e.options);
      // For these nodes auxTextA and auxValuesA carry the condition: the key of the other
      // parameter and the values of it that count.
      EXPECT_EQ(p.auxTextA, e.conditionParam);
      EXPECT_EQ(p.auxValuesA, e.conditionValues);
      EXPECT_EQ(p.srgbColor, e.srgbColor);
      EXPECT_TRUE(p.unit.empty());
    }
  }
}

// size() counts bytes, not characters: 8 for "Schalter", 3 for the arrow in UTF-8 and 4 for "Zahl"
// make 15. The arrow is spelled as bytes so that the expected text does not depend on how the
// compiler reads this source. The last escape ends at the Z, which is no hex digit.
TEST(ValueNodeDescriptors, BoolToScalarKeepsItsArrowInFifteenBytes) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  const runtime::NodeDescriptor* d = env.nodes.find("velto.convert.boolToScalar");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->displayName.size(), 15u);
  EXPECT_EQ(d->displayName, "Schalter\xE2\x86\x92Zahl");
}

// A second registration into the same registry must report failure and leave it usable: afterwards
// a node of each type in the table can still be created.
TEST(ValueNodeDescriptors, RegisteringTwiceIsRefusedAndKeepsTheFirst) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  EXPECT_FALSE(registerBuiltinNodes(env.nodes, env.builtin));
  for (const Row& row : rows()) EXPECT_NE(env.nodes.create(row.typeId), nullptr) << row.typeId;
}

}  // namespace
}  // namespace velto::nodes
