#pragma once

#include <iosfwd>
#include <optional>

#include "installer/command_line.h"
#include "installer/plugin_package.h"

namespace velto::installer {

// Shows the installer window for the package found (possibly none) and runs its
// event loop; returns the program's exit code.
int runWindow(std::optional<PluginPackage> const& package, LaunchOptions const& options, std::ostream& err);

}  // namespace velto::installer
