// velto.text.template: one text from a template with "{{name}}" placeholders,
// filled from inputs the user declares inside the node (a port list of text,
// scalar, integer, boolean and file inputs).
#include "nodes/text/text_template.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/file_data.h"
#include "core/messages.h"
#include "core/text_format.h"
#include "nodes/common/value_output.h"
#include "nodes/text/text_family.h"
#include "runtime/node_registry.h"
#include "runtime/port_list.h"

namespace velto::nodes::detail {

// Scans the text once from left to right, with `p` as the first character not yet copied. For "a
// {{b}} c" the opening is at 2 and the closing at 5, so "a " is copied, the name is "b" and the
// scan goes on at 7.
std::string fillTextTemplate(std::string_view text, const std::vector<std::string>& names,
                             const std::function<std::string(std::size_t)>& valueText, bool escapeJson,
                             std::vector<std::string>& missing) {
  std::string out;
  std::size_t p = 0;
  while (true) {
    const std::size_t open = text.find("{{", p);
    // The closing braces are searched from two characters past the opening ones, so "{{}}" gives
    // an empty name. With no opening braces `close` takes npos as well, which lets the single test
    // below end the scan for both cases.
    const std::size_t close = open == std::string_view::npos ? open : text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      out.append(text.substr(p));
      return out;
    }
    out.append(text.substr(p, open - p));
    // The name runs to the first "}}", even across another "{{": "{{a {{b}}" has the name "a {{b".
    // Only spaces are trimmed, so a tab or line break stays part of the name.
    std::string_view name = text.substr(open + 2, close - open - 2);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    std::size_t index = 0;
    while (index < names.size() && names[index] != name) ++index;
    if (index < names.size()) {
      // Called again for each occurrence, so a placeholder used twice formats its input twice.
      std::string value = valueText(index);
      out += escapeJson ? escapeJsonString(value) : value;
    } else {
      // The raw slice is copied, blanks included, while `missing` gets the trimmed name, once per
      // occurrence.
      out.append(text.substr(open, close + 2 - open));
      missing.emplace_back(name);
    }
    p = close + 2;
  }
}

namespace {

// The text form of an input value, by what it holds.
std::string inputText(const core::Value& value, int decimals) {
  // The held type alone decides the format; `decimals` affects doubles only. A value of none of
  // these types becomes empty text.
  if (const auto* s = value.getIf<std::string>()) return *s;
  if (const auto* d = value.getIf<double>()) return formatFixedDecimals(*d, decimals);
  if (const auto* i = value.getIf<long long>()) {
    // The longest long long, the minimum with its sign, takes 20 characters, so to_chars has room
    // for any value and its error code needs no test.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, *i);
    return std::string(buf, res.ptr);
  }
  if (const auto* b = value.getIf<bool>()) return *b ? "true" : "false";
  if (const auto* f = value.getIf<core::FileData>()) return f->present ? f->name : std::string();
  return {};
}

// Connects the declared inputs to fillTextTemplate: the position of a name in the parsed port list
// is also the index of its input port, so the order of `names` must not change.
class TextTemplateNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    std::vector<std::string> names;
    const runtime::ParamValue inputs = ctx.param("inputs");
    // If the list does not parse, `names` stays empty, and each placeholder then remains in the
    // text and is listed in the warning.
    if (const auto* list = std::get_if<std::string>(&inputs)) {
      if (auto parsed = runtime::parsePortList(*list, nullptr)) {
        for (auto& entry : *parsed) names.push_back(std::move(entry.first));
      }
    }
    const std::string text = std::get<std::string>(ctx.param("template"));
    const auto decimals = static_cast<std::int32_t>(static_cast<std::uint32_t>(std::get<long long>(ctx.param("decimals"))));
    // 1 is the position of "JSON" among the enum labels in registerTextTemplateNode; any other
    // index inserts values unescaped.
    const bool escapeJson = std::get<long long>(ctx.param("escape")) == 1;

    std::vector<std::string> missing;
    // The callback reads an input only when a placeholder names it, so a declared but unused input
    // is not formatted.
    std::string result = fillTextTemplate(
        text, names, [&](std::size_t i) { return inputText(ctx.input(static_cast<int>(i)), decimals); }, escapeJson,
        missing);
    std::string list;
    for (const std::string& name : missing) {
      if (!list.empty()) list += ", ";
      list += name;
    }
    if (!list.empty()) {
      // All unmatched names share one warning, and the text is still output.
      ctx.addWarning(core::localizedMessage("Platzhalter ohne passenden Eingang: " + list,
                                            "Placeholder without a matching input: " + list));
    }
    setTypedOutput<std::string>(ctx, descriptor(), 0, std::move(result));
  }
};

}  // namespace

// The keys and kinds declared here must match what evaluate reads, since std::get throws on
// another kind. The default port list declares just the two names that the default template uses.
bool registerTextTemplateNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.text.template";
  d.displayName = "Text-Vorlage";
  d.category = "Text";
  d.description =
      "Setzt einen Text aus einer Vorlage mit Platzhaltern wie „{{name}}“ zusammen. Die Eingänge legt man im Node "
      "selbst fest, je Platzhalter einen, als Text, Zahl, Ganzzahl, Schalter oder Datei.";
  d.version = {0, 1, 0};
  d.outputs = {{"text", types.text.id, false}};
  d.params = {
      {.key = "template", .label = "Vorlage", .kind = runtime::ParamKind::String,
       .defaultValue = std::string("{{name}}: {{wert}}"), .uiHint = "multiline"},
      {.key = "decimals", .label = "Nachkommastellen", .kind = runtime::ParamKind::Int, .defaultValue = 2LL,
       .min = 0LL, .max = 10LL},
      {.key = "escape", .label = "Maskierung", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Keine", "JSON"}},
      {.key = "inputs", .label = "Eingänge", .kind = runtime::ParamKind::String,
       .defaultValue = std::string("name:text; wert:scalar"), .uiHint = "hidden"},
  };
  // `paramKey` ties the ports to the hidden "inputs" parameter, the same string that evaluate
  // parses for the names.
  d.portLists = {{.paramKey = "inputs",
                  .isInput = true,
                  .allowedTypes = {"text", "scalar", "integer", "boolean", "file"},
                  .minCount = 0,
                  .maxCount = 16,
                  .optional = true}};
  return registry.registerNode(d, runtime::makeNodeFactory<TextTemplateNode>(d));
}

}  // namespace velto::nodes::detail
