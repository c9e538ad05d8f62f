#include "nodes/io/exif_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace velto::nodes::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Hand-made EXIF blocks: entries with their value bytes already in the block's
// byte order. Values longer than 4 bytes go to a data area after the IFDs.
struct TestEntry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  Bytes value;
};

class Block {
 public:
  explicit Block(bool bigEndian) : be_(bigEndian) {}

  Bytes u16(std::uint16_t v) const {
    return be_ ? Bytes{std::uint8_t(v >> 8), std::uint8_t(v)} : Bytes{std::uint8_t(v), std::uint8_t(v >> 8)};
  }
  Bytes u32(std::uint32_t v) const {
    return be_ ? Bytes{std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}
               : Bytes{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
  }
  Bytes rational(std::uint32_t n, std::uint32_t d) const {
    Bytes b = u32(n);
    const Bytes db = u32(d);
    b.insert(b.end(), db.begin(), db.end());
    return b;
  }
  TestEntry shortEntry(std::uint16_t tag, std::uint16_t v) const { return {tag, 3, 1, u16(v)}; }
  TestEntry longEntry(std::uint16_t tag, std::uint32_t v) const { return {tag, 4, 1, u32(v)}; }
  TestEntry rationalEntry(std::uint16_t tag, std::uint32_t n, std::uint32_t d) const {
    return {tag, 5, 1, rational(n, d)};
  }
  static TestEntry ascii(std::uint16_t tag, const std::string& text) {
    Bytes b(text.begin(), text.end());
    b.push_back(0);
    return {tag, 2, static_cast<std::uint32_t>(b.size()), b};
  }

  // Header, IFD0 (plus a LONG pointer 34665 to the sub-IFD when one is
  // given), the sub-IFD, then the long values.
  Bytes build(std::vector<TestEntry> ifd0, const std::vector<TestEntry>& sub = {}) const {
    const std::size_t ifd0Size = 2 + 12 * (ifd0.size() + (sub.empty() ? 0 : 1)) + 4;
    const std::size_t subAt = 8 + ifd0Size;
    if (!sub.empty()) ifd0.push_back(longEntry(34665, static_cast<std::uint32_t>(subAt)));
    const std::size_t subSize = sub.empty() ? 0 : 2 + 12 * sub.size() + 4;
    std::size_t dataAt = subAt + subSize;
    Bytes data;
    auto ifd = [&](const std::vector<TestEntry>& entries) {
      Bytes out = u16(static_cast<std::uint16_t>(entries.size()));
      for (const TestEntry& e : entries) {
        append(out, u16(e.tag));
        append(out, u16(e.type));
        append(out, u32(e.count));
        if (e.value.size() <= 4) {
          Bytes v = e.value;
          v.resize(4, 0);
          append(out, v);
        } else {
          append(out, u32(static_cast<std::uint32_t>(dataAt + data.size())));
          append(data, e.value);
        }
      }
      append(out, u32(0));
      return out;
    };
    Bytes out = be_ ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
    append(out, u32(8));
    const Bytes first = ifd(ifd0);
    append(out, first);
    if (!sub.empty()) append(out, ifd(sub));
    append(out, data);
    return out;
  }

  static void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

 private:
  bool be_;
};

Bytes segment(std::uint8_t code, const Bytes& payload) {
  Bytes s = {0xFF, code, std::uint8_t((payload.size() + 2) >> 8), std::uint8_t(payload.size() + 2)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

Bytes exifSegment(const Bytes& block) {
  Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
  payload.insert(payload.end(), block.begin(), block.end());
  return segment(0xE1, payload);
}

Bytes jpeg(const std::vector<Bytes>& parts) {
  Bytes out = {0xFF, 0xD8};
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kScan = {0xFF, 0xDA, 0x00, 0x02, 0x11, 0x22, 0xFF, 0xD9};

Bytes cameraBlock(bool bigEndian) {
  const Block b(bigEndian);
  return b.build({Block::ascii(271, "Canon"), Block::ascii(272, "EOS R5"), b.shortEntry(274, 6)},
                 {b.rationalEntry(33434, 1, 250), b.rationalEntry(33437, 28, 10), b.shortEntry(34855, 400),
                  Block::ascii(36867, "2024:05:01 10:20:30"), b.rationalEntry(37386, 50, 1)});
}

TEST(ExifReader, FindsSecondApp1AfterXmp) {
  const Bytes block = cameraBlock(false);
  Bytes xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', 0};
  const Bytes file = jpeg({segment(0xE0, {'J', 'F', 'I', 'F', 0}), segment(0xE1, xmp), exifSegment(block), kScan});
  const auto [start, end] = findExifTiffHeader(file.data(), file.data() + file.size());
  const std::size_t expectedStart = 2 + 9 + (4 + xmp.size()) + 10;
  EXPECT_EQ(start, expectedStart);
  EXPECT_EQ(end, expectedStart + block.size());
  EXPECT_EQ(std::memcmp(file.data() + start, block.data(), block.size()), 0);
}

// A WebP file of the given chunks (code and payload, each padded to an even
// length) after its 12-byte header.
Bytes webp(const std::vector<std::pair<const char*, Bytes>>& chunks) {
  Bytes out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  for (const auto& [code, payload] : chunks) {
    out.insert(out.end(), code, code + 4);
    const auto n = static_cast<std::uint32_t>(payload.size());
    out.insert(out.end(), {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)});
    out.insert(out.end(), payload.begin(), payload.end());
    if (n % 2 == 1) out.push_back(0);
  }
  return out;
}

// A WebP file's block is its first "EXIF" chunk, found past the chunks before
// it (an odd-sized one with its pad byte), JPEG's "Exif" and two zero bytes
// before the TIFF header stepped over; none when a chunk runs past the end.
TEST(ExifReader, FindsTheChunkOfAWebpFile) {
  const Bytes block = cameraBlock(true);
  Bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
  prefixed.insert(prefixed.end(), block.begin(), block.end());
  const Bytes head(18, 0);
  for (const Bytes& payload : {block, prefixed}) {
    const Bytes file = webp({{"VP8X", Bytes(10, 0)}, {"XTRA", {1, 2, 3}}, {"VP8L", head}, {"EXIF", payload}});
    const std::size_t chunkAt = 12 + 18 + 12 + 26 + 8;
    const auto [start, end] = findExifTiffHeader(file.data(), file.data() + file.size());
    EXPECT_EQ(start, chunkAt + payload.size() - block.size());
    EXPECT_EQ(end, chunkAt + payload.size());
    const auto info = readExifInfo(file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->camera, "Canon EOS R5");
    EXPECT_EQ(readExifOrientation(file), 6);
  }
  Bytes cut = webp({{"VP8L", head}, {"EXIF", block}});
  cut.resize(cut.size() - 4);  // the pad byte, if any, and the block's last bytes
  const Bytes without = webp({{"VP8L", head}, {"XMP ", block}});
  Bytes notWebp = webp({{"EXIF", block}});
  notWebp[8] = 'X';
  for (const Bytes& file : {cut, without, notWebp}) {
    EXPECT_EQ(findExifTiffHeader(file.data(), file.data() + file.size()).first, kNoExifBlock);
    EXPECT_FALSE(readExifOrientation(file));
  }
}

TEST(ExifReader, MarkerWalkRules) {
  const Bytes block = cameraBlock(false);
  auto find = [](const Bytes& f) { return findExifTiffHeader(f.data(), f.data() + f.size()).first; };
  // Start of scan before the EXIF segment ends the search.
  EXPECT_EQ(find(jpeg({kScan, exifSegment(block)})), kNoExifBlock);
  // An end-of-image marker is stepped over like start of image.
  EXPECT_NE(find(jpeg({{0xFF, 0xD9}, exifSegment(block)})), kNoExifBlock);
  // An APP1 of length 7 is skipped, not matched, and the search goes on.
  const Bytes shortApp1 = {0xFF, 0xE1, 0x00, 0x07, 'E', 'x', 'i', 'f', 0};
  EXPECT_EQ(find(jpeg({shortApp1, exifSegment(block)})), 2u + 9u + 10u);
  // A TIFF file is its own block; anything else has none.
  const Bytes tiff = cameraBlock(true);
  EXPECT_EQ(findExifTiffHeader(tiff.data(), tiff.data() + tiff.size()), std::make_pair(std::size_t{0}, tiff.size()));
  const Bytes png = {0x89, 'P', 'N', 'G'};
  EXPECT_EQ(find(png), kNoExifBlock);
  // A segment reaching past the end of the buffer.
  Bytes cut = jpeg({exifSegment(block)});
  cut.resize(cut.size() - 1);
  EXPECT_EQ(find(cut), kNoExifBlock);
}

TEST(ExifReader, BothByteOrdersGiveTheSameInfo) {
  for (bool bigEndian : {false, true}) {
    const Bytes file = jpeg({exifSegment(cameraBlock(bigEndian)), kScan});
    const std::optional<ExifInfo> info = readExifInfo(file);
    ASSERT_TRUE(info) << bigEndian;
    EXPECT_EQ(info->camera, "Canon EOS R5");
    EXPECT_DOUBLE_EQ(info->iso, 400.0);
    EXPECT_DOUBLE_EQ(info->aperture, 2.8);
    EXPECT_DOUBLE_EQ(info->exposureTime, 1.0 / 250.0);
    EXPECT_DOUBLE_EQ(info->focalLength, 50.0);
    EXPECT_EQ(info->dateTaken, "2024:05:01 10:20:30");
    EXPECT_EQ(readExifOrientation(file), 6);
  }
}

TEST(ExifReader, OrientationFromHandMadeBytes) {
  const Block b(false);
  const struct {
    TestEntry entry;
    std::optional<int> expected;
  } rows[] = {
      {b.shortEntry(274, 3), 3},
      {b.longEntry(274, 6), 6},
      {b.rationalEntry(274, 6, 1), 6},
      {b.rationalEntry(274, 13, 2), 6},  // 6.5 truncates toward zero
      {TestEntry{274, 8, 1, b.u16(6)}, std::nullopt},  // SSHORT is not read
      {b.shortEntry(274, 0), std::nullopt},
      {b.shortEntry(274, 9), std::nullopt},
      {b.rationalEntry(274, 6, 0), std::nullopt},
  };
  for (const auto& row : rows) {
    const Bytes tiff = b.build({row.entry});
    EXPECT_EQ(readExifOrientation(tiff), row.expected) << row.entry.type;
    EXPECT_EQ(readExifOrientation(jpeg({exifSegment(tiff), kScan})), row.expected) << row.entry.type;
  }
  // The first entry with the tag counts, even when it cannot be read.
  EXPECT_EQ(readExifOrientation(b.build({TestEntry{274, 8, 1, b.u16(6)}, b.shortEntry(274, 3)})), std::nullopt);
  // Only IFD0 is searched.
  EXPECT_EQ(readExifOrientation(b.build({Block::ascii(271, "X")}, {b.shortEntry(274, 3)})), std::nullopt);
}

TEST(ExifReader, PartialAndBrokenFields) {
  const Block b(true);
  // Denominator 0 leaves the aperture at 0; Make without Model is the camera.
  auto info = readExifInfo(b.build({Block::ascii(271, "Nikon"), Block::ascii(272, "")},
                                   {b.rationalEntry(33437, 28, 0), b.shortEntry(34855, 100)}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->aperture, 0.0);
  EXPECT_EQ(info->iso, 100.0);
  EXPECT_EQ(info->camera, "Nikon");
  // A sub-IFD pointer of type SHORT is ignored; Make and Model still stand.
  const Bytes sub = b.build({Block::ascii(272, "Z6")}, {b.shortEntry(34855, 100)});
  Bytes pointerAsShort = sub;
  // The pointer entry is the second of IFD0: its type field is at 8 + 2 + 12 + 2.
  pointerAsShort[8 + 2 + 12 + 3] = 3;
  info = readExifInfo(pointerAsShort);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->camera, "Z6");
  EXPECT_EQ(info->iso, 0.0);
  // Texts keep trailing blanks and stop at the first zero byte.
  info = readExifInfo(b.build({TestEntry{271, 2, 8, {'A', 'B', ' ', 0, 'x', 'y', 'z', 0}}}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->camera, "AB ");
}

TEST(ExifReader, TruncatedIfdGivesNothing) {
  const Block b(false);
  Bytes tiff = b.build({b.shortEntry(274, 6), b.shortEntry(275, 1)});
  tiff.resize(8 + 2 + 12 + 11);  // the second entry is cut off
  ExifBlockView view{tiff.data(), tiff.size(), 0, false};
  EXPECT_TRUE(readExifIfd0(view).empty());
  EXPECT_FALSE(readExifInfo(tiff));
  EXPECT_FALSE(readExifOrientation(tiff));
  // A wrong magic is refused as well.
  Bytes wrongMagic = b.build({b.shortEntry(274, 6)});
  wrongMagic[2] = 43;
  EXPECT_FALSE(readExifInfo(wrongMagic));
}

TEST(ExifReader, ReadsNearTheEndStayInsideTheBuffer) {
  const Block b(false);
  // Value offsets pointing 2 bytes before the end: a SHORT fits, a LONG does not.
  Bytes tiff = b.build({TestEntry{274, 3, 3, Bytes(4, 0)}, TestEntry{275, 4, 2, Bytes(4, 0)}});
  tiff.push_back(0x07);
  tiff.push_back(0x00);
  const std::uint32_t offset = static_cast<std::uint32_t>(tiff.size() - 2);
  for (std::size_t entry = 0; entry < 2; ++entry) {
    const std::size_t field = 8 + 2 + entry * 12 + 8;
    for (int i = 0; i < 4; ++i) tiff[field + static_cast<std::size_t>(i)] = std::uint8_t(offset >> (8 * i));
  }
  ExifBlockView view{tiff.data(), tiff.size(), 0, false};
  const std::vector<ExifIfdEntry> entries = readExifIfd0(view);
  ASSERT_EQ(entries.size(), 2u);
  bool ok = true;
  EXPECT_EQ(readExifNumber(view, entries[0], ok), 7.0);
  EXPECT_TRUE(ok);
  ok = true;
  EXPECT_EQ(readExifNumber(view, entries[1], ok), 0.0);
  EXPECT_FALSE(ok);
  ok = true;
  readExifU32(view, tiff.size() - 3, ok);
  EXPECT_FALSE(ok);
}

// Whatever orientation the reader finds, the reset makes it read 1: an export
// whose pixels were turned upright must not tell viewers to turn them again.
TEST(ExifReader, ResetOrientationChangesOnlyItsValue) {
  for (bool bigEndian : {false, true}) {
    const Block b(bigEndian);
    struct Case {
      TestEntry entry;
      std::size_t changedBytes;
    };
    // A rational 8/3 reads as 2; three shorts lie at an offset, the first counts.
    Bytes threeShorts = b.u16(8);
    for (std::uint16_t v : {5, 6}) Block::append(threeShorts, b.u16(v));
    for (const Case& c : {Case{b.shortEntry(274, 8), 1}, Case{b.longEntry(274, 8), 1},
                          Case{b.rationalEntry(274, 8, 3), 2}, Case{TestEntry{274, 3, 3, threeShorts}, 1}}) {
      const Bytes before = b.build({Block::ascii(271, "Make"), c.entry});
      ASSERT_TRUE(readExifOrientation(before).has_value());
      Bytes after = before;
      resetExifOrientation(after);
      EXPECT_EQ(readExifOrientation(after), 1) << c.entry.type;
      std::size_t changed = 0;
      for (std::size_t i = 0; i < before.size(); ++i) changed += before[i] != after[i];
      EXPECT_EQ(changed, c.changedBytes) << bigEndian << " " << c.entry.type;
    }
    // Another type and a block without the tag stay unchanged.
    const Bytes ascii = b.build({Block::ascii(274, "8")});
    Bytes copy = ascii;
    resetExifOrientation(copy);
    EXPECT_EQ(copy, ascii);
    const Bytes none = b.build({Block::ascii(271, "Make")});
    copy = none;
    resetExifOrientation(copy);
    EXPECT_EQ(copy, none);
  }
  Bytes seven = {'I', 'I', 42, 0, 8, 0, 0};
  const Bytes sevenBefore = seven;
  resetExifOrientation(seven);
  EXPECT_EQ(seven, sevenBefore);
}

// Truncations and random corruptions of a valid file never read out of bounds
// (run under a sanitizer to see it) and never throw.
TEST(ExifReader, MalformedBytesNeverEscapeTheBuffer) {
  const Bytes valid = jpeg({exifSegment(cameraBlock(true)), kScan});
  for (std::size_t n = 0; n <= valid.size(); ++n) {
    const Bytes cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n));
    (void)readExifInfo(cut);
    (void)readExifOrientation(cut);
  }
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    Bytes bytes = valid;
    for (int k = 0; k < 4; ++k) {
      // Corrupt the EXIF area (after SOI and the segment header).
      const std::size_t at = 12 + random() % (bytes.size() - 12);
      bytes[at] = static_cast<std::uint8_t>(random());
    }
    (void)readExifInfo(bytes);
    (void)readExifOrientation(bytes);
    Bytes block(bytes.begin() + 12, bytes.end());
    resetExifOrientation(block);
  }
  // Offsets at the far end of the 32-bit range.
  const Block b(false);
  Bytes huge = b.build({TestEntry{271, 2, 0xFFFFFFFF, b.u32(0xFFFFFFF0)}, b.longEntry(34665, 0xFFFFFFFF)});
  EXPECT_TRUE(readExifInfo(huge));
  EXPECT_EQ(readExifInfo(huge)->camera, "");
}

}  // namespace
}  // namespace velto::nodes::detail
