#include "core/large_blocks.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer_pool.h"
#include "core/fresh_vector.h"

namespace velto::core {
namespace {

constexpr std::size_t kBlockMiB = std::size_t{1} << 20;

// Whether the page at `data` is mapped in this process.
bool pageMapped(const void* data) {
  unsigned char resident = 0;
  const auto page = reinterpret_cast<std::uintptr_t>(data) & ~std::uintptr_t{4095};
  return mincore(reinterpret_cast<void*>(page), 4096, &resident) == 0 || errno != ENOMEM;
}

class LargeBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !VELTO_KEEP_LARGE_BLOCKS
    GTEST_SKIP() << "large blocks come from the heap in this build";
#endif
    releaseKeptLargeBlocks();
  }
  void TearDown() override { releaseKeptLargeBlocks(); }
};

TEST_F(LargeBlocksTest, SizesAreWholePagesFromTheLeastLargeBlockOn) {
  struct Case {
    std::size_t bytes, size;
  };
  const std::size_t most = std::numeric_limits<std::size_t>::max();
  const std::size_t page = kLargeBlockPageBytes;
  for (const Case& c : {Case{0, 0}, Case{kLargeBlockMinBytes - 1, 0}, Case{kLargeBlockMinBytes, 4 * kBlockMiB},
                        Case{kLargeBlockMinBytes + 1, 4 * kBlockMiB + page}, Case{6 * kBlockMiB, 6 * kBlockMiB},
                        Case{7 * kBlockMiB - 4, 7 * kBlockMiB}, Case{most - page, most - page + 1},
                        Case{most - page + 1, 0}, Case{most, 0}}) {
    EXPECT_EQ(largeBlockSize(c.bytes), c.size) << c.bytes;
  }
  // A vector's blocks: counts whose bytes overflow are std::allocator's to refuse.
  EXPECT_EQ(DefaultInitAllocator<float>::largeSize(kLargeBlockMinBytes / 4), 4 * kBlockMiB);
  EXPECT_EQ(DefaultInitAllocator<float>::largeSize(kLargeBlockMinBytes / 4 - 1), 0u);
  EXPECT_EQ(DefaultInitAllocator<float>::largeSize(most / 2), 0u);
}

// A freed vector's block is the next one handed out for a vector of the same
// whole pages, of any element type, holding what it held; another size gets
// fresh memory, and the kept block goes back to the system first.
TEST_F(LargeBlocksTest, AFreedBlockIsTheNextOfItsSize) {
  struct Case {
    const char* name;
    std::size_t firstBytes, secondBytes;
    bool same;
  };
  const Case cases[] = {
      {"the same size", 10 * kBlockMiB, 10 * kBlockMiB, true},
      {"a float less, the same pages", 10 * kBlockMiB, 10 * kBlockMiB - 4, true},
      {"a float more, a page more", 10 * kBlockMiB, 10 * kBlockMiB + 4, false},
      {"half the size", 16 * kBlockMiB, 8 * kBlockMiB, false},
      {"the least large block", kLargeBlockMinBytes, kLargeBlockMinBytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float* first = nullptr;
    {
      UninitVector<float> v(c.firstBytes / 4);
      std::fill(v.begin(), v.end(), std::numeric_limits<float>::quiet_NaN());
      first = v.data();
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % (2 * kBlockMiB), 0u);
    }
    EXPECT_EQ(keptLargeBlockCount(), 1u);
    EXPECT_EQ(keptLargeBlockBytes(), largeBlockSize(c.firstBytes));
    {
      UninitVector<std::uint8_t> w(c.secondBytes);
      EXPECT_EQ(keptLargeBlockCount(), 0u);
      const float held = *reinterpret_cast<const float*>(w.data());
      if (c.same) {
        EXPECT_EQ(w.data(), reinterpret_cast<const std::uint8_t*>(first));
        // What it held: a kept block's pages are neither given up nor cleared.
        EXPECT_TRUE(std::isnan(held)) << held;
      } else {
        // Fresh pages, wherever the system put them.
        EXPECT_EQ(held, 0.0f);
      }
    }
    EXPECT_EQ(keptLargeBlockBytes(), largeBlockSize(c.secondBytes));
    releaseKeptLargeBlocks();
  }
  // Below the least large block, vectors take the heap's memory, never kept.
  { UninitVector<float> small(kLargeBlockMinBytes / 4 - 1); }
  EXPECT_EQ(keptLargeBlockCount(), 0u);
}

