#pragma once

// Pieces the window filters of this family share: eight-float vectors, the
// compare-and-keep step of running extrema, and rows padded with their edge
// samples so a window never needs a clamp inside the inner loop.

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "core/image_buffer.h"
#include "core/lanes.h"

namespace velto::nodes::detail {

using Lanes = float __attribute__((vector_size(32)));  // 8 samples
inline constexpr std::size_t kLanes = 8;
using core::loadLanes;
using core::storeLanes;

// The running extremum's step: s replaces v only when strictly smaller (Min)
// or strictly larger (Max), lane by lane, so a NaN never replaces a number
// and a NaN running value stays.
template <bool IsMax, class T>
inline T keepExtremum(T v, T s) {
  if constexpr (IsMax) {
    return v < s ? s : v;
  } else {
    return s < v ? s : v;
  }
}

// An image-sized working array, zeroed: mapped at once and touched in order
// rather than page by page inside the parallel passes. Throws std::bad_alloc.
std::unique_ptr<float[]> passArray(std::size_t count);

// Where rows come from: a dense interleaved array of the image's full width
// or the tiles of an image.
struct RowSource {
  const core::ImageBuffer* image = nullptr;
  const float* dense = nullptr;
  int width = 0;
  int channels = 0;

  // Copies the width × channels samples of row y to `into`.
  void read(int y, float* into) const;
};

// Fills `padded`, which holds (width + 2 pad) × channels samples, with row y
// of `source` starting at pixel `pad`, and repeats its first and last pixel
// pad times before and after it.
void readPaddedRow(const RowSource& source, int y, int pad, float* padded);

// Fills `into`, which holds (columns + 2 pad) × channels samples, with the
// pixels x0 − pad … x0 + columns + pad − 1 of row y of `source`, each pixel
// outside the row repeating its nearest edge pixel: the part of a padded row
// that a block of columns [x0, x0 + columns) reads. The block lies inside the
// row: 0 ≤ x0, 1 ≤ columns and x0 + columns ≤ width.
void readPaddedSegment(const RowSource& source, int y, int x0, int columns, int pad, float* into);

// The padded rows a window filter's rows need, kept in a ring: a window that
// spans rows y − span … y + span (clamped to the image) finds each of them
// read and padded once while the filter moves down.
class PaddedRowRing {
 public:
  PaddedRowRing(const RowSource& source, int height, int pad, int span);

  // Padded row clamp(y, 0, height − 1); its pixel 0 sits `pad` pixels in.
  const float* row(int y);

 private:
  const RowSource& source_;
  int height_;
  int pad_;
  int slots_;
  std::size_t rowSamples_;
  std::vector<float> rows_;
  std::vector<int> slotRow_;
};

// Writes whole image rows into the tiles of an image whose tiles are its own
// (fresh from the pool); rows of one tile may be written from different
// threads, each to its own samples.
class TileRowWriter {
 public:
  explicit TileRowWriter(core::ImageBuffer& image);
  void write(int y, const float* row) const;

 private:
  int width_;
  int channels_;
  int tilesAcross_;
  std::vector<float*> tiles_;
};

}  // namespace velto::nodes::detail
