/*
 * Smooths an image while keeping edges by working in a coarse three-dimensional grid whose axes
 * are x, y and a pixel's brightness-like range value. applyBilateralGridCpu gathers the tiles into
 * a dense array, sizes the grid, splats each finite pixel into its eight surrounding cells, blurs
 * the grid along each axis and reads the result back at the pixel's own position. A cell holds one
 * weighted sum per channel followed by the sum of the weights, and the division by that weight
 * comes last. Splatting and reading back both place pixels with gridCorner and must keep doing so.
 * Pixels with a non-finite sample stay out of the grid and are copied through.
 */
#include "nodes/filter/bilateral_grid.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/dense_image.h"
#include "core/tile_loop.h"

namespace velto::nodes::detail {

namespace {

// Image rows per parallel splat task; the grid bands are derived from the same number.
constexpr int kSlabRows = 128;
// At or below this accumulated weight a pixel keeps its source value instead of being divided by
// almost nothing.
constexpr double kMinWeight = 1e-9;

// Lowers (IsMax false) or raises the shared extremum to v.
template <bool IsMax>
void mergeExtremum(std::atomic<float>& shared, float v) {
  float current = shared.load(std::memory_order_relaxed);
  // A failed exchange reloads current with the value now stored, so v is tested again against it;
  // the loop ends without a store once v is no longer an improvement.
  while (IsMax ? v > current : v < current) {
    if (shared.compare_exchange_weak(current, v, std::memory_order_relaxed)) return;
  }
}

// A pixel's grid position: the lower corner of its cell, clamped so the upper
// corner stays inside, and the fractions taken from the unclamped floors.
struct GridCorner {
  int ix, iy, iz;
  double fx, fy, fz;
};

// The offset of 2 leaves a margin of cells before the first pixel and the lowest range value. With
// a step of 2, x = 5 lands at 4.5: lower corner 4, fraction 0.5.
inline GridCorner gridCorner(const BilateralGridLayout& g, int x, int y, float v) {
  const double gx = static_cast<double>(x) / g.spatialStep + 2.0;
  const double gy = static_cast<double>(y) / g.spatialStep + 2.0;
  const double gz = (static_cast<double>(v) - g.rangeMin) / g.rangeStep + 2.0;
  const double bx = std::floor(gx);
  const double by = std::floor(gy);
  const double bz = std::floor(gz);
  return {std::clamp(static_cast<int>(bx), 0, g.width - 2), std::clamp(static_cast<int>(by), 0, g.height - 2),
          std::clamp(static_cast<int>(bz), 0, g.depth - 2), gx - bx, gy - by, gz - bz};
}

// x varies fastest, then y, then z. In a grid 10 wide and 8 high with 4 values per cell, cell (3,
// 2, 1) starts at ((1 · 8 + 2) · 10 + 3) · 4 = 412. The factors are widened before multiplying, so
// large grids do not overflow int.
inline std::size_t cellIndex(const BilateralGridLayout& g, int x, int y, int z, int valuesPerCell) {
  return ((static_cast<std::size_t>(z) * static_cast<std::size_t>(g.height) + static_cast<std::size_t>(y)) *
              static_cast<std::size_t>(g.width) +
          static_cast<std::size_t>(x)) *
         static_cast<std::size_t>(valuesPerCell);
}

// Splats rows [y0, y1) of the image, adding only the corners whose grid row
// lies in [bandLo, bandHi).
void splatRows(const std::vector<float>& pixels, const std::vector<float>& range, int width, int channels,
               const BilateralGridLayout& g, BilateralGridValues& grid, int y0, int y1, int bandLo, int bandHi) {
  // The extra value per cell, at index channels, is the weight sum.
  const int vpc = channels + 1;
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t p = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
      const float v = range[p];
      if (!(v == v)) continue;  // a pixel with a non-finite sample
      const GridCorner k = gridCorner(g, x, y, v);
      const float* s = pixels.data() + p * static_cast<std::size_t>(channels);
      for (int b = 0; b < 2; ++b) {
        const int cy = k.iy + b;
        // A pixel whose two grid rows fall into different bands is visited by the tasks of both,
        // and each adds only its own half. This keeps concurrent tasks off each other's cells
        // without locks.
        if (cy < bandLo || cy >= bandHi) continue;
        for (int d = 0; d < 2; ++d) {
          for (int a = 0; a < 2; ++a) {
            // Trilinear weights: the eight of them add up to 1, so a pixel contributes one unit of
            // weight in total. Fractions 0.25, 0.5 and 0 give the lowest corner 0.75 · 0.5 · 1 =
            // 0.375.
            const double w = (a ? k.fx : 1.0 - k.fx) * (b ? k.fy : 1.0 - k.fy) * (d ? k.fz : 1.0 - k.fz);
            double* cell = grid.data() + cellIndex(g, k.ix + a, cy, k.iz + d, vpc);
            for (int c = 0; c < channels; ++c) cell[c] = std::fma(w, static_cast<double>(s[c]), cell[c]);
            cell[channels] += w;
          }
        }
      }
    }
  }
}

