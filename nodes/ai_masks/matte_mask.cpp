// velto.ai.mattemask: the subject cut out with fine hair by the matte model,
// at the model's size (optionally refined on tiles for large images), bound
// by an optional guide mask, brought to full size along the image's edges
// with decontaminated colours, then margin, inversion and soft edge; outputs
// the mask, the cut-out and whether a subject was found.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/gaussian_blur.h"
#include "core/messages.h"
#include "models/model_lookup.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/ai_masks/matte_mask.h"
#include "nodes/ai_masks/matte_planes.h"
#include "nodes/ai_masks/matte_tiles.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/filter/min_max_filter.h"
#include "nodes/mask/guided_refine.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"
#include "vision/ai_node_messages.h"
#include "vision/image_model.h"
#include "vision/vision_request.h"

namespace velto::nodes::detail {

namespace {

constexpr const char* kMattePackage = "BiRefNetLiteF16.mlpackage";
constexpr int kTilePassMinLongSide = 1281;

class MatteMaskNode final : public runtime::INode {
 public:
  using INode::INode;

  std::uint64_t cacheSalt() const override { return aiNodeSalt(packageFingerprint(modelPath)); }

  void evaluate(runtime::EvalContext& ctx) override {
    const long long quality = paramInt(ctx, "quality");
    const double refine = paramDouble(ctx, "refine", 0.5);
    const bool decontaminate = paramBool(ctx, "decontaminate", true);
    const double band = paramDouble(ctx, "band", 40.0);
    const bool invert = paramBool(ctx, "invert");
    const double feather = paramDouble(ctx, "feather");
    const float s = ctx.renderScale();
    const double margin = paramDouble(ctx, "margin");
    const long long unitsOption = paramInt(ctx, "computeUnits");

    const core::ImageBuffer& image = visionInputImage(ctx);
    const int W = std::max(image.desc.width, 0);
    const int H = std::max(image.desc.height, 0);
    const core::ImageBuffer* guide = heldInput<core::ImageBuffer>(ctx, 1);

    modelPath = vision::findModelPackage(kMattePackage).path;
    if (modelPath.empty()) {
      ctx.addWarning(core::modelMissingMessage("Freistellen", "Matte Mask", "Gebe eine schwarze Maske aus.",
                                               "Outputs a black mask."));
      writeBlackOutputs(ctx, W, H);
      return;
    }
    const vision::ComputeUnits units = computeUnitsB(unitsOption);
    vision::ImageModelResult single = vision::runImageModelSingleChannel(modelPath, image, units);
    double prepareSeconds = single.prepareSeconds;
    if (!single.ok) {
      ctx.addWarning(core::localizedMessage(
          "Freistellen: CoreML-Vorhersage fehlgeschlagen (" + single.error + ") -- gebe eine schwarze Maske aus.",
          "Matte Mask: CoreML prediction failed (" + single.error + ") -- outputting a black mask."));
      writeBlackOutputs(ctx, W, H);
      return;
    }
    matte_detail::Plane alpha;
    alpha.width = single.width;
    alpha.height = single.height;
    alpha.values = std::move(single.values);
    for (float& v : alpha.values) v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    if (!alpha.wellFormed()) {
      ctx.addWarning(
          core::localizedMessage("Freistellen: unerwartete Modellausgabe -- gebe eine schwarze Maske aus.",
                                 "Matte Mask: unexpected model output -- outputting a black mask."));
      writeBlackOutputs(ctx, W, H);
      return;
    }

    if (matteUsesTilePass(quality, ctx.fullResolution(), W, H)) {
      matte_detail::TileRefineResult tiles = matte_detail::refineWithTiles(ctx, image, modelPath, alpha, units);
      if (tiles.cancelled) return;
      if (tiles.ok) {
        alpha = std::move(tiles.alpha);
        prepareSeconds += tiles.prepareSeconds;
      } else {
        ctx.addWarning(core::localizedMessage(
            "Freistellen: Kachelberechnung fehlgeschlagen (" + tiles.error + ") -- verwende die Ein-Durchgang-Maske.",
            "Matte Mask: tile computation failed (" + tiles.error + ") -- using the single-pass mask."));
      }
    }

    if (guide != nullptr && vision::isUsableVisionImage(*guide)) {
      matte_detail::Plane g = imageChannelPlane(*guide, 0, true);
      g = matte_detail::resizePlane(g, alpha.width, alpha.height);
      const int b = std::max(
          roundedPixels(std::max(band, 0.0) * static_cast<double>(s) * alpha.width / std::max(W, 1), 1 << 16), 0);
      const matte_detail::Plane trimap = matte_detail::makeTrimap(ctx, g, b);
      const int k = b < 8 ? 1 : std::min(b / 8, 6);
      matte_detail::constrainToTrimap(alpha.values.data(), alpha.values.data() + alpha.values.size(), trimap, k);
    }

    if (prepareSeconds > 0.0) {
      ctx.addWarning(modelPreparedMessage("Freistellen: Modell wurde vorbereitet (einmalig, ",
                                          "Matte Mask: model prepared (one time, ", prepareSeconds));
    }
    const bool found = matteFound(alpha.values);
    const GuidedRefineParams params = matteRefineParams(W, H, alpha.width, alpha.height, refine, decontaminate);
    const core::ImageBuffer alphaImage = maskImageFromPlane(ctx, alpha.values, alpha.width, alpha.height);
    GuidedRefineResult refined = refineMaskGuided(ctx, image, alphaImage, params);
    if (refined.cancelled) return;
    core::ImageBuffer mask = std::move(refined.mask);

    if (margin != 0.0 || invert) {
      std::vector<float> p = imageChannelPlane(mask, 0, false).values;
      const int r = roundedPixels(std::fabs(margin) * static_cast<double>(s), 4096);
      if (r > 0) p = squareMinMaxFilter(ctx, p, W, H, 1, r, margin > 0.0 ? MinMax::Max : MinMax::Min);
      for (float& v : p) {
        const float u = invert ? 1.0f - v : v;
        v = u > 0.0f ? (u < 1.0f ? u : 1.0f) : 0.0f;
      }
      mask = maskImageFromPlane(ctx, p, W, H);
    }

    const double f = std::max(feather, 0.0) * static_cast<double>(s);
    if (f > 0.0) {
      const double sigma = f * 0.5;
      const double radius = std::ceil(3.0 * sigma);
      if (radius >= 1.0 && radius <= 4096.0) {
        const int r = static_cast<int>(radius);
        mask = applyGaussianBlur(ctx, mask, matte_detail::gaussianKernel(r, sigma), r);
      }
    }
    const core::ImageBuffer& colours =
        decontaminate && vision::isUsableVisionImage(refined.colors) ? refined.colors : image;
    core::ImageBuffer cutout = buildCutout(ctx, image.desc, colours, mask);
    setImageOutput(ctx, descriptor(), 0, std::move(mask));
    setImageOutput(ctx, descriptor(), 1, std::move(cutout));
    setTypedOutput<bool>(ctx, descriptor(), 2, found);
  }

