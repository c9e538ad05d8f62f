#include "nodes/io/pdf_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "nodes/io/decode_target.h"
#include "nodes/io/image_decode.h"
#include "platform/pdf_renderer.h"
#include "tests/core/scratch_folder.h"
#include "tests/io/tiled_decode_check.h"
#include "tests/support/node_test_support.h"
#include "tests/support/pdf_file.h"

namespace velto::nodes::detail {
namespace {

using velto::testing::makePdf;
using velto::testing::PdfPage;

class PdfRender : public core::ScratchFolderTest {
 protected:
  void SetUp() override {
    core::ScratchFolderTest::SetUp();
    if (!platform::pdfRenderingAvailable()) GTEST_SKIP() << "built without a PDF renderer";
  }
  std::string write(const std::string& text, const std::string& name = "doc.pdf") {
    const std::string path = at(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::optional<DecodedImage> render(const std::string& path, int page = 1, double dpi = 72.0, bool fillWhite = true,
                                     bool useCropBox = true) {
    error.clear();
    return decodePdfPageToLinear(path, page, dpi, fillWhite, useCropBox, error, nullptr, &pageCount, &widthPt,
                                 &heightPt);
  }
  static const float* pixel(const DecodedImage& image, int x, int y) {
    return image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
  }
  static void expectPixel(const DecodedImage& image, int x, int y, std::array<float, 4> rgba) {
    const float* p = pixel(image, x, y);
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(p[c], rgba[static_cast<std::size_t>(c)], 1e-6f) << x << "," << y << " " << c;
  }
  std::string error;
  int pageCount = -1;
  double widthPt = -1.0;
  double heightPt = -1.0;
};

constexpr std::array<float, 4> kRed{1.0f, 0.0f, 0.0f, 1.0f};
constexpr std::array<float, 4> kWhite{1.0f, 1.0f, 1.0f, 1.0f};
constexpr std::array<float, 4> kClear{0.0f, 0.0f, 0.0f, 0.0f};

TEST(PdfSignature, OnlyAtTheStart) {
  core::setMessageLocale(core::MessageLocale::English);
  const std::string dir = ::testing::TempDir();
  const auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + name, std::ios::binary) << text;
    return dir + name;
  };
  EXPECT_TRUE(isPdfFile(file("a.pdf", "%PDF-1.7")));
  EXPECT_TRUE(isPdfFile(file("b.pdf", "%PDF")));
  EXPECT_FALSE(isPdfFile(file("c.pdf", "%PD")));
  EXPECT_FALSE(isPdfFile(file("d.pdf", " %PDF-1.4")));
  EXPECT_FALSE(isPdfFile(file("e.pdf", "\xEF\xBB\xBF%PDF-1.4")));
  EXPECT_FALSE(isPdfFile(dir + "missing.pdf"));
  core::setMessageLocale(core::MessageLocale::German);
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
  expectPixel(*image, 49, 0, kRed);
  expectPixel(*image, 50, 49, kWhite);
  expectPixel(*image, 99, 0, kWhite);
}

TEST_F(PdfRender, WithoutTheWhiteFillUnpaintedAreasAreTransparent) {
  PdfPage page;
  page.content = "1 0 0 rg 0 0 50 50 re f 0 0 1 rg 0.5 g 60 0 20 50 re f";  // red, then grey
  const auto image = render(write(makePdf({page})), 1, 72.0, false);
  ASSERT_TRUE(image) << error;
  expectPixel(*image, 10, 25, kRed);
  const float* grey = pixel(*image, 70, 25);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(grey[c], 0.2140f, 0.003f);  // 0.5 in sRGB, decoded
  EXPECT_EQ(grey[3], 1.0f);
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
  expectPixel(*upsideDown, 90, 25, kRed);
  expectPixel(*upsideDown, 10, 25, kWhite);
}

TEST_F(PdfRender, CropAndMediaBoxes) {
  PdfPage cropped;
  cropped.mediaBox = "0 0 100 100";
  cropped.cropBox = "0 0 50 50";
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
  expectPixel(*media, 25, 75, kRed);
  expectPixel(*media, 75, 25, kWhite);

  // A crop box without area takes the media box's size.
  PdfPage flat;
  flat.cropBox = "0 0 0 0";
  const auto fallback = render(write(makePdf({flat}), "flat.pdf"));
  ASSERT_TRUE(fallback) << error;
  EXPECT_EQ(fallback->width, 100);
  EXPECT_EQ(fallback->height, 50);
}

TEST_F(PdfRender, RowsOverTheContextGiveTheSameImage) {
  const std::string path = write(makePdf({PdfPage{}}));
  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const auto inline_ = render(path);
  const auto spread = decodePdfPageToLinear(path, 1, 72.0, true, true, error, &ctx, nullptr, nullptr, nullptr);
  ASSERT_TRUE(inline_ && spread) << error;
  EXPECT_EQ(inline_->pixels, spread->pixels);
}

TEST_F(PdfRender, RefusalsAndDamagedFiles) {
  const std::string path = write(makePdf({PdfPage{}, PdfPage{}}));
  EXPECT_FALSE(render(path, 0));
  EXPECT_EQ(error, "Invalid page 0: the document has 2 page(s): " + path);
  EXPECT_EQ(pageCount, 2);
  EXPECT_FALSE(render(path, 3));
  EXPECT_EQ(error, "Invalid page 3: the document has 2 page(s): " + path);
  core::setMessageLocale(core::MessageLocale::German);
  EXPECT_FALSE(render(path, 3));
  EXPECT_EQ(error, "Ungültige Seite 3: das Dokument hat 2 Seite(n): " + path);
  core::setMessageLocale(core::MessageLocale::English);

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
  test::expectTiledDecodeMatches(path, &ctx);

  const auto linear = render(path, 1, 300.0, false);
  ASSERT_TRUE(linear) << error;
  core::BufferPool pool;
  core::ImageBuffer tiled;
  DecodeTarget target(tiled, pool, 1);
  ASSERT_TRUE(decodePdfPageInto(path, 1, 300.0, false, true, error, &ctx, nullptr, nullptr, nullptr, target));
  target.finish();
  test::expectTilesHoldPixels(tiled, *linear);
}

TEST_F(PdfRender, TheDispatchRendersPageOneAt300DpiOnWhite) {
  PdfPage page;
  page.mediaBox = "0 0 72 36";
  page.content = "1 0 0 rg 0 0 36 36 re f";
  const auto image = decodeImageFileToLinear(write(makePdf({page}), "page.pdf"), error, nullptr, DecodeOptions{});
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->width, 300);
  EXPECT_EQ(image->height, 150);
  expectPixel(*image, 10, 10, kRed);
  expectPixel(*image, 290, 140, kWhite);
}

}  // namespace
}  // namespace velto::nodes::detail
