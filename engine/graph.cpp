#include "engine/graph.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>

#include "engine/graph_snapshot.h"
#include "runtime/port_list.h"

namespace velto::engine {

using runtime::NodeDescriptor;
using runtime::ParamValue;
using runtime::PortSpec;

struct Graph::NodeEntry {
  std::uint64_t id = 0;
  std::shared_ptr<const NodeDescriptor> descriptor;
  std::shared_ptr<runtime::INode> node;
  std::shared_ptr<std::mutex> mutex;
  std::vector<ParamValue> params;
};

// What connect needs to know of a node's connections without walking the
// whole list: where they lead and which destination indices are taken. Kept in
// step with `connections` while only connect adds to it; after anything takes
// connections away it is rebuilt on the next connect.
struct NodeLinks {
  std::vector<std::size_t> successors;    // positions of destination nodes, one per connection out
  std::vector<std::size_t> predecessors;  // positions of source nodes, one per connection in
  std::vector<std::uint32_t> takenPorts;  // destination indices of the connections in
};

struct Graph::Impl {
  const runtime::NodeRegistry* registry = nullptr;
  const core::TypeRegistry* types = nullptr;
  std::uint64_t nextId = 1;
  std::vector<NodeEntry> nodes;
  std::unordered_map<std::uint64_t, std::size_t> index;
  std::vector<Connection> connections;
  std::vector<std::shared_ptr<const NodeDescriptor>> retiredDescriptors;

  // Indexed by node position, like `nodes`.
  std::vector<NodeLinks> links;
  bool linksValid = true;
  // Scratch of the reachability search, reused between calls: a node is marked
  // by a search when its mark equals that search's epoch.
  std::vector<std::uint32_t> forwardMark;
  std::vector<std::uint32_t> backwardMark;
  std::uint32_t searchEpoch = 0;
  std::vector<std::size_t> forwardStack;
  std::vector<std::size_t> backwardStack;

  NodeEntry* find(std::uint64_t id) {
    const auto it = index.find(id);
    return it == index.end() ? nullptr : &nodes[it->second];
  }
  const NodeEntry* find(std::uint64_t id) const {
    const auto it = index.find(id);
    return it == index.end() ? nullptr : &nodes[it->second];
  }

  // The value type arriving at destination index `port` of a node with
  // descriptor `d`: an input's type, or the value type of a parameter's kind.
  // 0 when the index is out of range or the destination takes no type.
  core::TypeId destinationType(const NodeDescriptor& d, std::int32_t port) const {
    if (port < 0) return 0;
    const auto p = static_cast<std::size_t>(port);
    if (p < d.inputs.size()) return d.inputs[p].type;
    const std::size_t j = p - d.inputs.size();
    if (j >= d.params.size()) return 0;
    return runtime::paramKindValueType(d.params[j].kind, *types);
  }

  void retire(NodeEntry& entry, std::shared_ptr<const NodeDescriptor> next) {
    retiredDescriptors.push_back(std::move(entry.descriptor));
    entry.descriptor = std::move(next);
  }

  void rebuildPorts(NodeEntry& entry, NodeDescriptor&& next);

