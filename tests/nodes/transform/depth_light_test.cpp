// The depth, light and mosaic nodes (quadtree mosaic, depth fog, depth
// parallax, normal map, relight) against values computed here. Images are
// small and at least one side crosses a tile edge.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/color.h"
#include "core/messages.h"
#include "engine/bakeability.h"
#include "engine/graph.h"
#include "engine/graph_snapshot.h"
#include "tests/nodes/transform/transform_test_support.h"
#include "tests/support/german_locale.h"
#include "tests/support/message_locale_guard.h"

namespace velto::nodes::detail {
namespace {

// The NaN is a float because it goes straight into image samples; the infinity is a double because
// it goes in through scalar inputs.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A sample among specials: NaNs, infinities, −0, subnormals, 0 (alpha 0
// included), values past [0, 1] and ordinary ones.
float specialSample(int x, int y, int c, std::uint32_t seed) {
  // specialSample indexes this table modulo 11, its number of entries, so the 11 there has to
  // change with any entry added or removed.
  const float specials[] = {kNaN, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            -0.0f, 0.0f, 1e-40f, -1e-41f, 1.0f, 0.5f, 2.5f, -0.75f};
  const float u = testing::hashedUnit(x, y, c, seed);
  // Below 0.12 the product runs up to 119 before the modulo, so u = 0.0255 gives 25 and entry 3,
  // which is −0. The same coordinates and seed pick the same entry, which lets two differently
  // shaped images hold equal pixels.
  if (u < 0.12f) return specials[static_cast<int>(u * 1000.0f) % 11];
  // From u = 0.12 upward the result starts at −0.02 and reaches 1.3 as u nears 1, so ordinary
  // samples also fall slightly below 0 and above 1.
  return -0.2f + 1.5f * u;
}

// The helpers fall into three groups: building inputs (flat, ramp, scalar, text), comparing
// outputs (expectPixelsAsAlone, expectPassedOn, expectMissingMapWarning) and asking a node for its
// margin without running it (marginOf). Images, evaluation and the builtin types come from the
// base fixture.
class DepthLightNodes : public testing::TransformNodeTest {
 protected:
  // A point operation's output, pixel by pixel, against the same pixels (and
  // map pixels) laid out one above the other in an image one pixel wide, where
  // each pixel is worked out alone: rows of 300 reach the groups of eight and
  // the pixels left over, in a full tile and in a part one.
  void expectPixelsAsAlone(std::string_view typeId, int channels, int mapChannels, std::uint32_t mapSeed,
                           const testing::Params& params) {
    // The 300 x 3 image has 900 pixels, so the comparison column is 1 x 900. Both dimensions feed
    // the index mapping below and must stay the same for the two runs.
    constexpr int kWidth = 300;
    constexpr int kHeight = 3;
    // The input uses seed 11, and callers pass another seed for the map. With equal seeds, map
    // channel c would repeat input channel c and the special values would meet only their own
    // kind.
    const auto inSample = [](int x, int y, int c) { return specialSample(x, y, c, 11); };
    const auto mapSample = [mapSeed](int x, int y, int c) { return specialSample(x, y, c, mapSeed); };
    const core::Value in = image(kWidth, kHeight, channels, inSample);
    const core::Value map = image(kWidth, kHeight, mapChannels, mapSample);
    const auto rows = evaluate(typeId, {in, map}, params);
    // Pixel (x, y) at row y · width + x of the column.
    const auto column = [](const std::function<float(int, int, int)>& sample) {
      // Column row i stands for pixel (i % 300, i / 300): i = 301 is x 1, y 1. The sample function
      // is captured by copy because the returned lambda outlives the parameter it came from.
      return [sample](int, int i, int c) { return sample(i % kWidth, i / kWidth, c); };
    };
    // The comparison holds for operations that ignore position. The column moves pixels to other
    // coordinates, so options such as height fog or a point light would give different results
    // here for a correct node.
    const auto alone = evaluate(typeId,
                                {image(1, kWidth * kHeight, channels, column(inSample)),
                                 image(1, kWidth * kHeight, mapChannels, column(mapSample))},
                                params);
    // A failed ASSERT leaves this helper but not the test that called it, so a caller's loop goes
    // on with its next case.
    ASSERT_NE(rows.image(), nullptr);
    ASSERT_NE(alone.image(), nullptr);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        for (int c = 0; c < channels; ++c) {
          const float got = rows.image()->pixel(x, y, c);
          const float want = alone.image()->pixel(0, y * kWidth + x, c);
          // Two NaNs count as equal: which NaN operand an operation passes on
          // is the compiler's pick.
          if (testing::sameBits(got, want) || (std::isnan(got) && std::isnan(want))) continue;
          // The first mismatch is reported and ends the comparison, so one broken case does not
          // print up to 900 pixels times the channel count.
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": " << got << " instead of " << want;
          return;
        }
      }
    }
  }

  core::Value flat(int width, int height, int channels, float v) {
    return image(width, height, channels, [v](int, int, int) { return v; });
  }
  // Channel 0 holds x, channel 1 holds y: a sample reads back its position.
  core::Value ramp(int width, int height) {
    return image(width, height, 2, [](int x, int y, int c) { return static_cast<float>(c == 0 ? x : y); });
  }
  core::Value scalar(double v) { return core::makeValue<double>(env.builtin.scalar, v); }
  core::Value text(const char* s) { return core::makeValue<std::string>(env.builtin.text, std::string(s)); }

  // The node's margin for its defaults with `params` set, at `scale`.
  std::optional<int> marginOf(std::string_view typeId, const testing::Params& params, float scale = 1.0f) {
    // The values lie parallel to the descriptor's parameter list: defaults first, then overrides
    // placed by key. The view receives pointers to the descriptor and to the vector, so both have
    // to live until margin returns.
    const std::unique_ptr<runtime::INode> node = env.createNode(typeId);
    const runtime::NodeDescriptor& d = node->descriptor();
    std::vector<runtime::ParamValue> values;
    for (const runtime::ParamSpec& p : d.params) values.push_back(p.defaultValue);
    for (const auto& [key, value] : params) {
      for (std::size_t i = 0; i < d.params.size(); ++i) {
        // A key that matches no parameter changes nothing and raises no failure, so a misspelt
        // name in a test would silently measure the defaults.
        if (d.params[i].key == key) values[i] = value;
      }
    }
    return node->margin(runtime::ParamView{&d, &values, scale});
  }

  // Output and warnings of a node that passes its input on.
  void expectPassedOn(const testing::NodeRun& run, const core::Value& in, std::size_t warnings) {
    // Holders are compared instead of pixels: passing on means handing out the input value itself,
    // not an image that happens to look the same.
    EXPECT_EQ(run.output().holder, in.holder);
    EXPECT_EQ(run.ctx->warnings.size(), warnings);
  }

  // The German and the English warning of a run without the map on input 1.
  void expectMissingMapWarning(std::string_view typeId, const testing::Params& params, const std::string& german,
                               const std::string& english) {
    // An empty Value stands for the unconnected input. Both languages run the same node on the
    // same image, so the message is the sole expected difference between the two passes.
    const core::Value in = image(30, 20, 3);
    for (const auto& [locale, message] :
         {std::pair{core::MessageLocale::German, german}, std::pair{core::MessageLocale::English, english}}) {
      // The guard has to exist before evaluate runs, since the warning text is produced during the
      // run. Its scope is one pass of the loop.
      const testing::MessageLocaleGuard guard(locale);
      const auto e = evaluate(typeId, {in, core::Value()}, params);
      expectPassedOn(e, in, 1);
      // expectPassedOn checks the count with EXPECT, which does not stop the test, so an empty
      // list can still arrive here and must not be indexed.
      if (!e.ctx->warnings.empty()) {
        EXPECT_EQ(e.ctx->warnings[0], message);
      }
    }
  }
};

