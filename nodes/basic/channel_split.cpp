// velto.channel.split: the first four channels of an image as four
// one-channel images r, g, b, a. Missing colour channels come out 0, a missing
// alpha 1; samples are copied bit for bit.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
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

// Output `channel` of a split of `src` into `out`: a copy of that channel, or
// the fill where the source has none.
void splitChannel(runtime::EvalContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out, int channel) {
  const float fill = channel == 3 ? 1.0f : 0.0f;
  if (channel >= src.desc.channels) {
    forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
      for (int y = 0; y < tile.rows; ++y) {
        float* to = tile.out + tileOffset(0, y, 1);
        std::fill(to, to + tile.columns, fill);
      }
    });
    return;
  }
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
      const float* in = src.tiles[tile.index]->data + channel;
      const auto columns = static_cast<std::size_t>(tile.columns);
      for (int y = 0; y < tile.rows; ++y) {
        const float* __restrict from = in + tileOffset(0, y, N);
        float* __restrict to = tile.out + tileOffset(0, y, 1);
        for (std::size_t x = 0; x < columns; ++x) to[x] = from[x * N];
      }
    });
  });
}

class SplitNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    core::ImageDesc desc = src->desc;
    desc.channels = 1;
    for (int c = 0; c < kOutputs; ++c) {
      std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), desc);
      if (!out) return;
      splitChannel(ctx, *src, *out, c);
      setImageOutput(ctx, descriptor(), c, std::move(*out));
    }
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
