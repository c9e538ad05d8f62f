#include "engine/patch_loader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/messages.h"
#include "core/paths.h"
#include "engine/node_version.h"
#include "engine/patch_migration.h"
#include "engine/subpatch_interface.h"
#include "engine/subpatch_session.h"

namespace velto::engine {

namespace {

using nlohmann::json;

constexpr std::string_view kFormatTag = "velto-patch";
constexpr std::uint64_t kNewestFormatVersion = 1;
constexpr std::string_view kSubPatchType = "velto.struct.subpatch";
constexpr int kMaxNesting = 512;  // far beyond any real patch

// Whether arrays and objects in the text nest deeper than kMaxNesting, counted
// outside strings. On the well-formed start of a text this counts at least the
// depth the parser reaches there, so a text it passes never trips the parser's
// nesting limit.
bool mayNestTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The position of the parser's byte count `read` (the bytes it read, the last
// one the offending byte; 0 when unknown), kept inside the text.
JsonPosition positionOf(std::string_view text, std::size_t read) {
  JsonPosition position;
  position.byte = std::min<std::uint64_t>(read > 0 ? read - 1 : 0, text.size());
  for (std::size_t i = 0; i < position.byte; ++i) {
    if (text[i] == '\n') {
      ++position.line;
      position.column = 1;
    } else {
      ++position.column;
    }
  }
  return position;
}

// Node types whose "file" parameter names a file that is looked up next to
// the patch when the patch came from a file.
constexpr std::array<std::string_view, 8> kFileNodeTypes = {
    "velto.io.exif",     "velto.lut.load",    "velto.io.svgload",  "velto.io.pdfload",
    "velto.io.rawload",  "velto.io.fileload", "velto.io.fileinfo", "velto.io.fileinput",
};

// The parameters a sub-patch node declares itself; every other parameter of
// one is an exposed control that exists only once its interface is installed.
bool isOwnSubPatchParam(std::string_view key) {
  return key == "patchFile" || key == "standalone" || key == "embeddedGraphJson";
}

template <class Int>
std::string decimal(Int value) {
  std::array<char, 24> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  (void)ec;  // 24 characters hold every 64-bit integer
  return std::string(buffer.data(), end);
}

// The refusal of an enumeration index that none of the parameter's options
// has: the patch cannot say which option it means (the engine would quietly
// take the nearest one), so it is refused as a change of the value through
// the C API is. Nothing for every other value, and for an enumeration without
// option labels, whose range is not known. `writtenKey` is the key as the
// document has it.
std::optional<std::string> enumIndexRefusal(const runtime::NodeDescriptor* descriptor, const std::string& key,
                                            const runtime::ParamValue& value, const std::string& writtenKey,
                                            const std::string& typeId) {
  const long long* index = std::get_if<long long>(&value);
  if (descriptor == nullptr || index == nullptr) return std::nullopt;
  const auto spec = std::find_if(descriptor->params.begin(), descriptor->params.end(),
                                 [&](const runtime::ParamSpec& p) { return p.key == key; });
  if (spec == descriptor->params.end() || spec->kind != runtime::ParamKind::Enum || spec->enumLabels.empty()) {
    return std::nullopt;
  }
  const auto count = static_cast<long long>(spec->enumLabels.size());
  if (*index >= 0 && *index < count) return std::nullopt;
  return "enum index " + decimal(*index) + " of parameter '" + writtenKey + "' on node '" + typeId +
         "' is out of range [0, " + decimal(count - 1) + "]";
}

// An integer of 0 or more ("-0" included), readable as std::uint64_t.
bool isNonNegativeInteger(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// A port index as a document writes it (an integer); nothing for one outside
// the unsigned 32-bit range, which no node has as a port.
std::optional<std::uint32_t> portIndex(const json& value) {
  if (!isNonNegativeInteger(value)) return std::nullopt;
  const auto port = value.get<std::uint64_t>();
  if (port > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(port);
}

bool pathExists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Relative "file" paths of file-reading nodes are taken against the patch's own
// folder first, so one patch reads the same files wherever the host was started;
// a path found there is replaced by the joined path, any other stays as written
// (and is then taken against the working directory by the node).
void rebaseRelativeFilePaths(json& root, const std::string& baseDir) {
  const auto graph = root.find("graph");
  if (graph == root.end() || !graph->is_object()) return;
  const auto nodes = graph->find("nodes");
  if (nodes == graph->end() || !nodes->is_array()) return;
  for (json& entry : *nodes) {
    if (!entry.is_object()) continue;
    const auto type = entry.find("type");
    if (type == entry.end() || !type->is_string()) continue;
    const auto& typeId = type->get_ref<const std::string&>();
    if (std::find(kFileNodeTypes.begin(), kFileNodeTypes.end(), typeId) == kFileNodeTypes.end()) continue;
    const auto params = entry.find("params");
    if (params == entry.end() || !params->is_object()) continue;
    const auto file = params->find("file");
    if (file == params->end() || !file->is_object()) continue;
    const auto v = file->find("v");
    if (v == file->end() || !v->is_string() || v->get_ref<const std::string&>().empty()) continue;

    const std::filesystem::path path(v->get_ref<const std::string&>());
    if (path.has_root_directory()) continue;
    const std::filesystem::path candidate = (std::filesystem::path(baseDir) / path).lexically_normal();
    if (pathExists(candidate)) *v = candidate.string();
  }
}

void readText(const json& object, const char* key, std::string& field) {
  const auto it = object.find(key);
  if (it != object.end() && it->is_string()) field = it->get<std::string>();
}

void readPatchMetadata(const json& object, PatchMetadata& metadata) {
  readText(object, "name", metadata.name);
  readText(object, "author", metadata.author);
  readText(object, "description", metadata.description);
  readText(object, "exampleFor", metadata.exampleFor);
  const auto i18n = object.find("i18n");
  if (i18n == object.end() || !i18n->is_object()) return;
  for (const auto& language : i18n->items()) {
    if (!language.value().is_object()) continue;
    PatchLocalizedText text;
    readText(language.value(), "name", text.name);
    readText(language.value(), "description", text.description);
    metadata.i18n[language.key()] = std::move(text);
  }
}

// The value a typed parameter entry holds; nothing when "v" does not have the
// shape "t" asks for or "t" is unknown.
std::optional<runtime::ParamValue> convertParamValue(const std::string& t, const json& v) {
  if (t == "float") {
    if (!v.is_number()) return std::nullopt;
    return runtime::ParamValue(v.get<double>());
  }
  if (t == "int") {
    if (!v.is_number_integer()) return std::nullopt;
    // Integers past the signed 64-bit range would wrap to negative values.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(
                                                              std::numeric_limits<long long>::max())) {
      return std::nullopt;
    }
    return runtime::ParamValue(v.get<long long>());
  }
  if (t == "bool") {
    if (!v.is_boolean()) return std::nullopt;
    return runtime::ParamValue(v.get<bool>());
  }
  if (t == "color") {
    if (!v.is_array() || v.size() != 4) return std::nullopt;
    for (const json& c : v) {
      if (!c.is_number()) return std::nullopt;
    }
    return runtime::ParamValue(core::Color{static_cast<float>(v[0].get<double>()),
                                           static_cast<float>(v[1].get<double>()),
                                           static_cast<float>(v[2].get<double>()),
                                           static_cast<float>(v[3].get<double>())});
  }
  if (t == "string") {
    if (!v.is_string()) return std::nullopt;
    return runtime::ParamValue(v.get<std::string>());
  }
  if (t == "curve") {
    if (!v.is_array()) return std::nullopt;
    std::vector<core::CurvePoint> points;
    points.reserve(v.size());
    for (const json& point : v) {
      if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number()) {
        return std::nullopt;
      }
      points.push_back({static_cast<float>(point[0].get<double>()), static_cast<float>(point[1].get<double>())});
    }
    return runtime::ParamValue(core::Curve(std::move(points)));
  }
  return std::nullopt;
}

// One load: the document's steps in order. Each step returns false after
// setting the result's error; later steps then do not run.
class PatchLoader {
 public:
  PatchLoader(const runtime::NodeRegistry& nodes, const core::TypeRegistry& types,
              const PatchLoadOptions& options, SubPatchInterfaceBuilder buildInterface, ParsedPatch& result)
      : nodes_(nodes), types_(types), options_(options), buildInterface_(buildInterface), result_(result) {}

