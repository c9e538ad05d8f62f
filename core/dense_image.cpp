#include "core/dense_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "core/buffer_pool.h"
#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "core/tile_loop.h"
#include "platform/fresh_memory.h"

namespace velto::nodes::detail {

std::size_t denseSampleCount(std::int64_t width, std::int64_t height, std::int64_t channels) {
  if (width < 1 || height < 1 || channels < 1) return 0;
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(float);
  const auto w = static_cast<std::uint64_t>(width);
  const auto h = static_cast<std::uint64_t>(height);
  const auto c = static_cast<std::uint64_t>(channels);
  if (w > limit / h || w * h > limit / c) throw std::bad_alloc();
  return static_cast<std::size_t>(w * h * c);
}

std::vector<float> freshSampleVector(std::size_t count) {
  std::vector<float> samples;
  samples.reserve(count);
  platform::prepareLargeBuffer(samples.data(), count * sizeof(float));
  samples.resize(count);
  return samples;
}

void copyImageRow(const core::ImageBuffer& image, int y, float* row) {
  const int width = image.desc.width;
  const std::size_t ch = static_cast<std::size_t>(image.desc.channels);
  const int ty = y / core::kTileSize;
  const std::size_t inTileRow = static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize * ch;
  for (int tx = 0; tx < image.tilesAcross(); ++tx) {
    const int cols = std::min(core::kTileSize, width - tx * core::kTileSize);
    std::memcpy(row + static_cast<std::size_t>(tx) * core::kTileSize * ch, image.tile(tx, ty)->data + inTileRow,
                static_cast<std::size_t>(cols) * ch * sizeof(float));
  }
}

void copyTilesToDense(const core::ImageBuffer& image, float* dense, int y0, int y1) {
  if (image.desc.width < 1 || image.desc.channels < 1) return;
  const std::size_t rowSamples =
      static_cast<std::size_t>(image.desc.width) * static_cast<std::size_t>(image.desc.channels);
  for (int y = y0; y < y1; ++y) copyImageRow(image, y, dense + static_cast<std::size_t>(y) * rowSamples);
}

core::ImageBuffer newImageLike(core::ComputeContext& ctx, const core::ImageBuffer& reference, int channels) {
  core::ImageDesc desc = reference.desc;
  desc.channels = channels;
  if (!imageHasTiles(reference) || channels < 1 || channels > 4) return core::ImageBuffer(desc, ctx.bufferPool());
  // The reference holds as many tiles, so the size is known to be sound.
  core::ImageBuffer image;
  image.desc = desc;
  image.desc.originPath.clear();
  image.desc.placement = 0;
  image.pool = &ctx.bufferPool();
  image.tiles.resize(reference.tiles.size());
  core::BufferPool& pool = ctx.bufferPool();
  ctx.parallelFor(image.tiles.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) image.tiles[t] = pool.acquireTile(channels);
  });
  return image;
}

bool imageHasTiles(const core::ImageBuffer& image) noexcept {
  return image.desc.width >= 1 && image.desc.height >= 1 && image.desc.channels >= 1 &&
         image.desc.channels <= 4 &&
         image.tiles.size() == static_cast<std::size_t>(image.tilesAcross()) *
                                   static_cast<std::size_t>(image.tilesDown());
}

void forEachOutputTile(core::ComputeContext& ctx, core::ImageBuffer& out, const OutputTileBody& fn) {
  if (!imageHasTiles(out)) return;
  forEachOutputTile(ctx, out, [&fn](const TileSpan& tile) { fn(tile.out, tile.tx, tile.ty, tile.rows, tile.columns); });
}

DenseImage::DenseImage(const core::ImageBuffer& image)
    : width(image.desc.width), height(image.desc.height), channels(image.desc.channels) {
  pixels.assign(denseSampleCount(width, height, channels), 0.0f);
  if (!pixels.empty() && imageHasTiles(image)) {
    copyTilesToDense(image, pixels.data(), 0, height);
  }
}

