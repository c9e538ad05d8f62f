// The film-print family: printer lights, dye crosstalk, primary mixer, colour
// density and the filmic curve, each against values worked out by hand or by a
// direct formula in the test.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "nodes/film/film_print.h"
#include "runtime/node_register_functions.h"
#include "tests/nodes/film/film_test_pixels.h"
#include "tests/support/node_test_support.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {
namespace {

using velto::testing::expectRgb;
using velto::testing::NodeRun;
using velto::testing::NodeTestEnv;
using velto::testing::Rgb;
using Params = velto::testing::FilmParams;

// The position in this list ties it to kActive and to the neutral and cases arrays in the tests
// below, which are read with the same index. Reordering the ids or adding one means changing each
// of those arrays in step.
const char* const kFilmPrintIds[] = {"velto.color.printerlights", "velto.color.dyecrosstalk",
                                     "velto.color.primarymixer", "velto.adjust.colordensity", "velto.curve.filmic"};

// Settings that make each node of the family do something.
const Params kActive[] = {{{"exposure", 1.0}},
                          {{"purity", 0.0}},
                          {{"satR", 0.5}, {"satY", 0.5}, {"satG", 0.5}, {"satC", 0.5}, {"satB", 0.5}, {"satM", 0.5}},
                          {{"subtractiveSaturation", 0.5}},
                          {{"contrast", 1.5}}};

// GoogleTest makes a new fixture object for each test, so each one starts with its own environment
// and registry holding just the film-print family.
class FilmPrintTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests may take the
  // registration for granted.
  void SetUp() override { ASSERT_TRUE(registerFilmPrintNodes(env.nodes, env.builtin)); }

  core::Value pixelImage(const Rgb& rgb) { return velto::testing::pixelRow(env, {{rgb[0], rgb[1], rgb[2]}}, 3); }
  Rgb runPixel(std::string_view type, const Rgb& rgb, const Params& params) {
    return velto::testing::runPixel(env, type, rgb, params);
  }
  NodeTestEnv env;
};

// Converter 7 is OKLCh. The result is lightness, chroma and hue in degrees, in that order, and the
// tests below index it as 0, 1 and 2.
Rgb toOklch(const Rgb& rgb) {
  const ColorSpaceConverter cs = filmPrintConverter(7);
  Rgb out{};
  cs.fromLinearRgb(rgb.data(), out.data());
  return out;
}
// Lets a test choose a pixel by its chroma and hue and hand the node the matching linear RGB. It
// uses the same converter as toOklch(), so a round trip adds only rounding.
Rgb fromOklch(const Rgb& lch) {
  const ColorSpaceConverter cs = filmPrintConverter(7);
  Rgb out{};
  cs.toLinearRgb(lch.data(), out.data());
  return out;
}

// ---- the family frame --------------------------------------------------------

TEST_F(FilmPrintTest, NeutralSettingsHandBackTheInputValue) {
  const core::Value in = pixelImage({0.3f, 0.2f, 0.1f});
  // Neutral does not mean that each parameter sits at its default. At purity 1 the impurities have
  // no effect, so impurityC may be 0.9; at contrast 1 the shape settings of the curve do nothing;
  // and a zone mode with strength 0 counts as off.
  const Params neutral[] = {{},
                            {{"purity", 1.0}, {"impurityC", 0.9}},
                            {},
                            {},
                            {{"latitude", 0.9}, {"toe", 1.0}, {"shoulder", 1.0}, {"zoneMode", 2LL}, {"zoneStrength", 0.0}}};
  for (std::size_t i = 0; i < std::size(kFilmPrintIds); ++i) {
    SCOPED_TRACE(kFilmPrintIds[i]);
    const NodeRun r = velto::testing::runNode(env, kFilmPrintIds[i], {in}, neutral[i]);
    EXPECT_EQ(r.image(), velto::testing::valueImage(in));  // the same image, not a copy
  }
}

TEST_F(FilmPrintTest, OneAndTwoChannelImagesAndGpuImagesPassThrough) {
  for (int channels : {1, 2}) {
    const core::Value in = velto::testing::imageValue(
        env, velto::testing::makeImage(env.pool, 3, 2, channels, [](int x, int, int c) { return 0.1f * x + c; }));
    for (std::size_t i = 0; i < std::size(kFilmPrintIds); ++i) {
      SCOPED_TRACE(std::string(kFilmPrintIds[i]) + " channels " + std::to_string(channels));
      // The active settings matter here: with neutral ones the input would come back anyway, and
      // the test would say nothing about the channel count.
      const NodeRun r = velto::testing::runNode(env, kFilmPrintIds[i], {in}, kActive[i]);
      EXPECT_EQ(r.image(), velto::testing::valueImage(in));
    }
  }
}

TEST_F(FilmPrintTest, AlphaIsKeptAndEdgeTilesAreWritten) {
  const core::ImageBuffer in = velto::testing::edgeTileImage(env);
  for (std::size_t i = 0; i < std::size(kFilmPrintIds); ++i) {
    SCOPED_TRACE(kFilmPrintIds[i]);
    const NodeRun r = velto::testing::runNode(env, kFilmPrintIds[i], {velto::testing::imageValue(env, in)}, kActive[i]);
    const core::ImageBuffer* out = r.image();
    ASSERT_NE(out, nullptr);
    // Must hold before the loop reads channel 3.
    ASSERT_EQ(out->desc.channels, 4);
    for (auto [x, y] : velto::testing::kEdgeTilePixels) {
      // Exact equality, because alpha has to be carried over and not recomputed.
      EXPECT_EQ(out->pixel(x, y, 3), in.pixel(x, y, 3));
      // Every node here changes a colourful pixel, also in the edge tiles.
      EXPECT_NE(out->pixel(x, y, 0), in.pixel(x, y, 0)) << x << "," << y;
    }
  }
}

TEST_F(FilmPrintTest, ANanPixelStaysInItsPixel) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Pixel 0 is NaN in all three channels and pixel 1 is the ordinary colour 0.2, 0.4, 0.6. Only
  // pixel 1 is checked, so a node is free in what it makes of the NaN pixel itself.
  const core::ImageBuffer in = velto::testing::makeImage(
      env.pool, 2, 1, 3, [&](int x, int, int c) { return x == 0 ? nan : 0.2f + 0.2f * static_cast<float>(c); });
  // The settings switch on the more involved branches, such as the split by luminance, the OKLCh
  // mode, the skin range, luma mixing and the HSP balance.
  const Params cases[] = {{{"exposure", 1.0}, {"splitShadows", 1.0}},
                          {{"purity", 0.0}},
                          {{"hueR", 30.0}, {"mode", 1LL}},
                          {{"densitySkin", 1.0}, {"subtractiveSaturation", 0.5}},
                          {{"contrast", 1.5}, {"lumaMix", 0.5}, {"zoneMode", 1LL}}};
  for (std::size_t i = 0; i < std::size(kFilmPrintIds); ++i) {
    SCOPED_TRACE(kFilmPrintIds[i]);
    const NodeRun r = velto::testing::runNode(env, kFilmPrintIds[i], {velto::testing::imageValue(env, in)}, cases[i]);
    const core::ImageBuffer* out = r.image();
    ASSERT_NE(out, nullptr);
    for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isfinite(out->pixel(1, 0, c)));
  }
}

