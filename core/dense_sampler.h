#pragma once

// The sampler of sampleDenseImage as inline templates, for loops that sample
// every pixel of an image: the channel count and the interpolation become
// constants, so the per-pixel call and the loops over channels disappear.
// sampleDenseImage runs the same code, so both give the same bits.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__FMA__)
#include <immintrin.h>
#endif

#include "core/dense_image.h"

namespace velto::nodes::detail::dense_sampler {

// A position limited to the range where clamping the taps still matters, so
// huge coordinates never reach an integer conversion. NaN stays NaN.
inline double limitPosition(double v, int size) {
  if (std::isnan(v)) return v;
  return std::clamp(v, -4.0, static_cast<double>(size) + 4.0);
}

inline std::int64_t floorIndex(double v) { return std::isnan(v) ? 0 : static_cast<std::int64_t>(std::floor(v)); }

inline int clampTap(std::int64_t i, int size) { return static_cast<int>(std::clamp<std::int64_t>(i, 0, size - 1)); }

inline float keys(float u) {
  const float t = std::fabs(u);
  if (t < 1.0f) return std::fma(std::fma(1.5f, t, -2.5f), t * t, 1.0f);
  if (t < 2.0f) return std::fma(std::fma(std::fma(-0.5f, t, 2.5f), t, -4.0f), t, 2.0f);
  return 0.0f;
}

// Whether an image can be sampled at all.
inline bool samplable(const DenseImage& image) {
  return image.channels >= 1 && image.width >= 1 && image.height >= 1 &&
         image.pixels.size() >= static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
                                    static_cast<std::size_t>(image.channels);
}

// Where the samples of an image are read from: its first sample, its width
// and its channel count, held apart from the image so that they stay in
// registers while a loop writes samples elsewhere.
struct DenseView {
  const float* pixels;
  std::size_t width;
  std::size_t channels;

  explicit DenseView(const DenseImage& image)
      : pixels(image.pixels.data()),
        width(static_cast<std::size_t>(image.width)),
        channels(static_cast<std::size_t>(image.channels)) {}
};

// Sample (col, row) of the image, N channels (0: the view's count).
template <int N>
[[gnu::always_inline]] inline const float* pixelAt(const DenseView& image, int col, int row) {
  const std::size_t ch = N > 0 ? static_cast<std::size_t>(N) : image.channels;
  return image.pixels + (static_cast<std::size_t>(row) * image.width + static_cast<std::size_t>(col)) * ch;
}

// The bilinear blend of the taps x0, x1 by y0, y1 at the fractions fx, fy.
// Four channels are one 128-bit register: each lane takes the multiply and
// the fused multiply-adds of its channel's scalar loop, so the bits are the
// same.
template <int N>
[[gnu::always_inline]] inline void blendBilinear(const DenseView& image, float* out, int x0, int x1, int y0, int y1,
                                                 float fx, float fy) {
  const float* p00 = pixelAt<N>(image, x0, y0);
  const float* p10 = pixelAt<N>(image, x1, y0);
  const float* p01 = pixelAt<N>(image, x0, y1);
  const float* p11 = pixelAt<N>(image, x1, y1);
  const float gx = 1.0f - fx;
  const float gy = 1.0f - fy;
#if defined(__FMA__)
  if constexpr (N == 4) {
    const __m128 vfx = _mm_set1_ps(fx);
    const __m128 vgx = _mm_set1_ps(gx);
    const __m128 top = _mm_fmadd_ps(_mm_loadu_ps(p10), vfx, _mm_mul_ps(_mm_loadu_ps(p00), vgx));
    const __m128 bottom = _mm_fmadd_ps(_mm_loadu_ps(p11), vfx, _mm_mul_ps(_mm_loadu_ps(p01), vgx));
    _mm_storeu_ps(out, _mm_fmadd_ps(bottom, _mm_set1_ps(fy), _mm_mul_ps(top, _mm_set1_ps(gy))));
    return;
  }
#endif
  const std::size_t ch = N > 0 ? static_cast<std::size_t>(N) : image.channels;
#pragma GCC unroll 4
  for (std::size_t c = 0; c < ch; ++c) {
    const float top = std::fma(p10[c], fx, p00[c] * gx);
    const float bottom = std::fma(p11[c], fx, p01[c] * gx);
    out[c] = std::fma(bottom, fy, top * gy);
  }
}

// The bicubic sum over the taps cols by rows with the weights wx, wy: per
// channel, each row's four taps into a sum from 0, the rows into another.
template <int N>
[[gnu::always_inline]] inline void blendBicubic(const DenseView& image, float* out, const int* cols, const int* rows,
                                                const float* wx, const float* wy) {
#if defined(__FMA__)
  if constexpr (N == 4) {
    // The sixteen taps as a row start plus a column offset each.
    const float* starts[4];
    std::size_t offsets[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      starts[k] = pixelAt<N>(image, 0, rows[k]);
      offsets[k] = static_cast<std::size_t>(cols[k]) * 4;
    }
    __m128 sum = _mm_setzero_ps();
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      __m128 row = _mm_setzero_ps();
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) row = _mm_fmadd_ps(_mm_set1_ps(wx[i]), _mm_loadu_ps(starts[j] + offsets[i]), row);
      sum = _mm_fmadd_ps(_mm_set1_ps(wy[j]), row, sum);
    }
    _mm_storeu_ps(out, sum);
    return;
  }
