#pragma once

#include <cstddef>
#include <vector>

namespace velto::core {
class ComputeContext;
}

namespace velto::engine {

// Reduces an interleaved float image (row-major, channels interleaved, 1 to 4
// channels) to dstW x dstH by area averaging: every output pixel is the mean of
// the source area it covers, with fractional weights for source pixels cut by
// its borders. With 4 channels the fourth is alpha and colour is averaged
// weighted by alpha, so transparent pixels lend no colour.
//
// Equal sizes give a copy of the source. A result of zero samples (a size or
// the channel count below 1) is empty. A source with a side below 1 or fewer
// samples than srcW x srcH x channels, and a channel count above 4, give zeros
// of the output size. An output too large to address throws std::bad_alloc.
//
// Large images are split into bands of output rows that run on short-lived
// threads. Code running inside a node must use the overload with the
// evaluation context instead, so that the bands run on the engine's job system
// and nested use never multiplies threads.
std::vector<float> areaDownsample(const std::vector<float>& source, int srcW, int srcH, int dstW,
                                  int dstH, int channels);

// The same reduction with the rows split into bands of a few rows each, run
// through ctx.parallelFor.
std::vector<float> areaDownsample(core::ComputeContext& ctx, const std::vector<float>& source,
                                  int srcW, int srcH, int dstW, int dstH, int channels);

// How many bands a reduction is split into: 1 below 8 output rows, below
// 1,048,576 source pixels or with fewer than 2 hardware threads (0 counts as
// 1); otherwise min(dstH / 4, hardwareThreads, 8), at least 2.
unsigned areaDownsampleBandCount(int srcW, int srcH, int dstH, unsigned hardwareThreads) noexcept;

}  // namespace velto::engine
