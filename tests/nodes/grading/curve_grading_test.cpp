// The curve grading nodes: selective colour curves (both paths), 2D curves,
// the black-and-white mixer and the hue-tone curve, against values worked out
// from their formulas; NaN and infinite samples never reach past a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/color/color_space.h"
#include "core/curve.h"
#include "nodes/basic/colour_models.h"
#include "nodes/basic/curve_table.h"
#include "nodes/grading/color_pixels.h"
#include "nodes/grading/grading_gpu.h"
#include "nodes/grading/hue_seam.h"
#include "runtime/registration_lists.h"
#include "tests/nodes/grading/alone_rows.h"
#include "tests/nodes/grading/edge_samples.h"
#include "tests/nodes/grading/oklch_colours.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
using Pixel = std::array<float, 4>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

core::Curve curveOf(std::vector<core::CurvePoint> points) { return core::Curve(std::move(points)); }
// The straight line from (0, y0) to (1, y1): its offset from the diagonal is
// y0 + (y1 - y0 - 1) x.
core::Curve line(float y0, float y1) { return curveOf({{0.0f, y0}, {1.0f, y1}}); }

double enc(double v) { return testing::srgbEncodeReference(v); }
double dec(double v) { return testing::srgbDecodeReference(v); }

class CurveGrading : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  core::Value image(int w, int h, int channels, const std::function<float(int, int, int)>& sample) {
    return testing::imageValue(env, testing::makeImage(env.pool, w, h, channels, sample));
  }

  testing::NodeRun run(const std::string& typeId, const core::Value& input, const Params& params) {
    testing::NodeRun r = testing::runNode(env, typeId, {input}, params);
    EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    return r;
  }

  // The node on one pixel of `channels` channels; output `port`.
  Pixel pixel(const std::string& typeId, const Params& params, Pixel in, int channels = 4, int port = 0) {
    const testing::NodeRun r = run(typeId, image(1, 1, channels, [&](int, int, int c) { return in[c]; }), params);
    Pixel out{};
    const core::ImageBuffer* img = r.image(port);
    if (img == nullptr) {
      ADD_FAILURE() << typeId << ": no image";
      return out;
    }
    for (int c = 0; c < channels; ++c) out[c] = img->pixel(0, 0, c);
    return out;
  }

  testing::NodeTestEnv env;
};

void expectPixelNear(const Pixel& got, const Pixel& want, int channels, float tolerance) {
  for (int c = 0; c < channels; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << "channel " << c;
}

// ---- The family contract ------------------------------------------------------------

struct Setting {
  std::string typeId;
  Params params;
};

const std::vector<Setting> kPassThrough = {
    {"velto.adjust.selectivecolorcurves", {{"gamutMap", 1LL}, {"keepLightness", true}, {"colorSpace", 4LL}}},
    {"velto.adjust.curves2d", {}},
    {"velto.adjust.curves2d", {{"curveRG", line(0.2f, 1.0f)}, {"strength", 0.0}}},
    {"velto.adjust.bwmixer", {{"mode", 1LL}}},
    {"velto.adjust.bwmixer", {{"mode", 2LL}, {"volumeAmount", 0.0}, {"volumeSurround", 0.0}}},
    {"velto.adjust.bwmixer", {{"mode", 5LL}, {"volumeAmount", 0.0}, {"volumeSurround", 0.0}}},
};

const std::vector<Setting> kActive = {
    {"velto.adjust.selectivecolorcurves", {{"hueVsHue", line(0.1f, 1.0f)}, {"satVsSat", line(0.1f, 1.0f)}}},
    {"velto.adjust.selectivecolorcurves",
     {{"hueVsSat", line(0.2f, 1.0f)}, {"satVsLum", line(0.05f, 1.0f)}, {"colorSpace", 4LL}, {"adv", true},
      {"keepLightness", true}, {"gamutMap", 1LL}}},
    {"velto.adjust.selectivecolorcurves",
     {{"hueVsHue", line(0.05f, 1.0f)}, {"keepLightness", true}, {"colorSpace", 2LL}}},
    {"velto.adjust.curves2d", {{"curveRG", line(0.1f, 1.0f)}, {"curveBR", line(0.0f, 0.8f)}}},
    {"velto.adjust.bwmixer", {}},
    {"velto.adjust.bwmixer", {{"shadowSaturation", 0.5}, {"zoneRed", line(0.1f, 1.0f)}}},
    {"velto.adjust.bwmixer", {{"mode", 1LL}, {"zoneBlue", line(0.0f, 0.7f)}}},
    {"velto.adjust.bwmixer", {{"mode", 2LL}}},
    {"velto.adjust.huetonecurve", {{"tone", line(0.1f, 0.9f)}, {"minChroma", 0.0}}},
};

float pattern(int x, int y, int c) { return -0.2f + 1.5f * testing::hashedUnit(x, y, c, 11); }

TEST_F(CurveGrading, NeutralSettingsHandOnTheInputValue) {
  const core::Value input = image(300, 10, 4, pattern);
  for (const Setting& s : kPassThrough) {
    SCOPED_TRACE(s.typeId);
    const testing::NodeRun r = run(s.typeId, input, s.params);
    EXPECT_EQ(r.output().holder, input.holder);
  }
  // The hue-tone curve hands on its input and still computes the band.
  const testing::NodeRun r = run("velto.adjust.huetonecurve", input, {});
  EXPECT_EQ(r.output(0).holder, input.holder);
  ASSERT_NE(r.image(1), nullptr);
  EXPECT_EQ(r.image(1)->desc.channels, 4);
}

TEST_F(CurveGrading, EveryTileIsWrittenAndAlphaKeptBitForBit) {
  const core::Value input = image(300, 260, 4, pattern);
  const core::ImageBuffer& src = *input.getIf<core::ImageBuffer>();
  for (const Setting& s : kActive) {
    SCOPED_TRACE(s.typeId);
    const testing::NodeRun r = run(s.typeId, input, s.params);
    ASSERT_NE(r.image(), nullptr);
    ASSERT_NE(r.output().holder, input.holder);
    for (int y : {0, 255, 256, 259}) {
      for (int x : {0, 255, 256, 299}) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(r.image()->pixel(x, y, 3)),
                  std::bit_cast<std::uint32_t>(src.pixel(x, y, 3)));
        ASSERT_TRUE(std::isfinite(r.image()->pixel(x, y, 0)));
      }
    }
  }
}

