#include "runtime/node_descriptor.h"

#include <string_view>

#include "core/hash.h"

namespace velto::runtime {

core::TypeId paramKindValueType(ParamKind kind, const core::TypeRegistry& types) {
  std::string_view name;
  switch (kind) {
    case ParamKind::Float: name = "scalar"; break;
    case ParamKind::Int: name = "integer"; break;
    case ParamKind::Bool: name = "boolean"; break;
    case ParamKind::Color: name = "color"; break;
    case ParamKind::Enum: name = "integer"; break;
    case ParamKind::Curve: name = "curve"; break;
    case ParamKind::String: name = "text"; break;
    case ParamKind::File: return 0;
    default: return 0;
  }
  return types.findByName(name).id;
}

bool namesPath(const ParamSpec& spec) {
  return spec.kind == ParamKind::File || (spec.kind == ParamKind::String && spec.uiHint == "folder");
}

bool takesPath(const PortSpec& port) { return port.name == "path" || port.name == "sourceFile"; }

namespace {

void mixPorts(core::Fnv1a64& h, const std::vector<PortSpec>& ports) {
  h.mixWord(static_cast<std::uint64_t>(ports.size()));
  for (const PortSpec& port : ports) {
    h.updateSized(port.name);
    core::mixU32Bytewise(h, port.type);
    h.mixWord(port.optional ? 1u : 0u);
  }
}

}  // namespace

std::uint64_t hashNodeDescriptor(const NodeDescriptor& d) {
  core::Fnv1a64 h;
  h.updateSized(d.typeId);
  core::mixU32Bytewise(h, d.version.major);
  core::mixU32Bytewise(h, d.version.minor);
  core::mixU32Bytewise(h, d.version.patch);
  mixPorts(h, d.inputs);
  mixPorts(h, d.outputs);
  h.mixWord(static_cast<std::uint64_t>(d.params.size()));
  for (const ParamSpec& p : d.params) {
    h.updateSized(p.key);
    core::mixU32Bytewise(h, static_cast<std::uint32_t>(p.kind));
    mixComposedParamValueHash(h.state, p.defaultValue);
  }
  return h.value();
}

}  // namespace velto::runtime
