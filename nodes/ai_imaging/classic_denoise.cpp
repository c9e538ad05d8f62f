#include "nodes/ai_imaging/classic_restore.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__FMA__) || defined(__AVX__)
#include <immintrin.h>
#endif

#include "core/fresh_vector.h"
#include "core/lanes.h"

namespace velto::nodes::detail::restore {

namespace {

constexpr int kBandRows = 32;
// Columns filtered at once: a band's sums, weights and distance rows of that
// many columns stay in a core's second-level cache over all the offsets of
// the search window, where rows of the whole width went out to the shared
// cache and back once per offset.
constexpr int kStripColumns = 256;
constexpr float kMinimumLevel = 0.002f;

// exp(−10 i / 2048) for i = 0 … 2047, then exp(−10), then at kNoWeight the 0
// of a distance too large to count. Each entry is the exponential of its
// float argument taken in double and rounded once to float: the same whether
// the compiler folds the loop (gcc does, correctly rounded) or the C library
// computes it at run time, whose float exponential is one unit off at
// i = 454.
constexpr int kNoWeight = 2049;
const std::array<float, kNoWeight + 1>& weightTable() {
  static const std::array<float, kNoWeight + 1> table = [] {
    auto nearestExp = [](float a) { return static_cast<float>(std::exp(static_cast<double>(a))); };
    std::array<float, kNoWeight + 1> t{};
    for (int i = 0; i < 2048; ++i) t[static_cast<std::size_t>(i)] = nearestExp(static_cast<float>(i) * -10.0f * 0.00048828125f);
    t[2048] = nearestExp(-10.0f);
    return t;
  }();
  return table;
}

inline int clampIndex(int i, int n) noexcept { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// Eight samples side by side.
using Lanes = core::FloatLanes;
using core::loadLanes;
using core::storeLanes;

// A comparison of two Lanes: all bits set in a lane where it holds.
using LaneMask = std::int32_t __attribute__((vector_size(32)));

inline bool noneSet(LaneMask m) noexcept {
#if defined(__AVX__)
  return _mm256_movemask_ps(reinterpret_cast<__m256>(m)) == 0;
#else
  for (int k = 0; k < 8; ++k) {
    if (m[k] != 0) return false;
  }
  return true;
#endif
}

struct Filter {
  int width;
  int height;
  int channels;
  std::vector<float> planes;  // the work's channels, one plane each
  // 1 for a pixel whose samples are all finite, else 0 (its plane samples are
  // 0 then); empty when every pixel is finite.
  std::vector<float> usable;
  int p;
  int s;
  float invHf2;
  float twoSigma2;
  float norm;
  const float* table;

  const float* plane(int c) const noexcept {
    return planes.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(width) *
                               static_cast<std::size_t>(height);
  }
};

// The columns x whose offset column x + dx needs no clamping: [begin, end).
struct Interior {
  int begin;
  int end;
};
inline Interior interiorColumns(int dx, int width) noexcept {
  const int begin = std::clamp(-dx, 0, width);
  const int end = std::clamp(width - dx, begin, width);
  return {begin, end};
}

// d[x − lo] = Σc (a_c[x] − b_c[clamp(x + dx)])² for the columns [lo, hi),
// fused per channel in order; a column's value is the same whichever
// columns are asked with it.
void rowDistances(const Filter& f, std::size_t rowA, std::size_t rowB, int dx, int lo, int hi, float* d) {
  const int width = f.width;
  const Interior whole = interiorColumns(dx, width);
  const int begin = std::clamp(whole.begin, lo, hi);
  const int end = std::clamp(whole.end, begin, hi);
  auto one = [&](int x) {
    const std::size_t xb = static_cast<std::size_t>(clampIndex(x + dx, width));
    float sum = 0.0f;
    for (int c = 0; c < f.channels; ++c) {
      const float* pc = f.plane(c);
      const float diff = pc[rowA + static_cast<std::size_t>(x)] - pc[rowB + xb];
      sum = std::fma(diff, diff, sum);
    }
    d[x - lo] = sum;
  };
  for (int x = lo; x < begin; ++x) one(x);
  int x = begin;
  for (; x + 8 <= end; x += 8) {
    Lanes sum = {};
    for (int c = 0; c < f.channels; ++c) {
      const float* pc = f.plane(c);
      const Lanes diff = loadLanes(pc + rowA + static_cast<std::size_t>(x)) -
                         loadLanes(pc + rowB + static_cast<std::size_t>(x + dx));
#if defined(__FMA__)
      sum = reinterpret_cast<Lanes>(_mm256_fmadd_ps(reinterpret_cast<__m256>(diff), reinterpret_cast<__m256>(diff),
                                                    reinterpret_cast<__m256>(sum)));
#else
      for (int k = 0; k < 8; ++k) sum[k] = std::fma(diff[k], diff[k], sum[k]);
#endif
    }
    storeLanes(d + (x - lo), sum);
  }
  for (; x < hi; ++x) one(x);
  if (f.usable.empty()) return;
  // A pair with an unusable pixel adds nothing to a patch distance.
  const float* a = f.usable.data() + rowA;
  const float* b = f.usable.data() + rowB;
  for (x = lo; x < hi; ++x) d[x - lo] *= a[x] * b[clampIndex(x + dx, width)];
}

// Horizontal box sums of G neighbouring distance rows over the columns
// [x0, x1) of the image: each row's sum over the clamped columns x − p …
// x + p, kept running along the row. Row l's distances of the columns
// [lo, …) are at d + l × dStride, its sums of x0 … go to h + l × hStride. A
// row's running sum starts at column 0 and goes on from `carry` in the later
// strips of the row, which gets it back at x1, so that every sum takes the
// same steps as along the whole row. The G rows' running sums are
// independent chains, so the processor overlaps them.
template <int G>
void runningBoxRows(const float* __restrict d, std::size_t dStride, int lo, float* __restrict h, std::size_t hStride,
                    int x0, int x1, int width, int p, float* __restrict carry) {
  // Unrolled, so that the running sums stay in registers.
  float running[G];
  auto at = [&](int l, int column) {
    return d[static_cast<std::size_t>(l) * dStride + static_cast<std::size_t>(column - lo)];
  };
  int x = x0;
  if (x0 == 0) {
#pragma GCC unroll 8
    for (int l = 0; l < G; ++l) running[l] = 0.0f;
    for (int j = -p; j <= p; ++j) {
      const int column = clampIndex(j, width);
#pragma GCC unroll 8
      for (int l = 0; l < G; ++l) running[l] += at(l, column);
    }
#pragma GCC unroll 8
    for (int l = 0; l < G; ++l) h[static_cast<std::size_t>(l) * hStride] = running[l];
    x = 1;
  } else {
#pragma GCC unroll 8
    for (int l = 0; l < G; ++l) running[l] = carry[l];
  }
  auto step = [&](int column, int come, int gone) {
#pragma GCC unroll 8
    for (int l = 0; l < G; ++l) {
      running[l] += at(l, come) - at(l, gone);
      h[static_cast<std::size_t>(l) * hStride + static_cast<std::size_t>(column - x0)] = running[l];
    }
  };
  // From column p + 1 up to width − p − 1 neither column needs clamping.
  const int begin = std::clamp(p + 1, x, std::max(x, x1));
  const int end = std::clamp(width - p, begin, std::max(begin, x1));
  for (; x < begin; ++x) step(x, clampIndex(x + p, width), clampIndex(x - 1 - p, width));
  for (; x < end; ++x) step(x, x + p, x - 1 - p);
  for (; x < x1; ++x) step(x, clampIndex(x + p, width), clampIndex(x - 1 - p, width));
#pragma GCC unroll 8
  for (int l = 0; l < G; ++l) carry[l] = running[l];
}

// The weights of one row from its patch distances (0 where the offset
// contributes nothing): exp(−a) from the table for a = max(d, 0) / hf² below
// 10, d the normalised distance less 2σ².
void rowWeightsOf(const Filter& f, const float* patch, float* weights, std::size_t w) {
  std::size_t x = 0;
#if defined(__AVX2__) && defined(__FMA__)
  const __m256 norm = _mm256_set1_ps(f.norm);
  const __m256 offset = _mm256_set1_ps(-f.twoSigma2);
  const __m256 invHf2 = _mm256_set1_ps(f.invHf2);
  const __m256 zero = _mm256_setzero_ps();
  for (; x + 8 <= w; x += 8) {
    const __m256 d = _mm256_fmadd_ps(_mm256_loadu_ps(patch + x), norm, offset);
    const __m256 a = _mm256_and_ps(_mm256_cmp_ps(d, zero, _CMP_GT_OQ), _mm256_mul_ps(d, invHf2));
    const __m256 inside = _mm256_cmp_ps(a, _mm256_set1_ps(10.0f), _CMP_LT_OQ);
    // Lanes from 10 up read the 0 past the table's end.
    const __m256i index = _mm256_blendv_epi8(_mm256_set1_epi32(kNoWeight),
                                             _mm256_cvttps_epi32(_mm256_mul_ps(a, _mm256_set1_ps(204.8f))),
                                             _mm256_castps_si256(inside));
    // Runs of like pixels (similar patches, weight 1; far ones, weight 0)
    // give eight equal indices, one table entry for all.
    const __m256i first = _mm256_broadcastd_epi32(_mm256_castsi256_si128(index));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(index, first)) == -1) {
      _mm256_storeu_ps(weights + x, _mm256_set1_ps(f.table[_mm256_cvtsi256_si32(index)]));
    } else {
      _mm256_storeu_ps(weights + x, _mm256_i32gather_ps(f.table, index, 4));
    }
  }
#endif
  for (; x < w; ++x) {
    const float d = std::fma(patch[x], f.norm, -f.twoSigma2);
    const float a = d > 0.0f ? d * f.invHf2 : 0.0f;
    weights[x] = a < 10.0f ? f.table[static_cast<int>(a * 204.8f)] : 0.0f;
  }
}

// The working rows of filterBand, sized for a full band and taken once per
// range of bands: a band is megabytes of rows, and fresh memory for each
// would cost page faults and a fill every time.
struct BandScratch {
  std::vector<float> sums;  // one plane per channel; summed into, so cleared per band
  std::vector<float> weights;  // summed into as well
  std::vector<float> distances;  // the rest is written before it is read
  std::vector<float> boxed;
  std::vector<float> patch;
  std::vector<float> rowWeights;
  std::vector<float> carry;  // the running box sums, by offset and distance row