// NaN and infinite samples in every position: the nodes look their tables up
// at a clamped position (NaN at the first entry) and write what their
// formulas give; under the sanitizers any read past a table or conversion of
// NaN to an integer fails the run. A pixel whose samples are all finite (the
// out-of-range 2 and -1 included) comes out finite, and exactly as it does
// when every non-finite sample of the row is replaced by 0.5: what its
// neighbours hold never reaches it.
TEST_F(CurveGrading, NonFiniteSamplesStayInsideTheTables) {
  const std::vector<float> specials = {kNaN, kInf, -kInf, 0.5f, 2.0f, -1.0f};
  const auto sample = [&](int x, int, int c) {
    return specials[static_cast<std::size_t>(x / (c == 0 ? 1 : c == 1 ? 6 : 36)) % specials.size()];
  };
  const auto tamed = [&](int x, int y, int c) {
    const float v = sample(x, y, c);
    return std::isfinite(v) ? v : 0.5f;
  };
  for (int channels : {1, 2, 3, 4}) {
    const core::Value input = image(216, 1, channels, sample);
    const core::Value finite = image(216, 1, channels, tamed);
    for (const Setting& s : kActive) {
      SCOPED_TRACE(s.typeId + " with " + std::to_string(channels) + " channels");
      const testing::NodeRun r = run(s.typeId, input, s.params);
      const testing::NodeRun reference = run(s.typeId, finite, s.params);
      ASSERT_NE(r.image(), nullptr);
      ASSERT_NE(reference.image(), nullptr);
      int finitePixels = 0;
      for (int x = 0; x < 216; ++x) {
        bool allFinite = true;
        for (int c = 0; c < channels; ++c) allFinite = allFinite && std::isfinite(sample(x, 0, c));
        if (!allFinite) continue;
        ++finitePixels;
        for (int c = 0; c < channels; ++c) {
          const float v = r.image()->pixel(x, 0, c);
          ASSERT_TRUE(std::isfinite(v)) << "pixel " << x << " channel " << c << ": " << v;
          ASSERT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(reference.image()->pixel(x, 0, c)))
              << "pixel " << x << " channel " << c;
        }
      }
      EXPECT_EQ(finitePixels, channels == 1 ? 108 : channels == 2 ? 54 : 27);
    }
  }
}

// ---- Selective colour curves ----------------------------------------------------------

TEST(HueSeam, TheLargerEndWinsAndFadesOverTheOuterTwelfths) {
  std::vector<float> table = sampleCurveTable(line(0.1f, 1.0f));  // offset 0.1 at hue 0, 0 at hue 1
  const std::vector<float> raw = table;
  coupleHueSeam(table.data(), table.size());
  EXPECT_NEAR(table[0], 0.1f, 1e-6f);
  EXPECT_NEAR(table[1023] - 1.0f, 0.1f, 1e-6f);
  // Only the last twelfth changes; the rest keeps the curve as drawn.
  for (std::size_t i = 0; i < 1023 - 86; ++i) ASSERT_EQ(table[i], raw[i]) << i;
  EXPECT_GT(table[1000] - raw[1000], 0.0f);
  EXPECT_LT(table[1000] - raw[1000], 0.1f);
  // Equal ends stay as they are.
  std::vector<float> even = sampleCurveTable(curveOf({{0.0f, 0.2f}, {0.5f, 0.5f}, {1.0f, 1.0f}}));
  even[0] = 0.25f;
  even[1023] = 1.25f;
  const std::vector<float> evenRaw = even;
  coupleHueSeam(even.data(), even.size());
  EXPECT_EQ(even, evenRaw);
}

TEST_F(CurveGrading, SelectiveHueShiftActsAcrossTheSeam) {
  const Params params = {{"hueVsHue", line(0.1f, 1.0f)}};
  // Pure red (hue 0) and a red of hue 359 degrees both turn by a tenth.
  const Pixel red = pixel("velto.adjust.selectivecolorcurves", params, {1.0f, 0.0f, 0.0f, 1.0f});
  expectPixelNear(red, {1.0f, 0.6f, 0.0f, 1.0f}, 4, 1e-5f);  // hue 36 degrees
  // (1, 0, 1/60) has hue 359/360; after coupling the offset there is 0.1 up
  // to the fade (less than 0.0005 this close to the end).
  const Pixel nearOne = pixel("velto.adjust.selectivecolorcurves", params, {1.0f, 0.0f, 1.0f / 60.0f, 1.0f});
  const float h1 = std::fmod(1.0f - 1.0f / 360.0f + 0.1f, 1.0f) * 6.0f;  // sector 0
  EXPECT_NEAR(nearOne[0], 1.0f, 1e-5f);
  EXPECT_NEAR(nearOne[1], h1, 2e-3f);
  EXPECT_NEAR(nearOne[2], 0.0f, 1e-5f);
}

