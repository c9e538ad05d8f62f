#pragma once

// The parallel loop over the tiles of an output image that every tile writer
// shares: tile t is column t mod tilesAcross and row t div tilesAcross.

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <memory>
#include <type_traits>

#include "core/compute_context.h"
#include "core/image_buffer.h"

namespace velto::nodes::detail {

// One output tile as the loop body sees it. Samples of pixel (x, y) of the
// tile (x < columns, y < rows) start at ((y * 256) + x) * channels in `out`
// and in every same-sized source tile of the same `index`.
struct TileSpan {
  std::size_t index = 0;  // ty * tilesAcross + tx, also the source tile's index
  int tx = 0;
  int ty = 0;
  int x0 = 0;  // image position of the tile's first pixel
  int y0 = 0;
  int columns = 0;  // pixels inside the image, 1 to 256
  int rows = 0;
  float* out = nullptr;  // the output tile's samples
};

// Element offset of pixel (x, y) inside a tile of `channels` channels.
inline std::size_t tileOffset(int x, int y, int channels) {
  return (static_cast<std::size_t>(y) * core::kTileSize + static_cast<std::size_t>(x)) *
         static_cast<std::size_t>(channels);
}

// Calls body(std::integral_constant<int, K>()) with K = count, so a loop
// written inside the body is compiled once per count with the count as a
// constant: the inner loop over a pixel's samples unrolls and the row
// vectorises. A count outside 0 to 4 calls nothing.
template <class Body>
void withChannelCount(int count, Body&& body) {
  switch (count) {
    case 0: body(std::integral_constant<int, 0>()); break;
    case 1: body(std::integral_constant<int, 1>()); break;
    case 2: body(std::integral_constant<int, 2>()); break;
    case 3: body(std::integral_constant<int, 3>()); break;
    case 4: body(std::integral_constant<int, 4>()); break;
    default: break;
  }
}

// Sets every sample of each tile of `out` whose entry in `reached` (one per
// tile, row-major) is false to 0. Once a run is cancelled, its parallel loop
// skips the ranges it has not begun: a writer zeroes the tiles of those ranges
// this way, as tiles taken zeroed would read, instead of handing on what tiles
// taken without the zero fill (or an input written over in place) held before.
inline void zeroTilesNotReached(core::ImageBuffer& out, const bool* reached) {
  const auto across = static_cast<std::size_t>(out.tilesAcross());
  const std::size_t count = std::min(out.tiles.size(), across * static_cast<std::size_t>(out.tilesDown()));
  for (std::size_t t = 0; t < count; ++t) {
    if (reached[t] || !out.tiles[t]) continue;
    core::Tile* tile = out.mutableTile(static_cast<int>(t % across), static_cast<int>(t / across));
    float* data = tile->mutableData();
    if (data != nullptr) std::fill(data, data + tile->sampleCount(), 0.0f);
  }
}

// Hands the indices [0, count) of one parallel loop to its ranges one at a
// time, so the loop's threads run out of work within one index of each other
// instead of up to a whole range apart (the loop cuts its work into a few
// ranges per thread, and while the last ranges run the other threads wait).
// While some range has yet to begin, a range takes as many indices as it
// covers, so a loop that skips the ranges it has not begun (a cancelled run)
// leaves their share untaken; once every range has begun, each takes indices
// until none is left. Every index is taken at most once, and each of them
// when every range begins: a range stops early only after taking its own
// share, and the shares add up to the count.
class IndexDealer {
 public:
  explicit IndexDealer(std::size_t count) : count_(count) {}

  // take(i) for every index dealt to a range of `length` indices.
  template <class Take>
  void deal(std::size_t length, const Take& take) {
    begun_.fetch_add(length, std::memory_order_relaxed);
    for (std::size_t taken = 0;; ++taken) {
      if (taken >= length && begun_.load(std::memory_order_relaxed) < count_) return;
      const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= count_) return;
      take(i);
    }
  }

 private:
  const std::size_t count_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> begun_{0};
};

// The span of tile t of `out` (tilesAcross() = across), made writable with
// its cached hash cleared.
inline TileSpan outputTileSpan(core::ImageBuffer& out, std::size_t t, int across) {
  TileSpan span;
  span.index = t;
  span.ty = static_cast<int>(t / static_cast<std::size_t>(across));
  span.tx = static_cast<int>(t - static_cast<std::size_t>(span.ty) * static_cast<std::size_t>(across));
  span.x0 = span.tx * core::kTileSize;
  span.y0 = span.ty * core::kTileSize;
  span.columns = std::min(core::kTileSize, out.desc.width - span.x0);
  span.rows = std::min(core::kTileSize, out.desc.height - span.y0);
  span.out = out.mutableTile(span.tx, span.ty)->mutableData();
  return span;
}

// Runs body(TileSpan const&) once per tile of `out`, tiles spread over the
// context's workers. Each tile is made writable and its cached hash cleared
// before the body writes it; tiles outside the image (none for a well-formed
// image) are skipped. Samples beyond the image edge keep the pool's zeros.
// Tiles a cancelled run's loop skipped are zeroed (zeroTilesNotReached), so
// the body may overwrite tiles whose samples it does not zero.
// (The constraint keeps the five-argument form of core/dense_image.h apart.)
template <class Body>
  requires std::invocable<Body&, const TileSpan&>
void forEachOutputTile(core::ComputeContext& ctx, core::ImageBuffer& out, Body&& body) {
  const int across = out.tilesAcross();
  const auto count = static_cast<std::size_t>(across) * static_cast<std::size_t>(out.tilesDown());
  const std::unique_ptr<bool[]> reached(new bool[count]());
  ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
    std::fill(reached.get() + begin, reached.get() + end, true);
    for (std::size_t t = begin; t < end; ++t) {
      const TileSpan span = outputTileSpan(out, t, across);
      if (span.columns > 0 && span.rows > 0) body(span);
    }
  });
  zeroTilesNotReached(out, reached.get());
}

// forEachOutputTile with the tiles dealt to the loop's ranges one at a time
// (IndexDealer), so the threads finish within a tile of each other. For
// bodies that compute much per tile: where the body's time is the memory's,
// a range's neighbouring tiles (which share the system's large pages) are
// worth more than the even end.
template <class Body>
  requires std::invocable<Body&, const TileSpan&>
void forEachOutputTileDealt(core::ComputeContext& ctx, core::ImageBuffer& out, Body&& body) {
  const int across = out.tilesAcross();
  const auto count = static_cast<std::size_t>(across) * static_cast<std::size_t>(out.tilesDown());
  const std::unique_ptr<bool[]> reached(new bool[count]());
  IndexDealer dealer(count);
  ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
    dealer.deal(end - begin, [&](std::size_t t) {
      reached[t] = true;
      const TileSpan span = outputTileSpan(out, t, across);
      if (span.columns > 0 && span.rows > 0) body(span);
    });
  });
  zeroTilesNotReached(out, reached.get());
}

}  // namespace velto::nodes::detail