// ---- Quadtree mosaic ---------------------------------------------------------------

TEST_F(DepthLightNodes, QuadtreeFlatImageIsOneLeafWithAnOuterBorder) {
  // Four different values, so that swapped or mixed channels show up. A flat image has a deviation
  // of 0 and therefore stays one undivided leaf.
  const float rgba[4] = {0.3f, 0.5f, 0.7f, 0.8f};
  const core::Value in = image(300, 260, 4, [&](int, int, int c) { return rgba[c]; });
  const core::Color grid{1.0f, 0.0f, 0.25f, 0.5f};
  const float gridRgba[4] = {1.0f, 0.0f, 0.25f, 0.5f};
  // The grid colour changes nothing while the grid is off.
  for (const testing::Params& params : {testing::Params{}, testing::Params{{"gridColor", grid}}}) {
    const auto e = evaluate("velto.filter.quadtree", {in}, params);
    expectPixels(*e.image(), [&](int, int, int c) { return rgba[c]; });
  }
  const auto e = evaluate("velto.filter.quadtree", {in}, {{"showGrid", true}, {"gridColor", grid}});
  expectPixels(*e.image(), [&](int x, int y, int c) {
    // The border is one pixel wide on the outermost rows and columns, up to 299 and 259. It
    // replaces all four channels: alpha there is the grid's 0.5, not a blend with the picture's
    // 0.8.
    return x == 0 || y == 0 || x == 299 || y == 259 ? gridRgba[c] : rgba[c];
  });
}

TEST_F(DepthLightNodes, QuadtreeSinglePixel) {
  // One pixel is its own mean, so the plain run gives the input back. With the grid on, the same
  // pixel is border on every side and takes the grid colour entirely.
  const core::Value in = image(1, 1, 3);
  const auto plain = evaluate("velto.filter.quadtree", {in});
  expectPixels(*plain.image(), [&](int x, int y, int c) { return pixelOf(in, x, y, c); });
  const auto grid = evaluate("velto.filter.quadtree", {in}, {{"showGrid", true}, {"gridColor", core::Color{0.1f, 0.2f, 0.3f, 1.0f}}});
  expectPixels(*grid.image(), [](int, int, int c) { return c == 0 ? 0.1f : c == 1 ? 0.2f : 0.3f; });
}

TEST_F(DepthLightNodes, QuadtreeSplitsAtTheCeilingOfTheHalf) {
  // Three columns, 40 rows, busy: the root's halves are columns 0–1 and
  // column 2; the one-column half is a leaf at once (rows 0–19 and 20–39),
  // the other splits into single columns of ten rows.
  // Multiples of 1/64 add up exactly in any order.
  const core::Value in = image(3, 40, 3, [](int x, int y, int c) { return std::floor(64 * testing::pattern(x, y, c)) / 64; });
  // At threshold 0 a block with any deviation is divided, so the leaf sizes here are set by the
  // geometry and not by the picture's content.
  const auto e = evaluate("velto.filter.quadtree", {in}, {{"threshold", 0.0}});
  // The sum is kept in double and rounded to float once at the end. With multiples of 1/64 the sum
  // is exact, so the order in which the node adds the pixels cannot change the result.
  const auto mean = [&](int x, int y0, int y1, int c) {
    double sum = 0.0;
    for (int y = y0; y < y1; ++y) sum += pixelOf(in, x, y, c);
    return static_cast<float>(sum / (y1 - y0));
  };
  expectPixels(*e.image(), [&](int x, int y, int c) {
    // Column 2 is one column wide after the first split and stays whole, so pixel (2, 27) holds
    // the mean of rows 20 to 39.
    if (x == 2) return y < 20 ? mean(2, 0, 20, c) : mean(2, 20, 40, c);
    // Integer division finds the start of the ten-row leaf: y = 27 gives 20, so pixel (0, 27)
    // holds the mean of rows 20 to 29, half the rows that column 2 averages.
    const int y0 = y / 10 * 10;
    return mean(x, y0, y0 + 10, c);
  });
}

TEST_F(DepthLightNodes, QuadtreeCoversANarrowImageExactlyOnce) {
  // Five columns against 2^6 cells per side: empty cells give no leaves, and
  // the leaves' means times their areas add up to the picture again.
  const core::Value in = image(5, 300, 1, [](int x, int y, int) { return 0.5f + testing::pattern(x, y, 0); });
  const auto e = evaluate("velto.filter.quadtree", {in}, {{"threshold", 0.0}});
  // Filling a leaf with its mean keeps the leaf's sum, so the two totals agree if the leaves tile
  // the image without gap or overlap. Only the total is compared, which leaves the test
  // independent of where the splits fall.
  double inSum = 0.0;
  double outSum = 0.0;
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 5; ++x) {
      inSum += pixelOf(in, x, y, 0);
      outSum += e.image()->pixel(x, y, 0);
      EXPECT_GT(e.image()->pixel(x, y, 0), 0.0f) << x << "," << y;
    }
  }
  // Spread over 1500 pixels the tolerance allows about 7e-7 per pixel, enough for rounding the
  // means to float but far less than one missing or doubled leaf.
  EXPECT_NEAR(outSum, inSum, 1e-3);
}

TEST_F(DepthLightNodes, QuadtreeBrightnessOfOneChannelWeighsItsLumaShare) {
  // Black left half, white right half: a grey image's brightness σ is 0.5, a
  // single channel's only 0.2126 · 0.5, below a threshold of 0.11.
  const auto halves = [](int x, int, int) { return x < 150 ? 0.0f : 1.0f; };
  // Despite its name this is the mean of the whole image, 150 / 300 = 0.5: the value expected
  // everywhere when the image stays one leaf.
  const float white = static_cast<float>(150.0 * 1.0 / 300.0);
  struct Row {
    int channels;
    bool split;
  };
  // The threshold 0.11 lies between the two deviations: 0.2126 · 0.5 = 0.1063 stays below it and
  // gives one leaf, while 0.5 is above it and splits.
  for (const Row& row : {Row{1, false}, Row{3, true}}) {
    SCOPED_TRACE(row.channels);
    const core::Value in = image(300, 260, row.channels, halves);
    const auto e = evaluate("velto.filter.quadtree", {in}, {{"threshold", 0.11}});
    // Half of 300 columns is 150, exactly where black meets white. The first split therefore
    // leaves flat halves, and the split image equals its input.
    expectPixels(*e.image(), [&](int x, int y, int c) { return row.split ? halves(x, y, c) : white; });
  }
}

TEST_F(DepthLightNodes, QuadtreeSigmaAtTheThresholdMakesALeafAndAlphaIsAveraged) {
  // Black colour with varying alpha: σ 0 equals threshold 0, so the root is a
  // leaf whose alpha is the mean of all alphas.
  const core::Value in = image(300, 260, 4, [](int x, int y, int c) { return c == 3 ? testing::pattern(x, y, 3) : 0.0f; });
  // The alphas are added in double over the 78000 pixels; adding them in float would itself drift
  // by more than the tolerance used below may allow.
  double sum = 0.0;
  for (int y = 0; y < 260; ++y) {
    for (int x = 0; x < 300; ++x) sum += pixelOf(in, x, y, 3);
  }
  const auto alpha = static_cast<float>(sum / (300.0 * 260.0));
  const auto e = evaluate("velto.filter.quadtree", {in}, {{"threshold", 0.0}});
  // Summed per cell and up the levels the sum may differ in its last bits.
  for (int y : {0, 100, 259}) {
    for (int x : {0, 200, 299}) {
      EXPECT_NEAR(e.image()->pixel(x, y, 3), alpha, 1e-6f);
      // The mean may be off in its last bits, but it has to be the same number at every probed
      // pixel. That exact match with pixel (0, 0) is what shows a single leaf, even though alpha
      // varies across the input.
      EXPECT_EQ(e.image()->pixel(x, y, 3), e.image()->pixel(0, 0, 3));
      EXPECT_EQ(e.image()->pixel(x, y, 0), 0.0f);
    }
  }
}