TEST_F(CurveGrading, SelectiveFastAndGeneralPathsDiffer) {
  // hueVsLum lifts red by 0.1. On a nearly grey red (S = 0.01) the fast HSV
  // path lifts V by the full 0.1; the general path (keepLightness moves the
  // node there) weights the hue curves by chroma: 0.01 / 0.02 = half.
  const Params fast = {{"hueVsLum", line(0.1f, 1.0f)}};
  Params general = fast;
  general.emplace_back("keepLightness", true);
  const Pixel in = {0.5f, 0.495f, 0.495f, 1.0f};
  expectPixelNear(pixel("velto.adjust.selectivecolorcurves", fast, in), {0.6f, 0.594f, 0.594f, 1.0f}, 4, 1e-5f);
  expectPixelNear(pixel("velto.adjust.selectivecolorcurves", general, in), {0.55f, 0.5445f, 0.5445f, 1.0f}, 4,
                  1e-5f);
}

TEST_F(CurveGrading, SelectiveOneChannelPixelsReadDifferentlyOnTheTwoPaths) {
  const Params fast = {{"hueVsLum", line(0.1f, 1.0f)}};
  Params general = fast;
  general.emplace_back("keepLightness", true);
  // Fast: (0.5, 0, 0) is a saturated red, lifted to V = 0.6.
  EXPECT_NEAR(pixel("velto.adjust.selectivecolorcurves", fast, {0.5f}, 1)[0], 0.6f, 1e-6f);
  // General: the grey (0.5, 0.5, 0.5) has hue weight 0 and keeps its value bit for bit.
  EXPECT_EQ(pixel("velto.adjust.selectivecolorcurves", general, {0.5f}, 1)[0], 0.5f);
  // Two channels: fast (c0, c1, 0), general (c0, c1, c0).
  // (0.5, 0.25, 0) has hue 1/12, where the line's offset is 0.1 (1 - 1/12).
  const Pixel two = pixel("velto.adjust.selectivecolorcurves", fast, {0.5f, 0.25f}, 2);
  const float v1 = 0.5f + 0.1f * (1.0f - 1.0f / 12.0f);
  EXPECT_NEAR(two[0], v1, 1e-5f);
  EXPECT_NEAR(two[1], 0.5f * v1, 1e-5f);
}

TEST_F(CurveGrading, SelectiveAdvMetersTheBoost) {
  // Green at S = 0.5, V = 0.8; satVsSat gives +0.1 at S = 0.5: gain 1.1, with
  // adv 1 + 0.1 * (1 - 0.5) = 1.05. keepLightness (no hue turns) only selects
  // the general path.
  const core::Curve satVsSat = curveOf({{0.0f, 0.0f}, {0.5f, 0.6f}, {1.0f, 1.0f}});
  const Pixel in = {0.4f, 0.8f, 0.4f, 1.0f};
  for (bool adv : {false, true}) {
    SCOPED_TRACE(adv);
    const float s1 = 0.5f * (adv ? 1.05f : 1.1f);
    const Pixel out = pixel("velto.adjust.selectivecolorcurves",
                            {{"satVsSat", satVsSat}, {"keepLightness", true}, {"adv", adv}}, in);
    expectPixelNear(out, {0.8f * (1.0f - s1), 0.8f, 0.8f * (1.0f - s1), 1.0f}, 4, 1e-5f);
  }
}

TEST_F(CurveGrading, SelectiveFastPathClipsAndGeneralPathKeepsRange) {
  // Three points on the diagonal are not the identity: the fast path clips.
  const core::Curve diagonal = curveOf({{0.0f, 0.0f}, {0.5f, 0.5f}, {1.0f, 1.0f}});
  const Pixel out = pixel("velto.adjust.selectivecolorcurves", {{"lumVsLum", diagonal}}, {1.5f, -0.25f, 0.5f, 1.0f});
  expectPixelNear(out, {1.0f, 0.0f, 0.5f, 1.0f}, 4, 1e-5f);
  // The general path leaves colours whose offsets vanish bit for bit.
  const Pixel kept = pixel("velto.adjust.selectivecolorcurves", {{"lumVsLum", diagonal}, {"colorSpace", 4LL}},
                           {1.5f, -0.25f, 0.5f, 0.3f});
  EXPECT_EQ(kept, (Pixel{1.5f, -0.25f, 0.5f, 0.3f}));
}

// The fast path's per-pixel rule: HSV of the colour clipped to [0, 1], the
// six curves' offsets and back, each pixel on its own.
ColorTriple selectiveHsvReference(const std::vector<std::vector<float>>& t, const ColorTriple& in) {
  const auto look = [&](std::size_t k, float x) { return lookupCurveTable(t[k].data(), kCurveTableSize, x); };
  const auto [H, S, V] = linearRgbToHsv(in[0], in[1], in[2]);
  const float Hc = clampUnit(H);
  const float S1 = clampUnit(S * (1.0f + (look(1, Hc) - H) + (look(3, V) - V) + (look(5, S) - S)));
  const float V1 = clampUnit(V + (look(2, Hc) - H) + (look(4, V) - V));
  if (!(S1 > 0.0f)) return {V1, V1, V1};
  float H1 = H + (look(0, Hc) - H);
  H1 -= std::floor(H1);
  return hsvToLinearRgb(H1, S1, V1);
}

