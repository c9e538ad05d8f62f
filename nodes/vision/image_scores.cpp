// velto.ai.similarity, velto.ai.aesthetics and velto.ai.facequality: whole-
// image scores from the Vision layer, each with its image passed through and
// a switch against one threshold.
#include <string>
#include <vector>

#include "core/messages.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/image_pair.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "vision/image_scores.h"

namespace velto::nodes::detail {

namespace {

// Puts the chosen input on output 0, which is the image output in all three descriptors below.
void passThrough(runtime::EvalContext& ctx, int input) { ctx.setOutput(0, core::Value(ctx.input(input))); }

// Measures the distance between inputs a and b and turns it into a similarity switch. The distance
// and both flags are set on every run, so a missing input or a failed request reads as distance 0
// with found false.
class SimilarityNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double threshold = paramDouble(ctx, "threshold", 0.5);
    const core::ImageBuffer* a = usableVisionInput(ctx, 0);
    const core::ImageBuffer* b = usableVisionInput(ctx, 1);
    double distance = 0.0;
    bool found = false;
    // Without two usable images the comparison is skipped and no warning is raised here; the
    // warning below belongs to a request that ran and failed.
    if (a != nullptr && b != nullptr) {
      const vision::ImageDistanceResult r = vision::imageDistance(*a, *b);
      if (r.ok) {
        distance = r.distance;
        found = true;
      } else {
        ctx.addWarning(core::localizedMessage("Bildähnlichkeit: Vision nicht verfügbar (" + r.error + ").",
                                              "Image Similarity: Vision unavailable (" + r.error + ")."));
      }
    }
    // Depends on input a alone: the image is passed on even when b is unusable or the comparison
    // failed.
    if (a != nullptr) passThrough(ctx, 0);
    setTypedOutput<double>(ctx, descriptor(), 1, distance);
    // Smaller means more alike, hence <=. The found test is essential: without it the default
    // distance 0 would pass a threshold of 0.5 and report similar images when nothing was
    // compared.
    setTypedOutput<bool>(ctx, descriptor(), 2, found && distance <= threshold);
    setTypedOutput<bool>(ctx, descriptor(), 3, found);
  }
};

// Rates one image and compares the score with the threshold. Score and utility keep their
// defaults, 0 and false, unless the request succeeds, and found tells a real score of 0 from a
// missing one.
class AestheticsNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double threshold = paramDouble(ctx, "threshold", 0.0);
    const core::ImageBuffer* image = usableVisionInput(ctx, 0);
    double score = 0.0;
    bool utility = false;
    bool found = false;
    if (image != nullptr) {
      const vision::ImageAestheticsResult r = vision::imageAesthetics(*image);
      if (r.ok) {
        score = r.score;
        utility = r.isUtility;
        found = true;
      } else {
        // The result stays at its defaults after this warning, and the image is still passed
        // through.
        ctx.addWarning(core::localizedMessage(
            "Ästhetikbewertung: nicht verfügbar (" + r.error +
                "). Die Bewertung benötigt macOS 15 oder neuer; Ergebnis 0.",
            "Aesthetics Score: unavailable (" + r.error + "). Scoring needs macOS 15 or later; result 0."));
      }
      passThrough(ctx, 0);
    }
    setTypedOutput<double>(ctx, descriptor(), 1, score);
    setTypedOutput<bool>(ctx, descriptor(), 2, utility);
    // Higher is better here, so the comparison runs the other way from the similarity node. With
    // the default threshold 0 the fallback score 0 would count as good if found were not tested.
    setTypedOutput<bool>(ctx, descriptor(), 3, found && score >= threshold);
    setTypedOutput<bool>(ctx, descriptor(), 4, found);
  }
};

