#pragma once

#include <string>

namespace velto::platform {

// The current user's home folder from the user database; empty when unknown.
std::string userHomeFolder();

// The home folder the program works with: $HOME when set and not empty, else the
// user database's entry; empty when neither is known.
std::string homeFolder();

// The per-user folders of one application, named `name`: data that must stay
// (model store, installer state) and data that may be thrown away (compiled
// models, stored results). $XDG_DATA_HOME/<name> or $XDG_CACHE_HOME/<name> when
// that variable holds an absolute path, else ~/.local/share/<name> or
// ~/.cache/<name>. Empty when there is no home folder either: never the working
// folder or "/".
std::string userDataFolder(std::string const& name);
std::string userCacheFolder(std::string const& name);

}  // namespace velto::platform
