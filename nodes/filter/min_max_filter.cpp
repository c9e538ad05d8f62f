#include "nodes/filter/min_max_filter.h"

#include "core/dense_image.h"
#include "core/tile_loop.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <limits>
#include <type_traits>

namespace velto::nodes::detail {

namespace {

// Columns the vertical pass walks together: each output row of a strip reads
// one short run of each window row, so the window's rows stay in the first
// cache level while the strip moves down, instead of one sample per full-row
// stride.
constexpr std::size_t kStripSamples = 256;

// Whether width × height × channels samples fit in `available`, without
// overflowing on the way.
bool fitsIn(int width, int height, int channels, std::size_t available) {
  if (width < 1 || height < 1 || channels < 1) return false;
  const std::size_t perRow = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  return static_cast<std::size_t>(height) <= available / perRow;
}

// out[j] = the running extremum of lines[0][j], lines[1][j], … lines[n − 1][j]
// in that order, for j in [0, count). The first line is read once: the
// compiler cannot tell that the stores to out leave `lines` alone.
template <bool IsMax>
void foldLines(const float* const* lines, std::size_t n, float* out, std::size_t count) {
  const float* const first = lines[0];
  std::size_t j = 0;
  for (; j + 4 * kLanes <= count; j += 4 * kLanes) {
    const float* p = first + j;
    Lanes a0 = loadLanes(p), a1 = loadLanes(p + 8), a2 = loadLanes(p + 16), a3 = loadLanes(p + 24);
    for (std::size_t k = 1; k < n; ++k) {
      const float* q = lines[k] + j;
      a0 = keepExtremum<IsMax>(a0, loadLanes(q));
      a1 = keepExtremum<IsMax>(a1, loadLanes(q + 8));
      a2 = keepExtremum<IsMax>(a2, loadLanes(q + 16));
      a3 = keepExtremum<IsMax>(a3, loadLanes(q + 24));
    }
    storeLanes(out + j, a0);
    storeLanes(out + j + 8, a1);
    storeLanes(out + j + 16, a2);
    storeLanes(out + j + 24, a3);
  }
  for (; j + kLanes <= count; j += kLanes) {
    Lanes a = loadLanes(first + j);
    for (std::size_t k = 1; k < n; ++k) a = keepExtremum<IsMax>(a, loadLanes(lines[k] + j));
    storeLanes(out + j, a);
  }
  for (; j < count; ++j) {
    float a = first[j];
    for (std::size_t k = 1; k < n; ++k) a = keepExtremum<IsMax>(a, lines[k][j]);
    out[j] = a;
  }
}

// A radius past the last position of a line gives the same windows (and the
// same first sample) as one reaching exactly to it.
int lineRadius(int radius, int length) { return std::clamp(radius, 0, std::max(length - 1, 0)); }

template <bool IsMax>
void rowRange(const RowSource& source, float* dst, int radius, std::size_t begin, std::size_t end) {
  const std::size_t ch = static_cast<std::size_t>(source.channels);
  const std::size_t r = static_cast<std::size_t>(radius);
  const std::size_t rowSamples = static_cast<std::size_t>(source.width) * ch;
  std::vector<float> padded((static_cast<std::size_t>(source.width) + 2 * r) * ch);
  std::vector<const float*> lines(2 * r + 1);
  for (std::size_t t = 0; t < lines.size(); ++t) lines[t] = padded.data() + t * ch;
  for (std::size_t y = begin; y < end; ++y) {
    readPaddedRow(source, static_cast<int>(y), radius, padded.data());
    foldLines<IsMax>(lines.data(), lines.size(), dst + y * rowSamples, rowSamples);
  }
}

template <bool IsMax>
void stripRange(const float* src, float* dst, int width, int height, int channels, int radius, std::size_t begin,
                std::size_t end) {
  const std::size_t rowSamples = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  std::vector<const float*> lines(2 * static_cast<std::size_t>(radius) + 1);
  for (std::size_t s = begin; s < end; ++s) {
    const std::size_t first = s * kStripSamples;
    const std::size_t count = std::min(kStripSamples, rowSamples - first);
    for (int y = 0; y < height; ++y) {
      for (std::size_t t = 0; t < lines.size(); ++t) {
        const int row = std::clamp(y - radius + static_cast<int>(t), 0, height - 1);
        lines[t] = src + static_cast<std::size_t>(row) * rowSamples + first;
      }
      foldLines<IsMax>(lines.data(), lines.size(), dst + static_cast<std::size_t>(y) * rowSamples + first, count);
    }
  }
}

// The square filter of one block of pixels [x0, x0 + columns) × [y0, y0 +
// rows): each needed source row is filtered along x once into a ring of the
// 2 rv + 1 rows a window spans, and the ring's rows are folded down into the
// block's rows of dst (rows `stride` samples apart). The same samples meet
// in the same order as in the row pass followed by the column pass, without
// an image-sized array between them.
template <bool IsMax>
class SquareBlock {
 public:
  SquareBlock(const RowSource& source, int height, int rh, int rv, int columns)
      : source_(source),
        height_(height),
        rh_(rh),
        rv_(rv),
        blockSamples_(static_cast<std::size_t>(columns) * static_cast<std::size_t>(source.channels)),
        segment_((static_cast<std::size_t>(columns) + 2 * static_cast<std::size_t>(rh)) *
                 static_cast<std::size_t>(source.channels)),
        rowLines_(2 * static_cast<std::size_t>(rh) + 1),
        ring_(static_cast<std::size_t>(2 * rv + 1) * blockSamples_),
        ringRow_(static_cast<std::size_t>(2 * rv + 1), -1),
        columnLines_(2 * static_cast<std::size_t>(rv) + 1) {
    for (std::size_t t = 0; t < rowLines_.size(); ++t) {
      rowLines_[t] = segment_.data() + t * static_cast<std::size_t>(source.channels);
    }
  }

