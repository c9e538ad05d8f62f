// The colour warps and what they share: the per-pixel colour mapping with its
// mask and gamut rules, the chroma warp, the polar and SL grids with their
// status report, reference match and the skin line.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/color/color_grid.h"
#include "core/color/color_pairs.h"
#include "core/color/color_space.h"
#include "core/color/reference_match.h"
#include "core/lut3d.h"
#include "nodes/grading/color_grid_status.h"
#include "nodes/grading/grid_planes.h"
#include "nodes/grading/map_image.h"
#include "runtime/registration_lists.h"
#include "tests/nodes/grading/alone_rows.h"
#include "tests/nodes/grading/oklch_colours.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
using Pixel = std::array<float, 4>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Colours in the pair lists are sRGB-encoded while image samples are linear. Tests use dec to
// build a pixel from a listed colour and enc to compare a result with one.
float enc(float v) { return static_cast<float>(testing::srgbEncodeReference(v)); }
float dec(float v) { return static_cast<float>(testing::srgbDecodeReference(v)); }

// atan2 gives -180 to 180 degrees, and negative angles are shifted up by 360. A grey has almost no
// a and b, so its hue is only noise and should not be compared.
float oklchHue(const ColorTriple& rgb) {
  const ColorTriple lab = rgbToOklab(rgb);
  float h = std::atan2(lab[2], lab[1]) * 180.0f / 3.14159265f;
  return h < 0.0f ? h + 360.0f : h;
}

class ColorWarps : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  core::ImageBuffer buffer(int w, int h, int channels, const std::function<float(int, int, int)>& sample) {
    return testing::makeImage(env.pool, w, h, channels, sample);
  }
  core::Value image(int w, int h, int channels, const std::function<float(int, int, int)>& sample) {
    return testing::imageValue(env, buffer(w, h, channels, sample));
  }
  // A shorter initialiser such as {0.5f} leaves the other entries at 0, which does no harm with
  // one channel because only p[0] is read.
  core::Value pixelImage(Pixel p, int channels = 4) {
    return image(1, 1, channels, [p](int, int, int c) { return p[c]; });
  }

  // For runs that must succeed: an error on the context fails the test but still returns the run.
  // Tests that expect an error call testing::runNode directly.
  testing::NodeRun run(const std::string& typeId, std::vector<core::Value> inputs, const Params& params) {
    testing::NodeRun r = testing::runNode(env, typeId, std::move(inputs), params);
    EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    return r;
  }

  // Runs a node on a single four-channel pixel and returns the result. Without an image it records
  // a failure and returns zeros, so the caller never follows a null pointer.
  Pixel pixel(const std::string& typeId, const Params& params, Pixel in) {
    const testing::NodeRun r = run(typeId, {pixelImage(in)}, params);
    Pixel out{};
    if (r.image() == nullptr) {
      ADD_FAILURE() << "no image";
      return out;
    }
    for (int c = 0; c < 4; ++c) out[c] = r.image()->pixel(0, 0, c);
    return out;
  }

  testing::NodeTestEnv env;
};

// ---- Per-pixel colour mapping ---------------------------------------------------

// A context for calling the mapping directly.
runtime::NodeDescriptor bareDescriptor() {
  runtime::NodeDescriptor d;
  d.typeId = "test.map";
  return d;
}

TEST_F(ColorWarps, MaskRules) {
  testing::TestEvalContext ctx(env, bareDescriptor());
  // Red is 0 in the source, so a copied pixel shows 0 in red, while the weights 0.5 and 1 show up
  // as themselves.
  const core::ImageBuffer src = buffer(3, 1, 4, [](int, int, int c) { return 0.25f * static_cast<float>(c); });
  // The functor writes the weight into red, so it shows where it was called.
  const auto fn = [](const ColorTriple& c, float w) { return ColorTriple{w, c[1], c[2]}; };
  struct Case {
    float mask;
    std::optional<float> weight;  // none: the pixel is copied
  };
  // NaN, zero and negative weights leave the pixel as it was, and a weight above 1 is cut to 1.
  const std::vector<Case> cases = {{kNaN, {}}, {0.0f, {}}, {-0.5f, {}}, {2.0f, 1.0f}, {0.5f, 0.5f}, {1.0f, 1.0f}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mask);
    const core::ImageBuffer mask = buffer(1, 1, 1, [&](int, int, int) { return k.mask; });  // 1 x 1: every pixel
    const core::ImageBuffer out = mapImageRgb(ctx, src, &mask, false, fn);
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(out.pixel(x, 0, 0), k.weight ? *k.weight : src.pixel(x, 0, 0));
      // Alpha comes from the source whether or not the functor ran.
      EXPECT_EQ(out.pixel(x, 0, 3), src.pixel(x, 0, 3));
    }
  }
  // Another size is sampled nearest-neighbour by the integer ratio.
  const core::ImageBuffer wide = buffer(300, 260, 3, [](int, int, int) { return 0.5f; });
  // The first channel holds 0.1 to 0.6, a different value in each of the six cells. The second
  // holds 9, so a mask read from the wrong channel stands out at once.
  const core::ImageBuffer grid = buffer(3, 2, 2, [](int x, int y, int c) { return c == 0 ? 0.1f * (1 + x + 3 * y) : 9.0f; });
  const core::ImageBuffer out = mapImageRgb(ctx, wide, &grid, false, fn);
  // The rows and columns sit on both sides of a cell border: 3 * 99 / 300 is 0 and 3 * 100 / 300
  // is 1, while 2 * 129 / 260 is 0 and 2 * 130 / 260 is 1. Rounding to the nearest cell centre
  // would give other cells.
  for (int y : {0, 129, 130, 259}) {
    for (int x : {0, 99, 100, 299}) {
      EXPECT_FLOAT_EQ(out.pixel(x, y, 0), 0.1f * (1 + (3 * x) / 300 + 3 * ((2 * y) / 260))) << x << "," << y;
    }
  }
  // An unusable mask (no pixels) counts as none: weight 1 everywhere.
  const core::ImageBuffer empty;
  EXPECT_EQ(mapImageRgb(ctx, src, &empty, false, fn).pixel(2, 0, 0), 1.0f);
}

