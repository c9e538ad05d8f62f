#include "installer/command_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <iterator>
#include <optional>
#include <ostream>
#include <string_view>
#include <variant>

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
// Arguments refused before anything is done, as usage errors of command-line
// tools commonly end.
constexpr int kExitUsage = 2;

bool startsWith(std::string const& text, char const* prefix) { return text.rfind(prefix, 0) == 0; }

// Every option the program knows, described once for the parser and the usage
// text. The field's type says what the option takes: a flag sets its bool, a
// text option takes the next argument, a number option reads it as seconds. In a
// description a line break continues it below its first line.
struct OptionSpec {
  char const* name;
  std::variant<bool LaunchOptions::*, std::string LaunchOptions::*, double LaunchOptions::*> field;
  char const* argumentDe;  // the value's name in the usage text; empty for a flag
  char const* argumentEn;
  char const* de;
  char const* en;
};

OptionSpec const kOptions[] = {
    {"--cli", &LaunchOptions::command, "BEFEHL", "COMMAND",
     "einen Befehl ohne Fenster ausführen:\nstatus, install, uninstall, models, models-fetch, models-remove",
     "run one command without a window:\nstatus, install, uninstall, models, models-fetch, models-remove"},
    {"--plugin", &LaunchOptions::pluginDir, "ORDNER", "DIR", "das Plugin-Paket in ORDNER statt dem neben dem Programm",
     "the plug-in package in DIR instead of the one beside the program"},
    {"--uxp-base-dir", &LaunchOptions::uxpBaseDir, "ORDNER", "DIR",
     "der UXP-Ordner des Hosts\n(Vorgabe: VELTO_UXP_BASE_DIR, sonst ~/Library/Application Support/Adobe/UXP)",
     "the host's UXP folder\n(default: VELTO_UXP_BASE_DIR, else ~/Library/Application Support/Adobe/UXP)"},
    {"--ignore-photoshop", &LaunchOptions::ignoreHostCheck, "", "",
     "install und uninstall auch, während Photoshop läuft", "install and uninstall even while Photoshop runs"},
    {"--model", &LaunchOptions::modelId, "ID", "ID",
     "das Modell für models-fetch (all: alle ausstehenden) und models-remove",
     "the model of models-fetch (all: every pending one) and models-remove"},
    {"--lang", &LaunchOptions::lang, "de|en", "de|en", "die Sprache des Installers", "the installer's language"},
    {"--auto", &LaunchOptions::autoAction, "AKTION", "ACTION",
     "das Fenster startet install, uninstall oder models-fetch-all von selbst",
     "the window starts install, uninstall or models-fetch-all by itself"},
    {"--models", &LaunchOptions::startWithModels, "", "", "das Fenster öffnet mit den KI-Modellen",
     "the window opens with the AI models"},
    {"--assume-running", &LaunchOptions::assumeHostRunning, "", "", "das Fenster nimmt Photoshop als laufend an",
     "the window takes Photoshop as running"},
    {"--screenshot", &LaunchOptions::screenshotPath, "DATEI.png", "FILE.png",
     "das Fenster schreibt ein PNG seines Inhalts in DATEI.png und beendet sich",
     "the window writes a PNG of its content to FILE.png and quits"},
    {"--shot-delay", &LaunchOptions::shotDelay, "SEKUNDEN", "SECONDS",
     "Wartezeit vor dem Bildschirmfoto der KI-Modelle (Vorgabe 0.7)",
     "the wait before the AI models' screenshot (default 0.7)"},
    {"--model-test-key", &LaunchOptions::testKey, "TEXT", "TEXT", "wird angenommen und nicht verwendet",
     "accepted and not used"},
    {"--help", &LaunchOptions::helpAsked, "", "", "dieser Text", "this text"},
};

std::string text(char const* de, char const* en) { return gEnglishUi ? en : de; }

bool endsWithPng(std::string const& name) {
  if (name.size() < 4) return false;
  std::string_view const tail = std::string_view(name).substr(name.size() - 4);
  return tail[0] == '.' && (tail[1] | 0x20) == 'p' && (tail[2] | 0x20) == 'n' && (tail[3] | 0x20) == 'g';
}

