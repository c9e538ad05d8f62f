// The window filters the filter family exports (median, square and disc
// minimum and maximum) and the sampled Gaussian kernel, against references
// written plainly here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/dense_image.h"
#include "nodes/common/sample_order.h"
#include "nodes/filter/gaussian_kernel.h"
#include "nodes/filter/median_filter.h"
#include "nodes/filter/min_max_filter.h"
#include "tests/nodes/filter/filter_test_fixture.h"
#include "tests/support/node_test_support.h"
#include "tests/support/used_memory.h"

namespace velto::nodes::detail {
namespace {

using filter_test::edgeSample;
using filter_test::expectSameImage;
using filter_test::sameBits;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// A deterministic pattern in [-0.2, 1.3) with repeated values, so windows hold
// ties as real images do.
float pattern(int x, int y, int c) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 0x85EBCA6Bu ^ static_cast<std::uint32_t>(y) * 0xC2B2AE35u ^
                    static_cast<std::uint32_t>(c) * 0x27D4EB2Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return -0.2f + 1.5f * static_cast<float>(h % 97u) / 97.0f;
}

class FilterHelpers : public ::testing::Test {
 protected:
  core::ImageBuffer image(int width, int height, int channels) {
    return testing::makeImage(env.pool, width, height, channels, pattern);
  }

  testing::NodeTestEnv env;
  testing::TestEvalContext ctx{env, runtime::NodeDescriptor{}};
};

// ---- Sampled Gaussian kernel ---------------------------------------------------

TEST(GaussianKernel, SupportAndWeightsOfTheRecipe) {
  struct Row {
    double radius;
    float scale;
    int support;
    float centre;
  };
  // Weights are whole multiples of 2^-24 (the centre one 1 minus the others):
  // 0.15967594 and 0.63774425 before that rounding.
  constexpr float kStep = 0x1p-24f;
  for (const Row& row : {Row{5.0, 1.0f, 8, 2678918 * kStep}, Row{5.0, 0.25f, 2, 10699574 * kStep},
                         Row{1.0, 1.0f, 2, 0.0f}, Row{0.1, 1.0f, 1, 1.0f}, Row{500.0, 1.0f, 750, 0.0f}}) {
    SCOPED_TRACE(::testing::PrintToString(row.radius) + " at " + ::testing::PrintToString(row.scale));
    const GaussianSupport s = gaussianSupport(row.radius, row.scale);
    EXPECT_EQ(s.radius, row.support);
    const std::vector<float> k = sampledGaussianKernel(s.sigma, s.radius);
    ASSERT_EQ(k.size(), 2 * static_cast<std::size_t>(row.support) + 1);
    if (row.centre != 0.0f) {
      EXPECT_EQ(k[static_cast<std::size_t>(s.radius)], row.centre);
    }
    for (int i = 0; i < s.radius; ++i) EXPECT_EQ(k[static_cast<std::size_t>(i)], k[k.size() - 1 - static_cast<std::size_t>(i)]);
    float sum = 0.0f;
    for (float w : k) sum += w;  // in the blur's order and precision
    EXPECT_EQ(sum, 1.0f);
  }
  const std::vector<float> k8 = sampledGaussianKernel(2.5, 8);
  EXPECT_EQ(k8.front(), 16009 * kStep);  // 0.00095422706 before the rounding
  EXPECT_EQ(sampledGaussianKernel(0.05, 1), (std::vector<float>{0.0f, 1.0f, 0.0f}));
}

TEST(GaussianKernel, UnusableRadiiPassThrough) {
  for (double radius : {0.0, -3.0, std::nan(""), -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(gaussianSupport(radius, 1.0f).radius, 0) << radius;
  }
  EXPECT_EQ(gaussianSupport(std::numeric_limits<double>::infinity(), 1.0f).radius, kMaxGaussianSupport);
  EXPECT_TRUE(sampledGaussianKernel(0.0, 3).empty());
  EXPECT_TRUE(sampledGaussianKernel(1.0, 0).empty());
}

// ---- Median ------------------------------------------------------------------------

// The element ⌊n / 2⌋ of the clamped window sorted with NaN last.
float medianReference(const core::ImageBuffer& im, int x, int y, int c, int r) {
  std::vector<float> w;
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      w.push_back(im.pixel(std::clamp(x + dx, 0, im.desc.width - 1), std::clamp(y + dy, 0, im.desc.height - 1), c));
    }
  }
  std::sort(w.begin(), w.end(), NanLastLess{});
  return w[w.size() / 2];
}


