// The host's plug-in registry PS.json as the installer finds it: the registered
// version is read, the plug-in installed over it and removed again. Each step
// gives a result or a failure with a message, and nothing outside the UXP
// folder is touched, whatever paths the registry names.

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "installer/plugin_export.h"
#include "installer/plugin_package.h"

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

  plugin_export::InstallOptions options;
  options.uxpBaseDir = base;
  plugin_export::InstallResult const installed = plugin_export::installIntoPhotoshop(pluginFolder(), options);
  fuzz::check(installed.ok || !installed.error.empty(), "installation failed without a message");
  if (installed.ok) {
    fuzz::check(installer::installedVersion(kPluginId, base) == std::optional<std::string>("2.0.0"),
                "an installed plug-in is not registered with its version");
    fuzz::check(fs::exists(base / "Plugins" / "External" / "com.velto.fuzz_2.0.0" / "manifest.json"),
                "an installed plug-in has no folder");
  }

  writeFile(registry, text);
  plugin_export::UninstallResult const removed = plugin_export::uninstallFromPhotoshop(kPluginId, options);
  fuzz::check(removed.ok || !removed.error.empty(), "removal failed without a message");
  fuzz::check(fs::exists(sentinel), "a file outside the UXP folder went away");
  fuzz::check(fs::exists(base / "Plugins" / "External" / "other" / "manifest.json"),
              "another plug-in's folder went away");
  return 0;
}
