// The analyze family's measurements on small generated images, against the
// values worked out by hand and against direct loops computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/color.h"
#include "core/curve.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/analyze/percentile_histogram.h"
#include "runtime/node_register_functions.h"
#include "tests/nodes/analyze/analyze_test_support.h"
#include "tests/support/reference_values.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {
namespace {

// ---- Pixel conventions -------------------------------------------------------

TEST(AnalyzePixels, SrgbViewAndLuminances) {
  // The curve is mirrored at zero, so negative samples keep their sign and size instead of being
  // cut off at 0.
  EXPECT_EQ(srgbEncodeSigned(-0.5f), -srgbEncodeSigned(0.5f));
  EXPECT_NEAR(srgbEncodeSigned(2.0f), 1.3533, 1e-4);
  // White encodes to the largest float below 1. A threshold of exactly 1 is therefore not reached
  // by white, which the clipping tests below count on.
  EXPECT_EQ(srgbEncodeSigned(1.0f), 0.99999994f);
  EXPECT_EQ(srgbEncodeSigned(-0.001f), 12.92f * -0.001f);
  EXPECT_EQ(linearLuminance(1.0f, 0.0f, 0.0f), 0.2126f);
  // Red and green weights add up: 0.2126 + 0.7152 = 0.9278.
  EXPECT_EQ(linearLuminance(1.0f, 1.0f, 0.0f), 0.9278f);
  EXPECT_NEAR(srgbViewLuminance(1.0f, 0.0f, 0.0f), 0.2126, 1e-7);
  const Rgba grey{0.5f, 0.5f, 0.5f, 1.0f};
  EXPECT_EQ(srgbChannelValue(grey, SrgbChannel::Green), srgbEncodeSigned(0.5f));
  // A channel number outside the enumeration reads as 0 and is not an error. Later tests pass
  // channel 7 and expect the same.
  EXPECT_EQ(srgbChannelValue(grey, static_cast<SrgbChannel>(9)), 0.0f);
}

// The bin is value times scale, cut to a whole number and held within 0 to bins - 1: 0.7353569 *
// 1024 is just over 753 and lands in bin 753. Converting NaN or a number beyond int's range to int
// is undefined in C++, so such values have to be dealt with before the conversion. 3e38 * 2048
// even overflows float and still belongs in the last bin.
TEST(AnalyzePixels, BinningSaturatesAndSendsNanToBinZero) {
  struct Case {
    float value;
    float scale;
    int bins;
    int bin;
  };
  const Case cases[] = {
      {0.0f, 32.0f, 32, 0},
      {0.5f, 32.0f, 32, 16},
      {0.999f, 32.0f, 32, 31},
      {1.0f, 32.0f, 32, 31},
      {-0.01f, 32.0f, 32, 0},
      {kNaN, 32.0f, 32, 0},
      {kInf, 1024.0f, 1024, 1023},
      {-kInf, 1024.0f, 1024, 0},
      {3e38f, 2048.0f, 1024, 1023},
      {-3e38f, 1024.0f, 1024, 0},
      {0.7353569f, 1024.0f, 1024, 753},
      {1.0f, 8.0f, 8, 7},
      {0.124f, 8.0f, 8, 0},
      {0.125f, 8.0f, 8, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(histogramBin(c.value, c.scale, c.bins), c.bin) << c.value;
}

// Tiles of 256 split 300 by 520 into columns of 256 and 44 and rows of 256, 256 and 8, so six
// records result, numbered left to right and then downwards. Each record lists index, origin and
// size, which makes a gap or an overlap visible.
TEST(AnalyzePixels, TileRecordsCoverEveryPixelOnceInTileOrder) {
  testing::NodeTestEnv env;
  const core::ImageBuffer img = testing::makeImage(env.pool, 300, 520, 2, pattern);
  runtime::NodeDescriptor d;
  testing::TestEvalContext ctx(env, d);
  const auto records = tileRecords(ctx, img, std::vector<int>{}, [](const TileRegion& t, std::vector<int>& r) {
    r = {static_cast<int>(t.index), t.x0, t.y0, t.columns, t.rows};
  });
  const std::vector<std::vector<int>> expected = {{0, 0, 0, 256, 256},    {1, 256, 0, 44, 256}, {2, 0, 256, 256, 256},
                                                  {3, 256, 256, 44, 256}, {4, 0, 512, 256, 8},  {5, 256, 512, 44, 8}};
  EXPECT_EQ(records, expected);
}

// ---- Channel statistics, histogram, percentile --------------------------------

TEST_F(AnalyzeNodes, ChannelStatsMatchADirectLoop) {
  struct Case {
    int channels;
    long long channel;
  };
  // Besides channels that exist, the pairs ask for ones that do not: alpha of a three-channel
  // image reads 1, green of a one-channel image reads 0, and channel 7 reads 0 throughout.
  const Case cases[] = {{4, 0}, {4, 1}, {4, 4}, {3, 3}, {3, 4}, {1, 0}, {1, 2}, {2, 2}, {4, 7}};
  const int w = 300, h = 260;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels, channel " << c.channel);
    const core::Value in = image(w, h, c.channels);
    const core::ImageBuffer& img = *testing::valueImage(in);
    double sum = 0.0;
    float lo = kInf, hi = -kInf;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        auto at = [&](int k) { return k < c.channels ? img.pixel(x, y, k) : 0.0f; };
        const float r = at(0), g = at(1), b = at(2), a = c.channels >= 4 ? at(3) : 1.0f;
        // Green and red are added before blue. Float addition depends on the order, and the
        // minimum and maximum are compared exactly below, so the sum has to keep this form.
        const float v = c.channel == 0   ? (0.7152f * g + 0.2126f * r) + 0.0722f * b
                        : c.channel == 1 ? r
                        : c.channel == 2 ? g
                        : c.channel == 3 ? b
                        : c.channel == 4 ? a
                                         : 0.0f;
        sum += v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    const testing::NodeRun r = run("velto.analyze.channelstats", in, {{"channel", c.channel}});
    // The mean gets a tolerance because this loop adds row by row over the whole image, and
    // another order of adding can round differently. The minimum and maximum do not depend on the
    // order.
    EXPECT_NEAR(scalar(r, 0), sum / (w * h), 1e-12);
    EXPECT_EQ(scalar(r, 1), lo);
    EXPECT_EQ(scalar(r, 2), hi);
  }
}

TEST_F(AnalyzeNodes, ConstantHalfGrey) {
  const core::Value grey = image(300, 260, 3, flat({0.5f, 0.5f, 0.5f}));
  const testing::NodeRun stats = run("velto.analyze.channelstats", grey, {{"channel", 1LL}});
  EXPECT_EQ(scalar(stats, 0), 0.5);
  EXPECT_EQ(scalar(stats, 1), 0.5);
  EXPECT_EQ(scalar(stats, 2), 0.5);

  const testing::NodeRun hist = run("velto.analyze.histogram", grey);
  // Linear 0.5 encodes to about 0.7354, and 0.7354 * 32 = 23.5 puts it in bin 23. The peak is
  // given as the bin's centre, 23.5 / 32 = 0.734375.
  EXPECT_EQ(scalar(hist, 1), 0.734375);
  const core::Curve c = curve(hist, 0);
  // The 32 bin centres plus a closing point at each end, at x = 0 and x = 1 with height 0. Bin i
  // is therefore point i + 1.
  ASSERT_EQ(c.points.size(), 34u);
  EXPECT_EQ(c.points.front(), (core::CurvePoint{0.0f, 0.0f}));
  EXPECT_EQ(c.points.back(), (core::CurvePoint{1.0f, 0.0f}));
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(c.points[static_cast<std::size_t>(i + 1)].x, (static_cast<float>(i) + 0.5f) * 0.03125f);
    // Heights are divided by the fullest bin, so the single occupied bin reaches 1 whatever the
    // number of pixels.
    EXPECT_EQ(c.points[static_cast<std::size_t>(i + 1)].y, i == 23 ? 1.0f : 0.0f) << i;
  }

  const testing::NodeRun pct = run("velto.analyze.percentile", grey, {{"percentile", 50.0}});
  // All pixels share bin 753 of 1024, and the median lies halfway through them, hence 753.5 /
  // 1024. The result is a place within the bin, not the exact encoded value.
  EXPECT_EQ(scalar(pct, 0), 753.5 / 1024.0);
  EXPECT_NEAR(scalar(pct, 0), 0.73584, 1e-5);
}

TEST_F(AnalyzeNodes, EmptyImageGivesNeutralValues) {
  const core::Value empty = image(0, 5, 4);
  const testing::NodeRun stats = run("velto.analyze.channelstats", empty);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(scalar(stats, i), 0.0);
  const testing::NodeRun hist = run("velto.analyze.histogram", empty);
  // With no pixels all bins tie at zero and the first one wins, so the peak is the centre of bin
  // 0: 0.5 / 32 = 0.015625.
  EXPECT_EQ(scalar(hist, 1), 0.015625);
  for (const core::CurvePoint& p : curve(hist, 0).points) EXPECT_EQ(p.y, 0.0f);
  EXPECT_EQ(scalar(run("velto.analyze.percentile", empty), 0), 0.0);
  const testing::NodeRun clip = run("velto.analyze.clipping", empty);
  EXPECT_EQ(scalar(clip, 0), 0.0);
  EXPECT_EQ(scalar(clip, 1), 0.0);
  const testing::NodeRun avg = run("velto.analyze.averagecolor", empty);
  // The neutral colour is opaque black: alpha is 1 even though no pixel was read.
  EXPECT_EQ(colour(avg, 0), (core::Color{0.0f, 0.0f, 0.0f, 1.0f}));
  EXPECT_EQ(scalar(avg, 1), 0.0);
}

TEST_F(AnalyzeNodes, HistogramAndPercentileMatchADirectCount) {
  const int w = 300, h = 260;
  for (long long channel : {0LL, 1LL, 2LL, 3LL}) {
    SCOPED_TRACE(channel);
    const core::Value in = image(w, h, 4);
    const core::ImageBuffer& img = *testing::valueImage(in);
    std::vector<std::uint64_t> bins32(32), bins1024(1024);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        float e[3];
        for (int k = 0; k < 3; ++k) e[k] = static_cast<float>(testing::srgbEncodeReference(img.pixel(x, y, k)));
        const float v = channel == 0 ? (0.7152f * e[1] + 0.2126f * e[0]) + 0.0722f * e[2] : e[channel - 1];
        ++bins32[static_cast<std::size_t>(std::clamp(static_cast<int>(v * 32.0f), 0, 31))];
        ++bins1024[static_cast<std::size_t>(std::clamp(static_cast<int>(v * 1024.0f), 0, 1023))];
      }
    }
    const testing::NodeRun hist = run("velto.analyze.histogram", in, {{"channel", channel}});
    const std::uint64_t most = *std::max_element(bins32.begin(), bins32.end());
    // std::find returns the first bin holding the maximum, so a tie goes to the lower bin, as in
    // the node.
    const auto peak = std::find(bins32.begin(), bins32.end(), most) - bins32.begin();
    EXPECT_EQ(scalar(hist, 1), (static_cast<double>(peak) + 0.5) / 32.0);
    const core::Curve c = curve(hist, 0);
    ASSERT_EQ(c.points.size(), 34u);
    // The float encoding may move a pixel lying on a bin edge, so allow one count.
    for (std::size_t i = 0; i < 32; ++i) {
      EXPECT_NEAR(c.points[i + 1].y, static_cast<float>(bins32[i]) / static_cast<float>(most), 1.5 / most) << i;
    }
    // The median from the direct count, with the same walk.
    const std::uint64_t n = static_cast<std::uint64_t>(w) * h;
    std::uint64_t before = 0;
    std::size_t b = 0;
    while (before + bins1024[b] < n / 2) before += bins1024[b++];
    // The loop stops at the first bin with which the running count reaches half the pixels, 39000
    // of 78000. Before that bin the count was still below 39000, so the bin cannot be empty and
    // the division is defined. With 38990 pixels before it and 40 in it, the median lies (39000 -
    // 38990) / 40 = 0.25 of the way through.
    const double expected = (static_cast<double>(b) + (n / 2.0 - before) / bins1024[b]) / 1024.0;
    const testing::NodeRun pct = run("velto.analyze.percentile", in, {{"channel", channel}, {"percentile", 50.0}});
    // Allows a shift of two pixels' worth within the bin, for pixels that the float encoding moves
    // over a bin edge.
    EXPECT_NEAR(scalar(pct, 0), expected, 2.0 / 1024.0 / bins1024[b] + 1e-12);
  }
}

