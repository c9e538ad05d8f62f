#include "nodes/patch/patch_nodes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/paths.h"
#include "runtime/node_register_functions.h"
#include "runtime/registration_lists.h"
#include "tests/support/fifo.h"
#include "tests/support/node_test_support.h"
#include "tests/support/temp_folder.h"

namespace velto::nodes::detail {
namespace {

using testing::NodeTestEnv;
using testing::TestEvalContext;

// A decoder that hands out a generated image, or fails for paths starting with "bad".
struct FakeDecoder {
  int width = 0;
  int height = 0;
  std::vector<std::string>* paths = nullptr;

  std::optional<TestImagePixels> operator()(const std::string& path, std::string& error, runtime::EvalContext*) const {
    if (paths) paths->push_back(path);
    if (path.starts_with("bad")) {
      error = "cannot decode";
      return std::nullopt;
    }
    TestImagePixels image{width, height, {}};
    if (path.starts_with("short")) {
      image.pixels.resize(4);
      return image;
    }
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        image.pixels.insert(image.pixels.end(), {sample(x, y, 0), sample(x, y, 1), sample(x, y, 2), 1.0f});
      }
    }
    return image;
  }
  static float sample(int x, int y, int c) { return static_cast<float>(x) * 0.001f + static_cast<float>(y) + c * 0.25f; }
};

class PatchNodesTest : public ::testing::Test {
 protected:
  // Registers the patch input with `decoder` (the built-in one when empty)
  // and the other two types.
  void registerNodes(TestImageDecoder decoder = {}) {
    ASSERT_TRUE(decoder ? registerPatchInputNode(env.nodes, env.builtin, std::move(decoder))
                        : registerPatchInputNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerPatchOutputNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerSubPatchNode(env.nodes, env.builtin));
  }

  // Runs a patch input with the given test image path and render scale.
  const core::ImageBuffer* runInput(runtime::INode& node, TestEvalContext& ctx, const std::string& path, float scale) {
    ctx.setParam("testImage", path);
    ctx.scale = scale;
    ctx.run(node);
    EXPECT_FALSE(ctx.errorSet) << ctx.error;
    EXPECT_TRUE(ctx.written.at(0));
    return testing::valueImage(ctx.outputs.at(0));
  }

  static void expectGrey(const core::ImageBuffer& image, int size) {
    ASSERT_EQ(image.desc.width, size);
    ASSERT_EQ(image.desc.height, size);
    ASSERT_EQ(image.desc.channels, 4);
    EXPECT_EQ(image.desc.originPath, "");
    for (const auto& [x, y] : {std::pair{0, 0}, {size - 1, size - 1}, {size / 2, size - 1}, {size - 1, 0}}) {
      EXPECT_EQ(image.pixel(x, y, 0), 0.5f);
      EXPECT_EQ(image.pixel(x, y, 1), 0.5f);
      EXPECT_EQ(image.pixel(x, y, 2), 0.5f);
      EXPECT_EQ(image.pixel(x, y, 3), 1.0f);
    }
  }

  NodeTestEnv env;
};

TEST_F(PatchNodesTest, PlaceholderSizeFollowsTheRenderScale) {
  registerNodes();
  auto node = env.createNode("velto.struct.patchinput");
  TestEvalContext ctx(env, node->descriptor());
  const std::vector<std::pair<float, int>> cases = {
      {1.0f, 512}, {0.25f, 128}, {0.0009f, 1}, {0.5009f, 256}, {0.0f, 512}, {-1.0f, 512}, {0.75f, 384}};
  for (const auto& [scale, size] : cases) {
    const core::ImageBuffer* image = runInput(*node, ctx, "", scale);
    ASSERT_NE(image, nullptr);
    expectGrey(*image, size);
    EXPECT_TRUE(ctx.warnings.empty());
    EXPECT_EQ(ctx.outputs[0].type.id, env.builtin.image.id);
  }
  EXPECT_EQ(node->cacheSalt(), 0u);
}

