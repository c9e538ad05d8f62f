// The gate weave node (seeded shift and flicker gain, the four edge rules) and
// the lens distortion node (radial model through the warp writer).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "nodes/film/edge_rules.h"
#include "nodes/film/lens_effects.h"
#include "tests/nodes/film/lens_test_support.h"

namespace velto::nodes::detail {
namespace {

using namespace lens_test;
using film_test::testPicture;

constexpr const char* kWeave = "velto.filter.gateweave";
constexpr const char* kLens = "velto.transform.lensdistortion";

// Pins the index mapping that the weave tests below use to work out their expected values, so a
// mistake in it shows here first rather than as a puzzling pixel difference. An index inside the
// image maps to itself, and −1 stands for a tap that reads no pixel.
TEST(EdgeRules, IndexTable) {
  struct Case {
    long long edge;
    std::int64_t size;
    std::int64_t index;
    std::int64_t expected;
  };
  // Mirror folds about the border pixel without repeating it, so size 5 has a period of 8: −1
  // gives 1, 5 gives 3 and −8 gives 0. At size 1 that period would be 0, yet the index must still
  // come out as 0. Tile takes a non-negative remainder, −11 + 15 = 4. The last row uses an edge
  // value outside the four rules and expects −1 beyond the image, the same as transparent.
  const Case cases[] = {
      {kEdgeRuleMirror, 5, -1, 1},  {kEdgeRuleMirror, 5, 5, 3},   {kEdgeRuleMirror, 5, 6, 2},
      {kEdgeRuleMirror, 5, -8, 0},  {kEdgeRuleMirror, 5, 2, 2},   {kEdgeRuleMirror, 1, -3, 0},
      {kEdgeRuleMirror, 1, 7, 0},   {kEdgeRuleTile, 5, -1, 4},    {kEdgeRuleTile, 5, 5, 0},
      {kEdgeRuleTile, 5, -11, 4},   {kEdgeRuleTile, 1, 9, 0},     {kEdgeRuleRepeat, 5, -7, 0},
      {kEdgeRuleRepeat, 5, 12, 4},  {kEdgeRuleTransparent, 5, -1, -1}, {kEdgeRuleTransparent, 5, 5, -1},
      {kEdgeRuleTransparent, 5, 4, 4}, {9, 5, 5, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edgeRuleIndex(c.index, c.size, c.edge), c.expected)
        << "edge " << c.edge << " size " << c.size << " index " << c.index;
  }
}

// With both amplitudes at 0 each colour sample must be the input times one gain, with no
// resampling in between. The picture holds no NaN, so plain equality is a fair test.
TEST(GateWeave, FlickerOnlyScalesAnExactCopy) {
  struct Case {
    long long seed;
    float gain;
  };
  LensEnv env;
  const core::ImageBuffer in = testPicture(env.pool, 300, 260, 4);
  for (const Case& c : {Case{1, 1.0787868f}, Case{0, 0.8556107f}}) {
    const GateWeaveDraws w = gateWeaveDraws(c.seed, 0.5);
    // Ties the draws to fixed numbers, so a change in the seeded generator fails here even if the
    // node and the helper change together. A gain of 1.0787868 at strength 0.5 means a flicker
    // draw of about 0.15757, and 0.8556107 one of about −0.28878.
    EXPECT_NEAR(static_cast<float>(0.5 * w.flicker + 1.0), c.gain, 1e-6f);
    const NodeRun r = env.run(kWeave, in, {{"seed", c.seed}, {"weaveAmplitudeX", 0.0}, {"weaveAmplitudeY", 0.0},
                                           {"flickerStrength", 0.5}});
    // Worked out in double and narrowed once; the exact comparisons below depend on the node
    // rounding its gain the same way.
    const float gain = static_cast<float>(0.5 * static_cast<double>(w.flicker) + 1.0);
    for (int y = 0; y < 260; y += 7) {
      for (int x = 0; x < 300; x += 3) {
        for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(r.image()->pixel(x, y, ch), in.pixel(x, y, ch) * gain);
        ASSERT_EQ(r.image()->pixel(x, y, 3), in.pixel(x, y, 3));
      }
    }
  }
}

// All three strengths are set to 0 explicitly, because the shortcut applies only when neither
// shift nor flicker has anything to do.
TEST(GateWeave, NoAmplitudeAndNoFlickerReturnsTheInputValue) {
  LensEnv env;
  const core::ImageBuffer in = testPicture(env.pool, 30, 20, 3);
  EXPECT_TRUE(passedThrough(
      env.run(kWeave, in, {{"weaveAmplitudeX", 0.0}, {"weaveAmplitudeY", 0.0}, {"flickerStrength", 0.0}})));
  // A NaN amplitude counts as none.
  EXPECT_TRUE(passedThrough(env.run(kWeave, in, {{"weaveAmplitudeX", std::numeric_limits<double>::quiet_NaN()},
                                                 {"weaveAmplitudeY", 0.0}, {"flickerStrength", 0.0}})));
  // Here the vertical amplitude and the flicker keep their defaults, so the result is not compared
  // with the input; the test only asks that the NaN does not spread into the pixels.
  const NodeRun nan = env.run(kWeave, in, {{"weaveAmplitudeX", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_NE(nan.image(), nullptr);
  EXPECT_TRUE(allFinite(*nan.image()));
}

TEST(GateWeave, ContentMovesByTheSeededShiftAtTheRenderScale) {
  LensEnv env;
  // A ramp along x in the colour channels, a different one in alpha.
  const core::ImageBuffer in = testing::makeImage(env.pool, 300, 260, 4, [](int x, int y, int c) {
    // Linear blending reproduces a linear ramp, so the shift can be read straight from the output:
    // colour channel c at column x holds x − dx + 0.25c.
    return c == 3 ? static_cast<float>(y) : static_cast<float>(x) + 0.25f * static_cast<float>(c);
  });
  const GateWeaveDraws w = gateWeaveDraws(7, 0.5);
  for (float scale : {1.0f, 0.5f}) {
    const NodeRun r = env.run(kWeave, in, {{"seed", 7LL}, {"weaveAmplitudeX", 20.0}, {"weaveAmplitudeY", 0.0},
                                           {"flickerStrength", 0.0}, {"edge", kEdgeRuleRepeat}}, scale);
    const double dx = 20.0 * static_cast<double>(w.horizontal) * static_cast<double>(scale);
    // Guards against a draw too small to prove anything. At scale 0.5 the shift is 10 times the
    // draw, so the draw must exceed 0.05 in size.
    ASSERT_GT(std::fabs(dx), 0.5);
    // Starting 30 columns in and ending at 261 keeps both taps inside the image for this shift, so
    // the edge rule does not affect the values.
    for (int x = 30; x < 270; x += 11) {
      EXPECT_NEAR(r.image()->pixel(x, 100, 1), static_cast<float>(x - dx) + 0.25f, 1e-3f) << x;
      EXPECT_EQ(r.image()->pixel(x, 100, 3), 100.0f);  // alpha never shifted
    }
  }
}

TEST(GateWeave, EdgeRulesFillTheUncoveredBorder) {
  LensEnv env;
  const core::ImageBuffer in = testing::makeImage(env.pool, 300, 260, 4, [](int x, int, int c) {
    return c == 3 ? 0.5f : static_cast<float>(x);
  });
  const GateWeaveDraws w = gateWeaveDraws(7, 0.5);
  const double dx = 20.0 * static_cast<double>(w.horizontal);
  // The first column on the side the picture moves away from, and where that
  // column's taps fall.
  const int x = dx > 0 ? 0 : 299;
  // The output at x reads the source at x − dx, so a positive shift uncovers column 0 and a
  // negative one column 299.
  const double sx = x - dx;
  const double f = sx - std::floor(sx);
  const auto expectTaps = [&](double a, double b) { return (1.0 - f) * a + f * b; };
  const auto fx0 = static_cast<std::int64_t>(std::floor(sx));
  // Each colour sample equals its column number, so the mapped index is also the tap's value, with
  // 0 for a transparent tap. For sx = −3.25 the taps are −4 and −3 with f = 0.75: mirror gives
  // 0.25·4 + 0.75·3 = 3.25, tile gives 0.25·296 + 0.75·297 = 296.75, repeat and transparent give
  // 0.
  const auto col = [&](std::int64_t i, long long edge) {
    const std::int64_t k = edgeRuleIndex(i, 300, edge);
    return k < 0 ? 0.0 : static_cast<double>(k);
  };
  for (long long edge : {kEdgeRuleTransparent, kEdgeRuleRepeat, kEdgeRuleMirror, kEdgeRuleTile}) {
    const NodeRun r = env.run(kWeave, in, {{"seed", 7LL}, {"weaveAmplitudeX", 20.0}, {"weaveAmplitudeY", 0.0},
                                           {"flickerStrength", 0.0}, {"edge", edge}});
    const double expected = expectTaps(col(fx0, edge), col(fx0 + 1, edge));
    EXPECT_NEAR(r.image()->pixel(x, 50, 0), expected, 1e-3) << "edge " << edge;
    EXPECT_EQ(r.image()->pixel(x, 50, 3), 0.5f);
  }
  // Transparent: the colour fades to 0 well inside the uncovered strip.
  const NodeRun t = env.run(kWeave, in, {{"seed", 7LL}, {"weaveAmplitudeX", 20.0}, {"weaveAmplitudeY", 0.0},
                                         {"flickerStrength", 0.0}});
  EXPECT_EQ(t.image()->pixel(dx > 0 ? 0 : 299, 10, 0), x == 0 ? 0.0f : t.image()->pixel(299, 10, 0));
}

TEST(GateWeave, OnePixelWideImagesReadColumnZero) {
  LensEnv env;
  const core::ImageBuffer in = testing::makeImage(env.pool, 1, 260, 2, [](int, int y, int c) {
    return static_cast<float>(y % 5) + static_cast<float>(c);
  });
  // With a single column these three rules send both horizontal taps to column 0, so the blend
  // returns the same value up to rounding, however large the shift. Transparent is left out
  // because its outside taps read 0 and would darken the picture.
  for (long long edge : {kEdgeRuleMirror, kEdgeRuleTile, kEdgeRuleRepeat}) {
    const NodeRun r = env.run(kWeave, in, {{"weaveAmplitudeX", 30.0}, {"weaveAmplitudeY", 0.0},
                                           {"flickerStrength", 0.0}, {"edge", edge}});
    expectImagesNear(*r.image(), in, 1e-6f);
  }
}

// ---- lens distortion -----------------------------------------------------------------

// The weave of one pixel as four taps blended across then down, each tap read
// through the edge rule (−1 reads 0), scaled by the gain; alpha is carried.
float weaveRule(const core::ImageBuffer& in, int x, int y, int ch, double dx, double dy, long long edge, float gain) {
  const int channels = in.desc.channels;
  // Only the fourth channel of a four-channel image counts as alpha; the second channel of a
  // two-channel image is shifted and scaled like colour.
  if (channels == 4 && ch == 3) return in.pixel(x, y, 3);
  const auto taps = [&](int p, double shift, int size) {
    const double s = edgeRulePosition(static_cast<double>(p) - shift);
    // Floor rather than truncation keeps the fraction in 0 to 1 left of the image: −3.25 gives
    // taps −4 and −3 with weight 0.75 on the second. The fraction is taken in double and narrowed
    // last, so large positions lose no precision before the subtraction.
    const double f = std::floor(s);
    const auto i0 = static_cast<std::int64_t>(f);
    return std::tuple{edgeRuleIndex(i0, size, edge), edgeRuleIndex(i0 + 1, size, edge), static_cast<float>(s - f)};
  };
  const auto [c0, c1, fx] = taps(x, dx, in.desc.width);
  const auto [r0, r1, fy] = taps(y, dy, in.desc.height);
  const auto at = [&](std::int64_t c, std::int64_t r) {
    return c < 0 || r < 0 ? 0.0f : in.pixel(static_cast<int>(c), static_cast<int>(r), ch);
  };
  // The order of operations is part of the rule, since float sums round differently when
  // regrouped. A tap of weight 0 still takes part: an infinity there gives infinity · 0 = NaN, so
  // leaving such taps out would change the result.
  const float v = (at(c0, r0) * (1.0f - fx) + at(c1, r0) * fx) * (1.0f - fy) +
                  (at(c0, r1) * (1.0f - fx) + at(c1, r1) * fx) * fy;
  return v * gain;
}

TEST(GateWeave, EveryPixelIsTheFourTapRuleBitForBit) {
  struct Case {
    int width;
    int height;
    double ampX;
    double ampY;
    long long seed;
    float scale;
  };
  // Sizes off the tile and the vector width, shifts of a fraction, of several
  // pixels and of more than the image, one axis at a time and both.
  const Case cases[] = {
      {1, 1, 3.0, 2.0, 1, 1.0f},       {7, 3, 0.4, 0.3, 2, 1.0f},     {300, 260, 20.0, 13.0, 7, 1.0f},
      {257, 513, 0.0, 9.0, 3, 1.0f},  {513, 9, 40.0, 0.0, 4, 0.5f},  {33, 270, 900.0, 700.0, 5, 1.0f},
  };
  LensEnv env;
  for (const Case& c : cases) {
    for (int channels = 1; channels <= 4; ++channels) {
      // Special samples along diagonals: NaN, ±infinity, −0 and a subnormal.
      const core::ImageBuffer in = testing::makeImage(env.pool, c.width, c.height, channels, [](int x, int y, int ch) {
        // The pattern repeats every 23 steps along x, so wider images place special samples at
        // varying positions within a vector and on both sides of tile borders.
        switch ((x + 3 * y + ch) % 23) {
          case 0: return std::numeric_limits<float>::quiet_NaN();
          case 5: return std::numeric_limits<float>::infinity();
          case 9: return -std::numeric_limits<float>::infinity();
          case 13: return -0.0f;
          case 17: return 1e-40f;
          // Ordinary samples run from −0.25 to 0.75, so negative colours are covered too.
          default: return static_cast<float>((x * 7 + y * 13 + ch * 31) % 97) / 96.0f - 0.25f;
        }
      });
      for (long long edge : {kEdgeRuleTransparent, kEdgeRuleRepeat, kEdgeRuleMirror, kEdgeRuleTile}) {
        const NodeRun r = env.run(kWeave, in,
                                  {{"seed", c.seed}, {"weaveAmplitudeX", c.ampX}, {"weaveAmplitudeY", c.ampY},
                                   {"flickerStrength", 0.3}, {"edge", edge}},
                                  c.scale);
        ASSERT_NE(r.image(), nullptr);
        // The expected shift and gain come from the same draws the node should make. For seed 1
        // the flicker of about 0.15757 at strength 0.3 gives a gain of about 1.04727.
        const GateWeaveDraws w = gateWeaveDraws(c.seed, 0.5);
        const double dx = c.ampX * static_cast<double>(w.horizontal) * static_cast<double>(c.scale);
        const double dy = c.ampY * static_cast<double>(w.vertical) * static_cast<double>(c.scale);
        const auto gain = static_cast<float>(0.3 * static_cast<double>(w.flicker) + 1.0);
        int failures = 0;
        for (int y = 0; y < c.height; ++y) {
          for (int x = 0; x < c.width; ++x) {
            for (int ch = 0; ch < channels; ++ch) {
              const float expected = weaveRule(in, x, y, ch, dx, dy, edge, gain);
              const float got = r.image()->pixel(x, y, ch);
              // Which of two NaN operands passes on is the processor's pick
              // by operand order, which the compiler may swap.
              if (std::isnan(got) && std::isnan(expected)) continue;
              // Comparing bits tells −0 from +0, which == would not, and still catches a NaN on
              // one side only. The counter advances only on a mismatch, so each run reports at
              // most three pixels.
              if (std::bit_cast<std::uint32_t>(got) != std::bit_cast<std::uint32_t>(expected) && failures++ < 3) {
                ADD_FAILURE() << c.width << " x " << c.height << ", " << channels << " channels, edge " << edge
                              << " at (" << x << ", " << y << ", " << ch << "): " << got << " vs " << expected;
              }
            }
          }
        }
      }
    }
  }
}

// Centre, interpolation and edge have no effect without distortion, so setting them must still
// hand back the input. A ratio other than 1 does make the node resample, but each pixel has to
// land on its own position, within rounding, for all three interpolation values.
TEST(LensDistortion, DefaultsReturnTheInputValueAndRatioAloneResamplesItsOwnCentre) {
  LensEnv env;
  const core::ImageBuffer in = testPicture(env.pool, 300, 260, 4);
  EXPECT_TRUE(passedThrough(env.run(kLens, in, {{"centerX", 0.1}, {"interpolation", 1LL}, {"edge", 1LL}})));
  for (long long interpolation : {0LL, 1LL, 2LL}) {
    const NodeRun r = env.run(kLens, in, {{"anamorphicRatio", 2.0}, {"interpolation", interpolation}});
    EXPECT_FALSE(passedThrough(r));
    expectImagesNear(*r.image(), in, 1e-4f);
  }
}

TEST(LensDistortion, PincushionSourcesStayInsideAndBarrelCornersTakeTheFill) {
  LensEnv env;
  struct Case {
    int channels;
    double k1, k2;
    long long edge;
    std::vector<float> corner;  // empty: sampled from the image
  };
  // The positive coefficients pull no sample from outside the image, so no corner colour is given.
  // The negative ones do at the corners: edge 1 fills with black, opaque where there is alpha, and
  // edge 0 also clears alpha.
  const Case cases[] = {
      {3, 0.5, 0.2, 1, {}},
      {4, 1.0, 0.5, 0, {}},
      {3, -1.0, 0.0, 1, {0.0f, 0.0f, 0.0f}},
      {4, -1.0, 0.0, 1, {0.0f, 0.0f, 0.0f, 1.0f}},
      {4, -1.0, 0.0, 0, {0.0f, 0.0f, 0.0f, 0.0f}},
      {1, -0.6, 0.0, 1, {0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels, k1 " << c.k1 << ", edge " << c.edge);
    // The smallest sample is 1.0, at the top left, so a fill of 0 blended into a colour pixel
    // shows up as a value below 1.
    const core::ImageBuffer in = testing::makeImage(env.pool, 300, 260, c.channels,
                                                    [](int x, int y, int ch) { return 1.0f + 0.01f * (x + y + ch); });
    const Params params = {{"distortion", c.k1}, {"distortion2", c.k2}, {"edge", c.edge}};
    const NodeRun r = env.run(kLens, in, params);
    if (c.corner.empty()) {
      // No fill anywhere: every sample lies within the image's values.
      for (int y = 0; y < 260; y += 3) {
        for (int x = 0; x < 300; x += 3) ASSERT_GE(r.image()->pixel(x, y, 0), 1.0f - 1e-4f) << x << "," << y;
      }
    } else {
      for (int ch = 0; ch < c.channels; ++ch) EXPECT_EQ(r.image()->pixel(0, 0, ch), c.corner[ch]);
      EXPECT_GE(r.image()->pixel(150, 130, 0), 1.0f);
    }
    // "Kante wiederholen" never fills.
    Params repeat = params;
    // The case's own edge entry stays in the list, so this check relies on the later of two
    // entries with the same name taking effect.
    repeat.push_back({"edge", 2LL});
    const NodeRun e = env.run(kLens, in, repeat);
    EXPECT_GE(e.image()->pixel(0, 0, 0), 1.0f);
  }
}

TEST(LensDistortion, DegenerateImagesAndValuesStayFinite) {
  LensEnv env;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Params cases[] = {
      {{"distortion", 0.5}},
      {{"distortion", -1.0}, {"edge", 2LL}},
      {{"anamorphicRatio", 0.0}},
      {{"anamorphicRatio", nan}},
      {{"distortion", nan}, {"edge", 2LL}, {"interpolation", 1LL}},
  };
  for (const Params& p : cases) {
    // At one pixel the distance from the centre is 0 and at two it is half a pixel, the sizes
    // where dividing by an extent or radius is most likely to go wrong. The input is finite
    // throughout, so a NaN or infinity in the output must come from the node.
    for (int size : {1, 2}) {
      const NodeRun r = env.run(kLens, film_test::greyPicture(env.pool, size, size, 4, 0.5f), p);
      ASSERT_NE(r.image(), nullptr);
      EXPECT_TRUE(allFinite(*r.image())) << ::testing::PrintToString(p.size()) << " size " << size;
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
