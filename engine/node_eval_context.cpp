#include "engine/node_eval_context.h"

#include <algorithm>

#include "core/image_buffer.h"
#include "engine/job_system.h"

namespace velto::engine {

core::Value const& NodeEvalContext::input(int index) const {
  return (*inputs)[static_cast<std::size_t>(index)];
}

bool NodeEvalContext::takeInputImage(int index, core::ImageBuffer& into) {
  if (inputs == nullptr || index < 0 || static_cast<std::size_t>(index) >= inputs->size()) return false;
  return core::takeSoleImage((*inputs)[static_cast<std::size_t>(index)], into);
}

void NodeEvalContext::setOutput(int index, core::Value&& value) {
  if (index < 0 || static_cast<std::size_t>(index) >= outputs->size()) return;
  (*outputs)[static_cast<std::size_t>(index)] = std::move(value);
  (*written)[static_cast<std::size_t>(index)] = true;
}

runtime::ParamValue NodeEvalContext::param(std::string_view key) const {
  const std::size_t n = std::min(descriptor->params.size(), params->size());
  for (std::size_t i = 0; i < n; ++i) {
    if (descriptor->params[i].key == key) return (*params)[i];
  }
  return runtime::ParamValue(0.0);
}

void NodeEvalContext::parallelFor(std::size_t count,
                                  std::function<void(std::size_t begin, std::size_t end)> const& body) {
  runParallelFor(jobs, cancel, count, body);
}

void NodeEvalContext::setError(std::string&& message) {
  if (errorSet) return;
  error = std::move(message);
  errorSet = true;
}

std::uint64_t NodeEvalContext::inputSourceNodeId(int index) const {
  if (inputSources == nullptr || index < 0 || static_cast<std::size_t>(index) >= inputSources->size()) return 0;
  return (*inputSources)[static_cast<std::size_t>(index)];
}

}  // namespace velto::engine
