// velto.view.value: inserted into a control connection so the preview bar can
// show the number passing there; the value itself goes on unchanged.
#include <utility>

#include "nodes/common/value_output.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

namespace {

class ViewValueNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    core::Value value = ctx.input(0);  // same type, same shared holder
    ctx.setOutput(0, std::move(value));
  }
};

}  // namespace

bool registerViewValueNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.view.value";
  d.displayName = "Wertanzeige";
  d.category = "View";
  d.description =
      "Zeigt in der Vorschauleiste den aktuellen Zahlenwert eines Steuerverbindung an. Verändert den Wert nicht und "
      "kann in jedes Steuerverbindung eingeschleift werden.";
  d.version = {0, 1, 0};
  d.inputs = {{"value", types.scalar.id, false}};
  d.outputs = {{"value", types.scalar.id, false}};
  return registry.registerNode(d, runtime::makeNodeFactory<ViewValueNode>(d));
}

}  // namespace velto::nodes::detail