  // The block at (x0, y0); columns at most the constructor's.
  void run(int x0, int y0, int columns, int rows, float* dst, std::size_t stride) {
    const std::size_t count = static_cast<std::size_t>(columns) * static_cast<std::size_t>(source_.channels);
    std::fill(ringRow_.begin(), ringRow_.end(), -1);
    const int slots = static_cast<int>(ringRow_.size());
    for (int y = y0; y < y0 + rows; ++y) {
      for (std::size_t t = 0; t < columnLines_.size(); ++t) {
        // Rows of one window are at most 2 rv apart, so no two share a slot.
        const int row = std::clamp(y - rv_ + static_cast<int>(t), 0, height_ - 1);
        const auto slot = static_cast<std::size_t>(row % slots);
        float* filtered = ring_.data() + slot * blockSamples_;
        if (ringRow_[slot] != row) {
          readPaddedSegment(source_, row, x0, columns, rh_, segment_.data());
          foldLines<IsMax>(rowLines_.data(), rowLines_.size(), filtered, count);
          ringRow_[slot] = row;
        }
        columnLines_[t] = filtered;
      }
      foldLines<IsMax>(columnLines_.data(), columnLines_.size(), dst + static_cast<std::size_t>(y - y0) * stride,
                       count);
    }
  }

