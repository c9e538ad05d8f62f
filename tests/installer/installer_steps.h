#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "installer/plugin_export.h"
#include "tests/installer/installer_test_support.h"

namespace velto::installer::test {

// The installer's file operations as a test drives them through its seams:
// each is logged ("copy", "rename", "remove", "sync", "write" and the path it
// acts on, a rename's target after "->") and done for real, except the one that
// `fails` picks, which fails with `failure` having done nothing (a removal, with
// `partWay`, after deleting part of what it removes), and the one
// numbered `stopAt` (counting every operation from 1), which ends the process
// part way through as a kill would: a copy leaves half the file, a removal
// leaves its folder without manifest.json (or without one of its files), a
// registry write leaves its temporary file half written, a rename or a sync is
// not done. A stop is only for a child process (see runStoppedAt).
class ScriptedSteps {
 public:
  static constexpr int kStoppedExit = 77;

  // Whether the operation `kind` on `path` fails.
  std::function<bool(std::string const& kind, fs::path const& path)> fails;
  std::error_code failure = std::make_error_code(std::errc::io_error);
  bool partWay = false;
  int stopAt = 0;  // 0: never
  std::vector<std::string> log;

  void applyTo(plugin_export::InstallOptions& options) {
    options.copyFile = [this](fs::path const& from, fs::path const& to, std::error_code& error) {
      if (begin("copy", to, error)) {
        if (stopping()) {
          std::string const text = readTextFile(from);
          writeText(to, text.substr(0, text.size() / 2));
          ::_exit(kStoppedExit);
        }
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
      }
    };
    options.renamePath = [this](fs::path const& from, fs::path const& to, std::error_code& error) {
      if (begin("rename", from.string() + " -> " + to.string(), error)) {
        if (stopping()) ::_exit(kStoppedExit);
        fs::rename(from, to, error);
      }
    };
    options.removePath = [this](fs::path const& path, std::error_code& error) {
      bool const removing = begin("remove", path, error);
      if (!removing && partWay) removeOneFile(path);
      if (removing) {
        if (stopping()) {
          removeOneFile(path);
          ::_exit(kStoppedExit);
        }
        fs::remove_all(path, error);
      }
    };
    options.syncPath = [this](fs::path const& path, std::error_code& error) {
      if (begin("sync", path, error) && stopping()) ::_exit(kStoppedExit);
    };
    options.writeRegistryFile = [this](fs::path const& registry,
                                       std::string const& text) -> std::optional<std::string> {
      std::error_code error;
      if (!begin("write", registry, error)) return "write failed: " + registry.string();
      if (stopping()) {
        writeText(registry.string() + ".tmp-velto-1700000000000", text.substr(0, text.size() / 2));
        ::_exit(kStoppedExit);
      }
      fs::path const temporary = registry.string() + ".tmp-velto-test";
      writeText(temporary, text);
      fs::rename(temporary, registry, error);
      if (error) return "write failed: " + registry.string();
      return std::nullopt;
    };
  }

  // The logged operations of one kind, in order.
  std::vector<std::string> of(std::string const& kind) const {
    std::vector<std::string> found;
    for (std::string const& entry : log) {
      if (entry.rfind(kind + " ", 0) == 0) found.push_back(entry.substr(kind.size() + 1));
    }
    return found;
  }

 private:
  // Logs the operation; false with `error` set when it is to fail.
  bool begin(std::string const& kind, fs::path const& path, std::error_code& error) {
    log.push_back(kind + " " + path.string());
    ++count_;
    if (fails && fails(kind, path)) {
      error = failure;
      return false;
    }
    return true;
  }
  bool stopping() const { return stopAt > 0 && count_ == stopAt; }

  // What a removal killed part way leaves: manifest.json gone first when it is
  // there, else the first file found.
  static void removeOneFile(fs::path const& path) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path, ec))) return;
    if (fs::remove(path / "manifest.json", ec)) return;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) {
        fs::remove(it->path(), ec);
        return;
      }
    }
  }

  int count_ = 0;
};

// Runs `work` in a child process with the steps stopping at operation `stopAt`:
// true when the child was stopped there, false when it ran to its end first.
inline bool runStoppedAt(int stopAt, std::function<void(ScriptedSteps&)> const& work) {
  pid_t const child = ::fork();
  if (child == 0) {
    ScriptedSteps steps;
    steps.stopAt = stopAt;
    work(steps);
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == ScriptedSteps::kStoppedExit;
}

// Holds the installer's lock on a base folder from another process while the
// object lives, as a second installer at work would.
class LockHolder {
 public:
  explicit LockHolder(fs::path const& base) {
    fs::path const folder = registryFile(base).parent_path();
    fs::create_directories(folder);
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(release) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      char const held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &held, 1);
      char ignored;
      (void)!::read(release[0], &ignored, 1);  // until the parent lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char held = 'n';
    held_ = ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() { letGo(); }
  LockHolder(LockHolder const&) = delete;
  LockHolder& operator=(LockHolder const&) = delete;

  bool held() const { return held_; }
  void letGo() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (child_ > 0) {
      int status = 0;
      ::waitpid(child_, &status, 0);
    }
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// Sets the lock wait for one test and restores it afterwards.
class LockWaitScope {
 public:
  explicit LockWaitScope(std::chrono::milliseconds wait) : outer_(plugin_export::useLockWait(wait)) {}
  ~LockWaitScope() { plugin_export::useLockWait(outer_); }
  LockWaitScope(LockWaitScope const&) = delete;
  LockWaitScope& operator=(LockWaitScope const&) = delete;

 private:
  std::chrono::milliseconds outer_;
};

}  // namespace velto::installer::test
