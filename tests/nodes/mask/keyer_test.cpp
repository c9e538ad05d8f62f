// The chroma key, difference key and matte control nodes: single pixels
// against the keying formulas, the clip window in either order, the garbage
// and holdout masks, the median with its radius and margin, the shrink, grow
// and blur radii.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/color.h"
#include "core/messages.h"
#include "nodes/mask/keyer_math.h"
#include "runtime/registration_lists.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

// Fixture for the chroma key, difference key and matte control nodes. image() and constant() build
// input values, run() evaluates a node and expects success, and margin() asks a node how many
// extra pixels it needs around its output. A test that expects a refusal calls testing::runNode
// directly, since run() would report the error as a failure.
class Keyers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  core::Value image(int width, int height, int channels, const std::function<float(int, int, int)>& sample) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels, sample));
  }
  // The number of entries in the pixel is the number of channels, so {0.5f} makes a one-channel
  // image and four entries make one with alpha.
  core::Value constant(std::vector<float> pixel, int width = 300, int height = 260) {
    return image(width, height, static_cast<int>(pixel.size()), [pixel](int, int, int c) { return pixel[c]; });
  }
  testing::NodeRun run(const std::string& type, std::vector<core::Value> inputs, const Params& params = {},
                       float scale = 1.0f) {
    testing::NodeRun r = testing::runNode(env, type, std::move(inputs), params, scale);
    EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    return r;
  }
  std::optional<int> margin(const std::string& type, const Params& params, float scale) {
    // This run without inputs only supplies the node, its descriptor and the default parameter
    // values. An error it may set is deliberately not looked at, which is why run() is not used
    // here.
    const testing::NodeRun r = testing::runNode(env, type, {});
    std::vector<runtime::ParamValue> values = r.ctx->params;
    for (const auto& [key, value] : params) {
      for (std::size_t i = 0; i < r.ctx->descriptor.params.size(); ++i) {
        // Parameter values are matched to the descriptor by index, so each key is first looked up
        // there. A key that matches nothing is dropped silently and leaves the default in place; a
        // misspelt key in a test would thus check the default margin.
        if (r.ctx->descriptor.params[i].key == key) values[i] = value;
      }
    }
    runtime::ParamView view;
    // The view holds pointers to the descriptor and to the local values, so both must outlive the
    // margin() call.
    view.descriptor = &r.ctx->descriptor;
    view.values = &values;
    view.scale = scale;
    return r.node->margin(view);
  }

  testing::NodeTestEnv env;
};

// Output pixel and matte value of the keyers at one position.
struct Keyed {
  // Four samples of output 0, with the keyed alpha last.
  std::vector<float> pixel;
  // Channel 0 of output 1.
  float matte;
};
Keyed keyedAt(const testing::NodeRun& r, int x, int y) {
  const core::ImageBuffer* out = r.image(0);
  const core::ImageBuffer* matte = r.image(1);
  EXPECT_NE(out, nullptr);
  EXPECT_NE(matte, nullptr);
  if (out == nullptr || matte == nullptr) return {};
  // The matte is an opaque grey image: its colour channels agree and its alpha stays 1 even where
  // the keyed alpha is 0. The value therefore has to be read from a colour channel.
  EXPECT_EQ(matte->pixel(x, y, 0), matte->pixel(x, y, 2));
  EXPECT_EQ(matte->pixel(x, y, 3), 1.0f);
  return {{out->pixel(x, y, 0), out->pixel(x, y, 1), out->pixel(x, y, 2), out->pixel(x, y, 3)}, matte->pixel(x, y, 0)};
}

