// Colour quantisation, chromatic aberration, seam carving and segmentation,
// on small images whose results follow by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <queue>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nodes/restoration/quantize.h"
#include "nodes/restoration/watershed_flood.h"
#include "runtime/node_register_functions.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
using Sample = std::function<float(int, int, int)>;

Sample pattern(std::uint32_t seed = 0) {
  return [=](int x, int y, int c) { return testing::hashedUnit(x, y, c, seed); };
}

// One row of values, the same in every colour channel.
Sample greyRow(std::vector<float> values) {
  return [values = std::move(values)](int x, int, int) { return values[static_cast<std::size_t>(x)]; };
}

class PaletteCarveSegment : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registerQuantizeNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerChromaticAberrationNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerSeamCarveNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerSegmentNode(env.nodes, env.builtin));
  }

  core::Value image(int width, int height, int channels, const Sample& sample) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels, sample));
  }

  // The node's output image; the test fails when the node reports an error.
  const core::ImageBuffer& run(std::string_view typeId, core::Value input, const Params& params) {
    runs.push_back(testing::runNode(env, typeId, {std::move(input)}, params));
    const testing::NodeRun& r = runs.back();
    EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    static const core::ImageBuffer empty;
    return r.image() != nullptr ? *r.image() : empty;
  }

  static std::vector<float> row(const core::ImageBuffer& im, int y, int c) {
    std::vector<float> v;
    for (int x = 0; x < im.desc.width; ++x) v.push_back(im.pixel(x, y, c));
    return v;
  }

  static bool samePixels(const core::ImageBuffer& a, const core::ImageBuffer& b) {
    if (a.desc.width != b.desc.width || a.desc.height != b.desc.height || a.desc.channels != b.desc.channels) {
      return false;
    }
    for (int y = 0; y < a.desc.height; ++y) {
      for (int x = 0; x < a.desc.width; ++x) {
        for (int c = 0; c < a.desc.channels; ++c) {
          if (a.pixel(x, y, c) != b.pixel(x, y, c)) return false;
        }
      }
    }
    return true;
  }

  testing::NodeTestEnv env;
  std::vector<testing::NodeRun> runs;
};

// ---- Colour quantisation ----------------------------------------------------

TEST_F(PaletteCarveSegment, OneColourStaysWhateverTheMethodAndDither) {
  const core::Value input = image(300, 260, 4, [](int x, int, int c) { return c == 3 ? x / 300.0f : 0.1f * (c + 3); });
  for (long long method : {0LL, 1LL, 2LL}) {
    for (long long dither : {0LL, 1LL, 2LL, 3LL}) {
      const core::ImageBuffer& out = run("velto.filter.quantize", input, {{"method", method}, {"dither", dither}});
      EXPECT_TRUE(samePixels(out, *testing::valueImage(input))) << method << " " << dither;
    }
  }
}

TEST_F(PaletteCarveSegment, QuantisedGreyLevels) {
  struct Case {
    const char* name;
    std::vector<float> in;
    long long method;
    long long dither;
    std::vector<float> out;
  };
  const float a = (0.0f + 0.2159f) / 2.0f;
  const std::vector<Case> cases{
      // Split on R at k = 2: the palette is the mean of the first two and 1.
      {"median cut", {0.0f, 0.2159f, 1.0f}, 0, 0, {a, a, 1.0f}},
      // Median-Cut's boxes give (0.2, 0.775), and 0.5 lies nearer 0.775;
      // K-Means moves 0.5 over: (0.05, 0.6833).
      {"median cut before k-means", {0.0f, 0.1f, 0.5f, 0.55f, 1.0f}, 0, 0, {0.2f, 0.2f, 0.775f, 0.775f, 0.775f}},
      {"k-means", {0.0f, 0.1f, 0.5f, 0.55f, 1.0f}, 1, 0,
       {0.05f, 0.05f, (0.5f + 0.55f + 1.0f) / 3.0f, (0.5f + 0.55f + 1.0f) / 3.0f, (0.5f + 0.55f + 1.0f) / 3.0f}},
      // Octree with more leaves allowed than colours exist folds nothing.
      {"octree keeps distinct levels", {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}, 2, 0, {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}},
  };
  for (const Case& c : cases) {
    const int w = static_cast<int>(c.in.size());
    const core::ImageBuffer& out =
        run("velto.filter.quantize", image(w, 1, 3, greyRow(c.in)),
            {{"method", c.method}, {"colors", c.method == 2 ? 16LL : 2LL}, {"dither", c.dither}});
    for (int ch = 0; ch < 3; ++ch) {
      const std::vector<float> got = row(out, 0, ch);
      for (int x = 0; x < w; ++x) EXPECT_NEAR(got[x], c.out[x], 1e-6f) << c.name << " x " << x;
    }
  }
}

