// velto.ai.subjectmask: a grey-scale mask of the foreground subjects (all
// together or one by its number) from the Vision layer's foreground instance
// segmentation, refined like the person mask, and the number of subjects.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/mask_refinement.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "vision/segmentation.h"
#include "vision/vision_request.h"

namespace velto::nodes::detail {

namespace {

// Fetches a mask for all subjects or for one, flattens it to a plane of floats, refines that plane
// and writes it out as an image. Each failure path supplies a zero plane of the input's size
// instead, so the refinement and both outputs run the same way in every case.
class SubjectMaskNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long selection = paramInt(ctx, "selection");
    const long long index = paramInt(ctx, "index", 1);
    const auto margin = static_cast<float>(paramDouble(ctx, "margin"));
    const bool invert = paramBool(ctx, "invert");
    const double feather = paramDouble(ctx, "feather");
    const float scale = ctx.renderScale();
    const float threshold = std::clamp(static_cast<float>(paramDouble(ctx, "threshold")), 0.0f, 1.0f);
    // Instance 0 asks for all subjects together, 1 to 16 for a single one. The index is clamped
    // while still a long long, so the narrowing to int cannot change it: 40 becomes 16.
    const int instance = selection == 1 ? static_cast<int>(std::clamp(index, 1LL, 16LL)) : 0;

    const core::ImageBuffer& image = visionInputImage(ctx);
    const int width = image.desc.width;
    const int height = image.desc.height;
    vision::ForegroundMaskResult result = vision::segmentForeground(image, instance, ctx.bufferPool());
    // Stays 0 if the segmentation fails, and is still written to the output then.
    long long count = 0;
    std::vector<float> plane;
    if (!result.ok) {
      ctx.addWarning(visionUnavailableWarning("Motivmaske", "Subject Mask", result.error,
                                              ") -- gebe eine schwarze Maske aus.", ") -- outputting a black mask."));
      // An empty image makes firstChannelPlane return zeros. Inversion and the other refinements
      // still receive this plane.
      plane = firstChannelPlane(core::ImageBuffer{}, std::max(width, 0), std::max(height, 0));
    } else {
      count = result.instanceCount;
      // A request can succeed without a usable mask, for instance with index 5 and two subjects.
      // That gives a warning and a zero plane, but the count still reports the subjects found.
      if (vision::isUsableVisionImage(result.mask)) {
        plane = firstChannelPlane(result.mask, width, height);
      } else {
        const std::string n = std::to_string(instance);
        const std::string c = std::to_string(count);
        ctx.addWarning(core::localizedMessage(
            "Motivmaske: Index " + n + " liegt außerhalb der erkannten Motive (" + c +
                ") -- gebe eine schwarze Maske aus.",
            "Subject Mask: Index " + n + " is outside the detected subjects (" + c + ") -- outputting a black mask."));
        plane = firstChannelPlane(core::ImageBuffer{}, std::max(width, 0), std::max(height, 0));
      }
    }
    // Lets go of the mask before the refinement takes its own memory; plane already holds a copy
    // of the values.
    result.mask = core::ImageBuffer{};
    setTypedOutput<long long>(ctx, descriptor(), 1, count);
    // Threshold and margin are applied before the feather, since thresholding a softened edge
    // would harden it again. The feather is multiplied by the render scale so that it covers the
    // same part of the picture in a reduced rendering, and a negative value counts as 0.
    adjustMaskPlane(ctx, plane, width, height, invert, true, margin, threshold);
    setImageOutput(ctx, descriptor(), 0,
                   featheredMaskFromPlane(ctx, plane, width, height, static_cast<float>(std::max(feather, 0.0)) * scale));
  }
};

}  // namespace

// Output 0 is the mask and 1 the count, as evaluate writes them. "selection" has to keep the
// single subject as its second label, because evaluate compares with 1, and the range of "index"
// matches the clamp there.
bool registerSubjectMaskNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.subjectmask", "Motivmaske",
      analysisUnavailableHere("Erzeugt eine Graustufenmaske für einzelne Motive (Personen, Tiere, Objekte), "
                              "wahlweise alle zusammen oder eines per Index. Meldet auch die Anzahl der Motive."),
      2);
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"mask", types.image.id, false}, {"count", types.integer.id, false}};
  d.params = {
      visionEnumParam("selection", "Auswahl", 0, {"Alle Motive", "Einzelnes Motiv"}),
      visionIntParam("index", "Index", 1, 1, 16, "spinbox"),
      visionBoolParam("invert", "Invertieren", false, "Nachbearbeitung"),
      visionFloatParam("feather", "Weiche Kante (px)", 0.0, 0.0, 500.0, "slider", "Nachbearbeitung", "px"),
      visionFloatParam("threshold", "Schwellenwert", 0.0, 0.0, 1.0, "slider", "Nachbearbeitung"),
      visionFloatParam("margin", "Rand (px)", 0.0, -200.0, 200.0, "slider", "Nachbearbeitung", "px"),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<SubjectMaskNode>(d));
}

}  // namespace velto::nodes::detail
