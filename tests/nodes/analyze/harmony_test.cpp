// The palette harmony model (Ou/Luo terms, the OKLab pair figures, the palette
// mean and the improvement search) and the colour harmony node (palette,
// figure and ground, texts, chart, clamps and non-finite pixels).
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "nodes/analyze/harmony.h"
#include "nodes/analyze/harmony_model.h"
#include "nodes/analyze/view_colors.h"
#include "tests/nodes/analyze/analyze_test_support.h"
#include "tests/support/german_locale.h"
#include "tests/support/message_locale_guard.h"

namespace velto::nodes::detail {
namespace {

// Checks the harmony computations first through their free functions, then through the registered
// node, and last through the pixels drawn on a small canvas. Palettes for the direct tests come
// from entry(), which derives Lab from linear RGB so that the two descriptions of a colour agree.
// The fixture registers the node before each test; one helper evaluates the node, the other calls
// the figure/ground statistics without it. Node tests read output 0 as the chart, 1 to 3 as
// numbers, 4 as the info text and 5 as the suggestion text. Several expected texts are built with
// formatHexColor and the model functions, so a fault there is best looked for in the direct tests
// first.
HarmonyPaletteEntry entry(float r, float g, float b, double share) {
  HarmonyPaletteEntry e;
  e.rgb[0] = r;
  e.rgb[1] = g;
  e.rgb[2] = b;
  // The converter writes floats while the entry's Lab values are used as doubles by the model, so
  // the result passes through a temporary and is widened.
  float lab[3];
  scopeLabConverter().fromLinearRgb(e.rgb, lab);
  for (int c = 0; c < 3; ++c) e.lab[c] = lab[c];
  e.share = share;
  return e;
}

// std::to_chars ignores the process locale, so the result keeps its decimal point under a German
// locale. It writes no terminating zero, hence the string is built from the range up to the
// returned pointer; the number must fit in 64 characters.
std::string fixed(double v, int decimals) {
  char buffer[64];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, decimals).ptr);
}

// ---- The model ----------------------------------------------------------------------

TEST(HarmonyModel, OuLuoIsSymmetric) {
  // The rows cover two chromatic colours, a neutral against a strong blue, white against black,
  // and an a* of 1e-10, where the chroma is almost but not exactly zero.
  const double pairs[][2][3] = {{{50, 60, 20}, {70, -30, 40}},
                                {{20, 0, 0}, {90, 5, -80}},
                                {{100, 0, 0}, {0, 0, 0}},
                                {{65, 1e-10, 0}, {40, -50, -50}}};
  for (const auto& p : pairs) {
    const OuLuoTerms a = computeOuLuoTerms(p[0], p[1]);
    const OuLuoTerms b = computeOuLuoTerms(p[1], p[0]);
    // Exact equality is intended: swapping the arguments may not change even the rounding, so the
    // model has to combine the two colours in a way that does not depend on their order.
    EXPECT_EQ(a.hc, b.hc);
    EXPECT_EQ(a.hl, b.hl);
    EXPECT_EQ(a.hh, b.hh);
    EXPECT_EQ(a.ch, b.ch);
    // The total is the plain sum of the three terms. This comparison tolerates a few units in the
    // last place, unlike the symmetry checks above.
    EXPECT_DOUBLE_EQ(a.ch, a.hh + (a.hl + a.hc));
  }
  const float rgb[][3] = {{0.8f, 0.1f, 0.05f}, {0.05f, 0.3f, 0.9f}};
  const SchlossPalmerTerms x = computeSchlossPalmerTerms(rgb[0], rgb[1]);
  const SchlossPalmerTerms y = computeSchlossPalmerTerms(rgb[1], rgb[0]);
  EXPECT_EQ(x.hueSimilarity, y.hueSimilarity);
  EXPECT_EQ(x.chromaSimilarity, y.chromaSimilarity);
  EXPECT_EQ(x.lightnessContrast, y.lightnessContrast);
  EXPECT_EQ(x.harmony, y.harmony);
  EXPECT_EQ(x.preference, y.preference);
}

