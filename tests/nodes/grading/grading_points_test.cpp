// The grading point nodes: the shared contract (input value handed on when
// neutral, tiles at the image edge, alpha, GPU decline) and, per node, the
// values worked out by hand or published for its curves.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/color.h"
#include "core/color/color_math.h"
#include "core/color/color_space.h"
#include "core/color/srgb_transfer.h"
#include "nodes/common/hsv.h"
#include "nodes/grading/exp_row.h"
#include "nodes/grading/transfer_curves.h"
#include "runtime/node_register_functions.h"
#include "tests/nodes/grading/edge_samples.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
using Pixel = std::array<float, 4>;

float pattern(int x, int y, int c) { return -0.2f + 1.6f * testing::hashedUnit(x, y, c, 11); }

double enc(double v) { return testing::srgbEncodeReference(v); }
double dec(double v) { return testing::srgbDecodeReference(v); }

core::Color wheel(float r, float g, float b) { return core::Color{r, g, b, 1.0f}; }

class GradingPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* reg : {registerColorWheelsNode, registerLogWheelsNode, registerSigmoidContrastNode,
                      registerGamutCompressNode, registerCstNode, registerAcesOutputNode, registerTetraWarpNode,
                      registerSkinToneNode}) {
      ASSERT_TRUE(reg(env.nodes, env.builtin));
    }
  }

  core::Value image(int w, int h, int channels, const std::function<float(int, int, int)>& sample = pattern) {
    return testing::imageValue(env, testing::makeImage(env.pool, w, h, channels, sample));
  }

  testing::NodeRun run(const std::string& typeId, const core::Value& input, const Params& params) {
    testing::NodeRun r = testing::runNode(env, typeId, {input}, params);
    EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    return r;
  }

  // The node on one pixel of `channels` channels; `output` picks the port.
  Pixel pixel(const std::string& typeId, const Params& params, Pixel in, int channels = 4, int output = 0) {
    const testing::NodeRun r = run(typeId, image(1, 1, channels, [&](int, int, int c) { return in[c]; }), params);
    Pixel out{};
    const core::ImageBuffer* img = r.image(output);
    if (img == nullptr) {
      ADD_FAILURE() << typeId << ": no image";
      return out;
    }
    for (int c = 0; c < channels; ++c) out[c] = img->pixel(0, 0, c);
    return out;
  }

  // A grey pixel whose sRGB-encoded value is `e`, through the node; the
  // encoded result of channel 0.
  double encodedGrey(const std::string& typeId, const Params& params, double e) {
    const float v = static_cast<float>(dec(e));
    return enc(pixel(typeId, params, {v, v, v, 1.0f}, 3)[0]);
  }

  testing::NodeTestEnv env;
};

struct Setting {
  std::string typeId;
  Params params;
};

// ---- The contract ---------------------------------------------------------

const std::vector<Setting> kNeutral = {
    {"velto.adjust.colorwheels", {}},
    {"velto.adjust.colorwheels",  // colours cancelling their masters
     {{"liftColor", wheel(0.5f, 0.5f, 0.5f)}, {"liftMaster", -0.5}, {"gainColor", wheel(-0.5f, -0.5f, -0.5f)},
      {"gainMaster", 0.5}}},
    {"velto.adjust.logwheels", {{"lowRange", 0.9}, {"highRange", 0.1}}},
    {"velto.adjust.logwheels", {{"shadowColor", wheel(0.5f, 0.5f, 0.5f)}, {"shadowMaster", -0.5}}},
    {"velto.adjust.sigmoidcontrast", {{"pivot", 30.0}}},
    {"velto.color.gamutcompress", {{"threshold", 1.0}, {"power", 3.0}}},  // nothing 1 above its luminance
    {"velto.color.cst", {}},
    {"velto.color.cst", {{"inputSpace", 4LL}, {"outputSpace", 4LL}, {"inputGamma", 5LL}, {"outputGamma", 5LL}}},
    {"velto.color.tetrawarp", {{"mode", 1LL}}},
    {"velto.filter.skintone", {{"tolerance", 0.3}}},  // mask only: output 0 is the input
};

const std::vector<Setting> kActive = {
    {"velto.adjust.colorwheels",
     {{"liftColor", wheel(0.1f, 0.0f, -0.05f)}, {"gammaMaster", 0.3}, {"gainColor", wheel(0.0f, 0.2f, 0.0f)},
      {"offsetMaster", -0.02}}},
    {"velto.adjust.logwheels", {{"shadowColor", wheel(0.2f, 0.0f, -0.1f)}, {"highlightMaster", -0.3}}},
    {"velto.adjust.sigmoidcontrast", {{"contrastLow", 1.6}, {"contrastHigh", 2.2}}},
    {"velto.adjust.sigmoidcontrast", {{"contrastLow", 1.6}, {"preserveSaturation", false}}},
    {"velto.color.gamutcompress", {{"threshold", 0.3}}},
    {"velto.color.cst", {{"preset", 3LL}}},
    {"velto.color.cst", {{"preset", 10LL}}},
    {"velto.color.cst", {{"outputGamma", 7LL}, {"outputSpace", 4LL}, {"toneMapping", 1LL}}},
    {"velto.color.acesoutput", {}},
    {"velto.color.acesoutput", {{"encoding", 2LL}, {"display", 2LL}, {"clampOutput", false}}},
    {"velto.color.tetrawarp", {{"redHue", 30.0}, {"blueSat", 0.5}, {"whiteLuma", -0.1}}},
    {"velto.color.tetrawarp", {{"cyanHue", -20.0}, {"blackLuma", 0.05}, {"mode", 1LL}}},
    {"velto.filter.skintone", {{"alignment", 0.7}, {"saturationLimiting", 0.3}}},
};

TEST_F(GradingPoints, NeutralSettingsHandOnTheInputValue) {
  const core::Value input = image(300, 260, 4, [](int x, int y, int c) {
    return c == 3 ? 1.0f : 0.2f + 0.3f * testing::hashedUnit(x, y, 0, 3);  // near grey: nothing to compress
  });
  for (const Setting& s : kNeutral) {
    SCOPED_TRACE(s.typeId);
    const testing::NodeRun r = run(s.typeId, input, s.params);
    EXPECT_EQ(r.output().holder, input.holder);
  }
}

// Every pixel of a 300 x 260 image (four tiles, three of them partial) as the
// node gives it for that pixel alone, alpha bit for bit.
TEST_F(GradingPoints, EdgeTilesMatchSinglePixelsAndAlphaIsKept) {
  const core::Value input = image(300, 260, 4);
  const core::ImageBuffer& src = *input.getIf<core::ImageBuffer>();
  const std::array<std::pair<int, int>, 5> probes = {{{0, 0}, {255, 255}, {256, 3}, {299, 259}, {17, 258}}};
  for (const Setting& s : kActive) {
    SCOPED_TRACE(s.typeId);
    const testing::NodeRun r = run(s.typeId, input, s.params);
    const core::ImageBuffer* out = r.image();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(r.output().holder, input.holder);
    for (int y = 0; y < 260; y += 7) {
      for (int x = 0; x < 300; x += 3) {
        const float a = src.pixel(x, y, 3);
        const float b = out->pixel(x, y, 3);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(a), std::bit_cast<std::uint32_t>(b)) << x << "," << y;
      }
    }
    for (auto [x, y] : probes) {
      const Pixel alone = pixel(s.typeId, s.params,
                                {src.pixel(x, y, 0), src.pixel(x, y, 1), src.pixel(x, y, 2), src.pixel(x, y, 3)});
      for (int c = 0; c < 4; ++c) EXPECT_EQ(out->pixel(x, y, c), alone[c]) << x << "," << y << " c" << c;
    }
  }
}

TEST_F(GradingPoints, GpuPathsDeclineWithoutABackend) {
  const core::Value input = image(40, 30, 4);
  for (const Setting& s : kActive) {
    SCOPED_TRACE(s.typeId);
    testing::NodeRun r = run(s.typeId, input, s.params);
    r.ctx->outputs.assign(r.ctx->outputs.size(), core::Value{});
    EXPECT_FALSE(r.node->evaluateGpu(*r.ctx));
    EXPECT_EQ(r.output().holder, nullptr);
    EXPECT_EQ(r.node->margin(runtime::ParamView{}), std::optional<int>(0));
  }
}

TEST_F(GradingPoints, ANonImageInputIsAnError) {
  for (const Setting& s : kActive) {
    SCOPED_TRACE(s.typeId);
    testing::NodeRun r = testing::runNode(env, s.typeId, {core::Value{}}, s.params);
    EXPECT_TRUE(r.ctx->errorSet);
  }
}

