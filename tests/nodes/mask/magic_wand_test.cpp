// The magic wand: where the seed lands, contiguous and global regions of
// areas that touch only at a corner, the anti-aliased ring, the clipped
// sample box, inversion after the feather and the refused empty image.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nodes/mask/wand_math.h"
#include "runtime/registration_lists.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

class MagicWand : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  core::ImageBuffer image(int width, int height, int channels, const std::function<float(int, int, int)>& sample) {
    return testing::makeImage(env.pool, width, height, channels, sample);
  }
  testing::NodeRun wand(const core::ImageBuffer& in, const Params& params, float scale = 1.0f) {
    testing::NodeRun r = testing::runNode(env, "velto.filter.magicwand", {testing::imageValue(env, in)}, params, scale);
    EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    return r;
  }

  testing::NodeTestEnv env;
};

TEST_F(MagicWand, SeedPositionRoundsAwayFromZero) {
  struct Case {
    double x;
    int width;
    int column;
  };
  for (const Case& c : {Case{1.0, 60, 59}, Case{0.5, 101, 51}, Case{0.0, 30, 0}, Case{0.49, 10, 5}}) {
    SCOPED_TRACE(c.x);
    // Every column its own grey: the region at tolerance 0 is the seed column.
    const core::ImageBuffer in = image(c.width, 7, 3, [](int x, int, int) { return 0.01f * x; });
    const testing::NodeRun r = wand(in, {{"x", c.x}, {"y", 1.0}, {"tolerance", 0.0}});
    const core::ImageBuffer* out = r.image();
    ASSERT_NE(out, nullptr);
    for (int x = 0; x < c.width; ++x) EXPECT_EQ(out->pixel(x, 6, 0), x == c.column ? 1.0f : 0.0f) << x;
  }
}

TEST_F(MagicWand, AreasTouchingAtACornerJoinOnlyGlobally) {
  // Two red squares touching at one corner on blue.
  const core::ImageBuffer in = image(20, 20, 3, [](int x, int y, int c) {
    const bool red = (x < 10 && y < 10) || (x >= 10 && y >= 10);
    return c == (red ? 0 : 2) ? 1.0f : 0.0f;
  });
  const testing::NodeRun contiguous = wand(in, {{"x", 0.2}, {"y", 0.2}});
  const testing::NodeRun global = wand(in, {{"x", 0.2}, {"y", 0.2}, {"contiguous", false}});
  EXPECT_EQ(contiguous.image()->pixel(5, 5, 0), 1.0f);
  EXPECT_EQ(contiguous.image()->pixel(15, 15, 0), 0.0f);
  EXPECT_EQ(global.image()->pixel(15, 15, 0), 1.0f);
  EXPECT_EQ(global.image()->pixel(15, 5, 0), 0.0f);
}

TEST_F(MagicWand, AntiAliasRing) {
  // Columns 0 to 9 black (the seed's), columns 10 to 19 a grey just beyond the
  // tolerance: with contiguous on only column 10 gets the ramp; with it off
  // every grey column does.
  const core::ImageBuffer in = image(20, 5, 1, [](int x, int, int) { return x < 10 ? 0.0f : 0.02f; });
  const float d = wandDistance(wandLab({0.02f, 0.02f, 0.02f}), wandLab({0.0f, 0.0f, 0.0f}));
  const float tolerance = d - 0.02f;
  const Params params{{"x", 0.0}, {"tolerance", static_cast<double>(tolerance)}, {"antiAlias", true}};
  const testing::NodeRun ring = wand(in, params);
  Params global = params;
  global.push_back({"contiguous", false});
  const testing::NodeRun all = wand(in, global);
  const float ringValue = ring.image()->pixel(10, 2, 0);
  EXPECT_GT(ringValue, 0.0f);
  EXPECT_LT(ringValue, 1.0f);
  EXPECT_EQ(ring.image()->pixel(9, 2, 0), 1.0f);
  EXPECT_EQ(ring.image()->pixel(11, 2, 0), 0.0f);
  EXPECT_EQ(all.image()->pixel(11, 2, 0), ringValue);
  EXPECT_EQ(all.image()->pixel(19, 2, 0), ringValue);
  EXPECT_EQ(all.image()->pixel(3, 2, 0), 1.0f);
}

