// velto.ai.gesture: one of eight hand gestures from the 21 joints of a
// chosen hand, with the stretched-finger count, the pinch distance, the
// index tip and a match signal for the gesture the user looks for.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "nodes/common/value_output.h"
#include "nodes/vision/hands.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "vision/pose_detection.h"

namespace velto::nodes::detail {

namespace {

// Indexed by the gesture code that readGesture assigns. The targetGesture list follows the same
// order from 1 to 8, so a new gesture has to be added in all three places.
constexpr const char* kGestureNames[9] = {"none",    "open",  "fist", "thumbs_up", "thumbs_down",
                                          "victory", "point", "ok",   "rock"};

struct Vec {
  float x, y;
};
Vec at(const vision::HandPose& hand, int j) {
  return {hand.joints[static_cast<std::size_t>(j)].x, hand.joints[static_cast<std::size_t>(j)].y};
}
Vec minus(Vec a, Vec b) { return {a.x - b.x, a.y - b.y}; }
float length(Vec v) { return std::sqrt(v.x * v.x + v.y * v.y); }
// A vector too short to have a direction becomes zero instead of dividing by almost nothing. The
// bend test in readGesture then sees a dot product of 0 and treats the finger as not stretched.
Vec unit(Vec v) {
  const float l = length(v);
  return l >= 1e-6f ? Vec{v.x / l, v.y / l} : Vec{0.0f, 0.0f};
}
// Expects u in 0..1; the callers clamp first.
float smoothstep(float u) { return u * u * (3.0f - 2.0f * u); }

class GestureNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long handChoice = paramInt(ctx, "hand", 0);
    const auto t = static_cast<float>(paramDouble(ctx, "minConfidence", 0.3));
    const auto maxHands = static_cast<int>(std::clamp(paramInt(ctx, "maxHands", 2), 1LL, 4LL));
    const long long target = paramInt(ctx, "targetGesture", 0);

    const vision::HandPoseResult r = vision::detectHandPoseCached(visionInputImage(ctx), maxHands);
    // After a failure the node goes on with no chosen hand, so the outputs still get neutral
    // values.
    if (!r.ok) {
      ctx.addWarning(visionUnavailableWarning("Gestenerkennung", "Gesture Recognition", r.error,
                                              ") -- gebe eine neutrale Geste aus.",
                                              ") -- outputting a neutral gesture."));
    }
    // "Größte" takes the service's first hand; then left, right.
    const long long side = handChoice == 0 ? 0 : (handChoice == 1 ? 2 : (handChoice == 2 ? 3 : -1));
    // The side codes skip 1 because chooseHand is shared with the hand pose node, whose list has
    // picking by index at that place, a choice not offered here. A negative result means that no
    // hand fits.
    const int chosen = r.ok ? chooseHand(r.hands, side, 0) : -1;

    const GestureReading g = chosen >= 0 ? readGesture(r.hands[static_cast<std::size_t>(chosen)], t)
                                         : GestureReading{};
    const long long wanted = target >= 1 && target <= 8 ? target : 0;
    // Target 0 accepts any recognised gesture, 1 to 8 exactly that one. A target outside the list,
    // such as 12, matches a hand whose gesture was not recognised. Without a hand nothing matches.
    const bool matched = chosen >= 0 && (wanted == 0 ? (target == 0 ? g.gesture != 0 : g.gesture == 0)
                                                     : g.gesture == wanted);

    setTypedOutput<std::string>(ctx, descriptor(), 0, kGestureNames[g.gesture]);
    setTypedOutput<double>(ctx, descriptor(), 1, static_cast<double>(g.confidence));
    setTypedOutput<bool>(ctx, descriptor(), 2, matched);
    setTypedOutput<long long>(ctx, descriptor(), 3, static_cast<long long>(g.fingers));
    setTypedOutput<double>(ctx, descriptor(), 4, static_cast<double>(g.pinch));
    setTypedOutput<double>(ctx, descriptor(), 5, static_cast<double>(g.pointX));
    setTypedOutput<double>(ctx, descriptor(), 6, static_cast<double>(g.pointY));
    // Reports a hand, not a gesture: it is true even when the name is "none".
    setTypedOutput<bool>(ctx, descriptor(), 7, chosen >= 0);
  }
};

}  // namespace

