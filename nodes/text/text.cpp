// velto.text.value, velto.text.join and velto.text.number: a typed text, up to
// four texts joined with a separator, and a number written with fixed decimals
// and leading zeros. Text is bytes: no encoding is checked, no locale is read.
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "core/text_format.h"
#include "nodes/common/value_output.h"
#include "nodes/text/text_family.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

namespace {

class TextValueNode final : public runtime::INode {
 public:
  using INode::INode;
  // std::get throws on another alternative, so the parameter has to stay registered as a String
  // under this key.
  void evaluate(runtime::EvalContext& ctx) override {
    setTypedOutput<std::string>(ctx, descriptor(), 0, std::get<std::string>(ctx.param("text")));
  }
};

// Present texts in input order with the separator between them; unconnected
// inputs leave no trace, a connected empty text still gets its separators.
class TextJoinNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    const std::string separator = std::get<std::string>(ctx.param("separator"));
    std::string result;
    // Tracks whether a text came before, which an empty result cannot tell: with separator ",", an
    // empty first text and "a" give ",a". Texts "a" and "b" on the first and third inputs give
    // "a,b", with no gap for the second.
    bool taken = false;
    for (int i = 0; i < 4; ++i) {
      const std::string* text = heldInput<std::string>(ctx, i);
      if (text == nullptr) continue;
      if (taken) result += separator;
      result += *text;
      taken = true;
    }
    setTypedOutput<std::string>(ctx, descriptor(), 0, std::move(result));
  }
};

// Keeps the low 32 bits, so a value outside int wraps instead of saturating: 4294967299 becomes 3.
int low32(long long v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// padWidth counts the whole text, including sign, point and decimals. For -3.14159 with 2 decimals
// and width 8, the digits "3.14" leave 8 - 2 - 1 - 1 = 4 places for the integer part, so three
// zeros go in front and the result is "-0003.14".
class TextNumberNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    const double* input = heldInput<double>(ctx, 0);
    // Without a held input the node formats 0.
    const double v = input ? *input : 0.0;
    const int d = low32(std::get<long long>(ctx.param("decimals")));
    const int p = low32(std::get<long long>(ctx.param("padWidth")));
    const bool negative = v < 0;
    // The magnitude's digits; the sign follows v alone, so -0.004 with two
    // decimals keeps it ("-0.00") while -0.0 and NaN get none.
    std::string text = formatFixedDecimals(std::fabs(v), d);
    // Computed in long long, so extreme parameter values cannot overflow int.
    const long long width = static_cast<long long>(p) - d - (d > 0 ? 1 : 0) - (negative ? 1 : 0);
    const std::size_t point = text.find('.');
    const std::size_t integerDigits = point == std::string::npos ? text.size() : point;
    // The sign test must come before the cast, as a negative width would turn into a huge size_t:
    // width 2 with 5 decimals gives -4. Text already wide enough is left whole, never cut.
    if (width > 0 && static_cast<std::size_t>(width) > integerDigits) {
      text.insert(0, static_cast<std::size_t>(width) - integerDigits, '0');
    }
    // The sign goes in after the padding, so that the zeros stand between it and the digits.
    if (negative) text.insert(0, 1, '-');
    setTypedOutput<std::string>(ctx, descriptor(), 0, std::move(text));
  }
};

// Gives the nodes registered here their single output, which each evaluate writes as index 0;
// callers add inputs and parameters.
runtime::NodeDescriptor textDescriptor(const char* typeId, const char* displayName, const char* description,
                                       const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(typeId, displayName, "Text", description);
  d.outputs = {{"text", types.text.id, false}};
  return d;
}

bool registerTextValueNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = textDescriptor(
      "velto.text.value", "Text", "Ein fest eingegebener Textwert; der Grundbaustein aller Text-Nodes.", types);
  d.params = {{.key = "text", .label = "Text", .kind = runtime::ParamKind::String, .defaultValue = std::string()}};
  // The descriptor goes to both the registry and the factory, so it must be complete by this
  // point.
  return registry.registerNode(d, runtime::makeNodeFactory<TextValueNode>(d));
}

bool registerTextJoinNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = textDescriptor(
      "velto.text.join", "Text zusammensetzen",
      "Verkettet bis zu vier Text-Eingänge in Anschlussreihenfolge, getrennt durch einen wählbaren Separator; "
      "unverbundene Eingänge tragen nichts bei.",
      types);
  // The order of the names sets the indices 0 to 3 that TextJoinNode reads, and with them the
  // order of joining.
  for (const char* name : {"text1", "text2", "text3", "text4"}) d.inputs.push_back({name, types.text.id, true});
  d.params = {{.key = "separator", .label = "Trennzeichen", .kind = runtime::ParamKind::String,
               .defaultValue = std::string()}};
  return registry.registerNode(d, runtime::makeNodeFactory<TextJoinNode>(d));
}

bool registerTextNumberNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = textDescriptor(
      "velto.text.number", "Zahl als Text",
      "Formatiert einen Skalarwert als Text: Nachkommastellen und Mindestbreite (führende Nullen) einstellbar, "
      "Punkt als Dezimaltrenner, immer locale-unabhängig.",
      types);
  d.inputs = {{"value", types.scalar.id, false}};
  // The keys and the long long defaults have to match what TextNumberNode::evaluate asks for by
  // name and type.
  d.params = {
      {.key = "decimals", .label = "Nachkommastellen", .kind = runtime::ParamKind::Int, .defaultValue = 0LL,
       .min = 0LL, .max = 9LL, .uiHint = "spinbox"},
      {.key = "padWidth", .label = "Auffüllbreite", .kind = runtime::ParamKind::Int, .defaultValue = 0LL,
       .min = 0LL, .max = 10LL, .uiHint = "spinbox"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<TextNumberNode>(d));
}

}  // namespace

// Using &= rather than && means a failed registration does not keep the later nodes from being
// registered; the result is true only if all of them succeed.
bool registerTextNodes(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  bool ok = registerTextValueNode(registry, types);
  ok &= registerTextJoinNode(registry, types);
  ok &= registerTextNumberNode(registry, types);
  ok &= registerTextTemplateNode(registry, types);
  return ok;
}

}  // namespace velto::nodes::detail
