#pragma once

// Single pixels through the film and look nodes: the tests compare a node's
// output for one pixel with a value worked out by hand.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/node_test_support.h"

namespace velto::testing {

using FilmParams = std::vector<std::pair<std::string, runtime::ParamValue>>;
using Rgb = std::array<float, 3>;

inline Rgb grey(float v) { return {v, v, v}; }

// A row of pixels, each given by its channel values.
inline core::Value pixelRow(NodeTestEnv& env, const std::vector<std::vector<float>>& values, int channels) {
  return imageValue(env, makeImage(env.pool, static_cast<int>(values.size()), 1, channels, [&](int x, int, int c) {
                      return values[static_cast<std::size_t>(x)][static_cast<std::size_t>(c)];
                    }));
}

// One RGB pixel through a node; the output pixel's colour.
inline Rgb runPixel(NodeTestEnv& env, std::string_view type, const Rgb& rgb, const FilmParams& params = {}) {
  const NodeRun r = runNode(env, type, {pixelRow(env, {{rgb[0], rgb[1], rgb[2]}}, 3)}, params);
  const core::ImageBuffer* out = r.image();
  if (out == nullptr) {
    ADD_FAILURE() << "no image from " << type;
    return {};
  }
  return {out->pixel(0, 0, 0), out->pixel(0, 0, 1), out->pixel(0, 0, 2)};
}

inline void expectRgb(const Rgb& got, const Rgb& want, float tolerance) {
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << "channel " << c;
}

// A 300 × 260 RGBA image (edge tiles on both axes) of varied colours and alpha.
inline core::ImageBuffer edgeTileImage(NodeTestEnv& env) {
  return makeImage(env.pool, 300, 260, 4, [](int x, int y, int c) {
    return c == 3 ? 0.001f * static_cast<float>(x + y)
                  : 0.05f + 0.9f * static_cast<float>((x * 7 + y * 3 + c * 11) % 97) / 97.0f;
  });
}

// Pixels of edgeTileImage in each of its four tiles.
inline const std::pair<int, int> kEdgeTilePixels[] = {{0, 0}, {299, 259}, {256, 10}, {17, 258}};

}  // namespace velto::testing
