// velto.control.smooth / smoothpoint / smoothcolor / trigger: nodes of a live
// preview whose state across frames lives in hidden parameters the host writes
// between runs. The host runs the filter and the countdown; a node only picks
// between its live input and that state, or shows the state.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/color.h"
#include "nodes/common/value_output.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

namespace {

// Nodes for a control value that is smoothed or counted outside evaluate, which computes no filter
// itself. The three smoothing nodes test the parameter "engaged" and put out either their live
// input or the stored state, while the trigger puts out its stored state without reading an input.
// No evaluate here writes state back, so the state parameters must be set before a run for its
// result to reflect them. The link between the classes and their registration is by text and
// position: a parameter key or output index used in evaluate has to match the descriptor built
// further down.
double scalarOr0(const runtime::EvalContext& ctx, int index) {
  const double* v = heldInput<double>(ctx, index);
  // A null pointer counts as 0.0, so an input without a number still gives the node a defined
  // result instead of a failed run.
  return v ? *v : 0.0;
}

// Every node here is a point operation with no member state.
class StateNode : public runtime::INode {
 public:
  using INode::INode;
  // The optional holds a real 0, which differs from an empty optional. The parameters are ignored
  // because no setting changes what a single value needs from its surroundings.
  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

// With a live value of 0.7 and a stored state of 0.5, the output is 0.7 while "engaged" is false
// and 0.5 once it is true. The "hold" input and the filter settings have no direct effect here;
// they show only through what ends up in "state".
class SmoothNode final : public StateNode {
 public:
  using StateNode::StateNode;
  void evaluate(runtime::EvalContext& ctx) override {
    const double live = scalarOr0(ctx, 0);
    const bool engaged = std::get<bool>(ctx.param("engaged"));
    // std::get throws if the parameter holds another type, so "state" has to be stored as a
    // double, even for whole numbers.
    setTypedOutput<double>(ctx, descriptor(), 0, engaged ? std::get<double>(ctx.param("state")) : live);
  }
};

class SmoothPointNode final : public StateNode {
 public:
  using StateNode::StateNode;
  void evaluate(runtime::EvalContext& ctx) override {
    // One flag decides for both axes, so the output point is never half live and half stored.
    // Separate flags could produce a point that neither source contains.
    if (std::get<bool>(ctx.param("engaged"))) {
      setTypedOutput<double>(ctx, descriptor(), 0, std::get<double>(ctx.param("stateX")));
      setTypedOutput<double>(ctx, descriptor(), 1, std::get<double>(ctx.param("stateY")));
    } else {
      setTypedOutput<double>(ctx, descriptor(), 0, scalarOr0(ctx, 0));
      setTypedOutput<double>(ctx, descriptor(), 1, scalarOr0(ctx, 1));
    }
  }
};

class SmoothColorNode final : public StateNode {
 public:
  using StateNode::StateNode;
  void evaluate(runtime::EvalContext& ctx) override {
    const core::Color* in = heldInput<core::Color>(ctx, 0);
    // A missing colour becomes opaque black. Alpha starts at 1 rather than 0 so that the fallback
    // isn't a transparent colour.
    core::Color out = in ? *in : core::Color{0.0f, 0.0f, 0.0f, 1.0f};
    if (std::get<bool>(ctx.param("engaged"))) {
      // The state is kept as doubles, one parameter per channel, and narrowed to float here. The
      // braces fill the colour by position, so the order R, G, B, A matters. All four channels are
      // replaced together, alpha included.
      out = {static_cast<float>(std::get<double>(ctx.param("stateR"))),
             static_cast<float>(std::get<double>(ctx.param("stateG"))),
             static_cast<float>(std::get<double>(ctx.param("stateB"))),
             static_cast<float>(std::get<double>(ctx.param("stateA")))};
    }
    setTypedOutput<core::Color>(ctx, descriptor(), 0, out);
  }
};

class TriggerNode final : public StateNode {
 public:
  using StateNode::StateNode;
  // The "armed" input is not read here; evaluate reports the countdown as the parameters describe
  // it. The four writes follow the order of the registered outputs, and each std::get names the
  // exact type its parameter was declared with.
  void evaluate(runtime::EvalContext& ctx) override {
    setTypedOutput<double>(ctx, descriptor(), 0, std::get<double>(ctx.param("remaining")));
    setTypedOutput<bool>(ctx, descriptor(), 1, std::get<bool>(ctx.param("counting")));
    setTypedOutput<long long>(ctx, descriptor(), 2, std::get<long long>(ctx.param("count")));
    setTypedOutput<std::string>(ctx, descriptor(), 3, std::get<std::string>(ctx.param("stamp")));
  }
};

// Assigning a whole new spec resets whatever p held before, so no field of an earlier use
// survives. The key doubles as the label.
void makeHiddenBoolParam(runtime::ParamSpec& p, const char* key) {
  p = {.key = key, .label = key, .kind = runtime::ParamKind::Bool, .defaultValue = false, .uiHint = "hidden"};
}

// No min or max is given, so the spec itself states no range for the stored number.
void makeHiddenFloatParam(runtime::ParamSpec& p, const char* key, double defaultValue) {
  p = {.key = key, .label = key, .kind = runtime::ParamKind::Float, .defaultValue = defaultValue, .uiHint = "hidden"};
}

// Returning the spec by value lets it be used both in push_back and directly inside the trigger's
// parameter list.
runtime::ParamSpec hiddenBool(const char* key) {
  runtime::ParamSpec p;
  makeHiddenBoolParam(p, key);
  return p;
}

runtime::ParamSpec hiddenFloat(const char* key, double defaultValue) {
  runtime::ParamSpec p;
  makeHiddenFloatParam(p, key, defaultValue);
  return p;
}

// The filter settings the host reads; "amount" belongs to the exponential
// mode, "minCutoff" and "beta" to One-Euro.
void appendSmoothingParams(std::vector<runtime::ParamSpec>& params) {
  // The position in enumLabels is the stored value: 0 is One-Euro, 1 is Exponentiell. The
  // auxValuesA entries below refer to these numbers, so reordering the labels means changing them
  // too.
  params.push_back({.key = "mode", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
                    .enumLabels = {"One-Euro", "Exponentiell"}});
  params.push_back({.key = "amount", .label = "Trägheit", .kind = runtime::ParamKind::Float, .defaultValue = 0.8,
                    .min = 0.0, .max = 1.0, .uiHint = "slider", .auxTextA = "mode", .auxValuesA = {1}});
  // The lower bound of 0.01 keeps the cutoff frequency above zero; the 0 in auxValuesA ties this
  // setting to One-Euro.
  params.push_back({.key = "minCutoff", .label = "Grenzfrequenz (Hz)", .kind = runtime::ParamKind::Float,
                    .defaultValue = 1.0, .min = 0.01, .max = 30.0, .auxTextA = "mode", .auxValuesA = {0}});
  params.push_back({.key = "beta", .label = "Mitzieh-Stärke", .kind = runtime::ParamKind::Float,
                    .defaultValue = 5.0, .min = 0.0, .max = 100.0, .auxTextA = "mode", .auxValuesA = {0}});
}

// The descriptor goes to both the factory and the registry, so inputs, outputs and parameters have
// to be complete before the last line.
bool registerSmoothNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode("velto.control.smooth", "Glätten", "Control",
      "Glättet einen Steuerwert über mehrere Bilder der Live-Vorschau, damit er bei Gestensteuerung nicht zittert. "
      "Ist „hold“ wahr, bleibt der letzte gute Wert stehen.");
  // evaluate fetches the value by index 0, so "hold" has to stay behind it.
  d.inputs = {{"value", types.scalar.id, false}, {"hold", types.boolean.id, true}};
  d.outputs = {{"value", types.scalar.id, false}};
  appendSmoothingParams(d.params);
  d.params.push_back(hiddenBool("engaged"));
  d.params.push_back(hiddenFloat("state", 0.0));
  return registry.registerNode(d, runtime::makeNodeFactory<SmoothNode>(d));
}

bool registerSmoothPointNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode("velto.control.smoothpoint", "Punkt glätten", "Control",
      "Glättet einen 2D-Punkt, etwa die Fingerspitze einer Geste, über mehrere Bilder der Live-Vorschau. Beide "
      "Achsen nutzen dieselben Einstellungen wie bei „Glätten“.");
  // x and y take indices 0 and 1, which evaluate uses for inputs and outputs alike; "hold"
  // therefore sits at 2 here, not at 1 as in the scalar node.
  d.inputs = {{"x", types.scalar.id, false}, {"y", types.scalar.id, false}, {"hold", types.boolean.id, true}};
  d.outputs = {{"x", types.scalar.id, false}, {"y", types.scalar.id, false}};
  appendSmoothingParams(d.params);
  d.params.push_back(hiddenBool("engaged"));
  d.params.push_back(hiddenFloat("stateX", 0.0));
  d.params.push_back(hiddenFloat("stateY", 0.0));
  return registry.registerNode(d, runtime::makeNodeFactory<SmoothPointNode>(d));
}

