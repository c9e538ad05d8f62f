// The filter nodes against references computed here: one table over the
// nodes, run on generated images of one to four channels at a size that is not
// a multiple of the tile, then each node's own cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/color.h"
#include "nodes/filter/gaussian_kernel.h"
#include "runtime/node_register_functions.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

constexpr int kWidth = 300;  // not a multiple of 256 in either direction
constexpr int kHeight = 270;

// A deterministic pattern in [-0.2, 1.3): out-of-range values on purpose.
float pattern(int x, int y, int c) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 0x85EBCA6Bu ^ static_cast<std::uint32_t>(y) * 0xC2B2AE35u ^
                    static_cast<std::uint32_t>(c + 7) * 0x27D4EB2Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return -0.2f + 1.5f * static_cast<float>(h % 10007u) / 10007.0f;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

using Evaluation = testing::NodeRun;

class FilterNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registerGaussianBlurNode(env.nodes, env.builtin));
  }

  core::Value image(int width, int height, int channels,
                    const std::function<float(int, int, int)>& sample = pattern) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels, sample));
  }

  Evaluation evaluate(std::string_view typeId, std::vector<core::Value> inputs, const Params& params = {},
                      float scale = 1.0f) {
    Evaluation e = testing::runNode(env, typeId, std::move(inputs), params, scale);
    EXPECT_FALSE(e.ctx->errorSet) << e.ctx->error;
    return e;
  }

  std::optional<int> margin(std::string_view typeId, const Params& params, float scale) {
    const std::unique_ptr<runtime::INode> node = env.createNode(typeId);
    testing::TestEvalContext values(env, node->descriptor());
    for (const auto& [key, value] : params) values.setParam(key, value);
    return node->margin(runtime::ParamView{&node->descriptor(), &values.params, scale});
  }

  testing::NodeTestEnv env;
};

// ---- References --------------------------------------------------------------

// The sampled Gaussian applied as one 2-D correlation in double, edges clamped.
double gaussianReference(const core::ImageBuffer& im, int x, int y, int c, const std::vector<float>& k) {
  const int r = static_cast<int>(k.size() / 2);
  double sum = 0;
  for (int j = -r; j <= r; ++j) {
    const int yy = std::clamp(y + j, 0, im.desc.height - 1);
    double row = 0;
    for (int i = -r; i <= r; ++i) row += k[static_cast<std::size_t>(i + r)] * static_cast<double>(im.pixel(std::clamp(x + i, 0, im.desc.width - 1), yy, c));
    sum += k[static_cast<std::size_t>(j + r)] * row;
  }
  return sum;
}

// ---- The family table ---------------------------------------------------------

struct NodeCase {
  const char* name;
  const char* typeId;
  Params params;
  double tolerance;  // absolute, scaled by the magnitude above 1
  // The expected sample of output pixel (x, y, c) for input `in` of n channels.
  std::function<double(const core::ImageBuffer& in, int x, int y, int c, int n)> reference;
};

std::vector<NodeCase> nodeCases() {
  static const std::vector<float> k8 = sampledGaussianKernel(2.5, 8);
  return {
      {"GaussianRadius5", "velto.filter.gaussianblur", {{"radius", 5.0}}, 2e-6,
       [](const core::ImageBuffer& in, int x, int y, int c, int) { return gaussianReference(in, x, y, c, k8); }},
  };
}

// Pixels checked against the references: a grid, both tile borders and the
// image's edges.
bool checked(int x, int y) {
  return (x % 6 == 0 && y % 6 == 0) || x < 2 || y < 2 || x >= kWidth - 2 || y >= kHeight - 2 || x == 255 ||
         x == 256 || y == 255 || y == 256;
}

TEST_F(FilterNodes, MatchTheReferences) {
  for (const NodeCase& row : nodeCases()) {
    for (int channels = 1; channels <= 4; ++channels) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(channels) + " channels");
      const core::Value in = image(kWidth, kHeight, channels);
      const core::ImageBuffer& src = *testing::valueImage(in);
      const Evaluation e = evaluate(row.typeId, {in}, row.params);
      const core::ImageBuffer* out = e.image();
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(out->desc.width, kWidth);
      ASSERT_EQ(out->desc.height, kHeight);
      ASSERT_EQ(out->desc.channels, channels);
      int misses = 0;
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          if (!checked(x, y)) continue;
          for (int c = 0; c < channels; ++c) {
            const double want = row.reference(src, x, y, c, channels);
            const double got = out->pixel(x, y, c);
            if (!(std::abs(got - want) <= row.tolerance * std::max(1.0, std::abs(want))) && ++misses <= 5) {
              ADD_FAILURE() << "(" << x << ", " << y << ", " << c << "): " << got << " vs " << want;
            }
          }
        }
      }
    }
  }
}

// ---- Gaussian blur --------------------------------------------------------------

TEST_F(FilterNodes, GaussianPassesThroughAtRadiusZeroOnly) {
  const core::Value in = image(40, 30, 4);
  EXPECT_EQ(evaluate("velto.filter.gaussianblur", {in}, {{"radius", 0.0}}).output().holder, in.holder);
  // Radius 0.1: σ 0.05, r 1, the kernel 0, 1, 0: a new image with the same samples.
  const Evaluation tiny = evaluate("velto.filter.gaussianblur", {in}, {{"radius", 0.1}});
  EXPECT_NE(tiny.output().holder, in.holder);
  const core::ImageBuffer& src = *testing::valueImage(in);
  for (int c = 0; c < 4; ++c) EXPECT_TRUE(sameBits(tiny.image()->pixel(17, 9, c), src.pixel(17, 9, c)));
}

TEST_F(FilterNodes, GaussianKeepsAConstantImageAndTinyImages) {
  const Evaluation flat = evaluate("velto.filter.gaussianblur", {image(kWidth, kHeight, 3, [](int, int, int c) {
                                     return 0.25f * static_cast<float>(c + 1);
                                   })},
                                   {{"radius", 20.0}});
  for (auto [x, y] : {std::pair{0, 0}, std::pair{299, 269}, std::pair{256, 256}, std::pair{150, 3}}) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(flat.image()->pixel(x, y, c), 0.25f * static_cast<float>(c + 1), 1e-6);
  }
  // A 3 × 2 image under a 17-tap kernel repeats its edge samples.
  const core::Value small = image(3, 2, 2);
  const Evaluation e = evaluate("velto.filter.gaussianblur", {small}, {{"radius", 5.0}});
  const std::vector<float> k8 = sampledGaussianKernel(2.5, 8);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      EXPECT_NEAR(e.image()->pixel(x, y, 1), gaussianReference(*testing::valueImage(small), x, y, 1, k8), 2e-6);
    }
  }
}

TEST_F(FilterNodes, GaussianMarginFollowsTheSupport) {
  struct Row {
    double radius;
    float scale;
    int margin;
  };
  for (const Row& row : {Row{5.0, 1.0f, 8}, Row{5.0, 0.25f, 2}, Row{1.0, 1.0f, 2}, Row{500.0, 1.0f, 750},
                         Row{0.0, 1.0f, 0}}) {
    EXPECT_EQ(margin("velto.filter.gaussianblur", {{"radius", row.radius}}, row.scale), row.margin) << row.radius;
  }
}

}  // namespace
}  // namespace velto::nodes::detail