TEST_F(ColorWarps, GamutMappingOnlyForInputsInsideTheCube) {
  testing::TestEvalContext ctx(env, bareDescriptor());
  // Ignores its input and returns a red of 1.2, so whether the result is pulled back depends only
  // on the source pixel and the switch.
  const auto push = [](const ColorTriple&, float) { return ColorTriple{1.2f, 0.5f, 0.3f}; };
  const core::ImageBuffer inside = buffer(1, 1, 4, [](int, int, int c) { return c == 3 ? 0.7f : 0.5f; });
  // One channel at 1.01 is enough to count as outside the cube. Such a pixel keeps the functor's
  // result as it is, even with the switch on.
  const core::ImageBuffer outside = buffer(1, 1, 3, [](int, int, int c) { return c == 0 ? 1.01f : 0.5f; });
  const core::ImageBuffer mapped = mapImageRgb(ctx, inside, nullptr, true, push);
  for (int c = 0; c < 3; ++c) {
    EXPECT_GE(mapped.pixel(0, 0, c), 0.0f);
    EXPECT_LE(mapped.pixel(0, 0, c), 1.0f);
  }
  EXPECT_EQ(mapped.pixel(0, 0, 3), 0.7f);
  // Same OKLCh hue as the colour pushed out.
  EXPECT_NEAR(oklchHue({mapped.pixel(0, 0, 0), mapped.pixel(0, 0, 1), mapped.pixel(0, 0, 2)}),
              oklchHue({1.2f, 0.5f, 0.3f}), 0.5f);
  const core::ImageBuffer kept = mapImageRgb(ctx, outside, nullptr, true, push);
  EXPECT_EQ(kept.pixel(0, 0, 0), 1.2f);
  // With the switch off, a source inside the cube keeps its 1.2 as well.
  EXPECT_EQ(mapImageRgb(ctx, inside, nullptr, false, push).pixel(0, 0, 0), 1.2f);
}

TEST_F(ColorWarps, FewChannelsAreReadAsGreyAndWrittenInPart) {
  testing::TestEvalContext ctx(env, bareDescriptor());
  std::vector<ColorTriple> seen;
  // Adds a different amount to each component, so the output shows which component was written to
  // which channel. The images hold one pixel each, so the list gets one entry per call of the
  // mapping.
  const auto record = [&seen](const ColorTriple& c, float) {
    seen.push_back(c);
    return ColorTriple{c[0] + 1.0f, c[1] + 2.0f, c[2] + 3.0f};
  };
  const core::ImageBuffer grey = buffer(1, 1, 1, [](int, int, int) { return 0.3f; });
  EXPECT_EQ(mapImageRgb(ctx, grey, nullptr, false, record).pixel(0, 0, 0), 1.3f);
  const core::ImageBuffer two = buffer(1, 1, 2, [](int, int, int c) { return c == 0 ? 0.3f : 0.6f; });
  const core::ImageBuffer out = mapImageRgb(ctx, two, nullptr, false, record);
  EXPECT_EQ(out.pixel(0, 0, 1), 2.6f);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (ColorTriple{0.3f, 0.3f, 0.3f}));
  // With two channels the missing blue is filled from the first channel, not from the second and
  // not with 0.
  EXPECT_EQ(seen[1], (ColorTriple{0.3f, 0.6f, 0.3f}));
}

// ---- Chroma warp ------------------------------------------------------------------

std::string pairJson(const std::string& pairs) { return "{\"pairs\":[" + pairs + "]}"; }

TEST_F(ColorWarps, ChromaWarpMovesASourceOntoItsTarget) {
  // Two moving pairs and an anchor: the entry with "a" has a source but no target and pins its
  // colour where it is.
  const std::string pairs = pairJson(
      R"({"s":[0.8,0.3,0.2],"t":[0.6,0.45,0.3]},{"s":[0.2,0.5,0.8],"t":[0.25,0.5,0.8]},{"a":true,"s":[0.5,0.5,0.5]})");
  // Gamut mapping is off so that the comparison sees the warp alone.
  const Params params = {{"pairs", pairs}, {"gamutMap", false}};
  const Pixel out = pixel("velto.color.chromawarp", params, {dec(0.8f), dec(0.3f), dec(0.2f), 0.4f});
  EXPECT_NEAR(enc(out[0]), 0.6f, 2e-4f);
  EXPECT_NEAR(enc(out[1]), 0.45f, 2e-4f);
  EXPECT_NEAR(enc(out[2]), 0.3f, 2e-4f);
  EXPECT_EQ(out[3], 0.4f);
  // The anchor holds grey in place; a colour beyond the radius of every point
  // does not move (up to the round trip through OKLab).
  const Pixel grey = pixel("velto.color.chromawarp", params, {dec(0.5f), dec(0.5f), dec(0.5f), 1.0f});
  EXPECT_NEAR(grey[1], dec(0.5f), 1e-5f);
  const Pixel far = pixel("velto.color.chromawarp", params, {0.0f, 0.9f, 0.0f, 1.0f});
  EXPECT_NEAR(far[0], 0.0f, 1e-5f);
  EXPECT_NEAR(far[1], 0.9f, 1e-5f);
  // Half the mask moves half way in OKLab.
  const core::Value mask = pixelImage({0.5f}, 1);
  const testing::NodeRun half =
      run("velto.color.chromawarp", {pixelImage({dec(0.8f), dec(0.3f), dec(0.2f), 1.0f}), mask}, params);
  const ColorTriple sLab = rgbToOklab({dec(0.8f), dec(0.3f), dec(0.2f)});
  const ColorTriple tLab = rgbToOklab({dec(0.6f), dec(0.45f), dec(0.3f)});
  const ColorTriple got = rgbToOklab({half.image()->pixel(0, 0, 0), half.image()->pixel(0, 0, 1), half.image()->pixel(0, 0, 2)});
  // The midpoint is s + 0.5 * (t - s). It has to be taken in OKLab, since the midpoint of the
  // linear RGB values is a different colour.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], 0.5f * (sLab[c] + tLab[c]), 1e-4f);
}

TEST_F(ColorWarps, ChromaWarpMergesDuplicateSources) {
  const std::string pairs =
      pairJson(R"({"s":[0.8,0.3,0.2],"t":[0.6,0.45,0.3]},{"s":[0.8,0.3,0.2],"t":[0.8,0.3,0.5]})");
  const std::vector<ColorPair> parsed = parseColorPairs(pairs);
  // The parser keeps both entries. Merging the equal sources is left to the warp, so the count
  // here must stay 2.
  ASSERT_EQ(parsed.size(), 2u);
  const Pixel out = pixel("velto.color.chromawarp", {{"pairs", pairs}, {"gamutMap", false}},
                          {dec(0.8f), dec(0.3f), dec(0.2f), 1.0f});
  const ColorTriple got = rgbToOklab({out[0], out[1], out[2]});
  for (int c = 0; c < 3; ++c) {
    // Two pairs with equal weight and the same source act as one pair whose displacement is the
    // mean of the two. Parsed colours are already in OKLab and can be compared with the converted
    // result directly.
    const float mean = parsed[0].source[c] + 0.5f * ((parsed[0].target[c] - parsed[0].source[c]) +
                                                     (parsed[1].target[c] - parsed[1].source[c]));
    EXPECT_NEAR(got[c], mean, 2e-4f);
  }
}

