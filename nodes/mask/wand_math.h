#pragma once

// Per-pixel math of the magic wand: its colour rule and scaled CIE L*a*b*
// (D65), apart from the node's loops so that tests can call it directly.

#include <array>
#include <cmath>

#include "core/image_buffer.h"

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
// a* or b* difference of 255; a and b are centred on 0.5.
struct WandLab {
  float l = 0.0f;
  float a = 0.0f;
  float b = 0.0f;
};

inline float wandLabCurve(float t) { return t > 0.008856452f ? std::cbrt(t) : (903.2963f * t + 16.0f) / 116.0f; }

inline WandLab wandLab(const WandRgb& c) {
  const float x = (0.4124564f * c[0] + 0.3575761f * c[1] + 0.1804375f * c[2]) / 0.95047f;
  const float y = 0.2126729f * c[0] + 0.7151522f * c[1] + 0.072175f * c[2];
  const float z = (0.0193339f * c[0] + 0.119192f * c[1] + 0.9503041f * c[2]) / 1.08883f;
  const float fx = wandLabCurve(x);
  const float fy = wandLabCurve(y);
  const float fz = wandLabCurve(z);
  return {(116.0f * fy - 16.0f) / 100.0f, 500.0f * (fx - fy) / 255.0f + 0.5f, 200.0f * (fy - fz) / 255.0f + 0.5f};
}

inline float wandDistance(const WandLab& p, const WandLab& q) {
  const float dl = p.l - q.l;
  const float da = p.a - q.a;
  const float db = p.b - q.b;
  return std::sqrt(dl * dl + da * da + db * db);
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
