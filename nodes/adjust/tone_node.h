#pragma once

// What the tone and local tone nodes share: the register functions the two
// group lists call, a point-operation base without a GPU path, and the
// luminance of a pixel's sRGB-encoded colour that the threshold, automatic
// threshold and shadow/highlight nodes compare or blur.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/color/cube_root_lanes.h"
#include "core/color/srgb_row_transfer.h"
#include "core/color/srgb_transfer.h"
#include "core/type_registry.h"
#include "nodes/filter/filter_lanes.h"
#include "runtime/node.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

// Called in this order by registerToneNodes.
bool registerBrightnessNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerLevelsNodeAdjust(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerThresholdNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerPosterizeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerAutoThresholdNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
// Called in this order by registerLocalToneNodes.
bool registerShadowHighlightNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerGradationNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerFlatFieldNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);

// A point operation that runs on the CPU only: margin 0 for every setting.
class CpuPointNode : public runtime::INode {
 public:
  using INode::INode;
  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

// Rec. 709 weights of the encoded red, green and blue.
inline constexpr float kLuminanceWeights[3] = {0.2126f, 0.7152f, 0.0722f};

// The weighted encoded red, green and blue of one pixel of N samples. A
// channel the image lacks is taken from channel 0 (so a grey image's
// luminance is its encoded value, and a two-channel image reads its first
// channel as blue too); alpha never counts.
template <int N>
inline float encodedLuminance(const float* pixel) {
  const float r = encodeSrgbMirrored(pixel[0]);
  float g = r;
  float b = r;
  if constexpr (N >= 2) g = encodeSrgbMirrored(pixel[1]);
  if constexpr (N >= 3) b = encodeSrgbMirrored(pixel[2]);
  return kLuminanceWeights[0] * r + kLuminanceWeights[1] * g + kLuminanceWeights[2] * b;
}

// encodedLuminance of `columns` (at most one tile row, 256) pixels of N
// samples into `to`, bit for bit: the row is encoded at once by the row
// encoder and weighted.
template <int N>
inline void encodedLuminanceRow(const float* __restrict from, float* __restrict to, int columns) {
  const auto pixels = static_cast<std::size_t>(columns);
  if constexpr (N == 4) {
    // Alpha never counts: the colours are encoded and weighted together.
    encodeSrgbMirroredWeightedRow(from, to, pixels, kLuminanceWeights);
  } else {
    float encoded[256 * N];
    encodeSrgbMirroredRow(from, encoded, pixels * N);
    for (std::size_t x = 0; x < pixels; ++x) {
      const float* e = encoded + x * N;
      const float r = e[0];
      float g = r;
      float b = r;
      if constexpr (N >= 2) g = e[1];
      if constexpr (N >= 3) b = e[2];
      to[x] = kLuminanceWeights[0] * r + kLuminanceWeights[1] * g + kLuminanceWeights[2] * b;
    }
  }
}

// One pixel of a binarising node: v in every colour channel, alpha copied.
template <int N>
inline void writeBinaryPixel(const float* __restrict from, float* __restrict to, float v) {
#pragma GCC unroll 4
  for (int c = 0; c < (N < 3 ? N : 3); ++c) to[c] = v;
  if constexpr (N == 4) to[3] = from[3];
}

// writeBinaryPixel for `columns` pixels of a row, pixel x taking values[x].
template <int N>
inline void writeBinaryRow(const float* __restrict from, float* __restrict to, const float* __restrict values,
                           int columns) {
  int x = 0;
  if constexpr (N == 4) {
    // Two pixels per eight lanes: each pixel's value spread over its colours,
    // its alpha taken as it stands.
    using Indices = std::int32_t __attribute__((vector_size(32)));
    const Indices alpha = {0, 0, 0, -1, 0, 0, 0, -1};
    for (; x + 8 <= columns; x += 8) {
      const Lanes v = loadLanes(values + x);
#pragma GCC unroll 4
      for (int pair = 0; pair < 4; ++pair) {
        const std::size_t at = static_cast<std::size_t>(x + 2 * pair) * 4;
        const Indices spread = Indices{0, 0, 0, 0, 1, 1, 1, 1} + 2 * pair;
        storeLanes(to + at, alpha ? loadLanes(from + at) : core::shuffleLanes(v, spread));
      }
    }
  }
  for (; x < columns; ++x) writeBinaryPixel<N>(from + x * N, to + x * N, values[x]);
}

}  // namespace velto::nodes::detail
