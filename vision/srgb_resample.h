#pragma once

// What the colorize and CLIP image runners do alike before their model: the
// image read as sRGB-encoded RGB and resampled separably with a triangle
// filter onto a fixed square grid.

#include <cstdint>
#include <vector>

#include "core/image_buffer.h"

namespace velto::vision {

// One output sample: the weights of the source samples first, first + 1, …
// (summing to 1).
struct ResampleWeights {
  std::int32_t first = 0;
  std::vector<float> weights;
};

// `outputs` taps over the source span [start, start + length) of a source
// of `sourceLength` samples (pixel k covering [k, k + 1)): a triangle of
// half-width max(length / outputs, 1) around each output centre, bounded by
// the source (not the span) and renormalised; where no source sample is
// reached, the one under the centre with weight 1.
std::vector<ResampleWeights> triangleResampleWeights(int sourceLength, double start, double length, int outputs);

// A linear sample sRGB-encoded: negative and NaN as 0, the result clamped to
// [0, 1].
float encodeSrgbClamped(float linear) noexcept;

// The region [left, left + width) x [top, top + height) of a usable image as
// three planes (red, green, blue) of size x size, each sample encoded by
// encodeSrgbClamped before the resampling (rows first, single precision).
// Red is channel 0, green channel 1 and blue channel 2 where the image has
// them, else channel 0; a fourth channel is not read.
std::vector<float> resampledSrgbPlanes(const core::ImageBuffer& image, double left, double top, double width,
                                       double height, int size);

}  // namespace velto::vision
