// The point-operation skeleton: a result written over an input that the
// evaluation holds alone has the bits of the same operation into a fresh
// output.
#include "nodes/common/image_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"

namespace velto::nodes::detail {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Samples with the values that catch a careless loop: NaN, both infinities,
// both zeros, a subnormal, and ordinary values in and beyond [0, 1].
float sample(int x, int y, int c) {
  const float special[] = {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, 0.0f, -0.0f, 1e-40f};
  const int i = (x * 7 + y * 13 + c) % 23;
  if (i < 6) return special[i];
  return -0.2f + 1.5f * testing::hashedUnit(x, y, c, 3);
}

// Writes a non-zero value into every sample beyond the image's edge.
void dirtyPadding(core::ImageBuffer& image) {
  for (int ty = 0; ty < image.tilesDown(); ++ty) {
    for (int tx = 0; tx < image.tilesAcross(); ++tx) {
      const int columns = std::min(core::kTileSize, image.desc.width - tx * core::kTileSize);
      const int rows = std::min(core::kTileSize, image.desc.height - ty * core::kTileSize);
      float* data = image.mutableTile(tx, ty)->mutableData();
      const auto channels = static_cast<std::size_t>(image.desc.channels);
      for (int y = 0; y < core::kTileSize; ++y) {
        for (int x = 0; x < core::kTileSize; ++x) {
          if (x < columns && y < rows) continue;
          for (std::size_t c = 0; c < channels; ++c) {
            data[(static_cast<std::size_t>(y) * core::kTileSize + static_cast<std::size_t>(x)) * channels + c] = 7.0f;
          }
        }
      }
    }
  }
}

struct PointRun {
  std::unique_ptr<testing::TestEvalContext> ctx;
  const core::ImageBuffer* image() const { return testing::valueImage(ctx->outputs.at(0)); }
};

PointRun mapOnce(testing::NodeTestEnv& env, const runtime::NodeDescriptor& descriptor, core::Value input) {
  PointRun r{std::make_unique<testing::TestEvalContext>(env, descriptor)};
  r.ctx->setInput(0, std::move(input));
  r.ctx->outputs.assign(1, core::Value());
  r.ctx->written.assign(1, false);
  mapInputSamples(*r.ctx, descriptor, [](float v) { return 1.0f - v; });
  EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
  return r;
}

TEST(ImageNode, PointOperationOverItsOwnInputHasTheBitsOfAFreshOutput) {
  testing::NodeTestEnv env;
  runtime::NodeDescriptor descriptor;
  descriptor.typeId = "velto.test.point";
  descriptor.inputs = {{"image", env.builtin.image.id, false}};
  descriptor.outputs = {{"image", env.builtin.image.id, false}};

  struct Case {
    int width, height, channels;
    bool tilesShared;   // another image keeps the input's tiles
    bool dirtyPadding;  // the input breaks the zero edge (the result must not)
  };
  const Case cases[] = {
      {300, 260, 4, false, false}, {300, 260, 3, false, true}, {257, 1, 1, false, true}, {1, 300, 2, false, false},
      {256, 256, 4, false, false}, {300, 260, 4, true, false}, {513, 2, 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.channels) +
                 (c.tilesShared ? " shared" : "") + (c.dirtyPadding ? " dirty" : ""));
    auto build = [&] {
      core::ImageBuffer image = testing::makeImage(env.pool, c.width, c.height, c.channels, sample);
      if (c.dirtyPadding) dirtyPadding(image);
      return image;
    };

    // The test keeps a copy of the value: the node cannot take it.
    const core::Value held = testing::imageValue(env, build());
    const PointRun fresh = mapOnce(env, descriptor, held);
    EXPECT_EQ(fresh.ctx->input(0).holder, held.holder);

    // The value alone in the context; its tiles alone too unless shared.
    core::ImageBuffer made = build();
    const core::ImageBuffer keeper = c.tilesShared ? made : core::ImageBuffer();
    std::vector<std::vector<float>> before;
    std::vector<float const*> places;
    for (auto const& t : made.tiles) {
      before.emplace_back(t->data, t->data + t->sampleCount());
      places.push_back(t->data);
    }
    const PointRun over = mapOnce(env, descriptor, testing::imageValue(env, std::move(made)));
    EXPECT_EQ(over.ctx->input(0).holder, nullptr);  // taken

    const core::ImageBuffer* a = fresh.image();
    const core::ImageBuffer* b = over.image();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->desc.width, c.width);
    EXPECT_EQ(b->desc.channels, c.channels);
    EXPECT_EQ(b->contentHash(), a->contentHash());
    ASSERT_EQ(a->tiles.size(), b->tiles.size());
    for (std::size_t t = 0; t < a->tiles.size(); ++t) {
      SCOPED_TRACE(t);
      EXPECT_EQ(std::memcmp(a->tiles[t]->data, b->tiles[t]->data, a->tiles[t]->byteSize()), 0);
      // Written where it was exactly when no other image shares the tile.
      EXPECT_EQ(b->tiles[t]->data == places[t], !c.tilesShared);
    }
    // A shared tile was copied first: the other image still has its samples.
    for (std::size_t t = 0; t < keeper.tiles.size(); ++t) {
      EXPECT_EQ(std::memcmp(keeper.tiles[t]->data, before[t].data(), before[t].size() * sizeof(float)), 0);
    }
    // The last sample of the corner tile lies beyond the edge unless the
    // size is a multiple of the tile: zero.
    if (c.width % core::kTileSize != 0 || c.height % core::kTileSize != 0) {
      const float* corner = b->tile(b->tilesAcross() - 1, b->tilesDown() - 1)->data;
      EXPECT_EQ(corner[static_cast<std::size_t>(core::kTileSize) * core::kTileSize * c.channels - 1], 0.0f);
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
