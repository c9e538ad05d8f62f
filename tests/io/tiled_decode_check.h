#pragma once

// The check every decoder test runs once on its own files: the decode straight
// into tiles holds exactly the samples of the interleaved decode, or both fail
// with the same text.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "core/buffer_pool.h"
#include "core/image_buffer.h"
#include "nodes/io/decoded_image.h"
#include "nodes/io/image_decode.h"

namespace velto::nodes::detail::test {

// Every sample of `tiled` (four channels) equals the pixel of `pixels` at its
// place, bit for bit; samples beyond the image's edge are zero.
inline void expectTilesHoldPixels(const core::ImageBuffer& tiled, const DecodedImage& pixels) {
  ASSERT_EQ(tiled.desc.width, pixels.width);
  ASSERT_EQ(tiled.desc.height, pixels.height);
  ASSERT_EQ(tiled.desc.channels, 4);
  ASSERT_EQ(tiled.tiles.size(), static_cast<std::size_t>(tiled.tilesAcross()) * tiled.tilesDown());
  std::size_t mismatches = 0;
  for (int ty = 0; ty < tiled.tilesDown(); ++ty) {
    for (int tx = 0; tx < tiled.tilesAcross(); ++tx) {
      const core::Tile* tile = tiled.tile(tx, ty);
      ASSERT_NE(tile, nullptr);
      ASSERT_EQ(tile->channels, 4);
      for (int y = 0; y < core::kTileSize; ++y) {
        for (int x = 0; x < core::kTileSize; ++x) {
          const int px = tx * core::kTileSize + x;
          const int py = ty * core::kTileSize + y;
          const float* got = tile->data + (static_cast<std::size_t>(y) * core::kTileSize + x) * 4;
          float want[4] = {0.0f, 0.0f, 0.0f, 0.0f};
          if (px < pixels.width && py < pixels.height) {
            std::memcpy(want, pixels.pixels.data() + (static_cast<std::size_t>(py) * pixels.width + px) * 4,
                        sizeof(want));
          }
          if (std::memcmp(got, want, sizeof(want)) != 0 && ++mismatches <= 3) {
            ADD_FAILURE() << "pixel " << px << ", " << py << ": " << got[0] << " " << got[1] << " " << got[2] << " "
                          << got[3] << " instead of " << want[0] << " " << want[1] << " " << want[2] << " " << want[3];
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Decodes `path` both ways (with `ctx`, which may be null) and compares.
inline void expectTiledDecodeMatches(const std::string& path, runtime::EvalContext* ctx,
                                     DecodeOptions options = {}) {
  SCOPED_TRACE(path);
  std::string linearError;
  const std::optional<DecodedImage> linear = decodeImageFileToLinear(path, linearError, ctx, options);
  core::BufferPool pool;
  std::string tiledError;
  const std::optional<core::ImageBuffer> tiled = decodeImageFileToTiles(path, tiledError, ctx, pool, options);
  ASSERT_EQ(linear.has_value(), tiled.has_value()) << linearError << " / " << tiledError;
  EXPECT_EQ(linearError, tiledError);
  if (linear) expectTilesHoldPixels(*tiled, *linear);
}

}  // namespace velto::nodes::detail::test
