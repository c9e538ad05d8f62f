#include "engine/subpatch_expansion.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "core/messages.h"
#include "core/paths.h"
#include "engine/patch_loader.h"
#include "engine/subpatch_error_node.h"
#include "engine/subpatch_interface.h"
#include "engine/subpatch_session.h"
#include "runtime/port_list.h"

namespace velto::engine {

namespace {

constexpr std::string_view kSubPatchType = "velto.struct.subpatch";
constexpr std::string_view kPatchInputType = "velto.struct.patchinput";
constexpr std::string_view kPatchOutputType = "velto.struct.patchoutput";

std::string decimal(std::size_t value) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;  // 24 characters hold every 64-bit integer
  return std::string(buffer, end);
}

std::string tooManyNodesMessage() {
  return core::localizedMessage("Sub-Patch-Expansion überschreitet " + decimal(kSubPatchNodeLimit) + " Nodes.",
                                "The sub-patch expansion exceeds " + decimal(kSubPatchNodeLimit) + " nodes.");
}

// One level: the loaded graph, or the graph of one expanded sub-patch.
class LevelExpander {
 public:
  LevelExpander(ExpansionContext& context, const Graph& graph, const ParamOverrides& overrides,
                const std::string& baseDir, const ExpansionBinding& binding, std::uint64_t enclosing)
      : context_(context),
        graph_(graph),
        overrides_(overrides),
        baseDir_(baseDir),
        binding_(binding),
        enclosing_(enclosing),
        connections_(graph.connections()) {}

  ExpansionLevel run() {
    const std::vector<std::uint64_t> nodes = graph_.nodeIds();
    for (const Connection& c : connections_) incoming_[c.dstNode].push_back(c);

    for (const std::uint64_t node : topologicalOrder(nodes)) visit(node);

    for (const Connection& c : connections_) {
      const auto destination = idMap_.find(c.dstNode);
      if (destination == idMap_.end()) continue;
      const auto source = resolveExpandedSource(c.srcNode, static_cast<std::int32_t>(c.srcPort));
      // A refusal is dropped: the loaded graph accepted the same connection.
      if (source) context_.flat.connect({source->nodeId, source->port, destination->second, c.dstPort});
    }

    if (binding_.kind == ExpansionBinding::Kind::Implicit && binding_.hasOutput) {
      const auto source = resolveExpandedSource(binding_.sourceNode, static_cast<std::int32_t>(binding_.sourcePort));
      if (source) level_.outputs.insert_or_assign("image", *source);
    }

    for (const std::uint64_t node : nodes) {
      if (const auto copy = idMap_.find(node); copy != idMap_.end()) {
        level_.nodeMap[node] = {copy->second};
        continue;
      }
      const auto expanded = expanded_.find(node);
      if (expanded == expanded_.end()) continue;
      level_.nodeMap[node] = expanded->second.created;
      if (!expanded->second.paramRoutes.empty()) level_.paramRoutes[node] = expanded->second.paramRoutes;
      std::vector<OutputRoute>& routes = level_.outputRoutes[node];
      for (std::size_t i = 0; i < expanded->second.outputNames.size(); ++i) {
        routes.push_back(resolveExpandedSource(node, static_cast<std::int32_t>(i)).value_or(OutputRoute{}));
      }
    }
    return std::move(level_);
  }

 private:
  // What an expanded sub-patch node of this level turned into.
  struct ExpandedNode {
    std::unordered_map<std::string, OutputRoute> outputs;
    std::vector<std::string> outputNames;  // in port order
    std::vector<std::uint64_t> created;
    std::vector<ParamRoute> paramRoutes;
  };

  std::optional<runtime::ParamValue> paramOf(std::uint64_t node, std::string_view key) const {
    if (const auto values = overrides_.find(node); values != overrides_.end()) {
      if (const auto value = values->second.find(std::string(key)); value != values->second.end()) {
        return value->second;
      }
    }
    return graph_.param(node, key);
  }