TEST(FilmPrintHueTable, SamplesBetweenPrimariesInHsv) {
  // Converter 1 is HSV, where the primaries lie exactly 60 degrees apart, so the expected angles
  // can be written down directly.
  const PrimaryHueTable hues = buildPrimaryHueTable(filmPrintConverter(1));
  const float expected[6] = {0, 60, 120, 180, 240, 300};
  for (int k = 0; k < 6; ++k) {
    EXPECT_NEAR(hues.angle[k], expected[k], 1e-3f);
    // order[k] is the primary at the k-th smallest angle. In HSV the primaries already ascend, so
    // it is the identity.
    EXPECT_EQ(hues.order[k], k);
  }
  const float values[6] = {1.0f, 3.0f, 0.0f, 0.0f, 0.0f, 5.0f};  // R, Y, …, M
  const HueKeyedTable table = makeHueKeyedTable(hues, values);
  // Values blend between neighbouring primaries, also across 0 degrees. Hue 30 lies midway between
  // red's 1 and yellow's 3 and gives 2; 330 lies midway between magenta's 5 and red's 1 and gives
  // 3. -30 and 390 wrap to 330 and 30. Hue 15 shows the blend is a smoothstep: t = 0.25 gives
  // 0.0625 * 2.5 = 0.15625, so 1 + 2 * 0.15625 = 1.3125, where a linear blend would give 1.5.
  const struct {
    float hue;
    float value;
  } cases[] = {{30.0f, 2.0f}, {330.0f, 3.0f}, {0.0f, 1.0f}, {60.0f, 3.0f}, {300.0f, 5.0f}, {-30.0f, 3.0f},
               {390.0f, 2.0f}, {15.0f, 1.0f + 2.0f * (0.0625f * 2.5f)}};
  for (const auto& c : cases) EXPECT_NEAR(sampleHueTable(table, c.hue), c.value, 1e-4f) << c.hue;
}

TEST(FilmPrintHueTable, OklchAnglesAscendWithTheirPrimaries) {
  const PrimaryHueTable hues = buildPrimaryHueTable(filmPrintConverter(7));
  // OKLCh angles are not evenly spaced, so only their order is checked in full. Strictly ascending
  // means that no two primaries share a hue.
  for (int k = 1; k < 6; ++k) EXPECT_LT(hues.angle[k - 1], hues.angle[k]);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(hues.order[k], k);
  // The two ends, red and magenta, are also compared with the hues of the pure colours converted
  // directly.
  EXPECT_NEAR(hues.angle[0], toOklch({1, 0, 0})[2], 1e-3f);
  EXPECT_NEAR(hues.angle[5], toOklch({1, 0, 1})[2], 1e-3f);
}

// ---- printer lights ------------------------------------------------------------

