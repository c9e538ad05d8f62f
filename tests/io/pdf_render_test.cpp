/*
 * Checks that a PDF page becomes an image of linear RGBA floats with the right size, place and
 * colour. Two groups of tests need no document: the signature check, and the row conversions,
 * which are compared with plain one-pixel-at-a-time versions written here. The PdfRender tests
 * write small documents made by makePdf to a scratch folder, render them and look at single
 * pixels, the reported page size or the error text. The last ones compare the tiled decode with
 * the interleaved one and go through the general image dispatch.
 */
#include "nodes/io/pdf_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include "nodes/io/decode_target.h"
#include "nodes/io/image_decode.h"
#include "platform/pdf_page_pixels.h"
#include "platform/pdf_renderer.h"
#include "tests/core/scratch_folder.h"
#include "tests/io/tiled_decode_check.h"
#include "tests/support/node_test_support.h"
#include "tests/support/pdf_file.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {
namespace {

using velto::testing::makePdf;
using velto::testing::PdfPage;

// Holds the outputs of the latest render call as members, so that a test can check the image, the
// error and the page facts together. A second call overwrites them.
class PdfRender : public core::ScratchFolderTest {
 protected:
  void SetUp() override {
    // This override replaces the base version, so the base must be called by name. The skip comes
    // after it and keeps the test body from running.
    core::ScratchFolderTest::SetUp();
    if (!platform::pdfRenderingAvailable()) GTEST_SKIP() << "built without a PDF renderer";
  }
  // Two documents in one test need different names, or the second replaces the first, even for a
  // path returned earlier.
  std::string write(const std::string& text, const std::string& name = "doc.pdf") {
    const std::string path = at(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Decodes without an evaluation context (the null argument) and clears the error first, so a
  // message seen afterwards belongs to this call. The defaults are page 1 at 72 dpi, where one
  // point is one pixel, on white, with the crop box.
  std::optional<DecodedImage> render(const std::string& path, int page = 1, double dpi = 72.0, bool fillWhite = true,
                                     bool useCropBox = true) {
    error.clear();
    return decodePdfPageToLinear(path, page, dpi, fillWhite, useCropBox, error, nullptr, &pageCount, &widthPt,
                                 &heightPt);
  }
  // Rows run from the top, four floats a pixel without gaps. The pointer leads into the image's
  // own samples, so the image must outlive it.
  static const float* pixel(const DecodedImage& image, int x, int y) {
    return image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
  }
  static void expectPixel(const DecodedImage& image, int x, int y, std::array<float, 4> rgba) {
    const float* p = pixel(image, x, y);
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(p[c], rgba[static_cast<std::size_t>(c)], 1e-6f) << x << "," << y << " " << c;
  }
  std::string error;
  // The values -1 here and below cannot come from a real page, so an output that was not written
  // stands out.
  int pageCount = -1;
  double widthPt = -1.0;
  double heightPt = -1.0;
};

// The channels are 0 or 1, where sRGB and linear values agree, so these colours need no
// conversion.
constexpr std::array<float, 4> kRed{1.0f, 0.0f, 0.0f, 1.0f};
constexpr std::array<float, 4> kWhite{1.0f, 1.0f, 1.0f, 1.0f};
// Transparent means that the colour is zero too, not the alpha alone.
constexpr std::array<float, 4> kClear{0.0f, 0.0f, 0.0f, 0.0f};

// Does not use the PdfRender fixture, so it also runs in builds without a renderer.
TEST(PdfSignature, OnlyAtTheStart) {
  core::setMessageLocale(core::MessageLocale::English);
  const std::string dir = ::testing::TempDir();
  const auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + name, std::ios::binary) << text;
    return dir + name;
  };
  EXPECT_TRUE(isPdfFile(file("a.pdf", "%PDF-1.7")));
  // The four characters are enough without a version; three are not. A space or a byte order mark
  // in front makes the check fail, as the signature is not searched for further on.
  EXPECT_TRUE(isPdfFile(file("b.pdf", "%PDF")));
  EXPECT_FALSE(isPdfFile(file("c.pdf", "%PD")));
  EXPECT_FALSE(isPdfFile(file("d.pdf", " %PDF-1.4")));
  EXPECT_FALSE(isPdfFile(file("e.pdf", "\xEF\xBB\xBF%PDF-1.4")));
  EXPECT_FALSE(isPdfFile(dir + "missing.pdf"));
  core::setMessageLocale(core::MessageLocale::German);
}

// Rows of premultiplied RGBA bytes: the pixel sweep pairs every colour byte
// with every alpha (colours above alpha too), the others put opaque runs
// against single translucent or empty pixels at every place of a group of
// eight, all at widths off the group.
struct PixelRowCase {
  const char* name;
  int width;
  // Gives the byte of channel c, with 3 for alpha, in pixel x. A plain function pointer is enough
  // because the lambdas in the table capture nothing.
  std::uint8_t (*byte)(int x, int c);
};

const PixelRowCase kPixelRows[] = {
    {"every colour over every alpha", 65536 + 5,
     [](int x, int c) {
       // The low byte of x is the colour code and the high byte the alpha, so 65536 pixels pair
       // them completely; the five extra ones make the width uneven. For x = 515 the code is 3 and
       // the pixel is 3, 24, 252 with alpha 2, a colour far above its alpha.
       const int code = x & 255;
       const int colours[4] = {code, (code * 7 + 3) & 255, 255 - code, (x >> 8) & 255};
       return static_cast<std::uint8_t>(colours[c]);
     }},
    {"opaque, every code", 256 + 3, [](int x, int c) { return static_cast<std::uint8_t>(c == 3 ? 255 : (x + c) & 255); }},
    {"one translucent pixel a group", 8 * 9 + 7,
     [](int x, int c) {
       // Compares x % 9 with (x / 9) % 8, which holds at x = 0, 10, 20 and so on up to 70, and at
       // 72. The pixels between are opaque.
       const bool odd = x % 9 == x / 9 % 8;
       // The translucent pixel's colours are masked to at most 127, so they stay below its alpha
       // of 128 as premultiplied colours should.
       return static_cast<std::uint8_t>(c == 3 ? (odd ? 128 : 255) : (odd ? (x * 5) & 127 : (x * 3 + c) & 255));
     }},
    {"one empty pixel a group", 8 * 9 + 1,
     [](int x, int c) {
       // The same pattern as above. At this width the last pixel, x = 72, is an empty one and is
       // also the single pixel left over after nine groups of eight.
       const bool odd = x % 9 == x / 9 % 8;
       // The empty pixels keep nonzero colour bytes, which must not reach the output.
       return static_cast<std::uint8_t>(c == 3 ? (odd ? 0 : 255) : (x * 11 + c) & 255);
     }},
    {"a single pixel", 1, [](int, int c) { return static_cast<std::uint8_t>(c == 3 ? 200 : 150 + c); }},
    {"seven pixels", 7, [](int x, int c) { return static_cast<std::uint8_t>(c == 3 ? 255 : 30 * x + c); }},
};

std::vector<std::uint8_t> pixelRow(const PixelRowCase& row) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(row.width) * 4);
  for (int x = 0; x < row.width; ++x) {
    for (int c = 0; c < 4; ++c) bytes[static_cast<std::size_t>(x) * 4 + static_cast<std::size_t>(c)] = row.byte(x, c);
  }
  return bytes;
}