TEST(HarmonyModel, IdenticalColours) {
  const double lab[3] = {55, 30, -20};
  // With equal colours the colour difference is zero, which leaves a constant whatever the colour
  // is: 0.04 + 0.53 * tanh(0.8), about 0.392.
  EXPECT_DOUBLE_EQ(computeOuLuoTerms(lab, lab).hc, 0.04 + 0.53 * std::tanh(0.8));
  const float rgb[3] = {0.3f, 0.5f, 0.2f};
  const SchlossPalmerTerms t = computeSchlossPalmerTerms(rgb, rgb);
  EXPECT_EQ(t.hueSimilarity, 1.0);
  EXPECT_EQ(t.chromaSimilarity, 1.0);
  EXPECT_EQ(t.lightnessContrast, 0.0);
  EXPECT_DOUBLE_EQ(t.harmony, 1.0);
}

TEST(HarmonyModel, AchromaticAgainstRedIsFullyHueSimilar) {
  // A colour without chroma has no hue that could differ, so it must count as fully similar in
  // hue. The grey gets a tolerance because its OKLab a and b may keep a tiny rounding residue,
  // while black gives exact zeros. Cyan against red shows that the rule does not spill over to
  // real hue differences.
  const float grey[3] = {0.4f, 0.4f, 0.4f};
  const float black[3] = {0, 0, 0};
  const float red[3] = {1, 0, 0};
  const float cyan[3] = {0, 1, 1};
  EXPECT_NEAR(computeSchlossPalmerTerms(grey, red).hueSimilarity, 1.0, 1e-6);
  EXPECT_EQ(computeSchlossPalmerTerms(black, red).hueSimilarity, 1.0);
  EXPECT_LT(computeSchlossPalmerTerms(cyan, red).hueSimilarity, 0.1);
  // Black has OKLab lightness 0, so the contrast is simply the lightness of red, about 0.63, with
  // 1 as the upper limit.
  EXPECT_EQ(computeSchlossPalmerTerms(black, red).lightnessContrast,
            std::min(1.0, std::fabs(linearSrgbToOklab(1, 0, 0)[0])));
}

TEST(HarmonyModel, PaletteHarmonyIsTheAreaWeightedMean) {
  std::vector<HarmonyPaletteEntry> palette = {entry(0.8f, 0.2f, 0.1f, 0.5), entry(0.1f, 0.3f, 0.7f, 0.5),
                                              entry(0.9f, 0.9f, 0.8f, 0.0)};
  // Each unordered pair enters once, weighted by the product of its shares: 0.5 * 0.5 = 0.25 for
  // the first pair. The other two products are 0.5 * 0 = 0 and are lifted to the floor, so the
  // weights add up to 0.25 + 2e-6, the divisor below.
  const double c01 = computeOuLuoTerms(palette[0].lab, palette[1].lab).ch;
  const double c02 = computeOuLuoTerms(palette[0].lab, palette[2].lab).ch;
  const double c12 = computeOuLuoTerms(palette[1].lab, palette[2].lab).ch;
  // The colour without area still counts with the floor weight 1e-6.
  const double expected = (0.25 * c01 + 1e-6 * c02 + 1e-6 * c12) / (0.25 + 2e-6);
  EXPECT_NEAR(computePaletteHarmony(palette), expected, 1e-12);
  // Fewer than two colours form no pair; the result is then defined as 0 instead of a division of
  // zero by zero.
  EXPECT_EQ(computePaletteHarmony({palette[0]}), 0.0);
  EXPECT_EQ(computePaletteHarmony({}), 0.0);
}

TEST(HarmonyModel, PaletteOfOneOrNoPassGetsNoSuggestion) {
  const std::vector<HarmonyPaletteEntry> one = {entry(0.5f, 0.2f, 0.1f, 1.0)};
  // A single colour has no partner whose harmony a shift could raise, so the search returns
  // nothing even with four passes allowed.
  EXPECT_TRUE(findHarmonySuggestions(one, 4).empty());
  EXPECT_EQ(harmonyImprovement(one, {}), 0.0);
  const std::vector<HarmonyPaletteEntry> two = {entry(0.9f, 0.05f, 0.05f, 0.5), entry(0.05f, 0.9f, 0.05f, 0.5)};
  // The second argument limits the number of shifts, and 0 must yield an empty list for a palette
  // that does have a pair.
  EXPECT_TRUE(findHarmonySuggestions(two, 0).empty());
}

