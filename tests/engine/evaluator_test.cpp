/*
 * Runs small toy graphs through the evaluator and checks what comes back: outputs, status,
 * message, errors per node, warnings, timings and cache entries. The fixture registers toy node
 * types whose behaviours are lambdas, builds a graph from them, wraps its snapshot in a request
 * and hands that to a runner holding a result cache. Atomic counters in the behaviours tell a
 * computed node from one the cache answered. Several tests set the parallel limit through the
 * environment and give the runner workers, so callbacks and behaviours there share state under a
 * mutex. The last two tests check parameter clamping and the parsing of the parallel limit without
 * a graph.
 */
#include "engine/evaluator.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/color.h"
#include "core/gpu_image.h"
#include "engine/eval_node.h"
#include "engine/graph_snapshot.h"
#include "engine/parallel_scheduler.h"
#include "engine/result_cache.h"
#include "runtime/param_value.h"
#include "tests/engine/toy_nodes.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/env_guard.h"
#include "tests/support/file_rewrite.h"
#include "tests/support/temp_folder.h"

namespace velto::engine {
namespace {

using testing::EngineTestRunner;
using testing::floatParam;
using testing::NodeTestEnv;
using testing::scalarOf;
using testing::ToyBehaviour;
using testing::toyDescriptor;

// Sets VELTO_PARALLEL_NODES for one scope.
struct ParallelNodesSetting : testing::EnvGuard {
  explicit ParallelNodesSetting(char const* value) : EnvGuard("VELTO_PARALLEL_NODES", value) {}
};

// Holds what most tests share: the environment, the toy behaviours with their counters, and one
// graph. Tests needing another node type register it on the same environment with a behaviour
// local to the test, and must not evaluate that type once the local is gone.
class EvaluatorTest : public ::testing::Test {
 protected:
  // The descriptors registered below hand out the addresses of the behaviour members, so a test
  // can swap a behaviour's lambda later and the next run uses the new one without registering
  // again.
  EvaluatorTest() {
    source.calls = &sourceCalls;
    // The value comes from the parameter alone, so two sources with equal values give equal
    // results. Tests that count calls per node give their sources different values.
    source.evaluate = [this](runtime::EvalContext& ctx) {
      ctx.setOutput(0, core::makeValue(env.builtin.scalar, std::get<double>(ctx.param("value"))));
    };
    add.calls = &addCalls;
    add.evaluate = [this](runtime::EvalContext& ctx) {
      double sum = scalarOf(ctx.input(0));
      // The second slot is optional, and an open one arrives as a value with no holder. The sum is
      // then just the first input, which lets a chain of these nodes pass a number along
      // unchanged.
      if (ctx.input(1).holder) sum += scalarOf(ctx.input(1));
      ctx.setOutput(0, core::makeValue(env.builtin.scalar, sum));
    };
    // Two errors are set so that a test can tell which one the engine keeps. The warning comes
    // before them and must survive the failure.
    failing.evaluate = [](runtime::EvalContext& ctx) {
      ctx.addWarning("careful");
      ctx.setError("first");
      ctx.setError("second");
    };
    throwing.evaluate = [](runtime::EvalContext&) { throw std::runtime_error("node exploded"); };
    // Sets output 0 and nothing else. That is complete for a type with one output, but leaves
    // "second" unset on test.partial, which the engine has to report.
    partial.evaluate = [this](runtime::EvalContext& ctx) { ctx.setOutput(0, core::makeValue(env.builtin.scalar, 1.0)); };
    wrongType.evaluate = [this](runtime::EvalContext& ctx) {
      ctx.setOutput(0, core::makeValue(env.builtin.integer, 1LL));
    };
    sideEffect.calls = &sideEffectCalls;
    // Copies the lambda, so this line has to come after partial.evaluate is assigned; copied
    // earlier it would be an empty function.
    sideEffect.evaluate = partial.evaluate;
    cancelling.calls = &cancellingCalls;
    // Raises the flag from inside the node and still sets a valid output. A run that watches this
    // flag is therefore cancelled while the node is computing, and the finished value must not be
    // kept.
    cancelling.evaluate = [this](runtime::EvalContext& ctx) {
      cancel.store(true);
      ctx.setOutput(0, core::makeValue(env.builtin.scalar, 5.0));
    };

    registerToy(toyDescriptor(env, "test.source", {}, {"out"}, {floatParam("value", 1.0, -100.0, 100.0)}), &source);
    auto addDesc = toyDescriptor(env, "test.add", {"a", "b"}, {"sum"});
    // Only slot 1 is relaxed. Slot 0 stays required, and the tests for "required input 'a' is not
    // connected" depend on that.
    addDesc.inputs[1].optional = true;
    registerToy(addDesc, &add);
    auto failDesc = toyDescriptor(env, "test.fail", {"in"}, {"out"});
    // Optional so that test.fail runs with nothing connected and fails by its own error, not by an
    // open input.
    failDesc.inputs[0].optional = true;
    registerToy(failDesc, &failing);
    registerToy(toyDescriptor(env, "test.throw", {}, {"out"}), &throwing);
    registerToy(toyDescriptor(env, "test.partial", {}, {"first", "second"}), &partial);
    registerToy(toyDescriptor(env, "test.wrongtype", {}, {"out"}), &wrongType);
    auto sideDesc = toyDescriptor(env, "test.sideeffect", {}, {"out"});
    sideDesc.flags = runtime::NodeFlags::SideEffect;
    registerToy(sideDesc, &sideEffect);
    registerToy(toyDescriptor(env, "test.cancel", {}, {"out"}), &cancelling);
  }

  // The behaviour is registered by pointer and read when the node runs, so it has to outlive every
  // evaluation of that type.
  void registerToy(runtime::NodeDescriptor d, ToyBehaviour const* b) { testing::registerToyNode(env.nodes, std::move(d), b); }

  std::uint64_t node(std::string_view type, std::initializer_list<std::pair<std::string_view, runtime::ParamValue>> params = {}) {
    return testing::addNode(graph, type, params);
  }
  // The destination port comes before the source port because most toys have a single output and
  // can leave the latter at 0. A failed assertion here ends only this helper; the calling test
  // goes on.
  void connect(std::uint64_t src, std::uint64_t dst, std::uint32_t dstPort, std::uint32_t srcPort = 0) {
    ASSERT_EQ(graph.connect({src, srcPort, dst, dstPort}), 0);
  }

  // The request carries a snapshot and not the graph, so call this after the last edit that the
  // run should see.
  EvalRequest request(std::vector<std::uint64_t> targets) {
    EvalRequest r;
    r.snapshot = graph.snapshot();
    r.targets = std::move(targets);
    return r;
  }

