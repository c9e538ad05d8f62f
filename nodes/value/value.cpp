// velto.value.scalar, velto.value.integer, velto.value.bool: a number or truth
// value set in the panel (or driven through a connection) as one typed output.
#include <string>
#include <variant>

#include "nodes/common/value_output.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

namespace {

// Hands parameter "value" on exactly as the engine delivers it (already fitted
// into the parameter's bounds).
template <class T>
class PlainValueNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    // T has to be the very type the parameter holds, since std::get throws on a mismatch and never
    // converts: double for Float, long long for Int, bool for Bool.
    setTypedOutput<T>(ctx, descriptor(), 0, std::get<T>(ctx.param("value")));
  }
};

// Completes a partly filled descriptor and parameter, then registers them. The caller supplies id,
// name and description in d, and kind, default and bounds in value. T, type and value.kind must
// describe the same type; the compiler does not check that they agree.
template <class T>
bool registerPlainValueNode(runtime::NodeRegistry& registry, runtime::NodeDescriptor d, core::TypeId type,
                            runtime::ParamSpec value) {
  d.version = {0, 1, 0};
  d.category = "Value";
  d.outputs = {{"value", type, false}};
  // Key and label are overwritten whatever the caller passed, because evaluate looks the parameter
  // up under exactly this key.
  value.key = "value";
  value.label = "Wert";
  // The assignment replaces the whole list, so parameters a caller had put into d would be lost.
  d.params = {std::move(value)};
  return registry.registerNode(d, runtime::makeNodeFactory<PlainValueNode<T>>(d));
}

bool registerScalarValueNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.value.scalar";
  d.displayName = "Zahl";
  d.description =
      "Stellt einen frei einstellbaren Dezimalwert bereit. Als Startpunkt für Rechenketten oder als steuerbarer "
      "Wert für Steuereingänge gedacht.";
  // Key and label are left out on purpose of the helper, which sets them. d is moved from and not
  // used again.
  return registerPlainValueNode<double>(
      registry, std::move(d), types.scalar.id,
      {.kind = runtime::ParamKind::Float, .defaultValue = 0.0, .min = -1000000.0, .max = 1000000.0,
       .uiHint = "spinbox"});
}

bool registerIntegerValueNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.value.integer";
  d.displayName = "Ganzzahl";
  d.description =
      "Stellt einen frei einstellbaren Ganzzahlwert bereit. Als Startpunkt für Rechenketten oder als steuerbarer "
      "Wert für Steuereingänge gedacht, wenn eine ganze Zahl gebraucht wird.";
  // The LL suffixes make default and bounds long long, matching the template argument; a plain 0
  // would be an int.
  return registerPlainValueNode<long long>(
      registry, std::move(d), types.integer.id,
      {.kind = runtime::ParamKind::Int, .defaultValue = 0LL, .min = -1000000LL, .max = 1000000LL,
       .uiHint = "spinbox"});
}

bool registerBoolValueNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.value.bool";
  d.displayName = "Bool";
  d.description =
      "Stellt einen frei einstellbaren Wahrheitswert bereit. Als Startpunkt für logische Verknüpfungen oder als "
      "steuerbarer Schalter für Steuereingänge gedacht.";
  // A truth value needs no bounds, so only kind and default are given.
  return registerPlainValueNode<bool>(registry, std::move(d), types.boolean.id,
                                      {.kind = runtime::ParamKind::Bool, .defaultValue = false});
}

}  // namespace

// Each registration runs even if an earlier one failed, and a single failure makes the result
// false.
bool registerValueNodes(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  bool ok = registerScalarValueNode(registry, types);
  ok &= registerIntegerValueNode(registry, types);
  ok &= registerBoolValueNode(registry, types);
  return ok;
}

}  // namespace velto::nodes::detail
