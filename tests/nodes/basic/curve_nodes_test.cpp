// The curve nodes: the curve table and its lookup, curve apply, RGB curves,
// the curve table cache, and the curve editor, assemble and sample nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/curve.h"
#include "nodes/basic/curve_table.h"
#include "nodes/basic/rgb_curves.h"
#include "nodes/basic/curve_value_nodes.h"
#include "runtime/param_value.h"
#include "runtime/registration_lists.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Goes through the constructor, which clamps and sorts the points; pointsAsTheyStand below sets
// them directly to avoid that.
core::Curve curveOf(std::vector<core::CurvePoint> points) { return core::Curve(std::move(points)); }

// A curve that is far from linear, so interpolation errors would show.
core::Curve bentCurve() { return curveOf({{0, 0.1f}, {0.3f, 0.7f}, {0.6f, 0.2f}, {1, 0.9f}}); }

// Each test has its own environment with the built-in nodes registered. Tests that need only the
// table or assemble functions use plain TEST and do without it.
class CurveNodes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  core::Value image(int width, int height, int channels, const std::function<float(int, int, int)>& sample) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels, sample));
  }
  // A single colour over 300 x 260 pixels, more than one tile each way, so that reading pixel
  // (299, 259) checks the partly filled corner tile.
  core::Value pixelImage(std::vector<float> pixel) {
    return image(300, 260, static_cast<int>(pixel.size()), [pixel](int, int, int c) { return pixel[c]; });
  }
  // Wraps the curve with the registered curve type, so that it can be connected to a node input.
  core::Value curveValue(core::Curve curve) { return core::makeValue<core::Curve>(env.builtin.curve, std::move(curve)); }

  // Expects success but returns the run even after an error, since a fatal assertion cannot be
  // used in a function with a return value. The test for a missing curve calls runNode itself for
  // that reason.
  testing::NodeRun run(const std::string& typeId, std::vector<core::Value> inputs, const Params& params = {}) {
    testing::NodeRun r = testing::runNode(env, typeId, std::move(inputs), params);
    EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    return r;
  }

  testing::NodeTestEnv env;
};

// ---- Table and lookup -------------------------------------------------------------

TEST(CurveTable, SamplesAndLookups) {
  const core::Curve curve = bentCurve();
  // Entry i holds the curve at i / 1023, so the first and last of the 1024 entries fall exactly on
  // 0 and 1.
  const std::vector<float> t = sampleCurveTable(curve);
  ASSERT_EQ(t.size(), 1024u);
  EXPECT_EQ(t[0], curve.evaluate(0.0f));
  EXPECT_EQ(t[1023], curve.evaluate(1.0f));
  EXPECT_EQ(t[511], curve.evaluate(511.0f / 1023.0f));
  struct Case {
    float v;
    float expected;
  };
  // A value v is looked up at v * 1023. For 0.5 that is 511.5, halfway between entries 511 and
  // 512. The expected value uses fma, which rounds once, because the comparison is exact. Inputs
  // outside [0, 1] take the end entries.
  const std::vector<Case> cases = {
      {1.0f, t[1023]},
      {0.5f, std::fma(t[512] - t[511], 0.5f, t[511])},
      {-0.2f, t[0]},
      {1.5f, t[1023]},
      {0.0f, t[0]},
  };
  for (const Case& k : cases) EXPECT_EQ(lookupCurveTable(t, k.v), k.expected) << k.v;
  // NaN has to come out as NaN and must not be clamped to an end entry or turned into an index.
  EXPECT_TRUE(std::isnan(lookupCurveTable(t, kNaN)));
  // Any table of two or more entries.
  EXPECT_FLOAT_EQ(lookupCurveTable(std::vector<float>{0.0f, 2.0f}, 0.25f), 0.5f);
}

// Samples the lookups treat apart (outside [0, 1], exactly 0 and 1, NaN and
// infinities) among ordinary ones.
float curveSample(int x, int y, int c) {
  // 1023.5f / 1023.0f lies half a table step above 1, and 0.99999994f is the largest float below
  // 1, so both sides of the last entry are tried.
  const float specials[] = {0.0f, -0.0f, 1.0f, -0.2f, 1.5f, kNaN, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1023.5f / 1023.0f, 0.99999994f};
  // About one sample in eleven is special. At x = 11, y = 0, c = 0 the sum is divisible by 11 and
  // the index is 11 % 10 = 1, which gives −0.
  if ((x + 2 * y + c) % 11 == 0) return specials[static_cast<std::size_t>(x + y + c) % 10];
  // The ordinary samples span −0.2 to 1.2, so some need clamping at either end.
  return -0.2f + 1.4f * testing::hashedUnit(x, y, c, 5);
}

