// The adjustment nodes' pixels: the shared contract (pass-through on neutral
// settings, tile coverage, alpha, channel rules, GPU decline) and values
// worked out by hand for each node.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/color.h"
#include "core/color/color_space.h"
#include "nodes/adjust/bw_grey.h"
#include "nodes/common/hsv.h"
#include "runtime/node_register_functions.h"
#include "tests/nodes/adjust/encoded_rule_check.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
using Triple = std::array<float, 3>;

// Checks the adjustment nodes by running them in a test environment and comparing output pixels
// with separately stated rules or numbers. The fixture registers the nodes, builds images from
// sampling functions such as the one below, and runs a node on a whole image or a single pixel.
// Lists of node settings feed the contract tests, while hand-worked cases pin numbers pixel by
// pixel. Two further groups compare whole images bit for bit with float rules written out here, so
// the order of operations in those rules is part of what is tested.
float pattern(int x, int y, int c) { return -0.2f + 1.5f * testing::hashedUnit(x, y, c, 7); }

// Reference curves in double precision, used to derive expected values where a tolerance applies.
// The bit-exact rules further down stay in float instead, because a double result would differ in
// its last bits.
double enc(double v) { return testing::srgbEncodeReference(v); }
double dec(double v) { return testing::srgbDecodeReference(v); }

class AdjustNodes : public ::testing::Test {
 protected:
  // ASSERT here keeps the test body from running when registration fails. Only the adjustment
  // nodes are registered, so a test that needs a node from another group has to register that
  // group itself.
  void SetUp() override { ASSERT_TRUE(registerAdjustNodes(env.nodes, env.builtin)); }

  // The sampler is called with x, y and channel and gives linear samples; without one, the image
  // is filled from pattern, which depends only on its arguments.
  core::Value image(int w, int h, int channels, const std::function<float(int, int, int)>& sample = pattern) {
    return testing::imageValue(env, testing::makeImage(env.pool, w, h, channels, sample));
  }

  // The braced list copies the input value, so the caller's value and the node's input share one
  // buffer during the run. A node therefore does not hold the buffer alone here and must not write
  // over it. Errors are reported with EXPECT, since ASSERT cannot be used in a function that
  // returns a value.
  testing::NodeRun run(const std::string& typeId, const core::Value& input, const Params& params) {
    testing::NodeRun r = testing::runNode(env, typeId, {input}, params);
    EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    return r;
  }

  // The node on one pixel of `channels` channels (red, green, blue, alpha).
  std::array<float, 4> pixel(const std::string& typeId, const Params& params, std::array<float, 4> in,
                             int channels = 4) {
    // The sampler indexes the four-element input by channel, so channels must lie between 1 and 4;
    // input elements beyond that count are ignored.
    const testing::NodeRun r = run(typeId, image(1, 1, channels, [&](int, int, int c) { return in[c]; }), params);
    std::array<float, 4> out{};
    const core::ImageBuffer* img = r.image();
    // A missing image is recorded as a failure and zeros are returned, so the caller goes on to
    // its next case instead of reading through a null pointer.
    if (img == nullptr) {
      ADD_FAILURE() << typeId << ": no image";
      return out;
    }
    // Channels the image lacks keep the 0 that out was initialised with.
    for (int c = 0; c < channels; ++c) out[c] = img->pixel(0, 0, c);
    return out;
  }

  testing::NodeTestEnv env;
};

// ---- The contract ---------------------------------------------------------

struct Setting {
  // A parameter that is not listed is left unset, so an empty list exercises the node's own
  // defaults.
  std::string typeId;
  Params params;
};

// Each node with its neutral settings (hue/saturation neutral even in another
// colour space).
const std::vector<Setting> kNeutral = {
    {"velto.adjust.exposure", {}},
    {"velto.adjust.saturation", {}},
    {"velto.adjust.whitebalance", {}},
    {"velto.adjust.contrast", {}},
    {"velto.adjust.huesat", {{"colorSpace", 3LL}}},
    {"velto.adjust.vibrance", {{"colorSpace", 4LL}}},
    {"velto.adjust.colorbalance", {}},
    {"velto.adjust.colorbalance",  // sliders overridden by neutral hidden colours
     {{"shadowsCyanRed", 0.7}, {"midsYellowBlue", -0.3}, {"shadowsColor", core::Color{0.5f, 0.5f, 0.5f, 1.0f}},
      {"midsColor", core::Color{0.5f, 0.5f, 0.5f, 0.2f}}}},
    {"velto.adjust.photofilter", {{"density", 0.0}, {"color", core::Color{0.1f, 0.9f, 0.3f, 1.0f}}}},
    {"velto.adjust.channelmixer", {}},
    {"velto.adjust.selectivecolor", {{"mode", 1LL}}},
};

// Each node with settings that change pixels.
const std::vector<Setting> kActive = {
    {"velto.adjust.exposure", {{"exposure", 1.5}}},
    {"velto.adjust.saturation", {{"saturation", 0.4}}},
    {"velto.adjust.whitebalance", {{"temperature", 0.5}, {"tint", -0.3}}},
    {"velto.adjust.contrast", {{"contrast", 0.4}}},
    {"velto.adjust.huesat", {{"hue", 40.0}, {"saturation", 0.2}, {"lightness", -0.1}}},
    {"velto.adjust.huesat", {{"hue", -30.0}, {"saturation", 0.3}, {"colorSpace", 3LL}}},
    {"velto.adjust.vibrance", {{"vibrance", 0.5}}},
    {"velto.adjust.vibrance", {{"vibrance", 0.5}, {"colorSpace", 1LL}}},
    {"velto.adjust.colorbalance", {{"midsCyanRed", 0.4}, {"lightsYellowBlue", -0.2}}},
    {"velto.adjust.photofilter", {}},
    {"velto.adjust.gradientmap", {}},
    {"velto.adjust.gradientmap", {{"interpolation", 2LL}}},
    {"velto.adjust.channelmixer", {{"redFromGreen", 0.3}}},
    {"velto.adjust.blackwhite", {}},
    {"velto.adjust.bwfilm", {{"filter", 3LL}, {"filmType", 1LL}}},
    {"velto.adjust.selectivecolor", {{"redCyan", 0.5}, {"neutralBlack", -0.3}, {"mode", 1LL}}},
};

