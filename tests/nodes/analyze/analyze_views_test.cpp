// The content-bounds measurement and the view nodes (scopes, false colour):
// the cells samples land in, the counts and texts, the colour scales, the
// legend, and the point-operation declaration of the false-colour node.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "engine/bakeability.h"
#include "engine/graph.h"
#include "engine/graph_snapshot.h"
#include "nodes/analyze/content_bounds.h"
#include "nodes/analyze/false_color.h"
#include "nodes/analyze/scopes.h"
#include "nodes/analyze/view_colors.h"
#include "runtime/registration_lists.h"
#include "tests/nodes/analyze/analyze_test_support.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {
namespace {

// ---- Content bounds ------------------------------------------------------------

class Bounds : public AnalyzeNodes {
 protected:
  struct Rect {
    double x, y, w, h;
    bool found;
  };
  Rect bounds(const core::Value& input, const Params& params = {}, float scale = 1.0f) {
    const testing::NodeRun r = run("velto.analyze.bounds", input, params, scale);
    const bool* found = r.output(4).getIf<bool>();
    EXPECT_NE(found, nullptr);
    EXPECT_NE(r.image(5), nullptr);
    return {scalar(r, 0), scalar(r, 1), scalar(r, 2), scalar(r, 3), found && *found};
  }
};

TEST_F(Bounds, MaskIsTheLuminanceAgainstTheThresholdOnEveryPixel) {
  // 300 x 260 (edge tiles), four channels, with NaN samples: bright content
  // is luminance >= threshold, dark content luminance < threshold, NaN neither.
  const auto sample = [](int x, int y, int c) {
    if (x == 7 && y == 250) return kNaN;
    return c == 3 ? 0.3f : testing::hashedUnit(x, y, c, 4);
  };
  const core::Value input = image(300, 260, 4, sample);
  for (long long content : {0LL, 1LL}) {
    const testing::NodeRun r = run("velto.analyze.bounds", input, {{"content", content}, {"threshold", 0.45}});
    const core::ImageBuffer* mask = r.image(5);
    ASSERT_NE(mask, nullptr);
    int wrong = 0;
    for (int y = 0; y < 260; ++y) {
      for (int x = 0; x < 300; ++x) {
        const float l = 0.2126f * sample(x, y, 0) + 0.7152f * sample(x, y, 1) + 0.0722f * sample(x, y, 2);
        const bool in = content == 1 ? l < 0.45f : l >= 0.45f;
        wrong += mask->pixel(x, y, 0) != (in ? 1.0f : 0.0f);
      }
    }
    EXPECT_EQ(wrong, 0) << "content " << content;
    EXPECT_EQ(mask->pixel(7, 250, 0), 0.0f);
  }
}

TEST_F(Bounds, RectangleAtFullSizeAndInAHalfSizePreview) {
  const Rect full = bounds(image(400, 200, 3, [](int x, int y, int) {
    return x >= 100 && x <= 299 && y >= 50 && y <= 149 ? 1.0f : 0.0f;
  }));
  const Rect preview = bounds(image(200, 100, 3, [](int x, int y, int) {
                                return x >= 50 && x <= 149 && y >= 25 && y <= 74 ? 1.0f : 0.0f;
                              }),
                              {}, 0.5f);
  for (const Rect& r : {full, preview}) {
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.x, 100.0);
    EXPECT_EQ(r.y, 50.0);
    EXPECT_EQ(r.w, 200.0);
    EXPECT_EQ(r.h, 100.0);
  }
}

TEST_F(Bounds, NothingFoundDescribesTheWholeImage) {
  const Rect r = bounds(image(300, 260, 3, flat({0, 0, 0})), {}, 0.5f);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.x, 0.0);
  EXPECT_EQ(r.y, 0.0);
  EXPECT_EQ(r.w, 600.0);
  EXPECT_EQ(r.h, 520.0);
}

TEST_F(Bounds, DarkContentIsTheDarkHalf) {
  const Rect r = bounds(image(300, 260, 3, [](int x, int, int) { return x < 150 ? 0.2f : 0.8f; }), {{"content", 1LL}});
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.x, 0.0);
  EXPECT_EQ(r.w, 150.0);
  EXPECT_EQ(r.h, 260.0);
}

// Three bright frames on a strip, separated by dark bars 20 columns wide.
float strip(int x, int y, int) {
  const bool frame = (x >= 10 && x < 90) || (x >= 110 && x < 190) || (x >= 210 && x < 290);
  return frame && y >= 10 && y < 90 ? 1.0f : 0.0f;
}

TEST_F(Bounds, CentreSearchStopsAtBarsWiderThanTheGap) {
  const core::Value input = image(300, 100, 1, strip);
  // gapX = ceil(0.02 * 300) = 6: the bars stay, the middle frame is returned.
  const Rect middle = bounds(input, {{"search", 1LL}, {"threshold", 0.1}});
  EXPECT_TRUE(middle.found);
  EXPECT_EQ(middle.x, 110.0);
  EXPECT_EQ(middle.w, 80.0);
  EXPECT_EQ(middle.y, 10.0);
  EXPECT_EQ(middle.h, 80.0);
  // gapX = 30: the bars are bridged and the run spans all three frames.
  const Rect all = bounds(input, {{"search", 1LL}, {"threshold", 0.1}, {"minGap", 0.1}});
  EXPECT_EQ(all.x, 10.0);
  EXPECT_EQ(all.w, 280.0);
  // The whole-image search takes every covered column either way.
  const Rect whole = bounds(input, {{"threshold", 0.1}});
  EXPECT_EQ(whole.x, 10.0);
  EXPECT_EQ(whole.w, 280.0);
}

TEST_F(Bounds, UncoveredCentreColumnFindsNothing) {
  const Rect r = bounds(image(300, 100, 1, [](int x, int, int) { return x < 140 || x > 160 ? 1.0f : 0.0f; }),
                        {{"search", 1LL}, {"threshold", 0.1}});
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.w, 300.0);
}

TEST_F(Bounds, ZeroCoverageStillNeedsOnePixel) {
  const Rect r = bounds(image(300, 260, 3, [](int x, int y, int) { return x == 17 && y == 200 ? 1.0f : 0.0f; }),
                        {{"minCoverage", 0.0}});
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.x, 17.0);
  EXPECT_EQ(r.y, 200.0);
  EXPECT_EQ(r.w, 1.0);
  EXPECT_EQ(r.h, 1.0);
}

TEST_F(Bounds, RelativeModeNeverCountsSaturatedWhite) {
  // Left half white (sRGB-view luminance above 0.999), right half mid grey.
  const Rect r = bounds(image(300, 260, 3, [](int x, int, int) { return x < 150 ? 1.0f : 0.5f; }),
                        {{"relative", true}, {"threshold", 0.1}});
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.x, 150.0);
  EXPECT_EQ(r.w, 150.0);
}