 private:
  void writeBlackOutputs(runtime::EvalContext& ctx, int width, int height) {
    setImageOutput(ctx, descriptor(), 0, constantMaskImage(ctx, width, height, 0.0f));
    setImageOutput(ctx, descriptor(), 1, core::ImageBuffer(greyImageDesc(width, height), ctx.bufferPool()));
    setTypedOutput<bool>(ctx, descriptor(), 2, false);
  }

  // Colours (a channel the source lacks repeats its last) with the mask's
  // channel 0 as straight alpha, written tile by tile.
  static core::ImageBuffer buildCutout(runtime::EvalContext& ctx, const core::ImageDesc& imageDesc,
                                       const core::ImageBuffer& colours, const core::ImageBuffer& mask) {
    core::ImageDesc desc = greyImageDesc(std::max(imageDesc.width, 0), std::max(imageDesc.height, 0));
    desc.extra1 = imageDesc.extra1;
    core::ImageBuffer cutout(desc, ctx.bufferPool());
    const int n = colours.desc.channels;
    const int c1 = std::min(1, n - 1);
    const int c2 = std::min(2, n - 1);
    forEachOutputTile(ctx, cutout, [&](const TileSpan& tile) {
      const float* from = colours.tiles[tile.index]->data;
      const float* m = mask.tiles[tile.index]->data;
      for (int y = 0; y < tile.rows; ++y) {
        const float* in = from + tileOffset(0, y, n);
        const float* a = m + tileOffset(0, y, 4);
        float* to = tile.out + tileOffset(0, y, 4);
        for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
          to[4 * x] = in[x * static_cast<std::size_t>(n)];
          to[4 * x + 1] = in[x * static_cast<std::size_t>(n) + static_cast<std::size_t>(c1)];
          to[4 * x + 2] = in[x * static_cast<std::size_t>(n) + static_cast<std::size_t>(c2)];
          to[4 * x + 3] = a[4 * x];
        }
      }
    });
    return cutout;
  }

