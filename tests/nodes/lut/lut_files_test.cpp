// The LUT file layer: exact writer bytes, round trips through every format,
// one malformed input per message in both languages, the look profile's
// digests and the file reading and writing rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <sys/resource.h>

#include <array>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "nodes/lut/lut_file.h"
#include "nodes/lut/lut_formats.h"
#include "tests/nodes/lut/lut_test_tables.h"
#include "tests/support/german_locale.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/temp_folder.h"
#include "tests/support/text_file.h"

namespace velto::core {
namespace {

using testing::MessageLocaleGuard;

// Copies by iterator range, so zero bytes inside the text survive and no terminator is added. The
// malformed inputs depend on getting exactly the bytes they spell out.
LutBytes bytesOf(const std::string& text) { return LutBytes(text.begin(), text.end()); }
std::string textOf(const LutBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

using testing::identityLut;
using testing::lookPayload;
using testing::lookWithPayload;
using testing::makeLut;
using testing::randomLut;
using testing::skewLut;

// The format argument replaces whatever format the options hold. An empty result is how
// encodeLutFile reports failure, so the helper checks for that and prints the message; it still
// returns, and the caller's own checks then run on empty bytes.
LutBytes encode(const Lut3d& lut, LutFileFormat format, LutWriteOptions options = {}) {
  options.format = format;
  std::string error;
  LutBytes bytes = encodeLutFile(lut, options, error);
  EXPECT_FALSE(bytes.empty()) << error;
  return bytes;
}

std::optional<Lut3d> decode(const LutBytes& bytes, LutFileFormat format, std::string& error,
                            LutReadOptions options = {}, LutFileInfo* info = nullptr) {
  return decodeLutFile(bytes, format, options, info, error);
}

// Both sizes are asserted first so that the loop cannot read past either table. A failed ASSERT
// leaves only this helper, and the calling test goes on. Reporting the largest difference gives
// one message per table and not one per value.
void expectNear(const Lut3d& actual, const Lut3d& expected, float tolerance, const std::string& what) {
  ASSERT_EQ(actual.size, expected.size) << what;
  ASSERT_EQ(actual.data.size(), expected.data.size()) << what;
  float worst = 0.0f;
  for (std::size_t i = 0; i < actual.data.size(); ++i) worst = std::max(worst, std::fabs(actual.data[i] - expected.data[i]));
  EXPECT_LE(worst, tolerance) << what;
}

// Width and height from a PNG's IHDR.
std::pair<std::uint32_t, std::uint32_t> pngSize(const LutBytes& png) {
  // The signature takes 8 bytes, the chunk length 4 and the type IHDR 4, so the width starts at
  // byte 16 and the height at byte 20. The data must have at least 24 bytes; an empty result of a
  // failed encode must not get here.
  return {readBigEndianU32(png.data() + 16), readBigEndianU32(png.data() + 20)};
}

// ---- Writer bytes ----------------------------------------------------------------

TEST(LutWriters, CubeGenericPinsRedFastest) {
  // The skew table maps (r, g, b) to (g, b, 1 - r), so each output comes from another input axis
  // and a swap of axes or channels shows in the text. The second line is input red = 1: green 0,
  // blue 0 and 1 - 1 = 0.
  EXPECT_EQ(textOf(encode(skewLut(2), LutFileFormat::Cube)),
            "LUT_3D_SIZE 2\n"
            "0.000000 0.000000 1.000000\n"
            "0.000000 0.000000 0.000000\n"
            "1.000000 0.000000 1.000000\n"
            "1.000000 0.000000 0.000000\n"
            "0.000000 1.000000 1.000000\n"
            "0.000000 1.000000 0.000000\n"
            "1.000000 1.000000 1.000000\n"
            "1.000000 1.000000 0.000000\n");
}

TEST(LutWriters, CubePresetHeadersTitlesAndClamping) {
  Lut3d lut = identityLut(2);
  // The first entry gets a value above 1, one below 0 and a NaN. Preset 0 writes all three as they
  // are, while presets 1 to 3 write 1, 0 and 0.
  lut.data[0] = 1.5f;
  lut.data[1] = -0.25f;
  lut.data[2] = std::numeric_limits<float>::quiet_NaN();
  const std::string rest =
      "1.0000 0.0000 0.0000\n0.0000 1.0000 0.0000\n1.0000 1.0000 0.0000\n0.0000 0.0000 1.0000\n"
      "1.0000 0.0000 1.0000\n0.0000 1.0000 1.0000\n1.0000 1.0000 1.0000\n";
  const std::string title = "My \"Look\" \xC3\xBC";  // a double quote and a two-byte ü
  // Only the header and the first data line differ between the presets, so a row holds those two,
  // and the seven remaining lines are shared.
  struct Row {
    std::uint32_t preset;
    std::string title;
    std::string header;
    std::string first;
  };
  const std::string domain = "DOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n";
  // Preset 0 turns double quotes into single ones and keeps UTF-8. Presets 1 to 3 drop the quotes
  // and write one underscore per non-ASCII byte, so the two-byte ü becomes two. An empty title
  // leaves out the TITLE line in preset 0 and becomes VELTO LUT in preset 1; in preset 3 a title
  // of quotes alone is empty after dropping them and gets the same fallback.
  const Row rows[] = {
      {0, title, "TITLE \"My 'Look' \xC3\xBC\"\nLUT_3D_SIZE 2\n", "1.5000 -0.2500 nan\n"},
      {0, "", "LUT_3D_SIZE 2\n", "1.5000 -0.2500 nan\n"},
      {1, title, "# Created by VELTO\nTITLE \"My Look __\"\nLUT_3D_SIZE 2\n" + domain, "1.0000 0.0000 0.0000\n"},
      {1, "", "# Created by VELTO\nTITLE \"VELTO LUT\"\nLUT_3D_SIZE 2\n" + domain, "1.0000 0.0000 0.0000\n"},
      {2, title, "TITLE \"My Look __\"\nLUT_3D_SIZE 2\n", "1.0000 0.0000 0.0000\n"},
      {3, "\"\"", "TITLE \"VELTO LUT\"\nLUT_3D_SIZE 2\n" + domain, "1.0000 0.0000 0.0000\n"},
  };
  for (const Row& row : rows) {
    LutWriteOptions options;
    options.cubePreset = row.preset;
    options.title = row.title;
    options.decimals = 4;
    EXPECT_EQ(textOf(encode(lut, LutFileFormat::Cube, options)), row.header + row.first + rest)
        << "preset " << row.preset << " title " << row.title;
  }
}

TEST(LutWriters, CubeDecimalsAreClampedToThreeToNine) {
  // The three values are exact in binary and need no more than three decimals, so the digits are
  // the same at each precision and only trailing zeros differ.
  const Lut3d lut = makeLut(2, [](float, float, float) { return std::array<float, 3>{0.5f, 0.25f, 0.125f}; });
  for (const auto& [decimals, line] : std::vector<std::pair<int, std::string>>{
           {0, "0.500 0.250 0.125\n"}, {6, "0.500000 0.250000 0.125000\n"}, {20, "0.500000000 0.250000000 0.125000000\n"}}) {
    LutWriteOptions options;
    options.decimals = decimals;
    const std::string text = textOf(encode(lut, LutFileFormat::Cube, options));
    // Skips the size line and compares the first data row only; all rows of this constant table
    // are alike.
    EXPECT_EQ(text.substr(text.find('\n') + 1, line.size()), line) << decimals;
  }
}

TEST(LutWriters, ThreeDlPinsRedSlowestAtEveryWordSize) {
  // M stands for the full-scale code and is replaced by each word size's maximum below. The second
  // row is blue = 1 and gives (0, 1, 1), which shows that blue runs fastest and red slowest, the
  // reverse of .cube. A bit depth of 0 writes 12-bit codes up to 4095.
  const std::string rows = "0 0 M\n0 M M\nM 0 M\nM M M\n0 0 0\n0 M 0\nM 0 0\nM M 0\n";
  for (const auto& [bits, word] : std::vector<std::pair<int, std::string>>{
           {10, "1023"}, {12, "4095"}, {16, "65535"}, {0, "4095"}}) {
    LutWriteOptions options;
    options.bitDepth = bits;
    std::string expected = "0 1023\n";
    for (char c : rows) expected += c == 'M' ? word : std::string(1, c);
    EXPECT_EQ(textOf(encode(skewLut(2), LutFileFormat::ThreeDl, options)), expected) << bits;
  }
}

TEST(LutWriters, ThreeDlShaperLineStaysTenBit) {
  LutWriteOptions options;
  options.bitDepth = 16;
  const std::string text = textOf(encode(identityLut(17), LutFileFormat::ThreeDl, options));
  const std::string shaper = text.substr(0, text.find('\n'));
  // The shaper points are i * 1023 / 16 rounded: 63.9 becomes 64, 127.9 becomes 128 and 959.1
  // becomes 959. They stay on the 10-bit scale while the table entries use the 16-bit one, so the
  // last entry reads 65535.
  EXPECT_EQ(shaper.rfind("0 64 128 192 ", 0), 0u) << shaper;
  EXPECT_EQ(shaper.substr(shaper.size() - 9), " 959 1023");
  EXPECT_NE(text.find("\n65535 65535 65535\n"), std::string::npos);
}

// The first three columns are the grid coordinates and the last three the output, so the second
// line is the point red = 1 with the result (0, 0, 0). Coordinates and values are written with the
// same six decimals.
TEST(LutWriters, CsvPinsRedFastest) {
  EXPECT_EQ(textOf(encode(skewLut(2), LutFileFormat::Csv)),
            "r_in,g_in,b_in,r_out,g_out,b_out\n"
            "0.000000,0.000000,0.000000,0.000000,0.000000,1.000000\n"
            "1.000000,0.000000,0.000000,0.000000,0.000000,0.000000\n"
            "0.000000,1.000000,0.000000,1.000000,0.000000,1.000000\n"
            "1.000000,1.000000,0.000000,1.000000,0.000000,0.000000\n"
            "0.000000,0.000000,1.000000,0.000000,1.000000,1.000000\n"
            "1.000000,0.000000,1.000000,0.000000,1.000000,0.000000\n"
            "0.000000,1.000000,1.000000,1.000000,1.000000,1.000000\n"
            "1.000000,1.000000,1.000000,1.000000,1.000000,0.000000\n");
}

TEST(LutWriters, PngLayoutsAndSizes) {
  LutWriteOptions options;
  // A Hald image of level L has a side of L^3 and holds L^2 points per axis. The default gives
  // side 512, level 8, with 64 points per axis: 64^3 = 262144 = 512 * 512. The 33-point table is
  // resampled to that.
  EXPECT_EQ(pngSize(encode(randomLut(33, 1), LutFileFormat::HaldPng, options)), std::make_pair(512u, 512u));
  options.size = 17;  // no effect on a Hald image
  EXPECT_EQ(pngSize(encode(randomLut(33, 1), LutFileFormat::HaldPng, options)), std::make_pair(512u, 512u));
  // Levels 0 and 1 both give side 8, which is level 2, the smallest one written. Level 3 gives 27.
  for (const auto& [level, side] : std::vector<std::pair<int, std::uint32_t>>{{0, 8}, {1, 8}, {3, 27}}) {
    LutWriteOptions hald;
    hald.haldLevel = level;
    EXPECT_EQ(pngSize(encode(identityLut(5), LutFileFormat::HaldPng, hald)).first, side) << level;
  }
  // A strip puts the blue slices side by side: N * N wide and N high, here 33 * 33 = 1089.
  EXPECT_EQ(pngSize(encode(identityLut(33), LutFileFormat::StripPng)), std::make_pair(1089u, 33u));
  const LutBytes png = encode(identityLut(2), LutFileFormat::StripPng);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 2);  // RGB
  LutWriteOptions wide;
  wide.pngBits = 16;
  EXPECT_EQ(encode(identityLut(2), LutFileFormat::StripPng, wide)[24], 16);
}

TEST(LutWriters, SizeOptionResamplesBeforeWriting) {
  LutWriteOptions options;
  options.size = 17;
  std::string error;
  // The size is read back through the decoder, so the check covers the header and the number of
  // rows together. A size of 1 would have no interval to interpolate in and ends up as 2.
  EXPECT_EQ(decode(encode(randomLut(33, 2), LutFileFormat::Cube, options), LutFileFormat::Cube, error)->size, 17);
  options.size = 1;  // clamped by the resampling
  EXPECT_EQ(decode(encode(randomLut(5, 2), LutFileFormat::Csv, options), LutFileFormat::Csv, error)->size, 2);
}

// ---- Round trips ---------------------------------------------------------------

TEST(LutRoundTrip, RandomTableThroughEveryFormat) {
  const Lut3d lut = randomLut(17, 7);
  struct Row {
    LutFileFormat format;
    int pngBits;
    float tolerance;
    Lut3d expected;
  };
  // Each tolerance is half a step of the stored precision plus a little room for float arithmetic:
  // six decimals round by at most 5e-7, 12-bit codes by 0.5 / 4095, 8-bit pixels by 0.5 / 255. The
  // Hald row expects the table resampled to 64 points, because the image stores its own level's
  // grid and not the 17 points. The pngBits entry matters only to the two PNG formats.
  const Row rows[] = {
      {LutFileFormat::Cube, 8, 5.1e-7f, lut},
      {LutFileFormat::ThreeDl, 8, 0.5f / 4095 + 1e-7f, lut},
      {LutFileFormat::Csv, 8, 5.1e-7f, lut},
      {LutFileFormat::HaldPng, 16, 0.5f / 65535 + 1e-7f, lut.resampled(64)},
      {LutFileFormat::StripPng, 8, 0.5f / 255 + 1e-7f, lut},
      {LutFileFormat::StripPng, 16, 0.5f / 65535 + 1e-7f, lut},
      {LutFileFormat::CameraRawXmp, 8, 0.5f / 65535 + 1e-7f, lut},
  };
  for (const Row& row : rows) {
    LutWriteOptions options;
    options.pngBits = row.pngBits;
    std::string error;
    LutFileInfo info;
    const std::optional<Lut3d> back = decode(encode(lut, row.format, options), row.format, error, {}, &info);
    const std::string what = "format " + std::to_string(static_cast<int>(row.format));
    ASSERT_TRUE(back) << what << ": " << error;
    expectNear(*back, row.expected, row.tolerance, what);
    EXPECT_EQ(info.format, row.format) << what;
  }
}

TEST(LutRoundTrip, CubeKeepsValuesOutsideTheUnitRangeAndTheTitle) {
  Lut3d lut = randomLut(3, 3);
  // Index 4 is the green value of entry 1 and index 10 the green value of entry 3. Any clamping in
  // the generic writer or in the reader would move them by 0.75 or 2.5, far beyond the tolerance.
  lut.data[4] = -0.75f;
  lut.data[10] = 3.5f;
  LutWriteOptions options;
  options.title = "Warm";
  std::string error;
  LutFileInfo info;
  const auto back = decode(encode(lut, LutFileFormat::Cube, options), LutFileFormat::Cube, error, {}, &info);
  ASSERT_TRUE(back) << error;
  expectNear(*back, lut, 5.1e-7f, "cube");
  EXPECT_EQ(info.title, "Warm");
}

TEST(LutRoundTrip, EveryFormatReadsBackWhateverTheTitle) {
  // Line breaks, other control bytes, double quotes and UTF-8 in one title.
  const std::string title = "Line\none\r\n\t\"x\"\x01\x1F\x7F \xC3\xBC end";
  struct Row {
    LutFileFormat format;
    std::uint32_t cubePreset;
    std::string title;  // what the .cube file's TITLE reads back as
  };
  // Control bytes, line breaks included, vanish without a space, so Line and one join. Preset 0
  // then keeps single quotes and the UTF-8 letter, and the others keep neither. A line break that
  // got into the file would end the TITLE line early and leave the rest of the title as a broken
  // data line.
  const Row rows[] = {
      {LutFileFormat::Cube, 0, "Lineone'x' \xC3\xBC end"}, {LutFileFormat::Cube, 1, "Lineonex __ end"},
      {LutFileFormat::Cube, 2, "Lineonex __ end"},          {LutFileFormat::Cube, 3, "Lineonex __ end"},
      {LutFileFormat::ThreeDl, 0, ""},                       {LutFileFormat::Csv, 0, ""},
      {LutFileFormat::HaldPng, 0, ""},                       {LutFileFormat::StripPng, 0, ""},
      {LutFileFormat::CameraRawXmp, 0, ""},
  };
  // Three points make the .3dl shaper line as long as a data row, so this small table also covers
  // that ambiguity.
  const Lut3d lut = randomLut(3, 11);
  for (const Row& row : rows) {
    const std::string what = "format " + std::to_string(static_cast<int>(row.format)) + " preset " +
                             std::to_string(row.cubePreset);
    LutWriteOptions options;
    options.cubePreset = row.cubePreset;
    options.title = title;
    std::string error;
    LutFileInfo info;
    const std::optional<Lut3d> back = decode(encode(lut, row.format, options), row.format, error, {}, &info);
    ASSERT_TRUE(back) << what << ": " << error;
    if (row.format != LutFileFormat::HaldPng) {  // a Hald image has its own level
      EXPECT_EQ(back->size, 3) << what;
    }
    if (row.format == LutFileFormat::Cube) {
      EXPECT_EQ(info.title, row.title) << what;
    }
  }
  // A title of control bytes alone leaves the generic header without one.
  LutWriteOptions options;
  options.title = "\n\r\t";
  // The size line including its newline is 14 characters, so the comparison fails if a TITLE line
  // comes before it.
  EXPECT_EQ(textOf(encode(identityLut(2), LutFileFormat::Cube, options)).substr(0, 14), "LUT_3D_SIZE 2\n");
}

TEST(LutRoundTrip, ThreePointThreeDlReadsItsShaperLine) {
  const Lut3d lut = skewLut(3);
  const LutBytes bytes = encode(lut, LutFileFormat::ThreeDl);
  // A three-point shaper line holds three numbers just as a data row does, so its width alone
  // cannot tell the two apart. The file has 27 + 1 = 28 such rows, and the reader has to keep the
  // first one out of the table. The middle point 511.5 is rounded up to 512.
  EXPECT_EQ(textOf(bytes).substr(0, 11), "0 512 1023\n");
  std::string error;
  const auto back = decode(bytes, LutFileFormat::ThreeDl, error);
  ASSERT_TRUE(back) << error;
  expectNear(*back, lut, 0.5f / 4095 + 1e-7f, "3dl");
}

TEST(LutRoundTrip, HaldImagesOfLargeLevelsReadAsSixtyFivePoints) {
  const Lut3d lut = randomLut(9, 4);
  LutWriteOptions options;
  options.haldLevel = 12;
  const LutBytes bytes = encode(lut, LutFileFormat::HaldPng, options);
  // Level 12 has a side of 12^3 = 1728 and 144 points per axis, more than the reader returns; it
  // reduces the table to 65.
  EXPECT_EQ(pngSize(bytes), std::make_pair(1728u, 1728u));
  std::string error;
  const auto back = decode(bytes, LutFileFormat::HaldPng, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->size, 65);
  // Both sides sample the same piecewise-linear function.
  float r = 0, g = 0, b = 0, er = 0, eg = 0, eb = 0;
  // The table's 9 knots lie 1/8 apart and fall on every eighth of the 65 points, but not on the
  // 144-point grid in between, since 143 is no multiple of 8. The kinks are cut slightly there,
  // hence the wide tolerance.
  back->sample(0.3f, 0.6f, 0.9f, r, g, b);
  lut.sample(0.3f, 0.6f, 0.9f, er, eg, eb);
  EXPECT_NEAR(r, er, 0.01f);
  EXPECT_NEAR(g, eg, 0.01f);
  EXPECT_NEAR(b, eb, 0.01f);
}

TEST(LutRoundTrip, StripWithFlippedGreenAndTheLargestStrip) {
  LutWriteOptions options;
  options.flipGreen = true;
  const Lut3d lut = skewLut(4);
  const LutBytes bytes = encode(lut, LutFileFormat::StripPng, options);
  std::string error;
  // Read as a plain strip, the rows come upside down: green 0 is the bottom row.
  const auto plain = decode(bytes, LutFileFormat::StripPng, error);
  ASSERT_TRUE(plain) << error;
  // The red output of the skew table is its green input, so a 1 in the very first value proves
  // that this entry came from the row of green 1.
  EXPECT_EQ(plain->data[0], 1.0f);  // entry (0,0,0) read from the row of green 1: g = 1
  LutReadOptions flipped;
  flipped.flipGreen = true;
  const auto back = decode(bytes, LutFileFormat::HaldPng, error, flipped);  // ".png": the shape decides
  ASSERT_TRUE(back) << error;
  expectNear(*back, lut, 0.5f / 255 + 1e-7f, "flipped strip");

  // 129 points is the largest size the readers accept, and its strip of 129 * 129 = 16641 pixels
  // is the widest valid one. It must not fall to the limit on image sizes.
  const Lut3d large = identityLut(129);
  const LutBytes strip = encode(large, LutFileFormat::StripPng);
  EXPECT_EQ(pngSize(strip), std::make_pair(16641u, 129u));
  LutFileInfo info;
  const auto largeBack = decode(strip, LutFileFormat::HaldPng, error, {}, &info);
  ASSERT_TRUE(largeBack) << error;
  expectNear(*largeBack, large, 0.5f / 255 + 1e-7f, "129-point strip");
  // The info repeats the format that was asked for, not the layout found in the image.
  EXPECT_EQ(info.format, LutFileFormat::HaldPng);
}

TEST(LutRoundTrip, PngReaderTakesGreyAlphaFiltersAndSplitData) {
  // An 8 × 8 level-2 Hald as grey + alpha... built by hand: RGBA, 16 bit,
  // every row with another filter, a text chunk before IDAT, IDAT split in two.
  const std::size_t side = 8;
  std::vector<std::uint8_t> raw;
  std::vector<std::uint16_t> expected;
  for (std::size_t y = 0; y < side; ++y) {
    raw.push_back(0);
    for (std::size_t x = 0; x < side; ++x) {
      // Values run from 7 to 63 * 1000 + 7 = 63007, plus up to 2 for the channel, so they fit in
      // 16 bits and both bytes of each sample vary.
      const auto v = static_cast<std::uint16_t>((y * side + x) * 1000 + 7);
      for (int c = 0; c < 4; ++c) {
        // Alpha is 0 in each pixel while the colours are not. A reader that multiplied by alpha
        // would return black; the expected table holds the plain colour values.
        const auto s = static_cast<std::uint16_t>(c == 3 ? 0 : v + c);
        raw.push_back(static_cast<std::uint8_t>(s >> 8));
        raw.push_back(static_cast<std::uint8_t>(s));
        if (c < 3) expected.push_back(s);
      }
    }
  }
  // Filter each row with its own type (row y gets type y mod 5).
  const std::size_t rowBytes = side * 8;
  std::vector<std::uint8_t> filtered = raw;
  for (std::size_t y = 0; y < side; ++y) {
    const int type = static_cast<int>(y % 5);
    filtered[y * (rowBytes + 1)] = static_cast<std::uint8_t>(type);
    for (std::size_t i = 0; i < rowBytes; ++i) {
      const int cur = raw[y * (rowBytes + 1) + 1 + i];
      // Neighbours are taken from the raw rows and not from the filtered copy, because PNG
      // predicts from unfiltered bytes. Bytes left of the row or above the image count as 0.
      const int left = i >= 8 ? raw[y * (rowBytes + 1) + 1 + i - 8] : 0;
      const int up = y > 0 ? raw[(y - 1) * (rowBytes + 1) + 1 + i] : 0;
      const int upLeft = y > 0 && i >= 8 ? raw[(y - 1) * (rowBytes + 1) + 1 + i - 8] : 0;
      int predictor = 0;
      if (type == 1) predictor = left;
      if (type == 2) predictor = up;
      if (type == 3) predictor = (left + up) / 2;
      if (type == 4) {
        // Paeth picks the neighbour closest to left + up - upLeft, with ties going to left, then
        // up. For left 10, up 20 and upLeft 12 the estimate is 18, the distances are 8, 2 and 6,
        // and up is taken.
        const int p = left + up - upLeft;
        const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - upLeft);
        predictor = pa <= pb && pa <= pc ? left : (pb <= pc ? up : upLeft);
      }
      // The difference wraps modulo 256, as the format wants: a byte of 3 with predictor 10 is
      // stored as 249, and the reader's 249 + 10 wraps back to 3.
      filtered[y * (rowBytes + 1) + 1 + i] = static_cast<std::uint8_t>(cur - predictor);
    }
  }
  // The length goes in as the size of the buffer and comes back as the bytes used, so the buffer
  // is cut to it afterwards. Left at full size, the chunk would carry unused bytes after the
  // stream.
  uLongf length = compressBound(static_cast<uLong>(filtered.size()));
  std::vector<std::uint8_t> z(length);
  compress2(z.data(), &length, filtered.data(), static_cast<uLong>(filtered.size()), 6);
  z.resize(length);
  LutBytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // A chunk is length, type, data and checksum, and the length counts the data alone.
  auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
    appendBigEndianU32(png, static_cast<std::uint32_t>(data.size()));
    appendFourCc(png, type);
    png.insert(png.end(), data.begin(), data.end());
    appendBigEndianU32(png, 0);  // CRCs are not checked
  };
  std::vector<std::uint8_t> header;
  appendBigEndianU32(header, 8);
  appendBigEndianU32(header, 8);
  // After width and height come bit depth 16, colour type 6 for RGBA, and 0 for compression,
  // filter method and interlacing.
  header.insert(header.end(), {16, 6, 0, 0, 0});
  chunk("IHDR", header);
  chunk("tEXt", {'a', 0, 'b'});
  // Both IDAT chunks together hold a single zlib stream, so the reader has to join them before
  // inflating; neither half can be unpacked alone. The tEXt chunk before them has to be skipped by
  // its length.
  chunk("IDAT", std::vector<std::uint8_t>(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(z.size() / 2)));
  chunk("IDAT", std::vector<std::uint8_t>(z.begin() + static_cast<std::ptrdiff_t>(z.size() / 2), z.end()));
  chunk("IEND", {});
  std::string error;
  const auto lut = decode(png, LutFileFormat::HaldPng, error);
  ASSERT_TRUE(lut) << error;
  // A side of 8 is level 2 with 2 * 2 = 4 points per axis: 64 entries for 64 pixels, so pixel
  // order and table order can be compared one to one.
  ASSERT_EQ(lut->size, 4);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(lut->data[i], static_cast<float>(expected[i]) / 65535.0f) << i;
  }

  // Grey 8-bit: R = G = B.
  const LutBytes grey = [] {
    std::vector<std::uint8_t> rows;
    for (int y = 0; y < 8; ++y) {
      rows.push_back(0);
      for (int x = 0; x < 8; ++x) rows.push_back(static_cast<std::uint8_t>(y * 8 + x));
    }
    uLongf n = compressBound(static_cast<uLong>(rows.size()));
    std::vector<std::uint8_t> data(n);
    compress2(data.data(), &n, rows.data(), static_cast<uLong>(rows.size()), 6);
    data.resize(n);
    LutBytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> ihdr;
    appendBigEndianU32(ihdr, 8);
    appendBigEndianU32(ihdr, 8);
    // Bit depth 8 and colour type 0 mean one grey byte per pixel. Pixel k has the value k from 0
    // to 63, so each entry can be checked against its own index.
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
    for (const auto& [type, body] : std::vector<std::pair<const char*, std::vector<std::uint8_t>>>{
             {"IHDR", ihdr}, {"IDAT", data}, {"IEND", {}}}) {
      appendBigEndianU32(out, static_cast<std::uint32_t>(body.size()));
      appendFourCc(out, type);
      out.insert(out.end(), body.begin(), body.end());
      appendBigEndianU32(out, 0);
    }
    return out;
  }();
  const auto greyLut = decode(grey, LutFileFormat::HaldPng, error);
  ASSERT_TRUE(greyLut) << error;
  for (std::size_t k = 0; k < 64; ++k) {
    EXPECT_EQ(greyLut->data[k * 3], static_cast<float>(k) / 255.0f);
    EXPECT_EQ(greyLut->data[k * 3 + 1], greyLut->data[k * 3]);
    EXPECT_EQ(greyLut->data[k * 3 + 2], greyLut->data[k * 3]);
  }
}

