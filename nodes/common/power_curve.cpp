#include "nodes/common/power_curve.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace velto::nodes::detail {

namespace {

// ln 2 split so that k * kLn2Hi is exact for |k| < 2^11 (kLn2Hi has 42
// significant bits).
constexpr double kLn2Hi = 0x1.62e42fefa3800p-1;
constexpr double kLn2Lo = 0x1.ef35793c76730p-45;
constexpr double kInvLn2 = 0x1.71547652b82fep0;
constexpr double kSqrt2 = 0x1.6a09e667f3bcdp0;
constexpr double kRoundShift = 0x1.8p52;  // adding it rounds to an integer held in the low bits
constexpr std::uint64_t kMantissa = 0x000fffffffffffffULL;
constexpr std::uint64_t kExponent = 0x7ff0000000000000ULL;

// (2 atanh(s) / (2 s) - 1) / z = 1/3 + z/5 + ... + z^6/15 in z = s^2, highest
// power first; for |s| < 0.172 the first term left out of 2 atanh(s),
// 2 s z^8 / 17, is below 2^-46.
constexpr std::array<double, 7> kAtanhSeries = {1.0 / 15, 1.0 / 13, 1.0 / 11, 1.0 / 9, 1.0 / 7, 1.0 / 5, 1.0 / 3};
// exp(r) = 1 + r + r^2/2! + ... + r^10/10!, highest power first; for |r| <=
// 0.347 the first term left out, r^11/11!, is below 2^-42.
constexpr std::array<double, 11> kExpSeries = {1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0,
                                               1.0 / 720.0,     1.0 / 120.0,    1.0 / 24.0,    1.0 / 6.0,
                                               0.5,             1.0,            1.0};

// The largest |exponent| the error bound below is written for.
constexpr double kMaxExponent = 64.0;

// The polynomial with coefficients c (highest power first) at x, by Horner's
// rule with fused steps; unrolled so that the row loop around it vectorises.
template <std::size_t N>
double horner(double x, const std::array<double, N>& c) {
  double sum = c[0];
#pragma GCC unroll 16
  for (std::size_t i = 1; i < N; ++i) sum = std::fma(sum, x, c[i]);
  return sum;
}

struct Constants {
  double exponent;
  double scale;
  double offset;
  double zeroPower;
  double negativeZeroPower;
};

// One pass over a row, element by element so that it vectorises: out[i] is
// the curve at t[i], retry[i] 1 where the result is not certain.
//
// pow(t, g) = exp(g ln t). With t = 2^e m, m in [sqrt(1/2), sqrt(2)):
// ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172, summed to s^15
// (truncation below 2^-46, rounding about 2^-52), so ln m and b = e ln2_lo +
// ln m are within 2^-45.9 absolute, and ln t = e ln2_hi (exact) + b. The
// product l = g ln t, with |l| <= 700 on this path, adds two roundings of at
// most 700 2^-53 each: l is within 64 2^-45.9 + 2^-42.5 < 2^-39.6 absolute
// for |g| <= 64. exp(l) = 2^k exp(r), r = l - k ln 2 (exact but for 2^-54),
// |r| <= 0.347, exp(r) summed to r^10 (truncation 2^-42), rounding about
// 2^-51. So the power is within 2^-39.3 relative.
//
// Then y = offset + scale * p is rounded to float. The reference rounds
// offset + scale * pow(t, g) in the same two steps (std::pow is far closer to
// the exact value; glibc: within one double ulp); the two sums differ by at
// most |scale p| 2^-39.2 + |y| 2^-51. Where y lies farther than a margin of
// |scale p| 2^-38 + |y| 2^-50 from the nearest point at which rounding to
// float changes (half a float step from the chosen float; a step is at least
// 2^(exponent of y - 23), at least 2^-149), both round to the same float.
// About one sample in ten thousand falls inside the margin.
void powerCurvePass(const Constants& k, const double* __restrict t, float* __restrict out,
                    std::uint8_t* __restrict retry, std::size_t count) {
  const double g = k.exponent;
  const double scale = k.scale;
  const double offset = k.offset;
  const double zeroPower = k.zeroPower;
  const double negativeZeroPower = k.negativeZeroPower;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = t[i];
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    double m = std::bit_cast<double>((bits & kMantissa) | 0x3ff0000000000000ULL);
    std::uint64_t biased = (bits & kExponent) >> 52;
    const bool high = m > kSqrt2;
    m = high ? m * 0.5 : m;
    biased = high ? biased + 1 : biased;
    const double e = std::bit_cast<double>(biased | 0x4330000000000000ULL) - (0x1p52 + 1023.0);

    const double s = (m - 1.0) / (m + 1.0);
    const double z = s * s;
    const double q = horner(z, kAtanhSeries);
    const double lnM = std::fma(2.0 * (s * z), q, 2.0 * s);
    const double a = e * kLn2Hi;  // exact
    const double b = std::fma(e, kLn2Lo, lnM);
    const double l = g * (a + b);

    const double shifted = std::fma(l, kInvLn2, kRoundShift);
    const double kd = shifted - kRoundShift;
    const double r = (l - kd * kLn2Hi) - kd * kLn2Lo;
    const double er = horner(r, kExpSeries);
    // 2^k from the integer in the low bits of `shifted`.
    const double twoK = std::bit_cast<double>((std::bit_cast<std::uint64_t>(shifted) + 1023U) << 52);

    // Conditions combine with & and |: short-circuit forms keep the loop scalar.
    const bool zero = x == 0.0;
    const bool usable = (x >= 0x1p-1000) & (x <= 0x1p1000) & (std::fabs(l) <= 700.0);
    const double power = zero ? ((bits >> 63) != 0 ? negativeZeroPower : zeroPower) : er * twoK;
    const double scaled = scale * power;
    const double y = offset + scaled;
    const float result = static_cast<float>(y);

    std::uint64_t yExponent = std::bit_cast<std::uint64_t>(y) & kExponent;
    constexpr std::uint64_t kLowest = static_cast<std::uint64_t>(1023 - 126) << 52;  // float steps stop shrinking
    yExponent = yExponent < kLowest ? kLowest : yExponent;
    const double halfStep = std::bit_cast<double>(yExponent - (24ULL << 52));
    const double margin = std::fabs(scaled) * 0x1p-38 + std::fabs(y) * 0x1p-50;
    const double distance = std::fabs(y - static_cast<double>(result));
    const bool settled = (usable | zero) & (distance + margin < halfStep);
    out[i] = result;
    retry[i] = settled ? 0 : 1;
  }
}

}  // namespace