TEST_F(DepthLightNodes, QuadtreeKeepsTheDescriptionAndPassesEmptyImagesOn) {
  const core::Value in = image(40, 30, 2, testing::pattern, "/photos/a.tif");
  // A maxDepth of 99 asks for far more levels than the image can be halved into: 40 columns are
  // down to one after six halvings. The run must still return a proper image.
  const auto e = evaluate("velto.filter.quadtree", {in}, {{"maxDepth", 99LL}});
  EXPECT_EQ(e.image()->desc.originPath, "/photos/a.tif");
  EXPECT_EQ(e.image()->desc.channels, 2);
  const core::Value empty = blank(0, 0, 3);
  EXPECT_EQ(evaluate("velto.filter.quadtree", {empty}).output().holder, empty.holder);
}

// ---- Depth fog ------------------------------------------------------------------

TEST_F(DepthLightNodes, DepthFogTable) {
  // No row of the table sets a fog colour, so these must equal the node's default. The two-channel
  // and one-channel rows use the leading entries.
  const float fog[3] = {0.75f, 0.8f, 0.85f};
  struct Row {
    const char* name;
    int channels;
    // An empty function stands for the 1 x 1 map of 0.5 that the loop below puts in its place.
    std::function<float(int, int, int)> depth;
    testing::Params params;
    // Expected output sample from the input sample p (channel c, pixel x, y).
    std::function<float(float p, int x, int y, int c, const core::Value& in)> expected;
    // Zero does not mean a tolerance of zero but a comparison of bits; a positive value switches
    // to EXPECT_NEAR.
    float tolerance;
  };
  const auto constant = [](float v) { return [v](int, int, int) { return v; }; };
  // The form p + w · (fog − p) is part of the expectation. In the rows compared by bits, an
  // algebraically equal form such as (1 − w) · p + w · fog may round differently and fail.
  const auto mix = [&](float p, float weight, int c) { return p + weight * (fog[c] - p); };
  // The weights are applied to the unfogged input pixel, so this needs an image of at least three
  // channels; the one row that calls it has three.
  const auto luma = [](const core::Value& in, int x, int y) {
    return 0.2126f * pixelOf(in, x, y, 0) + 0.7152f * pixelOf(in, x, y, 1) + 0.0722f * pixelOf(in, x, y, 2);
  };
  // With default settings the distance t is 1 − depth. The linear weight is density times t, so
  // depth 0.5 at density 0.5 gives 0.25. In the exponential rows density 0.2 at t = 1 yields an
  // exponent of 1, and because 1 squared is 1, both falloffs expect 1 − 1/e, about 0.632.
  const std::vector<Row> rows = {
      {"depth 0 is all fog, alpha kept", 4, constant(0.0f), {},
       [&](float p, int, int, int c, const core::Value&) { return c < 3 ? fog[c] : p; }, 1e-6f},
      {"depth 1 is unchanged", 3, constant(1.0f), {}, [](float p, int, int, int, const core::Value&) { return p; }, 0.0f},
      {"far is dark without nearIsBright", 3, constant(1.0f), {{"nearIsBright", false}},
       [&](float, int, int, int c, const core::Value&) { return fog[c]; }, 1e-6f},
      {"near = far is a hard step", 3, [](int x, int, int) { return x < 150 ? 0.8f : 0.3f; },
       {{"near", 0.5}, {"far", 0.5}},
       [&](float p, int x, int, int c, const core::Value&) { return x < 150 ? p : mix(p, 1.0f, c); }, 0.0f},
      {"half way, linear", 3, constant(0.5f), {{"density", 0.5}},
       [&](float p, int, int, int c, const core::Value&) { return mix(p, 0.25f, c); }, 0.0f},
      {"exponential", 3, constant(0.0f), {{"density", 0.2}, {"falloff", 1LL}},
       [&](float p, int, int, int c, const core::Value&) {
         // The weight is worked out in double and rounded to float before mixing. Using a float
         // exponential here could change the last bit, and this row allows no difference.
         return mix(p, static_cast<float>(1.0 - std::exp(-1.0)), c);
       }, 0.0f},
      {"exponential squared", 3, constant(0.0f), {{"density", 0.2}, {"falloff", 2LL}},
       [&](float p, int, int, int c, const core::Value&) {
         return mix(p, static_cast<float>(1.0 - std::exp(-1.0)), c);
       }, 0.0f},
      {"a 1 x 1 map fogs everywhere alike, alpha kept", 4, nullptr, {{"density", 0.5}},
       [&](float p, int, int, int c, const core::Value&) { return c < 3 ? mix(p, 0.25f, c) : p; }, 0.0f},
      {"desaturated at t 1 without fog", 3, constant(0.0f), {{"density", 0.0}, {"desaturate", 1.0}},
       [&](float p, int x, int y, int, const core::Value& in) {
         // The luma difference is taken in float, the factor 1.0 lifts the product and the sum to
         // double, and the cast rounds at the end. The row is compared by bits, so this sequence
         // of types matters.
         return static_cast<float>(p + 1.0 * (luma(in, x, y) - p));
       }, 0.0f},
      {"two channels mix toward red and green", 2, constant(0.0f), {},
       [&](float, int, int, int c, const core::Value&) { return fog[c]; }, 1e-6f},
      {"one channel is never desaturated", 1, constant(0.0f), {{"desaturate", 1.0}},
       [&](float, int, int, int, const core::Value&) { return fog[0]; }, 1e-6f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const core::Value in = image(300, 260, row.channels);
    // The 1 x 1 map is far smaller than the image and must act as if its single value covered
    // every pixel.
    const core::Value depth = row.depth ? image(300, 260, 1, row.depth) : flat(1, 1, 1, 0.5f);
    const auto e = evaluate("velto.filter.depthfog", {in, depth}, row.params);
    ASSERT_NE(e.image(), nullptr);
    EXPECT_TRUE(e.ctx->warnings.empty());
    // The probes take the first and last rows and columns, columns 149 and 150 on either side of
    // the hard step, and positions past 256.
    for (int y : {0, 1, 130, 258, 259}) {
      for (int x : {0, 149, 150, 256, 299}) {
        for (int c = 0; c < row.channels; ++c) {
          const float want = row.expected(pixelOf(in, x, y, c), x, y, c, in);
          if (row.tolerance > 0.0f) {
            EXPECT_NEAR(e.image()->pixel(x, y, c), want, row.tolerance) << x << "," << y << " c" << c;
          } else {
            EXPECT_TRUE(testing::sameBits(e.image()->pixel(x, y, c), want))
                << x << "," << y << " c" << c << ": " << e.image()->pixel(x, y, c) << " instead of " << want;
          }
        }
      }
    }
  }
}

TEST_F(DepthLightNodes, DepthFogOfRowsEqualsEachPixelAloneBitForBit) {
  // The sets cover all three falloffs, the hard step where near equals far, desaturation with and
  // without that step, and a fog colour outside [0, 1]. Height fog is left out because it depends
  // on the row, and the pixels change rows in the comparison column.
  const std::vector<testing::Params> table = {
      {},
      {{"density", 0.6}, {"strength", 0.5}},
      {{"falloff", 1LL}, {"near", 0.2}, {"far", 0.7}},
      {{"falloff", 2LL}, {"nearIsBright", false}},
      {{"near", 0.5}, {"far", 0.5}},
      {{"desaturate", 0.7}, {"fogColor", core::Color{2.0f, -0.5f, 0.25f, 1.0f}}},
      {{"near", 0.4}, {"far", 0.4}, {"desaturate", 1.0}},
  };
  for (std::size_t row = 0; row < table.size(); ++row) {
    for (int channels = 1; channels <= 4; ++channels) {
      // The trace names the parameter set and channel count, since the helper's own failure text
      // gives just the pixel and the two values.
      SCOPED_TRACE("row " + std::to_string(row) + ", " + std::to_string(channels) + " channels");
      expectPixelsAsAlone("velto.filter.depthfog", channels, 1, 5, table[row]);
    }
  }
}

TEST_F(DepthLightNodes, DepthFogHeightFogFillsTheRowsBelowTheLine) {
  const core::Value in = image(40, 260, 3);
  // Depth 1 is nearest, and the density is 0 as well, so distance adds no fog and any change in
  // the output comes from the height fog.
  const core::Value near = flat(40, 260, 1, 1.0f);
  const testing::Params hard = {{"density", 0.0}, {"heightFogStrength", 1.0}, {"heightFogHeight", 0.2},
                                {"heightFogSoftness", 0.0}};
  const auto e = evaluate("velto.filter.depthfog", {in, near}, hard);
  const float fog[3] = {0.75f, 0.8f, 0.85f};
  for (int y = 0; y < 260; ++y) {
    // Height is measured from the bottom as (259 − y) / 259. Row 208 gives 51 / 259 ≈ 0.197 and is
    // fogged, row 207 gives 52 / 259 ≈ 0.201 and is not. The check below pins this boundary
    // independently of the node.
    const bool fogged = static_cast<float>((259.0 - y) / 259.0 - 0.2) <= 0.0f;
    EXPECT_EQ(fogged, y >= 208) << y;
    for (int c = 0; c < 3; ++c) {
      const float p = pixelOf(in, 7, y, c);
      EXPECT_TRUE(testing::sameBits(e.image()->pixel(7, y, c), fogged ? p + 1.0f * (fog[c] - p) : p)) << y;
    }
  }
  // Soft: full on the line, fading out one softness above it.
  const auto soft = evaluate("velto.filter.depthfog", {in, near},
                             {{"density", 0.0}, {"heightFogStrength", 1.0}, {"heightFogHeight", 0.2}});
  EXPECT_NEAR(soft.image()->pixel(3, 259, 0), fog[0], 1e-6f);
  // The top row has height 1, well above the fade, so its weight is exactly 0 and the sample must
  // come back unchanged rather than nearly so.
  EXPECT_EQ(soft.image()->pixel(3, 0, 0), pixelOf(in, 3, 0, 0));
  // 0.3 · 259 = 77.7 rounds to 78, so this is row 181 with a true height of about 0.301. Being
  // slightly off the midpoint is why the check below allows 0.02.
  const int mid = 259 - static_cast<int>(std::lround(0.3 * 259));  // v ≈ 0.3: half faded
  EXPECT_NEAR(soft.image()->pixel(3, mid, 0), pixelOf(in, 3, mid, 0) + 0.5f * (fog[0] - pixelOf(in, 3, mid, 0)), 0.02f);
  // A single row counts as the bottom row.
  const core::Value row = image(300, 1, 3);
  // With one row the height formula would divide 0 by 0. Counting the row as the bottom gives it
  // height 0, which is under the line at 0.2, hence full fog.
  const auto one = evaluate("velto.filter.depthfog", {row, flat(300, 1, 1, 1.0f)}, hard);
  EXPECT_NEAR(one.image()->pixel(280, 0, 1), fog[1], 1e-6f);
}

TEST_F(DepthLightNodes, DepthFogPassesTheInputOn) {
  const core::Value in = image(30, 20, 3);
  // Strength 0 says nothing, even without a depth map.
  expectPassedOn(evaluate("velto.filter.depthfog", {in, core::Value()}, {{"strength", 0.0}}), in, 0);
  // A negative strength behaves like 0: the input goes through and no warning is raised, although
  // a map is connected.
  expectPassedOn(evaluate("velto.filter.depthfog", {in, flat(3, 3, 1, 0.0f)}, {{"strength", -1.0}}), in, 0);
  expectMissingMapWarning("velto.filter.depthfog", {},
                          "Tiefennebel: kein Tiefenkarten-Eingang verbunden -- Bild unverändert durchgereicht.",
                          "Depth Fog: no depth map input connected -- image passed through unchanged.");
  // An empty depth map is no depth map.
  expectPassedOn(evaluate("velto.filter.depthfog", {in, blank(0, 0, 1)}), in, 1);
  // The output is a new image here, since depth 0 fogs it fully, so the path has to be carried
  // over from the input's description.
  const auto e = evaluate("velto.filter.depthfog", {image(30, 20, 3, testing::pattern, "/a.exr"), flat(30, 20, 1, 0.0f)});
  EXPECT_EQ(e.image()->desc.originPath, "/a.exr");
}

TEST_F(DepthLightNodes, DepthFogIsAPointOperationOnlyWithoutHeightFog) {
  // A margin of 0 marks a pixel that depends on itself alone. No value at all means the result
  // cannot be computed from a bounded neighbourhood, as with fog that depends on the row. Strength
  // 0 wins over both, because the node then does nothing.
  EXPECT_EQ(marginOf("velto.filter.depthfog", {}), 0);
  EXPECT_EQ(marginOf("velto.filter.depthfog", {{"heightFogStrength", 0.5}}), std::nullopt);
  EXPECT_EQ(marginOf("velto.filter.depthfog", {{"heightFogStrength", 0.5}, {"strength", 0.0}}), 0);

  // The LUT bake refuses the node while it fogs by row.
  runtime::NodeDescriptor source;
  source.typeId = "test.source";
  source.displayName = "Quelle";
  source.outputs = {{"image", env.builtin.image.id, false}};
  // The stub type has to be registered before a graph can add a node of it. It has an image output
  // and no inputs, just enough to feed the fog node.
  testing::registerStubNode(env.nodes, source);
  for (const double height : {0.0, 0.5}) {
    SCOPED_TRACE(height);
    engine::Graph graph{env.nodes, env.types};
    const std::uint64_t src = testing::addNode(graph, "test.source");
    const std::uint64_t fog = testing::addNode(graph, "velto.filter.depthfog", {{"heightFogStrength", height}});
    // Output 0 of the source goes to input 0 of the fog node. The depth input stays open, and the
    // analysis must still call the node bakeable while height fog is off.
    ASSERT_EQ(graph.connect({src, 0, fog, 0}), 0);
    const engine::BakeAnalysis a = engine::analyzeBakeability(*graph.snapshot(), fog, env.builtin.image.id);
    EXPECT_EQ(a.bakeable, height == 0.0) << a.message;
    if (height > 0.0) {
      // One word of the message is searched for, so the rest of its wording can change without
      // breaking the test.
      EXPECT_NE(a.message.find("Nachbarpixel"), std::string::npos) << a.message;
    }
  }
}

// ---- Depth parallax -------------------------------------------------------------

TEST_F(DepthLightNodes, DepthParallaxUniformDepthShiftsRigidlyUnderEachEdgeRule) {
  // 0.5 · 0.125 · 320 = 20 pixels of shift; nearness 1 against focus 0.5
  // moves by half of it, 10 pixels to the right.
  const core::Value in = image(320, 260, 4);
  const core::Value depth = flat(320, 260, 1, 1.0f);
  // Smoothing is switched off so that the depth stays exactly 1 and the shift exactly 10 pixels. A
  // fractional shift would blend neighbours and spoil the comparison with input pixels.
  const testing::Params shift = {{"shiftX", 0.5}, {"strength", 0.125}, {"depthSmooth", 0.0}};
  for (long long edge : {0LL, 1LL, 2LL}) {
    SCOPED_TRACE(edge);
    testing::Params params = shift;
    params.push_back({"edge", edge});
    const auto e = evaluate("velto.transform.depthparallax", {in, depth}, params);
    expectPixels(*e.image(), [&](int x, int y, int c) {
      // The output at x reads the input at x − 10. For the first ten columns the source lies
      // outside: edge 0 repeats column 0, edge 2 gives 0 in all channels including alpha, and edge
      // 1 mirrors with the border column counted, so x = 9 reads column 0 and x = 0 reads column
      // 9.
      if (x >= 10) return pixelOf(in, x - 10, y, c);
      if (edge == 2) return 0.0f;
      return pixelOf(in, edge == 1 ? 9 - x : 0, y, c);
    });
  }
}

TEST_F(DepthLightNodes, DepthParallaxShiftsByNearnessInImageWidths) {
  struct Row {
    int width, height;
    testing::Params params;
    float depth;
    double dx, dy;  // how far the picture moves
  };
  // The movement is (nearness − focus) · shift · strength · width. The expected 25 pixels at
  // nearness 1, focus 0.5 and width 1000 correspond to a default strength of 0.05. Nearness 0 with
  // focus 1 gives −50, and turning nearIsBright off makes depth 0 the nearest.
  const std::vector<Row> rows = {
      {1000, 4, {{"shiftX", 1.0}}, 1.0f, 25, 0},
      {1000, 4, {{"shiftX", 1.0}}, 0.0f, -25, 0},
      {1000, 4, {{"shiftX", 1.0}}, 0.5f, 0, 0},
      {1000, 4, {{"shiftX", 1.0}, {"nearIsBright", false}}, 0.0f, 25, 0},
      {1000, 4, {{"shiftX", 1.0}, {"focus", 1.0}}, 0.0f, -50, 0},
      {1000, 4, {{"shiftX", 1.0}, {"quality", 0LL}}, 1.0f, 25, 0},
      // Both shifts are measured in widths: 1 · 0.125 · 400 = 50.
      {400, 100, {{"shiftY", 1.0}, {"strength", 0.125}}, 1.0f, 0, 25},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.width << " wide, depth " << row.depth << ", moves " << row.dx << ","
                                      << row.dy);
    const core::Value in = ramp(row.width, row.height);
    // Smoothing a uniform map may round it.
    testing::Params params = row.params;
    params.push_back({"depthSmooth", 0.0});
    const auto e = evaluate("velto.transform.depthparallax", {in, flat(row.width, row.height, 1, row.depth)}, params);
    ASSERT_NE(e.image(), nullptr);
    for (int y = 0; y < row.height; ++y) {
      for (int x = 0; x < row.width; ++x) {
        // The ramp stores coordinates, so the output pixel names the position it was read from.
        // The movements are whole pixels, which is why exact equality can be asked for.
        const double sx = x - row.dx;
        const double sy = y - row.dy;
        // Sources outside the image are skipped because the edge rule decides those pixels, and
        // this table is about the distance moved.
        if (sx < 0 || sy < 0 || sx >= row.width || sy >= row.height) continue;
        ASSERT_EQ(e.image()->pixel(x, y, 0), static_cast<float>(sx)) << x << "," << y;
        ASSERT_EQ(e.image()->pixel(x, y, 1), static_cast<float>(sy)) << x << "," << y;
      }
    }
  }
}

