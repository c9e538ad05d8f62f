#pragma once

// Evaluating graphs through the engine in node tests: a private result cache
// and, when asked, a job system, over the registries of a NodeTestEnv.

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/value.h"
#include "engine/eval_request.h"
#include "engine/graph.h"
#include "engine/job_system.h"
#include "engine/result_cache.h"
#include "tests/support/node_test_support.h"

namespace velto::testing {

class EngineTestRunner {
 public:
  // workers == 0: no job system, every node runs on the calling thread.
  explicit EngineTestRunner(NodeTestEnv& env, unsigned workers = 0,
                            std::uint64_t cacheBytes = 256ull * 1024 * 1024);

  // Evaluates the targets on a fresh snapshot of the graph; `injected` stands
  // for output 0 of the nodes it names.
  engine::EvalResult evaluate(const engine::Graph& graph, std::vector<std::uint64_t> targets,
                              std::unordered_map<std::uint64_t, core::Value> injected = {});
  engine::EvalResult evaluate(const engine::EvalRequest& request, const std::atomic<bool>* cancel = nullptr);
  // The request handed over, as the C API hands it: the run owns the injected values.
  engine::EvalResult evaluateHandedOver(engine::EvalRequest request);

  NodeTestEnv& env;
  engine::ResultCache cache;
  std::unique_ptr<engine::JobSystem> jobs;
};

}  // namespace velto::testing
