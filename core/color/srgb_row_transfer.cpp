#include "core/color/srgb_row_transfer.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "core/color/srgb_transfer.h"
#include "core/rgba_lanes.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

// Both directions raise a float y to a float exponent k (1.0f / 2.4f to
// encode, 2.4f to decode; the float values, not 5 / 12 and 12 / 5) as glibc's
// powf does, in double to a relative error far below 2^-36, so that the power
// rounded to float is the correctly rounded one. That equals powf wherever
// powf rounds correctly, which it does unless the exact power lies close to a
// point halfway between two floats. So a sample whose double lies within the
// curve's margin of such a point (in units of the last place of the double,
// of the 29 bits the rounding drops; under 1 % of samples) takes the scalar
// curve itself, as do NaN and the infinities. The margins are 2^20 (encode)
// and 1.25 * 2^20 (decode); over all floats the largest distances at which
// powf rounds the other way are 884928 (2^19.76) and 1135936 (2^20.12) units.
//
// Eight samples at a time (AVX2), for y = m * 2^e with m in [1, 2): r, the
// hardware's reciprocal estimate of m cut to 8 significant bits, so that
// t = m r - 1 is exact in double and |t| < 2^-6.9; y^k = 2^(e k) r^-k
// (1 + t)^k, the first two factors from one table by e and r (e within a
// window of 16 exponents; a sample outside it takes the scalar curve), the
// third from its binomial series up to t^5 (truncation below 2^-46). One
// sample at a time (the tail of a row, or without AVX2): 2^(e k) by the
// exponent, times c^k for the centre c of one of 128 intervals of m, times
// (1 + s)^k, s = (m - c) / c, |s| <= 2^-8, up to s^3 (error below 2^-36).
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
  static constexpr std::uint64_t kHalfwayMargin = std::uint64_t{1} << 20;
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
  static constexpr std::uint64_t kHalfwayMargin = (std::uint64_t{5} << 20) / 4;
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
constexpr int kReciprocalBits = 7;
constexpr int kReciprocals = (1 << kReciprocalBits) + 1;  // r = (128 + i) / 256, i = 0 … 128
constexpr std::uint32_t kReciprocalMask = ~((1u << (23 - kReciprocalBits)) - 1u);
constexpr int kWindow = 16;

struct LaneTables {
  int lowest;                                // biased float exponent of the window's first row
  double factor[kWindow * kReciprocals];     // 2^(e k) r^-k
  double series[6];                          // binomial coefficients of (1 + t)^k
};

// Built in long double, so each entry is the double nearest the exact value.
LaneTables makeLaneTables(float exponent, int lowest) {
  LaneTables t{};
  const long double k = exponent;
  t.lowest = lowest;
  for (int e = 0; e < kWindow; ++e) {
    for (int i = 0; i < kReciprocals; ++i) {
      const long double r = static_cast<long double>((1 << kReciprocalBits) + i) / (2 << kReciprocalBits);
      t.factor[e * kReciprocals + i] =
          static_cast<double>(std::exp2(static_cast<long double>(lowest + e - 127) * k) * std::pow(r, -k));
    }
  }
  long double c = 1.0L;
  for (int n = 0; n < 6; ++n) {
    t.series[n] = static_cast<double>(c);
    c = c * (k - n) / (n + 1);
  }
  return t;
}

// The window: encoded powers start at the knee 0.0031308 (2^-9 and up), decoded
// ones at (0.04045 + 0.055) / 1.055 (2^-4 and up).
const LaneTables& laneTables(Encode) {
  static const LaneTables t = makeLaneTables(1.0f / 2.4f, 127 - 9);
  return t;
}
const LaneTables& laneTables(Decode) {
  static const LaneTables t = makeLaneTables(2.4f, 127 - 4);
  return t;
}

// table[index] for four indices, by four plain loads, which the processors
// we measure on complete sooner than the gather instruction.
inline __m256d gather(const double* table, __m128i index) {
  alignas(16) std::int32_t i[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(i), index);
  return _mm256_setr_pd(table[i[0]], table[i[1]], table[i[2]], table[i[3]]);
}

// The power of four samples from m, r and the table index, and the bit mask
// of those lying within `margin` of a halfway point.
// (Inlined into the row loops with transferLanes, so that their constants
// stay in registers from one group of samples to the next.)
[[gnu::always_inline]] inline __m256d powerFour(const LaneTables& t, __m128 m, __m128 r, __m128i index,
                                                std::uint64_t margin, int& near) {
  const __m256d s = _mm256_fmsub_pd(_mm256_cvtps_pd(m), _mm256_cvtps_pd(r), _mm256_set1_pd(1.0));
  __m256d series = _mm256_fmadd_pd(s, _mm256_set1_pd(t.series[5]), _mm256_set1_pd(t.series[4]));
  for (int n = 3; n >= 0; --n) series = _mm256_fmadd_pd(s, series, _mm256_set1_pd(t.series[n]));
  const __m256d power = _mm256_mul_pd(gather(t.factor, index), series);
  const __m256i shifted = _mm256_and_si256(
      _mm256_add_epi64(_mm256_castpd_si256(power), _mm256_set1_epi64x((kDroppedBits + 1) / 2 + margin)),
      _mm256_set1_epi64x(kDroppedBits));
  near = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(2 * margin + 1), shifted)));
  return power;
}

