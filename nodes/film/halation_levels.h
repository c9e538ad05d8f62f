#pragma once

// The parts of the halation node that tests, the benchmark and the lens flare
// reach directly.

#include <algorithm>
#include <array>
#include <optional>

#include "core/image_buffer.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// The soft-knee highlight weight of luminance l above `threshold` (halation,
// lens flare): a smoothstep over threshold ± max(threshold / 2, 0.05), or a
// hard step where that knee vanishes against a huge threshold in float.
inline float brightWeight(float l, float threshold) {
  const float k = std::max(0.5f * threshold, 0.05f);
  const float lo = threshold - k;
  const float hi = threshold + k;
  if (hi > lo) {
    const float t = std::clamp((l - lo) / (hi - lo), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
  }
  return l >= threshold ? 1.0f : 0.0f;
}

// Weights of the three glow levels for a softness (clamped to [−1, 1]):
// 0.5 − 0.2 soft, 0.3, 0.2 + 0.2 soft; they sum to 1.
std::array<float, 3> halationLevelWeights(double softness);

// The glow colour: white for a tint (saturation) of 0 or less, else the HSV
// colour of value 1, that saturation and the hue in degrees (clamped to
// [0, 360], so 360 gives the colour of 0).
std::array<float, 3> halationTint(double hue, double tint);

// One glow level: src blurred with the Gaussian of σ = radius × render scale / 2
// over ⌈3σ⌉ pixels; a copy sharing src's tiles when that reach is below a
// pixel. No value, with the node's error, when the blur cannot be made.
std::optional<core::ImageBuffer> blurHalationLevel(runtime::EvalContext& ctx,
                                                   const runtime::NodeDescriptor& descriptor,
                                                   const core::ImageBuffer& src, double radius);

}  // namespace velto::nodes::detail
