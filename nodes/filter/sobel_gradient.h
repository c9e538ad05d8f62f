#pragma once

// The Sobel pair the edge detect and Canny nodes share, both responses scaled
// by 1/4 so a step of height 1 has a gradient magnitude of 1.

#include <array>
#include <cstddef>
#include <vector>

#include "core/compute_context.h"

namespace velto::nodes::detail {

using Kernel3x3 = std::array<std::array<float, 3>, 3>;

// Correlation kernels, rows top to bottom: X responds to a change from left
// to right, Y to one from top to bottom.
inline constexpr Kernel3x3 kSobelX = {{{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}}};
inline constexpr Kernel3x3 kSobelY = {{{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}}};
inline constexpr float kSobelScale = 0.25f;

// Every sample of the plane times s, split over the context's workers.
inline void scalePlane(core::ComputeContext& ctx, std::vector<float>& plane, float s) {
  ctx.parallelFor(plane.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) plane[i] *= s;
  });
}

}  // namespace velto::nodes::detail
