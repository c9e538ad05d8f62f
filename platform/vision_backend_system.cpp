#include <memory>

#include "platform/vision_backend.h"
#include "platform/vision_backend_system.h"

namespace velto::platform {

bool system_vision::holdsPixels(const SrgbImage& image) {
  return image.width >= 1 && image.height >= 1 &&
         image.pixels.size() >= static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
}

namespace {

class SystemVisionBackend final : public VisionBackend {
 public:
  TextRecognitionAnswer recognizeText(const SrgbImage& image, const TextRecognitionRequest& request) override {
    return system_vision::recognizeText(image, request);
  }
  BarcodeAnswer detectBarcodes(const SrgbImage& image) override { return system_vision::detectBarcodes(image); }
  OpticalFlowAnswer generateOpticalFlow(const SrgbImage& image, const SrgbImage& target,
                                        const OpticalFlowRequest& request) override {
    return system_vision::generateOpticalFlow(image, target, request);
  }
  TranslationalRegistrationAnswer registerTranslation(const SrgbImage& image, const SrgbImage& target) override {
    return system_vision::registerTranslation(image, target);
  }
  HomographicRegistrationAnswer registerHomography(const SrgbImage& image, const SrgbImage& target) override {
    return system_vision::registerHomography(image, target);
  }
  ContourAnswer detectContours(const SrgbImage& image, const ContourRequest& request) override {
    return system_vision::detectContours(image, request);
  }
};

}  // namespace

std::shared_ptr<VisionBackend> makeSystemVisionBackend() { return std::make_shared<SystemVisionBackend>(); }

}  // namespace velto::platform