TEST_F(PaletteCarveSegment, BayerIndexMatrices) {
  const std::vector<int> m4 = bayerIndexMatrix(4);
  EXPECT_EQ(std::vector<int>(m4.begin(), m4.begin() + 4), (std::vector<int>{0, 8, 2, 10}));
  const std::vector<int> m8 = bayerIndexMatrix(8);
  std::vector<int> sorted = m8;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> all(64);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(sorted, all);
  EXPECT_EQ(m8[0], 0);
  EXPECT_EQ(m8[1], 32);
}

// A one-pixel-wide column passes the error only downwards, with weight 5/16:
// column (0, v, 1, 1) has the palette (v / 2, 1); the first pixel's error
// -v / 2 moves v below the midpoint for v = 0.7 (plain mapping would give 1)
// but not for v = 0.9, which a weight of 7/16 or more would.
TEST_F(PaletteCarveSegment, FloydSteinbergOnOneColumn) {
  struct Case {
    float v;
    float second;
  };
  for (const Case& c : {Case{0.7f, 0.35f}, Case{0.9f, 1.0f}}) {
    const std::vector<float> column{0.0f, c.v, 1.0f, 1.0f};
    const core::ImageBuffer& out =
        run("velto.filter.quantize",
            image(1, 4, 1, [&](int, int y, int) { return column[static_cast<std::size_t>(y)]; }),
            {{"colors", 2LL}, {"dither", 1LL}});
    EXPECT_FLOAT_EQ(out.pixel(0, 0, 0), c.v / 2.0f);
    EXPECT_FLOAT_EQ(out.pixel(0, 1, 0), c.second) << c.v;
  }
}

TEST_F(PaletteCarveSegment, DitherStrengthZeroEqualsOffAndRunsRepeat) {
  const core::Value input = image(96, 80, 4, pattern(3));
  for (long long method : {0LL, 1LL, 2LL}) {
    const core::ImageBuffer& off = run("velto.filter.quantize", input, {{"method", method}, {"colors", 16LL}});
    for (long long dither : {1LL, 2LL, 3LL}) {
      const core::ImageBuffer& zero = run("velto.filter.quantize", input,
                                          {{"method", method}, {"colors", 16LL}, {"dither", dither}, {"ditherStrength", 0.0}});
      EXPECT_TRUE(samePixels(off, zero)) << method << " " << dither;
      const Params full{{"method", method}, {"colors", 16LL}, {"dither", dither}};
      const core::ImageBuffer& first = run("velto.filter.quantize", input, full);
      const core::ImageBuffer& second = run("velto.filter.quantize", input, full);
      EXPECT_TRUE(samePixels(first, second)) << method << " " << dither;
      EXPECT_FALSE(samePixels(first, off)) << method << " " << dither;
    }
    // Alpha passes through, and no more than `colors` colours remain.
    std::vector<std::vector<float>> seen;
    for (int y = 0; y < 80; ++y) {
      for (int x = 0; x < 96; ++x) {
        EXPECT_EQ(off.pixel(x, y, 3), testing::valueImage(input)->pixel(x, y, 3));
        std::vector<float> p{off.pixel(x, y, 0), off.pixel(x, y, 1), off.pixel(x, y, 2)};
        if (std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
      }
    }
    EXPECT_LE(seen.size(), 16u) << method;
  }
}

// ---- Chromatic aberration ---------------------------------------------------

TEST_F(PaletteCarveSegment, ChromaticAberrationSamplesScaledPositions) {
  // Red equal to the column number shows where a pixel reads from.
  const core::ImageBuffer& wide = run("velto.filter.chromab", image(1000, 2, 3, [](int x, int, int c) {
                                        return c == 1 ? 0.5f : static_cast<float>(x);
                                      }),
                                      {{"strengthRed", 0.05}, {"strengthBlue", 0.0}});
  EXPECT_FLOAT_EQ(wide.pixel(999, 1, 0), static_cast<float>(500.0 + 499.0 / 1.05));
  EXPECT_FLOAT_EQ(wide.pixel(999, 1, 2), 999.0f);  // blue at strength 0 is copied
  EXPECT_FLOAT_EQ(wide.pixel(999, 1, 1), 0.5f);

  const core::Value input = image(6, 4, 4, pattern(5));
  const core::ImageBuffer& in = *testing::valueImage(input);
  const core::ImageBuffer& out = run("velto.filter.chromab", input, {{"strengthRed", 0.04}, {"strengthBlue", -0.03}});
  for (int c = 0; c < 4; ++c) EXPECT_EQ(out.pixel(3, 2, c), in.pixel(3, 2, c)) << c;  // the centre keeps its values
  EXPECT_NE(out.pixel(0, 0, 0), in.pixel(0, 0, 0));
  EXPECT_NE(out.pixel(1, 1, 2), in.pixel(1, 1, 2));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) {
      EXPECT_EQ(out.pixel(x, y, 1), in.pixel(x, y, 1));
      EXPECT_EQ(out.pixel(x, y, 3), in.pixel(x, y, 3));
    }
  }
}

