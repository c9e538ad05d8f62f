// The AI fill of the skin retouch node's large spots: the region inpainting
// with the LaMa package, reporting whether the healed image can be used.
// Whenever it cannot (no package, a failing window, a cancelled run) the
// caller heals the large spots with its classic repair brush.
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "models/model_lookup.h"
#include "nodes/ai_imaging/inpaint_regions.h"
#include "nodes/retouch/skin_retouch.h"
#include "vision/ai_node_messages.h"
#include "vision/tile_runners.h"

namespace velto::nodes::detail {

namespace {

constexpr const char* kPackage = "LaMaBig512F16.mlpackage";

// One window through the inpainting model on all compute units. Its
// preparation time is not reported: this node gives no model-prepared note.
SkinRetouchNode::TileOutcome modelRunner(const std::string& modelPath, const std::vector<float>& rgb,
                                         const std::vector<float>& mask, std::vector<float>& out) {
  vision::ModelRunStatus status = vision::runInpaintTile(modelPath, rgb, mask, vision::ComputeUnits::All, &out);
  return {status.ok, std::move(status.error)};
}

bool isUsable(const core::ImageBuffer& image) {
  return image.desc.width >= 1 && image.desc.height >= 1 && image.desc.channels >= 1 && image.desc.channels <= 4 &&
         !image.tiles.empty();
}

}  // namespace

bool SkinRetouchNode::runLama(runtime::EvalContext& ctx, const core::ImageBuffer& image, const core::ImageBuffer& mask,
                              core::ImageBuffer& out, std::string& error) {
  return runLamaWith(ctx, image, mask, out, error, modelRunner);
}

bool SkinRetouchNode::runLamaWith(runtime::EvalContext& ctx, const core::ImageBuffer& image,
                                  const core::ImageBuffer& mask, core::ImageBuffer& out, std::string& error,
                                  const TileRunner& runner) {
  const std::string modelPath = vision::findModelPackage(kPackage).path;
  if (modelPath.empty()) {
    error = core::modelMissingMessage("Hautretusche", "Skin Retouch",
                                      "Große Flecken werden mit dem klassischen Reparaturpinsel geheilt.",
                                      "Large spots are healed with the classic repair brush.");
    return false;
  }
  const float s = ctx.renderScale();
  inpaint::InpaintParams params;
  params.grow = s;
  params.feather = 2.0f * s;
  params.context = 0.8f;
  params.scale = s;
  inpaint::InpaintStats stats;

  // After the first failed window no further window goes to the model.
  std::string failure;
  const inpaint::InpaintTileFn tileFn = [&](const std::vector<float>& rgb, const std::vector<float>& tileMask,
                                            std::vector<float>& result) {
    if (!failure.empty()) return false;
    const TileOutcome outcome = runner(modelPath, rgb, tileMask, result);
    if (outcome.ok) return true;
    failure = outcome.error.empty() ? core::localizedMessage("unbekannter Fehler", "unknown error") : outcome.error;
    return false;
  };
  const std::function<bool()> cancelled = [&ctx] { return ctx.isCancelled(); };
  out = inpaint::inpaintRegions(image, mask, params, tileFn, ctx.bufferPool(), cancelled, &stats);
  if (!isUsable(out) || stats.aborted) return false;

  std::string reason = failure;
  if (reason.empty()) {
    if (stats.classicFillCount < 1) return true;
    reason = core::localizedMessage("Fenster", "window");
  }
  error = core::localizedMessage(
      "Hautretusche: KI-Füllung fehlgeschlagen (" + reason +
          "). Große Flecken werden mit dem klassischen Reparaturpinsel geheilt.",
      "Skin Retouch: AI fill failed (" + reason + "). Large blemishes are healed with the classic healing brush.");
  return false;
}

}  // namespace velto::nodes::detail
