#include "core/gaussian_blur.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/compute_context.h"
#include "core/dense_image.h"

namespace velto::nodes::detail {

namespace {

// The correlation runs on blocks of neighbouring samples held in a few
// vector accumulators for all taps. Neighbouring columns of a row are
// contiguous, so column strips are such blocks too, and every cache line
// fetched for a strip is used whole.
using Lanes = float __attribute__((vector_size(32)));  // 8 samples
constexpr std::size_t kLanes = 8;
constexpr std::size_t kBlock = 8 * kLanes;  // 64 samples

// Unaligned vector loads and stores.
using UnalignedLanes = float __attribute__((vector_size(32), aligned(4)));
inline Lanes loadLanes(const float* p) { return *reinterpret_cast<const UnalignedLanes*>(p); }
inline void storeLanes(float* p, Lanes v) { *reinterpret_cast<UnalignedLanes*>(p) = v; }

// out[i] = sum over m of in[i + m * step] * kernel[m], in ascending m from 0,
// for i in [0, count). Every output sums its taps in the same order whatever
// the block it falls in, so rows, strips and single lines give identical
// results.
void correlate(const float* in, float* out, std::size_t count, std::size_t step,
               const float* kernel, std::size_t taps) {
  std::size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    // Eight named accumulators, so they live in registers across the taps.
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
    for (std::size_t m = 0; m < taps; ++m) {
      const float k = kernel[m];
      const float* p = in + i + m * step;
      a0 += loadLanes(p) * k;
      a1 += loadLanes(p + 8) * k;
      a2 += loadLanes(p + 16) * k;
      a3 += loadLanes(p + 24) * k;
      a4 += loadLanes(p + 32) * k;
      a5 += loadLanes(p + 40) * k;
      a6 += loadLanes(p + 48) * k;
      a7 += loadLanes(p + 56) * k;
    }
    storeLanes(out + i, a0);
    storeLanes(out + i + 8, a1);
    storeLanes(out + i + 16, a2);
    storeLanes(out + i + 24, a3);
    storeLanes(out + i + 32, a4);
    storeLanes(out + i + 40, a5);
    storeLanes(out + i + 48, a6);
    storeLanes(out + i + 56, a7);
  }
  for (; i + kLanes <= count; i += kLanes) {
    Lanes acc = {};
    for (std::size_t m = 0; m < taps; ++m) acc += loadLanes(in + i + m * step) * kernel[m];
    storeLanes(out + i, acc);
  }
  for (; i < count; ++i) {
    float acc = 0.0f;
    for (std::size_t m = 0; m < taps; ++m) acc += in[i + m * step] * kernel[m];
    out[i] = acc;
  }
}

// Two neighbouring output rows of a full strip block (kBlock samples wide),
// from padded strip rows that are kBlock samples apart: out0 is row y, out1
// row y + 1, in starts at padded row y. Each padded row is loaded once for
// both outputs; each output still sums its taps in ascending order, exactly as
// correlate does.
void correlateTwoRows(const float* in, float* out0, float* out1, const float* kernel,
                      std::size_t taps) {
  for (std::size_t half = 0; half < kBlock; half += kBlock / 2) {
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
    Lanes b0 = {}, b1 = {}, b2 = {}, b3 = {};
    const float* p = in + half;
    float k = kernel[0];
    a0 += loadLanes(p) * k;
    a1 += loadLanes(p + 8) * k;
    a2 += loadLanes(p + 16) * k;
    a3 += loadLanes(p + 24) * k;
    for (std::size_t j = 1; j < taps; ++j) {
      p += kBlock;
      const float kb = k;
      k = kernel[j];
      const Lanes v0 = loadLanes(p), v1 = loadLanes(p + 8), v2 = loadLanes(p + 16), v3 = loadLanes(p + 24);
      a0 += v0 * k;
      a1 += v1 * k;
      a2 += v2 * k;
      a3 += v3 * k;
      b0 += v0 * kb;
      b1 += v1 * kb;
      b2 += v2 * kb;
      b3 += v3 * kb;
    }
    p += kBlock;
    b0 += loadLanes(p) * k;
    b1 += loadLanes(p + 8) * k;
    b2 += loadLanes(p + 16) * k;
    b3 += loadLanes(p + 24) * k;
    storeLanes(out0 + half, a0);
    storeLanes(out0 + half + 8, a1);
    storeLanes(out0 + half + 16, a2);
    storeLanes(out0 + half + 24, a3);
    storeLanes(out1 + half, b0);
    storeLanes(out1 + half + 8, b1);
    storeLanes(out1 + half + 16, b2);
    storeLanes(out1 + half + 24, b3);
  }
}

// The sum a line of identical samples v gets everywhere.
float constantSum(float v, const float* kernel, std::size_t taps) {
  float s = 0.0f;
  for (std::size_t m = 0; m < taps; ++m) s += v * kernel[m];
  return s;
}

// Horizontal pass over rows [rowBegin, rowEnd). readRow(y, into) writes the
// width x channels samples of source row y; the result rows go to dst.
template <typename ReadRow>
void horizontalRange(const ReadRow& readRow, float* dst, const float* kernel, int width,
                     int channels, int radius, std::size_t rowBegin, std::size_t rowEnd) {
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t r = static_cast<std::size_t>(radius);
  const std::size_t taps = 2 * r + 1;
  const std::size_t rowSamples = static_cast<std::size_t>(width) * ch;
  // One padded row of all channels, interleaved as in the image.
  std::vector<float> padded((static_cast<std::size_t>(width) + 2 * r) * ch);
  float* row = padded.data() + r * ch;

  for (std::size_t y = rowBegin; y < rowEnd; ++y) {
    readRow(y, row);
    float* out = dst + y * rowSamples;
    // Edge samples repeat beyond both ends.
    for (std::size_t i = 0; i < r; ++i) std::memcpy(padded.data() + i * ch, row, ch * sizeof(float));
    const float* last = row + rowSamples - ch;
    for (std::size_t i = 0; i < r; ++i) {
      std::memcpy(row + rowSamples + i * ch, last, ch * sizeof(float));
    }

    bool allConstant = true;
    for (std::size_t k = 0; k < ch && allConstant; ++k) {
      const float first = row[k];
      for (std::size_t i = k + ch; i < rowSamples; i += ch) {
        if (!(row[i] == first)) {
          allConstant = false;
          break;
        }
      }
    }
    if (allConstant) {
      for (std::size_t k = 0; k < ch; ++k) {
        const float sum = constantSum(row[k], kernel, taps);
        for (std::size_t i = k; i < rowSamples; i += ch) out[i] = sum;
      }
      continue;
    }
    correlate(padded.data(), out, rowSamples, ch, kernel, taps);
  }
}

// Vertical pass over the columns [colBegin, colEnd) of src. The columns of a
// range are a contiguous run of samples in every row, and each sample position
// is one line; strips of kBlock positions are gathered, transposed, into a
// padded buffer whose row i holds the strip's samples of source row
// clamp(i - radius). writeRun(y, first, samples, count) stores count results
// of row y starting at sample position first.
template <typename WriteRun>
void verticalRange(const float* src, const WriteRun& writeRun, const float* kernel, int width,
                   int height, int channels, int radius, std::size_t colBegin, std::size_t colEnd) {
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t r = static_cast<std::size_t>(radius);
  const std::size_t taps = 2 * r + 1;
  const std::size_t h = static_cast<std::size_t>(height);
  const std::size_t rowSamples = static_cast<std::size_t>(width) * ch;
  const std::size_t begin = colBegin * ch;
  const std::size_t end = colEnd * ch;
  std::vector<float> padded((h + 2 * r) * kBlock);
  std::vector<float> line(2 * kBlock);

  for (std::size_t s0 = begin; s0 < end; s0 += kBlock) {
    const std::size_t lanes = std::min(kBlock, end - s0);
    const float* column = src + s0;
    for (std::size_t i = 0; i < h + 2 * r; ++i) {
      const std::size_t y = i < r ? 0 : std::min(i - r, h - 1);
      std::memcpy(padded.data() + i * lanes, column + y * rowSamples, lanes * sizeof(float));
    }

    // The shortcut for lines of one value, checked on the gathered strip.
    const float* firstRow = padded.data() + r * lanes;
    bool allConstant = true;
    for (std::size_t y = 1; y < h && allConstant; ++y) {
      const float* row = firstRow + y * lanes;
      for (std::size_t l = 0; l < lanes; ++l) {
        if (!(row[l] == firstRow[l])) {
          allConstant = false;
          break;
        }
      }
    }
    if (allConstant) {
      for (std::size_t l = 0; l < lanes; ++l) line[l] = constantSum(firstRow[l], kernel, taps);
      for (std::size_t y = 0; y < h; ++y) writeRun(y, s0, line.data(), lanes);
      continue;
    }
    std::size_t y = 0;
    if (lanes == kBlock) {
      for (; y + 2 <= h; y += 2) {
        correlateTwoRows(padded.data() + y * kBlock, line.data(), line.data() + kBlock, kernel, taps);
        writeRun(y, s0, line.data(), lanes);
        writeRun(y + 1, s0, line.data() + kBlock, lanes);
      }
    }
    for (; y < h; ++y) {
      correlate(padded.data() + y * lanes, line.data(), lanes, lanes, kernel, taps);
      writeRun(y, s0, line.data(), lanes);
    }
  }
}

void runPass(core::ComputeContext& ctx, const float* src, float* dst, const float* kernel, int width,
             int height, int channels, int radius, bool horizontal) {
  const std::size_t rowSamples = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  if (horizontal) {
    const auto readRow = [src, rowSamples](std::size_t y, float* into) {
      std::memcpy(into, src + y * rowSamples, rowSamples * sizeof(float));
    };
    ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
      horizontalRange(readRow, dst, kernel, width, channels, radius, begin, end);
    });
  } else {
    const auto writeRun = [dst, rowSamples](std::size_t y, std::size_t first, const float* samples,
                                            std::size_t count) {
      std::memcpy(dst + y * rowSamples + first, samples, count * sizeof(float));
    };
    ctx.parallelFor(static_cast<std::size_t>(width), [&](std::size_t begin, std::size_t end) {
      verticalRange(src, writeRun, kernel, width, height, channels, radius, begin, end);
    });
  }
}