// The normalised Gaussian of σ cells over ⌈3σ⌉ taps on each side.
std::vector<float> gridKernel(double sigma, int& radius) {
  // Also handed back to the caller, which needs it for the blur pass: a sigma of 3 cells gives
  // radius 9 and 19 taps.
  radius = static_cast<int>(std::ceil(3.0 * sigma));
  std::vector<double> taps(2 * static_cast<std::size_t>(radius) + 1);
  double sum = 0.0;
  for (int k = -radius; k <= radius; ++k) {
    taps[static_cast<std::size_t>(k + radius)] = std::exp(-static_cast<double>(k) * k / (2.0 * sigma * sigma));
    sum += taps[static_cast<std::size_t>(k + radius)];
  }
  std::vector<float> kernel(taps.size());
  for (std::size_t i = 0; i < taps.size(); ++i) {
    const auto stored = static_cast<float>(taps[i]);
    // Rounding leaves the taps summing only approximately to 1. That does no harm to the result,
    // because channel sums and weights go through the same kernel and the common factor cancels in
    // the final division.
    kernel[i] = static_cast<float>(static_cast<double>(stored) / sum);
  }
  return kernel;
}

core::ImageBuffer copyOf(runtime::EvalContext& ctx, const core::ImageBuffer& image) {
  core::ImageBuffer out(image.desc, ctx.bufferPool());
  if (!imageHasTiles(image)) return out;
  // The tile handles are assigned rather than the samples copied, so the result refers to the same
  // tiles as the image.
  for (std::size_t i = 0; i < out.tiles.size(); ++i) out.tiles[i] = image.tiles[i];
  return out;
}

}  // namespace

// Chooses cell sizes of a third of each sigma, then enlarges them where the grid would grow too
// big. The steps are final before the sigmas in cells and the dimensions are derived from them, so
// that order matters.
BilateralGridLayout bilateralGridLayout(int w, int h, double rangeMin, double rangeMax, double sigmaSpatial,
                                        double sigmaRange) {
  BilateralGridLayout g;
  // Happens when no pixel was finite and the extremes still have their starting values; the extent
  // then becomes 0.
  if (rangeMax < rangeMin) rangeMax = rangeMin;
  const double extent = std::max(rangeMax - rangeMin, 0.0);
  g.rangeMin = rangeMin;
  g.spatialStep = sigmaSpatial / 3.0;
  // Limits the longer side to 512 steps. For 1024 × 768 and sigma 3 the step rises from 1 to 2,
  // giving a grid of 516 × 388 cells.
  g.spatialStep = std::max(g.spatialStep, static_cast<double>(std::max(w, h)) * 0.001953125);
  g.spatialStep = std::max(g.spatialStep, 0.001);
  g.rangeStep = sigmaRange / 3.0;
  // Limits the range axis to 64 steps: extent 1 with sigma 0.03 raises the step from 0.01 to 1/64,
  // for a depth of 69.
  g.rangeStep = std::max(g.rangeStep, extent * 0.015625);
  g.rangeStep = std::max(g.rangeStep, 0.001);
  // Measured in the final steps, so a coarser grid gets a shorter kernel while the blur keeps its
  // width in pixels.
  g.spatialSigmaCells = sigmaSpatial / g.spatialStep;
  g.rangeSigmaCells = sigmaRange / g.rangeStep;
  // The last pixel's lower corner is at the floor plus 2 and its upper corner at the floor plus 3;
  // five extra cells leave one spare beyond that.
  g.width = static_cast<int>(std::floor(static_cast<double>(w - 1) / g.spatialStep)) + 5;
  g.height = static_cast<int>(std::floor(static_cast<double>(h - 1) / g.spatialStep)) + 5;
  g.depth = static_cast<int>(std::floor(extent / g.rangeStep)) + 5;
  return g;
}

