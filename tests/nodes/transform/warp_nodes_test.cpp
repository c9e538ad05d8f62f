// The warp nodes (distort, displace, Droste, grid warp) against mappings
// computed here. Most cases run on a ramp whose channels hold the pixel's own
// x and y, so that a bilinear sample reads back the position it was taken at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/color.h"
#include "nodes/transform/grid_points.h"
#include "nodes/transform/transform_kit.h"
#include "tests/core/pixel_test_context.h"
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

// ---- The maps a row at a time -----------------------------------------------------

// Distort, Droste and the grid warp hand the warp writer a row of positions at
// a time. Their outputs must equal, bit for bit, the writer run with each
// node's map as it was first written, one pixel at a time, kept here: on
// sources with NaN, infinities, -0, subnormals and alpha 0, of sizes off the
// tile and the vector width, in every mode, interpolation and edge rule.

// A source sample: the pattern, with special values at scattered pixels and
// alpha 0 at others.
float specialSample(int x, int y, int c, int channels) {
  const unsigned h = (static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u);
  switch (h % 23) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return c == 0 ? std::numeric_limits<float>::infinity() : -0.0f;
    case 2: return -std::numeric_limits<float>::infinity();
    case 3: return 1e-40f;
    case 4: return c == channels - 1 ? 0.0f : testing::pattern(x, y, c);
    default: return testing::pattern(x, y, c);
  }
}

using PixelMap = std::function<bool(int x, int y, double& sx, double& sy)>;

// The distort node's map per pixel.
PixelMap referenceDistortMap(long long mode, double centerX, double centerY, double radius, double strength,
                             double frequency, double phaseDegrees, int width, int height) {
  const double R = radius, invR = 1.0 / R, cx = centerX * width, cy = centerY * height;
  const double e = std::exp2(strength), twirl = (strength + strength) * kPi, amp = strength * R * 0.1;
  const double phase = phaseDegrees * kPi / 180.0;
  return [=](int x, int y, double& sx, double& sy) {
    double dx = (x + 0.5) - cx;
    double dy = (y + 0.5) - cy;
    const double r = std::sqrt(dx * dx + dy * dy);
    if (r > 1e-9 && r < R) {
      const double t = r * invR;
      const double fade = (1.0 - t) * (1.0 - t);
      if (mode == 0) {
        const double k = R * std::pow(t, e) / r;
        dx *= k;
        dy *= k;
      } else if (mode == 1) {
        const double theta = fade * twirl;
        const double s = std::sin(theta);
        const double c = std::cos(theta);
        const double nx = dx * c + dy * s;
        dy = dy * c - dx * s;
        dx = nx;
      } else if (mode == 2) {
        const double k = (r - fade * amp * std::sin(phase + t * frequency * 2.0 * kPi)) / r;
        dx *= k;
        dy *= k;
      }
    }
    sx = cx + dx - 0.5;
    sy = cy + dy - 0.5;
    return true;
  };
}

// The Droste node's map per pixel, its derived values as the node settles them.
PixelMap referenceDrosteMap(const testing::Params& params, int width, int height) {
  const auto number = [&](const char* key, double fallback) {
    for (const auto& [k, v] : params) {
      if (k == key) return std::get<double>(v);
    }
    return fallback;
  };
  const auto integer = [&](const char* key, long long fallback) {
    for (const auto& [k, v] : params) {
      if (k == key) return std::get<long long>(v);
    }
    return fallback;
  };
  const double lo = number("innerRadius", 60.0), hi = number("outerRadius", 220.0);  // lo < hi here
  const double L = std::log(hi / lo);
  const double alpha = std::atan(static_cast<double>(integer("periodicity", 1)) * L / (2.0 * kPi));
  const double cosA = std::cos(alpha), sinA = std::sin(alpha);
  const double strands = static_cast<double>(integer("strands", 1));
  const double levels = static_cast<double>(integer("levels", 4));
  const double zoom = std::max(std::fabs(number("zoom", 1.0)), 1e-6);
  const double twist = number("twist", 0.0) * kPi / 180.0;
  const double rot = number("rotation", 0.0) * kPi / 180.0;
  const double cosRot = std::cos(rot), sinRot = std::sin(rot);
  const bool rings = integer("mode", 0) == 1;
  const bool everything = integer("edge", 0) == kEdgeRepeat;
  const double cx = number("centerX", 0.5) * width, cy = number("centerY", 0.5) * height;
  return [=](int x, int y, double& sx, double& sy) {
    const double dx = (x + 0.5) - cx;
    const double dy = (y + 0.5) - cy;
    const double u = dx * cosRot + dy * sinRot;
    const double v = dy * cosRot - dx * sinRot;
    const double theta = std::atan2(v, u);
    const double q = std::max(std::sqrt(u * u + v * v) / zoom, 1e-9);
    const double rho = std::log(q / lo);
    const double k = std::floor(rho / L);
    if (!(k > -levels && k < levels) && !(everything && std::isfinite(k))) return false;
    double rhoSource;
    double thetaSource;
    if (rings) {
      rhoSource = rho - k * L;
      thetaSource = theta;
    } else {
      const double a = rho * cosA - strands * theta * sinA;
      const double b = rho * sinA + strands * theta * cosA;
      rhoSource = a - std::floor(a / L) * L;
      thetaSource = b / strands;
    }
    thetaSource += twist;
    const double r = lo * std::exp(rhoSource);
    sx = cx + r * std::cos(thetaSource) - 0.5;
    sy = cy + r * std::sin(thetaSource) - 0.5;
    return true;
  };
}

