// velto.analyze.contrast: Michelson contrast from P1 and P99 of the sRGB-view
// luminance, or RMS contrast, its standard deviation.
#include <algorithm>
#include <cmath>
#include <variant>

#include "nodes/analyze/analyze_nodes.h"
#include "nodes/analyze/percentile_histogram.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

// Running sums of one tile, and also of the whole image once the tiles are folded; mean and
// variance follow from these three without a second pass over the pixels.
struct ContrastTilePartial {
  double sum = 0.0;
  double sumSquares = 0.0;
  double count = 0.0;
};

namespace {

class AnalyzeContrastNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    const long long metric = std::get<long long>(ctx.param("metric"));
    double contrast = 0.0;
    if (metric == 0) {
      // Percentiles instead of the extremes keep a few outlying pixels from deciding the result.
      // With P1 at 0.2 and P99 at 0.8 the contrast is 0.6 / 1.0 = 0.6; a black image has a sum of
      // 0 and gives 0 instead of a division by zero.
      const PercentileHistogram histogram = buildPercentileHistogram(*image, SrgbChannel::Luminance, ctx);
      const double low = percentileFromHistogram(histogram, 0.01);
      const double high = percentileFromHistogram(histogram, 0.99);
      contrast = high + low > 0.0 ? (high - low) / (high + low) : 0.0;
    } else {
      const ContrastTilePartial total = reduceLuminanceRows(
          ctx, *image, ContrastTilePartial{},
          [](const float* luminance, int columns, ContrastTilePartial& p) {
            for (int x = 0; x < columns; ++x) {
              const auto y = static_cast<double>(luminance[x]);
              p.sum += y;
              p.sumSquares += y * y;
            }
            // Whole numbers far below 2^53: the same as adding 1 per pixel.
            p.count += static_cast<double>(columns);
          },
          [](ContrastTilePartial& t, const ContrastTilePartial& p) {
            t.sum += p.sum;
            t.sumSquares += p.sumSquares;
            t.count += p.count;
          });
      // An image without pixels keeps the contrast of 0.
      if (total.count > 0.0) {
        const double mean = total.sum / total.count;
        // Luminances 0.2 and 0.6 give a mean of 0.4 and a mean square of 0.2, so the root of 0.04,
        // which is 0.2. On a flat image rounding can push the difference just below 0, where the
        // root would be NaN. With 0.0 as the first argument, max also turns a NaN difference into
        // 0.
        contrast = std::sqrt(std::max(0.0, total.sumSquares / total.count - mean * mean));
      }
    }
    setTypedOutput(ctx, descriptor(), 0, contrast);
  }
};

}  // namespace

bool registerAnalyzeContrastNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeAnalyzeNode(
      types, "velto.analyze.contrast", "Kontrastmaß",
      "Misst den Bildkontrast als Skalarwert: Michelson-Kontrast (perzentil-robust, P99/P1 der Luminanz) oder "
      "RMS-Kontrast (Standardabweichung der Luminanz). Zum Einspeisen in andere Parameter über Steuereingänge.");
  d.outputs = {{"contrast", types.scalar.id, false}};
  // Michelson is index 0, the value evaluate tests for; the other option takes the RMS branch.
  d.params = {analyzeEnum("metric", "Metrik", {"Michelson", "RMS"})};
  return registerAnalyzeNode<AnalyzeContrastNode>(registry, d);
}

}  // namespace velto::nodes::detail
