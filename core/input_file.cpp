#include "core/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace velto::core {

namespace {

// The largest buffer reserved up front; a file that claims more grows the
// buffer as it is actually read.
constexpr std::uint64_t kReserveLimit = std::uint64_t{1} << 30;
constexpr std::size_t kChunk = 65536;

}  // namespace

InputFile::InputFile(const std::string& path, InputFileLinks links) {
  // The system would take the path only up to a NUL byte in it: another file.
  if (path.find('\0') != std::string::npos) {
    error_ = InputFileError::CannotOpen;
    return;
  }
  // stat first: a device is never opened at all (opening some has effects).
  struct stat info {};
  const int statResult = links == InputFileLinks::Follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (statResult != 0) {
    error_ = InputFileError::CannotOpen;
    return;
  }
  if (links == InputFileLinks::Refuse && S_ISLNK(info.st_mode)) {
    error_ = InputFileError::CannotOpen;
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    error_ = InputFileError::NotRegularFile;
    return;
  }
  // The path may have changed since: O_NONBLOCK keeps the open of a FIFO put
  // there from waiting, and fstat checks what was actually opened.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == InputFileLinks::Refuse) flags |= O_NOFOLLOW;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error_ = InputFileError::CannotOpen;
    return;
  }
  fd_ = fd;
  if (::fstat(fd_, &info) != 0) {
    close();
    error_ = InputFileError::CannotOpen;
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    close();
    error_ = InputFileError::NotRegularFile;
    return;
  }
  const int status = ::fcntl(fd_, F_GETFL);
  if (status < 0 || ::fcntl(fd_, F_SETFL, status & ~O_NONBLOCK) != 0) {
    close();
    error_ = InputFileError::CannotOpen;
    return;
  }
  size_ = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
}

InputFile::~InputFile() { close(); }

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)), error_(other.error_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    error_ = other.error_;
  }
  return *this;
}

void InputFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

std::size_t InputFile::read(void* data, std::size_t n) { return readFrom(std::nullopt, data, n); }

std::size_t InputFile::readAt(std::uint64_t offset, void* data, std::size_t n) { return readFrom(offset, data, n); }

std::size_t InputFile::readFrom(std::optional<std::uint64_t> offset, void* data, std::size_t n) {
  if (fd_ < 0) return 0;
  if (offset && *offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  auto* bytes = static_cast<std::uint8_t*>(data);
  std::size_t total = 0;
  while (total < n) {
    const ssize_t got = offset ? ::pread(fd_, bytes + total, n - total, static_cast<off_t>(*offset + total))
                               : ::read(fd_, bytes + total, n - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      error_ = InputFileError::ReadFailed;
      break;
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

template <class Bytes>
bool InputFile::readAllInto(Bytes& out, std::uint64_t maxBytes) {
  out.clear();
  if (fd_ < 0) return false;
  if (size_ > maxBytes) {
    error_ = InputFileError::TooLarge;
    return false;
  }
  if (::lseek(fd_, 0, SEEK_SET) != 0) {
    error_ = InputFileError::ReadFailed;
    return false;
  }
  out.reserve(static_cast<std::size_t>(std::min(size_, kReserveLimit)));
  // One byte past the cap tells a file that grew meanwhile from one that fits.
  const std::uint64_t limit = maxBytes + (maxBytes < UINT64_MAX ? 1 : 0);
  std::vector<std::uint8_t> chunk;  // taken only past the reservation, then kept
  for (;;) {
    const std::uint64_t room = limit - out.size();
    if (room == 0) break;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, kChunk));
    const std::size_t at = out.size();
    std::size_t got = 0;
    if (at + want <= out.capacity()) {
      out.resize(at + want);
      got = read(out.data() + at, want);
      out.resize(at + got);
    } else {
      // Past the reservation, the chunk is read on its own first: a file that
      // ends within the reserved bytes then never grows the buffer, which
      // would double it (a whole export's bytes once more) just to find that
      // nothing follows.
      chunk.resize(want);
      got = read(chunk.data(), want);
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
    if (error_ == InputFileError::ReadFailed) {
      out.clear();
      return false;
    }
    if (got < want) break;
  }
  if (out.size() > maxBytes) {
    out.clear();
    error_ = InputFileError::TooLarge;
    return false;
  }
  return true;
}

bool InputFile::readAll(std::vector<std::uint8_t>& out, std::uint64_t maxBytes) { return readAllInto(out, maxBytes); }

bool InputFile::readAll(std::string& out, std::uint64_t maxBytes) { return readAllInto(out, maxBytes); }

int InputFile::releaseDescriptor() noexcept {
  size_ = 0;
  return std::exchange(fd_, -1);
}

std::FILE* InputFile::releaseStream() noexcept {
  if (fd_ < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd_, "rb");
  if (stream != nullptr) releaseDescriptor();
  return stream;
}

std::optional<std::vector<std::uint8_t>> readInputFile(const std::string& path, std::uint64_t maxBytes,
                                                       InputFileError* error, InputFileLinks links) {
  InputFile file(path, links);
  std::vector<std::uint8_t> bytes;
  const bool ok = file.readAll(bytes, maxBytes);
  if (error != nullptr) *error = file.error();
  if (!ok) return std::nullopt;
  return bytes;
}

std::optional<std::string> readInputText(const std::string& path, std::uint64_t maxBytes, InputFileError* error) {
  InputFile file(path);
  std::string text;
  const bool ok = file.readAll(text, maxBytes);
  if (error != nullptr) *error = file.error();
  if (!ok) return std::nullopt;
  return text;
}

std::vector<std::uint8_t> readInputFileHead(const std::string& path, std::size_t n) {
  InputFile file(path);
  std::vector<std::uint8_t> head(n);
  head.resize(file.read(head.data(), n));
  return head;
}

bool isReadableInputFile(const std::string& path) { return InputFile(path).isOpen(); }

}  // namespace velto::core