  void link(std::size_t src, std::size_t dst, std::uint32_t dstPort) {
    links[src].successors.push_back(dst);
    links[dst].predecessors.push_back(src);
    links[dst].takenPorts.push_back(dstPort);
  }
  void rebuildLinks();
  bool pathExists(std::size_t from, std::size_t to);
};

void Graph::Impl::rebuildLinks() {
  for (NodeLinks& l : links) {
    l.successors.clear();
    l.predecessors.clear();
    l.takenPorts.clear();
  }
  for (const Connection& c : connections) {
    const auto src = index.find(c.srcNode);
    const auto dst = index.find(c.dstNode);
    if (src != index.end() && dst != index.end()) link(src->second, dst->second, c.dstPort);
  }
  linksValid = true;
}

// Whether `to` can be reached from `from` along connections. Searches forward
// from `from` and backward from `to` by turns, the side that has done less work
// first, and stops as soon as either side has seen everything it can reach or
// the two meet. Joining two chains thus costs the shorter one, so a chain
// connected in any order costs n log n in all instead of n squared.
bool Graph::Impl::pathExists(std::size_t from, std::size_t to) {
  if (from == to) return true;
  if (links[from].successors.empty() || links[to].predecessors.empty()) return false;
  if (forwardMark.size() < nodes.size()) {
    forwardMark.resize(nodes.size(), 0);
    backwardMark.resize(nodes.size(), 0);
  }
  if (++searchEpoch == 0) {
    std::fill(forwardMark.begin(), forwardMark.end(), 0);
    std::fill(backwardMark.begin(), backwardMark.end(), 0);
    searchEpoch = 1;
  }
  const std::uint32_t epoch = searchEpoch;
  forwardStack.assign(1, from);
  backwardStack.assign(1, to);
  forwardMark[from] = epoch;
  backwardMark[to] = epoch;
  std::size_t forwardWork = 0;
  std::size_t backwardWork = 0;
  while (!forwardStack.empty() && !backwardStack.empty()) {
    const bool forward = forwardWork <= backwardWork;
    std::vector<std::size_t>& stack = forward ? forwardStack : backwardStack;
    std::vector<std::uint32_t>& own = forward ? forwardMark : backwardMark;
    const std::vector<std::uint32_t>& other = forward ? backwardMark : forwardMark;
    const std::size_t n = stack.back();
    stack.pop_back();
    const std::vector<std::size_t>& next = forward ? links[n].successors : links[n].predecessors;
    for (const std::size_t m : next) {
      if (other[m] == epoch) return true;  // from reaches m and m reaches to
      if (own[m] != epoch) {
        own[m] = epoch;
        stack.push_back(m);
      }
    }
    (forward ? forwardWork : backwardWork) += next.size() + 1;
  }
  return false;
}

namespace {

// A shared pointer to a descriptor the registry owns: shared for uniform
// handling, never freed through it.
std::shared_ptr<const NodeDescriptor> borrowDescriptor(const NodeDescriptor* d) {
  return std::shared_ptr<const NodeDescriptor>(std::shared_ptr<const NodeDescriptor>(), d);
}

const runtime::ParamSpec* findParam(const NodeDescriptor& d, std::string_view key, std::size_t* index = nullptr) {
  for (std::size_t i = 0; i < d.params.size(); ++i) {
    if (d.params[i].key == key) {
      if (index) *index = i;
      return &d.params[i];
    }
  }
  return nullptr;
}

// Old port index -> new port index. Equal counts keep positions (a renamed
// port keeps its connections); otherwise ports follow their names.
std::vector<std::optional<std::size_t>> portMap(const std::vector<PortSpec>& before,
                                                const std::vector<PortSpec>& after) {
  std::vector<std::optional<std::size_t>> map(before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before.size() == after.size()) {
      map[i] = i;
      continue;
    }
    for (std::size_t k = 0; k < after.size(); ++k) {
      if (after[k].name == before[i].name) {
        map[i] = k;
        break;
      }
    }
  }
  return map;
}

}  // namespace

