// velto.control.knob / slider / switch / xypad: values the user sets with a
// control on the canvas, handed to whatever the output feeds.
#include <cmath>
#include <optional>
#include <string>
#include <variant>

#include "nodes/common/value_output.h"
#include "nodes/value/value_family.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

namespace {

// Knob and slider: the value kept between min and max, whichever way round
// they stand. Plain ordered comparisons: a NaN value passes, a NaN min lets
// every value through, a NaN max with a numeric min gives min.
class ClampedScalarNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    const double v = std::get<double>(ctx.param("value"));
    const double a = std::get<double>(ctx.param("min"));
    const double b = std::get<double>(ctx.param("max"));
    // Sorting the two limits here lets the test below assume lo <= hi for ordinary numbers. With
    // min 10 and max 2, lo becomes 2 and hi 10, so a value of 12 comes out as 10 and a value of 1
    // as 2.
    const double lo = b < a ? b : a;
    const double hi = a < b ? b : a;
    setTypedOutput<double>(ctx, descriptor(), 0, v < lo ? lo : (hi < v ? hi : v));
  }
};

// Hands the stored truth value on as it is. The parameter has to hold a bool, because std::get
// throws when the variant holds another type.
class ControlSwitchNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    setTypedOutput<bool>(ctx, descriptor(), 0, std::get<bool>(ctx.param("value")));
  }
};

// The pad position mapped onto each axis's range, blended with an incoming
// scalar by "mix" (1 the pad, 0 the incoming value). Nothing is clamped here.
class XyPadNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    const double x = std::get<double>(ctx.param("x"));
    const double y = std::get<double>(ctx.param("y"));
    const double minX = std::get<double>(ctx.param("minX"));
    const double maxX = std::get<double>(ctx.param("maxX"));
    const double minY = std::get<double>(ctx.param("minY"));
    const double maxY = std::get<double>(ctx.param("maxY"));
    const double mix = std::get<double>(ctx.param("mix"));
    // Position times span plus start, rounded once by fma. With x = 0.25 and a range from -10 to
    // 10 this gives 0.25 * 20 - 10 = -5. A range with min above max simply runs backwards, and
    // equal ends give that one value.
    double outX = std::fma(x, maxX - minX, minX);
    double outY = std::fma(y, maxY - minY, minY);
    // A null pointer leaves the pad value untouched, so "mix" has no effect on an axis without a
    // held input. Otherwise the step runs from the incoming value towards the pad: pad -5, input 3
    // and mix 0.25 give (-5 - 3) * 0.25 + 3 = 1. The two axes are tested separately, so one may be
    // blended while the other is not.
    if (const double* in = heldInput<double>(ctx, 0)) outX = std::fma(outX - *in, mix, *in);
    if (const double* in = heldInput<double>(ctx, 1)) outY = std::fma(outY - *in, mix, *in);
    setTypedOutput<double>(ctx, descriptor(), 0, outX);
    setTypedOutput<double>(ctx, descriptor(), 1, outY);
  }
  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

// Shared by the knob and the slider, which differ in id and texts but not in how they evaluate.
// The descriptor comes in by value with those texts filled in; the output and the three parameters
// are added here, under the keys that evaluate() looks up.
bool registerClampedScalarNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types,
                               runtime::NodeDescriptor d) {
  d.outputs = {{"value", types.scalar.id, false}};
  d.params = {scalarParam("value", "Wert", 0.0), scalarParam("min", "Min", 0.0), scalarParam("max", "Max", 1.0)};
  // The registry and the factory both receive d, so it has to be complete before this point.
  return registry.registerNode(d, runtime::makeNodeFactory<ClampedScalarNode>(d));
}

bool registerKnobNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerClampedScalarNode(
      registry, types,
      describeNode("velto.control.knob", "Drehregler", "Control",
                        "Ein Drehregler direkt auf der Arbeitsfläche: vertikales Ziehen ändert den Wert innerhalb "
                        "von Min/Max. Praktisch, um einen Steuerwert live zu verstellen, ohne den Inspector zu "
                        "öffnen."));
}

bool registerSliderNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerClampedScalarNode(
      registry, types,
      describeNode("velto.control.slider", "Regler", "Control",
                        "Ein Regler direkt auf der Arbeitsfläche: Ziehen ändert den Wert innerhalb von Min/Max. "
                        "Praktisch, um einen Steuerwert live zu verstellen, ohne den Inspector zu öffnen."));
}

// The control family's own switch, apart from the logic family's image switch.
bool registerSwitchNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  // The bool default set below matches the type that ControlSwitchNode reads from "value".
  runtime::NodeDescriptor d = describeNode("velto.control.switch", "Schalter", "Control",
      "Ein Kippschalter direkt auf der Arbeitsfläche: Klick schaltet zwischen wahr und falsch um. Praktisch für "
      "einen Ein/Aus-Steuerwert, ohne den Inspector zu öffnen.");
  d.outputs = {{"value", types.boolean.id, false}};
  d.params = {{.key = "value", .label = "Wert", .kind = runtime::ParamKind::Bool, .defaultValue = false}};
  return registry.registerNode(d, runtime::makeNodeFactory<ControlSwitchNode>(d));
}

bool registerXyPadNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode("velto.control.xypad", "XY-Feld", "Control",
      "Ein zweiachsiges Steuerelement direkt auf der Arbeitsfläche: Ziehen im quadratischen Feld setzt X und Y "
      "gleichzeitig, unabhängig auf eigene Bereiche abgebildet. Optionale Eingänge mischen einen ankommenden Wert "
      "mit der Pad-Position.");
  // Positions matter: evaluate() takes x_in as input 0 and y_in as input 1, and writes x to output
  // 0 and y to output 1.
  d.inputs = {{"x_in", types.scalar.id, true}, {"y_in", types.scalar.id, true}};
  d.outputs = {{"x", types.scalar.id, false}, {"y", types.scalar.id, false}};
  // The pad coordinates are fractions of the axis range, hence the limits 0 and 1; the default 0.5
  // lands in the middle of whatever minX and maxX span. XyPadNode does not enforce these limits
  // itself.
  runtime::ParamSpec x = scalarParam("x", "X", 0.5);
  x.min = 0.0;
  x.max = 1.0;
  x.uiHint = "xy";
  runtime::ParamSpec y = scalarParam("y", "Y", 0.5);
  y.min = 0.0;
  y.max = 1.0;
  // At the default of 1 a connected input does not show, apart from rounding, until "mix" is
  // lowered.
  runtime::ParamSpec mix = scalarParam("mix", "Mischung", 1.0);
  mix.min = 0.0;
  mix.max = 1.0;
  mix.uiHint = "slider";
  // The node reads its parameters by key, so their order here does not change the result; renaming
  // a key does need the matching change in evaluate().
  d.params = {x,
              y,
              scalarParam("minX", "Min X", 0.0),
              scalarParam("maxX", "Max X", 1.0),
              scalarParam("minY", "Min Y", 0.0),
              scalarParam("maxY", "Max Y", 1.0),
              mix};
  return registry.registerNode(d, runtime::makeNodeFactory<XyPadNode>(d));
}

}  // namespace

bool registerControlNodes(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  // The results are joined with &= and not &&, so a failed registration does not keep the later
  // ones from running; the return value is false if one of them failed.
  bool ok = registerKnobNode(registry, types);
  ok &= registerSliderNode(registry, types);
  ok &= registerSwitchNode(registry, types);
  ok &= registerXyPadNode(registry, types);
  return ok;
}

}  // namespace velto::nodes::detail
