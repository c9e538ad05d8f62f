#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::runtime {

// What `INode::margin` is asked with: the node's descriptor, its current
// parameter values in descriptor order and the scale the margin is wanted at.
struct ParamView {
  const NodeDescriptor* descriptor = nullptr;
  const std::vector<ParamValue>* values = nullptr;
  float scale = 1.0f;
};

// One node instance. It holds its own copy of its type's registered descriptor;
// per-instance ports (port lists, sub-patches) live in the graph's descriptor of
// the node, not here. The engine serialises every call into a node with the
// node's mutex, so implementations need no locking of their own.
class INode {
 public:
  explicit INode(NodeDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
  virtual ~INode() = default;

  INode(const INode&) = delete;
  INode& operator=(const INode&) = delete;

  virtual const NodeDescriptor& descriptor() const { return descriptor_; }
  // Reads inputs and parameters and sets every output; a hard failure goes to
  // setError, soft problems to addWarning.
  virtual void evaluate(EvalContext& ctx) = 0;
  // A stamp of state outside the graph (a file's modification time, a model's
  // fingerprint) that enters the node's result-cache key.
  virtual std::uint64_t cacheSalt() const { return 0; }
  // The salt of the evaluation about to run, asked with the parameter values
  // and inputs (empty where unconnected) that evaluation will read. A node
  // that reads a file whose path the engine does not stamp itself (a text
  // parameter, a connected text, a connected image's origin) stamps that file
  // here as it is now, so a file rewritten under the same name is read again
  // however the path reaches the node. By default cacheSalt().
  virtual std::uint64_t cacheSaltFor(const ParamView& /*params*/, const std::vector<core::Value>& /*inputs*/) const {
    return cacheSalt();
  }
  virtual bool supportsGpu() const { return false; }
  // True when the GPU path set the outputs; false lets the engine run evaluate.
  virtual bool evaluateGpu(EvalContext& /*ctx*/) { return false; }
  // Pixels around an output pixel that the node reads, at the view's scale: 0 for
  // a point operation, no value for the whole image or an unknown amount.
  virtual std::optional<int> margin(const ParamView& /*view*/) const { return std::nullopt; }

 private:
  NodeDescriptor descriptor_;
};

}  // namespace velto::runtime
