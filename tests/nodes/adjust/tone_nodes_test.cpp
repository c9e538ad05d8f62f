// The tone nodes (brightness, levels, threshold, posterize, automatic
// threshold) and the local tone nodes (shadow/highlight, gradation, flat
// field): the pass-through and channel rules, values worked out by hand, and
// radii from the render scale that would overflow or exceed the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <random>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "nodes/adjust/adjust_parts.h"
#include "nodes/adjust/tone_node.h"
#include "runtime/node_register_functions.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
using Sample = std::function<float(int, int, int)>;

float pattern(int x, int y, int c) { return -0.2f + 1.5f * testing::hashedUnit(x, y, c, 5); }

double enc(double v) { return testing::srgbEncodeReference(v); }
double dec(double v) { return testing::srgbDecodeReference(v); }

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class ToneNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registerToneNodes(env.nodes, env.builtin));
    ASSERT_TRUE(registerLocalToneNodes(env.nodes, env.builtin));
  }

  core::Value image(int w, int h, int channels, const Sample& sample = pattern) {
    return testing::imageValue(env, testing::makeImage(env.pool, w, h, channels, sample));
  }
  core::Value grey(int w, int h, float value, int channels = 3) {
    return image(w, h, channels, [value](int, int, int) { return value; });
  }

  testing::NodeRun run(const std::string& typeId, const core::Value& input, const Params& params,
                       float scale = 1.0f) {
    testing::NodeRun r = testing::runNode(env, typeId, {input}, params, scale);
    EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    EXPECT_NE(r.image(), nullptr) << typeId;
    return r;
  }

  // The node's output for each value as a one-channel pixel.
  std::vector<float> values(const std::string& typeId, const Params& params, const std::vector<float>& in) {
    const int n = static_cast<int>(in.size());
    const testing::NodeRun r = run(typeId, image(n, 1, 1, [&](int x, int, int) { return in[x]; }), params);
    std::vector<float> out;
    for (int x = 0; x < n; ++x) out.push_back(r.image()->pixel(x, 0, 0));
    return out;
  }
  float value(const std::string& typeId, const Params& params, float in) { return values(typeId, params, {in})[0]; }

  testing::NodeTestEnv env;
};

void expectSameSamples(const core::ImageBuffer& a, const core::ImageBuffer& b) {
  ASSERT_EQ(a.desc.width, b.desc.width);
  ASSERT_EQ(a.desc.height, b.desc.height);
  ASSERT_EQ(a.desc.channels, b.desc.channels);
  for (int y = 0; y < a.desc.height; ++y) {
    for (int x = 0; x < a.desc.width; ++x) {
      for (int c = 0; c < a.desc.channels; ++c) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(a.pixel(x, y, c)), std::bit_cast<std::uint32_t>(b.pixel(x, y, c)))
            << x << "," << y << "," << c;
      }
    }
  }
}

// ---- Shared rules -------------------------------------------------------------

struct Setting {
  std::string typeId;
  Params params;
};

const std::vector<Setting> kNeutral = {
    {"velto.adjust.brightness", {}},
    {"velto.adjust.levels", {}},
    {"velto.adjust.shadowhighlight", {{"shadows", 0.0}}},
    {"velto.adjust.gradation", {{"value", 1.0 + 1e-10}}},
    {"velto.adjust.gradation", {{"mode", 2LL}}},
    {"velto.adjust.gradation", {{"mode", 9LL}}},
    {"velto.adjust.flatfield", {{"strength", 0.0}}},
    {"velto.adjust.flatfield", {{"strength", -1.0}}},
};

const std::vector<Setting> kActive = {
    {"velto.adjust.brightness", {{"brightness", 0.3}}},
    {"velto.adjust.levels", {{"gamma", 1.4}, {"inBlack", 0.1}}},
    {"velto.adjust.threshold", {}},
    {"velto.adjust.posterize", {}},
    {"velto.adjust.autothreshold", {}},
    {"velto.adjust.autothreshold", {{"method", 1LL}, {"windowRadius", 5LL}}},
    {"velto.adjust.autothreshold", {{"method", 2LL}, {"windowRadius", 5LL}}},
    {"velto.adjust.autothreshold", {{"method", 3LL}, {"windowRadius", 5LL}}},
    {"velto.adjust.shadowhighlight", {{"radius", 8.0}, {"highlights", 0.3}}},
    {"velto.adjust.gradation", {{"value", 1.7}}},
    {"velto.adjust.gradation", {{"mode", 3LL}}},
    {"velto.adjust.gradation", {{"mode", 4LL}}},
    {"velto.adjust.flatfield", {{"degree", 1LL}, {"mode", 1LL}}},
};

TEST_F(ToneNodes, NeutralSettingsHandOnTheInputValue) {
  const core::Value input = image(300, 10, 4);
  for (const Setting& s : kNeutral) {
    SCOPED_TRACE(s.typeId);
    const testing::NodeRun r = run(s.typeId, input, s.params);
    EXPECT_EQ(r.output().holder, input.holder);
  }
  // The smallest change already makes a new image.
  for (const Setting& s : std::vector<Setting>{{"velto.adjust.brightness", {{"brightness", 0.0001}}},
                                               {"velto.adjust.shadowhighlight", {{"shadows", 0.0001}}},
                                               {"velto.adjust.gradation", {{"value", 1.00001}}}}) {
    EXPECT_NE(run(s.typeId, input, s.params).output().holder, input.holder) << s.typeId;
  }
}

