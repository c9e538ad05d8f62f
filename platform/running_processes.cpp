#include "platform/running_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velto::platform {
namespace {

bool isProcessId(char const* name) {
  if (name[0] == '\0') return false;
  for (char const* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  // Process id 0 is not a process.
  return !(name[0] == '0' && name[1] == '\0');
}

// The name in <pid>/comm without its line feed; empty when it cannot be read (the
// process may have ended since the listing).
std::string commandName(int tableFd, char const* pid) {
  std::string const path = std::string(pid) + "/comm";
  int const fd = ::openat(tableFd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[64];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return {};
  std::string name(buffer, static_cast<std::size_t>(n));
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

bool anyProcessNameContains(std::string_view needle, std::string const& procRoot) {
  DIR* table = ::opendir(procRoot.c_str());
  if (table == nullptr) return false;
  bool found = false;
  while (dirent const* entry = ::readdir(table)) {
    if (!isProcessId(entry->d_name)) continue;
    if (commandName(::dirfd(table), entry->d_name).find(needle) != std::string::npos) {
      found = true;
      break;
    }
  }
  ::closedir(table);
  return found;
}

}  // namespace velto::platform
