// velto.analyze.brightnesscenter: the centroid of the sRGB-view luminance,
// normalised to the image size.
#include <array>
#include <cmath>

#include "nodes/analyze/analyze_nodes.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

namespace {

// Sum of weights, of weight x pixel-centre x and of weight x pixel-centre y.
using CentreRecord = std::array<double, 3>;

class BrightnessCenterNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    // Declared outside the channel dispatch so that the result outlives the generic lambda; the
    // zeros are what the check below sees if nothing is summed.
    CentreRecord total{};
    withChannelCount(image->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      total = reduceTiles(
          ctx, *image, CentreRecord{},
          [](const TileRegion& tile, CentreRecord& s) {
            EncodedTileRow<N> encoded;
            for (int y = 0; y < tile.rows; ++y) {
              const float* row = encodeTileRow<N>(tile.data + tileOffset(0, y, N), tile.columns, encoded);
              // Tile rows become image rows here, and the half puts the sample at the pixel's
              // centre. A uniform image four pixels wide has centres 0.5 to 3.5, which average to
              // 2 and normalise to exactly 0.5.
              const double cy = static_cast<double>(tile.y0 + y) + 0.5;
              for (int x = 0; x < tile.columns; ++x) {
                const Rgba e = readRgba<N>(row + static_cast<std::size_t>(x) * N);
                // The row has already been through the sRGB encoding, so the channel weighting
                // applied here yields the sRGB-view luminance, not a linear one.
                const auto weight = static_cast<double>(linearLuminance(e.r, e.g, e.b));
                const double cx = static_cast<double>(tile.x0 + x) + 0.5;
                s[0] += weight;
                // The fused multiply-add rounds once per step instead of twice.
                s[1] = std::fma(cx, weight, s[1]);
                s[2] = std::fma(cy, weight, s[2]);
              }
            }
          },
          [](CentreRecord& t, const CentreRecord& s) {
            for (int i = 0; i < 3; ++i) t[i] += s[i];
          });
    });
    double x = 0.5, y = 0.5;
    // No tiles, an all-black image, a weight cancelled by negative pixels or
    // a NaN weight: the centre of the frame.
    if (total[0] > 0.0) {
      // The first division gives the centroid in pixels, the second scales it to the image. If
      // only column 3 of a four-pixel-wide image is lit, 3.5 / 4 gives 0.875.
      x = (total[1] / total[0]) / image->desc.width;
      y = (total[2] / total[0]) / image->desc.height;
    }
    setTypedOutput(ctx, descriptor(), 0, x);
    setTypedOutput(ctx, descriptor(), 1, y);
  }
};

}  // namespace

bool registerBrightnessCenterNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeAnalyzeNode(
      types, "velto.analyze.brightnesscenter", "Helligkeitsschwerpunkt",
      "Berechnet den Helligkeitsschwerpunkt des Bildes, normiert auf die Bildmaße. Damit lässt sich z. B. eine "
      "Vignette der hellsten Stelle nachführen.");
  // Same order as the output indices in evaluate(): 0 is x, 1 is y.
  d.outputs = {{"x", types.scalar.id, false}, {"y", types.scalar.id, false}};
  return registerAnalyzeNode<BrightnessCenterNode>(registry, d);
}

}  // namespace velto::nodes::detail