// ---- Colour wheels ---------------------------------------------------------

TEST_F(GradingPoints, ColorWheelValues) {
  const std::string id = "velto.adjust.colorwheels";
  const float d05 = static_cast<float>(dec(0.5));
  struct Case {
    const char* what;
    Params params;
    float in, want;
    float tolerance;
  };
  const std::vector<Case> cases = {
      {"lift raises black", {{"liftMaster", 0.5}}, 0.0f, d05, 1e-6f},
      {"lift keeps white", {{"liftMaster", 0.5}}, 1.0f, 1.0f, 1e-6f},
      {"gain doubles the encoded value", {{"gainMaster", 1.0}}, d05, 1.0f, 1e-6f},
      {"gamma 1 takes the square root", {{"gammaMaster", 1.0}}, static_cast<float>(dec(0.25)), d05, 1e-6f},
      {"gamma -1 floors to a huge exponent", {{"gammaMaster", -1.0}}, d05, 0.0f, 0.0f},
      {"offset adds to the encoded value", {{"offsetMaster", 0.25}}, static_cast<float>(dec(0.25)), d05, 1e-6f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(pixel(id, c.params, {c.in, c.in, c.in, 1.0f})[1], c.want, c.tolerance);
  }
  // Gammas whose divisor 1 + gamma lies within 0.000001 of 0 share the floor.
  const Pixel floored = pixel(id, {{"gammaMaster", -1.0}}, {1.0f, 0.99f, 0.999f, 1.0f});
  EXPECT_EQ(pixel(id, {{"gammaMaster", -0.9999995}}, {1.0f, 0.99f, 0.999f, 1.0f}), floored);
  EXPECT_NE(pixel(id, {{"gammaMaster", -0.999998}}, {1.0f, 0.99f, 0.999f, 1.0f}), floored);
}

TEST_F(GradingPoints, ColorWheelsAreOddSymmetricAndReadRedForOneChannel) {
  const std::string id = "velto.adjust.colorwheels";
  for (float v : {0.002f, 0.1f, 0.4f, 0.9f}) {
    const Pixel up = pixel(id, {{"gainMaster", 1.0}}, {v, v, v, 1.0f});
    const Pixel down = pixel(id, {{"gainMaster", 1.0}}, {-v, -v, -v, 1.0f});
    EXPECT_EQ(down[0], -up[0]) << v;
  }
  // Only the red lift touches a one-channel image.
  EXPECT_NEAR(pixel(id, {{"liftColor", wheel(0.5f, 0.0f, 0.0f)}}, {0.0f}, 1)[0], dec(0.5), 1e-6);
  EXPECT_NEAR(pixel(id, {{"liftColor", wheel(0.0f, 0.5f, 0.5f)}}, {0.3f}, 1)[0], 0.3f, 1e-6);
}

// ---- Log wheels ------------------------------------------------------------

TEST_F(GradingPoints, LogWheelZoneWeightsAtTheDefaultEdges) {
  const std::string id = "velto.adjust.logwheels";
  struct Case {
    double luma, shadow, highlight;
  };
  const std::vector<Case> cases = {
      {0.0, 1.0, 0.0}, {1.0 / 6.0, 0.5, 0.0}, {0.5, 0.0, 0.0}, {5.0 / 6.0, 0.0, 0.5}, {1.0, 0.0, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.luma);
    EXPECT_NEAR(encodedGrey(id, {{"shadowMaster", 1.0}}, c.luma), c.luma + 0.3 * c.shadow, 2e-6);
    EXPECT_NEAR(encodedGrey(id, {{"highlightMaster", 1.0}}, c.luma), c.luma + 0.3 * c.highlight, 2e-6);
    const double mid = 1.0 - c.shadow - c.highlight;
    EXPECT_NEAR(encodedGrey(id, {{"midtoneMaster", -1.0}}, c.luma), c.luma - 0.3 * mid, 2e-6);
  }
  EXPECT_NEAR(pixel(id, {{"shadowMaster", 1.0}}, {0.0f, 0.0f, 0.0f, 1.0f})[2], 0.0732, 1e-4);
}

double smoothstep(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

TEST_F(GradingPoints, LogWheelEdges) {
  const std::string id = "velto.adjust.logwheels";
  // An upper edge below the lower one is raised to lower + 0.0001.
  const double raised = encodedGrey(id, {{"lowRange", 0.5}, {"highRange", 0.2}, {"highlightMaster", 1.0}}, 0.75);
  EXPECT_NEAR(raised, 0.75 + 0.3 * smoothstep((0.75 - 0.5001) / (1 - 0.5001)), 2e-6);
  EXPECT_GT(std::fabs(raised - (0.75 + 0.3 * smoothstep(0.5))), 2e-5);
  // Edges at 0 and 1: only values beyond 0 to 1 leave the midtones.
  const Params open = {{"lowRange", 0.0}, {"highRange", 1.0}, {"shadowMaster", 1.0}, {"highlightMaster", -1.0}};
  EXPECT_NEAR(encodedGrey(id, open, 0.0), 0.0, 1e-7);
  EXPECT_NEAR(encodedGrey(id, open, 1.0), 1.0, 2e-6);
  EXPECT_NEAR(encodedGrey(id, open, -0.1), 0.2, 2e-6);
  EXPECT_NEAR(encodedGrey(id, open, 1.2), 0.9, 2e-6);
  // A lower edge of 1 stays below the upper one: no highlight weight at 0.5,
  // and the weights still sum to one.
  EXPECT_NEAR(encodedGrey(id, {{"lowRange", 1.0}, {"highRange", 1.0}, {"highlightMaster", 1.0}}, 0.5), 0.5, 2e-6);
  const Params all = {{"lowRange", 1.0}, {"shadowMaster", 1.0}, {"midtoneMaster", 1.0}, {"highlightMaster", 1.0}};
  for (double e : {0.0, 0.5, 0.9, 1.0}) EXPECT_NEAR(encodedGrey(id, all, e), e + 0.3, 2e-6) << e;
}

// ---- Sigmoid contrast ------------------------------------------------------

TEST_F(GradingPoints, SigmoidCurveValues) {
  const std::string id = "velto.adjust.sigmoidcontrast";
  const Params steep = {{"contrastLow", 2.0}, {"contrastHigh", 2.0}, {"preserveSaturation", false}};
  const Params soft = {{"contrastLow", 0.5}, {"contrastHigh", 0.5}, {"preserveSaturation", false}};
  struct Case {
    const Params* params;
    double in, want, tolerance;
  };
  const std::vector<Case> cases = {
      {&steep, 0.6, 0.5 + 0.5 * 0.04 / 0.68, 2e-6}, {&steep, 0.75, 0.75, 2e-6}, {&steep, 1.2, 1.0444, 1e-4},
      {&steep, -0.1, -0.0143, 1e-4},                {&steep, 0.5, 0.5, 2e-6},   {&steep, 1.0, 1.0, 2e-6},
      {&soft, 0.6, 0.6667, 1e-4},
  };
  for (const Case& c : cases) EXPECT_NEAR(encodedGrey(id, *c.params, c.in), c.want, c.tolerance) << c.in;
  EXPECT_EQ(pixel(id, steep, {0.0f, 0.0f, 0.0f, 1.0f})[0], 0.0f);
}

TEST_F(GradingPoints, SigmoidLumaPath) {
  const std::string id = "velto.adjust.sigmoidcontrast";
  const Params luma = {{"contrastLow", 2.0}, {"contrastHigh", 1.5}};
  const Params channels = {{"contrastLow", 2.0}, {"contrastHigh", 1.5}, {"preserveSaturation", false}};
  for (float v : {0.05f, 0.2f, 0.5f, 0.9f}) {
    EXPECT_NEAR(pixel(id, luma, {v, v, v, 1.0f})[0], pixel(id, channels, {v, v, v, 1.0f})[0], 2e-6) << v;
  }
  // A saturated pixel keeps the ratios of its encoded channels.
  const Pixel out = pixel(id, luma, {0.6f, 0.2f, 0.05f, 1.0f});
  EXPECT_NEAR(enc(out[0]) / enc(out[1]), enc(0.6) / enc(0.2), 1e-5);
  EXPECT_NEAR(enc(out[2]) / enc(out[1]), enc(0.05) / enc(0.2), 1e-5);
  // Black has no luma ratio: the channel path keeps it black.
  EXPECT_EQ(pixel(id, luma, {0.0f, 0.0f, 0.0f, 1.0f}), (Pixel{0.0f, 0.0f, 0.0f, 1.0f}));
  // One channel always takes the channel path.
  EXPECT_EQ(pixel(id, luma, {0.3f}, 1)[0], pixel(id, channels, {0.3f}, 1)[0]);
}

// ---- Gamut compression -----------------------------------------------------

float rec709Luminance(float r, float g, float b) { return std::fma(b, 0.0722f, std::fma(r, 0.2126f, g * 0.7152f)); }

TEST_F(GradingPoints, GamutCompressValues) {
  const std::string id = "velto.color.gamutcompress";
  const Pixel red = pixel(id, {}, {4.0f, 0.0f, 0.0f, 1.0f});
  EXPECT_NEAR(red[0], 1.8385, 1e-4);
  EXPECT_EQ(red[1], 0.0f);
  EXPECT_EQ(pixel(id, {}, {1.0f, 0.0f, 0.0f, 1.0f})[0], 1.0f);  // 0.7874 above: not over 0.8
  // t = 1: every over channel lands exactly on Y + 1.
  const float y = rec709Luminance(5.0f, 0.1f, 0.0f);
  EXPECT_EQ(pixel(id, {{"threshold", 1.0}}, {5.0f, 0.1f, 0.0f, 1.0f})[0], y + 1.0f);
  // A 1-channel image: Y = 0.2126 v.
  EXPECT_NEAR(pixel(id, {}, {3.0f}, 1)[0], 0.2126f * 3.0f + 0.8f + 0.2f * (1 - std::exp(-1.2f * (3.0f - 0.2126f * 3.0f - 0.8f))),
              1e-5);
}

TEST_F(GradingPoints, GamutCompressThresholdIsStrict) {
  const std::string id = "velto.color.gamutcompress";
  const float r = 2.0f, g = 0.3f, b = 0.1f;
  const float d = r - rec709Luminance(r, g, b);
  const core::Value input = image(1, 1, 3, [&](int, int, int c) { return c == 0 ? r : (c == 1 ? g : b); });
  // Exactly t above: not over, so the input value itself comes back.
  EXPECT_EQ(run(id, input, {{"threshold", static_cast<double>(d)}}).output().holder, input.holder);
  // Just below that threshold the output is continuous.
  const double t = std::nextafter(d, 0.0f);
  const testing::NodeRun over = run(id, input, {{"threshold", t}});
  ASSERT_NE(over.output().holder, input.holder);
  EXPECT_NEAR(over.image()->pixel(0, 0, 0), r, 1e-5);
  // Channels below their luminance never change.
  EXPECT_EQ(pixel(id, {{"threshold", 0.0}}, {2.0f, -1.0f, 0.0f, 1.0f})[1], -1.0f);
}

TEST(ExpRow, EqualsTheOneValueExponential) {
  // The shoulder's range, its ends and what lies past them (the slow path),
  // in every lane position of a group of eight and in tails.
  using L = std::numeric_limits<float>;
  const std::vector<float> edges = {0.0f, -0.0f, -L::denorm_min(), -L::min(), -1e-30f, -0.5f, -1.0f, -2.75f,
                                    -87.0f, std::nextafter(-87.0f, 0.0f), std::nextafter(-87.0f, -88.0f), -87.5f,
                                    -103.9f, -104.0f, -200.0f, -L::max(), -L::infinity(), L::infinity(), 1.0f, 88.7f,
                                    89.0f, L::denorm_min(), L::quiet_NaN(), -L::quiet_NaN()};
  const auto expectRow = [](const std::vector<float>& in) {
    std::vector<float> out(in.size());
    expRow(in.data(), out.data(), in.size());
    std::vector<float> inPlace = in;
    expRow(inPlace.data(), inPlace.data(), inPlace.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      const std::uint32_t want = std::bit_cast<std::uint32_t>(std::exp(in[i]));
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), want) << "exp(" << in[i] << ")";
      ASSERT_EQ(std::bit_cast<std::uint32_t>(inPlace[i]), want) << "in place, exp(" << in[i] << ")";
    }
  };
  for (std::size_t shift = 0; shift < 9; ++shift) {
    std::vector<float> row(shift, -0.25f);
    row.insert(row.end(), edges.begin(), edges.end());
    expectRow(row);
  }
  // Every 997th negative float down to -88 (many lie next to a point halfway
  // between two floats, where the row must take the exact path).
  std::vector<float> sweep;
  for (std::uint32_t b = 0x80000000u; b <= std::bit_cast<std::uint32_t>(-88.0f); b += 997)
    sweep.push_back(std::bit_cast<float>(b));
  expectRow(sweep);
}

