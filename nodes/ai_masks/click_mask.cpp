// velto.ai.clickmask: one object cut out from a click (with an optional second
// point) or a box by the three SAM packages, the chosen mask variant brought
// to the image size, then threshold, margin, inversion and soft edge.
#include "nodes/ai_masks/click_mask.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/mask_refinement.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"
#include "vision/ai_node_messages.h"
#include "vision/sam_model.h"

namespace velto::nodes::detail {

namespace {

constexpr const char* kPreparedDe = "Klick-Maske: Modell wurde vorbereitet (einmalig, ";
constexpr const char* kPreparedEn = "Click Mask: model prepared (one time, ";

class ClickMaskNode final : public runtime::INode {
 public:
  using INode::INode;

  std::uint64_t cacheSalt() const override { return aiNodeSalt(vision::samModelFingerprint(samPaths)); }

  void evaluate(runtime::EvalContext& ctx) override {
    const long long mode = paramInt(ctx, "mode");
    double pointX = paramDouble(ctx, "pointX", 0.5);
    double pointY = paramDouble(ctx, "pointY", 0.5);
    const bool secondActive = paramBool(ctx, "secondPointActive");
    const double pointX2 = paramDouble(ctx, "pointX2", 0.5);
    const double pointY2 = paramDouble(ctx, "pointY2", 0.5);
    const long long secondKind = paramInt(ctx, "secondPointKind");
    const double boxX = paramDouble(ctx, "boxX", 0.25);
    const double boxY = paramDouble(ctx, "boxY", 0.25);
    const double boxWidth = paramDouble(ctx, "boxWidth", 0.5);
    const double boxHeight = paramDouble(ctx, "boxHeight", 0.5);
    const long long variantChoice = paramInt(ctx, "maskVariant");
    float threshold = static_cast<float>(paramDouble(ctx, "threshold", 0.5));
    threshold = threshold == threshold ? std::clamp(threshold, 0.0f, 1.0f) : 0.5f;
    const double feather = paramDouble(ctx, "feather");
    const float scale = ctx.renderScale();
    const bool invert = paramBool(ctx, "invert");
    const auto margin = static_cast<float>(paramDouble(ctx, "margin"));
    const long long units = paramInt(ctx, "computeUnits");

    if (const double* x = heldInput<double>(ctx, 1)) pointX = *x;
    if (const double* y = heldInput<double>(ctx, 2)) pointY = *y;

    const core::ImageBuffer& image = visionInputImage(ctx);
    const core::ImageDesc desc = greyImageDesc(std::max(image.desc.width, 0), std::max(image.desc.height, 0));
    samPaths = vision::findSamModelPackages();
    const float featherPx = static_cast<float>(std::max(feather, 0.0)) * scale;
    const Post post{threshold, invert, margin, featherPx};

    if (samPaths.imageEncoder.path.empty() || samPaths.promptEncoder.path.empty() ||
        samPaths.maskDecoder.path.empty()) {
      ctx.addWarning(core::modelMissingMessage("Klick-Maske", "Click Mask", "Gebe eine schwarze Maske aus.",
                                               "Outputs a black mask."));
      writeOutput(ctx, desc, nullptr, 0, 0, post, 0.0, false);
      return;
    }
    const vision::ComputeUnits computeUnits = computeUnitsB(units);
    const vision::SamImageEmbedding embedding =
        vision::encodeSamImage(samPaths.imageEncoder.path, image, computeUnits);
    if (!embedding.ok) {
      ctx.addWarning(core::localizedMessage(
          "Klick-Maske: SAM-Bild-Encoder fehlgeschlagen (" + embedding.error + ") -- gebe eine schwarze Maske aus.",
          "Click Mask: SAM image encoder failed (" + embedding.error + ") -- outputting a black mask."));
      writeOutput(ctx, desc, nullptr, 0, 0, post, 0.0, false);
      return;
    }
    if (embedding.prepareSeconds > 0.0) {
      ctx.addWarning(modelPreparedMessage(kPreparedDe, kPreparedEn, embedding.prepareSeconds));
    }

    std::vector<vision::SamPoint> points;
    if (mode == 1) {
      points.push_back({static_cast<float>(boxX), static_cast<float>(boxY), 2, 0});
      points.push_back({static_cast<float>(boxX + boxWidth), static_cast<float>(boxY + boxHeight), 3, 0});
    } else {
      points.push_back({static_cast<float>(pointX), static_cast<float>(pointY), 1, 0});
      if (secondActive) {
        points.push_back({static_cast<float>(pointX2), static_cast<float>(pointY2), secondKind == 1 ? 0 : 1, 0});
      }
    }
    const vision::SamMaskResult result = vision::decodeSamMask(embedding, samPaths.promptEncoder.path,
                                                               samPaths.maskDecoder.path, points, computeUnits);
    if (!result.ok) {
      ctx.addWarning(core::localizedMessage(
          "Klick-Maske: SAM-Vorhersage fehlgeschlagen (" + result.error + ") -- gebe eine schwarze Maske aus.",
          "Click Mask: SAM prediction failed (" + result.error + ") -- outputting a black mask."));
      writeOutput(ctx, desc, nullptr, 0, 0, post, 0.0, false);
      return;
    }
    if (result.prepareSeconds > 0.0) {
      ctx.addWarning(modelPreparedMessage(kPreparedDe, kPreparedEn, result.prepareSeconds));
    }
    int k = 0;
    if (variantChoice >= 1 && variantChoice <= 3) {
      k = static_cast<int>(variantChoice) - 1;
    } else {
      k = bestScoredVariant({result.variants[0].score, result.variants[1].score, result.variants[2].score});
    }
    const vision::SamMaskVariant& variant = result.variants[static_cast<std::size_t>(k)];
    if (variant.probabilities.empty()) {
      ctx.addWarning(core::localizedMessage(
          "Klick-Maske: gewählte Maskenvariante ist leer -- gebe eine schwarze Maske aus.",
          "Click Mask: the selected mask variant is empty -- outputting a black mask."));
      writeOutput(ctx, desc, nullptr, 0, 0, post, 0.0, false);
      return;
    }
    const bool found = std::any_of(variant.probabilities.begin(), variant.probabilities.end(),
                                   [](float p) { return p > 0.5f; });
    writeOutput(ctx, desc, &variant.probabilities, result.width, result.height, post,
                static_cast<double>(variant.score), found);
  }

