#pragma once

// The loaded patch behind the C API's opaque velto_patch. The add-on binding
// reads the run status under statusMutex and raises cancelRequested; every
// other field belongs to the velto_patch_* functions, which the caller never
// runs concurrently on one patch, save velto_patch_free, which may meet calls
// of other threads: each of them counts itself in with a PatchUse before it
// touches the patch, and the free waits until none is counted in.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capi/velto.h"
#include "core/image_buffer.h"
#include "engine/graph.h"
#include "nodes/io/export_recipes.h"

namespace velto::capi {

// The patch's entry in the process-wide list of live patches, made with the
// patch and dropped as the last of its members goes. Calls find their patch
// there before they touch it, so a call that meets a patch being freed learns
// it without reading the patch's memory.
class PatchRegistration {
 public:
  explicit PatchRegistration(velto_patch const* patch);
  ~PatchRegistration();
  PatchRegistration(PatchRegistration const&) = delete;
  PatchRegistration& operator=(PatchRegistration const&) = delete;

 private:
  velto_patch const* patch_;
};

// One C API call counted in on a patch while this lives. A null pointer, a
// patch being freed and a pointer that names no live patch admit no call:
// the call must then leave the patch untouched.
class PatchUse {
 public:
  enum class Admission { Admitted, Freeing, NoPatch };
  explicit PatchUse(velto_patch const* patch);
  ~PatchUse();
  PatchUse(PatchUse const&) = delete;
  PatchUse& operator=(PatchUse const&) = delete;

  bool admitted() const noexcept { return admission_ == Admission::Admitted; }
  Admission admission() const noexcept { return admission_; }

 private:
  velto_patch const* patch_;
  Admission admission_;
};

// Asks a run on the patch to end because the patch is about to be freed. Unlike
// a plain cancel the request holds for a run that has not begun yet: its start
// keeps it instead of clearing it.
void requestCancelForFree(velto_patch& patch);

// The first half of velto_patch_free: marks the patch as being freed (calls
// that come now are refused), asks its run to end and waits until no call is
// counted in. False, with nothing done, for a patch that is already being
// freed or names no live patch.
bool retirePatch(velto_patch* patch);

// One control a sub-patch node exposes: shown under `key` on the sub-patch
// node, owned by inner node `nodeId` (an id of the patch's graph) as `param`.
struct SubPatchControl {
  std::string key;
  std::uint64_t nodeId = 0;
  std::string param;
};

}  // namespace velto::capi

struct velto_patch {
  // First, so that it goes last: until then a call finds the patch marked as
  // being freed.
  velto::capi::PatchRegistration registration{this};
  velto_context* context = nullptr;  // borrowed; outlives the patch
  std::unique_ptr<velto::engine::Graph> graph;
  // Node id as the document writes it -> id in `graph`.
  std::unordered_map<std::uint64_t, std::uint64_t> fileNodeIds;
  // Document id of a sub-patch node -> the controls it exposes.
  std::unordered_map<std::uint64_t, std::vector<velto::capi::SubPatchControl>> subPatchControls;
  std::string uiText;  // the document's "ui" member as compact JSON, empty when none
  std::shared_ptr<std::string const> document;  // the text as loaded, byte for byte
  std::shared_ptr<velto::core::ImageBuffer const> hostMask;
  std::atomic<bool> cancelRequested{false};
  // Set with cancelRequested, under statusMutex, once the patch is to be
  // freed: a run that is just starting then keeps the cancel request instead
  // of clearing it.
  std::atomic<bool> freeRequested{false};

  // Guards the run status and the progress bookkeeping, from `phase` through
  // `runningNodes`.
  std::mutex statusMutex;
  velto_patch_phase phase = VELTO_PHASE_IDLE;
  float progress = 0.0f;  // finished fraction; -1 when unknown
  std::uint32_t cancellable = 0;
  std::uint64_t nodeId = 0;  // node shown as running, 0 for none
  char nodeName[128] = {};   // its display name, NUL-terminated
  std::uint64_t runId = 0;
  std::uint64_t nodesExpected = 0;
  std::uint64_t nodesFinished = 0;
  std::unordered_map<std::uint64_t, std::string> runningNodeTypes;
  std::vector<std::uint64_t> runningNodes;

  std::vector<std::uint64_t> requestedOutputs;  // in request order, no duplicates
  std::unordered_map<std::uint64_t, std::shared_ptr<velto::core::ImageBuffer const>> lastMasks;
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> lastExports;
  std::unordered_map<std::uint64_t, std::string> lastExportExtensions;
  std::unordered_map<std::uint64_t, std::string> lastOutputErrors;
  // What each export requested in the last run read at its connected switch,
  // format and path; the outputs list shows it.
  velto::nodes::detail::ExportRunReadsById lastExportReads;
};

namespace velto::capi {

// Translates a (node id, parameter key) pair as the document writes it into
// the node and key of the patch's graph; nothing when it names no control.
std::optional<std::pair<std::uint64_t, std::string>> resolveControlTarget(velto_patch const& patch,
                                                                          std::uint64_t nodeId,
                                                                          std::string const& param);

}  // namespace velto::capi