TEST_F(AnalyzeNodes, HistogramEdgeCases) {
  // NaN lands in bin 0, values above 1 in bin 31.
  const core::Value mixed = image(4, 1, 1, [](int x, int, int) {
    const float v[4] = {kNaN, 5.0f, 2.0f, 3.0f};
    return v[x];
  });
  const testing::NodeRun mixedRun = run("velto.analyze.histogram", mixed, {{"channel", 1LL}});
  // The values 5, 2 and 3 share the last bin, so the peak is its centre. The one NaN in bin 0 then
  // has a third of the peak's height.
  EXPECT_EQ(scalar(mixedRun, 1), 31.5 / 32.0);
  EXPECT_EQ(curve(mixedRun, 0).points[1].y, 1.0f / 3.0f);
  // Equally full bins 3 and 7: the lower one is the peak.
  const core::Value ties = image(2, 1, 3, [](int x, int, int) {
    // Decoding the centres of bins 3 and 7 gives greys that encode back to the middle of those
    // bins, far from an edge where rounding could move them.
    return static_cast<float>(testing::srgbDecodeReference(x == 0 ? 3.5 / 32 : 7.5 / 32));
  });
  EXPECT_EQ(scalar(run("velto.analyze.histogram", ties), 1), 0.109375);
}

// Eight pixels in two bins. A share of 0.25 asks for two pixels, half of the four in bin 10, so
// the result is 10.5 / 1024; a share of 1 uses up bin 20 and ends at its upper edge, 21 / 1024. A
// share of 0 gives 0, not the lower edge of the first filled bin.
TEST(AnalyzePercentile, WalkEdges) {
  PercentileHistogram h{};
  h[10] = 4;
  h[20] = 4;
  EXPECT_EQ(percentileFromHistogram(h, 0.0), 0.0);
  EXPECT_EQ(percentileFromHistogram(h, -0.5), 0.0);
  EXPECT_EQ(percentileFromHistogram(h, 0.25), 10.5 / 1024.0);
  EXPECT_EQ(percentileFromHistogram(h, 1.0), 21.0 / 1024.0);
  // A share of 1.5 asks for more pixels than there are, and the walk ends in the last bin: at its
  // lower edge while it is empty, and at 1.0, not beyond, once it holds a pixel.
  EXPECT_EQ(percentileFromHistogram(h, 1.5), 1023.0 / 1024.0);
  h[1023] = 1;
  EXPECT_EQ(percentileFromHistogram(h, 1.5), 1.0);
  EXPECT_EQ(percentileFromHistogram(PercentileHistogram{}, 0.5), 0.0);
}

