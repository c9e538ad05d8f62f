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

// What the command line gave. A value option takes the next argument whatever it
// looks like (empty when it stands last); a later occurrence replaces an earlier
// one; anything else is ignored.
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
};

LaunchOptions readLaunchOptions(std::vector<std::string> const& args);

// A number at the start of the text, read the same way under every process
// locale; 0 when it holds none (or only an infinite or undefined value).
double readSeconds(std::string const& text);

// English unless the preferred language begins with "de"; "--lang" de or en wins.
bool chooseEnglish(std::string const& preferredLanguage, std::string const& langOption);

// Runs the program for the arguments after the program name and returns its exit
// code: 0 success, 1 a command failed, 2 no plug-in package or no model list, 3
// the host runs during install or uninstall, 64 an unknown command. Without a
// command the window starts. `storeOptions` are copied into the model area.
int runInstaller(std::vector<std::string> const& args, models::ModelStore::Options const& storeOptions,
                 std::ostream& out, std::ostream& err);

}  // namespace velto::installer
