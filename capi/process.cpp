#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capi/context.h"
#include "capi/error_record.h"
#include "capi/host_pixels.h"
#include "capi/patch.h"
#include "capi/processing.h"
#include "core/input_file.h"
#include "engine/bakeability.h"
#include "engine/eval_node.h"
#include "engine/evaluator.h"
#include "engine/graph_snapshot.h"
#include "engine/job_system.h"
#include "nodes/io/decoded_image.h"
#include "nodes/io/export_recipes.h"
#include "platform/fresh_memory.h"

namespace velto::capi {
namespace {

constexpr char kFileInputType[] = "velto.io.fileinput";
constexpr char kPreviewType[] = "velto.view.preview";
constexpr std::string_view kAiTypePrefix = "velto.ai.";

// The run's private folder for export files: created on first use with
// mkdtemp (mode 0700, a fresh unpredictable name, never an existing folder),
// removed with everything in it when the run ends on any path.
class TempExportFolder {
 public:
  TempExportFolder() = default;
  ~TempExportFolder() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  TempExportFolder(TempExportFolder const&) = delete;
  TempExportFolder& operator=(TempExportFolder const&) = delete;

  bool exists() const noexcept { return !path_.empty(); }
  std::filesystem::path const& path() const noexcept { return path_; }

  bool create() {
    std::error_code ec;
    std::filesystem::path const base = std::filesystem::temp_directory_path(ec);
    if (ec) return false;
    std::string pattern = (base / "velto-export-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    path_ = pattern;
    return true;
  }

 private:
  std::filesystem::path path_;
};

bool usableImage(core::ImageBuffer const* image) {
  return image != nullptr && image->desc.width >= 1 && image->desc.height >= 1 && image->desc.channels >= 1 &&
         image->desc.channels <= 4 && !image->tiles.empty();
}

void onNodeProgress(velto_patch& patch, std::uint64_t node, engine::NodeEvalPhase phase) {
  std::lock_guard<std::mutex> lock(patch.statusMutex);
  runtime::NodeDescriptor const* desc = patch.graph->nodeDescriptor(node);
  if (phase == engine::NodeEvalPhase::Begin) {
    patch.runningNodeTypes[node] = desc != nullptr ? desc->typeId : std::string();
    patch.runningNodes.push_back(node);
  } else {
    patch.runningNodeTypes.erase(node);
    std::erase(patch.runningNodes, node);
    patch.nodesFinished += 1;
  }
  patch.progress = patch.nodesExpected != 0
                       ? std::min(static_cast<float>(patch.nodesFinished) / static_cast<float>(patch.nodesExpected),
                                  1.0f)
                       : -1.0f;
  if (patch.runningNodes.empty()) {
    patch.phase = VELTO_PHASE_COMPUTING;
    patch.nodeId = 0;
    patch.nodeName[0] = '\0';
    return;
  }
  patch.nodeId = patch.runningNodes.back();
  bool const preparingModel = std::any_of(patch.runningNodes.begin(), patch.runningNodes.end(), [&](std::uint64_t id) {
    auto type = patch.runningNodeTypes.find(id);
    return type != patch.runningNodeTypes.end() && type->second.starts_with(kAiTypePrefix);
  });
  patch.phase = preparingModel ? VELTO_PHASE_PREPARING_MODEL : VELTO_PHASE_COMPUTING;
  patch.nodeName[0] = '\0';
  if (runtime::NodeDescriptor const* shown = patch.graph->nodeDescriptor(patch.nodeId)) {
    storeNodeName(patch.nodeName, shown->displayName.empty() ? shown->typeId : shown->displayName);
  }
}

// A parameter of a requested export that a connection feeds and whose value
// the outputs list shows (the switch, the file output's format): the source
// the engine takes for it becomes a target of the run, so the value the node
// read is known afterwards.
struct ConnectedRead {
  std::uint64_t exportNode = 0;
  std::size_t param = 0;  // index among the node's parameters
  engine::Connection from;
};

std::vector<ConnectedRead> connectedReads(engine::GraphSnapshot const& snapshot, engine::Graph const& graph,
                                          std::vector<std::pair<std::uint64_t, std::string>> const& exportFiles) {
  std::vector<ConnectedRead> reads;
  for (auto const& [id, file] : exportFiles) {
    runtime::NodeDescriptor const* desc = graph.nodeDescriptor(id);
    if (desc == nullptr) continue;
    for (std::size_t k = 0; k < desc->params.size(); ++k) {
      if (desc->params[k].key != "enable" && desc->params[k].key != "format") continue;
      if (engine::Connection const* c = snapshot.firstConnectionInto(id, desc->inputs.size() + k)) {
        reads.push_back({id, k, *c});
      }
    }
  }
  return reads;
}

// The value a run gave at the output a connection starts from, converted to
// type `want` as the engine converts what arrives at a node; nothing where
// the run gave none there or it does not convert (the node reading it fails
// on it, which its error says).
std::optional<core::Value> valueAt(engine::EvalResult const& result, engine::Connection const& from,
                                   core::TypeId want, core::TypeRegistry& types) {
  auto const values = result.outputs.find(from.srcNode);
  if (values == result.outputs.end() || from.srcPort >= values->second.size()) return std::nullopt;
  core::Value value = values->second[from.srcPort];
  if (value.type.id != want) {
    core::ValueConverter const* convert = types.findConverter(value.type.id, want);
    if (convert == nullptr || !*convert) return std::nullopt;
    value = (*convert)(value);
  }
  return value;
}

// Records the text each requested export that names its format or extension
// after its file (the file output, the raw file save) reads at its connected
// "path" input: the file it writes in a host's hands. The run points the
// export at a file of its own and leaves that input out, so what feeds the
// input is evaluated here, before the run and as the run would evaluate it
// (with the picture where it depends on it); the export's file for the run
// then takes that path's extension, so that a file output whose format comes
// from the file name writes the format the path names.
void readConnectedPaths(velto_patch& patch, std::uint64_t inputNode, core::Value const& picture, float renderScale) {
  engine::Graph const& graph = *patch.graph;
  std::shared_ptr<engine::GraphSnapshot const> const snapshot = graph.snapshot();
  std::vector<std::pair<std::uint64_t, engine::Connection>> reads;
  for (std::uint64_t const id : patch.requestedOutputs) {
    runtime::NodeDescriptor const* desc = graph.nodeDescriptor(id);
    if (desc == nullptr ||
        (desc->typeId != nodes::detail::kFileOutputTypeId && desc->typeId != nodes::detail::kFileSaveTypeId)) {
      continue;
    }
    for (std::size_t k = 0; k < desc->inputs.size(); ++k) {
      if (desc->inputs[k].name != "path") continue;
      if (engine::Connection const* c = snapshot->firstConnectionInto(id, k)) reads.emplace_back(id, *c);
    }
  }
  if (reads.empty()) return;

  velto_context& ctx = *patch.context;
  engine::EvalRequest request;
  request.snapshot = snapshot;
  for (auto const& [id, from] : reads) {
    if (std::find(request.targets.begin(), request.targets.end(), from.srcNode) == request.targets.end()) {
      request.targets.push_back(from.srcNode);
    }
  }
  request.fullResolution = 1;
  request.renderScale = renderScale;
  request.injectedOutputs.emplace(inputNode, picture);
  request.patchDocument = patch.document;
  request.hostMask = patch.hostMask;
  engine::Evaluator::Impl const evaluator{&ctx.types, &ctx.pool, &ctx.cache, &ctx.jobs, nullptr};
  engine::EvalResult const result = evaluator.evaluate(request, &patch.cancelRequested);
  for (auto const& [id, from] : reads) {
    if (result.nodeErrors.contains(from.srcNode)) continue;
    std::optional<core::Value> const text = valueAt(result, from, ctx.builtins.text.id, ctx.types);
    if (std::string const* path = text ? text->getString() : nullptr) patch.lastExportReads[id].path = *path;
  }
}

// Records what each export node read at its connected parameters, converted
// and kept within bounds as the engine does for the node, and gives a file
// output whose format was read the extension of that format.
void recordConnectedReads(velto_patch& patch, std::vector<ConnectedRead> const& reads,
                          engine::EvalResult const& result) {
  engine::Graph const& graph = *patch.graph;
  core::TypeRegistry& types = patch.context->types;
  bool formatRead = false;
  for (ConnectedRead const& r : reads) {
    runtime::NodeDescriptor const* desc = graph.nodeDescriptor(r.exportNode);
    if (desc == nullptr) continue;
    runtime::ParamSpec const& spec = desc->params[r.param];
    std::optional<core::Value> const value =
        valueAt(result, r.from, runtime::paramKindValueType(spec.kind, types), types);
    if (!value) continue;
    runtime::ParamValue const read = engine::paramFromValue(spec, *value, spec.defaultValue);
    nodes::detail::ExportRunReads& recorded = patch.lastExportReads[r.exportNode];
    if (bool const* on = std::get_if<bool>(&read); on != nullptr && spec.key == "enable") recorded.enabled = *on;
    if (long long const* format = std::get_if<long long>(&read); format != nullptr && spec.key == "format") {
      recorded.format = *format;
      formatRead = true;
    }
  }
  if (!formatRead) return;
  for (nodes::detail::ExportRecipe const& recipe : nodes::detail::collectExportRecipes(graph, &patch.lastExportReads)) {
    auto const read = patch.lastExportReads.find(recipe.nodeId);
    bool const redirected = patch.lastExportExtensions.contains(recipe.nodeId);
    if (read != patch.lastExportReads.end() && read->second.format && redirected) {
      patch.lastExportExtensions[recipe.nodeId] = recipe.extension;
    }
  }
}

float renderScaleOf(velto_image const& in) {
  // Full size for a scale that is not a positive number, and for one above 1:
  // sizes derived from the scale (node outputs, kernels, palettes) would grow
  // without bound, and no host asks for more pixels than it has.
  return in.scale > 0.0f && in.scale < 1.0f ? in.scale : 1.0f;
}

int processInner(velto_patch* patch, velto_image const* in, velto_image* out, velto_error** err) {
  if (patch == nullptr || in == nullptr || out == nullptr || in->data == nullptr) {
    return fail(err, VELTO_ERR_INVALID_ARGUMENT, "patch/in/out darf nicht NULL sein");
  }
  if ((in->channels != 3 && in->channels != 4) || (in->depth != 8 && in->depth != 16) || in->width < 1 ||
      in->height < 1) {
    return fail(err, VELTO_ERR_INVALID_ARGUMENT, "in->channels muss 3|4, in->depth muss 8|16, width/height > 0 sein");
  }
  unsigned __int128 const expected = hostBufferBytes(in->width, in->height, in->channels, in->depth);
  if (expected != in->data_size) {
    return fail(err, VELTO_ERR_BUFFER_SIZE,
                "in->data_size passt nicht zu width*height*channels*(depth/8) (erwartet " + decimalText(expected) +
                    ", erhalten " + std::to_string(in->data_size) + ")");
  }

  ProfileTransforms transforms;
  if (in->profile.kind != VELTO_PROFILE_SRGB) {
    std::string message;
    if (!buildProfileTransforms(in->profile, transforms, message)) {
      return fail(err, VELTO_ERR_PROFILE, std::move(message));
    }
  }

  velto_context& ctx = *patch->context;
  engine::Graph& graph = *patch->graph;
  core::TypeId const imageType = ctx.builtins.image.id;

  std::optional<std::uint64_t> const inputNode = engine::findNodeByType(graph, kFileInputType);
  if (!inputNode) return fail(err, VELTO_ERR_NO_FILE_INPUT, "Kein velto.io.fileinput im geladenen Patch gefunden");

  std::uint64_t renderNode = 0;
  if (in->target_node_id != 0) {
    std::string const id = std::to_string(in->target_node_id);
    if (graph.nodeDescriptor(in->target_node_id) == nullptr) {
      return fail(err, VELTO_ERR_NOT_FOUND, "target_node_id " + id + " existiert nicht im geladenen Patch");
    }
    std::optional<std::uint64_t> const resolved = resolveRenderTarget(graph, imageType, in->target_node_id);
    if (!resolved) {
      return fail(err, VELTO_ERR_NO_OUTPUT,
                  "target_node_id " + id +
                      " liefert kein renderbares Bild (kein Bild-Ausgang, oder Bild-Eingang unverbunden)");
    }
    renderNode = *resolved;
  } else {
    std::optional<engine::OutputImageSource> const source = engine::findOutputImageSource(graph, imageType);
    if (!source) return fail(err, VELTO_ERR_NO_OUTPUT, "Kein Ausgabeziel im geladenen Patch gefunden");
    renderNode = source->sourceNode;
  }

  core::Value picture =
      core::makeValue<core::ImageBuffer>(ctx.builtins.image, hostImageToLinear(*in, transforms, ctx.pool, &ctx.jobs));
  std::vector<std::uint64_t> targets{renderNode};
  std::vector<std::pair<std::uint64_t, std::string>> exportFiles;
  TempExportFolder exportFolder;
  std::shared_ptr<engine::GraphSnapshot const> snapshot;
  {
    // Only the snapshot carries the temporary paths: the redirect puts the
    // graph back when this block ends, also on an early return or a throw.
    readConnectedPaths(*patch, *inputNode, picture, renderScaleOf(*in));
    std::vector<nodes::detail::ExportRecipe> const recipes =
        nodes::detail::collectExportRecipes(graph, &patch->lastExportReads);
    nodes::detail::ExportRedirect redirect(graph);
    for (std::uint64_t const id : patch->requestedOutputs) {
      runtime::NodeDescriptor const* desc = graph.nodeDescriptor(id);
      if (desc == nullptr) continue;
      if (desc->typeId == nodes::detail::kHostMaskOutTypeId) {
        targets.push_back(id);
        continue;
      }
      auto const recipe = std::find_if(recipes.begin(), recipes.end(),
                                       [id](nodes::detail::ExportRecipe const& r) { return r.nodeId == id; });
      if (recipe == recipes.end()) continue;
      if (!exportFolder.exists() && !exportFolder.create()) {
        return fail(err, VELTO_ERR_RESOURCE, "Temporaeres Exportverzeichnis konnte nicht angelegt werden");
      }
      std::string const extension = nodes::detail::runFileExtension(*recipe);
      std::string file = (exportFolder.path() / ("export_" + std::to_string(id) + extension)).string();
      redirect.redirect(graph, id, file);
      exportFiles.emplace_back(id, std::move(file));
      patch->lastExportExtensions[id] = extension;
      targets.push_back(id);
    }
    snapshot = graph.snapshot();
  }
  std::vector<ConnectedRead> const reads = connectedReads(*snapshot, graph, exportFiles);

  engine::EvalRequest request;
  request.snapshot = snapshot;
  request.targets = targets;
  for (ConnectedRead const& r : reads) {
    if (std::find(request.targets.begin(), request.targets.end(), r.from.srcNode) == request.targets.end()) {
      request.targets.push_back(r.from.srcNode);
    }
  }
  request.fullResolution = 1;
  request.renderScale = renderScaleOf(*in);
  request.injectedOutputs.emplace(*inputNode, std::move(picture));
  request.patchDocument = patch->document;
  request.hostMask = patch->hostMask;

  std::uint64_t const expectedNodes = countRunNodes(graph.connections(), targets);
  {
    std::lock_guard<std::mutex> lock(patch->statusMutex);
    patch->nodesExpected = expectedNodes;
    patch->nodesFinished = 0;
  }
  {
    std::lock_guard<std::mutex> lock(patch->statusMutex);
    patch->phase = VELTO_PHASE_COMPUTING;
    patch->progress = 0.0f;
    patch->cancellable = 1;
  }
  request.progress = [patch](std::uint64_t node, engine::NodeEvalPhase phase) { onNodeProgress(*patch, node, phase); };

  engine::Evaluator::Impl const evaluator{&ctx.types, &ctx.pool, &ctx.cache, &ctx.jobs, nullptr};
  // The request is handed over: the run gives the converted input back once
  // the nodes reading it are done, so it holds about two working images at a
  // time however long the chain.
  engine::EvalResult result = evaluator.evaluate(std::move(request), &patch->cancelRequested);

  if (result.status == 1) return fail(err, VELTO_ERR_CANCELLED, "Abgebrochen");
  if (result.status != 0) {
    if (targets.size() == 1) {
      return fail(err, VELTO_ERR_EVALUATION, result.message.empty() ? "Auswertung fehlgeschlagen" : result.message);
    }
    if (auto failed = result.nodeErrors.find(renderNode); failed != result.nodeErrors.end()) {
      return fail(err, VELTO_ERR_EVALUATION, failed->second);
    }
    // A failed mask or export alone does not fail the run.
  }

  for (std::size_t i = 1; i < targets.size(); ++i) {
    std::uint64_t const id = targets[i];
    if (auto failed = result.nodeErrors.find(id); failed != result.nodeErrors.end()) {
      patch->lastOutputErrors[id] = failed->second;
      continue;
    }
    runtime::NodeDescriptor const* desc = graph.nodeDescriptor(id);
    if (desc == nullptr || desc->typeId != nodes::detail::kHostMaskOutTypeId) continue;
    core::ImageBuffer const* mask = nullptr;
    if (auto values = result.outputs.find(id); values != result.outputs.end() && !values->second.empty()) {
      mask = values->second.front().getIf<core::ImageBuffer>();
    }
    if (usableImage(mask)) {
      patch->lastMasks[id] = std::make_shared<core::ImageBuffer const>(*mask);
    } else {
      patch->lastOutputErrors[id] = "Maske ohne Ergebnis";
    }
  }

  recordConnectedReads(*patch, reads, result);
  for (auto const& [id, file] : exportFiles) {
    if (patch->lastOutputErrors.contains(id)) continue;
    if (std::optional<std::vector<std::uint8_t>> bytes = readExportFile(file)) {
      patch->lastExports[id] = std::move(*bytes);
      continue;
    }
    std::string message = "Export-Rezept hat nichts geschrieben (Aktiv aus?)";
    if (auto warned = result.warnings.find(id); warned != result.warnings.end() && !warned->second.empty()) {
      message = warned->second.front();
    }
    patch->lastOutputErrors[id] = std::move(message);
  }

  auto const values = result.outputs.find(renderNode);
  if (values == result.outputs.end() || values->second.empty()) {
    return fail(err, VELTO_ERR_EVALUATION, "Kein Bildausgang am Ausgabeziel");
  }
  core::ImageBuffer const* image = values->second.front().getIf<core::ImageBuffer>();
  if (!usableImage(image)) return fail(err, VELTO_ERR_EVALUATION, "Ausgabeziel liefert kein gültiges Bild");

  unsigned __int128 const bytes128 =
      hostBufferBytes(image->desc.width, image->desc.height, in->channels, in->depth);
  std::unique_ptr<std::uint8_t, decltype(&std::free)> pixels(nullptr, &std::free);
  if (bytes128 <= SIZE_MAX) pixels.reset(static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(bytes128))));
  if (!pixels) {
    return fail(err, VELTO_ERR_RESOURCE, "Speicher fuer das Ergebnisbild konnte nicht alloziert werden");
  }
  // At photo size the buffer's first write would otherwise fault in one
  // small page at a time; the workers map it together.
  platform::prepareLargeBuffer(pixels.get(), static_cast<std::size_t>(bytes128),
                               [&ctx](std::size_t count, std::function<void(std::size_t, std::size_t)> const& body) {
                                 engine::runParallelFor(&ctx.jobs, nullptr, count, body);
                               });
  linearToHostPixels(*image, in->channels, in->depth, in->profile.kind, transforms, pixels.get(), &ctx.jobs);
  out->width = image->desc.width;
  out->height = image->desc.height;
  out->channels = in->channels;
  out->depth = in->depth;
  out->data_size = static_cast<std::size_t>(bytes128);
  out->data = pixels.release();
  return VELTO_OK;
}

// A failure thrown by the engine or by memory exhaustion ends the run like
// any other failure: with a record, in the error phase, after the run's own
// clean-up (folder removed, graph restored, transforms freed) has happened.
int processCatching(velto_patch* patch, velto_image const* in, velto_image* out, velto_error** err) {
  try {
    return processInner(patch, in, out, err);
  } catch (std::bad_alloc const&) {
    return fail(err, VELTO_ERR_RESOURCE, "Speicher fuer die Verarbeitung reicht nicht aus");
  } catch (std::length_error const&) {
    return fail(err, VELTO_ERR_RESOURCE, "Speicher fuer die Verarbeitung reicht nicht aus");
  } catch (std::exception const& e) {
    std::string const what = e.what();
    return fail(err, VELTO_ERR_EVALUATION, what.empty() ? "Auswertung fehlgeschlagen" : what);
  } catch (...) {
    return fail(err, VELTO_ERR_EVALUATION, "Auswertung fehlgeschlagen");
  }
}

std::atomic<ProcessEntryHook> processEntryHook{nullptr};

}  // namespace

