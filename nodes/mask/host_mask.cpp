// velto.io.hostmask: the mask the host hands in beside the document pixels (a
// selection or a layer mask) as a grey image; without one, a white image of
// the size the parameters give, so graphs built around it still run.
#include <optional>
#include <utility>
#include <variant>

#include "nodes/common/generator_size.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/mask/mask_pixels.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

class HostMaskNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* mask = ctx.hostMask();
    // A mask that isUsableImage rejects is handled as if the host had sent none, so the node falls
    // back to the constant image instead of failing.
    if (mask != nullptr && !isUsableImage(*mask)) mask = nullptr;
    const bool invert = std::get<bool>(ctx.param("invert"));
    const double feather = std::get<double>(ctx.param("feather"));
    const float scale = ctx.renderScale();

    core::ImageDesc desc;
    if (mask != nullptr) {
      // Only the size is taken over. The other fields of desc keep their defaults, so the mask's
      // originPath and placement do not reach the output.
      desc.width = mask->desc.width;
      desc.height = mask->desc.height;
    } else {
      desc.width = scaledSide(std::get<long long>(ctx.param("width")), scale);
      desc.height = scaledSide(std::get<long long>(ctx.param("height")), scale);
    }
    // makeGreyMask inverts only the pixels of a source, so without a mask the constant has to
    // carry the inversion already: 1 normally, 0 inverted. A negative or NaN feather becomes 0,
    // and the value follows the render scale, so 20 px at scale 0.5 blurs as 10.
    const GreyMaskRule rule{.invert = invert,
                            .invertBeforeClamp = true,
                            .constant = invert ? 0.0f : 1.0f,
                            .feather = static_cast<float>(feather > 0.0 ? feather : 0.0) * scale};
    std::optional<core::ImageBuffer> out = makeGreyMask(ctx, descriptor(), desc, mask, rule);
    if (!out) return;
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerHostMaskNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.io.hostmask";
  d.displayName = "Maske aus Photoshop";
  d.category = "IO";
  d.description =
      "Übernimmt die Maske, die Photoshop neben dem Bild übergibt (Auswahl oder Ebenenmaske), als Graustufenbild. "
      "Ohne Photoshop entsteht ein weißes Bild. „Invertieren“ kehrt die Maske um, „Weiche Kante (px)“ weicht sie "
      "auf.";
  d.version = {0, 1, 0};
  // The host mask is read from the context and is neither an input nor a parameter, so this flag
  // has to declare the dependency.
  d.flags = runtime::NodeFlags::DependsOnOutsideState;
  d.outputs = {{"image", types.image.id, false}};
  // evaluate reads these with std::get for bool, double and long long, which throws when the
  // variant holds another type, hence literals such as 0.0 and 512LL.
  d.params = {
      {.key = "invert", .label = "Invertieren", .kind = runtime::ParamKind::Bool, .defaultValue = false},
      {.key = "feather", .label = "Weiche Kante (px)", .kind = runtime::ParamKind::Float, .defaultValue = 0.0,
       .min = 0.0, .max = 500.0, .uiHint = "slider"},
      {.key = "width", .label = "Breite (px)", .kind = runtime::ParamKind::Int, .defaultValue = 512LL, .min = 1LL,
       .max = 16384LL, .uiHint = "spinbox"},
      {.key = "height", .label = "Höhe (px)", .kind = runtime::ParamKind::Int, .defaultValue = 512LL, .min = 1LL,
       .max = 16384LL, .uiHint = "spinbox"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<HostMaskNode>(d));
}

}  // namespace velto::nodes::detail