TEST_F(FilmPrintTest, PrinterLights) {
  // The gain of half a stop: at the crossover the split weight is one half, so one stop of shadow
  // split becomes 2^0.5.
  const float root2 = std::sqrt(2.0f);
  // 40 points are a factor of 10, since one point is 0.025 in log10: red 0.1 becomes 1.0, or 0.01
  // in the filter basis, where points work the other way. Contrast 2 squares the ratio to 0.18:
  // 0.36 is twice the pivot and becomes 0.18 * 4 = 0.72, while 0.09 is half of it and becomes 0.18
  // / 4 = 0.045. For the split, 0.0225 is 0.18 / 8, three stops down, and 1.44 is 0.18 * 8, three
  // stops up.
  const struct {
    Params params;
    Rgb in;
    Rgb out;
  } cases[] = {
      {{{"pointsR", 40.0}}, {0.1f, 0.2f, 0.3f}, {1.0f, 0.2f, 0.3f}},
      {{{"pointsR", 40.0}, {"pointsBasis", 1LL}}, {0.1f, 0.2f, 0.3f}, {0.01f, 0.2f, 0.3f}},
      {{{"pointsB", -40.0}}, {0.1f, 0.2f, 0.3f}, {0.1f, 0.2f, 0.03f}},
      {{{"exposure", 1.0}}, {-0.1f, 0.0f, 0.4f}, {-0.2f, 0.0f, 0.8f}},
      // Contrast pivots on 18 % grey and leaves 0 and negative values alone.
      {{{"contrast", 2.0}}, {0.18f, 0.0f, -0.5f}, {0.18f, 0.0f, -0.5f}},
      {{{"contrast", 2.0}}, {0.36f, 0.09f, 0.18f}, {0.72f, 0.045f, 0.18f}},
      // The split grade by luminance: three stops below the crossover fully,
      // three above not at all, at the crossover half.
      {{{"splitShadows", 1.0}}, {0.0225f, 0.0225f, 0.0225f}, {0.045f, 0.045f, 0.045f}},
      {{{"splitShadows", 1.0}}, {0.01f, 0.01f, 0.01f}, {0.02f, 0.02f, 0.02f}},
      {{{"splitShadows", 1.0}}, {1.44f, 1.44f, 1.44f}, {1.44f, 1.44f, 1.44f}},
      {{{"splitShadows", 1.0}}, {0.18f, 0.18f, 0.18f}, {0.18f * root2, 0.18f * root2, 0.18f * root2}},
      {{{"splitHighlights", -1.0}}, {2.0f, 2.0f, 2.0f}, {1.0f, 1.0f, 1.0f}},
      {{{"splitShadows", 1.0}}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
      // Only green receives the split; exposure still acts on all three.
      {{{"splitShadows", 1.0}, {"splitChannel", 2LL}, {"exposure", 1.0}},
       {0.0225f, 0.0225f, 0.0225f},
       {0.045f, 0.09f, 0.045f}},
  };
  for (const auto& c : cases) {
    // Names the case by its first parameter, so each case needs at least one.
    SCOPED_TRACE(c.params.front().first);
    const Rgb out = runPixel("velto.color.printerlights", c.in, c.params);
    // The tolerance has an absolute and a relative part, so it still allows rounding near 0 and
    // grows with bright results: for 0.8 it is 3.6e-6.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c.out[i], 2e-6f + 2e-6f * std::fabs(c.out[i])) << i;
  }
}

// ---- dye crosstalk ------------------------------------------------------------

TEST_F(FilmPrintTest, DyeCrosstalk) {
  // Worked in densities, -log10 of the channel. The first pixel has 0.301, 0.602 and 0.903. At
  // purity 0 green's row is 0.25, 0.5, 0.25, which gives 0.602 again, so green stays 0.25. Red's
  // row is 1, 0.15, 0.15 divided by its sum 1.3, which gives 0.405, or 0.3933 as a channel value.
  // A pixel with no channel above 1e-6 comes back exactly, hence the tolerance of 0, and
  // impurities of 0 make the purity irrelevant.
  const struct {
    Params params;
    Rgb in;
    Rgb out;
    float tolerance;
  } cases[] = {
      {{{"purity", 0.0}}, {0.5f, 0.25f, 0.125f}, {0.39334f, 0.25f, 0.17493f}, 2e-5f},
      // Empty channels count as 1e-6, a density of 6.
      {{{"purity", 0.0}},
       {1.0f, 0.0f, 0.0f},
       {std::pow(10.0f, -1.8f / 1.3f), std::pow(10.0f, -4.5f), std::pow(10.0f, -9.0f / 1.65f)},
       2e-7f},
      {{{"purity", 0.0}}, {0.3f, 0.3f, 0.3f}, {0.3f, 0.3f, 0.3f}, 1e-6f},
      {{{"purity", 0.0}}, {0.000001f, -0.5f, 0.0f}, {0.000001f, -0.5f, 0.0f}, 0.0f},
      {{{"purity", 0.3}, {"impurityC", 0.0}, {"impurityM", 0.0}, {"impurityY", 0.0}},
       {0.5f, 0.25f, 0.125f},
       {0.5f, 0.25f, 0.125f},
       1e-6f},
  };
  for (const auto& c : cases) {
    const Rgb out = runPixel("velto.color.dyecrosstalk", c.in, c.params);
    expectRgb(out, c.out, c.tolerance);
  }
}

// Unmixing at purity 2 with cyan and yellow impurities 0.5 would divide the
// green row by 0; the row sums are kept at 0.05 or more instead.
TEST_F(FilmPrintTest, DyeCrosstalkUnmixingStaysFinite) {
  // impurityM is not set and stays at its default of 0.5, matching the third impurity passed to
  // dyeCrosstalkMatrix() below.
  const Params strong = {{"purity", 2.0}, {"impurityC", 0.5}, {"impurityY", 0.5}};
  for (const Rgb& in : {Rgb{0.5f, 0.25f, 0.125f}, Rgb{0.9f, 0.01f, 0.4f}, Rgb{1.0f, 0.0f, 0.0f}}) {
    const Rgb out = runPixel("velto.color.dyecrosstalk", in, strong);
    for (float v : out) EXPECT_TRUE(std::isfinite(v));
  }
  // A grey has the same density in each channel, so rows that sum to 1 return it unchanged even at
  // the limit.
  expectRgb(runPixel("velto.color.dyecrosstalk", {0.4f, 0.4f, 0.4f}, strong), {0.4f, 0.4f, 0.4f}, 2e-5f);

  const std::array<float, 9> m = dyeCrosstalkMatrix(2.0, 0.5, 0.5, 0.5);
  // The matrix is stored row by row, entry 3 * row + column. The sum of 1 per row is what keeps
  // greys neutral and has to hold after the limit has acted.
  for (int row = 0; row < 3; ++row) EXPECT_NEAR(m[3 * row] + m[3 * row + 1] + m[3 * row + 2], 1.0f, 1e-4f);
  EXPECT_NEAR(m[4], 20.0f, 1e-3f);  // 1 / 0.05: the green row at its limit
  // Where the sums stay positive the matrix is the plain one.
  const std::array<float, 9> mild = dyeCrosstalkMatrix(1.5, 0.2, 0.2, 0.2);
  // Entry 3 is the red column of the green row. Purity 1.5 turns an impurity of 0.2 into -0.5 *
  // 0.2 = -0.1, the row sums to 1 - 0.1 - 0.1 = 0.8, and the division by that sum gives -0.125.
  EXPECT_NEAR(mild[3], -0.1f / 0.8f, 1e-6f);
}

// ---- primary mixer ------------------------------------------------------------

TEST_F(FilmPrintTest, PrimaryMixerHsv) {
  // A primary's setting acts fully at its own hue and fades to nothing at its neighbours, which is
  // why green ignores hueR. Hue 30 lies midway between red and yellow, gets half of the 30 degrees
  // and lands on hue 45, so green rises from 0.5 to 0.75. Cyan without saturation turns white
  // because HSV keeps the value at 1. Greys have no hue to look up and come back unchanged in both
  // modes.
  const struct {
    Params params;
    Rgb in;
    Rgb out;
  } cases[] = {
      {{{"hueR", 30.0}}, {1.0f, 0.0f, 0.0f}, {1.0f, 0.5f, 0.0f}},
      {{{"hueR", 30.0}}, {0.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 0.0f}},
      {{{"hueR", 30.0}}, {1.0f, 0.5f, 0.0f}, {1.0f, 0.75f, 0.0f}},  // hue 30 moves 15 degrees
      {{{"satC", 0.0}}, {0.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}},
      {{{"satC", 0.0}}, {0.0f, 0.8f, 0.4f}, {0.4f, 0.8f, 0.6f}},  // hue 150: half its saturation
      {{{"hueM", 20.0}, {"hueR", -20.0}}, {1.0f, 0.0f, 0.5f}, {1.0f, 0.0f, 0.5f}},  // hue 330: the mean, 0
      {{{"satR", 3.0}, {"hueR", 50.0}}, {0.3f, 0.3f, 0.3f}, {0.3f, 0.3f, 0.3f}},
      {{{"satR", 3.0}, {"hueR", 50.0}, {"mode", 1LL}}, {0.3f, 0.3f, 0.3f}, {0.3f, 0.3f, 0.3f}},
      {{{"satR", 3.0}, {"mode", 1LL}}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.front().first);
    expectRgb(runPixel("velto.color.primarymixer", c.in, c.params), c.out, 1e-5f);
  }
}

TEST_F(FilmPrintTest, PrimaryMixerOklchScalesChromaAtRed) {
  // The pixel sits exactly on red's OKLCh hue, so satR acts with full weight and the chroma goes
  // from 0.1 to 0.05, while lightness and hue must stay.
  const Rgb in = fromOklch({0.6f, 0.1f, toOklch({1, 0, 0})[2]});
  const Rgb lch = toOklch(runPixel("velto.color.primarymixer", in, {{"mode", 1LL}, {"satR", 0.5}}));
  const Rgb before = toOklch(in);
  EXPECT_NEAR(lch[0], before[0], 1e-4f);
  EXPECT_NEAR(lch[1], 0.05f, 1e-4f);
  // The hue is in degrees, so its tolerance is wider than those of lightness and chroma.
  EXPECT_NEAR(lch[2], before[2], 1e-2f);
}

// The mixer's former rule for one pixel, kept as the reference: the pixel
// through the converter, its hue and chroma through the two hue tables.
Rgb mixPixel(const ColorSpaceConverter& converter, const HueKeyedTable& hue, const HueKeyedTable& saturation,
             const Rgb& in) {
  const ColorSpaceInfo& info = colorSpaceInfo(converter.space);
  float p[3] = {0.0f, 0.0f, 0.0f};
  converter.fromLinearRgb(in.data(), p);
  // Written as a negated comparison so that a NaN chroma also returns the pixel as it came in;
  // with <= it would go on into the table lookups.
  if (!(p[info.chromaChannel] > 0.0001f)) return in;
  // The hue is saved first because both tables must be sampled at the incoming hue. Reading p
  // again after the shift would take the saturation of the neighbouring colour.
  const float h = p[info.hueChannel];
  // The sum is not wrapped: hue 350 plus 20 goes on as 370, and the converter has to cope with
  // angles outside 0 to 360.
  p[info.hueChannel] = h + sampleHueTable(hue, h);
  p[info.chromaChannel] *= sampleHueTable(saturation, h);
  Rgb out{};
  converter.toLinearRgb(p, out.data());
  return out;
}

// The mixer against its former per-pixel rule, bit for bit, on rows of 1 to
// 300 pixels (every remainder of a group of eight, a tile's width and one
// either side, two tiles across) with three and four channels, and images of
// one and two channels handed on as they are: the primaries and colours a
// hair either side of their hues, ties of the largest channels and hues on
// the borders of HSV's sectors, greys and chromas on both sides of the
// 0.0001 limit, -0, subnormals, NaN and infinities in each channel, negative
// and huge values, alpha 0 and NaN, under settings that move hues past 0 and
// 360, onto sector borders and beyond the sliders.
TEST_F(FilmPrintTest, PrimaryMixerRowsMatchThePixelRule) {
  // The settings and pixels below are meant to reach edge cases in the arithmetic, so the expected
  // values come from mixPixel() and not from literals.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kTiny = std::numeric_limits<float>::denorm_min();
  const std::vector<std::array<float, 4>> special = {
      {1.0f, 0.0f, 0.0f, 1.0f},      {1.0f, 1.0f, 0.0f, 0.0f},       {0.0f, 1.0f, 0.0f, 0.5f},
      {0.0f, 1.0f, 1.0f, 1.0f},      {0.0f, 0.0f, 1.0f, kNaN},       {1.0f, 0.0f, 1.0f, -0.0f},
      {1.0f, 1e-7f, 0.0f, 1.0f},     {1.0f, 0.0f, 1e-7f, 1.0f},      {1e-7f, 1.0f, 0.0f, 1.0f},
      {0.0f, 1.0f, 1e-7f, 1.0f},     {0.3f, 0.3f, 0.3f, 1.0f},       {0.3f, 0.3f, 0.30003f, 1.0f},
      {0.3f, 0.30004f, 0.3f, 1.0f},  {0.5f, 0.49995f, 0.5f, 1.0f},  {0.0f, 0.0f, 0.0f, 0.0f},
      {-0.0f, -0.0f, -0.0f, 1.0f},   {-0.0f, 0.0f, 0.5f, 1.0f},     {kTiny, 0.0f, 0.0f, 1.0f},
      {1e-39f, 2e-39f, 0.0f, 1.0f},  {kNaN, 0.5f, 0.2f, 1.0f},      {0.5f, kNaN, 0.2f, 1.0f},
      {0.5f, 0.2f, -kNaN, 1.0f},     {kInf, 0.5f, 0.2f, 1.0f},      {0.5f, -kInf, 0.2f, 1.0f},
      {kInf, kInf, kInf, 1.0f},      {-0.4f, 0.6f, 1.3f, 1.0f},     {-1.0f, -0.5f, -0.2f, 1.0f},
      {3e38f, 1.0f, -3e38f, 1.0f},   {1e-30f, 3e-30f, 2e-30f, 1.0f}, {0.9f, 0.2f, 0.6f, 1.0f},
      {0.8f, 0.8f, 0.2f, 1.0f},      {0.2f, 0.8f, 0.8f, 1.0f},       {0.8f, 0.2f, 0.8f, 1.0f},
      {0.6f, 0.3f, 0.0f, 1.0f},      {0.0f, 0.6f, 0.3f, 1.0f},       {0.3f, 0.0f, 0.6f, 1.0f},
      {0.5f, 0.5f, 0.50000006f, 1.0f}, {0.5f, 0.49999997f, 0.5f, 1.0f}, {kInf, kInf, 0.0f, 1.0f},
      {kInf, 0.0f, kInf, 1.0f},      {-kInf, 0.2f, 0.1f, 1.0f},     {-0.0f, 0.0f, -0.0f, 1.0f},
  };
  // Primaries missing from a set keep shift 0 and factor 1. In the last set hueR 60 moves pure red
  // from hue 0 to exactly 60, a sector border of HSV.
  const Params settings[] = {
      {{"hueR", 20.0}, {"satC", 0.5}},
      {{"hueR", -50.0}, {"hueY", 50.0}, {"hueG", 35.0}, {"hueC", -20.0}, {"hueB", 50.0}, {"hueM", -45.0},
       {"satR", 3.0}, {"satY", 0.0}, {"satG", 1.5}, {"satC", 0.25}, {"satB", 2.0}, {"satM", 0.7}},
      {{"hueM", 400.0}, {"hueR", -700.0}, {"satB", -1.0}},
      {{"hueR", 60.0}, {"hueY", -60.0}, {"hueG", 60.0}, {"hueC", -60.0}, {"hueB", 60.0}, {"hueM", 60.0},
       {"satG", 0.0}},
  };
  for (long long mode : {0LL, 1LL}) {
    // The node's mode and the reference's converter have to name the same space: mode 0 is HSV,
    // converter 1, and mode 1 is OKLCh, converter 7.
    const ColorSpaceConverter converter = filmPrintConverter(mode == 1 ? 7u : 1u);
    const PrimaryHueTable hues = buildPrimaryHueTable(converter);
    for (const Params& base : settings) {
      // These starting values must equal the node's parameter defaults, because the node fills in
      // whatever a set leaves out.
      float hueValues[6] = {};
      float saturationValues[6] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
      // Runs over base and not over params, which also holds the mode. std::get<double> throws for
      // a value of another type, so the hue and saturation settings must be written as doubles.
      for (const auto& [key, value] : base) {
        for (int i = 0; i < 6; ++i) {
          if (key == std::string("hue") + kPrimarySuffixes[i]) {
            hueValues[i] = static_cast<float>(std::get<double>(value));
          }
          if (key == std::string("sat") + kPrimarySuffixes[i]) {
            saturationValues[i] = static_cast<float>(std::get<double>(value));
          }
        }
      }
      const HueKeyedTable hue = makeHueKeyedTable(hues, hueValues);
      const HueKeyedTable saturation = makeHueKeyedTable(hues, saturationValues);
      Params params = base;
      params.emplace_back("mode", mode);
      for (int channels : {1, 2, 3, 4}) {
        for (int width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 255, 256, 257, 300}) {
          SCOPED_TRACE(::testing::Message() << "mode " << mode << " " << base.size() << " settings, channels "
                                            << channels << ", width " << width);
          // Each special colour in every position of a group of eight, the
          // rest a spread of colours round the hue circle.
          const auto colour = [&](int x, int y) {
            // x * 3 does not change the remainder by 3, so the row alone decides. y * 11 leaves 0,
            // 2 and 1, which makes rows 0 and 2 special and row 1 the spread. Row 0 starts at
            // entry 0 and row 2 at entry 9; the odd offset puts an entry of this even-length list
            // on even positions in one row and odd positions in the other.
            const auto i = static_cast<std::size_t>(x * 3 + y * 11);
            if (i % 3 != 2) return special[(i / 3 + static_cast<std::size_t>(y)) % special.size()];
            // The spread steps through t = 0 to 1 in 96ths, so red rises while green falls and the
            // hue keeps moving along the row.
            const float t = static_cast<float>(i % 97) / 96.0f;
            return std::array<float, 4>{0.9f * t, 0.6f - 0.5f * t, 0.2f + 0.7f * (1.0f - t) * t, t};
          };
          // The image and the expected values both come from colour(), so the reference does not
          // depend on reading the input image back.
          const core::ImageBuffer in =
              velto::testing::makeImage(env.pool, width, 3, channels,
                                        [&](int x, int y, int c) { return colour(x, y)[static_cast<std::size_t>(c)]; });
          const NodeRun r = velto::testing::runNode(env, "velto.color.primarymixer",
                                                    {velto::testing::imageValue(env, in)}, params);
          const core::ImageBuffer* out = r.image();
          ASSERT_NE(out, nullptr);
          std::vector<float> got;
          std::vector<float> expected;
          for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < width; ++x) {
              const std::array<float, 4> c = colour(x, y);
              const Rgb mixed = mixPixel(converter, hue, saturation, {c[0], c[1], c[2]});
              for (int k = 0; k < channels; ++k) {
                const auto at = static_cast<std::size_t>(k);
                got.push_back(out->pixel(x, y, k));
                // Images of one and two channels are expected back unchanged, and so is alpha;
                // only the first three channels of a colour image go through the rule.
                expected.push_back(channels >= 3 && k < 3 ? mixed[at] : c[at]);
              }
            }
          }
          // firstDifferentSample() returns the length when nothing differs. A smaller result
          // locates the sample: it is (y * width + x) * channels + k.
          EXPECT_EQ(velto::testing::firstDifferentSample(got, expected), expected.size());
        }
      }
    }
  }
}

