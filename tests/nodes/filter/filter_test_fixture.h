#pragma once

// What the filter family's node tests share: a generated test pattern, a
// fixture with every filter node registered, and a node run with its
// parameters and render scale.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/registration_lists.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail::filter_test {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

constexpr int kWidth = 300;  // not a multiple of 256 in either direction
constexpr int kHeight = 270;

// A deterministic pattern in [-0.2, 1.3): out-of-range values on purpose.
inline float pattern(int x, int y, int c) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 0x85EBCA6Bu ^ static_cast<std::uint32_t>(y) * 0xC2B2AE35u ^
                    static_cast<std::uint32_t>(c + 7) * 0x27D4EB2Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return -0.2f + 1.5f * static_cast<float>(h % 10007u) / 10007.0f;
}

// Samples that decide the extremum's bits: ties of 0 and −0, infinities,
// subnormals and NaN among values in [-15.6, 15.6] with many equal ones.
inline float edgeSample(int x, int y, int c) {
  static constexpr float kEdges[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                                     -std::numeric_limits<float>::denorm_min(), 1e-40f, -1e-40f, std::numeric_limits<float>::quiet_NaN()};
  std::uint32_t h = static_cast<std::uint32_t>(x) * 0x9E3779B1u ^ static_cast<std::uint32_t>(y) * 0x85EBCA77u ^
                    static_cast<std::uint32_t>(c + 3) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 13;
  if (h % 4u == 0) return kEdges[(h >> 8) % std::size(kEdges)];
  return static_cast<float>(static_cast<int>((h >> 8) % 2001u) - 1000) / 64.0f;
}

inline bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

inline bool isAlpha(int c, int n) { return n == 4 && c == 3; }

// Equal samples at every position (NaN equal to NaN).
inline void expectSameImage(const core::ImageBuffer& a, const core::ImageBuffer& b) {
  ASSERT_EQ(a.desc.width, b.desc.width);
  ASSERT_EQ(a.desc.height, b.desc.height);
  ASSERT_EQ(a.desc.channels, b.desc.channels);
  int mismatches = 0;
  for (int y = 0; y < a.desc.height; ++y) {
    for (int x = 0; x < a.desc.width; ++x) {
      for (int c = 0; c < a.desc.channels; ++c) {
        const float u = a.pixel(x, y, c), v = b.pixel(x, y, c);
        if (!(u == v || (std::isnan(u) && std::isnan(v))) && ++mismatches < 5) {
          ADD_FAILURE() << "(" << x << ", " << y << ", " << c << "): " << u << " vs " << v;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

using Evaluation = testing::NodeRun;

class FilterNodes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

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

}  // namespace velto::nodes::detail::filter_test
