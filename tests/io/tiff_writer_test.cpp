#include "nodes/io/tiff_writer.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>

#include "core/input_file.h"
#include "core/replacing_file.h"
#include "nodes/io/decoded_image.h"
#include "tests/core/scratch_folder.h"
#include "tests/io/file_size_limit.h"
#include "tests/io/tiff_test_support.h"

namespace velto::nodes::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t le16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

struct ParsedEntry {
  std::uint16_t tag, type;
  std::uint32_t count, value;
};

std::vector<ParsedEntry> parseIfd(const Bytes& b, std::size_t at, std::uint32_t* next = nullptr) {
  std::vector<ParsedEntry> out;
  const std::uint16_t n = le16(b, at);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t e = at + 2 + i * 12;
    out.push_back({le16(b, e), le16(b, e + 2), le32(b, e + 4), le32(b, e + 8)});
  }
  if (next) *next = le32(b, at + 2 + n * 12u);
  return out;
}

const ParsedEntry* entry(const std::vector<ParsedEntry>& entries, std::uint16_t tag) {
  for (const ParsedEntry& e : entries) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}


class TiffWriter : public core::ScratchFolderTest {
 protected:
  Bytes read(const std::string& name) { return core::readInputFile(at(name), kMaxImageFileBytes).value_or(Bytes()); }
};

TEST_F(TiffWriter, TwoByOneRgba8Layout) {
  const Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(writeTiffRgba8(at("a.tif"), 2, 1, pixels, {}, 0, {}));
  const Bytes file = read("a.tif");
  ASSERT_EQ(file.size(), 170u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{'I', 'I', 42, 0, 8, 0, 0, 0}));
  std::uint32_t next = 1;
  const std::vector<ParsedEntry> ifd = parseIfd(file, 8, &next);
  EXPECT_EQ(next, 0u);
  std::vector<std::uint16_t> tags;
  for (const ParsedEntry& e : ifd) tags.push_back(e.tag);
  EXPECT_EQ(tags, (std::vector<std::uint16_t>{256, 257, 258, 259, 262, 273, 277, 278, 279, 338, 339}));
  EXPECT_EQ(entry(ifd, 258)->value, 146u);  // 12 x 11 + 14
  EXPECT_EQ(entry(ifd, 339)->value, 154u);
  EXPECT_EQ(entry(ifd, 273)->value, 162u);
  EXPECT_EQ(entry(ifd, 279)->value, 8u);
  EXPECT_EQ(entry(ifd, 338)->value, 2u);
  EXPECT_EQ(Bytes(file.begin() + 146, file.begin() + 162), (Bytes{8, 0, 8, 0, 8, 0, 8, 0, 1, 0, 1, 0, 1, 0, 1, 0}));
  EXPECT_EQ(Bytes(file.begin() + 162, file.end()), pixels);

  TIFF* tif = test::openTiffQuietly(at("a.tif"));
  ASSERT_NE(tif, nullptr);
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, samples = 0, photometric = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  EXPECT_EQ(width, 2u);
  EXPECT_EQ(height, 1u);
  EXPECT_EQ(bits, 8);
  EXPECT_EQ(samples, 4);
  EXPECT_EQ(photometric, PHOTOMETRIC_RGB);
  EXPECT_EQ(test::firstStrip(tif), pixels);
  TIFFClose(tif);
}

