// The host mask input and output nodes: size rules, grey conversion, clamping
// and inversion order, the feather's reach, the unusable masks that count as
// absent and the output node's error.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "nodes/mask/mask_pixels.h"
#include "runtime/registration_lists.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

// Fixture for the mask input node, driven by hostMask(), and the mask output node, driven by
// maskOut(). GoogleTest builds a fresh object for each test, so the environment and its node
// registry start anew each time. hostMask() expects a run without an error, while maskOut() leaves
// the error flag to the caller, because one test needs the output node to fail.
class HostMaskNodes : public ::testing::Test {
 protected:
  // A fatal failure in SetUp() keeps the test body from running, so no test looks up nodes in a
  // half-filled registry.
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  core::ImageBuffer image(int width, int height, int channels, const std::function<float(int, int, int)>& sample) {
    return testing::makeImage(env.pool, width, height, channels, sample);
  }

  // The host mask input node with `mask` handed in by the host.
  testing::NodeRun hostMask(const core::ImageBuffer* mask, const Params& params = {}, float scale = 1.0f) {
    // The context is assembled by hand because the mask travels as a pointer in the context and
    // not as an input value. Parameters, scale and mask have to be in place before run(), and the
    // caller's buffer must stay alive until run() has returned.
    testing::NodeRun run;
    run.node = env.createNode("velto.io.hostmask");
    run.ctx = std::make_unique<testing::TestEvalContext>(env, run.node->descriptor());
    for (const auto& [key, value] : params) run.ctx->setParam(key, value);
    run.ctx->scale = scale;
    run.ctx->mask = mask;
    run.ctx->run(*run.node);
    // EXPECT and not ASSERT: the fatal form contains a plain return and does not compile in a
    // function that returns a value.
    EXPECT_FALSE(run.ctx->errorSet) << run.ctx->error;
    return run;
  }

  testing::NodeRun maskOut(core::Value input, const Params& params = {}, float scale = 1.0f) {
    return testing::runNode(env, "velto.io.hostmaskout", {std::move(input)}, params, scale);
  }

  testing::NodeTestEnv env;
};

// Every pixel of a grey mask image is (v, v, v, 1).
void expectGrey(const core::ImageBuffer& out, int x, int y, float v, float tolerance = 0.0f) {
  // A fatal failure here leaves only this helper, and the calling test goes on. With the default
  // tolerance of 0, EXPECT_NEAR demands equality; alpha is compared exactly whatever the
  // tolerance.
  ASSERT_EQ(out.desc.channels, 4);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out.pixel(x, y, c), v, tolerance) << x << "," << y << " c" << c;
  EXPECT_EQ(out.pixel(x, y, 3), 1.0f);
}

TEST_F(HostMaskNodes, WithoutAMaskTheParametersSetTheSize) {
  struct Case {
    Params params;
    float scale;
    int width;
    int height;
    float value;
  };
  // Without a mask the size is parameter times scale: 1000 x 0.25 gives 250, and 3 x 0.25 = 0.75
  // gives 1, not an empty image. In the last case feather 8 means σ 4 and radius 12, more than the
  // height of 7, so the kernel hangs over both borders and the constant must still not darken
  // there.
  const std::vector<Case> cases = {
      {{}, 1.0f, 512, 512, 1.0f},
      {{{"invert", true}}, 1.0f, 512, 512, 0.0f},
      {{{"width", 1000LL}, {"height", 3LL}}, 0.25f, 250, 1, 1.0f},
      {{{"width", 301LL}, {"height", 7LL}, {"feather", 8.0}}, 1.0f, 301, 7, 1.0f},
  };
  for (const Case& c : cases) {
    const testing::NodeRun run = hostMask(nullptr, c.params, c.scale);
    const core::ImageBuffer* out = run.image();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->desc.width, c.width);
    EXPECT_EQ(out->desc.height, c.height);
    expectGrey(*out, 0, 0, c.value, 1e-6f);  // a feathered constant sums its weights
    expectGrey(*out, c.width - 1, c.height - 1, c.value, 1e-6f);
  }
}

