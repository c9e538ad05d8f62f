// velto.ai.styletransfer: restyles an image with one of four painting-style
// models run on a reduced working copy, or moves the colour mood of a
// reference image onto it (linear Lab transfer or per-channel histogram
// matching). The stylised working copy stays in the node, so changing only
// the mix re-composes without running the model again.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "models/model_lookup.h"
#include "nodes/ai_imaging/color_transfer.h"
#include "nodes/ai_imaging/style_rows.h"
#include "nodes/ai_imaging/style_transfer.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"
#include "vision/ai_node_messages.h"
#include "vision/tile_runners.h"

namespace velto::nodes::detail {

namespace {

constexpr std::array<const char*, 4> kStylePackages = {
    "StyleTessaroWave512.mlpackage",
    "StylePellarinStarryNight512.mlpackage",
    "StyleOstrumScream512.mlpackage",
    "StyleRivaldeComposition7512.mlpackage",
};
// The working copy's long side per "detail" option.
constexpr std::array<int, 4> kWorkLongSide = {512, 768, 1024, 1536};
constexpr int kStyleTile = 512;
constexpr int kStyleOverlap = 128;
constexpr std::size_t kLabSamples = 65536;

class StyleTransferNode final : public runtime::INode {
 public:
  using INode::INode;

  std::uint64_t cacheSalt() const override { return aiNodeSalt(packageFingerprint(modelPath)); }

  void evaluate(runtime::EvalContext& ctx) override {
    const long long mode = paramInt(ctx, "mode");
    const auto style = static_cast<std::size_t>(std::clamp(paramInt(ctx, "style"), 0LL, 3LL));
    const float strengthParam = static_cast<float>(paramDouble(ctx, "strength", 1.0));
    // NaN counts as 0, like every strength that changes nothing.
    const float strength = strengthParam > 0.0f ? std::min(strengthParam, 1.0f) : 0.0f;
    const bool keepLuminance = paramBool(ctx, "keepLuminance");
    const auto detail = static_cast<std::size_t>(std::clamp(paramInt(ctx, "detail", 1), 0LL, 3LL));
    const long long units = paramInt(ctx, "computeUnits");

    const core::ImageBuffer* image = imageInput(ctx, 0);
    const core::ImageBuffer* reference = imageInput(ctx, 1);
    if (strength <= 0.0f || image == nullptr || !isUsableImage(*image)) {
      passThrough(ctx);
      return;
    }
    const core::ParallelForFn parallel = [&ctx](std::size_t count,
                                                const std::function<void(std::size_t, std::size_t)>& body) {
      ctx.parallelFor(count, body);
    };

    styletransfer::RowSource rows;
    styletransfer::ColorTransfer transfer;  // read by the reference row source until the composition is done
    if (mode != 0) {
      modelPath.clear();
      if (reference == nullptr || !isUsableImage(*reference)) {
        ctx.addWarning(core::localizedMessage(
            "Stilübertragung: Für diesen Modus fehlt das Referenzbild. Das Bild bleibt unverändert.",
            "Style Transfer: this mode needs a reference image. The image stays unchanged."));
        passThrough(ctx);
        return;
      }
      const std::vector<float> source = styletransfer::sampleLab(*image, kLabSamples);
      const std::vector<float> target = styletransfer::sampleLab(*reference, kLabSamples);
      // 2 matches the histograms; 1 and every other value move the means and covariances.
      transfer = styletransfer::buildColorTransfer(mode == 2 ? 1 : 0, keepLuminance, source, target);
      rows = styletransfer::transferredRows(*image, transfer);
    } else {
      modelPath = vision::findModelPackage(kStylePackages[style]).path;
      if (modelPath.empty()) {
        ctx.addWarning(core::modelMissingMessage("Stilübertragung", "Style Transfer", "Das Bild bleibt unverändert.",
                                                 "The image stays unchanged."));
        passThrough(ctx);
        return;
      }
      if (!stylize(ctx, *image, kWorkLongSide[detail], units)) return;
      rows = styletransfer::upsampledRows(cachedStyled, image->desc.width, image->desc.height);
    }

    core::ImageBuffer composed =
        styletransfer::composeStyled(*image, rows, strength, keepLuminance, ctx.bufferPool(), parallel);
    if (!isUsableImage(composed)) {
      passThrough(ctx);
      return;
    }
    setImageOutput(ctx, descriptor(), 0, std::move(composed));
    setTypedOutput<bool>(ctx, descriptor(), 1, true);
  }