TEST(LutReaders, TolerantTextParsing) {
  std::string error;
  LutFileInfo info;
  // The text mixes Windows and Unix line ends, a comment between data rows, a word after the size,
  // indentation, tabs and a last row that ends without a newline. The domain line passes because
  // it states the default 0.
  const auto cube = decode(bytesOf("# comment\r\n\r\nTITLE \"Two\"\nLUT_3D_SIZE 2 trailing\n"
                                   "DOMAIN_MIN 0 0 0\n0 0 0\n1 0 0\n0 1 0\n# again\n1 1 0\n0 0 1\n"
                                   "1 0 1\n0 1 1\n  1\t1 1  \r"),
                           LutFileFormat::Cube, error, {}, &info);
  ASSERT_TRUE(cube) << error;
  expectNear(*cube, identityLut(2), 0.0f, "cube");
  EXPECT_EQ(info.title, "Two");

  // .3dl without a shaper line, semicolons and tabs, values from 0 to 1023.
  std::string threeDl = "3DMESH\nMesh 0 1\n";
  // Red is the high bit of k and blue the low one, the .3dl order: k = 4 is pure red. The two
  // leading word lines are skipped, and the largest value 1023 selects a divisor of 1023, so the
  // result is exactly 0 or 1.
  for (int k = 0; k < 8; ++k) {
    const int r = k >> 2, g = (k >> 1) & 1, b = k & 1;
    threeDl += std::to_string(r * 1023) + ";" + std::to_string(g * 1023) + "\t" + std::to_string(b * 1023) + "\n";
  }
  const auto tdl = decode(bytesOf(threeDl), LutFileFormat::ThreeDl, error);
  ASSERT_TRUE(tdl) << error;
  expectNear(*tdl, identityLut(2), 0.0f, "3dl");

  // A decimal point anywhere: no division. A fixed bit depth: its own divisor.
  const auto points = decode(bytesOf("0 0 0\n0 0 1\n0 1 0\n0 1 1\n1 0 0\n1 0 1\n1 1 0\n1 1 1.0\n"),
                             LutFileFormat::ThreeDl, error);
  ASSERT_TRUE(points) << error;
  expectNear(*points, identityLut(2), 0.0f, "3dl with points");
  struct Divisor {
    int largest;
    std::uint32_t bits;
    float divisor;
  };
  // Without a fixed depth the largest value picks the divisor: up to 1023 it is 1023, from 1024 it
  // is 4095, and 4096 already needs 65535. A depth of 16 or 10 overrides that even for a largest
  // value of 100, and the unsupported 11 ends up with 1023.
  for (const Divisor d : {Divisor{1023, 0, 1023}, Divisor{1024, 0, 4095}, Divisor{4096, 0, 65535},
                          Divisor{100, 16, 65535}, Divisor{100, 10, 1023}, Divisor{100, 11, 1023}}) {
    std::string text;
    for (int k = 0; k < 8; ++k) text += k == 7 ? std::to_string(d.largest) + " 0 0\n" : "0 0 0\n";
    LutReadOptions options;
    options.bitDepth = d.bits;
    const auto lut = decode(bytesOf(text), LutFileFormat::ThreeDl, error, options);
    ASSERT_TRUE(lut) << error;
    // The row of the largest value is entry (1, 1, 1), the last.
    EXPECT_EQ(lut->data[lut->data.size() - 3], static_cast<float>(d.largest / static_cast<double>(d.divisor)))
        << d.largest << " " << d.bits;
  }

  // CSV corners in any order, with a header.
  const auto csv = decode(bytesOf("r,g,b,ro,go,bo\n1,1,1,0.1,0.2,0.3\n0,0,0,1,1,1\n1,0,0,0,0,0\n0,1,0,0,0,0\n"
                                  "1,1,0,0,0,0\n0,0,1,0,0,0\n1,0,1,0,0,0\n0.0,1e0,1.0000001,0.5,0.5,0.5\n"),
                          LutFileFormat::Csv, error);
  ASSERT_TRUE(csv) << error;
  EXPECT_EQ(csv->data[0], 1.0f);
  EXPECT_EQ(csv->data[3 * 7 + 2], 0.3f);
  EXPECT_EQ(csv->data[3 * 6], 0.5f);  // (0, 1, 1): an input a hair above 1 still lands on the grid
}

