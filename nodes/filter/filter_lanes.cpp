/*
 * Moves image rows between tiled or dense storage and the contiguous buffers that window filters
 * work on. A RowSource hides where a row comes from; the padding functions add repeated edge
 * pixels around it, and PaddedRowRing keeps such rows for a window that moves down the image.
 * TileRowWriter goes the other way and cuts finished rows back into tiles. Row numbers are clamped
 * only by the ring, so direct callers of the other functions must pass rows inside the image.
 */
#include "nodes/filter/filter_lanes.h"

#include <algorithm>

#include "core/dense_image.h"
#include "platform/fresh_memory.h"

namespace velto::nodes::detail {

std::unique_ptr<float[]> passArray(std::size_t count) {
  std::unique_ptr<float[]> array = std::make_unique_for_overwrite<float[]>(count);
  // The array is still uninitialised here, so the buffer is prepared before the fill below writes
  // to its pages.
  platform::prepareLargeBuffer(array.get(), count * sizeof(float));
  // Touched once here, in order: measured under load, pages first touched by
  // many workers at once cost several times more than this fill.
  std::fill_n(array.get(), count, 0.0f);
  return array;
}

void RowSource::read(int y, float* into) const {
  const std::size_t rowSamples = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  // The dense array wins when both sources are set; image must be set when dense is null.
  if (dense != nullptr) {
    std::memcpy(into, dense + static_cast<std::size_t>(y) * rowSamples, rowSamples * sizeof(float));
  } else {
    copyImageRow(*image, y, into);
  }
}

void readPaddedRow(const RowSource& source, int y, int pad, float* padded) {
  const std::size_t ch = static_cast<std::size_t>(source.channels);
  const std::size_t p = static_cast<std::size_t>(pad);
  const std::size_t rowSamples = static_cast<std::size_t>(source.width) * ch;
  float* row = padded + p * ch;
  source.read(y, row);
  // Needs a width of at least 1. For pixels a b c and pad 2 the finished row is a a a b c c c.
  const float* last = row + rowSamples - ch;
  for (std::size_t i = 0; i < p; ++i) {
    std::memcpy(padded + i * ch, row, ch * sizeof(float));
    std::memcpy(row + rowSamples + i * ch, last, ch * sizeof(float));
  }
}

void readPaddedSegment(const RowSource& source, int y, int x0, int columns, int pad, float* into) {
  const std::size_t ch = static_cast<std::size_t>(source.channels);
  const int first = x0 - pad;
  const int end = x0 + columns + pad;
  // Example: width 10, x0 = 8, columns = 2, pad = 3 asks for pixels 5 to 12; 5 to 9 are copied and
  // 10 to 12 repeat pixel 9.
  const int inFirst = std::clamp(first, 0, source.width);
  const int inEnd = std::clamp(end, inFirst, source.width);
  const auto at = [&](int x) { return into + static_cast<std::size_t>(x - first) * ch; };
  if (source.dense != nullptr) {
    const float* row = source.dense + static_cast<std::size_t>(y) * static_cast<std::size_t>(source.width) * ch;
    std::memcpy(at(inFirst), row + static_cast<std::size_t>(inFirst) * ch,
                static_cast<std::size_t>(inEnd - inFirst) * ch * sizeof(float));
  } else {
    const core::ImageBuffer& image = *source.image;
    const int ty = y / core::kTileSize;
    const std::size_t inTileRow = static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize * ch;
    for (int x = inFirst; x < inEnd;) {
      const int tx = x / core::kTileSize;
      // A run stops at the tile border, since the next pixel of the row lies in another tile's
      // memory.
      const int runEnd = std::min(inEnd, (tx + 1) * core::kTileSize);
      std::memcpy(at(x), image.tile(tx, ty)->data + inTileRow + static_cast<std::size_t>(x - tx * core::kTileSize) * ch,
                  static_cast<std::size_t>(runEnd - x) * ch * sizeof(float));
      x = runEnd;
    }
  }
  // Pixels left of the row repeat pixel 0, those right of it pixel width − 1.
  const float* left = at(inFirst);
  const float* right = at(inEnd - 1);
  for (int x = first; x < inFirst; ++x) std::memcpy(at(x), left, ch * sizeof(float));
  for (int x = inEnd; x < end; ++x) std::memcpy(at(x), right, ch * sizeof(float));
}

// Keeps a reference to the source, which must outlive the ring. With span 2 and a tall image there
// are 5 slots; the −1 in slotRow_ marks a slot as empty, as no clamped row is negative.
PaddedRowRing::PaddedRowRing(const RowSource& source, int height, int pad, int span)
    : source_(source),
      height_(height),
      pad_(pad),
      // Rows of one window lie within 2 span + 1 consecutive ones, so row mod
      // slots never collide inside a window.
      slots_(2 * std::clamp(span, 0, std::max(height - 1, 0)) + 1),
      rowSamples_((static_cast<std::size_t>(source.width) + 2 * static_cast<std::size_t>(pad)) *
                  static_cast<std::size_t>(source.channels)),
      rows_(static_cast<std::size_t>(slots_) * rowSamples_),
      slotRow_(static_cast<std::size_t>(slots_), -1) {}

// The returned pointer holds its row only until another row with the same remainder is requested.
// A call may refill a slot without locking, so threads must not share a ring.
const float* PaddedRowRing::row(int y) {
  const int clamped = std::clamp(y, 0, height_ - 1);
  const auto slot = static_cast<std::size_t>(clamped % slots_);
  float* padded = rows_.data() + slot * rowSamples_;
  if (slotRow_[slot] != clamped) {
    readPaddedRow(source_, clamped, pad_, padded);
    slotRow_[slot] = clamped;
  }
  return padded;
}

// Collects the writable tile pointers up front in row-major order, so that write only reads
// members and can run on several threads. The image's tiles must stay alive and in place
// meanwhile.
TileRowWriter::TileRowWriter(core::ImageBuffer& image)
    : width_(image.desc.width), channels_(image.desc.channels), tilesAcross_(image.tilesAcross()) {
  tiles_.reserve(image.tiles.size());
  for (int ty = 0; ty < image.tilesDown(); ++ty) {
    for (int tx = 0; tx < tilesAcross_; ++tx) tiles_.push_back(image.mutableTile(tx, ty)->mutableData());
  }
}

void TileRowWriter::write(int y, const float* row) const {
  const std::size_t ch = static_cast<std::size_t>(channels_);
  const std::size_t ty = static_cast<std::size_t>(y / core::kTileSize);
  const std::size_t inTile = static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize * ch;
  for (int tx = 0; tx < tilesAcross_; ++tx) {
    // The last tile takes only the remaining columns: with tiles of 128, a width of 300 splits
    // into 128, 128 and 44.
    const int cols = std::min(core::kTileSize, width_ - tx * core::kTileSize);
    std::memcpy(tiles_[ty * static_cast<std::size_t>(tilesAcross_) + static_cast<std::size_t>(tx)] + inTile,
                row + static_cast<std::size_t>(tx) * core::kTileSize * ch,
                static_cast<std::size_t>(cols) * ch * sizeof(float));
  }
}

}  // namespace velto::nodes::detail