TEST_F(TiffWriter, ResolutionMetadataAndProfile) {
  std::vector<TiffMetadataTag> tags;
  addTiffAsciiTag(tags, 270, "abc");          // 4 bytes: inside its entry
  addTiffAsciiTag(tags, 315, "Someone");      // 8 bytes: in the data area
  addTiffAsciiTag(tags, 270, "second one");   // ignored: the first 270 counts
  TiffMetadataTag unknown;
  unknown.tag = 999;
  unknown.type = 2;
  unknown.bytes = {'x', 0};
  tags.push_back(unknown);                    // not carried
  const Bytes icc = {10, 20, 30, 40, 50};
  const Bytes pixels(3 * 2 * 4, 9);
  ASSERT_TRUE(writeTiffRgba8(at("b.tif"), 3, 2, pixels, icc, 300, tags));
  const Bytes file = read("b.tif");
  const std::vector<ParsedEntry> ifd = parseIfd(file, 8);
  ASSERT_EQ(ifd.size(), 11u + 3 + 1 + 2);
  const std::size_t ifdEnd = 12 * ifd.size() + 14;
  EXPECT_EQ(entry(ifd, 282)->value, ifdEnd + 16);
  EXPECT_EQ(entry(ifd, 283)->value, ifdEnd + 24);
  EXPECT_EQ(entry(ifd, 296)->value, 2u);
  EXPECT_EQ(le32(file, ifdEnd + 16), 300u);
  EXPECT_EQ(le32(file, ifdEnd + 20), 1u);
  const ParsedEntry* description = entry(ifd, 270);
  EXPECT_EQ(description->count, 4u);
  EXPECT_EQ(description->value, std::uint32_t{'a'} | ('b' << 8) | ('c' << 16));
  const ParsedEntry* artist = entry(ifd, 315);
  EXPECT_EQ(artist->count, 8u);
  EXPECT_EQ(artist->value, ifdEnd + 32);
  EXPECT_EQ(entry(ifd, 34675)->value, ifdEnd + 40);
  EXPECT_EQ(entry(ifd, 34675)->type, 7);
  EXPECT_EQ(entry(ifd, 273)->value, ifdEnd + 45);
  EXPECT_EQ(file.size(), ifdEnd + 45 + pixels.size());

  TIFF* tif = test::openTiffQuietly(at("b.tif"));
  ASSERT_NE(tif, nullptr);
  float xres = 0, yres = 0;
  std::uint16_t unit = 0;
  TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres);
  TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres);
  TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  EXPECT_EQ(xres, 300.0f);
  EXPECT_EQ(yres, 300.0f);
  EXPECT_EQ(unit, RESUNIT_INCH);
  char* text = nullptr;
  ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text), 1);
  EXPECT_STREQ(text, "abc");
  ASSERT_EQ(TIFFGetField(tif, TIFFTAG_ARTIST, &text), 1);
  EXPECT_STREQ(text, "Someone");
  std::uint32_t iccSize = 0;
  void* iccData = nullptr;
  ASSERT_EQ(TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &iccData), 1);
  EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(iccData), static_cast<std::uint8_t*>(iccData) + iccSize), icc);
  TIFFClose(tif);
}

// A page written a band of rows at a time is the file written from one
// buffer, byte for byte; the image is large enough to take several bands, more
// than the two whose memory takes turns.
TEST_F(TiffWriter, RowsWrittenInBandsGiveTheSameFile) {
  std::vector<TiffMetadataTag> tags;
  addTiffAsciiTag(tags, 315, "Someone");
  const Bytes icc = {10, 20, 30, 40, 50};
  const std::int32_t width = 4100;
  const std::int32_t height = 1100;  // 36 MB of 16-bit samples
  std::vector<std::uint16_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint16_t>(i * 2654435761u >> 7);
  ASSERT_TRUE(writeTiffRgba16(at("whole.tif"), width, height, pixels, icc, 300, tags));
  std::vector<std::int32_t> bands;
  ASSERT_TRUE(writeTiffRgbaRows(
      at("bands.tif"), width, height, 16,
      [&](std::int32_t y0, std::int32_t y1, std::uint8_t* bytes) {
        bands.push_back(y0);
        const std::size_t row = static_cast<std::size_t>(width) * 4;
        std::memcpy(bytes, pixels.data() + static_cast<std::size_t>(y0) * row,
                    static_cast<std::size_t>(y1 - y0) * row * sizeof(std::uint16_t));
      },
      icc, 300, tags));
  EXPECT_GT(bands.size(), 2u);
  EXPECT_EQ(read("bands.tif"), read("whole.tif"));

  const Bytes eight(static_cast<std::size_t>(3 * 2 * 4), 9);
  ASSERT_TRUE(writeTiffRgba8(at("whole8.tif"), 3, 2, eight, {}, 0, {}));
  ASSERT_TRUE(writeTiffRgbaRows(
      at("bands8.tif"), 3, 2, 8,
      [&](std::int32_t y0, std::int32_t y1, std::uint8_t* bytes) {
        std::memcpy(bytes, eight.data() + static_cast<std::size_t>(y0) * 12, static_cast<std::size_t>(y1 - y0) * 12);
      },
      {}, 0, {}));
  EXPECT_EQ(read("bands8.tif"), read("whole8.tif"));
  EXPECT_FALSE(writeTiffRgbaRows(at("none.tif"), 0, 2, 8, [](std::int32_t, std::int32_t, std::uint8_t*) {}, {}, 0, {}));
  EXPECT_FALSE(writeTiffRgbaRows(at("none.tif"), 2, 2, 12, [](std::int32_t, std::int32_t, std::uint8_t*) {}, {}, 0, {}));
}