#endif
  const std::size_t ch = N > 0 ? static_cast<std::size_t>(N) : image.channels;
#pragma GCC unroll 4
  for (std::size_t c = 0; c < ch; ++c) {
    float sum = 0.0f;
    for (int j = 0; j < 4; ++j) {
      float row = 0.0f;
      for (int i = 0; i < 4; ++i) row = std::fma(wx[i], pixelAt<N>(image, cols[i], rows[j])[c], row);
      sum = std::fma(wy[j], row, sum);
    }
    out[c] = sum;
  }
}

// The value at (x, y) into out, for an image that is samplable: N channels
// (0: image.channels, read at run time) by interpolation code I.
template <int N, int I>
[[gnu::always_inline]] inline void sampleAt(const DenseImage& image, float* out, double x, double y) {
  if constexpr (I == kInterpolationNearest) {
    const auto round = [](double v, int size) {
      if (std::isnan(v)) return 0;
      const double r = std::round(std::clamp(v, -1.0, static_cast<double>(size)));
      return clampTap(static_cast<std::int64_t>(r), size);
    };
    const float* p = pixelAt<N>(DenseView(image), round(x, image.width), round(y, image.height));
    const std::size_t ch = N > 0 ? static_cast<std::size_t>(N) : static_cast<std::size_t>(image.channels);
#pragma GCC unroll 4
    for (std::size_t c = 0; c < ch; ++c) out[c] = p[c];
    return;
  } else {
    x = limitPosition(x, image.width);
    y = limitPosition(y, image.height);
    const std::int64_t ix = floorIndex(x);
    const std::int64_t iy = floorIndex(y);
    const float fx = static_cast<float>(x - static_cast<double>(ix));
    const float fy = static_cast<float>(y - static_cast<double>(iy));

    if constexpr (I == kInterpolationBicubic) {
      const float wx[4] = {keys(fx + 1.0f), keys(fx), keys(fx - 1.0f), keys(fx - 2.0f)};
      const float wy[4] = {keys(fy + 1.0f), keys(fy), keys(fy - 1.0f), keys(fy - 2.0f)};
      int cols[4];
      int rows[4];
      for (int i = 0; i < 4; ++i) {
        cols[i] = clampTap(ix - 1 + i, image.width);
        rows[i] = clampTap(iy - 1 + i, image.height);
      }
      blendBicubic<N>(DenseView(image), out, cols, rows, wx, wy);
    } else {
      blendBilinear<N>(DenseView(image), out, clampTap(ix, image.width), clampTap(ix + 1, image.width),
                       clampTap(iy, image.height), clampTap(iy + 1, image.height), fx, fy);
    }
  }
}

