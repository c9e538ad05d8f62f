#pragma once

// The parts of the halation node that tests and the benchmark reach directly.

#include <array>
#include <optional>

#include "core/image_buffer.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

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