// Samples of a page as the file stores them (16-bit ones little-endian), the
// same pseudo-random values for a page of any layout.
Bytes pageBytes(std::int32_t width, std::int32_t height, std::int32_t bits) {
  Bytes bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 * static_cast<std::size_t>(bits / 8));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  return bytes;
}

// Rows of `bytes` handed over band by band, noting where each band starts.
TiffRowWriter rowsOf(const Bytes& bytes, std::size_t rowBytes, std::vector<std::int32_t>& starts,
                     std::vector<std::int32_t>& ends) {
  return [&bytes, rowBytes, &starts, &ends](std::int32_t y0, std::int32_t y1, std::uint8_t* to) {
    starts.push_back(y0);
    ends.push_back(y1);
    std::memcpy(to, bytes.data() + static_cast<std::size_t>(y0) * rowBytes, static_cast<std::size_t>(y1 - y0) * rowBytes);
  };
}

// However a page falls into bands (one band, a first band of a single row,
// bands of several sizes ending short, one row past the first band), every
// row comes once and in order, and the file is the one written from a single
// buffer, byte for byte.
TEST_F(TiffWriter, PagesOfAnyBandLayoutGiveTheSameFile) {
  struct Case {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    std::int32_t bits;
  };
  const Case cases[] = {
      {"one pixel", 1, 1, 8},
      {"rows wider than the first band", 262200, 2, 8},
      {"bands of several sizes ending short", 1024, 1000, 8},
      {"sixteen bits in bands of several sizes", 512, 700, 16},
      {"one band of whole rows", 2048, 128, 8},
      {"one row past the first band", 2048, 129, 8},
  };
  std::vector<TiffMetadataTag> tags;
  addTiffAsciiTag(tags, 305, "Velto");
  const Bytes icc = {1, 2, 3, 4, 5, 6, 7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = pageBytes(c.width, c.height, c.bits);
    if (c.bits == 16) {
      std::vector<std::uint16_t> samples(bytes.size() / 2);
      for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = le16(bytes, 2 * i);
      ASSERT_TRUE(writeTiffRgba16(at("whole.tif"), c.width, c.height, samples, icc, 240, tags));
    } else {
      ASSERT_TRUE(writeTiffRgba8(at("whole.tif"), c.width, c.height, bytes, icc, 240, tags));
    }
    std::vector<std::int32_t> starts;
    std::vector<std::int32_t> ends;
    const std::size_t rowBytes = bytes.size() / static_cast<std::size_t>(c.height);
    ASSERT_TRUE(
        writeTiffRgbaRows(at("bands.tif"), c.width, c.height, c.bits, rowsOf(bytes, rowBytes, starts, ends), icc, 240, tags));
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.front(), 0);
    EXPECT_EQ(ends.back(), c.height);
    for (std::size_t b = 0; b < starts.size(); ++b) {
      EXPECT_LT(starts[b], ends[b]);
      if (b > 0) {
        EXPECT_EQ(starts[b], ends[b - 1]);
      }
    }
    EXPECT_TRUE(read("bands.tif") == read("whole.tif"));
  }
}

