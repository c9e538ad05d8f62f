// velto.io.livecamera: the newest frame of a camera, with its number, a
// measured frame rate and whether the camera delivers; a placeholder and a
// warning whenever it cannot.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/hash.h"
#include "core/messages.h"
#include "core/tile_loop.h"
#include "nodes/file/file_nodes.h"
#include "runtime/node.h"
#include "runtime/node_register_functions.h"
#include "vision/camera_session.h"

namespace velto::nodes::detail {

namespace {

// The enumerators serve as output indices, so their order must stay that of d.outputs in
// registerLiveCameraNode().
enum Output { kImage, kFrameNumber, kFps, kActive };

core::TypeRef outputType(runtime::EvalContext& ctx, const runtime::NodeDescriptor& d, Output index) {
  return ctx.types().findById(d.outputs[static_cast<std::size_t>(index)].type);
}

// The one place where this node's outputs are set. Live, frozen and placeholder results all pass
// through it, so the four outputs always change together.
void setOutputs(runtime::EvalContext& ctx, const runtime::NodeDescriptor& d, core::ImageBuffer image,
                long long frameNumber, double fps, bool active) {
  ctx.setOutput(kImage, core::makeValue<core::ImageBuffer>(outputType(ctx, d, kImage), std::move(image)));
  ctx.setOutput(kFrameNumber, core::makeValue<long long>(outputType(ctx, d, kFrameNumber), frameNumber));
  ctx.setOutput(kFps, core::makeValue<double>(outputType(ctx, d, kFps), fps));
  ctx.setOutput(kActive, core::makeValue<bool>(outputType(ctx, d, kActive), active));
}

// The id of the camera the parameters choose; "" when none is listed.
std::string chooseCamera(runtime::EvalContext& ctx, long long device, const std::string& deviceId) {
  // A given id is taken as it is, without a look at the device list; whether such a camera can be
  // used shows only when the session is started.
  if (!deviceId.empty()) return deviceId;
  const std::vector<vision::CameraDevice> devices = vision::listCameraDevices();
  // Slots count from 1 and 0 means automatic, so device 2 reads devices[1]. The cast in the next
  // test is sound because device - 1 cannot be negative here.
  if (device >= 1) {
    if (static_cast<unsigned long long>(device - 1) < devices.size()) {
      return devices[static_cast<std::size_t>(device - 1)].uniqueId;
    }
    // No return follows: an empty slot warns and then goes on to the automatic choice below.
    ctx.addWarning(core::localizedMessage(
        "Der gewählte Kamera-Listenplatz ist aktuell nicht belegt: „Automatisch“ wird verwendet.",
        "The chosen camera slot is currently empty, using \"Automatic\" instead."));
  }
  // The automatic choice prefers the built-in wide-angle camera and otherwise takes the first one
  // listed.
  for (const vision::CameraDevice& d : devices) {
    if (d.kind == vision::CameraDeviceKind::BuiltInWideAngle) return d.uniqueId;
  }
  return devices.empty() ? std::string() : devices.front().uniqueId;
}

// Evaluation chooses a camera, answers from the stored picture when frozen, and otherwise works
// through permission, session and first frame. A missing step leads to the placeholder with a
// warning, not to an error, so downstream nodes still get values. The last frame's number, time
// and picture are kept between evaluations for the rate estimate and for freezing.
class LiveCameraNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long device = std::get<long long>(ctx.param("device"));
    const std::string deviceId = std::get<std::string>(ctx.param("deviceId"));
    const long long resolution = std::get<long long>(ctx.param("resolution"));
    const long long targetFps = std::get<long long>(ctx.param("targetFps"));
    const bool freeze = std::get<bool>(ctx.param("freeze"));
    const bool mirror = std::get<bool>(ctx.param("mirror"));
    (void)std::get<long long>(ctx.param("frameTick"));

    const std::string id = chooseCamera(ctx, device, deviceId);
    // Both fields are set ahead of the early returns, because cacheSalt() reads them after the
    // evaluation, whichever way it ended.
    deviceKey_ = id;
    frozen_ = freeze;
    // Frozen: the picture last delivered stays, whatever the camera does now.
    if (freeze && frozenImage_) {
      // The picture is stored as delivered, so a change of the mirror setting has no effect while
      // frozen. Freezing before any frame has arrived skips this branch: the node runs live until
      // a first frame can be stored.
      setOutputs(ctx, descriptor(), *frozenImage_, static_cast<long long>(lastFrameCount_), fpsEstimate_, true);
      return;
    }

