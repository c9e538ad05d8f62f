// The warp nodes (distort, displace, Droste, grid warp) against mappings
// computed here. Most cases run on a ramp whose channels hold the pixel's own
// x and y, so that a bilinear sample reads back the position it was taken at.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/color.h"
#include "nodes/transform/grid_points.h"
#include "tests/nodes/transform/transform_test_support.h"
#include "tests/support/german_locale.h"

namespace velto::nodes::detail {
namespace {

constexpr double kPi = 3.14159265358979323846;

class WarpNodes : public testing::TransformNodeTest {
 protected:
  // Channel 0 holds x, channel 1 holds y.
  core::Value ramp(int width, int height) {
    return image(width, height, 2, [](int x, int y, int c) { return static_cast<float>(c == 0 ? x : y); });
  }

  // The sampling position output pixel (x, y) of a ramp warp read from.
  static void expectSampledAt(const core::ImageBuffer& out, int x, int y, double sx, double sy) {
    EXPECT_NEAR(out.pixel(x, y, 0), sx, 2e-3) << "x of pixel " << x << "," << y;
    EXPECT_NEAR(out.pixel(x, y, 1), sy, 2e-3) << "y of pixel " << x << "," << y;
  }
};

// ---- Distort ---------------------------------------------------------------------

TEST_F(WarpNodes, DistortWithoutStrengthOrRadiusPassesTheInputOn) {
  const core::Value in = ramp(40, 30);
  EXPECT_EQ(evaluate("velto.transform.distort", {in}).output().holder, in.holder);
  EXPECT_EQ(evaluate("velto.transform.distort", {in}, {{"strength", 0.5}, {"radius", 0.0}}).output().holder, in.holder);
}

TEST_F(WarpNodes, DistortModesRemapTheDistanceFromTheCentre) {
  // Centre on the pixel centre (200, 150): output pixel (250, 150) lies 50
  // pixels to its right.
  const core::Value in = ramp(400, 300);
  const testing::Params centre = {{"centerX", 200.5 / 400}, {"centerY", 150.5 / 300}};
  struct Row {
    long long mode;
    double radius, strength;
    double sx, sy;  // where pixel (250, 150) samples
  };
  const double twirl = kPi / 8;  // 0.25 of a turn of π/2, faded by (1 − 0.5)²
  for (const Row& row : {Row{0, 100, 1, 225, 150}, Row{0, 100, -1, 200 + 100 * std::sqrt(0.5), 150},
                         Row{1, 100, 0.25, 200 + 50 * std::cos(twirl), 150 - 50 * std::sin(twirl)},
                         Row{2, 200, 0.5, 244.375, 150}, Row{9, 100, 1, 250, 150}}) {
    SCOPED_TRACE(row.mode);
    testing::Params params = centre;
    params.insert(params.end(), {{"mode", row.mode}, {"radius", row.radius}, {"strength", row.strength},
                                 {"frequency", 1.0}});
    const auto e = evaluate("velto.transform.distort", {in}, params);
    expectSampledAt(*e.image(), 250, 150, row.sx, row.sy);
    // Beyond the disc nothing moves.
    expectSampledAt(*e.image(), 10, 10, 10, 10);
    expectSampledAt(*e.image(), 200, 150, 200, 150);
  }
}

// ---- Displace --------------------------------------------------------------------

TEST_F(WarpNodes, DisplaceByAUniformMapMovesThePictureUnderEachEdgeRule) {
  const core::Value in = image(60, 20, 4);
  const core::Value map = image(60, 20, 3, [](int, int, int) { return 1.0f; });
  const core::Color colour{0.1f, 0.2f, 0.3f, 0.4f};
  for (long long edge : {0LL, 1LL, 2LL}) {
    SCOPED_TRACE(edge);
    const auto e = evaluate("velto.transform.displace", {in, map},
                            {{"strengthX", 20.0}, {"edge", edge}, {"background", colour}});
    expectPixels(*e.image(), [&](int x, int y, int c) {
      if (x >= 10) return pixelOf(in, x - 10, y, c);
      if (edge == 2) return pixelOf(in, 0, y, c);
      const float rgba[4] = {0.1f, 0.2f, 0.3f, 0.4f};
      return edge == 1 ? rgba[c] : 0.0f;
    });
  }
  // Half the shift at render scale 0.5.
  const auto preview = evaluate("velto.transform.displace", {in, map}, {{"strengthX", 20.0}}, 0.5f);
  expectPixels(*preview.image(), [&](int x, int y, int c) { return x < 5 ? 0.0f : pixelOf(in, x - 5, y, c); });
}

TEST_F(WarpNodes, DisplaceStretchesTheMapCentreToCentre) {
  // Map column m holds m / 100; centre 0 and strength 1 make the shift the
  // map value itself.
  const core::Value map = image(100, 50, 1, [](int x, int, int) { return static_cast<float>(x) / 100.0f; });
  const auto e = evaluate("velto.transform.displace", {ramp(200, 100), map},
                          {{"strengthX", 1.0}, {"center", 0.0}, {"edge", 2LL}});
  expectSampledAt(*e.image(), 3, 40, 3 - (0.75 * 0.01 + 0.25 * 0.02), 40);
  expectSampledAt(*e.image(), 0, 0, 0, 0);
}

TEST_F(WarpNodes, DisplaceMapBlurOfTwoSpreadsOverSevenTaps) {
  // One bright map column at x = 20: after the blur (σ 1, r 3) columns 17
  // to 23 shift, column 16 does not.
  const core::Value map = image(40, 10, 1, [](int x, int, int) { return x == 20 ? 1.0f : 0.0f; });
  const auto e = evaluate("velto.transform.displace", {ramp(40, 10), map},
                          {{"strengthX", 1.0}, {"center", 0.0}, {"mapBlur", 2.0}});
  double sum = 0;
  for (int j = -3; j <= 3; ++j) sum += std::exp(-j * j / 2.0);
  expectSampledAt(*e.image(), 16, 5, 16, 5);
  expectSampledAt(*e.image(), 17, 5, 17 - std::exp(-4.5) / sum, 5);
  expectSampledAt(*e.image(), 20, 5, 20 - 1 / sum, 5);
}

TEST_F(WarpNodes, DisplaceWithoutAUsableMapPassesTheInputOn) {
  const core::Value in = image(20, 10, 3);
  for (const core::Value& map : {core::Value(), blank(0, 0, 1)}) {
    EXPECT_EQ(evaluate("velto.transform.displace", {in, map}, {{"strengthX", 5.0}}).output().holder, in.holder);
  }
}

// ---- Droste ----------------------------------------------------------------------

TEST_F(WarpNodes, DrosteRingsRepeatTheBaseRing) {
  // A strip with the centre on pixel (500, 5).
  const core::Value in = ramp(1000, 11);
  const testing::Params rings = {{"centerX", 500.5 / 1000}, {"centerY", 5.5 / 11}, {"mode", 1LL}};
  const auto e = evaluate("velto.transform.droste", {in}, rings);
  expectSampledAt(*e.image(), 530, 5, 610, 5);  // distance 30 reads 110
  expectSampledAt(*e.image(), 940, 5, 620, 5);  // distance 440 reads 120
  expectSampledAt(*e.image(), 650, 5, 650, 5);  // the ring itself stays
  EXPECT_EQ(e.image()->pixel(500, 5, 0), 0.0f);  // the centre is background
  testing::Params swapped = rings;
  swapped.insert(swapped.end(), {{"innerRadius", 220.0}, {"outerRadius", 60.0}});
  const auto other = evaluate("velto.transform.droste", {in}, swapped);
  expectPixels(*other.image(), [&](int x, int y, int c) { return e.image()->pixel(x, y, c); });
}

TEST_F(WarpNodes, DrosteSpiralSlantsByTheLogRatio) {
  const double L = std::log(220.0 / 60.0);
  const double alpha = std::atan(L / (2 * kPi));
  EXPECT_NEAR(alpha, 0.2039, 1e-4);
  const core::Value in = ramp(1000, 41);
  const auto e = evaluate("velto.transform.droste", {in}, {{"centerX", 500.5 / 1000}, {"centerY", 20.5 / 41}});
  // Pixel (610, 20) lies at distance 110 on the axis (θ 0).
  const double rho = std::log(110.0 / 60.0);
  const double a = rho * std::cos(alpha);
  const double r = 60.0 * std::exp(a - std::floor(a / L) * L);
  const double theta = rho * std::sin(alpha);
  expectSampledAt(*e.image(), 610, 20, 500 + r * std::cos(theta), 20 + r * std::sin(theta));
}

// ---- Grid warp -------------------------------------------------------------------

TEST(GridPoints, ParsingTable) {
  struct Row {
    std::string text;
    std::vector<GridOffset> points;  // the first points of a 2 × 2 grid
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Row> rows = {
      {"0.05, -0.1 ;0,0", {{0.05f, -0.1f}, {0, 0}}},
      {"\t 0.1 , 0.2 \r\n;0.3,0.4", {{0.1f, 0.2f}, {0.3f, 0.4f}}},
      {"0.1,0;;0.2,0", {{0.1f, 0}, {0.2f, 0}}},
      {"abc;0.1,0.1", {{0, 0}, {0.1f, 0.1f}}},
      {"0.1x,0;1,2abc;1,2", {{0, 0}, {0, 0}, {1, 2}}},
      {"+0.5,1e-1;-inf,2", {{0.5f, 0.1f}, {-inf, 2}}},
      {"1e999,1;1,2;3,4;5,6;7,8", {{0, 0}, {1, 2}, {3, 4}, {5, 6}}},
  };
  const testing::GermanProcessLocale german;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::vector<GridOffset> table = parseGridPoints(row.text, 2, 2);
    ASSERT_EQ(table.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      const GridOffset want = i < row.points.size() ? row.points[i] : GridOffset{};
      EXPECT_EQ(table[i].dx, want.dx) << i;
      EXPECT_EQ(table[i].dy, want.dy) << i;
    }
  }
  const std::vector<GridOffset> odd = parseGridPoints("1e300,0;nan,0", 2, 2);
  EXPECT_EQ(odd[0].dx, inf);
  EXPECT_TRUE(std::isnan(odd[1].dx));
}

TEST_F(WarpNodes, GridWarpShiftsByTheInterpolatedOffsets) {
  // An eighth of the width: 25 pixels, exact in binary.
  const core::Value in = image(200, 30, 3);
  const std::string eighth = "0.125,0;0.125,0;0.125,0;0.125,0";
  for (long long edge : {0LL, 1LL, 2LL}) {
    for (long long interpolation : {0LL, 1LL}) {
      SCOPED_TRACE(std::to_string(edge) + ", " + std::to_string(interpolation));
      const auto e = evaluate("velto.transform.gridwarp", {in},
                              {{"cols", 2LL}, {"rows", 2LL}, {"points", eighth}, {"edge", edge},
                               {"interpolation", interpolation}});
      // The bicubic weights sum to 1 only up to float rounding: the position
      // is a hair off, and neighbouring samples differ by up to 1.5.
      const float tolerance = interpolation == 1 ? 1e-4f : 0.0f;
      for (int y : {0, 17, 29}) {
        for (int x : {0, 10, 24, 25, 26, 199}) {
          for (int c = 0; c < 3; ++c) {
            const float want = x >= 25 ? pixelOf(in, x - 25, y, c)
                               : edge == 0 ? 0.0f
                                           : pixelOf(in, edge == 1 ? 0 : 24 - x, y, c);
            EXPECT_NEAR(e.image()->pixel(x, y, c), want, tolerance) << x << "," << y;
          }
        }
      }
    }
  }
}

TEST_F(WarpNodes, GridWarpPassesTheInputOnWhenNothingMoves) {
  const core::Value in = image(30, 20, 3);
  for (const testing::Params& params : {testing::Params{}, testing::Params{{"points", std::string("0,0; 0,0")}},
                                        testing::Params{{"points", std::string("0.1,0")}, {"strength", 0.0}}}) {
    EXPECT_EQ(evaluate("velto.transform.gridwarp", {in}, params).output().holder, in.holder);
  }
  // Entries that are not numbers warp nothing; huge and NaN offsets run.
  const auto odd = evaluate("velto.transform.gridwarp", {in}, {{"points", std::string("1e300,0;nan,0")}, {"edge", 2LL}});
  EXPECT_NE(odd.image(), nullptr);
}

}  // namespace
}  // namespace velto::nodes::detail
