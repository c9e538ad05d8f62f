#include "tests/support/node_test_support.h"

#include <algorithm>
#include <stdexcept>

namespace velto::testing {

NodeTestEnv::NodeTestEnv() : builtin(core::registerBuiltinTypes(types)) {}

std::unique_ptr<runtime::INode> NodeTestEnv::createNode(std::string_view typeId) const {
  auto node = nodes.create(typeId);
  if (!node) throw std::invalid_argument("unknown node type " + std::string(typeId));
  return node;
}

void registerStubNode(runtime::NodeRegistry& registry, const runtime::NodeDescriptor& descriptor) {
  if (!registry.registerNode(descriptor, runtime::makeNodeFactory<StubNode>(descriptor))) {
    throw std::invalid_argument("descriptor refused: " + descriptor.typeId);
  }
}

core::Value imageValue(const NodeTestEnv& env, core::ImageBuffer image) {
  return core::makeValue<core::ImageBuffer>(env.builtin.image, std::move(image));
}

const core::ImageBuffer* valueImage(const core::Value& value) { return value.getIf<core::ImageBuffer>(); }

std::uint64_t addNode(engine::Graph& graph, std::string_view typeId,
                      std::initializer_list<std::pair<std::string_view, runtime::ParamValue>> params) {
  const std::uint64_t id = graph.addNode(typeId);
  if (id == 0) throw std::invalid_argument("unknown node type " + std::string(typeId));
  for (const auto& [key, value] : params) {
    std::string report;
    if (!graph.setParam(id, key, value, &report)) {
      throw std::invalid_argument("parameter " + std::string(key) + " refused " + report);
    }
  }
  return id;
}

TestEvalContext::TestEvalContext(NodeTestEnv& env, runtime::NodeDescriptor d) : descriptor(std::move(d)), env_(env) {
  inputs.resize(descriptor.inputs.size());
  inputSources.assign(descriptor.inputs.size(), 0);
  for (const runtime::ParamSpec& p : descriptor.params) params.push_back(p.defaultValue);
}

TestEvalContext::TestEvalContext(NodeTestEnv& env, const engine::Graph& graph, std::uint64_t node)
    : TestEvalContext(env, [&] {
        const runtime::NodeDescriptor* d = graph.nodeDescriptor(node);
        if (!d) throw std::invalid_argument("unknown node id");
        return *d;
      }()) {
  for (std::size_t i = 0; i < descriptor.params.size(); ++i) params[i] = *graph.param(node, descriptor.params[i].key);
}

void TestEvalContext::setParam(std::string_view key, runtime::ParamValue value) {
  for (std::size_t i = 0; i < descriptor.params.size(); ++i) {
    if (descriptor.params[i].key == key) {
      params[i] = std::move(value);
      return;
    }
  }
  throw std::invalid_argument("no parameter " + std::string(key));
}

void TestEvalContext::run(runtime::INode& node) {
  outputs.assign(descriptor.outputs.size(), core::Value());
  written.assign(descriptor.outputs.size(), false);
  error.clear();
  errorSet = false;
  warnings.clear();
  node.evaluate(*this);
}

void TestEvalContext::setOutput(int index, core::Value&& value) {
  if (index < 0 || static_cast<std::size_t>(index) >= outputs.size()) return;
  outputs[static_cast<std::size_t>(index)] = std::move(value);
  written[static_cast<std::size_t>(index)] = true;
}

runtime::ParamValue TestEvalContext::param(std::string_view key) const {
  for (std::size_t i = 0; i < descriptor.params.size(); ++i) {
    if (descriptor.params[i].key == key) return params[i];
  }
  return 0.0;
}

void TestEvalContext::parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
  constexpr std::size_t kRanges = 3;
  const std::size_t step = std::max<std::size_t>(1, (count + kRanges - 1) / kRanges);
  for (std::size_t begin = 0; begin < count; begin += step) {
    if (skipRangesWhenCancelled && cancelled.load()) continue;
    body(begin, std::min(count, begin + step));
    if (cancelAfterRanges > 0 && --cancelAfterRanges == 0) cancelled.store(true);
  }
}

void TestEvalContext::setError(std::string&& message) {
  if (errorSet) return;
  error = std::move(message);
  errorSet = true;
}

std::uint64_t TestEvalContext::inputSourceNodeId(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= inputSources.size()) return 0;
  return inputSources[static_cast<std::size_t>(index)];
}

NodeRun runNode(NodeTestEnv& env, std::string_view typeId, std::vector<core::Value> inputs,
                const std::vector<std::pair<std::string, runtime::ParamValue>>& params, float scale) {
  NodeRun run;
  run.node = env.createNode(typeId);
  run.ctx = std::make_unique<TestEvalContext>(env, run.node->descriptor());
  for (std::size_t i = 0; i < inputs.size(); ++i) run.ctx->setInput(static_cast<int>(i), std::move(inputs[i]));
  for (const auto& [key, value] : params) run.ctx->setParam(key, value);
  run.ctx->scale = scale;
  run.ctx->run(*run.node);
  return run;
}

}  // namespace velto::testing
