#include "core/fft.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "core/compute_context.h"
#include "core/dense_image.h"

namespace velto::core {

std::uint32_t fftPaddedSize(std::int64_t n) noexcept {
  std::uint64_t p = 1;
  while (static_cast<std::int64_t>(p) < n && p < (std::uint64_t{1} << 31)) p <<= 1;
  return static_cast<std::uint32_t>(p);
}

std::int64_t fftMirrorIndex(std::int64_t i, std::int64_t n) noexcept {
  if (n < 2) return 0;
  const std::int64_t period = 2 * n - 2;
  std::int64_t m = i % period;
  if (m < 0) m += period;
  return m < n ? m : period - m;
}

void fft1d(float* re, float* im, std::size_t n, bool inverse) noexcept {
  if (n < 2) return;

  // Bit-reversal permutation with a bit-reversed counter.
  std::size_t j = 0;
  for (std::size_t i = 1; i < n; ++i) {
    std::size_t bit = n >> 1;
    while (j & bit) {
      j ^= bit;
      bit >>= 1;
    }
    j |= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }

  constexpr double kTwoPi = 6.283185307179586;
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double theta = (inverse ? kTwoPi : -kTwoPi) / static_cast<double>(len);
    const double s = std::sin(theta);
    const double c = std::cos(theta);
    const std::size_t half = len / 2;
    for (std::size_t b = 0; b < n; b += len) {
      // Twiddles by recurrence: no table, no trigonometry per element.
      double wr = 1.0;
      double wi = 0.0;
      for (std::size_t k = 0; k < half; ++k) {
        const std::size_t a = b + k;
        const std::size_t o = a + half;
        const double ur = re[a];
        const double ui = im[a];
        const double vr = re[o];
        const double vi = im[o];
        const double tr = std::fma(vr, wr, -(vi * wi));
        const double ti = std::fma(vr, wi, wr * vi);
        re[a] = static_cast<float>(ur + tr);
        im[a] = static_cast<float>(ui + ti);
        re[o] = static_cast<float>(ur - tr);
        im[o] = static_cast<float>(ui - ti);
        const double nwi = std::fma(wr, s, c * wi);
        const double nwr = std::fma(wr, c, -(wi * s));
        wr = nwr;
        wi = nwi;
      }
    }
  }

  if (inverse) {
    const float fn = static_cast<float>(n);
    for (std::size_t i = 0; i < n; ++i) {
      re[i] /= fn;
      im[i] /= fn;
    }
  }
}

namespace {

// Columns are gathered this many at a time into contiguous scratch lines, so
// every cache line read from the plane serves several columns.
constexpr std::size_t kColumnBlock = 16;

// Runs the 1-D transform over columns [x0, x1), gathering each column into a
// scratch line so the butterflies work on contiguous memory.
void transformColumns(float* re, float* im, std::size_t pw, std::size_t ph, bool inverse, std::size_t x0,
                      std::size_t x1) {
  if (ph < 2 || x0 >= x1) return;
  std::vector<float> colRe(ph * kColumnBlock);
  std::vector<float> colIm(ph * kColumnBlock);
  for (std::size_t b = x0; b < x1; b += kColumnBlock) {
    const std::size_t n = std::min(kColumnBlock, x1 - b);
    for (std::size_t y = 0; y < ph; ++y) {
      const float* rowRe = re + y * pw + b;
      const float* rowIm = im + y * pw + b;
      for (std::size_t k = 0; k < n; ++k) {
        colRe[k * ph + y] = rowRe[k];
        colIm[k * ph + y] = rowIm[k];
      }
    }
    for (std::size_t k = 0; k < n; ++k) fft1d(colRe.data() + k * ph, colIm.data() + k * ph, ph, inverse);
    for (std::size_t y = 0; y < ph; ++y) {
      float* rowRe = re + y * pw + b;
      float* rowIm = im + y * pw + b;
      for (std::size_t k = 0; k < n; ++k) {
        rowRe[k] = colRe[k * ph + y];
        rowIm[k] = colIm[k * ph + y];
      }
    }
  }
}

void transformRows(float* re, float* im, std::size_t pw, bool inverse, std::size_t y0, std::size_t y1) {
  for (std::size_t y = y0; y < y1; ++y) fft1d(re + y * pw, im + y * pw, pw, inverse);
}

// Runs body(begin, end) over [0, count): on the context's workers when there
// is one, else in one call.
template <class Body>
void spread(ComputeContext* ctx, std::size_t count, const Body& body) {
  if (ctx == nullptr || count < 2) {
    body(std::size_t{0}, count);
    return;
  }
  ctx->parallelFor(count, [&body](std::size_t begin, std::size_t end) { body(begin, end); });
}

void forward(ComputeContext* ctx, Spectrum2d& spectrum, const float* plane, int width, int height) {
  spectrum = Spectrum2d{};
  if (plane == nullptr || width < 1 || height < 1) return;

  const std::uint32_t pw = fftPaddedSize(width);
  const std::uint32_t ph = fftPaddedSize(height);
  const std::size_t count = static_cast<std::size_t>(pw) * ph;
  // Mapped at once (a plane of 2^25 bins is 128 MiB); every element of re is
  // written below, im stays zero.
  std::vector<float> re = nodes::detail::freshSampleVector(count);
  std::vector<float> im = nodes::detail::freshSampleVector(count);
  float* const reData = re.data();
  float* const imData = im.data();

  // Each padded row is filled and transformed in one go, while it is in cache.
  spread(ctx, ph, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const float* srcRow =
          plane + static_cast<std::size_t>(fftMirrorIndex(static_cast<std::int64_t>(y), height)) *
                      static_cast<std::size_t>(width);
      float* dst = reData + y * pw;
      const std::size_t w = static_cast<std::size_t>(width);
      std::copy(srcRow, srcRow + std::min<std::size_t>(w, pw), dst);
      for (std::size_t x = w; x < pw; ++x) dst[x] = srcRow[fftMirrorIndex(static_cast<std::int64_t>(x), width)];
      transformRows(reData, imData, pw, false, y, y + 1);
    }
  });
  spread(ctx, (pw + kColumnBlock - 1) / kColumnBlock, [&](std::size_t b0, std::size_t b1) {
    transformColumns(reData, imData, pw, ph, false, b0 * kColumnBlock, std::min<std::size_t>(pw, b1 * kColumnBlock));
  });

  spectrum.paddedWidth = pw;
  spectrum.paddedHeight = ph;
  spectrum.width = width;
  spectrum.height = height;
  spectrum.re = std::move(re);
  spectrum.im = std::move(im);
}