// A dense working array whose pages are first touched by the parallel loops
// that fill it, not zeroed up front by one thread: at image sizes the
// zeroing alone costs as much as a whole blur pass.
std::unique_ptr<float[]> workingArray(std::size_t samples) {
  return std::unique_ptr<float[]>(new float[samples]);
}

}  // namespace

void gaussianBlurPass(core::ComputeContext& ctx, const std::vector<float>& src,
                      std::vector<float>& dst, const std::vector<float>& kernel, int width,
                      int height, int channels, int radius, bool horizontal) {
  if (width < 1 || height < 1 || channels < 1 || radius < 0 ||
      kernel.size() < 2 * static_cast<std::size_t>(radius) + 1) {
    return;
  }
  const std::size_t samples = denseSampleCount(width, height, channels);
  if (src.size() < samples || dst.size() < samples) return;
  runPass(ctx, src.data(), dst.data(), kernel.data(), width, height, channels, radius, horizontal);
}

void CopyDenseToTiles::operator()(std::size_t begin, std::size_t end) const {
  if (image == nullptr || dense == nullptr || tilesAcross < 1) return;
  const int height = image->desc.height;
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t rowSamples = static_cast<std::size_t>(width) * ch;
  for (std::size_t t = begin; t < end; ++t) {
    const int tx = static_cast<int>(t % static_cast<std::size_t>(tilesAcross));
    const int ty = static_cast<int>(t / static_cast<std::size_t>(tilesAcross));
    core::Tile* tile = image->mutableTile(tx, ty);
    float* data = tile->mutableData();
    const int rows = std::min(core::kTileSize, height - core::kTileSize * ty);
    const int cols = std::min(core::kTileSize, width - core::kTileSize * tx);
    if (rows < 1 || cols < 1 || channels < 1) continue;
    for (int r = 0; r < rows; ++r) {
      const float* from = dense + (static_cast<std::size_t>(core::kTileSize) * ty + r) * rowSamples +
                          static_cast<std::size_t>(core::kTileSize) * tx * ch;
      std::memcpy(data + static_cast<std::size_t>(r) * core::kTileSize * ch, from,
                  static_cast<std::size_t>(cols) * ch * sizeof(float));
    }
  }
}