struct SelectiveRowCase {
  const char* name;
  Params params;
};

const std::vector<SelectiveRowCase> kSelectiveRowCases = {
    {"graded", {{"hueVsHue", curveOf({{0, 0.08f}, {0.4f, 0.5f}, {1, 1}})},
                {"hueVsSat", curveOf({{0, 0}, {0.25f, 0.18f}, {0.75f, 0.84f}, {1, 1}})},
                {"lumVsLum", curveOf({{0, 0}, {0.25f, 0.18f}, {0.75f, 0.84f}, {1, 1}})}}},
    {"six curves past the unit range",
     {{"hueVsHue", line(0.45f, 0.6f)}, {"hueVsSat", curveOf({{0, -0.4f}, {0.5f, 1.6f}, {1, 0.2f}})},
      {"hueVsLum", line(0.3f, 1.2f)}, {"lumVsSat", line(-0.6f, 1.5f)}, {"lumVsLum", line(0.2f, 0.7f)},
      {"satVsSat", curveOf({{0, 0.3f}, {0.6f, 0.1f}, {1, 1.4f}})}}},
    {"saturation to zero", {{"lumVsSat", line(-1.0f, -1.0f)}, {"hueVsHue", line(0.2f, 1.0f)}}},
};

// The fast HSV path, eight pixels at a time, gives every pixel's per-pixel
// value bit for bit (two NaNs count as equal), whatever the row's width and
// the pixel's channel count; alpha is handed on bit for bit.
TEST_F(CurveGrading, SelectiveFastRowsMatchThePerPixelRule) {
  for (const SelectiveRowCase& rowCase : kSelectiveRowCases) {
    std::vector<std::vector<float>> tables;
    for (const char* key : {"hueVsHue", "hueVsSat", "hueVsLum", "lumVsSat", "lumVsLum", "satVsSat"}) {
      core::Curve curve;
      for (const auto& [k, v] : rowCase.params) {
        if (k == key) curve = std::get<core::Curve>(v);
      }
      tables.push_back(sampleCurveTable(curve));
      if (tables.size() <= 3) coupleHueSeam(tables.back().data(), kCurveTableSize);
    }
    testing::forEachEdgeImage(std::string(rowCase.name), [&](int width, int height, int channels) {
      const core::Value input = image(width, height, channels, testing::edgeSample);
      const core::ImageBuffer& src = *input.getIf<core::ImageBuffer>();
      const testing::NodeRun r = run("velto.adjust.selectivecolorcurves", input, rowCase.params);
      ASSERT_NE(r.image(), nullptr);
      std::vector<float> got;
      std::vector<float> want;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          ColorTriple in{};
          for (int c = 0; c < std::min(channels, 3); ++c) in[static_cast<std::size_t>(c)] = src.pixel(x, y, c);
          const ColorTriple out = selectiveHsvReference(tables, in);
          for (int c = 0; c < channels; ++c) {
            got.push_back(r.image()->pixel(x, y, c));
            want.push_back(c < 3 ? out[static_cast<std::size_t>(c)] : src.pixel(x, y, c));
          }
        }
      }
      const std::size_t at = testing::firstDifferentSample(got, want);
      ASSERT_EQ(at, want.size()) << "sample " << at << " of pixel " << at / static_cast<std::size_t>(channels)
                                 << ": " << got[at] << " instead of " << want[at];
    });
  }
}

// ---- 2D curves ------------------------------------------------------------------

TEST_F(CurveGrading, Curves2dShiftsThePartnerChannelByTheOffset) {
  // curveRG (0, 0.1)-(1, 1): encoded green += 0.1 (1 - encoded red).
  const Pixel in = {0.2f, 0.3f, 0.4f, 0.7f};
  const Pixel out = pixel("velto.adjust.curves2d", {{"curveRG", line(0.1f, 1.0f)}, {"protectNeutral", false}}, in);
  const double green = dec(enc(0.3) + 0.1 * (1.0 - enc(0.2)));
  expectPixelNear(out, {0.2f, static_cast<float>(green), 0.4f, 0.7f}, 4, 2e-6f);
}

TEST_F(CurveGrading, Curves2dProtectsTheNeutralAxis) {
  // Encoded (0.5, 0.51, 0.5): spread 0.01 over width 0.05, t = 0.2, weight S(0.2) = 0.104.
  const Pixel in = {static_cast<float>(dec(0.5)), static_cast<float>(dec(0.51)), static_cast<float>(dec(0.5)), 1.0f};
  const Params params = {{"curveRG", line(0.1f, 1.0f)}, {"protectWidth", 0.05}};
  const Pixel out = pixel("velto.adjust.curves2d", params, in);
  EXPECT_NEAR(out[1], dec(0.51 + 0.104 * 0.1 * 0.5), 2e-6);
  EXPECT_NEAR(out[0], in[0], 1e-6f);
  EXPECT_NEAR(out[2], in[2], 1e-6f);
  // Greys and one-channel images stay where they are.
  for (float v : {0.0f, 0.18f, 0.9f}) {
    expectPixelNear(pixel("velto.adjust.curves2d", params, {v, v, v, 1.0f}), {v, v, v, 1.0f}, 4, 1e-6f);
    EXPECT_NEAR(pixel("velto.adjust.curves2d", params, {v}, 1)[0], v, 1e-6f);
  }
  // Width 0 protects exact greys only.
  const Pixel full = pixel("velto.adjust.curves2d", {{"curveRG", line(0.1f, 1.0f)}, {"protectWidth", 0.0}}, in);
  EXPECT_NEAR(full[1], dec(0.51 + 0.1 * 0.5), 2e-6);
}

