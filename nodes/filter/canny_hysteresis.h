#pragma once

// The hysteresis step of the Canny node, apart so its result can be checked
// against the connected-component definition.

#include <vector>

#include "runtime/eval_context.h"

namespace velto::nodes::detail {

// 1 for every sample of the width × height plane at or above `low` that is
// 8-connected to a sample at or above `high` through such samples (those
// included), else 0. A flood fill from the strong samples: one visit per
// sample however long a weak chain runs. Once the run is cancelled the fill
// stops and the plane comes back all 0 (the run's output is dropped).
std::vector<float> cannyHysteresis(runtime::EvalContext& ctx, const std::vector<float>& suppressed, int width,
                                   int height, float low, float high);

}  // namespace velto::nodes::detail
