#include "installer/window.h"

#include <filesystem>
#include <ostream>

#include "installer/window_controller.h"
#include "platform/app_fonts.h"
#include "platform/folder_opener.h"
#include "platform/main_loop.h"
#include "platform/process_paths.h"
#include "platform/screen_window.h"

namespace velto::installer {

int runWindow(std::optional<PluginPackage> const& package, LaunchOptions const& options,
              models::ModelStore::Options const& storeOptions, std::ostream& err) {
  // The fonts that come with the program, before the first text is set. The
  // executable's folder stands in for the application bundle.
  std::string const executable = platform::executablePath();
  if (!executable.empty()) {
    platform::registerAppFonts(
        (std::filesystem::path(executable).parent_path() / "Contents" / "Resources" / "Fonts").string());
  }

  bool const display = platform::openDisplay();
  if (!display && options.screenshotPath.empty()) {
    err << (gEnglishUi ? "error: no display available" : "Fehler: kein Display verfügbar") << "\n";
    return 1;
  }

  platform::MainLoop loop;
  WindowServices services;
  services.storeOptions = storeOptions;
  services.openFolder = platform::openFolderInFileManager;
  services.quit = [&loop] { loop.quit(); };
  if (display) {
    services.makeWindow = platform::makeScreenWindow;
    services.askQuestion = platform::askOnScreen;
  }
  std::optional<std::string> screenshot;
  if (!options.screenshotPath.empty()) screenshot = options.screenshotPath;

  OBController controller(package, options.uxpBaseDir, screenshot, options.autoAction, options.assumeHostRunning,
                          std::move(services));
  controller.applicationDidFinishLaunching();
  if (!controller.terminated()) loop.run();
  if (!controller.screenshotFailure().empty()) {
    err << controller.screenshotFailure() << "\n";
    return 1;
  }
  // The controller goes before the loop: it raises the cancel flags and joins the
  // worker threads.
  return 0;
}

}  // namespace velto::installer
