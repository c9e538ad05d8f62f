// velto-test-launch against a probe test program: what a test's process ends
// with, prints and sees must be the same whether it was forked from a server
// or started directly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

struct Launch {
  std::string program = VELTO_LAUNCH_PROBE;
  std::string test;
  fs::path cwd;
  bool fork = true;
  int nice = 0;  // added to the launcher's nice value
};

struct Started {
  pid_t launcher = -1;
  int out = -1;  // read ends of the launcher's stdout and stderr
  int err = -1;
};

struct Finished {
  pid_t launcher = -1;
  int status = 0;
  std::string out;
  std::string err;
};

// Starts the launcher on one probe test with TMPDIR set to `tmp`, so the
// servers it starts live in the test's own folder.
Started start(const Launch& launch, const fs::path& tmp) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (launch.nice != 0) ::setpriority(PRIO_PROCESS, 0, ::getpriority(PRIO_PROCESS, 0) + launch.nice);
    rlimit const noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("VELTO_TEST_FORK", launch.fork ? "1" : "0", 1);
    if (::chdir(launch.cwd.c_str()) != 0) ::_exit(120);
    std::string const filter = "--gtest_filter=Probe." + launch.test;
    const char* argv[] = {VELTO_TEST_LAUNCH, launch.program.c_str(), filter.c_str(), nullptr};
    ::execv(argv[0], const_cast<char**>(argv));
    ::_exit(121);
  }
  ::close(out[1]);
  ::close(err[1]);
  return {pid, out[0], err[0]};
}

std::string readToEnd(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Finished finish(const Started& started) {
  Finished finished;
  finished.launcher = started.launcher;
  // The probe writes little, so reading one stream to its end cannot block the other.
  finished.out = readToEnd(started.out);
  finished.err = readToEnd(started.err);
  ::waitpid(started.launcher, &finished.status, 0);
  return finished;
}

Finished run(const Launch& launch, const fs::path& tmp) { return finish(start(launch, tmp)); }

// A number that follows `label ` in the probe's report, or -1.
long reported(const std::string& text, const std::string& label) {
  std::size_t const at = text.find(label + " ");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + label.size() + 1);
}

// Gone or only a zombie left for its parent to collect.
bool gone(long pid) {
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return true;
  char buffer[512] = {};
  std::size_t const n = std::fread(buffer, 1, sizeof buffer - 1, stat);
  std::fclose(stat);
  std::string const line(buffer, n);
  std::size_t const end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'Z';
}