TEST(LutReaders, NumberSyntax) {
  std::vector<double> values;
  bool point = false;
  const std::string good = " 1, -2.5;+3e2\t.5 5. 1e-400 ";
  ASSERT_TRUE(parseNumberList(good.data(), good.size(), values, point));
  // Commas, semicolons, tabs and spaces all separate, a leading plus is fine, and digits may be
  // missing on one side of the point. A number too small for a double becomes 0, while one too
  // large, such as 1e999, is refused.
  EXPECT_EQ(values, (std::vector<double>{1, -2.5, 300, 0.5, 5, 0}));
  EXPECT_TRUE(point);
  for (const std::string bad : {"1 x", "nan", "inf", "0x10", "1e999", "1e", "--1", "1.2.3", "."}) {
    EXPECT_FALSE(parseNumberList(bad.data(), bad.size(), values, point)) << bad;
  }
  const std::string empty = " ,; ";
  // A list of separators alone is valid and empty. The vector still held the results of earlier
  // calls, so this also shows that the parser clears it.
  EXPECT_TRUE(parseNumberList(empty.data(), empty.size(), values, point));
  EXPECT_TRUE(values.empty());
  float a = 0, b = 0, c = 0;
  EXPECT_TRUE(parseThreeFloats(" 1 2\t3 \r\n", a, b, c));
  EXPECT_EQ(c, 3.0f);
  // This parser wants exactly three numbers split by white space only, so a comma fails here
  // though parseNumberList takes it. 1e39 fits a double but lies above the largest float and is
  // refused.
  for (const char* bad : {"1 2", "1 2 3 4", "1 2 nan", "1 2 1e39", "1,2,3"}) EXPECT_FALSE(parseThreeFloats(bad, a, b, c)) << bad;
}

