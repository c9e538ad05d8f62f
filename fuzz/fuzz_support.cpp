#include "fuzz/fuzz_support.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "fuzz/fuzz_target.h"

namespace velto::fuzz {
namespace {

FailureHandler failureHandler = nullptr;

constexpr std::string_view kScratchPrefix = "velto_fuzz_";

std::filesystem::path scratchFolderOf(pid_t pid) {
  return std::filesystem::temp_directory_path() / (std::string(kScratchPrefix) + std::to_string(pid));
}

// Removes the scratch folders of processes that have ended, and this
// process's own when `own` says so. libFuzzer's fork and jobs modes end their
// workers with _Exit (at a time limit, a finding, a timeout), so no worker
// removes its own folder; whichever process comes next, above all the fork
// mode's parent when it exits after its last worker, does.
void sweepScratchFolders(bool own) {
  std::error_code error;
  std::filesystem::directory_iterator entries(std::filesystem::temp_directory_path(error), error);
  if (error) return;
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kScratchPrefix)) continue;
    const char* digits = name.c_str() + kScratchPrefix.size();
    const char* end = name.c_str() + name.size();
    pid_t pid = 0;
    const auto [stop, parsed] = std::from_chars(digits, end, pid);
    if (parsed != std::errc() || stop != end || pid <= 0) continue;
    const bool ended = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (ended || (own && pid == ::getpid())) std::filesystem::remove_all(entry.path(), error);
  }
}

// Every process sweeps on its way out, also one that never made a folder.
[[maybe_unused]] const bool sweepsAtExit = [] {
  std::atexit([] { sweepScratchFolders(true); });
  return true;
}();

}  // namespace

std::vector<RegisteredTarget>& registeredTargets() {
  static std::vector<RegisteredTarget> targets;
  return targets;
}

bool registerTarget(std::string_view name, TargetBody body) {
  registeredTargets().push_back({name, body});
  return true;
}

void fail(const std::string& what) {
  if (failureHandler != nullptr) {
    failureHandler(what);
    return;
  }
  std::fprintf(stderr, "velto fuzz target: %s\n", what.c_str());
  std::abort();
}

void setFailureHandler(FailureHandler handler) { failureHandler = handler; }

void removeEndedScratchFolders() { sweepScratchFolders(false); }

const std::filesystem::path& scratchFolder() {
  // Per process: libFuzzer's -jobs and -fork run several at once.
  static const std::filesystem::path folder = [] {
    removeEndedScratchFolders();
    std::filesystem::path path = scratchFolderOf(::getpid());
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

std::string writeScratchFile(std::string_view name, const std::uint8_t* data, std::size_t size) {
  const std::string path = (scratchFolder() / name).string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) fail("cannot write the scratch file " + path);
  return path;
}

std::vector<std::string_view> splitInput(std::string_view input, std::string_view separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = input.find(separator, start);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(start, at - start));
    start = at + separator.size();
  }
  parts.push_back(input.substr(start));
  return parts;
}

}  // namespace velto::fuzz