// Every tile of a 300 x 260 image is written; alpha is copied bit for bit,
// and the channel count stays.
TEST_F(ToneNodes, EveryTileWrittenAndAlphaCopied) {
  for (const int channels : {1, 2, 3, 4}) {
    const core::Value input = image(300, 260, channels);
    const core::ImageBuffer& in = *input.getIf<core::ImageBuffer>();
    for (const Setting& s : kActive) {
      SCOPED_TRACE(s.typeId + " with " + std::to_string(channels) + " channels");
      const testing::NodeRun r = run(s.typeId, input, s.params);
      const core::ImageBuffer& out = *r.image();
      ASSERT_EQ(out.desc.channels, channels);
      ASSERT_EQ(out.desc.width, 300);
      for (const auto& [x, y] : {std::pair{0, 0}, std::pair{299, 0}, std::pair{0, 259}, std::pair{299, 259},
                                 std::pair{257, 140}}) {
        for (int c = 0; c < channels; ++c) {
          if (channels == 4 && c == 3) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(out.pixel(x, y, 3)), std::bit_cast<std::uint32_t>(in.pixel(x, y, 3)));
          } else {
            EXPECT_FALSE(std::isnan(out.pixel(x, y, c))) << x << "," << y << "," << c;
          }
        }
      }
    }
  }
}

TEST_F(ToneNodes, AnEmptyImageGivesAnEmptyOutput) {
  for (const Setting& s : kActive) {
    SCOPED_TRACE(s.typeId);
    const testing::NodeRun r = run(s.typeId, image(0, 5, 3), s.params);
    if (r.image() != nullptr) {
      EXPECT_EQ(r.image()->desc.width, 0);
    }
  }
}

// ---- Brightness and levels -----------------------------------------------------

TEST_F(ToneNodes, BrightnessShiftsTheEncodingWithoutClamping) {
  EXPECT_NEAR(value("velto.adjust.brightness", {{"brightness", 0.5}}, 1.0f), 2.53716f, 2e-5);
  EXPECT_NEAR(value("velto.adjust.brightness", {{"brightness", -1.0}}, 0.5f), -0.0569f, 1e-4);
  EXPECT_NEAR(value("velto.adjust.brightness", {{"brightness", 1.0}}, 0.0f), 1.0f, 1e-6);
  // Two channels: both adjusted.
  const testing::NodeRun r =
      run("velto.adjust.brightness", image(1, 1, 2, [](int, int, int c) { return c == 0 ? 0.2f : 0.6f; }),
          {{"brightness", 0.1}});
  EXPECT_NEAR(r.image()->pixel(0, 0, 0), dec(enc(0.2) + 0.1), 1e-6);
  EXPECT_NEAR(r.image()->pixel(0, 0, 1), dec(enc(0.6) + 0.1), 1e-6);
}

TEST_F(ToneNodes, LevelsGammaKeepsTheEnds) {
  const std::vector<float> out = values("velto.adjust.levels", {{"gamma", 2.0}}, {0.0f, 1.0f, 0.18f});
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[1], 1.0f, 1e-6);
  EXPECT_NEAR(out[2], dec(std::sqrt(enc(0.18))), 1e-5);  // mid-tones brightened
}

TEST_F(ToneNodes, LevelsWithEqualInputPointsIsAStep) {
  // The range 0 becomes 0.0001: encoded 0.5 is black, 0.5001 white.
  const std::vector<float> out =
      values("velto.adjust.levels", {{"inBlack", 0.5}, {"inWhite", 0.5}},
             {static_cast<float>(dec(0.49)), static_cast<float>(dec(0.50005)), static_cast<float>(dec(0.5002))});
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(enc(out[1]), 0.5, 0.02);
  EXPECT_NEAR(out[2], 1.0f, 1e-6);
}

TEST_F(ToneNodes, LevelsInvertsAndClamps) {
  const float in = 0.3f;
  EXPECT_NEAR(enc(value("velto.adjust.levels", {{"inBlack", 1.0}, {"inWhite", 0.0}}, in)), 1.0 - enc(in), 1e-5);
  const std::vector<float> out = values("velto.adjust.levels", {{"gamma", 1.1}}, {3.0f, -0.4f, 1.0f});
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_NEAR(out[2], 1.0f, 1e-6);
}

// ---- Threshold and posterize ---------------------------------------------------

TEST_F(ToneNodes, ThresholdComparesTheEncodedLuminance) {
  const std::vector<float> out = values("velto.adjust.threshold", {}, {0.18f, 0.25f, kNaN});
  EXPECT_EQ(out, (std::vector<float>{0.0f, 1.0f, 0.0f}));
  // Equal to the threshold is white.
  EXPECT_EQ(value("velto.adjust.threshold", {{"threshold", 0.0}}, 0.0f), 1.0f);
  EXPECT_EQ(value("velto.adjust.threshold", {{"threshold", 0.0}}, -0.01f), 0.0f);
}