TEST_F(PaletteCarveSegment, ChromaticAberrationChannelsAndIdentity) {
  const core::Value input = image(300, 260, 2, pattern(9));
  const core::ImageBuffer& in = *testing::valueImage(input);
  const core::ImageBuffer& same = run("velto.filter.chromab", input, {{"strengthRed", 0.0}, {"strengthBlue", 0.0}});
  EXPECT_EQ(same.tiles[0].get(), in.tiles[0].get());  // shared, not copied

  // Two channels: channel 0 is red and scales, channel 1 is copied.
  const core::ImageBuffer& two = run("velto.filter.chromab", input, {{"strengthRed", 0.05}});
  EXPECT_NE(two.pixel(0, 0, 0), in.pixel(0, 0, 0));
  EXPECT_EQ(two.pixel(0, 0, 1), in.pixel(0, 0, 1));
  EXPECT_EQ(two.pixel(299, 259, 1), in.pixel(299, 259, 1));
}

// The fringe's rule sample by sample: each scaled channel reads the four
// pixels about its position scaled 1 + strength about the centre (clamped to
// the image, a position that is not a number reading the first pixel), blends
// each row's two across and then the two rows, in double.
float chromaticAberrationSample(const core::ImageBuffer& in, int x, int y, int c, double strength, double centreX,
                                double centreY) {
  const auto tap = [strength](int i, int size, double centre, int& p0, int& p1, double& fraction) {
    double s = centre + (static_cast<double>(i) - centre) / (1.0 + strength);
    if (!(s >= 0.0)) s = 0.0;
    if (s > static_cast<double>(size - 1)) s = static_cast<double>(size - 1);
    p0 = static_cast<int>(std::floor(s));
    p1 = p0 + 1 < size ? p0 + 1 : size - 1;
    fraction = s - p0;
  };
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  double fx = 0.0, fy = 0.0;
  tap(x, in.desc.width, centreX * in.desc.width, x0, x1, fx);
  tap(y, in.desc.height, centreY * in.desc.height, y0, y1, fy);
  const auto at = [&](int px, int py) { return static_cast<double>(in.pixel(px, py, c)); };
  const double top = (1.0 - fx) * at(x0, y0) + fx * at(x1, y0);
  const double bottom = (1.0 - fx) * at(x0, y1) + fx * at(x1, y1);
  return static_cast<float>((1.0 - fy) * top + fy * bottom);
}