// Palettes for the search: saturated colours at the cube's edges, a white at
// L* 100, and a dull set.
std::vector<std::vector<HarmonyPaletteEntry>> searchPalettes() {
  // The shares of each palette add up to 1, for example 0.4 + 0.3 + 0.2 + 0.1.
  return {
      {entry(1, 0, 0, 0.4), entry(0, 0, 1, 0.3), entry(0, 1, 0, 0.2), entry(1, 1, 0, 0.1)},
      {entry(1, 1, 1, 0.6), entry(0.02f, 0.02f, 0.3f, 0.3), entry(0.6f, 0.05f, 0.4f, 0.1)},
      {entry(0.2f, 0.15f, 0.1f, 0.3), entry(0.25f, 0.3f, 0.2f, 0.3), entry(0.05f, 0.05f, 0.06f, 0.2),
       entry(0.7f, 0.6f, 0.5f, 0.2)},
  };
}

TEST(HarmonyModel, SuggestionsRaiseTheHarmonyInsideTheCube) {
  // Counts the suggestions over all palettes. Without the final check that it is above zero, a
  // search that never found anything would pass, because the loop over the suggestions would not
  // run.
  int total = 0;
  for (const auto& palette : searchPalettes()) {
    const std::vector<HarmonySuggestion> found = findHarmonySuggestions(palette, 4);
    total += static_cast<int>(found.size());
    EXPECT_LE(found.size(), 4u);
    double sum = 0.0;
    std::vector<int> indices;
    for (const HarmonySuggestion& s : found) {
      // A shift is worth reporting only when it gains more than 0.01, so tiny improvements must
      // end the search.
      EXPECT_GT(s.gain, 0.01);
      sum += s.gain;
      indices.push_back(s.index);
      // Never outside the RGB cube by more than 0.0001.
      const float lab[3] = {static_cast<float>(s.newLab[0]), static_cast<float>(s.newLab[1]),
                            static_cast<float>(s.newLab[2])};
      // The new Lab position is converted back here independently of the suggestion's own RGB. The
      // small tolerance absorbs float rounding at the faces of the cube.
      float rgb[3];
      scopeLabConverter().toLinearRgb(lab, rgb);
      for (float v : rgb) {
        EXPECT_GE(v, -0.0001f);
        EXPECT_LE(v, 1.0001f);
      }
      // The reported RGB is the same conversion clamped to 0..1, so an overshoot of, say, 1.00005
      // is stored as exactly 1.
      for (int c = 0; c < 3; ++c) EXPECT_EQ(s.newRgb[c], std::clamp(rgb[c], 0.0f, 1.0f));
      // L* 100 clamps the lightness steps: white never gets brighter.
      EXPECT_LE(s.newLab[0], 100.0);
      // dL is the shift actually achieved, not the step that was tried: a raise cut off at L* 100
      // reports just the part that was left.
      EXPECT_DOUBLE_EQ(s.dL, s.newLab[0] - s.oldLab[0]);
      // Hue moves in whole steps of 5 degrees, at most 20 either way, so dh is one of 0, 5, 10, 15
      // and 20 with either sign.
      EXPECT_EQ(std::fmod(std::fabs(s.dh), 5.0), 0.0);
      EXPECT_LE(std::fabs(s.dh), 20.0);
    }
    // Sorting brings equal indices next to each other for adjacent_find. The indices are a
    // separate copy, so the order of the suggestions, needed below, stays as found.
    std::sort(indices.begin(), indices.end());
    EXPECT_EQ(std::adjacent_find(indices.begin(), indices.end()), indices.end()) << "a colour shifted twice";
    // The gains add up to the total only if each is measured on the palette with the earlier
    // shifts already applied: (h1 - h0) + (h2 - h1) = h2 - h0. Gains measured against the original
    // palette would generally miss this sum.
    EXPECT_NEAR(harmonyImprovement(palette, found), sum, 1e-9);
    if (!found.empty()) {
      // The search is greedy: the first shift does not depend on how many more are allowed, so a
      // limit of 1 must return the same first suggestion as a limit of 4.
      const std::vector<HarmonySuggestion> first = findHarmonySuggestions(palette, 1);
      ASSERT_EQ(first.size(), 1u);
      EXPECT_EQ(first[0].index, found[0].index);
      EXPECT_EQ(first[0].gain, found[0].gain);
    }
  }
  EXPECT_GT(total, 0);
}

// ---- Colour text -------------------------------------------------------------------------