// ---- colour density ------------------------------------------------------------

TEST_F(FilmPrintTest, ColorDensityDarkensByHueKeepingChroma) {
  const float red = toOklch({1, 0, 0})[2];
  // The lightness is multiplied by 2^(-d * w), where w is the chroma over 0.12, at most 1. Chroma
  // 0.15 gives w = 1 and a factor of 0.5; chroma 0.06 gives w = 0.5 and 2^-0.5, about 0.707. The
  // skin range is a bell round hue 55 with a width of 16 degrees: hue 71 is one width away and
  // gets exp(-0.5), about 0.607 of the density, while hue 235 lies opposite and gets practically
  // none.
  const struct {
    Params params;
    Rgb lch;
    float factor;  // of the OKLCh lightness
  } cases[] = {
      {{{"densityR", 1.0}}, {0.6f, 0.15f, red}, 0.5f},
      {{{"densityR", 1.0}}, {0.6f, 0.06f, red}, std::exp2(-0.5f)},
      {{{"densityR", -1.0}}, {0.3f, 0.15f, red}, 2.0f},
      {{{"densitySkin", 1.0}}, {0.7f, 0.13f, 55.0f}, 0.5f},
      {{{"densitySkin", 1.0}}, {0.7f, 0.13f, 71.0f}, std::exp2(-std::exp(-0.5f))},
      {{{"densitySkin", 1.0}}, {0.5f, 0.13f, 235.0f}, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lch[2]);
    const Rgb out = toOklch(runPixel("velto.adjust.colordensity", fromOklch(c.lch), c.params));
    EXPECT_NEAR(out[0], c.lch[0] * c.factor, 2e-4f);
    EXPECT_NEAR(out[1], c.lch[1], 2e-4f);
    // The hue may differ by 0.05 degrees, since it has been through two conversions and a changed
    // lightness.
    EXPECT_NEAR(out[2], c.lch[2], 0.05f);
  }
}

