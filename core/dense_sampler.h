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

// The value at (x, y) into out, for an image that is samplable: N channels
// (0: image.channels, read at run time) by interpolation code I. Four
// channels are one 128-bit register: each lane takes the multiply and the
// fused multiply-adds of its channel's scalar loop, so the bits are the same.
template <int N, int I>
[[gnu::always_inline]] inline void sampleAt(const DenseImage& image, float* out, double x, double y) {
  const std::size_t ch = N > 0 ? static_cast<std::size_t>(N) : static_cast<std::size_t>(image.channels);
  const std::size_t stride = static_cast<std::size_t>(image.width) * ch;
  const auto at = [&](int col, int row) {
    return image.pixels.data() + static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(col) * ch;
  };

  if constexpr (I == kInterpolationNearest) {
    const auto round = [](double v, int size) {
      if (std::isnan(v)) return 0;
      const double r = std::round(std::clamp(v, -1.0, static_cast<double>(size)));
      return clampTap(static_cast<std::int64_t>(r), size);
    };
    const float* p = at(round(x, image.width), round(y, image.height));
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
#if defined(__FMA__)
      if constexpr (N == 4) {
        __m128 sum = _mm_setzero_ps();
        for (int j = 0; j < 4; ++j) {
          __m128 row = _mm_setzero_ps();
          for (int i = 0; i < 4; ++i) row = _mm_fmadd_ps(_mm_set1_ps(wx[i]), _mm_loadu_ps(at(cols[i], rows[j])), row);
          sum = _mm_fmadd_ps(_mm_set1_ps(wy[j]), row, sum);
        }
        _mm_storeu_ps(out, sum);
        return;
      }
#endif
#pragma GCC unroll 4
      for (std::size_t c = 0; c < ch; ++c) {
        float sum = 0.0f;
        for (int j = 0; j < 4; ++j) {
          float row = 0.0f;
          for (int i = 0; i < 4; ++i) row = std::fma(wx[i], at(cols[i], rows[j])[c], row);
          sum = std::fma(wy[j], row, sum);
        }
        out[c] = sum;
      }
    } else {
      const int x0 = clampTap(ix, image.width);
      const int x1 = clampTap(ix + 1, image.width);
      const int y0 = clampTap(iy, image.height);
      const int y1 = clampTap(iy + 1, image.height);
      const float* p00 = at(x0, y0);
      const float* p10 = at(x1, y0);
      const float* p01 = at(x0, y1);
      const float* p11 = at(x1, y1);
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
#pragma GCC unroll 4
      for (std::size_t c = 0; c < ch; ++c) {
        const float top = std::fma(p10[c], fx, p00[c] * gx);
        const float bottom = std::fma(p11[c], fx, p01[c] * gx);
        out[c] = std::fma(bottom, fy, top * gy);
      }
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
