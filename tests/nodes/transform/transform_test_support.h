#pragma once

// What the transform node tests share: a fixture with the family registered,
// generated images (sides not multiples of the tile) and exact comparisons
// against a reference given per pixel.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dense_image.h"
#include "core/image_buffer.h"
#include "core/value.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"

namespace velto::testing {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

// A deterministic pattern in [-0.2, 1.3): out-of-range values on purpose.
inline float pattern(int x, int y, int c) { return -0.2f + 1.5f * hashedUnit(x, y, c, 7); }

inline bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

class TransformNodeTest : public ::testing::Test {
 protected:
  TransformNodeTest();

  core::Value image(int width, int height, int channels,
                    const std::function<float(int, int, int)>& sample = pattern, std::string originPath = "");
  // An image of zeros, made without touching its samples.
  core::Value blank(int width, int height, int channels);

  NodeRun evaluate(std::string_view typeId, std::vector<core::Value> inputs, const Params& params = {},
                   float scale = 1.0f);

  static float pixelOf(const core::Value& value, int x, int y, int c);
  static std::vector<float> denseOf(const core::Value& value);

  // Every sample of `out` has the bits of expected(x, y, c); reports the first
  // that differs.
  static void expectPixels(const core::ImageBuffer& out, const std::function<float(int, int, int)>& expected);

  NodeTestEnv env;
};

}  // namespace velto::testing