TEST_F(FilterHelpers, MedianPathsMatchTheSortedWindow) {
  struct Row {
    int width, height, channels, radius;
  };
  // 300 × 270 crosses tile borders in both directions; radius 3 has no network.
  for (const Row& row : {Row{300, 270, 1, 1}, Row{300, 270, 2, 2}, Row{300, 270, 3, 2}, Row{300, 270, 4, 2},
                         Row{37, 29, 4, 3}, Row{5, 3, 3, 4}}) {
    SCOPED_TRACE(::testing::PrintToString(row.channels) + " channels, radius " + ::testing::PrintToString(row.radius));
    const core::ImageBuffer src = image(row.width, row.height, row.channels);
    const core::ImageBuffer automatic = applyMedianFilter(ctx, src, row.radius, 0);
    for (int y = 0; y < row.height; y += 7) {
      for (int x = 0; x < row.width; x += 5) {
        for (int c = 0; c < row.channels; ++c) {
          ASSERT_EQ(automatic.pixel(x, y, c), medianReference(src, x, y, c, row.radius)) << x << ", " << y;
        }
      }
    }
    for (MedianMethod method : {MedianMethod::Network, MedianMethod::Sliding, MedianMethod::Selection}) {
      expectSameImage(applyMedianFilter(ctx, src, row.radius, 0, method), automatic);
    }
  }
}

TEST_F(FilterHelpers, MedianOfAShortRowWeightsTheRepeatedEdges) {
  const float row[3] = {0.0f, 0.0f, 10.0f};
  const core::ImageBuffer src =
      testing::makeImage(env.pool, 3, 1, 1, [&](int x, int, int) { return row[x]; });
  const core::ImageBuffer out = applyMedianFilter(ctx, src, 2, 0);
  EXPECT_EQ(out.pixel(0, 0, 0), 0.0f);
  EXPECT_EQ(out.pixel(2, 0, 0), 10.0f);
  // A single pixel is its own median at any radius.
  const core::ImageBuffer one = testing::makeImage(env.pool, 1, 1, 2, [](int, int, int c) { return 0.25f + c; });
  for (int r : {1, 2, 5}) {
    const core::ImageBuffer m = applyMedianFilter(ctx, one, r, 0);
    EXPECT_EQ(m.pixel(0, 0, 0), 0.25f);
    EXPECT_EQ(m.pixel(0, 0, 1), 1.25f);
  }
}