  explicit BandScratch(const Filter& f) {
    const auto w = static_cast<std::size_t>(f.width);
    const auto bandPixels = static_cast<std::size_t>(kBandRows) * w;
    const auto padded = static_cast<std::size_t>(kBandRows + 2 * f.p);
    const auto strip = static_cast<std::size_t>(std::min(kStripColumns, f.width));
    const auto side = static_cast<std::size_t>(2 * f.s + 1);
    sums.resize(bandPixels * static_cast<std::size_t>(f.channels));
    weights.resize(bandPixels);
    distances.resize(padded * (strip + static_cast<std::size_t>(2 * f.p + 1)));
    boxed.resize(padded * strip);
    patch.resize(strip);
    rowWeights.resize(strip);
    carry.resize(side * side * padded);
  }
};

// One band of rows [y0, y0 + rows), rows at most kBandRows, a strip of
// columns at a time: every offset of the search window in turn, patch
// distances by running box sums, weights from the table. Each pixel takes
// the offsets in the same order, and each sum the same steps, whatever the
// strips, so the result is that of filtering whole rows.
void filterBand(const Filter& f, int y0, int rows, BandScratch& scratch, Work& result) {
  const int width = f.width;
  const int height = f.height;
  const int channels = f.channels;
  const auto w = static_cast<std::size_t>(width);
  const int p = f.p;
  const int padded = rows + 2 * p;
  const std::size_t bandPixels = static_cast<std::size_t>(rows) * w;
  std::vector<float>& sums = scratch.sums;
  std::vector<float>& weights = scratch.weights;
  float* distances = scratch.distances.data();
  float* boxed = scratch.boxed.data();
  float* patch = scratch.patch.data();
  float* rowWeights = scratch.rowWeights.data();
  std::fill_n(sums.begin(), bandPixels * static_cast<std::size_t>(channels), 0.0f);
  std::fill_n(weights.begin(), bandPixels, 0.0f);
  for (int x0 = 0; x0 < width; x0 += kStripColumns) {
    const int x1 = std::min(width, x0 + kStripColumns);
    // The distance columns the strip's box sums take in and let go.
    const int lo = std::max(0, x0 - 1 - p);
    const int hi = std::min(width, x1 + p);
    const auto dStride = static_cast<std::size_t>(hi - lo);
    const auto sw = static_cast<std::size_t>(x1 - x0);
    float* carry = scratch.carry.data();
    for (int dy = -f.s; dy <= f.s; ++dy) {
      for (int dx = -f.s; dx <= f.s; ++dx, carry += padded) {
        const Interior whole = interiorColumns(dx, width);
        const int innerBegin = std::clamp(whole.begin, x0, x1);
        const int innerEnd = std::clamp(whole.end, innerBegin, x1);
        // Per-pixel distances of the rows the patches reach.
        for (int r = 0; r < padded; ++r) {
          const int ya = clampIndex(y0 - p + r, height);
          const int yb = clampIndex(ya + dy, height);
          rowDistances(f, static_cast<std::size_t>(ya) * w, static_cast<std::size_t>(yb) * w, dx, lo, hi,
                       distances + static_cast<std::size_t>(r) * dStride);
        }
        // Their horizontal box sums, four rows at a time.
        int r = 0;
        for (; r + 4 <= padded; r += 4) {
          runningBoxRows<4>(distances + static_cast<std::size_t>(r) * dStride, dStride, lo,
                            boxed + static_cast<std::size_t>(r) * sw, sw, x0, x1, width, p, carry + r);
        }
        for (; r < padded; ++r) {
          runningBoxRows<1>(distances + static_cast<std::size_t>(r) * dStride, dStride, lo,
                            boxed + static_cast<std::size_t>(r) * sw, sw, x0, x1, width, p, carry + r);
        }
        // Vertical running sums give the patch distance per pixel.
        std::fill_n(patch, sw, 0.0f);
        for (int k = 0; k <= 2 * p; ++k) {
          const float* hrow = boxed + static_cast<std::size_t>(k) * sw;
          for (std::size_t i = 0; i < sw; ++i) patch[i] += hrow[i];
        }
        for (int t = 0; t < rows; ++t) {
          if (t > 0) {
            const float* entering = boxed + static_cast<std::size_t>(t + 2 * p) * sw;
            const float* leaving = boxed + static_cast<std::size_t>(t - 1) * sw;
            for (std::size_t i = 0; i < sw; ++i) patch[i] += entering[i] - leaving[i];
          }
          rowWeightsOf(f, patch, rowWeights, sw);
          const std::size_t offsetRow = static_cast<std::size_t>(clampIndex(y0 + t + dy, height)) * w;
          if (!f.usable.empty()) {
            // An unusable pixel is no candidate.
            const float* usable = f.usable.data() + offsetRow;
            for (int x = x0; x < x1; ++x) rowWeights[x - x0] *= usable[clampIndex(x + dx, width)];
          }
          const std::size_t bandRow = static_cast<std::size_t>(t) * w;
          float* weightRow = weights.data() + bandRow;
          // A Work has one channel or three.
          const float* from[3];
          float* to[3];
          for (int c = 0; c < channels; ++c) {
            from[c] = f.plane(c) + offsetRow;
            to[c] = sums.data() + static_cast<std::size_t>(c) * bandPixels + bandRow;
          }
          // A pixel without weight keeps its sums as they are (also when the
          // offset sample is not finite); adding its weight of 0 changes
          // nothing either.
          auto one = [&](int x) {
            const float weight = rowWeights[x - x0];
            if (!(weight > 0.0f)) return;
            weightRow[x] += weight;
            const int xb = clampIndex(x + dx, width);
            for (int c = 0; c < channels; ++c) to[c][x] = std::fma(weight, from[c][xb], to[c][x]);
          };
          for (int x = x0; x < innerBegin; ++x) one(x);
          int x = innerBegin;
          for (; x + 8 <= innerEnd; x += 8) {
            const Lanes weight = loadLanes(rowWeights + (x - x0));
            const Lanes zero = {};
            const LaneMask counts = weight > zero;
            // Eight pixels without weight, common for far patches: nothing to add.
            if (noneSet(counts)) continue;
            storeLanes(weightRow + x, loadLanes(weightRow + x) + weight);
            for (int c = 0; c < channels; ++c) {
              const Lanes sum = loadLanes(to[c] + x);
              const Lanes value = loadLanes(from[c] + x + dx);
#if defined(__FMA__)
              const Lanes fused = reinterpret_cast<Lanes>(_mm256_fmadd_ps(
                  reinterpret_cast<__m256>(weight), reinterpret_cast<__m256>(value), reinterpret_cast<__m256>(sum)));
#else
              Lanes fused;
              for (int k = 0; k < 8; ++k) fused[k] = std::fma(weight[k], value[k], sum[k]);
#endif
              storeLanes(to[c] + x, counts ? fused : sum);
            }
          }
          for (; x < x1; ++x) one(x);
        }
      }
    }
  }
  const auto ch = static_cast<std::size_t>(channels);
  const float* usable = f.usable.empty() ? nullptr : f.usable.data() + static_cast<std::size_t>(y0) * w;
  for (std::size_t i = 0; i < bandPixels; ++i) {
    if (!(weights[i] > 0.0f) || (usable != nullptr && usable[i] == 0.0f)) continue;
    float* to = result.samples.data() + (static_cast<std::size_t>(y0) * w + i) * ch;
    for (std::size_t c = 0; c < ch; ++c) to[c] = sums[c * bandPixels + i] / weights[i];
  }
}

}  // namespace

