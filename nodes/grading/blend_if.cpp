// velto.blend.blendif: a layer over a base image, hidden where the layer's own
// colours or those of the base fall outside per-channel ranges (grey, red,
// green, blue; four handles each on a 0..255 scale). A second output gives
// the range visibility alone as a mask.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/grading/color_pixels.h"
#include "nodes/grading/grading_point_node.h"
#include "nodes/grading/qualifier_masks.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

std::string blendIfParamKey(bool thisLayer, int channel, int handle) {
  return std::string(kBlendIfLayerWords[thisLayer ? 0 : 1]) + kBlendIfChannelWords[static_cast<std::size_t>(channel)] +
         kBlendIfHandleWords[static_cast<std::size_t>(handle)];
}

std::vector<float> blendIfGpuWords(BlendIfParams const& params, float opacity, bool useLayerAlpha,
                                   std::int32_t selector, std::int32_t layerChannels) {
  auto bits = [](std::int32_t v) { return std::bit_cast<float>(v); };
  std::vector<float> words;
  words.reserve(48);
  for (auto const* ranges : {&params.thisRanges, &params.underRanges}) {
    for (BlendIfRange const& r : *ranges) words.insert(words.end(), {r.black, r.splitBlack, r.splitWhite, r.white});
  }
  for (auto const* ranges : {&params.thisRanges, &params.underRanges}) {
    for (BlendIfRange const& r : *ranges) words.push_back(bits(r.isDefault() ? 0 : 1));
  }
  words.push_back(bits(params.linear ? 1 : 0));
  words.push_back(bits(params.active ? 1 : 0));
  words.push_back(opacity);
  words.push_back(bits(useLayerAlpha ? 1 : 0));
  words.push_back(bits(selector));
  words.push_back(bits(layerChannels));
  words.push_back(0.0f);
  words.push_back(0.0f);
  return words;
}

