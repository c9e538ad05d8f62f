// Camera sessions and the live camera node over a fake camera backend.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.h"
#include "core/messages.h"
#include "nodes/file/file_nodes.h"
#include "platform/camera_backend.h"
#include "runtime/node_register_functions.h"
#include "tests/support/env_guard.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/test_image.h"
#include "vision/camera_session.h"

namespace velto::nodes::detail {
namespace {

using platform::CameraDeviceInfo;
using platform::CameraFrameRateRange;
using platform::CameraPreset;
using velto::testing::TestEvalContext;

// Stands in for the camera service: tests set its public fields to describe devices and
// permissions, and read back the recorded starts, stops and access requests. It holds a single
// sink, so a second start replaces the first one's sink and the end of either capture clears it.
// Tests therefore keep one capture running at a time.
class FakeCamera final : public platform::CameraBackend {
 public:
  // Destroying the capture is what stops it. The destructor takes the mutex that deliver holds
  // while calling the sink, so no frame can be in flight once it returns. The reference requires
  // the fake to outlive its captures.
  struct Capture final : platform::CameraCapture {
    explicit Capture(FakeCamera& owner) : owner(owner) {}
    ~Capture() override {
      std::lock_guard<std::mutex> lock(owner.mutex);
      owner.sink = nullptr;
      ++owner.stops;
    }
    FakeCamera& owner;
  };

  std::vector<CameraDeviceInfo> devices() override { return list; }
  int authorizationStatus() override { return status; }
  bool hasUsageDescription() override { return usage; }
  void requestAccess() override { ++requests; }
  bool hasDevice(const std::string& id) override {
    for (const CameraDeviceInfo& d : list) {
      if (d.uniqueId == id) return true;
    }
    return false;
  }
  // Refuses exactly one preset at a time, whichever device is asked about.
  bool supportsPreset(const std::string&, CameraPreset preset) override { return preset != unsupported; }
  std::vector<CameraFrameRateRange> frameRateRanges(const std::string&) override { return ranges; }
  std::unique_ptr<platform::CameraCapture> start(const platform::CameraStartRequest& request,
                                                 platform::CameraFrameSink frameSink) override {
    starts.push_back(request);
    if (refuseStart) return nullptr;
    // The lock covers sink, which deliver reads from another thread.
    std::lock_guard<std::mutex> lock(mutex);
    sink = std::move(frameSink);
    return std::make_unique<Capture>(*this);
  }

  // Delivers a width × height frame of one BGRA colour, on a thread of its own
  // as a capture service does; `firstPixel` differs from the rest.
  void deliver(int width, int height, double timestamp, std::array<std::uint8_t, 4> bgra,
               std::array<std::uint8_t, 4> firstPixel) {
    // A row of 300 pixels takes 1200 bytes of colour and 8 bytes of 0xEE. A converter that stepped
    // by width × 4 would drift by two pixels per row and pick up the filler.
    const std::size_t stride = static_cast<std::size_t>(width) * 4 + 8;  // rows padded
    std::vector<std::uint8_t> bytes(stride * static_cast<std::size_t>(height), 0xEE);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const auto& px = x == 0 && y == 0 ? firstPixel : bgra;
        std::copy(px.begin(), px.end(), bytes.begin() + static_cast<std::ptrdiff_t>(y * stride + x * 4));
      }
    }
    // The sink runs with the mutex held, so it must not start or stop a capture, which would lock
    // the same mutex again. Without a sink the frame is dropped. Joining makes the call
    // synchronous: bytes stays alive for the whole delivery, and the test can look at the result
    // right after.
    std::thread capture([&] {
      std::lock_guard<std::mutex> lock(mutex);
      if (sink) sink({bytes.data(), width, height, stride, timestamp});
    });
    capture.join();
  }

  std::mutex mutex;
  std::vector<CameraDeviceInfo> list;
  int status = 3;
  bool usage = true;
  bool refuseStart = false;
  CameraPreset unsupported = CameraPreset::High;  // High is always supported in practice
  int requests = 0;
  int stops = 0;
  std::vector<CameraFrameRateRange> ranges;
  std::vector<platform::CameraStartRequest> starts;
  platform::CameraFrameSink sink;
};

