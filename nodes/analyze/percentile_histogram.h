#pragma once

// The 1024-bin percentile machinery of the percentile, dynamic range and
// contrast nodes: one sRGB-view channel counted into bins of width 1/1024 over
// [0, 1] (values outside land in the end bins), and the value below which a
// fraction of the counted pixels lies, interpolated inside its bin.

#include <array>
#include <cstdint>

#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "nodes/analyze/analyze_pixels.h"

namespace velto::nodes::detail {

using PercentileHistogram = std::array<std::uint64_t, 1024>;

// Pixel counts of the whole image; ctx serves only the parallel loop.
PercentileHistogram buildPercentileHistogram(const core::ImageBuffer& image, SrgbChannel channel,
                                             core::ComputeContext& ctx);

// The channel value below which `fraction` of the counted pixels lie, in
// [0, 1]; 0 for an empty histogram and for a fraction of 0 or below.
double percentileFromHistogram(const PercentileHistogram& histogram, double fraction);

}  // namespace velto::nodes::detail
