/*
 * Copies pixels out of an image's tiles into flat row-major arrays, and back from such arrays into
 * the tiles of an output image. Both frame readers go row by row through readColourRow and, where
 * luminance is wanted, luminanceRow, with rows spread over ctx.parallelFor. The two array writers
 * share writeTile and differ only in the callable that supplies a mapped sample, while
 * scaleColourByPlane goes from tile to tile without a dense array. The writers check the length of
 * their arrays first and return with the output untouched when one is too short, so a caller gets
 * no signal of that from here.
 */
#include "nodes/restoration/colour_samples.h"

#include <algorithm>
#include <cstddef>

#include "core/compute_context.h"
#include "core/dense_image.h"
#include "core/tile_loop.h"

namespace velto::nodes::detail {

namespace {

// Samples of the source pixel (x, y), or null when the source has no such pixel.
const float* sourcePixel(const core::ImageBuffer& source, int x, int y) {
  // Only the upper bounds are tested, so x and y must not be negative; writeTile passes positions
  // counted from a tile's origin.
  if (x >= source.desc.width || y >= source.desc.height) return nullptr;
  const core::Tile* tile = source.tile(x / core::kTileSize, y / core::kTileSize);
  return tile->data + tileOffset(x % core::kTileSize, y % core::kTileSize, source.desc.channels);
}

// Writes every pixel of one output tile: sample c of the pixel from
// colour(x, y, c) for c < mapped, else from the source. A source of the
// output's size is read tile by tile, any other pixel by pixel.
template <class Colour>
void writeTile(const TileSpan& tile, int channels, int mapped, const core::ImageBuffer& source, const Colour& colour) {
  const int sourceChannels = source.desc.channels;
  // The test is whether the source covers this tile's pixels, not whether the sizes are equal.
  // Tiles start at multiples of kTileSize, so the source tile at the same tx, ty then holds the
  // same pixels at the same in-tile positions.
  const bool sameGrid = source.desc.width >= tile.x0 + tile.columns && source.desc.height >= tile.y0 + tile.rows &&
                        source.tilesAcross() > tile.tx && source.tilesDown() > tile.ty;
  // Stays null when every output channel is mapped, since nothing is then read from the source.
  const core::Tile* sourceTile = mapped < channels && sameGrid ? source.tile(tile.tx, tile.ty) : nullptr;
  for (int y = 0; y < tile.rows; ++y) {
    const int iy = tile.y0 + y;
    float* to = tile.out + tileOffset(0, y, channels);
    for (int x = 0; x < tile.columns; ++x) {
      const int ix = tile.x0 + x;
      float* px = to + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
      for (int c = 0; c < mapped; ++c) px[c] = colour(ix, iy, c);
      if (mapped < channels) {
        const float* from = sourceTile != nullptr ? sourceTile->data + tileOffset(x, y, sourceChannels)
                                                  : sourcePixel(source, ix, iy);
        // The null test must come before from[c]. With three source channels and an unmapped
        // fourth output channel, that channel is written as 0.
        for (int c = mapped; c < channels; ++c) px[c] = from != nullptr && c < sourceChannels ? from[c] : 0.0f;
      }
    }
  }
}

// stackLuminance of each of `columns` pixels of an interleaved row of
// `channels` samples, channels beyond the row's counting 0.
void luminanceRow(const float* row, int columns, int channels, float* lum) {
  const auto ch = static_cast<std::size_t>(channels);
  for (int x = 0; x < columns; ++x) {
    const float* q = row + static_cast<std::size_t>(x) * ch;
    const float c0 = q[0];
    // A one-channel row is not treated as grey: a sample of 1.0 gives a luminance of 0.2126.
    const float c1 = channels > 1 ? q[1] : 0.0f;
    const float c2 = channels > 2 ? q[2] : 0.0f;
    lum[x] = stackLuminance(c0, c1, c2);
  }
}

}  // namespace

void readColourRow(const core::ImageBuffer& image, int y, int columns, int channels, float* row) {
  const int have = std::min(channels, image.desc.channels);
  const auto ch = static_cast<std::size_t>(channels);
  const auto srcCh = static_cast<std::size_t>(image.desc.channels);
  const int ty = y / core::kTileSize;
  const int inTileRow = y % core::kTileSize;
  // x0 advances by whole tiles, so each run starts at column 0 of its tile; the last run may be
  // shorter.
  for (int x0 = 0; x0 < columns; x0 += core::kTileSize) {
    const float* from = image.tile(x0 / core::kTileSize, ty)->data + tileOffset(0, inTileRow, image.desc.channels);
    const int run = std::min(core::kTileSize, columns - x0);
    for (int i = 0; i < run; ++i) {
      const float* p = from + static_cast<std::size_t>(i) * srcCh;
      float* q = row + static_cast<std::size_t>(x0 + i) * ch;
      for (int c = 0; c < have; ++c) q[c] = p[c];
      for (int c = have; c < channels; ++c) q[c] = 0.0f;
    }
  }
}

std::vector<float> readColourSamples(core::ComputeContext& ctx, const core::ImageBuffer& image, int width, int height,
                                     int channels, std::vector<float>* luminance) {
  const std::size_t pixels = denseSampleCount(width, height, 1);
  std::vector<float> colour = freshSampleVector(denseSampleCount(width, height, channels));
  // Sized before the early return below, so the caller's plane has its full length even when
  // nothing is read.
  if (luminance != nullptr) *luminance = freshSampleVector(pixels);
  if (colour.empty() || !imageHasTiles(image)) return colour;
  // Only the overlap of the frame and the image is read; the rest of the frame keeps what
  // freshSampleVector put there.
  const int rows = std::min(height, image.desc.height);
  const int columns = std::min(width, image.desc.width);
  const auto ch = static_cast<std::size_t>(channels);
  float* const colourData = colour.data();
  float* const lumData = luminance != nullptr ? luminance->data() : nullptr;
  ctx.parallelFor(static_cast<std::size_t>(rows), [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      // The stride is the requested width, not the columns read. For width 10, three channels and
      // an image 8 wide, row 2 starts at sample 60, and 24 of its 30 samples are written. Rows
      // never overlap, so the tasks need no locking.
      float* row = colourData + y * static_cast<std::size_t>(width) * ch;
      readColourRow(image, static_cast<int>(y), columns, channels, row);
      if (lumData != nullptr) luminanceRow(row, columns, channels, lumData + y * static_cast<std::size_t>(width));
    }
  });
  return colour;
}

