#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The installer's view of the plug-in package that ships beside it and of the host
// installations on the machine, and the outcome records of installing and
// removing the plug-in. Nothing here throws for missing or malformed files.
namespace velto::installer {

struct PluginPackage {
  std::filesystem::path dir;  // the folder that holds manifest.json
  std::string id;             // never empty
  std::string name;           // may be empty
  std::string version;        // never empty
  std::string minHost = "24.2.0";
};

struct PhotoshopInstall {
  std::filesystem::path appPath;  // the ".app" bundle
  std::string name;               // its file name without the extension
  std::string version;            // CFBundleShortVersionString; empty when unreadable
  bool compatible = false;        // version known and at least the plug-in's minHost
};

enum ActionOutcome : int {
  kOutcomeInstalled = 0,
  kOutcomeUpdated = 1,
  kOutcomeReinstalled = 2,
  kOutcomeUninstalled = 3,
  kOutcomeNothingToUninstall = 4,
  kOutcomeFailed = 5,
};

struct ActionResult {
  bool ok = false;
  int outcome = kOutcomeFailed;
  std::string previousVersion;  // the version registered before; empty when none
  std::string newVersion;       // install only
  std::filesystem::path installDir;
  std::vector<std::string> removedOlderFolders;
  std::string detail;  // why it failed: one line, or one line per failure
  std::vector<std::string> warnings;  // the installation's or removal's, in the order they arose
};

// The word the command line prints for an outcome ("installed" … "failed").
char const* outcomeWord(int outcome);

// The files below are read only when they are regular files. One that is there
// but cannot be read (a folder in its place, no read permission, an I/O error)
// gives no result like a missing one; when `unreadable` is given it names that
// file, and is empty otherwise, so a caller can tell the user which file it is.

std::optional<PluginPackage> readPluginPackage(std::filesystem::path const& dir,
                                               std::filesystem::path* unreadable = nullptr);

// The package of the installer whose bundle folder is `bundlePath`: inside it
// (Contents/Resources/Plugin), then ".Plugin" and "Plugin" beside it. An
// unreadable manifest gives way to the next folder; `unreadable` names the first
// one only when no folder holds a package.
std::optional<PluginPackage> findPluginPackage(std::filesystem::path const& bundlePath,
                                               std::filesystem::path* unreadable = nullptr);

// "/Applications", then ~/Applications when HOME is set and not empty.
std::vector<std::filesystem::path> defaultPhotoshopSearchRoots();

// The host bundles directly under the roots or one folder below, newest first.
std::vector<PhotoshopInstall> findPhotoshopInstalls(std::vector<std::filesystem::path> const& roots,
                                                    std::string const& minVersion);

// The numbers of a dotted version text: digits up to each ".", an empty part 0;
// any other character ends the text ("25.1 beta" is [25, 1]).
std::vector<long> versionParts(std::string const& text);

// -1, 0 or 1 as a is older than, equal to or newer than b; missing parts are 0.
int compareVersions(std::string const& a, std::string const& b);

// The version the host registry lists for the plug-in (empty text when its entry
// has none); nothing when there is no entry or no readable registry. An empty
// `uxpBaseDir` means the default UXP folder.
std::optional<std::string> installedVersion(std::string const& pluginId, std::filesystem::path const& uxpBaseDir,
                                           std::filesystem::path* unreadable = nullptr);

ActionResult install(PluginPackage const& package, std::filesystem::path const& uxpBaseDir);
ActionResult uninstall(PluginPackage const& package, std::filesystem::path const& uxpBaseDir);

bool photoshopRunning();

}  // namespace velto::installer