TEST_F(CurveGrading, Curves2dReadsOutOfRangeValuesAtTheClampedPosition) {
  // Above 1 the offset at 1 (zero for a curve ending at (1, 1)) is added and
  // nothing clips; a negative red takes the offset at 0.
  const Params params = {{"curveRG", line(0.1f, 1.0f)}, {"protectNeutral", false}};
  const Pixel out = pixel("velto.adjust.curves2d", params, {2.0f, 0.5f, -0.3f, 1.0f});
  expectPixelNear(out, {2.0f, 0.5f, -0.3f, 1.0f}, 4, 1e-5f);
  const Pixel negative = pixel("velto.adjust.curves2d", params, {-0.5f, 0.5f, 0.3f, 1.0f});
  EXPECT_NEAR(negative[1], dec(enc(0.5) + 0.1), 2e-6);
}

TEST(GradingGpuWords, LayoutsArePinned) {
  const std::vector<float> words = curves2dGpuWords(0.75f, true, 0.05f);
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(std::bit_cast<std::int32_t>(words[0]), 1024);
  EXPECT_EQ(std::bit_cast<std::int32_t>(words[1]), 1);
  EXPECT_EQ(words[2], 0.75f);
  EXPECT_EQ(words[3], 0.05f);
  EXPECT_EQ(std::bit_cast<std::int32_t>(curves2dGpuWords(1.0f, false, 0.0f)[1]), 0);
  const std::vector<float> fast = selectiveCurvesFastGpuWords();
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_EQ(std::bit_cast<std::int32_t>(fast[0]), 1024);
  // Six tables end to end; the first three are seam-coupled, the others not.
  std::vector<float> table;
  for (int k = 0; k < 6; ++k) {
    const std::vector<float> t = sampleCurveTable(line(0.1f, 1.0f));
    table.insert(table.end(), t.begin(), t.end());
  }
  coupleHueSeamBlocks(table, 3);
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_NEAR(table[k * 1024 + 1023], k < 3 ? 1.1f : 1.0f, 1e-6f) << "block " << k;
  }
}

// ---- Black-and-white mixer -----------------------------------------------------

TEST_F(CurveGrading, BwMixerDefaultsGiveTheCubeOfOklabLightness) {
  // OKLab lightness of linear red is 0.627955; cubed 0.247620.
  const Pixel red = pixel("velto.adjust.bwmixer", {}, {1.0f, 0.0f, 0.0f, 0.5f});
  expectPixelNear(red, {0.247620f, 0.247620f, 0.247620f, 0.5f}, 4, 2e-6f);
  for (float v : {0.0f, 0.05f, 0.5f, 1.0f}) {
    expectPixelNear(pixel("velto.adjust.bwmixer", {}, {v, v, v, 1.0f}), {v, v, v, 1.0f}, 4, 2e-6f);
  }
  // One channel is the grey (c0, c0, c0); two channels (c0, c1, c0).
  EXPECT_NEAR(pixel("velto.adjust.bwmixer", {}, {0.3f}, 1)[0], 0.3f, 2e-6f);
}

TEST_F(CurveGrading, BwMixerNarrowZonesLeaveHuesBetweenThemAlone) {
  Params params = {{"mode", 1LL}, {"range", 10.0}, {"softness", 0.0}};
  for (const char* key : {"zoneRed", "zoneOrange", "zoneYellow", "zoneGreen", "zoneCyan", "zoneBlue", "zoneMagenta"}) {
    params.emplace_back(key, line(0.0f, 0.6f));
  }
  // Halfway between green (142) and cyan (195): 53 degrees apart, so 26.5 from each.
  const ColorTriple between = oklchToRgb(0.7f, 0.1f, 168.5f);
  const Pixel in = {between[0], between[1], between[2], 1.0f};
  expectPixelNear(pixel("velto.adjust.bwmixer", params, in), in, 3, 1e-5f);
  // At the green centre the zone curve darkens.
  const ColorTriple green = oklchToRgb(0.7f, 0.1f, 142.0f);
  const Pixel darker = pixel("velto.adjust.bwmixer", params, {green[0], green[1], green[2], 1.0f});
  EXPECT_LT(darker[1], green[1] * 0.8f);
}

TEST_F(CurveGrading, BwMixerVolumeSparesBlackAndWhite) {
  // Colours at OKLab lightness 0 and 1 (with chroma, so out of gamut and not
  // mapped) have mid-tone weight 0; at 0.5 the subject is lifted.
  const Params params = {{"mode", 2LL}, {"pickHue", 29.0}, {"volumeAmount", 1.0}};
  for (float L : {0.0f, 1.0f}) {
    SCOPED_TRACE(L);
    const ColorTriple c = oklchToRgb(L, 0.1f, 29.0f);
    const Pixel in = {c[0], c[1], c[2], 1.0f};
    expectPixelNear(pixel("velto.adjust.bwmixer", params, in), in, 3, 2e-5f);
  }
  const ColorTriple mid = oklchToRgb(0.5f, 0.1f, 29.0f);
  const Pixel lifted = pixel("velto.adjust.bwmixer", params, {mid[0], mid[1], mid[2], 1.0f});
  const ColorTriple expected = oklchToRgb(0.5f + 0.25f, 0.1f, 29.0f);  // mw = min(4 * 0.25, 1) / 4
  expectPixelNear(lifted, {expected[0], expected[1], expected[2], 1.0f}, 3, 2e-5f);
}

