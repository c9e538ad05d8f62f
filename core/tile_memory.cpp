#include "core/tile_memory.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "core/image_buffer.h"
#include "platform/page_memory.h"

namespace velto::core {

namespace {
std::atomic<std::uint64_t> retentionBytes{kDefaultTileRetentionBytes};
}  // namespace

void setTileMemoryRetention(std::uint64_t bytes) noexcept { retentionBytes.store(bytes); }

#if VELTO_TILE_MEMORY_FROM_SLABS

namespace {

thread_local int tBatchDepth = 0;          // open TileFreeBatch scopes on this thread
thread_local bool tBatchDeferred = false;  // this thread's frees left pages for the batch's end

constexpr int kBlocksPerSlab = 8;
constexpr std::size_t kLargePage = platform::kLargePageBytes;
static_assert(kLargePage / kBlocksPerSlab == kTileBytesPerChannel, "a slab of c large pages holds eight tiles of c channels");

using Bits = unsigned;  // one bit per block (8) or per large page (at most 4)

// Eight blocks of `channels` * 256 KiB in `channels` large pages. A block of
// 3 channels may straddle two large pages.
struct Slab {
  char* base = nullptr;
  int channels = 0;
  Bits freeBlocks = 0xFF;
  Bits zeroBlocks = 0xFF;     // read as zero: never handed out, or their pages discarded since
  Bits lazyPages = 0;         // released lazily: the system may take them
  Bits pendingPages = 0;      // of those, not yet told to the system (a batch is open)
  Bits discardedPages = 0;    // given back: faulted in again when written
  Bits discardingPages = 0;   // of those, not yet given back (a batch is open)

  std::size_t bytes() const noexcept { return static_cast<std::size_t>(channels) * kLargePage; }
  std::size_t blockBytes() const noexcept { return static_cast<std::size_t>(channels) * kTileBytesPerChannel; }
  int blockAt(char const* p) const noexcept { return static_cast<int>(static_cast<std::size_t>(p - base) / blockBytes()); }
  char* pageStart(int page) const noexcept { return base + static_cast<std::size_t>(page) * kLargePage; }
  // In quarter pages (256 KiB): large page q spans [8q, 8q + 8), block b
  // spans [cb, cb + c).
  int firstPage(int block) const noexcept { return channels * block / kBlocksPerSlab; }
  int lastPage(int block) const noexcept { return (channels * block + channels - 1) / kBlocksPerSlab; }
  Bits blocksOnPage(int page) const noexcept {
    Bits bits = 0;
    for (int b = 0; b < kBlocksPerSlab; ++b) {
      if (channels * b < kBlocksPerSlab * (page + 1) && channels * (b + 1) > kBlocksPerSlab * page) bits |= 1u << b;
    }
    return bits;
  }
  bool pageFree(int page) const noexcept { return (freeBlocks & blocksOnPage(page)) == blocksOnPage(page); }
  bool blockDiscarded(int block) const noexcept {
    for (int q = firstPage(block); q <= lastPage(block); ++q) {
      if ((discardedPages & (1u << q)) == 0) return false;
    }
    return true;
  }
};

class TileMemory {
 public:
  TileBlock allocate(int channels) {
    std::lock_guard lock(mutex_);
    std::vector<char*>& free = free_[channels];
    if (free.empty()) grow(channels);
    char* p = free.back();
    free.pop_back();
    Slab& slab = slabOf(p);
    const int b = slab.blockAt(p);
    const Bits bit = 1u << b;
    const bool zeroed = (slab.zeroBlocks & bit) != 0;
    if (!zeroed) retainedBytes_ -= slab.blockBytes();
    slab.freeBlocks &= ~bit;
    slab.zeroBlocks &= ~bit;
    // Writing the block takes its large pages back from the system's reach.
    for (int q = slab.firstPage(b); q <= slab.lastPage(b); ++q) {
      const Bits page = 1u << q;
      // A page still to be given back goes now: the block may be handed out
      // as zeroed, and the new owner's writes must not be given back later.
      if ((slab.discardingPages & page) != 0) platform::discardLargePages(slab.pageStart(q), kLargePage);
      slab.discardingPages &= ~page;
      if ((slab.lazyPages & page) != 0) lazyBytes_ -= kLargePage;
      slab.lazyPages &= ~page;
      slab.pendingPages &= ~page;
      slab.discardedPages &= ~page;
    }
    usedBytes_ += slab.blockBytes();
    return {reinterpret_cast<float*>(p), zeroed};
  }

