#pragma once

// Restoration without a model: the sRGB-encoded working copy of an image
// (Work), the blend back into an image, JPEG deblocking by a shifted-grid DCT
// whose threshold comes from a blockiness measure of the image itself, and
// non-local means denoising whose strength comes from a noise estimate.
// Both entry points answer an empty image when nothing is to change.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/compute_context.h"
#include "core/image_buffer.h"

namespace velto::nodes::detail::restore {

// width × height × channels sRGB-encoded samples, interleaved, row-major,
// never clamped; channels is 1 (from 1 or 2 image channels) or 3 (from 3 or
// 4). Channels left out stay in the image and are copied by blendToImage.
struct Work {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
  std::vector<float> samples;
};

// Whether every sample of pixel i (counted in reading order) is finite. A
// pixel that is not stays out of every statistic and neighbourhood sum and
// keeps its own samples: one NaN or infinity would otherwise spread over its
// whole neighbourhood.
inline bool finitePixel(const Work& work, std::size_t i) noexcept {
  const float* s = work.samples.data() + i * static_cast<std::size_t>(work.channels);
  for (int c = 0; c < work.channels; ++c) {
    if (!std::isfinite(s[c])) return false;
  }
  return true;
}

// Whether some sample of the work is not finite.
bool hasNonFiniteSample(const Work& work) noexcept;

// A copy of a Work whose memory is mapped at once (image-sized copies
// otherwise pay a page fault per 4 KiB).
Work copyOfWork(const Work& work);

// The sRGB transfer curve with the sign kept (encode: linear to sRGB).
float encodeSigned(float linear) noexcept;
float decodeSigned(float encoded) noexcept;

// The image's colour channels sRGB-encoded; `parallel` may split the rows.
Work makeWork(const core::ImageBuffer& image, const core::ParallelForFn& parallel = {});

// A new image with the source's descriptor: the decoded blend base +
// strength × (processed − base) in the Work's channels, the source's own
// samples in the others and in every pixel with a non-finite base sample.
core::ImageBuffer blendToImage(const core::ImageBuffer& source, const Work& base, const Work& processed,
                               core::BufferPool& pool, float strength, const core::ParallelForFn& parallel = {});

// How strongly an 8-pixel grid shows in the luminance, with its phases
// (block boundaries between pixel k − 1 and k, mod 8); 0 and phases 0 for
// images below 32 pixels in either direction. Steps to or from a pixel with a
// non-finite sample are not counted.
float estimateBlockiness(const Work& work, int* phaseX, int* phaseY);

// The mean of 16 reconstructions on 8 × 8 grids shifted by 0, 2, 4 and 6
// pixels against the phases, with AC coefficients below 2.5 × threshold
// (luminance) or 8 × threshold (chroma) set to 0. A pixel with a non-finite
// sample keeps its samples and enters the transforms as its nearest finite
// neighbour on its row.
Work dctRestore(const Work& work, float threshold, int phaseX, int phaseY, const core::ParallelForFn& parallelFor);

// Deblocks the image, or answers the empty image below blockiness 0.0015.
core::ImageBuffer classicDeblock(const core::ImageBuffer& image, core::BufferPool& pool,
                                 const core::ParallelForFn& parallelFor, float* blockinessOut, float strength);

// The noise level (standard deviation in sRGB-encoded units) from the median
// diagonal Haar coefficient of the luminance, coefficients that are not
// finite left out; 0 below 4 × 4 pixels.
float estimateNoise(const Work& work);

// Non-local means with patches of 2·patchRadius + 1 and a search window of
// 2·searchRadius + 1 pixels; h the noise level, h × factor the filter
// parameter. A pixel with a non-finite sample keeps its samples, adds
// nothing to a patch distance and is no candidate in any window.
Work nonLocalMeans(const Work& work, float h, float factor, int patchRadius, int searchRadius,
                   const core::ParallelForFn& parallelFor);

// The search radius at a render scale: round(5 × min(scale, 1)), at least 2
// (a negative or NaN scale gives 2).
int denoiseSearchRadius(float renderScale) noexcept;

// Denoises the image at `noiseLevel` (estimated when not above 0), or
// answers the empty image below level 0.002. The level used goes to
// noiseOut.
core::ImageBuffer classicDenoise(const core::ImageBuffer& image, core::BufferPool& pool,
                                 const core::ParallelForFn& parallelFor, float* noiseOut, float noiseLevel,
                                 float strength, float renderScale);

}  // namespace velto::nodes::detail::restore