TEST_F(ToneNodes, ThresholdTakesMissingChannelsFromTheFirst) {
  // Two channels: red and blue from channel 0, so L = 0.2848 enc(c0) + 0.7152
  // enc(c1) ≈ 0.343 here (0.301 if blue were read as 0); both channels written.
  const testing::NodeRun r =
      run("velto.adjust.threshold", image(1, 1, 2, [](int, int, int c) { return c == 0 ? 0.3f : 0.05f; }),
          {{"threshold", 0.32}});
  EXPECT_EQ(r.image()->pixel(0, 0, 0), 1.0f);
  EXPECT_EQ(r.image()->pixel(0, 0, 1), 1.0f);
  const testing::NodeRun dark =
      run("velto.adjust.threshold", image(1, 1, 2, [](int, int, int c) { return c == 0 ? 0.3f : 0.05f; }),
          {{"threshold", 0.36}});
  EXPECT_EQ(dark.image()->pixel(0, 0, 1), 0.0f);
}

TEST_F(ToneNodes, PosterizeQuantisesTheEncoding) {
  const std::vector<float> four = values("velto.adjust.posterize", {},
                                         {static_cast<float>(dec(0.1)), static_cast<float>(dec(0.3)),
                                          static_cast<float>(dec(0.6)), static_cast<float>(dec(0.9))});
  EXPECT_EQ(four[0], 0.0f);
  EXPECT_NEAR(four[1], 0.090842f, 1e-6);
  EXPECT_NEAR(four[2], 0.401978f, 1e-6);
  EXPECT_NEAR(four[3], 1.0f, 1e-6);
  const std::vector<float> two =
      values("velto.adjust.posterize", {{"levels", 2LL}},
             {static_cast<float>(dec(0.4999)), static_cast<float>(dec(0.5001)), 5.0f, -0.3f});
  EXPECT_EQ(two[0], 0.0f);
  EXPECT_NEAR(two[1], 1.0f, 1e-6);
  EXPECT_NEAR(two[2], 1.0f, 1e-6);
  EXPECT_EQ(two[3], 0.0f);
}

// ---- Automatic threshold -------------------------------------------------------

// The window mean's quotient by the area from its reciprocal against the
// division, bit for bit: floats of every exponent (subnormal ones too) with
// mantissas at both ends and scattered between, both zeros, infinities and
// NaN, over the areas of every radius up to 300 and of some far wider ones.
TEST(AutoThresholdQuotient, EqualsTheDivisionByTheAreaForEveryFloat) {
  std::vector<float> numerators = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(), kNaN,
                                   std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()};
  std::mt19937 rng(29);
  for (std::uint32_t exponent = 0; exponent < 255; ++exponent) {
    for (std::uint32_t mantissa : {0u, 1u, 2u, 0x7fffffu, 0x7ffffeu, 0x400000u, 0x3fffffu}) {
      numerators.push_back(std::bit_cast<float>(exponent << 23 | mantissa));
    }
    for (int k = 0; k < 24; ++k) numerators.push_back(std::bit_cast<float>(exponent << 23 | (static_cast<std::uint32_t>(rng()) & 0x7fffffu)));
  }
  const std::size_t positives = numerators.size();
  for (std::size_t i = 0; i < positives; ++i) numerators.push_back(-numerators[i]);
  std::vector<long long> radii;
  for (long long r = 1; r <= 300; ++r) radii.push_back(r);
  for (long long r : {1000LL, 4095LL, 4096LL, 20000LL, 100000LL, 3000000LL}) radii.push_back(r);
  for (const long long r : radii) {
    const double area = static_cast<double>(2 * r + 1) * static_cast<double>(2 * r + 1);
    const double inverse = 1.0 / area;
    for (const float a : numerators) {
      const double expected = static_cast<double>(a) / area;
      const double got = quotientByInteger(static_cast<double>(a), area, inverse);
      if (std::isnan(expected)) {
        ASSERT_TRUE(std::isnan(got)) << a << " r " << r;
      } else {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected)) << a << " r " << r;
      }
    }
  }
}

TEST(AutoThresholdRadius, FollowsTheRenderScaleAndStaysInsideTheImage) {
  struct Case {
    long long radius;
    float scale;
    int longerSide;
    int expected;
  };
  for (const Case c : {Case{15, 0.5f, 1000, 8}, Case{1, 0.25f, 1000, 1}, Case{15, 1.0f, 1000, 15},
                       Case{64, 1e30f, 300, 300}, Case{64, std::numeric_limits<float>::infinity(), 300, 300},
                       Case{64, kNaN, 300, 1}, Case{-64, 1.0f, 300, 1}, Case{15, 1.0f, 0, 1}}) {
    EXPECT_EQ(autoThresholdRadius(c.radius, c.scale, c.longerSide), c.expected) << c.radius << " x " << c.scale;
  }
}

TEST_F(ToneNodes, OtsuOnAUniformImageUsesTheFirstBinEdge) {
  // The threshold is 1/256: a luminance below it is black, any other white.
  EXPECT_EQ(value("velto.adjust.autothreshold", {}, static_cast<float>(dec(0.003))), 0.0f);
  EXPECT_EQ(value("velto.adjust.autothreshold", {}, static_cast<float>(dec(0.005))), 1.0f);
  // A NaN luminance counts in bin 0 and is never below a threshold.
  EXPECT_EQ(value("velto.adjust.autothreshold", {}, kNaN), 1.0f);
}

