// The adjustment family's registration: fifteen steps in a fixed order, each
// run whatever the earlier ones returned.
#include "nodes/adjust/adjust_nodes.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

bool registerAdjustNodes(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  bool ok = true;
  ok &= registerExposureNode(registry, types);
  ok &= registerSaturationNode(registry, types);
  ok &= registerWhiteBalanceNode(registry, types);
  ok &= registerContrastNode(registry, types);
  ok &= registerHueSatNode(registry, types);
  ok &= registerVibranceNode(registry, types);
  ok &= registerColorBalanceNode(registry, types);
  ok &= registerPhotoFilterNode(registry, types);
  ok &= registerGradientMapNode(registry, types);
  ok &= registerChannelMixerNode(registry, types);
  ok &= registerBlackWhiteNode(registry, types);
  ok &= registerBwFilmNode(registry, types);
  ok &= registerHistEqNode(registry, types);
  ok &= registerRetinexNode(registry, types);
  ok &= registerSelectiveColorNode(registry, types);
  return ok;
}

}  // namespace velto::nodes::detail
