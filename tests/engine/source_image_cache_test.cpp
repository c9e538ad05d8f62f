#include "engine/source_image_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/buffer_pool.h"
#include "core/image_buffer.h"
#include "core/memory_budget.h"
#include "engine/area_downsample.h"
#include "tests/support/node_test_support.h"

namespace velto::engine {
namespace {

constexpr std::uint64_t kMiB = 1048576;

SourceImage makeImage(int w, int h, float seed = 0.0f) {
  auto pixels = std::make_shared<std::vector<float>>(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < pixels->size(); ++i) {
    (*pixels)[i] = i % 4 == 3 ? 1.0f : seed + static_cast<float>((i * 31) % 97) / 97.0f;
  }
  SourceImage image;
  image.width = w;
  image.height = h;
  image.pixels = std::move(pixels);
  return image;
}

TEST(SourceImageCacheTest, FindReturnsWhatWasStored) {
  SourceImageCache cache(64 * kMiB);
  SourceImage image = makeImage(4, 3);
  image.note = "raw settings";
  image.extra[0] = 7;
  image.extra[15] = 9;
  cache.insert(42, image);
  EXPECT_FALSE(cache.find(41).has_value());
  const auto hit = cache.find(42);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->width, 4);
  EXPECT_EQ(hit->height, 3);
  EXPECT_EQ(hit->pixels.get(), image.pixels.get());  // shared, not copied
  EXPECT_EQ(hit->note, "raw settings");
  EXPECT_EQ(hit->extra, image.extra);
  EXPECT_EQ(cache.usedBytes(), 4u * 3u * 16u);

  // Replacing a key replaces its bytes too.
  cache.insert(42, makeImage(2, 2));
  EXPECT_EQ(cache.usedBytes(), 2u * 2u * 16u);
  EXPECT_EQ(cache.entryCount(), 1u);
}

TEST(SourceImageCacheTest, IgnoresImagesWithoutPixels) {
  SourceImageCache cache(64 * kMiB);
  cache.insert(1, SourceImage{});
  SourceImage shortPixels = makeImage(4, 4);
  shortPixels.width = 400;  // claims more than it holds
  cache.insert(2, shortPixels);
  EXPECT_EQ(cache.entryCount(), 0u);
  EXPECT_EQ(cache.downsampled(2, shortPixels, 10, 10), nullptr);
  EXPECT_EQ(cache.downsampled(2, makeImage(4, 4), 0, 2), nullptr);
  EXPECT_EQ(cache.downsampled(2, SourceImage{}, 2, 2), nullptr);
}

TEST(SourceImageCacheTest, LadderOfHalvedCopies) {
  const SourceImage full = makeImage(1000, 800);
  struct Case {
    int w, h;
    std::size_t levels;  // levels cached afterwards, from a fresh entry
  };
  for (Case c : {Case{500, 400, 2}, Case{250, 200, 3}, Case{200, 150, 2}, Case{600, 500, 1}, Case{1, 1, 10}}) {
    SourceImageCache cache(1024 * kMiB);
    cache.insert(7, full);
    const auto out = cache.downsampled(7, full, c.w, c.h);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->size(), static_cast<std::size_t>(c.w) * c.h * 4);
    EXPECT_EQ(cache.levelCount(7), c.levels) << c.w << "x" << c.h;
    EXPECT_GE(cache.usedBytes(), 1000u * 800u * 16u);
  }

  SourceImageCache cache(1024 * kMiB);
  cache.insert(7, full);
  EXPECT_EQ(cache.downsampled(7, full, 1000, 800).get(), full.pixels.get());
  const auto half = cache.downsampled(7, full, 500, 400);
  EXPECT_EQ(cache.downsampled(7, full, 500, 400).get(), half.get());  // the cached level itself
  EXPECT_EQ(cache.usedBytes(), (1000u * 800u + 500u * 400u) * 16u);
  EXPECT_EQ(*half, areaDownsample(*full.pixels, 1000, 800, 500, 400, 4));

  // 200 x 150 is reduced from level 1, never from level 2.
  const auto odd = cache.downsampled(7, full, 200, 150);
  EXPECT_EQ(*odd, areaDownsample(*half, 500, 400, 200, 150, 4));
  EXPECT_EQ(cache.levelCount(7), 2u);
}

