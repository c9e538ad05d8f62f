#pragma once

// The classic enlargement behind the AI upscale node: a corner-aligned
// Lanczos-3 resampling of the whole image, the node's output in previews,
// without models and mixed with the model result by the strength.

#include <vector>

#include "core/compute_context.h"
#include "core/image_buffer.h"

namespace velto::nodes::detail {

// src resampled to width x height with the Lanczos-3 kernel (support 3),
// keeping its channel count and descriptor (a four-channel image with some
// alpha below 1 is resampled premultiplied). The rows are resampled in
// bands on ctx's workers and written straight into the output's tiles. A
// source without pixels gives a zeroed image of the size.
core::ImageBuffer classicUpscale(const core::ImageBuffer& src, int width, int height, core::ComputeContext& ctx);

// A dense interleaved array of the pixels' width x height x channels values
// written into a new image of `desc` (tile by tile on ctx's workers); the
// descriptor is kept whole, origin path included.
core::ImageBuffer imageFromDense(const std::vector<float>& pixels, const core::ImageDesc& desc,
                                 core::ComputeContext& ctx);

}  // namespace velto::nodes::detail
