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
#include "nodes/common/sample_order.h"
#include "nodes/filter/median_filter.h"
#include "tests/nodes/filter/filter_test_fixture.h"

namespace velto::nodes::detail {
namespace {

using namespace filter_test;

// Quiet NaN planted by the rank test. NaN compares unequal even to itself, so results that may
// hold it are checked with sameBits or std::isnan, not with ==.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// ---- Frequency split and merge ---------------------------------------------------

TEST_F(FilterNodes, SplitAndMergeReturnTheImage) {
  // The choice of low filter should not affect the round trip: the high band is (s − low) + 0.5
  // and the merge adds high − 0.5 back to low, so low cancels whatever it holds.
  for (long long lowFilter : {0LL, 1LL, 2LL}) {
    for (int n = 1; n <= 4; ++n) {
      SCOPED_TRACE("filter " + std::to_string(lowFilter) + ", " + std::to_string(n) + " channels");
      const core::Value in = image(kWidth, kHeight, n);
      const core::ImageBuffer& src = *testing::valueImage(in);
      const Evaluation split = evaluate("velto.freq.split", {in}, {{"radius", 4.0}, {"lowFilter", lowFilter}});
      const Evaluation merged = evaluate("velto.freq.merge", {split.output(0), split.output(1)});
      // Every third row is visited: even rows in full, odd rows at every eleventh column. This
      // keeps the scan short while still reaching both sides of 256 in each direction.
      for (int y = 0; y < kHeight; y += 3) {
        for (int x = 0; x < kWidth; x += (y % 2 == 0 ? 1 : 11)) {
          for (int c = 0; c < n; ++c) {
            const float s = src.pixel(x, y, c);
            // Alpha exists only with four channels. It is not split: both bands carry the source
            // bits and the merge hands them on, so it is compared bit for bit and skips the
            // tolerance below.
            if (isAlpha(c, n)) {
              ASSERT_TRUE(sameBits(split.image(0)->pixel(x, y, c), s));
              ASSERT_TRUE(sameBits(split.image(1)->pixel(x, y, c), s));
              ASSERT_TRUE(sameBits(merged.image()->pixel(x, y, c), s));
              continue;
            }
            // Subtracting low, adding 0.5 and undoing both each round once. Floats near 1 are
            // about 1.2e-7 apart, so the bound allows a few such steps. It does not shrink for
            // small samples, because the 0.5 offset sets the size of the error there.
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
  // No parameters are given, so the bit comparison with the blur at radius 10 also pins the node's
  // defaults: Gaussian low filter, radius 10 and the linear grey of 0.5.
  const Evaluation gauss = evaluate("velto.freq.split", {in});
  const Evaluation blur = evaluate("velto.filter.gaussianblur", {in}, {{"radius", 10.0}});
  // Median radius 0.5 rounds to 1.
  EXPECT_EQ(margin("velto.freq.split", {{"radius", 0.5}, {"lowFilter", 1LL}}, 1.0f), 1);
  // 0.4 rounds to radius 0, so no filtering takes place and no border is needed.
  EXPECT_EQ(margin("velto.freq.split", {{"radius", 0.4}, {"lowFilter", 2LL}}, 1.0f), 0);
  const Evaluation median = evaluate("velto.freq.split", {in}, {{"radius", 0.5}, {"lowFilter", 1LL}});
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  // The reference comes straight from the median helper rather than from a node, at the radius
  // that 0.5 rounds to.
  const core::ImageBuffer med1 = applyMedianFilter(ctx, src, 1, 3);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 70; ++x) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_TRUE(sameBits(gauss.image(0)->pixel(x, y, c), blur.image()->pixel(x, y, c)));
        ASSERT_TRUE(sameBits(median.image(0)->pixel(x, y, c), med1.pixel(x, y, c)));
        const float s = src.pixel(x, y, c);
        // The grouping matters for the bit comparison: subtract first, then add 0.5. An
        // algebraically equal form such as s + (0.5 − low) can round differently.
        ASSERT_TRUE(sameBits(gauss.image(1)->pixel(x, y, c), (s - blur.image()->pixel(x, y, c)) + 0.5f));
      }
      ASSERT_TRUE(sameBits(gauss.image(0)->pixel(x, y, 3), src.pixel(x, y, 3)));
    }
  }
}

// With an effective radius of 0 the low band is the image itself, so the detail s − low is 0 and
// the high band holds only the neutral grey of the chosen basis. The median rows use 0.4, which
// gets there by rounding down.
TEST_F(FilterNodes, SplitWithoutFilteringIsFlatGrey) {
  const core::Value in = image(30, 20, 4);
  const core::ImageBuffer& src = *testing::valueImage(in);
  struct Row {
    double radius;
    long long lowFilter;
    long long basis;
    float grey;
  };
  // 0.21404114 is the sRGB decoding of 0.5, ((0.5 + 0.055) / 1.055)^2.4: mid-grey as seen on a
  // display, stored as a linear value.
  for (const Row& row : {Row{0.0, 0, 0, 0.5f}, Row{0.0, 0, 1, 0.21404114f}, Row{0.4, 1, 0, 0.5f},
                         Row{0.4, 2, 1, 0.21404114f}}) {
    const Evaluation e =
        evaluate("velto.freq.split", {in}, {{"radius", row.radius}, {"lowFilter", row.lowFilter}, {"grayBasis", row.basis}});
    // Comparing holders instead of pixels shows that the input object itself is passed on, not an
    // equal copy.
    EXPECT_EQ(e.output(0).holder, in.holder);
    for (auto [x, y] : {std::pair{0, 0}, std::pair{29, 19}, std::pair{13, 8}}) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(e.image(1)->pixel(x, y, c), row.grey);
      EXPECT_EQ(e.image(1)->pixel(x, y, 3), src.pixel(x, y, 3));
    }
  }
  // The constant has to match the decoding function exactly, or split and merge could disagree
  // about which value means no detail.
  EXPECT_EQ(kSrgbNeutralGrey, frequencyDecode(0.5f));
}

TEST_F(FilterNodes, DustBlendsTheMedianInBetweenTAndTwiceT) {
  // A lone sample v on black: its 3 × 3 median is 0, so d = v.
  struct Row {
    float v;
    float low;
  };
  // With threshold t = 0.1 the sample is kept up to d = t and replaced by the median from d = 2t.
  // Between them the blend is linear: v = 0.15 gives (0.15 − 0.1) / 0.1 = 0.5, so half of the way
  // to 0 leaves 0.075.
  for (const Row& row : {Row{0.1f, 0.1f}, Row{0.15f, 0.075f}, Row{0.2f, 0.0f}, Row{0.05f, 0.05f}}) {
    const core::Value in = image(5, 5, 1, [&](int x, int y, int) { return x == 2 && y == 2 ? row.v : 0.0f; });
    const Evaluation e =
        evaluate("velto.freq.split", {in}, {{"radius", 1.0}, {"lowFilter", 2LL}, {"dustThreshold", 0.1}});
    EXPECT_NEAR(e.image(0)->pixel(2, 2, 0), row.low, 1e-6f) << row.v;
    // A neighbour of the lone sample sees one non-zero value among nine, so its median is 0 too
    // and nothing bleeds into it.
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
  // The points straddle the border of the high band: its last pixel (269, 99), the first one to
  // the right, one just below, the image's far corner, and (256, 50), which is still covered but
  // past column 256.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{269, 99}, std::pair{270, 99}, std::pair{100, 100}, std::pair{299, 259},
                      std::pair{256, 50}}) {
    const bool inside = x < 270 && y < 100;
    // Absent detail counts as grey, and 0.5 − 0.5 adds nothing, so uncovered pixels must equal low
    // exactly. The same holds for channels 1 and 2, which the one-channel high band lacks.
    EXPECT_EQ(e.image()->pixel(x, y, 0), inside ? l.pixel(x, y, 0) + (h.pixel(x, y, 0) - 0.5f) : l.pixel(x, y, 0));
    for (int c = 1; c < 3; ++c) EXPECT_EQ(e.image()->pixel(x, y, c), l.pixel(x, y, c));
  }
  // The merge combines samples at the same position only, so it asks for no border.
  EXPECT_EQ(margin("velto.freq.merge", {{"grayBasis", 1LL}}, 0.5f), 0);
}

// The first image squeezes the pattern's range [-0.2, 1.3) into [0.25, 0.625), which leaves the
// detail room on both sides of grey. The second part uses two hand-made pixels that overshoot at
// either end.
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
        // The bound is looser than in the linear round trip because the sRGB curve is applied and
        // inverted along the way, and its powers round more.
        ASSERT_NEAR(merged.image()->pixel(x, y, c), src.pixel(x, y, c), 2e-5f);
      }
    }
  }
  // Detail that would leave the range is clamped; the linear basis is not.
  const core::Value bright = image(2, 1, 3, [](int x, int, int) { return x == 0 ? 0.9f : 0.05f; });
  // In the linear basis the pixels become 0.9 + (1 − 0.5) = 1.4 and 0.05 + (0 − 0.5) = −0.45. The
  // sRGB basis stops the same overshoots at exactly 1 and 0.
  const core::Value strong = image(2, 1, 3, [](int x, int, int) { return x == 0 ? 1.0f : 0.0f; });
  const Evaluation srgb = evaluate("velto.freq.merge", {bright, strong}, {{"grayBasis", 1LL}});
  const Evaluation linear = evaluate("velto.freq.merge", {bright, strong});
  EXPECT_EQ(srgb.image()->pixel(0, 0, 0), 1.0f);
  EXPECT_EQ(srgb.image()->pixel(1, 0, 0), 0.0f);
  EXPECT_FLOAT_EQ(linear.image()->pixel(0, 0, 0), 1.4f);
  EXPECT_FLOAT_EQ(linear.image()->pixel(1, 0, 0), -0.45f);
}