 private:
  // Fills the style cache for `image` unless it already holds its working
  // copy. False when the caller must return: the outputs are then set (a
  // failure passes the image through) or, after a cancel, left unset.
  bool stylize(runtime::EvalContext& ctx, const core::ImageBuffer& image, int longSide, long long units) {
    const std::uint64_t hash = image.contentHash();
    const std::string key = modelPath + "|" + std::to_string(units) + "|" + std::to_string(longSide);
    if (cacheValid && hash == cachedInputHash && key == cachedKey) return true;

    const styletransfer::RgbImage work = styletransfer::workImage(image, longSide);
    const vision::ComputeUnits computeUnits = computeUnitsA(units);
    const std::function<bool()> isCancelled = [&ctx] { return ctx.isCancelled(); };
    bool cancelled = false;
    bool failed = false;
    std::string error;
    double prepareSeconds = 0.0;
    const styletransfer::TileFunction tile = [&](const std::vector<float>& in, std::vector<float>& out) {
      vision::StyleTileResult result = vision::runStyleTile(in, modelPath, computeUnits, isCancelled);
      prepareSeconds = std::max(prepareSeconds, result.prepareSeconds);
      if (result.cancelled) {
        cancelled = true;
        return false;
      }
      if (result.ok) {
        out = std::move(result.output);
        return true;
      }
      failed = true;
      error = result.error;
      return false;
    };
    styletransfer::RgbImage styled;
    const bool ok = styletransfer::stylizeTiled(work, kStyleTile, kStyleOverlap, tile, &styled);
    if (cancelled) return false;
    if (!ok || failed) {
      cacheValid = false;
      ctx.addWarning(core::localizedMessage(
          "Stilübertragung: CoreML-Vorhersage fehlgeschlagen (" + error + "). Das Bild bleibt unverändert.",
          "Style Transfer: CoreML prediction failed (" + error + "). The image stays unchanged."));
      passThrough(ctx);
      return false;
    }
    if (prepareSeconds > 0.0) {
      ctx.addWarning(modelPreparedMessage("Stilübertragung: Modell wurde vorbereitet (einmalig, ",
                                          "Style Transfer: model prepared (one time, ", prepareSeconds));
    }
    cachedStyled = std::move(styled);
    cachedInputHash = hash;
    cachedKey = key;
    cacheValid = true;
    return true;
  }

  void passThrough(runtime::EvalContext& ctx) const {
    ctx.setOutput(0, core::Value(ctx.input(0)));
    setTypedOutput<bool>(ctx, descriptor(), 1, false);
  }

  std::string modelPath;  // the package of the latest AI-style run; feeds the next salt
  bool cacheValid = false;
  std::uint64_t cachedInputHash = 0;
  std::string cachedKey;  // model path | compute-units option | working long side
  styletransfer::RgbImage cachedStyled;
};

}  // namespace

bool registerAiStyleTransferNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.styletransfer", "Stilübertragung",
      "Überträgt den Stil eines Gemäldes oder die Farbstimmung eines Referenzbildes auf das Bild, lokal auf dem "
      "Gerät. Stärke mischt mit dem Original, Luminanz erhalten lässt die Helligkeit unverändert.",
      1);
  d.inputs = {{"image", types.image.id, false}, {"reference", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false}, {"found", types.boolean.id, false}};
  d.params = {
      visionEnumParam("mode", "Modus", 0,
                      {"KI-Stil", "Farben des Referenzbildes", "Histogramm des Referenzbildes"}),
      visionEnumParam("style", "Stil", 0,
                      {"Tessaro: Die große Welle", "Pellarin: Sternennacht", "Ostrum: Der Schrei",
                       "Rivalde: Komposition VII"}),
      visionFloatParam("strength", "Stärke", 1.0, 0.0, 1.0, "slider"),
      visionBoolParam("keepLuminance", "Luminanz erhalten", false),
      visionEnumParam("detail", "Detailgröße", 1, {"Grob", "Mittel", "Fein", "Sehr fein"}),
      computeUnitsParam(),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<StyleTransferNode>(d));
}

}  // namespace velto::nodes::detail
