#pragma once

// The register functions of the adjustment family, one per node file, called
// in a fixed order by registerAdjustNodes.

#include "core/type_registry.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

bool registerExposureNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerSaturationNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerWhiteBalanceNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerContrastNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerHueSatNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerVibranceNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerColorBalanceNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerPhotoFilterNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerGradientMapNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerChannelMixerNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerBlackWhiteNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerBwFilmNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerHistEqNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerRetinexNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerSelectiveColorNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);

}  // namespace velto::nodes::detail
