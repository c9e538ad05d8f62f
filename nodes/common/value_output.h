#pragma once

// Outputs of the value-only node families (numbers, truth values, colours,
// texts): one typed value per output port.

#include <cstddef>
#include <utility>

#include "core/value.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// Output `index` set to a new value holding `payload`, typed as the
// descriptor's output port.
template <class T>
void setTypedOutput(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, int index, T payload) {
  const core::TypeRef type = ctx.types().findById(descriptor.outputs[static_cast<std::size_t>(index)].type);
  ctx.setOutput(index, core::makeValue<T>(type, std::move(payload)));
}

// The payload of type T that input `index` holds, or null when it holds none
// (unconnected, or a value of another held type).
template <class T>
const T* heldInput(const runtime::EvalContext& ctx, int index) {
  return ctx.input(index).template getIf<T>();
}

// A descriptor with its identity filled in, version 0.1.0 and nothing else.
inline runtime::NodeDescriptor describeNode(const char* typeId, const char* displayName, const char* category,
                                           const char* description) {
  runtime::NodeDescriptor d;
  d.typeId = typeId;
  d.displayName = displayName;
  d.category = category;
  d.description = description;
  d.version = {0, 1, 0};
  return d;
}

}  // namespace velto::nodes::detail
