// The row transfers against the one-sample sRGB curves, bit for bit. The full
// proof over all 2^32 patterns is bench/srgb_transfer_check.cpp; this keeps
// the edge values and a sweep across the whole float range in the suite.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/color/srgb_row_transfer.h"
#include "core/color/srgb_transfer.h"

namespace velto::nodes::detail {
namespace {

std::uint32_t bitsOf(float v) {
  std::uint32_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

float fromBits(std::uint32_t b) {
  float v = 0.0f;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

struct Direction {
  const char* name;
  void (*row)(const float*, float*, std::size_t);
  void (*colourRow)(const float*, float*, std::size_t);
  float (*one)(float);
  float knee;
  // Inputs whose power lies so close to a point halfway between two floats
  // that powf rounds it away from the exact value: these must take the
  // scalar path.
  std::vector<std::uint32_t> nearHalfway;
};

const std::vector<Direction>& directions() {
  static const std::vector<Direction> d = {
      {"encode", encodeSrgbMirroredRow, encodeSrgbMirroredColourRow, encodeSrgbMirrored, 0.0031308f,
       {0x3d0801d2, 0x3e3d093e, 0x3f7bb88b, 0xbf7bd386, 0x55108a83, 0x7f08019d}},
      {"decode", decodeSrgbMirroredRow, decodeSrgbMirroredColourRow, decodeSrgbMirrored, 0.04045f,
       {0x3f048a87, 0x41923092, 0xc4129c2e, 0x4912a24b, 0x5092a046}},
  };
  return d;
}

// Runs `values` through the row transfer (out of place and in place) and
// compares every result with the one-sample curve.
void expectRowEqualsScalar(const Direction& d, const std::vector<float>& values) {
  std::vector<float> out(values.size());
  d.row(values.data(), out.data(), values.size());
  std::vector<float> inPlace = values;
  d.row(inPlace.data(), inPlace.data(), inPlace.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t want = bitsOf(d.one(values[i]));
    ASSERT_EQ(bitsOf(out[i]), want) << d.name << ", input bits " << std::hex << bitsOf(values[i]);
    ASSERT_EQ(bitsOf(inPlace[i]), want) << d.name << " in place, input bits " << std::hex << bitsOf(values[i]);
  }
}

// Runs `values` as the colour samples of RGBA pixels (alpha from the
// pattern of `alphaSeed`) through the colour row, out of place and in place:
// every colour equals the one-sample curve, every alpha is copied bit for bit.
void expectColourRowEqualsScalar(const Direction& d, const std::vector<float>& values, std::uint32_t alphaSeed) {
  const std::size_t pixels = (values.size() + 2) / 3;
  std::vector<float> rgba(4 * pixels, 0.25f);
  for (std::size_t i = 0; i < values.size(); ++i) rgba[4 * (i / 3) + i % 3] = values[i];
  // Alpha bit patterns of every kind, NaN and values the curve would change included.
  for (std::size_t p = 0; p < pixels; ++p) rgba[4 * p + 3] = fromBits(static_cast<std::uint32_t>(p * 2654435761u) ^ alphaSeed);
  std::vector<float> out(rgba.size());
  d.colourRow(rgba.data(), out.data(), pixels);
  std::vector<float> inPlace = rgba;
  d.colourRow(inPlace.data(), inPlace.data(), pixels);
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    const std::uint32_t want = i % 4 == 3 ? bitsOf(rgba[i]) : bitsOf(d.one(rgba[i]));
    ASSERT_EQ(bitsOf(out[i]), want) << d.name << ", sample " << i << ", input bits " << std::hex << bitsOf(rgba[i]);
    ASSERT_EQ(bitsOf(inPlace[i]), want) << d.name << " in place, sample " << i << ", input bits " << std::hex
                                         << bitsOf(rgba[i]);
  }
}

// Runs `values` as the colour samples of RGBA pixels (alpha from `alpha`)
// through the weighted row: every result equals the weighted sum of the
// one-sample curve's values, added from the left (a NaN any NaN: which
// operand's payload a sum keeps is the compiler's choice).
void expectWeightedRowEqualsScalar(const std::vector<float>& values, float alpha) {
  const std::size_t pixels = (values.size() + 2) / 3;
  std::vector<float> rgba(4 * pixels, alpha);
  for (std::size_t i = 0; i < values.size(); ++i) rgba[4 * (i / 3) + i % 3] = values[i];
  for (const auto& weights : {std::array<float, 3>{0.2126f, 0.7152f, 0.0722f}, std::array<float, 3>{-1.5f, 1e-3f, 3.0f}}) {
    const float w[3] = {weights[0], weights[1], weights[2]};
    std::vector<float> out(pixels);
    encodeSrgbMirroredWeightedRow(rgba.data(), out.data(), pixels, w);
    for (std::size_t p = 0; p < pixels; ++p) {
      const float* c = rgba.data() + 4 * p;
      const float want =
          w[0] * encodeSrgbMirrored(c[0]) + w[1] * encodeSrgbMirrored(c[1]) + w[2] * encodeSrgbMirrored(c[2]);
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(out[p])) << "pixel " << p;
        continue;
      }
      ASSERT_EQ(bitsOf(out[p]), bitsOf(want)) << "pixel " << p << " of " << pixels << ", weight " << w[0]
                                              << ", colour bits " << std::hex << bitsOf(c[0]) << " " << bitsOf(c[1])
                                              << " " << bitsOf(c[2]);
    }
  }
}

TEST(SrgbRowTransfer, EdgeValuesEqualTheScalarCurves) {
  using L = std::numeric_limits<float>;
  for (const Direction& d : directions()) {
    std::vector<float> edges = {0.0f,
                                -0.0f,
                                L::denorm_min(),
                                -L::denorm_min(),
                                fromBits(0x007fffff),  // largest denormal
                                L::min(),
                                d.knee,
                                std::nextafter(d.knee, 0.0f),
                                std::nextafter(d.knee, 1.0f),
                                -std::nextafter(d.knee, 1.0f),
                                0.5f,
                                std::nextafter(1.0f, 0.0f),
                                1.0f,
                                std::nextafter(1.0f, 2.0f),
                                -1.0f,
                                2.0f,
                                2e16f,  // decodes past the largest float
                                1e30f,
                                L::max(),
                                -L::max(),
                                L::infinity(),
                                -L::infinity(),
                                L::quiet_NaN(),
                                -L::quiet_NaN(),
                                fromBits(0x7fa00001),  // signalling NaN
                                fromBits(0xffc12345)};
    for (const std::uint32_t b : d.nearHalfway) edges.push_back(fromBits(b));
    // Every edge in every lane position, and in rows whose length leaves a tail.
    for (std::size_t shift = 0; shift < 9; ++shift) {
      std::vector<float> row(shift, 0.25f);
      row.insert(row.end(), edges.begin(), edges.end());
      expectRowEqualsScalar(d, row);
    }
    // As colours of RGBA pixels: every edge in every channel and pixel
    // position of a block of eight pixels, and in a tail.
    for (std::size_t shift = 0; shift < 25; ++shift) {
      std::vector<float> colours(shift, 0.25f);
      colours.insert(colours.end(), edges.begin(), edges.end());
      expectColourRowEqualsScalar(d, colours, static_cast<std::uint32_t>(shift) * 0x01010101u);
      if (d.colourRow == encodeSrgbMirroredColourRow) expectWeightedRowEqualsScalar(colours, L::quiet_NaN());
    }
  }
}

TEST(SrgbRowTransfer, SweepAcrossAllFloatsEqualsTheScalarCurves) {
  for (const Direction& d : directions()) {
    // Every 4093rd bit pattern (a prime stride, so the low mantissa bits
    // vary), both signs: about a million values, including many next to a
    // halfway point between two floats, where the row must take the exact path.
    std::vector<float> values;
    values.reserve((std::uint64_t{1} << 32) / 4093 + 1);
    for (std::uint64_t b = 0; b <= 0xffffffffULL; b += 4093) values.push_back(fromBits(static_cast<std::uint32_t>(b)));
    expectRowEqualsScalar(d, values);
    // Densely through the power segment up to 1, where images live.
    values.clear();
    for (std::uint32_t b = bitsOf(d.knee) - 64; b <= bitsOf(1.0f) + 64; b += 97) values.push_back(fromBits(b));
    expectRowEqualsScalar(d, values);
    expectColourRowEqualsScalar(d, values, 0x3f000000u);
    if (d.colourRow == encodeSrgbMirroredColourRow) expectWeightedRowEqualsScalar(values, 0.5f);
  }
}

TEST(SrgbRowTransfer, ShortAndEmptyRows) {
  // Shorter than one block of eight, one block, and blocks with a tail.
  const float source[17] = {-0.2f, 0.001f, 0.7f, 1.5f, 0.0f, 0.04f, 0.9f, 0.3f, -0.6f,
                            0.0031308f, 0.12f, 2.5f, -0.001f, 0.81f, 0.05f, 0.99f, 0.5f};
  for (const Direction& d : directions()) {
    for (std::size_t n = 0; n <= 17; ++n) expectRowEqualsScalar(d, std::vector<float>(source, source + n));
    for (std::size_t n = 0; n <= 17; ++n) expectColourRowEqualsScalar(d, std::vector<float>(source, source + n), 7u);
  }
  // Up to two blocks of eight pixels and a tail.
  std::vector<float> colours;
  for (std::size_t n = 0; n <= 60; ++n) {
    expectWeightedRowEqualsScalar(colours, 1.0f);
    colours.push_back(source[n % 17]);
  }
}

}  // namespace
}  // namespace velto::nodes::detail
