#include "core/color/srgb_row_transfer.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "core/color/srgb_transfer.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

// The power x^k of the encode (k the float 1.0f / 2.4f, not 5 / 12) for
// x = m * 2^e, m in [1, 2): 2^(e k) from a table by the exponent, times c^k for
// the centre c of one of 128 intervals of m (by its top 7 mantissa bits), times
// (1 + t)^k for t = (m - c) / c (|t| <= 2^-8) from its binomial series up to
// t^3; all in double, relative error below 2^-36. Rounded to float that is the
// correctly rounded power, and so equals glibc's powf wherever powf rounds
// correctly, which it does unless the exact power lies close to a point
// halfway between two floats. So a sample whose double lies within kHalfwayMargin
// units of the last place of such a point (the 29 bits the rounding drops;
// about 0.8 % of samples) takes encodeSrgbMirrored itself, as do NaN and the
// infinities. bench/srgb_encode_check.cpp compares this code with
// encodeSrgbMirrored on every one of the 2^32 float patterns: rerun it after
// any change here, to the compiler flags or to the C library. The margin is
// 2^21; the largest distance at which powf was seen rounding the other way is
// about 2^19.8.

namespace velto::nodes::detail {
namespace {

constexpr int kIntervalBits = 7;
constexpr int kIntervals = 1 << kIntervalBits;
constexpr int kIntervalShift = 23 - kIntervalBits;
constexpr std::uint32_t kMantissaMask = 0x007fffffu;
constexpr std::uint32_t kOneBits = 0x3f800000u;
// Mantissa bits of the interval a sample lies in, and its centre's extra bit.
constexpr std::uint32_t kIntervalMask = kMantissaMask & ~((1u << kIntervalShift) - 1u);
constexpr std::uint32_t kCentreBit = 1u << (kIntervalShift - 1);
constexpr std::uint64_t kDroppedBits = (std::uint64_t{1} << 29) - 1u;
constexpr std::uint64_t kHalfwayMargin = std::uint64_t{1} << 21;
constexpr float kKnee = 0.0031308f;

struct PowerTables {
  double scale[256];               // 2^((e - 127) k) by the biased float exponent e
  double centrePower[kIntervals];  // c^k
  double centreInverse[kIntervals];
  double c1, c2, c3;  // binomial coefficients of (1 + t)^k
};

// Built once, in long double, so each entry is the double nearest the exact value.
const PowerTables& powerTables() {
  static const PowerTables tables = [] {
    PowerTables t{};
    const long double k = static_cast<double>(1.0f / 2.4f);
    for (int e = 0; e < 256; ++e) t.scale[e] = static_cast<double>(std::exp2(static_cast<long double>(e - 127) * k));
    for (int i = 0; i < kIntervals; ++i) {
      const long double c = 1.0L + (static_cast<long double>(i) + 0.5L) / kIntervals;
      t.centrePower[i] = static_cast<double>(std::pow(c, k));
      t.centreInverse[i] = static_cast<double>(1.0L / c);
    }
    t.c1 = static_cast<double>(k);
    t.c2 = static_cast<double>(k * (k - 1.0L) / 2.0L);
    t.c3 = static_cast<double>(k * (k - 1.0L) * (k - 2.0L) / 6.0L);
    return t;
  }();
  return tables;
}

// True when the dropped bits of `power` lie within the margin of one half.
inline bool nearHalfway(std::uint64_t powerBits) {
  return ((powerBits + (kDroppedBits + 1) / 2 + kHalfwayMargin) & kDroppedBits) <= 2 * kHalfwayMargin;
}

inline float encodeOne(const PowerTables& t, float linear) {
  const float x = std::fabs(linear);
  if (!(x > kKnee && x <= 3.40282347e38f)) return encodeSrgbMirrored(linear);  // linear part, NaN, inf
  const auto b = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t i = (b >> kIntervalShift) & (kIntervals - 1);
  // Both in [1, 2) and at most 2^-8 apart: the difference is exact.
  const float d = std::bit_cast<float>((b & kMantissaMask) | kOneBits) -
                  std::bit_cast<float>((b & kIntervalMask) | kOneBits | kCentreBit);
  const double s = static_cast<double>(d) * t.centreInverse[i];
  const double power = t.scale[b >> 23] * t.centrePower[i] * (1.0 + s * (t.c1 + s * (t.c2 + s * t.c3)));
  if (nearHalfway(std::bit_cast<std::uint64_t>(power))) return encodeSrgbMirrored(linear);
  const float v = 1.055f * static_cast<float>(power) - 0.055f;
  return linear < 0.0f ? -v : v;
}

#if defined(__AVX2__)
// table[index] for four indices. (The masked form with a zero source: the
// plain one trips gcc's uninitialised-use warning.)
inline __m256d gather(const double* table, __m128i index) {
  return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), table, index, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
}

// x^k of four samples (d, i, e as in encodeOne, gathered from the tables) and
// the bit mask of those lying near a halfway point.
inline __m256d powerFour(const PowerTables& t, __m128 d, __m128i interval, __m128i exponent, int& near) {
  const __m256d s = _mm256_mul_pd(_mm256_cvtps_pd(d), gather(t.centreInverse, interval));
  __m256d series = _mm256_add_pd(_mm256_mul_pd(s, _mm256_set1_pd(t.c3)), _mm256_set1_pd(t.c2));
  series = _mm256_add_pd(_mm256_mul_pd(s, series), _mm256_set1_pd(t.c1));
  series = _mm256_add_pd(_mm256_mul_pd(s, series), _mm256_set1_pd(1.0));
  const __m256d power = _mm256_mul_pd(
      _mm256_mul_pd(gather(t.scale, exponent), gather(t.centrePower, interval)),
      series);
  const __m256i shifted = _mm256_and_si256(
      _mm256_add_epi64(_mm256_castpd_si256(power), _mm256_set1_epi64x((kDroppedBits + 1) / 2 + kHalfwayMargin)),
      _mm256_set1_epi64x(kDroppedBits));
  near = _mm256_movemask_pd(
      _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(2 * kHalfwayMargin + 1), shifted)));
  return power;
}

