#include "core/gaussian_blur.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/buffer_pool.h"
#include "core/compute_context.h"
#include "core/dense_image.h"
#include "core/lanes.h"
#include "core/scratch_buffer.h"

namespace velto::nodes::detail {

namespace {

// The correlation runs on blocks of neighbouring samples held in a few
// vector accumulators for all taps. Neighbouring columns of a row are
// contiguous, so column strips are such blocks too, and every cache line
// fetched for a strip is used whole.
using Lanes = core::FloatLanes;  // 8 samples
constexpr std::size_t kLanes = 8;
constexpr std::size_t kBlock = 8 * kLanes;  // 64 samples
using core::loadLanes;
using core::storeLanes;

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

// Two neighbouring output rows of 32 samples from padded rows `stride`
// samples apart: out0 is row y, out1 row y + 1, in starts at padded row y.
// Each padded row is loaded once for both outputs; each output still sums its
// taps in ascending order, exactly as correlate does.
void correlateTwoRows(const float* in, std::size_t stride, float* out0, float* out1, const float* kernel,
                      std::size_t taps) {
  Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
  Lanes b0 = {}, b1 = {}, b2 = {}, b3 = {};
  const float* p = in;
  float k = kernel[0];
  a0 += loadLanes(p) * k;
  a1 += loadLanes(p + 8) * k;
  a2 += loadLanes(p + 16) * k;
  a3 += loadLanes(p + 24) * k;
  for (std::size_t j = 1; j < taps; ++j) {
    p += stride;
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
  p += stride;
  b0 += loadLanes(p) * k;
  b1 += loadLanes(p + 8) * k;
  b2 += loadLanes(p + 16) * k;
  b3 += loadLanes(p + 24) * k;
  storeLanes(out0, a0);
  storeLanes(out0 + 8, a1);
  storeLanes(out0 + 16, a2);
  storeLanes(out0 + 24, a3);
  storeLanes(out1, b0);
  storeLanes(out1 + 8, b1);
  storeLanes(out1 + 16, b2);
  storeLanes(out1 + 24, b3);
}

// The sum a line of identical samples v gets everywhere.
float constantSum(float v, const float* kernel, std::size_t taps) {
  float s = 0.0f;
  for (std::size_t m = 0; m < taps; ++m) s += v * kernel[m];
  return s;
}

// Whether every pixel of a line of `pixels` pixels equals its first one,
// channel by channel (a NaN never does).
bool lineIsConstant(const float* line, std::size_t pixels, std::size_t ch) {
  for (std::size_t i = 1; i < pixels; ++i) {
    for (std::size_t k = 0; k < ch; ++k) {
      if (!(line[i * ch + k] == line[k])) return false;
    }
  }
  return true;
}

// Column pass over a block of padded rows `stride` samples apart: row y of
// the result (y < rows) is the correlation of padded rows y .. y + taps - 1,
// each `count` samples wide, written to out + y * outStride.
void columnPass(const float* block, std::size_t stride, std::size_t count, int rows, float* out,
                std::size_t outStride, const float* kernel, std::size_t taps) {
  constexpr std::size_t kStrip = kBlock / 2;
  const std::size_t padded = static_cast<std::size_t>(rows) + taps - 1;
  std::size_t s0 = 0;
  // Strips of 32 samples walked top to bottom: the rows one output row pair
  // reads are mostly the ones the previous pair read, so they come from L1.
  for (; s0 + kStrip <= count; s0 += kStrip) {
    const float* column = block + s0;
    // A strip whose padded rows are all equal gives the constant sums.
    bool constant = true;
    for (std::size_t j = 1; j < padded && constant; ++j) {
      const float* row = column + j * stride;
      for (std::size_t l = 0; l < kStrip; ++l) {
        if (!(row[l] == column[l])) {
          constant = false;
          break;
        }
      }
    }
    if (constant) {
      float sums[kStrip];
      for (std::size_t l = 0; l < kStrip; ++l) sums[l] = constantSum(column[l], kernel, taps);
      for (int y = 0; y < rows; ++y) std::memcpy(out + static_cast<std::size_t>(y) * outStride + s0, sums, sizeof(sums));
      continue;
    }
    int y = 0;
    for (; y + 2 <= rows; y += 2) {
      float* o0 = out + static_cast<std::size_t>(y) * outStride + s0;
      correlateTwoRows(column + static_cast<std::size_t>(y) * stride, stride, o0, o0 + outStride, kernel, taps);
    }
    for (; y < rows; ++y) {
      correlate(column + static_cast<std::size_t>(y) * stride, out + static_cast<std::size_t>(y) * outStride + s0,
                kStrip, stride, kernel, taps);
    }
  }
  if (s0 < count) {
    for (int y = 0; y < rows; ++y) {
      correlate(block + static_cast<std::size_t>(y) * stride + s0, out + static_cast<std::size_t>(y) * outStride + s0,
                count - s0, stride, kernel, taps);
    }
  }
}

// One line of the row pass: out[i] for i < count from the padded line (its
// first `radius` pixels lie before the output's first). A line of one value
// gives the constant sums.
void rowPass(const float* padded, std::size_t paddedPixels, float* out, std::size_t count, std::size_t ch,
             const float* kernel, std::size_t taps) {
  if (lineIsConstant(padded, paddedPixels, ch)) {
    for (std::size_t k = 0; k < ch; ++k) {
      const float sum = constantSum(padded[k], kernel, taps);
      for (std::size_t i = k; i < count; i += ch) out[i] = sum;
    }
  } else {
    correlate(padded, out, count, ch, kernel, taps);
  }
}

// Row y of a dense array into a padded line whose first `radius` pixels lie
// before it: its edge samples repeat beyond both ends.
void padRow(const float* src, std::size_t y, std::size_t rowSamples, std::size_t ch, std::size_t r, float* padded) {
  float* row = padded + r * ch;
  std::memcpy(row, src + y * rowSamples, rowSamples * sizeof(float));
  for (std::size_t i = 0; i < r; ++i) {
    std::memcpy(padded + i * ch, row, ch * sizeof(float));
    std::memcpy(row + rowSamples + i * ch, row + rowSamples - ch, ch * sizeof(float));
  }
}

// The `lanes` samples from s0 on of every row into a padded block whose row
// i holds source row clamp(i - radius).
void gatherColumnBlock(const float* src, std::size_t s0, std::size_t lanes, std::size_t h, std::size_t r,
                       std::size_t rowSamples, float* padded) {
  for (std::size_t i = 0; i < h + 2 * r; ++i) {
    const std::size_t y = i < r ? 0 : std::min(i - r, h - 1);
    std::memcpy(padded + i * lanes, src + y * rowSamples + s0, lanes * sizeof(float));
  }
}

// Row pass over rows [rowBegin, rowEnd) of a dense array.
void denseRows(const float* src, float* dst, const float* kernel, int width, int channels, int radius,
               std::size_t rowBegin, std::size_t rowEnd) {
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t r = static_cast<std::size_t>(radius);
  const std::size_t rowSamples = static_cast<std::size_t>(width) * ch;
  const std::size_t paddedPixels = static_cast<std::size_t>(width) + 2 * r;
  // One padded row of all channels, interleaved as in the image.
  const core::ScratchBuffer padded(paddedPixels * ch);
  for (std::size_t y = rowBegin; y < rowEnd; ++y) {
    padRow(src, y, rowSamples, ch, r, padded.data());
    rowPass(padded.data(), paddedPixels, dst + y * rowSamples, rowSamples, ch, kernel, 2 * r + 1);
  }
}

// Column pass over the columns [colBegin, colEnd) of a dense array. The
// columns of a range are a contiguous run of samples in every row; strips of
// kBlock of them are gathered into a padded block whose row i holds the
// strip's samples of source row clamp(i - radius).
void denseColumns(const float* src, float* dst, const float* kernel, int width, int height, int channels,
                  int radius, std::size_t colBegin, std::size_t colEnd) {
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t r = static_cast<std::size_t>(radius);
  const std::size_t h = static_cast<std::size_t>(height);
  const std::size_t rowSamples = static_cast<std::size_t>(width) * ch;
  const std::size_t end = colEnd * ch;
  const core::ScratchBuffer padded((h + 2 * r) * kBlock);
  for (std::size_t s0 = colBegin * ch; s0 < end; s0 += kBlock) {
    const std::size_t lanes = std::min(kBlock, end - s0);
    gatherColumnBlock(src, s0, lanes, h, r, rowSamples, padded.data());
    columnPass(padded.data(), lanes, lanes, height, dst + s0, rowSamples, kernel, 2 * r + 1);
  }
}

// The row pass of rows [rowBegin, rowEnd) kept at even columns only: `half`
// holds (width + 1) / 2 pixels a row. Each line is blurred whole, as
// denseRows blurs it, and its even pixels copied out.
void denseRowsEvenColumns(const float* src, float* half, const float* kernel, int width, int channels, int radius,
                          std::size_t rowBegin, std::size_t rowEnd) {
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t r = static_cast<std::size_t>(radius);
  const std::size_t rowSamples = static_cast<std::size_t>(width) * ch;
  const std::size_t halfPixels = (static_cast<std::size_t>(width) + 1) / 2;
  const std::size_t paddedPixels = static_cast<std::size_t>(width) + 2 * r;
  // One padded row of all channels, interleaved as in the image, and the
  // row's blur behind it.
  const core::ScratchBuffer scratch(paddedPixels * ch + rowSamples);
  float* padded = scratch.data();
  float* blurred = padded + paddedPixels * ch;
  for (std::size_t y = rowBegin; y < rowEnd; ++y) {
    padRow(src, y, rowSamples, ch, r, padded);
    rowPass(padded, paddedPixels, blurred, rowSamples, ch, kernel, 2 * r + 1);
    float* out = half + y * halfPixels * ch;
    for (std::size_t x = 0; x < halfPixels; ++x) std::memcpy(out + x * ch, blurred + 2 * x * ch, ch * sizeof(float));
  }
}

// The column pass of the columns [colBegin, colEnd) of a dense array `height`
// rows high, kept at even rows only: output row y is source row 2y's blur,
// the padded block gathered as denseColumns gathers it and each sample
// summed as correlate sums it (a strip of one value gives the constant sums,
// which are those very sums).
void denseColumnsEvenRows(const float* src, float* dst, const float* kernel, int width, int height, int channels,
                          int radius, std::size_t colBegin, std::size_t colEnd) {
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t r = static_cast<std::size_t>(radius);
  const std::size_t h = static_cast<std::size_t>(height);
  const std::size_t taps = 2 * r + 1;
  const std::size_t rowSamples = static_cast<std::size_t>(width) * ch;
  const std::size_t rows = (h + 1) / 2;
  const std::size_t end = colEnd * ch;
  const core::ScratchBuffer padded((h + 2 * r) * kBlock);
  constexpr std::size_t kStrip = kBlock / 2;
  for (std::size_t s0 = colBegin * ch; s0 < end; s0 += kBlock) {
    const std::size_t lanes = std::min(kBlock, end - s0);
    gatherColumnBlock(src, s0, lanes, h, r, rowSamples, padded.data());
    for (std::size_t l0 = 0; l0 < lanes; l0 += kStrip) {
      const std::size_t count = std::min(kStrip, lanes - l0);
      const float* column = padded.data() + l0;
      bool constant = true;
      for (std::size_t j = 1; j < h + 2 * r && constant; ++j) {
        for (std::size_t l = 0; l < count; ++l) {
          if (!(column[j * lanes + l] == column[l])) {
            constant = false;
            break;
          }
        }
      }
      float* out = dst + s0 + l0;
      if (constant) {
        float sums[kStrip];
        for (std::size_t l = 0; l < count; ++l) sums[l] = constantSum(column[l], kernel, taps);
        for (std::size_t y = 0; y < rows; ++y) std::memcpy(out + y * rowSamples, sums, count * sizeof(float));
        continue;
      }
      for (std::size_t y = 0; y < rows; ++y) {
        correlate(column + 2 * y * lanes, out + y * rowSamples, count, lanes, kernel, taps);
      }
    }
  }
}

void runPass(core::ComputeContext& ctx, const float* src, float* dst, const float* kernel, int width,
             int height, int channels, int radius, bool horizontal) {
  if (horizontal) {
    ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
      denseRows(src, dst, kernel, width, channels, radius, begin, end);
    });
  } else {
    ctx.parallelFor(static_cast<std::size_t>(width), [&](std::size_t begin, std::size_t end) {
      denseColumns(src, dst, kernel, width, height, channels, radius, begin, end);
    });
  }
}

// Rows of the scratch block lie a tile row plus one cache line apart: at a
// power-of-two distance the taps of a column strip would all map to the same
// few L1 sets and come from L2 at every step.
constexpr std::size_t kLineFloats = 16;  // one 64-byte cache line
constexpr std::size_t kRowSkew = kLineFloats;

std::size_t roundUpToLine(std::size_t floats) { return (floats + kLineFloats - 1) / kLineFloats * kLineFloats; }

// The first cache line boundary at or after p (p is float aligned).
float* alignToLine(float* p) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t line = kLineFloats * sizeof(float);
  return p + ((line - at % line) % line) / sizeof(float);
}

