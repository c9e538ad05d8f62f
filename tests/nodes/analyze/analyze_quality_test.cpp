// Dominant colours, the quality figures (sharpness, noise, dynamic range,
// contrast), region sample, brightness centre and luminance profile, against
// the worked values and direct loops computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "nodes/analyze/analyze_pixels.h"
#include "nodes/analyze/dominant_color_clusters.h"
#include "nodes/analyze/percentile_histogram.h"
#include "tests/nodes/analyze/analyze_test_support.h"
#include "tests/support/message_locale_guard.h"

namespace velto::nodes::detail {
namespace {

// Linear value whose sRGB encoding is `encoded`.
float linearOf(double encoded) { return static_cast<float>(testing::srgbDecodeReference(encoded)); }

// ---- Dominant colours ------------------------------------------------------------

class DominantColours : public AnalyzeNodes {
 protected:
  // An image of 100 pixels per row whose pixels take the colours in turn by
  // the given counts (a row-major run of each).
  core::Value runs(const std::vector<std::pair<std::array<float, 3>, int>>& colours, int channels = 3) {
    std::vector<std::array<float, 3>> pixels;
    for (const auto& [c, n] : colours) pixels.insert(pixels.end(), static_cast<std::size_t>(n), c);
    const int h = static_cast<int>((pixels.size() + 99) / 100);
    pixels.resize(static_cast<std::size_t>(h) * 100, pixels.back());
    return image(100, h, channels, [pixels](int x, int y, int c) {
      return pixels[static_cast<std::size_t>(y) * 100 + static_cast<std::size_t>(x)][static_cast<std::size_t>(c)];
    });
  }

  // (colour, share) of the node's five slots.
  std::vector<std::pair<core::Color, double>> slots(const core::Value& in, const Params& params = {}) {
    const testing::NodeRun r = run("velto.analyze.dominantcolors", in, params);
    std::vector<std::pair<core::Color, double>> out;
    for (int i = 0; i < 5; ++i) out.emplace_back(colour(r, i), scalar(r, 5 + i));
    return out;
  }

