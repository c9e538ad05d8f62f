#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/input_file.h"
#include "nodes/io/decoded_image.h"
#include "nodes/io/image_file_writer.h"
#include "nodes/io/output_format.h"
#include "nodes/io/patch_container.h"
#include "runtime/node_register_functions.h"
#include "tests/core/scratch_folder.h"
#include "tests/io/metadata_test_text.h"
#include "tests/support/env_guard.h"
#include "tests/support/fifo.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;
using runtime::ParamValue;

class FileOutputNodeTest : public core::ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    ASSERT_TRUE(registerFileOutputNode(env.nodes, env.builtin));
    node = env.createNode("velto.io.fileoutput");
    ctx = std::make_unique<velto::testing::TestEvalContext>(env, node->descriptor());
    ctx->setInput(0, velto::testing::imageValue(env, image(40, 30)));
  }

  core::ImageBuffer image(int width, int height) {
    return velto::testing::makeImage(env.pool, width, height, 3,
                                     [](int x, int y, int c) { return 0.1f * static_cast<float>((x + y + c) % 9); });
  }
  void run(const std::string& file) {
    ctx->setParam("file", file);
    ctx->run(*node);
  }
  Bytes read(const std::string& path) { return core::readInputFile(path, kMaxImageFileBytes).value_or(Bytes()); }
  static std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
  }

  velto::testing::NodeTestEnv env;
  std::unique_ptr<runtime::INode> node;
  std::unique_ptr<velto::testing::TestEvalContext> ctx;
};

TEST_F(FileOutputNodeTest, DescriptorCarriesTheRecipeParameters) {
  const runtime::NodeDescriptor& d = node->descriptor();
  EXPECT_EQ(d.flags, 9u);
  ASSERT_EQ(d.inputs.size(), 5u);
  EXPECT_TRUE(d.outputs.empty());
  std::vector<std::string> keys;
  for (const auto& p : d.params) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "format", "quality", "cmykProfile", "cmykIntent", "rgbProfile",
                                            "rgbIntent", "colorProfile", "exrDepth", "metaCreator", "metaCopyright",
                                            "metaDescription", "metaKeywords", "metaTitle", "keepExif", "embedPatch",
                                            "embedOriginal", "enable", "recipeName", "recipeNameEn", "namePattern",
                                            "recipeOrder", "longEdge"}));
  EXPECT_EQ(d.params[1].enumLabels.size(), 12u);
  EXPECT_EQ(d.params.back().max, ParamValue{65535LL});
  EXPECT_EQ(d.params.back().auxTextB, "Rezept");
}

TEST_F(FileOutputNodeTest, ActiveConditionSkipsTheExport) {
  ctx->setParam("enable", false);
  run(at("skipped.png"));
  EXPECT_FALSE(ctx->errorSet);
  ASSERT_EQ(ctx->warnings.size(), 1u);
  EXPECT_EQ(ctx->warnings[0], "Export skipped: the \"Active\" condition is false.");
  EXPECT_FALSE(std::filesystem::exists(at("skipped.png")));

  core::setMessageLocale(core::MessageLocale::German);
  ctx->run(*node);
  EXPECT_EQ(ctx->warnings[0], "Export übersprungen: Bedingung „Aktiv“ ist falsch.");
}

TEST_F(FileOutputNodeTest, EmptyPathInputOverridesTheParameter) {
  ctx->setInput(1, core::makeValue(env.builtin.text, std::string()));
  run(at("set.png"));
  EXPECT_EQ(ctx->error, "No file path set");
  EXPECT_FALSE(std::filesystem::exists(at("set.png")));

  ctx->setInput(1, core::makeValue(env.builtin.text, at("from_input.png")));
  run(at("set.png"));
  EXPECT_FALSE(ctx->errorSet) << ctx->error;
  EXPECT_TRUE(std::filesystem::exists(at("from_input.png")));
}

TEST_F(FileOutputNodeTest, TildeFolderIsCreatedUnderHome) {
  velto::testing::EnvGuard home("HOME", dir_.c_str());
  run("~/out/result.jpg");
  EXPECT_FALSE(ctx->errorSet) << ctx->error;
  const Bytes jpg = read(at("out/result.jpg"));
  ASSERT_GE(jpg.size(), 2u);
  EXPECT_EQ(jpg[0], 0xFF);
  EXPECT_EQ(jpg[1], 0xD8);
}

TEST_F(FileOutputNodeTest, FormatFromExtensionOrNumber) {
  run(at("photo.jpeg"));
  EXPECT_EQ(read(at("photo.jpeg")).at(0), 0xFF);

  run(at("layers.psd"));
  EXPECT_EQ(ctx->error, "Unknown or missing file extension: " + at("layers.psd"));

  // A chosen format ignores the extension.
  ctx->setParam("format", 7LL);
  run(at("deep.png"));
  EXPECT_FALSE(ctx->errorSet) << ctx->error;
  const Bytes tif = read(at("deep.png"));
  ASSERT_GE(tif.size(), 4u);
  EXPECT_EQ(std::string(tif.begin(), tif.begin() + 2), "II");

  // Embedding an original counts only for TIFF: PNG without embedPatch embeds nothing.
  ctx->setParam("format", 1LL);
  ctx->setParam("embedOriginal", 1LL);
  run(at("plain.png"));
  EXPECT_FALSE(ctx->errorSet) << ctx->error;
}

