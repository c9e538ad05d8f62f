#include "nodes/grading/transfer_curves.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/color/srgb_row_transfer.h"
#include "core/color/srgb_transfer.h"

namespace velto::nodes::detail {

namespace {

// ARRI LogC3, EI 800.
constexpr double kLogC3Cut = 0.010591, kLogC3A = 5.555556, kLogC3B = 0.052272, kLogC3C = 0.24719,
                 kLogC3D = 0.385537, kLogC3E = 5.367655, kLogC3F = 0.092809;
// ACEScct.
constexpr double kCctSlope = 10.5402377416545, kCctOffset = 0.0729055341958355;
// ARRI LogC4.
constexpr double kLogC4A = 2231.8263090676883, kLogC4B = 0.9071358748778103, kLogC4C = 0.09286412512218964,
                 kLogC4S = 0.1135972086105891, kLogC4T = -0.01805699611991131;
// Sony S-Log3: the toe's code span, 171.2102946929 - 95.
constexpr double kSLog3Span = 76.21029469289999;
// Panasonic V-Log.
constexpr double kVLogB = 0.00873, kVLogC = 0.241514, kVLogD = 0.598206;
// SMPTE ST 2084.
constexpr double kPqM1 = 0.1593017578125, kPqM2 = 78.84375, kPqC1 = 0.8359375, kPqC2 = 18.8515625,
                 kPqC3 = 18.6875, kPqInvM1 = 6.277394636015326, kPqInvM2 = 0.012683313515655966;

inline double signOf(double v) { return v < 0.0 ? -1.0 : 1.0; }

template <TransferCurve C>
inline double decode(double v) {
  if constexpr (C == TransferCurve::Srgb) {
    return decodeSrgbMirrored(static_cast<float>(v));
  } else if constexpr (C == TransferCurve::LogC3) {
    return v > 0.149657834105 ? (std::pow(10.0, (v - kLogC3D) / kLogC3C) - kLogC3B) / kLogC3A
                              : (v - kLogC3F) / kLogC3E;
  } else if constexpr (C == TransferCurve::AcesCct) {
    return v > 0.155251141552511 ? std::exp2(17.52 * v - 9.72) : (v - kCctOffset) / kCctSlope;
  } else if constexpr (C == TransferCurve::LogC4) {
    return v >= 0.0 ? (std::exp2(14.0 * (v - kLogC4C) / kLogC4B + 6.0) - 64.0) / kLogC4A : v * kLogC4S + kLogC4T;
  } else if constexpr (C == TransferCurve::SLog3) {
    return v >= 171.2102946929 / 1023.0 ? 0.19 * std::pow(10.0, (1023.0 * v - 420.0) / 261.5) - 0.01
                                        : (1023.0 * v - 95.0) * 0.01125 / kSLog3Span;
  } else if constexpr (C == TransferCurve::VLog) {
    return v < 0.181 ? (v - 0.125) / 5.6 : std::pow(10.0, (v - kVLogD) / kVLogC) - kVLogB;
  } else if constexpr (C == TransferCurve::Pq) {
    double const p = std::pow(std::min(std::fabs(v), 1.0), kPqInvM2);
    return signOf(v) * std::pow(std::max(p - kPqC1, 0.0) / (kPqC2 - kPqC3 * p), kPqInvM1) / 0.01;
  } else {
    return v;
  }
}

template <TransferCurve C>
inline double encode(double l) {
  if constexpr (C == TransferCurve::Srgb) {
    return encodeSrgbMirrored(static_cast<float>(l));
  } else if constexpr (C == TransferCurve::LogC3) {
    return l > kLogC3Cut ? kLogC3C * std::log10(kLogC3A * l + kLogC3B) + kLogC3D : kLogC3E * l + kLogC3F;
  } else if constexpr (C == TransferCurve::AcesCct) {
    return l <= 0.0078125 ? kCctSlope * l + kCctOffset : (std::log2(l) + 9.72) / 17.52;
  } else if constexpr (C == TransferCurve::LogC4) {
    return l >= kLogC4T ? ((std::log2(kLogC4A * l + 64.0) - 6.0) / 14.0) * kLogC4B + kLogC4C
                        : (l - kLogC4T) / kLogC4S;
  } else if constexpr (C == TransferCurve::SLog3) {
    return l >= 0.01125 ? (420.0 + 261.5 * std::log10((l + 0.01) / 0.19)) / 1023.0
                        : (l * kSLog3Span / 0.01125 + 95.0) / 1023.0;
  } else if constexpr (C == TransferCurve::VLog) {
    return l < 0.01 ? 5.6 * l + 0.125 : kVLogC * std::log10(l + kVLogB) + kVLogD;
  } else if constexpr (C == TransferCurve::Pq) {
    return encodePq(l);
  } else {
    return l;
  }
}

// body(std::integral_constant<TransferCurve, C>()) for the curve.
template <class Body>
void withCurve(TransferCurve curve, Body&& body) {
  switch (curve) {
    case TransferCurve::Srgb: return body(std::integral_constant<TransferCurve, TransferCurve::Srgb>());
    case TransferCurve::LogC3: return body(std::integral_constant<TransferCurve, TransferCurve::LogC3>());
    case TransferCurve::AcesCct: return body(std::integral_constant<TransferCurve, TransferCurve::AcesCct>());
    case TransferCurve::LogC4: return body(std::integral_constant<TransferCurve, TransferCurve::LogC4>());
    case TransferCurve::SLog3: return body(std::integral_constant<TransferCurve, TransferCurve::SLog3>());
    case TransferCurve::VLog: return body(std::integral_constant<TransferCurve, TransferCurve::VLog>());
    case TransferCurve::Pq: return body(std::integral_constant<TransferCurve, TransferCurve::Pq>());
    default: return body(std::integral_constant<TransferCurve, TransferCurve::Linear>());
  }
}

}  // namespace

TransferCurve transferCurve(long long stored) {
  return stored >= 0 && stored <= 7 ? static_cast<TransferCurve>(stored) : TransferCurve::Linear;
}

double encodePq(double linear) {
  double const p = std::pow(std::fabs(linear) * 0.01, kPqM1);
  return signOf(linear) * std::pow((kPqC1 + kPqC2 * p) / (1.0 + kPqC3 * p), kPqM2);
}

double decodeTransfer(TransferCurve curve, double code) {
  double out = code;
  withCurve(curve, [&](auto c) { out = decode<decltype(c)::value>(code); });
  return out;
}

double encodeTransfer(TransferCurve curve, double linear) {
  double out = linear;
  withCurve(curve, [&](auto c) { out = encode<decltype(c)::value>(linear); });
  return out;
}

// The sRGB curve over a row of doubles, each first rounded to float as the
// one-sample curve does: by the row encoder or decoder, a block at a time.
template <bool Encode>
void srgbRow(double* values, std::size_t count) {
  constexpr std::size_t kBlock = 256;
  float block[kBlock];
  for (std::size_t begin = 0; begin < count; begin += kBlock) {
    const std::size_t n = std::min(kBlock, count - begin);
    for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>(values[begin + i]);
    if constexpr (Encode) {
      encodeSrgbMirroredRow(block, block, n);
    } else {
      decodeSrgbMirroredRow(block, block, n);
    }
    for (std::size_t i = 0; i < n; ++i) values[begin + i] = block[i];
  }
}

#if defined(__AVX2__)
// The exponential curves' decodes four values at a time: 2^x and 10^x in
// double to within a few units in the last place of std::exp2 / std::pow (so
// the float results agree but for the rare value next to a float rounding
// point), the rest of each formula as the one-value form writes it.

// (ln 2)^n / n! for n = 0 … 13, highest first: 2^f for |f| <= 0.5 to 2^-57.
constexpr std::array<double, 14> kExp2Series = [] {
  std::array<double, 14> c{};
  long double term = 1.0L;
  for (int n = 0; n < 14; ++n) {
    c[13 - n] = static_cast<double>(term);
    term = term * 0.693147180559945309417232121458176568L / (n + 1);
  }
  return c;
}();
constexpr double kLog2Of10 = 3.321928094887362;
constexpr double kLog2Of10Low = 1.6616175169735920e-16;  // log2(10) - kLog2Of10
constexpr double kExp2Limit = 1000.0;

// 2^(hi + lo), lo tiny beside hi; lanes with |hi| >= kExp2Limit or NaN are
// marked in `outside` and left to the one-value form.
inline __m256d exp2Four(__m256d hi, __m256d lo, __m256d& outside) {
  __m256d const k = _mm256_round_pd(hi, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256d const f = _mm256_add_pd(_mm256_sub_pd(hi, k), lo);
  __m256d sum = _mm256_set1_pd(kExp2Series[0]);
  for (std::size_t n = 1; n < kExp2Series.size(); ++n) sum = _mm256_fmadd_pd(sum, f, _mm256_set1_pd(kExp2Series[n]));
  // 2^k built in the exponent field: k + 1023 sits in the low bits of k + 2^52 + 1023.
  __m256i const biased = _mm256_castpd_si256(_mm256_add_pd(k, _mm256_set1_pd(0x1p52 + 1023.0)));
  __m256d const scale = _mm256_castsi256_pd(_mm256_slli_epi64(biased, 52));
  __m256d const magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), hi);
  outside = _mm256_or_pd(outside, _mm256_cmp_pd(magnitude, _mm256_set1_pd(kExp2Limit), _CMP_NLT_UQ));
  return _mm256_mul_pd(sum, scale);
}

