// velto.analyze.percentile: the value of an sRGB-view channel below which a
// given percentage of the pixels lie.
#include <variant>

#include "nodes/analyze/analyze_nodes.h"
#include "nodes/analyze/percentile_histogram.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

namespace {

// Builds a 1024-bin histogram of the chosen channel over the whole image, then walks it to the
// requested share of the pixels and interpolates inside the bin reached. The result is thus an
// estimate at bin resolution, found without sorting pixels.
class PercentileNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    // The parameter value is cast directly, so the label order must match the SrgbChannel values.
    const auto channel = static_cast<SrgbChannel>(std::get<long long>(ctx.param("channel")));
    const double percentile = std::get<double>(ctx.param("percentile"));
    const PercentileHistogram histogram = buildPercentileHistogram(*image, channel, ctx);
    // Percent becomes a fraction: 50 gives 0.5, which for 1000 pixels targets a count of 500.
    setTypedOutput(ctx, descriptor(), 0, percentileFromHistogram(histogram, percentile / 100.0));
  }
};

}  // namespace

bool registerPercentileNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeAnalyzeNode(
      types, "velto.analyze.percentile", "Perzentil",
      "Berechnet den Wert eines Perzentils eines Kanals. Der Messwert kann als Steuerwert andere Nodes speisen.");
  d.outputs = {{"value", types.scalar.id, false}};
  d.params = {analyzeEnum("channel", "Kanal", srgbChannelLabels()),
              analyzeFloat("percentile", "Perzentil", 50.0, 0.0, 100.0)};
  return registerAnalyzeNode<PercentileNode>(registry, d);
}

}  // namespace velto::nodes::detail
