#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/type_registry.h"
#include "runtime/param_value.h"

namespace velto::runtime {

// Every member below has an initializer, so register functions can fill these
// records with designated initializers that name only the fields they set.

struct NodeVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  friend bool operator==(const NodeVersion&, const NodeVersion&) = default;
};

// One port. Its identity is its index on its side; the name matters for dynamic
// ports, for remapping connections when ports change and in messages.
struct PortSpec {
  std::string name{};
  core::TypeId type = 0;
  bool optional = false;  // inputs only: may stay unconnected

  friend bool operator==(const PortSpec&, const PortSpec&) = default;
};

// A port that a later version of the node type inserted. The patch loader moves
// the port indices of connections saved by older versions past these records.
struct PortInsertion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::uint32_t side = 0;  // 0 inputs, 1 outputs
  std::int32_t index = 0;

  friend bool operator==(const PortInsertion&, const PortInsertion&) = default;
};

struct ParamSpec {
  std::string key{};
  std::string label{};  // German
  ParamKind kind = ParamKind::Float;
  ParamValue defaultValue{};
  std::optional<ParamValue> min{};
  std::optional<ParamValue> max{};
  std::vector<std::string> enumLabels{};  // German, one per option index
  std::string uiHint{};
  // The fields below only travel with the descriptor to the panel; neither the
  // runtime nor the engine reads them.
  std::vector<std::string> auxLabelsA{};  // file-picker filters of a file parameter
  std::string auxTextA{};                 // key of the enum parameter that gates this one
  std::vector<long long> auxValuesA{};    // options of that enum for which this one applies
  std::string auxTextB{};                 // panel group heading
  std::string unit{};
  std::vector<long long> auxValuesB{};  // one code per enum option
  std::string auxTextC{};               // key of a companion parameter
  bool srgbColor = false;             // colour stored sRGB-encoded rather than linear

  friend bool operator==(const ParamSpec&, const ParamSpec&) = default;
};

// Bits of NodeDescriptor::flags; other bits are carried and ignored.
struct NodeFlags {
  enum : std::uint32_t {
    SideEffect = 1u << 0,
    ReadsHostData = 1u << 1,
    NeedsWholeImage = 1u << 2,
    DependsOnOutsideState = 1u << 4,
    UsesNetwork = 1u << 5,
    LutBake = 1u << 6,
  };
};

// A list of ports declared by one of the node's own text parameters, such as
// "title:text; count:integer".
struct PortListSpec {
  std::string paramKey{};
  bool isInput = false;
  std::vector<std::string> allowedTypes{};  // empty: the nine built-in type names
  std::int32_t minCount = 0;
  std::int32_t maxCount = 0;
  bool optional = false;  // declared inputs may stay unconnected; ignored for outputs

  friend bool operator==(const PortListSpec&, const PortListSpec&) = default;
};

struct NodeDescriptor {
  std::string typeId{};  // velto.<category>.<name>
  std::string displayName{};
  std::string category{};
  std::string description{};
  NodeVersion version{};
  std::vector<PortSpec> inputs{};
  std::vector<PortSpec> outputs{};
  std::vector<ParamSpec> params{};
  std::vector<PortInsertion> portInsertions{};
  std::uint32_t flags = 0;
  std::uint8_t reserved = 0;
  std::vector<PortListSpec> portLists{};

  friend bool operator==(const NodeDescriptor&, const NodeDescriptor&) = default;
};

// The value type a connection into a parameter of `kind` must deliver, looked up
// by name; 0 for File parameters, invalid kinds and unregistered type names,
// which cannot be driven by connections.
core::TypeId paramKindValueType(ParamKind kind, const core::TypeRegistry& types);

// Whether a parameter holds the path of a file or folder the node opens: a
// file parameter, or a text shown as a folder picker.
bool namesPath(const ParamSpec& spec);
// Whether an input is one through which a node is handed the path of a file
// it opens instead of, or besides, its parameters: the text inputs "path" and
// "sourceFile".
bool takesPath(const PortSpec& port);

// Fingerprint of what decides a node's results: type id, version, ports and
// parameter keys, kinds and defaults. Names, bounds, hints, flags and port lists
// do not enter it.
std::uint64_t hashNodeDescriptor(const NodeDescriptor& descriptor);

}  // namespace velto::runtime