TEST_F(Keyers, ChromaKeyPixels) {
  struct Case {
    std::string name;
    std::vector<float> pixel;
    Params params;
    std::vector<float> expected;  // output pixel; the matte equals its alpha
  };
  // Pure green exceeds the average of red and blue by 1, so the default spill of 0.5 takes 0.5 off
  // the green channel. In the hard-edge cases the screen strength is 1: a difference of 0.5 equals
  // the tolerance and stays opaque, 0.625 lies above it and becomes transparent. Both numbers are
  // exact in binary, so rounding cannot move the comparison.
  const std::vector<Case> cases = {
      {"green screen", {0.0f, 1.0f, 0.0f}, {}, {0.0f, 0.5f, 0.0f, 0.0f}},
      {"grey stays", {0.5f, 0.5f, 0.5f}, {}, {0.5f, 0.5f, 0.5f, 1.0f}},
      {"1 channel is grey", {0.7f}, {{"tolerance", 0.0}}, {0.7f, 0.7f, 0.7f, 1.0f}},
      {"alpha carried", {0.5f, 0.5f, 0.5f, 0.5f}, {}, {0.5f, 0.5f, 0.5f, 0.5f}},
      {"blue screen", {0.0f, 0.0f, 1.0f}, {{"screen", 1LL}, {"spillMethod", 1LL}}, {0.0f, 0.0f, 0.5f, 0.0f}},
      {"hard edge at t 0", {0.0f, 0.5f, 0.0f}, {{"softness", 0.0}, {"tolerance", 0.5}}, {0.0f, 0.25f, 0.0f, 1.0f}},
      {"hard edge above t 0", {0.0f, 0.625f, 0.0f}, {{"softness", 0.0}, {"tolerance", 0.5}, {"spill", 0.0}},
       {0.0f, 0.625f, 0.0f, 0.0f}},
      {"inverted", {0.0f, 1.0f, 0.0f}, {{"invert", true}, {"spill", 0.0}}, {0.0f, 1.0f, 0.0f, 1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::NodeRun r = run("velto.filter.chromakey", {constant(c.pixel)}, c.params);
    // The last pixel of a 300 x 260 image is read, so a node that handled only the start of a row
    // or the first rows would fail.
    const Keyed k = keyedAt(r, 299, 259);
    for (std::size_t ch = 0; ch < 4; ++ch) EXPECT_NEAR(k.pixel[ch], c.expected[ch], 1e-6f) << ch;
    EXPECT_NEAR(k.matte, c.expected[3], 1e-6f);
  }
}

// The pixel rule of the chroma key node, one pixel alone: colour and alpha
// read from n samples, keyed, garbage factor, spill, keyed alpha.
std::vector<float> chromaKeyedPixel(const ChromaKeySettings& k, const float* p, int n, float keep) {
  // Missing channels repeat channel 0: one channel becomes grey, and two channels are read as (p0,
  // p1, p0). The second sample of a two-channel picture is therefore a colour, not an alpha.
  float c[3] = {p[0], n > 1 ? p[1] : p[0], n > 2 ? p[2] : p[0]};
  const float alpha = n >= 4 ? p[3] : 1.0f;
  ChromaKeyResult r;
  // The screen channel is a template argument of chromaKeyPixel, so the runtime value has to be
  // turned into a constant by the three comparisons below. It is a channel index, 0 for red to 2
  // for blue, and not the value of the node's screen parameter, where 0 means green.
  const auto key = [&]<int S>() {
    r = k.useMaximum ? chromaKeyPixel<S, true>(k, c) : chromaKeyPixel<S, false>(k, c);
  };
  if (k.screen == 0) key.template operator()<0>();
  if (k.screen == 1) key.template operator()<1>();
  if (k.screen == 2) key.template operator()<2>();
  // The garbage factor is applied to the finished matte, after any inversion. Garbage 1 makes keep
  // 0 and so clears a finite matte, whether inverted or not.
  const float m = r.matte * keep;
  // The comparison is false for a NaN difference, so such a pixel subtracts 0 times the spill and
  // does not get a NaN from this term. A negative difference is dropped too; otherwise the screen
  // channel would be brightened.
  c[k.screen] -= k.spill * (r.difference > 0.0f ? r.difference : 0.0f);
  return {c[0], c[1], c[2], alpha * m};
}

// Every pixel of both outputs against the pixel rule, bit for bit, for images
// of one to four channels whose widths fall on and off the vector width and
// the tile, holding NaN, infinities, -0, subnormals, alpha 0 and hashed
// colours, under every screen and reference rule, soft and hard edges, clip
// windows and inversion, with and without a garbage matte.
TEST_F(Keyers, ChromaKeyRowsEqualThePixelRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> special = {0.0f, -0.0f, 1.0f, nan, inf, -inf, 1e-40f, -1e-40f, 0.5f, 2.0f, -0.25f, 0.1f};
  // The sample depends on the position alone, so the expectation below can recompute exactly what
  // the picture was filled with. Where pick is divisible by 4 a special value is taken: x = 4, y =
  // 0, channel 0 gives 20, hence entry 5, -infinity.
  const auto sample = [&](int x, int y, int c) {
    const int pick = x * 5 + y * 3 + c * 7;
    return pick % 4 == 0 ? special[static_cast<std::size_t>(pick / 4) % special.size()]
                         : testing::hashedUnit(x, y, c) * 1.2f - 0.1f;
  };
  // The values cycle through -0.2, 0.1, 0.4, 0.7 and 1, so the clamp at 0 has work to do. At 37 x
  // 23 the matte is smaller than the largest picture, whose remainder reads repeated edge pixels,
  // and larger than the others, which read only its corner.
  const core::Value garbage = image(37, 23, 1, [](int x, int y, int) { return (x * 3 + y) % 5 * 0.3f - 0.2f; });
  struct Case {
    std::string name;
    Params params;
  };
  const std::vector<Case> cases = {
      {"green, average", {}},
      {"blue, maximum, inverted", {{"screen", 1LL}, {"spillMethod", 1LL}, {"invert", true}}},
      {"custom red, hard edge", {{"screen", 2LL}, {"keyColor", core::Color{0.8f, 0.2f, 0.1f, 1.0f}}, {"softness", 0.0}}},
      {"clip window, no spill", {{"clipBlack", 0.3}, {"clipWhite", 0.6}, {"spill", 0.0}, {"tolerance", 0.0}}},
      {"custom blue, maximum", {{"screen", 2LL}, {"keyColor", core::Color{0.1f, 0.3f, 0.9f, 1.0f}},
                                {"spillMethod", 1LL}, {"spill", 1.0}}},
  };
  for (const auto& [width, height] : {std::pair{300, 260}, std::pair{13, 5}, std::pair{7, 3}, std::pair{1, 1}}) {
    for (int n = 1; n <= 4; ++n) {
      const core::Value picture = image(width, height, n, sample);
      for (const Case& c : cases) {
        for (const bool withGarbage : {false, true}) {
          SCOPED_TRACE(c.name + ", " + std::to_string(width) + " x " + std::to_string(height) + ", " +
                       std::to_string(n) + " channels" + (withGarbage ? ", garbage" : ""));
          std::vector<core::Value> inputs{picture};
          if (withGarbage) inputs.push_back(garbage);
          const testing::NodeRun r = run("velto.filter.chromakey", inputs, c.params);
          const core::ImageBuffer* out = r.image(0);
          const core::ImageBuffer* matte = r.image(1);
          ASSERT_NE(out, nullptr);
          ASSERT_NE(matte, nullptr);
          // Returns the case's own value or the fallback. The fallbacks below have to equal the
          // node's defaults, because a parameter the case leaves out is not passed to the node
          // either. A changed default must be changed here as well.
          const auto param = [&](const char* key, const runtime::ParamValue& fallback) {
            for (const auto& [name, value] : c.params) {
              if (name == key) return value;
            }
            return fallback;
          };
          const auto real = [&](const char* key, double fallback) {
            // std::get throws when the parameter holds another type, so the cases must write real
            // parameters as doubles, 0.0 and not 0. The narrowing to float happens once, before
            // the settings are derived.
            return static_cast<float>(std::get<double>(param(key, fallback)));
          };
          const ChromaKeySettings k = ChromaKeySettings::from(
              std::get<long long>(param("screen", 0LL)),
              std::get<core::Color>(param("keyColor", core::Color{0.05f, 0.65f, 0.12f, 1.0f})),
              std::get<long long>(param("spillMethod", 0LL)) != 0, real("tolerance", 0.1), real("softness", 0.15),
              real("clipBlack", 0.0), real("clipWhite", 1.0), real("spill", 0.5), std::get<bool>(param("invert", false)));
          const core::ImageBuffer* garbageImage = testing::valueImage(garbage);
          std::vector<float> got;
          std::vector<float> expected;
          for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
              // Only the first n entries are filled. chromaKeyedPixel checks n before it reads a
              // further channel, so the rest is never touched.
              float p[4];
              for (int ch = 0; ch < n; ++ch) p[ch] = sample(x, y, ch);
              const float keep = withGarbage ? 1.0f - maskSampleClamped(*garbageImage, x, y) : 1.0f;
              const std::vector<float> e = chromaKeyedPixel(k, p, n, keep);
              for (int ch = 0; ch < 4; ++ch) got.push_back(out->pixel(x, y, ch));
              expected.insert(expected.end(), e.begin(), e.end());
              for (int ch = 0; ch < 4; ++ch) got.push_back(matte->pixel(x, y, ch));
              // Each pixel adds eight samples, four of the picture and four of the matte. The
              // matte repeats the keyed alpha, so the alpha of the source is contained in both
              // outputs.
              expected.insert(expected.end(), {e[3], e[3], e[3], 1.0f});
            }
          }
          const std::size_t at = testing::firstDifferentSample(got, expected);
          // Index 2405 at width 300 is pixel 300, reported as 0,1, with sample 5. Samples 0 to 3
          // belong to the picture and 4 to 7 to the matte, so this one is the matte's second
          // channel.
          EXPECT_EQ(at, expected.size()) << "pixel " << at / 8 % static_cast<std::size_t>(width) << ","
                                         << at / 8 / static_cast<std::size_t>(width) << " sample " << at % 8;
        }
      }
    }
  }
}

