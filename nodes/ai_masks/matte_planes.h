#pragma once

// Dense single-channel float planes for the model-resolution work of the
// matte and hair code (trimaps, guide constraints, tile blending), their
// serial operations, and two helpers between images and dense data: an area
// downscale of an image into interleaved RGB and a Gaussian kernel.

#include <cstdint>
#include <vector>

#include "core/image_buffer.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail::matte_detail {

// Sample (x, y) at values[y × width + x]. Well formed: width ≥ 1, height ≥ 1
// and exactly width × height values.
struct Plane {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<float> values;

  bool wellFormed() const noexcept {
    return width >= 1 && height >= 1 &&
           values.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  }
  float at(int x, int y) const noexcept {
    return values[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  }
};

// A plane of width × height holding `value` everywhere (no values when a
// size is below 1).
Plane filledPlane(int width, int height, float value);

// Bilinear resize with pixel centres aligned and the source borders clamped.
// A copy for the same size; zeros when src is not well formed; no values when
// a requested size is below 1.
Plane resizePlane(const Plane& src, int width, int height);

// Mean over the (2 radius + 1)² window clipped to the plane, from a
// summed-area table in double. A copy for radius < 1 or a plane not well formed.
Plane boxMeanPlane(const Plane& src, int radius);
// The same, strips of columns on the context's workers; the same values.
Plane boxMeanPlane(runtime::EvalContext& ctx, const Plane& src, int radius);

// Maximum over the (2 radius + 1)² window clipped to the plane, as a row pass
// and a column pass. A copy for radius < 1 or a plane not well formed.
Plane dilatePlane(const Plane& src, int radius);
// The same, bands of rows on the context's workers; the same values.
Plane dilatePlane(runtime::EvalContext& ctx, const Plane& src, int radius);

// Trimap of a guide: 1 (guide ≥ 0.9), 0 (guide ≤ 0.1), −1 unknown; with a
// band, both sure zones are first eroded by `band` pixels.
Plane makeTrimap(runtime::EvalContext& ctx, const Plane& guide, int band);

// Rewrites alpha (trimap.width × trimap.height samples in trimap order): 1 on
// sure foreground, 0 on sure background, and in the unknown zone pulled
// toward the sure zones near it (within `radius`). Sizes that do not match
// leave the alpha unchanged.
void constrainToTrimap(float* alphaBegin, float* alphaEnd, const Plane& trimap, int radius);

// 2 radius + 1 Gaussian weights exp(−i² / (2 sigma²)) normalised to sum 1
// (exactly, in single precision: roundKernelToExactSum), index radius at the
// centre. Empty for a negative radius.
std::vector<float> gaussianKernel(int radius, double sigma);

}  // namespace velto::nodes::detail::matte_detail

namespace velto::nodes::detail {

// Area downscale (or pixel repetition) of channels 0 to 2 of an image to
// width × height, interleaved RGB; a channel the image lacks repeats its last
// one. Rows are spread over the context's workers.
std::vector<float> boxDownscaleRgb(runtime::EvalContext& ctx, const core::ImageBuffer& image, int width, int height);

// One channel of an image (limited to its last) as a plane of its size,
// clamped to [0, 1] when `clamp01`; an image that is not usable gives zeros.
matte_detail::Plane imageChannelPlane(const core::ImageBuffer& image, int channel, bool clamp01);

}  // namespace velto::nodes::detail
