// velto.ai.colorize: chroma from the colorize model put onto the image's own
// luminance. The model's 512 x 512 chroma grid is kept for the latest input
// and settings, so changing only the strength composes again without a run.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/dense_image.h"
#include "core/messages.h"
#include "models/model_lookup.h"
#include "nodes/ai_imaging/colorize_compose.h"
#include "nodes/ai_imaging/model_node_params.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/transform/transform_kit.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"
#include "vision/ai_node_messages.h"
#include "vision/colorize_runner.h"

namespace velto::nodes::detail {

namespace {

constexpr const char* kColorizePackage = "DDColorTiny512F16.mlpackage";

class AiColorizeNode final : public runtime::INode {
 public:
  using INode::INode;

  std::uint64_t cacheSalt() const override { return aiNodeSalt(packageFingerprint(modelPath)); }

  void evaluate(runtime::EvalContext& ctx) override {
    const float strength = unitParam(ctx, "strength", 1.0);
    const long long units = paramInt(ctx, "computeUnits");
    const core::ImageBuffer* image = heldInput<core::ImageBuffer>(ctx, 0);
    if (strength <= 0.0f) {
      setPassThroughOutputs(ctx);
      return;
    }
    modelPath = vision::findModelPackage(kColorizePackage).path;
    if (modelPath.empty()) {
      ctx.addWarning(core::modelMissingMessage("Kolorieren", "Colorize", "Das Bild bleibt unverändert.",
                                               "The image stays unchanged."));
      setPassThroughOutputs(ctx);
      return;
    }
    if (image == nullptr) {
      // Nothing to colour: the input goes on as it is.
      setPassThroughOutputs(ctx);
      return;
    }
    const std::uint64_t hash = image->contentHash();
    const std::string key = modelPath + "|" + std::to_string(units);
    if (!(cacheValid && cachedInputHash == hash && cachedKey == key)) {
      vision::ColorizeResult result = runModel<vision::ColorizeResult>(
          [&] { return vision::colorizeImage(*image, modelPath, computeUnitsA(units), [&ctx] { return ctx.isCancelled(); }); });
      if (result.cancelled) return;
      if (!result.ok) {
        cacheValid = false;
        ctx.addWarning(core::localizedMessage(
            "Kolorieren: CoreML-Vorhersage fehlgeschlagen (" + result.error + "). Das Bild bleibt unverändert.",
            "Colorize: CoreML prediction failed (" + result.error + "). The image stays unchanged."));
        setPassThroughOutputs(ctx);
        return;
      }
      if (result.prepareSeconds > 0.0) {
        ctx.addWarning(modelPreparedMessage("Kolorieren: Modell wurde vorbereitet (einmalig, ",
                                            "Colorize: model prepared (one time, ", result.prepareSeconds));
      }
      cachedChroma = std::move(result.ab);
      cachedInputHash = hash;
      cachedKey = key;
      cacheValid = true;
    }
    const core::ParallelForFn loop = contextLoop(ctx);
    core::ImageBuffer composite = colorize::composeColorized(*image, cachedChroma, vision::kColorizeGridSize, strength,
                                                             ctx.bufferPool(), loop);
    if (!imageHasTiles(composite)) {
      setPassThroughOutputs(ctx);
      return;
    }
    setImageOutput(ctx, descriptor(), 0, std::move(composite));
    setTypedOutput<bool>(ctx, descriptor(), 1, true);
  }

 private:
  // Input 0's value unchanged and found false.
  void setPassThroughOutputs(runtime::EvalContext& ctx) {
    passInputThrough(ctx);
    setTypedOutput<bool>(ctx, descriptor(), 1, false);
  }

  std::string modelPath;
  bool cacheValid = false;
  std::uint64_t cachedInputHash = 0;
  std::string cachedKey;
  std::vector<float> cachedChroma;
};

}  // namespace

bool registerAiColorizeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.colorize", "Kolorieren",
      "Färbt Schwarzweißfotos lokal mit einem KI-Modell ein. Die Helligkeit des Bildes bleibt unverändert, nur die "
      "Farbe kommt hinzu.",
      1);
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}, {"found", types.boolean.id, false}};
  d.params = {
      visionFloatParam("strength", "Stärke", 1.0, 0.0, 1.0, "slider"),
      computeUnitsParam(),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<AiColorizeNode>(d));
}

}  // namespace velto::nodes::detail
