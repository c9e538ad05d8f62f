// The host's plug-in registry PS.json as the installer finds it: the registered
// version is read, the plug-in installed over it and removed again. Each step
// gives a result or a failure with a message, nothing outside the UXP folder is
// touched, whatever paths the registry names, and what is not the plug-in's
// comes through an install with its values, numbers included. The registry's
// writer writes what the JSON library reads as the library itself would.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "installer/plugin_export.h"
#include "installer/plugin_package.h"
#include "installer/registry_json.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPluginId[] = "com.velto.fuzz";

void writeFile(fs::path const& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The plug-in folder that is installed, written once.
fs::path const& pluginFolder() {
  static fs::path const folder = [] {
    fs::path const dir = velto::fuzz::scratchFolder() / "plugin";
    writeFile(dir / "manifest.json", R"({"id":"com.velto.fuzz","name":"Fuzz","version":"2.0.0"})");
    writeFile(dir / "velto_player.uxpaddon", "add-on");
    return dir;
  }();
  return folder;
}

std::string registryFileText(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The registry without the plug-in's own entries.
nlohmann::json withoutOwnEntries(nlohmann::json document) {
  nlohmann::json& plugins = document["plugins"];
  nlohmann::json kept = nlohmann::json::array();
  for (nlohmann::json& element : plugins) {
    auto const id = element.is_object() ? element.find("pluginId") : element.end();
    bool const own = element.is_object() && id != element.end() && *id == kPluginId;
    if (!own) kept.push_back(std::move(element));
  }
  plugins = std::move(kept);
  return document;
}

}  // namespace

VELTO_FUZZ_TARGET(host_registry) {
  using namespace velto;
  fs::path const root = fuzz::scratchFolder() / "registry";
  fs::path const base = root / "uxp";
  fs::path const registry = base / "PluginsInfo" / "v1" / "PS.json";
  fs::path const sentinel = root / "sentinel" / "keep.txt";
  std::error_code ignored;
  fs::remove_all(root, ignored);
  writeFile(sentinel, "keep");
  // Folders the registry may name: one of this plug-in, one of another.
  writeFile(base / "Plugins" / "External" / "com.velto.fuzz_1.0.0" / "manifest.json",
            R"({"id":"com.velto.fuzz","version":"1.0.0"})");
  writeFile(base / "Plugins" / "External" / "other" / "manifest.json", R"({"id":"other","version":"1"})");
  std::string_view const text = fuzz::asText(data, size);
  writeFile(registry, text);

  (void)installer::installedVersion(kPluginId, base);

  nlohmann::json const plain = nlohmann::json::parse(text, nullptr, false, false);
  if (!plain.is_discarded()) {
    for (int const indent : {-1, 2}) {
      std::string const library = plain.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
      fuzz::check(plugin_export::registryText(plain, indent) == library,
                  "the registry's writer writes otherwise than the JSON library");
    }
  }

  plugin_export::InstallOptions options;
  options.uxpBaseDir = base;
  plugin_export::InstallResult const installed = plugin_export::installIntoPhotoshop(pluginFolder(), options);
  fuzz::check(installed.ok || !installed.error.empty(), "installation failed without a message");
  if (installed.ok) {
    fuzz::check(installer::installedVersion(kPluginId, base) == std::optional<std::string>("2.0.0"),
                "an installed plug-in is not registered with its version");
    fuzz::check(fs::exists(base / "Plugins" / "External" / "com.velto.fuzz_2.0.0" / "manifest.json"),
                "an installed plug-in has no folder");
    std::string ignored;
    std::optional<nlohmann::json> const before = plugin_export::parseRegistryText(text, ignored);
    std::optional<nlohmann::json> const after = plugin_export::parseRegistryText(registryFileText(registry), ignored);
    fuzz::check(before && after && withoutOwnEntries(*before) == withoutOwnEntries(*after),
                "what is not the plug-in's changed in the registry");
  }

  writeFile(registry, text);
  plugin_export::UninstallResult const removed = plugin_export::uninstallFromPhotoshop(kPluginId, options);
  fuzz::check(removed.ok || !removed.error.empty(), "removal failed without a message");
  fuzz::check(fs::exists(sentinel), "a file outside the UXP folder went away");
  fuzz::check(fs::exists(base / "Plugins" / "External" / "other" / "manifest.json"),
              "another plug-in's folder went away");
  return 0;
}