std::optional<std::vector<std::uint8_t>> readExportFile(std::string const& path) {
  return core::readInputFile(path, nodes::detail::kMaxImageFileBytes, nullptr, core::InputFileLinks::Refuse);
}

std::optional<std::uint64_t> resolveRenderTarget(engine::Graph const& graph, core::TypeId imageType,
                                                 std::uint64_t node) {
  runtime::NodeDescriptor const* desc = graph.nodeDescriptor(node);
  if (desc == nullptr) return std::nullopt;
  bool const writes = (desc->flags & runtime::NodeFlags::SideEffect) != 0;
  if (!writes && desc->typeId != kPreviewType) {
    bool const hasImageOutput = std::any_of(desc->outputs.begin(), desc->outputs.end(),
                                            [&](runtime::PortSpec const& port) { return port.type == imageType; });
    if (hasImageOutput) return node;
    return std::nullopt;
  }
  std::vector<engine::Connection> const connections = graph.connections();
  for (std::size_t port = 0; port < desc->inputs.size(); ++port) {
    if (desc->inputs[port].type != imageType) continue;
    for (engine::Connection const& c : connections) {
      if (c.dstNode == node && c.dstPort == port) return c.srcNode;
    }
  }
  return std::nullopt;
}

std::uint64_t countRunNodes(std::vector<engine::Connection> const& connections,
                            std::vector<std::uint64_t> const& targets) {
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> sources;
  for (engine::Connection const& c : connections) sources[c.dstNode].push_back(c.srcNode);
  std::unordered_map<std::uint64_t, bool> seen;
  std::vector<std::uint64_t> stack(targets.begin(), targets.end());
  std::uint64_t count = 0;
  while (!stack.empty()) {
    std::uint64_t const node = stack.back();
    stack.pop_back();
    if (!seen.emplace(node, true).second) continue;
    ++count;
    if (auto up = sources.find(node); up != sources.end()) {
      stack.insert(stack.end(), up->second.begin(), up->second.end());
    }
  }
  return count;
}

