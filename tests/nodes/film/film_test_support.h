#pragma once

// What the film family's tests share: the registries with the family
// registered, test pictures and the sRGB tone the grain and looks judge by.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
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
    registerFilmLookNode(nodes, builtin);
    registerHalationNode(nodes, builtin);
    registerClarityDetailNode(nodes, builtin);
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

// A node's margin for parameters at a render scale.
inline std::optional<int> margin(testing::NodeTestEnv& env, std::string_view typeId, const Params& params,
                                 float scale) {
  const std::unique_ptr<runtime::INode> node = env.createNode(typeId);
  testing::TestEvalContext values(env, node->descriptor());
  for (const auto& [key, value] : params) values.setParam(key, value);
  return node->margin(runtime::ParamView{&node->descriptor(), &values.params, scale});
}

// The grain application of one sample as specified, in single precision:
// tone from the sRGB-encoded colour (channel 0 standing in for missing ones),
// weighted by mode, n0 + cg (nc − n0) of the field.
inline float grainedSample(const core::ImageBuffer& in, const core::ImageBuffer& field, int x, int y, int c,
                           float amount, long long mode, float cg, float strength) {
  const int n = in.desc.channels;
  const int gc = std::min(n, 3);
  if (c >= gc) return in.pixel(x, y, c);
  const float r = in.pixel(x, y, 0);
  const float g = gc >= 2 ? in.pixel(x, y, 1) : r;
  const float b = gc >= 3 ? in.pixel(x, y, 2) : r;
  const float l = 0.2126f * encodeSrgbMirrored(r) + 0.7152f * encodeSrgbMirrored(g) + 0.0722f * encodeSrgbMirrored(b);
  float w = 1.0f;
  if (mode == 1) w = 4.0f * l * (1.0f - l);
  if (mode == 2) w = (1.0f - l) * (1.0f - l);
  if (mode == 3) w = l * l;
  const float n0 = field.pixel(x, y, 0);
  const float q = n0 + cg * (field.pixel(x, y, c) - n0);
  return in.pixel(x, y, c) + amount * w * q * strength * 0.25f;
}

inline std::uint32_t bits(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

}  // namespace velto::nodes::detail::film_test
