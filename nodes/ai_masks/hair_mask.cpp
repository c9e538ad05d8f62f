// velto.ai.hairmask: the hair chain's masks with the user's points, margin and
// soft edge on the hair mask, and a hair cut-out with decontaminated edges.
#include "nodes/ai_masks/hair_mask.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/gaussian_blur.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/ai_masks/hair_cutout.h"
#include "nodes/ai_masks/hair_helpers.h"
#include "nodes/ai_masks/hair_lookup.h"
#include "nodes/ai_masks/matte_planes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/filter/gaussian_kernel.h"
#include "nodes/filter/min_max_filter.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

namespace {

// Runs the chain outside a graph; never registered.
class ChainProbe final : public HairMaskNode {
 public:
  ChainProbe() : HairMaskNode(runtime::NodeDescriptor{}) {}
  const std::string& classModelPath() const { return selfieModelPath; }
};

// Channel 0 of the mask grown (margin > 0) or shrunk by r pixels, limited to
// [0, 1] and written back into its colour channels; alpha stays.
void applyMargin(runtime::EvalContext& ctx, core::ImageBuffer& mask, double margin, float scale) {
  const int W = mask.desc.width;
  const int H = mask.desc.height;
  std::vector<float> p = imageChannelPlane(mask, 0, false).values;
  const int r = hairMarginRadius(margin, scale);
  if (r >= 1) p = squareMinMaxFilter(ctx, p, W, H, 1, r, margin > 0.0 ? MinMax::Max : MinMax::Min);
  const std::vector<float*> tiles = hair_detail::writableTiles(mask);
  const int across = mask.tilesAcross();
  ctx.parallelFor(tiles.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      const int x0 = static_cast<int>(t % static_cast<std::size_t>(across)) * core::kTileSize;
      const int y0 = static_cast<int>(t / static_cast<std::size_t>(across)) * core::kTileSize;
      const int columns = std::min(core::kTileSize, W - x0);
      const int rows = std::min(core::kTileSize, H - y0);
      for (int r = 0; r < rows; ++r) {
        const float* from = p.data() + static_cast<std::size_t>(y0 + r) * static_cast<std::size_t>(W) +
                            static_cast<std::size_t>(x0);
        float* to = tiles[t] + static_cast<std::size_t>(r) * core::kTileSize * 4;
        for (int x = 0; x < columns; ++x) {
          const float v = hair_detail::clamp01(from[x]);
          to[4 * x] = v;
          to[4 * x + 1] = v;
          to[4 * x + 2] = v;
        }
      }
    }
  });
}

}  // namespace

int hairMarginRadius(double margin, float scale) {
  return roundedPixels(std::fabs(margin) * static_cast<double>(scale), 1 << 16);
}

std::vector<float> hairFeatherKernel(double feather, float scale) {
  const float f = static_cast<float>(std::max(feather, 0.0)) * scale;
  if (!(f > 0.0f)) return {};
  const double sigma = static_cast<double>(f) * 0.5;
  const double R = std::ceil(3.0 * sigma);
  if (!(R >= 1.0) || R > 4096.0) return {};
  return sampledGaussianKernel(sigma, static_cast<int>(R));
}

void parsePointText(const std::string& text, std::vector<vision::SamPoint>& points) {
  std::string entry;
  for (const char c : text) {
    if (c == ';' || c == '\n') {
      parsePointEntry(entry, points);
    } else {
      entry += c;
    }
  }
  parsePointEntry(entry, points);
}

std::uint64_t HairMaskNode::cacheSalt() const {
  return aiNodeSalt(hairChainFingerprint(packageFingerprint(selfieModelPath), vision::samModelFingerprint(samPaths),
                                         packageFingerprint(fineEdgeModelPath),
                                         packageFingerprint(mattingModelPath)));
}

