#include "core/tile_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include "core/image_buffer.h"

namespace velto::core {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kLargePage = 2 * kMiB;

bool allZero(TileBlock const& block, int channels) {
  const std::size_t samples = static_cast<std::size_t>(channels) * kTilePixels;
  return std::all_of(block.data, block.data + samples, [](float v) { return v == 0.0f; });
}

void fill(TileBlock const& block, int channels, float value) {
  std::fill(block.data, block.data + static_cast<std::size_t>(channels) * kTilePixels, value);
}

class TileMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !VELTO_TILE_MEMORY_FROM_SLABS
    GTEST_SKIP() << "tile blocks come from the heap in this build";
#endif
  }
};

TEST_F(TileMemoryTest, AFreedBlockIsTheNextOneHandedOut) {
  for (int channels = 1; channels <= 4; ++channels) {
    SCOPED_TRACE(channels);
    const TileBlock first = allocateTileBlock(channels);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first.data) % 64, 0u);
    fill(first, channels, 7.0f);
    freeTileBlock(first.data, channels);
    const TileBlock again = allocateTileBlock(channels);
    EXPECT_EQ(again.data, first.data);
    EXPECT_FALSE(again.zeroed);  // it holds what was written
    freeTileBlock(again.data, channels);
  }
}

// The eight blocks of a slab mapped for the purpose, after taking every free
// block of that size there was into `older`.
std::vector<TileBlock> freshSlab(int channels, std::vector<TileBlock>& older) {
  const std::uint64_t mapped = tileMemoryUsage().mappedBytes;
  TileBlock block = allocateTileBlock(channels);
  while (tileMemoryUsage().mappedBytes == mapped) {
    older.push_back(block);
    block = allocateTileBlock(channels);
  }
  std::vector<TileBlock> slab{block};
  for (int i = 1; i < 8; ++i) slab.push_back(allocateTileBlock(channels));
  return slab;
}

// A new slab's blocks come zeroed, in order; once all blocks of a large page
// are free again, the page is left for the system to take, and handing out a
// block of it takes it back.
TEST_F(TileMemoryTest, FreshBlocksAreZeroAndFreePagesAreReleasedLazily) {
  const TileMemoryUsage before = tileMemoryUsage();
  std::vector<TileBlock> older;
  const std::vector<TileBlock> slab = freshSlab(1, older);  // one large page
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slab[0].data) % kLargePage, 0u);
  for (std::size_t i = 0; i < slab.size(); ++i) {
    EXPECT_EQ(slab[i].data, slab[0].data + i * kTilePixels);
    EXPECT_TRUE(slab[i].zeroed);
    EXPECT_TRUE(allZero(slab[i], 1));
    fill(slab[i], 1, 3.0f);
  }
  const std::uint64_t lazyBefore = tileMemoryUsage().lazilyReleasedBytes;
  for (std::size_t i = 0; i + 1 < slab.size(); ++i) freeTileBlock(slab[i].data, 1);
  EXPECT_EQ(tileMemoryUsage().lazilyReleasedBytes, lazyBefore);  // one block of the page still in use
  freeTileBlock(slab.back().data, 1);
  EXPECT_EQ(tileMemoryUsage().lazilyReleasedBytes, lazyBefore + kLargePage);

  const TileBlock reused = allocateTileBlock(1);
  EXPECT_EQ(reused.data, slab.back().data);
  EXPECT_FALSE(reused.zeroed);
  EXPECT_EQ(tileMemoryUsage().lazilyReleasedBytes, lazyBefore);
  freeTileBlock(reused.data, 1);
  for (TileBlock const& b : older) freeTileBlock(b.data, 1);
  EXPECT_EQ(tileMemoryUsage().usedBytes, before.usedBytes);
}

