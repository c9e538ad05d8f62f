#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

// Putting the UXP plug-in into the host and taking it out again: the versioned
// plug-in folders below the host's External folder and the host's plug-in registry
// file PS.json. Every failure comes back as a message in the result, never as an
// exception; non-fatal problems come back as warnings.
namespace velto::plugin_export {

struct InstallOptions {
  std::filesystem::path uxpBaseDir;      // empty: defaultUxpBaseDir()
  std::string hostMinVersion = "24.2.0"; // empty or blanks only: "24.2.0"; otherwise written as given
  bool allowReinstall = true;            // replace an installed folder of the same version
  // Copies one file of the plug-in folder to its place in the new version; empty:
  // std::filesystem::copy_file. Lets a test make the copy fail part way.
  std::function<void(std::filesystem::path const& from, std::filesystem::path const& to, std::error_code& error)>
      copyFile;
};

struct InstallResult {
  bool ok = false;  // true only when the registry file was written
  std::string error;
  std::filesystem::path installDir;    // the version folder, known early (also on failure)
  std::filesystem::path registryPath;  // PS.json, once loaded
  std::filesystem::path backupPath;    // the copy made before the change; empty without a file
  bool reinstalled = false;            // an existing folder of the same version was replaced
  std::vector<std::string> removedOlderFolders;  // names, in the order of removal
  std::vector<std::string> warnings;
};

struct UninstallResult {
  bool ok = false;  // ran to its end, also when there was nothing to remove
  std::string error;
  std::filesystem::path registryPath;
  std::filesystem::path backupPath;
  bool uninstalled = false;  // an entry was dropped and written, or a folder removed
  std::vector<std::string> warnings;
};

// English messages when `lang` begins with "en" (en, en-US, en_GB); German for
// everything else, including "EN".
void setMessageLanguage(std::string const& lang);

// VELTO_UXP_BASE_DIR when set and not empty, else the host's UXP folder below the
// home folder: ~/Library/Application Support/Adobe/UXP.
std::filesystem::path defaultUxpBaseDir();

// Whether a process whose short name contains "Photoshop" runs: read from /proc,
// or from the process table useProcessTable named.
bool isPhotoshopRunning();

// Points the host check at another process table laid out as /proc is (a folder
// per process id holding its "comm"); empty means /proc again. Tests hand the
// check a table that holds only their own entries, so other programs on the
// machine cannot decide the outcome. Set it before any check runs. Returns the
// table it replaces.
std::string useProcessTable(std::string root);

// Whether `name` can stand as one folder name below External: not empty, not
// "." or "..", no '/' and no NUL. A plug-in's id and version both must be.
bool isPlainFolderName(std::string_view name);

// Copies the plug-in folder (which holds manifest.json) into External as
// <id>_<version>, registers it in PS.json in place of older entries of the same
// plug-in, and removes the older version folders once the registry is written.
// The copy goes into a hidden working folder beside the version folder and takes
// its place by rename only once it is complete, so an install that fails (or is
// killed) part way leaves the installed version and the registry as they were;
// the working folders a killed install left are tidied away by the next install
// or uninstall.
InstallResult installIntoPhotoshop(std::filesystem::path const& pluginDir, InstallOptions const& options);

// Drops every registry entry of the plug-in and removes its version folders. Only
// `uxpBaseDir` of the options is used.
UninstallResult uninstallFromPhotoshop(std::string const& pluginId, InstallOptions const& options);

}  // namespace velto::plugin_export