TEST(HarmonyText, HexColours) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float rgb[3];
    const char* text;
  };
  // Channels are sRGB encoded and rounded to 8 bits: linear 0.5 becomes about 0.7354, times 255 is
  // 187.5 and prints as bc; 0.0031308 * 12.92 * 255 is about 10.3 and prints as 0a. Values above 1
  // and +infinity give ff; negative values, -infinity and NaN give 00.
  const Case cases[] = {
      {{0, 0, 0}, "#000000"},     {{1, 1, 1}, "#ffffff"},        {{0.5f, 0.0f, 2}, "#bc00ff"},
      {{-0.3f, inf, -inf}, "#00ff00"}, {{nan, 0.0031308f, nan}, "#000a00"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatHexColor(c.rgb), c.text);
}

// ---- Figure and ground ---------------------------------------------------------------------

class Harmony : public AnalyzeNodes {
 protected:
  // A fatal failure here keeps the test body from running, which matters because figureGround()
  // dereferences the result of looking the node up.
  void SetUp() override { ASSERT_TRUE(registerHarmonyNode(env.nodes, env.builtin)); }

  // The inputs are the image and, optionally, the mask. An evaluation error is reported with its
  // message but does not end the test.
  testing::NodeRun harmony(const std::vector<core::Value>& inputs, const Params& params = {}) {
    testing::NodeRun r = testing::runNode(env, "velto.analyze.harmony", inputs, params);
    EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    return r;
  }
  FigureGroundStats figureGround(const core::ImageBuffer& image, const core::ImageBuffer* mask) {
    testing::TestEvalContext ctx(env, *env.nodes.find("velto.analyze.harmony"));
    return computeFigureGround(ctx, image, mask);
  }
};

TEST_F(Harmony, CentreAgainstBorderWithoutMask) {
  struct Case {
    int w, h;
    bool valid;
  };
  // The border is a quarter of each side in integer division. At 3 x 3 and 2 x 3 that is 0, so the
  // centre covers everything and no ground is left. At 1 x 7 the border is 0 across and 1 down:
  // five centre pixels against two, which is valid.
  for (const Case c : {Case{3, 3, false}, Case{4, 4, true}, Case{2, 3, false}, Case{1, 7, true}, Case{300, 260, true}}) {
    // The samples are whole numbers up to 46199, exact in float, and their sums are exact in
    // double. The means can therefore be compared with EXPECT_EQ whatever order the pixels are
    // added in.
    const auto sample = [](int x, int y, int ch) { return static_cast<float>(x + 100 * y + 10000 * ch); };
    const FigureGroundStats s = figureGround(testing::makeImage(env.pool, c.w, c.h, 3, sample), nullptr);
    EXPECT_EQ(s.valid, c.valid) << c.w << " x " << c.h;
    EXPECT_FALSE(s.usedMask);
    // Invalid statistics must keep zero colours. Leaving here also avoids dividing by the empty
    // group's count below.
    if (!c.valid) {
      EXPECT_EQ(s.figure[0], 0.0f);
      EXPECT_EQ(s.ground[0], 0.0f);
      continue;
    }
    double sum[2][3] = {};
    double count[2] = {};
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const int group = x >= c.w / 4 && x < c.w - c.w / 4 && y >= c.h / 4 && y < c.h - c.h / 4 ? 0 : 1;
        for (int ch = 0; ch < 3; ++ch) sum[group][ch] += sample(x, y, ch);
        ++count[group];
      }
    }
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(s.figure[ch], static_cast<float>(sum[0][ch] / count[0]));
      EXPECT_EQ(s.ground[ch], static_cast<float>(sum[1][ch] / count[1]));
    }
  }
  // 4 x 4: the 2 x 2 centre against the 12 border pixels.
  const FigureGroundStats four = figureGround(
      testing::makeImage(env.pool, 4, 4, 1, [](int x, int y, int) { return x >= 1 && x <= 2 && y >= 1 && y <= 2 ? 1.0f : 0.0f; }),
      nullptr);
  EXPECT_EQ(four.figure[0], 1.0f);
  EXPECT_EQ(four.figure[1], 1.0f);  // one channel repeats in green and blue
  EXPECT_EQ(four.ground[2], 0.0f);
}