TEST(CurveTable, RowLookupsMatchTheSingleLookupBitForBit) {
  const std::vector<float> t = sampleCurveTable(bentCurve());
  // Two entries are the smallest table the lookup takes; there is a single step, and it runs
  // downwards out of [0, 1].
  const std::vector<float> two = {0.25f, -3.0f};
  // Steps that are infinite, NaN or overflow, with the last entry as large as
  // a float goes.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::vector<float> steep = {1.0f, kInf, -kInf, 3e38f, -3e38f, 0.5f, -0.0f, 2.0f, kInf, 3.4e38f};
  for (const std::vector<float>* table : {&t, &two, &steep}) {
    SCOPED_TRACE(table->size());
    // The row lookup works from steps prepared out of the table, while the single lookup reads the
    // table itself. Comparing the two shows that the preparation loses nothing.
    const CurveSteps steps = curveSteps(table->data(), table->size());
    // 1001 is 125 * 8 + 1, so one sample is left over after the groups of eight.
    std::vector<float> in(1001);  // a part of a group at the end
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = curveSample(static_cast<int>(i), 0, 0);
    std::vector<float> out(in.size());
    lookupCurveStepsRow(steps, in.data(), out.data(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      // Bits are compared because some of these results are NaN, which == would never accept, and
      // because −0 has to stay apart from +0.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(lookupCurveTable(*table, in[i])))
          << i << ": " << in[i];
    }
    // Input and output are the same array here, so a sample must not be read again after its
    // result is written. `out` still holds the result of the first call and serves as the
    // reference.
    lookupCurveStepsRow(steps, in.data(), in.data(), in.size());  // in place
    for (std::size_t i = 0; i < in.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(in[i]), std::bit_cast<std::uint32_t>(out[i])) << i;
    }
  }
}

TEST_F(CurveNodes, ApplyMapsColourChannelsAndKeepsAlpha) {
  const core::Curve curve = bentCurve();
  const std::vector<float> t = sampleCurveTable(curve);
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    const core::Value in = image(300, 260, n, [](int x, int y, int c) {
      return -0.2f + 1.4f * testing::hashedUnit(x, y, c, 5);
    });
    const testing::NodeRun r = run("velto.curve.apply", {in, curveValue(curve)});
    const core::ImageBuffer& src = *testing::valueImage(in);
    const core::ImageBuffer* out = r.image();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->desc.channels, n);
    // Steps of seven still end on row 259, which lies in the lower tiles.
    for (int y = 0; y < 260; y += 7) {
      for (int x = 0; x < 300; ++x) {
        for (int c = 0; c < n; ++c) {
          const float v = src.pixel(x, y, c);
          // Only the fourth channel of a four-channel image is alpha. The second channel of a
          // two-channel image goes through the curve like any colour.
          const float expected = n == 4 && c == 3 ? v : lookupCurveTable(t, v);
          ASSERT_EQ(std::bit_cast<std::uint32_t>(out->pixel(x, y, c)), std::bit_cast<std::uint32_t>(expected));
        }
      }
    }
  }
  // The identity clamps samples outside [0, 1].
  const testing::NodeRun identity = run("velto.curve.apply", {pixelImage({1.5f, -0.2f, 0.25f}), curveValue(core::Curve())});
  // The identity curve is applied through its table too, so 1.5 ends at the last entry and −0.2 at
  // the first. RGB curves with default parameters differ in this: they leave such samples alone.
  EXPECT_EQ(identity.image()->pixel(299, 259, 0), 1.0f);
  EXPECT_EQ(identity.image()->pixel(299, 259, 1), 0.0f);
  EXPECT_NEAR(identity.image()->pixel(299, 259, 2), 0.25f, 1e-6);
}

