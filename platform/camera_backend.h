#pragma once

// The machine's video capture service: devices, the user's permission, and
// captures that deliver 8-bit BGRA frames on the backend's own thread. The
// session registry, preset and frame-rate choice, the frame store and the
// conversion live above this seam (vision/camera_session.h), so a fake backend
// drives all of them. The default backend of this system has a usage
// description and the permission, but no devices; other backends plug in
// through setCameraBackend.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::platform {

struct CameraDeviceInfo {
  std::string uniqueId;
  std::string name;
  // 0 built-in wide-angle camera, 1 any other (external) camera, 2 a phone
  // used as camera.
  std::int32_t kind = 1;
};

// A device's supported frame rates, frames per second.
struct CameraFrameRateRange {
  double minFrameRate = 0.0;
  double maxFrameRate = 0.0;
};

enum class CameraPreset { High, Vga640x480, Hd1280x720, Hd1920x1080 };

// One frame as the backend delivers it; valid only during the sink call.
struct CameraFrameView {
  const std::uint8_t* bgra = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t bytesPerRow = 0;
  double timestamp = 0.0;  // presentation time, seconds
};

using CameraFrameSink = std::function<void(const CameraFrameView&)>;

// A running capture. Destroying it stops the capture; no sink call starts
// after the destructor has returned.
class CameraCapture {
 public:
  virtual ~CameraCapture();
};

// What a start asks for: the frame duration value/timescale seconds, set as
// the device's minimum and maximum, when present.
struct CameraStartRequest {
  std::string deviceId;  // empty: the default device
  CameraPreset preset = CameraPreset::High;
  std::optional<std::int32_t> frameDurationTimescale;  // frame duration 1000 / timescale s
};

class CameraBackend {
 public:
  virtual ~CameraBackend();
  virtual std::vector<CameraDeviceInfo> devices() = 0;
  // 0 not determined, 1 restricted, 2 denied, 3 authorized.
  virtual int authorizationStatus() = 0;
  // True when the process carries a text telling the user why it wants the camera.
  virtual bool hasUsageDescription() = 0;
  // Asks the user once; the answer shows in a later authorizationStatus.
  virtual void requestAccess() = 0;
  // Whether the device exists ("" names the default device).
  virtual bool hasDevice(const std::string& deviceId) = 0;
  // Whether the device can run at `preset`.
  virtual bool supportsPreset(const std::string& deviceId, CameraPreset preset) = 0;
  // The frame-rate ranges of the device's active format.
  virtual std::vector<CameraFrameRateRange> frameRateRanges(const std::string& deviceId) = 0;
  // Starts delivering frames to `sink`; null when the capture cannot start.
  virtual std::unique_ptr<CameraCapture> start(const CameraStartRequest& request, CameraFrameSink sink) = 0;
};

std::shared_ptr<CameraBackend> cameraBackend();
// Replaces the process-wide backend; null restores the default.
void setCameraBackend(std::shared_ptr<CameraBackend> backend);

}  // namespace velto::platform
