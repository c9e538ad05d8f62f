#pragma once

// The bodies of the add-on's JavaScript functions. Each runs inside
// jsFunction (frame.h), which turns its exceptions into JavaScript errors.

#include "uxpaddon/host_api.h"

namespace velto::uxpaddon {

uxp_addon_value version(uxp_addon_env env, uxp_addon_callback_info info);

uxp_addon_value loadPatch(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value loadPatchFile(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value process(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value processWithIcc(uxp_addon_env env, uxp_addon_callback_info info);

uxp_addon_value uiJson(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value setParam(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value paramsJson(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value pipetteJson(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value nodeStatusJson(uxp_addon_env env, uxp_addon_callback_info info);

uxp_addon_value processCancel(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value processStart(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value processTake(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value status(uxp_addon_env env, uxp_addon_callback_info info);

uxp_addon_value missingModelsJson(uxp_addon_env env, uxp_addon_callback_info info);

uxp_addon_value outputsJson(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value requestOutputs(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value getMask(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value getExport(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value canBakeLut(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value bakeLut(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value setHostMask(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value clearHostMask(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value containerRead(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value loadImagePage(uxp_addon_env env, uxp_addon_callback_info info);

uxp_addon_value setSource(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value preview(uxp_addon_env env, uxp_addon_callback_info info);
uxp_addon_value clearSource(uxp_addon_env env, uxp_addon_callback_info info);

}  // namespace velto::uxpaddon