// ---- Clipping, dimensions, average colour --------------------------------------

TEST_F(AnalyzeNodes, ClippingShares) {
  // One-channel 1.0 has luminance 0.2126: no highlight.
  const testing::NodeRun one = run("velto.analyze.clipping", image(8, 8, 1, flat({1.0f})));
  EXPECT_EQ(scalar(one, 1), 0.0);
  // White encodes to 0.99999994: clipped at 0.998, not at 1.
  const core::Value white = image(8, 8, 3, flat({1.0f, 1.0f, 1.0f}));
  EXPECT_EQ(scalar(run("velto.analyze.clipping", white), 1), 1.0);
  EXPECT_EQ(scalar(run("velto.analyze.clipping", white, {{"whitePoint", 1.0}}), 1), 0.0);
  // A quarter of the pixels exactly at the black point count as shadow; NaN
  // pixels count in the total only.
  const float dark = 0.001f;
  // Computed with the node's own view function, so the dark pixel lies exactly on the threshold
  // and shows that the comparison includes equality. Widening the float to double loses nothing.
  const double blackPoint = srgbViewLuminance(dark, dark, dark);
  const core::Value quarters = image(4, 1, 3, [&](int x, int, int) {
    const float v[4] = {dark, kNaN, 1.0f, 0.5f};
    return v[x];
  });
  const testing::NodeRun q = run("velto.analyze.clipping", quarters, {{"blackPoint", blackPoint}});
  EXPECT_EQ(scalar(q, 0), 0.25);
  EXPECT_EQ(scalar(q, 1), 0.25);
  // With the black point at the white point a pixel right there counts in both.
  float g = 0.214f;
  while (srgbViewLuminance(g, g, g) < 0.5f) g = std::nextafter(g, 1.0f);
  // The step-by-step search could jump past 0.5. Only a grey that hits it exactly tests both
  // inclusive comparisons at once, where each share is 1 and the two add up to 2.
  ASSERT_EQ(srgbViewLuminance(g, g, g), 0.5f);
  const testing::NodeRun both =
      run("velto.analyze.clipping", image(2, 2, 3, flat({g, g, g})), {{"blackPoint", 0.5}, {"whitePoint", 0.5}});
  EXPECT_EQ(scalar(both, 0), 1.0);
  EXPECT_EQ(scalar(both, 1), 1.0);
}

