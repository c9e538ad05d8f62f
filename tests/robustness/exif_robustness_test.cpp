#include "nodes/io/exif_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/robustness/mutation.h"
#include "tests/robustness/sample_documents.h"

namespace velto::nodes::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;
using velto::testing::HangGuard;
using velto::testing::MutationRandom;
using velto::testing::putLittleEndian16;
using velto::testing::putLittleEndian32;

Bytes exifBlock() { return velto::testing::sampleExifBlock(); }

// The block inside a JPEG's first APP1 segment, before a scan.
Bytes jpegWith(const Bytes& block) {
  Bytes out = {0xFF, 0xD8, 0xFF, 0xE1};
  const std::size_t length = block.size() + 8;
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  for (char c : std::string("Exif\0\0", 6)) out.push_back(static_cast<std::uint8_t>(c));
  out.insert(out.end(), block.begin(), block.end());
  for (std::uint8_t c : {0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9}) out.push_back(c);
  return out;
}

void readAll(Bytes bytes) {
  (void)readExifInfo(bytes);
  (void)readExifOrientation(bytes);
  const auto [start, end] = findExifTiffHeader(bytes.data(), bytes.data() + bytes.size());
  if (start != kNoExifBlock) {
    ASSERT_LE(start, end);
    ASSERT_LE(end, bytes.size());
    Bytes block(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    resetExifOrientation(block);
  }
  resetExifOrientation(bytes);
}

TEST(ExifRobustness, SeedReadsAsWritten) {
  for (const Bytes& file : {exifBlock(), jpegWith(exifBlock())}) {
    const auto info = readExifInfo(file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->camera, "Canon ZX");
    EXPECT_EQ(info->iso, 400.0);
    EXPECT_DOUBLE_EQ(info->aperture, 2.8);
    EXPECT_EQ(info->dateTaken, "2024:05:06 07:08:09");
    EXPECT_EQ(readExifOrientation(file), 6);
  }
}

// Counts, offsets and lengths set to the edges of their ranges, and random
// bytes, in both the bare TIFF form and inside a JPEG.
TEST(ExifRobustness, MutatedFieldsNeverLeaveTheBuffer) {
  const Bytes seed = exifBlock();
  const std::vector<std::uint32_t> edges = {0,          1,          2,          7,          8,          0xFF,
                                            0x100,      0x7FFF,     0x8000,     0xFFFF,     0x10000,    0x7FFFFFFF,
                                            0x80000000, 0xFFFFFFF0, 0xFFFFFFF8, 0xFFFFFFFC, 0xFFFFFFFF, 200,
                                            199,        196,        12};
  MutationRandom random(0xe1f5eedULL);
  HangGuard guard("readExifInfo");
  for (int round = 0; round < 3000; ++round) {
    Bytes block = seed;
    for (std::size_t n = 1 + random.below(3); n > 0; --n) {
      const std::size_t at = random.below(block.size() - 4);
      switch (random.below(3)) {
        case 0:
          putLittleEndian16(block, at, random.pick(edges));
          break;
        case 1:
          putLittleEndian32(block, at, random.pick(edges));
          break;
        default:
          block[at] = random.byte();
          break;
      }
    }
    if (random.oneIn(4)) block.resize(random.below(block.size() + 1));
    if (random.oneIn(8)) block[0] = block[1] = 'M';
    const Bytes file = random.oneIn(2) ? jpegWith(block) : block;
    guard.run(std::string(file.begin(), file.end()), [&] { readAll(file); });
  }
}

}  // namespace
}  // namespace velto::nodes::detail