TEST_F(MagicWand, SampleBoxIsClippedAtTheBorder) {
  const core::ImageBuffer in = image(10, 10, 1, [](int x, int y, int) { return static_cast<float>(x + 10 * y); });
  const WandRgb corner = boxMeanColour(in, 0, 0, 1);  // pixels 0, 1, 10, 11
  EXPECT_EQ(corner, (WandRgb{5.5f, 5.5f, 5.5f}));
  const WandRgb inside = boxMeanColour(in, 5, 5, 1);
  EXPECT_EQ(inside, (WandRgb{55.0f, 55.0f, 55.0f}));
  EXPECT_EQ(boxMeanColour(in, 9, 9, 0), (WandRgb{99.0f, 99.0f, 99.0f}));
}

TEST_F(MagicWand, SeedBelongsToTheRegionEvenBeyondTolerance) {
  // A box mean of black and white matches neither, yet the seed is selected.
  const core::ImageBuffer in = image(10, 1, 1, [](int x, int, int) { return x % 2 == 0 ? 0.0f : 1.0f; });
  const testing::NodeRun r = wand(in, {{"x", 0.5}, {"tolerance", 0.0}, {"sampleRadius", 1.0}});
  for (int x = 0; x < 10; ++x) EXPECT_EQ(r.image()->pixel(x, 0, 0), x == 5 ? 1.0f : 0.0f) << x;
}

TEST_F(MagicWand, InvertComesAfterTheFeatherAndAlphaStays) {
  const core::ImageBuffer in = image(40, 30, 4, [](int x, int, int c) {
    if (c == 3) return 0.5f;
    return x < 20 ? 0.0f : 1.0f;
  });
  const testing::NodeRun soft = wand(in, {{"x", 0.1}, {"feather", 10.0}}, 0.5f);
  const testing::NodeRun inverted = wand(in, {{"x", 0.1}, {"feather", 10.0}, {"invert", true}}, 0.5f);
  for (int x = 10; x < 30; ++x) {
    EXPECT_EQ(inverted.image()->pixel(x, 15, 0), 1.0f - soft.image()->pixel(x, 15, 0)) << x;
    EXPECT_EQ(inverted.image()->pixel(x, 15, 3), 0.5f);
  }
  // σ 2.5, radius 8: the edge at column 20 reaches column 27, not 28.
  EXPECT_GT(soft.image()->pixel(27, 15, 0), 0.0f);
  EXPECT_EQ(soft.image()->pixel(28, 15, 0), 0.0f);
}

TEST_F(MagicWand, TwoChannelsCarryTheMaskInBoth) {
  const core::ImageBuffer in = image(8, 8, 2, [](int, int, int) { return 0.3f; });
  const testing::NodeRun r = wand(in, {});
  ASSERT_EQ(r.image()->desc.channels, 2);
  EXPECT_EQ(r.image()->pixel(7, 7, 0), 1.0f);
  EXPECT_EQ(r.image()->pixel(7, 7, 1), 1.0f);
}

TEST_F(MagicWand, RefusesAnImageWithoutPixels) {
  core::ImageBuffer empty;
  empty.desc.channels = 3;
  const testing::NodeRun r = testing::runNode(env, "velto.filter.magicwand", {testing::imageValue(env, empty)});
  EXPECT_TRUE(r.ctx->errorSet);
  EXPECT_EQ(r.ctx->error, "velto.filter.magicwand: Eingang 'image' enthält ein leeres Bild");
}

}  // namespace
}  // namespace velto::nodes::detail