  static constexpr core::Color kNone{0.0f, 0.0f, 0.0f, 1.0f};
};

TEST_F(DominantColours, FlatColourIsOneClusterOfShareOne) {
  // NaN pixels are skipped like pixels outside the cut-offs.
  const auto s = slots(image(300, 260, 4, [](int x, int y, int c) {
    if (x == 7 && y == 9) return kNaN;
    const float v[4] = {0.2f, 0.5f, 0.8f, 0.3f};
    return v[c];
  }));
  EXPECT_EQ(s[0].first, (core::Color{0.2f, 0.5f, 0.8f, 1.0f}));
  EXPECT_EQ(s[0].second, 1.0);
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(s[static_cast<std::size_t>(i)].first, kNone);
    EXPECT_EQ(s[static_cast<std::size_t>(i)].second, 0.0);
  }
}

TEST_F(DominantColours, CountBelowOneActsAsOne) {
  const core::Value in = runs({{{1, 0, 0}, 50}, {{0, 0, 1}, 50}});
  runtime::NodeDescriptor d;
  testing::TestEvalContext ctx(env, d);
  for (const int count : {0, -3, 1}) {
    const DominantColorClusters r =
        computeDominantColorClusters(ctx, *testing::valueImage(in), count, 0, 0, 0, 0, 0, 0);
    ASSERT_EQ(r.clusters.size(), 1u) << count;
    EXPECT_EQ(r.totalWeight, 100.0);
    EXPECT_EQ(r.clusters[0].weight, 100.0);
    EXPECT_EQ(r.clusters[0].color, (core::Color{0.5f, 0.0f, 0.5f, 1.0f}));
  }
  // More clusters asked for than cells exist: the split stops.
  const DominantColorClusters many = computeDominantColorClusters(ctx, *testing::valueImage(in), 9, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(many.clusters.size(), 2u);
}

TEST_F(DominantColours, ToleranceMergesOnlyCloseColours) {
  // Black and white lie about 1.73 apart in encoded colour: tolerance 1 keeps them.
  const core::Value bw = runs({{{0, 0, 0}, 60}, {{1, 1, 1}, 40}});
  auto s = slots(bw, {{"count", 2LL}, {"tolerance", 1.0}});
  EXPECT_EQ(s[0].first, (core::Color{0, 0, 0, 1}));
  EXPECT_EQ(s[0].second, 0.6);
  EXPECT_EQ(s[1].first, (core::Color{1, 1, 1, 1}));
  // Two reds 0.1 apart merge at tolerance 0.2 into their weighted mean.
  const float a = linearOf(0.9), b = linearOf(0.8);
  const core::Value reds = runs({{{a, 0, 0}, 75}, {{b, 0, 0}, 25}});
  EXPECT_EQ(slots(reds, {{"count", 2LL}})[1].second, 0.25);
  s = slots(reds, {{"count", 2LL}, {"tolerance", 0.2}});
  EXPECT_EQ(s[0].second, 1.0);
  EXPECT_EQ(s[0].first.r, static_cast<float>((75.0 * a + 25.0 * b) / 100.0));
  EXPECT_EQ(s[1].second, 0.0);
}

TEST_F(DominantColours, SaturationWeightOneDropsGreys) {
  const core::Value in = runs({{{0.5f, 0.5f, 0.5f}, 70}, {{0, 1, 0}, 30}});
  const auto s = slots(in, {{"saturationWeight", 1.0}});
  EXPECT_EQ(s[0].first, (core::Color{0, 1, 0, 1}));
  EXPECT_EQ(s[0].second, 1.0);
  EXPECT_EQ(s[1].second, 0.0);
}

TEST_F(DominantColours, CutOffsDropPixelsOutsideTheViewRange) {
  // Luminance above 1 is dropped even with a white cut-off of 0, and so is a
  // luminance below 0 with a black cut-off of 0.
  const core::Value in = runs({{{2, 2, 2}, 50}, {{-0.5f, -0.5f, -0.5f}, 20}, {{0, 0, 1}, 30}});
  const auto s = slots(in);
  EXPECT_EQ(s[0].first, (core::Color{0, 0, 1, 1}));
  EXPECT_EQ(s[0].second, 1.0);
  // A one-channel image reads as (v, 0, 0).
  const auto one = slots(runs({{{0.25f, 0, 0}, 100}}, 1));
  EXPECT_EQ(one[0].first, (core::Color{0.25f, 0, 0, 1}));
}

TEST_F(DominantColours, HueMergeReordersByAbsorbedWeight) {
  // Blue 40 %, red 35 %, orange-red 25 % (15 degrees from red).
  const core::Value in = runs({{{0, 0, 1}, 40}, {{1, 0, 0}, 35}, {{1, linearOf(0.25), 0}, 25}});
  auto s = slots(in);
  EXPECT_EQ(s[0].first, (core::Color{0, 0, 1, 1}));
  EXPECT_EQ(s[0].second, 0.4);
  EXPECT_EQ(s[1].second, 0.35);
  EXPECT_EQ(s[2].second, 0.25);
  s = slots(in, {{"minHueDistance", 30.0}});
  EXPECT_EQ(s[0].first, (core::Color{1, 0, 0, 1}));  // red keeps its own colour
  EXPECT_EQ(s[0].second, 0.6);
  EXPECT_EQ(s[1].first, (core::Color{0, 0, 1, 1}));
  EXPECT_EQ(s[1].second, 0.4);
  EXPECT_EQ(s[2].first, kNone);
  // Below the 15 degrees between them nothing merges.
  EXPECT_EQ(slots(in, {{"minHueDistance", 10.0}})[2].second, 0.25);
}

TEST_F(DominantColours, EqualWeightsSortByTheLowerCell) {
  // Red lies in a higher cell than green, so green comes first.
  const auto s = slots(runs({{{1, 0, 0}, 50}, {{0, 1, 0}, 50}}), {{"count", 2LL}});
  EXPECT_EQ(s[0].first, (core::Color{0, 1, 0, 1}));
  EXPECT_EQ(s[1].first, (core::Color{1, 0, 0, 1}));
  EXPECT_EQ(s[0].second, 0.5);
}

// The cell sums the clusters start from, by the one-pixel rule: each pixel's
// components encoded one at a time, its cut-off tests and its weight, each
// tile's sums in reading order, added to the table in tile order where the
// tile's weight is not 0.
struct CellReference {
  double weight = 0.0;
  double sumR = 0.0;
  double sumG = 0.0;
  double sumB = 0.0;
};

std::vector<CellReference> referenceCells(const core::ImageBuffer& image, float saturationWeight, float blackCutoff,
                                          float whiteCutoff, float saturationCutoff) {
  const int channels = image.desc.channels;
  std::vector<CellReference> table(4096);
  for (std::size_t t = 0; t < tileCount(image); ++t) {
    const TileRegion tile = tileRegion(image, t);
    std::vector<CellReference> sums(4096);
    for (int y = 0; y < tile.rows; ++y) {
      for (int x = 0; x < tile.columns; ++x) {
        const float* p = tile.data + tileOffset(x, y, channels);
        float v[3] = {0.0f, 0.0f, 0.0f};
        for (int c = 0; c < std::min(channels, 3); ++c) v[c] = p[c];
        const float er = srgbEncodeSigned(v[0]), eg = srgbEncodeSigned(v[1]), eb = srgbEncodeSigned(v[2]);
        const float luma = linearLuminance(er, eg, eb);
        if (std::isnan(luma)) continue;
        const float cr = std::clamp(er, 0.0f, 1.0f), cg = std::clamp(eg, 0.0f, 1.0f), cb = std::clamp(eb, 0.0f, 1.0f);
        const float mx = std::max({cr, cg, cb});
        const float mn = std::min({cr, cg, cb});
        const float saturation = mx <= 0.0f ? 0.0f : (mx - mn) / mx;
        if (luma < blackCutoff || luma > 1.0f - whiteCutoff || saturation < saturationCutoff) continue;
        const auto w = static_cast<double>(1.0f + (saturation - 1.0f) * saturationWeight);
        CellReference& cell = sums[static_cast<std::size_t>(
            histogramBin(er, 16.0f, 16) * 256 + histogramBin(eg, 16.0f, 16) * 16 + histogramBin(eb, 16.0f, 16))];
        cell.weight += w;
        cell.sumR += static_cast<double>(v[0]) * w;
        cell.sumG += static_cast<double>(v[1]) * w;
        cell.sumB += static_cast<double>(v[2]) * w;
      }
    }
    for (std::size_t i = 0; i < sums.size(); ++i) {
      if (sums[i].weight == 0.0) continue;
      table[i].weight += sums[i].weight;
      table[i].sumR += sums[i].sumR;
      table[i].sumG += sums[i].sumG;
      table[i].sumB += sums[i].sumB;
    }
  }
  return table;
}

TEST_F(DominantColours, EveryCellMatchesTheOnePixelRule) {
  // With as many clusters as cells and no merging every occupied cell is a
  // cluster of its own, so its weight and mean show the cell's sums: each is
  // compared bit for bit with the one-pixel rule, over sizes on and off the
  // tile and the vector width, one to four channels, with NaN, infinities,
  // -0, subnormals and alpha 0, without and with cut-offs and weighting.
  struct Settings {
    float saturationWeight, blackCutoff, whiteCutoff, saturationCutoff;
  };
  const Settings settings[] = {{0.0f, 0.0f, 0.0f, 0.0f}, {0.5f, 0.1f, 0.2f, 0.3f}, {1.0f, 0.0f, 0.0f, 0.0f}};
  const std::pair<int, int> sizes[] = {{1, 1}, {9, 5}, {300, 257}, {37, 513}};
  runtime::NodeDescriptor d;
  testing::TestEvalContext ctx(env, d);
  for (const auto& [w, h] : sizes) {
    for (int channels = 1; channels <= 4; ++channels) {
      for (const auto& [name, sample] :
           {std::pair{"pattern", Sample(pattern)}, std::pair{"specials", Sample(withSpecials)}}) {
        const core::Value in = image(w, h, channels, sample);
        for (const Settings& s : settings) {
          SCOPED_TRACE(::testing::Message()
                       << w << "x" << h << " channels " << channels << " " << name << " saturation weight "
                       << s.saturationWeight << " black cut-off " << s.blackCutoff);
          const std::vector<CellReference> table = referenceCells(*testing::valueImage(in), s.saturationWeight,
                                                                  s.blackCutoff, s.whiteCutoff, s.saturationCutoff);
          std::vector<std::size_t> occupied;
          double total = 0.0;
          for (std::size_t i = 0; i < table.size(); ++i) {
            if (!(table[i].weight > 0.0)) continue;
            occupied.push_back(i);
            total += table[i].weight;
          }
          const DominantColorClusters got =
              computeDominantColorClusters(ctx, *testing::valueImage(in), 4096, 0.0f, s.saturationWeight, s.blackCutoff,
                                           s.whiteCutoff, s.saturationCutoff, 0.0f);
          EXPECT_EQ(std::bit_cast<std::uint64_t>(got.totalWeight), std::bit_cast<std::uint64_t>(total));
          ASSERT_EQ(got.clusters.size(), occupied.size());
          for (const ColorCluster& cluster : got.clusters) {
            const auto p = static_cast<std::size_t>(cluster.firstCell);
            ASSERT_LT(p, occupied.size());
            ASSERT_EQ(cluster.cells.size(), 1u);
            const CellReference& cell = table[occupied[p]];
            EXPECT_EQ(std::bit_cast<std::uint64_t>(cluster.weight), std::bit_cast<std::uint64_t>(cell.weight))
                << "cell " << occupied[p];
            const float mean[3] = {static_cast<float>((0.0 + cell.sumR) / cell.weight),
                                   static_cast<float>((0.0 + cell.sumG) / cell.weight),
                                   static_cast<float>((0.0 + cell.sumB) / cell.weight)};
            const float colour[3] = {cluster.color.r, cluster.color.g, cluster.color.b};
            EXPECT_EQ(std::memcmp(colour, mean, sizeof mean), 0) << "cell " << occupied[p];
          }
        }
      }
    }
  }
}

// ---- Sharpness, noise, dynamic range, contrast -----------------------------------

// Y' of every pixel, in single precision as the nodes compute it.
std::vector<float> viewLuminance(const core::ImageBuffer& img) {
  const int w = img.desc.width, h = img.desc.height, n = img.desc.channels;
  std::vector<float> y(static_cast<std::size_t>(w) * h);
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      auto at = [&](int c) { return c < n ? img.pixel(i, j, c) : 0.0f; };
      y[static_cast<std::size_t>(j) * w + i] = srgbViewLuminance(at(0), at(1), at(2));
    }
  }
  return y;
}

