#pragma once

// A Vision backend for tests: each request kind answers what the test
// programs (a function per kind; an unset one answers "unavailable" like the
// default backend), counts its calls and keeps the last picture it was given.
// ScopedVisionBackend installs one for the life of a test and restores the
// default afterwards.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/vision_backend.h"

namespace velto::testing {

class FakeVisionBackend : public platform::VisionBackend {
 public:
  std::function<platform::PersonSegmentationAnswer(const platform::PersonSegmentationRequest&)> persons;
  std::function<platform::ForegroundInstanceAnswer()> foreground;
  std::function<platform::FaceLandmarksAnswer()> faces;
  std::function<platform::SaliencyAnswer(platform::SaliencyKind)> saliency;
  std::function<platform::HorizonAnswer()> horizon;
  std::function<platform::RectangleAnswer()> document;
  std::function<platform::RectangleAnswer(const platform::RectangleRequest&)> rectangles;
  std::function<platform::ClassificationAnswer()> classification;
  std::function<platform::AnimalAnswer()> animals;
  std::function<platform::TextRecognitionAnswer(const platform::TextRecognitionRequest&)> text;
  std::function<platform::BarcodeAnswer()> barcodes;
  std::function<platform::BodyPoseAnswer()> bodies;
  std::function<platform::HandPoseAnswer(const platform::HandPoseRequest&)> hands;
  std::function<platform::OpticalFlowAnswer(const platform::SrgbImage&, const platform::SrgbImage&,
                                            const platform::OpticalFlowRequest&)>
      flow;
  std::function<platform::TranslationalRegistrationAnswer(const platform::SrgbImage&, const platform::SrgbImage&)>
      translation;
  std::function<platform::HomographicRegistrationAnswer(const platform::SrgbImage&, const platform::SrgbImage&)>
      homography;
  std::function<platform::ContourAnswer(const platform::ContourRequest&)> contours;
  std::function<platform::FeaturePrintAnswer(const platform::SrgbImage&)> featurePrint;
  std::function<platform::DistanceAnswer(const platform::FeaturePrint&, const platform::FeaturePrint&)> distance;
  std::function<platform::AestheticsAnswer()> aesthetics;
  std::function<platform::FaceCaptureQualityAnswer()> faceQuality;

  int calls = 0;  // every request kind together
  platform::SrgbImage lastImage;