// Neutral settings must yield the very same value object, not an equal copy: the holder, a tile
// pointer and the hash are all compared. The image is 300 pixels wide so that it has a second
// tile, which is the one examined.
TEST_F(AdjustNodes, NeutralSettingsHandOnTheInputValue) {
  const core::Value input = image(300, 10, 4);
  // Taken before any node runs, so each later hash is compared with the input as it was at the
  // start.
  const std::uint64_t valueHash = input.hash();
  for (const Setting& s : kNeutral) {
    SCOPED_TRACE(s.typeId);
    const testing::NodeRun r = run(s.typeId, input, s.params);
    EXPECT_EQ(r.output().holder, input.holder);
    EXPECT_EQ(r.image()->tiles[1].get(), input.getIf<core::ImageBuffer>()->tiles[1].get());
    EXPECT_EQ(r.output().hash(), valueHash);
  }
}

// Runs the active settings on a four-channel image that spans more than one tile and checks that
// only the colours may change.
TEST_F(AdjustNodes, AlphaIsCopiedBitForBit) {
  const core::Value input = image(300, 10, 4);
  const core::ImageBuffer& src = *input.getIf<core::ImageBuffer>();
  for (const Setting& s : kActive) {
    SCOPED_TRACE(s.typeId);
    const testing::NodeRun r = run(s.typeId, input, s.params);
    ASSERT_NE(r.image(), nullptr);
    // The node must have produced a new value; otherwise the loop below would compare the input's
    // alpha with itself and prove nothing.
    ASSERT_NE(r.output().holder, input.holder);
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 300; ++x) {
        // Comparing bit patterns also tells −0 from 0, which a float comparison would treat as
        // equal.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(r.image()->pixel(x, y, 3)),
                  std::bit_cast<std::uint32_t>(src.pixel(x, y, 3)));
      }
    }
  }
}

// Per-pixel references in double precision for the tile loop of both
// channel rules.
struct Reference {
  std::string typeId;
  Params params;
  // Takes linear red, green and blue and replaces them in place. It receives three channels even
  // when the image has fewer.
  std::function<void(double rgb[3])> pixel;
};

// The contrast and mixer rules work on encoded values and decode afterwards, while exposure and
// saturation work on linear ones. With contrast 0.5, an encoded 0.7 becomes (0.7 − 0.5) × 1.5 +
// 0.5 = 0.8 before decoding.
const std::vector<Reference> kReferences = {
    {"velto.adjust.exposure", {{"exposure", -1.0}}, [](double v[3]) { for (int c = 0; c < 3; ++c) v[c] *= 0.5; }},
    {"velto.adjust.contrast", {{"contrast", 0.5}},
     [](double v[3]) { for (int c = 0; c < 3; ++c) v[c] = dec((enc(v[c]) - 0.5) * 1.5 + 0.5); }},
    {"velto.adjust.saturation", {{"saturation", 2.0}},
     [](double v[3]) {
       // Luminance is taken before the loop because the loop overwrites the channels it is
       // computed from. Pure red has 0.2126, so saturation 2 gives red 1.7874 and green and blue
       // −0.2126: nothing is clamped.
       const double y = 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
       for (int c = 0; c < 3; ++c) v[c] = y + 2 * (v[c] - y);
     }},
    {"velto.adjust.channelmixer", {{"redFromBlue", 0.5}, {"blueFromRed", -0.25}},
     [](double v[3]) {
       // The encoded inputs are copied first, as blue needs the original red. Encoded red 0.4 and
       // blue 0.6 give red 0.4 + 0.3 = 0.7 and blue 0.6 − 0.1 = 0.5; reading the new red would
       // give 0.425 for blue.
       const double e[3] = {enc(v[0]), enc(v[1]), enc(v[2])};
       v[0] = dec(e[0] + 0.5 * e[2]);
       v[2] = dec(e[2] - 0.25 * e[0]);
       v[1] = dec(e[1]);
     }},
};

// Covers each reference rule with one to four channels, checking the colour channels only; alpha
// has its own test above.
TEST_F(AdjustNodes, EveryPixelOfEveryTileMatchesTheReference) {
  struct Size {
    int w, h;
  };
  for (const Reference& ref : kReferences) {
    // The sizes cover a single pixel, a block of exactly 256 by 256, one row and column more than
    // that, and a wide strip, so pixels at and just past a tile's edge are included.
    for (const Size size : {Size{300, 10}, Size{1, 1}, Size{256, 256}, Size{257, 257}}) {
      for (int channels = 1; channels <= 4; ++channels) {
        SCOPED_TRACE(ref.typeId + " " + std::to_string(size.w) + "x" + std::to_string(size.h) + "x" +
                     std::to_string(channels));
        const core::Value input = image(size.w, size.h, channels);
        const core::ImageBuffer& src = *input.getIf<core::ImageBuffer>();
        const testing::NodeRun r = run(ref.typeId, input, ref.params);
        ASSERT_NE(r.image(), nullptr);
        ASSERT_EQ(r.image()->desc.channels, channels);
        const int colours = std::min(channels, 3);
        for (int y = 0; y < size.h; ++y) {
          for (int x = 0; x < size.w; ++x) {
            double v[3] = {0, 0, 0};  // missing colour channels read as 0
            for (int c = 0; c < colours; ++c) v[c] = src.pixel(x, y, c);
            ref.pixel(v);
            // The rule computes three colours but only the stored ones are compared. A one-channel
            // image under saturation still has its luminance worked out with green and blue as 0.
            for (int c = 0; c < colours; ++c) {
              // The tolerance is absolute up to magnitude 1 and relative above it: an expected 0.1
              // may be off by 2e-5, an expected 3 by 6e-5.
              ASSERT_NEAR(r.image()->pixel(x, y, c), v[c], 2e-5 * std::max(1.0, std::fabs(v[c])))
                  << x << "," << y << " channel " << c;
            }
          }
        }
      }
    }
  }
}