    // Has to precede the access request: macOS terminates a process that asks for the camera
    // without this text in its Info.plist.
    if (!vision::hasCameraUsageDescription()) {
      placeholder(ctx,
                  core::localizedMessage(
                      "Live-Kamera ist nur in der gebündelten App verfügbar (dieser Prozess hat keinen "
                      "Kamera-Berechtigungstext im Info.plist): velto-cli/velto-mcp geben deshalb immer nur den "
                      "Platzhalter aus.",
                      "Live camera is only available in the bundled app (this process has no camera "
                      "usage-description in its Info.plist): velto-cli/velto-mcp therefore always output the "
                      "placeholder only."));
      return;
    }
    switch (vision::cameraAuthorizationStatus()) {
      case vision::CameraAuthorization::NotDetermined:
        // The answer is not used in this evaluation, which ends with the placeholder; a later one
        // reads the authorization status again.
        vision::requestCameraAccess();
        placeholder(ctx, core::localizedMessage(
                             "Kamerazugriff wird angefragt. Bitte im Systemdialog erlauben und die Vorschau erneut "
                             "anstoßen.",
                             "Requesting camera access. Please allow it in the system dialog and refresh the "
                             "preview."));
        return;
      case vision::CameraAuthorization::Restricted:
      case vision::CameraAuthorization::Denied:
        placeholder(ctx, core::localizedMessage("Kamerazugriff nicht erlaubt: Systemeinstellungen -> Datenschutz -> "
                                                "Kamera",
                                                "Camera access not allowed: System Settings -> Privacy -> Camera"));
        return;
      case vision::CameraAuthorization::Authorized:
        break;
    }
    // Tested after the permission, so a user without camera access sees that reason rather than
    // "No camera found".
    if (id.empty()) {
      placeholder(ctx, core::localizedMessage("Keine Kamera gefunden.", "No camera found."));
      return;
    }

    // The choices 1, 2 and 3 give 640, 1280 and 1920; 0 and values outside the list give 0, which
    // stands for the automatic width.
    const int width = resolution >= 1 && resolution <= 3 ? 640 * static_cast<int>(resolution) : 0;
    // Clamped while still a long long, so a huge value cannot be cut to something arbitrary by the
    // cast to int.
    const int fps = static_cast<int>(std::clamp(targetFps, 1LL, 60LL));
    // The new session is acquired while session_ still holds the old one. If both are the same
    // object, its owner count never reaches zero in between, so the change of hands does not end
    // it.
    std::shared_ptr<vision::CameraSession> next = vision::acquireCameraSession(id, width, fps);
    session_.swap(next);
    // After the swap next holds the former session; it is given up here rather than at the end of
    // the evaluation.
    next.reset();
    if (!session_ || !session_->isRunning()) {
      placeholder(ctx, core::localizedMessage(
                           "Kamera konnte nicht gestartet werden (belegt, nicht angeschlossen, oder Systemfehler).",
                           "Could not start the camera (in use, disconnected, or a system error)."));
      return;
    }
    std::optional<vision::CameraFrame> frame = session_->latestFrame(ctx.bufferPool());
    // A running session may not have a frame yet, so this is a normal state shortly after the
    // start.
    if (!frame) {
      placeholder(ctx, core::localizedMessage("Warte auf das erste Kamerabild…", "Waiting for the first camera frame…"));
      return;
    }
    // Without mirroring the image is moved out of the frame, so only the frame's number and
    // timestamp may be used from here on.
    core::ImageBuffer image = mirror ? mirrorHorizontally(frame->image, ctx) : std::move(frame->image);

    double estimate = fpsEstimate_;
    // A new estimate needs an earlier frame, a different frame number and a later timestamp.
    // Evaluating the same frame twice therefore keeps the old rate. Frames taken at 10.00 s and
    // 10.04 s give 1 / 0.04 = 25.
    if (lastFrameCount_ != 0 && frame->frameCount != lastFrameCount_ && frame->timestamp > lastFrameTime_) {
      const double dt = frame->timestamp - lastFrameTime_;
      // Keeps a tiny time step from producing an enormous rate.
      if (dt > 0.000001) estimate = 1.0 / dt;
    }
    lastFrameCount_ = frame->frameCount;
    lastFrameTime_ = frame->timestamp;
    fpsEstimate_ = estimate;
    // Must stay before the next line, which moves the image into the outputs.
    frozenImage_ = image;
    setOutputs(ctx, descriptor(), std::move(image), static_cast<long long>(frame->frameCount), estimate, true);
  }

  std::uint64_t cacheSalt() const override {
    // A constant salt while frozen means that newly arriving frames no longer change the cache
    // key; without a session there is no frame number to mix in.
    if (frozen_ || !session_) return 0;
    core::Fnv1a64 h;
    h.updateSized(deviceKey_);
    // Uses the session's current count, not lastFrameCount_, so a frame that arrived since the
    // last evaluation already gives a new key. The camera id is hashed first to keep two cameras
    // with equal counts apart.
    return core::fnvStep(h.value(), session_->frameCount());
  }

 private:
  // Leaves the stored frame data untouched, so a picture delivered before an interruption can
  // still be frozen afterwards.
  void placeholder(runtime::EvalContext& ctx, std::string warning) {
    ctx.addWarning(std::move(warning));
    setPlaceholderOutputs(ctx, descriptor());
  }