// ---- Rank ----------------------------------------------------------------------------

// The clamped (2r + 1)² window of a channel in gather order.
std::vector<float> window(const core::ImageBuffer& im, int x, int y, int c, int r) {
  std::vector<float> w;
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      // Clamping repeats border pixels, so the window has (2r + 1)² entries everywhere and repeats
      // carry weight. With r = 1 at the corner (0, 0), that pixel appears four times.
      w.push_back(im.pixel(std::clamp(x + dx, 0, im.desc.width - 1), std::clamp(y + dy, 0, im.desc.height - 1), c));
    }
  }
  return w;
}

// Minimum, maximum or trimmed mean of the window sorted with NaN last.
float channelRankReference(const core::ImageBuffer& im, int x, int y, int c, int r, long long mode, double trim) {
  std::vector<float> w = window(im, x, y, c, r);
  // std::sort needs a strict weak ordering, which plain < does not give once a NaN is present.
  // Placing NaN last also decides which results below can show one.
  std::sort(w.begin(), w.end(), NanLastLess{});
  if (mode == 1) return w.back();
  // Mode 0 and any unlisted number, such as the 7 used below, give the minimum. Mode 3 is not
  // handled here but by vectorMedianReference.
  if (mode != 2) return w.front();
  // k values are dropped at each end. Trim 0.2 of 25 values gives k = 5 and keeps the middle 15;
  // trim 0.45 of 9 gives floor(4.05) = 4 and keeps one.
  const std::size_t k = static_cast<std::size_t>(std::max(0.0, std::floor(trim * static_cast<double>(w.size()))));
  // Nothing is left when the two cuts meet: trim 0.6 of 9 values gives k = 5, and 9 − 5 ≤ 5. The
  // result is then 0 instead of a division by an empty count.
  if (w.size() - k <= k) return 0.0f;
  double sum = 0;
  // The sum runs in double, in ascending order, and is narrowed to float once at the end. The
  // caller compares bits, so changing the order or precision could break the match.
  for (std::size_t i = k; i < w.size() - k; ++i) sum += w[i];
  return static_cast<float>(sum / static_cast<double>(w.size() - 2 * k));
}

