#include "models/model_lookup.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/environment.h"
#include "platform/home_folder.h"
#include "platform/process_paths.h"

namespace velto::vision {

std::atomic<std::uint64_t> modelAvailabilityGeneration{0};

namespace {

namespace fs = std::filesystem;

bool endsWith(std::string const& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool findAt(fs::path const& folder, std::string const& stem, char const* tag, ModelSearchResult& result) {
  for (char const* suffix : {".mlmodelc", ".mlpackage"}) {
    fs::path const candidate = folder / (stem + suffix);
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) {
      result.path = candidate.string();
      result.source = tag;
      return true;
    }
  }
  return false;
}

}  // namespace

ModelSearchResult findModelPackage(std::string const& name) {
  std::string stem = name;
  if (name.size() >= 11 && endsWith(name, ".mlpackage")) {
    stem = name.substr(0, name.size() - 10);
  } else if (name.size() >= 10 && endsWith(name, ".mlmodelc")) {
    stem = name.substr(0, name.size() - 9);
  }

  ModelSearchResult result;
  std::string const modelDir = core::environmentText("VELTO_MODEL_DIR");
  if (!modelDir.empty() && findAt(modelDir, stem, "VELTO_MODEL_DIR", result)) return result;
  std::string const store = core::userModelDirectory();
  if (!store.empty() && findAt(store, stem, "store", result)) return result;
  if (core::environmentText("VELTO_MODEL_DIR_ONLY") == "1") return result;

  // The program's own resources: next to the loaded library, and the Resources
  // folder beside the executable's folder.
  std::string const moduleFolder = platform::ownModuleFolder();
  if (!moduleFolder.empty() && findAt(fs::path(moduleFolder) / "models", stem, "bundle", result)) return result;
  std::string const executable = platform::executablePath();
  if (!executable.empty()) {
    fs::path const resources = fs::path(executable).parent_path().parent_path() / "Resources" / "models";
    if (findAt(resources, stem, "bundle", result)) return result;
  }

  std::string const appData = platform::userDataFolder("Orbisal Velto");
  if (!appData.empty() && findAt(fs::path(appData) / "models", stem, "application-support", result)) return result;
  findAt("/Applications/Velto.app/Contents/Resources/models", stem, "installed-app", result);
  return result;
}

}  // namespace velto::vision

namespace velto::core {

std::string userModelDirectory() {
  std::string const store = environmentText("VELTO_MODEL_STORE");
  if (!store.empty()) return store;
  std::string const data = platform::userDataFolder("VELTO");
  return data.empty() ? std::string() : data + "/models";
}

}  // namespace velto::core