  bool load(std::string_view text) {
    json root;
    if (!parseDocument(text, root)) return false;
    if (options_.rebaseFilePaths && !options_.baseDir.empty() && root.is_object()) {
      rebaseRelativeFilePaths(root, options_.baseDir);
    }
    if (!checkHeader(root)) return false;
    readDescriptiveBlocks(root);
    if (!readDependencies(root)) return false;

    const auto graphSection = root.find("graph");
    if (graphSection == root.end() || !graphSection->is_object()) {
      return fail("missing or invalid 'graph' section");
    }
    const auto nodeList = graphSection->find("nodes");
    const auto connectionList = graphSection->find("connections");
    if (nodeList == graphSection->end() || !nodeList->is_array() || connectionList == graphSection->end() ||
        !connectionList->is_array()) {
      return fail("malformed 'graph' section (missing nodes/connections array)");
    }

    auto graph = std::make_unique<Graph>(nodes_, types_);
    migration_.graph = graph.get();
    for (const json& entry : *nodeList) {
      if (!addNode(*graph, entry)) return false;
    }
    for (const json& entry : *connectionList) {
      if (!connect(*graph, entry)) return false;
    }
    addMigrationSummaries();
    result_.graph = std::move(graph);
    return true;
  }

 private:
  bool fail(std::string message) {
    result_.error = std::move(message);
    return false;
  }

