/*
 * Exercises the decoding of Photoshop documents into linear RGBA floats, on documents assembled in
 * memory instead of sample files. A test fills in a PsdDoc, whose build() lays the fields out as
 * bytes without checking that they agree; the fixture writes those bytes to its scratch folder and
 * passes the path to the reader. Three outcomes are told apart: an image, a refusal with a reason
 * in the error text, and a decline that leaves the text alone. The dispatch tests near the end
 * rest on the last two, since a refusal must stand while a declined document goes on to stb_image.
 */
#include "nodes/io/psd_reader.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "nodes/io/image_decode.h"
#include "tests/core/scratch_folder.h"
#include "tests/io/decode_test_files.h"
#include "tests/io/tiled_decode_check.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low `bytes` bytes of `value`, most significant first, so 257 in two bytes gives 01
// 01. Higher bytes are dropped without notice; the caller picks a width that holds the value.
void putBe(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// PackBits with literal runs only (at most 128 bytes each).
Bytes packLiteral(const Bytes& row) {
  Bytes out;
  for (std::size_t at = 0; at < row.size(); at += 128) {
    // A row of 300 bytes is cut into runs of 128, 128 and 44 and packs to 303 bytes. An empty row
    // packs to nothing at all.
    const std::size_t n = std::min<std::size_t>(128, row.size() - at);
    // PackBits stores a literal run's length less one, so 128 bytes get the header 127, the
    // largest that still means a literal.
    out.push_back(static_cast<std::uint8_t>(n - 1));
    out.insert(out.end(), row.begin() + static_cast<std::ptrdiff_t>(at),
               row.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return out;
}

// A document built byte by byte. `planes` hold each channel's samples as
// stored (big-endian, depth / 8 bytes each); with RLE every row is packed by
// `pack` unless `packedRows` gives the rows (channel after channel) directly.
struct PsdDoc {
  // 2 selects the large document format, which widens the layer section's length to 8 bytes and
  // the row lengths to 4. Other values get the narrow layout, so a bad version still sits in an
  // otherwise ordinary file.
  int version = 1;
  int channels = 3;
  std::uint32_t width = 2;
  std::uint32_t height = 1;
  int depth = 8;
  // Colour mode as the header stores it: 1 is grey and 3 is RGB, the two kinds decoded here; 0, 4
  // and 9 serve as bitmap, CMYK and Lab.
  int mode = 3;
  // 0 writes the planes raw. Every other value writes a row-length table and packed rows, so 2
  // only claims to be ZIP data.
  int compression = 0;
  // One entry per stored channel. `channels` is written separately and is not derived from this,
  // so a test that adds a plane has to raise the count as well.
  std::vector<Bytes> planes;
  std::vector<Bytes> packedRows;
  Bytes icc;

  Bytes build() const {
    Bytes b = {'8', 'B', 'P', 'S'};
    putBe(b, static_cast<std::uint64_t>(version), 2);
    b.insert(b.end(), 6, 0);
    putBe(b, static_cast<std::uint64_t>(channels), 2);
    putBe(b, height, 4);
    putBe(b, width, 4);
    putBe(b, static_cast<std::uint64_t>(depth), 2);
    putBe(b, static_cast<std::uint64_t>(mode), 2);
    // A length of zero, hence no data. With the 26 header bytes before it, the image resources
    // length starts at offset 30.
    putBe(b, 0, 4);  // colour mode data
    Bytes resources;
    // An unrelated resource with an odd name length and odd data size first.
    resources.insert(resources.end(), {'8', 'B', 'I', 'M'});
    putBe(resources, 1005, 2);
    // The name's length byte and its three letters make four bytes, already even, so no padding
    // follows.
    resources.insert(resources.end(), {3, 'a', 'b', 'c'});
    // The size counts the 3 data bytes but not the zero that pads them to an even length. A reader
    // that skips only 3 bytes loses its place before the ICC entry.
    putBe(resources, 3, 4);
    resources.insert(resources.end(), {1, 2, 3, 0});
    if (!icc.empty()) {
      resources.insert(resources.end(), {'8', 'B', 'I', 'M'});
      putBe(resources, 1039, 2);
      // An empty name still takes two bytes, the zero length and one byte of padding.
      resources.insert(resources.end(), {0, 0});
      putBe(resources, icc.size(), 4);
      resources.insert(resources.end(), icc.begin(), icc.end());
      if (icc.size() % 2 == 1) resources.push_back(0);
    }
    putBe(b, resources.size(), 4);
    b.insert(b.end(), resources.begin(), resources.end());
    putBe(b, 0, version == 2 ? 8 : 4);  // layer and mask information
    putBe(b, static_cast<std::uint64_t>(compression), 2);
    if (compression == 0) {
      for (const Bytes& p : planes) b.insert(b.end(), p.begin(), p.end());
      return b;
    }
    std::vector<Bytes> rows = packedRows;
    // The planes are cut into rows only when a test gives none itself, and each plane must then
    // hold height × row size bytes. Without planes nothing is packed, whatever the height says.
    if (rows.empty()) {
      const std::size_t rowSize = width * static_cast<std::size_t>(depth / 8);
      for (const Bytes& p : planes) {
        for (std::uint32_t y = 0; y < height; ++y) {
          rows.push_back(packLiteral(Bytes(p.begin() + static_cast<std::ptrdiff_t>(y * rowSize),
                                           p.begin() + static_cast<std::ptrdiff_t>((y + 1) * rowSize))));
        }
      }
    }
    // The lengths of all rows, channel after channel, come before the first packed byte. The table
    // has one entry per row of each channel: 6 entries, or 12 bytes in version 1, for three
    // channels of two rows.
    for (const Bytes& r : rows) putBe(b, r.size(), version == 2 ? 4 : 2);
    for (const Bytes& r : rows) b.insert(b.end(), r.begin(), r.end());
    return b;
  }
};

Bytes samples16(std::initializer_list<std::uint16_t> values) {
  Bytes out;
  for (std::uint16_t v : values) putBe(out, v, 2);
  return out;
}

Bytes samples32(std::initializer_list<float> values) {
  Bytes out;
  for (float v : values) {
    std::uint32_t bits;
    // Copies the bit pattern, since converting the float to an integer would round it; 1.0 becomes
    // 3F 80 00 00.
    std::memcpy(&bits, &v, 4);
    putBe(out, bits, 4);
  }
  return out;
}

// The sRGB curve to linear light, the expected result where no profile applies. The branch changes
// between codes 10 and 11 of 255: 10 / 255 is 0.0392 and takes the straight part, 11 / 255 is
// 0.0431 and takes the power.
float decode(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }

class PsdReader : public core::ScratchFolderTest {
 protected:
  std::string write(const Bytes& bytes, const std::string& name = "doc.psd") {
    const std::string path = at(name);
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the path is handed out. Writing to a name again replaces the old file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::optional<DecodedImage> decodeBytes(const Bytes& bytes) {
    // Cleared first so that a text left by an earlier document in the same test cannot pass for
    // this one's.
    error.clear();
    return decodePsdFileToLinear(write(bytes), error, nullptr);
  }
  std::string error;
};

// Compares one pixel of interleaved RGBA rows. With a tolerance of 0 the values must match
// exactly.
void expectPixel(const DecodedImage& image, int x, int y, float r, float g, float b, float a, float tolerance = 1e-6f) {
  const float* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
  EXPECT_NEAR(p[0], r, tolerance) << x << "," << y;
  EXPECT_NEAR(p[1], g, tolerance) << x << "," << y;
  EXPECT_NEAR(p[2], b, tolerance) << x << "," << y;
  EXPECT_NEAR(p[3], a, tolerance) << x << "," << y;
}

// Four matching bytes at the very start are enough, without a complete header. Three bytes, a
// signature shifted by one, and a missing file all count as no PSD.
TEST_F(PsdReader, RecognisesTheSignature) {
  EXPECT_TRUE(isPsdFile(write({'8', 'B', 'P', 'S'}, "a.psd")));
  EXPECT_FALSE(isPsdFile(write({'8', 'B', 'P'}, "b.psd")));
  EXPECT_FALSE(isPsdFile(write({' ', '8', 'B', 'P', 'S'}, "c.psd")));
  EXPECT_FALSE(isPsdFile(at("missing.psd")));
}

TEST_F(PsdReader, EightBitRgbWithoutExtraChannelsIsOpaque) {
  PsdDoc doc;
  doc.width = 3;
  doc.height = 2;
  // Planes hold row after row, so pixel (2, 1) is the sixth sample of each: 200, 100 and 0. The
  // blues and greens beside 10, 11 and 12 put one pixel on both sides of the sRGB curve's break.
  doc.planes = {{0, 255, 10, 128, 64, 200}, {0, 0, 11, 128, 64, 100}, {255, 0, 12, 128, 64, 0}};
  // Raw and packed storage have to give the same pixels, so both run against one set of
  // expectations.
  for (int compression : {0, 1}) {
    doc.compression = compression;
    const auto image = decodeBytes(doc.build());
    ASSERT_TRUE(image) << error;
    EXPECT_TRUE(error.empty());
    ASSERT_EQ(image->width, 3);
    ASSERT_EQ(image->height, 2);
    ASSERT_EQ(image->pixels.size(), 3u * 2u * 4u);
    expectPixel(*image, 0, 0, 0.0f, 0.0f, 1.0f, 1.0f);
    expectPixel(*image, 1, 0, 1.0f, 0.0f, 0.0f, 1.0f);
    expectPixel(*image, 2, 0, decode(10 / 255.0f), decode(11 / 255.0f), decode(12 / 255.0f), 1.0f);
    expectPixel(*image, 0, 1, decode(128 / 255.0f), decode(128 / 255.0f), decode(128 / 255.0f), 1.0f);
    expectPixel(*image, 2, 1, decode(200 / 255.0f), decode(100 / 255.0f), 0.0f, 1.0f);
  }
}

TEST_F(PsdReader, ExtraChannelIsAlphaAndFurtherChannelsAreIgnored) {
  PsdDoc doc;
  doc.channels = 5;
  // The fourth plane is alpha and stays linear: 51 of 255 is 0.2, without the sRGB curve. White
  // under it remains 1.0, so colour is not multiplied by alpha. The 7s of the fifth plane must
  // show up nowhere.
  doc.planes = {{255, 0}, {255, 0}, {255, 0}, {51, 255}, {7, 7}};
  for (int compression : {0, 1}) {
    doc.compression = compression;
    const auto image = decodeBytes(doc.build());
    ASSERT_TRUE(image) << error;
    expectPixel(*image, 0, 0, 1.0f, 1.0f, 1.0f, 51 / 255.0f);
    expectPixel(*image, 1, 0, 0.0f, 0.0f, 0.0f, 1.0f);
  }
}

TEST_F(PsdReader, SixteenBitGreyWithAlpha) {
  PsdDoc doc;
  doc.mode = 1;
  doc.channels = 2;
  doc.depth = 16;
  // 32768 of 65535 is about 0.500008, while its high byte alone would give 128 / 255, about
  // 0.50196. The tolerance of 1e-6 catches a reader that drops the low byte.
  doc.planes = {samples16({65535, 30000}), samples16({32768, 65535})};
  const auto image = decodeBytes(doc.build());
  ASSERT_TRUE(image) << error;
  const float g = decode(30000 / 65535.0f);
  expectPixel(*image, 0, 0, 1.0f, 1.0f, 1.0f, 32768 / 65535.0f);
  expectPixel(*image, 1, 0, g, g, g, 1.0f);
}

// Serialises a profile in two calls, the first with no buffer to learn the size, the second to
// fill it. Takes ownership: the handle is closed here and must not be used afterwards.
Bytes savedProfile(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  EXPECT_TRUE(cmsSaveProfileToMem(profile, nullptr, &size));
  Bytes bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// An RGB profile with the given primaries, D65 white and one curve.
Bytes rgbProfile(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve) {
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  // All three channels share one curve, so it is freed once. The profile holds its own copy, which
  // is why the curve can go before the profile is saved. The caller gives up `curve`.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &primaries, curves);
  cmsFreeToneCurve(curve);
  return savedProfile(profile);
}

// Chromaticities x and y of red, green and blue, the same as sRGB's, so a profile built on them
// differs from sRGB by its curve alone.
constexpr cmsCIExyYTRIPLE kRec709{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};

TEST_F(PsdReader, EmbeddedRgbProfileIsConvertedToSrgb) {
  // sRGB primaries with a plain 1.8 gamma: the linear result is v^1.8.
  PsdDoc doc;
  doc.icc = rgbProfile(kRec709, cmsBuildGamma(nullptr, 1.8));
  doc.width = 2;
  doc.planes = {{128, 255}, {64, 0}, {200, 10}};
  for (int depth : {8, 16}) {
    doc.depth = depth;
    // The same colours times 257, which maps 255 to 65535 exactly: 128 becomes 32896 and 10
    // becomes 2570. One set of expected values therefore serves both depths.
    if (depth == 16) doc.planes = {samples16({32896, 65535}), samples16({16448, 0}), samples16({51400, 2570})};
    const auto image = decodeBytes(doc.build());
    ASSERT_TRUE(image) << error;
    const auto lin = [](int byte) { return std::pow(byte / 255.0f, 1.8f); };
    // Code 128 gives about 0.289 by the 1.8 power but about 0.216 by the sRGB curve, far beyond
    // the tolerance, so ignoring the profile fails here.
    expectPixel(*image, 0, 0, lin(128), lin(64), lin(200), 1.0f, 2e-3f);
    expectPixel(*image, 1, 0, 1.0f, 0.0f, lin(10), 1.0f, 2e-3f);
  }
}

// Colours outside sRGB stay outside it, at the values the matrix from Adobe
// RGB's primaries gives, negative components included; the colour inside
// sRGB lands there too. In 8 and 16 bits.
TEST_F(PsdReader, ColoursOutsideSrgbStayOutside) {
  const auto& colours = test::kAdobeRgbTestColours;
  PsdDoc doc;
  doc.icc = test::adobeRgbProfile();
  doc.width = static_cast<std::uint32_t>(colours.size());
  for (int depth : {8, 16}) {
    SCOPED_TRACE(depth);
    doc.depth = depth;
    // Starts each depth with three empty planes; otherwise the 16-bit samples would land behind
    // the 8-bit ones.
    doc.planes.assign(3, Bytes());
    for (const auto& colour : colours) {
      for (std::size_t c = 0; c < 3; ++c) {
        const auto v = static_cast<std::uint16_t>(colour[c]);
        if (depth == 8) doc.planes[c].push_back(static_cast<std::uint8_t>(v));
        else putBe(doc.planes[c], v * 257u, 2);
      }
    }
    const auto image = decodeBytes(doc.build());
    ASSERT_TRUE(image) << error;
    test::expectAdobeRgbTestColours(image->pixels);
  }
}

// A grey document goes through its grey profile (here a power law of 1.6)
// as Little CMS converts it, at 8 and 16 bits; a grey profile in an RGB
// document describes nothing there.
TEST_F(PsdReader, GreyDocumentsHonourTheirGreyProfile) {
  const Bytes grey = test::greyProfile(1.6);
  // Each value is a multiple of 257, so the division for the 8-bit planes below is exact (4369 /
  // 257 is 17) and both depths describe the same greys.
  const std::vector<std::uint16_t> device = {0, 4369, 13107, 26214, 32896, 43690, 56797, 65535};
  const std::vector<std::array<double, 3>> expected =
      test::lcmsToSrgb(grey, TYPE_GRAY_FLT, device, INTENT_RELATIVE_COLORIMETRIC, 0);
  PsdDoc doc;
  doc.icc = grey;
  doc.mode = 1;
  doc.channels = 1;
  doc.width = static_cast<std::uint32_t>(device.size());
  doc.planes = {{}};
  for (std::uint16_t v : device) doc.planes[0].push_back(static_cast<std::uint8_t>(v / 257));
  auto image = decodeBytes(doc.build());
  ASSERT_TRUE(image) << error;
  test::expectSrgbCodes(*image, expected);

  doc.depth = 16;
  doc.compression = 1;
  doc.planes = {{}};
  for (std::uint16_t v : device) putBe(doc.planes[0], v, 2);
  image = decodeBytes(doc.build());
  ASSERT_TRUE(image) << error;
  test::expectSrgbCodes(*image, expected);

  // The grey profile cannot describe three channels, so the samples are expected to go through the
  // plain sRGB curve, with no error.
  PsdDoc rgb;
  rgb.icc = grey;
  rgb.width = 1;
  rgb.planes = {{128}, {128}, {128}};
  image = decodeBytes(rgb.build());
  ASSERT_TRUE(image) << error;
  const float g = decode(128 / 255.0f);
  expectPixel(*image, 0, 0, g, g, g, 1.0f);
}

TEST_F(PsdReader, ThirtyTwoBitKeepsFloatsAndIgnoresTheProfile) {
  PsdDoc doc;
  doc.icc = rgbProfile(kRec709, cmsBuildGamma(nullptr, 1.8));
  doc.depth = 32;
  doc.planes = {samples32({2.5f, -0.25f}), samples32({0.5f, 0.0f}), samples32({0.125f, 1.0f})};
  const auto image = decodeBytes(doc.build());
  ASSERT_TRUE(image) << error;
  // Tolerance 0: values above 1 and below 0 must come back bit-true in value. Had the profile been
  // applied, 0.5 would have become about 0.287.
  expectPixel(*image, 0, 0, 2.5f, 0.5f, 0.125f, 1.0f, 0.0f);
  expectPixel(*image, 1, 0, -0.25f, 0.0f, 1.0f, 1.0f, 0.0f);
}

TEST_F(PsdReader, LargeDocumentFormatReadsWideLengths) {
  PsdDoc doc;
  doc.version = 2;
  doc.compression = 1;
  doc.mode = 1;
  doc.channels = 1;
  // The row packs to three bytes, stored as the length 00 00 00 03. Read as a two-byte entry it
  // would be 0, so the wide table has to be honoured.
  doc.planes = {{255, 0}};
  const auto image = decodeBytes(doc.build());
  ASSERT_TRUE(image) << error;
  expectPixel(*image, 0, 0, 1.0f, 1.0f, 1.0f, 1.0f);
  expectPixel(*image, 1, 0, 0.0f, 0.0f, 0.0f, 1.0f);
}

// 300,000 is the last width let through, for both versions; the malformed cases below refuse
// 300,001.
TEST_F(PsdReader, WidestAcceptedDocument) {
  PsdDoc doc;
  doc.mode = 1;
  doc.channels = 1;
  doc.width = 300000;
  doc.planes = {Bytes(300000, 255)};
  for (int version : {1, 2}) {
    doc.version = version;
    const auto image = decodeBytes(doc.build());
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->width, 300000);
  }
}

TEST_F(PsdReader, RepeatRunsAndSkipHeaderUnpack) {
  PsdDoc doc;
  doc.mode = 1;
  doc.channels = 1;
  doc.width = 5;
  doc.compression = 1;
  // -128 (ignored), a run of three 0xFF, then two literal bytes.
  doc.packedRows = {{0x80, 0xFE, 0xFF, 0x01, 0x00, 0x33}};
  // The header 0xFE is -2 as a signed byte and repeats the next byte 1 + 2 = 3 times. 0x01 then
  // announces two literals, which fills the row of 5 exactly.
  const auto image = decodeBytes(doc.build());
  ASSERT_TRUE(image) << error;
  for (int x = 0; x < 3; ++x) expectPixel(*image, x, 0, 1.0f, 1.0f, 1.0f, 1.0f);
  expectPixel(*image, 3, 0, 0.0f, 0.0f, 0.0f, 1.0f);
  const float g = decode(0x33 / 255.0f);
  expectPixel(*image, 4, 0, g, g, g, 1.0f);
}

// The preset text must survive: an untouched error is how the reader says that a document is not
// its business, as opposed to broken.
TEST_F(PsdReader, UnhandledKindsGiveNoImageAndNoText) {
  PsdDoc base;
  base.planes = {{1, 2}, {3, 4}, {5, 6}};
  // Keeps the base's three channels, so the decline must come without a complaint about too few of
  // them for CMYK.
  PsdDoc cmyk = base;
  cmyk.mode = 4;
  PsdDoc lab = base;
  lab.mode = 9;
  PsdDoc bitmap = base;
  bitmap.mode = 0;
  bitmap.depth = 1;
  PsdDoc zip = base;
  zip.compression = 2;
  for (const PsdDoc& doc : {cmyk, lab, bitmap, zip}) {
    error = "untouched";
    EXPECT_FALSE(decodePsdFileToLinear(write(doc.build()), error, nullptr));
    EXPECT_EQ(error, "untouched");
  }
}

// One damaged document and the reason expected for it. The bytes come from a function, so a
// document is built only when its turn comes; `message` is the text before the path.
struct BrokenCase {
  const char* name;
  std::function<Bytes()> bytes;
  const char* message;
};

// Cuts the file to `size` bytes. A larger size would pad it with zeros instead.
Bytes withSize(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

// The whole file is 56 + 2 + 12 = 70 bytes raw. Packed, each of the six rows takes 3 bytes, so it
// is 56 + 2 + 12 for the table + 18 = 88. The cuts in the malformed cases are reckoned from these
// sizes.
PsdDoc rgb2x2(int compression) {
  PsdDoc doc;
  doc.width = 2;
  doc.height = 2;
  doc.compression = compression;
  doc.planes = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
  return doc;
}

// The 2 × 2 document with one change.
Bytes rgbWith(int compression, const std::function<void(PsdDoc&)>& change) {
  PsdDoc d = rgb2x2(compression);
  change(d);
  return d.build();
}

// Rows of the 2 × 2 RLE document whose first row is `first`.
std::vector<Bytes> rowsStartingWith(Bytes first) {
  // Six rows, two for each of three channels. {1, 0, 0} is a valid row of two literal zeros, so
  // only the first can be at fault.
  return {std::move(first), {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}};
}

// Offset of the image data (the compression word) of a document without a profile.
constexpr std::size_t kDataOffset = 26 + 4 + 4 + 18 + 4;

// kDataOffset is 56: header, two section lengths, the 18-byte resource entry and the layer length.
// It fits only the narrow layout. An offset of + 2 + 11 thus leaves 11 bytes after the compression
// word, one short of the 12 that the raw samples or the length table need.
TEST_F(PsdReader, MalformedDocumentsFailWithTheirReason) {
  const std::vector<BrokenCase> cases = {
      {"short header", [] { return withSize(rgb2x2(0).build(), 20); },
       "PSD file is corrupt or has an invalid header: "},
      {"version 3", [] { return rgbWith(0, [](PsdDoc& d) { d.version = 3; }); },
       "PSD file is corrupt or has an invalid header: "},
      {"zero width", [] { return rgbWith(0, [](PsdDoc& d) { d.width = 0; }); },
       "PSD file has no valid image dimensions: "},
      {"width 300001", [] { return rgbWith(0, [](PsdDoc& d) { d.width = 300001; }); },
       "PSD file has no valid image dimensions: "},
      {"height beyond 32 bits signed", [] { return rgbWith(0, [](PsdDoc& d) { d.height = 0x80000001u; }); },
       "PSD file has no valid image dimensions: "},
      {"no channels", [] { return rgbWith(0, [](PsdDoc& d) { d.channels = 0; }); },
       "PSD file has an invalid channel count: "},
      {"57 channels", [] { return rgbWith(0, [](PsdDoc& d) { d.channels = 57; }); },
       "PSD file has an invalid channel count: "},
      {"RGB with two channels", [] { return rgbWith(0, [](PsdDoc& d) { d.channels = 2; }); },
       "PSD file has too few channels for its color mode: "},
      {"colour mode data beyond the file",
       [] {
         Bytes b = withSize(rgb2x2(0).build(), 30);
         // Bytes 26 to 29 are the colour mode data's length. The file ends right behind them, yet
         // now claims 200 more bytes.
         b[29] = 200;
         return b;
       },
       "PSD file is corrupt (Color Mode Data): "},
      {"resources beyond the file", [] { return withSize(rgb2x2(0).build(), 40); },
       "PSD file is corrupt (Image Resources): "},
      {"resource entry running past the file",
       [] {
         Bytes b = withSize(rgb2x2(0).build(), 26 + 4 + 4 + 18);
         // The entry's size field follows 4 signature, 2 id and 4 name bytes, so this is its
         // second byte: 3 becomes 0x007F0003, over eight million. The section's own length still
         // says 18, so only the walk through the entries can notice.
         b[26 + 4 + 4 + 11] = 0x7F;  // data size of the first entry
         return b;
       },
       "PSD file is corrupt (Image Resources): "},
      {"layer section beyond the file",
       [] {
         Bytes b = rgb2x2(0).build();
         // The top byte of the layer section's length, which turns 0 into 0x10000000, about 268
         // million bytes.
         b[kDataOffset - 4] = 0x10;
         return b;
       },
       "PSD file is corrupt (Layer and Mask Information): "},
      {"no compression word", [] { return withSize(rgb2x2(0).build(), kDataOffset + 1); },
       "PSD file is corrupt (image data header): "},
      {"raw data truncated", [] { return withSize(rgb2x2(0).build(), kDataOffset + 2 + 11); },
       "PSD file is corrupt (image data): "},
      {"RLE table truncated", [] { return withSize(rgb2x2(1).build(), kDataOffset + 2 + 11); },
       "PSD file is corrupt (RLE row-length table): "},
      {"RLE data truncated", [] { return withSize(rgb2x2(1).build(), kDataOffset + 2 + 12 + 5); },
       "PSD file is corrupt (RLE data): "},
      {"RLE skipped channel truncated",
       [] {
         PsdDoc d = rgb2x2(1);
         d.channels = 5;
         d.planes.push_back({0, 0, 0, 0});
         d.planes.push_back({0, 0, 0, 0});
         Bytes b = d.build();
         // The lost byte belongs to the fifth channel, which the image never uses. The document
         // still has to be refused as cut short.
         b.resize(b.size() - 1);
         return b;
       },
       "PSD file is corrupt (RLE data): "},
      {"RLE run past the row",
       [] { return rgbWith(1, [](PsdDoc& d) {
              // 0x81 is -127 and asks for 128 copies in a row of two pixels.
              d.packedRows = rowsStartingWith({0x81, 0x11});
            }); },
       "PSD file is corrupt (invalid RLE encoding): "},
      {"RLE literal past the row",
       [] { return rgbWith(1, [](PsdDoc& d) {
              // The header 2 announces three literals, one more than the row holds.
              d.packedRows = rowsStartingWith({2, 1, 2, 3});
            }); },
       "PSD file is corrupt (invalid RLE encoding): "},
      {"RLE row one byte short", [] { return rgbWith(1, [](PsdDoc& d) {
                                        // A single literal leaves the second pixel without a
                                        // value.
                                        d.packedRows = rowsStartingWith({0, 9});
                                      }); },
       "PSD file is corrupt (invalid RLE encoding): "},
      {"RLE empty row", [] { return rgbWith(1, [](PsdDoc& d) { d.packedRows = rowsStartingWith({}); }); },
       "PSD file is corrupt (invalid RLE encoding): "},
      {"damaged row before a cut: the damage comes first",
       [] {
         Bytes b = rgbWith(1, [](PsdDoc& d) { d.packedRows = rowsStartingWith({0x81, 0x11}); });
         // Takes a byte off the last row while the first is invalid. The error has to name what
         // comes first in the file.
         b.resize(b.size() - 1);
         return b;
       },
       "PSD file is corrupt (invalid RLE encoding): "},
      {"cut before a damaged row: the cut comes first",
       [] {
         Bytes b = rgbWith(1, [](PsdDoc& d) {
           d.packedRows = {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0x81, 0x11}};
         });
         // The packed data is 5 × 3 + 2 = 17 bytes; dropping 11 leaves 6, the first two rows. The
         // damaged sixth row is no longer there to be reported.
         b.resize(b.size() - 2 - 3 * 3);  // into the third row
         return b;
       },
       "PSD file is corrupt (RLE data): "},
      {"repeat byte missing at the row end",
       [] { return rgbWith(1, [](PsdDoc& d) {
              // After one literal, 0xFF (-1) asks for a repeat whose value byte lies beyond the
              // row's stated length. It must not be taken from the next row.
              d.packedRows = rowsStartingWith({0, 1, 0xFF});
            }); },
       "PSD file is corrupt (invalid RLE encoding): "},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.bytes());
    error.clear();
    EXPECT_FALSE(decodePsdFileToLinear(path, error, nullptr));
    // The whole text is compared, path included, so each case fails for its own reason and not
    // just for some reason.
    EXPECT_EQ(error, std::string(c.message) + path);
  }
}

TEST_F(PsdReader, HugeDocumentsAreRefusedBeforeAnythingIsAllocated) {
  // 300,000 × 300,000 passes the header limits but not the pixel limit.
  PsdDoc doc = rgb2x2(1);
  doc.width = 300000;
  doc.height = 300000;
  // Without planes build() writes no table and no rows, so the file stays tiny. The size must be
  // refused before the table is read, or the error would speak of a truncated table instead.
  doc.planes.clear();
  const std::string path = write(doc.build());
  error.clear();
  EXPECT_FALSE(decodePsdFileToLinear(path, error, nullptr));
  EXPECT_NE(error.find("too large"), std::string::npos) << error;
  EXPECT_TRUE(error.ends_with(path));

  // The limit is the one of the decode.
  ScopedDecodePixelLimit limit(3);
  // Complete and valid, but its 2 × 2 = 4 pixels exceed the limit of 3, so the limit is the only
  // ground for refusal.
  const std::string small = write(rgb2x2(0).build(), "small.psd");
  error.clear();
  EXPECT_FALSE(decodePsdFileToLinear(small, error, nullptr));
  EXPECT_NE(error.find("too large"), std::string::npos) << error;
}

TEST_F(PsdReader, MissingFileFails) {
  const std::string path = at("none.psd");
  EXPECT_FALSE(decodePsdFileToLinear(path, error, nullptr));
  EXPECT_EQ(error, "Failed to open PSD file: " + path);
}

// Decodes one packed file without a context and once with one. The pixels must be equal exactly,
// so the result may not depend on how rows are divided.
TEST_F(PsdReader, RowsSpreadOverTheContextGiveTheSameImage) {
  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  PsdDoc doc;
  doc.width = 3;
  doc.height = 7;
  doc.compression = 1;
  for (int c = 0; c < 3; ++c) {
    Bytes plane;
    for (int i = 0; i < 21; ++i) plane.push_back(static_cast<std::uint8_t>(i * 12 + c));
    doc.planes.push_back(plane);
  }
  const std::string path = write(doc.build());
  const auto inline_ = decodePsdFileToLinear(path, error, nullptr);
  const auto spread = decodePsdFileToLinear(path, error, &ctx);
  ASSERT_TRUE(inline_ && spread);
  EXPECT_EQ(inline_->pixels, spread->pixels);
}

// Two tile columns and two row bands, raw and packed, with and without a profile.
TEST_F(PsdReader, TilesHoldTheSamplesOfTheInterleavedDecode) {
  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  // Builds a 300 × 260 document with `channels` planes. Rows this wide pack into several literal
  // runs, three at depth 8 and five at depth 16.
  const auto document = [](int compression, int channels, int depth, int mode) {
    PsdDoc doc;
    doc.width = 300;
    doc.height = 260;
    doc.channels = channels;
    doc.depth = depth;
    doc.mode = mode;
    doc.compression = compression;
    const std::size_t samples = std::size_t{doc.width} * doc.height;
    for (int c = 0; c < channels; ++c) {
      Bytes plane;
      for (std::size_t i = 0; i < samples; ++i) {
        // Spreads values over 0 to 250, shifted from channel to channel and from row to row, so
        // swapped channels or misplaced tiles show. Sample 20 of channel 1 is (260 + 77) % 251 =
        // 86, stored as 86, as 22102 at depth 16, or as 0.86 at depth 32.
        const auto v = static_cast<std::uint32_t>((i * 13 + static_cast<std::size_t>(c) * 77) % 251);
        if (depth == 32) {
          const float f = static_cast<float>(v) / 100.0f;
          std::uint32_t bits;
          std::memcpy(&bits, &f, 4);
          putBe(plane, bits, 4);
        } else {
          putBe(plane, depth == 16 ? v * 257 : v, depth / 8);
        }
      }
      doc.planes.push_back(plane);
    }
    return doc;
  };
  PsdDoc withProfile = document(1, 3, 16, 3);
  withProfile.icc = test::adobeRgbProfile();
  // Between them these cover raw and packed rows, all three depths, grey and RGB, alpha, a channel
  // to be skipped, and a profile.
  const std::vector<PsdDoc> docs = {document(0, 4, 8, 3), document(1, 5, 8, 3), withProfile, document(0, 2, 32, 1),
                                    document(1, 1, 16, 1)};
  for (std::size_t i = 0; i < docs.size(); ++i) {
    test::expectTiledDecodeMatches(write(docs[i].build(), "doc" + std::to_string(i) + ".psd"), &ctx);
  }
}

TEST_F(PsdReader, TheDispatchUsesThisReaderAndKeepsItsReason) {
  PsdDoc doc = rgb2x2(0);
  const auto image = decodeImageFileToLinear(write(doc.build(), "good.psd"), error, nullptr, DecodeOptions{});
  ASSERT_TRUE(image) << error;
  expectPixel(*image, 0, 0, decode(1 / 255.0f), decode(5 / 255.0f), decode(9 / 255.0f), 1.0f);

  // A document this reader refuses with a reason gets no second reader.
  const std::string broken = write(rgbWith(0, [](PsdDoc& d) { d.version = 3; }), "broken.psd");
  error.clear();
  EXPECT_FALSE(decodeImageFileToLinear(broken, error, nullptr, DecodeOptions{}));
  EXPECT_EQ(error, "PSD file is corrupt or has an invalid header: " + broken);

  // Kinds it leaves to others go to stb_image, which refuses them in its words.
  PsdDoc cmyk = rgb2x2(0);
  cmyk.mode = 4;
  // CMYK gets its fourth channel here, so the colour mode is what stands in the way and not a
  // missing plane.
  cmyk.channels = 4;
  cmyk.planes.push_back({13, 14, 15, 16});
  PsdDoc lab = rgb2x2(0);
  lab.mode = 9;
  PsdDoc bitmap = rgb2x2(0);
  bitmap.mode = 0;
  bitmap.depth = 1;
  PsdDoc zip = rgb2x2(0);
  zip.compression = 2;
  // The reason in brackets is the second reader's own text, which shows that the document really
  // was passed on.
  for (const auto& [doc, reason] : {std::pair{cmyk, "wrong color format"}, std::pair{lab, "wrong color format"},
                                    std::pair{bitmap, "unsupported bit depth"}, std::pair{zip, "bad compression"}}) {
    const std::string declined = write(doc.build(), "declined.psd");
    EXPECT_FALSE(decodeImageFileToLinear(declined, error, nullptr, DecodeOptions{}));
    EXPECT_EQ(error, "File not decodable: " + declined + " (" + reason + ")");
  }
}

// The dispatch once handed a document this reader found cut short to
// stb_image, which read the missing part as zeros and showed the picture.
TEST_F(PsdReader, TheDispatchRefusesDocumentsThisReaderFindsCutShort) {
  for (const int depth : {8, 16}) {
    for (const int compression : {0, 1}) {
      for (const int channels : {3, 4}) {
        SCOPED_TRACE(std::to_string(depth) + " bits, compression " + std::to_string(compression) + ", " +
                     std::to_string(channels) + " channels");
        PsdDoc doc;
        doc.width = 64;
        doc.height = 48;
        doc.depth = depth;
        doc.channels = channels;
        doc.compression = compression;
        for (int c = 0; c < channels; ++c) {
          Bytes plane;
          // Runs over the plane's bytes, not its samples, so a 16-bit plane gets twice as many.
          for (std::uint32_t i = 0; i < doc.width * doc.height * static_cast<std::uint32_t>(depth / 8); ++i) {
            plane.push_back(static_cast<std::uint8_t>(i * (c + 3) + i / 64));
          }
          doc.planes.push_back(plane);
        }
        const Bytes whole = doc.build();
        // The uncut file has to decode first; otherwise the refusals below would prove nothing
        // about the cuts.
        ASSERT_TRUE(decodeImageFileToLinear(write(whole, "whole.psd"), error, nullptr, DecodeOptions{})) << error;
        // At depth 8 with three packed channels the file has 9706 bytes, and two thirds, 6470, lie
        // far behind the table's end at 346. The cuts hit sample data in each combination, so the
        // expected reason depends on the compression alone. The shortest cut takes only part of
        // the last plane, which is alpha when there are four channels.
        for (const std::size_t size : {whole.size() * 2 / 3, whole.size() - 100, whole.size() - 20}) {
          SCOPED_TRACE(size);
          const std::string cut = write(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)), "cut.psd");
          error.clear();
          EXPECT_FALSE(decodeImageFileToLinear(cut, error, nullptr, DecodeOptions{}));
          EXPECT_EQ(error, std::string(compression == 0 ? "PSD file is corrupt (image data): "
                                                        : "PSD file is corrupt (RLE data): ") +
                               cut);
        }
      }
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