// ---- Malformed inputs: one per message, in both languages --------------------------

LutBytes pngWith(int width, int height) {
  std::vector<float> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, 0.5f);
  return encodeRgbPng(width, height, 8, pixels);
}

// The size in the header and the number of rows are set separately, so that the two can be made to
// disagree.
std::string cubeWithEntries(int size, int entries) {
  std::string text = "LUT_3D_SIZE " + std::to_string(size) + "\n";
  for (int i = 0; i < entries; ++i) text += "0.5 0.5 0.5\n";
  return text;
}

// One damaged file with the exact message expected in each language. The format is given
// explicitly because these bytes are decoded without a file name.
struct Malformed {
  std::string name;
  LutFileFormat format;
  LutBytes bytes;
  std::string german;
  std::string english;
};

std::vector<Malformed> malformedInputs() {
  std::vector<Malformed> rows;
  const auto F = [](const std::string& s) { return bytesOf(s); };
  rows.push_back({"cube 1D", LutFileFormat::Cube, F("LUT_1D_SIZE 1024\nLUT_3D_SIZE 2\n"), "1D-LUTs werden nicht unterstützt",
                  "1D LUTs are not supported"});
  rows.push_back({"cube size range", LutFileFormat::Cube, F("LUT_3D_SIZE 130\n"),
                  "LUT_3D_SIZE außerhalb des gültigen Bereichs [2,129]", "LUT_3D_SIZE outside the valid range [2,129]"});
  // This number is above 9223372036854775807, the largest signed 64-bit value. It must be reported
  // as out of range and not wrap to some smaller size.
  rows.push_back({"cube 20-digit size", LutFileFormat::Cube, F("LUT_3D_SIZE 12345678901234567890\n"),
                  "LUT_3D_SIZE außerhalb des gültigen Bereichs [2,129]", "LUT_3D_SIZE outside the valid range [2,129]"});
  rows.push_back({"cube size without a number", LutFileFormat::Cube, F("# c\nLUT_3D_SIZE abc\n"), "Zeile 2: ungültige Werte",
                  "Line 2: invalid values"});
  rows.push_back({"cube fourth token", LutFileFormat::Cube, F("LUT_3D_SIZE 2\n0 0 0\n1 0 0\n# x\n0 1 0\n1 1 0\n0 0 1 4\n"),
                  "Zeile 7: ungültige Werte", "Line 7: invalid values"});
  rows.push_back({"cube input range keyword", LutFileFormat::Cube, F("LUT_3D_SIZE 2\nLUT_3D_INPUT_RANGE 0 1\n"),
                  "Zeile 2: ungültige Werte", "Line 2: invalid values"});
  rows.push_back({"cube missing size", LutFileFormat::Cube, F(""), "LUT_3D_SIZE fehlt", "LUT_3D_SIZE is missing"});
  // All eight entries are present, so only the domain can be at fault. It also shows that a
  // keyword after the data is still read.
  rows.push_back({"cube domain", LutFileFormat::Cube, F(cubeWithEntries(2, 8) + "DOMAIN_MAX 1.0 1.0 2.0\n"),
                  "DOMAIN_MIN/MAX abweichend von 0..1 wird nicht unterstützt",
                  "DOMAIN_MIN/MAX other than 0..1 is not supported"});
  // 33^3 = 35937, so the table is short by a single line.
  rows.push_back({"cube 35936 lines", LutFileFormat::Cube, F(cubeWithEntries(33, 35936)),
                  "falsche Zeilenzahl: erwartet 35937, gefunden 35936", "wrong number of lines: expected 35937, found 35936"});
  rows.push_back({"3dl empty", LutFileFormat::ThreeDl, F("# only a comment\nMesh x\n"), "Keine Daten in der .3dl-Datei",
                  "No data in the .3dl file"});
  // A first line with one number declares one point per axis, below the minimum of 2.
  rows.push_back({"3dl size range", LutFileFormat::ThreeDl, F("0\n0 0 0\n"), "LUT-Größe außerhalb des gültigen Bereichs [2,129]",
                  "LUT size outside the valid range [2,129]"});
  {
    std::string text;
    // The shaper line names 33 points, but 4913 rows follow, which is 17^3 and would be a valid
    // table by itself. The shaper line decides the size, and the rows are counted against it.
    for (int i = 0; i < 33; ++i) text += std::to_string(i * 32) + " ";
    text += "\n";
    for (int i = 0; i < 4913; ++i) text += "1 2 3\n";
    rows.push_back({"3dl line count", LutFileFormat::ThreeDl, F(text), "falsche Zeilenzahl: erwartet 35937, gefunden 4913",
                    "wrong number of lines: expected 35937, found 4913"});
  }
  // All tokens are numbers here, so the row of four is a wrong row length and gets another message
  // than a row with a word in it.
  rows.push_back({"3dl data row", LutFileFormat::ThreeDl, F("0 1023\n0 0 0\n0 0 0\n0 0 0\n0 0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n"),
                  "ungültige Datenzeile in der .3dl-Datei", "invalid data row in the .3dl file"});
  {
    // A 12-bit table with its shaper line whose first entry is written with a
    // decimal point: the integers after it are not normalised values.
    std::string text = "0 1023\n0.0 0 0\n";
    for (int k = 1; k < 8; ++k) text += std::to_string((k >> 2) * 4095) + " " + std::to_string(((k >> 1) & 1) * 4095) + " " + std::to_string((k & 1) * 4095) + "\n";
    rows.push_back({"3dl integer rows after a decimal row", LutFileFormat::ThreeDl, F(text),
                    "Zeile 3: ganze Zahlen, aber Zeile 2 hat Dezimalwerte", "Line 3: integers, but line 2 holds decimal values"});
    // The other way round: decimal values, then one row of integers beyond 1.
    rows.push_back({"3dl integer row among decimal rows", LutFileFormat::ThreeDl,
                    F("0 1 0.5\n0.5 0.25 1.0\n\n0 0 0\n1 1 1\n0 1023 0\n0.5 0.5 0.5\n0.1 0.2 0.3\n0 0 1\n"),
                    "Zeile 6: ganze Zahlen, aber Zeile 1 hat Dezimalwerte", "Line 6: integers, but line 1 holds decimal values"});
    // A decimal point in the shaper line alone says nothing about the data.
    rows.push_back({"3dl decimal shaper line over integer rows", LutFileFormat::ThreeDl,
                    F("0.0 1023.0\n0 0 0\n0 0 4095\n0 4095 0\n0 4095 4095\n4095 0 0\n4095 0 4095\n4095 4095 0\n4095 4095 4095\n"),
                    "Zeile 3: ganze Zahlen, aber Zeile 1 hat Dezimalwerte", "Line 3: integers, but line 1 holds decimal values"});
  }
  {
    // A row that is not all numbers is a damaged entry, not a keyword line:
    // skipping it would shift every entry after it.
    std::string text = "# a 3-point table\n3DMESH\nMesh 2 12\n0 2048 4095\n";
    for (int k = 0; k < 27; ++k) text += k == 13 ? "12 13 x\n" : "12 13 14\n";
    text += "12 13 14\n";
    rows.push_back({"3dl row not numbers", LutFileFormat::ThreeDl, F(text), "Zeile 18: ungültige Werte",
                    "Line 18: invalid values"});
    rows.push_back({"3dl row with a trailing word", LutFileFormat::ThreeDl, F("0 0 0 black\n"), "Zeile 1: ungültige Werte",
                    "Line 1: invalid values"});
  }
  rows.push_back({"csv row not numbers", LutFileFormat::Csv,
                  F("r,g,b\n0,0,0\n1,0,0\n0,1,0\n1,1,0\n0,0,1\n1,0.5x,1\n0,1,1\n1,1,1\n0,0,0\n"),
                  "Zeile 7: ungültige Werte", "Line 7: invalid values"});
  rows.push_back({"csv empty", LutFileFormat::Csv, F("r,g,b\n"), "Keine Daten in der CSV-Datei", "No data in the CSV file"});
  rows.push_back({"csv columns", LutFileFormat::Csv, F("1,2,3,4\n"),
                  "CSV braucht 3 (r,g,b) oder 6 Spalten (r_in,g_in,b_in,r_out,g_out,b_out)",
                  "CSV needs 3 (r,g,b) or 6 columns (r_in,g_in,b_in,r_out,g_out,b_out)"});
  rows.push_back({"csv column count", LutFileFormat::Csv, F("1,2,3\n1,2,3\n1,2,3,4\n1,2,3\n"), "Zeile 3: falsche Spaltenzahl",
                  "Row 3: wrong number of columns"});
  rows.push_back({"csv cube number", LutFileFormat::Csv, F("0,0,0\n0,0,0\n0,0,0\n0,0,0\n0,0,0\n0,0,0\n0,0,0\n"),
                  "falsche Zeilenzahl: keine Kubikzahl im gültigen Bereich",
                  "wrong number of rows: not a cube number within the valid range"});
  // Seven of the eight corners of a two-point table. Each case below adds one bad row, so the row
  // count of 8 is right and the check on the coordinates is reached.
  const std::string corners = "0,0,0,0,0,0\n1,0,0,0,0,0\n0,1,0,0,0,0\n1,1,0,0,0,0\n0,0,1,0,0,0\n1,0,1,0,0,0\n0,1,1,0,0,0\n";
  rows.push_back({"csv duplicate corner", LutFileFormat::Csv, F(corners + "1,0,1,0,0,0\n"), "Zeile 8: Gitterpunkt doppelt",
                  "Row 8: grid point duplicated"});
  // The coordinate has to be tested against the range before it becomes a grid index; converting
  // 1e300 to an integer is undefined in C++.
  rows.push_back({"csv input 1e300", LutFileFormat::Csv, F(corners + "1,1,1e300,0,0,0\n"),
                  "Zeile 8: Eingangswert außerhalb 0..1", "Row 8: input value outside 0..1"});
  // Cutting 12 characters removes the first corner line with its newline, and the bad row takes
  // its place. The total is again 8, and the message names row 1.
  rows.push_back({"csv input -0.6", LutFileFormat::Csv, F("-0.6,0,0,0,0,0\n" + corners.substr(12) + "1,1,1,0,0,0\n"),
                  "Zeile 1: Eingangswert außerhalb 0..1", "Row 1: input value outside 0..1"});
  rows.push_back({"png signature", LutFileFormat::HaldPng, F("GIF89a..."), "Keine PNG-Datei", "Not a PNG file"});
  rows.push_back({"png short", LutFileFormat::HaldPng, LutBytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0},
                  "Ungültige PNG-Größe", "Invalid PNG size"});
  // A valid level-2 image. The cases below each copy it and change as little as possible, so that
  // one check alone can refuse the file.
  const LutBytes hald = pngWith(8, 8);
  {
    // The signature and the IHDR chunk take 8 + 25 = 33 bytes, so a cut at 50 falls inside the
    // IDAT chunk, whose stated length then runs past the end of the file.
    LutBytes cut(hald.begin(), hald.begin() + 50);
    rows.push_back({"png truncated", LutFileFormat::HaldPng, cut, "PNG abgeschnitten", "PNG truncated"});
    LutBytes interlaced = hald;
    // After width and height, the IHDR bytes are depth at 24, colour type at 25, compression at
    // 26, filter method at 27 and interlacing at 28.
    interlaced[28] = 1;
    rows.push_back({"png interlaced", LutFileFormat::HaldPng, interlaced,
                    "PNG nicht unterstützt (nur 8/16 Bit, nicht interlaced)",
                    "PNG not supported (8/16 bit, non-interlaced only)"});
    LutBytes fourBit = hald;
    fourBit[24] = 4;
    rows.push_back({"png 4 bit", LutFileFormat::HaldPng, fourBit, "PNG nicht unterstützt (nur 8/16 Bit, nicht interlaced)",
                    "PNG not supported (8/16 bit, non-interlaced only)"});
    LutBytes palette = hald;
    palette[25] = 3;
    rows.push_back({"png palette", LutFileFormat::HaldPng, palette, "PNG-Farbtyp nicht unterstützt (nur RGB, RGBA, Grau)",
                    "PNG color type not supported (RGB, RGBA, gray only)"});
    LutBytes noWidth = hald;
    noWidth[16] = noWidth[17] = noWidth[18] = noWidth[19] = 0;
    rows.push_back({"png zero width", LutFileFormat::HaldPng, noWidth, "Ungültige PNG-Größe", "Invalid PNG size"});
    LutBytes broken = hald;
    broken[8 + 25 + 8] ^= 0xFF;  // the zlib header of the IDAT data
    broken[8 + 25 + 9] ^= 0xFF;
    rows.push_back({"png inflate", LutFileFormat::HaldPng, broken, "PNG-Daten defekt", "PNG data corrupt"});
    // A 60-byte header claiming a huge square: refused by its shape before inflating.
    LutBytes huge = hald;
    huge[16] = huge[20] = 0x00;
    huge[17] = huge[21] = 0x00;
    huge[18] = huge[22] = 0x40;  // 16385
    huge[19] = huge[23] = 0x01;
    rows.push_back({"png huge square", LutFileFormat::HaldPng, huge, "Ungültige PNG-Größe", "Invalid PNG size"});
    LutBytes bigSquare = hald;
    // This side lies between 25^3 = 15625 and 26^3 = 17576. Unlike 16385 it is within the size
    // limit, so the message is about the shape and not the size.
    bigSquare[18] = bigSquare[22] = 0x3F;  // 16128 × 16128: not level^3
    bigSquare[19] = bigSquare[23] = 0x00;
    rows.push_back({"png big square", LutFileFormat::HaldPng, bigSquare,
                    "Quadratisches Bild, aber keine Hald-CLUT-Größe (Kante muss Level^3 sein, z. B. 512)",
                    "Square image but not a Hald CLUT size (side must be level^3, e.g. 512)"});
  }
  {
    // A filter type 5 in the first row.
    std::vector<std::uint8_t> rowsData(8 * (1 + 8 * 3), 0);
    rowsData[0] = 5;
    uLongf n = compressBound(static_cast<uLong>(rowsData.size()));
    std::vector<std::uint8_t> z(n);
    compress2(z.data(), &n, rowsData.data(), static_cast<uLong>(rowsData.size()), 6);
    // The first 33 bytes are the signature and IHDR of the 8 × 8 RGB image, which match the rows
    // compressed here. The new stream inflates to the right length, and only the filter type is
    // left to fail.
    LutBytes png(hald.begin(), hald.begin() + 33);
    appendBigEndianU32(png, static_cast<std::uint32_t>(n));
    appendFourCc(png, "IDAT");
    png.insert(png.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(n));
    appendBigEndianU32(png, 0);
    rows.push_back({"png filter", LutFileFormat::HaldPng, png, "PNG-Filter unbekannt", "Unknown PNG filter"});
  }
  rows.push_back({"png 50 x 50", LutFileFormat::StripPng, pngWith(50, 50),
                  "Quadratisches Bild, aber keine Hald-CLUT-Größe (Kante muss Level^3 sein, z. B. 512)",
                  "Square image but not a Hald CLUT size (side must be level^3, e.g. 512)"});
  const std::string shape =
      "Bildgröße passt weder zu einer Hald-CLUT (Kante = Level^3) noch zu einem Unity-Streifen (Breite = Höhe^2)";
  const std::string shapeEn = "Image size matches neither a Hald CLUT (side = level^3) nor a Unity strip (width = height^2)";
  rows.push_back({"png 100 x 8", LutFileFormat::HaldPng, pngWith(100, 8), shape, shapeEn});
  // A side of 1 would satisfy both formulas, 1 = 1^3 and 1 = 1^2, but would hold a single entry.
  // It must be refused in spite of that.
  rows.push_back({"png 1 x 1 strip", LutFileFormat::HaldPng, pngWith(1, 1),
                  "Quadratisches Bild, aber keine Hald-CLUT-Größe (Kante muss Level^3 sein, z. B. 512)",
                  "Square image but not a Hald CLUT size (side must be level^3, e.g. 512)"});

  LutWriteOptions lookOptions;
  lookOptions.format = LutFileFormat::CameraRawXmp;
  std::string ignored;
  // A real look serves as the base, so that the altered copies below are valid apart from the one
  // change. No error is expected from writing it.
  const std::string look = textOf(encodeLutFile(identityLut(3), lookOptions, ignored));
  rows.push_back({"xmp element instead of attribute", LutFileFormat::CameraRawXmp,
                  F("<crs:RGBTable>ABC</crs:RGBTable>\n"), "Das Camera-Raw-Profil enthält keine RGB-Tabelle (crs:RGBTable)",
                  "The Camera Raw profile contains no RGB table (crs:RGBTable)"});
  {
    std::string missing = look;
    // The replacement has the same length, so the rest of the document stays in place. The
    // RGBTable attribute still names the table, but no attribute with that name exists.
    missing.replace(missing.find("crs:Table_"), 10, "crs:Tablo_");
    rows.push_back({"xmp table missing", LutFileFormat::CameraRawXmp, F(missing),
                    "Die RGB-Tabelle des Camera-Raw-Profils fehlt", "The RGB table of the Camera Raw profile is missing"});
    std::string spaced = look;
    const std::size_t value = spaced.find("crs:Table_");
    // Two characters for the equals sign and quote plus five for the first group put the space at
    // the start of the second group. It is not a digit of the encoding and must not be skipped as
    // white space.
    spaced[spaced.find("=\"", value) + 7] = ' ';
    rows.push_back({"xmp corrupt character", LutFileFormat::CameraRawXmp, F(spaced),
                    "Die RGB-Tabelle des Camera-Raw-Profils ist beschädigt",
                    "The RGB table of the Camera Raw profile is corrupt"});
  }
  {
    std::string oneOver = lookWithPayload(LutBytes{16, 0, 0, 0, 1, 2, 3, 4});
    // One byte already takes two characters, so a group of a single character cannot stand for any
    // data. The extra character goes just before the closing quote of the last attribute.
    oneOver.insert(oneOver.rfind('"'), "0");  // a last group of a single character
    rows.push_back({"xmp one-character group", LutFileFormat::CameraRawXmp, F(oneOver),
                    "Die RGB-Tabelle des Camera-Raw-Profils ist beschädigt",
                    "The RGB table of the Camera Raw profile is corrupt"});
  }
  rows.push_back({"xmp length word", LutFileFormat::CameraRawXmp, F(lookWithPayload(LutBytes{15, 0, 0, 0, 1, 2, 3, 4})),
                  "Die RGB-Tabelle des Camera-Raw-Profils ist beschädigt",
                  "The RGB table of the Camera Raw profile is corrupt"});
  // A length word of 64 is accepted where 15 above is not, so this payload gets as far as
  // decompression and fails there, with a message of its own.
  rows.push_back({"xmp inflate", LutFileFormat::CameraRawXmp, F(lookWithPayload(LutBytes{64, 0, 0, 0, 1, 2, 3, 4, 5, 6})),
                  "Die RGB-Tabelle des Camera-Raw-Profils lässt sich nicht entpacken",
                  "The RGB table of the Camera Raw profile cannot be decompressed"});
  {
    // The table has a 16-byte header followed by three 16-bit values per entry, 6 bytes each, for
    // the 8 entries of two points. Byte 0 holds the kind and byte 12 the number of points.
    LutBytes table(16 + 6 * 8, 0);
    table[0] = 2;  // table kind
    table[8] = 3;
    table[12] = 2;
    rows.push_back({"xmp table kind", LutFileFormat::CameraRawXmp, F(lookWithPayload(lookPayload(table))),
                    "Das Camera-Raw-Profil hat kein unterstütztes RGB-Tabellenformat",
                    "The Camera Raw profile has no supported RGB table layout"});
    // The kind is put back to its valid value so that only the length is wrong: 27 entries of 6
    // bytes need 162 bytes after the header, and 48 are there.
    table[0] = 1;
    table[12] = 3;  // 3 points need 16 + 162 bytes
    rows.push_back({"xmp table short", LutFileFormat::CameraRawXmp, F(lookWithPayload(lookPayload(table))),
                    "Das Camera-Raw-Profil hat kein unterstütztes RGB-Tabellenformat",
                    "The Camera Raw profile has no supported RGB table layout"});
  }
  return rows;
}

