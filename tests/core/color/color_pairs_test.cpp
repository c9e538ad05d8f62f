/*
 * Follows colour pairs from JSON text to a fitted warp in OKLab. The parser turns display sRGB
 * triples into OKLab sources and targets, the formatter writes them back as display values, and
 * the warp turns usable pairs into centres and weights. Its displacement is an offset to be added
 * to a colour, so zero means the colour stays. Parser tests compute their OKLab expectations
 * through the shared converter, while small warp tests place pairs directly in OKLab so offsets
 * can be worked out by hand.
 */
#include "core/color/color_pairs.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>

#include "core/color/color_space.h"
#include "core/messages.h"

namespace velto::nodes::detail {
namespace {

// Display values are decoded to linear light first because the converter expects linear RGB. Space
// 6 is OKLab.
std::array<float, 3> oklabOfDisplay(float r, float g, float b) {
  float const rgb[3] = {decodeSrgbMirrored(r), decodeSrgbMirrored(g), decodeSrgbMirrored(b)};
  std::array<float, 3> out{};
  ColorSpaceConverter(6, ColorSpaceSettings{}).fromLinearRgb(rgb, out.data());
  return out;
}

void expectNear3(std::array<float, 3> const& a, std::array<float, 3> const& b, float tol) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << i;
}

// Coordinates are already OKLab here. The on and anchor flags keep their defaults, so tests
// needing others set them on the returned pair.
ColorPair pair(std::array<float, 3> s, std::array<float, 3> t, float w = 1.0f) {
  ColorPair p;
  p.source = s;
  p.target = t;
  p.weight = w;
  return p;
}

// With no smoothing and full strength, the fit reproduces each centre's weighted offset, which
// lets tests compare against exact arithmetic.
ColorPairWarpOptions exact(float range) {
  ColorPairWarpOptions o;
  o.range = range;
  o.lightnessBinding = 1.0f;
  o.smoothing = 0.0f;
  o.strength = 1.0f;
  return o;
}

TEST(ColorPairsParse, UnusableTextGivesNoPairs) {
  // The texts fail at successive depths: unparseable, wrong root type, "pairs" not an array,
  // entries not objects, then a source that is too short, holds a string, or overflows float (1e39
  // against a maximum near 3.4e38).
  for (char const* text :
       {"", "null", "[1,2,3]", "{}", "{\"pairs\":3}", "{\"pairs\":[1,\"x\",{}]}", "{\"pairs\":[",
        "{\"pairs\":[{\"s\":[0.1,0.2]}]}", "{\"pairs\":[{\"s\":[0.1,\"0.2\",0.3]}]}",
        "{\"pairs\":[{\"s\":[1e39,0,0]}]}",
        // Inside the float range, but its way back from OKLab is not.
        "{\"pairs\":[{\"s\":[5.8,9999999999999990,4]}]}"}) {
    EXPECT_TRUE(parseColorPairs(text).empty()) << text;
  }
}

TEST(ColorPairsParse, WronglyTypedFieldsNeverThrow) {
  // A wrongly typed "a", "on" or "w" discards the whole list: the second text loses its valid
  // first pair too. An entry without a source, by contrast, only drops itself.
  for (char const* text : {R"({"pairs":[{"s":[0.1,0.2,0.3],"a":1}]})",
                           R"({"pairs":[{"s":[0.1,0.2,0.3]},{"s":[0.5,0.5,0.5],"on":"yes"}]})",
                           R"({"pairs":[{"s":[0.1,0.2,0.3],"w":"1"}]})",
                           R"({"pairs":[{"s":[0.1,0.2,0.3],"w":null}]})"}) {
    std::vector<ColorPair> pairs;
    EXPECT_NO_THROW(pairs = parseColorPairs(text)) << text;
    EXPECT_TRUE(pairs.empty()) << text;
  }
}

TEST(ColorPairsParse, FieldsAndDefaults) {
  auto const pairs = parseColorPairs(R"({"v":1,"pairs":[
      {"s":[0.5,0.2,0.1,9]},
      {"s":[0.5,0.2,0.1],"t":[0.6,0.3,0.2],"w":2,"on":false},
      {"s":[0.5,0.2,0.1],"t":[0.6,0.3,0.2],"w":-1},
      {"s":[0.5,0.2,0.1],"t":[0.6,0.3,0.2],"a":true,"w":true},
      {"t":[0.1,0.1,0.1]},
      {"s":[0.3,0.3,0.3],"t":[0.1,0.1]}]})");
  // Six entries give five pairs because the one without "s" is dropped, so index 4 below is the
  // sixth entry. The fourth number in the first source is ignored.
  ASSERT_EQ(pairs.size(), 5u);
  auto const s = oklabOfDisplay(0.5f, 0.2f, 0.1f);
  auto const t = oklabOfDisplay(0.6f, 0.3f, 0.2f);
  expectNear3(pairs[0].source, s, 1e-6f);
  // A missing target becomes the source, leaving a pair that asks for no movement.
  EXPECT_EQ(pairs[0].target, pairs[0].source);
  EXPECT_EQ(pairs[0].weight, 1.0f);
  EXPECT_TRUE(pairs[0].on);
  EXPECT_FALSE(pairs[0].anchor);
  expectNear3(pairs[1].target, t, 1e-6f);
  // Numeric weights are clamped to 0..1 and not rejected: 2 becomes 1, and -1 below becomes 0.
  EXPECT_EQ(pairs[1].weight, 1.0f);
  EXPECT_FALSE(pairs[1].on);
  EXPECT_EQ(pairs[2].weight, 0.0f);
  EXPECT_TRUE(pairs[3].anchor);
  // An anchor ignores its "t" and targets its own source.
  EXPECT_EQ(pairs[3].target, pairs[3].source);
  EXPECT_EQ(pairs[4].target, pairs[4].source);  // "t" with two numbers is not usable
}