 private:
  const RowSource& source_;
  int height_;
  int rh_;
  int rv_;
  std::size_t blockSamples_;
  std::vector<float> segment_;  // the padded source samples of one row
  std::vector<const float*> rowLines_;  // the window's positions in segment_
  std::vector<float> ring_;  // filtered rows, one a slot
  std::vector<int> ringRow_;  // the row each slot holds, −1 for none
  std::vector<const float*> columnLines_;  // the window's rows in ring_
};

// Samples a block row holds: the ring of a block stays within the second
// cache level up to radius 16 or so.
constexpr std::size_t kBlockSamples = 1024;

// Pixel columns of a block for `channels` channels.
int blockColumns(int channels) {
  return static_cast<int>(std::max<std::size_t>(kBlockSamples / static_cast<std::size_t>(channels), 1));
}

// Rows of a block: 256, halved down to 32 while the image has fewer than 64
// blocks, so small images still spread over the workers, but not below four
// times the vertical radius rv: each block filters 2 rv rows beyond its own.
int blockRows(std::size_t across, int height, int rv) {
  int rows = core::kTileSize;
  const auto down = [&](int r) {
    return (static_cast<std::size_t>(height) + static_cast<std::size_t>(r) - 1) / static_cast<std::size_t>(r);
  };
  while (rows > 32 && rows / 2 >= 4 * rv && across * down(rows) < 64) rows /= 2;
  return rows;
}

template <bool IsMax>
void discRange(const RowSource& source, float* dst, int height, const std::vector<std::pair<int, int>>& offsets,
               std::size_t begin, std::size_t end) {
  int padX = 0;
  int spanY = 0;
  for (const auto& [dx, dy] : offsets) {
    padX = std::max(padX, std::abs(dx));
    spanY = std::max(spanY, std::abs(dy));
  }
  const std::size_t ch = static_cast<std::size_t>(source.channels);
  const std::size_t rowSamples = static_cast<std::size_t>(source.width) * ch;
  PaddedRowRing ring(source, height, padX, spanY);
  std::vector<const float*> lines(offsets.size());
  for (std::size_t y = begin; y < end; ++y) {
    for (std::size_t k = 0; k < offsets.size(); ++k) {
      const auto [dx, dy] = offsets[k];
      lines[k] = ring.row(static_cast<int>(y) + dy) + static_cast<std::size_t>(dx + padX) * ch;
    }
    foldLines<IsMax>(lines.data(), lines.size(), dst + y * rowSamples, rowSamples);
  }
}

}  // namespace

void minMaxRows(runtime::EvalContext& ctx, const RowSource& source, float* dst, int height, int radius,
                MinMax mode) {
  const int r = lineRadius(radius, source.width);
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    if (mode == MinMax::Min) {
      rowRange<false>(source, dst, r, begin, end);
    } else {
      rowRange<true>(source, dst, r, begin, end);
    }
  });
}

void minMaxColumns(runtime::EvalContext& ctx, const float* src, float* dst, int width, int height, int channels,
                   int radius, MinMax mode) {
  const int r = lineRadius(radius, height);
  const std::size_t rowSamples = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  const std::size_t strips = (rowSamples + kStripSamples - 1) / kStripSamples;
  ctx.parallelFor(strips, [&](std::size_t begin, std::size_t end) {
    if (mode == MinMax::Min) {
      stripRange<false>(src, dst, width, height, channels, r, begin, end);
    } else {
      stripRange<true>(src, dst, width, height, channels, r, begin, end);
    }
  });
}

namespace {

// The blocks of `source` as `across` columns of `columns` pixels and bands of
// `rows` rows, run over the context's workers: place(block, x0, y0, columns,
// rows) gives where the block's first sample goes and how many samples apart
// its rows lie, and finish(x0, y0, columns, rows) runs after it is written.
// With zeroSkipped, the blocks a cancelled loop left out are written as
// zeros, for a result whose samples were left unwritten.
template <bool IsMax, class Place, class Finish>
void squareBlocks(runtime::EvalContext& ctx, const RowSource& source, int height, int radius, int columns, int rows,
                  const Place& place, const Finish& finish, bool zeroSkipped = false) {
  const int rh = lineRadius(radius, source.width);
  const int rv = lineRadius(radius, height);
  const auto across = static_cast<std::size_t>((source.width + columns - 1) / columns);
  const auto down = static_cast<std::size_t>((height + rows - 1) / rows);
  const auto each = [&](std::size_t begin, std::size_t end, const auto& write) {
    for (std::size_t b = begin; b < end; ++b) {
      const int x0 = static_cast<int>(b % across) * columns;
      const int y0 = static_cast<int>(b / across) * rows;
      const int w = std::min(columns, source.width - x0);
      const int h = std::min(rows, height - y0);
      const auto [dst, stride] = place(x0, y0);
      write(x0, y0, w, h, dst, stride);
    }
  };
  const auto body = [&](std::size_t begin, std::size_t end) {
    SquareBlock<IsMax> block(source, height, rh, rv, columns);
    each(begin, end, [&](int x0, int y0, int w, int h, float* dst, std::size_t stride) {
      block.run(x0, y0, w, h, dst, stride);
      finish(x0, y0, w, h);
    });
  };
  if (!zeroSkipped) {
    ctx.parallelFor(across * down, body);
    return;
  }
  parallelForEveryRange(ctx, across * down, body, [&](std::size_t begin, std::size_t end) {
    each(begin, end, [&](int, int, int w, int h, float* dst, std::size_t stride) {
      const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(source.channels);
      for (int y = 0; y < h; ++y) std::fill_n(dst + static_cast<std::size_t>(y) * stride, count, 0.0f);
    });
  });
}

// minMaxSquare, with the blocks a cancelled loop left out zeroed when
// zeroSkipped.
void squareInto(runtime::EvalContext& ctx, const RowSource& source, float* dst, int height, int radius, MinMax mode,
                bool zeroSkipped) {
  const int columns = blockColumns(source.channels);
  const int rows =
      blockRows(static_cast<std::size_t>((source.width + columns - 1) / columns), height, lineRadius(radius, height));
  const std::size_t stride = static_cast<std::size_t>(source.width) * static_cast<std::size_t>(source.channels);
  const auto place = [&](int x0, int y0) {
    return std::pair{dst + static_cast<std::size_t>(y0) * stride +
                         static_cast<std::size_t>(x0) * static_cast<std::size_t>(source.channels),
                     stride};
  };
  const auto finish = [](int, int, int, int) {};
  if (mode == MinMax::Min) {
    squareBlocks<false>(ctx, source, height, radius, columns, rows, place, finish, zeroSkipped);
  } else {
    squareBlocks<true>(ctx, source, height, radius, columns, rows, place, finish, zeroSkipped);
  }
}

}  // namespace

