#pragma once

// The check every decoder test runs once on its own files: the decode straight
// into tiles and the decode handing rows to a caller hold exactly the samples
// of the interleaved decode, or all fail with the same text.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/buffer_pool.h"
#include "core/image_buffer.h"
#include "nodes/io/decode_target.h"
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

// The rows a decode hands to a sink, gathered into an image: every row must
// come after the last start, each in its place.
struct GatheredRows {
  DecodedImage image;
  std::vector<int> arrivals;  // per row, since the last start
  std::mutex mutex;
  DecodedRowSink sink{[this](int width, int height) {
                        image = DecodedImage{width, height,
                                             std::vector<float>(static_cast<std::size_t>(width) * height * 4, -7.0f)};
                        arrivals.assign(static_cast<std::size_t>(height), 0);
                      },
                      [this](int y, const float* row) {
                        const std::lock_guard<std::mutex> lock(mutex);
                        ASSERT_TRUE(y >= 0 && y < image.height) << "row " << y;
                        ++arrivals[static_cast<std::size_t>(y)];
                        std::memcpy(image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4, row,
                                    static_cast<std::size_t>(image.width) * 4 * sizeof(float));
                      },
                      {}};

  // The same sink taking rows of 8-bit codes as well, each gathered as the
  // floats its codes stand for.
  DecodedRowSink codeSink() {
    DecodedRowSink codes = sink;
    codes.rgb8Row = [this](int y, const std::uint8_t* rgb) {
      const float* linear = srgb8ToLinearTable();
      std::vector<float> row(static_cast<std::size_t>(image.width) * 4);
      for (std::size_t x = 0; x < static_cast<std::size_t>(image.width); ++x) {
        for (std::size_t c = 0; c < 3; ++c) row[x * 4 + c] = linear[rgb[x * 3 + c]];
        row[x * 4 + 3] = 1.0f;
      }
      sink.row(y, row.data());
    };
    return codes;
  }
};

// Decodes `path` every way (with `ctx`, which may be null) and compares. The
// rows come as stored: a picture its orientation turns is left to the tiles,
// and its rows are those of the decode that does not turn it.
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

  GatheredRows rows;
  std::string rowsError;
  RowDecode done = decodeImageFileToRows(path, rowsError, ctx, rows.sink, options);
  std::optional<DecodedImage> stored;
  std::string storedError;
  if (done == RowDecode::NeedsTurning) {
    EXPECT_TRUE(options.applyExifOrientation);
    EXPECT_TRUE(rowsError.empty()) << rowsError;
    options.applyExifOrientation = false;
    stored = decodeImageFileToLinear(path, storedError, ctx, options);
    rowsError.clear();
    done = decodeImageFileToRows(path, rowsError, ctx, rows.sink, options);
  } else {
    stored = linear;
    storedError = linearError;
  }
  ASSERT_NE(done, RowDecode::NeedsTurning);
  ASSERT_EQ(done == RowDecode::Done, stored.has_value()) << storedError << " / " << rowsError;
  EXPECT_EQ(rowsError, storedError);
  if (!stored) return;
  for (std::size_t y = 0; y < rows.arrivals.size(); ++y) EXPECT_GE(rows.arrivals[y], 1) << "row " << y;
  ASSERT_EQ(rows.image.width, stored->width);
  ASSERT_EQ(rows.image.height, stored->height);
  EXPECT_EQ(std::memcmp(rows.image.pixels.data(), stored->pixels.data(), stored->pixels.size() * sizeof(float)), 0);

  // A sink that takes 8-bit codes gets rows standing for the very same floats.
  GatheredRows codeRows;
  std::string codeError;
  const DecodedRowSink codeSink = codeRows.codeSink();
  ASSERT_EQ(decodeImageFileToRows(path, codeError, ctx, codeSink, options), RowDecode::Done) << codeError;
  for (std::size_t y = 0; y < codeRows.arrivals.size(); ++y) EXPECT_GE(codeRows.arrivals[y], 1) << "row " << y;
  ASSERT_EQ(codeRows.image.width, stored->width);
  ASSERT_EQ(codeRows.image.height, stored->height);
  EXPECT_EQ(std::memcmp(codeRows.image.pixels.data(), stored->pixels.data(), stored->pixels.size() * sizeof(float)),
            0);
}

}  // namespace velto::nodes::detail::test
