/*
 * Builds the inputs and reads the outputs for tests of one node family. A test makes a value with
 * image(), hands it to run() and reads the returned NodeRun by output index. The typed readers
 * record a failure on a wrong type and return a fallback, so the test carries on without
 * dereferencing null.
 */
#pragma once

// The analyze tests' shared fixture: the family registered, generated images
// and typed reads of a node's outputs.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/color.h"
#include "core/curve.h"
#include "runtime/node_register_functions.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"

namespace velto::nodes::detail {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
using Sample = std::function<float(int, int, int)>;

inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline const float kNaN = std::numeric_limits<float>::quiet_NaN();

// For a hash between 0 and 1 the result runs from -0.1 to 1.2, so some samples fall outside 0 to
// 1.
inline float pattern(int x, int y, int c) { return -0.1f + 1.3f * testing::hashedUnit(x, y, c, 11); }
// Samples with what the encoder and the bins treat apart now and then (NaN,
// the infinities, -0, subnormals, values past both ends, alpha 0), the
// pattern elsewhere.
inline float withSpecials(int x, int y, int c) {
  static const float specials[] = {kNaN, kInf, -kInf, -0.0f, 1e-40f, -1e-40f, 0.0f, 1.0f, 7.5f, -0.3f};
  // Coordinates must not be negative, or k could index before the table. Pixel (1, 0) channel 0
  // gives k = 7, the value 1.0.
  const int k = (x * 7 + y * 13 + c * 3) % 97;
  if (k < 10) return specials[k];
  // Comes after the table, so a special wins: (0, 0) channel 3 has k = 9 and yields -0.3, not 0.
  if (c == 3 && (x + y) % 5 == 0) return 0.0f;
  return pattern(x, y, c);
}
inline Sample flat(std::vector<float> v) {
  // The closure owns the vector, so the sampler outlives this call. The index is unchecked: v
  // needs an entry for each channel of the image.
  return [v = std::move(v)](int, int, int c) { return v[static_cast<std::size_t>(c)]; };
}

class AnalyzeNodes : public ::testing::Test {
 protected:
  // A derived SetUp must call this before it creates a node of the family.
  void SetUp() override { ASSERT_TRUE(registerAnalyzeNodes(env.nodes, env.builtin)); }

  core::Value image(int w, int h, int channels, const Sample& sample = pattern) {
    return testing::imageValue(env, testing::makeImage(env.pool, w, h, channels, sample));
  }

  testing::NodeRun run(const std::string& typeId, const core::Value& input, const Params& params = {},
                       float scale = 1.0f) {
    testing::NodeRun r = testing::runNode(env, typeId, {input}, params, scale);
    EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    return r;
  }

  static double scalar(const testing::NodeRun& r, int index) {
    const double* v = r.output(index).getIf<double>();
    EXPECT_NE(v, nullptr) << "output " << index;
    // NaN equals nothing, so a later equality check on the fallback fails too.
    return v ? *v : std::nan("");
  }
  static core::Color colour(const testing::NodeRun& r, int index) {
    const core::Color* v = r.output(index).getIf<core::Color>();
    EXPECT_NE(v, nullptr) << "output " << index;
    return v ? *v : core::Color{};
  }
  static std::string text(const testing::NodeRun& r, int index) {
    const std::string* v = r.output(index).getIf<std::string>();
    EXPECT_NE(v, nullptr) << "output " << index;
    return v ? *v : std::string();
  }
  // The RGBA samples of a 4-channel output image in reading order; empty when
  // the output holds no image.
  static std::vector<float> imagePixels(const testing::NodeRun& r, int index = 0) {
    std::vector<float> out;
    const core::ImageBuffer* img = r.image(index);
    if (img == nullptr) return out;
    for (int y = 0; y < img->desc.height; ++y) {
      for (int x = 0; x < img->desc.width; ++x) {
        // Reads four channels whatever the image holds, hence the 4-channel precondition.
        for (int c = 0; c < 4; ++c) out.push_back(img->pixel(x, y, c));
      }
    }
    return out;
  }
  static core::Curve curve(const testing::NodeRun& r, int index) {
    const core::Curve* v = r.output(index).getIf<core::Curve>();
    EXPECT_NE(v, nullptr) << "output " << index;
    return v ? *v : core::Curve{};
  }

  testing::NodeTestEnv env;
};

}  // namespace velto::nodes::detail
