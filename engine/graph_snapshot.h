#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/graph.h"
#include "runtime/node.h"
#include "runtime/node_descriptor.h"
#include "runtime/param_value.h"

namespace velto::engine {

// One node as an evaluation sees it. Descriptor, node object and mutex are
// shared with the graph and every other snapshot of it; the parameter values
// are copied when the snapshot is taken.
struct SnapshotNode {
  std::uint64_t id = 0;
  std::shared_ptr<const runtime::NodeDescriptor> descriptor;
  std::shared_ptr<runtime::INode> node;
  std::vector<runtime::ParamValue> params;
  std::uint64_t paramsHash = 0;  // runtime::hashParamValues(params)
  std::shared_ptr<std::mutex> mutex;
};

// An immutable copy of a graph for one evaluation; readable from any number of
// threads without a lock. Copies share the contents.
class GraphSnapshot {
 public:
  struct Impl {
    std::vector<SnapshotNode> nodes;  // the graph's insertion order
    std::vector<Connection> connections;  // the graph's order: the first one into a destination feeds it
    std::unordered_map<std::uint64_t, std::size_t> index;  // node id -> position in nodes
  };

  // Indexes the connections by destination once, so that looking up what
  // feeds a port costs the same in a graph of any size.
  explicit GraphSnapshot(std::shared_ptr<const Impl> impl);

  const std::vector<SnapshotNode>& nodes() const { return impl_->nodes; }
  const std::vector<Connection>& connections() const { return impl_->connections; }
  // The record of node `id`, null when the node is not in the snapshot.
  const SnapshotNode* findNode(std::uint64_t id) const {
    const auto it = impl_->index.find(id);
    return it == impl_->index.end() ? nullptr : &impl_->nodes[it->second];
  }
  // Every connection into `node` (also one that is not in the snapshot), by
  // destination index, and for one destination index in connections() order.
  std::span<const Connection* const> connectionsInto(std::uint64_t node) const;
  // The connection feeding destination index `index` of `node`: the first one
  // into it in connections() order, or null.
  const Connection* firstConnectionInto(std::uint64_t node, std::uint64_t index) const;
  const Impl& impl() const { return *impl_; }

 private:
  // Connections grouped by destination: the group of slot s is
  // into[begin[s], begin[s + 1]). A node of the snapshot has its position as
  // its slot; a destination that is no node of it has one after them.
  struct DestinationIndex {
    std::vector<const Connection*> into;
    std::vector<std::size_t> begin;
    std::unordered_map<std::uint64_t, std::size_t> otherSlots;  // destination id -> slot
  };

  std::shared_ptr<const Impl> impl_;
  std::shared_ptr<const DestinationIndex> byDestination_;
};

}  // namespace velto::engine
