#include "nodes/io/tiff_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "core/messages.h"
#include "tests/io/decode_test_files.h"
#include "tests/io/jpeg_test_file.h"
#include "tests/io/tiff_test_support.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using test::Bytes;
using test::TiffPage;

float lin8(int byte) { return srgb8ToLinearTable()[byte]; }

using velto::testing::CancelAfter;

class TiffReader : public test::DecodeTest {
 protected:
  std::optional<DecodedImage> decode(const TiffPage& page, runtime::EvalContext* ctx = nullptr, int pageNumber = 1) {
    path = dir.file("t.tif");
    EXPECT_TRUE(test::writeTiff(path, {page}));
    error.clear();
    return decodeTiffFileToLinear(path, error, ctx, pageNumber);
  }

  static std::vector<float> pixel(const DecodedImage& image, int x, int y) {
    const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + x) * 4;
    return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
  }

  // A CMYK page of `bits` whose pixels hold `inks` and then the samples
  // `extras` names: alpha from `alphas` (the inks stored times it where it is
  // associated), the others a pattern of their own. Each pixel has the colour
  // the same inks give on a plain CMYK page through `icc`, within `tolerance`,
  // and the stored alpha, 1 without one; without a profile the page is refused
  // with the plain CMYK text.
  void expectColoursOfThePlainCmykPage(std::uint16_t bits, const std::vector<std::array<std::uint16_t, 4>>& inks,
                                       const std::vector<std::uint16_t>& alphas,
                                       const std::vector<std::uint16_t>& extras, const Bytes& icc, float tolerance) {
    const int scale = bits == 16 ? 257 : 1;
    const bool associated = std::find(extras.begin(), extras.end(), EXTRASAMPLE_ASSOCALPHA) != extras.end();
    std::vector<std::uint16_t> plain;
    std::vector<std::uint16_t> withExtras;
    bool alpha = false;
    for (std::size_t i = 0; i < inks.size(); ++i) {
      for (std::uint16_t ink : inks[i]) {
        plain.push_back(static_cast<std::uint16_t>(ink * scale));
        withExtras.push_back(static_cast<std::uint16_t>((associated ? ink * alphas[i] / 255 : ink) * scale));
      }
      for (std::size_t e = 0; e < extras.size(); ++e) {
        const bool isAlpha = extras[e] == EXTRASAMPLE_ASSOCALPHA || extras[e] == EXTRASAMPLE_UNASSALPHA;
        alpha = alpha || isAlpha;
        const std::size_t value = isAlpha ? alphas[i] : (i * 97 + e * 41 + 13) % 256;
        withExtras.push_back(static_cast<std::uint16_t>(value * scale));
      }
    }
    const auto bytes = [&](const std::vector<std::uint16_t>& values) {
      return bits == 16 ? test::samples16(values) : Bytes(values.begin(), values.end());
    };
    const int width = static_cast<int>(inks.size());
    const auto reference = decode({.width = width, .bitsPerSample = bits, .samplesPerPixel = 4,
                                   .photometric = PHOTOMETRIC_SEPARATED, .icc = icc, .samples = bytes(plain)});
    ASSERT_TRUE(reference) << error;
    TiffPage page{.width = width, .bitsPerSample = bits,
                  .samplesPerPixel = static_cast<std::uint16_t>(4 + extras.size()),
                  .photometric = PHOTOMETRIC_SEPARATED, .extraSamples = extras, .icc = icc,
                  .samples = bytes(withExtras)};
    const auto image = decode(page);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->width, width);
    for (int x = 0; x < width; ++x) {
      SCOPED_TRACE(x);
      const std::vector<float> got = pixel(*image, x, 0);
      const std::vector<float> want = pixel(*reference, x, 0);
      for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tolerance);
      EXPECT_FLOAT_EQ(got[3], alpha ? alphas[static_cast<std::size_t>(x)] / 255.0f : 1.0f);
    }
    page.icc.clear();
    EXPECT_FALSE(decode(page));
    EXPECT_EQ(error,
              "CMYK TIFF without an embedded ICC profile cannot be interpreted. The channel values have no defined "
              "meaning without a profile: " +
                  path);
  }
};

TEST_F(TiffReader, SignatureTest) {
  const std::pair<Bytes, bool> cases[] = {
      {{0x49, 0x49, 0x2A, 0x00, 8}, true}, {{0x4D, 0x4D, 0x00, 0x2A}, true}, {{0x49, 0x49, 0x2B, 0x00}, false},
      {{0x49, 0x49, 0x2A}, false},         {{}, false},
  };
  for (const auto& [bytes, expected] : cases) {
    test::writeBytes(dir.file("s"), bytes);
    EXPECT_EQ(isTiffFile(dir.file("s")), expected);
  }
  EXPECT_FALSE(isTiffFile(dir.file("missing")));
}