TEST_F(FilmPrintTest, ColorDensitySubtractiveSaturation) {
  const Rgb in = {0.8f, 0.4f, 0.1f};
  // The geometric mean is the neutral point of the subtractive saturation: each channel is
  // multiplied by (channel / m)^s.
  const float m = std::cbrt(0.8f * 0.4f * 0.1f);
  // At s = -1 the factor m / channel turns each channel into m. At s = 1 red becomes 0.8 * 0.8 /
  // m. With an empty channel the mean uses 2 % of the largest one instead, here 0.02 * 0.5 = 0.01,
  // so m does not fall to 0 and the other two stay finite. The fourth pixel has no channel above
  // 1e-6 and is left alone, and for a grey each ratio is 1.
  const struct {
    double s;
    Rgb in;
    Rgb out;
  } cases[] = {
      {-1.0, in, {m, m, m}},
      {1.0, in, {0.64f / m, 0.16f / m, 0.01f / m}},
      {1.0, {0.5f, 0.0f, 0.2f}, {0.5f * 0.5f / std::cbrt(0.5f * 0.01f * 0.2f), 0.0f,
                                  0.2f * 0.2f / std::cbrt(0.5f * 0.01f * 0.2f)}},  // a channel of 0 stays 0
      {1.0, {0.0000005f, 0.0f, 0.0000002f}, {0.0000005f, 0.0f, 0.0000002f}},
      {0.7, {0.25f, 0.25f, 0.25f}, {0.25f, 0.25f, 0.25f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    expectRgb(runPixel("velto.adjust.colordensity", c.in, {{"subtractiveSaturation", c.s}}), c.out, 1e-5f);
  }
  // Greys stay grey under every setting.
  const Params all = {{"densityR", 1.0}, {"densityG", -1.0}, {"densitySkin", 1.0}, {"subtractiveSaturation", 1.0}};
  expectRgb(runPixel("velto.adjust.colordensity", {0.4f, 0.4f, 0.4f}, all), {0.4f, 0.4f, 0.4f}, 1e-5f);
}

// The colour density of one pixel as the node computed it pixel by pixel.
Rgb colorDensityOfPixel(const ColorSpaceConverter& cs, const HueKeyedTable& density, bool densityActive, float skin,
                        float subtractive, const float* in) {
  float r = in[0], g = in[1], b = in[2];
  if (densityActive) {
    float lch[3] = {0.0f, 0.0f, 0.0f};
    cs.fromLinearRgb(in, lch);
    // Below the limit r, g and b keep the input bits. Converting there and back would round them,
    // and the bit-for-bit comparison would fail even with a density that does nothing.
    if (lch[1] > 0.0001f) {
      float d = sampleHueTable(density, lch[2]);
      if (skin != 0.0f) {
        const float e = lch[2] - 55.0f;
        // Brings the distance into -180 to 180 degrees, so hues across 0 are measured the short
        // way: hue 350 is 295 above 55, which becomes -65.
        const float wrapped = e - 360.0f * std::round(e / 360.0f);
        d += skin * std::exp(-0.5f * wrapped * wrapped / 256.0f);
      }
      // The density fades out towards grey and reaches full strength at chroma 0.12, which avoids
      // a visible step at the chroma limit above.
      const float w = std::min(lch[1] / 0.12f, 1.0f);
      lch[0] *= std::exp2(-d * w);
      float rgb[3];
      cs.toLinearRgb(lch, rgb);
      r = rgb[0];
      g = rgb[1];
      b = rgb[2];
    }
  }
  // Taken after the density step, so the saturation sees the darkened colour. The argument order
  // decides about NaN: std::max keeps its first argument when the comparison is false, so a NaN in
  // r makes mx NaN and skips the block, while a NaN in g beside an ordinary r does not.
  const float mx = std::max(r, std::max(g, b));
  if (subtractive != 0.0f && mx > 0.000001f) {
    // The floor enters the ratios and the mean only. The channel itself is multiplied below, so a
    // channel of 0 stays 0.
    const float floor = 0.02f * mx;
    const float rp = std::max(r, floor), gp = std::max(g, floor), bp = std::max(b, floor);
    const float m = std::cbrt(rp * gp * bp);
    r *= std::pow(rp / m, subtractive);
    g *= std::pow(gp / m, subtractive);
    b *= std::pow(bp / m, subtractive);
  }
  return {r, g, b};
}

// A sample of the row images below: greys (chroma 0, which the density leaves
// alone), colours just either side of the chroma threshold, NaN, infinities,
// both zeros, subnormals, huge and negative values among ordinary colours.
float rowSample(int x, int y, int c) {
  // The hash leaves out c, so all channels of a pixel agree on the kind of sample. The
  // multiplication is unsigned and may wrap, which is well defined and gives the same image on
  // each run.
  const auto h = static_cast<std::uint32_t>((x * 131 + y * 977 + 7) * 2654435761u);
  if (c == 3) return (h >> 8) % 5 == 0 ? 0.0f : static_cast<float>((h >> 12) % 100) / 99.0f;
  // Starts at -0.1 and reaches about 1.56. The 37 per channel sets neighbouring channels about
  // 0.057 apart, so ordinary pixels are never grey.
  const float ordinary = -0.1f + 1.6f * static_cast<float>((h >> 8) % 1000 + 37 * c) / 1036.0f;
  // Four of the twelve outcomes are special, and the other eight give ordinary colours.
  switch ((h >> 20) % 12) {
    case 0: return 0.05f + static_cast<float>((h >> 4) % 90) / 100.0f;  // grey
    case 1: return 0.4f + (c == 1 ? 0.00025f : 0.0f);  // chroma just below the threshold
    case 2: return 0.4f + (c == 1 ? 0.0003f : 0.0f);   // and just above
    case 3: {
      static const float kSpecial[] = {std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity(),
                                       -0.0f,
                                       0.0f,
                                       1e-40f,
                                       -3e-39f,
                                       3e37f,
                                       -0.5f,
                                       1e-7f};
      // Just one channel of the pixel gets the special value and the others stay ordinary, so each
      // channel's handling is tried on its own.
      return c == static_cast<int>((h >> 4) % 3) ? kSpecial[(h >> 8) % 10] : ordinary;
    }
    default: return ordinary;
  }
}

// Printer lights and colour density write a row at a time, colour density
// converting rows with the OKLCh row forms and converting back only the pixels
// that pass its chroma test: every sample against the pixel rule, bit for bit,
// on rows off the vector width, across a tile edge, three and four channels.
TEST_F(FilmPrintTest, RowsMatchThePixelRuleBitForBit) {
  const ColorSpaceConverter cs = filmPrintConverter(7);
  const PrimaryHueTable hues = buildPrimaryHueTable(cs);
  // The third set has no density at all, so only the subtractive step runs and the OKLCh
  // conversion is skipped; the first two leave that step out, and the last combines everything.
  const struct {
    float density[6];
    float skin;
    float subtractive;
  } densities[] = {
      {{0.5f, 0, 0, 0, 0, 0}, 0.3f, 0.0f},
      {{1.0f, -0.4f, 0.2f, -1.0f, 0.7f, 0.3f}, 0.0f, 0.0f},
      {{0, 0, 0, 0, 0, 0}, 0.0f, 0.6f},
      {{-0.3f, 0.2f, 0, 0.8f, 0, -1.0f}, -0.9f, -0.4f},
  };
  // The sets cover exposure alone, contrast without a split, a split on green only, and contrast
  // together with a negative split.
  const struct {
    double exposure;
    double contrast;
    double splitShadows;
    long long splitChannel;
  } lights[] = {{0.5, 1.0, 0.0, 0LL}, {-1.0, 1.7, 0.0, 0LL}, {0.25, 1.0, 0.8, 2LL}, {1.0, 0.6, -0.5, 0LL}};
  for (int channels : {3, 4}) {
    for (int width : {1, 7, 8, 9, 17, 300}) {
      // The widest rows come in two lines instead of three, which keeps this bit-by-bit comparison
      // short.
      const int height = width == 300 ? 2 : 3;
      const core::ImageBuffer in = velto::testing::makeImage(env.pool, width, height, channels, rowSample);
      // Runs one node over the shared input and compares each sample with rule(), which gets a
      // single pixel as floats and returns its three colours. A rule therefore cannot depend on
      // neighbours or on the position in the row.
      const auto check = [&](const std::string& type, const Params& params, const auto& rule) {
        SCOPED_TRACE(type + " width " + std::to_string(width) + " channels " + std::to_string(channels));
        const NodeRun r = velto::testing::runNode(env, type, {velto::testing::imageValue(env, in)}, params);
        ASSERT_NE(r.image(), nullptr);
        std::vector<float> got, want;
        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) {
            float p[4] = {};
            for (int c = 0; c < channels; ++c) p[c] = in.pixel(x, y, c);
            const Rgb expected = rule(p);
            for (int c = 0; c < channels; ++c) {
              got.push_back(r.image()->pixel(x, y, c));
              want.push_back(c < 3 ? expected[static_cast<std::size_t>(c)] : p[3]);
            }
          }
        }
        const std::size_t i = velto::testing::firstDifferentSample(got, want);
        // The message is only built when the comparison fails, and then i is below the length.
        // After a match i equals the length, and got[i] would lie past the end.
        EXPECT_EQ(i, want.size()) << "sample " << i << ": " << got[i] << " against " << want[i];
      };
      for (const auto& d : densities) {
        const HueKeyedTable table = makeHueKeyedTable(hues, d.density);
        // Mirrors the node's switch: the density step counts as active when skin or any of the six
        // densities is not 0.
        bool active = d.skin != 0.0f;
        for (float v : d.density) active = active || v != 0.0f;
        // Widening a float to double is exact, so the node can get back the very bits the
        // reference uses. Decimal doubles such as 0.3 would round differently.
        Params params = {{"densitySkin", static_cast<double>(d.skin)},
                         {"subtractiveSaturation", static_cast<double>(d.subtractive)}};
        for (int k = 0; k < 6; ++k) {
          params.push_back({std::string("density") + kPrimarySuffixes[static_cast<std::size_t>(k)],
                            static_cast<double>(d.density[k])});
        }
        check("velto.adjust.colordensity", params, [&](const float* p) {
          return colorDensityOfPixel(cs, table, active, d.skin, d.subtractive, p);
        });
      }
      for (const auto& l : lights) {
        const Params params = {{"exposure", l.exposure},
                               {"contrast", l.contrast},
                               {"pointsR", 12.0},
                               {"pointsB", -7.0},
                               {"splitShadows", l.splitShadows},
                               {"splitChannel", l.splitChannel}};
        // Each factor is rounded to float before the product is formed. Multiplying in double and
        // rounding once could change the last bit.
        const float expGain = static_cast<float>(std::exp2(l.exposure));
        // 12 points are 0.3 in log10, a factor of about 1.995, and -7 points are -0.175, about
        // 0.668. Green has no points and keeps the exposure gain alone.
        const float gain[3] = {expGain * static_cast<float>(std::pow(10.0, 0.025 * 12.0)), 1.0f * expGain,
                               static_cast<float>(std::pow(10.0, 0.025 * -7.0)) * expGain};
        const float contrast = static_cast<float>(l.contrast);
        check("velto.color.printerlights", params, [&](const float* p) {
          float m[3] = {1.0f, 1.0f, 1.0f};
          if (l.splitShadows != 0.0) {
            // The lower bound keeps the logarithm finite for black and for negative luminance.
            const float l0 = std::max(0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2], 0.000001f);
            // Maps three stops below the crossover to 0 and three above to 1: 0.0225 gives
            // log2(0.125) = -3 and z = 0, while 0.18 gives z = 0.5.
            float z = (std::log2(l0 / 0.18f) + 3.0f) / 6.0f;
            z = z < 0.0f ? 0.0f : (z > 1.0f ? 1.0f : z);
            const float s = z * z * (3.0f - 2.0f * z);
            // The weight s belongs to the highlights and 1 - s to the shadows. The highlight split
            // is not set, so its amount is the literal 0.0f.
            const float splitGain = std::exp2(0.0f * s + (1.0f - s) * static_cast<float>(l.splitShadows));
            // Channel 0 selects all three, and 1 to 3 select a single one, so the loop index is
            // compared shifted by one.
            for (int i = 0; i < 3; ++i) m[i] = l.splitChannel == 0 || l.splitChannel == i + 1 ? splitGain : 1.0f;
          }
          Rgb out{};
          for (int i = 0; i < 3; ++i) {
            float v = p[i];
            // Only positive values go through pow, since a negative base with a fractional
            // exponent gives NaN. Contrast 1 skips it, because dividing by 0.18 and multiplying
            // back could change the last bit.
            if (contrast != 1.0f && v > 0.0f) v = 0.18f * std::pow(v / 0.18f, contrast);
            // The two gains are multiplied before the value. Float products depend on their
            // grouping, so regrouping this line can break the comparison in the last bit.
            out[static_cast<std::size_t>(i)] = gain[i] * m[i] * v;
          }
          return out;
        });
      }
    }
  }
}

