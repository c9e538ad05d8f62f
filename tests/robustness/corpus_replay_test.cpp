// Every input the fuzz targets found and that is kept under
// tests/robustness/corpus/<target>/ goes through its target once more: the
// entry point must give a usable result or fail cleanly, as the target checks.
// A target without kept inputs has nothing to replay.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/messages.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace velto::fuzz {

// Test names and messages show the target's name.
void PrintTo(const RegisteredTarget& target, std::ostream* out) { *out << target.name; }

namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = VELTO_ROBUSTNESS_CORPUS;

std::vector<std::string> brokenPromises;

void recordBrokenPromise(const std::string& what) { brokenPromises.push_back(what); }

std::vector<fs::path> keptInputs(const std::string& target) {
  std::vector<fs::path> inputs;
  std::error_code ec;
  for (fs::directory_iterator it(kCorpus / target, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) inputs.push_back(it->path());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

class CorpusReplay : public ::testing::TestWithParam<RegisteredTarget> {
 protected:
  void SetUp() override {
    brokenPromises.clear();
    setFailureHandler(recordBrokenPromise);
  }
  void TearDown() override {
    setFailureHandler(nullptr);
    core::setMessageLocale(core::MessageLocale::German);
  }
};

TEST_P(CorpusReplay, KeptInputsLoadOrFailCleanly) {
  const RegisteredTarget& target = GetParam();
  for (const fs::path& input : keptInputs(std::string(target.name))) {
    SCOPED_TRACE(input.string());
    std::ifstream in(input, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    (void)target.body(bytes.data(), bytes.size());
    for (const std::string& what : brokenPromises) ADD_FAILURE() << what;
    brokenPromises.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(registeredTargets()),
                         [](const ::testing::TestParamInfo<RegisteredTarget>& info) {
                           return std::string(info.param.name);
                         });

// Beside its README the corpus holds one folder per target; any other entry
// would never be replayed.
TEST(CorpusFolders, EachNamesATarget) {
  std::set<std::string> names;
  for (const RegisteredTarget& target : registeredTargets()) names.insert(std::string(target.name));
  std::error_code ec;
  for (fs::directory_iterator it(kCorpus, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "README.md") continue;
    EXPECT_TRUE(it->is_directory() && names.count(name) == 1) << it->path();
  }
}

// libFuzzer's fork mode ends its workers without exit handlers: the scratch
// folder of an ended process goes at the next sweep, a live process's stays.
TEST(ScratchFolders, ThoseOfEndedProcessesAreRemoved) {
  pid_t ended = -1;
  char program[] = "true";
  char* argv[] = {program, nullptr};
  ASSERT_EQ(::posix_spawnp(&ended, program, nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  const fs::path stale = fs::temp_directory_path() / ("velto_fuzz_" + std::to_string(ended));
  fs::create_directories(stale / "inner");
  const fs::path own = scratchFolder();
  removeEndedScratchFolders();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(own));
}

}  // namespace
}  // namespace velto::fuzz