bool becomesGone(long pid) {
  for (int i = 0; i < 1000 && !gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return gone(pid);
}

class LaunchTest : public ::testing::Test {
 protected:
  velto::testing::TempFolder tmp_{"launch"};
  fs::path cwd() const { return tmp_.path(); }
  fs::path privateFolder() const { return tmp_.path() / ("velto-test-fork-" + std::to_string(::getuid())); }
};

TEST_F(LaunchTest, PassesOnHowTheTestEnded) {
  struct Case {
    const char* test;
    bool signaled;
    int code;  // exit code or signal
  };
  Case const cases[] = {{"Passes", false, 0},      {"Fails", false, 1},        {"ExitsWithThree", false, 3},
                        {"Aborts", true, SIGABRT}, {"Segfaults", true, SIGSEGV}};
  for (bool fork : {true, false}) {
    for (Case const& c : cases) {
      SCOPED_TRACE(std::string(c.test) + (fork ? " forked" : " started directly"));
      Finished const result = run({.test = c.test, .cwd = cwd(), .fork = fork}, tmp_.path());
      if (c.signaled) {
        ASSERT_TRUE(WIFSIGNALED(result.status)) << result.status;
        EXPECT_EQ(WTERMSIG(result.status), c.code);
      } else {
        ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
        EXPECT_EQ(WEXITSTATUS(result.status), c.code);
      }
    }
  }
}

TEST_F(LaunchTest, ForkedTestWritesToTheLaunchersStreamsInItsFolder) {
  fs::path const folder = tmp_.path() / "work folder";
  fs::create_directories(folder);
  for (bool fork : {true, false}) {
    SCOPED_TRACE(fork ? "forked" : "started directly");
    Finished const result = run({.test = "Reports", .cwd = folder, .fork = fork}, tmp_.path());
    ASSERT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.out << result.err;
    EXPECT_NE(result.out.find("cwd " + fs::canonical(folder).string() + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("stderr of the probe\n"), std::string::npos) << result.err;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test."), std::string::npos) << result.out;
    // Started directly, the test runs in the launcher's own process.
    EXPECT_EQ(reported(result.out, "pid") == result.launcher, !fork) << result.out;
  }
}

TEST_F(LaunchTest, OneServerServesTheProgramUntilItChanges) {
  fs::path const probe = tmp_.path() / "probe";
  fs::copy_file(VELTO_LAUNCH_PROBE, probe);
  Launch const launch{.program = probe.string(), .test = "Reports", .cwd = cwd()};
  // Two launchers at once find or start the same single server.
  Started const first = start(launch, tmp_.path());
  Started const second = start(launch, tmp_.path());
  Finished const a = finish(first);
  Finished const b = finish(second);
  long const server = reported(a.out, "server");
  EXPECT_NE(reported(a.out, "pid"), a.launcher);
  EXPECT_NE(reported(b.out, "pid"), b.launcher);
  EXPECT_EQ(reported(b.out, "server"), server) << a.out << b.out;
  EXPECT_EQ(reported(run(launch, tmp_.path()).out, "server"), server);

  // Another nice value (as another CPU affinity or limit) is another server's,
  // so the test runs with the launcher's.
  Launch nicer = launch;
  nicer.nice = 1;
  Finished const other = run(nicer, tmp_.path());
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(reported(other.out, "nice"), reported(a.out, "nice") + 1) << a.out << other.out;
  long const otherServer = reported(other.out, "server");
  EXPECT_NE(otherServer, server);
  EXPECT_NE(reported(other.out, "pid"), other.launcher);

  // The same file with another modification time counts as a rebuilt program.
  timespec const times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, probe.c_str(), times, 0), 0);
  Finished const rebuilt = run(launch, tmp_.path());
  EXPECT_EQ(rebuilt.status, 0);
  long const newServer = reported(rebuilt.out, "server");
  EXPECT_NE(reported(rebuilt.out, "pid"), rebuilt.launcher);
  EXPECT_NE(newServer, server);
  EXPECT_NE(newServer, otherServer);
  EXPECT_GT(newServer, 0);

  int sockets = 0;
  for (const auto& entry : fs::directory_iterator(privateFolder())) sockets += entry.path().extension() == ".sock";
  EXPECT_EQ(sockets, 3);
}

TEST_F(LaunchTest, StartsTheTestDirectlyWhereNoServerMayServeIt) {
  struct Case {
    const char* what;
    const char* program;
    mode_t folderMode;  // 0: the launcher creates the folder
  };
  Case const cases[] = {{"a thread started at load", VELTO_LAUNCH_PROBE_THREADED, 0},
                        {"a folder others may enter", VELTO_LAUNCH_PROBE, 0755}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    velto::testing::TempFolder tmp("launch_direct");
    if (c.folderMode != 0) {
      fs::path const folder = tmp.path() / ("velto-test-fork-" + std::to_string(::getuid()));
      ASSERT_EQ(::mkdir(folder.c_str(), c.folderMode), 0);
      ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    }
    for (const char* test : {"Reports", "Fails"}) {
      Finished const result = run({.program = c.program, .test = test, .cwd = cwd()}, tmp.path());
      ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
      EXPECT_EQ(WEXITSTATUS(result.status), std::string(test) == "Fails" ? 1 : 0) << result.out << result.err;
      if (std::string(test) == "Reports") {
        EXPECT_EQ(reported(result.out, "pid"), result.launcher) << result.out;
      }
    }
  }
}

TEST_F(LaunchTest, KillingTheLauncherKillsTheTestAndItsChildren) {
  Started const started = start({.test = "Sleeps", .cwd = cwd()}, tmp_.path());
  // Ends the launcher however the test ends, as ctest ends a test that ran out of time.
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() { ::kill(pid, SIGKILL); }
  } const killAtEnd{started.launcher};
  std::string line;
  char c;
  while (line.find(" child ") == std::string::npos || line.back() != '\n') {
    if (::read(started.out, &c, 1) != 1) break;
    line += c;
  }
  long const probe = reported(line, "pid");
  long const child = reported(line, "child");
  ASSERT_GT(probe, 0) << line;
  ASSERT_GT(child, 0) << line;
  EXPECT_NE(probe, started.launcher);
  ::kill(started.launcher, SIGKILL);
  Finished const result = finish(started);
  EXPECT_TRUE(WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGKILL);
  EXPECT_TRUE(becomesGone(probe));
  EXPECT_TRUE(becomesGone(child));
}

}  // namespace