TEST_F(PaletteCarveSegment, ChromaticAberrationEqualsTheFourTapRuleBitForBit) {
  // Sizes on and off the tile (one and two tile edges crossed, one pixel,
  // one row or column), strengths of either sign, tiny, at -1 (the centre at
  // 0 / 0) and past it (the image mirrored), centres inside and at the edges.
  struct Size {
    int width, height;
  };
  const Size sizes[] = {{300, 270}, {13, 7}, {1, 1}, {257, 2}, {2, 300}, {530, 3}};
  const std::pair<double, double> strengths[] = {{0.05, -0.05}, {-0.03, 0.02}, {0.01, 0.0}, {0.0, -0.04},
                                                 {-1.0, 0.5},   {-3.0, 2.5},   {1e-9, -1e-9}};
  const std::pair<double, double> centres[] = {{0.5, 0.5}, {0.0, 1.0}, {0.137, 0.81}};
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, -0.0f, 0.0f, 1e-40f, -3e-42f, 3e38f};
  for (const Size& size : sizes) {
    for (int channels = 1; channels <= 4; ++channels) {
      // Mostly smooth values with a special value at every 13th sample and
      // alpha 0 at every 7th pixel.
      const core::Value input = image(size.width, size.height, channels, [&](int x, int y, int c) {
        const int k = x * 5 + y * 11 + c * 3;
        if (channels == 4 && c == 3 && (x + y) % 7 == 0) return 0.0f;
        if (k % 13 == 0) return specials[static_cast<std::size_t>(k / 13) % std::size(specials)];
        return testing::hashedUnit(x, y, c, 3) * 4.0f - 1.0f;
      });
      const core::ImageBuffer& in = *testing::valueImage(input);
      for (const auto& [red, blue] : strengths) {
        for (const auto& [centreX, centreY] : centres) {
          const core::ImageBuffer& out = run("velto.filter.chromab", input,
                                             {{"strengthRed", red}, {"strengthBlue", blue}, {"centerX", centreX},
                                              {"centerY", centreY}});
          std::vector<float> got, expected;
          for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) {
              for (int c = 0; c < channels; ++c) {
                got.push_back(out.pixel(x, y, c));
                if (c == 0 && red != 0.0) {
                  expected.push_back(chromaticAberrationSample(in, x, y, c, red, centreX, centreY));
                } else if (c == 2 && blue != 0.0) {
                  expected.push_back(chromaticAberrationSample(in, x, y, c, blue, centreX, centreY));
                } else {
                  expected.push_back(in.pixel(x, y, c));
                }
              }
            }
          }
          const std::size_t i = testing::firstDifferentSample(got, expected);
          ASSERT_EQ(i, expected.size()) << size.width << " x " << size.height << ", " << channels
                                        << " channels, strengths " << red << " / " << blue << ", centre " << centreX
                                        << ", " << centreY << ": sample " << i << " (pixel " << i / channels % size.width
                                        << ", " << i / channels / size.width << ") is " << got[i] << ", not "
                                        << expected[i];
          runs.clear();
        }
      }
    }
  }
}

// ---- Seam carving -----------------------------------------------------------

TEST_F(PaletteCarveSegment, SeamCarvingOnUniformImageRemovesLeftColumnAndTopRow) {
  // Constant colour (zero energy); alpha numbers the pixels.
  const core::Value input = image(5, 4, 4, [](int x, int y, int c) { return c == 3 ? x + 10.0f * y : 0.5f; });
  const core::ImageBuffer& out = run("velto.transform.seamcarve", input, {{"width", 0.8}, {"height", 0.75}});
  ASSERT_EQ(out.desc.width, 4);
  ASSERT_EQ(out.desc.height, 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(out.pixel(x, y, 3), (x + 1) + 10.0f * (y + 1)) << x << "," << y;
  }
}

TEST_F(PaletteCarveSegment, SeamCarvingKeepsTheHighEnergyColumn) {
  const core::Value input =
      image(32, 16, 3, [](int x, int y, int c) { return x == 10 ? 1.0f : 0.5f + 0.0f * (y + c); });
  // Plain gradient: the zero-energy columns 0 to 7 go first, leftmost first.
  const core::ImageBuffer& out = run("velto.transform.seamcarve", input, {{"width", 0.75}});
  ASSERT_EQ(out.desc.width, 24);
  ASSERT_EQ(out.desc.height, 16);
  for (int x = 0; x < 24; ++x) EXPECT_EQ(out.pixel(x, 7, 0), x + 8 == 10 ? 1.0f : 0.5f) << x;
  // Smoothed: the seams avoid a wider band, and the white column survives whole.
  const core::ImageBuffer& smoothed = run("velto.transform.seamcarve", input, {{"width", 0.75}, {"energy", 1LL}});
  ASSERT_EQ(smoothed.desc.width, 24);
  for (int y = 0; y < 16; ++y) {
    const std::vector<float> r = row(smoothed, y, 0);
    EXPECT_EQ(std::count(r.begin(), r.end(), 1.0f), 1) << y;
  }
}

