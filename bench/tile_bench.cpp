// Tile costs that every evaluation pays: hashing a tile's samples for cache
// keys, taking a tile from the pool and giving it back, and taking the zeroed
// tiles of a fresh 24 MP image, against a parallel memcpy of as many bytes.
// The goal for a fresh image filled by copying is held in peers_bench; the
// rows here show what of it the zeroing takes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/buffer_pool.h"
#include "core/image_buffer.h"

namespace {

using namespace velto;
using core::BufferPool;
using core::Tile;

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kChannels = 4;
constexpr std::size_t kImageBytes = std::size_t{kWidth} * kHeight * kChannels * sizeof(float);

void fillTile(Tile& tile) {
  float* samples = tile.mutableData();
  for (std::size_t i = 0; i < tile.sampleCount(); ++i) samples[i] = static_cast<float>(i % 1021) * 0.001f;
}

void BM_TileHash(benchmark::State& state) {
  BufferPool pool;
  auto tile = pool.acquireTile(static_cast<int>(state.range(0)));
  fillTile(*tile);
  for (auto _ : state) {
    benchmark::DoNotOptimize(core::computeTileHash(*tile));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(tile->byteSize()));
}
BENCHMARK(BM_TileHash)->Arg(1)->Arg(4);

// A pooled tile comes back zeroed, so one round trip writes every byte once.
void BM_TileAcquireRelease(benchmark::State& state) {
  BufferPool pool;
  const int channels = static_cast<int>(state.range(0));
  pool.acquireTile(channels).reset();  // warm the free list
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto tile = pool.acquireTile(channels);
    bytes = tile->byteSize();
    benchmark::DoNotOptimize(tile->data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_TileAcquireRelease)->Arg(1)->Arg(4);

// ---- taking a fresh 24 MP image ---------------------------------------------------

// What a fresh image costs before its writer starts: its tiles taken from the
// pool and tile memory and zeroed. Released at once, so every run finds the
// pool and tile memory as a node output of that size finds them.
void registerRows() {
  bench::comparePair("FreshImage/zeroedTiles/vsMemcpy", "parallel memcpy of as many bytes into a warm buffer",
                     bench::kNoGoal, [] {
                       auto ctx = std::make_shared<bench::BenchContext>();
                       auto from = std::make_shared<std::vector<float>>(kImageBytes / sizeof(float), 0.25f);
                       auto to = std::make_shared<std::vector<float>>(kImageBytes / sizeof(float), 0.5f);
                       core::ImageDesc desc;
                       desc.width = kWidth;
                       desc.height = kHeight;
                       desc.channels = kChannels;
                       return bench::Pair{{"velto",
                                           [ctx, desc] {
                                             core::ImageBuffer out(desc, ctx->pool);
                                             benchmark::DoNotOptimize(out.tiles.data());
                                           }},
                                          {"memcpy", [ctx, from, to] {
                                             bench::parallelCopy(*ctx, to->data(), from->data(), kImageBytes);
                                           }}};
                     });
}

}  // namespace

int main(int argc, char** argv) {
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