TEST_F(FilterHelpers, MedianKeepsUnfilteredChannelsAndGoesAroundNan) {
  struct Row {
    const char* name;
    int nanChannel;     // -1: none
    int channelCount;   // passed to the filter
  };
  for (const Row& row : {Row{"alpha kept", -1, 3}, Row{"nan in the kept channel", 3, 3},
                         Row{"nan in a filtered channel", 1, 0}}) {
    SCOPED_TRACE(row.name);
    core::ImageBuffer src = image(300, 270, 4);
    if (row.nanChannel >= 0) src.setPixel(260, 100, row.nanChannel, kNan);
    const core::ImageBuffer out = applyMedianFilter(ctx, src, 2, row.channelCount);
    const int filtered = row.channelCount > 0 ? row.channelCount : 4;
    for (int y = 0; y < 270; ++y) {
      for (int x = 0; x < 300; ++x) {
        for (int c = 0; c < 4; ++c) {
          const float got = out.pixel(x, y, c);
          if (c >= filtered) {
            const float want = src.pixel(x, y, c);
            ASSERT_TRUE(std::memcmp(&got, &want, sizeof(float)) == 0) << x << ", " << y;
            continue;
          }
          // Windows around the NaN yield one of their own samples; the rest
          // is the sorted-window median.
          const bool nearNan = c == row.nanChannel && std::abs(x - 260) <= 2 && std::abs(y - 100) <= 2;
          if (nearNan) {
            EXPECT_TRUE(std::isnan(got) || (got >= -0.2f && got < 1.3f));
          } else if (x % 4 == 0 || y % 4 == 0 || std::abs(y - 100) <= 4) {
            ASSERT_EQ(got, medianReference(src, x, y, c, 2)) << x << ", " << y << ", " << c;
          }
        }
      }
    }
  }
}

TEST_F(FilterHelpers, MedianOfAnEmptyImageIsEmpty) {
  for (auto [w, h] : {std::pair{0, 0}, std::pair{5, 0}, std::pair{0, 4}}) {
    core::ImageDesc desc;
    desc.width = w;
    desc.height = h;
    desc.channels = 3;
    const core::ImageBuffer out = applyMedianFilter(ctx, core::ImageBuffer(desc, env.pool), 2, 0);
    EXPECT_EQ(out.desc.width, w);
    EXPECT_EQ(out.desc.height, h);
    EXPECT_EQ(out.desc.channels, 3);
    EXPECT_TRUE(out.tiles.empty());
  }
}

// ---- Minimum and maximum ---------------------------------------------------------

std::vector<float> dense(const core::ImageBuffer& im) { return DenseImage(im).pixels; }

// One pass exactly as the filter is defined: the running value from the first
// clamped sample on, replaced only by strictly smaller (larger) ones.
std::vector<float> passReference(const std::vector<float>& src, int w, int h, int ch, int r, bool horizontal,
                                 bool isMax) {
  std::vector<float> dst(src.size());
  const int length = horizontal ? w : h;
  const int lines = horizontal ? h : w;
  for (int line = 0; line < lines; ++line) {
    for (int c = 0; c < ch; ++c) {
      const auto at = [&](int p) {
        p = std::clamp(p, 0, length - 1);
        const int x = horizontal ? p : line, y = horizontal ? line : p;
        return (static_cast<std::size_t>(y) * w + x) * ch + c;
      };
      for (int i = 0; i < length; ++i) {
        float v = src[at(i - r)];
        for (int k = i - r + 1; k <= i + r; ++k) {
          const float s = src[at(k)];
          if (isMax ? v < s : s < v) v = s;
        }
        dst[at(i)] = v;
      }
    }
  }
  return dst;
}

void expectSameSamples(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_TRUE(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))) << i << ": " << a[i] << " vs " << b[i];
  }
}

// A case of the square filter: the image's size, the radius, the extremum and
// whether NaN samples are among the values.
struct SquareCase {
  int width, height, channels, radius;
  MinMax mode;
  bool withNan;
};