TEST_F(PaletteCarveSegment, SeamCarvingSizes) {
  struct Case {
    int w, h;
    double fw, fh;
    int tw, th;
  };
  for (const Case& c : {Case{7, 5, 0.5, 1.5, 4, 8}, Case{1, 3, 1.5, 1.0, 2, 3}, Case{3, 3, 0.1, 0.1, 1, 1},
                        Case{300, 260, 1.0, 0.99, 300, 257}}) {
    const core::Value input = image(c.w, c.h, 2, pattern(1));
    const core::ImageBuffer& out = run("velto.transform.seamcarve", input, {{"width", c.fw}, {"height", c.fh}});
    EXPECT_EQ(out.desc.width, c.tw);
    EXPECT_EQ(out.desc.height, c.th);
    EXPECT_EQ(out.desc.channels, 2);
  }
  // Growing a one-column image duplicates the column.
  const core::Value column = image(1, 3, 1, [](int, int y, int) { return 0.25f * y; });
  const core::ImageBuffer& grown = run("velto.transform.seamcarve", column, {{"width", 1.5}});
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(grown.pixel(0, y, 0), 0.25f * y);
    EXPECT_EQ(grown.pixel(1, y, 0), 0.25f * y);
  }
  // Both factors 1 pass the image on.
  const core::ImageBuffer& same = run("velto.transform.seamcarve", column, {});
  EXPECT_EQ(same.tiles[0].get(), testing::valueImage(column)->tiles[0].get());
}

TEST_F(PaletteCarveSegment, SeamCarvingStopsWhenCancelled) {
  // Every seam is a full pass over the image: a cancelled evaluation carves
  // none and sets no output.
  auto node = env.createNode("velto.transform.seamcarve");
  testing::TestEvalContext ctx(env, node->descriptor());
  ctx.setInput(0, image(40, 30, 3, pattern(2)));
  ctx.setParam("width", 0.5);
  ctx.setParam("height", 1.5);
  ctx.cancelled = true;
  ctx.run(*node);
  EXPECT_FALSE(ctx.errorSet) << ctx.error;
  EXPECT_EQ(testing::valueImage(ctx.outputs.at(0)), nullptr);
}

// ---- Segmentation -----------------------------------------------------------

TEST_F(PaletteCarveSegment, SegmentationMasks) {
  struct Case {
    const char* name;
    int w, h;
    Sample sample;
    Params params;
    std::vector<float> mask;  // row-major
  };
  const Sample halves = [](int x, int, int) { return x < 2 ? 0.0f : 1.0f; };
  const std::vector<Case> cases{
      {"felzenszwalb merges at detail 4", 4, 2, halves,
       {{"method", 1LL}, {"smoothing", 0.0}, {"detail", 4.0}}, {1, 1, 1, 1, 1, 1, 1, 1}},
      {"felzenszwalb keeps halves at 3.9", 4, 2, halves,
       {{"method", 1LL}, {"smoothing", 0.0}, {"detail", 3.9}}, {0, 0, 1, 1, 0, 0, 1, 1}},
      {"watershed tie goes to the foreground", 3, 1, [](int, int, int) { return 0.3f; },
       {{"selectX", 0.0}, {"backgroundX", 1.0}}, {1, 1, 0}},
      {"background on the selection", 4, 3, pattern(2),
       {{"selectX", 0.5}, {"selectY", 0.5}, {"backgroundX", 0.5}, {"backgroundY", 0.5}},
       std::vector<float>(12, 1.0f)},
      // 0.5 x 5 = 2.5 rounds away from zero to column 3.
      {"selection rounds half away", 5, 1, [](int x, int, int) { return static_cast<float>(x % 2); },
       {{"method", 1LL}, {"smoothing", 0.0}, {"detail", 0.1}}, {0, 0, 0, 1, 0}},
      {"one pixel", 1, 1, pattern(4), {{"method", 1LL}}, {1}},
      {"one pixel watershed", 1, 1, pattern(4), {}, {1}},
  };
  for (const Case& c : cases) {
    const core::ImageBuffer& out = run("velto.filter.segment", image(c.w, c.h, 1, c.sample), c.params);
    ASSERT_EQ(out.desc.width, c.w) << c.name;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        EXPECT_EQ(out.pixel(x, y, 0), c.mask[static_cast<std::size_t>(y * c.w + x)]) << c.name << " " << x << "," << y;
      }
    }
  }
}