TEST(ContentRun, SearchesAsTable) {
  const std::vector<bool> flags = {false, true, true, false, false, true, true, true, false, true, false};
  EXPECT_EQ(findContentRun(flags, 11, 0, 1), (ContentRun{1, 9}));
  EXPECT_EQ(findContentRun(flags, 11, 1, 1), (ContentRun{5, 7}));
  // The one-wide gap at 8 is bridged with minGap 2, the two-wide one at 3..4 with 3.
  EXPECT_EQ(findContentRun(flags, 11, 1, 2), (ContentRun{5, 9}));
  EXPECT_EQ(findContentRun(flags, 11, 1, 3), (ContentRun{1, 9}));
  EXPECT_EQ(findContentRun(std::vector<bool>(4, false), 4, 0, 1), (ContentRun{-1, -1}));
  EXPECT_EQ(findContentRun({}, 0, 1, 1), (ContentRun{-1, -1}));
  const std::uint8_t mask[6] = {1, 0, 1, 1, 1, 0};  // 3 x 2
  EXPECT_EQ(findContentColumns(1.0, mask, 3, 0, 1, 0, 1), (ContentRun{0, 0}));
  EXPECT_EQ(findContentColumns(0.5, mask, 3, 0, 1, 0, 1), (ContentRun{0, 2}));
  EXPECT_EQ(findContentColumns(0.5, mask, 3, 1, 0, 0, 1), (ContentRun{-1, -1}));
  EXPECT_EQ(findContentRows(1.0, mask, 3, 2, 0, 2, 0, 1), (ContentRun{-1, -1}));
  EXPECT_EQ(findContentRows(0.6, mask, 3, 2, 0, 2, 0, 1), (ContentRun{0, 1}));
  EXPECT_EQ(findContentRows(0.6, mask, 3, 2, 1, 2, 0, 1), (ContentRun{-1, -1}));
  EXPECT_EQ(findContentRows(std::nan(""), mask, 3, 2, 0, 2, 0, 1), (ContentRun{0, 1}));
}

// ---- Scopes -------------------------------------------------------------------------

class Scopes : public AnalyzeNodes {
 protected:
  void SetUp() override { ASSERT_TRUE(registerScopesNode(env.nodes, env.builtin)); }

  testing::NodeRun scope(const core::Value& input, Params params) {
    params.push_back({"showOverlay", false});
    return run("velto.analyze.scopes", input, params);
  }
  static std::string info(const testing::NodeRun& r) {
    const std::string* s = r.output(1).getIf<std::string>();
    EXPECT_NE(s, nullptr);
    return s ? *s : std::string();
  }
  // The canvas pixels with any alpha.
  static std::vector<std::pair<int, int>> lit(const core::ImageBuffer& img) {
    std::vector<std::pair<int, int>> cells;
    for (int y = 0; y < img.desc.height; ++y) {
      for (int x = 0; x < img.desc.width; ++x) {
        if (img.pixel(x, y, 3) > 0.0f) cells.emplace_back(x, y);
      }
    }
    return cells;
  }
};

struct CellCase {
  const char* name;
  long long mode;
  std::vector<float> rgb;
  int col;
  int row;
};

TEST_F(Scopes, KnownColoursLandInTheirCells) {
  const std::vector<CellCase> cases = {
      {"vectorscope red", 0, {1, 0, 0}, 50, 13},
      {"vectorscope black", 0, {0, 0, 0}, 64, 63},
      // (2, 0, 0) clamps to the top row.
      {"vectorscope (2, 0, 0)", 0, {2, 0, 0}, 36, 0},
      // Colour cube: red on its hexagon corner (0.866, 0.5).
      {"colour cube red", 2, {1, 0, 0}, 116, 33},
      // Lab: red near a* 80.8, b* 69.9 of the +-150 range.
      {"lab red", 7, {1, 0, 0}, 98, 34},
      // CIE xy: red on (0.64, 0.33), white near D65.
      {"cie red", 8, {1, 0, 0}, 91, 81},
      {"cie white", 8, {1, 1, 1}, 44, 81},
  };
  for (const CellCase& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::NodeRun r = scope(image(3, 2, 3, flat(c.rgb)), {{"mode", c.mode}, {"resolution", 128LL}});
    const core::ImageBuffer* img = r.image(0);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->desc.width, 128);
    EXPECT_EQ(lit(*img), (std::vector<std::pair<int, int>>{{c.col, c.row}}));
  }
}

TEST_F(Scopes, OutOfRangeSamplesAreTintedAndCounted) {
  const testing::NodeRun r = scope(image(1, 1, 3, flat({2, 0, 0})), {{"resolution", 128LL}});
  EXPECT_EQ(info(r).substr(0, info(r).find('\n')),
            "Vektorskop: 1 Pixel, 1 außerhalb des dargestellten Bereichs (Rand magenta markiert).");
  const core::ImageBuffer* img = r.image(0);
  EXPECT_NEAR(img->pixel(36, 0, 0), 0.65f + 0.35f * 0.15f, 1e-6f);
  EXPECT_NEAR(img->pixel(36, 0, 1), 0.35f, 1e-6f);
  EXPECT_EQ(img->pixel(36, 0, 3), 1.0f);
  // The colour cube keeps (1.2, 0, 0) inside and clips (1.3, 0, 0).
  const testing::NodeRun inside = scope(image(1, 1, 3, flat({1.2f, 0, 0})), {{"mode", 2LL}});
  const testing::NodeRun outside = scope(image(1, 1, 3, flat({1.3f, 0, 0})), {{"mode", 2LL}});
  EXPECT_EQ(info(inside), "Farbwürfel: 1 Pixel, 0 außerhalb des dargestellten Bereichs (Rand magenta markiert).");
  EXPECT_EQ(info(outside), "Farbwürfel: 1 Pixel, 1 außerhalb des dargestellten Bereichs (Rand magenta markiert).");
}

TEST_F(Scopes, ColourSharesAndTheirLine) {
  EXPECT_EQ(colorShareClass(1, 0, 0), 1);
  EXPECT_EQ(colorShareClass(1, 0.5, 0), 2);
  EXPECT_EQ(colorShareClass(0, 1, 0), 4);
  EXPECT_EQ(colorShareClass(0, 0, 1), 6);
  EXPECT_EQ(colorShareClass(0.3, 0.3, 0.3), 0);
  EXPECT_EQ(colorShareClass(std::nan(""), 0, 0), 0);
  // Five eighths neutral, one eighth red, one quarter green.
  const core::Value input = image(8, 1, 3, [](int x, int, int c) {
    if (x == 5) return c == 0 ? 1.0f : 0.0f;
    if (x >= 6) return c == 1 ? 1.0f : 0.0f;
    return 0.4f;
  });
  const std::string text = info(scope(input, {}));
  EXPECT_EQ(text.substr(text.find('\n') + 1),
            "Farbanteile (8 Klassen, OKLCh-Farbton): Neutral 62.5 %, Rot 12.5 %, Orange 0.0 %, Gelb 0.0 %, "
            "Gruen 25.0 %, Cyan 0.0 %, Blau 0.0 %, Magenta 0.0 %");
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  EXPECT_EQ(info(scope(input, {})),
            "Vectorscope: 8 pixels, 0 outside the displayed range (edge marked magenta).\nColor shares (8 classes, "
            "OKLCh hue): Neutral 62.5 %, Red 12.5 %, Orange 0.0 %, Yellow 0.0 %, Green 25.0 %, Cyan 0.0 %, Blue 0.0 %, "
            "Magenta 0.0 %");
}

