// velto.channel.split: the first four channels of an image as four
// one-channel images r, g, b, a. Missing colour channels come out 0, a missing
// alpha 1; samples are copied bit for bit.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/gpu_image.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr int kOutputs = 4;
constexpr char kKernel[] = "velto.channel.split";

// One tile row of a split of pixels of N samples: channel c into planes[c]
// for c < N, the fill (0, alpha 1) into the planes the source lacks.
template <int N>
inline void splitRow(const float* __restrict from, float* __restrict r, float* __restrict g, float* __restrict b,
                     float* __restrict a, std::size_t columns) {
  for (std::size_t x = 0; x < columns; ++x) {
    if constexpr (N >= 1) r[x] = from[x * N];
    if constexpr (N >= 2) g[x] = from[x * N + 1];
    if constexpr (N >= 3) b[x] = from[x * N + 2];
    if constexpr (N >= 4) a[x] = from[x * N + 3];
  }
  if constexpr (N < 1) std::fill(r, r + columns, 0.0f);
  if constexpr (N < 2) std::fill(g, g + columns, 0.0f);
  if constexpr (N < 3) std::fill(b, b + columns, 0.0f);
  if constexpr (N < 4) std::fill(a, a + columns, 1.0f);
}

// The four planes of `src` in one pass over its tiles: each source tile is
// read once, its tile of every plane written from it. Every plane sample
// inside the image is written, so the planes may come without the zero fill.
void splitPlanes(runtime::EvalContext& ctx, const core::ImageBuffer& src,
                 std::array<std::optional<core::ImageBuffer>, kOutputs>& outs) {
  // The loop zeroes the first plane's tiles a cancelled run skipped; the
  // other planes' tiles are zeroed here from the same record.
  const std::size_t tileCount = outs[0]->tiles.size();
  const std::unique_ptr<bool[]> reached(new bool[tileCount]());
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    forEachOutputTile(ctx, *outs[0], [&](const TileSpan& tile) {
      if (tile.index < tileCount) reached[tile.index] = true;
      float* planes[kOutputs];
      planes[0] = tile.out;
      for (int k = 1; k < kOutputs; ++k) planes[k] = outs[k]->mutableTile(tile.tx, tile.ty)->mutableData();
      const float* in = N >= 1 ? src.tiles[tile.index]->data : nullptr;
      const auto columns = static_cast<std::size_t>(tile.columns);
      for (int y = 0; y < tile.rows; ++y) {
        const std::size_t row = tileOffset(0, y, 1);
        splitRow<N>(N >= 1 ? in + tileOffset(0, y, N) : nullptr, planes[0] + row, planes[1] + row, planes[2] + row,
                    planes[3] + row, columns);
      }
    });
  });
  for (int k = 1; k < kOutputs; ++k) zeroTilesNotReached(*outs[k], reached.get());
}

class SplitNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    core::ImageDesc desc = src->desc;
    desc.channels = 1;
    std::array<std::optional<core::ImageBuffer>, kOutputs> outs;
    for (auto& out : outs) {
      out = makeOutputImage(ctx, descriptor(), desc, core::TileFill::ForOverwrite);
      if (!out) return;
    }
    splitPlanes(ctx, *src, outs);
    for (int c = 0; c < kOutputs; ++c) setImageOutput(ctx, descriptor(), c, std::move(*outs[c]));
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    runtime::GpuBackend* backend = ctx.gpuBackend();
    if (backend == nullptr || ctx.isCancelled()) return false;
    const core::GpuImage input = gpuImageInput(ctx, 0, true);
    if (input.empty()) return false;
    const core::GpuImage::State& shape = *input.state;
    core::GpuImage planes[kOutputs];
    for (int c = 0; c < kOutputs; ++c) {
      planes[c] = backend->createImage(shape.width, shape.height, 1, shape.floatSamples != 0);
      if (planes[c].empty()) return false;
      const std::vector<float> uniforms = {std::bit_cast<float>(std::int32_t{c})};
      runtime::KernelInputs none;
      if (!backend->runKernelInto(kKernel, sizeof(kKernel) - 1, input, planes[c], &uniforms, none)) return false;
    }
    const core::TypeRef type = ctx.types().findById(descriptor().outputs[0].type);
    for (int c = 0; c < kOutputs; ++c) ctx.setOutput(c, core::makeValue<core::GpuImage>(type, std::move(planes[c])));
    return true;
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerSplitNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.channel.split";
  d.displayName = "Kanäle trennen";
  d.category = "Channel";
  d.description =
      "Zerlegt ein Bild in seine einzelnen Kanäle (R, G, B, A). Damit lässt sich jeder Kanal unabhängig "
      "bearbeiten, bevor man sie mit Merge Channels wieder zusammenführt.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"r", types.image.id, false},
               {"g", types.image.id, false},
               {"b", types.image.id, false},
               {"a", types.image.id, false}};
  return registry.registerNode(d, runtime::makeNodeFactory<SplitNode>(d));
}

}  // namespace velto::nodes::detail
