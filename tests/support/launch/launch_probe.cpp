// A test program for the launcher's tests: each test ends its process in
// another way or reports what the launcher handed it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

#ifdef VELTO_PROBE_START_THREAD
// A thread started while the program loads, as some library might: a program
// like this must not be forked from a server.
const bool kThreadStarted = [] {
  std::thread([] {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }).detach();
  return true;
}();
#endif

// The parent of this process's parent: the server when the test was forked.
long grandparent() {
  std::ifstream stat("/proc/" + std::to_string(::getppid()) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::size_t const end = line.rfind(')');
  if (end == std::string::npos) return 0;
  char state = 0;
  long parent = 0;
  std::sscanf(line.c_str() + end + 1, " %c %ld", &state, &parent);
  return parent;
}

TEST(Probe, Passes) {}
TEST(Probe, Fails) { FAIL() << "fails on purpose"; }
TEST(Probe, ExitsWithThree) { std::exit(3); }
TEST(Probe, Aborts) { std::abort(); }
TEST(Probe, Segfaults) { ::raise(SIGSEGV); }

TEST(Probe, Reports) {
  std::printf("pid %ld server %ld nice %d cwd %s\n", static_cast<long>(::getpid()), grandparent(),
              ::getpriority(PRIO_PROCESS, 0), std::filesystem::current_path().c_str());
  std::fprintf(stderr, "stderr of the probe\n");
}

// Waits to be killed, with a child of its own that waits too.
TEST(Probe, Sleeps) {
  pid_t const child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  std::printf("pid %ld child %ld\n", static_cast<long>(::getpid()), static_cast<long>(child));
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace
