// The vectorised power curve against the same expression with std::pow, bit
// for bit, over the samples where it is hardest to get right.
#include "nodes/common/power_curve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace velto::nodes::detail {
namespace {

struct CurveCase {
  double exponent;
  double scale;
  double offset;
};

// Exponents of gamma 0.1 to 10, odd and even integers (signed zeros), 1, 0
// and beyond the fast path's range; output ranges rising, falling and empty.
const CurveCase kCases[] = {
    {1.0 / 1.5, 0.96, 0.02}, {1.0 / 2.2, 1.0, 0.0}, {2.2, 0.9, 0.05},   {0.1, 1.0, 0.0},
    {10.0, 0.5, 0.25},       {3.0, -1.0, 1.0},      {2.0, 1.0, 0.0},    {1.0, 0.7, 0.1},
    {0.0, 1.0, 0.0},         {-0.5, 1.0, 0.0},      {63.0, 1.0, 0.0},   {100.0, 1.0, 0.0},
    {1.0 / 2.4, 0.0, 0.3},   {1.0 / 3.0, 1e-30, 0.0},
};

// Clamped levels inputs, exact zeros and ones, values near 1 and very small
// ones, negatives, NaN and infinities.
std::vector<double> samples() {
  std::vector<double> t = {0.0, -0.0, 1.0, 0.5, 0x1p-1000, 0x1p-1001, 0x1p-1074, 1e-300,
                           std::nextafter(1.0, 0.0), std::nextafter(0.0, 1.0), -0.25, 2.0, 0x1p1000,
                           std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  std::mt19937_64 rng(20);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 20000; ++i) {
    const float v = static_cast<float>(unit(rng) * 1.2 - 0.1);
    t.push_back(std::clamp((v - 0.05) / 0.9, 0.0, 1.0));
    t.push_back(unit(rng));
    t.push_back(1.0 - std::ldexp(unit(rng), -static_cast<int>(rng() % 60)));
    t.push_back(std::ldexp(unit(rng), -static_cast<int>(rng() % 1080)));
  }
  return t;
}

TEST(PowerCurve, RowsEqualTheScalarExpressionBitForBit) {
  const std::vector<double> t = samples();
  std::vector<float> out(t.size());
  for (const CurveCase& c : kCases) {
    const PowerCurve curve(c.exponent, c.scale, c.offset);
    curve.applyRow(t.data(), out.data(), t.size());
    int mismatches = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const float expected = static_cast<float>(c.offset + c.scale * std::pow(t[i], c.exponent));
      if (std::bit_cast<std::uint32_t>(out[i]) != std::bit_cast<std::uint32_t>(expected) && ++mismatches <= 5) {
        ADD_FAILURE() << "exponent " << c.exponent << " t " << std::hexfloat << t[i] << ": " << out[i]
                      << " instead of " << expected;
      }
    }
  }
}

TEST(PowerCurve, ShortAndEmptyRows) {
  const PowerCurve curve(1.0 / 2.2, 1.0, 0.0);
  const double t[3] = {0.25, 0.5, 0.75};
  float out[3] = {-1.0f, -1.0f, -1.0f};
  curve.applyRow(t, out, 0);
  EXPECT_EQ(out[0], -1.0f);
  curve.applyRow(t, out, 1);
  EXPECT_EQ(out[0], curve(0.25));
  EXPECT_EQ(out[1], -1.0f);
}

}  // namespace
}  // namespace velto::nodes::detail