// The window pixel (x', y') whose summed colour distance to the others is
// smallest, the first among equals.
std::pair<int, int> vectorMedianReference(const core::ImageBuffer& im, int x, int y, int r) {
  std::vector<std::pair<int, int>> at;
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      at.emplace_back(std::clamp(x + dx, 0, im.desc.width - 1), std::clamp(y + dy, 0, im.desc.height - 1));
    }
  }
  // Distances use at most three channels: alpha never takes part, and a channel the image lacks
  // counts as 0, so one formula serves one to four channels.
  const auto colour = [&](std::pair<int, int> p, int c) {
    return c < std::min(im.desc.channels, 3) ? static_cast<double>(im.pixel(p.first, p.second, c)) : 0.0;
  };
  double best = 1e308;
  std::size_t choice = 0;
  for (std::size_t i = 0; i < at.size(); ++i) {
    double cost = 0;
    for (std::size_t j = 0; j < at.size(); ++j) {
      if (i == j) continue;
      const double d0 = colour(at[i], 0) - colour(at[j], 0), d1 = colour(at[i], 1) - colour(at[j], 1),
                   d2 = colour(at[i], 2) - colour(at[j], 2);
      // The nesting of the fused multiply-adds fixes how the distance rounds. Another grouping can
      // tip two nearly equal costs the other way and select a different pixel.
      cost += std::sqrt(std::fma(d2, d2, std::fma(d0, d0, d1 * d1)));
    }
    // The strict comparison keeps the earliest candidate in row order on a tie. A NaN cost never
    // passes it, so if every cost is NaN the choice stays at entry 0, the window's top-left.
    if (cost < best) {
      best = cost;
      choice = i;
    }
  }
  return at[choice];
}

