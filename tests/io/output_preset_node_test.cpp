#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/input_file.h"
#include "nodes/io/decoded_image.h"
#include "nodes/io/file_bytes.h"
#include "nodes/io/image_file_writer.h"
#include "nodes/io/output_format.h"
#include "nodes/io/patch_container.h"
#include "runtime/node_register_functions.h"
#include "tests/core/scratch_folder.h"
#include "tests/io/exr_test_support.h"
#include "tests/io/tiff_test_support.h"
#include "tests/support/fifo.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class OutputPresetNodeTest : public core::ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    ASSERT_TRUE(registerOutputPresetNode(env.nodes, env.builtin));
    node = env.createNode("velto.io.outputpreset");
    ctx = std::make_unique<velto::testing::TestEvalContext>(env, node->descriptor());
    ctx->setParam("baseFile", at("Bild"));
  }

  void setImage(int width, int height, int channels) {
    ctx->setInput(0, velto::testing::imageValue(
                         env, velto::testing::makeImage(env.pool, width, height, channels, [](int x, int y, int c) {
                           return 0.05f * static_cast<float>((x * 3 + y * 5 + c) % 17);
                         })));
  }
  // Only slot A, as PNG, with the given fit and size.
  void onlySlotA(long long fit, long long size, double sharpen = 0.0) {
    ctx->setParam("aFormat", 0LL);
    ctx->setParam("aFit", fit);
    ctx->setParam("aSize", size);
    ctx->setParam("aSharpen", sharpen);
    ctx->setParam("bEnabled", false);
  }
  std::pair<int, int> imageSize(const std::string& path) {
    const Bytes bytes = core::readInputFile(path, kMaxImageFileBytes).value_or(Bytes());
    int w = 0, h = 0, n = 0;
    if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n)) return {0, 0};
    return {w, h};
  }

  velto::testing::NodeTestEnv env;
  std::unique_ptr<runtime::INode> node;
  std::unique_ptr<velto::testing::TestEvalContext> ctx;
};

TEST_F(OutputPresetNodeTest, DefaultSlotsWriteWebJpegAndPrintTiff) {
  // 2560 x 1920 gives the same 2048 x 1536 web size as a 4000 x 3000 photo.
  setImage(2560, 1920, 3);
  ctx->run(*node);
  EXPECT_FALSE(ctx->errorSet) << ctx->error;
  EXPECT_TRUE(ctx->warnings.empty());
  ASSERT_EQ(ctx->outputs.size(), 1u);
  EXPECT_EQ(ctx->outputs[0].holder, ctx->inputs[0].holder);

  const Bytes jpg = core::readInputFile(at("Bild_web.jpg"), kMaxImageFileBytes).value_or(Bytes());
  ASSERT_GE(jpg.size(), 18u);
  EXPECT_EQ(imageSize(at("Bild_web.jpg")), std::make_pair(2048, 1536));
  EXPECT_EQ(jpg[13], 1);  // JFIF density in dots per inch
  EXPECT_EQ((jpg[14] << 8) | jpg[15], 72);

  TIFF* tif = test::openTiffQuietly(at("Bild_print.tif"));
  ASSERT_NE(tif, nullptr);
  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 0;
  float xres = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres);
  TIFFClose(tif);
  EXPECT_EQ(w, 2560u);
  EXPECT_EQ(h, 1920u);
  EXPECT_EQ(bits, 16);
  EXPECT_FLOAT_EQ(xres, 300.0f);
  EXPECT_FALSE(fs::exists(at("Bild_social.jpg")));
}

TEST_F(OutputPresetNodeTest, ReducedPreviewWritesNothing) {
  setImage(64, 48, 3);
  ctx->scale = 0.5f;
  ctx->run(*node);
  EXPECT_FALSE(ctx->errorSet);
  ASSERT_EQ(ctx->warnings.size(), 1u);
  EXPECT_EQ(ctx->warnings[0], "Output preset: no files written, the preview runs at reduced resolution.");
  EXPECT_FALSE(fs::exists(at("Bild_web.jpg")));
  EXPECT_FALSE(fs::exists(at("Bild_print.tif")));
  ASSERT_EQ(ctx->outputs.size(), 1u);
  EXPECT_EQ(ctx->outputs[0].holder, ctx->inputs[0].holder);
}

