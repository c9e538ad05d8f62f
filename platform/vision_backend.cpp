#include "platform/vision_backend.h"

#include <mutex>
#include <utility>

namespace velto::platform {

VisionBackend::~VisionBackend() = default;

PersonSegmentationAnswer VisionBackend::generatePersonSegmentation(const SrgbImage&,
                                                                   const PersonSegmentationRequest&) {
  return {};
}
ForegroundInstanceAnswer VisionBackend::generateForegroundInstanceMask(const SrgbImage&) { return {}; }
FaceLandmarksAnswer VisionBackend::detectFaceLandmarks(const SrgbImage&) { return {}; }
SaliencyAnswer VisionBackend::generateSaliency(const SrgbImage&, SaliencyKind) { return {}; }
HorizonAnswer VisionBackend::detectHorizon(const SrgbImage&) { return {}; }
RectangleAnswer VisionBackend::detectDocumentSegmentation(const SrgbImage&) { return {}; }
RectangleAnswer VisionBackend::detectRectangles(const SrgbImage&, const RectangleRequest&) { return {}; }
ClassificationAnswer VisionBackend::classifyImage(const SrgbImage&) { return {}; }
AnimalAnswer VisionBackend::recognizeAnimals(const SrgbImage&) { return {}; }
TextRecognitionAnswer VisionBackend::recognizeText(const SrgbImage&, const TextRecognitionRequest&) { return {}; }
BarcodeAnswer VisionBackend::detectBarcodes(const SrgbImage&) { return {}; }
BodyPoseAnswer VisionBackend::detectHumanBodyPose(const SrgbImage&) { return {}; }
HandPoseAnswer VisionBackend::detectHumanHandPose(const SrgbImage&, const HandPoseRequest&) { return {}; }
OpticalFlowAnswer VisionBackend::generateOpticalFlow(const SrgbImage&, const SrgbImage&, const OpticalFlowRequest&) {
  return {};
}
TranslationalRegistrationAnswer VisionBackend::registerTranslation(const SrgbImage&, const SrgbImage&) { return {}; }
HomographicRegistrationAnswer VisionBackend::registerHomography(const SrgbImage&, const SrgbImage&) { return {}; }
ContourAnswer VisionBackend::detectContours(const SrgbImage&, const ContourRequest&) { return {}; }
FeaturePrintAnswer VisionBackend::generateFeaturePrint(const SrgbImage&) { return {}; }
DistanceAnswer VisionBackend::computeDistance(const FeaturePrint&, const FeaturePrint&) { return {}; }
AestheticsAnswer VisionBackend::calculateAestheticsScores(const SrgbImage&) { return {}; }
FaceCaptureQualityAnswer VisionBackend::detectFaceCaptureQuality(const SrgbImage&) { return {}; }

namespace {

struct BackendSetting {
  std::mutex mutex;
  std::shared_ptr<VisionBackend> current;
};

BackendSetting& setting() {
  static BackendSetting instance;
  return instance;
}

std::shared_ptr<VisionBackend> defaultBackend() {
  static const std::shared_ptr<VisionBackend> backend = makeSystemVisionBackend();
  return backend;
}

}  // namespace

std::shared_ptr<VisionBackend> visionBackend() {
  BackendSetting& s = setting();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.current ? s.current : defaultBackend();
}

void setVisionBackend(std::shared_ptr<VisionBackend> backend) {
  BackendSetting& s = setting();
  std::shared_ptr<VisionBackend> previous;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    previous = std::exchange(s.current, std::move(backend));
  }
  // `previous` is released here, outside the setting's lock.
}

}  // namespace velto::platform
