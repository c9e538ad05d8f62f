// The frequency split and merge, rank and Kuwahara nodes of the filter
// family, against hand-computed values and references written plainly here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "nodes/filter/freq_gray_basis.h"
#include "nodes/filter/median_filter.h"
#include "tests/nodes/filter/filter_test_fixture.h"

namespace velto::nodes::detail {
namespace {

using namespace filter_test;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// ---- Frequency split and merge ---------------------------------------------------

TEST_F(FilterNodes, SplitAndMergeReturnTheImage) {
  for (long long lowFilter : {0LL, 1LL, 2LL}) {
    for (int n = 1; n <= 4; ++n) {
      SCOPED_TRACE("filter " + std::to_string(lowFilter) + ", " + std::to_string(n) + " channels");
      const core::Value in = image(kWidth, kHeight, n);
      const core::ImageBuffer& src = *testing::valueImage(in);
      const Evaluation split = evaluate("velto.freq.split", {in}, {{"radius", 4.0}, {"lowFilter", lowFilter}});
      const Evaluation merged = evaluate("velto.freq.merge", {split.output(0), split.output(1)});
      for (int y = 0; y < kHeight; y += 3) {
        for (int x = 0; x < kWidth; x += (y % 2 == 0 ? 1 : 11)) {
          for (int c = 0; c < n; ++c) {
            const float s = src.pixel(x, y, c);
            if (isAlpha(c, n)) {
              ASSERT_TRUE(sameBits(split.image(0)->pixel(x, y, c), s));
              ASSERT_TRUE(sameBits(split.image(1)->pixel(x, y, c), s));
              ASSERT_TRUE(sameBits(merged.image()->pixel(x, y, c), s));
              continue;
            }
            ASSERT_NEAR(merged.image()->pixel(x, y, c), s, 3e-7 * std::max(1.0f, std::fabs(s))) << x << ", " << y;
          }
        }
      }
    }
  }
}

TEST_F(FilterNodes, SplitBandsOfTheGaussianAndTheMedian) {
  const core::Value in = image(70, 40, 4);
  const core::ImageBuffer& src = *testing::valueImage(in);
  // Radius 10: σ 5, the blur node's 31 weights, margin 15.
  EXPECT_EQ(margin("velto.freq.split", {{"radius", 10.0}}, 1.0f), 15);
  const Evaluation gauss = evaluate("velto.freq.split", {in});
  const Evaluation blur = evaluate("velto.filter.gaussianblur", {in}, {{"radius", 10.0}});
  // Median radius 0.5 rounds to 1.
  EXPECT_EQ(margin("velto.freq.split", {{"radius", 0.5}, {"lowFilter", 1LL}}, 1.0f), 1);
  EXPECT_EQ(margin("velto.freq.split", {{"radius", 0.4}, {"lowFilter", 2LL}}, 1.0f), 0);
  const Evaluation median = evaluate("velto.freq.split", {in}, {{"radius", 0.5}, {"lowFilter", 1LL}});
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const core::ImageBuffer med1 = applyMedianFilter(ctx, src, 1, 3);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 70; ++x) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_TRUE(sameBits(gauss.image(0)->pixel(x, y, c), blur.image()->pixel(x, y, c)));
        ASSERT_TRUE(sameBits(median.image(0)->pixel(x, y, c), med1.pixel(x, y, c)));
        const float s = src.pixel(x, y, c);
        ASSERT_TRUE(sameBits(gauss.image(1)->pixel(x, y, c), (s - blur.image()->pixel(x, y, c)) + 0.5f));
      }
      ASSERT_TRUE(sameBits(gauss.image(0)->pixel(x, y, 3), src.pixel(x, y, 3)));
    }
  }
}

TEST_F(FilterNodes, SplitWithoutFilteringIsFlatGrey) {
  const core::Value in = image(30, 20, 4);
  const core::ImageBuffer& src = *testing::valueImage(in);
  struct Row {
    double radius;
    long long lowFilter;
    long long basis;
    float grey;
  };
  for (const Row& row : {Row{0.0, 0, 0, 0.5f}, Row{0.0, 0, 1, 0.21404114f}, Row{0.4, 1, 0, 0.5f},
                         Row{0.4, 2, 1, 0.21404114f}}) {
    const Evaluation e =
        evaluate("velto.freq.split", {in}, {{"radius", row.radius}, {"lowFilter", row.lowFilter}, {"grayBasis", row.basis}});
    EXPECT_EQ(e.output(0).holder, in.holder);
    for (auto [x, y] : {std::pair{0, 0}, std::pair{29, 19}, std::pair{13, 8}}) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(e.image(1)->pixel(x, y, c), row.grey);
      EXPECT_EQ(e.image(1)->pixel(x, y, 3), src.pixel(x, y, 3));
    }
  }
  EXPECT_EQ(kSrgbNeutralGrey, frequencyDecode(0.5f));
}