TEST_F(FilterHelpers, SquareMinMaxMatchesTheTwoPassDefinition) {
  using Row = SquareCase;
  for (const Row& row : {Row{300, 270, 1, 1, MinMax::Min, false}, Row{300, 270, 4, 2, MinMax::Max, false},
                         Row{300, 270, 3, 8, MinMax::Min, true}, Row{61, 7, 2, 3, static_cast<MinMax>(2), true},
                         Row{9, 5, 4, 40, MinMax::Max, false}}) {
    SCOPED_TRACE(::testing::PrintToString(row.channels) + " channels, radius " + ::testing::PrintToString(row.radius));
    core::ImageBuffer im = image(row.width, row.height, row.channels);
    if (row.withNan) {
      im.setPixel(0, 0, 0, kNan);
      im.setPixel(row.width / 2, row.height / 2, row.channels - 1, kNan);
    }
    const std::vector<float> src = dense(im);
    const bool isMax = row.mode != MinMax::Min;
    const std::vector<float> want =
        passReference(passReference(src, row.width, row.height, row.channels, row.radius, true, isMax), row.width,
                      row.height, row.channels, row.radius, false, isMax);
    expectSameSamples(squareMinMaxFilter(ctx, src, row.width, row.height, row.channels, row.radius, row.mode), want);
    std::vector<float> columns(src.size());
    squareMinMaxPass(ctx, src, columns, row.width, row.height, row.channels, row.radius, false, row.mode);
    expectSameSamples(columns, passReference(src, row.width, row.height, row.channels, row.radius, false, isMax));
  }
}

TEST_F(FilterHelpers, SquareMinMaxBlocksMatchTheRowAndColumnPasses) {
  // The filter runs both passes a block at a time; the row pass over the
  // whole image followed by the column pass is the rule it keeps, bit for bit
  // (−0 against 0 and NaN payloads included). Sizes cross the 1024-sample
  // block width and the bands of rows; radii reach past the size.
  using Row = SquareCase;
  for (const Row& row : {Row{300, 270, 4, 2, MinMax::Min, false}, Row{300, 270, 3, 2, MinMax::Max, true},
                         Row{1030, 70, 1, 1, MinMax::Max, true}, Row{513, 97, 2, 8, MinMax::Min, true},
                         Row{260, 40, 4, 16, MinMax::Max, true}, Row{7, 300, 1, 3, MinMax::Min, true},
                         Row{1, 45, 3, 2, MinMax::Max, true}, Row{45, 1, 2, 2, MinMax::Min, true},
                         Row{9, 5, 4, 40, MinMax::Min, true}, Row{33, 17, 1, 0, MinMax::Max, true}}) {
    SCOPED_TRACE(::testing::PrintToString(row.width) + " x " + ::testing::PrintToString(row.height) + ", " +
                 ::testing::PrintToString(row.channels) + " channels, radius " + ::testing::PrintToString(row.radius));
    const core::ImageBuffer im = testing::makeImage(env.pool, row.width, row.height, row.channels,
                                                    [&](int x, int y, int c) {
                                                      const float v = edgeSample(x, y, c);
                                                      return std::isnan(v) && !row.withNan ? -0.0f : v;
                                                    });
    const std::vector<float> src = dense(im);
    std::vector<float> rows(src.size());
    std::vector<float> want(src.size());
    squareMinMaxPass(ctx, src, rows, row.width, row.height, row.channels, row.radius, true, row.mode);
    squareMinMaxPass(ctx, rows, want, row.width, row.height, row.channels, row.radius, false, row.mode);
    const std::vector<float> got = squareMinMaxFilter(ctx, src, row.width, row.height, row.channels, row.radius, row.mode);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0) << i << ": " << got[i] << " vs " << want[i];
    }
  }
}