bool registerSmoothColorNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode("velto.control.smoothcolor", "Farbe glätten", "Control",
      "Glättet eine Farbe über mehrere Bilder der Live-Vorschau, damit eine per Geste gesteuerte Farbe nicht "
      "flackert. Jeder Kanal wird einzeln wie bei „Glätten“ behandelt.");
  d.inputs = {{"color", types.color.id, false}, {"hold", types.boolean.id, true}};
  d.outputs = {{"color", types.color.id, false}};
  appendSmoothingParams(d.params);
  d.params.push_back(hiddenBool("engaged"));
  d.params.push_back(hiddenFloat("stateR", 0.0));
  d.params.push_back(hiddenFloat("stateG", 0.0));
  d.params.push_back(hiddenFloat("stateB", 0.0));
  // Alpha starts at 1 while the other channels start at 0, so an engaged node whose state still
  // has its defaults shows opaque black, the same colour as the fallback for a missing input.
  d.params.push_back(hiddenFloat("stateA", 1.0));
  return registry.registerNode(d, runtime::makeNodeFactory<SmoothColorNode>(d));
}

bool registerTriggerNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode("velto.control.trigger", "Auslöser", "Control",
      "Startet bei einem Signal einen Countdown und speichert danach das Live-Bild über „Datei speichern“. Die "
      "Sperrzeit verhindert eine zweite Auslösung.");
  d.inputs = {{"armed", types.boolean.id, true}};
  // This order is fixed by the indices 0 to 3 in TriggerNode::evaluate; swapping two entries would
  // put a value of the wrong type on an output.
  d.outputs = {{"remaining", types.scalar.id, false},
               {"counting", types.boolean.id, false},
               {"count", types.integer.id, false},
               {"stamp", types.text.id, false}};
  // The first five entries are settings that evaluate does not read; the last four are the state
  // it shows. The defaults are spelled in the type evaluate unpacks, such as 0LL for "count" and
  // std::string for "stamp", because std::get does not convert between types.
  d.params = {
      {.key = "countdown", .label = "Countdown (s)", .kind = runtime::ParamKind::Float, .defaultValue = 3.0,
       .min = 0.0, .max = 120.0},
      {.key = "holdFrames", .label = "Stabil für (Bilder)", .kind = runtime::ParamKind::Int, .defaultValue = 5LL,
       .min = 1LL, .max = 120LL, .uiHint = "spinbox"},
      {.key = "cooldown", .label = "Sperrzeit (s)", .kind = runtime::ParamKind::Float, .defaultValue = 5.0,
       .min = 0.0, .max = 3600.0},
      {.key = "cancelOnLoss", .label = "Abbruch bei Signalverlust", .kind = runtime::ParamKind::Bool,
       .defaultValue = false},
      {.key = "active", .label = "Aktiv", .kind = runtime::ParamKind::Bool, .defaultValue = true},
      hiddenFloat("remaining", 0.0),
      hiddenBool("counting"),
      {.key = "count", .label = "count", .kind = runtime::ParamKind::Int, .defaultValue = 0LL, .min = 0LL,
       .uiHint = "hidden"},
      {.key = "stamp", .label = "stamp", .kind = runtime::ParamKind::String, .defaultValue = std::string(),
       .uiHint = "hidden"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<TriggerNode>(d));
}

}  // namespace

// The operator &= does not short-circuit, so a failed registration doesn't keep the later nodes
// from being registered. The result is true only if all four succeed.
bool registerSmoothingNodes(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  bool ok = registerSmoothNode(registry, types);
  ok &= registerSmoothPointNode(registry, types);
  ok &= registerSmoothColorNode(registry, types);
  ok &= registerTriggerNode(registry, types);
  return ok;
}

}  // namespace velto::nodes::detail