inline __m256d exp2Four(__m256d x, __m256d& outside) { return exp2Four(x, _mm256_setzero_pd(), outside); }

// 10^y as 2^(y log2 10), the product carried to about twice double precision.
inline __m256d pow10Four(__m256d y, __m256d& outside) {
  __m256d const l = _mm256_set1_pd(kLog2Of10);
  __m256d const hi = _mm256_mul_pd(y, l);
  __m256d const lo = _mm256_add_pd(_mm256_fmsub_pd(y, l, hi), _mm256_mul_pd(y, _mm256_set1_pd(kLog2Of10Low)));
  return exp2Four(hi, lo, outside);
}

inline __m256d set(double v) { return _mm256_set1_pd(v); }
// above ? a : b
inline __m256d pick(__m256d above, __m256d a, __m256d b) { return _mm256_blendv_pd(b, a, above); }

template <TransferCurve C>
constexpr bool kHasDecodeFour = C == TransferCurve::LogC3 || C == TransferCurve::AcesCct ||
                                C == TransferCurve::LogC4 || C == TransferCurve::SLog3 || C == TransferCurve::VLog;

template <TransferCurve C>
inline __m256d decodeFour(__m256d v, __m256d& outside) {
  if constexpr (C == TransferCurve::LogC3) {
    __m256d const e = pow10Four(_mm256_div_pd(_mm256_sub_pd(v, set(kLogC3D)), set(kLogC3C)), outside);
    return pick(_mm256_cmp_pd(v, set(0.149657834105), _CMP_GT_OQ),
                _mm256_div_pd(_mm256_sub_pd(e, set(kLogC3B)), set(kLogC3A)),
                _mm256_div_pd(_mm256_sub_pd(v, set(kLogC3F)), set(kLogC3E)));
  } else if constexpr (C == TransferCurve::AcesCct) {
    __m256d const e = exp2Four(_mm256_sub_pd(_mm256_mul_pd(set(17.52), v), set(9.72)), outside);
    return pick(_mm256_cmp_pd(v, set(0.155251141552511), _CMP_GT_OQ), e,
                _mm256_div_pd(_mm256_sub_pd(v, set(kCctOffset)), set(kCctSlope)));
  } else if constexpr (C == TransferCurve::LogC4) {
    __m256d const x = _mm256_add_pd(
        _mm256_div_pd(_mm256_mul_pd(set(14.0), _mm256_sub_pd(v, set(kLogC4C))), set(kLogC4B)), set(6.0));
    __m256d const e = exp2Four(x, outside);
    return pick(_mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_GE_OQ),
                _mm256_div_pd(_mm256_sub_pd(e, set(64.0)), set(kLogC4A)),
                _mm256_add_pd(_mm256_mul_pd(v, set(kLogC4S)), set(kLogC4T)));
  } else if constexpr (C == TransferCurve::SLog3) {
    __m256d const code = _mm256_mul_pd(set(1023.0), v);
    __m256d const e = pow10Four(_mm256_div_pd(_mm256_sub_pd(code, set(420.0)), set(261.5)), outside);
    return pick(_mm256_cmp_pd(v, set(171.2102946929 / 1023.0), _CMP_GE_OQ),
                _mm256_sub_pd(_mm256_mul_pd(set(0.19), e), set(0.01)),
                _mm256_div_pd(_mm256_mul_pd(_mm256_sub_pd(code, set(95.0)), set(0.01125)), set(kSLog3Span)));
  } else {
    static_assert(C == TransferCurve::VLog);
    __m256d const e = pow10Four(_mm256_div_pd(_mm256_sub_pd(v, set(kVLogD)), set(kVLogC)), outside);
    return pick(_mm256_cmp_pd(v, set(0.181), _CMP_LT_OQ),
                _mm256_div_pd(_mm256_sub_pd(v, set(0.125)), set(5.6)), _mm256_sub_pd(e, set(kVLogB)));
  }
}

