// The colour pipette and the live node status: questions the node family
// answers, asked with the node's current parameter values.

#include "capi/error_record.h"
#include "capi/panel_model.h"
#include "capi/patch.h"
#include "nodes/grading/color_grid_status.h"
#include "nodes/grading/pipette.h"

extern "C" {

VELTO_API char* velto_patch_pipette_json(velto_patch* patch, uint64_t node_id, const char* param, size_t* out_len,
                                         float r, float g, float b) {
  using namespace velto;
  // Counted in before the patch is first read: velto_patch_free waits until `use` is destroyed, so
  // the graph stays alive while the answer is built.
  capi::PatchUse const use(patch);
  if (!use.admitted() || param == nullptr) return nullptr;
  runtime::NodeDescriptor const* descriptor = patch->graph->nodeDescriptor(node_id);
  // An unknown node gives null just like a refused call, with no error record and `out_len` left
  // unwritten by this function.
  if (descriptor == nullptr) return nullptr;
  nodes::detail::ParamGetter const params = capi::nodeParamGetter(*patch->graph, node_id, *descriptor);
  return capi::mallocText(nodes::detail::buildPipetteJson(*descriptor, param, params, r, g, b), out_len);
}

VELTO_API char* velto_patch_node_status_json(velto_patch* patch, uint64_t node_id, size_t* out_len) {
  using namespace velto;
  capi::PatchUse const use(patch);
  // Also taken when a free has already begun; the patch must not be touched then.
  if (!use.admitted()) return nullptr;
  runtime::NodeDescriptor const* descriptor = patch->graph->nodeDescriptor(node_id);
  if (descriptor == nullptr) return nullptr;
  nodes::detail::ParamGetter const params = capi::nodeParamGetter(*patch->graph, node_id, *descriptor);
  // Only the type id and the parameter getter are passed on, so the answer does not draw on a
  // run's results.
  return capi::mallocText(nodes::detail::colorGridStatusJson(descriptor->typeId, params), out_len);
}

}  // extern "C"
