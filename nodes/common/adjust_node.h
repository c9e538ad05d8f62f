#pragma once

// What the colour adjustment nodes share: one image in, an image of the same
// shape out; neutral settings hand on the input value itself; the pixel work
// runs over the output's tiles with the per-pixel rule inlined, alpha of a
// four-channel image copied; a point margin of 0; a GPU path named by the node
// id that declines without a backend.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/image_buffer.h"
#include "core/rgba_lanes.h"
#include "core/type_registry.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node.h"
#include "runtime/node_descriptor.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

// The parameters of a node read with the alternative of their kind: a value
// held otherwise throws std::bad_variant_access out of evaluate.
inline double paramDouble(runtime::EvalContext& ctx, char const* key) { return std::get<double>(ctx.param(key)); }
inline float paramFloat(runtime::EvalContext& ctx, char const* key) {
  return static_cast<float>(std::get<double>(ctx.param(key)));
}
inline long long paramIndex(runtime::EvalContext& ctx, char const* key) {
  return std::get<long long>(ctx.param(key));
}

// v held to [0, 1] by comparisons, which vectorise; a NaN stays NaN.
inline float clampToUnit(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// The "strength" of a blending node held to [0, 1]; a NaN stays NaN, so
// `!(strength > 0)` catches it with 0 as a setting that changes nothing.
inline float paramStrength(runtime::EvalContext& ctx) { return clampToUnit(paramFloat(ctx, "strength")); }

// Output 0 set to input 0's value: the same shared image, no new tiles.
inline void passInputThrough(runtime::EvalContext& ctx) { ctx.setOutput(0, core::Value(ctx.input(0))); }

// A float slider of the adjustment panel.
inline runtime::ParamSpec adjustSlider(char const* key, char const* label, double value, double min, double max,
                                       char const* hint = "slider") {
  return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value,
                            .min = min, .max = max, .uiHint = hint};
}

// Registers an adjustment node: category "Adjust", one image in and one out.
template <class Node>
bool registerAdjustNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types, char const* typeId,
                        char const* displayName, char const* description, std::vector<runtime::ParamSpec> params,
                        runtime::NodeVersion version = {0, 1, 0}) {
  runtime::NodeDescriptor d;
  d.typeId = typeId;
  d.displayName = displayName;
  d.category = "Adjust";
  d.description = description;
  d.version = version;
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = std::move(params);
  return registry.registerNode(d, runtime::makeNodeFactory<Node>(d));
}

// Every colour sample of the input through fn(float) -> float, alpha copied;
// the output is published (mapInputSamples: over the input when it is this
// evaluation's alone). Stops with an error when the input holds no usable
// image or the output cannot be had.
template <class Fn>
void adjustSamples(runtime::EvalContext& ctx, runtime::NodeDescriptor const& descriptor, Fn const& fn) {
  mapInputSamples(ctx, descriptor, fn);
}

// The colour-triple rule from `src` into `out` of the same shape: each
// pixel's red, green and blue (a channel the image lacks read as 0) go through
// fn(float& r, float& g, float& b); the channels the image has are written
// back, alpha copied. The row loop is compiled per channel count with fn
// inlined. A row finisher, when given, runs on each finished row as
// rowEnd(channels, from, to, columns) (channels a std::integral_constant).
struct NoRowEnd {
  template <class Channels>
  void operator()(Channels, const float*, float*, std::size_t) const {}
};
template <class Fn, class RowEnd = NoRowEnd>
void mapTriples(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out, Fn const& fn,
                RowEnd const& rowEnd = {}) {
  static_assert(std::is_class_v<Fn>, "pass a lambda or functor");
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
        const float* in = src.tiles[tile.index]->data;
        const auto columns = static_cast<std::size_t>(tile.columns);
        for (int y = 0; y < tile.rows; ++y) {
          const float* __restrict from = in + tileOffset(0, y, N);
          float* __restrict to = tile.out + tileOffset(0, y, N);
          for (std::size_t x = 0; x < columns; ++x) {
            float r = from[x * N];
            float g = 0.0f;
            float b = 0.0f;
            if constexpr (N >= 2) g = from[x * N + 1];
            if constexpr (N >= 3) b = from[x * N + 2];
            fn(r, g, b);
            to[x * N] = r;
            if constexpr (N >= 2) to[x * N + 1] = g;
            if constexpr (N >= 3) to[x * N + 2] = b;
            if constexpr (N == 4) to[x * N + 3] = from[x * N + 3];
          }
          rowEnd(channels, from, to, columns);
        }
      });
    }
  });
}

