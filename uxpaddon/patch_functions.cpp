// Loading a patch and processing a host image at once.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "capi/patch.h"
#include "core/input_file.h"
#include "engine/patch_subpatch.h"
#include "uxpaddon/addon_state.h"
#include "uxpaddon/convert.h"
#include "uxpaddon/frame.h"
#include "uxpaddon/functions.h"

namespace velto::uxpaddon {
namespace {

// Loads `text` and, on success only, makes it the current patch. A failed
// load leaves the current patch and the binding's lists as they were.
void installPatch(char const* function, std::string const& text, char const* baseDir) {
  AddonState& state = addonState();
  velto_error* err = nullptr;
  std::unique_ptr<velto_patch, decltype(&velto_patch_free)> loaded(
      velto_patch_load(state.context, text.data(), text.size(), baseDir, &err), &velto_patch_free);
  if (loaded == nullptr) throwCapiError(function, err);
  std::vector<std::string> dependencies = collectDependencyTypeIds(text);

  velto_patch_free(state.patch);
  state.patch = loaded.release();
  state.requestedOutputs.clear();
  state.dependencyTypeIds = std::move(dependencies);
}

}  // namespace

uxp_addon_value loadPatch(uxp_addon_env env, uxp_addon_callback_info info) {
  requireNoRunningJob();
  resetJob();
  CallArgs const args = fetchArgs(env, info, 1);
  if (!args.given(0)) throw std::runtime_error("loadPatch(patchJson): missing argument");
  std::string const text = argString(env, args[0]);
  installPatch("loadPatch", text, nullptr);
  return undefinedValue(env);
}

uxp_addon_value loadPatchFile(uxp_addon_env env, uxp_addon_callback_info info) {
  requireNoRunningJob();
  resetJob();
  CallArgs const args = fetchArgs(env, info, 1);
  if (!args.given(0)) throw std::runtime_error("loadPatchFile(path): missing argument");
  std::string const path = argString(env, args[0]);

  std::optional<std::string> const text = core::readInputText(path, engine::kMaxPatchFileBytes);
  if (!text) throw std::runtime_error("loadPatchFile: Datei nicht lesbar: " + path);

  // Sub-patch references resolve against the file's folder; a bare file name
  // has none.
  std::string const baseDir = std::filesystem::path(path).parent_path().string();
  installPatch("loadPatchFile", *text, baseDir.empty() ? nullptr : baseDir.c_str());
  return undefinedValue(env);
}

uxp_addon_value process(uxp_addon_env env, uxp_addon_callback_info info) {
  requirePatchIdle();
  CallArgs const args = fetchArgs(env, info, 6);
  if (args.count < 5) {
    throw std::runtime_error("process(buffer, width, height, channels, depth, profileName?): missing argument");
  }
  velto_profile profile{};
  profile.kind = optionalProfileKind(args, 5);
  return processBuffer(args, profile);
}

uxp_addon_value processWithIcc(uxp_addon_env env, uxp_addon_callback_info info) {
  requirePatchIdle();
  CallArgs const args = fetchArgs(env, info, 6);
  if (args.count < 6) {
    throw std::runtime_error(
        "processWithIcc(buffer, width, height, channels, depth, iccArrayBuffer): missing argument");
  }
  if (!isArrayBuffer(env, args[5])) {
    throw std::runtime_error("processWithIcc: sixth argument must be an ArrayBuffer (ICC profile bytes)");
  }
  ArrayBufferBytes const icc = arrayBufferBytes(env, args[5]);
  velto_profile profile{};
  profile.kind = VELTO_PROFILE_ICC_BYTES;
  profile.icc_bytes = icc.data;
  profile.icc_bytes_size = icc.size;
  return processBuffer(args, profile);
}

}  // namespace velto::uxpaddon