// Four-channel rows are taken eight pixels at a time and the rest of a row
// apart: images whose tiles are 1 to 263 pixels wide and 1 to 3 rows high,
// with NaN, infinite and negative samples in every channel, give the single
// lookup's colours and their own alpha bit for bit.
TEST_F(CurveNodes, ApplyRowsOfEveryWidthMatchTheSingleLookup) {
  const core::Curve curve = bentCurve();
  const std::vector<float> t = sampleCurveTable(curve);
  // A width of 8 leaves no remainder, 9 leaves one pixel, and 7, 23 and 255 leave seven. 263 adds
  // a second tile seven pixels wide, and 9 x 257 a second tile one row high.
  const std::pair<int, int> sizes[] = {{1, 3}, {7, 2}, {8, 3}, {9, 1}, {23, 3}, {64, 2}, {255, 3}, {263, 2}, {9, 257}};
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const core::Value in = image(width, height, 4, curveSample);
    const core::ImageBuffer& src = *testing::valueImage(in);
    const testing::NodeRun r = run("velto.curve.apply", {in, curveValue(curve)});
    ASSERT_NE(r.image(), nullptr);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < 4; ++c) {
          const float v = src.pixel(x, y, c);
          // Alpha must pass through by its bits, even when it is NaN, infinite or negative, since
          // curveSample puts such values in the fourth channel too.
          const float expected = c == 3 ? v : lookupCurveTable(t, v);
          ASSERT_EQ(std::bit_cast<std::uint32_t>(r.image()->pixel(x, y, c)), std::bit_cast<std::uint32_t>(expected))
              << x << "," << y << " " << c << ": " << v;
        }
      }
    }
  }
}

// ---- RGB curves ------------------------------------------------------------------

TEST_F(CurveNodes, RgbCurvesDefaultsHandOnTheInputItself) {
  // Two samples lie outside [0, 1], where going through an identity table would clamp them; with
  // the defaults the node does not process the pixels at all.
  const core::Value in = pixelImage({1.4f, 0.3f, -0.1f});
  const testing::NodeRun r = run("velto.curve.rgb", {in});
  ASSERT_NE(r.image(), nullptr);
  EXPECT_EQ(r.image()->tiles[0], testing::valueImage(in)->tiles[0]);  // shared, not copied
}

// One pixel colour with the node's parameters and the colour expected; the length of `expected` is
// also the expected channel count.
struct RgbCase {
  const char* name;
  std::vector<float> pixel;
  Params params;
  std::vector<float> expected;
  double tolerance;
};

TEST_F(CurveNodes, RgbCurvesCases) {
  const core::Curve halfRed = curveOf({{0, 0}, {1, 0.5f}});
  // Describes the same line as the default curve but with a third point, so the node does not
  // treat it as the identity: samples go through the table and are clamped.
  const core::Curve diagonal3 = curveOf({{0, 0}, {0.5f, 0.5f}, {1, 1}});
  // At half strength 1.4 is clamped to 1 and mixed to (1.4 + 1) / 2 = 1.2. With luminance kept,
  // (0.5, 1, 1) has luminance 0.2126 * 0.5 + 0.7874 = 0.8937 against 1 before, so every channel is
  // scaled by 1 / 0.8937 = 1.11894. Strength 0 must return the source exactly, even outside [0,
  // 1]. Black has luminance 0, so the lift to 0.5 is scaled away again.
  const std::vector<RgbCase> cases = {
      {"identity at half strength", {1.4f, 0.5f, -0.2f, 0.3f}, {{"strength", 0.5}}, {1.2f, 0.5f, -0.1f, 0.3f}, 1e-6},
      {"red curve", {1, 1, 1}, {{"red", halfRed}}, {0.5f, 1, 1}, 1e-6},
      {"red curve, luminance kept", {1, 1, 1}, {{"red", halfRed}, {"preserveLuminosity", true}},
       {0.55947f, 1.11894f, 1.11894f}, 2e-5},
      {"one channel, luminance kept", {0.3f}, {{"red", halfRed}, {"master", diagonal3}, {"preserveLuminosity", true}},
       {0.3f}, 1e-6},
      {"two channels: red and green curves", {0.8f, 0.8f}, {{"red", halfRed}}, {0.4f, 0.8f}, 1e-6},
      {"strength 0 keeps the source", {0.7f, 1.3f, -0.4f, 0.5f}, {{"red", halfRed}, {"strength", 0.0}},
       {0.7f, 1.3f, -0.4f, 0.5f}, 0.0},
      {"third point on the diagonal clamps", {1.5f, -0.5f, 0.5f}, {{"master", diagonal3}}, {1.0f, 0.0f, 0.5f}, 1e-6},
      {"black stays black with luminance kept", {0, 0, 0}, {{"master", curveOf({{0, 0.5f}, {1, 1}})}, {"preserveLuminosity", true}},
       {0, 0, 0}, 0.0},
  };
  for (const RgbCase& k : cases) {
    SCOPED_TRACE(k.name);
    const testing::NodeRun r = run("velto.curve.rgb", {pixelImage(k.pixel)}, k.params);
    const core::ImageBuffer* out = r.image();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->desc.channels, static_cast<int>(k.expected.size()));
    for (std::size_t c = 0; c < k.expected.size(); ++c) {
      EXPECT_NEAR(out->pixel(299, 259, static_cast<int>(c)), k.expected[c], k.tolerance) << c;
    }
  }
}