TEST_F(Scopes, ParadePanelsAndItsGermanText) {
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const testing::NodeRun r = scope(image(300, 260, 3, flat({0.5f, 0.25f, 1.5f})), {{"mode", 1LL}});
  const core::ImageBuffer* img = r.image(0);
  ASSERT_EQ(img->desc.width, 512);
  for (int y = 0; y < 512; ++y) {
    EXPECT_EQ(img->pixel(510, y, 3), 0.0f);
    EXPECT_EQ(img->pixel(511, y, 3), 0.0f);
  }
  // Red at level 0.5, green at 0.25, blue clipped to the top row of the third panel.
  EXPECT_GT(img->pixel(169, 255, 3), 0.0f);
  EXPECT_GT(img->pixel(170, 383, 3), 0.0f);
  EXPECT_GT(img->pixel(509, 0, 3), 0.0f);
  EXPECT_EQ(info(r), "Parade: 234000 Kanal-Samples (300 x 260 Eingangsbild), 78000 außerhalb [0,1] (Rand magenta markiert).");
  // Any mode outside 0 to 8 is the parade.
  EXPECT_EQ(info(scope(image(2, 2, 1, flat({0.5f})), {{"mode", 9LL}})).substr(0, 7), "Parade:");
}

TEST_F(Scopes, WaveformLevelsAndTexts) {
  // Linear 0.18 grey: L* 49.5 whatever the encoding; encoded luma at about 46 %.
  for (long long encoding : {0LL, 1LL}) {
    const testing::NodeRun r =
        scope(image(20, 10, 3, flat({0.18f, 0.18f, 0.18f})), {{"mode", 5LL}, {"waveformEncoding", encoding}});
    for (const auto& [x, y] : lit(*r.image(0))) EXPECT_EQ(y, 511 - 253) << x;
    EXPECT_EQ(info(r), "Waveform L*: 200 Pixel (20 x 10 Eingangsbild), 0 außerhalb des Bereichs 0..1 (Rand magenta markiert).");
  }
  const testing::NodeRun luma = scope(image(20, 10, 3, flat({0.18f, 0.18f, 0.18f})), {{"mode", 4LL}});
  for (const auto& [x, y] : lit(*luma.image(0))) EXPECT_EQ(y, 511 - 236) << x;
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const testing::NodeRun rgb = scope(image(20, 10, 3, flat({1.2f, 0.5f, -0.1f})), {{"mode", 3LL}});
  EXPECT_EQ(info(rgb), "Waveform RGB: 200 pixels (20 x 10 input image), 200 outside the 0..1 range (edge marked magenta).");
}

TEST_F(Scopes, CieSkipsBlackAndNonFinitePixelsAreNotPlotted) {
  const testing::NodeRun black = scope(image(5, 5, 3, flat({0, 0, 0})), {{"mode", 8LL}});
  EXPECT_EQ(info(black), "CIE xy: 0 Pixel, 0 außerhalb des dargestellten Bereichs (Rand magenta markiert).");
  EXPECT_TRUE(lit(*black.image(0)).empty());
  // NaN, +inf and -inf in every channel position, through every mode.
  const core::Value input = image(300, 260, 4, [](int x, int y, int c) {
    const float specials[3] = {kNaN, kInf, -kInf};
    return y == 3 && x >= 7 && x < 19 && (x - 7) % 4 == c ? specials[(x - 7) / 4] : pattern(x, y, c);
  });
  for (long long mode = 0; mode <= 9; ++mode) {
    const testing::NodeRun r = scope(input, {{"mode", mode}, {"resolution", 128LL}});
    EXPECT_NE(r.image(0), nullptr);
    EXPECT_FALSE(info(r).empty());
  }
  // A NaN pixel is left out of the total and the shares.
  const std::string text = info(scope(image(2, 1, 3, [](int x, int, int) { return x == 0 ? kNaN : 0.5f; }), {}));
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "Vektorskop: 1 Pixel, 0 außerhalb des dargestellten Bereichs (Rand magenta markiert).");
  EXPECT_NE(text.find("Neutral 100.0 %"), std::string::npos);
}

TEST_F(Scopes, SizeAndMissingImage) {
  const testing::NodeRun small = scope(image(4, 4, 3), {{"resolution", 100LL}});
  EXPECT_EQ(small.image(0)->desc.width, 128);
  const testing::NodeRun big = scope(image(4, 4, 3), {{"resolution", 4096LL}});
  EXPECT_EQ(big.image(0)->desc.height, 2048);
  const testing::NodeRun none = scope(core::Value{}, {});
  EXPECT_EQ(info(none), "Kein Bild angeschlossen.");
  EXPECT_TRUE(lit(*none.image(0)).empty());
}

TEST_F(Scopes, ChromaZoomStretchesTheLabAndLchRanges) {
  // Rec.709 red: CIELAB (D50) a* 80.81, b* 69.89, chroma 106.8, hue 40.9.
  struct Zoom {
    long long mode;
    double zoom;
    int col, row;
    bool outside;
  };
  for (const Zoom& z : {Zoom{7, 1.0, 98, 34, false}, Zoom{7, 1.5, 115, 19, false}, Zoom{7, 2.0, 127, 4, true},
                        Zoom{6, 1.0, 14, 36, false}, Zoom{6, 1.40, 14, 0, false}, Zoom{6, 1.42, 14, 0, true}}) {
    SCOPED_TRACE(::testing::Message() << "mode " << z.mode << " zoom " << z.zoom);
    const testing::NodeRun r =
        scope(image(3, 2, 3, flat({1, 0, 0})), {{"mode", z.mode}, {"resolution", 128LL}, {"chromaZoom", z.zoom}});
    EXPECT_EQ(lit(*r.image(0)), (std::vector<std::pair<int, int>>{{z.col, z.row}}));
    EXPECT_NE(info(r).find(z.outside ? ": 6 Pixel, 6 außerhalb" : ": 6 Pixel, 0 außerhalb"), std::string::npos)
        << info(r);
    // A clipped cell is tinted magenta: its blue equals its red.
    const core::ImageBuffer& img = *r.image(0);
    EXPECT_EQ(img.pixel(z.col, z.row, 2) > 0.5f, z.outside);
  }
  // The zoom is clamped to 1 to 8: 0.5 draws as 1 and 12 as 8.
  const core::Value red = image(3, 2, 3, flat({1, 0, 0}));
  for (long long mode : {6LL, 7LL}) {
    EXPECT_EQ(imagePixels(scope(red, {{"mode", mode}, {"chromaZoom", 0.5}})),
              imagePixels(scope(red, {{"mode", mode}, {"chromaZoom", 1.0}})));
    EXPECT_EQ(imagePixels(scope(red, {{"mode", mode}, {"chromaZoom", 12.0}})),
              imagePixels(scope(red, {{"mode", mode}, {"chromaZoom", 8.0}})));
  }
  // The vectorscope's range stays fixed.
  EXPECT_EQ(imagePixels(scope(red, {{"chromaZoom", 4.0}})), imagePixels(scope(red, {})));
}