TEST_F(AnalyzeNodes, SharpnessAndNoiseMatchADirectLoop) {
  for (const int channels : {1, 3, 4}) {
    SCOPED_TRACE(channels);
    const int w = 300, h = 40;
    const core::Value in = image(w, h, channels);
    const std::vector<float> y = viewLuminance(*testing::valueImage(in));
    auto at = [&](int i, int j) { return y[static_cast<std::size_t>(j) * w + i]; };
    double s = 0, q = 0;
    std::vector<std::uint64_t> bins(1024);
    for (int j = 1; j < h - 1; ++j) {
      double rs = 0, rq = 0;
      for (int i = 1; i < w - 1; ++i) {
        const float l = at(i, j - 1) + at(i, j + 1) + at(i - 1, j) + at(i + 1, j) - 4.0f * at(i, j);
        rs += l;
        rq += static_cast<double>(l) * l;
        float sum = 0.0f;
        for (int dj = -1; dj <= 1; ++dj) sum = sum + at(i - 1, j + dj) + at(i, j + dj) + at(i + 1, j + dj);
        const float v = std::fabs(at(i, j) - sum / 9.0f);
        ++bins[static_cast<std::size_t>(std::clamp(static_cast<int>(2.0f * v * 1024.0f), 0, 1023))];
      }
      s += rs;
      q += rq;
    }
    const double n = static_cast<double>(w - 2) * (h - 2);
    EXPECT_EQ(scalar(run("velto.analyze.sharpness", in), 0), 16.0 * std::max(0.0, q / n - (s / n) * (s / n)));
    double before = 0;
    std::size_t k = 0;
    while (before + bins[k] < n / 2) before += bins[k++];
    const double median = (k + (n / 2 - before) / bins[k]) / 1024.0 * 0.5;
    EXPECT_NEAR(scalar(run("velto.analyze.noiseestimate", in), 0), 1.4826 * median, 1e-15);
  }
}

