// velto.ai.restore: JPEG block removal with the restore model (or the classic
// deblocking without it, when it fails, and at full scale without full
// resolution; a reduced preview passes the image through), or classic
// non-local means denoising. The second output is the JPEG quality used or
// estimated, the noise level in percent, or 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/messages.h"
#include "models/model_lookup.h"
#include "nodes/ai_imaging/classic_restore.h"
#include "nodes/ai_imaging/model_node_params.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/transform/transform_kit.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"
#include "vision/ai_node_messages.h"
#include "vision/restore_runner.h"

namespace velto::nodes::detail {

namespace {

constexpr const char* kRestorePackage = "FBCNNColor256F16.mlpackage";

// The image output unchanged (whatever input 0 holds) and the estimate.
void setRestorePassThrough(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, double estimate) {
  passInputThrough(ctx);
  setTypedOutput<double>(ctx, descriptor, 1, estimate);
}

// A filter result, or the input unchanged where the filter left it alone
// (an empty image).
void setRestoreResult(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, core::ImageBuffer&& image,
                      double estimate) {
  if (image.desc.width < 1 || image.desc.height < 1 || image.tiles.empty()) {
    setRestorePassThrough(ctx, descriptor, estimate);
    return;
  }
  setImageOutput(ctx, descriptor, 0, std::move(image));
  setTypedOutput<double>(ctx, descriptor, 1, estimate);
}

// Evaluation tries its cases in a fixed order: nothing to do, denoising, reduced preview, model,
// classic deblocking. Each path handles both outputs, except a cancelled model run, which leaves
// them unset.
class RestoreNode final : public runtime::INode {
 public:
  using INode::INode;

  // The salt follows the package at the path stored by the last evaluation that searched for the
  // model, so it can change after evaluate has run.
  std::uint64_t cacheSalt() const override { return aiNodeSalt(packageFingerprint(modelPath)); }

