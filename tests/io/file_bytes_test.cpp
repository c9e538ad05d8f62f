#include "nodes/io/file_bytes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/input_file.h"
#include "core/replacing_file.h"
#include "nodes/io/decoded_image.h"
#include "tests/core/scratch_folder.h"
#include "tests/support/fifo.h"
#include "tests/io/file_size_limit.h"

namespace velto::nodes::detail {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class FileBytes : public core::ScratchFolderTest {
 protected:
  void put(const std::string& name, const std::string& text) { std::ofstream(at(name), std::ios::binary) << text; }
  std::string get(const std::string& name) {
    const auto bytes = core::readInputFile(at(name), kMaxImageFileBytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
  }
  static void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The descriptors this process holds open.
  static std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  }
  // Only the files the test made itself: no temporary file left behind.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
};

TEST_F(FileBytes, WritesAndReplacesKeepingTheMode) {
  const std::string a = "first";
  ASSERT_TRUE(writeFileReplacing(at("f.bin"), a.data(), a.size()));
  EXPECT_EQ(get("f.bin"), "first");
  ::chmod(at("f.bin").c_str(), 0640);
  const std::string b = "second, longer";
  ASSERT_TRUE(writeFileReplacing(at("f.bin"), b.data(), b.size()));
  EXPECT_EQ(get("f.bin"), b);
  struct stat st {};
  ASSERT_EQ(::stat(at("f.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(writeFileReplacing(at("empty.bin"), nullptr, 0));
  EXPECT_EQ(get("empty.bin"), "");
  EXPECT_EQ(entries(), 2u);
  EXPECT_FALSE(core::readInputFile(at("nothing.bin"), kMaxImageFileBytes));
}

// Pieces adding up to several times the size at which the file starts going
// to disk early, with odd lengths: every byte comes back where it was written.
TEST_F(FileBytes, LargeFileWrittenInPiecesComesBackWhole) {
  Bytes expected;
  {
    core::ReplacingFile file(at("large.bin"));
    ASSERT_TRUE(file.isOpen());
    for (std::size_t piece = 0; piece < 9; ++piece) {
      Bytes bytes(3 * 1024 * 1024 + piece * 4099);
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + piece);
      ASSERT_TRUE(file.write(bytes.data(), bytes.size()));
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(file.commit());
  }
  EXPECT_EQ(core::readInputFile(at("large.bin"), kMaxImageFileBytes), expected);
  EXPECT_EQ(entries(), 1u);
}

// Whatever the old target was, the new file is in its place when the write
// returns (through a link, in the place of the file the link leads to; a FIFO
// is no file and is refused), another name of the old file keeps its content,
// and the old file is let go of entirely: no descriptor of it stays open.
TEST_F(FileBytes, ReplacedTargetsOfEveryKindAreLetGoOf) {
  // Large enough to be let go of off the writer's thread.
  const std::string large(9 * 1024 * 1024, 'o');
  struct Case {
    const char* name;
    std::function<void(const std::string& target, const std::string& other)> make;
    const std::string* otherKeeps;  // what `other` still holds afterwards, when there is one
    enum { kReplaced, kThroughLink, kRefused } outcome = kReplaced;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&, const std::string&) {}, nullptr},
      {"small file", [&](const std::string& target, const std::string&) { writeText(target, "old"); }, nullptr},
      {"large file", [&](const std::string& target, const std::string&) { writeText(target, large); }, nullptr},
      {"large file with a second name",
       [&](const std::string& target, const std::string& other) {
         writeText(target, large);
         ASSERT_EQ(::link(target.c_str(), other.c_str()), 0);
       },
       &large},
      {"link to a large file",
       [&](const std::string& target, const std::string& other) {
         writeText(other, large);
         ASSERT_EQ(::symlink(other.c_str(), target.c_str()), 0);
       },
       nullptr, Case::kThroughLink},
      {"FIFO", [](const std::string& target, const std::string&) { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); },
       nullptr, Case::kRefused},
  };
  const std::string text = "new content";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "case";
    fs::create_directories(folder);
    const std::string target = (folder / "out.bin").string();
    const std::string other = (folder / "other.bin").string();
    c.make(target, other);
    const std::size_t open = openDescriptors();
    const bool written = velto::testing::returnsPromptly({fs::path(target)}, [&] {
      return writeFileReplacing(target, text.data(), text.size());
    });
    EXPECT_EQ(written, c.outcome != Case::kRefused);
    switch (c.outcome) {
      case Case::kReplaced:
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        EXPECT_EQ(readText(target), text);
        break;
      case Case::kThroughLink:
        EXPECT_TRUE(fs::is_symlink(target));
        EXPECT_EQ(readText(other), text);
        break;
      case Case::kRefused:
        EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::fifo);
        break;
    }
    if (c.otherKeeps != nullptr) {
      EXPECT_TRUE(readText(other) == *c.otherKeeps);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
              c.otherKeeps != nullptr || c.outcome == Case::kThroughLink ? 2 : 1);
    for (int wait = 0; wait < 500 && openDescriptors() != open; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(openDescriptors(), open);
    fs::remove_all(folder);
  }
}

TEST_F(FileBytes, TargetThatIsAFolderFailsCleanly) {
  fs::create_directories(at("target/inner"));
  const std::string text = "data";
  EXPECT_FALSE(writeFileReplacing(at("target"), text.data(), text.size()));
  EXPECT_TRUE(fs::is_directory(at("target/inner")));
  EXPECT_EQ(entries(), 1u);
  EXPECT_FALSE(writeFileReplacing(at("missing/x.bin"), text.data(), text.size()));
  EXPECT_FALSE(writeFileReplacing(dir_.string() + "/", text.data(), text.size()));
}

// A write that runs out of room (the file size limit stands in for a full
// disk, and works for root too) leaves the old file and no temporary file.
TEST_F(FileBytes, FailedWriteLeavesTheOldFile) {
  put("keep.bin", "old content");
  bool written = true;
  {
    test::FileSizeLimit limit(1000);
    ASSERT_TRUE(limit.active());
    const std::string big(4000, 'x');
    written = writeFileReplacing(at("keep.bin"), big.data(), big.size());
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(get("keep.bin"), "old content");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileBytes, ReadOnlyFolderFailsAndKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  fs::create_directories(at("ro"));
  put("ro/keep.bin", "old");
  ::chmod(at("ro").c_str(), 0555);
  const std::string text = "new";
  const bool written = writeFileReplacing(at("ro/keep.bin"), text.data(), text.size());
  ::chmod(at("ro").c_str(), 0755);
  EXPECT_FALSE(written);
  EXPECT_EQ(get("ro/keep.bin"), "old");
}

}  // namespace
}  // namespace velto::nodes::detail
