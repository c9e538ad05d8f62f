#include "bench/bench_context.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace velto::bench {

unsigned allowedWorkerCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;  // the job system's own choice
  return engine::JobSystem::automaticWorkerCount(static_cast<unsigned>(CPU_COUNT(&allowed)));
}

BenchContext::BenchContext(std::uint64_t poolCapBytes)
    : pool(poolCapBytes), builtin(core::registerBuiltinTypes(typeRegistry)) {
  // As the library context does: large batches of fresh tiles are zeroed on
  // the workers.
  pool.setParallelLoop([this](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    engine::runParallelFor(&jobs, nullptr, count, body);
  });
}

BenchContext::~BenchContext() { pool.setParallelLoop(nullptr); }

core::Value BenchContext::imageValue(core::ImageBuffer image) const {
  return core::makeValue<core::ImageBuffer>(builtin.image, std::move(image));
}

BenchNode::BenchNode(BenchContext& ctx, std::string_view typeId) : ctx_(ctx), node_(ctx.registry.create(typeId)) {
  if (!node_) throw std::invalid_argument("node type not registered: " + std::string(typeId));
  for (const runtime::ParamSpec& p : node_->descriptor().params) params_.push_back(p.defaultValue);
  inputs_.resize(node_->descriptor().inputs.size());
}

BenchNode::~BenchNode() = default;

BenchNode& BenchNode::set(std::string_view key, runtime::ParamValue value) {
  const std::vector<runtime::ParamSpec>& specs = node_->descriptor().params;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].key == key) {
      params_[i] = std::move(value);
      return *this;
    }
  }
  throw std::invalid_argument("no parameter " + std::string(key) + " on " + node_->descriptor().typeId);
}

BenchNode& BenchNode::setInput(int index, core::Value value) {
  if (index < 0) throw std::invalid_argument("negative input index");
  // Inputs a node declares through a port list are not in its descriptor.
  if (static_cast<std::size_t>(index) >= inputs_.size()) inputs_.resize(static_cast<std::size_t>(index) + 1);
  inputs_[static_cast<std::size_t>(index)] = std::move(value);
  return *this;
}

void BenchNode::run() { (void)runKeepingOutput(); }

core::Value BenchNode::runKeepingOutput() {
  error_.clear();
  node_->evaluate(*this);
  core::Value out = std::move(output_);
  output_ = core::Value();
  if (!error_.empty()) throw std::runtime_error(node_->descriptor().typeId + ": " + error_);
  if (!out.holder) throw std::runtime_error(node_->descriptor().typeId + ": no output");
  return out;
}

const core::Value& BenchNode::input(int index) const {
  static const core::Value kNone;
  return index >= 0 && static_cast<std::size_t>(index) < inputs_.size() ? inputs_[static_cast<std::size_t>(index)]
                                                                         : kNone;
}

void BenchNode::setOutput(int index, core::Value&& value) {
  if (index == 0) output_ = std::move(value);
}

runtime::ParamValue BenchNode::param(std::string_view key) const {
  const std::vector<runtime::ParamSpec>& specs = node_->descriptor().params;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].key == key) return params_[i];
  }
  return 0.0;
}

void BenchNode::setError(std::string&& message) {
  if (error_.empty()) error_ = std::move(message);
}

std::vector<float> densePixels(BenchContext& ctx, int width, int height, int channels, std::uint32_t seed,
                               bool opaque) {
  const std::size_t rowSamples = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  std::vector<float> v(rowSamples * static_cast<std::size_t>(height));
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin * rowSamples; i < end * rowSamples; ++i) {
      const auto h = static_cast<std::uint32_t>((i + seed * 7919u) * 2654435761u);
      const bool alpha = channels == 4 && i % 4 == 3;
      v[i] = alpha && opaque ? 1.0f : static_cast<float>(h % 1000u) / 999.0f;
    }
  });
  return v;
}

core::ImageBuffer tiledImage(BenchContext& ctx, const std::vector<float>& dense, int width, int height,
                             int channels) {
  core::ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.channels = channels;
  core::ImageBuffer image(desc, ctx.pool);
  const int across = image.tilesAcross();
  const std::size_t count = static_cast<std::size_t>(across) * static_cast<std::size_t>(image.tilesDown());
  ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      const int tx = static_cast<int>(t % static_cast<std::size_t>(across));
      const int ty = static_cast<int>(t / static_cast<std::size_t>(across));
      float* tile = image.mutableTile(tx, ty)->mutableData();
      const int columns = std::min(core::kTileSize, width - tx * core::kTileSize);
      const int rows = std::min(core::kTileSize, height - ty * core::kTileSize);
      for (int y = 0; y < rows; ++y) {
        const std::size_t row = static_cast<std::size_t>(ty) * core::kTileSize + static_cast<std::size_t>(y);
        std::memcpy(tile + static_cast<std::size_t>(y) * core::kTileSize * static_cast<std::size_t>(channels),
                    dense.data() + (row * static_cast<std::size_t>(width) +
                                    static_cast<std::size_t>(tx) * core::kTileSize) *
                                       static_cast<std::size_t>(channels),
                    static_cast<std::size_t>(columns) * static_cast<std::size_t>(channels) * sizeof(float));
      }
    }
  });
  return image;
}

TestImage testImage(BenchContext& ctx, int width, int height, int channels, std::uint32_t seed, bool opaque) {
  TestImage t;
  t.dense = densePixels(ctx, width, height, channels, seed, opaque);
  t.tiled = ctx.imageValue(tiledImage(ctx, t.dense, width, height, channels));
  return t;
}

void copyToFreshImage(BenchContext& ctx, const core::ImageBuffer& src) {
  core::ImageBuffer out(src.desc, ctx.pool, core::TileFill::ForOverwrite);
  const auto across = static_cast<std::size_t>(out.tilesAcross());
  ctx.parallelFor(out.tiles.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      float* to = out.mutableTile(static_cast<int>(t % across), static_cast<int>(t / across))->mutableData();
      std::memcpy(to, src.tiles[t]->data, src.tiles[t]->byteSize());
    }
  });
}

void parallelCopy(BenchContext& ctx, void* to, const void* from, std::size_t bytes) {
  constexpr std::size_t kSlice = std::size_t{4} << 20;
  const std::size_t slices = (bytes + kSlice - 1) / kSlice;
  ctx.parallelFor(slices, [&](std::size_t begin, std::size_t end) {
    const std::size_t first = begin * kSlice;
    const std::size_t last = std::min(bytes, end * kSlice);
    std::memcpy(static_cast<char*>(to) + first, static_cast<const char*>(from) + first, last - first);
  });
}

namespace {

double residentAtReset = 0.0;

// A "Vm...:" field of /proc/self/status in MiB.
double statusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::stod(line.substr(length)) / 1024.0;
  }
  return 0.0;
}

}  // namespace

void resetPeakMemory() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  residentAtReset = statusMiB("VmRSS:");
}

double peakGrowthMiB() { return statusMiB("VmHWM:") - residentAtReset; }

}  // namespace velto::bench
