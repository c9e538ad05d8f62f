#include "vision/image_scores.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace velto::vision {

bool runWithSrgbImage(
    const core::ImageBuffer& image, std::string& error,
    const std::function<bool(platform::VisionBackend&, const platform::SrgbImage&, std::string&)>& job) {
  if (!isUsableVisionImage(image)) {
    error = kInvalidInputText;
    return false;
  }
  try {
    std::lock_guard<std::mutex> lock(visionMutex());
    std::optional<platform::SrgbImage> picture = makeSrgbImage(image);
    if (!picture) {
      error = kNoSrgbImageText;
      return false;
    }
    const std::shared_ptr<platform::VisionBackend> backend = platform::visionBackend();
    return job(*backend, *picture, error);
  } catch (const platform::VisionException& exception) {
    error = exceptionErrorText(exception);
    return false;
  }
}

ImageDistanceResult imageDistance(const core::ImageBuffer& a, const core::ImageBuffer& b) {
  ImageDistanceResult result;
  if (!isUsableVisionImage(a) || !isUsableVisionImage(b)) {
    result.error = kInvalidInputText;
    return result;
  }
  const auto print = [](const core::ImageBuffer& image, std::string& error) -> std::optional<platform::FeaturePrint> {
    std::optional<platform::FeaturePrint> out;
    runWithSrgbImage(image, error,
                     [&out](platform::VisionBackend& backend, const platform::SrgbImage& picture, std::string& text) {
                       platform::FeaturePrintAnswer answer = backend.generateFeaturePrint(picture);
                       if (answer.status != platform::VisionStatus::Performed || answer.results.empty()) {
                         text = answerErrorText(answer, "Vision: feature print produced no result.");
                         return false;
                       }
                       out = std::move(answer.results.front());
                       return true;
                     });
    if (!out && error.empty()) error = "Vision: feature print failed.";
    return out;
  };
  const std::optional<platform::FeaturePrint> first = print(a, result.error);
  if (!first) return result;
  const std::optional<platform::FeaturePrint> second = print(b, result.error);
  if (!second) return result;
  try {
    std::lock_guard<std::mutex> lock(visionMutex());
    const platform::DistanceAnswer answer = platform::visionBackend()->computeDistance(*first, *second);
    if (answer.status != platform::VisionStatus::Performed) {
      result.error = answerErrorText(answer, "Vision: could not compare the feature prints.");
      return result;
    }
    result.distance = std::isfinite(answer.distance) ? static_cast<float>(answer.distance) : 0.0f;
    result.ok = true;
  } catch (const platform::VisionException& exception) {
    result = ImageDistanceResult{};
    result.error = exceptionErrorText(exception);
  }
  return result;
}

ImageAestheticsResult imageAesthetics(const core::ImageBuffer& image) {
  ImageAestheticsResult result;
  result.ok = runWithSrgbImage(
      image, result.error,
      [&result](platform::VisionBackend& backend, const platform::SrgbImage& picture, std::string& error) {
        const platform::AestheticsAnswer answer = backend.calculateAestheticsScores(picture);
        if (answer.status != platform::VisionStatus::Performed || answer.results.empty()) {
          error = answerErrorText(answer, "Vision: aesthetics scoring produced no result.");
          return false;
        }
        const float score = answer.results.front().overallScore;
        result.score = std::isfinite(score) ? std::clamp(score, -1.0f, 1.0f) : 0.0f;
        result.isUtility = answer.results.front().isUtility;
        return true;
      });
  if (!result.ok) {
    result.score = 0.0f;
    result.isUtility = false;
  }
  return result;
}

FaceCaptureQualityResult faceCaptureQuality(const core::ImageBuffer& image) {
  FaceCaptureQualityResult result;
  result.ok = runWithSrgbImage(
      image, result.error,
      [&result](platform::VisionBackend& backend, const platform::SrgbImage& picture, std::string& error) {
        const platform::FaceCaptureQualityAnswer answer = backend.detectFaceCaptureQuality(picture);
        if (answer.status != platform::VisionStatus::Performed) {
          error = answerErrorText(answer, "Vision: face capture quality failed.");
          return false;
        }
        for (const std::optional<float>& quality : answer.results) {
          if (!quality || !std::isfinite(*quality)) continue;
          result.qualities.push_back(std::clamp(*quality, 0.0f, 1.0f));
        }
        std::sort(result.qualities.begin(), result.qualities.end(), std::greater<float>());
        return true;
      });
  if (!result.ok) result.qualities.clear();
  return result;
}

}  // namespace velto::vision