TEST_F(DepthLightNodes, DepthParallaxShiftInputs) {
  // What a run with the parameter alone gives, against the inputs on
  // "shiftX": a scalar replaces the parameter; anything else, and a number
  // that is not finite, leaves it in force.
  const core::Value in = image(320, 20, 3);
  const core::Value depth = flat(320, 20, 1, 1.0f);
  // shiftX has to stay the first entry: the code below overwrites it by position, not by key.
  // Together with depth 1 and focus 0.5 this moves the picture by 0.25 · 0.125 · 320 · 0.5 = 5
  // pixels.
  const testing::Params quarter = {{"shiftX", 0.25}, {"strength", 0.125}, {"depthSmooth", 0.0}};
  const auto byParam = evaluate("velto.transform.depthparallax", {in, depth}, quarter);
  const auto expectSame = [&](const testing::NodeRun& e) {
    expectPixels(*e.image(), [&](int x, int y, int c) { return byParam.image()->pixel(x, y, c); });
  };
  struct Row {
    const char* name;
    core::Value input;
    bool replaces;
  };
  const std::vector<Row> rows = {{"scalar", scalar(0.25), true},
                                 {"text", text("0.25"), false},
                                 {"NaN", scalar(std::numeric_limits<double>::quiet_NaN()), false},
                                 {"inf", scalar(kInf), false},
                                 {"-inf", scalar(-kInf), false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::Params params = quarter;
    // When the input should replace the parameter, the parameter is set to 0, so the movement can
    // come from the input alone. In the other rows the parameter keeps 0.25 and must produce the
    // movement itself.
    params[0].second = row.replaces ? 0.0 : 0.25;
    const auto e = evaluate("velto.transform.depthparallax", {in, depth, row.input}, params);
    expectSame(e);
  }
  // Without a usable number and a zero parameter nothing moves.
  testing::Params zero = quarter;
  zero[0].second = 0.0;
  // The text "1" would shift the picture if it were read as a number. With the parameter at 0 it
  // must be ignored, and without a warning.
  expectPassedOn(evaluate("velto.transform.depthparallax", {in, depth, text("1")}, zero), in, 0);
  // shiftY's input alike.
  const auto down = evaluate("velto.transform.depthparallax", {in, depth, core::Value(), scalar(0.25)}, zero);
  // shiftY is input 3, so input 2 is left empty. The movement is again 5 pixels, because vertical
  // shifts are measured in image widths too, and the top rows repeat row 0.
  expectPixels(*down.image(), [&](int x, int y, int c) { return pixelOf(in, x, std::max(y - 5, 0), c); });
}

TEST_F(DepthLightNodes, DepthParallaxHugeShiftsReachTheBorderRules) {
  // 1e300 images wide: every position lies far to the left.
  const core::Value in = image(300, 30, 4);
  const core::Value depth = flat(300, 30, 1, 1.0f);
  for (long long edge : {0LL, 1LL, 2LL}) {
    SCOPED_TRACE(edge);
    const auto e = evaluate("velto.transform.depthparallax", {in, depth, scalar(1e300)},
                            {{"edge", edge}, {"depthSmooth", 0.0}});
    // Positions of this size do not fit an integer, and converting one directly is undefined in
    // C++. The border rule must therefore take effect before the position becomes a pixel index.
    ASSERT_NE(e.image(), nullptr);
    // Mirroring at such a distance has no meaningful expected column, since neighbouring pixels
    // are far below the precision of the number. The test asks just for finite samples.
    if (edge == 1) {
      for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 300; ++x) ASSERT_TRUE(std::isfinite(e.image()->pixel(x, y, 0)));
      }
      continue;
    }
    expectPixels(*e.image(), [&](int, int y, int c) { return edge == 2 ? 0.0f : pixelOf(in, 0, y, c); });
  }
  // The same size of shift through the parameter instead of the input, so both routes into the
  // calculation are covered.
  const auto huge = evaluate("velto.transform.depthparallax", {in, depth}, {{"shiftX", 1e300}, {"depthSmooth", 0.0}});
  expectPixels(*huge.image(), [&](int, int y, int c) { return pixelOf(in, 0, y, c); });
}

