#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <filesystem>
#include <variant>

#include "core/hash.h"
#include "core/messages.h"
#include "core/paths.h"
#include "engine/area_downsample.h"
#include "engine/source_image_cache.h"
#include "nodes/io/image_decode.h"
#include "runtime/node_register_functions.h"
#include "tests/io/decode_test_files.h"
#include "tests/io/tiled_decode_check.h"
#include "tests/support/file_rewrite.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using test::Bytes;
using velto::testing::TestEvalContext;

// The source-image cache key, computed step by step as documented: FNV-1a
// over the file stamp, the orientation choice and the four page bytes.
std::uint64_t expectedKey(const std::string& path, bool applyOrientation, std::uint32_t page) {
  std::uint64_t k = (fileStamp(path) ^ 0xcbf29ce484222325ULL) * 0x100000001b3ULL;
  k = (k ^ (applyOrientation ? 1u : 0u)) * 0x100000001b3ULL;
  for (int i = 0; i < 4; ++i) k = (k ^ ((page >> (8 * i)) & 0xFFu)) * 0x100000001b3ULL;
  return k;
}

// A w × h PNG whose red byte is x % 256 and green byte is seed.
Bytes gradientPng(int width, int height, std::uint8_t seed) {
  Bytes rgb;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) rgb.insert(rgb.end(), {static_cast<std::uint8_t>(x % 256), seed, 0});
  }
  return test::pngFile(width, height, 8, 2, rgb);
}

class FileInputNode : public ::testing::Test {
 protected:
  FileInputNode() {
    EXPECT_TRUE(registerFileInputNode(env.nodes, env.builtin));
    node = env.createNode("velto.io.fileinput");
    ctx = std::make_unique<TestEvalContext>(env, node->descriptor());
  }

  const core::ImageBuffer* run(const std::string& file) {
    ctx->setParam("file", file);
    ctx->run(*node);
    return ctx->written.at(0) ? velto::testing::valueImage(ctx->outputs[0]) : nullptr;
  }

  velto::testing::NodeTestEnv env;
  std::unique_ptr<runtime::INode> node;
  std::unique_ptr<TestEvalContext> ctx;
  test::ScratchDir dir;
};

TEST_F(FileInputNode, Descriptor) {
  const runtime::NodeDescriptor& d = node->descriptor();
  EXPECT_EQ(d.displayName, "Datei laden");
  EXPECT_EQ(d.category, "IO");
  EXPECT_EQ(d.version, (runtime::NodeVersion{0, 2, 0}));
  EXPECT_EQ(d.flags, 0u);
  ASSERT_EQ(d.inputs.size(), 2u);
  EXPECT_EQ(d.inputs[0], (runtime::PortSpec{"path", env.builtin.text.id, true}));
  EXPECT_EQ(d.inputs[1], (runtime::PortSpec{"fallback", env.builtin.image.id, true}));
  ASSERT_EQ(d.outputs.size(), 1u);
  EXPECT_EQ(d.outputs[0], (runtime::PortSpec{"image", env.builtin.image.id, false}));
  ASSERT_EQ(d.params.size(), 4u);
  EXPECT_EQ(d.params[0].key, "file");
  EXPECT_EQ(d.params[0].kind, runtime::ParamKind::File);
  EXPECT_EQ(d.params[0].uiHint, "filepicker");
  EXPECT_EQ(d.params[0].auxLabelsA, imageFileFilters());
  EXPECT_EQ(d.params[1].key, "exifOrientation");
  EXPECT_EQ(d.params[1].enumLabels, (std::vector<std::string>{"Anwenden", "Ignorieren"}));
  EXPECT_EQ(d.params[2].key, "tiffPage");
  EXPECT_EQ(d.params[2].defaultValue, runtime::ParamValue(1LL));
  EXPECT_EQ(d.params[2].min, std::optional<runtime::ParamValue>(1LL));
  EXPECT_EQ(d.params[2].uiHint, "spinbox");
  EXPECT_EQ(d.params[3].key, "containerMode");
  EXPECT_EQ(d.params[3].enumLabels, (std::vector<std::string>{"Bild (Seite 1)", "Original aus Container"}));
  EXPECT_FALSE(registerFileInputNode(env.nodes, env.builtin));  // the id is taken
}

TEST_F(FileInputNode, WithoutPathPassesTheFallbackOrFails) {
  EXPECT_EQ(run(""), nullptr);
  EXPECT_EQ(ctx->error, "Kein Dateipfad gesetzt");
  const core::Value fallback =
      velto::testing::imageValue(env, velto::testing::makeImage(env.pool, 2, 2, 4, [](int, int, int) { return 0.5f; }));
  ctx->setInput(1, fallback);
  ASSERT_NE(run(""), nullptr);
  EXPECT_EQ(ctx->outputs[0].holder, fallback.holder);
  EXPECT_EQ(ctx->warnings, (std::vector<std::string>{"Kein Bild gewählt: Ersatzbild wird verwendet"}));
  EXPECT_FALSE(ctx->errorSet);
}

