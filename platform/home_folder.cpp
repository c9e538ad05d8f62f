/*
 * Builds per-user folder paths as text from the environment, falling back to the user database; it
 * neither creates the folders nor checks that they exist.
 */
#include "platform/home_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace velto::platform {
namespace {

std::string folderBelow(char const* variable, char const* homeRelative, std::string const& name) {
  // Relative values are invalid for these variables and are ignored, as the base
  // directory convention asks.
  char const* base = std::getenv(variable);
  std::string folder;
  if (base != nullptr && base[0] == '/') {
    folder = base;
  } else {
    std::string const home = homeFolder();
    // Without this return, an empty home would yield a path at the root, such as "/.cache/name".
    if (home.empty()) return {};
    folder = home + "/" + homeRelative;
  }
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  // Trailing slashes are gone by now, so "/data/" and "/data" both give "/data/name".
  return folder + "/" + name;
}

}  // namespace

std::string userHomeFolder() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit.
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  passwd pw{};
  passwd* result = nullptr;
  // A user without an entry gives 0 with a null result, so both are checked.
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr) {
    return {};
  }
  // pw_dir points into the local buffer; the returned string copies it before the buffer is freed.
  return result->pw_dir;
}

std::string homeFolder() {
  char const* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  return userHomeFolder();
}

std::string userDataFolder(std::string const& name) { return folderBelow("XDG_DATA_HOME", ".local/share", name); }

std::string userCacheFolder(std::string const& name) { return folderBelow("XDG_CACHE_HOME", ".cache", name); }

}  // namespace velto::platform
