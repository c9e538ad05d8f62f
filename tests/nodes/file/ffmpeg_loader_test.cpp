// The FFmpeg loader and the frame grab driven by stand-in libraries (built next
// to this program), never by an installed FFmpeg.
#include "platform/ffmpeg_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/messages.h"
#include "nodes/file/stream_grab.h"
#include "nodes/io/decoded_image.h"
#include "tests/core/scratch_folder.h"
#include "tests/support/env_guard.h"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

const std::string kStubs = VELTO_FFMPEG_STUBS;
const std::string kGood = kStubs + "/good";
const std::string kNoSymbol = kStubs + "/nosym";
const std::string kFormat58 = kStubs + "/format58";  // libavformat.so.59 reporting major 58
const std::string kUtil56 = kStubs + "/util56";      // libavutil.so reporting major 56

const std::string kPackages = "`apt install libavformat59 libavcodec59 libavutil57 libswscale6`";

std::string notFound(const std::string& detail) {
  return "RTMP support: FFmpeg libraries not found (" + detail + "). Install them, e.g. with " + kPackages + ".";
}

class FfmpegLoader : public core::ScratchFolderTest {
 protected:
  FfmpegApi load(const std::vector<std::string>& folders) {
    FfmpegApi api;
    loadFfmpegFrom(folders, api);
    return api;
  }
  // A folder of its own holding copies of `files` (paths), each under the name given.
  std::string folderWith(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path folder = dir_ / name;
    fs::create_directories(folder);
    for (const auto& [from, to] : files) fs::copy_file(from, folder / to, fs::copy_options::overwrite_existing);
    return folder.string();
  }
};

TEST_F(FfmpegLoader, SearchFolders) {
  {
    velto::testing::EnvGuard env("VELTO_LIBAV_DIR", "/somewhere/else");
    EXPECT_EQ(ffmpegSearchFolders(), std::vector<std::string>{"/somewhere/else"});
  }
  {
    velto::testing::EnvGuard env("VELTO_LIBAV_DIR", "");
    EXPECT_EQ(ffmpegSearchFolders(), std::vector<std::string>{""});
  }
  velto::testing::EnvGuard env("VELTO_LIBAV_DIR", nullptr);
  const std::vector<std::string> folders = ffmpegSearchFolders();
  ASSERT_EQ(folders.size(), 3u);
  const std::string exeFolder = fs::canonical("/proc/self/exe").parent_path().string();
  EXPECT_EQ(folders[0], exeFolder);
  EXPECT_EQ(folders[1], exeFolder + "/../lib");
  EXPECT_EQ(folders[2].rfind("/usr/lib", 0), 0u) << folders[2];
}

TEST_F(FfmpegLoader, LoadsTheStandIns) {
  const FfmpegApi api = load({"", dir_.string(), kGood});
  EXPECT_TRUE(api.loaded) << api.errorMessage;
  EXPECT_EQ(api.errorMessage, "");
  EXPECT_NE(api.sws_scale, nullptr);
  EXPECT_NE(api.avcodec_version, nullptr);
  EXPECT_EQ(ffmpegErrorText(api.av_strerror, -5), "stub error -5");
}

TEST_F(FfmpegLoader, NothingFoundNamesLibavutil) {
  // Also an empty folder (VELTO_LIBAV_DIR set but empty) searches nothing else.
  for (const std::vector<std::string>& folders : {std::vector<std::string>{dir_.string()}, {""}}) {
    const FfmpegApi api = load(folders);
    EXPECT_FALSE(api.loaded);
    EXPECT_EQ(api.errorMessage, notFound("libavutil"));
    EXPECT_EQ(api.av_frame_alloc, nullptr);
  }
  core::setMessageLocale(core::MessageLocale::German);
  EXPECT_EQ(load({dir_.string()}).errorMessage,
            "RTMP-Unterstützung: FFmpeg-Bibliotheken nicht gefunden (libavutil). Installation z. B. mit " + kPackages +
                ".");
}

