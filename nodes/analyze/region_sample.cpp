// velto.analyze.regionsample: the mean colour of a rectangle given in
// coordinates normalised to the image size, and the sRGB-view luminance of that
// mean.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "core/color.h"
#include "core/messages.h"
#include "nodes/analyze/analyze_nodes.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

// Turns four normalised parameters into a half-open pixel rectangle, averages the pixels inside it
// and publishes the mean together with a luminance derived from it. edgeFrom and farEdge produce
// the bounds, and an empty rectangle ends the evaluation with an error before anything is divided.
// The sums are kept per image row in this struct: parallel workers fill separate rows, and the
// rows are then added in order on one thread, so the floating-point result does not depend on how
// the rows were split.
struct RegionRowPartial {
  double sumR = 0.0;
  double sumG = 0.0;
  double sumB = 0.0;
  double sumA = 0.0;
  std::uint64_t count = 0;
};

namespace {

// A pixel edge from a normalised coordinate: nearest(v x side), halves away
// from zero, limited to [0, side]; NaN counts as 0.
int edgeFrom(double v, int side) {
  const double p = std::round(v * side);
  // The negated comparison also catches NaN, which fails every ordered comparison and must not
  // reach the integer cast.
  if (!(p > 0.0)) return 0;
  // Comparing as doubles before the cast keeps a huge v from overflowing int.
  return p < side ? static_cast<int>(p) : side;
}

// The far edge from the near one and a normalised extent: the near edge when
// the extent rounds below 0 (or is NaN), else near + extent limited to side.
int farEdge(int near, double extent, int side) {
  const double p = std::round(extent * side);
  if (!(p >= 0.0)) return near;
  return p < static_cast<double>(side - near) ? near + static_cast<int>(p) : side;
}

class RegionSampleNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    const int w = std::max(image->desc.width, 0);
    const int h = std::max(image->desc.height, 0);
    const int x0 = edgeFrom(std::get<double>(ctx.param("x")), w);
    const int y0 = edgeFrom(std::get<double>(ctx.param("y")), h);
    // The extent is rounded by itself, not as part of x + w: on 10 columns, x = 0.25 gives edge 3
    // (2.5 rounds away from zero) and w = 0.5 gives 5, so columns 3 to 7 are read.
    const int x1 = farEdge(x0, std::get<double>(ctx.param("w")), w);
    const int y1 = farEdge(y0, std::get<double>(ctx.param("h")), h);
    // Past this test the rectangle holds at least one pixel, so the divisor n below cannot be 0. A
    // zero-sized image ends here too, since both its edges are 0.
    if (x0 >= x1 || y0 >= y1) {
      ctx.setError(core::localizedMessage(
          "Region Sample: leere Region (w oder h rundet auf 0 Pixel). X/y/w/h prüfen (normiert auf [0,1] der "
          "Bildmaße)",
          "Region Sample: empty region (w or h rounds to 0 pixels). Check x/y/w/h (normalized to [0,1] of the image "
          "dimensions)"));
      return;
    }
    std::vector<RegionRowPartial> rows(static_cast<std::size_t>(y1 - y0));
    // The channel count becomes the compile-time constant N, so the pixel reader is chosen once
    // and not per pixel.
    withChannelCount(image->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      ctx.parallelFor(rows.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
          const int y = y0 + static_cast<int>(r);
          RegionRowPartial& p = rows[r];
          for (int x = x0; x < x1; ++x) {
            const core::Tile* tile = image->tile(x / core::kTileSize, y / core::kTileSize);
            const Rgba v = readRgba<N>(tile->data + tileOffset(x % core::kTileSize, y % core::kTileSize, N));
            p.sumR += static_cast<double>(v.r);
            p.sumG += static_cast<double>(v.g);
            p.sumB += static_cast<double>(v.b);
            p.sumA += static_cast<double>(v.a);
          }
          p.count = static_cast<std::uint64_t>(x1 - x0);
        }
      });
    });
    RegionRowPartial total;
    for (const RegionRowPartial& p : rows) {
      total.sumR += p.sumR;
      total.sumG += p.sumG;
      total.sumB += p.sumB;
      total.sumA += p.sumA;
      total.count += p.count;
    }
    const auto n = static_cast<double>(total.count);
    const core::Color mean{static_cast<float>(total.sumR / n), static_cast<float>(total.sumG / n),
                           static_cast<float>(total.sumB / n), static_cast<float>(total.sumA / n)};
    setTypedOutput(ctx, descriptor(), 0, mean);
    // The luminance is taken from the averaged colour, already narrowed to float, and not averaged
    // over per-pixel luminances; alpha plays no part in it.
    setTypedOutput(ctx, descriptor(), 1, static_cast<double>(srgbViewLuminance(mean.r, mean.g, mean.b)));
  }
};

}  // namespace

bool registerRegionSampleNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeAnalyzeNode(
      types, "velto.analyze.regionsample", "Bereichsmessung",
      "Mittelt Farbe und Luminanz über einen rechteckigen Bildausschnitt. Die Werte sind auf die Bildmaße normiert (0 "
      "bis 1), der Ausschnitt gilt daher für jede Bildgröße. Für ortsabhängige Steuerung.");
  // The order here must match the output indices 0 and 1 that evaluate writes, and the parameter
  // keys must match the names it looks up.
  d.outputs = {{"color", types.color.id, false}, {"luminance", types.scalar.id, false}};
  d.params = {analyzeFloat("x", "X", 0.25, 0.0, 1.0), analyzeFloat("y", "Y", 0.25, 0.0, 1.0),
              analyzeFloat("w", "B", 0.5, 0.0, 1.0), analyzeFloat("h", "H", 0.5, 0.0, 1.0)};
  return registerAnalyzeNode<RegionSampleNode>(registry, d);
}

}  // namespace velto::nodes::detail