TEST_F(AnalyzeNodes, NoiseMatchesTheOnePixelRuleBitForBit) {
  // The figure against the one-pixel rule: every residual binned on its own
  // and the median read from those counts as the node reads it, bit for bit,
  // over sizes on and off the tile, the vector width, the node's stretch of
  // 256 pixels and its bands of 64 rows, one to four channels, with NaN,
  // infinities, -0, subnormals and alpha 0 and with residuals that crowd a
  // few bins.
  const std::pair<int, int> sizes[] = {{3, 3}, {10, 4}, {259, 7}, {300, 41}, {37, 300}, {515, 9}, {20, 66}, {20, 67}};
  const Sample quiet = [](int x, int y, int c) { return 0.4f + 0.002f * pattern(x, y, c); };
  for (const auto& size : sizes) {
    const int w = size.first;
    const int h = size.second;
    for (int channels = 1; channels <= 4; ++channels) {
      for (const auto& [name, sample] : {std::pair{"pattern", Sample(pattern)},
                                         std::pair{"specials", Sample(withSpecials)}, std::pair{"quiet", quiet}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h << " channels " << channels << " " << name);
        const core::Value in = image(w, h, channels, sample);
        const std::vector<float> y = viewLuminance(*testing::valueImage(in));
        auto at = [&](int i, int j) { return y[static_cast<std::size_t>(j) * w + i]; };
        PercentileHistogram bins{};
        for (int j = 1; j < h - 1; ++j) {
          for (int i = 1; i < w - 1; ++i) {
            float sum = 0.0f;
            for (int dj = -1; dj <= 1; ++dj) sum = sum + at(i - 1, j + dj) + at(i, j + dj) + at(i + 1, j + dj);
            ++bins[static_cast<std::size_t>(histogramBin(std::fabs(at(i, j) - sum / 9.0f), 2048.0f, 1024))];
          }
        }
        const double expected = 1.4826 * (0.5 * percentileFromHistogram(bins, 0.5));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(scalar(run("velto.analyze.noiseestimate", in), 0)),
                  std::bit_cast<std::uint64_t>(expected));
      }
    }
  }
}

