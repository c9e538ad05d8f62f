#include "core/buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/memory_budget.h"
#include "core/tile_memory.h"
#include "platform/memory_pressure.h"

namespace velto::core {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kChannelBytes = 262144;

TEST(BufferPool, ReusesReleasedTilesZeroed) {
  BufferPool pool;
  float* firstData = nullptr;
  {
    auto tile = pool.acquireTile(3);
    EXPECT_EQ(tile->channels, 3);
    EXPECT_EQ(pool.outstandingBytes(), 3 * kChannelBytes);
    firstData = tile->mutableData();
    for (std::size_t i = 0; i < tile->sampleCount(); ++i) firstData[i] = 1.5f;
    (void)tileContentHash(*tile);
  }
  EXPECT_EQ(pool.outstandingBytes(), 0u);
  EXPECT_EQ(pool.pooledBytes(), 3 * kChannelBytes);

  auto other = pool.acquireTile(1);  // another channel count: a fresh tile
  EXPECT_NE(other->data, firstData);
  auto again = pool.acquireTile(3);
  EXPECT_EQ(again->data, firstData);
  EXPECT_EQ(again->contentHash.load(), 0u);
  for (std::size_t i = 0; i < again->sampleCount(); ++i) ASSERT_EQ(again->data[i], 0.0f) << i;
  EXPECT_EQ(pool.pooledBytes(), 0u);
  EXPECT_EQ(pool.outstandingBytes(), 4 * kChannelBytes);
}

TEST(BufferPool, LastReturnedIsFirstHandedOut) {
  BufferPool pool;
  auto a = pool.acquireTile(1);
  auto b = pool.acquireTile(1);
  float* aData = a->data;
  float* bData = b->data;
  a.reset();
  b.reset();
  EXPECT_EQ(pool.acquireTile(1)->data, bData);
  auto first = pool.acquireTile(1);
  EXPECT_EQ(first->data, bData);  // b came back again before a was taken
  EXPECT_EQ(pool.acquireTile(1)->data, aData);
}

// Tiles past the cap give their memory back to tile memory, which hands it to
// the next fresh tile, zeroed like a pooled one; the pool's own accounting is
// untouched by where the memory goes.
TEST(BufferPool, TilesPastTheCapLendTheirMemoryToFreshTiles) {
  BufferPool pool(2 * kMiB);  // room for two 4-channel tiles
  const TileMemoryUsage before = tileMemoryUsage();
  std::vector<float*> first;
  {
    std::vector<std::shared_ptr<Tile>> tiles = pool.acquireTiles(4, 5);
    for (auto& tile : tiles) {
      float* samples = tile->mutableData();
      std::fill(samples, samples + tile->sampleCount(), 2.5f);
      first.push_back(tile->data);
    }
    EXPECT_EQ(pool.outstandingBytes(), 5 * kMiB);
    for (auto& tile : tiles) tile.reset();  // in order: the first two stay pooled
  }
  const std::uint64_t mapped = tileMemoryUsage().mappedBytes;
  EXPECT_EQ(pool.outstandingBytes(), 0u);
  EXPECT_EQ(pool.pooledBytes(), 2 * kMiB);
  if (VELTO_TILE_MEMORY_FROM_SLABS) {
    EXPECT_EQ(tileMemoryUsage().usedBytes, before.usedBytes + 2 * kMiB);  // only the pooled two hold memory
  }

  std::vector<std::shared_ptr<Tile>> again = pool.acquireTiles(4, 5);
  EXPECT_EQ(pool.pooledBytes(), 0u);
  EXPECT_EQ(pool.outstandingBytes(), 5 * kMiB);
  std::vector<float*> second;
  for (auto const& tile : again) {
    EXPECT_EQ(tile->contentHash.load(), 0u);
    EXPECT_TRUE(std::all_of(tile->data, tile->data + tile->sampleCount(), [](float v) { return v == 0.0f; }));
    second.push_back(tile->data);
  }
  // The pooled two come first, newest first, then the memory of the others.
  EXPECT_EQ(second[0], first[1]);
  EXPECT_EQ(second[1], first[0]);
  if (VELTO_TILE_MEMORY_FROM_SLABS) {
    std::sort(first.begin(), first.end());
    std::sort(second.begin(), second.end());
    EXPECT_EQ(second, first);
    EXPECT_EQ(tileMemoryUsage().mappedBytes, mapped);  // nothing new taken from the system
  }
  again.clear();
  EXPECT_EQ(pool.reclaim(SIZE_MAX), 2 * kMiB);
  EXPECT_EQ(pool.pooledBytes(), 0u);
  if (VELTO_TILE_MEMORY_FROM_SLABS) {
    EXPECT_EQ(tileMemoryUsage().usedBytes, before.usedBytes);
  }
}

// Batches of tiles are zeroed on the pool's parallel loop when it has one and
// on the calling thread otherwise; either way every tile reads 0.
TEST(BufferPool, BatchesAreZeroedOnTheParallelLoop) {
  for (const bool withLoop : {false, true}) {
    SCOPED_TRACE(withLoop);
    BufferPool pool(64 * kMiB);
    {
      auto dirty = pool.acquireTiles(2, 12);
      for (auto& tile : dirty) std::fill(tile->mutableData(), tile->data + tile->sampleCount(), 1.0f);
    }
    std::atomic<int> loopCalls{0};
    if (withLoop) {
      pool.setParallelLoop([&](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
        ++loopCalls;
        std::thread other([&] { body(0, count / 2); });
        body(count / 2, count);
        other.join();
      });
    }
    auto tiles = pool.acquireTiles(2, 12);
    for (auto const& tile : tiles) {
      ASSERT_TRUE(std::all_of(tile->data, tile->data + tile->sampleCount(), [](float v) { return v == 0.0f; }));
    }
    EXPECT_EQ(pool.acquireTiles(2, 3).size(), 3u);  // too few to hand out
    EXPECT_EQ(loopCalls.load(), withLoop ? 1 : 0);
    pool.setParallelLoop(nullptr);
  }
}

TEST(BufferPool, RefusesChannelCountsItHasNoListFor) {
  BufferPool pool;
  EXPECT_THROW(pool.acquireTile(5), std::invalid_argument);
  EXPECT_THROW(pool.acquireTile(-1), std::invalid_argument);
  auto none = pool.acquireTile(0);
  EXPECT_EQ(none->byteSize(), 0u);
}

TEST(BufferPool, CapShrinksWithTheBudget) {
  struct Case {
    std::uint64_t capBytes;
    std::uint64_t limitBytes;
    std::uint64_t keptAfterThreeFourChannelTiles;
  };
  const Case cases[] = {
      {BufferPool::kDefaultCapBytes, 8 * kMiB, 0},         // cap 512 KiB: a 1 MiB tile goes
      {2 * kMiB, 16 * 1024 * kMiB, 2 * kMiB},              // pool's own cap is the smaller
      {BufferPool::kDefaultCapBytes, 48 * kMiB, 3 * kMiB},  // cap exactly 3 MiB
  };
  for (auto const& c : cases) {
    MemoryBudget budget(c.limitBytes);
    BufferPool pool(c.capBytes);
    pool.attachMemoryBudget(&budget);
    {
      std::vector<std::shared_ptr<Tile>> tiles;
      for (int i = 0; i < 3; ++i) tiles.push_back(pool.acquireTile(4));
    }
    EXPECT_EQ(pool.pooledBytes(), c.keptAfterThreeFourChannelTiles) << c.limitBytes;
    EXPECT_EQ(budget.categoryBytes(MemoryBudget::kBufferPoolCategory), pool.pooledBytes());
  }

  // 8 MiB budget: a one-channel tile (256 KiB) still fits the 512 KiB cap.
  MemoryBudget small(8 * kMiB);
  BufferPool pool;
  pool.attachMemoryBudget(&small);
  pool.acquireTile(1).reset();
  EXPECT_EQ(pool.pooledBytes(), kChannelBytes);
}

TEST(BufferPool, ReclaimFreesFewestChannelsAndNewestFirst) {
  BufferPool pool;
  std::shared_ptr<Tile> one = pool.acquireTile(1);
  std::shared_ptr<Tile> two = pool.acquireTile(2);
  std::shared_ptr<Tile> four = pool.acquireTile(4);
  std::shared_ptr<Tile> oneNewer = pool.acquireTile(1);
  one.reset();
  two.reset();
  four.reset();
  oneNewer.reset();
  ASSERT_EQ(pool.pooledBytes(), 8 * kChannelBytes);

  // Both one-channel tiles (512 KiB), then the two-channel one.
  EXPECT_EQ(pool.reclaim(2 * kChannelBytes + 1), 4 * kChannelBytes);
  EXPECT_EQ(pool.pooledBytes(), 4 * kChannelBytes);

  BufferPool second;
  auto a = second.acquireTile(1);
  auto b = second.acquireTile(1);
  float* aData = a->data;
  a.reset();
  b.reset();
  EXPECT_EQ(second.reclaim(1), kChannelBytes);  // the newest, b, goes
  EXPECT_EQ(second.acquireTile(1)->data, aData);
}

TEST(BufferPool, ReportsPooledBytesAndDetaches) {
  MemoryBudget budget(1024 * kMiB);
  {
    BufferPool pool;
    pool.acquireTile(2).reset();
    pool.attachMemoryBudget(&budget);  // reports what is already pooled
    EXPECT_EQ(budget.categoryBytes(MemoryBudget::kBufferPoolCategory), 2 * kChannelBytes);
    pool.acquireTile(1).reset();
    EXPECT_EQ(budget.categoryBytes(MemoryBudget::kBufferPoolCategory), 3 * kChannelBytes);
    pool.attachMemoryBudget(&budget);  // re-attaching replaces, never doubles
    EXPECT_EQ(budget.totalBytes(), 3 * kChannelBytes);
    pool.attachMemoryBudget(nullptr);
    EXPECT_EQ(budget.totalBytes(), 0u);
    pool.attachMemoryBudget(&budget);
  }
  EXPECT_EQ(budget.totalBytes(), 0u);  // the destroyed pool's usage is gone
  EXPECT_EQ(budget.peakBytes(), 3 * kChannelBytes);
}

TEST(BufferPool, InjectedPressureEmptiesThePool) {
  MemoryBudget budget(1024 * kMiB);
  platform::MemoryPressureOptions options;
  options.psiPath = "/nonexistent/velto-psi";  // no system events during the test
  budget.startPressureSource(options);
  ASSERT_NE(budget.pressureSource(), nullptr);

  BufferPool pool;
  pool.attachMemoryBudget(&budget);
  {
    auto a = pool.acquireTile(4);
    auto b = pool.acquireTile(3);
  }
  ASSERT_EQ(pool.pooledBytes(), 7 * kChannelBytes);
  budget.pressureSource()->inject(platform::kMemoryPressureWarning);
  EXPECT_EQ(pool.pooledBytes(), 0u);
  EXPECT_EQ(budget.totalBytes(), 0u);
  EXPECT_EQ(budget.pressureEvents(), 1u);
}

TEST(BufferPool, TilesMayOutliveTheirPool) {
  std::shared_ptr<Tile> survivor;
  {
    BufferPool pool;
    survivor = pool.acquireTile(1);
  }
  survivor->mutableData()[0] = 1.0f;
  survivor.reset();  // freed, not pooled into the dead pool
  SUCCEED();
}

TEST(BufferPool, ConcurrentAcquireReleaseAndReclaim) {
  MemoryBudget budget(1024 * kMiB);
  BufferPool pool;
  pool.attachMemoryBudget(&budget);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 50; ++i) {
        auto tile = pool.acquireTile(1 + (i + t) % 4);
        tile->mutableData()[i] = static_cast<float>(i);
      }
    });
  }
  threads.emplace_back([&budget] {
    for (int i = 0; i < 50; ++i) {
      std::lock_guard lock(budget.reclaimMutex());
      budget.reclaim(kMiB, MemoryBudget::kAllRanks, true);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool.outstandingBytes(), 0u);
  EXPECT_EQ(budget.categoryBytes(MemoryBudget::kBufferPoolCategory), pool.pooledBytes());
}

}  // namespace
}  // namespace velto::core