// Installs the fake backend and English messages before the node is registered. The test keeps its
// own pointer to the fake, so it can change devices and permissions between runs.
class LiveCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setCameraBackend(fake);
    core::setMessageLocale(core::MessageLocale::English);
    ASSERT_TRUE(registerLiveCameraNode(env.nodes, env.builtin));
  }
  void TearDown() override {
    // Backend and message language outlive the fixture object, so both are put back for the tests
    // that follow.
    platform::setCameraBackend(nullptr);
    core::setMessageLocale(core::MessageLocale::German);
  }

  // One node with its own context, so several probes can run side by side and still share a camera
  // session. The number, rate and activity accessors dereference the output directly: call them
  // after run, when the outputs hold those types.
  struct Probe {
    std::unique_ptr<runtime::INode> node;
    std::unique_ptr<TestEvalContext> ctx;
    void run() { ctx->run(*node); }
    const core::ImageBuffer* image() const { return velto::testing::valueImage(ctx->outputs[0]); }
    long long frameNumber() const { return *ctx->outputs[1].getIf<long long>(); }
    double fps() const { return *ctx->outputs[2].getIf<double>(); }
    bool active() const { return *ctx->outputs[3].getIf<bool>(); }
  };
  Probe probe(std::vector<std::pair<std::string, runtime::ParamValue>> params = {}) {
    Probe p;
    p.node = env.createNode("velto.io.livecamera");
    p.ctx = std::make_unique<TestEvalContext>(env, p.node->descriptor());
    for (auto& [key, value] : params) p.ctx->setParam(key, value);
    return p;
  }
  // The placeholder is a single opaque black pixel with frame number 0, rate 0 and inactive state.
  // A failed ASSERT in here leaves just this helper, and the calling test goes on.
  static void expectPlaceholder(const Probe& p) {
    const core::ImageBuffer* image = p.image();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->desc.width, 1);
    EXPECT_EQ(image->desc.height, 1);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(image->pixel(0, 0, c), 0.0f);
    EXPECT_EQ(image->pixel(0, 0, 3), 1.0f);
    EXPECT_EQ(p.frameNumber(), 0);
    EXPECT_EQ(p.fps(), 0.0);
    EXPECT_FALSE(p.active());
  }

  velto::testing::NodeTestEnv env;
  std::shared_ptr<FakeCamera> fake = std::make_shared<FakeCamera>();
};

