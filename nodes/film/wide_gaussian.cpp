#include "nodes/film/wide_gaussian.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/dense_image.h"
#include "core/fft.h"
#include "core/gaussian_blur.h"
#include "core/messages.h"
#include "core/scratch_buffer.h"
#include "core/tile_loop.h"
#include "nodes/common/node_checks.h"
#include "nodes/filter/gaussian_kernel.h"

namespace velto::nodes::detail {

namespace {

void reportRadiusTooLarge(runtime::EvalContext& ctx, double radius) {
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, radius, std::chars_format::fixed, 0).ptr;
  const std::string text(digits, end);
  ctx.setError(core::localizedMessage("Weichzeichnungsradius " + text + " ist zu groß",
                                      "blur radius " + text + " is too large"));
}

void reportNoBlurMemory(runtime::EvalContext& ctx) {
  ctx.setError(core::localizedMessage("Arbeitsspeicher für den Weichzeichner fehlt",
                                      "no working memory for the blur"));
}

// The convolution of lines of length n with a symmetric kernel of radius r,
// samples beyond the ends taking the end sample:
//   out[x] = Σ_{|i| ≤ r} k[i + r] · in[clamp(x + i, 0, n − 1)].
// Offsets that stay inside the line are one circular convolution of the
// zero-padded line (length ≥ n + min(r, n − 1), so nothing wraps onto an
// output), done by FFT; the offsets beyond either end add tail sums of the
// kernel times the end sample.
struct LinePlan {
  std::size_t n = 0;       // line length
  std::size_t size = 0;    // FFT length
  std::vector<float> spectrum;  // real: the kernel is symmetric
  std::vector<float> left;      // weight of in[0] beyond the start, per x
  std::vector<float> right;     // weight of in[n − 1] beyond the end, per x

  LinePlan(const std::vector<float>& kernel, int radius, std::size_t length) : n(length) {
    const std::size_t r = static_cast<std::size_t>(radius);
    const std::size_t reach = std::min(r, n - 1);
    size = core::fftPaddedSize(static_cast<std::int64_t>(n + reach));
    std::vector<float> re(size, 0.0f), im(size, 0.0f);
    for (std::size_t d = 0; d <= reach; ++d) {
      re[d] = kernel[r + d];
      if (d > 0) re[size - d] = kernel[r - d];
    }
    core::fft1d(re.data(), im.data(), size, false);
    spectrum = std::move(re);
    // prefix[m]: the sum of the first m weights, in double.
    std::vector<double> prefix(2 * r + 2, 0.0);
    for (std::size_t t = 0; t <= 2 * r; ++t) prefix[t + 1] = prefix[t] + static_cast<double>(kernel[t]);
    left.resize(n);
    right.resize(n);
    for (std::size_t x = 0; x < n; ++x) {
      // Offsets i < −x reach before the start: kernel indices 0 .. r − x − 1.
      left[x] = x < r ? static_cast<float>(prefix[r - x]) : 0.0f;
      // Offsets i > n − 1 − x reach beyond the end: kernel indices n − x + r .. 2r.
      const std::size_t first = n - x + r;
      right[x] = first <= 2 * r ? static_cast<float>(prefix[2 * r + 1] - prefix[first]) : 0.0f;
    }
  }