#if defined(__AVX2__) && defined(__FMA__)

// The taps and fractions of four positions on one axis of `size` samples,
// as sampleAt derives them one at a time: the position limited to
// [-4, size + 4] (min and max pass a NaN on as std::clamp's tests do), its
// floor with -0 made +0 and NaN made 0 (what the integer floorIndex gives
// back as a double), the fraction past it to float, and the taps floor - 1
// to floor + 2 (bicubic) or floor and floor + 1 (bilinear) clamped to the
// axis in double, where every integer of these magnitudes is exact.
template <int Taps>
[[gnu::always_inline]] inline void axisTaps(const double* positions, int size, std::int32_t (*taps)[4],
                                            float* fractions) {
  const __m256d v = _mm256_loadu_pd(positions);
  const __m256d limited =
      _mm256_min_pd(_mm256_set1_pd(static_cast<double>(size) + 4.0), _mm256_max_pd(_mm256_set1_pd(-4.0), v));
  const __m256d zero = _mm256_setzero_pd();
  const __m256d floored = _mm256_add_pd(_mm256_floor_pd(limited), zero);
  const __m256d index = _mm256_blendv_pd(floored, zero, _mm256_cmp_pd(limited, limited, _CMP_UNORD_Q));
  _mm_storeu_ps(fractions, _mm256_cvtpd_ps(_mm256_sub_pd(limited, index)));
  const __m256d last = _mm256_set1_pd(static_cast<double>(size) - 1.0);
  constexpr int kFirst = Taps == 4 ? -1 : 0;
  for (int k = 0; k < Taps; ++k) {
    const __m256d tap = _mm256_add_pd(index, _mm256_set1_pd(static_cast<double>(kFirst + k)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(taps[k]),
                     _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(tap, zero), last)));
  }
}

// keys() of four values: both pieces computed with keys' operations, the
// one each lane's |u| selects kept (NaN and |u| >= 2 select 0).
[[gnu::always_inline]] inline __m128 keysLanes(__m128 u) {
  const __m128 t = _mm_andnot_ps(_mm_set1_ps(-0.0f), u);
  const __m128 inner = _mm_fmadd_ps(_mm_fmadd_ps(_mm_set1_ps(1.5f), t, _mm_set1_ps(-2.5f)), _mm_mul_ps(t, t),
                                    _mm_set1_ps(1.0f));
  const __m128 outer = _mm_fmadd_ps(
      _mm_fmadd_ps(_mm_fmadd_ps(_mm_set1_ps(-0.5f), t, _mm_set1_ps(2.5f)), t, _mm_set1_ps(-4.0f)), t,
      _mm_set1_ps(2.0f));
  const __m128 two = _mm_blendv_ps(_mm_setzero_ps(), outer, _mm_cmp_ps(t, _mm_set1_ps(2.0f), _CMP_LT_OQ));
  return _mm_blendv_ps(two, inner, _mm_cmp_ps(t, _mm_set1_ps(1.0f), _CMP_LT_OQ));
}

#endif

// sampleAt<N, I> at `count` positions (xs[i], ys[i]) into out, N samples a
// pixel one after another; a pixel whose `sampled` entry is 0 takes the N
// samples of `background` instead. The taps and weights of four positions
// are found together in vector registers with the same operations, so every
// bit is sampleAt's. N from 1 to 4.
template <int N, int I>
void sampleRow(const DenseImage& image, float* out, const double* xs, const double* ys, const unsigned char* sampled,
               const float* background, int count) {
  const auto fill = [&](float* px) {
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) px[k] = background[k];
  };