TEST_F(FilterNodes, DustBlendsTheMedianInBetweenTAndTwiceT) {
  // A lone sample v on black: its 3 × 3 median is 0, so d = v.
  struct Row {
    float v;
    float low;
  };
  for (const Row& row : {Row{0.1f, 0.1f}, Row{0.15f, 0.075f}, Row{0.2f, 0.0f}, Row{0.05f, 0.05f}}) {
    const core::Value in = image(5, 5, 1, [&](int x, int y, int) { return x == 2 && y == 2 ? row.v : 0.0f; });
    const Evaluation e =
        evaluate("velto.freq.split", {in}, {{"radius", 1.0}, {"lowFilter", 2LL}, {"dustThreshold", 0.1}});
    EXPECT_NEAR(e.image(0)->pixel(2, 2, 0), row.low, 1e-6f) << row.v;
    EXPECT_EQ(e.image(0)->pixel(1, 1, 0), 0.0f);
  }
}

TEST_F(FilterNodes, MergeFillsMissingDetailWithGrey) {
  const core::Value low = image(300, 260, 3);
  const core::ImageBuffer& l = *testing::valueImage(low);
  // A 1-channel high band covering only the top-left 270 × 100 pixels.
  const core::Value high = image(270, 100, 1);
  const core::ImageBuffer& h = *testing::valueImage(high);
  const Evaluation e = evaluate("velto.freq.merge", {low, high});
  for (auto [x, y] : {std::pair{0, 0}, std::pair{269, 99}, std::pair{270, 99}, std::pair{100, 100}, std::pair{299, 259},
                      std::pair{256, 50}}) {
    const bool inside = x < 270 && y < 100;
    EXPECT_EQ(e.image()->pixel(x, y, 0), inside ? l.pixel(x, y, 0) + (h.pixel(x, y, 0) - 0.5f) : l.pixel(x, y, 0));
    for (int c = 1; c < 3; ++c) EXPECT_EQ(e.image()->pixel(x, y, c), l.pixel(x, y, c));
  }
  EXPECT_EQ(margin("velto.freq.merge", {{"grayBasis", 1LL}}, 0.5f), 0);
}

TEST_F(FilterNodes, SrgbBasisClampsToTheDisplayableRange) {
  // Where no detail is clamped the sRGB split and merge return the image up
  // to rounding.
  const core::Value in = image(40, 30, 4, [](int x, int y, int c) { return 0.3f + 0.25f * pattern(x, y, c); });
  const core::ImageBuffer& src = *testing::valueImage(in);
  const Evaluation split = evaluate("velto.freq.split", {in}, {{"radius", 3.0}, {"grayBasis", 1LL}});
  const Evaluation merged = evaluate("velto.freq.merge", {split.output(0), split.output(1)}, {{"grayBasis", 1LL}});
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      for (int c = 0; c < 3; ++c) {
        const float hi = split.image(1)->pixel(x, y, c);
        ASSERT_TRUE(hi >= 0.0f && hi <= 1.0f);
        ASSERT_NEAR(merged.image()->pixel(x, y, c), src.pixel(x, y, c), 2e-5f);
      }
    }
  }
  // Detail that would leave the range is clamped; the linear basis is not.
  const core::Value bright = image(2, 1, 3, [](int x, int, int) { return x == 0 ? 0.9f : 0.05f; });
  const core::Value strong = image(2, 1, 3, [](int x, int, int) { return x == 0 ? 1.0f : 0.0f; });
  const Evaluation srgb = evaluate("velto.freq.merge", {bright, strong}, {{"grayBasis", 1LL}});
  const Evaluation linear = evaluate("velto.freq.merge", {bright, strong});
  EXPECT_EQ(srgb.image()->pixel(0, 0, 0), 1.0f);
  EXPECT_EQ(srgb.image()->pixel(1, 0, 0), 0.0f);
  EXPECT_FLOAT_EQ(linear.image()->pixel(0, 0, 0), 1.4f);
  EXPECT_FLOAT_EQ(linear.image()->pixel(1, 0, 0), -0.45f);
}

}  // namespace
}  // namespace velto::nodes::detail
