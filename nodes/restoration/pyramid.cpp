#include "nodes/restoration/pyramid.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

// Runs body(begin, end) over [0, count): spread over the context's workers
// when there is one, else in one call. Every element's arithmetic is the same
// either way.
template <class Body>
void spreadRows(core::ComputeContext* ctx, std::size_t count, const Body& body) {
  if (ctx == nullptr || count < 2) {
    body(std::size_t{0}, count);
    return;
  }
  ctx->parallelFor(count, [&body](std::size_t begin, std::size_t end) { body(begin, end); });
}

// A fresh buffer of zeros, its pages mapped on the context's workers when
// there is one.
std::vector<float> freshSamples(core::ComputeContext* ctx, std::size_t count) {
  return ctx == nullptr ? freshSampleVector(count) : freshSampleVector(*ctx, count);
}

}  // namespace

std::vector<float> gaussianBlurInterleaved(core::ComputeContext& ctx, const std::vector<float>& source, int width,
                                           int height, int channels, double sigma) {
  const int radius = blurRadius(sigma);
  if (radius < 1 || width < 1 || height < 1 || channels < 1 ||
      source.size() != denseSampleCount(width, height, channels)) {
    return source;
  }
  const std::vector<float> kernel = sampledGaussianKernel(sigma, radius);
  // Both passes write every sample, so neither buffer needs the source's copy
  // or zeros first; fresh buffers are mapped at once instead of page by page.
  std::vector<float> temporary = freshSampleVector(ctx, source.size());
  gaussianBlurPass(ctx, source, temporary, kernel, width, height, channels, radius, true);
  std::vector<float> result = freshSampleVector(ctx, source.size());
  gaussianBlurPass(ctx, temporary, result, kernel, width, height, channels, radius, false);
  return result;
}

std::vector<PyramidLevel> buildGaussianPyramid(core::ComputeContext& ctx, std::vector<float> pixels, int width,
                                               int height, int channels, int levels) {
  PyramidScratch scratch;
  return buildGaussianPyramid(ctx, std::move(pixels), width, height, channels, levels, scratch);
}

std::vector<PyramidLevel> buildGaussianPyramid(core::ComputeContext& ctx, std::vector<float> pixels, int width,
                                               int height, int channels, int levels, PyramidScratch& scratch) {
  const int halvings = std::max(levels, 0);
  std::vector<PyramidLevel> pyramid;
  pyramid.reserve(static_cast<std::size_t>(halvings) + 1);
  pyramid.push_back({width, height, std::move(pixels)});
  const std::vector<float> kernel = sampledGaussianKernel(1.0, blurRadius(1.0));
  for (int level = 0; level < halvings; ++level) {
    const int w = pyramid.back().width;
    const int h = pyramid.back().height;
    // gaussianBlurInterleaved with sigma 1 at the even columns and rows
    // alone, the row pass's even columns in the scratch buffer, which only
    // grows.
    const std::vector<float>& source = pyramid.back().pixels;
    const bool blurs = w >= 1 && h >= 1 && channels >= 1 && source.size() == denseSampleCount(w, h, channels);
    PyramidLevel next;
    next.width = (w + 1) / 2;
    next.height = (h + 1) / 2;
    next.pixels = freshSampleVector(ctx, denseSampleCount(next.width, next.height, channels));
    if (blurs) {
      gaussianBlurEvenSamples(ctx, source, scratch.rows, next.pixels, kernel, w, h, channels, blurRadius(1.0));
    } else if (w >= 1 && h >= 1 && channels >= 1 && source.size() >= denseSampleCount(w, h, channels)) {
      // A level 0 longer than its size says: its even pixels unblurred.
      const auto ch = static_cast<std::size_t>(channels);
      spreadRows(&ctx, static_cast<std::size_t>(next.height), [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
          const std::size_t sy = std::min(2 * y, static_cast<std::size_t>(h - 1));
          float* to = next.pixels.data() + y * static_cast<std::size_t>(next.width) * ch;
          for (int x = 0; x < next.width; ++x) {
            const std::size_t sx = static_cast<std::size_t>(std::min(2 * x, w - 1));
            const float* from = source.data() + (sy * static_cast<std::size_t>(w) + sx) * ch;
            std::copy(from, from + ch, to + static_cast<std::size_t>(x) * ch);
          }
        }
      });
    }
    pyramid.push_back(std::move(next));
  }
  return pyramid;
}

namespace {

// The rows of a level's resize, one target row at a time. A target row mixes
// two source rows, each first interpolated along the row in double; those
// interpolated lines are made once per source row and kept while the
// following target rows use them (with halving levels, each serves about
// four), so every sample gets the very doubles of the direct form.
class ResizedRows {
 public:
  ResizedRows(const PyramidLevel& level, std::size_t channels, const std::vector<SampleTap>& columns)
      : source_(level.pixels.data()),
        stride_(static_cast<std::size_t>(level.width) * channels),
        channels_(channels),
        columns_(columns),
        samples_(columns.size() * channels),
        lines_(2 * samples_) {}

