#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/input_file.h"
#include "nodes/io/decoded_image.h"
#include "nodes/io/psd_writer.h"
#include "runtime/node_register_functions.h"
#include "tests/core/scratch_folder.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"

namespace velto::nodes::detail {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

class PsdOutputNodeTest : public core::ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    ASSERT_TRUE(registerPsdOutputNode(env.nodes, env.builtin));
    node = env.createNode("velto.io.psdoutput");
    ctx = std::make_unique<velto::testing::TestEvalContext>(env, node->descriptor());
  }

  core::Value flat(int width, int height, int channels, float value, float alpha = 1.0f) {
    return velto::testing::imageValue(
        env, velto::testing::makeImage(env.pool, width, height, channels,
                                       [=](int, int, int c) { return c == 3 ? alpha : value; }));
  }
  Bytes run(const std::string& file) {
    ctx->setParam("file", file);
    ctx->run(*node);
    const std::string path = file.size() >= 4 && file.substr(file.size() - 4) == ".psd" ? file : file + ".psd";
    return core::readInputFile(path, kMaxImageFileBytes).value_or(Bytes());
  }
  // The merged image of a one-row compact or depth-8 file: its four packed
  // rows are one-byte-value runs or literals at the end of the file.
  static std::vector<std::uint8_t> lastBytes(const Bytes& file, std::size_t n) {
    return Bytes(file.end() - static_cast<std::ptrdiff_t>(n), file.end());
  }

  velto::testing::NodeTestEnv env;
  std::unique_ptr<runtime::INode> node;
  std::unique_ptr<velto::testing::TestEvalContext> ctx;
};

TEST_F(PsdOutputNodeTest, Descriptor) {
  const runtime::NodeDescriptor& d = node->descriptor();
  EXPECT_EQ(d.flags, 1u);
  ASSERT_EQ(d.inputs.size(), 17u);
  EXPECT_EQ(d.inputs[0].name, "layer1");
  EXPECT_FALSE(d.inputs[0].optional);
  EXPECT_EQ(d.inputs[6].name, "path");
  EXPECT_EQ(d.inputs[12].name, "mask6");
  EXPECT_EQ(d.inputs[16].name, "alpha4");
  ASSERT_EQ(d.params.size(), 23u);
  EXPECT_EQ(d.params[13].key, "enable");
  EXPECT_EQ(d.params[14].key, "recipeName");
  EXPECT_EQ(d.params[17].key, "recipeOrder");
  EXPECT_EQ(d.params[18].key, "depth");
  EXPECT_EQ(d.params[22].defaultValue, runtime::ParamValue{std::string("Alpha 4")});
  EXPECT_EQ(d.params[7].enumLabels.size(), 21u);
}

TEST_F(PsdOutputNodeTest, ActiveConditionSkipsTheExport) {
  ctx->setParam("enable", false);
  ctx->run(*node);
  EXPECT_FALSE(ctx->errorSet);
  ASSERT_EQ(ctx->warnings.size(), 1u);
  EXPECT_EQ(ctx->warnings[0], "Export skipped: condition “Active” is false.");
}

TEST_F(PsdOutputNodeTest, PathsGetThePsdExtension) {
  ctx->setInput(0, flat(2, 2, 3, 0.5f));
  struct Case {
    const char* given;
    const char* written;
  };
  for (const Case c : {Case{"UPPER.PSD", "UPPER.PSD"}, Case{"out", "out.psd"}, Case{"a.ps", "a.ps.psd"}}) {
    ctx->setParam("file", at(c.given));
    ctx->run(*node);
    EXPECT_FALSE(ctx->errorSet) << ctx->error;
    EXPECT_TRUE(fs::exists(at(c.written))) << c.written;
  }
  ctx->setInput(6, core::makeValue(env.builtin.text, std::string()));
  ctx->run(*node);
  EXPECT_EQ(ctx->error, "No file path set");
}

TEST_F(PsdOutputNodeTest, CompactFileOfHalfGrey) {
  ctx->setInput(0, flat(1, 1, 3, 0.5f));
  const Bytes file = run(at("grey.psd"));
  ASSERT_EQ(file.size(), 160u + 4u);  // "Layer 1" takes 8 name bytes instead of 4
  EXPECT_EQ(be32(file, 12) >> 16, 4u);  // channels
  // 0.5 linear encodes to about 0.7354, 188 of 255; alpha 255.
  EXPECT_EQ(lastBytes(file, 8), (Bytes{0, 188, 0, 188, 0, 188, 0, 255}));
}

TEST_F(PsdOutputNodeTest, LayeredFormChoice) {
  ctx->setInput(0, flat(1, 1, 3, 0.5f));
  EXPECT_EQ(run(at("a.psd")).size(), 164u);  // compact

  ctx->setParam("layerName1", std::string("Ebene ä"));
  const Bytes umlaut = run(at("b.psd"));
  EXPECT_NE(std::string(umlaut.begin(), umlaut.end()).find("luni"), std::string::npos);

  // A mask at a layer input without image does not count.
  ctx->setParam("layerName1", std::string("L"));
  ctx->setInput(8, flat(1, 1, 1, 1.0f));
  const Bytes unmasked = run(at("c.psd"));
  EXPECT_EQ(unmasked.size(), 160u);
  EXPECT_EQ(std::string(unmasked.begin(), unmasked.end()).find("luni"), std::string::npos);

  ctx->setParam("depth", 1LL);
  const Bytes deep = run(at("d.psd"));
  EXPECT_EQ((deep[22] << 8) | deep[23], 16);
  EXPECT_NE(std::string(deep.begin(), deep.end()).find("Lr16"), std::string::npos);
}

