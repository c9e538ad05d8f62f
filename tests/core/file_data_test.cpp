#include "core/file_data.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/messages.h"
#include "tests/core/scratch_folder.h"
#include "tests/support/file_rewrite.h"
#include "tests/support/text_file.h"

namespace fs = std::filesystem;

namespace velto::core {
namespace {

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

using velto::testing::readTextFile;
using velto::testing::writeTextFile;

class FileDataTest : public ScratchFolderTest {
 protected:
  // Names of leftover temporary files (not links) in a folder, the test folder by default.
  std::vector<std::string> temporaryFiles(const fs::path& folder = {}) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder.empty() ? dir_ : folder)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".velto-tmp") != std::string::npos && !entry.is_symlink()) found.push_back(name);
    }
    return found;
  }

  FileData pathBacked(const std::string& name, const std::string& text) {
    writeTextFile(dir_ / name, text);
    std::string error;
    auto data = FileData::fromPath((dir_ / name).string(), name, "text/plain", std::nullopt, error);
    EXPECT_TRUE(data.has_value()) << error;
    return data.value_or(FileData{});
  }
};

TEST_F(FileDataTest, FromBytesHashing) {
  const FileData empty = FileData::fromBytes({}, "a.bin", "application/octet-stream");
  EXPECT_TRUE(empty.present);
  EXPECT_EQ(empty.size, 0u);
  EXPECT_NE(empty.hash, 0u);
  EXPECT_TRUE(empty.path.empty());
  EXPECT_EQ(empty.modifiedTime, 0u);

  const FileData a = FileData::fromBytes(bytesOf("hello world"), "a.txt", "text/plain", 2.5);
  const FileData same = FileData::fromBytes(bytesOf("hello world"), "a.txt", "text/plain", 2.5);
  EXPECT_EQ(a.hash, same.hash);
  EXPECT_EQ(a.size, 11u);
  EXPECT_NE(a.hash, FileData::fromBytes(bytesOf("hello world"), "b.txt", "text/plain", 2.5).hash);
  EXPECT_NE(a.hash, FileData::fromBytes(bytesOf("hello world"), "a.txt", "text/csv", 2.5).hash);
  EXPECT_NE(a.hash, FileData::fromBytes(bytesOf("hello world"), "a.txt", "text/plain").hash);
  EXPECT_NE(a.hash, FileData::fromBytes(bytesOf("hello world"), "a.txt", "text/plain", 2.0).hash);
  EXPECT_NE(a.hash, FileData::fromBytes(bytesOf("hello worle"), "a.txt", "text/plain", 2.5).hash);
}

TEST_F(FileDataTest, FromPathRefusesFoldersAndMissingFiles) {
  for (const std::string& path : {dir_.string(), (dir_ / "missing").string()}) {
    std::string error;
    EXPECT_FALSE(FileData::fromPath(path, "x", "", std::nullopt, error).has_value());
    EXPECT_EQ(error, "Not a readable file: " + path);
  }
}

TEST_F(FileDataTest, FromPathReadsStatusAndContentLater) {
  const FileData data = pathBacked("in.txt", "content");
  EXPECT_TRUE(data.present);
  EXPECT_FALSE(data.bytes);
  EXPECT_EQ(data.path, fs::canonical(dir_ / "in.txt").string());
  EXPECT_EQ(data.size, 7u);
  EXPECT_NE(data.modifiedTime, 0u);
  EXPECT_NE(data.hash, 0u);
  std::vector<std::uint8_t> out;
  std::string error;
  ASSERT_TRUE(data.readAll(out, error)) << error;
  EXPECT_EQ(std::string(out.begin(), out.end()), "content");

  const FileData emptyFile = pathBacked("empty.txt", "");
  ASSERT_TRUE(emptyFile.readAll(out, error)) << error;
  EXPECT_TRUE(out.empty());
}

