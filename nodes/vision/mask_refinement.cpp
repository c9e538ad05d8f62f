/*
 * Turns a plane of mask values into a finished mask image. adjustMaskPlane rewrites the plane in
 * place, first growing or shrinking the raw shape and then passing it to thresholdMaskValues for
 * inversion, soft step and clamping. featheredMaskFromPlane builds a soft-edged image from a
 * plane, while featherMaskImage softens an existing image; both take their kernel from
 * featherKernel, where an empty result means no blur.
 */
#include "nodes/vision/mask_refinement.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include <cstring>

#include "core/gaussian_blur.h"
#include "core/tile_loop.h"
#include "nodes/vision/vision_node.h"
#include "nodes/filter/gaussian_kernel.h"
#include "nodes/filter/min_max_filter.h"

namespace velto::nodes::detail {

namespace {

// Radii past this come only from absurd margins at absurd scales; the
// filter's cost does not grow with the radius, but its window must stay an
// int.
constexpr double kMaxMarginRadius = 1 << 20;

}  // namespace

bool isConstantPlane(const std::vector<float>& plane) {
  if (plane.empty()) return true;
  const float first = plane.front();
  for (const float v : plane) {
    if (!(v == first)) return false;  // a NaN is never constant
  }
  return true;
}

void thresholdMaskValues(std::vector<float>& plane, bool invert, bool useThreshold, float threshold) {
  // Threshold 0 must skip the step: its band would run from -0.05 to 0.05, and a black value of 0
  // would come out as 0.5.
  const bool step = useThreshold && threshold > 0.0f;
  const float lo = threshold - 0.05f;
  const float hi = threshold + 0.05f;
  const float band = hi - lo;
  const float flip = invert ? 1.0f : 0.0f;
  const float sign = invert ? -1.0f : 1.0f;
  float* __restrict v = plane.data();
  const std::size_t n = plane.size();
  if (step) {
    for (std::size_t i = 0; i < n; ++i) {
      // Gives v or 1 - v by arithmetic, with no branch on invert inside the loop.
      const float in = flip + sign * v[i];
      // At threshold 0.5 the band is 0.45 to 0.55, so 0.525 gives x = 0.75 and r = 0.5625 × 1.5 =
      // 0.84375.
      float x = (in - lo) / band;
      x = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
      float r = x * x * (3.0f - 2.0f * x);
      r = r > 1.0f ? 1.0f : r;
      v[i] = r < 0.0f ? 0.0f : r;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const float in = flip + sign * v[i];
      const float upper = in > 1.0f ? 1.0f : in;
      v[i] = upper < 0.0f ? 0.0f : upper;
    }
  }
}

void adjustMaskPlane(runtime::EvalContext& ctx, std::vector<float>& plane, int width, int height, bool invert,
                     bool useThreshold, float margin, float threshold) {
  // The margin is scaled so that a reduced render shows the same relative growth: 5 at scale 0.5
  // is 2.5, rounded to 3.
  const double scaled = std::round(std::fabs(static_cast<double>(margin)) * static_cast<double>(ctx.renderScale()));
  const int radius = scaled >= 1.0 ? static_cast<int>(std::fmin(scaled, kMaxMarginRadius)) : 0;
  // The extremum of a constant window is its value: a constant plane (the
  // fallback of a failed request) skips the filter.
  if (radius >= 1 && !isConstantPlane(plane)) {
    // The filter runs before inversion, so a positive margin grows the raw mask and thereby
    // shrinks an inverted one.
    plane = squareMinMaxFilter(ctx, plane, width, height, 1, radius, margin > 0.0f ? MinMax::Max : MinMax::Min);
  }
  if (plane.empty()) return;
  thresholdMaskValues(plane, invert, useThreshold, threshold);
}

std::vector<float> featherKernel(float feather, int& radius) {
  radius = 0;
  if (!(feather > 0.0f)) return {};
  const double sigma = static_cast<double>(feather) * 0.5;
  const double r = std::ceil(3.0 * sigma);
  // A radius beyond kMaxGaussianSupport also returns an empty kernel with radius still 0, so
  // callers leave out the blur. Within the limit, feather 4 gives sigma 2 and radius 6.
  if (!(r >= 1.0) || r > kMaxGaussianSupport) return {};
  radius = static_cast<int>(r);
  return sampledGaussianKernel(sigma, radius);
}

core::ImageBuffer featheredMaskFromPlane(runtime::EvalContext& ctx, const std::vector<float>& plane, int width,
                                         int height, float feather) {
  int radius = 0;
  const std::vector<float> kernel = featherKernel(feather, radius);
  // These cases go straight to the unblurred image, which also keeps an empty plane away from the
  // row copies below.
  if (kernel.empty() || isConstantPlane(plane) || width < 1 || height < 1) {
    return maskImageFromPlane(ctx, plane, width, height);
  }
  core::ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.channels = 1;
  core::ImageBuffer single(desc, ctx.bufferPool());
  forEachOutputTile(ctx, single, [&](const TileSpan& tile) {
    for (int y = 0; y < tile.rows; ++y) {
      // The plane is one continuous block while the image is tiled, so each tile row is copied
      // from its own offset: at width 100, row 2 and column 30 start at 230.
      std::memcpy(tile.out + tileOffset(0, y, 1),
                  plane.data() + static_cast<std::size_t>(tile.y0 + y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(tile.x0),
                  static_cast<std::size_t>(tile.columns) * sizeof(float));
    }
  });
  const core::ImageBuffer blurred = applyGaussianBlur(ctx, single, kernel, radius);
  desc.channels = 4;
  core::ImageBuffer mask(desc, ctx.bufferPool());
  forEachOutputTile(ctx, mask, [&](const TileSpan& tile) {
    // Reads the blurred tile with the output tile's index, so both images must be divided into
    // tiles alike.
    const float* from = blurred.tiles[tile.index]->data;
    for (int y = 0; y < tile.rows; ++y) {
      const float* __restrict in = from + tileOffset(0, y, 1);
      float* __restrict to = tile.out + tileOffset(0, y, 4);
      for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
        to[4 * x] = in[x];
        to[4 * x + 1] = in[x];
        to[4 * x + 2] = in[x];
        // Alpha is written directly and never passes through the blur.
        to[4 * x + 3] = 1.0f;
      }
    }
  });
  return mask;
}

// Uses the same featherKernel as featheredMaskFromPlane; a change to sigma or radius there affects
// both paths equally.
core::ImageBuffer featherMaskImage(runtime::EvalContext& ctx, const core::ImageBuffer& mask, float feather) {
  int radius = 0;
  const std::vector<float> kernel = featherKernel(feather, radius);
  if (kernel.empty()) return mask;
  return applyGaussianBlur(ctx, mask, kernel, radius);
}

}  // namespace velto::nodes::detail
