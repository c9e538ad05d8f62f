// The panel's functions on a loaded patch: its panel model, its parameter
// values, setting one of them, the colour pipette and the node status.

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "uxpaddon/addon_state.h"
#include "uxpaddon/convert.h"
#include "uxpaddon/frame.h"
#include "uxpaddon/functions.h"

namespace velto::uxpaddon {
namespace {

// One picked channel through the JSON library's numeric conversion (a boolean
// reads as 0 or 1, any other non-number fails with its type error), kept
// within float range.
float channel(nlohmann::json const& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0f : 0.0f;
  double const v = value.get<double>();
  constexpr double kMax = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(v, -kMax, kMax));
}

}  // namespace

uxp_addon_value uiJson(uxp_addon_env env, uxp_addon_callback_info info) {
  requirePatchIdle();
  CallArgs const args = fetchArgs(env, info, 1);
  std::string const lang = optionalString(args, 0, "de");
  size_t length = 0;
  char* text = velto_patch_ui_json(addonState().patch, lang.c_str(), &length);
  return takeCText(env, "uiJson", text, &length);
}

uxp_addon_value setParam(uxp_addon_env env, uxp_addon_callback_info info) {
  requirePatchIdle();
  CallArgs const args = fetchArgs(env, info, 3);
  if (!args.given(2)) throw std::runtime_error("setParam(nodeId, name, value): missing argument");
  std::uint64_t const nodeId = argNodeId(env, args[0]);
  std::string const name = argString(env, args[1]);
  std::string const value = jsToJson(env, args[2]).dump();
  velto_error* err = nullptr;
  if (velto_patch_set_param(addonState().patch, nodeId, name.c_str(), value.c_str(), &err) != VELTO_OK) {
    throwCapiError("setParam", err);
  }
  return undefinedValue(env);
}

uxp_addon_value paramsJson(uxp_addon_env env, uxp_addon_callback_info) {
  requirePatchIdle();
  size_t length = 0;
  char* text = velto_patch_params_json(addonState().patch, &length);
  return takeCText(env, "paramsJson", text, &length);
}

uxp_addon_value pipetteJson(uxp_addon_env env, uxp_addon_callback_info info) {
  requirePatchIdle();
  CallArgs const args = fetchArgs(env, info, 3);
  if (!args.given(2)) throw std::runtime_error("pipetteJson(nodeId, param, rgbJson): missing argument");
  std::uint64_t const nodeId = argNodeId(env, args[0]);
  std::string const param = argString(env, args[1]);
  nlohmann::json const rgb = nlohmann::json::parse(argString(env, args[2]), nullptr, false);
  if (!rgb.is_array() || rgb.size() < 3) throw std::runtime_error("pipetteJson: rgbJson must be an array [r,g,b]");
  float const r = channel(rgb[0]);
  float const g = channel(rgb[1]);
  float const b = channel(rgb[2]);
  char* text = velto_patch_pipette_json(addonState().patch, nodeId, param.c_str(), nullptr, r, g, b);
  if (text == nullptr) throw std::runtime_error("pipetteJson: unknown node");
  return takeCText(env, "pipetteJson", text, nullptr);
}

uxp_addon_value nodeStatusJson(uxp_addon_env env, uxp_addon_callback_info info) {
  requirePatchIdle();
  CallArgs const args = fetchArgs(env, info, 1);
  if (!args.given(0)) throw std::runtime_error("nodeStatusJson(nodeId): missing argument");
  std::uint64_t const nodeId = argNodeId(env, args[0]);
  char* text = velto_patch_node_status_json(addonState().patch, nodeId, nullptr);
  if (text == nullptr) throw std::runtime_error("nodeStatusJson: unknown node");
  return takeCText(env, "nodeStatusJson", text, nullptr);
}

}  // namespace velto::uxpaddon