TEST_F(FfmpegLoader, VersionedBeforeUnversioned) {
  // The versioned libavutil is the right one, the unversioned one reports 56.
  const std::string both = folderWith("both", {{kGood + "/libavutil.so.57", "libavutil.so.57"},
                                               {kUtil56 + "/libavutil.so", "libavutil.so"}});
  EXPECT_TRUE(load({both, kGood}).loaded);
  // Only an unversioned file of another major: opened, then refused by its version.
  const std::string other = folderWith("other", {{kUtil56 + "/libavutil.so", "libavutil.so"}});
  const FfmpegApi api = load({other, kGood});
  EXPECT_FALSE(api.loaded);
  EXPECT_EQ(api.errorMessage,
            "RTMP support: the found FFmpeg version does not match (libavutil major 56 loaded, 57 expected). Please "
            "reinstall FFmpeg, e.g. with " +
                kPackages + ".");
}

TEST_F(FfmpegLoader, WrongLibavformatMajor) {
  const FfmpegApi api = load({kFormat58, kGood});
  EXPECT_FALSE(api.loaded);
  EXPECT_EQ(api.errorMessage,
            "RTMP support: the found FFmpeg version does not match (libavformat major 58 loaded, 59 expected). Please "
            "reinstall FFmpeg, e.g. with " +
                kPackages + ".");
  core::setMessageLocale(core::MessageLocale::German);
  EXPECT_EQ(load({kFormat58, kGood}).errorMessage,
            "RTMP-Unterstützung: gefundene FFmpeg-Version passt nicht (libavformat Major 58 geladen, 59 erwartet). "
            "Bitte FFmpeg neu installieren, z. B. mit " +
                kPackages + ".");
}

TEST_F(FfmpegLoader, FirstMissingSymbolInTableOrder) {
  // libavformat lacks av_read_frame, libavcodec lacks avcodec_open2.
  const FfmpegApi api = load({kNoSymbol, kGood});
  EXPECT_FALSE(api.loaded);
  EXPECT_EQ(api.errorMessage, notFound("Symbol av_read_frame is missing from the loaded FFmpeg installation"));
  EXPECT_EQ(api.av_read_frame, nullptr);
  EXPECT_EQ(api.avcodec_open2, nullptr);
  EXPECT_NE(api.avformat_open_input, nullptr);  // the others are bound as found
}

TEST_F(FfmpegLoader, RefusedCandidateKeepsItsReason) {
  const std::string broken = folderWith("broken", {});
  std::ofstream(broken + "/libavutil.so.57") << "not a shared library";
  const std::string utilOnly = folderWith("util", {{kGood + "/libavutil.so.57", "libavutil.so.57"}});

  std::string reason;
  void* handle = openFfmpegLibrary({broken, utilOnly}, "avutil", 57, reason);
  EXPECT_NE(handle, nullptr);
  EXPECT_NE(reason.find(broken + "/libavutil.so.57"), std::string::npos) << reason;

  // libswscale is then found nowhere: the refused form with the earlier reason.
  const FfmpegApi api = load({broken, utilOnly});
  EXPECT_FALSE(api.loaded);
  EXPECT_EQ(api.errorMessage,
            "RTMP support: FFmpeg is installed, but macOS refused to load it (libswscale). With a signed VELTO build "
            "this usually means the permission to load third-party libraries is missing. Reason given by macOS: " +
                reason);
  EXPECT_EQ(load({broken, kGood}).errorMessage, "");
}