  std::string textParam(std::uint64_t node, std::string_view key) const {
    const auto value = paramOf(node, key);
    const std::string* text = value ? std::get_if<std::string>(&*value) : nullptr;
    return text ? *text : std::string();
  }

  // Kahn's method with the smallest ready id first.
  std::vector<std::uint64_t> topologicalOrder(const std::vector<std::uint64_t>& nodes) const {
    std::unordered_map<std::uint64_t, std::size_t> inDegree;
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> outgoing;
    for (const std::uint64_t node : nodes) inDegree[node] = 0;
    for (const Connection& c : connections_) {
      ++inDegree[c.dstNode];
      outgoing[c.srcNode].push_back(c.dstNode);
    }
    std::set<std::uint64_t> ready;
    for (const std::uint64_t node : nodes) {
      if (inDegree[node] == 0) ready.insert(node);
    }
    std::vector<std::uint64_t> order;
    order.reserve(nodes.size());
    while (!ready.empty()) {
      const std::uint64_t node = *ready.begin();
      ready.erase(ready.begin());
      order.push_back(node);
      if (const auto out = outgoing.find(node); out != outgoing.end()) {
        for (const std::uint64_t destination : out->second) {
          if (--inDegree[destination] == 0) ready.insert(destination);
        }
      }
    }
    return order;
  }

  void visit(std::uint64_t node) {
    if (binding_.kind == ExpansionBinding::Kind::Implicit) {
      // The writing node that consumed the block's image is dropped: an
      // implicit block writes nothing.
      if (node == binding_.outputNode) return;
      if (const auto bound = binding_.fileInputs.find(node); bound != binding_.fileInputs.end()) {
        redirects_[node] = bound->second;
        return;
      }
    }
    const std::string& typeId = graph_.nodeDescriptor(node)->typeId;
    if (typeId == kSubPatchType) {
      expandSubPatchNode(node);
      return;
    }
    if (binding_.kind == ExpansionBinding::Kind::Ports && typeId == kPatchInputType) {
      const std::string name = textParam(node, "name");
      if (const auto bound = binding_.ports.find(name); bound != binding_.ports.end()) {
        redirects_[node] = bound->second;
        return;
      }
      // Runs as when its patch is opened alone: the user's result would get its
      // test image or the grey placeholder without a word.
      copyNode(node);
      context_.report.warnings.push_back(
          {enclosing_, std::string(kSubPatchUnboundInputCode),
           core::localizedMessage(
               "Sub-Patch-Eingang '" + name +
                   "' ist nicht verbunden; der Sub-Patch rechnet mit seinem Testbild oder einem grauen Ersatzbild.",
               "Sub-patch input '" + name +
                   "' is not connected; the sub-patch computes with its test image or a grey placeholder.")});
      return;
    }
    if (binding_.kind == ExpansionBinding::Kind::Ports && typeId == kPatchOutputType) {
      if (const auto in = incoming_.find(node); in != incoming_.end()) {
        const auto first = std::find_if(in->second.begin(), in->second.end(),
                                        [](const Connection& c) { return c.dstPort == 0; });
        if (first != in->second.end()) {
          const auto source = resolveExpandedSource(first->srcNode, static_cast<std::int32_t>(first->srcPort));
          if (source) level_.outputs.insert_or_assign(textParam(node, "name"), *source);
        }
      }
      return;
    }
    copyNode(node);
  }

  void copyNode(std::uint64_t node) {
    const runtime::NodeDescriptor* descriptor = graph_.nodeDescriptor(node);
    const std::uint64_t copy = context_.flat.addNode(descriptor->typeId);
    if (copy == 0) return;
    for (const runtime::ParamSpec& param : descriptor->params) {
      if (const auto value = paramOf(node, param.key)) context_.flat.setParam(copy, param.key, *value);
    }
    idMap_[node] = copy;
    level_.created.push_back(copy);
  }

  void fail(std::uint64_t node, std::string_view code, const std::string& message) {
    makeSubPatchErrorNode(context_, graph_, node, std::string(code), message, enclosing_, idMap_, level_.created);
  }

