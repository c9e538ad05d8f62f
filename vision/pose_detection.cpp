/*
 * Turns the Vision service's body and hand observations into joint tables of fixed order, with y
 * flipped to run downwards. An uncached call makes one request through runVisionRequest; its
 * callback stops with an error unless the request was performed, and otherwise converts the
 * observations in the order received. The cached variants wrap those same calls in lookupOrRun, on
 * one cache per result type keyed by the image's content hash, into which hands also mix their
 * limit.
 */
#include "vision/pose_detection.h"

#include <algorithm>
#include <string_view>

#include "vision/result_cache.h"

namespace velto::vision {

namespace {

// Built on the first call and shared by later ones; C++ makes this initialisation thread-safe.
ResultCache<BodyPoseResult>& bodyCache() {
  static ResultCache<BodyPoseResult> cache;
  return cache;
}

ResultCache<HandPoseResult>& handCache() {
  static ResultCache<HandPoseResult> cache;
  return cache;
}

BodyPose bodyFromAnswer(const platform::BodyPoseObservation& raw) {
  BodyPose body;
  // The limits start inverted so that the first point inside the unit range sets both ends: x =
  // 0.3 gives minX = maxX = 0.3.
  float minX = 1.0f, minY = 1.0f, maxX = 0.0f, maxY = 0.0f;
  bool found = false;
  // Table order: the service's point for each joint name (the first one it
  // gives under that name).
  for (int j = 0; j < kBodyJointCount; ++j) {
    const auto point = std::find_if(raw.points.begin(), raw.points.end(), [j](const platform::RecognizedPoint& p) {
      return p.jointName == platform::kBodyJointNames[j];
    });
    if (point == raw.points.end()) continue;
    const float x = static_cast<float>(point->location.x);
    const float y = 1.0f - static_cast<float>(point->location.y);
    body.confidences[static_cast<std::size_t>(j)] = point->confidence;
    body.joints[static_cast<std::size_t>(j)] = {x, y};
    // A joint without confidence is stored above but does not stretch the bounds.
    if (point->confidence > 0.0f) {
      if (x < minX) minX = x;
      if (y < minY) minY = y;
      if (x > maxX) maxX = x;
      if (y > maxY) maxY = y;
      found = true;
    }
  }
  if (found) {
    body.boundsX = minX;
    body.boundsY = minY;
    // If every counted x is NaN, the comparisons all fail and leave 1 and 0, whose difference of
    // -1 becomes 0 here.
    body.boundsWidth = std::max(maxX - minX, 0.0f);
    body.boundsHeight = std::max(maxY - minY, 0.0f);
  }
  return body;
}

HandPose handFromAnswer(const platform::HandPoseObservation& raw) {
  HandPose hand;
  for (int j = 0; j < kHandJointCount; ++j) {
    const auto point = std::find_if(raw.points.begin(), raw.points.end(), [j](const platform::RecognizedPoint& p) {
      return p.jointName == platform::kHandJointNames[j];
    });
    if (point == raw.points.end()) continue;
    hand.joints[static_cast<std::size_t>(j)] = {static_cast<float>(point->location.x),
                                                1.0f - static_cast<float>(point->location.y), point->confidence};
  }
  if (raw.chirality) {
    hand.chiralityKnown = true;
    // -1 becomes 1 and 1 becomes 2; another value becomes 0 while chiralityKnown stays true.
    hand.chirality = *raw.chirality == -1 ? 1 : (*raw.chirality == 1 ? 2 : 0);
  }
  return hand;
}

}  // namespace

BodyPoseResult detectBodyPose(const core::ImageBuffer& image) {
  return runVisionRequest<BodyPoseResult>(
      image, [](platform::VisionBackend& backend, const platform::SrgbImage& picture, BodyPoseResult& result) {
        const platform::BodyPoseAnswer answer = backend.detectHumanBodyPose(picture);
        if (answer.status != platform::VisionStatus::Performed) {
          result.error = answerErrorText(answer, "Vision: body pose detection failed.");
          return;
        }
        // A performed request without observations still succeeds, with an empty list.
        result.ok = true;
        result.bodies.reserve(answer.results.size());
        for (const platform::BodyPoseObservation& raw : answer.results) result.bodies.push_back(bodyFromAnswer(raw));
      });
}

BodyPoseResult detectBodyPoseCached(const core::ImageBuffer& image) {
  if (!isUsableVisionImage(image)) return detectBodyPose(image);
  return bodyCache().lookupOrRun(image.contentHash(), [&image] { return detectBodyPose(image); });
}

HandPoseResult detectHandPose(const core::ImageBuffer& image, std::int32_t maxHands) {
  platform::HandPoseRequest request;
  request.maximumHandCount = std::clamp(maxHands, 1, 4);
  return runVisionRequest<HandPoseResult>(
      image, [&request](platform::VisionBackend& backend, const platform::SrgbImage& picture, HandPoseResult& result) {
        const platform::HandPoseAnswer answer = backend.detectHumanHandPose(picture, request);
        if (answer.status != platform::VisionStatus::Performed) {
          result.error = answerErrorText(answer, "Vision: hand pose detection failed.");
          return;
        }
        result.ok = true;
        result.hands.reserve(answer.results.size());
        for (const platform::HandPoseObservation& raw : answer.results) result.hands.push_back(handFromAnswer(raw));
      });
}

// Multiplying before adding spreads neighbouring inputs: a plain sum would give hash 5 with limit
// 2 and hash 6 with limit 1 the same key, 7. The arithmetic wraps modulo 2^64, and a negative
// limit is sign-extended first.
std::uint64_t handCacheKey(std::uint64_t contentHash, std::int32_t maxHands) noexcept {
  return contentHash * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(static_cast<std::int64_t>(maxHands));
}

HandPoseResult detectHandPoseCached(const core::ImageBuffer& image, std::int32_t maxHands) {
  if (!isUsableVisionImage(image)) return detectHandPose(image, maxHands);
  // The limit enters the key unclamped, so 4 and 9 get separate keys though both request four
  // hands.
  return handCache().lookupOrRun(handCacheKey(image.contentHash(), maxHands),
                                 [&image, maxHands] { return detectHandPose(image, maxHands); });
}

}  // namespace velto::vision