float referenceGridKeys(float u) {
  const float t = std::fabs(u);
  if (t < 1.0f) return (1.5f * t - 2.5f) * t * t + 1.0f;
  if (t < 2.0f) return ((-0.5f * t + 2.5f) * t - 4.0f) * t + 2.0f;
  return 0.0f;
}

double referenceReflect(double v, int size) {
  if (v >= -0.5 && v <= size - 0.5) return v;
  if (size <= 1) return -0.5;
  const double period = 2.0 * size;
  double m = std::fmod(v + 0.5, period);
  if (m < 0) m += period;
  if (m > size) m = period - m;
  return m - 0.5;
}

// The grid warp's map per pixel.
PixelMap referenceGridMap(int cols, int rows, const std::string& points, bool bicubic, double strength, bool mirror,
                          int width, int height) {
  const std::vector<GridOffset> offsets = parseGridPoints(points, cols, rows);
  return [=](int px, int py, double& sx, double& sy) {
    const auto at = [&](int i, int j) { return offsets[static_cast<std::size_t>(j) * cols + i]; };
    const double gx = ((px + 0.5) / width) * (cols - 1);
    const double gy = ((py + 0.5) / height) * (rows - 1);
    const int ix = static_cast<int>(gx);
    const int iy = static_cast<int>(gy);
    GridOffset o;
    if (bicubic) {
      const float fx = static_cast<float>(gx - ix);
      const float fy = static_cast<float>(gy - iy);
      const float wx[4] = {referenceGridKeys(fx + 1.0f), referenceGridKeys(fx), referenceGridKeys(fx - 1.0f),
                           referenceGridKeys(fx - 2.0f)};
      const float wy[4] = {referenceGridKeys(fy + 1.0f), referenceGridKeys(fy), referenceGridKeys(fy - 1.0f),
                           referenceGridKeys(fy - 2.0f)};
      for (int r = 0; r < 4; ++r) {
        const int row = std::clamp(iy - 1 + r, 0, rows - 1);
        GridOffset rowSum;
        for (int c = 0; c < 4; ++c) {
          const GridOffset p = at(std::clamp(ix - 1 + c, 0, cols - 1), row);
          rowSum.dx += p.dx * wx[c];
          rowSum.dy += p.dy * wx[c];
        }
        o.dx += rowSum.dx * wy[r];
        o.dy += rowSum.dy * wy[r];
      }
    } else {
      const int i0 = std::clamp(ix, 0, cols - 2);
      const int j0 = std::clamp(iy, 0, rows - 2);
      const double tx = std::clamp(gx - i0, 0.0, 1.0);
      const double ty = std::clamp(gy - j0, 0.0, 1.0);
      const auto blend = [&](float GridOffset::*part) {
        const double top =
            static_cast<double>(at(i0 + 1, j0).*part) * tx + static_cast<double>(at(i0, j0).*part) * (1 - tx);
        const double bottom = static_cast<double>(at(i0 + 1, j0 + 1).*part) * tx +
                              static_cast<double>(at(i0, j0 + 1).*part) * (1 - tx);
        return static_cast<float>(bottom * ty + top * (1 - ty));
      };
      o = {blend(&GridOffset::dx), blend(&GridOffset::dy)};
    }
    sx = px - width * static_cast<double>(o.dx) * strength;
    sy = py - height * static_cast<double>(o.dy) * strength;
    if (mirror) {
      sx = referenceReflect(sx, width);
      sy = referenceReflect(sy, height);
    }
    return true;
  };
}

