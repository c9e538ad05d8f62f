#include "nodes/ai_imaging/classic_restore.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace velto::nodes::detail::restore {

namespace {

constexpr int kBandRows = 32;
constexpr float kMinimumLevel = 0.002f;

// exp(−10 i / 2048) for i = 0 … 2047, then exp(−10).
const std::array<float, 2049>& weightTable() {
  static const std::array<float, 2049> table = [] {
    std::array<float, 2049> t{};
    for (int i = 0; i < 2048; ++i) t[static_cast<std::size_t>(i)] = std::exp(static_cast<float>(i) * -10.0f * 0.00048828125f);
    t[2048] = std::exp(-10.0f);
    return t;
  }();
  return table;
}

inline int clampIndex(int i, int n) noexcept { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

struct Filter {
  const Work& work;
  int p;
  int s;
  float invHf2;
  float twoSigma2;
  float norm;
  const float* table;
};

// One band of rows [y0, y0 + rows): every offset of the search window in
// turn, patch distances by running box sums, weights from the table.
void filterBand(const Filter& f, int y0, int rows, Work& result) {
  const Work& work = f.work;
  const int width = work.width;
  const int height = work.height;
  const int channels = work.channels;
  const auto w = static_cast<std::size_t>(width);
  const auto ch = static_cast<std::size_t>(channels);
  const int p = f.p;
  const int padded = rows + 2 * p;
  std::vector<float> sums(static_cast<std::size_t>(rows) * w * ch, 0.0f);
  std::vector<float> weights(static_cast<std::size_t>(rows) * w, 0.0f);
  std::vector<float> distances(static_cast<std::size_t>(padded) * w, 0.0f);
  std::vector<float> boxed(static_cast<std::size_t>(padded) * w, 0.0f);
  std::vector<float> patch(w, 0.0f);
  const float* samples = work.samples.data();
  for (int dy = -f.s; dy <= f.s; ++dy) {
    for (int dx = -f.s; dx <= f.s; ++dx) {
      // Per-pixel distances of the rows the patches reach.
      for (int r = 0; r < padded; ++r) {
        const int ya = clampIndex(y0 - p + r, height);
        const int yb = clampIndex(ya + dy, height);
        const float* a = samples + static_cast<std::size_t>(ya) * w * ch;
        const float* b = samples + static_cast<std::size_t>(yb) * w * ch;
        float* d = distances.data() + static_cast<std::size_t>(r) * w;
        for (int x = 0; x < width; ++x) {
          const int xb = clampIndex(x + dx, width);
          const float* pa = a + static_cast<std::size_t>(x) * ch;
          const float* pb = b + static_cast<std::size_t>(xb) * ch;
          float sum = 0.0f;
          for (int c = 0; c < channels; ++c) {
            const float diff = pa[c] - pb[c];
            sum = std::fma(diff, diff, sum);
          }
          d[x] = sum;
        }
        // Horizontal box sums with clamped indices, kept running.
        float* hrow = boxed.data() + static_cast<std::size_t>(r) * w;
        float running = 0.0f;
        for (int j = -p; j <= p; ++j) running += d[clampIndex(j, width)];
        hrow[0] = running;
        for (int x = 1; x < width; ++x) {
          running += d[clampIndex(x + p, width)] - d[clampIndex(x - 1 - p, width)];
          hrow[x] = running;
        }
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
        const int yb = clampIndex(y0 + t + dy, height);
        const float* offsetRow = samples + static_cast<std::size_t>(yb) * w * ch;
        float* sumRow = sums.data() + static_cast<std::size_t>(t) * w * ch;
        float* weightRow = weights.data() + static_cast<std::size_t>(t) * w;
        for (int x = 0; x < width; ++x) {
          const float d = std::fma(patch[static_cast<std::size_t>(x)], f.norm, -f.twoSigma2);
          const float a = d > 0.0f ? d * f.invHf2 : 0.0f;
          if (!(a < 10.0f)) continue;
          const float weight = f.table[static_cast<int>(a * 204.8f)];
          const float* from = offsetRow + static_cast<std::size_t>(clampIndex(x + dx, width)) * ch;
          float* to = sumRow + static_cast<std::size_t>(x) * ch;
          for (int c = 0; c < channels; ++c) to[c] = std::fma(weight, from[c], to[c]);
          weightRow[x] += weight;
        }
      }
    }
  }
  for (int t = 0; t < rows; ++t) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(t) * w + x;
      if (!(weights[i] > 0.0f)) continue;
      float* to = result.samples.data() + (static_cast<std::size_t>(y0 + t) * w + x) * ch;
      for (std::size_t c = 0; c < ch; ++c) to[c] = sums[i * ch + c] / weights[i];
    }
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
      // A NaN sample has no place in an ordering; it is left out.
      if (!std::isnan(v)) coefficients.push_back(v);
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
  Filter filter{work,
                std::max(patchRadius, 1),
                std::max(searchRadius, 1),
                1.0f / (hf * hf),
                h * (h + h),
                0.0f,
                weightTable().data()};
  const float patchSide = static_cast<float>(2 * filter.p + 1);
  filter.norm = 1.0f / (patchSide * patchSide * static_cast<float>(work.channels));
  const std::size_t bands = (static_cast<std::size_t>(work.height) + kBandRows - 1) / kBandRows;
  auto body = [&](std::size_t begin, std::size_t end) {
    for (std::size_t band = begin; band < end; ++band) {
      const int y0 = static_cast<int>(band) * kBandRows;
      filterBand(filter, y0, std::min(kBandRows, work.height - y0), result);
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