TEST_F(LargeBlocksTest, WhatIsKeptStaysWithinTheBlockAndByteCaps) {
  struct Case {
    const char* name;
    std::vector<std::size_t> mib;  // the blocks freed, in order
    std::size_t keptCount, keptMiB;
  };
  const Case cases[] = {
      {"as many blocks as are kept", {8, 8, 12, 4}, 4, 32},
      {"one block past the count", {8, 8, 12, 4, 6}, 4, 32},
      {"a block above the byte cap", {258}, 0, 0},
      {"the byte cap reached exactly", {128, 128}, 2, 256},
      {"a block past the byte cap", {200, 64, 4}, 2, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const float*> blocks;
    {
      std::vector<UninitVector<float>> held;
      for (std::size_t mib : c.mib) {
        held.emplace_back(mib * kBlockMiB / 4);
        blocks.push_back(held.back().data());
      }
    }  // freed first to last
    EXPECT_EQ(keptLargeBlockCount(), c.keptCount);
    EXPECT_EQ(keptLargeBlockBytes(), c.keptMiB * kBlockMiB);
    // The blocks kept are the first ones freed; the others went back.
    std::size_t kept = 0;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const std::size_t size = c.mib[i] * kBlockMiB;
      const bool fits = kept < kKeptLargeBlocks && size <= kKeptLargeBlockBytes - bytes;
      if (fits) {
        ++kept;
        bytes += size;
      }
      EXPECT_EQ(pageMapped(blocks[i]), fits) << "block " << i;
    }
    EXPECT_EQ(releaseKeptLargeBlocks(), c.keptMiB * kBlockMiB);
    for (const float* block : blocks) EXPECT_FALSE(pageMapped(block));
  }
}

// The kept blocks go back to the system when the buffer pool gives memory
// back or ends; what the pool reports freed is its tiles' alone.
TEST_F(LargeBlocksTest, ThePoolsReclaimAndEndGiveKeptBlocksBack) {
  struct Case {
    const char* name;
    void (*release)();
  };
  const Case cases[] = {
      {"reclaim of a byte",
       [] {
         BufferPool pool;
         EXPECT_EQ(pool.reclaim(1), 0u);
         EXPECT_EQ(keptLargeBlockCount(), 0u);
       }},
      {"reclaim of nothing, then the pool's end",
       [] {
         BufferPool pool;
         EXPECT_EQ(pool.reclaim(0), 0u);
         EXPECT_EQ(keptLargeBlockCount(), 1u);
       }},
      {"the end of a pool", [] { BufferPool pool; }},
      {"the explicit release", [] { EXPECT_EQ(releaseKeptLargeBlocks(), 8 * kBlockMiB); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float* block = nullptr;
    {
      UninitVector<float> v(8 * kBlockMiB / 4);
      block = v.data();
    }
    ASSERT_EQ(keptLargeBlockCount(), 1u);
    c.release();
    EXPECT_EQ(keptLargeBlockCount(), 0u);
    EXPECT_FALSE(pageMapped(block));
  }
}

// Threads taking and freeing blocks of two sizes at once: no block is handed
// to two vectors at a time, and the kept ones stay within the caps.
TEST_F(LargeBlocksTest, ThreadsNeverShareABlock) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &clashes] {
      for (int round = 0; round < kRounds; ++round) {
        const std::size_t mib = (t + round) % 3 == 0 ? 6 : 4;
        UninitVector<std::uint32_t> v(mib * kBlockMiB / 4);
        const auto mark = static_cast<std::uint32_t>(t * kRounds + round);
        // One mark a page, read back after the others had time to write theirs.
        for (std::size_t i = 0; i < v.size(); i += 1024) v[i] = mark;
        std::this_thread::yield();
        for (std::size_t i = 0; i < v.size(); i += 1024) {
          if (v[i] != mark) {
            clashes.fetch_add(1);
            break;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_LE(keptLargeBlockCount(), kKeptLargeBlocks);
  EXPECT_LE(keptLargeBlockBytes(), kKeptLargeBlockBytes);
}

}  // namespace
}  // namespace velto::core
