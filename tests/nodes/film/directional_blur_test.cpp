// The directional blur (linear, radial and zoom paths, tap counts, edge
// rules, the axis-aligned sliding sums against the bilinear taps) and the lens
// flare (soft-knee bright pass, Gaussian streak, tinted composite).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "nodes/film/edge_rules.h"
#include "nodes/filter/gaussian_kernel.h"
#include "tests/nodes/film/lens_test_support.h"

namespace velto::nodes::detail {
namespace {

using namespace lens_test;
using film_test::testPicture;

constexpr const char* kBlur = "velto.filter.directionalblur";
constexpr const char* kFlare = "velto.filter.lensflare";
constexpr double kPi = 3.141592653589793;

// One zero image with a single pixel of `value` at (x, y).
core::ImageBuffer spot(core::BufferPool& pool, int w, int h, int channels, int x, int y, float value) {
  // The generator ignores the channel argument, so the pixel is lit in every channel, alpha
  // included when the image has four.
  return testing::makeImage(pool, w, h, channels, [=](int px, int py, int) {
    return px == x && py == y ? value : 0.0f;
  });
}

// The linear blur the long way: bilinear taps through the edge rule, summed in
// float, times the float reciprocal of the count.
float linearReference(const core::ImageBuffer& in, double angleDeg, int n, long long edge, int X, int Y, int c) {
  // `n` counts the taps on each side of the pixel, so the line holds 2n + 1 taps, one pixel apart
  // and centred on (X, Y).
  const double t = angleDeg * kPi / 180.0;
  const auto read = [&](std::int64_t i, std::int64_t j) {
    const std::int64_t col = edgeRuleIndex(i, in.desc.width, edge);
    const std::int64_t row = edgeRuleIndex(j, in.desc.height, edge);
    // A negative index from the edge rule marks a tap outside the picture, which reads as zero;
    // one bad coordinate is enough.
    return col < 0 || row < 0 ? 0.0f : in.pixel(static_cast<int>(col), static_cast<int>(row), c);
  };
  float acc = 0.0f;
  for (int i = -n; i <= n; ++i) {
    const double x = X + i * std::cos(t);
    const double y = Y + i * std::sin(t);
    // The floor keeps the fractions in 0 … 1 for taps left of or above the picture: -0.5 splits
    // into index -1 and fraction 0.5, where a plain cast would give index 0 and fraction -0.5.
    const double x0 = std::floor(x);
    const double y0 = std::floor(y);
    const float fx = static_cast<float>(x - x0);
    const float fy = static_cast<float>(y - y0);
    const auto ix = static_cast<std::int64_t>(x0);
    const auto iy = static_cast<std::int64_t>(y0);
    // The four weights add up to 1. At x = 2.25 on a whole row, column 2 counts 0.75 and column 3
    // counts 0.25, while the row below gets weight 0.
    acc += (read(ix, iy) * (1.0f - fx) + read(ix + 1, iy) * fx) * (1.0f - fy) +
           (read(ix, iy + 1) * (1.0f - fx) + read(ix + 1, iy + 1) * fx) * fy;
  }
  return acc * (1.0f / static_cast<float>(2 * n + 1));
}

// Neutral settings must hand the input on instead of rendering a copy. That holds for the
// defaults, for a radial angle too small to matter and for a NaN length.
TEST(DirectionalBlur, NeutralSettingsReturnTheInputValue) {
  LensEnv env;
  const core::ImageBuffer in = testPicture(env.pool, 40, 30, 4);
  const Params cases[] = {
      {},
      {{"mode", 1LL}, {"angle", 0.0}},
      {{"mode", 1LL}, {"angle", 0.0000005}},
      {{"mode", 2LL}, {"amount", 0.0}},
      {{"length", std::numeric_limits<double>::quiet_NaN()}},
  };
  for (const Params& p : cases) EXPECT_TRUE(passedThrough(env.run(kBlur, in, p)));
  // Half of 0.9 rounds to no taps on either side, leaving the pixel's own. The node still renders
  // its own image here, so the values must match exactly although nothing was passed through.
  const NodeRun one = env.run(kBlur, in, {{"length", 0.9}});
  EXPECT_FALSE(passedThrough(one));
  expectImagesNear(*one.image(), in, 0.0f);  // one tap
}

TEST(DirectionalBlur, LinearLinesMatchTheBilinearTapsOnEveryEdgeRule) {
  LensEnv env;
  const core::ImageBuffer in = testPicture(env.pool, 300, 260, 4);
  struct Case {
    double angle;
    double length;
    float tolerance;  // the axis-aligned sums agree within float rounding
  };
  const Case cases[] = {{0.0, 2.0, 1e-6f},  {0.0, 1.0, 1e-6f},   {180.0, 31.0, 2e-6f}, {90.0, 21.0, 2e-6f},
                        {-90.0, 9.0, 2e-6f}, {30.0, 17.0, 2e-6f}, {-135.0, 12.0, 2e-6f}};
  for (const Case& c : cases) {
    for (long long edge : {0LL, 1LL, 2LL, 3LL}) {
      SCOPED_TRACE(::testing::Message() << "angle " << c.angle << " length " << c.length << " edge " << edge);
      const NodeRun r = env.run(kBlur, in, {{"angle", c.angle}, {"length", c.length}, {"edge", edge}});
      // Halves round away from zero, as the node has to do too: length 1 gives n = 1 and three
      // taps, length 17 gives 8.5 and so n = 9.
      const int n = static_cast<int>(std::round(c.length * 0.5));
      for (int y : {0, 1, 7, 128, 255, 256, 259}) {
        for (int x : {0, 1, 2, 50, 255, 256, 298, 299}) {
          for (int ch = 0; ch < 3; ++ch) {
            const float want = linearReference(in, c.angle, n, edge, x, y, ch);
            // The tolerance is absolute for values up to 1 and grows with the value above that,
            // since float rounding in the sums scales with their size.
            ASSERT_NEAR(r.image()->pixel(x, y, ch), want, c.tolerance * std::fmax(1.0f, std::fabs(want)))
                << x << "," << y << "," << ch;
          }
          // The linear blur leaves the fourth channel alone, so alpha is compared for equality and
          // kept out of the loop above.
          ASSERT_EQ(r.image()->pixel(x, y, 3), in.pixel(x, y, 3));
        }
      }
    }
  }
}

TEST(DirectionalBlur, LengthTwoAveragesThreeNeighbours) {
  LensEnv env;
  const core::ImageBuffer in = testPicture(env.pool, 300, 260, 3);
  const NodeRun r = env.run(kBlur, in, {{"length", 2.0}});
  for (int x : {0, 1, 150, 299}) {
    // At the border the missing neighbour is the border pixel itself, which then counts twice. No
    // edge parameter is passed, so this also pins the default edge rule.
    const int l = x == 0 ? 0 : x - 1;
    const int h = x == 299 ? 299 : x + 1;
    const float mean = (in.pixel(l, 9, 1) + in.pixel(x, 9, 1) + in.pixel(h, 9, 1)) * (1.0f / 3.0f);
    EXPECT_NEAR(r.image()->pixel(x, 9, 1), mean, 1e-6f) << x;
  }
}

TEST(DirectionalBlur, TapCounts) {
  struct Case {
    double length;
    float scale;
    int taps;
  };
  // The length is scaled before it is halved: 100 at scale 0.5 is 50 pixels, 25 on each side, 51
  // taps. Each side is capped at 512, so 500 at scale 4 stops at 1025 taps instead of 2001.
  const Case cases[] = {{1.0, 1.0f, 3}, {0.9, 1.0f, 1}, {100.0, 0.5f, 51}, {100.0, 1.0f, 101},
                        {500.0, 4.0f, 1025}, {100.0, 1e30f, 1025}};
  LensEnv env;
  for (const Case& c : cases) {
    for (double angle : {0.0, 90.0}) {
      SCOPED_TRACE(::testing::Message() << "length " << c.length << " scale " << c.scale << " angle " << angle);
      const bool across = angle == 0.0;
      // With the spot at 550, the widest line of 512 taps on each side covers 38 … 1062 and fits
      // into 1100 pixels, so no lit result is cut off.
      const int w = across ? 1100 : 3;
      const int h = across ? 3 : 1100;
      const NodeRun r = env.run(kBlur, spot(env.pool, w, h, 1, w / 2, h / 2, 1.0f),
                                {{"angle", angle}, {"length", c.length}, {"edge", 0LL}}, c.scale);
      int lit = 0;
      for (int i = 0; i < 1100; ++i) {
        const float v = across ? r.image()->pixel(i, 1, 0) : r.image()->pixel(1, i, 0);
        // The comparison with zero is exact: a running sum that kept a residue after the spot left
        // its window would count as an extra lit pixel.
        if (v != 0.0f) {
          ++lit;
          EXPECT_NEAR(v, 1.0f / static_cast<float>(c.taps), 1e-7f);
        }
      }
      EXPECT_EQ(lit, c.taps);
    }
  }
}

TEST(DirectionalBlur, RadialAndZoomCentres) {
  LensEnv env;
  const core::ImageBuffer in = testPicture(env.pool, 60, 50, 4);
  for (const Params& p : {Params{{"mode", 1LL}, {"angle", 90.0}}, Params{{"mode", 2LL}, {"amount", 0.5}},
                          Params{{"mode", 2LL}, {"amount", 1.0}, {"edge", 3LL}},
                          Params{{"mode", 1LL}, {"angle", -180.0}, {"edge", 0LL}}}) {
    const NodeRun r = env.run(kBlur, in, p);
    // The picture's centre is pixel (30, 25). Turning or scaling about it leaves it in place, so
    // all its taps read the same pixel and the average must not change a bit, alpha included.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(r.image()->pixel(30, 25, c), in.pixel(30, 25, c));
    EXPECT_TRUE(allFinite(*r.image()));
  }
  // Zoom by 1 ends every path on the centre: pixel (250, 130) takes 101 taps
  // at whole columns 250 … 150, of which only the last one is lit.
  const core::ImageBuffer centre = spot(env.pool, 300, 260, 1, 150, 130, 1.0f);
  EXPECT_NEAR(env.run(kBlur, centre, {{"mode", 2LL}, {"amount", 1.0}}).image()->pixel(250, 130, 0), 1.0f / 101.0f,
              1e-7f);
  // Half the zoom ends the path at column 200, still 50 pixels short of the lit one.
  EXPECT_EQ(env.run(kBlur, centre, {{"mode", 2LL}, {"amount", 0.5}}).image()->pixel(250, 130, 0), 0.0f);
  // Radial: a pixel at distance 100 on the arc of 90° takes 2 × 79 + 1 taps,
  // about one per pixel of arc; its own tap and its neighbours' bilinear
  // shares read the lit pixel.
  const NodeRun arc = env.run(kBlur, spot(env.pool, 300, 260, 1, 250, 130, 1.0f), {{"mode", 1LL}, {"angle", 90.0}});
  // Half the sweep is 45°, an arc of 78.5 pixels at radius 100, rounded up to 79 steps. The steps
  // are slightly shorter than a pixel, so both neighbouring taps still catch a sliver of the lit
  // pixel and lift the result a little above one tap's share.
  EXPECT_GT(arc.image()->pixel(250, 130, 0), 1.0f / 159.0f);
  EXPECT_LT(arc.image()->pixel(250, 130, 0), 1.05f / 159.0f);
  EXPECT_GT(arc.image()->pixel(150 + 71, 130 + 71, 0), 0.0f);  // 45° along the arc
  EXPECT_EQ(arc.image()->pixel(150, 30, 0), 0.0f);            // 90° lies beyond the half sweep
}

TEST(DirectionalBlur, Margins) {
  struct Case {
    Params params;
    float scale;
    std::optional<int> margin;
  };
  // The margin is the scaled half length in whole pixels: 100 at scale 0.25 gives 12.5, reported
  // as 13, and the tap cap limits it to 512. Radial and zoom paths report no fixed margin, as
  // their reach grows with the distance from the centre.
  const Case cases[] = {
      {{{"length", 100.0}}, 1.0f, 50},
      {{{"length", 100.0}}, 0.25f, 13},
      {{{"length", 0.0}}, 1.0f, 0},
      {{{"length", 500.0}}, 1e30f, 512},
      {{{"mode", 1LL}, {"angle", 30.0}}, 1.0f, std::nullopt},
      {{{"mode", 2LL}, {"amount", 0.5}}, 1.0f, std::nullopt},
  };
  LensEnv env;
  for (const Case& c : cases) EXPECT_EQ(film_test::margin(env, kBlur, c.params, c.scale), c.margin);
}

// ---- lens flare -------------------------------------------------------------------

TEST(LensFlare, SoftKneeBrightPassInPlace) {
  struct Case {
    int channels;
    float value;   // grey
    float bright;  // what the streak adds, before tint and intensity
  };
  // Luminance 0.5 lies on the knee's foot, 1.0 in its middle, 1.5 on its
  // top; one and two channels weigh 0.2126 and 0.9278 of the value.
  const Case cases[] = {{3, 0.5f, 0.0f},  {4, 1.0f, 0.5f}, {3, 1.5f, 1.5f}, {4, 0.2f, 0.0f},
                        {1, 10.0f, 2.126f}, {2, 2.0f, 1.8556f}, {1, 1.0f, 0.0f}};
  LensEnv env;
  // This must equal the node's default tint, because the runs below do not set one.
  const float tint[3] = {0.5f, 0.75f, 1.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "value " << c.value << " channels " << c.channels);
    const core::ImageBuffer in = film_test::greyPicture(env.pool, 300, 260, c.channels, c.value);
    // A streak of length 0 spreads nothing, so each pixel shows its own bright pass.
    const NodeRun r = env.run(kFlare, in, {{"streakLength", 0.0}});
    for (int ch = 0; ch < c.channels; ++ch) {
      // The factor 0.5 is the default intensity. Grey 1.0 with a bright part of 0.5 gives 1 + 0.25
      // × 0.5 = 1.125 in red and 1.25 in blue; the fourth channel keeps the picture's alpha of
      // 0.25.
      const float want = ch < 3 ? std::fma(0.5f * c.bright, tint[ch], c.value) : 0.25f;
      EXPECT_NEAR(r.image()->pixel(299, 259, ch), want, 2e-6f * std::fmax(1.0f, want)) << ch;
    }
  }
  EXPECT_TRUE(passedThrough(env.run(kFlare, testPicture(env.pool, 20, 20, 3), {{"intensity", 0.0}})));
  EXPECT_TRUE(passedThrough(env.run(kFlare, testPicture(env.pool, 20, 20, 3),
                                    {{"intensity", std::numeric_limits<double>::quiet_NaN()}})));
}

TEST(LensFlare, OneBrightPixelDrawsAGaussianLine) {
  LensEnv env;
  // The default streak has a sigma of 30 and reaches three sigma, so the kernel holds 181 weights
  // with the middle one at index 90.
  const std::vector<float> kernel = sampledGaussianKernel(30.0, 90);
  for (double angle : {0.0, 90.0, 180.0, -90.0}) {
    SCOPED_TRACE(angle);
    // The cosine of 90° is not exactly zero in floating point, so the direction is told by a
    // threshold instead of a comparison with zero.
    const bool across = std::fabs(std::cos(angle * kPi / 180.0)) > 0.5;
    const core::ImageBuffer in = spot(env.pool, 300, 260, 3, 150, 130, 10.0f);
    const NodeRun r = env.run(kFlare, in, {{"streakAngle", angle}, {"tint", core::Color{1, 1, 1, 1}}});
    int lit = 0;
    for (int i = -120; i <= 120; ++i) {
      const int x = across ? 150 + i : 150;
      const int y = across ? 130 : 130 + i;
      // The flare is added on top of the input; without the subtraction the middle pixel would
      // carry its own 10 as well.
      const float v = r.image()->pixel(x, y, 1) - in.pixel(x, y, 1);
      if (std::abs(i) <= 90) {
        EXPECT_NEAR(v, 0.5f * 10.0f * kernel[static_cast<std::size_t>(i + 90)], 1e-6f) << i;
        lit += v > 0.0f;
      } else {
        EXPECT_EQ(v, 0.0f) << i;
      }
      // Beside the line nothing, within float rounding.
      EXPECT_NEAR(r.image()->pixel(across ? x : 151, across ? 131 : y, 1), 0.0f, 1e-9f);
    }
    EXPECT_EQ(lit, 181);
  }
}

TEST(LensFlare, SlantedStreakIsPointSymmetricAndSizesAreGuarded) {
  LensEnv env;
  const NodeRun r = env.run(kFlare, spot(env.pool, 300, 260, 4, 150, 130, 10.0f), {{"streakAngle", 30.0}});
  for (int i : {5, 20, 60}) {
    // The same rounded offset is used on both sides, so the two pixels mirror each other exactly:
    // i = 20 gives (17, 10) and (-17, -10).
    const int dx = static_cast<int>(std::round(i * std::cos(kPi / 6)));
    const int dy = static_cast<int>(std::round(i * std::sin(kPi / 6)));
    EXPECT_NEAR(r.image()->pixel(150 + dx, 130 + dy, 0), r.image()->pixel(150 - dx, 130 - dy, 0), 1e-6f) << i;
    // Without this check two dark pixels would pass as symmetric.
    EXPECT_GT(r.image()->pixel(150 + dx, 130 + dy, 0), 0.0f);
  }
  // A render scale the engine never passes asks for a kernel beyond any
  // blur's reach: an error, no output, no throw.
  const NodeRun huge = env.run(kFlare, testPicture(env.pool, 30, 20, 3), {}, 1e30f);
  EXPECT_TRUE(huge.ctx->errorSet);
  EXPECT_EQ(huge.image(), nullptr);
  const NodeRun nan = env.run(kFlare, testPicture(env.pool, 30, 20, 3),
                              {{"streakLength", std::numeric_limits<double>::quiet_NaN()},
                               {"threshold", std::numeric_limits<double>::quiet_NaN()},
                               {"streakAngle", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_NE(nan.image(), nullptr);
  EXPECT_TRUE(allFinite(*nan.image()));
  const core::ImageBuffer black = testPicture(env.pool, 30, 20, 3);
  // A black tint does not count as neutral here, it only makes the added light zero, so the
  // picture must come back unchanged.
  const NodeRun none = env.run(kFlare, black, {{"tint", core::Color{0, 0, 0, 1}}});
  expectImagesNear(*none.image(), black, 0.0f);
}

TEST(LensFlare, Margins) {
  struct Case {
    Params params;
    float scale;
    int margin;
  };
  // The margin is 1.5 times the streak length: 500 gives 750. The default of 90 shrinks to 22.5 at
  // a quarter scale, reported as 23. A reach beyond the integer range saturates at the largest
  // int, and zero intensity needs no margin.
  const Case cases[] = {{{}, 1.0f, 90}, {{}, 0.25f, 23}, {{{"intensity", 0.0}}, 1.0f, 0},
                        {{{"streakLength", 0.0}}, 1.0f, 0}, {{{"streakLength", 500.0}}, 1.0f, 750},
                        {{}, 1e30f, std::numeric_limits<int>::max()}};
  LensEnv env;
  for (const Case& c : cases) EXPECT_EQ(film_test::margin(env, kFlare, c.params, c.scale), c.margin);
}

}  // namespace
}  // namespace velto::nodes::detail
