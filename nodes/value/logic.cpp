// velto.logic.*: compare two numbers, combine truth values, and switch between
// two images by a truth value (the switch only hands one input on).
#include <cmath>
#include <optional>
#include <string>
#include <variant>

#include "nodes/common/value_output.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

namespace {

// Turns parameters into decisions. The comparison and the and/or/not nodes read parameters and
// write one bool, while the switch reads one bool and passes on one of two image inputs. The nodes
// do not call each other; a result from one can steer another only through connections in the
// graph. Parameter keys, input positions and the order of the mode labels are agreed between the
// evaluate() methods and the registration functions further down.
class CompareNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    const double a = std::get<double>(ctx.param("a"));
    const double b = std::get<double>(ctx.param("b"));
    // The index of the chosen entry in enumLabels, held as a 64-bit integer.
    const long long mode = std::get<long long>(ctx.param("mode"));
    const double epsilon = std::get<double>(ctx.param("epsilon"));
    bool result = false;  // also for a mode outside the list; NaN fails every comparison
    if (mode == 0) result = a > b;
    if (mode == 1) result = a < b;
    // The tolerance is inclusive and applies to this mode alone: 1.0 and 1.0000005 differ by
    // 0.0000005 and count as equal at the default epsilon of 0.000001. Two infinities of the same
    // sign do not, since their difference is NaN, and a negative epsilon makes the test fail for
    // all inputs.
    if (mode == 2) result = std::fabs(a - b) <= epsilon;
    setTypedOutput<bool>(ctx, descriptor(), 0, result);
  }
};

// Picks the operation at compile time and also decides, in registerBoolNode, whether a second
// operand exists.
enum class BoolOp { And, Or, Not };

template <BoolOp Op>
class BoolNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    const bool a = std::get<bool>(ctx.param("a"));
    // Already the answer for Not; And and Or replace it below.
    bool result = !a;
    // Not is registered without a "b" parameter, so the lookup must be compiled out for it and not
    // merely skipped.
    if constexpr (Op != BoolOp::Not) {
      const bool b = std::get<bool>(ctx.param("b"));
      result = Op == BoolOp::And ? (a && b) : (a || b);
    }
    setTypedOutput<bool>(ctx, descriptor(), 0, result);
  }
};

// Forwards an image without looking at its pixels. False, the default, picks input 0 and true
// picks input 1.
class SwitchNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    const bool selectB = std::get<bool>(ctx.param("select"));
    // Copied because the context keeps its input; the copy is then moved into the output.
    core::Value chosen = ctx.input(selectB ? 1 : 0);  // shares the image, its hash and tiles
    ctx.setOutput(0, std::move(chosen));
  }
  // Zero whatever "select" says, as the image goes out unaltered.
  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

// Operands and the switch's selector all start as false, so by default And and Or give false, Not
// gives true and the switch shows input a.
runtime::ParamSpec makeBoolParam(const char* key, const char* label) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Bool, .defaultValue = false};
}

bool registerCompareNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode("velto.logic.compare", "Vergleich", "Logic",
      "Vergleicht zwei Zahlenwerte (größer, kleiner oder gleich) und liefert einen Wahrheitswert. Der Node, um "
      "Bedingungen im Graphen zu prüfen, etwa um einen Effekt nur ab einem Schwellenwert wirken zu lassen.");
  d.outputs = {{"value", types.boolean.id, false}};
  // The order of the mode labels is part of the logic: evaluate() tests for 0, 1 and 2, so a label
  // inserted in front would shift the meaning of the others. The default 0 means a > b.
  d.params = {
      {.key = "a", .label = "A", .kind = runtime::ParamKind::Float, .defaultValue = 0.0},
      {.key = "b", .label = "B", .kind = runtime::ParamKind::Float, .defaultValue = 0.0},
      {.key = "mode", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"a > b", "a < b", "a = b"}},
      {.key = "epsilon", .label = "Epsilon", .kind = runtime::ParamKind::Float, .defaultValue = 0.000001,
       .min = 0.0},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<CompareNode>(d));
}

// Expects a descriptor with id and texts already set and adds the ports and operands that
// BoolNode<Op> reads.
template <BoolOp Op>
bool registerBoolNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types, runtime::NodeDescriptor d) {
  d.outputs = {{"value", types.boolean.id, false}};
  d.params = {makeBoolParam("a", "A")};
  // Must agree with the if constexpr in BoolNode: And and Or look "b" up by key, Not does not.
  if (Op != BoolOp::Not) d.params.push_back(makeBoolParam("b", "B"));
  return registry.registerNode(d, runtime::makeNodeFactory<BoolNode<Op>>(d));
}

bool registerAndNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerBoolNode<BoolOp::And>(
      registry, types,
      describeNode("velto.logic.and", "Und", "Logic",
                      "Verknüpft zwei Wahrheitswerte logisch UND. Liefert nur dann wahr, wenn beide Bedingungen "
                      "gleichzeitig erfüllt sind."));
}

bool registerOrNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerBoolNode<BoolOp::Or>(
      registry, types,
      describeNode("velto.logic.or", "Oder", "Logic",
                      "Verknüpft zwei Wahrheitswerte logisch ODER. Liefert wahr, sobald mindestens eine der beiden "
                      "Bedingungen erfüllt ist."));
}

bool registerNotNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerBoolNode<BoolOp::Not>(
      registry, types,
      describeNode("velto.logic.not", "Nicht", "Logic",
                      "Kehrt einen Wahrheitswert um. Macht aus einer erfüllten Bedingung eine unerfüllte und "
                      "umgekehrt."));
}

bool registerSwitchNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode("velto.logic.switch", "Umschalter", "Logic",
      "Schaltet anhand eines Wahrheitswerts zwischen zwei Bildeingängen um. Beide Zweige werden immer berechnet, "
      "der Node wählt nur das Ergebnis aus.");
  // Input order decides what "select" means, since SwitchNode addresses these ports by index and
  // not by name.
  d.inputs = {{"a", types.image.id, false}, {"b", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {makeBoolParam("select", "B auswählen")};
  return registry.registerNode(d, runtime::makeNodeFactory<SwitchNode>(d));
}

}  // namespace

bool registerLogicNodes(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  // Registration goes on after a failure, and the combined result then stays false.
  bool ok = registerCompareNode(registry, types);
  ok &= registerAndNode(registry, types);
  ok &= registerOrNode(registry, types);
  ok &= registerNotNode(registry, types);
  ok &= registerSwitchNode(registry, types);
  return ok;
}

}  // namespace velto::nodes::detail
