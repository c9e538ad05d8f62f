#pragma once

// Values the node tests compare against: a deterministic pixel pattern and
// the sRGB transfer in double precision, mirrored for negative values.

#include <cmath>
#include <cstdint>

namespace velto::testing {

// A hash of (x, y, c, seed) spread evenly over [0, 1).
inline float hashedUnit(int x, int y, int c, std::uint32_t seed = 0) {
  std::uint32_t h = seed * 0x9E3779B9u ^ static_cast<std::uint32_t>(x) * 0x85EBCA6Bu ^
                    static_cast<std::uint32_t>(y) * 0xC2B2AE35u ^ static_cast<std::uint32_t>(c) * 0x27D4EB2Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return static_cast<float>(h % 10007u) / 10007.0f;
}

inline double srgbEncodeReference(double v) {
  if (v < 0) return -srgbEncodeReference(-v);
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

inline double srgbDecodeReference(double v) {
  if (v < 0) return -srgbDecodeReference(-v);
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

}  // namespace velto::testing
