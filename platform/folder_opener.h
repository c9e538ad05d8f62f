#pragma once

#include <string>

namespace velto::platform {

// Shows a folder in the desktop's file manager (xdg-open, found on the PATH). A
// failure to start it is ignored; the child is reaped by the main loop.
void openFolderInFileManager(std::string const& path);

}  // namespace velto::platform