TEST_F(FileInputNode, DecodesIntoTilesWithAnAbsoluteOrigin) {
  const std::string file = dir.file("wide.png");
  test::writeBytes(file, gradientPng(300, 2, 7));
  const std::string relative = std::filesystem::relative(file).string();
  const core::ImageBuffer* image = run(relative);
  ASSERT_NE(image, nullptr) << ctx->error;
  EXPECT_EQ(image->desc.width, 300);
  EXPECT_EQ(image->desc.height, 2);
  EXPECT_EQ(image->desc.channels, 4);
  EXPECT_EQ(image->desc.originPath, std::filesystem::absolute(relative).string());
  for (int x : {0, 255, 256, 299}) {
    EXPECT_EQ(image->pixel(x, 1, 0), srgb8ToLinearTable()[x % 256]) << x;
    EXPECT_EQ(image->pixel(x, 1, 1), srgb8ToLinearTable()[7]);
    EXPECT_EQ(image->pixel(x, 1, 3), 1.0f);
  }
  EXPECT_EQ(node->cacheSalt(), fileStamp(relative));
}

TEST_F(FileInputNode, PathInputWinsWhenItHoldsText) {
  const std::string first = dir.file("a.png");
  const std::string second = dir.file("b.png");
  test::writeBytes(first, gradientPng(4, 4, 1));
  test::writeBytes(second, gradientPng(6, 5, 2));
  ctx->setInput(0, core::makeValue<std::string>(env.builtin.text, second));
  const core::ImageBuffer* image = run(first);
  ASSERT_NE(image, nullptr) << ctx->error;
  EXPECT_EQ(image->desc.width, 6);
  ctx->setInput(0, core::makeValue<double>(env.builtin.scalar, 3.0));
  image = run(first);
  ASSERT_NE(image, nullptr) << ctx->error;
  EXPECT_EQ(image->desc.width, 4);
}

TEST_F(FileInputNode, DecodesOnceThroughTheSourceImageCache) {
  const std::string file = dir.file("c.png");
  test::writeBytes(file, gradientPng(8, 8, 10));
  ASSERT_NE(run(file), nullptr) << ctx->error;
  const std::optional<engine::SourceImage> entry =
      engine::SourceImageCache::instance().find(expectedKey(file, true, 1));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->width, 8);

  // Untouched, the file keeps its entry.
  ASSERT_NE(run(file), nullptr);
  EXPECT_TRUE(engine::SourceImageCache::instance().find(expectedKey(file, true, 1)));

  // New content of the same size with the old time is another file: its
  // stamp differs, so it is decoded afresh.
  const auto time = std::filesystem::last_write_time(file);
  const Bytes other = gradientPng(8, 8, 99);
  ASSERT_TRUE(testing::rewriteKeepingSizeAndTime(file, std::string(other.begin(), other.end())));
  const core::ImageBuffer* fresh = run(file);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->pixel(0, 0, 1), srgb8ToLinearTable()[99]);

  test::writeBytes(file, gradientPng(8, 8, 10));
  std::filesystem::last_write_time(file, time + std::chrono::seconds(5));
  const core::ImageBuffer* newer = run(file);
  ASSERT_NE(newer, nullptr);
  EXPECT_EQ(newer->pixel(0, 0, 1), srgb8ToLinearTable()[10]);
}

TEST_F(FileInputNode, FullSizeRunsHandOnTheCachedTiles) {
  const std::string file = dir.file("shared.png");
  test::writeBytes(file, gradientPng(300, 260, 12));
  const core::ImageBuffer* first = run(file);
  ASSERT_NE(first, nullptr) << ctx->error;
  const std::optional<engine::SourceImage> entry =
      engine::SourceImageCache::instance().find(expectedKey(file, true, 1));
  ASSERT_TRUE(entry && entry->tiles);
  EXPECT_EQ(entry->pixels, nullptr);

  std::string error;
  const std::optional<DecodedImage> decoded = decodeImageFileToLinear(file, error, nullptr, {});
  ASSERT_TRUE(decoded) << error;
  core::ImageBuffer output = *run(file);
  ASSERT_EQ(output.tiles.size(), entry->tiles->tiles.size());
  for (std::size_t i = 0; i < output.tiles.size(); ++i) EXPECT_EQ(output.tiles[i], entry->tiles->tiles[i]);
  test::expectTilesHoldPixels(output, *decoded);
  EXPECT_EQ(output.desc.originPath, std::filesystem::absolute(file).string());

  // Writing into the output leaves the cached image alone.
  output.mutableTile(0, 0)->mutableData()[0] = 42.0f;
  EXPECT_EQ(entry->tiles->pixel(0, 0, 0), decoded->pixels[0]);

  // A preview after it reduces the cached tiles as it would the pixels.
  ctx->scale = 0.5f;
  const core::ImageBuffer* half = run(file);
  ASSERT_NE(half, nullptr) << ctx->error;
  const std::vector<float> expected = engine::areaDownsample(decoded->pixels, 300, 260, 150, 130, 4);
  test::expectTilesHoldPixels(*half, DecodedImage{150, 130, expected});
}

