// velto.curve.assemble: a curve from four points whose eight coordinates are
// float parameters, so that connected controls can shape it.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nodes/basic/curve_value_nodes.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Forms a curve from eight scalar parameters. The node reads them in x, y pairs through this key
// table, and assembleCurve sorts the points by x and spreads them apart before building the curve.
// Registration walks the same table, so an even index must stay an x and the odd one after it the
// y of the same point.
constexpr std::array<const char*, 8> kKeys = {"p1x", "p1y", "p2x", "p2y", "p3x", "p3y", "p4x", "p4y"};

class CurveAssembleNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    std::vector<core::CurvePoint> points(4);
    for (std::size_t i = 0; i < 4; ++i) {
      points[i].x = static_cast<float>(std::get<double>(ctx.param(kKeys[2 * i])));
      points[i].y = static_cast<float>(std::get<double>(ctx.param(kKeys[2 * i + 1])));
    }
    const core::TypeRef type = ctx.types().findById(descriptor().outputs[0].type);
    ctx.setOutput(0, core::makeValue<core::Curve>(type, assembleCurve(std::move(points))));
  }
};

}  // namespace

core::Curve assembleCurve(std::vector<core::CurvePoint> points) {
  // A NaN x (from a connected control) sorts first, keeping the order strict;
  // preparing the curve clamps it to 0.
  const auto key = [](float x) { return std::isnan(x) ? -std::numeric_limits<float>::infinity() : x; };
  // Points with equal x keep their parameter order, so it is the later one that the next loop
  // moves.
  std::stable_sort(points.begin(), points.end(),
                   [&](const core::CurvePoint& a, const core::CurvePoint& b) { return key(a.x) < key(b.x); });
  constexpr float d = 0.01f;
  const std::size_t n = points.size();
  // With no points n - 1 would wrap around, and a single point has no neighbour to keep apart
  // from.
  if (n >= 2) {
    // Left to right, a point closer than d to its predecessor moves right: 0.5, 0.5 becomes 0.5,
    // 0.51. A NaN x fails the comparison and moves nothing.
    for (std::size_t i = 1; i < n; ++i) {
      if (points[i].x - points[i - 1].x < d) points[i].x = points[i - 1].x + d;
    }
    if (points[n - 1].x > 1.0f) points[n - 1].x = 1.0f;
    // Capping the last point can undo the spacing, so this pass pushes back to the left. Four
    // points at x = 1 leave the first loop as 1, 1.01, 1.02, 1.03 and end as 0.97, 0.98, 0.99, 1.
    for (std::size_t i = n - 1; i >= 1; --i) {
      if (points[i].x - points[i - 1].x < d) points[i - 1].x = points[i].x - d;
    }
    if (points[0].x < 0.0f) points[0].x = 0.0f;
  }
  return core::Curve(std::move(points));
}

bool registerCurveAssembleNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.curve.assemble";
  d.displayName = "Kurve zusammensetzen";
  d.category = "Curve";
  d.description =
      "Baut eine Kurve aus vier einzeln steuerbaren Punkten; da jeder Punkt einen Steuereingang hat, lassen sich "
      "Kurven per Slider, Random oder Analysewerten formen.";
  d.version = {0, 1, 0};
  d.outputs = {{"curve", types.curve.id, false}};
  const std::array<const char*, 8> labels = {"P1 X", "P1 Y", "P2 X", "P2 Y", "P3 X", "P3 Y", "P4 X", "P4 Y"};
  // Parallel to kKeys and labels; the points lie on the diagonal y = x.
  const std::array<double, 8> defaults = {0.0, 0.0, 0.33, 0.33, 0.66, 0.66, 1.0, 1.0};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    d.params.push_back({.key = kKeys[i], .label = labels[i], .kind = runtime::ParamKind::Float,
                        .defaultValue = defaults[i], .min = 0.0, .max = 1.0});
  }
  return registry.registerNode(d, runtime::makeNodeFactory<CurveAssembleNode>(d));
}

bool registerCurveValueNodes(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  // Two separate variables, because && on the calls themselves would skip the second registration
  // when the first fails.
  const bool assemble = registerCurveAssembleNode(registry, types);
  const bool sample = registerCurveSampleNode(registry, types);
  return assemble && sample;
}

}  // namespace velto::nodes::detail