// The pixels of `out` whose samples differ in any bit from rgbCurvesPixel's
// for the same pixel of `source`; the first three are reported.
int pixelRuleMismatches(const core::ImageBuffer& source, const core::ImageBuffer& out, const RgbCurvesTables& tables,
                        bool preserve) {
  // The channel count comes from the source, and `out` is read with it; callers pass an output of
  // the same size and channel count.
  const int n = source.desc.channels;
  int mismatches = 0;
  for (int y = 0; y < source.desc.height; ++y) {
    for (int x = 0; x < source.desc.width; ++x) {
      float from[4] = {};
      float expected[4] = {};
      for (int c = 0; c < n; ++c) from[c] = source.pixel(x, y, c);
      // The pixel rule takes the channel count as a template argument, while n is known only at
      // run time. Each call below passes the number as a type, from which N is read at compile
      // time.
      auto pixel = [&](auto channels) {
        constexpr int N = decltype(channels)::value;
        if (preserve) {
          rgbCurvesPixel<N, true>(tables, from, expected);
        } else {
          rgbCurvesPixel<N, false>(tables, from, expected);
        }
      };
      if (n == 1) pixel(std::integral_constant<int, 1>());
      if (n == 2) pixel(std::integral_constant<int, 2>());
      if (n == 3) pixel(std::integral_constant<int, 3>());
      if (n == 4) pixel(std::integral_constant<int, 4>());
      bool same = true;
      for (int c = 0; c < n; ++c) {
        // Bits are compared so that a NaN result can match; n limits the comparison to the
        // channels the image has.
        same = same && std::bit_cast<std::uint32_t>(out.pixel(x, y, c)) == std::bit_cast<std::uint32_t>(expected[c]);
      }
      // One pixel counts once however many channels differ, and && raises the counter only for a
      // pixel that does.
      if (!same && ++mismatches <= 3) ADD_FAILURE() << "pixel " << x << "," << y;
    }
  }
  return mismatches;
}

// Every pixel of an image larger than a tile, of each channel count, with and
// without the luminance kept: the node's rows give rgbCurvesPixel's samples,
// bit for bit.
TEST_F(CurveNodes, RgbCurvesRowsMatchThePixelRuleBitForBit) {
  const core::Curve lift = curveOf({{0, 0.05f}, {1, 0.95f}});
  const core::Curve dip = curveOf({{0, 0}, {0.4f, 0.1f}, {1, 1}});
  const std::vector<float> master = sampleCurveTable(bentCurve());
  const std::vector<float> red = sampleCurveTable(lift);
  const std::vector<float> green = sampleCurveTable(dip);
  // The node run below sets no blue curve, so its default must give the same samples as the table
  // of a default-constructed curve.
  const std::vector<float> blue = sampleCurveTable(core::Curve());
  for (const bool preserve : {false, true}) {
    for (const double strength : {1.0, 0.6}) {
      // The struct receives pointers into the vectors above, which must stay alive and unchanged
      // while it is used.
      const RgbCurvesTables tables{master.data(), red.data(), green.data(), blue.data(), static_cast<float>(strength)};
      for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(std::to_string(n) + (preserve ? " kept" : "") + " " + std::to_string(strength));
        // 300 x 261 has two tiles each way, with 44 columns and 5 rows of image in the outer ones.
        const core::Value in = image(300, 261, n, curveSample);
        const testing::NodeRun r = run("velto.curve.rgb", {in},
                                       {{"master", bentCurve()}, {"red", lift}, {"green", dip}, {"strength", strength},
                                        {"preserveLuminosity", preserve}});
        ASSERT_NE(r.image(), nullptr);
        EXPECT_EQ(pixelRuleMismatches(*testing::valueImage(in), *r.image(), tables, preserve), 0);
      }
    }
  }
}

