#include "installer/plugin_export.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/environment.h"
#include "core/replacing_file.h"
#include "platform/home_folder.h"
#include "platform/path_exchange.h"
#include "platform/running_processes.h"

namespace {

// The language of this file's messages; separate from the core message locale, the
// program's entry sets both.
std::atomic<bool> gEnglishMessages{false};

// The process table the host check reads; empty: /proc.
std::string gProcessTable;

std::string L(char const* de, char const* en) { return gEnglishMessages.load() ? en : de; }

}  // namespace

namespace velto::plugin_export {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr char kDefaultHostMinVersion[] = "24.2.0";
constexpr std::string_view kRegistryPrefix = "$localPlugins/External/";
constexpr std::size_t kMaxRegistryDepth = 1000;

struct ManifestInfo {
  std::string id;
  std::string name;
  std::string version;
};

struct LoadedRegistry {
  json document;
  fs::path path;
  fs::path backupPath;
};

std::string millisecondsNow() {
  auto const now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(fs::path const& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<ManifestInfo> readManifestFromFile(fs::path const& file) {
  std::optional<std::string> const bytes = readWholeFile(file);
  if (!bytes) return std::nullopt;
  json const manifest = json::parse(*bytes, nullptr, false, false);
  if (!manifest.is_object()) return std::nullopt;
  auto const text = [&manifest](char const* key) -> std::optional<std::string> {
    auto const it = manifest.find(key);
    if (it == manifest.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> id = text("id");
  std::optional<std::string> name = text("name");
  std::optional<std::string> version = text("version");
  if (!id || !name || !version) return std::nullopt;
  ManifestInfo const info{std::move(*id), std::move(*name), std::move(*version)};
  if (info.id.empty() || info.version.empty()) return std::nullopt;
  // The version folder is named id + "_" + version: both must keep it one plain name.
  if (!isPlainFolderName(info.id) || !isPlainFolderName(info.version)) return std::nullopt;
  return info;
}

// The folder is the plug-in's own: its manifest names the same id.
bool folderMarkerMatches(fs::path const& dir, std::string const& pluginId) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return false;
  std::optional<ManifestInfo> const manifest = readManifestFromFile(dir / "manifest.json");
  return manifest && manifest->id == pluginId;
}

std::optional<std::string> folderNameFromRegistryPath(std::string const& registryPath) {
  if (registryPath.size() <= kRegistryPrefix.size() || registryPath.compare(0, kRegistryPrefix.size(), kRegistryPrefix) != 0) {
    return std::nullopt;
  }
  std::string rest = registryPath.substr(kRegistryPrefix.size());
  if (!isPlainFolderName(rest)) return std::nullopt;
  return rest;
}

// The deepest nesting of arrays and objects in a JSON text (brackets inside strings
// do not count); an estimate that never falls short for valid JSON.
std::size_t nestingDepth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool isEntryOf(json const& element, std::string const& pluginId) {
  if (!element.is_object()) return false;
  auto const it = element.find("pluginId");
  return it != element.end() && it->is_string() && it->get_ref<std::string const&>() == pluginId;
}

// An entry's "path" as text: empty when missing; a value of another type is shown
// as its JSON text, so it counts as an unexpected path.
std::string entryPath(json const& entry) {
  auto const it = entry.find("path");
  if (it == entry.end()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> loadRegistry(fs::path const& uxpBaseDir, LoadedRegistry& out) {
  fs::path const dir = uxpBaseDir / "PluginsInfo" / "v1";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec && !fs::is_directory(dir, ec)) {
    return L("Konnte PluginsInfo/v1 nicht anlegen: ", "Could not create PluginsInfo/v1: ") + dir.string();
  }
  out.path = dir / "PS.json";
  out.backupPath.clear();
  if (!fs::exists(out.path, ec) || ec) {
    out.document = json::object({{"plugins", json::array()}});
    return std::nullopt;
  }
  std::optional<std::string> const text = readWholeFile(out.path);
  if (!text) return L("Konnte PS.json nicht lesen: ", "Could not read PS.json: ") + out.path.string();
  // The registry is copied and written again element by element, both recursive
  // over the nesting: a file nested without bound must not exhaust the stack.
  if (nestingDepth(*text) > kMaxRegistryDepth) {
    return L("PS.json ist kein gültiges JSON: ", "PS.json is not valid JSON: ") +
           L("tiefer als 1000 Ebenen verschachtelt", "nested deeper than 1000 levels");
  }
  try {
    out.document = json::parse(*text, nullptr, true, false);
  } catch (json::exception const& error) {
    // Besides syntax errors the parser throws out_of_range for a number past
    // the double range: both mean the file is not JSON this reader can hold.
    return L("PS.json ist kein gültiges JSON: ", "PS.json is not valid JSON: ") + error.what();
  }
  auto const plugins = out.document.is_object() ? out.document.find("plugins") : out.document.end();
  if (!out.document.is_object() || plugins == out.document.end() || !plugins->is_array()) {
    return L("PS.json hat nicht das erwartete Format ('plugins'-Array fehlt)",
             "PS.json does not have the expected format ('plugins' array missing)");
  }
  fs::path const backup = out.path.string() + ".bak-velto-" + millisecondsNow();
  fs::copy_file(out.path, backup, fs::copy_options::overwrite_existing, ec);
  if (ec) return L("Konnte PS.json nicht sichern (Backup): ", "Could not back up PS.json: ") + backup.string();
  out.backupPath = backup;
  return std::nullopt;
}

// Loads the registry and records where it and its backup lie in the result; false
// with the result's error set when it cannot be used.
template <typename Result>
bool loadRegistryInto(fs::path const& uxpBaseDir, LoadedRegistry& registry, Result& result) {
  if (std::optional<std::string> const failure = loadRegistry(uxpBaseDir, registry)) {
    result.error = *failure;
    return false;
  }
  result.registryPath = registry.path;
  result.backupPath = registry.backupPath;
  return true;
}

// Writes through a new temporary file beside the target that is renamed over it
// once it is on disk; on failure the old file stays and the temporary one is gone.
std::optional<std::string> writeFileAtomic(fs::path const& target, std::string const& text) {
  std::string const temporary = target.string() + ".tmp-velto-" + millisecondsNow();
  core::ReplacingFile file(target.string(), temporary);
  if (!file.isOpen()) return L("Konnte Temp-Datei nicht anlegen: ", "Could not create temp file: ") + temporary;
  if (!file.write(text.data(), text.size())) return L("Schreibfehler: ", "Write error: ") + temporary;
  std::string renameFailure;
  if (!file.commit(&renameFailure)) {
    if (renameFailure.empty()) return L("Schreibfehler: ", "Write error: ") + temporary;
    return L("Konnte Datei nicht atomar ersetzen: ", "Could not replace file atomically: ") + target.string();
  }
  return std::nullopt;
}

std::optional<std::string> writeRegistry(LoadedRegistry& registry, json plugins) {
  registry.document["plugins"] = std::move(plugins);
  std::string const text = registry.document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  return writeFileAtomic(registry.path, text);
}

// Removes the folders in External whose names begin with the id and "_" and that
// carry the plug-in's marker, in ascending path order; `keepFolder` stays.
std::vector<std::string> removeSiblingVersionFolders(fs::path const& externalDir, std::string const& pluginId,
                                                     std::string const& keepFolder, std::vector<std::string>& warnings) {
  std::string const prefix = pluginId + "_";
  std::vector<fs::path> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(externalDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string const name = it->path().filename().string();
    if (name == keepFolder || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code typeError;
    if (it->is_directory(typeError) && !typeError) candidates.push_back(it->path());
  }
  std::sort(candidates.begin(), candidates.end());
  std::vector<std::string> removed;
  for (fs::path const& folder : candidates) {
    if (!folderMarkerMatches(folder, pluginId)) continue;
    fs::remove_all(folder, ec);
    if (ec) {
      warnings.push_back(L("Alten Plugin-Ordner konnte nicht entfernt werden: ", "Could not remove old plugin folder: ") +
                         folder.string());
    } else {
      removed.push_back(folder.filename().string());
    }
  }
  return removed;
}

// Copies the plug-in folder into the new version folder. Every target is taken
// from the listing path, never from a resolved link, so it stays below `dest`; a
// link to a file is copied as that file's content under the link's own name.
std::optional<std::string> copyPluginTree(fs::path const& pluginDir, fs::path const& dest,
                                          InstallOptions const& options) {
  std::string const unreadable = L("Konnte Ordner nicht lesen: ", "Could not read folder: ") + pluginDir.string();
  std::error_code ec;
  fs::recursive_directory_iterator it(pluginDir, fs::directory_options::none, ec);
  if (ec) return unreadable;
  for (fs::recursive_directory_iterator const end; it != end; it.increment(ec)) {
    fs::path const relative = it->path().lexically_relative(pluginDir);
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return unreadable;
    fs::path const target = dest / relative;
    std::error_code typeError;
    if (it->is_directory(typeError)) {
      std::error_code createError;
      fs::create_directories(target, createError);
      if (createError && !fs::is_directory(target, createError)) {
        return L("Konnte Ordner nicht anlegen: ", "Could not create folder: ") + target.string();
      }
      continue;
    }
    std::error_code ignored;
    fs::create_directories(target.parent_path(), ignored);
    std::error_code copyError;
    if (options.copyFile) {
      options.copyFile(it->path(), target, copyError);
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, copyError);
    }
    if (copyError) return L("Konnte Datei nicht kopieren: ", "Could not copy file: ") + target.string();
  }
  // A listing that breaks off half-way would leave a partial plug-in behind a
  // registry entry that looks complete.
  if (ec) return unreadable;
  return std::nullopt;
}

// The working folders beside a version folder: the new version while it is
// copied, and the version it replaces while the registry is written. Hidden, so
// that neither looks like an installed version.
constexpr std::string_view kCopyingSuffix = ".installing";
constexpr std::string_view kReplacedSuffix = ".old";

fs::path workingFolder(fs::path const& versionFolder, std::string_view suffix) {
  return versionFolder.parent_path() / ("." + versionFolder.filename().string() + std::string(suffix));
}

void removeQuietly(fs::path const& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Tidies what an install killed part way left beside the plug-in's version
// folders: a replaced version whose folder is missing (the kill fell between the
// two renames) goes back in place, every other working folder is removed. A
// working folder whose manifest names another plug-in is not this one's.
void tidyWorkingFolders(fs::path const& externalDir, std::string const& pluginId) {
  std::string const prefix = "." + pluginId + "_";
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(externalDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string const name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!name.ends_with(kCopyingSuffix) && !name.ends_with(kReplacedSuffix)) continue;
    std::error_code typeError;
    if (it->is_directory(typeError) && !typeError && !it->is_symlink(typeError)) leftovers.push_back(it->path());
  }
  for (fs::path const& folder : leftovers) {
    std::optional<ManifestInfo> const manifest = readManifestFromFile(folder / "manifest.json");
    if (manifest && manifest->id != pluginId) continue;
    std::string const name = folder.filename().string();
    if (manifest && name.ends_with(kReplacedSuffix)) {
      fs::path const version = externalDir / name.substr(1, name.size() - 1 - kReplacedSuffix.size());
      std::error_code statusError;
      if (fs::symlink_status(version, statusError).type() == fs::file_type::not_found) {
        std::error_code renameError;
        fs::rename(folder, version, renameError);
        if (!renameError) continue;
      }
    }
    removeQuietly(folder);
  }
}

// Where a folder put in place left the one it replaced: there until the
// registry names the new version, so that a failed write can put it back.
struct Placement {
  bool ok = false;
  fs::path replaced;  // empty: nothing stood at the target
};

// Moves the complete copy `ready` to `target`; on failure nothing has changed.
Placement putInPlace(fs::path const& ready, fs::path const& target) {
  Placement placement;
  std::error_code ec;
  fs::file_type const standing = fs::symlink_status(target, ec).type();
  if (standing == fs::file_type::none) return placement;  // the status could not be read
  if (standing == fs::file_type::not_found) {
    fs::rename(ready, target, ec);
    placement.ok = !ec;
    return placement;
  }
  // One atomic swap where the file system offers it, so that the version folder
  // is never missing; else two renames, the first of which the next run undoes
  // when the installer is killed between them.
  if (platform::exchangePaths(ready.string(), target.string())) {
    placement.ok = true;
    placement.replaced = ready;
    return placement;
  }
  fs::path const old = workingFolder(target, kReplacedSuffix);
  removeQuietly(old);
  fs::rename(target, old, ec);
  if (ec) return placement;
  fs::rename(ready, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::rename(old, target, ignored);
    return placement;
  }
  placement.ok = true;
  placement.replaced = old;
  return placement;
}

// Undoes putInPlace: the replaced folder goes back, or the new one away.
void takeBack(Placement const& placement, fs::path const& target) {
  if (placement.replaced.empty()) {
    removeQuietly(target);
  } else if (platform::exchangePaths(placement.replaced.string(), target.string())) {
    removeQuietly(placement.replaced);
  } else {
    removeQuietly(target);
    std::error_code ignored;
    fs::rename(placement.replaced, target, ignored);
  }
}

std::string hostRunningWarning() {
  return L("Photoshop läuft — Plugin erscheint nach einem Neustart von Photoshop; die Registry wird von Photoshop "
           "beim Beenden ggf. überschrieben, dann Installation wiederholen.",
           "Photoshop is running — the plugin appears after Photoshop is restarted; Photoshop may overwrite the "
           "registry on quit, in that case install again.");
}

fs::path baseFolder(InstallOptions const& options) {
  return options.uxpBaseDir.empty() ? defaultUxpBaseDir() : options.uxpBaseDir;
}

// What an old registry entry of the plug-in asks for once the new registry is on
// disk: a warning about its path, or the removal of its folder.
struct OldEntryAction {
  std::string warning;
  std::string folderName;
};

InstallResult installCore(ManifestInfo const& manifest,
                          std::function<std::optional<std::string>(fs::path const&)> const& populate,
                          InstallOptions const& options) {
  InstallResult result;
  fs::path const base = baseFolder(options);
  bool const blank = std::all_of(options.hostMinVersion.begin(), options.hostMinVersion.end(),
                                 [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
  std::string const hostMinVersion = blank ? std::string(kDefaultHostMinVersion) : options.hostMinVersion;

  fs::path const external = base / "Plugins" / "External";
  std::error_code ec;
  fs::create_directories(external, ec);
  if (ec && !fs::is_directory(external, ec)) {
    result.error = L("Konnte Plugins/External nicht anlegen: ", "Could not create Plugins/External: ") + external.string();
    return result;
  }

  tidyWorkingFolders(external, manifest.id);
  std::string const folderName = manifest.id + "_" + manifest.version;
  result.installDir = external / folderName;
  if (fs::exists(result.installDir, ec)) {
    if (!folderMarkerMatches(result.installDir, manifest.id)) {
      result.error = L("Zielordner existiert bereits und trägt kein passendes manifest.json: ",
                       "Target folder already exists and has no matching manifest.json: ") +
                     result.installDir.string();
      return result;
    }
    if (!options.allowReinstall) {
      result.error = L("Plugin ist bereits in dieser Version installiert: ", "Plugin is already installed in this version: ") +
                     result.installDir.string();
      return result;
    }
  }
  // The installed version stays untouched until its successor is complete.
  fs::path const copying = workingFolder(result.installDir, kCopyingSuffix);
  // Whatever stands at the working name (a link the tidy-up left alone, a
  // folder of another plug-in) is no place to copy into: the copy would
  // follow it out of External.
  removeQuietly(copying);
  fs::create_directories(copying, ec);
  if (ec && !fs::is_directory(copying, ec)) {
    result.error = L("Konnte Plugin-Ordner nicht anlegen: ", "Could not create plugin folder: ") + copying.string();
    return result;
  }
  if (std::optional<std::string> const failure = populate(copying)) {
    removeQuietly(copying);
    result.error = *failure;
    return result;
  }

  LoadedRegistry registry;
  if (!loadRegistryInto(base, registry, result)) {
    removeQuietly(copying);
    return result;
  }

  json const entry = {{"hostMinVersion", hostMinVersion},
                      {"name", manifest.name},
                      {"path", std::string(kRegistryPrefix) + folderName},
                      {"pluginId", manifest.id},
                      {"status", "enabled"},
                      {"type", "uxp"},
                      {"versionString", manifest.version}};
  json plugins = json::array();
  std::vector<OldEntryAction> oldEntries;
  bool placed = false;
  for (json const& element : registry.document["plugins"]) {
    if (!isEntryOf(element, manifest.id)) {
      plugins.push_back(element);
      continue;
    }
    if (!placed) plugins.push_back(entry);
    placed = true;
    std::string const path = entryPath(element);
    std::optional<std::string> const name = folderNameFromRegistryPath(path);
    if (!name) {
      if (!path.empty()) {
        oldEntries.push_back({L("Alter Registrierungseintrag mit unerwartetem Pfad übersprungen: ",
                                "Skipped old registry entry with unexpected path: ") + path, {}});
      }
    } else if (*name != folderName) {
      oldEntries.push_back({{}, *name});
    }
  }
  if (!placed) plugins.push_back(entry);

  Placement const placement = putInPlace(copying, result.installDir);
  if (!placement.ok) {
    removeQuietly(copying);
    result.error = L("Konnte Plugin-Ordner nicht ersetzen: ", "Could not replace plugin folder: ") +
                   result.installDir.string();
    return result;
  }
  // The replaced and the older folders go only once the registry names the new
  // one: a failed write must leave the registered version in place.
  if (std::optional<std::string> const writeFailure = writeRegistry(registry, std::move(plugins))) {
    takeBack(placement, result.installDir);
    result.error = *writeFailure;
    return result;
  }
  result.reinstalled = !placement.replaced.empty();
  if (!placement.replaced.empty()) {
    fs::remove_all(placement.replaced, ec);
    if (ec) {
      result.warnings.push_back(L("Alten Plugin-Ordner konnte nicht entfernt werden: ",
                                  "Could not remove old plugin folder: ") +
                                placement.replaced.string());
    }
  }
  for (OldEntryAction const& action : oldEntries) {
    if (!action.warning.empty()) {
      result.warnings.push_back(action.warning);
      continue;
    }
    fs::path const old = external / action.folderName;
    if (!folderMarkerMatches(old, manifest.id)) continue;
    fs::remove_all(old, ec);
    if (ec) {
      result.warnings.push_back(
          L("Alten Plugin-Ordner konnte nicht entfernt werden: ", "Could not remove old plugin folder: ") + old.string());
    } else {
      result.removedOlderFolders.push_back(action.folderName);
    }
  }
  for (std::string& name : removeSiblingVersionFolders(external, manifest.id, folderName, result.warnings)) {
    result.removedOlderFolders.push_back(std::move(name));
  }
  if (isPhotoshopRunning()) result.warnings.push_back(hostRunningWarning());
  result.ok = true;
  return result;
}

}  // namespace

void setMessageLanguage(std::string const& lang) { gEnglishMessages.store(lang.rfind("en", 0) == 0); }

fs::path defaultUxpBaseDir() {
  std::string const override = core::environmentText("VELTO_UXP_BASE_DIR");
  if (!override.empty()) return override;
  std::string home = platform::homeFolder();
  if (home.empty()) home = "/";
  return fs::path(home) / "Library" / "Application Support" / "Adobe" / "UXP";
}

bool isPhotoshopRunning() {
  if (!gProcessTable.empty()) return platform::anyProcessNameContains("Photoshop", gProcessTable);
  return platform::anyProcessNameContains("Photoshop");
}

std::string useProcessTable(std::string root) { return std::exchange(gProcessTable, std::move(root)); }

// One name directly below External: a registry path or a manifest must never be
// able to point a removal or a copy anywhere else.
bool isPlainFolderName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

InstallResult installIntoPhotoshop(fs::path const& pluginDir, InstallOptions const& options) {
  std::error_code ec;
  if (!fs::exists(pluginDir, ec)) {
    InstallResult result;
    result.error = L("Ordner existiert nicht: ", "Folder does not exist: ") + pluginDir.string();
    return result;
  }
  fs::path const manifestPath = pluginDir / "manifest.json";
  std::optional<ManifestInfo> const manifest = readManifestFromFile(manifestPath);
  if (!manifest) {
    InstallResult result;
    result.error = L("manifest.json konnte nicht gelesen werden: ", "manifest.json could not be read: ") +
                   manifestPath.string();
    return result;
  }
  return installCore(
      *manifest, [&](fs::path const& dest) { return copyPluginTree(pluginDir, dest, options); }, options);
}

UninstallResult uninstallFromPhotoshop(std::string const& pluginId, InstallOptions const& options) {
  UninstallResult result;
  fs::path const base = baseFolder(options);
  fs::path const external = base / "Plugins" / "External";

  std::error_code ec;
  if (fs::is_directory(external, ec)) tidyWorkingFolders(external, pluginId);

  LoadedRegistry registry;
  if (!loadRegistryInto(base, registry, result)) return result;

  json plugins = json::array();
  bool dropped = false;
  for (json const& element : registry.document["plugins"]) {
    if (!isEntryOf(element, pluginId)) {
      plugins.push_back(element);
      continue;
    }
    dropped = true;
    std::string const path = entryPath(element);
    std::optional<std::string> const name = folderNameFromRegistryPath(path);
    if (!name) {
      if (!path.empty()) {
        result.warnings.push_back(
            L("Registrierungseintrag mit unerwartetem Pfad übersprungen: ", "Skipped registry entry with unexpected path: ") +
            path);
      }
      continue;
    }
    fs::path const folder = external / *name;
    if (!folderMarkerMatches(folder, pluginId)) continue;
    fs::remove_all(folder, ec);
    if (ec) {
      result.warnings.push_back(L("Plugin-Ordner konnte nicht entfernt werden: ", "Could not remove plugin folder: ") +
                                folder.string());
    }
  }

  std::vector<std::string> removed;
  if (fs::is_directory(external, ec)) removed = removeSiblingVersionFolders(external, pluginId, {}, result.warnings);

  if (dropped) {
    if (std::optional<std::string> const failure = writeRegistry(registry, std::move(plugins))) {
      result.error = *failure;
      return result;
    }
    if (isPhotoshopRunning()) result.warnings.push_back(hostRunningWarning());
    result.ok = true;
    result.uninstalled = true;
    return result;
  }
  result.ok = true;
  result.uninstalled = !removed.empty();
  return result;
}

}  // namespace velto::plugin_export
