#include "core/dense_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>

#include "core/buffer_pool.h"
#include "core/compute_context.h"
#include "core/dense_sampler.h"
#include "core/fresh_vector.h"
#include "core/image_buffer.h"
#include "core/tile_loop.h"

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

std::vector<float> freshSampleVector(std::size_t count) { return core::freshVector<float>(count); }

platform::PageLoop workerPages(core::ComputeContext& ctx) {
  return [&ctx](std::size_t n, const std::function<void(std::size_t, std::size_t)>& body) { ctx.parallelFor(n, body); };
}

std::vector<float> freshSampleVector(core::ComputeContext& ctx, std::size_t count) {
  return core::freshVector<float>(count, workerPages(ctx));
}

void parallelForEveryRange(core::ComputeContext& ctx, std::size_t count,
                           const std::function<void(std::size_t, std::size_t)>& body,
                           const std::function<void(std::size_t, std::size_t)>& skipped) {
  std::vector<std::uint8_t> ran(count);
  ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
    body(begin, end);
    std::fill(ran.begin() + static_cast<std::ptrdiff_t>(begin), ran.begin() + static_cast<std::ptrdiff_t>(end),
              std::uint8_t{1});
  });
  for (std::size_t begin = 0; begin < count;) {
    if (ran[begin] != 0) {
      ++begin;
      continue;
    }
    std::size_t end = begin + 1;
    while (end < count && ran[end] == 0) ++end;
    skipped(begin, end);
    begin = end;
  }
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

core::ImageBuffer newImageLike(core::ComputeContext& ctx, const core::ImageBuffer& reference, int channels,
                               core::TileFill fill) {
  core::ImageDesc desc = reference.desc;
  desc.channels = channels;
  if (!imageHasTiles(reference) || channels < 1 || channels > 4) return core::ImageBuffer(desc, ctx.bufferPool(), fill);
  // The reference holds as many tiles, so the size is known to be sound.
  core::ImageBuffer image;
  image.desc = desc;
  image.desc.originPath.clear();
  image.desc.placement = 0;
  image.pool = &ctx.bufferPool();
  image.tiles.resize(reference.tiles.size());
  core::BufferPool& pool = ctx.bufferPool();
  const auto across = static_cast<std::size_t>(image.tilesAcross());
  ctx.parallelFor(image.tiles.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      if (fill == core::TileFill::Zeroed) {
        image.tiles[t] = pool.acquireTile(channels);
        continue;
      }
      const int x0 = static_cast<int>(t % across) * core::kTileSize;
      const int y0 = static_cast<int>(t / across) * core::kTileSize;
      image.tiles[t] = pool.acquireTileForOverwrite(channels, std::min(core::kTileSize, desc.width - x0),
                                                    std::min(core::kTileSize, desc.height - y0));
    }
  });
  // A cancelled run's loop skips the ranges it has not begun: their tiles are
  // taken here, zeroed, so that the image is whole.
  for (std::shared_ptr<core::Tile>& tile : image.tiles) {
    if (!tile) tile = pool.acquireTile(channels);
  }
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
  // The system zeroes the pages it maps: on the workers, not on this thread.
  pixels = freshSampleVector(ctx, count);
  if (!imageHasTiles(image)) return;
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    copyTilesToDense(image, pixels.data(), static_cast<int>(begin), static_cast<int>(end));
  });
}

void sampleDenseImage(const DenseImage& image, int interpolation, float* out, double x, double y) {
  if (!dense_sampler::samplable(image)) return;
  dense_sampler::withInterpolation(interpolation, [&](auto code) {
    constexpr int I = decltype(code)::value;
    switch (image.channels) {
      case 1: dense_sampler::sampleAt<1, I>(image, out, x, y); break;
      case 2: dense_sampler::sampleAt<2, I>(image, out, x, y); break;
      case 3: dense_sampler::sampleAt<3, I>(image, out, x, y); break;
      case 4: dense_sampler::sampleAt<4, I>(image, out, x, y); break;
      default: dense_sampler::sampleAt<0, I>(image, out, x, y); break;
    }
  });
}

}  // namespace velto::nodes::detail