TEST(LutReaders, EveryMalformedInputFailsWithItsMessage) {
  const std::vector<Malformed> rows = malformedInputs();
  for (const bool english : {false, true}) {
    // The guard lives for one pass of the loop, so the first pass runs with the default German
    // messages and the second with English ones.
    std::optional<MessageLocaleGuard> guard;
    if (english) guard.emplace(MessageLocale::English);
    for (const Malformed& row : rows) {
      std::string error = "untouched";
      LutFileInfo info;
      // Preset values show that a failed decode leaves the info alone: the title stays and the
      // format remains at its initial Auto. Only the error text is replaced.
      info.title = "kept";
      EXPECT_FALSE(decodeLutFile(row.bytes, row.format, {}, &info, error)) << row.name;
      EXPECT_EQ(error, english ? row.english : row.german) << row.name;
      EXPECT_EQ(info.title, "kept") << row.name;
      EXPECT_EQ(info.format, LutFileFormat::Auto) << row.name;
    }
  }
}

TEST(LutReaders, UnknownCodesAndLeftAloneErrors) {
  std::string error = "before";
  // Codes without a reader fail without a message, so a caller cannot rely on the error text alone
  // and has to check the result. A success leaves the old text in place as well. The null info
  // pointer is allowed.
  EXPECT_FALSE(decodeLutFile(bytesOf("LUT_3D_SIZE 2"), static_cast<LutFileFormat>(0), {}, nullptr, error));
  EXPECT_FALSE(decodeLutFile(bytesOf("LUT_3D_SIZE 2"), static_cast<LutFileFormat>(7), {}, nullptr, error));
  EXPECT_EQ(error, "before");
  EXPECT_TRUE(decodeLutFile(encode(identityLut(2), LutFileFormat::Cube), LutFileFormat::Cube, {}, nullptr, error));
  EXPECT_EQ(error, "before");

  MessageLocaleGuard english(MessageLocale::English);
  LutWriteOptions options;
  options.format = static_cast<LutFileFormat>(7);
  // The writer differs from the reader here: an unknown code does set a message.
  EXPECT_TRUE(encodeLutFile(identityLut(2), options, error).empty());
  EXPECT_EQ(error, "Unknown LUT format");
}