// A page that runs out of room part way (the file size limit stands in for a
// full disk) leaves the file that was there as it was and no temporary file,
// wherever the writing stops: in the header, in the first band, or in a later
// band written while the next one is made.
TEST_F(TiffWriter, PageThatRunsOutOfRoomKeepsTheOldFile) {
  const std::int32_t width = 1024;
  const std::int32_t height = 1000;
  const Bytes bytes = pageBytes(width, height, 8);
  const Bytes old = {'o', 'l', 'd'};
  for (const rlim_t limit : {rlim_t{100}, rlim_t{300000}, rlim_t{3000000}}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(core::writeFileReplacing(at("keep.tif"), old.data(), old.size()));
    std::vector<std::int32_t> starts;
    std::vector<std::int32_t> ends;
    bool written = true;
    {
      test::FileSizeLimit small(limit);
      ASSERT_TRUE(small.active());
      written = writeTiffRgbaRows(at("keep.tif"), width, height, 8, rowsOf(bytes, std::size_t{width} * 4, starts, ends),
                                  {}, 0, {});
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(read("keep.tif"), old);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
  }
}

TEST_F(TiffWriter, SixteenBitSamplesAreLittleEndian) {
  const std::vector<std::uint16_t> pixels = {0x0102, 0x0304, 0xFFFF, 0, 48192, 1, 2, 3};
  ASSERT_TRUE(writeTiffRgba16(at("c.tif"), 1, 2, pixels, {}, 0, {}));
  const Bytes file = read("c.tif");
  EXPECT_EQ(Bytes(file.begin() + 162, file.begin() + 166), (Bytes{0x02, 0x01, 0x04, 0x03}));
  TIFF* tif = test::openTiffQuietly(at("c.tif"));
  ASSERT_NE(tif, nullptr);
  std::uint16_t bits = 0;
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  EXPECT_EQ(bits, 16);
  const Bytes strip = test::firstStrip(tif);
  ASSERT_EQ(strip.size(), 16u);
  std::vector<std::uint16_t> samples(8);
  std::memcpy(samples.data(), strip.data(), 16);  // libtiff hands out native order
  EXPECT_EQ(samples, pixels);
  TIFFClose(tif);
}

TEST_F(TiffWriter, TwoPagesWithEvenSecondDirectory) {
  std::vector<TiffMetadataTag> tags;
  addTiffAsciiTag(tags, 305, "Orbisal Velto");  // 14 bytes
  const Bytes icc = {1, 2, 3};                    // odd: the pixels end on an odd offset
  const Bytes pixels(2 * 2 * 4, 200);
  const Bytes original(3 * 1 * 4, 50);
  for (bool reduced : {false, true}) {
    ASSERT_TRUE(writeTiffRgbaWithOriginal(at("d.tif"), 2, 2, pixels.data(), pixels.size(), 3, 1, original.data(),
                                          original.size(), 8, reduced, icc, 0, tags.data(),
                                          tags.data() + tags.size()));
    const Bytes file = read("d.tif");
    std::uint32_t second = 0;
    const std::vector<ParsedEntry> first = parseIfd(file, 8, &second);
    EXPECT_EQ(second % 2, 0u);
    EXPECT_EQ(entry(first, 297)->value, 2u << 16);
    std::uint32_t last = 1;
    const std::vector<ParsedEntry> page2 = parseIfd(file, second, &last);
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(page2.size(), 13u);
    EXPECT_EQ(entry(page2, 254)->value, reduced ? 1u : 2u);
    EXPECT_EQ(entry(page2, 258)->value, second + 162);
    EXPECT_EQ(entry(page2, 339)->value, second + 170);
    EXPECT_EQ(entry(page2, 273)->value, second + 178);
    EXPECT_EQ(file.size(), second + 178 + original.size());

    TIFF* tif = test::openTiffQuietly(at("d.tif"));
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 2);
    std::uint16_t page = 9, pages = 9;
    TIFFGetField(tif, TIFFTAG_PAGENUMBER, &page, &pages);
    EXPECT_EQ(page, 0);
    EXPECT_EQ(pages, 2);
    ASSERT_EQ(TIFFSetDirectory(tif, 1), 1);
    std::uint32_t width = 0, subfile = 0, iccSize = 0;
    void* iccData = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfile);
    TIFFGetField(tif, TIFFTAG_PAGENUMBER, &page, &pages);
    EXPECT_EQ(width, 3u);
    EXPECT_EQ(subfile, reduced ? 1u : 2u);
    EXPECT_EQ(page, 1);
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &iccData), 0);
    EXPECT_EQ(test::firstStrip(tif), original);
    TIFFClose(tif);
  }
}