TEST_F(ToneNodes, OtsuSplitsTwoLevelsAtTheUpperEdgeOfTheLowerBin) {
  // L 0.2 and 0.8: t = 51, threshold 52/256 = 0.203125, so the 0.2 pixels
  // (inside bin 51) are black.
  const float low = static_cast<float>(dec(0.2));
  const float high = static_cast<float>(dec(0.8));
  const testing::NodeRun r =
      run("velto.adjust.autothreshold", image(40, 30, 1, [&](int x, int, int) { return x < 20 ? low : high; }), {});
  EXPECT_EQ(r.image()->pixel(0, 0, 0), 0.0f);
  EXPECT_EQ(r.image()->pixel(19, 29, 0), 0.0f);
  EXPECT_EQ(r.image()->pixel(20, 0, 0), 1.0f);
}

TEST_F(ToneNodes, BernsenDecidesFlatRegionsByTheirMidRange) {
  for (const auto& [level, expected] : {std::pair{0.3, 0.0f}, std::pair{0.6, 1.0f}}) {
    const testing::NodeRun r =
        run("velto.adjust.autothreshold", grey(30, 20, static_cast<float>(dec(level))), {{"method", 3LL}});
    EXPECT_EQ(r.image()->pixel(15, 10, 0), expected) << level;
  }
  // Across an edge of contrast 0.8 the mid-range 0.5 separates the sides.
  const float dark = static_cast<float>(dec(0.1));
  const float bright = static_cast<float>(dec(0.9));
  const testing::NodeRun r = run("velto.adjust.autothreshold",
                                 image(60, 10, 1, [&](int x, int, int) { return x < 30 ? dark : bright; }),
                                 {{"method", 3LL}, {"windowRadius", 5LL}});
  EXPECT_EQ(r.image()->pixel(29, 5, 0), 0.0f);
  EXPECT_EQ(r.image()->pixel(30, 5, 0), 1.0f);
  EXPECT_EQ(r.image()->pixel(0, 5, 0), 0.0f);    // flat and dark
  EXPECT_EQ(r.image()->pixel(59, 5, 0), 1.0f);   // flat and bright
}

// The window statistics against a double-precision reference with edge
// replication: Niblack at k 0 thresholds at the window mean.
TEST_F(ToneNodes, LocalThresholdsFollowTheWindowStatistics) {
  const int w = 45;
  const int h = 33;
  const int r = 5;
  const Sample sample = [](int x, int y, int) { return testing::hashedUnit(x, y, 0, 3); };
  const core::Value input = image(w, h, 1, sample);
  struct Case {
    long long method;
    double k;
  };
  for (const Case c : {Case{1, 0.0}, Case{1, -0.4}, Case{2, 0.3}, Case{7, 0.3}}) {
    SCOPED_TRACE(c.method);
    const testing::NodeRun run1 =
        run("velto.adjust.autothreshold", input, {{"method", c.method}, {"windowRadius", 5LL}, {"k", c.k}});
    const double kf = static_cast<float>(c.k);
    int decided = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        double s1 = 0.0;
        double s2 = 0.0;
        for (int dy = -r; dy <= r; ++dy) {
          for (int dx = -r; dx <= r; ++dx) {
            const double l = enc(sample(std::clamp(x + dx, 0, w - 1), std::clamp(y + dy, 0, h - 1), 0));
            s1 += l;
            s2 += l * l;
          }
        }
        const double area = (2 * r + 1) * (2 * r + 1);
        const double m = s1 / area;
        const double sd = std::sqrt(std::max(0.0, s2 / area - m * m));
        const double t = c.method == 1 ? m + kf * sd : m * (1.0 + kf * (2.0 * sd - 1.0));
        const double l = enc(sample(x, y, 0));
        if (std::fabs(l - t) < 1e-4) continue;  // too close for float sums
        ++decided;
        EXPECT_EQ(run1.image()->pixel(x, y, 0), l < t ? 0.0f : 1.0f) << x << "," << y;
      }
    }
    EXPECT_GT(decided, w * h * 9 / 10);
  }
}

TEST_F(ToneNodes, TheEdgeColumnCountsOnePlusRadiusTimes) {
  // Column 0 holds p, column 1 white, the rest black. At the edge pixel the
  // window mean is ((r + 1) p + 1) / (2r + 1) with r = 5, so p is white from
  // 1/r = 0.2 up; counted only r times it would already be white from 1/6.
  for (const auto& [p, expected] : {std::pair{0.19, 0.0f}, std::pair{0.21, 1.0f}}) {
    const float edge = static_cast<float>(dec(p));
    const testing::NodeRun r =
        run("velto.adjust.autothreshold",
            image(20, 3, 1, [&](int x, int, int) { return x == 0 ? edge : (x == 1 ? 1.0f : 0.0f); }),
            {{"method", 1LL}, {"windowRadius", 5LL}, {"k", 0.0}});
    EXPECT_EQ(r.image()->pixel(0, 1, 0), expected) << p;
  }
}

