#include "nodes/restoration/pyramid.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "core/compute_context.h"
#include "core/dense_image.h"
#include "core/gaussian_blur.h"
#include "nodes/filter/gaussian_kernel.h"

namespace velto::nodes::detail {

namespace {

// ceil(3 sigma) as an int: 0 when sigma is not above 0 (NaN included), the
// shared support bound for anything beyond it.
int blurRadius(double sigma) {
  if (!(sigma > 0.0)) return 0;
  const double r = std::ceil(3.0 * sigma);
  return r >= kMaxGaussianSupport ? kMaxGaussianSupport : static_cast<int>(r);
}

// Where one target line samples its source line: the two neighbours and the
// weight of the second.
struct SampleTap {
  std::size_t i0 = 0;
  std::size_t i1 = 0;
  double f = 0.0;
};

std::vector<SampleTap> sampleTaps(int source, int target) {
  std::vector<SampleTap> taps(static_cast<std::size_t>(target));
  const double ratio = static_cast<double>(source) / static_cast<double>(target);
  const double last = static_cast<double>(source - 1);
  for (int i = 0; i < target; ++i) {
    const double s = std::clamp(ratio * (static_cast<double>(i) + 0.5) - 0.5, 0.0, last);
    SampleTap& tap = taps[static_cast<std::size_t>(i)];
    tap.i0 = static_cast<std::size_t>(s);
    tap.i1 = std::min(tap.i0 + 1, static_cast<std::size_t>(source - 1));
    tap.f = s - static_cast<double>(tap.i0);
  }
  return taps;
}

}  // namespace

std::vector<float> gaussianBlurInterleaved(core::ComputeContext& ctx, const std::vector<float>& source, int width,
                                           int height, int channels, double sigma) {
  std::vector<float> result = source;
  const int radius = blurRadius(sigma);
  if (radius < 1) return result;
  const std::vector<float> kernel = sampledGaussianKernel(sigma, radius);
  std::vector<float> temporary(source.size(), 0.0f);
  gaussianBlurPass(ctx, result, temporary, kernel, width, height, channels, radius, true);
  gaussianBlurPass(ctx, temporary, result, kernel, width, height, channels, radius, false);
  return result;
}

std::vector<PyramidLevel> buildGaussianPyramid(core::ComputeContext& ctx, std::vector<float> pixels, int width,
                                               int height, int channels, int levels) {
  const int halvings = std::max(levels, 0);
  std::vector<PyramidLevel> pyramid;
  pyramid.reserve(static_cast<std::size_t>(halvings) + 1);
  pyramid.push_back({width, height, std::move(pixels)});
  for (int level = 0; level < halvings; ++level) {
    const int w = pyramid.back().width;
    const int h = pyramid.back().height;
    const std::vector<float> blurred = gaussianBlurInterleaved(ctx, pyramid.back().pixels, w, h, channels, 1.0);
    PyramidLevel next;
    next.width = (w + 1) / 2;
    next.height = (h + 1) / 2;
    next.pixels.assign(denseSampleCount(next.width, next.height, channels), 0.0f);
    if (w >= 1 && h >= 1 && channels >= 1 && blurred.size() >= denseSampleCount(w, h, channels)) {
      const auto ch = static_cast<std::size_t>(channels);
      for (int y = 0; y < next.height; ++y) {
        const std::size_t sy = static_cast<std::size_t>(std::min(2 * y, h - 1));
        float* to = next.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(next.width) * ch;
        for (int x = 0; x < next.width; ++x) {
          const std::size_t sx = static_cast<std::size_t>(std::min(2 * x, w - 1));
          const float* from = blurred.data() + (sy * static_cast<std::size_t>(w) + sx) * ch;
          std::copy(from, from + ch, to + static_cast<std::size_t>(x) * ch);
        }
      }
    }
    pyramid.push_back(std::move(next));
  }
  return pyramid;
}

std::vector<float> upsamplePyramidLevel(const PyramidLevel& level, int channels, int width, int height) {
  std::vector<float> out(denseSampleCount(width, height, channels), 0.0f);
  const int w = level.width;
  const int h = level.height;
  if (out.empty() || w < 1 || h < 1 || level.pixels.size() < denseSampleCount(w, h, channels)) return out;
  const auto ch = static_cast<std::size_t>(channels);
  const std::vector<SampleTap> columns = sampleTaps(w, width);
  const std::vector<SampleTap> rows = sampleTaps(h, height);
  const float* p = level.pixels.data();
  const std::size_t stride = static_cast<std::size_t>(w) * ch;
  float* to = out.data();
  for (const SampleTap& row : rows) {
    const float* r0 = p + row.i0 * stride;
    const float* r1 = p + row.i1 * stride;
    const double fy = row.f;
    for (const SampleTap& column : columns) {
      const double fx = column.f;
      const std::size_t a = column.i0 * ch;
      const std::size_t b = column.i1 * ch;
      for (std::size_t c = 0; c < ch; ++c) {
        const double bottom = fx * r1[b + c] + (1.0 - fx) * r1[a + c];
        const double top = fx * r0[b + c] + (1.0 - fx) * r0[a + c];
        *to++ = static_cast<float>(fy * bottom + (1.0 - fy) * top);
      }
    }
  }
  return out;
}

std::vector<PyramidLevel> buildLaplacianPyramid(const std::vector<PyramidLevel>& gaussian, int channels) {
  std::vector<PyramidLevel> laplacian;
  if (gaussian.empty()) return laplacian;
  laplacian.reserve(gaussian.size());
  for (std::size_t i = 0; i + 1 < gaussian.size(); ++i) {
    const PyramidLevel& fine = gaussian[i];
    PyramidLevel level{fine.width, fine.height, upsamplePyramidLevel(gaussian[i + 1], channels, fine.width, fine.height)};
    const std::size_t n = std::min(level.pixels.size(), fine.pixels.size());
    for (std::size_t k = 0; k < n; ++k) level.pixels[k] = fine.pixels[k] - level.pixels[k];
    laplacian.push_back(std::move(level));
  }
  laplacian.push_back(gaussian.back());
  return laplacian;
}

PyramidLevel collapseLaplacianPyramid(const std::vector<PyramidLevel>& laplacian, int channels) {
  if (laplacian.empty()) return {};
  PyramidLevel current = laplacian.back();
  for (std::size_t i = laplacian.size() - 1; i-- > 0;) {
    const PyramidLevel& band = laplacian[i];
    PyramidLevel next{band.width, band.height, upsamplePyramidLevel(current, channels, band.width, band.height)};
    const std::size_t n = std::min(next.pixels.size(), band.pixels.size());
    for (std::size_t k = 0; k < n; ++k) next.pixels[k] = band.pixels[k] + next.pixels[k];
    current = std::move(next);
  }
  return current;
}

void accumulateWeightedBands(std::vector<PyramidLevel>& result, const std::vector<PyramidLevel>& bands,
                             const std::vector<PyramidLevel>& weights, int channels) {
  if (channels < 1) return;
  const auto ch = static_cast<std::size_t>(channels);
  if (result.size() < bands.size()) result.resize(bands.size());
  for (std::size_t k = 0; k < bands.size() && k < weights.size(); ++k) {
    const PyramidLevel& band = bands[k];
    PyramidLevel& sum = result[k];
    if (sum.pixels.empty()) sum = {band.width, band.height, std::vector<float>(band.pixels.size(), 0.0f)};
    const std::size_t pixels =
        std::min({sum.pixels.size() / ch, band.pixels.size() / ch, weights[k].pixels.size()});
    float* to = sum.pixels.data();
    const float* from = band.pixels.data();
    const float* w = weights[k].pixels.data();
    for (std::size_t p = 0; p < pixels; ++p) {
      for (std::size_t c = 0; c < ch; ++c) to[p * ch + c] = std::fma(from[p * ch + c], w[p], to[p * ch + c]);
    }
  }
}

}  // namespace velto::nodes::detail