// Four-channel rows are taken eight pixels at a time and the rest of a row
// apart: images whose tiles are 1 to 263 pixels wide and 1 to 3 rows high,
// with NaN, infinite and negative samples in every channel, give
// rgbCurvesPixel's samples bit for bit (fewer channels alongside); at a NaN
// strength every colour is NaN and alpha passes bit for bit.
TEST_F(CurveNodes, RgbCurvesRowsOfEveryWidthMatchThePixelRule) {
  struct Size {
    int width;
    int height;
    int channels;
  };
  // Four-channel images take every width, and 9 x 257 reaches a second row of tiles. The images
  // with one to three channels are 13 pixels wide, eight and a remainder of five.
  const std::vector<Size> sizes = {{1, 3, 4},  {7, 2, 4},  {8, 3, 4},   {9, 1, 4},   {23, 3, 4}, {64, 2, 4},
                                   {255, 3, 4}, {263, 2, 4}, {9, 257, 4}, {13, 3, 1}, {13, 3, 2}, {13, 3, 3}};
  const core::Curve lift = curveOf({{0, 0.05f}, {1, 0.95f}});
  const core::Curve dip = curveOf({{0, 0}, {0.4f, 0.1f}, {1, 1}});
  // Each table is sampled from the same curve that the node gets as a parameter below. Red and
  // blue share a curve, while master and green have others, so a mixed-up master or green would
  // show.
  const std::vector<float> master = sampleCurveTable(dip);
  const std::vector<float> red = sampleCurveTable(bentCurve());
  const std::vector<float> green = sampleCurveTable(lift);
  const std::vector<float> blue = sampleCurveTable(bentCurve());
  for (const Size& size : sizes) {
    const core::Value in = image(size.width, size.height, size.channels, curveSample);
    const core::ImageBuffer& source = *testing::valueImage(in);
    for (const bool preserve : {false, true}) {
      for (const double strength : {1.0, 0.6, 0.0, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + "x" +
                     std::to_string(size.channels) + (preserve ? " kept " : " ") + std::to_string(strength));
        const testing::NodeRun r = run("velto.curve.rgb", {in},
                                       {{"master", dip}, {"red", bentCurve()}, {"green", lift}, {"blue", bentCurve()},
                                        {"strength", strength}, {"preserveLuminosity", preserve}});
        const core::ImageBuffer* out = r.image();
        ASSERT_NE(out, nullptr);
        // For a finite strength the pixel rule gives the expected bits. For NaN the test asks only
        // that each colour is NaN, without fixing its sign or payload.
        if (!std::isnan(strength)) {
          const RgbCurvesTables tables{master.data(), red.data(), green.data(), blue.data(),
                                       static_cast<float>(strength)};
          EXPECT_EQ(pixelRuleMismatches(source, *out, tables, preserve), 0);
          continue;
        }
        // Images with one to three channels have no alpha, so all their channels must be NaN; with
        // four, the last is checked apart.
        const int colours = std::min(size.channels, 3);
        for (int y = 0; y < size.height; ++y) {
          for (int x = 0; x < size.width; ++x) {
            for (int c = 0; c < colours; ++c) ASSERT_TRUE(std::isnan(out->pixel(x, y, c))) << x << "," << y << " " << c;
            if (size.channels == 4) {
              ASSERT_EQ(std::bit_cast<std::uint32_t>(out->pixel(x, y, 3)), std::bit_cast<std::uint32_t>(source.pixel(x, y, 3)))
                  << x << "," << y;
            }
          }
        }
      }
    }
  }
}

// A curve holding the given points as they stand: points set directly are
// neither clamped nor sorted, so the curve may leave [0, 1].
core::Curve pointsAsTheyStand(std::vector<core::CurvePoint> points) {
  core::Curve curve;
  // Assigning the member after construction skips the constructor's clamping and sorting. Callers
  // therefore have to give points in ascending x themselves if they want an ordered curve.
  curve.points = std::move(points);
  return curve;
}

