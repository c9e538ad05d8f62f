#include "core/color/srgb_row_transfer.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "core/color/srgb_transfer.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

// Both directions raise a float y to a float exponent k (1.0f / 2.4f to
// encode, 2.4f to decode; the float values, not 5 / 12 and 12 / 5) as glibc's
// powf does. For y = m * 2^e, m in [1, 2): 2^(e k) from a table by the
// exponent, times c^k for the centre c of one of 128 intervals of m (by its
// top 7 mantissa bits), times (1 + t)^k for t = (m - c) / c (|t| <= 2^-8) from
// its binomial series up to t^3; all in double, relative error below 2^-36.
// Rounded to float that is the correctly rounded power, and so equals powf
// wherever powf rounds correctly, which it does unless the exact power lies
// close to a point halfway between two floats. So a sample whose double lies
// within the curve's margin of such a point (in units of the last place of
// the double, of the 29 bits the rounding drops; 1 to 2 % of samples) takes
// the scalar curve itself, as do NaN and the infinities. The margins are 2^21
// (encode) and 2^22 (decode); the largest distances at which powf was seen
// rounding the other way are about 2^19.8 and 2^20.1.
// bench/srgb_transfer_check.cpp compares this code with the scalar curves on
// every one of the 2^32 float patterns: rerun it after any change here, to the
// compiler flags or to the C library.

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
constexpr float kLargest = 3.40282347e38f;

struct PowerTables {
  double scale[256];               // 2^((e - 127) k) by the biased float exponent e
  double centrePower[kIntervals];  // c^k
  double centreInverse[kIntervals];
  double c1, c2, c3;  // binomial coefficients of (1 + t)^k
};

// Built in long double, so each entry is the double nearest the exact value.
PowerTables makePowerTables(float exponent) {
  PowerTables t{};
  const long double k = exponent;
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
}

// The two curves: where the power part starts, the float steps around the
// power, and the scalar curve itself.
struct Encode {
  static constexpr float kKnee = 0.0031308f;
  static constexpr std::uint64_t kHalfwayMargin = std::uint64_t{1} << 21;
  static const PowerTables& tables() {
    static const PowerTables t = makePowerTables(1.0f / 2.4f);
    return t;
  }
  static float base(float x) { return x; }
  static float straight(float x) { return 12.92f * x; }
  static float powered(float p) { return 1.055f * p - 0.055f; }
  static float exact(float v) { return encodeSrgbMirrored(v); }
#if defined(__AVX2__)
  static __m256 base(__m256 x) { return x; }
  static __m256 straight(__m256 x) { return _mm256_mul_ps(_mm256_set1_ps(12.92f), x); }
  static __m256 powered(__m256 p) {
    return _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(1.055f), p), _mm256_set1_ps(0.055f));
  }
#endif
};

struct Decode {
  static constexpr float kKnee = 0.04045f;
  static constexpr std::uint64_t kHalfwayMargin = std::uint64_t{1} << 22;
  static const PowerTables& tables() {
    static const PowerTables t = makePowerTables(2.4f);
    return t;
  }
  static float base(float x) { return (x + 0.055f) / 1.055f; }
  static float straight(float x) { return x / 12.92f; }
  static float powered(float p) { return p; }
  static float exact(float v) { return decodeSrgbMirrored(v); }
#if defined(__AVX2__)
  static __m256 base(__m256 x) { return _mm256_div_ps(_mm256_add_ps(x, _mm256_set1_ps(0.055f)), _mm256_set1_ps(1.055f)); }
  static __m256 straight(__m256 x) { return _mm256_div_ps(x, _mm256_set1_ps(12.92f)); }
  static __m256 powered(__m256 p) { return p; }
#endif
};

// True when the dropped bits of `power` lie within `margin` of one half.
inline bool nearHalfway(std::uint64_t powerBits, std::uint64_t margin) {
  return ((powerBits + (kDroppedBits + 1) / 2 + margin) & kDroppedBits) <= 2 * margin;
}

template <class Curve>
float transferOne(const PowerTables& t, float value) {
  const float x = std::fabs(value);
  if (!(x > Curve::kKnee && x <= kLargest)) return Curve::exact(value);  // linear part, NaN, inf
  const auto b = std::bit_cast<std::uint32_t>(Curve::base(x));
  const std::uint32_t i = (b >> kIntervalShift) & (kIntervals - 1);
  // Both in [1, 2) and at most 2^-8 apart: the difference is exact.
  const float d = std::bit_cast<float>((b & kMantissaMask) | kOneBits) -
                  std::bit_cast<float>((b & kIntervalMask) | kOneBits | kCentreBit);
  const double s = static_cast<double>(d) * t.centreInverse[i];
  const double power = t.scale[b >> 23] * t.centrePower[i] * (1.0 + s * (t.c1 + s * (t.c2 + s * t.c3)));
  if (nearHalfway(std::bit_cast<std::uint64_t>(power), Curve::kHalfwayMargin)) return Curve::exact(value);
  const float v = Curve::powered(static_cast<float>(power));
  return value < 0.0f ? -v : v;
}