TEST_F(DepthLightNodes, DepthParallaxNotANumberDepthStaysInTheFocusPlane) {
  const core::Value in = ramp(300, 60);
  // One pixel of the map is not a number and the rest are near, so a value that leaks into its
  // neighbours or into the sampling position becomes visible.
  const core::Value depth = image(300, 60, 1, [](int x, int y, int) { return x == 100 && y == 30 ? kNaN : 1.0f; });
  for (double smooth : {0.0, 4.0}) {
    SCOPED_TRACE(smooth);
    const auto e = evaluate("velto.transform.depthparallax", {in, depth}, {{"shiftX", 0.5}, {"depthSmooth", smooth}});
    // Without smoothing, the NaN affects its own pixel alone, which must read exactly its own
    // position. With smoothing, the neighbours share in it, and the test fixes no value, just that
    // the result is finite.
    if (smooth == 0.0) {
      EXPECT_EQ(e.image()->pixel(100, 30, 0), 100.0f);
      EXPECT_EQ(e.image()->pixel(100, 30, 1), 30.0f);
    }
    for (int y = 0; y < 60; ++y) {
      for (int x = 0; x < 300; ++x) ASSERT_TRUE(std::isfinite(e.image()->pixel(x, y, 0))) << x << "," << y;
    }
  }
}