// The masks that have pixels hold 0 and measure 4 x 4. Had one been used, both the size and the
// value would give it away, since the fallback is 20 x 10 and white.
TEST_F(HostMaskNodes, UnusableMasksCountAsAbsent) {
  core::ImageBuffer noPixels;
  noPixels.desc.width = 0;
  noPixels.desc.height = 4;
  noPixels.desc.channels = 1;
  core::ImageBuffer fiveChannels = image(4, 4, 4, [](int, int, int) { return 0.0f; });
  // Only the description changes. The pixels of the four-channel image stay allocated, so the
  // channel count alone makes this mask unusable.
  fiveChannels.desc.channels = 5;
  core::ImageBuffer noChannels = image(4, 4, 1, [](int, int, int) { return 0.0f; });
  noChannels.desc.channels = 0;
  for (const core::ImageBuffer* mask : {&noPixels, &fiveChannels, &noChannels}) {
    const testing::NodeRun run = hostMask(mask, {{"width", 20LL}, {"height", 10LL}});
    const core::ImageBuffer* out = run.image();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->desc.width, 20);
    EXPECT_EQ(out->desc.height, 10);
    expectGrey(*out, 19, 9, 1.0f);
  }
}

TEST_F(HostMaskNodes, MaskValuesAreGreyClampedAndInverted) {
  struct Case {
    int channels;
    std::vector<float> pixel;
    float plain;
    float inverted;
  };
  // Pure red has the luminance 0.2126, and alpha 0 does not change that. Two channels read as
  // channel 0 alone, so the 0.9 must not show up. Inverting 1.7 gives -0.7, which clamps to 0, and
  // inverting -0.3 gives 1.3, which clamps to 1.
  const std::vector<Case> cases = {
      {3, {1.0f, 0.0f, 0.0f}, 0.2126f, 0.7874f},
      {4, {1.0f, 0.0f, 0.0f, 0.0f}, 0.2126f, 0.7874f},
      {1, {1.7f}, 1.0f, 0.0f},
      {1, {-0.3f}, 0.0f, 1.0f},
      {2, {0.25f, 0.9f}, 0.25f, 0.75f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pixel[0]);
    const core::ImageBuffer mask = image(300, 260, c.channels, [&](int, int, int ch) { return c.pixel[ch]; });
    for (const bool invert : {false, true}) {
      // The width parameter of 7 is a decoy: once a usable mask is present its own size of 300 x
      // 260 wins.
      const testing::NodeRun run = hostMask(&mask, {{"invert", invert}, {"width", 7LL}});
      const core::ImageBuffer* out = run.image();
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(out->desc.width, 300);
      EXPECT_EQ(out->desc.height, 260);
      expectGrey(*out, 299, 259, invert ? c.inverted : c.plain, 1e-6f);
    }
  }
}

TEST_F(HostMaskNodes, TheMaskKeepsItsSizeAtEveryScale) {
  const core::ImageBuffer mask = image(1200, 800, 1, [](int x, int, int) { return x < 600 ? 1.0f : 0.0f; });
  // Scale 0.5 would halve the size parameters, but it leaves a given mask alone. The step between
  // columns 599 and 600 is compared without tolerance, so a resampled and softened edge would fail
  // as well.
  const testing::NodeRun run = hostMask(&mask, {}, 0.5f);
  ASSERT_NE(run.image(), nullptr);
  EXPECT_EQ(run.image()->desc.width, 1200);
  EXPECT_EQ(run.image()->desc.height, 800);
  expectGrey(*run.image(), 599, 0, 1.0f);
  expectGrey(*run.image(), 600, 799, 0.0f);
}

TEST_F(HostMaskNodes, FeatherKernelSizes) {
  // σ = f / 2 and radius ⌈3σ⌉: feather 4 has 13 taps, 0.1 still one on each
  // side, 10 at scale 0.5 has 17.
  EXPECT_EQ(featherKernel(2.0).weights.size(), 13u);
  EXPECT_EQ(featherKernel(0.05).radius, 1);
  // The argument is σ with the scale already applied: 10 x 0.5 / 2 = 2.5. Three times that is 7.5,
  // rounded up to radius 8, and 2 x 8 + 1 = 17 taps.
  EXPECT_EQ(featherKernel(2.5).weights.size(), 17u);
  // σ 0 yields no weights at all, not a single tap of weight 1, so code using the kernel has to
  // treat empty as "no feather".
  EXPECT_TRUE(featherKernel(0.0).weights.empty());
}

