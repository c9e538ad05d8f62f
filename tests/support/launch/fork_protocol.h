#pragma once

// What the test launcher and a test program's fork server share: the key that
// names one loaded program, the private folder their sockets live in and the
// request they exchange.
//
// A test program started with `--velto-fork-server=<socket>` and
// `--velto-fork-key=<key>` loads once, listens on <socket> and forks a child
// per request that runs the requested tests with the caller's arguments,
// standard streams and working folder. The launcher asks the server for the
// program's key and starts it when none is listening. The key covers the
// binary (path, device, inode, size, modification time), the whole
// environment, the working folder, the user and what a process inherits and a
// test could notice (resource limits, CPU affinity, nice value), so a rebuilt
// binary or a different environment never meets a server started for another
// one.

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace velto::testing::launch {

inline constexpr std::string_view kServerFlag = "--velto-fork-server=";
inline constexpr std::string_view kKeyFlag = "--velto-fork-key=";
// The server signals that it listens (or that it will refuse) by writing one
// byte to this descriptor and closing it; the launcher's read then returns.
inline constexpr int kReadyFd = 3;

inline constexpr std::uint32_t kMagic = 0x56544c31;  // "VTL1"
inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::uint32_t kMaxArguments = 1u << 20;  // bytes of argv text
// Descriptors sent with a request: the working folder, then stdin, stdout, stderr.
inline constexpr int kSentFds = 4;

struct Request {
  std::uint32_t magic;
  std::uint32_t umask;
  std::uint32_t argumentBytes;  // argv strings, each ending in NUL, follow the header
  char key[kKeyLength];
};

// The server's answers: one byte once the test has started (or will not),
// then, after a start, the child's wait status as an int.
inline constexpr char kStarted = 'S';
inline constexpr char kRefused = 'R';

namespace detail {

struct Hash {
  // Two FNV-1a streams with different offsets give 128 bits.
  std::uint64_t a = 0xcbf29ce484222325ull;
  std::uint64_t b = 0x84222325cbf29ce4ull;
  void add(std::string_view bytes) {
    for (unsigned char c : bytes) {
      a = (a ^ c) * 0x100000001b3ull;
      b = (b ^ (c + 0x5bu)) * 0x100000001b3ull;
    }
    add0();
  }
  void add(std::uint64_t value) {
    char text[24];
    int const n = std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    add(std::string_view(text, static_cast<std::size_t>(n)));
  }
  void add0() {
    a = a * 0x100000001b3ull;
    b = b * 0x100000001b3ull;
  }
  std::string hex() const {
    char text[kKeyLength + 1];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    return std::string(text, kKeyLength);
  }
};

}  // namespace detail

// The key of the program whose file `status` describes and which lives at
// `realPath`, run with `environment` in the current working folder by this
// process's user with its limits, CPU affinity and nice value.
inline std::optional<std::string> programKey(const std::string& realPath, const struct stat& status,
                                             char* const* environment) {
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  detail::Hash hash;
  hash.add(realPath);
  hash.add(static_cast<std::uint64_t>(status.st_dev));
  hash.add(static_cast<std::uint64_t>(status.st_ino));
  hash.add(static_cast<std::uint64_t>(status.st_size));
  hash.add(static_cast<std::uint64_t>(status.st_mtim.tv_sec));
  hash.add(static_cast<std::uint64_t>(status.st_mtim.tv_nsec));
  hash.add(static_cast<std::uint64_t>(::getuid()));
  hash.add(std::string_view(cwd));
  for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
    rlimit limit{};
    if (::getrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) return std::nullopt;
    hash.add(static_cast<std::uint64_t>(limit.rlim_cur));
    hash.add(static_cast<std::uint64_t>(limit.rlim_max));
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return std::nullopt;
  hash.add(std::string_view(reinterpret_cast<const char*>(&cpus), sizeof cpus));
  errno = 0;
  int const nice = ::getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return std::nullopt;
  hash.add(static_cast<std::uint64_t>(nice + 100));
  for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) hash.add(*entry);
  return hash.hex();
}

// The folder the sockets live in: `velto-test-fork-<uid>` below $TMPDIR (or
// /tmp), created with mode 0700 and used only while it is a real folder owned
// by this user that nobody else may enter.
inline std::optional<std::string> privateFolder() {
  std::string const name = "velto-test-fork-" + std::to_string(::getuid());
  // Room for "/<key>.sock" and the server's temporary name beside it.
  std::size_t const room = sizeof(sockaddr_un{}.sun_path) - kKeyLength - 24;
  std::string folder;
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/' && std::strlen(tmp) + 1 + name.size() <= room) {
    folder = std::string(tmp) + "/" + name;
  } else {
    folder = "/tmp/" + name;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) return std::nullopt;
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 077) != 0) return std::nullopt;
  return folder;
}

// The uid of the process at the other end of a connected local socket.
inline std::optional<uid_t> peerUid(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

inline bool writeAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t const n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool readAll(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    ssize_t const n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace velto::testing::launch
