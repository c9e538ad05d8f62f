#include "core/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <system_error>

namespace velto::core {
namespace {

std::uint64_t uniqueToken() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                      std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
  return random() ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
}

std::string token8() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint64_t v = uniqueToken();
  std::string s(8, 'x');
  for (char& c : s) {
    c = kAlphabet[v % (sizeof kAlphabet - 1)];
    v /= (sizeof kAlphabet - 1);
  }
  return s;
}

}  // namespace

ReplacingFile::ReplacingFile(const std::string& target) : target_(target) {
  if (target.empty() || target.back() == '/') return;
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) return;
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    openTemporary((folder == "/" ? std::string("/") : folder + "/") + "." + name + "." + token8() + ".velto-tmp");
    if (fd_ < 0 && errno != EEXIST && errno != EINTR) return;
  }
}

ReplacingFile::ReplacingFile(const std::string& target, const std::string& temporary) : target_(target) {
  if (target.empty() || target.back() == '/' || temporary.empty()) return;
  openTemporary(temporary);
}

void ReplacingFile::openTemporary(const std::string& candidate) {
  const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  fd_ = fd;
  temp_ = candidate;
  // Keep the mode a replaced file had, as writing in place would.
  struct stat existing {};
  if (::stat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    ok_ = ::fchmod(fd_, existing.st_mode & 07777) == 0;
  }
}

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool ReplacingFile::write(const void* data, std::size_t size) {
  if (fd_ < 0 || !ok_) return false;
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok_ = false;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
  }
  // Large files start going to disk while the rest is still being made, so
  // that commit's sync waits for the last part only. A hint: where the system
  // does not take it, commit's sync does all the work as before.
  if (written_ - flushed_ >= kWritebackBytes) {
    ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                      SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
  return true;
}

bool ReplacingFile::commit(std::string* reason) {
  if (fd_ < 0 || !ok_) {
    discard();
    return false;
  }
  // The content must be on disk before the rename makes it the target, or a
  // crash could leave an empty file in place of the old one.
  bool ok = ::fsync(fd_) == 0 || errno == EINVAL;
  ok = (::close(fd_) == 0) && ok;
  fd_ = -1;
  if (ok && std::rename(temp_.c_str(), target_.c_str()) != 0) {
    if (reason != nullptr) *reason = std::error_code(errno, std::generic_category()).message();
    ok = false;
  }
  if (ok) {
    temp_.clear();
  } else {
    discard();
  }
  return ok;
}

bool writeFileReplacing(const std::string& path, const void* data, std::size_t size) {
  ReplacingFile file(path);
  return file.isOpen() && file.write(data, size) && file.commit();
}

}  // namespace velto::core