void Graph::Impl::rebuildPorts(NodeEntry& entry, NodeDescriptor&& next) {
  const NodeDescriptor& current = *entry.descriptor;
  if (next.inputs == current.inputs && next.outputs == current.outputs) return;

  const auto inputMap = portMap(current.inputs, next.inputs);
  const auto outputMap = portMap(current.outputs, next.outputs);
  const std::int64_t shift =
      static_cast<std::int64_t>(next.inputs.size()) - static_cast<std::int64_t>(current.inputs.size());
  const std::uint64_t n = entry.id;

  auto descriptorOf = [&](std::uint64_t id) -> const NodeDescriptor* {
    if (id == n) return &next;
    const NodeEntry* e = find(id);
    return e ? e->descriptor.get() : nullptr;
  };

  std::vector<Connection> kept;
  kept.reserve(connections.size());
  for (const Connection& c : connections) {
    if (c.srcNode != n && c.dstNode != n) {
      kept.push_back(c);
      continue;
    }
    std::int64_t srcPort = static_cast<std::int32_t>(c.srcPort);
    std::int64_t dstPort = static_cast<std::int32_t>(c.dstPort);
    if (c.dstNode == n) {
      if (dstPort >= 0 && dstPort < static_cast<std::int64_t>(current.inputs.size())) {
        const auto mapped = inputMap[static_cast<std::size_t>(dstPort)];
        if (!mapped) continue;
        dstPort = static_cast<std::int64_t>(*mapped);
      } else {
        dstPort += shift;
      }
    }
    if (c.srcNode == n) {
      if (srcPort < 0 || srcPort >= static_cast<std::int64_t>(outputMap.size())) continue;
      const auto mapped = outputMap[static_cast<std::size_t>(srcPort)];
      if (!mapped) continue;
      srcPort = static_cast<std::int64_t>(*mapped);
    }

    const NodeDescriptor* src = descriptorOf(c.srcNode);
    const NodeDescriptor* dst = descriptorOf(c.dstNode);
    if (!src || !dst) continue;
    if (srcPort < 0 || srcPort >= static_cast<std::int64_t>(src->outputs.size())) continue;
    if (dstPort < 0 || dstPort > INT32_MAX) continue;
    const core::TypeId srcType = src->outputs[static_cast<std::size_t>(srcPort)].type;
    const core::TypeId dstType = destinationType(*dst, static_cast<std::int32_t>(dstPort));
    if (dstType == 0) continue;
    if (srcType != dstType && !types->findConverter(srcType, dstType)) continue;

    Connection moved = c;
    moved.srcPort = static_cast<std::uint32_t>(srcPort);
    moved.dstPort = static_cast<std::uint32_t>(dstPort);
    kept.push_back(moved);
  }
  connections = std::move(kept);
  linksValid = false;
  retire(entry, std::make_shared<const NodeDescriptor>(std::move(next)));
}

Graph::Graph(const runtime::NodeRegistry& registry, const core::TypeRegistry& types)
    : impl_(std::make_unique<Impl>()) {
  impl_->registry = &registry;
  impl_->types = &types;
}

Graph::~Graph() = default;

std::uint64_t Graph::addNode(std::string_view typeId) {
  const NodeDescriptor* registered = impl_->registry->find(typeId);
  if (!registered) return 0;
  NodeEntry entry;
  entry.id = impl_->nextId++;
  entry.descriptor = borrowDescriptor(registered);
  entry.node = impl_->registry->create(typeId);
  entry.mutex = std::make_shared<std::mutex>();
  entry.params.reserve(registered->params.size());
  for (const runtime::ParamSpec& p : registered->params) entry.params.push_back(p.defaultValue);
  if (!registered->portLists.empty()) {
    // A default text that breaks its spec leaves the node with the registered
    // ports; the problem shows once the user edits the list.
    if (auto resolved = runtime::resolveDynamicPorts(*registered, entry.params, *impl_->types)) {
      entry.descriptor = std::make_shared<const NodeDescriptor>(std::move(*resolved));
    }
  }
  impl_->index.emplace(entry.id, impl_->nodes.size());
  impl_->links.emplace_back();
  impl_->nodes.push_back(std::move(entry));
  return impl_->nodes.back().id;
}

int Graph::connect(const Connection& c) {
  auto code = [](ConnectResult r) { return static_cast<int>(r); };
  const auto srcAt = impl_->index.find(c.srcNode);
  const auto dstAt = impl_->index.find(c.dstNode);
  if (srcAt == impl_->index.end() || dstAt == impl_->index.end()) return code(ConnectResult::UnknownNode);
  const std::size_t srcPosition = srcAt->second;
  const std::size_t dstPosition = dstAt->second;
  const NodeEntry* src = &impl_->nodes[srcPosition];
  const NodeEntry* dst = &impl_->nodes[dstPosition];

  const NodeDescriptor& srcDesc = *src->descriptor;
  const NodeDescriptor& dstDesc = *dst->descriptor;
  const auto srcPort = static_cast<std::int32_t>(c.srcPort);
  const auto dstPort = static_cast<std::int32_t>(c.dstPort);
  if (srcPort < 0 || static_cast<std::size_t>(srcPort) >= srcDesc.outputs.size()) return code(ConnectResult::BadPort);
  if (dstPort < 0 || static_cast<std::size_t>(dstPort) >= dstDesc.inputs.size() + dstDesc.params.size()) {
    return code(ConnectResult::BadPort);
  }

  const core::TypeId srcType = srcDesc.outputs[static_cast<std::size_t>(srcPort)].type;
  core::TypeId dstType = 0;
  if (static_cast<std::size_t>(dstPort) < dstDesc.inputs.size()) {
    dstType = dstDesc.inputs[static_cast<std::size_t>(dstPort)].type;
  } else {
    const runtime::ParamSpec& param = dstDesc.params[static_cast<std::size_t>(dstPort) - dstDesc.inputs.size()];
    // A list text decides the node's ports; a connection could change them
    // behind the graph's back.
    if (runtime::findPortListSpec(dstDesc, param.key)) return code(ConnectResult::Incompatible);
    dstType = runtime::paramKindValueType(param.kind, *impl_->types);
  }
  if (dstType == 0 || !impl_->types->canConvert(srcType, dstType)) return code(ConnectResult::Incompatible);

  if (!impl_->linksValid) impl_->rebuildLinks();
  const std::vector<std::uint32_t>& taken = impl_->links[dstPosition].takenPorts;
  if (std::find(taken.begin(), taken.end(), c.dstPort) != taken.end()) return code(ConnectResult::DestinationTaken);
  if (c.srcNode == c.dstNode) return code(ConnectResult::SelfConnection);

  // The new edge closes a cycle when the source is reachable from the destination.
  if (impl_->pathExists(dstPosition, srcPosition)) return code(ConnectResult::Cycle);

  impl_->connections.push_back(c);
  impl_->link(srcPosition, dstPosition, c.dstPort);
  return code(ConnectResult::Connected);
}

