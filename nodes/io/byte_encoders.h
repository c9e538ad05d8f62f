#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/byte_order.h"
#include "core/color/srgb_transfer.h"

namespace velto::core {
class ImageBuffer;
}

namespace velto::nodes::detail {

// Runs body over disjoint consecutive ranges that together cover [0, count)
// and returns when all have run; the shape of EvalContext::parallelFor. An
// empty function means: run once over the whole range on the calling thread.
using ParallelFor =
    std::function<void(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body)>;

// The sRGB transfer function mirrored for negative values, in single precision:
// encodeSrgbMirrored under the name the encoder tests know it by.
inline float encodeSrgbSample(float x) noexcept { return encodeSrgbMirrored(x); }

// Interleaved RGBA floats (width x height x 4, top row first) of the image:
// channels mapped to RGBA (grey to R = G = B, alpha from channel 1 of a
// two-channel image and channel 3 of a four-channel one, else 1), R, G and B
// sRGB-encoded, nothing clamped. Rows are spread over `parallel` when given.
std::vector<float> encodeSrgbRgba(const core::ImageBuffer& image, const ParallelFor& parallel = {});

// Rows [rowBegin, rowEnd) of the image as RGBA floats with that channel
// mapping, sRGB-encoded when `srgb` is true, written to out (4 x width floats
// per row).
void mapRowsToRgba(const core::ImageBuffer& image, int rowBegin, int rowEnd, bool srgb, float* out);

// Whether the image has a size, 1 to 4 channels and all its tiles, so its
// pixels can be read.
bool hasReadablePixels(const core::ImageBuffer& image);

// Runs body over [0, count) through `parallel`, or inline when it is empty.
void runRows(const ParallelFor& parallel, std::size_t count,
             const std::function<void(std::size_t, std::size_t)>& body);

using core::appendBigEndianU16;
using core::appendBigEndianU32;
using core::appendFourCc;

}  // namespace velto::nodes::detail
