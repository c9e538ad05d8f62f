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
#include "core/rgba_lanes.h"
#include "nodes/basic/curve_table.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr int kCurveInput = 1;

#if defined(__AVX2__) && defined(__FMA__)
// The first `pixels` (a multiple of eight) RGBA pixels of a row, eight at a
// time in registers with alpha passing through the transposes: every index
// and fraction of the row first, then the lookups, so that the loads of many
// groups are in flight at once. A row is 4 KiB, where the processor's own
// prefetching starts anew: the row below, `next` (null for none), and the
// output row below are asked for during the lookups, two cache lines a group
// each.
void curveApplyRgbaLanes(const CurveSteps& steps, const float* __restrict from, float* __restrict to,
                         std::size_t pixels, RowLookups& row, const float* next) {
  constexpr std::size_t kRow = core::kTileSize;
  for (std::size_t x = 0; x < pixels; x += 8) {
    const core::RgbaEight p(from + 4 * x);
    curveIndexAndFraction(p.r, row.index + x, row.fraction + x);
    curveIndexAndFraction(p.g, row.index + kRow + x, row.fraction + kRow + x);
    curveIndexAndFraction(p.b, row.index + 2 * kRow + x, row.fraction + 2 * kRow + x);
  }
  const float* entries = steps.entries.data();
  for (std::size_t x = 0; x < pixels; x += 8) {
    if (next != nullptr) {
      __builtin_prefetch(next + 4 * x);
      __builtin_prefetch(next + 4 * x + 16);
      __builtin_prefetch(to + 4 * (kRow + x), 1);
      __builtin_prefetch(to + 4 * (kRow + x) + 16, 1);
    }
    core::RgbaEight p(from + 4 * x);
    p.r = curveLookUp(entries, row.index + x, row.fraction + x);
    p.g = curveLookUp(entries, row.index + kRow + x, row.fraction + kRow + x);
    p.b = curveLookUp(entries, row.index + 2 * kRow + x, row.fraction + 2 * kRow + x);
    p.store(to + 4 * x);
  }
}
#endif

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
    // Whole rows through the table, eight samples at a time; alpha of four
    // channels passes as it stands (four-channel rows go eight pixels at a
    // time in registers where the processor has the lanes).
    const CurveSteps steps = curveSteps(table.data(), table.size());
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) {
        forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
          const float* in = src->tiles[tile.index]->data;
          const auto columns = static_cast<std::size_t>(tile.columns);
#if defined(__AVX2__) && defined(__FMA__)
          RowLookups lookups;
#endif
          for (int y = 0; y < tile.rows; ++y) {
            const float* from = in + tileOffset(0, y, N);
            float* to = tile.out + tileOffset(0, y, N);
            if constexpr (N == 4) {
              std::size_t inLanes = 0;  // pixels taken eight at a time in registers
#if defined(__AVX2__) && defined(__FMA__)
              inLanes = columns & ~std::size_t{7};
              if (inLanes > 0) {
                const float* next = y + 1 < tile.rows ? from + tileOffset(0, 1, N) : nullptr;
                curveApplyRgbaLanes(steps, from, to, inLanes, lookups, next);
              }
#endif
              // The rest of the row alpha included, then alpha copied back.
              lookupCurveStepsRow(steps, from + 4 * inLanes, to + 4 * inLanes, 4 * (columns - inLanes));
              for (std::size_t x = inLanes; x < columns; ++x) to[x * 4 + 3] = from[x * 4 + 3];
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
