#include "runtime/port_list.h"

#include <algorithm>
#include <unordered_set>

#include "core/messages.h"

namespace velto::runtime {

namespace {

bool isPortListSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isPortListSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isPortListSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isValidPortName(std::string_view name) {
  if (name.empty() || name.size() > 48) return false;
  if (name.front() == '.' || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

std::string duplicateNameMessage(const std::string& name) {
  return core::localizedMessage("Port-Name doppelt: ", "Duplicate port name: ") + name;
}

}  // namespace

const std::vector<std::string>& defaultPortListTypes() {
  static const std::vector<std::string> kTypes = {"image", "scalar", "integer", "boolean", "color",
                                                  "text",  "file",   "curve",   "lut"};
  return kTypes;
}

std::optional<PortList> parsePortList(std::string_view text, std::string* error) {
  PortList list;
  while (true) {
    const std::size_t semicolon = text.find(';');
    const std::string_view piece = trim(text.substr(0, semicolon));
    if (!piece.empty()) {
      const std::size_t colon = piece.find(':');
      if (colon == std::string_view::npos) {
        fail(error, core::localizedMessage("Port-Eintrag ohne Typ (erwartet „Name:Typ“): ",
                                           "Port entry without a type (expected \"name:type\"): ") +
                        std::string(piece));
        return std::nullopt;
      }
      const std::string_view name = trim(piece.substr(0, colon));
      const std::string_view type = trim(piece.substr(colon + 1));
      if (!isValidPortName(name)) {
        fail(error, core::localizedMessage("Ungültiger Port-Name (erlaubt: Buchstaben, Ziffern, _ . -): ",
                                           "Invalid port name (allowed: letters, digits, _ . -): ") +
                        std::string(name));
        return std::nullopt;
      }
      if (type.empty()) {
        fail(error, core::localizedMessage("Port ohne Typ: ", "Port without a type: ") + std::string(name));
        return std::nullopt;
      }
      list.emplace_back(std::string(name), std::string(type));
    }
    if (semicolon == std::string_view::npos) break;
    text.remove_prefix(semicolon + 1);
  }
  return list;
}

std::string formatPortList(const PortList& list) {
  std::string text;
  for (const auto& [name, type] : list) {
    if (!text.empty()) text += "; ";
    text += name;
    text += ':';
    text += type;
  }
  return text;
}

const PortListSpec* findPortListSpec(const NodeDescriptor& descriptor, std::string_view paramKey) {
  for (const PortListSpec& spec : descriptor.portLists) {
    if (spec.paramKey == paramKey) return &spec;
  }
  return nullptr;
}

std::optional<NodeDescriptor> resolveDynamicPorts(const NodeDescriptor& registered,
                                                  const std::vector<ParamValue>& values,
                                                  const core::TypeRegistry& types, std::string* error) {
  NodeDescriptor resolved = registered;
  for (const PortListSpec& spec : registered.portLists) {
    const auto param = std::find_if(registered.params.begin(), registered.params.end(),
                                    [&](const ParamSpec& p) { return p.key == spec.paramKey; });
    const auto paramIndex = static_cast<std::size_t>(param - registered.params.begin());
    if (param == registered.params.end() || paramIndex >= values.size()) {
      fail(error, "port list parameter '" + spec.paramKey + "' missing");
      return std::nullopt;
    }
    const std::string* text = std::get_if<std::string>(&values[paramIndex]);
    if (!text) {
      fail(error, "port list parameter '" + spec.paramKey + "' is not a string");
      return std::nullopt;
    }
    std::optional<PortList> entries = parsePortList(*text, error);
    if (!entries) return std::nullopt;

    const auto count = static_cast<long long>(entries->size());
    if (count < spec.minCount || count > spec.maxCount) {
      fail(error, core::localizedMessage("Anzahl der Ports außerhalb ", "Number of ports outside ") +
                      std::to_string(spec.minCount) + ".." + std::to_string(spec.maxCount) + ": " +
                      std::to_string(count));
      return std::nullopt;
    }

    const std::vector<PortSpec>& registeredSide = spec.isInput ? registered.inputs : registered.outputs;
    const std::vector<std::string>& allowed = spec.allowedTypes.empty() ? defaultPortListTypes() : spec.allowedTypes;
    std::unordered_set<std::string> names;
    for (const PortSpec& port : registeredSide) names.insert(port.name);
    std::vector<PortSpec>& side = spec.isInput ? resolved.inputs : resolved.outputs;

    for (const auto& [name, typeName] : *entries) {
      const core::TypeId typeId = std::find(allowed.begin(), allowed.end(), typeName) != allowed.end()
                                      ? types.findByName(typeName).id
                                      : 0;
      if (typeId == 0) {
        fail(error, core::localizedMessage("Typ nicht erlaubt für Port „" + name + "“: " + typeName,
                                           "Type not allowed for port \"" + name + "\": " + typeName));
        return std::nullopt;
      }
      if (!names.insert(name).second) {
        fail(error, duplicateNameMessage(name));
        return std::nullopt;
      }
    }
    for (const auto& entry : *entries) {
      const std::string& name = entry.first;
      const bool clash = std::any_of(side.begin(), side.end(), [&](const PortSpec& p) { return p.name == name; });
      if (clash) {
        fail(error, duplicateNameMessage(name));
        return std::nullopt;
      }
      side.push_back(PortSpec{name, types.findByName(entry.second).id, spec.isInput && spec.optional});
    }
  }
  return resolved;
}

}  // namespace velto::runtime