TEST_F(ToneNodes, AWindowWiderThanTheImageFinishes) {
  const core::Value input = image(30, 20, 3);
  for (const long long method : {1LL, 2LL, 3LL}) {
    SCOPED_TRACE(method);
    // 64 at a huge scale is capped at the longer side, 30, which scale 1 gives
    // exactly.
    const testing::NodeRun huge =
        run("velto.adjust.autothreshold", input, {{"method", method}, {"windowRadius", 64LL}}, 1e30f);
    const testing::NodeRun capped =
        run("velto.adjust.autothreshold", input, {{"method", method}, {"windowRadius", 30LL}});
    expectSameSamples(*huge.image(), *capped.image());
  }
}

TEST_F(ToneNodes, RadiusFollowsTheRenderScale) {
  const core::Value input = image(40, 30, 1);
  const testing::NodeRun half =
      run("velto.adjust.autothreshold", input, {{"method", 1LL}, {"windowRadius", 15LL}}, 0.5f);
  const testing::NodeRun eight = run("velto.adjust.autothreshold", input, {{"method", 1LL}, {"windowRadius", 8LL}});
  expectSameSamples(*half.image(), *eight.image());
}

// The local methods as whole-plane passes, the same float operations in the
// same order: the luminance plane, each row's window statistic over clamped
// columns, then each column's over clamped rows (both added from the lowest
// position up), and each pixel's decision. Returns 0 (black) or 1 per pixel.
template <int N>
std::vector<float> localThresholdReference(const core::ImageBuffer& image, long long method, int r, float k) {
  const int w = image.desc.width;
  const int h = image.desc.height;
  const auto at = [w](int x, int y) { return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x; };
  std::vector<float> luminance(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float pixel[N];
      for (int c = 0; c < N; ++c) pixel[c] = image.pixel(x, y, c);
      luminance[at(x, y)] = encodedLuminance<N>(pixel);
    }
  }
  using Op = float (*)(float, float);
  const Op sum = [](float acc, float s) { return acc + s; };
  const Op lower = [](float acc, float s) { return s < acc ? s : acc; };
  const Op upper = [](float acc, float s) { return s > acc ? s : acc; };
  const float inf = std::numeric_limits<float>::infinity();
  const auto window = [&](Op op, float start, bool squared) {
    std::vector<float> rows(luminance.size());
    std::vector<float> out(luminance.size());
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        float acc = start;
        for (int d = -r; d <= r; ++d) {
          const float v = luminance[at(std::clamp(x + d, 0, w - 1), y)];
          acc = op(acc, squared ? v * v : v);
        }
        rows[at(x, y)] = acc;
      }
    }
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        float acc = start;
        for (int d = -r; d <= r; ++d) acc = op(acc, rows[at(x, std::clamp(y + d, 0, h - 1))]);
        out[at(x, y)] = acc;
      }
    }
    return out;
  };
  const bool bernsen = method == 3;
  const std::vector<float> a = bernsen ? window(lower, inf, false) : window(sum, 0.0f, false);
  const std::vector<float> b = bernsen ? window(upper, -inf, false) : window(sum, 0.0f, true);
  const double area = static_cast<double>(2 * r + 1) * static_cast<double>(2 * r + 1);
  const auto kd = static_cast<double>(k);
  std::vector<float> decided(luminance.size());
  for (std::size_t i = 0; i < luminance.size(); ++i) {
    float t = 0.0f;
    if (bernsen) {
      const float mid = (a[i] + b[i]) * 0.5f;
      t = b[i] - a[i] >= k ? mid : (mid >= 0.5f ? -1.0f : 2.0f);
    } else {
      const double m = static_cast<double>(a[i]) / area;
      double var = static_cast<double>(b[i]) / area - m * m;
      if (var < 0.0) var = 0.0;
      const double sd = std::sqrt(var);
      t = static_cast<float>(method == 1 ? m + kd * sd : m * (1.0 + kd * (2.0 * sd - 1.0)));
    }
    decided[i] = luminance[i] < t ? 0.0f : 1.0f;
  }
  return decided;
}

