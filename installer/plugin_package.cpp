/*
 * Finds the plug-in package that ships with the installer and the Photoshop installations on the
 * machine, and turns an install or removal into an outcome record. Files are read through
 * readTextFile, and exceptions from parsing JSON are caught where they arise and become empty
 * results. install() and uninstall() first look up the registered version, then leave the file
 * work to plugin_export and classify what it reports. compareVersions decides both which hosts are
 * compatible and the order they are listed in. No state is kept between calls.
 */
#include "installer/plugin_package.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/environment.h"
#include "core/input_file.h"
#include "installer/plugin_export.h"
#include "platform/property_list.h"

namespace velto::installer {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Stands in whenever the manifest gives no usable minimum. The default of PluginPackage::minHost
// and the options in uninstall() spell the same text, so a change here has to be made there too.
constexpr char kDefaultMinHost[] = "24.2.0";
// The bundle version is taken through a 128-byte buffer on the original platform;
// a longer text counts as unreadable there, and here too.
constexpr std::size_t kMaxBundleVersionBytes = 127;

// The whole file, read only when it is a regular file (a FIFO would block the
// read, a folder fails it); nothing when it is missing or cannot be read. A file
// that is there all the same is named in `unreadable`.
std::optional<std::string> readTextFile(fs::path const& p, fs::path* unreadable = nullptr) {
  core::InputFileError error = core::InputFileError::None;
  std::optional<std::string> text =
      core::readInputText(p.string(), std::numeric_limits<std::uint64_t>::max(), &error);
  if (!text && unreadable != nullptr) {
    std::error_code ec;
    // Only a failed open of a path that does not exist counts as missing. status() follows links,
    // so a dangling link is missing too, while a folder or a file without read permission is named
    // to the caller. Passing ec keeps status() from throwing.
    bool const missing =
        error == core::InputFileError::CannotOpen && fs::status(p, ec).type() == fs::file_type::not_found;
    if (!missing) *unreadable = p;
  }
  return text;
}

// Run at the start of each lookup, so that a path left by an earlier call is not taken for this
// call's result.
void clear(fs::path* unreadable) {
  if (unreadable != nullptr) unreadable->clear();
}

// rfind with position 0 can only match at the very start, so the rest of the text is not searched.
bool startsWith(std::string const& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// The minimum host version of a manifest's "host" member: an object, or the first
// element of an array; the default when it is missing or of another shape.
std::string minHostOf(json const& manifest) {
  // The caller has already checked that the manifest is an object.
  auto const host = manifest.find("host");
  if (host == manifest.end()) return kDefaultMinHost;
  json const* object = &*host;
  if (host->is_array()) {
    if (host->empty()) return kDefaultMinHost;
    // Later elements are ignored: an array whose first element asks for "24.4" and whose second
    // asks for "25.0" gives "24.4".
    object = &(*host)[0];
  }
  if (!object->is_object()) return kDefaultMinHost;
  auto const minVersion = object->find("minVersion");
  // A minimum written as a number, such as 25, is not text and gives the default as well.
  if (minVersion == object->end() || !minVersion->is_string()) return kDefaultMinHost;
  return minVersion->get<std::string>();
}

// Each failure gives an empty text, which findPhotoshopInstalls takes as an unknown version: the
// host stays in the list but is not compatible.
std::string bundleVersion(fs::path const& appPath) {
  std::optional<std::string> const bytes = readTextFile(appPath / "Contents" / "Info.plist");
  if (!bytes) return {};
  std::optional<std::string> version = platform::propertyListString(*bytes, "CFBundleShortVersionString");
  if (!version || version->size() > kMaxBundleVersionBytes) return {};
  return *version;
}

// Both tests are needed: "Adobe Photoshop 2025.app" passes, while the plain folder "Adobe
// Photoshop 2025" and other applications in it do not.
bool isHostBundleName(fs::path const& entry) {
  return startsWith(entry.filename().string(), "Adobe Photoshop") && entry.extension() == ".app";
}

}  // namespace

// The default case serves kOutcomeFailed and any number outside the enumeration, so the result is
// never null.
char const* outcomeWord(int outcome) {
  switch (outcome) {
    case kOutcomeInstalled:
      return "installed";
    case kOutcomeUpdated:
      return "updated";
    case kOutcomeReinstalled:
      return "reinstalled";
    case kOutcomeUninstalled:
      return "uninstalled";
    case kOutcomeNothingToUninstall:
      return "nothing-to-uninstall";
    default:
      return "failed";
  }
}

// "id", "name" and "version" must all be there as text: at() throws for a missing member and get()
// for another type, and the catch turns both into no package. `unreadable` stays empty for a
// manifest that could be read but is malformed.
std::optional<PluginPackage> readPluginPackage(fs::path const& dir, fs::path* unreadable) {
  clear(unreadable);
  std::optional<std::string> const text = readTextFile(dir / "manifest.json", unreadable);
  if (!text) return std::nullopt;
  try {
    // The arguments after the text mean no callback, errors thrown as exceptions, and comments
    // rejected.
    json const manifest = json::parse(*text, nullptr, true, false);
    if (!manifest.is_object()) return std::nullopt;
    PluginPackage package;
    package.dir = dir;
    package.id = manifest.at("id").get<std::string>();
    package.name = manifest.at("name").get<std::string>();
    package.version = manifest.at("version").get<std::string>();
    package.minHost = minHostOf(manifest);
    // The installer names the version folder id + "_" + version: a package whose
    // id or version cannot stay one folder name is not offered at all.
    if (!plugin_export::isPlainFolderName(package.id) || !plugin_export::isPlainFolderName(package.version)) {
      return std::nullopt;
    }
    return package;
  } catch (std::exception const&) {
    return std::nullopt;
  }
}

std::optional<PluginPackage> findPluginPackage(fs::path const& bundlePath, fs::path* unreadable) {
  clear(unreadable);
  fs::path bundle = bundlePath;
  // A path with a trailing slash, such as "/Volumes/Disk/Installer.app/", has no file name.
  // Without this step its parent would be the bundle itself, and the folders beside it would be
  // looked for inside it.
  if (!bundle.has_filename()) bundle = bundle.parent_path();
  fs::path const beside = bundle.parent_path();
  fs::path firstUnreadable;
  for (fs::path const& candidate :
       {bundle / "Contents" / "Resources" / "Plugin", beside / ".Plugin", beside / "Plugin"}) {
    fs::path candidateUnreadable;
    // The first folder with a valid package wins, and `unreadable` then stays empty even if an
    // earlier candidate could not be read.
    if (std::optional<PluginPackage> package = readPluginPackage(candidate, &candidateUnreadable)) return package;
    // A missing or malformed manifest leaves the slot empty, so a later unreadable one can still
    // fill it.
    if (firstUnreadable.empty()) firstUnreadable = std::move(candidateUnreadable);
  }
  if (unreadable != nullptr) *unreadable = std::move(firstUnreadable);
  return std::nullopt;
}

// The folders need not exist; findPhotoshopInstalls passes over a root it cannot open.
std::vector<fs::path> defaultPhotoshopSearchRoots() {
  std::vector<fs::path> roots{"/Applications"};
  std::string const home = core::environmentText("HOME");
  if (!home.empty()) roots.push_back(fs::path(home) / "Applications");
  return roots;
}

std::vector<PhotoshopInstall> findPhotoshopInstalls(std::vector<fs::path> const& roots, std::string const& minVersion) {
  std::vector<fs::path> candidates;
  for (fs::path const& root : roots) {
    std::error_code ec;
    // The error_code overloads keep a missing or unreadable root from throwing. An error part way
    // ends this root only, and the candidates found so far are kept.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      fs::path const& entry = it->path();
      if (!startsWith(entry.filename().string(), "Adobe Photoshop")) continue;
      if (entry.extension() == ".app") {
        candidates.push_back(entry);
        // A bundle is a folder itself, so without this it would be searched for nested bundles.
        continue;
      }
      std::error_code typeError;
      if (!it->is_directory(typeError)) continue;
      std::error_code innerError;
      for (fs::directory_iterator inner(entry, innerError), innerEnd; !innerError && inner != innerEnd;
           inner.increment(innerError)) {
        // Finds the usual layout with a folder per release, such as "Adobe Photoshop 2025/Adobe
        // Photoshop 2025.app".
        if (isHostBundleName(inner->path())) candidates.push_back(inner->path());
      }
    }
  }