  // Member order matters: the graph is built from env's registries and the constructor uses env to
  // make the descriptors, so env has to come first and is destroyed last.
  NodeTestEnv env;
  // Atomic because, in runs with workers, nodes sharing one behaviour may be computed on several
  // threads.
  std::atomic<int> sourceCalls{0}, addCalls{0}, sideEffectCalls{0}, cancellingCalls{0};
  std::atomic<bool> cancel{false};
  ToyBehaviour source, add, failing, throwing, partial, wrongType, sideEffect, cancelling;
  Graph graph{env.nodes, env.types};
};

// The values 2 and 3 add up to 5 only if both sources finished before the sum read them. The phase
// list pins the full order as well: each node ends before the next begins, inputs in slot order,
// the target last.
TEST_F(EvaluatorTest, EvaluatesUpstreamFirstAndReportsPhases) {
  const auto s1 = node("test.source", {{"value", 2.0}});
  const auto s2 = node("test.source", {{"value", 3.0}});
  const auto sum = node("test.add");
  connect(s1, sum, 0);
  connect(s2, sum, 1);

  EngineTestRunner runner(env);
  EvalRequest r = request({sum});
  std::vector<std::pair<std::uint64_t, NodeEvalPhase>> phases;
  r.progress = [&](std::uint64_t id, NodeEvalPhase phase) { phases.emplace_back(id, phase); };
  const EvalResult result = runner.evaluate(r);

  ASSERT_EQ(result.status, 0u);
  EXPECT_TRUE(result.message.empty());
  ASSERT_EQ(result.outputs.at(sum).size(), 1u);
  EXPECT_EQ(scalarOf(result.outputs.at(sum)[0]), 5.0);
  EXPECT_EQ(result.outputs.count(s1), 0u);  // only targets are delivered
  const std::vector<std::pair<std::uint64_t, NodeEvalPhase>> expected = {
      {s1, NodeEvalPhase::Begin}, {s1, NodeEvalPhase::End},  {s2, NodeEvalPhase::Begin},
      {s2, NodeEvalPhase::End},   {sum, NodeEvalPhase::Begin}, {sum, NodeEvalPhase::End}};
  EXPECT_EQ(phases, expected);
  ASSERT_EQ(result.timings.size(), 3u);
  // The timings are ordered by node id, whatever order the nodes finished in.
  EXPECT_TRUE(std::is_sorted(result.timings.begin(), result.timings.end(),
                             [](NodeTiming const& a, NodeTiming const& b) { return a.nodeId < b.nodeId; }));
}

// Counts calls over three runs. The first computes two sources, the sum and the side effect; the
// second only the side effect; the third, after one parameter changed, one source and the sum.
TEST_F(EvaluatorTest, SecondRunOfUnchangedGraphEvaluatesNothing) {
  const auto s1 = node("test.source", {{"value", 2.0}});
  const auto s2 = node("test.source", {{"value", 3.0}});
  const auto sum = node("test.add");
  const auto side = node("test.sideeffect");
  connect(s1, sum, 0);
  connect(s2, sum, 1);
  EngineTestRunner runner(env);

  EXPECT_EQ(runner.evaluate(graph, {sum, side}).status, 0u);
  EXPECT_EQ(sourceCalls.load(), 2);
  EXPECT_EQ(addCalls.load(), 1);
  EXPECT_EQ(sideEffectCalls.load(), 1);

  int phases = 0;
  EvalRequest again = request({sum, side});
  again.progress = [&](std::uint64_t, NodeEvalPhase) { ++phases; };
  const EvalResult second = runner.evaluate(again);
  EXPECT_EQ(scalarOf(second.outputs.at(sum)[0]), 5.0);
  EXPECT_EQ(sourceCalls.load(), 2);
  EXPECT_EQ(addCalls.load(), 1);
  EXPECT_EQ(sideEffectCalls.load(), 2);  // a side-effect node runs every time
  EXPECT_EQ(phases, 2);                  // only the side-effect node reports
  for (NodeTiming const& t : second.timings) {
    if (t.nodeId == side) {
      EXPECT_FALSE(t.fromCache);
    } else {
      EXPECT_TRUE(t.fromCache) << t.nodeId;
      // A cached node still has a timing entry, marked as such and with zero compute time, so the
      // entries count nodes answered and not nodes computed.
      EXPECT_EQ(t.computeMicros, 0u);
    }
  }

  // A parameter change misses for the node and everything downstream of it.
  ASSERT_TRUE(graph.setParam(s1, "value", 10.0));
  const EvalResult third = runner.evaluate(graph, {sum});
  // 10 + 3: the changed source is computed again while the other one still comes from the cache,
  // so the source count rises by one and not by two.
  EXPECT_EQ(scalarOf(third.outputs.at(sum)[0]), 13.0);
  EXPECT_EQ(sourceCalls.load(), 3);
  EXPECT_EQ(addCalls.load(), 2);
}

TEST_F(EvaluatorTest, CacheKeyIsStableAcrossProcesses) {
  const auto s1 = node("test.source", {{"value", 2.0}});
  EngineTestRunner runner(env);
  ASSERT_EQ(runner.evaluate(graph, {s1}).status, 0u);
  // The key of this toy node, fixed: a change here invalidates every cache key.
  constexpr std::uint64_t kExpectedKey = 0x728e5933f0e4d42cULL;
  // Looks the entry up by the literal and not by a key computed here, so a change in how keys are
  // derived shows as a miss even when it is consistent within one process.
  const auto hit = runner.cache.find(kExpectedKey);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(scalarOf((*hit)[0]), 2.0);
}

// A node with a file parameter has to be computed again when the file changes, although the path
// stored in the graph stays the same.
TEST_F(EvaluatorTest, FileStampChangesTheKey) {
  runtime::ParamSpec file;
  file.key = "path";
  file.kind = runtime::ParamKind::File;
  file.defaultValue = std::string();
  std::atomic<int> calls{0};
  ToyBehaviour reader;
  reader.calls = &calls;
  // This behaviour reads only "value" and does not open the file. The output is thus the same in
  // each run, and the call count alone shows whether the key changed.
  reader.evaluate = source.evaluate;
  auto d = toyDescriptor(env, "test.file", {}, {"out"}, {floatParam("value", 1.0), file});
  registerToy(d, &reader);

  const velto::testing::TempFolder folder("engine_file_stamp");
  const std::filesystem::path path = folder.path() / "stamp.txt";
  { std::ofstream(path) << "one"; }
  const auto id = node("test.file", {{"path", path.string()}});
  EngineTestRunner runner(env);
  // The first of these two runs computes and the second hits, which proves that an untouched file
  // keeps its key before the test starts changing it.
  runner.evaluate(graph, {id});
  runner.evaluate(graph, {id});
  EXPECT_EQ(calls.load(), 1);

  // Moves only the modification time, by five seconds; the content stays "one". The time alone
  // must be enough for a miss.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  runner.evaluate(graph, {id});
  EXPECT_EQ(calls.load(), 2);

  // Another file of the same size and time under the name, rewritten in
  // place or renamed onto it, is told by its identity.
  int expected = 2;
  for (const velto::testing::SameSizeAndTimeChange& c : velto::testing::kSameSizeAndTimeChanges) {
    SCOPED_TRACE(c.name);
    // "two" has the three bytes of "one", so the size gives nothing away. Each kind of change must
    // cost exactly one computation, and the second run must then hit: the count goes from 2 to 3
    // and stays there, then on to the next kind.
    ASSERT_TRUE(c.change(path, "two"));
    runner.evaluate(graph, {id});
    EXPECT_EQ(calls.load(), ++expected);
    runner.evaluate(graph, {id});
    EXPECT_EQ(calls.load(), expected);
  }

  std::filesystem::remove(path);  // a missing file has a stamp of its own
  // The run succeeds because the toy does not need the file. The absence counts as one more
  // change, and a second run with the file still missing hits.
  EXPECT_EQ(runner.evaluate(graph, {id}).status, 0u);
  EXPECT_EQ(calls.load(), expected + 1);
  runner.evaluate(graph, {id});
  EXPECT_EQ(calls.load(), expected + 1);
}

// A flag that is already set ends the run with status 1 and no message or node errors: a cancelled
// run is told apart from a failed one, which has status 2.
TEST_F(EvaluatorTest, CancelBeforeRunEvaluatesNothing) {
  const auto s1 = node("test.source");
  EngineTestRunner runner(env);
  cancel = true;
  bool called = false;
  EvalRequest r = request({s1});
  r.progress = [&](std::uint64_t, NodeEvalPhase) { called = true; };
  const EvalResult result = runner.evaluate(r, &cancel);
  EXPECT_EQ(result.status, 1u);
  EXPECT_TRUE(result.message.empty());
  EXPECT_TRUE(result.outputs.empty());
  EXPECT_TRUE(result.nodeErrors.empty());
  EXPECT_FALSE(called);
  EXPECT_EQ(sourceCalls.load(), 0);
}

TEST_F(EvaluatorTest, CancelDuringRunCachesNothingOfTheNode) {
  const auto c = node("test.cancel");
  const auto s1 = node("test.source");
  EngineTestRunner runner(env);
  // The source is named first and has to finish before test.cancel raises the flag. That leaves
  // one timing and one cache entry, both the source's, while the outputs stay empty even for the
  // source.
  const EvalResult result = runner.evaluate(request({s1, c}), &cancel);
  EXPECT_EQ(result.status, 1u);
  EXPECT_TRUE(result.outputs.empty());
  EXPECT_EQ(result.timings.size(), 1u);  // the source had finished
  EXPECT_EQ(runner.cache.entryCount(), 1u);

  // The flag is not cleared by the run, so the test resets it before reusing it, and swaps in a
  // behaviour that does not raise it again.
  cancel = false;
  cancelling.evaluate = [this](runtime::EvalContext& ctx) { ctx.setOutput(0, core::makeValue(env.builtin.scalar, 5.0)); };
  const EvalResult again = runner.evaluate(request({s1, c}), &cancel);
  EXPECT_EQ(again.status, 0u);
  EXPECT_EQ(cancellingCalls.load(), 2);  // computed again, not taken from the cache
  EXPECT_EQ(sourceCalls.load(), 1);
}

// One request mixes a good target, a failing one and one that depends on the failing one. The
// failure passes to the dependant with its text unchanged, still naming test.fail, and the
// dependant is not run; the good target is delivered all the same.
TEST_F(EvaluatorTest, FirstErrorWarningsAndDependants) {
  const auto f = node("test.fail");
  const auto sum = node("test.add");
  const auto s1 = node("test.source", {{"value", 4.0}});
  connect(f, sum, 0);
  EngineTestRunner runner(env);
  const EvalResult result = runner.evaluate(graph, {s1, sum, f});
  EXPECT_EQ(result.status, 2u);
  EXPECT_EQ(result.message, "test.fail: first");  // the first failed target in request order
  EXPECT_EQ(result.nodeErrors.at(sum), "test.fail: first");
  EXPECT_EQ(result.nodeErrors.at(f), "test.fail: first");
  EXPECT_EQ(result.nodeErrors.count(s1), 0u);
  EXPECT_EQ(scalarOf(result.outputs.at(s1)[0]), 4.0);
  EXPECT_EQ(result.warnings.at(f), std::vector<std::string>{"careful"});
  EXPECT_EQ(addCalls.load(), 0);
}

TEST_F(EvaluatorTest, EvaluationStopsAtTheFirstFailingSlot) {
  // A failed first input ends the node before its second input is looked at.
  const auto f = node("test.fail");
  const auto s1 = node("test.source");
  const auto sum = node("test.add");
  connect(f, sum, 0);
  connect(s1, sum, 1);
  // A required input left open ends the node before its connected second input.
  const auto s2 = node("test.source");
  const auto open = node("test.add");
  connect(s2, open, 1);
  EngineTestRunner runner(env);
  const EvalResult result = runner.evaluate(graph, {sum, open});
  EXPECT_EQ(result.nodeErrors.at(sum), "test.fail: first");
  EXPECT_EQ(result.nodeErrors.at(open), "test.add: required input 'a' is not connected");
  // Both sources sit behind a slot that comes after the failing one, so neither may be computed.
  // The timings are empty too, because a node that fails gets no entry, test.fail included.
  EXPECT_EQ(sourceCalls.load(), 0);
  EXPECT_TRUE(result.timings.empty());
}

// Runs `work` on a thread of its own with a stack of 512 KiB, smaller than a
// host's worker threads may have.
void runOnSmallStack(std::function<void()> const& work) {
  pthread_attr_t attr;
  // The assertions return from this function only, which they can do because it returns void.
  // After such a failure `work` has not run, and the caller's own checks see a result that was not
  // filled in.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // The thread gets the address of `work`, not a copy. pthread wants a plain function and a void
  // pointer, so the lambda captures nothing and constness is cast away here and put back inside.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  (*static_cast<std::function<void()> const*>(arg))();
                  return nullptr;
                },
                const_cast<std::function<void()>*>(&work)),
            0);
  // Waiting here is what makes passing the address sound: `work` and the locals it captures by
  // reference stay alive until the thread is done, and the caller can read what it wrote.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST_F(EvaluatorTest, LongChainDoesNotExhaustTheStack) {
  // Far more nodes than a small thread stack holds frames for, when each node
  // evaluated its upstream node by recursion.
  std::uint64_t last = node("test.source", {{"value", 1.5}});
  for (int i = 0; i < 4000; ++i) {
    const auto next = node("test.add");
    // Slot 1 stays open, so each node hands on its first input and 1.5 arrives at the end
    // unchanged.
    connect(last, next, 0);
    last = next;
  }
  EvalResult result;
  runOnSmallStack([&] {
    // The runner is built and destroyed inside the lambda, so its teardown happens on the small
    // stack as well.
    EngineTestRunner runner(env, 2);
    EvalRequest r = request({last});
    r.onNodeResult = [](NodeResult const&) {};
    result = runner.evaluate(r);
  });
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(scalarOf(result.outputs.at(last)[0]), 1.5);
  // One source and 4000 sums make 4001 entries.
  EXPECT_EQ(result.timings.size(), 4001u);
}