TEST_F(GradingPoints, GamutCompressRowsGiveTheOnePixelShoulderBitForBit) {
  // Channels far above their luminance (where the exponential underflows),
  // just over and under the threshold, below it, NaN and infinities; 300 x
  // 260 so rows end inside a tile.
  const auto sample = [](int x, int y, int c) {
    const float u = testing::hashedUnit(x, y, c, 29);
    if (c == 3) return u;
    if (u < 0.01f) return std::numeric_limits<float>::quiet_NaN();
    if (u < 0.02f) return (x & 1) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    if (u < 0.05f) return 200.0f * u;
    return -0.3f + 2.0f * u;
  };
  // The shoulder one pixel at a time, as the node computed it before it went a row at a time.
  const auto shoulder = [](float v, float y, float t, float k) {
    const float d = v - y;
    if (!(d > t)) return v;
    return y + std::fma(1.0f - t, 1.0f - std::exp(-(d - t) * k), t);
  };
  for (const auto& [t, k] : {std::pair{0.3f, 1.2f}, std::pair{0.05f, 7.5f}}) {
    for (int channels : {4, 3, 2, 1}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, threshold " + std::to_string(t));
      const core::Value input = image(300, 260, channels, sample);
      const core::ImageBuffer& in = *input.getIf<core::ImageBuffer>();
      const testing::NodeRun r =
          run("velto.color.gamutcompress", input, {{"threshold", static_cast<double>(t)}, {"power", static_cast<double>(k)}});
      const core::ImageBuffer* out = r.image();
      ASSERT_NE(out, nullptr);
      int wrong = 0;
      for (int y = 0; y < 260 && wrong < 5; ++y) {
        for (int x = 0; x < 300 && wrong < 5; ++x) {
          const int colours = std::min(channels, 3);
          float v[3] = {0.0f, 0.0f, 0.0f};
          for (int c = 0; c < colours; ++c) v[c] = in.pixel(x, y, c);
          const float lum = colours == 1   ? v[0] * 0.2126f
                            : colours == 2 ? std::fma(v[0], 0.2126f, v[1] * 0.7152f)
                                           : std::fma(v[2], 0.0722f, std::fma(v[0], 0.2126f, v[1] * 0.7152f));
          for (int c = 0; c < channels; ++c) {
            const float expected = c < 3 ? shoulder(v[c], lum, t, k) : in.pixel(x, y, 3);
            if (std::bit_cast<std::uint32_t>(out->pixel(x, y, c)) != std::bit_cast<std::uint32_t>(expected)) {
              ++wrong;
              ADD_FAILURE() << "(" << x << ", " << y << ") channel " << c << ": " << out->pixel(x, y, c) << " vs "
                            << expected;
            }
          }
        }
      }
    }
  }
}

TEST_F(GradingPoints, GamutCompressPassesAnEmptyImage) {
  const core::Value input = image(0, 0, 3);
  EXPECT_EQ(run("velto.color.gamutcompress", input, {}).output().holder, input.holder);
}

// ---- Colour-space transform ------------------------------------------------

TEST_F(GradingPoints, TransferCurvesRoundTrip) {
  for (long long stored = 0; stored <= 7; ++stored) {
    const TransferCurve curve = transferCurve(stored);
    for (double x : {-0.05, -0.004, 0.0, 0.002, 0.005, 0.0100, 0.18, 1.0, 5.0, 40.0}) {
      const double back = decodeTransfer(curve, encodeTransfer(curve, x));
      // sRGB runs in single precision; V-Log's two segments miss each other
      // at its cut by 6e-8.
      const double tolerance = (curve == TransferCurve::Srgb ? 2e-6 : 1e-7) * std::max(1.0, std::fabs(x));
      EXPECT_NEAR(back, x, tolerance) << "curve " << stored << " at " << x;
    }
  }
  EXPECT_EQ(transferCurve(8), TransferCurve::Linear);
  EXPECT_EQ(transferCurve(-1), TransferCurve::Linear);
}