// Condenses the quality values of the detected faces into a count, three figures and a switch. It
// has no found output: a count of 0 covers an unusable image, a failed request and a picture
// without faces, and the failed request alone adds a warning here.
class FaceQualityNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double threshold = paramDouble(ctx, "threshold", 0.5);
    const core::ImageBuffer* image = usableVisionInput(ctx, 0);
    std::vector<float> qualities;
    if (image != nullptr) {
      vision::FaceCaptureQualityResult r = vision::faceCaptureQuality(*image);
      if (r.ok) {
        qualities = std::move(r.qualities);
      } else {
        ctx.addWarning(core::localizedMessage("Gesichtsqualität: Vision nicht verfügbar (" + r.error + ").",
                                              "Face Quality: Vision unavailable (" + r.error + ")."));
      }
      passThrough(ctx, 0);
    }
    // These zeros are what the outputs carry when there are no faces; the guard below also
    // prevents front and back on an empty list and a division by zero.
    double best = 0.0, average = 0.0, worst = 0.0;
    if (!qualities.empty()) {
      // Taking the first value as best and the last as worst relies on the list being in
      // descending order; the code here does not sort it.
      best = qualities.front();
      worst = qualities.back();
      // Summed in double, so rounding stays small over many float values.
      for (const float q : qualities) average += static_cast<double>(q);
      average /= static_cast<double>(qualities.size());
    }
    setTypedOutput<long long>(ctx, descriptor(), 1, static_cast<long long>(qualities.size()));
    setTypedOutput<double>(ctx, descriptor(), 2, best);
    setTypedOutput<double>(ctx, descriptor(), 3, average);
    setTypedOutput<double>(ctx, descriptor(), 4, worst);
    // The best face alone decides: qualities 0.9, 0.6 and 0.3 at threshold 0.5 are good although
    // the last is below it. The empty test matters at threshold 0, which the default best of 0
    // would reach.
    setTypedOutput<bool>(ctx, descriptor(), 5, !qualities.empty() && best >= threshold);
  }
};

}  // namespace

// Input and output positions here must match the indices in SimilarityNode::evaluate: inputs 0 and
// 1 are a and b, and outputs 1 to 3 are distance, similar and found.
bool registerSimilarityNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.similarity", "Bildähnlichkeit",
      analysisUnavailableHere("Vergleicht zwei Bilder und liefert den Abstand (0 = identisch) sowie einen Schalter, "
                              "ob sie sich ähneln. Zum Erkennen von Dubletten in Serien."),
      1);
  d.inputs = {{"a", types.image.id, false}, {"b", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false},
               {"distance", types.scalar.id, false},
               {"similar", types.boolean.id, false},
               {"found", types.boolean.id, false}};
  // The range ends at 3 rather than 1, because the threshold is compared with a distance and not
  // with a normalised score.
  d.params = {visionFloatParam("threshold", "Schwellenwert", 0.5, 0.0, 3.0, "slider")};
  return registry.registerNode(d, runtime::makeNodeFactory<SimilarityNode>(d));
}

// Outputs 1 to 4 are score, utility, good and found, in the order evaluate writes them.
bool registerAestheticsNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.aesthetics", "Ästhetikbewertung",
      analysisUnavailableHere("Bewertet ein Bild als Zahl von -1 bis 1 (Komposition, Wirkung, technische "
                              "Qualität)."),
      1);
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false},
               {"score", types.scalar.id, false},
               {"utility", types.boolean.id, false},
               {"good", types.boolean.id, false},
               {"found", types.boolean.id, false}};
  // The threshold spans the same -1 to 1 as the score named in the description, with the default
  // in the middle.
  d.params = {visionFloatParam("threshold", "Schwellenwert", 0.0, -1.0, 1.0, "slider")};
  return registry.registerNode(d, runtime::makeNodeFactory<AestheticsNode>(d));
}

// Output 1 is declared as an integer and is written as long long in evaluate; the type and
// position of each entry must stay in step with the setTypedOutput calls there.
bool registerFaceQualityNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.facequality", "Gesichtsqualität",
      analysisUnavailableHere("Bewertet, wie gut die erkannten Gesichter getroffen sind (Schärfe, Belichtung, "
                              "Haltung, Ausdruck). Liefert Anzahl sowie beste, mittlere und schlechteste Qualität "
                              "als Zahlen."),
      1);
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false},  {"count", types.integer.id, false},
               {"best", types.scalar.id, false},  {"average", types.scalar.id, false},
               {"worst", types.scalar.id, false}, {"good", types.boolean.id, false}};
  d.params = {visionFloatParam("threshold", "Schwellenwert", 0.5, 0.0, 1.0, "slider")};
  return registry.registerNode(d, runtime::makeNodeFactory<FaceQualityNode>(d));
}

}  // namespace velto::nodes::detail