// Calls evaluateGpu directly on a context without a GPU backend. Each node must return false,
// whether its settings are neutral or active.
TEST_F(AdjustNodes, GpuPathsDeclineWithoutABackend) {
  for (const std::vector<Setting>* list : {&kNeutral, &kActive}) {
    for (const Setting& s : *list) {
      SCOPED_TRACE(s.typeId);
      std::unique_ptr<runtime::INode> node = env.createNode(s.typeId);
      testing::TestEvalContext ctx(env, node->descriptor());
      ctx.setInput(0, image(20, 20, 4));
      for (const auto& [key, value] : s.params) ctx.setParam(key, value);
      EXPECT_FALSE(node->evaluateGpu(ctx));
      // A declined call must leave no result behind. The empty check comes first because index 0
      // may be read only when an output slot exists.
      EXPECT_TRUE(ctx.outputs.empty() || !ctx.outputs[0].holder);
    }
  }
}

// ---- Values worked out by hand ----------------------------------------------

struct Case {
  std::string name;
  std::string typeId;
  Params params;
  std::array<float, 4> in;
  Triple expected;
  // A tolerance of 0 asks for exact equality, as the exposure case does with its plain doubling.
  float tolerance = 1e-5f;
  // Limits both the image built for the case and the number of expected values that are compared;
  // with the default of 3 the fourth input element is unused.
  int channels = 3;
};

constexpr float kMidGrey = 0.214041f;  // linear value of encoded 0.5

// Inputs and expected values are linear, although several nodes compute on encoded ones. Full
// shadow red on black adds 0.3 to an encoded 0, and 0.3 decodes to 0.07324. For vibrance, (1,
// 0.75, 0.75) has saturation 0.25, raised to 0.25 × (1 + 0.75) = 0.4375, which leaves green and
// blue at 1 − 0.4375 = 0.5625.
std::vector<Case> handCases() {
  // Encoded grey levels in the order red, yellow, green, cyan, blue, magenta, which must match the
  // order of the hues array below.
  const double weightsOrthoRed[6] = {0.1125, 0.73333, 0.25, 0.054167, -0.175, 0.225};
  std::vector<Case> cases = {
      {"exposure doubles", "velto.adjust.exposure", {{"exposure", 1.0}}, {-0.5f, 2, 0.25f}, {-1, 4, 0.5f}, 0},
      {"saturation 0 on red", "velto.adjust.saturation", {{"saturation", 0.0}}, {1, 0, 0}, {0.2126f, 0.2126f, 0.2126f}},
      {"saturation 0, one channel", "velto.adjust.saturation", {{"saturation", 0.0}}, {1, 0, 0}, {0.2126f, 0, 0},
       1e-6f, 1},
      {"warm", "velto.adjust.whitebalance", {{"temperature", 1.0}}, {1, 1, 1}, {1.3f, 1, 0.7f}},
      {"magenta tint", "velto.adjust.whitebalance", {{"tint", 1.0}}, {1, 1, 1}, {1, 0.85f, 1}},
      {"contrast -1", "velto.adjust.contrast", {{"contrast", -1.0}}, {0, 0.7f, 3}, {kMidGrey, kMidGrey, kMidGrey}},
      {"contrast 1 on black", "velto.adjust.contrast", {{"contrast", 1.0}}, {0, 0, 0}, {-kMidGrey, -kMidGrey, -kMidGrey}},
      {"hue 180", "velto.adjust.huesat", {{"hue", 180.0}}, {1, 0, 0}, {0, 1, 1}},
      {"hue -180", "velto.adjust.huesat", {{"hue", -180.0}}, {1, 0, 0}, {0, 1, 1}},
      {"hue 120", "velto.adjust.huesat", {{"hue", 120.0}}, {1, 0, 0}, {0, 1, 0}},
      {"lightness -1", "velto.adjust.huesat", {{"lightness", -1.0}}, {0.3f, 0.8f, 0.1f}, {0, 0, 0}},
      {"saturation -1 gives V", "velto.adjust.huesat", {{"saturation", -1.0}}, {1, 0.5f, 0}, {1, 1, 1}},
      {"clipped before HSV", "velto.adjust.huesat", {{"lightness", 0.01}}, {2, 0.5f, 0}, {1, 0.5f, 0}},
      {"colorSpace out of list is HSV", "velto.adjust.huesat", {{"hue", 120.0}, {"colorSpace", 7LL}}, {1, 0, 0},
       {0, 1, 0}},
      {"OKLCh keeps grey", "velto.adjust.huesat", {{"saturation", 1.0}, {"hue", 50.0}, {"colorSpace", 3LL}},
       {0.3f, 0.3f, 0.3f}, {0.3f, 0.3f, 0.3f}, 2e-4f},
      {"vibrance spares saturated", "velto.adjust.vibrance", {{"vibrance", 1.0}}, {1, 0, 0}, {1, 0, 0}},
      {"vibrance S 0.25 to 0.4375", "velto.adjust.vibrance", {{"vibrance", 1.0}}, {1, 0.75f, 0.75f},
       {1, 0.5625f, 0.5625f}},
      {"vibrance -1 greys", "velto.adjust.vibrance", {{"vibrance", -1.0}}, {0.8f, 0.2f, 0.4f}, {0.8f, 0.8f, 0.8f}},
      {"shadow red on black", "velto.adjust.colorbalance", {{"shadowsCyanRed", 1.0}}, {0, 0, 0}, {0.07324f, 0, 0}},
      {"hidden colour overrides", "velto.adjust.colorbalance",
       {{"shadowsCyanRed", -1.0}, {"shadowsColor", core::Color{1.0f, 0.5f, 0.5f, 1.0f}}}, {0, 0, 0},
       {0.07324f, 0, 0}},
      {"mid red on mid grey", "velto.adjust.colorbalance", {{"midsCyanRed", 1.0}}, {kMidGrey, kMidGrey, kMidGrey},
       {0.6038f, kMidGrey, kMidGrey}, 1e-4f},
      {"photo filter defaults", "velto.adjust.photofilter", {}, {1, 1, 1}, {1.23057f, 0.97348f, 0.66644f}},
      {"photo filter, preserve off", "velto.adjust.photofilter", {{"preserveLuminosity", false}}, {1, 1, 1},
       {0.96116f, 0.76138f, 0.52252f}},
      {"photo filter on black", "velto.adjust.photofilter", {}, {0, 0, 0}, {0, 0, 0}, 0},
      {"gradient map red", "velto.adjust.gradientmap", {}, {1, 0, 0}, {0.03717f, 0.03717f, 0.03717f}},
      {"gradient map grey 0.05", "velto.adjust.gradientmap", {}, {0.05f, 0.05f, 0.05f}, {0.05f, 0.05f, 0.05f}},
      {"mixer on encoded values", "velto.adjust.channelmixer", {{"redFromRed", 0.5}, {"redFromGreen", 0.5}},
       {0.2f, 0.5f, 0}, {0.33028f, 0.5f, 0}},
      {"mixer swap", "velto.adjust.channelmixer", {{"redFromRed", 0.0}, {"redFromGreen", 1.0}}, {0.2f, 0.5f, 0},
       {0.5f, 0.5f, 0}},
      {"bw red", "velto.adjust.blackwhite", {}, {1, 0, 0}, {0.132868f, 0.132868f, 0.132868f}},
      {"bw green", "velto.adjust.blackwhite", {}, {0, 1, 0}, {0.132868f, 0.132868f, 0.132868f}},
      {"bw yellow", "velto.adjust.blackwhite", {}, {1, 1, 0}, {0.318547f, 0.318547f, 0.318547f}},
      {"bw blue", "velto.adjust.blackwhite", {}, {0, 0, 1}, {0.033105f, 0.033105f, 0.033105f}},
      {"bw magenta", "velto.adjust.blackwhite", {}, {1, 0, 1}, {0.603827f, 0.603827f, 0.603827f}},
      {"bw grey", "velto.adjust.blackwhite", {}, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}},
      {"bw highlight", "velto.adjust.blackwhite", {}, {4, 4, 4}, {1, 1, 1}},
      {"film red filter half", "velto.adjust.bwfilm", {{"filter", 3LL}, {"strength", 0.5}}, {1, 0, 0},
       {0.38006f, 0.38006f, 0.38006f}},
  };
  // Red filter on orthochromatic film, read through the six pure hues.
  const std::array<float, 4> hues[6] = {{1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}, {1, 0, 1}};
  // A pure hue picks out a single weight, so the expected grey is that weight clamped to [0, 1]
  // and decoded. Green's 0.25 gives about 0.0509, and blue's −0.175 clamps to 0.
  for (int i = 0; i < 6; ++i) {
    const float v = static_cast<float>(dec(std::clamp(weightsOrthoRed[i], 0.0, 1.0)));
    cases.push_back({"ortho red weight " + std::to_string(i), "velto.adjust.bwfilm",
                     {{"filter", 3LL}, {"filmType", 1LL}}, hues[i], {v, v, v}, 1e-4f});
  }
  return cases;
}

