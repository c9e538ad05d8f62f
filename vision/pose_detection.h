#pragma once

// Body and hand poses, each behind its own process-wide cache of four
// results (see vision/result_cache.h). Positions are normalised to the image
// with the origin at the top left; a joint counts as found only when its
// confidence is above 0.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/image_buffer.h"
#include "vision/vision_request.h"

namespace velto::vision {

inline constexpr int kBodyJointCount = 19;
inline constexpr int kHandJointCount = 21;

// One person: 19 joints (nose, neck, eyes, ears, shoulders, elbows, wrists,
// hips, knees, ankles, each left then right, then the root), (0, 0) and
// confidence 0 where the service gave no point; the box around the joints
// with a confidence above 0, (0, 0, 0, 0) when there is none.
struct BodyPose {
  std::array<Point2f, kBodyJointCount> joints{};
  std::array<float, kBodyJointCount> confidences{};
  float boundsX = 0.0f;
  float boundsY = 0.0f;
  float boundsWidth = 0.0f;
  float boundsHeight = 0.0f;
};

struct BodyPoseResult {
  std::vector<BodyPose> bodies;
  bool ok = false;
  std::string error;
};

struct HandJoint {
  float x = 0.0f;
  float y = 0.0f;
  float confidence = 0.0f;
};

// One hand: the wrist, then four joints per finger from thumb to little
// finger (base to tip); chirality 1 left, 2 right, 0 unknown, and whether the
// service answered the chirality query at all.
struct HandPose {
  std::array<HandJoint, kHandJointCount> joints{};
  bool chiralityKnown = false;
  std::int32_t chirality = 0;
};

struct HandPoseResult {
  std::vector<HandPose> hands;
  bool ok = false;
  std::string error;
};

// One detection without the cache. A failure without a description gives
// "Vision: body pose detection failed.".
BodyPoseResult detectBodyPose(const core::ImageBuffer& image);
// Through the body cache, keyed by the image's content hash.
BodyPoseResult detectBodyPoseCached(const core::ImageBuffer& image);

// At most maxHands clamped to [1, 4] hands. A failure without a description
// gives "Vision: hand pose detection failed.".
HandPoseResult detectHandPose(const core::ImageBuffer& image, std::int32_t maxHands);
// Through the hand cache (shared by every node asking for hands).
HandPoseResult detectHandPoseCached(const core::ImageBuffer& image, std::int32_t maxHands);
// The hand cache's key: content hash × 0x9E3779B97F4A7C15 + maxHands (as
// passed, sign-extended), wrapping.
std::uint64_t handCacheKey(std::uint64_t contentHash, std::int32_t maxHands) noexcept;

}  // namespace velto::vision
