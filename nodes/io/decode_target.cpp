/*
 * Receives decoded rows and stores them in interleaved pixels, in pooled tiles turned upright, or
 * with a sink. start() must come first: it fixes the size and resets the per-row record that
 * finish() later reads. For tiles, writeRows then takes the tiles of a band on the calling thread
 * before its workers fill rows and pass them to commitRow. finish() runs last and fills with zeros
 * whatever no row reached.
 */
#include "nodes/io/decode_target.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/buffer_pool.h"
#include "platform/system_memory.h"

namespace velto::nodes::detail {
namespace {

constexpr std::size_t kChannels = 4;
constexpr std::size_t kPixelBytes = kChannels * sizeof(float);
// Floats from one tile row to the one below. The step stays a full tile wide even where the image
// covers only part of an edge tile.
constexpr std::size_t kTileRowFloats = static_cast<std::size_t>(core::kTileSize) * kChannels;

// Orientations 5 to 8 swap width and height: a stored row becomes a column.
bool transposes(int orientation) { return orientation >= 5; }

// The most tiles one decoded image may take: what the machine's memory could
// hold at all (1 TiB where it does not say), so a size from a broken file
// ends in a clean refusal instead of tile after tile until the system steps in.
std::uint64_t maxTileCount() {
  constexpr std::uint64_t kTileBytes = core::kTileBytesPerChannel * kChannels + 128;
  const std::uint64_t physical = platform::physicalMemoryBytes();
  return (physical != 0 ? physical : (std::uint64_t{1} << 40)) / kTileBytes;
}

}  // namespace

// The contents of these rows count as lost afterwards, so the caller must be done reading them.
// Null data, a zero row size or an empty range does nothing.
void discardConsumedRows(const ConsumedRows& rows, int rowBegin, int rowEnd) noexcept {
  if (rows.data == nullptr || rows.rowBytes == 0 || rowEnd <= rowBegin || rowBegin < 0) return;
  auto* base = static_cast<unsigned char*>(const_cast<void*>(rows.data));
  platform::discardWholePages(base + static_cast<std::size_t>(rowBegin) * rows.rowBytes,
                              static_cast<std::size_t>(rowEnd - rowBegin) * rows.rowBytes);
}

void DecodeTarget::start(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  if (interleaved_ != nullptr) {
    interleaved_->width = width_;
    interleaved_->height = height_;
    // Samples start at zero, so rows never filled need nothing more from finish().
    interleaved_->pixels.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * kChannels,
                                0.0f);
    return;
  }
  if (sink_ != nullptr) {
    // A restart forgets the rows of the earlier attempt, so finish() judges by the new ones alone.
    committed_.assign(static_cast<std::size_t>(height_), 0);
    sink_->start(width_, height_);
    return;
  }
  core::ImageBuffer& image = *tiled_;
  // Drops the tiles of an earlier start; the pointers into them in tileData_ are cleared below
  // before any row is written.
  image = core::ImageBuffer();
  image.pool = pool_;
  image.desc.width = transposes(orientation_) ? height_ : width_;
  image.desc.height = transposes(orientation_) ? width_ : height_;
  image.desc.channels = static_cast<std::int32_t>(kChannels);
  tilesAcross_ = static_cast<int>(core::tileCountFor(image.desc.width));
  const auto count = static_cast<std::uint64_t>(tilesAcross_) *
                     static_cast<std::uint64_t>(core::tileCountFor(image.desc.height));
  // Checked before the tile vectors are sized, so a refused size does not allocate even those.
  if (count > maxTileCount()) throw std::length_error("image too large");
  image.tiles.assign(static_cast<std::size_t>(count), nullptr);
  tileData_.assign(static_cast<std::size_t>(count), nullptr);
  committed_.assign(static_cast<std::size_t>(height_), 0);
}

void DecodeTarget::acquireTilesForRows(int rowBegin, int rowEnd) {
  if (tiled_ == nullptr || rowEnd <= rowBegin) return;
  // Stored rows [rowBegin, rowEnd) land in output rows (or, turned by a
  // quarter, output columns) [first, last].
  const bool flipped = orientation_ == 3 || orientation_ == 4 || orientation_ == 6 || orientation_ == 7;
  // With orientation 3, height 600 and 256-row tiles, stored rows [0, 256) land in output rows 344
  // to 599, hence tile rows 1 and 2.
  const int first = flipped ? height_ - rowEnd : rowBegin;
  const int last = flipped ? height_ - 1 - rowBegin : rowEnd - 1;
  const int tilesDown = static_cast<int>(core::tileCountFor(tiled_->desc.height));
  int columnBegin = 0;
  int columnEnd = tilesAcross_;
  int rowTileBegin = 0;
  int rowTileEnd = tilesDown;
  if (transposes(orientation_)) {
    columnBegin = first / core::kTileSize;
    columnEnd = last / core::kTileSize + 1;
  } else {
    rowTileBegin = first / core::kTileSize;
    rowTileEnd = last / core::kTileSize + 1;
  }
  for (int ty = rowTileBegin; ty < rowTileEnd; ++ty) {
    for (int tx = columnBegin; tx < columnEnd; ++tx) {
      const std::size_t index =
          static_cast<std::size_t>(ty) * static_cast<std::size_t>(tilesAcross_) + static_cast<std::size_t>(tx);
      // Flipped bands can share a tile: at height 600 the second band covers output rows 88 to 343
      // and meets tile row 1 again. Taking a new tile there would lose the rows already written.
      if (tileData_[index] != nullptr) continue;
      // Rows write every sample of the tile inside the image; finish() zeros
      // those of rows never written.
      tiled_->tiles[index] = pool_->acquireTileForOverwrite(
          static_cast<int>(kChannels), std::min(core::kTileSize, tiled_->desc.width - tx * core::kTileSize),
          std::min(core::kTileSize, tiled_->desc.height - ty * core::kTileSize));
      tileData_[index] = tiled_->tiles[index]->mutableData();
    }
  }
}

