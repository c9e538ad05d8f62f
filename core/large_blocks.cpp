#include "core/large_blocks.h"

#include <array>
#include <mutex>
#include <new>

#include "platform/page_memory.h"

namespace velto::core {

namespace {

static_assert(kLargeBlockPageBytes % platform::kSmallPageBytes == 0);

struct Block {
  void* data = nullptr;
  std::size_t size = 0;
};

struct Kept {
  std::mutex mutex;
  std::array<Block, kKeptLargeBlocks> blocks{};  // the first `count` in use, oldest first
  std::size_t count = 0;
  std::size_t bytes = 0;

  // Moves every kept block into `out` (room for kKeptLargeBlocks); with the
  // mutex held. The blocks are unmapped after it is dropped.
  std::size_t takeAll(std::array<Block, kKeptLargeBlocks>& out) noexcept {
    for (std::size_t i = 0; i < count; ++i) out[i] = blocks[i];
    const std::size_t n = count;
    count = 0;
    bytes = 0;
    return n;
  }
};

// Never destroyed: vectors freed while the program ends still find it.
Kept& kept() {
  static Kept* state = new Kept;
  return *state;
}

std::size_t unmapAll(std::array<Block, kKeptLargeBlocks> const& blocks, std::size_t n) noexcept {
  std::size_t freed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    platform::unmapLargePages(blocks[i].data, blocks[i].size);
    freed += blocks[i].size;
  }
  return freed;
}

}  // namespace

void* takeLargeBlock(std::size_t size) {
  Kept& k = kept();
  std::array<Block, kKeptLargeBlocks> stale{};
  std::size_t staleCount = 0;
  {
    std::lock_guard lock(k.mutex);
    for (std::size_t i = 0; i < k.count; ++i) {
      if (k.blocks[i].size != size) continue;
      void* data = k.blocks[i].data;
      for (std::size_t j = i + 1; j < k.count; ++j) k.blocks[j - 1] = k.blocks[j];
      --k.count;
      k.bytes -= size;
      return data;
    }
    // A size none fits: what is kept goes back before new memory is mapped.
    staleCount = k.takeAll(stale);
  }
  unmapAll(stale, staleCount);
  void* data = platform::mapLargePages(size);
  if (data == nullptr) throw std::bad_alloc();
  return data;
}

void giveBackLargeBlock(void* data, std::size_t size) noexcept {
  if (data == nullptr) return;
  if (size > kKeptLargeBlockBytes) {
    platform::unmapLargePages(data, size);
    return;
  }
  // A kept block stays as it is, its pages mapped and dirty: telling the
  // system it may take them costs a flush of every processor's address cache
  // on each give-back (at photo sizes a millisecond or more on a virtual
  // machine, as much as the halving that made the block), and the next vector
  // of its size writes them again anyway. Memory pressure reaches the kept
  // blocks through the buffer pool's reclaim.
  Kept& k = kept();
  {
    std::lock_guard lock(k.mutex);
    if (k.count < kKeptLargeBlocks && size <= kKeptLargeBlockBytes - k.bytes) {
      k.blocks[k.count++] = Block{data, size};
      k.bytes += size;
      return;
    }
  }
  platform::unmapLargePages(data, size);
}

std::size_t releaseKeptLargeBlocks() noexcept {
  Kept& k = kept();
  std::array<Block, kKeptLargeBlocks> blocks{};
  std::size_t n = 0;
  {
    std::lock_guard lock(k.mutex);
    n = k.takeAll(blocks);
  }
  return unmapAll(blocks, n);
}

std::size_t keptLargeBlockBytes() noexcept {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  return k.bytes;
}

std::size_t keptLargeBlockCount() noexcept {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  return k.count;
}

}  // namespace velto::core
