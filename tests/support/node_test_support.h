#pragma once

// Shared helpers for node tests: the registries a node family registers into,
// images in and out, and a minimal evaluation context that runs a node's
// evaluate on the calling thread without the engine.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/buffer_pool.h"
#include "core/image_buffer.h"
#include "core/type_registry.h"
#include "core/value.h"
#include "engine/graph.h"
#include "runtime/eval_context.h"
#include "runtime/node.h"
#include "runtime/node_registry.h"
#include "tests/support/test_image.h"

namespace velto::testing {

// Value types (with the built-in ones registered), node types and a tile pool.
// Register the node family under test into `nodes`.
struct NodeTestEnv {
  NodeTestEnv();

  core::BufferPool pool;  // first: it must outlive every tile handed out
  core::TypeRegistry types;
  core::BuiltinTypes builtin;
  runtime::NodeRegistry nodes;

  // A new node of a registered type; throws std::invalid_argument when unknown.
  std::unique_ptr<runtime::INode> createNode(std::string_view typeId) const;
};

// A node that sets nothing: a stand-in type for tests of the graph and the
// engine. registerStubNode throws std::invalid_argument when the registry
// refuses the descriptor.
class StubNode : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext&) override {}
};
void registerStubNode(runtime::NodeRegistry& registry, const runtime::NodeDescriptor& descriptor);

// The image as a value of the "image" type.
core::Value imageValue(const NodeTestEnv& env, core::ImageBuffer image);
// The image held by a value, or null.
const core::ImageBuffer* valueImage(const core::Value& value);

// Adds a node to a graph and sets parameters; throws std::invalid_argument when
// the type is unknown or the graph refuses a value.
std::uint64_t addNode(engine::Graph& graph, std::string_view typeId,
                      std::initializer_list<std::pair<std::string_view, runtime::ParamValue>> params = {});

// An evaluation context for one call of INode::evaluate. Inputs start empty
// and parameters at the descriptor's defaults; set what the test needs, call
// `run`, then read outputs, error and warnings. parallelFor runs the body over a
// few consecutive ranges on the calling thread, so range handling is exercised
// without threads.
class TestEvalContext final : public runtime::EvalContext {
 public:
  TestEvalContext(NodeTestEnv& env, runtime::NodeDescriptor descriptor);
  // The node's descriptor (its own one when it has one) and current values in a graph.
  TestEvalContext(NodeTestEnv& env, const engine::Graph& graph, std::uint64_t node);

  // Throws std::invalid_argument for a key the descriptor lacks.
  void setParam(std::string_view key, runtime::ParamValue value);
  void setInput(int index, core::Value value) { inputs.at(static_cast<std::size_t>(index)) = std::move(value); }
  // Clears earlier results and calls node.evaluate(*this).
  void run(runtime::INode& node);

  runtime::NodeDescriptor descriptor;
  std::vector<core::Value> inputs;
  std::vector<runtime::ParamValue> params;
  std::vector<std::uint64_t> inputSources;
  std::uint32_t fullResolutionFlag = 1;
  float scale = 1.0f;
  std::atomic<bool> cancelled{false};
  // As the engine's parallel loop: once `cancelled` is set, parallelFor skips
  // the ranges it has not begun. Off by default.
  bool skipRangesWhenCancelled = false;
  // When positive, `cancelled` is set as soon as that many ranges of
  // parallelFor have run, so a test can cancel a run partway.
  int cancelAfterRanges = 0;
  const std::string* document = nullptr;
  const core::ImageBuffer* mask = nullptr;
  runtime::GpuBackend* gpu = nullptr;  // null, as in every run the engine starts

  std::vector<core::Value> outputs;
  std::vector<bool> written;
  std::string error;
  bool errorSet = false;
  std::vector<std::string> warnings;

  const core::Value& input(int index) const override { return inputs[static_cast<std::size_t>(index)]; }
  // As the engine: an input value the test no longer holds a copy of can be taken.
  bool takeInputImage(int index, core::ImageBuffer& into) override {
    return core::takeSoleImage(inputs.at(static_cast<std::size_t>(index)), into);
  }
  void setOutput(int index, core::Value&& value) override;
  runtime::ParamValue param(std::string_view key) const override;
  std::uint32_t fullResolution() const override { return fullResolutionFlag; }
  float renderScale() const override { return scale; }
  bool isCancelled() const override { return cancelled.load(); }
  core::BufferPool& bufferPool() override { return env_.pool; }
  core::TypeRegistry& types() override { return env_.types; }
  void parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) override;
  void setError(std::string&& message) override;
  void addWarning(std::string&& message) override { warnings.push_back(std::move(message)); }
  runtime::GpuBackend* gpuBackend() override { return gpu; }
  const std::string* patchDocument() const override { return document; }
  std::uint64_t inputSourceNodeId(int index) const override;
  const core::ImageBuffer* hostMask() const override { return mask; }

 private:
  NodeTestEnv& env_;
};

// A context that answers "not cancelled" to its first `questions` questions
// and "cancelled" from then on, so a test can stop work at a chosen point.
// parallelFor runs the whole range in one call on the calling thread.
class CancelAfter final : public runtime::EvalContext {
 public:
  explicit CancelAfter(int questions) : left_(questions) {}
  const core::Value& input(int) const override { return none_; }
  void setOutput(int, core::Value&&) override {}
  runtime::ParamValue param(std::string_view) const override { return 0.0; }
  std::uint32_t fullResolution() const override { return 1; }
  float renderScale() const override { return 1.0f; }
  bool isCancelled() const override { return --left_ < 0; }
  core::BufferPool& bufferPool() override { return env_.pool; }
  core::TypeRegistry& types() override { return env_.types; }
  void parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) override {
    if (count > 0) body(0, count);
  }
  void setError(std::string&&) override {}
  void addWarning(std::string&&) override {}
  runtime::GpuBackend* gpuBackend() override { return nullptr; }
  const std::string* patchDocument() const override { return nullptr; }
  std::uint64_t inputSourceNodeId(int) const override { return 0; }
  const core::ImageBuffer* hostMask() const override { return nullptr; }

 private:
  mutable int left_;
  core::Value none_;
  NodeTestEnv env_;
};

// One call of a node's evaluate through a TestEvalContext: inputs, parameters
// and render scale set first; the node and the context are kept for reading
// outputs, error and warnings.
struct NodeRun {
  std::unique_ptr<runtime::INode> node;
  std::unique_ptr<TestEvalContext> ctx;

  const core::Value& output(int index = 0) const { return ctx->outputs.at(static_cast<std::size_t>(index)); }
  // The image of an output, or null.
  const core::ImageBuffer* image(int index = 0) const { return valueImage(output(index)); }
};
NodeRun runNode(NodeTestEnv& env, std::string_view typeId, std::vector<core::Value> inputs,
                const std::vector<std::pair<std::string, runtime::ParamValue>>& params = {}, float scale = 1.0f);

}  // namespace velto::testing
