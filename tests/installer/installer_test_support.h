#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "installer/plugin_export.h"
#include "tests/models/test_support.h"

namespace velto::installer::test {

namespace fs = std::filesystem;
using velto::models::test::EnvScope;
using velto::models::test::TempFolder;
using velto::models::test::writeText;
using velto::testing::readTextFile;

inline std::string manifestText(std::string const& id, std::string const& version, std::string const& name = "Panel") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","version":")" + version + R"("})";
}

// A plug-in folder (or an installed version folder) carrying the manifest of `id`.
inline void writePluginFolder(fs::path const& dir, std::string const& id, std::string const& version) {
  writeText(dir / "manifest.json", manifestText(id, version));
  writeText(dir / "velto_player.uxpaddon", "add-on " + version);
}

inline fs::path registryFile(fs::path const& base) { return base / "PluginsInfo" / "v1" / "PS.json"; }

// The backup copies next to the registry file.
inline std::vector<fs::path> registryBackups(fs::path const& base) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(base / "PluginsInfo" / "v1", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("PS.json.bak-velto-", 0) == 0) found.push_back(it->path());
  }
  return found;
}

// Every entry name directly in a folder, sorted.
inline std::vector<std::string> folderEntries(fs::path const& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A process table that holds only what the test puts in it, handed to the
// installer's host check while the object lives (the installer program the
// tests start gets `path()` in its environment, see installer_test_program.cpp).
// Other programs on the machine, such as another test run's stand-in host, stay
// out of it.
class FakeProcessTable {
 public:
  FakeProcessTable() : outer_(velto::plugin_export::useProcessTable(folder_.path().string())) {}
  ~FakeProcessTable() { velto::plugin_export::useProcessTable(outer_); }
  FakeProcessTable(FakeProcessTable const&) = delete;
  FakeProcessTable& operator=(FakeProcessTable const&) = delete;

  // A running process whose short name is `name`.
  void add(std::string const& name) {
    writeText(folder_.path() / std::to_string(nextId_++) / "comm", name + "\n");
  }
  fs::path path() const { return folder_.path(); }

 private:
  TempFolder folder_{"proc"};
  std::string outer_;  // the table in use before
  int nextId_ = 100;
};

// A process whose short name is `name`: a copy of /bin/sleep under that name,
// ended when the object goes.
class RunningProcess {
 public:
  RunningProcess(fs::path const& folder, std::string const& name) {
    fs::path const program = folder / name;
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::string const path = program.string();
    char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~RunningProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  RunningProcess(RunningProcess const&) = delete;
  RunningProcess& operator=(RunningProcess const&) = delete;

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Runs `prepare` and then `work` in a child process and hands back the text of
// `work`, or that of `prepare` when it is not empty (the child could not be
// set up).
inline std::string runInChild(std::function<std::string()> const& prepare, std::function<std::string()> const& work) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  pid_t const child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    std::string text = prepare();
    if (text.empty()) text = work();
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t const n = ::write(pipeFds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return text;
}

// Runs `work` in a child process without root's right to write into read-only
// folders (as "nobody" when the tests run as root) and hands back its text. Lets a
// test make a folder read-only and see the write fail.
inline std::string runWithoutRoot(std::function<std::string()> const& work) {
  if (::geteuid() != 0) return work();
  return runInChild(
      [] {
        bool const dropped = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
        return dropped ? std::string() : std::string("could not drop root");
      },
      work);
}

// Runs `work` in a child process that can write no file beyond `bytes`, as on a
// disk that is full from there on, and hands back its text.
inline std::string runOnAFullDisk(rlim_t bytes, std::function<std::string()> const& work) {
  return runInChild(
      [bytes] {
        // A write past the limit fails with EFBIG instead of ending the process.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit const limit{bytes, bytes};
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? std::string() : std::string("could not limit file sizes");
      },
      work);
}

// Opens a folder tree to every user, so that a child without root can work in it.
inline void openToEveryone(fs::path const& root) {
  fs::permissions(root, fs::perms::all);
  for (auto const& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && !entry.is_symlink()) {
      fs::permissions(entry.path(), fs::perms::all);
    } else if (entry.is_regular_file()) {
      fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    }
  }
}

}  // namespace velto::installer::test
