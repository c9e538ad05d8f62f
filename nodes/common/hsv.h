#pragma once

// HSV in single precision for the hue/saturation and vibrance nodes, and the
// colour-space choice both nodes share.

#include <cmath>
#include <cstdint>
#include <optional>

#include "core/color/color_space.h"
#include "nodes/common/color_space_param.h"

namespace velto::nodes::detail {

struct Hsv {
  float h;  // 0 to 1
  float s;
  float v;
};

// Red, green and blue clamped to 0 to 1, then HSV. A NaN sample reads as 0
// (the clamp is written as comparisons that send NaN to the lower bound).
inline Hsv hsvFromRgb(float r, float g, float b) {
  r = r > 0.0f ? (r < 1.0f ? r : 1.0f) : 0.0f;
  g = g > 0.0f ? (g < 1.0f ? g : 1.0f) : 0.0f;
  b = b > 0.0f ? (b < 1.0f ? b : 1.0f) : 0.0f;
  const float v = std::fmax(r, std::fmax(g, b));
  const float m = std::fmin(r, std::fmin(g, b));
  const float d = v - m;
  const float s = v > 0.0f ? d / v : 0.0f;
  float h = 0.0f;
  if (d > 0.0f) {
    if (v == r) {
      // (g - b) / d lies in -1 to 1 here, where a remainder by 6 changes nothing.
      h = (g - b) / d;
    } else if (v == g) {
      h = (b - r) / d + 2.0f;
    } else {
      h = (r - g) / d + 4.0f;
    }
    h /= 6.0f;
    if (h < 0.0f) h += 1.0f;
  }
  return {h, s, v};
}

// The six-sector conversion back; a saturation of 0 or less gives grey. A
// hue that is not a number takes sector 0.
inline void rgbFromHsv(float h, float s, float v, float& r, float& g, float& b) {
  if (!(s > 0.0f)) {
    r = g = b = v;
    return;
  }
  const float x = 6.0f * std::fmin(h, 1.0f);
  const float fl = std::floor(x);
  int n = 0;
  if (fl >= 0.0f && fl <= 6.0f) n = static_cast<int>(fl) % 6;
  const float f = x - fl;
  const float p = v * (1.0f - s);
  const float q = v * (1.0f - s * f);
  const float t = v * (1.0f - s * (1.0f - f));
  switch (n) {
    case 0: r = v, g = t, b = p; break;
    case 1: r = q, g = v, b = p; break;
    case 2: r = p, g = v, b = t; break;
    case 3: r = p, g = q, b = v; break;
    case 4: r = t, g = p, b = v; break;
    default: r = v, g = p, b = q; break;
  }
}

// The colour spaces offered by the "colorSpace" parameter of hue/saturation
// and vibrance, by option index; index 0 (HSV) runs without a converter.
inline constexpr std::uint32_t kHueSatColorSpaces[6] = {1, 2, 3, 7, 5, 9};

inline runtime::ParamSpec makeHueSatColorSpaceParam() {
  return makeColorSpaceParam("colorSpace", "Farbraum", kHueSatColorSpaces, 6, 1);
}

// The converter for a stored option index, or none for HSV (index 0 and any
// index outside the list).
inline std::optional<ColorSpaceConverter> hueSatConverter(long long index) {
  if (index < 1 || index > 5) return std::nullopt;
  return ColorSpaceConverter(kHueSatColorSpaces[index], ColorSpaceSettings{});
}

// A linear triple through fn(float c[3]) in the converter's coordinates and
// back.
template <class Fn>
inline void inColorSpace(const ColorSpaceConverter& cs, float& r, float& g, float& b, Fn const& fn) {
  const float rgb[3] = {r, g, b};
  float c[3] = {0.0f, 0.0f, 0.0f};
  cs.fromLinearRgb(rgb, c);
  fn(c);
  float out[3];
  cs.toLinearRgb(c, out);
  r = out[0];
  g = out[1];
  b = out[2];
}

}  // namespace velto::nodes::detail