  std::vector<PhotoshopInstall> installs;
  for (fs::path const& appPath : candidates) {
    PhotoshopInstall install;
    install.appPath = appPath;
    install.name = appPath.stem().string();
    install.version = bundleVersion(appPath);
    // The check for an empty version is needed because compareVersions reads an empty text as 0,
    // which would satisfy a minimum of "0".
    install.compatible = !install.version.empty() && compareVersions(install.version, minVersion) >= 0;
    installs.push_back(std::move(install));
  }
  // Hosts with equal versions keep the order they were found in, and unknown versions count as 0
  // and go to the end. The window relies on this order when it takes the front entry as the
  // newest.
  std::stable_sort(installs.begin(), installs.end(), [](PhotoshopInstall const& a, PhotoshopInstall const& b) {
    return compareVersions(a.version, b.version) == 1;
  });
  return installs;
}

std::vector<long> versionParts(std::string const& text) {
  std::vector<long> parts;
  std::string digits;
  // Closes the part collected so far. No digits give 0, so "25..1" becomes [25, 0, 1].
  auto const finishPart = [&parts, &digits] {
    long value = 0;
    if (!digits.empty()) {
      auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // from_chars leaves the value untouched when it is out of range, so without this line a huge
      // part would count as 0.
      if (error == std::errc::result_out_of_range) value = LONG_MAX;  // as strtol saturates
    }
    parts.push_back(value);
    digits.clear();
  };
  for (char const c : text) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c == '.') {
      finishPart();
    } else {
      break;
    }
  }
  // The last part has no dot after it. This call also makes an empty text [0], so the result
  // always has at least one part.
  finishPart();
  return parts;
}