TEST_F(ColorWarps, ChromaWarpPassesThroughWithoutWork) {
  const core::Value input = image(300, 10, 4, [](int x, int, int c) { return 0.001f * x + 0.1f * c; });
  // In turn: no list, a text that does not parse, a pair of weight 0, a pair switched off, and a
  // good pair at strength 0.
  const std::vector<Params> cases = {
      {},
      {{"pairs", std::string("not json")}},
      {{"pairs", pairJson(R"({"s":[0.8,0.3,0.2],"t":[0.6,0.45,0.3],"w":0})")}},
      {{"pairs", pairJson(R"({"s":[0.8,0.3,0.2],"t":[0.6,0.45,0.3],"on":false})")}},
      {{"pairs", pairJson(R"({"s":[0.8,0.3,0.2],"t":[0.6,0.45,0.3]})")}, {"strength", 0.0}},
  };
  for (const Params& params : cases) {
    const testing::NodeRun r = run("velto.color.chromawarp", {input}, params);
    // Comparing holders asks for the very same value to be handed on. A copy with equal pixels
    // would fail.
    EXPECT_EQ(r.output().holder, input.holder);
  }
}

TEST_F(ColorWarps, ChromaWarpWarnsAboutPairsBeyondTheLimit) {
  std::string pairs;
  int made = 0;
  // Seven steps per channel offer 343 different colours, and the loops stop at 300. The colours
  // must differ, because repeated sources could be merged and blur what the count means.
  for (int r = 0; r < 7 && made < 300; ++r) {
    for (int g = 0; g < 7 && made < 300; ++g) {
      for (int b = 0; b < 7 && made < 300; ++b, ++made) {
        const std::string s = "[" + std::to_string(r / 6.0) + "," + std::to_string(g / 6.0) + "," +
                              std::to_string(b / 6.0) + "]";
        // The counter is still 0 for the first entry, so only the later ones get a comma in front.
        pairs += (made ? "," : "") + std::string("{\"s\":") + s + ",\"t\":" + s + "}";
      }
    }
  }
  const testing::NodeRun r = run("velto.color.chromawarp", {pixelImage({0.5f, 0.5f, 0.5f, 1.0f})},
                                 {{"pairs", pairJson(pairs)}});
  ASSERT_EQ(r.ctx->warnings.size(), 1u);
  // 300 pairs against a limit of 256 leave 44 to report. They give a warning and not an error,
  // which run() would have turned into a failure.
  EXPECT_EQ(r.ctx->warnings[0], colorPairLimitWarning(300 - 256));
}

// ---- Polar and SL grids -----------------------------------------------------------

TEST(ColorGridJson, ColumnAndRowLimits) {
  // Each call passes the mode the text does not name, so the text's own mode has to win. In rows 1
  // is kept for a polar grid but becomes 7 for a rectangular one, and columns come back between 7
  // and 64.
  EXPECT_EQ(parseColorGrid(R"({"mode":"rect","cols":1})", kColorGridPolar).cols, 7);
  EXPECT_EQ(parseColorGrid(R"({"mode":"rect","cols":100})", kColorGridPolar).cols, 64);
  EXPECT_EQ(parseColorGrid(R"({"mode":"polar","rows":1})", kColorGridRect).rows, 1);
  EXPECT_EQ(parseColorGrid(R"({"mode":"rect","rows":1})", kColorGridPolar).rows, 7);
  // Node 5 is moved but also listed as fixed, which cancels the move, and the entry for index 999
  // has no effect. What remains is a neutral grid.
  const ColorGrid pinned = parseColorGrid(R"({"pts":[[5,0.3,0.1],[999,0.5,0.5]],"fix":[5]})", kColorGridPolar);
  EXPECT_TRUE(isNeutralColorGrid(pinned));
}

TEST_F(ColorWarps, GridsPassThroughWhenNeutral) {
  const core::Value input = image(300, 10, 4, [](int x, int, int c) { return 0.001f * x + 0.1f * c; });
  const std::string moved = R"({"pts":[[5,0.3,0.1]]})";
  // The cases reach neutrality in different ways: no grid, a moved node that is also fixed, a move
  // by zero, strength 0 and a text that does not parse.
  const std::vector<std::pair<std::string, Params>> cases = {
      {"velto.color.polargrid", {}},
      {"velto.color.polargrid", {{"grid", std::string(R"({"pts":[[5,0.3,0.1]],"fix":[5]})")}}},
      {"velto.color.polargrid", {{"grid", std::string(R"({"pts":[[5,0.0,0.0]]})")}}},
      {"velto.color.polargrid", {{"grid", moved}, {"strength", 0.0}}},
      {"velto.color.slgrid", {{"grid", std::string("[broken")}}},
      {"velto.color.slgrid", {{"grid", moved}, {"strength", 0.0}}},
  };
  for (const auto& [typeId, params] : cases) {
    SCOPED_TRACE(typeId);
    EXPECT_EQ(run(typeId, {input}, params).output().holder, input.holder);
  }
}

TEST_F(ColorWarps, PolarGridAwayFromTheMovedNodeIsTheIdentityInEveryPlane) {
  // Sector 6 (180 degrees) of the outer ring moved; reddish colours of low
  // chroma lie outside its interpolation support in every plane, so only the
  // conversions into the plane and back touch them.
  const std::string grid = R"({"pts":[[42,0.2,0.1]]})";
  const std::vector<Pixel> colours = {{0.5f, 0.45f, 0.44f, 1.0f}, {0.2f, 0.18f, 0.18f, 1.0f}, {0.4f, 0.4f, 0.4f, 1.0f}};
  for (long long plane = 0; plane < 4; ++plane) {
    for (const Pixel& in : colours) {
      SCOPED_TRACE(plane);
      const Pixel out = pixel("velto.color.polargrid", {{"grid", grid}, {"plane", plane}}, in);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], in[c], 2e-5f) << c;
    }
  }
  // The moved node does move a colour in its direction (blue-green, OKLab
  // hue 180 degrees at the outer ring).
  const ColorTriple teal = oklchToRgb(0.7f, 0.15f, 180.0f);
  // Gamut mapping is off because it could change the colour on its own and make the test pass
  // without any warp.
  const Pixel out = pixel("velto.color.polargrid", {{"grid", grid}, {"gamutMap", false}}, {teal[0], teal[1], teal[2], 1.0f});
  // Red and blue differences are added as magnitudes, so the direction of the move does not
  // matter, only that it is far above the rounding seen in the loop.
  EXPECT_GT(std::fabs(out[0] - teal[0]) + std::fabs(out[2] - teal[2]), 1e-3f);
}