// Eight samples at once; every lane of the power path is computed (indices
// held inside the table) and the linear ones are blended in. `exactLanes`
// gets the bit of every lane that must take the scalar curve instead: NaN and
// the infinities, and the power lanes next to a halfway point or outside the
// window.
template <class Curve>
[[gnu::always_inline]] inline __m256 transferLanes(const LaneTables& t, __m256 value, int& exactLanes) {
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  const __m256 x = _mm256_andnot_ps(signBit, value);
  const __m256i b = _mm256_castps_si256(Curve::base(x));
  const __m256 m = _mm256_castsi256_ps(
      _mm256_or_si256(_mm256_and_si256(b, _mm256_set1_epi32(kMantissaMask)), _mm256_set1_epi32(kOneBits)));
  // 1/m estimated (held to [1/2, 1]) and cut to its leading bits.
  __m256 r = _mm256_min_ps(_mm256_max_ps(_mm256_rcp_ps(m), _mm256_set1_ps(0.5f)), _mm256_set1_ps(1.0f));
  r = _mm256_and_ps(r, _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(kReciprocalMask))));
  const __m256i reciprocal = _mm256_sub_epi32(_mm256_srli_epi32(_mm256_castps_si256(r), 23 - kReciprocalBits),
                                              _mm256_set1_epi32(126 << kReciprocalBits));
  const __m256i row = _mm256_sub_epi32(_mm256_srli_epi32(b, 23), _mm256_set1_epi32(t.lowest));
  const __m256i heldRow = _mm256_min_epi32(_mm256_max_epi32(row, _mm256_setzero_si256()), _mm256_set1_epi32(kWindow - 1));
  const int outside = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(heldRow, row))) ^ 0xff;
  const __m256i index = _mm256_add_epi32(reciprocal, _mm256_mullo_epi32(heldRow, _mm256_set1_epi32(kReciprocals)));
  int nearLow = 0;
  int nearHigh = 0;
  const __m256d low = powerFour(t, _mm256_castps256_ps128(m), _mm256_castps256_ps128(r), _mm256_castsi256_si128(index),
                                Curve::kHalfwayMargin, nearLow);
  const __m256d high = powerFour(t, _mm256_extractf128_ps(m, 1), _mm256_extractf128_ps(r, 1),
                                 _mm256_extracti128_si256(index, 1), Curve::kHalfwayMargin, nearHigh);
  const __m256 powered = Curve::powered(_mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low)));
  const __m256 powerLane = _mm256_cmp_ps(x, _mm256_set1_ps(Curve::kKnee), _CMP_GT_OQ);
  const __m256 v = _mm256_blendv_ps(Curve::straight(x), powered, powerLane);
  const __m256 negative = _mm256_cmp_ps(value, _mm256_setzero_ps(), _CMP_LT_OQ);
  const int special = _mm256_movemask_ps(_mm256_cmp_ps(x, _mm256_set1_ps(kLargest), _CMP_NLE_UQ));
  exactLanes = special | ((nearLow | nearHigh << 4 | outside) & _mm256_movemask_ps(powerLane));
  return _mm256_xor_ps(v, _mm256_and_ps(negative, signBit));
}

template <class Curve>
void transferEight(const LaneTables& t, const float* in, float* out) {
  const __m256 value = _mm256_loadu_ps(in);
  int lanes = 0;
  _mm256_storeu_ps(out, transferLanes<Curve>(t, value, lanes));
  if (lanes != 0) {
    alignas(32) float saved[8];  // `out` may be `in`
    _mm256_store_ps(saved, value);
    for (int i = 0; i < 8; ++i)
      if ((lanes >> i) & 1) out[i] = Curve::exact(saved[i]);
  }
}

