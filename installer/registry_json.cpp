#include "installer/registry_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

namespace velto::plugin_export {
namespace {

using json = nlohmann::json;

// A kept number stands in the document as a binary value of this subtype
// holding its text: JSON text never parses to a binary value, so nothing read
// from a file can be taken for one.
constexpr std::uint64_t kKeptNumberSubtype = 0x4E;

// Past this, a decimal exponent makes no difference to what is compared below.
constexpr long long kExponentLimit = 1LL << 40;

// The value a JSON number text stands for, as a text that two numbers of the
// same value share: the sign, the significant digits without leading or
// trailing zeros, and the power of ten of the point before the first of them
// ("-1.50e3" and "-1500" both give "-15e4"; every zero gives "0" or "-0").
std::string decimalValue(std::string_view number) {
  std::string value;
  std::size_t at = 0;
  if (at < number.size() && number[at] == '-') {
    value += '-';
    ++at;
  }
  std::string digits;
  long long point = 0;
  bool inFraction = false;
  for (; at < number.size() && number[at] != 'e' && number[at] != 'E'; ++at) {
    if (number[at] == '.') {
      inFraction = true;
      continue;
    }
    digits += number[at];
    if (!inFraction) ++point;
  }
  long long exponent = 0;
  if (at + 1 < number.size()) {
    ++at;
    if (number[at] == '+') ++at;
    auto const [end, error] = std::from_chars(number.data() + at, number.data() + number.size(), exponent);
    if (error == std::errc::result_out_of_range) exponent = number[at] == '-' ? -kExponentLimit : kExponentLimit;
  }
  exponent = std::max(-kExponentLimit, std::min(kExponentLimit, exponent));
  std::size_t const first = digits.find_first_not_of('0');
  if (first == std::string::npos) return value + "0";
  std::size_t const last = digits.find_last_not_of('0');
  value += digits.substr(first, last + 1 - first);
  value += 'e';
  value += std::to_string(point - static_cast<long long>(first) + exponent);
  return value;
}

// Builds the document as the library's own parser does, but hands it a number
// whose value the library's double does not keep as a binary value holding the
// number's text; keeps the error text of a failed parse.
class KeepingNumbers {
 public:
  using Sax = nlohmann::detail::json_sax_dom_parser<json>;

  explicit KeepingNumbers(json& document) : dom_(document, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, json::string_t const& text) {
    if (decimalValue(json(value).dump()) == decimalValue(text)) return dom_.number_float(value, text);
    json::binary_t kept(std::vector<std::uint8_t>(text.begin(), text.end()), kKeptNumberSubtype);
    return dom_.binary(kept);
  }
  bool string(json::string_t& value) { return dom_.string(value); }
  bool binary(json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t elements) { return dom_.start_object(elements); }
  bool key(json::string_t& name) { return dom_.key(name); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t elements) { return dom_.start_array(elements); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, std::string const& token, Exception const& error) {
    if (error_.empty()) error_ = error.what();
    return dom_.parse_error(position, token, error);
  }

  std::string const& error() const { return error_; }

 private:
  Sax dom_;
  std::string error_;
};

std::string leafText(json const& value) {
  if (value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kKeptNumberSubtype) {
    return std::string(value.get_binary().begin(), value.get_binary().end());
  }
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes as the library's serializer does: a line and `indent` more spaces per
// level for every member and element when `indent` is 0 or more, none else.
void writeValue(json const& value, int indent, std::size_t level, std::string& out) {
  bool const object = value.is_object();
  if (!object && !value.is_array()) {
    out += leafText(value);
    return;
  }
  if (value.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  bool const pretty = indent >= 0;
  std::size_t const step = pretty ? static_cast<std::size_t>(indent) : 0;
  out += object ? '{' : '[';
  if (pretty) out += '\n';
  bool firstMember = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!firstMember) out += pretty ? ",\n" : ",";
    firstMember = false;
    out.append((level + 1) * step, ' ');
    if (object) {
      out += json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
      out += pretty ? ": " : ":";
    }
    writeValue(it.value(), indent, level + 1, out);
  }
  if (pretty) {
    out += '\n';
    out.append(level * step, ' ');
  }
  out += object ? '}' : ']';
}

}  // namespace

std::optional<json> parseRegistryText(std::string_view text, std::string& error) {
  json document;
  KeepingNumbers builder(document);
  try {
    if (json::sax_parse(text, &builder, json::input_format_t::json, true, false)) return document;
  } catch (json::exception const& thrown) {
    error = thrown.what();
    return std::nullopt;
  }
  error = builder.error();
  return std::nullopt;
}

std::string registryText(json const& document, int indent) {
  std::string text;
  writeValue(document, indent, 0, text);
  return text;
}

}  // namespace velto::plugin_export