// Adds to the grid, which must therefore be zeroed beforehand. Each task owns a band of grid rows
// and reads all image rows that touch it, in ascending order, so a cell receives its pixels in the
// same order as in the serial case.
void splatBilateralGridParallel(runtime::EvalContext& ctx, const std::vector<float>& pixels,
                                const std::vector<float>& range, int width, int height, int channels,
                                const BilateralGridLayout& layout, BilateralGridValues& grid) {
  const int slabs = (height + kSlabRows - 1) / kSlabRows;
  if (slabs < 2) {
    splatRows(pixels, range, width, channels, layout, grid, 0, height, 0, layout.height);
    return;
  }
  const double step = layout.spatialStep;
  std::vector<int> bands(static_cast<std::size_t>(slabs) + 1);
  bands[0] = 0;
  for (int i = 1; i < slabs; ++i) {
    // The band starts at the lower grid row of the slab's first image row. With step 2, slab 1
    // starts at row 128 and grid row 128 / 2 + 2 = 66.
    const double b = std::floor(static_cast<double>(i) * kSlabRows / step + 2.0);
    bands[static_cast<std::size_t>(i)] = static_cast<int>(std::clamp(b, 0.0, static_cast<double>(layout.height - 2)));
  }
  bands[static_cast<std::size_t>(slabs)] = layout.height;
  ctx.parallelFor(static_cast<std::size_t>(slabs), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const int lo = bands[i];
      const int hi = bands[i + 1];
      // With steps larger than a slab, neighbouring slabs can start in the same grid row. The
      // empty band is skipped, and the later slab that owns the row reaches back for these pixels.
      if (lo >= hi) continue;
      const int slab = static_cast<int>(i);
      const int last = std::min((slab + 1) * kSlabRows, height);
      int first = slab * kSlabRows;
      // Pixels above the slab can still reach row lo through their upper corner, so reading starts
      // where the lower corner is lo − 1, less two rows of slack for rounding. For lo = 66 and
      // step 2 that is 63 · 2 − 2 = 124 instead of 128.
      if (lo >= 1) {
        const double t = std::floor(static_cast<double>((lo - 1) - 2) * step);
        first = t < 2.0 ? 0 : std::min(first, static_cast<int>(t) - 2);
      }
      splatRows(pixels, range, width, channels, layout, grid, first, last, lo, hi);
    }
  });
}

// Convolves the grid along one axis, repeating the end cells beyond the border. Target is
// overwritten completely, so it needs no clearing, but it must not be the source: the y and range
// branch clears a target row before reading its source rows.
void blurBilateralGridPass(runtime::EvalContext& ctx, const BilateralGridValues& source, BilateralGridValues& target,
                           const std::vector<float>& kernel, int gridWidth, int gridHeight, int gridDepth,
                           int valuesPerCell, int radius, BilateralGridAxis axis) {
  const auto vpc = static_cast<std::size_t>(valuesPerCell);
  const auto gw = static_cast<std::size_t>(gridWidth);
  const auto gh = static_cast<std::size_t>(gridHeight);
  const auto gd = static_cast<std::size_t>(gridDepth);
  const auto r = static_cast<std::size_t>(radius);
  if (gw == 0 || gh == 0 || gd == 0) return;
  const std::size_t rowValues = gw * vpc;  // one grid row: every x of one (y, z)
  if (axis == BilateralGridAxis::X) {
    ctx.parallelFor(gd * gh, [&](std::size_t begin, std::size_t end) {
      std::vector<double> padded((gw + 2 * r) * vpc);
      for (std::size_t line = begin; line < end; ++line) {
        const double* in = source.data() + line * rowValues;
        for (std::size_t j = 0; j < gw + 2 * r; ++j) {
          // The comparison avoids unsigned wraparound on the left. For 4 cells and radius 2 the
          // padded line takes cells 0, 0, 0, 1, 2, 3, 3, 3.
          const std::size_t p = std::min(j > r ? j - r : 0, gw - 1);
          std::copy(in + p * vpc, in + p * vpc + vpc, padded.data() + j * vpc);
        }
        double* out = target.data() + line * rowValues;
        for (std::size_t p = 0; p < gw; ++p) {
          for (std::size_t v = 0; v < vpc; ++v) {
            double acc = 0.0;
            for (std::size_t t = 0; t <= 2 * r; ++t) {
              acc = std::fma(static_cast<double>(kernel[t]), padded[(p + t) * vpc + v], acc);
            }
            out[p * vpc + v] = acc;
          }
        }
      }
    });
    return;
  }
  // Along y or the range axis the lines of one grid row lie side by side:
  // each output row is the weighted sum of whole source rows, tap by tap,
  // every cell still adding its taps in kernel order.
  const bool alongY = axis == BilateralGridAxis::Y;
  const std::size_t length = alongY ? gh : gd;
  ctx.parallelFor(gd * gh, [&](std::size_t begin, std::size_t end) {
    for (std::size_t row = begin; row < end; ++row) {
      // Rows are numbered z · gh + y, the order cellIndex lays them out in.
      const std::size_t z = row / gh;
      const std::size_t y = row % gh;
      const std::size_t p = alongY ? y : z;
      double* out = target.data() + row * rowValues;
      std::fill(out, out + rowValues, 0.0);
      for (std::size_t t = 0; t <= 2 * r; ++t) {
        const std::size_t q = std::min(p + t > r ? p + t - r : 0, length - 1);
        // Along y the source row stays within the same z; along the range axis y is fixed and the
        // tap moves a whole layer.
        const std::size_t from = alongY ? z * gh + q : q * gh + y;
        const double* in = source.data() + from * rowValues;
        const auto k = static_cast<double>(kernel[t]);
        for (std::size_t i = 0; i < rowValues; ++i) out[i] = std::fma(k, in[i], out[i]);
      }
    }
  });
}

