/*
 * Declares the functions that add the analyze nodes to a registry, so that the family's
 * registration can call them without seeing the node classes. They share one signature: the
 * registry to add to, and the builtin types from which a node takes the type ids of its inputs and
 * outputs. The contrast node shows the course: its function builds a descriptor, hands it to the
 * registry with a factory and returns the registry's answer.
 */
#pragma once

// The register functions of the analyze family, one per node type, called in
// the family's fixed order by registerAnalyzeNodes.

#include "core/type_registry.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

// A false result is folded into the family's own result and does not keep the later functions from
// running.
bool registerChannelStatsNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerHistogramNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerPercentileNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerClippingNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerDimensionsNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerAverageColorNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerDominantColorsNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerSharpnessNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerRegionSampleNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerNoiseEstimateNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerDynamicRangeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerBrightnessCenterNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerLuminanceProfileNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
// The contrast measurement; registerContrastNode is the adjustment family's.
bool registerAnalyzeContrastNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerContentBoundsNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerGuideLinesNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerSimilarNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);

}  // namespace velto::nodes::detail
