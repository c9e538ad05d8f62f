// velto.curve.sample: a curve's value at a position parameter, as a scalar
// control signal.
#include <variant>

#include "nodes/basic/curve_value_nodes.h"
#include "nodes/common/node_checks.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Evaluates an incoming curve at one position and puts out the result as a double. The curve comes
// from input 0 and the position from a parameter, so either can change the signal. The output type
// is looked up by the id the register function stores in the descriptor.
class CurveSampleNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::Curve* curve = requireCurveInput(ctx, descriptor(), 0);
    // Without a usable curve the node ends here and sets no output.
    if (!curve) return;
    // The parameter is held as a double and narrowed for the curve; no clamp is applied here, so
    // the declared range 0 to 1 is not enforced in this method.
    const float position = static_cast<float>(std::get<double>(ctx.param("position")));
    const double value = curve->evaluate(position);
    const core::TypeRef type = ctx.types().findById(descriptor().outputs[0].type);
    ctx.setOutput(0, core::makeValue<double>(type, value));
  }
};

}  // namespace

bool registerCurveSampleNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.curve.sample";
  d.displayName = "Kurve auslesen";
  d.category = "Curve";
  d.description =
      "Liest den Wert einer Kurve an einer steuerbaren Position aus; macht jede Kurve zur Quelle für "
      "Steuersignale.";
  d.version = {0, 1, 0};
  d.inputs = {{"curve", types.curve.id, false}};
  d.outputs = {{"value", types.scalar.id, false}};
  d.params = {{.key = "position", .label = "Position", .kind = runtime::ParamKind::Float, .defaultValue = 0.5,
               .min = 0.0, .max = 1.0}};
  return registry.registerNode(d, runtime::makeNodeFactory<CurveSampleNode>(d));
}

}  // namespace velto::nodes::detail
