// velto.view.data: a viewer for a number, a colour, a text, a curve and a file
// at once. Connected values go on unchanged; an unconnected port gives a
// neutral value of its type.
#include <string>
#include <utility>

#include "core/color.h"
#include "core/curve.h"
#include "core/file_data.h"
#include "nodes/common/value_output.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

namespace {

// Treats its five ports alike: a usable input is copied to the output of the same index, and an
// empty one is replaced by a default built for that port's type. The port table in the
// registration function fixes which index carries which type, and the switch in evaluate() repeats
// that order. The two have to change together, along with the loop bound.
class DataViewNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    for (int i = 0; i < 5; ++i) {
      const core::Value& in = ctx.input(i);
      // A value counts as present only if it has a type id, a type descriptor and a holder; if one
      // is missing, the default below is used.
      if (in.type.id != 0 && in.type.desc != nullptr && in.holder != nullptr) {
        // The input is a const reference, so a copy is made to be moved into the output.
        core::Value copy = in;
        ctx.setOutput(i, std::move(copy));
        continue;
      }
      switch (i) {
        case 0: setTypedOutput<double>(ctx, descriptor(), i, 0.0); break;
        case 1: setTypedOutput<core::Color>(ctx, descriptor(), i, core::Color{0.0f, 0.0f, 0.0f, 1.0f}); break;
        case 2: setTypedOutput<std::string>(ctx, descriptor(), i, std::string()); break;
        case 3: setTypedOutput<core::Curve>(ctx, descriptor(), i, core::Curve()); break;  // identity
        // Reached for index 4 alone, the file port.
        default: setTypedOutput<core::FileData>(ctx, descriptor(), i, core::FileData()); break;
      }
    }
  }
};

}  // namespace

bool registerDataViewNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.view.data";
  d.displayName = "Datenanzeige";
  d.category = "View";
  d.description =
      "Zeigt in der Vorschauleiste Zahl, Farbe, Text, Kurve und Datei an. Verändert keinen Wert und lässt sich in "
      "jede Steuerverbindung einschleifen, der Betrachter für alles außer Bildern.";
  d.version = {0, 2, 0};
  const std::pair<const char*, core::TypeId> ports[] = {{"value", types.scalar.id},
                                                        {"color", types.color.id},
                                                        {"text", types.text.id},
                                                        {"curve", types.curve.id},
                                                        {"file", types.file.id}};
  // Input and output are added in the same pass, which gives both the same index and type and lets
  // evaluate() use one i for the two sides.
  for (const auto& [name, type] : ports) {
    d.inputs.push_back({name, type, true});
    d.outputs.push_back({name, type, false});
  }
  return registry.registerNode(d, runtime::makeNodeFactory<DataViewNode>(d));
}

}  // namespace velto::nodes::detail