void DecodeTarget::writeRgb8Rows(runtime::EvalContext* ctx, int rowBegin, int rowEnd, const std::uint8_t* rows,
                                 std::size_t rowBytes) {
  if (!takesRgb8Rows()) return;
  rowBegin = std::max(rowBegin, 0);
  rowEnd = std::min(rowEnd, height_);
  if (rowEnd <= rowBegin || width_ < 1 || (ctx != nullptr && ctx->isCancelled())) return;
  parallelRows(ctx, rowEnd - rowBegin, [&](int begin, int end) {
    for (int i = begin; i < end; ++i) {
      const int y = rowBegin + i;
      // Each row has its own byte, so workers on different rows can mark them without a lock.
      committed_[static_cast<std::size_t>(y)] = 1;
      sink_->rgb8Row(y, rows + static_cast<std::size_t>(i) * rowBytes);
    }
  }, &parallelFor_);
}

void DecodeTarget::runTogether(runtime::EvalContext* ctx, const std::function<void()>& first,
                               const std::function<void()>& second) {
  // The two jobs pose as rows 0 and 1. One worker may get both and run them in order, so neither
  // job may wait for the other.
  parallelRows(ctx, 2, [&](int begin, int end) {
    for (int i = begin; i < end; ++i) (i == 0 ? first : second)();
  }, &parallelFor_);
}

void DecodeTarget::finish() {
  if (interleaved_ != nullptr) return;
  // Tiles come before rows because commitRow writes through tileData_ and needs a pointer for each
  // tile it crosses. With a sink the list is empty and the loop does nothing.
  for (std::size_t i = 0; i < tileData_.size(); ++i) {
    if (tileData_[i] != nullptr) continue;
    tiled_->tiles[i] = pool_->acquireTile(static_cast<int>(kChannels));
    tileData_[i] = tiled_->tiles[i]->data;
  }
  std::vector<float> zeros;
  // Covers rows skipped inside tiles that were taken without zeros, for instance after a cancelled
  // decode. Committing marks them, so a second call finds nothing left to do.
  for (int y = 0; y < height_; ++y) {
    if (committed_[static_cast<std::size_t>(y)] != 0) continue;
    if (zeros.empty()) zeros.assign(static_cast<std::size_t>(width_) * kChannels, 0.0f);
    commitRow(y, zeros.data());
  }
}

// For a tiled target, the tiles this row crosses must already be taken. Workers may call it at
// once for different rows, since no two stored rows share an output pixel.
void DecodeTarget::commitRow(int y, const float* row) {
  committed_[static_cast<std::size_t>(y)] = 1;
  if (sink_ != nullptr) {
    sink_->row(y, row);
    return;
  }
  const int o = orientation_;
  const int w = width_;
  if (!transposes(o)) {
    // The row stays a row: upside down for 3 and 4, mirrored for 2 and 3.
    const int outY = o == 3 || o == 4 ? height_ - 1 - y : y;
    const bool mirrored = o == 2 || o == 3;
    // Output row 300 falls in tile row 1, at row 44 inside that tile.
    const int ty = outY / core::kTileSize;
    const std::size_t rowInTile = static_cast<std::size_t>(outY % core::kTileSize) * kTileRowFloats;
    for (int tx = 0; tx < tilesAcross_; ++tx) {
      float* to = tileData(tx, ty) + rowInTile;
      const int x0 = tx * core::kTileSize;
      // The last tile may be narrower: at width 600 the third holds 88 pixels.
      const int count = std::min(core::kTileSize, w - x0);
      if (!mirrored) {
        std::memcpy(to, row + static_cast<std::size_t>(x0) * kChannels, static_cast<std::size_t>(count) * kPixelBytes);
        continue;
      }
      // Pixels are copied one by one because their order reverses: at width 600, the first pixel
      // of tile 1 (output x 256) comes from stored x 343.
      for (int i = 0; i < count; ++i) {
        std::memcpy(to + static_cast<std::size_t>(i) * kChannels,
                    row + static_cast<std::size_t>(w - 1 - (x0 + i)) * kChannels, kPixelBytes);
      }
    }
    return;
  }
  // The row becomes column outX; stored x goes to output row x (5, 6) or
  // w − 1 − x (7, 8).
  const int outX = o == 5 || o == 8 ? y : height_ - 1 - y;
  // Output column 300 falls in tile column 1 at pixel 44, which is 176 floats into each tile row.
  const int tx = outX / core::kTileSize;
  const std::size_t columnInTile = static_cast<std::size_t>(outX % core::kTileSize) * kChannels;
  const bool reversed = o == 7 || o == 8;
  // The stored width is the output height here, so it decides how many tiles the column runs
  // through.
  const int tilesDown = static_cast<int>(core::tileCountFor(w));
  for (int ty = 0; ty < tilesDown; ++ty) {
    float* to = tileData(tx, ty) + columnInTile;
    const int y0 = ty * core::kTileSize;
    const int count = std::min(core::kTileSize, w - y0);
    for (int i = 0; i < count; ++i) {
      const int x = reversed ? w - 1 - (y0 + i) : y0 + i;
      // The target steps down one tile row per pixel while the source moves along the stored row.
      std::memcpy(to + static_cast<std::size_t>(i) * kTileRowFloats, row + static_cast<std::size_t>(x) * kChannels,
                  kPixelBytes);
    }
  }
}

}  // namespace velto::nodes::detail