// The conversion as the node made it a pixel at a time.
std::vector<float> linearizedOneByOne(const std::vector<std::uint8_t>& rgba) {
  const float* table = srgb8ToLinearTable();
  std::vector<float> out(rgba.size());
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    // Undoes the premultiplication in whole numbers, rounding down: colour 64 at alpha 128 gives
    // 64 * 255 / 128 = 127. A colour above its alpha would pass 255, the last place in the table,
    // and is held there. Alpha is scaled evenly and does not go through the table.
    const unsigned a = rgba[i + 3];
    // Avoids dividing by zero; the output already holds zeros for this pixel.
    if (a == 0) continue;
    for (std::size_t c = 0; c < 3; ++c) out[i + c] = table[std::min(255u, (unsigned{rgba[i + c]} * 255u) / a)];
    out[i + 3] = static_cast<float>(a) / 255.0f;
  }
  return out;
}

TEST(PdfPixels, PremultipliedRowsLinearizeAsPixelByPixel) {
  for (const PixelRowCase& row : kPixelRows) {
    const std::vector<std::uint8_t> bytes = pixelRow(row);
    // No expected sample is negative, so a sample the conversion leaves out is found as a
    // difference.
    std::vector<float> got(bytes.size(), -1.0f);
    linearizePremultipliedRgba8Row(bytes.data(), row.width, got.data());
    const std::vector<float> expected = linearizedOneByOne(bytes);
    // The result is the index of the first mismatch, or the number of samples when there is none.
    const std::size_t at = velto::testing::firstDifferentSample(got, expected);
    EXPECT_EQ(at, expected.size()) << row.name << ": sample " << at;
  }
}

