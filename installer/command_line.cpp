#include "installer/command_line.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <ostream>

#include "core/messages.h"
#include "installer/model_area.h"
#include "installer/plugin_export.h"
#include "installer/plugin_package.h"
#include "installer/window.h"
#include "platform/preferred_language.h"
#include "platform/process_paths.h"

namespace velto::installer {

bool gEnglishUi = false;
bool gStartWithModels = false;
double gShotDelay = 0.7;
models::ModelStore::Options gModelStoreOptions;

namespace {

namespace fs = std::filesystem;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitMissing = 2;
constexpr int kExitHostRunning = 3;
constexpr int kExitUnknownCommand = 64;

bool startsWith(std::string const& text, char const* prefix) { return text.rfind(prefix, 0) == 0; }

int unknownCommand(std::string const& command, std::ostream& err) {
  err << "unknown --cli command: " << command << "\n";
  return kExitUnknownCommand;
}

int runModelCommand(LaunchOptions const& options, models::ModelStore::Options const& storeOptions, std::ostream& out,
                    std::ostream& err) {
  ModelArea area(gEnglishUi, storeOptions);
  area.loadCached();
  std::string const listMessage = area.refresh({});
  if (!area.store.hasList()) {
    err << listMessage << "\n";
    return kExitMissing;
  }
  if (!listMessage.empty()) err << "list-warning: " << listMessage << "\n";

  if (options.command == "models") {
    for (ModelRow const& row : area.rows()) {
      out << "id=" << row.id << " state=" << modelStateWord(row.state) << " size=" << row.bytes
          << " license=" << row.license << " update=" << (row.updateAvailable ? "yes" : "no") << " title=" << row.title
          << "\n";
    }
    return kExitOk;
  }
  if (options.command == "models-fetch") {
    if (options.modelId == "all") {
      BatchResult const batch = area.fetchAll({}, {}, {});
      out << "loaded=" << batch.loaded << " failed=" << batch.failed << "\n";
      if (batch.failed > 0) {
        err << "failed: " << batch.firstError << "\n";
        return kExitFailed;
      }
      return kExitOk;
    }
    models::FetchResult const fetched = area.fetch(options.modelId, {}, {});
    if (!fetched.ok) {
      err << "failed: " << fetched.message << "\n";
      return kExitFailed;
    }
    out << "loaded " << options.modelId << (fetched.resumed ? " resumed" : "") << "\n";
    return kExitOk;
  }
  if (options.command == "models-remove") {
    std::string const failure = area.remove(options.modelId);
    if (!failure.empty()) {
      err << "failed: " << failure << "\n";
      return kExitFailed;
    }
    out << "removed " << options.modelId << "\n";
    return kExitOk;
  }
  return unknownCommand(options.command, err);
}

int runPluginCommand(LaunchOptions const& options, std::optional<PluginPackage> const& package, std::ostream& out,
                     std::ostream& err) {
  if (!package) {
    err << (gEnglishUi ? "error: plugin not found" : "Fehler: Plugin nicht gefunden") << "\n";
    return kExitMissing;
  }
  fs::path const base = options.uxpBaseDir;
  std::string const registered = installedVersion(package->id, base).value_or(std::string());

  if (options.command == "status") {
    out << "plugin: " << package->name << " " << package->version << " (" << package->id << ")\n";
    out << "installed: " << (registered.empty() ? "none" : registered) << "\n";
    out << "photoshop-running: " << (photoshopRunning() ? "yes" : "no") << "\n";
    for (PhotoshopInstall const& host : findPhotoshopInstalls(defaultPhotoshopSearchRoots(), package->minHost)) {
      out << "photoshop: " << host.name << " " << host.version << " " << (host.compatible ? "compatible" : "too-old")
          << "\n";
    }
    return kExitOk;
  }
  bool const installing = options.command == "install";
  if (!installing && options.command != "uninstall") return unknownCommand(options.command, err);

  if (!options.ignoreHostCheck && photoshopRunning()) {
    err << (gEnglishUi ? "error: Photoshop is running, quit it first" : "Fehler: Photoshop läuft, bitte zuerst beenden")
        << "\n";
    return kExitHostRunning;
  }
  ActionResult const result = installing ? install(*package, base) : uninstall(*package, base);
  if (!result.ok) {
    err << "failed: " << result.detail << "\n";
    return kExitFailed;
  }
  out << outcomeWord(result.outcome);
  if (!result.previousVersion.empty()) out << " previous=" << result.previousVersion;
  if (installing) out << " version=" << package->version;
  out << "\n";
  return kExitOk;
}

std::optional<PluginPackage> findPackage(LaunchOptions const& options) {
  if (!options.pluginDir.empty()) return readPluginPackage(options.pluginDir);
  // The executable's folder stands in for the application bundle.
  std::string const executable = platform::executablePath();
  if (executable.empty()) return std::nullopt;
  return findPluginPackage(fs::path(executable).parent_path());
}

}  // namespace

LaunchOptions readLaunchOptions(std::vector<std::string> const& args) {
  LaunchOptions options;
  std::string shotDelay;
  bool shotDelayGiven = false;
  struct ValueOption {
    char const* name;
    std::string* value;
  };
  ValueOption const valueOptions[] = {
      {"--plugin", &options.pluginDir},         {"--uxp-base-dir", &options.uxpBaseDir},
      {"--lang", &options.lang},                {"--auto", &options.autoAction},
      {"--cli", &options.command},              {"--model", &options.modelId},
      {"--model-test-key", &options.testKey},   {"--screenshot", &options.screenshotPath},
      {"--shot-delay", &shotDelay},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string const& arg = args[i];
    bool matched = false;
    for (ValueOption const& option : valueOptions) {
      if (arg != option.name) continue;
      *option.value = i + 1 < args.size() ? args[++i] : std::string();
      shotDelayGiven = shotDelayGiven || option.value == &shotDelay;
      matched = true;
      break;
    }
    if (matched) continue;
    if (arg == "--ignore-photoshop") {
      options.ignoreHostCheck = true;
    } else if (arg == "--models") {
      options.startWithModels = true;
    } else if (arg == "--assume-running") {
      options.assumeHostRunning = true;
    }
  }
  if (shotDelayGiven) options.shotDelay = readSeconds(shotDelay);
  return options;
}

double readSeconds(std::string const& text) {
  // Read as the C library's atof would, but independent of the process locale the
  // window toolkit sets: leading white space and a plus sign are skipped.
  std::size_t start = text.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string::npos) return 0.0;
  if (text[start] == '+') ++start;
  double value = 0.0;
  auto const [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
  if (error != std::errc() || !std::isfinite(value)) return 0.0;
  return value;
}

bool chooseEnglish(std::string const& preferredLanguage, std::string const& langOption) {
  if (langOption == "de") return false;
  if (langOption == "en") return true;
  return !startsWith(preferredLanguage, "de");
}

int runInstaller(std::vector<std::string> const& args, models::ModelStore::Options const& storeOptions,
                 std::ostream& out, std::ostream& err) {
  LaunchOptions const options = readLaunchOptions(args);
  gStartWithModels = options.startWithModels;
  gShotDelay = options.shotDelay;
  gEnglishUi = chooseEnglish(platform::preferredLanguage(), options.lang);
  plugin_export::setMessageLanguage(gEnglishUi ? "en" : "de");
  core::setMessageLocale(gEnglishUi ? core::MessageLocale::English : core::MessageLocale::German);

  if (startsWith(options.command, "models")) return runModelCommand(options, storeOptions, out, err);
  std::optional<PluginPackage> const package = findPackage(options);
  if (!options.command.empty()) return runPluginCommand(options, package, out, err);
  return runWindow(package, options, storeOptions, err);
}

}  // namespace velto::installer