std::string refusalLine(LaunchOptions const& options) {
  std::string const& argument = options.refusedArgument;
  switch (options.refusal) {
    case ArgumentRefusal::UnknownArgument:
      return text("Fehler: unbekanntes Argument: ", "error: unknown argument: ") + argument;
    case ArgumentRefusal::MissingValue:
      return gEnglishUi ? "error: " + argument + " needs a value" : "Fehler: " + argument + " braucht einen Wert";
    case ArgumentRefusal::ScreenshotNotPng:
      return text("Fehler: das Bildschirmfoto wird als PNG geschrieben, sein Name muss auf .png enden: ",
                  "error: the screenshot is written as PNG, its name must end in .png: ") +
             argument;
    case ArgumentRefusal::None:
      break;
  }
  return {};
}

// A file that is there but cannot be read ends a plug-in command with its name:
// taken as missing, it would be reported as no package or no registered version.
int unreadableFile(fs::path const& file, std::ostream& err) {
  err << text("Fehler: Datei nicht lesbar: ", "error: file not readable: ") << file.string() << "\n";
  return kExitFailed;
}

int unknownCommand(std::string const& command, std::ostream& err) {
  err << "unknown --cli command: " << command << "\n";
  return kExitUnknownCommand;
}

int runModelCommand(LaunchOptions const& options, models::ModelStore::Options const& storeOptions, std::ostream& out,
                    std::ostream& err) {
  ModelArea area(gEnglishUi, storeOptions);
  // When the refresh fails the cached list stays in use, and with it what it left out.
  std::vector<std::string> skipped;
  area.loadCached(&skipped);
  std::string const listMessage = area.refresh({}, &skipped);
  if (!area.store.hasList()) {
    err << listMessage << "\n";
    return kExitMissing;
  }
  if (!listMessage.empty()) err << "list-warning: " << listMessage << "\n";
  for (std::string const& line : skipped) err << "list-warning: " << line << "\n";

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

int runPluginCommand(LaunchOptions const& options, std::optional<PluginPackage> const& package,
                     fs::path const& unreadableManifest, std::ostream& out, std::ostream& err) {
  if (!package) {
    if (!unreadableManifest.empty()) return unreadableFile(unreadableManifest, err);
    err << (gEnglishUi ? "error: plugin not found" : "Fehler: Plugin nicht gefunden") << "\n";
    return kExitMissing;
  }
  fs::path const base = options.uxpBaseDir;
  fs::path unreadableRegistry;
  std::string const registered = installedVersion(package->id, base, &unreadableRegistry).value_or(std::string());
  if (!unreadableRegistry.empty()) return unreadableFile(unreadableRegistry, err);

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
  for (std::string const& warning : result.warnings) err << "warning: " << warning << "\n";
  if (!result.ok) {
    // One line per failure.
    for (std::size_t start = 0; start <= result.detail.size();) {
      std::size_t const end = std::min(result.detail.find('\n', start), result.detail.size());
      err << "failed: " << result.detail.substr(start, end - start) << "\n";
      start = end + 1;
    }
    return kExitFailed;
  }
  out << outcomeWord(result.outcome);
  if (!result.previousVersion.empty()) out << " previous=" << result.previousVersion;
  if (installing) out << " version=" << package->version;
  out << "\n";
  return kExitOk;
}

std::optional<PluginPackage> findPackage(LaunchOptions const& options, fs::path& unreadable) {
  if (!options.pluginDir.empty()) return readPluginPackage(options.pluginDir, &unreadable);
  // The executable's folder stands in for the application bundle.
  std::string const executable = platform::executablePath();
  if (executable.empty()) return std::nullopt;
  return findPluginPackage(fs::path(executable).parent_path(), &unreadable);
}

int runOptions(LaunchOptions const& options, models::ModelStore::Options const& storeOptions, std::ostream& out,
               std::ostream& err) {
  if (options.helpAsked) {
    out << usageText(gEnglishUi);
    return kExitOk;
  }
  if (options.refusal != ArgumentRefusal::None) {
    err << refusalLine(options) << "\n" << usageText(gEnglishUi);
    return kExitUsage;
  }
  if (startsWith(options.command, "models")) return runModelCommand(options, storeOptions, out, err);
  fs::path unreadableManifest;
  std::optional<PluginPackage> const package = findPackage(options, unreadableManifest);
  if (!options.command.empty()) return runPluginCommand(options, package, unreadableManifest, out, err);
  return runWindow(package, options, storeOptions, err);
}

}  // namespace

