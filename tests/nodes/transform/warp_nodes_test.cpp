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

TEST_F(WarpNodes, DisplaceReadsTheChosenChannelOfEachAxis) {
  // The map (0.5, 1, 0) with centre 0.5: red means no shift, green a shift of
  // (1 - 0.5) * strength, blue the opposite one, luminance
  // (0.2126 * 0.5 + 0.7152 - 0.5) * strength; a three-channel map reads alpha as 1.
  const core::Value in = ramp(60, 50);
  const core::Value map = image(60, 50, 3, [](int, int, int c) { return c == 0 ? 0.5f : c == 1 ? 1.0f : 0.0f; });
  const double luminance = 0.2126f * 0.5f + 0.7152f * 1.0f + 0.0722f * 0.0f;
  struct Row {
    long long xChannel, yChannel;
    double dx, dy;  // the shift of the picture
  };
  for (const Row& row : {Row{0, 1, 0, 10}, Row{1, 0, 10, 0}, Row{0, 2, 0, -10}, Row{2, 0, -10, 0},
                         Row{3, 3, 10, 10}, Row{4, 4, (luminance - 0.5) * 20, (luminance - 0.5) * 20}}) {
    SCOPED_TRACE(::testing::Message() << row.xChannel << " " << row.yChannel);
    const auto e = evaluate("velto.transform.displace", {in, map},
                            {{"xChannel", row.xChannel}, {"yChannel", row.yChannel}, {"strengthX", 20.0},
                             {"strengthY", 20.0}, {"edge", 2LL}});
    expectSampledAt(*e.image(), 30, 25, 30 - row.dx, 25 - row.dy);
    expectSampledAt(*e.image(), 45, 35, 45 - row.dx, 35 - row.dy);
  }
  // strengthY alone moves the picture down only; at render scale 0.5 by half.
  const core::Value picture = image(60, 50, 4);
  const auto down = evaluate("velto.transform.displace", {picture, map}, {{"strengthY", 20.0}});
  expectPixels(*down.image(), [&](int x, int y, int c) { return y < 10 ? 0.0f : pixelOf(picture, x, y - 10, c); });
  const auto preview = evaluate("velto.transform.displace", {picture, map}, {{"strengthY", -20.0}}, 0.5f);
  expectPixels(*preview.image(), [&](int x, int y, int c) { return y >= 45 ? 0.0f : pixelOf(picture, x, y + 5, c); });
  // Luminance of a one-channel map is its channel 0; so are green and blue.
  const core::Value grey = image(60, 50, 1, [](int, int, int) { return 0.75f; });
  for (long long channel : {1LL, 2LL, 4LL}) {
    const auto e = evaluate("velto.transform.displace", {in, grey},
                            {{"xChannel", channel}, {"yChannel", channel}, {"strengthX", 8.0}, {"strengthY", -8.0}});
    expectSampledAt(*e.image(), 30, 25, 28, 27);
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

TEST_F(WarpNodes, DrosteZoomRotationAndTwistMoveThePattern) {
  // A square ramp with the centre on pixel (150, 150); rings with the default
  // radii 60 and 220.
  const core::Value in = ramp(301, 301);
  const testing::Params rings = {{"centerX", 150.5 / 301}, {"centerY", 150.5 / 301}, {"mode", 1LL}};
  const auto with = [&](testing::Params extra) {
    extra.insert(extra.begin(), rings.begin(), rings.end());
    return evaluate("velto.transform.droste", {in}, extra);
  };
  // Zoom 2: the same colour shows at twice the distance. Distance 60 is
  // distance 30 of zoom 1 and reads distance 110; distance 140 reads 70.
  const auto zoomed = with({{"zoom", 2.0}});
  expectSampledAt(*zoomed.image(), 210, 150, 260, 150);
  expectSampledAt(*zoomed.image(), 150, 290, 150, 220);
  expectSampledAt(*zoomed.image(), 10, 150, 80, 150);
  // A negative zoom acts like its magnitude.
  const auto negative = with({{"zoom", -2.0}});
  expectPixels(*negative.image(), [&](int x, int y, int c) { return zoomed.image()->pixel(x, y, c); });
  // Rotation turns the whole result: with 90 degrees the pixel 100 below the
  // centre shows what lay 100 to its right.
  const auto turned = with({{"rotation", 90.0}});
  expectSampledAt(*turned.image(), 150, 250, 250, 150);
  expectSampledAt(*turned.image(), 250, 150, 150, 50);
  // Twist turns only the source angle: the pixel 100 to the right reads from
  // 100 below (positive angles turn towards larger rows).
  const auto twisted = with({{"twist", 90.0}});
  expectSampledAt(*twisted.image(), 250, 150, 150, 250);
  expectSampledAt(*twisted.image(), 150, 250, 50, 150);
}

TEST_F(WarpNodes, DrosteSpiralFollowsPeriodicityAndStrands) {
  const double L = std::log(220.0 / 60.0);
  const core::Value in = ramp(401, 401);
  // Where output pixel (x, y) samples in the spiral, from the Part's steps.
  const auto expected = [&](int x, int y, long long periodicity, long long strands, double& sx, double& sy) {
    const double dx = x + 0.5 - 200.5, dy = y + 0.5 - 200.5;
    const double alpha = std::atan(static_cast<double>(periodicity) * L / (2 * kPi));
    const double n = static_cast<double>(strands);
    const double theta = std::atan2(dy, dx);
    const double rho = std::log(std::hypot(dx, dy) / 60.0);
    const double a = rho * std::cos(alpha) - n * theta * std::sin(alpha);
    const double b = rho * std::sin(alpha) + n * theta * std::cos(alpha);
    const double r = 60.0 * std::exp(a - std::floor(a / L) * L);
    sx = 200.5 + r * std::cos(b / n) - 0.5;
    sy = 200.5 + r * std::sin(b / n) - 0.5;
  };
  for (const auto& [periodicity, strands] : std::vector<std::pair<long long, long long>>{{2, 1}, {1, 3}, {3, 2}}) {
    SCOPED_TRACE(::testing::Message() << periodicity << " " << strands);
    const auto e = evaluate("velto.transform.droste", {in},
                            {{"centerX", 200.5 / 401}, {"centerY", 200.5 / 401}, {"periodicity", periodicity},
                             {"strands", strands}});
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{310, 200}, {280, 260}, {120, 90}, {200, 330}}) {
      double sx = 0, sy = 0;
      expected(x, y, periodicity, strands, sx, sy);
      // Only positions inside the picture read back as themselves.
      if (sx < 0 || sy < 0 || sx > 400 || sy > 400) continue;
      expectSampledAt(*e.image(), x, y, sx, sy);
    }
  }
  // Periodicity and strands of 0 act as 1.
  const testing::Params centre = {{"centerX", 200.5 / 401}, {"centerY", 200.5 / 401}};
  testing::Params zero = centre;
  zero.insert(zero.end(), {{"periodicity", 0LL}, {"strands", -2LL}});
  const auto one = evaluate("velto.transform.droste", {in}, centre);
  const auto floor = evaluate("velto.transform.droste", {in}, zero);
  expectPixels(*floor.image(), [&](int x, int y, int c) { return one.image()->pixel(x, y, c); });
}