// ---- Hue-tone curve ------------------------------------------------------------

// Split toning of one linear pixel, step by step as the toning arithmetic is
// written down: hue colours minus their luminance, sRGB-encoded weights, one
// common scale that keeps every channel within 0 and max(1, largest channel).
std::array<double, 3> splitToneReference(double v0, double v1, double v2, double shadowHue, double shadowSat,
                                         double highlightHue, double highlightSat, double balance) {
  const auto tint = [](double hue) {
    double h = hue / 360.0;
    h = std::clamp(h - std::floor(h), 0.0, 1.0) * 6.0;
    const double f = h - std::floor(h);
    std::array<double, 3> c{};
    switch (static_cast<int>(std::floor(h)) % 6) {
      case 0: c = {1, f, 0}; break;
      case 1: c = {1 - f, 1, 0}; break;
      case 2: c = {0, 1, f}; break;
      case 3: c = {0, 1 - f, 1}; break;
      case 4: c = {f, 0, 1}; break;
      default: c = {1, 0, 1 - f}; break;
    }
    const double y = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    return std::array<double, 3>{c[0] - y, c[1] - y, c[2] - y};
  };
  const auto encode = [](double x) { return x < 0 ? -enc(-x) : enc(x); };
  const auto decode = [](double x) { return x < 0 ? -dec(-x) : dec(x); };
  const std::array<double, 3> e = {encode(v0), encode(v1), encode(v2)};
  const double point = std::clamp(balance * 0.5 + 0.5, 0.0, 1.0);
  const double t =
      point > 0 ? std::clamp(1 - (0.2126 * e[0] + 0.7152 * e[1] + 0.0722 * e[2]) / point, 0.0, 1.0) : 0.0;
  const double w = t * t * (3 - 2 * t);
  const std::array<double, 3> ts = tint(shadowHue), th = tint(highlightHue);
  std::array<double, 3> d{};
  for (int i = 0; i < 3; ++i) {
    d[i] = std::clamp(shadowSat, 0.0, 1.0) * w * ts[i] + std::clamp(highlightSat, 0.0, 1.0) * (1 - w) * th[i];
  }
  const double m = std::max({1.0, e[0], e[1], e[2]});
  const double minNeed = 0.1 * std::max({std::fabs(d[0]), std::fabs(d[1]), std::fabs(d[2])});
  double scale = 1;
  for (int i = 0; i < 3; ++i) {
    if (d[i] == 0) continue;
    const double room = d[i] < 0 ? std::max(e[i], 0.0) : std::max(m - e[i], 0.0);
    scale = std::min(scale, room / std::max(std::fabs(d[i]), minNeed));
  }
  return {decode(e[0] + scale * d[0]), decode(e[1] + scale * d[1]), decode(e[2] + scale * d[2])};
}

TEST_F(CurveGrading, BwMixerTonesItsGreyInBlackAndWhiteMode) {
  struct Row {
    const char* what;
    Pixel in;
    double shadowHue, shadowSat, highlightHue, highlightSat, balance;
  };
  const float midGrey = static_cast<float>(dec(0.5));
  for (const Row& row : {
           // Encoded 0.5 with the balance point at 0.5: only the highlight tint,
           // blue, limited by the room above the blue channel.
           Row{"mid grey, blue highlights", {midGrey, midGrey, midGrey, 1}, 210, 0.7, 240, 1, 0},
           // Balance point 1: half of each tint.
           Row{"mid grey, balance 1", {midGrey, midGrey, midGrey, 1}, 0, 0.8, 120, 0.4, 1},
           Row{"dark grey, shadows", {0.02f, 0.02f, 0.02f, 0.5f}, 30, 0.6, 200, 0, -0.4},
           // A colour is turned grey first (the cube of its OKLab lightness), then toned.
           Row{"orange, both", {0.8f, 0.3f, 0.05f, 1}, 250, 0.5, 45, 0.5, 0.2},
       }) {
    SCOPED_TRACE(row.what);
    const Pixel out =
        pixel("velto.adjust.bwmixer",
              {{"shadowHue", row.shadowHue}, {"shadowSaturation", row.shadowSat}, {"highlightHue", row.highlightHue},
               {"highlightSaturation", row.highlightSat}, {"balance", row.balance}},
              row.in);
    const ColorSpaceConverter oklab(6, ColorSpaceSettings{});
    float lab[3] = {0, 0, 0};
    oklab.fromLinearRgb(row.in.data(), lab);
    const double grey = static_cast<double>(lab[0]) * lab[0] * lab[0];
    const std::array<double, 3> want = splitToneReference(grey, grey, grey, row.shadowHue, row.shadowSat,
                                                          row.highlightHue, row.highlightSat, row.balance);
    expectPixelNear(out, {static_cast<float>(want[0]), static_cast<float>(want[1]), static_cast<float>(want[2]), row.in[3]},
                    4, 2e-5f);
    EXPECT_FALSE(out[0] == out[1] && out[1] == out[2]) << "not toned";
  }
  // The worked case: blue highlights on encoded 0.5 scale by 0.5 / 0.9278.
  const std::array<double, 3> blue = splitToneReference(midGrey, midGrey, midGrey, 0, 0, 240, 1, 0);
  EXPECT_NEAR(blue[0], dec(0.5 - 0.0722 * 0.5 / 0.9278), 1e-6);
  EXPECT_NEAR(blue[2], 1.0, 1e-6);
  // Toning belongs to black-and-white mode: in "Farbe erhalten" the same
  // settings leave the node a pass-through.
  const core::Value input = image(20, 10, 3, pattern);
  const testing::NodeRun kept = run("velto.adjust.bwmixer", input, {{"mode", 1LL}, {"shadowSaturation", 1.0},
                                                                     {"highlightSaturation", 1.0}});
  EXPECT_EQ(kept.output().holder, input.holder);
}