TEST_F(ToneNodes, LocalThresholdsMatchTheWholePlanePassesBitForBit) {
  // Several tiles, odd sizes, special samples scattered through the image, and
  // windows wider than a tile across and down (64 at scale 5, capped at the
  // longer side, 300).
  const Sample sample = [](int x, int y, int c) {
    switch ((x * 7 + y * 13 + c) % 97) {
      case 0: return kNaN;
      case 1: return std::numeric_limits<float>::infinity();
      case 2: return -std::numeric_limits<float>::infinity();
      case 3: return -0.0f;
      default: return -0.2f + 1.5f * testing::hashedUnit(x, y, c, 11);
    }
  };
  // Nearly flat: at k 0 each decision rests on the last bits of the window
  // sums, so any change in what is added, or in what order, shows.
  const Sample flat = [](int x, int y, int c) {
    return 0.3f + 1e-6f * testing::hashedUnit(x, y, c, 12);
  };
  // Patches of six levels, so window extremes differ from pixel to pixel and
  // tie often, zeros of both signs and a few NaN among them: extremes taken
  // in another order must still decide every pixel alike.
  const Sample levels = [](int x, int y, int c) {
    if ((x * 5 + y * 3 + c) % 61 == 0) return kNaN;
    const float level = std::floor(testing::hashedUnit(x / 7, y / 5, c, 13) * 6.0f) / 6.0f;
    return level == 0.0f && (x + y) % 2 == 1 ? -0.0f : level;
  };
  struct Case {
    int w;
    int h;
    int channels;
    long long method;
    long long radius;
    float scale;
    double k;
    bool nearlyFlat = false;
    bool fewLevels = false;
  };
  for (const Case c : {Case{517, 300, 4, 1, 15, 1.0f, 0.2}, Case{517, 300, 4, 2, 15, 1.0f, 0.3},
                       Case{517, 300, 4, 3, 15, 1.0f, 0.2}, Case{300, 23, 1, 1, 64, 5.0f, -0.4},
                       Case{23, 300, 1, 2, 64, 5.0f, 0.5}, Case{300, 23, 3, 3, 64, 5.0f, 0.05},
                       Case{23, 300, 1, 3, 64, 5.0f, 0.05}, Case{259, 1, 2, 1, 5, 1.0f, 0.0},
                       Case{3, 261, 3, 3, 5, 1.0f, 0.1}, Case{517, 300, 1, 1, 15, 1.0f, 0.0, true},
                       Case{300, 23, 1, 1, 64, 5.0f, 0.0, true},
                       // Bernsen where its passes have edges: one-pixel images,
                       // a window wider than a tile but inside the image,
                       // windows reaching past tile borders, equal levels.
                       Case{1, 1, 3, 3, 15, 1.0f, 0.2}, Case{1, 300, 4, 3, 15, 1.0f, 0.0},
                       Case{300, 1, 1, 3, 64, 5.0f, 0.1}, Case{600, 12, 1, 3, 64, 5.0f, 0.2},
                       Case{257, 300, 2, 3, 20, 1.0f, 0.05}, Case{260, 300, 4, 3, 15, 1.0f, 0.0, false, true},
                       Case{40, 300, 1, 3, 5, 1.0f, 0.5, false, true},
                       // Enough tiles that several are taken together, the
                       // last ones of each row and column alone.
                       Case{1030, 1030, 1, 3, 5, 1.0f, 0.1, false, true}, Case{1030, 1030, 1, 2, 5, 1.0f, 0.3},
                       // Rows and columns of 17 tiles: alphas of tiles taken
                       // together and of the last tile alone, nearly flat
                       // sums across the seams.
                       Case{4353, 7, 4, 1, 15, 1.0f, 0.2}, Case{9, 4353, 4, 2, 15, 1.0f, 0.3},
                       Case{4353, 6, 1, 1, 15, 1.0f, 0.0, true},
                       // Niblack and Sauvola on one pixel, one row and one
                       // column, their windows far wider than the image.
                       Case{1, 1, 4, 1, 15, 1.0f, 0.2}, Case{1, 1, 1, 2, 64, 5.0f, 0.5}, Case{300, 1, 4, 2, 64, 5.0f, 0.3},
                       Case{1, 300, 2, 1, 15, 1.0f, -0.2}, Case{1, 300, 4, 1, 64, 5.0f, 0.0, true},
                       // Radii 1, 8 and 16 at reduced scales, rows that end
                       // inside a group of eight.
                       Case{45, 33, 4, 2, 5, 0.2f, 0.3}, Case{301, 23, 1, 1, 15, 0.5f, 0.0, true},
                       Case{263, 40, 3, 1, 32, 0.5f, 0.1},
                       // Nearly flat Sauvola where the windows of one group
                       // of output rows start above the top and end below
                       // the bottom, the sums' source rows repeated at both.
                       Case{70, 20, 4, 2, 15, 1.0f, 0.0, true},
                       // Blocks of several tiles down, each tile row taking
                       // the rows its windows share with the one above from
                       // it (luminance, alphas and the sums' horizontal
                       // passes): two columns of such blocks, nearly flat
                       // sums across the seams, windows taller than a tile,
                       // and alphas kept across the seams.
                       Case{257, 8193, 1, 1, 15, 1.0f, 0.0, true}, Case{9, 16400, 2, 2, 64, 2.0f, 0.0, true},
                       Case{9, 16400, 4, 2, 15, 1.0f, 0.3}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "x" << c.channels << " method " << c.method
                                      << " radius " << c.radius << " scale " << c.scale << " flat " << c.nearlyFlat
                                      << " levels " << c.fewLevels);
    const core::Value input = image(c.w, c.h, c.channels, c.nearlyFlat ? flat : (c.fewLevels ? levels : sample));
    const testing::NodeRun result =
        run("velto.adjust.autothreshold", input, {{"method", c.method}, {"windowRadius", c.radius}, {"k", c.k}}, c.scale);
    const core::ImageBuffer& in = *input.getIf<core::ImageBuffer>();
    const int r = autoThresholdRadius(c.radius, c.scale, std::max(c.w, c.h));
    const auto kf = static_cast<float>(c.k);
    std::vector<float> expected;
    switch (c.channels) {
      case 1: expected = localThresholdReference<1>(in, c.method, r, kf); break;
      case 2: expected = localThresholdReference<2>(in, c.method, r, kf); break;
      case 3: expected = localThresholdReference<3>(in, c.method, r, kf); break;
      default: expected = localThresholdReference<4>(in, c.method, r, kf); break;
    }
    const core::ImageBuffer& out = *result.image();
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const float v = expected[static_cast<std::size_t>(y) * c.w + x];
        for (int ch = 0; ch < std::min(c.channels, 3); ++ch) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(out.pixel(x, y, ch)), std::bit_cast<std::uint32_t>(v))
              << x << "," << y << "," << ch;
        }
        if (c.channels == 4) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(out.pixel(x, y, 3)), std::bit_cast<std::uint32_t>(in.pixel(x, y, 3)))
              << x << "," << y;
        }
      }
    }
  }
}

