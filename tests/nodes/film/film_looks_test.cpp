// The colour looks: split tone, duotone, colorize and solarize, each against
// values worked out by hand or by the formula applied to single pixels.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "runtime/node_register_functions.h"
#include "tests/nodes/film/film_test_pixels.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using velto::testing::expectRgb;
using velto::testing::grey;
using velto::testing::NodeRun;
using velto::testing::NodeTestEnv;
using velto::testing::Rgb;
using Params = velto::testing::FilmParams;

// GoogleTest builds a new fixture for each test, so each starts with its own environment and
// registers the four nodes again. A failed registration in SetUp keeps the test body from running.
class FilmLooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registerSplitToneNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerDuotoneNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerColorizeNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerSolarizeNode(env.nodes, env.builtin));
  }
  // Each inner vector is one pixel of a single row, so results are read back at y = 0 with x as
  // the index in the list.
  core::Value pixels(const std::vector<std::vector<float>>& values, int channels) {
    return velto::testing::pixelRow(env, values, channels);
  }
  Rgb runPixel(std::string_view type, const Rgb& rgb, const Params& params = {}) {
    return velto::testing::runPixel(env, type, rgb, params);
  }
  NodeTestEnv env;
};

// The tests that loop over this list run each look with default parameters. An id added here also
// has to be registered in SetUp.
const char* const kLookIds[] = {"velto.adjust.splittone", "velto.adjust.duotone", "velto.adjust.colorize",
                                "velto.filter.solarize"};

TEST_F(FilmLooksTest, AlphaIsKeptAndEdgeTilesAreWritten) {
  const core::ImageBuffer in = velto::testing::edgeTileImage(env);
  for (const char* id : kLookIds) {
    SCOPED_TRACE(id);
    const NodeRun r = velto::testing::runNode(env, id, {velto::testing::imageValue(env, in)}, {});
    const core::ImageBuffer* out = r.image();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->desc.channels, 4);
    for (auto [x, y] : velto::testing::kEdgeTilePixels) {
      EXPECT_EQ(out->pixel(x, y, 3), in.pixel(x, y, 3));
      EXPECT_GE(out->pixel(x, y, 0), 0.0f);
      bool changed = false;
      // One differing colour channel is enough, compared exactly. The defaults must therefore have
      // an effect at each sampled pixel, which also reveals a tile that was merely copied.
      for (int c = 0; c < 3; ++c) changed |= out->pixel(x, y, c) != in.pixel(x, y, c);
      EXPECT_TRUE(changed) << x << "," << y;
    }
  }
}

// Only the clean neighbour at x = 1 must stay finite; nothing is asked of the NaN pixel itself.
// This catches a NaN that spreads across a row.
TEST_F(FilmLooksTest, ANanPixelOrParameterStaysContained) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const char* id : kLookIds) {
    SCOPED_TRACE(id);
    const NodeRun r = velto::testing::runNode(env, id, {pixels({{nan, nan, nan}, {0.2f, 0.4f, 0.6f}}, 3)}, {});
    ASSERT_NE(r.image(), nullptr);
    for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isfinite(r.image()->pixel(1, 0, c)));
  }
  // A NaN hue arriving through a connection counts as hue 0.
  expectRgb(runPixel("velto.adjust.colorize", grey(0.18f), {{"hue", static_cast<double>(nan)}, {"saturation", 1.0}}),
            runPixel("velto.adjust.colorize", grey(0.18f), {{"hue", 0.0}, {"saturation", 1.0}}), 0.0f);
}

// ---- split tone ------------------------------------------------------------

TEST_F(FilmLooksTest, SplitTone) {
  // A negative tolerance is a marker: the out column is then ignored and the result is compared
  // with a second run. The default rows also fix the ends, as black and white must come out
  // untinted.
  const struct {
    Params params;
    Rgb in;
    Rgb out;
    float tolerance;
  } cases[] = {
      {{}, grey(0.18f), {0.246f, 0.181f, 0.048f}, 1e-3f},
      {{}, grey(0.5f), {0.622f, 0.501f, 0.224f}, 1e-3f},
      {{}, grey(0.0f), grey(0.0f), 1e-7f},
      {{}, grey(1.0f), grey(1.0f), 1e-6f},
      // Saturations above 1 act as 1; hue 360 is hue 0.
      {{{"highlightSaturation", 4.0}, {"highlightHue", 360.0}}, grey(0.5f), {0.0f, 0.0f, 0.0f}, -1.0f},
  };
  for (const auto& c : cases) {
    const Rgb out = runPixel("velto.adjust.splittone", c.in, c.params);
    if (c.tolerance >= 0.0f) {
      expectRgb(out, c.out, c.tolerance);
    } else {
      // Saturation 4 at hue 360 has to match saturation 1 at hue 0 exactly, hence the zero
      // tolerance.
      expectRgb(out, runPixel("velto.adjust.splittone", c.in, {{"highlightSaturation", 1.0}, {"highlightHue", 0.0}}),
                0.0f);
    }
  }
}

