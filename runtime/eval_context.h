#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/compute_context.h"
#include "core/type_registry.h"
#include "core/value.h"
#include "runtime/param_value.h"

namespace velto::core {
class BufferPool;
class ImageBuffer;
}  // namespace velto::core

namespace velto::runtime {

class GpuBackend;

// What a node sees while it is evaluated. The engine builds one per call of
// INode::evaluate; a node must not keep it, or anything obtained from it, beyond
// that call. Outputs, errors and warnings are set from the evaluating thread
// only; the read-only queries may also be used inside parallelFor bodies.
// Its pool and parallelFor come from core::ComputeContext, which is what it
// hands to core's image helpers.
class EvalContext : public core::ComputeContext {
 public:
  ~EvalContext() override = default;

  // The value at input `index` (an empty Value when an optional input is not
  // connected). `index` must be one of the node's input indices.
  virtual const core::Value& input(int index) const = 0;
  // Moves the image at input `index` into `into` when this evaluation holds
  // the only reference to it (the engine hands the last node reading a value
  // its reference), so a node can write its result over the input instead of
  // into fresh memory; input(index) is empty afterwards. False, with nothing
  // changed, when the input is no image or is held elsewhere too.
  virtual bool takeInputImage(int /*index*/, core::ImageBuffer& /*into*/) { return false; }
  virtual void setOutput(int index, core::Value&& value) = 0;
  // The effective value of parameter `key` (a connected parameter arrives
  // converted and clamped); the double 0.0 for a key the node does not declare.
  virtual ParamValue param(std::string_view key) const = 0;
  virtual std::uint32_t fullResolution() const = 0;
  virtual float renderScale() const = 0;
  virtual bool isCancelled() const = 0;
  virtual core::TypeRegistry& types() = 0;
  // The first error wins.
  virtual void setError(std::string&& message) = 0;
  virtual void addWarning(std::string&& message) = 0;
  // Null when no GPU backend is set.
  virtual GpuBackend* gpuBackend() = 0;
  virtual const std::string* patchDocument() const = 0;
  // The id of the node feeding input `index`; 0 when unconnected or out of range.
  virtual std::uint64_t inputSourceNodeId(int index) const = 0;
  virtual const core::ImageBuffer* hostMask() const = 0;
};

}  // namespace velto::runtime