// ---- Camera Raw look and MD5 ----------------------------------------------------

TEST(LutLook, IdentityDigestsAndLayout) {
  const LutBytes bytes = encode(identityLut(17), LutFileFormat::CameraRawXmp);
  const std::string doc = textOf(bytes);
  EXPECT_EQ(xmlAttributeValue(doc, "crs:RGBTable"), "86460A2969253E3F0A5A32F5152E832D");
  EXPECT_EQ(xmlAttributeValue(doc, "crs:UUID"), "97C072B1925B743649E5DD22FBEADECA");
  EXPECT_EQ(xmlAttributeValue(doc, "crs:RGBTableAmount"), "1.000");
  // The digest in crs:RGBTable is also part of the name of the attribute that holds the data, so a
  // reader needs the first to find the second.
  const auto payload = decodeLookBase85(xmlAttributeValue(doc, "crs:Table_86460A2969253E3F0A5A32F5152E832D"));
  ASSERT_TRUE(payload);
  // The payload starts with the unpacked length, low byte first: a 16-byte header, 17^3 = 4913
  // entries of 6 bytes and 24 bytes at the end, 16 + 29478 + 24 = 29518. Three of the four bytes
  // are enough, as the number is below 2^24.
  EXPECT_EQ(payload->at(0) | payload->at(1) << 8 | payload->at(2) << 16, 29518);
  // Searching backwards from position 0 can only match at the start of the text, so this is a test
  // for the prefix.
  EXPECT_EQ(doc.rfind("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP Core 5.6-c140 79.160451, "
                      "2017/05/06-01:08:21        \">\n <rdf:RDF xmlns:rdf=",
                      0),
            0u);
  EXPECT_NE(doc.find("   crs:HasSettings=\"True\">\n   <crs:Name>\n    <rdf:Alt>\n     <rdf:li "
                     "xml:lang=\"x-default\">VELTO LUT</rdf:li>\n    </rdf:Alt>\n   </crs:Name>\n   <crs:ShortName>\n"
                     "    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\"/>\n"),
            std::string::npos);
  const std::string end = "   </crs:Description>\n  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n";
  EXPECT_EQ(doc.substr(doc.size() - end.size()), end);

  std::string error;
  LutFileInfo info;
  const auto back = decode(bytes, LutFileFormat::CameraRawXmp, error, {}, &info);
  ASSERT_TRUE(back) << error;
  // All offsets are zero; what comes back is the identity at 16-bit steps.
  expectNear(*back, identityLut(17), 0.5f / 65535, "identity look");
  EXPECT_EQ(info.title, "VELTO LUT");
  const auto two = decode(encode(identityLut(2), LutFileFormat::CameraRawXmp), LutFileFormat::CameraRawXmp, error);
  ASSERT_TRUE(two) << error;
  // With two points all values are 0 or 1, which 16-bit steps hold exactly, so equality is
  // expected here and not just closeness.
  EXPECT_EQ(*two, identityLut(2));
  EXPECT_EQ(info.warning, "");
}