namespace {

constexpr int kBaseInput = 0;
constexpr int kLayerInput = 1;

BlendIfRange readBlendIfRange(runtime::EvalContext& ctx, bool thisLayer, int channel) {
  float h[4];
  for (int handle = 0; handle < 4; ++handle) {
    h[handle] = static_cast<float>(std::get<double>(ctx.param(blendIfParamKey(thisLayer, channel, handle))));
  }
  BlendIfRange r{h[0], h[1], h[2], h[3]};
  r.splitBlack = std::max(r.splitBlack, r.black);
  r.splitWhite = std::max(r.splitWhite, r.splitBlack);
  r.white = std::max(r.white, r.splitWhite);
  return r;
}

BlendIfParams readBlendIfParams(runtime::EvalContext& ctx) {
  BlendIfParams p;
  for (int channel = 0; channel < 4; ++channel) {
    p.thisRanges[static_cast<std::size_t>(channel)] = readBlendIfRange(ctx, true, channel);
    p.underRanges[static_cast<std::size_t>(channel)] = readBlendIfRange(ctx, false, channel);
  }
  p.linear = std::get<long long>(ctx.param("encoding")) == 1;
  for (int channel = 0; channel < 4; ++channel) {
    p.active = p.active || !p.thisRanges[static_cast<std::size_t>(channel)].isDefault() ||
               !p.underRanges[static_cast<std::size_t>(channel)].isDefault();
  }
  return p;
}

// The 0..255 value a range compares: channel 0 grey, 1 to 3 red, green, blue.
inline float blendIfChannelValue(BlendIfParams const& p, ColorTriple const& rgb, int channel) {
  auto scaled = [&](float x) { return unitOrZero(p.linear ? x : encodeSrgbMirrored(x)) * 255.0f; };
  if (channel > 0) return scaled(rgb[static_cast<std::size_t>(channel - 1)]);
  return 0.299f * scaled(rgb[0]) + 0.587f * scaled(rgb[1]) + 0.114f * scaled(rgb[2]);
}

// The visibility of one colour under four ranges; ranges at their default
// let everything through and are skipped.
inline float blendIfWeight(BlendIfParams const& p, std::array<BlendIfRange, 4> const& ranges,
                           ColorTriple const& rgb) {
  float weight = 1.0f;
  for (int k = 0; k < 4; ++k) {
    BlendIfRange const& r = ranges[static_cast<std::size_t>(k)];
    if (r.isDefault()) continue;
    float const v = std::min(blendIfChannelValue(p, rgb, k), 255.0f);
    float const lo = r.splitBlack > r.black ? unitOrZero((v - r.black) / (r.splitBlack - r.black))
                                            : (v >= r.black ? 1.0f : 0.0f);
    float const hi = r.white > r.splitWhite ? unitOrZero((r.white - v) / (r.white - r.splitWhite))
                                            : (v <= r.white ? 1.0f : 0.0f);
    weight *= std::min(lo, hi);
  }
  return weight;
}

struct BlendIfPlan {
  BlendIfParams params;
  float opacity = 1.0f;
  bool useLayerAlpha = true;
};

// One output tile pair for a base of N and a layer of L channels. Pixels past
// the layer's edge (a layer smaller than the base, anchored top left) are
// black with alpha 0.
template <int N, int L>
void blendIfTile(BlendIfPlan const& plan, core::ImageBuffer const& layer, TileSpan const& tile, float const* base,
                 float* image, float* mask) {
  constexpr int M = N < 3 ? N : 3;
  bool const hasLayerTile = tile.tx < layer.tilesAcross() && tile.ty < layer.tilesDown();
  float const* layerTile = hasLayerTile ? layer.tile(tile.tx, tile.ty)->data : nullptr;
  auto const columns = static_cast<std::size_t>(tile.columns);
  for (int y = 0; y < tile.rows; ++y) {
    float const* from = base + tileOffset(0, y, N);
    float* to = image + tileOffset(0, y, N);
    float* visible = mask + tileOffset(0, y, N);
    float const* over = layerTile != nullptr ? layerTile + tileOffset(0, y, L) : nullptr;
    auto const reach = static_cast<std::size_t>(
        hasLayerTile && tile.y0 + y < layer.desc.height ? std::clamp(layer.desc.width - tile.x0, 0, tile.columns)
                                                        : 0);
    for (std::size_t x = 0; x < columns; ++x) {
      float const* u = from + x * N;
      ColorTriple const under = readColor<N>(u);
      ColorTriple l = {0.0f, 0.0f, 0.0f};
      float alpha = 0.0f;
      if (x < reach) {
        l = readColor<L>(over + x * L);
        alpha = L == 4 ? over[x * L + 3] : 1.0f;
      }
      float const v = plan.params.active ? blendIfWeight(plan.params, plan.params.thisRanges, l) *
                                               blendIfWeight(plan.params, plan.params.underRanges, under)
                                         : 1.0f;
      float const a = plan.useLayerAlpha ? v * plan.opacity * alpha : v * plan.opacity;
#pragma GCC unroll 3
      for (int c = 0; c < M; ++c) {
        to[x * N + c] = u[c] + a * (l[static_cast<std::size_t>(c)] - u[c]);
        visible[x * N + c] = v;
      }
      if constexpr (N == 4) {
        to[x * N + 3] = u[3];
        visible[x * N + 3] = u[3];
      }
    }
  }
}

class BlendIfNode final : public GradingGpuPointNode {
 public:
  using GradingGpuPointNode::GradingGpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    core::ImageBuffer const* base = requireImageInput(ctx, descriptor(), kBaseInput);
    core::ImageBuffer const* layer = base ? requireImageInput(ctx, descriptor(), kLayerInput) : nullptr;
    if (!base || !layer) return;
    BlendIfPlan plan;
    plan.opacity = static_cast<float>(std::get<double>(ctx.param("opacity")));
    plan.useLayerAlpha = std::get<bool>(ctx.param("useLayerAlpha"));
    plan.params = readBlendIfParams(ctx);
    std::optional<core::ImageBuffer> image = makeOutputImage(ctx, descriptor(), base->desc);
    if (!image) return;
    std::optional<core::ImageBuffer> mask = makeOutputImage(ctx, descriptor(), base->desc);
    if (!mask) return;
    withChannelCount(base->desc.channels, [&](auto baseChannels) {
      constexpr int N = decltype(baseChannels)::value;
      withChannelCount(layer->desc.channels, [&](auto layerChannels) {
        constexpr int L = decltype(layerChannels)::value;
        if constexpr (N >= 1 && L >= 1) {
          forEachOutputTile(ctx, *image, [&](TileSpan const& tile) {
            blendIfTile<N, L>(plan, *layer, tile, base->tiles[tile.index]->data, tile.out,
                              mask->mutableTile(tile.tx, tile.ty)->mutableData());
          });
        }
      });
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*image));
    setImageOutput(ctx, descriptor(), 1, std::move(*mask));
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    runtime::GpuBackend* backend = ctx.gpuBackend();
    if (backend == nullptr || ctx.isCancelled()) return false;
    std::optional<ImageShape> const baseShape = usableImageShape(ctx.input(kBaseInput));
    std::optional<ImageShape> const layerShape = usableImageShape(ctx.input(kLayerInput));
    if (!baseShape || !layerShape || !baseShape->sameSize(*layerShape)) return false;
    BlendIfParams const params = readBlendIfParams(ctx);
    auto const opacity = static_cast<float>(std::get<double>(ctx.param("opacity")));
    bool const useLayerAlpha = std::get<bool>(ctx.param("useLayerAlpha"));
    core::GpuImage const base = gpuImageInput(ctx, kBaseInput, true);
    core::GpuImage const layer = gpuImageInput(ctx, kLayerInput, false);
    if (base.empty() || layer.empty() || base.state->floatSamples != layer.state->floatSamples) return false;
    static constexpr char kKernel[] = "velto.blend.blendif";
    core::GpuImage outputs[2];
    for (std::int32_t selector = 0; selector < 2; ++selector) {
      outputs[selector] = backend->createImage(base.state->width, base.state->height, base.state->channels,
                                               base.state->floatSamples != 0);
      if (outputs[selector].empty()) return false;
      std::vector<float> const words = blendIfGpuWords(params, opacity, useLayerAlpha, selector, layerShape->channels);
      runtime::KernelInputs extra;
      extra.images = {&layer};
      if (!backend->runKernelInto(kKernel, sizeof(kKernel) - 1, base, outputs[selector], &words, extra)) return false;
    }
    for (int i = 0; i < 2; ++i) {
      core::TypeRef const type = ctx.types().findById(descriptor().outputs[static_cast<std::size_t>(i)].type);
      ctx.setOutput(i, core::makeValue<core::GpuImage>(type, std::move(outputs[i])));
    }
    return true;
  }
};

