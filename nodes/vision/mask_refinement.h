#pragma once

// Turning a raw soft mask into the mask a user asked for: grow or shrink by a
// margin, a soft threshold and inversion on a one-channel plane, then a
// Gaussian soft edge on the finished mask image. The person-mask and
// subject-mask nodes and the click-mask node run the same steps with the
// same constants.

#include <vector>

#include "core/image_buffer.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

// On `plane` (width × height values, row-major), in this order:
//  1. radius = round(|margin| × render scale), halves away from zero; from 1
//     on, the square maximum (margin > 0) or minimum (otherwise) filter of
//     2 × radius + 1 pixels, edges clamped;
//  2. per value: 1 − v when `invert`; with `useThreshold` and threshold > 0
//     the smooth step x²(3 − 2x) of x = clamp((v − lo) / (hi − lo), 0, 1),
//     lo and hi the threshold ∓ 0.05; the result clamped to [0, 1].
// The margin is given unscaled; the threshold already clamped to [0, 1].
void adjustMaskPlane(runtime::EvalContext& ctx, std::vector<float>& plane, int width, int height, bool invert,
                     bool useThreshold, float margin, float threshold);

// Whether every value equals the first (an empty plane is constant).
bool isConstantPlane(const std::vector<float>& plane);

// The per-value step 2 of adjustMaskPlane on its own.
void thresholdMaskValues(std::vector<float>& plane, bool invert, bool useThreshold, float threshold);

// The Gaussian kernel of a feather width in pixels (already scaled): σ =
// feather × 0.5, radius ⌈3σ⌉; empty when no blur applies (feather <= 0 or a
// radius below 1).
std::vector<float> featherKernel(float feather, int& radius);

// The mask image blurred with featherKernel; the image itself (sharing its
// tiles) when no blur applies. An opaque alpha channel stays exactly 1.
core::ImageBuffer featherMaskImage(runtime::EvalContext& ctx, const core::ImageBuffer& mask, float feather);

// The refined plane as the mask image (m, m, m, 1) softened by `feather`
// pixels: the same values as maskImageFromPlane followed by
// featherMaskImage, for less work. The three colour channels are equal, so
// one plane is blurred and copied into them; a constant plane (the fallback
// of a failed request) comes out unchanged, as the blur leaves it.
core::ImageBuffer featheredMaskFromPlane(runtime::EvalContext& ctx, const std::vector<float>& plane, int width,
                                         int height, float feather);

}  // namespace velto::nodes::detail
