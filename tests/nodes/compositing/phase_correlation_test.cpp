// The phase-correlation shift estimate on planes with known displacements.
#include "nodes/compositing/phase_correlation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velto::nodes::detail {
namespace {

using Shift = std::optional<std::pair<int, int>>;

// A smooth-ish random plane: hashed noise plus a few broad waves.
std::vector<float> scene(int width, int height) {
  std::vector<float> v(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t h = static_cast<std::uint32_t>(x) * 0x85EBCA6Bu ^ static_cast<std::uint32_t>(y) * 0xC2B2AE35u;
      h ^= h >> 15;
      h *= 0x2C1B3C6Du;
      h ^= h >> 12;
      v[static_cast<std::size_t>(y) * width + x] =
          0.5f * static_cast<float>(h % 1000u) / 1000.0f + 0.2f * std::sin(0.05f * x) * std::cos(0.07f * y);
    }
  }
  return v;
}

// moving(x, y) = reference(x - dx, y - dy), circularly.
std::vector<float> shifted(const std::vector<float>& reference, int width, int height, int dx, int dy) {
  std::vector<float> out(reference.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int sx = ((x - dx) % width + width) % width;
      const int sy = ((y - dy) % height + height) % height;
      out[static_cast<std::size_t>(y) * width + x] = reference[static_cast<std::size_t>(sy) * width + sx];
    }
  }
  return out;
}

TEST(PhaseCorrelation, FindsCircularShifts) {
  struct Row {
    int width, height, dx, dy;
    Shift expected;
  };
  // On 512 columns the answer moves in steps of two pixels. A peak in column
  // 128 of the grid counts as +128 (dx = -width / 2); one in column 129 wraps
  // to -127 (dx = round(127 * width / 256)).
  const Row rows[] = {
      {256, 256, 10, -6, std::pair{10, -6}},  {256, 256, -3, 17, std::pair{-3, 17}},
      {256, 256, 0, 0, std::pair{0, 0}},       {512, 256, 20, 4, std::pair{20, 4}},
      {256, 256, 128, 0, std::pair{-128, 0}},  {256, 256, 127, 0, std::pair{127, 0}},
      {512, 256, 256, 0, std::pair{-256, 0}},  {512, 256, 254, 0, std::pair{254, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.width) + "x" + ::testing::PrintToString(row.height) + " by " +
                 ::testing::PrintToString(row.dx) + "," + ::testing::PrintToString(row.dy));
    const std::vector<float> reference = scene(row.width, row.height);
    const std::vector<float> moving = shifted(reference, row.width, row.height, row.dx, row.dy);
    EXPECT_EQ(estimatePhaseCorrelationShift(reference, moving, row.width, row.height), row.expected);
  }
}

TEST(PhaseCorrelation, FlatPlanesGiveNoShift) {
  const std::vector<float> zeros(40 * 30, 0.0f);
  const std::vector<float> grey(40 * 30, 0.4f);
  EXPECT_EQ(estimatePhaseCorrelationShift(zeros, zeros, 40, 30), (Shift{std::pair{0, 0}}));
  EXPECT_EQ(estimatePhaseCorrelationShift(grey, zeros, 40, 30), (Shift{std::pair{0, 0}}));
  EXPECT_EQ(estimatePhaseCorrelationShift({0.2f}, {0.9f}, 1, 1), (Shift{std::pair{0, 0}}));
}

TEST(PhaseCorrelation, RefusesPlanesThatDoNotMatchTheirSize) {
  const std::vector<float> plane = scene(20, 10);
  const std::vector<float> shortPlane(plane.begin(), plane.end() - 1);
  EXPECT_EQ(estimatePhaseCorrelationShift(plane, shortPlane, 20, 10), std::nullopt);
  EXPECT_EQ(estimatePhaseCorrelationShift(shortPlane, plane, 20, 10), std::nullopt);
  EXPECT_EQ(estimatePhaseCorrelationShift(plane, plane, 0, 10), std::nullopt);
  EXPECT_EQ(estimatePhaseCorrelationShift(plane, plane, 20, 0), std::nullopt);
  EXPECT_EQ(estimatePhaseCorrelationShift({}, {}, 0, 0), std::nullopt);
  // A product that overflows 32 bits is no size match either.
  EXPECT_EQ(estimatePhaseCorrelationShift(plane, plane, 65536, 65536), std::nullopt);
}

TEST(PhaseCorrelation, ResampleAlignsPixelCentres) {
  // 512 x 1 to 256 x 256: column i blends source columns 2i and 2i + 1
  // equally; every row repeats the one source row.
  std::vector<float> ramp(512);
  for (int i = 0; i < 512; ++i) ramp[static_cast<std::size_t>(i)] = static_cast<float>(i);
  std::vector<float> out;
  resamplePlane256(out, ramp.data(), 512, 1);
  ASSERT_EQ(out.size(), 65536u);
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_FLOAT_EQ(out[255], 510.5f);
  EXPECT_FLOAT_EQ(out[200 * 256 + 7], 14.5f);
}

}  // namespace
}  // namespace velto::nodes::detail