TEST_F(TiffReader, IntegerPagesDecodeToLinear) {
  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  struct Case {
    const char* name;
    TiffPage page;
    std::vector<std::vector<float>> expected;  // pixels in order
  };
  const std::vector<Case> cases = {
      {"rgb8", {.width = 3, .samples = {255, 0, 128, 0, 0, 0, 10, 11, 12}},
       {{1, 0, lin8(128), 1}, {0, 0, 0, 1}, {lin8(10), lin8(11), lin8(12), 1}}},
      {"rgb16",
       {.width = 2, .bitsPerSample = 16, .samples = test::samples16({65535, 0, 1000, 0, 0, 0})},
       {{1, 0, srgb16ToLinearTable()[1000], 1}, {0, 0, 0, 1}}},
      {"whiteIsZero",
       {.width = 2, .samplesPerPixel = 1, .photometric = PHOTOMETRIC_MINISWHITE, .samples = {0, 255}},
       {{1, 1, 1, 1}, {0, 0, 0, 1}}},
      {"greyAlphaKeepsColour",
       {.width = 1, .samplesPerPixel = 2, .photometric = PHOTOMETRIC_MINISBLACK,
        .extraSamples = {EXTRASAMPLE_UNASSALPHA}, .samples = {128, 64}},
       {{lin8(128), lin8(128), lin8(128), 64.0f / 255.0f}}},
      {"rgbaUnassociated",
       {.width = 1, .samplesPerPixel = 4, .extraSamples = {EXTRASAMPLE_UNASSALPHA}, .samples = {64, 0, 255, 128}},
       {{lin8(64), 0, 1, 128.0f / 255.0f}}},
      {"rgbaAssociatedIsDividedOut",
       {.width = 2, .samplesPerPixel = 4, .extraSamples = {EXTRASAMPLE_ASSOCALPHA},
        .samples = {64, 0, 128, 128, 0, 0, 0, 0}},
       {{srgbDecodeSigned(0.5f), 0, 1, 128.0f / 255.0f}, {0, 0, 0, 0}}},
      {"rgbGreyProfileIgnored", {.width = 1, .icc = test::greyProfile(), .samples = {128, 10, 255}},
       {{lin8(128), lin8(10), 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<DecodedImage> image = decode(c.page, &ctx);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->width, c.page.width);
    ASSERT_EQ(image->height, 1);
    for (std::size_t x = 0; x < c.expected.size(); ++x) {
      const std::vector<float> got = pixel(*image, static_cast<int>(x), 0);
      for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(got[k], c.expected[x][k], 1e-5f) << "pixel " << x;
    }
  }
}

TEST_F(TiffReader, RgbProfileConvertsOutsideTheSrgbGamut) {
  const auto image = decode({.width = 1, .icc = test::rec2020LinearProfile(), .samples = {255, 0, 0}});
  ASSERT_TRUE(image) << error;
  // Red lies outside sRGB: more than full red, negative green and blue, none
  // of it clipped.
  test::expectColourNear(image->pixels.data(),
                         test::referenceLinearSrgb(test::kRec2020Primaries, 1.0, {1, 0, 0}, 1.0));
  EXPECT_LT(image->pixels[1], -0.1f);
  EXPECT_LT(image->pixels[2], -0.01f);
}

// Adobe RGB pages of 8 and 16 bits, also with associated alpha: colours
// outside sRGB land on the matrix reference, like the one inside it.
TEST_F(TiffReader, AdobeRgbColoursLandOnTheMatrixReference) {
  const auto& colours = test::kAdobeRgbTestColours;
  const int width = static_cast<int>(colours.size());
  Bytes samples8;
  std::vector<std::uint16_t> samples16;
  Bytes premultiplied;  // RGBA, alpha 255 on the first pixel and 51 (0.2) after it
  for (std::size_t i = 0; i < colours.size(); ++i) {
    const int alpha = i == 0 ? 255 : 51;
    for (double v : colours[i]) {
      samples8.push_back(static_cast<std::uint8_t>(v));
      samples16.push_back(static_cast<std::uint16_t>(v * 257));
      premultiplied.push_back(static_cast<std::uint8_t>(v * alpha / 255.0));
    }
    premultiplied.push_back(static_cast<std::uint8_t>(alpha));
  }
  const Bytes icc = test::adobeRgbProfile();
  const auto page8 = decode({.width = width, .icc = icc, .samples = samples8});
  ASSERT_TRUE(page8) << error;
  const auto page16 = decode({.width = width, .bitsPerSample = 16, .icc = icc, .samples = test::samples16(samples16)});
  ASSERT_TRUE(page16) << error;
  const auto associated = decode({.width = width, .samplesPerPixel = 4, .extraSamples = {EXTRASAMPLE_ASSOCALPHA},
                                  .icc = icc, .samples = premultiplied});
  ASSERT_TRUE(associated) << error;
  test::expectAdobeRgbTestColours(page8->pixels);
  test::expectAdobeRgbTestColours(page16->pixels);
  // Divided out of the stored products, the colours are those the products
  // stand for.
  for (std::size_t i = 0; i < colours.size(); ++i) {
    SCOPED_TRACE(i);
    const double alpha = i == 0 ? 1.0 : 0.2;
    std::array<double, 3> stored{};
    for (std::size_t c = 0; c < 3; ++c) stored[c] = premultiplied[i * 4 + c] / alpha;
    test::expectColourNear(associated->pixels.data() + i * 4, test::adobeRgbReference(stored));
    EXPECT_FLOAT_EQ(associated->pixels[i * 4 + 3], static_cast<float>(alpha));
  }
}

TEST_F(TiffReader, CmykThroughItsEmbeddedProfile) {
  const Bytes cmyk = {0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 128};
  const auto image = decode({.width = 4, .samplesPerPixel = 4, .photometric = PHOTOMETRIC_SEPARATED,
                             .icc = test::naiveCmykProfile(), .samples = cmyk});
  ASSERT_TRUE(image) << error;
  const std::vector<std::vector<float>> expected = {
      {1, 1, 1, 1}, {0, 1, 1, 1}, {0, 0, 0, 1}, {srgbDecode(127.0f / 255.0f), srgbDecode(127.0f / 255.0f), srgbDecode(127.0f / 255.0f), 1}};
  for (int x = 0; x < 4; ++x) {
    const std::vector<float> got = pixel(*image, x, 0);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(got[k], expected[x][k], 0.02f) << x << "/" << k;
  }
}

TEST_F(TiffReader, CmykWithoutUsableProfileFails) {
  TiffPage page{.samplesPerPixel = 4, .photometric = PHOTOMETRIC_SEPARATED, .samples = {0, 0, 0, 0}};
  EXPECT_FALSE(decode(page));
  EXPECT_EQ(error,
            "CMYK TIFF without an embedded ICC profile cannot be interpreted. The channel values have no defined "
            "meaning without a profile: " +
                path);
  page.icc = test::rec2020LinearProfile();
  EXPECT_FALSE(decode(page));
  EXPECT_EQ(error, "Embedded ICC profile in the CMYK TIFF is not a valid CMYK profile: " + path);
}

// CMYK with an alpha sample follows the rules of plain CMYK (through the
// embedded profile, refused without one) and keeps its alpha: each pixel has
// the colour the same inks give on a plain CMYK page. Associated alpha is
// divided out of the stored inks first.
TEST_F(TiffReader, CmykWithAlphaKeepsItsAlpha) {
  // Inks that are multiples of 5, so that stored times 0.2 they stay whole.
  const std::vector<std::array<std::uint16_t, 4>> inks = {{0, 0, 0, 0}, {255, 0, 0, 0}, {0, 0, 0, 255},
                                                          {0, 100, 50, 125}};
  const std::vector<std::uint16_t> alphas = {255, 128, 0, 51};
  struct Case {
    const char* name;
    std::uint16_t bits;
    std::uint16_t extra;
  };
  const Case cases[] = {{"unassociated 8", 8, EXTRASAMPLE_UNASSALPHA},
                        {"unassociated 16", 16, EXTRASAMPLE_UNASSALPHA},
                        {"associated 8", 8, EXTRASAMPLE_ASSOCALPHA}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Associated inks are stored times alpha: here every alpha is 0.2.
    const bool associated = c.extra == EXTRASAMPLE_ASSOCALPHA;
    expectColoursOfThePlainCmykPage(c.bits, inks, associated ? std::vector<std::uint16_t>(4, 51) : alphas,
                                    {c.extra}, test::naiveCmykProfile(), 1e-6f);
  }
}

// CMYK pages with extra samples beside the four inks follow the rules of
// plain CMYK on the inks: samples marked unspecified are ignored and one
// marked alpha is the alpha, wherever it stands among them. The colours are
// those of the plain page exactly.
TEST_F(TiffReader, CmykExtraSamplesBesideTheInks) {
  const std::vector<std::array<std::uint16_t, 4>> inks = {
      {0, 0, 0, 0}, {255, 0, 0, 0}, {0, 0, 0, 255}, {0, 100, 50, 125}, {30, 200, 10, 0}};
  const std::vector<std::uint16_t> alphas = {255, 128, 0, 51, 200};
  struct Case {
    const char* name;
    std::uint16_t bits;
    std::vector<std::uint16_t> extras;
  };
  const Case cases[] = {
      {"one unspecified", 8, {EXTRASAMPLE_UNSPECIFIED}},
      {"two unspecified", 8, {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED}},
      {"two unspecified 16", 16, {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED}},
      {"alpha, unspecified", 8, {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED}},
      {"unspecified, alpha", 16, {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNASSALPHA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectColoursOfThePlainCmykPage(c.bits, inks, alphas, c.extras, test::pressCmykProfile(), 0.0f);
  }
}

// A header may give a CMYK page thousands of extra samples: the direct road
// holds no more of them at once than libtiff may allocate for one buffer,
// which follows the pixel limit, and leaves a page beyond it to libtiff.
TEST_F(TiffReader, CmykExtraSamplesStayWithinTheAllocationLimit) {
  // A row of 16 KiB against the 8 KiB that a limit of 1,024 pixels allows.
  const std::vector<std::uint16_t> extras(252, EXTRASAMPLE_UNSPECIFIED);
  const TiffPage page{.width = 64, .samplesPerPixel = 256, .photometric = PHOTOMETRIC_SEPARATED,
                      .extraSamples = extras, .icc = test::pressCmykProfile(2), .samples = Bytes(64 * 256, 0)};
  ASSERT_TRUE(decode(page)) << error;
  const ScopedDecodePixelLimit limit(1024);
  EXPECT_FALSE(decode(page));
  EXPECT_EQ(error.rfind("Failed to read TIFF: " + path + " (", 0), 0u) << error;
}

TEST_F(TiffReader, CancelledCmykDecodeGivesNoImage) {
  const TiffPage page{.width = 2, .height = 3, .samplesPerPixel = 4, .photometric = PHOTOMETRIC_SEPARATED,
                      .icc = test::naiveCmykProfile(), .samples = Bytes(24, 0)};
  // Three questions while reading the rows, the fourth comes during the conversion.
  CancelAfter ctx(3);
  error = "untouched";
  path = dir.file("c.tif");
  ASSERT_TRUE(test::writeTiff(path, {page}));
  EXPECT_FALSE(decodeTiffFileToLinear(path, error, &ctx, 1));
  EXPECT_EQ(error, "untouched");
  CancelAfter early(0);
  EXPECT_FALSE(decodeTiffFileToLinear(path, error, &early, 1));
  EXPECT_EQ(error, "untouched");
}

TEST_F(TiffReader, TiledPageWithPartialEdgeTiles) {
  TiffPage page{.width = 20, .height = 13, .tileSize = 16};
  for (int y = 0; y < 13; ++y) {
    for (int x = 0; x < 20; ++x) {
      page.samples.insert(page.samples.end(), {static_cast<std::uint8_t>(x * 10), static_cast<std::uint8_t>(y * 10), 7});
    }
  }
  const auto image = decode(page);
  ASSERT_TRUE(image) << error;
  ASSERT_EQ(image->width, 20);
  ASSERT_EQ(image->height, 13);
  for (int y = 0; y < 13; ++y) {
    for (int x = 0; x < 20; ++x) {
      const std::vector<float> got = pixel(*image, x, y);
      ASSERT_EQ(got[0], lin8(x * 10));
      ASSERT_EQ(got[1], lin8(y * 10));
    }
  }
}

// A few bytes may declare one tile of the pixel limit for a tiny image: refused
// before either road allocates it. Tiles larger than a small image are fine
// up to a megapixel.
TEST_F(TiffReader, TilesLargerThanTheImageAllowsAreRefused) {
  path = dir.file("huge_tile.tif");
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16u);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 16u);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16384u);
  TIFFSetField(tif, TIFFTAG_TILELENGTH, 16384u);
  const Bytes data = test::deflateBytes(Bytes(1000, 7));
  TIFFWriteRawTile(tif, 0, const_cast<std::uint8_t*>(data.data()), static_cast<tmsize_t>(data.size()));
  TIFFClose(tif);
  EXPECT_FALSE(decodeTiffFileToLinear(path, error, nullptr, 1));
  EXPECT_EQ(error, "TIFF tile is larger than the image allows: " + path);

  TiffPage small{.width = 10, .height = 10, .tileSize = 256};
  small.samples.assign(10 * 10 * 3, 90);
  const auto image = decode(small);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->width, 10);
}