TEST_F(GradingPoints, TransferRowsFollowTheOneValueCurves) {
  // Values across every segment and cut, far out, and not numbers; rows of
  // several lengths so that each position within a group of lanes is used.
  std::vector<double> values = {-1e300, -40.0, -0.5, -0.0, 0.0, 1e-300, 0.01, 0.010591, 0.149657834105,
                                0.155251141552511, 0.181, 171.2102946929 / 1023.0, 0.5, 1.0, 1.2, 3.0, 40.0,
                                400.0, 1e300, std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  for (int i = 0; i <= 1000; ++i) values.push_back(-0.3 + 1.6 * i / 1000.0);
  for (long long stored = 0; stored <= 7; ++stored) {
    const TransferCurve curve = transferCurve(stored);
    for (std::size_t length : {values.size(), std::size_t{1}, std::size_t{3}, std::size_t{6}}) {
      std::vector<double> row(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(length));
      decodeTransferRow(curve, row.data(), row.size());
      for (std::size_t i = 0; i < length; ++i) {
        const double one = decodeTransfer(curve, values[i]);
        if (std::isnan(one) || std::isinf(one)) {
          EXPECT_EQ(std::isnan(row[i]), std::isnan(one)) << "curve " << stored << " at " << values[i];
          if (std::isinf(one)) {
            EXPECT_EQ(row[i], one) << "curve " << stored << " at " << values[i];
          }
          continue;
        }
        EXPECT_NEAR(row[i], one, 1e-15 * std::max(1.0, std::fabs(one))) << "curve " << stored << " at " << values[i];
      }
    }
  }
}

TEST_F(GradingPoints, TransferCurveAnchors) {
  struct Case {
    TransferCurve curve;
    double linear, code;
  };
  const std::vector<Case> cases = {
      {TransferCurve::AcesCct, 0.18, 0.413588}, {TransferCurve::LogC3, 0.18, 0.391007},
      {TransferCurve::LogC4, 0.18, 0.278396},   {TransferCurve::SLog3, 0.18, 0.410557},
      {TransferCurve::VLog, 0.18, 0.423311},    {TransferCurve::Pq, 1.0, 0.508078},
  };
  for (const Case& c : cases) EXPECT_NEAR(encodeTransfer(c.curve, c.linear), c.code, 1e-6) << static_cast<int>(c.curve);
  EXPECT_NEAR(decodeTransfer(TransferCurve::Pq, 1.2), 100.0, 1e-9);
  EXPECT_GT(encodeTransfer(TransferCurve::Pq, 200.0), 1.0);
  EXPECT_EQ(decodeTransfer(TransferCurve::Pq, -1.0), -decodeTransfer(TransferCurve::Pq, 1.0));
}

TEST_F(GradingPoints, CstPresetsAndShoulder) {
  const std::string id = "velto.color.cst";
  const Pixel grey = pixel(id, {{"preset", 1LL}}, {0.5f, 0.5f, 0.5f, 1.0f});
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(grey[c], 0.21404, 1e-5) << c;
  // A preset overrides the four selections and the shoulder.
  const Pixel colour = {0.7f, 0.4f, 0.1f, 1.0f};
  const Params manual = {{"inputSpace", 3LL}, {"inputGamma", 6LL}, {"outputGamma", 2LL}, {"toneMapping", 1LL}};
  Params overridden = manual;
  overridden.emplace_back("preset", 1LL);
  EXPECT_EQ(pixel(id, overridden, colour), pixel(id, {{"preset", 1LL}}, colour));
  EXPECT_NE(pixel(id, manual, colour), pixel(id, {{"preset", 1LL}}, colour));
  // The shoulder on linear values: 3 -> 1 + 2/3, 1 stays.
  const Params shoulder = {{"inputGamma", 0LL}, {"outputGamma", 0LL}, {"toneMapping", 1LL}};
  const Pixel s = pixel(id, shoulder, {3.0f, 1.0f, 0.5f, 1.0f});
  EXPECT_NEAR(s[0], 1.0 + 2.0 / 3.0, 1e-6);
  EXPECT_EQ(s[1], 1.0f);
  EXPECT_EQ(s[2], 0.5f);
}

TEST_F(GradingPoints, CstGamutTableAndMissingChannels) {
  const std::string id = "velto.color.cst";
  const Pixel colour = {0.7f, 0.4f, 0.1f, 1.0f};
  // Stored 9 and 10 are ProPhoto (D50) and Adobe RGB; 42 is Rec.709.
  for (long long space : {9LL, 10LL, 42LL}) {
    const Matrix3 m = gamutConversionMatrix(gamutPrimaries(static_cast<std::uint32_t>(space)), gamutPrimaries(0));
    const Pixel out = pixel(id, {{"inputSpace", space}, {"inputGamma", 0LL}, {"outputGamma", 0LL}}, colour);
    for (int r = 0; r < 3; ++r) {
      const double want = m[r * 3] * colour[0] + m[r * 3 + 1] * colour[1] + m[r * 3 + 2] * colour[2];
      EXPECT_NEAR(out[r], want, 1e-6) << space << " row " << r;
    }
  }
  // One channel through LogC3 into ACEScg: G and B are codes of 0, decoded too.
  const Matrix3 m = gamutConversionMatrix(gamutPrimaries(2), gamutPrimaries(1));
  const double zero = decodeTransfer(TransferCurve::LogC3, 0.0);
  ASSERT_LT(zero, 0.0);
  const double want = m[0] * decodeTransfer(TransferCurve::LogC3, 0.4f) + (m[1] + m[2]) * zero;
  EXPECT_NEAR(pixel(id, {{"preset", 3LL}}, {0.4f}, 1)[0], want, 1e-6);
}

// ---- ACES output -----------------------------------------------------------

TEST_F(GradingPoints, AcesOutputValues) {
  const std::string id = "velto.color.acesoutput";
  struct Case {
    const char* what;
    Params params;
    float in, want;
    double tolerance;
  };
  const Params open = {{"clampOutput", false}};
  const std::vector<Case> cases = {
      {"scene grey", {}, 0.18f, 0.1056f, 1e-4},
      {"scene white", {}, 1.0f, 0.6191f, 1e-4},
      {"black below zero", open, 0.0f, -0.00038f, 1e-5},
      {"black clamped", {}, 0.0f, 0.0f, 0.0},
      {"negative input clamped before the curve", open, -2.0f, -0.00038f, 1e-5},
      {"black through the sRGB curve", {{"clampOutput", false}, {"encoding", 1LL}}, 0.0f, -0.0049f, 1e-4},
      {"PQ tops out at 100 cd/m2", {{"encoding", 2LL}}, 1e6f, 0.5081f, 1e-4},
      {"very bright unclamped", open, 1e7f, 1.0165f, 1e-4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Pixel out = pixel(id, c.params, {c.in, c.in, c.in, 0.25f});
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out[ch], c.want, c.tolerance);
    EXPECT_EQ(out[3], 0.25f);
  }
  // Exposure +1 doubles the input before the curve.
  EXPECT_EQ(pixel(id, {{"exposure", 1.0}}, {0.09f, 0.2f, 0.4f, 1.0f}), pixel(id, {}, {0.18f, 0.4f, 0.8f, 1.0f}));
  // Unknown choices fall back to ACEScg, Rec.709 and linear.
  EXPECT_EQ(pixel(id, {{"inputSpace", 7LL}, {"display", -3LL}, {"encoding", 9LL}}, {0.3f, 0.2f, 0.1f, 1.0f}),
            pixel(id, {}, {0.3f, 0.2f, 0.1f, 1.0f}));
}

// Rows of 19 pixels (four groups of four and three more) holding NaN,
// infinities, -0, subnormals, values on both sides of the clamp and plain
// values whose sums round differently in another order, through
// every encoding with and without the clamp on 1 to 4 channels: each pixel
// bit for bit as the node gives it for that pixel alone, which no group of
// four reaches.
TEST_F(GradingPoints, AcesOutputRowsMatchSinglePixelsOnEdgeValues) {
  const std::string id = "velto.color.acesoutput";
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::array<float, 24> values = {std::numeric_limits<float>::quiet_NaN(),
                                        kInf,
                                        -kInf,
                                        -0.0f,
                                        0.0f,
                                        1e-40f,
                                        -1e-40f,
                                        std::numeric_limits<float>::max(),
                                        -2.0f,
                                        0.18f,
                                        1.0f,
                                        1e7f,
                                        0.5f,
                                        3.0f,
                                        -1e-3f,
                                        0.02f,
                                        0.7311f,
                                        0.0413f,
                                        2.718f,
                                        0.3337f,
                                        12.5f,
                                        0.0917f,
                                        0.9999f,
                                        -0.25f};
  const auto sample = [&values](int x, int y, int c) {
    return values[static_cast<std::size_t>(x * 5 + y * 3 + c * 7) % values.size()];
  };
  for (long long encoding : {0LL, 1LL, 2LL}) {
    for (bool clamp : {true, false}) {
      for (int channels = 1; channels <= 4; ++channels) {
        SCOPED_TRACE("encoding " + std::to_string(encoding) + (clamp ? ", clamped, " : ", open, ") +
                     std::to_string(channels) + " channels");
        const Params params = {{"encoding", encoding}, {"clampOutput", clamp}, {"exposure", 0.5}};
        const testing::NodeRun r = run(id, image(19, 3, channels, sample), params);
        const core::ImageBuffer* out = r.image(0);
        ASSERT_NE(out, nullptr);
        for (int y = 0; y < 3; ++y) {
          for (int x = 0; x < 19; ++x) {
            Pixel in{};
            for (int c = 0; c < channels; ++c) in[static_cast<std::size_t>(c)] = sample(x, y, c);
            const Pixel alone = pixel(id, params, in, channels);
            for (int c = 0; c < channels; ++c) {
              EXPECT_EQ(std::bit_cast<std::uint32_t>(out->pixel(x, y, c)),
                        std::bit_cast<std::uint32_t>(alone[static_cast<std::size_t>(c)]))
                  << "pixel " << x << ", " << y << " channel " << c;
            }
          }
        }
      }
    }
  }
}

// ---- Tetrahedral warp ------------------------------------------------------

TEST_F(GradingPoints, TetraWarpValues) {
  const std::string id = "velto.color.tetrawarp";
  struct Case {
    const char* what;
    Params params;
    Pixel in, want;
  };
  const Params trilinear = {{"redHue", 120.0}, {"mode", 1LL}};
  const std::vector<Case> cases = {
      {"red hue 120 lands on green", {{"redHue", 120.0}}, {1, 0, 0, 1}, {0, 1, 0, 1}},
      {"greys stay in tetrahedral mode", {{"redHue", 120.0}}, {0.3f, 0.3f, 0.3f, 1}, {0.3f, 0.3f, 0.3f, 1}},
      {"red corner in trilinear mode", trilinear, {1, 0, 0, 1}, {0, 1, 0, 1}},
      {"red saturation -1 goes grey", {{"redSat", -1.0}}, {1, 0, 0, 1}, {1 / 3.0f, 1 / 3.0f, 1 / 3.0f, 1}},
      {"white saturation tints towards red", {{"whiteSat", 0.5}}, {1, 1, 1, 1}, {4 / 3.0f, 5 / 6.0f, 5 / 6.0f, 1}},
      {"white tint turned to green", {{"whiteSat", 0.5}, {"whiteHue", 120.0}}, {1, 1, 1, 1},
       {5 / 6.0f, 4 / 3.0f, 5 / 6.0f, 1}},
      {"black lift", {{"blackLuma", 0.1}}, {0, 0, 0, 1}, {0.1f, 0.1f, 0.1f, 1}},
      {"black lift fades with the largest channel", {{"blackLuma", 0.1}}, {0.5f, 0.2f, 0.1f, 1},
       {0.55f, 0.25f, 0.15f, 1}},
      {"black lift is gone at max 1", {{"blackLuma", 0.1}}, {1, 0.3f, 0, 1}, {1, 0.3f, 0, 1}},
      {"extrapolated beyond the cube", {{"redLuma", 0.2}}, {1.5f, 0, 0, 1}, {1.8f, 0.3f, 0.3f, 1}},
      {"extrapolated below black", {{"blackLuma", 0.1}}, {-0.5f, -0.5f, -0.5f, 1}, {-0.35f, -0.35f, -0.35f, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Pixel out = pixel(id, c.params, c.in);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out[ch], c.want[ch], 2e-6) << ch;
    EXPECT_EQ(out[3], c.in[3]);
  }
  // Trilinear weights reach greys from every corner.
  const Pixel grey = pixel(id, trilinear, {0.5f, 0.5f, 0.5f, 1});
  EXPECT_NEAR(grey[0], 0.5f - 0.125f, 1e-6);
  EXPECT_NEAR(grey[1], 0.5f + 0.125f, 1e-6);
  // One channel: warped as (v, 0, 0), only channel 0 written.
  EXPECT_NEAR(pixel(id, {{"redLuma", 0.2}}, {0.5f}, 1)[0], 0.6f, 1e-6);
}

TEST_F(GradingPoints, TetraWarpRowsGiveTheSinglePixelResultsBitForBit) {
  // Every ordering of the channels, ties, greys, values outside 0 to 1, NaN
  // and infinities; whole rows against the node on each pixel alone.
  const float special[] = {0.0f, 1.0f, 0.5f, -0.25f, 1.5f, std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(), -0.0f};
  const auto sample = [&](int x, int y, int c) {
    const float u = testing::hashedUnit(x, y, c, 41);
    if (c == 3) return u;
    const float kind = testing::hashedUnit(x, y, 7, 41);
    if (kind < 0.25f) return special[static_cast<int>(u * 8.0f) & 7];
    if (kind < 0.35f) return testing::hashedUnit(x, y, 0, 41);  // grey
    return -0.1f + 1.3f * u;
  };
  const std::vector<Params> settings = {
      {{"redHue", 30.0}, {"blueSat", 0.5}, {"whiteLuma", -0.1}, {"blackSat", 0.3}},
      {{"yellowHue", -40.0}, {"greenSat", -0.5}, {"cyanLuma", 0.2}, {"magentaHue", 90.0}, {"blackLuma", 0.05}}};
  for (int channels : {4, 3, 2, 1}) {
    const core::Value input = image(300, 260, channels, sample);
    const core::ImageBuffer& in = *input.getIf<core::ImageBuffer>();
    for (const Params& params : settings) {
      SCOPED_TRACE(std::to_string(channels) + " channels");
      const testing::NodeRun r = run("velto.color.tetrawarp", input, params);
      const core::ImageBuffer* out = r.image();
      ASSERT_NE(out, nullptr);
      for (int y : {0, 259}) {
        for (int x = 0; x < 300; ++x) {
          Pixel p{};
          for (int c = 0; c < channels; ++c) p[c] = in.pixel(x, y, c);
          const Pixel alone = pixel("velto.color.tetrawarp", params, p, channels);
          for (int c = 0; c < channels; ++c) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(out->pixel(x, y, c)), std::bit_cast<std::uint32_t>(alone[c]))
                << "(" << x << ", " << y << ") channel " << c;
          }
        }
      }
    }
  }
}

// ---- Skin tone -------------------------------------------------------------

TEST_F(GradingPoints, SkinToneMaskWrapsTheHueCircle) {
  const std::string id = "velto.filter.skintone";
  const Pixel hue10 = {1.0f, 1.0f / 6.0f, 0.0f, 1.0f};  // HSV hue 10 degrees
  auto mask = [&](Params params, Pixel in) { return pixel(id, params, in, 4, 1)[0]; };
  // Centre 350: the pixel is 20 degrees (0.0556) away across 0.
  EXPECT_EQ(mask({{"skinHueCenter", 350.0}, {"feather", 0.0}, {"tolerance", 0.06}}, hue10), 1.0f);
  EXPECT_EQ(mask({{"skinHueCenter", 350.0}, {"feather", 0.0}, {"tolerance", 0.05}}, hue10), 0.0f);
  EXPECT_EQ(mask({{"skinHueCenter", 350.0}}, hue10), 1.0f);
  // Greys have hue 0 and lie inside the default band around 30 degrees.
  EXPECT_EQ(mask({}, {0.4f, 0.4f, 0.4f, 1.0f}), 1.0f);
  // Centre 0 and 360 give the same mask.
  const core::Value input = image(300, 260, 3, [](int x, int y, int c) { return testing::hashedUnit(x, y, c, 5); });
  const testing::NodeRun a = run(id, input, {{"skinHueCenter", 0.0}});
  const testing::NodeRun b = run(id, input, {{"skinHueCenter", 360.0}});
  float worst = 0.0f;
  for (int y = 0; y < 260; y += 3) {
    for (int x = 0; x < 300; ++x) worst = std::max(worst, std::fabs(a.image(1)->pixel(x, y, 0) - b.image(1)->pixel(x, y, 0)));
  }
  EXPECT_LT(worst, 1e-5f);
  EXPECT_EQ(a.output().holder, input.holder);
}

