#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "fuzz/fuzz_target.h"

namespace velto::fuzz {
namespace {

FailureHandler failureHandler = nullptr;

void removeScratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(scratchFolder(), ignored);
}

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

const std::filesystem::path& scratchFolder() {
  // Per process: libFuzzer's -jobs and -fork run several at once.
  static const std::filesystem::path folder = [] {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("velto_fuzz_" + std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    std::atexit(removeScratchFolder);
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