TEST_F(CurveGrading, HueToneBandWeights) {
  // HSV hues 30, 45, 60 and 90 degrees from centre 0 with range 30, soft 30.
  struct Case {
    Pixel rgb;
    float weight;
  };
  const std::vector<Case> cases = {
      {{1.0f, 0.5f, 0.0f, 1.0f}, 1.0f},
      {{1.0f, 0.75f, 0.0f, 1.0f}, 0.5f},
      {{1.0f, 1.0f, 0.0f, 1.0f}, 0.0f},
      {{0.5f, 1.0f, 0.0f, 1.0f}, 0.0f},
  };
  for (const Case& k : cases) {
    const Pixel band = pixel("velto.adjust.huetonecurve", {{"colorSpace", 0LL}}, k.rgb, 4, 1);
    expectPixelNear(band, {k.weight, k.weight, k.weight, 1.0f}, 4, 1e-5f);
  }
  // Centre 350 reaches hue 10 (20 degrees away).
  const Pixel wrapped = pixel("velto.adjust.huetonecurve", {{"colorSpace", 0LL}, {"center", 350.0}},
                              {1.0f, 1.0f / 6.0f, 0.0f, 1.0f}, 4, 1);
  EXPECT_NEAR(wrapped[0], 1.0f, 1e-6f);
  // The chroma gate keeps greys out; the band of one channel is one channel.
  EXPECT_EQ(pixel("velto.adjust.huetonecurve", {}, {0.4f}, 1, 1)[0], 0.0f);
}

TEST_F(CurveGrading, HueToneChangesLightnessInsideTheBandOnly) {
  // HSV: V of an orange (hue 30, inside) drops by 0.1 at V = 1; a green stays.
  const Params params = {{"colorSpace", 0LL}, {"tone", line(0.0f, 0.9f)}};
  expectPixelNear(pixel("velto.adjust.huetonecurve", params, {1.0f, 0.5f, 0.0f, 0.25f}), {0.9f, 0.45f, 0.0f, 0.25f}, 4,
                  1e-5f);
  const Pixel green = {0.2f, 0.9f, 0.3f, 1.0f};
  EXPECT_EQ(pixel("velto.adjust.huetonecurve", params, green), green);
}

// The lightness nodes convert a tile row's colours together; a pixel comes out
// as it does alone in its row (an image one pixel wide, where each row is a
// single colour converted by itself), bit for bit. Rows of 300 pixels (a tile
// and 44 more, off the eight-colour groups) of ordinary colours, out-of-gamut
// ones, greys, and colours holding NaN, infinities, -0, subnormals and alpha
// 0, of every channel count and in every mode and colour space; the hue-tone
// curve also with wide bands across the seam of the hue circle, where most of
// a row's colours are toned and converted back together.
TEST_F(CurveGrading, LightnessNodesGiveEachPixelWhatItGetsAlone) {
  constexpr int kWidth = kAloneRowWidth;
  constexpr int kRows = kAloneRows;
  const auto sample = [](int x, int y, int c) { return aloneRowSample(y * kWidth + x, c); };
  const std::vector<Setting> settings = {
      {"velto.adjust.bwmixer", {}},
      {"velto.adjust.bwmixer", {{"shadowSaturation", 0.5}, {"zoneRed", line(0.1f, 1.0f)}, {"softness", 40.0}}},
      {"velto.adjust.bwmixer", {{"mode", 1LL}, {"zoneBlue", line(0.0f, 0.7f)}, {"zoneNeutral", line(0.1f, 0.9f)}}},
      {"velto.adjust.bwmixer", {{"mode", 2LL}, {"master", line(0.05f, 0.95f)}, {"neutralRange", 0.0}}},
      {"velto.adjust.huetonecurve", {{"tone", line(0.1f, 0.9f)}, {"minChroma", 0.0}}},
      {"velto.adjust.huetonecurve", {{"tone", line(0.1f, 0.9f)}, {"colorSpace", 4LL}, {"center", 220.0}}},
      {"velto.adjust.huetonecurve", {{"colorSpace", 4LL}, {"center", 20.0}, {"soft", 0.0}}},
      {"velto.adjust.huetonecurve", {{"tone", line(0.0f, 0.8f)}, {"colorSpace", 3LL}, {"range", 90.0}}},
      {"velto.adjust.huetonecurve", {{"tone", line(0.1f, 1.0f)}, {"colorSpace", 0LL}, {"range", 90.0}}},
      {"velto.adjust.huetonecurve",
       {{"tone", line(0.2f, 1.0f)}, {"colorSpace", 4LL}, {"center", 350.0}, {"range", 120.0}, {"minChroma", 0.0}}},
      {"velto.adjust.huetonecurve", {{"tone", line(0.0f, 0.9f)}, {"colorSpace", 3LL}, {"center", 5.0}, {"soft", 0.0},
                                     {"range", 150.0}}},
  };
  for (int channels : {1, 2, 3, 4}) {
    const core::Value rows = image(kWidth, kRows, channels, sample);
    const core::Value alone = image(1, kWidth * kRows, channels, [&](int, int y, int c) {
      return sample(y % kWidth, y / kWidth, c);
    });
    for (const Setting& s : settings) {
      SCOPED_TRACE(s.typeId + " with " + std::to_string(channels) + " channels");
      const testing::NodeRun r = run(s.typeId, rows, s.params);
      const testing::NodeRun reference = run(s.typeId, alone, s.params);
      for (int port : {0, 1}) {
        if (s.typeId != "velto.adjust.huetonecurve" && port == 1) continue;
        ASSERT_NE(r.image(port), nullptr);
        ASSERT_NE(reference.image(port), nullptr);
        std::vector<float> got;
        std::vector<float> expected;
        rowAndAloneSamples(*r.image(port), *reference.image(port), got, expected);
        EXPECT_EQ(testing::firstDifferentSample(got, expected), expected.size()) << "output " << port;
      }
    }
  }
}

