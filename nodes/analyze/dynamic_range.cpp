// velto.analyze.dynamicrange: P99 minus P1 of the sRGB-view luminance, with
// both percentiles.
#include "nodes/analyze/analyze_nodes.h"
#include "nodes/analyze/percentile_histogram.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

namespace {

class DynamicRangeNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    // Without an image the node returns before setting an output.
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    // Both percentiles are read from this one histogram, so the pixels are gathered once and the
    // two values describe the same distribution.
    const PercentileHistogram histogram = buildPercentileHistogram(*image, SrgbChannel::Luminance, ctx);
    const double low = percentileFromHistogram(histogram, 0.01);
    const double high = percentileFromHistogram(histogram, 0.99);
    // The difference is taken in double from the same values sent to the other two outputs, so
    // range matches high minus low: 0.05 and 0.85 give about 0.8.
    setTypedOutput(ctx, descriptor(), 0, high - low);
    setTypedOutput(ctx, descriptor(), 1, low);
    setTypedOutput(ctx, descriptor(), 2, high);
  }
};

}  // namespace

bool registerDynamicRangeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeAnalyzeNode(
      types, "velto.analyze.dynamicrange", "Dynamikumfang",
      "Misst die Kontrastspannweite als P99 minus P1 der Luminanz (in der sRGB-Sicht), robuster als Minimum/Maximum "
      "gegen einzelne Ausreißerpixel. Nutzt dieselbe 1024-Bin-Perzentil-Maschinerie wie velto.analyze.percentile.");
  // This order must match the indices in evaluate: 0 is the range, 1 the low and 2 the high
  // percentile.
  d.outputs = {{"range", types.scalar.id, false}, {"low", types.scalar.id, false}, {"high", types.scalar.id, false}};
  return registerAnalyzeNode<DynamicRangeNode>(registry, d);
}

}  // namespace velto::nodes::detail
