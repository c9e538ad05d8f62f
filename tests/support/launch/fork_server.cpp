#include "tests/support/launch/fork_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/launch/fork_protocol.h"

extern char** environ;

namespace velto::testing::launch {
namespace {

// A server that no launcher has called for this long goes, so none outlives a
// test run for long.
constexpr int kIdleMilliseconds = 30'000;

// Forking copies only the calling thread; a thread started while the program
// loaded would be missing in every child, so such a program is not served.
bool singleThreaded() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  int count = 0;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(tasks);
  return count == 1;
}

// The key of this very process: the binary it runs (which a rebuild may have
// replaced at its path since), its environment and its working folder.
std::optional<std::string> ownKey() {
  char realPath[PATH_MAX];
  struct stat binary {};
  if (::realpath("/proc/self/exe", realPath) == nullptr || ::stat("/proc/self/exe", &binary) != 0) return std::nullopt;
  struct stat atPath {};
  if (::stat(realPath, &atPath) != 0 || atPath.st_dev != binary.st_dev || atPath.st_ino != binary.st_ino) {
    return std::nullopt;
  }
  return programKey(realPath, binary, environ);
}

struct Received {
  Request request{};
  std::array<int, kSentFds> fds{-1, -1, -1, -1};
  std::string arguments;

  ~Received() { closeFds(); }
  void closeFds() {
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
};

// Reads one request; false when it is malformed or not for this program.
bool receive(int connection, const std::string& key, Received& received) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kSentFds)] = {};
  iovec part{&received.request, sizeof received.request};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(connection, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  bool complete = false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    std::size_t const count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    std::vector<int> fds(count);
    std::memcpy(fds.data(), CMSG_DATA(header), count * sizeof(int));
    for (std::size_t i = 0; i < count; ++i) {
      if (i < kSentFds && !complete) {
        received.fds[i] = fds[i];
      } else {
        ::close(fds[i]);
      }
    }
    complete = count == kSentFds;
  }
  auto const first = static_cast<std::size_t>(got);
  if (!complete || (message.msg_flags & MSG_CTRUNC) != 0 ||
      !readAll(connection, reinterpret_cast<char*>(&received.request) + first, sizeof received.request - first)) {
    return false;
  }
  Request const& request = received.request;
  if (request.magic != kMagic || std::string_view(request.key, kKeyLength) != key ||
      request.argumentBytes == 0 || request.argumentBytes > kMaxArguments) {
    return false;
  }
  received.arguments.resize(request.argumentBytes);
  return readAll(connection, received.arguments.data(), received.arguments.size()) &&
         received.arguments.back() == '\0';
}

// The test child: the caller's streams, working folder, umask and arguments,
// in a process group of its own that dies with its handler.
[[noreturn]] void runChild(int connection, Received& received, const sigset_t& startMask, pid_t handler,
                           int (*runTests)(int, char**)) {
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != handler) ::_exit(127);
  ::close(connection);
  ::umask(static_cast<mode_t>(received.request.umask & 0777));
  for (int stream = 0; stream < 3; ++stream) {
    if (::dup2(received.fds[stream + 1], stream) < 0) ::_exit(127);
  }
  if (::fchdir(received.fds[0]) != 0) ::_exit(127);
  received.closeFds();
  ::sigprocmask(SIG_SETMASK, &startMask, nullptr);

  std::vector<char*> argv;
  for (std::size_t at = 0; at < received.arguments.size(); at += std::strlen(&received.arguments[at]) + 1) {
    argv.push_back(&received.arguments[at]);
  }
  int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  // A normal end of the process: static destructors and atexit handlers run.
  std::exit(runTests(argc, argv.data()));
}

// One connection: fork the test, then pass its wait status back, or kill its
// whole process group when the launcher goes first (a timeout killed it).
int handle(int connection, const std::string& key, bool servable, const sigset_t& startMask,
           int (*runTests)(int, char**)) {
  if (peerUid(connection) != ::getuid()) return 1;
  Received received;
  if (!receive(connection, key, received) || !servable) {
    writeAll(connection, &kRefused, 1);
    return 1;
  }
  pid_t const handler = ::getpid();
  pid_t const child = ::fork();
  if (child == 0) runChild(connection, received, startMask, handler, runTests);
  received.closeFds();
  if (child < 0) {
    writeAll(connection, &kRefused, 1);
    return 1;
  }
  ::setpgid(child, child);
  int const childFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  bool const started = writeAll(connection, &kStarted, 1);
  bool hungUp = !started;
  while (!hungUp && childFd >= 0) {
    pollfd watch[2] = {{connection, POLLIN, 0}, {childFd, POLLIN, 0}};
    if (::poll(watch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watch[1].revents != 0) break;
    // The launcher sends nothing after its request: anything here is its end.
    if (watch[0].revents != 0) hungUp = true;
  }
  if (hungUp) {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (childFd >= 0) ::close(childFd);
  return hungUp || writeAll(connection, &status, sizeof status) ? 0 : 1;
}

}  // namespace

bool isForkServerCall(int argc, char** argv) {
  return argc == 3 && std::string_view(argv[1]).starts_with(kServerFlag) &&
         std::string_view(argv[2]).starts_with(kKeyFlag);
}

int runForkServer(int, char** argv, int (*runTests)(int, char**)) {
  sigset_t startMask;
  ::sigprocmask(SIG_BLOCK, nullptr, &startMask);
  std::string const socketPath(std::string_view(argv[1]).substr(kServerFlag.size()));
  std::string const key(std::string_view(argv[2]).substr(kKeyFlag.size()));
  // A server that may not serve still answers, so launchers fall back at once
  // instead of starting it again for every test.
  bool const servable = singleThreaded() && ownKey() == key;

  std::string const bound = socketPath + "." + std::to_string(::getpid());
  sockaddr_un address{};
  if (bound.size() >= sizeof address.sun_path) return 1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, bound.c_str(), bound.size() + 1);
  int const listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct stat socketFile {};
  // Bound under a name of its own and renamed once it listens, so a launcher
  // never finds the socket before it accepts.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  if (::listen(listener, 128) != 0 || ::stat(bound.c_str(), &socketFile) != 0 ||
      ::rename(bound.c_str(), socketPath.c_str()) != 0) {
    ::unlink(bound.c_str());
    return 1;
  }
  char const ready = 1;
  (void)!::write(kReadyFd, &ready, 1);
  ::close(kReadyFd);

  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    pollfd watch{listener, POLLIN, 0};
    int const n = ::poll(&watch, 1, kIdleMilliseconds);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int const connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    if (::fork() == 0) {
      ::close(listener);
      ::_exit(handle(connection, key, servable, startMask, runTests));
    }
    ::close(connection);
  }
  // Gone unless a newer server has taken the name meanwhile.
  struct stat current {};
  if (::stat(socketPath.c_str(), &current) == 0 && current.st_dev == socketFile.st_dev &&
      current.st_ino == socketFile.st_ino) {
    ::unlink(socketPath.c_str());
  }
  ::close(listener);
  // The loaded program's own exit work belongs to the tests, not to the server.
  ::_exit(0);
}

}  // namespace velto::testing::launch
