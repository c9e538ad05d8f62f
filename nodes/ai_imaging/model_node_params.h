#pragma once

// Small pieces the AI imaging nodes share around their runners: a mix
// parameter limited to [0, 1], integer parameters with float bounds, a
// runner call that turns a model service exception into a failed result, and
// the context's parallel loop in the form the runners and compositions take.

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/compute_context.h"
#include "nodes/vision/vision_node.h"
#include "platform/model_backend.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// The float parameter limited to [0, 1]; NaN counts as 0.
inline float unitParam(const runtime::EvalContext& ctx, std::string_view key, double fallback) {
  const double v = paramDouble(ctx, key, fallback);
  return v >= 0.0 ? (v <= 1.0 ? static_cast<float>(v) : 1.0f) : 0.0f;
}

// An integer parameter whose bounds are held as floats, as the float
// parameters hold theirs.
inline runtime::ParamSpec intParamWithFloatBounds(const char* key, const char* label, long long defaultValue,
                                                  double min, double max) {
  runtime::ParamSpec p = visionFloatParam(key, label, 0.0, min, max);
  p.kind = runtime::ParamKind::Int;
  p.defaultValue = defaultValue;
  return p;
}

// The runner's result, or a failed one when the model service threw while
// compiling, loading or predicting (the loaders let that exception pass):
// its reason becomes the error text, so the node warns and falls back as
// for any other failure.
template <class Result, class Run>
Result runModel(Run&& run) {
  try {
    return run();
  } catch (const platform::ModelException& exception) {
    Result failed;
    failed.error = "CoreML: " + exception.reason().value_or("unknown exception loading model");
    return failed;
  }
}

}  // namespace velto::nodes::detail