  // The target row sampling the source as `row` says, into `out`
  // (columns x channels floats).
  void write(const SampleTap& row, float* out) {
    const double* top = line(row.i0, row.i0);
    const double* bottom = line(row.i1, row.i0);
    const double fy = row.f;
    for (std::size_t k = 0; k < samples_; ++k) out[k] = static_cast<float>(fy * bottom[k] + (1.0 - fy) * top[k]);
  }

 private:
  // Source row i interpolated along the row, made in a slot that does not
  // hold source row `keep` unless it is row i.
  const double* line(std::size_t i, std::size_t keep) {
    for (std::size_t s = 0; s < 2; ++s) {
      if (held_[s] == i) return lines_.data() + s * samples_;
    }
    const std::size_t s = held_[0] == keep ? 1 : held_[1] == keep ? 0 : (held_[0] < held_[1] ? 0 : 1);
    held_[s] = i;
    double* to = lines_.data() + s * samples_;
    const float* r = source_ + i * stride_;
    const std::size_t ch = channels_;
    for (const SampleTap& column : columns_) {
      const double fx = column.f;
      const std::size_t a = column.i0 * ch;
      const std::size_t b = column.i1 * ch;
      for (std::size_t c = 0; c < ch; ++c) *to++ = fx * r[b + c] + (1.0 - fx) * r[a + c];
    }
    return lines_.data() + s * samples_;
  }

  const float* source_;
  std::size_t stride_;
  std::size_t channels_;
  const std::vector<SampleTap>& columns_;
  std::size_t samples_;
  std::vector<double> lines_;
  std::size_t held_[2] = {SIZE_MAX, SIZE_MAX};
};

std::vector<float> upsample(core::ComputeContext* ctx, const PyramidLevel& level, int channels, int width, int height) {
  std::vector<float> out = freshSamples(ctx, denseSampleCount(width, height, channels));
  const int w = level.width;
  const int h = level.height;
  if (out.empty() || w < 1 || h < 1 || level.pixels.size() < denseSampleCount(w, h, channels)) return out;
  const auto ch = static_cast<std::size_t>(channels);
  const std::vector<SampleTap> columns = sampleTaps(w, width);
  const std::vector<SampleTap> rows = sampleTaps(h, height);
  const std::size_t rowSamples = static_cast<std::size_t>(width) * ch;
  float* const target = out.data();
  spreadRows(ctx, rows.size(), [&](std::size_t y0, std::size_t y1) {
    ResizedRows resized(level, ch, columns);
    for (std::size_t y = y0; y < y1; ++y) resized.write(rows[y], target + y * rowSamples);
  });
  return out;
}

// to[k] = from[k] + sign x to[k] over the common length, spread in blocks.
void combine(core::ComputeContext* ctx, const std::vector<float>& from, std::vector<float>& to, bool subtract) {
  constexpr std::size_t kBlock = 1 << 16;
  const std::size_t n = std::min(from.size(), to.size());
  spreadRows(ctx, (n + kBlock - 1) / kBlock, [&](std::size_t b0, std::size_t b1) {
    const std::size_t end = std::min(n, b1 * kBlock);
    for (std::size_t k = b0 * kBlock; k < end; ++k) to[k] = subtract ? from[k] - to[k] : from[k] + to[k];
  });
}

std::vector<PyramidLevel> laplacian(core::ComputeContext* ctx, const std::vector<PyramidLevel>& gaussian,
                                    int channels) {
  std::vector<PyramidLevel> bands;
  if (gaussian.empty()) return bands;
  bands.reserve(gaussian.size());
  for (std::size_t i = 0; i + 1 < gaussian.size(); ++i) {
    const PyramidLevel& fine = gaussian[i];
    PyramidLevel level{fine.width, fine.height, upsample(ctx, gaussian[i + 1], channels, fine.width, fine.height)};
    combine(ctx, fine.pixels, level.pixels, true);
    bands.push_back(std::move(level));
  }
  bands.push_back(gaussian.back());
  return bands;
}

// fine[k] = fine[k] - up[k] (subtract) or fine[k] + up[k], where up is
// coarse resized to fine's size as upsample makes it, one row at a time
// without storing it: combine's arithmetic on the same operands.
void combineWithResized(core::ComputeContext& ctx, const PyramidLevel& coarse, PyramidLevel& fine, int channels,
                        bool subtract) {
  const int w = coarse.width;
  const int h = coarse.height;
  const std::size_t samples = denseSampleCount(fine.width, fine.height, channels);
  if (samples == 0 || fine.pixels.size() != samples || w < 1 || h < 1 ||
      coarse.pixels.size() < denseSampleCount(w, h, channels)) {
    std::vector<float> up = upsample(&ctx, coarse, channels, fine.width, fine.height);
    combine(&ctx, fine.pixels, up, subtract);
    fine.pixels = std::move(up);
    return;
  }
  const auto ch = static_cast<std::size_t>(channels);
  const std::vector<SampleTap> columns = sampleTaps(w, fine.width);
  const std::vector<SampleTap> rows = sampleTaps(h, fine.height);
  const std::size_t rowSamples = static_cast<std::size_t>(fine.width) * ch;
  float* const target = fine.pixels.data();
  spreadRows(&ctx, rows.size(), [&](std::size_t y0, std::size_t y1) {
    ResizedRows resized(coarse, ch, columns);
    std::vector<float> up(rowSamples);
    for (std::size_t y = y0; y < y1; ++y) {
      resized.write(rows[y], up.data());
      float* to = target + y * rowSamples;
      if (subtract) {
        for (std::size_t k = 0; k < rowSamples; ++k) to[k] = to[k] - up[k];
      } else {
        for (std::size_t k = 0; k < rowSamples; ++k) to[k] = to[k] + up[k];
      }
    }
  });
}

PyramidLevel collapse(core::ComputeContext* ctx, const std::vector<PyramidLevel>& bands, int channels) {
  if (bands.empty()) return {};
  PyramidLevel current = bands.back();
  for (std::size_t i = bands.size() - 1; i-- > 0;) {
    const PyramidLevel& band = bands[i];
    PyramidLevel next{band.width, band.height, upsample(ctx, current, channels, band.width, band.height)};
    combine(ctx, band.pixels, next.pixels, false);
    current = std::move(next);
  }
  return current;
}

void accumulate(core::ComputeContext* ctx, std::vector<PyramidLevel>& result, const std::vector<PyramidLevel>& bands,
                const std::vector<PyramidLevel>& weights, int channels) {
  if (channels < 1) return;
  const auto ch = static_cast<std::size_t>(channels);
  if (result.size() < bands.size()) result.resize(bands.size());
  for (std::size_t k = 0; k < bands.size() && k < weights.size(); ++k) {
    const PyramidLevel& band = bands[k];
    PyramidLevel& sum = result[k];
    if (sum.pixels.empty()) sum = {band.width, band.height, freshSamples(ctx, band.pixels.size())};
    const std::size_t pixels = std::min({sum.pixels.size() / ch, band.pixels.size() / ch, weights[k].pixels.size()});
    float* to = sum.pixels.data();
    const float* from = band.pixels.data();
    const float* w = weights[k].pixels.data();
    constexpr std::size_t kBlock = 1 << 14;
    spreadRows(ctx, (pixels + kBlock - 1) / kBlock, [&](std::size_t b0, std::size_t b1) {
      const std::size_t end = std::min(pixels, b1 * kBlock);
      for (std::size_t p = b0 * kBlock; p < end; ++p) {
        for (std::size_t c = 0; c < ch; ++c) to[p * ch + c] = std::fma(from[p * ch + c], w[p], to[p * ch + c]);
      }
    });
  }
}

}  // namespace

