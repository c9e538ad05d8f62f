// velto.curve.editor: the curve parameter edited in the panel as a curve value
// for other nodes' inputs.
#include <string>
#include <utility>
#include <variant>

#include "core/curve.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Passes a curve parameter on as an output value, with no inputs and no change to the curve.
// evaluate fetches the parameter by its key, looks up the output type from the descriptor and
// wraps the curve in a value of that type. The key and the curve kind must match what the register
// function declares.
class CurveEditorNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    // A local object, so the move below empties this one and not the stored parameter.
    core::Curve curve = std::get<core::Curve>(ctx.param("curve"));
    const core::TypeRef type = ctx.types().findById(descriptor().outputs[0].type);
    ctx.setOutput(0, core::makeValue<core::Curve>(type, std::move(curve)));
  }
};

}  // namespace

bool registerCurveEditorNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.curve.editor";
  d.displayName = "Kurveneditor";
  d.category = "Curve";
  d.description =
      "Stellt eine frei einstellbare Transferkurve über [0,1] bereit. Als Quelle für velto.curve.apply oder als "
      "steuerbare Kurve für Steuereingänge gedacht.";
  d.version = {0, 1, 0};
  d.outputs = {{"curve", types.curve.id, false}};
  d.params = {{.key = "curve", .label = "Kurve", .kind = runtime::ParamKind::Curve, .defaultValue = core::Curve()}};
  return registry.registerNode(d, runtime::makeNodeFactory<CurveEditorNode>(d));
}

}  // namespace velto::nodes::detail