// A patch of 100,001 invert nodes on a 1x1 picture, run as the C API runs it
// (the picture handed over, workers present): every node goes through the
// engine, on a small stack, and the snapshot, the run and the graph are taken
// apart there too. Keys follow content, so from the third node on the cache
// answers, as it does for such a patch in the host.
TEST_F(EvaluatorTest, HundredThousandNodeImageChain) {
  // The odd count is needed for the final check. Inverting twice gives back the picture, so after
  // 100,001 nodes the result is a single inversion: a channel of 0.25 ends at 0.75.
  constexpr int kNodes = 100001;
  ToyBehaviour invert;
  invert.evaluate = [this](runtime::EvalContext& ctx) {
    core::ImageBuffer const* in = ctx.input(0).getIf<core::ImageBuffer>();
    core::ImageBuffer out(in->desc, ctx.bufferPool());
    for (int c = 0; c < in->desc.channels; ++c) out.setPixel(0, 0, c, 1.0f - in->pixel(0, 0, c));
    ctx.setOutput(0, core::makeValue(env.builtin.image, std::move(out)));
  };
  runtime::NodeDescriptor d = toyDescriptor(env, "test.invert", {"image"}, {"image"});
  d.inputs[0].type = env.builtin.image.id;
  d.outputs[0].type = env.builtin.image.id;
  registerToy(d, &invert);

  EvalResult result;
  std::uint64_t last = 0;
  runOnSmallStack([&] {
    Graph chain(env.nodes, env.types);
    // Its required input stays open. That is no error, since the injected value takes the node's
    // place and the node itself is not evaluated.
    const std::uint64_t picture = chain.addNode("test.invert");  // stands for the host's picture
    last = picture;
    for (int i = 0; i < kNodes; ++i) {
      const std::uint64_t next = chain.addNode("test.invert");
      ASSERT_EQ(chain.connect({last, 0, next, 0}), 0);
      last = next;
    }
    core::ImageDesc desc;
    desc.width = 1;
    desc.height = 1;
    desc.channels = 4;
    core::ImageBuffer image(desc, env.pool);
    // The channels are 0, 0.25, 0.5 and 0.75. These and their inversions are exact in binary
    // floating point, so the long chain adds no rounding and the check below can compare for
    // equality.
    for (int c = 0; c < 4; ++c) image.setPixel(0, 0, c, 0.25f * static_cast<float>(c));
    EngineTestRunner runner(env, 2);
    EvalRequest r;
    r.snapshot = chain.snapshot();
    r.targets = {last};
    r.injectedOutputs.emplace(picture, core::makeValue(env.builtin.image, std::move(image)));
    // The request is moved in, so the picture belongs to the run and not to this lambda. Only the
    // result leaves the thread, by assignment to the variable outside.
    result = runner.evaluateHandedOver(std::move(r));
  });
  ASSERT_EQ(result.status, 0u) << result.message;
  // kNodes entries and not one more: the picture's node was injected and has none.
  EXPECT_EQ(result.timings.size(), static_cast<std::size_t>(kNodes));
  core::ImageBuffer const* out = result.outputs.at(last).at(0).getIf<core::ImageBuffer>();
  ASSERT_NE(out, nullptr);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(out->pixel(0, 0, c), 1.0f - 0.25f * static_cast<float>(c)) << c;
}