  void evaluate(runtime::EvalContext& ctx) override {
    const long long mode = paramInt(ctx, "mode");
    // A NaN strength becomes 0 and therefore ends in the pass-through below.
    const float strength = unitParam(ctx, "strength", 1.0);
    const long long quality = std::clamp<long long>(paramInt(ctx, "quality"), 0, 100);
    const double noise = paramDouble(ctx, "noise");
    const long long units = paramInt(ctx, "computeUnits");

    const core::ImageBuffer* image = heldInput<core::ImageBuffer>(ctx, 0);
    // This test comes before the mode is looked at, so strength 0 reports an estimate of 0 in
    // denoising too. An input 0 that yields no image buffer takes the same way out.
    if (image == nullptr || strength <= 0.0f) {
      setRestorePassThrough(ctx, descriptor(), 0.0);
      return;
    }
    const core::ParallelForFn loop = contextLoop(ctx);

    // 1 is the second entry of the mode list, and any other value is treated as JPEG removal.
    // Denoising must stay ahead of the scale check, since it also runs in reduced previews and
    // receives the render scale.
    if (mode == 1) {
      float level = 0.0f;
      // The parameter is in percent and the filter takes a fraction: 5 becomes 0.05. The level it
      // reports is multiplied by 100 again for the output.
      const float asked = noise > 0.0 ? static_cast<float>(noise / 100.0) : 0.0f;  // NaN asks for the estimate
      core::ImageBuffer denoised =
          restore::classicDenoise(*image, ctx.bufferPool(), loop, &level, asked, strength, ctx.renderScale());
      setRestoreResult(ctx, descriptor(), std::move(denoised), static_cast<double>(level) * 100.0);
      return;
    }

    // The negated comparison also sends a NaN scale to the preview branch. A scale of 0.9995 still
    // counts as full size, 0.5 does not.
    if (!(ctx.renderScale() >= 0.999f)) {
      // The notice appears once per node object. The flag is not reset, so later previews pass the
      // image through silently.
      if (!previewWarned) {
        ctx.addWarning(core::localizedMessage(
            "Restaurieren: Die JPEG-Blöcke sind in der verkleinerten Vorschau nicht erkennbar, sie zeigt das Bild "
            "unverändert. Die volle Auflösung wird restauriert.",
            "Restore: the JPEG blocks are not visible in the downscaled preview, so it shows the image unchanged. The "
            "full resolution is restored."));
        previewWarned = true;
      }
      setRestorePassThrough(ctx, descriptor(), 0.0);
      return;
    }
    // Without full resolution the model is skipped with no warning, and control goes straight to
    // the classic method at the end.
    if (ctx.fullResolution() != 0) {
      // The result is kept in the member, not in a local, because cacheSalt reads it. A failed
      // search clears an earlier path.
      modelPath = vision::findModelPackage(kRestorePackage).path;
      if (modelPath.empty()) {
        ctx.addWarning(core::modelMissingMessage("Restaurieren", "Restore",
                                                 "Es läuft das klassische Verfahren ohne Modell.",
                                                 "The classic method without a model runs instead."));
      } else {
        // The lambda captures by reference, which holds because runModel calls it before
        // returning. Only the model exception is turned into a failed result; other exceptions
        // leave evaluate.
        vision::RestoreResult result = runModel<vision::RestoreResult>([&] {
          return vision::restoreImage(*image, modelPath, computeUnitsA(units), ctx.bufferPool(),
                                      [&ctx] { return ctx.isCancelled(); }, static_cast<float>(quality), strength,
                                      loop);
        });
        // Cancellation has to be tested before ok. Otherwise a cancelled run that is not ok would
        // be reported as a failed prediction and would start the classic method.
        if (result.cancelled) return;
        if (result.ok) {
          if (result.prepareSeconds > 0.0) {
            ctx.addWarning(modelPreparedMessage("Restaurieren: Modell wurde vorbereitet (einmalig, ",
                                                "Restore: model prepared (one time, ", result.prepareSeconds));
          }
          setRestoreResult(ctx, descriptor(), std::move(result.image), result.estimatedQuality);
          return;
        }
        // There is no return after this warning: control falls through to the classic method, so a
        // failed prediction still gives an image.
        ctx.addWarning(core::localizedMessage(
            "Restaurieren: CoreML-Vorhersage fehlgeschlagen (" + result.error +
                "). Es läuft das klassische Verfahren ohne Modell.",
            "Restore: CoreML prediction failed (" + result.error + "). The classic method runs instead, without a model."));
      }
    }
    // Shared end of three cases: no full resolution, no model package, or a failed prediction. The
    // estimate is 0 here, while a successful model run reports its own quality value.
    setRestoreResult(ctx, descriptor(),
                     restore::classicDeblock(*image, ctx.bufferPool(), loop, nullptr, strength), 0.0);
  }

 private:
  // Empty until a JPEG run at full resolution has found the package.
  std::string modelPath;
  bool previewWarned = false;
};

}  // namespace

// The order of the lists is part of the contract with evaluate, which reads input 0 and writes the
// image to output 0 and the estimate to output 1. The parameter keys must match the strings read
// there, and the position in the mode list is the number it compares.
bool registerRestoreNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.restore", "Restaurieren",
      "Entfernt JPEG-Blockartefakte mit einem lokalen KI-Modell oder mindert Rauschen, ohne die Auflösung zu ändern. "
      "Ohne Modell arbeitet ein klassisches Verfahren.",
      1);
  // The image input keeps its place at index 0, the index both heldInput and the pass-through rely
  // on.
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}, {"estimate", types.scalar.id, false}};
  d.params = {
      visionEnumParam("mode", "Modus", 0, {"JPEG-Artefakte", "Rauschen"}),
      visionFloatParam("strength", "Stärke", 1.0, 0.0, 1.0, "slider"),
      intParamWithFloatBounds("quality", "Qualität (0 = automatisch)", 0, 0.0, 100.0),
      visionFloatParam("noise", "Rauschpegel % (0 = automatisch)", 0.0, 0.0, 30.0, "slider"),
      computeUnitsParam(),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<RestoreNode>(d));
}

}  // namespace velto::nodes::detail
