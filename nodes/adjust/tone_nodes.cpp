// The registration of the tone nodes (brightness, levels, threshold,
// posterize, automatic threshold) and of the local tone nodes
// (shadow/highlight, gradation, flat field): each list runs every step in
// its fixed order whatever the earlier ones returned.
#include "nodes/adjust/tone_node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

bool registerToneNodes(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  bool ok = true;
  ok &= registerBrightnessNode(registry, types);
  ok &= registerLevelsNodeAdjust(registry, types);
  ok &= registerThresholdNode(registry, types);
  ok &= registerPosterizeNode(registry, types);
  ok &= registerAutoThresholdNode(registry, types);
  return ok;
}

bool registerLocalToneNodes(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  bool ok = true;
  ok &= registerShadowHighlightNode(registry, types);
  ok &= registerGradationNode(registry, types);
  ok &= registerFlatFieldNode(registry, types);
  return ok;
}

}  // namespace velto::nodes::detail
