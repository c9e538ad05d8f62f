#include "core/buffer_pool.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/large_blocks.h"
#include "core/memory_budget.h"
#include "core/tile_memory.h"

namespace velto::core {

namespace {
constexpr int kFreeListCount = 5;  // channel counts 0 to 4

// Below this many tiles to zero, handing the work to other threads costs more
// than it saves.
constexpr std::size_t kParallelZeroingTiles = 8;

void checkChannels(int channels) {
  if (channels < 0 || channels >= kFreeListCount) {
    throw std::invalid_argument("tile channel count outside 0 to 4");
  }
}
}  // namespace

// Shared with the deleter of every tile handed out, so a tile released after
// its pool is gone is freed instead of touching a dead pool.
struct BufferPool::State {
  mutable std::mutex mutex;
  std::uint64_t capBytes = 0;
  std::uint64_t outstandingBytes = 0;
  std::uint64_t pooledBytes = 0;
  std::vector<std::unique_ptr<Tile>> freeLists[kFreeListCount];
  std::unique_ptr<MemoryBudget::Client> client;
  bool closed = false;  // the pool was destroyed
  std::shared_ptr<const ParallelForFn> parallelLoop;

  // Called with the mutex held: reports use atomics only.
  void reportPooled() const noexcept {
    if (client) client->updateUsage(pooledBytes);
  }

  std::uint64_t effectiveCap() const noexcept {
    if (!client || client->budget() == nullptr) return capBytes;
    return std::min(capBytes, client->budget()->limitBytes() / 16);
  }

  void release(Tile* raw, std::uint64_t size) noexcept {
    std::unique_ptr<Tile> tile(raw);
    std::lock_guard lock(mutex);
    outstandingBytes -= size;
    if (closed || pooledBytes + size > effectiveCap()) return;  // freed after unlocking
    auto& list = freeLists[tile->channels];
    try {
      list.push_back(std::move(tile));
    } catch (...) {
      return;  // no room to remember it: free it
    }
    pooledBytes += size;
    reportPooled();
  }

  // Frees pooled tiles, fewest channels first and newest first, until `bytes`
  // are freed. The tiles themselves are freed after the lock is dropped. The
  // kept large blocks go back as well; the budget never counted them, so
  // neither does the sum.
  std::size_t reclaim(std::size_t bytes) noexcept {
    if (bytes > 0) releaseKeptLargeBlocks();
    const TileFreeBatch batch;  // destroyed after `out`
    std::vector<std::unique_ptr<Tile>> out;
    std::lock_guard lock(mutex);  // destroyed before `out`
    std::size_t freed = 0;
    for (auto& list : freeLists) {
      while (freed < bytes && !list.empty()) {
        const std::size_t size = list.back()->byteSize();
        try {
          out.push_back(std::move(list.back()));
        } catch (...) {
          list.back().reset();  // no room to defer it: free it here
        }
        list.pop_back();
        pooledBytes -= size;
        freed += size;
      }
      if (freed >= bytes) break;
    }
    reportPooled();
    return freed;
  }

  // Moves up to `count` tiles of `channels` from the back of their free list
  // into `out`, newest first; `out` has room for them.
  void takePooled(int channels, std::size_t count, std::vector<std::unique_ptr<Tile>>& out) noexcept {
    std::lock_guard lock(mutex);
    auto& list = freeLists[channels];
    const std::size_t n = std::min(count, list.size());
    if (n == 0) return;
    for (std::size_t i = 0; i < n; ++i) {
      pooledBytes -= list.back()->byteSize();
      out.push_back(std::move(list.back()));
      list.pop_back();
    }
    reportPooled();
  }
};

namespace {

struct TileDeleter {
  std::shared_ptr<BufferPool::State> state;
  std::uint64_t size;
  void operator()(Tile* tile) const noexcept { state->release(tile, size); }
};

// Counts the tile as handed out and wraps it. Should the control block fail to
// allocate, shared_ptr hands the tile to the deleter, which returns it as if
// released.
std::shared_ptr<Tile> handOut(std::shared_ptr<BufferPool::State> const& state, std::unique_ptr<Tile> tile) {
  const std::uint64_t size = tile->byteSize();
  {
    std::lock_guard lock(state->mutex);
    state->outstandingBytes += size;
  }
  return std::shared_ptr<Tile>(tile.release(), TileDeleter{state, size});
}

}  // namespace

BufferPool::BufferPool(std::uint64_t capBytes) : state_(std::make_shared<State>()) {
  state_->capBytes = capBytes;
}

BufferPool::~BufferPool() {
  const TileFreeBatch batch;  // destroyed after `pooled`
  std::unique_ptr<MemoryBudget::Client> client;
  std::vector<std::unique_ptr<Tile>> pooled;
  {
    std::lock_guard lock(state_->mutex);
    client = std::move(state_->client);
  }
  client.reset();  // outside the pool's lock: the budget's lock comes first
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& list : state_->freeLists) {
      for (auto& tile : list) pooled.push_back(std::move(tile));
      list.clear();
    }
    state_->pooledBytes = 0;
  }
  // What the context's results left kept goes with it.
  releaseKeptLargeBlocks();
}