// EXPECT lets the remaining cases run after a mismatch, and the trace names the case that failed.
TEST_F(AdjustNodes, HandWorkedValues) {
  for (const Case& c : handCases()) {
    SCOPED_TRACE(c.name);
    const std::array<float, 4> out = pixel(c.typeId, c.params, c.in, c.channels);
    for (int k = 0; k < std::min(c.channels, 3); ++k) {
      EXPECT_NEAR(out[k], c.expected[k], c.tolerance) << "channel " << k;
    }
  }
}

// Exact equality is possible because the default film weights and filtered weights are the same:
// blending from a grey to itself adds a difference of 0 at full strength.
TEST_F(AdjustNodes, FilmDefaultsEqualBlackAndWhiteDefaults) {
  const core::Value input = image(40, 30, 3);
  const testing::NodeRun bw = run("velto.adjust.blackwhite", input, {});
  const testing::NodeRun film = run("velto.adjust.bwfilm", input, {});
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      for (int c = 0; c < 3; ++c) ASSERT_EQ(bw.image()->pixel(x, y, c), film.image()->pixel(x, y, c));
    }
  }
}

TEST_F(AdjustNodes, PolarGradientTakesTheShortArc) {
  // Two stops of equal lightness and chroma at hues 350 and 10: halfway
  // between them (encoded luminance 0.25 with the middle at 0.5) the hue is 0.
  const ColorSpaceConverter oklch(7, ColorSpaceSettings{});
  // Turns a hue at the fixed lightness and chroma into a linear colour, the form in which the
  // node's colour parameters are passed.
  auto linear = [&](float hue) {
    const float lch[3] = {0.6f, 0.08f, hue};
    float rgb[3];
    oklch.toLinearRgb(lch, rgb);
    return core::Color{rgb[0], rgb[1], rgb[2], 1.0f};
  };
  // Encoded 0.25 lies halfway between the low stop at 0 and the middle stop at 0.5. Going from 350
  // to 10 by the short arc covers 20 degrees and passes 0 at its midpoint; the long way round
  // would be at 180.
  const float grey = static_cast<float>(dec(0.25));
  const std::array<float, 4> out =
      pixel("velto.adjust.gradientmap",
            {{"colorLow", linear(350)}, {"colorMid", linear(10)}, {"interpolation", 2LL}}, {grey, grey, grey});
  const float lch[3] = {0.6f, 0.08f, 0.0f};
  float expected[3];
  oklch.toLinearRgb(lch, expected);
  // The expected colour is clamped to [0, 1] before comparing, in case the converted colour has a
  // channel slightly outside that range.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], std::clamp(expected[c], 0.0f, 1.0f), 2e-3f) << c;
}