// Fills the reading step by step and returns early when the joints are not good enough, leaving
// the remaining fields at their defaults.
GestureReading readGesture(const vision::HandPose& hand, float t) {
  GestureReading g;
  const vision::HandJoint& tip = hand.joints[8];
  // Comes before the check of all joints, so the index tip is usable even when another joint is
  // too uncertain for a gesture.
  if (tip.confidence >= t) {
    g.pointX = tip.x;
    g.pointY = tip.y;
  }
  // One joint below the threshold is enough to give up, since the rules below look at all five
  // fingers.
  for (const vision::HandJoint& j : hand.joints) {
    if (j.confidence < t) return g;
  }
  // The distance from the wrist to the base of the middle finger serves as the unit of length, so
  // the thresholds hold for near and distant hands alike.
  const float palm = length(minus(at(hand, 9), at(hand, 0)));
  if (palm < 1e-6f) return g;
  // Base, middle joint and tip of each finger, thumb first.
  static constexpr int kFingers[5][3] = {{1, 3, 4}, {5, 6, 8}, {9, 10, 12}, {13, 14, 16}, {17, 18, 20}};
  std::array<bool, 5> stretched{};
  const Vec wrist = at(hand, 0);
  for (int f = 0; f < 5; ++f) {
    const Vec b = at(hand, kFingers[f][0]);
    const Vec m = at(hand, kFingers[f][1]);
    const Vec k = at(hand, kFingers[f][2]);
    const Vec ub = unit(minus(b, m));
    const Vec uk = unit(minus(k, m));
    // The dot product of the directions from the middle joint to base and tip is -1 for a straight
    // finger and 0 for a right angle. Dividing by -0.55 gives full marks from -0.55 down; the
    // score passes 0.5 below -0.275, an angle of about 106 degrees.
    const float s = std::clamp((ub.x * uk.x + ub.y * uk.y) / -0.55f, 0.0f, 1.0f);
    // Asks whether the tip lies further from the wrist than the middle joint. A ratio of 1.125
    // gives exactly 0.5, so the tip must be more than 12.5 percent further out.
    const float reach =
        std::clamp((length(minus(k, wrist)) / std::max(length(minus(m, wrist)), 1e-6f) - 1.0f) * 4.0f, 0.0f, 1.0f);
    // Taking the minimum means a finger has to be both straight and reaching outwards.
    const float score = std::min(smoothstep(reach), smoothstep(s));
    stretched[static_cast<std::size_t>(f)] = score > 0.5f;
    if (score > 0.5f) ++g.fingers;
  }
  // Distance between thumb tip and index tip in palm lengths, at most 1: 0.05 apart with a palm of
  // 0.2 gives 0.25.
  const float pinch = std::min(length(minus(at(hand, 4), at(hand, 8))) / palm, 1.0f);
  float sum = 0.0f;
  for (const vision::HandJoint& j : hand.joints) sum += j.confidence;
  const float confidence = sum / 21.0f;
  const bool thumb = stretched[0], index = stretched[1], middle = stretched[2], ring = stretched[3],
             little = stretched[4];
  int gesture = 0;
  // The order decides. OK is tested first, because a hand whose thumb and index also pass as
  // stretched would otherwise be read as open. The tests for codes 8 and 5 ignore the thumb, while
  // 6 requires it folded.
  if (pinch < 0.35f && middle && ring && little) {
    gesture = 7;
  } else if (g.fingers == 0) {
    gesture = 2;
  } else if (g.fingers == 5) {
    gesture = 1;
  } else if (index && little && !middle && !ring) {
    gesture = 8;
  } else if (index && middle && !ring && !little) {
    gesture = 5;
  } else if (index && !thumb && !middle && !ring && !little) {
    gesture = 6;
  } else if (thumb && !index && !middle && !ring && !little) {
    // Image y grows downwards, so a negative d means the thumb tip is above the wrist. It needs 15
    // percent of the palm, 0.03 for a palm of 0.2; a thumb pointing sideways stays without a
    // gesture.
    const float d = hand.joints[4].y - hand.joints[0].y;
    if (d < -0.15f * palm) gesture = 3;
    if (d > 0.15f * palm) gesture = 4;
  }
  // Confidence and pinch are reported only with a recognised gesture, while the finger count and
  // index tip stay set in any case.
  if (gesture != 0) {
    g.gesture = gesture;
    g.confidence = confidence;
    g.pinch = pinch;
  }
  return g;
}

bool registerGestureNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.gesture", "Gestenerkennung",
      "Erkennt Handgesten (offen, Faust, Daumen, Victory, Zeigen, OK, Rock) aus den 21 Gelenken einer gewählten "
      "Hand. Liefert außerdem Fingeranzahl und Pinch-Abstand sowie ein Treffersignal als Steuerwert.",
      1);
  d.inputs = {{"image", types.image.id, false}};
  // Positions match the output indices in evaluate.
  d.outputs = {{"gesture", types.text.id, false},   {"confidence", types.scalar.id, false},
               {"matched", types.boolean.id, false}, {"fingers", types.integer.id, false},
               {"pinch", types.scalar.id, false},    {"pointX", types.scalar.id, false},
               {"pointY", types.scalar.id, false},   {"found", types.boolean.id, false}};
  // The order of the hand entries is what evaluate translates into chooseHand's codes.
  d.params = {
      visionEnumParam("targetGesture", "Gesuchte Geste", 0,
                      {"Beliebig", "Offene Hand", "Faust", "Daumen hoch", "Daumen runter", "Victory", "Zeigen",
                       "OK / Pinch", "Rock"}),
      visionEnumParam("hand", "Hand", 0, {"Größte", "Linke", "Rechte"}),
      visionFloatParam("minConfidence", "Mindestkonfidenz der Punkte", 0.3, 0.0, 1.0, "slider"),
      visionIntParam("maxHands", "Max. Hände", 2, 1, 4, "spinbox"),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<GestureNode>(d));
}

}  // namespace velto::nodes::detail
