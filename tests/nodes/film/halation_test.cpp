// The halation node against a reference built here from the bright pass, the
// shared direct Gaussian at each level and the composite.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/gaussian_blur.h"
#include "core/planes.h"
#include "nodes/film/halation_levels.h"
#include "nodes/filter/gaussian_kernel.h"
#include "tests/nodes/film/film_test_support.h"

namespace velto::nodes::detail {
namespace {

using namespace film_test;

// The settings of one case, used for both the node and the reference. Designated initialisers in
// the case list must follow the order of these fields, so moving a field can break them.
struct Halation {
  double threshold = 0.75, radius = 20, spread = 2, hue = 15, tint = 0.85, intensity = 0.5, tintMix = 1,
         softness = 0, bloom2Intensity = 0, bloom2Radius = 120;
};

// Passes all ten settings explicitly, so the comparison with the reference does not depend on the
// node's own defaults.
Params paramsOf(const Halation& h) {
  return {{"threshold", h.threshold}, {"radius", h.radius},       {"spread", h.spread},
          {"hue", h.hue},             {"tint", h.tint},           {"intensity", h.intensity},
          {"tintMix", h.tintMix},     {"softness", h.softness},   {"bloom2Intensity", h.bloom2Intensity},
          {"bloom2Radius", h.bloom2Radius}};
}

// The node's result computed the long way, every blur direct.
core::ImageBuffer reference(FilmEnv& env, testing::TestEvalContext& ctx, const Halation& h,
                            const core::ImageBuffer& in, float scale) {
  const int w = in.desc.width, ht = in.desc.height, n = in.desc.channels;
  const float tintMix = std::clamp(static_cast<float>(h.tintMix), 0.0f, 1.0f);
  // With the full tint only the glow's luminance matters and one plane is enough. Any lower mix
  // keeps some of the picture's own colour and needs three.
  const bool colour = tintMix < 1.0f;
  const int p = colour ? 3 : 1;
  const std::vector<float> lum = extractLuminancePlane(ctx, in);
  const float thr = static_cast<float>(h.threshold);
  const core::ImageBuffer bright = testing::makeImage(env.pool, w, ht, p, [&](int x, int y, int c) {
    const float l = lum[static_cast<std::size_t>(y * w + x)];
    // The knee is half the threshold but at least 0.05, which keeps the division below from
    // reaching zero at threshold 0. Threshold 0.75 gives a ramp from 0.375 to 1.125; luminance
    // 0.75 is its middle, so t and the smoothstep are 0.5 and v is 0.375.
    const float k = std::max(0.5f * thr, 0.05f);
    const float t = std::clamp((l - (thr - k)) / ((thr + k) - (thr - k)), 0.0f, 1.0f);
    const float v = l * (t * t * (3.0f - 2.0f * t));
    if (!colour) return v;
    // Scaling the channels by v / l keeps their proportions. Near black the ratio is set to 0 to
    // avoid dividing by zero.
    const float ratio = l > 1e-6f ? v / l : 0.0f;
    // A picture with fewer than three channels repeats its first one in place of the missing ones.
    return ratio * in.pixel(x, y, c < n ? c : 0);
  });
  const auto level = [&](double radius) {
    // The radius is given for scale 1 and the standard deviation is half of it. Radius 20 gives
    // sigma 10 and a reach of 30 pixels; radius 0 gives a reach of 0 and the bright pass is used
    // unblurred.
    const double sigma = radius * scale * 0.5;
    const int r = static_cast<int>(std::ceil(3 * sigma));
    return r < 1 ? bright : applyGaussianBlur(ctx, bright, sampledGaussianKernel(sigma, r), r);
  };
  // The three main levels are summed in a and the second bloom in b, because each sum has its own
  // intensity in the composite.
  std::vector<float> a(static_cast<std::size_t>(w * ht * p), 0.0f), b(a.size(), 0.0f);
  const auto accumulate = [&](const core::ImageBuffer& im, float weight, std::vector<float>& acc) {
    for (int y = 0; y < ht; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < p; ++c) {
          float& s = acc[static_cast<std::size_t>((y * w + x) * p + c)];
          // fma rounds once per added level, where a separate product and sum would round twice.
          s = std::fma(weight, im.pixel(x, y, c), s);
        }
  };
  const float soft = std::clamp(static_cast<float>(h.softness), -1.0f, 1.0f);
  if (h.intensity > 0) {
    // Softness moves weight from the narrowest level to the widest while the total stays 1: at 0
    // the weights are 0.5, 0.3 and 0.2, at 0.5 they are 0.4, 0.3 and 0.3.
    accumulate(level(h.radius), static_cast<float>(0.5 - 0.2 * soft), a);
    accumulate(level(h.radius * h.spread), 0.3f, a);
    accumulate(level(h.radius * h.spread * h.spread), static_cast<float>(0.2 + 0.2 * soft), a);
  }
  if (h.bloom2Intensity > 0) accumulate(level(h.bloom2Radius), 1.0f, b);
  const std::array<float, 3> tint = halationTint(h.hue, h.tint);
  const float intensity = static_cast<float>(h.intensity), b2 = static_cast<float>(h.bloom2Intensity);
  return testing::makeImage(env.pool, w, ht, n, [&](int x, int y, int c) {
    // Alpha receives no glow.
    if (c >= 3) return in.pixel(x, y, c);
    float g[3];
    for (int k = 0; k < p; ++k) {
      const std::size_t i = static_cast<std::size_t>((y * w + x) * p + k);
      g[k] = intensity * a[i];
      if (b2 > 0) g[k] = g[k] + b2 * b[i];
    }
    if (!colour) return in.pixel(x, y, c) + g[0] * tint[static_cast<std::size_t>(c)];
    // The mix splits the glow: its luminance is tinted and weighted by tintMix, and the rest is
    // added in the glow's own colour.
    const float luma = tintMix * (0.2126f * g[0] + 0.7152f * g[1] + 0.0722f * g[2]);
    return in.pixel(x, y, c) + luma * tint[static_cast<std::size_t>(c)] + (1.0f - tintMix) * g[c];
  });
}

struct HalationCase {
  const char* name;
  Halation h;
  float scale;
  int width;
  int height;
};

class HalationCases : public ::testing::TestWithParam<HalationCase> {};

TEST_P(HalationCases, AddsTheTintedMultiLevelGlow) {
  const HalationCase& hc = GetParam();
  for (int channels = 1; channels <= 4; ++channels) {
    // A new environment for each channel count keeps the runs independent of each other.
    FilmEnv env;
    const core::ImageBuffer in = testPicture(env.pool, hc.width, hc.height, channels);
    const testing::NodeRun run = testing::runNode(env, "velto.filter.halation", {testing::imageValue(env, in)},
                                                  paramsOf(hc.h), hc.scale);
    ASSERT_FALSE(run.ctx->errorSet) << run.ctx->error;
    const core::ImageBuffer* out = run.image();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->desc.channels, channels);
    const core::ImageBuffer expected = reference(env, *run.ctx, hc.h, in, hc.scale);
    for (int y = 0; y < hc.height; ++y) {
      for (int x = 0; x < hc.width; ++x) {
        for (int c = 0; c < channels; ++c) {
          // Alpha must come through bit for bit. The colours get a small tolerance, so the node
          // may compute its blurs by a route other than the direct one used in the reference.
          if (c == 3) {
            ASSERT_EQ(bits(out->pixel(x, y, c)), bits(in.pixel(x, y, c)));
          } else {
            ASSERT_NEAR(out->pixel(x, y, c), expected.pixel(x, y, c), 2e-5) << channels << ": " << x << "," << y << "," << c;
          }
        }
      }
    }
  }
}

// Softness −1 in the third case gives the widest level weight 0. The fourth has intensity 0, so
// only the second bloom contributes, and its reach of 180 pixels exceeds the 120 × 90 picture.
INSTANTIATE_TEST_SUITE_P(
    Settings, HalationCases,
    ::testing::Values(HalationCase{"MonoDefaults", {}, 1.0f, 300, 260},
                      HalationCase{"ColourMixHalfScale", {.tintMix = 0.4, .softness = 0.5}, 0.5f, 300, 260},
                      HalationCase{"FullColourWithSecondBloom",
                                   {.threshold = 0.3, .radius = 6, .hue = 200, .tintMix = 0.0, .softness = -1,
                                    .bloom2Intensity = 0.7, .bloom2Radius = 40},
                                   1.0f, 300, 260},
                      HalationCase{"OnlySecondBloom", {.intensity = 0, .bloom2Intensity = 1.2}, 1.0f, 120, 90},
                      // Level 3 reaches 12,000 pixels on a picture of 64.
                      HalationCase{"HugeRadius", {.threshold = 0.2, .radius = 500, .spread = 4}, 1.0f, 40, 30}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Halation, NoIntensityHandsOnTheInputValueWithoutMargin) {
  FilmEnv env;
  const core::Value in = testing::imageValue(env, testPicture(env.pool, 30, 20, 4));
  const Params off = {{"intensity", 0.0}, {"bloom2Intensity", 0.0}};
  EXPECT_EQ(testing::runNode(env, "velto.filter.halation", {in}, off).output().holder, in.holder);
  EXPECT_EQ(margin(env, "velto.filter.halation", off, 1.0f), 0);
}

// The reach is 1.5 × radius × scale for the widest level in use. By default that is the third,
// with radius 20 × 2 × 2 = 80, giving 120.
TEST(Halation, MarginIsTheWidestLevelsReach) {
  FilmEnv env;
  EXPECT_EQ(margin(env, "velto.filter.halation", {}, 1.0f), 120);
  EXPECT_EQ(margin(env, "velto.filter.halation", {{"radius", 500.0}, {"spread", 4.0}}, 1.0f), 12000);
  EXPECT_EQ(margin(env, "velto.filter.halation", {{"radius", 500.0}, {"spread", 4.0}}, 0.5f), 6000);
  EXPECT_EQ(margin(env, "velto.filter.halation", {{"bloom2Intensity", 0.5}, {"bloom2Radius", 300.0}}, 1.0f), 450);
  // With intensity 0 the three main levels drop out and the second bloom's default radius of 120
  // gives 180.
  EXPECT_EQ(margin(env, "velto.filter.halation", {{"intensity", 0.0}, {"bloom2Intensity", 0.5}}, 1.0f), 180);
  // The reach would be about 3e33, so the margin stops at the largest int instead of overflowing.
  EXPECT_EQ(margin(env, "velto.filter.halation", {{"radius", 500.0}}, 1e30f), std::numeric_limits<int>::max());
}

TEST(Halation, UnblurredGlowOnGrey) {
  FilmEnv env;
  const Params p = {{"radius", 0.0}, {"tint", 0.0}, {"tintMix", 1.0}, {"intensity", 0.5}, {"threshold", 0.75}};
  // With radius 0 the three levels are equal and their weights add up to 1. Grey 0.75 has a bright
  // pass of 0.375 and gains half of it: 0.9375. Grey 0.3 lies below the ramp's start at 0.375 and
  // stays as it is.
  for (const auto& [grey, expected] : {std::pair{0.75f, 0.9375f}, std::pair{0.3f, 0.3f}}) {
    const core::Value in = testing::imageValue(env, greyPicture(env.pool, 5, 4, 4, grey));
    const testing::NodeRun run = testing::runNode(env, "velto.filter.halation", {in}, p);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(run.image()->pixel(2, 1, c), expected, 1e-6) << grey;
    EXPECT_EQ(run.image()->pixel(2, 1, 3), 0.25f);
  }
}

TEST(Halation, OnePixelGainsIntensityTimesItsBrightPass) {
  FilmEnv env;
  const core::Value in = testing::imageValue(env, greyPicture(env.pool, 1, 1, 3, 2.0f));
  // On a single pixel no blur may change the value, however wide it is, so the levels add up to
  // the bright pass itself.
  const testing::NodeRun run = testing::runNode(env, "velto.filter.halation", {in}, {{"intensity", 1.0}, {"radius", 80.0}});
  const std::array<float, 3> t = halationTint(15.0, 0.85);
  const float l = 0.2126f * 2.0f + 0.7152f * 2.0f + 0.0722f * 2.0f;  // far above the knee: m = 1
  // The luminance is 2, so with the tint 1, 0.3625 and 0.15 the channels become 4, 2.725 and 2.3.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(run.image()->pixel(0, 0, c), 2.0f + l * t[static_cast<std::size_t>(c)], 1e-5);
}

TEST(Halation, ColourModeRepeatsTheOnlyChannel) {
  FilmEnv env;
  const core::Value in = testing::imageValue(env, greyPicture(env.pool, 3, 2, 1, 4.0f));
  const testing::NodeRun run =
      testing::runNode(env, "velto.filter.halation", {in},
                       {{"tintMix", 0.0}, {"radius", 0.0}, {"intensity", 1.0}, {"threshold", 0.1}});
  ASSERT_EQ(run.image()->desc.channels, 1);
  // Luminance 0.2126 × 4 lies above the knee, so the bright pass is the value
  // itself, added in full as its own colour.
  EXPECT_NEAR(run.image()->pixel(1, 1, 0), 8.0f, 1e-5);
}

TEST(Halation, LevelWeightsAndTint) {
  const std::array<float, 3> hard = halationLevelWeights(-1.0);
  const std::array<float, 3> soft = halationLevelWeights(1.0);
  // Softness is clamped to the range −1 to 1, so 7 must give the same weights as 1.
  const std::array<float, 3> beyond = halationLevelWeights(7.0);
  EXPECT_FLOAT_EQ(hard[0], 0.7f);
  EXPECT_FLOAT_EQ(hard[1], 0.3f);
  EXPECT_FLOAT_EQ(hard[2], 0.0f);
  EXPECT_FLOAT_EQ(soft[0], 0.3f);
  EXPECT_FLOAT_EQ(soft[1], 0.3f);
  EXPECT_FLOAT_EQ(soft[2], 0.4f);
  EXPECT_EQ(beyond, soft);
  // Hue 15 lies a quarter of the way from red to yellow: blue is 1 − 0.85 = 0.15 and green 0.15 +
  // 0.85 × 0.25 = 0.3625.
  const std::array<float, 3> defaults = halationTint(15.0, 0.85);
  EXPECT_FLOAT_EQ(defaults[0], 1.0f);
  EXPECT_FLOAT_EQ(defaults[1], 0.3625f);
  EXPECT_FLOAT_EQ(defaults[2], 0.15f);
  // Without tint the hue has no effect and the glow stays white. The next two checks want the hue
  // to wrap at 360 and NaN to count as hue 0.
  EXPECT_EQ(halationTint(123.0, 0.0), (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
  EXPECT_EQ(halationTint(0.0, 0.6), halationTint(360.0, 0.6));
  EXPECT_EQ(halationTint(std::nan(""), 0.6), halationTint(0.0, 0.6));
  EXPECT_EQ(halationTint(240.0, 1.0), (std::array<float, 3>{0.0f, 0.0f, 1.0f}));
}

TEST(Halation, UnusableSizesNeverReachAConversion) {
  FilmEnv env;
  const core::ImageBuffer picture = testPicture(env.pool, 30, 20, 3);
  const core::Value in = testing::imageValue(env, picture);
  // A radius that is not a number leaves every level unblurred.
  const testing::NodeRun nan = testing::runNode(env, "velto.filter.halation", {in}, {{"radius", std::nan("")}});
  // The run with radius 0 is the reference: NaN must give the same content without an error.
  const testing::NodeRun zero = testing::runNode(env, "velto.filter.halation", {in}, {{"radius", 0.0}});
  ASSERT_FALSE(nan.ctx->errorSet) << nan.ctx->error;
  EXPECT_EQ(nan.image()->contentHash(), zero.image()->contentHash());
  const testing::NodeRun huge = testing::runNode(env, "velto.filter.halation", {in}, {}, 1e30f);
  EXPECT_TRUE(huge.ctx->errorSet);
  EXPECT_EQ(huge.ctx->error.rfind("Weichzeichnungsradius ", 0), 0u) << huge.ctx->error;
  // As the blur is refused, no picture may be written at all.
  EXPECT_FALSE(huge.ctx->written[0]);
}

}  // namespace
}  // namespace velto::nodes::detail