TEST_F(PatchNodesTest, AnUnreadableTestImageGivesThePlaceholderWithAWarningNamingTheFile) {
  std::vector<std::string> paths;
  registerNodes(FakeDecoder{3, 3, &paths});
  auto node = env.createNode("velto.struct.patchinput");
  TestEvalContext ctx(env, node->descriptor());

  const core::ImageBuffer* image = runInput(*node, ctx, "bad/look.png", 0.5f);
  ASSERT_NE(image, nullptr);
  expectGrey(*image, 256);
  ASSERT_EQ(ctx.warnings.size(), 1u);
  EXPECT_EQ(ctx.warnings[0],
            "Testbild 'bad/look.png' konnte nicht gelesen werden, stattdessen graues Ersatzbild (cannot decode)");

  // A decoder result whose samples do not match its size is not trusted either.
  image = runInput(*node, ctx, "short.png", 1.0f);
  ASSERT_NE(image, nullptr);
  expectGrey(*image, 512);
  EXPECT_EQ(ctx.warnings.size(), 1u);
  EXPECT_EQ(paths, (std::vector<std::string>{"bad/look.png", "short.png"}));
}

TEST_F(PatchNodesTest, DecodesTestImageFilesToLinearLight) {
  registerNodes();
  auto node = env.createNode("velto.struct.patchinput");
  TestEvalContext ctx(env, node->descriptor());

  // A 3 x 2 binary PPM: white, black, mid sRGB grey; then black, white, black.
  const velto::testing::TempFolder folder("patch_input_test");
  const std::filesystem::path file = folder.path() / "test.ppm";
  {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n3 2\n255\n";
    for (const unsigned char v : {255, 0, 128, 0, 255, 0}) out << v << v << v;
  }
  const core::ImageBuffer* image = runInput(*node, ctx, file.string(), 1.0f);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->desc.width, 3);
  ASSERT_EQ(image->desc.height, 2);
  EXPECT_TRUE(ctx.warnings.empty());
  EXPECT_EQ(image->pixel(0, 0, 0), 1.0f);
  EXPECT_EQ(image->pixel(1, 0, 1), 0.0f);
  EXPECT_NEAR(image->pixel(2, 0, 2), 0.2158605f, 1e-5f);  // sRGB 128 in linear light
  EXPECT_EQ(image->pixel(1, 1, 0), 1.0f);
  EXPECT_EQ(image->pixel(2, 1, 3), 1.0f);
  std::filesystem::remove(file);

  // A missing file: the placeholder, and a warning that names the file.
  core::setMessageLocale(core::MessageLocale::English);
  image = runInput(*node, ctx, "/no/such/test.png", 1.0f);
  core::setMessageLocale(core::MessageLocale::German);
  ASSERT_NE(image, nullptr);
  expectGrey(*image, 512);
  ASSERT_EQ(ctx.warnings.size(), 1u);
  EXPECT_EQ(ctx.warnings[0].rfind("Test image '/no/such/test.png' could not be read, grey placeholder used instead", 0),
            0u)
      << ctx.warnings[0];
}

TEST_F(PatchNodesTest, ATestImageThatIsNoRegularFileGivesThePlaceholderAtOnce) {
  registerNodes();
  auto node = env.createNode("velto.struct.patchinput");
  TestEvalContext ctx(env, node->descriptor());
  const testing::TempFolder folder("patch_input_fifo");
  const testing::TestFifo fifo(folder.path() / "look.png");
  core::setMessageLocale(core::MessageLocale::English);
  for (const std::string& path : {fifo.string(), std::string("/dev/zero"), folder.path().string()}) {
    const core::ImageBuffer* image = fifo.returnsPromptly([&] { return runInput(*node, ctx, path, 1.0f); });
    ASSERT_NE(image, nullptr);
    expectGrey(*image, 512);
    ASSERT_EQ(ctx.warnings.size(), 1u);
    EXPECT_EQ(ctx.warnings[0], "Test image '" + path + "' could not be read, grey placeholder used instead (" +
                                   "Failed to load file: " + path + ")");
  }
  core::setMessageLocale(core::MessageLocale::German);
}