core::ImageBuffer applyGaussianBlur(core::ComputeContext& ctx, const core::ImageBuffer& src,
                                    const std::vector<float>& kernel, int radius) {
  const bool usable = imageHasTiles(src) && radius >= 0 &&
                      kernel.size() >= 2 * static_cast<std::size_t>(radius) + 1;
  if (!usable) {
    core::ImageBuffer copy;
    copy.desc = src.desc;
    copy.desc.originPath.clear();
    copy.desc.placement = 0;
    copy.pool = &ctx.bufferPool();
    copy.tiles = src.tiles;
    return copy;
  }
  const int w = src.desc.width;
  const int h = src.desc.height;
  const int c = src.desc.channels;
  const std::size_t ch = static_cast<std::size_t>(c);

  // The row pass reads the source rows straight from the tiles and the column
  // pass writes straight into the result's tiles, so only the intermediate of
  // the two passes is held as one dense array; every sample goes through the
  // same sums as with dense copies before and after.
  std::unique_ptr<float[]> rows = workingArray(denseSampleCount(w, h, c));
  const auto readRow = [&src](std::size_t y, float* into) { copyImageRow(src, static_cast<int>(y), into); };
  ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
    horizontalRange(readRow, rows.get(), kernel.data(), w, c, radius, begin, end);
  });

  core::ImageBuffer result = newImageLike(ctx, src, c);
  // The tiles are fresh and unshared; their pointers are taken once here, so
  // column ranges that meet inside one tile write disjoint samples of it.
  const int tilesAcross = result.tilesAcross();
  std::vector<float*> tileData(result.tiles.size());
  for (int ty = 0; ty < result.tilesDown(); ++ty) {
    for (int tx = 0; tx < tilesAcross; ++tx) {
      tileData[static_cast<std::size_t>(ty) * static_cast<std::size_t>(tilesAcross) + static_cast<std::size_t>(tx)] =
          result.mutableTile(tx, ty)->mutableData();
    }
  }
  const std::size_t tileRowSamples = static_cast<std::size_t>(core::kTileSize) * ch;
  const auto writeRun = [&](std::size_t y, std::size_t first, const float* samples, std::size_t count) {
    const std::size_t ty = y / core::kTileSize;
    const std::size_t rowOffset = (y % core::kTileSize) * tileRowSamples;
    while (count > 0) {
      const std::size_t tx = first / tileRowSamples;
      const std::size_t inTile = first - tx * tileRowSamples;
      const std::size_t n = std::min(count, tileRowSamples - inTile);
      std::memcpy(tileData[ty * static_cast<std::size_t>(tilesAcross) + tx] + rowOffset + inTile, samples,
                  n * sizeof(float));
      first += n;
      samples += n;
      count -= n;
    }
  };
  ctx.parallelFor(static_cast<std::size_t>(w), [&](std::size_t begin, std::size_t end) {
    verticalRange(rows.get(), writeRun, kernel.data(), w, h, c, radius, begin, end);
  });
  return result;
}

}  // namespace velto::nodes::detail