TEST(ColorPairsJson, FormatAndRoundTrip) {
  EXPECT_EQ(formatColorPairsJson({}), R"({"pairs":[],"v":1})");
  std::vector<ColorPair> pairs = {pair(oklabOfDisplay(0.1234f, 0.5f, 0.25f), oklabOfDisplay(0.75f, 0.5f, 0.0f), 0.5f)};
  ColorPair anchor = pair(oklabOfDisplay(0.2f, 0.2f, 0.2f), oklabOfDisplay(0.2f, 0.2f, 0.2f));
  anchor.anchor = true;
  anchor.on = false;
  pairs.push_back(anchor);
  std::string const text = formatColorPairsJson(pairs);
  // Keys come out in alphabetical order, and floats are widened to double, so 0.1234f prints as
  // 0.1234000027179718. Only an anchor gets "a", and it has no "t" since its target is implied.
  EXPECT_EQ(text,
            R"({"pairs":[{"on":true,"s":[0.1234000027179718,0.5,0.25],"t":[0.75,0.5,0.0],"w":0.5},)"
            R"({"a":true,"on":false,"s":[0.20000000298023224,0.20000000298023224,0.20000000298023224],"w":1.0}],"v":1})");
  auto const back = parseColorPairs(text);
  ASSERT_EQ(back.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    expectNear3(back[i].source, pairs[i].source, 2e-5f);
    expectNear3(back[i].target, pairs[i].target, 2e-5f);
    EXPECT_EQ(back[i].weight, pairs[i].weight);
    EXPECT_EQ(back[i].on, pairs[i].on);
    EXPECT_EQ(back[i].anchor, pairs[i].anchor);
  }
  // Identical text after a second pass shows that repeated loading and saving does not make
  // colours drift.
  EXPECT_EQ(formatColorPairsJson(back), text);
}

TEST(ColorPairsJson, NegativeDisplayComponentsKeepTheirSign) {
  // One component lies below 0 and one above 1; neither may be clamped on the way through OKLab.
  auto const pairs = parseColorPairs(R"({"pairs":[{"s":[-0.2,0.5,1.3]}]})");
  ASSERT_EQ(pairs.size(), 1u);
  auto const display = oklabToDisplayRgb(pairs[0].source.data());
  EXPECT_NEAR(display[0], -0.2f, 1e-4);
  EXPECT_NEAR(display[1], 0.5f, 1e-4);
  EXPECT_NEAR(display[2], 1.3f, 1e-4);
}

