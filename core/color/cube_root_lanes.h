#pragma once

// The cube root of eight floats at once with the C library's values, for the
// rows that convert to CIE Lab a row at a time and must agree bit for bit
// with the per-pixel std::cbrt.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/lanes.h"

namespace velto::core {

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

// The lanes of v that `index` names (each taken modulo 8), and of v and w
// side by side (modulo 16, 8 to 15 naming w's lanes): GCC's
// __builtin_shuffle, which clang lacks; there a plain loop picks them.
inline FloatLanes shuffleLanes(FloatLanes v, IntLanes index) {
#if defined(__clang__)
  FloatLanes picked;
  for (int i = 0; i < 8; ++i) picked[i] = v[index[i] & 7];
  return picked;
#else
  return __builtin_shuffle(v, index);
#endif
}

inline FloatLanes shuffleLanes(FloatLanes v, FloatLanes w, IntLanes index) {
#if defined(__clang__)
  FloatLanes picked;
  for (int i = 0; i < 8; ++i) picked[i] = (index[i] & 8) != 0 ? w[index[i] & 7] : v[index[i] & 7];
  return picked;
#else
  return __builtin_shuffle(v, w, index);
#endif
}

// std::floor, std::trunc or std::sqrt of each lane, NaN and the signs of
// zeros kept as those functions keep them.
enum class LaneFunction { Floor, Trunc, Sqrt };
template <LaneFunction F>
inline FloatLanes eachLane(FloatLanes x) {
#if defined(__AVX2__)
  if constexpr (F == LaneFunction::Sqrt) {
    return _mm256_sqrt_ps(x);
  } else {
    return _mm256_round_ps(x, (F == LaneFunction::Floor ? _MM_FROUND_TO_NEG_INF : _MM_FROUND_TO_ZERO) |
                                  _MM_FROUND_NO_EXC);
  }
#else
  for (std::size_t k = 0; k < kFloatLanes; ++k) {
    x[k] = F == LaneFunction::Floor ? std::floor(x[k])
                                    : (F == LaneFunction::Trunc ? std::trunc(x[k]) : std::sqrt(x[k]));
  }
  return x;
#endif
}
inline FloatLanes floorOfLanes(FloatLanes x) { return eachLane<LaneFunction::Floor>(x); }
inline FloatLanes truncOfLanes(FloatLanes x) { return eachLane<LaneFunction::Trunc>(x); }
inline FloatLanes sqrtOfLanes(FloatLanes x) { return eachLane<LaneFunction::Sqrt>(x); }

using DoubleLanes = double __attribute__((vector_size(64)));

// 2^(r / 3) for remainders r from −2 to 2, each lane the C library's constant
// for its remainder. (Handed back through a reference: returning a vector
// wider than the processor's registers draws a warning about its ABI.)
inline void cubeRootFactorLanes(IntLanes remainder, DoubleLanes& factor) {
  constexpr double kCbrt2 = 1.2599210498948731648;
  constexpr double kCbrt4 = 1.5874010519681994748;
#if defined(__AVX2__)
  // The five constants' low and high words picked by the remainder from two
  // tables of eight words (a permute each), then paired into doubles.
  constexpr auto word = [](double d, int shift) {
    return static_cast<std::int32_t>(std::bit_cast<std::uint64_t>(d) >> shift);
  };
  alignas(32) static constexpr std::int32_t kLow[8] = {
      word(1.0 / kCbrt4, 0), word(1.0 / kCbrt2, 0), word(1.0, 0), word(kCbrt2, 0), word(kCbrt4, 0), 0, 0, 0};
  alignas(32) static constexpr std::int32_t kHigh[8] = {
      word(1.0 / kCbrt4, 32), word(1.0 / kCbrt2, 32), word(1.0, 32), word(kCbrt2, 32), word(kCbrt4, 32), 0, 0, 0};
  const IntLanes index = remainder + 2;
  __m256i i;
  std::memcpy(&i, &index, sizeof i);
  const __m256i low = _mm256_permutevar8x32_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(kLow)), i);
  const __m256i high = _mm256_permutevar8x32_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(kHigh)), i);
  const __m256i pairsA = _mm256_unpacklo_epi32(low, high);  // lanes 0 1 4 5
  const __m256i pairsB = _mm256_unpackhi_epi32(low, high);  // lanes 2 3 6 7
  const __m256i lanes[2] = {_mm256_permute2x128_si256(pairsA, pairsB, 0x20),
                            _mm256_permute2x128_si256(pairsA, pairsB, 0x31)};
  std::memcpy(&factor, lanes, sizeof factor);