TEST(LutLook, SizesNamesAndAmounts) {
  std::string error;
  const auto points = [&](const Lut3d& lut) {
    return decode(encode(lut, LutFileFormat::CameraRawXmp), LutFileFormat::CameraRawXmp, error)->size;
  };
  // A look holds at most 32 points per axis. The 33-point table is resampled on writing, while 17
  // points go through unchanged.
  EXPECT_EQ(points(identityLut(33)), 32);
  EXPECT_EQ(points(identityLut(17)), 17);

  LutWriteOptions options;
  options.title = "Fire & <Ice>";
  // The amount is limited to 0 to 2 and written with three decimals: 5 becomes 2.000 and the -1
  // further down becomes 0.000.
  options.amount = 5.0f;
  std::string doc = textOf(encode(identityLut(2), LutFileFormat::CameraRawXmp, options));
  EXPECT_NE(doc.find(">Fire &amp; &lt;Ice&gt;</rdf:li>"), std::string::npos);
  EXPECT_EQ(xmlAttributeValue(doc, "crs:RGBTableAmount"), "2.000");
  const std::string digest = xmlAttributeValue(doc, "crs:RGBTable");
  // The UUID is the MD5 of the table digest, a bar and the name, in capitals. The name goes in
  // unescaped, so the same table under another name gets another UUID.
  EXPECT_EQ(xmlAttributeValue(doc, "crs:UUID"), [&] {
    std::string u = md5Hex(digest + "|Fire & <Ice>");
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }());
  LutFileInfo info;
  ASSERT_TRUE(decode(bytesOf(doc), LutFileFormat::CameraRawXmp, error, {}, &info));
  EXPECT_EQ(info.title, "Fire & <Ice>");
  options.amount = -1.0f;
  // The title is still set from above, so this shows that a profile name takes precedence over it.
  options.profileName = "Profile";
  doc = textOf(encode(identityLut(2), LutFileFormat::CameraRawXmp, options));
  EXPECT_EQ(xmlAttributeValue(doc, "crs:RGBTableAmount"), "0.000");
  EXPECT_NE(doc.find(">Profile</rdf:li>"), std::string::npos);
}

TEST(LutLook, ApplyAmountAndGammaWarning) {
  // Red is raised and clipped, green is halved and blue is left alone, so there are channels that
  // differ from the identity and one that does not.
  const Lut3d lut = makeLut(5, [](float r, float g, float b) {
    return std::array<float, 3>{std::min(1.0f, r + 0.2f), g * 0.5f, b};
  });
  std::string doc = textOf(encode(lut, LutFileFormat::CameraRawXmp));
  const auto withAmount = [&](const std::string& amount, bool apply) {
    std::string d = doc;
    // The name with its equals sign and quote is 20 characters long, so the position is the first
    // digit of the value. The five characters of 1.000 are replaced by text of any length.
    const std::size_t at = d.find("crs:RGBTableAmount=\"") + 20;
    d.replace(at, 5, amount);
    LutReadOptions options;
    options.applyAmount = apply;
    std::string error;
    auto result = decode(bytesOf(d), LutFileFormat::CameraRawXmp, error, options);
    EXPECT_TRUE(result) << error;
    return *result;
  };
  const Lut3d full = withAmount("1.000", true);
  const Lut3d half = withAmount("0.500", true);
  const Lut3d ignored = withAmount("0.500", false);
  EXPECT_EQ(ignored, full);
  EXPECT_EQ(withAmount("1.0000001", true), full);
  // An amount that is not a number counts as the full amount; it does not make the file fail.
  EXPECT_EQ(withAmount("abc", true), full);
  const Lut3d identity = identityLut(5);
  for (std::size_t i = 0; i < full.data.size(); ++i) {
    // The amount scales the distance from the identity and not the values: at 0.5 an entry of 0.7
    // at grid value 0.5 becomes 0.6.
    EXPECT_NEAR(half.data[i] - identity.data[i], 0.5f * (full.data[i] - identity.data[i]), 1e-6f) << i;
  }

  // A table built for another gamma: read unchanged, with a warning.
  std::string error;
  const auto payload = decodeLookBase85(xmlAttributeValue(doc, "crs:Table_" + xmlAttributeValue(doc, "crs:RGBTable")));
  ASSERT_TRUE(payload);
  LutBytes table(29518);
  // The unpacked size for 5 points: a 16-byte header, 125 entries of 6 bytes and 24 bytes at the
  // end, 790 in all. uncompress fails if the buffer is smaller than the data.
  uLongf length = 16 + 6 * 125 + 24;
  table.resize(length);
  // The first four payload bytes are the length word and not part of the zlib stream, so they are
  // skipped.
  ASSERT_EQ(uncompress(table.data(), &length, payload->data() + 4, static_cast<uLong>(payload->size() - 4)), Z_OK);
  // The bytes after the entries start with the gamut code in four bytes, and the gamma code
  // follows at offset 4. Setting its low byte is enough, as the values are stored low byte first.
  table[16 + 6 * 125 + 4] = 2;  // gamma code 2
  for (const bool english : {false, true}) {
    std::optional<MessageLocaleGuard> guard;
    if (english) guard.emplace(MessageLocale::English);
    LutFileInfo info;
    const auto back = decode(bytesOf(lookWithPayload(lookPayload(table))), LutFileFormat::CameraRawXmp, error, {}, &info);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, full);
    EXPECT_EQ(info.warning, english ? "The table is not built for sRGB/sRGB gamma (gamut code 0, gamma code 2); values "
                                      "taken over unchanged."
                                    : "Die Tabelle ist nicht für sRGB/sRGB-Gamma gebaut (Gamut-Code 0, Gamma-Code 2); "
                                      "Werte unverändert übernommen.");
  }
}

