#include "core/text_format.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace velto::nodes::detail {

namespace {

// Decimal digits with a point before the last `decimals` of them, padded with
// zeros so that one digit stands before the point.
std::string placePoint(std::string digits, int decimals) {
  if (decimals <= 0) return digits;
  const auto d = static_cast<std::size_t>(decimals);
  if (digits.size() <= d) digits.insert(0, d + 1 - digits.size(), '0');
  return digits.substr(0, digits.size() - d) + "." + digits.substr(digits.size() - d);
}

}  // namespace

std::string insertDecimalPoint(std::int64_t magnitude, int decimals) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude);
  return placePoint(std::string(buf, res.ptr), decimals);
}

std::string formatFixedDecimals(double value, int decimals) {
  double scale = 1.0;
  for (int i = 0; i < decimals; ++i) scale *= 10.0;
  const double scaled = std::round(std::fabs(value) * scale);  // halves away from zero
  std::int64_t n = 0;
  if (std::isnan(scaled)) {
    n = 0;
  } else if (std::isinf(scaled)) {
    n = std::numeric_limits<std::int64_t>::max();
  } else if (scaled >= 9223372036854775808.0) {
    // Beyond the 64-bit range the rounded product is still an exact integer:
    // write its own digits rather than the saturated ones.
    char buf[320];
    auto res = std::to_chars(buf, buf + sizeof buf, scaled, std::chars_format::fixed, 0);
    std::string text = placePoint(std::string(buf, res.ptr), decimals);
    return value < 0 ? "-" + text : text;
  } else {
    n = static_cast<std::int64_t>(scaled);
  }
  std::string text = insertDecimalPoint(n, decimals < 0 ? 0 : decimals);
  if (value < 0 && n != 0) return "-" + text;
  return text;
}

std::string escapeJsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::optional<long long> parseLeadingInteger(const char* text) noexcept {
  if (text == nullptr) return std::nullopt;
  const char* p = text;
  while (isCSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  const char* end = p;
  while (*end >= '0' && *end <= '9') ++end;
  if (end == p) return std::nullopt;
  unsigned long long magnitude = 0;
  const auto parsed = std::from_chars(p, end, magnitude, 10);
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (negative) {
    // The most negative value's magnitude is one more than the largest value's.
    if (parsed.ec == std::errc::result_out_of_range || magnitude > kMax) return std::numeric_limits<long long>::min();
    return -static_cast<long long>(magnitude);
  }
  if (parsed.ec == std::errc::result_out_of_range || magnitude > kMax) return std::numeric_limits<long long>::max();
  return static_cast<long long>(magnitude);
}

}  // namespace velto::nodes::detail