// The image of `pixels` as four-channel tiles without a pool, as a caller
// that decoded straight into tiles stores it.
SourceImage asTiles(const SourceImage& pixels, core::BufferPool& pool) {
  core::ImageDesc desc;
  desc.width = pixels.width;
  desc.height = pixels.height;
  desc.channels = 4;
  auto tiles = std::make_shared<core::ImageBuffer>(desc, pool);
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        tiles->setPixel(x, y, c, (*pixels.pixels)[(static_cast<std::size_t>(y) * pixels.width + x) * 4 + c]);
      }
    }
  }
  tiles->pool = nullptr;
  SourceImage image;
  image.width = pixels.width;
  image.height = pixels.height;
  image.tiles = std::move(tiles);
  return image;
}

TEST(SourceImageCacheTest, TilesStandInForPixels) {
  core::BufferPool pool;
  const SourceImage pixels = makeImage(300, 260);
  const SourceImage tiled = asTiles(pixels, pool);
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});

  SourceImageCache cache(64 * kMiB);
  cache.insert(1, tiled);
  const auto hit = cache.find(1);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->tiles.get(), tiled.tiles.get());  // shared, not copied
  EXPECT_EQ(hit->pixels, nullptr);
  EXPECT_EQ(cache.usedBytes(), 300u * 260u * 16u);

  // Laid out for the reductions that read them, the tiles give what the
  // pixels give, level by level; at the image's own size they come back
  // interleaved.
  SourceImageCache reference(64 * kMiB);
  reference.insert(1, pixels);
  for (auto [w, h] : {std::pair{150, 130}, std::pair{75, 65}, std::pair{100, 90}, std::pair{300, 260}}) {
    SCOPED_TRACE(w);
    const auto fromTiles = cache.downsampled(1, *hit, w, h, &ctx);
    ASSERT_NE(fromTiles, nullptr);
    EXPECT_EQ(*fromTiles, *reference.downsampled(1, pixels, w, h));
    EXPECT_EQ(cache.levelCount(1), reference.levelCount(1));
  }
  const auto miss = cache.downsampled(2, tiled, 30, 26);
  ASSERT_NE(miss, nullptr);
  EXPECT_EQ(*miss, areaDownsample(*pixels.pixels, 300, 260, 30, 26, 4));

  // Tiles of another size or channel count are no image.
  SourceImage wrong = tiled;
  wrong.width = 301;
  cache.insert(3, wrong);
  EXPECT_FALSE(cache.find(3).has_value());
  EXPECT_EQ(cache.downsampled(3, wrong, 10, 10), nullptr);
}

TEST(SourceImageCacheTest, MissReducesWithoutCaching) {
  SourceImageCache cache(64 * kMiB);
  const SourceImage full = makeImage(30, 20);
  const auto out = cache.downsampled(99, full, 7, 5);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(*out, areaDownsample(*full.pixels, 30, 20, 7, 5, 4));
  EXPECT_EQ(cache.entryCount(), 0u);
  EXPECT_EQ(cache.usedBytes(), 0u);
}

TEST(SourceImageCacheTest, ReducesThroughTheContextAndKeepsNothingWhenCancelled) {
  SourceImageCache cache(1024 * kMiB);
  const SourceImage full = makeImage(64, 48);
  cache.insert(3, full);
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const auto viaContext = cache.downsampled(3, full, 16, 12, &ctx);
  ASSERT_NE(viaContext, nullptr);
  EXPECT_EQ(cache.levelCount(3), 3u);
  EXPECT_EQ(*viaContext, *cache.downsampled(3, full, 16, 12));

  // A cancelled run may have skipped bands: its reductions are neither kept
  // nor handed out.
  ctx.cancelled = true;
  EXPECT_EQ(cache.downsampled(3, full, 4, 3, &ctx), nullptr);
  EXPECT_EQ(cache.levelCount(3), 3u);
  EXPECT_EQ(cache.downsampled(99, full, 5, 5, &ctx), nullptr);
}

TEST(SourceImageCacheTest, EvictsLeastRecentlyUsedBeyondCapacity) {
  SourceImageCache cache(3 * 64 * 64 * 16);  // room for three 64 x 64 images
  for (std::uint64_t key = 1; key <= 3; ++key) cache.insert(key, makeImage(64, 64));
  ASSERT_TRUE(cache.find(1).has_value());  // 2 is now the oldest
  cache.insert(4, makeImage(64, 64));
  EXPECT_EQ(cache.entryCount(), 3u);
  EXPECT_FALSE(cache.find(2).has_value());
  EXPECT_TRUE(cache.find(1).has_value());

  // An image larger than the capacity is evicted by its own insert.
  cache.insert(5, makeImage(200, 200));
  EXPECT_FALSE(cache.find(5).has_value());
}

