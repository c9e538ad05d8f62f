// velto_container_read: whether an image file carries an embedded patch, and
// what the container records, as JSON.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "capi/error_record.h"
#include "capi/velto.h"
#include "nodes/io/patch_container.h"

namespace velto::capi {
namespace {

// The container JSON of a file, compact, members in key order. Text that is
// not valid UTF-8 (the version or patch of a foreign or damaged file) comes
// out with U+FFFD in place of each bad sequence instead of failing the call.
std::string containerJson(std::optional<nodes::detail::ContainerInfo> const& info) {
  nlohmann::json out = nlohmann::json::object();
  out["isContainer"] = info.has_value();
  out["originalHash"] = "0";
  out["originalPage"] = nullptr;
  out["originalScale"] = 1.0;
  out["patchJson"] = nullptr;
  out["sourceNodeId"] = "0";
  out["version"] = "";
  if (info) {
    out["version"] = info->version;
    if (info->patchJson) out["patchJson"] = *info->patchJson;
    if (info->originalPage) {
      out["originalPage"] = *info->originalPage;
      out["originalScale"] = info->originalScale;
      out["originalHash"] = std::to_string(info->originalHash);
      out["sourceNodeId"] = std::to_string(info->sourceNodeId);
    }
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace
}  // namespace velto::capi

extern "C" VELTO_API char* velto_container_read(const char* path, size_t* out_len, velto_error** err) {
  using namespace velto;
  if (path == nullptr) {
    capi::fail(err, VELTO_ERR_INVALID_ARGUMENT, "path darf nicht NULL sein");
    return nullptr;
  }
  return capi::mallocText(capi::containerJson(nodes::detail::readContainerInfo(path)), out_len);
}