  // Two lines at once as the real and imaginary parts of one transform; b may
  // be null. `re` and `im` hold `size` floats of scratch. The outputs may be
  // the inputs: the end samples are read before anything is written.
  void run(const float* a, const float* b, float* outA, float* outB, float* re, float* im) const {
    std::memcpy(re, a, n * sizeof(float));
    std::fill(re + n, re + size, 0.0f);
    if (b != nullptr) {
      std::memcpy(im, b, n * sizeof(float));
    } else {
      std::fill(im, im + n, 0.0f);
    }
    std::fill(im + n, im + size, 0.0f);
    core::fft1d(re, im, size, false);
    for (std::size_t k = 0; k < size; ++k) {
      re[k] *= spectrum[k];
      im[k] *= spectrum[k];
    }
    core::fft1d(re, im, size, true);
    const float a0 = a[0], a1 = a[n - 1];
    for (std::size_t x = 0; x < n; ++x) outA[x] = re[x] + left[x] * a0 + right[x] * a1;
    if (b != nullptr) {
      const float b0 = b[0], b1 = b[n - 1];
      for (std::size_t x = 0; x < n; ++x) outB[x] = im[x] + left[x] * b0 + right[x] * b1;
    }
  }
};

// Row pass over a dense interleaved array, in place: each row of each channel
// is one sequence; sequences go through the transform in pairs.
void fftRows(runtime::EvalContext& ctx, float* dense, const LinePlan& plan, std::size_t rows, std::size_t ch) {
  const std::size_t length = plan.n;
  const std::size_t sequences = rows * ch;
  ctx.parallelFor((sequences + 1) / 2, [&](std::size_t begin, std::size_t end) {
    const core::ScratchBuffer scratch(2 * plan.size + 2 * length);
    float* re = scratch.data();
    float* im = re + plan.size;
    float* a = im + plan.size;
    float* b = a + length;
    for (std::size_t p = begin; p < end; ++p) {
      const std::size_t s0 = 2 * p;
      const bool two = s0 + 1 < sequences;
      float* line0 = dense + (s0 / ch) * length * ch + s0 % ch;
      float* line1 = two ? dense + ((s0 + 1) / ch) * length * ch + (s0 + 1) % ch : nullptr;
      for (std::size_t i = 0; i < length; ++i) a[i] = line0[i * ch];
      if (two) {
        for (std::size_t i = 0; i < length; ++i) b[i] = line1[i * ch];
      }
      plan.run(a, two ? b : nullptr, a, b, re, im);
      for (std::size_t i = 0; i < length; ++i) line0[i * ch] = a[i];
      if (two) {
        for (std::size_t i = 0; i < length; ++i) line1[i * ch] = b[i];
      }
    }
  });
}

// Column pass, in place: the samples of one row position (column and
// channel) down all rows form a sequence. Neighbouring sequences are
// neighbouring floats, so blocks of them are gathered row by row, every cache
// line read serving the whole block.
void fftColumns(runtime::EvalContext& ctx, float* dense, const LinePlan& plan, std::size_t rowSamples) {
  constexpr std::size_t kBlock = 16;
  const std::size_t length = plan.n;
  const std::size_t blocks = (rowSamples + kBlock - 1) / kBlock;
  ctx.parallelFor(blocks, [&](std::size_t begin, std::size_t end) {
    const core::ScratchBuffer scratch(2 * plan.size + kBlock * length);
    float* re = scratch.data();
    float* im = re + plan.size;
    float* lines = im + plan.size;
    for (std::size_t block = begin; block < end; ++block) {
      const std::size_t s0 = block * kBlock;
      const std::size_t count = std::min(kBlock, rowSamples - s0);
      for (std::size_t i = 0; i < length; ++i) {
        const float* row = dense + i * rowSamples + s0;
        for (std::size_t k = 0; k < count; ++k) lines[k * length + i] = row[k];
      }
      for (std::size_t k = 0; k < count; k += 2) {
        float* a = lines + k * length;
        float* b = k + 1 < count ? a + length : nullptr;
        plan.run(a, b, a, b, re, im);
      }
      for (std::size_t i = 0; i < length; ++i) {
        float* row = dense + i * rowSamples + s0;
        for (std::size_t k = 0; k < count; ++k) row[k] = lines[k * length + i];
      }
    }
  });
}

std::optional<std::vector<float>> buildKernel(runtime::EvalContext& ctx, double sigma, int radius) {
  try {
    return sampledGaussianKernel(sigma, radius);
  } catch (const std::bad_alloc&) {
  }
  reportNoBlurMemory(ctx);
  return std::nullopt;
}

}  // namespace

std::optional<int> gaussianKernelRadius(runtime::EvalContext& ctx, const runtime::NodeDescriptor& /*node*/,
                                        double sigma) {
  const double r = std::ceil(3.0 * sigma);
  if (!(r >= 1.0)) return 0;
  if (r > static_cast<double>(kMaxGaussianSupport)) {
    reportRadiusTooLarge(ctx, r);
    return std::nullopt;
  }
  return static_cast<int>(r);
}