// A shadow saturation of -0.5 has to count as 0. With both saturations at zero the node has
// nothing to do and must hand back the input image itself, which the pointer comparison checks.
TEST_F(FilmLooksTest, SplitToneNeutralAndFewChannels) {
  const core::Value in = pixels({{0.3f, 0.2f, 0.1f}}, 3);
  const NodeRun neutral = velto::testing::runNode(env, "velto.adjust.splittone", {in},
                                                  {{"shadowSaturation", -0.5}, {"highlightSaturation", 0.0}});
  EXPECT_EQ(neutral.image(), velto::testing::valueImage(in));

  // One channel is red with green and blue 0, and stays one channel.
  const NodeRun one = velto::testing::runNode(env, "velto.adjust.splittone", {pixels({{0.5f}}, 1)});
  ASSERT_NE(one.image(), nullptr);
  EXPECT_EQ(one.image()->desc.channels, 1);
  // The single channel must match the red result of the pixel (0.5, 0, 0), not that of a grey 0.5.
  EXPECT_NEAR(one.image()->pixel(0, 0, 0), runPixel("velto.adjust.splittone", {0.5f, 0.0f, 0.0f})[0], 1e-7f);
}

// ---- duotone ------------------------------------------------------------

TEST_F(FilmLooksTest, Duotone) {
  // The first two rows pin the default colours, since black maps to the dark one and white to the
  // light one. Strength 0 still clips to 0..1: -0.2 becomes 0 and 1.7 becomes 1.
  const struct {
    Params params;
    Rgb in;
    Rgb out;
    float tolerance;
  } cases[] = {
      {{}, grey(0.0f), {0.02f, 0.03f, 0.09f}, 1e-6f},
      {{}, grey(1.0f), {1.0f, 0.95f, 0.85f}, 1e-6f},
      {{}, grey(8.0f), grey(1.0f), 1e-6f},  // pushed past the light colour, then clipped
      {{{"strength", 0.0}}, {-0.2f, 0.5f, 1.7f}, {0.0f, 0.5f, 1.0f}, 1e-6f},
      {{{"colorDark", core::Color{0, 0, 0, 1}}, {"colorLight", core::Color{1, 0, 0, 1}}},
       grey(0.18f),
       {decodeSrgbMirrored(encodeSrgbMirrored(0.18f)), 0.0f, 0.0f},
       1e-6f},
  };
  for (const auto& c : cases) expectRgb(runPixel("velto.adjust.duotone", c.in, c.params), c.out, c.tolerance);

  // One channel: the luma is 0.2126 r' and the ramp runs between the reds.
  const NodeRun one = velto::testing::runNode(env, "velto.adjust.duotone", {pixels({{1.0f}}, 1)});
  ASSERT_NE(one.image(), nullptr);
  // The ramp is linear in encoded values. Dark red 0.02 encodes to about 0.152, so a luma of
  // 0.2126 lands near 0.332, which decodes to about 0.090.
  const float d = encodeSrgbMirrored(0.02f);
  EXPECT_NEAR(one.image()->pixel(0, 0, 0), decodeSrgbMirrored(d + 0.2126f * (1.0f - d)), 1e-6f);
}

// ---- colorize ------------------------------------------------------------

