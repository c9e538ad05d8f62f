// A plug-in package's manifest.json, as the installer reads it when it looks
// for its package and when it installs: a package whose id and version can
// name a folder, or none; an installation into a version folder inside the
// host's External folder, or a failure with a message.

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "installer/plugin_export.h"
#include "installer/plugin_package.h"

namespace {

namespace fs = std::filesystem;

bool namesOneFolder(std::string const& text) {
  return !text.empty() && text.find('/') == std::string::npos && text.find('\0') == std::string::npos;
}

}  // namespace

VELTO_FUZZ_TARGET(plugin_manifest) {
  using namespace velto;
  fs::path const root = fuzz::scratchFolder() / "manifest";
  fs::path const plugin = root / "plugin";
  fs::path const base = root / "uxp";
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(plugin);
  std::string_view const text = fuzz::asText(data, size);
  std::ofstream(plugin / "manifest.json", std::ios::binary).write(text.data(), static_cast<std::streamsize>(size));

  std::optional<installer::PluginPackage> const package = installer::readPluginPackage(plugin);
  if (package) {
    fuzz::check(namesOneFolder(package->id) && namesOneFolder(package->version),
                "a package whose id or version cannot name a folder");
  }

  plugin_export::InstallOptions options;
  options.uxpBaseDir = base;
  plugin_export::InstallResult const installed = plugin_export::installIntoPhotoshop(plugin, options);
  if (!installed.ok) {
    fuzz::check(!installed.error.empty(), "installation failed without a message");
    return 0;
  }
  fuzz::check(installed.installDir.parent_path() == base / "Plugins" / "External",
              "the plug-in went somewhere else than the External folder");
  fuzz::check(fs::exists(installed.installDir / "manifest.json"), "an installed plug-in lacks its manifest");
  return 0;
}