// The blur of one output tile at a time, straight from the source tiles into
// the result's: the row pass runs over the rows the tile's column pass reads
// (radius more above and below, edge rows repeated), for the tile's columns
// only, into a scratch block; the column pass reads that block. No
// image-sized working array is written or read, and every sample goes through
// exactly the sums of the two whole-image passes.
struct TileBlur {
  const core::ImageBuffer* src = nullptr;
  core::ImageBuffer* out = nullptr;
  const float* kernel = nullptr;
  int radius = 0;

  void run(std::size_t begin, std::size_t end) const;
};

// Copies `count` pixels of source row y starting at column x (which may lie
// left of the image) into `into`, columns outside the image repeating the
// edge pixels.
void gatherClampedRow(const core::ImageBuffer& image, int y, long long x, long long count, float* into) {
  const long long width = image.desc.width;
  const std::size_t ch = static_cast<std::size_t>(image.desc.channels);
  const int ty = y / core::kTileSize;
  const std::size_t rowInTile = static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize * ch;
  long long i = 0;
  if (x < 0) {
    const float* first = image.tile(0, ty)->data + rowInTile;
    for (; i < count && x + i < 0; ++i) std::memcpy(into + static_cast<std::size_t>(i) * ch, first, ch * sizeof(float));
  }
  while (i < count && x + i < width) {
    const long long at = x + i;
    const int tx = static_cast<int>(at / core::kTileSize);
    const long long inTile = at - static_cast<long long>(tx) * core::kTileSize;
    const long long n = std::min({count - i, static_cast<long long>(core::kTileSize) - inTile, width - at});
    std::memcpy(into + static_cast<std::size_t>(i) * ch,
                image.tile(tx, ty)->data + rowInTile + static_cast<std::size_t>(inTile) * ch,
                static_cast<std::size_t>(n) * ch * sizeof(float));
    i += n;
  }
  if (i < count) {
    const int lastTile = static_cast<int>((width - 1) / core::kTileSize);
    const float* last =
        image.tile(lastTile, ty)->data + rowInTile + static_cast<std::size_t>((width - 1) % core::kTileSize) * ch;
    for (; i < count; ++i) std::memcpy(into + static_cast<std::size_t>(i) * ch, last, ch * sizeof(float));
  }
}