TEST_F(AnalyzeNodes, FlatBlackQualityFigures) {
  const core::Value black = image(5, 4, 3, flat({0, 0, 0}));
  EXPECT_EQ(scalar(run("velto.analyze.sharpness", black), 0), 0.0);
  EXPECT_EQ(scalar(run("velto.analyze.noiseestimate", black), 0), 1.4826 / 4096.0);
  const testing::NodeRun range = run("velto.analyze.dynamicrange", black);
  EXPECT_DOUBLE_EQ(scalar(range, 1), 0.01 / 1024.0);
  EXPECT_DOUBLE_EQ(scalar(range, 2), 0.99 / 1024.0);
  EXPECT_DOUBLE_EQ(scalar(range, 0), 0.98 / 1024.0);
  EXPECT_DOUBLE_EQ(scalar(run("velto.analyze.contrast", black), 0), 0.98);
  EXPECT_EQ(scalar(run("velto.analyze.contrast", black, {{"metric", 1LL}}), 0), 0.0);
  // A flat grey in percentile bin 753.
  const core::Value grey = image(5, 4, 3, flat({0.5f, 0.5f, 0.5f}));
  EXPECT_NEAR(scalar(run("velto.analyze.contrast", grey), 0), 0.98 / 1507.0, 1e-15);
  EXPECT_NEAR(scalar(run("velto.analyze.dynamicrange", grey), 0), 0.98 / 1024.0, 1e-15);
}

