#pragma once

// Parameters read inside INode::evaluate, each as the alternative of its kind.

#include <string>
#include <string_view>

#include "runtime/eval_context.h"

namespace velto::nodes::detail {

// The fallback when the context holds another alternative (a key the node
// lacks gives 0.0).
bool boolParam(const runtime::EvalContext& ctx, std::string_view key, bool fallback = false);
long long intParam(const runtime::EvalContext& ctx, std::string_view key, long long fallback = 0);
double doubleParam(const runtime::EvalContext& ctx, std::string_view key, double fallback = 0.0);
std::string stringParam(const runtime::EvalContext& ctx, std::string_view key);

}  // namespace velto::nodes::detail
