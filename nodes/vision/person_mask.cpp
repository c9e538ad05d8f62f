// velto.ai.personmask: a grey-scale mask of the people in the picture from
// the Vision layer's person segmentation, refined by margin, soft threshold,
// invert and soft edge. Without Vision the refinement runs on a black mask,
// so an inverted fallback is white.
#include <algorithm>
#include <utility>
#include <vector>

#include "nodes/common/image_node.h"
#include "nodes/vision/mask_refinement.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "vision/segmentation.h"

namespace velto::nodes::detail {

namespace {

// Segments the people in the input, copies the result into a plane of floats and refines that
// plane into the output mask. adjustMaskPlane works on the plane in place, and
// featheredMaskFromPlane then builds the image from it. Success and failure share these last
// steps, so both branches must leave a plane of the picture's size behind.
class PersonMaskNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long quality = paramInt(ctx, "quality", 1);
    const auto margin = static_cast<float>(paramDouble(ctx, "margin"));
    const bool invert = paramBool(ctx, "invert");
    const double feather = paramDouble(ctx, "feather");
    const float scale = ctx.renderScale();
    const float threshold = std::clamp(static_cast<float>(paramDouble(ctx, "threshold")), 0.0f, 1.0f);
    // Values other than 0 and 2 select the balanced level 1, so a quality of 7 does not reach the
    // segmentation.
    const int level = quality == 0 ? 0 : (quality == 2 ? 2 : 1);

    const core::ImageBuffer& image = visionInputImage(ctx);
    const int width = image.desc.width;
    const int height = image.desc.height;
    vision::PersonMaskResult result = vision::segmentPersons(image, level, ctx.bufferPool());
    std::vector<float> plane;
    if (result.ok) {
      plane = firstChannelPlane(result.mask, width, height);
    } else {
      ctx.addWarning(visionUnavailableWarning("Personenmaske", "Person Mask", result.error,
                                              ") -- gebe eine schwarze Maske aus.", ") -- outputting a black mask."));
      // Negative sizes are raised to 0 before they determine the length of the plane.
      plane = firstChannelPlane(core::ImageBuffer{}, std::max(width, 0), std::max(height, 0));
    }
    // The plane now holds the values, so the segmentation's buffer is dropped here rather than
    // kept through the refinement.
    result.mask = core::ImageBuffer{};
    // Has to precede the feathering: the soft edge is then built on the mask after margin,
    // threshold and inversion.
    adjustMaskPlane(ctx, plane, width, height, invert, true, margin, threshold);
    // A negative feather counts as 0. The width is given in full-size pixels, so 8 px at render
    // scale 0.5 becomes 4.
    setImageOutput(ctx, descriptor(), 0,
                   featheredMaskFromPlane(ctx, plane, width, height, static_cast<float>(std::max(feather, 0.0)) * scale));
  }
};

}  // namespace

bool registerPersonMaskNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.personmask", "Personenmaske",
      analysisUnavailableHere("Erzeugt eine Graustufenmaske für Personen im Bild. „Qualität“, Rand, "
                              "„Schwellenwert“, „Weiche Kante (px)“ und Invertieren sind einstellbar."),
      2);
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // evaluate looks these up by name, so their order here does not affect it, but a renamed key
  // must be changed in both places.
  d.params = {
      visionEnumParam("quality", "Qualität", 1, {"Schnell", "Ausgewogen", "Genau"}),
      visionBoolParam("invert", "Invertieren", false, "Nachbearbeitung"),
      visionFloatParam("feather", "Weiche Kante (px)", 0.0, 0.0, 500.0, "slider", "Nachbearbeitung", "px"),
      visionFloatParam("threshold", "Schwellenwert", 0.0, 0.0, 1.0, "slider", "Nachbearbeitung"),
      visionFloatParam("margin", "Rand (px)", 0.0, -200.0, 200.0, "slider", "Nachbearbeitung", "px"),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<PersonMaskNode>(d));
}

}  // namespace velto::nodes::detail