  // Held between evaluations, so this node remains an owner of the session until another one
  // replaces it or the node is destroyed.
  std::shared_ptr<vision::CameraSession> session_;
  std::string deviceKey_;
  bool frozen_ = false;
  // 0 means that no frame has been delivered yet, which evaluate() tests before it estimates a
  // rate.
  std::uint64_t lastFrameCount_ = 0;
  double lastFrameTime_ = 0.0;
  double fpsEstimate_ = 0.0;
  // The image of the last delivered frame, shown again while frozen.
  std::optional<core::ImageBuffer> frozenImage_;
};

}  // namespace

void setPlaceholderOutputs(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor) {
  core::ImageDesc desc;
  desc.width = 1;
  desc.height = 1;
  desc.channels = 4;
  core::ImageBuffer image(desc, ctx.bufferPool());
  // Only alpha, channel 3, is written, which makes the single pixel opaque.
  image.setPixel(0, 0, 3, 1.0f);
  setOutputs(ctx, descriptor, std::move(image), 0, 0.0, false);
}

core::ImageBuffer mirrorHorizontally(const core::ImageBuffer& source, core::ComputeContext& ctx) {
  core::ImageBuffer out(source.desc, ctx.bufferPool());
  const int width = source.desc.width;
  withChannelCount(source.desc.channels, [&](auto count) {
    // The channel count arrives as a type, so N is a compile-time constant and the innermost loop
    // has a fixed length.
    constexpr int N = decltype(count)::value;
    if constexpr (N > 0) {
      forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
        // Output column x reads source column width - 1 - x; a run of columns
        // ends where the source reaches the left edge of one of its tiles.
        for (int x = 0; x < tile.columns;) {
          // Suppose tiles of 256 columns and a width of 600. Output column 0 reads source column
          // 599, which is column 87 of tile 2, so the first run has 88 columns. The next starts at
          // source column 511, column 255 of tile 1, and fills the remaining 168.
          const int sx = width - 1 - (tile.x0 + x);
          const int within = sx % core::kTileSize;
          const int run = std::min(tile.columns - x, within + 1);
          // Rows keep their place, so the source tile lies in the same tile row as the output tile
          // and only its column differs.
          const float* from = source.tile(sx / core::kTileSize, tile.ty)->data;
          for (int y = 0; y < tile.rows; ++y) {
            const float* in = from + tileOffset(0, y, N);
            float* to = tile.out + tileOffset(x, y, N);
            for (int k = 0; k < run; ++k) {
              // Steps backwards through the source pixels while the channels within each keep
              // their order. As run is at most within + 1, the index never falls below 0.
              const std::size_t at = static_cast<std::size_t>(within - k) * N;
#pragma GCC unroll 4
              for (int c = 0; c < N; ++c) to[static_cast<std::size_t>(k) * N + c] = in[at + c];
            }
          }
          // A run has at least one column, since within is never negative, so the loop always
          // advances.
          x += run;
        }
      });
    }
  });
  return out;
}

bool registerLiveCameraNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.io.livecamera";
  d.displayName = "Live-Kamera";
  d.category = "IO";
  d.description =
      "Zeigt das Live-Bild einer angeschlossenen Kamera dauerhaft im Patch, solange eine Vorschau geöffnet ist. "
      "„Gerät“ oder „Geräte-ID“ wählt die Kamera; „Einfrieren“ hält das letzte Bild, „Spiegeln“ dreht es seitlich.";
  d.version = {0, 1, 0};
  // The picture depends on the camera and not only on parameters, which is also why cacheSalt()
  // mixes in the frame number.
  d.flags = runtime::NodeFlags::DependsOnOutsideState;
  // Same order as the enum Output; outputType() looks up the types by these positions.
  d.outputs = {{"image", types.image.id, false},
               {"frameNumber", types.integer.id, false},
               {"fps", types.scalar.id, false},
               {"active", types.boolean.id, false}};
  // The enum values are label indices that evaluate() uses as numbers: "Kamera 3" is slot 3 for
  // chooseCamera(), and "1280" is 2, giving 640 × 2. The targetFps range from 1 to 60 is repeated
  // by the clamp there, so change both together.
  d.params = {
      {.key = "device", .label = "Gerät", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Automatisch", "Kamera 1", "Kamera 2", "Kamera 3", "Kamera 4", "Kamera 5", "Kamera 6",
                      "Kamera 7", "Kamera 8"}},
      {.key = "deviceId", .label = "Geräte-ID", .kind = runtime::ParamKind::String, .defaultValue = std::string()},
      {.key = "resolution", .label = "Auflösung", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Automatisch", "640", "1280", "1920"}},
      {.key = "targetFps", .label = "Ziel-FPS", .kind = runtime::ParamKind::Int, .defaultValue = 15LL, .min = 1LL,
       .max = 60LL, .uiHint = "spinbox"},
      {.key = "freeze", .label = "Einfrieren", .kind = runtime::ParamKind::Bool, .defaultValue = false},
      {.key = "mirror", .label = "Spiegeln", .kind = runtime::ParamKind::Bool, .defaultValue = true},
      {.key = "frameTick", .label = "Bild-Anstoß", .kind = runtime::ParamKind::Int, .defaultValue = 0LL, .min = 0LL,
       .uiHint = "hidden"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<LiveCameraNode>(d));
}

}  // namespace velto::nodes::detail
