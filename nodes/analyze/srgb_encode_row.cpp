#include "nodes/analyze/srgb_encode_row.h"

#include <cstdint>
#include <initializer_list>

#include "core/color/srgb_transfer.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace velto::nodes::detail {

#if defined(__AVX2__)
namespace {

// Four samples at once. x^(1/2.4f) is evaluated in double precision (a log of
// the mantissa reduced to [sqrt(1/2), sqrt(2)) through atanh's series, an exp
// through its Taylor series on [-ln2/2, ln2/2]; relative error far below a
// float's half unit) and rounded to float. That equals the single-precision
// std::pow except where the exact power lies next to a point halfway between
// two floats; there the double carries low bits close to 0x10000000 and the
// lane takes std::pow itself, as do NaN and the infinities. Every float above
// the linear segment was checked against encodeSrgbMirrored with this code
// (bench/srgb_encode_check.cpp), so the shortcut never changes a bit. No
// fused multiply-adds: the rounding of each step is part of what was checked.
inline void encodeFour(const float* in, float* out) {
  const __m128 linear = _mm_loadu_ps(in);
  const __m128 signBit = _mm_set1_ps(-0.0f);
  const __m128 x = _mm_andnot_ps(signBit, linear);
  const __m128 knee = _mm_set1_ps(0.0031308f);
  const __m128 powerLane = _mm_cmpgt_ps(x, knee);  // false for NaN
  const __m128 finite = _mm_cmple_ps(x, _mm_set1_ps(3.40282347e38f));
  const __m128 usable = _mm_and_ps(powerLane, finite);
  const __m128 xs = _mm_blendv_ps(_mm_set1_ps(1.0f), x, usable);

  // x = m * 2^k with m in [sqrt(1/2), sqrt(2)).
  const __m128i bits = _mm_castps_si128(xs);
  const __m128i k = _mm_srai_epi32(_mm_sub_epi32(bits, _mm_set1_epi32(0x3f3504f3)), 23);
  const __m128i mantissaBits = _mm_sub_epi32(bits, _mm_slli_epi32(k, 23));
  const __m256d m = _mm256_cvtps_pd(_mm_castsi128_ps(mantissaBits));
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d s = _mm256_div_pd(_mm256_sub_pd(m, one), _mm256_add_pd(m, one));
  const __m256d s2 = _mm256_mul_pd(s, s);
  __m256d series = _mm256_set1_pd(1.0 / 19);
  for (const double c : {1.0 / 17, 1.0 / 15, 1.0 / 13, 1.0 / 11, 1.0 / 9, 1.0 / 7, 1.0 / 5, 1.0 / 3, 1.0})
    series = _mm256_add_pd(_mm256_mul_pd(series, s2), _mm256_set1_pd(c));
  const __m256d lnM = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), s), series);

  const __m256d ln2 = _mm256_set1_pd(0.6931471805599453);
  const __m256d exponent = _mm256_set1_pd(static_cast<double>(1.0f / 2.4f));
  const __m256d t = _mm256_mul_pd(_mm256_add_pd(lnM, _mm256_mul_pd(_mm256_cvtepi32_pd(k), ln2)), exponent);
  const __m256d n = _mm256_round_pd(_mm256_mul_pd(t, _mm256_set1_pd(1.4426950408889634)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256d f = _mm256_sub_pd(t, _mm256_mul_pd(n, ln2));
  __m256d e = _mm256_set1_pd(1.0 / 479001600);
  for (const double c : {1.0 / 39916800, 1.0 / 3628800, 1.0 / 362880, 1.0 / 40320, 1.0 / 5040, 1.0 / 720,
                         1.0 / 120, 1.0 / 24, 1.0 / 6, 0.5, 1.0, 1.0})
    e = _mm256_add_pd(_mm256_mul_pd(e, f), _mm256_set1_pd(c));
  // 2^n: n is a small integer (|n| < 64 for every finite float).
  const __m256i n64 = _mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(n));
  const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(n64, _mm256_set1_epi64x(1023)), 52));
  const __m256d z = _mm256_mul_pd(e, scale);

  // Lanes whose dropped 29 bits lie within 2^20 of the halfway point.
  const __m256i low = _mm256_and_si256(_mm256_castpd_si256(z), _mm256_set1_epi64x((1LL << 29) - 1));
  const __m256i nearHalf = _mm256_and_si256(_mm256_cmpgt_epi64(low, _mm256_set1_epi64x((1LL << 28) - (1LL << 20))),
                                            _mm256_cmpgt_epi64(_mm256_set1_epi64x((1LL << 28) + (1LL << 20)), low));
  // Narrow the 64-bit lane mask to 32 bits per lane.
  const __m256i packed = _mm256_permutevar8x32_epi32(nearHalf, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  const __m128 nearMask = _mm_castsi128_ps(_mm256_castsi256_si128(packed));

  const __m128 p = _mm256_cvtpd_ps(z);
  const __m128 powered = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(1.055f), p), _mm_set1_ps(0.055f));
  const __m128 straight = _mm_mul_ps(_mm_set1_ps(12.92f), x);
  const __m128 v = _mm_blendv_ps(straight, powered, powerLane);
  const __m128 negative = _mm_cmplt_ps(linear, _mm_setzero_ps());
  _mm_storeu_ps(out, _mm_xor_ps(v, _mm_and_ps(negative, signBit)));

  // NaN, the infinities and the lanes next to a halfway point.
  const __m128 exact = _mm_or_ps(_mm_andnot_ps(_mm_or_ps(_mm_cmple_ps(x, knee), usable), _mm_set1_ps(-0.0f)),
                                 _mm_and_ps(nearMask, usable));
  const int lanes = _mm_movemask_ps(exact);
  if (lanes != 0) {
    alignas(16) float saved[4];  // `out` may be `in`
    _mm_store_ps(saved, linear);
    for (int i = 0; i < 4; ++i)
      if ((lanes >> i) & 1) out[i] = encodeSrgbMirrored(saved[i]);
  }
}

}  // namespace
#endif

void srgbEncodeSignedRow(const float* in, float* out, std::size_t count) {
  std::size_t i = 0;
#if defined(__AVX2__)
  for (; i + 4 <= count; i += 4) encodeFour(in + i, out + i);
#endif
  for (; i < count; ++i) out[i] = encodeSrgbMirrored(in[i]);
}

}  // namespace velto::nodes::detail