TEST_F(Keyers, ChromaKeyScreenChannelOfACustomColour) {
  // Screen 2 derives the channel from the key colour, and the average rule is selected. Only the
  // colour differs between the calls.
  const auto screenOf = [](core::Color key) {
    return ChromaKeySettings::from(2, key, false, 0.1f, 0.15f, 0.0f, 1.0f, 0.5f, false);
  };
  EXPECT_EQ(screenOf({0.5f, 0.5f, 0.2f, 1.0f}).screen, 0);  // a tie goes to red
  // Green ties with blue here and wins, so between equal channels the lower index is taken.
  EXPECT_EQ(screenOf({0.1f, 0.5f, 0.5f, 1.0f}).screen, 1);
  EXPECT_EQ(screenOf({0.1f, 0.2f, 0.5f, 1.0f}).screen, 2);
  // The strength is the screen channel minus the average of the other two: 0.5 - (0.5 + 0.2) / 2 =
  // 0.15. A grey key colour would give 0 and is held at 0.001 instead. The fixed green screen has
  // strength 1 even with a default key colour, so it does not depend on that argument.
  EXPECT_FLOAT_EQ(screenOf({0.5f, 0.5f, 0.2f, 1.0f}).strength, 0.15f);
  EXPECT_FLOAT_EQ(screenOf({0.3f, 0.3f, 0.3f, 1.0f}).strength, 0.001f);
  EXPECT_FLOAT_EQ(ChromaKeySettings::from(0, {}, false, 0, 0, 0, 1, 0, false).strength, 1.0f);
}

TEST_F(Keyers, SwappedClipPointsAreOrdered) {
  // Green climbs from 0 to 1 while red and blue stay at 0.1, so the key passes from opaque to
  // transparent along a row and crosses the soft range on the way.
  const core::Value ramp = image(300, 20, 3, [](int x, int, int c) { return c == 1 ? x / 299.0f : 0.1f; });
  for (const std::string type : {"velto.filter.chromakey", "velto.filter.differencekey"}) {
    SCOPED_TRACE(type);
    std::vector<core::Value> inputs{ramp};
    // The plate matches the ramp in red and blue and has no green, so the difference grows with x
    // alone.
    if (type == "velto.filter.differencekey") inputs.push_back(constant({0.1f, 0.0f, 0.1f}, 300, 20));
    const testing::NodeRun ordered = run(type, inputs, {{"clipBlack", 0.2}, {"clipWhite", 0.8}});
    const testing::NodeRun swapped = run(type, inputs, {{"clipBlack", 0.8}, {"clipWhite", 0.2}});
    // Guards against an empty comparison: if the matte held only 0 and 1, the clip points would
    // hardly matter and both orders could agree by chance.
    bool between = false;
    for (int x = 0; x < 300; ++x) {
      const float a = keyedAt(ordered, x, 5).matte;
      EXPECT_EQ(a, keyedAt(swapped, x, 5).matte) << x;
      between = between || (a > 0.0f && a < 1.0f);
    }
    EXPECT_TRUE(between);
  }
}