TEST_F(AnalyzeNodes, DimensionsAtFullResolution) {
  struct Case {
    int w, h;
    float scale;
    double width, height, aspect, megapixels;
    long long orientation;
  };
  // Full size is the pixel size divided by the scale: 1000 / 0.25 = 4000, and 100 / 0.3 = 333.3
  // gives 333. Orientation is 0 for wide, 1 for tall and 2 for square. A height of 0 gives aspect
  // 0 and orientation 0. At a scale of 1e-30 both sides stop at 2 to the power of 63, so the 3 by
  // 2 image counts as square.
  const Case cases[] = {
      {1000, 500, 0.25f, 4000, 2000, 2, 8, 0},
      {333, 400, 0.5f, 666, 800, 666.0 / 800.0, 666.0 * 800.0 / 1e6, 1},
      {100, 100, 0.3f, 333, 333, 1, 333.0 * 333.0 / 1e6, 2},
      {10, 0, 1.0f, 10, 0, 0, 0, 0},
      {3, 2, 1e-30f, 9223372036854775808.0, 9223372036854775808.0, 1,
       9223372036854775808.0 * 9223372036854775808.0 / 1e6, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " at " << c.scale);
    const testing::NodeRun r = run("velto.analyze.dimensions", image(c.w, c.h, 1), {}, c.scale);
    EXPECT_EQ(scalar(r, 0), c.width);
    EXPECT_EQ(scalar(r, 1), c.height);
    EXPECT_DOUBLE_EQ(scalar(r, 2), c.aspect);
    EXPECT_DOUBLE_EQ(scalar(r, 3), c.megapixels);
    const long long* o = r.output(4).getIf<long long>();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(*o, c.orientation);
  }
}