 private:
  struct Post {
    float threshold;
    bool invert;
    float margin;
    float featherPx;
  };

  void writeOutput(runtime::EvalContext& ctx, const core::ImageDesc& desc, const std::vector<float>* lowResMask,
                   int lowWidth, int lowHeight, const Post& post, double score, bool found) {
    const int width = desc.width;
    const int height = desc.height;
    std::vector<float> plane;
    if (lowResMask == nullptr || lowWidth < 1 || lowHeight < 1) {
      plane.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0f);
    } else {
      plane = resizePlaneCornerAligned(*lowResMask, lowWidth, lowHeight, width, height, 0.0f);
    }
    adjustMaskPlane(ctx, plane, width, height, post.invert, true, post.margin, post.threshold);
    // The three colour channels are equal, so one plane is blurred and copied
    // into them: the values of the grey image blurred whole.
    setImageOutput(ctx, descriptor(), 0, featheredMaskFromPlane(ctx, plane, width, height, post.featherPx));
    setTypedOutput<double>(ctx, descriptor(), 1, score);
    setTypedOutput<bool>(ctx, descriptor(), 2, found);
  }

  vision::SamModelPaths samPaths;
};

}  // namespace

int bestScoredVariant(const std::array<float, 3>& scores) noexcept {
  float m = scores[0] == scores[0] ? std::max(scores[0], -1e30f) : -1e30f;
  int k = 0;
  if (scores[1] > m) {
    k = 1;
    m = scores[1];
  }
  if (scores[2] > m) k = 2;
  return k;
}

bool registerClickMaskNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.clickmask", "Klickmaske",
      "Segmentiert ein einzelnes Objekt per Klick oder Box mit einem lokalen Modell. Bis zu drei Maskenvarianten, "
      "optionaler zweiter Punkt, „Schwellenwert“ und „Weiche Kante (px)“. Das Modell muss einmalig geladen werden.",
      2);
  d.inputs = {{"image", types.image.id, false}, {"pointX", types.scalar.id, true}, {"pointY", types.scalar.id, true}};
  d.outputs = {{"mask", types.image.id, false}, {"score", types.scalar.id, false}, {"found", types.boolean.id, false}};
  d.params = {
      visionEnumParam("mode", "Modus", 0, {"Punkt", "Box"}),
      visionFloatParam("pointX", "Punkt X", 0.5, 0.0, 1.0, "slider"),
      visionFloatParam("pointY", "Punkt Y", 0.5, 0.0, 1.0, "slider"),
      visionBoolParam("secondPointActive", "Zweiter Punkt aktiv", false),
      visionFloatParam("pointX2", "Punkt X2", 0.5, 0.0, 1.0, "xy"),
      visionFloatParam("pointY2", "Punkt Y2", 0.5, 0.0, 1.0, "slider"),
      visionEnumParam("secondPointKind", "Modus des zweiten Punkts", 0, {"Vordergrund", "Hintergrund"}),
      visionFloatParam("boxX", "Box X", 0.25, 0.0, 1.0, "slider"),
      visionFloatParam("boxY", "Box Y", 0.25, 0.0, 1.0, "slider"),
      visionFloatParam("boxWidth", "Box Breite", 0.5, 0.0, 1.0, "slider"),
      visionFloatParam("boxHeight", "Box Höhe", 0.5, 0.0, 1.0, "slider"),
      visionEnumParam("maskVariant", "Maskenvariante", 0, {"Beste", "1", "2", "3"}),
      visionFloatParam("threshold", "Schwellenwert", 0.5, 0.0, 1.0, "slider", "Nachbearbeitung"),
      visionFloatParam("feather", "Weiche Kante (px)", 0.0, 0.0, 500.0, "slider", "Nachbearbeitung", "px"),
      visionBoolParam("invert", "Invertieren", false, "Nachbearbeitung"),
      computeUnitsParam(),
      visionFloatParam("margin", "Rand (px)", 0.0, -200.0, 200.0, "slider", "Nachbearbeitung", "px"),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ClickMaskNode>(d));
}

}  // namespace velto::nodes::detail
