#include "nodes/ai_imaging/classic_restore.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__FMA__) || defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/fresh_vector.h"

namespace velto::nodes::detail::restore {

namespace {

constexpr int kBandRows = 32;
constexpr float kMinimumLevel = 0.002f;

// exp(−10 i / 2048) for i = 0 … 2047, then exp(−10), then at kNoWeight the 0
// of a distance too large to count.
constexpr int kNoWeight = 2049;
const std::array<float, kNoWeight + 1>& weightTable() {
  static const std::array<float, kNoWeight + 1> table = [] {
    std::array<float, kNoWeight + 1> t{};
    for (int i = 0; i < 2048; ++i) t[static_cast<std::size_t>(i)] = std::exp(static_cast<float>(i) * -10.0f * 0.00048828125f);
    t[2048] = std::exp(-10.0f);
    return t;
  }();
  return table;
}

inline int clampIndex(int i, int n) noexcept { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// Eight samples side by side.
using Lanes = float __attribute__((vector_size(32)));

inline Lanes loadLanes(const float* p) noexcept {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storeLanes(float* p, Lanes v) noexcept { std::memcpy(p, &v, sizeof v); }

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

// d[x] = Σc (a_c[x] − b_c[clamp(x + dx)])², fused per channel in order.
void rowDistances(const Filter& f, std::size_t rowA, std::size_t rowB, int dx, float* d) {
  const int width = f.width;
  const Interior inner = interiorColumns(dx, width);
  auto one = [&](int x) {
    const std::size_t xb = static_cast<std::size_t>(clampIndex(x + dx, width));
    float sum = 0.0f;
    for (int c = 0; c < f.channels; ++c) {
      const float* pc = f.plane(c);
      const float diff = pc[rowA + static_cast<std::size_t>(x)] - pc[rowB + xb];
      sum = std::fma(diff, diff, sum);
    }
    d[x] = sum;
  };
  for (int x = 0; x < inner.begin; ++x) one(x);
  int x = inner.begin;
  for (; x + 8 <= inner.end; x += 8) {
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
    storeLanes(d + x, sum);
  }
  for (; x < width; ++x) one(x);
  if (f.usable.empty()) return;
  // A pair with an unusable pixel adds nothing to a patch distance.
  const float* a = f.usable.data() + rowA;
  const float* b = f.usable.data() + rowB;
  for (x = 0; x < width; ++x) d[x] *= a[x] * b[clampIndex(x + dx, width)];
}

// Horizontal box sums of G neighbouring distance rows (row l at d + l × width)
// into h: each row's sum over the clamped columns x − p … x + p, kept running
// along the row. The G rows' running sums are independent chains, so the
// processor overlaps them; each row takes the same steps as alone.
template <int G>
void runningBoxRows(const float* __restrict d, float* __restrict h, int width, int p) {
  const auto w = static_cast<std::size_t>(width);
  // Unrolled, so that the running sums stay in registers.
  float running[G];
#pragma GCC unroll 8
  for (int l = 0; l < G; ++l) running[l] = 0.0f;
  for (int j = -p; j <= p; ++j) {
    const auto at = static_cast<std::size_t>(clampIndex(j, width));
#pragma GCC unroll 8
    for (int l = 0; l < G; ++l) running[l] += d[static_cast<std::size_t>(l) * w + at];
  }
#pragma GCC unroll 8
  for (int l = 0; l < G; ++l) h[static_cast<std::size_t>(l) * w] = running[l];
  auto step = [&](int x, int come, int gone) {
#pragma GCC unroll 8
    for (int l = 0; l < G; ++l) {
      const float* row = d + static_cast<std::size_t>(l) * w;
      running[l] += row[come] - row[gone];
      h[static_cast<std::size_t>(l) * w + static_cast<std::size_t>(x)] = running[l];
    }
  };
  // From x = p + 1 up to width − p − 1 neither column needs clamping.
  const int begin = std::min(p + 1, width);
  const int end = std::max(width - p, begin);
  int x = 1;
  for (; x < begin; ++x) step(x, clampIndex(x + p, width), clampIndex(x - 1 - p, width));
  for (; x < end; ++x) step(x, x + p, x - 1 - p);
  for (; x < width; ++x) step(x, clampIndex(x + p, width), clampIndex(x - 1 - p, width));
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
    alignas(32) std::int32_t at[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
    for (std::size_t l = 0; l < 8; ++l) weights[x + l] = f.table[at[l]];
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

  explicit BandScratch(const Filter& f) {
    const auto w = static_cast<std::size_t>(f.width);
    const auto bandPixels = static_cast<std::size_t>(kBandRows) * w;
    const auto padded = static_cast<std::size_t>(kBandRows + 2 * f.p);
    sums.resize(bandPixels * static_cast<std::size_t>(f.channels));
    weights.resize(bandPixels);
    distances.resize(padded * w);
    boxed.resize(padded * w);
    patch.resize(w);
    rowWeights.resize(w);
  }
};

// One band of rows [y0, y0 + rows), rows at most kBandRows: every offset of
// the search window in turn, patch distances by running box sums, weights
// from the table.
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
  std::vector<float>& distances = scratch.distances;
  std::vector<float>& boxed = scratch.boxed;
  std::vector<float>& patch = scratch.patch;
  std::vector<float>& rowWeights = scratch.rowWeights;
  std::fill_n(sums.begin(), bandPixels * static_cast<std::size_t>(channels), 0.0f);
  std::fill_n(weights.begin(), bandPixels, 0.0f);
  for (int dy = -f.s; dy <= f.s; ++dy) {
    for (int dx = -f.s; dx <= f.s; ++dx) {
      const Interior inner = interiorColumns(dx, width);
      // Per-pixel distances of the rows the patches reach.
      for (int r = 0; r < padded; ++r) {
        const int ya = clampIndex(y0 - p + r, height);
        const int yb = clampIndex(ya + dy, height);
        float* d = distances.data() + static_cast<std::size_t>(r) * w;
        rowDistances(f, static_cast<std::size_t>(ya) * w, static_cast<std::size_t>(yb) * w, dx, d);
      }
      // Their horizontal box sums, four rows at a time.
      int r = 0;
      for (; r + 4 <= padded; r += 4) {
        runningBoxRows<4>(distances.data() + static_cast<std::size_t>(r) * w,
                          boxed.data() + static_cast<std::size_t>(r) * w, width, p);
      }
      for (; r < padded; ++r) {
        runningBoxRows<1>(distances.data() + static_cast<std::size_t>(r) * w,
                          boxed.data() + static_cast<std::size_t>(r) * w, width, p);
      }
      // Vertical running sums give the patch distance per pixel.
      std::fill(patch.begin(), patch.end(), 0.0f);
      for (int r = 0; r <= 2 * p; ++r) {
        const float* hrow = boxed.data() + static_cast<std::size_t>(r) * w;
        for (std::size_t x = 0; x < w; ++x) patch[x] += hrow[x];
      }
      for (int t = 0; t < rows; ++t) {
        if (t > 0) {
          const float* entering = boxed.data() + static_cast<std::size_t>(t + 2 * p) * w;
          const float* leaving = boxed.data() + static_cast<std::size_t>(t - 1) * w;
          for (std::size_t x = 0; x < w; ++x) patch[x] += entering[x] - leaving[x];
        }
        rowWeightsOf(f, patch.data(), rowWeights.data(), w);
        const std::size_t offsetRow = static_cast<std::size_t>(clampIndex(y0 + t + dy, height)) * w;
        if (!f.usable.empty()) {
          // An unusable pixel is no candidate.
          const float* usable = f.usable.data() + offsetRow;
          for (int x = 0; x < width; ++x) rowWeights[static_cast<std::size_t>(x)] *= usable[clampIndex(x + dx, width)];
        }
        const std::size_t bandRow = static_cast<std::size_t>(t) * w;
        float* weightRow = weights.data() + bandRow;
        for (std::size_t x = 0; x < w; ++x) weightRow[x] += rowWeights[x];
        for (int c = 0; c < channels; ++c) {
          const float* from = f.plane(c) + offsetRow;
          float* to = sums.data() + static_cast<std::size_t>(c) * bandPixels + bandRow;
          // A pixel without weight keeps its sum as it is (also when the
          // offset sample is not finite).
          auto one = [&](int x) {
            const float weight = rowWeights[static_cast<std::size_t>(x)];
            if (weight > 0.0f) to[x] = std::fma(weight, from[clampIndex(x + dx, width)], to[x]);
          };
          for (int x = 0; x < inner.begin; ++x) one(x);
          int x = inner.begin;
          for (; x + 8 <= inner.end; x += 8) {
            const Lanes weight = loadLanes(rowWeights.data() + x);
            const Lanes sum = loadLanes(to + x);
            const Lanes value = loadLanes(from + x + dx);
#if defined(__FMA__)
            const Lanes fused = reinterpret_cast<Lanes>(_mm256_fmadd_ps(
                reinterpret_cast<__m256>(weight), reinterpret_cast<__m256>(value), reinterpret_cast<__m256>(sum)));
#else
            Lanes fused;
            for (int k = 0; k < 8; ++k) fused[k] = std::fma(weight[k], value[k], sum[k]);
#endif
            const Lanes zero = {};
            storeLanes(to + x, weight > zero ? fused : sum);
          }
          for (; x < width; ++x) one(x);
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
