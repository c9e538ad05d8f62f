// The text nodes: typed texts, joining, numbers as text and the template, also
// under a German process locale and in either message language.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/file_data.h"
#include "core/messages.h"
#include "engine/graph.h"
#include "runtime/registration_lists.h"
#include "tests/support/german_locale.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

// Runs each text node once through runNode, or through fill for the template node, and compares
// the resulting text. GoogleTest builds a new fixture for each test, so env and its registered
// nodes are not shared between tests.
class TextNodes : public ::testing::Test {
 protected:
  // env is declared further down but is already constructed when this body runs. EXPECT is needed
  // here because ASSERT returns from the function, which a constructor does not allow.
  TextNodes() { EXPECT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  core::Value text(std::string s) { return core::makeValue<std::string>(env.builtin.text, std::move(s)); }
  core::Value scalar(double v) { return core::makeValue<double>(env.builtin.scalar, v); }

  // A missing text fails the test here and yields an empty string, so a table loop goes on to its
  // next row. A row that expects "" still fails then, through the EXPECT_NE.
  std::string outText(testing::NodeRun& r) {
    const std::string* s = r.output().getString();
    EXPECT_NE(s, nullptr);
    return s ? *s : std::string();
  }
  std::string join(std::vector<core::Value> inputs, const std::string& separator) {
    // Pads with empty values up to four inputs; a fifth value would be cut off without notice.
    inputs.resize(4);
    testing::NodeRun r = testing::runNode(env, "velto.text.join", inputs, {{"separator", separator}});
    return outText(r);
  }
  std::string number(double v, long long decimals, long long pad = 0) {
    testing::NodeRun r =
        testing::runNode(env, "velto.text.number", {scalar(v)}, {{"decimals", decimals}, {"padWidth", pad}});
    return outText(r);
  }
  // A template node whose ports follow its "inputs" list, as the engine makes them.
  testing::NodeRun fill(const Params& params, std::vector<core::Value> inputs = {}) {
    engine::Graph graph{env.nodes, env.types};
    const auto id = testing::addNode(graph, "velto.text.template");
    // Set before the context is built from the graph, so that the ports already follow the
    // "inputs" list.
    for (const auto& [k, v] : params) graph.setParam(id, k, v);  // an invalid list keeps the ports
    testing::NodeRun r;
    r.node = env.createNode("velto.text.template");
    r.ctx = std::make_unique<testing::TestEvalContext>(env, graph, id);
    // The parameters go in twice: the graph's copy shapes the ports, this one serves the
    // evaluation.
    for (const auto& [k, v] : params) r.ctx->setParam(k, v);
    // Values are matched to ports by position, not by name; ports beyond the list stay unset.
    for (std::size_t i = 0; i < inputs.size(); ++i) r.ctx->setInput(static_cast<int>(i), inputs[i]);
    r.ctx->run(*r.node);
    return r;
  }

  testing::NodeTestEnv env;
};

TEST_F(TextNodes, TextValueIsBytesAsTyped) {
  testing::NodeRun fresh = testing::runNode(env, "velto.text.value", {});
  EXPECT_EQ(outText(fresh), "");
  // The byte 0xFF never occurs in valid UTF-8, so an equal result shows that the text is neither
  // checked nor re-encoded.
  const std::string bytes = "Zeile 1\nÄ\xff";
  testing::NodeRun r = testing::runNode(env, "velto.text.value", {}, {{"text", bytes}});
  EXPECT_EQ(outText(r), bytes);
}

// An empty value is skipped together with its separator ("a-b"), while an empty text keeps its
// place ("a--b"). Separators stand only between the texts taken, so two leading gaps leave just
// "x".
TEST_F(TextNodes, JoinTable) {
  const core::Value none;
  EXPECT_EQ(join({}, "-"), "");
  EXPECT_EQ(join({text("a"), none, text("b")}, "-"), "a-b");
  EXPECT_EQ(join({text("a"), text(""), text("b")}, "-"), "a--b");
  EXPECT_EQ(join({text("a"), text("b"), none, text("c")}, ", "), "a, b, c");
  EXPECT_EQ(join({none, none, text("x")}, ", "), "x");
  EXPECT_EQ(join({text("a"), text("b")}, ""), "ab");
  EXPECT_EQ(join({text("a"), scalar(1.0), text("b")}, "+"), "a+b");  // not a text: skipped
}

TEST_F(TextNodes, NumberTable) {
  struct Case {
    double v;
    long long d, p;
    const char* expected;
  };
  // Halves round away from zero. A value below zero keeps its minus even when it rounds to zero
  // (-0.004 gives "-0.00"), but -0.0 has none. The pad width counts sign and point, with the zeros
  // after the sign: -42 at width 10 is the minus, seven zeros and 42. Infinity gives the largest
  // signed 64-bit integer, 9223372036854775807, with its last two digits as decimals. Yet 1e10
  // with 9 decimals prints in full, although scaled to 1e19 it would exceed that integer.
  const Case cases[] = {
      {3.14159, 2, 6, "003.14"},
      {-5, 0, 3, "-05"},
      {2.5, 0, 0, "3"},
      {-2.5, 0, 0, "-3"},
      {0.49, 0, 0, "0"},
      {-0.49, 0, 0, "-0"},
      {-0.004, 2, 0, "-0.00"},
      {-0.0, 2, 0, "0.00"},
      {1234.5, 1, 3, "1234.5"},
      {0.0005, 3, 0, "0.001"},
      {1e-9, 3, 0, "0.000"},
      {std::nan(""), 2, 0, "0.00"},
      {std::numeric_limits<double>::infinity(), 2, 0, "92233720368547758.07"},
      {1e10, 9, 0, "10000000000.000000000"},
      {42, 0, 10, "0000000042"},
      {-42, 0, 10, "-000000042"},
  };
  for (const Case& c : cases) EXPECT_EQ(number(c.v, c.d, c.p), c.expected) << c.v << " d " << c.d << " p " << c.p;
}

TEST_F(TextNodes, NumbersIgnoreTheProcessLocale) {
  // Must stay alive during both runs; a formatter that followed the locale would write a decimal
  // comma.
  testing::GermanProcessLocale german;
  EXPECT_EQ(number(3.14159, 2, 6), "003.14");
  testing::NodeRun r = fill({}, {text("Foto"), scalar(3.14159)});
  EXPECT_EQ(outText(r), "Foto: 3.14");
}

TEST_F(TextNodes, TemplateFillsDeclaredInputs) {
  core::FileData file;
  file.present = true;
  file.name = "bild.jpg";
  file.path = "/tmp/elsewhere/bild.jpg";
  file.mimeType = "image/jpeg";
  const core::Value fileValue = core::makeValue<core::FileData>(env.builtin.file, file);
  const core::Value emptyFile = core::makeValue<core::FileData>(env.builtin.file, core::FileData());
  const core::Value minus7 = core::makeValue<long long>(env.builtin.integer, -7);
  const core::Value yes = core::makeValue<bool>(env.builtin.boolean, true);
  struct Case {
    Params params;
    std::vector<core::Value> inputs;
    std::string expected;
  };
  // Without parameters the inputs are name and wert, and scalars get two decimals. Unlike the
  // number node, -0.4 without decimals gives "0", not "-0". Inserted text is not scanned again, so
  // "x{{wert}}" survives as typed. The first "}}" closes a placeholder, which leaves the third
  // brace of "{{a}}}" as text. With escape set, only the inserted value is escaped, not the
  // template's own quotes and newline.
  const std::vector<Case> cases = {
      {{}, {}, ": "},
      {{}, {text("Foto"), scalar(3.14159)}, "Foto: 3.14"},
      {{{"decimals", 0LL}}, {text("Foto"), scalar(2.5)}, "Foto: 3"},
      {{{"decimals", 0LL}}, {text("Foto"), scalar(-0.4)}, "Foto: 0"},
      {{{"template", std::string("{{ name }}|{{wert}}{{wert}}")}}, {text("x{{wert}}"), scalar(1)},
       "x{{wert}}|1.001.00"},
      {{{"inputs", std::string("a:integer; b:boolean; c:file; d:file")},
        {"template", std::string("{{a}} {{b}} {{c}} [{{d}}]")}},
       {minus7, yes, fileValue, emptyFile},
       "-7 true bild.jpg []"},
      {{{"template", std::string("{{a}}}")}, {"inputs", std::string("a:text")}}, {text("x")}, "x}"},
      {{{"template", std::string("end {{x")}}, {}, "end {{x"},
      {{{"escape", 1LL}, {"template", std::string("{\"v\": \"{{name}}\"}\n")}},
       {text("a\"b\\c\nd")},
       "{\"v\": \"a\\\"b\\\\c\\nd\"}\n"},
  };
  for (const Case& c : cases) {
    testing::NodeRun r = fill(c.params, c.inputs);
    EXPECT_EQ(outText(r), c.expected);
    EXPECT_TRUE(r.ctx->warnings.empty()) << c.expected;
  }
}

TEST_F(TextNodes, TemplateNamesMissingPlaceholders) {
  struct Case {
    std::string tpl;
    std::string inputs;
    std::string output;
    std::string missing;  // empty: no warning
  };
  // Unmatched placeholders stay in the output as typed, and one warning lists them in order,
  // repeats included. "{{{name}}}" opens at the first two braces, so the name looked up is
  // "{name". A blank name joins as an empty entry: after x it gives "x, ", alone it leaves the
  // list empty and no warning appears.
  const Case cases[] = {
      {"{{a}} {{b}} {{a}}", "", "{{a}} {{b}} {{a}}", "a, b, a"},
      {"{{{name}}}", "name:text", "{{{name}}}", "{name"},
      {"{{Name}}", "name:text", "{{Name}}", "Name"},
      {"{{ }}", "", "{{ }}", ""},
      {"{{x}}{{}}", "", "{{x}}{{}}", "x, "},
      {"{{a}}", "a:text; not valid", "{{a}}", "a"},  // a list that does not parse declares nothing
  };
  for (const Case& c : cases) {
    testing::NodeRun r = fill({{"template", c.tpl}, {"inputs", c.inputs}});
    EXPECT_EQ(outText(r), c.output);
    if (c.missing.empty()) {
      EXPECT_TRUE(r.ctx->warnings.empty()) << c.tpl;
    } else {
      // Stops the test before the index below could read from an empty list.
      ASSERT_EQ(r.ctx->warnings.size(), 1u) << c.tpl;
      EXPECT_EQ(r.ctx->warnings[0], "Platzhalter ohne passenden Eingang: " + c.missing);
    }
  }
  // Declared after the loop because the rows above expect the German wording.
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  testing::NodeRun r = fill({{"template", std::string("{{q}}")}, {"inputs", std::string()}});
  ASSERT_EQ(r.ctx->warnings.size(), 1u);
  EXPECT_EQ(r.ctx->warnings[0], "Placeholder without a matching input: q");
}

TEST_F(TextNodes, TemplateInputsBecomePorts) {
  engine::Graph graph{env.nodes, env.types};
  const auto id = testing::addNode(graph, "velto.text.template", {{"inputs", std::string("a:text; b:integer")}});
  // Asks the graph for this node's own descriptor, since the ports depend on its "inputs" value.
  const runtime::NodeDescriptor* d = graph.nodeDescriptor(id);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->inputs.size(), 2u);
  EXPECT_EQ(d->inputs[0].name, "a");
  EXPECT_EQ(d->inputs[0].type, env.builtin.text.id);
  // Declared ports are optional, so a template can run with inputs left unset.
  EXPECT_TRUE(d->inputs[0].optional);
  EXPECT_EQ(d->inputs[1].name, "b");
  EXPECT_EQ(d->inputs[1].type, env.builtin.integer.id);
  EXPECT_TRUE(d->inputs[1].optional);
}

}  // namespace
}  // namespace velto::nodes