TEST_F(Keyers, GarbageMatteWinsAlsoInverted) {
  // A garbage matte of 5 x 5 repeats its edge pixels over the larger picture.
  const core::Value garbage = image(5, 5, 1, [](int x, int, int) { return x >= 4 ? 1.0f : 0.0f; });
  struct Case {
    std::string type;
    // Position of the garbage matte among the inputs. The difference key takes its clean plate at
    // input 1, which moves the matte to input 2.
    int garbageInput;
  };
  for (const Case& c : {Case{"velto.filter.chromakey", 1}, Case{"velto.filter.differencekey", 2}}) {
    for (const bool invert : {false, true}) {
      SCOPED_TRACE(c.type + (invert ? " inverted" : ""));
      std::vector<core::Value> inputs{constant({0.5f, 0.5f, 0.5f}, 40, 10)};
      if (c.garbageInput == 2) inputs.push_back(constant({0.5f, 0.5f, 0.5f}, 40, 10));
      inputs.push_back(garbage);
      const testing::NodeRun r = run(c.type, inputs, {{"invert", invert}});
      // Column 30 lies beyond the 5-pixel matte and reads its last column, which is 1, so the
      // result must be 0 for both settings of invert.
      EXPECT_EQ(keyedAt(r, 30, 9).matte, 0.0f);
      EXPECT_EQ(keyedAt(r, 30, 9).pixel[3], 0.0f);
      // Column 3 has garbage 0 and shows the bare key. Grey is no screen colour, so the chroma key
      // keeps it at 1, whereas a picture equal to its clean plate gives 0 in the difference key.
      // That is why the two nodes expect opposite values here.
      EXPECT_EQ(keyedAt(r, 3, 0).matte, c.garbageInput == 1 ? (invert ? 0.0f : 1.0f) : (invert ? 1.0f : 0.0f));
    }
  }
}

TEST_F(Keyers, EmptyGarbageCountsAsAbsent) {
  core::ImageBuffer empty;
  empty.desc.channels = 1;
  const testing::NodeRun r =
      run("velto.filter.chromakey", {constant({0.5f, 0.5f, 0.5f}, 20, 20), testing::imageValue(env, empty)});
  // Grey keys to 1 by itself, so a 1 shows that the empty matte neither removed anything nor made
  // the run fail. An empty clean plate, in contrast, is refused.
  EXPECT_EQ(keyedAt(r, 19, 19).matte, 1.0f);
}

