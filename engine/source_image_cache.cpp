#include "engine/source_image_cache.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/image_buffer.h"
#include "core/memory_budget.h"
#include "engine/area_downsample.h"
#include "platform/system_memory.h"
#include "runtime/eval_context.h"

namespace velto::engine {

namespace {

constexpr std::uint64_t kBytesPerPixel = 16;  // 4 floats

// width x height x 16, saturating instead of wrapping.
std::uint64_t imageBytes(std::int64_t width, std::int64_t height) {
  if (width < 1 || height < 1) return 0;
  const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (pixels > std::numeric_limits<std::uint64_t>::max() / kBytesPerPixel) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return pixels * kBytesPerPixel;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

using Pixels = std::shared_ptr<const std::vector<float>>;
using Tiles = std::shared_ptr<const core::ImageBuffer>;

// Tiles of exactly width x height in four channels, every one present.
bool tilesFit(const Tiles& tiles, std::int32_t width, std::int32_t height) {
  if (!tiles || tiles->desc.width != width || tiles->desc.height != height || tiles->desc.channels != 4) return false;
  const auto count = static_cast<std::size_t>(core::tileCountFor(width)) *
                     static_cast<std::size_t>(core::tileCountFor(height));
  if (tiles->tiles.size() != count) return false;
  return std::all_of(tiles->tiles.begin(), tiles->tiles.end(),
                     [](const std::shared_ptr<core::Tile>& tile) { return tile && tile->channels == 4; });
}

bool holdsPixels(const SourceImage& image) {
  if (image.width < 1 || image.height < 1) return false;
  if (!image.pixels) return tilesFit(image.tiles, image.width, image.height);
  const auto pixels = static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height);
  return image.pixels->size() / 4 >= pixels;
}

// The tiles' pixels interleaved, tile rows spread over the context.
Pixels interleaved(const core::ImageBuffer& tiles, runtime::EvalContext* ctx) {
  const int width = tiles.desc.width;
  const int height = tiles.desc.height;
  auto out = std::make_shared<std::vector<float>>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  const auto copyTileRows = [&](std::size_t begin, std::size_t end) {
    for (std::size_t ty = begin; ty < end; ++ty) {
      for (int tx = 0; tx < tiles.tilesAcross(); ++tx) {
        const float* tile = tiles.tile(tx, static_cast<int>(ty))->data;
        const int x0 = tx * core::kTileSize;
        const int y0 = static_cast<int>(ty) * core::kTileSize;
        const int columns = std::min(core::kTileSize, width - x0);
        const int rows = std::min(core::kTileSize, height - y0);
        for (int y = 0; y < rows; ++y) {
          std::copy_n(tile + static_cast<std::size_t>(y) * core::kTileSize * 4, static_cast<std::size_t>(columns) * 4,
                      out->data() + (static_cast<std::size_t>(y0 + y) * static_cast<std::size_t>(width) +
                                     static_cast<std::size_t>(x0)) * 4);
        }
      }
    }
  };
  const auto down = static_cast<std::size_t>(tiles.tilesDown());
  if (ctx != nullptr) {
    ctx->parallelFor(down, copyTileRows);
  } else {
    copyTileRows(0, down);
  }
  return out;
}

// The interleaved pixels of an image held either way.
Pixels pixelsOf(const Pixels& pixels, const Tiles& tiles, runtime::EvalContext* ctx) {
  if (pixels || !tiles) return pixels;
  return interleaved(*tiles, ctx);
}

Pixels reduce(const Pixels& from, int fromW, int fromH, int toW, int toH, runtime::EvalContext* ctx) {
  std::vector<float> out = ctx != nullptr ? areaDownsample(*ctx, *from, fromW, fromH, toW, toH, 4)
                                          : areaDownsample(*from, fromW, fromH, toW, toH, 4);
  return std::make_shared<const std::vector<float>>(std::move(out));
}

struct Level {
  std::int32_t width = 0;
  std::int32_t height = 0;
  Pixels pixels;
  Tiles tiles;  // level 0 only, where the image came as tiles
};

struct Entry {
  std::int32_t width = 0;
  std::int32_t height = 0;
  Pixels pixels;
  Tiles tiles;
  std::string note;
  std::array<std::uint8_t, 16> extra{};
  std::vector<Level> levels;  // level 0 is the image itself, each next one halved
  std::uint64_t bytes = 0;
  std::uint64_t lastUse = 0;
};

}  // namespace

struct SourceImageCache::State {
  mutable std::mutex mutex;
  std::unique_ptr<core::MemoryBudget::Client> client;
  core::MemoryBudget* budget = nullptr;  // the client's budget; budgets live for the process
  std::uint64_t capacity = 0;
  std::uint64_t bytes = 0;
  std::uint64_t tick = 0;
  std::unordered_map<std::uint64_t, Entry> entries;