#else
  const DoubleLanes r = __builtin_convertvector(remainder, DoubleLanes);
  factor = r == -2.0 ? 1.0 / kCbrt4 : (r == -1.0 ? 1.0 / kCbrt2 : (r == 1.0 ? kCbrt2 : (r == 2.0 ? kCbrt4 : 1.0)));
#endif
}

// The C library's Halley step on the mantissa m from the guess u and its
// float cube u3 (all three widened), times 2^(r / 3) for the exponent's
// remainder r, rounded to float.
inline FloatLanes halleyStep(const DoubleLanes& m, const DoubleLanes& u, const DoubleLanes& u3, IntLanes remainder) {
  DoubleLanes factor;
  cubeRootFactorLanes(remainder, factor);
  return __builtin_convertvector(u * (u3 + 2.0 * m) / (2.0 * u3 + m) * factor, FloatLanes);
}

// The cube root of positive normal floats and +infinity, computed as the C
// library computes cbrtf: a quadratic first guess on the mantissa in [0.5, 1),
// one rational (Halley) step in double, the exponent's remainder through
// powers of 2^(1/3). Lanes holding other values give unspecified results that
// the callers never select.
inline FloatLanes cubeRootLanesInDouble(FloatLanes x) {
  const IntLanes bits = bitsOfLanes(x);
  const IntLanes exponent = ((bits >> 23) & 0xff) - 126;
  const FloatLanes mantissa = floatsOfBits((bits & static_cast<std::int32_t>(0x807fffff)) | (126 << 23));
  const DoubleLanes m = __builtin_convertvector(mantissa, DoubleLanes);
  const DoubleLanes guess = 0.492659620528969547 + (0.697570460207922770 - 0.191502161678719066 * m) * m;
  const FloatLanes u = __builtin_convertvector(guess, FloatLanes);
  const FloatLanes u3 = u * u * u;
  // The guess lies in [0.79, 1), where adding 1.5 * 2^28 leaves 24 bits of
  // it, rounded to nearest even as the conversion to float rounds: the same
  // value as u widened back, without two conversions each way.
  constexpr double kFloatRounder = 402653184.0;
  const DoubleLanes ud = (guess + kFloatRounder) - kFloatRounder;
  const DoubleLanes u3d = __builtin_convertvector(u3, DoubleLanes);
  // The exponent's quotient and remainder by 3, truncated as C divides: for
  // exponents of at most 129 in magnitude the float product with 1/3 rounded
  // up never reaches the next integer, and is exact on multiples of 3.
  const IntLanes third = __builtin_convertvector(__builtin_convertvector(exponent, FloatLanes) * 0.33333334f, IntLanes);
  const IntLanes remainder = exponent - (third + third + third);
  const FloatLanes root = halleyStep(m, ud, u3d, remainder);
  const FloatLanes scaled = floatsOfBits(bitsOfLanes(root) + (third << 23));
  return x < __builtin_inff() ? scaled : x;
}

#if defined(__AVX2__) && defined(__FMA__)
// halleyStep from floats, for the few vectors the float arithmetic of
// cubeRootLanes cannot decide: out of line, so that the common path stays
// small where it is inlined.
[[gnu::noinline, gnu::cold]] inline FloatLanes halleyStepOfFloats(FloatLanes mantissa, FloatLanes u, FloatLanes u3,
                                                                  IntLanes remainder) {
  return halleyStep(__builtin_convertvector(mantissa, DoubleLanes), __builtin_convertvector(u, DoubleLanes),
                    __builtin_convertvector(u3, DoubleLanes), remainder);
}
#endif

