// The integer sRGB codes against the per-sample formula they replace, bit for
// bit: quantising encodeSrgbMirrored(v) to 8 or 16 bits. Every boundary is
// checked on both sides, the 16-bit codes also on a dense sweep; the proof
// over every float is bench/srgb_transfer_check.cpp ("codes").
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/color/srgb_codes.h"
#include "core/color/srgb_transfer.h"
#include "tests/support/srgb_code_probes.h"

namespace velto::core {
namespace {

using nodes::detail::encodeSrgbMirrored;
using velto::testing::srgbCodeProbes;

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
  void (*pixels)(const float*, std::uint8_t*, std::size_t, int);
};

const Depth kDepths[] = {
    {"8-bit", 255, [](float v) -> std::uint32_t { return srgbCode8(v); }, srgbCodeBoundary8,
     [](const float* in, std::vector<std::uint32_t>& out) {
       std::vector<std::uint8_t> codes(out.size());
       srgbCodes8(in, codes.data(), codes.size());
       out.assign(codes.begin(), codes.end());
     },
     srgbPixels8},
    {"16-bit", 65535, [](float v) -> std::uint32_t { return srgbCode16(v); }, srgbCodeBoundary16,
     [](const float* in, std::vector<std::uint32_t>& out) {
       std::vector<std::uint16_t> codes(out.size());
       srgbCodes16(in, codes.data(), codes.size());
       out.assign(codes.begin(), codes.end());
     },
     srgbPixels16},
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

// Alpha of a host pixel is quantised without the curve.
std::uint32_t plainFormula(float a, std::uint32_t max) {
  const double e = static_cast<double>(a);
  if (!(e > 0.0)) return 0;
  if (e >= 1.0) return max;
  return static_cast<std::uint32_t>(std::round(e * static_cast<double>(max)));
}

// Host pixels of `rgba` (four floats a pixel) against the formulas sample by
// sample, for both depths and both output widths; the 16-bit output starts
// at an odd address.
void expectPixelsEqualFormulas(const std::vector<float>& rgba) {
  const std::size_t count = rgba.size() / 4;
  for (const Depth& d : kDepths) {
    const std::size_t bytes = d.max == 255 ? 1 : 2;
    for (int channels : {3, 4}) {
      std::vector<std::uint8_t> out(count * static_cast<std::size_t>(channels) * bytes + 1);
      std::uint8_t* const first = out.data() + (bytes - 1);
      d.pixels(rgba.data(), first, count, channels);
      for (std::size_t p = 0; p < count; ++p) {
        for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c) {
          const float v = rgba[p * 4 + c];
          const std::uint32_t want = c < 3 ? hostFormula(v, d.max) : plainFormula(v, d.max);
          std::uint32_t got = 0;
          std::memcpy(&got, first + (p * static_cast<std::size_t>(channels) + c) * bytes, bytes);
          ASSERT_EQ(got, want) << d.name << ", " << channels << " channels, pixel " << p << " channel " << c
                               << " bits " << std::hex << std::bit_cast<std::uint32_t>(v);
        }
      }
    }
  }
}

// Whole pixels against the formulas sample by sample: colour through the
// curve, alpha plainly, for both depths and both output widths. Colour takes
// the code boundaries and special values, alpha the floats around every
// rounding edge (k - 1/2) / max of either depth and the special values; the
// pixel count leaves a tail after the eight-pixel steps.
TEST(SrgbCodes, PixelsEqualTheFormulasSampleBySample) {
  std::vector<float> colour = srgbCodeProbes();
  std::vector<float> alpha = {0.0f, -0.0f, 1.0f, 0.5f, -0.5f, 2.0f, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
                              below(1.0f), above(1.0f)};
  for (std::uint32_t max : {255u, 65535u}) {
    for (std::uint32_t k = 1; k <= max; ++k) {
      const auto edge = std::bit_cast<std::uint32_t>(static_cast<float>((k - 0.5) / max));
      for (std::uint32_t u = edge - 2; u <= edge + 2; ++u) alpha.push_back(std::bit_cast<float>(u));
    }
  }
  std::size_t count = std::max(colour.size() / 3, alpha.size());
  count += (13 - count % 8) % 8;
  std::vector<float> rgba(count * 4);
  for (std::size_t p = 0; p < count; ++p) {
    for (std::size_t c = 0; c < 3; ++c) rgba[p * 4 + c] = colour[(p * 3 + c) % colour.size()];
    rgba[p * 4 + 3] = alpha[p % alpha.size()];
  }
  expectPixelsEqualFormulas(rgba);
}

// The 8-bit codes are read from runs of 2^16 floats: every run's first float
// and the floats either side of it from 0 to past 1, and the values every
// table must set apart (NaN of several payloads and both signs, both zeros,
// denormals of both signs, both infinities, the largest float), as row
// samples and in every channel of a pixel.
TEST(SrgbCodes, RunEdgesAndSpecialValuesInRowsAndEveryChannel) {
  std::vector<float> values;
  for (std::uint32_t bits = 0x10000u; bits <= 0x3F820000u; bits += 0x10000u) {
    for (std::uint32_t u : {bits - 1u, bits, bits + 1u}) values.push_back(std::bit_cast<float>(u));
  }
  for (std::uint32_t u : {0x7F800001u, 0x7FA00000u, 0x7FBFFFFFu, 0x7FC00000u, 0x7FC00001u, 0x7FFFFFFFu, 0xFF800001u,
                          0xFFC00000u, 0xFFFFFFFFu, 0x00000000u, 0x80000000u, 0x00000001u, 0x00400000u, 0x007FFFFFu,
                          0x80000001u, 0x807FFFFFu, 0x7F800000u, 0xFF800000u, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x3F800000u,
                          0xBF800000u}) {
    values.push_back(std::bit_cast<float>(u));
  }
  for (const Depth& d : kDepths) expectCodesEqualFormula(d, values);
  // Pixel p holds values p to p + 3, so each value passes through every
  // channel; the count leaves a tail after the eight-pixel steps.
  std::vector<float> rgba;
  for (std::size_t p = 0; p < values.size() + 5; ++p) {
    for (std::size_t c = 0; c < 4; ++c) rgba.push_back(values[(p + c) % values.size()]);
  }
  expectPixelsEqualFormulas(rgba);
}

}  // namespace
}  // namespace velto::core
