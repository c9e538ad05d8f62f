#pragma once

// What the grading point nodes share: registration with one image in and one
// image out, and a node base that is a point operation.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/type_registry.h"
#include "runtime/node.h"
#include "runtime/node_descriptor.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

struct PointNodeText {
  char const* typeId;
  char const* displayName;
  char const* category;
  char const* description;
  runtime::NodeVersion version;
};

// Registers a node with the input "image" and the output "image", flags 0.
template <class Node>
bool registerPointNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types, PointNodeText const& text,
                       std::vector<runtime::ParamSpec> params) {
  runtime::NodeDescriptor d;
  d.typeId = text.typeId;
  d.displayName = text.displayName;
  d.category = text.category;
  d.description = text.description;
  d.version = text.version;
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = std::move(params);
  return registry.registerNode(d, runtime::makeNodeFactory<Node>(d));
}

// An enum parameter with its German option labels.
inline runtime::ParamSpec enumParam(char const* key, char const* label, long long value,
                                    std::vector<std::string> options) {
  return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Enum, .defaultValue = value,
                            .enumLabels = std::move(options)};
}

// A point operation: every output pixel depends on the input pixel at the
// same place only.
class GradingPointNode : public runtime::INode {
 public:
  using INode::INode;
  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

// A point operation with a GPU path.
class GradingGpuPointNode : public GradingPointNode {
 public:
  using GradingPointNode::GradingPointNode;
  bool supportsGpu() const override { return true; }
};

}  // namespace velto::nodes::detail