float estimateNoise(const Work& work) {
  if (work.width < 4 || work.height < 4) return 0.0f;
  const auto w = static_cast<std::size_t>(work.width);
  const auto h = static_cast<std::size_t>(work.height);
  auto lum = [&](std::size_t x, std::size_t y) {
    const float* s = work.samples.data() + (y * w + x) * static_cast<std::size_t>(work.channels);
    return work.channels == 1 ? s[0] : std::fma(0.114f, s[2], std::fma(0.299f, s[0], 0.587f * s[1]));
  };
  std::size_t step = static_cast<std::size_t>(std::sqrt(static_cast<double>(w * h) / 400000.0));
  if (step <= 1) step = 1;
  std::vector<float> coefficients;
  coefficients.reserve(((w + step - 1) / step) * ((h + step - 1) / step));
  for (std::size_t y = 0; y + 1 < h; y += step) {
    for (std::size_t x = 0; x + 1 < w; x += step) {
      const float v = std::fabs((lum(x, y) - lum(x + 1, y) - lum(x, y + 1) + lum(x + 1, y + 1)) * 0.5f);
      // A NaN sample has no place in an ordering, and an infinite one is no
      // measure of noise; both are left out.
      if (std::isfinite(v)) coefficients.push_back(v);
    }
  }
  if (coefficients.empty()) return 0.0f;
  const auto middle = coefficients.begin() + static_cast<std::ptrdiff_t>(coefficients.size() / 2);
  std::nth_element(coefficients.begin(), middle, coefficients.end());
  float sigma = *middle / 0.6745f;
  if (work.channels == 3) sigma /= 0.6686f;
  return sigma;
}

