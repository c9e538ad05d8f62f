// velto.adjust.shadowhighlight: dark areas lifted and bright areas lowered in
// the sRGB encoding by amounts that follow a Gaussian-blurred luminance mask
// instead of each pixel's own value, so neighbouring pixels of one area move
// together and contrast edges get no seams. Nothing is clamped.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "core/dense_image.h"
#include "core/gaussian_blur.h"
#include "nodes/adjust/adjust_parts.h"
#include "nodes/adjust/tone_node.h"
#include "nodes/common/adjust_node.h"
#include "nodes/filter/gaussian_kernel.h"

namespace velto::nodes::detail {

namespace {

// Brightens or darkens each pixel by an amount read from a separate mask of the area around it.
// The source is first reduced to a one-channel image of encoded luminance, which is then blurred;
// only after that can the output loop run, since it reads the finished mask beside the source.
// Each pixel's shift is added to its encoded colours, which are then decoded again.
class ShadowHighlightNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double shadows = paramDouble(ctx, "shadows");
    const double highlights = paramDouble(ctx, "highlights");
    const double radius = paramDouble(ctx, "radius");
    // With both strengths 0 the shift would be 0 everywhere, so the input goes through without a
    // blur or the rounding of encoding and decoding.
    if (shadows == 0.0 && highlights == 0.0) return passInputThrough(ctx);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    // Leaving here or above sets no output.
    if (!out) return;

    core::ImageBuffer luminance = newImageLike(ctx, *src, 1);
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) {
        forEachOutputTile(ctx, luminance, [&](const TileSpan& tile) {
          const float* in = src->tiles[tile.index]->data;
          for (int y = 0; y < tile.rows; ++y) {
            encodedLuminanceRow<N>(in + tileOffset(0, y, N), tile.out + tileOffset(0, y, 1), tile.columns);
          }
        });
      }
    });
    // σ = radius × scale × 0.5; halving first is exact in double.
    const RetinexBlur blur = retinexBlur(radius * 0.5, ctx.renderScale(), std::max(src->desc.width, src->desc.height));
    // Declared out here because the mask below may refer to it until the output loop ends. It
    // stays empty when the blur support is below 1, and the mask is then the unblurred luminance.
    std::optional<core::ImageBuffer> blurred;
    if (blur.support >= 1) {
      blurred = applyGaussianBlur(ctx, luminance, sampledGaussianKernel(blur.sigma, blur.support), blur.support);
    }
    // A reference, so neither image is copied.
    const core::ImageBuffer& mask = blurred ? *blurred : luminance;

    const auto sf = static_cast<float>(shadows);
    const auto hf = static_cast<float>(highlights);
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      // The channels that take the shift: one, two or three colours, never the fourth, which is
      // copied.
      constexpr int M = N < 3 ? N : 3;
      if constexpr (N >= 1) {
        // One tile index addresses source, mask and output, so all three need the same tile
        // layout.
        forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
          const float* in = src->tiles[tile.index]->data;
          const float* masked = mask.tiles[tile.index]->data;
          for (int y = 0; y < tile.rows; ++y) {
            const float* __restrict from = in + tileOffset(0, y, N);
            const float* __restrict m = masked + tileOffset(0, y, 1);
            float* __restrict to = tile.out + tileOffset(0, y, N);
            for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
              // Shadow weight 1 at black, 0 at encoded white; the highlight
              // weight mirrors it. A mask above 1 is not limited.
              const float lift = 1.0f - m[x];
              // Squaring keeps the effect near the ends of the range: with shadows 0.35 and
              // highlights 0, a mask of 0.2 gives 0.35 * 0.64 = 0.224, a mask of 0.8 only 0.014.
              // At a mask of 0.5, equal strengths cancel out.
              const float delta = sf * (lift * lift) - hf * (m[x] * m[x]);
#pragma GCC unroll 4
              for (int c = 0; c < M; ++c) to[x * N + c] = decodeSrgbMirrored(encodeSrgbMirrored(from[x * N + c]) + delta);
              if constexpr (N == 4) to[x * N + 3] = from[x * N + 3];
            }
          }
        });
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  // The blur reads neighbouring pixels, so the margin has to follow the same parameter that sets
  // the blur in evaluate.
  std::optional<int> margin(const runtime::ParamView& view) const override { return gaussianMargin(view, "radius"); }
};

}  // namespace

bool registerShadowHighlightNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  // Built apart from the other sliders because its unit is set afterwards. The keys here must
  // match the strings evaluate and margin read.
  runtime::ParamSpec radius = adjustSlider("radius", "Radius", 30.0, 5.0, 100.0);
  radius.unit = "px";
  return registerAdjustNode<ShadowHighlightNode>(
      registry, types, "velto.adjust.shadowhighlight", "Tiefen/Lichter",
      "Hebt dunkle Bildbereiche sanft an oder senkt helle Bereiche ab, gesteuert über eine tiefpassgefilterte "
      "Helligkeitsmaske, wie Tiefen/Lichter in gängigen Fotowerkzeugen, ohne harte Kanten oder Halos an "
      "Kontrastkanten.",
      {adjustSlider("shadows", "Tiefen", 0.35, 0.0, 1.0), adjustSlider("highlights", "Lichter", 0.0, 0.0, 1.0),
       radius});
}

}  // namespace velto::nodes::detail
