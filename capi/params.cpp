// Setting one parameter from the panel's JSON value.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "capi/error_record.h"
#include "capi/param_values.h"
#include "capi/patch.h"

extern "C" {

VELTO_API int velto_patch_set_param(velto_patch* patch, uint64_t node_id, const char* name,
                                    const char* value_json, velto_error** error) {
  using namespace velto;
  capi::PatchUse const use(patch);
  if (!use.admitted() || name == nullptr || value_json == nullptr) {
    return capi::fail(error, VELTO_ERR_INVALID_ARGUMENT, "patch/name/value_json darf nicht NULL sein");
  }
  runtime::NodeDescriptor const* descriptor = patch->graph->nodeDescriptor(node_id);
  if (descriptor == nullptr) {
    return capi::fail(error, VELTO_ERR_NOT_FOUND, "Unbekannter Node: " + std::to_string(node_id));
  }
  runtime::ParamSpec const* spec = capi::findParamSpec(descriptor->params, name);
  if (spec == nullptr) {
    return capi::fail(error, VELTO_ERR_UNKNOWN_PARAM, std::string("Unbekannter Parameter: ") + name);
  }
  std::string parseError;
  std::optional<nlohmann::json> const value = capi::parseValueText(value_json, parseError);
  if (!value) return capi::fail(error, VELTO_ERR_INVALID_JSON, std::move(parseError));
  capi::ParamConversion converted = capi::parseParamValue(*spec, *value);
  if (!converted.value) return capi::fail(error, VELTO_ERR_PARAM_VALUE, std::move(converted.error));
  // A port-list text that gives no valid port list is refused by the graph;
  // the caller learns of it instead of seeing the old value stay silently.
  std::string report;
  if (!patch->graph->setParam(node_id, name, *converted.value, &report)) {
    if (report.empty()) report = std::string("Wert für Parameter ") + name + " abgelehnt";
    return capi::fail(error, VELTO_ERR_PARAM_VALUE, std::move(report));
  }
  return VELTO_OK;
}

}  // extern "C"