TEST_F(TiffReader, RgbaRoadForPalettesAndExtraSamples) {
  std::vector<std::uint16_t> colormap(3 * 256, 0);
  colormap[1] = 65535;            // index 1: red
  colormap[2 * 256 + 2] = 65535;  // index 2: blue
  const auto palette = decode({.width = 3, .samplesPerPixel = 1, .photometric = PHOTOMETRIC_PALETTE,
                               .colormap = colormap, .samples = {1, 2, 0}});
  ASSERT_TRUE(palette) << error;
  EXPECT_EQ(pixel(*palette, 0, 0), (std::vector<float>{1, 0, 0, 1}));
  EXPECT_EQ(pixel(*palette, 1, 0), (std::vector<float>{0, 0, 1, 1}));

  // RGB with unassociated alpha and one more extra sample: libtiff multiplies
  // the colour by alpha, the reader divides it out again.
  const auto extra = decode({.width = 1, .samplesPerPixel = 5,
                             .extraSamples = {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED},
                             .samples = {200, 100, 50, 128, 9}});
  ASSERT_TRUE(extra) << error;
  const std::vector<float> got = pixel(*extra, 0, 0);
  EXPECT_NEAR(got[0], lin8(200), 0.01f);
  EXPECT_NEAR(got[1], lin8(100), 0.01f);
  EXPECT_NEAR(got[2], lin8(50), 0.01f);
  EXPECT_NEAR(got[3], 128.0f / 255.0f, 1e-6f);
}

TEST_F(TiffReader, BothRoadsHandOverTheStoredOrder) {
  std::vector<std::uint16_t> colormap(3 * 256, 0);
  colormap[1] = 65535;
  const auto palette = decode({.width = 2, .samplesPerPixel = 1, .photometric = PHOTOMETRIC_PALETTE,
                               .orientation = ORIENTATION_BOTRIGHT, .colormap = colormap, .samples = {1, 0}});
  ASSERT_TRUE(palette) << error;
  EXPECT_EQ(pixel(*palette, 0, 0)[0], 1.0f);  // stored left pixel still on the left
  const auto direct = decode({.width = 2, .orientation = ORIENTATION_BOTRIGHT, .samples = {255, 0, 0, 0, 0, 0}});
  ASSERT_TRUE(direct) << error;
  EXPECT_EQ(pixel(*direct, 0, 0)[0], 1.0f);
}

TEST_F(TiffReader, FloatPageFailsWithLibtiffsReason) {
  Bytes samples(12);
  const float values[3] = {0.5f, 0.25f, 1.0f};
  std::memcpy(samples.data(), values, 12);
  EXPECT_FALSE(decode({.bitsPerSample = 32, .sampleFormat = SAMPLEFORMAT_IEEEFP, .samples = samples}));
  EXPECT_EQ(error.rfind("Failed to read TIFF: " + path + " (", 0), 0u) << error;
  EXPECT_EQ(error.back(), ')');
}