TEST_F(PaletteCarveSegment, SegmentationChannels) {
  // A dark square on a bright ground: the flood from its centre stops at its edge.
  const Sample square = [](int x, int y, int c) {
    if (c == 3) return 0.25f;
    return (x >= 100 && x < 200 && y >= 80 && y < 180) ? 0.1f : 0.9f;
  };
  for (int channels : {2, 4}) {
    const core::ImageBuffer& out = run("velto.filter.segment", image(300, 260, channels, square), {});
    ASSERT_EQ(out.desc.channels, channels);
    EXPECT_EQ(out.pixel(150, 130, 0), 1.0f);
    EXPECT_EQ(out.pixel(150, 130, 1), 1.0f);
    EXPECT_EQ(out.pixel(10, 10, 0), 0.0f);
    EXPECT_EQ(out.pixel(290, 250, 1), 0.0f);
    if (channels == 4) {
      EXPECT_EQ(out.pixel(150, 130, 3), 0.25f);
      EXPECT_EQ(out.pixel(10, 10, 2), 0.0f);
    }
  }
}

// The flood as a priority queue of neighbour entries ordered by (relief,
// pixel, label), one entry per labelled neighbour: the order the bucketed
// frontier must reproduce.
std::vector<std::uint8_t> queueFlood(const std::vector<float>& relief, int width, int height, int sx, int sy, int bx,
                                     int by) {
  struct Entry {
    float relief;
    std::uint32_t pixel;
    std::uint8_t label;
    bool operator<(const Entry& o) const {
      if (relief != o.relief) return relief > o.relief;
      if (pixel != o.pixel) return pixel > o.pixel;
      return label > o.label;
    }
  };
  std::vector<std::uint8_t> labels(relief.size(), 0);
  std::priority_queue<Entry> heap;
  const auto push = [&](int x, int y, std::uint8_t label) {
    const int dx[] = {1, -1, 0, 0};
    const int dy[] = {0, 0, 1, -1};
    for (int k = 0; k < 4; ++k) {
      const int nx = x + dx[k];
      const int ny = y + dy[k];
      if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
      const auto q = static_cast<std::uint32_t>(ny * width + nx);
      if (labels[q] != 0) continue;
      const float v = std::isnan(relief[q]) ? std::numeric_limits<float>::infinity() : relief[q];
      heap.push({v, q, label});
    }
  };
  labels[static_cast<std::size_t>(sy * width + sx)] = 1;
  push(sx, sy, 1);
  if (labels[static_cast<std::size_t>(by * width + bx)] == 0) {
    labels[static_cast<std::size_t>(by * width + bx)] = 2;
    push(bx, by, 2);
  }
  while (!heap.empty()) {
    const Entry e = heap.top();
    heap.pop();
    if (labels[e.pixel] != 0) continue;
    labels[e.pixel] = e.label;
    push(static_cast<int>(e.pixel) % width, static_cast<int>(e.pixel) / width, e.label);
  }
  return labels;
}