  std::string modelPath;
};

}  // namespace

bool matteUsesTilePass(long long quality, std::uint32_t fullResolution, int width, int height) noexcept {
  return quality == 1 && fullResolution == 1 && std::max(width, height) >= kTilePassMinLongSide;
}

bool matteFound(const std::vector<float>& alpha) noexcept {
  const auto above =
      static_cast<std::size_t>(std::count_if(alpha.begin(), alpha.end(), [](float v) { return v > 0.5f; }));
  return 1000 * above >= alpha.size();
}

GuidedRefineParams matteRefineParams(int width, int height, int alphaWidth, int alphaHeight, double refine,
                                     bool decontaminate) {
  const double ratio = std::max(static_cast<double>(width) / std::max(alphaWidth, 1),
                                static_cast<double>(height) / std::max(alphaHeight, 1));
  GuidedRefineParams params;
  params.radius = std::max(roundedPixels(0.75 * ratio, 1 << 16), 2);
  params.epsilon = refine < 0.0 ? 0.1f : static_cast<float>(std::pow(10.0, -1.0 - 4.0 * std::min(refine, 1.0)));
  params.smooth = 0;
  params.shift = 0;
  params.decontaminate = decontaminate;
  params.detail = 0.0f;
  params.strandSoftness = 0.0f;
  return params;
}

bool registerMatteMaskNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.mattemask", "Freistellen (Studioqualität)",
      "Stellt Motive mit feinen Haaren lokal per KI-Modell frei und liefert Maske, Freisteller mit entfärbtem Rand "
      "und „Gefunden“. Langsamer, aber feiner als die Motivmaske.",
      1);
  d.inputs = {{"image", types.image.id, false}, {"mask", types.image.id, true}};
  d.outputs = {{"mask", types.image.id, false}, {"cutout", types.image.id, false}, {"found", types.boolean.id, false}};
  d.params = {
      visionEnumParam("quality", "Qualität", 0, {"Standard", "Kacheln (große Bilder)"}),
      visionFloatParam("refine", "Kantenverfeinerung", 0.5, 0.0, 1.0, "slider"),
      visionBoolParam("decontaminate", "Dekontaminieren", true),
      visionFloatParam("band", "Randbereich (px)", 40.0, 0.0, 500.0, "slider", "", "px"),
      visionBoolParam("invert", "Invertieren", false, "Nachbearbeitung"),
      visionFloatParam("feather", "Weiche Kante (px)", 0.0, 0.0, 500.0, "slider", "Nachbearbeitung", "px"),
      visionFloatParam("margin", "Rand (px)", 0.0, -200.0, 200.0, "slider", "Nachbearbeitung", "px"),
      computeUnitsParam(),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<MatteMaskNode>(d));
}

}  // namespace velto::nodes::detail