  bool parseDocument(std::string_view text, json& root) {
    // Writing a value back out as text recurses once per nesting level, so a
    // hostile document nested a million levels deep would overflow the stack.
    struct TooDeep {};
    const json::parser_callback_t limitNesting = [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxNesting) throw TooDeep{};
      return true;
    };
    try {
      // Strict: comments are refused and only whitespace may follow the value.
      // The parser's callback costs time linear in the length of the array
      // around every object it ends, so large patches are parsed without it
      // when their nesting cannot reach the limit.
      root = mayNestTooDeep(text) ? json::parse(text.data(), text.data() + text.size(), limitNesting, true, false)
                                  : json::parse(text.data(), text.data() + text.size(), nullptr, true, false);
    } catch (const json::parse_error& e) {
      // The parser's own text quotes the bytes it read last: only the position.
      result_.syntaxError = positionOf(text, e.byte);
      return fail(std::string(kMalformedJsonPrefix) +
                  core::localizedMessage("Syntaxfehler (", "syntax error (") + jsonPositionText(*result_.syntaxError) +
                  ")");
    } catch (const json::exception&) {
      // A number too large for a double, which the parser refuses as well.
      return fail(std::string(kMalformedJsonPrefix) +
                  core::localizedMessage("Zahl außerhalb des Zahlenbereichs", "number out of range"));
    } catch (const TooDeep&) {
      return fail(std::string(kMalformedJsonPrefix) + "nesting deeper than " + decimal(kMaxNesting) + " levels");
    }
    return true;
  }

  bool checkHeader(const json& root) {
    if (!root.is_object()) return fail("not a velto-patch file (missing or wrong 'format' tag)");
    const auto format = root.find("format");
    if (format == root.end() || !format->is_string() || format->get_ref<const std::string&>() != kFormatTag) {
      return fail("not a velto-patch file (missing or wrong 'format' tag)");
    }
    const auto version = root.find("formatVersion");
    if (version == root.end() || !version->is_number_integer()) {
      return fail("missing or invalid 'formatVersion'");
    }
    // Read at full width: a revision such as 2^32 + 1 must not pass as 1.
    // Zero and negative revisions load.
    std::string tooNew;
    if (version->is_number_unsigned()) {
      const auto v = version->get<std::uint64_t>();
      if (v > kNewestFormatVersion) tooNew = decimal(v);
    } else if (version->get<std::int64_t>() > static_cast<std::int64_t>(kNewestFormatVersion)) {
      tooNew = decimal(version->get<std::int64_t>());
    }
    if (!tooNew.empty()) {
      return fail("unsupported formatVersion " + tooNew + " (this build supports up to " +
                  decimal(kNewestFormatVersion) + ")");
    }
    return true;
  }

