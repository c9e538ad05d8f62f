#pragma once

// A node's current parameter values as the C API hands them to the code that
// answers panel queries outside an evaluation (colour-grid status, pipette).

#include <functional>
#include <optional>
#include <string>

#include "runtime/param_value.h"

namespace velto::nodes::detail {

// The value of a parameter the node's descriptor declares; nothing for any
// other key. An empty function answers nothing for every key.
using ParamGetter = std::function<std::optional<runtime::ParamValue>(std::string const&)>;

}  // namespace velto::nodes::detail