TEST_F(LiveCameraTest, PresetsAndFrameRates) {
  fake->list = {{"cam-p", "Cam", 1}};
  // Widths round up to the next preset: 640 still fits VGA, 641 already needs 1280. Zero and
  // negative widths mean no wish and give High.
  const std::vector<std::pair<int, CameraPreset>> presets = {
      {0, CameraPreset::High},       {-5, CameraPreset::High},       {640, CameraPreset::Vga640x480},
      {641, CameraPreset::Hd1280x720}, {1280, CameraPreset::Hd1280x720}, {1281, CameraPreset::Hd1920x1080}};
  for (const auto& [width, preset] : presets) {
    EXPECT_EQ(vision::cameraPresetForWidth(width), preset) << width;
    fake->starts.clear();
    // The session is released at the end of each pass. If it lived on, the next acquire for the
    // same camera would return it and record no new start.
    std::shared_ptr<vision::CameraSession> session = vision::acquireCameraSession("cam-p", width, 15);
    ASSERT_EQ(fake->starts.size(), 1u);
    EXPECT_EQ(fake->starts[0].preset, preset) << width;
  }
  // A preset the device refuses falls back to High.
  fake->unsupported = CameraPreset::Vga640x480;
  fake->starts.clear();
  // The returned pointer is dropped at once, so the capture starts and stops within this
  // statement, but the recorded request remains.
  vision::acquireCameraSession("cam-p", 640, 15);
  EXPECT_EQ(fake->starts.at(0).preset, CameraPreset::High);

  struct Rate {
    std::vector<CameraFrameRateRange> ranges;
    int fps;
    // Empty means that no frame duration is requested.
    std::optional<std::int32_t> timescale;
  };
  // The result is the nearest permitted rate times 1000. For 45, the range 15 to 30 offers 30 and
  // so gives 30000. A wish of 200 is first cut to 60, which the range 1 to 30 lowers to 30 and the
  // range 1 to 120 keeps. No wish, no ranges, a zero rate, or a rate too large for 32 bits gives
  // no value.
  const std::vector<Rate> rates = {
      {{{15, 30}, {60, 60}}, 45, 30000},  // both 15 away: the first range wins
      {{{1, 30}}, 25, 25000},
      {{{1, 30}}, 200, 30000},  // the target is 60
      {{{1, 120}}, 200, 60000},
      {{{1, 30}}, 0, std::nullopt},
      {{}, 25, std::nullopt},
      {{{0, 0}}, 25, std::nullopt},
      {{{1e300, 1e300}}, 25, std::nullopt},
  };
  for (const Rate& r : rates) EXPECT_EQ(vision::cameraFrameDurationTimescale(r.ranges, r.fps), r.timescale) << r.fps;
  // The first table row again, now through a whole session start, to show that the timescale
  // reaches the request.
  fake->ranges = {{15, 30}, {60, 60}};
  fake->starts.clear();
  vision::acquireCameraSession("cam-p", 0, 45);
  EXPECT_EQ(fake->starts.at(0).frameDurationTimescale, 30000);
}

TEST_F(LiveCameraTest, OneSessionPerCameraAndFailedStartsStay) {
  fake->list = {{"cam-s", "Cam", 0}};
  std::shared_ptr<vision::CameraSession> a = vision::acquireCameraSession("cam-s", 640, 15);
  // Another width and rate do not restart a running camera: the first caller's settings stay in
  // force for everyone sharing the session.
  std::shared_ptr<vision::CameraSession> b = vision::acquireCameraSession("cam-s", 1920, 30);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a->isRunning());
  EXPECT_EQ(fake->starts.size(), 1u);
  EXPECT_EQ(vision::acquireCameraSession("", 0, 15), a);  // the first listed device
  // No frame yet.
  EXPECT_EQ(a->frameCount(), 0u);
  EXPECT_FALSE(a->latestFrame(env.pool).has_value());
  // Two holders share the capture, and it ends once, after both are gone.
  a.reset();
  b.reset();
  EXPECT_EQ(fake->stops, 1);

  // An unknown device gives a session that is not running, rather than null.
  std::shared_ptr<vision::CameraSession> missing = vision::acquireCameraSession("no-such-camera", 0, 15);
  ASSERT_NE(missing, nullptr);
  EXPECT_FALSE(missing->isRunning());
  // The device turning up later does not revive the failed session: while someone holds it,
  // further requests get the same stopped object. A new attempt needs all holders to let go first.
  fake->list.push_back({"no-such-camera", "Late", 1});
  EXPECT_EQ(vision::acquireCameraSession("no-such-camera", 0, 15), missing);
  EXPECT_FALSE(missing->isRunning());

  fake->list.clear();
  // With no device to name there is no session at all, so callers must handle null as well as a
  // session that is not running.
  EXPECT_EQ(vision::acquireCameraSession("", 0, 15), nullptr);
}