class ScopeOverlays : public Scopes {
 protected:
  static constexpr int kN = 128;
  // The scope of a grey image at "intensity" 0, so that only the overlay shows.
  const core::ImageBuffer& overlay(Params params) {
    params.insert(params.end(), {{"resolution", static_cast<long long>(kN)}, {"intensity", 0.0}});
    runs_.push_back(run("velto.analyze.scopes", image(3, 2, 3, flat({0.4f, 0.4f, 0.4f})), params));
    return *runs_.back().image(0);
  }
  static RgbaColor at(const core::ImageBuffer& img, int x, int y) {
    return {img.pixel(x, y, 0), img.pixel(x, y, 1), img.pixel(x, y, 2), img.pixel(x, y, 3)};
  }
  // A pixel the overlay painted in `colour` alone (any coverage).
  static void expectPainted(const core::ImageBuffer& img, int x, int y, RgbaColor colour) {
    const RgbaColor p = at(img, x, y);
    EXPECT_GT(p[3], 0.2f * colour[3]) << x << "," << y;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], colour[c], 1e-5f) << x << "," << y << " channel " << c;
  }
  static void expectEmpty(const core::ImageBuffer& img, int x, int y) {
    EXPECT_EQ(img.pixel(x, y, 3), 0.0f) << x << "," << y;
  }
  std::vector<testing::NodeRun> runs_;
};

TEST_F(ScopeOverlays, EachModeDrawsItsOverlayWithItsSettings) {
  // The node's overlay is the drawing of its mode with the gamut, the skin
  // line switch and the chroma range of the settings; nothing else shows.
  struct Case {
    long long mode, gamut;
    bool skinLine;
    double zoom;
  };
  for (const Case& c : {Case{0, 0, true, 1}, Case{0, 1, false, 1}, Case{0, 2, true, 3}, Case{2, 0, true, 1},
                        Case{6, 0, true, 2}, Case{7, 0, true, 1}, Case{7, 2, true, 1.5}, Case{7, 1, true, 9},
                        Case{8, 0, true, 1}, Case{8, 1, true, 1}, Case{8, 2, true, 1}}) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " gamut " << c.gamut << " zoom " << c.zoom);
    RgbaCanvas want(kN, kN);
    switch (c.mode) {
      case 0:
        drawVectorscopeGraticule(want, kN, c.gamut);
        if (c.skinLine) drawSkinToneLine(want, kN);
        break;
      case 2: drawColorCubeGraticule(want, kN); break;
      case 6: drawLchGraticule(want, kN); break;
      case 7: drawLabGraticule(want, kN, c.gamut, 150.0 / std::min(c.zoom, 8.0)); break;
      default: drawCieDiagram(want, kN, c.gamut); break;
    }
    const core::ImageBuffer& got =
        overlay({{"mode", c.mode}, {"gamut", c.gamut}, {"showSkinLine", c.skinLine}, {"chromaZoom", c.zoom}});
    int differing = 0;
    for (int y = 0; y < kN; ++y) {
      for (int x = 0; x < kN; ++x) {
        const RgbaColor w = canvasPixel(want, x, y);
        for (int ch = 0; ch < 4; ++ch) differing += got.pixel(x, y, ch) != w[ch] ? 1 : 0;
      }
    }
    EXPECT_EQ(differing, 0);
  }
  // Without "showOverlay" neither graticule nor skin line is drawn.
  const testing::NodeRun plain = scope(image(3, 2, 3, flat({0.4f, 0.4f, 0.4f})),
                                       {{"resolution", 128LL}, {"showSkinLine", true}});
  EXPECT_EQ(lit(*plain.image(0)), (std::vector<std::pair<int, int>>{{64, 63}}));
}

TEST_F(ScopeOverlays, VectorscopeGraticuleTargetsAndSkinLine) {
  const core::ImageBuffer& rec709 = overlay({});
  // The horizontal axis through the centre (64, 64), one pixel wide, covers
  // half of rows 63 and 64.
  for (int y : {63, 64}) {
    expectPainted(rec709, 10, y, {0.4f, 0.4f, 0.4f, 0.6f});
    EXPECT_NEAR(rec709.pixel(10, y, 3), 0.3f, 1e-6f);
  }
  expectEmpty(rec709, 10, 62);
  // The outer ring (radius 64) up and to the left, away from the targets.
  expectPainted(rec709, 18, 18, {0.4f, 0.4f, 0.4f, 0.6f});
  // The red target: (B - Y, R - Y) = (-0.2126, 0.7874) lies at (50.39, 13.61);
  // its ring (radius 3, width 2) passes through pixel (50, 10).
  expectPainted(rec709, 50, 10, {1, 0, 0, 0.9f});
  expectEmpty(rec709, 48, 3);
  // The blue target (0.9278, -0.0722) at (123.38, 68.62): pixel (126, 68) on its ring.
  expectPainted(rec709, 126, 68, {0, 0, 1, 0.9f});
  // The skin-tone line from the centre at 123 degrees, and its tick at 40 %.
  expectPainted(rec709, 43, 31, {1.0f, 0.78f, 0.45f, 0.85f});
  expectPainted(rec709, 51, 41, {1.0f, 0.78f, 0.45f, 0.85f});
  const core::ImageBuffer& noSkin = overlay({{"showSkinLine", false}});
  expectEmpty(noSkin, 43, 31);
  expectEmpty(noSkin, 51, 41);
  expectPainted(noSkin, 50, 10, {1, 0, 0, 0.9f});
  // DCI-P3 moves the red target up to (48.09, 0.25), just inside the top edge;
  // Rec.2020 moves it beyond the top edge, so no red ring shows.
  const core::ImageBuffer& p3 = overlay({{"gamut", 1LL}});
  expectPainted(p3, 48, 3, {1, 0, 0, 0.9f});
  expectEmpty(p3, 50, 10);
  const core::ImageBuffer& rec2020 = overlay({{"gamut", 2LL}});
  for (int y = 0; y < kN; ++y) {
    for (int x = 0; x < kN; ++x) {
      const RgbaColor p = at(rec2020, x, y);
      EXPECT_FALSE(p[3] > 0.0f && p[0] > 0.9f && p[1] < 0.1f && p[2] < 0.1f) << "red at " << x << "," << y;
    }
  }
}