TEST_F(GradingPoints, SkinToneAdjustsInsideTheMask) {
  const std::string id = "velto.filter.skintone";
  const Pixel hue10 = {1.0f, 1.0f / 6.0f, 0.0f, 0.5f};
  const Pixel aligned = pixel(id, {{"alignment", 1.0}}, hue10);
  EXPECT_NEAR(aligned[0], 1.0f, 1e-6);
  EXPECT_NEAR(aligned[1], 0.5f, 1e-6);  // hue 30 degrees at full saturation
  EXPECT_NEAR(aligned[2], 0.0f, 1e-6);
  EXPECT_EQ(aligned[3], 0.5f);
  EXPECT_EQ(pixel(id, {{"saturationLimiting", 1.0}}, hue10), (Pixel{1.0f, 1.0f, 1.0f, 0.5f}));
  // The smallest strength switches to the adjusting mode, which rebuilds
  // from clamped channels: 1.5 outside the mask becomes 1.
  const Pixel blue = {0.0f, 0.0f, 1.5f, 1.0f};
  EXPECT_EQ(pixel(id, {{"alignment", 0.0001}}, blue)[2], 1.0f);
  EXPECT_EQ(pixel(id, {{"alignment", 0.0001}}, blue, 4, 1)[0], 0.0f);
  EXPECT_EQ(pixel(id, {}, blue)[2], 1.5f);
  // One channel: output 0 is the input, the mask uniform.
  EXPECT_EQ(pixel(id, {{"alignment", 1.0}}, {0.7f}, 1)[0], 0.7f);
  EXPECT_EQ(pixel(id, {{"alignment", 1.0}}, {0.7f}, 1, 1)[0], 1.0f);
}

TEST_F(GradingPoints, SkinToneTreatsNanAsZero) {
  const std::string id = "velto.filter.skintone";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Params adjust = {{"alignment", 0.5}, {"saturationLimiting", 0.2}, {"skinHueCenter", 150.0}};
  for (int c = 0; c < 3; ++c) {
    Pixel in = {0.6f, 0.5f, 0.2f, 1.0f};
    Pixel zeroed = in;
    in[c] = nan;
    zeroed[c] = 0.0f;
    EXPECT_EQ(pixel(id, adjust, in), pixel(id, adjust, zeroed)) << c;
    EXPECT_EQ(pixel(id, adjust, in, 4, 1), pixel(id, adjust, zeroed, 4, 1)) << c;
  }
}

// The skin-tone band a pixel at a time as the node first computed it; the
// node's rows must give these bit for bit.
struct SkinRule {
  float centre, tolerance, feather, alignment, limiting;

