// velto.ai.skinmask: the skin of a person, face or face and body, up to the
// hairline, with soft cut-outs for eyes, brows and lips and those three as
// masks of their own. Faces are parsed by the face parsing model when it is
// there; otherwise the hair chain's selfie classes give the skin and the
// Vision landmarks the cut-outs. Hands can be taken out of the face skin.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "models/model_lookup.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/ai_masks/face_parsing.h"
#include "nodes/ai_masks/hair_mask.h"
#include "nodes/ai_masks/hands_exclude.h"
#include "nodes/ai_masks/skin_mask.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"
#include "vision/ai_node_messages.h"
#include "vision/face_detection.h"
#include "vision/model_cache.h"
#include "vision/pose_detection.h"
#include "vision/vision_request.h"

namespace velto::nodes::detail {

namespace {

using skin_detail::CutSwitches;
using skin_detail::FeatureMasks;

// Builds on HairMaskNode for its segmentation chain and salt and adds the face work. evaluate
// tries evaluateParsed first and falls back to the chain's skin classes with landmark cut-outs;
// both ways end in setOutputs, so the five outputs are filled alike whichever way was taken.
class SkinMaskNode final : public HairMaskNode {
 public:
  using HairMaskNode::HairMaskNode;

  // Joins the fingerprint of the face parsing package with the hair chain's own salt, because a
  // result can depend on the models of both.
  std::uint64_t cacheSalt() const override {
    return skinNodeSalt(packageFingerprint(faceParsingModelPath), HairMaskNode::cacheSalt());
  }

  // Measures the faces once, then runs one of the two ways. Every return before setOutputs follows
  // either a cancellation or an evaluateParsed that has dealt with the outputs itself.
  void evaluate(runtime::EvalContext& ctx) override {
    const long long method = paramInt(ctx, "method", 2);
    const bool withBody = paramInt(ctx, "part") == 1;
    const CutSwitches cuts{paramBool(ctx, "cutEyes", true), paramBool(ctx, "cutBrows", true),
                           paramBool(ctx, "cutLips", true)};
    const bool excludeHands = paramBool(ctx, "excludeHands", true);
    const double expand = paramDouble(ctx, "expand", 0.6);
    const double feather = paramDouble(ctx, "feather", 1.0);
    const long long computeUnits = paramInt(ctx, "computeUnits");
    const long long matting = paramInt(ctx, "matting", 1);
    const core::ImageBuffer& image = visionInputImage(ctx);
    // Negative sizes become 0 here, so the descriptor for the masks never carries a negative width
    // or height.
    const core::ImageDesc desc = greyImageDesc(std::max(image.desc.width, 0), std::max(image.desc.height, 0));

    vision::FaceDetectionResult detected = vision::detectFacesCached(image);
    // A failed detection is only a warning: with the list emptied the parsing way is skipped, and
    // the chain can still deliver skin, just without cut-outs.
    if (!detected.ok) {
      ctx.addWarning(visionUnavailableWarning("Hautmaske", "Skin Mask", detected.error, "), keine Aussparungen",
                     "), no cut-outs"));
      detected.faces.clear();
    }
    const std::vector<vision::FaceObservation>& faces = detected.faces;
    const skin_detail::FaceMeasures measures = skin_detail::measureFaces(faces, desc.width);
    const long long faceMethod = paramInt(ctx, "faceMethod");
    // Both lengths are percentages of the face width, so the edges scale with the face: at a width
    // of 400 pixels, a feather of 1.0 gives 4 pixels and an expand of 0.6 gives 2.4. Feather is
    // held at 0 or above, while expand keeps its sign.
    const float featherPx = static_cast<float>(std::max(feather, 0.0) * 0.01) * measures.faceWidth;
    const float expandPx = static_cast<float>(expand * 0.01) * measures.faceWidth;

    // Parsing works face by face, so an image without faces goes straight to the chain even in the
    // automatic setting.
    if (faceMethod == 0 && !faces.empty()) {
      if (evaluateParsed(ctx, image, desc, faces, measures.faceSize, measures.faceWidth, featherPx, expandPx)) return;
      // evaluateParsed also returns false when it was cancelled during parsing; without this check
      // the whole fallback chain would start after the cancellation.
      if (ctx.isCancelled()) return;
    }

    FeatureMasks features = skin_detail::landmarkFeatures(ctx, desc, faces, expandPx, featherPx);
    ChainArgs args;
    args.image = &image;
    args.method = method;
    args.strandSoftness = 0.3f;
    args.computeUnits = computeUnits;
    args.matting = matting;
    hair_detail::ComposeResult result;
    const int rc = runChain(ctx, args, result);
    if (rc == kChainCancelled) return;
    // Any result other than made or cancelled still leads to outputs: skinFromClasses is told
    // through this flag whether the classes in result can be used.
    const bool made = rc == kChainMade;
    hands_exclude::HandMask hands;
    // The hand mask is derived from the chain's body and face classes, so without them hand pose
    // detection is not run and hands stays as constructed.
    if (made && excludeHands) {
      hands = hands_exclude::handExclusionMask(ctx, result.bodySkin, result.faceSkin,
                                               vision::detectHandPoseCached(image, 4), measures.faceWidth);
    }
    core::ImageBuffer skin = skin_detail::skinFromClasses(ctx, desc, made, result.faceSkin, result.bodySkin, hands,
                                                          withBody, features, cuts);
    setOutputs(ctx, std::move(skin), std::move(features), measures.faceSize);
  }

