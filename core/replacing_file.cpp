#include "core/replacing_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/messages.h"

namespace velto::core {
namespace {

constexpr std::string_view kTemporarySuffix = ".velto-tmp";
constexpr std::size_t kTokenLength = 8;
// A temporary file (or folder) is created before it is locked; one that
// nobody holds and that changed this recently may be one whose writer is
// between the two.
constexpr long kQuietSeconds = 5;
// The system's own limit on links followed in one path.
constexpr int kMaxLinks = 40;
// The longest file name the common file systems take, in bytes.
constexpr std::size_t kNameMax = 255;

std::uint64_t uniqueToken() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                      std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
  return random() ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
}

std::string token8() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint64_t v = uniqueToken();
  std::string s(kTokenLength, 'x');
  for (char& c : s) {
    c = kAlphabet[v % (sizeof kAlphabet - 1)];
    v /= (sizeof kAlphabet - 1);
  }
  return s;
}

bool isTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// What a generated temporary name adds to the target's name.
constexpr std::size_t kAddedToName = 2 + kTokenLength + kTemporarySuffix.size();

// The part of a target's name that its generated temporary names hold: the
// whole name, or, where it is near the system's limit of 255 bytes and leaves
// no room for what the temporary name adds, only its beginning.
std::string_view temporaryStem(std::string_view name) {
  return name.size() + kAddedToName > kNameMax ? name.substr(0, kNameMax - kAddedToName) : name;
}

// "." + stem + "." + token + ".velto-tmp", as the generated names of a target
// with that stem are made.
bool isGeneratedTemporaryName(std::string_view name, std::string_view stem) {
  if (name.size() != stem.size() + kAddedToName || name.front() != '.' || name.substr(1, stem.size()) != stem ||
      name[1 + stem.size()] != '.' || !name.ends_with(kTemporarySuffix)) {
    return false;
  }
  for (char c : name.substr(2 + stem.size(), kTokenLength)) {
    if (!isTokenCharacter(c)) return false;
  }
  return true;
}

std::string systemText(int error) { return std::error_code(error, std::generic_category()).message(); }

// The folder part of a path ("." for a bare name, "/" for a file at the root).
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The kernel's rule for links in a shared folder, which following a link by
// hand would otherwise step around: in a sticky folder that everyone may write
// to (/tmp), a link is followed only when it is this user's or the folder
// owner's, so that nobody can plant one that leads another user's write to a
// file of that user's choosing.
bool mayFollow(const std::string& link, const struct stat& linkInfo) {
  struct stat folder {};
  if (::stat(folderOf(link).c_str(), &folder) != 0) return true;
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || linkInfo.st_uid == ::geteuid() || linkInfo.st_uid == folder.st_uid;
}

}  // namespace

std::optional<std::string> replacedFileOf(const std::string& path, std::string* refusal) {
  std::string target = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat info {};
    // A file that does not exist yet is made there; any other failure is the
    // writer's to report when it opens the folder.
    if (::lstat(target.c_str(), &info) != 0) return target;
    if (S_ISLNK(info.st_mode)) {
      if (!mayFollow(target, info)) {
        if (refusal != nullptr) *refusal = systemText(EACCES);
        return std::nullopt;
      }
      std::string next(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0) + 256, '\0');
      const ssize_t n = ::readlink(target.c_str(), next.data(), next.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= next.size()) return target;
      next.resize(static_cast<std::size_t>(n));
      // A relative link leads on from the folder the link is in.
      target = next.front() == '/' || target.find('/') == std::string::npos ? next : joined(folderOf(target), next);
      continue;
    }
    const char* german = nullptr;
    const char* english = nullptr;
    if (S_ISFIFO(info.st_mode)) {
      german = "keine Datei, sondern ein FIFO";
      english = "not a file but a FIFO";
    } else if (S_ISSOCK(info.st_mode)) {
      german = "keine Datei, sondern ein Socket";
      english = "not a file but a socket";
    } else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
      german = "keine Datei, sondern ein Ger\xC3\xA4t";
      english = "not a file but a device";
    } else {
      return target;
    }
    if (refusal != nullptr) *refusal = localizedMessage(german, english);
    return std::nullopt;
  }
  if (refusal != nullptr) *refusal = systemText(ELOOP);
  return std::nullopt;
}

std::size_t removeAbandonedEntries(const std::string& folder, const std::function<bool(std::string_view)>& named,
                                   bool folders, const std::function<bool(int, const std::string&)>& remove) {
  const int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  std::vector<std::string> candidates;
  const int listingFd = ::dup(dirFd);
  if (DIR* listing = listingFd >= 0 ? ::fdopendir(listingFd) : nullptr) {
    while (const dirent* entry = ::readdir(listing)) {
      if (named(entry->d_name)) candidates.emplace_back(entry->d_name);
    }
    ::closedir(listing);
  } else if (listingFd >= 0) {
    ::close(listingFd);
  }
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::size_t removed = 0;
  for (const std::string& name : candidates) {
    struct stat found {};
    if (::fstatat(dirFd, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(folders ? S_ISDIR(found.st_mode) : S_ISREG(found.st_mode)) || found.st_uid != ::geteuid() ||
        now.tv_sec - found.st_mtim.tv_sec < kQuietSeconds) {
      continue;
    }
    const int fd = ::openat(dirFd, name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folders ? O_DIRECTORY : 0));
    if (fd < 0) continue;
    struct stat opened {};
    // Only a lock this process can take shows that no process holds the
    // entry; where locks are not supported nothing is removed.
    if (::fstat(fd, &opened) == 0 && opened.st_ino == found.st_ino && opened.st_dev == found.st_dev &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && remove(dirFd, name)) {
      ++removed;
    }
    ::close(fd);
  }
  ::close(dirFd);
  return removed;
}

