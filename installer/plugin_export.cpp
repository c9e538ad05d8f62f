#include "installer/plugin_export.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/environment.h"
#include "core/input_file.h"
#include "core/replacing_file.h"
#include "installer/registry_json.h"
#include "platform/home_folder.h"
#include "platform/path_exchange.h"
#include "platform/running_processes.h"

namespace {

// The language of this file's messages; separate from the core message locale, the
// program's entry sets both.
std::atomic<bool> gEnglishMessages{false};

// The process table the host check reads; empty: /proc.
std::string gProcessTable;

// How long an installer waits for another one in the same base folder.
std::atomic<std::chrono::milliseconds::rep> gLockWaitMilliseconds{10000};

std::string L(char const* de, char const* en) { return gEnglishMessages.load() ? en : de; }

}  // namespace

namespace velto::plugin_export {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr char kDefaultHostMinVersion[] = "24.2.0";
constexpr std::string_view kRegistryPrefix = "$localPlugins/External/";
constexpr std::size_t kMaxRegistryDepth = 1000;
constexpr std::size_t kBackupsKept = 10;
constexpr std::string_view kBackupInfix = ".bak-velto-";
constexpr std::string_view kTemporaryInfix = ".tmp-velto-";

struct ManifestInfo {
  std::string id;
  std::string name;
  std::string version;
};

struct LoadedRegistry {
  json document;
  fs::path path;  // PS.json, as the host names it (written through its links)
  fs::path backupPath;
};

std::string millisecondsNow() {
  auto const now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Whether `text` is a count of milliseconds as millisecondsNow() writes it.
bool isMillisecondsText(std::string_view text) {
  return !text.empty() && (text[0] != '0' || text.size() == 1) &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string diskFailure(fs::path const& path) {
  return L("Konnte nicht auf den Datenträger schreiben: ", "Could not write to disk: ") + path.string();
}

std::string unreadableFolder(fs::path const& folder) {
  return L("Konnte Ordner nicht lesen: ", "Could not read folder: ") + folder.string();
}

// Where an older version's folder, or one an install replaced, stays.
std::string oldFolderMessage() {
  return L("Alten Plugin-Ordner konnte nicht entfernt werden: ", "Could not remove old plugin folder: ");
}

std::string uncheckableFolder(fs::path const& folder) {
  return L("Plugin-Ordner konnte nicht geprüft werden: ", "Could not check plugin folder: ") + folder.string();
}

// How a write of the registry ended.
struct RegistryWrite {
  std::optional<std::string> failure;   // not replaced: the file there before stays
  std::optional<std::string> unsynced;  // replaced, but its folder is not on disk: a power cut may undo it
};

// The installation's file operations: the seams the options set, else the real
// ones. Every step that moves, deletes or makes durable goes through here.
class FileSteps {
 public:
  explicit FileSteps(InstallOptions const& options) : options_(options) {}

  void copy(fs::path const& from, fs::path const& to, std::error_code& error) const {
    error.clear();
    if (options_.copyFile) {
      options_.copyFile(from, to, error);
    } else {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    }
  }

  void rename(fs::path const& from, fs::path const& to, std::error_code& error) const {
    error.clear();
    if (options_.renamePath) {
      options_.renamePath(from, to, error);
    } else {
      fs::rename(from, to, error);
    }
  }

  void remove(fs::path const& path, std::error_code& error) const {
    error.clear();
    if (options_.removePath) {
      options_.removePath(path, error);
    } else {
      fs::remove_all(path, error);
    }
  }

  // Puts the content of a file, or the entries of a folder, on disk.
  void sync(fs::path const& path, std::error_code& error) const {
    error.clear();
    if (options_.syncPath) {
      options_.syncPath(path, error);
      return;
    }
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      error.assign(errno, std::generic_category());
      return;
    }
    // A file system that cannot sync (EINVAL) keeps nothing to put on disk.
    if (::fsync(fd) != 0 && errno != EINVAL) error.assign(errno, std::generic_category());
    ::close(fd);
  }

  // Writes the registry file and puts its folder on disk.
  RegistryWrite writeRegistry(fs::path const& registry, std::string const& text) const;

  // The folder synced, with the message of a failure.
  std::optional<std::string> syncFolder(fs::path const& folder) const {
    std::error_code error;
    sync(folder, error);
    if (error) return diskFailure(folder);
    return std::nullopt;
  }

 private:
  InstallOptions const& options_;
};

// The whole file, or nothing when it cannot be opened or read. `unreadable`,
// when given, tells a file that is there but cannot be read (no permission, an
// I/O error, a folder it lies in that cannot be searched) from one that is
// missing or is no file at all.
std::optional<std::string> readWholeFile(fs::path const& file, bool* unreadable = nullptr) {
  core::InputFileError error = core::InputFileError::None;
  // Regular files only: a FIFO planted at a manifest's name would block the read.
  std::optional<std::string> text =
      core::readInputText(file.string(), std::numeric_limits<std::uint64_t>::max(), &error);
  if (unreadable != nullptr) {
    // Only a file that could not be opened needs a look at whether it is there.
    std::error_code ec;
    *unreadable = !text && (error == core::InputFileError::ReadFailed ||
                            (error == core::InputFileError::CannotOpen &&
                             fs::status(file, ec).type() != fs::file_type::not_found));
  }
  return text;
}

std::optional<ManifestInfo> readManifestFromFile(fs::path const& file, bool* unreadable = nullptr) {
  std::optional<std::string> const bytes = readWholeFile(file, unreadable);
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

// Whether a folder is the plug-in's own.
enum class Marker {
  Matches,     // its manifest names the plug-in's id
  Differs,     // no such folder, no manifest, or one that is none or names another id
  Unreadable,  // the folder or its manifest is there but cannot be read: it may be the plug-in's
};

Marker folderMarkerMatches(fs::path const& dir, std::string const& pluginId) {
  std::error_code ec;
  fs::file_type const type = fs::status(dir, ec).type();
  if (type == fs::file_type::not_found) return Marker::Differs;
  if (ec) return Marker::Unreadable;
  if (type != fs::file_type::directory) return Marker::Differs;
  bool unreadable = false;
  std::optional<ManifestInfo> const manifest = readManifestFromFile(dir / "manifest.json", &unreadable);
  if (unreadable) return Marker::Unreadable;
  return manifest && manifest->id == pluginId ? Marker::Matches : Marker::Differs;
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
  return it->is_string() ? it->get<std::string>() : registryText(*it, -1);
}

// The registry file the host reads at `path`: the path itself or, through its
// links, the file they lead to, missing or not, which a write replaces. Nothing,
// with the message in `error`, where no write could replace it (a link loop, a
// FIFO, socket or device, which would also hang the read).
std::optional<fs::path> registryFileBehind(fs::path const& path, std::string& error) {
  std::string refusal;
  std::optional<std::string> file = core::replacedFileOf(path.string(), &refusal);
  if (file) return fs::path(std::move(*file));
  error = L("PS.json kann nicht ersetzt werden: ", "PS.json cannot be replaced: ") + path.string() + " (" + refusal + ")";
  return std::nullopt;
}

// The files `folder` holds whose names are `stem` and `infix` followed by a count
// of milliseconds: the installer's own backups or temporary files, never a link or
// a folder of that name. Newest first.
std::vector<fs::path> ownFilesBeside(fs::path const& folder, std::string const& stem, std::string_view infix) {
  std::string const prefix = stem + std::string(infix);
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string const name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0 || !isMillisecondsText(std::string_view(name).substr(prefix.size()))) {
      continue;
    }
    std::error_code typeError;
    if (it->symlink_status(typeError).type() == fs::file_type::regular && !typeError) {
      found.emplace_back(name.substr(prefix.size()), it->path());
    }
  }
  // Counts of one length compare as their texts do.
  std::sort(found.begin(), found.end(), [](auto const& a, auto const& b) {
    return a.first.size() != b.first.size() ? a.first.size() > b.first.size() : a.first > b.first;
  });
  std::vector<fs::path> paths;
  for (auto& entry : found) paths.push_back(std::move(entry.second));
  return paths;
}

// Removes what a write killed part way left: the temporary files of the
// installer's own writes, beside PS.json and, when it is a link, beside the file
// it leads to, where the write puts them. Only while the lock is held, so never
// another installer's.
void removeOwnTemporaryFiles(fs::path const& registryFolder) {
  fs::path const registry = registryFolder / "PS.json";
  std::vector<fs::path> folders = {registryFolder};
  std::string ignored;
  if (std::optional<fs::path> const file = registryFileBehind(registry, ignored)) {
    if (file->parent_path() != registryFolder) folders.push_back(file->parent_path());
  }
  for (fs::path const& folder : folders) {
    for (fs::path const& temporary : ownFilesBeside(folder, "PS.json", kTemporaryInfix)) {
      std::error_code removeError;
      fs::remove(temporary, removeError);
    }
  }
}

// Keeps the newest of the installer's whole backups beside the registry. A
// backup that does not read as JSON is what a copy that broke off left (an
// earlier installer's, made without a temporary name): it goes, and does not
// count. One that cannot be read at all stays uncounted.
void pruneBackups(fs::path const& registryFolder) {
  std::size_t whole = 0;
  for (fs::path const& backup : ownFilesBeside(registryFolder, "PS.json", kBackupInfix)) {
    bool unreadable = false;
    std::optional<std::string> const text = readWholeFile(backup, &unreadable);
    if (unreadable) continue;
    if (text && json::accept(*text) && ++whole <= kBackupsKept) continue;
    std::error_code ignored;
    fs::remove(backup, ignored);
  }
}

// Copies the registry to its backup through a temporary name, so that a
// backup's name only ever stands for a whole copy on disk: a copy that breaks
// off (a full disk) leaves nothing, and one killed part way leaves a temporary
// file that the next run's tidy-up removes.
std::optional<std::string> backUpRegistry(fs::path const& file, fs::path const& registryPath, fs::path& backup,
                                          FileSteps const& steps) {
  std::string const now = millisecondsNow();
  backup = registryPath.string() + std::string(kBackupInfix) + now;
  fs::path const temporary = registryPath.string() + std::string(kTemporaryInfix) + now;
  std::error_code error;
  steps.copy(file, temporary, error);
  if (!error) steps.sync(temporary, error);
  if (!error) steps.rename(temporary, backup, error);
  if (!error) return std::nullopt;
  std::error_code ignored;
  steps.remove(temporary, ignored);
  return L("Konnte PS.json nicht sichern (Backup): ", "Could not back up PS.json: ") + backup.string();
}

std::optional<std::string> createRegistryFolder(fs::path const& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec && !fs::is_directory(dir, ec)) {
    return L("Konnte PluginsInfo/v1 nicht anlegen: ", "Could not create PluginsInfo/v1: ") + dir.string();
  }
  return std::nullopt;
}

