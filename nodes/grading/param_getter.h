#pragma once

// A node's current parameter values as the C API hands them to the code that
// answers panel queries outside an evaluation (colour-grid status, pipette).

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "runtime/param_value.h"

namespace velto::nodes::detail {

// The value of a parameter the node's descriptor declares; nothing for any
// other key. An empty function answers nothing for every key.
using ParamGetter = std::function<std::optional<runtime::ParamValue>(std::string const&)>;

// The value of `key` when the getter holds it as a T; nothing when it is
// missing, of another kind, or the getter is empty.
template <class T>
std::optional<T> fetchParam(ParamGetter const& params, std::string const& key) {
  if (!params) return std::nullopt;
  std::optional<runtime::ParamValue> const value = params(key);
  if (!value) return std::nullopt;
  if (T const* held = std::get_if<T>(&*value)) return *held;
  return std::nullopt;
}

}  // namespace velto::nodes::detail