TEST_F(TiffWriter, CmykPage) {
  const Bytes icc(11, 7);
  const Bytes cmyk = {0, 64, 128, 255};
  ASSERT_TRUE(writeTiffCmyk8(at("e.tif"), 1, 1, cmyk, icc, {}));
  const Bytes file = read("e.tif");
  const std::vector<ParsedEntry> ifd = parseIfd(file, 8);
  ASSERT_EQ(ifd.size(), 12u);
  EXPECT_EQ(entry(ifd, 262)->value, 5u);
  EXPECT_EQ(entry(ifd, 332)->value, 1u);
  EXPECT_EQ(entry(ifd, 338), nullptr);
  EXPECT_EQ(entry(ifd, 282), nullptr);
  TIFF* tif = test::openTiffQuietly(at("e.tif"));
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(test::firstStrip(tif), cmyk);
  TIFFClose(tif);
  // Without a profile nothing is written.
  EXPECT_FALSE(writeTiffCmyk8(at("f.tif"), 1, 1, cmyk, {}, {}));
  EXPECT_FALSE(std::filesystem::exists(at("f.tif")));
}

TEST_F(TiffWriter, RefusedSizes) {
  const Bytes pixels(8, 0);
  EXPECT_FALSE(writeTiffRgba8(at("g.tif"), 0, 1, pixels, {}, 0, {}));
  EXPECT_FALSE(writeTiffRgba8(at("g.tif"), 2, 0, pixels, {}, 0, {}));
  EXPECT_FALSE(writeTiffRgba8(at("g.tif"), 1, 1, pixels, {}, 0, {}));
  EXPECT_FALSE(writeTiffRgba16(at("g.tif"), 1, 1, std::vector<std::uint16_t>(3), {}, 0, {}));
  EXPECT_FALSE(writeTiffRgba16WithOriginal(at("g.tif"), 1, 1, std::vector<std::uint16_t>(4), 0, 1,
                                           std::vector<std::uint16_t>(), false, {}, 0, {}));
  EXPECT_FALSE(std::filesystem::exists(at("g.tif")));
}

TEST_F(TiffWriter, FilesBeyondFourGibibytesAreRefused) {
  // The sizes are checked before a pixel is read, so a small buffer will do.
  const Bytes pixels(16, 0);
  const std::size_t fourGiB = std::size_t{1} << 32;
  EXPECT_FALSE(writeTiffRgba(at("h.tif"), 32768, 32768, 8, pixels.data(), fourGiB, {}, 0, nullptr, nullptr));
  EXPECT_FALSE(writeTiffRgbaWithOriginal(at("h.tif"), 2, 1, pixels.data(), 8, 32768, 32768, pixels.data(), fourGiB - 100,
                                         8, false, {}, 0, nullptr, nullptr));
  EXPECT_FALSE(std::filesystem::exists(at("h.tif")));
}

}  // namespace
}  // namespace velto::nodes::detail
