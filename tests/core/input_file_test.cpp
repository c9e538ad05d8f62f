#include "core/input_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/core/scratch_folder.h"
#include "tests/support/fifo.h"

namespace velto::core {
namespace {

class InputFileTest : public ScratchFolderTest {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    std::ofstream(at(name), std::ios::binary) << content;
    return at(name);
  }
};

TEST_F(InputFileTest, WholeFileReadsAndTheirRefusals) {
  const std::string four = write("four.bin", "ABCD");
  const std::string empty = write("empty.bin", "");
  std::filesystem::create_directories(dir_ / "folder");
  std::filesystem::create_symlink(four, dir_ / "link.bin");
  const testing::TestFifo fifo(dir_ / "fifo");
  struct Row {
    std::string path;
    std::uint64_t cap;
    InputFileLinks links;
    std::optional<std::string> content;
    InputFileError error;
  };
  const std::vector<Row> rows = {
      {four, 4, InputFileLinks::Follow, "ABCD", InputFileError::None},
      {four, 3, InputFileLinks::Follow, std::nullopt, InputFileError::TooLarge},
      {empty, 0, InputFileLinks::Follow, "", InputFileError::None},
      {at("link.bin"), 4, InputFileLinks::Follow, "ABCD", InputFileError::None},
      {at("link.bin"), 4, InputFileLinks::Refuse, std::nullopt, InputFileError::CannotOpen},
      {four, 4, InputFileLinks::Refuse, "ABCD", InputFileError::None},
      {at("missing.bin"), 4, InputFileLinks::Follow, std::nullopt, InputFileError::CannotOpen},
      {four + std::string(1, '\0') + "junk", 4, InputFileLinks::Follow, std::nullopt, InputFileError::CannotOpen},
      {at("folder"), 4, InputFileLinks::Follow, std::nullopt, InputFileError::NotRegularFile},
      {fifo.string(), 4, InputFileLinks::Follow, std::nullopt, InputFileError::NotRegularFile},
      {"/dev/zero", 1u << 20, InputFileLinks::Follow, std::nullopt, InputFileError::NotRegularFile},
      {"/dev/null", 1u << 20, InputFileLinks::Follow, std::nullopt, InputFileError::NotRegularFile},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    InputFileError error = InputFileError::ReadFailed;
    const auto bytes = fifo.returnsPromptly([&] { return readInputFile(row.path, row.cap, &error, row.links); });
    EXPECT_EQ(error, row.error);
    ASSERT_EQ(bytes.has_value(), row.content.has_value());
    if (bytes) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *row.content);
    }
  }
  EXPECT_EQ(readInputText(four, 4), std::optional<std::string>("ABCD"));
  EXPECT_EQ(readInputText(fifo.string(), 4), std::nullopt);
}

TEST_F(InputFileTest, AWholeFileIsReadIntoItsOwnSize) {
  // Not a multiple of the reading chunk, and exactly one: neither grows the
  // buffer past the file's size to find its end.
  for (const std::size_t size : {std::size_t{300001}, std::size_t{65536 * 3}}) {
    std::string content(size, 'v');
    content[size / 2] = 'w';
    const std::string path = write("sized.bin", content);
    const auto bytes = readInputFile(path, size);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
    EXPECT_LT(bytes->capacity(), size + size / 2) << size;
    std::string text;
    InputFile file(path);
    ASSERT_TRUE(file.readAll(text, size));
    EXPECT_EQ(text, content);
  }
}

TEST_F(InputFileTest, AFileLargerThanItsCapIsRefusedBeforeItIsRead) {
  // Sparse: three gigabytes claimed, nothing written.
  const std::string big = at("big.bin");
  { std::ofstream(big, std::ios::binary).put('x'); }
  ASSERT_EQ(::truncate(big.c_str(), 3LL << 30), 0);
  const auto start = std::chrono::steady_clock::now();
  InputFileError error = InputFileError::None;
  EXPECT_EQ(readInputFile(big, 64u << 20, &error), std::nullopt);
  EXPECT_EQ(error, InputFileError::TooLarge);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(InputFileTest, HeadsDescriptorsAndStreams) {
  const std::string text = write("text.txt", "0123456789");
  EXPECT_EQ(readInputFileHead(text, 4), (std::vector<std::uint8_t>{'0', '1', '2', '3'}));
  EXPECT_EQ(readInputFileHead(text, 20).size(), 10u);
  EXPECT_TRUE(readInputFileHead(at("missing"), 4).empty());
  EXPECT_TRUE(readInputFileHead("/dev/zero", 4).empty());
  EXPECT_TRUE(isReadableInputFile(text));
  EXPECT_FALSE(isReadableInputFile(dir_.string()));
  EXPECT_FALSE(isReadableInputFile("/dev/zero"));

  InputFile file(text);
  ASSERT_TRUE(file.isOpen());
  EXPECT_EQ(file.size(), 10u);
  char first[3] = {};
  EXPECT_EQ(file.read(first, 3), 3u);
  // Reads at an offset leave the position where it stands; past the end
  // they give what is there.
  char picked[4] = {};
  EXPECT_EQ(file.readAt(6, picked, 4), 4u);
  EXPECT_EQ(std::string(picked, 4), "6789");
  EXPECT_EQ(file.readAt(8, picked, 4), 2u);
  EXPECT_EQ(file.readAt(20, picked, 4), 0u);
  EXPECT_EQ(file.error(), InputFileError::None);
  std::FILE* stream = file.releaseStream();
  ASSERT_NE(stream, nullptr);
  EXPECT_FALSE(file.isOpen());
  char rest[16] = {};
  EXPECT_EQ(std::fread(rest, 1, sizeof rest, stream), 7u);
  EXPECT_EQ(std::string(rest, 7), "3456789");
  std::fclose(stream);

  InputFile again(text);
  std::vector<std::uint8_t> all;
  ASSERT_TRUE(again.readAll(all, 10));  // from the start, wherever reading stood
  ASSERT_TRUE(again.readAll(all, 10));
  EXPECT_EQ(all.size(), 10u);
  const int fd = again.releaseDescriptor();
  EXPECT_GE(fd, 0);
  EXPECT_EQ(again.descriptor(), -1);
  ::close(fd);
  InputFile moved = InputFile(text);
  EXPECT_TRUE(moved.isOpen());
}

}  // namespace
}  // namespace velto::core
