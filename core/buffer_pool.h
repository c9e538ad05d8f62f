#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/compute_context.h"
#include "core/image_buffer.h"

namespace velto::core {

class MemoryBudget;

// Hands out zeroed tiles and keeps released ones per channel count for reuse,
// within a byte cap that shrinks with the memory budget (limit / 16). Tiles
// past the cap go back to tile memory (core/tile_memory.h), which keeps their
// memory for the next fresh tile. All operations are thread-safe.
class BufferPool {
 public:
  static constexpr std::uint64_t kDefaultCapBytes = 268435456;  // 256 MiB

  explicit BufferPool(std::uint64_t capBytes = kDefaultCapBytes);
  // Detaches from the budget and frees every pooled tile. Tiles still out
  // are freed when their last holder releases them.
  ~BufferPool();
  BufferPool(BufferPool const&) = delete;
  BufferPool& operator=(BufferPool const&) = delete;

  // A tile of `channels` (0 to 4) with all samples 0 and no cached hash, whose
  // last release returns it to this pool. Throws std::invalid_argument for
  // another channel count and std::bad_alloc when memory runs out.
  std::shared_ptr<Tile> acquireTile(int channels);

  // `count` tiles as that many calls of acquireTile give them, in that order.
  // Tiles that need zeroing are zeroed together, on several threads when the
  // pool has a parallel loop and there are enough of them.
  std::vector<std::shared_ptr<Tile>> acquireTiles(int channels, std::size_t count);

  // `count` tiles for a writer that overwrites the samples it keeps: as
  // acquireTiles gives them, except that a tile whose memory held samples
  // before is not zeroed; clearUnwritten(i, tile) runs for it instead (i its
  // place in the batch) and clears the samples the writer leaves alone.
  // Memory never used before reads as zero and is left as it is.
  using ClearUnwritten = std::function<void(std::size_t index, Tile& tile)>;
  std::vector<std::shared_ptr<Tile>> acquireTilesForOverwrite(int channels, std::size_t count,
                                                              ClearUnwritten const& clearUnwritten);

  // One tile for a writer that overwrites the pixels of its first `rows` rows
  // and `columns` columns (its part of the image): the samples outside them
  // are 0, the others hold whatever the memory held.
  std::shared_ptr<Tile> acquireTileForOverwrite(int channels, int columns, int rows);

  // The loop acquireTiles zeroes large batches with; empty (the default):
  // zeroing runs on the calling thread. Whoever sets it clears it before the
  // loop's threads go away.
  void setParallelLoop(ParallelForFn loop);

  // Runs body over disjoint ranges covering [0, count) on that loop, or on the
  // calling thread when the pool has none: for helpers below the engine that
  // fill a batch of fresh tiles and have no loop of their own.
  void parallelFor(std::size_t count, std::function<void(std::size_t begin, std::size_t end)> const& body);

  // Replaces the pool's registration with the budget (category 4); null
  // detaches.
  void attachMemoryBudget(MemoryBudget* budget);

  // Frees pooled tiles, fewest channels first and most recently returned
  // first, until `bytes` are freed or none are left; returns the bytes freed.
  // This is what the budget calls. The large blocks kept for the next results
  // (core/large_blocks.h) go back too, uncounted; so they do when the pool
  // ends.
  std::size_t reclaim(std::size_t bytes);

  std::uint64_t capBytes() const noexcept;
  std::uint64_t outstandingBytes() const noexcept;
  std::uint64_t pooledBytes() const noexcept;

  struct State;

 private:
  // Without `clearUnwritten`, tiles that held samples are zeroed.
  std::vector<std::shared_ptr<Tile>> acquire(int channels, std::size_t count,
                                             std::optional<ClearUnwritten> const& clearUnwritten);

  std::shared_ptr<State> state_;
};

}  // namespace velto::core
