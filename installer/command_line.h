#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "models/model_store.h"

// The installer program's entry: its options, the language of everything it
// shows, and the commands it runs without a window.
namespace velto::installer {

// Process-wide state the window reads too; set once at start.
extern bool gEnglishUi;
extern bool gStartWithModels;
extern double gShotDelay;  // seconds before the model panel's screenshot
// Every field empty: the store's defaults. Copied into every model area.
extern models::ModelStore::Options gModelStoreOptions;

// Why the arguments cannot be used. The program refuses them before it looks at
// any file: a misspelt option or a value taken from the next option would
// otherwise change where it installs or which check it skips.
enum class ArgumentRefusal {
  None,
  UnknownArgument,   // no option of this name: a misspelling, "--lang=en", a stray word
  MissingValue,      // a value option standing last, followed by another option, or a folder option with ""
  ScreenshotNotPng,  // the screenshot is PNG data; a name ending otherwise would lie
};

// What the command line gave. Each option is compared with the whole argument,
// exact case. A value option takes the next argument, which may be empty or begin
// with a single "-"; one beginning with "--" is the next option, and the value is
// missing. An empty folder (what "$DIR" gives for an unset variable) is missing
// too: taken as no folder it would mean the host's real one, or the package
// beside the program. A later occurrence replaces an earlier one. After a refusal the rest
// is still read, so that "--lang" can choose the language of the refusal.
struct LaunchOptions {
  std::string pluginDir;       // --plugin
  std::string uxpBaseDir;      // --uxp-base-dir
  std::string lang;            // --lang
  std::string autoAction;      // --auto
  std::string command;         // --cli
  std::string modelId;         // --model
  std::string testKey;         // --model-test-key: read and never used
  std::string screenshotPath;  // --screenshot
  bool ignoreHostCheck = false;    // --ignore-photoshop
  bool assumeHostRunning = false;  // --assume-running
  bool startWithModels = false;    // --models
  double shotDelay = 0.7;          // --shot-delay
  bool helpAsked = false;          // --help
  ArgumentRefusal refusal = ArgumentRefusal::None;  // the first problem met
  std::string refusedArgument;                      // the argument it names
};

LaunchOptions readLaunchOptions(std::vector<std::string> const& args);

// A number at the start of the text, read the same way under every process
// locale; 0 when it holds none (or only an infinite or undefined value).
double readSeconds(std::string const& text);

// English unless the preferred language begins with "de"; "--lang" de or en wins.
bool chooseEnglish(std::string const& preferredLanguage, std::string const& langOption);

// The options and what they do, one per line, ending in a newline.
std::string usageText(bool english);

// Runs the program for the arguments after the program name and returns its exit
// code: 0 success (also for --help), 1 a command failed or a file it needs could
// not be read, 2 refused arguments, no plug-in package or no model list, 3 the
// host runs during install or uninstall, 64 an unknown command. Without a command
// the window starts. `storeOptions` are copied into the model area. Nothing it
// calls ends the program by an exception: one that comes up is one line on `err`
// and exit 1.
int runInstaller(std::vector<std::string> const& args, models::ModelStore::Options const& storeOptions,
                 std::ostream& out, std::ostream& err);

}  // namespace velto::installer