  void readDescriptiveBlocks(const json& root) {
    const auto metadata = root.find("metadata");
    if (metadata != root.end() && metadata->is_object()) readPatchMetadata(*metadata, result_.metadata);
    const auto editor = root.find("editor");
    if (editor != root.end() && !editor->is_null()) result_.editorJson = editor->dump();
    const auto ui = root.find("ui");
    if (ui != root.end() && !ui->is_null()) result_.uiJson = ui->dump();
  }

  bool readDependencies(const json& root) {
    const auto dependencies = root.find("dependencies");
    if (dependencies == root.end() || !dependencies->is_array()) {
      return fail("missing or invalid 'dependencies'");
    }
    for (const json& entry : *dependencies) {
      if (!entry.is_object()) return fail("malformed dependency entry");
      const auto typeId = entry.find("typeId");
      const auto versionText = entry.find("version");
      if (typeId == entry.end() || !typeId->is_string() || versionText == entry.end() || !versionText->is_string()) {
        return fail("malformed dependency entry");
      }
      const auto& type = typeId->get_ref<const std::string&>();
      const auto version = parseDependencyVersion(versionText->get_ref<const std::string&>());
      if (!version) return fail("malformed dependency version for '" + type + "'");
      migration_.dependencyVersions.insert_or_assign(type, *version);

      const PatchDependency record{type, version->major, version->minor, version->patch};
      const runtime::NodeDescriptor* registered = nodes_.find(type);
      if (!registered) {
        result_.missingTypes.push_back(record);
      } else if (!(registered->version == *version)) {
        result_.versionMismatches.push_back(record);
      }
    }
    if (!result_.missingTypes.empty()) return fail("unknown node type(s) referenced in patch");
    return true;
  }

  bool addNode(Graph& graph, const json& entry) {
    if (!entry.is_object()) return fail("malformed node entry");
    const auto id = entry.find("id");
    const auto type = entry.find("type");
    if (id == entry.end() || !isNonNegativeInteger(*id) || type == entry.end() || !type->is_string()) {
      return fail("malformed node entry");
    }
    const auto documentId = id->get<std::uint64_t>();
    const auto& typeId = type->get_ref<const std::string&>();
    if (result_.nodeIdMap.contains(documentId)) {
      return fail("duplicate node id " + decimal(documentId) + " in patch file");
    }
    const std::uint64_t node = graph.addNode(typeId);
    if (node == 0) {
      const bool listed = std::any_of(result_.missingTypes.begin(), result_.missingTypes.end(),
                                      [&](const PatchDependency& d) { return d.typeId == typeId; });
      if (!listed) result_.missingTypes.push_back({typeId, 0, 0, 0});
      return fail("unknown node type '" + typeId + "' while building graph");
    }
    result_.nodeIdMap[documentId] = node;
    migration_.nodeTypes[node] = typeId;

    const bool subPatch = typeId == kSubPatchType;
    std::vector<std::pair<std::string, runtime::ParamValue>> exposedControls;
    const auto params = entry.find("params");
    if (params != entry.end() && params->is_object()) {
      // The object's members come in ascending byte order of their keys.
      for (const auto& member : params->items()) {
        const std::string& key = member.key();
        const json& param = member.value();
        const auto t = param.is_object() ? param.find("t") : param.end();
        const auto v = param.is_object() ? param.find("v") : param.end();
        if (!param.is_object() || t == param.end() || !t->is_string() || v == param.end()) {
          return fail("malformed parameter '" + key + "' on node '" + typeId + "'");
        }
        auto value = convertParamValue(t->get_ref<const std::string&>(), *v);
        if (!value) return fail("invalid value/type for parameter '" + key + "' on node '" + typeId + "'");
        if (subPatch && !isOwnSubPatchParam(key)) {
          exposedControls.emplace_back(key, std::move(*value));
          continue;
        }
        const std::string migratedKey = migrateParamKey(typeId, key);
        if (const auto saved = migration_.dependencyVersions.find(typeId);
            saved != migration_.dependencyVersions.end()) {
          *value = migrateParamValue(typeId, saved->second, migratedKey, *value);
        }
        if (std::optional<std::string> refusal =
                enumIndexRefusal(graph.nodeDescriptor(node), migratedKey, *value, key, typeId)) {
          return fail(std::move(*refusal));
        }
        // Values outside the parameter's bounds are stored as written; the
        // engine clamps them when it evaluates.
        if (!graph.setParam(node, migratedKey, *value)) {
          return fail("parameter '" + key + "' does not exist on node '" + typeId + "' or has the wrong declared type");
        }
      }
    }

    if (subPatch) {
      subPatchNodes_.insert(node);
      installSubPatchInterface(graph, node, documentId);
      // A control the installed interface does not declare is dropped.
      for (const auto& [key, value] : exposedControls) {
        std::optional<std::string> refusal = enumIndexRefusal(graph.nodeDescriptor(node), key, value, key, typeId);
        if (refusal) return fail(std::move(*refusal));
        graph.setParam(node, key, value);
      }
    }
    return true;
  }