TEST(FfmpegRefusalReason, CutsTheLoaderText) {
  EXPECT_EQ(ffmpegRefusalReason("dlopen(/x/libavutil.so.57): tried: '/x' (code signature in <1> not valid for use), "
                                "'/y' (no such file)"),
            "code signature in <1> not valid for use");
  EXPECT_EQ(ffmpegRefusalReason("a (code signature invalid"), "code signature invalid");
  const std::string long400(400, 'x');
  EXPECT_EQ(ffmpegRefusalReason(long400), std::string(300, 'x') + " ...");
  EXPECT_EQ(ffmpegRefusalReason(std::string(300, 'y')), std::string(300, 'y'));
}

TEST(FfmpegProcessRecord, SecondLoadReturnsTheSameMessage) {
  velto::testing::EnvGuard env("VELTO_LIBAV_DIR", "/velto/no/ffmpeg/here");
  const FfmpegApi& first = processFfmpeg();
  const std::string message = first.errorMessage;
  velto::testing::EnvGuard other("VELTO_LIBAV_DIR", kGood.c_str());
  core::setMessageLocale(core::MessageLocale::English);
  const FfmpegApi& second = processFfmpeg();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.errorMessage, message);
  EXPECT_FALSE(second.loaded);
  core::setMessageLocale(core::MessageLocale::German);
}

// The frame grab over the stand-ins: silent sources, cancellation, a picture
// larger than any decode may make.
class StubGrab : public FfmpegLoader {
 protected:
  void SetUp() override {
    FfmpegLoader::SetUp();
    loadFfmpegFrom({kGood}, api);
    ASSERT_TRUE(api.loaded) << api.errorMessage;
  }
  FfmpegApi api;
  nodes::detail::StreamFrame frame;
  std::string error = "earlier";
};

TEST_F(StubGrab, DeadlineEndsSilentSources) {
  using nodes::detail::StreamGrabResult;
  EXPECT_EQ(grabLatestStreamFrame(api, "stub:silent-open", 50, frame, error), StreamGrabResult::Failed);
  EXPECT_EQ(error, "Could not open RTMP source: \"stub:silent-open\" (stub error " + std::to_string(AVERROR_EXIT) + ")");
  EXPECT_EQ(grabLatestStreamFrame(api, "stub:silent-read", 50, frame, error), StreamGrabResult::Failed);
  EXPECT_EQ(error, "RTMP source ended before a complete frame could be decoded: \"stub:silent-read\" (stub error " +
                       std::to_string(AVERROR_EXIT) + ")");
  EXPECT_EQ(grabLatestStreamFrame(api, "stub:missing", 50, frame, error), StreamGrabResult::Failed);
  EXPECT_EQ(error, "Could not open RTMP source: \"stub:missing\" (stub error " + std::to_string(AVERROR(ENOENT)) + ")");
  EXPECT_EQ(frame.width, 0);
}

TEST_F(StubGrab, CancelEndsTheWaitWithoutAnError) {
  using nodes::detail::StreamGrabResult;
  for (const char* url : {"stub:silent-open", "stub:silent-read"}) {
    std::atomic<bool> cancel{false};
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancelledAt = std::chrono::steady_clock::now();
      cancel = true;
    });
    // A limit of about 24 days: only the cancel can end it.
    const StreamGrabResult result =
        grabLatestStreamFrame(api, url, 2147483647, frame, error, [&] { return cancel.load(); });
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_EQ(result, StreamGrabResult::Cancelled) << url;
    EXPECT_EQ(error, "earlier");
    EXPECT_LT(ended - cancelledAt, std::chrono::milliseconds(100)) << url;
  }
}

TEST_F(StubGrab, PictureSizeIsCheckedBeforeAnyBuffer) {
  EXPECT_EQ(grabLatestStreamFrame(api, "stub:huge", 1000, frame, error), nodes::detail::StreamGrabResult::Failed);
  std::string expected;
  EXPECT_FALSE(nodes::detail::checkDecodePixelLimit(200000, 100000, "stub:huge", expected));
  EXPECT_EQ(error, expected);
  EXPECT_TRUE(frame.pixels.empty());
}

}  // namespace
}  // namespace velto::platform
