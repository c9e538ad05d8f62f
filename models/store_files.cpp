#include "models/store_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/messages.h"

namespace velto::models::store {

bool readFile(fs::path const& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  out = std::move(text).str();
  return true;
}

fs::path temporaryTwin(fs::path const& path) {
  fs::path twin = path;
  twin += ".tmp";
  return twin;
}

bool writeTemporary(fs::path const& path, std::string const& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(temporaryTwin(path), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return !out.fail();
}

bool writeFileAtomic(fs::path const& path, std::string const& text) {
  if (!writeTemporary(path, text)) return false;
  std::error_code ec;
  fs::rename(temporaryTwin(path), path, ec);
  return !ec;
}

fs::path listFile(fs::path const& dir) { return dir / "models.json"; }
fs::path signatureFile(fs::path const& dir) { return dir / "models.json.sig"; }
fs::path installedMarker(fs::path const& dir, std::string const& id) { return dir / ".installed" / (id + ".json"); }
fs::path downloadsFolder(fs::path const& dir) { return dir / ".downloads"; }
fs::path lockFile(fs::path const& dir, std::string const& id) { return downloadsFolder(dir) / (id + ".lock"); }
fs::path partialFile(fs::path const& dir, std::string const& id) { return downloadsFolder(dir) / (id + ".part"); }

bool isStoreFileName(std::string const& name) {
  for (fs::path const& own : {listFile({}), signatureFile({})}) {
    if (name == own.string() || name == temporaryTwin(own).string()) return true;
  }
  return false;
}

std::uint64_t regularFileSize(fs::path const& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return 0;
  std::uintmax_t const size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

std::string invalidIdMessage(std::string const& id) {
  return core::localizedMessage("Ung\xC3\xBCltige Modell-Kennung \xE2\x80\x9E" + id + "\xE2\x80\x9C.",
                                "Invalid model id \"" + id + "\".");
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

bool FileLock::tryLock(fs::path const& path) {
  int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

}  // namespace velto::models::store