Work nonLocalMeans(const Work& work, float h, float factor, int patchRadius, int searchRadius,
                   const core::ParallelForFn& parallelFor) {
  Work result = copyOfWork(work);
  if (!(h > 1e-6f) || work.width < 2 || work.height < 2) return result;
  const float hf = std::max(h * factor, 1e-6f);
  Filter filter{work.width, work.height, work.channels, {}, {}, std::max(patchRadius, 1), std::max(searchRadius, 1),
                1.0f / (hf * hf), h * (h + h), 0.0f, weightTable().data()};
  const float patchSide = static_cast<float>(2 * filter.p + 1);
  filter.norm = 1.0f / (patchSide * patchSide * static_cast<float>(work.channels));
  const std::size_t pixels = static_cast<std::size_t>(work.width) * static_cast<std::size_t>(work.height);
  const auto ch = static_cast<std::size_t>(work.channels);
  filter.planes = core::freshVector<float>(pixels * ch);
  for (std::size_t i = 0; i < pixels; ++i) {
    for (std::size_t c = 0; c < ch; ++c) filter.planes[c * pixels + i] = work.samples[i * ch + c];
  }
  if (hasNonFiniteSample(work)) {
    filter.usable = core::freshVector<float>(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
      const bool usable = finitePixel(work, i);
      filter.usable[i] = usable ? 1.0f : 0.0f;
      if (!usable) {
        for (std::size_t c = 0; c < ch; ++c) filter.planes[c * pixels + i] = 0.0f;
      }
    }
  }
  const std::size_t bands = (static_cast<std::size_t>(work.height) + kBandRows - 1) / kBandRows;
  auto body = [&](std::size_t begin, std::size_t end) {
    BandScratch scratch(filter);
    for (std::size_t band = begin; band < end; ++band) {
      const int y0 = static_cast<int>(band) * kBandRows;
      filterBand(filter, y0, std::min(kBandRows, work.height - y0), scratch, result);
    }
  };
  if (parallelFor) {
    parallelFor(bands, body);
  } else {
    body(0, bands);
  }
  return result;
}

int denoiseSearchRadius(float renderScale) noexcept {
  float q = std::min(renderScale, 1.0f) * 5.0f;
  if (renderScale < 0.0f) q = 0.0f;
  const float rounded = std::isnan(q) ? 0.0f : std::round(q);
  const int radius = static_cast<int>(rounded);
  return radius > 2 ? radius : 2;
}

core::ImageBuffer classicDenoise(const core::ImageBuffer& image, core::BufferPool& pool,
                                 const core::ParallelForFn& parallelFor, float* noiseOut, float noiseLevel,
                                 float strength, float renderScale) {
  const Work work = makeWork(image, parallelFor);
  if (!(noiseLevel > 0.0f)) noiseLevel = estimateNoise(work);
  if (noiseOut != nullptr) *noiseOut = noiseLevel;
  if (!(noiseLevel >= kMinimumLevel)) return core::ImageBuffer{};
  const int patchRadius = noiseLevel >= 0.04f ? 2 : 1;
  const Work denoised =
      nonLocalMeans(work, noiseLevel, 0.9f, patchRadius, denoiseSearchRadius(renderScale), parallelFor);
  return blendToImage(image, work, denoised, pool, strength, parallelFor);
}

}  // namespace velto::nodes::detail::restore