TEST_F(PsdOutputNodeTest, MaskAndCompositing) {
  // Layer 1 white, layer 2 black at full alpha but masked to 0.25 in a 1 x 1
  // corner of a 2 x 1 canvas; the merged row is over the canvas.
  ctx->setInput(0, flat(2, 1, 3, 1.0f));
  ctx->setInput(1, flat(2, 1, 3, 0.0f));
  ctx->setInput(8, flat(1, 1, 1, 0.25f));
  const Bytes file = run(at("masked.psd"));
  ASSERT_FALSE(file.empty()) << ctx->error;
  // Merged planes at depth 8 end with the packed rows of R, G, B and A.
  // Pixel 0 is black at alpha 0.25 over white: 0.75 of 255 is 191; pixel 1
  // lies outside the mask, so black covers it.
  EXPECT_EQ(lastBytes(file, 12), (Bytes{1, 191, 0, 1, 191, 0, 1, 191, 0, 1, 255, 255}));
  const std::string text(file.begin(), file.end());
  EXPECT_NE(text.find("luni"), std::string::npos);  // the mask chose the layered form
}

TEST_F(PsdOutputNodeTest, AlphaInputsBecomeNamedChannels) {
  ctx->setInput(0, flat(2, 1, 3, 0.5f));
  ctx->setInput(13, flat(1, 1, 3, 1.0f));  // smaller than the canvas: 0 beyond it
  const Bytes file = run(at("alpha.psd"));
  ASSERT_FALSE(file.empty()) << ctx->error;
  EXPECT_EQ((file[12] << 8) | file[13], 5);
  const std::string text(file.begin(), file.end());
  EXPECT_NE(text.find(std::string("\x07" "Alpha 1", 8)), std::string::npos);
  // The last packed plane is the alpha channel: white (luma 1), then 0.
  EXPECT_EQ(lastBytes(file, 3), (Bytes{1, 255, 0}));
}

TEST_F(PsdOutputNodeTest, CanvasBeyondThePsdLimitIsAWriteFailure) {
  ctx->setInput(0, flat(kPsdMaxSide + 1, 1, 1, 0.5f));
  const Bytes file = run(at("wide.psd"));
  EXPECT_TRUE(file.empty());
  EXPECT_EQ(ctx->error, "Failed to write file: " + at("wide.psd"));
}

// Whole files pinned byte for byte: six layers of every channel count, larger
// and smaller than a canvas that is no multiple of the tile size, with runs,
// literals, special and out-of-range samples, in the compact form, the
// layered form at depth 8 (masks larger and smaller than the canvas, alpha
// channels) and at depth 16. A faster or leaner way to the same file must
// keep every byte.
TEST_F(PsdOutputNodeTest, FilesKeepTheirBytes) {
  const auto picture = [&](int width, int height, int channels, std::uint32_t seed) {
    return velto::testing::imageValue(
        env, velto::testing::makeImage(env.pool, width, height, channels, [=](int x, int y, int c) {
          const int k = x * 7 + y * 13 + c;
          if (k % 97 == 0) return std::numeric_limits<float>::quiet_NaN();
          if (k % 89 == 0) return k % 2 == 0 ? -0.25f : 1.75f;
          if (k % 83 == 0) return std::numeric_limits<float>::infinity();
          // Runs of four equal pixels on the left, every pixel its own to the right.
          const int column = x < width / 2 ? x / 4 : x;
          return velto::testing::hashedUnit(column, y, c, seed);
        }));
  };
  struct Case {
    long long depth;
    bool masks;
    bool alphas;
    std::uint64_t hash;
  };
  for (const Case c : {Case{0, false, false, 0x7c8b54e71fe3ee28ull}, Case{0, true, true, 0x4880a1e7c2811773ull},
                       Case{1, true, true, 0x520fcd767bbb3c30ull}, Case{1, false, false, 0x0eb66761da0ba4dfull}}) {
    ctx = std::make_unique<velto::testing::TestEvalContext>(env, node->descriptor());
    const int sizes[6][3] = {{300, 270, 3}, {333, 290, 4}, {120, 75, 1}, {300, 270, 2}, {257, 300, 4}, {1, 1, 3}};
    for (int i = 0; i < 6; ++i) {
      ctx->setInput(i, picture(sizes[i][0], sizes[i][1], sizes[i][2], static_cast<std::uint32_t>(i + 1)));
      ctx->setParam("blendMode" + std::to_string(i + 1), static_cast<long long>(i * 4));
    }
    if (c.masks) {
      ctx->setParam("layerName3", std::string("Straße"));
      ctx->setInput(7, picture(320, 280, 3, 11));
      ctx->setInput(9, picture(90, 60, 1, 12));
      ctx->setInput(11, picture(300, 270, 4, 13));
    }
    if (c.alphas) {
      ctx->setInput(13, picture(300, 270, 1, 14));
      ctx->setInput(15, picture(200, 300, 3, 15));
    }
    ctx->setParam("depth", c.depth);
    const Bytes file = run(at("pinned.psd"));
    ASSERT_FALSE(file.empty()) << ctx->error;
    core::Fnv1a64 h;
    h.update(file.data(), file.size());
    EXPECT_EQ(h.value(), c.hash) << std::hex << "0x" << h.value() << " depth " << c.depth << " masks " << c.masks;
  }
}

}  // namespace
}  // namespace velto::nodes::detail
