// velto.io.hostmaskout: marks a mask of the patch as a named mask for the
// host. The output is the mask exactly as the host receives it (grey, clamped,
// optionally inverted and feathered). The C API's outputs list reads the keys
// "name", "nameEn", "target", "invert" and "feather" and the order of the
// target options, so those are part of the add-on's interface.
#include <optional>
#include <utility>
#include <variant>

#include "core/messages.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/mask/mask_pixels.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

class HostMaskOutNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* mask = usableOptionalImage(ctx, 0);
    if (mask == nullptr) {
      ctx.setError(core::localizedMessage("Kein Masken-Eingang verbunden", "No mask input connected"));
      return;
    }
    const bool invert = std::get<bool>(ctx.param("invert"));
    const double feather = std::get<double>(ctx.param("feather"));
    const float scale = ctx.renderScale();
    const GreyMaskRule rule{.invert = invert,
                            .invertBeforeClamp = false,
                            .feather = static_cast<float>(feather > 0.0 ? feather : 0.0) * scale};
    std::optional<core::ImageBuffer> out = makeGreyMask(ctx, descriptor(), mask->desc, mask, rule);
    if (!out) return;
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerHostMaskOutNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.io.hostmaskout";
  d.displayName = "Photoshop-Maske ausgeben";
  d.category = "IO";
  d.description =
      "Gibt eine Maske des Patches als benannte Maske an Photoshop weiter, als Ebenenmaske, Einstellungsebene, "
      "Gruppe, Auswahl oder Alphakanal. Im Editor zeigt der Node die Maske so, wie sie in Photoshop ankommt.";
  d.version = {0, 1, 0};
  d.inputs = {{"mask", types.image.id, false}};
  d.outputs = {{"mask", types.image.id, false}};
  d.params = {
      {.key = "name", .label = "Name", .kind = runtime::ParamKind::String, .defaultValue = std::string("Maske")},
      {.key = "nameEn", .label = "Name (Englisch)", .kind = runtime::ParamKind::String,
       .defaultValue = std::string()},
      {.key = "target", .label = "Ziel in Photoshop", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Ebenenmaske am Ergebnis", "Einstellungsebene mit Maske", "Leere Gruppe mit Maske", "Auswahl",
                      "Alphakanal", "Nur Masken (Alphakanal, keine Ergebnisebene)"}},
      {.key = "invert", .label = "Invertieren", .kind = runtime::ParamKind::Bool, .defaultValue = false},
      {.key = "feather", .label = "Weiche Kante (px)", .kind = runtime::ParamKind::Float, .defaultValue = 0.0,
       .min = 0.0, .max = 500.0, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<HostMaskOutNode>(d));
}

}  // namespace velto::nodes::detail
