// The analyze family's registration: its steps in a fixed order, each run
// whatever the earlier ones returned.
#include "nodes/analyze/analyze_nodes.h"

#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

// The &= operator evaluates its right side even when ok is already false, where && would skip the
// remaining calls. One failure therefore costs only its own node type, and the result tells that
// something failed but not what. A new node type needs its call here besides its declaration in
// the header, or it never reaches the registry.
bool registerAnalyzeNodes(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  bool ok = true;
  ok &= registerChannelStatsNode(registry, types);
  ok &= registerHistogramNode(registry, types);
  ok &= registerPercentileNode(registry, types);
  ok &= registerClippingNode(registry, types);
  ok &= registerDimensionsNode(registry, types);
  ok &= registerAverageColorNode(registry, types);
  ok &= registerDominantColorsNode(registry, types);
  ok &= registerSharpnessNode(registry, types);
  ok &= registerRegionSampleNode(registry, types);
  ok &= registerNoiseEstimateNode(registry, types);
  ok &= registerDynamicRangeNode(registry, types);
  ok &= registerBrightnessCenterNode(registry, types);
  ok &= registerLuminanceProfileNode(registry, types);
  ok &= registerAnalyzeContrastNode(registry, types);
  ok &= registerContentBoundsNode(registry, types);
  ok &= registerGuideLinesNode(registry, types);
  ok &= registerSimilarNode(registry, types);
  return ok;
}

}  // namespace velto::nodes::detail
