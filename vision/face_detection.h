#pragma once

// Face landmark detection and the process-wide face cache that the faces,
// saliency and smart-crop nodes (and the face-related mask nodes) share, so
// that several nodes looking at the same picture make one request.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/image_buffer.h"
#include "platform/vision_backend.h"
#include "vision/vision_request.h"

namespace velto::vision {

// One face: its box normalised to the image (origin top left), the service's
// confidence, roll and yaw in radians (0 unless both were reported), and eight
// landmark outlines normalised to the whole image, each in the service's
// point order and empty when the service gave no such region.
struct FaceObservation {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  float confidence = 0.0f;
  bool hasRollYaw = false;
  float roll = 0.0f;
  float yaw = 0.0f;
  std::vector<Point2f> faceContour;
  std::vector<Point2f> leftEye;
  std::vector<Point2f> rightEye;
  std::vector<Point2f> leftEyebrow;
  std::vector<Point2f> rightEyebrow;
  std::vector<Point2f> nose;
  std::vector<Point2f> outerLips;
  std::vector<Point2f> innerLips;
};

// `ok` also when no face was found.
struct FaceDetectionResult {
  std::vector<FaceObservation> faces;
  bool ok = false;
  std::string error;
};

// The faces of an image through the cache of the four most recent successful
// results, keyed by the image's content hash (first in, first out; a hit does
// not refresh its entry; failures are not stored). The cache's lock is held
// across a miss's detection, so a second caller with the same image waits and
// then hits. An unusable image goes straight to detectFaces.
FaceDetectionResult detectFacesCached(const core::ImageBuffer& image);

// One detection without the cache. A failure without a description gives
// "Vision: face landmark detection failed.".
FaceDetectionResult detectFaces(const core::ImageBuffer& image);

// Landmark points relative to a face box (origin at its bottom left) turned
// into image-normalised points with a top-left origin, the box given in that
// form (x, y of its top-left corner): x + px · width, y + (1 − py) · height,
// each a fused multiply-add in float. Empty for a missing region.
std::vector<Point2f> landmarkPoints(const std::optional<std::vector<platform::VisionPoint>>& region, float x, float y,
                                    float width, float height);

}  // namespace velto::vision
