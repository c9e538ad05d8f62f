// Engine overhead: re-evaluating a 50-node chain whose every node is a cache
// hit, and evaluating chains of up to 400,000 invert nodes on a 1x1 picture,
// where the engine's own bookkeeping is all the work there is. (Parallel-for
// latency is held to its goal in peers_bench.)

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/buffer_pool.h"
#include "core/image_buffer.h"
#include "core/type_registry.h"
#include "engine/evaluator.h"
#include "engine/graph.h"
#include "engine/graph_snapshot.h"
#include "engine/job_system.h"
#include "engine/memory_attach.h"
#include "engine/result_cache.h"
#include "runtime/node.h"
#include "runtime/node_register_functions.h"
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

// The head of an invert chain: the host's picture is injected in its place,
// as the C API injects it for the patch's file input.
class PictureNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override { ctx.setError("the picture is injected"); }
};

// A picture node followed by `length` velto.filter.invert nodes in a context
// set up as the C API sets up its own: the default pool cap, the default
// result cache on the memory budget, workers on every core. Each run takes a
// snapshot and evaluates a picture of a value no run had before, as a host
// hands in a new picture, so that every node is evaluated and nothing is a
// cache hit.
class InvertChain {
 public:
  explicit InvertChain(int length)
      : builtin_(core::registerBuiltinTypes(types_)), cache_(engine::ResultCache::defaultCapacity()), jobs_(0) {
    (void)engine::attachCachesToMemoryBudget(pool_, cache_);
    nodes::detail::registerInvertNode(nodes_, builtin_);
    runtime::NodeDescriptor picture;
    picture.typeId = "bench.picture";
    picture.outputs.push_back({"image", builtin_.image.id, false});
    nodes_.registerNode(picture, [picture]() -> std::unique_ptr<runtime::INode> {
      return std::make_unique<PictureNode>(picture);
    });
    graph_ = std::make_unique<engine::Graph>(nodes_, types_);
    head_ = graph_->addNode("bench.picture");
    tail_ = head_;
    for (int i = 0; i < length; ++i) {
      const std::uint64_t id = graph_->addNode("velto.filter.invert");
      if (graph_->connect({tail_, 0, id, 0}) != 0) throw std::runtime_error("invert chain: connect failed");
      tail_ = id;
    }
    impl_ = {&types_, &pool_, &cache_, &jobs_, nullptr};
  }

  // Seconds of one run; throws when the chain does not end in the inverted
  // picture.
  double run() {
    const float value = static_cast<float>(++runs_) / 1024.0f;
    core::ImageDesc desc;
    desc.width = 1;
    desc.height = 1;
    desc.channels = 4;
    core::ImageBuffer image(desc, pool_);
    image.setPixel(0, 0, 0, value);
    const auto start = std::chrono::steady_clock::now();
    {
      engine::EvalRequest request;
      request.snapshot = graph_->snapshot();
      request.targets = {tail_};
      request.injectedOutputs.emplace(head_, core::makeValue(builtin_.image, std::move(image)));
      engine::EvalResult result = impl_.evaluate(std::move(request), nullptr);
      if (result.status != 0) throw std::runtime_error("invert chain: " + result.message);
      check(result, value);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  void check(engine::EvalResult const& result, float value) const {
    const auto out = result.outputs.find(tail_);
    core::ImageBuffer const* image =
        out != result.outputs.end() && !out->second.empty() ? out->second[0].getIf<core::ImageBuffer>() : nullptr;
    // An even number of inverts gives the picture back, an odd one 1 - value.
    const bool odd = graph_->nodeIds().size() % 2 == 0;
    if (image == nullptr || image->pixel(0, 0, 0) != (odd ? 1.0f - value : value)) {
      throw std::runtime_error("invert chain: wrong result");
    }
  }

  core::BufferPool pool_;
  core::TypeRegistry types_;
  core::BuiltinTypes builtin_;
  runtime::NodeRegistry nodes_;
  engine::ResultCache cache_;
  engine::JobSystem jobs_;
  std::unique_ptr<engine::Graph> graph_;
  std::uint64_t head_ = 0;
  std::uint64_t tail_ = 0;
  engine::Evaluator::Impl impl_;
  int runs_ = 0;
};

void registerChainRows() {
  for (const auto& [length, goal] : {std::pair{25000, bench::kNoGoal}, std::pair{100000, 5.0}}) {
    bench::measureGoal("InvertChain/" + std::to_string(length), "s", goal, [length = length] {
      auto chain = std::make_shared<InvertChain>(length);
      return bench::Measure{[chain] { return chain->run(); }};
    });
  }
  // Four times the nodes in at most six times the time: the cost per node
  // must not grow with the graph.
  bench::comparePair("InvertChain/400000/vs100000", "the same chain of 100,000 nodes", 6.0, [] {
    auto large = std::make_shared<InvertChain>(400000);
    auto small = std::make_shared<InvertChain>(100000);
    return bench::Pair{{"400000", [large] { large->run(); }}, {"100000", [small] { small->run(); }}};
  });
}

}  // namespace

int main(int argc, char** argv) {
  registerChainRows();
  return velto::bench::runBenchmarks(argc, argv);
}
