#pragma once

// The frame node's colour analysis and the blur of its shadow mask.

#include <array>
#include <vector>

#include "core/compute_context.h"
#include "core/image_buffer.h"

namespace velto::nodes::detail {

// The mean red, green and blue of every pixel in linear light, alpha
// ignored; a missing green or blue reads channel 0. Tiles are summed apart
// in double and added in tile order. (0, 0, 0) for an image without pixels.
std::array<float, 3> computeAverageColorLinear(core::ComputeContext& ctx, const core::ImageBuffer& image);

// One horizontal and then one vertical box pass over a width x height mask:
// each value becomes the mean of the values within `radius` along the pass
// that lie inside the mask (so the borders are not darkened). Running sums
// in double: the cost does not grow with the radius. The mask is blurred in
// place, with no second mask of its size.
void boxBlurMaskPair(core::ComputeContext& ctx, std::vector<float>& mask, int width, int height, int radius);

}  // namespace velto::nodes::detail
