// The pipette as the panel sees it: the exact text of the axis entry and of
// the answer for a picked colour, from a type id, a key and the parameter
// values a getter yields (no graph). Stored values are taken as a patch file
// may hold them: enum indexes out of range, wrong kinds, missing keys.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/color.h"
#include "nodes/grading/pipette.h"
#include "tests/support/german_locale.h"

namespace velto::nodes::detail {
namespace {

using Values = std::map<std::string, runtime::ParamValue>;

// The closure owns its copy of the map, so a temporary or a braced list can be passed and the
// getter stays valid after the call.
ParamGetter getter(Values values) {
  return [values = std::move(values)](std::string const& key) -> std::optional<runtime::ParamValue> {
    auto const it = values.find(key);
    // An absent key yields nullopt rather than a default value, so rows with an empty map exercise
    // the defaults of the code under test.
    if (it == values.end()) return std::nullopt;
    // The value keeps its stored kind: 2.0 stays a floating-point number and 2LL an integer, which
    // the wrong-kind rows depend on.
    return it->second;
  };
}

// Only the type id is set, so an answer can depend on nothing but that id, the key and what the
// getter returns.
runtime::NodeDescriptor node(std::string typeId) {
  runtime::NodeDescriptor d;
  d.typeId = std::move(typeId);
  return d;
}

// The complete answer for a key without a pipette: no coordinates and no updates list. It is
// compared as text, so spacing counts too.
constexpr char kUnsupported[] = R"({"supported":false})";

// One call of buildPipetteJson and its full expected text. Rows are filled by position, so a new
// or moved field must be matched in every row of the table.
struct AnswerCase {
  char const* name;
  char const* typeId;
  char const* key;
  // Parameters stored on the node; what is left out counts as missing, not as zero.
  Values values;
  // The picked colour, passed on as floats. The answer prints them widened to double, so 1.7f
  // appears as 1.7000000476837158, and values above 1 are kept in coords and rgb.
  float r, g, b;
  // Object keys stand in alphabetical order. A -1.0 marks what does not apply: hue, chroma and
  // lightness in the RGB space, or axisValue when axis is -1.
  std::string answer;
};

// Pure colours whose HSV coordinates are exact, so every number is known.
std::vector<AnswerCase> const kAnswers = {
    {"not a pipette parameter", "velto.adjust.curves2d", "curveRG", {}, 0.5f, 0.5f, 0.5f, kUnsupported},
    {"unknown node type", "velto.unknown.node", "hueVsHue", {}, 0.5f, 0.5f, 0.5f, kUnsupported},
    {"a key that only begins like a handle", "velto.blend.blendif", "thisGrayBlackish", {}, 0.5f, 0.5f, 0.5f,
     kUnsupported},
    {"a qualifier beyond the fourth", "velto.filter.maskbuilder", "q5Min", {}, 0.5f, 0.5f, 0.5f, kUnsupported},
    {"colour parameter of any node: sRGB-encoded, alpha kept",
     "velto.unknown.node",
     "tint",
     {{"tint", core::Color{0.2f, 0.3f, 0.4f, 0.25f}}},
     1.0f,
     0.0f,
     0.0f,
     R"({"axis":-1,"axisValue":-1.0,"chroma":1.0,"coords":[0.0,1.0,1.0],"hue":0.0,"lightness":1.0,)"
     R"("normalized":[0.0,1.0,1.0],"rgb":[1.0,0.0,0.0],"space":"hsv","supported":true,)"
     R"("updates":[{"param":"tint","value":[0.9999999403953552,0.0,0.0,0.25]}]})"},
    {"hue-tone curve tone: lightness axis, no updates",
     "velto.adjust.huetonecurve",
     "tone",
     {},
     0.5f,
     0.5f,
     0.5f,
     R"({"axis":2,"axisValue":0.5,"chroma":0.0,"coords":[0.0,0.0,0.5],"hue":0.0,"lightness":0.5,)"
     R"("normalized":[0.0,0.0,0.5],"rgb":[0.5,0.5,0.5],"space":"hsv","supported":true,"updates":[]})"},
    {"hue-tone curve centre: hue in degrees",
     "velto.adjust.huetonecurve",
     "range",
     {{"colorSpace", 0LL}},
     0.0f,
     1.0f,
     1.0f,
     R"({"axis":-1,"axisValue":-1.0,"chroma":1.0,"coords":[180.0,1.0,1.0],"hue":0.5,"lightness":1.0,)"
     R"("normalized":[0.5,1.0,1.0],"rgb":[0.0,1.0,1.0],"space":"hsv","supported":true,)"
     R"("updates":[{"param":"center","value":180.0}]})"},
    {"blend-if grey, linear, picked at 0.5",
     "velto.blend.blendif",
     "thisGraySplitBlack",
     {{"encoding", 1LL},
      {"thisGrayBlack", 40.0},
      {"thisGraySplitBlack", 60.0},
      {"thisGraySplitWhite", 100.0},
      {"thisGrayWhite", 120.0}},
     0.5f,
     0.5f,
     0.5f,
     R"({"axis":-1,"axisValue":-1.0,"chroma":-1.0,"coords":[0.5,0.5,0.5],"hue":-1.0,"lightness":-1.0,)"
     R"("normalized":[0.5,0.5,0.5],"rgb":[0.5,0.5,0.5],"space":"rgb","supported":true,)"
     R"("updates":[{"param":"thisGrayBlack","value":87.5},{"param":"thisGraySplitBlack","value":107.5},)"
     R"({"param":"thisGraySplitWhite","value":147.5},{"param":"thisGrayWhite","value":167.5}]})"},
    {"blend-if grey picked at 1.0: White stops at 255",
     "velto.blend.blendif",
     "thisGrayWhite",
     {{"encoding", 1LL},
      {"thisGrayBlack", 40.0},
      {"thisGraySplitBlack", 60.0},
      {"thisGraySplitWhite", 100.0},
      {"thisGrayWhite", 120.0}},
     1.0f,
     1.0f,
     1.0f,
     R"({"axis":-1,"axisValue":-1.0,"chroma":-1.0,"coords":[1.0,1.0,1.0],"hue":-1.0,"lightness":-1.0,)"
     R"("normalized":[1.0,1.0,1.0],"rgb":[1.0,1.0,1.0],"space":"rgb","supported":true,)"
     R"("updates":[{"param":"thisGrayBlack","value":175.0},{"param":"thisGraySplitBlack","value":195.0},)"
     R"({"param":"thisGraySplitWhite","value":235.0},{"param":"thisGrayWhite","value":255.0}]})"},
    {"blend-if full range stays (handles missing: defaults)",
     "velto.blend.blendif",
     "underRedSplitWhite",
     {},
     0.0f,
     1.0f,
     1.0f,
     R"({"axis":-1,"axisValue":-1.0,"chroma":-1.0,"coords":[0.0,1.0,1.0],"hue":-1.0,"lightness":-1.0,)"
     R"("normalized":[0.0,1.0,1.0],"rgb":[0.0,1.0,1.0],"space":"rgb","supported":true,)"
     R"("updates":[{"param":"underRedBlack","value":0.0},{"param":"underRedSplitBlack","value":0.0},)"
     R"({"param":"underRedSplitWhite","value":255.0},{"param":"underRedWhite","value":255.0}]})"},
    {"mask builder wrapped hue range centred on the pick, soft widths kept",
     "velto.filter.maskbuilder",
     "q1Max",
     {{"q1SoftLow", 0.85}, {"q1Min", 0.9}, {"q1Max", 0.1}, {"q1SoftHigh", 0.15}},
     0.0f,
     1.0f,
     1.0f,
     R"({"axis":-1,"axisValue":-1.0,"chroma":1.0,"coords":[180.0,1.0,1.0],"hue":0.5,"lightness":1.0,)"
     R"("normalized":[0.5,1.0,1.0],"rgb":[0.0,1.0,1.0],"space":"hsv","supported":true,)"
     R"("updates":[{"param":"q1SoftLow","value":0.35},{"param":"q1Min","value":0.4},)"
     R"({"param":"q1Max","value":0.6},{"param":"q1SoftHigh","value":0.6499999999999999},)"
     R"({"param":"q1Active","value":true}]})"},
    {"mask builder full hue circle unchanged, switched on",
     "velto.filter.maskbuilder",
     "q2SoftHigh",
     {{"q2Channel", 0LL}, {"q2Active", false}},
     0.0f,
     1.0f,
     1.0f,
     R"({"axis":-1,"axisValue":-1.0,"chroma":1.0,"coords":[180.0,1.0,1.0],"hue":0.5,"lightness":1.0,)"
     R"("normalized":[0.5,1.0,1.0],"rgb":[0.0,1.0,1.0],"space":"hsv","supported":true,)"
     R"("updates":[{"param":"q2SoftLow","value":0.0},{"param":"q2Min","value":0.0},)"
     R"({"param":"q2Max","value":1.0},{"param":"q2SoftHigh","value":1.0},)"
     R"({"param":"q2Active","value":true}]})"},
    {"mask builder green channel picked at 1.7 reads 1.0, the shift stops at SoftHigh 1",
     "velto.filter.maskbuilder",
     "q3Min",
     {{"q3Channel", 4LL}, {"q3Space", 3LL}, {"q3SoftLow", 0.3}, {"q3Min", 0.4}, {"q3Max", 0.6}, {"q3SoftHigh", 0.7}},
     0.0f,
     1.7f,
     0.0f,
     R"({"axis":-1,"axisValue":-1.0,"chroma":-1.0,"coords":[0.0,1.7000000476837158,0.0],"hue":-1.0,)"
     R"("lightness":-1.0,"normalized":[0.0,1.7000000476837158,0.0],"rgb":[0.0,1.7000000476837158,0.0],)"
     R"("space":"rgb","supported":true,"updates":[{"param":"q3SoftLow","value":0.6000000000000001},)"
     R"({"param":"q3Min","value":0.7000000000000001},{"param":"q3Max","value":0.9},)"
     R"({"param":"q3SoftHigh","value":1.0},{"param":"q3Active","value":true}]})"},
};

// The moved ranges follow one rule: shift all four handles by the pick minus the range's centre,
// but no further than the scale's end. Handles 40, 60, 100, 120 have centre 80; a pick of 0.5 is
// 127.5, so each moves by 47.5. A pick of 1.0 asks for 175, but White reaches 255 after 135,
// giving 175, 195, 235, 255.
TEST(Pipette, AnswersMatchTheTable) {
  for (AnswerCase const& c : kAnswers) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the row's name is needed to tell several
    // failures apart.
    SCOPED_TRACE(c.name);
    // The getter receives a copy of the row's values, which leaves the shared table unchanged for
    // the locale test. For a wrapped hue range the centre is taken around the circle: 0.9 to 0.1
    // is centred on 0, so a pick at 0.5 gives 0.4 to 0.6.
    EXPECT_EQ(buildPipetteJson(node(c.typeId), c.key, getter(c.values), c.r, c.g, c.b), c.answer);
  }
}

// German number formatting uses a decimal comma; 87.5 written as 87,5 would read as two JSON
// values.
TEST(Pipette, TextDoesNotDependOnTheLocale) {
  // A named object lives to the end of the test, so it is still there when the answer is built; an
  // unnamed temporary would be gone by the next statement.
  testing::GermanProcessLocale const german;
  // Chosen by position: a row inserted earlier in the table changes which case runs. The first
  // four rows contain no numbers, so landing on one of them would leave nothing for the locale to
  // affect.
  AnswerCase const& c = kAnswers[7];  // blend-if with fractional handles
  EXPECT_EQ(buildPipetteJson(node(c.typeId), c.key, getter(c.values), c.r, c.g, c.b), c.answer);
}

// One call of pipetteAxisJson. There is no picked colour here: the entry depends only on the type
// id, the key and the stored values.
struct AxisCase {
  char const* typeId;
  char const* key;
  Values values;
  // In the entry, axis is the index of the coordinate the parameter runs along (0 hue, 1
  // saturation, 2 lightness in HSV), or -1 when it is not tied to a single one.
  std::string entry;
};

// Space indexes belong to each node's own option list: 5 is jzczhz for the hue-tone curve but
// oklch for the mask builder. An index outside the list falls back to HSV, whereas the curve
// mask's channel is clamped to the nearest end: 7 gives axis 2 and -3 gives axis 0. A missing
// channel gives axis 2.
std::vector<AxisCase> const kAxes = {
    {"velto.adjust.curves2d", "curveRG", {}, ""},
    {"velto.adjust.huetonecurve", "tone", {{"colorSpace", 1LL}}, R"({"axis":2,"space":"hsp"})"},
    {"velto.adjust.huetonecurve", "center", {{"colorSpace", 5LL}}, R"({"axis":-1,"space":"jzczhz"})"},
    {"velto.adjust.huetonecurve", "minChroma", {}, ""},
    // Enum indexes outside the options and values of another kind read as HSV.
    {"velto.adjust.selectivecolorcurves", "hueVsSat", {{"colorSpace", 9LL}}, R"({"axis":0,"space":"hsv"})"},
    {"velto.adjust.selectivecolorcurves", "satVsLum", {{"colorSpace", 2.0}}, R"({"axis":1,"space":"hsv"})"},
    {"velto.adjust.selectivecolorcurves", "lumVsSat", {{"colorSpace", 4LL}}, R"({"axis":2,"space":"oklch"})"},
    {"velto.filter.curvemask", "curve", {{"colorSpace", 1LL}, {"channel", 7LL}}, R"({"axis":2,"space":"hsp"})"},
    {"velto.filter.curvemask", "curve", {{"channel", -3LL}}, R"({"axis":0,"space":"hsv"})"},
    {"velto.filter.curvemask", "curve", {{"channel", 1LL}}, R"({"axis":1,"space":"hsv"})"},
    {"velto.filter.curvemask", "curve", {}, R"({"axis":2,"space":"hsv"})"},
    {"velto.filter.curvemask", "invert", {}, ""},
    {"velto.blend.blendif", "underBlueSplitWhite", {}, R"({"axis":-1,"space":"rgb"})"},
    {"velto.blend.blendif", "opacity", {}, ""},
    {"velto.filter.maskbuilder", "q4SoftLow", {{"q4Space", 5LL}}, R"({"axis":-1,"space":"oklch"})"},
    {"velto.filter.maskbuilder", "q2Min", {{"q2Space", -1LL}}, R"({"axis":-1,"space":"hsv"})"},
    {"velto.filter.maskbuilder", "q1Mode", {}, ""},
    {"velto.color.polargrid", "grid", {}, R"({"axis":-1,"space":"oklab"})"},
    {"velto.color.slgrid", "grid", {}, ""},
    {"velto.color.chromawarp", "pairs.target", {}, R"({"axis":-1,"space":"oklab"})"},
    {"velto.color.refmatch", "pairs", {}, R"({"axis":-1,"space":"oklab"})"},
    {"velto.unknown.node", "tint", {{"tint", core::Color{}}}, R"({"axis":-1,"space":"hsv"})"},
};

TEST(Pipette, AxisEntriesMatchTheTable) {
  for (AxisCase const& c : kAxes) {
    // The std::string comes first because two char pointers cannot be added. Rows have no name of
    // their own, and several curve mask rows share type and key, so the compared texts must tell
    // those apart.
    SCOPED_TRACE(std::string(c.typeId) + " " + c.key);
    EXPECT_EQ(pipetteAxisJson(node(c.typeId), c.key, getter(c.values)), c.entry);
  }
}

// A stored qualifier channel outside the six options is clamped: 7 acts as
// blue, -1 as hue, even in the RGB space where channels 0 to 2 index the
// picked colour's coordinates.
TEST(Pipette, QualifierChannelOutsideItsOptionsIsClamped) {
  runtime::NodeDescriptor const d = node("velto.filter.maskbuilder");
  // The range 0.4 to 0.6 has hard edges and centre 0.5, so the shift is simply the channel's
  // reading minus 0.5, and the answer reveals which channel was read.
  auto answer = [&](long long channel, long long space) {
    // The three components differ, so reading another one shows: in RGB, blue 0.7 moves the range
    // to about 0.6 to 0.8, while red 0.1 moves it to about 0 to 0.2.
    return buildPipetteJson(d, "q2Min",
                            getter({{"q2Channel", channel},
                                    {"q2Space", space},
                                    {"q2SoftLow", 0.4},
                                    {"q2Min", 0.4},
                                    {"q2Max", 0.6},
                                    {"q2SoftHigh", 0.6}}),
                            0.1f, 0.2f, 0.7f);
  };
  // For the mask builder, option 0 is HSV and option 3 is RGB.
  for (long long space : {0LL, 3LL}) {
    SCOPED_TRACE(space);
    // Comparing with the answer for a valid channel, instead of a fixed text, tests the clamping
    // alone.
    EXPECT_EQ(answer(7, space), answer(5, space));
    EXPECT_EQ(answer(1000000, space), answer(5, space));
    EXPECT_EQ(answer(-1, space), answer(0, space));
  }
  // Shows that the two ends of the channel list are distinguishable; if they gave the same answer,
  // the equalities above could not tell which end a bad index was clamped to.
  EXPECT_NE(answer(5, 3), answer(0, 3));
}

// A pick whose lightness comes out below 0 proposes nothing, not even Active.
TEST(Pipette, NegativeLightnessPickProposesNothing) {
  // Channel 2 is lightness, which in HSV is the largest component: of -0.1, -0.2 and -0.3 that is
  // -0.1.
  std::string const text = buildPipetteJson(node("velto.filter.maskbuilder"), "q1Min",
                                            getter({{"q1Channel", 2LL}}), -0.1f, -0.2f, -0.3f);
  // The updates list is the last key, so checking the end of the text proves it empty without
  // fixing the hue and chroma of a negative colour.
  EXPECT_TRUE(text.ends_with(R"("space":"hsv","supported":true,"updates":[]})")) << text;
  // Confirms that the pick really had a negative lightness; the digits are those of -0.1f widened
  // to double.
  EXPECT_NE(text.find(R"("lightness":-0.10000000149011612)"), std::string::npos) << text;
}

// A picked hue moves the hue-tone curve's centre only when the space has a
// hue; a value of the wrong kind for a colour key is no colour parameter.
TEST(Pipette, WrongKindsFallBackToTheTable) {
  // The type has no table entry, so only a stored colour could make this key answer, as it does
  // for the same node in the answer table; 0.5 is a plain number.
  EXPECT_EQ(buildPipetteJson(node("velto.unknown.node"), "tint", getter({{"tint", 0.5}}), 1.0f, 0.0f, 0.0f),
            kUnsupported);
  // The floating-point 1.0 is not converted to index 1, which would give axis 1; it counts as
  // absent, and the default axis 2 remains.
  EXPECT_EQ(pipetteAxisJson(node("velto.filter.curvemask"), "curve", getter({{"channel", 1.0}})),
            R"({"axis":2,"space":"hsv"})");
}

}  // namespace
}  // namespace velto::nodes::detail