 private:
  // The automatic way: every face parsed by the face parsing model. False
  // when the model is missing or a face fails (the caller falls back); true
  // when the outputs are set or the hair chain was cancelled.
  bool evaluateParsed(runtime::EvalContext& ctx, const core::ImageBuffer& image, const core::ImageDesc& desc,
                      const std::vector<vision::FaceObservation>& faces, double faceSize, float faceWidth,
                      float feather, float expand) {
    const bool withBody = paramInt(ctx, "part") == 1;
    const CutSwitches cuts{paramBool(ctx, "cutEyes", true), paramBool(ctx, "cutBrows", true),
                           paramBool(ctx, "cutLips", true)};
    const long long computeUnits = paramInt(ctx, "computeUnits");
    // Looked up on every call, so a change in the installed model is noticed at the next
    // evaluation; the member keeps the path for cacheSalt.
    faceParsingModelPath = vision::findModelPackage(face_parsing::kFaceParsingPackage).path;
    if (faceParsingModelPath.empty()) {
      ctx.addWarning(core::modelMissingMessage("Hautmaske (Gesichtsanalyse)", "Skin Mask (face parsing)",
                                               "Verwende Selfie-Modell und Landmarken.",
                                               "Using the selfie model and landmarks."));
      return false;
    }
    // makeTileFn receives the address of this value, so it is declared outside the block and
    // outlives tileFn.
    double prepared = 0.0;
    FeatureMasks features;
    core::ImageBuffer skin;
    {
      const face_parsing::TileFn tileFn =
          face_parsing::makeTileFn(faceParsingModelPath, computeUnitsB(computeUnits), &prepared);
      std::string error;
      // One failing face gives up the parsed result as a whole. features and skin are locals, so
      // nothing half filled reaches the fallback, which computes its own.
      if (!skin_detail::parseSkinFaces(ctx, image, desc, faces, tileFn, cuts, feather, expand, features, skin,
                                       error)) {
        // A cancelled run is not a failed model, so it gets no warning; the caller tells the two
        // apart by asking isCancelled again.
        if (!ctx.isCancelled()) {
          ctx.addWarning(core::localizedMessage(
              "Hautmaske: Gesichtsanalyse fehlgeschlagen (" + error + "), verwende Selfie-Modell",
              "Skin Mask: face parsing failed (" + error + "), using the selfie model"));
        }
        return false;
      }
    }
    // Stays at 0 unless a preparation time was reported, so the notice does not appear on runs
    // without one.
    if (prepared > 0.0) {
      const std::string seconds = formatOneDecimal(prepared);
      ctx.addWarning(core::localizedMessage("Hautmaske: Modell wurde vorbereitet (einmalig, " + seconds + " s)",
                                            "Skin Mask: model prepared (once, " + seconds + " s)"));
    }
    const bool excludeHands = paramBool(ctx, "excludeHands", true);
    // The parsed face needs the chain only for body skin or for finding hands. With the face alone
    // and hands left in, this costly step is skipped.
    if (withBody || excludeHands) {
      ChainArgs args;
      args.image = &image;
      // For hands alone the classes are enough, so method 0 (classes only) and matting 0 (off)
      // replace the user's settings, which count only when the body is wanted.
      args.method = withBody ? paramInt(ctx, "method", 2) : 0;
      args.strandSoftness = 0.3f;
      args.computeUnits = computeUnits;
      args.matting = withBody ? paramInt(ctx, "matting", 1) : 0;
      hair_detail::ComposeResult result;
      const int rc = runChain(ctx, args, result);
      // True although no output is set: false would make evaluate go on to the fallback. If the
      // chain merely fails, the code below still outputs the parsed face skin, without hand
      // removal or body.
      if (rc == kChainCancelled) return true;
      if (rc == kChainMade && excludeHands) {
        const hands_exclude::HandMask hands = hands_exclude::handExclusionMask(
            ctx, result.bodySkin, result.faceSkin, vision::detectHandPoseCached(image, 4), faceWidth);
        // Runs before the body skin is added, so only the parsed face skin loses the hands; in the
        // reverse order the removal would also work on the body's skin.
        hands_exclude::removeHands(ctx, skin, hands);
      }
      if (rc == kChainMade && withBody) skin_detail::addBodySkin(ctx, skin, result.bodySkin, features, cuts);
    }
    setOutputs(ctx, std::move(skin), std::move(features), faceSize);
    return true;
  }