// The polar grid converts a tile row's colours into its plane together; a
// pixel comes out as it does alone in its row (an image one pixel wide),
// bit for bit. Rows of 300 pixels (a tile and 44 more, off the eight-colour
// groups) of ordinary, out-of-gamut and grey colours and colours holding NaN,
// infinities, -0, subnormals and alpha 0, in every plane and channel count,
// with and without gamut mapping and a mask.
TEST_F(ColorWarps, PolarGridGivesEachPixelWhatItGetsAlone) {
  constexpr int kWidth = kAloneRowWidth;
  constexpr int kRows = kAloneRows;
  // Each colour depends only on its running index y * kWidth + x. That lets the second image
  // rebuild the same colours in a different layout.
  const auto sample = [](int x, int y, int c) { return aloneRowSample(y * kWidth + x, c); };
  const auto maskSample = [&](int x, int y, int) {
    const int i = y * kWidth + x;
    // Every seventh index has weight 0 and its pixel is copied. Because 7 and 8 share no factor,
    // the gap falls at a different place from one group of eight to the next.
    return i % 7 == 3 ? 0.0f : 0.2f + 0.9f * testing::hashedUnit(i, 1, 0, 3);
  };
  const std::string grid =
      R"({"mode":"polar","pts":[[26,0.3,0.1],[31,-0.2,0.25],[40,2.5,0.4],[45,-0.3,-2.8],[14,0.1,0.1],[0,0.2,-0.1],[11,-0.1,0.2]]})";
  for (int channels : {1, 2, 3, 4}) {
    const core::Value rows = image(kWidth, kRows, channels, sample);
    // Unrolls the rows into a single column: pixel i of the column is pixel (i % kWidth, i /
    // kWidth) of the rows. The mask below is unrolled the same way, or the weights would land on
    // other colours.
    const core::Value alone =
        image(1, kWidth * kRows, channels, [&](int, int y, int c) { return sample(y % kWidth, y / kWidth, c); });
    const core::Value rowsMask = image(kWidth, kRows, 1, maskSample);
    const core::Value aloneMask =
        image(1, kWidth * kRows, 1, [&](int, int y, int c) { return maskSample(y % kWidth, y / kWidth, c); });
    for (long long plane = 0; plane < 4; ++plane) {
      for (const bool gamutMap : {true, false}) {
        for (const bool masked : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "plane " << plane << ", " << channels << " channels, gamut map "
                                            << gamutMap << ", mask " << masked);
          const Params params = {{"grid", grid}, {"plane", plane}, {"gamutMap", gamutMap}, {"range", 1LL}};
          const testing::NodeRun r = testing::runNode(env, "velto.color.polargrid",
                                                      masked ? std::vector<core::Value>{rows, rowsMask}
                                                             : std::vector<core::Value>{rows},
                                                      params);
          const testing::NodeRun reference = testing::runNode(
              env, "velto.color.polargrid",
              masked ? std::vector<core::Value>{alone, aloneMask} : std::vector<core::Value>{alone}, params);
          ASSERT_NE(r.image(), nullptr);
          ASSERT_NE(reference.image(), nullptr);
          std::vector<float> got;
          std::vector<float> expected;
          rowAndAloneSamples(*r.image(), *reference.image(), got, expected);
          // The helper returns the index of the first sample that differs, or the length when
          // there is none. Comparing with the length makes a failure print where the images part.
          EXPECT_EQ(testing::firstDifferentSample(got, expected), expected.size());
        }
      }
    }
  }
}

TEST_F(ColorWarps, PolarGridAutomaticRange) {
  const core::ImageBuffer neutral = buffer(300, 260, 3, [](int x, int, int) { return 0.002f * x; });
  // Greys have no chroma, so the radius rests on its lower limit of 0.2. An image without pixels
  // gives 1 instead.
  EXPECT_FLOAT_EQ(automaticPlaneRadius(neutral, 0), 0.2f);
  EXPECT_FLOAT_EQ(automaticPlaneRadius(core::ImageBuffer(), 0), 1.0f);
  // Saturated colours reach the cap.
  const core::ImageBuffer vivid = buffer(64, 64, 3, [](int x, int, int c) { return c == x % 3 ? 1.0f : 0.0f; });
  EXPECT_FLOAT_EQ(automaticPlaneRadius(vivid, 0), 1.0f);
  // With the automatic range the node is no point operation.
  const std::unique_ptr<runtime::INode> node = env.createNode("velto.color.polargrid");
  const runtime::NodeDescriptor& d = node->descriptor();
  std::vector<runtime::ParamValue> values;
  // The values are matched to the parameters by position, so they must be collected in the order
  // of the descriptor.
  for (const runtime::ParamSpec& p : d.params) values.push_back(p.defaultValue);
  // The view holds pointers to the descriptor and the values. Both must outlive it, and the change
  // to the last value below is seen by the second call without building a new view.
  const runtime::ParamView view{&d, &values};
  EXPECT_EQ(node->margin(view), std::optional<int>(0));
  values.back() = 2LL;
  // A margin of 0 says that a result pixel needs only the same input pixel. No margin at all says
  // it may depend on the whole image, as a radius measured from that image does.
  EXPECT_EQ(node->margin(view), std::nullopt);
}