// The reach of the feather on a single white pixel: the last non-zero value
// lies `radius` pixels from it.
TEST_F(HostMaskNodes, FeatherReachesItsRadius) {
  struct Case {
    const char* type;
    double feather;
    float scale;
    int radius;
  };
  // The dot sits 20 pixels from each border. The furthest pixel read below is 9 away, so border
  // handling cannot influence the result.
  const core::ImageBuffer dot = image(41, 41, 1, [](int x, int y, int) { return x == 20 && y == 20 ? 1.0f : 0.0f; });
  for (const Case& c : {Case{"velto.io.hostmask", 4.0, 1.0f, 6}, Case{"velto.io.hostmaskout", 10.0, 0.5f, 8}}) {
    SCOPED_TRACE(c.type);
    const Params params{{"feather", c.feather}};
    const testing::NodeRun run = std::string(c.type) == "velto.io.hostmask"
                                     ? hostMask(&dot, params, c.scale)
                                     : maskOut(testing::imageValue(env, dot), params, c.scale);
    const core::ImageBuffer* out = run.image();
    ASSERT_NE(out, nullptr);
    EXPECT_GT(out->pixel(20 + c.radius, 20, 0), 0.0f);
    // A Gaussian never falls to 0 by itself, so an exact 0 here proves the cut right after the
    // radius. The next line checks the vertical pass the same way, in another channel.
    EXPECT_EQ(out->pixel(20 + c.radius + 1, 20, 0), 0.0f);
    EXPECT_EQ(out->pixel(20, 20 - c.radius - 1, 1), 0.0f);
    EXPECT_EQ(out->pixel(20 + c.radius, 20, 3), 1.0f);
  }
}

TEST_F(HostMaskNodes, OutputMaskIsGreyClampedThenInverted) {
  struct Case {
    int channels;
    std::vector<float> pixel;
    float plain;
  };
  const std::vector<Case> cases = {
      {3, {0.0f, 1.0f, 0.0f}, 0.7152f},
      {4, {0.0f, 1.0f, 0.0f, 0.0f}, 0.7152f},  // alpha ignored
      {1, {1.4f}, 1.0f},
      {1, {-2.0f}, 0.0f},
      {2, {0.3f, 1.0f}, 0.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pixel[0]);
    core::ImageBuffer in = image(300, 260, c.channels, [&](int, int, int ch) { return c.pixel[ch]; });
    // The path must still be there on the output image, so this also pins that the description's
    // origin is carried through the node.
    in.desc.originPath = "/tmp/maske.tif";
    for (const bool invert : {false, true}) {
      const testing::NodeRun run = maskOut(testing::imageValue(env, in), {{"invert", invert}}, 0.5f);
      const core::ImageBuffer* out = run.image();
      ASSERT_NE(out, nullptr) << run.ctx->error;
      EXPECT_EQ(out->desc.width, 300);
      EXPECT_EQ(out->desc.height, 260);
      EXPECT_EQ(out->desc.originPath, "/tmp/maske.tif");
      // Because the clamp comes first, the inverted value is simply 1 minus the plain one: -2
      // becomes 0 and then 1, 1.4 becomes 1 and then 0.
      expectGrey(*out, 299, 259, invert ? 1.0f - c.plain : c.plain, 1e-6f);
    }
  }
}