TEST_F(EvaluatorTest, EngineErrorTexts) {
  const auto lonely = node("test.add");
  const auto partialNode = node("test.partial");
  const auto wrong = node("test.wrongtype");
  EngineTestRunner runner(env);
  // Four targets fail in four ways in one run: an open input, a missing output, an output of the
  // wrong type, and an id the graph does not have. Each gets its own text, and the message repeats
  // that of the first target.
  const EvalResult result = runner.evaluate(graph, {lonely, partialNode, wrong, 999});
  EXPECT_EQ(result.nodeErrors.at(lonely), "test.add: required input 'a' is not connected");
  EXPECT_EQ(result.nodeErrors.at(partialNode), "test.partial: output 'second' was not set");
  EXPECT_EQ(result.nodeErrors.at(wrong), "test.wrongtype: output 'out' has the wrong type");
  EXPECT_EQ(result.nodeErrors.at(999), "evaluate: unknown target node id");
  EXPECT_EQ(result.message, "test.add: required input 'a' is not connected");
  // Nothing of a failed node is stored, not even the one output test.partial did set.
  EXPECT_EQ(runner.cache.entryCount(), 0u);
}

// No targets is a valid request that does nothing and succeeds. A target named twice is computed
// once and delivered under one id.
TEST_F(EvaluatorTest, RequestWithoutTargetsAndRepeatedTargets) {
  EngineTestRunner runner(env);
  const EvalResult empty = runner.evaluate(graph, {});
  EXPECT_EQ(empty.status, 0u);
  EXPECT_TRUE(empty.outputs.empty() && empty.timings.empty());

  const auto s1 = node("test.source");
  const EvalResult twice = runner.evaluate(graph, {s1, s1});
  EXPECT_EQ(twice.outputs.size(), 1u);
  EXPECT_EQ(sourceCalls.load(), 1);
}

TEST_F(EvaluatorTest, InjectedValueStandsForTheNode) {
  const auto s1 = node("test.source", {{"value", 1.0}});
  const auto sum = node("test.add");
  connect(s1, sum, 0);
  EngineTestRunner runner(env);
  // The source's parameter says 1, so a sum of 40 can only come from the injected value.
  const EvalResult result = runner.evaluate(graph, {sum}, {{s1, core::makeValue(env.builtin.scalar, 40.0)}});
  EXPECT_EQ(scalarOf(result.outputs.at(sum)[0]), 40.0);
  EXPECT_EQ(sourceCalls.load(), 0);
  ASSERT_EQ(result.timings.size(), 1u);  // the injected node has none
}

// A chain injected -> a1 -> a2 -> a3 -> probe with targets probe and a1, and a
// result cache that keeps nothing: when the probe runs, what only a finished
// node read is gone (the injected value, a2), while a target (a1) and the
// probe's own input (a3) are still held.
TEST_F(EvaluatorTest, HandedOverRunGivesBackWhatNoNodeReadsAnyMore) {
  // Guards the maps below, since with workers the nodes run on other threads. The map holds weak
  // pointers so that the test can watch the values without keeping them alive.
  std::mutex m;
  std::map<double, std::weak_ptr<core::Value::HolderBase const>> made;  // by value: a1 2, a2 3, a3 4
  ToyBehaviour inc;
  inc.evaluate = [&](runtime::EvalContext& ctx) {
    const double v = scalarOf(ctx.input(0)) + 1.0;
    core::Value out = core::makeValue(env.builtin.scalar, v);
    {
      std::lock_guard<std::mutex> lock(m);
      // Noted before the value is moved into the output. Each step adds 1 to the injected 1, so
      // the number doubles as the name of the node that made it.
      made[v] = out.holder;
    }
    ctx.setOutput(0, std::move(out));
  };
  std::weak_ptr<core::Value::HolderBase const> injectedHolder;
  std::map<std::string, bool> aliveAtProbe;
  ToyBehaviour probe;
  probe.evaluate = [&](runtime::EvalContext& ctx) {
    std::lock_guard<std::mutex> lock(m);
    // Looking up a value that was not made inserts an empty pointer, which reads as expired. A
    // missing a1 or a3 would therefore fail the check and not pass unseen.
    aliveAtProbe = {{"injected", !injectedHolder.expired()},
                    {"a1", !made[2.0].expired()},
                    {"a2", !made[3.0].expired()},
                    {"a3", !made[4.0].expired()}};
    ctx.setOutput(0, core::makeValue(env.builtin.scalar, scalarOf(ctx.input(0))));
  };
  registerToy(toyDescriptor(env, "test.inc", {"in"}, {"out"}), &inc);
  registerToy(toyDescriptor(env, "test.probe", {"in"}, {"out"}), &probe);

  const auto s = node("test.source");
  const auto a1 = node("test.inc");
  const auto a2 = node("test.inc");
  const auto a3 = node("test.inc");
  const auto p = node("test.probe");
  connect(s, a1, 0);
  connect(a1, a2, 0);
  connect(a2, a3, 0);
  connect(a3, p, 0);

  // Both ways of running must let go of values at the same point, so the chain is tried without
  // workers and with three.
  for (const unsigned workers : {0u, 3u}) {
    SCOPED_TRACE(workers);
    ParallelNodesSetting four("4");
    // The last argument of 0 gives a cache that keeps nothing. A cache holding the results would
    // keep a2 alive and hide whether the run released it.
    EngineTestRunner runner(env, workers, 0);
    EvalRequest r = request({p, a1});
    core::Value injected = core::makeValue(env.builtin.scalar, 1.0);
    injectedHolder = injected.holder;
    // The weak pointer is taken first and the value then moved, so that this local holds no
    // reference of its own; with one left here the injected value would still be alive at the
    // probe.
    r.injectedOutputs.emplace(s, std::move(injected));
    const EvalResult result = runner.evaluateHandedOver(std::move(r));

    ASSERT_EQ(result.status, 0u);
    EXPECT_EQ(scalarOf(result.outputs.at(p)[0]), 4.0);
    EXPECT_EQ(scalarOf(result.outputs.at(a1)[0]), 2.0);
    const std::map<std::string, bool> expected = {{"injected", false}, {"a1", true}, {"a2", false}, {"a3", true}};
    EXPECT_EQ(aliveAtProbe, expected);
  }
}