TEST(WatershedFlood, FrontierFloodsAsTheEntryQueue) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Reliefs of few levels, so that most steps are decided by the pixel
  // index or the label; and the values whose keys need care.
  const auto levels = [](int count) {
    return [count](int x, int y) { return std::floor(testing::hashedUnit(x, y, 0, 7) * count) / count; };
  };
  const auto specials = [](int x, int y) {
    const float values[] = {0.0f, -0.0f, kNaN, kInf, -kInf, 1e-42f, -1e-42f, 0.5f, -0.5f, 3e38f, 0.25f, 0.0f};
    return values[static_cast<std::size_t>(x * 7 + y * 3) % 12];
  };
  const auto ramp = [](int x, int) { return static_cast<float>(x); };
  const auto values = [](std::vector<float> row) {
    return [row = std::move(row)](int x, int) { return row[static_cast<std::size_t>(x)]; };
  };
  // Values drawn from a list at random: frontiers of thousands of pixels
  // whose keys share their top 16 bits and differ in any of the others or
  // not at all, so that their order is decided by ties and last bits, and
  // pits below the level flooded so far.
  const auto drawn = [](std::vector<float> list, std::uint32_t seed) {
    return [list = std::move(list), seed](int x, int y) {
      const auto pick = static_cast<std::size_t>(testing::hashedUnit(x, y, 0, seed) * 10007.0f);
      return list[pick % list.size()];
    };
  };
  const auto ulpsFrom = [](float v, std::vector<std::uint32_t> steps) {
    std::vector<float> list;
    for (const std::uint32_t k : steps) list.push_back(std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) + k));
    return list;
  };
  const auto joined = [](std::vector<std::vector<float>> lists) {
    std::vector<float> all;
    for (const std::vector<float>& l : lists) all.insert(all.end(), l.begin(), l.end());
    return all;
  };
  // Steps in the last bit, about 2^11 and 2^12, and to the top 16 bits' edge.
  const std::vector<std::uint32_t> lastBits{0, 0, 0, 1, 2, 3, 2047, 2048, 2049, 4095, 4096, 65535};
  const std::vector<float> oneBucket = ulpsFrom(1.0f, lastBits);
  const std::vector<float> threeBuckets = joined({oneBucket, ulpsFrom(1.0f, {65536, 65537, 131071}),
                                                  ulpsFrom(0.5f, {0, 1, 5, 5})});
  std::vector<float> negatives = threeBuckets;
  for (float& v : negatives) v = -v;
  struct Case {
    const char* name;
    int w, h;
    std::function<float(int, int)> relief;
    int sx, sy, bx, by;
  };
  const std::vector<Case> cases{
      {"one pixel", 1, 1, levels(3), 0, 0, 0, 0},
      {"one row", 9, 1, levels(3), 2, 0, 8, 0},
      {"one column", 1, 11, levels(2), 0, 10, 0, 0},
      {"markers side by side", 6, 5, levels(2), 2, 2, 3, 2},
      {"markers coincide", 7, 4, levels(4), 3, 1, 3, 1},
      {"flat relief", 16, 9, [](int, int) { return 0.3f; }, 0, 0, 15, 8},
      {"ramp away from the foreground", 12, 3, ramp, 0, 1, 11, 1},
      // -0 ties with +0, so the lower index goes first and the pit between
      // them floods from the foreground.
      {"signed zeros tie", 5, 1, values({0.0f, 0.0f, -1.0f, -0.0f, 0.0f}), 0, 0, 4, 0},
      // NaN after the largest finite relief: the pit floods from the background.
      {"NaN after the largest relief", 5, 1, values({0.0f, kNaN, -1.0f, 3e38f, 0.0f}), 0, 0, 4, 0},
      {"special values", 23, 17, specials, 11, 8, 0, 0},
      {"few levels", 70, 65, levels(5), 35, 32, 3, 3},
      {"many levels", 130, 67, levels(1000), 64, 40, 129, 0},
      {"wide, off the word size", 257, 3, levels(3), 200, 1, 5, 2},
      {"one bucket, last bits and ties", 150, 101, drawn(oneBucket, 3), 75, 50, 0, 100},
      {"three buckets, last bits and ties", 300, 200, drawn(threeBuckets, 5), 150, 100, 299, 0},
      {"three negative buckets", 300, 200, drawn(negatives, 6), 40, 30, 250, 170},
      {"buckets far apart, many ties", 211, 157, drawn({0.25f, 0.5f, 0.5f, 4.0f, 4.0f, 4.0f, 1e-40f}, 8), 100, 78, 5,
       150},
      {"special values among last bits", 173, 129,
       drawn(joined({threeBuckets, {0.0f, -0.0f, kNaN, kInf, -kInf, 1e-42f, -1e-42f, 3e38f}}), 9), 86, 64, 172, 128},
  };
  for (const Case& c : cases) {
    std::vector<float> relief;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) relief.push_back(c.relief(x, y));
    }
    const std::vector<std::uint8_t> expected = queueFlood(relief, c.w, c.h, c.sx, c.sy, c.bx, c.by);
    EXPECT_EQ(floodFromMarkers(relief.data(), c.w, c.h, c.sx, c.sy, c.bx, c.by), expected) << c.name;
    // Both labels must occur unless the markers coincide, or the case shows nothing.
    const bool both = std::count(expected.begin(), expected.end(), 2) > 0;
    EXPECT_EQ(both, c.sx != c.bx || c.sy != c.by) << c.name;
  }
}

}  // namespace
}  // namespace velto::nodes::detail
