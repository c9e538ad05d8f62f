// The shared precondition checks and their messages, in both languages.
#include "nodes/common/node_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/gpu_image.h"
#include "core/messages.h"
#include "nodes/common/image_node.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

// Each test starts with its own environment and a descriptor with two image inputs. The position
// in the inputs list is the index the checks take, so index 0 is reported as 'base' and index 1 as
// 'mask'.
class NodeChecks : public ::testing::Test {
 protected:
  NodeChecks() {
    descriptor.typeId = "velto.test.checks";
    descriptor.inputs = {{"base", env.builtin.image.id, false}, {"mask", env.builtin.image.id, true}};
    descriptor.outputs = {{"image", env.builtin.image.id, false}};
  }
  // The locale is set through a free function and outlives the fixture.
  // FailuresSetOneBilingualError ends on English, so without this reset later tests in the same
  // process would start with English messages.
  ~NodeChecks() override { core::setMessageLocale(core::MessageLocale::German); }

  core::ImageBuffer image(int w, int h, int channels) {
    return testing::makeImage(env.pool, w, h, channels, [](int x, int, int) { return static_cast<float>(x); });
  }

  // Declared before the descriptor and used in the constructor body. Images made from its pool are
  // locals of the test bodies, so they are gone before the pool is.
  testing::NodeTestEnv env;
  runtime::NodeDescriptor descriptor;
};

TEST_F(NodeChecks, ImageInputsAndUsableImages) {
  testing::TestEvalContext ctx(env, descriptor);
  EXPECT_EQ(imageInput(ctx, 0), nullptr);  // unconnected
  ctx.setInput(0, core::makeValue<double>(env.builtin.scalar, 1.0));
  EXPECT_EQ(imageInput(ctx, 0), nullptr);  // another type
  ctx.setInput(0, testing::imageValue(env, image(300, 2, 3)));
  ASSERT_NE(imageInput(ctx, 0), nullptr);
  EXPECT_TRUE(isUsableImage(*imageInput(ctx, 0)));

  // No pixels or no channels still agrees with the tiles, so such an image is well formed. Being
  // usable also requires that there is something to process.
  EXPECT_TRUE(isWellFormedImage(image(0, 0, 3)));
  EXPECT_FALSE(isUsableImage(image(0, 0, 3)));
  EXPECT_TRUE(isWellFormedImage(image(5, 5, 0)));
  EXPECT_FALSE(isUsableImage(image(5, 5, 0)));
  // A description that does not match its tiles is refused before any loop indexes them.
  core::ImageBuffer missingTile = image(300, 2, 3);
  // At 300 pixels wide the image spans two tiles, so one tile is left for a description that needs
  // two.
  missingTile.tiles.pop_back();
  EXPECT_FALSE(isWellFormedImage(missingTile));
  core::ImageBuffer wrongChannels = image(300, 2, 3);
  // The tiles still hold three samples per pixel. A loop that steps by four would run past the end
  // of their data.
  wrongChannels.desc.channels = 4;
  EXPECT_FALSE(isWellFormedImage(wrongChannels));
  // A malformed image gives the same null as an unconnected input or another type, so a caller has
  // one condition to test.
  ctx.setInput(0, testing::imageValue(env, wrongChannels));
  EXPECT_EQ(imageInput(ctx, 0), nullptr);
}

TEST_F(NodeChecks, ImageShapesOfMemoryAndGpuImages) {
  EXPECT_FALSE(usableImageShape(core::Value()).has_value());
  EXPECT_FALSE(usableImageShape(testing::imageValue(env, image(0, 0, 3))).has_value());
  const auto shape = usableImageShape(testing::imageValue(env, image(30, 20, 2)));
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->width, 30);
  EXPECT_EQ(shape->height, 20);
  EXPECT_EQ(shape->channels, 2);
  core::GpuImage gpu;
  // A GPU image carries the same type id as a memory image, so the id alone does not tell them
  // apart. Without a state it has no shape to report.
  EXPECT_FALSE(usableImageShape(core::makeValue<core::GpuImage>(env.builtin.image, gpu)).has_value());
  gpu.state = std::make_shared<core::GpuImage::State>();
  gpu.state->width = 30;
  gpu.state->height = 20;
  gpu.state->channels = 4;
  const auto gpuShape = usableImageShape(core::makeValue<core::GpuImage>(env.builtin.image, gpu));
  ASSERT_TRUE(gpuShape.has_value());
  // The memory image has 2 channels and the GPU image 4, so sameSize compares width and height
  // only.
  EXPECT_TRUE(gpuShape->sameSize(*shape));
}

struct MessageCase {
  const char* name;
  // Returns true when the check passes. The lambdas reduce pointers and optionals to that one
  // result, and those that capture images do so by reference, so the images must outlive the
  // table.
  std::function<bool(runtime::EvalContext&, const runtime::NodeDescriptor&)> check;
  std::string german;
  std::string english;
};