// The page's bytes as the renderer handed them over a pixel at a time, from
// poppler's B, G, R, A words on white (and on black).
std::vector<std::uint8_t> composedOneByOne(const std::vector<std::uint8_t>& white, const std::vector<std::uint8_t>* black) {
  std::vector<std::uint8_t> out(white.size());
  for (std::size_t i = 0; i < white.size(); i += 4) {
    const std::uint8_t* w = white.data() + i;
    if (black == nullptr) {
      out[i] = w[2];
      out[i + 1] = w[1];
      out[i + 2] = w[0];
      out[i + 3] = 255;
      continue;
    }
    const std::uint8_t* b = black->data() + i;
    int uncovered = 0;
    // Paint of premultiplied colour C and alpha A leaves C + 255 - A on white and C on black, so
    // the difference is 255 - A. Bare paper gives 255 - 0 and thus alpha 0; opaque paint gives 0
    // and alpha 255. The largest of the three channels decides, and a white byte below the black
    // one counts as no difference.
    for (int c = 0; c < 3; ++c) uncovered = std::max(uncovered, int{w[c]} - int{b[c]});
    const int alpha = 255 - std::clamp(uncovered, 0, 255);
    // The black rendering already is the premultiplied colour. It is limited to alpha so that no
    // colour exceeds it, even when the two renderings do not fit together.
    out[i] = static_cast<std::uint8_t>(std::min<int>(b[2], alpha));
    out[i + 1] = static_cast<std::uint8_t>(std::min<int>(b[1], alpha));
    out[i + 2] = static_cast<std::uint8_t>(std::min<int>(b[0], alpha));
    out[i + 3] = static_cast<std::uint8_t>(alpha);
  }
  return out;
}

// Gives the size of the vectors when they are equal, which is what the callers compare with.
// Taking both ends keeps a difference in length from reading past the shorter one.
std::size_t firstDifferentByte(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& expected) {
  return static_cast<std::size_t>(std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
                                  got.begin());
}