// cubeRootLanesInDouble's values, mostly without its double arithmetic. The
// Halley step u * (t + 2m) / (2t + m) * factor, with t the float cube of the
// guess u, equals u * factor * (1 + s) for s = (m - t) / (2t + m), which is
// below 2^-9.4 in magnitude since the guess is that close. In float, u *
// factor splits exactly into p and a small remainder (the factor held as two
// floats), and s has a relative error of at most two roundings, so p plus the
// small part t' = u * factor * (1 + s) - p is known to within 2^-22.4 |t'|
// (2^-22.5 at worst over all mantissas and remainders). The bound
// 1.5 * 2^-22 |t'| also covers rounding t' plus or minus the bound, and
// 2^-40 the split's own error where t' is near 0. Rounding is monotone: when
// p + (t' - bound) and p + (t' + bound) round to the same float, so does the
// double the C library rounds. The others lie within the bound of a point
// halfway between two floats (one vector in 20 for random inputs) and take
// the Halley step in double.
inline FloatLanes cubeRootLanes(FloatLanes x) {
#if defined(__AVX2__) && defined(__FMA__)
  const IntLanes bits = bitsOfLanes(x);
  const IntLanes exponent = ((bits >> 23) & 0xff) - 126;
  // Without the sign: lanes the callers discard then still take this path.
  const FloatLanes mantissa = floatsOfBits((bits & 0x007fffff) | (126 << 23));
  // The guess with its two steps fused rounds to the same float as the
  // unfused one for every mantissa (all 2^23 compared).
  const DoubleLanes m = __builtin_convertvector(mantissa, DoubleLanes);
  __m256d guess[2];
  std::memcpy(guess, &m, sizeof guess);
  for (__m256d& g : guess) {
    g = _mm256_fmadd_pd(_mm256_fmadd_pd(_mm256_set1_pd(-0.191502161678719066), g, _mm256_set1_pd(0.697570460207922770)),
                        g, _mm256_set1_pd(0.492659620528969547));
  }
  const __m256 uv = _mm256_set_m128(_mm256_cvtpd_ps(guess[1]), _mm256_cvtpd_ps(guess[0]));
  const __m256 cube = _mm256_mul_ps(_mm256_mul_ps(uv, uv), uv);
  const IntLanes third = __builtin_convertvector(__builtin_convertvector(exponent, FloatLanes) * 0.33333334f, IntLanes);
  const IntLanes remainder = exponent - (third + third + third);
  // 2^(r / 3) as the C library's double constants, each split into the
  // nearest float and the float nearest to what that leaves, at the
  // remainder's low three bits (−2 and −1 at 6 and 7).
  constexpr double kCbrt2 = 1.2599210498948731648;
  constexpr double kCbrt4 = 1.5874010519681994748;
  constexpr double kFactor[8] = {1.0, kCbrt2, kCbrt4, 1.0, 1.0, 1.0, 1.0 / kCbrt4, 1.0 / kCbrt2};
  constexpr auto high = [](double d) { return static_cast<float>(d); };
  constexpr auto low = [](double d) { return static_cast<float>(d - static_cast<float>(d)); };
  alignas(32) static constexpr float kHigh[8] = {high(kFactor[0]), high(kFactor[1]), high(kFactor[2]),
                                                 high(kFactor[3]), high(kFactor[4]), high(kFactor[5]),
                                                 high(kFactor[6]), high(kFactor[7])};
  alignas(32) static constexpr float kLow[8] = {low(kFactor[0]), low(kFactor[1]), low(kFactor[2]), low(kFactor[3]),
                                                low(kFactor[4]), low(kFactor[5]), low(kFactor[6]), low(kFactor[7])};
  __m256i i;
  std::memcpy(&i, &remainder, sizeof i);
  const __m256 factorHigh = _mm256_permutevar8x32_ps(_mm256_load_ps(kHigh), i);
  const __m256 factorLow = _mm256_permutevar8x32_ps(_mm256_load_ps(kLow), i);
  __m256 mv;
  std::memcpy(&mv, &mantissa, sizeof mv);
  // m - t is exact: t lies within a factor of two of m.
  const __m256 s = _mm256_div_ps(_mm256_sub_ps(mv, cube), _mm256_fmadd_ps(_mm256_set1_ps(2.0f), cube, mv));
  const __m256 p = _mm256_mul_ps(uv, factorHigh);
  const __m256 rest = _mm256_fmadd_ps(uv, factorLow, _mm256_fmsub_ps(uv, factorHigh, p));
  const __m256 small = _mm256_fmadd_ps(p, s, _mm256_fmadd_ps(rest, s, rest));
  const __m256 bound = _mm256_fmadd_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), small), _mm256_set1_ps(0x1.8p-22f),
                                       _mm256_set1_ps(0x1p-40f));
  const __m256 below = _mm256_add_ps(p, _mm256_sub_ps(small, bound));
  const __m256 above = _mm256_add_ps(p, _mm256_add_ps(small, bound));
  FloatLanes root;
  std::memcpy(&root, &below, sizeof root);
  if (_mm256_movemask_ps(_mm256_cmp_ps(below, above, _CMP_NEQ_UQ)) != 0) {
    FloatLanes u;
    FloatLanes u3;
    std::memcpy(&u, &uv, sizeof u);
    std::memcpy(&u3, &cube, sizeof u3);
    root = halleyStepOfFloats(mantissa, u, u3, remainder);
  }
  const FloatLanes scaled = floatsOfBits(bitsOfLanes(root) + (third << 23));
  return x < __builtin_inff() ? scaled : x;