  void free(float* data, int channels) noexcept {
    char* p = reinterpret_cast<char*>(data);
    std::lock_guard lock(mutex_);
    Slab& slab = slabOf(p);
    const int b = slab.blockAt(p);
    slab.freeBlocks |= 1u << b;
    usedBytes_ -= slab.blockBytes();
    retainedBytes_ += slab.blockBytes();
    try {
      free_[channels].push_back(p);
    } catch (...) {
      // No room to remember the block: it stays unused until its slab goes.
    }
    // Advice under the lock: a block handed out again before it would lose
    // what its new owner wrote, were the system to take the page.
    const bool keep = retainedBytes_ <= retentionBytes.load(std::memory_order_relaxed);
    for (int q = slab.firstPage(b); q <= slab.lastPage(b); ++q) {
      const Bits page = 1u << q;
      if (!slab.pageFree(q) || (slab.discardedPages & page) != 0) continue;
      if (keep) {
        if ((slab.lazyPages & page) != 0) continue;
        release(slab, q, &Slab::pendingPages);
        slab.lazyPages |= page;
        lazyBytes_ += kLargePage;
      } else {
        release(slab, q, &Slab::discardingPages);
        if ((slab.lazyPages & page) != 0) lazyBytes_ -= kLargePage;
        slab.lazyPages &= ~page;
        slab.pendingPages &= ~page;
        slab.discardedPages |= page;
      }
    }
    if (keep) return;
    // Blocks whose pages all went back read as zero now and hold no memory.
    for (int n = 0; n < kBlocksPerSlab; ++n) {
      const Bits bit = 1u << n;
      if ((slab.freeBlocks & bit) == 0 || (slab.zeroBlocks & bit) != 0 || !slab.blockDiscarded(n)) continue;
      slab.zeroBlocks |= bit;
      retainedBytes_ -= slab.blockBytes();
    }
  }

  // Tells the system about the pages whose release waited for a batch's end,
  // each run of neighbouring pages released the same way in one call.
  void releasePending() noexcept {
    std::lock_guard lock(mutex_);
    std::sort(pending_.begin(), pending_.end());
    char* run = nullptr;
    std::size_t runBytes = 0;
    bool runLazy = false;
    auto finishRun = [&] {
      if (run == nullptr) return;
      if (runLazy) {
        platform::releaseLargePagesLazily(run, runBytes);
      } else {
        platform::discardLargePages(run, runBytes);
      }
    };
    for (char* start : pending_) {
      Slab& slab = slabOf(start);
      const Bits page = 1u << static_cast<int>(static_cast<std::size_t>(start - slab.base) / kLargePage);
      // Neither when handed out again, discarded instead, or listed twice.
      const bool lazy = (slab.pendingPages & page) != 0;
      if (!lazy && (slab.discardingPages & page) == 0) continue;
      slab.pendingPages &= ~page;
      slab.discardingPages &= ~page;
      if (run != nullptr && run + runBytes == start && runLazy == lazy) {
        runBytes += kLargePage;
        continue;
      }
      finishRun();
      run = start;
      runBytes = kLargePage;
      runLazy = lazy;
    }
    finishRun();
    pending_.clear();
  }

  TileMemoryUsage usage() {
    std::lock_guard lock(mutex_);
    return {mappedBytes_, usedBytes_, retainedBytes_, lazyBytes_, peakMappedBytes_};
  }

 private:
  // With the lock held: releases a wholly free page lazily (`waiting` is
  // pendingPages) or gives it back (discardingPages). Inside a batch the page
  // waits for the batch's end, marked in `waiting`. The advice stays under the
  // lock either way, so that a block handed out again is never released after
  // its new owner wrote it.
  void release(Slab& slab, int page, Bits Slab::*waiting) noexcept {
    char* const start = slab.pageStart(page);
    if (tBatchDepth > 0) {
      try {
        pending_.push_back(start);
        slab.*waiting |= 1u << page;
        tBatchDeferred = true;
        return;
      } catch (...) {
        // No room to remember it: release it now.
      }
    }
    if (waiting == &Slab::pendingPages) {
      platform::releaseLargePagesLazily(start, kLargePage);
    } else {
      platform::discardLargePages(start, kLargePage);
    }
  }

  Slab& slabOf(char const* p) noexcept {
    auto it = slabs_.upper_bound(reinterpret_cast<std::uintptr_t>(p));
    --it;  // p lies in a slab: there is one at or below it
    return it->second;
  }