bool Graph::setParam(std::uint64_t node, std::string_view key, const ParamValue& value, std::string* report) {
  NodeEntry* entry = impl_->find(node);
  if (!entry) return false;
  std::size_t index = 0;
  const runtime::ParamSpec* spec = findParam(*entry->descriptor, key, &index);
  if (!spec || !runtime::paramValueFitsKind(spec->kind, value)) return false;

  if (runtime::findPortListSpec(*entry->descriptor, key)) {
    const NodeDescriptor* registered = impl_->registry->find(entry->descriptor->typeId);
    if (registered && !registered->portLists.empty()) {
      std::vector<ParamValue> values = entry->params;
      values[index] = value;
      auto resolved = runtime::resolveDynamicPorts(*registered, values, *impl_->types, report);
      if (!resolved) return false;
      entry->params = std::move(values);
      impl_->rebuildPorts(*entry, std::move(*resolved));
      return true;
    }
  }
  entry->params[index] = value;
  return true;
}

std::optional<ParamValue> Graph::param(std::uint64_t node, std::string_view key) const {
  const NodeEntry* entry = impl_->find(node);
  if (!entry) return std::nullopt;
  std::size_t index = 0;
  if (!findParam(*entry->descriptor, key, &index)) return std::nullopt;
  return entry->params[index];
}

const NodeDescriptor* Graph::nodeDescriptor(std::uint64_t node) const {
  const NodeEntry* entry = impl_->find(node);
  return entry ? entry->descriptor.get() : nullptr;
}

bool Graph::setNodeDescriptor(std::uint64_t node, NodeDescriptor&& descriptor) {
  NodeEntry* entry = impl_->find(node);
  if (!entry || descriptor.typeId != entry->descriptor->typeId) return false;

  const NodeDescriptor& current = *entry->descriptor;
  std::vector<ParamValue> values;
  values.reserve(descriptor.params.size());
  for (const runtime::ParamSpec& p : descriptor.params) {
    // A value survives when the old descriptor has a parameter of the same key
    // and kind; otherwise the new default applies.
    const auto old = std::find_if(current.params.begin(), current.params.end(), [&](const runtime::ParamSpec& q) {
      return q.key == p.key && q.kind == p.kind;
    });
    values.push_back(old != current.params.end() ? entry->params[static_cast<std::size_t>(old - current.params.begin())]
                                                 : p.defaultValue);
  }

  impl_->retire(*entry, std::make_shared<const NodeDescriptor>(std::move(descriptor)));
  entry->params = std::move(values);

  const NodeDescriptor& installed = *entry->descriptor;
  const std::size_t destinations = installed.inputs.size() + installed.params.size();
  const std::size_t dropped = std::erase_if(impl_->connections, [&](const Connection& c) {
    return (c.dstNode == node && c.dstPort >= destinations) || (c.srcNode == node && c.srcPort >= installed.outputs.size());
  });
  if (dropped != 0) impl_->linksValid = false;
  return true;
}