TEST_F(FilterNodes, RankModesMatchTheReference) {
  struct Row {
    long long mode;
    long long radius;
    double trim;
    int width, height;
  };
  // Trim 0 keeps all nine values and so gives the plain mean. Mode 7 is not a listed mode and must
  // act as the minimum. The vector median row uses the smaller image, as its reference measures 25
  // × 24 distances per pixel.
  for (const Row& row : {Row{0, 2, 0.2, kWidth, kHeight}, Row{1, 3, 0.2, kWidth, kHeight}, Row{2, 2, 0.2, 61, 43},
                         Row{2, 1, 0.0, 61, 43}, Row{3, 2, 0.2, 61, 43}, Row{7, 1, 0.2, 61, 43}}) {
    for (int n = 1; n <= 4; ++n) {
      SCOPED_TRACE("mode " + std::to_string(row.mode) + ", " + std::to_string(n) + " channels");
      const core::Value in = image(row.width, row.height, n);
      const core::ImageBuffer& src = *testing::valueImage(in);
      const Evaluation e = evaluate("velto.filter.rank", {in},
                                    {{"mode", row.mode}, {"radius", row.radius}, {"trimFraction", row.trim}});
      const int r = static_cast<int>(row.radius);
      for (int y = 0; y < row.height; y += (row.width == kWidth ? 5 : 1)) {
        for (int x = 0; x < row.width; ++x) {
          if (row.mode == 3) {
            // The vector median picks one whole pixel, so every channel, alpha included, must come
            // from the same position. The other modes rank each channel on its own.
            const auto [px, py] = vectorMedianReference(src, x, y, r);
            for (int c = 0; c < n; ++c) ASSERT_TRUE(sameBits(e.image()->pixel(x, y, c), src.pixel(px, py, c))) << x << ", " << y;
            continue;
          }
          for (int c = 0; c < n; ++c) {
            ASSERT_TRUE(sameBits(e.image()->pixel(x, y, c), channelRankReference(src, x, y, c, r, row.mode, row.trim)))
                << x << ", " << y << ", " << c;
          }
        }
      }
    }
  }
}