#if defined(__AVX2__)
// table[index] for four indices. (The masked form with a zero source: the
// plain one trips gcc's uninitialised-use warning.)
inline __m256d gather(const double* table, __m128i index) {
  return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), table, index, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
}

// The power of four samples (d, i, e as in transferOne, gathered from the
// tables) and the bit mask of those lying within `margin` of a halfway point.
inline __m256d powerFour(const PowerTables& t, __m128 d, __m128i interval, __m128i exponent, std::uint64_t margin,
                         int& near) {
  const __m256d s = _mm256_mul_pd(_mm256_cvtps_pd(d), gather(t.centreInverse, interval));
  __m256d series = _mm256_add_pd(_mm256_mul_pd(s, _mm256_set1_pd(t.c3)), _mm256_set1_pd(t.c2));
  series = _mm256_add_pd(_mm256_mul_pd(s, series), _mm256_set1_pd(t.c1));
  series = _mm256_add_pd(_mm256_mul_pd(s, series), _mm256_set1_pd(1.0));
  const __m256d power =
      _mm256_mul_pd(_mm256_mul_pd(gather(t.scale, exponent), gather(t.centrePower, interval)), series);
  const __m256i shifted = _mm256_and_si256(
      _mm256_add_epi64(_mm256_castpd_si256(power), _mm256_set1_epi64x((kDroppedBits + 1) / 2 + margin)),
      _mm256_set1_epi64x(kDroppedBits));
  near = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(2 * margin + 1), shifted)));
  return power;
}

// Eight samples at once; every lane of the power path is computed (the tables
// cover every exponent and interval) and the linear ones are blended in.
template <class Curve>
void transferEight(const PowerTables& t, const float* in, float* out) {
  const __m256 value = _mm256_loadu_ps(in);
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  const __m256 x = _mm256_andnot_ps(signBit, value);
  const __m256i b = _mm256_castps_si256(Curve::base(x));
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
                                _mm256_castsi256_si128(exponent), Curve::kHalfwayMargin, nearLow);
  const __m256d high = powerFour(t, _mm256_extractf128_ps(d, 1), _mm256_extracti128_si256(interval, 1),
                                 _mm256_extracti128_si256(exponent, 1), Curve::kHalfwayMargin, nearHigh);
  const __m256 powered = Curve::powered(_mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low)));
  const __m256 powerLane = _mm256_cmp_ps(x, _mm256_set1_ps(Curve::kKnee), _CMP_GT_OQ);
  const __m256 v = _mm256_blendv_ps(Curve::straight(x), powered, powerLane);
  const __m256 negative = _mm256_cmp_ps(value, _mm256_setzero_ps(), _CMP_LT_OQ);
  _mm256_storeu_ps(out, _mm256_xor_ps(v, _mm256_and_ps(negative, signBit)));

  // NaN and the infinities, and the power lanes next to a halfway point.
  const int special = _mm256_movemask_ps(_mm256_cmp_ps(x, _mm256_set1_ps(kLargest), _CMP_NLE_UQ));
  const int lanes = special | ((nearLow | nearHigh << 4) & _mm256_movemask_ps(powerLane));
  if (lanes != 0) {
    alignas(32) float saved[8];  // `out` may be `in`
    _mm256_store_ps(saved, value);
    for (int i = 0; i < 8; ++i)
      if ((lanes >> i) & 1) out[i] = Curve::exact(saved[i]);
  }
}
#endif

template <class Curve>
void transferRow(const float* in, float* out, std::size_t count) {
  const PowerTables& t = Curve::tables();
  std::size_t i = 0;
#if defined(__AVX2__)
  for (; i + 8 <= count; i += 8) transferEight<Curve>(t, in + i, out + i);
#endif
  for (; i < count; ++i) out[i] = transferOne<Curve>(t, in[i]);
}

}  // namespace

void encodeSrgbMirroredRow(const float* in, float* out, std::size_t count) { transferRow<Encode>(in, out, count); }

void decodeSrgbMirroredRow(const float* in, float* out, std::size_t count) { transferRow<Decode>(in, out, count); }

}  // namespace velto::nodes::detail