TEST_F(ScopeOverlays, ColourCubeAxesAndEdges) {
  const core::ImageBuffer& cube = overlay({{"mode", 2LL}});
  const RgbaColor edge = {0.6f, 0.6f, 0.65f, 0.8f};
  // Midpoints of black-red, red-magenta and cyan-white, from the corner
  // positions of the cube projection.
  expectPainted(cube, 90, 48, edge);
  expectPainted(cube, 90, 18, edge);
  expectPainted(cube, 37, 79, edge);
  // The horizontal axis, away from every edge (the vertical one lies under
  // the black-green and magenta-white edges).
  expectPainted(cube, 5, 63, {0.4f, 0.4f, 0.4f, 0.5f});
  expectEmpty(cube, 100, 60);
  expectEmpty(cube, 20, 20);
}

// The LCh hue strip's colour of column x: the most colourful OKLCh colour of
// lightness 0.72 and the column's hue that sRGB holds (chroma 0.12 * 0.85^k).
std::array<float, 3> hueStripColour(int x, int n) {
  const double h = (x + 0.5) / n * 360.0 * 3.14159265358979323846 / 180.0;
  for (int k = 0; k < 24; ++k) {
    const double c = 0.12 * std::pow(0.85, k);
    const double a = c * std::cos(h), b = c * std::sin(h);
    const double l = std::pow(0.72 + 0.3963377774 * a + 0.2158037573 * b, 3);
    const double m = std::pow(0.72 - 0.1055613458 * a - 0.0638541728 * b, 3);
    const double s = std::pow(0.72 - 0.0894841775 * a - 1.2914855480 * b, 3);
    const double rgb[3] = {4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
                           -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
                           -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s};
    if (std::all_of(rgb, rgb + 3, [](double v) { return v >= -0.001 && v <= 1.001; })) {
      return {static_cast<float>(std::clamp(rgb[0], 0.0, 1.0)), static_cast<float>(std::clamp(rgb[1], 0.0, 1.0)),
              static_cast<float>(std::clamp(rgb[2], 0.0, 1.0))};
    }
  }
  return {0.373248f, 0.373248f, 0.373248f};
}

TEST_F(ScopeOverlays, LchHueStripAndGrid) {
  const core::ImageBuffer& lch = overlay({{"mode", 6LL}});
  // The strip: the bottom max(N / 64, 4) = 4 rows, opaque.
  for (int x = 0; x < kN; ++x) {
    const std::array<float, 3> want = hueStripColour(x, kN);
    for (int y = kN - 4; y < kN; ++y) {
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(lch.pixel(x, y, c), want[static_cast<std::size_t>(c)], 2e-5f) << x;
      EXPECT_EQ(lch.pixel(x, y, 3), 1.0f);
    }
  }
  EXPECT_LT(lch.pixel(10, kN - 5, 3), 1.0f);
  // Chroma lines at 25, 50 and 75 % and hue lines every 60 degrees.
  expectPainted(lch, 10, 96, {0.4f, 0.4f, 0.4f, 0.6f});
  expectPainted(lch, 10, 32, {0.4f, 0.4f, 0.4f, 0.6f});
  expectPainted(lch, 21, 50, {0.4f, 0.4f, 0.4f, 0.6f});
  expectPainted(lch, 106, 50, {0.4f, 0.4f, 0.4f, 0.6f});
  expectEmpty(lch, 10, 50);
  // At the default size 512 the strip is 8 rows high.
  const testing::NodeRun big = run("velto.analyze.scopes", image(3, 2, 3, flat({0.4f, 0.4f, 0.4f})),
                                   {{"mode", 6LL}, {"intensity", 0.0}});
  EXPECT_EQ(big.image(0)->pixel(200, 504, 3), 1.0f);
  EXPECT_LT(big.image(0)->pixel(200, 503, 3), 1.0f);
}

TEST_F(ScopeOverlays, LabTargetsFollowTheChromaRange) {
  // Red at a* 80.81, b* 69.89: (98.48, 34.18) with the range 150; its ring
  // passes through pixel (98, 31). With the range 100 (zoom 1.5) it sits at
  // (115.72, 19.27); with 75 (zoom 2) beyond the right edge.
  const core::ImageBuffer& wide = overlay({{"mode", 7LL}});
  const core::ImageBuffer& closer = overlay({{"mode", 7LL}, {"chromaZoom", 1.5}});
  const core::ImageBuffer& close = overlay({{"mode", 7LL}, {"chromaZoom", 2.0}});
  EXPECT_GT(wide.pixel(98, 31, 0) - wide.pixel(98, 31, 1), 0.3f);
  EXPECT_LT(closer.pixel(98, 31, 0) - closer.pixel(98, 31, 1), 0.1f);
  expectPainted(closer, 115, 16, {1, 0, 0, 0.9f});
  EXPECT_LT(close.pixel(98, 31, 0) - close.pixel(98, 31, 1), 0.1f);
  EXPECT_LT(close.pixel(115, 16, 0) - close.pixel(115, 16, 1), 0.1f);
  // The rings of the graticule stay where they are.
  expectPainted(close, 18, 18, {0.4f, 0.4f, 0.4f, 0.6f});
}

// CIE 1931 chromaticity of a wavelength from the piecewise-Gaussian fit.
std::array<double, 2> locus(double lambda) {
  const auto g = [lambda](double mu, double s1, double s2) {
    const double t = (lambda - mu) / (lambda < mu ? s1 : s2);
    return std::exp(-0.5 * t * t);
  };
  const double x = 1.056 * g(599.8, 37.9, 31.0) + 0.362 * g(442.0, 16.0, 26.7) - 0.065 * g(501.1, 20.4, 26.2);
  const double y = 0.821 * g(568.8, 46.9, 40.5) + 0.286 * g(530.9, 16.3, 31.1);
  const double z = 1.217 * g(437.0, 11.8, 36.0) + 0.681 * g(459.0, 26.0, 13.8);
  return {x / (x + y + z), y / (x + y + z)};
}