TEST_F(WarpNodes, DrosteLevelsLimitTheCopies) {
  // Rings on a strip with the centre on pixel (500, 5). Distance 10 lies two
  // rings inside (k = -2): kept with the default 4 levels (it reads
  // 10 * (220 / 60)^2), background with 2. Distance 440 (k = 1) is kept by both.
  const core::Value in = ramp(1000, 11);
  const testing::Params rings = {{"centerX", 500.5 / 1000}, {"centerY", 5.5 / 11}, {"mode", 1LL}};
  const auto run = [&](long long levels) {
    testing::Params p = rings;
    p.push_back({"levels", levels});
    return evaluate("velto.transform.droste", {in}, p);
  };
  const auto four = run(4);
  expectSampledAt(*four.image(), 510, 5, 500 + 10 * (220.0 / 60) * (220.0 / 60), 5);
  const auto two = run(2);
  EXPECT_EQ(two.image()->pixel(510, 5, 0), 0.0f);
  EXPECT_EQ(two.image()->pixel(510, 5, 1), 0.0f);
  expectSampledAt(*two.image(), 940, 5, 620, 5);
  // Distances from 220 * 220 / 60 = 806.7 outwards are two rings out: background with 2 levels.
  const core::Value wide = ramp(1700, 3);
  const testing::Params far = {{"centerX", 850.5 / 1700}, {"centerY", 1.5 / 3}, {"mode", 1LL}, {"levels", 2LL}};
  const auto beyond = evaluate("velto.transform.droste", {wide}, far);
  expectSampledAt(*beyond.image(), 850 + 800, 1, 850 + 800 * 60.0 / 220, 1);
  EXPECT_EQ(beyond.image()->pixel(850 + 810, 1, 0), 0.0f);
  // With "Kante wiederholen" every pixel is mapped.
  testing::Params repeat = far;
  repeat.push_back({"edge", 2LL});
  const auto edge = evaluate("velto.transform.droste", {wide}, repeat);
  expectSampledAt(*edge.image(), 850 + 810, 1, 850 + 810 * (60.0 / 220) * (60.0 / 220), 1);
  // Levels outside 2 to 8 are clamped.
  expectPixels(*run(1).image(), [&](int x, int y, int c) { return two.image()->pixel(x, y, c); });
  const auto eight = run(8);
  expectPixels(*run(20).image(), [&](int x, int y, int c) { return eight.image()->pixel(x, y, c); });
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
