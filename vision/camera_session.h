#pragma once

// Camera capture on top of the platform's camera backend: the device list,
// the permission, one shared capture session per camera (kept in a registry of
// weak references), the newest frame of each session and its conversion into a
// linear four-channel image.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/buffer_pool.h"
#include "core/image_buffer.h"
#include "platform/camera_backend.h"

namespace velto::vision {

enum class CameraDeviceKind : std::int32_t { BuiltInWideAngle = 0, External = 1, Continuity = 2 };

struct CameraDevice {
  std::string uniqueId;
  std::string name;
  CameraDeviceKind kind = CameraDeviceKind::External;
};

enum class CameraAuthorization : std::int32_t { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

std::vector<CameraDevice> listCameraDevices();
CameraAuthorization cameraAuthorizationStatus();
bool hasCameraUsageDescription();
// Asks for permission unless `VELTO_CAMERA_NO_PROMPT` is set and not empty,
// the status is already decided, or the process has no usage description.
void requestCameraAccess();

struct CameraFrame {
  core::ImageBuffer image;  // 4 channels, linear, opaque
  std::uint64_t frameCount = 0;
  double timestamp = 0.0;
};

class CameraSession {
 public:
  CameraSession();
  ~CameraSession();
  CameraSession(const CameraSession&) = delete;
  CameraSession& operator=(const CameraSession&) = delete;

  bool isRunning() const;
  // The newest frame converted; empty before the first.
  std::optional<CameraFrame> latestFrame(core::BufferPool& pool) const;
  // Frames stored since the session was made.
  std::uint64_t frameCount() const;

  struct Impl;

 private:
  friend bool startCameraSession(CameraSession&, const std::string&, int, int);
  friend void stopCameraSession(CameraSession&);
  std::unique_ptr<Impl> impl_;
};

// The running (or failed) session of a camera, shared by every caller that
// names it; a new one is made and started when none is held. An empty id
// takes the first listed device; empty only when no device is listed.
std::shared_ptr<CameraSession> acquireCameraSession(const std::string& deviceId, int width, int fps);
bool startCameraSession(CameraSession& session, const std::string& deviceId, int width, int fps);
void stopCameraSession(CameraSession& session);

// The capture preset for a requested width: High for 0 or less, then the
// smallest of 640, 1280 and 1920 that holds it.
platform::CameraPreset cameraPresetForWidth(int width);
// The timescale of the frame duration 1000/timescale s nearest to min(fps, 60)
// that a range allows (the earlier range on a tie); none without ranges or
// for fps below 1.
std::optional<std::int32_t> cameraFrameDurationTimescale(const std::vector<platform::CameraFrameRateRange>& ranges,
                                                        int fps);

}  // namespace velto::vision