#else
  return cubeRootLanesInDouble(x);
#endif
}

// Eight doubles side by side as 64-bit integers, for the lanes' masks.
using WideIntLanes = std::int64_t __attribute__((vector_size(64)));

#if defined(__AVX2__)
// cubeRootOfDoubleLanes on four lanes.
inline __m256d cubeRootOfFourDoubles(__m256d x) {
  const __m256i bits = _mm256_castpd_si256(x);
  const __m256d m = _mm256_castsi256_pd(_mm256_or_si256(
      _mm256_and_si256(bits, _mm256_set1_epi64x(0x000fffffffffffff)), _mm256_set1_epi64x(std::int64_t{1022} << 52)));
  // The polynomial in the C library's order, its negative coefficients subtracted.
  __m256d u = _mm256_sub_pd(_mm256_set1_pd(0.784932344976639262), _mm256_mul_pd(_mm256_set1_pd(0.145263899385486377), m));
  u = _mm256_sub_pd(_mm256_mul_pd(u, m), _mm256_set1_pd(1.83469277483613086));
  u = _mm256_add_pd(_mm256_mul_pd(u, m), _mm256_set1_pd(2.44693122563534430));
  u = _mm256_sub_pd(_mm256_mul_pd(u, m), _mm256_set1_pd(2.11499494167371287));
  u = _mm256_add_pd(_mm256_mul_pd(u, m), _mm256_set1_pd(1.50819193781584896));
  u = _mm256_add_pd(_mm256_mul_pd(u, m), _mm256_set1_pd(0.354895765043919860));
  const __m256d t = _mm256_mul_pd(_mm256_mul_pd(u, u), u);
  // The exponent e = field - 1022 divided by 3 as C divides: n = e + 1023 is
  // never negative, n / 3 is (n * 43691) >> 17 for n below 3072, and a
  // negative e with a remainder takes the quotient one up, the remainder 3 down.
  const __m256i n = _mm256_add_epi64(_mm256_srli_epi64(_mm256_and_si256(bits, _mm256_set1_epi64x(0x7fffffffffffffff)), 52),
                                     _mm256_set1_epi64x(1));
  const __m256i floorQuotient = _mm256_srli_epi32(_mm256_mullo_epi32(n, _mm256_set1_epi64x(43691)), 17);
  const __m256i floorRemainder = _mm256_sub_epi64(n, _mm256_mul_epu32(floorQuotient, _mm256_set1_epi64x(3)));
  const __m256i raise = _mm256_andnot_si256(_mm256_cmpeq_epi64(floorRemainder, _mm256_setzero_si256()),
                                            _mm256_cmpgt_epi64(_mm256_set1_epi64x(1023), n));
  const __m256i quotient = _mm256_sub_epi64(_mm256_sub_epi64(floorQuotient, _mm256_set1_epi64x(341)), raise);
  const __m256i remainder = _mm256_add_epi64(floorRemainder, _mm256_and_si256(raise, _mm256_set1_epi64x(-3)));
  // 2^(r / 3) as the C library's constants.
  constexpr double kCbrt2 = 1.2599210498948731648;
  constexpr double kCbrt4 = 1.5874010519681994748;
  const auto pick = [&remainder](__m256d into, std::int64_t r, double value) {
    return _mm256_blendv_pd(into, _mm256_set1_pd(value),
                            _mm256_castsi256_pd(_mm256_cmpeq_epi64(remainder, _mm256_set1_epi64x(r))));
  };
  __m256d factor = _mm256_set1_pd(1.0);
  factor = pick(factor, -2, 1.0 / kCbrt4);
  factor = pick(factor, -1, 1.0 / kCbrt2);
  factor = pick(factor, 1, kCbrt2);
  factor = pick(factor, 2, kCbrt4);
  const __m256d two = _mm256_set1_pd(2.0);
  const __m256d step = _mm256_mul_pd(
      _mm256_div_pd(_mm256_mul_pd(u, _mm256_add_pd(t, _mm256_mul_pd(two, m))), _mm256_add_pd(_mm256_mul_pd(two, t), m)),
      factor);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d signedStep =
      _mm256_blendv_pd(_mm256_xor_pd(step, _mm256_set1_pd(-0.0)), step, _mm256_cmp_pd(x, zero, _CMP_GT_OQ));
  const __m256d scaled =
      _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(signedStep), _mm256_slli_epi64(quotient, 52)));
  return _mm256_blendv_pd(scaled, x, _mm256_cmp_pd(x, zero, _CMP_EQ_OQ));
}
#endif