TEST_F(LiveCameraTest, FrameConversion) {
  fake->list = {{"cam-c", "Cam", 0}};
  std::shared_ptr<vision::CameraSession> session = vision::acquireCameraSession("cam-c", 0, 15);
  // 300 × 260 covers edge tiles; B, G, R bytes 10, 11, 255 and a stray alpha.
  fake->deliver(300, 260, 2.5, {10, 11, 255, 7}, {0, 0, 0, 0});
  // The counter already moves on delivery, before anyone asks for the picture.
  EXPECT_EQ(session->frameCount(), 1u);
  std::optional<vision::CameraFrame> frame = session->latestFrame(env.pool);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->frameCount, 1u);
  EXPECT_EQ(frame->timestamp, 2.5);
  const core::ImageBuffer& image = frame->image;
  ASSERT_EQ(image.desc.width, 300);
  ASSERT_EQ(image.desc.height, 260);
  // Bytes arrive as B, G, R, so the 255 in third place must come out in channel 0.
  EXPECT_EQ(image.pixel(299, 259, 0), 1.0f);
  EXPECT_NEAR(image.pixel(299, 259, 2), 0.003035f, 0.000001f);
  // The values 10 and 11 lie on either side of the sRGB bend at 0.04045: 10/255 is about 0.0392
  // and is divided by 12.92, while 11/255 is about 0.0431 and takes the power curve.
  EXPECT_FLOAT_EQ(image.pixel(299, 259, 2), 10.0f / 255.0f / 12.92f);
  EXPECT_FLOAT_EQ(image.pixel(299, 259, 1), std::pow((11.0f / 255.0f + 0.055f) / 1.055f, 2.4f));
  EXPECT_EQ(image.pixel(299, 259, 3), 1.0f);
  // The corner pixel has four zero bytes, alpha included, and must still be opaque black.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(image.pixel(0, 0, c), 0.0f);
  EXPECT_EQ(image.pixel(0, 0, 3), 1.0f);
}

TEST_F(LiveCameraTest, WarningsInOrder) {
  // The second case expects an access request, which this variable suppresses when set to 1, so a
  // value inherited from the shell must not reach the node.
  velto::testing::EnvGuard noPrompt("VELTO_CAMERA_NO_PROMPT", nullptr);
  // With the external camera listed first, simply taking the first entry would give the wrong
  // device for the automatic choice.
  fake->list = {{"ext", "External", 1}, {"built-in", "FaceTime", 0}};
  struct Case {
    bool usage;
    int status;
    std::vector<std::pair<std::string, runtime::ParamValue>> params;
    std::vector<std::string> warnings;
    int requests;
  };
  const std::string usage =
      "Live camera is only available in the bundled app (this process has no camera usage-description in its "
      "Info.plist): velto-cli/velto-mcp therefore always output the placeholder only.";
  const std::string slot = "The chosen camera slot is currently empty, using \"Automatic\" instead.";
  // The rows follow the order of the checks. A missing usage description ends the run before
  // status 0 could trigger a request, and denied access ends it before a start is tried. The
  // warning about an empty slot comes ahead of either outcome: with two cameras, slots 3 and 9 are
  // both empty. An unknown deviceId is not replaced by the automatic choice but reported as a
  // failed start.
  const std::vector<Case> cases = {
      {false, 0, {}, {usage}, 0},
      {true, 0, {}, {"Requesting camera access. Please allow it in the system dialog and refresh the preview."}, 1},
      {true, 1, {}, {"Camera access not allowed: System Settings -> Privacy -> Camera"}, 0},
      {true, 2, {{"device", 3LL}}, {slot, "Camera access not allowed: System Settings -> Privacy -> Camera"}, 0},
      {true, 3, {{"deviceId", std::string("gone")}}, {"Could not start the camera (in use, disconnected, or a system "
                                                       "error)."}, 0},
      {true, 3, {{"device", 9LL}}, {slot, "Waiting for the first camera frame\xE2\x80\xA6"}, 0},
  };
  for (const Case& c : cases) {
    fake->usage = c.usage;
    fake->status = c.status;
    fake->requests = 0;
    // A new probe per case lets go of the previous case's session before the next one begins.
    Probe p = probe(c.params);
    p.run();
    EXPECT_EQ(p.ctx->warnings, c.warnings);
    // None of these states is an error: the node still outputs the placeholder, so nodes after it
    // have something to work with.
    EXPECT_FALSE(p.ctx->errorSet);
    EXPECT_EQ(fake->requests, c.requests);
    expectPlaceholder(p);
  }
  // The automatic choice took the built-in camera although it is listed second.
  EXPECT_EQ(fake->starts.back().deviceId, "built-in");

  // Switched off by the environment: no request.
  velto::testing::EnvGuard off("VELTO_CAMERA_NO_PROMPT", "1");
  // Status 0 led to a request in the second case above, so the zero count here is due to the
  // variable alone.
  fake->status = 0;
  fake->requests = 0;
  Probe p = probe();
  p.run();
  EXPECT_EQ(fake->requests, 0);

  // Access is granted again, so that the run gets past the permission check to the empty device
  // list.
  fake->status = 3;
  fake->list.clear();
  Probe none = probe();
  {
    velto::testing::MessageLocaleGuard german(core::MessageLocale::German);
    // The language matters while the node runs. The stored warning stays German after the guard
    // has ended.
    none.run();
  }
  EXPECT_EQ(none.ctx->warnings, std::vector<std::string>{"Keine Kamera gefunden."});
}

