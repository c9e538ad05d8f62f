#pragma once

// Per-pixel math of the RGB curves node, apart from its tile loop so that
// tests can call it on single pixels.

#include <cmath>
#include <cstddef>

#include "core/curve.h"
#include "nodes/basic/curve_table.h"

namespace velto::nodes::detail {

// The four curves' tables (master, red, green, blue) and the settings one
// evaluation fixes.
struct RgbCurvesTables {
  const float* master = nullptr;
  const float* red = nullptr;
  const float* green = nullptr;
  const float* blue = nullptr;
  float strength = 1.0f;
};

// True for the curve (0, 0) - (1, 1) with nothing in between.
inline bool isIdentityCurve(const core::Curve& curve) {
  return curve.points.size() == 2 && curve.points[0].x == 0.0f && curve.points[0].y == 0.0f &&
         curve.points[1].x == 1.0f && curve.points[1].y == 1.0f;
}

inline float rec709Luminance(float r, float g, float b) {
  return std::fma(b, 0.0722f, std::fma(r, 0.2126f, g * 0.7152f));
}

// One pixel of N samples: colour curves (master first), optionally scaled back
// to the source luminance, mixed with the source by the strength; alpha of
// four channels copied.
template <int N, bool PreserveLuminosity>
inline void rgbCurvesPixel(const RgbCurvesTables& t, const float* __restrict in, float* __restrict out) {
  constexpr std::size_t n = kCurveTableSize;
  const float r = in[0];
  const float g = N >= 2 ? in[N >= 2 ? 1 : 0] : in[0];
  const float b = N >= 3 ? in[N >= 3 ? 2 : 0] : (N == 2 ? 0.0f : in[0]);
  float R = lookupCurveTable(t.red, n, lookupCurveTable(t.master, n, r));
  float G = lookupCurveTable(t.green, n, lookupCurveTable(t.master, n, g));
  float B = lookupCurveTable(t.blue, n, lookupCurveTable(t.master, n, b));
  if constexpr (PreserveLuminosity) {
    const float yOut = rec709Luminance(R, G, B);
    if (yOut != 0.0f) {
      const float k = rec709Luminance(r, g, b) / yOut;
      R *= k;
      G *= k;
      B *= k;
    }
  }
  const float s = t.strength;
  if constexpr (N == 1) {
    out[0] = std::fma(rec709Luminance(R, G, B) - r, s, r);
  } else {
    out[0] = std::fma(R - r, s, r);
    out[1] = std::fma(G - g, s, g);
    if constexpr (N >= 3) out[2] = std::fma(B - b, s, b);
    if constexpr (N == 4) out[3] = in[3];
  }
}

}  // namespace velto::nodes::detail
