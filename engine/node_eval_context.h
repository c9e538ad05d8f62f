#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/value.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"
#include "runtime/param_value.h"

namespace velto::engine {

class JobSystem;

// The engine's evaluation context: what one node sees during one call of
// INode::evaluate. Every borrowed pointer is valid for that call only; the
// error, flag and warnings are read back by the engine afterwards.
class NodeEvalContext final : public runtime::EvalContext {
 public:
  // Borrowed; an input image may be taken out (takeInputImage).
  std::vector<core::Value>* inputs = nullptr;
  runtime::NodeDescriptor const* descriptor = nullptr;
  std::vector<runtime::ParamValue> const* params = nullptr;
  std::uint32_t fullResolutionFlag = 1;
  float scale = 1.0f;
  std::atomic<bool> const* cancel = nullptr;
  core::BufferPool* pool = nullptr;
  core::TypeRegistry* typeRegistry = nullptr;
  std::vector<core::Value>* outputs = nullptr;
  std::vector<bool>* written = nullptr;
  JobSystem* jobs = nullptr;
  runtime::GpuBackend* gpu = nullptr;
  std::string const* document = nullptr;
  std::vector<std::uint64_t> const* inputSources = nullptr;
  core::ImageBuffer const* mask = nullptr;
  // Owned; read by the engine after the call.
  std::string error;
  bool errorSet = false;
  std::vector<std::string> warnings;

  core::Value const& input(int index) const override;
  bool takeInputImage(int index, core::ImageBuffer& into) override;
  void setOutput(int index, core::Value&& value) override;
  runtime::ParamValue param(std::string_view key) const override;
  std::uint32_t fullResolution() const override { return fullResolutionFlag; }
  float renderScale() const override { return scale; }
  bool isCancelled() const override { return cancel != nullptr && cancel->load(); }
  core::BufferPool& bufferPool() override { return *pool; }
  core::TypeRegistry& types() override { return *typeRegistry; }
  void parallelFor(std::size_t count, std::function<void(std::size_t begin, std::size_t end)> const& body) override;
  void setError(std::string&& message) override;
  void addWarning(std::string&& message) override { warnings.push_back(std::move(message)); }
  runtime::GpuBackend* gpuBackend() override { return gpu; }
  std::string const* patchDocument() const override { return document; }
  std::uint64_t inputSourceNodeId(int index) const override;
  core::ImageBuffer const* hostMask() const override { return mask; }
};

}  // namespace velto::engine