TEST_F(AnalyzeNodes, AverageColourInLinearLight) {
  const testing::NodeRun one = run("velto.analyze.averagecolor", image(300, 260, 1, flat({0.3f})));
  EXPECT_EQ(colour(one, 0), (core::Color{0.3f, 0.0f, 0.0f, 1.0f}));
  // The luminance is taken from the mean colour after encoding it, not averaged over the pixels'
  // own luminances.
  EXPECT_EQ(scalar(one, 1), static_cast<double>(0.2126f * srgbEncodeSigned(0.3f)));
  // Colour is not weighted by alpha.
  const testing::NodeRun halves = run("velto.analyze.averagecolor", image(300, 260, 4, [](int x, int, int c) {
                                        const float left[4] = {1, 0, 0, 1}, right[4] = {0, 0, 1, 0};
                                        return x < 150 ? left[c] : right[c];
                                      }));
  // The left half is opaque red and the right half blue with alpha 0. Weighting by alpha would
  // leave pure red; the plain mean gives 0.5 red, 0.5 blue and alpha 0.5.
  EXPECT_EQ(colour(halves, 0), (core::Color{0.5f, 0.0f, 0.5f, 0.5f}));
  // A negative mean component takes the mirrored encoding.
  const testing::NodeRun negative = run("velto.analyze.averagecolor", image(3, 3, 3, flat({-0.2f, 0.4f, 0.1f})));
  EXPECT_EQ(scalar(negative, 1), static_cast<double>(srgbViewLuminance(-0.2f, 0.4f, 0.1f)));
}

// ---- Row forms against the pixel rule ------------------------------------------

// Samples reaching the edges of the row forms: the pattern, with about one
// sample in four one of both zeros, subnormals, the curve's knee and the
// values around its step, negatives, values past 1 and, with `nonFinite`,
// NaN and the infinities.
Sample edgeSamples(bool nonFinite) {
  return [nonFinite](int x, int y, int c) {
    static const float kEdges[] = {0.0f,       -0.0f, 1e-40f, -1e-40f, 0.0031308f, 0.003131f, 0.0031309f, 1.0f,
                                   0.99999994f, 2.5f,  -0.3f,  1e30f,   kNaN,       kInf,      -kInf};
    // The three non-finite values have to stay last in the table, because the shorter count of 12
    // is what leaves them out.
    const int count = nonFinite ? 15 : 12;
    const float u = testing::hashedUnit(x, y, c, 5);
    if (u >= 0.25f) return pattern(x, y, c);
    // u is below 0.25 here, so u * 4 spreads it over 0 to 1 again before it picks an entry: with
    // 15 entries, u = 0.11 gives 6.6 and so entry 6, 0.0031309f.
    return kEdges[static_cast<int>(u * 4.0f * static_cast<float>(count)) % count];
  };
}

// Pixel (x, y) as the measurements read it: missing channels 0, missing alpha 1.
Rgba pixelOf(const core::ImageBuffer& img, int x, int y) {
  const int n = img.desc.channels;
  auto at = [&](int c, float missing) { return c < n ? img.pixel(x, y, c) : missing; };
  return {at(0, 0.0f), at(1, 0.0f), at(2, 0.0f), at(3, 1.0f)};
}

// N is the number of channels and also the step between pixels, so one buffer can be read as rows
// of one to four channels. firstDifferentSample returns the length when nothing differs, so a
// failure message names the first wrong column.
template <int N>
void expectLuminanceAndChannelRows(const float* row, int columns) {
  std::vector<float> expected(static_cast<std::size_t>(columns));
  std::vector<float> got(static_cast<std::size_t>(columns));
  for (int x = 0; x < columns; ++x) {
    expected[static_cast<std::size_t>(x)] =
        srgbChannelValue(readRgba<N>(row + static_cast<std::size_t>(x) * N), SrgbChannel::Luminance);
  }
  encodedLuminanceRow<N>(row, columns, got.data());
  EXPECT_EQ(testing::firstDifferentSample(got, expected), expected.size()) << "luminance";
  for (int c = 0; c < N; ++c) {
    for (int x = 0; x < columns; ++x) {
      expected[static_cast<std::size_t>(x)] = srgbEncodeSigned(row[static_cast<std::size_t>(x) * N + c]);
    }
    encodedChannelRow<N>(row, columns, c, got.data());
    EXPECT_EQ(testing::firstDifferentSample(got, expected), expected.size()) << "channel " << c;
  }
}

TEST(AnalyzePixels, LuminanceAndChannelRowsMatchThePixelRule) {
  std::vector<float> row(4 * core::kTileSize);
  for (int x = 0; x < core::kTileSize; ++x) {
    for (int c = 0; c < 4; ++c) row[static_cast<std::size_t>(4 * x + c)] = edgeSamples(true)(x, 3, c);
  }
  // The counts lie around eight, where a row form working on several pixels at once has to finish
  // a remainder, and at a full tile of 256 and one pixel less.
  for (const int columns : {1, 7, 8, 9, 100, 255, 256}) {
    SCOPED_TRACE(columns);
    expectLuminanceAndChannelRows<1>(row.data(), columns);
    expectLuminanceAndChannelRows<2>(row.data(), columns);
    expectLuminanceAndChannelRows<3>(row.data(), columns);
    expectLuminanceAndChannelRows<4>(row.data(), columns);
  }
}

