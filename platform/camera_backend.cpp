#include "platform/camera_backend.h"

#include <mutex>
#include <utility>

namespace velto::platform {

CameraCapture::~CameraCapture() = default;
CameraBackend::~CameraBackend() = default;

namespace {

// No capture service is packaged for this system: permission is granted and
// the device list is empty, so the camera node reports that no camera is found.
class NoCameraBackend final : public CameraBackend {
 public:
  std::vector<CameraDeviceInfo> devices() override { return {}; }
  int authorizationStatus() override { return 3; }
  bool hasUsageDescription() override { return true; }
  void requestAccess() override {}
  bool hasDevice(const std::string&) override { return false; }
  bool supportsPreset(const std::string&, CameraPreset) override { return false; }
  std::vector<CameraFrameRateRange> frameRateRanges(const std::string&) override { return {}; }
  std::unique_ptr<CameraCapture> start(const CameraStartRequest&, CameraFrameSink) override { return nullptr; }
};

struct BackendSetting {
  std::mutex mutex;
  std::shared_ptr<CameraBackend> current;
};

BackendSetting& setting() {
  static BackendSetting s;
  return s;
}

}  // namespace

std::shared_ptr<CameraBackend> cameraBackend() {
  static const std::shared_ptr<CameraBackend> fallback = std::make_shared<NoCameraBackend>();
  BackendSetting& s = setting();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.current ? s.current : fallback;
}

void setCameraBackend(std::shared_ptr<CameraBackend> backend) {
  BackendSetting& s = setting();
  std::shared_ptr<CameraBackend> previous;
  std::lock_guard<std::mutex> lock(s.mutex);
  previous.swap(s.current);
  s.current = std::move(backend);
}

}  // namespace velto::platform
