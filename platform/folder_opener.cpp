#include "platform/folder_opener.h"

#include <glib.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace velto::platform {
namespace {

void reap(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

}  // namespace

void openFolderInFileManager(std::string const& path) {
  // An absolute path, so the argument can never read as an option.
  std::error_code ec;
  std::string const absolute = std::filesystem::absolute(path, ec).string();
  if (ec || absolute.empty()) return;
  std::string program = "xdg-open";
  std::string argument = absolute;
  char* const argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  g_child_watch_add(pid, reap, nullptr);
}

}  // namespace velto::platform