void HairMaskNode::evaluate(runtime::EvalContext& ctx) {
  const long long method = paramInt(ctx, "method", 2);
  const float strandSoftness = hair_detail::clamp01(static_cast<float>(paramDouble(ctx, "strandSoftness", 0.3)));
  const double margin = paramDouble(ctx, "margin");
  const double feather = paramDouble(ctx, "feather");
  const float s = ctx.renderScale();
  const long long computeUnits = paramInt(ctx, "computeUnits");
  const long long matting = paramInt(ctx, "matting", 1);
  const bool decontaminate = paramBool(ctx, "decontaminate", true);

  std::vector<vision::SamPoint> points;
  if (paramBool(ctx, "addActive")) {
    points.push_back({static_cast<float>(paramDouble(ctx, "addX", 0.5)),
                      static_cast<float>(paramDouble(ctx, "addY", 0.2)), 1, 0});
  }
  if (paramBool(ctx, "removeActive")) {
    points.push_back({static_cast<float>(paramDouble(ctx, "removeX", 0.5)),
                      static_cast<float>(paramDouble(ctx, "removeY", 0.5)), 0, 0});
  }
  parsePointText(paramString(ctx, "extraPoints"), points);

  const core::ImageBuffer& image = visionInputImage(ctx);
  const int W = std::max(image.desc.width, 0);
  const int H = std::max(image.desc.height, 0);
  ChainArgs args;
  args.image = &image;
  args.mask = heldInput<core::ImageBuffer>(ctx, 1);
  args.method = method;
  args.strandSoftness = strandSoftness;
  args.computeUnits = computeUnits;
  args.matting = matting;
  args.points = std::move(points);

  hair_detail::ComposeResult result;
  const int status = runChain(ctx, args, result);
  if (status == kChainCancelled) return;
  if (status != kChainMade) {
    for (int i = 0; i < 4; ++i) setImageOutput(ctx, descriptor(), i, constantMaskImage(ctx, W, H, 0.0f));
    setImageOutput(ctx, descriptor(), 4, core::ImageBuffer(greyImageDesc(W, H), ctx.bufferPool()));
    return;
  }

  core::ImageBuffer hair = std::move(result.hair);
  if (static_cast<float>(margin) != 0.0f) applyMargin(ctx, hair, margin, s);
  const std::vector<float> kernel = hairFeatherKernel(feather, s);
  if (!kernel.empty()) hair = applyGaussianBlur(ctx, hair, kernel, static_cast<int>(kernel.size() / 2));
  const int radius = std::max(4, roundedPixels(static_cast<double>(std::max(W, H)) * 0.004));
  core::ImageBuffer cutout = hair_detail::decontaminatedCutout(ctx, image, hair, radius, decontaminate);

  setImageOutput(ctx, descriptor(), 4, std::move(cutout));
  setImageOutput(ctx, descriptor(), 0, std::move(hair));
  setImageOutput(ctx, descriptor(), 1, std::move(result.faceSkin));
  setImageOutput(ctx, descriptor(), 2, std::move(result.bodySkin));
  setImageOutput(ctx, descriptor(), 3, std::move(result.clothes));
}

int runChainProbe(runtime::EvalContext& ctx, const core::ImageBuffer& image, std::int64_t computeUnits,
                  ChainProbeResult& out) {
  ChainProbe probe;
  hair_detail::ComposeResult result;
  HairMaskNode::ChainArgs args;
  args.image = &image;
  args.mask = nullptr;
  args.method = 0;
  args.strandSoftness = 0.3f;
  args.computeUnits = computeUnits;
  args.matting = 0;
  const int status = probe.runChain(ctx, args, result);
  out.selfieModelPath = probe.classModelPath();
  if (status != kChainMade) return status == kChainCancelled ? kChainCancelled : kChainFailed;
  out.hair = std::move(result.hair);
  out.faceSkin = std::move(result.faceSkin);
  out.bodySkin = std::move(result.bodySkin);
  return kChainMade;
}

bool registerHairMaskNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  const auto flag = [](const char* key, const char* label) { return visionBoolParam(key, label, false); };
  const auto coordinate = [](const char* key, const char* label, double value) {
    return visionFloatParam(key, label, value, 0.0, 1.0, "slider");
  };
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.hairmask", "Haar-Maske",
      "Wählt nur die Haare aus, ohne Gesicht, Haut, Kleidung und Hintergrund, mit feinen Strähnen. Liefert "
      "zusätzlich Masken für Gesichtshaut, Körperhaut und Kleidung.",
      2);
  d.inputs = {{"image", types.image.id, false}, {"mask", types.image.id, true}};
  d.outputs = {{"mask", types.image.id, false},
               {"faceSkin", types.image.id, false},
               {"bodySkin", types.image.id, false},
               {"clothes", types.image.id, false},
               {"cutout", types.image.id, false}};
  runtime::ParamSpec decontaminate = flag("decontaminate", "Dekontaminieren");
  decontaminate.defaultValue = true;
  d.params = {
      visionEnumParam("method", "Verfahren", 2, {"Schnell (nur Klassen)", "Klassen und SAM", "Studioqualität"}),
      visionFloatParam("strandSoftness", "Strähnen weich", 0.3, 0.0, 1.0, "slider"),
      flag("addActive", "Haar hinzufügen"),
      coordinate("addX", "Haar hinzufügen X", 0.5),
      coordinate("addY", "Haar hinzufügen Y", 0.2),
      flag("removeActive", "Haar entfernen"),
      coordinate("removeX", "Haar entfernen X", 0.5),
      coordinate("removeY", "Haar entfernen Y", 0.5),
      visionStringParam("extraPoints", "Weitere Punkte", ""),
      visionFloatParam("margin", "Rand (px)", 0.0, -200.0, 200.0, "slider", "Nachbearbeitung", "px"),
      visionFloatParam("feather", "Weiche Kante (px)", 0.0, 0.0, 500.0, "slider", "Nachbearbeitung", "px"),
      computeUnitsParam(),
      visionEnumParam("matting", "Matting", 1, {"Aus", "Standard", "Hoch"}),
      decontaminate,
  };
  return registry.registerNode(d, runtime::makeNodeFactory<HairMaskNode>(d));
}

}  // namespace velto::nodes::detail