TEST_F(FileDataTest, ChangedFileIsRefused) {
  const FileData data = pathBacked("in.txt", "content");
  // Same content, newer time: still a change.
  fs::last_write_time(dir_ / "in.txt", fs::last_write_time(dir_ / "in.txt") + std::chrono::seconds(1));
  const std::string expected = "The file changed since it was loaded or is missing: " + data.path;
  std::vector<std::uint8_t> out;
  std::string error;
  EXPECT_FALSE(data.readAll(out, error));
  EXPECT_EQ(error, expected);
  error.clear();
  EXPECT_FALSE(data.writeTo((dir_ / "copy.txt").string(), error));
  EXPECT_EQ(error, expected);
  EXPECT_FALSE(fs::exists(dir_ / "copy.txt"));

  const FileData gone = pathBacked("gone.txt", "x");
  fs::remove(dir_ / "gone.txt");
  EXPECT_FALSE(gone.readAll(out, error));
  EXPECT_EQ(error, "The file changed since it was loaded or is missing: " + gone.path);
}

TEST_F(FileDataTest, AnotherFileOfTheSameSizeAndTimeIsAChange) {
  // Other content under the name, with the size and last-write time the old
  // file had: the value refuses it, and a value made of it now is another.
  for (const testing::SameSizeAndTimeChange& c : testing::kSameSizeAndTimeChanges) {
    SCOPED_TRACE(c.name);
    const FileData data = pathBacked("in.txt", "content");
    ASSERT_TRUE(c.change(dir_ / "in.txt", "CONTENT"));
    std::vector<std::uint8_t> out;
    std::string error;
    EXPECT_FALSE(data.readAll(out, error));
    EXPECT_EQ(error, "The file changed since it was loaded or is missing: " + data.path);
    error.clear();
    std::optional<FileData> now = FileData::fromPath((dir_ / "in.txt").string(), "in.txt", "text/plain", std::nullopt, error);
    ASSERT_TRUE(now.has_value()) << error;
    EXPECT_EQ(now->size, data.size);
    EXPECT_EQ(now->modifiedTime, data.modifiedTime);
    EXPECT_NE(now->hash, data.hash);
    ASSERT_TRUE(now->readAll(out, error)) << error;
    EXPECT_EQ(std::string(out.begin(), out.end()), "CONTENT");
  }
}

