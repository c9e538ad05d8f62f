/*
 * Softens 8 × 8 block edges in an image and holds the conversions between tiled images and the
 * flat, sRGB-encoded Work that the restore filters share. Deblocking encodes the image into a
 * Work, measures how much stronger the steps are at one column and row position in eight, filters
 * with overlapping DCT blocks aligned to that position, and blends the result back into new tiles.
 * The measured blockiness doubles as the filter's threshold. Pixels with a non-finite sample are
 * left out of the measurement, replaced by a neighbour inside the transform, and keep their own
 * values in the output.
 */
#include "nodes/ai_imaging/classic_restore.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__FMA__)
#include <immintrin.h>
#endif

#include "core/buffer_pool.h"
#include "core/color/srgb_row_transfer.h"
#include "core/color/srgb_transfer.h"
#include "core/fresh_vector.h"
#include "core/lanes.h"

namespace velto::nodes::detail::restore {

namespace {

// Eight samples side by side: one row of a block, or eight columns of a strip.
using Lanes = core::FloatLanes;
using core::loadLanes;
using core::storeLanes;

// a · b + c, fused where the target has it.
inline Lanes fmaLanes(float a, Lanes b, Lanes c) noexcept {
#if defined(__FMA__)
  // This form rounds once, the plain one below can round twice, so the low bits of a result may
  // differ between builds.
  return reinterpret_cast<Lanes>(_mm256_fmadd_ps(_mm256_set1_ps(a), reinterpret_cast<__m256>(b),
                                                 reinterpret_cast<__m256>(c)));
#else
  return a * b + c;
#endif
}

// One 8 × 8 block, a row per lane vector.
struct Block {
  Lanes v[8];
};

// Output rows per parallel work item. A block that straddles a band's edge is transformed by both
// bands, each keeping its own rows, so smaller bands repeat more work and larger ones need a
// larger accumulator per thread.
constexpr int kBandRows = 64;
constexpr double kPi = 3.14159265358979323846;

// The orthonormal 8-point DCT basis, C[u][x].
const Block& dctBasis() {
  static const Block basis = [] {
    Block c{};
    // Row 0 is the constant 1/√8, so a flat block of value v has a DC coefficient of 8 v.
    for (int x = 0; x < 8; ++x) c.v[0][x] = 0.35355338f;
    for (int u = 1; u < 8; ++u) {
      for (int x = 0; x < 8; ++x) {
        // 0.0625 is the 1/16 of the DCT angle u (2x + 1) π / 16; for u = 1, x = 0 the entry is 0.5
        // · cos(π/16) ≈ 0.4904.
        c.v[u][x] =
            static_cast<float>(0.5 * std::cos(static_cast<double>(u * (2 * x + 1)) * kPi * 0.0625));
      }
    }
    return c;
  }();
  return basis;
}

// Runs the body over [0, count), split up by the parallel function or, when that is empty, as one
// range on the calling thread. The body has to give the same result for any split.
void runRange(const core::ParallelForFn& parallel, std::size_t count,
              const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  if (parallel) {
    parallel(count, body);
  } else {
    body(0, count);
  }
}

// The weights add up to 1, so a grey pixel keeps its value up to rounding and its colour
// differences in dctRestore come out near 0.
inline float luminance(float r, float g, float b) noexcept {
  return std::fma(0.114f, b, std::fma(0.299f, r, 0.587f * g));
}

// Index of a mirrored position on an axis of length n (the edge sample is
// not repeated); n = 1 maps everything to 0.
inline int mirror(int i, int n) noexcept {
  // The period would be 0 here, and the remainder below a division by zero.
  if (n == 1) return 0;
  const int period = 2 * n - 2;
  int m = i % period;
  // The remainder keeps the sign of i. For n = 5 the period is 8: i = −2 becomes 6 and mirrors to
  // 2, i = 5 mirrors to 3. Taking the remainder first also covers axes shorter than the margin of
  // 8.
  if (m < 0) m += period;
  return m < n ? m : period - m;
}

// out = a · b for 8 × 8 blocks, one row of b scaled and added at a time (eight
// lanes wide, which the compiler turns into vector instructions).
inline void multiply(const Block& a, const Block& b, Block& out) noexcept {
  // out must not be the same block as b: row 0 of out is written before the later rows read the
  // whole of b again.
  for (int i = 0; i < 8; ++i) {
    Lanes row = a.v[i][0] * b.v[0];
    for (int k = 1; k < 8; ++k) row = fmaLanes(a.v[i][k], b.v[k], row);
    out.v[i] = row;
  }
}

// to[x] += c · from[x] over n samples.
inline void addScaled(float* to, const float* from, float c, int n) noexcept {
  int x = 0;
  // Stops at the last full group of eight; the loop after it takes the remaining n mod 8 samples
  // singly, so nothing past n is touched.
  for (; x + 8 <= n; x += 8) storeLanes(to + x, fmaLanes(c, loadLanes(from + x), loadLanes(to + x)));
  for (; x < n; ++x) to[x] = std::fma(c, from[x], to[x]);
}

// The horizontal forward transform multiplies by Cᵀ from the right, and multiply has no transposed
// form, so the transpose is kept as a table of its own.
const Block& dctBasisTransposed() {
  static const Block transposed = [] {
    const Block& c = dctBasis();
    Block t{};
    for (int u = 0; u < 8; ++u) {
      for (int x = 0; x < 8; ++x) t.v[x][u] = c.v[u][x];
    }
    return t;
  }();
  return transposed;
}

// The work with every pixel that has a non-finite sample replaced by the
// nearest such-free pixel to its left on its row, or to its right at the
// row's start; a row without one gets 0 there.
Work withNonFinitePixelsFilled(const Work& work) {
  Work filled = copyOfWork(work);
  const auto w = static_cast<std::size_t>(work.width);
  const auto ch = static_cast<std::size_t>(work.channels);
  for (std::size_t y = 0; y < static_cast<std::size_t>(work.height); ++y) {
    float* row = filled.samples.data() + y * w * ch;
    // The first usable column serves everything to its left. In a row of bad, bad, 5, bad, 7 it is
    // 2: columns 0 and 1 take the 5 from the right, column 3 takes it from column 2, giving 5, 5,
    // 5, 5, 7.
    std::size_t first = 0;
    while (first < w && !finitePixel(work, y * w + first)) ++first;
    for (std::size_t x = 0; x < w; ++x) {
      if (finitePixel(work, y * w + x)) continue;
      const float* from = nullptr;
      if (first < w) from = row + (x < first ? first : x - 1) * ch;  // left of x is filled already
      for (std::size_t c = 0; c < ch; ++c) row[x * ch + c] = from != nullptr ? from[c] : 0.0f;
    }
  }
  return filled;
}

}  // namespace

// The sRGB curve mirrored through 0, so negative values survive the round trip: 0.25 gives about
// 0.537 and −0.25 about −0.537. NaN fails the first comparison and passes through pow as NaN, and
// an infinity stays infinite, so non-finite input remains detectable in the Work.
float encodeSigned(float linear) noexcept {
  const float a = std::fabs(linear);
  const float e = a <= 0.0031308f ? a * 12.92f : std::fma(1.055f, std::pow(a, 0.41666666f), -0.055f);
  return linear < 0.0f ? -e : e;
}

// The mirrored sRGB decode, so that rows can go through its row form.
float decodeSigned(float encoded) noexcept { return decodeSrgbMirrored(encoded); }

// Copies the tiles into one interleaved array without tile gaps, encoding each sample on the way.
// The ranges are split by image row, so each writes rows of its own.
Work makeWork(const core::ImageBuffer& image, const core::ParallelForFn& parallel) {
  Work work;
  work.width = image.desc.width;
  work.height = image.desc.height;
  const int imageChannels = image.desc.channels;
  // An image of one or two channels is worked on by its first channel alone, one of four by its
  // first three; blendToImage takes the remaining channels from the source.
  work.channels = imageChannels >= 3 ? 3 : 1;
  const auto w = static_cast<std::size_t>(work.width);
  const auto wc = static_cast<std::size_t>(work.channels);
  work.samples = core::freshVector<float>(w * static_cast<std::size_t>(work.height) * wc);
  const auto channels = static_cast<std::size_t>(imageChannels);
  runRange(parallel, static_cast<std::size_t>(work.height), [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      float* row = work.samples.data() + y * w * wc;
      // Evaluated from left to right: the row inside the tile, times a full tile width, times the
      // channels. The full width is the stride also for tiles that the image's right edge cuts.
      const std::size_t tileRow = y % core::kTileSize * core::kTileSize * channels;
      for (std::size_t x0 = 0; x0 < w; x0 += core::kTileSize) {
        const float* in =
            image.tile(static_cast<int>(x0 / core::kTileSize), static_cast<int>(y / core::kTileSize))->data + tileRow;
        const std::size_t columns = std::min<std::size_t>(core::kTileSize, w - x0);
        float* to = row + x0 * wc;
        for (std::size_t x = 0; x < columns; ++x) {
          for (std::size_t c = 0; c < wc; ++c) to[x * wc + c] = encodeSigned(in[x * channels + c]);
        }
      }
    }
  });
  return work;
}