  static float unit(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

  // The mask weight, and the adjusted colour in r, g, b.
  float operator()(float& r, float& g, float& b) const {
    const Hsv hsv = hsvFromRgb(r, g, b);
    const float distance = hsv.h - centre;
    const float offset = distance - std::round(distance);
    const float e = std::fabs(offset) - tolerance;
    float weight = e <= 0.0f ? 1.0f : 0.0f;
    if (feather > 0.0f) {
      const float u = unit(e / feather);
      weight = 1.0f - u * u * (3.0f - 2.0f * u);
    }
    const float s = unit(hsv.s * (1.0f - weight * limiting));
    float h = hsv.h - alignment * offset * weight;
    h -= std::floor(h);
    rgbFromHsv(unit(h), s, hsv.v, r, g, b);
    return weight;
  }
};

TEST_F(GradingPoints, SkinToneRowsGiveThePerPixelResultsBitForBit) {
  // Hashed colours with every sector edge, greys, NaN, infinities, negative
  // and above-1 samples mixed in; 300 x 260 so rows end inside a tile.
  const float special[] = {0.0f, 1.0f, 0.5f, -0.25f, 1.5f, std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  const auto sample = [&](int x, int y, int c) {
    const float u = testing::hashedUnit(x, y, c, 31);
    if (c == 3) return u;
    const float kind = testing::hashedUnit(x, y, 7, 31);
    if (kind < 0.3f) return special[static_cast<int>(u * 8.0f) & 7];
    if (kind < 0.4f) return testing::hashedUnit(x, y, 0, 31);  // grey
    return -0.1f + 1.3f * u;
  };
  const std::vector<SkinRule> bands = {{30.0f / 360.0f, 0.12f, 0.08f, 0.5f, 0.2f},
                                       {350.0f / 360.0f, 0.2f, 0.3f, 1.0f, 1.0f},
                                       {0.0f, 0.1f, 0.0f, 0.7f, 0.0f},
                                       {1.0f, 0.5f, 0.5f, 0.0f, 0.6f},
                                       {200.0f / 360.0f, 0.0f, 0.02f, 0.0f, 0.0f}};
  for (int channels : {4, 3, 2, 1}) {
    const core::Value input = image(300, 260, channels, sample);
    const core::ImageBuffer& in = *input.getIf<core::ImageBuffer>();
    for (const SkinRule& band : bands) {
      SCOPED_TRACE(std::to_string(band.centre) + ", " + std::to_string(channels) + " channels");
      const testing::NodeRun r =
          run("velto.filter.skintone", input,
              {{"skinHueCenter", static_cast<double>(band.centre * 360.0f)}, {"tolerance", double{band.tolerance}},
               {"feather", double{band.feather}}, {"alignment", double{band.alignment}},
               {"saturationLimiting", double{band.limiting}}});
      const core::ImageBuffer* adjustedImage = r.image(0);
      const core::ImageBuffer* mask = r.image(1);
      ASSERT_NE(adjustedImage, nullptr);
      ASSERT_NE(mask, nullptr);
      const bool adjusts = band.alignment != 0.0f || band.limiting != 0.0f;
      int wrong = 0;
      for (int y = 0; y < 260 && wrong < 5; ++y) {
        for (int x = 0; x < 300 && wrong < 5; ++x) {
          const float r0 = in.pixel(x, y, 0);
          float v[3] = {r0, channels >= 2 ? in.pixel(x, y, 1) : r0, channels >= 3 ? in.pixel(x, y, 2) : r0};
          const float weight = band(v[0], v[1], v[2]);
          for (int k = 0; k < channels; ++k) {
            const float alpha = in.pixel(x, y, k);
            const float wantMask = k < 3 ? weight : alpha;
            const float want = k < 3 && adjusts && channels > 1 ? v[k] : alpha;
            if (std::bit_cast<std::uint32_t>(mask->pixel(x, y, k)) != std::bit_cast<std::uint32_t>(wantMask) ||
                std::bit_cast<std::uint32_t>(adjustedImage->pixel(x, y, k)) != std::bit_cast<std::uint32_t>(want)) {
              ++wrong;
              ADD_FAILURE() << "(" << x << ", " << y << ") channel " << k << ": " << mask->pixel(x, y, k) << ", "
                            << adjustedImage->pixel(x, y, k) << " vs " << wantMask << ", " << want;
            }
          }
        }
      }
    }
  }
}

// ---- Descriptors -----------------------------------------------------------

// The sample-at-a-time forms of the encoded-value nodes, as they were before
// the rows went through the row encoder and decoder: the nodes must give
// these bit for bit.
float signedPowF(float a, float k) { return a >= 0.0f ? std::pow(a, k) : -std::pow(-a, k); }

float sigmoidBlend(float t, float k) {
  float const a = signedPowF(1.0f - t, k);
  float const b = std::pow(t, k);
  float const sum = a + b;
  return sum == 0.0f ? 0.0f : b / sum;
}

float sigmoidCurve(float v, float pivot, float toe, float shoulder) {
  if (v >= pivot) return pivot + (1.0f - pivot) * sigmoidBlend((v - pivot) / (1.0f - pivot), shoulder);
  return pivot - pivot * sigmoidBlend((pivot - v) / pivot, toe);
}

double smoothstepUnit(double t) {
  t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
  return t * t * (3.0 - 2.0 * t);
}

using TripleRule = std::function<void(float&, float&, float&)>;

TripleRule colorWheelsRule(double lift, double gamma, double gain, double offset) {
  double divisor = 1.0 + gamma;
  if (std::fabs(divisor) < 0.000001) divisor = std::copysign(0.000001, divisor);
  const double exponent = 1.0 / divisor;
  return [=](float& r, float& g, float& b) {
    for (float* x : {&r, &g, &b}) {
      const float e = encodeSrgbMirrored(*x);
      double v = e + lift * (1.0 - e);
      if (exponent != 1.0) v = v >= 0.0 ? std::pow(v, exponent) : -std::pow(-v, exponent);
      v = offset + v * (1.0 + gain);
      *x = decodeSrgbMirrored(static_cast<float>(v));
    }
  };
}

// Per channel wheels and the zone edges as readZoneEdges leaves them (an edge
// on 0 or 1 a step).
TripleRule logWheelsRule(std::array<double, 3> shadow, std::array<double, 3> midtone,
                         std::array<double, 3> highlight, double lo = 1.0 / 3.0, double hi = 2.0 / 3.0) {
  return [=](float& r, float& g, float& b) {
    const float er = encodeSrgbMirrored(r), eg = encodeSrgbMirrored(g), eb = encodeSrgbMirrored(b);
    const double y = 0.2126 * er + 0.7152 * eg + 0.0722 * eb;
    const double ws = lo == 0.0 ? (y < 0.0 ? 1.0 : 0.0) : smoothstepUnit((y - lo) / (0.0 - lo));
    const double wh = hi == 1.0 ? (y > 1.0 ? 1.0 : 0.0) : smoothstepUnit((y - hi) / (1.0 - hi));
    const double wm = 1.0 - ws - wh;
    const auto shifted = [&](float e, std::size_t c) {
      return decodeSrgbMirrored(static_cast<float>(e + 0.3 * (shadow[c] * ws + midtone[c] * wm + highlight[c] * wh)));
    };
    r = shifted(er, 0);
    g = shifted(eg, 1);
    b = shifted(eb, 2);
  };
}

TripleRule logWheelsRule(double shadow, double midtone, double highlight) {
  return logWheelsRule({shadow, shadow, shadow}, {midtone, midtone, midtone}, {highlight, highlight, highlight});
}

TripleRule sigmoidRule(float pivot, float toe, float shoulder, bool preserve) {
  return [=](float& r, float& g, float& b) {
    const auto channel = [&](float x) {
      return decodeSrgbMirrored(sigmoidCurve(encodeSrgbMirrored(x), pivot, toe, shoulder));
    };
    const float er = encodeSrgbMirrored(r), eg = encodeSrgbMirrored(g), eb = encodeSrgbMirrored(b);
    const float y = eg + 0.2126f * (er - eg) + 0.0722f * (eb - eg);
    if (!preserve || y == 0.0f) {
      r = channel(r), g = channel(g), b = channel(b);
      return;
    }
    const float ratio = sigmoidCurve(y, pivot, toe, shoulder) / y;
    r = decodeSrgbMirrored(er * ratio), g = decodeSrgbMirrored(eg * ratio), b = decodeSrgbMirrored(eb * ratio);
  };
}

// Every pixel of `out` equals `rule` on the same pixel of `in` bit for bit
// (the first five that do not are told): a colour channel the image lacks is
// read as 0, blue as green where `blueFromGreen` (preserved-saturation sigmoid
// on two channels); alpha is handed on.
void expectRuleOnEveryPixel(const core::ImageBuffer& in, const core::ImageBuffer& out, const TripleRule& rule,
                            bool blueFromGreen) {
  const int channels = in.desc.channels;
  int wrong = 0;
  for (int y = 0; y < in.desc.height && wrong < 5; ++y) {
    for (int x = 0; x < in.desc.width && wrong < 5; ++x) {
      float v[3] = {in.pixel(x, y, 0), channels >= 2 ? in.pixel(x, y, 1) : 0.0f,
                    channels >= 3 ? in.pixel(x, y, 2) : 0.0f};
      if (blueFromGreen) v[2] = v[1];
      rule(v[0], v[1], v[2]);
      for (int k = 0; k < channels; ++k) {
        const float expected = k < 3 ? v[k] : in.pixel(x, y, 3);
        if (std::bit_cast<std::uint32_t>(out.pixel(x, y, k)) != std::bit_cast<std::uint32_t>(expected)) {
          ++wrong;
          ADD_FAILURE() << "(" << x << ", " << y << ") channel " << k << ": " << out.pixel(x, y, k) << " vs "
                        << expected;
        }
      }
    }
  }
}

TEST_F(GradingPoints, RowPathsGiveThePerSampleResultsBitForBit) {
  // Values across the curves' segments, negative and above 1, with NaN and
  // infinities; 300 x 260 so rows end inside a tile.
  const auto sample = [](int x, int y, int c) {
    const float u = testing::hashedUnit(x, y, c, 23);
    if (c == 3) return u;
    if (u < 0.01f) return std::numeric_limits<float>::quiet_NaN();
    if (u < 0.02f) return (x & 1) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    if (u < 0.1f) return -0.5f * u;
    return -0.1f + 1.5f * u * u;
  };
  struct Case {
    const char* typeId;
    Params params;
    std::function<TripleRule(int channels)> rule;
  };
  const auto same = [](TripleRule rule) { return [rule](int) { return rule; }; };
  const std::vector<Case> cases = {
      {"velto.adjust.colorwheels",
       {{"liftMaster", -0.3}, {"gammaMaster", 0.25}, {"gainMaster", 0.1}, {"offsetMaster", 0.02}},
       same(colorWheelsRule(-0.3, 0.25, 0.1, 0.02))},
      {"velto.adjust.colorwheels", {{"liftMaster", 0.2}, {"gainMaster", -0.4}},
       same(colorWheelsRule(0.2, 0.0, -0.4, 0.0))},
      {"velto.adjust.logwheels",
       {{"shadowMaster", 0.1}, {"midtoneMaster", -0.2}, {"highlightMaster", 0.3}},
       same(logWheelsRule(0.1, -0.2, 0.3))},
      {"velto.adjust.sigmoidcontrast", {{"contrastLow", 1.5}, {"contrastHigh", 1.8}},
       // One channel has no saturation to keep: sample by sample.
       [](int channels) { return sigmoidRule(0.5f, 1.5f, 1.8f, channels >= 2); }},
      {"velto.adjust.sigmoidcontrast",
       {{"contrastLow", 0.7}, {"contrastHigh", 2.5}, {"pivot", 30.0}, {"preserveSaturation", false}},
       same(sigmoidRule(0.3f, 0.7f, 2.5f, false))},
  };
  for (int channels : {4, 3, 2, 1}) {
    const core::Value input = image(300, 260, channels, sample);
    const core::ImageBuffer& in = *input.getIf<core::ImageBuffer>();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.typeId) + ", " + std::to_string(channels) + " channels");
      const testing::NodeRun r = run(c.typeId, input, c.params);
      const core::ImageBuffer* out = r.image(0);
      ASSERT_NE(out, nullptr);
      const bool sigmoidOnTwo = channels == 2 && std::string(c.typeId) == "velto.adjust.sigmoidcontrast";
      expectRuleOnEveryPixel(in, *out, c.rule(channels), sigmoidOnTwo);
    }
  }
}

// Sigmoid contrast keeping saturation takes a row's RGBA pixels eight at a
// time, the powers one by one between: every pixel equals the
// sample-at-a-time rule bit for bit. Edge samples (NaN, infinities, -0,
// subnormals, values around 0 and 1, near the float limit), blacks of +0 and
// -0 (luma 0: channel by channel, also inside a group of eight), greys on
// the pivot, alpha 0; rows of 300, 13, 7 and 1 pixels; pivots and
// steepnesses at the sliders' ends, one side straight.
TEST_F(GradingPoints, SigmoidLumaRowsGiveThePerSampleResultsBitForBit) {
  const float onPivot = decodeSrgbMirrored(0.5f);
  const auto sample = [onPivot](int x, int y, int c) {
    if (c < 3 && (x + y) % 17 == 5) return (x & 1) != 0 ? -0.0f : 0.0f;
    if (c < 3 && (x + 2 * y) % 19 == 3) return onPivot;
    if (c == 3 && x % 5 == 0) return 0.0f;
    return testing::edgeSample(x, y, c);
  };
  struct Case {
    double pivot, toe, shoulder;
  };
  const std::vector<Case> cases = {{50.0, 1.5, 1.8}, {30.0, 0.7, 2.5}, {99.0, 10.0, 0.1}, {1.0, 1.0, 3.0},
                                   {50.0, 0.1, 1.0}};
  testing::forEachEdgeImage("sigmoid keeping saturation", [&](int width, int height, int channels) {
    if (channels < 2) return;  // one channel goes sample by sample
    const core::Value input = image(width, height, channels, sample);
    for (const Case& k : cases) {
      SCOPED_TRACE("pivot " + std::to_string(k.pivot) + ", toe " + std::to_string(k.toe) + ", shoulder " +
                   std::to_string(k.shoulder));
      const testing::NodeRun r = run("velto.adjust.sigmoidcontrast", input,
                                     {{"pivot", k.pivot}, {"contrastLow", k.toe}, {"contrastHigh", k.shoulder}});
      ASSERT_NE(r.image(0), nullptr);
      expectRuleOnEveryPixel(*input.getIf<core::ImageBuffer>(), *r.image(0),
                             sigmoidRule(static_cast<float>(k.pivot / 100.0), static_cast<float>(k.toe),
                                         static_cast<float>(k.shoulder), true),
                             channels == 2);
    }
  });
}