  platform::PersonSegmentationAnswer generatePersonSegmentation(
      const platform::SrgbImage& image, const platform::PersonSegmentationRequest& request) override {
    note(image);
    return persons ? persons(request) : platform::PersonSegmentationAnswer{};
  }
  platform::ForegroundInstanceAnswer generateForegroundInstanceMask(const platform::SrgbImage& image) override {
    note(image);
    return foreground ? foreground() : platform::ForegroundInstanceAnswer{};
  }
  platform::FaceLandmarksAnswer detectFaceLandmarks(const platform::SrgbImage& image) override {
    note(image);
    return faces ? faces() : platform::FaceLandmarksAnswer{};
  }
  platform::SaliencyAnswer generateSaliency(const platform::SrgbImage& image, platform::SaliencyKind kind) override {
    note(image);
    return saliency ? saliency(kind) : platform::SaliencyAnswer{};
  }
  platform::HorizonAnswer detectHorizon(const platform::SrgbImage& image) override {
    note(image);
    return horizon ? horizon() : platform::HorizonAnswer{};
  }
  platform::RectangleAnswer detectDocumentSegmentation(const platform::SrgbImage& image) override {
    note(image);
    return document ? document() : platform::RectangleAnswer{};
  }
  platform::RectangleAnswer detectRectangles(const platform::SrgbImage& image,
                                             const platform::RectangleRequest& request) override {
    note(image);
    return rectangles ? rectangles(request) : platform::RectangleAnswer{};
  }
  platform::ClassificationAnswer classifyImage(const platform::SrgbImage& image) override {
    note(image);
    return classification ? classification() : platform::ClassificationAnswer{};
  }
  platform::AnimalAnswer recognizeAnimals(const platform::SrgbImage& image) override {
    note(image);
    return animals ? animals() : platform::AnimalAnswer{};
  }
  platform::TextRecognitionAnswer recognizeText(const platform::SrgbImage& image,
                                                const platform::TextRecognitionRequest& request) override {
    note(image);
    return text ? text(request) : platform::TextRecognitionAnswer{};
  }
  platform::BarcodeAnswer detectBarcodes(const platform::SrgbImage& image) override {
    note(image);
    return barcodes ? barcodes() : platform::BarcodeAnswer{};
  }
  platform::BodyPoseAnswer detectHumanBodyPose(const platform::SrgbImage& image) override {
    note(image);
    return bodies ? bodies() : platform::BodyPoseAnswer{};
  }
  platform::HandPoseAnswer detectHumanHandPose(const platform::SrgbImage& image,
                                               const platform::HandPoseRequest& request) override {
    note(image);
    return hands ? hands(request) : platform::HandPoseAnswer{};
  }
  platform::OpticalFlowAnswer generateOpticalFlow(const platform::SrgbImage& image, const platform::SrgbImage& target,
                                                  const platform::OpticalFlowRequest& request) override {
    note(image);
    return flow ? flow(image, target, request) : platform::OpticalFlowAnswer{};
  }
  platform::TranslationalRegistrationAnswer registerTranslation(const platform::SrgbImage& image,
                                                                const platform::SrgbImage& target) override {
    note(image);
    return translation ? translation(image, target) : platform::TranslationalRegistrationAnswer{};
  }
  platform::HomographicRegistrationAnswer registerHomography(const platform::SrgbImage& image,
                                                             const platform::SrgbImage& target) override {
    note(image);
    return homography ? homography(image, target) : platform::HomographicRegistrationAnswer{};
  }
  platform::ContourAnswer detectContours(const platform::SrgbImage& image,
                                         const platform::ContourRequest& request) override {
    note(image);
    return contours ? contours(request) : platform::ContourAnswer{};
  }
  platform::FeaturePrintAnswer generateFeaturePrint(const platform::SrgbImage& image) override {
    note(image);
    return featurePrint ? featurePrint(image) : platform::FeaturePrintAnswer{};
  }
  platform::DistanceAnswer computeDistance(const platform::FeaturePrint& a, const platform::FeaturePrint& b) override {
    ++calls;
    return distance ? distance(a, b) : platform::DistanceAnswer{};
  }
  platform::AestheticsAnswer calculateAestheticsScores(const platform::SrgbImage& image) override {
    note(image);
    return aesthetics ? aesthetics() : platform::AestheticsAnswer{};
  }
  platform::FaceCaptureQualityAnswer detectFaceCaptureQuality(const platform::SrgbImage& image) override {
    note(image);
    return faceQuality ? faceQuality() : platform::FaceCaptureQualityAnswer{};
  }

 private:
  void note(const platform::SrgbImage& image) {
    ++calls;
    lastImage = image;
  }
};

// An answer that ran, with the given results.
template <class Answer>
Answer performed(Answer answer) {
  answer.status = platform::VisionStatus::Performed;
  return answer;
}

// A plane of 8-bit values as the service hands it back ('L008').
inline platform::VisionPixelBuffer bytePlane(std::int32_t width, std::int32_t height,
                                             std::vector<std::uint8_t> values) {
  platform::VisionPixelBuffer b;
  b.width = width;
  b.height = height;
  b.bytesPerRow = static_cast<std::size_t>(width);
  b.pixelFormat = platform::kPixelFormatOneComponent8;
  b.bytes = std::move(values);
  return b;
}

// A plane of 32-bit floats ('L00f').
inline platform::VisionPixelBuffer floatPlane(std::int32_t width, std::int32_t height, const std::vector<float>& values) {
  platform::VisionPixelBuffer b;
  b.width = width;
  b.height = height;
  b.bytesPerRow = static_cast<std::size_t>(width) * sizeof(float);
  b.pixelFormat = platform::kPixelFormatOneComponent32Float;
  b.bytes.resize(values.size() * sizeof(float));
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::memcpy(b.bytes.data() + i * sizeof(float), &values[i], sizeof(float));
  }
  return b;
}

// A flow plane of pairs (dx, dy) as the service hands it back ('2C0f').
inline platform::VisionPixelBuffer flowPlane(std::int32_t width, std::int32_t height, const std::vector<float>& pairs) {
  platform::VisionPixelBuffer b = floatPlane(width * 2, height, pairs);
  b.width = width;
  b.pixelFormat = platform::kPixelFormatTwoComponent32Float;
  return b;
}

// Installs a backend for its lifetime; the default one comes back after.
class ScopedVisionBackend {
 public:
  explicit ScopedVisionBackend(std::shared_ptr<platform::VisionBackend> backend) {
    platform::setVisionBackend(std::move(backend));
  }
  ~ScopedVisionBackend() { platform::setVisionBackend(nullptr); }
  ScopedVisionBackend(const ScopedVisionBackend&) = delete;
  ScopedVisionBackend& operator=(const ScopedVisionBackend&) = delete;
};

}  // namespace velto::testing