TEST_F(ScopeOverlays, CieLocusTrianglesAndWhitePoint) {
  const RgbaColor locusColour = {0.75f, 0.75f, 0.8f, 0.8f};
  const core::ImageBuffer& rec709 = overlay({{"mode", 8LL}});
  // The locus with its dots at 500 and 550 nm.
  for (double lambda : {500.0, 550.0}) {
    const std::array<double, 2> xy = locus(lambda);
    const int px = static_cast<int>(xy[0] / 0.9 * kN), py = static_cast<int>(kN - xy[1] / 0.9 * kN);
    SCOPED_TRACE(lambda);
    expectPainted(rec709, px, py, locusColour);
  }
  const std::array<double, 2> at650 = locus(650.0);
  EXPECT_NEAR(at650[0], 0.7208648921593472, 1e-12);
  EXPECT_NEAR(at650[1], 0.2791350307065298, 1e-12);
  // The D65 mark at (44.47, 81.21), white.
  expectPainted(rec709, 44, 81, {1, 1, 1, 0.8f});
  // Rec.709's red corner (0.64, 0.33) at (91.02, 81.07): its ring passes
  // through pixel (91, 84). Rec.2020's red corner (0.708, 0.292) at
  // (100.69, 86.47) has its ring through pixel (100, 83) only with "Rec.2020".
  expectPainted(rec709, 91, 84, {1.0f, 0.2f, 0.2f, 0.9f});
  expectEmpty(rec709, 100, 83);
  const core::ImageBuffer& rec2020 = overlay({{"mode", 8LL}, {"gamut", 2LL}});
  expectPainted(rec2020, 100, 83, {1.0f, 0.2f, 0.2f, 0.9f});
  expectPainted(rec2020, 91, 84, {1.0f, 0.2f, 0.2f, 0.9f});  // the Rec.709 reference
  // Display P3's green corner (0.265, 0.69) at (37.69, 29.87): ring through (34, 29).
  const core::ImageBuffer& p3 = overlay({{"mode", 8LL}, {"gamut", 1LL}});
  expectPainted(p3, 34, 29, {0.2f, 1.0f, 0.2f, 0.9f});
  expectEmpty(rec709, 34, 29);
}

// ---- False colour ---------------------------------------------------------------------

class FalseColor : public AnalyzeNodes {
 protected:
  void SetUp() override { ASSERT_TRUE(registerFalseColorNode(env.nodes, env.builtin)); }
  std::vector<float> colourOf(std::vector<float> rgb, Params params) {
    const testing::NodeRun r = run("velto.analyze.falsecolor", image(3, 2, 3, flat(rgb)), params);
    const core::ImageBuffer* img = r.image(0);
    return {img->pixel(1, 1, 0), img->pixel(1, 1, 1), img->pixel(1, 1, 2)};
  }
};