TEST(PdfPixels, PaperRowsComposeAsPixelByPixel) {
  // Drawn on white and on black: every pair of a white and a black byte, white
  // below black too, in the three colour places by turns beside other
  // differences.
  const int width = 65536 + 3;
  std::vector<std::uint8_t> white(static_cast<std::size_t>(width) * 4);
  std::vector<std::uint8_t> black(white.size());
  for (int x = 0; x < width; ++x) {
    // The low byte of x goes to white and the next one to black, in the colour place x % 3. For x
    // = 2565 they are 5 and 10 in place 0: white below black. The other places hold values derived
    // from the same two bytes. The fourth byte varies too and must have no effect on the result.
    const int w = x & 255;
    const int b = (x >> 8) & 255;
    const int place = x % 3;
    for (int c = 0; c < 4; ++c) {
      const std::size_t i = static_cast<std::size_t>(x) * 4 + static_cast<std::size_t>(c);
      white[i] = static_cast<std::uint8_t>(c == place ? w : (w + 40 * c) & 255);
      black[i] = static_cast<std::uint8_t>(c == place ? b : (b * 3 + c) & 255);
    }
  }
  // Lengths below, at and just past a group of eight, besides the full width, so that the leftover
  // pixels are checked with and without whole groups before them.
  for (const int count : {width, 1, 7, 8, 9, 33}) {
    // Copies of exactly count pixels, with no further valid pixels behind them for a routine to
    // read unnoticed.
    const std::vector<std::uint8_t> w(white.begin(), white.begin() + count * 4);
    const std::vector<std::uint8_t> b(black.begin(), black.begin() + count * 4);
    // Filled with 1, so a pixel that is not written fails at its alpha, which must be 255.
    std::vector<std::uint8_t> onWhite(w.size(), 1);
    platform::pdfPixelsOnWhite(w.data(), static_cast<std::size_t>(count), onWhite.data());
    EXPECT_EQ(firstDifferentByte(onWhite, composedOneByOne(w, nullptr)), onWhite.size()) << count;
    std::vector<std::uint8_t> onBoth(w.size(), 1);
    platform::pdfPixelsOnWhiteAndBlack(w.data(), b.data(), static_cast<std::size_t>(count), onBoth.data());
    EXPECT_EQ(firstDifferentByte(onBoth, composedOneByOne(w, &b)), onBoth.size()) << count;
  }
}

TEST_F(PdfRender, PageRendersToLinearValuesOnWhite) {
  const auto image = render(write(makePdf({PdfPage{}})));
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->width, 100);
  EXPECT_EQ(image->height, 50);
  EXPECT_EQ(pageCount, 1);
  EXPECT_EQ(widthPt, 100.0);
  EXPECT_EQ(heightPt, 50.0);
  expectPixel(*image, 10, 25, kRed);
  // Columns 49 and 50 are the two sides of the colour edge, so a shift by one pixel or a blended
  // edge would fail here.
  expectPixel(*image, 49, 0, kRed);
  expectPixel(*image, 50, 49, kWhite);
  expectPixel(*image, 99, 0, kWhite);
}

TEST_F(PdfRender, WithoutTheWhiteFillUnpaintedAreasAreTransparent) {
  PdfPage page;
  // The grey operator replaces the blue set just before it, so the second rectangle, from x = 60
  // to 80, is filled with grey.
  page.content = "1 0 0 rg 0 0 50 50 re f 0 0 1 rg 0.5 g 60 0 20 50 re f";  // red, then grey
  const auto image = render(write(makePdf({page})), 1, 72.0, false);
  ASSERT_TRUE(image) << error;
  expectPixel(*image, 10, 25, kRed);
  const float* grey = pixel(*image, 70, 25);
  // The tolerance leaves room for 0.5 becoming either 127 or 128 as a byte: these decode to about
  // 0.2122 and 0.2159.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(grey[c], 0.2140f, 0.003f);  // 0.5 in sRGB, decoded
  EXPECT_EQ(grey[3], 1.0f);
  // Column 55 lies in the gap between the rectangles and column 95 to the right of both.
  expectPixel(*image, 55, 25, kClear);
  expectPixel(*image, 95, 10, kClear);
}