// Mixes in encoded values and decodes afterwards: strength 0 gives base, 1 gives processed, and
// 0.5 between 0.4 and 0.6 gives 0.5. base and processed must have the source's width and height
// and the same channel count, since both are read at the same index.
core::ImageBuffer blendToImage(const core::ImageBuffer& source, const Work& base, const Work& processed,
                               core::BufferPool& pool, float strength, const core::ParallelForFn& parallel) {
  core::ImageBuffer result(source.desc, pool);
  result.desc = source.desc;
  const int channels = source.desc.channels;
  const int workChannels = base.channels;
  const int across = result.tilesAcross();
  const auto tileCount = static_cast<std::size_t>(across) * static_cast<std::size_t>(result.tilesDown());
  // Tiles are disjoint, so each range writes only its own.
  runRange(parallel, tileCount, [&](std::size_t begin, std::size_t end) {
    // One tile row of blended work samples at a time, decoded together.
    std::vector<float> blended(static_cast<std::size_t>(core::kTileSize) * static_cast<std::size_t>(workChannels));
    for (std::size_t t = begin; t < end; ++t) {
      const int tx = static_cast<int>(t % static_cast<std::size_t>(across));
      const int ty = static_cast<int>(t / static_cast<std::size_t>(across));
      float* data = result.mutableTile(tx, ty)->mutableData();
      const int x0 = tx * core::kTileSize;
      const int y0 = ty * core::kTileSize;
      // Tiles at the right and bottom edges are cut to the image; their samples beyond it are not
      // written here.
      const int x1 = std::min(x0 + core::kTileSize, base.width);
      const int y1 = std::min(y0 + core::kTileSize, base.height);
      const auto wc = static_cast<std::size_t>(workChannels);
      for (int y = y0; y < y1; ++y) {
        const std::size_t rowStart = (static_cast<std::size_t>(y) * static_cast<std::size_t>(base.width) +
                                      static_cast<std::size_t>(x0)) *
                                     wc;
        const std::size_t count = static_cast<std::size_t>(x1 - x0) * wc;
        for (std::size_t i = 0; i < count; ++i) {
          const float b = base.samples[rowStart + i];
          const float p = processed.samples[rowStart + i];
          blended[i] = std::fma(strength, p - b, b);
        }
        decodeSrgbMirroredRow(blended.data(), blended.data(), count);
        for (int x = x0; x < x1; ++x) {
          const std::size_t at = rowStart + static_cast<std::size_t>(x - x0) * wc;
          float* to = data + (static_cast<std::size_t>(y - y0) * core::kTileSize + static_cast<std::size_t>(x - x0)) *
                                 static_cast<std::size_t>(channels);
          const float* decoded = blended.data() + static_cast<std::size_t>(x - x0) * wc;
          // A pixel with a non-finite sample was left alone: it keeps its own
          // samples (the round trip would turn an infinity into NaN).
          const bool keep = !finitePixel(base, at / wc);
          for (int c = 0; c < channels; ++c) {
            // Channels that the Work does not carry, such as the fourth, come straight from the
            // source and skip the encode and decode.
            to[c] = c < workChannels && !keep ? decoded[c] : source.pixel(x, y, c);
          }
        }
      }
    }
  });
  return result;
}

