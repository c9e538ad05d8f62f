// SHA-256 of a 1 GiB file by the model store's digest against the system's
// sha256sum on the same file (its process start included, a few milliseconds).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "models/sha256.h"

// Times two ways of hashing one generated file, in process and through a spawned child. The pair's
// set-up fetches the file's path, which creates the file on first use, and both sides then read
// that same path. main removes the file once the benchmarks have run.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Lets main tell whether the file exists without calling benchFile(), which would write the whole
// gigabyte just to delete it.
bool gFileMade = false;

fs::path const& benchFile() {
  static fs::path const path = [] {
    gFileMade = true;
    fs::path p = fs::temp_directory_path() / ("velto_sha256_bench_" + std::to_string(::getpid()) + ".bin");
    std::ofstream out(p, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    // 1024 chunks of 1 MiB make 1 GiB; the changed first byte makes neighbouring chunks differ,
    // repeating after 256.
    for (int i = 0; i < 1024; ++i) {
      chunk[0] = static_cast<char>(i);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    return p;
  }();
  return path;
}

bool runSha256sum(std::string const& path) {
  // argv needs writable char pointers, hence the local copies.
  std::string program = "sha256sum";
  std::string file = path;
  char* argv[] = {program.data(), file.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the child's standard output is discarded, so its digest line stays out of the benchmark's
  // report.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  int status = 0;
  // A signal can interrupt the wait, so it is repeated until the child is reaped.
  while (waitpid(pid, &status, 0) < 0) {
  }
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void registerRows() {
  velto::bench::comparePair("Sha256File/1GiB", "sha256sum on the same file", velto::bench::kNoGoal, [] {
    std::string const path = benchFile().string();
    return velto::bench::Pair{{"velto",
                               [path] {
                                 std::string digest = velto::models::sha256File(path, {});
                                 benchmark::DoNotOptimize(digest);
                               }},
                              {"sha256sum", [path] {
                                 // Throwing keeps a failed run from passing as a fast one.
                                 if (!runSha256sum(path)) throw std::runtime_error("sha256sum failed");
                               }}};
  });
}

}  // namespace

int main(int argc, char** argv) {
  registerRows();
  int const status = velto::bench::runBenchmarks(argc, argv);
  if (gFileMade) {
    // With an error code, a failed removal neither throws nor changes the exit status.
    std::error_code ignored;
    fs::remove(benchFile(), ignored);
  }
  return status;
}