// The channel curves look up what the master gives without clamping it when
// every master entry lies in [0, 1], and clamp it otherwise: masters inside
// [0, 1] and leaving it above, below and on both sides, four-channel rows off
// the group of eight, with NaN, infinite, negative and above-one samples, give
// rgbCurvesPixel's samples bit for bit at each strength.
TEST_F(CurveNodes, RgbCurvesMastersInAndOutOfTheUnitRangeMatchThePixelRule) {
  struct MasterCase {
    const char* name;
    core::Curve master;
  };
  // The first two masters stay in [0, 1], the second with points exactly on both limits. The
  // others have points above 1, below 0 or both, so a channel lookup that skipped the clamp for
  // them would give wrong samples or read outside its table.
  const std::vector<MasterCase> masters = {
      {"inside", curveOf({{0, 0}, {0.25f, 0.18f}, {0.75f, 0.84f}, {1, 1}})},
      {"reaching 0 and 1 often", pointsAsTheyStand({{0, 1}, {0.2f, 0}, {0.4f, 1}, {0.6f, 0}, {1, 1}})},
      {"above 1", pointsAsTheyStand({{0, 0.2f}, {0.5f, 1.3f}, {1, 0.9f}})},
      {"below 0", pointsAsTheyStand({{0, -0.4f}, {0.6f, 0.5f}, {1, 0.8f}})},
      {"both sides", pointsAsTheyStand({{0, -0.3f}, {0.4f, 1.4f}, {0.7f, 0.2f}, {1, 1.2f}})},
  };
  const core::Curve lift = curveOf({{0, 0.05f}, {1, 0.95f}});
  const std::vector<float> red = sampleCurveTable(lift);
  const std::vector<float> green = sampleCurveTable(bentCurve());
  const std::vector<float> blue = sampleCurveTable(lift);
  for (const MasterCase& m : masters) {
    const std::vector<float> master = sampleCurveTable(m.master);
    // No width is a multiple of eight: 7 has no full group, 9 leaves one pixel, 23 leaves seven,
    // and 263 fills one tile and puts seven pixels in the next.
    for (const int width : {7, 9, 23, 263}) {
      const core::Value in = image(width, 3, 4, curveSample);
      for (const double strength : {1.0, 0.6, 0.0}) {
        SCOPED_TRACE(std::string(m.name) + " " + std::to_string(width) + " " + std::to_string(strength));
        const testing::NodeRun r = run("velto.curve.rgb", {in},
                                       {{"master", m.master}, {"red", lift}, {"green", bentCurve()}, {"blue", lift},
                                        {"strength", strength}});
        ASSERT_NE(r.image(), nullptr);
        // The tables carry the master as sampled, with entries outside [0, 1] left in, so the
        // pixel rule sees the same range as the node.
        const RgbCurvesTables tables{master.data(), red.data(), green.data(), blue.data(), static_cast<float>(strength)};
        EXPECT_EQ(pixelRuleMismatches(*testing::valueImage(in), *r.image(), tables, false), 0);
      }
    }
  }
}

// All curves are at their defaults here, yet the node must not hand the input on unchanged: the
// NaN strength has to reach the colours.
TEST_F(CurveNodes, RgbCurvesNaNStrengthGivesNaNColourAndKeepsAlpha) {
  const testing::NodeRun r = run("velto.curve.rgb", {pixelImage({0.2f, 0.4f, 0.6f, 0.75f})},
                                 {{"strength", std::numeric_limits<double>::quiet_NaN()}});
  for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isnan(r.image()->pixel(3, 3, c))) << c;
  EXPECT_EQ(r.image()->pixel(3, 3, 3), 0.75f);
}

// ---- Cache -----------------------------------------------------------------------

// The key written out from its definition: FNV-1a over the curves' parameter
// value hashes, each the curve alternative's start state folded with the
// point count and the points' little-endian bytes.
std::uint64_t referenceKey(const std::vector<core::Curve>& curves) {
  constexpr std::uint64_t kOffset = 0xcbf29ce484222325ULL;
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t key = kOffset;
  for (const core::Curve& curve : curves) {
    // The point count is folded in as one 64-bit word ahead of the coordinates, so the length of
    // the list is part of the hash.
    std::uint64_t inner = (curve.points.size() ^ kOffset) * kPrime;
    for (const core::CurvePoint& p : curve.points) {
      for (float v : {p.x, p.y}) {
        const auto word = std::bit_cast<std::uint32_t>(v);
        // Shifting the word makes the byte order independent of the machine. For 1.0f, whose bits
        // are 0x3f800000, the bytes go in as 00, 00, 80, 3f.
        for (int i = 0; i < 4; ++i) inner = (inner ^ ((word >> (8 * i)) & 0xFF)) * kPrime;
      }
    }
    const std::uint64_t h = (inner ^ 0xaf63b84c8601af60ULL) * kPrime;
    // The multiplication between two curves makes their order count, so {a, b} and {b, a} have
    // different keys. The cache depends on this, as its table is laid out in that order.
    key = (h ^ key) * kPrime;
  }
  return key;
}