TEST_F(DepthLightNodes, DepthParallaxSmoothingReachesThreeSigma) {
  // One near column at x = 100 on a far map with focus 0: after smoothing
  // only the columns within the radius (6 at scale 1, 2 at scale 0.25) move.
  const core::Value in = ramp(320, 12);
  const core::Value depth = image(320, 12, 1, [](int x, int, int) { return x == 100 ? 1.0f : 0.0f; });
  for (const auto& [scale, radius] : {std::pair{1.0f, 6}, std::pair{0.25f, 2}}) {
    SCOPED_TRACE(radius);
    // depthSmooth stays at its default here. A radius of 6 at three sigma means sigma 2; at scale
    // 0.25 sigma is 0.5, and 1.5 rounds up to 2. With focus 0, depth 0 does not move at all, so
    // any shift comes from the smoothed column.
    const auto e = evaluate("velto.transform.depthparallax", {in, depth},
                            {{"shiftX", 0.5}, {"strength", 0.125}, {"focus", 0.0}}, scale);
    for (int side : {-1, 1}) {
      // For radius 6 the columns 93 and 107 must stay exact while 94 and 106 must differ. This
      // pins the radius from both sides, so a blur one pixel wider or narrower fails.
      const int still = 100 + side * (radius + 1);
      const int moved = 100 + side * radius;
      EXPECT_EQ(e.image()->pixel(still, 6, 0), static_cast<float>(still));
      EXPECT_NE(e.image()->pixel(moved, 6, 0), static_cast<float>(moved));
    }
  }
}

TEST_F(DepthLightNodes, DepthParallaxMirrorOnOneColumnSamplesColumnZero) {
  const core::Value in = image(1, 300, 3);
  // The shift is 1 · 0.2 · 1 · 0.5 = 0.1 pixel, so the position lies outside the single column.
  // Mirroring has nothing else to reflect onto and must come back to column 0.
  const auto e = evaluate("velto.transform.depthparallax", {in, flat(1, 300, 1, 1.0f)},
                          {{"shiftX", 1.0}, {"strength", 0.2}, {"edge", 1LL}, {"depthSmooth", 0.0}});
  expectPixels(*e.image(), [&](int, int y, int c) { return pixelOf(in, 0, y, c); });
}

TEST_F(DepthLightNodes, DepthParallaxPassesTheInputOn) {
  const core::Value in = image(30, 20, 3);
  // With default parameters there is no shift, and in the next case strength 0 cancels it. Both
  // are settled before the map is looked for, so a missing map raises no warning until a shift is
  // really asked for.
  expectPassedOn(evaluate("velto.transform.depthparallax", {in, core::Value()}), in, 0);
  expectPassedOn(evaluate("velto.transform.depthparallax", {in, core::Value()}, {{"shiftX", 0.5}, {"strength", 0.0}}),
                 in, 0);
  expectMissingMapWarning("velto.transform.depthparallax", {{"shiftX", 0.5}},
                          "Tiefen-Parallaxe: kein Tiefenkarten-Eingang verbunden -- Bild unverändert durchgereicht.",
                          "Depth Parallax: no depth map input connected -- image passed through unchanged.");
}

// ---- Normal map -------------------------------------------------------------------

TEST_F(DepthLightNodes, NormalMapOfAFlatReliefPointsUp) {
  struct Row {
    long long derivative;
    double smooth, heightScale;
    bool ramp;
  };
  // The first three rows use a flat image under different smoothing. The last two use a ramp with
  // heightScale 0, where the slope exists but must count for nothing.
  for (const Row& row : {Row{0, 0, 10, false}, Row{1, 3, 10, false}, Row{2, 10, 10, false}, Row{0, 0, 0, true},
                         Row{2, 0, 0, true}}) {
    SCOPED_TRACE(::testing::Message() << row.derivative << ", smooth " << row.smooth << ", scale " << row.heightScale);
    const core::Value in = row.ramp ? image(300, 260, 3, [](int x, int, int) { return 0.01f * x; }) : flat(300, 260, 3, 0.4f);
    const auto e = evaluate("velto.filter.normalmap", {in},
                            {{"derivative", row.derivative}, {"smooth", row.smooth}, {"heightScale", row.heightScale}});
    ASSERT_EQ(e.image()->desc.channels, 4);
    // Scharr's weights of 3 and 10 leave a rounding residue in float.
    for (int y = 0; y < 260; ++y) {
      for (int x = 0; x < 300; ++x) {
        for (int c = 0; c < 4; ++c) {
          // A normal component n is stored as 0.5 + 0.5 · n, so the upward normal (0, 0, 1)
          // becomes 0.5, 0.5, 1. The fourth channel is 1 because the input has no alpha.
          ASSERT_NEAR(e.image()->pixel(x, y, c), c == 0 || c == 1 ? 0.5f : 1.0f, 1e-7f) << x << "," << y << " c" << c;
        }
      }
    }
  }
}

TEST_F(DepthLightNodes, NormalMapSlopeOfARamp) {
  // One channel: the height is 0.2126 of it. The ramp rises to the right, so
  // the surface faces left (red below 0.5).
  const float a = 0.2126f * 0.01f;
  // The slope factor is heightScale 10 times the width over 1000, which is 3 for this image.
  const double s = 10.0 * 300 / 1000.0;
  // The unnormalised normal is (−s · gx, 0, 1). For gx = 2a = 0.004252 the product is 0.012756,
  // and red comes out at about 0.4936.
  const auto red = [&](double gx) { return 0.5 - 0.5 * s * gx / std::sqrt((s * gx) * (s * gx) + 1.0); };
  struct Row {
    long long derivative;
    double interior, edge;  // gx inside and at column 0
  };
  // At column 0 the left neighbour is column 0 again, so the difference spans one step instead of
  // two and each edge value is half the interior one. Derivative 2 yields half the gradient of the
  // other two.
  for (const Row& row : {Row{0, 2 * a, a}, Row{1, 2 * a, a}, Row{2, a, 0.5 * a}}) {
    SCOPED_TRACE(row.derivative);
    const auto e = evaluate("velto.filter.normalmap", {image(300, 260, 1, [](int x, int, int) { return 0.01f * x; })},
                            {{"derivative", row.derivative}});
    for (int y : {0, 100, 259}) {
      EXPECT_NEAR(e.image()->pixel(150, y, 0), red(row.interior), 1e-5);
      EXPECT_NEAR(e.image()->pixel(0, y, 0), red(row.edge), 1e-5);
      EXPECT_NEAR(e.image()->pixel(150, y, 1), 0.5f, 1e-7f);
      EXPECT_EQ(e.image()->pixel(150, y, 3), 1.0f);
    }
  }
}