// Runs each node twice, once with a NaN red and once with red 0, and requires equal results. A NaN
// in the output fails as well, because NaN does not compare equal to itself.
TEST_F(AdjustNodes, ANotANumberPixelReadsAsZeroInTheHueRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Setting& s : std::vector<Setting>{{"velto.adjust.huesat", {{"hue", 90.0}}},
                                               {"velto.adjust.vibrance", {{"vibrance", 0.5}}},
                                               {"velto.adjust.blackwhite", {}},
                                               {"velto.adjust.bwfilm", {{"filter", 2LL}}}}) {
    SCOPED_TRACE(s.typeId);
    const std::array<float, 4> withNan = pixel(s.typeId, s.params, {nan, 0.6f, 0.2f});
    const std::array<float, 4> withZero = pixel(s.typeId, s.params, {0.0f, 0.6f, 0.2f});
    for (int c = 0; c < 3; ++c) EXPECT_EQ(withNan[c], withZero[c]) << c;
  }
}

struct HueSatSettings {
  // Kept as doubles, the type in which they are handed to the node as parameters; the reference
  // narrows them to float itself.
  double hue, saturation, lightness;
};

// Pixels of `out` (the hue/saturation node's result on `src` in HSV with `k`)
// whose samples differ in any bit from the HSV rule applied one pixel at a
// time, alpha from `src`; the first three are reported.
int hueSatMismatches(const core::ImageBuffer& src, const core::ImageBuffer& out, HueSatSettings k) {
  const int channels = src.desc.channels;
  // Narrowed to float before dividing, so the rounding belongs to the rule: 40 degrees becomes 40
  // / 360, about 0.1111 of a turn. A hue of 1e39 becomes infinity at this step.
  const float turns = static_cast<float>(k.hue) / 360.0f;
  // Saturation −1 gives a gain of 0, which removes all colour, and saturation 1 gives a gain of 2.
  const float gain = static_cast<float>(k.saturation) + 1.0f;
  const auto l = static_cast<float>(k.lightness);
  int mismatches = 0;
  for (int y = 0; y < src.desc.height; ++y) {
    for (int x = 0; x < src.desc.width; ++x) {
      float rgb[3] = {src.pixel(x, y, 0), channels >= 2 ? src.pixel(x, y, 1) : 0.0f,
                      channels >= 3 ? src.pixel(x, y, 2) : 0.0f};
      const Hsv hsv = hsvFromRgb(rgb[0], rgb[1], rgb[2]);
      // Positive lightness moves V towards 1 and negative lightness scales it towards 0. For V
      // 0.5, lightness 0.3 gives 0.5 + 0.3 × 0.5 = 0.65, and −0.1 gives 0.45.
      const float v = std::clamp(l > 0.0f ? hsv.v + l * (1.0f - hsv.v) : hsv.v + l * hsv.v, 0.0f, 1.0f);
      float h = hsv.h + turns;
      // Wraps the hue into one turn: 1.1 becomes 0.1 and −0.4 becomes 0.6. A tiny negative hue
      // rounds up to exactly 1.0, so rgbFromHsv has to accept a whole turn. An infinite hue
      // becomes NaN, as infinity minus infinity.
      h -= std::floor(h);
      // The gain is applied before the clamp, so a doubled saturation of 0.7 stops at 1. A NaN
      // saturation passes through the clamp, since both of its comparisons are false. The result
      // overwrites rgb, whose input samples are no longer needed.
      rgbFromHsv(h, std::clamp(hsv.s * gain, 0.0f, 1.0f), v, rgb[0], rgb[1], rgb[2]);
      bool same = true;
      for (int c = 0; c < channels; ++c) {
        // Only a fourth channel takes the source sample; the colours come from the rule.
        const float expected = c < 3 ? rgb[c] : src.pixel(x, y, c);
        same = same && std::bit_cast<std::uint32_t>(out.pixel(x, y, c)) == std::bit_cast<std::uint32_t>(expected);
      }
      // The count goes on after the third report, so the returned total is complete while the log
      // stays short.
      if (!same && ++mismatches <= 3) {
        ADD_FAILURE() << channels << " channels, pixel " << x << "," << y << " of " << src.desc.width;
      }
    }
  }
  return mismatches;
}

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The HSV rule of hue/saturation as one pixel at a time: the node's rows give
// every pixel the same samples, bit for bit, on grey pixels, ties between the
// largest channels, samples outside [0, 1] and non-finite ones, for each
// channel count.
TEST_F(AdjustNodes, HueSatRowsMatchThePerPixelRuleBitForBit) {
  // Eleven entries, matching the modulus in the sampler below; a change to one needs the other
  // changed too.
  const float specials[] = {0.0f, -0.0f, 1.0f, 0.5f, -0.3f, 1.7f, kNan, kInf, -kInf, 1e-30f, 0.25f};
  // The column modulo 7 chooses the kind of pixel, so special, grey, tied and ordinary pixels lie
  // side by side and a group of neighbours handled together holds a mixture. Adding the channel to
  // the index gives one pixel's channels different special values.
  auto sample = [&](int x, int y, int c) {
    if (x % 7 == 0) return specials[static_cast<std::size_t>(x / 7 + y + c) % 11];
    if (x % 7 == 1) return 0.4f;                              // grey
    if (x % 7 == 2) return c == 2 ? 0.1f : 0.8f;              // red and green tie
    if (x % 7 == 3) return c == 0 ? 0.2f : 0.6f;              // green and blue tie
    return pattern(x, y, c);
  };
  // The settings reach both ends of each range: hue at 180 and −180, saturation at −1 and 1,
  // lightness at −1 and 1. Both branches of the lightness rule and a gain of 0 are therefore
  // exercised.
  for (const HueSatSettings k : {HueSatSettings{40.0, 0.2, -0.1}, HueSatSettings{-170.0, -0.6, 0.3},
                                 HueSatSettings{180.0, 1.0, 0.0}, HueSatSettings{0.0, -1.0, 1.0},
                                 HueSatSettings{-180.0, 0.5, -1.0}}) {
    for (int channels = 1; channels <= 4; ++channels) {
      // Both 300 and 261 exceed 256, so the image crosses a tile edge in each direction.
      const core::Value input = image(300, 261, channels, sample);
      const testing::NodeRun r = run("velto.adjust.huesat", input,
                                     {{"hue", k.hue}, {"saturation", k.saturation}, {"lightness", k.lightness}});
      ASSERT_NE(r.image(), nullptr);
      EXPECT_EQ(hueSatMismatches(*input.getIf<core::ImageBuffer>(), *r.image(), k), 0)
          << k.hue << " " << k.saturation << " " << k.lightness << ", " << channels;
    }
  }
}