PowerCurve::PowerCurve(double exponent, double scale, double offset)
    : exponent_(exponent),
      scale_(scale),
      offset_(offset),
      zeroPower_(std::pow(0.0, exponent)),
      negativeZeroPower_(std::pow(-0.0, exponent)),
      fast_(std::fabs(exponent) <= kMaxExponent && std::isfinite(scale) && std::isfinite(offset)) {}

void PowerCurve::applyRow(const double* t, float* out, std::size_t count) const {
  if (!fast_) {
    for (std::size_t i = 0; i < count; ++i) out[i] = (*this)(t[i]);
    return;
  }
  const Constants constants{exponent_, scale_, offset_, zeroPower_, negativeZeroPower_};
  constexpr std::size_t kChunk = 1024;
  std::uint8_t retry[kChunk + 8];
  for (std::size_t begin = 0; begin < count; begin += kChunk) {
    const std::size_t n = std::min(kChunk, count - begin);
    powerCurvePass(constants, t + begin, out + begin, retry, n);
    std::memset(retry + n, 0, 8);  // read by the last word
    // Retries are rare: look at eight flags at a time.
    for (std::size_t word = 0; word < n; word += 8) {
      std::uint64_t flags = 0;
      std::memcpy(&flags, retry + word, sizeof flags);
      if (flags == 0) continue;
      for (std::size_t i = word; i < std::min(word + 8, n); ++i) {
        if (retry[i] != 0) out[begin + i] = (*this)(t[begin + i]);
      }
    }
  }
}

}  // namespace velto::nodes::detail