TEST_F(Keyers, DifferenceKeyPixels) {
  struct Case {
    std::string name;
    std::vector<float> picture;
    std::vector<float> clean;
    Params params;
    float matte;
    float alpha;
  };
  // With metric 2, 0.75 against 0.5 differs by 0.25, which equals the threshold and is already
  // opaque, while 0.7499 falls just short. With metric 1 only blue differs, by 0.5, and its weight
  // of 0.0722 gives 0.0361, again exactly the threshold. In the last case a full matte is
  // multiplied by the picture's alpha of 0.5, and both outputs show the product.
  const std::vector<Case> cases = {
      {"equal is transparent", {0.3f, 0.6f, 0.2f}, {0.3f, 0.6f, 0.2f}, {}, 0.0f, 0.0f},
      {"at the threshold opaque", {0.75f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {{"metric", 2LL}, {"threshold", 0.25}},
       1.0f, 1.0f},
      {"hard edge just below", {0.7499f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f},
       {{"metric", 2LL}, {"threshold", 0.25}, {"softness", 0.0}}, 0.0f, 0.0f},
      {"luminance metric", {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.0f}, {{"metric", 1LL}, {"threshold", 0.0361}}, 1.0f,
       1.0f},
      {"1-channel clean plate is grey", {0.4f, 0.4f, 0.4f}, {0.4f}, {}, 0.0f, 0.0f},
      {"alpha carried", {1.0f, 0.0f, 0.0f, 0.5f}, {0.0f, 0.0f, 0.0f}, {}, 0.5f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::NodeRun r = run("velto.filter.differencekey", {constant(c.picture), constant(c.clean)}, c.params);
    const Keyed k = keyedAt(r, 299, 259);
    EXPECT_NEAR(k.matte, c.matte, 1e-6f);
    EXPECT_NEAR(k.pixel[3], c.alpha, 1e-6f);
    EXPECT_EQ(k.pixel[0], c.picture[0]);  // the colour passes unchanged
  }
}

// The colour metric's row form against labDifference for each pair alone,
// bit for bit: rows of widths around the eight-colour groups, colours holding
// NaN, infinities, -0, subnormals, magnitudes near the float limit, negative
// values, greys on and beside the cube root's threshold and hashed colours.
TEST(LabDifferenceRow, EqualsEachPairAlone) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The cube root switches formula at this value. The neighbours one float below and above are in
  // the list too, so a row form that compares with < where the single form uses <= would be
  // caught.
  const float edge = 0.008856452f;
  const std::vector<float> special = {0.0f,  -0.0f, 1.0f,   0.5f,  nan,    inf,    -inf,
                                      1e-40f, -1e-40f, std::numeric_limits<float>::min(),
                                      std::numeric_limits<float>::max(), -2.0f, 3e38f, edge,
                                      std::nextafter(edge, 0.0f), std::nextafter(edge, 1.0f), 0.0088f, 0.009f};
  // One below, at and one above one and two groups of eight, plus a single colour. 263 is 32 full
  // groups and a rest of seven, so a long run is followed by the largest possible remainder.
  for (const std::size_t width : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 263u}) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      // Six planes in one block, three of the picture and then three of the plate; colour i of
      // plane k is at k * width + i.
      std::vector<float> planes(6 * width);
      for (std::size_t i = 0; i < width; ++i) {
        for (std::size_t k = 0; k < 6; ++k) {
          const std::size_t pick = i * (k + 1 + static_cast<std::size_t>(pattern)) + k * 5;
          float v = testing::hashedUnit(static_cast<int>(i), pattern, static_cast<int>(k)) * 1.6f - 0.1f;
          // Pattern 0 takes nothing but special values, pattern 1 scatters them over the planes,
          // and pattern 2 makes whole colours special at even positions. Ordinary and special
          // colours then share a group, so a result leaking from one lane into its neighbour shows
          // up.
          if (pattern == 0 || (pattern == 1 && pick % 3 == 0) || (pattern == 2 && i % 2 == 0)) {
            v = special[pick % special.size()];
          }
          // Pattern 3: greys, the picture's and the plate's from the list.
          if (pattern == 3) v = special[(i + (k >= 3 ? 7 : 0)) % special.size()];
          planes[k * width + i] = v;
        }
      }
      const float* const a[3] = {planes.data(), planes.data() + width, planes.data() + 2 * width};
      const float* const b[3] = {planes.data() + 3 * width, planes.data() + 4 * width, planes.data() + 5 * width};
      std::vector<float> got(width);
      labDifferenceRow(a, b, got.data(), width);
      std::vector<float> expected(width);
      for (std::size_t i = 0; i < width; ++i) {
        const float p[3] = {a[0][i], a[1][i], a[2][i]};
        const float q[3] = {b[0][i], b[1][i], b[2][i]};
        // The reference works on one pair at a time and so cannot be affected by the neighbours or
        // the length of the row.
        expected[i] = labDifference(p, q);
      }
      const std::size_t at = testing::firstDifferentSample(got, expected);
      EXPECT_EQ(at, width) << "width " << width << ", pattern " << pattern << ", colour " << at;
    }
  }
}