TEST_F(ColorWarps, SlGridHueWeights) {
  // Every node of the 7 x 7 grid moved up by 0.2: lightness rises by
  // 0.5 * 0.2 = 0.1 times the hue weight.
  std::string pts;
  // All 49 nodes get the same offset, so interpolation gives 0.2 wherever a colour falls in the
  // grid and the hue weight is the only thing that varies.
  for (int i = 0; i < 49; ++i) pts += (i ? "," : "") + std::string("[") + std::to_string(i) + ",0,0.2]";
  // Gamut mapping and fold prevention are off because either could alter the lightness that is
  // measured.
  const Params params = {{"grid", "{\"pts\":[" + pts + "]}"}, {"hue", 55.0}, {"range", 45.0}, {"softness", 30.0},
                         {"gamutMap", false}, {"preventFolding", false}};
  struct Case {
    float hue;
    float weight;
  };
  // The weight is full within 45 degrees of hue 55 or of the opposite hue 235, and falls to 0 over
  // the next 30. Hues 115 and 355 are both 60 degrees from 55, half way down the slope, and 130 is
  // 75 degrees away, where it ends.
  const std::vector<Case> cases = {{55.0f, 1.0f}, {235.0f, 1.0f}, {115.0f, 0.5f}, {355.0f, 0.5f}, {130.0f, 0.0f}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.hue);
    const ColorTriple in = oklchToRgb(0.5f, 0.1f, k.hue);
    const Pixel out = pixel("velto.color.slgrid", params, {in[0], in[1], in[2], 1.0f});
    EXPECT_NEAR(rgbToOklab({out[0], out[1], out[2]})[0], 0.5f + 0.1f * k.weight, 1e-4f);
  }
  // Greys take the "neutral" weight.
  for (double neutral : {1.0, 0.0}) {
    Params p = params;
    // A grey has no usable hue, so the hue weight cannot be applied to it. The lightness moves by
    // the full 0.1 for "neutral" 1 and by nothing for 0.
    p.emplace_back("neutral", neutral);
    const Pixel out = pixel("velto.color.slgrid", p, {0.2f, 0.2f, 0.2f, 1.0f});
    EXPECT_NEAR(rgbToOklab({out[0], out[1], out[2]})[0], rgbToOklab({0.2f, 0.2f, 0.2f})[0] + 0.1f * neutral, 1e-4f);
  }
}

// ---- Colour-grid status -----------------------------------------------------------

ParamGetter getter(std::vector<std::pair<std::string, runtime::ParamValue>> values) {
  // The list is captured by value, so the getter stays valid after the argument is gone. A missing
  // key gives nullopt, which leaves the choice of a default to the caller.
  return [values](const std::string& key) -> std::optional<runtime::ParamValue> {
    for (const auto& [k, v] : values) {
      if (k == key) return v;
    }
    return std::nullopt;
  };
}

TEST(ColorGridStatus, Reports) {
  const std::string neutral = R"({"foldReduced":false,"minScale":1.0,"reducedNodes":0})";
  // A node type without a grid gets an empty object, while a grid node without parameters gets the
  // full neutral report.
  EXPECT_EQ(colorGridStatusJson("velto.color.chromawarp", getter({})), "{}");
  EXPECT_EQ(colorGridStatusJson("velto.color.polargrid", getter({})), neutral);
  EXPECT_EQ(colorGridStatusJson("velto.color.slgrid", ParamGetter()), neutral);
  // One node dragged far across the plane folds it.
  const std::string far = R"({"mode":"rect","pts":[[24,3.0,0.0]]})";
  const std::string folded = colorGridStatusJson("velto.color.slgrid", getter({{"grid", far}}));
  EXPECT_NE(folded.find("\"foldReduced\":true"), std::string::npos) << folded;
  EXPECT_EQ(folded.find("\"reducedNodes\":0"), std::string::npos) << folded;
  const ColorGridWarp warp(parseColorGrid(far, kColorGridRect), true, 1.0f, 1.0f);
  float smallest = 1.0f;
  for (float s : warp.nodeScale) smallest = std::min(smallest, s);
  // A node's move is cut by the overall scale times its own scale. The product below 1 for some
  // node confirms that the warp itself reduces the move which the status reports as reduced.
  EXPECT_LT(warp.minScale * smallest, 1.0f);
  // With fold prevention off nothing is reduced, so the report is the neutral one although the
  // grid still folds.
  EXPECT_EQ(colorGridStatusJson("velto.color.slgrid", getter({{"grid", far}, {"preventFolding", false}})), neutral);
  // Values of another kind take their defaults: "strength" 1, "preventFolding" on.
  EXPECT_EQ(colorGridStatusJson("velto.color.slgrid",
                                getter({{"grid", far}, {"strength", 0LL}, {"preventFolding", 0.0}})),
            folded);
}

// ---- Reference match --------------------------------------------------------------

TEST_F(ColorWarps, ReferenceMatchNeedsAReference) {
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  // An unconnected input and a connected image of 0 x 0 pixels must end in the same error.
  for (const core::Value& reference : {core::Value(), image(0, 0, 3, [](int, int, int) { return 0.0f; })}) {
    const testing::NodeRun r = testing::runNode(env, "velto.color.refmatch", {pixelImage({0.5f, 0.5f, 0.5f, 1.0f}), reference});
    EXPECT_TRUE(r.ctx->errorSet);
    EXPECT_EQ(r.ctx->error, "No reference image is connected");
    // None of the outputs may be written on failure, neither the image nor the LUT, the list and
    // the two numbers.
    for (bool written : r.ctx->written) EXPECT_FALSE(written);
  }
}

TEST_F(ColorWarps, ReferenceMatchWithHandWrittenPairs) {
  // Keys out of order and extra spaces are deliberate, so the text that comes back cannot match by
  // having been passed through.
  const std::string pairs = R"({ "pairs": [ { "t": [0.6, 0.45, 0.3], "s": [0.8, 0.3, 0.2] } ] })";
  const core::Value input = pixelImage({dec(0.8f), dec(0.3f), dec(0.2f), 1.0f});
  // The blue reference has nothing in common with the pair's target. The result must follow the
  // pair written by hand and not what matching this image would give.
  const core::Value reference = pixelImage({0.0f, 0.0f, 1.0f, 1.0f});
  const testing::NodeRun r =
      run("velto.color.refmatch", {input, reference}, {{"pairs", pairs}, {"gamutMap", false}, {"lutSize", 0LL}});
  ASSERT_NE(r.image(), nullptr);
  EXPECT_NEAR(enc(r.image()->pixel(0, 0, 1)), 0.45f, 2e-4f);
  // The list comes back normalised: keys sorted, "v" 1, and read back it is
  // the same pair up to the rounding of the colours.
  const std::string normalised = *r.output(2).getIf<std::string>();
  // rfind with position 0 can match only at the start, so 0 means that the text begins with these
  // characters.
  EXPECT_EQ(normalised.rfind(R"({"pairs":[{"on":true,"s":[)", 0), 0u) << normalised;
  EXPECT_NE(normalised.find(R"(],"w":1.0}],"v":1})"), std::string::npos) << normalised;
  const std::vector<ColorPair> parsed = parseColorPairs(pairs);
  const std::vector<ColorPair> back = parseColorPairs(normalised);
  ASSERT_EQ(back.size(), 1u);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(back[0].source[c], parsed[0].source[c], 1e-4f);
    EXPECT_NEAR(back[0].target[c], parsed[0].target[c], 1e-4f);
  }
  const double before = *r.output(3).getIf<double>();
  const double after = *r.output(4).getIf<double>();
  // With a single pair the difference before the match is simply that between its source and its
  // target.
  EXPECT_DOUBLE_EQ(before, colorDifferenceDe2000(parsed[0].source.data(), parsed[0].target.data()));
  EXPECT_GT(before, 5.0);
  // The warp carries the source onto the target, so hardly any difference is left.
  EXPECT_LT(after, 0.05);
  EXPECT_EQ(r.output(1).getIf<core::Lut3d>()->size, 17);
}