TEST_F(FilterHelpers, SquareMinMaxLeftUnwrittenEqualsTheZeroedResult) {
  // The result whose samples stay unwritten until the blocks write them,
  // over memory left holding other bytes, against the zeroed result bit for
  // bit under the same loop: every range run, or a cancelled loop that runs
  // only the first one or two of its three ranges of blocks (the blocks left
  // out hold zeros). Samples past the image are zeros; sizes that do not fit
  // give zeros throughout.
  struct Row {
    int width, height, channels, radius;
    MinMax mode;
    std::size_t extra;  // samples past the image
  };
  struct Loop {
    const char* name;
    int rangesRun;  // 0: every range
  };
  for (const Row& row : {Row{300, 270, 4, 2, MinMax::Min, 0}, Row{300, 270, 3, 1, MinMax::Max, 0},
                         Row{1030, 70, 1, 1, MinMax::Max, 5}, Row{513, 97, 2, 8, MinMax::Min, 0},
                         Row{13, 11, 4, 0, MinMax::Max, 3}, Row{7, 300, 1, 3, MinMax::Min, 0},
                         Row{1, 45, 3, 2, MinMax::Max, 0}, Row{9, 5, 4, 40, MinMax::Min, 1}}) {
    const core::ImageBuffer im = testing::makeImage(env.pool, row.width, row.height, row.channels, edgeSample);
    std::vector<float> src = dense(im);
    src.resize(src.size() + row.extra, 2.0f);
    for (const Loop& loop : {Loop{"every range", 0}, Loop{"the first range", 1}, Loop{"two ranges", 2}}) {
      SCOPED_TRACE(::testing::PrintToString(row.width) + " x " + ::testing::PrintToString(row.height) + ", " +
                   ::testing::PrintToString(row.channels) + " channels, radius " +
                   ::testing::PrintToString(row.radius) + ", " + loop.name);
      const auto run = [&](auto result) {
        testing::TestEvalContext some{env, runtime::NodeDescriptor{}};
        some.skipRangesWhenCancelled = true;
        some.cancelAfterRanges = loop.rangesRun;
        return squareMinMaxFilter<decltype(result)>(some, src, row.width, row.height, row.channels, row.radius,
                                                    row.mode);
      };
      const std::vector<float> want = run(std::vector<float>{});
      testing::leaveUsedMemory({src.size() * sizeof(float)});
      const core::UninitVector<float> got = run(core::UninitVector<float>{});
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE(sameBits(got[i], want[i])) << i << ": " << got[i] << " vs " << want[i];
      }
    }
  }
  const std::vector<float> src(63, 1.0f);
  for (const auto& [w, h, ch] : {std::tuple{9, 8, 1}, std::tuple{9, 7, 0}, std::tuple{0, 7, 1}}) {
    testing::leaveUsedMemory({src.size() * sizeof(float)});
    const core::UninitVector<float> got =
        squareMinMaxFilter<core::UninitVector<float>>(ctx, src, w, h, ch, 1, MinMax::Max);
    EXPECT_EQ(std::vector<float>(got.begin(), got.end()), std::vector<float>(src.size(), 0.0f)) << w << " x " << h;
  }
}

TEST_F(FilterHelpers, HoldsNanFindsEveryPlace) {
  // One NaN (quiet or signalling, with a sign) anywhere: the first sample, the
  // last of a row whose samples are no whole number of eight, a part tile's
  // last pixel, the fourth channel; infinities and subnormals are no NaN.
  struct Row {
    int width, height, channels, x, y, c;
    float value;
    bool found;
  };
  const float quiet = std::numeric_limits<float>::quiet_NaN();
  const float signalling = std::numeric_limits<float>::signaling_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const Row& row : {Row{300, 270, 4, 0, 0, 0, quiet, true}, Row{300, 270, 4, 299, 269, 3, -quiet, true},
                         Row{13, 3, 3, 12, 1, 2, signalling, true}, Row{257, 2, 1, 256, 1, 0, quiet, true},
                         Row{257, 2, 1, 255, 0, 0, quiet, true}, Row{5, 1, 1, 4, 0, 0, quiet, true},
                         Row{7, 9, 2, 6, 8, 1, -signalling, true}, Row{300, 270, 4, 150, 100, 1, inf, false},
                         Row{13, 3, 3, 12, 1, 2, -inf, false},
                         Row{13, 3, 3, 12, 2, 2, std::numeric_limits<float>::denorm_min(), false}}) {
    SCOPED_TRACE(::testing::PrintToString(row.width) + " x " + ::testing::PrintToString(row.height) + " at " +
                 ::testing::PrintToString(row.x) + ", " + ::testing::PrintToString(row.y) + ", " +
                 ::testing::PrintToString(row.c));
    core::ImageBuffer im = image(row.width, row.height, row.channels);
    im.setPixel(row.x, row.y, row.c, row.value);
    EXPECT_EQ(holdsNan(ctx, im), row.found);
  }
}