TEST_F(PatchNodesTest, TestImageIsCopiedAndReducedButNeverEnlarged) {
  struct Case {
    int width, height;
    float scale;
    int expectedWidth, expectedHeight;
  };
  const std::vector<Case> cases = {
      {1000, 600, 0.5f, 500, 300}, {1000, 600, 1.0f, 1000, 600}, {1000, 600, 2.0f, 1000, 600},
      {3, 3, 0.1f, 1, 1},          {300, 260, 1.0f, 300, 260},
  };
  for (const Case& c : cases) {
    NodeTestEnv local;
    ASSERT_TRUE(registerPatchInputNode(local.nodes, local.builtin, FakeDecoder{c.width, c.height}));
    auto node = local.createNode("velto.struct.patchinput");
    TestEvalContext ctx(local, node->descriptor());
    const core::ImageBuffer* image = runInput(*node, ctx, "pics/test.png", c.scale);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->desc.width, c.expectedWidth);
    EXPECT_EQ(image->desc.height, c.expectedHeight);
    EXPECT_EQ(image->desc.channels, 4);
    EXPECT_EQ(image->desc.originPath, (std::filesystem::current_path() / "pics/test.png").string());
    EXPECT_TRUE(ctx.warnings.empty());
    if (c.expectedWidth == c.width) {
      // Pixels on both sides of tile borders arrive unchanged.
      for (const auto& [x, y] : {std::pair{0, 0}, {255, 255}, {256, 256}, {c.width - 1, c.height - 1}, {257, 3}}) {
        if (x >= c.width || y >= c.height) continue;
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(image->pixel(x, y, ch), FakeDecoder::sample(x, y, ch));
        EXPECT_EQ(image->pixel(x, y, 3), 1.0f);
      }
    }
  }
}

TEST_F(PatchNodesTest, CacheSaltFollowsTheTestImageFile) {
  registerNodes(FakeDecoder{2, 2});
  const velto::testing::TempFolder folder("patch_input_salt");
  const std::filesystem::path file = folder.path() / "salt.png";
  std::ofstream(file) << "one";
  auto node = env.createNode("velto.struct.patchinput");
  TestEvalContext ctx(env, node->descriptor());
  runInput(*node, ctx, file.string(), 1.0f);
  const std::uint64_t first = node->cacheSalt();
  EXPECT_EQ(first, fileStamp(file.string()));
  std::ofstream(file) << "longer content";
  EXPECT_NE(node->cacheSalt(), first);
  runInput(*node, ctx, "", 1.0f);
  EXPECT_EQ(node->cacheSalt(), 0u);
  std::filesystem::remove(file);
}

TEST_F(PatchNodesTest, PatchOutputSharesItsInput) {
  registerNodes();
  auto node = env.createNode("velto.struct.patchoutput");
  TestEvalContext ctx(env, node->descriptor());
  ctx.setInput(0, testing::imageValue(env, testing::makeImage(env.pool, 5, 4, 3, [](int x, int, int) {
                                        return static_cast<float>(x);
                                      })));
  ctx.run(*node);
  EXPECT_FALSE(ctx.errorSet);
  EXPECT_EQ(ctx.outputs.at(0).holder, ctx.inputs.at(0).holder);
  EXPECT_EQ(ctx.outputs.at(0).type.id, env.builtin.image.id);
}