// Eight samples at once; every lane of the power path is computed (the tables
// cover every exponent and interval) and the linear ones are blended in.
inline void encodeEight(const PowerTables& t, const float* in, float* out) {
  const __m256 linear = _mm256_loadu_ps(in);
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  const __m256 x = _mm256_andnot_ps(signBit, linear);
  const __m256i b = _mm256_castps_si256(x);
  const __m256i interval = _mm256_and_si256(_mm256_srli_epi32(b, kIntervalShift), _mm256_set1_epi32(kIntervals - 1));
  const __m256i exponent = _mm256_srli_epi32(b, 23);
  const __m256 m = _mm256_castsi256_ps(
      _mm256_or_si256(_mm256_and_si256(b, _mm256_set1_epi32(kMantissaMask)), _mm256_set1_epi32(kOneBits)));
  const __m256 c = _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(b, _mm256_set1_epi32(kIntervalMask)),
                                                       _mm256_set1_epi32(kOneBits | kCentreBit)));
  const __m256 d = _mm256_sub_ps(m, c);
  int nearLow = 0;
  int nearHigh = 0;
  const __m256d low = powerFour(t, _mm256_castps256_ps128(d), _mm256_castsi256_si128(interval),
                                _mm256_castsi256_si128(exponent), nearLow);
  const __m256d high = powerFour(t, _mm256_extractf128_ps(d, 1), _mm256_extracti128_si256(interval, 1),
                                 _mm256_extracti128_si256(exponent, 1), nearHigh);
  const __m256 p = _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
  const __m256 powered = _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(1.055f), p), _mm256_set1_ps(0.055f));
  const __m256 straight = _mm256_mul_ps(_mm256_set1_ps(12.92f), x);
  const __m256 powerLane = _mm256_cmp_ps(x, _mm256_set1_ps(kKnee), _CMP_GT_OQ);
  const __m256 v = _mm256_blendv_ps(straight, powered, powerLane);
  const __m256 negative = _mm256_cmp_ps(linear, _mm256_setzero_ps(), _CMP_LT_OQ);
  _mm256_storeu_ps(out, _mm256_xor_ps(v, _mm256_and_ps(negative, signBit)));

  // NaN and the infinities, and the power lanes next to a halfway point.
  const int special = _mm256_movemask_ps(_mm256_cmp_ps(x, _mm256_set1_ps(3.40282347e38f), _CMP_NLE_UQ));
  const int lanes = special | ((nearLow | nearHigh << 4) & _mm256_movemask_ps(powerLane));
  if (lanes != 0) {
    alignas(32) float saved[8];  // `out` may be `in`
    _mm256_store_ps(saved, linear);
    for (int i = 0; i < 8; ++i)
      if ((lanes >> i) & 1) out[i] = encodeSrgbMirrored(saved[i]);
  }
}
#endif

}  // namespace

void encodeSrgbMirroredRow(const float* in, float* out, std::size_t count) {
  const PowerTables& t = powerTables();
  std::size_t i = 0;
#if defined(__AVX2__)
  for (; i + 8 <= count; i += 8) encodeEight(t, in + i, out + i);
#endif
  for (; i < count; ++i) out[i] = encodeOne(t, in[i]);
}

}  // namespace velto::nodes::detail