TEST_F(AnalyzeNodes, TooSmallOrEmptyImagesMeasureZero) {
  for (const auto& [w, h] : {std::pair{2, 2}, std::pair{1, 50}, std::pair{50, 2}, std::pair{0, 0}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    const core::Value in = image(w, h, 3);
    EXPECT_EQ(scalar(run("velto.analyze.sharpness", in), 0), 0.0);
    EXPECT_EQ(scalar(run("velto.analyze.noiseestimate", in), 0), 0.0);
  }
  const core::Value empty = image(0, 3, 3);
  const testing::NodeRun range = run("velto.analyze.dynamicrange", empty);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(scalar(range, i), 0.0);
  EXPECT_EQ(scalar(run("velto.analyze.contrast", empty), 0), 0.0);
  EXPECT_EQ(scalar(run("velto.analyze.contrast", empty, {{"metric", 1LL}}), 0), 0.0);
}

TEST_F(AnalyzeNodes, CornersNeverEnterTheSharpness) {
  auto with = [&](int px, int py) {
    return image(20, 20, 3, [=](int x, int y, int) { return x == px && y == py ? 1.0f : 0.0f; });
  };
  EXPECT_EQ(scalar(run("velto.analyze.sharpness", with(0, 0)), 0), 0.0);
  EXPECT_EQ(scalar(run("velto.analyze.sharpness", with(19, 19)), 0), 0.0);
  EXPECT_GT(scalar(run("velto.analyze.sharpness", with(0, 7)), 0), 0.0);
  // One hot pixel barely moves the noise estimate but raises the sharpness.
  const double hot = scalar(run("velto.analyze.noiseestimate", with(9, 9)), 0);
  EXPECT_LT(hot, 1.4826 / 2048.0);
  EXPECT_GT(scalar(run("velto.analyze.sharpness", with(9, 9)), 0), 0.5);
}

TEST_F(AnalyzeNodes, RmsContrastIsTheDeviationOfTheViewLuminance) {
  const core::Value in = image(300, 260, 4);
  const std::vector<float> y = viewLuminance(*testing::valueImage(in));
  double s = 0, q = 0;
  for (const float v : y) {
    s += v;
    q += static_cast<double>(v) * v;
  }
  const double n = static_cast<double>(y.size());
  const double expected = std::sqrt(q / n - (s / n) * (s / n));
  // Every metric other than 0 is RMS.
  for (const long long metric : {1LL, 5LL}) {
    EXPECT_NEAR(scalar(run("velto.analyze.contrast", in, {{"metric", metric}}), 0), expected, 1e-12);
  }
}

// ---- Region sample ------------------------------------------------------------

TEST_F(AnalyzeNodes, RegionSampleMeansTheRectangle) {
  struct Case {
    int w, h;
    double x, y, rw, rh;
    int x0, y0, x1, y1;
  };
  const Case cases[] = {
      {100, 100, 0.25, 0.25, 0.5, 0.5, 25, 25, 75, 75},  // the defaults
      {3, 2, 0.5, 0.0, 0.4, 1.0, 2, 0, 3, 2},            // nearest(1.5) = 2
      {100, 10, 0.9, 0.5, 0.5, 0.5, 90, 5, 100, 10},     // cut at the edges
      {300, 260, 0.1, 0.9, 1.0, 1.0, 30, 234, 300, 260},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " " << c.x << "," << c.y);
    const core::Value in = image(c.w, c.h, 4);
    const core::ImageBuffer& img = *testing::valueImage(in);
    double sums[4] = {};
    for (int y = c.y0; y < c.y1; ++y) {
      double row[4] = {};
      for (int x = c.x0; x < c.x1; ++x) {
        for (int k = 0; k < 4; ++k) row[k] += img.pixel(x, y, k);
      }
      for (int k = 0; k < 4; ++k) sums[k] += row[k];
    }
    const double n = static_cast<double>(c.x1 - c.x0) * (c.y1 - c.y0);
    const core::Color expected{static_cast<float>(sums[0] / n), static_cast<float>(sums[1] / n),
                               static_cast<float>(sums[2] / n), static_cast<float>(sums[3] / n)};
    const testing::NodeRun r =
        run("velto.analyze.regionsample", in, {{"x", c.x}, {"y", c.y}, {"w", c.rw}, {"h", c.rh}});
    EXPECT_EQ(colour(r, 0), expected);
    EXPECT_EQ(scalar(r, 1), static_cast<double>(srgbViewLuminance(expected.r, expected.g, expected.b)));
  }
  // A one-channel image: (mean, 0, 0, 1).
  const testing::NodeRun one = run("velto.analyze.regionsample", image(10, 10, 1, flat({0.4f})));
  EXPECT_EQ(colour(one, 0), (core::Color{0.4f, 0, 0, 1}));
  EXPECT_EQ(scalar(one, 1), static_cast<double>(0.2126f * srgbEncodeSigned(0.4f)));
  // Half black, half white: the luminance of linear grey 0.5.
  const testing::NodeRun halves =
      run("velto.analyze.regionsample", image(10, 10, 3, [](int x, int, int) { return x < 5 ? 0.0f : 1.0f; }),
          {{"x", 0.0}, {"y", 0.0}, {"w", 1.0}, {"h", 1.0}});
  EXPECT_NEAR(scalar(halves, 1), 0.735, 1e-3);
}