// Every pixel of both outputs of the colour metric against the pixel rule
// (labDifference, differenceKeyMatte, garbage factor, alpha), bit for bit, for
// pictures of one to four channels whose widths fall on and off the vector
// width and the tile, holding NaN, infinities, -0, subnormals and alpha 0,
// under soft and hard edges, a clip window and inversion, with and without a
// garbage matte; the three metrics, and plates of one to four channels of the
// picture's size and smaller ones, sampled bilinearly.
TEST_F(Keyers, DifferenceKeyRowsEqualThePixelRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> special = {0.0f, -0.0f, 1.0f, nan, inf, -inf, 1e-40f, 0.5f, 0.05f, 0.2f, 0.12f, 0.3f};
  // The ordinary samples are squeezed into the same narrow band as the plate's, which keeps the
  // differences near the thresholds of the cases instead of far above them. The extra argument 3
  // in the plate's hash makes its values differ from the picture's.
  const auto sample = [&](int x, int y, int c) {
    const int pick = x * 5 + y * 3 + c * 7;
    return pick % 4 == 0 ? special[static_cast<std::size_t>(pick / 4) % special.size()]
                         : testing::hashedUnit(x, y, c) * 0.4f + 0.2f;
  };
  const auto plate = [](int x, int y, int c) { return testing::hashedUnit(x, y, c, 3) * 0.4f + 0.2f; };
  // A smaller plate is sampled bilinearly at pixel-centre-aligned positions.
  const auto resampled = [&](int plateWidth, int plateHeight, int width, int height, int x, int y, int c) {
    // The two taps along one axis and the weight of the second.
    const auto taps = [](int plateSize, int size, int position) {
      // Maps pixel centres onto pixel centres. For a plate of 5 under a picture of 7, column 6
      // gives 6.5 x 5 / 7 - 0.5, about 4.14, which is clamped to 4; column 0 gives about -0.14 and
      // is clamped to 0.
      const double u = std::clamp((position + 0.5) * (static_cast<double>(plateSize) / size) - 0.5, 0.0,
                                  static_cast<double>(plateSize - 1));
      const int first = static_cast<int>(std::floor(u));
      // At the last column the second tap would fall outside, so it is held at the same pixel. The
      // clamped position makes its weight 0 there anyway.
      return std::tuple{first, std::min(first + 1, plateSize - 1), u - first};
    };
    const auto [x0, x1, fx] = taps(plateWidth, width, x);
    const auto [y0, y1, fy] = taps(plateHeight, height, y);
    const auto at = [&](int px, int py) { return static_cast<double>(plate(px, py, c)); };
    // The sum is formed in double and narrowed once at the end. The comparison is bit for bit, so
    // rounding to float in between could already make it fail.
    return static_cast<float>((1.0 - fy) * ((1.0 - fx) * at(x0, y0) + fx * at(x1, y0)) +
                              fy * ((1.0 - fx) * at(x0, y1) + fx * at(x1, y1)));
  };
  const core::Value garbage = image(37, 23, 1, [](int x, int y, int) { return (x * 3 + y) % 5 * 0.3f - 0.2f; });
  struct Case {
    std::string name;
    float threshold;
    float softness;
    float clipBlack;
    float clipWhite;
    bool invert;
    // The short cases rely on these two defaults: the colour metric, and a plate of the picture's
    // own size.
    long long metric = 0;
    bool smallerPlate = false;
  };
  const std::vector<Case> cases = {
      {"defaults", 0.1f, 0.05f, 0.0f, 1.0f, false},
      {"hard edge, inverted", 0.15f, 0.0f, 0.0f, 1.0f, true},
      {"clip window", 0.2f, 0.3f, 0.25f, 0.7f, false},
      {"smaller plate", 0.1f, 0.05f, 0.0f, 1.0f, false, 0, true},
      {"luminance, smaller plate", 0.05f, 0.05f, 0.0f, 1.0f, true, 1, true},
      {"maximum channel", 0.2f, 0.1f, 0.0f, 1.0f, false, 2},
  };
  const auto metricDifference = [](long long metric, const float* a, const float* b) {
    if (metric == 2) {
      // The order of the three channels matters for NaN. std::max keeps the first element unless
      // it is less than a later one, so a NaN in red stays the result, while a NaN in green or
      // blue is passed over.
      return std::max({std::fabs(a[0] - b[0]), std::fabs(a[1] - b[1]), std::fabs(a[2] - b[2])});
    }
    if (metric == 1) return std::fabs(rec709Luma(a[0], a[1], a[2]) - rec709Luma(b[0], b[1], b[2]));
    return labDifference(a, b);
  };
  for (const auto& [width, height] : {std::pair{300, 260}, std::pair{13, 5}, std::pair{7, 3}, std::pair{1, 1}}) {
    for (int n = 1; n <= 4; ++n) {
      const core::Value picture = image(width, height, n, sample);
      // Both factors lie below 1 and differ, so mixed-up axes would be noticed: 300 x 260 gets a
      // plate of 172 x 157, 7 x 3 one of 5 x 2. A size of 1 stays 1.
      const int plateWidth = width > 1 ? width * 4 / 7 + 1 : 1;
      const int plateHeight = height > 1 ? height * 3 / 5 + 1 : 1;
      const int plateChannels = 5 - n;  // 4, 3, 2 and 1 beside pictures of 1, 2, 3 and 4
      const core::Value clean = image(width, height, plateChannels, plate);
      const core::Value smallerClean = image(plateWidth, plateHeight, plateChannels, plate);
      // Channels the plate lacks fall back to channel 0, the same reading the picture gets below.
      // A two-channel plate is thus (0, 1, 0).
      const auto plateChannel = [plateChannels](int k) { return plateChannels > k ? k : 0; };
      for (const Case& c : cases) {
        for (const bool withGarbage : {false, true}) {
          SCOPED_TRACE(c.name + ", " + std::to_string(width) + " x " + std::to_string(height) + ", " +
                       std::to_string(n) + " channels" + (withGarbage ? ", garbage" : ""));
          std::vector<core::Value> inputs{picture, c.smallerPlate ? smallerClean : clean};
          if (withGarbage) inputs.push_back(garbage);
          const testing::NodeRun r = run("velto.filter.differencekey", inputs,
                                         {{"metric", c.metric},
                                          {"threshold", static_cast<double>(c.threshold)},
                                          {"softness", static_cast<double>(c.softness)},
                                          {"clipBlack", static_cast<double>(c.clipBlack)},
                                          {"clipWhite", static_cast<double>(c.clipWhite)},
                                          {"invert", c.invert}});
          const core::ImageBuffer* out = r.image(0);
          const core::ImageBuffer* matte = r.image(1);
          ASSERT_NE(out, nullptr);
          ASSERT_NE(matte, nullptr);
          const ClipWindow clip = ClipWindow::of(c.clipBlack, c.clipWhite);
          const core::ImageBuffer* garbageImage = testing::valueImage(garbage);
          std::vector<float> got;
          std::vector<float> expected;
          for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
              const float p[3] = {sample(x, y, 0), sample(x, y, n > 1 ? 1 : 0), sample(x, y, n > 2 ? 2 : 0)};
              float q[3] = {plate(x, y, 0), plate(x, y, plateChannel(1)), plate(x, y, plateChannel(2))};
              // The direct reads above could index beyond the smaller plate's size, which is
              // harmless because plate is a function and not a buffer; they are replaced here by
              // the bilinear values.
              if (c.smallerPlate) {
                for (int k = 0; k < 3; ++k) {
                  q[k] = resampled(plateWidth, plateHeight, width, height, x, y, plateChannel(k));
                }
              }
              float m = differenceKeyMatte(metricDifference(c.metric, p, q), c.threshold, c.softness, clip, c.invert);
              // Applied after differenceKeyMatte has done any inversion, so the garbage matte
              // removes pixels in both settings of invert.
              if (withGarbage) m *= 1.0f - maskSampleClamped(*garbageImage, x, y);
              // The picture's alpha is multiplied in last, and the product is also what the matte
              // output shows. Pictures of fewer than four channels count as opaque.
              const float a = (n >= 4 ? sample(x, y, 3) : 1.0f) * m;
              for (int ch = 0; ch < 4; ++ch) got.push_back(out->pixel(x, y, ch));
              expected.insert(expected.end(), {p[0], p[1], p[2], a});
              for (int ch = 0; ch < 4; ++ch) got.push_back(matte->pixel(x, y, ch));
              expected.insert(expected.end(), {a, a, a, 1.0f});
            }
          }
          const std::size_t at = testing::firstDifferentSample(got, expected);
          EXPECT_EQ(at, expected.size()) << "pixel " << at / 8 % static_cast<std::size_t>(width) << ","
                                         << at / 8 / static_cast<std::size_t>(width) << " sample " << at % 8;
        }
      }
    }
  }
}