void TileBlur::run(std::size_t begin, std::size_t end) const {
  const int width = src->desc.width;
  const int height = src->desc.height;
  const std::size_t ch = static_cast<std::size_t>(src->desc.channels);
  const std::size_t r = static_cast<std::size_t>(radius);
  const std::size_t taps = 2 * r + 1;
  const int tilesAcross = out->tilesAcross();
  const int tilesDown = out->tilesDown();
  const std::size_t tileRowSamples = static_cast<std::size_t>(core::kTileSize) * ch;
  // Scratch of the range: one padded source line, and the row-pass results
  // of up to 256 + 2 * radius rows of one tile's columns.
  // Both start on a cache line, and the rows' stride is whole cache lines, so
  // the column pass's vector loads and the row pass's stores never straddle
  // two lines.
  const std::size_t lineSamples = roundUpToLine((static_cast<std::size_t>(core::kTileSize) + 2 * r) * ch);
  const std::size_t rowStride = tileRowSamples + kRowSkew;
  const core::ScratchBuffer scratch(kLineFloats + lineSamples +
                                    (static_cast<std::size_t>(core::kTileSize) + 2 * r) * rowStride);
  float* const line = alignToLine(scratch.data());
  float* const rows = line + lineSamples;

  // Tiles are taken down each tile column (index q), so a range mostly holds
  // runs of tiles one below the other. The 2 * radius rows a tile's column
  // pass shares with the tile below are moved up for it instead of being
  // filtered again: a row's row pass is the same whichever tile asks for it.
  int aboveTx = -1;
  int aboveTy = -1;
  for (std::size_t q = begin; q < end; ++q) {
    const int tx = static_cast<int>(q / static_cast<std::size_t>(tilesDown));
    const int ty = static_cast<int>(q - static_cast<std::size_t>(tx) * static_cast<std::size_t>(tilesDown));
    const std::size_t t =
        static_cast<std::size_t>(ty) * static_cast<std::size_t>(tilesAcross) + static_cast<std::size_t>(tx);
    const int x0 = tx * core::kTileSize;
    const int y0 = ty * core::kTileSize;
    const int cols = std::min(core::kTileSize, width - x0);
    const int tileRows = std::min(core::kTileSize, height - y0);
    const std::size_t count = static_cast<std::size_t>(cols) * ch;
    const std::size_t linePixels = static_cast<std::size_t>(cols) + 2 * r;
    const std::size_t padded = static_cast<std::size_t>(tileRows) + 2 * r;

    std::size_t j = 0;
    int previous = -1;
    if (tx == aboveTx && ty == aboveTy + 1) {
      // The tile above was a whole tile high: its padded rows kTileSize ..
      // kTileSize + 2r - 1 are this tile's rows 0 .. 2r - 1. Rows move up in
      // ascending order, so none is overwritten before it is read.
      for (; j < 2 * r; ++j) {
        std::memcpy(rows + j * rowStride, rows + (j + static_cast<std::size_t>(core::kTileSize)) * rowStride,
                    count * sizeof(float));
      }
      if (j > 0) {
        previous = static_cast<int>(std::clamp<long long>(
            static_cast<long long>(y0) - static_cast<long long>(r) + static_cast<long long>(j) - 1, 0, height - 1));
      }
    }
    for (; j < padded; ++j) {
      const long long wanted = static_cast<long long>(y0) - static_cast<long long>(r) + static_cast<long long>(j);
      const int y = static_cast<int>(std::clamp<long long>(wanted, 0, height - 1));
      float* into = rows + j * rowStride;
      if (y == previous) {
        std::memcpy(into, into - rowStride, count * sizeof(float));
        continue;
      }
      previous = y;
      gatherClampedRow(*src, y, static_cast<long long>(x0) - static_cast<long long>(r),
                       static_cast<long long>(linePixels), line);
      rowPass(line, linePixels, into, count, ch, kernel, taps);
    }
    out->tiles[t] = out->pool->acquireTileForOverwrite(static_cast<int>(ch), cols, tileRows);
    float* target = out->tiles[t]->data;
    columnPass(rows, rowStride, count, tileRows, target, tileRowSamples, kernel, taps);
    aboveTx = tx;
    aboveTy = ty;
  }
}

}  // namespace