  // The exposed controls of sub-patch node `node` as values of the inner
  // graph's nodes. Sets `changesPorts` when one of them is a port-list text.
  ParamOverrides innerOverrides(std::uint64_t node, const ParsedPatch& inner, bool& changesPorts) const {
    ParamOverrides overrides;
    changesPorts = false;
    for (const runtime::ParamSpec& record : graph_.nodeDescriptor(node)->params) {
      const auto exposed = parseExposedParamKey(record.key);
      if (!exposed) continue;
      const auto target = inner.nodeIdMap.find(exposed->nodeId);
      if (target == inner.nodeIdMap.end()) continue;
      const auto value = paramOf(node, record.key);
      if (!value) continue;
      // Only what the inner node would accept as that parameter's value.
      const runtime::NodeDescriptor* descriptor = inner.graph->nodeDescriptor(target->second);
      const auto spec = std::find_if(descriptor->params.begin(), descriptor->params.end(),
                                     [&](const runtime::ParamSpec& p) { return p.key == exposed->param; });
      if (spec == descriptor->params.end() || !runtime::paramValueFitsKind(spec->kind, *value)) continue;
      if (runtime::findPortListSpec(*descriptor, exposed->param)) changesPorts = true;
      overrides[target->second].insert_or_assign(exposed->param, *value);
    }
    return overrides;
  }

