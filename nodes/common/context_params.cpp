/*
 * Looks up a parameter and tests which alternative it holds with std::get_if, so a mismatch gives
 * a fallback or empty string where std::get would throw.
 */
#include "nodes/common/context_params.h"

#include <utility>
#include <variant>

namespace velto::nodes::detail {

bool boolParam(const runtime::EvalContext& ctx, std::string_view key, bool fallback) {
  // The local variant keeps the pointer from std::get_if valid until the return.
  const runtime::ParamValue value = ctx.param(key);
  const bool* flag = std::get_if<bool>(&value);
  return flag ? *flag : fallback;
}

long long intParam(const runtime::EvalContext& ctx, std::string_view key, long long fallback) {
  const runtime::ParamValue value = ctx.param(key);
  // No conversion takes place: a value held as double 2.0 gives the fallback, not 2.
  const long long* number = std::get_if<long long>(&value);
  return number ? *number : fallback;
}

double doubleParam(const runtime::EvalContext& ctx, std::string_view key, double fallback) {
  const runtime::ParamValue value = ctx.param(key);
  const double* number = std::get_if<double>(&value);
  return number ? *number : fallback;
}

std::string stringParam(const runtime::EvalContext& ctx, std::string_view key) {
  // Not const, so the text can be moved out of this local.
  runtime::ParamValue value = ctx.param(key);
  std::string* text = std::get_if<std::string>(&value);
  return text ? std::move(*text) : std::string{};
}

}  // namespace velto::nodes::detail