TEST_F(Harmony, MaskOfAnySizeDecidesTheGroups) {
  const auto sample = [](int x, int y, int c) { return testing::hashedUnit(x, y, c, 3); };
  const core::ImageBuffer image = testing::makeImage(env.pool, 6, 5, 2, sample);
  struct Case {
    int mw, mh;
  };
  for (const Case c : {Case{6, 5}, Case{4, 3}, Case{13, 11}, Case{1, 1}}) {
    // The value 0.5 is deliberate: a pixel belongs to the figure only when the mask is strictly
    // above 0.5. The 1 x 1 mask has just the 0.9 sample, so every pixel is figure and the result
    // must be invalid.
    const auto maskSample = [](int x, int y, int) { return (x + 2 * y) % 3 == 0 ? 0.9f : 0.5f; };
    const core::ImageBuffer mask = testing::makeImage(env.pool, c.mw, c.mh, 1, maskSample);
    const FigureGroundStats s = figureGround(image, &mask);
    double sum[2][3] = {};
    double count[2] = {};
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 6; ++x) {
        // The mask is sampled without interpolation at the scaled, rounded-down position. For a
        // mask 4 wide, image columns 0 to 5 read mask columns 0, 0, 1, 2, 2, 3; one 13 wide is
        // read at 0, 2, 4, 6, 8, 10.
        const int mx = std::min(c.mw - 1, c.mw * x / 6);
        const int my = std::min(c.mh - 1, c.mh * y / 5);
        const int group = maskSample(mx, my, 0) > 0.5f ? 0 : 1;
        // Two channels: the first stands for red and blue.
        const float rgb[3] = {sample(x, y, 0), sample(x, y, 1), sample(x, y, 0)};
        for (int ch = 0; ch < 3; ++ch) sum[group][ch] += rgb[ch];
        ++count[group];
      }
    }
    SCOPED_TRACE(::testing::Message() << c.mw << " x " << c.mh);
    EXPECT_TRUE(s.usedMask);
    EXPECT_EQ(s.valid, count[0] > 0 && count[1] > 0);
    if (!s.valid) continue;
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(s.figure[ch], static_cast<float>(sum[0][ch] / count[0]));
      EXPECT_EQ(s.ground[ch], static_cast<float>(sum[1][ch] / count[1]));
    }
  }
}

// ---- The node ---------------------------------------------------------------------------

TEST_F(Harmony, NothingConnected) {
  struct Case {
    core::MessageLocale locale;
    const char* info;
  };
  for (const Case c : {Case{core::MessageLocale::German, "Kein Bild angeschlossen."},
                       Case{core::MessageLocale::English, "No image connected."}}) {
    // The guard has to exist before the node runs, since the info text is produced in the message
    // language active during evaluation.
    testing::MessageLocaleGuard language(c.locale);
    const testing::NodeRun r = harmony({core::Value(), core::Value()});
    const core::ImageBuffer* chart = r.image(0);
    ASSERT_NE(chart, nullptr);
    EXPECT_EQ(chart->desc.width, 384);
    EXPECT_EQ(chart->desc.height, 384);
    for (int y = 0; y < 384; y += 17) {
      for (int x = 0; x < 384; x += 13) {
        // These are the chart's background values; with no image the whole canvas stays empty. The
        // strides of 17 and 13 take a sample of the pixels.
        ASSERT_EQ(chart->pixel(x, y, 0), 0.04f);
        ASSERT_EQ(chart->pixel(x, y, 2), 0.05f);
        ASSERT_EQ(chart->pixel(x, y, 3), 1.0f);
      }
    }
    for (int output = 1; output <= 3; ++output) EXPECT_EQ(scalar(r, output), 0.0);
    EXPECT_EQ(text(r, 4), c.info);
    EXPECT_EQ(text(r, 5), "");
  }
}

