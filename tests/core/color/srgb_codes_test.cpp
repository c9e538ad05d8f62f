// The integer sRGB codes against the per-sample formula they replace, bit for
// bit: quantising encodeSrgbMirrored(v) to 8 or 16 bits. Every boundary is
// checked on both sides, the 16-bit codes also on a dense sweep; the proof
// over every float is bench/srgb_transfer_check.cpp ("codes").
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/color/srgb_codes.h"
#include "core/color/srgb_transfer.h"

namespace velto::core {
namespace {

using nodes::detail::encodeSrgbMirrored;

// The two ways outputs quantise an encoded sample today: the host conversion
// (round in double) and the file writers (clamp in float, add one half,
// truncate). The codes must equal both.
std::uint32_t hostFormula(float v, std::uint32_t max) {
  const double e = static_cast<double>(encodeSrgbMirrored(v));
  if (!(e > 0.0)) return 0;
  if (e >= 1.0) return max;
  return static_cast<std::uint32_t>(std::round(e * static_cast<double>(max)));
}

std::uint32_t writerFormula(float v, std::uint32_t max) {
  const float e = encodeSrgbMirrored(v);
  const float c = e > 0.0f ? (e < 1.0f ? e : 1.0f) : 0.0f;
  return static_cast<std::uint32_t>(static_cast<double>(c) * static_cast<double>(max) + 0.5);
}

float below(float v) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) - 1u); }
float above(float v) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) + 1u); }

struct Depth {
  const char* name;
  std::uint32_t max;
  std::uint32_t (*one)(float);
  float (*boundary)(int);
  void (*row)(const float*, std::vector<std::uint32_t>&);
};

const Depth kDepths[] = {
    {"8-bit", 255, [](float v) -> std::uint32_t { return srgbCode8(v); }, srgbCodeBoundary8,
     [](const float* in, std::vector<std::uint32_t>& out) {
       std::vector<std::uint8_t> codes(out.size());
       srgbCodes8(in, codes.data(), codes.size());
       out.assign(codes.begin(), codes.end());
     }},
    {"16-bit", 65535, [](float v) -> std::uint32_t { return srgbCode16(v); }, srgbCodeBoundary16,
     [](const float* in, std::vector<std::uint32_t>& out) {
       std::vector<std::uint16_t> codes(out.size());
       srgbCodes16(in, codes.data(), codes.size());
       out.assign(codes.begin(), codes.end());
     }},
};

// Every value through the one-sample code and the row (whose vector part takes
// eight at a time, so the count is chosen not to be a multiple of eight)
// against both formulas.
void expectCodesEqualFormula(const Depth& d, std::vector<float> values) {
  if (values.size() % 8 == 0) values.push_back(0.5f);
  std::vector<std::uint32_t> row(values.size());
  d.row(values.data(), row);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    const std::uint32_t want = hostFormula(v, d.max);
    ASSERT_EQ(writerFormula(v, d.max), want) << d.name << " formulas disagree at bits " << std::hex
                                             << std::bit_cast<std::uint32_t>(v);
    ASSERT_EQ(d.one(v), want) << d.name << " at bits " << std::hex << std::bit_cast<std::uint32_t>(v);
    ASSERT_EQ(row[i], want) << d.name << " row at bits " << std::hex << std::bit_cast<std::uint32_t>(v);
  }
}

TEST(SrgbCodes, EveryBoundaryIsTheFirstFloatOfItsCode) {
  for (const Depth& d : kDepths) {
    std::vector<float> values;
    for (std::uint32_t k = 1; k <= d.max; ++k) {
      const float b = d.boundary(static_cast<int>(k));
      ASSERT_EQ(hostFormula(b, d.max), k) << d.name << " code " << k;
      ASSERT_EQ(hostFormula(below(b), d.max), k - 1) << d.name << " code " << k;
      for (float v : {below(below(b)), below(b), b, above(b), above(above(b))}) values.push_back(v);
    }
    expectCodesEqualFormula(d, values);
  }
}

TEST(SrgbCodes, SpecialValuesAndValuesOutsideTheUnitRange) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> values = {0.0f, -0.0f, nan, -nan, inf, -inf, std::numeric_limits<float>::denorm_min(),
                                     std::numeric_limits<float>::min(), -1e-30f, -0.5f, -1.0f, 1.0f, below(1.0f),
                                     above(1.0f), 2.0f, 1e30f, std::numeric_limits<float>::max(),
                                     -std::numeric_limits<float>::max(), 0.0031308f, 0.5f, 0.18f,
                                     std::bit_cast<float>(0x7FC00001u), std::bit_cast<float>(0xFFFFFFFFu)};
  for (const Depth& d : kDepths) expectCodesEqualFormula(d, values);
}

TEST(SrgbCodes, DenseSweepOfTheUnitRangeAndBeyond) {
  // Every 997th float from 0 up to 4 (the stride visits every mantissa pattern
  // class), plus every float of two stretches where the 16-bit codes lie
  // densest.
  std::vector<float> values;
  for (std::uint32_t bits = 0; bits <= 0x40800000u; bits += 997) values.push_back(std::bit_cast<float>(bits));
  for (std::uint32_t bits = 0x3F7F0000u; bits < 0x3F800400u; ++bits) values.push_back(std::bit_cast<float>(bits));
  for (std::uint32_t bits = 0x3B4D0000u; bits < 0x3B4E0000u; ++bits) values.push_back(std::bit_cast<float>(bits));
  for (const Depth& d : kDepths) expectCodesEqualFormula(d, values);
}

}  // namespace
}  // namespace velto::core
