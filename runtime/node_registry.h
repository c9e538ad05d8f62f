#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/node.h"
#include "runtime/node_descriptor.h"

namespace velto::runtime {

using NodeFactory = std::function<std::unique_ptr<INode>()>;

// The factory a register function hands to the registry: every call makes a new
// `NodeT` holding its own copy of `descriptor`.
template <class NodeT>
NodeFactory makeNodeFactory(const NodeDescriptor& descriptor) {
  return [descriptor]() -> std::unique_ptr<INode> { return std::make_unique<NodeT>(descriptor); };
}

// Every node type by its id. Filled once at start-up, then read from any thread.
// Entries are never removed or changed, so descriptor pointers stay valid for the
// registry's lifetime.
class NodeRegistry {
 public:
  NodeRegistry();
  ~NodeRegistry();
  NodeRegistry(const NodeRegistry&) = delete;
  NodeRegistry& operator=(const NodeRegistry&) = delete;

  // Validates and stores the descriptor; false (and no change) when it is
  // malformed, the factory is empty or the id is already registered.
  bool registerNode(const NodeDescriptor& descriptor, NodeFactory factory);
  const NodeDescriptor* find(std::string_view typeId) const;
  // The ids of every registered type, sorted.
  std::vector<std::string> typeIds() const;
  // A new node of the type, or null for an unknown id (no factory runs).
  std::unique_ptr<INode> create(std::string_view typeId) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::runtime