std::vector<std::uint64_t> Graph::nodeIds() const {
  std::vector<std::uint64_t> ids;
  ids.reserve(impl_->nodes.size());
  for (const NodeEntry& e : impl_->nodes) ids.push_back(e.id);
  return ids;
}

bool Graph::disconnect(const Connection& connection) {
  auto& list = impl_->connections;
  const auto it = std::find(list.begin(), list.end(), connection);
  if (it == list.end()) return false;
  list.erase(it);
  impl_->linksValid = false;
  return true;
}

std::vector<Connection> Graph::connections() const { return impl_->connections; }

std::shared_ptr<const GraphSnapshot> Graph::snapshot() const {
  auto impl = std::make_shared<GraphSnapshot::Impl>();
  impl->nodes.reserve(impl_->nodes.size());
  for (const NodeEntry& e : impl_->nodes) {
    SnapshotNode record;
    record.id = e.id;
    record.descriptor = e.descriptor;
    record.node = e.node;
    record.params = e.params;
    record.paramsHash = runtime::hashParamValues(e.params);
    record.mutex = e.mutex;
    impl->index.emplace(record.id, impl->nodes.size());
    impl->nodes.push_back(std::move(record));
  }
  impl->connections = impl_->connections;
  return std::make_shared<const GraphSnapshot>(std::move(impl));
}

GraphSnapshot::GraphSnapshot(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {
  auto index = std::make_shared<DestinationIndex>();
  const std::vector<Connection>& connections = impl_->connections;
  const std::size_t nodeCount = impl_->nodes.size();
  std::vector<std::size_t> slotOf(connections.size());
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const std::uint64_t dst = connections[i].dstNode;
    const auto known = impl_->index.find(dst);
    if (known != impl_->index.end() && known->second < nodeCount) {
      slotOf[i] = known->second;
    } else {
      slotOf[i] = index->otherSlots.try_emplace(dst, nodeCount + index->otherSlots.size()).first->second;
    }
  }
  // Counting sort by slot keeps connections() order within a slot; a stable
  // sort by destination index within each slot then keeps it per index.
  const std::size_t slots = nodeCount + index->otherSlots.size();
  index->begin.assign(slots + 1, 0);
  for (const std::size_t slot : slotOf) ++index->begin[slot + 1];
  for (std::size_t s = 0; s < slots; ++s) index->begin[s + 1] += index->begin[s];
  index->into.resize(connections.size());
  std::vector<std::size_t> next(index->begin.begin(), index->begin.end() - 1);
  for (std::size_t i = 0; i < connections.size(); ++i) index->into[next[slotOf[i]]++] = &connections[i];
  for (std::size_t s = 0; s < slots; ++s) {
    const auto first = index->into.begin() + static_cast<std::ptrdiff_t>(index->begin[s]);
    const auto last = index->into.begin() + static_cast<std::ptrdiff_t>(index->begin[s + 1]);
    if (last - first > 1) {
      std::stable_sort(first, last, [](const Connection* a, const Connection* b) { return a->dstPort < b->dstPort; });
    }
  }
  byDestination_ = std::move(index);
}

std::span<const Connection* const> GraphSnapshot::connectionsInto(std::uint64_t node) const {
  const DestinationIndex& index = *byDestination_;
  std::size_t slot = 0;
  if (const auto known = impl_->index.find(node); known != impl_->index.end() && known->second < impl_->nodes.size()) {
    slot = known->second;
  } else if (const auto other = index.otherSlots.find(node); other != index.otherSlots.end()) {
    slot = other->second;
  } else {
    return {};
  }
  return {index.into.data() + index.begin[slot], index.begin[slot + 1] - index.begin[slot]};
}

const Connection* GraphSnapshot::firstConnectionInto(std::uint64_t node, std::uint64_t index) const {
  if (index > UINT32_MAX) return nullptr;
  const std::span<const Connection* const> into = connectionsInto(node);
  const auto it = std::lower_bound(into.begin(), into.end(), index,
                                   [](const Connection* c, std::uint64_t port) { return c->dstPort < port; });
  return it != into.end() && (*it)->dstPort == index ? *it : nullptr;
}

}  // namespace velto::engine
