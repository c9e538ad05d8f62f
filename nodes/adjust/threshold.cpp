// velto.adjust.threshold: black or white by the Rec. 709 luminance of the
// sRGB-encoded colour against a fixed threshold; the result goes into every
// colour channel, alpha is copied.
#include <cstddef>
#include <optional>
#include <utility>

#include "nodes/adjust/tone_node.h"
#include "nodes/common/adjust_node.h"

namespace velto::nodes::detail {

namespace {

// Turns an image into pure black and white, one tile row at a time: a row's luminance goes into a
// small buffer, each value is compared with the threshold, and the resulting 0 or 1 is written to
// the pixel's colours. Each pixel depends on itself alone, which is what the base class's margin
// of 0 relies on.
class ThresholdNode final : public CpuPointNode {
 public:
  using CpuPointNode::CpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    // No setting leaves the image as it was, so there is no early way out for a neutral value.
    const float threshold = paramFloat(ctx, "threshold");
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) {
        forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
          const float* in = src->tiles[tile.index]->data;
          const auto columns = static_cast<std::size_t>(tile.columns);
          // Local to the tile call, so tiles never share it; it holds one row of at most a tile's
          // width.
          float luminance[core::kTileSize];
          for (int y = 0; y < tile.rows; ++y) {
            const float* __restrict from = in + tileOffset(0, y, N);
            float* __restrict to = tile.out + tileOffset(0, y, N);
            // The comparison is made on encoded values: at a threshold of 0.5, a linear grey of
            // 0.2 encodes to about 0.48 and turns black, while 0.25 encodes to about 0.54 and
            // turns white.
            encodedLuminanceRow<N>(from, luminance, tile.columns);
            for (std::size_t x = 0; x < columns; ++x) {
              // A NaN luminance fails the comparison: black.
              const float v = luminance[x] >= threshold ? 1.0f : 0.0f;
              writeBinaryPixel<N>(from + x * N, to + x * N, v);
            }
          }
        });
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerThresholdNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerAdjustNode<ThresholdNode>(
      registry, types, "velto.adjust.threshold", "Schwellenwert",
      "Harte Schwarz-Weiß-Schwellenwert über die Helligkeit, wie Photoshops Schwellenwert.",
      {adjustSlider("threshold", "Schwellenwert", 0.5, 0.0, 1.0)});
}

}  // namespace velto::nodes::detail