fs::path registryFolderOf(fs::path const& uxpBaseDir) { return uxpBaseDir / "PluginsInfo" / "v1"; }

std::optional<std::string> loadRegistry(fs::path const& uxpBaseDir, LoadedRegistry& out, FileSteps const& steps) {
  fs::path const dir = registryFolderOf(uxpBaseDir);
  if (std::optional<std::string> failure = createRegistryFolder(dir)) return failure;
  out.path = dir / "PS.json";
  out.backupPath.clear();
  std::string linkFailure;
  std::optional<fs::path> const file = registryFileBehind(out.path, linkFailure);
  if (!file) return linkFailure;
  std::error_code ec;
  if (!fs::exists(*file, ec) || ec) {
    out.document = json::object({{"plugins", json::array()}});
    return std::nullopt;
  }
  std::optional<std::string> const text = readWholeFile(*file);
  if (!text) return L("Konnte PS.json nicht lesen: ", "Could not read PS.json: ") + out.path.string();
  // The registry is copied and written again element by element, both recursive
  // over the nesting: a file nested without bound must not exhaust the stack.
  if (nestingDepth(*text) > kMaxRegistryDepth) {
    return L("PS.json ist kein gültiges JSON: ", "PS.json is not valid JSON: ") +
           L("tiefer als 1000 Ebenen verschachtelt", "nested deeper than 1000 levels");
  }
  // Besides syntax errors the parser refuses a number past the double range:
  // both mean the file is not JSON this reader can hold.
  std::string parseError;
  std::optional<json> document = parseRegistryText(*text, parseError);
  if (!document) return L("PS.json ist kein gültiges JSON: ", "PS.json is not valid JSON: ") + parseError;
  out.document = std::move(*document);
  auto const plugins = out.document.is_object() ? out.document.find("plugins") : out.document.end();
  if (!out.document.is_object() || plugins == out.document.end() || !plugins->is_array()) {
    return L("PS.json hat nicht das erwartete Format ('plugins'-Array fehlt)",
             "PS.json does not have the expected format ('plugins' array missing)");
  }
  fs::path backup;
  if (std::optional<std::string> failure = backUpRegistry(*file, out.path, backup, steps)) return failure;
  out.backupPath = backup;
  pruneBackups(dir);
  return std::nullopt;
}