TEST_F(NodeChecks, FailuresSetOneBilingualError) {
  const core::ImageBuffer rgb = image(30, 20, 3);
  const core::ImageBuffer grey = image(10, 20, 1);
  const std::vector<MessageCase> cases = {
      {"required image", [](runtime::EvalContext& c, const runtime::NodeDescriptor& d) {
         // Nothing is connected in the fresh context, so input 1 has no image to return.
         return requireImageInput(c, d, 1) != nullptr;
       },
       "Eingang 'mask' enthält kein Bild", "input 'mask' holds no image"},
      {"channel range", [&](runtime::EvalContext& c, const runtime::NodeDescriptor& d) {
         // The image is passed directly and the context's input stays empty; index 0 only selects
         // the name in the message. Different limits are printed as a range, equal ones, as in the
         // next case, as a single number.
         return requireChannels(c, d, 0, grey, 3, 4);
       },
       "Eingang 'base' braucht 3–4 Kanäle, hat 1",
       "input 'base' needs 3–4 channels, has 1"},
      {"channel count", [&](runtime::EvalContext& c, const runtime::NodeDescriptor& d) {
         return requireChannels(c, d, 1, rgb, 1, 1);
       },
       "Eingang 'mask' braucht 1 Kanäle, hat 3",
       "input 'mask' needs 1 channels, has 3"},
      {"same size", [&](runtime::EvalContext& c, const runtime::NodeDescriptor& d) {
         // The heights are both 20, so a difference in width alone must be enough to fail.
         return requireSameSize(c, d, 0, rgb, 1, grey);
       },
       "Eingänge 'base' und 'mask' sind verschieden groß (30 × 20, 10 × 20)",
       "inputs 'base' and 'mask' differ in size (30 × 20, 10 × 20)"},
      {"output size", [](runtime::EvalContext& c, const runtime::NodeDescriptor& d) {
         core::ImageDesc desc;
         // The largest 32-bit int. Squared and multiplied by 4 channels it gives just under 2^64
         // samples, and the byte count of that many floats no longer fits 64 bits, so the size has
         // to be refused without relying on a wrapped product.
         desc.width = 2147483647;
         desc.height = 2147483647;
         desc.channels = 4;
         return makeOutputImage(c, d, desc).has_value();
       },
       "Bild von 2147483647 × 2147483647 Pixeln mit 4 Kanälen ist zu groß",
       "an image of 2147483647 × 2147483647 pixels with 4 channels is too large"},
  };
  for (const MessageCase& c : cases) {
    for (const auto locale : {core::MessageLocale::German, core::MessageLocale::English}) {
      core::setMessageLocale(locale);
      // A new context for each locale, so an error left by an earlier check cannot satisfy the
      // expectations.
      testing::TestEvalContext ctx(env, descriptor);
      EXPECT_FALSE(c.check(ctx, descriptor)) << c.name;
      EXPECT_TRUE(ctx.errorSet) << c.name;
      EXPECT_EQ(ctx.error, locale == core::MessageLocale::German ? c.german : c.english) << c.name;
    }
  }
}

TEST_F(NodeChecks, PassingChecksLeaveNoError) {
  testing::TestEvalContext ctx(env, descriptor);
  const core::ImageBuffer rgb = image(30, 20, 3);
  ctx.setInput(0, testing::imageValue(env, rgb));
  EXPECT_NE(requireImageInput(ctx, descriptor, 0), nullptr);
  // Both limits are inclusive: 3 channels pass a range of 3 to 4.
  EXPECT_TRUE(requireChannels(ctx, descriptor, 0, rgb, 3, 4));
  EXPECT_TRUE(requireSameSize(ctx, descriptor, 0, rgb, 1, image(30, 20, 1)));
  EXPECT_TRUE(makeOutputImage(ctx, descriptor, rgb.desc).has_value());
  EXPECT_NE(allocateSamples(ctx, descriptor, 1000), nullptr);
  EXPECT_FALSE(ctx.errorSet);
}

// The tile loop visits every tile once, hands out only the part inside the
// image and leaves the rest of each edge tile at zero.
TEST_F(NodeChecks, TileLoopCoversTheImageOnce) {
  // 300 x 260 needs 2 x 2 tiles: columns of 256 and 44 pixels, rows of 256 and 4.
  core::ImageDesc desc;
  desc.width = 300;
  desc.height = 260;
  desc.channels = 2;
  core::ImageBuffer out(desc, env.pool);
  testing::TestEvalContext ctx(env, descriptor);
  std::vector<int> visits(out.tiles.size(), 0);
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    ++visits[tile.index];
    EXPECT_EQ(tile.x0, tile.tx * 256);
    EXPECT_EQ(tile.y0, tile.ty * 256);
    EXPECT_EQ(tile.columns, tile.tx == 0 ? 256 : 44);
    EXPECT_EQ(tile.rows, tile.ty == 0 ? 256 : 4);
    for (int y = 0; y < tile.rows; ++y) {
      // Offsets count full tile rows even in a narrow edge tile. Only channel 1 of each pixel is
      // written.
      for (int x = 0; x < tile.columns; ++x) tile.out[tileOffset(x, y, 2) + 1] = 1.0f;
    }
  });
  EXPECT_EQ(visits, std::vector<int>(4, 1));
  // The last pixel of the image, at column 43 and row 3 of tile (1, 1). The next two lines read
  // the first column and the first row beyond the edge.
  EXPECT_EQ(out.pixel(299, 259, 1), 1.0f);
  EXPECT_EQ(out.tile(1, 1)->data[tileOffset(44, 0, 2) + 1], 0.0f);
  EXPECT_EQ(out.tile(1, 1)->data[tileOffset(0, 4, 2) + 1], 0.0f);
  ctx.outputs.assign(1, core::Value());
  ctx.written.assign(1, false);
  // The image is moved into the output, so from here on it is read through the context.
  setImageOutput(ctx, descriptor, 0, std::move(out));
  EXPECT_EQ(ctx.outputs[0].type.id, env.builtin.image.id);
  EXPECT_EQ(testing::valueImage(ctx.outputs[0])->pixel(0, 0, 1), 1.0f);
}