void makeLaplacianInPlace(core::ComputeContext& ctx, std::vector<PyramidLevel>& pyramid, int channels) {
  for (std::size_t i = 0; i + 1 < pyramid.size(); ++i) {
    combineWithResized(ctx, pyramid[i + 1], pyramid[i], channels, true);
  }
}

void collapseInPlace(core::ComputeContext& ctx, std::vector<PyramidLevel>& bands, int channels) {
  if (bands.empty()) return;
  for (std::size_t i = bands.size() - 1; i-- > 0;) combineWithResized(ctx, bands[i + 1], bands[i], channels, false);
}

std::vector<float> upsamplePyramidLevel(const PyramidLevel& level, int channels, int width, int height) {
  return upsample(nullptr, level, channels, width, height);
}

std::vector<PyramidLevel> buildLaplacianPyramid(const std::vector<PyramidLevel>& gaussian, int channels) {
  return laplacian(nullptr, gaussian, channels);
}

std::vector<PyramidLevel> buildLaplacianPyramid(core::ComputeContext& ctx, const std::vector<PyramidLevel>& gaussian,
                                                int channels) {
  return laplacian(&ctx, gaussian, channels);
}

PyramidLevel collapseLaplacianPyramid(const std::vector<PyramidLevel>& laplacian, int channels) {
  return collapse(nullptr, laplacian, channels);
}

PyramidLevel collapseLaplacianPyramid(core::ComputeContext& ctx, const std::vector<PyramidLevel>& laplacian,
                                      int channels) {
  return collapse(&ctx, laplacian, channels);
}

void accumulateWeightedBands(std::vector<PyramidLevel>& result, const std::vector<PyramidLevel>& bands,
                             const std::vector<PyramidLevel>& weights, int channels) {
  accumulate(nullptr, result, bands, weights, channels);
}

void accumulateWeightedBands(core::ComputeContext& ctx, std::vector<PyramidLevel>& result,
                             const std::vector<PyramidLevel>& bands, const std::vector<PyramidLevel>& weights,
                             int channels) {
  accumulate(&ctx, result, bands, weights, channels);
}

}  // namespace velto::nodes::detail