// The cube root of eight doubles with the C library's cbrt values, computed
// as it computes them: frexp's mantissa m in [0.5, 1) and exponent e, a guess
// u from a polynomial of degree six in m, one Halley step u (t + 2m) / (2t + m)
// on t = u^3, times 2^(r / 3) for the remainder r of e by 3 (divided as C
// divides), negated for a negative x and scaled by 2^(e / 3) on the exponent's
// bits (exact, as ldexp: the root of a normal double is normal). Lanes holding
// +0 or -0 keep it, as cbrt does. Lanes holding a subnormal, an infinity or
// NaN give unspecified results that the callers never select. (Handed back
// through a reference, as cubeRootFactorLanes.)
inline void cubeRootOfDoubleLanes(const DoubleLanes& x, DoubleLanes& root) {
#if defined(__AVX2__)
  __m256d halves[2];
  std::memcpy(halves, &x, sizeof halves);
  for (__m256d& h : halves) h = cubeRootOfFourDoubles(h);
  std::memcpy(&root, halves, sizeof root);
#else
  DoubleLanes out;
  for (std::size_t i = 0; i < kFloatLanes; ++i) out[i] = std::cbrt(x[i]);
  root = out;
#endif
}

#if defined(__AVX2__)
// cubeRootLanesTaken on four lanes.
inline __m256i cubeRootTakenOfFour(__m256d x) {
  const __m256i magnitude = _mm256_and_si256(_mm256_castpd_si256(x), _mm256_set1_epi64x(0x7fffffffffffffff));
  const __m256i normal = _mm256_and_si256(_mm256_cmpgt_epi64(magnitude, _mm256_set1_epi64x(0x000fffffffffffff)),
                                          _mm256_cmpgt_epi64(_mm256_set1_epi64x(0x7ff0000000000000), magnitude));
  return _mm256_or_si256(normal, _mm256_cmpeq_epi64(magnitude, _mm256_setzero_si256()));
}
#endif

// The lanes of x that cubeRootOfDoubleLanes takes, normal doubles and zeros,
// all ones in `taken`; 0 in the others.
inline void cubeRootLanesTaken(const DoubleLanes& x, WideIntLanes& taken) {
#if defined(__AVX2__)
  __m256d halves[2];
  std::memcpy(halves, &x, sizeof halves);
  const __m256i out[2] = {cubeRootTakenOfFour(halves[0]), cubeRootTakenOfFour(halves[1])};
  std::memcpy(&taken, out, sizeof taken);
#else
  WideIntLanes bits;
  std::memcpy(&bits, &x, sizeof bits);
  const WideIntLanes magnitude = bits & std::int64_t{0x7fffffffffffffff};
  taken = ((magnitude >= std::int64_t{0x0010000000000000}) & (magnitude < std::int64_t{0x7ff0000000000000})) |
          (magnitude == 0);
#endif
}

}  // namespace velto::core