TEST_F(ColorWarps, ReferenceMatchStrengthZeroAndLutSizes) {
  const std::string pairs = R"({"pairs":[{"s":[0.8,0.3,0.2],"t":[0.6,0.45,0.3]}]})";
  const core::Value input = pixelImage({0.3f, 0.2f, 0.1f, 1.0f});
  const core::Value reference = pixelImage({0.0f, 0.0f, 1.0f, 1.0f});
  // No LUT size is given here, which is why the check below expects 33, the default.
  const testing::NodeRun r = run("velto.color.refmatch", {input, reference}, {{"pairs", pairs}, {"strength", 0.0}});
  const core::Lut3d& lut = *r.output(1).getIf<core::Lut3d>();
  ASSERT_EQ(lut.size, 33);
  // The steps of 8 and 4 still reach both ends, 0 and 32, while red is read in full.
  for (int b = 0; b < 33; b += 8) {
    for (int g = 0; g < 33; g += 4) {
      for (int rr = 0; rr < 33; ++rr) {
        // Red varies fastest and blue slowest, with three floats per point. For b = 8, g = 4, rr =
        // 2 the index is ((8 * 33 + 4) * 33 + 2) * 3 = 26538.
        const std::size_t i = (static_cast<std::size_t>(b * 33 + g) * 33 + rr) * 3;
        ASSERT_NEAR(lut.data[i], rr / 32.0f, 1e-4f);
        ASSERT_NEAR(lut.data[i + 1], g / 32.0f, 1e-4f);
        ASSERT_NEAR(lut.data[i + 2], b / 32.0f, 1e-4f);
      }
    }
  }
  // Without strength nothing moves, so the two differences must be equal to the last bit.
  EXPECT_EQ(*r.output(3).getIf<double>(), *r.output(4).getIf<double>());
  // Choice 7 does not exist and falls back to 33.
  for (const auto& [choice, size] : std::vector<std::pair<long long, int>>{{0, 17}, {1, 33}, {2, 65}, {7, 33}}) {
    const testing::NodeRun sized = run("velto.color.refmatch", {input, reference}, {{"pairs", pairs}, {"lutSize", choice}});
    EXPECT_EQ(sized.output(1).getIf<core::Lut3d>()->size, size);
  }
}

// The LUT, baked over the workers, holds at every grid point what the point's
// own colour gives: the warp in OKLab, back to linear RGB, mapped into the
// gamut when it leaves the cube (with the switch on), encoded. Pairs moved far
// enough that many points leave the cube, every size, both gamut settings.
TEST_F(ColorWarps, ReferenceMatchLutHoldsEachPointsOwnColour) {
  const std::string pairs =
      R"({"pairs":[{"s":[0.8,0.3,0.2],"t":[0.6,0.45,0.3]},{"s":[0.5,-0.1,-0.1],"t":[0.7,0.2,-0.25]},)"
      R"({"s":[0.3,0.05,0.1],"t":[0.2,-0.2,0.3]}]})";
  const core::Value input = pixelImage({0.3f, 0.2f, 0.1f, 1.0f});
  const core::Value reference = pixelImage({0.0f, 0.0f, 1.0f, 1.0f});
  // The expected values come from the same pairs through the same warp class, called one colour at
  // a time. The test therefore covers how the LUT is baked and not whether the warp itself is
  // right.
  const ColorPairWarp warp(parseColorPairs(pairs), ColorPairWarpOptions{});
  const ColorSpaceConverter oklab(6, ColorSpaceSettings{});
  const GamutMapper mapper = makeWarpGamutMapper();
  struct Case {
    long long choice;
    int size;
    bool gamutMap;
  };
  for (const Case& c : {Case{0, 17, true}, Case{1, 33, false}, Case{2, 65, true}}) {
    SCOPED_TRACE(c.size);
    const testing::NodeRun r =
        run("velto.color.refmatch", {input, reference}, {{"pairs", pairs}, {"lutSize", c.choice}, {"gamutMap", c.gamutMap}});
    const core::Lut3d& lut = *r.output(1).getIf<core::Lut3d>();
    ASSERT_EQ(lut.size, c.size);
    const auto n = static_cast<std::size_t>(c.size);
    std::vector<float> axis(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Grid points are evenly spaced in encoded sRGB, so each coordinate is decoded to linear
      // light before the warp. The end points give exactly 0 and 1.
      const float v = static_cast<float>(i) / static_cast<float>(c.size - 1);
      axis[i] = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
    }
    std::vector<float> expected;
    std::size_t mapped = 0;
    for (std::size_t b = 0; b < n; ++b) {
      for (std::size_t g = 0; g < n; ++g) {
        // Red is the innermost loop, so the values are appended in the order in which the LUT
        // stores them.
        for (std::size_t rr = 0; rr < n; ++rr) {
          const float rgb[3] = {axis[rr], axis[g], axis[b]};
          ColorTriple lab{};
          oklab.fromLinearRgb(rgb, lab.data());
          const std::array<float, 3> d = warp.displacement(lab.data());
          const ColorTriple moved = {lab[0] + 1.0f * d[0], lab[1] + 1.0f * d[1], lab[2] + 1.0f * d[2]};
          ColorTriple back{};
          oklab.toLinearRgb(moved.data(), back.data());
          if (colorLeavesUnitCube(back)) {
            // Counted whether or not the mapper runs, so the check after the loops also covers the
            // case with the switch off.
            ++mapped;
            if (c.gamutMap) back = mapper.mapPixel(back.data());
          }
          // With the switch off a component can lie below 0 or above 1, so the encoding must
          // accept the values outside the cube as well.
          for (float v : back) expected.push_back(encodeSrgbMirrored(v));
        }
      }
    }
    // Guards the test itself: if hardly any point left the cube, the gamut setting would make no
    // difference and the comparison would prove little.
    EXPECT_GT(mapped, n);
    EXPECT_EQ(testing::firstDifferentSample(lut.data, expected), expected.size());
  }
}

