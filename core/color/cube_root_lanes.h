#pragma once

// Eight floats side by side, and the cube root of eight at once with the C
// library's values, for the rows that convert to CIE Lab a row at a time and
// must agree bit for bit with the per-pixel std::cbrt.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velto::core {

using FloatLanes = float __attribute__((vector_size(32)));
using IntLanes = std::int32_t __attribute__((vector_size(32)));
inline constexpr std::size_t kFloatLanes = 8;

inline IntLanes bitsOfLanes(FloatLanes v) {
  IntLanes i;
  std::memcpy(&i, &v, sizeof i);
  return i;
}

inline FloatLanes floatsOfBits(IntLanes i) {
  FloatLanes v;
  std::memcpy(&v, &i, sizeof v);
  return v;
}

inline FloatLanes loadLanes(const float* p) {
  FloatLanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void storeLanes(float* p, FloatLanes v) { std::memcpy(p, &v, sizeof v); }

// The cube root of positive normal floats and +infinity, computed as the C
// library computes cbrtf: a quadratic first guess on the mantissa in [0.5, 1),
// one rational (Halley) step in double, the exponent's remainder through
// powers of 2^(1/3). Lanes holding other values give unspecified results that
// the callers never select.
inline FloatLanes cubeRootLanes(FloatLanes x) {
  using DoubleLanes = double __attribute__((vector_size(64)));
  const IntLanes bits = bitsOfLanes(x);
  const IntLanes exponent = ((bits >> 23) & 0xff) - 126;
  const FloatLanes mantissa = floatsOfBits((bits & static_cast<std::int32_t>(0x807fffff)) | (126 << 23));
  const DoubleLanes m = __builtin_convertvector(mantissa, DoubleLanes);
  const FloatLanes u =
      __builtin_convertvector(0.492659620528969547 + (0.697570460207922770 - 0.191502161678719066 * m) * m, FloatLanes);
  const FloatLanes u3 = u * u * u;
  const DoubleLanes ud = __builtin_convertvector(u, DoubleLanes);
  const DoubleLanes u3d = __builtin_convertvector(u3, DoubleLanes);
  const DoubleLanes remainder = __builtin_convertvector(exponent % 3, DoubleLanes);
  constexpr double kCbrt2 = 1.2599210498948731648;
  constexpr double kCbrt4 = 1.5874010519681994748;
  const DoubleLanes factor =
      remainder == -2.0
          ? 1.0 / kCbrt4
          : (remainder == -1.0 ? 1.0 / kCbrt2 : (remainder == 1.0 ? kCbrt2 : (remainder == 2.0 ? kCbrt4 : 1.0)));
  const FloatLanes root = __builtin_convertvector(ud * (u3d + 2.0 * m) / (2.0 * u3d + m) * factor, FloatLanes);
  const FloatLanes scaled = floatsOfBits(bitsOfLanes(root) + ((exponent / 3) << 23));
  return x < __builtin_inff() ? scaled : x;
}

}  // namespace velto::core
