/*
 * Cuts the text at semicolons and turns each piece into an offset pair in a table sized and zeroed
 * up front. parseGridPoints walks the pieces, parseEntry splits one at its first comma, and
 * wholeNumber converts each side without throwing, so bad text only ever yields zero offsets.
 */
#include "nodes/transform/grid_points.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <system_error>

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kTrimmed = " \t\n\r";
// What the C library's number conversion skips before a number.
constexpr std::string_view kLeadingSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kTrimmed) - first + 1);
}

// The number a side holds when it is wholly one: leading whitespace, an
// optional sign, the number, then only trimmable characters.
std::optional<double> wholeNumber(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kLeadingSpace);
  if (first == std::string_view::npos) return std::nullopt;
  s.remove_prefix(first);
  // from_chars takes a "-" but not a "+"; "+-1" stays refused.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double value = 0.0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc()) return std::nullopt;
  const std::string_view rest(end, static_cast<std::size_t>(s.data() + s.size() - end));
  // A second comma is caught here: in "1,2,3" the y side is "2,3", which leaves ",3" over.
  if (rest.find_first_not_of(kTrimmed) != std::string_view::npos) return std::nullopt;
  return value;
}

GridOffset parseEntry(std::string_view entry) {
  const std::size_t comma = entry.find(',');
  if (comma == std::string_view::npos) return {};
  const std::optional<double> x = wholeNumber(entry.substr(0, comma));
  const std::optional<double> y = wholeNumber(entry.substr(comma + 1));
  if (!x || !y) return {};
  return {static_cast<float>(*x), static_cast<float>(*y)};
}

}  // namespace

std::vector<GridOffset> parseGridPoints(std::string_view text, int cols, int rows) {
  if (cols < 1 || rows < 1) return {};
  // Widened before multiplying, so the product is not formed in int.
  const std::size_t count = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
  std::vector<GridOffset> table(count);
  std::size_t k = 0;
  std::size_t pos = 0;
  while (k < count && pos <= text.size()) {
    // Without a further ";" find gives npos; the min keeps end + 1 from wrapping to 0. For
    // "1,2;3,4" pos goes 0, 4, 8, and 8 > 7 ends the loop.
    const std::size_t end = std::min(text.find(';', pos), text.size());
    const std::string_view entry = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty()) continue;
    // A malformed entry still advances k, so later entries keep their grid points.
    table[k++] = parseEntry(entry);
  }
  return table;
}

}  // namespace velto::nodes::detail
