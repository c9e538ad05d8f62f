/*
 * Runs the PDF page node on small documents written to a scratch folder, and checks its picture,
 * page count, info text, errors and cache salt. The fixture creates one node and one context per
 * test; a test writes a file, calls run with parameters and reads the results from that context.
 * Parameters stay set from one run to the next within a test, so the order of runs matters. Tests
 * that need a renderer skip themselves when the build has none.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "nodes/io/pdf_render.h"
#include "platform/pdf_renderer.h"
#include "runtime/node_register_functions.h"
#include "tests/core/scratch_folder.h"
#include "tests/io/tiled_decode_check.h"
#include "tests/support/german_locale.h"
#include "tests/support/node_test_support.h"
#include "tests/support/pdf_file.h"

namespace velto::nodes::detail {
namespace {

using velto::testing::makePdf;
using velto::testing::PdfPage;
using velto::testing::TestEvalContext;

PdfPage page(std::string mediaBox, std::string cropBox = {}, int rotate = 0, std::string content = "") {
  return PdfPage{std::move(mediaBox), std::move(cropBox), rotate, std::move(content)};
}

// PDF coordinates start at the lower left, so this 306 × 396 rectangle fills the lower left
// quarter of the 612 × 792 page.
const PdfPage kLetter = page("0 0 612 792", "", 0, "0 0 1 rg 0 0 306 396 re f");

class PdfLoadTest : public core::ScratchFolderTest {
 protected:
  void SetUp() override {
    core::ScratchFolderTest::SetUp();
    ASSERT_TRUE(registerPdfLoadNode(env.nodes, env.builtin));
    node = env.createNode("velto.io.pdfload");
    ctx = std::make_unique<TestEvalContext>(env, node->descriptor());
  }
  // The default name makes a second write replace the first document. The temporary stream closes
  // at the end of its statement, so the file is complete when the path is returned.
  std::string write(const std::vector<PdfPage>& pages, const std::string& name = "doc.pdf") {
    const std::string path = at(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << makePdf(pages);
    return path;
  }
  // Sets just the given parameters; anything set by an earlier run keeps its value.
  void run(const std::string& file, std::vector<std::pair<std::string, runtime::ParamValue>> params = {}) {
    ctx->setParam("file", file);
    for (auto& [key, value] : params) ctx->setParam(key, value);
    ctx->run(*node);
  }
  bool renders() const { return platform::pdfRenderingAvailable(); }
  const core::ImageBuffer* image() const { return velto::testing::valueImage(ctx->outputs[0]); }
  // The marker tells a missing text output apart from an empty text.
  std::string info() const {
    const std::string* text = ctx->outputs[2].getIf<std::string>();
    return text != nullptr ? *text : "<none>";
  }
  bool anyOutput() const {
    for (bool w : ctx->written) {
      if (w) return true;
    }
    return false;
  }

  velto::testing::NodeTestEnv env;
  std::unique_ptr<runtime::INode> node;
  std::unique_ptr<TestEvalContext> ctx;
};

TEST_F(PdfLoadTest, DeclarationAndEmptyPath) {
  const runtime::NodeDescriptor& d = node->descriptor();
  // No flag announces outside state here: changes to the file show up through cacheSalt instead.
  EXPECT_EQ(d.flags, 0u);
  EXPECT_TRUE(d.inputs.empty());
  ASSERT_EQ(d.outputs.size(), 3u);
  EXPECT_EQ(d.outputs[1].type, env.builtin.scalar.id);
  EXPECT_EQ(d.outputs[2].type, env.builtin.text.id);
  // The description names the renderer this build has, or says there is none.
  EXPECT_EQ(d.description.find("CoreGraphics"), std::string::npos);
  EXPECT_EQ(d.description.find("macOS"), std::string::npos);
  // Both checks compare with renders(), so they hold in either kind of build: the poppler sentence
  // must open the description exactly when rendering works, and the notice must appear exactly
  // when it does not.
  EXPECT_EQ(d.description.starts_with("Rastert eine Seite einer PDF-Datei mit poppler in ein Pixelbild."), renders());
  EXPECT_EQ(d.description.find("in diesem Build ohne poppler nicht verfügbar") != std::string::npos, !renders());
  EXPECT_EQ(node->cacheSalt(), 0u);
  run("");
  EXPECT_EQ(ctx->error, "No file path set");
  EXPECT_FALSE(anyOutput());
  EXPECT_EQ(node->cacheSalt(), 0u);
  {
    core::setMessageLocale(core::MessageLocale::German);
    // The same node answers in the new language, so the message is chosen at run time and not when
    // the node is created.
    run("");
    EXPECT_EQ(ctx->error, "Kein Dateipfad gesetzt");
  }
}

TEST_F(PdfLoadTest, LetterPageSizesAndInfo) {
  if (!renders()) GTEST_SKIP() << "built without a PDF renderer";
  const std::string path = write({kLetter, kLetter, kLetter});
  run(path, {{"dpi", 150.0}});
  ASSERT_FALSE(ctx->errorSet) << ctx->error;
  const core::ImageBuffer* page = image();
  ASSERT_NE(page, nullptr);
  // Points are 1/72 inch: 612 × 150 / 72 = 1275 and 792 × 150 / 72 = 1650.
  EXPECT_EQ(page->desc.width, 1275);
  EXPECT_EQ(page->desc.height, 1650);
  EXPECT_EQ(page->desc.channels, 4);
  EXPECT_EQ(page->desc.originPath, path);
  // Blue in the lower left quarter, white paper elsewhere, opaque everywhere.
  EXPECT_EQ(page->pixel(100, 1600, 2), 1.0f);
  // Image rows count from the top, so row 1600 of 1650 lies near the bottom edge, inside the blue
  // quarter.
  EXPECT_EQ(page->pixel(100, 1600, 0), 0.0f);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(page->pixel(1000, 100, c), 1.0f);
  EXPECT_EQ(page->pixel(1274, 1649, 3), 1.0f);
  ASSERT_NE(ctx->outputs[1].getIf<double>(), nullptr);
  EXPECT_EQ(*ctx->outputs[1].getIf<double>(), 3.0);
  // The literals are split after the multiplication sign because a hex escape would otherwise take
  // in the digits that follow it.
  EXPECT_EQ(info(), "Page 1/3, 612.0\xC3\x97" "792.0 pt, rendered 1275\xC3\x97" "1650 px");

  // The German text, also under a German process locale (no decimal comma).
  velto::testing::GermanProcessLocale german;
  core::setMessageLocale(core::MessageLocale::German);
  run(path, {{"dpi", 150.0}});
  EXPECT_EQ(info(), "Seite 1/3, 612.0\xC3\x97" "792.0 pt, gerendert 1275\xC3\x97" "1650 px");

  // Page numbers start at 1, so 3 is the last page. At 36 dpi each side has half as many pixels as
  // points.
  run(path, {{"dpi", 36.0}, {"page", 3LL}});
  ASSERT_NE(image(), nullptr);
  EXPECT_EQ(image()->desc.width, 306);
  EXPECT_EQ(image()->desc.height, 396);
  EXPECT_EQ(info(), "Seite 3/3, 612.0\xC3\x97" "792.0 pt, gerendert 306\xC3\x97" "396 px");
}

TEST_F(PdfLoadTest, RotationBoxesAndBackground) {
  if (!renders()) GTEST_SKIP() << "built without a PDF renderer";
  struct Case {
    PdfPage page;
    std::vector<std::pair<std::string, runtime::ParamValue>> params;
    int width, height;
    std::string sizeText;
  };
  // A quarter turn swaps the sides, so 792 points become the width: 792 × 150 / 72 = 1650. The
  // crop box from (50, 25) to (150, 75) leaves 100 × 50 points, while box 0 takes the whole media
  // box. Without a crop box both choices agree. One point at 36 dpi would be half a pixel and
  // still gives a 1 × 1 image.
  const std::vector<Case> cases = {
      {page("0 0 612 792", "", 90), {{"dpi", 150.0}}, 1650, 1275, "792.0\xC3\x97" "612.0 pt"},
      {page("0 0 200 100", "50 25 150 75"), {{"dpi", 72.0}}, 100, 50, "100.0\xC3\x97" "50.0 pt"},
      {page("0 0 200 100", "50 25 150 75"), {{"dpi", 72.0}, {"box", 0LL}}, 200, 100, "200.0\xC3\x97" "100.0 pt"},
      {page("0 0 200 100"), {{"dpi", 72.0}, {"box", 0LL}}, 200, 100, "200.0\xC3\x97" "100.0 pt"},
      {page("0 0 200 100"), {{"dpi", 72.0}, {"box", 1LL}}, 200, 100, "200.0\xC3\x97" "100.0 pt"},
      {page("0 0 1 1"), {{"dpi", 36.0}}, 1, 1, "1.0\xC3\x97" "1.0 pt"},
  };
  for (const Case& c : cases) {
    // The second case runs before any case has set box, so it shows that the crop box is the
    // default. The last case inherits box 1 from the one before it.
    run(write({c.page}), c.params);
    ASSERT_FALSE(ctx->errorSet) << ctx->error;
    ASSERT_NE(image(), nullptr);
    EXPECT_EQ(image()->desc.width, c.width) << c.sizeText;
    EXPECT_EQ(image()->desc.height, c.height) << c.sizeText;
    EXPECT_NE(info().find(", " + c.sizeText + ", "), std::string::npos) << info();
  }

  // Transparent: nothing drawn on the right half stays (0, 0, 0, 0); white
  // fills it with opaque linear 1.0.
  const std::string half = write({PdfPage{}});
  run(half, {{"dpi", 72.0}, {"background", 1LL}});
  ASSERT_NE(image(), nullptr);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(image()->pixel(75, 25, c), 0.0f) << c;
  EXPECT_EQ(image()->pixel(25, 25, 0), 1.0f);
  EXPECT_EQ(image()->pixel(25, 25, 3), 1.0f);
  // The 72 dpi of the previous run still apply, so the same pixel coordinates hit the same spot on
  // the page.
  run(half, {{"background", 0LL}});
  for (int c = 0; c < 4; ++c) EXPECT_EQ(image()->pixel(75, 25, c), 1.0f) << c;
}

TEST_F(PdfLoadTest, InvalidPagesAndFilesSetTheRenderersError) {
  if (!renders()) GTEST_SKIP() << "built without a PDF renderer";
  const std::string path = write({kLetter, kLetter, kLetter});
  // Both numbers lie just outside 1 to 3 and must be refused rather than moved to the nearest
  // page.
  for (long long page : {0LL, 4LL}) {
    run(path, {{"page", page}});
    EXPECT_EQ(ctx->error, "Invalid page " + std::to_string(page) + ": the document has 3 page(s): " + path);
    EXPECT_FALSE(anyOutput());
  }
  const std::string notPdf = at("not.pdf");
  std::ofstream(notPdf) << "no document here";
  // Page 4 is still set from the loop, so a valid page is given here to leave the unreadable file
  // as the sole cause of the error.
  run(notPdf, {{"page", 1LL}});
  EXPECT_EQ(ctx->error, "Failed to open the PDF file: " + notPdf);
  EXPECT_FALSE(anyOutput());
}

// The node's tiles hold exactly the pixels of the renderer's interleaved
// decode, edge tiles and transparent paper included.
TEST_F(PdfLoadTest, ImageHoldsTheDecodedPixelsBitForBit) {
  if (!renders()) GTEST_SKIP() << "built without a PDF renderer";
  // Fractional corners, slanted edges and a thin line leave partly covered pixels, where a
  // difference in blending or rounding would show.
  const std::string shapes =
      "0.2 0.6 0.9 rg 10.5 12.25 140.3 97.7 re f 0.9 0.1 0.3 rg 150 130 m 290 140 l 220 250 l f "
      "0 0 0 RG 0.7 w 5 5 m 295 255 l S";
  struct Case {
    PdfPage page;
    double dpi;
    long long background;
    long long box;
  };
  // The rotated pages also give sides that are not whole pixels: 260 points at 100 dpi are about
  // 361.1 pixels, and the 240 points of the cropped side at 61 dpi are about 203.3.
  const std::vector<Case> cases = {
      {page("0 0 300 260", "", 0, shapes), 72.0, 0, 1},
      {page("0 0 300 260", "", 0, shapes), 72.0, 1, 1},
      {page("0 0 300 260", "20 10 280 250", 90, shapes), 100.0, 1, 0},
      {page("0 0 300 260", "20 10 280 250", 270, shapes), 61.0, 0, 1},
  };
  for (const Case& c : cases) {
    const std::string path = write({c.page});
    run(path, {{"dpi", c.dpi}, {"background", c.background}, {"box", c.box}});
    ASSERT_FALSE(ctx->errorSet) << ctx->error;
    ASSERT_NE(image(), nullptr);
    std::string error;
    // The direct decode takes flags where the node takes numbers: background 0 means white paper
    // and box 1 means the crop box. The two must be kept in step, or the pictures differ for the
    // wrong reason.
    const std::optional<DecodedImage> decoded =
        decodePdfPageToLinear(path, 1, c.dpi, c.background == 0, c.box == 1, error, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(decoded) << error;
    SCOPED_TRACE(::testing::Message() << c.dpi << " dpi, background " << c.background << ", box " << c.box);
    test::expectTilesHoldPixels(*image(), *decoded);
    EXPECT_EQ(image()->desc.originPath, path);
  }
}

TEST_F(PdfLoadTest, CacheSaltFollowsTheFile) {
  const std::string path = write({PdfPage{}});
  // The file exists already, but the node learns its path from a run, so the salt is still 0.
  EXPECT_EQ(node->cacheSalt(), 0u);
  run(path);
  const std::uint64_t first = node->cacheSalt();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(first, fileStamp(path));
  EXPECT_EQ(node->cacheSalt(), first);
  // Replaces the document under the same path. The salt changes without another run, so it is
  // taken from the file at each call and not stored by the run.
  write({PdfPage{}, PdfPage{}});
  EXPECT_NE(node->cacheSalt(), first);
}

}  // namespace
}  // namespace velto::nodes::detail