TEST_F(FilterNodes, RankTrimmedMeanAndRadius) {
  // Trim 0.45 with r 1 leaves the middle value: the median.
  const core::Value in = image(50, 30, 4);
  const core::ImageBuffer& src = *testing::valueImage(in);
  const Evaluation trimmed = evaluate("velto.filter.rank", {in}, {{"mode", 2LL}, {"radius", 1LL}, {"trimFraction", 0.45}});
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const core::ImageBuffer median = applyMedianFilter(ctx, src, 1, 0);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 50; ++x) {
      for (int c = 0; c < 4; ++c) ASSERT_TRUE(sameBits(trimmed.image()->pixel(x, y, c), median.pixel(x, y, c)));
    }
  }
  // Radius 1 at scale 0.3 still filters with r 1; radius 5 at 0.3 with r 2.
  const Evaluation small = evaluate("velto.filter.rank", {in}, {{"radius", 1LL}}, 0.3f);
  const Evaluation five = evaluate("velto.filter.rank", {in}, {{"radius", 5LL}, {"mode", 1LL}}, 0.3f);
  for (auto [x, y] : {std::pair{0, 0}, std::pair{20, 10}, std::pair{49, 29}}) {
    // 1 × 0.3 would round to 0, but the rank radius has a lower limit of 1. 5 × 0.3 = 1.5 rounds
    // up to 2.
    EXPECT_EQ(small.image()->pixel(x, y, 1), channelRankReference(src, x, y, 1, 1, 0, 0));
    EXPECT_EQ(five.image()->pixel(x, y, 2), channelRankReference(src, x, y, 2, 2, 1, 0));
  }
  // A constant image stays as it is under every mode.
  const core::Value flat = image(9, 7, 2, [](int, int, int c) { return 0.3f + 0.1f * static_cast<float>(c); });
  for (long long mode = 0; mode < 4; ++mode) {
    const Evaluation e = evaluate("velto.filter.rank", {flat}, {{"mode", mode}});
    EXPECT_EQ(e.image()->pixel(4, 3, 0), 0.3f);
    EXPECT_EQ(e.image()->pixel(0, 6, 1), 0.4f);
  }
}

TEST_F(FilterNodes, RankOrdersNanLast) {
  // One NaN pixel, r 2 (25-value windows), every mode.
  const auto withNan = [](int x, int y, int c) { return x == 6 && y == 5 ? kNan : pattern(x, y, c); };
  for (int n : {1, 4}) {
    const core::Value in = image(13, 11, n, withNan);
    const core::ImageBuffer& src = *testing::valueImage(in);
    for (long long mode = 0; mode < 4; ++mode) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(n) + " channels");
      const Evaluation e = evaluate("velto.filter.rank", {in}, {{"mode", mode}, {"radius", 2LL}});
      for (int y = 0; y < 11; ++y) {
        for (int x = 0; x < 13; ++x) {
          // The NaN sits far enough from the borders that clamping never repeats it, so a window
          // holds it once if it lies within 2 in both directions, and not at all otherwise.
          const bool near = std::abs(x - 6) <= 2 && std::abs(y - 5) <= 2;
          for (int c = 0; c < n; ++c) {
            const float got = e.image()->pixel(x, y, c);
            // The vector median is run only for the error check inside evaluate; its pixels are
            // not compared.
            if (mode == 3) continue;
            // No trim is passed to the node, so the 0.2 given to the reference has to equal the
            // node's default. It drops five values at each end of 25, and the NaN, sorted last, is
            // among them.
            ASSERT_TRUE(sameBits(got, channelRankReference(src, x, y, c, 2, mode, 0.2))) << x << ", " << y;
            // The minimum and the trimmed mean skip the NaN; the maximum shows it.
            ASSERT_EQ(std::isnan(got), mode == 1 && near) << x << ", " << y;
          }
        }
      }
    }
  }
}

// ---- Kuwahara ------------------------------------------------------------------------

TEST_F(FilterNodes, KuwaharaKeepsConstantsAndSteps) {
  // Each channel has its own constant, so swapped channels would show as well as a wrong average.
  const core::Value flat = image(20, 15, 4, [](int, int, int c) { return 0.2f * static_cast<float>(c + 1); });
  const core::Value stepEdge = image(20, 15, 1, [](int x, int, int) { return x >= 9 ? 1.0f : 0.0f; });
  for (long long variant = 0; variant < 4; ++variant) {
    for (long long radius : {1LL, 3LL}) {
      const Evaluation e = evaluate("velto.filter.kuwahara", {flat}, {{"variant", variant}, {"radius", radius}});
      for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(e.image()->pixel(9, 7, c), 0.2f * static_cast<float>(c + 1));
    }
  }
  // The classic quadrants keep a step: each side finds a flat quadrant.
  const Evaluation classic = evaluate("velto.filter.kuwahara", {stepEdge}, {{"radius", 3LL}});
  // At x = 8 the quadrants to the left span columns 5 to 8, all 0; at x = 9 those to the right
  // span 9 to 12, all 1. Their variance is 0, so they win, and their means are exact. No variant
  // is passed, so the classic one must be the default.
  for (int y = 0; y < 15; ++y) {
    for (int x = 0; x < 20; ++x) ASSERT_EQ(classic.image()->pixel(x, y, 0), x >= 9 ? 1.0f : 0.0f) << x << ", " << y;
  }
  // Radius 1 at scale 0.4 rounds to 0: the input itself; at 0.5 to 1.
  EXPECT_EQ(evaluate("velto.filter.kuwahara", {flat}, {{"radius", 1LL}}, 0.4f).output().holder, flat.holder);
  // A flat image looks the same filtered or not, so only the holder tells whether the filter ran.
  EXPECT_NE(evaluate("velto.filter.kuwahara", {flat}, {{"radius", 1LL}}, 0.5f).output().holder, flat.holder);
}