// libtiff's RGBA interface reads signed samples as unsigned (-1 as white
// next to 0 as black): such pages are refused on either road.
TEST_F(TiffReader, SignedIntegerPagesAreRefused) {
  struct Case {
    const char* name;
    std::uint16_t bits;
    std::uint16_t samplesPerPixel;
    std::uint16_t photometric;
    int tileSize;
  };
  const Case cases[] = {
      {"grey8", 8, 1, PHOTOMETRIC_MINISBLACK, 0}, {"rgb8", 8, 3, PHOTOMETRIC_RGB, 0},
      {"grey16", 16, 1, PHOTOMETRIC_MINISBLACK, 0}, {"rgb16 tiled", 16, 3, PHOTOMETRIC_RGB, 16},
      {"grey8 tiled", 8, 1, PHOTOMETRIC_MINISBLACK, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffPage page{.width = 2, .bitsPerSample = c.bits, .samplesPerPixel = c.samplesPerPixel,
                  .photometric = c.photometric, .sampleFormat = SAMPLEFORMAT_INT, .tileSize = c.tileSize};
    page.samples.assign(std::size_t{2} * c.samplesPerPixel * c.bits / 8, 0xFF);  // -1 beside -1
    EXPECT_FALSE(decode(page));
    EXPECT_EQ(error, "TIFF with signed integer samples is not supported: " + path);
  }
  core::setMessageLocale(core::MessageLocale::German);
  EXPECT_FALSE(decode({.sampleFormat = SAMPLEFORMAT_INT, .samples = {0, 0, 0}}));
  EXPECT_EQ(error, "TIFF mit vorzeichenbehafteten Ganzzahlwerten wird nicht unterstützt: " + path);
}

// What libtiff decodes from the page's first row as floats: Y or XYZ.
std::vector<float> logLuvFloats(const std::string& path, std::size_t count) {
  TIFF* tif = test::openTiffQuietly(path);
  std::vector<float> out;
  if (tif == nullptr) return out;
  TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
  std::vector<float> buffer(static_cast<std::size_t>(TIFFIsTiled(tif) ? TIFFTileSize(tif) : TIFFScanlineSize(tif)) / 4);
  const bool read = TIFFIsTiled(tif) ? TIFFReadTile(tif, buffer.data(), 0, 0, 0, 0) >= 0
                                     : TIFFReadScanline(tif, buffer.data(), 0, 0) == 1;
  if (read && buffer.size() >= count) out.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
  TIFFClose(tif);
  return out;
}

// CIE XYZ whose white is equal energy, in linear Rec.709 with D65 white:
// the white brought to D65 by the Bradford transform, then the Rec.709 matrix.
test::Matrix3 equalEnergyXyzToRec709() {
  const test::Matrix3 bradford = {{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
  const std::array<double, 3> d65 = {0.3127 / 0.329, 1.0, (1.0 - 0.3127 - 0.329) / 0.329};
  const auto times = [](const test::Matrix3& a, const test::Matrix3& b) {
    test::Matrix3 m{};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
    }
    return m;
  };
  // Cone responses scaled from those of XYZ (1, 1, 1) to those of D65.
  test::Matrix3 scale{};
  for (int r = 0; r < 3; ++r) {
    scale[r][r] = (bradford[r][0] * d65[0] + bradford[r][1] * d65[1] + bradford[r][2] * d65[2]) /
                  (bradford[r][0] + bradford[r][1] + bradford[r][2]);
  }
  const cmsCIExyYTRIPLE rec709{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  return times(test::inverse3(test::rgbToXyzMatrix(rec709)), times(test::inverse3(bradford), times(scale, bradford)));
}

std::array<double, 3> times(const test::Matrix3& m, const std::array<double, 3>& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// LogLuv's XYZ has equal-energy white: a page of XYZ 0.18 (1, 1, 1) is the
// sRGB grey of 0.18, neutral, in strips and in tiles.
TEST_F(TiffReader, LogLuvEqualEnergyGreyIsNeutral) {
  struct Case {
    const char* name;
    std::uint16_t compression;
    int tileSize;
    double codes;  // the encoding's precision in 8-bit sRGB codes
  };
  const Case cases[] = {{"logLuv", COMPRESSION_SGILOG, 0, 2.0},
                        {"logLuv24", COMPRESSION_SGILOG24, 0, 3.0},
                        {"logLuv tiled", COMPRESSION_SGILOG, 16, 2.0}};
  const std::vector<float> grey = {0.18f, 0.18f, 0.18f, 0.18f, 0.18f, 0.18f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path = dir.file("grey.tif");
    ASSERT_TRUE(test::writeLogLuvTiff(path, PHOTOMETRIC_LOGLUV, c.compression, 1, grey, c.tileSize));
    const auto image = decodeTiffFileToLinear(path, error, nullptr, 1);
    ASSERT_TRUE(image) << error;
    for (int x = 0; x < image->width; ++x) {
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(test::srgbCode(image->pixels[static_cast<std::size_t>(x) * 4 + k]), test::srgbCode(0.18f),
                    c.codes)
            << x << "/" << k;
      }
    }
  }
}

// LogL and LogLuv pages are read as the linear light they store: Y as grey,
// XYZ with its equal-energy white brought to D65, values above 1 kept. Known
// colours land near their RGB; every pixel lands on libtiff's own float
// decode.
TEST_F(TiffReader, LogLuvPagesReadAsLinearLight) {
  struct Case {
    const char* name;
    std::uint16_t photometric;
    std::uint16_t compression;
    int tileSize;
    std::vector<float> values;
    std::vector<std::array<float, 3>> expected;  // per pixel, within `about` of the encoding's precision
    float about = 0.02f;
  };
  const test::Matrix3 toRec709 = equalEnergyXyzToRec709();
  const std::array<double, 3> red = times(test::inverse3(toRec709), {1, 0, 0});
  const std::vector<float> xyz = {1.0f, 1.0f, 1.0f,  // white
                                  static_cast<float>(red[0]), static_cast<float>(red[1]), static_cast<float>(red[2]),
                                  0.18f, 0.18f, 0.18f, 4.0f, 4.0f, 4.0f};
  const std::vector<std::array<float, 3>> rgb = {{1, 1, 1}, {1, 0, 0}, {0.18f, 0.18f, 0.18f}, {4, 4, 4}};
  const std::vector<Case> cases = {
      {"logL", PHOTOMETRIC_LOGL, COMPRESSION_SGILOG, 0, {0.18f, 1.0f, 0.0f, 4.0f},
       {{0.18f, 0.18f, 0.18f}, {1, 1, 1}, {0, 0, 0}, {4, 4, 4}}},
      {"logLuv", PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG, 0, xyz, rgb},
      {"logLuv24", PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG24, 0, xyz, rgb, 0.05f},
      {"logLuv tiled", PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG, 16, xyz, rgb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path = dir.file("log.tif");
    ASSERT_TRUE(test::writeLogLuvTiff(path, c.photometric, c.compression, 1, c.values, c.tileSize));
    const std::vector<float> stored = logLuvFloats(path, c.values.size());
    ASSERT_EQ(stored.size(), c.values.size());
    const auto image = decodeTiffFileToLinear(path, error, nullptr, 1);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->width, static_cast<int>(c.expected.size()));
    for (std::size_t x = 0; x < c.expected.size(); ++x) {
      SCOPED_TRACE(x);
      const float* p = image->pixels.data() + x * 4;
      std::array<double, 3> reference{};
      if (c.photometric == PHOTOMETRIC_LOGL) {
        reference.fill(stored[x]);
      } else {
        reference = times(toRec709, {stored[x * 3], stored[x * 3 + 1], stored[x * 3 + 2]});
      }
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(p[k], reference[k], 1e-5 * std::max(1.0, std::fabs(reference[k])));
        EXPECT_NEAR(p[k], c.expected[x][k], c.about * std::max(1.0f, c.expected[x][k]));
      }
      EXPECT_EQ(p[3], 1.0f);
    }
  }
}

int keepFirstMessage(void* user, const char* format, va_list args) {
  auto& out = *static_cast<std::string*>(user);
  if (!out.empty()) return 1;
  char buffer[1024];
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  out = std::string(buffer).substr(0, std::string(buffer).find(','));
  return 1;
}

// libtiff's first error on decoding one strip or tile of the page, or the
// first warning libjpeg gives through it, without its module and up to a
// comma (the sizes after it depend on how much was asked for at once): what
// it makes of damaged data.
std::string libtiffChunkError(const std::string& path, std::uint32_t chunk) {
  std::string text;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  auto collect = [](TIFF*, void* user, const char*, const char* format, va_list args) {
    return keepFirstMessage(user, format, args);
  };
  auto collectJpegWarning = [](TIFF*, void* user, const char* module, const char* format, va_list args) {
    return module != nullptr && std::string(module) == "JPEGLib" ? keepFirstMessage(user, format, args) : 1;
  };
  TIFFOpenOptionsSetErrorHandlerExtR(options, collect, &text);
  TIFFOpenOptionsSetWarningHandlerExtR(options, collectJpegWarning, &text);
  TIFF* tif = TIFFOpenExt(path.c_str(), "r", options);
  TIFFOpenOptionsFree(options);
  if (tif == nullptr) return text;
  if (TIFFIsTiled(tif)) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(TIFFTileSize(tif)));
    TIFFReadEncodedTile(tif, chunk, buffer.data(), static_cast<tmsize_t>(buffer.size()));
  } else {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(TIFFStripSize(tif)));
    TIFFReadEncodedStrip(tif, chunk, buffer.data(), static_cast<tmsize_t>(buffer.size()));
  }
  TIFFClose(tif);
  return text;
}

// The one line a damaged page is refused with: the read failure, the path,
// then in parentheses what libtiff said of it, `reason` among it.
void expectReadFailure(const std::string& error, const std::string& path, const std::string& reason) {
  EXPECT_EQ(error.rfind("Failed to read TIFF: " + path + " (", 0), 0u) << error;
  EXPECT_NE(error.find(reason), std::string::npos) << error;
  EXPECT_TRUE(!error.empty() && error.back() == ')') << error;
  EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << error;
}