  void expandSubPatchNode(std::uint64_t node) {
    // Checked before anything is read or loaded, so a patch that fans out
    // wider than the limit fails fast instead of flattening for hours.
    if (context_.nodesTaken >= kSubPatchNodeLimit) return fail(node, kSubPatchTooManyNodesCode, tooManyNodesMessage());
    if (context_.stack.size() >= kSubPatchNestingLimit) {
      return fail(node, kSubPatchDepthCode,
                  "Sub-Patch-Verschachtelung überschreitet die Tiefe " + decimal(kSubPatchNestingLimit) + ".");
    }

    const SubPatchReference reference =
        readSubPatchReference([&](std::string_view key) { return paramOf(node, key); });
    if (!reference.usesEmbeddedText()) {
      if (const std::optional<std::string> refusal = core::nulByteRefusal(reference.patchFile)) {
        return fail(node, kSubPatchMissingFileCode, *refusal);
      }
    }
    const auto source = context_.session.source(reference, baseDir_);
    if (!source) {
      return fail(node, kSubPatchMissingFileCode, "Sub-Patch-Datei nicht gefunden: '" + reference.patchFile + "'.");
    }
    const std::string& text = source->text;
    const std::string& folder = source->folder;

    const std::uint64_t hash = subPatchTextHash(text);
    if (std::find(context_.stack.begin(), context_.stack.end(), hash) != context_.stack.end()) {
      return fail(node, kSubPatchCycleCode, "Zyklische Sub-Patch-Referenz erkannt.");
    }

    std::shared_ptr<const ParsedPatch> inner = context_.session.load(text, folder, context_.stack);
    if (!inner) return fail(node, kSubPatchTooManyNodesCode, tooManyNodesMessage());
    if (inner->syntaxError) {
      const std::string where = jsonPositionText(*inner->syntaxError);
      return fail(node, kSubPatchParseErrorCode,
                  reference.usesEmbeddedText()
                      ? core::localizedMessage("Der eingebettete Sub-Patch ist kein gültiges JSON (",
                                               "The embedded sub-patch is not valid JSON (") +
                            where + ")."
                      : core::localizedMessage("Sub-Patch-Datei '", "The sub-patch file '") + reference.patchFile +
                            core::localizedMessage("' ist kein gültiges JSON (", "' is not valid JSON (") + where +
                            ").");
    }
    if (!inner->ok) {
      return fail(node, kSubPatchParseErrorCode,
                  core::localizedMessage("Sub-Patch konnte nicht geladen werden: ",
                                         "The sub-patch could not be loaded: ") +
                      inner->error);
    }
    const std::size_t innerNodes = inner->graph->nodeIds().size();
    if (context_.nodesTaken + innerNodes > kSubPatchNodeLimit) {
      return fail(node, kSubPatchTooManyNodesCode, tooManyNodesMessage());
    }
    std::string error;
    const auto ports = collectPatchPorts(*inner->graph, error);
    if (!ports) return fail(node, kSubPatchDuplicatePortCode, error);

    bool changesPorts = false;
    ParamOverrides overrides = innerOverrides(node, *inner, changesPorts);
    if (changesPorts) {
      // A port-list text rebuilds the inner node's ports and moves its
      // connections: that needs a graph of this node's own.
      const std::shared_ptr<ParsedPatch> own = context_.session.loadPrivate(text, folder, context_.stack);
      if (!own) return fail(node, kSubPatchTooManyNodesCode, tooManyNodesMessage());
      for (const auto& [target, values] : overrides) {
        for (const auto& [key, value] : values) own->graph->setParam(target, key, value);
      }
      overrides.clear();
      inner = own;
    }

    const NestingStackEntry nesting(context_.stack, hash);
    const runtime::NodeDescriptor* descriptor = graph_.nodeDescriptor(node);
    const auto in = incoming_.find(node);
    const std::vector<Connection> noConnections;
    const std::vector<Connection>& incoming = in != incoming_.end() ? in->second : noConnections;

    ExpansionBinding binding;
    ExpandedNode result;
    if (ports->inputs.empty() && ports->outputs.empty()) {
      std::string code;
      const auto implicit = buildImplicitInterface(*inner->graph, *inner, context_.types, code, error);
      if (!implicit) return fail(node, code, error);
      binding.kind = ExpansionBinding::Kind::Implicit;
      for (const Connection& c : incoming) {
        if (c.dstPort >= implicit->fileInputs.size()) continue;
        if (const auto source = resolveExpandedSource(c.srcNode, static_cast<std::int32_t>(c.srcPort))) {
          binding.fileInputs[implicit->fileInputs[c.dstPort]] = *source;
        }
      }
      binding.hasOutput = implicit->hasOutput;
      binding.sourceNode = implicit->sourceNode;
      binding.sourcePort = implicit->sourcePort;
      binding.outputNode = implicit->outputNode;
      if (implicit->hasOutput) result.outputNames.push_back("image");
    } else {
      binding.kind = ExpansionBinding::Kind::Ports;
      for (const Connection& c : incoming) {
        // Connections into the node's parameters are not carried over.
        if (c.dstPort >= descriptor->inputs.size()) continue;
        if (const auto source = resolveExpandedSource(c.srcNode, static_cast<std::int32_t>(c.srcPort))) {
          binding.ports[descriptor->inputs[c.dstPort].name] = *source;
        }
      }
      for (const PatchPort& port : ports->outputs) result.outputNames.push_back(port.name);
    }

    context_.nodesTaken += innerNodes;
    ExpansionLevel sub =
        expandSubPatchGraph(context_, *inner->graph, overrides, folder, binding, enclosing_ != 0 ? enclosing_ : node);

    for (const runtime::ParamSpec& record : descriptor->params) {
      const auto exposed = parseExposedParamKey(record.key);
      if (!exposed) continue;
      const auto target = inner->nodeIdMap.find(exposed->nodeId);
      if (target == inner->nodeIdMap.end()) continue;
      if (const auto routes = sub.paramRoutes.find(target->second); routes != sub.paramRoutes.end()) {
        const auto route = std::find_if(routes->second.begin(), routes->second.end(),
                                        [&](const ParamRoute& r) { return r.key == exposed->param; });
        if (route != routes->second.end()) result.paramRoutes.push_back({record.key, route->nodeId, route->param});
      } else if (const auto copies = sub.nodeMap.find(target->second);
                 copies != sub.nodeMap.end() && copies->second.size() == 1) {
        result.paramRoutes.push_back({record.key, copies->second.front(), exposed->param});
      }
    }
    result.outputs = std::move(sub.outputs);
    result.created = std::move(sub.created);
    level_.created.insert(level_.created.end(), result.created.begin(), result.created.end());
    expanded_[node] = std::move(result);
  }