// Every pixel of both host mask nodes without feather against the pixel
// rule (grey value, then clamp and inversion in the node's order), bit for
// bit, for masks of one to four channels whose widths fall on and off the
// vector width and the tile, holding NaN, infinities, -0, subnormals and
// values past [0, 1].
TEST_F(HostMaskNodes, GreyRowsEqualThePixelRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> special = {0.0f, -0.0f, 1.0f, nan, inf, -inf, 1e-40f, -1e-40f, 0.5f, 1.5f, -0.25f,
                                      std::nextafter(1.0f, 2.0f), std::nextafter(0.0f, 1.0f)};
  // A pure function of the position, called once to fill the mask and again to compute the
  // expectation. Where pick is divisible by 3 it takes a special value: x = 3, y = 0, channel 0
  // gives 15, hence entry 5, -infinity. The other samples run from -0.3 to 1.2 and so pass both
  // ends of the unit range.
  const auto sample = [&](int x, int y, int c) {
    const int pick = x * 5 + y * 3 + c * 7;
    return pick % 3 == 0 ? special[static_cast<std::size_t>(pick / 3) % special.size()]
                         : static_cast<float>((x * 13 + y * 7 + c * 29) % 31) / 20.0f - 0.3f;
  };
  for (const auto& [width, height] : {std::pair{300, 260}, std::pair{13, 5}, std::pair{7, 3}, std::pair{1, 1}}) {
    for (int n = 1; n <= 4; ++n) {
      const core::ImageBuffer mask = image(width, height, n, sample);
      for (const bool invert : {false, true}) {
        for (const bool input : {false, true}) {
          SCOPED_TRACE(std::string(input ? "host mask" : "host mask output") + (invert ? ", inverted, " : ", ") +
                       std::to_string(width) + " x " + std::to_string(height) + ", " + std::to_string(n) +
                       " channels");
          const testing::NodeRun run =
              input ? hostMask(&mask, {{"invert", invert}}) : maskOut(testing::imageValue(env, mask), {{"invert", invert}});
          const core::ImageBuffer* out = run.image();
          ASSERT_NE(out, nullptr) << run.ctx->error;
          std::vector<float> got;
          std::vector<float> expected;
          for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
              float v = n >= 3 ? rec709Luma(sample(x, y, 0), sample(x, y, 1), sample(x, y, 2)) : sample(x, y, 0);
              // The nodes differ in order: the input inverts and then clamps, the output clamps
              // and then inverts. Finite values come out alike, 1.5 ending at 0 both ways. A NaN
              // can tell the orders apart, because it survives the subtraction and reaches the
              // clamp in one of them only.
              if (input) {
                v = clampUnit(invert ? 1.0f - v : v);
              } else {
                v = clampUnit(v);
                if (invert) v = 1.0f - v;
              }
              for (int c = 0; c < 4; ++c) got.push_back(out->pixel(x, y, c));
              expected.insert(expected.end(), {v, v, v, 1.0f});
            }
          }
          // Plain == would call two NaNs different and -0 equal to 0, so the samples go through a
          // helper that returns the length when nothing differs. Four samples make a pixel: index
          // 1203 at width 300 is pixel 300, reported as 0,1.
          const std::size_t at = testing::firstDifferentSample(got, expected);
          EXPECT_EQ(at, expected.size()) << "pixel " << at / 4 % static_cast<std::size_t>(width) << ","
                                         << at / 4 / static_cast<std::size_t>(width);
        }
      }
    }
  }
}

TEST_F(HostMaskNodes, OutputWithoutAUsableMaskFails) {
  core::ImageBuffer empty;
  // One channel is a usable count, so the channel count cannot be the reason for the refusal.
  empty.desc.channels = 1;
  const std::vector<core::Value> inputs = {core::Value(), testing::imageValue(env, empty)};
  for (const core::Value& input : inputs) {
    for (const auto locale : {core::MessageLocale::German, core::MessageLocale::English}) {
      // The guard has to exist before the node runs, because the error text is produced during the
      // run in the locale then in force.
      testing::MessageLocaleGuard guard(locale);
      const testing::NodeRun run = maskOut(input);
      EXPECT_TRUE(run.ctx->errorSet);
      EXPECT_EQ(run.ctx->error, locale == core::MessageLocale::German ? "Kein Masken-Eingang verbunden"
                                                                       : "No mask input connected");
      // A failed run must not deliver an image next to its error.
      EXPECT_FALSE(run.ctx->written[0]);
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
