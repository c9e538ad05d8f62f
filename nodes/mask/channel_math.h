#pragma once

// Per-pixel math of the channel nodes (premultiply, channel booleans), apart
// from their tile loops so that tests can call each formula directly.

#include <array>
#include <cstddef>

#include "nodes/mask/mask_pixels.h"

namespace velto::nodes::detail {

// ---- Premultiply ------------------------------------------------------------

// Colour times alpha over a row of RGBA pixels; alpha copied, nothing clamped.
inline void premultiplyRow(const float* __restrict from, float* __restrict to, std::size_t pixels) {
  for (std::size_t x = 0; x < pixels; ++x) {
    const float a = from[x * 4 + 3];
    to[x * 4] = from[x * 4] * a;
    to[x * 4 + 1] = from[x * 4 + 1] * a;
    to[x * 4 + 2] = from[x * 4 + 2] * a;
    to[x * 4 + 3] = a;
  }
}

// Colour divided by alpha where alpha lies strictly above the floor (one
// reciprocal per pixel); at or below it, and for a NaN alpha, the colour is
// copied unchanged.
inline void unpremultiplyRow(const float* __restrict from, float* __restrict to, std::size_t pixels,
                             float alphaFloor) {
  for (std::size_t x = 0; x < pixels; ++x) {
    const float a = from[x * 4 + 3];
    const float k = a > alphaFloor ? 1.0f / a : 1.0f;
    const bool divide = a > alphaFloor;
    to[x * 4] = divide ? from[x * 4] * k : from[x * 4];
    to[x * 4 + 1] = divide ? from[x * 4 + 1] * k : from[x * 4 + 1];
    to[x * 4 + 2] = divide ? from[x * 4 + 2] * k : from[x * 4 + 2];
    to[x * 4 + 3] = a;
  }
}

// ---- Channel booleans -----------------------------------------------------

// Source indices: 0–4 red, green, blue, alpha, luminance of image A; 5–9 the
// same of image B; 10 the constant 0; 11 (and above) the constant 1.
inline constexpr int kBooleanSourceZero = 10;
inline constexpr int kBooleanSourceOne = 11;

// Red, green, blue and alpha of a pixel of N channels (missing colour 0,
// missing alpha 1) and its luminance, written to at[0 .. 4].
template <int N>
inline void readBooleanPixel(const float* p, float* at) {
  at[0] = p[0];
  at[1] = N > 1 ? p[N > 1 ? 1 : 0] : 0.0f;
  at[2] = N > 2 ? p[N > 2 ? 2 : 0] : 0.0f;
  at[3] = N > 3 ? p[N > 3 ? 3 : 0] : 1.0f;
  at[4] = rec709Luma(at[0], at[1], at[2]);
}

// The source index a parameter value selects (anything above 11 is 11,
// anything below 0 is taken as 11 too: the constant 1).
inline int booleanSource(long long index) {
  return index >= 0 && index <= kBooleanSourceOne ? static_cast<int>(index) : kBooleanSourceOne;
}

// The partner of source s for output channel c: the same kind of value of
// the other image; for the constants image B's value of channel c.
inline int booleanPartner(int s, int channel) {
  if (s < 5) return s + 5;
  if (s < 10) return s - 5;
  return 5 + channel;
}

// One channel operation: 0 copy, 1 add, 2 subtract, 3 multiply, 4 absolute
// difference, 5 minimum, 6 maximum; any other index leaves v.
inline float booleanOperation(long long op, float v, float p) {
  switch (op) {
    case 1: return v + p;
    case 2: return v - p;
    case 3: return v * p;
    case 4: return v - p < 0.0f ? p - v : v - p;
    case 5: return p < v ? p : v;
    case 6: return v < p ? p : v;
    default: return v;
  }
}

}  // namespace velto::nodes::detail