runtime::ParamSpec rangeParam(bool thisLayer, int channel, int handle) {
  static constexpr char const* kLayerLabels[] = {"Diese Ebene ", "Darunter "};
  static constexpr char const* kChannelLabels[] = {"Grau", "Rot", "Grün", "Blau"};
  static constexpr char const* kHandleLabels[] = {"Schwarz", "Schwarz geteilt", "Weiß geteilt", "Weiß"};
  runtime::ParamSpec p;
  p.key = blendIfParamKey(thisLayer, channel, handle);
  p.label = std::string(kLayerLabels[thisLayer ? 0 : 1]) + kChannelLabels[channel] + ": " + kHandleLabels[handle];
  p.kind = runtime::ParamKind::Float;
  p.defaultValue = handle < 2 ? 0.0 : 255.0;
  p.min = 0.0;
  p.max = 255.0;
  if (handle == 0) p.uiHint = channel == 0 ? "rangesoft:luma" : "rangesoft";
  return p;
}

}  // namespace

bool registerBlendIfNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.blend.blendif";
  d.displayName = "Blend If";
  d.category = "Blend";
  d.description =
      "Blendet eine Ebene über das Bild darunter und blendet sie dabei abhängig von ihren eigenen Werten und denen "
      "des Bildes darunter aus – wie „Fülloptionen: Blend If“ in Photoshop. Je Grau, Rot, Grün und Blau zwei "
      "Regler („Diese Ebene“ und „Darunter“) mit je vier Griffen in 0 bis 255 (Schwarzpunkt, geteilter "
      "Schwarzpunkt, geteilter Weißpunkt, Weißpunkt). Zweiter Ausgang: die Sichtbarkeit als Maske.";
  d.version = {0, 1, 0};
  d.inputs = {{"base", types.image.id, false}, {"layer", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}, {"mask", types.image.id, false}};
  d.params = {
      {.key = "opacity", .label = "Deckkraft", .kind = runtime::ParamKind::Float, .defaultValue = 1.0, .min = 0.0,
       .max = 1.0, .uiHint = "slider"},
      {.key = "useLayerAlpha", .label = "Alpha der Ebene verwenden", .kind = runtime::ParamKind::Bool,
       .defaultValue = true},
      enumParam("encoding", "Werte", 0, {"sRGB-kodiert (wie Photoshop)", "Linear"}),
  };
  for (bool thisLayer : {true, false}) {
    for (int channel = 0; channel < 4; ++channel) {
      for (int handle = 0; handle < 4; ++handle) d.params.push_back(rangeParam(thisLayer, channel, handle));
    }
  }
  return registry.registerNode(d, runtime::makeNodeFactory<BlendIfNode>(d));
}

}  // namespace velto::nodes::detail
