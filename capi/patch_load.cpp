#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "capi/context.h"
#include "capi/error_record.h"
#include "capi/patch.h"
#include "engine/patch_loader.h"
#include "engine/patch_subpatch.h"
#include "engine/subpatch_expansion.h"
#include "engine/subpatch_session.h"

namespace velto::capi {
namespace {

constexpr char kSubPatchType[] = "velto.struct.subpatch";

bool hasSubPatchNode(engine::Graph const& graph) {
  for (std::uint64_t id : graph.nodeIds()) {
    runtime::NodeDescriptor const* desc = graph.nodeDescriptor(id);
    if (desc != nullptr && desc->typeId == kSubPatchType) return true;
  }
  return false;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::string>> resolveControlTarget(velto_patch const& patch,
                                                                          std::uint64_t nodeId,
                                                                          std::string const& param) {
  if (auto controls = patch.subPatchControls.find(nodeId); controls != patch.subPatchControls.end()) {
    for (SubPatchControl const& control : controls->second) {
      if (control.key == param) return std::make_pair(control.nodeId, control.param);
    }
    return std::nullopt;
  }
  if (auto mapped = patch.fileNodeIds.find(nodeId); mapped != patch.fileNodeIds.end()) {
    return std::make_pair(mapped->second, param);
  }
  return std::nullopt;
}

}  // namespace velto::capi

extern "C" VELTO_API velto_patch* velto_patch_load(velto_context* ctx, const char* json, size_t json_len,
                                                   const char* base_dir, velto_error** err) {
  using namespace velto;
  if (ctx == nullptr || json == nullptr) {
    capi::fail(err, VELTO_ERR_INVALID_ARGUMENT, "ctx/json darf nicht NULL sein");
    return nullptr;
  }
  std::string text(json, json_len);

  // Without a base folder file references find nothing, while sub-patches that
  // carry their graph inside the document still expand. One session spans the
  // load and the expansion, so every referenced file is read once.
  std::string baseDir;
  std::unique_ptr<engine::SubPatchResolver> fileResolver;
  if (base_dir != nullptr && base_dir[0] != '\0') {
    fileResolver = std::make_unique<engine::DefaultSubPatchResolver>();
    baseDir = base_dir;
  }
  engine::SubPatchSession session(fileResolver.get(), ctx->nodes, ctx->types);

  engine::PatchLoadOptions options;
  options.resolver = &session.resolver();
  options.baseDir = baseDir;
  engine::ParsedPatch parsed = engine::parsePatch(text, ctx->nodes, ctx->types, options);
  if (!parsed.ok || !parsed.graph) {
    std::string message = parsed.error.empty() ? std::string("Patch konnte nicht geladen werden") : parsed.error;
    int const code = message.starts_with(engine::kMalformedJsonPrefix) ? VELTO_ERR_INVALID_JSON
                                                                        : VELTO_ERR_PATCH_LOAD;
    capi::fail(err, code, std::move(message));
    return nullptr;
  }

  auto patch = std::make_unique<velto_patch>();
  patch->context = ctx;
  if (!capi::hasSubPatchNode(*parsed.graph)) {
    patch->graph = std::move(parsed.graph);
    patch->fileNodeIds = std::move(parsed.nodeIdMap);
  } else {
    engine::SubPatchReport report;
    std::unique_ptr<engine::Graph> flat = engine::expandSubPatches(*parsed.graph, ctx->nodes, ctx->types,
                                                                   &session.resolver(), baseDir, report);
    if (!report.failures.empty() || !flat) {
      std::string message = "Sub-Patch nicht auflösbar:";
      for (engine::SubPatchFailure const& failure : report.failures) message += " " + failure.message;
      capi::fail(err, VELTO_ERR_SUBPATCH, std::move(message));
      return nullptr;
    }
    patch->graph = std::move(flat);
    for (auto const& [documentId, parsedId] : parsed.nodeIdMap) {
      if (auto mapped = report.nodeMap.find(parsedId); mapped != report.nodeMap.end() && mapped->second.size() == 1) {
        patch->fileNodeIds.emplace(documentId, mapped->second.front());
      }
      if (auto routes = report.paramRoutes.find(parsedId); routes != report.paramRoutes.end()) {
        std::vector<capi::SubPatchControl> controls;
        controls.reserve(routes->second.size());
        for (engine::ParamRoute const& route : routes->second) {
          controls.push_back({route.key, route.nodeId, route.param});
        }
        patch->subPatchControls.emplace(documentId, std::move(controls));
      }
    }
  }
  patch->uiText = std::move(parsed.uiJson);
  patch->document = std::make_shared<std::string const>(std::move(text));
  return patch.release();
}

extern "C" VELTO_API void velto_patch_free(velto_patch* patch) {
  if (patch == nullptr) return;
  patch->freeRequested.store(true);
  patch->cancelRequested.store(true);
  // A run on another thread holds this lock until it has ended.
  { std::lock_guard<std::mutex> wait(patch->runMutex); }
  delete patch;
}