TEST_F(Keyers, DifferenceKeyResamplesASmallerCleanPlate) {
  // Clean plate of 10 x 1 holding x; on a picture of 20 x 2 the clean colour
  // at column x is ((x + 0.5) / 2 − 0.5) clamped: the picture holding that
  // value keys fully transparent everywhere.
  const core::Value clean = image(10, 1, 1, [](int x, int, int) { return static_cast<float>(x); });
  const core::Value picture = image(20, 2, 1, [](int x, int, int) {
    return std::clamp((x + 0.5f) * 0.5f - 0.5f, 0.0f, 9.0f);
  });
  const testing::NodeRun r =
      run("velto.filter.differencekey", {picture, clean}, {{"metric", 2LL}, {"threshold", 0.001}, {"softness", 0.0}});
  for (int x = 0; x < 20; ++x) EXPECT_EQ(keyedAt(r, x, 1).matte, 0.0f) << x;
}

TEST_F(Keyers, DifferenceKeyRefusesAnEmptyCleanPlate) {
  core::ImageBuffer empty;
  empty.desc.channels = 3;
  const testing::NodeRun r =
      testing::runNode(env, "velto.filter.differencekey", {constant({0.5f}, 4, 4), testing::imageValue(env, empty)});
  EXPECT_TRUE(r.ctx->errorSet);
  // The message names the input by its key, so the text depends on the key staying 'clean'.
  EXPECT_EQ(r.ctx->error, "Eingang 'clean' enthält ein leeres Bild");
  EXPECT_FALSE(r.ctx->written[0]);
}

TEST_F(Keyers, MedianRemovesAnIsolatedDifferenceAndOrdersNaNLast) {
  const core::Value clean = constant({0.5f, 0.5f, 0.5f}, 30, 30);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const core::Value picture = image(30, 30, 3, [nan](int x, int y, int) {
    // Differs from the plate by 4.5, far above the threshold, while its eight neighbours differ by
    // 0.
    if (x == 10 && y == 10) return 5.0f;
    if (x == 20 && y == 20) return nan;
    return 0.5f;
  });
  const testing::NodeRun plain = run("velto.filter.differencekey", {picture, clean}, {{"metric", 2LL}});
  EXPECT_EQ(keyedAt(plain, 10, 10).matte, 1.0f);
  const testing::NodeRun denoised =
      run("velto.filter.differencekey", {picture, clean}, {{"metric", 2LL}, {"denoise", 1LL}});
  // Radius 1 sorts nine differences and takes the fifth. Eight zeros and one outlier leave a 0
  // there, and the single NaN, sorted last, is displaced in the same way. An unordered comparison
  // with NaN could leave the middle element undefined.
  EXPECT_EQ(keyedAt(denoised, 10, 10).matte, 0.0f);
  EXPECT_EQ(keyedAt(denoised, 20, 20).matte, 0.0f);
  // Five NaN differences in a 3 x 3 window: ordered above every number, the
  // middle element is a NaN there, a number one pixel further.
  const core::Value speckled = image(30, 30, 3, [nan](int x, int y, int) {
    // In this 3 x 3 block the coordinate sum is even at the four corners and the centre, so the
    // window around (5, 5) holds five NaNs and four zeros, and its fifth element is a NaN.
    return x >= 4 && x <= 6 && y >= 4 && y <= 6 && (x + y) % 2 == 0 ? nan : 0.5f;
  });
  const testing::NodeRun nanWindow =
      run("velto.filter.differencekey", {speckled, clean}, {{"metric", 2LL}, {"denoise", 1LL}});
  EXPECT_EQ(keyedAt(nanWindow, 5, 5).matte, 1.0f);  // NaN difference: the soft key reads it as 1
  // This window spans columns 3 to 5 and rows 2 to 4 and contains just one NaN, at (4, 4), so the
  // median is a number again.
  EXPECT_EQ(keyedAt(nanWindow, 4, 3).matte, 0.0f);
}

