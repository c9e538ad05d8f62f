// velto.ai.inpaint: fills what a mask selects with plausible content. The
// LaMa package paints each region from a 512 × 512 crop around it; with the
// classic method, without the package, or from the first failing tile on,
// the pull-push fill continues the surroundings instead.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "models/model_lookup.h"
#include "nodes/ai_imaging/inpaint_node.h"
#include "nodes/ai_imaging/inpaint_regions.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"
#include "vision/ai_node_messages.h"
#include "vision/tile_runners.h"

namespace velto::nodes::detail {

namespace inpaint {

InpaintTileFn modelTileFunction(ModelTileRunner runner, ModelTileState& state) {
  return [runner = std::move(runner), &state](const std::vector<float>& rgb, const std::vector<float>& mask,
                                              std::vector<float>& out) {
    // After the first failure the rest of the run stays classic.
    if (!state.error.empty()) return false;
    const vision::ModelRunStatus status = runner(rgb, mask, &out);
    state.prepareSeconds = std::max(state.prepareSeconds, status.prepareSeconds);
    if (status.ok) return true;
    state.error = status.error.empty() ? core::localizedMessage("unbekannter Fehler", "unknown error") : status.error;
    return false;
  };
}

}  // namespace inpaint

namespace {

constexpr const char* kLamaPackage = "LaMaBig512F16.mlpackage";

// A parameter taken as at least 0; NaN counts as 0.
float atLeastZero(double value) { return value > 0.0 ? static_cast<float>(value) : 0.0f; }

class InpaintNode final : public runtime::INode {
 public:
  using INode::INode;

  std::uint64_t cacheSalt() const override { return aiNodeSalt(packageFingerprint(modelPath)); }

  void evaluate(runtime::EvalContext& ctx) override {
    const long long method = paramInt(ctx, "method");
    const float grow = atLeastZero(paramDouble(ctx, "grow", 6.0));
    const float feather = atLeastZero(paramDouble(ctx, "feather", 3.0));
    const float context = atLeastZero(paramDouble(ctx, "context", 50.0));
    const long long units = paramInt(ctx, "computeUnits");

    const core::ImageBuffer* image = imageInput(ctx, 0);
    const core::ImageBuffer* mask = imageInput(ctx, 1);
    if (image == nullptr || mask == nullptr || !isUsableImage(*image) || !isUsableImage(*mask)) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }

    const float scale = ctx.renderScale();
    inpaint::InpaintParams params;
    params.grow = grow * scale;
    params.feather = feather * scale;
    params.context = context / 100.0f;
    params.scale = scale;

    if (method == 0) {
      modelPath = vision::findModelPackage(kLamaPackage).path;
      if (modelPath.empty()) {
        ctx.addWarning(core::modelMissingMessage(
            "Objekte entfernen", "Remove Objects",
            "Es läuft das klassische Verfahren: eine glatte Fortsetzung der Umgebung ohne Textur.",
            "The classic method runs instead: a smooth continuation of the surroundings without texture."));
      }
    } else {
      modelPath.clear();
    }
    const vision::ComputeUnits computeUnits = computeUnitsA(units);

    inpaint::ModelTileState state;
    inpaint::InpaintTileFn tileFn;
    if (!modelPath.empty()) {
      tileFn = inpaint::modelTileFunction(
          [this, computeUnits](const std::vector<float>& rgb, const std::vector<float>& maskTile,
                               std::vector<float>* out) {
            return vision::runInpaintTile(modelPath, rgb, maskTile, computeUnits, out);
          },
          state);
    }

    inpaint::InpaintStats stats;
    core::ImageBuffer result = inpaint::inpaintRegions(*image, *mask, params, tileFn, ctx.bufferPool(),
                                                       [&ctx] { return ctx.isCancelled(); }, &stats);
    if (stats.aborted) return;
    if (!isUsableImage(result)) {
      ctx.addWarning(core::localizedMessage(
          "Objekte entfernen: Die Maske wählt keine Pixel aus, das Bild bleibt unverändert.",
          "Remove Objects: the mask selects no pixels; the image stays unchanged."));
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    if (state.prepareSeconds > 0.0) {
      ctx.addWarning(modelPreparedMessage("Objekte entfernen: Modell wurde vorbereitet (einmalig, ",
                                          "Remove Objects: model prepared (one time, ", state.prepareSeconds));
    }
    if (!state.error.empty()) {
      ctx.addWarning(core::localizedMessage(
          "Objekte entfernen: CoreML-Vorhersage fehlgeschlagen (" + state.error +
              "). Es läuft das klassische Verfahren ohne Modell.",
          "Remove Objects: CoreML prediction failed (" + state.error +
              "). The classic method runs instead, without a model."));
    }
    setImageOutput(ctx, descriptor(), 0, std::move(result));
  }

 private:
  std::string modelPath;  // the package of the latest AI-method run; feeds the next salt
};

}  // namespace

bool registerInpaintNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.inpaint", "Objekte entfernen",
      "Füllt einen maskierten Bereich mit plausiblem Bildinhalt auf, etwa um Personen, Objekte oder Zeitstempel zu "
      "entfernen. Ein lokales KI-Modell arbeitet im Ausschnitt um die Maske; ohne Modell füllt ein klassisches "
      "Verfahren.",
      1);
  d.inputs = {{"image", types.image.id, false}, {"mask", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      visionEnumParam("method", "Verfahren", 0, {"KI-Modell", "Klassisch"}),
      visionFloatParam("grow", "Auswahl vergrößern (px)", 6.0, 0.0, 64.0, "slider"),
      visionFloatParam("feather", "Weiche Kante (px)", 3.0, 0.0, 64.0, "slider"),
      visionFloatParam("context", "Umgebung %", 50.0, 0.0, 300.0, "slider"),
      computeUnitsParam(),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<InpaintNode>(d));
}

}  // namespace velto::nodes::detail