TEST_F(LiveCameraTest, FramesMirrorFpsSaltAndFreeze) {
  fake->list = {{"cam-f", "Cam", 0}};
  // Mirroring is on unless switched off, as the second probe, which sets nothing, shows.
  Probe plain = probe({{"mirror", false}});
  Probe mirrored = probe();
  EXPECT_EQ(mirrored.node->cacheSalt(), 0u);  // no session yet
  plain.run();
  mirrored.run();
  EXPECT_EQ(fake->starts.size(), 1u);  // the two nodes share one session

  fake->deliver(3, 1, 1.00, {0, 0, 0, 255}, {0, 0, 255, 255});  // red on the left
  plain.run();
  mirrored.run();
  EXPECT_TRUE(mirrored.ctx->warnings.empty());
  EXPECT_TRUE(mirrored.active());
  EXPECT_EQ(mirrored.frameNumber(), 1);
  // A rate needs two timestamps, so the first frame reports 0.
  EXPECT_EQ(mirrored.fps(), 0.0);
  EXPECT_EQ(plain.image()->pixel(0, 0, 0), 1.0f);
  EXPECT_EQ(plain.image()->pixel(2, 0, 0), 0.0f);
  EXPECT_EQ(mirrored.image()->pixel(0, 0, 0), 0.0f);
  EXPECT_EQ(mirrored.image()->pixel(2, 0, 0), 1.0f);
  EXPECT_EQ(mirrored.image()->pixel(2, 0, 3), 1.0f);

  // The expected salt hashes the camera id with its length, then steps by the session's frame
  // count. Each new frame thus changes the salt and makes a cached result outdated.
  core::Fnv1a64 h;
  h.updateSized(std::string("cam-f"));
  EXPECT_EQ(mirrored.node->cacheSalt(), core::fnvStep(h.value(), 1));

  // The same frame again: same number, fps unchanged; a frame 0.04 s later: 25.
  mirrored.run();
  EXPECT_EQ(mirrored.frameNumber(), 1);
  EXPECT_EQ(mirrored.fps(), 0.0);
  fake->deliver(3, 1, 1.04, {0, 255, 0, 255}, {0, 255, 0, 255});
  // The salt moves to frame 2 before the node has run again, because it follows the session and
  // not the last picture shown.
  EXPECT_EQ(mirrored.node->cacheSalt(), core::fnvStep(h.value(), 2));
  mirrored.run();
  EXPECT_EQ(mirrored.frameNumber(), 2);
  // The rate comes from the timestamps, 1 / (1.04 - 1.00) = 25, and the subtraction is not exact
  // in binary, hence the tolerance.
  EXPECT_NEAR(mirrored.fps(), 25.0, 1e-9);

  // Frozen: salt 0 and the green picture stays while blue frames arrive.
  mirrored.ctx->setParam("freeze", true);
  // cacheSalt takes no parameters, so the node learns of the freeze by running. The salt is
  // therefore checked after this run.
  mirrored.run();
  EXPECT_EQ(mirrored.node->cacheSalt(), 0u);
  fake->deliver(3, 1, 1.08, {255, 0, 0, 255}, {255, 0, 0, 255});
  fake->deliver(3, 1, 1.12, {255, 0, 0, 255}, {255, 0, 0, 255});
  mirrored.run();
  EXPECT_EQ(mirrored.frameNumber(), 2);
  // The middle of three pixels stays in place when mirrored, so these checks depend on the colour
  // alone.
  EXPECT_EQ(mirrored.image()->pixel(1, 0, 1), 1.0f);
  EXPECT_EQ(mirrored.image()->pixel(1, 0, 2), 0.0f);
  EXPECT_TRUE(mirrored.active());
  mirrored.ctx->setParam("freeze", false);
  mirrored.run();
  // The number jumps from 2 to 4: it is the session's count, which went on during the freeze, and
  // not the number of pictures shown.
  EXPECT_EQ(mirrored.frameNumber(), 4);
  EXPECT_EQ(mirrored.image()->pixel(1, 0, 2), 1.0f);
}

