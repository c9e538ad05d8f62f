// velto.math.*: add, subtract, multiply, divide, lerp, abs, clamp and remap of
// double-precision control values. The operands are float parameters, so a
// connection into one delivers a plain (already fitted) double.
#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "nodes/common/value_output.h"
#include "nodes/value/value_family.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

namespace {

// Division is refused below this divisor magnitude (strictly less): the divide
// node gives 0 and the remap node its outMin.
constexpr double kDivisorFloor = 1e-9;

// The operation structs share one signature so that FormulaNode can call any of them. Slot n of
// the array holds the n-th registered parameter; an operation that needs fewer than five ignores
// the rest.
struct Add {
  static double apply(const std::array<double, 5>& p) { return p[0] + p[1]; }
};
struct Subtract {
  static double apply(const std::array<double, 5>& p) { return p[0] - p[1]; }
};
struct Multiply {
  static double apply(const std::array<double, 5>& p) { return p[0] * p[1]; }
};
struct Divide {
  static double apply(const std::array<double, 5>& p) {
    // A divisor of exactly 1e-9 still divides. The sign does not matter, because the magnitude is
    // tested. A NaN divisor fails the comparison, so the quotient becomes NaN and not 0.
    return std::fabs(p[1]) < kDivisorFloor ? 0.0 : p[0] / p[1];
  }
};
struct Lerp {
  // Slots are a, b and t: a = 10, b = 20 and t = 0.25 give 10 * 0.25 + 10 = 12.5. A t outside 0 to
  // 1 extrapolates, as nothing is clamped here.
  static double apply(const std::array<double, 5>& p) { return std::fma(p[1] - p[0], p[2], p[0]); }
};
struct Abs {
  static double apply(const std::array<double, 5>& p) { return std::fabs(p[0]); }
};
// Bounds are not reordered; a NaN value or bound fails its comparison.
struct Clamp {
  // Slots are value, min and max. The lower bound is tested first, which matters when the bounds
  // are inverted: with min 5 and max 1, a value of 3 gives 5, while a value of 6 passes the first
  // test and gives 1.
  static double apply(const std::array<double, 5>& p) {
    if (p[0] < p[1]) return p[1];
    if (p[2] < p[0]) return p[2];
    return p[0];
  }
};
// Neither range is ordered or clamped: inverted ranges map in reverse, values
// outside the input range extrapolate.
struct Remap {
  // Slots are value, inMin, inMax, outMin and outMax. A value of 5 from the range 0 to 10 onto 100
  // to 0 gives -100 * 0.5 + 100 = 50.
  static double apply(const std::array<double, 5>& p) {
    const double inSpan = p[2] - p[1];
    // An input range with almost no width has no usable slope, so the division below must not be
    // reached.
    if (std::fabs(inSpan) < kDivisorFloor) return p[3];
    return std::fma(p[4] - p[3], (p[0] - p[1]) / inSpan, p[3]);
  }
};

// Reads the float parameters in descriptor order and outputs Op's result.
template <class Op>
class FormulaNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    // Zero-filled, so slots beyond the registered parameters read as 0.0.
    std::array<double, 5> operands{};
    const auto& params = descriptor().params;
    // Both limits are needed: nodes have between one and five parameters, and a sixth would be
    // left out instead of written past the array.
    for (std::size_t i = 0; i < params.size() && i < operands.size(); ++i) {
      // Each parameter must hold a double; std::get throws on another type.
      operands[i] = std::get<double>(ctx.param(params[i].key));
    }
    setTypedOutput<double>(ctx, descriptor(), 0, Op::apply(operands));
  }
};

// The order of params is the contract with Op, which sees positions and no names. Swapping two
// entries changes the result without a compile error.
template <class Op>
bool registerFormulaNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types, const char* typeId,
                         const char* displayName, const char* description, std::vector<runtime::ParamSpec> params,
                         runtime::NodeVersion version = {0, 1, 0}) {
  runtime::NodeDescriptor d;
  d.typeId = typeId;
  d.displayName = displayName;
  d.category = "Math";
  d.description = description;
  d.version = version;
  d.outputs = {{"value", types.scalar.id, false}};
  d.params = std::move(params);
  return registry.registerNode(d, runtime::makeNodeFactory<FormulaNode<Op>>(d));
}

}  // namespace

// Writes into the caller's object instead of returning one.
void makeScalarParam(runtime::ParamSpec& out, const char* key, const char* label, double defaultValue) {
  // Resets the whole spec first, so limits or hints left from an earlier use do not survive.
  out = runtime::ParamSpec{};
  out.key = key;
  out.label = label;
  out.kind = runtime::ParamKind::Float;
  out.defaultValue = defaultValue;
}

