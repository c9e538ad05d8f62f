#include "uxpaddon/entry.h"

#include <cstring>
#include <exception>
#include <string>

#include "capi/patch.h"
#include "uxpaddon/addon_state.h"
#include "uxpaddon/frame.h"
#include "uxpaddon/functions.h"

namespace velto::uxpaddon {
namespace {

struct JsFunctionEntry {
  char const* name;
  uxp_addon_callback callback;
};

// In the order the panel's functions are listed.
constexpr JsFunctionEntry kFunctions[] = {
    {"version", &jsFunction<&version>},
    {"loadPatch", &jsFunction<&loadPatch>},
    {"loadPatchFile", &jsFunction<&loadPatchFile>},
    {"uiJson", &jsFunction<&uiJson>},
    {"setParam", &jsFunction<&setParam>},
    {"paramsJson", &jsFunction<&paramsJson>},
    {"process", &jsFunction<&process>},
    {"processWithIcc", &jsFunction<&processWithIcc>},
    {"processCancel", &jsFunction<&processCancel>},
    {"processStart", &jsFunction<&processStart>},
    {"processTake", &jsFunction<&processTake>},
    {"status", &jsFunction<&status>},
    {"missingModelsJson", &jsFunction<&missingModelsJson>},
    {"pipetteJson", &jsFunction<&pipetteJson>},
    {"nodeStatusJson", &jsFunction<&nodeStatusJson>},
    {"outputsJson", &jsFunction<&outputsJson>},
    {"requestOutputs", &jsFunction<&requestOutputs>},
    {"getMask", &jsFunction<&getMask>},
    {"getExport", &jsFunction<&getExport>},
    {"canBakeLut", &jsFunction<&canBakeLut>},
    {"bakeLut", &jsFunction<&bakeLut>},
    {"setHostMask", &jsFunction<&setHostMask>},
    {"clearHostMask", &jsFunction<&clearHostMask>},
    {"setSource", &jsFunction<&setSource>},
    {"preview", &jsFunction<&preview>},
    {"clearSource", &jsFunction<&clearSource>},
    {"containerRead", &jsFunction<&containerRead>},
    {"loadImagePage", &jsFunction<&loadImagePage>},
};

}  // namespace

uxp_addon_value version(uxp_addon_env env, uxp_addon_callback_info) { return makeString(env, versionText()); }

uxp_addon_value initAddon(uxp_addon_env env, uxp_addon_value exports, uxp_addon_host_api const* api) noexcept {
  AddonState& state = addonState();
  if (api == nullptr) return exports;
  std::memcpy(&state.hostApi, api, sizeof state.hostApi);
  uxp_addon_host_api const& host = state.hostApi;

  if (state.context == nullptr) {
    // Without a context every load fails with the C API's argument error, so
    // the panel learns of it on its first call as well.
    try {
      state.context = velto_context_create(nullptr);
    } catch (std::exception const& e) {
      raiseJsError(env, (std::string("velto_context_create: ") + e.what()).c_str());
    } catch (...) {
      raiseJsError(env, "velto_context_create: unknown error");
    }
  }

  for (JsFunctionEntry const& entry : kFunctions) {
    uxp_addon_value function = nullptr;
    if (host.create_function == nullptr ||
        host.create_function(env, entry.name, std::strlen(entry.name), entry.callback, nullptr, &function) != 0) {
      raiseJsError(env, "Unable to wrap native function");
      continue;
    }
    if (host.set_named_property == nullptr || host.set_named_property(env, exports, entry.name, function) != 0) {
      raiseJsError(env, "Unable to populate exports");
    }
  }
  return exports;
}

void terminateAddon() noexcept {
  AddonState& state = addonState();
  clearPreviewSource();
  try {
    if (state.patch != nullptr) {
      // A request that holds even for a job whose run has not begun yet: the
      // patch goes once the job thread is joined.
      capi::requestCancelForFree(*state.patch);
      resetJob();
      velto_patch_free(state.patch);
      state.patch = nullptr;
    }
    if (state.context != nullptr) {
      velto_context_destroy(state.context);
      state.context = nullptr;
    }
  } catch (...) {
    // Terminate reports nothing: the host is unloading the add-on.
  }
}

}  // namespace velto::uxpaddon