  // Removes the least recently used entry; returns its bytes.
  std::uint64_t evictOldest() {
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    const std::uint64_t freed = oldest->second.bytes;
    bytes -= freed;
    entries.erase(oldest);
    return freed;
  }

  void reportUsage() {
    if (client) client->updateUsage(bytes);
  }

  // Called with the mutex held.
  void trim() {
    while (bytes > capacity && !entries.empty()) evictOldest();
    if (!client) return;

    const std::uint64_t limit = budget->limitBytes();
    const std::uint64_t total = budget->totalBytes();
    const std::uint64_t own = client->usage();
    const std::uint64_t others = total > own ? total - own : 0;
    const std::uint64_t room = limit > others ? limit - others : 0;
    while (bytes > room && entries.size() >= 2) evictOldest();

    const std::uint64_t quarter = limit / 4;
    while (entries.size() >= 2 && bytes > quarter) {
      const Entry* newest = nullptr;
      for (const auto& [key, entry] : entries) {
        if (newest == nullptr || entry.lastUse > newest->lastUse) newest = &entry;
      }
      if (bytes <= std::max(quarter, newest->bytes)) break;
      evictOldest();
    }
    reportUsage();
  }
};

SourceImageCache::SourceImageCache(std::uint64_t capacityBytes) : state_(std::make_unique<State>()) {
  state_->capacity = capacityBytes;
}

SourceImageCache::~SourceImageCache() {
  attachMemoryBudget(nullptr);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->entries.clear();
  state_->bytes = 0;
}

SourceImageCache& SourceImageCache::instance() {
  static SourceImageCache cache(defaultCapacity());
  return cache;
}

std::uint64_t SourceImageCache::capacityFor(const char* megabytesText, std::uint64_t physicalBytes) noexcept {
  return core::cacheCapacityFor(megabytesText, physicalBytes);
}

std::uint64_t SourceImageCache::defaultCapacity() {
  return capacityFor(std::getenv("VELTO_SOURCE_CACHE_MB"), platform::physicalMemoryBytes());
}

std::optional<SourceImage> SourceImageCache::find(std::uint64_t key) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto it = state_->entries.find(key);
  if (it == state_->entries.end()) return std::nullopt;
  Entry& entry = it->second;
  entry.lastUse = ++state_->tick;
  SourceImage image;
  image.width = entry.width;
  image.height = entry.height;
  image.pixels = entry.pixels;
  image.tiles = entry.tiles;
  image.note = entry.note;
  image.extra = entry.extra;
  return image;
}

void SourceImageCache::insert(std::uint64_t key, SourceImage image) {
  if (!holdsPixels(image)) return;
  const std::uint64_t size = imageBytes(image.width, image.height);

  // Room in the budget first, without holding the cache: the budget may call
  // back into this cache's reclaim from another thread.
  core::MemoryBudget* budget = nullptr;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->client) budget = state_->budget;
  }
  if (budget != nullptr) {
    const std::uint64_t wanted = saturatingAdd(budget->totalBytes(), size);
    if (wanted > budget->limitBytes()) {
      std::lock_guard<std::mutex> reclaimLock(budget->reclaimMutex());
      budget->reclaim(wanted - budget->limitBytes(), 3, false);
    }
  }

  std::lock_guard<std::mutex> lock(state_->mutex);
  Entry entry;
  entry.width = image.width;
  entry.height = image.height;
  entry.pixels = image.pixels;
  entry.tiles = image.pixels ? nullptr : image.tiles;
  entry.note = std::move(image.note);
  entry.extra = image.extra;
  entry.levels.push_back(Level{image.width, image.height, std::move(image.pixels), entry.tiles});
  entry.bytes = size;
  entry.lastUse = ++state_->tick;
  auto it = state_->entries.find(key);
  if (it != state_->entries.end()) {
    state_->bytes -= it->second.bytes;
    it->second = std::move(entry);
  } else {
    state_->entries.emplace(key, std::move(entry));
  }
  state_->bytes = saturatingAdd(state_->bytes, size);
  state_->trim();
}