// Averages the absolute luminance steps separately for each of the eight positions modulo 8, per
// axis, and takes the strongest position as the grid's phase. Texture spread evenly raises all
// eight means alike and cancels out; a regular grid raises one of them. The result is in encoded
// sample units.
float estimateBlockiness(const Work& work, int* phaseX, int* phaseY) {
  *phaseX = 0;
  *phaseY = 0;
  // Too few blocks to average over. The phases are already set to 0, so the caller can read them
  // after this return as well.
  if (work.width < 32 || work.height < 32) return 0.0f;
  const auto w = static_cast<std::size_t>(work.width);
  const auto h = static_cast<std::size_t>(work.height);
  std::vector<float> lum = core::freshVector<float>(w * h);
  for (std::size_t i = 0; i < w * h; ++i) {
    const float* s = work.samples.data() + i * static_cast<std::size_t>(work.channels);
    lum[i] = work.channels == 1 ? s[0] : luminance(s[0], s[1], s[2]);
  }
  std::array<double, 8> sumX{};
  std::array<double, 8> countX{};
  std::array<double, 8> sumY{};
  std::array<double, 8> countY{};
  // A step to or from a pixel with a non-finite sample is not finite (an
  // infinite luminance minus itself is NaN) and is left out.
  for (std::size_t y = 0; y < h; ++y) {
    const float* row = lum.data() + y * w;
    for (std::size_t x = 1; x < w; ++x) {
      const float d = std::fabs(row[x] - row[x - 1]);
      if (!std::isfinite(d)) continue;
      // The step from x − 1 to x is counted under x, so the winning phase is the first column of a
      // block, which is what dctRestore takes as its grid origin.
      sumX[x % 8] += d;
      countX[x % 8] += 1.0;
    }
  }
  for (std::size_t y = 1; y < h; ++y) {
    const float* row = lum.data() + y * w;
    const float* above = row - w;
    // All steps between two rows belong to the same position y % 8, so they are summed locally and
    // added once per row.
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t x = 0; x < w; ++x) {
      const float d = std::fabs(row[x] - above[x]);
      if (!std::isfinite(d)) continue;
      sum += d;
      ++count;
    }
    sumY[y % 8] += sum;
    countY[y % 8] += static_cast<double>(count);
  }
  auto contrast = [](const std::array<double, 8>& sums, const std::array<double, 8>& counts, int* phase) {
    std::array<double, 8> means{};
    // A position whose steps were all left out has a count of 0; dividing by 1 instead gives it a
    // mean of 0.
    for (std::size_t k = 0; k < 8; ++k) means[k] = sums[k] / std::max(counts[k], 1.0);
    std::size_t best = 0;
    for (std::size_t k = 1; k < 8; ++k) {
      // The strict comparison keeps the lowest position on a tie, so a flat image reports phase 0.
      if (means[k] > means[best]) best = k;
    }
    *phase = static_cast<int>(best);
    double others = 0.0;
    for (std::size_t k = 0; k < 8; ++k) {
      if (k != best) others += means[k];
    }
    // How far the best mean stands above the average of the other seven: 0.03 at one position and
    // 0.01 elsewhere give 0.02.
    return means[best] - others / 7.0;
  };
  const double horizontal = contrast(sumX, countX, phaseX);
  const double vertical = contrast(sumY, countY, phaseY);
  const double b = 0.5 * (horizontal + vertical);
  // The best mean is at least the average of the others, so a negative value can come from
  // rounding alone.
  return static_cast<float>(b < 0.0 ? 0.0 : b);
}

