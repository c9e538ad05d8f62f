// The RTMP input node over the installed FFmpeg, fed by picture files written
// here (PPM: exact samples, 8 and 16 bits).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/area_downsample.h"
#include "engine/graph.h"
#include "nodes/common/generator_size.h"
#include "nodes/file/file_nodes.h"
#include "nodes/file/stream_grab.h"
#include "nodes/io/decoded_image.h"
#include "platform/ffmpeg_loader.h"
#include "runtime/node_register_functions.h"
#include "tests/core/scratch_folder.h"
#include "tests/io/tiled_decode_check.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using velto::testing::TestEvalContext;

// A binary PPM of width × height whose every sample is `sample` (maxval 255
// or 65535), except the first red sample, which is `first`.
std::string ppm(int width, int height, int maxval, int sample, int first) {
  std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n" + std::to_string(maxval) + "\n";
  const std::size_t samples = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
  for (std::size_t i = 0; i < samples; ++i) {
    // The single differing sample marks the top left corner, so one small picture checks two
    // values.
    const int v = i == 0 ? first : sample;
    // Above 255 a sample takes two bytes: 1000 is written as 0x03, 0xE8.
    if (maxval > 255) out += static_cast<char>(v >> 8);  // big-endian
    out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// One node and one context per test, with pictures in the scratch folder taking the place of a
// stream. Unlike a bare setParam, run sets address, colour space and scale each time, so no value
// carries over from an earlier run.
class RtmpInputTest : public core::ScratchFolderTest {
 protected:
  void SetUp() override {
    core::ScratchFolderTest::SetUp();
    ASSERT_TRUE(registerRtmpInputNode(env.nodes, env.builtin));
    node = env.createNode("velto.io.rtmpinput");
    ctx = std::make_unique<TestEvalContext>(env, node->descriptor());
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = at(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  // FFmpeg from the system's folders; the tests that need it skip without it.
  bool haveFfmpeg() {
    // Asking for the API can bring FFmpeg into the process, which is why the test about rejected
    // addresses does not call this.
    const platform::FfmpegApi& api = platform::processFfmpeg();
    if (!api.loaded) std::cerr << "FFmpeg not usable: " << api.errorMessage << "\n";
    return api.loaded;
  }
  // The result belongs to the context's outputs and is null when the run produced no image.
  const core::ImageBuffer* run(const std::string& url, long long colorSpace = 0, float scale = 1.0f) {
    ctx->setParam("url", url);
    ctx->setParam("colorSpace", colorSpace);
    ctx->scale = scale;
    ctx->run(*node);
    return velto::testing::valueImage(ctx->outputs[0]);
  }

  velto::testing::NodeTestEnv env;
  std::unique_ptr<runtime::INode> node;
  std::unique_ptr<TestEvalContext> ctx;
};

TEST_F(RtmpInputTest, EmptyOrUnsafeUrlFailsWithoutLoadingFfmpeg) {
  // RTLD_NOLOAD yields a handle just when the library is already in the process, and loads nothing
  // itself. If an earlier test has loaded it, the check at the end would prove nothing and is left
  // out.
  const bool loadedBefore = ::dlopen("libavformat.so.59", RTLD_NOW | RTLD_NOLOAD) != nullptr;
  EXPECT_EQ(run(""), nullptr);
  EXPECT_EQ(ctx->error, "No RTMP URL or source set");
  // The explicit length keeps the zero byte inside the second string, which would otherwise end
  // after "a". "FD:3" shows that the scheme is matched regardless of case, and 8193 characters are
  // one more than allowed.
  for (const std::string& url : {std::string("rtmp://host/live\r\nx"), std::string("a\0b", 3), std::string("pipe:0"),
                                std::string("FD:3"), std::string(8193, 'a')}) {
    EXPECT_EQ(run(url), nullptr);
    EXPECT_EQ(ctx->error, "Invalid RTMP URL or source (control characters, longer than 8192 bytes, or a pipe:/fd: "
                          "source)");
  }
  if (!loadedBefore) {
    EXPECT_EQ(::dlopen("libavformat.so.59", RTLD_NOW | RTLD_NOLOAD), nullptr);
  }
  core::setMessageLocale(core::MessageLocale::German);
  run("");
  EXPECT_EQ(ctx->error, "Keine RTMP-URL bzw. Quelle gesetzt");
}

TEST_F(RtmpInputTest, TransferCurves) {
  if (!haveFfmpeg()) GTEST_SKIP();
  const float s10 = 10.0f / 255.0f, s11 = 11.0f / 255.0f, s20 = 20.0f / 255.0f, s21 = 21.0f / 255.0f;
  const float rec = 1.0f / 0.45f;
  struct Case {
    long long colorSpace;
    int sample;
    float expected;
  };
  // Each pair lies on either side of its curve's bend. For sRGB, 10/255 is about 0.0392 and 11/255
  // about 0.0431, around 0.04045. For colour space 1, 20/255 is about 0.0784 and 21/255 about
  // 0.0824, around 0.081. Values 0 and 5 give the same curve, and 2 leaves samples linear.
  const std::vector<Case> cases = {
      {0, 10, s10 / 12.92f},
      {0, 11, std::pow((s11 + 0.055f) / 1.055f, 2.4f)},
      {5, 10, s10 / 12.92f},
      {5, 11, std::pow((s11 + 0.055f) / 1.055f, 2.4f)},
      {1, 20, s20 / 4.5f},
      {1, 21, std::pow((s21 + (1.099f - 1.0f)) / 1.099f, rec)},
      {2, 21, s21},
  };
  for (const Case& c : cases) {
    const core::ImageBuffer* image = run(write("c.ppm", ppm(2, 2, 255, c.sample, 255)), c.colorSpace);
    ASSERT_NE(image, nullptr) << ctx->error;
    EXPECT_FLOAT_EQ(image->pixel(1, 1, 0), c.expected) << c.colorSpace << " " << c.sample;
    EXPECT_EQ(image->pixel(0, 0, 0), 1.0f);  // 255 gives 1 exactly
    EXPECT_EQ(image->pixel(1, 1, 3), 1.0f);
  }
  // The ends of the range must come out as exactly 0 and 1 on each curve, without the rounding
  // error a power function could leave.
  for (long long space : {0LL, 1LL, 2LL}) {
    const core::ImageBuffer* image = run(write("z.ppm", ppm(2, 2, 255, 0, 255)), space);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->pixel(1, 0, 1), 0.0f);
    EXPECT_EQ(image->pixel(0, 0, 0), 1.0f);
  }
  // 16 bits: divided by 65535.
  const std::string deep = write("d.ppm", ppm(3, 2, 65535, 1000, 65535));
  const core::ImageBuffer* image = run(deep, 2);
  ASSERT_NE(image, nullptr) << ctx->error;
  // With the two bytes swapped, 1000 would read as 59395, so this also checks the byte order.
  EXPECT_EQ(image->pixel(2, 1, 2), 1000.0f / 65535.0f);
  EXPECT_EQ(image->pixel(0, 0, 0), 1.0f);
  EXPECT_EQ(image->pixel(2, 1, 3), 1.0f);
  EXPECT_EQ(image->desc.originPath, deep);
}

TEST_F(RtmpInputTest, RenderScale) {
  if (!haveFfmpeg()) GTEST_SKIP();
  struct Case {
    int width, height;
    float scale;
    int expectedWidth, expectedHeight;
  };
  // Sides round to the nearest pixel but not below 1: 3 × 0.5 = 1.5 gives 2, and 480 × 0.001 =
  // 0.48 gives 1. A scale above 1 does not enlarge the picture.
  const std::vector<Case> cases = {
      {3, 3, 0.5f, 2, 2}, {640, 480, 0.001f, 1, 1}, {300, 260, 1.0f, 300, 260}, {300, 260, 2.0f, 300, 260},
      {1920, 1080, 0.5f, 960, 540},
  };
  for (const Case& c : cases) {
    const core::ImageBuffer* image = run(write("s.ppm", ppm(c.width, c.height, 255, 128, 128)), 0, c.scale);
    ASSERT_NE(image, nullptr) << ctx->error;
    EXPECT_EQ(image->desc.width, c.expectedWidth);
    EXPECT_EQ(image->desc.height, c.expectedHeight);
  }
}

TEST_F(RtmpInputTest, GrabFailureIsTheNodesError) {
  if (!haveFfmpeg()) GTEST_SKIP();
  const std::string missing = at("missing.ppm");
  EXPECT_EQ(run(missing), nullptr);
  // rfind from position 0 tests for a prefix. The reason in brackets after it is left open.
  EXPECT_EQ(ctx->error.rfind("Could not open RTMP source: \"" + missing + "\" (", 0), 0u) << ctx->error;
}

TEST_F(RtmpInputTest, UnchangedCaptureServesTheCachedFrame) {
  if (!haveFfmpeg()) GTEST_SKIP();
  const std::string path = write("f.ppm", ppm(4, 4, 255, 255, 255));
  engine::Graph graph{env.nodes, env.types};
  const std::uint64_t id = velto::testing::addNode(graph, "velto.io.rtmpinput", {{"url", path}});
  // Both evaluations must use this one runner, because the second has to find the frame the first
  // one left in its cache.
  velto::testing::EngineTestRunner runner(env);
  ASSERT_EQ(runner.evaluate(graph, {id}).status, 0u);
  std::filesystem::remove(path);  // the source is gone: only the cache can answer
  engine::EvalResult again = runner.evaluate(graph, {id});
  EXPECT_EQ(again.status, 0u) << again.message;
  ASSERT_NE(velto::testing::valueImage(again.outputs[id].at(0)), nullptr);
  // A changed capture number makes the cached frame unusable, so the node opens the source again
  // and fails because the file is gone.
  ASSERT_TRUE(graph.setParam(id, "capture", 1LL));
  EXPECT_EQ(runner.evaluate(graph, {id}).status, 2u);
}

// A frame's samples through each transfer curve, at full size straight into
// tiles (edge tiles zero beyond the picture) and reduced by a render scale,
// compared sample by sample with a conversion written out here.
TEST_F(RtmpInputTest, FrameToImageSampleBySample) {
  constexpr int kWidth = 300;
  constexpr int kHeight = 260;
  // The frames are built in memory and handed straight to the conversion, so this test needs no
  // FFmpeg and does not skip.
  for (bool sixteenBit : {false, true}) {
    StreamFrame frame;
    frame.width = kWidth;
    frame.height = kHeight;
    frame.sixteenBit = sixteenBit;
    const std::size_t samples = static_cast<std::size_t>(kWidth) * kHeight * 3;
    std::vector<int> values(samples);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < samples; ++i) {
      // A fixed seed and unsigned wrap-around give the same samples on each run. The upper bits
      // are used because the low bits of such a generator repeat quickly.
      state = state * 1664525u + 1013904223u;
      values[i] = static_cast<int>(sixteenBit ? state >> 16 : state >> 24);
      // The low byte goes first here, the reverse of the PPM files above.
      frame.pixels.push_back(static_cast<std::uint8_t>(values[i] & 0xff));
      if (sixteenBit) frame.pixels.push_back(static_cast<std::uint8_t>(values[i] >> 8));
    }
    for (long long colorSpace : {0LL, 1LL, 2LL}) {
      SCOPED_TRACE(::testing::Message() << (sixteenBit ? "16" : "8") << " bit, colour space " << colorSpace);
      const float top = sixteenBit ? 65535.0f : 255.0f;
      const auto linear = [&](int v) {
        const float f = static_cast<float>(v) / top;
        if (colorSpace == 2) return f;
        if (colorSpace == 1) return f <= 0.081f ? f / 4.5f : std::pow((f + (1.099f - 1.0f)) / 1.099f, 1.0f / 0.45f);
        // The sRGB branch reads the shared tables, so here it checks which entry lands where. The
        // curve itself is checked by formula in TransferCurves.
        return sixteenBit ? srgb16ToLinearTable()[static_cast<std::size_t>(v)] : srgb8ToLinearTable()[v];
      };
      // Starts with 1 everywhere and overwrites three of four channels, which leaves alpha opaque.
      std::vector<float> expected(static_cast<std::size_t>(kWidth) * kHeight * 4, 1.0f);
      for (std::size_t p = 0; p < static_cast<std::size_t>(kWidth) * kHeight; ++p) {
        for (int c = 0; c < 3; ++c) expected[p * 4 + c] = linear(values[p * 3 + c]);
      }

      ctx->scale = 1.0f;
      std::optional<core::ImageBuffer> image = streamFrameToImage(*ctx, node->descriptor(), frame, colorSpace, "src");
      ASSERT_TRUE(image) << ctx->error;
      EXPECT_EQ(image->desc.originPath, "src");
      DecodedImage full;
      full.width = kWidth;
      full.height = kHeight;
      full.pixels = expected;
      test::expectTilesHoldPixels(*image, full);

      ctx->scale = 0.5f;
      image = streamFrameToImage(*ctx, node->descriptor(), frame, colorSpace, "src");
      ASSERT_TRUE(image) << ctx->error;
      DecodedImage half;
      half.width = scaledSide(kWidth, 0.5f);
      half.height = scaledSide(kHeight, 0.5f);
      // The reduction works on samples that are already linear. Averaging the encoded values first
      // and converting afterwards would give different results.
      half.pixels = engine::areaDownsample(expected, kWidth, kHeight, half.width, half.height, 4);
      test::expectTilesHoldPixels(*image, half);
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
