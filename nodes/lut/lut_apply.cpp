// velto.lut.apply: every pixel's colour through a 3D LUT, on sRGB-encoded
// values (what most looks expect) or on the linear ones; alpha and further
// channels pass through. A point operation, so the engine may bake it.
#include <bit>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/lut/lut_apply.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

std::vector<float> packLutApplyWords(std::int32_t lutSize, bool linear) {
  return {std::bit_cast<float>(static_cast<std::uint32_t>(lutSize)),
          std::bit_cast<float>(static_cast<std::uint32_t>(linear ? 1 : 0))};
}

namespace {

// The LUT on every pixel of one row, `Channels` samples a pixel.
template <int Channels, bool Linear>
void applyLutRow(const core::Lut3d& lut, const float* __restrict from, float* __restrict to, int columns) {
  const float* table = lut.data.data();
  const int size = lut.size;
  for (int x = 0; x < columns; ++x, from += Channels, to += Channels) {
    if constexpr (Linear) {
      core::sampleCompleteLut(table, size, from[0], from[1], from[2], to);
    } else {
      float e[3];
      for (int c = 0; c < 3; ++c) {
        const float v = encodeSrgbMirrored(from[c]);
        e[c] = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
      }
      float out[3];
      core::sampleCompleteLut(table, size, e[0], e[1], e[2], out);
      for (int c = 0; c < 3; ++c) to[c] = decodeSrgbMirrored(out[c]);
    }
    if constexpr (Channels == 4) to[3] = from[3];
  }
}

template <int Channels, bool Linear>
void applyLut(runtime::EvalContext& ctx, const core::ImageBuffer& src, const core::Lut3d& lut, core::ImageBuffer& out) {
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    const float* in = src.tiles[tile.index]->data;
    for (int y = 0; y < tile.rows; ++y) {
      applyLutRow<Channels, Linear>(lut, in + tileOffset(0, y, Channels), tile.out + tileOffset(0, y, Channels),
                                    tile.columns);
    }
  });
}

class LutApplyNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const core::Lut3d* lut = requireLutInput(ctx, descriptor(), 1);
    if (!lut) return;
    const bool linear = std::get<long long>(ctx.param("domain")) != 0;
    const int channels = src->desc.channels;
    // Grey and grey-with-alpha images carry no colour to map.
    if (channels < 3) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    if (channels == 3) {
      linear ? applyLut<3, true>(ctx, *src, *lut, *out) : applyLut<3, false>(ctx, *src, *lut, *out);
    } else {
      linear ? applyLut<4, true>(ctx, *src, *lut, *out) : applyLut<4, false>(ctx, *src, *lut, *out);
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    if (ctx.gpuBackend() == nullptr) return false;
    const core::Lut3d* lut = ctx.input(1).getIf<core::Lut3d>();
    if (lut == nullptr || lut->data.empty()) return false;
    const std::vector<float> words = packLutApplyWords(lut->size, std::get<long long>(ctx.param("domain")) != 0);
    return runGpuNodeKernel(ctx, descriptor(), "velto.lut.apply", words, nullptr, 0, lut->data.data(),
                            lut->data.size());
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerLutApplyNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.lut.apply";
  d.displayName = "LUT anwenden";
  d.category = "LUT";
  d.description =
      "Wendet eine 3D-Farbtabelle auf das Bild an, wahlweise auf sRGB-kodierte oder direkt auf lineare Werte, "
      "reale .cube-Looks erwarten meist kodierte Eingaben. Alpha bleibt unangetastet.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}, {"lut", types.lut.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {{.key = "domain", .label = "Bereich", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
               .enumLabels = {"sRGB-kodiert", "Linear"}}};
  return registry.registerNode(d, runtime::makeNodeFactory<LutApplyNode>(d));
}

}  // namespace velto::nodes::detail