bool hasNonFiniteSample(const Work& work) noexcept {
  return !std::all_of(work.samples.begin(), work.samples.end(), [](float v) { return std::isfinite(v); });
}

Work copyOfWork(const Work& work) {
  Work copy{work.width, work.height, work.channels, core::freshVector<float>(work.samples.size())};
  std::copy(work.samples.begin(), work.samples.end(), copy.samples.begin());
  return copy;
}

// Transforms the image in blocks on sixteen grids, shifted by 0, 2, 4 and 6 along each axis from
// the given phase, zeroes the small coefficients and averages the sixteen results per pixel.
// Averaging over the shifts keeps the filter from leaving block edges of its own. The phases must
// not be negative, or the block positions would start before the planes' margin.
Work dctRestore(const Work& work, float threshold, int phaseX, int phaseY, const core::ParallelForFn& parallelFor) {
  Work result = copyOfWork(work);
  const int width = work.width;
  const int height = work.height;
  if (width < 1 || height < 1) return result;
  // A block transform needs every sample of its block, so a pixel with a
  // non-finite sample enters as a copy of a finite neighbour and is not
  // written back.
  const bool nonFinite = hasNonFiniteSample(work);
  const Work filled = nonFinite ? withNonFinitePixelsFilled(work) : Work{};
  const Work& source = nonFinite ? filled : work;
  const int planesCount = work.channels;
  // A margin of 8 mirrored samples on each side lets blocks that start up to 8 before the image,
  // or end up to 7 past it, be read without clamping.
  const int pw = width + 16;
  const int ph = height + 16;
  const auto planeSize = static_cast<std::size_t>(pw) * static_cast<std::size_t>(ph);
  std::vector<float> planes = core::freshVector<float>(planeSize * static_cast<std::size_t>(planesCount));
  for (int py = 0; py < ph; ++py) {
    const int sy = mirror(py - 8, height);
    for (int px = 0; px < pw; ++px) {
      const int sx = mirror(px - 8, width);
      const float* s = source.samples.data() +
                       (static_cast<std::size_t>(sy) * static_cast<std::size_t>(width) + static_cast<std::size_t>(sx)) *
                           static_cast<std::size_t>(planesCount);
      const std::size_t at = static_cast<std::size_t>(py) * static_cast<std::size_t>(pw) + static_cast<std::size_t>(px);
      if (planesCount == 1) {
        planes[at] = s[0];
      } else {
        const float y = luminance(s[0], s[1], s[2]);
        planes[at] = y;
        // The factors bring both colour differences to about ±0.5 for samples in 0 … 1 (0.886 ·
        // 0.564 ≈ 0.5). The thresholds apply to these scaled values, and the way back must divide
        // by the same factors.
        planes[planeSize + at] = (s[2] - y) * 0.564f;
        planes[2 * planeSize + at] = (s[0] - y) * 0.713f;
      }
    }
  }
  const Block& basis = dctBasis();
  const Block& basisT = dctBasisTransposed();
  const std::size_t bands = (static_cast<std::size_t>(height) + kBandRows - 1) / kBandRows;
  runRange(parallelFor, bands, [&](std::size_t begin, std::size_t end) {
    for (std::size_t band = begin; band < end; ++band) {
      const int bandStart = static_cast<int>(band) * kBandRows;
      const int bandEnd = std::min(bandStart + kBandRows, height);
      const int bandRows = bandEnd - bandStart;
      const auto bandSize = static_cast<std::size_t>(bandRows) * static_cast<std::size_t>(width);
      // Each worker keeps its accumulator between bands: a fresh one per band
      // would pay its page faults every time.
      thread_local std::vector<float> acc;
      thread_local std::vector<float> vertical;  // 8 rows of the strip's vertical transform
      thread_local std::vector<float> grids;     // 8 rows: the horizontal inverses of the four grids
      // The accumulator is summed into by all grids and so cleared for each band. The other two
      // are cleared at each strip, so setting their size is enough here.
      acc.assign(bandSize * static_cast<std::size_t>(planesCount), 0.0f);
      vertical.resize(static_cast<std::size_t>(8) * static_cast<std::size_t>(pw));
      grids.resize(static_cast<std::size_t>(8) * static_cast<std::size_t>(width));
      for (int c = 0; c < planesCount; ++c) {
        // Colour is smoothed harder than luminance: a threshold of 0.02 gives a limit of 0.05 for
        // plane 0 and 0.16 for the colour planes.
        const float limit = (c == 0 ? 2.5f : 8.0f) * threshold;
        const float* plane = planes.data() + planeSize * static_cast<std::size_t>(c);
        float* sum = acc.data() + bandSize * static_cast<std::size_t>(c);
        // The 2-D transform is separable and the inverse linear, so per block
        // row the vertical forward transform runs once over the whole strip,
        // each block does only its horizontal forward and inverse, and the
        // vertical inverse runs once over the four grids' sum.
        for (int sy = 0; sy < 8; sy += 2) {
          const int oy = (phaseY + sy) % 8;
          // Starting one block early covers the rows before the grid's first whole block. With oy
          // = 2 the block at 58 spans the band edge at 64: the first band keeps its rows 58 to 63,
          // the second 64 and 65.
          for (int by = oy - 8; by < bandEnd; by += 8) {
            if (by + 8 <= bandStart) continue;
            const float* strip = plane + static_cast<std::size_t>(by + 8) * static_cast<std::size_t>(pw);
            for (int u = 0; u < 8; ++u) {
              float* to = vertical.data() + static_cast<std::size_t>(u) * static_cast<std::size_t>(pw);
              std::fill(to, to + pw, 0.0f);
              for (int y = 0; y < 8; ++y) {
                addScaled(to, strip + static_cast<std::size_t>(y) * static_cast<std::size_t>(pw), basis.v[u][y], pw);
              }
            }
            // Cleared once per strip and not per sx, because the four horizontal grids add up in
            // it before the shared vertical inverse.
            std::fill(grids.begin(), grids.end(), 0.0f);
            for (int sx = 0; sx < 8; sx += 2) {
              const int ox = (phaseX + sx) % 8;
              for (int bx = ox - 8; bx < width; bx += 8) {
                Block columns;
                for (int u = 0; u < 8; ++u) {
                  // Row u holds the strip's vertical frequency u, padded by 8 columns, so bx + 8
                  // is at least 0 even for the first block.
                  columns.v[u] = loadLanes(vertical.data() + static_cast<std::size_t>(u) * static_cast<std::size_t>(pw) +
                                           static_cast<std::size_t>(bx + 8));
                }
                Block coefficients;
                multiply(columns, basisT, coefficients);  // (C · B) · Cᵀ
                // Saved because the threshold below runs over whole rows, this lane included. DC
                // is eight times the block's mean, so at a limit of 0.05 a block with a mean below
                // 0.00625 would otherwise turn to 0.
                const float dc = coefficients.v[0][0];
                const Lanes zero = {};
                const Lanes limits = zero + limit;
                for (int u = 0; u < 8; ++u) {
                  const Lanes f = coefficients.v[u];
                  const Lanes magnitude = f < zero ? -f : f;
                  // Hard threshold: a coefficient at or above the limit keeps its full value
                  // instead of being shrunk, so strong edges hold their contrast.
                  coefficients.v[u] = magnitude < limits ? zero : f;
                }
                coefficients.v[0][0] = dc;  // the DC term is always kept
                // Undoes the horizontal transform only; the rows of columns are still vertical
                // frequencies when they go into grids.
                multiply(coefficients, basis, columns);  // F · C
                // grids has no margin, so a block that reaches past the left or right edge adds
                // just its columns inside the image.
                if (bx >= 0 && bx + 8 <= width) {
                  for (int u = 0; u < 8; ++u) {
                    float* to = grids.data() + static_cast<std::size_t>(u) * static_cast<std::size_t>(width) +
                                static_cast<std::size_t>(bx);
                    storeLanes(to, loadLanes(to) + columns.v[u]);
                  }
                } else {
                  for (int u = 0; u < 8; ++u) {
                    float* to = grids.data() + static_cast<std::size_t>(u) * static_cast<std::size_t>(width);
                    for (int x = std::max(bx, 0); x < std::min(bx + 8, width); ++x) to[x] += columns.v[u][x - bx];
                  }
                }
              }
            }
            for (int y = 0; y < 8; ++y) {
              const int row = by + y;
              // Rows outside the band belong to its neighbours, which transform this block again
              // for themselves.
              if (row < bandStart || row >= bandEnd) continue;
              float* to = sum + static_cast<std::size_t>(row - bandStart) * static_cast<std::size_t>(width);
              for (int u = 0; u < 8; ++u) {
                addScaled(to, grids.data() + static_cast<std::size_t>(u) * static_cast<std::size_t>(width),
                          basis.v[u][y], width);  // Cᵀ[y][u]
              }
            }
          }
        }
      }
      for (std::size_t i = 0; i < bandSize; ++i) {
        const std::size_t pixel = static_cast<std::size_t>(bandStart) * static_cast<std::size_t>(width) + i;
        // Keeps the original samples that copyOfWork put there; the filled-in neighbour served the
        // transform only.
        if (nonFinite && !finitePixel(work, pixel)) continue;
        float* to = result.samples.data() + pixel * static_cast<std::size_t>(planesCount);
        if (planesCount == 1) {
          // Every pixel lies in one block of each of the 4 × 4 grids, so the sum is divided by 16.
          to[0] = acc[i] * 0.0625f;
        } else {
          const float y = acc[i] * 0.0625f;
          const float cb = acc[bandSize + i] * 0.0625f;
          const float cr = acc[2 * bandSize + i] * 0.0625f;
          const float r = y + cr / 0.713f;
          const float b = y + cb / 0.564f;
          to[0] = r;
          // Solves the luminance formula for green: y = 0.4, r = 0.6 and b = 0.2 give (0.4 −
          // 0.1794 − 0.0228) / 0.587 ≈ 0.337.
          to[1] = std::fma(b, -0.114f, std::fma(r, -0.299f, y)) / 0.587f;
          to[2] = b;
        }
      }
    }
  });
  return result;
}

// Returns an empty buffer when there is too little blocking to treat, so callers must check for
// that before using the result. blockinessOut may be null; otherwise it receives the measured
// value in either case.
core::ImageBuffer classicDeblock(const core::ImageBuffer& image, core::BufferPool& pool,
                                 const core::ParallelForFn& parallelFor, float* blockinessOut, float strength) {
  const Work work = makeWork(image, parallelFor);
  int phaseX = 0;
  int phaseY = 0;
  const float blockiness = estimateBlockiness(work, &phaseX, &phaseY);
  if (blockinessOut != nullptr) *blockinessOut = blockiness;
  // Images under 32 pixels on a side measure 0 and end here too.
  if (!(blockiness >= 0.0015f)) return core::ImageBuffer{};
  // The measurement sets the filter's force, while strength acts later in the blend: a blockiness
  // of 0.01 removes luminance coefficients below 0.025 and colour ones below 0.08.
  const Work processed = dctRestore(work, blockiness, phaseX, phaseY, parallelFor);
  return blendToImage(image, work, processed, pool, strength, parallelFor);
}

}  // namespace velto::nodes::detail::restore