// ---- filmic curve ------------------------------------------------------------

TEST_F(FilmPrintTest, FilmicCurve) {
  // The curve works on sRGB-encoded values, so test points are chosen there and decoded to linear
  // light for the node.
  const float quarter = decodeSrgbMirrored(0.25f);
  // Black 0.1 lifts encoded 0 to 0.1, which decodes to about 0.01002. A full midPush moves encoded
  // 0.25 to 0.5 and leaves 0 and 1 in place. Blend 0 and a zone mode with its default white tints
  // must give back the exact input, so their tolerance is 0.
  const struct {
    Params params;
    Rgb in;
    Rgb out;
    float tolerance;
  } cases[] = {
      {{{"black", 0.1}}, {0.0f, 0.0f, 0.0f}, {0.01002f, 0.01002f, 0.01002f}, 2e-5f},
      {{{"midPush", 1.0}}, {quarter, 0.0f, 1.0f}, {decodeSrgbMirrored(0.5f), 0.0f, 1.0f}, 1e-4f},
      {{{"black", 0.1}, {"blend", 0.0}}, {0.2f, 0.5f, 0.7f}, {0.2f, 0.5f, 0.7f}, 0.0f},
      {{{"zoneMode", 2LL}}, {0.2f, 0.5f, 0.7f}, {0.2f, 0.5f, 0.7f}, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.front().first);
    expectRgb(runPixel("velto.curve.filmic", c.in, c.params), c.out, c.tolerance);
  }
}

