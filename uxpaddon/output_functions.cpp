// The panel's functions on a patch's outputs (masks, exports, the host mask,
// LUT baking) and the two that need no patch: an image file's embedded
// container and one decoded page of an image file.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "uxpaddon/addon_state.h"
#include "uxpaddon/convert.h"
#include "uxpaddon/frame.h"
#include "uxpaddon/functions.h"

namespace velto::uxpaddon {
namespace {

// A zeroed image whose pixels are released when it goes, unless handed on.
struct OwnedImage {
  velto_image image{};
  ~OwnedImage() { std::free(image.data); }
};

}  // namespace

uxp_addon_value outputsJson(uxp_addon_env env, uxp_addon_callback_info info) {
  requirePatchIdle();
  CallArgs const args = fetchArgs(env, info, 1);
  std::string const lang = optionalString(args, 0, "de");
  char* text = velto_patch_outputs_json(addonState().patch, lang.c_str(), nullptr);
  if (text == nullptr) return makeString(env, "{}");
  return takeCText(env, "outputsJson", text, nullptr);
}

uxp_addon_value requestOutputs(uxp_addon_env env, uxp_addon_callback_info info) {
  requirePatchIdle();
  CallArgs const args = fetchArgs(env, info, 1);
  std::vector<std::uint64_t> ids;
  if (args.given(0) && typeOf(env, args[0]) == UXP_ADDON_TYPE_STRING) {
    nlohmann::json const list = nlohmann::json::parse(argString(env, args[0]), nullptr, false);
    if (!list.is_array()) throw std::runtime_error("requestOutputs: erwartet ein JSON-Array von Node-Ids");
    for (nlohmann::json const& element : list) {
      if (element.is_number_unsigned()) {
        ids.push_back(element.get<std::uint64_t>());
      } else if (element.is_number_integer()) {
        ids.push_back(static_cast<std::uint64_t>(element.get<std::int64_t>()));
      } else if (element.is_string()) {
        ids.push_back(std::stoull(element.get<std::string>(), nullptr, 10));
      }
      // Floating-point numbers, booleans, null, arrays and objects are no ids.
    }
  }
  velto_error* err = nullptr;
  if (velto_patch_request_outputs(addonState().patch, ids.data(), ids.size(), &err) != VELTO_OK) {
    throwCapiError("requestOutputs", err);
  }
  addonState().requestedOutputs = std::move(ids);
  return undefinedValue(env);
}

uxp_addon_value getMask(uxp_addon_env env, uxp_addon_callback_info info) {
  requirePatchIdle();
  CallArgs const args = fetchArgs(env, info, 2);
  if (!args.given(0)) throw std::runtime_error("getMask(nodeId, depth?): missing argument");
  std::uint64_t const nodeId = argNodeId(env, args[0]);
  std::int32_t depth = 8;
  if (args.given(1) && typeOf(env, args[1]) == UXP_ADDON_TYPE_NUMBER) depth = argInt32(env, args[1], "depth");
  OwnedImage mask;
  velto_error* err = nullptr;
  if (velto_patch_get_mask(addonState().patch, nodeId, depth, &mask.image, &err) != VELTO_OK) {
    throwCapiError("getMask", err);
  }
  return makeImageObject(env, mask.image);
}

uxp_addon_value getExport(uxp_addon_env env, uxp_addon_callback_info info) {
  requirePatchIdle();
  CallArgs const args = fetchArgs(env, info, 1);
  if (!args.given(0)) throw std::runtime_error("getExport(nodeId): missing argument");
  std::uint64_t const nodeId = argNodeId(env, args[0]);
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  char* extension = nullptr;
  velto_error* err = nullptr;
  if (velto_patch_get_export(addonState().patch, nodeId, &bytes, &size, &extension, &err) != VELTO_OK) {
    throwCapiError("getExport", err);
  }
  return takeBytesObject(env, bytes, size, extension);
}

uxp_addon_value canBakeLut(uxp_addon_env env, uxp_addon_callback_info) {
  requirePatchIdle();
  velto_error* err = nullptr;
  if (velto_patch_bake_lut(addonState().patch, 33, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &err) ==
      VELTO_OK) {
    return makeString(env, "");
  }
  std::string const message = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  velto_error_free(err);
  return makeString(env, message);
}

uxp_addon_value bakeLut(uxp_addon_env env, uxp_addon_callback_info info) {
  requirePatchIdle();
  CallArgs const args = fetchArgs(env, info, 4);
  if (args.count < 2) throw std::runtime_error("bakeLut(size, domain, format?, title?): missing argument");
  std::int32_t const size = argInt32(env, args[0], "size");
  std::int32_t const domain = argInt32(env, args[1], "domain");
  std::string const format = optionalString(args, 2, "");
  std::string const title = optionalString(args, 3, "");
  std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  char* extension = nullptr;
  velto_error* err = nullptr;
  if (velto_patch_bake_lut(addonState().patch, size, domain, format.empty() ? nullptr : format.c_str(),
                           title.empty() ? nullptr : title.c_str(), &bytes, &length, &extension,
                           &err) != VELTO_OK) {
    throwCapiError("bakeLut", err);
  }
  return takeBytesObject(env, bytes, length, extension);
}

uxp_addon_value setHostMask(uxp_addon_env env, uxp_addon_callback_info info) {
  requirePatchIdle();
  CallArgs const args = fetchArgs(env, info, 6);
  if (args.count < 5) {
    throw std::runtime_error("setHostMask(buffer, width, height, channels, depth, profileName?): missing argument");
  }
  if (!isArrayBuffer(env, args[0])) throw std::runtime_error("setHostMask: first argument must be an ArrayBuffer");
  ArrayBufferBytes const bytes = arrayBufferBytes(env, args[0]);
  velto_image mask{};
  readImageSize(args, mask);
  mask.profile.kind = optionalProfileKind(args, 5);
  // The C API only reads the host's bytes; they are borrowed for this call.
  mask.data = const_cast<std::uint8_t*>(bytes.data);
  mask.data_size = bytes.size;
  velto_error* err = nullptr;
  if (velto_patch_set_host_mask(addonState().patch, &mask, &err) != VELTO_OK) throwCapiError("setHostMask", err);
  return undefinedValue(env);
}

uxp_addon_value clearHostMask(uxp_addon_env env, uxp_addon_callback_info) {
  AddonState& state = addonState();
  if (state.patch != nullptr) {
    requireNoRunningJob();
    (void)velto_patch_set_host_mask(state.patch, nullptr, nullptr);
  }
  return undefinedValue(env);
}

uxp_addon_value containerRead(uxp_addon_env env, uxp_addon_callback_info info) {
  CallArgs const args = fetchArgs(env, info, 1);
  if (!args.given(0)) throw std::runtime_error("containerRead(path): missing argument");
  std::string const path = argString(env, args[0]);
  std::size_t length = 0;
  velto_error* err = nullptr;
  char* text = velto_container_read(path.c_str(), &length, &err);
  if (text == nullptr) throwCapiError("containerRead", err);
  return takeCText(env, "containerRead", text, &length);
}

uxp_addon_value loadImagePage(uxp_addon_env env, uxp_addon_callback_info info) {
  CallArgs const args = fetchArgs(env, info, 4);
  if (args.count < 2) throw std::runtime_error("loadImagePage(path, page, channels?, depth?): missing argument");
  std::string const path = argString(env, args[0]);
  std::int32_t const page = argInt32(env, args[1], "page");
  std::int32_t const channels = args.given(2) ? argInt32(env, args[2], "channels") : 4;
  std::int32_t const depth = args.given(3) ? argInt32(env, args[3], "depth") : 16;
  OwnedImage image;
  velto_error* err = nullptr;
  if (velto_load_image_page(path.c_str(), page, channels, depth, &image.image, &err) != VELTO_OK) {
    throwCapiError("loadImagePage", err);
  }
  return makeImageObject(env, image.image);
}

}  // namespace velto::uxpaddon
