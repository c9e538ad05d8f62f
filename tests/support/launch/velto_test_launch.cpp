// velto-test-launch <test program> <arguments...>
//
// Runs one test of a test program as if the program had been started with
// those arguments, but forked from a server of that program that has already
// loaded its libraries, so a test does not pay the dynamic loader again.
// The exit code and a terminating signal are passed on as they are. When no
// server can be reached or started, or VELTO_TEST_FORK=0 is set, the program is
// started directly instead.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/launch/fork_protocol.h"

extern char** environ;

namespace {

using namespace velto::testing::launch;

constexpr int kReadyMilliseconds = 30'000;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int connectTo(const std::string& socketPath) {
  int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || peerUid(fd) != ::getuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Starts a detached server of `program` (its own session, standard streams on
// /dev/null, default signal handling, this environment) and waits until it
// listens or has gone.
void startServer(const std::string& program, const std::string& socketPath, const std::string& key) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  std::string const serverFlag = std::string(kServerFlag) + socketPath;
  std::string const keyFlag = std::string(kKeyFlag) + key;
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(serverFlag.c_str()),
                             const_cast<char*>(keyFlag.c_str()), nullptr};
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);  // the server is nobody's child to wait for
    int const null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
    if (ready[1] == kReadyFd) {
      ::fcntl(kReadyFd, F_SETFD, 0);
    } else if (::dup2(ready[1], kReadyFd) < 0) {
      ::_exit(127);
    }
    ::close_range(kReadyFd + 1, ~0u, 0);
    for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  ::close(ready[1]);
  if (pid > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // A program loads in well under a second. One that hangs while loading is
    // given up (the tests start directly); it ends when it finds nobody
    // waiting for its signal.
    pollfd readiness{ready[0], POLLIN, 0};
    while (::poll(&readiness, 1, kReadyMilliseconds) < 0 && errno == EINTR) {
    }
  }
  ::close(ready[0]);
}

// Sends the request: the header with the working folder and the standard
// streams attached, then the arguments.
bool sendRequest(int connection, const std::string& key, char** argv) {
  std::string arguments;
  for (char** arg = argv; *arg != nullptr; ++arg) {
    arguments += *arg;
    arguments += '\0';
  }
  if (arguments.size() > kMaxArguments) return false;
  Fd const cwd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cwd.get() < 0) return false;
  mode_t const mask = ::umask(0);
  ::umask(mask);
  Request request{};
  request.magic = kMagic;
  request.umask = mask;
  request.argumentBytes = static_cast<std::uint32_t>(arguments.size());
  std::memcpy(request.key, key.data(), kKeyLength);

  int const fds[kSentFds] = {cwd.get(), 0, 1, 2};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  iovec part{&request, sizeof request};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(header), fds, sizeof fds);
  ssize_t sent;
  do {
    sent = ::sendmsg(connection, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent <= 0) return false;
  // A short first send leaves the rest of the header to follow in order.
  auto const first = static_cast<std::size_t>(sent);
  return writeAll(connection, reinterpret_cast<const char*>(&request) + first, sizeof request - first) &&
         writeAll(connection, arguments.data(), arguments.size());
}

enum class Outcome { NotStarted, Finished, Lost };

// Runs the test through the program's server; NotStarted when the test did not
// start there, so it can still be run directly.
Outcome runThroughServer(char** argv, int& status) {
  std::optional<std::string> const folder = privateFolder();
  if (!folder) return Outcome::NotStarted;
  char realPath[PATH_MAX];
  struct stat program {};
  if (::realpath(argv[0], realPath) == nullptr || ::stat(realPath, &program) != 0) return Outcome::NotStarted;
  std::optional<std::string> const key = programKey(realPath, program, environ);
  if (!key) return Outcome::NotStarted;
  std::string const socketPath = *folder + "/" + *key + ".sock";

  int connection = connectTo(socketPath);
  if (connection < 0) {
    // One launcher at a time starts servers; the others wait and then find it.
    Fd const lock(::open((*folder + "/start.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0) return Outcome::NotStarted;
    connection = connectTo(socketPath);
    if (connection < 0) {
      ::unlink(socketPath.c_str());  // left by a server that is gone
      startServer(realPath, socketPath, *key);
      connection = connectTo(socketPath);
    }
  }
  if (connection < 0) return Outcome::NotStarted;
  Fd const owned(connection);
  if (!sendRequest(connection, *key, argv)) return Outcome::NotStarted;
  char answer = 0;
  if (!readAll(connection, &answer, 1) || answer != kStarted) return Outcome::NotStarted;
  return readAll(connection, &status, sizeof status) ? Outcome::Finished : Outcome::Lost;
}

[[noreturn]] void exitLike(int status) {
  if (WIFSIGNALED(status)) {
    int const signal = WTERMSIG(status);
    // The test has already left its core dump if it was to leave one.
    rlimit const noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velto-test-launch <test program> [arguments...]\n");
    return 2;
  }
  const char* choice = std::getenv("VELTO_TEST_FORK");
  if (choice == nullptr || std::strcmp(choice, "0") != 0) {
    int status = 0;
    switch (runThroughServer(argv + 1, status)) {
      case Outcome::Finished:
        exitLike(status);
      case Outcome::Lost:
        std::fprintf(stderr, "velto-test-launch: lost the test server while %s ran\n", argv[1]);
        return 125;
      case Outcome::NotStarted:
        break;
    }
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "velto-test-launch: cannot start %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