TEST_F(FileOutputNodeTest, AnRgbProfileThatIsNoRegularFileFailsAtOnce) {
  const velto::testing::TestFifo fifo(dir_ / "fifo.icc");
  for (const std::string& profile : {fifo.string(), std::string("/dev/zero"), dir_.string()}) {
    ctx->setParam("rgbProfile", profile);
    fifo.returnsPromptly([&] { run(at("out.png")); });
    EXPECT_EQ(ctx->error, "Failed to read file: " + profile);
    EXPECT_FALSE(std::filesystem::exists(at("out.png")));
  }
}

TEST_F(FileOutputNodeTest, LongEdgeReducesAndNoMetadataMeansPlainEncoderOutput) {
  ctx->setInput(0, velto::testing::imageValue(env, image(400, 300)));
  ctx->setParam("longEdge", 100LL);
  run(at("small.png"));
  Bytes png = read(at("small.png"));
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(be32(png, 16), 100u);
  EXPECT_EQ(be32(png, 20), 75u);

  ctx->setParam("longEdge", 0LL);
  run(at("full.png"));
  png = read(at("full.png"));
  EXPECT_EQ(be32(png, 16), 400u);
  EXPECT_EQ(be32(png, 20), 300u);

  // keepExif is on but there is no source file: the writer gets no metadata.
  ImageWriteOptions plain;
  plain.format = 1;
  std::string error;
  ASSERT_TRUE(writeImageFile(image(400, 300), at("direct.png"), plain, error)) << error;
  EXPECT_EQ(png, read(at("direct.png")));
}

TEST_F(FileOutputNodeTest, MetadataMakesTheWriterEmbedIt) {
  ctx->setParam("metaTitle", std::string("Gipfel"));
  run(at("titled.png"));
  const Bytes png = read(at("titled.png"));
  const std::string text(png.begin(), png.end());
  EXPECT_NE(text.find("Gipfel"), std::string::npos);
}

TEST_F(FileOutputNodeTest, FailedEmbeddingWritesNothing) {
  ctx->setParam("embedPatch", true);  // no patch document in this run
  run(at("embedded.png"));
  EXPECT_TRUE(ctx->errorSet);
  EXPECT_FALSE(std::filesystem::exists(at("embedded.png")));

  const std::string document = R"({"nodes":[]})";
  ctx->document = &document;
  run(at("embedded.png"));
  EXPECT_FALSE(ctx->errorSet) << ctx->error;
  const auto info = readContainerInfo(at("embedded.png"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->patchJson, document);
}

// A JPEG export keeps a patch whose packet is beyond one segment (in
// extended XMP); the EXIF block of a TIFF source, the whole file and too
// large for a JPEG file, is left out with a warning.
TEST_F(FileOutputNodeTest, JpegExportKeepsALongPatchAndWarnsOfTooMuchExif) {
  const std::string document = R"({"nodes":[{"text":")" + test::variedLetters(150000) + R"("}]})";
  ctx->document = &document;
  ctx->setParam("embedPatch", true);
  run(at("long.jpg"));
  EXPECT_FALSE(ctx->errorSet) << ctx->error;
  EXPECT_TRUE(ctx->warnings.empty());
  const auto info = readContainerInfo(at("long.jpg"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->patchJson, document);

  ImageWriteOptions tiff;
  tiff.format = static_cast<std::int32_t>(OutputFormat::Tiff8);
  std::string error;
  ASSERT_TRUE(writeImageFile(image(200, 200), at("source.tif"), tiff, error)) << error;
  const std::uintmax_t sourceSize = std::filesystem::file_size(at("source.tif"));
  ctx->setInput(3, core::makeValue<std::string>(env.builtin.text, at("source.tif")));
  ctx->setParam("embedPatch", false);
  run(at("exif.jpg"));
  EXPECT_FALSE(ctx->errorSet) << ctx->error;
  ASSERT_EQ(ctx->warnings.size(), 1u);
  EXPECT_EQ(ctx->warnings[0], "The source's EXIF data (" + std::to_string(sourceSize) +
                                  " bytes) do not fit into a JPEG file (at most 65527 bytes) and were left out");
  EXPECT_TRUE(std::filesystem::exists(at("exif.jpg")));
  // A TIFF file carries no EXIF block: nothing is left out of it.
  ctx->warnings.clear();
  run(at("exif.tif"));
  EXPECT_TRUE(ctx->warnings.empty());
}

}  // namespace
}  // namespace velto::nodes::detail
