#include "core/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/hash.h"
#include "core/messages.h"
#include "tests/core/scratch_folder.h"
#include "tests/support/env_guard.h"
#include "tests/support/file_rewrite.h"
#include "platform/home_folder.h"

namespace fs = std::filesystem;

namespace velto::core {
namespace {

using velto::testing::EnvGuard;

using PathsTest = ScratchFolderTest;

TEST_F(PathsTest, ExpandTildeTable) {
  EnvGuard home("HOME", "/Users/a/");
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"~/x", "/Users/a/x"}, {"~", "/Users/a"},   {"~/", "/Users/a/"}, {"~bob/x", "~bob/x"},
      {"", ""},              {"a/~/b", "a/~/b"}, {"/abs", "/abs"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandTilde(c.in), c.out) << c.in;
}

TEST_F(PathsTest, ExpandTildeKeepsRootHomeAndFallsBackToUserDatabase) {
  {
    EnvGuard home("HOME", "/");
    EXPECT_EQ(expandTilde("~"), "/");
  }
  EnvGuard home("HOME", "");
  const std::string fromDatabase = platform::userHomeFolder();
  if (fromDatabase.empty()) {
    EXPECT_EQ(expandTilde("~/x"), "~/x");
  } else {
    std::string trimmed = fromDatabase;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    EXPECT_EQ(expandTilde("~/x"), trimmed + "/x");
  }
}

TEST_F(PathsTest, PrepareOutputPathRefusals) {
  const std::string fileInTheWay = at("plain");
  std::ofstream(fileInTheWay) << "x";
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"", "The path is a folder: "},
      {"~bob/out.png", "Cannot resolve path starting with \"~\": ~bob/out.png"},
      {at("sub/"), "The path is a folder: " + at("sub/")},
      {dir_.string(), "The path is a folder: " + dir_.string()},
      {at("plain/child/out.png"), "Could not create folder: " + at("plain/child") + " ("},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    std::string error;
    EXPECT_FALSE(prepareOutputPath(path, error)) << c.path;
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.path;
  }
}

// The check takes back every refusal that needs no folder made, and makes
// none itself.
TEST_F(PathsTest, CheckOutputPathRefusesWithoutMakingFolders) {
  const struct {
    std::string path;
    std::string error;  // empty: passes
  } cases[] = {
      {"", "The path is a folder: "},
      {"~bob/out.png", "Cannot resolve path starting with \"~\": ~bob/out.png"},
      {at("sub/"), "The path is a folder: " + at("sub/")},
      {dir_.string(), "The path is a folder: " + dir_.string()},
      {at("new/deeper/out.png"), ""},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    std::string error;
    EXPECT_EQ(checkOutputPath(path, error), c.error.empty()) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
  EXPECT_FALSE(fs::exists(at("new")));
  EXPECT_FALSE(fs::exists(at("sub")));
}

TEST_F(PathsTest, NulByteRefusalNamesThePathOnOneLine) {
  EXPECT_EQ(nulByteRefusal("/tmp/out.png"), std::nullopt);
  EXPECT_EQ(nulByteRefusal(""), std::nullopt);
  const std::string withNul("l5.cube\0junk\n", 13);
  EXPECT_EQ(nulByteRefusal(withNul), "The path holds a NUL byte: l5.cube\\x00junk\\n");
  setMessageLocale(MessageLocale::German);
  EXPECT_EQ(nulByteRefusal(std::string(1, '\0')), "Der Pfad enth\xC3\xA4lt ein NUL-Byte: \\x00");
}

TEST_F(PathsTest, PrepareOutputPathGermanMessage) {
  setMessageLocale(MessageLocale::German);
  std::string path = "~bob/x";
  std::string error;
  EXPECT_FALSE(prepareOutputPath(path, error));
  EXPECT_EQ(error, "Pfad mit \xE2\x80\x9E~\xE2\x80\x9C l\xC3\xA4sst sich nicht aufl\xC3\xB6sen: ~bob/x");
}

TEST_F(PathsTest, PrepareOutputPathCreatesFoldersAndExpandsTilde) {
  EnvGuard home("HOME", dir_.c_str());
  std::string path = "~/a/b/out.tif";
  std::string error;
  ASSERT_TRUE(prepareOutputPath(path, error)) << error;
  EXPECT_EQ(path, at("a/b/out.tif"));
  EXPECT_TRUE(fs::is_directory(at("a/b")));
  EXPECT_FALSE(fs::exists(path));

  std::string bare = "velto-bare-name-that-is-never-created.png";
  ASSERT_TRUE(prepareOutputPath(bare, error));
  EXPECT_EQ(bare, "velto-bare-name-that-is-never-created.png");
  EXPECT_FALSE(fs::exists(bare));
}

TEST_F(PathsTest, CanonicalFilePathResolvesLinksAndDots) {
  const std::string real = at("real.txt");
  std::ofstream(real) << "x";
  fs::create_symlink(real, at("link.txt"));
  const std::string canonical = canonicalFilePath(real);
  EXPECT_EQ(canonicalFilePath(at("link.txt")), canonical);
  EXPECT_EQ(canonicalFilePath((dir_ / "." / "real.txt").string()), canonical);
  EXPECT_EQ(canonicalFilePath((dir_ / "missing" / ".." / "real.txt").string()), canonical);
}

TEST_F(PathsTest, FileStamp) {
  using nodes::detail::fileStamp;
  EXPECT_EQ(fileStamp(""), 0u);

  const std::string missing = at("missing.bin");
  Fnv1a64 expected;
  expected.updateSized(missing);
  expected.mixWord(0);
  expected.mixWord(0);
  EXPECT_EQ(fileStamp(missing), expected.value());

  const std::string file = at("stamped.bin");
  std::ofstream(file) << "abc";
  const std::uint64_t first = fileStamp(file);
  EXPECT_EQ(fileStamp(file), first);
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
  EXPECT_NE(fileStamp(file), first);

  // A folder has a time but no file size: the size counts as 0; its identity
  // follows.
  const std::optional<FileState> state = fileState(dir_.string());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->modified, fileLastWriteNanos(dir_.string()));
  EXPECT_EQ(state->size, 0u);
  Fnv1a64 folder;
  folder.updateSized(dir_.string());
  folder.mixWord(state->modified);
  folder.mixWord(0);
  folder.mixWord(state->identity);
  EXPECT_EQ(fileStamp(dir_.string()), folder.value());
  EXPECT_FALSE(fileState(missing).has_value());
}

TEST_F(PathsTest, FileStampTellsAnotherFileOfTheSameSizeAndTime) {
  // Each row changes what the name holds while its size and last-write time
  // stay: only the file's identity tells.
  for (const testing::SameSizeAndTimeChange& c : testing::kSameSizeAndTimeChanges) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "same.bin";
    testing::writeTextFile(file, "abc");
    const std::uint64_t first = nodes::detail::fileStamp(file.string());
    const std::uint64_t size = fs::file_size(file);
    const std::optional<std::uint64_t> time = fileLastWriteNanos(file.string());
    ASSERT_TRUE(c.change(file, "xyz"));
    ASSERT_EQ(fs::file_size(file), size);
    ASSERT_EQ(fileLastWriteNanos(file.string()), time);
    EXPECT_NE(nodes::detail::fileStamp(file.string()), first);
    // Left alone, the file keeps its new stamp.
    const std::uint64_t second = nodes::detail::fileStamp(file.string());
    EXPECT_EQ(nodes::detail::fileStamp(file.string()), second);
  }
}

}  // namespace
}  // namespace velto::core