int blurMargin(double reach) {
  const double m = std::ceil(reach);
  if (!(m > 0.0)) return 0;
  constexpr int kLargest = std::numeric_limits<int>::max();
  return m >= static_cast<double>(kLargest) ? kLargest : static_cast<int>(m);
}

std::optional<core::ImageBuffer> blurSampledGaussianByFft(runtime::EvalContext& ctx,
                                                          const runtime::NodeDescriptor& descriptor,
                                                          const core::ImageBuffer& src, double sigma, int radius) {
  // Nothing to blur: the shared blur's copy that shares the source's tiles.
  if (!imageHasTiles(src) || radius < 1) return applyGaussianBlur(ctx, src, {}, -1);
  const std::optional<std::vector<float>> kernel = buildKernel(ctx, sigma, radius);
  if (!kernel) return std::nullopt;
  const int width = src.desc.width;
  const int height = src.desc.height;
  const int channels = src.desc.channels;
  const std::size_t count = denseSampleCount(width, height, channels);
  std::unique_ptr<float[]> dense = allocateSamples(ctx, descriptor, count);
  if (!dense) return std::nullopt;
  std::optional<core::ImageBuffer> out;
  try {
    const std::size_t rowSamples = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    // Source tiles into the dense array, one tile at a time.
    const int across = src.tilesAcross();
    ctx.parallelFor(src.tiles.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t) {
        const int x0 = static_cast<int>(t % static_cast<std::size_t>(across)) * core::kTileSize;
        const int y0 = static_cast<int>(t / static_cast<std::size_t>(across)) * core::kTileSize;
        const int columns = std::min(core::kTileSize, width - x0);
        const int rows = std::min(core::kTileSize, height - y0);
        const float* from = src.tiles[t]->data;
        for (int y = 0; y < rows; ++y) {
          std::memcpy(dense.get() + static_cast<std::size_t>(y0 + y) * rowSamples +
                          static_cast<std::size_t>(x0) * static_cast<std::size_t>(channels),
                      from + tileOffset(0, y, channels),
                      static_cast<std::size_t>(columns) * static_cast<std::size_t>(channels) * sizeof(float));
        }
      }
    });
    const std::size_t ch = static_cast<std::size_t>(channels);
    fftRows(ctx, dense.get(), LinePlan(*kernel, radius, static_cast<std::size_t>(width)),
            static_cast<std::size_t>(height), ch);
    fftColumns(ctx, dense.get(), LinePlan(*kernel, radius, static_cast<std::size_t>(height)), rowSamples);
    core::ImageDesc desc = src.desc;
    desc.originPath.clear();
    desc.placement = 0;
    out = makeOutputImage(ctx, descriptor, desc);
    if (!out) return std::nullopt;
    const CopyDenseToTiles copy{out->tilesAcross(), &*out, width, channels, dense.get()};
    ctx.parallelFor(out->tiles.size(), [&copy](std::size_t begin, std::size_t end) { copy(begin, end); });
  } catch (const std::bad_alloc&) {
    reportNoBlurMemory(ctx);
    return std::nullopt;
  }
  return out;
}

std::optional<core::ImageBuffer> blurSampledGaussian(runtime::EvalContext& ctx,
                                                     const runtime::NodeDescriptor& descriptor,
                                                     const core::ImageBuffer& src, double sigma, int radius) {
  if (radius > kDirectGaussianRadiusLimit) return blurSampledGaussianByFft(ctx, descriptor, src, sigma, radius);
  const std::optional<std::vector<float>> kernel = buildKernel(ctx, sigma, radius);
  if (!kernel) return std::nullopt;
  try {
    return applyGaussianBlur(ctx, src, *kernel, radius);
  } catch (const std::bad_alloc&) {
    reportImageTooLarge(ctx, descriptor, src.desc.width, src.desc.height, src.desc.channels);
  }
  return std::nullopt;
}

}  // namespace velto::nodes::detail
