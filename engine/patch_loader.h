#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/type_registry.h"
#include "engine/graph.h"
#include "engine/patch_subpatch.h"
#include "runtime/node_registry.h"

// Patch documents: JSON with "format" "velto-patch" that describe a graph of
// nodes (typed parameter values, connections by port index), the node type
// versions it was saved with, descriptive metadata and two opaque blocks of the
// editor and the panel. Patch files carry the extension .velto.

namespace velto::engine {

struct PatchLocalizedText {
  std::string name;
  std::string description;
};

struct PatchMetadata {
  std::string name;
  std::string author;
  std::string description;
  std::map<std::string, PatchLocalizedText> i18n;  // by language key, e.g. "en"
  std::string exampleFor;
};

struct PatchDependency {
  std::string typeId;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  friend bool operator==(const PatchDependency&, const PatchDependency&) = default;
};

struct PatchLoadOptions {
  // Turns sub-patch references into text; null finds nothing and warns nothing.
  const SubPatchResolver* resolver = nullptr;
  // Folder of the patch file; empty when the text did not come from a file.
  std::string baseDir;
  // Whether relative "file" paths of file-reading nodes are looked up in
  // baseDir. A sub-patch's text is loaded without: its folder then serves only
  // its own sub-patch references.
  bool rebaseFilePaths = true;
};

// Where a JSON text stops being JSON: line and column of the byte the parser
// stopped at (both counted from 1) and its offset from the start (from 0).
struct JsonPosition {
  std::uint64_t line = 1;
  std::uint64_t column = 1;
  std::uint64_t byte = 0;
};

// "line 3, column 7, byte 42" / "Zeile 3, Spalte 7, Byte 42" in the message language.
std::string jsonPositionText(const JsonPosition& position);

struct ParsedPatch {
  std::unique_ptr<Graph> graph;  // set only when ok
  PatchMetadata metadata;
  std::string editorJson;  // compact JSON text of "editor"; empty when absent or null
  std::string uiJson;      // the same for "ui"
  bool ok = false;
  // Why the load failed. A JSON syntax error starts with kMalformedJsonPrefix;
  // neither names bytes of the text, which may be a file the user never wrote.
  std::string error;
  std::optional<JsonPosition> syntaxError;  // set when the text is no JSON
  std::vector<PatchDependency> missingTypes;
  std::vector<PatchDependency> versionMismatches;
  std::unordered_map<std::uint64_t, std::uint64_t> nodeIdMap;  // document node id -> graph node id
  std::vector<std::string> warnings;
};

// Callers tell a syntax error from the other failures by this prefix.
inline constexpr std::string_view kMalformedJsonPrefix = "malformed JSON: ";

// Checks the document and builds its graph, migrating what older node versions
// wrote and installing the interface of every sub-patch node. Never hands out a
// partly built graph. Exceptions other than a JSON syntax error (exhausted
// memory, a failing node construction) reach the caller.
ParsedPatch parsePatch(std::string_view text, const runtime::NodeRegistry& nodes, const core::TypeRegistry& types,
                       const PatchLoadOptions& options);
// The same with the interface build of sub-patch nodes given by the caller.
ParsedPatch parsePatch(std::string_view text, const runtime::NodeRegistry& nodes, const core::TypeRegistry& types,
                       const PatchLoadOptions& options, SubPatchInterfaceBuilder buildInterface);

// The reason text of a Graph::connect result code.
std::string connectResultText(int result);

}  // namespace velto::engine
