#pragma once

// What the hand-pose and gesture nodes share: the choice of one hand and the
// reading of a gesture from its joints.

#include <vector>

#include "vision/pose_detection.h"

namespace velto::nodes::detail {

// The chosen hand's position in the list, or −1: mode 0 the first hand, 1
// the hand at `index` clamped to the list, 2 the first left hand, 3 the first
// right hand (chirality determined), any other mode or an empty list none.
int chooseHand(const std::vector<vision::HandPose>& hands, long long mode, long long index);

// A hand's gesture: 0 none, 1 open, 2 fist, 3 thumbs up, 4 thumbs down,
// 5 victory, 6 point, 7 ok, 8 rock; the stretched fingers; pinch and mean
// joint confidence (0 without a gesture); the index tip (0.5, 0.5 when it is
// below the threshold).
struct GestureReading {
  int gesture = 0;
  int fingers = 0;
  float confidence = 0.0f;
  float pinch = 0.0f;
  float pointX = 0.5f;
  float pointY = 0.5f;
};

// The reading of one hand with joint threshold t: no gesture and no fingers
// when a joint is below t or the palm (wrist to middle MCP) is shorter than
// 1e-6.
GestureReading readGesture(const vision::HandPose& hand, float t);

}  // namespace velto::nodes::detail