void setProcessEntryHook(ProcessEntryHook hook) noexcept { processEntryHook.store(hook); }

void storeNodeName(char (&field)[128], std::string_view name) noexcept {
  std::size_t n = std::min<std::size_t>(name.size(), sizeof field - 1);
  // Step back over continuation bytes so the cut never splits a character.
  if (n < name.size()) {
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(field, name.data(), n);
  field[n] = '\0';
}

}  // namespace velto::capi

extern "C" VELTO_API int velto_patch_process(velto_patch* patch, const velto_image* in, velto_image* out,
                                             velto_error** err) {
  using namespace velto;
  // Counted out last, after the final status: velto_patch_free waits for it.
  capi::PatchUse const use(patch);
  if (use.admission() == capi::PatchUse::Admission::Freeing) {
    return capi::fail(err, VELTO_ERR_CANCELLED, "Abgebrochen");
  }
  if (!use.admitted()) return capi::processInner(nullptr, in, out, err);
  if (capi::ProcessEntryHook const hook = capi::processEntryHook.load()) hook(patch);
  bool freeing = false;
  {
    std::lock_guard<std::mutex> lock(patch->statusMutex);
    // A free that has begun keeps its cancel request (it sets both under
    // this mutex) and ends the run before it has started.
    freeing = patch->freeRequested.load();
    patch->cancelRequested.store(freeing);
    patch->runId += 1;
    patch->nodesExpected = 0;
    patch->nodesFinished = 0;
    patch->runningNodeTypes.clear();
    patch->runningNodes.clear();
  }
  patch->lastMasks.clear();
  patch->lastExports.clear();
  patch->lastExportExtensions.clear();
  patch->lastOutputErrors.clear();
  patch->lastExportReads.clear();
  {
    std::lock_guard<std::mutex> lock(patch->statusMutex);
    patch->phase = VELTO_PHASE_LOADING;
    patch->progress = -1.0f;
    patch->cancellable = 1;
  }

  int const code = freeing ? capi::fail(err, VELTO_ERR_CANCELLED, "Abgebrochen")
                           : capi::processCatching(patch, in, out, err);

  std::lock_guard<std::mutex> lock(patch->statusMutex);
  patch->phase = code == VELTO_OK ? VELTO_PHASE_DONE
                                  : (code == VELTO_ERR_CANCELLED ? VELTO_PHASE_CANCELLED : VELTO_PHASE_ERROR);
  patch->progress = code == VELTO_OK ? 1.0f : -1.0f;
  patch->cancellable = 0;
  patch->nodeId = 0;
  patch->nodeName[0] = '\0';
  return code;
}