void roundKernelToExactSum(std::vector<float>& kernel) {
  if (kernel.empty()) return;
  constexpr double kStep = 0x1p-24;
  const std::size_t centre = kernel.size() / 2;
  double others = 0.0;  // exact: a sum of multiples of 2^-24
  for (std::size_t i = 0; i < kernel.size(); ++i) {
    if (i == centre) continue;
    kernel[i] = static_cast<float>(std::nearbyint(static_cast<double>(kernel[i]) / kStep) * kStep);
    others += static_cast<double>(kernel[i]);
  }
  kernel[centre] = static_cast<float>(1.0 - others);
}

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

void gaussianBlurEvenSamples(core::ComputeContext& ctx, const std::vector<float>& src, std::vector<float>& rows,
                             std::vector<float>& dst, const std::vector<float>& kernel, int width, int height,
                             int channels, int radius) {
  if (width < 1 || height < 1 || channels < 1 || radius < 0 ||
      kernel.size() < 2 * static_cast<std::size_t>(radius) + 1) {
    return;
  }
  const int halfWidth = (width + 1) / 2;
  const std::size_t samples = denseSampleCount(width, height, channels);
  const std::size_t rowSamples = denseSampleCount(halfWidth, height, channels);
  if (src.size() < samples || dst.size() < denseSampleCount(halfWidth, (height + 1) / 2, channels)) return;
  if (rows.size() < rowSamples) rows = freshSampleVector(ctx, rowSamples);
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    denseRowsEvenColumns(src.data(), rows.data(), kernel.data(), width, channels, radius, begin, end);
  });
  ctx.parallelFor(static_cast<std::size_t>(halfWidth), [&](std::size_t begin, std::size_t end) {
    denseColumnsEvenRows(rows.data(), dst.data(), kernel.data(), halfWidth, height, channels, radius, begin, end);
  });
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
  // The result's tiles are taken from the pool by the tile loop itself, each
  // right before it is written, so its zeroed memory is still in cache.
  core::ImageBuffer result;
  result.desc = src.desc;
  result.desc.originPath.clear();
  result.desc.placement = 0;
  result.pool = &ctx.bufferPool();
  result.tiles.resize(src.tiles.size());
  const TileBlur blur{&src, &result, kernel.data(), radius};
  ctx.parallelFor(result.tiles.size(), [&blur](std::size_t begin, std::size_t end) { blur.run(begin, end); });
  // Ranges a cancelled run skipped leave zeroed tiles, never missing ones.
  for (std::shared_ptr<core::Tile>& tile : result.tiles) {
    if (!tile) tile = ctx.bufferPool().acquireTile(src.desc.channels);
  }
  return result;
}

}  // namespace velto::nodes::detail