TEST_F(FilmPrintTest, FilmicCurveContinuesStraightBeyondTheUnitRange) {
  // The arguments have to equal contrast 1.5 with the node's other settings at their defaults, so
  // that this curve is the one the node uses for p.
  const FilmicCurve curve = buildFilmicCurve(1.5f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 1.0f);
  ASSERT_EQ(curve.lut.size(), 1024u);
  const Params p = {{"contrast", 1.5}};
  // The straight continuation is defined on encoded values, so the inputs are encoded here and the
  // results encoded again before comparing. Above 1 it starts from yHigh with slopeHigh, below 0
  // from yLow with slopeLow.
  const float e2 = encodeSrgbMirrored(2.0f);
  const float e4 = encodeSrgbMirrored(4.0f);
  EXPECT_NEAR(encodeSrgbMirrored(runPixel("velto.curve.filmic", {2.0f, 4.0f, -0.5f}, p)[0]),
              curve.yHigh + curve.slopeHigh * (e2 - 1.0f), 1e-4f);
  EXPECT_NEAR(encodeSrgbMirrored(runPixel("velto.curve.filmic", {2.0f, 4.0f, -0.5f}, p)[1]),
              curve.yHigh + curve.slopeHigh * (e4 - 1.0f), 1e-4f);
  EXPECT_NEAR(encodeSrgbMirrored(runPixel("velto.curve.filmic", {2.0f, 4.0f, -0.5f}, p)[2]),
              curve.yLow + curve.slopeLow * encodeSrgbMirrored(-0.5f), 1e-4f);
  // The table must not fall anywhere, or a brighter input could come out darker.
  for (std::size_t i = 1; i < curve.lut.size(); ++i) EXPECT_GE(curve.lut[i], curve.lut[i - 1]);
}

TEST_F(FilmPrintTest, FilmicHspBalanceKeepsTheBrightness) {
  const Params p = {{"zoneMode", 1LL}, {"highlightTint", core::Color{1.2f, 1.0f, 0.8f, 1.0f}}};
  // The HSP brightness, a weighted root mean square of the channels, written out here so the test
  // does not lean on the node's own formula.
  const auto hsp = [](const Rgb& c) { return std::sqrt(0.299f * c[0] * c[0] + 0.587f * c[1] * c[1] + 0.114f * c[2] * c[2]); };
  // No channel is below 1, which puts the pixel fully in the highlights, where the tint acts with
  // its whole weight.
  const Rgb in = {1.2f, 1.1f, 1.0f};
  const Rgb out = runPixel("velto.curve.filmic", in, p);
  EXPECT_NEAR(hsp(out), hsp(in), 1e-5f);
  // Tinting gives 1.2 * 1.2, 1.1 * 1.0 and 1.0 * 0.8; k then scales that colour back to the
  // brightness of the input.
  const float k = hsp(in) / hsp({1.2f * 1.2f, 1.1f, 0.8f});
  expectRgb(out, {1.44f * k, 1.1f * k, 0.8f * k}, 1e-5f);
  // Film-Print with a shadow tint on black-ish pixels tints multiplicatively.
  const Rgb dark = runPixel("velto.curve.filmic", {0.001f, 0.001f, 0.001f},
                            {{"zoneMode", 2LL}, {"shadowTint", core::Color{0.5f, 1.0f, 2.0f, 1.0f}}});
  EXPECT_LT(dark[0], 0.001f);
  // Green has a shadow tint of 1, so it has to stay put while red falls and blue rises.
  EXPECT_NEAR(dark[1], 0.001f, 1e-9f);
  EXPECT_GT(dark[2], 0.001f);
}

// ---- GPU paths ------------------------------------------------------------

