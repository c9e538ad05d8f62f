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

// The encoded curve read from lines: for x in [+0, 2), encodedByLines(x) lies
// within kEncodedLineError of srgbEncodeSigned(x) (`srgb_transfer_check
// lines` proves it on every such float). At and below the knee it is the
// curve's own line; above, one straight line through the power part per 1/256
// of an octave of [2^-9, 2). The histogram settles a pixel's bin from it where
// the luminance's margin of error stays inside one bin.
inline constexpr float kEncodedLineError = 1e-6f;
float encodedByLines(float x);

// The channel value below which `fraction` of the counted pixels lie, in
// [0, 1]; 0 for an empty histogram and for a fraction of 0 or below.
double percentileFromHistogram(const PercentileHistogram& histogram, double fraction);

}  // namespace velto::nodes::detail