// The red, green and blue samples of `columns` pixels of N interleaved
// samples as three rows (green and blue 0 where the pixel lacks them).
template <int N>
void spreadColourRow(const float* __restrict from, std::size_t columns, float* __restrict r, float* __restrict g,
                     float* __restrict b) {
  for (std::size_t x = 0; x < columns; ++x) {
    r[x] = from[x * N];
    g[x] = N >= 2 ? from[x * N + (N >= 2 ? 1 : 0)] : 0.0f;
    b[x] = N >= 3 ? from[x * N + (N >= 3 ? 2 : 0)] : 0.0f;
  }
}

// mapTriples for a rule written over whole rows: each tile row's red, green
// and blue (a channel the image lacks read as 0) are spread into three rows,
// rowFn(tile, y, r, g, b, columns) changes them in place (a loop over planar
// rows vectorises where a per-pixel rule with branches cannot), and the
// channels the image has are written back, alpha copied.
template <class RowFn>
void mapTripleRows(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                   RowFn const& rowFn) {
  static_assert(std::is_class_v<RowFn>, "pass a lambda or functor");
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
        float r[core::kTileSize];
        float g[core::kTileSize];
        float b[core::kTileSize];
        const float* in = src.tiles[tile.index]->data;
        const auto columns = static_cast<std::size_t>(tile.columns);
        for (int y = 0; y < tile.rows; ++y) {
          const float* __restrict from = in + tileOffset(0, y, N);
          float* __restrict to = tile.out + tileOffset(0, y, N);
          spreadColourRow<N>(from, columns, r, g, b);
          rowFn(tile, y, r, g, b, columns);
          if constexpr (N == 4) {
            core::writeRgbaRow(to, r, g, b, from, columns);
          } else {
            for (std::size_t x = 0; x < columns; ++x) {
              to[x * N] = r[x];
              if constexpr (N >= 2) to[x * N + 1] = g[x];
              if constexpr (N >= 3) to[x * N + 2] = b[x];
            }
          }
        }
      });
    }
  });
}

// map(ctx, src, out) from input 0 into a fresh output of its shape, whose
// tiles map overwrites (every sample inside the image), then published. Stops
// with an error when the input holds no usable image or the output cannot be
// had.
template <class Map>
void adjustImage(runtime::EvalContext& ctx, runtime::NodeDescriptor const& descriptor, Map const& map) {
  const core::ImageBuffer* src = requireImageInput(ctx, descriptor, 0);
  if (!src) return;
  std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor, src->desc, core::TileFill::ForOverwrite);
  if (!out) return;
  map(ctx, *src, *out);
  setImageOutput(ctx, descriptor, 0, std::move(*out));
}

// mapTriples from input 0 into a fresh output, which is published, as
// adjustImage does.
template <class Fn>
void adjustTriples(runtime::EvalContext& ctx, runtime::NodeDescriptor const& descriptor, Fn const& fn) {
  adjustImage(ctx, descriptor, [&fn](core::ComputeContext& c, core::ImageBuffer const& src, core::ImageBuffer& out) {
    mapTriples(c, src, out, fn);
  });
}

// The GPU path of an adjustment: on neutral settings the GPU input handed on
// (false for an image in memory), otherwise the kernel named by the node id.
inline bool adjustGpu(runtime::EvalContext& ctx, runtime::NodeDescriptor const& descriptor, bool neutral,
                      std::vector<float> const& uniforms) {
  if (neutral) return forwardGpuInput(ctx, 0);
  return runGpuNodeKernel(ctx, descriptor, descriptor.typeId.c_str(), uniforms);
}

// The base of the adjustment nodes: a point operation with a GPU path.
class AdjustNode : public runtime::INode {
 public:
  using INode::INode;
  bool supportsGpu() const override { return true; }
  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace velto::nodes::detail