TEST_F(FilterNodes, KuwaharaRegionLayouts) {
  const core::Value in = image(40, 30, 4);
  const core::ImageBuffer& src = *testing::valueImage(in);
  // Nagao-Matsuyama r 1: nine single pixels, the centre first: the identity.
  // Tomita-Tsuji r 1: the single centre pixel wins over the 2 × 2 quadrants.
  const Evaluation nm1 = evaluate("velto.filter.kuwahara", {in}, {{"variant", 2LL}, {"radius", 1LL}});
  const Evaluation tt1 = evaluate("velto.filter.kuwahara", {in}, {{"variant", 1LL}, {"radius", 1LL}});
  // Nagao-Matsuyama r 2: the corner regions are single pixels; corner 5 at
  // (−2, −2) is the first of variance 0.
  const Evaluation nm2 = evaluate("velto.filter.kuwahara", {in}, {{"variant", 2LL}, {"radius", 2LL}});
  // A single pixel has variance 0 and is its own mean, so the winning region returns source bits,
  // and one region serves all four channels. For the corner region only the lower clamp is needed:
  // the output at (1, 5) is source pixel (0, 3).
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      for (int c = 0; c < 4; ++c) {
        const float s = src.pixel(x, y, c);
        ASSERT_TRUE(sameBits(nm1.image()->pixel(x, y, c), s));
        ASSERT_TRUE(sameBits(tt1.image()->pixel(x, y, c), s));
        ASSERT_TRUE(sameBits(nm2.image()->pixel(x, y, c), src.pixel(std::max(x - 2, 0), std::max(y - 2, 0), c)))
            << x << ", " << y;
      }
    }
  }
}

TEST_F(FilterNodes, SnnAveragesTheCentreAndOneOfEachPair) {
  // Channel 0 (the luminance of a two-channel image) is flat, so every pair
  // ties and takes its first member, (x + dx, y + dy) with dy ≥ 0.
  const core::Value in = image(25, 19, 2, [](int x, int y, int c) { return c == 0 ? 0.5f : pattern(x, y, c); });
  const core::ImageBuffer& src = *testing::valueImage(in);
  for (int r : {1, 2, 3}) {
    const Evaluation e = evaluate("velto.filter.kuwahara", {in}, {{"variant", 3LL}, {"radius", static_cast<long long>(r)}});
    for (int y = 0; y < 19; ++y) {
      for (int x = 0; x < 25; ++x) {
        double sum = src.pixel(x, y, 1);
        int count = 1;
        // Only half of the window is walked, since each offset stands for itself and its mirror
        // image: dx from 1 to r in the centre row, then the r full rows below it.
        for (int dy = 0; dy <= r; ++dy) {
          for (int dx = dy == 0 ? 1 : -r; dx <= r; ++dx) {
            sum += src.pixel(std::clamp(x + dx, 0, 24), std::clamp(y + dy, 0, 18), 1);
            ++count;
          }
        }
        // Checks the reference's own walk: r + r(2r + 1) pairs plus the centre. For r = 2 that is
        // 2 + 10 + 1 = 13 of the 25 window pixels.
        ASSERT_EQ(count, 2 * r * r + 2 * r + 1);
        // A tolerance is used because the node may add the samples in another order or precision.
        // The flat channel needs none, as sums of 0.5 are exact.
        ASSERT_NEAR(e.image()->pixel(x, y, 1), sum / count, 1e-6) << x << ", " << y;
        ASSERT_EQ(e.image()->pixel(x, y, 0), 0.5f);
      }
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