// Eight RGBA pixels: the colours through the curve, alpha as it stands.
template <class Curve>
void transferColourEight(const LaneTables& t, const float* in, float* out) {
  __m256 red = _mm256_loadu_ps(in);
  __m256 green = _mm256_loadu_ps(in + 8);
  __m256 blue = _mm256_loadu_ps(in + 16);
  __m256 alpha = _mm256_loadu_ps(in + 24);
  core::transposeRgbaEight(red, green, blue, alpha);
  const __m256 source[3] = {red, green, blue};
  int lanes[3];
  red = transferLanes<Curve>(t, red, lanes[0]);
  green = transferLanes<Curve>(t, green, lanes[1]);
  blue = transferLanes<Curve>(t, blue, lanes[2]);
  core::transposeRgbaEight(red, green, blue, alpha);
  _mm256_storeu_ps(out, red);
  _mm256_storeu_ps(out + 8, green);
  _mm256_storeu_ps(out + 16, blue);
  _mm256_storeu_ps(out + 24, alpha);
  if ((lanes[0] | lanes[1] | lanes[2]) != 0) {
    for (int c = 0; c < 3; ++c) {
      if (lanes[c] == 0) continue;
      alignas(32) float saved[8];  // `out` may be `in`
      _mm256_store_ps(saved, source[c]);
      for (int i = 0; i < 8; ++i) {
        const int pixel = core::rgbaEightPixel(i);
        if ((lanes[c] >> i) & 1) out[4 * pixel + c] = Curve::exact(saved[i]);
      }
    }
  }
}
// Eight RGBA pixels' weighted sum of their encoded colours, in pixel order.
[[gnu::always_inline]] inline void encodeWeightedEight(const LaneTables& t, const float* in, float* out,
                                                       const float (&weights)[3]) {
  __m256 colour[4] = {_mm256_loadu_ps(in), _mm256_loadu_ps(in + 8), _mm256_loadu_ps(in + 16),
                      _mm256_loadu_ps(in + 24)};
  core::transposeRgbaEight(colour[0], colour[1], colour[2], colour[3]);
  for (int c = 0; c < 3; ++c) {
    int lanes = 0;
    const __m256 encoded = transferLanes<Encode>(t, colour[c], lanes);
    if (lanes != 0) {
      alignas(32) float saved[8];
      alignas(32) float patched[8];
      _mm256_store_ps(saved, colour[c]);
      _mm256_store_ps(patched, encoded);
      for (int i = 0; i < 8; ++i)
        if ((lanes >> i) & 1) patched[i] = Encode::exact(saved[i]);
      colour[c] = _mm256_load_ps(patched);
    } else {
      colour[c] = encoded;
    }
  }
  __m256 sum = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(weights[0]), colour[0]),
                             _mm256_mul_ps(_mm256_set1_ps(weights[1]), colour[1]));
  sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_set1_ps(weights[2]), colour[2]));
  // Lane i holds pixel rgbaEightPixel(i): put the pixels back in order.
  _mm256_storeu_ps(out, _mm256_permutevar8x32_ps(sum, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}
#endif

template <class Curve>
void transferRow(const float* in, float* out, std::size_t count) {
  std::size_t i = 0;
#if defined(__AVX2__)
  const LaneTables& lanes = laneTables(Curve{});
  for (; i + 8 <= count; i += 8) transferEight<Curve>(lanes, in + i, out + i);
#endif
  const PowerTables& t = Curve::tables();
  for (; i < count; ++i) out[i] = transferOne<Curve>(t, in[i]);
}

template <class Curve>
void transferColourRow(const float* in, float* out, std::size_t pixels) {
  std::size_t p = 0;
#if defined(__AVX2__)
  const LaneTables& lanes = laneTables(Curve{});
  for (; p + 8 <= pixels; p += 8) transferColourEight<Curve>(lanes, in + 4 * p, out + 4 * p);
#endif
  const PowerTables& t = Curve::tables();
  for (; p < pixels; ++p) {
    for (std::size_t c = 0; c < 3; ++c) out[4 * p + c] = transferOne<Curve>(t, in[4 * p + c]);
    out[4 * p + 3] = in[4 * p + 3];
  }
}

}  // namespace

void encodeSrgbMirroredRow(const float* in, float* out, std::size_t count) { transferRow<Encode>(in, out, count); }

void decodeSrgbMirroredRow(const float* in, float* out, std::size_t count) { transferRow<Decode>(in, out, count); }

void encodeSrgbMirroredColourRow(const float* in, float* out, std::size_t pixels) {
  transferColourRow<Encode>(in, out, pixels);
}

void decodeSrgbMirroredColourRow(const float* in, float* out, std::size_t pixels) {
  transferColourRow<Decode>(in, out, pixels);
}

void encodeSrgbMirroredWeightedRow(const float* in, float* out, std::size_t pixels, const float (&weights)[3]) {
  std::size_t p = 0;
#if defined(__AVX2__)
  const LaneTables& lanes = laneTables(Encode{});
  for (; p + 8 <= pixels; p += 8) encodeWeightedEight(lanes, in + 4 * p, out + p, weights);
#endif
  const PowerTables& t = Encode::tables();
  for (; p < pixels; ++p) {
    const float* pixel = in + 4 * p;
    out[p] = weights[0] * transferOne<Encode>(t, pixel[0]) + weights[1] * transferOne<Encode>(t, pixel[1]) +
             weights[2] * transferOne<Encode>(t, pixel[2]);
  }
}

}  // namespace velto::nodes::detail