TEST(LutLook, Base85ShortGroups) {
  EXPECT_EQ(encodeLookBase85({}), "");
  // Four bytes become five characters, and a last group of n bytes becomes n + 1. Five bytes are
  // therefore 5 + 2 = 7 characters.
  EXPECT_EQ(encodeLookBase85({1}).size(), 2u);
  EXPECT_EQ(encodeLookBase85({1, 2, 3}).size(), 4u);
  EXPECT_EQ(encodeLookBase85({1, 2, 3, 4, 5}).size(), 7u);
  EXPECT_EQ(encodeLookBase85({0, 0, 0, 0}), "00000");
  EXPECT_EQ(encodeLookBase85({0xFF, 0xFF, 0xFF, 0xFF}), "0cSn%");  // 4294967295 in base 85, low digit first
  for (const LutBytes& bytes : {LutBytes{7}, LutBytes{1, 2, 3}, LutBytes{9, 8, 7, 6, 5, 4, 3, 2, 1}}) {
    EXPECT_EQ(decodeLookBase85(encodeLookBase85(bytes)), bytes);
  }
  // Six characters leave a last group of one, which no number of bytes produces. The space in the
  // next line is refused as a character outside the alphabet.
  EXPECT_FALSE(decodeLookBase85("000001"));
  EXPECT_FALSE(decodeLookBase85("00 00"));
}

TEST(LutLook, AttributeValueNeedsWhiteSpaceBefore) {
  // The name must stand at the start of the text or after white space, so the a inside xa does not
  // count. No spaces are allowed around the equals sign, and a missing closing quote gives an
  // empty string. Entities come back undecoded; replacing them is left to the caller.
  EXPECT_EQ(xmlAttributeValue("a=\"1\" xa=\"2\"", "a"), "1");
  EXPECT_EQ(xmlAttributeValue("xa=\"2\"\n\ta=\"3\"", "a"), "3");
  EXPECT_EQ(xmlAttributeValue("b a = \"3\"", "a"), "");
  EXPECT_EQ(xmlAttributeValue(" a=\"unclosed", "a"), "");
  EXPECT_EQ(xmlAttributeValue(" a=\"&amp;\"", "a"), "&amp;");
}

TEST(Md5, RfcSuiteAndBlockBoundaries) {
  // The last rows sit at the edges of the 64-byte block. Padding needs one byte plus an 8-byte
  // length, so 55 + 9 = 64 still fits in one block, while 56 and 63 spill into a second. 64 fills
  // a block completely, and its padding takes another.
  const std::pair<std::string, std::string> rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {"\xC3\xBC", "c03410a5204b21cd8229ff754688d743"},
  };
  for (const auto& [text, digest] : rows) EXPECT_EQ(md5Hex(text), digest) << text.size();
}

// ---- Files ---------------------------------------------------------------------

TEST(LutFiles, FormatFromTheNameAndFallbacks) {
  testing::TempFolder folder("lut_files");
  const Lut3d lut = randomLut(3, 9);
  std::string error;
  // Without a format the file name decides, and upper-case letters count the same. A PNG file
  // starts with the byte 0x89, so its letters are found from position 1. The unknown ending .txt
  // falls back to .cube.
  ASSERT_TRUE(writeLutFile(lut, (folder.path() / "look.PNG").string(), {}, error)) << error;
  EXPECT_EQ(testing::readTextFile(folder.path() / "look.PNG").substr(1, 3), "PNG");
  ASSERT_TRUE(writeLutFile(lut, (folder.path() / "look.txt").string(), {}, error)) << error;
  EXPECT_EQ(testing::readTextFile(folder.path() / "look.txt").rfind("LUT_3D_SIZE 3\n", 0), 0u);
  LutWriteOptions strip;
  // The explicit format wins over the name on writing. Reading goes by the name again and reports
  // the Hald format, but the shape of the image still yields the three-point strip.
  strip.format = LutFileFormat::StripPng;
  ASSERT_TRUE(writeLutFile(lut, (folder.path() / "strip.png").string(), strip, error)) << error;
  LutFileInfo info;
  const auto back = readLutFile((folder.path() / "strip.png").string(), {}, &info, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(info.format, LutFileFormat::HaldPng);
  EXPECT_EQ(back->size, 3);

  // Empty files can be read, so it is the decoder that refuses them. The two messages differ
  // because the name has already chosen the format.
  testing::writeTextFile(folder.path() / "empty.cube", "");
  testing::writeTextFile(folder.path() / "empty.png", "");
  EXPECT_FALSE(readLutFile((folder.path() / "empty.cube").string(), {}, nullptr, error));
  EXPECT_EQ(error, "LUT_3D_SIZE fehlt");
  EXPECT_FALSE(readLutFile((folder.path() / "empty.png").string(), {}, nullptr, error));
  EXPECT_EQ(error, "Keine PNG-Datei");
}

TEST(LutFiles, ReadRefusesMissingSpecialAndHugeFiles) {
  testing::TempFolder folder("lut_files");
  const std::string fifo = (folder.path() / "pipe.cube").string();
  // Opening a pipe for reading normally waits for a writer, and none exists here. A reader that
  // did not rule out such files would hang the test and not fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = (folder.path() / "huge.cube").string();
  testing::writeTextFile(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMaxLutFileBytes + 1)), 0);  // sparse: nothing written
  // Four different causes, a missing file, a folder, a pipe and a file one byte over the limit,
  // all give the same message with the path at its end.
  const std::string paths[] = {(folder.path() / "missing.cube").string(), folder.path().string(), fifo, huge};
  for (const bool english : {false, true}) {
    std::optional<MessageLocaleGuard> guard;
    if (english) guard.emplace(MessageLocale::English);
    for (const std::string& path : paths) {
      std::string error;
      EXPECT_FALSE(readLutFile(path, {}, nullptr, error)) << path;
      EXPECT_EQ(error, (english ? "Failed to read file: " : "Datei konnte nicht gelesen werden: ") + path);
    }
  }
}

TEST(LutFiles, NumbersKeepTheirPointUnderAGermanLocale) {
  testing::GermanProcessLocale german;
  if (!german.active()) GTEST_SKIP() << "no de_DE.UTF-8 locale here";
  // The values 0.5, 0.25, 1.25 and -1 are exact in six decimals, so the table must come back equal
  // and not merely close.
  const Lut3d lut = makeLut(2, [](float r, float g, float b) { return std::array<float, 3>{0.5f * r, 0.25f + g, -b}; });
  for (const LutFileFormat format : {LutFileFormat::Cube, LutFileFormat::Csv}) {
    const LutBytes bytes = encode(lut, format);
    EXPECT_NE(textOf(bytes).find("0.500000"), std::string::npos);
    // The fields of a CSV file are themselves split by commas, but none starts with a 5, so this
    // text could only come from a decimal comma.
    EXPECT_EQ(textOf(bytes).find("0,5"), std::string::npos);
    std::string error;
    const auto back = decode(bytes, format, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, lut);
  }
  LutWriteOptions look;
  look.amount = 0.5f;
  EXPECT_EQ(xmlAttributeValue(textOf(encode(lut, LutFileFormat::CameraRawXmp, look)), "crs:RGBTableAmount"), "0.500");
}

TEST(LutFiles, FailedWritesLeaveTheOldFile) {
  testing::TempFolder folder("lut_files");
  const std::string path = (folder.path() / "keep.cube").string();
  testing::writeTextFile(path, "old content");
  std::string error;
  LutWriteOptions unknown;
  // The unknown format already fails while the bytes are being made, before the target is touched.
  // An existing file keeps its content, and a new one is not even created.
  unknown.format = static_cast<LutFileFormat>(9);
  EXPECT_FALSE(writeLutFile(identityLut(2), path, unknown, error));
  EXPECT_EQ(error, "Unbekanntes LUT-Format");
  EXPECT_EQ(testing::readTextFile(path), "old content");
  EXPECT_FALSE(writeLutFile(identityLut(2), (folder.path() / "new.cube").string(), unknown, error));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "new.cube"));

  const std::string nowhere = (folder.path() / "no" / "such" / "x.cube").string();
  EXPECT_FALSE(writeLutFile(identityLut(2), nowhere, {}, error));
  EXPECT_EQ(error, "Datei konnte nicht geöffnet werden: " + nowhere);

  // A write that fails halfway (a file size limit below the table's size)
  // keeps the old file whole.
  ASSERT_TRUE(writeLutFile(identityLut(2), path, {}, error)) << error;
  // Taken after a successful write, so the comparison at the end is against a real table. Going
  // over the size limit raises a signal that ends the process by default; it is ignored so that
  // the write returns an error that can be tested.
  const std::string before = testing::readTextFile(path);
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // A 17-point table has 4913 rows of 27 characters, about 130 KB, so a limit of 4096 bytes stops
  // it partway. Only the soft limit is lowered, since a process without privileges could not raise
  // the hard one again.
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The result is kept and checked only after the old limit is back. Otherwise the test's own
  // output to a file, or the tests after it, could run into the small limit.
  const bool written = writeLutFile(identityLut(17), path, {}, error);
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(written);
  EXPECT_EQ(error, "Datei konnte nicht geschrieben werden: " + path);
  EXPECT_EQ(testing::readTextFile(path), before);
}

}  // namespace
}  // namespace velto::core
