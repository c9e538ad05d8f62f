#pragma once

// Numbers in the info texts of the view nodes: fixed decimals written as
// printf's "%.Nf" (or "%+.Nf") would, whatever the process locale.

#include <charconv>
#include <string>
#include <system_error>

namespace velto::nodes::detail {

// `value` with `decimals` digits after the point, correctly rounded; with
// `sign` a "+" goes before every value that does not start with "-".
inline std::string fixedText(double value, int decimals, bool sign = false) {
  char buffer[400];  // the largest double has 309 integer digits
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  std::string text = result.ec == std::errc() ? std::string(buffer, result.ptr) : std::string();
  if (sign && (text.empty() || text[0] != '-')) text.insert(0, "+");
  return text;
}

}  // namespace velto::nodes::detail
