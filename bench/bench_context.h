#pragma once

// What the benchmark programs share to run our code as the engine runs it: a
// buffer pool with the engine's cap, a type and node registry, parallel-for on
// a job system of its own, nodes evaluated one at a time with their
// parameters, the test images, a parallel memcpy floor and the process's peak
// resident memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/buffer_pool.h"
#include "core/image_buffer.h"
#include "core/type_registry.h"
#include "core/value.h"
#include "engine/job_system.h"
#include "runtime/eval_context.h"
#include "runtime/node.h"
#include "runtime/node_registry.h"

namespace velto::bench {

// The job system's worker count for the cores this process may run on: the
// calling thread plus the workers use each allowed core once.
unsigned allowedWorkerCount();

// The engine's side for pixel helpers and decoders; inputs, parameters and
// messages answer with nothing. Nodes run through BenchNode. Register the node
// types a benchmark uses in `registry` (registerXNode(ctx.registry, ctx.builtin)).
class BenchContext : public runtime::EvalContext {
 public:
  explicit BenchContext(std::uint64_t poolCapBytes = core::BufferPool::kDefaultCapBytes);
  ~BenchContext() override;

  core::BufferPool pool;
  core::TypeRegistry typeRegistry;
  core::BuiltinTypes builtin;
  runtime::NodeRegistry registry;
  // Sized from the cores the process may run on (as OpenCV and libvips size
  // their pools), so a run pinned with taskset compares like with like.
  engine::JobSystem jobs{allowedWorkerCount()};

  const core::Value& input(int) const override { return empty_; }
  void setOutput(int, core::Value&&) override {}
  runtime::ParamValue param(std::string_view) const override { return 0.0; }
  std::uint32_t fullResolution() const override { return 1; }
  float renderScale() const override { return 1.0f; }
  bool isCancelled() const override { return false; }
  core::BufferPool& bufferPool() override { return pool; }
  core::TypeRegistry& types() override { return typeRegistry; }
  void parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) override {
    engine::runParallelFor(&jobs, nullptr, count, body);
  }
  void setError(std::string&&) override {}
  void addWarning(std::string&&) override {}
  runtime::GpuBackend* gpuBackend() override { return nullptr; }
  const std::string* patchDocument() const override { return nullptr; }
  std::uint64_t inputSourceNodeId(int) const override { return 0; }
  const core::ImageBuffer* hostMask() const override { return nullptr; }

  // The value the engine passes between nodes for `image`.
  core::Value imageValue(core::ImageBuffer image) const;

 private:
  core::Value empty_;
};

// One node of a registered type, evaluated as the engine evaluates it: its
// parameters start at their defaults, its inputs empty.
class BenchNode final : public runtime::EvalContext {
 public:
  // Throws std::invalid_argument for a type the context's registry lacks.
  BenchNode(BenchContext& ctx, std::string_view typeId);
  ~BenchNode() override;

  // Throws std::invalid_argument for a key the node does not declare.
  BenchNode& set(std::string_view key, runtime::ParamValue value);
  // Inputs beyond the declared ones (a port list's) are added; unset ones
  // read as nothing connected.
  BenchNode& setInput(int index, core::Value value);

  // Evaluates once, then releases the output (its tiles go back to the pool,
  // as the engine releases a result nobody needs any more), so every run, and
  // whatever runs after it, finds the pool as a node in a long chain finds it.
  // Throws std::runtime_error with the node's error message.
  void run();
  // The same, handing back output 0 instead of releasing it, to check what a
  // benchmark measures.
  core::Value runKeepingOutput();

  const core::Value& input(int index) const override;
  void setOutput(int index, core::Value&& value) override;
  runtime::ParamValue param(std::string_view key) const override;
  std::uint32_t fullResolution() const override { return 1; }
  float renderScale() const override { return 1.0f; }
  bool isCancelled() const override { return false; }
  core::BufferPool& bufferPool() override { return ctx_.pool; }
  core::TypeRegistry& types() override { return ctx_.typeRegistry; }
  void parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) override {
    ctx_.parallelFor(count, body);
  }
  void setError(std::string&& message) override;
  void addWarning(std::string&&) override {}
  runtime::GpuBackend* gpuBackend() override { return nullptr; }
  const std::string* patchDocument() const override { return nullptr; }
  std::uint64_t inputSourceNodeId(int) const override { return 0; }
  const core::ImageBuffer* hostMask() const override { return nullptr; }

 private:
  BenchContext& ctx_;
  std::unique_ptr<runtime::INode> node_;
  std::vector<runtime::ParamValue> params_;
  std::vector<core::Value> inputs_;
  core::Value output_;
  std::string error_;
};

// Interleaved samples, row-major, of a width x height image: pseudo-random
// values in [0, 1] from `seed`. With four channels the fourth is alpha, 1
// everywhere when `opaque`, otherwise partly transparent.
std::vector<float> densePixels(BenchContext& ctx, int width, int height, int channels, std::uint32_t seed,
                               bool opaque = true);

// A tiled image holding the dense samples, with tiles from the context's pool.
core::ImageBuffer tiledImage(BenchContext& ctx, const std::vector<float>& dense, int width, int height,
                             int channels);

// A test image both ways: its dense samples, for the peers, and the image
// value the nodes take, tiled from the same samples.
struct TestImage {
  std::vector<float> dense;
  core::Value tiled;

  const core::ImageBuffer& image() const { return *tiled.getIf<core::ImageBuffer>(); }
};

// densePixels(ctx, width, height, channels, seed, opaque) both ways.
TestImage testImage(BenchContext& ctx, int width, int height, int channels, std::uint32_t seed,
                    bool opaque = true);

// The floor of every node: a fresh image from the context's pool, taken as
// the nodes take theirs for a whole overwrite (only the samples beyond the
// image's edge zeroed), every tile copied from `src` in parallel, released at
// the end as a dead result is.
void copyToFreshImage(BenchContext& ctx, const core::ImageBuffer& src);

// memcpy in parallel on the context's job system, in slices of a few MiB: the
// floor for writing that much memory on this machine.
void parallelCopy(BenchContext& ctx, void* to, const void* from, std::size_t bytes);

// Peak resident memory: resetPeakMemory() gives freed heap back to the system
// and sets the process's high-water mark to what is resident now;
// peakGrowthMiB() is how far the mark rose above that since.
void resetPeakMemory();
double peakGrowthMiB();

inline constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace velto::bench
