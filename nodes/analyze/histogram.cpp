// velto.analyze.histogram: a normalised 32-bin histogram of an sRGB-view
// channel as a curve, and the position of its fullest bin.
#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "core/curve.h"
#include "nodes/analyze/analyze_nodes.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

namespace {

using HistogramCounts = std::array<std::uint64_t, 32>;

// Counts the pixels per bin over the image, scales the counts so that the fullest bin is 1, and
// emits one curve point per bin.
class HistogramNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    const auto channel = static_cast<SrgbChannel>(std::get<long long>(ctx.param("channel")));
    // Each partial result has its own counts, and the second function adds them up. As they are
    // integers, the order of merging does not change the result.
    const HistogramCounts counts = reduceEncodedPixels(
        ctx, *image, HistogramCounts{},
        [channel](const Rgba& encoded, HistogramCounts& c) {
          ++c[static_cast<std::size_t>(histogramBin(srgbChannelOfEncoded(encoded, channel), 32.0f, 32))];
        },
        [](HistogramCounts& t, const HistogramCounts& c) {
          for (std::size_t b = 0; b < t.size(); ++b) t[b] += c[b];
        });
    std::size_t peak = 0;
    for (std::size_t b = 1; b < counts.size(); ++b) {
      // Strictly greater, so the lowest of equally full bins wins, and bin 0 if nothing was
      // counted.
      if (counts[b] > counts[peak]) peak = b;
    }
    const auto maxCount = static_cast<float>(counts[peak]);
    std::vector<core::CurvePoint> points(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
      // Points sit at the bin centres: bin 0 at 0.015625, bin 31 at 0.984375. Output 1 uses the
      // same formula for the peak.
      points[i].x = (static_cast<float>(i) + 0.5f) * 0.03125f;
      points[i].y = maxCount > 0.0f ? static_cast<float>(counts[i]) / maxCount : 0.0f;
    }
    setTypedOutput(ctx, descriptor(), 0, core::Curve(std::move(points)));
    setTypedOutput(ctx, descriptor(), 1, (static_cast<double>(peak) + 0.5) / 32.0);
  }
};

}  // namespace

bool registerHistogramNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeAnalyzeNode(
      types, "velto.analyze.histogram", "Histogramm",
      "Berechnet ein normalisiertes 32-Bin-Histogramm eines Kanals als Kurve, passend für den Kurveneditor. Liefert "
      "außerdem die Position des häufigsten Bins als Steuerwert.");
  // The order here must match the output indices 0 and 1 that evaluate sets.
  d.outputs = {{"histogram", types.curve.id, false}, {"peakPosition", types.scalar.id, false}};
  d.params = {analyzeEnum("channel", "Kanal", srgbChannelLabels())};
  return registerAnalyzeNode<HistogramNode>(registry, d);
}

}  // namespace velto::nodes::detail
