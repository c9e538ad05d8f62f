#include "vision/face_detection.h"

#include <cmath>
#include <utility>

#include "vision/result_cache.h"

namespace velto::vision {

namespace {

ResultCache<FaceDetectionResult>& faceCache() {
  static ResultCache<FaceDetectionResult> cache;
  return cache;
}

FaceObservation faceFromAnswer(const platform::FaceLandmarkObservation& raw) {
  FaceObservation face;
  const auto x0 = static_cast<float>(raw.boundingBox.x);
  const auto y0 = static_cast<float>(raw.boundingBox.y);
  const auto w0 = static_cast<float>(raw.boundingBox.width);
  const auto h0 = static_cast<float>(raw.boundingBox.height);
  face.x = x0;
  face.y = (1.0f - y0) - h0;
  face.width = w0;
  face.height = h0;
  face.confidence = raw.confidence;
  if (raw.roll && raw.yaw) {
    face.hasRollYaw = true;
    face.roll = static_cast<float>(*raw.roll);
    face.yaw = static_cast<float>(*raw.yaw);
  }
  if (raw.landmarks) {
    const platform::FaceLandmarkRegions& l = *raw.landmarks;
    const auto points = [&](const std::optional<std::vector<platform::VisionPoint>>& region) {
      return landmarkPoints(region, face.x, face.y, face.width, face.height);
    };
    face.faceContour = points(l.faceContour);
    face.leftEye = points(l.leftEye);
    face.rightEye = points(l.rightEye);
    face.leftEyebrow = points(l.leftEyebrow);
    face.rightEyebrow = points(l.rightEyebrow);
    face.nose = points(l.nose);
    face.outerLips = points(l.outerLips);
    face.innerLips = points(l.innerLips);
  }
  return face;
}

}  // namespace

std::vector<Point2f> landmarkPoints(const std::optional<std::vector<platform::VisionPoint>>& region, float x, float y,
                                    float width, float height) {
  std::vector<Point2f> out;
  if (!region || region->empty()) return out;
  out.reserve(region->size());
  for (const platform::VisionPoint& p : *region) {
    out.push_back({std::fma(static_cast<float>(p.x), width, x), std::fma(1.0f - static_cast<float>(p.y), height, y)});
  }
  return out;
}

FaceDetectionResult detectFaces(const core::ImageBuffer& image) {
  return runVisionRequest<FaceDetectionResult>(
      image, [](platform::VisionBackend& backend, const platform::SrgbImage& picture, FaceDetectionResult& result) {
        const platform::FaceLandmarksAnswer answer = backend.detectFaceLandmarks(picture);
        if (answer.status != platform::VisionStatus::Performed) {
          result.error = answerErrorText(answer, "Vision: face landmark detection failed.");
          return;
        }
        result.ok = true;
        result.faces.reserve(answer.results.size());
        for (const platform::FaceLandmarkObservation& raw : answer.results) result.faces.push_back(faceFromAnswer(raw));
      });
}

FaceDetectionResult detectFacesCached(const core::ImageBuffer& image) {
  if (!isUsableVisionImage(image)) return detectFaces(image);
  return faceCache().lookupOrRun(image.contentHash(), [&image] { return detectFaces(image); });
}

}  // namespace velto::vision