TEST_F(PdfRender, SizeFollowsTheResolutionAndTheBox) {
  PdfPage letter;
  letter.mediaBox = "0 0 612 792";
  const std::string path = write(makePdf({letter}));
  const auto at72 = render(path, 1, 72.0);
  ASSERT_TRUE(at72) << error;
  EXPECT_EQ(at72->width, 612);
  EXPECT_EQ(at72->height, 792);

  PdfPage small;
  small.mediaBox = "0 0 72 36";
  const std::string smallPath = write(makePdf({small}), "small.pdf");
  const auto at300 = render(smallPath, 1, 300.0);
  ASSERT_TRUE(at300) << error;
  // 72 points at 300 dpi are 72 * 300 / 72 = 300 pixels, and 36 points are 150.
  EXPECT_EQ(at300->width, 300);
  EXPECT_EQ(at300->height, 150);
  // 36 × 0.5 / 72 rounds to 0 and is raised to 1.
  const auto tiny = render(smallPath, 1, 0.5);
  ASSERT_TRUE(tiny) << error;
  EXPECT_EQ(tiny->width, 1);
  EXPECT_EQ(tiny->height, 1);
}

TEST_F(PdfRender, RotationTurnsTheShapeAndTheReportedSize) {
  PdfPage quarter;
  quarter.rotate = 90;
  PdfPage half;
  half.rotate = 180;
  const std::string path = write(makePdf({quarter, half}));
  const auto turned = render(path, 1);
  ASSERT_TRUE(turned) << error;
  EXPECT_EQ(pageCount, 2);
  // The size in points is reported as seen after the turn: the 100 by 50 page becomes 50 by 100.
  EXPECT_EQ(widthPt, 50.0);
  EXPECT_EQ(heightPt, 100.0);
  ASSERT_EQ(turned->width, 50);
  ASSERT_EQ(turned->height, 100);
  // Turned clockwise: the page's left half is on top.
  expectPixel(*turned, 25, 10, kRed);
  expectPixel(*turned, 25, 90, kWhite);

  const auto upsideDown = render(path, 2);
  ASSERT_TRUE(upsideDown) << error;
  EXPECT_EQ(upsideDown->width, 100);
  EXPECT_EQ(upsideDown->height, 50);
  // Half a turn moves the red left half to the right.
  expectPixel(*upsideDown, 90, 25, kRed);
  expectPixel(*upsideDown, 10, 25, kWhite);
}

TEST_F(PdfRender, CropAndMediaBoxes) {
  PdfPage cropped;
  cropped.mediaBox = "0 0 100 100";
  cropped.cropBox = "0 0 50 50";
  // The red covers the whole media box, so what stays white below was cut off by the crop box and
  // not left unpainted.
  cropped.content = "1 0 0 rg 0 0 100 100 re f";
  const std::string path = write(makePdf({cropped}));
  const auto crop = render(path, 1, 72.0, true, true);
  ASSERT_TRUE(crop) << error;
  EXPECT_EQ(crop->width, 50);
  EXPECT_EQ(crop->height, 50);
  expectPixel(*crop, 25, 25, kRed);

  // The media box: the crop box's content sits at its place, the bottom left.
  const auto media = render(path, 1, 72.0, true, false);
  ASSERT_TRUE(media) << error;
  EXPECT_EQ(media->width, 100);
  EXPECT_EQ(media->height, 100);
  EXPECT_EQ(widthPt, 100.0);
  // PDF measures upwards from the bottom and the image downwards from the top: row 75 of 100 is
  // page height 25, inside the crop box.
  expectPixel(*media, 25, 75, kRed);
  expectPixel(*media, 75, 25, kWhite);

  // A crop box without area takes the media box's size.
  PdfPage flat;
  // The media box of this page is the default one, 100 by 50.
  flat.cropBox = "0 0 0 0";
  const auto fallback = render(write(makePdf({flat}), "flat.pdf"));
  ASSERT_TRUE(fallback) << error;
  EXPECT_EQ(fallback->width, 100);
  EXPECT_EQ(fallback->height, 50);
}

