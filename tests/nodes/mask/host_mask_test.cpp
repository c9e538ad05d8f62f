// The host mask input and output nodes: size rules, grey conversion, clamping
// and inversion order, the feather's reach, the unusable masks that count as
// absent and the output node's error.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "nodes/mask/mask_pixels.h"
#include "runtime/registration_lists.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

class HostMaskNodes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  core::ImageBuffer image(int width, int height, int channels, const std::function<float(int, int, int)>& sample) {
    return testing::makeImage(env.pool, width, height, channels, sample);
  }

  // The host mask input node with `mask` handed in by the host.
  testing::NodeRun hostMask(const core::ImageBuffer* mask, const Params& params = {}, float scale = 1.0f) {
    testing::NodeRun run;
    run.node = env.createNode("velto.io.hostmask");
    run.ctx = std::make_unique<testing::TestEvalContext>(env, run.node->descriptor());
    for (const auto& [key, value] : params) run.ctx->setParam(key, value);
    run.ctx->scale = scale;
    run.ctx->mask = mask;
    run.ctx->run(*run.node);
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

TEST_F(HostMaskNodes, UnusableMasksCountAsAbsent) {
  core::ImageBuffer noPixels;
  noPixels.desc.width = 0;
  noPixels.desc.height = 4;
  noPixels.desc.channels = 1;
  core::ImageBuffer fiveChannels = image(4, 4, 4, [](int, int, int) { return 0.0f; });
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
  EXPECT_EQ(featherKernel(2.5).weights.size(), 17u);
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
    in.desc.originPath = "/tmp/maske.tif";
    for (const bool invert : {false, true}) {
      const testing::NodeRun run = maskOut(testing::imageValue(env, in), {{"invert", invert}}, 0.5f);
      const core::ImageBuffer* out = run.image();
      ASSERT_NE(out, nullptr) << run.ctx->error;
      EXPECT_EQ(out->desc.width, 300);
      EXPECT_EQ(out->desc.height, 260);
      EXPECT_EQ(out->desc.originPath, "/tmp/maske.tif");
      expectGrey(*out, 299, 259, invert ? 1.0f - c.plain : c.plain, 1e-6f);
    }
  }
}

TEST_F(HostMaskNodes, OutputWithoutAUsableMaskFails) {
  core::ImageBuffer empty;
  empty.desc.channels = 1;
  const std::vector<core::Value> inputs = {core::Value(), testing::imageValue(env, empty)};
  for (const core::Value& input : inputs) {
    for (const auto locale : {core::MessageLocale::German, core::MessageLocale::English}) {
      testing::MessageLocaleGuard guard(locale);
      const testing::NodeRun run = maskOut(input);
      EXPECT_TRUE(run.ctx->errorSet);
      EXPECT_EQ(run.ctx->error, locale == core::MessageLocale::German ? "Kein Masken-Eingang verbunden"
                                                                       : "No mask input connected");
      EXPECT_FALSE(run.ctx->written[0]);
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