#if defined(__AVX2__) && defined(__FMA__)
  if constexpr (I != kInterpolationNearest) {
    constexpr int kTaps = I == kInterpolationBicubic ? 4 : 2;
    const DenseView view(image);
    const int width = image.width;
    const int height = image.height;
    for (int c = 0; c < count; c += 4) {
      const int lanes = std::min(4, count - c);
      const double* px = xs + c;
      const double* py = ys + c;
      double padX[4] = {0.0, 0.0, 0.0, 0.0};
      double padY[4] = {0.0, 0.0, 0.0, 0.0};
      if (lanes < 4) {
        std::copy(px, px + lanes, padX);
        std::copy(py, py + lanes, padY);
        px = padX;
        py = padY;
      }
      std::int32_t cols[kTaps][4];
      std::int32_t rows[kTaps][4];
      float fx[4];
      float fy[4];
      axisTaps<kTaps>(px, width, cols, fx);
      axisTaps<kTaps>(py, height, rows, fy);
      if constexpr (I == kInterpolationBicubic) {
        const __m128 vfx = _mm_loadu_ps(fx);
        const __m128 vfy = _mm_loadu_ps(fy);
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 two = _mm_set1_ps(2.0f);
        float wx[4][4];
        float wy[4][4];
        _mm_storeu_ps(wx[0], keysLanes(_mm_add_ps(vfx, one)));
        _mm_storeu_ps(wx[1], keysLanes(vfx));
        _mm_storeu_ps(wx[2], keysLanes(_mm_sub_ps(vfx, one)));
        _mm_storeu_ps(wx[3], keysLanes(_mm_sub_ps(vfx, two)));
        _mm_storeu_ps(wy[0], keysLanes(_mm_add_ps(vfy, one)));
        _mm_storeu_ps(wy[1], keysLanes(vfy));
        _mm_storeu_ps(wy[2], keysLanes(_mm_sub_ps(vfy, one)));
        _mm_storeu_ps(wy[3], keysLanes(_mm_sub_ps(vfy, two)));
        for (int l = 0; l < lanes; ++l) {
          float* o = out + static_cast<std::size_t>(c + l) * N;
          if (!sampled[c + l]) {
            fill(o);
            continue;
          }
          const int laneCols[4] = {cols[0][l], cols[1][l], cols[2][l], cols[3][l]};
          const int laneRows[4] = {rows[0][l], rows[1][l], rows[2][l], rows[3][l]};
          const float laneWx[4] = {wx[0][l], wx[1][l], wx[2][l], wx[3][l]};
          const float laneWy[4] = {wy[0][l], wy[1][l], wy[2][l], wy[3][l]};
          blendBicubic<N>(view, o, laneCols, laneRows, laneWx, laneWy);
        }
      } else {
        for (int l = 0; l < lanes; ++l) {
          float* o = out + static_cast<std::size_t>(c + l) * N;
          if (!sampled[c + l]) {
            fill(o);
            continue;
          }
          blendBilinear<N>(view, o, cols[0][l], cols[1][l], rows[0][l], rows[1][l], fx[l], fy[l]);
        }
      }
    }
    return;
  }
#endif
  for (int c = 0; c < count; ++c) {
    float* o = out + static_cast<std::size_t>(c) * N;
    if (sampled[c]) {
      sampleAt<N, I>(image, o, xs[c], ys[c]);
    } else {
      fill(o);
    }
  }
}

// Calls body(std::integral_constant<int, I>()) with I the sampler's code for
// `interpolation` (1 bicubic, 2 nearest, anything else bilinear).
template <class Body>
void withInterpolation(int interpolation, Body&& body) {
  if (interpolation == kInterpolationBicubic) {
    body(std::integral_constant<int, kInterpolationBicubic>());
  } else if (interpolation == kInterpolationNearest) {
    body(std::integral_constant<int, kInterpolationNearest>());
  } else {
    body(std::integral_constant<int, kInterpolationBilinear>());
  }
}

}  // namespace velto::nodes::detail::dense_sampler
