#pragma once

// The luminance curves of the tone mapping node, one formula each, so tests
// can call them directly.

#include <algorithm>
#include <cmath>

namespace velto::nodes::detail {

// Reinhard: L / (1 + L), in double, stored as float.
inline float reinhardCurve(float l) {
  const double v = l;
  return static_cast<float>(v / (1.0 + v));
}

// Reinhard with a white point: L (1 + L / Lw²) / (1 + L), in double.
inline float reinhardWhiteCurve(float l, double whiteSquared) {
  const double v = l;
  return static_cast<float>(v * (1.0 + v / whiteSquared) / (1.0 + v));
}

// The local operator: the Reinhard-compressed base plus the detail L - B
// scaled by `detail`, never below 0.
inline float localToneCurve(float l, float base, float detail) {
  return std::max(0.0f, std::fma(detail, l - base, base / (base + 1.0f)));
}

// The base blur's sigma: 2 % of the longer side, clamped to [2, 64].
inline double localToneSigma(int width, int height) {
  return std::clamp(0.02 * static_cast<double>(std::max(width, height)), 2.0, 64.0);
}

}  // namespace velto::nodes::detail
