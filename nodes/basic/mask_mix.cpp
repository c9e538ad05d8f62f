// velto.blend.maskmix: base and overlay mixed per channel on the linear
// values under the luminance of a mask (white = overlay, black = base). The
// mask is resampled to the base's size; an overlay of another size is placed
// at the origin. Without an overlay or a mask the base passes through.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nodes/basic/pixel_math.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kInvert = "invert";
constexpr std::string_view kOpacity = "opacity";

constexpr int kBaseInput = 0;
constexpr int kOverlayInput = 1;
constexpr int kMaskInput = 2;

// Where one output row or column samples the mask: the two neighbouring mask
// positions and the weight of the second, pixel centres aligned.
struct MaskTap {
  int i0 = 0;
  int i1 = 0;
  double f = 0.0;
};

MaskTap maskTap(double scale, int position, int maskSize) {
  double m = scale * (position + 0.5) - 0.5;
  if (m < 0.0) m = 0.0;
  if (m > maskSize - 1) m = maskSize - 1;
  MaskTap tap;
  tap.i0 = static_cast<int>(m);
  tap.i1 = std::min(tap.i0 + 1, maskSize - 1);
  tap.f = m - tap.i0;
  return tap;
}

// What one mask mix evaluation fixes before its tile loop.
struct MaskMixPlan {
  const float* plane = nullptr;  // the mask's luminance, maskWidth x maskHeight
  int maskWidth = 0;
  int maskHeight = 0;
  double rowScale = 1.0;              // mask rows per output row
  const MaskTap* columnTaps = nullptr;  // one per output column
  const core::ImageBuffer* overlay = nullptr;
  float opacity = 1.0f;
  bool invert = false;
};

// Samples of one row: the colour channels of each pixel mixed toward the
// overlay's (O of them per pixel, missing ones counting as 0) by the pixel's
// weight, the alpha of a four-channel base copied. Pixels from `reach` on lie
// past the overlay's edge and mix toward 0.
template <int N, int O>
void maskMixRow(const float* __restrict in, const float* __restrict over, const float* __restrict weight,
                float* __restrict out, std::size_t reach, std::size_t columns) {
  constexpr std::size_t kColours = static_cast<std::size_t>(std::min(N, 3));
  for (std::size_t x = 0; x < reach; ++x) {
#pragma GCC unroll 4
    for (std::size_t c = 0; c < kColours; ++c) {
      out[x * N + c] = maskMixSample(in[x * N + c], c < O ? over[x * O + c] : 0.0f, weight[x]);
    }
#pragma GCC unroll 4
    for (std::size_t c = kColours; c < N; ++c) out[x * N + c] = in[x * N + c];
  }
  for (std::size_t x = reach; x < columns; ++x) {
#pragma GCC unroll 4
    for (std::size_t c = 0; c < kColours; ++c) out[x * N + c] = maskMixSample(in[x * N + c], 0.0f, weight[x]);
#pragma GCC unroll 4
    for (std::size_t c = kColours; c < N; ++c) out[x * N + c] = in[x * N + c];
  }
}

// One output tile of a base with N channels over an overlay with O.
template <int N, int O>
void maskMixTile(const MaskMixPlan& plan, const TileSpan& tile, const float* base) {
  const core::ImageBuffer& overlay = *plan.overlay;
  const bool hasOverlayTile = tile.tx < overlay.tilesAcross() && tile.ty < overlay.tilesDown();
  const float* overlayTile = hasOverlayTile ? overlay.tile(tile.tx, tile.ty)->data : nullptr;
  const auto columns = static_cast<std::size_t>(tile.columns);
  const MaskTap* taps = plan.columnTaps + tile.x0;
  float weight[core::kTileSize];
  for (int y = 0; y < tile.rows; ++y) {
    const MaskTap ty = maskTap(plan.rowScale, tile.y0 + y, plan.maskHeight);
    const float* row0 = plan.plane + static_cast<std::size_t>(ty.i0) * static_cast<std::size_t>(plan.maskWidth);
    const float* row1 = plan.plane + static_cast<std::size_t>(ty.i1) * static_cast<std::size_t>(plan.maskWidth);
    for (std::size_t x = 0; x < columns; ++x) {
      const MaskTap& tx = taps[x];
      weight[x] = bilinearMaskSample(row0[tx.i0], row0[tx.i1], row1[tx.i0], row1[tx.i1], tx.f, ty.f);
    }
    if (plan.invert) {
      for (std::size_t x = 0; x < columns; ++x) weight[x] = plan.opacity * (1.0f - weight[x]);
    } else {
      for (std::size_t x = 0; x < columns; ++x) weight[x] = plan.opacity * weight[x];
    }
    const auto reach = static_cast<std::size_t>(hasOverlayTile && tile.y0 + y < overlay.desc.height
                                                    ? std::clamp(overlay.desc.width - tile.x0, 0, tile.columns)
                                                    : 0);
    const float* over = overlayTile != nullptr ? overlayTile + tileOffset(0, y, O) : nullptr;
    maskMixRow<N, O>(base + tileOffset(0, y, N), over, weight, tile.out + tileOffset(0, y, N), reach, columns);
  }
}

class MaskMixNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double opacity = std::get<double>(ctx.param(kOpacity));
    const core::ImageBuffer* overlay = imageInput(ctx, kOverlayInput);
    const core::ImageBuffer* mask = imageInput(ctx, kMaskInput);
    if (opacity <= 0.0 || !overlay || !isUsableImage(*overlay) || !mask || !isUsableImage(*mask)) {
      ctx.setOutput(0, core::Value(ctx.input(kBaseInput)));
      return;
    }
    const bool invert = std::get<bool>(ctx.param(kInvert));
    const core::ImageBuffer* base = requireImageInput(ctx, descriptor(), kBaseInput);
    if (!base) return;

    const int maskWidth = mask->desc.width;
    const int maskHeight = mask->desc.height;
    const std::size_t planeSize = static_cast<std::size_t>(maskWidth) * static_cast<std::size_t>(maskHeight);
    std::unique_ptr<float[]> plane = allocateSamples(ctx, descriptor(), planeSize);
    if (!plane) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), base->desc);
    if (!out) return;

    withChannelCount(mask->desc.channels, [&](auto channels) {
      constexpr int kMaskChannels = decltype(channels)::value;
      ctx.parallelFor(static_cast<std::size_t>(maskHeight), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
          float* row = plane.get() + y * static_cast<std::size_t>(maskWidth);
          const int yi = static_cast<int>(y);
          for (int tx = 0; tx < mask->tilesAcross(); ++tx) {
            const float* from = mask->tile(tx, yi / core::kTileSize)->data +
                                tileOffset(0, yi % core::kTileSize, kMaskChannels);
            const auto columns = static_cast<std::size_t>(std::min(core::kTileSize, maskWidth - tx * core::kTileSize));
            float* to = row + static_cast<std::size_t>(tx) * core::kTileSize;
            for (std::size_t x = 0; x < columns; ++x) to[x] = maskLuminance(from + x * kMaskChannels, kMaskChannels);
          }
        }
      });
    });

    const int width = base->desc.width;
    const int height = base->desc.height;
    const double sx = static_cast<double>(maskWidth) / width;
    const double sy = static_cast<double>(maskHeight) / height;
    std::vector<MaskTap> columnTaps(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) columnTaps[static_cast<std::size_t>(x)] = maskTap(sx, x, maskWidth);

    MaskMixPlan plan;
    plan.plane = plane.get();
    plan.maskWidth = maskWidth;
    plan.maskHeight = maskHeight;
    plan.rowScale = sy;
    plan.columnTaps = columnTaps.data();
    plan.overlay = overlay;
    plan.opacity = static_cast<float>(opacity);
    plan.invert = invert;

    // Overlay and base share the tile grid from the origin, so an overlay of
    // the base's size, or the part of a placed one that reaches a tile, sits
    // in the overlay tile of the same column and row.
    withChannelCount(base->desc.channels, [&](auto channels) {
      withChannelCount(overlay->desc.channels, [&](auto overlayChannels) {
        forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
          maskMixTile<decltype(channels)::value, decltype(overlayChannels)::value>(plan, tile,
                                                                                   base->tiles[tile.index]->data);
        });
      });
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    const double opacity = std::get<double>(ctx.param(kOpacity));
    if (opacity <= 0.0) return forwardGpuInput(ctx, kBaseInput);
    const std::optional<ImageShape> base = usableImageShape(ctx.input(kBaseInput));
    if (!base) return false;
    const std::optional<ImageShape> overlay = usableImageShape(ctx.input(kOverlayInput));
    const std::optional<ImageShape> mask = usableImageShape(ctx.input(kMaskInput));
    if (!overlay || !mask) return forwardGpuInput(ctx, kBaseInput);
    if (!overlay->sameSize(*base)) return false;  // placed overlays run on the CPU
    auto word = [](std::int32_t v) { return std::bit_cast<float>(static_cast<std::uint32_t>(v)); };
    const std::vector<float> uniforms = {
        static_cast<float>(opacity),
        word(std::get<bool>(ctx.param(kInvert)) ? 1 : 0),
        word(overlay->channels),
        word(mask->channels),
        word(mask->width),
        word(mask->height),
    };
    const std::uint32_t extraInputs[] = {kOverlayInput, kMaskInput};
    return runGpuNodeKernel(ctx, descriptor(), "velto.blend.maskmix", uniforms, extraInputs, 2);
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerMaskMixNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.blend.maskmix";
  d.displayName = "Maskenmix";
  d.category = "Blend";
  d.description =
      "Mischt Basis und Deckschicht anhand der Luminanz einer dritten Maske zusammen (weiß = Deckschicht, "
      "schwarz = Basis), linear pro Kanal ohne sRGB-Umweg. Fehlt Deckschicht oder Maske, bleibt die Basis "
      "unverändert.";
  d.version = {0, 1, 0};
  d.inputs = {{"base", types.image.id, false}, {"overlay", types.image.id, true}, {"mask", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = std::string(kInvert), .label = "Invertieren", .kind = runtime::ParamKind::Bool, .defaultValue = false},
      {.key = std::string(kOpacity), .label = "Deckkraft", .kind = runtime::ParamKind::Float, .defaultValue = 1.0,
       .min = 0.0, .max = 1.0, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<MaskMixNode>(d));
}

}  // namespace velto::nodes::detail
