// Engine overhead: re-evaluating a 50-node chain whose every node is a cache
// hit. (Parallel-for latency is held to its goal in peers_bench.)

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "core/buffer_pool.h"
#include "core/image_buffer.h"
#include "core/type_registry.h"
#include "engine/evaluator.h"
#include "engine/graph.h"
#include "engine/graph_snapshot.h"
#include "engine/job_system.h"
#include "engine/result_cache.h"
#include "runtime/node.h"
#include "runtime/node_registry.h"

namespace {

using namespace velto;

// Adds 1 to its input (0 without one); or, as an image node, passes a small
// image along so that keys hash image inputs.
class StepNode final : public runtime::INode {
 public:
  StepNode(runtime::NodeDescriptor d, core::BuiltinTypes const* types, bool image)
      : INode(std::move(d)), types_(types), image_(image) {}
  void evaluate(runtime::EvalContext& ctx) override {
    if (image_) {
      core::Value in = ctx.input(0);
      if (!in.holder) {
        core::ImageDesc desc;
        desc.width = 512;
        desc.height = 512;
        desc.channels = 4;
        in = core::makeValue(types_->image, core::ImageBuffer(desc, ctx.bufferPool()));
      }
      ctx.setOutput(0, core::Value{in});
      return;
    }
    double const* v = ctx.input(0).getIf<double>();
    ctx.setOutput(0, core::makeValue(types_->scalar, (v != nullptr ? *v : 0.0) + 1.0));
  }

 private:
  core::BuiltinTypes const* types_;
  bool image_;
};

struct ChainFixture {
  explicit ChainFixture(bool image) : builtin(core::registerBuiltinTypes(types)), cache(1ull << 30), jobs(0) {
    runtime::NodeDescriptor d;
    d.typeId = image ? "bench.imagestep" : "bench.step";
    const core::TypeId t = image ? builtin.image.id : builtin.scalar.id;
    d.inputs.push_back({"in", t, true});
    d.outputs.push_back({"out", t, false});
    d.params.push_back({.key = "gain", .kind = runtime::ParamKind::Float, .defaultValue = 1.0});
    core::BuiltinTypes const* b = &builtin;
    nodes.registerNode(d, [d, b, image]() -> std::unique_ptr<runtime::INode> {
      return std::make_unique<StepNode>(d, b, image);
    });
    graph = std::make_unique<engine::Graph>(nodes, types);
    std::uint64_t previous = 0;
    for (int i = 0; i < 50; ++i) {
      const std::uint64_t id = graph->addNode(d.typeId);
      if (previous != 0) graph->connect({previous, 0, id, 0});
      previous = id;
    }
    request.snapshot = graph->snapshot();
    request.targets = {previous};
    impl = {&types, &pool, &cache, &jobs, nullptr};
    impl.evaluate(request, nullptr);  // fill the cache
  }

  core::BufferPool pool;
  core::TypeRegistry types;
  core::BuiltinTypes builtin;
  runtime::NodeRegistry nodes;
  engine::ResultCache cache;
  engine::JobSystem jobs;
  std::unique_ptr<engine::Graph> graph;
  engine::EvalRequest request;
  engine::Evaluator::Impl impl;
};

void BM_CachedChain50(benchmark::State& state) {
  ChainFixture f(state.range(0) != 0);
  for (auto _ : state) {
    engine::EvalResult r = f.impl.evaluate(f.request, nullptr);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_CachedChain50)->ArgName("image")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