// A strip or tile that cannot be decoded is a failure on either road, with
// libtiff's reason on the one line, however far the page came before it: in
// ordinary codecs and layouts, in tiles, and with data that ends before the
// picture. JPEG data that ends early or holds codes no table has is one too,
// although libjpeg only warns and fills the rest with grey. The same pages
// intact decode.
TEST_F(TiffReader, UndecodableStripsAndTilesAreRefused) {
  enum class Damage { Junk, ShortLastStrip, HalfLastStrip, EarlyEnd, BadHuffmanCode };
  struct Case {
    const char* name;
    test::CodedTiffPage page;
    Damage damage = Damage::Junk;
    // The reader's own reason, where it refuses the page before libtiff reads it.
    const char* reason = nullptr;
  };
  constexpr std::uint16_t kYcbcr = PHOTOMETRIC_YCBCR;
  constexpr std::uint16_t kJpeg = COMPRESSION_JPEG;
  const std::vector<Case> cases = {
      {"palette lzw", {.photometric = PHOTOMETRIC_PALETTE, .samplesPerPixel = 1}},
      {"rgb lzw", {}},
      {"rgb lzw in bands", {.height = 320, .rowsPerStrip = 32}},
      {"ycbcr jpeg", {.photometric = kYcbcr, .compression = kJpeg}},
      {"rgb jpeg", {.compression = kJpeg}},
      {"grey lzw", {.photometric = PHOTOMETRIC_MINISBLACK, .samplesPerPixel = 1}},
      {"rgb lzw tiled", {.tileSize = 16}},
      {"palette lzw tiled", {.photometric = PHOTOMETRIC_PALETTE, .samplesPerPixel = 1, .tileSize = 16}},
      {"grey lzw short", {.photometric = PHOTOMETRIC_MINISBLACK, .samplesPerPixel = 1}, Damage::ShortLastStrip},
      {"palette lzw short", {.photometric = PHOTOMETRIC_PALETTE, .samplesPerPixel = 1}, Damage::ShortLastStrip},
      {"rgb uncompressed short", {.compression = COMPRESSION_NONE}, Damage::ShortLastStrip,
       "strip 3 holds 40 bytes, its rows need 1536"},
      {"rgb jpeg ends early", {.compression = kJpeg}, Damage::EarlyEnd},
      {"rgb jpeg in bands ends early", {.compression = kJpeg, .height = 320, .rowsPerStrip = 32}, Damage::EarlyEnd},
      {"rgb jpeg tiled ends early", {.compression = kJpeg, .tileSize = 16}, Damage::EarlyEnd},
      {"ycbcr jpeg ends early", {.photometric = kYcbcr, .compression = kJpeg}, Damage::EarlyEnd},
      {"ycbcr jpeg tiled ends early", {.photometric = kYcbcr, .compression = kJpeg, .tileSize = 16}, Damage::EarlyEnd},
      {"rgb jpeg half", {.compression = kJpeg}, Damage::HalfLastStrip},
      {"ycbcr jpeg half", {.photometric = kYcbcr, .compression = kJpeg}, Damage::HalfLastStrip},
      {"rgb jpeg bad code", {.compression = kJpeg}, Damage::BadHuffmanCode},
      {"rgb jpeg tiled bad code", {.compression = kJpeg, .tileSize = 16}, Damage::BadHuffmanCode},
      {"ycbcr jpeg bad code", {.photometric = kYcbcr, .compression = kJpeg}, Damage::BadHuffmanCode},
      {"ycbcr jpeg tiled bad code", {.photometric = kYcbcr, .compression = kJpeg, .tileSize = 16},
       Damage::BadHuffmanCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string intact = dir.file("intact.tif");
    ASSERT_TRUE(test::writeCodedTiff(intact, c.page));
    ASSERT_TRUE(decodeTiffFileToLinear(intact, error, nullptr, 1)) << error;
    path = dir.file("damaged.tif");
    // Late in the page when it is read in bands of rows.
    std::uint32_t chunk = c.page.height > 256 ? 9 : 1;
    if (c.damage == Damage::ShortLastStrip || c.damage == Damage::HalfLastStrip) {
      chunk = test::lastTiffStrip(c.page);
      const std::uint64_t kept =
          c.damage == Damage::ShortLastStrip ? 40 : test::tiffChunkPlace(intact, chunk).second / 2;
      ASSERT_TRUE(test::writeTiffWithShortLastStrip(intact, path, c.page, kept));
    } else {
      std::filesystem::copy_file(intact, path, std::filesystem::copy_options::overwrite_existing);
      // An end-of-image marker amid the entropy data, or stuffed FF bytes
      // there: a run of one bits, which no Huffman table codes.
      const std::vector<std::uint8_t> bytes = c.damage == Damage::EarlyEnd
                                                  ? std::vector<std::uint8_t>{0xFF, 0xD9}
                                                  : std::vector<std::uint8_t>{0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0};
      ASSERT_TRUE(c.damage == Damage::Junk ? test::overwriteTiffChunk(path, chunk)
                                           : test::overwriteTiffChunkMiddle(path, chunk, bytes));
    }
    const std::string reason = c.reason != nullptr ? c.reason : libtiffChunkError(path, chunk);
    ASSERT_FALSE(reason.empty());
    EXPECT_FALSE(decodeTiffFileToLinear(path, error, nullptr, 1));
    expectReadFailure(error, path, reason);
  }
}

// One JPEG stream of a strip or tile and the page's tables, as libjpeg reads
// them one after the other: the tables' segments after the chunk's
// start-of-image marker.
Bytes withJpegTables(const Bytes& chunk, const Bytes& tables) {
  if (tables.size() < 4 || chunk.size() < 2) return chunk;
  const bool endMarker = tables[tables.size() - 2] == 0xFF && tables.back() == 0xD9;
  Bytes stream(chunk.begin(), chunk.begin() + 2);
  stream.insert(stream.end(), tables.begin() + 2, tables.end() - (endMarker ? 2 : 0));
  stream.insert(stream.end(), chunk.begin() + 2, chunk.end());
  return stream;
}

// A Huffman code no table has, in a JPEG strip or tile of any layout, is
// refused with libjpeg's reason on either road: libtiff's JPEG codec hands
// libjpeg-turbo each strip or tile whole, and with that much data in its
// buffer it decodes such a code as a zero without a word. Each damaged copy
// (eight bytes of one chunk's entropy data overwritten by stuffed FF bytes, at
// eight places from its start to some kilobytes before its end) is one that
// libjpeg warns about when handed the chunk, after the page's tables, one
// byte at a time. The intact pages decode.
TEST_F(TiffReader, BadHuffmanCodesInJpegChunksAreRefused) {
  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  struct Layout {
    const char* name;
    test::CodedTiffPage page;
    std::uint32_t chunk;  // the one damaged
    // When set, the page's height is edited to this after it is written: its
    // last strip's frame stays a whole strip tall, which libtiff decodes with
    // a warning.
    std::uint32_t shorterPage = 0;
  };
  constexpr std::uint16_t kJpeg = COMPRESSION_JPEG;
  constexpr std::uint16_t kYcbcr = PHOTOMETRIC_YCBCR;
  constexpr std::uint16_t kGrey = PHOTOMETRIC_MINISBLACK;
  constexpr std::uint16_t kCmyk = PHOTOMETRIC_SEPARATED;
  constexpr std::uint16_t kPlanes = PLANARCONFIG_SEPARATE;
  const Bytes cmyk = test::pressCmykProfile();
  const Bytes adobe = test::adobeRgbProfile();
  const auto page = [](std::uint16_t photometric, std::uint16_t samples, int tileSize = 0) {
    return test::CodedTiffPage{.photometric = photometric, .samplesPerPixel = samples, .compression = kJpeg,
                               .width = 384, .height = 256, .rowsPerStrip = 128, .tileSize = tileSize, .noisy = true};
  };
  const auto with = [](test::CodedTiffPage p, const std::function<void(test::CodedTiffPage&)>& change) {
    change(p);
    return p;
  };
  const std::vector<Layout> layouts = {
      {"rgb strips", page(PHOTOMETRIC_RGB, 3), 1},
      {"rgb tiles", page(PHOTOMETRIC_RGB, 3, 192), 1},
      {"rgb tiles taller than the page", with(page(PHOTOMETRIC_RGB, 3, 128), [](auto& p) { p.height = 100; }), 1},
      {"ycbcr 4:2:0 strips", page(kYcbcr, 3), 1},
      {"ycbcr 4:2:0 tiles", page(kYcbcr, 3, 192), 1},
      {"ycbcr 4:2:2 strips", with(page(kYcbcr, 3), [](auto& p) { p.ycbcrSubsampling = {2, 1}; }), 1},
      {"ycbcr 4:4:4 tiles", with(page(kYcbcr, 3, 192), [](auto& p) { p.ycbcrSubsampling = {1, 1}; }), 1},
      {"grey strips", page(kGrey, 1), 1},
      {"grey tiles", page(kGrey, 1, 192), 1},
      {"cmyk strips", with(page(kCmyk, 4), [&](auto& p) { p.icc = cmyk; }), 1},
      {"cmyk tiles", with(page(kCmyk, 4, 192), [&](auto& p) { p.icc = cmyk; }), 1},
      {"cmyk planes", with(page(kCmyk, 4), [&](auto& p) { p.icc = cmyk; p.planarConfig = kPlanes; }), 3},
      {"rgb planes", with(page(PHOTOMETRIC_RGB, 3), [](auto& p) { p.planarConfig = kPlanes; }), 3},
      {"rgb planes with a profile",
       with(page(PHOTOMETRIC_RGB, 3), [&](auto& p) { p.icc = adobe; p.planarConfig = kPlanes; }), 5},
      {"rgb tiled planes", with(page(PHOTOMETRIC_RGB, 3, 192), [](auto& p) { p.planarConfig = kPlanes; }), 5},
      {"rgb strips, the last frame a whole strip", page(PHOTOMETRIC_RGB, 3), 1, 200},
      {"ycbcr 4:2:0 strips, the last frame a whole strip", page(kYcbcr, 3), 1, 200},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::string intact = dir.file("intact.tif");
    ASSERT_TRUE(test::writeCodedTiff(intact, layout.page));
    if (layout.shorterPage > 0) {
      ASSERT_TRUE(test::setTiffEntry(intact, TIFFTAG_IMAGELENGTH, layout.shorterPage));
    }
    ASSERT_TRUE(decodeTiffFileToLinear(intact, error, nullptr, 1)) << error;
    const Bytes file = test::tiffFileBytes(intact);
    const Bytes tables = test::tiffJpegTables(intact);
    const std::uint64_t offset = test::tiffChunkPlace(intact, layout.chunk).first;
    const Bytes chunk = test::tiffChunkBytes(intact, layout.chunk);
    const auto scan = test::firstScanData(chunk);
    ASSERT_TRUE(scan);
    constexpr std::size_t kMargin = 4096;
    ASSERT_GT(scan->second - scan->first, 2 * kMargin);
    int damagedCopies = 0;
    for (int k = 0; k < 8; ++k) {
      const std::size_t at = scan->first + (scan->second - scan->first - kMargin) * static_cast<std::size_t>(k) / 8;
      SCOPED_TRACE("at " + std::to_string(at));
      const auto warnings = test::libjpegWarningsByteByByte(withJpegTables(test::withoutHuffmanCodes(chunk, at), tables));
      ASSERT_TRUE(warnings);
      if (std::find(warnings->begin(), warnings->end(), JWRN_HUFF_BAD_CODE) == warnings->end()) continue;
      ++damagedCopies;
      path = dir.file("damaged.tif");
      ASSERT_TRUE(test::putTiffFileBytes(path, test::withoutHuffmanCodes(file, offset + at)));
      // On this thread, and with the chunks spread over a context's ranges.
      for (runtime::EvalContext* context : std::array<runtime::EvalContext*, 2>{nullptr, &ctx}) {
        EXPECT_FALSE(decodeTiffFileToLinear(path, error, context, 1));
        expectReadFailure(error, path, "JPEGLib: Corrupt JPEG data: bad Huffman code");
      }
    }
    // 32 one-bits leave no room for a code at most places.
    EXPECT_GE(damagedCopies, 6);
  }
}

// libjpeg's warnings about data that still decodes as it was meant to, here
// bytes between two markers of a strip, leave the picture as it is on either
// road; so do its warnings about the JPEG tables, a tag libtiff reads with
// the first strip.
TEST_F(TiffReader, HarmlessJpegWarningsLeaveThePicture) {
  const auto bytesBeforeStartOfScan = [](std::vector<std::uint8_t>& raw) {
    constexpr std::array<std::uint8_t, 2> kStartOfScan = {0xFF, 0xDA};
    raw.insert(std::search(raw.begin(), raw.end(), kStartOfScan.begin(), kStartOfScan.end()), {1, 2, 3});
  };
  const auto withoutEndOfImage = [](std::vector<std::uint8_t>& tables) { tables.resize(tables.size() - 2); };
  const std::vector<std::pair<const char*, test::TiffStripEdit>> edits = {
      {"bytes before a marker", {.strip = 1, .bytes = bytesBeforeStartOfScan}},
      {"tables without their end", {.jpegTables = withoutEndOfImage}},
  };
  for (const auto& [name, edit] : edits) {
    for (const std::uint16_t photometric : {PHOTOMETRIC_RGB, PHOTOMETRIC_YCBCR}) {
      SCOPED_TRACE(std::string(name) + (photometric == PHOTOMETRIC_RGB ? ", rgb" : ", ycbcr"));
      const test::CodedTiffPage page{.photometric = photometric, .compression = COMPRESSION_JPEG};
      const std::string intact = dir.file("intact.tif");
      ASSERT_TRUE(test::writeCodedTiff(intact, page));
      path = dir.file("edited.tif");
      ASSERT_TRUE(test::writeTiffWithEditedStrip(intact, path, page, edit));
      // libjpeg does warn.
      ASSERT_FALSE(libtiffChunkError(path, 1).empty());
      const auto expected = decodeTiffFileToLinear(intact, error, nullptr, 1);
      ASSERT_TRUE(expected) << error;
      const auto image = decodeTiffFileToLinear(path, error, nullptr, 1);
      ASSERT_TRUE(image) << error;
      EXPECT_EQ(image->pixels, expected->pixels);
    }
  }
}

// A page whose strip or tile layout libtiff could not take from the file as
// written (it says it ignored or estimated their offsets or byte counts, and
// makes up a layout of its own), or whose uncompressed strips or tiles hold
// fewer bytes than their rows need, is refused with one line before its
// pixels are allocated (a palette page of 3 KB would have taken a gigabyte
// for its million rows).
TEST_F(TiffReader, StripsLibtiffHadToGuessAreRefused) {
  struct Case {
    const char* name;
    test::CodedTiffPage page;
    std::uint16_t tag;
    std::uint32_t value;
    std::string reason;
  };
  constexpr std::uint16_t kNone = COMPRESSION_NONE;
  constexpr std::uint16_t kPlanes = PLANARCONFIG_SEPARATE;
  const test::CodedTiffPage palette{.photometric = PHOTOMETRIC_PALETTE, .samplesPerPixel = 1, .compression = kNone,
                                    .width = 53, .height = 37, .rowsPerStrip = 37};
  const test::CodedTiffPage planes{.compression = kNone, .width = 40, .height = 30, .rowsPerStrip = 30,
                                   .planarConfig = kPlanes};
  const std::string offsetsIgnored = "TIFFFetchStripThing: Incorrect count for \"StripOffsets\"; tag ignored";
  const std::vector<Case> cases = {
      {"palette of a million rows", palette, TIFFTAG_IMAGELENGTH, 1000000, offsetsIgnored},
      {"palette of a million rows in its one strip",
       {.photometric = PHOTOMETRIC_PALETTE, .samplesPerPixel = 1, .compression = kNone, .width = 53, .height = 37,
        .rowsPerStrip = 1000000},
       TIFFTAG_IMAGELENGTH, 1000000,
       "TIFFReadDirectory: Bogus \"StripByteCounts\" field, ignoring and calculating from imagelength"},
      {"CIELab of a million rows",
       {.photometric = PHOTOMETRIC_CIELAB, .compression = kNone, .width = 53, .height = 37, .rowsPerStrip = 37},
       TIFFTAG_IMAGELENGTH, 1000000, offsetsIgnored},
      {"planes 74 rows taller than their strips", planes, TIFFTAG_IMAGELENGTH, 30 + 74, offsetsIgnored},
      {"planes with fewer rows per strip", planes, TIFFTAG_ROWSPERSTRIP, 10, offsetsIgnored},
      {"tiles of another width", {.compression = kNone, .width = 64, .height = 64, .tileSize = 32}, TIFFTAG_TILEWIDTH,
       16, "TIFFFetchStripThing: Incorrect count for \"TileOffsets\"; tag ignored"},
      {"a byte count libtiff estimates", palette, TIFFTAG_STRIPBYTECOUNTS, 0,
       "TIFFReadDirectory: Bogus \"StripByteCounts\" field, ignoring and calculating from imagelength"},
      {"more rows per strip than the strips hold", {.compression = kNone, .width = 40, .height = 32, .rowsPerStrip = 8},
       TIFFTAG_ROWSPERSTRIP, 16, "strip 0 holds 960 bytes, its rows need 1920"},
      {"planes with more rows per strip than their strips hold",
       {.compression = kNone, .width = 40, .height = 32, .rowsPerStrip = 8, .planarConfig = kPlanes},
       TIFFTAG_ROWSPERSTRIP, 16, "strip 0 holds 320 bytes, its rows need 640"},
      {"a tile of fewer bytes than the tile", {.compression = kNone, .width = 16, .height = 16, .tileSize = 16},
       TIFFTAG_TILEBYTECOUNTS, 700, "tile 0 holds 700 bytes, it needs 768"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path = dir.file("edited.tif");
    ASSERT_TRUE(test::writeCodedTiff(path, c.page));
    ASSERT_TRUE(decodeTiffFileToLinear(path, error, nullptr, 1)) << error;
    ASSERT_TRUE(test::setTiffEntry(path, c.tag, c.value));
    EXPECT_FALSE(decodeTiffFileToLinear(path, error, nullptr, 1));
    expectReadFailure(error, path, c.reason);
  }
  core::setMessageLocale(core::MessageLocale::German);
  EXPECT_FALSE(decodeTiffFileToLinear(path, error, nullptr, 1));
  EXPECT_EQ(error, "TIFF konnte nicht gelesen werden: " + path + " (Kachel 0 enthält 700 Bytes, sie braucht 768)");
}

// A file that ends inside the value of a tag, here a palette's colour map and
// an Adobe RGB page's profile (read as grey indices and as sRGB otherwise),
// is refused with one line naming the tag as libtiff does.
TEST_F(TiffReader, TagsLostToACutFileAreRefused) {
  struct Case {
    const char* name;
    test::CodedTiffPage page;
    std::uint16_t tag;
    const char* libtiffName;
  };
  const std::vector<Case> cases = {
      {"palette in LZW",
       {.photometric = PHOTOMETRIC_PALETTE, .samplesPerPixel = 1, .width = 53, .height = 37, .rowsPerStrip = 37},
       TIFFTAG_COLORMAP, "ColorMap"},
      {"Adobe RGB", {.compression = COMPRESSION_NONE, .icc = test::adobeRgbProfile()}, TIFFTAG_ICCPROFILE,
       "ICC Profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path = dir.file("cut.tif");
    ASSERT_TRUE(test::writeCodedTiff(path, c.page));
    ASSERT_TRUE(decodeTiffFileToLinear(path, error, nullptr, 1)) << error;
    const auto [offset, size] = test::tiffTagValuePlace(path, c.tag);
    ASSERT_GT(size, 8u);
    ASSERT_TRUE(test::cutTiffFile(path, offset + size / 2));
    EXPECT_FALSE(decodeTiffFileToLinear(path, error, nullptr, 1));
    expectReadFailure(error, path, std::string("IO error during reading of \"") + c.libtiffName + "\"; tag ignored");
  }
}

// The page's samples as libtiff reads them, interleaved, on the 16-bit scale:
// from its strips or tiles, plane by plane where the planes are separate, or
// with `asRgba` the codes libtiff's RGBA interface makes of them.
std::vector<std::uint16_t> libtiffSamples(const std::string& path, bool asRgba = false) {
  TIFF* tif = test::openTiffQuietly(path);
  EXPECT_NE(tif, nullptr);
  if (tif == nullptr) return {};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bits = 8;
  std::uint16_t spp = 1;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  const std::size_t w = width;
  std::vector<std::uint16_t> samples;
  if (asRgba) {
    std::vector<std::uint32_t> raster(w * height);
    EXPECT_EQ(TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 1), 1);
    for (const std::uint32_t p : raster) {
      for (const std::uint32_t code : {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)}) {
        samples.push_back(static_cast<std::uint16_t>(code * 257));
      }
    }
    TIFFClose(tif);
    return samples;
  }
  const std::size_t planes = planar == PLANARCONFIG_SEPARATE ? spp : 1;
  const std::size_t perPlane = spp / planes;
  samples.resize(w * height * spp);
  const auto put = [&](const std::uint8_t* from, std::size_t count, std::size_t x, std::size_t y, std::size_t plane) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint16_t v = bits == 16 ? reinterpret_cast<const std::uint16_t*>(from)[i]
                                         : static_cast<std::uint16_t>(from[i] * 257);
      samples[(y * w + x + i / perPlane) * spp + plane + i % perPlane] = v;
    }
  };
  if (TIFFIsTiled(tif)) {
    std::uint32_t tw = 0;
    std::uint32_t th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize(tif)));
    const std::size_t tileRow = tile.size() / th;
    for (std::size_t s = 0; s < planes; ++s) {
      for (std::uint32_t ty = 0; ty < height; ty += th) {
        for (std::uint32_t tx = 0; tx < width; tx += tw) {
          EXPECT_GE(TIFFReadTile(tif, tile.data(), tx, ty, 0, static_cast<std::uint16_t>(s)), 0);
          for (std::uint32_t r = 0; r < th && ty + r < height; ++r) {
            put(tile.data() + r * tileRow, std::min<std::size_t>(tw, width - tx) * perPlane, tx, ty + r, s);
          }
        }
      }
    }
  } else {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize(tif)));
    for (std::size_t s = 0; s < planes; ++s) {
      for (std::uint32_t y = 0; y < height; ++y) {
        EXPECT_EQ(TIFFReadScanline(tif, row.data(), y, static_cast<std::uint16_t>(s)), 1);
        put(row.data(), w * perPlane, 0, y, s);
      }
    }
  }
  TIFFClose(tif);
  return samples;
}

