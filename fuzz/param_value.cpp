// Parameter values as the panel sends them to setParam: the JSON text read as
// the C API reads it, then converted for a parameter of every kind. Each
// conversion gives a value of the kind's own alternative, with bounds kept
// and no NaN, or a message.

#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capi/param_values.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "runtime/param_value.h"

namespace {

using namespace velto;
using runtime::ParamKind;
using runtime::ParamSpec;

std::vector<ParamSpec> const& specs() {
  static std::vector<ParamSpec> const all = {
      {.key = "f", .kind = ParamKind::Float, .defaultValue = 0.0, .min = -1.0, .max = 1.0},
      {.key = "g", .kind = ParamKind::Float, .defaultValue = 0.0},
      {.key = "i", .kind = ParamKind::Int, .defaultValue = 0LL, .min = -5LL, .max = 5LL},
      {.key = "j", .kind = ParamKind::Int, .defaultValue = 0LL},
      {.key = "b", .kind = ParamKind::Bool, .defaultValue = false},
      {.key = "c", .kind = ParamKind::Color, .defaultValue = core::Color{}},
      {.key = "d", .kind = ParamKind::Color, .defaultValue = core::Color{}, .srgbColor = true},
      {.key = "e", .kind = ParamKind::Enum, .defaultValue = 0LL, .enumLabels = {"a", "b", "c"}},
      {.key = "p", .kind = ParamKind::File, .defaultValue = std::string()},
      {.key = "k", .kind = ParamKind::Curve, .defaultValue = core::Curve()},
      {.key = "s", .kind = ParamKind::String, .defaultValue = std::string()},
  };
  return all;
}

bool finiteColor(core::Color const& c) {
  return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b) && std::isfinite(c.a);
}

}  // namespace

VELTO_FUZZ_TARGET(param_value) {
  std::string error;
  std::optional<nlohmann::json> const value = capi::parseValueText(fuzz::asText(data, size), error);
  if (!value) {
    fuzz::check(error.starts_with("ungültiges JSON: "), "a refused value text without its message");
    return 0;
  }
  for (ParamSpec const& spec : specs()) {
    capi::ParamConversion const converted = capi::parseParamValue(spec, *value);
    if (!converted.value) {
      fuzz::check(!converted.error.empty(), "a value refused without a message");
      continue;
    }
    fuzz::check(runtime::paramValueFitsKind(spec.kind, *converted.value), "a value of the wrong kind");
    if (double const* d = std::get_if<double>(&*converted.value)) {
      fuzz::check(!std::isnan(*d), "a NaN number");
      if (spec.min) fuzz::check(*d >= -1.0 && *d <= 1.0, "a float outside its bounds");
    }
    if (long long const* i = std::get_if<long long>(&*converted.value)) {
      if (spec.min) fuzz::check(*i >= -5 && *i <= 5, "an int outside its bounds");
      if (spec.kind == ParamKind::Enum) fuzz::check(*i >= 0 && *i <= 2, "an enum index outside its labels");
    }
    if (core::Color const* c = std::get_if<core::Color>(&*converted.value)) {
      fuzz::check(finiteColor(*c), "a colour channel beyond float range");
    }
    (void)capi::compactJson(capi::paramValueToJson(spec.srgbColor, *converted.value));
  }
  return 0;
}
