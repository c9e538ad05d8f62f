#include "vision/camera_session.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/color/srgb_transfer.h"

namespace velto::vision {

namespace {

// The newest frame of one session, shared by the session and its frame sink.
struct FrameState {
  std::mutex mutex;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;  // BGRA, rows back to back, top first
  std::atomic<std::uint64_t> frameCount{0};
  std::atomic<double> timestamp{0.0};
};

void storeFrame(FrameState& state, const platform::CameraFrameView& view) {
  if (view.bgra == nullptr || view.width < 1 || view.height < 1) return;
  const std::size_t rowBytes = static_cast<std::size_t>(view.width) * 4;
  if (view.bytesPerRow < rowBytes) return;
  std::vector<std::uint8_t> pixels(rowBytes * static_cast<std::size_t>(view.height));
  for (std::int32_t y = 0; y < view.height; ++y) {
    std::memcpy(pixels.data() + static_cast<std::size_t>(y) * rowBytes,
                view.bgra + static_cast<std::size_t>(y) * view.bytesPerRow, rowBytes);
  }
  std::lock_guard<std::mutex> lock(state.mutex);
  state.width = view.width;
  state.height = view.height;
  state.pixels.swap(pixels);
  state.timestamp.store(view.timestamp);
  state.frameCount.fetch_add(1, std::memory_order_release);
}

// Entry i: the sRGB decoding of i / 255 in single precision.
const float* srgbByteTable() {
  static const auto table = [] {
    std::vector<float> t(256);
    for (int i = 0; i < 256; ++i) {
      t[static_cast<std::size_t>(i)] = nodes::detail::decodeSrgbMirrored(static_cast<float>(i) / 255.0f);
    }
    return t;
  }();
  return table.data();
}

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<CameraSession>> sessions;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

struct CameraSession::Impl {
  std::unique_ptr<platform::CameraCapture> capture;
  std::shared_ptr<FrameState> frames = std::make_shared<FrameState>();
  bool running = false;
};

CameraSession::CameraSession() : impl_(std::make_unique<Impl>()) {}

CameraSession::~CameraSession() { stopCameraSession(*this); }

bool CameraSession::isRunning() const { return impl_->running; }

std::uint64_t CameraSession::frameCount() const { return impl_->frames->frameCount.load(std::memory_order_acquire); }

std::optional<CameraFrame> CameraSession::latestFrame(core::BufferPool& pool) const {
  FrameState& state = *impl_->frames;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;
  std::uint64_t count = 0;
  double timestamp = 0.0;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    width = state.width;
    height = state.height;
    pixels = state.pixels;
    count = state.frameCount.load();
    timestamp = state.timestamp.load();
  }
  if (width < 1 || height < 1 || count == 0) return std::nullopt;