TEST_F(Keyers, MarginsFollowTheRadii) {
  struct Case {
    std::string type;
    Params params;
    float scale;
    int margin;
  };
  // Radii are scaled before they become margins: denoise 1 at 0.4 still needs 1 pixel, and 3 at
  // 0.5 is 1.5 and needs 2. The matte control adds its steps: shrinking by 4 counts as 4 whatever
  // its sign, and blur 2 means σ 1 and radius 3, together 7.
  const std::vector<Case> cases = {
      {"velto.filter.chromakey", {}, 1.0f, 0},
      {"velto.filter.differencekey", {}, 1.0f, 0},
      {"velto.filter.differencekey", {{"denoise", 1LL}}, 0.4f, 1},
      {"velto.filter.differencekey", {{"denoise", 3LL}}, 0.5f, 2},
      {"velto.filter.differencekey", {{"denoise", 16LL}}, 1.0f, 16},
      {"velto.filter.mattecontrol", {{"shrinkGrow", -4LL}, {"blur", 2.0}}, 1.0f, 7},
      {"velto.filter.mattecontrol", {{"shrinkGrow", 3LL}}, 0.5f, 2},
      {"velto.filter.mattecontrol", {}, 1.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Compared as an optional, so a node that gives no margin at all fails too, even where 0 is
    // expected.
    EXPECT_EQ(margin(c.type, c.params, c.scale), std::optional<int>(c.margin));
  }
}

TEST_F(Keyers, MatteControlPassesANeutralOneChannelMatte) {
  const core::Value matte = constant({0.25f}, 20, 20);
  const testing::NodeRun r = run("velto.filter.mattecontrol", {matte});
  // Compares the pointers, not the pixels: with default parameters and a one-channel matte the
  // node must hand on the same image without making a copy.
  EXPECT_EQ(r.image(), testing::valueImage(matte));
}

TEST_F(Keyers, MatteControlPixels) {
  struct Case {
    std::string name;
    std::vector<float> matte;
    std::optional<float> garbage;
    std::optional<float> holdout;
    Params params;
    float expected;
  };
  // The holdout raises the matte to at least its own value, max(0.2, 0.6) = 0.6, and the garbage
  // then scales the result, 0.8 x (1 - 0.5) = 0.4. With both at 1 the garbage wins and 0 remains.
  // Gamma 2 takes the square root, 0.25 to 0.5, so the value has to be clamped first: -0.5 would
  // have no real root. Equal clip points form a step, and 0.49 lies below it.
  const std::vector<Case> cases = {
      {"alpha of 4 channels", {0.1f, 0.2f, 0.3f, 1.5f}, {}, {}, {}, 1.0f},
      {"luminance of 3", {1.0f, 0.0f, 0.0f}, {}, {}, {}, 0.2126f},
      {"holdout under garbage", {0.2f}, 1.0f, 1.0f, {}, 0.0f},
      {"holdout lifts", {0.2f}, {}, 0.6f, {}, 0.6f},
      {"garbage scales", {0.8f}, 0.5f, {}, {}, 0.4f},
      {"gamma 2", {0.25f}, {}, {}, {{"gamma", 2.0}}, 0.5f},
      {"clamped before gamma", {-0.5f}, {}, {}, {{"gamma", 2.0}, {"invert", true}}, 1.0f},
      {"white point", {0.5f}, {}, {}, {{"clipWhite", 0.5}}, 1.0f},
      {"step at 0.5", {0.49f}, {}, {}, {{"clipWhite", 0.5}, {"clipBlack", 0.5}}, 0.0f},
      {"2 channels read channel 0", {0.3f, 0.9f}, {}, {}, {}, 0.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent mask is passed as an empty value and not left out, so the holdout keeps its place
    // at input 2 when there is no garbage matte.
    std::vector<core::Value> inputs{constant(c.matte, 30, 20), c.garbage ? constant({*c.garbage}, 3, 3) : core::Value(),
                                    c.holdout ? constant({*c.holdout}, 3, 3) : core::Value()};
    const testing::NodeRun r = run("velto.filter.mattecontrol", inputs, c.params);
    const core::ImageBuffer* out = r.image();
    ASSERT_NE(out, nullptr);
    // The result has one channel even for three- and four-channel mattes. This check is fatal
    // because the next line reads channel 0 as the matte.
    ASSERT_EQ(out->desc.channels, 1);
    EXPECT_NEAR(out->pixel(29, 19, 0), c.expected, 1e-6f);
  }
}

TEST_F(Keyers, MatteControlShrinksGrowsAndBlurs) {
  // A white square over columns and rows 10 to 29.
  const core::Value square =
      image(40, 40, 1, [](int x, int y, int) { return x >= 10 && x < 30 && y >= 10 && y < 30 ? 1.0f : 0.0f; });
  struct Case {
    long long shrinkGrow;
    float scale;
    int first;  // first white column on row 20
    int last;
  };
  // Shrinking by 3 moves the edges from 10 and 29 to 13 and 26, growing by 3 to 7 and 32. At scale
  // 0.5 the radius is 1.5 and is rounded up to 2, giving 8 and 31.
  for (const Case& c : {Case{-3, 1.0f, 13, 26}, Case{3, 1.0f, 7, 32}, Case{3, 0.5f, 8, 31}}) {
    SCOPED_TRACE(c.shrinkGrow);
    const testing::NodeRun r = run("velto.filter.mattecontrol", {square}, {{"shrinkGrow", c.shrinkGrow}}, c.scale);
    const core::ImageBuffer* out = r.image();
    ASSERT_NE(out, nullptr);
    // The whole row is compared with exactly 0 or 1, so the edge must stay hard and no stray pixel
    // may appear away from the square.
    for (int x = 0; x < 40; ++x) EXPECT_EQ(out->pixel(x, 20, 0), x >= c.first && x <= c.last ? 1.0f : 0.0f) << x;
  }
  // blur 2: σ 1, radius 3: the edge spreads three pixels out, not four.
  const testing::NodeRun blurred = run("velto.filter.mattecontrol", {square}, {{"blur", 2.0}});
  EXPECT_GT(blurred.image()->pixel(7, 20, 0), 0.0f);
  EXPECT_EQ(blurred.image()->pixel(6, 20, 0), 0.0f);
}

}  // namespace
}  // namespace velto::nodes::detail