TEST_F(FileDataTest, SimpleRefusals) {
  std::string error;
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(FileData{}.readAll(out, error));
  EXPECT_EQ(error, "No file");
  EXPECT_FALSE(FileData{}.writeTo((dir_ / "x").string(), error));
  EXPECT_EQ(error, "No file at the input");
  const FileData data = FileData::fromBytes(bytesOf("x"), "x", "");
  EXPECT_FALSE(data.writeTo("", error));
  EXPECT_EQ(error, "No file path set");
  EXPECT_FALSE(data.writeTo(dir_.string(), error));
  EXPECT_EQ(error, "The path is a folder: " + dir_.string());
  const std::string inMissingFolder = (dir_ / "no" / "such" / "out.bin").string();
  EXPECT_FALSE(data.writeTo(inMissingFolder, error));
  EXPECT_EQ(error, "Failed to write file: " + inMissingFolder);
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(FileDataTest, GermanMessages) {
  setMessageLocale(MessageLocale::German);
  std::string error;
  const std::string missing = (dir_ / "missing").string();
  EXPECT_FALSE(FileData::fromPath(missing, "x", "", std::nullopt, error).has_value());
  EXPECT_EQ(error, "Keine lesbare Datei: " + missing);
  const FileData data = pathBacked("in.txt", "abc");
  EXPECT_FALSE(data.writeTo(data.path, error));
  EXPECT_EQ(error, "Die Ausgabe w\xC3\xBCrde die Quelldatei \xC3\xBC" "berschreiben, aus der gelesen wird: " +
                       data.path);
}

TEST_F(FileDataTest, WriteOntoOwnSourceIsRefused) {
  const FileData data = pathBacked("in.txt", "original");
  fs::create_symlink(dir_ / "in.txt", dir_ / "alias.txt");
  for (const fs::path& target : {dir_ / "in.txt", dir_ / "." / "in.txt", dir_ / "alias.txt"}) {
    std::string error;
    EXPECT_FALSE(data.writeTo(target.string(), error)) << target;
    EXPECT_EQ(error, "The output would overwrite the source file it reads from: " + target.string());
  }
  EXPECT_EQ(readTextFile(dir_ / "in.txt"), "original");
}

TEST_F(FileDataTest, WritesMemoryAndPathBackedContent) {
  std::string error;
  const FileData memory = FileData::fromBytes(bytesOf("from memory"), "m", "");
  writeTextFile(dir_ / "out.txt", "old content that is longer");
  ASSERT_TRUE(memory.writeTo((dir_ / "out.txt").string(), error)) << error;
  EXPECT_EQ(readTextFile(dir_ / "out.txt"), "from memory");

  // Larger than one copy chunk, so the copy loop runs more than once.
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  const FileData source = pathBacked("big.bin", big);
  ASSERT_TRUE(source.writeTo((dir_ / "copy.bin").string(), error)) << error;
  EXPECT_EQ(readTextFile(dir_ / "copy.bin"), big);

  const FileData empty = FileData::fromBytes({}, "e", "");
  ASSERT_TRUE(empty.writeTo((dir_ / "empty.bin").string(), error)) << error;
  EXPECT_EQ(fs::file_size(dir_ / "empty.bin"), 0u);
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(FileDataTest, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  const fs::path victim = outside / "victim.txt";
  writeTextFile(victim, "keep me");
  const fs::path folder = dir_ / "out";
  fs::create_directories(folder);
  // Links at the fixed name an older writer used, and at the target itself.
  fs::create_symlink(victim, folder / ".result.txt.velto-tmp");
  fs::create_symlink(outside / "created-through-link.txt", folder / ".result2.txt.velto-tmp");

  std::string error;
  const FileData data = FileData::fromBytes(bytesOf("new"), "r", "");
  ASSERT_TRUE(data.writeTo((folder / "result.txt").string(), error)) << error;
  ASSERT_TRUE(data.writeTo((folder / "result2.txt").string(), error)) << error;
  EXPECT_EQ(readTextFile(folder / "result.txt"), "new");
  EXPECT_EQ(readTextFile(victim), "keep me");
  EXPECT_FALSE(fs::exists(outside / "created-through-link.txt"));
  EXPECT_TRUE(fs::is_symlink(folder / ".result.txt.velto-tmp"));

  EXPECT_TRUE(temporaryFiles(folder).empty());
}

// A link as the target stays a link: the file it leads to is replaced beside
// itself, as every writer of the system does it.
TEST_F(FileDataTest, LinkAsTheTargetLeadsToTheReplacedFile) {
  const fs::path real = dir_ / "outside" / "real.txt";
  fs::create_directories(real.parent_path());
  writeTextFile(real, "old");
  const fs::path folder = dir_ / "out";
  fs::create_directories(folder);
  fs::create_symlink(real, folder / "linked.txt");
  std::string error;
  const FileData data = FileData::fromBytes(bytesOf("new"), "r", "");
  ASSERT_TRUE(data.writeTo((folder / "linked.txt").string(), error)) << error;
  EXPECT_TRUE(fs::is_symlink(folder / "linked.txt"));
  EXPECT_EQ(readTextFile(real), "new");
  EXPECT_TRUE(temporaryFiles(folder).empty());
  EXPECT_TRUE(temporaryFiles(real.parent_path()).empty());
}

TEST_F(FileDataTest, ConcurrentWritersEachReplaceTheTargetWhole) {
  const fs::path target = dir_ / "shared.bin";
  std::vector<FileData> contents;
  for (int i = 0; i < 4; ++i) contents.push_back(FileData::fromBytes(bytesOf(std::string(50000, 'a' + i)), "s", ""));
  std::vector<std::thread> threads;
  std::vector<int> ok(contents.size(), 0);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        std::string error;
        ok[i] += contents[i].writeTo(target.string(), error) ? 1 : 0;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int count : ok) EXPECT_EQ(count, 10);
  const std::string result = readTextFile(target);
  ASSERT_EQ(result.size(), 50000u);
  EXPECT_EQ(result.find_first_not_of(result[0]), std::string::npos);
  EXPECT_TRUE(temporaryFiles().empty());
}

}  // namespace
}  // namespace velto::core