// Loads the registry and records where it and its backup lie in the result; false
// with the result's error set when it cannot be used.
template <typename Result>
bool loadRegistryInto(fs::path const& uxpBaseDir, LoadedRegistry& registry, Result& result, FileSteps const& steps) {
  if (std::optional<std::string> const failure = loadRegistry(uxpBaseDir, registry, steps)) {
    result.error = *failure;
    return false;
  }
  result.registryPath = registry.path;
  result.backupPath = registry.backupPath;
  return true;
}

// Writes through a new temporary file beside the target that is renamed over it
// once it is on disk; on failure the old file stays and the temporary one is gone.
RegistryWrite writeFileAtomic(fs::path const& target, std::string const& text) {
  RegistryWrite outcome;
  std::string const temporary = target.string() + std::string(kTemporaryInfix) + millisecondsNow();
  core::ReplacingFile file(target.string(), temporary);
  if (!file.isOpen()) {
    outcome.failure = L("Konnte Temp-Datei nicht anlegen: ", "Could not create temp file: ") + temporary;
  } else if (!file.write(text.data(), text.size())) {
    outcome.failure = L("Schreibfehler: ", "Write error: ") + temporary;
  } else if (std::string renameFailure; !file.commit(&renameFailure)) {
    outcome.failure = renameFailure.empty() ? L("Schreibfehler: ", "Write error: ") + temporary
                                            : L("Konnte Datei nicht atomar ersetzen: ",
                                                "Could not replace file atomically: ") +
                                                  target.string();
  } else if (!file.folderSyncFailure().empty()) {
    outcome.unsynced = diskFailure(fs::path(file.target()).parent_path());
  }
  return outcome;
}

RegistryWrite FileSteps::writeRegistry(fs::path const& registry, std::string const& text) const {
  RegistryWrite outcome;
  if (options_.writeRegistryFile) {
    outcome.failure = options_.writeRegistryFile(registry, text);
  } else {
    outcome = writeFileAtomic(registry, text);
  }
  if (outcome.failure || outcome.unsynced) return outcome;
  // The writer has put the folder on disk already; it goes through the sync
  // step once more so that the step's seam sees it too.
  std::string ignored;
  fs::path const file = registryFileBehind(registry, ignored).value_or(registry);
  outcome.unsynced = syncFolder(file.parent_path());
  return outcome;
}