TEST(CurveTableCache, KeyAndRefill) {
  const core::Curve a = bentCurve();
  const core::Curve b = curveOf({{0, 1}, {1, 0}});
  const core::Curve* ab[] = {&a, &b};
  const core::Curve* ba[] = {&b, &a};
  // Checks the node code's key against the separately written one, so a change to the hashing
  // shows here and not just as cache misses.
  EXPECT_EQ(curveListKey(ab, 2), referenceKey({a, b}));
  // With nothing to fold in, the hash stays at its start value, the same constant as kOffset
  // above.
  EXPECT_EQ(runtime::hashParamValues({}), 0xcbf29ce484222325ULL);

  CurveTableCache cache;
  const std::vector<float> first = sampleCurvesCached(cache, ab, 2);
  // Two curves of 1024 entries each, stored one after the other: entry i of curve k is at 1024 * k
  // + i.
  ASSERT_EQ(first.size(), 2048u);
  EXPECT_EQ(std::vector<float>(first.begin(), first.begin() + 1024), sampleCurveTable(a));
  EXPECT_EQ(std::vector<float>(first.begin() + 1024, first.end()), sampleCurveTable(b));
  // A hit copies the cached table without sampling: a marked entry comes back.
  cache.table[7] = 42.0f;
  EXPECT_EQ(sampleCurvesCached(cache, ab, 2)[7], 42.0f);
  // Reordered curves reorder the table.
  const std::vector<float> swapped = sampleCurvesCached(cache, ba, 2);
  // The reversed list has another key, so the table is sampled again. A stale table would still
  // show curve a first, with the marked entry in it.
  EXPECT_EQ(std::vector<float>(swapped.begin(), swapped.begin() + 1024), sampleCurveTable(b));
  // One bit of one point changes the key.
  core::Curve nudged = a;
  // Flips the lowest bit of the stored float, the smallest change the point can have, which a key
  // made from rounded values could miss.
  nudged.points[1].y = std::bit_cast<float>(std::bit_cast<std::uint32_t>(nudged.points[1].y) ^ 1u);
  const core::Curve* an[] = {&nudged, &b};
  EXPECT_NE(curveListKey(an, 2), curveListKey(ab, 2));
  // No curves: an empty table.
  EXPECT_TRUE(sampleCurvesCached(cache, nullptr, 0).empty());
  const core::Curve identity;
  const core::Curve* four[] = {&identity, &identity, &identity, &identity};
  const std::vector<float> table = sampleCurvesCached(cache, four, 4);
  ASSERT_EQ(table.size(), 4096u);
  // Entry 511 of the fourth curve. On the identity it equals its own position, about 0.4995, which
  // shows that the last block is filled and in its place.
  EXPECT_NEAR(table[3 * 1024 + 511], 511.0f / 1023.0f, 1e-6);
}

// ---- Editor, assemble, sample ------------------------------------------------------

TEST_F(CurveNodes, EditorHandsOnItsCurveUnchanged) {
  // The points are set directly, as the constructor would sort them and the test could not tell
  // whether the editor had.
  core::Curve unsorted;
  unsorted.points = {{1, 1}, {0, 0.5f}, {0.5f, 0.2f}};
  const testing::NodeRun r = run("velto.curve.editor", {}, {{"curve", unsorted}});
  const core::Curve* out = r.output().getIf<core::Curve>();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->points, unsorted.points);
  const testing::NodeRun d = run("velto.curve.editor", {});
  // Without a parameter the editor gives the identity, two points from (0, 0) to (1, 1).
  EXPECT_EQ(d.output().getIf<core::Curve>()->points, (std::vector<core::CurvePoint>{{0, 0}, {1, 1}}));
}

struct AssembleCase {
  const char* name;
  std::vector<core::CurvePoint> points;
  std::vector<core::CurvePoint> expected;
};

