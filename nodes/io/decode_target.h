#pragma once

// Where an image decoder puts its linear RGBA rows: the interleaved pixels of
// a DecodedImage, straight into the 256 × 256 tiles of an image, turned
// upright on the way, or to a caller that takes each finished row as it is.
// Decoders fill one stored row at a time, so a tiled decode never holds an
// interleaved float copy of the whole picture: rows go into tiles in bands as
// they come, tiles are taken from the pool band by band, and the decoder's own
// buffer can be handed back band by band too.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/image_buffer.h"
#include "nodes/io/decoded_image.h"
#include "runtime/eval_context.h"

namespace velto::core {
class BufferPool;
}

namespace velto::nodes::detail {

// Rows of a buffer that a decoder owns, reads once from top to bottom and
// frees afterwards; row y starts at data + y × rowBytes.
struct ConsumedRows {
  const void* data = nullptr;
  std::size_t rowBytes = 0;
};

// Hands back the whole pages of rows [rowBegin, rowEnd) of `rows`.
void discardConsumedRows(const ConsumedRows& rows, int rowBegin, int rowEnd) noexcept;

// Room a row fill may use as it likes, kept for a band of rows.
struct RowScratch {
  std::vector<float> floats;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint16_t> samples;
};

// A caller that takes the rows of a decode one by one instead of an image.
// `start` learns the size as stored (again when a reader starts over, which
// all rows then follow again); `row` gets row y's width × 4 floats while they
// are still in the cache, on any worker and in no particular order. Rows a
// reader never reaches come as zeros once it is done, as in the tiles.
struct DecodedRowSink {
  std::function<void(int width, int height)> start;
  std::function<void(int y, const float* row)> row;
  // When set, readers that hold a row as three 8-bit sRGB codes a pixel,
  // opaque, each code's linear sample srgb8ToLinearTable()'s entry, hand it
  // here as it is instead of its floats to `row`: a caller that maps codes
  // straight to its own samples spares both the floats and their conversion.
  std::function<void(int y, const std::uint8_t* rgb)> rgb8Row;
};

class DecodeTarget {
 public:
  // Rows go into image.pixels, interleaved and as stored.
  explicit DecodeTarget(DecodedImage& image) noexcept : interleaved_(&image) {}
  // Rows go into four-channel tiles from `pool`, turned by the EXIF/TIFF
  // orientation (2 to 8; any other value keeps them as stored).
  // Without an evaluation context, rows are spread over `parallelFor` when it
  // is given.
  DecodeTarget(core::ImageBuffer& image, core::BufferPool& pool, int orientation,
               core::ParallelForFn parallelFor = {}) noexcept
      : tiled_(&image),
        pool_(&pool),
        orientation_(orientation >= 2 && orientation <= 8 ? orientation : 1),
        parallelFor_(std::move(parallelFor)) {}

  // Rows go to `sink` as stored, spread over `parallelFor` without an
  // evaluation context as above.
  explicit DecodeTarget(const DecodedRowSink& sink, core::ParallelForFn parallelFor = {}) noexcept
      : sink_(&sink), parallelFor_(std::move(parallelFor)) {}

  DecodeTarget(const DecodeTarget&) = delete;
  DecodeTarget& operator=(const DecodeTarget&) = delete;

  // Makes room for a width × height image (as stored; both at least 1). A
  // reader calls it once it knows the size and holds its own buffers, so that
  // tiles are not taken before the decoder's peak. A later call (a reader
  // falling back to another road) starts over. Throws std::length_error for a
  // size the machine could not hold and std::bad_alloc when memory runs out.
  void start(int width, int height);

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }

  // Fills the stored rows [rowBegin, rowEnd): fill(y, row) writes the
  // width × 4 floats of row y into `row`; a fill that also takes a
  // RowScratch& gets scratch space kept for its band of rows. Bands
  // run through ctx's parallelFor (on this thread without a context); a fill
  // must not depend on the order of rows. For a tiled target or a sink the
  // rows go in bands of 256 from top to bottom, and the pages of `consumed`
  // buffers above each finished band go back to the system.
  template <class Fill>
  void writeRows(runtime::EvalContext* ctx, int rowBegin, int rowEnd, Fill&& fill,
                 std::initializer_list<ConsumedRows> consumed = {});
  template <class Fill>
  void writeRows(runtime::EvalContext* ctx, Fill&& fill, std::initializer_list<ConsumedRows> consumed = {}) {
    writeRows(ctx, 0, height_, std::forward<Fill>(fill), consumed);
  }

  // True when rows of 8-bit sRGB codes go to the target as they are (see
  // DecodedRowSink::rgb8Row).
  bool takesRgb8Rows() const noexcept { return sink_ != nullptr && sink_->rgb8Row; }