  // Where output `port` of `node` of this level comes from in the flat graph.
  std::optional<OutputRoute> resolveExpandedSource(std::uint64_t node, std::int32_t port) const {
    if (const auto redirect = redirects_.find(node); redirect != redirects_.end()) return redirect->second;
    if (const auto expanded = expanded_.find(node); expanded != expanded_.end()) {
      const auto& names = expanded->second.outputNames;
      if (port < 0 || static_cast<std::size_t>(port) >= names.size()) return std::nullopt;
      const auto output = expanded->second.outputs.find(names[static_cast<std::size_t>(port)]);
      if (output == expanded->second.outputs.end()) return std::nullopt;
      return output->second;
    }
    if (const auto copy = idMap_.find(node); copy != idMap_.end()) {
      return OutputRoute{copy->second, static_cast<std::uint32_t>(port)};
    }
    return std::nullopt;
  }

  ExpansionContext& context_;
  const Graph& graph_;
  const ParamOverrides& overrides_;
  const std::string& baseDir_;
  const ExpansionBinding& binding_;
  const std::uint64_t enclosing_;
  const std::vector<Connection> connections_;
  std::unordered_map<std::uint64_t, std::vector<Connection>> incoming_;
  std::unordered_map<std::uint64_t, std::uint64_t> idMap_;
  std::unordered_map<std::uint64_t, OutputRoute> redirects_;
  std::unordered_map<std::uint64_t, ExpandedNode> expanded_;
  ExpansionLevel level_;
};

}  // namespace

bool isSubPatchOwnParam(std::string_view key) {
  return key == "patchFile" || key == "standalone" || key == "embeddedGraphJson";
}

std::optional<ExposedParamKey> parseExposedParamKey(std::string_view key) {
  if (isSubPatchOwnParam(key) || key.size() < 2 || key[0] != 'p') return std::nullopt;
  std::size_t dot = 1;
  while (dot < key.size() && key[dot] >= '0' && key[dot] <= '9') ++dot;
  if (dot == 1 || dot + 1 >= key.size() || key[dot] != '.') return std::nullopt;
  ExposedParamKey result;
  const auto [end, ec] = std::from_chars(key.data() + 1, key.data() + dot, result.nodeId);
  if (ec != std::errc() || end != key.data() + dot) return std::nullopt;
  result.param = std::string(key.substr(dot + 1));
  return result;
}

ExpansionLevel expandSubPatchGraph(ExpansionContext& context, const Graph& graph, const ParamOverrides& overrides,
                                   const std::string& baseDir, const ExpansionBinding& binding,
                                   std::uint64_t enclosing) {
  return LevelExpander(context, graph, overrides, baseDir, binding, enclosing).run();
}

std::unique_ptr<Graph> expandSubPatches(const Graph& loaded, const runtime::NodeRegistry& nodes,
                                        const core::TypeRegistry& types, const SubPatchResolver* resolver,
                                        const std::string& baseDir, SubPatchReport& report) {
  report = SubPatchReport{};
  auto flat = std::make_unique<Graph>(nodes, types);
  // A resolver handed out by a session shares that session's loads, so a
  // patch load and its expansion read every sub-patch once.
  std::optional<SubPatchSession> ownSession;
  const auto* shared = SubPatchSession::sessionResolver(resolver);
  if (!shared) ownSession.emplace(resolver, nodes, types);
  ExpansionContext context{*flat, nodes, types, shared ? shared->session() : *ownSession, report, {}, 0};
  ExpansionLevel level = expandSubPatchGraph(context, loaded, {}, baseDir, {}, 0);
  report.nodeMap = std::move(level.nodeMap);
  report.paramRoutes = std::move(level.paramRoutes);
  report.outputRoutes = std::move(level.outputRoutes);
  return flat;
}

}  // namespace velto::engine