TEST_F(FileInputNode, RenderScaleReducesButNeverEnlarges) {
  const std::string file = dir.file("long.png");
  test::writeBytes(file, gradientPng(1000, 3, 5));
  ctx->scale = 0.25f;
  const core::ImageBuffer* reduced = run(file);
  ASSERT_NE(reduced, nullptr) << ctx->error;
  EXPECT_EQ(reduced->desc.width, 250);
  EXPECT_EQ(reduced->desc.height, 1);
  // Box average of four source columns 4x .. 4x + 3.
  float expected = 0.0f;
  for (int x = 4; x < 8; ++x) expected += srgb8ToLinearTable()[x];
  EXPECT_NEAR(reduced->pixel(1, 0, 0), expected / 4.0f, 1e-5f);
  EXPECT_GE(engine::SourceImageCache::instance().levelCount(expectedKey(file, true, 1)), 1u);

  ctx->scale = 1.5f;
  const core::ImageBuffer* full = run(file);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->desc.width, 1000);
  EXPECT_EQ(full->desc.height, 3);
}

TEST_F(FileInputNode, OrientationChoiceAndPages) {
  Bytes rgb(3 * 2 * 3, 200);
  Bytes jpeg;
  stbi_write_jpg_to_func(
      [](void* c, void* d, int n) {
        static_cast<Bytes*>(c)->insert(static_cast<Bytes*>(c)->end(), static_cast<std::uint8_t*>(d),
                                        static_cast<std::uint8_t*>(d) + n);
      },
      &jpeg, 3, 2, 3, rgb.data(), 90);
  const std::string file = dir.file("o.jpg");
  test::writeBytes(file, test::withSegmentsAfterSoi(jpeg, test::exifOrientationSegment(6)));
  const core::ImageBuffer* upright = run(file);
  ASSERT_NE(upright, nullptr) << ctx->error;
  EXPECT_EQ(upright->desc.width, 2);
  ctx->setParam("exifOrientation", 1LL);
  const core::ImageBuffer* stored = run(file);
  ASSERT_NE(stored, nullptr) << ctx->error;
  EXPECT_EQ(stored->desc.width, 3);
  EXPECT_TRUE(engine::SourceImageCache::instance().find(expectedKey(file, false, 1)));

  const std::string tiff = dir.file("pages.tif");
  ASSERT_TRUE(test::writeTiff(tiff, {test::TiffPage{.samples = {255, 0, 0}}, test::TiffPage{.samples = {0, 255, 0}}}));
  ctx->setParam("tiffPage", 2LL);
  const core::ImageBuffer* second = run(tiff);
  ASSERT_NE(second, nullptr) << ctx->error;
  EXPECT_EQ(second->pixel(0, 0, 1), 1.0f);
  ctx->setParam("tiffPage", 3LL);
  EXPECT_EQ(run(tiff), nullptr);
  EXPECT_EQ(ctx->error, "TIFF-Seite 3 existiert nicht (Datei hat 2 Seite(n)): " + tiff);
}

TEST_F(FileInputNode, ContainerModeTakesTheRecordedPage) {
  ctx->setParam("containerMode", 1LL);
  const std::string plain = dir.file("plain.png");
  test::writeBytes(plain, gradientPng(2, 2, 0));
  EXPECT_EQ(run(plain), nullptr);
  EXPECT_EQ(ctx->error,
            "Original aus Container ist gesetzt, aber diese Datei enthält kein eingebettetes Original: containerMode "
            "auf „Bild (Seite 1)“ stellen oder eine Datei mit eingebettetem Original wählen");

  const std::string tiff = dir.file("export.tif");
  test::TiffPage first{.samples = {255, 0, 0}};
  first.xmp = "<x:xmpmeta><velto:originalPage>2</velto:originalPage></x:xmpmeta>";
  ASSERT_TRUE(test::writeTiff(tiff, {first, test::TiffPage{.samples = {0, 0, 255}}}));
  ctx->setParam("tiffPage", 1LL);
  const core::ImageBuffer* original = run(tiff);
  ASSERT_NE(original, nullptr) << ctx->error;
  EXPECT_EQ(original->pixel(0, 0, 2), 1.0f);
  EXPECT_EQ(original->pixel(0, 0, 0), 0.0f);
}

TEST_F(FileInputNode, FailuresAndCancellation) {
  const std::string missing = dir.file("none.png");
  EXPECT_EQ(run(missing), nullptr);
  EXPECT_EQ(ctx->error, "Datei konnte nicht geladen werden: " + missing + " (can't fopen)");

  const std::string file = dir.file("d.png");
  test::writeBytes(file, gradientPng(4, 4, 3));
  ctx->cancelled = true;
  EXPECT_EQ(run(file), nullptr);
  EXPECT_FALSE(ctx->errorSet);
  EXPECT_FALSE(engine::SourceImageCache::instance().find(expectedKey(file, true, 1)));
}

}  // namespace
}  // namespace velto::nodes::detail
