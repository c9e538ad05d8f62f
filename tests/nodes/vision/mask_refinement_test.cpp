// The mask refinement the mask nodes share: margin radius and direction, the
// soft threshold with invert, and the feather kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nodes/vision/mask_refinement.h"
#include "nodes/vision/vision_node.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

TEST(MaskRefinement, FeatherKernels) {
  struct Case {
    float feather;
    int radius;
    std::vector<float> weights;  // the first ones, to 6 decimals; empty: not checked
  };
  const std::vector<Case> cases = {
      {1.0f, 2, {0.000264f, 0.106451f, 0.786571f, 0.106451f, 0.000264f}},
      {2.0f, 3, {}},
      {10.0f, 15, {}},
      {0.0f, 0, {}},
      {-3.0f, 0, {}},
      {0.1f, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feather);
    // Starts at -1, which no case expects, so a radius that is never set shows up even in the
    // cases that expect 0.
    int radius = -1;
    const std::vector<float> kernel = featherKernel(c.feather, radius);
    EXPECT_EQ(radius, c.radius);
    EXPECT_EQ(kernel.size(), c.radius > 0 ? static_cast<std::size_t>(2 * c.radius + 1) : 0u);
    for (std::size_t i = 0; i < c.weights.size(); ++i) EXPECT_NEAR(kernel[i], c.weights[i], 5e-7);
  }
  int radius = 0;
  // Seven taps put the centre at index 3. With sigma 1 the centre weight is 1 / (1 + 2 * (0.6065 +
  // 0.1353 + 0.0111)) = 0.39905.
  EXPECT_NEAR(featherKernel(2.0f, radius)[3], 0.39905f, 5e-6);
}

TEST(MaskRefinement, ThresholdAndInvert) {
  struct Case {
    float threshold;
    bool invert;
    float in;
    float out;
  };
  const std::vector<Case> cases = {
      {0.5f, false, 0.4f, 0.0f},  {0.5f, false, 0.6f, 1.0f},   {0.5f, false, 0.5f, 0.5f},
      {0.3f, true, 0.7f, 0.5f},   {0.3f, true, 0.6f, 1.0f},    {0.02f, false, 0.0f, 0.216f},
      {0.0f, true, 0.25f, 0.75f}, {0.0f, true, 1.5f, 0.0f},    {0.0f, true, -0.5f, 1.0f},
      {0.0f, false, 1.5f, 1.0f},  {0.0f, false, -0.5f, 0.0f},  {1.0f, false, 1.0f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threshold << " " << c.invert << " " << c.in);
    std::vector<float> plane{c.in};
    thresholdMaskValues(plane, c.invert, true, c.threshold);
    EXPECT_NEAR(plane[0], c.out, 1e-6);
  }
}

// The radius is margin times scale, rounded with halves away from zero: 10 * 0.25 = 2.5 grows by
// 3, and -0.5 shrinks by 1, which removes a lone pixel.
TEST(MaskRefinement, MarginRadiusFollowsTheRenderScale) {
  testing::NodeTestEnv env;
  struct Case {
    float margin;
    float scale;
    int grownHalf;  // half side of the white square around the single white pixel; -1: gone
  };
  const std::vector<Case> cases = {
      {0.0f, 1.0f, 0},  {0.4f, 1.0f, 0}, {0.5f, 1.0f, 1},   {10.0f, 0.25f, 3},
      {3.0f, 1.0f, 3},  {-0.5f, 1.0f, -1}, {-3.0f, 1.0f, -1}, {-0.4f, 1.0f, 0},
  };
  const int size = 15;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.margin << " at " << c.scale);
    testing::TestEvalContext ctx(env, describeVisionNode("velto.ai.test", "Test", "", 1));
    ctx.scale = c.scale;
    std::vector<float> plane(size * size, 0.0f);
    // The centre of the 15 x 15 plane; the largest growth of 3 reaches 4..10, clear of the
    // borders.
    plane[7 * size + 7] = 1.0f;
    adjustMaskPlane(ctx, plane, size, size, false, true, c.margin, 0.0f);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        // Both axes are tested separately because growth forms a square, corners included, and not
        // a disc.
        const bool inside = c.grownHalf >= 0 && std::abs(x - 7) <= c.grownHalf && std::abs(y - 7) <= c.grownHalf;
        ASSERT_EQ(plane[static_cast<std::size_t>(y * size + x)], inside ? 1.0f : 0.0f) << x << "," << y;
      }
    }
  }
}

// The plane path blurs one plane and writes it into the three colour
// channels: the same colour values as the mask image blurred whole, with an
// alpha of exactly 1; a constant plane comes back unchanged.
TEST(MaskRefinement, FeatheredPlaneMatchesTheBlurredImage) {
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, describeVisionNode("velto.ai.test", "Test", "", 1));
  const int width = 300;
  const int height = 260;
  std::vector<float> plane(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      plane[static_cast<std::size_t>(y) * width + x] = (x - 150) * (x - 150) + (y - 120) * (y - 120) < 90 * 90 ? 1.0f : 0.0f;
    }
  }
  for (float feather : {1.0f, 7.5f}) {
    const core::ImageBuffer whole = featherMaskImage(ctx, maskImageFromPlane(ctx, plane, width, height), feather);
    const core::ImageBuffer fast = featheredMaskFromPlane(ctx, plane, width, height, feather);
    ASSERT_EQ(fast.desc.channels, 4);
    for (int y = 0; y < height; y += 7) {
      for (int x = 0; x < width; x += 3) {
        for (int c = 0; c < 3; ++c) ASSERT_EQ(fast.pixel(x, y, c), whole.pixel(x, y, c)) << x << "," << y;
        ASSERT_EQ(fast.pixel(x, y, 3), 1.0f);
      }
    }
  }
  const std::vector<float> flat(static_cast<std::size_t>(width) * height, 0.216f);
  const core::ImageBuffer still = featheredMaskFromPlane(ctx, flat, width, height, 30.0f);
  // The far corner holds its value only if samples beyond the border don't count as zero.
  EXPECT_EQ(still.pixel(299, 259, 0), 0.216f);
  EXPECT_EQ(still.pixel(0, 0, 3), 1.0f);
}

}  // namespace
}  // namespace velto::nodes::detail