TEST(ColorPairWarp, OptionsAreClamped) {
  ColorPairWarpOptions o;
  o.range = 0.001f;
  o.lightnessBinding = -1.0f;
  // NaN fails every ordered comparison, so an ordinary clamp would let it through; it has to end
  // up as 0.
  o.smoothing = std::nanf("");
  o.strength = 3.0f;
  ColorPairWarp const w({}, o);
  EXPECT_EQ(w.range, 0.02f);
  EXPECT_EQ(w.lightnessBinding, 0.0f);
  EXPECT_EQ(w.smoothing, 0.0f);
  EXPECT_EQ(w.strength, 1.0f);
  EXPECT_TRUE(w.centres.empty());
  float const c[3] = {0.5f, 0.1f, 0.0f};
  EXPECT_EQ(w.displacement(c), (std::array<float, 3>{0, 0, 0}));
}

TEST(ColorPairWarp, SinglePairMovesItsSourceAndLeavesFarColoursAlone) {
  std::array<float, 3> const s = {0.6f, 0.1f, 0.05f};
  std::array<float, 3> const t = {0.65f, 0.05f, 0.1f};
  ColorPairWarp const w({pair(s, t, 0.5f)}, exact(0.2f));
  ASSERT_EQ(w.centres.size(), 1u);
  auto const d = w.displacement(s.data());
  // Weight scales the offset: (0.05, -0.05, 0.05) at 0.5 moves the source by (0.025, -0.025,
  // 0.025).
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(s[i] + d[i], s[i] + 0.5f * (t[i] - s[i]), 1e-6) << i;
  // This colour sits one full range from the only centre, where the influence must be exactly
  // zero, not merely small.
  float const far[3] = {0.6f, 0.1f + 0.2f, 0.05f};
  EXPECT_EQ(w.displacement(far), (std::array<float, 3>{0, 0, 0}));
  ColorPairWarpOptions off = exact(0.2f);
  off.strength = 0.0f;
  EXPECT_EQ(ColorPairWarp({pair(s, t)}, off).displacement(s.data()), (std::array<float, 3>{0, 0, 0}));
}

TEST(ColorPairWarp, DuplicateSourcesMerge) {
  std::array<float, 3> const s = {0.5f, 0.0f, 0.0f};
  std::array<float, 3> const t1 = {0.6f, 0.0f, 0.0f};
  std::array<float, 3> const t2 = {0.5f, 0.1f, 0.0f};
  std::array<float, 3> const t3 = {0.5f, 0.0f, 0.2f};
  ColorPairWarp const two({pair(s, t1), pair(s, t2)}, exact(0.3f));
  ASSERT_EQ(two.centres.size(), 1u);
  auto const d2 = two.displacement(s.data());
  // Offsets (0.1, 0, 0) and (0, 0.1, 0) at one source average to (0.05, 0.05, 0).
  expectNear3(d2, {0.05f, 0.05f, 0.0f}, 1e-6f);
  ColorPairWarp const three({pair(s, t1), pair(s, t2), pair({0.50005f, 0.0f, 0.0f}, t3)}, exact(0.3f));
  ASSERT_EQ(three.centres.size(), 1u);
  // A source 0.00005 away still merges. Merging averages the running result with the newcomer:
  // (0.05, 0.05, 0) and about (0, 0, 0.2) give (0.025, 0.025, 0.1), not the mean of all three, so
  // pair order matters.
  expectNear3(three.displacement(s.data()), {0.025f, 0.025f, 0.1f}, 1e-4f);
}

TEST(ColorPairWarp, SkippedPairsAndAnchors) {
  std::array<float, 3> const s = {0.5f, 0.0f, 0.0f};
  std::array<float, 3> const t = {0.5f, 0.1f, 0.0f};
  ColorPair off = pair(s, t);
  off.on = false;
  // Four grounds for skipping: switched off, zero weight, NaN weight and a NaN source.
  ColorPairWarp const none({off, pair(s, t, 0.0f), pair(s, t, std::nanf("")),
                            pair({NAN, 0, 0}, t)},
                           exact(0.3f));
  EXPECT_TRUE(none.centres.empty());

  // An anchor near a moved pair holds its own colour while colours between bend.
  std::array<float, 3> const anchorColour = {0.5f, 0.0f, 0.1f};
  // The distant target and zero weight would matter for an ordinary pair; an anchor must disregard
  // both and still take a centre.
  ColorPair anchor = pair(anchorColour, {0.9f, 0.9f, 0.9f}, 0.0f);
  anchor.anchor = true;
  ColorPairWarp const w({pair(s, t), anchor}, exact(0.3f));
  ASSERT_EQ(w.centres.size(), 2u);
  expectNear3(w.displacement(anchorColour.data()), {0, 0, 0}, 1e-6f);
  expectNear3(w.displacement(s.data()), {0.0f, 0.1f, 0.0f}, 1e-6f);
  float const between[3] = {0.5f, 0.0f, 0.05f};
  float const moved = w.displacement(between)[1];
  EXPECT_GT(moved, 0.0f);
  EXPECT_LT(moved, 0.1f);
}