// The colour wheels grade a row's samples of a channel together (the lift and
// the graded value's choice on several at once, the negative and NaN lifted
// values one by one after them): every pixel equals the sample-at-a-time
// rule bit for bit. Edge samples (NaN, infinities, -0, subnormals, values
// around 0 and 1, near the float limit), blacks of both signs, alpha 0; rows
// of 300, 13, 7 and 1 pixels; a straight gamma, lifts raising and lowering
// black (no, some and all lifted values negative), gammas near the divisor's
// limit.
TEST_F(GradingPoints, ColorWheelRowsGiveThePerSampleResultsBitForBit) {
  const auto sample = [](int x, int y, int c) {
    if (c < 3 && (x + y) % 17 == 5) return (x & 1) != 0 ? -0.0f : 0.0f;
    if (c == 3 && x % 5 == 0) return 0.0f;
    return testing::edgeSample(x, y, c);
  };
  struct Case {
    double lift, gamma, gain, offset;
  };
  const std::vector<Case> cases = {{0.05, 0.1, 0.1, 0.0},   {-0.3, 0.25, 0.1, 0.02}, {0.2, 0.0, -0.4, 0.0},
                                   {0.9, -0.6, 0.3, -0.1},  {-1.0, 1.0, -1.0, 1.0},  {0.0, -1.0, 0.5, 0.0},
                                   {-0.5, -0.999, 0.0, 0.0}};
  testing::forEachEdgeImage("colour wheels", [&](int width, int height, int channels) {
    const core::Value input = image(width, height, channels, sample);
    for (const Case& k : cases) {
      SCOPED_TRACE("lift " + std::to_string(k.lift) + ", gamma " + std::to_string(k.gamma));
      const testing::NodeRun r = run("velto.adjust.colorwheels", input,
                                     {{"liftMaster", k.lift}, {"gammaMaster", k.gamma}, {"gainMaster", k.gain},
                                      {"offsetMaster", k.offset}});
      ASSERT_NE(r.image(0), nullptr);
      expectRuleOnEveryPixel(*input.getIf<core::ImageBuffer>(), *r.image(0),
                             colorWheelsRule(k.lift, k.gamma, k.gain, k.offset), false);
    }
  });
}

// The log wheels take a row's RGBA pixels eight at a time, each lane with the
// pixel's own double operations: every pixel equals the sample-at-a-time
// rule bit for bit. Edge samples (NaN, infinities, -0, subnormals, values
// around 0 and 1, near the float limit), blacks of both signs (luma on the
// lower step's edge) and whites, alpha 0; rows of 300, 13, 7 and 1
// pixels; wheels of their own per channel, zone edges inside, on 0 and 1
// (steps), touching and swapped.
TEST_F(GradingPoints, LogWheelRowsGiveThePerSampleResultsBitForBit) {
  const auto sample = [](int x, int y, int c) {
    if (c < 3 && (x + y) % 17 == 5) return (x & 1) != 0 ? -0.0f : 0.0f;
    if (c < 3 && (x + 2 * y) % 19 == 3) return 1.0f;
    if (c == 3 && x % 5 == 0) return 0.0f;
    return testing::edgeSample(x, y, c);
  };
  struct Case {
    std::array<double, 3> shadow, midtone, highlight;
    double low, high;          // the sliders
    double lo, hi;             // the edges they give
  };
  const std::vector<Case> cases = {
      {{0.1, 0.0, 0.0}, {0.0, 0.0, 0.0}, {-0.1, -0.1, -0.1}, 1.0 / 3.0, 2.0 / 3.0, 1.0 / 3.0, 2.0 / 3.0},
      {{0.2, -0.3, 0.05}, {-0.1, 0.15, 0.4}, {0.3, -0.2, -0.6}, 0.0, 1.0, 0.0, 1.0},
      {{-0.5, 0.0, 0.5}, {0.25, 0.25, -1.0}, {0.0, 0.7, 0.1}, 0.2, 0.9, 0.2, 0.9},
      {{0.4, 0.4, 0.4}, {0.0, -0.35, 0.0}, {1.0, 0.0, -1.0}, 0.6, 0.3, 0.6, 0.6 + 0.0001},
      {{0.0, 0.1, 0.0}, {0.05, 0.0, 0.0}, {0.0, 0.0, 0.2}, 1.0, 1.0, 0.9999, 1.0},
  };
  testing::forEachEdgeImage("log wheels", [&](int width, int height, int channels) {
    const core::Value input = image(width, height, channels, sample);
    for (const Case& k : cases) {
      SCOPED_TRACE("edges " + std::to_string(k.low) + ", " + std::to_string(k.high));
      const auto colour = [](const std::array<double, 3>& a) {
        return core::Color{static_cast<float>(a[0]), static_cast<float>(a[1]), static_cast<float>(a[2]), 1.0f};
      };
      const testing::NodeRun r = run("velto.adjust.logwheels", input,
                                     {{"shadowColor", colour(k.shadow)}, {"midtoneColor", colour(k.midtone)},
                                      {"highlightColor", colour(k.highlight)}, {"lowRange", k.low},
                                      {"highRange", k.high}});
      ASSERT_NE(r.image(0), nullptr);
      // The wheels as the node reads them: float colours widened.
      const auto widened = [&colour](const std::array<double, 3>& a) {
        const core::Color f = colour(a);
        return std::array<double, 3>{f.r, f.g, f.b};
      };
      expectRuleOnEveryPixel(*input.getIf<core::ImageBuffer>(), *r.image(0),
                             logWheelsRule(widened(k.shadow), widened(k.midtone), widened(k.highlight), k.lo, k.hi),
                             false);
    }
  });
}

TEST_F(GradingPoints, Descriptors) {
  struct Case {
    const char* typeId;
    const char* category;
    runtime::NodeVersion version;
    std::size_t params, outputs;
  };
  const std::vector<Case> cases = {
      {"velto.adjust.colorwheels", "Adjust", {0, 1, 2}, 8, 1},  {"velto.adjust.logwheels", "Adjust", {0, 1, 1}, 8, 1},
      {"velto.adjust.sigmoidcontrast", "Adjust", {0, 1, 0}, 4, 1}, {"velto.color.gamutcompress", "Color", {0, 1, 0}, 2, 1},
      {"velto.color.cst", "Color", {0, 2, 0}, 6, 1},            {"velto.color.acesoutput", "Color", {0, 1, 0}, 5, 1},
      {"velto.color.tetrawarp", "Color", {0, 1, 0}, 25, 1},     {"velto.filter.skintone", "Filter", {0, 1, 0}, 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typeId);
    const runtime::NodeDescriptor* d = env.nodes.find(c.typeId);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->category, c.category);
    EXPECT_EQ(d->version, c.version);
    EXPECT_EQ(d->params.size(), c.params);
    EXPECT_EQ(d->outputs.size(), c.outputs);
    EXPECT_EQ(d->flags, 0u);
  }
  const runtime::NodeDescriptor& tetra = *env.nodes.find("velto.color.tetrawarp");
  EXPECT_EQ(tetra.params[0].key, "redHue");
  EXPECT_EQ(tetra.params[0].label, "Rot: Farbton");
  EXPECT_EQ(tetra.params[23].key, "blackLuma");
  const runtime::NodeDescriptor& wheels = *env.nodes.find("velto.adjust.logwheels");
  EXPECT_TRUE(wheels.params[0].srgbColor);
  EXPECT_EQ(wheels.params[0].uiHint, "colorwheel");
  EXPECT_EQ(wheels.params[0].auxTextB, "Farbräder");
  EXPECT_EQ(wheels.params[7].auxTextB, "Bereich");
}

}  // namespace
}  // namespace velto::nodes::detail
