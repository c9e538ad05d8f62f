#include "examples/run_temporary_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/replacing_file.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "velto-run-";
// mkdtemp's six characters.
constexpr std::size_t kTokenLength = 6;

bool isRunFolderName(std::string_view name) {
  if (name.size() != kPrefix.size() + kTokenLength || !name.starts_with(kPrefix)) return false;
  for (char const c : name.substr(kPrefix.size())) {
    bool const alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric) return false;
  }
  return true;
}

}  // namespace

std::size_t removeAbandonedRunFolders(std::string const& base) {
  return velto::core::removeAbandonedEntries(base, isRunFolderName, true, [&base](int, std::string const& name) {
    std::error_code ec;
    return fs::remove_all(fs::path(base) / name, ec) > 0 && !ec;
  });
}

RunTemporaryFolder::RunTemporaryFolder() {
  std::error_code ec;
  fs::path const base = fs::temp_directory_path(ec);
  if (ec) return;
  removeAbandonedRunFolders(base.string());
  std::string pattern = (base / (std::string(kPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return;
  int const fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Without the lock a later run could not tell this one from a killed one.
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::setenv("TMPDIR", pattern.c_str(), 1) != 0) {
    if (fd >= 0) ::close(fd);
    ::rmdir(pattern.c_str());
    return;
  }
  path_ = std::move(pattern);
  fd_ = fd;
}

RunTemporaryFolder::~RunTemporaryFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  ::close(fd_);
}