TEST_F(ColorWarps, ReferenceMatchFindsPairsAutomatically) {
  // A warm image against a cool reference: matched pairs move the image.
  const core::Value input = image(64, 64, 3, [](int x, int y, int c) {
    const float t = 0.2f + 0.6f * static_cast<float>((x + y) % 16) / 16.0f;
    return c == 0 ? t : c == 1 ? 0.6f * t : 0.3f * t;
  });
  const core::Value reference = image(64, 64, 3, [](int x, int y, int c) {
    const float t = 0.2f + 0.6f * static_cast<float>((x * 3 + y) % 16) / 16.0f;
    return c == 2 ? t : c == 1 ? 0.7f * t : 0.3f * t;
  });
  const testing::NodeRun r = run("velto.color.refmatch", {input, reference}, {});
  const std::vector<ColorPair> pairs = parseColorPairs(*r.output(2).getIf<std::string>());
  EXPECT_GE(pairs.size(), 2u);
  // Output 4 is the difference after the match and output 3 the one before. Only an improvement is
  // asked for, since the pairs are found by the node and are not known here.
  EXPECT_LT(*r.output(4).getIf<double>(), *r.output(3).getIf<double>());
}

// ---- Skin line ------------------------------------------------------------------

TEST_F(ColorWarps, SkinLineWithoutSkinPassesThrough) {
  // Blue is fixed at 0.6 while red and green stay below 0.3, so the whole image is bluish and
  // nothing in it can pass for skin.
  const core::Value input = image(300, 20, 3, [](int x, int, int c) { return c == 2 ? 0.6f : 0.001f * x; });
  const testing::NodeRun r = run("velto.color.skinline", {input}, {});
  EXPECT_EQ(r.output(0).holder, input.holder);
  EXPECT_FALSE(*r.output(7).getIf<bool>());
  // Outputs 1 to 6 are numbers measured on the skin. They must be written as 0 and not left empty,
  // so a node that reads them still gets a value.
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(*r.output(i).getIf<double>(), 0.0) << i;
}

TEST_F(ColorWarps, SkinLineTurnsSkinInsideTheMaskOnly) {
  // Skin-like colours at OKLCh hue 60 (15 degrees off the line), a grey strip
  // at the bottom; the mask covers the right half.
  const ColorTriple skin = oklchToRgb(0.7f, 0.08f, 60.0f);
  const core::Value input = image(300, 40, 4, [&](int, int y, int c) {
    // The first 36 rows are skin and the last four grey. Alpha is 0.5 throughout so that a change
    // to it would show.
    if (c == 3) return 0.5f;
    return y >= 36 ? 0.3f : skin[static_cast<std::size_t>(c)];
  });
  const core::Value mask = image(300, 40, 1, [](int x, int, int) { return x >= 150 ? 1.0f : 0.0f; });
  const testing::NodeRun r = run("velto.color.skinline", {input, mask}, {});
  ASSERT_TRUE(*r.output(7).getIf<bool>());
  EXPECT_NEAR(*r.output(1).getIf<double>(), 60.0, 0.2);
  const core::ImageBuffer& src = *input.getIf<core::ImageBuffer>();
  const core::ImageBuffer& out = *r.image();
  for (int c = 0; c < 4; ++c) {
    // Outside the mask the bit patterns are compared, because a round trip through OKLab would
    // already change the last bits of an untouched pixel.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out.pixel(10, 5, c)), std::bit_cast<std::uint32_t>(src.pixel(10, 5, c)));
  }
  const ColorTriple turned = {out.pixel(200, 5, 0), out.pixel(200, 5, 1), out.pixel(200, 5, 2)};
  // The hue goes from 60 to the line at 45.3 degrees, a turn of 14.7, while the lightness stays at
  // 0.7.
  EXPECT_NEAR(oklchHue(turned), 45.3f, 0.3f);
  EXPECT_NEAR(rgbToOklab(turned)[0], 0.7f, 1e-4f);
  EXPECT_EQ(out.pixel(200, 5, 3), 0.5f);
  // Greys inside the mask stay grey.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out.pixel(200, 38, c), 0.3f, 1e-4f);
}

// OKLab chroma and hue (degrees, 0 to 360) of a result pixel.
std::array<float, 2> oklchChromaHue(const core::ImageBuffer& img, int x, int y) {
  const ColorTriple lab = rgbToOklab({img.pixel(x, y, 0), img.pixel(x, y, 1), img.pixel(x, y, 2)});
  float h = std::atan2(lab[2], lab[1]) * 180.0f / 3.14159265f;
  return {std::hypot(lab[1], lab[2]), h < 0.0f ? h + 360.0f : h};
}

// The skin likelihood of an OKLCh colour, as the node weighs skin without a mask.
double skinLikelihood(double L, double C, double hue) {
  // A smooth step: 0 at or below 0, 1 at or above 1 and 0.5 half way, with flat ends.
  const auto s = [](double t) {
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3 - 2 * t);
  };
  // The distance from hue 45.3 taken the short way round. For hue 350 the nested fmod gives 124.7,
  // less 180 is -55.3, so the distance is 55.3 and not 304.7.
  const double dh = std::fabs(std::fmod(std::fmod(hue - 45.3 + 180, 360) + 360, 360) - 180);
  // A product of ramps, so failing one condition is enough for 0. Lightness rises over 0.2 to 0.3
  // and falls over 0.96 to 0.99, chroma rises over 0.02 to 0.04 and falls over 0.16 to 0.22, and
  // hue falls from 22 to 42 degrees away.
  return s((L - 0.2) / 0.1) * (1 - s((L - 0.96) / 0.03)) * s((C - 0.02) / 0.02) * (1 - s((C - 0.16) / 0.06)) *
         (1 - s((dh - 22) / 20));
}