TEST_F(FalseColor, ScalesAndBounds) {
  EXPECT_EQ(falseColorRow(kElZoneBands, -6.0), 1u);
  EXPECT_EQ(falseColorRow(kArriBands, -6.0), 1u);
  EXPECT_EQ(falseColorRow(kElZoneBands, std::nextafter(-6.0, -7.0)), 0u);
  EXPECT_EQ(falseColorRow(kElZoneBands, std::nan("")), 0u);
  EXPECT_EQ(falseColorRow(kElZoneBands, 1e300), 15u);
  EXPECT_NEAR(falseColorStops(0.0f, 1.0f), -17.4576, 1e-4);
  EXPECT_EQ(falseColorStops(0.18f, 1.0f), 0.0);
  EXPECT_EQ(colourOf({0, 0, 0}, {}), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(colourOf({0, 0, 0}, {{"mode", 2LL}}), (std::vector<float>{0.7f, 0, 1}));
  // 0.18 grey: 0 stops (green), about 46.1 IRE (green), L* about 49.5 ("L* 44 - 50").
  EXPECT_EQ(colourOf({0.18f, 0.18f, 0.18f}, {{"mode", 1LL}}), (std::vector<float>{0, 1, 0}));
  EXPECT_EQ(colourOf({0.18f, 0.18f, 0.18f}, {{"mode", 3LL}}), (std::vector<float>{0, 0.8f, 0.1f}));
  // Opacity mixes; a mode outside the list mixes with black.
  EXPECT_EQ(colourOf({0.5f, 0.5f, 0.5f}, {{"opacity", 0.0}}), (std::vector<float>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(colourOf({0.5f, 0.5f, 0.5f}, {{"mode", 7LL}, {"opacity", 0.5}}), (std::vector<float>{0.25f, 0.25f, 0.25f}));
  // Hue map: neutral keeps its luminance; red is drawn at its hue.
  const std::vector<float> grey = colourOf({0.3f, 0.3f, 0.3f}, {{"mode", 4LL}});
  EXPECT_NEAR(grey[0], 0.3f, 1e-6f);
  const std::vector<float> red = colourOf({1, 0, 0}, {{"mode", 4LL}});
  EXPECT_GT(red[0], red[1]);
  EXPECT_GT(red[0], red[2]);
}

// Pixels (r, g, b) spread over the float range and crowded around the
// luminances where each scale changes row, as one 300 x 260 image.
std::vector<std::array<float, 3>> scaleProbePixels(float calibration) {
  std::vector<std::array<float, 3>> pixels;
  for (std::uint32_t bits = 0; bits < 0x7f800000u; bits += 0x10001u * 3u) {
    const float v = std::bit_cast<float>(bits);
    pixels.push_back({v, 0.0f, 0.0f});
    pixels.push_back({0.0f, v, v});
  }
  const auto around = [&pixels](float centre, bool grey) {
    float v = centre;
    for (int i = 0; i < 24; ++i) v = std::nextafter(v, 0.0f);
    for (int i = 0; i < 48; ++i, v = std::nextafter(v, kInf)) {
      pixels.push_back(grey ? std::array<float, 3>{v, v, v} : std::array<float, 3>{v, 0.0f, 0.0f});
    }
  };
  for (std::size_t i = 1; i < kElZoneBands.size(); ++i) {
    around(static_cast<float>(0.18 * calibration * std::exp2(kElZoneBands[i].lowerBound) / 0.2126), false);
  }
  for (std::size_t i = 1; i < kArriBands.size(); ++i) {
    around(static_cast<float>(0.18 * calibration * std::exp2(kArriBands[i].lowerBound) / 0.2126), false);
  }
  for (std::size_t i = 1; i < kIreBands.size(); ++i) {
    around(decodeSrgbMirrored(static_cast<float>(kIreBands[i].lowerBound / 100.0)), true);
  }
  pixels.push_back({-1.0f, -2.0f, 0.5f});
  pixels.push_back({std::numeric_limits<float>::max(), 0.0f, 0.0f});
  return pixels;
}

TEST_F(FalseColor, StopAndIreRowsAreTheScaleRowsOfEveryPixel) {
  // The rows of the direct reading: stops by log2 or IRE of the encoded luma,
  // looked up in the scale.
  const auto lum = [](float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; };
  for (float calibration : {1.0f, 0.25f, 1.37f}) {
    const std::vector<std::array<float, 3>> pixels = scaleProbePixels(calibration);
    const int w = 300, h = 260;
    ASSERT_LE(pixels.size(), static_cast<std::size_t>(w * h));
    const auto at = [&pixels](int x, int y) -> std::array<float, 3> const& {
      return pixels[static_cast<std::size_t>(y * 300 + x) % pixels.size()];
    };
    // Three and four channels (the four-channel rows take the vectorised path),
    // fully opaque and mixed.
    const std::array<std::pair<int, float>, 2> layouts = {{{3, 1.0f}, {4, 0.7f}}};
    for (auto [channels, opacity] : layouts) {
      const core::Value input = image(w, h, channels, [&](int x, int y, int c) {
        return c < 3 ? at(x, y)[static_cast<std::size_t>(c)] : 0.5f;
      });
      for (long long mode : {0LL, 1LL, 2LL}) {
        SCOPED_TRACE("mode " + std::to_string(mode) + ", calibration " + std::to_string(calibration) + ", channels " +
                     std::to_string(channels));
        const testing::NodeRun r = run("velto.analyze.falsecolor", input,
                                       {{"mode", mode},
                                        {"middleGrayCalibration", static_cast<double>(calibration)},
                                        {"opacity", static_cast<double>(opacity)}});
        const core::ImageBuffer* out = r.image(0);
        ASSERT_NE(out, nullptr);
        int wrong = 0;
        for (int y = 0; y < h && wrong < 5; ++y) {
          for (int x = 0; x < w && wrong < 5; ++x) {
            const std::array<float, 3>& p = at(x, y);
            float const* colour = nullptr;
            if (mode == 1) {
              const float v =
                  100.0f * lum(encodeSrgbMirrored(p[0]), encodeSrgbMirrored(p[1]), encodeSrgbMirrored(p[2]));
              colour = kIreBands[falseColorRow(kIreBands, v)].color;
            } else {
              const double stops = falseColorStops(lum(p[0], p[1], p[2]), calibration);
              colour = mode == 0 ? kElZoneBands[falseColorRow(kElZoneBands, stops)].color
                                 : kArriBands[falseColorRow(kArriBands, stops)].color;
            }
            for (int c = 0; c < 3; ++c) {
              const float expected = colour[c] * opacity + (1.0f - opacity) * p[static_cast<std::size_t>(c)];
              if (std::bit_cast<std::uint32_t>(out->pixel(x, y, c)) != std::bit_cast<std::uint32_t>(expected)) {
                ++wrong;
                ADD_FAILURE() << "pixel " << p[0] << "," << p[1] << "," << p[2] << " channel " << c;
              }
            }
          }
        }
      }
    }
  }
}

// The hue map's colour of one pixel as the node computed it pixel by pixel:
// the OKLCh display colour of the OKLab hue, or the clamped luminance as grey
// where the chroma is below 0.02.
std::array<float, 3> hueMapOfPixel(float r, float g, float b) {
  const std::array<double, 2> ab = oklabChroma(r, g, b);
  if (std::hypot(ab[0], ab[1]) < 0.02) {
    const float y = std::clamp(0.2126f * r + 0.7152f * g + 0.0722f * b, 0.0f, 1.0f);
    return {y, y, y};
  }
  double h = std::fmod(std::atan2(ab[1], ab[0]) * (180.0 / 3.14159265358979323846), 360.0);
  if (h < 0.0) h += 360.0;
  return oklchDisplayColor(0.75, 0.15, h, 0.421875f);
}

// Colours around the hue map's grey limit: from greys of several levels
// along several tints, the tint where the chroma reaches 0.02 (by halving),
// then the colours a few float steps of red either side of it; then random
// greys and tints near the limit.
std::vector<std::array<float, 3>> hueLimitPixels() {
  const auto chroma = [](std::array<float, 3> const& c) {
    const std::array<double, 2> ab = oklabChroma(c[0], c[1], c[2]);
    return std::hypot(ab[0], ab[1]);
  };
  const auto along = [](float grey, std::array<float, 3> const& tint, double t) {
    return std::array<float, 3>{static_cast<float>(grey + t * tint[0]), static_cast<float>(grey + t * tint[1]),
                                static_cast<float>(grey + t * tint[2])};
  };
  std::vector<std::array<float, 3>> pixels;
  for (float grey : {0.004f, 0.18f, 0.7f, 3.0f}) {
    for (std::array<float, 3> const& tint : {std::array<float, 3>{1.0f, 0.0f, -1.0f}, {0.0f, 1.0f, 0.0f},
                                             {-0.3f, 0.2f, 1.0f}, {1.0f, 0.4f, 0.1f}}) {
      double below = 0.0, above = 4.0 * grey;
      for (int i = 0; i < 80; ++i) {
        const double mid = 0.5 * (below + above);
        (chroma(along(grey, tint, mid)) < 0.02 ? below : above) = mid;
      }
      std::array<float, 3> c = along(grey, tint, below);
      for (int i = 0; i < 12; ++i) c[0] = std::nextafter(c[0], -kInf);
      for (int i = 0; i < 24; ++i, c[0] = std::nextafter(c[0], kInf)) pixels.push_back(c);
    }
  }
  // Greys from 10^-6 to 10^3 with tints of every direction whose chroma
  // lies within 3 % of the limit either side.
  std::uint32_t mix = 777u;
  const auto next = [&mix] {
    mix = mix * 1664525u + 1013904223u;
    return static_cast<double>(mix >> 8) / 16777216.0;
  };
  while (pixels.size() < 4800) {
    const auto grey = static_cast<float>(std::pow(10.0, -6.0 + 9.0 * next()));
    const std::array<float, 3> tint = {static_cast<float>(next() - 0.5), static_cast<float>(next() - 0.5),
                                       static_cast<float>(next() - 0.5)};
    const double t = 0.01 * grey;
    const double reached = chroma(along(grey, tint, t));
    if (!(reached > 0.0)) continue;
    pixels.push_back(along(grey, tint, t * 0.02 / reached * (0.97 + 0.06 * next())));
  }
  return pixels;
}

// The hue map's rows (eight pixels at a time, the grey ones settled in lanes)
// against the pixel rule, bit for bit: rows of 300, 13, 7 and 1 pixels, one
// to four channels, colours at the grey limit, non-finite, -0, subnormal,
// negative and beyond float's cube-root lanes, alpha 0, fully opaque and mixed.
TEST_F(FalseColor, HueMapRowsAreThePixelRuleOfEveryPixel) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  std::vector<std::array<float, 3>> pixels = hueLimitPixels();
  const std::vector<std::array<float, 3>> special = {
      {kNaN, 0.2f, 0.2f},  {0.3f, kInf, 0.3f},    {-kInf, 0.1f, 0.1f}, {kInf, kInf, kInf},   {-0.0f, -0.0f, -0.0f},
      {0.0f, 0.0f, 0.0f},  {tiny, tiny, tiny},    {tiny, 0.0f, -tiny}, {-0.2f, -0.2f, -0.2f}, {-0.01f, 0.02f, 0.0f},
      {1.0f, 0.0f, 0.0f},  {0.0f, 0.0f, 1.0f},    {0.5f, 0.5f, 0.5f},  {3e38f, 3e38f, 3e38f}, {3e38f, 0.0f, -3e38f},
      {1e-30f, 2e-30f, 1e-30f}, {2.0f, 2.0f, 2.0f}, {0.3f, 0.31f, 0.29f},
  };
  pixels.insert(pixels.end(), special.begin(), special.end());
  std::uint32_t mix = 12345u;
  while (pixels.size() < 7000) {
    std::array<float, 3> c{};
    for (float& v : c) {
      mix = mix * 1664525u + 1013904223u;
      v = static_cast<float>(mix >> 8) / 16777216.0f * 1.4f - 0.2f;
    }
    // Mostly near grey: a third of the tints as large as the limit's.
    if (pixels.size() % 3 != 0) c[1] = c[2] = c[0] + 0.02f * (c[1] - c[0]);
    pixels.push_back(c);
  }
  for (const auto& size : {std::pair{300, 24}, std::pair{13, 9}, std::pair{7, 5}, std::pair{1, 4}}) {
    const int w = size.first;
    const int h = size.second;
    for (int channels = 1; channels <= 4; ++channels) {
      // Start each image at another place in the list, so that every pixel
      // lands in the eight-pixel groups and in the rows' ends.
      const auto at = [&pixels, w](int x, int y) -> std::array<float, 3> const& {
        return pixels[static_cast<std::size_t>(y * w + x + w * 7) % pixels.size()];
      };
      const core::Value input = image(w, h, channels, [&](int x, int y, int c) {
        if (c == 3) return (x + y) % 3 == 0 ? 0.0f : 0.5f;
        return at(x, y)[static_cast<std::size_t>(c)];
      });
      for (float opacity : {1.0f, 0.6f}) {
        SCOPED_TRACE(std::to_string(w) + " pixels across, " + std::to_string(channels) + " channels, opacity " +
                     std::to_string(opacity));
        const testing::NodeRun r =
            run("velto.analyze.falsecolor", input, {{"mode", 4LL}, {"opacity", static_cast<double>(opacity)}});
        ASSERT_NE(r.image(0), nullptr);
        std::vector<float> got, expected;
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            // Missing colour channels repeat the first.
            const std::array<float, 3>& s = at(x, y);
            const std::array<float, 3> in = {s[0], channels > 1 ? s[1] : s[0], channels > 2 ? s[2] : s[0]};
            const std::array<float, 3> f = hueMapOfPixel(in[0], in[1], in[2]);
            for (int c = 0; c < channels; ++c) {
              const auto k = static_cast<std::size_t>(c);
              got.push_back(r.image(0)->pixel(x, y, c));
              expected.push_back(c == 3 ? ((x + y) % 3 == 0 ? 0.0f : 0.5f) : f[k] * opacity + (1.0f - opacity) * in[k]);
            }
          }
        }
        const std::size_t first = testing::firstDifferentSample(got, expected);
        ASSERT_EQ(first, expected.size()) << "pixel " << first / static_cast<std::size_t>(channels) << " channel "
                                          << first % static_cast<std::size_t>(channels) << ": " << got[first]
                                          << ", want " << expected[first];
      }
    }
  }
}