// Four values in place; lanes outside the fast range by the one-value form.
template <TransferCurve C>
inline void decodeFourInPlace(double* values) {
  __m256d outside = _mm256_setzero_pd();
  __m256d const v = _mm256_loadu_pd(values);
  _mm256_storeu_pd(values, decodeFour<C>(v, outside));
  int const lanes = _mm256_movemask_pd(outside);
  if (lanes != 0) {
    alignas(32) double saved[4];
    _mm256_store_pd(saved, v);
    for (int i = 0; i < 4; ++i)
      if ((lanes >> i) & 1) values[i] = decode<C>(saved[i]);
  }
}

// The whole row four at a time, the last one to three values too (padded),
// so that a value decodes the same wherever it stands in a row.
template <TransferCurve C>
void decodeRowFour(double* values, std::size_t count) {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) decodeFourInPlace<C>(values + i);
  if (i < count) {
    double rest[4] = {0.0, 0.0, 0.0, 0.0};
    std::copy(values + i, values + count, rest);
    decodeFourInPlace<C>(rest);
    std::copy(rest, rest + (count - i), values + i);
  }
}
#endif

void decodeTransferRow(TransferCurve curve, double* values, std::size_t count) {
  if (curve == TransferCurve::Srgb) return srgbRow<false>(values, count);
  withCurve(curve, [&](auto c) {
    constexpr TransferCurve C = decltype(c)::value;
#if defined(__AVX2__)
    if constexpr (kHasDecodeFour<C>) {
      decodeRowFour<C>(values, count);
      return;
    }
#endif
    if constexpr (C != TransferCurve::Linear) {
      for (std::size_t i = 0; i < count; ++i) values[i] = decode<C>(values[i]);
    }
  });
}

void encodeTransferRow(TransferCurve curve, double* values, std::size_t count) {
  if (curve == TransferCurve::Srgb) return srgbRow<true>(values, count);
  withCurve(curve, [&](auto c) {
    if constexpr (decltype(c)::value != TransferCurve::Linear) {
      for (std::size_t i = 0; i < count; ++i) values[i] = encode<decltype(c)::value>(values[i]);
    }
  });
}

}  // namespace velto::nodes::detail
