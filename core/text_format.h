#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Locale-independent text for numbers and JSON: the host may run with a locale
// whose decimal separator is a comma.
namespace velto::nodes::detail {

// The value with exactly `decimals` digits after the point, halves away from zero.
std::string formatFixedDecimals(double value, int decimals);
// Decimal text of `magnitude` with a point before its last `decimals` digits.
std::string insertDecimalPoint(std::int64_t magnitude, int decimals);
// The text escaped for the inside of a JSON string literal (no quotes added).
std::string escapeJsonString(std::string_view text);

// White space as the C locale classifies it, whatever locale the host runs.
constexpr bool isCSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The integer at the start of `text` as strtoll reads it in base 10, whatever
// locale the host runs: C white space, an optional sign, then decimal digits
// up to the first other character. Values beyond the long long range give its
// nearest end. No value when no digit follows (or `text` is null).
std::optional<long long> parseLeadingInteger(const char* text) noexcept;

}  // namespace velto::nodes::detail
