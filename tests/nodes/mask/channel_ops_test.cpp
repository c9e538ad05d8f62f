// The premultiply and channel booleans nodes: the examples of both as one
// table of single pixels, the pass-through cases that share the input value,
// and image B resampled onto image A with its corner samples.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/registration_lists.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

// Shared fixture for the four tests. GoogleTest builds a fresh one per test, so every test has its
// own environment, tile pool and node registry, and the helpers below turn a sampling function or
// a single pixel into an input value.
class ChannelOps : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test runs against a registry that
  // lacks the nodes.
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  core::Value image(int width, int height, int channels, const std::function<float(int, int, int)>& sample) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels, sample));
  }
  // A 300 x 260 image of one pixel value (edge tiles in both directions).
  core::Value constant(std::vector<float> pixel) {
    // The vector's length sets the channel count: {0.7f} gives a one-channel image, which is how
    // the table reaches the rules for missing channels.
    return image(300, 260, static_cast<int>(pixel.size()), [pixel](int, int, int c) { return pixel[c]; });
  }

  testing::NodeTestEnv env;
};

// One table row: a and b are the pixels that fill the whole input images, and expected needs four
// values, since the loop below compares channels 0 to 3.
struct PixelCase {
  std::string name;
  std::string type;
  std::vector<float> a;
  // Without a value the node gets only one input, which differs from connecting an image of zeros.
  std::optional<std::vector<float>> b;
  Params params;
  std::vector<float> expected;
};

TEST_F(ChannelOps, PixelTable) {
  // In the booleans rows an operation combines the chosen source with the same channel of the
  // other image. A source from B meets A: B's green 1.0 minus A's 0.25 gives 0.75. A source from A
  // or a constant meets B: constant 1 minus B's blue 0.25 gives 0.75, and 1 + 0.4 gives 1.4, kept
  // in red but clamped to 1 in alpha. An absent B reads as 0 in the operations, so multiplying by
  // it gives 0.
  const std::vector<PixelCase> cases = {
      {"premultiply", "velto.channel.premultiply", {0.8f, 0.4f, 0.2f, 0.5f}, {}, {}, {0.4f, 0.2f, 0.1f, 0.5f}},
      {"divide", "velto.channel.premultiply", {0.4f, 0.2f, 0.1f, 0.5f}, {}, {{"mode", 1LL}}, {0.8f, 0.4f, 0.2f, 0.5f}},
      {"divide unclamped", "velto.channel.premultiply", {0.3f, 0.3f, 0.3f, 0.2f}, {}, {{"mode", 1LL}},
       {1.5f, 1.5f, 1.5f, 0.2f}},
      {"alpha at the floor", "velto.channel.premultiply", {0.3f, 0.2f, 0.1f, 0.0001f}, {}, {{"mode", 1LL}},
       {0.3f, 0.2f, 0.1f, 0.0001f}},
      {"alpha 0", "velto.channel.premultiply", {0.3f, 0.2f, 0.1f, 0.0f}, {}, {{"mode", 1LL}}, {0.3f, 0.2f, 0.1f, 0.0f}},
      {"floor 0", "velto.channel.premultiply", {0.00005f, 0.000025f, 0.0f, 0.00005f}, {},
       {{"mode", 1LL}, {"alphaFloor", 0.0}}, {1.0f, 0.5f, 0.0f, 0.00005f}},
      {"alpha above 1", "velto.channel.premultiply", {0.5f, -1.0f, 2.0f, 2.0f}, {}, {}, {1.0f, -2.0f, 4.0f, 2.0f}},
      {"3 channels to 4", "velto.channel.booleans", {0.1f, 0.2f, 0.3f}, {}, {}, {0.1f, 0.2f, 0.3f, 1.0f}},
      {"1 channel", "velto.channel.booleans", {0.5f}, {}, {}, {0.5f, 0.0f, 0.0f, 1.0f}},
      {"luminance B absent", "velto.channel.booleans", {0.5f, 0.5f, 0.5f, 0.5f}, {}, {{"sourceA", 9LL}},
       {0.5f, 0.5f, 0.5f, 0.0f}},
      {"multiply by B", "velto.channel.booleans", {0.5f, 0.5f, 0.5f, 1.0f}, std::vector<float>{0.4f, 0.0f, 0.0f, 1.0f},
       {{"opR", 3LL}}, {0.2f, 0.5f, 0.5f, 1.0f}},
      {"multiply B absent", "velto.channel.booleans", {0.5f, 0.5f, 0.5f, 1.0f}, {}, {{"opR", 3LL}},
       {0.0f, 0.5f, 0.5f, 1.0f}},
      {"green B minus A", "velto.channel.booleans", {0.1f, 0.25f, 0.3f, 1.0f}, std::vector<float>{0.0f, 1.0f, 0.0f},
       {{"sourceG", 6LL}, {"opG", 2LL}}, {0.1f, 0.75f, 0.3f, 1.0f}},
      {"constants with B", "velto.channel.booleans", {0.1f, 0.2f, 0.3f, 1.0f},
       std::vector<float>{0.4f, 0.5f, 0.25f, 0.4f},
       {{"sourceB", 11LL}, {"opB", 2LL}, {"sourceA", 10LL}, {"opA", 6LL}}, {0.1f, 0.2f, 0.75f, 0.4f}},
      {"alpha clamped, colour not", "velto.channel.booleans", {0.1f, 0.2f, 0.3f, 1.0f},
       std::vector<float>{0.4f, 0.5f, 0.25f, 0.4f}, {{"sourceA", 11LL}, {"opA", 1LL}, {"sourceR", 11LL}, {"opR", 1LL}},
       {1.4f, 0.2f, 0.3f, 1.0f}},
      {"minimum of equal values", "velto.channel.booleans", {0.3f, 0.2f, 0.3f, 1.0f},
       std::vector<float>{0.3f, 0.0f, 0.0f, 1.0f}, {{"opR", 5LL}}, {0.3f, 0.2f, 0.3f, 1.0f}},
      {"difference and maximum", "velto.channel.booleans", {0.3f, 0.2f, 0.3f, 1.0f},
       std::vector<float>{0.5f, 0.6f, 0.1f, 1.0f}, {{"opR", 4LL}, {"opG", 6LL}, {"opB", 5LL}},
       {0.2f, 0.6f, 0.1f, 1.0f}},
      {"1-channel B", "velto.channel.booleans", {0.3f, 0.2f, 0.3f, 0.5f}, std::vector<float>{0.7f},
       {{"sourceR", 5LL}, {"sourceG", 6LL}, {"sourceB", 7LL}, {"sourceA", 8LL}}, {0.7f, 0.0f, 0.0f, 1.0f}},
      {"luminance of A", "velto.channel.booleans", {1.0f, 0.0f, 0.0f}, {}, {{"sourceR", 4LL}},
       {0.2126f, 0.0f, 0.0f, 1.0f}},
  };
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::Value> inputs{constant(c.a)};
    if (c.b) inputs.push_back(constant(*c.b));
    const testing::NodeRun run = testing::runNode(env, c.type, inputs, c.params);
    const core::ImageBuffer* out = run.image();
    // A null result ends the whole test, not just this row, because the pixel reads below would
    // dereference it; the trace names the row.
    ASSERT_NE(out, nullptr) << run.ctx->error;
    ASSERT_EQ(out->desc.channels, 4);
    // The first and last pixel lie in different tiles, the last in a partial one at the right and
    // bottom edge.
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{299, 259}}) {
      for (int ch = 0; ch < 4; ++ch) {
        EXPECT_NEAR(out->pixel(x, y, ch), c.expected[static_cast<std::size_t>(ch)], 1e-6f) << "channel " << ch;
      }
    }
  }
}

