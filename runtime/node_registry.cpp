#include "runtime/node_registry.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "runtime/port_list.h"

namespace velto::runtime {

struct NodeRegistry::Impl {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, NodeDescriptor> descriptors;
  std::unordered_map<std::string, NodeFactory> factories;

  // Factories go first: they hold descriptor copies and may refer to the
  // registry's state.
  ~Impl() {
    factories.clear();
    descriptors.clear();
  }
};

namespace {

bool portNamesDistinct(const std::vector<PortSpec>& ports) {
  std::unordered_set<std::string_view> names;
  for (const PortSpec& port : ports) {
    if (!names.insert(port.name).second) return false;
  }
  return true;
}

bool portTypesSet(const std::vector<PortSpec>& ports) {
  for (const PortSpec& port : ports) {
    if (port.type == 0) return false;
  }
  return true;
}

bool paramsValid(const std::vector<ParamSpec>& params) {
  std::unordered_set<std::string_view> keys;
  for (const ParamSpec& param : params) {
    if (!keys.insert(param.key).second) return false;
    if (!paramValueFitsKind(param.kind, param.defaultValue)) return false;
    if (param.kind == ParamKind::Enum && param.enumLabels.empty()) return false;
  }
  return true;
}

bool portListsValid(const NodeDescriptor& d) {
  std::unordered_set<std::string_view> keys;
  for (const PortListSpec& spec : d.portLists) {
    if (!keys.insert(spec.paramKey).second) return false;
    if (spec.minCount < 0 || spec.minCount > spec.maxCount) return false;
    const ParamSpec* param = nullptr;
    for (const ParamSpec& p : d.params) {
      if (p.key == spec.paramKey) {
        param = &p;
        break;
      }
    }
    if (!param || param->kind != ParamKind::String) return false;
    const std::string* text = std::get_if<std::string>(&param->defaultValue);
    if (!text || !parsePortList(*text)) return false;
  }
  return true;
}

}  // namespace

NodeRegistry::NodeRegistry() : impl_(std::make_unique<Impl>()) {}

NodeRegistry::~NodeRegistry() = default;

bool NodeRegistry::registerNode(const NodeDescriptor& descriptor, NodeFactory factory) {
  if (descriptor.typeId.empty()) return false;
  if (!portNamesDistinct(descriptor.inputs) || !portNamesDistinct(descriptor.outputs)) return false;
  if (!portTypesSet(descriptor.inputs) || !portTypesSet(descriptor.outputs)) return false;
  if (!paramsValid(descriptor.params)) return false;
  if (!portListsValid(descriptor)) return false;
  if (!factory) return false;

  std::unique_lock lock(impl_->mutex);
  if (impl_->descriptors.count(descriptor.typeId) != 0) return false;
  impl_->descriptors.emplace(descriptor.typeId, descriptor);
  impl_->factories.emplace(descriptor.typeId, std::move(factory));
  return true;
}

const NodeDescriptor* NodeRegistry::find(std::string_view typeId) const {
  std::shared_lock lock(impl_->mutex);
  const auto it = impl_->descriptors.find(std::string(typeId));
  return it == impl_->descriptors.end() ? nullptr : &it->second;
}

std::vector<std::string> NodeRegistry::typeIds() const {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(impl_->mutex);
    ids.reserve(impl_->descriptors.size());
    for (const auto& entry : impl_->descriptors) ids.push_back(entry.first);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::unique_ptr<INode> NodeRegistry::create(std::string_view typeId) const {
  NodeFactory factory;
  {
    std::shared_lock lock(impl_->mutex);
    const auto it = impl_->factories.find(std::string(typeId));
    if (it == impl_->factories.end()) return nullptr;
    factory = it->second;
  }
  return factory();
}

}  // namespace velto::runtime
