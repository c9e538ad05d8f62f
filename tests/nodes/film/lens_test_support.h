#pragma once

// What the tests of the vignette, lens, motion, halftone and dust nodes share:
// the registries with those node types, running one of them and comparing
// images.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/node_register_functions.h"
#include "tests/nodes/film/film_test_support.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail::lens_test {

using film_test::Params;
using testing::NodeRun;

struct LensEnv : testing::NodeTestEnv {
  LensEnv() { registerLensEffectNodes(*this); }

  static void registerLensEffectNodes(testing::NodeTestEnv& env) {
    registerVignetteNode(env.nodes, env.builtin);
    registerGateWeaveNode(env.nodes, env.builtin);
    registerLensDistortionNode(env.nodes, env.builtin);
    registerDirectionalBlurNode(env.nodes, env.builtin);
    registerLensFlareNode(env.nodes, env.builtin);
    registerHalftoneNode(env.nodes, env.builtin);
    registerDustScratchNode(env.nodes, env.builtin);
  }

  NodeRun run(std::string_view typeId, const core::ImageBuffer& image, const Params& params = {},
              float scale = 1.0f) {
    return testing::runNode(*this, typeId, {testing::imageValue(*this, image)}, params, scale);
  }
};

// Whether output 0 is the very input value: the same shared image, no copy.
inline bool passedThrough(const NodeRun& r) {
  return r.ctx->outputs.at(0).getIf<core::ImageBuffer>() != nullptr &&
         r.ctx->outputs.at(0).getIf<core::ImageBuffer>() == r.ctx->inputs.at(0).getIf<core::ImageBuffer>();
}

// Every sample of both images within `tolerance` (relative to max(1, |a|)).
inline void expectImagesNear(const core::ImageBuffer& a, const core::ImageBuffer& b, float tolerance) {
  ASSERT_EQ(a.desc.width, b.desc.width);
  ASSERT_EQ(a.desc.height, b.desc.height);
  ASSERT_EQ(a.desc.channels, b.desc.channels);
  int failures = 0;
  for (int y = 0; y < a.desc.height; ++y) {
    for (int x = 0; x < a.desc.width; ++x) {
      for (int c = 0; c < a.desc.channels; ++c) {
        const float va = a.pixel(x, y, c);
        const float vb = b.pixel(x, y, c);
        if (!(std::fabs(va - vb) <= tolerance * std::fmax(1.0f, std::fabs(va))) && failures++ < 5) {
          ADD_FAILURE() << "(" << x << ", " << y << ", " << c << "): " << va << " vs " << vb;
        }
      }
    }
  }
}

// Whether every sample is finite.
inline bool allFinite(const core::ImageBuffer& image) {
  for (int y = 0; y < image.desc.height; ++y) {
    for (int x = 0; x < image.desc.width; ++x) {
      for (int c = 0; c < image.desc.channels; ++c) {
        if (!std::isfinite(image.pixel(x, y, c))) return false;
      }
    }
  }
  return true;
}

}  // namespace velto::nodes::detail::lens_test
