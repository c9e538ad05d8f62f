#pragma once

// Per-pixel math of the magic wand: its colour rule and scaled CIE L*a*b*
// (D65), apart from the node's loops so that tests can call it directly.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "core/color/cube_root_lanes.h"
#include "core/image_buffer.h"
#include "core/rgba_lanes.h"

namespace velto::nodes::detail {

using WandRgb = std::array<float, 3>;

// Colour of a pixel of n samples: one channel grey, two channels (c0, c1,
// c0), three or four channels the first three.
inline WandRgb wandColour(const float* p, int n) {
  if (n == 1) return {p[0], p[0], p[0]};
  if (n == 2) return {p[0], p[1], p[0]};
  return {p[0], p[1], p[2]};
}

// L*a*b* scaled so that a distance of 1 spans an L* difference of 100 or an
// a* or b* difference of 255; a and b are centred on 0.5. T is a float or
// lanes of eight (core::FloatLanes), which take the same operations lane by
// lane.
template <class T>
struct WandLabOf {
  T l{};
  T a{};
  T b{};
};
using WandLab = WandLabOf<float>;

inline float wandLabCurve(float t) { return t > 0.008856452f ? std::cbrt(t) : (903.2963f * t + 16.0f) / 116.0f; }

// wandLabCurve of each lane, the cube roots those of the C library. The
// lanes of a photo mostly lie on one side of the knee together, so each side
// is computed only where a lane needs it.
inline core::FloatLanes wandLabCurve(core::FloatLanes t) {
  const core::IntLanes above = t > 0.008856452f;
#if defined(__AVX__)
  __m256 mask;
  std::memcpy(&mask, &above, sizeof mask);
  const int signs = _mm256_movemask_ps(mask);
  if (signs == 0xff) return core::cubeRootLanes(t);
  const core::FloatLanes linear = (903.2963f * t + 16.0f) / 116.0f;
  if (signs == 0) return linear;
#else
  const core::FloatLanes linear = (903.2963f * t + 16.0f) / 116.0f;
#endif
  return above != 0 ? core::cubeRootLanes(t) : linear;
}

template <class T>
[[gnu::always_inline]] inline WandLabOf<T> wandLabOf(T r, T g, T b) {
  const T x = (0.4124564f * r + 0.3575761f * g + 0.1804375f * b) / 0.95047f;
  const T y = 0.2126729f * r + 0.7151522f * g + 0.072175f * b;
  const T z = (0.0193339f * r + 0.119192f * g + 0.9503041f * b) / 1.08883f;
  const T fx = wandLabCurve(x);
  const T fy = wandLabCurve(y);
  const T fz = wandLabCurve(z);
  return {(116.0f * fy - 16.0f) / 100.0f, 500.0f * (fx - fy) / 255.0f + 0.5f, 200.0f * (fy - fz) / 255.0f + 0.5f};
}

inline WandLab wandLab(const WandRgb& c) { return wandLabOf(c[0], c[1], c[2]); }

// The squared distance, before its square root.
template <class T>
inline T wandSquaredDistance(const WandLabOf<T>& p, const WandLab& q) {
  const T dl = p.l - q.l;
  const T da = p.a - q.a;
  const T db = p.b - q.b;
  return dl * dl + da * da + db * db;
}

inline float wandDistance(const WandLab& p, const WandLab& q) { return std::sqrt(wandSquaredDistance(p, q)); }

// wandColour of eight pixels of N interleaved samples, as lanes of their
// r, g and b.
template <int N>
inline void wandColourLanes(const float* p, core::FloatLanes& r, core::FloatLanes& g, core::FloatLanes& b) {
#if defined(__AVX2__)
  if constexpr (N == 1) {
    r = core::loadLanes(p);
    g = r;
    b = r;
    return;
  } else if constexpr (N == 3 || N == 4) {
    __m256 lanes[3];
    if constexpr (N == 3) {
      core::splitRgbEight(p, lanes[0], lanes[1], lanes[2]);
    } else {
      // RgbaEight's lanes hold the pixels 0 2 4 6 1 3 5 7: a permute puts
      // them in order.
      const core::RgbaEight pixels(p);
      const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
      lanes[0] = _mm256_permutevar8x32_ps(pixels.r, order);
      lanes[1] = _mm256_permutevar8x32_ps(pixels.g, order);
      lanes[2] = _mm256_permutevar8x32_ps(pixels.b, order);
    }
    std::memcpy(&r, &lanes[0], sizeof r);
    std::memcpy(&g, &lanes[1], sizeof g);
    std::memcpy(&b, &lanes[2], sizeof b);
    return;
  }
#endif
  for (std::size_t k = 0; k < core::kFloatLanes; ++k, p += N) {
    r[k] = p[0];
    g[k] = N == 1 ? p[0] : p[1];
    b[k] = N >= 3 ? p[2] : p[0];
  }
}

// wandDistance(wandLab(wandColour(p, N)), seed) of `count` pixels of N
// interleaved samples, eight at a time with the same operations lane by lane
// (the square root correctly rounded either way). The last pixels of a count
// off eight are copied into lanes filled with a grey, which keeps the cube
// roots on their common path.
template <int N>
void wandDistanceRow(const float* pixels, std::size_t count, const WandLab& seed, float* out) {
  static_assert(N >= 1 && N <= 4);
  constexpr std::size_t kLanes = core::kFloatLanes;
  for (std::size_t x = 0; x < count; x += kLanes) {
    const std::size_t n = count - x < kLanes ? count - x : kLanes;
    const float* p = pixels + x * N;
    float padded[kLanes * N];
    if (n < kLanes) {
      for (float& v : padded) v = 0.5f;
      std::memcpy(padded, p, n * N * sizeof(float));
      p = padded;
    }
    core::FloatLanes r;
    core::FloatLanes g;
    core::FloatLanes b;
    wandColourLanes<N>(p, r, g, b);
    const core::FloatLanes squared = wandSquaredDistance(wandLabOf(r, g, b), seed);
    core::FloatLanes root = squared;
#if defined(__AVX__)
    __m256 v;
    std::memcpy(&v, &squared, sizeof v);
    v = _mm256_sqrt_ps(v);
    std::memcpy(&root, &v, sizeof root);
#else
    for (std::size_t k = 0; k < kLanes; ++k) root[k] = std::sqrt(squared[k]);
#endif
    if (n == kLanes) {
      core::storeLanes(out + x, root);
    } else {
      std::memcpy(out + x, &root, n * sizeof(float));
    }
  }
}

// The mean colour (in double, narrowed to float) of the box of radius r
// around (x, y), clipped to the image, which must have pixels.
inline WandRgb boxMeanColour(const core::ImageBuffer& image, int x, int y, int r) {
  const int w = image.desc.width;
  const int h = image.desc.height;
  const auto clampTo = [](long long v, int n) { return static_cast<int>(v < 0 ? 0 : (v > n - 1 ? n - 1 : v)); };
  const int x0 = clampTo(static_cast<long long>(x) - r, w);
  const int x1 = clampTo(static_cast<long long>(x) + r, w);
  const int y0 = clampTo(static_cast<long long>(y) - r, h);
  const int y1 = clampTo(static_cast<long long>(y) + r, h);
  const int n = image.desc.channels;
  double sum[3] = {0.0, 0.0, 0.0};
  double count = 0.0;
  for (int yy = y0; yy <= y1; ++yy) {
    for (int xx = x0; xx <= x1; ++xx) {
      float p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int c = 0; c < n && c < 4; ++c) p[c] = image.pixel(xx, yy, c);
      const WandRgb rgb = wandColour(p, n);
      for (int c = 0; c < 3; ++c) sum[c] += rgb[static_cast<std::size_t>(c)];
      count += 1.0;
    }
  }
  return {static_cast<float>(sum[0] / count), static_cast<float>(sum[1] / count), static_cast<float>(sum[2] / count)};
}

}  // namespace velto::nodes::detail