// ---- Shadow/highlight ------------------------------------------------------------

TEST_F(ToneNodes, ShadowHighlightOnUniformImages) {
  struct Case {
    float in;
    Params params;
    float expected;
  };
  for (const Case& c : {Case{0.18f, {}, 0.276952f}, Case{0.5f, {{"shadows", 0.0}, {"highlights", 0.5}}, 0.183048f},
                        Case{1.0f, {{"highlights", 0.5}}, 0.214041f}}) {
    SCOPED_TRACE(c.in);
    const testing::NodeRun r = run("velto.adjust.shadowhighlight", grey(300, 260, c.in), c.params);
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{150, 130}, std::pair{299, 259}}) {
      EXPECT_NEAR(r.image()->pixel(x, y, 1), c.expected, 2e-6);
    }
  }
}

TEST_F(ToneNodes, ShadowHighlightTwoChannelsReadTheFirstAsBlue) {
  const testing::NodeRun r = run("velto.adjust.shadowhighlight",
                                 image(20, 10, 2, [](int, int, int c) { return c == 0 ? 0.1f : 0.6f; }), {});
  const double m = 0.2848 * enc(0.1) + 0.7152 * enc(0.6);
  const double delta = 0.35 * (1.0 - m) * (1.0 - m);
  EXPECT_NEAR(r.image()->pixel(3, 3, 0), dec(enc(0.1) + delta), 1e-5);
  EXPECT_NEAR(r.image()->pixel(3, 3, 1), dec(enc(0.6) + delta), 1e-5);
}

TEST_F(ToneNodes, ShadowHighlightBlurWiderThanTheImageFinishes) {
  // A radius far beyond the image: the support is capped at the longer side,
  // and a uniform image stays uniform at the value of any radius.
  const testing::NodeRun r = run("velto.adjust.shadowhighlight", grey(40, 30, 0.18f), {{"radius", 1e12}});
  EXPECT_NEAR(r.image()->pixel(39, 29, 0), 0.276952f, 2e-6);
  const testing::NodeRun huge = run("velto.adjust.shadowhighlight", image(40, 30, 3), {{"radius", 100.0}}, 1e30f);
  for (int c = 0; c < 3; ++c) EXPECT_FALSE(std::isnan(huge.image()->pixel(20, 15, c)));
}

TEST_F(ToneNodes, ShadowHighlightMaskIsBlurred) {
  // A bright half next to a dark half: near the edge the dark side sees a
  // brighter mask, so it is lifted less than far from the edge.
  const testing::NodeRun r = run("velto.adjust.shadowhighlight",
                                 image(120, 8, 1, [](int x, int, int) { return x < 60 ? 0.02f : 0.9f; }),
                                 {{"radius", 20.0}});
  EXPECT_LT(r.image()->pixel(59, 4, 0), r.image()->pixel(0, 4, 0));
  EXPECT_GT(r.image()->pixel(0, 4, 0), 0.02f);
}

// ---- Gradation -----------------------------------------------------------------

TEST_F(ToneNodes, GradationCurvesOnMidGrey) {
  struct Case {
    Params params;
    float expected;
  };
  for (const Case& c : {Case{{{"value", 2.0}}, 0.03725f}, Case{{{"value", 0.5}}, 0.41898f},
                        Case{{{"mode", 1LL}, {"value", 3.0}}, 0.31281f}, Case{{{"mode", 2LL}, {"value", 2.0}}, 0.17013f}}) {
    EXPECT_NEAR(value("velto.adjust.gradation", c.params, 0.18f), c.expected, 1e-5) << c.expected;
  }
  // The sigmoid keeps 0, encoded 0.5 and 1.
  const std::vector<float> fixed =
      values("velto.adjust.gradation", {{"mode", 2LL}, {"value", 2.0}}, {0.0f, static_cast<float>(dec(0.5)), 1.0f});
  EXPECT_NEAR(fixed[0], 0.0f, 1e-7);
  EXPECT_NEAR(fixed[1], dec(0.5), 1e-6);
  EXPECT_NEAR(fixed[2], 1.0f, 1e-6);
}

TEST_F(ToneNodes, GradationNearOneOnlyClamps) {
  for (const Params& p : {Params{{"value", 1.00001}}, Params{{"mode", 1LL}, {"value", 1.0000001}},
                          Params{{"mode", 2LL}, {"value", 1.0000001}}, Params{{"mode", 8LL}, {"value", 2.0}}}) {
    const std::vector<float> out = values("velto.adjust.gradation", p, {2.5f, -0.2f, 0.4f});
    EXPECT_NEAR(out[0], 1.0f, 1e-6);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_NEAR(out[2], 0.4f, 1e-4);
  }
}

