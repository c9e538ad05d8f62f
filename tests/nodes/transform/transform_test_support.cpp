/*
 * Implements the fixture behind the transform node tests. Its constructor registers the nodes in
 * env; a test then builds input values from env's pool, passes them to evaluate, and reads the
 * result by pixel, as a dense copy or against an expected function.
 */
#include "tests/nodes/transform/transform_test_support.h"

#include "runtime/node_register_functions.h"

namespace velto::testing {

// Runs anew for each test, as gtest builds a fresh fixture every time.
TransformNodeTest::TransformNodeTest() {
  using namespace nodes::detail;
  for (auto reg : {registerCropNode, registerResizeNode, registerLetterboxNode, registerFlipNode, registerMoveNode,
                   registerRotateNode, registerTransformNode, registerDistortNode, registerDisplaceNode,
                   registerDrosteNode, registerGridWarpNode, registerPerspectiveNode, registerAutoAlignNode,
                   registerQuadtreeNode, registerDepthFogNode, registerDepthParallaxNode, registerNormalMapNode,
                   registerRelightNode}) {
    // A constructor cannot use the ASSERT macros, which return a value, so a failed registration
    // is recorded and the rest still run.
    EXPECT_TRUE(reg(env.nodes, env.builtin));
  }
}

core::Value TransformNodeTest::image(int width, int height, int channels,
                                     const std::function<float(int, int, int)>& sample, std::string originPath) {
  core::ImageBuffer im = makeImage(env.pool, width, height, channels, sample);
  // Set before the buffer is moved into the value.
  im.desc.originPath = std::move(originPath);
  return imageValue(env, std::move(im));
}

core::Value TransformNodeTest::blank(int width, int height, int channels) {
  core::ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.channels = channels;
  return imageValue(env, core::ImageBuffer(desc, env.pool));
}

NodeRun TransformNodeTest::evaluate(std::string_view typeId, std::vector<core::Value> inputs, const Params& params,
                                    float scale) {
  NodeRun run = runNode(env, typeId, std::move(inputs), params, scale);
  EXPECT_FALSE(run.ctx->errorSet) << run.ctx->error;
  // Only output 0 is checked. Both checks are non-fatal, so the run is returned even after a
  // failure.
  EXPECT_TRUE(run.ctx->written.at(0));
  return run;
}

float TransformNodeTest::pixelOf(const core::Value& value, int x, int y, int c) {
  return valueImage(value)->pixel(x, y, c);
}

std::vector<float> TransformNodeTest::denseOf(const core::Value& value) {
  // Row-major and interleaved: in an image 40 wide with 4 channels, pixel (2, 1) channel 3 is at
  // (1 * 40 + 2) * 4 + 3 = 171.
  return nodes::detail::DenseImage(*valueImage(value)).pixels;
}

void TransformNodeTest::expectPixels(const core::ImageBuffer& out,
                                     const std::function<float(int, int, int)>& expected) {
  // The bounds come from the output itself, so a test that cares about its size checks that
  // separately.
  for (int y = 0; y < out.desc.height; ++y) {
    for (int x = 0; x < out.desc.width; ++x) {
      for (int c = 0; c < out.desc.channels; ++c) {
        const float want = expected(x, y, c);
        const float got = out.pixel(x, y, c);
        // Comparing bits tells -0 from 0 and lets a NaN match the same NaN, which == would not.
        if (!sameBits(got, want)) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": " << got << " instead of " << want;
          return;
        }
      }
    }
  }
}

}  // namespace velto::testing