// Free memory beyond the retention limit goes back to the system at once; its
// blocks come back zeroed without being written, for every tile size,
// including the 3-channel blocks that straddle large pages.
TEST_F(TileMemoryTest, FreeMemoryPastTheRetentionGoesBack) {
  for (int channels = 1; channels <= 4; ++channels) {
    SCOPED_TRACE(channels);
    std::vector<TileBlock> older;
    const std::vector<TileBlock> slab = freshSlab(channels, older);
    for (TileBlock const& b : slab) fill(b, channels, 5.0f);
    setTileMemoryRetention(0);
    const std::uint64_t retained = tileMemoryUsage().retainedBytes;
    for (TileBlock const& b : slab) freeTileBlock(b.data, channels);
    EXPECT_EQ(tileMemoryUsage().retainedBytes, retained);  // nothing kept
    setTileMemoryRetention(kDefaultTileRetentionBytes);
    for (auto it = slab.rbegin(); it != slab.rend(); ++it) {
      const TileBlock again = allocateTileBlock(channels);
      EXPECT_EQ(again.data, it->data);
      EXPECT_TRUE(again.zeroed);
      EXPECT_TRUE(allZero(again, channels));
      fill(again, channels, 6.0f);
    }
    // Within the limit, freed blocks keep what they hold.
    for (TileBlock const& b : slab) freeTileBlock(b.data, channels);
    const TileBlock kept = allocateTileBlock(channels);
    EXPECT_FALSE(kept.zeroed);
    EXPECT_EQ(kept.data[0], 6.0f);
    freeTileBlock(kept.data, channels);
    for (TileBlock const& b : older) freeTileBlock(b.data, channels);
  }
}

// Memory freed by tiles of one size serves tiles of another size without the
// total held from the system rising above its earlier mark.
TEST_F(TileMemoryTest, MemoryMovingBetweenTileSizesDoesNotRaiseTheMark) {
  auto cycle = [](int channels, std::size_t count) {
    std::vector<TileBlock> blocks;
    for (std::size_t i = 0; i < count; ++i) {
      blocks.push_back(allocateTileBlock(channels));
      fill(blocks.back(), channels, 1.0f);
    }
    for (TileBlock const& b : blocks) freeTileBlock(b.data, channels);
  };
  cycle(4, 64);  // 64 MiB of 4-channel tiles
  const std::uint64_t mark = tileMemoryUsage().peakMappedBytes;
  cycle(1, 256);  // the same bytes in 1-channel tiles
  cycle(3, 80);   // and in 3-channel ones
  cycle(4, 64);
  EXPECT_LE(tileMemoryUsage().peakMappedBytes, mark);
}

// Bytes of this process's memory the system counts as released lazily and not
// written since; none when it does not say.
std::optional<std::uint64_t> systemLazyFreeBytes() {
  std::ifstream in("/proc/self/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("LazyFree:", 0) != 0) continue;
    const std::size_t digits = line.find_first_of("0123456789");
    if (digits == std::string::npos) return std::nullopt;
    std::uint64_t kib = 0;
    std::from_chars(line.data() + digits, line.data() + line.size(), kib);
    return kib * 1024;
  }
  return std::nullopt;
}