TEST(CurveAssemble, SpacingInFloat) {
  // Four different heights show in the result which of the given points were kept and which were
  // dropped.
  const float y[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  // Puts all four points at the same x, so that the spacing has to pull them apart.
  const auto at = [&](float x) {
    return std::vector<core::CurvePoint>{{x, y[0]}, {x, y[1]}, {x, y[2]}, {x, y[3]}};
  };
  // The points are sorted by x and spread 0.01 apart, and the end heights are carried to x = 0 and
  // x = 1. From 0 all four survive; from 0.5 the second and fourth are dropped. The expected x
  // values repeat the float additions, since 0.5f + 0.01f + 0.01f need not equal 0.52f and the
  // points are compared exactly.
  const std::vector<AssembleCase> cases = {
      {"defaults", {{0, 0}, {0.33f, 0.33f}, {0.66f, 0.66f}, {1, 1}}, {{0, 0}, {0.33f, 0.33f}, {0.66f, 0.66f}, {1, 1}}},
      {"all at 0.5", at(0.5f), {{0, y[0]}, {0.5f, y[0]}, {0.5f + 0.01f + 0.01f, y[2]}, {1, y[2]}}},
      {"all at 1", at(1.0f), {{0, y[0]}, {1.0f - 0.01f - 0.01f - 0.01f, y[0]}, {1.0f - 0.01f, y[2]}, {1, y[2]}}},
      {"all at 0", at(0.0f), {{0, y[0]}, {0.01f, y[1]}, {0.01f + 0.01f, y[2]}, {0.01f + 0.01f + 0.01f, y[3]}, {1, y[3]}}},
      {"descending", {{0.9f, 0.2f}, {0.6f, 0.8f}, {0.3f, 0.4f}, {0.0f, 0.6f}},
       {{0, 0.6f}, {0.3f, 0.4f}, {0.6f, 0.8f}, {0.9f, 0.2f}, {1, 0.2f}}},
  };
  for (const AssembleCase& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(assembleCurve(k.points).points, k.expected);
  }
  // NaN coordinates from a connected control never break the sort.
  const core::Curve withNaN = assembleCurve({{kNaN, 0.5f}, {0.5f, kNaN}, {kNaN, kNaN}, {1, 1}});
  // A NaN compares false with everything, which is no valid ordering for a sort. The test asks
  // only that the call returns with points, not what they are.
  EXPECT_FALSE(withNaN.points.empty());
}

TEST_F(CurveNodes, AssembleAndSampleNodes) {
  const testing::NodeRun a = run("velto.curve.assemble", {});
  const core::Curve* curve = a.output().getIf<core::Curve>();
  ASSERT_NE(curve, nullptr);
  EXPECT_EQ(curve->points.size(), 4u);
  // The default points lie on the diagonal, so the assembled curve gives back the x of its second
  // point.
  EXPECT_NEAR(curve->evaluate(0.33f), 0.33f, 1e-6);

  struct Case {
    core::Curve curve;
    double position;
    double expected;
  };
  // Position 2.0 lies past the end and reads the curve's value at 1. The curve with the single
  // height 0.7 must stay flat between its points.
  const std::vector<Case> cases = {
      {core::Curve(), 0.5, 0.5},
      {bentCurve(), 2.0, bentCurve().evaluate(1.0f)},
      {curveOf({{0, 0.7f}, {0.4f, 0.7f}, {1, 0.7f}}), 0.9, 0.7f},
  };
  for (const Case& k : cases) {
    const testing::NodeRun s = run("velto.curve.sample", {curveValue(k.curve)}, {{"position", k.position}});
    // The node's output is a double, though the curve is evaluated in float, hence the tolerance
    // below.
    const double* value = s.output().getIf<double>();
    ASSERT_NE(value, nullptr);
    EXPECT_NEAR(*value, k.expected, 1e-6) << k.position;
  }
}

TEST_F(CurveNodes, AnInputWithoutACurveIsAnError) {
  for (const char* typeId : {"velto.curve.apply", "velto.curve.sample"}) {
    std::vector<core::Value> inputs;
    // Apply gets a valid image so that the curve is the one input missing; sample takes the curve
    // as its first input and gets nothing.
    if (std::string(typeId) == "velto.curve.apply") inputs.push_back(pixelImage({0.5f}));
    // Calls runNode directly because the fixture's run() would report the expected error as a test
    // failure.
    const testing::NodeRun r = testing::runNode(env, typeId, std::move(inputs));
    EXPECT_TRUE(r.ctx->errorSet) << typeId;
    // The message has to name the input, so that a user can tell which connection is missing.
    EXPECT_NE(r.ctx->error.find("'curve'"), std::string::npos) << r.ctx->error;
    // A failed run must leave its output unwritten, so that nothing downstream takes it for a
    // result.
    EXPECT_FALSE(r.ctx->written.at(0)) << typeId;
  }
}

}  // namespace
}  // namespace velto::nodes::detail