std::vector<float> readLuminanceSamples(core::ComputeContext& ctx, const core::ImageBuffer& image, int width,
                                        int height, int channels) {
  std::vector<float> luminance = freshSampleVector(denseSampleCount(width, height, 1));
  // Tests the colour sample count although no colour frame is kept, so the early exit matches that
  // of readColourSamples.
  if (denseSampleCount(width, height, channels) == 0 || !imageHasTiles(image)) return luminance;
  const int rows = std::min(height, image.desc.height);
  const int columns = std::min(width, image.desc.width);
  float* const lumData = luminance.data();
  ctx.parallelFor(static_cast<std::size_t>(rows), [&](std::size_t begin, std::size_t end) {
    // The colour of one row at a time, per task.
    std::vector<float> row(static_cast<std::size_t>(columns) * static_cast<std::size_t>(channels));
    for (std::size_t y = begin; y < end; ++y) {
      // Overwrites the whole buffer, zeros for lacking channels included, so nothing of the
      // previous row remains.
      readColourRow(image, static_cast<int>(y), columns, channels, row.data());
      luminanceRow(row.data(), columns, channels, lumData + y * static_cast<std::size_t>(width));
    }
  });
  return luminance;
}

void writeColourSamples(core::ComputeContext& ctx, core::ImageBuffer& out, const std::vector<float>& dense,
                        int denseChannels, const core::ImageBuffer& source, bool clampToUnit) {
  const int channels = out.desc.channels;
  // A negative denseChannels gives 0 here, and every channel then comes from the source.
  const int mapped = std::clamp(std::min(denseChannels, channels), 0, channels);
  const std::size_t width = static_cast<std::size_t>(out.desc.width);
  // The stride stays the array's own channel count even when fewer are mapped: four dense channels
  // into a three-channel output map three but step by four.
  const auto dch = static_cast<std::size_t>(std::max(denseChannels, 0));
  if (dense.size() < denseSampleCount(out.desc.width, out.desc.height, denseChannels)) return;
  const float* d = dense.data();
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    writeTile(tile, channels, mapped, source, [&](int x, int y, int c) {
      const float v = d[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * dch + static_cast<std::size_t>(c)];
      if (!clampToUnit) return v;
      // A NaN fails both comparisons and passes through unchanged.
      return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    });
  });
}

void writeChannelPlanes(core::ComputeContext& ctx, core::ImageBuffer& out, const std::vector<std::vector<float>>& planes,
                        const core::ImageBuffer& source) {
  const int channels = out.desc.channels;
  const int mapped = std::min(static_cast<int>(planes.size()), channels);
  const std::size_t width = static_cast<std::size_t>(out.desc.width);
  const std::size_t pixels = denseSampleCount(out.desc.width, out.desc.height, 1);
  // Every plane that will be read is checked before the first tile is written, so a short one
  // cannot leave the output half filled.
  for (int c = 0; c < mapped; ++c) {
    if (planes[static_cast<std::size_t>(c)].size() < pixels) return;
  }
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    writeTile(tile, channels, mapped, source, [&](int x, int y, int c) {
      return planes[static_cast<std::size_t>(c)][static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)];
    });
  });
}

void scaleColourByPlane(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                        const std::vector<float>& ratio) {
  const std::size_t width = static_cast<std::size_t>(src.desc.width);
  if (ratio.size() < denseSampleCount(src.desc.width, src.desc.height, 1)) return;
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    // One or two channels are all scaled; with four, the first three are scaled and the fourth is
    // copied.
    constexpr int C = N < 3 ? N : 3;
    forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
      // The output tile's index and the source's channel count are used for both images, so they
      // must share tile grid and channel count.
      const float* in = src.tiles[tile.index]->data;
      for (int y = 0; y < tile.rows; ++y) {
        const float* __restrict from = in + tileOffset(0, y, N);
        // The restrict qualifiers promise that the output samples overlap neither the source tile
        // nor the ratio plane, so out must not share tile memory with src.
        float* __restrict to = tile.out + tileOffset(0, y, N);
        const float* __restrict r =
            ratio.data() + static_cast<std::size_t>(tile.y0 + y) * width + static_cast<std::size_t>(tile.x0);
        for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
#pragma GCC unroll 4
          for (int c = 0; c < C; ++c) to[x * N + c] = r[x] * from[x * N + c];
#pragma GCC unroll 4
          for (int c = C; c < N; ++c) to[x * N + c] = from[x * N + c];
        }
      }
    });
  });
}

}  // namespace velto::nodes::detail