  // Hands the stored rows [rowBegin, rowEnd) of three 8-bit codes a pixel,
  // row y at rows + (y - rowBegin) × rowBytes, to the sink's rgb8Row, spread
  // over the workers as writeRows spreads its rows. Only when takesRgb8Rows().
  void writeRgb8Rows(runtime::EvalContext* ctx, int rowBegin, int rowEnd, const std::uint8_t* rows,
                     std::size_t rowBytes);

  // Runs `first` and `second` at once where rows are spread (ctx's
  // parallelFor, else the target's own), else one after the other; returns
  // when both are done. A reader makes its next rows in one while the other
  // hands over the last.
  void runTogether(runtime::EvalContext* ctx, const std::function<void()>& first,
                   const std::function<void()>& second);

  // Gives every tile no row reached its zero samples, and every stored row
  // that was never filled zeros in its place (a sink gets those rows as
  // zeros), so the image is whole. The tiled and row dispatches call it once
  // the reader is done.
  void finish();

 private:
  static constexpr int kBandRows = core::kTileSize;

  // Takes from the pool the tiles that stored rows [rowBegin, rowEnd) land in.
  void acquireTilesForRows(int rowBegin, int rowEnd);
  // Copies stored row y into its place in the tiles, or hands it to the sink.
  void commitRow(int y, const float* row);
  float* tileData(int column, int row) const noexcept {
    return tileData_[static_cast<std::size_t>(row) * static_cast<std::size_t>(tilesAcross_) +
                     static_cast<std::size_t>(column)];
  }

  DecodedImage* interleaved_ = nullptr;
  core::ImageBuffer* tiled_ = nullptr;
  core::BufferPool* pool_ = nullptr;
  const DecodedRowSink* sink_ = nullptr;
  int orientation_ = 1;
  core::ParallelForFn parallelFor_;
  int width_ = 0;
  int height_ = 0;
  int tilesAcross_ = 0;
  std::vector<float*> tileData_;  // null until taken from the pool
  // Per stored row: 1 once it is in the tiles or with the sink. Tiles are
  // taken without zeros (rows overwrite them), so finish() must know what no
  // row reached.
  std::vector<std::uint8_t> committed_;
};

template <class Fill>
void DecodeTarget::writeRows(runtime::EvalContext* ctx, int rowBegin, int rowEnd, Fill&& fill,
                             std::initializer_list<ConsumedRows> consumed) {
  constexpr bool kTakesScratch = std::is_invocable_v<Fill&, int, float*, RowScratch&>;
  if (rowBegin < 0) rowBegin = 0;
  if (rowEnd > height_) rowEnd = height_;
  if (rowEnd <= rowBegin || width_ < 1) return;
  const std::size_t rowFloats = static_cast<std::size_t>(width_) * 4;

  if (interleaved_ != nullptr) {
    float* pixels = interleaved_->pixels.data();
    parallelRows(ctx, rowEnd - rowBegin, [&](int begin, int end) {
      RowScratch scratch;
      for (int i = begin; i < end; ++i) {
        const int y = rowBegin + i;
        float* row = pixels + static_cast<std::size_t>(y) * rowFloats;
        if constexpr (kTakesScratch) {
          fill(y, row, scratch);
        } else {
          fill(y, row);
        }
      }
    });
    return;
  }

  for (int bandBegin = rowBegin; bandBegin < rowEnd; bandBegin += kBandRows) {
    if (ctx != nullptr && ctx->isCancelled()) return;
    const int bandEnd = bandBegin + kBandRows < rowEnd ? bandBegin + kBandRows : rowEnd;
    acquireTilesForRows(bandBegin, bandEnd);
    parallelRows(ctx, bandEnd - bandBegin, [&](int begin, int end) {
      std::vector<float> row(rowFloats);
      RowScratch scratch;
      for (int i = begin; i < end; ++i) {
        const int y = bandBegin + i;
        if constexpr (kTakesScratch) {
          fill(y, row.data(), scratch);
        } else {
          fill(y, row.data());
        }
        commitRow(y, row.data());
      }
    }, &parallelFor_);
    // From the first row on: a page across a band border is whole only now.
    for (const ConsumedRows& rows : consumed) discardConsumedRows(rows, rowBegin, bandEnd);
  }
}

// Runs a reader that writes through a target into a fresh DecodedImage: the
// image when read(target) says true, otherwise nothing.
template <class Read>
std::optional<DecodedImage> decodeIntoImage(Read&& read) {
  DecodedImage image;
  DecodeTarget target(image);
  if (!read(target)) return std::nullopt;
  return image;
}

}  // namespace velto::nodes::detail
