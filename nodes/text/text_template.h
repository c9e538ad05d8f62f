#pragma once

// Filling a text template: "{{name}}" placeholders replaced by the text of the
// declared input of that name. Kept apart from the node so the scanner of
// patch-supplied templates can be fuzzed on its own.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::nodes::detail {

// The template with every placeholder whose blank-trimmed name is in `names`
// replaced by valueText(index of the first equal name), JSON-escaped when
// `escapeJson`. Other placeholders and an unclosed "{{" stay as written; the
// trimmed names of unmatched placeholders are appended to `missing` in order.
// Inserted texts are never scanned again.
std::string fillTextTemplate(std::string_view text, const std::vector<std::string>& names,
                             const std::function<std::string(std::size_t)>& valueText, bool escapeJson,
                             std::vector<std::string>& missing);

}  // namespace velto::nodes::detail