// Writes the registry with its new "plugins".
RegistryWrite writeRegistry(LoadedRegistry& registry, json plugins, FileSteps const& steps) {
  registry.document["plugins"] = std::move(plugins);
  return steps.writeRegistry(registry.path, registryText(registry.document, 2) + "\n");
}

// One installer at a time per base folder: an advisory lock on the registry's
// folder, held from the start of an installation or removal to its end. The
// folder itself carries the lock, so that no lock file is left in the host's
// folder and a registry folder the user may not write into still locks.
class BaseFolderLock {
 public:
  BaseFolderLock() = default;
  ~BaseFolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets go of the lock
  }
  BaseFolderLock(BaseFolderLock const&) = delete;
  BaseFolderLock& operator=(BaseFolderLock const&) = delete;

  // Takes the lock, waiting up to the lock wait for another installer to let go
  // of it; the message of a failure.
  std::optional<std::string> take(fs::path const& base) {
    fs::path const dir = registryFolderOf(base);
    if (std::optional<std::string> failure = createRegistryFolder(dir)) return failure;
    std::string const unlockable = L("Konnte den Ordner nicht sperren: ", "Could not lock the folder: ") + dir.string();
    int const fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return unlockable;
    auto const deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(gLockWaitMilliseconds.load());
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      bool const busy = errno == EWOULDBLOCK;
      auto const now = std::chrono::steady_clock::now();
      if (!busy || now >= deadline) {
        ::close(fd);
        if (!busy) return unlockable;
        return L("Ein anderer Installer arbeitet gerade in diesem Ordner: ",
                 "Another installer is working in this folder: ") +
               base.string();
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20),
                                                                                deadline - now));
    }
    fd_ = fd;
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

// Whether the folder `outer` is `inner` or holds it; both real paths.
bool holdsFolder(fs::path const& outer, fs::path const& inner) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