TEST_F(ToneNodes, GradationStretchesTheEncodedRange) {
  const float lo = static_cast<float>(dec(0.2));
  const float hi = static_cast<float>(dec(0.6));
  const float mid = static_cast<float>(dec(0.4));
  // Alpha 5 and a NaN sample widen nothing.
  const testing::NodeRun r = run(
      "velto.adjust.gradation", image(3, 2, 4, [&](int x, int y, int c) {
        if (c == 3) return 5.0f;
        if (y == 1) return x == 0 ? kNaN : mid;
        return x == 0 ? lo : (x == 1 ? hi : mid);
      }),
      {{"mode", 3LL}});
  EXPECT_NEAR(r.image()->pixel(0, 0, 0), 0.0f, 1e-6);
  EXPECT_NEAR(r.image()->pixel(1, 0, 2), 1.0f, 1e-5);
  EXPECT_NEAR(enc(r.image()->pixel(2, 0, 1)), 0.5, 1e-5);
  EXPECT_TRUE(std::isnan(r.image()->pixel(0, 1, 0)));
  EXPECT_EQ(r.image()->pixel(1, 1, 3), 5.0f);
  // A uniform image has no range to stretch.
  const core::Value flat = grey(5, 5, 0.3f);
  EXPECT_EQ(run("velto.adjust.gradation", flat, {{"mode", 3LL}}).output().holder, flat.holder);
}

TEST_F(ToneNodes, GradationFilmCurve) {
  const std::vector<float> out = values("velto.adjust.gradation", {{"mode", 4LL}}, {0.18f, 1.0f, 0.0f, 100.0f});
  EXPECT_NEAR(out[0], 0.18f, 2e-5);  // 10^−0.7447 = 0.180011
  EXPECT_NEAR(out[1], 0.44323f, 1e-5);
  EXPECT_NEAR(out[2], 0.00116f, 1e-5);
  EXPECT_NEAR(out[3], 0.92351f, 1e-5);
  // The curve spans at least one density unit: Dmax 1.2 over Dmin 0.5 acts as 1.5.
  const std::vector<float> in = {0.01f, 0.18f, 0.7f, 4.0f};
  EXPECT_EQ(values("velto.adjust.gradation", {{"mode", 4LL}, {"hdDmin", 0.5}, {"hdDmax", 1.2}}, in),
            values("velto.adjust.gradation", {{"mode", 4LL}, {"hdDmin", 0.5}, {"hdDmax", 1.5}}, in));
}

// ---- Flat field ------------------------------------------------------------------

// u runs from −1 at the first column to +1 at the last.
double u(int x, int w) { return 2.0 * x / (w - 1) - 1.0; }

TEST_F(ToneNodes, FlatFieldLevelsALinearRamp) {
  const int w = 300;
  const int h = 260;
  const Sample ramp = [](int x, int, int) { return static_cast<float>(0.3 + 0.1 * u(x, 300)); };
  const core::Value input = image(w, h, 3, ramp);
  for (const long long mode : {0LL, 1LL}) {
    SCOPED_TRACE(mode);
    const testing::NodeRun full = run("velto.adjust.flatfield", input, {{"mode", mode}});
    const testing::NodeRun half = run("velto.adjust.flatfield", input, {{"mode", mode}, {"strength", 0.5}});
    const testing::NodeRun over = run("velto.adjust.flatfield", input, {{"mode", mode}, {"strength", 1.5}});
    for (const int x : {0, 77, 150, 299}) {
      EXPECT_NEAR(full.image()->pixel(x, 100, 1), 0.3f, 1e-5) << x;
      EXPECT_NEAR(half.image()->pixel(x, 100, 1), 0.3 + 0.05 * u(x, w), 1e-5) << x;
    }
    expectSameSamples(*over.image(), *full.image());
  }
}

TEST_F(ToneNodes, FlatFieldQuadraticRemovesACentredVignette) {
  const int w = 120;
  const int h = 90;
  const Sample vignette = [](int x, int y, int) {
    const double uu = u(x, 120);
    const double vv = u(y, 90);
    return static_cast<float>(0.6 - 0.2 * (uu * uu + vv * vv));
  };
  const core::Value input = image(w, h, 1, vignette);
  const core::ImageBuffer& in = *input.getIf<core::ImageBuffer>();
  const testing::NodeRun linear = run("velto.adjust.flatfield", input, {});
  const testing::NodeRun quadratic = run("velto.adjust.flatfield", input, {{"degree", 1LL}});
  double mean = 0.0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) mean += in.pixel(x, y, 0);
  }
  mean /= w * h;
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{60, 45}, std::pair{119, 30}}) {
    EXPECT_NEAR(linear.image()->pixel(x, y, 0), in.pixel(x, y, 0), 1e-5);
    EXPECT_NEAR(quadratic.image()->pixel(x, y, 0), mean, 1e-5);
  }
}

TEST_F(ToneNodes, FlatFieldOfAOnePixelWideImageIsSingular) {
  const core::Value input = image(1, 40, 3);
  const core::ImageBuffer& in = *input.getIf<core::ImageBuffer>();
  const testing::NodeRun r = run("velto.adjust.flatfield", input, {{"degree", 1LL}});
  for (int y = 0; y < 40; y += 13) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(r.image()->pixel(0, y, c), in.pixel(0, y, c), 1e-6);
  }
}

}  // namespace
}  // namespace velto::nodes::detail