bool registerMathNodes(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  // Later registrations run even if this one fails, since the results are joined with &=. Here the
  // defaults of 0 leave the other operand unchanged.
  bool ok = registerFormulaNode<Add>(
      registry, types, "velto.math.add", "Addieren",
      "Addiert zwei Zahlenwerte. Ein Grundbaustein, um Werte im Graphen zu verrechnen, etwa als Offset für einen "
      "anderen Parameter.",
      {scalarParam("a", "A", 0.0), scalarParam("b", "B", 0.0)});
  ok &= registerFormulaNode<Subtract>(
      registry, types, "velto.math.subtract", "Subtrahieren",
      "Subtrahiert den zweiten Zahlenwert vom ersten. Ein Grundbaustein, um Differenzen im Graphen zu berechnen.",
      {scalarParam("a", "A", 0.0), scalarParam("b", "B", 0.0)});
  // Both factors start at 1, so setting just one of them passes it through; a default of 0 would
  // wipe it out.
  ok &= registerFormulaNode<Multiply>(
      registry, types, "velto.math.multiply", "Multiplizieren",
      "Multipliziert zwei Zahlenwerte. Nutzt man häufig, um einen Wert zu skalieren, etwa eine Messgröße zu "
      "verstärken oder abzuschwächen.",
      {scalarParam("a", "A", 1.0), scalarParam("b", "B", 1.0)});
  // The divisor starts at 1 for the same reason, which also keeps it clear of the floor.
  ok &= registerFormulaNode<Divide>(
      registry, types, "velto.math.divide", "Dividieren",
      "Dividiert den ersten Zahlenwert durch den zweiten. Bei einem Divisor nahe null liefert der Node sicher 0.0 "
      "statt eines undefinierten Ergebnisses.",
      {scalarParam("a", "A", 0.0), scalarParam("b", "B", 1.0)});
  // The limits describe the parameter; Lerp itself does not enforce them.
  runtime::ParamSpec t = scalarParam("t", "T", 0.0);
  t.min = 0.0;
  t.max = 1.0;
  ok &= registerFormulaNode<Lerp>(
      registry, types, "velto.math.lerp", "Mischen (Lerp)",
      "Interpoliert linear zwischen zwei Werten anhand eines Mischfaktors zwischen 0 und 1. Der Standardbaustein, "
      "um sanft zwischen zwei Zuständen zu überblenden.",
      {scalarParam("a", "A", 0.0), scalarParam("b", "B", 1.0), t});
  ok &= registerFormulaNode<Abs>(
      registry, types, "velto.math.abs", "Betrag",
      "Berechnet den Betrag eines Zahlenwerts, also seinen Abstand von null ohne Vorzeichen. Nützlich, um aus einer "
      "Differenz eine reine Größe ohne Richtung zu machen.",
      {scalarParam("a", "A", 0.0)});
  runtime::ParamSpec min = scalarParam("min", "Min", 0.0);
  min.uiHint = "range";
  ok &= registerFormulaNode<Clamp>(
      registry, types, "velto.math.clamp", "Begrenzen",
      "Begrenzt einen Zahlenwert auf einen Minimal- und Maximalwert. Verhindert, dass ein berechneter Wert einen "
      "zulässigen Bereich verlässt, bevor er weiterverwendet wird.",
      {scalarParam("value", "Wert", 0.0), min, scalarParam("max", "Max", 1.0)});
  // The five specs follow the slot order that Remap reads. With the defaults, input and output
  // range are equal and a value maps to itself.
  ok &= registerFormulaNode<Remap>(
      registry, types, "velto.math.remap", "Umskalieren",
      "Bildet einen Wert linear von einem Eingangsbereich auf einen Ausgangsbereich ab. Das Standardwerkzeug, um "
      "Analysewerte auf Reglerbereiche zu übersetzen. Ein- und Ausgabebereich sind unbegrenzt, auch negativ oder "
      "invertiert (in > out).",
      {scalarParam("value", "Wert", 0.5), scalarParam("inMin", "Eingang Min", 0.0),
       scalarParam("inMax", "Eingang Max", 1.0), scalarParam("outMin", "Ausgang Min", 0.0),
       scalarParam("outMax", "Ausgang Max", 1.0)},
      {0, 2, 0});
  return ok;
}

}  // namespace velto::nodes::detail
