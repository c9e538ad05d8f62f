#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

// Putting the UXP plug-in into the host and taking it out again: the versioned
// plug-in folders below the host's External folder and the host's plug-in registry
// file PS.json. Every failure comes back as a message in the result, never as an
// exception; non-fatal problems come back as warnings. One installation or
// removal at a time changes a base folder: each holds a lock on the registry's
// folder from its start to its end, and one that finds it held waits a bounded
// time and then fails.
namespace velto::plugin_export {

struct InstallOptions {
  std::filesystem::path uxpBaseDir;      // empty: defaultUxpBaseDir()
  std::string hostMinVersion = "24.2.0"; // empty or blanks only: "24.2.0"; otherwise written as given
  bool allowReinstall = true;            // replace an installed folder of the same version
  // Copies one file: of the plug-in folder to its place in the new version, or
  // the registry to its backup; empty: std::filesystem::copy_file. Lets a test
  // make the copy fail part way.
  std::function<void(std::filesystem::path const& from, std::filesystem::path const& to, std::error_code& error)>
      copyFile;
  // The other file operations, each replaceable the same way so that a test can
  // make one fail, or end the process, at a chosen point. Empty: the real one.
  // Renames a folder, or a backup to its name (std::filesystem::rename).
  std::function<void(std::filesystem::path const& from, std::filesystem::path const& to, std::error_code& error)>
      renamePath;
  // Removes a file, or a folder with everything in it (std::filesystem::remove_all).
  std::function<void(std::filesystem::path const& path, std::error_code& error)> removePath;
  // Puts a file's or a folder's content on disk (fsync); also the registry's
  // folder once the registry is written.
  std::function<void(std::filesystem::path const& path, std::error_code& error)> syncPath;
  // Writes the registry file: the failure message, or nothing once it is replaced.
  std::function<std::optional<std::string>(std::filesystem::path const& registry, std::string const& text)>
      writeRegistryFile;
};

struct InstallResult {
  // True only when the registry file was written and put on disk, and every
  // folder it no longer names was removed.
  bool ok = false;
  std::string error;  // one line, or one line per failure
  std::filesystem::path installDir;    // the version folder, known early (also on failure)
  std::filesystem::path registryPath;  // PS.json, once loaded
  std::filesystem::path backupPath;    // the copy made before the change; empty without a file
  bool reinstalled = false;            // an existing folder of the same version was replaced
  std::vector<std::string> removedOlderFolders;  // names, in the order of removal
  std::vector<std::string> warnings;
};

struct UninstallResult {
  // Ran to its end with every folder of the plug-in removed and the registry on
  // disk, also when there was nothing to remove.
  bool ok = false;
  std::string error;  // one line, or one line per failure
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

// How long an installation or removal waits for another one in the same base
// folder to finish before it fails; ten seconds unless set. Returns the wait it
// replaces.
std::chrono::milliseconds useLockWait(std::chrono::milliseconds wait);

// Whether `name` can stand as one folder name below External: not empty, not
// "." or "..", no '/' and no NUL. A plug-in's id and version both must be.
bool isPlainFolderName(std::string_view name);

// Copies the plug-in folder (which holds manifest.json) into External as
// <id>_<version>, registers it in PS.json in place of older entries of the same
// plug-in, and removes the older version folders once the registry is written
// and on disk. A folder that may be the plug-in's but cannot be checked (its
// manifest there but unreadable), or an External that cannot be listed, fails
// the install before anything changes. A linked folder in the plug-in folder is
// copied with its content. The copy goes into a hidden working folder beside the version folder, is put on
// disk, and takes its place by rename only once it is complete, so an install
// that fails (or is killed) part way leaves the installed version and the
// registry as they were. A folder leaves by one rename to a hidden name beside it
// before it is deleted, so no version folder is ever seen half deleted; what a
// killed install or uninstall left is finished by the next one. A PS.json that is
// a link is read, and written, at the file it leads to. Its backup takes its
// name only once it is whole; of the whole backups the newest ten are kept.
InstallResult installIntoPhotoshop(std::filesystem::path const& pluginDir, InstallOptions const& options);

// Drops every registry entry of the plug-in and removes its version folders:
// they are checked and moved aside, the registry is written, and only then are
// they deleted; a registry that cannot be written, or not put on disk, gets them
// back in place. A base folder with neither a registry folder nor External
// holds nothing to remove and is left as it is, nothing created. Of the options
// the base folder and the file operations are used.
UninstallResult uninstallFromPhotoshop(std::string const& pluginId, InstallOptions const& options);

}  // namespace velto::plugin_export