  core::ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.channels = 4;
  CameraFrame frame{core::ImageBuffer(desc, pool), count, timestamp};
  const float* table = srgbByteTable();
  for (int ty = 0; ty < frame.image.tilesDown(); ++ty) {
    for (int tx = 0; tx < frame.image.tilesAcross(); ++tx) {
      float* tile = frame.image.mutableTile(tx, ty)->mutableData();
      const int x0 = tx * core::kTileSize;
      const int y0 = ty * core::kTileSize;
      const int columns = std::min(core::kTileSize, width - x0);
      const int rows = std::min(core::kTileSize, height - y0);
      for (int y = 0; y < rows; ++y) {
        const std::uint8_t* in =
            pixels.data() + (static_cast<std::size_t>(y0 + y) * static_cast<std::size_t>(width) + x0) * 4;
        float* out = tile + static_cast<std::size_t>(y) * core::kTileSize * 4;
        for (int x = 0; x < columns; ++x, in += 4, out += 4) {
          out[0] = table[in[2]];
          out[1] = table[in[1]];
          out[2] = table[in[0]];
          out[3] = 1.0f;
        }
      }
    }
  }
  return frame;
}

std::vector<CameraDevice> listCameraDevices() {
  std::vector<CameraDevice> devices;
  for (platform::CameraDeviceInfo& info : platform::cameraBackend()->devices()) {
    const auto kind = info.kind == 0   ? CameraDeviceKind::BuiltInWideAngle
                      : info.kind == 2 ? CameraDeviceKind::Continuity
                                       : CameraDeviceKind::External;
    devices.push_back({std::move(info.uniqueId), std::move(info.name), kind});
  }
  return devices;
}

CameraAuthorization cameraAuthorizationStatus() {
  const int status = platform::cameraBackend()->authorizationStatus();
  return status >= 1 && status <= 3 ? static_cast<CameraAuthorization>(status) : CameraAuthorization::NotDetermined;
}

bool hasCameraUsageDescription() { return platform::cameraBackend()->hasUsageDescription(); }

void requestCameraAccess() {
  const char* noPrompt = std::getenv("VELTO_CAMERA_NO_PROMPT");
  if (noPrompt != nullptr && noPrompt[0] != '\0') return;
  if (cameraAuthorizationStatus() != CameraAuthorization::NotDetermined) return;
  if (!hasCameraUsageDescription()) return;
  platform::cameraBackend()->requestAccess();
}

platform::CameraPreset cameraPresetForWidth(int width) {
  if (width <= 0) return platform::CameraPreset::High;
  if (width <= 640) return platform::CameraPreset::Vga640x480;
  if (width <= 1280) return platform::CameraPreset::Hd1280x720;
  return platform::CameraPreset::Hd1920x1080;
}

std::optional<std::int32_t> cameraFrameDurationTimescale(const std::vector<platform::CameraFrameRateRange>& ranges,
                                                        int fps) {
  if (fps < 1) return std::nullopt;
  const double target = std::min(fps, 60);
  std::optional<double> best;
  double bestDifference = 0.0;
  for (const platform::CameraFrameRateRange& range : ranges) {
    const double candidate = range.minFrameRate > target   ? range.minFrameRate
                             : range.maxFrameRate < target ? range.maxFrameRate
                                                           : target;
    const double difference = std::fabs(candidate - target);
    if (!best || difference < bestDifference) {
      best = candidate;
      bestDifference = difference;
    }
  }
  if (!best || !(*best > 0.0)) return std::nullopt;
  const double timescale = *best * 1000.0;
  // A rate a backend reports beyond any camera's cannot become a duration.
  if (!(timescale >= 1.0 && timescale <= static_cast<double>(std::numeric_limits<std::int32_t>::max()))) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(timescale);
}

bool startCameraSession(CameraSession& session, const std::string& deviceId, int width, int fps) {
  const std::shared_ptr<platform::CameraBackend> backend = platform::cameraBackend();
  if (cameraAuthorizationStatus() != CameraAuthorization::Authorized) return false;
  if (!backend->hasDevice(deviceId)) return false;
  platform::CameraStartRequest request;
  request.deviceId = deviceId;
  request.preset = cameraPresetForWidth(width);
  if (!backend->supportsPreset(deviceId, request.preset)) request.preset = platform::CameraPreset::High;
  if (fps >= 1) request.frameDurationTimescale = cameraFrameDurationTimescale(backend->frameRateRanges(deviceId), fps);
  std::shared_ptr<FrameState> frames = session.impl_->frames;
  std::unique_ptr<platform::CameraCapture> capture =
      backend->start(request, [frames](const platform::CameraFrameView& view) { storeFrame(*frames, view); });
  if (!capture) return false;
  session.impl_->capture = std::move(capture);
  session.impl_->running = true;
  return true;
}

void stopCameraSession(CameraSession& session) {
  session.impl_->capture.reset();
  session.impl_->running = false;
}

std::shared_ptr<CameraSession> acquireCameraSession(const std::string& deviceId, int width, int fps) {
  std::string key = deviceId;
  if (key.empty()) {
    const std::vector<CameraDevice> devices = listCameraDevices();
    if (devices.empty()) return nullptr;
    key = devices.front().uniqueId;
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (auto it = r.sessions.find(key); it != r.sessions.end()) {
    if (std::shared_ptr<CameraSession> held = it->second.lock()) return held;
  }
  auto session = std::make_shared<CameraSession>();
  startCameraSession(*session, key, width, fps);
  r.sessions[key] = session;
  return session;
}

}  // namespace velto::vision