TEST_F(AnalyzeNodes, AnEmptyRegionIsAnError) {
  const Params cases[] = {
      {{"x", 0.5}, {"w", 0.1}},  // nearest(0.3) = 0 on three pixels
      {{"x", 1.0}, {"w", 1.0}},
      {{"y", 1.0}},
      {{"h", -0.5}},
  };
  for (const Params& p : cases) {
    const testing::NodeRun r = testing::runNode(env, "velto.analyze.regionsample", {image(3, 3, 3)}, p);
    EXPECT_EQ(r.ctx->error,
              "Region Sample: leere Region (w oder h rundet auf 0 Pixel). X/y/w/h prüfen (normiert auf [0,1] der "
              "Bildmaße)");
    EXPECT_FALSE(r.ctx->written[0]);
    EXPECT_FALSE(r.ctx->written[1]);
  }
  const testing::NodeRun empty = testing::runNode(env, "velto.analyze.regionsample", {image(0, 0, 3)});
  EXPECT_TRUE(empty.ctx->errorSet);
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const testing::NodeRun r =
      testing::runNode(env, "velto.analyze.regionsample", {image(3, 3, 3)}, {{"x", 0.5}, {"w", 0.1}});
  EXPECT_EQ(r.ctx->error,
            "Region Sample: empty region (w or h rounds to 0 pixels). Check x/y/w/h (normalized to [0,1] of the image "
            "dimensions)");
}

// ---- Brightness centre and luminance profile ----------------------------------

TEST_F(AnalyzeNodes, BrightnessCentre) {
  struct Case {
    int w, h, channels;
    Sample sample;
    double x, y;
  };
  const Case cases[] = {
      {300, 260, 3, flat({0, 0, 0}), 0.5, 0.5},
      {0, 260, 3, flat({1, 1, 1}), 0.5, 0.5},
      {300, 260, 3, [](int x, int y, int) { return x == 270 && y == 13 ? 0.7f : 0.0f; }, 270.5 / 300, 13.5 / 260},
      {300, 260, 1, [](int x, int y, int) { return x == 3 && y == 258 ? 0.7f : 0.0f; }, 3.5 / 300, 258.5 / 260},
      {300, 260, 4, flat({0.3f, 0.3f, 0.3f, 0.0f}), 0.5, 0.5},
      // Negative pixels cancel the weight: the centre of the frame.
      {300, 260, 3, [](int x, int, int) { return x == 0   ? 1.0f
                                                 : x == 1 ? -1.0f
                                                          : 0.0f; }, 0.5, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " expecting " << c.x << "," << c.y);
    const testing::NodeRun r = run("velto.analyze.brightnesscenter", image(c.w, c.h, c.channels, c.sample));
    EXPECT_NEAR(scalar(r, 0), c.x, 1e-12);
    EXPECT_NEAR(scalar(r, 1), c.y, 1e-12);
  }
}

TEST_F(AnalyzeNodes, LuminanceProfile) {
  auto points = [&](const core::Value& in, long long axis) {
    const core::Curve c = curve(run("velto.analyze.luminanceprofile", in, {{"axis", axis}}), 0);
    EXPECT_EQ(c.points.size(), 34u);
    std::vector<float> y;
    for (std::size_t i = 1; i + 1 < c.points.size(); ++i) y.push_back(c.points[i].y);
    return y;
  };
  // 16 columns: column x falls into bin 2x, so only even bins hold pixels.
  const std::vector<float> sixteen = points(image(16, 4, 3, flat({0.3f, 0.3f, 0.3f})), 0);
  for (std::size_t i = 0; i < sixteen.size(); ++i) EXPECT_EQ(sixteen[i], i % 2 == 0 ? 1.0f : 0.0f) << i;
  // Column 999 of 1000 falls into bin 31.
  const std::vector<float> last = points(image(1000, 2, 1, [](int x, int, int) { return x == 999 ? 1.0f : 0.0f; }), 0);
  for (std::size_t i = 0; i < last.size(); ++i) EXPECT_EQ(last[i], i == 31 ? 1.0f : 0.0f) << i;
  // Any axis but 0 runs down the rows; points are the bin means over the largest.
  const core::Value rows = image(5, 64, 3, [](int, int y, int) { return y < 32 ? 0.2f : 0.8f; });
  const float low = srgbViewLuminance(0.2f, 0.2f, 0.2f), high = srgbViewLuminance(0.8f, 0.8f, 0.8f);
  for (const long long axis : {1LL, 7LL}) {
    const std::vector<float> v = points(rows, axis);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(v[i], i < 16 ? low / high : 1.0f) << i;
  }
  // Black and empty images give all-zero profiles.
  for (const float y : points(image(40, 40, 3, flat({0, 0, 0})), 0)) EXPECT_EQ(y, 0.0f);
  for (const float y : points(image(0, 40, 3), 1)) EXPECT_EQ(y, 0.0f);
}

}  // namespace
}  // namespace velto::nodes::detail