TEST_F(OutputPresetNodeTest, SlotSizes) {
  struct Case {
    int w, h;
    long long fit, size;
    int ew, eh;
  };
  const Case cases[] = {
      {1000, 800, 1, 2048, 1000, 800},  // never enlarged
      {400, 300, 2, 108, 144, 108},     // short edge
      {301, 200, 1, 100, 100, 66},      // long edge, 66.4 rounds down
      {400, 202, 1, 100, 100, 51},      // 50.5 rounds away from zero
      {500, 2, 1, 1, 1, 1},             // raised to at least 1
      {300, 200, 3, 108, 108, 108},     // centred square, then reduced
      {300, 200, 3, 0, 200, 200},       // square crop only
      {300, 200, 3, 4000, 200, 200},
      {300, 200, 0, 50, 300, 200},      // original ignores the size
  };
  for (const Case& c : cases) {
    setImage(c.w, c.h, 3);
    onlySlotA(c.fit, c.size);
    ctx->run(*node);
    EXPECT_FALSE(ctx->errorSet) << ctx->error;
    EXPECT_EQ(imageSize(at("Bild_web.png")), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h << " fit " << c.fit;
  }
}

TEST_F(OutputPresetNodeTest, SquareCropIsCentred) {
  // The column as the value: the square of 300 x 200 starts at column 50.
  ctx->setInput(0, velto::testing::imageValue(env, velto::testing::makeImage(env.pool, 300, 200, 3, [](int x, int, int) {
                                                return static_cast<float>(x) / 1024.0f;
                                              })));
  onlySlotA(3, 0);
  ctx->setParam("aFormat", 8LL);  // EXR keeps linear values
  ctx->run(*node);
  EXPECT_FALSE(ctx->errorSet) << ctx->error;
  const test::ExrContent exr = test::readExr(at("Bild_web.exr"));
  ASSERT_TRUE(exr.ok);
  ASSERT_EQ(exr.width, 200);
  const auto red = std::find(exr.names.begin(), exr.names.end(), "R") - exr.names.begin();
  ASSERT_LT(static_cast<std::size_t>(red), exr.planes.size());
  EXPECT_FLOAT_EQ(exr.planes[red][0], 50.0f / 1024.0f);
  EXPECT_FLOAT_EQ(exr.planes[red][199], 249.0f / 1024.0f);
}

TEST_F(OutputPresetNodeTest, PathInputAndOverwrite) {
  setImage(32, 24, 3);
  ctx->setParam("aFormat", 0LL);
  fs::create_directories(at("in"));
  ctx->setInput(1, core::makeValue(env.builtin.text, at("in/photo.png")));
  ctx->run(*node);
  EXPECT_FALSE(ctx->errorSet) << ctx->error;
  EXPECT_TRUE(fs::exists(at("in/photo_web.png")));
  EXPECT_TRUE(fs::exists(at("in/photo_print.tif")));

  // Without overwrite an existing slot file stays; the other slot is written.
  fs::remove(at("in/photo_print.tif"));
  const std::string marker = "keep";
  ASSERT_TRUE(writeFileReplacing(at("in/photo_web.png"), marker.data(), marker.size()));
  ctx->setParam("overwrite", false);
  ctx->run(*node);
  EXPECT_FALSE(ctx->errorSet);
  EXPECT_EQ(core::readInputFile(at("in/photo_web.png"), kMaxImageFileBytes).value_or(Bytes()).size(), 4u);
  EXPECT_TRUE(fs::exists(at("in/photo_print.tif")));

  ctx->setInput(1, core::makeValue(env.builtin.text, std::string()));
  ctx->run(*node);
  EXPECT_EQ(ctx->error, "No base file path set");
  ASSERT_EQ(ctx->outputs.size(), 1u);
  EXPECT_EQ(ctx->outputs[0].holder, ctx->inputs[0].holder);
}

TEST_F(OutputPresetNodeTest, FailingSlotsReportTheFirstAndGoOn) {
  setImage(32, 24, 3);
  ctx->setParam("aFormat", 7LL);  // CMYK TIFF without a profile fails
  ctx->setParam("bFormat", 7LL);
  ctx->setParam("cEnabled", true);
  ctx->setParam("cFormat", 0LL);
  ctx->run(*node);
  EXPECT_EQ(ctx->error, "A: No CMYK profile path set");
  EXPECT_TRUE(fs::exists(at("Bild_social.png")));
}

TEST_F(OutputPresetNodeTest, ASlotProfileThatIsNoRegularFileFailsAtOnce) {
  setImage(32, 24, 3);
  onlySlotA(0, 0);
  const velto::testing::TestFifo fifo(at("fifo.icc"));
  for (const std::string& profile : {fifo.string(), std::string("/dev/zero")}) {
    ctx->setParam("aProfile", profile);
    fifo.returnsPromptly([&] { ctx->run(*node); });
    EXPECT_EQ(ctx->error, "A: Failed to read file: " + profile);
  }
}

TEST_F(OutputPresetNodeTest, SharpeningKeepsAlphaAndZeroAmountKeepsPixels) {
  // A checkerboard of 0.25 and 0.75 with alpha rising by column.
  const auto value = [](int x, int y, int c) {
    return c == 3 ? 0.25f + 0.0625f * static_cast<float>(x) : ((x + y) % 2 ? 0.75f : 0.25f);
  };
  ctx->setInput(0, velto::testing::imageValue(env, velto::testing::makeImage(env.pool, 9, 7, 4, value)));
  const auto written = [&](double amount) {
    onlySlotA(0, 0, amount);
    ctx->setParam("aFormat", 8LL);
    ctx->run(*node);
    EXPECT_FALSE(ctx->errorSet) << ctx->error;
    return test::readExr(at("Bild_web.exr"));
  };
  const auto plane = [](const test::ExrContent& exr, const char* name) {
    return exr.planes.at(static_cast<std::size_t>(std::find(exr.names.begin(), exr.names.end(), name) -
                                                  exr.names.begin()));
  };

  const test::ExrContent plain = written(0.0);
  ASSERT_TRUE(plain.ok);
  // EXR colour is stored multiplied by alpha.
  for (int i = 0; i < 9 * 7; ++i) EXPECT_EQ(plane(plain, "G")[i], value(i % 9, i / 9, 1) * value(i % 9, i / 9, 3));

  const test::ExrContent sharp = written(2.0);
  ASSERT_TRUE(sharp.ok);
  const float k[5] = {0.00026386508f, 0.10645077f, 0.78657073f, 0.10645077f, 0.00026386508f};
  const int x = 4, y = 3;
  float blurred = 0.0f;
  for (int j = -2; j <= 2; ++j) {
    for (int i = -2; i <= 2; ++i) blurred += k[i + 2] * k[j + 2] * value(x + i, y + j, 1);
  }
  const float v = value(x, y, 1);
  EXPECT_NEAR(plane(sharp, "G")[y * 9 + x], (v + 2.0f * (v - blurred)) * value(x, y, 3), 2e-3f);
  for (int i = 0; i < 9 * 7; ++i) EXPECT_EQ(plane(sharp, "A")[i], value(i % 9, i / 9, 3));
}

TEST_F(OutputPresetNodeTest, OriginalGoesOnlyIntoTiffSlotsAndThePatchIntoBoth) {
  setImage(40, 30, 3);
  ctx->setInput(4, velto::testing::imageValue(env, velto::testing::makeImage(env.pool, 40, 30, 3, [](int, int, int) {
                                                return 0.5f;
                                              })));
  const std::string document = R"({"nodes":[]})";
  ctx->document = &document;
  ctx->setParam("embedPatch", true);
  ctx->setParam("embedOriginal", 1LL);
  ctx->run(*node);
  EXPECT_FALSE(ctx->errorSet) << ctx->error;

  const auto web = readContainerInfo(at("Bild_web.jpg"));
  ASSERT_TRUE(web);
  EXPECT_EQ(web->patchJson, document);
  const auto print = readContainerInfo(at("Bild_print.tif"));
  ASSERT_TRUE(print);
  EXPECT_EQ(print->patchJson, document);
  EXPECT_EQ(print->originalPage, 2);

  TIFF* tif = test::openTiffQuietly(at("Bild_print.tif"));
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(TIFFNumberOfDirectories(tif), 2);
  TIFFClose(tif);
  EXPECT_EQ(imageSize(at("Bild_web.jpg")), std::make_pair(40, 30));
}

// The EXIF block of a TIFF source (the whole file) does not fit into the JPEG
// slot's file: left out there with a warning that names the slot.
TEST_F(OutputPresetNodeTest, ExifLeftOutOfAJpegSlotIsReported) {
  setImage(40, 30, 3);
  ImageWriteOptions tiff;
  tiff.format = static_cast<std::int32_t>(OutputFormat::Tiff8);
  std::string error;
  ASSERT_TRUE(writeImageFile(velto::testing::makeImage(env.pool, 200, 200, 3, [](int, int, int) { return 0.5f; }),
                             at("source.tif"), tiff, error))
      << error;
  ctx->setInput(3, core::makeValue<std::string>(env.builtin.text, at("source.tif")));
  ctx->run(*node);
  EXPECT_FALSE(ctx->errorSet) << ctx->error;
  ASSERT_EQ(ctx->warnings.size(), 1u);
  EXPECT_EQ(ctx->warnings[0], "A: The source's EXIF data (" + std::to_string(fs::file_size(at("source.tif"))) +
                                  " bytes) do not fit into a JPEG file (at most 65527 bytes) and were left out");
  EXPECT_TRUE(fs::exists(at("Bild_web.jpg")));
  EXPECT_TRUE(fs::exists(at("Bild_print.tif")));
}

}  // namespace
}  // namespace velto::nodes::detail