DenseImage::DenseImage(core::ComputeContext& ctx, const core::ImageBuffer& image)
    : width(image.desc.width), height(image.desc.height), channels(image.desc.channels) {
  const std::size_t count = denseSampleCount(width, height, channels);
  if (count == 0) return;
  pixels = freshSampleVector(count);
  if (!imageHasTiles(image)) return;
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    copyTilesToDense(image, pixels.data(), static_cast<int>(begin), static_cast<int>(end));
  });
}

namespace {

// A position limited to the range where clamping the taps still matters, so
// huge coordinates never reach an integer conversion. NaN stays NaN.
double limitPosition(double v, int size) {
  if (std::isnan(v)) return v;
  return std::clamp(v, -4.0, static_cast<double>(size) + 4.0);
}

std::int64_t floorIndex(double v) {
  return std::isnan(v) ? 0 : static_cast<std::int64_t>(std::floor(v));
}

int clampTap(std::int64_t i, int size) {
  return static_cast<int>(std::clamp<std::int64_t>(i, 0, size - 1));
}

float keys(float u) {
  const float t = std::fabs(u);
  if (t < 1.0f) return std::fma(std::fma(1.5f, t, -2.5f), t * t, 1.0f);
  if (t < 2.0f) return std::fma(std::fma(std::fma(-0.5f, t, 2.5f), t, -4.0f), t, 2.0f);
  return 0.0f;
}

}  // namespace

void sampleDenseImage(const DenseImage& image, int interpolation, float* out, double x, double y) {
  const int channels = image.channels;
  if (channels < 1 || image.width < 1 || image.height < 1 ||
      image.pixels.size() < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
                                static_cast<std::size_t>(channels)) {
    return;
  }
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t stride = static_cast<std::size_t>(image.width) * ch;
  auto at = [&](int col, int row) { return image.pixels.data() + static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(col) * ch; };

  if (interpolation == kInterpolationNearest) {
    const auto round = [](double v, int size) {
      if (std::isnan(v)) return 0;
      const double r = std::round(std::clamp(v, -1.0, static_cast<double>(size)));
      return clampTap(static_cast<std::int64_t>(r), size);
    };
    const float* p = at(round(x, image.width), round(y, image.height));
    for (std::size_t c = 0; c < ch; ++c) out[c] = p[c];
    return;
  }

  x = limitPosition(x, image.width);
  y = limitPosition(y, image.height);
  const std::int64_t ix = floorIndex(x);
  const std::int64_t iy = floorIndex(y);
  const float fx = static_cast<float>(x - static_cast<double>(ix));
  const float fy = static_cast<float>(y - static_cast<double>(iy));

  if (interpolation == kInterpolationBicubic) {
    const float wx[4] = {keys(fx + 1.0f), keys(fx), keys(fx - 1.0f), keys(fx - 2.0f)};
    const float wy[4] = {keys(fy + 1.0f), keys(fy), keys(fy - 1.0f), keys(fy - 2.0f)};
    int cols[4];
    int rows[4];
    for (int i = 0; i < 4; ++i) {
      cols[i] = clampTap(ix - 1 + i, image.width);
      rows[i] = clampTap(iy - 1 + i, image.height);
    }
    for (std::size_t c = 0; c < ch; ++c) {
      float sum = 0.0f;
      for (int j = 0; j < 4; ++j) {
        float row = 0.0f;
        for (int i = 0; i < 4; ++i) row = std::fma(wx[i], at(cols[i], rows[j])[c], row);
        sum = std::fma(wy[j], row, sum);
      }
      out[c] = sum;
    }
    return;
  }

  const int x0 = clampTap(ix, image.width);
  const int x1 = clampTap(ix + 1, image.width);
  const int y0 = clampTap(iy, image.height);
  const int y1 = clampTap(iy + 1, image.height);
  const float* p00 = at(x0, y0);
  const float* p10 = at(x1, y0);
  const float* p01 = at(x0, y1);
  const float* p11 = at(x1, y1);
  const float gx = 1.0f - fx;
  const float gy = 1.0f - fy;
  for (std::size_t c = 0; c < ch; ++c) {
    const float top = std::fma(p10[c], fx, p00[c] * gx);
    const float bottom = std::fma(p11[c], fx, p01[c] * gx);
    out[c] = std::fma(bottom, fy, top * gy);
  }
}

}  // namespace velto::nodes::detail