// The sRGB-view measurements on one to four channels, sizes off the tile and
// the vector width, with and without NaN and infinities, bit for bit against
// the rule they follow pixel by pixel: each pixel's view value, tile by tile
// in reading order, the tiles folded in ascending order.
TEST_F(AnalyzeNodes, ViewMeasurementsMatchThePixelRuleBitForBit) {
  struct Case {
    int w, h, channels;
    bool nonFinite;
  };
  const Case cases[] = {{300, 260, 4, true}, {300, 260, 4, false}, {259, 17, 3, true}, {259, 17, 3, false},
                        {33, 270, 2, true},  {9, 5, 1, true},      {300, 3, 1, false},   {40, 66, 4, false},
                        {41, 67, 3, false},  {42, 130, 4, false}};
  // buildPercentileHistogram is called directly here, outside any node, and needs a context of its
  // own; an empty descriptor is enough for it.
  runtime::NodeDescriptor d;
  testing::TestEvalContext ctx(env, d);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << ", " << c.channels << " channels"
                                      << (c.nonFinite ? ", NaN and infinities" : ""));
    const core::Value in = image(c.w, c.h, c.channels, edgeSamples(c.nonFinite));
    const core::ImageBuffer& img = *testing::valueImage(in);
    // Channel 7 lies outside the enumeration, reads 0 for each pixel and so puts the whole image
    // into bin 0.
    for (const long long channel : {0LL, 1LL, 2LL, 3LL, 7LL}) {
      PercentileHistogram expected{};
      for (std::size_t t = 0; t < tileCount(img); ++t) {
        const TileRegion tile = tileRegion(img, t);
        for (int y = 0; y < tile.rows; ++y) {
          for (int x = 0; x < tile.columns; ++x) {
            const float v = srgbChannelValue(pixelOf(img, tile.x0 + x, tile.y0 + y), static_cast<SrgbChannel>(channel));
            ++expected[static_cast<std::size_t>(histogramBin(v, 1024.0f, 1024))];
          }
        }
      }
      EXPECT_EQ(buildPercentileHistogram(img, static_cast<SrgbChannel>(channel), ctx), expected) << channel;
      // The node takes a percentage and the function a share. The exact comparison works because
      // 37.0 / 100 rounds to the same double as 0.37.
      EXPECT_EQ(scalar(run("velto.analyze.percentile", in, {{"channel", channel}, {"percentile", 37.0}}), 0),
                percentileFromHistogram(expected, 0.37))
          << channel;
    }
    // Clipping at three pairs of points, RMS contrast from the tile sums.
    std::vector<float> view;
    double sum = 0.0, squares = 0.0, count = 0.0;
    for (std::size_t t = 0; t < tileCount(img); ++t) {
      const TileRegion tile = tileRegion(img, t);
      // Each tile is summed on its own and then added to the total. Rounding makes the result
      // depend on this grouping, and the contrast below is compared without a tolerance, so one
      // running sum over the image would not do.
      double tileSum = 0.0, tileSquares = 0.0, tileCount = 0.0;
      for (int y = 0; y < tile.rows; ++y) {
        for (int x = 0; x < tile.columns; ++x) {
          const float l = srgbChannelValue(pixelOf(img, tile.x0 + x, tile.y0 + y), SrgbChannel::Luminance);
          view.push_back(l);
          tileSum += static_cast<double>(l);
          tileSquares += static_cast<double>(l) * static_cast<double>(l);
          tileCount += 1.0;
        }
      }
      sum += tileSum;
      squares += tileSquares;
      count += tileCount;
    }
    for (const auto& [black, white] : {std::pair{0.002, 0.998}, std::pair{0.0, 0.5}, std::pair{0.5, 1.0}}) {
      double shadow = 0.0, highlight = 0.0;
      for (const float l : view) {
        // The double settings are narrowed to float before comparing, which decides pixels lying
        // right on a point. A NaN fails both comparisons and so counts only in the total.
        shadow += l <= static_cast<float>(black) ? 1.0 : 0.0;
        highlight += l >= static_cast<float>(white) ? 1.0 : 0.0;
      }
      const testing::NodeRun clip =
          run("velto.analyze.clipping", in, {{"blackPoint", black}, {"whitePoint", white}});
      EXPECT_EQ(scalar(clip, 0), shadow / static_cast<double>(view.size())) << black;
      EXPECT_EQ(scalar(clip, 1), highlight / static_cast<double>(view.size())) << white;
    }
    // When the sums hold NaN, std::max(0.0, ...) with 0.0 as its first argument returns 0.0,
    // because the comparison with NaN is false. Swapping the arguments would give NaN, which
    // equals nothing, not even itself.
    const double mean = sum / count;
    EXPECT_EQ(scalar(run("velto.analyze.contrast", in, {{"metric", 1LL}}), 0),
              std::sqrt(std::max(0.0, squares / count - mean * mean)));
    // Sharpness: the Laplacian's sums row by row, the rows added top to bottom.
    auto at = [&](int x, int y) { return srgbChannelValue(pixelOf(img, x, y), SrgbChannel::Luminance); };
    double s = 0.0, q = 0.0;
    // Leaves out the outermost pixels, which lack a neighbour on one side. A 9 by 5 image has 7 *
    // 3 = 21 pixels to measure.
    for (int y = 1; y < c.h - 1; ++y) {
      double rowSum = 0.0, rowSquares = 0.0;
      for (int x = 1; x < c.w - 1; ++x) {
        // Up, down, left, right, then the centre: the terms are added as floats, so their order is
        // part of the expected result.
        const float l = at(x, y - 1) + at(x, y + 1) + at(x - 1, y) + at(x + 1, y) - 4.0f * at(x, y);
        rowSum += static_cast<double>(l);
        rowSquares += static_cast<double>(l) * static_cast<double>(l);
      }
      s += rowSum;
      q += rowSquares;
    }
    const double n = static_cast<double>(std::max(c.w - 2, 0)) * static_cast<double>(std::max(c.h - 2, 0));
    // Sixteen times the variance of the Laplacian, computed as the mean of the squares less the
    // square of the mean. Images without an inner pixel give 0 and never reach the division.
    const double sharpness = n > 0.0 ? 16.0 * std::max(0.0, q / n - (s / n) * (s / n)) : 0.0;
    EXPECT_EQ(scalar(run("velto.analyze.sharpness", in), 0), sharpness);
  }
}