TEST_F(FilmLooksTest, Colorize) {
  // Full red has luminance 0.2126, so grey 0.18 needs red at 0.18 / 0.2126, about 0.847, to stay
  // equally bright. That exceeds the input and comes from the scaling alone.
  const Params red = {{"hue", 0.0}, {"saturation", 1.0}};
  // Hue 500 has to give red like 360, so it is limited to the range; wrapping would give 140, a
  // green. In the half-strength row the luminance is 0.2353, so green becomes 0.1 + 0.5 * 0.2353 /
  // 0.7152, about 0.2645. Strength 0 keeps -0.2 and 3.0 unclipped, unlike duotone.
  const struct {
    Params params;
    Rgb in;
    Rgb out;
  } cases[] = {
      {red, grey(0.18f), {0.18f / 0.2126f, 0.0f, 0.0f}},
      {{{"hue", 360.0}, {"saturation", 1.0}}, grey(0.18f), {0.18f / 0.2126f, 0.0f, 0.0f}},
      {{{"hue", 500.0}, {"saturation", 1.0}}, grey(0.18f), {0.18f / 0.2126f, 0.0f, 0.0f}},
      {{{"hue", 120.0}, {"saturation", 1.0}, {"strength", 0.5}}, {0.4f, 0.2f, 0.1f},
       {0.2f, 0.1f + 0.5f * (0.2126f * 0.4f + 0.7152f * 0.2f + 0.0722f * 0.1f) / 0.7152f, 0.05f}},
      {{{"saturation", 0.0}}, {0.4f, 0.2f, 0.1f}, grey(0.2126f * 0.4f + 0.7152f * 0.2f + 0.0722f * 0.1f)},
      {{{"strength", 0.0}}, {0.4f, -0.2f, 3.0f}, {0.4f, -0.2f, 3.0f}},
  };
  for (const auto& c : cases) expectRgb(runPixel("velto.adjust.colorize", c.in, c.params), c.out, 1e-5f);

  // Luminance is kept exactly (up to float precision) at strength 1.
  const Rgb out = runPixel("velto.adjust.colorize", {0.7f, 0.3f, 0.05f}, {{"hue", 200.0}, {"saturation", 0.8}});
  // Hue 200 mixes green and blue, so this checks the scaling for a colour that is not a pure
  // primary. Both sides come to about 0.367.
  EXPECT_NEAR(0.2126f * out[0] + 0.7152f * out[1] + 0.0722f * out[2], 0.2126f * 0.7f + 0.7152f * 0.3f + 0.0722f * 0.05f,
              1e-6f);

  const NodeRun one = velto::testing::runNode(env, "velto.adjust.colorize", {pixels({{0.3f}}, 1)}, red);
  ASSERT_NE(one.image(), nullptr);
  EXPECT_NEAR(one.image()->pixel(0, 0, 0), 0.3f, 1e-6f);  // Cr · 0.2126 r / Lc with Cr = 1, Lc = 0.2126
}

// ---- solarize ------------------------------------------------------------

TEST_F(FilmLooksTest, Solarize) {
  // Threshold and inversion work on encoded values, so the cases are written in that scale and
  // decoded: encoded 0.8 turns into 0.2.
  const auto dec = [](float e) { return decodeSrgbMirrored(e); };
  // By default 0.45 stays and 0.55 is fully inverted. Encoded 0.525 is three quarters of the way
  // between them, where smoothstep gives 3 * 0.5625 - 2 * 0.421875 = 0.84375, hence about 0.483.
  // Linear 2.0 encodes to about 1.353, inverts to -0.353 and decodes to -0.102, so the result is
  // not clipped at 0.
  const struct {
    Params params;
    Rgb in;
    Rgb out;
    float tolerance;
  } cases[] = {
      {{}, {dec(0.3f), dec(0.45f), -0.5f}, {dec(0.3f), dec(0.45f), -0.5f}, 1e-6f},
      {{}, {dec(0.55f), dec(0.8f), 1.0f}, {dec(0.45f), dec(0.2f), 0.0f}, 1e-6f},
      {{}, {dec(0.5f), 2.0f, 0.0f}, {dec(0.5f), -0.102f, 0.0f}, 1e-3f},
      {{}, {dec(0.525f), 0.0f, 0.0f}, {dec(0.525f + 0.84375f * (1.0f - 1.05f)), 0.0f, 0.0f}, 1e-6f},
      // A hard switch: exactly at the threshold inverts.
      {{{"smoothing", 0.0}, {"threshold", 0.4}}, {dec(0.4f), dec(0.39f), 0.0f}, {dec(0.6f), dec(0.39f), 0.0f}, 1e-5f},
      {{{"smoothing", 0.0}, {"threshold", 0.0}}, {0.0f, dec(0.25f), 1.0f}, {1.0f, dec(0.75f), 0.0f}, 1e-5f},
  };
  for (const auto& c : cases) expectRgb(runPixel("velto.filter.solarize", c.in, c.params), c.out, c.tolerance);

  // Every channel of a two-channel image is solarised.
  const NodeRun two = velto::testing::runNode(env, "velto.filter.solarize", {pixels({{1.0f, dec(0.2f)}}, 2)});
  ASSERT_NE(two.image(), nullptr);
  EXPECT_NEAR(two.image()->pixel(0, 0, 0), 0.0f, 1e-6f);
  EXPECT_NEAR(two.image()->pixel(0, 0, 1), dec(0.2f), 1e-6f);
}

}  // namespace
}  // namespace velto::nodes::detail