TEST_F(PatchNodesTest, AnUnexpandedSubPatchFails) {
  registerNodes();
  auto node = env.createNode("velto.struct.subpatch");
  TestEvalContext ctx(env, node->descriptor());
  ctx.run(*node);
  EXPECT_EQ(ctx.error, "Sub-Patch wurde nicht expandiert");
  core::setMessageLocale(core::MessageLocale::English);
  ctx.run(*node);
  core::setMessageLocale(core::MessageLocale::German);
  EXPECT_EQ(ctx.error, "Sub-patch was not expanded");
}

TEST_F(PatchNodesTest, Descriptors) {
  registerNodes();
  const core::TypeId image = env.builtin.image.id;

  const runtime::NodeDescriptor* input = env.nodes.find("velto.struct.patchinput");
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->displayName, "Patch-Eingang");
  EXPECT_EQ(input->category, "Struct");
  EXPECT_EQ(input->version, (runtime::NodeVersion{0, 1, 0}));
  EXPECT_TRUE(input->inputs.empty());
  EXPECT_EQ(input->outputs, (std::vector<runtime::PortSpec>{{"image", image, false}}));
  ASSERT_EQ(input->params.size(), 2u);
  EXPECT_EQ(input->params[0].key, "name");
  EXPECT_EQ(input->params[0].defaultValue, runtime::ParamValue(std::string("Input")));
  EXPECT_EQ(input->params[1].key, "testImage");
  EXPECT_EQ(input->params[1].kind, runtime::ParamKind::File);
  EXPECT_EQ(input->params[1].uiHint, "filepicker");
  EXPECT_EQ(input->params[1].auxLabelsA, (std::vector<std::string>{"Bilder (*.png *.jpg *.jpeg *.bmp *.tga *.psd "
                                                                   "*.gif *.hdr *.pic *.pnm *.pgm *.ppm *.tif *.tiff)"}));

  const runtime::NodeDescriptor* output = env.nodes.find("velto.struct.patchoutput");
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->displayName, "Patch-Ausgang");
  EXPECT_EQ(output->inputs, (std::vector<runtime::PortSpec>{{"image", image, false}}));
  EXPECT_EQ(output->outputs, (std::vector<runtime::PortSpec>{{"image", image, false}}));
  ASSERT_EQ(output->params.size(), 1u);
  EXPECT_EQ(output->params[0].defaultValue, runtime::ParamValue(std::string("Output")));

  const runtime::NodeDescriptor* sub = env.nodes.find("velto.struct.subpatch");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->displayName, "Sub-Patch");
  EXPECT_TRUE(sub->inputs.empty());
  EXPECT_TRUE(sub->outputs.empty());
  ASSERT_EQ(sub->params.size(), 3u);
  EXPECT_EQ(sub->params[0].key, "patchFile");
  EXPECT_EQ(sub->params[0].auxLabelsA, (std::vector<std::string>{"VELTO-Patch (*.velto)"}));
  EXPECT_EQ(sub->params[1].key, "standalone");
  EXPECT_EQ(sub->params[1].defaultValue, runtime::ParamValue(false));
  EXPECT_EQ(sub->params[1].uiHint, "hidden");
  EXPECT_EQ(sub->params[2].key, "embeddedGraphJson");
  EXPECT_EQ(sub->params[2].uiHint, "hidden");
}

TEST_F(PatchNodesTest, RegistrationGoesOnPastARefusedType) {
  ASSERT_TRUE(registerPatchOutputNode(env.nodes, env.builtin));
  EXPECT_FALSE(registerSubPatchNodes(env.nodes, env.builtin));
  EXPECT_NE(env.nodes.find("velto.struct.patchinput"), nullptr);
  EXPECT_NE(env.nodes.find("velto.struct.subpatch"), nullptr);
}

TEST_F(PatchNodesTest, TheGeneralListRegistersAllThree) {
  EXPECT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  for (const char* type : {"velto.struct.patchinput", "velto.struct.patchoutput", "velto.struct.subpatch"}) {
    EXPECT_NE(env.nodes.find(type), nullptr) << type;
  }
}

}  // namespace
}  // namespace velto::nodes::detail