// Inside a batch the pages that frees leave wholly free are released when the
// outermost batch ends, and one whose block was handed out again meanwhile is
// not released at all: releasing it after its new owner wrote it would let
// the system take what was written.
TEST_F(TileMemoryTest, ABatchReleasesItsFreePagesAtItsEndExceptThoseHandedOutAgain) {
  if (!systemLazyFreeBytes()) GTEST_SKIP() << "the system does not report lazily released memory";
  std::vector<TileBlock> older;
  const std::vector<TileBlock> slab = freshSlab(4, older);  // four large pages, two blocks on each
  for (TileBlock const& b : slab) fill(b, 4, 2.0f);
  const std::uint64_t lazyBefore = tileMemoryUsage().lazilyReleasedBytes;
  const std::uint64_t systemBefore = *systemLazyFreeBytes();
  TileBlock again;
  {
    const TileFreeBatch outer;
    {
      const TileFreeBatch inner;
      for (TileBlock const& b : slab) freeTileBlock(b.data, 4);
    }
    EXPECT_EQ(tileMemoryUsage().lazilyReleasedBytes, lazyBefore + 4 * kLargePage);
    EXPECT_EQ(*systemLazyFreeBytes(), systemBefore);  // the outer batch is still open
    again = allocateTileBlock(4);
    EXPECT_EQ(again.data, slab.back().data);
    EXPECT_FALSE(again.zeroed);
    fill(again, 4, 9.0f);
  }
  EXPECT_EQ(tileMemoryUsage().lazilyReleasedBytes, lazyBefore + 3 * kLargePage);
  EXPECT_EQ(*systemLazyFreeBytes(), systemBefore + 3 * kLargePage);
  EXPECT_EQ(again.data[0], 9.0f);
  freeTileBlock(again.data, 4);
  for (TileBlock const& b : older) freeTileBlock(b.data, 4);
}

// Whether the system holds memory for the large page at `start`.
bool resident(void const* start) {
  std::vector<unsigned char> pages(kLargePage / 4096);
  if (mincore(const_cast<void*>(start), kLargePage, pages.data()) != 0) return false;
  return std::any_of(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
}

// Past the retention limit, the pages a batch's frees leave free go back to
// the system when it ends; a block handed out again meanwhile comes zeroed and
// keeps what its new owner writes, including the 3-channel blocks that
// straddle large pages.
TEST_F(TileMemoryTest, ABatchGivesBackItsFreePagesAtItsEndAndAReusedBlockStaysWritten) {
  for (int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    std::vector<TileBlock> older;
    const std::vector<TileBlock> slab = freshSlab(channels, older);
    for (TileBlock const& b : slab) fill(b, channels, 5.0f);
    char* const base = reinterpret_cast<char*>(slab.front().data);
    setTileMemoryRetention(0);
    TileBlock again;
    {
      const TileFreeBatch batch;
      for (TileBlock const& b : slab) freeTileBlock(b.data, channels);
      for (int q = 0; q < channels; ++q) EXPECT_TRUE(resident(base + q * kLargePage)) << q;
      again = allocateTileBlock(channels);
      EXPECT_EQ(again.data, slab.back().data);
      EXPECT_TRUE(again.zeroed);
      EXPECT_TRUE(allZero(again, channels));
      fill(again, channels, 8.0f);
    }
    setTileMemoryRetention(kDefaultTileRetentionBytes);
    EXPECT_TRUE(std::all_of(again.data, again.data + static_cast<std::size_t>(channels) * kTilePixels,
                            [](float v) { return v == 8.0f; }));
    // The last block lies on the last large page only.
    for (int q = 0; q + 1 < channels; ++q) EXPECT_FALSE(resident(base + q * kLargePage)) << q;
    freeTileBlock(again.data, channels);
    for (TileBlock const& b : older) freeTileBlock(b.data, channels);
  }
}

TEST_F(TileMemoryTest, BlocksFromManyThreadsStayApart) {
  // Every thread writes its own value into its blocks and finds it unchanged.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 20; ++round) {
        const int channels = 1 + (t + round) % 4;
        std::vector<TileBlock> blocks;
        for (int i = 0; i < 6; ++i) {
          blocks.push_back(allocateTileBlock(channels));
          fill(blocks.back(), channels, static_cast<float>(t * 100 + i));
        }
        for (int i = 0; i < 6; ++i) {
          const float* d = blocks[static_cast<std::size_t>(i)].data;
          const std::size_t samples = static_cast<std::size_t>(channels) * kTilePixels;
          if (d[0] != static_cast<float>(t * 100 + i) || d[samples - 1] != static_cast<float>(t * 100 + i)) ++failures;
          freeTileBlock(blocks[static_cast<std::size_t>(i)].data, channels);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace velto::core