// Crop boxes inside a 100 × 50 media box, drawn at their place: the page's
// red reaches exactly the crop box's columns and rows, on either paper, for
// widths on and off a group of eight pixels and at both edges.
TEST_F(PdfRender, TheCropBoxContentSitsExactlyInItsPlace) {
  // Left and top belong to the box, right and bottom are the first pixels outside it.
  struct Case {
    const char* cropBox;
    int left, top, right, bottom;  // pixels, from the top left
  };
  // Top and bottom are the box's heights taken from 50: "30 10 80 40" gives top 50 - 40 = 10 and
  // bottom 50 - 10 = 40, and "0 40 100 50" gives rows 0 to 9.
  const Case cases[] = {
      {"30 10 80 40", 30, 10, 80, 40}, {"0 0 7 50", 0, 0, 7, 50},   {"91 0 100 50", 91, 0, 100, 50},
      {"1 1 99 49", 1, 1, 99, 49},     {"0 40 100 50", 0, 0, 100, 10},
  };
  // The expected values come from the conversion table itself, so they can be compared bit for bit
  // without a tolerance.
  const float* table = srgb8ToLinearTable();
  for (const Case& c : cases) {
    PdfPage page;
    page.cropBox = c.cropBox;
    page.content = "1 0 0 rg 0 0 100 50 re f";
    const std::string path = write(makePdf({page}));
    for (const bool fillWhite : {true, false}) {
      const auto image = render(path, 1, 72.0, fillWhite, false);
      ASSERT_TRUE(image) << error;
      ASSERT_EQ(image->width, 100);
      ASSERT_EQ(image->height, 50);
      const float paper = fillWhite ? table[255] : 0.0f;
      const float paperAlpha = fillWhite ? 1.0f : 0.0f;
      int wrong = 0;
      for (int y = 0; y < 50; ++y) {
        for (int x = 0; x < 100; ++x) {
          const bool red = x >= c.left && x < c.right && y >= c.top && y < c.bottom;
          const float expected[4] = {red ? table[255] : paper, red ? table[0] : paper, red ? table[0] : paper,
                                     red ? 1.0f : paperAlpha};
          // The count goes up just for a wrong pixel, and the first one alone is reported, so a
          // shifted box does not produce thousands of messages. It starts anew for each image.
          if (std::memcmp(pixel(*image, x, y), expected, sizeof(expected)) != 0 && wrong++ == 0) {
            ADD_FAILURE() << c.cropBox << (fillWhite ? " on white" : " transparent") << ": first at " << x << "," << y;
          }
        }
      }
    }
  }
}

TEST_F(PdfRender, RowsOverTheContextGiveTheSameImage) {
  const std::string path = write(makePdf({PdfPage{}}));
  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const auto inline_ = render(path);
  // The options must match the defaults of render, or the two images could differ for another
  // reason. The three page outputs are optional and passed as null here.
  const auto spread = decodePdfPageToLinear(path, 1, 72.0, true, true, error, &ctx, nullptr, nullptr, nullptr);
  ASSERT_TRUE(inline_ && spread) << error;
  // Exact equality: sharing out the rows may not change a single sample.
  EXPECT_EQ(inline_->pixels, spread->pixels);
}

TEST_F(PdfRender, RefusalsAndDamagedFiles) {
  const std::string path = write(makePdf({PdfPage{}, PdfPage{}}));
  EXPECT_FALSE(render(path, 0));
  EXPECT_EQ(error, "Invalid page 0: the document has 2 page(s): " + path);
  // The page count is reported even when the page is refused.
  EXPECT_EQ(pageCount, 2);
  EXPECT_FALSE(render(path, 3));
  EXPECT_EQ(error, "Invalid page 3: the document has 2 page(s): " + path);
  core::setMessageLocale(core::MessageLocale::German);
  EXPECT_FALSE(render(path, 3));
  EXPECT_EQ(error, "Ungültige Seite 3: das Dokument hat 2 Seite(n): " + path);
  // The messages compared below are English again.
  core::setMessageLocale(core::MessageLocale::English);

  // Starts with a valid signature, so it is the opening of the document that fails here.
  const std::string garbage = write("%PDF-1.4\nthis is not a document\n", "garbage.pdf");
  EXPECT_FALSE(render(garbage));
  EXPECT_EQ(error, "Failed to open the PDF file: " + garbage);
  EXPECT_FALSE(render(""));
  EXPECT_EQ(error, "Invalid file path: ");
  const std::string missing = at("missing.pdf");
  EXPECT_FALSE(render(missing));
  EXPECT_EQ(error, "Failed to open the PDF file: " + missing);
}

