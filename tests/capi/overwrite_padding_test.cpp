// The writers that take tiles without zeroing them first (they overwrite every
// sample inside the image): whatever the pool's tiles held before, the samples
// beyond the image's edge come out 0 and the result is the same. Each path
// runs twice, on a pool whose tiles were left full of NaN and on one whose
// tiles were left full of another value; a sample a writer skipped would
// differ between the two, a padding sample would not be 0.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "capi/host_pixels.h"
#include "core/buffer_pool.h"
#include "core/image_buffer.h"
#include "engine/job_system.h"
#include "nodes/ai_imaging/color_transfer.h"
#include "nodes/ai_imaging/colorize_compose.h"
#include "nodes/ai_imaging/style_rows.h"
#include "nodes/ai_imaging/style_transfer.h"
#include "nodes/io/image_decode.h"
#include "nodes/io/image_file_writer.h"
#include "runtime/registration_lists.h"
#include "tests/capi/capi_test_nodes.h"
#include "tests/support/node_test_support.h"
#include "tests/support/temp_folder.h"

namespace velto::capi {
namespace {

using testing::NodeTestEnv;

constexpr int kWidth = 300;   // one full tile and a part one across
constexpr int kHeight = 270;  // and down

// Leaves `count` tiles of every channel count in the pool, each sample `value`.
void dirtyPool(core::BufferPool& pool, float value) {
  std::vector<std::shared_ptr<core::Tile>> held;
  for (int channels = 1; channels <= 4; ++channels) {
    for (auto& tile : pool.acquireTiles(channels, 8)) {
      float* data = tile->mutableData();
      for (std::size_t i = 0; i < tile->sampleCount(); ++i) data[i] = value;
      held.push_back(std::move(tile));
    }
  }
}  // released here: back into the pool's free lists

float sampleOf(int x, int y, int c) {
  return static_cast<float>((x * 7 + y * 13 + c * 31) % 97) / 96.0f;
}

// The samples of every tile beyond the image's edge are all +0.
void expectPaddingIsZero(core::ImageBuffer const& image, std::string const& name) {
  ASSERT_FALSE(image.tiles.empty()) << name;
  auto const channels = static_cast<std::size_t>(image.desc.channels);
  for (int ty = 0; ty < image.tilesDown(); ++ty) {
    for (int tx = 0; tx < image.tilesAcross(); ++tx) {
      float const* data = image.tile(tx, ty)->data;
      for (int y = 0; y < core::kTileSize; ++y) {
        for (int x = 0; x < core::kTileSize; ++x) {
          if (tx * core::kTileSize + x < image.desc.width && ty * core::kTileSize + y < image.desc.height) continue;
          for (std::size_t c = 0; c < channels; ++c) {
            float const v = data[(static_cast<std::size_t>(y) * core::kTileSize + static_cast<std::size_t>(x)) *
                                     channels + c];
            ASSERT_EQ(std::bit_cast<std::uint32_t>(v), 0u)
                << name << ": tile " << tx << "," << ty << " pixel " << x << "," << y << " channel " << c;
          }
        }
      }
    }
  }
}

struct Path {
  std::string name;
  // Runs the writer with tiles from the environment's pool.
  std::function<core::ImageBuffer(NodeTestEnv&, engine::JobSystem&)> run;
};

Path nodePath(std::string typeId, int channels, std::vector<std::pair<std::string, runtime::ParamValue>> params = {}) {
  std::string name = typeId + ", " + std::to_string(channels) + " channels";
  return {name, [typeId, channels, params](NodeTestEnv& env, engine::JobSystem&) {
            core::ImageBuffer input = testing::makeImage(env.pool, kWidth, kHeight, channels, sampleOf);
            testing::NodeRun run = testing::runNode(env, typeId, {testing::imageValue(env, input)}, params);
            EXPECT_FALSE(run.ctx->errorSet) << run.ctx->error;
            return run.image() != nullptr ? *run.image() : core::ImageBuffer();
          }};
}

std::vector<Path> paths() {
  std::vector<Path> list;
  list.push_back({"image for overwrite", [](NodeTestEnv& env, engine::JobSystem&) {
                    core::ImageDesc desc;
                    desc.width = kWidth;
                    desc.height = kHeight;
                    desc.channels = 3;
                    core::ImageBuffer image(desc, env.pool, core::TileFill::ForOverwrite);
                    for (int y = 0; y < kHeight; ++y) {
                      for (int x = 0; x < kWidth; ++x) {
                        for (int c = 0; c < 3; ++c) image.setPixel(x, y, c, sampleOf(x, y, c));
                      }
                    }
                    return image;
                  }});
  list.push_back({"copy of a shared tile", [](NodeTestEnv& env, engine::JobSystem&) {
                    core::ImageBuffer original = testing::makeImage(env.pool, kWidth, kHeight, 2, sampleOf);
                    core::ImageBuffer copy = original;
                    copy.setPixel(5, 5, 0, 2.0f);  // copies the tile it writes
                    return copy;
                  }});
  for (int channels : {3, 4}) {
    for (int depth : {8, 16}) {
      list.push_back({"host pixels, " + std::to_string(channels) + " channels, depth " + std::to_string(depth),
                      [channels, depth](NodeTestEnv& env, engine::JobSystem& jobs) {
                        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kWidth * kHeight * channels * depth / 8));
                        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 % 251);
                        ProfileTransforms none;
                        return hostImageToLinear(testing::hostImage(bytes, kWidth, kHeight, channels, depth), none,
                                                 env.pool, &jobs);
                      }});
    }
  }
  list.push_back({"decoded file", [](NodeTestEnv& env, engine::JobSystem&) {
                    testing::TempFolder folder("overwrite_padding");
                    std::string const file = (folder.path() / "in.png").string();
                    core::ImageBuffer picture = testing::makeImage(env.pool, kWidth, kHeight, 4, sampleOf);
                    nodes::detail::ImageWriteOptions options;
                    options.format = 1;
                    std::string error;
                    EXPECT_TRUE(nodes::detail::writeImageFile(picture, file, options, error)) << error;
                    std::optional<core::ImageBuffer> decoded =
                        nodes::detail::decodeImageFileToTiles(file, error, nullptr, env.pool, {});
                    EXPECT_TRUE(decoded.has_value()) << error;
                    return decoded ? *decoded : core::ImageBuffer();
                  }});
  for (int channels = 1; channels <= 4; ++channels) {
    list.push_back(nodePath("velto.filter.invert", channels));
    list.push_back(nodePath("velto.filter.levels", channels, {{"gamma", 1.7}}));
    list.push_back(nodePath("velto.adjust.saturation", channels));
    list.push_back(nodePath("velto.filter.boxblur", channels, {{"radius", 3.0}}));
    list.push_back(nodePath("velto.filter.gaussianblur", channels, {{"radius", 4.0}}));
    for (long long method : {0LL, 1LL, 3LL}) {
      list.push_back(nodePath("velto.adjust.autothreshold", channels, {{"method", method}, {"windowRadius", 5LL}}));
    }
  }
  list.push_back(nodePath("velto.adjust.channelmixer", 3));
  for (int channels : {1, 3, 4}) {
    std::string const suffix = ", " + std::to_string(channels) + " channels";
    list.push_back({"colorize composition" + suffix, [channels](NodeTestEnv& env, engine::JobSystem&) {
                      core::ImageBuffer input = testing::makeImage(env.pool, kWidth, kHeight, channels, sampleOf);
                      std::vector<float> ab(2 * 3 * 3);
                      for (std::size_t i = 0; i < ab.size(); ++i) ab[i] = static_cast<float>(i * 23 % 19) * 9.0f - 80.0f;
                      return nodes::detail::colorize::composeColorized(input, ab, 3, 1.0f, env.pool, {});
                    }});
    list.push_back({"colour transfer composition" + suffix, [channels](NodeTestEnv& env, engine::JobSystem&) {
                      core::ImageBuffer input = testing::makeImage(env.pool, kWidth, kHeight, channels, sampleOf);
                      nodes::detail::styletransfer::ColorTransfer transfer;
                      transfer.referenceMean = {40.0, 30.0, -20.0};
                      return nodes::detail::styletransfer::composeStyled(
                          input, nodes::detail::styletransfer::transferredRows(input, transfer), 0.8f, channels > 1,
                          env.pool, {});
                    }});
  }
  for (long long interpolation : {2LL, 4LL, 6LL}) {
    list.push_back(nodePath("velto.transform.resize", 4,
                            {{"width", 170LL}, {"height", 290LL}, {"interpolation", interpolation}}));
  }
  return list;
}

TEST(OverwritePadding, EdgesAreZeroAndResultsIgnoreWhatTilesHeld) {
  engine::JobSystem jobs(2);
  for (Path const& path : paths()) {
    std::uint64_t hashes[2] = {};
    int run = 0;
    for (float garbage : {std::numeric_limits<float>::quiet_NaN(), 1e30f}) {
      NodeTestEnv env;
      ASSERT_TRUE(nodes::registerBuiltinNodes(env.nodes, env.builtin));
      dirtyPool(env.pool, garbage);
      core::ImageBuffer const image = path.run(env, jobs);
      expectPaddingIsZero(image, path.name);
      hashes[run++] = image.contentHash();
    }
    EXPECT_EQ(hashes[0], hashes[1]) << path.name;
  }
}

}  // namespace
}  // namespace velto::capi
