// velto.ai.refinemask: an existing mask refined along the real edges of its
// image (guided refinement with hair detail), with the edge colours freed from
// the old background on request.
#include "nodes/mask/refine_mask.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "core/value.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Nearest integer, halves away from zero, of a pixel size of either sign; NaN
// gives 0 and sizes beyond any image are held far inside the int range.
int nearestPixels(double v) {
  // The test is negated so that NaN, which fails every comparison, enters this branch too.
  // Converting a double outside the int range is undefined, so 3e9 or infinity becomes 100000000
  // before any cast.
  if (!(std::fabs(v) < 1e8)) return std::isnan(v) ? 0 : (v > 0.0 ? 100000000 : -100000000);
  return static_cast<int>(std::round(v));
}

// NaN fails the first comparison and gives 0, so the result lies in [0, 1] for any input.
float clampedUnit(double v) { return static_cast<float>(v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0); }

// Checks both images, converts the parameters to render pixels, runs the guided refinement and
// publishes a mask and an image. The conversion sits in refineMaskParams, outside the class, so it
// can be called without an evaluation context.
class RefineMaskNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    // The image is checked completely before the mask, so with both unusable only the first is
    // dealt with.
    if (!image || !requirePixels(ctx, descriptor(), 0, *image)) return;
    const core::ImageBuffer* mask = requireImageInput(ctx, descriptor(), 1);
    if (!mask || !requirePixels(ctx, descriptor(), 1, *mask)) return;

    RefineMaskSettings settings;
    settings.radius = std::get<double>(ctx.param("radius"));
    settings.edgeContrast = std::get<double>(ctx.param("edgeContrast"));
    settings.smooth = std::get<double>(ctx.param("smooth"));
    settings.shift = std::get<double>(ctx.param("shift"));
    settings.decontaminate = std::get<bool>(ctx.param("decontaminate"));
    settings.detail = std::get<double>(ctx.param("detail"));
    settings.strandSoftness = std::get<double>(ctx.param("strandSoftness"));
    // The render scale enters the settings here, once; the sizes in params are already in pixels
    // of the current render.
    const GuidedRefineParams params = refineMaskParams(settings, ctx.renderScale());

    GuidedRefineResult result = refineMaskGuided(ctx, *image, *mask, params);
    // Leaving before the first output is set means a cancelled run publishes neither a partial
    // mask nor colours.
    if (result.cancelled) return;
    setImageOutput(ctx, descriptor(), 0, std::move(result.mask));
    // The second output is set in both cases: with the refined colours, or with the unchanged
    // input image when decontamination is off.
    if (params.decontaminate) {
      setImageOutput(ctx, descriptor(), 1, std::move(result.colors));
    } else {
      ctx.setOutput(1, core::Value(ctx.input(0)));
    }
  }
};

}  // namespace

GuidedRefineParams refineMaskParams(const RefineMaskSettings& settings, float renderScale) {
  const double s = static_cast<double>(renderScale);
  GuidedRefineParams params;
  // The radius never falls below one pixel: 8 at scale 0.25 gives 2, while 1 at the same scale
  // rounds to 0 and is raised to 1.
  params.radius = std::max(nearestPixels(settings.radius * s), 1);
  const double c = settings.edgeContrast;
  // More contrast means a smaller epsilon, falling by four powers of ten over the range: 0 gives
  // 0.1, 0.5 gives 0.001 and 1 gives 0.00001. Values outside [0, 1] are held at the ends.
  params.epsilon = static_cast<float>(c < 0.0 ? 0.1 : std::pow(10.0, -1.0 - 4.0 * std::min(c, 1.0)));
  // Unlike the radius, smoothing may vanish: the default of 1 at scale 0.25 rounds to 0.
  params.smooth = nearestPixels(std::max(settings.smooth, 0.0) * s);
  // The sign is kept and rounding is symmetric, so 5 and -5 at scale 0.5 become 3 and -3.
  params.shift = nearestPixels(settings.shift * s);
  params.decontaminate = settings.decontaminate;
  params.detail = clampedUnit(settings.detail);
  params.strandSoftness = clampedUnit(settings.strandSoftness);
  return params;
}

bool registerRefineMaskNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.ai.refinemask";
  d.displayName = "Kante verfeinern";
  d.category = "AI";
  d.description =
      "Verfeinert eine Maske anhand des Bildes: Die Kante folgt den echten Bildkanten, feine Haare kommen zurück. "
      "Radius, Kantenkontrast, Glätten, Verschieben, Dekontaminieren, Haardetails und weiche Strähnen sind "
      "einstellbar.";
  d.version = {0, 2, 0};
  // The flag declares that the node needs the whole image; accordingly the class overrides no
  // margin, as the other mask nodes do.
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  d.inputs = {{"image", types.image.id, false}, {"mask", types.image.id, false}};
  // The positions are the indices evaluate uses: inputs 0 image and 1 mask, outputs 0 mask and 1
  // image. Reordering either list means changing them there too.
  d.outputs = {{"mask", types.image.id, false}, {"image", types.image.id, false}};
  // These ranges describe the sliders; refineMaskParams applies its own limits and does not rely
  // on them.
  d.params = {
      {.key = "radius", .label = "Radius (px)", .kind = runtime::ParamKind::Float, .defaultValue = 8.0, .min = 1.0,
       .max = 100.0, .uiHint = "slider", .unit = "px"},
      {.key = "edgeContrast", .label = "Kantenkontrast", .kind = runtime::ParamKind::Float, .defaultValue = 0.5,
       .min = 0.0, .max = 1.0, .uiHint = "slider"},
      {.key = "smooth", .label = "Glätten (px)", .kind = runtime::ParamKind::Float, .defaultValue = 1.0, .min = 0.0,
       .max = 20.0, .uiHint = "slider", .unit = "px"},
      {.key = "shift", .label = "Verschieben (px)", .kind = runtime::ParamKind::Float, .defaultValue = 0.0,
       .min = -50.0, .max = 50.0, .uiHint = "slider", .unit = "px"},
      {.key = "decontaminate", .label = "Dekontaminieren", .kind = runtime::ParamKind::Bool, .defaultValue = true},
      {.key = "detail", .label = "Haardetails", .kind = runtime::ParamKind::Float, .defaultValue = 1.0, .min = 0.0,
       .max = 1.0, .uiHint = "slider"},
      {.key = "strandSoftness", .label = "Strähnen weich", .kind = runtime::ParamKind::Float, .defaultValue = 0.0,
       .min = 0.0, .max = 1.0, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<RefineMaskNode>(d));
}

}  // namespace velto::nodes::detail
