#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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

struct LivePatch {
  std::size_t calls = 0;  // calls counted in now
  bool freeing = false;
};

// Every patch from its construction to its destruction. The list is the
// calls' way in: it is asked by address and never reads the patch, so a call
// that meets a free (or comes after it) touches no freed memory.
struct LivePatches {
  std::mutex mutex;
  std::condition_variable drained;  // a freeing patch's last call has ended
  std::unordered_map<velto_patch const*, LivePatch> patches;
};

// Never destroyed: a patch may still be freed from a static destructor.
LivePatches& livePatches() {
  static LivePatches* const live = new LivePatches();
  return *live;
}

}  // namespace

PatchRegistration::PatchRegistration(velto_patch const* patch) : patch_(patch) {
  LivePatches& live = livePatches();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.patches.try_emplace(patch_);
}

PatchRegistration::~PatchRegistration() {
  LivePatches& live = livePatches();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.patches.erase(patch_);
}

PatchUse::PatchUse(velto_patch const* patch) : patch_(patch), admission_(Admission::NoPatch) {
  if (patch_ == nullptr) return;
  LivePatches& live = livePatches();
  std::lock_guard<std::mutex> lock(live.mutex);
  auto const found = live.patches.find(patch_);
  if (found == live.patches.end()) return;
  if (found->second.freeing) {
    admission_ = Admission::Freeing;
    return;
  }
  found->second.calls += 1;
  admission_ = Admission::Admitted;
}

PatchUse::~PatchUse() {
  if (!admitted()) return;
  LivePatches& live = livePatches();
  std::lock_guard<std::mutex> lock(live.mutex);
  auto const found = live.patches.find(patch_);
  if (found == live.patches.end()) return;
  found->second.calls -= 1;
  if (found->second.calls == 0 && found->second.freeing) live.drained.notify_all();
}

void requestCancelForFree(velto_patch& patch) {
  // Under the status mutex, where a run's start reads freeRequested and sets
  // cancelRequested from it: the start comes wholly before these stores or
  // wholly after them, so the request is never lost.
  std::lock_guard<std::mutex> lock(patch.statusMutex);
  patch.freeRequested.store(true);
  patch.cancelRequested.store(true);
}

bool retirePatch(velto_patch* patch) {
  LivePatches& live = livePatches();
  std::unique_lock<std::mutex> lock(live.mutex);
  auto const found = live.patches.find(patch);
  if (found == live.patches.end() || found->second.freeing) return false;
  found->second.freeing = true;
  lock.unlock();
  requestCancelForFree(*patch);
  lock.lock();
  // Looked up again: other patches may have come and gone meanwhile.
  live.drained.wait(lock, [&] { return live.patches.find(patch)->second.calls == 0; });
  return true;
}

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
  // Cancels a run and waits for every call counted in on the patch; the
  // patch stays marked as being freed until its registration goes, last.
  if (patch == nullptr || !velto::capi::retirePatch(patch)) return;
  delete patch;
}