  // Takes over the buffers, so skin and features must not be used afterwards. The indices 0 to 4
  // follow the order of d.outputs in registerSkinMaskNode and have to change together with it.
  void setOutputs(runtime::EvalContext& ctx, core::ImageBuffer&& skin, FeatureMasks&& features, double faceSize) {
    setImageOutput(ctx, descriptor(), 0, std::move(skin));
    setImageOutput(ctx, descriptor(), 1, std::move(features.eyes));
    setImageOutput(ctx, descriptor(), 2, std::move(features.brows));
    setImageOutput(ctx, descriptor(), 3, std::move(features.lips));
    setTypedOutput<double>(ctx, descriptor(), 4, faceSize);
  }

  // Written by evaluateParsed, read by cacheSalt; empty before the first lookup and after one that
  // finds no package.
  std::string faceParsingModelPath;
};

}  // namespace

// Ties the parameter keys and defaults to what evaluate reads: a key renamed here must be renamed
// there and in evaluateParsed.
bool registerSkinMaskNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.skinmask", "Hautmaske",
      "Wählt die Haut einer Person aus (Gesicht, optional Körper), bis zum Haaransatz, mit weichen Aussparungen für "
      "Augen, Brauen und Lippen. Liefert zusätzlich die Masken von Augen, Brauen und Lippen sowie die "
      "Gesichtsgröße. Automatisch mit der Gesichtsanalyse (Haut, Nase, Hals, Augen, Brauen, Lippen je Gesicht "
      "pixelgenau), ohne das Modell mit Selfie-Modell und Landmarken.",
      2);
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"mask", types.image.id, false},
               {"eyes", types.image.id, false},
               {"brows", types.image.id, false},
               {"lips", types.image.id, false},
               {"size", types.scalar.id, false}};
  // An enum value is the position of its label, so the order is part of the behaviour: part 1 adds
  // the body and faceMethod 0 selects parsing. New options belong at the end.
  d.params = {
      visionEnumParam("part", "Bereich", 0, {"Gesicht", "Gesicht und Körper"}),
      visionEnumParam("method", "Verfahren", 2, {"Schnell (nur Klassen)", "Klassen und SAM", "Studioqualität"}),
      visionEnumParam("matting", "Matting", 1, {"Aus", "Standard", "Hoch"}),
      computeUnitsParam(),
      visionBoolParam("cutEyes", "Augen aussparen", true),
      visionBoolParam("cutBrows", "Brauen aussparen", true),
      visionBoolParam("cutLips", "Lippen aussparen", true),
      skin_detail::faceWidthPercentParam("expand", "Aussparung vergrößern (% Gesichtsbreite)", 0.6, 5.0),
      skin_detail::faceWidthPercentParam("feather", "Weiche Kante (% Gesichtsbreite)", 1.0, 10.0),
      visionEnumParam("faceMethod", "Gesichtsmethode", 0,
                      {"Automatisch (Gesichtsanalyse)", "Selfie-Modell und Landmarken"}),
      visionBoolParam("excludeHands", "Hände ausschließen", true),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<SkinMaskNode>(d));
}

}  // namespace velto::nodes::detail