TEST_F(ColorWarps, SkinLineProfileScalesSkinChromaTowardsItsTarget) {
  // One skin colour (OKLCh 0.7, 0.08, 50), amount 0: only the chroma moves.
  // With the whole mask the gain is 1 + (target / measured - 1) * chromaAmount.
  const ColorTriple skin = oklchToRgb(0.7f, 0.08f, 50.0f);
  const core::Value input = image(300, 40, 3, [&](int, int, int c) { return skin[static_cast<std::size_t>(c)]; });
  const core::Value whole = image(300, 40, 1, [](int, int, int) { return 1.0f; });
  const core::Value half = image(300, 40, 1, [](int, int, int) { return 0.5f; });
  struct Row {
    long long profile;
    double chromaAmount;
    double target;
  };
  // At a measured chroma of 0.08 the gains are 0.775, 0.875 and 0.725. The last row goes half way,
  // 1 + (0.875 - 1) * 0.5 = 0.9375, which gives a chroma of 0.075.
  for (const Row& row : {Row{1, 1.0, 0.062}, Row{2, 1.0, 0.070}, Row{3, 1.0, 0.058}, Row{2, 0.5, 0.070}}) {
    SCOPED_TRACE(::testing::Message() << row.profile << " " << row.chromaAmount);
    const Params params = {{"amount", 0.0}, {"profile", row.profile}, {"chromaAmount", row.chromaAmount}};
    const testing::NodeRun r = run("velto.color.skinline", {input, whole}, params);
    ASSERT_TRUE(*r.output(7).getIf<bool>());
    // The gain is worked out from the chroma the node reports and not from 0.08, so small errors
    // in the measurement do not count twice.
    const double measured = *r.output(4).getIf<double>();
    EXPECT_NEAR(measured, 0.08, 1e-4);
    const double gain = 1 + (row.target / measured - 1) * row.chromaAmount;
    const auto [chroma, hue] = oklchChromaHue(*r.image(), 150, 20);
    EXPECT_NEAR(chroma, 0.08 * gain, 2e-4);
    EXPECT_NEAR(hue, 50.0f, 0.1f);
    EXPECT_NEAR(rgbToOklab({r.image()->pixel(7, 7, 0), r.image()->pixel(7, 7, 1), r.image()->pixel(7, 7, 2)})[0],
                0.7f, 1e-4f);
    // A mask value of 0.5 scales the change by half.
    const testing::NodeRun masked = run("velto.color.skinline", {input, half}, params);
    // For the gain 0.775 this is 1 + 0.5 * (0.775 - 1) = 0.8875, a chroma of 0.071.
    EXPECT_NEAR(oklchChromaHue(*masked.image(), 150, 20)[0], 0.08 * (1 + 0.5 * (gain - 1)), 2e-4);
  }
  // Without a mask the weight is the skin likelihood of the colour itself: at
  // chroma 0.18 it is about 0.74.
  const ColorTriple strong = oklchToRgb(0.7f, 0.18f, 50.0f);
  const core::Value vivid = image(300, 40, 3, [&](int, int, int c) { return strong[static_cast<std::size_t>(c)]; });
  const testing::NodeRun r =
      run("velto.color.skinline", {vivid}, {{"amount", 0.0}, {"profile", 2LL}, {"chromaAmount", 1.0}});
  ASSERT_TRUE(*r.output(7).getIf<bool>());
  const double measured = *r.output(4).getIf<double>();
  const double k = skinLikelihood(0.7, 0.18, 50.0);
  // Only the upper chroma ramp is below 1 here: (0.18 - 0.16) / 0.06 = 1/3, the smooth step of
  // which is 0.2593, and 1 - 0.2593 = 0.7407.
  EXPECT_NEAR(k, 0.7407, 1e-4);
  // With a measured chroma near 0.18 the factor is 1 + 0.7407 * (0.070 / 0.18 - 1), about 0.547,
  // so the chroma drops to about 0.099.
  EXPECT_NEAR(oklchChromaHue(*r.image(), 10, 10)[0], 0.18 * (1 + k * (0.070 / measured - 1)), 3e-4);
  // Profile 0 never changes chroma: with amount 0 the node changes nothing.
  const testing::NodeRun none =
      run("velto.color.skinline", {input, whole}, {{"amount", 0.0}, {"profile", 0LL}, {"chromaAmount", 1.0}});
  EXPECT_EQ(none.output(0).holder, input.holder);
}

TEST_F(ColorWarps, SkinLineBlotchPullMovesFarHuesTowardsTheMeanSkinHue) {
  // Most of the image is skin at hue 40; columns 200 to 219 sit about 17
  // degrees from the mean hue, columns 220 to 239 about 30 degrees and more
  // colourful. amount 0: only the blotch pull acts.
  const ColorTriple base = oklchToRgb(0.7f, 0.07f, 40.0f);
  const ColorTriple near = oklchToRgb(0.7f, 0.07f, 58.0f);
  const ColorTriple far = oklchToRgb(0.7f, 0.11f, 72.0f);
  const core::Value input = image(300, 40, 3, [&](int x, int, int c) {
    // Column ranges exclude their end. The two odd strips take 40 of the 300 columns, few enough
    // for the mean to stay close to the base hue.
    const ColorTriple& colour = x >= 220 && x < 240 ? far : x >= 200 && x < 220 ? near : base;
    return colour[static_cast<std::size_t>(c)];
  });
  const core::Value whole = image(300, 40, 1, [](int, int, int) { return 1.0f; });
  for (double blotchAmount : {1.0, 0.6}) {
    SCOPED_TRACE(blotchAmount);
    const testing::NodeRun r = run("velto.color.skinline", {input, whole},
                                   {{"amount", 0.0}, {"blotchAmount", blotchAmount}, {"blotchThreshold", 12.0}});
    ASSERT_TRUE(*r.output(7).getIf<bool>());
    // The strips shift the mean away from 40 degrees, so the expected values use the means the
    // node reports.
    const double meanHue = *r.output(1).getIf<double>();
    const double meanChroma = *r.output(4).getIf<double>();
    // What the pull does to a colour of hue h and chroma c.
    const auto pulled = [&](double h, double c) {
      const double d = std::fmod(std::fmod(h - meanHue + 180, 360) + 360, 360) - 180;
      // The pull starts at the threshold of 12 degrees and is full at 22. A distance of 17 gives t
      // = 0.5 and half the pull, and 30 gives all of it.
      const double t = std::clamp((std::fabs(d) - 12) / 10, 0.0, 1.0);
      const double s = blotchAmount * t * t * (3 - 2 * t);
      // Chroma can only fall towards the mean, because min keeps a paler colour where it is. The
      // hue covers at most 70 percent of the way: 30 degrees off at full pull moves by 21.
      return std::array<double, 2>{c + s * (std::min(c, meanChroma) - c), h - 0.7 * s * d};
    };
    for (const auto& [x, hue, chroma] :
         std::vector<std::tuple<int, double, double>>{{100, 40, 0.07}, {210, 58, 0.07}, {230, 72, 0.11}}) {
      SCOPED_TRACE(x);
      const std::array<double, 2> want = pulled(hue, chroma);
      const auto [gotChroma, gotHue] = oklchChromaHue(*r.image(), x, 20);
      EXPECT_NEAR(gotChroma, want[0], 2e-4);
      EXPECT_NEAR(gotHue, want[1], 0.1);
    }
    // The far colours moved more than 10 degrees, the base colour did not move.
    EXPECT_GT(std::fabs(pulled(72, 0.11)[1] - 72), 10.0);
    // Exact equality is right here: below the threshold t is 0, so exactly 0 is subtracted from
    // the hue.
    EXPECT_EQ(pulled(40, 0.07)[1], 40.0);
  }
}

}  // namespace
}  // namespace velto::nodes::detail