// Shortest round-trip text of a float, whatever the process locale.
std::string numberText(float v) {
  char buffer[32];
  // to_chars writes no terminator, so the returned end pointer sets the length.
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof(buffer), v).ptr);
}

std::string manyPairsJson(int count) {
  std::string text = "{\"pairs\":[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    // Index digits in base 40 become channels, keeping sources distinct so that none merge and
    // lower the centre count. Index 4999 gives r 39/40, g 4/40 and b 3/40.
    float const r = static_cast<float>(i % 40) / 40.0f;
    float const g = static_cast<float>((i / 40) % 40) / 40.0f;
    float const b = static_cast<float>(i / 1600) / 40.0f;
    text += "{\"s\":[" + numberText(r) + "," + numberText(g) + "," + numberText(b) +
            "],\"t\":[0.5,0.5,0.5],\"w\":0.1}";
  }
  return text + "]}";
}

TEST(ColorPairWarp, TooManyPairsAreCappedWithAWarning) {
  // Thousands of distinct pairs would make the dense fit cubic in their count.
  auto const pairs = parseColorPairs(manyPairsJson(5000));
  // Parsing keeps every pair; the cap belongs to the warp.
  ASSERT_EQ(pairs.size(), 5000u);
  ColorPairWarp const w(pairs, exact(0.05f));
  EXPECT_EQ(w.centres.size(), kMaxColorPairCentres);
  EXPECT_EQ(w.weights.size(), kMaxColorPairCentres);
  EXPECT_EQ(w.droppedPairs, 5000u - kMaxColorPairCentres);
  // The first pairs are the ones kept.
  EXPECT_EQ(w.centres.front(), pairs.front().source);
  EXPECT_EQ(w.centres.back(), pairs[kMaxColorPairCentres - 1].source);

  // The warning is worded in the locale set beforehand, so each expectation sets its own.
  core::setMessageLocale(core::MessageLocale::English);
  EXPECT_EQ(colorPairLimitWarning(w.droppedPairs),
            "Too many colour pairs: only the first 256 are used, 4744 skipped.");
  core::setMessageLocale(core::MessageLocale::German);
  EXPECT_EQ(colorPairLimitWarning(3),
            "Zu viele Farbpaare: nur die ersten 256 werden verwendet, 3 \u00fcbergangen.");

  // Exactly 256 pairs sit on the limit and lose nothing.
  ColorPairWarp const fits(std::vector<ColorPair>(pairs.begin(), pairs.begin() + 256), exact(0.05f));
  EXPECT_EQ(fits.droppedPairs, 0u);
}

TEST(ColorPairWarp, CallerRaisesTheCentreLimit) {
  // A chart calibration pairs every patch; past 256 none may be dropped.
  auto const pairs = parseColorPairs(manyPairsJson(300));
  // The third argument replaces the default limit.
  ColorPairWarp const raised(pairs, exact(0.05f), 1024);
  EXPECT_EQ(raised.centres.size(), 300u);
  EXPECT_EQ(raised.weights.size(), 300u);
  EXPECT_EQ(raised.droppedPairs, 0u);
  EXPECT_EQ(raised.centres.back(), pairs.back().source);
  // Lowered, the first ones still win.
  ColorPairWarp const lowered(pairs, exact(0.05f), 10);
  EXPECT_EQ(lowered.centres.size(), 10u);
  EXPECT_EQ(lowered.droppedPairs, 290u);
  EXPECT_EQ(lowered.centres.back(), pairs[9].source);
}

}  // namespace
}  // namespace velto::nodes::detail