TEST_F(DepthLightNodes, NormalMapInvertYAndNearIsBright) {
  // A ramp rising down the rows faces the top edge: green above 0.5.
  const auto height = [](int, int y, int) { return 0.002f * y; };
  const core::Value in = image(300, 260, 3, height);
  const auto plain = evaluate("velto.filter.normalmap", {in});
  const auto inverted = evaluate("velto.filter.normalmap", {in}, {{"invertY", true}});
  EXPECT_GT(plain.image()->pixel(10, 100, 1), 0.5f);
  for (int y : {0, 100, 259}) {
    // Flipping the sign of the vertical component reflects green around 0.5, hence 1 − green. Red
    // and blue do not depend on that sign and have to match exactly.
    EXPECT_NEAR(inverted.image()->pixel(10, y, 1), 1.0f - plain.image()->pixel(10, y, 1), 1e-6f);
    EXPECT_EQ(inverted.image()->pixel(10, y, 0), plain.image()->pixel(10, y, 0));
    EXPECT_EQ(inverted.image()->pixel(10, y, 2), plain.image()->pixel(10, y, 2));
  }
  // Far is bright: the same as the inverted height with near bright.
  const auto farBright = evaluate("velto.filter.normalmap", {in}, {{"nearIsBright", false}});
  // Here the inversion is done on the samples, while the node inverts the height it derives from
  // them. The roundings differ, which is why the comparison allows 1e-5.
  const auto flipped = evaluate("velto.filter.normalmap", {image(300, 260, 3, [&](int x, int y, int c) {
                                  return 1.0f - height(x, y, c);
                                })});
  for (int y : {0, 100, 259}) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(farBright.image()->pixel(10, y, c), flipped.image()->pixel(10, y, c), 1e-5f);
  }
}

TEST_F(DepthLightNodes, NormalMapAlwaysHasFourChannelsAndItsOwnDescription) {
  for (int channels : {1, 2, 3, 4}) {
    SCOPED_TRACE(channels);
    const core::Value in = image(300, 260, channels, testing::pattern, "/depth.png");
    const auto e = evaluate("velto.filter.normalmap", {in}, {{"smooth", 2.0}});
    ASSERT_EQ(e.image()->desc.channels, 4);
    EXPECT_EQ(e.image()->desc.originPath, "");
    for (int y : {0, 259}) {
      for (int x : {0, 257, 299}) {
        // Alpha is copied from a four-channel input untouched, even though smoothing is on for the
        // height; with fewer channels it is filled with 1.
        EXPECT_EQ(e.image()->pixel(x, y, 3), channels == 4 ? pixelOf(in, x, y, 3) : 1.0f);
      }
    }
  }
}

TEST_F(DepthLightNodes, NormalMapMarginIsTheBlurRadiusPlusOne) {
  struct Row {
    double smooth;
    float scale;
    int margin;
  };
  // The expected radii are 1.5 · smooth · scale rounded up: 10 at scale 1 gives 15, at scale 0.5
  // it gives 7.5 and so 8. The extra pixel is the neighbour the derivative reads. A negative or
  // NaN smooth counts as 0 and leaves a margin of 1.
  for (const Row& row : {Row{0, 1, 1}, Row{0, 0.5f, 1}, Row{10, 1, 16}, Row{10, 0.5f, 9}, Row{-3, 1, 1},
                         Row{std::numeric_limits<double>::quiet_NaN(), 1, 1}}) {
    SCOPED_TRACE(row.smooth);
    EXPECT_EQ(marginOf("velto.filter.normalmap", {{"smooth", row.smooth}}, row.scale), row.margin);
  }
}

// ---- Relight ----------------------------------------------------------------------

class RelightTest : public DepthLightNodes {
 protected:
  core::Value flatNormals(int width, int height) {
    // Decoding by 2c − 1 turns 0.5, 0.5, 1 into the normal (0, 0, 1), facing straight out of the
    // image.
    return image(width, height, 3, [](int, int, int c) { return c == 2 ? 1.0f : 0.5f; });
  }
};

TEST_F(RelightTest, DirectionalLightTable) {
  struct Row {
    const char* name;
    testing::Params params;
    std::function<float(float)> expected;  // of an input colour sample
    float tolerance;
  };
  const float sqrtHalf = std::sqrt(0.5f);
  const double halfway = std::cos(M_PI / 8);  // n · Hv with n = L at 45°
  // The shade is ambient 0.1 plus intensity times n · L. Overhead light gives 1.1, grazing light
  // leaves 0.1, and 45 degrees gives 0.1 + 0.7071. Blend mode 1 adds the shade to p instead of
  // multiplying. Strength 0.5 goes half the way from p to 1.1 p, hence 1.05 p.
  const std::vector<Row> rows = {
      {"straight above", {{"elevation", 90.0}}, [](float p) { return 1.1f * p; }, 1e-6f},
      {"grazing, multiplied", {{"elevation", 0.0}, {"azimuth", 0.0}}, [](float p) { return 0.1f * p; }, 1e-6f},
      {"grazing, added", {{"elevation", 0.0}, {"azimuth", 0.0}, {"blendMode", 1LL}},
       [](float p) { return p + 0.1f; }, 1e-6f},
      {"half strength", {{"elevation", 90.0}, {"strength", 0.5}}, [](float p) { return 1.05f * p; }, 1e-6f},
      {"coloured and intense", {{"elevation", 90.0}, {"intensity", 2.0}, {"ambient", 0.0}},
       [](float p) { return 2.0f * p; }, 1e-6f},
      {"at 45 degrees", {{"elevation", 45.0}, {"azimuth", 0.0}}, [&](float p) { return (0.1f + sqrtHalf) * p; }, 2e-6f},
  };
  const core::Value in = image(300, 260, 4);
  const core::Value normals = flatNormals(300, 260);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto e = evaluate("velto.filter.relight", {in, normals}, row.params);
    ASSERT_NE(e.image(), nullptr);
    EXPECT_TRUE(e.ctx->warnings.empty());
    for (int y : {0, 259}) {
      for (int x : {0, 256, 299}) {
        for (int c = 0; c < 3; ++c) {
          const float p = pixelOf(in, x, y, c);
          // The tolerance grows with the size of the sample, because the rounding error of a
          // product does too.
          EXPECT_NEAR(e.image()->pixel(x, y, c), row.expected(p), row.tolerance * (1.0f + std::fabs(p))) << x << "," << y;
        }
        EXPECT_EQ(e.image()->pixel(x, y, 3), pixelOf(in, x, y, 3));
      }
    }
  }
  // A highlight on a normal facing the light at 45°: (n · Hv)^32 on top.
  const core::Value facing = image(300, 260, 3, [&](int, int, int c) { return c == 0 || c == 2 ? 0.5f + 0.5f * sqrtHalf : 0.5f; });
  // The normal map encodes 0.7071 in x and z, which is the light direction for azimuth 0 and
  // elevation 45, so n · L is 1.
  const auto shiny = evaluate("velto.filter.relight", {in, facing},
                              {{"elevation", 45.0}, {"azimuth", 0.0}, {"specularStrength", 1.0}});
  // Ambient 0.1, full diffuse 1 and the highlight: cos(22.5°) is about 0.9239, and its 32nd power
  // about 0.079, for a total near 1.179. The exponent 32 is the node's default hardness.
  const double shade = 0.1 + 1.0 + std::pow(halfway, 32.0);
  EXPECT_NEAR(shiny.image()->pixel(5, 5, 1), shade * pixelOf(in, 5, 5, 1), 1e-4);
}

