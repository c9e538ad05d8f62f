#pragma once

// Reading parameters in INode::margin, where the engine hands a view of the
// stored values (clamped to their bounds) instead of an EvalContext.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/node.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// The value of parameter `key`, found by its index among the descriptor's
// parameters; null when the descriptor has no such parameter or the view
// holds no value at that index.
inline const runtime::ParamValue* viewParam(const runtime::ParamView& view, std::string_view key) {
  if (view.descriptor == nullptr || view.values == nullptr) return nullptr;
  const auto& params = view.descriptor->params;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].key == key) return i < view.values->size() ? &(*view.values)[i] : nullptr;
  }
  return nullptr;
}

// The double of parameter `key`; `fallback` when absent or held otherwise.
inline double viewDouble(const runtime::ParamView& view, std::string_view key, double fallback = 0.0) {
  const runtime::ParamValue* v = viewParam(view, key);
  const double* d = v ? std::get_if<double>(v) : nullptr;
  return d ? *d : fallback;
}

// The integer of parameter `key`; `fallback` when absent or held otherwise.
inline long long viewInt(const runtime::ParamView& view, std::string_view key, long long fallback = 0) {
  const runtime::ParamValue* v = viewParam(view, key);
  const long long* i = v ? std::get_if<long long>(v) : nullptr;
  return i ? *i : fallback;
}

// The text of parameter `key`; empty when absent or held otherwise.
inline std::string viewText(const runtime::ParamView& view, std::string_view key) {
  const runtime::ParamValue* v = viewParam(view, key);
  const std::string* s = v ? std::get_if<std::string>(v) : nullptr;
  return s ? *s : std::string();
}

}  // namespace velto::nodes::detail