TEST_F(Harmony, FlatColour) {
  // The process locale writes decimal commas, yet the expected text has points, so the node's
  // number formatting must not follow the locale.
  testing::GermanProcessLocale german;
  const float colour[3] = {0.2f, 0.4f, 0.6f};
  const testing::NodeRun r = harmony({image(40, 30, 3, flat({0.2f, 0.4f, 0.6f}))});
  const std::string hex = formatHexColor(colour);
  const std::string preference = fixed(computeSchlossPalmerTerms(colour, colour).preference, 2);
  EXPECT_EQ(text(r, 4), "Palette (1 Farben): " + hex + " 100.0 %\nHarmonie gesamt (Ou/Luo 2006, flaechengewichtet): 0.000\n" +
                            "Figur/Grund (Mitte/Rand): Figur " + hex + ", Grund " + hex +
                            ", dL* 0.0, dE00 0.0, Preferenz-Index (Schloss/Palmer) " + preference +
                            "\nGewinn durch Vorschlaege: +0.000");
  EXPECT_EQ(text(r, 5), "");
  // One palette colour forms no pair, figure and ground are the same colour and nothing can be
  // improved, so the three numbers are all zero.
  for (int output = 1; output <= 3; ++output) EXPECT_EQ(scalar(r, output), 0.0);
  // One bar across the width and a single matrix cell in the colour itself.
  const core::ImageBuffer* chart = r.image(0);
  ASSERT_NE(chart, nullptr);
  for (auto [x, y] : {std::pair{20, 30}, std::pair{360, 30}, std::pair{120, 160}, std::pair{20, 330}}) {
    EXPECT_NEAR(chart->pixel(x, y, 0), 0.2f, 1e-6) << x << ", " << y;
    EXPECT_NEAR(chart->pixel(x, y, 2), 0.6f, 1e-6) << x << ", " << y;
  }
}

TEST_F(Harmony, ParametersAreClamped) {
  // Blocks of 4 x 4 pixels share a colour, giving 16 x 12 = 192 blocks, enough variety to fill a
  // palette of eight.
  const core::Value busy = image(64, 48, 3, [](int x, int y, int c) { return testing::hashedUnit(x / 4, y / 4, c, 9); });
  struct Case {
    Params params;
    std::string heading;
    int pairs;
    int chart;
  };
  // A count of 1 is raised to 2 and 20 is cut to 8; the pair lines follow as n(n - 1)/2, so 1 and
  // 28. The chart size is held between 128 and 1024.
  const Case cases[] = {
      {{{"count", 1LL}, {"resolution", 50LL}}, "Palette (2 Farben):", 1, 128},
      {{{"count", 20LL}, {"resolution", 5000LL}}, "Palette (8 Farben):", 28, 1024},
  };
  for (const Case& c : cases) {
    const testing::NodeRun r = harmony({busy}, c.params);
    const std::string info = text(r, 4);
    EXPECT_EQ(info.rfind(c.heading, 0), 0u) << info;
    int pairs = 0;
    // Each pair is listed on its own line indented by two spaces, so the line break plus indent is
    // what gets counted.
    for (std::size_t at = info.find("\n  "); at != std::string::npos; at = info.find("\n  ", at + 1)) ++pairs;
    EXPECT_EQ(pairs, c.pairs);
    ASSERT_NE(r.image(0), nullptr);
    EXPECT_EQ(r.image(0)->desc.width, c.chart);
  }
  const auto lines = [&](long long suggestions) {
    const std::string s = text(harmony({busy}, {{"count", 8LL}, {"suggestions", suggestions}}), 5);
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  };
  EXPECT_EQ(lines(-1), 0);
  // Nine requested suggestions must behave like four, and -1 above like none.
  EXPECT_EQ(lines(9), lines(4));
  EXPECT_LE(lines(9), 4);
}

TEST_F(Harmony, MaskNamesTheRegions) {
  const core::Value input = image(8, 6, 3, [](int x, int, int c) { return x < 4 ? 0.1f * (c + 1) : 0.8f; });
  const core::Value mask = image(8, 6, 1, [](int x, int, int) { return x < 4 ? 1.0f : 0.0f; });
  // 0.1f * 3 need not equal 0.3f bit for bit; the comparison goes through 8-bit hex text, where
  // such a difference disappears.
  const float left[3] = {0.1f, 0.2f, 0.3f};
  const float right[3] = {0.8f, 0.8f, 0.8f};
  struct Case {
    core::MessageLocale locale;
    std::string start;
  };
  for (const Case& c :
       {Case{core::MessageLocale::German, "Figur/Grund (Maske): Figur " + formatHexColor(left) + ", Grund " +
                                              formatHexColor(right) + ", dL* "},
        Case{core::MessageLocale::English,
             "Figure/ground (mask): figure " + formatHexColor(left) + ", ground " + formatHexColor(right) + ", dL* "}}) {
    testing::MessageLocaleGuard language(c.locale);
    const testing::NodeRun r = harmony({input, mask});
    EXPECT_NE(text(r, 4).find("\n" + c.start), std::string::npos) << text(r, 4);
    EXPECT_GT(scalar(r, 2), 10.0);
  }
  // A mask that is nowhere above 0.5: not determinable.
  const core::Value empty = image(8, 6, 1, flat({0.5f}));
  // The loop's language guard is out of scope here, so the German text is expected, as in the
  // other tests without a guard.
  const testing::NodeRun r = harmony({input, empty});
  EXPECT_NE(text(r, 4).find("\nFigur/Grund: nicht bestimmbar (Maske leer oder voll).\n"), std::string::npos);
  EXPECT_EQ(scalar(r, 2), 0.0);
}