TEST_F(RelightTest, DirectionalLightOfRowsEqualsEachPixelAloneBitForBit) {
  // These sets stay with the directional light, whose result does not depend on where a pixel
  // lies. A point light would see other distances once the pixels are rearranged into a column.
  const std::vector<testing::Params> table = {
      {},
      {{"blendMode", 1LL}, {"strength", 0.5}},
      {{"specularStrength", 0.8}, {"specularHardness", 7.5}, {"azimuth", 30.0}, {"elevation", 60.0}},
      {{"lightColor", core::Color{2.0f, 0.5f, -0.25f, 1.0f}}, {"intensity", 3.0}, {"ambient", 0.0}, {"invertY", true}},
      {{"elevation", 90.0}, {"blendMode", 1LL}, {"specularStrength", 2.0}},
  };
  for (std::size_t row = 0; row < table.size(); ++row) {
    for (int channels = 1; channels <= 4; ++channels) {
      // Normal maps of every channel count: three and four are shuffled eight
      // pixels at a time.
      for (int mapChannels = 1; mapChannels <= 4; ++mapChannels) {
        SCOPED_TRACE("row " + std::to_string(row) + ", " + std::to_string(channels) + " channels, map of " +
                     std::to_string(mapChannels));
        expectPixelsAsAlone("velto.filter.relight", channels, mapChannels, 9, table[row]);
      }
    }
  }
}

TEST_F(RelightTest, NormalMapsOfOtherShapes) {
  const core::Value in = image(300, 260, 3);
  // Half size: the last row and column repeat, as a full map would hold them.
  const core::Value half = image(150, 130, 3, [](int x, int y, int c) { return 0.25f + 0.5f * testing::hashedUnit(x, y, c, 3); });
  // The small map is laid over the image pixel by pixel from the top left, not stretched: x = 200
  // reads column 149, and y = 200 reads row 129.
  const core::Value full = image(300, 260, 3, [&](int x, int y, int c) { return pixelOf(half, std::min(x, 149), std::min(y, 129), c); });
  const testing::Params light = {{"specularStrength", 0.5}};
  const auto small = evaluate("velto.filter.relight", {in, half}, light);
  const auto large = evaluate("velto.filter.relight", {in, full}, light);
  expectPixels(*small.image(), [&](int x, int y, int c) { return large.image()->pixel(x, y, c); });
  // One channel: n = (2c − 1)(1, 1, 1), normalised.
  const auto grey = evaluate("velto.filter.relight", {in, flat(300, 260, 1, 1.0f)}, {{"elevation", 90.0}});
  // A sample of 1 decodes to (1, 1, 1), whose normalised z is 1/√3 ≈ 0.577. Light from overhead
  // then gives a shade of about 0.677.
  EXPECT_NEAR(grey.image()->pixel(10, 10, 0), (0.1f + 1.0f / std::sqrt(3.0f)) * pixelOf(in, 10, 10, 0), 1e-5f);
  // A two-channel image is lit in both channels.
  const core::Value two = image(40, 30, 2);
  const auto lit = evaluate("velto.filter.relight", {two, flatNormals(40, 30)}, {{"elevation", 90.0}});
  EXPECT_NEAR(lit.image()->pixel(3, 3, 1), 1.1f * pixelOf(two, 3, 3, 1), 1e-5f);
}

TEST_F(RelightTest, PointLight) {
  const core::Value in = image(300, 260, 3);
  const core::Value normals = flatNormals(300, 260);
  const testing::Params point = {{"lightType", 1LL}, {"lightZ", 0.0}};
  // The light lies on pixel (150, 130): straight above there, grazing beside.
  const auto e = evaluate("velto.filter.relight", {in, normals}, point);
  // The light sits in the surface at this pixel, so its distance is 0 and there is no direction to
  // normalise. The expected 1.1 means the node takes it as light from straight above without
  // attenuation.
  EXPECT_NEAR(e.image()->pixel(150, 130, 0), 1.1f * pixelOf(in, 150, 130, 0), 1e-6f);
  // One pixel to the side the light arrives parallel to the surface, so n · L is 0 and only the
  // ambient 0.1 remains.
  EXPECT_NEAR(e.image()->pixel(151, 130, 0), 0.1f * pixelOf(in, 151, 130, 0), 1e-6f);
  // A scalar on "lightX" moves it to the left edge.
  const auto left = evaluate("velto.filter.relight", {in, normals, core::Value(), scalar(0.0)}, point);
  // lightX is input 3, after the depth map, which is left empty. A value of 0 puts the light on
  // column 0 while its row stays at 130.
  EXPECT_NEAR(left.image()->pixel(0, 130, 0), 1.1f * pixelOf(in, 0, 130, 0), 1e-6f);
  EXPECT_NEAR(left.image()->pixel(150, 130, 0), 0.1f * pixelOf(in, 150, 130, 0), 1e-6f);
  // Height 0.3 widths above a surface lifted by a depth of 0.1 · 2: at
  // distance 0.1 straight above, attenuated by 1 / (0.1² + 1).
  const auto lifted = evaluate("velto.filter.relight", {in, normals, flat(300, 260, 1, 0.1f)},
                               {{"lightType", 1LL}, {"lightZ", 0.3}, {"depthScale", 2.0}, {"ambient", 0.0}});
  // The distance is 0.3 − 0.1 · 2 = 0.1 and the light is directly overhead, so n · L is 1. With
  // ambient at 0, the attenuation 1 / 1.01 is all that acts on the sample.
  EXPECT_NEAR(lifted.image()->pixel(150, 130, 2), pixelOf(in, 150, 130, 2) / (0.01f + 1.0f), 1e-5f);
  // A smaller depth map repeats its last row and column, as a normal map does.
  const auto small = evaluate("velto.filter.relight", {in, normals, flat(1, 1, 1, 0.1f)},
                              {{"lightType", 1LL}, {"lightZ", 0.3}, {"depthScale", 2.0}, {"ambient", 0.0}});
  // The 1 x 1 map repeats to the same constant depth as the full one, so the two outputs must
  // agree over the whole image.
  expectPixels(*small.image(), [&](int x, int y, int c) { return lifted.image()->pixel(x, y, c); });
  // Without a usable depth map the surface lies in the image plane.
  const auto flatSurface = evaluate("velto.filter.relight", {in, normals, text("x")},
                                    {{"lightType", 1LL}, {"lightZ", 0.1}, {"ambient", 0.0}});
  // With the text input ignored the surface has height 0, so lightZ 0.1 gives the same distance,
  // and the same attenuation, as the lifted case above.
  EXPECT_NEAR(flatSurface.image()->pixel(150, 130, 2), pixelOf(in, 150, 130, 2) / (0.01f + 1.0f), 1e-5f);
}

TEST_F(RelightTest, PassesTheInputOn) {
  const core::Value in = image(30, 20, 4, testing::pattern, "/b.tif");
  // Strength 0 is settled before the normals are looked for, so the missing map causes no warning.
  expectPassedOn(evaluate("velto.filter.relight", {in, core::Value()}, {{"strength", 0.0}}), in, 0);
  expectMissingMapWarning("velto.filter.relight", {},
                          "Neu beleuchten: \"normals\" ist nicht verbunden -- gebe das Bild unverändert aus.",
                          "Relight: \"normals\" is not connected -- outputting the image unchanged.");
  const auto e = evaluate("velto.filter.relight", {in, flatNormals(30, 20)});
  EXPECT_EQ(e.image()->desc.originPath, "/b.tif");
}

TEST_F(DepthLightNodes, ParametersReadUnderAGermanLocale) {
  // The object has to stay alive across evaluate. A German locale writes decimals with a comma, so
  // reading "0.5" by its rules could stop after the 0.
  const testing::GermanProcessLocale german;
  const auto e = evaluate("velto.filter.depthfog", {image(30, 20, 3), flat(30, 20, 1, 0.5f)}, {{"density", 0.5}});
  const float fog = 0.75f;
  // The input image was built inside the call and has no name here, so the original sample is read
  // back from the run's context.
  const float p = pixelOf(e.ctx->inputs[0], 4, 4, 0);
  // Depth 0.5 and density 0.5 give a weight of 0.25. Had the density been read as 0, the sample
  // would come back as p and fail the bit comparison.
  EXPECT_TRUE(testing::sameBits(e.image()->pixel(4, 4, 0), p + 0.25f * (fog - p)));
}

}  // namespace
}  // namespace velto::nodes::detail