// Clipping settles the pixels whose three colours lie in the linear range
// between the points, which must hold their luminance strictly between them:
// pixels on, just inside and just outside the range's ends, and on both sides
// of the curve's fall at its knee, against the pixel rule.
TEST_F(AnalyzeNodes, ClippingSettlesOnlyPixelsBetweenThePoints) {
  const float aboveKnee = std::nextafter(kEncodeKnee, 1.0f);
  // Gives the luminance that a grey pixel gets, so a point set to it lies exactly on pixels of the
  // test image.
  auto grey = [](float v) { return static_cast<double>(srgbViewLuminance(v, v, v)); };
  struct Case {
    double black, white;
  };
  const Case cases[] = {{0.002, 0.998},       {0.0, 0.5},          {0.5, 1.0},           {grey(aboveKnee), 0.998},
                        {grey(kEncodeKnee), 0.5}, {0.25, grey(0.5f)}, {0.0, 0.99999994}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "points " << c.black << ", " << c.white);
    const float low = leastLinearLuminanceAbove(static_cast<float>(c.black));
    const float high = greatestLinearLuminanceBelow(static_cast<float>(c.white));
    // NaN stands for having no range. The points listed above must all give one, or the test would
    // pass without touching the shortcut it is about.
    ASSERT_FALSE(std::isnan(low));
    ASSERT_FALSE(std::isnan(high));
    const float values[] = {low,  std::nextafter(low, 0.0f),   std::nextafter(low, kInf), high,  std::nextafter(high, 0.0f),
                            std::nextafter(high, kInf), kEncodeKnee, aboveKnee, 0.0f, -0.0f, kNaN, kInf, 0.5f};
    // Must equal the number of entries in values, since the sample function takes its indices
    // modulo this.
    constexpr int kValues = 13;
    // Even rows grey pixels of each value, odd rows colours mixed at random.
    const Sample sample = [&](int x, int y, int ch) {
      if (y % 2 == 0) return values[x % kValues];
      const float u = testing::hashedUnit(x, y, ch, 9);
      // 0.8 * 16.25 = 13, so the hash values below 0.8 spread evenly over the thirteen entries,
      // and the remaining fifth takes the ordinary pattern.
      return u < 0.8f ? values[static_cast<int>(u * 16.25f) % kValues] : pattern(x, y, ch);
    };
    for (const int channels : {3, 4}) {
      const core::Value in = image(263, 20, channels, sample);
      const core::ImageBuffer& img = *testing::valueImage(in);
      double shadow = 0.0, highlight = 0.0;
      for (int y = 0; y < img.desc.height; ++y) {
        for (int x = 0; x < img.desc.width; ++x) {
          const float l = srgbChannelValue(pixelOf(img, x, y), SrgbChannel::Luminance);
          shadow += l <= static_cast<float>(c.black) ? 1.0 : 0.0;
          highlight += l >= static_cast<float>(c.white) ? 1.0 : 0.0;
        }
      }
      const double n = 263.0 * 20.0;
      const testing::NodeRun clip = run("velto.analyze.clipping", in, {{"blackPoint", c.black}, {"whitePoint", c.white}});
      EXPECT_EQ(scalar(clip, 0), shadow / n) << channels;
      EXPECT_EQ(scalar(clip, 1), highlight / n) << channels;
    }
  }
  // Without a range (a NaN point, a white point at 0, a black point at +inf) nothing is settled.
  EXPECT_TRUE(std::isnan(leastLinearLuminanceAbove(kNaN)));
  EXPECT_TRUE(std::isnan(leastLinearLuminanceAbove(kInf)));
  EXPECT_TRUE(std::isnan(greatestLinearLuminanceBelow(0.0f)));
  EXPECT_TRUE(std::isnan(greatestLinearLuminanceBelow(kNaN)));
  // Each finite float lies below an infinite white point, so the greatest of them is the answer.
  EXPECT_EQ(greatestLinearLuminanceBelow(kInf), std::numeric_limits<float>::max());
}

