// velto.blend.mix: a blend image composited over a base image with one of the
// 21 blend modes, mixed with the base by an opacity (optionally weighted by
// the blend image's alpha). The modes work on sRGB-encoded values; the output
// has the base's size and channels, and a blend image of another size is
// anchored at the top left corner.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nodes/basic/blend_modes.h"
#include "nodes/basic/pixel_math.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kMix = "mix";
constexpr std::string_view kMode = "mode";
constexpr std::string_view kUseLayerAlpha = "useLayerAlpha";

constexpr int kBaseInput = 0;
constexpr int kBlendInput = 1;

// What one mix evaluation fixes before its tile loop.
struct MixPlan {
  MixBlendRowFn blendRow = nullptr;
  float opacity = 1.0f;
  bool useLayerAlpha = false;
  const core::ImageBuffer* blend = nullptr;
};

// One tile row's working samples: three per pixel whatever the channel count
// (colours an image lacks stay 0, as mixPixel counts them), so one blend row
// function serves every count.
struct MixRowBuffers {
  float base[3 * core::kTileSize] = {};
  float blend[3 * core::kTileSize] = {};
  float weight[3 * core::kTileSize] = {};
  float mixed[3 * core::kTileSize] = {};
};

// One output tile of a base with N channels, row by row, with the results of
// mixPixel. Each row runs in passes: the display encoding of base and blend
// (libm pow, scalar), the weight of each pixel, the blend mode (vectorised
// where the mode allows), and the decoding. Pixels past the blend image's
// edge form their own span instead of being tested one by one.
template <int N>
void mixTile(const MixPlan& plan, const TileSpan& tile, const float* base) {
  constexpr std::size_t kColours = static_cast<std::size_t>(std::min(N, 3));
  const core::ImageBuffer& blend = *plan.blend;
  const int blendCount = blend.desc.channels;
  const auto stride = static_cast<std::size_t>(blendCount);
  const bool hasBlendTile = tile.tx < blend.tilesAcross() && tile.ty < blend.tilesDown();
  const float* blendTile = hasBlendTile ? blend.tile(tile.tx, tile.ty)->data : nullptr;
  const auto columns = static_cast<std::size_t>(tile.columns);
  MixRowBuffers row;
  for (int y = 0; y < tile.rows; ++y) {
    const float* from = base + tileOffset(0, y, N);
    float* to = tile.out + tileOffset(0, y, N);
    const float* over = blendTile != nullptr ? blendTile + tileOffset(0, y, blendCount) : nullptr;
    const auto reach = static_cast<std::size_t>(hasBlendTile && tile.y0 + y < blend.desc.height
                                                    ? std::clamp(blend.desc.width - tile.x0, 0, tile.columns)
                                                    : 0);
    const std::size_t blendColours = std::min(kColours, stride);
    for (std::size_t c = 0; c < kColours; ++c) {
      const std::size_t inside = c < blendColours ? reach : 0;
      for (std::size_t x = 0; x < columns; ++x) row.base[3 * x + c] = mixEncode(from[x * N + c]);
      for (std::size_t x = 0; x < inside; ++x) row.blend[3 * x + c] = mixEncode(over[x * stride + c]);
      for (std::size_t x = inside; x < columns; ++x) row.blend[3 * x + c] = 0.0f;
    }
    if (plan.useLayerAlpha) {
      // The blend's alpha (opaque without one), transparent past its edge.
      const auto weigh = [&](std::size_t x, float layerAlpha) {
        const float m = layerAlpha * plan.opacity;
        row.weight[3 * x] = row.weight[3 * x + 1] = row.weight[3 * x + 2] = m;
      };
      if (blendCount >= 4) {
        for (std::size_t x = 0; x < reach; ++x) weigh(x, over[x * stride + 3]);
      } else {
        for (std::size_t x = 0; x < reach; ++x) weigh(x, 1.0f);
      }
      for (std::size_t x = reach; x < columns; ++x) weigh(x, 0.0f);
    } else if (y == 0) {
      std::fill(row.weight, row.weight + 3 * columns, plan.opacity);
    }
    plan.blendRow(row.base, row.blend, row.weight, row.mixed, 3 * columns);
    for (std::size_t c = 0; c < kColours; ++c) {
      for (std::size_t x = 0; x < columns; ++x) to[x * N + c] = mixDecode(row.mixed[3 * x + c]);
    }
    if constexpr (N == 4) {
      if (plan.useLayerAlpha) {
        for (std::size_t x = 0; x < columns; ++x) {
          const float m = row.weight[3 * x];
          to[x * N + 3] = std::fma(from[x * N + 3], 1.0f - m, m);
        }
      } else {
        for (std::size_t x = 0; x < columns; ++x) to[x * N + 3] = from[x * N + 3];
      }
    }
  }
}

class MixNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double mix = std::get<double>(ctx.param(kMix));
    if (mix <= 0.0) {
      ctx.setOutput(0, core::Value(ctx.input(kBaseInput)));
      return;
    }
    const long long mode = std::get<long long>(ctx.param(kMode));
    const bool useLayerAlpha = std::get<bool>(ctx.param(kUseLayerAlpha));
    const core::ImageBuffer* base = requireImageInput(ctx, descriptor(), kBaseInput);
    const core::ImageBuffer* blend = base ? requireImageInput(ctx, descriptor(), kBlendInput) : nullptr;
    if (!base || !blend) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), base->desc);
    if (!out) return;

    MixPlan plan;
    plan.blendRow = mixBlendRowFor(mode);
    plan.opacity = static_cast<float>(mix);
    plan.useLayerAlpha = useLayerAlpha;
    plan.blend = blend;

    // Both images share the tile grid from the origin, so the blend samples of
    // an output tile lie in the blend tile of the same column and row, where
    // that exists.
    withChannelCount(base->desc.channels, [&](auto channels) {
      forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
        mixTile<decltype(channels)::value>(plan, tile, base->tiles[tile.index]->data);
      });
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    const double mix = std::get<double>(ctx.param(kMix));
    if (mix <= 0.0) return forwardGpuInput(ctx, kBaseInput);
    const std::optional<ImageShape> base = usableImageShape(ctx.input(kBaseInput));
    const std::optional<ImageShape> blend = usableImageShape(ctx.input(kBlendInput));
    if (!base || !blend || !base->sameSize(*blend)) return false;
    const long long mode = std::get<long long>(ctx.param(kMode));
    if (mode >= kFirstNonSeparableMode && mode < kBlendModeCount) return false;  // CPU only
    const std::vector<float> uniforms = {
        std::bit_cast<float>(static_cast<std::int32_t>(mode)),
        static_cast<float>(mix),
        std::bit_cast<float>(std::int32_t{std::get<bool>(ctx.param(kUseLayerAlpha)) ? 1 : 0}),
        std::bit_cast<float>(std::int32_t{blend->channels}),
    };
    const std::uint32_t extraInputs[] = {kBlendInput};
    return runGpuNodeKernel(ctx, descriptor(), "velto.blend.mix", uniforms, extraInputs, 1);
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerMixNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.blend.mix";
  d.displayName = "Überblenden";
  d.category = "Blend";
  d.description =
      "Mischt zwei Bilder (base unten, blend oben) mit einem von 21 Überblendungsmodi und Deckkraft. Der "
      "Standardweg für Ebenen-artiges Compositing.";
  d.version = {0, 3, 0};
  d.inputs = {{"base", types.image.id, false}, {"blend", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = std::string(kMix), .label = "Deckkraft", .kind = runtime::ParamKind::Float, .defaultValue = 1.0,
       .min = 0.0, .max = 1.0, .uiHint = "slider"},
      {.key = std::string(kMode), .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = std::vector<std::string>(kBlendModeLabels.begin(), kBlendModeLabels.end())},
      {.key = std::string(kUseLayerAlpha), .label = "Alpha der Ebene verwenden", .kind = runtime::ParamKind::Bool,
       .defaultValue = false, .uiHint = "checkbox"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<MixNode>(d));
}

}  // namespace velto::nodes::detail
