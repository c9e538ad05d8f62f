#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/image_buffer.h"
#include "engine/eval_request.h"

namespace velto::core {
class BufferPool;
class TypeRegistry;
}  // namespace velto::core

namespace velto::runtime {
class GpuBackend;
}

namespace velto::engine {

class GraphSnapshot;
class JobSystem;
class ResultCache;

// Evaluates graph snapshots for target nodes: plans the needed nodes, runs them
// sequentially or in parallel with result caching, and assembles the result.
class Evaluator {
 public:
  // Borrowed engine objects for one or more evaluations.
  struct Impl {
    core::TypeRegistry* types = nullptr;  // required
    core::BufferPool* pool = nullptr;     // required
    ResultCache* cache = nullptr;         // required
    JobSystem* jobs = nullptr;            // null: everything on the calling thread
    runtime::GpuBackend* gpu = nullptr;   // null in this system

    // Runs one evaluation. The request, the flag and the objects above must
    // stay valid until it returns; when it returns, all node work it started
    // has returned. The cancel flag (may be null) is only read. An exception
    // from a node, a converter or a callback leaves here, on the sequential and
    // the parallel path alike, after all node work has stopped.
    EvalResult evaluate(EvalRequest const& request, std::atomic<bool> const* cancel) const;
    // The same for a request handed over: its injected values move into the
    // run, which gives each back once the nodes that read it are done, so a
    // caller's input image need not outlive its last reader.
    EvalResult evaluate(EvalRequest&& request, std::atomic<bool> const* cancel) const;

   private:
    EvalResult evaluateRequest(EvalRequest const& request, std::atomic<bool> const* cancel,
                               std::unordered_map<std::uint64_t, core::Value>* handedOver) const;
  };

  explicit Evaluator(Impl impl) : impl_(std::make_unique<Impl>(impl)) {}

  Impl& impl() const noexcept { return *impl_; }
  EvalResult evaluate(EvalRequest const& request, std::atomic<bool> const* cancel) const {
    return impl_->evaluate(request, cancel);
  }

 private:
  std::unique_ptr<Impl> impl_;
};

// Every node the targets need, each after the nodes it reads through inputs or
// connected parameters, each once. LUT-bake nodes and unknown ids are leaves.
std::vector<std::uint64_t> evaluationOrder(GraphSnapshot const& snapshot, std::vector<std::uint64_t> const& targets);

// The request region in scaled pixels: scaled, padded and aligned to tiles.
core::IntRect scaledRequestRegion(core::IntRect const& region, std::int32_t padding, float scale);

// Per-node regions for a request region (already scaled): what each node must
// produce, grown by the margins of the nodes that read it. Nodes that need the
// whole image, that state no margin, or that feed such nodes get no entry.
std::unordered_map<std::uint64_t, core::IntRect> planRegions(GraphSnapshot const& snapshot,
                                                             std::vector<std::uint64_t> const& targets,
                                                             core::IntRect const& scaledRegion, float scale,
                                                             core::TypeId imageType);

}  // namespace velto::engine