std::size_t removeAbandonedTemporaries(const std::string& folder, const std::string& name) {
  const std::string_view stem = temporaryStem(name);
  if (stem.empty()) return 0;
  return removeAbandonedEntries(
      folder, [stem](std::string_view entry) { return isGeneratedTemporaryName(entry, stem); }, false,
      [](int dirFd, const std::string& entry) { return ::unlinkat(dirFd, entry.c_str(), 0) == 0; });
}

bool ReplacingFile::resolveTarget(const std::string& requested) {
  if (requested.empty() || requested.back() == '/') {
    fail(requested.empty() ? ENOENT : EISDIR);
    return false;
  }
  // The system would take the path only up to a NUL byte in it, and so write
  // another file than the one named.
  if (requested.find('\0') != std::string::npos) {
    fail(EINVAL);
    return false;
  }
  std::optional<std::string> resolved = replacedFileOf(requested, &failure_);
  if (!resolved) {
    ok_ = false;
    return false;
  }
  target_ = std::move(*resolved);
  return true;
}

ReplacingFile::ReplacingFile(const std::string& target) : target_(target) {
  if (!resolveTarget(target)) return;
  const std::string folder = folderOf(target_);
  const std::string name = nameOf(target_);
  if (name.empty()) {
    fail(EISDIR);
    return;
  }
  removeAbandonedTemporaries(folder, name);
  const std::string stem(temporaryStem(name));
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    openTemporary(joined(folder, "." + stem + "." + token8() + std::string(kTemporarySuffix)));
    if (fd_ < 0 && errno != EEXIST && errno != EINTR) return;
  }
}

ReplacingFile::ReplacingFile(const std::string& target, const std::string& temporary) : target_(target) {
  if (temporary.empty()) {
    fail(ENOENT);
    return;
  }
  if (!resolveTarget(target)) return;
  openTemporary(target_ == target ? temporary : joined(folderOf(target_), nameOf(temporary)));
}

void ReplacingFile::openTemporary(const std::string& candidate) {
  const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    failure_ = systemText(error);
    errno = error;
    return;
  }
  failure_.clear();
  fd_ = fd;
  temp_ = candidate;
  // Held until the file has become the target (or is gone): what tells a later
  // writer that this one is still alive. A file system without locks only
  // keeps others from tidying it.
  ::flock(fd_, LOCK_EX | LOCK_NB);
  // Keep the mode a replaced file had, as writing in place would.
  struct stat existing {};
  if (::stat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) && ::fchmod(fd_, existing.st_mode & 07777) != 0) {
    fail(errno);
  }
}

void ReplacingFile::fail(int error) {
  ok_ = false;
  failure_ = systemText(error);
}

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::discard() noexcept {
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ReplacingFile::write(const void* data, std::size_t size) {
  if (fd_ < 0 || !ok_) return false;
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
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
  // crash could leave an empty file in place of the old one. The file stays
  // open, and so locked, until it carries the target's name.
  if (::fsync(fd_) != 0 && errno != EINVAL) {
    fail(errno);
  } else if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    fail(errno);
    if (reason != nullptr) *reason = failure_;
  } else {
    temp_.clear();
    // The rename itself is on disk only once its folder is. A file system
    // that cannot sync a folder (EINVAL) keeps nothing to put on disk.
    const int folderFd = ::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
      folderSyncFailure_ = systemText(errno);
    } else {
      if (::fsync(folderFd) != 0 && errno != EINVAL) folderSyncFailure_ = systemText(errno);
      ::close(folderFd);
    }
    ::close(fd_);
    fd_ = -1;
    return true;
  }
  discard();
  return false;
}

bool ReplacingFile::commitToDisk(std::string* reason) {
  if (!commit(reason)) return false;
  if (folderSyncFailure_.empty()) return true;
  failure_ = localizedMessage("Konnte nicht auf den Datenträger schreiben: ", "Could not write to disk: ") +
             folderOf(target_) + " (" + folderSyncFailure_ + ")";
  if (reason != nullptr) *reason = failure_;
  return false;
}

bool writeFileReplacing(const std::string& path, const void* data, std::size_t size, std::string* failure) {
  ReplacingFile file(path);
  if (file.isOpen() && file.write(data, size) && file.commitToDisk()) return true;
  if (failure != nullptr) *failure = file.failure();
  return false;
}

}  // namespace velto::core