// Copies the plug-in folder into the new version folder. Every target is taken
// from the listing path, never from a resolved link, so it stays below `dest`; a
// link to a file is copied as that file's content under the link's own name,
// and a link to a folder as a folder with that folder's content. A linked folder
// that holds a folder the copy is inside of (or the copy itself) would be copied
// without end, and refuses the package.
std::optional<std::string> copyPluginTree(fs::path const& pluginDir, fs::path const& dest, FileSteps const& steps) {
  std::string const unreadable = unreadableFolder(pluginDir);
  std::error_code ec;
  fs::path const copy = fs::canonical(dest, ec);
  if (ec) return unreadableFolder(dest);
  // The real folders the listing stands in, from the package down.
  std::vector<fs::path> inside{fs::canonical(pluginDir, ec)};
  if (ec) return unreadable;
  fs::recursive_directory_iterator it(pluginDir, fs::directory_options::follow_directory_symlink, ec);
  if (ec) return unreadable;
  for (fs::recursive_directory_iterator const end; it != end; it.increment(ec)) {
    fs::path const relative = it->path().lexically_relative(pluginDir);
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return unreadable;
    fs::path const target = dest / relative;
    inside.resize(static_cast<std::size_t>(it.depth()) + 1);
    std::error_code typeError;
    if (it->is_directory(typeError)) {
      std::error_code linkError;
      if (it->is_symlink(linkError)) {
        fs::path const real = fs::canonical(it->path(), linkError);
        if (linkError) return unreadable;
        if (holdsFolder(real, copy) || std::any_of(inside.begin(), inside.end(), [&real](fs::path const& folder) {
              return holdsFolder(real, folder);
            })) {
          return L("Verknüpfter Ordner führt in sich selbst zurück: ", "Linked folder leads back into itself: ") +
                 it->path().string();
        }
        inside.push_back(real);
      } else {
        inside.push_back(inside.back() / it->path().filename());
      }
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
    steps.copy(it->path(), target, copyError);
    if (copyError) return L("Konnte Datei nicht kopieren: ", "Could not copy file: ") + target.string();
  }
  // A listing that breaks off half-way would leave a partial plug-in behind a
  // registry entry that looks complete.
  if (ec) return unreadable;
  return std::nullopt;
}

// The working folders beside a version folder: the new version while it is
// copied, the version it replaces while the registry is written, and a folder
// on its way out. Hidden, so that none looks like an installed version.
constexpr std::string_view kCopyingSuffix = ".installing";
constexpr std::string_view kReplacedSuffix = ".old";
constexpr std::string_view kRemovingSuffix = ".removing";

fs::path workingFolder(fs::path const& versionFolder, std::string_view suffix) {
  return versionFolder.parent_path() / ("." + versionFolder.filename().string() + std::string(suffix));
}

// Nothing stands at the path: it, or a folder above it, does not exist. A file
// where a folder of the path should be is something.
bool isMissing(fs::path const& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return ec == std::errc::no_such_file_or_directory;
}

bool standsThere(fs::path const& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Deletes a folder that no version name shows any more, manifest.json first: a
// folder the deletion stopped in (killed, or failing) no longer reads as a whole
// version, and one that still carries its manifest is whole. A link goes as the
// link only.
void deleteTree(fs::path const& dir, FileSteps const& steps, std::error_code& error) {
  error.clear();
  fs::file_type const type = fs::symlink_status(dir, error).type();
  if (type == fs::file_type::not_found) {
    error.clear();
    return;
  }
  if (error) return;
  if (type != fs::file_type::directory) {
    steps.remove(dir, error);
    return;
  }
  fs::path const manifest = dir / "manifest.json";
  if (standsThere(manifest)) {
    steps.remove(manifest, error);
    if (error) return;
  }
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) return;
  std::sort(entries.begin(), entries.end());
  for (fs::path const& entry : entries) {
    steps.remove(entry, error);
    if (error) return;
  }
  steps.remove(dir, error);
}

void deleteQuietly(fs::path const& path, FileSteps const& steps) {
  std::error_code ignored;
  deleteTree(path, steps, ignored);
}

// Renames and puts the folder the rename changed on disk before anything builds
// on the new name; on a failure of the sync the rename is undone.
bool renameDurably(fs::path const& from, fs::path const& to, FileSteps const& steps) {
  std::error_code error;
  steps.rename(from, to, error);
  if (error) return false;
  steps.sync(to.parent_path(), error);
  if (!error) return true;
  steps.rename(to, from, error);
  return false;
}

// Moves a version folder aside to its hidden name in one rename: from then on
// it is no version, whatever becomes of the deletion. The hidden path, or
// nothing when the folder stays where it is.
std::optional<fs::path> moveAside(fs::path const& folder, FileSteps const& steps) {
  fs::path const aside = workingFolder(folder, kRemovingSuffix);
  // The tidy-up left nothing of the plug-in's own there: what stands at the
  // working name is in the way.
  if (standsThere(aside)) deleteQuietly(aside, steps);
  if (!renameDurably(folder, aside, steps)) return std::nullopt;
  return aside;
}

// Removes a version folder: aside, then deleted. The message names where the
// folder stays when it does.
std::optional<std::string> removeVersionFolder(fs::path const& folder, std::string const& message,
                                               FileSteps const& steps) {
  std::optional<fs::path> const aside = moveAside(folder, steps);
  if (!aside) return message + folder.string();
  std::error_code error;
  deleteTree(*aside, steps, error);
  if (error) return message + aside->string();
  return std::nullopt;
}

// Adds to `folders` those in External whose names begin with the id and "_"
// and that carry the plug-in's marker (a link to a folder counts), in ascending
// path order; `keepFolder` is left out. The message of a failure, with nothing
// added: a listing that fails, or a folder that cannot be checked, may hide a
// version of the plug-in.
std::optional<std::string> siblingVersionFolders(fs::path const& externalDir, std::string const& pluginId,
                                                 std::string const& keepFolder, std::vector<fs::path>& folders) {
  std::string const prefix = pluginId + "_";
  std::vector<fs::path> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(externalDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string const name = it->path().filename().string();
    if (name != keepFolder && name.compare(0, prefix.size(), prefix) == 0) candidates.push_back(it->path());
  }
  if (ec) return unreadableFolder(externalDir);
  std::sort(candidates.begin(), candidates.end());
  std::vector<fs::path> found;
  for (fs::path const& folder : candidates) {
    Marker const marker = folderMarkerMatches(folder, pluginId);
    if (marker == Marker::Unreadable) return uncheckableFolder(folder);
    if (marker == Marker::Matches) found.push_back(folder);
  }
  folders.insert(folders.end(), found.begin(), found.end());
  return std::nullopt;
}

// The same for External as it stands: nothing to add when it is missing or no
// folder, a failure when even that cannot be told.
std::optional<std::string> siblingVersionFoldersIfAny(fs::path const& externalDir, std::string const& pluginId,
                                                      std::string const& keepFolder, std::vector<fs::path>& folders) {
  std::error_code ec;
  fs::file_type const type = fs::status(externalDir, ec).type();
  if (type == fs::file_type::directory) return siblingVersionFolders(externalDir, pluginId, keepFolder, folders);
  if (type == fs::file_type::not_found || !ec) return std::nullopt;
  return unreadableFolder(externalDir);
}

// The version name a working folder stands for: ".P_1.0.0.old" for P_1.0.0.
std::string versionNameOf(std::string const& workingName, std::string_view suffix) {
  return workingName.substr(1, workingName.size() - 1 - suffix.size());
}

// The folders the registry's entries of the plug-in name, as the file reads
// now; nothing when it cannot be read as a registry.
std::optional<std::vector<std::string>> registeredFolderNames(fs::path const& base, std::string const& pluginId) {
  std::string ignored;
  std::optional<fs::path> const file = registryFileBehind(registryFolderOf(base) / "PS.json", ignored);
  if (!file) return std::nullopt;
  std::vector<std::string> names;
  std::error_code ec;
  if (fs::symlink_status(*file, ec).type() == fs::file_type::not_found) return names;
  std::optional<std::string> const text = readWholeFile(*file);
  if (!text || nestingDepth(*text) > kMaxRegistryDepth) return std::nullopt;
  json const document = json::parse(*text, nullptr, false, false);
  auto const plugins = document.is_object() ? document.find("plugins") : document.end();
  if (!document.is_object() || plugins == document.end() || !plugins->is_array()) return std::nullopt;
  for (json const& element : *plugins) {
    if (!isEntryOf(element, pluginId)) continue;
    if (std::optional<std::string> name = folderNameFromRegistryPath(entryPath(element))) names.push_back(*name);
  }
  return names;
}

// Finishes what an install or uninstall killed part way left beside the
// plug-in's version folders. A folder that still carries the plug-in's manifest
// is whole (a deletion takes the manifest first). A replaced version whose
// folder is missing (the kill fell between the two renames) goes back in place;
// so does a version on its way out that the registry still names, as the kill
// fell before the registry was written. Every other leftover is deleted. A
// working folder whose manifest names another plug-in is not this one's, and
// neither is a folder on its way out without a manifest whose name is not the
// plug-in's; while the registry cannot be read, folders on their way out wait.
// What cannot be deleted is a warning: no version shows it.
void tidyWorkingFolders(fs::path const& base, fs::path const& externalDir, std::string const& pluginId,
                        FileSteps const& steps, std::vector<std::string>& warnings) {
  std::string const prefix = "." + pluginId + "_";
  std::optional<std::vector<std::string>> const registered = registeredFolderNames(base, pluginId);
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(externalDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string const name = it->path().filename().string();
    bool const own = name.compare(0, prefix.size(), prefix) == 0 &&
                     (name.ends_with(kCopyingSuffix) || name.ends_with(kReplacedSuffix));
    bool const leaving = registered && name.size() > 1 + kRemovingSuffix.size() && name[0] == '.' &&
                         name.ends_with(kRemovingSuffix);
    if (!own && !leaving) continue;
    std::error_code typeError;
    if (it->symlink_status(typeError).type() == fs::file_type::directory && !typeError) leftovers.push_back(it->path());
  }
  std::sort(leftovers.begin(), leftovers.end());
  for (fs::path const& folder : leftovers) {
    std::string const name = folder.filename().string();
    bool unreadable = false;
    std::optional<ManifestInfo> const manifest = readManifestFromFile(folder / "manifest.json", &unreadable);
    // One whose manifest cannot be read may be the only copy of a version.
    if (unreadable) {
      warnings.push_back(L("Übrig gebliebenen Arbeitsordner konnte nicht geprüft werden: ",
                           "Could not check leftover working folder: ") +
                         folder.string());
      continue;
    }
    if (manifest && manifest->id != pluginId) continue;
    bool const leaving = name.ends_with(kRemovingSuffix);
    if (leaving && !manifest && name.compare(0, prefix.size(), prefix) != 0) continue;
    if (manifest && !name.ends_with(kCopyingSuffix)) {
      std::string const version = versionNameOf(name, leaving ? kRemovingSuffix : kReplacedSuffix);
      fs::path const place = externalDir / version;
      bool const wanted =
          !leaving || std::find(registered->begin(), registered->end(), version) != registered->end();
      if (wanted && isPlainFolderName(version) && !standsThere(place) && renameDurably(folder, place, steps)) continue;
    }
    std::error_code error;
    deleteTree(folder, steps, error);
    if (error) {
      warnings.push_back(L("Übrig gebliebenen Arbeitsordner konnte nicht entfernt werden: ",
                           "Could not remove leftover working folder: ") +
                         folder.string());
    }
  }
}

// Where a folder put in place left the one it replaced: there until the
// registry names the new version, so that a failed write can put it back.
struct Placement {
  bool ok = false;
  fs::path replaced;  // empty: nothing stood at the target
};

// Moves the complete copy `ready` to `target` and puts External on disk; on
// failure nothing has changed.
Placement putInPlace(fs::path const& ready, fs::path const& target, FileSteps const& steps) {
  Placement placement;
  std::error_code ec;
  fs::file_type const standing = fs::symlink_status(target, ec).type();
  if (standing == fs::file_type::none) return placement;  // the status could not be read
  if (standing == fs::file_type::not_found) {
    placement.ok = renameDurably(ready, target, steps);
    return placement;
  }
  // One atomic swap where the file system offers it, so that the version folder
  // is never missing; else two renames, the first of which the next run undoes
  // when the installer is killed between them.
  if (platform::exchangePaths(ready.string(), target.string())) {
    if (steps.syncFolder(target.parent_path())) {
      platform::exchangePaths(ready.string(), target.string());
      return placement;
    }
    placement.ok = true;
    placement.replaced = ready;
    return placement;
  }
  fs::path const old = workingFolder(target, kReplacedSuffix);
  if (standsThere(old)) deleteQuietly(old, steps);
  if (!renameDurably(target, old, steps)) return placement;
  if (!renameDurably(ready, target, steps)) {
    std::error_code ignored;
    steps.rename(old, target, ignored);
    return placement;
  }
  placement.ok = true;
  placement.replaced = old;
  return placement;
}

// Undoes putInPlace: the replaced folder goes back, or the new one away. The new
// one leaves its name by a rename, as every folder does, before it is deleted;
// where it cannot, it stays whole in place.
void takeBack(Placement const& placement, fs::path const& target, FileSteps const& steps) {
  std::error_code ignored;
  if (!placement.replaced.empty() && platform::exchangePaths(placement.replaced.string(), target.string())) {
    steps.sync(target.parent_path(), ignored);
    deleteQuietly(placement.replaced, steps);
    return;
  }
  fs::path const leaving = workingFolder(target, kCopyingSuffix);
  std::error_code error;
  steps.rename(target, leaving, error);
  if (error) return;
  if (!placement.replaced.empty()) steps.rename(placement.replaced, target, ignored);
  steps.sync(target.parent_path(), ignored);
  deleteQuietly(leaving, steps);
}

// Puts every file and folder of the copy on disk, so that the rename that makes
// it the version never shows files the disk does not hold yet.
std::optional<std::string> syncTree(fs::path const& root, FileSteps const& steps) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return diskFailure(root);
  for (fs::recursive_directory_iterator const end; it != end; it.increment(ec)) {
    std::error_code error;
    steps.sync(it->path(), error);
    if (error) return diskFailure(it->path());
  }
  if (ec) return diskFailure(root);
  return steps.syncFolder(root);
}

