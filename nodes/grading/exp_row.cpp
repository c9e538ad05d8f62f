#include "nodes/grading/exp_row.h"

#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

// e^z for float z in [-87, 0] (the result a normal float) in double, to a
// relative error below 2^-45: t = z 32 / ln 2, k = round(t), e^z =
// 2^(k / 32) 2^((t - k) / 32), the first factor from a table of 2^(j / 32)
// and the exponent bits, the second from its Taylor series up to the sixth
// power (|x| <= ln 2 / 64, truncation below 2^-57). Rounded to float that is
// the correctly rounded power, which equals glibc's expf unless the exact
// value lies close to a point halfway between two floats: a lane whose double
// lies within kHalfwayMargin units (of the 29 bits the rounding drops) of
// such a point takes std::exp itself, as do the arguments outside the range
// and NaN. The margin is 2^21: over all floats from -88 to 0, expf rounds
// the other way at distances up to between 2^19 and 2^20 units.
// bench/srgb_transfer_check.cpp ("exp") compares this with std::exp on every
// float: rerun it after any change here, to the compiler flags or to the C
// library.

namespace velto::nodes::detail {
namespace {

#if defined(__AVX2__)
constexpr float kLowest = -87.0f;
constexpr std::uint64_t kDroppedBits = (std::uint64_t{1} << 29) - 1u;
constexpr std::uint64_t kHalfwayMargin = std::uint64_t{1} << 21;

struct ExpTables {
  double power[32];  // 2^(j / 32)
  double series[7];  // 1 / n!, scaled by (ln 2 / 32)^n
};

// Built in long double, so each entry is the double nearest the exact value.
const ExpTables& expTables() {
  static const ExpTables t = [] {
    ExpTables e{};
    for (int j = 0; j < 32; ++j) e.power[j] = static_cast<double>(std::exp2(static_cast<long double>(j) / 32.0L));
    const long double step = 0.693147180559945309417232121458176568L / 32.0L;
    long double term = 1.0L;
    for (int n = 0; n < 7; ++n) {
      e.series[n] = static_cast<double>(term);
      term = term * step / (n + 1);
    }
    return e;
  }();
  return t;
}

// e^z of four lanes in double, and the bit mask of those next to a halfway point.
inline __m256d expFour(const ExpTables& t, __m128 z, int& near) {
  const __m256d scaled = _mm256_mul_pd(_mm256_cvtps_pd(z), _mm256_set1_pd(46.166241308446828384));  // 32 / ln 2
  const __m256d k = _mm256_round_pd(scaled, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256d r = _mm256_sub_pd(scaled, k);
  __m256d series = _mm256_fmadd_pd(r, _mm256_set1_pd(t.series[6]), _mm256_set1_pd(t.series[5]));
  for (int n = 4; n >= 0; --n) series = _mm256_fmadd_pd(r, series, _mm256_set1_pd(t.series[n]));
  const __m128i whole = _mm256_cvtpd_epi32(k);
  const __m128i j = _mm_and_si128(whole, _mm_set1_epi32(31));
  // (The masked gather with a zero source: the plain one trips gcc's uninitialised-use warning.)
  const __m256d fraction =
      _mm256_mask_i32gather_pd(_mm256_setzero_pd(), t.power, j, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
  // 2^(whole >> 5) through the exponent bits; the product stays a normal double.
  const __m256i shift = _mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm_srai_epi32(whole, 5)), 52);
  const __m256d power =
      _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(_mm256_mul_pd(fraction, series)), shift));
  const __m256i dropped = _mm256_and_si256(
      _mm256_add_epi64(_mm256_castpd_si256(power), _mm256_set1_epi64x((kDroppedBits + 1) / 2 + kHalfwayMargin)),
      _mm256_set1_epi64x(kDroppedBits));
  near = _mm256_movemask_pd(
      _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(2 * kHalfwayMargin + 1), dropped)));
  return power;
}

__m256 lanesOf(const ExpTables& t, __m256 z, int& exactLanes) {
  const __m256 inRange = _mm256_and_ps(_mm256_cmp_ps(z, _mm256_set1_ps(kLowest), _CMP_GE_OQ),
                                       _mm256_cmp_ps(z, _mm256_setzero_ps(), _CMP_LE_OQ));
  // Lanes outside the range are computed from 0 and left to the caller.
  const __m256 held = _mm256_and_ps(z, inRange);
  int nearLow = 0;
  int nearHigh = 0;
  const __m256d low = expFour(t, _mm256_castps256_ps128(held), nearLow);
  const __m256d high = expFour(t, _mm256_extractf128_ps(held, 1), nearHigh);
  exactLanes = (nearLow | nearHigh << 4) | (_mm256_movemask_ps(inRange) ^ 0xff);
  return _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
}

void expEight(const ExpTables& t, const float* in, float* out) {
  const __m256 z = _mm256_loadu_ps(in);
  int lanes = 0;
  _mm256_storeu_ps(out, lanesOf(t, z, lanes));
  if (lanes != 0) {
    alignas(32) float saved[8];  // `out` may be `in`
    _mm256_store_ps(saved, z);
    for (int i = 0; i < 8; ++i)
      if ((lanes >> i) & 1) out[i] = std::exp(saved[i]);
  }
}
#endif

}  // namespace

#if defined(__AVX2__)
__m256 expLanes(__m256 z, int& exactLanes) { return lanesOf(expTables(), z, exactLanes); }
#endif

void expRow(const float* in, float* out, std::size_t count) {
  std::size_t i = 0;
#if defined(__AVX2__)
  const ExpTables& t = expTables();
  for (; i + 8 <= count; i += 8) expEight(t, in + i, out + i);
#endif
  for (; i < count; ++i) out[i] = std::exp(in[i]);
}

}  // namespace velto::nodes::detail