// Every pixel within one 8-bit code of `expected` (one entry per pixel, the
// codes Little CMS gives, clipped to [0, 255]), opaque.
void expectCodesOfLittleCms(const DecodedImage& image, const std::vector<std::array<double, 3>>& expected) {
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(image.width) * image.height);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      ASSERT_NEAR(std::clamp(test::srgbCode(image.pixels[i * 4 + c]), 0.0, 255.0), expected[i][c], 1.0)
          << "pixel " << i % image.width << "," << i / image.width << " channel " << c;
    }
    ASSERT_EQ(image.pixels[i * 4 + 3], 1.0f);
  }
}

// A page's embedded RGB profile converts it whatever its layout: in planes
// (at full precision, as its samples together are), in tiles, as YCbCr JPEG
// data and as a palette (their colours the codes libtiff's RGBA interface
// gives). Each pixel lies within one code of Little CMS on the same codes.
TEST_F(TiffReader, EmbeddedProfilesOnEveryRoad) {
  const Bytes adobe = test::adobeRgbProfile();
  constexpr std::uint16_t kPlanes = PLANARCONFIG_SEPARATE;
  constexpr std::uint16_t kNone = COMPRESSION_NONE;
  struct Case {
    const char* name;
    test::CodedTiffPage page;
    bool asRgba = false;  // the colours are what libtiff's RGBA interface makes of the samples
  };
  const std::vector<Case> cases = {
      {"together in strips", {.compression = kNone, .width = 40, .height = 24}},
      {"planes in strips", {.compression = kNone, .width = 40, .height = 24, .planarConfig = kPlanes}},
      {"LZW planes in bands", {.width = 40, .height = 300, .rowsPerStrip = 7, .planarConfig = kPlanes}},
      {"planes in tiles", {.compression = kNone, .width = 40, .height = 24, .tileSize = 16, .planarConfig = kPlanes}},
      {"16-bit planes", {.compression = kNone, .width = 40, .height = 24, .bitsPerSample = 16, .planarConfig = kPlanes}},
      {"16-bit planes in tiles",
       {.width = 40, .height = 24, .tileSize = 16, .bitsPerSample = 16, .planarConfig = kPlanes}},
      {"YCbCr JPEG", {.photometric = PHOTOMETRIC_YCBCR, .compression = COMPRESSION_JPEG, .width = 48, .height = 32},
       true},
      {"YCbCr JPEG in tiles",
       {.photometric = PHOTOMETRIC_YCBCR, .compression = COMPRESSION_JPEG, .width = 48, .height = 32, .tileSize = 16},
       true},
      {"palette", {.photometric = PHOTOMETRIC_PALETTE, .samplesPerPixel = 1, .width = 40, .height = 24}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::CodedTiffPage page = c.page;
    page.icc = adobe;
    path = dir.file("adobe.tif");
    ASSERT_TRUE(test::writeCodedTiff(path, page));
    const auto image = decodeTiffFileToLinear(path, error, nullptr, 1);
    ASSERT_TRUE(image) << error;
    expectCodesOfLittleCms(*image, test::lcmsToSrgb(adobe, TYPE_RGB_FLT, libtiffSamples(path, c.asRgba),
                                                    INTENT_RELATIVE_COLORIMETRIC, 0));
  }
}

// A CMYK page follows the plain CMYK rules in planes as with its samples
// together: through its embedded profile, refused without one.
TEST_F(TiffReader, CmykPlanesFollowThePlainCmykRules) {
  const Bytes press = test::pressCmykProfile();
  for (const std::uint16_t bits : {8, 16}) {
    for (const int tileSize : {0, 16}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, tiles of " + std::to_string(tileSize));
      test::CodedTiffPage page{.photometric = PHOTOMETRIC_SEPARATED, .samplesPerPixel = 4, .width = 40, .height = 24,
                               .tileSize = tileSize, .bitsPerSample = bits, .planarConfig = PLANARCONFIG_SEPARATE,
                               .icc = press};
      path = dir.file("cmyk.tif");
      ASSERT_TRUE(test::writeCodedTiff(path, page));
      const auto image = decodeTiffFileToLinear(path, error, nullptr, 1);
      ASSERT_TRUE(image) << error;
      expectCodesOfLittleCms(*image, test::lcmsToSrgb(press, TYPE_CMYK_FLT, libtiffSamples(path), INTENT_PERCEPTUAL,
                                                      cmsFLAGS_BLACKPOINTCOMPENSATION));
      page.icc.clear();
      ASSERT_TRUE(test::writeCodedTiff(path, page));
      EXPECT_FALSE(decodeTiffFileToLinear(path, error, nullptr, 1));
      EXPECT_EQ(error,
                "CMYK TIFF without an embedded ICC profile cannot be interpreted. The channel values have no defined "
                "meaning without a profile: " +
                    path);
    }
  }
}

// JPEG tables whose second half is zeros (libjpeg reads them to a premature
// end, and every pixel comes out otherwise) and JPEG tiles whose data is
// narrower than the page's tile width (libtiff warns and leaves the rest of
// each tile as it was) are refused with one line.
TEST_F(TiffReader, JpegTablesAndTilesThatDoNotFitTheirDataAreRefused) {
  const auto zeroSecondHalf = [](std::vector<std::uint8_t>& tables) {
    std::fill(tables.begin() + static_cast<std::ptrdiff_t>(tables.size() / 2), tables.end(), 0);
  };
  for (const std::uint16_t photometric : {PHOTOMETRIC_RGB, PHOTOMETRIC_YCBCR}) {
    SCOPED_TRACE(photometric == PHOTOMETRIC_RGB ? "rgb" : "ycbcr");
    const test::CodedTiffPage strips{.photometric = photometric, .compression = COMPRESSION_JPEG};
    const std::string intact = dir.file("intact.tif");
    ASSERT_TRUE(test::writeCodedTiff(intact, strips));
    path = dir.file("tables.tif");
    ASSERT_TRUE(test::writeTiffWithEditedStrip(intact, path, strips, {.jpegTables = zeroSecondHalf}));
    EXPECT_FALSE(decodeTiffFileToLinear(path, error, nullptr, 1));
    expectReadFailure(error, path, "JPEGLib: Premature end of JPEG file");

    path = dir.file("tiles.tif");
    ASSERT_TRUE(test::writeCodedTiff(
        path, {.photometric = photometric, .compression = COMPRESSION_JPEG, .width = 64, .height = 64, .tileSize = 32}));
    ASSERT_TRUE(decodeTiffFileToLinear(path, error, nullptr, 1)) << error;
    ASSERT_TRUE(test::setTiffEntry(path, TIFFTAG_TILEWIDTH, 48));
    EXPECT_FALSE(decodeTiffFileToLinear(path, error, nullptr, 1));
    expectReadFailure(error, path, "JPEGPreDecode: Improper JPEG strip/tile size, expected 48x32, got 32x32");
  }
}

// Codec data that libtiff decodes otherwise than it was written, saying so
// only in a warning (PackBits runs it cuts short to stay in the row, CCITT
// lines of the wrong length) or in an error after which the read still
// succeeds (a CCITT code word no table holds), is refused with one line.
TEST_F(TiffReader, CodecDataThatDidNotDecodeAsWrittenIsRefused) {
  struct Case {
    const char* name;
    test::CodedTiffPage page;
    bool shiftOffset;  // the second strip's offset moved by 5 bytes instead of its bytes overwritten
    const char* reason;
  };
  const auto fax = [](std::uint16_t compression) {
    return test::CodedTiffPage{.photometric = PHOTOMETRIC_MINISWHITE, .samplesPerPixel = 1, .compression = compression,
                               .width = 64, .height = 64, .bitsPerSample = 1};
  };
  const test::CodedTiffPage packBits{.compression = COMPRESSION_PACKBITS, .width = 64};
  const std::vector<Case> cases = {
      {"PackBits with junk", packBits, false, "PackBitsDecode: Discarding "},
      {"PackBits from a shifted offset", packBits, true, "PackBitsDecode: Discarding "},
      {"CCITT run lengths with junk", fax(COMPRESSION_CCITTRLE), false, "Fax3DecodeRLE: Line length mismatch at line"},
      {"CCITT group 4 with junk", fax(COMPRESSION_CCITTFAX4), false, "Fax4Decode: Line length mismatch at line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path = dir.file("coded.tif");
    ASSERT_TRUE(test::writeCodedTiff(path, c.page));
    ASSERT_TRUE(decodeTiffFileToLinear(path, error, nullptr, 1)) << error;
    ASSERT_TRUE(c.shiftOffset ? test::addToTiffEntryValue(path, TIFFTAG_STRIPOFFSETS, 1, 5)
                              : test::overwriteTiffChunk(path, 1));
    EXPECT_FALSE(decodeTiffFileToLinear(path, error, nullptr, 1));
    expectReadFailure(error, path, c.reason);
  }
}

// Uncompressed pages in tiles of 16 × 16 decode exactly as in strips: those
// of palettes, of 1, 2 and 4 bits and in separate planes among them, whose
// tiles hold fewer bytes than libtiff's read buffer.
TEST_F(TiffReader, SixteenPixelTilesDecodeAsTheirStrips) {
  struct Case {
    const char* name;
    test::CodedTiffPage page;
  };
  constexpr std::uint16_t kNone = COMPRESSION_NONE;
  const auto grey = [&](std::uint16_t bits) {
    return test::CodedTiffPage{.photometric = PHOTOMETRIC_MINISBLACK, .samplesPerPixel = 1, .compression = kNone,
                               .width = 40, .height = 36, .bitsPerSample = bits};
  };
  const std::vector<Case> cases = {
      {"palette", {.photometric = PHOTOMETRIC_PALETTE, .samplesPerPixel = 1, .compression = kNone, .width = 40,
                   .height = 36}},
      {"palette of 4 bits", {.photometric = PHOTOMETRIC_PALETTE, .samplesPerPixel = 1, .compression = kNone,
                             .width = 40, .height = 36, .bitsPerSample = 4}},
      {"grey of 1 bit", grey(1)},
      {"grey of 2 bits", grey(2)},
      {"grey of 4 bits", grey(4)},
      {"RGB planes", {.compression = kNone, .width = 40, .height = 36, .planarConfig = PLANARCONFIG_SEPARATE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path = dir.file("strips.tif");
    ASSERT_TRUE(test::writeCodedTiff(path, c.page));
    const auto strips = decodeTiffFileToLinear(path, error, nullptr, 1);
    ASSERT_TRUE(strips) << error;
    test::CodedTiffPage tiled = c.page;
    tiled.tileSize = 16;
    path = dir.file("tiles.tif");
    ASSERT_TRUE(test::writeCodedTiff(path, tiled));
    const auto tiles = decodeTiffFileToLinear(path, error, nullptr, 1);
    ASSERT_TRUE(tiles) << error;
    EXPECT_TRUE(tiles->pixels == strips->pixels);
  }
}

// What libtiff says of a page's directory counts for that page alone: a
// first page whose strips libtiff had to guess is refused, the second page
// of the file decodes.
TEST_F(TiffReader, DirectoryDamageCountsForItsOwnPage) {
  path = dir.file("two.tif");
  ASSERT_TRUE(test::writeTiff(path, {TiffPage{.samples = {255, 0, 0}}, TiffPage{.samples = {0, 255, 0}}}));
  ASSERT_TRUE(test::setTiffEntry(path, TIFFTAG_IMAGELENGTH, 40));
  EXPECT_FALSE(decodeTiffFileToLinear(path, error, nullptr, 1));
  expectReadFailure(error, path, "Incorrect count for \"StripOffsets\"; tag ignored");
  const auto second = decodeTiffFileToLinear(path, error, nullptr, 2);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(second->pixels, (std::vector<float>{0, 1, 0, 1}));
}

TEST_F(TiffReader, PagesCountFromOne) {
  path = dir.file("two.tif");
  ASSERT_TRUE(test::writeTiff(path, {TiffPage{.samples = {255, 0, 0}}, TiffPage{.samples = {0, 255, 0}}}));
  const auto second = decodeTiffFileToLinear(path, error, nullptr, 2);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(second->pixels[1], 1.0f);
  for (int page : {0, 3}) {
    EXPECT_FALSE(decodeTiffFileToLinear(path, error, nullptr, page));
    EXPECT_EQ(error, "TIFF page " + std::to_string(page) + " does not exist (file has 2 page(s)): " + path);
  }
  core::setMessageLocale(core::MessageLocale::German);
  EXPECT_FALSE(decodeTiffFileToLinear(path, error, nullptr, 3));
  EXPECT_EQ(error, "TIFF-Seite 3 existiert nicht (Datei hat 2 Seite(n)): " + path);
}

TEST_F(TiffReader, OpenFailureCarriesLibtiffsMessages) {
  path = dir.file("bad.tif");
  test::writeBytes(path, {0x49, 0x49, 0x2A, 0x00, 0xFF, 0xFF, 0xFF, 0x7F});
  EXPECT_FALSE(decodeTiffFileToLinear(path, error, nullptr, 1));
  EXPECT_EQ(error.rfind("Failed to open TIFF: " + path + " (", 0), 0u) << error;
}

}  // namespace
}  // namespace velto::nodes::detail