// Every sample lands at its mirrored place, across tile borders and edge
// tiles, for every channel count; samples beyond the right edge stay zero.
TEST(MirrorHorizontally, EverySampleAtItsMirroredPlace) {
  struct Case {
    int width, height;
  };
  const std::vector<Case> sizes = {{300, 260}, {1, 1}, {256, 3}, {257, 2}, {513, 5}};
  velto::testing::NodeTestEnv env;
  // An empty descriptor is enough, since the function is called directly and no node runs.
  TestEvalContext ctx(env, runtime::NodeDescriptor{});
  for (const Case& size : sizes) {
    for (int channels = 1; channels <= 4; ++channels) {
      SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height << ", " << channels << " channels");
      // Each position and channel gets its own value, for instance 2001.75 for x 2, y 1, channel
      // 3. The largest values still fit a float exactly, so the comparison below needs no
      // tolerance.
      const auto sample = [](int x, int y, int c) { return static_cast<float>(x * 1000 + y) + 0.25f * c; };
      const core::ImageBuffer source = velto::testing::makeImage(env.pool, size.width, size.height, channels, sample);
      const core::ImageBuffer mirrored = mirrorHorizontally(source, ctx);
      ASSERT_EQ(mirrored.desc.width, size.width);
      ASSERT_EQ(mirrored.desc.height, size.height);
      ASSERT_EQ(mirrored.desc.channels, channels);
      int mismatches = 0;
      for (int y = 0; y < size.height; ++y) {
        // Runs to the end of the last tile, past the picture. At width 300, x 0 expects the sample
        // from 299, x 299 the one from 0, and x 300 onwards expects zero.
        for (int x = 0; x < mirrored.tilesAcross() * core::kTileSize; ++x) {
          for (int c = 0; c < channels; ++c) {
            const float want = x < size.width ? sample(size.width - 1 - x, y, c) : 0.0f;
            // Reports the first three mismatches of an image and merely counts the rest, so a
            // broken mirror does not flood the log.
            if (mirrored.pixel(x, y, c) != want && ++mismatches <= 3) {
              ADD_FAILURE() << x << "," << y << "," << c << ": " << mirrored.pixel(x, y, c) << " instead of " << want;
            }
          }
        }
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

TEST_F(LiveCameraTest, DefaultBackendHasNoCamera) {
  // Null brings back the default backend. It reports usage description and access as granted, so
  // the node gets as far as the empty device list and warns about that.
  platform::setCameraBackend(nullptr);
  EXPECT_TRUE(vision::hasCameraUsageDescription());
  EXPECT_EQ(vision::cameraAuthorizationStatus(), vision::CameraAuthorization::Authorized);
  EXPECT_TRUE(vision::listCameraDevices().empty());
  Probe p = probe();
  p.run();
  EXPECT_EQ(p.ctx->warnings, std::vector<std::string>{"No camera found."});
  expectPlaceholder(p);
  EXPECT_EQ(p.node->descriptor().flags, runtime::NodeFlags::DependsOnOutsideState);
}

}  // namespace
}  // namespace velto::nodes::detail