// The percentile histogram settles a four-channel pixel's bin from lines
// through the curve where their margin of error stays inside one bin: greys on
// and next to bin edges, both sides of 2, of the knee and of the lines' first
// piece, mixed at random with NaN, infinities and negatives, against the pixel
// rule.
TEST_F(AnalyzeNodes, PercentileSettlesOnlyBinsTheLinesDecide) {
  auto grey = [](float v) { return srgbViewLuminance(v, v, v); };
  std::vector<float> values = {kEncodeKnee, std::nextafter(kEncodeKnee, 1.0f), 2.0f, std::nextafter(2.0f, 0.0f),
                               0.001953125f, std::nextafter(0.001953125f, 0.0f), 0.0f, -0.0f, 1e-40f, 1.0f, 0.5f};
  for (const int edge : {1, 41, 42, 300, 512, 753, 1000, 1023}) {
    // The least grey at or above the edge, by halving over the floats of [+0, 2).
    const float target = static_cast<float>(edge) / 1024.0f;
    // For floats that are not negative, the bit patterns read as integers have the same order as
    // the numbers. Halving between 0 (+0.0) and 0x40000000 (2.0) therefore searches the floats
    // themselves and ends after about thirty steps.
    std::uint32_t below = 0;
    std::uint32_t above = 0x40000000u;
    while (below < above) {
      const std::uint32_t key = below + (above - below) / 2;
      // Keys under below have been ruled out as too dark, and above is a candidate or the end of
      // the range. Adding 1 on this branch makes the interval shrink each time, so the loop ends
      // with both at the same key.
      if (grey(std::bit_cast<float>(key)) < target) {
        below = key + 1;
      } else {
        above = key;
      }
    }
    const float v = std::bit_cast<float>(below);
    // Adds the grey on the edge and its two neighbours, one float step away on either side, where
    // an approximate curve is most likely to choose the wrong bin.
    values.insert(values.end(), {v, std::nextafter(v, 0.0f), std::nextafter(v, 2.0f)});
  }
  const int n = static_cast<int>(values.size());
  const Sample sample = [&](int x, int y, int c) {
    // About a tenth of the alphas are NaN, and the luminance counts have to agree all the same.
    if (c == 3) return testing::hashedUnit(x, y, c, 4) < 0.1f ? kNaN : 1.0f;
    if (y % 2 == 0) return values[static_cast<std::size_t>(x % n)];
    const float u = testing::hashedUnit(x, y, c, 8);
    if (u < 0.7f) return values[static_cast<std::size_t>(static_cast<int>(u * 1000.0f) % n)];
    // The upper hash values are split into bands: NaN up to 0.75, minus infinity up to 0.8,
    // infinity up to 0.85 and the ordinary pattern above that.
    return u < 0.75f ? kNaN : u < 0.8f ? -kInf : u < 0.85f ? kInf : pattern(x, y, c);
  };
  const core::ImageBuffer img = testing::makeImage(env.pool, 263, 24, 4, sample);
  PercentileHistogram expected{};
  for (int y = 0; y < img.desc.height; ++y) {
    for (int x = 0; x < img.desc.width; ++x) {
      const float l = srgbChannelValue(pixelOf(img, x, y), SrgbChannel::Luminance);
      ++expected[static_cast<std::size_t>(histogramBin(l, 1024.0f, 1024))];
    }
  }
  runtime::NodeDescriptor d;
  testing::TestEvalContext ctx(env, d);
  // Compares all 1024 counts exactly, so a single pixel in the wrong bin shows up in two of them.
  EXPECT_EQ(buildPercentileHistogram(img, SrgbChannel::Luminance, ctx), expected);
}

TEST(AnalyzePercentile, EncodedLinesStayWithinTheirError) {
  // Every 1021st float of [+0, 2) (the whole range: srgb_transfer_check lines).
  double largest = 0.0;
  // The patterns from 0 up to 0x40000000 are the floats from +0 to just under 2. A step of 1021
  // visits about a million of them, spread over all sizes of number down to the subnormals.
  for (std::uint32_t bits = 0; bits < 0x40000000u; bits += 1021) {
    const float x = std::bit_cast<float>(bits);
    largest = std::max(largest, std::fabs(static_cast<double>(encodedByLines(x)) - srgbEncodeSigned(x)));
  }
  // The histogram relies on this bound when it decides a bin from the lines alone, so a change to
  // the lines has to keep within it or adjust the constant.
  EXPECT_LE(largest, static_cast<double>(kEncodedLineError));
  // std::max keeps its first argument when the second is NaN, so differences that were all NaN
  // would leave largest at 0 and pass the check above.
  EXPECT_GT(largest, 0.0);
}

}  // namespace
}  // namespace velto::nodes::detail