  void installSubPatchInterface(Graph& graph, std::uint64_t node, std::uint64_t documentId) {
    const SubPatchReference reference =
        readSubPatchReference([&](std::string_view key) { return graph.param(node, key); });
    const std::string& patchFile = reference.patchFile;
    const std::string dropped = "; connections to/from node " + decimal(documentId) + " were dropped";

    std::optional<std::string> subPatchText;
    std::string folder;
    if (reference.usesEmbeddedText()) {
      subPatchText = reference.embeddedGraphJson;
      folder = options_.baseDir;
    } else if (options_.resolver) {
      if (const std::optional<std::string> refusal = core::nulByteRefusal(patchFile)) {
        result_.warnings.push_back("sub-patch could not be resolved (" + *refusal + ")" + dropped);
        return;
      }
      subPatchText = options_.resolver->resolve(patchFile, options_.baseDir);
      if (!subPatchText) {
        result_.warnings.push_back("sub-patch '" + patchFile + "' could not be resolved (file not found)" + dropped);
        return;
      }
      folder = subPatchBaseFolder(options_.baseDir, patchFile);
    } else {
      return;
    }

    SubPatchInterface interface = buildInterface_(*subPatchText, nodes_, types_, options_.resolver, folder);
    if (interface.descriptor) {
      graph.setNodeDescriptor(node, std::move(*interface.descriptor));
    } else {
      result_.warnings.push_back("sub-patch '" + patchFile + "' could not be resolved (" + interface.error + ")" +
                                 dropped);
    }
  }

  bool connect(Graph& graph, const json& entry) {
    const auto isPair = [&](const char* key) {
      const auto it = entry.find(key);
      return it != entry.end() && it->is_array() && it->size() == 2;
    };
    if (!entry.is_object() || !isPair("src") || !isPair("dst")) return fail("malformed connection entry");
    const json& src = entry["src"];
    const json& dst = entry["dst"];
    if (!isNonNegativeInteger(src[0]) || !src[1].is_number_integer() || !isNonNegativeInteger(dst[0]) ||
        !dst[1].is_number_integer()) {
      return fail("malformed connection entry (non-numeric fields)");
    }
    const auto graphId = [&](const json& documentId) -> std::uint64_t {
      const auto it = result_.nodeIdMap.find(documentId.get<std::uint64_t>());
      return it == result_.nodeIdMap.end() ? 0 : it->second;
    };
    Connection c;
    c.srcNode = graphId(src[0]);
    c.dstNode = graphId(dst[0]);

    int code = 0;
    const auto srcPort = portIndex(src[1]);
    const auto dstPort = portIndex(dst[1]);
    if (!srcPort || !dstPort) {
      // Ports are read at full width: 2^32 must not connect port 0, nor -1 the last.
      code = c.srcNode == 0 || c.dstNode == 0 ? static_cast<int>(ConnectResult::UnknownNode)
                                              : static_cast<int>(ConnectResult::BadPort);
    } else {
      c.srcPort = c.srcNode != 0 ? migrateConnectionPort(migration_, c.srcNode, *srcPort, PortDirection::Output)
                                 : *srcPort;
      c.dstPort = c.dstNode != 0 ? migrateConnectionPort(migration_, c.dstNode, *dstPort, PortDirection::Input)
                                 : *dstPort;
      code = graph.connect(c);
    }
    if (code == 0) return true;

    const std::string reason = connectResultText(code);
    if (!subPatchNodes_.contains(c.srcNode) && !subPatchNodes_.contains(c.dstNode)) {
      return fail("invalid connection (" + reason + ")");
    }
    result_.warnings.push_back("dropped connection (" + reason + ") touching an unresolved sub-patch node");
    return true;
  }

