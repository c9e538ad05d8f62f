#pragma once

#include <iosfwd>
#include <optional>

#include "installer/command_line.h"
#include "installer/plugin_package.h"
#include "models/model_store.h"

namespace velto::installer {

// Shows the installer window for the package found (possibly none) and runs its
// event loop; returns the program's exit code. Without a display the window runs
// unseen when it only has to write its screenshot; otherwise it fails with 1. A
// screenshot that cannot be written fails with 1 and a line on `err`.
int runWindow(std::optional<PluginPackage> const& package, LaunchOptions const& options,
              models::ModelStore::Options const& storeOptions, std::ostream& err);

}  // namespace velto::installer
