#include "vision/image_scores.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace velto::vision {

ImageDistanceResult imageDistance(const core::ImageBuffer& a, const core::ImageBuffer& b) {
  ImageDistanceResult result;
  if (!isUsableVisionImage(a) || !isUsableVisionImage(b)) {
    result.error = kInvalidInputText;
    return result;
  }
  struct PrintResult {
    std::optional<platform::FeaturePrint> print;
    bool ok = false;
    std::string error;
  };
  const auto print = [](const core::ImageBuffer& image, std::string& error) -> std::optional<platform::FeaturePrint> {
    PrintResult out = runVisionRequest<PrintResult>(
        image, [](platform::VisionBackend& backend, const platform::SrgbImage& picture, PrintResult& r) {
          platform::FeaturePrintAnswer answer = backend.generateFeaturePrint(picture);
          if (answer.status != platform::VisionStatus::Performed || answer.results.empty()) {
            r.error = answerErrorText(answer, "Vision: feature print produced no result.");
            return;
          }
          r.print = std::move(answer.results.front());
          r.ok = true;
        });
    error = std::move(out.error);
    if (!out.print && error.empty()) error = "Vision: feature print failed.";
    return std::move(out.print);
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
  return runVisionRequest<ImageAestheticsResult>(
      image, [](platform::VisionBackend& backend, const platform::SrgbImage& picture, ImageAestheticsResult& result) {
        const platform::AestheticsAnswer answer = backend.calculateAestheticsScores(picture);
        if (answer.status != platform::VisionStatus::Performed || answer.results.empty()) {
          result.error = answerErrorText(answer, "Vision: aesthetics scoring produced no result.");
          return;
        }
        const float score = answer.results.front().overallScore;
        result.score = std::isfinite(score) ? std::clamp(score, -1.0f, 1.0f) : 0.0f;
        result.isUtility = answer.results.front().isUtility;
        result.ok = true;
      });
}

FaceCaptureQualityResult faceCaptureQuality(const core::ImageBuffer& image) {
  return runVisionRequest<FaceCaptureQualityResult>(
      image,
      [](platform::VisionBackend& backend, const platform::SrgbImage& picture, FaceCaptureQualityResult& result) {
        const platform::FaceCaptureQualityAnswer answer = backend.detectFaceCaptureQuality(picture);
        if (answer.status != platform::VisionStatus::Performed) {
          result.error = answerErrorText(answer, "Vision: face capture quality failed.");
          return;
        }
        for (const std::optional<float>& quality : answer.results) {
          if (!quality || !std::isfinite(*quality)) continue;
          result.qualities.push_back(std::clamp(*quality, 0.0f, 1.0f));
        }
        std::sort(result.qualities.begin(), result.qualities.end(), std::greater<float>());
        result.ok = true;
      });
}

}  // namespace velto::vision