  // Maps a new slab for `channels`, its blocks free with block 0 on top.
  void grow(int channels) {
    const std::size_t bytes = static_cast<std::size_t>(channels) * kLargePage;
    // Memory moving from one tile size to another must not add up: past the
    // high-water mark, free slabs of other sizes go back to the system first.
    if (mappedBytes_ + bytes > peakMappedBytes_) releaseFreeSlabs(channels, bytes);
    void* mapped = platform::mapLargePages(bytes);
    if (mapped == nullptr) {
      releaseFreeSlabs(channels, SIZE_MAX);
      mapped = platform::mapLargePages(bytes);
      if (mapped == nullptr) throw std::bad_alloc();
    }
    std::vector<char*>& free = free_[channels];
    try {
      free.reserve(free.size() + kBlocksPerSlab);
      Slab slab;
      slab.base = static_cast<char*>(mapped);
      slab.channels = channels;
      slabs_.emplace(reinterpret_cast<std::uintptr_t>(mapped), slab);
    } catch (...) {
      platform::unmapLargePages(mapped, bytes);
      throw;
    }
    for (int b = kBlocksPerSlab - 1; b >= 0; --b) {
      free.push_back(static_cast<char*>(mapped) + static_cast<std::size_t>(b) * bytes / kBlocksPerSlab);
    }
    mappedBytes_ += bytes;
    peakMappedBytes_ = std::max(peakMappedBytes_, mappedBytes_);
  }

  // Gives back wholly free slabs of other channel counts than `keep` until at
  // least `wanted` bytes went back or none is left.
  void releaseFreeSlabs(int keep, std::size_t wanted) noexcept {
    std::size_t released = 0;
    for (auto it = slabs_.begin(); it != slabs_.end() && released < wanted;) {
      Slab& slab = it->second;
      if (slab.channels == keep || slab.freeBlocks != 0xFF) {
        ++it;
        continue;
      }
      std::vector<char*>& free = free_[slab.channels];
      char* const from = slab.base;
      char* const to = slab.base + slab.bytes();
      std::erase_if(free, [&](char* p) { return p >= from && p < to; });
      std::erase_if(pending_, [&](char* p) { return p >= from && p < to; });
      retainedBytes_ -= static_cast<std::uint64_t>(kBlocksPerSlab - std::popcount(slab.zeroBlocks)) * slab.blockBytes();
      lazyBytes_ -= static_cast<std::uint64_t>(std::popcount(slab.lazyPages)) * kLargePage;
      mappedBytes_ -= slab.bytes();
      released += slab.bytes();
      platform::unmapLargePages(slab.base, slab.bytes());
      it = slabs_.erase(it);
    }
  }

  std::mutex mutex_;
  std::map<std::uintptr_t, Slab> slabs_;  // by base address
  std::vector<char*> free_[5];            // free blocks per channel count, last freed on top
  std::vector<char*> pending_;            // large pages waiting for a batch's end, maybe stale
  std::uint64_t mappedBytes_ = 0;
  std::uint64_t usedBytes_ = 0;
  std::uint64_t retainedBytes_ = 0;
  std::uint64_t lazyBytes_ = 0;
  std::uint64_t peakMappedBytes_ = 0;
};

// Never destroyed: tiles may be freed while static objects are torn down.
TileMemory& tileMemory() {
  static TileMemory* memory = new TileMemory;
  return *memory;
}

}  // namespace

TileBlock allocateTileBlock(int channels) { return tileMemory().allocate(channels); }

void freeTileBlock(float* data, int channels) noexcept {
  if (data != nullptr) tileMemory().free(data, channels);
}

TileMemoryUsage tileMemoryUsage() { return tileMemory().usage(); }

TileFreeBatch::TileFreeBatch() noexcept { ++tBatchDepth; }

TileFreeBatch::~TileFreeBatch() {
  if (--tBatchDepth != 0 || !tBatchDeferred) return;
  tBatchDeferred = false;
  tileMemory().releasePending();
}

#else

// Each block from the heap, so that AddressSanitizer guards its ends.
TileBlock allocateTileBlock(int channels) {
  void* data = std::aligned_alloc(64, static_cast<std::size_t>(channels) * kTileBytesPerChannel);
  if (data == nullptr) throw std::bad_alloc();
  return {static_cast<float*>(data), false};
}

void freeTileBlock(float* data, int) noexcept { std::free(data); }

TileMemoryUsage tileMemoryUsage() { return {}; }

TileFreeBatch::TileFreeBatch() noexcept = default;
TileFreeBatch::~TileFreeBatch() = default;

#endif

}  // namespace velto::core