std::shared_ptr<Tile> BufferPool::acquireTile(int channels) {
  auto tiles = acquireTiles(channels, 1);
  return std::move(tiles.front());
}

std::vector<std::shared_ptr<Tile>> BufferPool::acquireTiles(int channels, std::size_t count) {
  return acquire(channels, count, std::nullopt);
}

std::vector<std::shared_ptr<Tile>> BufferPool::acquireTilesForOverwrite(int channels, std::size_t count,
                                                                        ClearUnwritten const& clearUnwritten) {
  return acquire(channels, count, clearUnwritten);
}

std::shared_ptr<Tile> BufferPool::acquireTileForOverwrite(int channels, int columns, int rows) {
  auto tiles = acquire(channels, 1, [columns, rows](std::size_t, Tile& tile) { zeroOutside(tile, columns, rows); });
  return std::move(tiles.front());
}

std::vector<std::shared_ptr<Tile>> BufferPool::acquire(int channels, std::size_t count,
                                                       std::optional<ClearUnwritten> const& clearUnwritten) {
  checkChannels(channels);
  std::vector<std::shared_ptr<Tile>> tiles;
  tiles.reserve(count);
  std::vector<Tile*> dirty;  // handed out below, zeroed (or cleared) before returning
  std::vector<std::size_t> places;  // each dirty tile's place in the batch
  dirty.reserve(count);
  places.reserve(count);
  {
    std::vector<std::unique_ptr<Tile>> taken;
    taken.reserve(count);
    state_->takePooled(channels, count, taken);
    for (auto& tile : taken) {
      dirty.push_back(tile.get());
      places.push_back(tiles.size());
      tiles.push_back(handOut(state_, std::move(tile)));
    }
  }
  while (tiles.size() < count) {
    bool zeroed = false;
    std::unique_ptr<Tile> tile(new Tile(channels, Tile::Unzeroed{}, &zeroed));
    if (!zeroed) {
      dirty.push_back(tile.get());
      places.push_back(tiles.size());
    }
    tiles.push_back(handOut(state_, std::move(tile)));
  }

  auto zero = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (clearUnwritten) {
        if (*clearUnwritten && dirty[i]->data != nullptr) (*clearUnwritten)(places[i], *dirty[i]);
      } else if (dirty[i]->data != nullptr) {
        std::memset(dirty[i]->data, 0, dirty[i]->byteSize());
      }
      dirty[i]->contentHash.store(0);
    }
  };
  std::shared_ptr<const ParallelForFn> loop;
  if (dirty.size() >= kParallelZeroingTiles) {
    std::lock_guard lock(state_->mutex);
    loop = state_->parallelLoop;
  }
  if (loop && *loop) {
    (*loop)(dirty.size(), zero);
  } else {
    zero(0, dirty.size());
  }
  return tiles;
}

void BufferPool::setParallelLoop(ParallelForFn loop) {
  auto shared = loop ? std::make_shared<const ParallelForFn>(std::move(loop)) : nullptr;
  std::lock_guard lock(state_->mutex);
  state_->parallelLoop = std::move(shared);
}

void BufferPool::parallelFor(std::size_t count, std::function<void(std::size_t begin, std::size_t end)> const& body) {
  std::shared_ptr<const ParallelForFn> loop;
  {
    std::lock_guard lock(state_->mutex);
    loop = state_->parallelLoop;
  }
  if (loop && *loop) {
    (*loop)(count, body);
  } else if (count > 0) {
    body(0, count);
  }
}

std::size_t BufferPool::reclaim(std::size_t bytes) { return state_->reclaim(bytes); }

void BufferPool::attachMemoryBudget(MemoryBudget* budget) {
  std::unique_ptr<MemoryBudget::Client> old;
  {
    std::lock_guard lock(state_->mutex);
    old = std::move(state_->client);
  }
  old.reset();
  if (budget == nullptr) return;

  // The client lives inside the state, so the state outlives every call the
  // budget makes through it.
  State* state = state_.get();
  auto client = budget->registerClient(
      MemoryBudget::kBufferPoolCategory,
      [state](std::size_t bytes) -> std::size_t { return state->reclaim(bytes); });
  {
    std::lock_guard lock(state_->mutex);
    old = std::move(state_->client);
    state_->client = std::move(client);
    state_->reportPooled();
  }
  old.reset();
}

std::uint64_t BufferPool::capBytes() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->capBytes;
}

std::uint64_t BufferPool::outstandingBytes() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->outstandingBytes;
}

std::uint64_t BufferPool::pooledBytes() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->pooledBytes;
}

}  // namespace velto::core
