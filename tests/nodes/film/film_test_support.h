#pragma once

// What the film family's tests share: the registries with the family
// registered, test pictures and the sRGB tone the grain and looks judge by.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "runtime/node_register_functions.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail::film_test {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

struct FilmEnv : testing::NodeTestEnv {
  FilmEnv() {
    registerFilmGrainNode(nodes, builtin);
  }
};

// A picture with a bit of everything: dark, mid and bright tones, some
// negative and some above 1, smooth plus a step, distinct per channel; the
// fourth channel is an alpha ramp.
inline core::ImageBuffer testPicture(core::BufferPool& pool, int w, int h, int channels) {
  return testing::makeImage(pool, w, h, channels, [](int x, int y, int c) {
    if (c == 3) return static_cast<float>((x + 2 * y) % 97) / 96.0f;
    const float base = 0.5f + 0.45f * std::sin(0.05f * static_cast<float>(x) + 0.9f * static_cast<float>(c)) *
                                  std::cos(0.03f * static_cast<float>(y));
    const float step = (x / 37 + y / 29) % 3 == 0 ? 0.6f : 0.0f;
    return base + step - (c == 1 && x % 50 == 0 ? 0.7f : 0.0f);
  });
}

inline core::ImageBuffer greyPicture(core::BufferPool& pool, int w, int h, int channels, float v) {
  return testing::makeImage(pool, w, h, channels, [v](int, int, int c) { return c == 3 ? 0.25f : v; });
}

inline std::uint32_t bits(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

}  // namespace velto::nodes::detail::film_test
