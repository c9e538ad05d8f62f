// velto.curve.apply: the colour channels of an image mapped through a curve
// input (sampled once into a table); alpha of a four-channel image passes.
// Samples outside [0, 1] are clamped by the table lookup.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/curve.h"
#include "nodes/basic/curve_table.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr int kCurveInput = 1;

class CurveApplyNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const core::Curve* curve = requireCurveInput(ctx, descriptor(), kCurveInput);
    if (!curve) return;
    const std::vector<float> table = sampleCurveTable(*curve);
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    // Whole rows through the table (alpha of four channels copied): the
    // lookups run eight at a time.
    const CurveSteps steps = curveSteps(table.data(), table.size());
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) {
        forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
          const float* in = src->tiles[tile.index]->data;
          const auto columns = static_cast<std::size_t>(tile.columns);
          for (int y = 0; y < tile.rows; ++y) {
            const float* from = in + tileOffset(0, y, N);
            float* to = tile.out + tileOffset(0, y, N);
            if constexpr (N == 4) {
              lookupCurveStepsRgbaRow(steps, from, to, columns);
            } else {
              lookupCurveStepsRow(steps, from, to, columns * N);
            }
          }
        });
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    const core::Curve* curve = ctx.input(kCurveInput).getIf<core::Curve>();
    if (curve == nullptr) return false;
    const std::vector<float> table = sampleCurveTable(*curve);
    const std::vector<float> uniforms = {std::bit_cast<float>(static_cast<std::int32_t>(kCurveTableSize))};
    return runGpuNodeKernel(ctx, descriptor(), "velto.curve.apply", uniforms, nullptr, 0, table.data(), table.size());
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerCurveApplyNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.curve.apply";
  d.displayName = "Kurve anwenden";
  d.category = "Curve";
  d.description =
      "Wendet eine Transferkurve auf Rot, Grün und Blau des Bildes an, Alpha bleibt unangetastet. Werte außerhalb "
      "des Kurven-Wertebereichs [0,1] werden dabei bewusst geklemmt.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}, {"curve", types.curve.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  return registry.registerNode(d, runtime::makeNodeFactory<CurveApplyNode>(d));
}

}  // namespace velto::nodes::detail
