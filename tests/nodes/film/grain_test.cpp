// The grain field and the film grain node against references computed here
// from the noise, the tone weight and the grain formula.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/gaussian_blur.h"
#include "nodes/film/grain_field.h"
#include "nodes/film/grain_presets.h"
#include "nodes/filter/gaussian_kernel.h"
#include "tests/nodes/film/film_test_support.h"

namespace velto::nodes::detail {
namespace {

using namespace film_test;

// ---- Grain field -------------------------------------------------------------

TEST(GrainField, LatticeValuesOfSeedZero) {
  // These constants pin the values of seed 0 at lattice points (0, 0) and (1, 0), one per channel
  // and to six decimals, hence the 1e-6 tolerance. The other tests take their expectations from
  // the same noise functions, so a change in how the values are generated would show here first.
  const float at00[3] = {-0.370354f, 0.268792f, -0.125277f};
  const float at10[3] = {-0.180721f, -0.359824f, -0.112927f};
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(grainLatticeValue(0, 0, 0, c), at00[c], 1e-6) << c;
    EXPECT_NEAR(grainLatticeValue(0, 1, 0, c), at10[c], 1e-6) << c;
    // Size 1 and below: one lattice value per pixel.
    EXPECT_EQ(grainNoise(0, c, 0, 0, 1.0), grainLatticeValue(0, 0, 0, c));
    // The channel sits in different places: grainLatticeValue takes seed, x, y, channel, while
    // grainNoise takes seed, channel, x, y, size. Dividing by 0.5 would put pixel 1 on lattice
    // point 2; point 1 is expected, so a size below 1 acts like 1.
    EXPECT_EQ(grainNoise(0, c, 1, 0, 0.5), grainLatticeValue(0, 1, 0, c));
  }
}

TEST(GrainField, ValueNoiseIsBilinearOnTheLattice) {
  const long long seed = 77;
  for (int c = 0; c < 3; ++c) {
    // Size 1.5: pixel 3 lies on lattice point 2 in both directions.
    EXPECT_EQ(grainNoise(seed, c, 3, 6, 1.5), grainLatticeValue(seed, 2, 4, c));
    // Between lattice points: plain bilinear weights, in double.
    const double fx = 4 / 1.5, fy = 7 / 1.5;
    // Pixel (4, 7) lies at about (2.667, 4.667) on the lattice, so both fractions are about 0.667
    // and the four neighbours are (2, 4), (3, 4), (2, 5) and (3, 5).
    const double tx = fx - 2, ty = fy - 4;
    const double expected =
        (1 - ty) * ((1 - tx) * grainLatticeValue(seed, 2, 4, c) + tx * grainLatticeValue(seed, 3, 4, c)) +
        ty * ((1 - tx) * grainLatticeValue(seed, 2, 5, c) + tx * grainLatticeValue(seed, 3, 5, c));
    // The comparison is exact, so the sum has to stay in double and be rounded to float once, at
    // the end. Rounding intermediate terms could change the last bit.
    EXPECT_EQ(grainNoise(seed, c, 4, 7, 1.5), static_cast<float>(expected));
  }
}

// One field to generate. The name serves only as the suffix of the test's name.
struct FieldCase {
  const char* name;
  int channels;
  long long seed;
  double size;
};

class GrainFieldCases : public ::testing::TestWithParam<FieldCase> {};

// A sample may depend on nothing but seed, channel and absolute position. Comparing each one with
// a separate grainNoise call would expose a tile that counts its pixels from its own corner, since
// such a field differs beyond the first border.
TEST_P(GrainFieldCases, EverySampleIsTheNoiseOfItsAbsolutePosition) {
  const FieldCase& fc = GetParam();
  FilmEnv env;
  const auto node = env.createNode("velto.filter.filmgrain");
  testing::TestEvalContext ctx(env, node->descriptor());
  core::ImageDesc desc;
  desc.width = 300;  // tile borders at x = 256 and y = 256
  desc.height = 260;
  desc.channels = fc.channels;
  const std::optional<core::ImageBuffer> field =
      generateGrainField(ctx, node->descriptor(), desc, fc.channels, fc.seed, fc.size);
  ASSERT_TRUE(field);
  ASSERT_EQ(field->desc.channels, fc.channels);
  for (int y = 0; y < 260; ++y) {
    for (int x = 0; x < 300; ++x) {
      for (int c = 0; c < fc.channels; ++c) {
        const float v = field->pixel(x, y, c);
        ASSERT_EQ(bits(v), bits(grainNoise(fc.seed, c, x, y, fc.size))) << x << "," << y << "," << c;
        ASSERT_TRUE(v >= -0.5f && v <= 0.5f);
      }
    }
  }
  // Generating again with the same arguments must give the same content, and the next seed a
  // different one. The second check catches a seed that is ignored, which the first cannot.
  const std::optional<core::ImageBuffer> again =
      generateGrainField(ctx, node->descriptor(), desc, fc.channels, fc.seed, fc.size);
  EXPECT_EQ(again->contentHash(), field->contentHash());
  const std::optional<core::ImageBuffer> other =
      generateGrainField(ctx, node->descriptor(), desc, fc.channels, fc.seed + 1, fc.size);
  EXPECT_NE(other->contentHash(), field->contentHash());
}

// The sizes fall on both sides of 1. At 1.0 and 0.6 a pixel takes one lattice value; at 1.5 and
// 7.3 it is interpolated, so pixel 299 at size 7.3 lies at about 40.96, between points 40 and 41.
INSTANTIATE_TEST_SUITE_P(Fields, GrainFieldCases,
                         ::testing::Values(FieldCase{"WhiteRgb", 3, 0, 1.0}, FieldCase{"ValueNoiseRgb", 3, 5, 1.5},
                                           FieldCase{"CoarseGrey", 1, 9999, 7.3},
                                           FieldCase{"FineTwoChannels", 2, 42, 0.6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GrainField, SofteningBelowHalfAPixelReturnsTheFieldItself) {
  FilmEnv env;
  const auto node = env.createNode("velto.filter.filmgrain");
  testing::TestEvalContext ctx(env, node->descriptor());
  core::ImageDesc desc;
  desc.width = 40;
  desc.height = 30;
  desc.channels = 3;
  const core::ImageBuffer field = *generateGrainField(ctx, node->descriptor(), desc, 3, 1, 1.5);
  // blurGrainField returns a pointer to either the field or this buffer, which it fills only when
  // it blurs. Both must therefore outlive the returned pointer.
  core::ImageBuffer scratch;
  // The defaults: 0.75 × 0.4 × 1.5 = 0.45 lies below 0.5.
  EXPECT_EQ(grainSoftening(0.75 * 0.4 * 1.5), 0.0);
  // Pointer equality shows that no copy was made. A softening of zero and one that is not a number
  // take the same way out.
  EXPECT_EQ(blurGrainField(grainSoftening(0.45), ctx, node->descriptor(), field, scratch), &field);
  EXPECT_EQ(blurGrainField(0.0, ctx, node->descriptor(), field, scratch), &field);
  EXPECT_EQ(blurGrainField(std::nan(""), ctx, node->descriptor(), field, scratch), &field);
  // Grain size 8, softness 1: sigma 6, a Gaussian of standard deviation 3
  // reaching 9 pixels.
  const core::ImageBuffer* blurred = blurGrainField(grainSoftening(0.75 * 1.0 * 8.0), ctx, node->descriptor(), field, scratch);
  ASSERT_EQ(blurred, &scratch);
  // The standard deviation is half of sigma and the reach three times the deviation: 6 gives 3 and
  // 9. The hashes must be equal, so the kernel has to match this one exactly.
  const core::ImageBuffer expected = applyGaussianBlur(ctx, field, sampledGaussianKernel(3.0, 9), 9);
  EXPECT_EQ(blurred->contentHash(), expected.contentHash());
  EXPECT_FALSE(ctx.errorSet);
}

// ---- Film grain node -----------------------------------------------------------

struct GrainCase {
  const char* name;
  Params params;
  float scale;
  // What the node must then use.
  long long seed;
  double size;  // in pixels of the rendered image
  // In these cases this is the pixel size capped at 1: size 1.5 gives 1, size 0.75 gives 0.75.
  float amount;
  // The weighting: 0 uniform, 1 midtones, 2 shadows, 3 highlights.
  long long mode;
  // How far each channel moves from the first channel's noise towards its own: 0 gives all
  // channels the same grain, 1 gives each its own.
  float colorGrain;
  float strength;
};

class FilmGrainCases : public ::testing::TestWithParam<GrainCase> {};

TEST_P(FilmGrainCases, MatchesTheGrainFormulaOnUnblurredGrain) {
  const GrainCase& gcase = GetParam();
  for (int channels = 1; channels <= 4; ++channels) {
    FilmEnv env;
    const core::ImageBuffer in = testPicture(env.pool, 300, 260, channels);
    const testing::NodeRun run =
        testing::runNode(env, "velto.filter.filmgrain", {testing::imageValue(env, in)}, gcase.params, gcase.scale);
    ASSERT_FALSE(run.ctx->errorSet) << run.ctx->error;
    const core::ImageBuffer* out = run.image();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->desc.channels, channels);
    core::ImageDesc desc = in.desc;
    // Alpha gets no noise, so the reference field has at most three channels even for a picture
    // with four.
    desc.channels = std::min(channels, 3);
    // This field is never blurred, so a case fits here only if its softening stays below half a
    // pixel. The defaults give 0.45; the highlights case gives 0.75 × 0.4 × 0.5 = 0.15.
    const core::ImageBuffer field = *generateGrainField(*run.ctx, run.node->descriptor(), desc, desc.channels,
                                                        gcase.seed, gcase.size);
    // Steps of three still test rows on both sides of the tile border at 256, namely 255 and 258,
    // and each tested row crosses the vertical border.
    for (int y = 0; y < 260; y += 3) {
      for (int x = 0; x < 300; ++x) {
        for (int c = 0; c < channels; ++c) {
          const float expected = grainedSample(in, field, x, y, c, gcase.amount, gcase.mode, gcase.colorGrain,
                                               gcase.strength);
          ASSERT_EQ(bits(out->pixel(x, y, c)), bits(expected)) << channels << ": " << x << "," << y << "," << c;
        }
      }
    }
  }
}

// The values after the scale are what the node should end up with, not what it was given. The
// preset case passes weighting 1 and colour grain 1.0 but expects 0 and 0.1, while its seed of 12
// is kept.
INSTANTIATE_TEST_SUITE_P(
    Grain, FilmGrainCases,
    ::testing::Values(
        // Defaults: midtone-weighted value noise of 1.5 pixels, unblurred.
        GrainCase{"Defaults", {}, 1.0f, 0, 1.5, 1.0f, 1, 0.2f, 0.25f},
        // Render scale 0.5 turns 1.5-pixel grain into white noise at 0.75.
        GrainCase{"HalfScale", {{"strength", 0.8}}, 0.5f, 0, 0.75, 0.75f, 1, 0.2f, 0.8f},
        // Ektachrome E100 weights uniformly whatever the weighting says.
        GrainCase{"PresetEktachrome", {{"preset", 8LL}, {"weighting", 1LL}, {"seed", 12LL}, {"colorGrain", 1.0}},
                  1.0f, 12, 0.7f, 0.7f, 0, 0.1f, 0.25f},
        GrainCase{"ShadowsSeeded", {{"weighting", 2LL}, {"seed", 3LL}, {"softness", 0.0}, {"grainSize", 3.0}}, 1.0f,
                  3, 3.0, 1.0f, 2, 0.2f, 0.25f},
        GrainCase{"HighlightsFullColour",
                  {{"weighting", 3LL}, {"colorGrain", 1.0}, {"strength", 1.0}, {"grainSize", 0.5}}, 1.0f, 0, 0.5,
                  0.5f, 3, 1.0f, 1.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FilmGrain, StrengthZeroHandsOnTheInputValue) {
  FilmEnv env;
  const core::Value in = testing::imageValue(env, testPicture(env.pool, 20, 10, 4));
  const testing::NodeRun run = testing::runNode(env, "velto.filter.filmgrain", {in}, {{"strength", 0.0}});
  // Compares the holders and not the pixels: the input value itself has to come out.
  EXPECT_EQ(run.output().holder, in.holder);
}

TEST(FilmGrain, UniformFullColourGrainOnGreyIsAQuarterOfTheNoise) {
  FilmEnv env;
  const core::Value in = testing::imageValue(env, greyPicture(env.pool, 300, 260, 4, 0.5f));
  // Size 1 without softness leaves one lattice value per pixel, so the expected picture needs no
  // field. Pixel (0, 0) of the first channel has noise −0.370354 and becomes 0.5 − 0.0926 =
  // 0.4074.
  const testing::NodeRun run = testing::runNode(
      env, "velto.filter.filmgrain", {in},
      {{"grainSize", 1.0}, {"softness", 0.0}, {"colorGrain", 1.0}, {"weighting", 0LL}, {"strength", 1.0}});
  const core::ImageBuffer* out = run.image();
  ASSERT_NE(out, nullptr);
  for (int y = 0; y < 260; y += 7) {
    for (int x = 0; x < 300; ++x) {
      for (int c = 0; c < 3; ++c) {
        // n0 + 1 × (nc − n0) is nc up to the rounding of the difference.
        ASSERT_NEAR(out->pixel(x, y, c), 0.5f + 0.25f * grainLatticeValue(0, x, y, c), 6e-8) << x << "," << y;
      }
      ASSERT_EQ(out->pixel(x, y, 3), 0.25f);
    }
  }
}

TEST(FilmGrain, MonochromePresetGivesEveryChannelTheSameGrain) {
  FilmEnv env;
  // Tri-X: colour grain 0 whatever the parameter says; its grain (2 pixels,
  // softness 0.35: sigma 0.525) is softened.
  const core::Value in = testing::imageValue(env, greyPicture(env.pool, 70, 60, 3, 0.3f));
  const testing::NodeRun run =
      testing::runNode(env, "velto.filter.filmgrain", {in}, {{"preset", 1LL}, {"colorGrain", 1.0}});
  const core::ImageBuffer* out = run.image();
  ASSERT_NE(out, nullptr);
  // Three equal channels would also come from a node that does nothing, so at least one pixel has
  // to differ from the input grey.
  bool grained = false;
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 70; ++x) {
      ASSERT_EQ(out->pixel(x, y, 1), out->pixel(x, y, 0));
      ASSERT_EQ(out->pixel(x, y, 2), out->pixel(x, y, 0));
      grained |= out->pixel(x, y, 0) != 0.3f;
    }
  }
  EXPECT_TRUE(grained);
}

TEST(FilmGrain, RepeatsBitForBitAndChangesWithTheSeed) {
  FilmEnv env;
  const core::Value in = testing::imageValue(env, testPicture(env.pool, 300, 260, 4));
  // Size 4 with softness 1 gives a sigma of 0.75 × 1 × 4 = 3, so this also covers the blurred
  // path. The hash is taken inside the return statement because the image is reached through a
  // temporary run.
  const auto run = [&](long long seed) {
    return testing::runNode(env, "velto.filter.filmgrain", {in}, {{"seed", seed}, {"grainSize", 4.0}, {"softness", 1.0}})
        .image()
        ->contentHash();
  };
  EXPECT_EQ(run(0), run(0));
  EXPECT_NE(run(0), run(1));
}

TEST(FilmGrain, PresetsAreTheFilmStocksGrain) {
  const auto& stocks = filmStocks();
  // The loop indexes both tables with one counter, so unequal lengths must stop the test here.
  ASSERT_EQ(stocks.size(), kGrainPresets.size());
  for (std::size_t i = 0; i < stocks.size(); ++i) {
    EXPECT_EQ(stocks[i].grainSize, kGrainPresets[i].grainSize) << i;
    EXPECT_EQ(stocks[i].grainSoftness, kGrainPresets[i].softness) << i;
    EXPECT_EQ(stocks[i].colorGrain, kGrainPresets[i].colorGrain) << i;
    EXPECT_EQ(stocks[i].grainWeighting, kGrainPresets[i].weighting) << i;
  }
  // A few rows as the stock table lists them.
  EXPECT_EQ(kGrainPresets[0].grainSize, 2.0f);
  EXPECT_EQ(kGrainPresets[3].colorGrain, 0.15f);
  EXPECT_EQ(kGrainPresets[7].weighting, 0);
  EXPECT_EQ(kGrainPresets[8].softness, 0.35f);
}

TEST(FilmGrain, UnusableSizesNeverReachAConversion) {
  FilmEnv env;
  const core::ImageBuffer picture = testPicture(env.pool, 40, 30, 4);
  const core::Value in = testing::imageValue(env, picture);
  // A grain size that is not a number gives no grain.
  const testing::NodeRun nan =
      testing::runNode(env, "velto.filter.filmgrain", {in}, {{"grainSize", std::nan("")}, {"softness", 1.0}});
  ASSERT_FALSE(nan.ctx->errorSet) << nan.ctx->error;
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      for (int c = 0; c < 4; ++c) ASSERT_EQ(nan.image()->pixel(x, y, c), picture.pixel(x, y, c));
    }
  }
  // A render scale of 1e30 asks for a blur far beyond any image: refused.
  const testing::NodeRun huge = testing::runNode(env, "velto.filter.filmgrain", {in}, {}, 1e30f);
  EXPECT_TRUE(huge.ctx->errorSet);
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the message and leaves its remainder open.
  EXPECT_EQ(huge.ctx->error.rfind("Weichzeichnungsradius ", 0), 0u) << huge.ctx->error;
  // A refused run must leave its output unwritten, not hand on a partial picture.
  EXPECT_FALSE(huge.ctx->written[0]);
}

}  // namespace
}  // namespace velto::nodes::detail