std::shared_ptr<const std::vector<float>> SourceImageCache::downsampled(std::uint64_t key,
                                                                        const SourceImage& full,
                                                                        int width, int height,
                                                                        runtime::EvalContext* ctx) {
  if (width < 1 || height < 1 || (!full.pixels && !full.tiles)) return nullptr;
  const auto cancelled = [ctx] { return ctx != nullptr && ctx->isCancelled(); };
  if (width == full.width && height == full.height) {
    if (full.pixels) return full.pixels;
    if (!holdsPixels(full)) return nullptr;
    Pixels laidOut = interleaved(*full.tiles, ctx);
    return cancelled() ? nullptr : laidOut;
  }

  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto it = state_->entries.find(key);
  if (it == state_->entries.end()) {
    if (!holdsPixels(full)) return nullptr;
    Pixels reduced = reduce(pixelsOf(full.pixels, full.tiles, ctx), full.width, full.height, width, height, ctx);
    return cancelled() ? nullptr : reduced;
  }
  Entry& entry = it->second;
  entry.lastUse = ++state_->tick;

  // How often level 0 can be halved while staying at least the target size.
  std::size_t halvings = 0;
  std::int32_t w = entry.levels[0].width;
  std::int32_t h = entry.levels[0].height;
  for (;;) {
    const std::int32_t nw = std::max(w / 2, 1);
    const std::int32_t nh = std::max(h / 2, 1);
    if (nw < width || nh < height || (nw == w && nh == h)) break;
    w = nw;
    h = nh;
    ++halvings;
  }
  // A final reduction that is not an exact halving starts from a level at
  // least twice the target.
  const bool exact = w == width && h == height;
  const std::size_t use = exact ? halvings : (halvings > 0 ? halvings - 1 : 0);

  while (entry.levels.size() <= use) {
    const Level& previous = entry.levels.back();
    Level next;
    next.width = std::max(previous.width / 2, 1);
    next.height = std::max(previous.height / 2, 1);
    next.pixels = reduce(pixelsOf(previous.pixels, previous.tiles, ctx), previous.width, previous.height, next.width,
                         next.height, ctx);
    // A cancelled run's parallel loops may skip bands: such a level is
    // incomplete and must never be kept for later runs.
    if (cancelled()) return nullptr;
    const std::uint64_t added = imageBytes(next.width, next.height);
    entry.bytes = saturatingAdd(entry.bytes, added);
    state_->bytes = saturatingAdd(state_->bytes, added);
    entry.levels.push_back(std::move(next));
  }

  const Level& level = entry.levels[use];
  Pixels result = level.width == width && level.height == height
                      ? pixelsOf(level.pixels, level.tiles, ctx)
                      : reduce(pixelsOf(level.pixels, level.tiles, ctx), level.width, level.height, width, height, ctx);
  state_->trim();
  return cancelled() ? nullptr : result;
}

void SourceImageCache::attachMemoryBudget(core::MemoryBudget* budget) {
  std::unique_ptr<core::MemoryBudget::Client> old;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->client && state_->budget == budget) return;
    old = std::move(state_->client);
    state_->budget = nullptr;
  }
  // The old registration goes outside the lock: the budget may be inside this
  // cache's reclaim, holding the registration's own lock.
  old.reset();
  if (budget == nullptr) return;

  auto client = budget->registerClient(core::MemoryBudget::kSourceImageCacheCategory,
                                       [this](std::size_t bytes) { return reclaim(bytes); });
  std::unique_ptr<core::MemoryBudget::Client> replaced;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    replaced = std::move(state_->client);
    state_->client = std::move(client);
    state_->budget = budget;
    state_->trim();
  }
}

std::size_t SourceImageCache::reclaim(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::uint64_t freed = 0;
  if (bytes > 0) {
    while (freed < bytes && state_->entries.size() >= 2) freed += state_->evictOldest();
  }
  state_->reportUsage();
  return static_cast<std::size_t>(freed);
}

std::uint64_t SourceImageCache::capacity() const noexcept { return state_->capacity; }

std::uint64_t SourceImageCache::usedBytes() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->bytes;
}

std::size_t SourceImageCache::entryCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->entries.size();
}

std::size_t SourceImageCache::levelCount(std::uint64_t key) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto it = state_->entries.find(key);
  return it == state_->entries.end() ? 0 : it->second.levels.size();
}

}  // namespace velto::engine
