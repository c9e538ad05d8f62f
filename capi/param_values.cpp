/*
 * Converts between JSON and the typed values that node parameters hold. On the way in,
 * parseValueText parses the text and parseParamValue picks the conversion by the spec's kind; the
 * result is either a value or a message, never both. Numbers beyond a range are clamped or
 * saturated, while a wrong JSON type, a malformed colour or curve and an enum index outside the
 * labels are refused. On the way out, paramValueJson looks up a value and its spec, and
 * paramValueToJson gives it its JSON form. No state is kept between calls.
 */
#include "capi/param_values.h"

#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "core/color/srgb_transfer.h"
#include "core/curve.h"

namespace velto::capi {
namespace {

using nlohmann::json;
using runtime::ParamKind;
using runtime::ParamSpec;
using runtime::ParamValue;

constexpr char const* kColorShape = "erwartet [r,g,b,a] oder {r,g,b,a}";
constexpr char const* kColorNumbers = "erwartet ein Array [r,g,b,a] aus Zahlen";
constexpr char const* kCurveArray = "erwartet ein Array von Kurvenpunkten";
constexpr char const* kCurvePoint = "erwartet [x,y]- oder {x,y}-Kurvenpunkte";

ParamConversion accepted(ParamValue value) { return {std::move(value), {}}; }
ParamConversion refused(std::string message) { return {std::nullopt, std::move(message)}; }

// A bound of a parameter as a double (float bounds) or integer (int bounds).
std::optional<double> boundAsDouble(std::optional<ParamValue> const& bound) {
  if (!bound) return std::nullopt;
  if (double const* d = std::get_if<double>(&*bound)) return *d;
  if (long long const* i = std::get_if<long long>(&*bound)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<long long> boundAsInteger(std::optional<ParamValue> const& bound) {
  if (!bound) return std::nullopt;
  if (long long const* i = std::get_if<long long>(&*bound)) return *i;
  // A bound stored as a double is rounded like the value it limits, so 2.5 acts as 3.
  if (double const* d = std::get_if<double>(&*bound)) return roundedInteger(json(*d));
  return std::nullopt;
}

// The member `key` of an object as a float; nothing when it is missing, and
// false in `ok` when it is there but no number.
std::optional<float> memberFloat(json const& object, char const* key, bool& ok) {
  auto const found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (!found->is_number()) {
    ok = false;
    return std::nullopt;
  }
  return saturatedFloat(found->get<double>());
}

ParamConversion parseColor(ParamSpec const& spec, json const& value) {
  core::Color color{0.0f, 0.0f, 0.0f, 1.0f};
  if (value.is_array() && value.size() >= 3) {
    // Every element is checked, even those past the fourth, which are otherwise ignored:
    // [1,0,0,1,9] is read as opaque red, but a string in fifth place refuses the colour.
    for (json const& element : value) {
      if (!element.is_number()) return refused(kColorNumbers);
    }
    color.r = saturatedFloat(value[0].get<double>());
    color.g = saturatedFloat(value[1].get<double>());
    color.b = saturatedFloat(value[2].get<double>());
    if (value.size() > 3) color.a = saturatedFloat(value[3].get<double>());
  } else if (value.is_object()) {
    bool ok = true;
    std::optional<float> const r = memberFloat(value, "r", ok);
    std::optional<float> const g = memberFloat(value, "g", ok);
    std::optional<float> const b = memberFloat(value, "b", ok);
    std::optional<float> const a = memberFloat(value, "a", ok);
    // A missing alpha leaves `ok` true and becomes 1, but an alpha of the wrong type, null
    // included, refuses the whole colour.
    if (!ok || !r || !g || !b) return refused(kColorShape);
    color = core::Color{*r, *g, *b, a.value_or(1.0f)};
  } else {
    return refused(kColorShape);
  }
  // The panel sends display-encoded colours. One stored in linear light is decoded here, so a sent
  // 0.5 is kept as about 0.214; alpha is left out of this.
  if (!spec.srgbColor) {
    // Huge display values decode beyond float range; they stay finite.
    color.r = saturatedFloat(nodes::detail::decodeSrgbMirrored(color.r));
    color.g = saturatedFloat(nodes::detail::decodeSrgbMirrored(color.g));
    color.b = saturatedFloat(nodes::detail::decodeSrgbMirrored(color.b));
  }
  return accepted(color);
}

ParamConversion parseCurve(json const& value) {
  if (!value.is_array()) return refused(kCurveArray);
  std::vector<core::CurvePoint> points;
  points.reserve(value.size());
  for (json const& point : value) {
    // Elements past the second are ignored. An array that fails this test is no object either, so
    // it ends in the last refusal, and one bad point refuses the whole curve.
    if (point.is_array() && point.size() >= 2 && point[0].is_number() && point[1].is_number()) {
      points.push_back({saturatedFloat(point[0].get<double>()), saturatedFloat(point[1].get<double>())});
    } else if (point.is_object()) {
      bool ok = true;
      std::optional<float> const x = memberFloat(point, "x", ok);
      std::optional<float> const y = memberFloat(point, "y", ok);
      if (!ok || !x || !y) return refused(kCurvePoint);
      points.push_back({*x, *y});
    } else {
      return refused(kCurvePoint);
    }
  }
  return accepted(core::Curve(std::move(points)));
}

}  // namespace

// The range tests come before the cast because casting a double outside float range is undefined.
// 1e39 and infinity both give about 3.4e38; a NaN fails both tests and stays NaN.
float saturatedFloat(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::max();
  if (value < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

long long roundedInteger(json const& number) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  constexpr long long kMin = std::numeric_limits<long long>::min();
  // Tested first because is_number_integer is also true for unsigned numbers, and reading one
  // above 2^63-1 as signed would turn it negative.
  if (number.is_number_unsigned()) {
    auto const u = number.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<long long>(u);
  }
  if (number.is_number_integer()) return number.get<std::int64_t>();
  double const rounded = std::round(number.get<double>());
  if (std::isnan(rounded)) return 0;
  // 2^63 is exact as a double; everything at or beyond it saturates.
  if (rounded >= 9223372036854775808.0) return kMax;
  if (rounded < -9223372036854775808.0) return kMin;
  return static_cast<long long>(rounded);
}

std::int32_t saturatedInt32(json const& number, bool round) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // `round` matters only for floats: 2.7 gives 2, or 3 with `round`. Both 32-bit limits are exact
  // as doubles, so the comparisons ahead of the cast are exact too.
  if (number.is_number_float()) {
    double const d = number.get<double>();
    double const r = round ? std::round(d) : std::trunc(d);
    if (std::isnan(r)) return 0;
    if (r >= static_cast<double>(kMax)) return kMax;
    if (r <= static_cast<double>(kMin)) return kMin;
    return static_cast<std::int32_t>(r);
  }
  long long const whole = roundedInteger(number);
  if (whole > kMax) return kMax;
  if (whole < kMin) return kMin;
  return static_cast<std::int32_t>(whole);
}

std::optional<json> parseValueText(std::string_view text, std::string& error) {
  try {
    return json::parse(text);
  } catch (json::exception const& e) {
    // Syntax errors and numbers beyond double range (1e999) alike.
    error = std::string("ungültiges JSON: ") + e.what();
    return std::nullopt;
  }
}

ParamConversion parseParamValue(ParamSpec const& spec, json const& value) {
  switch (spec.kind) {
    case ParamKind::Float: {
      if (!value.is_number()) return refused("erwartet eine Zahl (float)");
      double v = value.get<double>();
      // The upper bound is applied last, so it wins if the two ever cross. A bound that is absent
      // or holds no number sets no limit.
      if (std::optional<double> const low = boundAsDouble(spec.min); low && v < *low) v = *low;
      if (std::optional<double> const high = boundAsDouble(spec.max); high && v > *high) v = *high;
      return accepted(v);
    }
    case ParamKind::Int: {
      if (!value.is_number()) return refused("erwartet eine Ganzzahl (int)");
      long long v = roundedInteger(value);
      if (std::optional<long long> const low = boundAsInteger(spec.min); low && v < *low) v = *low;
      if (std::optional<long long> const high = boundAsInteger(spec.max); high && v > *high) v = *high;
      return accepted(v);
    }
    case ParamKind::Bool:
      if (!value.is_boolean()) return refused("erwartet einen Bool-Wert");
      return accepted(value.get<bool>());
    case ParamKind::Color:
      return parseColor(spec, value);
    case ParamKind::Enum: {
      if (!value.is_number()) return refused("erwartet einen Enum-Index (int)");
      // Rounding comes before the range test and nothing is clamped: with three labels 1.6 selects
      // index 2, while 2.5 rounds to 3 and is refused. Without labels every index is refused.
      long long const index = roundedInteger(value);
      auto const count = static_cast<long long>(spec.enumLabels.size());
      if (index < 0 || index >= count) {
        return refused("Enum-Index " + std::to_string(index) + " liegt außerhalb des gültigen Bereichs [0, " +
                       std::to_string(count - 1) + "]");
      }
      return accepted(index);
    }
    case ParamKind::File:
    case ParamKind::String:
      if (!value.is_string()) return refused("erwartet einen String");
      return accepted(value.get<std::string>());
    case ParamKind::Curve:
      return parseCurve(value);
  }
  return refused("unbekannter Parametertyp");
}

// The flag has the opposite effect from parseColor, because the input here is the stored value and
// not the panel's: true means it is encoded and has to be decoded.
core::Color colorToLinear(bool srgbColor, core::Color color) {
  if (srgbColor) {
    color.r = nodes::detail::decodeSrgbMirrored(color.r);
    color.g = nodes::detail::decodeSrgbMirrored(color.g);
    color.b = nodes::detail::decodeSrgbMirrored(color.b);
  }
  return color;
}

json paramValueToJson(bool srgbColor, ParamValue const& value) {
  struct Writer {
    bool srgbColor;
    json operator()(double v) const { return v; }
    json operator()(long long v) const { return v; }
    json operator()(bool v) const { return v; }
    json operator()(core::Color const& c) const {
      if (srgbColor) return json::array({c.r, c.g, c.b, c.a});
      return json::array({nodes::detail::encodeSrgbMirrored(c.r), nodes::detail::encodeSrgbMirrored(c.g),
                          nodes::detail::encodeSrgbMirrored(c.b), c.a});
    }
    json operator()(std::string const& s) const { return s; }
    json operator()(core::Curve const& curve) const {
      json points = json::array();
      // Each inner pair starts with a string, so the JSON library builds an object from the list,
      // a form parseCurve reads back.
      for (core::CurvePoint const& p : curve.points) points.push_back({{"x", p.x}, {"y", p.y}});
      return points;
    }
  };
  return std::visit(Writer{srgbColor}, value);
}

json paramValueJson(engine::Graph const& graph, std::uint64_t nodeId, std::string const& key) {
  runtime::NodeDescriptor const* descriptor = graph.nodeDescriptor(nodeId);
  ParamSpec const* spec = descriptor != nullptr ? findParamSpec(descriptor->params, key) : nullptr;
  ParamValue const value = graph.param(nodeId, key).value_or(ParamValue(0.0));
  // Without a spec the stored encoding is unknown, so the value goes out as it is.
  return paramValueToJson(spec == nullptr || spec->srgbColor, value);
}

// The result points into `params`, so it holds only while that vector lives and is not
// reallocated.
ParamSpec const* findParamSpec(std::vector<ParamSpec> const& params, std::string_view key) {
  for (ParamSpec const& spec : params) {
    if (spec.key == key) return &spec;
  }
  return nullptr;
}

std::string compactJson(json const& document) {
  // The replace handler writes U+FFFD for bad bytes where the default one would throw. A NaN or
  // infinity comes out as null.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace velto::capi
