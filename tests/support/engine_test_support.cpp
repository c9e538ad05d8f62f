#include "tests/support/engine_test_support.h"

#include <utility>

#include "engine/evaluator.h"
#include "engine/graph_snapshot.h"

namespace velto::testing {

EngineTestRunner::EngineTestRunner(NodeTestEnv& e, unsigned workers, std::uint64_t cacheBytes)
    : env(e), cache(cacheBytes), jobs(workers > 0 ? std::make_unique<engine::JobSystem>(workers) : nullptr) {}

engine::EvalResult EngineTestRunner::evaluate(const engine::Graph& graph, std::vector<std::uint64_t> targets,
                                              std::unordered_map<std::uint64_t, core::Value> injected) {
  engine::EvalRequest request;
  request.snapshot = graph.snapshot();
  request.targets = std::move(targets);
  request.injectedOutputs = std::move(injected);
  return evaluate(request);
}

namespace {

engine::Evaluator::Impl evaluatorOf(EngineTestRunner& runner) {
  engine::Evaluator::Impl impl;
  impl.types = &runner.env.types;
  impl.pool = &runner.env.pool;
  impl.cache = &runner.cache;
  impl.jobs = runner.jobs.get();
  return impl;
}

}  // namespace

engine::EvalResult EngineTestRunner::evaluate(const engine::EvalRequest& request, const std::atomic<bool>* cancel) {
  return evaluatorOf(*this).evaluate(request, cancel);
}

engine::EvalResult EngineTestRunner::evaluateHandedOver(engine::EvalRequest request) {
  return evaluatorOf(*this).evaluate(std::move(request), nullptr);
}

}  // namespace velto::testing