// The last node reading a value holds the only reference to it and may take
// an image out of its input; while anything else still holds the value (the
// request's own map, a target keeping it, a second slot of the node, a reader
// still to run) the take is refused and the input stays as it was.
TEST_F(EvaluatorTest, OnlyTheLastReaderOfAnImageMayTakeIt) {
  // The mutex guards both maps, which the takers fill from whichever thread runs them. Each taker
  // writes under its own "id", so one behaviour serves all the nodes.
  std::mutex m;
  std::map<double, bool> took;        // by the taker's "id"
  std::map<double, bool> consistent;  // the input and the taken image as the answer says
  ToyBehaviour taker;
  taker.evaluate = [&](runtime::EvalContext& ctx) {
    const double id = std::get<double>(ctx.param("id"));
    core::ImageBuffer image;
    // The answer alone is not trusted to prove the take: the lines below also look at the input
    // slot and at the image that was filled in.
    const bool taken = ctx.takeInputImage(0, image);
    // Taken: the image moved whole and the input is empty; refused: the input still holds it.
    const bool asAnswered = taken ? (!ctx.input(0).holder && image.desc.width == 300 && image.tiles.size() == 4)
                                  : ctx.input(0).getIf<core::ImageBuffer>() != nullptr && image.tiles.empty();
    {
      std::lock_guard<std::mutex> lock(m);
      took[id] = taken;
      consistent[id] = asAnswered;
    }
    ctx.setOutput(0, core::makeValue(env.builtin.scalar, id));
  };
  // The slot "after" carries no data the taker uses. Connecting another taker's scalar output to
  // it makes this node wait for that one.
  runtime::NodeDescriptor takerDesc = toyDescriptor(env, "test.take", {"image", "after"}, {"out"}, {floatParam("id", 0.0)});
  takerDesc.inputs[0].type = env.builtin.image.id;
  takerDesc.inputs[1].optional = true;
  // Copied after the edits above, so the first slot is already an image and the second already
  // optional; only the second slot's type changes.
  auto twoImages = takerDesc;
  twoImages.typeId = "test.take2";
  twoImages.inputs[1].type = env.builtin.image.id;
  registerToy(takerDesc, &taker);
  registerToy(twoImages, &taker);
  runtime::NodeDescriptor sourceDesc = toyDescriptor(env, "test.imagesource", {}, {"out"});
  sourceDesc.outputs[0].type = env.builtin.image.id;
  registerToy(sourceDesc, &source);  // always injected

  // Alone has one taker. SourceKept asks for the image as a target too. BothSlots connects it
  // twice to one node. AfterAnotherReader adds a second taker that runs after the first.
  enum class Shape { Alone, SourceKept, BothSlots, AfterAnotherReader };
  struct Case {
    char const* name;
    Shape shape;
    // If false, the request stays with the caller during the run and its map keeps a reference to
    // the image, so even a sole reader is refused.
    bool handedOver;
    std::map<double, bool> expected;
  };
  // In the last case taker 1 is refused because taker 2 has yet to read the image. Once taker 1 is
  // done, taker 2 holds the only reference and gets it.
  const Case cases[] = {
      {"sole reader of a handed-over value", Shape::Alone, true, {{1.0, true}}},
      {"the request keeps its value", Shape::Alone, false, {{1.0, false}}},
      {"the value is a target too", Shape::SourceKept, true, {{1.0, false}}},
      {"both slots read the value", Shape::BothSlots, true, {{1.0, false}}},
      {"the second of two readers", Shape::AfterAnotherReader, true, {{1.0, false}, {2.0, true}}},
  };
  for (const Case& c : cases) {
    for (const unsigned workers : {0u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      Graph g{env.nodes, env.types};
      const auto s = testing::addNode(g, "test.imagesource");
      std::vector<std::uint64_t> targets;
      if (c.shape == Shape::BothSlots) {
        const auto t = testing::addNode(g, "test.take2", {{"id", 1.0}});
        ASSERT_EQ(g.connect({s, 0, t, 0}), 0);
        ASSERT_EQ(g.connect({s, 0, t, 1}), 0);
        targets = {t};
      } else {
        const auto t1 = testing::addNode(g, "test.take", {{"id", 1.0}});
        ASSERT_EQ(g.connect({s, 0, t1, 0}), 0);
        targets = {t1};
        if (c.shape == Shape::SourceKept) targets.push_back(s);
        if (c.shape == Shape::AfterAnotherReader) {
          // t2 reads the value and, through its second slot, waits for t1.
          const auto t2 = testing::addNode(g, "test.take", {{"id", 2.0}});
          ASSERT_EQ(g.connect({s, 0, t2, 0}), 0);
          ASSERT_EQ(g.connect({t1, 0, t2, 1}), 0);
          // Replaces t1 as the target. It still runs, as t2's upstream node, and so still records
          // its answer.
          targets = {t2};
        }
      }
      // The comparison below is of the whole map, so answers left from the previous round would
      // make it fail.
      took.clear();
      consistent.clear();
      ParallelNodesSetting four("4");
      EngineTestRunner runner(env, workers);
      EvalRequest r;
      r.snapshot = g.snapshot();
      r.targets = targets;
      // Each pixel holds its own column number, which lets the check below tell a whole image from
      // one that lost its content. The value is a temporary, so the test keeps no second reference
      // to it.
      r.injectedOutputs.emplace(
          s, testing::imageValue(env, testing::makeImage(env.pool, 300, 300, 4, [](int x, int, int) { return float(x); })));
      const EvalResult result = c.handedOver ? runner.evaluateHandedOver(std::move(r)) : runner.evaluate(r);
      ASSERT_EQ(result.status, 0u) << result.message;
      EXPECT_EQ(took, c.expected);
      for (const auto& [id, ok] : consistent) EXPECT_TRUE(ok) << id;
      if (c.shape == Shape::SourceKept) {
        // The kept value is delivered whole.
        const auto* image = result.outputs.at(s)[0].getIf<core::ImageBuffer>();
        ASSERT_NE(image, nullptr);
        // The last column of 300 must read 299; had the taker emptied the image, the value would
        // be missing.
        EXPECT_EQ(image->pixel(299, 0, 0), 299.0f);
      }
    }
  }
}

// A text value is injected where a number is expected and no conversion exists. The error goes to
// the node that reads the value and names its slot, and that node is not run.
TEST_F(EvaluatorTest, ValueWithoutConverterFailsTheReadingNode) {
  const auto s1 = node("test.source");
  const auto sum = node("test.add");
  connect(s1, sum, 0);
  EngineTestRunner runner(env);
  const EvalResult result =
      runner.evaluate(graph, {sum}, {{s1, core::makeValue(env.builtin.text, std::string("seven"))}});
  EXPECT_EQ(result.status, 2u);
  EXPECT_EQ(result.nodeErrors.at(sum), "test.add: input 'a' receives a type it cannot convert");
  EXPECT_EQ(addCalls.load(), 0);
}

// An exception from a node is not turned into a node error; it comes out of evaluate itself, with
// and without workers.
TEST_F(EvaluatorTest, ThrowingNodeLeavesEvaluateOnBothPaths) {
  const auto t = node("test.throw");
  const auto s1 = node("test.source");
  const auto sum = node("test.add");
  connect(t, sum, 0);
  connect(s1, sum, 1);
  std::vector<NodeEvalPhase> phases;
  std::mutex phasesMutex;
  EvalRequest r = request({sum});
  r.progress = [&](std::uint64_t id, NodeEvalPhase phase) {
    // With workers the callback may come from several threads at once, and the vector is shared.
    std::lock_guard<std::mutex> lock(phasesMutex);
    if (id == t) phases.push_back(phase);
  };

  EngineTestRunner sequential(env);
  EXPECT_THROW(sequential.evaluate(r), std::runtime_error);
  // End is reported even though the node threw, so a caller pairing Begin with End is not left
  // with an open node.
  EXPECT_EQ(phases, (std::vector<NodeEvalPhase>{NodeEvalPhase::Begin, NodeEvalPhase::End}));

  ParallelNodesSetting four("4");
  EngineTestRunner parallel(env, 3);
  // The same runner is used for all twenty rounds, so a lock or worker left behind by one
  // exception would show in a later round.
  for (int i = 0; i < 20; ++i) {
    try {
      parallel.evaluate(r);
      ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "node exploded");
    }
  }
  // The node's lock was released and the workers are free: the next run works.
  throwing.evaluate = [this](runtime::EvalContext& ctx) { ctx.setOutput(0, core::makeValue(env.builtin.scalar, 1.0)); };
  const EvalResult ok = parallel.evaluate(r);
  EXPECT_EQ(ok.status, 0u);
  // The replaced behaviour gives 1 and the source's default is 1, hence 2. The request is the same
  // one that failed before, so the failure was not remembered either.
  EXPECT_EQ(scalarOf(ok.outputs.at(sum)[0]), 2.0);
}

