#include <ostream>

#include "installer/window.h"

namespace velto::installer {

// The window is not built yet: answer as a window does that finds no display.
int runWindow(std::optional<PluginPackage> const&, LaunchOptions const&, std::ostream& err) {
  err << (gEnglishUi ? "error: no display available" : "Fehler: kein Display verfügbar") << "\n";
  return 1;
}

}  // namespace velto::installer