TEST_F(WarpNodes, RowMapsEqualTheirPixelMapsBitForBit) {
  struct Case {
    std::string name;
    std::string typeId;
    testing::Params params;
    // The map per pixel and the outside rule for a source of this size.
    std::function<PixelMap(int width, int height)> map;
    std::function<OutsideRule(int channels)> rule;
    // Grids with offsets that are no finite number keep the pixel rule, where
    // a blend may meet two NaNs: which one a sum hands on is the compiler's
    // choice of operand order, so there a NaN only has to meet a NaN.
    bool nanBitsExact = true;
  };
  const core::Color colour{0.25f, -0.0f, 2.0f, 0.0f};
  const auto edgeRule = [colour](long long edge) {
    return [edge, colour](int channels) { return outsideRule(edge, colour, channels); };
  };
  const auto gridRule = [](long long edge) {
    return [edge](int channels) {
      OutsideRule rule = outsideRule(kEdgeTransparent, core::Color{}, channels);
      rule.sampleOutside = edge != 0;
      return rule;
    };
  };
  std::vector<Case> cases;
  // Distort: every mode and one that is none, centres on a pixel centre (a
  // distance of 0 there), off it and outside, discs smaller and larger than
  // the picture, with every edge rule.
  struct DistortRow {
    long long mode;
    double centerX, centerY, radius, strength, frequency, phase;
    long long edge;
  };
  for (const DistortRow& d : {DistortRow{0, 0.5, 0.5, 90.0, 0.6, 6.0, 0.0, 0}, DistortRow{0, 0.3, 0.8, 400.0, -1.0, 6.0, 0.0, 1},
                              DistortRow{1, 0.5, 0.5, 120.0, 0.7, 6.0, 0.0, 2}, DistortRow{1, 0.0, 1.0, 50.0, -0.3, 6.0, 0.0, 0},
                              DistortRow{2, 0.45, 0.55, 200.0, 0.9, 13.5, 45.0, 1}, DistortRow{2, 1.0, 0.0, 33.3, -0.5, 0.1, -180.0, 2},
                              DistortRow{9, 0.5, 0.5, 100.0, 1.0, 6.0, 0.0, 0}}) {
    cases.push_back({"distort mode " + std::to_string(d.mode) + " edge " + std::to_string(d.edge),
                     "velto.transform.distort",
                     {{"mode", d.mode}, {"centerX", d.centerX}, {"centerY", d.centerY}, {"radius", d.radius},
                      {"strength", d.strength}, {"frequency", d.frequency}, {"phase", d.phase}, {"edge", d.edge},
                      {"background", colour}},
                     [d](int w, int h) {
                       return referenceDistortMap(d.mode, d.centerX, d.centerY, d.radius, d.strength, d.frequency,
                                                  d.phase, w, h);
                     },
                     edgeRule(d.edge)});
  }
  // Droste: rings and spirals, turned, twisted, zoomed, few and many levels,
  // every edge rule (the repeated edge maps every level).
  for (const testing::Params& p :
       {testing::Params{{"mode", 1LL}, {"innerRadius", 20.0}, {"outerRadius", 70.0}},
        testing::Params{{"mode", 0LL}, {"innerRadius", 15.0}, {"outerRadius", 90.0}, {"periodicity", 3LL},
                        {"strands", 2LL}, {"rotation", 33.0}, {"twist", -71.0}, {"edge", 1LL}},
        testing::Params{{"mode", 1LL}, {"innerRadius", 5.0}, {"outerRadius", 40.0}, {"zoom", -2.5}, {"rotation", -90.0},
                        {"levels", 2LL}, {"edge", 2LL}, {"centerX", 0.2}, {"centerY", 0.9}},
        testing::Params{{"mode", 0LL}, {"innerRadius", 30.0}, {"outerRadius", 31.0}, {"levels", 8LL}, {"zoom", 0.05},
                        {"edge", 0LL}, {"centerX", 1.0}, {"centerY", 0.0}}}) {
    testing::Params params = p;
    params.push_back({"background", colour});
    long long edge = 0;
    for (const auto& [k, v] : p) {
      if (k == "edge") edge = std::get<long long>(v);
    }
    cases.push_back({"droste " + std::to_string(cases.size()), "velto.transform.droste", params,
                     [p](int w, int h) { return referenceDrosteMap(p, w, h); }, edgeRule(edge)});
  }
  // The grid warp: grids of 2 to 16 points a side with large, tiny, huge and
  // not-a-number offsets, bilinear and bicubic between the points, every edge.
  struct GridRow {
    int cols, rows;
    std::string points;
    long long interpolation;
    double strength;
    long long edge;
  };
  const std::string sixteen = [] {
    std::string text;
    for (int i = 0; i < 256; ++i) {
      text += std::to_string(std::sin(i * 0.7) * 0.05) + "," + std::to_string(std::cos(i * 1.3) * 0.05) + ";";
    }
    return text;
  }();
  for (const GridRow& g :
       {GridRow{4, 4, "0,0;0.02,0.01;-0.01,0;0,0;0.01,-0.02;0.03,0.02;-0.02,0.01;0,0.01;0,0;0.02,-0.01;0.01,0.03", 0, 1.0, 1},
        GridRow{2, 3, "0.3,-0.2;-0.4,0.1;1e-42,0;0,-1e-40;0.7,0.7;-0.9,0.05", 0, 0.7, 2},
        GridRow{16, 16, sixteen, 0, 1.0, 0}, GridRow{5, 2, sixteen, 1, 0.4, 2},
        GridRow{3, 3, "1e300,0;nan,0;0,inf;-inf,0.1;0.1,nan", 0, 1.0, 2},
        GridRow{3, 5, "1e300,0;nan,0;0,inf;-inf,0.1;0.1,nan", 0, 1.0, 1},
        GridRow{7, 3, sixteen, 0, 0.25, 0},
        GridRow{3, 2, "3e38,-3e38;-3.4e38,3.4e38;1e-45,-0;-0,0;3e38,3e38;-0,-0", 0, 1.0, 2},
        GridRow{3, 2, "3e38,-3e38;-3.4e38,3.4e38;1e-45,-0;-0,0;3e38,3e38;-0,-0", 0, 0.5, 1}}) {
    cases.push_back({"grid " + std::to_string(g.cols) + "x" + std::to_string(g.rows) + " interpolation " +
                         std::to_string(g.interpolation) + " edge " + std::to_string(g.edge),
                     "velto.transform.gridwarp",
                     {{"cols", static_cast<long long>(g.cols)}, {"rows", static_cast<long long>(g.rows)},
                      {"points", g.points}, {"interpolation", g.interpolation}, {"strength", g.strength},
                      {"edge", g.edge}},
                     [g](int w, int h) {
                       return referenceGridMap(g.cols, g.rows, g.points, g.interpolation == 1, g.strength,
                                               g.edge == 2, w, h);
                     },
                     gridRule(g.edge), g.points.find_first_of("ni") == std::string::npos});
  }

  testing::PixelTestContext ctx;
  struct Size {
    int width, height;
  };
  for (const Case& c : cases) {
    for (const Size size : {Size{300, 261}, Size{259, 3}, Size{7, 1}, Size{1, 5}}) {
      for (int channels = 1; channels <= 4; ++channels) {
        const core::Value in = image(size.width, size.height, channels, [channels](int x, int y, int k) {
          return specialSample(x, y, k, channels);
        });
        const core::ImageBuffer& source = *in.getIf<core::ImageBuffer>();
        const PixelMap map = c.map(size.width, size.height);
        const OutsideRule rule = c.rule(channels);
        for (long long interpolation : {0LL, 1LL, 2LL}) {
          SCOPED_TRACE(c.name + ", " + std::to_string(size.width) + " x " + std::to_string(size.height) + ", " +
                       std::to_string(channels) + " channels, sampling " + std::to_string(interpolation));
          testing::Params params = c.params;
          params.push_back({c.typeId == "velto.transform.gridwarp" ? "sampling" : "interpolation", interpolation});
          const auto e = evaluate(c.typeId, {in}, params);
          ASSERT_NE(e.image(), nullptr);
          core::ImageBuffer expected =
              ctx.image(size.width, size.height, channels, [](int, int, int) { return 0.0f; });
          warpImage(ctx, expected, source, samplerInterpolation(interpolation), rule, map);
          if (c.nanBitsExact) {
            expectPixels(*e.image(), [&](int x, int y, int k) { return expected.pixel(x, y, k); });
            continue;
          }
          expectPixels(*e.image(), [&](int x, int y, int k) {
            const float want = expected.pixel(x, y, k);
            const float got = e.image()->pixel(x, y, k);
            return std::isnan(want) && std::isnan(got) ? got : want;
          });
        }
      }
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