// Unlike an exception from a node, one from the progress callback at End does not reach the
// caller, and the value computed before it is still delivered.
TEST_F(EvaluatorTest, ThrowingProgressCallbackAtEndIsDropped) {
  const auto s1 = node("test.source", {{"value", 6.0}});
  EngineTestRunner runner(env);
  EvalRequest r = request({s1});
  r.progress = [](std::uint64_t, NodeEvalPhase phase) {
    if (phase == NodeEvalPhase::End) throw std::runtime_error("callback");
  };
  const EvalResult result = runner.evaluate(r);
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(scalarOf(result.outputs.at(s1)[0]), 6.0);
}

TEST_F(EvaluatorTest, ParallelPathGivesTheSameResults) {
  // Declared before the runner and therefore destroyed after it, so the setting is in force for
  // the runner's whole life.
  ParallelNodesSetting four("4");
  std::vector<std::uint64_t> leaves;
  for (int i = 0; i < 8; ++i) leaves.push_back(node("test.source", {{"value", static_cast<double>(i + 1)}}));
  // A balanced tree of sums over the eight leaves.
  std::vector<std::uint64_t> level = leaves;
  // Pairs up neighbours until one node is left: 8, 4, 2, 1. That gives 15 nodes, and 1 + 2 + ... +
  // 8 = 36 at the root.
  while (level.size() > 1) {
    std::vector<std::uint64_t> next;
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      const auto s = node("test.add");
      connect(level[i], s, 0);
      connect(level[i + 1], s, 1);
      next.push_back(s);
    }
    level = next;
  }
  EngineTestRunner runner(env, 3);
  std::mutex m;
  std::vector<std::uint64_t> reported;
  EvalRequest r = request({level[0], leaves[0]});
  r.onNodeResult = [&](NodeResult const& nr) {
    std::lock_guard<std::mutex> lock(m);
    reported.push_back(nr.nodeId);
  };
  const EvalResult result = runner.evaluate(r);
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(scalarOf(result.outputs.at(level[0])[0]), 36.0);
  EXPECT_EQ(result.timings.size(), 15u);
  // The two targets may finish on different threads in either order, so the ids are sorted before
  // comparing. Only targets are reported, not the 13 nodes between and beside them.
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{leaves[0], level[0]}));
}

TEST_F(EvaluatorTest, CancelDuringParallelRunDrains) {
  ParallelNodesSetting four("4");
  const auto c = node("test.cancel");
  std::vector<std::uint64_t> targets{c};
  for (int i = 0; i < 6; ++i) targets.push_back(node("test.source", {{"value", static_cast<double>(i)}}));
  EngineTestRunner runner(env, 3);
  // How many sources finish before the flag goes up depends on timing, so the test checks only
  // what must hold in any order: the run returns, says cancelled and delivers nothing.
  const EvalResult result = runner.evaluate(request(targets), &cancel);
  EXPECT_EQ(result.status, 1u);
  EXPECT_TRUE(result.outputs.empty());
}

TEST_F(EvaluatorTest, SmallerUpstreamIsReportedFirst) {
  const auto s1 = node("test.source");
  const auto s2 = node("test.source");
  const auto sum = node("test.add");
  connect(s1, sum, 0);
  connect(s2, sum, 1);
  const auto lone = node("test.source");
  EngineTestRunner runner(env);
  std::vector<std::uint64_t> reported;
  // The request names the sum first, but that target needs three nodes and the lone source only
  // itself. The smaller one is computed and reported first, so its result is there sooner.
  EvalRequest r = request({sum, lone});
  r.onNodeResult = [&](NodeResult const& nr) { reported.push_back(nr.nodeId); };
  runner.evaluate(r);
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{lone, sum}));
}

