#pragma once

// The two numeric kernels of region inpainting: the pull-push fill of holes
// in a three-channel float image, and the exact squared Euclidean distance
// transform (lower envelope of parabolas, columns then rows).

#include <vector>

namespace velto::nodes::detail::inpaint {

// The squared distance value of a pixel that is not a seed.
inline constexpr float kFarDistance = 1e20f;

// Replaces `rgb` (width × height × 3, interleaved) by its fill: weights (one
// per pixel, clamped to [0, 1]) say how much of each pixel is known; missing
// parts take a smooth continuation from a pyramid, tending to `fallback`
// where nothing is known at any scale.
void pullPushFill(std::vector<float>& rgb, const float* weights, int width, int height, float fallback);

// Replaces every value of `grid` (width × height; 0 at seeds, kFarDistance
// elsewhere) by its squared distance in pixels to the nearest seed.
void squaredDistanceTransform(std::vector<float>& grid, int width, int height);

}  // namespace velto::nodes::detail::inpaint
