/*
 * Turns tiled, interleaved images into flat float planes, filters or combines those planes, and
 * writes a plane back as a grey tiled image. A plane taken from luminance or one channel can pass
 * through a convolution, two such results can be merged as gradients, and the last step multiplies
 * by a gain. Planes carry no dimensions, so width and height travel beside them and are checked
 * against the plane's length before filtering or writing. The parallel row loops write only their
 * own output rows and therefore need no locking.
 */
#include "core/planes.h"

#include <algorithm>
#include <cmath>

#include "core/compute_context.h"
#include "core/dense_image.h"

namespace velto::nodes::detail {

namespace {

constexpr float kLumR = 0.2126f;
constexpr float kLumG = 0.7152f;
constexpr float kLumB = 0.0722f;

// Calls fn(tileRowPointer, x0, y, count) for the samples of row y of the image,
// tile by tile, so per-pixel work never goes through a tile lookup.
template <typename Fn>
void forEachTileRun(const core::ImageBuffer& image, int y, Fn&& fn) {
  const int width = image.desc.width;
  const std::size_t ch = static_cast<std::size_t>(image.desc.channels);
  const int ty = y / core::kTileSize;
  // The row stride is a full tile width even in tiles cut off by the right edge. With 256-pixel
  // tiles, row 300 is row 44 of tile row 1.
  const std::size_t rowOffset = static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize * ch;
  for (int tx = 0; tx < image.tilesAcross(); ++tx) {
    const int x0 = tx * core::kTileSize;
    // The last run stops at the image edge: a width of 300 with 256-pixel tiles gives runs of 256
    // and 44.
    fn(image.tile(tx, ty)->data + rowOffset, x0, std::min(core::kTileSize, width - x0));
  }
}

// Row-parallel plane built from the image's samples by fn(pixelPointer).
template <typename Fn>
std::vector<float> planeFromImage(core::ComputeContext& ctx, const core::ImageBuffer& image, Fn fn) {
  std::vector<float> plane = freshSampleVector(denseSampleCount(image.desc.width, image.desc.height, 1));
  // Must come before the loop, which dereferences tiles without checking them.
  if (plane.empty() || !imageHasTiles(image)) return plane;
  const std::size_t width = static_cast<std::size_t>(image.desc.width);
  const std::size_t ch = static_cast<std::size_t>(image.desc.channels);
  ctx.parallelFor(static_cast<std::size_t>(image.desc.height), [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      float* out = plane.data() + y * width;
      forEachTileRun(image, static_cast<int>(y), [&](const float* p, int x0, int count) {
        for (int i = 0; i < count; ++i) out[x0 + i] = fn(p + static_cast<std::size_t>(i) * ch);
      });
    }
  });
  return plane;
}

bool planeMatches(const std::vector<float>& plane, int width, int height) {
  // The signs are tested first because a negative int cast to size_t would become huge. A longer
  // plane passes, and its surplus is ignored.
  return width >= 1 && height >= 1 &&
         plane.size() >= static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

}  // namespace

std::vector<float> extractLuminancePlane(core::ComputeContext& ctx, const core::ImageBuffer& image) {
  switch (image.desc.channels) {
    case 1:
      // The weight stays on a lone channel, so a sample of 1 gives 0.2126, not 1.
      return planeFromImage(ctx, image, [](const float* p) { return kLumR * p[0]; });
    case 2:
      return planeFromImage(ctx, image, [](const float* p) { return std::fma(kLumG, p[1], kLumR * p[0]); });
    default:
      // The channel count is decided once per image, which keeps the branch out of the pixel loop.
      // This case reads p[0] to p[2].
      return planeFromImage(ctx, image, [](const float* p) {
        return std::fma(kLumB, p[2], std::fma(kLumG, p[1], kLumR * p[0]));
      });
  }
}

std::vector<float> extractChannelPlane(core::ComputeContext& ctx, const core::ImageBuffer& image,
                                       int channel) {
  // Without this test p[channel] would read outside the pixel.
  if (channel < 0 || channel >= image.desc.channels) {
    return std::vector<float>(denseSampleCount(image.desc.width, image.desc.height, 1), 0.0f);
  }
  return planeFromImage(ctx, image, [channel](const float* p) { return p[channel]; });
}

std::vector<float> combineGradientPlanes(const std::vector<float>& gx, const std::vector<float>& gy,
                                         int mode) {
  const std::size_t n = gx.size();
  std::vector<float> out = freshSampleVector(n);
  // Rejecting other modes here means the switch's default case can only be mode 3.
  if (mode < 0 || mode > 3) return out;
  constexpr float kPi = 3.1415927f;
  constexpr float kTwoPi = 6.2831855f;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = gx[i];
    const float y = i < gy.size() ? gy[i] : 0.0f;
    switch (mode) {
      case 0: out[i] = std::sqrt(x * x + y * y); break;
      case 1: out[i] = std::fabs(x); break;
      case 2: out[i] = std::fabs(y); break;
      // (gx, gy) = (1, 0) gives 0.5 and (0, 1) gives 0.75. A zero gradient also gives 0.5, since
      // atan2(0, 0) is 0.
      default: out[i] = (std::atan2(y, x) + kPi) / kTwoPi; break;
    }
  }
  return out;
}