// Four-channel rows of every length around the eight-pixel group and the tile
// edge: each pixel, the last ones of a short row included, gets the rule's
// colour, and alpha keeps its bits (NaN payloads, −0, infinities) whatever the
// colour is.
TEST_F(AdjustNodes, HueSatRgbaRowsOfAnyLengthKeepAlphaBitForBit) {
  const float colours[] = {0.9f, 0.3f, -0.2f, kNan, 1.4f, 0.3f, 0.6f, kInf, 0.0f, -kInf, 0.75f, 0.5f, 0.5f};
  // The first three are NaNs with distinct bits, the third a signalling one that arithmetic would
  // turn into a quiet NaN. The subnormal 1e-40 would be lost if small values were flushed to zero,
  // so alpha has to be copied and not computed.
  const float alphas[] = {std::bit_cast<float>(0x7fc01234u), std::bit_cast<float>(0xffc00001u),
                          std::bit_cast<float>(0x7f800001u), -0.0f, -kInf, 1e-40f, 2.5f, -1.0f, 0.5f};
  // Alpha is decided first, and its index runs on a different period from the colours, so the same
  // alpha meets different colours along a row.
  auto sample = [&](int x, int y, int c) {
    if (c == 3) return alphas[static_cast<std::size_t>(x + 2 * y) % 9];
    if (x % 5 == 4) return pattern(x, y, c);
    if (x % 5 == 2) return 0.4f;  // grey
    // A hue just below 65 degrees: turned by -65 it rounds to a whole turn,
    // the sixth sector, which is the first.
    if (x % 5 == 3 && y == 1) return c == 0 ? 0x1.d55558p-1f : (c == 1 ? 1.0f : 0.0f);
    return colours[static_cast<std::size_t>(3 * x + 5 * y + c) % 13];
  };
  // Settings past float's range too: an infinite turn gives every hue NaN, an
  // infinite gain a NaN saturation on grey pixels.
  for (const HueSatSettings k : {HueSatSettings{-65.0, 0.7, 0.2}, HueSatSettings{1e39, 0.3, -0.4},
                                 HueSatSettings{20.0, 1e39, 0.0}}) {
    // Widths below, at and just above 8 and 16 leave remainders of different lengths. 255 stops
    // short of 256, while 257 and 263 leave one and seven pixels beyond it.
    for (const int width : {1, 3, 7, 8, 9, 15, 17, 255, 257, 263}) {
      const core::Value input = image(width, 3, 4, sample);
      const testing::NodeRun r = run("velto.adjust.huesat", input,
                                     {{"hue", k.hue}, {"saturation", k.saturation}, {"lightness", k.lightness}});
      ASSERT_NE(r.image(), nullptr);
      EXPECT_EQ(hueSatMismatches(*input.getIf<core::ImageBuffer>(), *r.image(), k), 0) << k.hue << " " << width;
    }
  }
}

// The rules that work on sRGB-encoded colour, as each node's pixel works them
// out between encoding and decoding: on the encoded red, green and blue (a
// channel the image lacks as 0), in float, operation by operation. The nodes
// that change each sample alone write over an input handed to them alone.
struct EncodedRule {
  std::string name;
  std::string typeId;
  Params params;
  // Replaces the three encoded values in place; encoding before it and decoding after it are left
  // to the comparison helper.
  std::function<void(float& r, float& g, float& b)> rule;
  // True where the output is expected to occupy the very tile of an input that was handed over
  // alone.
  bool reusesInput = false;
};