TEST_F(PdfRender, EncryptedDocumentsAreRefused) {
  // Both entries are 32 bytes written as 64 hexadecimal digits. They are filler and were not
  // derived from a password, so the document cannot be opened without one.
  const std::string encrypt =
      "<< /Filter /Standard /V 1 /R 2 /P -4 /O <" + std::string(64, 'a') + "> /U <" + std::string(64, 'b') + "> >>";
  const std::string path = write(makePdf({PdfPage{}}, encrypt));
  EXPECT_FALSE(render(path));
  EXPECT_EQ(error, "PDF is password-protected. Passwords are not supported: " + path);
}

TEST_F(PdfRender, OversizedPagesAreRefusedBeforeRendering) {
  PdfPage huge;
  huge.mediaBox = "0 0 14400 14400";
  const std::string path = write(makePdf({huge}));
  // At 3000 dpi a side would have 14400 * 3000 / 72 = 600000 pixels. The other two give sizes no
  // integer can hold, and converting such a double is undefined, so the limit has to be checked on
  // the floating-point value.
  for (double dpi : {3000.0, std::numeric_limits<double>::infinity(), 1e300}) {
    EXPECT_FALSE(render(path, 1, dpi)) << dpi;
    EXPECT_NE(error.find("too large"), std::string::npos) << error;
    EXPECT_TRUE(error.ends_with(path));
  }
  // Not a number: taken as the smallest size rather than converted.
  const auto nan = render(path, 1, std::nan(""));
  ASSERT_TRUE(nan) << error;
  EXPECT_EQ(nan->width, 1);
}

// A page of two tile columns and two row bands, on white through the dispatch
// and transparent through the reader.
TEST_F(PdfRender, TilesHoldTheSamplesOfTheInterleavedDecode) {
  PdfPage page;
  page.mediaBox = "0 0 72 64";
  page.content = "0.2 0.5 0.9 rg 5 5 40 50 re f 1 0 0 rg 30 20 30 30 re f";
  const std::string path = write(makePdf({page}));
  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  // Takes the path alone, without a page or a resolution, so the dispatch's own defaults apply.
  test::expectTiledDecodeMatches(path, &ctx);

  // The interleaved decode is the reference for the tiles below. Page, resolution, fill and box
  // must be the same in both calls.
  const auto linear = render(path, 1, 300.0, false);
  ASSERT_TRUE(linear) << error;
  // Declared in this order so that they are destroyed in reverse: the target goes first, then the
  // buffer, and the pool last.
  core::BufferPool pool;
  core::ImageBuffer tiled;
  DecodeTarget target(tiled, pool, 1);
  ASSERT_TRUE(decodePdfPageInto(path, 1, 300.0, false, true, error, &ctx, nullptr, nullptr, nullptr, target));
  // Called after the decode and before the tiles are read.
  target.finish();
  test::expectTilesHoldPixels(tiled, *linear);
}

TEST_F(PdfRender, TheDispatchRendersPageOneAt300DpiOnWhite) {
  PdfPage page;
  page.mediaBox = "0 0 72 36";
  page.content = "1 0 0 rg 0 0 36 36 re f";
  // Neither page nor resolution is passed. A width of 300 for 72 points shows that 300 dpi was
  // used, and the white pixel near the bottom right shows the fill.
  const auto image = decodeImageFileToLinear(write(makePdf({page}), "page.pdf"), error, nullptr, DecodeOptions{});
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->width, 300);
  EXPECT_EQ(image->height, 150);
  expectPixel(*image, 10, 10, kRed);
  expectPixel(*image, 290, 140, kWhite);
}

}  // namespace
}  // namespace velto::nodes::detail