void minMaxSquare(runtime::EvalContext& ctx, const RowSource& source, float* dst, int height, int radius,
                  MinMax mode) {
  squareInto(ctx, source, dst, height, radius, mode, false);
}

void minMaxSquareTiles(runtime::EvalContext& ctx, const RowSource& source, core::ImageBuffer& out, int radius,
                       MinMax mode, const core::ImageBuffer* alphaFrom) {
  const int across = out.tilesAcross();
  const int height = out.desc.height;
  // Bands of a tile may run on different workers: the tiles are made
  // writable here, once.
  std::vector<float*> tiles;
  tiles.reserve(out.tiles.size());
  for (int ty = 0; ty < out.tilesDown(); ++ty) {
    for (int tx = 0; tx < across; ++tx) tiles.push_back(out.mutableTile(tx, ty)->mutableData());
  }
  const std::size_t ch = static_cast<std::size_t>(source.channels);
  const int rows = blockRows(static_cast<std::size_t>(across), height, lineRadius(radius, height));
  const auto tileOf = [&](int x0, int y0) {
    return static_cast<std::size_t>(y0 / core::kTileSize) * static_cast<std::size_t>(across) +
           static_cast<std::size_t>(x0 / core::kTileSize);
  };
  const auto place = [&](int x0, int y0) {
    return std::pair{tiles[tileOf(x0, y0)] + tileOffset(0, y0 % core::kTileSize, source.channels),
                     core::kTileSize * ch};
  };
  // A cancelled run's loop skips ranges: the tiles with a band it did not
  // reach are zeroed afterwards, as tiles taken zeroed would read.
  const int bands = core::kTileSize / rows;
  const std::unique_ptr<bool[]> bandDone(new bool[tiles.size() * static_cast<std::size_t>(bands)]());
  const auto finish = [&](int x0, int y0, int columns, int bandRows) {
    const std::size_t t = tileOf(x0, y0);
    bandDone[t * static_cast<std::size_t>(bands) + static_cast<std::size_t>(y0 % core::kTileSize / rows)] = true;
    if (alphaFrom == nullptr || ch != 4) return;
    const float* from = alphaFrom->tiles[t]->data;
    float* to = tiles[t];
    for (int y = y0 % core::kTileSize; y < y0 % core::kTileSize + bandRows; ++y) {
      const std::size_t row = tileOffset(0, y, 4);
      for (std::size_t i = 0; i < static_cast<std::size_t>(columns); ++i) to[row + i * 4 + 3] = from[row + i * 4 + 3];
    }
  };
  if (mode == MinMax::Min) {
    squareBlocks<false>(ctx, source, height, radius, core::kTileSize, rows, place, finish);
  } else {
    squareBlocks<true>(ctx, source, height, radius, core::kTileSize, rows, place, finish);
  }
  const std::unique_ptr<bool[]> reached(new bool[tiles.size()]());
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    const int y0 = static_cast<int>(t / static_cast<std::size_t>(across)) * core::kTileSize;
    // Bands past the image's last row are never run and count as reached.
    const int tileBands = (std::min(core::kTileSize, height - y0) + rows - 1) / rows;
    reached[t] = std::all_of(bandDone.get() + t * static_cast<std::size_t>(bands),
                             bandDone.get() + t * static_cast<std::size_t>(bands) + static_cast<std::size_t>(tileBands),
                             [](bool done) { return done; });
  }
  zeroTilesNotReached(out, reached.get());
}