LaunchOptions readLaunchOptions(std::vector<std::string> const& args) {
  LaunchOptions options;
  auto const refuse = [&options](ArgumentRefusal refusal, std::string const& argument) {
    if (options.refusal != ArgumentRefusal::None) return;
    options.refusal = refusal;
    options.refusedArgument = argument;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string const& arg = args[i];
    auto const option = std::find_if(std::begin(kOptions), std::end(kOptions),
                                     [&arg](OptionSpec const& spec) { return arg == spec.name; });
    if (option == std::end(kOptions)) {
      refuse(ArgumentRefusal::UnknownArgument, arg);
      continue;
    }
    if (auto const* flag = std::get_if<bool LaunchOptions::*>(&option->field)) {
      options.*(*flag) = true;
      continue;
    }
    // Every option begins with "--": such an argument is the next option, and
    // this one's value was left out.
    if (i + 1 >= args.size() || startsWith(args[i + 1], "--")) {
      refuse(ArgumentRefusal::MissingValue, arg);
      continue;
    }
    std::string const& value = args[++i];
    if (auto const* text = std::get_if<std::string LaunchOptions::*>(&option->field)) {
      bool const folder = *text == &LaunchOptions::pluginDir || *text == &LaunchOptions::uxpBaseDir;
      if (folder && value.empty()) {
        refuse(ArgumentRefusal::MissingValue, arg);
        continue;
      }
      options.*(*text) = value;
    } else {
      options.*std::get<double LaunchOptions::*>(option->field) = readSeconds(value);
    }
  }
  if (!options.screenshotPath.empty() && !endsWithPng(options.screenshotPath)) {
    refuse(ArgumentRefusal::ScreenshotNotPng, options.screenshotPath);
  }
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

std::string usageText(bool english) {
  constexpr std::size_t kColumn = 26;
  std::string usage = english ? "usage: velto_installer [options]\nWithout --cli the installer opens its window.\n"
                              : "Aufruf: velto_installer [Optionen]\nOhne --cli öffnet der Installer sein Fenster.\n";
  for (OptionSpec const& option : kOptions) {
    std::string head = std::string("  ") + option.name;
    char const* const argument = english ? option.argumentEn : option.argumentDe;
    if (*argument != '\0') head += std::string(" ") + argument;
    head.resize(std::max(kColumn, head.size() + 1), ' ');
    usage += head;
    for (char const* c = english ? option.en : option.de; *c != '\0'; ++c) {
      usage += *c;
      if (*c == '\n') usage.append(kColumn, ' ');
    }
    usage += "\n";
  }
  return usage;
}

int runInstaller(std::vector<std::string> const& args, models::ModelStore::Options const& storeOptions,
                 std::ostream& out, std::ostream& err) {
  // The last resort: whatever a layer below throws ends the program with one
  // line, never with an abort.
  try {
    LaunchOptions const options = readLaunchOptions(args);
    gStartWithModels = options.startWithModels;
    gShotDelay = options.shotDelay;
    gEnglishUi = chooseEnglish(platform::preferredLanguage(), options.lang);
    plugin_export::setMessageLanguage(gEnglishUi ? "en" : "de");
    core::setMessageLocale(gEnglishUi ? core::MessageLocale::English : core::MessageLocale::German);
    return runOptions(options, storeOptions, out, err);
  } catch (std::exception const& error) {
    err << text("Fehler: ", "error: ") << error.what() << "\n";
  } catch (...) {
    err << text("Fehler: unerwarteter Abbruch", "error: unexpected failure") << "\n";
  }
  return kExitFailed;
}

}  // namespace velto::installer