void inverse(ComputeContext* ctx, const Spectrum2d& spectrum, float* plane) {
  const std::size_t pw = spectrum.paddedWidth;
  const std::size_t ph = spectrum.paddedHeight;
  const std::size_t count = pw * ph;
  if (plane == nullptr || spectrum.width < 1 || spectrum.height < 1 ||
      static_cast<std::size_t>(spectrum.width) > pw ||
      static_cast<std::size_t>(spectrum.height) > ph || spectrum.re.size() != count ||
      spectrum.im.size() != count) {
    return;
  }

  std::vector<float> re = nodes::detail::freshSampleVector(count);
  std::vector<float> im = nodes::detail::freshSampleVector(count);
  float* const reData = re.data();
  float* const imData = im.data();
  spread(ctx, ph, [&](std::size_t y0, std::size_t y1) {
    std::copy(spectrum.re.begin() + static_cast<std::ptrdiff_t>(y0 * pw),
              spectrum.re.begin() + static_cast<std::ptrdiff_t>(y1 * pw), reData + y0 * pw);
    std::copy(spectrum.im.begin() + static_cast<std::ptrdiff_t>(y0 * pw),
              spectrum.im.begin() + static_cast<std::ptrdiff_t>(y1 * pw), imData + y0 * pw);
  });
  spread(ctx, (pw + kColumnBlock - 1) / kColumnBlock, [&](std::size_t b0, std::size_t b1) {
    transformColumns(reData, imData, pw, ph, true, b0 * kColumnBlock, std::min(pw, b1 * kColumnBlock));
  });
  // Only the rows that reach the output are transformed back: the real part of
  // a row's inverse needs no other row.
  const std::size_t w = static_cast<std::size_t>(spectrum.width);
  spread(ctx, static_cast<std::size_t>(spectrum.height), [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      transformRows(reData, imData, pw, true, y, y + 1);
      std::copy(reData + y * pw, reData + y * pw + w, plane + y * w);
    }
  });
}

}  // namespace

void fft2dForward(Spectrum2d& spectrum, const float* plane, int width, int height) {
  forward(nullptr, spectrum, plane, width, height);
}

void fft2dInverse(const Spectrum2d& spectrum, float* plane) { inverse(nullptr, spectrum, plane); }

void fft2dForward(ComputeContext& ctx, Spectrum2d& spectrum, const float* plane, int width, int height) {
  forward(&ctx, spectrum, plane, width, height);
}

void fft2dInverse(ComputeContext& ctx, const Spectrum2d& spectrum, float* plane) {
  inverse(&ctx, spectrum, plane);
}

}  // namespace velto::core