// Builds pairs of node settings and the matching float rule. Constants are written as the float
// steps that produce them, because the comparison is of bits: 0.4f + 1.0f need not round to the
// same float as 1.4f.
std::vector<EncodedRule> encodedRules() {
  std::vector<EncodedRule> rules;
  const auto shift = [](float amount) {
    return [amount](float& r, float& g, float& b) {
      for (float* e : {&r, &g, &b}) *e = *e + amount;
    };
  };
  rules.push_back({"brightness up", "velto.adjust.brightness", {{"brightness", 0.3}}, shift(0.3f), true});
  rules.push_back({"brightness down", "velto.adjust.brightness", {{"brightness", -1.0}}, shift(-1.0f), true});
  rules.push_back({"brightness past float's range", "velto.adjust.brightness", {{"brightness", 1e39}},
                   shift(std::numeric_limits<float>::infinity()), true});
  // The order of subtracting, multiplying and adding fixes the rounding. A gain of 0 sends finite
  // samples to 0.5, and an infinite gain turns an encoded 0.5 into NaN, as 0 times infinity.
  const auto stretch = [](float k) {
    return [k](float& r, float& g, float& b) {
      for (float* e : {&r, &g, &b}) *e = (*e - 0.5f) * k + 0.5f;
    };
  };
  rules.push_back({"contrast up", "velto.adjust.contrast", {{"contrast", 0.4}}, stretch(0.4f + 1.0f), true});
  rules.push_back({"contrast -1", "velto.adjust.contrast", {{"contrast", -1.0}}, stretch(0.0f), true});
  rules.push_back({"contrast past float's range", "velto.adjust.contrast", {{"contrast", 1e39}},
                   stretch(std::numeric_limits<float>::infinity()), true});
  // The nine weights are three rows, one per output channel, each holding the shares of red, green
  // and blue. The last row −0.25, 0, 1 means blue minus a quarter of red.
  const auto mixer = [](std::array<float, 9> w) {
    return [w](float& r, float& g, float& b) {
      // A copy is needed because the outputs refer to the same variables; without it green and
      // blue would be mixed from channels already changed.
      const float in[3] = {r, g, b};
      float* out[3] = {&r, &g, &b};
      for (int c = 0; c < 3; ++c) *out[c] = w[3 * c] * in[0] + w[3 * c + 1] * in[1] + w[3 * c + 2] * in[2];
    };
  };
  rules.push_back({"mixer", "velto.adjust.channelmixer", {{"redFromBlue", 0.5}, {"blueFromRed", -0.25}},
                   mixer({1, 0, 0.5f, 0, 1, 0, -0.25f, 0, 1})});
  rules.push_back({"mixer, all nine",
                   "velto.adjust.channelmixer",
                   {{"redFromRed", 0.3}, {"redFromGreen", -1.2}, {"redFromBlue", 2.0}, {"greenFromRed", 0.7},
                    {"greenFromGreen", 0.0}, {"greenFromBlue", 0.1}, {"blueFromRed", -2.0}, {"blueFromGreen", 1.5},
                    {"blueFromBlue", 0.45}},
                   mixer({0.3f, -1.2f, 2.0f, 0.7f, 0.0f, 0.1f, -2.0f, 1.5f, 0.45f})});
  // An infinite weight times a blue of 0 is NaN, so images without a blue channel get a NaN green
  // here.
  rules.push_back({"mixer past float's range", "velto.adjust.channelmixer", {{"greenFromBlue", 1e39}},
                   mixer({1, 0, 0, 0, 1, std::numeric_limits<float>::infinity(), 0, 0, 1})});

  // The nine amounts are ordered shadows, mids, lights, each as red, green, blue. The luminance is
  // fixed before any channel changes. At 0.5 the weights are 0.25, 1 and 0.25, so a mids amount of
  // 0.3 adds 0.3 × 0.3 = 0.09 to red.
  const auto balance = [](std::array<float, 9> s) {
    return [s](float& r, float& g, float& b) {
      float* encoded[3] = {&r, &g, &b};
      const float l = 0.2126f * r + 0.7152f * g + 0.0722f * b;
      const float dark = 1.0f - l;
      const float centred = 2.0f * l - 1.0f;
      const float shadows = dark * dark;
      const float mids = 1.0f - centred * centred;
      const float lights = l * l;
      for (int c = 0; c < 3; ++c) *encoded[c] += 0.3f * (shadows * s[c] + mids * s[3 + c] + lights * s[6 + c]);
    };
  };
  rules.push_back({"balance mids", "velto.adjust.colorbalance", {{"midsCyanRed", 0.3}},
                   balance({0, 0, 0, 0.3f, 0, 0, 0, 0, 0})});
  rules.push_back({"balance, all nine",
                   "velto.adjust.colorbalance",
                   {{"shadowsCyanRed", -0.4}, {"shadowsMagentaGreen", 0.2}, {"shadowsYellowBlue", 0.9},
                    {"midsCyanRed", 0.35}, {"midsMagentaGreen", -1.0}, {"midsYellowBlue", 0.05},
                    {"lightsCyanRed", 1.0}, {"lightsMagentaGreen", -0.15}, {"lightsYellowBlue", -0.6}},
                   balance({-0.4f, 0.2f, 0.9f, 0.35f, -1.0f, 0.05f, 1.0f, -0.15f, -0.6f})});
  // A colour channel c stands for the slider amount 2c − 1, so 0.75, 0.5 and 0.1 give 0.5, 0 and
  // −0.8. The colour covers the lights only, and the shadows slider still counts.
  rules.push_back({"balance from a hidden colour", "velto.adjust.colorbalance",
                   {{"lightsColor", core::Color{0.75f, 0.5f, 0.1f, 1.0f}}, {"shadowsYellowBlue", 0.25}},
                   balance({0, 0, 0.25f, 0, 0, 0, 2.0f * 0.75f - 1.0f, 2.0f * 0.5f - 1.0f, 2.0f * 0.1f - 1.0f})});

  const auto filter = [](core::Color c, float density, bool preserve) {
    const float k = 1.0f - density;
    // Each factor blends between 1 and the encoded filter colour by density. A black channel at
    // density 0.25 gives 0.75, so a white pixel's encoded blue drops to 0.75. The float encoder is
    // used here, not the double reference, to keep the bits comparable.
    const std::array<float, 3> factor = {k + encodeSrgbMirrored(c.r) * density, k + encodeSrgbMirrored(c.g) * density,
                                         k + encodeSrgbMirrored(c.b) * density};
    return [factor, preserve](float& r, float& g, float& b) {
      float* encoded[3] = {&r, &g, &b};
      const float before = 0.2126f * r + 0.7152f * g + 0.0722f * b;
      float filtered[3];
      for (int c = 0; c < 3; ++c) filtered[c] = *encoded[c] * factor[c];
      const float after = 0.2126f * filtered[0] + 0.7152f * filtered[1] + 0.0722f * filtered[2];
      // The test for 0 prevents a division by zero on black pixels, and on pixels without blue
      // under a filter that passes only blue at full density. Such pixels keep the filtered
      // values.
      const bool scaled = preserve && after != 0.0f;
      // The ratio is formed before the multiplication, and that order affects the last bit.
      for (int c = 0; c < 3; ++c) *encoded[c] = scaled ? filtered[c] * (before / after) : filtered[c];
    };
  };
  rules.push_back({"filter defaults", "velto.adjust.photofilter", {},
                   filter(core::Color{0.85f, 0.26f, 0.0f, 1.0f}, 0.25f, true)});
  rules.push_back({"filter, luminosity not kept", "velto.adjust.photofilter",
                   {{"preserveLuminosity", false}, {"density", 0.6}, {"color", core::Color{0.2f, 0.5f, 0.9f, 1.0f}}},
                   filter(core::Color{0.2f, 0.5f, 0.9f, 1.0f}, 0.6f, false)});
  rules.push_back({"filter of full density with a black channel", "velto.adjust.photofilter",
                   {{"density", 1.0}, {"color", core::Color{0.0f, 0.0f, 0.7f, 1.0f}}},
                   filter(core::Color{0.0f, 0.0f, 0.7f, 1.0f}, 1.0f, true)});

  // Six weights in the order reds, yellows, greens, cyans, blues, magentas, the same order as the
  // sliders in the explicit case below.
  const std::array<float, 6> panchromatic = {0.4f, 0.6f, 0.4f, 0.6f, 0.2f, 0.8f};
  const std::array<float, 6> orthochromatic = {0.05f, 0.55f, 0.5f, 0.65f, 0.35f, 0.3f};
  // The helpers come from the nodes' own header, so this rule checks how pixels are walked and
  // stored; the grey levels themselves are pinned by the hand-worked cases. The hue is read from
  // all three channels before any is overwritten.
  const auto grey = [](std::array<float, 6> w) {
    return [w](float& r, float& g, float& b) { r = g = b = bwGrey(bwHue(r, g, b), w.data()); };
  };
  rules.push_back({"black and white defaults", "velto.adjust.blackwhite", {}, grey(panchromatic)});
  rules.push_back({"black and white",
                   "velto.adjust.blackwhite",
                   {{"reds", -1.0}, {"yellows", 2.0}, {"greens", 0.1}, {"cyans", 1.3}, {"blues", -0.5},
                    {"magentas", 0.0}},
                   grey({-1.0f, 2.0f, 0.1f, 1.3f, -0.5f, 0.0f})});
  // Blends two greys read from the same hue, one per weight set. Strength 0 keeps the base grey,
  // while 0.7 goes seven tenths of the way to the filtered one.
  const auto film = [](std::array<float, 6> base, std::array<float, 6> filtered, float strength) {
    return [base, filtered, strength](float& r, float& g, float& b) {
      const BwHue h = bwHue(r, g, b);
      const float from = bwGrey(h, base.data());
      const float to = bwGrey(h, filtered.data());
      r = g = b = from + strength * (to - from);
    };
  };
  rules.push_back({"film defaults", "velto.adjust.bwfilm", {}, film(panchromatic, panchromatic, 1.0f)});
  rules.push_back({"film, orthochromatic filter", "velto.adjust.bwfilm", {{"filter", 6LL}, {"strength", 0.7}},
                   film(panchromatic, orthochromatic, 0.7f)});
  return rules;
}