TEST_F(FilmPrintTest, GpuPathsReportNotHandledWithoutABackend) {
  for (std::size_t i = 0; i < std::size(kFilmPrintIds); ++i) {
    const auto node = env.createNode(kFilmPrintIds[i]);
    velto::testing::TestEvalContext ctx(env, node->descriptor());
    ctx.setInput(0, pixelImage({0.2f, 0.3f, 0.4f}));
    // Support is still reported without a backend. Only the evaluation declines, by returning
    // false.
    EXPECT_TRUE(node->supportsGpu());
    EXPECT_FALSE(node->evaluateGpu(ctx)) << kFilmPrintIds[i];
    // Declining must leave output 0 unwritten. An empty list also counts as unwritten, and the
    // check on empty() keeps the index from running past its end.
    EXPECT_FALSE(ctx.written.empty() ? false : ctx.written[0]);
  }
}

// The word lists are floats, and integers travel in them as bit patterns. An int 1 read as a float
// is about 1.4e-45, so it must be cast back by its bits and not converted.
std::int32_t bits(float word) { return std::bit_cast<std::int32_t>(word); }

TEST(FilmPrintGpuWords, LayoutsOfTheKernelUniforms) {
  // Each field under test gets a value of its own, so two swapped words show up. The positions are
  // a contract with the kernels: moving a word here means moving it there.
  PrinterLightsConstants lights;
  lights.expGain = 2.0f;
  lights.gain[2] = 3.0f;
  lights.splitActive = true;
  lights.crossover = 0.25f;
  lights.splitHighlights = -1.0f;
  lights.splitChannel = 3;
  const std::vector<float> w = printerLightsGpuWords(lights);
  ASSERT_EQ(w.size(), 10u);
  EXPECT_EQ(w[0], 2.0f);
  EXPECT_EQ(w[4], 3.0f);
  EXPECT_EQ(bits(w[5]), 1);
  EXPECT_EQ(w[6], 0.25f);
  EXPECT_EQ(w[8], -1.0f);
  EXPECT_EQ(bits(w[9]), 3);

  const std::array<float, 9> m = dyeCrosstalkMatrix(0.0, 0.5, 0.5, 0.5);
  const std::vector<float> dye = dyeCrosstalkGpuWords(m);
  ASSERT_EQ(dye.size(), 9u);
  // At purity 0 the green row is 0.25, 0.5, 0.25, and the blue row 0.15, 0.5, 1 has the sum 1.65,
  // which gives 1 / 1.65 for its last entry.
  EXPECT_NEAR(dye[3], 0.25f, 1e-7f);
  EXPECT_NEAR(dye[4], 0.5f, 1e-7f);
  EXPECT_NEAR(dye[8], 1.0f / 1.65f, 1e-7f);

  PrimaryMixerConstants mixer{.converter = filmPrintConverter(7), .hueAxis = 2, .chromaAxis = 1};
  const PrimaryHueTable hues = buildPrimaryHueTable(mixer.converter);
  // The two tables hold different numbers, so exchanging them or shifting by one slot cannot pass
  // unnoticed.
  const float hue[6] = {10, 20, 30, 40, 50, 60};
  const float sat[6] = {1, 2, 3, 4, 5, 6};
  mixer.hue = makeHueKeyedTable(hues, hue);
  mixer.saturation = makeHueKeyedTable(hues, sat);
  const std::vector<float> mw = primaryMixerGpuWords(mixer);
  // The 52 words end in three runs of six: the angles from word 34, the hue shifts from 40 and the
  // saturations from 46. The checks at the ends of a run catch a shift in between.
  ASSERT_EQ(mw.size(), 52u);
  EXPECT_EQ(bits(mw[0]), 7);
  EXPECT_EQ(bits(mw[1]), 0);
  EXPECT_EQ(mw[4], mixer.converter.forwardF[0]);
  EXPECT_EQ(mw[21], mixer.converter.inverseF[8]);
  EXPECT_EQ(mw[22], 0.0f);
  // The axes say which component holds the hue and which the chroma; 2 and 1 are their places in
  // OKLCh.
  EXPECT_EQ(bits(mw[30]), 2);
  EXPECT_EQ(bits(mw[31]), 1);
  EXPECT_EQ(mw[32], 0.0001f);
  EXPECT_EQ(mw[34], hues.angle[0]);
  EXPECT_EQ(mw[40], 10.0f);
  EXPECT_EQ(mw[45], 60.0f);
  EXPECT_EQ(mw[46], 1.0f);
  EXPECT_EQ(mw[51], 6.0f);

  ColorDensityConstants density{.converter = filmPrintConverter(7), .densityActive = true, .skin = 0.5f,
                                .subtractive = -0.25f};
  // The mixer's hue table can be reused because both constants use converter 7, so its angles
  // belong to the same space.
  density.density = mixer.hue;
  const std::vector<float> dw = colorDensityGpuWords(density);
  // Here the angles begin at word 34 and the densities at word 40, which is six words fewer than
  // the mixer, as there is just one table of values.
  ASSERT_EQ(dw.size(), 46u);
  EXPECT_EQ(bits(dw[30]), 1);
  EXPECT_EQ(dw[31], 0.5f);
  EXPECT_EQ(dw[32], -0.25f);
  EXPECT_EQ(bits(dw[33]), 0);
  EXPECT_EQ(dw[39], hues.angle[5]);
  EXPECT_EQ(dw[45], mixer.hue.value[5]);

  FilmicConstants filmic;
  filmic.curve = buildFilmicCurve(1.2f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 1.0f);
  filmic.curveActive = true;
  filmic.zoneMode = 2;
  filmic.zoneStrength = 0.0f;
  filmic.midPush = 1.0f;
  filmic.midGain = 0.5f;
  filmic.highlightTint = {0.9f, 0.8f, 0.7f, 1.0f};
  const std::vector<float> fw = filmicGpuWords(filmic);
  ASSERT_EQ(fw.size(), 18u);
  // The first word is the length of the curve table, 1024 entries; the words here hold only its
  // end values and slopes.
  EXPECT_EQ(bits(fw[0]), 1024);
  EXPECT_EQ(bits(fw[1]), 1);
  EXPECT_EQ(bits(fw[2]), 0);  // no zone mode without strength
  EXPECT_EQ(bits(fw[3]), 1);
  EXPECT_EQ(fw[4], 0.5f);
  EXPECT_EQ(fw[5], filmic.curve.slopeLow);
  EXPECT_EQ(fw[8], filmic.curve.yHigh);
  // The last word is the tint's blue. Its alpha does not follow, so no word comes after it.
  EXPECT_EQ(fw[17], 0.7f);

  const SplitToneParams tone = makeSplitToneParams(210.0, 0.3, 45.0, 0.4, 0.0);
  const std::vector<float> sw = splitToneGpuWords(tone);
  ASSERT_EQ(sw.size(), 12u);
  EXPECT_EQ(sw[0], tone.shadowTint[0]);
  // Word 3 is a filler after the three shadow components, so that the highlight tint starts at
  // word 4 and its blue is word 6.
  EXPECT_EQ(sw[3], 0.0f);
  EXPECT_EQ(sw[6], tone.highlightTint[2]);
  EXPECT_EQ(sw[8], tone.shadowSaturation);
  EXPECT_EQ(sw[9], 0.4f);
  EXPECT_EQ(sw[10], 0.5f);
  EXPECT_EQ(sw[11], 0.0f);
}

}  // namespace
}  // namespace velto::nodes::detail