  void addMigrationSummaries() {
    for (const auto& [typeId, count] : migration_.changedConnections) {
      const auto saved = migration_.dependencyVersions.find(typeId);
      const runtime::NodeDescriptor* registered = nodes_.find(typeId);
      result_.warnings.push_back(
          "migriert: " + typeId + " " + (saved != migration_.dependencyVersions.end() ? formatVersion(saved->second) : "?") +
          "->" + (registered ? formatVersion(registered->version) : "?") + ", " + decimal(count) + " Verbindung" +
          (count == 1 ? "" : "en"));
    }
  }

  const runtime::NodeRegistry& nodes_;
  const core::TypeRegistry& types_;
  const PatchLoadOptions& options_;
  SubPatchInterfaceBuilder buildInterface_;
  ParsedPatch& result_;
  PatchMigrationContext migration_;
  std::unordered_set<std::uint64_t> subPatchNodes_;
};

}  // namespace

std::string jsonPositionText(const JsonPosition& position) {
  return core::localizedMessage("Zeile ", "line ") + decimal(position.line) +
         core::localizedMessage(", Spalte ", ", column ") + decimal(position.column) +
         core::localizedMessage(", Byte ", ", byte ") + decimal(position.byte);
}

ParsedPatch parsePatch(std::string_view text, const runtime::NodeRegistry& nodes, const core::TypeRegistry& types,
                       const PatchLoadOptions& options) {
  return parsePatch(text, nodes, types, options, nullptr);
}

ParsedPatch parsePatch(std::string_view text, const runtime::NodeRegistry& nodes, const core::TypeRegistry& types,
                       const PatchLoadOptions& options, SubPatchInterfaceBuilder buildInterface) {
  ParsedPatch result;
  // One session for the whole load, so a patch referenced by several sub-patch
  // nodes, side by side or further down, is read and loaded once.
  std::optional<SubPatchSession> session;
  PatchLoadOptions effective = options;
  if (options.resolver && !SubPatchSession::sessionResolver(options.resolver)) {
    session.emplace(options.resolver, nodes, types);
    effective.resolver = &session->resolver();
  }
  const SubPatchInterfaceBuilder defaultBuild = &buildSubPatchInterface;
  PatchLoader loader(nodes, types, effective, buildInterface ? buildInterface : defaultBuild, result);
  result.ok = loader.load(text);
  if (!result.ok) result.graph.reset();
  return result;
}

std::string connectResultText(int result) {
  switch (static_cast<ConnectResult>(result)) {
    case ConnectResult::UnknownNode:
      return "unknown node id";
    case ConnectResult::BadPort:
      return "port index out of range";
    case ConnectResult::Incompatible:
      return "incompatible port types";
    case ConnectResult::DestinationTaken:
      return "input already connected";
    case ConnectResult::Cycle:
      return "would create a cycle";
    case ConnectResult::SelfConnection:
      return "self connection";
    case ConnectResult::Connected:
      break;
  }
  return "unknown error";
}

}  // namespace velto::engine