// Out-of-range parameters are brought into range before the node reads them, whether stored in the
// graph or arriving through a connection.
TEST_F(EvaluatorTest, ParametersAreClampedStoredOrConnected) {
  runtime::ParamSpec level;
  level.key = "level";
  level.kind = runtime::ParamKind::Int;
  level.defaultValue = 0LL;
  level.min = -2LL;
  level.max = 2LL;
  runtime::ParamSpec mode;
  mode.key = "mode";
  mode.kind = runtime::ParamKind::Enum;
  mode.defaultValue = 0LL;
  // An enum's range follows from its labels: three labels allow 0 to 2.
  mode.enumLabels = {"a", "b", "c"};
  std::atomic<int> calls{0};
  ToyBehaviour reader;
  reader.calls = &calls;
  reader.evaluate = [this](runtime::EvalContext& ctx) {
    ctx.setOutput(0, core::makeValue(env.builtin.scalar, std::get<double>(ctx.param("amount"))));
    ctx.setOutput(1, core::makeValue(env.builtin.scalar, double(std::get<long long>(ctx.param("level")))));
    ctx.setOutput(2, core::makeValue(env.builtin.scalar, double(std::get<long long>(ctx.param("mode")))));
  };
  registerToy(toyDescriptor(env, "test.clamp", {}, {"amount", "level", "mode"},
                            {floatParam("amount", 0.0, 0.0, 5.0), level, mode}),
              &reader);
  EngineTestRunner runner(env);
  auto values = [&](std::uint64_t id) {
    const EvalResult r = runner.evaluate(graph, {id});
    EXPECT_EQ(r.status, 0u) << r.message;
    std::vector<double> out;
    for (core::Value const& v : r.outputs.at(id)) out.push_back(scalarOf(v));
    return out;
  };

  // Stored values out of range.
  const auto stored = node("test.clamp", {{"amount", 7.5}, {"level", -9LL}, {"mode", 9LL}});
  // 7.5 falls to the upper bound 5, -9 rises to the lower bound -2, and 9 falls to 2, the last
  // label.
  EXPECT_EQ(values(stored), (std::vector<double>{5.0, -2.0, 2.0}));
  // The key is made from the stored value: another stored value is another entry.
  ASSERT_TRUE(graph.setParam(stored, "amount", 9.0));
  EXPECT_EQ(values(stored), (std::vector<double>{5.0, -2.0, 2.0}));
  // 7.5 and 9 both clamp to 5, yet the node ran twice. Reusing the first entry would have given
  // the same output, so only the count shows the difference.
  EXPECT_EQ(calls.load(), 2);

  // Connected values.
  const auto driven = node("test.clamp");
  const auto big = node("test.source", {{"value", 7.5}});
  const auto negative = node("test.source", {{"value", -1.0}});
  const auto nine = node("test.source", {{"value", 9.0}});
  // The node has no declared inputs, so its parameters take the ports from 0 on, in the order they
  // were declared.
  connect(big, driven, 0);       // amount
  connect(nine, driven, 1);      // level
  connect(negative, driven, 2);  // mode
  // The sources deliver floating point numbers, which are converted to the parameter's kind and
  // then held in range: 7.5 gives 5, 9 gives 2, and -1 gives the first label, 0.
  EXPECT_EQ(values(driven), (std::vector<double>{5.0, 2.0, 0.0}));
  ASSERT_TRUE(graph.setParam(negative, "value", 9.0));
  EXPECT_EQ(values(driven)[2], 2.0);
}

// A NaN passes ordinary range comparisons unnoticed, so it is handled on its own: the node sees
// the default, 2.5, and the run carries a warning.
TEST_F(EvaluatorTest, NotANumberReadsAsTheDefaultWithAWarning) {
  ToyBehaviour reader;
  reader.evaluate = [this](runtime::EvalContext& ctx) {
    ctx.addWarning("own");
    ctx.setOutput(0, core::makeValue(env.builtin.scalar, std::get<double>(ctx.param("amount"))));
  };
  registerToy(toyDescriptor(env, "test.nanreader", {}, {"amount"}, {floatParam("amount", 2.5, 0.0, 5.0)}), &reader);
  ToyBehaviour nanSource;
  nanSource.evaluate = [this](runtime::EvalContext& ctx) {
    ctx.setOutput(0, core::makeValue(env.builtin.scalar, std::nan("")));
  };
  registerToy(toyDescriptor(env, "test.nansource", {}, {"out"}), &nanSource);
  const std::vector<std::string> warnings{"test.nanreader: parameter 'amount' is not a number; its default is used",
                                          "own"};

  const auto driven = node("test.nanreader");
  connect(node("test.nansource"), driven, 0);
  const auto stored = node("test.nanreader", {{"amount", std::nan("")}});
  EngineTestRunner runner(env);
  for (int pass = 0; pass < 2; ++pass) {  // the second pass answers from the cache
    // One node gets the NaN through a connection and the other has it stored; both must end the
    // same way.
    const EvalResult r = runner.evaluate(graph, {driven, stored});
    ASSERT_EQ(r.status, 0u) << r.message;
    for (const auto id : {driven, stored}) {
      EXPECT_EQ(scalarOf(r.outputs.at(id)[0]), 2.5);
      // The engine's warning has to come back with a cached answer too. It stands first because
      // parameters are read before the node adds its own.
      EXPECT_EQ(r.warnings.at(id)[0], warnings[0]);
    }
    if (pass == 0) {
      EXPECT_EQ(r.warnings.at(driven), warnings);
    }
  }

  // Without a usable default the lower bound stands in, and without one 0.
  runtime::ParamSpec spec = floatParam("x", std::nan(""), -1.0, 1.0);
  // The default is itself NaN here, so the fallback goes one step further, to the lower bound of
  // -1. With that bound removed, the next check ends at 0 although an upper bound of 1 is still
  // set.
  EXPECT_EQ(std::get<double>(clampParamValue(spec, std::nan(""))), -1.0);
  spec.min.reset();
  EXPECT_EQ(std::get<double>(clampParamValue(spec, std::nan(""))), 0.0);
  EXPECT_FALSE(isNanFloatParam(spec, 1.0));
}

// A colour arriving through a connection is encoded when the parameter is marked as sRGB, so the
// node reads 0.5 as about 0.735.
TEST_F(EvaluatorTest, ConnectedSrgbColourIsEncoded) {
  ToyBehaviour colourSource;
  colourSource.evaluate = [this](runtime::EvalContext& ctx) {
    ctx.setOutput(0, core::makeValue(env.builtin.color, core::Color{0.5f, 0.5f, 0.5f, 1.0f}));
  };
  runtime::NodeDescriptor src;
  src.typeId = "test.colour";
  src.outputs.push_back({"out", env.builtin.color.id, false});
  registerToy(src, &colourSource);
  runtime::ParamSpec colour;
  colour.key = "tint";
  colour.kind = runtime::ParamKind::Color;
  colour.defaultValue = core::Color{0.0f, 0.0f, 0.0f, 1.0f};
  colour.srgbColor = true;
  ToyBehaviour reader;
  reader.evaluate = [this](runtime::EvalContext& ctx) {
    const core::Color c = std::get<core::Color>(ctx.param("tint"));
    ctx.setOutput(0, core::makeValue(env.builtin.scalar, double(c.r)));
    ctx.setOutput(1, core::makeValue(env.builtin.scalar, double(c.a)));
  };
  registerToy(toyDescriptor(env, "test.tint", {}, {"r", "a"}, {colour}), &reader);
  const auto s = node("test.colour");
  const auto t = node("test.tint");
  connect(s, t, 0);
  EngineTestRunner runner(env);
  const EvalResult r = runner.evaluate(graph, {t});
  ASSERT_EQ(r.status, 0u) << r.message;
  // The expected number is a float widened to double, like the node's output, so the exact
  // comparison is between equal widenings and not against a decimal double.
  EXPECT_EQ(scalarOf(r.outputs.at(t)[0]), double(0.735357f));
  EXPECT_EQ(scalarOf(r.outputs.at(t)[1]), 1.0);
}

