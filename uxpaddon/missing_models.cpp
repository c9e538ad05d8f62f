// missingModelsJson: the models the loaded patch's AI nodes need and the model
// store lacks, with the titles the panel shows.

#include "uxpaddon/missing_models.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "models/model_lookup.h"
#include "models/model_store.h"
#include "uxpaddon/addon_state.h"
#include "uxpaddon/convert.h"
#include "uxpaddon/frame.h"
#include "uxpaddon/functions.h"

namespace velto::uxpaddon {
namespace {

struct RequiredModels {
  std::string_view typeId;
  std::array<std::string_view, 7> models;  // empty names end the row
};

// The packages each AI node type loads. The style row names the style-transfer
// node's packages in the order of its styles.
constexpr std::array<RequiredModels, 13> kRequiredModels = {{
    {"velto.ai.depth", {"DepthAnythingV2SmallF16"}},
    {"velto.ai.clickmask",
     {"SAM2_1TinyImageEncoderFLOAT16", "SAM2_1TinyPromptEncoderFLOAT16", "SAM2_1TinyMaskDecoderFLOAT16"}},
    {"velto.ai.classmask", {"DETRResnet50SemanticSegmentationF16"}},
    {"velto.ai.upscale", {"RealESRGANGeneralX4v3", "RealESRGANMidX4v3", "RealESRGANWDNX4v3"}},
    {"velto.ai.mattemask", {"BiRefNetLiteF16"}},
    {"velto.ai.hairmask",
     {"SelfieMulticlass256", "SAM2_1TinyImageEncoderFLOAT16", "SAM2_1TinyPromptEncoderFLOAT16",
      "SAM2_1TinyMaskDecoderFLOAT16", "BiRefNetLiteF16", "ViTMatteS1024F16"}},
    {"velto.ai.skinmask",
     {"FaceParsingBiSeNet512F16", "SelfieMulticlass256", "SAM2_1TinyImageEncoderFLOAT16",
      "SAM2_1TinyPromptEncoderFLOAT16", "SAM2_1TinyMaskDecoderFLOAT16", "BiRefNetLiteF16", "ViTMatteS1024F16"}},
    {"velto.ai.faceparts", {"FaceParsingBiSeNet512F16"}},
    {"velto.ai.restore", {"FBCNNColor256F16"}},
    {"velto.ai.colorize", {"DDColorTiny512F16"}},
    {"velto.ai.imagetext", {"CLIPImageB32F16", "CLIPTextB32F16"}},
    {"velto.ai.styletransfer",
     {"StyleTessaroWave512", "StylePellarinStarryNight512", "StyleOstrumScream512", "StyleRivaldeComposition7512"}},
    {"velto.ai.inpaint", {"LaMaBig512F16"}},
}};

constexpr std::string_view kCompiledSuffix = ".mlmodelc";

void appendOnce(std::vector<std::string>& names, std::string_view name) {
  if (name.empty()) return;
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

models::ModelEntry const* findEntry(models::ModelList const& list, std::string const& id) {
  for (models::ModelEntry const& entry : list.models) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

bool isPresent(models::ModelList const& list, std::string const& storeFolder, std::string const& name) {
  models::ModelEntry const* entry = findEntry(list, name);
  std::string const package = entry != nullptr ? entry->package : name + std::string(kCompiledSuffix);
  std::error_code ec;
  // Without a store folder nothing lies in the store; a relative path would
  // look in the working folder instead.
  std::filesystem::path const path =
      storeFolder.empty() ? std::filesystem::path() : std::filesystem::path(storeFolder) / package;
  if (package.ends_with(kCompiledSuffix)) {
    if (!path.empty() && std::filesystem::is_directory(path, ec)) return true;
    return !vision::findModelPackage(name + ".mlpackage").path.empty();
  }
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::vector<std::string> requiredModelsFor(std::string_view typeId, models::ModelList const* list) {
  std::vector<std::string> names;
  for (RequiredModels const& row : kRequiredModels) {
    if (row.typeId != typeId) continue;
    for (std::string_view const name : row.models) appendOnce(names, name);
  }
  if (list != nullptr) {
    for (models::ModelEntry const& entry : list->models) {
      if (std::find(entry.nodes.begin(), entry.nodes.end(), typeId) != entry.nodes.end()) appendOnce(names, entry.id);
    }
  }
  return names;
}

std::vector<std::string> missingModelsIn(models::ModelList const& list, std::string const& storeFolder,
                                         std::vector<std::string> const& typeIds) {
  std::vector<std::string> missing;
  for (std::string const& typeId : typeIds) {
    for (std::string const& name : requiredModelsFor(typeId, &list)) {
      if (std::find(missing.begin(), missing.end(), name) != missing.end()) continue;
      if (!isPresent(list, storeFolder, name)) missing.push_back(name);
    }
  }
  return missing;
}

std::vector<std::string> missingModelsFor(models::ModelStore const& store, std::vector<std::string> const& typeIds) {
  return missingModelsIn(store.list(), store.options().modelDir, typeIds);
}

std::string modelTitle(models::ModelList const& list, std::string const& id, bool english) {
  models::ModelEntry const* entry = findEntry(list, id);
  if (entry == nullptr) return id;
  std::string const& first = english ? entry->titleEn : entry->titleDe;
  std::string const& second = english ? entry->titleDe : entry->titleEn;
  return first.empty() ? second : first;
}

uxp_addon_value missingModelsJson(uxp_addon_env env, uxp_addon_callback_info info) {
  CallArgs const args = fetchArgs(env, info, 1);
  bool const english = args.given(0) && argString(env, args[0]) == "en";

  models::ModelStore store(models::ModelStore::Options{});
  if (!store.hasList()) (void)store.loadCachedList();
  models::ModelList const list = store.list();
  AddonState& state = addonState();
  std::vector<std::string> const missing = missingModelsIn(list, store.options().modelDir, state.dependencyTypeIds);

  // Fewer missing models than last time: some arrived, so AI results made
  // without them must be computed again.
  if (missing.size() < state.lastMissingCount) vision::modelAvailabilityGeneration.fetch_add(1);
  state.lastMissingCount = missing.size();

  nlohmann::json entries = nlohmann::json::array();
  for (std::string const& name : missing) {
    entries.push_back({{"id", name}, {"title", modelTitle(list, name, english)}});
  }
  nlohmann::json const answer = {{"missing", std::move(entries)}, {"store", store.options().modelDir}};
  return makeString(env, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace velto::uxpaddon