// Runs the whole filter and returns a new image of the same size and channels. An image without
// tiles, or a sigma that is zero, negative or NaN, yields a plain copy.
core::ImageBuffer applyBilateralGridCpu(runtime::EvalContext& ctx, const core::ImageBuffer& image,
                                        double sigmaSpatial, double sigmaRange) {
  const int w = image.desc.width;
  const int h = image.desc.height;
  const int c = image.desc.channels;
  if (!imageHasTiles(image) || !(sigmaSpatial > 0.0) || !(sigmaRange > 0.0)) return copyOf(ctx, image);
  // Sigmas beyond this give the same one-cell grid as an infinite one.
  constexpr double kLargestSigma = 1e300;
  // Without the cap an infinite sigma would be divided by an infinite step, and the sigma in cells
  // would be NaN.
  sigmaSpatial = std::min(sigmaSpatial, kLargestSigma);
  sigmaRange = std::min(sigmaRange, kLargestSigma);

  // 1. Gather: the pixels, their range values (NaN marks a pixel with a
  // non-finite sample) and the extremes of the finite ones.
  const auto pixelCount = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::vector<float> pixels = freshSampleVector(denseSampleCount(w, h, c));
  std::vector<float> range = freshSampleVector(pixelCount);
  // Only the first three channels at most decide how similar two pixels are; a fourth is still
  // filtered with them. Samples 0.2, 0.4, 0.6 and 1 give the range value 0.4.
  const int rangeChannels = std::min(c, 3);
  std::atomic<float> sharedMin{std::numeric_limits<float>::max()};
  std::atomic<float> sharedMax{-std::numeric_limits<float>::max()};
  ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
    copyTilesToDense(image, pixels.data(), static_cast<int>(begin), static_cast<int>(end));
    float lo = std::numeric_limits<float>::max();
    float hi = -std::numeric_limits<float>::max();
    for (std::size_t p = begin * static_cast<std::size_t>(w); p < end * static_cast<std::size_t>(w); ++p) {
      const float* s = pixels.data() + p * static_cast<std::size_t>(c);
      bool finite = true;
      for (int k = 0; k < c; ++k) finite = finite && std::isfinite(s[k]);
      if (!finite) {
        range[p] = std::numeric_limits<float>::quiet_NaN();
        continue;
      }
      // Summed in double, so three very large floats cannot overflow and the mean of finite
      // samples stays finite. NaN in range is thus a reliable marker.
      double sum = 0.0;
      for (int k = 0; k < rangeChannels; ++k) sum += static_cast<double>(s[k]);
      const auto v = static_cast<float>(sum / rangeChannels);
      range[p] = v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    // The local extremes are merged once per chunk, which keeps the shared atomics out of the
    // pixel loop.
    mergeExtremum<false>(sharedMin, lo);
    mergeExtremum<true>(sharedMax, hi);
  });

  // 2. Layout and grids.
  const BilateralGridLayout g = bilateralGridLayout(w, h, static_cast<double>(sharedMin.load()),
                                                    static_cast<double>(sharedMax.load()), sigmaSpatial, sigmaRange);
  const int vpc = c + 1;
  const std::size_t gridSize = static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height) *
                               static_cast<std::size_t>(g.depth) * static_cast<std::size_t>(vpc);
  // Zeroed in parallel: the first writes to a fresh grid also map its pages.
  BilateralGridValues grid(gridSize);
  constexpr std::size_t kChunk = std::size_t{1} << 18;
  ctx.parallelFor((gridSize + kChunk - 1) / kChunk, [&](std::size_t begin, std::size_t end) {
    // The last chunk is cut at gridSize, since the chunk count is rounded up.
    std::fill(grid.data() + begin * kChunk, grid.data() + std::min(end * kChunk, gridSize), 0.0);
  });

  // 3. Splat.
  splatBilateralGridParallel(ctx, pixels, range, w, h, c, g, grid);

  // 4, 5. Blur along x, y and the range axis.
  BilateralGridValues second(gridSize);  // every cell written by the first pass
  int spatialRadius = 0;
  int rangeRadius = 0;
  const std::vector<float> spatialKernel = gridKernel(g.spatialSigmaCells, spatialRadius);
  const std::vector<float> rangeKernel = gridKernel(g.rangeSigmaCells, rangeRadius);
  // The passes alternate between the two grids, grid to second, back to grid, and again to second,
  // so the finished values end up in second.
  blurBilateralGridPass(ctx, grid, second, spatialKernel, g.width, g.height, g.depth, vpc, spatialRadius,
                        BilateralGridAxis::X);
  blurBilateralGridPass(ctx, second, grid, spatialKernel, g.width, g.height, g.depth, vpc, spatialRadius,
                        BilateralGridAxis::Y);
  blurBilateralGridPass(ctx, grid, second, rangeKernel, g.width, g.height, g.depth, vpc, rangeRadius,
                        BilateralGridAxis::Range);
  // Swapping with an empty temporary gives up the first grid's storage before the output image is
  // created.
  BilateralGridValues().swap(grid);

  // 6, 7. Slice straight into the tiles of the result.
  core::ImageBuffer out = newImageLike(ctx, image, c);
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    // Room for four channels and the weight, so the image may have at most four channels.
    double sums[5];
    for (int y = 0; y < tile.rows; ++y) {
      const int iy = tile.y0 + y;
      for (int x = 0; x < tile.columns; ++x) {
        const int ix = tile.x0 + x;
        const std::size_t p =
            static_cast<std::size_t>(iy) * static_cast<std::size_t>(w) + static_cast<std::size_t>(ix);
        const float* s = pixels.data() + p * static_cast<std::size_t>(c);
        float* o = tile.out + tileOffset(x, y, c);
        const float v = range[p];
        if (!(v == v)) {
          std::copy(s, s + c, o);
          continue;
        }
        // The same position the pixel was splatted at, so it reads back the blurred neighbourhood
        // of its own place and range value.
        const GridCorner k = gridCorner(g, ix, iy, v);
        std::fill(sums, sums + vpc, 0.0);
        for (int d = 0; d < 2; ++d) {
          for (int b = 0; b < 2; ++b) {
            for (int a = 0; a < 2; ++a) {
              const double wgt = (a ? k.fx : 1.0 - k.fx) * (b ? k.fy : 1.0 - k.fy) * (d ? k.fz : 1.0 - k.fz);
              const double* cell = second.data() + cellIndex(g, k.ix + a, k.iy + b, k.iz + d, vpc);
              for (int j = 0; j < vpc; ++j) sums[j] = std::fma(wgt, cell[j], sums[j]);
            }
          }
        }
        if (sums[c] <= kMinWeight) {
          std::copy(s, s + c, o);
          continue;
        }
        // Dividing by the weight turns the sum into an average: a channel sum of 1.2 over weight 3
        // gives 0.4. Neighbours across an edge lie far away on the range axis and so add little to
        // either.
        for (int j = 0; j < c; ++j) o[j] = static_cast<float>(sums[j] / sums[c]);
      }
    }
  });
  return out;
}

}  // namespace velto::nodes::detail