TEST_F(Harmony, NonFinitePixelsGiveDefinedOutputs) {
  const auto sample = [](int x, int y, int c) {
    // In a 40 x 30 image the centre spans columns 10 to 29 and rows 7 to 22, so this pixel belongs
    // to the figure and not to the ground.
    if (x == 20 && y == 15) return c == 1 ? kInf : kNaN;
    return c == 0 ? 0.7f : 0.2f;
  };
  const testing::NodeRun r = harmony({image(40, 30, 3, sample)});
  EXPECT_TRUE(std::isfinite(scalar(r, 1)));
  EXPECT_TRUE(std::isfinite(scalar(r, 3)));
  // The NaN lands in the figure's mean: it prints as 00 and draws black.
  EXPECT_NE(text(r, 4).find("Figur #00"), std::string::npos) << text(r, 4);
  const core::ImageBuffer* chart = r.image(0);
  ASSERT_NE(chart, nullptr);
  for (int y = 0; y < chart->desc.height; ++y) {
    for (int x = 0; x < chart->desc.width; ++x) ASSERT_TRUE(std::isfinite(chart->pixel(x, y, 0)));
  }
}

// ---- The chart ------------------------------------------------------------------------------

TEST(HarmonyChart, NarrowSlicesAndTheOneSuggestionRowThatFits) {
  RgbaCanvas canvas(200, 200);
  // m = 8, W = 184, bar from y 8 to 32; matrix from y 40, 116 high; swatches
  // from 164, 16 high; the first suggestion row from 188 to 198.
  const std::vector<HarmonyPaletteEntry> palette = {entry(1, 0, 0, 0.0), entry(0, 0, 1, 1.0)};
  // Just the non-zero channels are set; the rest rely on zero defaults. The figure is thus green
  // and the ground yellow, colours easy to tell apart in the probes.
  FigureGroundStats stats;
  stats.valid = true;
  stats.figure[1] = 1.0f;
  stats.ground[0] = 1.0f;
  stats.ground[1] = 1.0f;
  HarmonySuggestion s;
  s.oldRgb[0] = 1.0f;
  s.newRgb[1] = 1.0f;
  // A second row would have to start below y 198 on a canvas 200 high, so it must be left out
  // entirely rather than drawn cut off.
  HarmonySuggestion second = s;
  second.oldRgb[2] = 1.0f;
  drawHarmonyChart(canvas, palette, stats, {s, second});
  const RgbaColor background = {0.04f, 0.04f, 0.05f, 1.0f};
  struct Probe {
    int x, y;
    RgbaColor colour;
  };
  // The red colour has share 0 but still gets two pixels, x 8 and 9; blue fills 10 to 191, with
  // background on both sides. Row 170 reads the figure and ground swatches, row 193 the old and
  // new colour of the suggestion, and y 199 shows that no second row was started.
  const Probe probes[] = {
      {8, 20, {1, 0, 0, 1}},     {9, 20, {1, 0, 0, 1}},      {10, 20, {0, 0, 1, 1}},  {191, 20, {0, 0, 1, 1}},
      {192, 20, background},     {7, 20, background},        {20, 170, {0, 1, 0, 1}}, {150, 170, {1, 1, 0, 1}},
      {20, 193, {1, 0, 0, 1}},   {50, 193, {0, 1, 0, 1}},    {20, 199, background},   {100, 193, background},
  };
  for (const Probe& p : probes) EXPECT_EQ(canvasPixel(canvas, p.x, p.y), p.colour) << p.x << ", " << p.y;
}

}  // namespace
}  // namespace velto::nodes::detail
