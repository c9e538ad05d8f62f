// velto.convert.colorchannels: a colour as five scalars, its components and its
// Rec. 709 luminance, passed through unclamped.
#include <string>
#include <variant>

#include "core/color.h"
#include "nodes/common/value_output.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

namespace {

// Reads one colour parameter and writes its values to consecutive outputs by position, so the
// order of the array in evaluate() and the order of the output names in the registration function
// must stay the same.
class ColorChannelsNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    const core::Color c = std::get<core::Color>(ctx.param("color"));
    // Widened to double first, so the weighted sum below is not rounded at float precision.
    const double r = c.r, g = c.g, b = c.b;
    // The weights add up to 1, so a grey keeps its level: the default 0.5 grey gives 0.3576 +
    // 0.1063 + 0.0361 = 0.5. Alpha does not enter the sum.
    const double values[] = {r, g, b, static_cast<double>(c.a), 0.7152 * g + 0.2126 * r + 0.0722 * b};
    int index = 0;
    for (double v : values) setTypedOutput<double>(ctx, descriptor(), index++, v);
  }
};

}  // namespace

bool registerColorChannelsNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.convert.colorchannels";
  d.displayName = "Farbkanäle";
  d.category = "Convert";
  d.description =
      "Zerlegt eine Farbe in die Skalare R, G, B, A und Luminanz. Verbindet jeden Farbausgang mit "
      "Skalar-Steuereingängen, etwa dem Weißpunkt von Tonwerte.";
  d.version = {0, 1, 0};
  for (const char* name : {"r", "g", "b", "a", "luminance"}) d.outputs.push_back({name, types.scalar.id, false});
  d.params = {{.key = "color", .label = "Farbe", .kind = runtime::ParamKind::Color,
               .defaultValue = core::Color{0.5f, 0.5f, 0.5f, 1.0f}}};
  return registry.registerNode(d, runtime::makeNodeFactory<ColorChannelsNode>(d));
}

}  // namespace velto::nodes::detail