std::vector<float> convolve2x2(core::ComputeContext& ctx, const std::vector<float>& plane, int width,
                               int height, const std::array<std::array<float, 2>, 2>& kernel) {
  std::vector<float> out = freshSampleVector(denseSampleCount(width, height, 1));
  if (out.empty() || !planeMatches(plane, width, height)) return out;
  const std::size_t w = static_cast<std::size_t>(width);
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const float* row0 = plane.data() + y * w;
      // On the last row both pointers are the same: with height 4, y = 3 gives min(4, 3) = 3.
      const float* row1 = plane.data() + std::min(y + 1, static_cast<std::size_t>(height) - 1) * w;
      float* o = out.data() + y * w;
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t x1 = std::min(x + 1, w - 1);
        float s = std::fma(kernel[0][0], row0[x], 0.0f);
        s = std::fma(kernel[0][1], row0[x1], s);
        s = std::fma(kernel[1][0], row1[x], s);
        o[x] = std::fma(kernel[1][1], row1[x1], s);
      }
    }
  });
  return out;
}

std::vector<float> convolve3x3(core::ComputeContext& ctx, const std::vector<float>& plane, int width,
                               int height, const std::array<std::array<float, 3>, 3>& kernel) {
  std::vector<float> out = freshSampleVector(denseSampleCount(width, height, 1));
  if (out.empty() || !planeMatches(plane, width, height)) return out;
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  ctx.parallelFor(h, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      // Row 0 is tested before subtracting because y is unsigned and y - 1 would wrap around.
      const float* rows[3] = {plane.data() + (y == 0 ? 0 : y - 1) * w, plane.data() + y * w,
                              plane.data() + std::min(y + 1, h - 1) * w};
      float* o = out.data() + y * w;
      for (std::size_t x = 0; x < w; ++x) {
        // For a width of 5, x = 0 reads columns 0, 0, 1 and x = 4 reads 3, 4, 4.
        const std::size_t cols[3] = {x == 0 ? 0 : x - 1, x, std::min(x + 1, w - 1)};
        float s = 0.0f;
        for (int j = 0; j < 3; ++j) {
          for (int i = 0; i < 3; ++i) s = std::fma(kernel[j][i], rows[j][cols[i]], s);
        }
        o[x] = s;
      }
    }
  });
  return out;
}

core::ImageBuffer writeGrayscalePlane(core::ComputeContext& ctx, const core::ImageBuffer& reference,
                                      const std::vector<float>& plane, float gain) {
  core::ImageBuffer result = newImageLike(ctx, reference, reference.desc.channels);
  const int width = reference.desc.width;
  const int height = reference.desc.height;
  if (!imageHasTiles(reference) || !planeMatches(plane, width, height)) return result;
  const int n = reference.desc.channels;
  const std::size_t ch = static_cast<std::size_t>(n);
  forEachOutputTile(ctx, result, [&](float* data, int tx, int ty, int rows, int cols) {
    const float* alpha = reference.tile(tx, ty)->data;
    for (int r = 0; r < rows; ++r) {
      // Points at the tile's first column in plane row kTileSize * ty + r. With 256-pixel tiles
      // and width 600, tile (1, 2), r = 3 starts at 515 * 600 + 256 = 309256.
      const float* src = plane.data() + (static_cast<std::size_t>(core::kTileSize) * ty + r) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(core::kTileSize) * tx;
      for (int q = 0; q < cols; ++q) {
        // One offset serves both images because the result has the reference's channel count and
        // tile layout.
        const std::size_t at = (static_cast<std::size_t>(r) * core::kTileSize + q) * ch;
        const float g = src[q] * gain;
        for (int c = 0; c < std::min(n, 3); ++c) data[at + c] = g;
        // Alpha is copied without the gain.
        if (n >= 4) data[at + 3] = alpha[at + 3];
      }
    }
  });
  return result;
}

}  // namespace velto::nodes::detail