TEST_F(FalseColor, ChannelLayoutsAndNonFinitePixels) {
  const testing::NodeRun two = run("velto.analyze.falsecolor", image(3, 2, 2, flat({0.18f, 0.5f})), {{"opacity", 0.0}});
  EXPECT_EQ(two.image(0)->pixel(0, 0, 1), 0.5f);
  const testing::NodeRun four =
      run("velto.analyze.falsecolor", image(3, 2, 4, flat({0.18f, 0.18f, 0.18f, 0.25f})), {});
  EXPECT_EQ(four.image(0)->pixel(2, 1, 3), 0.25f);
  EXPECT_EQ(four.image(0)->pixel(2, 1, 1), 1.0f);
  for (long long mode = 0; mode <= 4; ++mode) {
    for (float special : {kNaN, kInf, -kInf}) {
      const testing::NodeRun r =
          run("velto.analyze.falsecolor", image(300, 260, 3, [&](int x, int, int c) { return x == c ? special : 0.3f; }),
              {{"mode", mode}, {"legend", true}});
      ASSERT_NE(r.image(0), nullptr);
      for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isfinite(r.image(0)->pixel(299, 259, c))) << mode << " " << c;
    }
  }
}

TEST_F(FalseColor, LegendShrinksToASmallImage) {
  const testing::NodeRun r =
      run("velto.analyze.falsecolor", image(40, 20, 3, flat({1, 1, 1})), {{"mode", 1LL}, {"opacity", 0.0}, {"legend", true}});
  const core::ImageBuffer* img = r.image(0);
  // The translucent background covers the whole image; row 0's swatch (purple)
  // sits at (4.2, 4.2) with size 19.2 x 9.6.
  EXPECT_NEAR(img->pixel(39, 19, 0), 0.4f, 1e-6f);
  EXPECT_NEAR(img->pixel(10, 8, 0), 0.58f, 1e-6f);
  EXPECT_NEAR(img->pixel(10, 8, 2), 0.83f, 1e-6f);
  // Only the first row fits (4.2 + 2 * 12 > 20): below the swatch only background.
  EXPECT_NEAR(img->pixel(10, 18, 1), 0.4f, 1e-6f);
  const testing::NodeRun line =
      run("velto.analyze.falsecolor", image(30, 1, 1, flat({1})), {{"opacity", 0.0}, {"legend", true}});
  EXPECT_NEAR(line.image(0)->pixel(29, 0, 0), 0.4f, 1e-6f);
  const testing::NodeRun empty = run("velto.analyze.falsecolor", image(0, 4, 3), {{"legend", true}});
  EXPECT_EQ(empty.image(0)->desc.width, 0);
}

TEST_F(FalseColor, PointOperationOnlyWithoutTheLegend) {
  testing::NodeTestEnv full;
  ASSERT_TRUE(registerBuiltinNodes(full.nodes, full.builtin));
  for (bool legend : {false, true}) {
    engine::Graph graph(full.nodes, full.types);
    const std::uint64_t solid = testing::addNode(graph, "velto.gen.solid");
    const std::uint64_t view = testing::addNode(graph, "velto.analyze.falsecolor", {{"legend", legend}});
    ASSERT_EQ(graph.connect({solid, 0, view, 0}), 0);
    const engine::BakeAnalysis a = engine::analyzeBakeability(*graph.snapshot(), view, full.builtin.image.id);
    EXPECT_EQ(a.bakeable, !legend) << a.message;
    const std::unique_ptr<runtime::INode> node = full.createNode("velto.analyze.falsecolor");
    const runtime::NodeDescriptor& d = node->descriptor();
    std::vector<runtime::ParamValue> values;
    for (const runtime::ParamSpec& p : d.params) values.push_back(p.key == "legend" ? runtime::ParamValue(legend) : p.defaultValue);
    const std::optional<int> margin = node->margin(runtime::ParamView{&d, &values, 1.0f});
    EXPECT_EQ(margin.has_value(), !legend);
  }
}

}  // namespace
}  // namespace velto::nodes::detail
