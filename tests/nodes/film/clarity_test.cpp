// The clarity node against its per-pixel gain computed here over the shared
// Gaussian base.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/gaussian_blur.h"
#include "nodes/film/wide_gaussian.h"
#include "nodes/filter/gaussian_kernel.h"
#include "tests/nodes/film/film_test_support.h"

namespace velto::nodes::detail {
namespace {

using namespace film_test;

struct Clarity {
  float amount = 0, light = 0, dark = 0, threshold = 0, halo = 0, ends = 0;
};

float smooth(float t) { return t * t * (3.0f - 2.0f * t); }

// The gain of one pixel, written out from the description of the node.
float gainOf(const Clarity& p, float detail, float y, float e) {
  const float a = std::fabs(detail);
  float m = 1.0f;
  if (p.threshold > 0.0f) {
    const float k = std::max(0.5f * p.threshold, 0.01f);
    const float t = std::clamp((a - (p.threshold - k)) / ((p.threshold + k) - (p.threshold - k)), 0.0f, 1.0f);
    m = 1.0f - smooth(t);
  }
  const float wl = smooth(std::clamp(2.0f * (e - 0.25f), 0.0f, 1.0f));
  const float g = p.amount + p.light * wl + p.dark * (1.0f - wl);
  float h = 1.0f;
  if (p.halo > 0.0f) {
    const float q = (a / (std::max(y - detail, 0.0f) + 0.05f)) * p.halo * 4.0f;
    h = 1.0f / (q * q + 1.0f);
  }
  float pe = 1.0f;
  if (p.ends > 0.0f) {
    const float v = std::min(std::clamp((e - 0.02f) / 0.12f, 0.0f, 1.0f), std::clamp((0.98f - e) / 0.12f, 0.0f, 1.0f));
    pe = 1.0f + p.ends * (smooth(v) - 1.0f);
  }
  return g * (m * (h * pe));
}

Params paramsOf(const Clarity& p, double radius) {
  return {{"radius", radius},        {"amount", double(p.amount)},    {"amountLight", double(p.light)},
          {"amountDark", double(p.dark)}, {"threshold", double(p.threshold)}, {"haloSuppress", double(p.halo)},
          {"endProtect", double(p.ends)}};
}

struct ClarityCase {
  const char* name;
  Clarity p;
  double radius;
  float scale;
};

class ClarityCases : public ::testing::TestWithParam<ClarityCase> {};

TEST_P(ClarityCases, IsAnUnsharpMaskWithThePixelsGain) {
  const ClarityCase& cc = GetParam();
  for (int channels = 1; channels <= 4; ++channels) {
    FilmEnv env;
    const core::ImageBuffer in = testPicture(env.pool, 300, 260, channels);
    const testing::NodeRun run = testing::runNode(env, "velto.filter.claritydetail", {testing::imageValue(env, in)},
                                                  paramsOf(cc.p, cc.radius), cc.scale);
    ASSERT_FALSE(run.ctx->errorSet) << run.ctx->error;
    const core::ImageBuffer* out = run.image();
    ASSERT_NE(out, nullptr);
    const double sigma = cc.radius * cc.scale * 0.5;
    const int r = static_cast<int>(std::ceil(3 * sigma));
    const core::ImageBuffer base = applyGaussianBlur(*run.ctx, in, sampledGaussianKernel(sigma, r), r);
    const int e = std::min(channels, 3);
    const double tolerance = r > kDirectGaussianRadiusLimit ? 2e-5 : 0.0;
    for (int y = 0; y < 260; y += 3) {
      for (int x = 0; x < 300; ++x) {
        float d[3] = {0, 0, 0};
        for (int c = 0; c < e; ++c) d[c] = in.pixel(x, y, c) - base.pixel(x, y, c);
        const float detail = 0.2126f * d[0] + 0.7152f * d[1] + 0.0722f * d[2];
        const float lum = e == 3 ? 0.2126f * in.pixel(x, y, 0) + 0.7152f * in.pixel(x, y, 1) + 0.0722f * in.pixel(x, y, 2)
                                 : in.pixel(x, y, 0);
        const float s = gainOf(cc.p, detail, lum, encodeSrgbMirrored(std::max(lum, 0.0f)));
        for (int c = 0; c < channels; ++c) {
          const float expected = c < e ? std::fma(s, d[c], in.pixel(x, y, c)) : in.pixel(x, y, c);
          if (tolerance == 0.0) {
            ASSERT_EQ(bits(out->pixel(x, y, c)), bits(expected)) << channels << ": " << x << "," << y << "," << c;
          } else {
            ASSERT_NEAR(out->pixel(x, y, c), expected, tolerance) << channels << ": " << x << "," << y << "," << c;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ClarityCases,
    ::testing::Values(ClarityCase{"PlainUnsharpMask", {.amount = 1.0f}, 6.0, 1.0f},
                      ClarityCase{"SoftenToTheBase", {.amount = -1.0f}, 20.0, 1.0f},
                      ClarityCase{"HighlightsAndShadows", {.light = 1.5f, .dark = -0.5f}, 10.0, 1.0f},
                      ClarityCase{"ThresholdSparesEdges", {.amount = 2.0f, .threshold = 0.05f}, 10.0, 0.5f},
                      ClarityCase{"HaloAndEnds", {.amount = 0.8f, .halo = 0.7f, .ends = 1.0f}, 8.0, 1.0f},
                      ClarityCase{"WideBaseByFft", {.amount = 0.5f, .ends = 0.3f}, 250.0, 1.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Clarity, NeutralSettingsHandOnTheInputValue) {
  FilmEnv env;
  const core::Value in = testing::imageValue(env, testPicture(env.pool, 30, 20, 4));
  const auto holder = [&](const Params& p) {
    return testing::runNode(env, "velto.filter.claritydetail", {in}, p).output().holder;
  };
  EXPECT_EQ(holder({}), in.holder);
  EXPECT_EQ(holder({{"threshold", 1.0}, {"haloSuppress", 1.0}, {"endProtect", 1.0}}), in.holder);
  EXPECT_EQ(holder({{"amount", 1.0}, {"radius", 0.0}}), in.holder);
  EXPECT_EQ(holder({{"amount", 1.0}, {"radius", std::nan("")}}), in.holder);
  EXPECT_NE(holder({{"amountDark", 0.1}}), in.holder);
}

TEST(Clarity, ToneAmountsAndEndProtectionActWhereTheyShould) {
  FilmEnv env;
  // A ramp of tones with fine texture on it.
  const core::ImageBuffer in = testing::makeImage(env.pool, 300, 40, 3, [](int x, int y, int c) {
    const float t = static_cast<float>(x) / 299.0f;
    return t * t * 1.1f + ((x + y + c) % 3 == 0 ? 0.01f : -0.01f);
  });
  const core::Value value = testing::imageValue(env, in);
  const testing::NodeRun light =
      testing::runNode(env, "velto.filter.claritydetail", {value}, {{"amountLight", 1.0}, {"radius", 4.0}});
  const testing::NodeRun ends = testing::runNode(env, "velto.filter.claritydetail", {value},
                                                 {{"amount", 1.0}, {"endProtect", 1.0}, {"radius", 4.0}});
  int changedBright = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 300; ++x) {
      const float lum = 0.2126f * in.pixel(x, y, 0) + 0.7152f * in.pixel(x, y, 1) + 0.0722f * in.pixel(x, y, 2);
      const float e = encodeSrgbMirrored(std::max(lum, 0.0f));
      for (int c = 0; c < 3; ++c) {
        if (e <= 0.25f) {
          ASSERT_EQ(light.image()->pixel(x, y, c), in.pixel(x, y, c)) << x;
        }
        if (e <= 0.02f || e >= 0.98f) {
          ASSERT_EQ(ends.image()->pixel(x, y, c), in.pixel(x, y, c)) << x;
        }
      }
      changedBright += e >= 0.75f && light.image()->pixel(x, y, 0) != in.pixel(x, y, 0);
    }
  }
  EXPECT_GT(changedBright, 100);
}

TEST(Clarity, OnePixelKeepsItsValuesInANewImage) {
  FilmEnv env;
  const core::Value in = testing::imageValue(env, greyPicture(env.pool, 1, 1, 4, 0.4f));
  const testing::NodeRun run = testing::runNode(env, "velto.filter.claritydetail", {in}, {{"amount", 2.0}});
  ASSERT_NE(run.output().holder, in.holder);
  // The kernel sums to 1 up to float rounding.
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(run.image()->pixel(0, 0, c), c == 3 ? 0.25f : 0.4f, 1e-6);
}

TEST(Clarity, MarginIsTheBlurReachEvenWithoutAmounts) {
  FilmEnv env;
  EXPECT_EQ(margin(env, "velto.filter.claritydetail", {}, 1.0f), 30);
  EXPECT_EQ(margin(env, "velto.filter.claritydetail", {{"radius", 500.0}}, 0.5f), 375);
  EXPECT_EQ(margin(env, "velto.filter.claritydetail", {{"radius", 7.0}, {"amount", 1.0}}, 0.5f), 6);
  EXPECT_EQ(margin(env, "velto.filter.claritydetail", {{"radius", 0.0}}, 1.0f), 0);
  EXPECT_EQ(margin(env, "velto.filter.claritydetail", {{"radius", 20.0}}, 1e30f), std::numeric_limits<int>::max());
}

TEST(Clarity, UnusableRenderScaleIsRefused) {
  FilmEnv env;
  const core::Value in = testing::imageValue(env, testPicture(env.pool, 30, 20, 3));
  const testing::NodeRun run = testing::runNode(env, "velto.filter.claritydetail", {in}, {{"amount", 1.0}}, 1e30f);
  EXPECT_TRUE(run.ctx->errorSet);
  EXPECT_EQ(run.ctx->error.rfind("Weichzeichnungsradius ", 0), 0u) << run.ctx->error;
  EXPECT_FALSE(run.ctx->written[0]);
}

}  // namespace
}  // namespace velto::nodes::detail
