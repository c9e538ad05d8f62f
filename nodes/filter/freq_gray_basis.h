#pragma once

// The grey basis the frequency split and merge nodes share: the high band is
// centred on a neutral grey, either 0.5 in linear values (bit-exact round
// trip) or sRGB 0.5, with the difference taken between sRGB-encoded values as
// image editors do. The curve is evaluated here in single precision with its
// own constants, so split and merge always invert each other.

#include <algorithm>
#include <cmath>

namespace velto::nodes::detail {

// The grey of option 1 ("Photoshop (sRGB)"): the linear value of sRGB 0.5.
inline constexpr float kSrgbNeutralGrey = 0.21404114f;
inline constexpr float kLinearNeutralGrey = 0.5f;

// sRGB encoding, extended to negative values by symmetry.
inline float frequencyEncode(float v) {
  const float a = std::fabs(v);
  const float e = a <= 0.0031308f ? 12.92f * a : std::fma(1.055f, std::pow(a, 0.41666666f), -0.055f);
  return v < 0.0f ? -e : e;
}

// sRGB decoding of a value in [0, 1].
inline float frequencyDecode(float u) {
  return u <= 0.04045f ? u / 12.92f : std::pow((u + 0.055f) / 1.055f, 2.4f);
}

// decode(clamp(u, 0, 1)); a NaN stays NaN.
inline float frequencyDecodeClamped(float u) { return frequencyDecode(u < 0.0f ? 0.0f : (u > 1.0f ? 1.0f : u)); }

}  // namespace velto::nodes::detail
