// The row encoder against the one-sample sRGB encode, bit for bit. The full
// proof over all 2^32 patterns is bench/srgb_encode_check.cpp; this keeps the
// edge values and a sweep across the whole float range in the suite.
#include <gtest/gtest.h>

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

// Runs `values` through the row encoder (out of place and in place) and
// compares every result with encodeSrgbMirrored.
void expectRowEqualsScalar(const std::vector<float>& values) {
  std::vector<float> out(values.size());
  encodeSrgbMirroredRow(values.data(), out.data(), values.size());
  std::vector<float> inPlace = values;
  encodeSrgbMirroredRow(inPlace.data(), inPlace.data(), inPlace.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t want = bitsOf(encodeSrgbMirrored(values[i]));
    ASSERT_EQ(bitsOf(out[i]), want) << "input bits " << std::hex << bitsOf(values[i]);
    ASSERT_EQ(bitsOf(inPlace[i]), want) << "in place, input bits " << std::hex << bitsOf(values[i]);
  }
}

TEST(SrgbRowTransfer, EdgeValuesEqualTheScalarEncode) {
  using L = std::numeric_limits<float>;
  const float knee = 0.0031308f;
  std::vector<float> edges = {0.0f,
                              -0.0f,
                              L::denorm_min(),
                              -L::denorm_min(),
                              fromBits(0x007fffff),  // largest denormal
                              L::min(),
                              knee,
                              std::nextafter(knee, 0.0f),
                              std::nextafter(knee, 1.0f),
                              -std::nextafter(knee, 1.0f),
                              0.5f,
                              std::nextafter(1.0f, 0.0f),
                              1.0f,
                              std::nextafter(1.0f, 2.0f),
                              -1.0f,
                              2.0f,
                              1e30f,
                              L::max(),
                              -L::max(),
                              L::infinity(),
                              -L::infinity(),
                              L::quiet_NaN(),
                              -L::quiet_NaN(),
                              fromBits(0x7fa00001),  // signalling NaN
                              fromBits(0xffc12345),
                              // Powers so close to a point halfway between two
                              // floats that powf rounds them away from the exact
                              // value: these must take the scalar path.
                              fromBits(0x3d0801d2),
                              fromBits(0x3e3d093e),
                              fromBits(0x3f7bb88b),
                              -fromBits(0x3f7bd386),
                              fromBits(0x55108a83),
                              fromBits(0x7f08019d)};
  // Every edge in every lane position, and in rows whose length leaves a tail.
  for (std::size_t shift = 0; shift < 9; ++shift) {
    std::vector<float> row(shift, 0.25f);
    row.insert(row.end(), edges.begin(), edges.end());
    expectRowEqualsScalar(row);
  }
}

TEST(SrgbRowTransfer, SweepAcrossAllFloatsEqualsTheScalarEncode) {
  // Every 4093rd bit pattern (a prime stride, so the low mantissa bits vary),
  // both signs: about a million values, including many next to a halfway
  // point between two floats, where the encoder must take the exact path.
  std::vector<float> values;
  values.reserve((std::uint64_t{1} << 32) / 4093 + 1);
  for (std::uint64_t b = 0; b <= 0xffffffffULL; b += 4093) values.push_back(fromBits(static_cast<std::uint32_t>(b)));
  expectRowEqualsScalar(values);
  // Densely through the power segment below 1, where images live.
  values.clear();
  for (std::uint32_t b = bitsOf(0.0031308f) - 64; b <= bitsOf(1.0f) + 64; b += 97) values.push_back(fromBits(b));
  expectRowEqualsScalar(values);
}

TEST(SrgbRowTransfer, ShortAndEmptyRows) {
  // Shorter than one block of eight, one block, and blocks with a tail.
  const float source[17] = {-0.2f, 0.001f, 0.7f, 1.5f, 0.0f, 0.04f, 0.9f, 0.3f, -0.6f,
                            0.0031308f, 0.12f, 2.5f, -0.001f, 0.81f, 0.05f, 0.99f, 0.5f};
  for (std::size_t n = 0; n <= 17; ++n) expectRowEqualsScalar(std::vector<float>(source, source + n));
}

}  // namespace
}  // namespace velto::nodes::detail