TEST_F(FilterHelpers, SquareMinMaxShapes) {
  const int w = 9, h = 7;
  std::vector<float> src(static_cast<std::size_t>(w * h), 0.0f);
  src[3 * w + 4] = 1.0f;          // inside
  src[static_cast<std::size_t>(w * h - 1)] = 1.0f;  // bottom-right corner
  const std::vector<float> grown = squareMinMaxFilter(ctx, src, w, h, 1, 1, MinMax::Max);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool block = (std::abs(x - 4) <= 1 && std::abs(y - 3) <= 1) || (x >= w - 2 && y >= h - 2);
      EXPECT_EQ(grown[static_cast<std::size_t>(y * w + x)], block ? 1.0f : 0.0f) << x << ", " << y;
    }
  }
  EXPECT_EQ(squareMinMaxFilter(ctx, src, w, h, 1, 1, MinMax::Min), std::vector<float>(src.size(), 0.0f));
  // Radius 0 and a negative radius copy; a radius beyond the size gives the extremum.
  EXPECT_EQ(squareMinMaxFilter(ctx, src, w, h, 1, 0, MinMax::Max), src);
  EXPECT_EQ(squareMinMaxFilter(ctx, src, w, h, 1, -4, MinMax::Min), src);
  EXPECT_EQ(squareMinMaxFilter(ctx, src, w, h, 1, 100, MinMax::Max), std::vector<float>(src.size(), 1.0f));
  // Sizes that do not fit give zeros, never a read past the array.
  EXPECT_EQ(squareMinMaxFilter(ctx, src, w, h + 1, 1, 1, MinMax::Max), std::vector<float>(src.size(), 0.0f));
  EXPECT_EQ(squareMinMaxFilter(ctx, src, w, h, 0, 1, MinMax::Max), std::vector<float>(src.size(), 0.0f));
}

TEST_F(FilterHelpers, DiscOffsetsAndPass) {
  EXPECT_EQ(discOffsets(1), (std::vector<std::pair<int, int>>{{0, -1}, {-1, 0}, {0, 0}, {1, 0}, {0, 1}}));
  EXPECT_EQ(discOffsets(2).size(), 13u);
  EXPECT_EQ(discOffsets(3).size(), 29u);
  EXPECT_EQ(discOffsets(0), (std::vector<std::pair<int, int>>{{0, 0}}));

  // Against the definition, offset by offset, NaN included.
  core::ImageBuffer im = image(70, 40, 3);
  im.setPixel(10, 12, 1, kNan);
  const std::vector<float> src = dense(im);
  for (int r : {1, 3, 8}) {
    const auto offsets = discOffsets(r);
    std::vector<float> got(src.size());
    circleMinMaxPass(ctx, src, got, 70, 40, 3, offsets, MinMax::Max);
    std::vector<float> want(src.size());
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 70; ++x) {
        for (int c = 0; c < 3; ++c) {
          const auto at = [&](std::pair<int, int> o) {
            return (static_cast<std::size_t>(std::clamp(y + o.second, 0, 39)) * 70 + std::clamp(x + o.first, 0, 69)) * 3 + c;
          };
          float v = src[at(offsets[0])];
          for (std::size_t k = 1; k < offsets.size(); ++k) v = v < src[at(offsets[k])] ? src[at(offsets[k])] : v;
          want[(static_cast<std::size_t>(y) * 70 + x) * 3 + c] = v;
        }
      }
    }
    expectSameSamples(got, want);
    expectSameSamples(minMaxFilter(ctx, src, 70, 40, 3, r, 1, MinMax::Max), want);
  }
}

}  // namespace
}  // namespace velto::nodes::detail
