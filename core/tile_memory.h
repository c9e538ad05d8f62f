#pragma once

#include <cstdint>

// Under AddressSanitizer every block comes from the heap instead, so that the
// sanitizer still sees a tile's ends.
#if defined(__SANITIZE_ADDRESS__)
#define VELTO_TILE_MEMORY_FROM_SLABS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTO_TILE_MEMORY_FROM_SLABS 0
#endif
#endif
#ifndef VELTO_TILE_MEMORY_FROM_SLABS
#define VELTO_TILE_MEMORY_FROM_SLABS 1
#endif

namespace velto::core {

// Where the samples of tiles live. Blocks for tiles of one channel count are
// carved eight at a time from slabs of large pages. A freed block is kept for
// the next tile of its size instead of going back to the system, so a fresh
// tile costs neither a system call nor page faults; a large page whose blocks
// are all free is released lazily (the system takes it only when memory runs
// short). Free memory beyond the retention limit goes back to the system at
// once, and a free slab goes back whole when memory moves to another tile
// size. Thread-safe; blocks may be freed on any thread.

struct TileBlock {
  float* data = nullptr;
  bool zeroed = false;  // every byte is 0 (memory never handed out before)
};

// A block for the samples of a tile of `channels` (1 to 4): channels * 262,144
// bytes, aligned to 64 bytes at least. Throws std::bad_alloc when the system
// gives no more memory.
TileBlock allocateTileBlock(int channels);

// Takes back a block from allocateTileBlock of the same channel count.
void freeTileBlock(float* data, int channels) noexcept;

// While one lives on a thread, the large pages that its frees leave wholly
// free are released lazily together when the outermost one ends, neighbouring
// pages in one call: each call interrupts every processor running a thread of
// this process, and an image frees hundreds of pages at once. A block handed
// out again before then is simply not released. May nest.
class TileFreeBatch {
 public:
  TileFreeBatch() noexcept;
  ~TileFreeBatch();
  TileFreeBatch(TileFreeBatch const&) = delete;
  TileFreeBatch& operator=(TileFreeBatch const&) = delete;
};

// How much free memory tile memory keeps for fresh tiles at most; the rest
// goes back to the system.
inline constexpr std::uint64_t kDefaultTileRetentionBytes = 268435456;  // 256 MiB

// Changes the retention limit (for tests, and for a program that processes
// one picture and ends); takes effect with the next free.
void setTileMemoryRetention(std::uint64_t bytes) noexcept;

struct TileMemoryUsage {
  std::uint64_t mappedBytes = 0;           // address space held from the system
  std::uint64_t usedBytes = 0;             // in blocks handed out
  std::uint64_t retainedBytes = 0;         // in free blocks that still hold memory
  std::uint64_t lazilyReleasedBytes = 0;   // free large pages left for the system to take
  std::uint64_t peakMappedBytes = 0;       // the most address space ever held at once
};

// All 0 when blocks come from the heap (VELTO_TILE_MEMORY_FROM_SLABS 0).
TileMemoryUsage tileMemoryUsage();

}  // namespace velto::core