// Compares image addresses, not pixels: an equal copy would fail. The premultiply rows have no
// alpha channel to work with, and the booleans rows use the default parameters on four channels,
// where the output layout already matches the input.
TEST_F(ChannelOps, IdentitySharesTheInputValue) {
  struct Case {
    std::string type;
    int channels;
    bool withB;
  };
  for (const Case& c : {Case{"velto.channel.premultiply", 3, false}, Case{"velto.channel.premultiply", 1, false},
                        Case{"velto.channel.booleans", 4, false}, Case{"velto.channel.booleans", 4, true}}) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.channels));
    // Values rise to 1.9 in every channel, alpha included, so the pass-through is expected even
    // where the booleans alpha clamp would change a pixel.
    const core::Value a = image(20, 10, c.channels, [](int x, int, int) { return 0.1f * x; });
    std::vector<core::Value> inputs{a};
    // A connected B of another size must not prevent sharing while no parameter refers to it.
    if (c.withB) inputs.push_back(image(5, 5, 1, [](int, int, int) { return 1.0f; }));
    const testing::NodeRun run = testing::runNode(env, c.type, inputs);
    EXPECT_EQ(run.image(), testing::valueImage(a));
  }
}

TEST_F(ChannelOps, SmallerImageBIsResampledOntoA) {
  // B of 100 x 50 on A of 200 x 100: output (0, 0) samples B at (-0.25, -0.25),
  // clamped to its first pixel; (199, 99) at (99.25, 49.25), clamped to its
  // last; (3, 0) at (1.25, -0.25): a quarter of the way from column 1 to 2.
  const core::Value a = image(200, 100, 4, [](int, int, int) { return 0.0f; });
  // Red holds B's column and green half its row, so an output value tells directly where B was
  // sampled: row 49 reads as 24.5.
  const core::Value b = image(100, 50, 3, [](int x, int y, int c) { return c == 0 ? static_cast<float>(x) : y * 0.5f; });
  // Sources 5, 6 and 8 take red, green and alpha from B; A is all zeros, so a nonzero result in
  // those channels can't come from A.
  const testing::NodeRun run =
      testing::runNode(env, "velto.channel.booleans", {a, b}, {{"sourceR", 5LL}, {"sourceG", 6LL}, {"sourceA", 8LL}});
  const core::ImageBuffer* out = run.image();
  ASSERT_NE(out, nullptr);
  EXPECT_FLOAT_EQ(out->pixel(0, 0, 0), 0.0f);
  EXPECT_FLOAT_EQ(out->pixel(199, 99, 0), 99.0f);
  EXPECT_FLOAT_EQ(out->pixel(199, 99, 1), 24.5f);
  EXPECT_FLOAT_EQ(out->pixel(3, 0, 0), 1.25f);
  EXPECT_FLOAT_EQ(out->pixel(3, 0, 3), 1.0f);  // a 3-channel B has alpha 1
}

// The addition in red tells the cases apart by value: with B counted as absent, 0.5 + 0 stays 0.5,
// and the node must still deliver an image instead of an error.
TEST_F(ChannelOps, EmptyImageBCountsAsAbsent) {
  core::ImageBuffer empty;
  empty.desc.channels = 4;
  const testing::NodeRun run =
      testing::runNode(env, "velto.channel.booleans", {constant({0.5f, 0.5f, 0.5f}), testing::imageValue(env, empty)},
                       {{"opR", 1LL}});
  ASSERT_NE(run.image(), nullptr) << run.ctx->error;
  EXPECT_FLOAT_EQ(run.image()->pixel(10, 10, 0), 0.5f);
}

}  // namespace
}  // namespace velto::nodes::detail