// The black-and-white mixer takes eight pixels at a time through its zones;
// a pixel comes out as it does alone in its row, bit for bit. Rows of 300
// colours swept around the OKLCh hue circle in steps of 0.37 degrees at
// chromas from 0 to past the neutral range and lightnesses inside and outside
// [0, 1], every ninth one holding NaN, infinities, -0 or subnormals, and
// rows of every combination of twelve special samples (NaN, infinities, -0,
// subnormals, magnitudes near the float limit), through narrow, hard-edged,
// wide and overlapping zones, curves of their own or shared with another
// zone, no neutral range, toning, and the keep-colour and volume modes.
TEST_F(CurveGrading, BwMixerZonesGiveEachPixelWhatTheyGiveItAlone) {
  constexpr int kWidth = kAloneRowWidth;
  constexpr int kRows = 10;
  const auto sample = [](int x, int y, int c) {
    const int i = y * kWidth + x;
    if (i >= 4 * kWidth) {
      // Every combination of twelve special samples in the three channels.
      static const float specials[] = {kNaN, kInf, -kInf, -0.0f, 0.0f, 1e-41f, -1e-41f, 1.0f, 2.5f, -0.3f, 3e38f, -3e38f};
      const int j = (i - 4 * kWidth) % 1728;
      if (c == 3) return 0.5f;
      return specials[(c == 0 ? j : c == 1 ? j / 12 : j / 144) % 12];
    }
    if (i % 9 == 4) return aloneRowSample(i / 9 * 4 + 1, c);
    if (c == 3) return i % 5 == 0 ? 0.0f : 0.5f;
    static const float chromas[] = {0.0f, 0.001f, 0.02f, 0.04f, 0.06f, 0.15f, 0.3f};
    static const float lightnesses[] = {0.05f, 0.5f, 0.9f, 1.2f, -0.1f};
    const ColorTriple rgb = oklchToRgb(lightnesses[i % 5], chromas[i % 7], 0.37f * static_cast<float>(i));
    return rgb[static_cast<std::size_t>(c)];
  };
  const Params own = {{"zoneRed", line(0.1f, 1.0f)},     {"zoneOrange", line(0.0f, 0.8f)},
                      {"zoneYellow", line(0.05f, 0.9f)}, {"zoneGreen", line(-0.1f, 1.1f)},
                      {"zoneCyan", line(0.2f, 0.9f)},    {"zoneBlue", line(0.0f, 0.6f)},
                      {"zoneMagenta", line(0.15f, 1.0f)}, {"zoneNeutral", line(0.05f, 0.95f)},
                      {"master", line(0.02f, 0.97f)}};
  const auto with = [](Params params, const Params& more) {
    params.insert(params.end(), more.begin(), more.end());
    return params;
  };
  const std::vector<Params> settings = {
      {},
      {{"range", 10.0}, {"softness", 0.0}, {"zoneBlue", line(0.0f, 0.7f)}},
      with(own, {{"range", 60.0}, {"softness", 60.0}}),
      with(own, {{"neutralRange", 0.0}, {"shadowSaturation", 0.4}, {"highlightSaturation", 0.3}}),
      {{"zoneRed", line(0.1f, 0.9f)}, {"zoneCyan", line(0.1f, 0.9f)}, {"zoneNeutral", line(0.1f, 0.9f)},
       {"softness", 35.0}, {"neutralRange", 0.15}},
      with(own, {{"mode", 1LL}, {"range", 15.0}}),
      with(own, {{"mode", 2LL}, {"pickHue", 200.0}, {"range", 30.0}, {"softness", 15.0}}),
  };
  for (int channels : {3, 4}) {
    const core::Value rows = image(kWidth, kRows, channels, sample);
    const core::Value alone =
        image(1, kWidth * kRows, channels, [&](int, int y, int c) { return sample(y % kWidth, y / kWidth, c); });
    for (std::size_t k = 0; k < settings.size(); ++k) {
      SCOPED_TRACE(::testing::Message() << "setting " << k << " with " << channels << " channels");
      const testing::NodeRun r = run("velto.adjust.bwmixer", rows, settings[k]);
      const testing::NodeRun reference = run("velto.adjust.bwmixer", alone, settings[k]);
      ASSERT_NE(r.image(), nullptr);
      ASSERT_NE(reference.image(), nullptr);
      const AloneComparison comparison = compareWithAlone(*r.image(), *reference.image());
      EXPECT_EQ(comparison.firstDifferent, comparison.samples);
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
