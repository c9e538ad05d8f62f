#pragma once

// The register functions of the two curve value nodes, which the family
// function registerCurveValueNodes calls one after the other.

#include <vector>

#include "core/curve.h"
#include "core/type_registry.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

bool registerCurveAssembleNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerCurveSampleNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);

// The assemble node's curve from four points: sorted by x, spread to at least
// 0.01 apart (forward, then backward) inside [0, 1], then prepared.
core::Curve assembleCurve(std::vector<core::CurvePoint> points);

}  // namespace velto::nodes::detail