// Each node's output equals its rule on the pixel alone between the samples'
// own encoding and decoding, alpha as it came, bit for bit (two NaNs alike),
// for every channel count and rows off any group of pixels and across a
// tile's edge, from an input the test keeps and from one handed over alone.
TEST_F(AdjustNodes, EncodedColourRulesEqualThePixelRuleBitForBit) {
  ASSERT_TRUE(registerToneNodes(env.nodes, env.builtin));  // brightness
  for (const EncodedRule& rule : encodedRules()) {
    for (const int channels : {1, 2, 3, 4}) {
      for (const int width : {1, 7, 9, 300}) {
        for (const bool alone : {false, true}) {
          SCOPED_TRACE(rule.name + ", " + std::to_string(channels) + " channels, width " + std::to_string(width) +
                       (alone ? ", input handed over" : ""));
          core::Value input = image(width, 3, channels, encodedRuleSample);
          // A node given its input alone may write over it, so a second image with equal samples
          // serves as the source for comparison. Otherwise this is another reference to the same
          // buffer, which keeps the input shared.
          const core::Value kept = alone ? image(width, 3, channels, encodedRuleSample) : input;
          // Noted before the input is moved away, and used afterwards only for comparing
          // addresses.
          const core::Tile* inputTile = input.getIf<core::ImageBuffer>()->tiles[0].get();
          std::vector<core::Value> handed;  // built first: a braced list would keep a second copy
          if (alone) handed.push_back(std::move(input));
          // The handed-over case calls runNode directly, because the fixture's run takes the value
          // by reference and copies it, which would leave a second owner.
          const testing::NodeRun r = alone ? testing::runNode(env, rule.typeId, std::move(handed), rule.params)
                                           : run(rule.typeId, input, rule.params);
          EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
          ASSERT_NE(r.image(), nullptr);
          // Reuse must occur exactly when the input is held alone and the rule permits it; a
          // shared input has to end up in a different tile.
          EXPECT_EQ(r.image()->tiles[0].get() == inputTile, alone && rule.reusesInput);
          const core::ImageBuffer& src = *kept.getIf<core::ImageBuffer>();
          const std::size_t at = firstDifferenceFromEncodedRule(src, *r.image(), rule.rule);
          // The helper returns the index of the first differing sample, so the total sample count,
          // three rows of width times channels, means that no difference was found.
          EXPECT_EQ(at, 3u * static_cast<std::size_t>(width * channels)) << "sample " << at;
        }
      }
    }
  }
}

TEST_F(AdjustNodes, TwoChannelImagesGetRedAndGreen) {
  // Saturation 0 on (r, g): Y counts the missing blue as 0.
  const std::array<float, 4> out = pixel("velto.adjust.saturation", {{"saturation", 0.0}}, {0.5f, 1.0f, 0, 0}, 2);
  // Evaluates to 0.1063 + 0.7152 = 0.8215, the value both channels must take at saturation 0.
  const float y = 0.2126f * 0.5f + 0.7152f * 1.0f;
  EXPECT_NEAR(out[0], y, 1e-6f);
  EXPECT_NEAR(out[1], y, 1e-6f);
  // Black-and-white writes the grey into both channels.
  const std::array<float, 4> grey = pixel("velto.adjust.blackwhite", {}, {1.0f, 0.0f, 0, 0}, 2);
  // With the missing blue as 0 the pixel is pure red, whose default weight 0.4 decodes to
  // 0.132868.
  EXPECT_NEAR(grey[0], 0.132868f, 1e-5f);
  // Exact equality holds because one grey is written to both channels.
  EXPECT_EQ(grey[0], grey[1]);
}

}  // namespace
}  // namespace velto::nodes::detail