void minMaxDisc(runtime::EvalContext& ctx, const RowSource& source, float* dst, int height,
                const std::vector<std::pair<int, int>>& offsets, MinMax mode) {
  if (offsets.empty()) return;
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    if (mode == MinMax::Min) {
      discRange<false>(source, dst, height, offsets, begin, end);
    } else {
      discRange<true>(source, dst, height, offsets, begin, end);
    }
  });
}

void squareMinMaxPass(runtime::EvalContext& ctx, const std::vector<float>& src, std::vector<float>& dst,
                      int width, int height, int channels, int radius, bool horizontal, MinMax mode) {
  if (!fitsIn(width, height, channels, std::min(src.size(), dst.size()))) return;
  if (horizontal) {
    const RowSource source{nullptr, src.data(), width, channels};
    minMaxRows(ctx, source, dst.data(), height, radius, mode);
  } else {
    minMaxColumns(ctx, src.data(), dst.data(), width, height, channels, radius, mode);
  }
}

template <typename Samples>
Samples squareMinMaxFilter(runtime::EvalContext& ctx, const std::vector<float>& src, int width, int height,
                           int channels, int radius, MinMax mode) {
  const RowSource source{nullptr, src.data(), width, channels};
  if constexpr (std::is_same_v<Samples, std::vector<float>>) {
    // Image-sized arrays come mapped and zeroed at once, not page by page
    // inside the parallel passes.
    std::vector<float> result = freshSampleVector(src.size());
    if (!fitsIn(width, height, channels, src.size())) return result;
    minMaxSquare(ctx, source, result.data(), height, radius, mode);
    return result;
  } else {
    // The blocks write every sample of the image into memory left unwritten,
    // its pages mapped on the workers; the zeros past the image and those of
    // blocks a cancelled loop left out are written apart.
    if (!fitsIn(width, height, channels, src.size())) return Samples(src.size(), 0.0f);
    Samples result = core::freshUninitVector<float>(src.size(), workerPages(ctx));
    const std::size_t inside =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(channels);
    std::fill(result.begin() + static_cast<std::ptrdiff_t>(inside), result.end(), 0.0f);
    squareInto(ctx, source, result.data(), height, radius, mode, true);
    return result;
  }
}

template std::vector<float> squareMinMaxFilter(runtime::EvalContext&, const std::vector<float>&, int, int, int, int,
                                               MinMax);
template core::UninitVector<float> squareMinMaxFilter(runtime::EvalContext&, const std::vector<float>&, int, int,
                                                      int, int, MinMax);

std::vector<std::pair<int, int>> discOffsets(int radius) {
  const int r = std::max(radius, 0);
  std::vector<std::pair<int, int>> offsets;
  const long long r2 = static_cast<long long>(r) * r;
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      if (static_cast<long long>(dx) * dx + static_cast<long long>(dy) * dy <= r2) offsets.emplace_back(dx, dy);
    }
  }
  return offsets;
}

void circleMinMaxPass(runtime::EvalContext& ctx, const std::vector<float>& src, std::vector<float>& dst,
                      int width, int height, int channels, const std::vector<std::pair<int, int>>& offsets,
                      MinMax mode) {
  if (!fitsIn(width, height, channels, std::min(src.size(), dst.size()))) return;
  minMaxDisc(ctx, RowSource{nullptr, src.data(), width, channels}, dst.data(), height, offsets, mode);
}

std::vector<float> minMaxFilter(runtime::EvalContext& ctx, const std::vector<float>& src, int width, int height,
                                int channels, int radius, long long shape, MinMax mode) {
  if (shape != 1) return squareMinMaxFilter(ctx, src, width, height, channels, radius, mode);
  std::vector<float> result = freshSampleVector(src.size());
  circleMinMaxPass(ctx, src, result, width, height, channels, discOffsets(std::min(radius, width + height)), mode);
  return result;
}

}  // namespace velto::nodes::detail
