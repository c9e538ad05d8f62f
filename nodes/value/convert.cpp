// velto.convert.round / floor / ceil turn a number into a 64-bit integer by
// three rounding rules; velto.convert.boolToScalar turns a truth value into
// 0.0 or 1.0.
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "nodes/common/value_output.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

namespace {

// The integral double as a 64-bit integer, saturating at both ends; NaN gives
// 0. Never casts a double outside the range.
long long saturateToInt64(double integral) {
  // Has to be tested first: NaN fails both range comparisons below and would reach the cast, which
  // is undefined for it.
  if (std::isnan(integral)) return 0;
  // The limit is 2^63, one more than the largest 64-bit integer, because that largest value has no
  // exact double. Hence >= here: 2^63 itself must already saturate.
  if (integral >= 9223372036854775808.0) return std::numeric_limits<long long>::max();
  // The lower limit -2^63 is exact in both types, so < is enough and -2^63 goes through the cast
  // unchanged.
  if (integral < -9223372036854775808.0) return std::numeric_limits<long long>::min();
  return static_cast<long long>(integral);
}

// Chosen at compile time as the template argument of RoundingNode, so evaluate() has no rule to
// test while running.
enum class Rounding { Nearest, Down, Up };

// The three rules part on fractions and on sign: 2.5 gives 3, 2 and 3 for Nearest, Down and Up,
// while -2.5 gives -3, -3 and -2.
template <Rounding Rule>
class RoundingNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    const double v = std::get<double>(ctx.param("value"));
    // Serves as the result for Nearest; the other two rules overwrite it.
    double integral = std::round(v);  // halves away from zero
    if constexpr (Rule == Rounding::Down) integral = std::floor(v);
    if constexpr (Rule == Rounding::Up) integral = std::ceil(v);
    // The double is integral by now, so the cast inside drops no fraction. Infinities end at the
    // integer limits.
    setTypedOutput<long long>(ctx, descriptor(), 0, saturateToInt64(integral));
  }
};

class BoolToScalarNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    setTypedOutput<double>(ctx, descriptor(), 0, std::get<bool>(ctx.param("value")) ? 1.0 : 0.0);
  }
};

// The caller's "value" spec brings the kind and the default, which must suit the type NodeT reads:
// a double for the rounding nodes, a bool for BoolToScalarNode. The output id must likewise match
// what NodeT writes.
template <class NodeT>
bool registerConvertNode(runtime::NodeRegistry& registry, const char* typeId, const char* displayName,
                         const char* description, runtime::ParamSpec value, core::TypeId output) {
  runtime::NodeDescriptor d;
  d.typeId = typeId;
  d.displayName = displayName;
  d.category = "Convert";
  d.description = description;
  d.version = {0, 1, 0};
  d.outputs = {{"value", output, false}};
  // Key and label are set here for all four nodes, replacing whatever the spec held, since each
  // evaluate() looks up "value".
  value.key = "value";
  value.label = "Wert";
  d.params = {std::move(value)};
  return registry.registerNode(d, runtime::makeNodeFactory<NodeT>(d));
}

// Shared by the three rounding nodes. It is passed by value, so filling in the key changes a copy
// and not this constant.
const runtime::ParamSpec kNumber{.kind = runtime::ParamKind::Float, .defaultValue = 0.0};

bool registerRoundNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerConvertNode<RoundingNode<Rounding::Nearest>>(
      registry, "velto.convert.round", "Runden",
      "Rundet einen Zahlenwert auf die nächste ganze Zahl. Wandelt einen Dezimalwert in einen Ganzzahlwert für "
      "Parameter um, die nur ganze Zahlen akzeptieren.",
      kNumber, types.integer.id);
}

bool registerFloorNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerConvertNode<RoundingNode<Rounding::Down>>(
      registry, "velto.convert.floor", "Abrunden",
      "Rundet einen Zahlenwert auf die nächstkleinere ganze Zahl ab. Nützlich, um aus einem stetigen Wert einen "
      "stabilen Ganzzahl-Schritt abzuleiten.",
      kNumber, types.integer.id);
}

bool registerCeilNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerConvertNode<RoundingNode<Rounding::Up>>(
      registry, "velto.convert.ceil", "Aufrunden",
      "Rundet einen Zahlenwert auf die nächstgrößere ganze Zahl auf. Nützlich, wenn ein Ergebnis nie unter einen "
      "bestimmten Ganzzahl-Schwellenwert fallen soll.",
      kNumber, types.integer.id);
}

bool registerBoolToScalarNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  // The id stays camelCase: stored patches and the label tables use it.
  return registerConvertNode<BoolToScalarNode>(
      registry, "velto.convert.boolToScalar", "Schalter→Zahl",
      "Wandelt einen Wahrheitswert in 0.0 (falsch) oder 1.0 (wahr) um. Macht einen Schalterzustand für Nodes "
      "nutzbar, die nur Zahlenwerte als Steuereingang akzeptieren.",
      {.kind = runtime::ParamKind::Bool, .defaultValue = false}, types.scalar.id);
}

}  // namespace

bool registerConvertNodes(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  // Each call runs whatever the earlier ones returned; one failure is enough to make the result
  // false.
  bool ok = registerRoundNode(registry, types);
  ok &= registerFloorNode(registry, types);
  ok &= registerCeilNode(registry, types);
  ok &= registerBoolToScalarNode(registry, types);
  return ok;
}

}  // namespace velto::nodes::detail