std::string joinLines(std::vector<std::string> const& lines) {
  std::string text;
  for (std::string const& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// The lock on the base folder and the tidy-up of what a killed run left, which
// every installation and removal begins with; the message of a failure.
std::optional<std::string> beginChange(BaseFolderLock& lock, fs::path const& base, fs::path const& external,
                                       std::string const& pluginId, FileSteps const& steps,
                                       std::vector<std::string>& warnings) {
  if (std::optional<std::string> failure = lock.take(base)) return failure;
  removeOwnTemporaryFiles(registryFolderOf(base));
  std::error_code ec;
  if (fs::is_directory(external, ec)) tidyWorkingFolders(base, external, pluginId, steps, warnings);
  return std::nullopt;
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

// Removes the version folders an install replaced, in order: each goes aside,
// then is deleted. Their names go to `removed`; each that stays is a line of
// `failures`.
void removeVersionFolders(std::vector<fs::path> const& folders, FileSteps const& steps,
                          std::vector<std::string>& removed, std::vector<std::string>& failures) {
  std::string const message = oldFolderMessage();
  for (fs::path const& folder : folders) {
    if (std::optional<std::string> failure = removeVersionFolder(folder, message, steps)) {
      failures.push_back(std::move(*failure));
    } else {
      removed.push_back(folder.filename().string());
    }
  }
}

InstallResult installCore(ManifestInfo const& manifest,
                          std::function<std::optional<std::string>(fs::path const&, FileSteps const&)> const& populate,
                          InstallOptions const& options) {
  InstallResult result;
  FileSteps const steps(options);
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
  BaseFolderLock lock;
  if (std::optional<std::string> failure = beginChange(lock, base, external, manifest.id, steps, result.warnings)) {
    result.error = *failure;
    return result;
  }

  std::string const folderName = manifest.id + "_" + manifest.version;
  result.installDir = external / folderName;
  Marker const standing = folderMarkerMatches(result.installDir, manifest.id);
  if (standing == Marker::Unreadable) {
    result.error = uncheckableFolder(result.installDir);
    return result;
  }
  if (fs::exists(result.installDir, ec)) {
    if (standing != Marker::Matches) {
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
  if (standsThere(copying)) deleteQuietly(copying, steps);
  fs::create_directories(copying, ec);
  if (ec && !fs::is_directory(copying, ec)) {
    result.error = L("Konnte Plugin-Ordner nicht anlegen: ", "Could not create plugin folder: ") + copying.string();
    return result;
  }
  std::optional<std::string> failure = populate(copying, steps);
  if (!failure) failure = syncTree(copying, steps);
  if (failure) {
    deleteQuietly(copying, steps);
    result.error = *failure;
    return result;
  }

  LoadedRegistry registry;
  if (!loadRegistryInto(base, registry, result, steps)) {
    deleteQuietly(copying, steps);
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
  std::vector<std::string> pathWarnings;
  // The folders that go once the registry names the new version: those the old
  // entries name, then the other older versions. Each is checked now, before
  // anything changes, so that one that cannot be checked ends the install with
  // the registry still naming what stays.
  std::vector<fs::path> leaving;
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
        pathWarnings.push_back(L("Alter Registrierungseintrag mit unerwartetem Pfad übersprungen: ",
                                 "Skipped old registry entry with unexpected path: ") +
                               path);
      }
      continue;
    }
    fs::path const old = external / *name;
    if (*name == folderName || std::find(leaving.begin(), leaving.end(), old) != leaving.end()) continue;
    Marker const marker = folderMarkerMatches(old, manifest.id);
    if (marker == Marker::Unreadable) {
      failure = uncheckableFolder(old);
      break;
    }
    if (marker == Marker::Matches) leaving.push_back(old);
  }
  if (!placed) plugins.push_back(entry);
  std::vector<fs::path> siblings;
  if (!failure) failure = siblingVersionFolders(external, manifest.id, folderName, siblings);
  if (failure) {
    deleteQuietly(copying, steps);
    result.error = *failure;
    return result;
  }
  for (fs::path const& sibling : siblings) {
    if (std::find(leaving.begin(), leaving.end(), sibling) == leaving.end()) leaving.push_back(sibling);
  }

  Placement const placement = putInPlace(copying, result.installDir, steps);
  if (!placement.ok) {
    deleteQuietly(copying, steps);
    result.error = L("Konnte Plugin-Ordner nicht ersetzen: ", "Could not replace plugin folder: ") +
                   result.installDir.string();
    return result;
  }
  // The replaced and the older folders go only once the registry names the new
  // one: a failed write must leave the registered version in place.
  RegistryWrite const written = writeRegistry(registry, std::move(plugins), steps);
  if (written.failure) {
    takeBack(placement, result.installDir, steps);
    result.error = *written.failure;
    return result;
  }
  result.reinstalled = !placement.replaced.empty();
  // Nor may they go while the registry that no longer names them may not
  // survive a power cut; what the next run finds hidden, it tidies.
  if (written.unsynced) {
    result.error = *written.unsynced;
    return result;
  }
  std::vector<std::string> failures;
  if (!placement.replaced.empty()) {
    // Already hidden: only its deletion is left.
    deleteTree(placement.replaced, steps, ec);
    if (ec) failures.push_back(oldFolderMessage() + placement.replaced.string());
  }
  result.warnings.insert(result.warnings.end(), pathWarnings.begin(), pathWarnings.end());
  removeVersionFolders(leaving, steps, result.removedOlderFolders, failures);
  if (isPhotoshopRunning()) result.warnings.push_back(hostRunningWarning());
  result.error = joinLines(failures);
  result.ok = failures.empty();
  return result;
}

// A folder an uninstall moved aside: where it was, where it is, and the message
// for it when it stays.
struct MovedAside {
  fs::path folder;
  fs::path aside;
  std::string message;
};

// Puts the folders an uninstall moved aside back in place, last first.
void putBack(std::vector<MovedAside> const& movedAside, FileSteps const& steps) {
  for (auto it = movedAside.rbegin(); it != movedAside.rend(); ++it) {
    std::error_code ignored;
    steps.rename(it->aside, it->folder, ignored);
    steps.sync(it->folder.parent_path(), ignored);
  }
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

std::chrono::milliseconds useLockWait(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(gLockWaitMilliseconds.exchange(wait.count()));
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
      *manifest, [&](fs::path const& dest, FileSteps const& steps) { return copyPluginTree(pluginDir, dest, steps); },
      options);
}

UninstallResult uninstallFromPhotoshop(std::string const& pluginId, InstallOptions const& options) {
  UninstallResult result;
  FileSteps const steps(options);
  fs::path const base = baseFolder(options);
  fs::path const external = base / "Plugins" / "External";

  // Neither a registry folder nor External: no host's folder (a mistyped one,
  // most likely) and nothing of the plug-in, so nothing is made there either.
  std::error_code ec;
  fs::path const registryFolder = registryFolderOf(base);
  if (isMissing(registryFolder) && isMissing(external)) {
    result.registryPath = registryFolder / "PS.json";
    result.ok = true;
    return result;
  }
  BaseFolderLock lock;
  if (std::optional<std::string> failure = beginChange(lock, base, external, pluginId, steps, result.warnings)) {
    result.error = *failure;
    return result;
  }
  LoadedRegistry registry;
  if (!loadRegistryInto(base, registry, result, steps)) return result;

  // Every folder of the plug-in is checked, then leaves its name before the
  // registry is written, so that a folder that cannot be checked or cannot go
  // ends the uninstall with nothing changed; it is deleted only once the
  // registry no longer names it.
  std::vector<MovedAside> leaving;
  auto const leaves = [&leaving](fs::path const& folder) {
    return std::any_of(leaving.begin(), leaving.end(), [&folder](MovedAside const& m) { return m.folder == folder; });
  };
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
    Marker const marker = folderMarkerMatches(folder, pluginId);
    if (marker == Marker::Unreadable) {
      result.error = uncheckableFolder(folder);
      return result;
    }
    if (marker == Marker::Matches && !leaves(folder)) {
      leaving.push_back({folder, {}, L("Plugin-Ordner konnte nicht entfernt werden: ", "Could not remove plugin folder: ")});
    }
  }
  std::vector<fs::path> siblings;
  if (std::optional<std::string> failure = siblingVersionFoldersIfAny(external, pluginId, {}, siblings)) {
    result.error = *failure;
    return result;
  }
  for (fs::path const& folder : siblings) {
    if (!leaves(folder)) {
      leaving.push_back({folder, {}, oldFolderMessage()});
    }
  }
  std::vector<MovedAside> movedAside;
  for (MovedAside const& folder : leaving) {
    std::optional<fs::path> const aside = moveAside(folder.folder, steps);
    if (!aside) {
      putBack(movedAside, steps);
      result.error = folder.message + folder.folder.string();
      return result;
    }
    movedAside.push_back({folder.folder, *aside, folder.message});
  }

  if (dropped) {
    RegistryWrite const written = writeRegistry(registry, std::move(plugins), steps);
    // A registry that may not survive a power cut may still name the folders
    // after one: they come back as well.
    if (std::optional<std::string> const failure = written.failure ? written.failure : written.unsynced) {
      putBack(movedAside, steps);
      result.error = *failure;
      return result;
    }
    if (isPhotoshopRunning()) result.warnings.push_back(hostRunningWarning());
  }
  std::vector<std::string> failures;
  for (MovedAside const& moved : movedAside) {
    deleteTree(moved.aside, steps, ec);
    if (ec) failures.push_back(moved.message + moved.aside.string());
  }
  result.uninstalled = dropped || !movedAside.empty();
  result.error = joinLines(failures);
  result.ok = failures.empty();
  return result;
}

}  // namespace velto::plugin_export