// A loop cancelled after some of its ranges (three ranges of two tiles on a
// 3 x 2 tile image), with tiles by range and dealt: each tile is handed out
// at most once, the ranges that began take their share of tiles, whichever
// tiles that is, and every other tile reads +0 whatever it held before.
TEST_F(NodeChecks, CancelledTileLoopWritesItsShareAndZerosTheRest) {
  core::ImageDesc desc;
  desc.width = 600;
  desc.height = 300;
  desc.channels = 1;
  using Body = std::function<void(const TileSpan&)>;
  using Loop = std::function<void(testing::TestEvalContext&, core::ImageBuffer&, const Body&)>;
  const std::vector<std::pair<const char*, Loop>> loops = {
      {"by range", [](auto& ctx, auto& out, const Body& body) { forEachOutputTile(ctx, out, body); }},
      {"dealt", [](auto& ctx, auto& out, const Body& body) { forEachOutputTileDealt(ctx, out, body); }}};
  for (const auto& [loopName, loop] : loops) {
    for (const int cancelAfter : {0, 1, 2, 3}) {
      testing::TestEvalContext ctx(env, descriptor);
      ctx.skipRangesWhenCancelled = true;
      // Zero means cancelled before the loop starts. With 3 all ranges run, which covers the
      // complete loop as well.
      ctx.cancelled = cancelAfter == 0;
      ctx.cancelAfterRanges = cancelAfter;
      core::ImageBuffer out(desc, env.pool);
      for (int ty = 0; ty < out.tilesDown(); ++ty) {
        for (int tx = 0; tx < out.tilesAcross(); ++tx) {
          core::Tile* tile = out.mutableTile(tx, ty);
          // A value the loop body never writes, so a tile that was skipped but not cleared shows
          // up.
          std::fill(tile->mutableData(), tile->mutableData() + tile->sampleCount(), -1.0f);
        }
      }
      std::vector<int> visits(out.tiles.size(), 0);
      loop(ctx, out, [&](const TileSpan& tile) {
        ++visits[tile.index];
        for (int y = 0; y < tile.rows; ++y) {
          // Index plus one keeps tile 0 distinct from a zeroed tile and gives each tile its own
          // value.
          for (int x = 0; x < tile.columns; ++x) tile.out[tileOffset(x, y, 1)] = static_cast<float>(tile.index + 1);
        }
      });
      int written = 0;
      for (std::size_t t = 0; t < out.tiles.size(); ++t) {
        EXPECT_LE(visits[t], 1) << loopName << ", cancelled after " << cancelAfter << ", tile " << t;
        written += visits[t];
        const core::Tile* tile = out.tiles[t].get();
        const float inside = visits[t] == 1 ? static_cast<float>(t + 1) : 0.0f;
        // Tiles are numbered row by row, three to a row. Tile 5 is column 2, row 1, and has 600 -
        // 512 = 88 columns and 300 - 256 = 44 rows inside the image.
        const int columns = std::min(256, desc.width - static_cast<int>(t % 3) * 256);
        const int rows = std::min(256, desc.height - static_cast<int>(t / 3) * 256);
        int wrong = 0;
        for (int y = 0; y < 256; ++y) {
          for (int x = 0; x < 256; ++x) {
            // A visited tile keeps the old -1 beyond the image's edge, since the loop leaves that
            // part alone. An unvisited tile must be zero throughout, edge included.
            const float expected = visits[t] == 1 && (x >= columns || y >= rows) ? -1.0f : inside;
            if (tile->data[tileOffset(x, y, 1)] != expected) ++wrong;
          }
        }
        EXPECT_EQ(wrong, 0) << loopName << ", cancelled after " << cancelAfter << ", tile " << t;
      }
      // Each range that began accounts for two of the six tiles, so cancelling after 2 ranges
      // leaves 4 written. Which tiles they are is left open, because the two loops may share them
      // out differently.
      EXPECT_EQ(written, 2 * cancelAfter) << loopName << ", cancelled after " << cancelAfter;
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
