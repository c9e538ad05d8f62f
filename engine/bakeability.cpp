#include "engine/bakeability.h"

#include <algorithm>
#include <unordered_set>

#include "core/messages.h"
#include "engine/eval_node.h"
#include "engine/graph.h"
#include "engine/graph_snapshot.h"
#include "runtime/node.h"

namespace velto::engine {

namespace {

using runtime::NodeFlags;

// „display name“: reason — the type id stands in for an empty display name.
std::string nodeMessage(runtime::NodeDescriptor const& d, std::string_view german,
                        std::string_view english) {
  std::string const& name = d.displayName.empty() ? d.typeId : d.displayName;
  return "\xE2\x80\x9E" + name + "\xE2\x80\x9C: " + core::localizedMessage(german, english);
}

BakeAnalysis refused(std::string message) {
  BakeAnalysis a;
  a.message = std::move(message);
  return a;
}

// The reason a node on the path cannot be baked, or empty when its flags allow it.
std::string flagReason(runtime::NodeDescriptor const& d) {
  if ((d.flags & NodeFlags::SideEffect) != 0) {
    return nodeMessage(d, "schreibt oder sendet etwas und ist nicht backbar",
                       "writes or sends something and cannot be baked");
  }
  if ((d.flags & NodeFlags::UsesNetwork) != 0) {
    return nodeMessage(d, "greift aufs Netzwerk zu und ist nicht backbar",
                       "uses the network and cannot be baked");
  }
  if ((d.flags & (NodeFlags::ReadsHostData | NodeFlags::DependsOnOutsideState)) != 0) {
    return nodeMessage(
        d, "hängt von Daten außerhalb des Graphen ab (z. B. Host-Maske) und ist nicht backbar",
        "depends on data outside the graph (e.g. host mask) and cannot be baked");
  }
  return {};
}

// The reason a node with a connected image input is not a point operation, or
// empty when it is one.
std::string pointOperationReason(SnapshotNode const& record, core::TypeId imageType) {
  runtime::NodeDescriptor const& d = *record.descriptor;
  if ((d.flags & NodeFlags::NeedsWholeImage) != 0) {
    return nodeMessage(d, "braucht das ganze Bild (Analyse, Position oder Größe) und ist nicht backbar",
                       "needs the whole image (analysis, position or size) and cannot be baked");
  }
  std::vector<runtime::ParamValue> const params = clampedParamValues(d, record.params);
  runtime::ParamView const view{&d, &params, 1.0f};
  std::optional<int> const margin = record.node ? record.node->margin(view) : std::nullopt;
  if (!margin || *margin != 0) {
    return nodeMessage(
        d, "verarbeitet Nachbarpixel oder ist nicht als Punktoperation bekannt und ist nicht backbar",
        "processes neighboring pixels or is not known as a point operation and cannot be baked");
  }
  for (runtime::PortSpec const& out : d.outputs) {
    if (out.type != imageType) {
      return nodeMessage(d, "wertet das Bild aus (Messwert statt Bild) und ist nicht backbar",
                         "analyzes the image (measurement instead of image) and cannot be baked");
    }
  }
  return {};
}

}  // namespace

std::optional<OutputImageSource> findOutputImageSource(Graph const& graph, core::TypeId imageType) {
  std::vector<std::uint64_t> const ids = graph.nodeIds();
  std::vector<Connection> const connections = graph.connections();
  for (std::uint64_t id : ids) {
    runtime::NodeDescriptor const* d = graph.nodeDescriptor(id);
    if (d == nullptr || (d->flags & NodeFlags::SideEffect) == 0) continue;
    auto const input = std::find_if(d->inputs.begin(), d->inputs.end(),
                                    [&](runtime::PortSpec const& p) { return p.type == imageType; });
    if (input == d->inputs.end()) continue;
    auto const port = static_cast<std::uint32_t>(input - d->inputs.begin());
    for (Connection const& c : connections) {
      if (c.dstNode == id && c.dstPort == port) return OutputImageSource{c.srcNode, c.srcPort, id};
    }
  }
  std::unordered_set<std::uint64_t> feeding;
  for (Connection const& c : connections) feeding.insert(c.srcNode);
  for (std::uint64_t id : ids) {
    runtime::NodeDescriptor const* d = graph.nodeDescriptor(id);
    if (d == nullptr || d->typeId == "velto.io.hostmaskout") continue;
    auto const output = std::find_if(d->outputs.begin(), d->outputs.end(),
                                     [&](runtime::PortSpec const& p) { return p.type == imageType; });
    if (output == d->outputs.end()) continue;
    if (feeding.count(id) != 0) continue;
    return OutputImageSource{id, static_cast<std::uint32_t>(output - d->outputs.begin()), 0};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> findNodeByType(Graph const& graph, std::string const& typeId) {
  for (std::uint64_t id : graph.nodeIds()) {
    runtime::NodeDescriptor const* d = graph.nodeDescriptor(id);
    if (d != nullptr && d->typeId == typeId) return id;
  }
  return std::nullopt;
}

BakeAnalysis analyzeBakeability(GraphSnapshot const& snapshot, std::uint64_t target,
                                core::TypeId imageType) {
  if (snapshot.findNode(target) == nullptr) {
    return refused(core::localizedMessage("Unbekannter Node", "Unknown node"));
  }
  std::vector<std::uint64_t> stack{target};
  std::unordered_set<std::uint64_t> visited;
  std::vector<std::uint64_t> sources;
  std::vector<std::uint64_t> processing;
  std::vector<Connection const*> feeding;  // per destination index of the current node

  while (!stack.empty()) {
    std::uint64_t const id = stack.back();
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    SnapshotNode const* record = snapshot.findNode(id);
    if (record == nullptr || !record->descriptor) {
      return refused(core::localizedMessage("Der Graph verweist auf einen fehlenden Node",
                                            "The graph references a missing node"));
    }
    runtime::NodeDescriptor const& d = *record->descriptor;
    if ((d.flags & NodeFlags::LutBake) != 0) continue;
    if (std::string reason = flagReason(d); !reason.empty()) return refused(std::move(reason));

    // The first connection into each input and parameter of this node.
    std::size_t const ports = d.inputs.size() + d.params.size();
    feeding.assign(ports, nullptr);
    for (Connection const* c : snapshot.connectionsInto(id)) {
      if (c->dstPort < ports && feeding[c->dstPort] == nullptr) feeding[c->dstPort] = c;
    }
    bool connectedImageInput = false;
    for (std::size_t i = 0; i < d.inputs.size(); ++i) {
      connectedImageInput |= d.inputs[i].type == imageType && feeding[i] != nullptr;
    }
    if (!connectedImageInput) {
      bool const producesImage =
          std::any_of(d.outputs.begin(), d.outputs.end(),
                      [&](runtime::PortSpec const& p) { return p.type == imageType; });
      if (producesImage) {
        sources.push_back(id);
        continue;
      }
    } else {
      if (std::string reason = pointOperationReason(*record, imageType); !reason.empty()) {
        return refused(std::move(reason));
      }
      processing.push_back(id);
    }
    for (Connection const* c : feeding) {
      if (c != nullptr) stack.push_back(c->srcNode);
    }
  }

  if (sources.empty()) {
    return refused(core::localizedMessage(
        "Der Graph hat keine Bildquelle (z. B. Bild laden), aus der ein Look entsteht",
        "The graph has no image source (e.g. Load Image) to build a look from"));
  }
  if (sources.size() > 1) {
    return refused(core::localizedMessage(
        "Der Graph hat mehr als eine Bildquelle und ist nicht backbar; eine LUT kann nur Farben "
        "eines Bildes umrechnen",
        "The graph has more than one image source and cannot be baked; a LUT can only convert "
        "the colors of one image"));
  }
  if (processing.empty()) {
    return refused(core::localizedMessage(
        "Vor dem Bake-Node liegt keine Bildverarbeitung, es gäbe nur eine Identitäts-LUT",
        "There is no image processing before the Bake node, the result would only be an "
        "identity LUT"));
  }
  BakeAnalysis a;
  a.bakeable = true;
  a.sourceNode = sources.front();
  std::sort(processing.begin(), processing.end());
  a.processingNodes = std::move(processing);
  a.processingCount = a.processingNodes.size();
  return a;
}

}  // namespace velto::engine
