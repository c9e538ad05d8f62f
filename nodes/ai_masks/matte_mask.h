#pragma once

// The matte mask node's decisions, callable on their own.

#include <cstdint>
#include <vector>

#include "nodes/mask/guided_refine.h"

namespace velto::nodes::detail {

// The tile pass runs for quality 1 ("Tiles") in full-resolution runs of
// images whose long side is at least 1281 pixels.
bool matteUsesTilePass(long long quality, std::uint32_t fullResolution, int width, int height) noexcept;

// Found: at least one alpha sample in a thousand above one half.
bool matteFound(const std::vector<float>& alpha) noexcept;

// The edge refinement from the alpha size to the image size: radius
// round(0.75 × size ratio), at least 2; eps 10^(−1 − 4 min(refine, 1)), 0.1
// below 0; no smoothing, shift, detail or strand softness.
GuidedRefineParams matteRefineParams(int width, int height, int alphaWidth, int alphaHeight, double refine,
                                     bool decontaminate);

}  // namespace velto::nodes::detail