TEST(SourceImageCacheTest, BudgetKeepsAQuarterAndReportsUsage) {
  core::MemoryBudget budget(8 * kMiB);  // a quarter is 2 MiB
  SourceImageCache cache(1024 * kMiB);
  cache.attachMemoryBudget(&budget);
  const std::uint64_t small = 128 * 128 * 16;  // 256 KiB
  for (std::uint64_t key = 1; key <= 10; ++key) cache.insert(key, makeImage(128, 128));
  EXPECT_EQ(cache.entryCount(), 8u);  // 8 x 256 KiB = 2 MiB
  EXPECT_FALSE(cache.find(1).has_value());
  EXPECT_FALSE(cache.find(2).has_value());
  EXPECT_EQ(budget.categoryBytes(core::MemoryBudget::kSourceImageCacheCategory), 8 * small);

  // One image above a quarter stays, alone.
  cache.insert(20, makeImage(448, 448));  // about 3 MiB
  EXPECT_EQ(cache.entryCount(), 1u);
  EXPECT_TRUE(cache.find(20).has_value());
  EXPECT_EQ(budget.categoryBytes(3), 448u * 448u * 16u);

  // Detaching removes the usage from the budget.
  cache.attachMemoryBudget(nullptr);
  EXPECT_EQ(budget.categoryBytes(3), 0u);
}

TEST(SourceImageCacheTest, BudgetReclaimNeverTakesTheLastEntry) {
  core::MemoryBudget budget(64 * kMiB);
  SourceImageCache cache(1024 * kMiB);
  cache.attachMemoryBudget(&budget);
  cache.attachMemoryBudget(&budget);  // same budget: one registration
  for (std::uint64_t key = 1; key <= 3; ++key) cache.insert(key, makeImage(64, 64));
  std::uint64_t freed = 0;
  {
    std::lock_guard<std::mutex> lock(budget.reclaimMutex());
    freed = budget.reclaim(1, core::MemoryBudget::kAllRanks, true);
  }
  EXPECT_EQ(freed, 64u * 64u * 16u);
  EXPECT_EQ(cache.entryCount(), 2u);
  {
    std::lock_guard<std::mutex> lock(budget.reclaimMutex());
    budget.reclaim(1u << 30, core::MemoryBudget::kAllRanks, true);
  }
  EXPECT_EQ(cache.entryCount(), 1u);
  EXPECT_TRUE(cache.find(3).has_value());
  EXPECT_EQ(budget.categoryBytes(3), 64u * 64u * 16u);
  // Without pressure and below the cache's rank, nobody asks it.
  {
    std::lock_guard<std::mutex> lock(budget.reclaimMutex());
    EXPECT_EQ(budget.reclaim(1u << 30, 3, false), 0u);
  }
}

TEST(SourceImageCacheTest, CapacityFromEnvironmentText) {
  const std::uint64_t gib = 1024 * kMiB;
  struct Case {
    const char* text;
    std::uint64_t physical, expected;
  };
  const Case cases[] = {
      {"12", 16 * gib, 12 * kMiB},
      {nullptr, 16 * gib, 4 * gib},
      {"", 16 * gib, 4 * gib},
      {"0", 16 * gib, 4 * gib},
      {"abc", 16 * gib, 4 * gib},
      {"12MB", 16 * gib, 4 * gib},  // parsed whole
      {"-5", 16 * gib, 4 * gib},
      {"99999999999999999999999", 16 * gib, 4 * gib},
      {"17592186044416", 16 * gib, kMiB},  // 2^44 MiB wraps to 0
      {nullptr, 64 * gib, 8 * gib},
      {nullptr, 512 * kMiB, 256 * kMiB},
      {nullptr, 0, 512 * kMiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SourceImageCache::capacityFor(c.text, c.physical), c.expected) << (c.text ? c.text : "(unset)");
  }
  EXPECT_EQ(&SourceImageCache::instance(), &SourceImageCache::instance());
  EXPECT_GE(SourceImageCache::instance().capacity(), kMiB);
}

}  // namespace
}  // namespace velto::engine