int compareVersions(std::string const& a, std::string const& b) {
  std::vector<long> pa = versionParts(a);
  std::vector<long> pb = versionParts(b);
  // Padding the shorter list with zeros makes "25.1" equal to "25.1.0".
  std::size_t const n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // Parts compare as numbers, so "24.10" is newer than "24.9"; the first difference decides.
    if (pa[i] != pb[i]) return pa[i] > pb[i] ? 1 : -1;
  }
  return 0;
}

std::optional<std::string> installedVersion(std::string const& pluginId, fs::path const& uxpBaseDir,
                                           fs::path* unreadable) {
  clear(unreadable);
  fs::path const base = uxpBaseDir.empty() ? plugin_export::defaultUxpBaseDir() : uxpBaseDir;
  std::optional<std::string> const text = readTextFile(base / "PluginsInfo" / "v1" / "PS.json", unreadable);
  if (!text) return std::nullopt;
  try {
    json const registry = json::parse(*text, nullptr, true, false);
    if (!registry.is_object()) return std::nullopt;
    auto const plugins = registry.find("plugins");
    if (plugins == registry.end() || !plugins->is_array()) return std::nullopt;
    for (json const& element : *plugins) {
      if (!element.is_object()) continue;
      // A "pluginId" that is no text ends the lookup, as a reader that takes every
      // id as text would fail there.
      std::string const id = element.value("pluginId", std::string());
      // The first entry with the wanted id decides; later duplicates are not looked at.
      if (id != pluginId) continue;
      auto const version = element.find("versionString");
      // An empty text tells the caller that the plug-in is registered without a version, unlike
      // nullopt for no entry.
      if (version == element.end()) return std::string();
      if (!version->is_string()) return std::nullopt;
      return version->get<std::string>();
    }
  } catch (std::exception const&) {
  }
  return std::nullopt;
}

ActionResult install(PluginPackage const& package, fs::path const& uxpBaseDir) {
  ActionResult result;
  result.newVersion = package.version;
  // Looked up before the installation, because the registry may list the new version afterwards.
  result.previousVersion = installedVersion(package.id, uxpBaseDir).value_or(std::string());
  plugin_export::InstallOptions options;
  options.uxpBaseDir = uxpBaseDir;
  options.hostMinVersion = package.minHost;
  options.allowReinstall = true;
  plugin_export::InstallResult const done = plugin_export::installIntoPhotoshop(package.dir, options);
  result.installDir = done.installDir;
  result.removedOlderFolders = done.removedOlderFolders;
  result.warnings = done.warnings;
  // A failed installation still hands on the folder, the removed folders and the warnings copied
  // above.
  if (!done.ok) {
    result.outcome = kOutcomeFailed;
    result.detail = done.error;
    return result;
  }
  result.ok = true;
  // It is a first installation only when no version was registered, nothing was reinstalled and no
  // older folder was removed. Going from "1.2.0" to "1.3.0" without the reinstalled flag is an
  // update; so is an empty previous version when an older folder was removed.
  if (result.previousVersion.empty() && !done.reinstalled && result.removedOlderFolders.empty()) {
    result.outcome = kOutcomeInstalled;
  } else if (done.reinstalled || result.previousVersion == result.newVersion) {
    result.outcome = kOutcomeReinstalled;
  } else {
    result.outcome = kOutcomeUpdated;
  }
  return result;
}

ActionResult uninstall(PluginPackage const& package, fs::path const& uxpBaseDir) {
  ActionResult result;
  result.previousVersion = installedVersion(package.id, uxpBaseDir).value_or(std::string());
  plugin_export::InstallOptions options;
  options.uxpBaseDir = uxpBaseDir;
  options.hostMinVersion = "24.2.0";
  options.allowReinstall = true;
  plugin_export::UninstallResult const done = plugin_export::uninstallFromPhotoshop(package.id, options);
  result.warnings = done.warnings;
  if (!done.ok) {
    result.outcome = kOutcomeFailed;
    result.detail = done.error;
    return result;
  }
  result.ok = true;
  // Finding nothing to remove is a success too: ok is true and only the outcome differs.
  result.outcome = done.uninstalled ? kOutcomeUninstalled : kOutcomeNothingToUninstall;
  return result;
}

bool photoshopRunning() { return plugin_export::isPhotoshopRunning(); }

}  // namespace velto::installer