// Dependents of one image node; each records how many of them run at once.
TEST_F(EvaluatorTest, LargeImagesLowerTheParallelLimitToTwo) {
  // The row count is a parameter so that one node type can produce an image just at the size limit
  // and one just above it.
  runtime::ParamSpec height;
  height.key = "height";
  height.kind = runtime::ParamKind::Int;
  height.defaultValue = 1LL;
  ToyBehaviour big;
  big.evaluate = [this](runtime::EvalContext& ctx) {
    // A GPU image carries its size without pixels, which is all the rule reads.
    auto state = std::make_shared<core::GpuImage::State>();
    state->width = 6000;
    state->height = static_cast<std::int32_t>(std::get<long long>(ctx.param("height")));
    state->channels = 1;
    ctx.setOutput(0, core::makeValue(env.builtin.image, core::GpuImage{state}));
  };
  runtime::NodeDescriptor bigDesc;
  bigDesc.typeId = "test.big";
  bigDesc.outputs.push_back({"out", env.builtin.image.id, false});
  bigDesc.params.push_back(height);
  registerToy(bigDesc, &big);

  std::mutex m;
  std::condition_variable cv;
  // These four are shared by the dependents and guarded by the mutex. `patience` is set by the
  // test between runs, when no node is running.
  int inside = 0;
  int most = 0;
  bool met = false;
  std::chrono::milliseconds patience{0};
  ToyBehaviour dependent;
  dependent.evaluate = [&](runtime::EvalContext& ctx) {
    {
      std::unique_lock<std::mutex> lock(m);
      most = std::max(most, ++inside);
      // Becomes true once three are inside together and stays true for the run, so dependents that
      // come later do not wait.
      met = met || inside >= 3;
      cv.notify_all();
      // Waiting gives up the mutex, which is what lets other dependents come in and be counted.
      // The wait ends when three have met or the patience runs out.
      cv.wait_for(lock, patience, [&] { return met; });
      --inside;
    }
    ctx.setOutput(0, core::makeValue(env.builtin.scalar, 1.0));
  };
  runtime::NodeDescriptor depDesc = toyDescriptor(env, "test.dependent", {}, {"out"});
  depDesc.inputs.push_back({"in", env.builtin.image.id, false});
  registerToy(depDesc, &dependent);

  ParallelNodesSetting four("4");
  EngineTestRunner runner(env, 3);
  auto run = [&](long long rows) {
    Graph g(env.nodes, env.types);
    const auto b = testing::addNode(g, "test.big", {{"height", rows}});
    std::vector<std::uint64_t> targets;
    for (int i = 0; i < 6; ++i) {
      targets.push_back(testing::addNode(g, "test.dependent"));
      EXPECT_EQ(g.connect({b, 0, targets.back(), 0}), 0);
    }
    // Reset for each run, since the runner and the counters are shared between the two sizes.
    most = 0;
    met = false;
    EvalRequest r;
    r.snapshot = g.snapshot();
    r.targets = targets;
    EXPECT_EQ(runner.evaluate(r).status, 0u);
    return most;
  };
  patience = std::chrono::milliseconds(5000);  // exactly 24 million pixels: three meet
  // 6000 x 4000 is 24,000,000 pixels, which does not yet count as large. The long patience is only
  // an upper bound: the wait ends as soon as the third dependent arrives.
  EXPECT_EQ(run(4000), 3);
  // One more row makes 24,006,000 pixels and lowers the limit to two. No third dependent can
  // arrive now, so each wait runs to its end and has to be short.
  patience = std::chrono::milliseconds(20);
  EXPECT_LE(run(4001), 2);
}

// Clamps values directly, without a graph. Values inside the range pass unchanged and the others
// move to the nearest bound.
TEST(ParamClampTest, Table) {
  runtime::ParamSpec f = testing::floatParam("f", 0.0, -1.0, 1.0);
  EXPECT_EQ(std::get<double>(clampParamValue(f, 3.0)), 1.0);
  EXPECT_EQ(std::get<double>(clampParamValue(f, -3.0)), -1.0);
  EXPECT_EQ(std::get<double>(clampParamValue(f, 0.25)), 0.25);
  runtime::ParamSpec mismatched = testing::floatParam("g", 0.0);
  mismatched.max = 5LL;  // a bound of another alternative is not applied
  EXPECT_EQ(std::get<double>(clampParamValue(mismatched, 7.0)), 7.0);
  runtime::ParamSpec e;
  e.kind = runtime::ParamKind::Enum;
  e.enumLabels = {"only"};
  // With a single label 0 is the only index left; with no labels at all the result is 0 as well,
  // and not an index below it.
  EXPECT_EQ(std::get<long long>(clampParamValue(e, 4LL)), 0);
  e.enumLabels.clear();
  EXPECT_EQ(std::get<long long>(clampParamValue(e, -4LL)), 0);
  EXPECT_EQ(encodeSrgbChannel(0.5f), 0.735357f);
  // Negative channels are encoded by magnitude and keep their sign. The next row lies on the
  // straight part of the sRGB curve near black, where the factor is 12.92: 0.001 gives 0.01292.
  EXPECT_EQ(encodeSrgbChannel(-0.5f), -0.735357f);
  EXPECT_EQ(encodeSrgbChannel(0.001f), 0.01292f);
}

TEST(ParallelNodesTest, VariableParsing) {
  struct Row {
    char const* text;
    unsigned hardware;
    int expected;
  };
  // Without the variable, the rows show half the hardware threads, at least 1 and at most 4: 6
  // gives 3, 16 gives 4, 0 gives 1. Zero, negative, empty or partly numeric text falls back to
  // that. A valid number is used even above the hardware count, and one too large for an int
  // becomes the largest int.
  const Row rows[] = {
      {nullptr, 8, 4},  {nullptr, 16, 4}, {nullptr, 6, 3}, {nullptr, 1, 1}, {nullptr, 0, 1},
      {"0", 8, 4},      {"-3", 8, 4},     {"4x", 8, 4},    {"", 8, 4},      {"1", 8, 1},
      {"3", 2, 3},      {"99999999999", 8, 2147483647},
  };
  for (Row const& row : rows) {
    EXPECT_EQ(parallelNodesFor(row.text, row.hardware), row.expected) << (row.text ? row.text : "(unset)");
  }
  // A huge limit enqueues no more tasks than the graph or the workers can use.
  EXPECT_EQ(scheduleTaskCount(2147483647, 2, 7), 1u);
  // The counts fit the smallest of limit, nodes and workers, less one: 4, 100 and 7 give 3, and a
  // single worker gives 0.
  EXPECT_EQ(scheduleTaskCount(4, 100, 7), 3u);
  EXPECT_EQ(scheduleTaskCount(4, 100, 1), 0u);
}

}  // namespace
}  // namespace velto::engine
