// The qualifier mask nodes (mask builder, curve mask, blend-if) against values
// worked out from their formulas, and the word blocks their GPU paths would
// hand a kernel. NaN and infinite samples give masks inside [0, 1] and never
// become an index (the sanitizer runs catch a conversion).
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
#include "core/color/srgb_transfer.h"
#include "core/curve.h"
#include "nodes/basic/curve_table.h"
#include "nodes/grading/hue_seam.h"
#include "nodes/grading/qualifier_masks.h"
#include "nodes/grading/color_pixels.h"
#include "nodes/grading/hue_space.h"
#include "runtime/registration_lists.h"
#include "tests/nodes/grading/edge_samples.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
using Pixel = std::array<float, 4>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

constexpr char kMaskBuilder[] = "velto.filter.maskbuilder";
constexpr char kCurveMask[] = "velto.filter.curvemask";
constexpr char kBlendIf[] = "velto.blend.blendif";

core::Curve line(float y0, float y1) { return core::Curve({{0.0f, y0}, {1.0f, y1}}); }

class QualifierMasks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  core::Value image(int w, int h, int channels, const std::function<float(int, int, int)>& sample) {
    return testing::imageValue(env, testing::makeImage(env.pool, w, h, channels, sample));
  }
  core::Value pixelImage(Pixel p, int channels = 4) {
    return image(1, 1, channels, [p](int, int, int c) { return p[static_cast<std::size_t>(c)]; });
  }

  testing::NodeRun run(const std::string& typeId, std::vector<core::Value> inputs, const Params& params) {
    testing::NodeRun r = testing::runNode(env, typeId, std::move(inputs), params);
    EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    return r;
  }

  static Pixel at(const testing::NodeRun& r, int port, int x = 0, int y = 0) {
    Pixel out{};
    const core::ImageBuffer* img = r.image(port);
    if (img == nullptr) {
      ADD_FAILURE() << "no image on output " << port;
      return out;
    }
    for (int c = 0; c < img->desc.channels; ++c) out[static_cast<std::size_t>(c)] = img->pixel(x, y, c);
    return out;
  }

  // Output `port` of a one-input node on one RGBA pixel.
  Pixel single(const char* typeId, const Params& params, Pixel in, int port = 0) {
    return at(run(typeId, {pixelImage(in)}, params), port);
  }

  testing::NodeTestEnv env;
};

// ---- Mask builder -----------------------------------------------------------------------

struct MaskCase {
  const char* name;
  Params params;
  Pixel colour;
  float mask;
};

// q1 is active by default (HSV hue, Min 0, Max 1, add); the others are off.
const std::vector<MaskCase> kMaskCases = {
    {"defaults: grey is 0", {}, {0.5f, 0.5f, 0.5f, 1.0f}, 0.0f},
    {"defaults: saturation 0.01 gives half", {}, {1.0f, 0.99f, 0.99f, 1.0f}, 0.5f},
    {"defaults: saturation from 0.02 on gives 1", {}, {1.0f, 0.5f, 0.5f, 1.0f}, 1.0f},
    {"no active qualifier", {{"q1Active", false}}, {1.0f, 0.5f, 0.5f, 1.0f}, 0.0f},
    {"no active qualifier, inverted", {{"q1Active", false}, {"invert", true}}, {1.0f, 0.5f, 0.5f, 1.0f}, 1.0f},
    {"first qualifier subtracting starts from 1", {{"q1Mode", 1LL}}, {0.5f, 0.5f, 0.5f, 1.0f}, 1.0f},
    {"first qualifier subtracting a colour", {{"q1Mode", 1LL}}, {1.0f, 0.5f, 0.5f, 1.0f}, 0.0f},
    {"a mode outside the options adds", {{"q1Mode", 9LL}}, {1.0f, 0.99f, 0.99f, 1.0f}, 0.5f},
    // Red across 0°: cyan (hue 0.5) lies 0.4 outside each edge; soft zones of
    // 0.8 give 1 - S(0.5) = 0.5, a hard high edge leaves the low side's value.
    {"wrapped hue, cyan outside by 0.4 both ways",
     {{"q1Min", 0.9}, {"q1Max", 0.1}, {"q1SoftLow", 0.1}, {"q1SoftHigh", 0.9}},
     {0.0f, 1.0f, 1.0f, 1.0f},
     0.5f},
    {"wrapped hue, hard high edge",
     {{"q1Min", 0.9}, {"q1Max", 0.1}, {"q1SoftLow", 0.1}, {"q1SoftHigh", 0.1}},
     {0.0f, 1.0f, 1.0f, 1.0f},
     0.5f},
    {"wrapped hue, red inside", {{"q1Min", 0.9}, {"q1Max", 0.1}}, {1.0f, 0.0f, 0.0f, 1.0f}, 1.0f},
    {"wrapped hue, hard edges exclude cyan", {{"q1Min", 0.9}, {"q1Max", 0.1}, {"q1SoftLow", 0.9}, {"q1SoftHigh", 0.1}},
     {0.0f, 1.0f, 1.0f, 1.0f}, 0.0f},
    {"lightness in the soft zone below Min",
     {{"q1Channel", 2LL}, {"q1Min", 0.1}, {"q1SoftLow", 0.05}},
     {0.075f, 0.075f, 0.075f, 1.0f},
     0.5f},
    {"lightness below 0 counts inside when Min is 0", {{"q1Channel", 2LL}}, {-0.5f, -0.5f, -0.5f, 1.0f}, 1.0f},
    {"lightness above 1 counts inside when Max is 1", {{"q1Channel", 2LL}}, {3.0f, 3.0f, 3.0f, 1.0f}, 1.0f},
    {"Min above Max excludes the band on red",
     {{"q1Channel", 3LL}, {"q1Min", 0.7}, {"q1Max", 0.3}, {"q1SoftLow", 0.7}, {"q1SoftHigh", 0.3}},
     {0.5f, 0.0f, 0.0f, 1.0f},
     0.0f},
    {"Min above Max keeps red above the band",
     {{"q1Channel", 3LL}, {"q1Min", 0.7}, {"q1Max", 0.3}, {"q1SoftLow", 0.7}, {"q1SoftHigh", 0.3}},
     {0.8f, 0.0f, 0.0f, 1.0f},
     1.0f},
    {"Min above Max, soft zones fall towards the middle",
     {{"q1Channel", 3LL}, {"q1Min", 0.7}, {"q1Max", 0.3}, {"q1SoftLow", 0.3}, {"q1SoftHigh", 0.7}},
     {0.5f, 0.0f, 0.0f, 1.0f},
     0.5f},
    {"intersect with a saturation range",
     {{"q2Active", true}, {"q2Min", 0.5}, {"q2SoftLow", 0.5}},
     {1.0f, 0.8f, 0.8f, 1.0f},
     0.0f},
    {"add a second qualifier", {{"q2Active", true}, {"q2Mode", 0LL}, {"q2Channel", 5LL}, {"q2Min", 0.5}},
     {0.9f, 0.9f, 0.9f, 1.0f}, 1.0f},
    {"subtract a second qualifier", {{"q2Active", true}, {"q2Mode", 1LL}, {"q2Channel", 2LL}, {"q2Min", 0.8}},
     {1.0f, 0.5f, 0.5f, 1.0f}, 0.0f},
    // A stored channel past the options reads blue (7) or hue (-1), even in RGB.
    {"channel 7 reads blue",
     {{"q1Space", 3LL}, {"q1Channel", 7LL}, {"q1Min", 0.5}, {"q1SoftLow", 0.5}},
     {0.9f, 0.9f, 0.2f, 1.0f},
     0.0f},
    {"channel -1 reads hue", {{"q1Channel", -1LL}, {"q1Min", 0.4}, {"q1Max", 0.6}}, {0.0f, 1.0f, 1.0f, 1.0f}, 1.0f},
    {"rgb channel 0 reads red", {{"q1Space", 3LL}, {"q1Min", 0.5}, {"q1SoftLow", 0.5}}, {0.2f, 0.9f, 0.9f, 1.0f}, 0.0f},
    {"space outside the options is HSV", {{"q1Space", 42LL}}, {1.0f, 0.99f, 0.99f, 1.0f}, 0.5f},
};

TEST_F(QualifierMasks, MaskBuilderMatchesTheTable) {
  for (const MaskCase& c : kMaskCases) {
    SCOPED_TRACE(c.name);
    const testing::NodeRun r = run(kMaskBuilder, {pixelImage(c.colour)}, c.params);
    const Pixel mask = at(r, 0);
    const Pixel view = at(r, 1);
    const float luma = 0.2126f * c.colour[0] + 0.7152f * c.colour[1] + 0.0722f * c.colour[2];
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(mask[k], c.mask, 1e-5f) << "channel " << k;
      EXPECT_NEAR(view[k], luma + c.mask * (c.colour[k] - luma), 1e-5f) << "channel " << k;
    }
    EXPECT_EQ(mask[3], c.colour[3]);
    EXPECT_EQ(view[3], c.colour[3]);
  }
}

// Every tile is written; alpha passes through in both outputs; a one-channel
// image gives a one-channel mask and (a grey is never selected by hue) a view
// equal to its input.
TEST_F(QualifierMasks, MaskBuilderCoversEveryTileAndChannelCount) {
  const auto sample = [](int x, int y, int c) { return testing::hashedUnit(x, y, c, 5); };
  for (int channels : {1, 2, 3, 4}) {
    SCOPED_TRACE(channels);
    const core::Value input = image(300, 260, channels, sample);
    const testing::NodeRun r = run(kMaskBuilder, {input}, {});
    ASSERT_EQ(r.image(0)->desc.channels, channels);
    ASSERT_EQ(r.image(1)->desc.channels, channels);
    for (int y : {0, 255, 256, 259}) {
      for (int x : {0, 255, 256, 299}) {
        const float s0 = sample(x, y, 0);
        const float s1 = channels >= 2 ? sample(x, y, 1) : s0;
        const float s2 = channels >= 3 ? sample(x, y, 2) : s0;
        const float hi = std::max({s0, s1, s2});
        const float sat = hi > 0.0f ? (hi - std::min({s0, s1, s2})) / hi : 0.0f;
        const float want = std::clamp(sat / 0.02f, 0.0f, 1.0f);
        ASSERT_NEAR(r.image(0)->pixel(x, y, 0), want, 1e-4f) << x << "," << y;
        if (channels == 1) {
          ASSERT_NEAR(r.image(1)->pixel(x, y, 0), s0, 1e-6f);
        }
        if (channels == 4) {
          ASSERT_EQ(r.image(0)->pixel(x, y, 3), sample(x, y, 3));
          ASSERT_EQ(r.image(1)->pixel(x, y, 3), sample(x, y, 3));
        }
      }
    }
  }
}

// One qualifier of the mask builder in an HSV (option 0) or HSL (option 1)
// space, channel 0 hue, 1 saturation, 2 lightness.
struct RowQualifier {
  long long spaceOption;
  long long channel;
  double softLow;
  double min;
  double max;
  double softHigh;
  long long mode;
};

// The mask builder's per-pixel rule for qualifiers on hue, saturation or
// lightness: the converter's normalised coordinates, the membership with its
// soft zones (around the circle for hue, faded near grey), combined in order.
float maskBuilderReference(const std::vector<RowQualifier>& qualifiers, bool invert, const ColorTriple& c) {
  const auto fall = [](float d, float w) {
    if (w > 0.0f) {
      const float t = unitOrZero(d / w);
      return 1.0f - t * t * (3.0f - 2.0f * t);
    }
    return d > 0.0f ? 0.0f : 1.0f;
  };
  float acc = 0.0f;
  bool first = true;
  for (const RowQualifier& q : qualifiers) {
    const std::uint32_t space = q.spaceOption == 0 ? 1 : 2;
    const ColorSpaceInfo& info = colorSpaceInfo(space);
    float k[3] = {0.0f, 0.0f, 0.0f};
    ColorSpaceConverter(space, ColorSpaceSettings{}).fromLinearRgb(c.data(), k);
    const ColorTriple u = normalizeCoords(info, k);
    const float min = static_cast<float>(q.min);
    const float max = static_cast<float>(q.max);
    const float low = std::max(min - static_cast<float>(q.softLow), 0.0f);
    const float high = std::max(static_cast<float>(q.softHigh) - max, 0.0f);
    float v = u[static_cast<std::size_t>(q.channel == 0 ? info.hueChannel
                                                         : (q.channel == 1 ? info.chromaChannel : info.lightnessChannel))];
    float m = 1.0f;
    if (q.channel == 0) {
      v -= std::floor(v);
      const bool inside = min <= max ? (min <= v && v <= max) : (v >= min || v <= max);
      const float below = min - v;
      const float above = v - max;
      m = inside ? 1.0f : std::max(fall(below - std::floor(below), low), fall(above - std::floor(above), high));
      m *= unitOrZero(u[static_cast<std::size_t>(info.chromaChannel)] / 0.02f);
    } else if (min <= max) {
      m = v < min && min > 0.0f ? fall(min - v, low) : (v > max && max < 1.0f ? fall(v - max, high) : 1.0f);
    } else {
      m = v >= min || v <= max ? 1.0f : std::max(fall(min - v, low), fall(v - max, high));
    }
    const float prev = first ? (q.mode == 0 ? 0.0f : 1.0f) : acc;
    first = false;
    acc = q.mode == 1 ? std::min(prev, 1.0f - m) : (q.mode == 2 ? std::min(prev, m) : std::max(prev, m));
  }
  return invert ? 1.0f - acc : acc;
}

// Both outputs of `r` against expected(x, y, first, second), which fills a
// pixel's samples of output 0 and of output 1, bit for bit (two NaNs count as
// equal).
void expectBothOutputs(const testing::NodeRun& r, int width, int height, int channels,
                       const std::function<void(int, int, float*, float*)>& expected) {
  ASSERT_NE(r.image(0), nullptr);
  ASSERT_NE(r.image(1), nullptr);
  std::vector<float> got;
  std::vector<float> want;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float first[4] = {};
      float second[4] = {};
      expected(x, y, first, second);
      for (int c = 0; c < channels; ++c) {
        got.push_back(r.image(0)->pixel(x, y, c));
        got.push_back(r.image(1)->pixel(x, y, c));
        want.push_back(first[c]);
        want.push_back(second[c]);
      }
    }
  }
  const std::size_t at = testing::firstDifferentSample(got, want);
  ASSERT_EQ(at, want.size()) << "sample " << at << " (output " << at % 2 << ") of pixel "
                             << at / static_cast<std::size_t>(2 * channels) << ": " << got[at] << " instead of "
                             << want[at];
}

struct MaskRowCase {
  const char* name;
  std::vector<RowQualifier> qualifiers;
  bool invert;
};

const std::vector<MaskRowCase> kMaskRowCases = {
    {"defaults", {{0, 0, 0.0, 0.0, 1.0, 1.0, 0}}, false},
    {"wrapped hue band, saturation cut, value intersect, inverted",
     {{0, 0, 0.75, 0.9, 0.1, 0.3, 0}, {0, 1, 0.2, 0.3, 0.8, 0.95, 1}, {0, 2, 0.05, 0.1, 0.7, 0.9, 2}}, true},
    {"HSL lightness subtracting from an HSV hue band",
     {{0, 0, 0.1, 0.2, 0.6, 0.7, 2}, {1, 2, 0.3, 0.4, 0.6, 0.6, 1}, {1, 0, 0.5, 0.5, 0.5, 0.5, 0}}, false},
    {"excluded saturation band with soft zones, value band with hard edges",
     {{0, 1, 0.9, 0.7, 0.3, 0.5, 0}, {0, 2, 0.2, 0.2, 0.8, 0.8, 2}, {1, 1, 0.6, 0.6, 0.4, 0.4, 1}}, false},
    {"value from 0 (below it inside) with a soft top, inverted", {{0, 2, 0.0, 0.0, 0.5, 0.7, 0}}, true},
};

// The mask builder's parameters for `qualifiers` (the rest off) and invert.
Params maskBuilderParams(const std::vector<RowQualifier>& qualifiers, bool invert) {
  Params params;
  for (int n = 1; n <= 4; ++n) {
    const std::string q = "q" + std::to_string(n);
    const bool active = static_cast<std::size_t>(n) <= qualifiers.size();
    params.emplace_back(q + "Active", active);
    if (!active) continue;
    const RowQualifier& r = qualifiers[static_cast<std::size_t>(n - 1)];
    params.emplace_back(q + "Space", r.spaceOption);
    params.emplace_back(q + "Channel", r.channel);
    params.emplace_back(q + "SoftLow", r.softLow);
    params.emplace_back(q + "Min", r.min);
    params.emplace_back(q + "Max", r.max);
    params.emplace_back(q + "SoftHigh", r.softHigh);
    params.emplace_back(q + "Mode", r.mode);
  }
  params.emplace_back("invert", invert);
  return params;
}

// The mask builder's coordinates, HSV ones eight pixels at a time, and its
// qualifiers a row at a time give every pixel's per-pixel mask and view bit
// for bit, whatever the row's width and the pixel's channel count; alpha is
// handed on bit for bit.
TEST_F(QualifierMasks, MaskBuilderRowsMatchThePerPixelRule) {
  for (const MaskRowCase& rowCase : kMaskRowCases) {
    const Params params = maskBuilderParams(rowCase.qualifiers, rowCase.invert);
    testing::forEachEdgeImage(std::string(rowCase.name), [&](int width, int height, int channels) {
      const core::Value input = image(width, height, channels, testing::edgeSample);
      const core::ImageBuffer& src = *input.getIf<core::ImageBuffer>();
      const testing::NodeRun r = run(kMaskBuilder, {input}, params);
      expectBothOutputs(r, width, height, channels, [&](int x, int y, float* mask, float* view) {
        const float s0 = src.pixel(x, y, 0);
        const float s1 = channels >= 2 ? src.pixel(x, y, 1) : s0;
        const ColorTriple in = {s0, s1, channels >= 3 ? src.pixel(x, y, 2) : s0};
        const float m = maskBuilderReference(rowCase.qualifiers, rowCase.invert, in);
        const float luma = 0.2126f * in[0] + 0.7152f * in[1] + 0.0722f * in[2];
        for (int c = 0; c < channels; ++c) {
          mask[c] = c < 3 ? m : src.pixel(x, y, c);
          view[c] = c < 3 ? luma + m * (in[static_cast<std::size_t>(c)] - luma) : src.pixel(x, y, c);
        }
      });
    });
  }
}

// ---- Curve mask ---------------------------------------------------------------------------

double hspBrightness(double r, double g, double b) { return std::sqrt(0.299 * r * r + 0.587 * g * g + 0.114 * b * b); }

struct CurveCase {
  const char* name;
  Params params;
  Pixel colour;
  float mask;
};

const std::vector<CurveCase> kCurveCases = {
    {"defaults: HSP brightness of the linear values", {}, {0.2f, 0.5f, 0.8f, 1.0f},
     static_cast<float>(hspBrightness(0.2, 0.5, 0.8))},
    {"defaults: brightness above 1 clamps", {}, {2.0f, 2.0f, 2.0f, 1.0f}, 1.0f},
    {"inverted after the clamp", {{"invert", true}}, {2.0f, 2.0f, 2.0f, 1.0f}, 0.0f},
    {"inverted brightness", {{"invert", true}}, {0.2f, 0.5f, 0.8f, 1.0f},
     static_cast<float>(1.0 - hspBrightness(0.2, 0.5, 0.8))},
    // Ends 0.2 and 0.9: both become 0.9; the middle keeps the curve.
    {"hue seam: red reads the closed end", {{"colorSpace", 0LL}, {"channel", 0LL}, {"curve", line(0.2f, 0.9f)}},
     {1.0f, 0.0f, 0.0f, 1.0f}, 0.9f},
    {"hue seam: grey has hue 0", {{"colorSpace", 0LL}, {"channel", 0LL}, {"curve", line(0.2f, 0.9f)}},
     {0.4f, 0.4f, 0.4f, 1.0f}, 0.9f},
    {"hue seam: cyan keeps the curve", {{"colorSpace", 0LL}, {"channel", 0LL}, {"curve", line(0.2f, 0.9f)}},
     {0.0f, 1.0f, 1.0f, 1.0f}, 0.55f},
    {"hue seam: yellow (60 degrees) keeps the curve",
     {{"colorSpace", 2LL}, {"channel", 0LL}, {"curve", line(0.2f, 0.9f)}},
     {1.0f, 1.0f, 0.0f, 1.0f},
     0.2f + 0.7f / 6.0f},
    {"saturation ends stay", {{"colorSpace", 0LL}, {"channel", 1LL}, {"curve", line(0.2f, 0.9f)}},
     {0.4f, 0.4f, 0.4f, 1.0f}, 0.2f},
    {"space outside the options is HSV", {{"colorSpace", 17LL}}, {0.2f, 0.5f, 0.8f, 1.0f}, 0.8f},
    {"channel 4 reads coordinate 1 directly", {{"colorSpace", 0LL}, {"channel", 4LL}}, {1.0f, 0.5f, 0.5f, 1.0f},
     0.5f},
    {"channel 3 reads the raw hue without the seam",
     {{"colorSpace", 0LL}, {"channel", 3LL}, {"curve", line(0.2f, 0.9f)}},
     {1.0f, 0.0f, 0.0f, 1.0f},
     0.2f},
    // A stored channel past the coordinates reads the last one, never past it.
    {"channel 9 reads coordinate 2", {{"colorSpace", 0LL}, {"channel", 9LL}}, {0.2f, 0.5f, 0.8f, 1.0f}, 0.8f},
    {"negative channel reads brightness", {{"colorSpace", 0LL}, {"channel", -4LL}}, {0.2f, 0.5f, 0.8f, 1.0f}, 0.8f},
};

TEST_F(QualifierMasks, CurveMaskMatchesTheTable) {
  for (const CurveCase& c : kCurveCases) {
    SCOPED_TRACE(c.name);
    const Pixel mask = single(kCurveMask, c.params, c.colour);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(mask[k], c.mask, 2e-4f) << "channel " << k;
    EXPECT_EQ(mask[3], c.colour[3]);
  }
}

TEST_F(QualifierMasks, CurveMaskKeepsTheChannelCount) {
  for (int channels : {1, 2, 3, 4}) {
    SCOPED_TRACE(channels);
    const core::Value input = image(300, 260, channels, [](int x, int y, int c) {
      return testing::hashedUnit(x, y, c, 9);
    });
    const testing::NodeRun r = run(kCurveMask, {input}, {});
    ASSERT_EQ(r.image()->desc.channels, channels);
    const core::ImageBuffer& src = *input.getIf<core::ImageBuffer>();
    for (int y : {0, 259}) {
      for (int x : {0, 256, 299}) {
        const double s0 = src.pixel(x, y, 0);
        const double s1 = channels >= 2 ? src.pixel(x, y, 1) : s0;
        const double s2 = channels >= 3 ? src.pixel(x, y, 2) : s0;
        const float want = static_cast<float>(std::min(1.0, hspBrightness(s0, s1, s2)));
        for (int c = 0; c < std::min(channels, 3); ++c) ASSERT_NEAR(r.image()->pixel(x, y, c), want, 2e-4f);
        if (channels == 4) {
          ASSERT_EQ(r.image()->pixel(x, y, 3), src.pixel(x, y, 3));
        }
      }
    }
  }
}

// The curve mask's per-pixel rule: the colour as readColor reads it, the
// converter's coordinate normalised, the table looked up, clamped, inverted.
float curveMaskReference(const ColorSpaceConverter& converter, const std::vector<float>& table, bool invert,
                         const ColorTriple& c) {
  const ColorSpaceInfo& info = colorSpaceInfo(converter.space);
  float k[3] = {0.0f, 0.0f, 0.0f};
  converter.fromLinearRgb(c.data(), k);
  float v = (k[2] - info.rangeMin[2]) / (info.rangeMax[2] - info.rangeMin[2]);
  v = v > 0.0f ? v : 0.0f;
  const float m = unitOrZero(lookupCurveTable(table.data(), table.size(), v));
  return invert ? 1.0f - m : m;
}

// The default HSP brightness, computed eight pixels at a time, gives every
// pixel's per-pixel mask bit for bit, whatever the row's width and the
// pixel's channel count, for the default curve, a falling one and one past
// the unit range, inverted; alpha is handed on bit for bit.
TEST_F(QualifierMasks, CurveMaskBrightnessRowsMatchThePerPixelRule) {
  const ColorSpaceConverter hsp(3, ColorSpaceSettings{});
  const std::vector<std::pair<core::Curve, bool>> curves = {
      {core::Curve(), false}, {line(1.0f, 0.0f), false}, {core::Curve({{0, -0.2f}, {0.5f, 1.3f}, {1, 0.4f}}), true}};
  for (std::size_t k = 0; k < curves.size(); ++k) {
    const core::Curve& curve = curves[k].first;
    const bool invert = curves[k].second;
    const std::vector<float> table = sampleCurveTable(curve);
    testing::forEachEdgeImage("curve " + std::to_string(k), [&](int width, int height, int channels) {
      const core::Value input = image(width, height, channels, testing::edgeSample);
      const core::ImageBuffer& src = *input.getIf<core::ImageBuffer>();
      const testing::NodeRun r = run(kCurveMask, {input}, {{"curve", curve}, {"invert", invert}});
      ASSERT_NE(r.image(), nullptr);
      std::vector<float> got;
      std::vector<float> want;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const float s0 = src.pixel(x, y, 0);
          const ColorTriple in = {s0, channels >= 2 ? src.pixel(x, y, 1) : s0,
                                  channels >= 3 ? src.pixel(x, y, 2) : s0};
          const float m = curveMaskReference(hsp, table, invert, in);
          for (int c = 0; c < channels; ++c) {
            got.push_back(r.image()->pixel(x, y, c));
            want.push_back(c < 3 ? m : src.pixel(x, y, c));
          }
        }
      }
      const std::size_t at = testing::firstDifferentSample(got, want);
      ASSERT_EQ(at, want.size()) << "sample " << at << " of pixel " << at / static_cast<std::size_t>(channels)
                                 << ": " << got[at] << " instead of " << want[at];
    });
  }
}

// The mask seam compares the ends' own values: the larger one (in size) wins
// and the correction fades out over the outer twelfths.
TEST(MaskSeam, EndsAgreeAndTheMiddleStays) {
  std::vector<float> table = sampleCurveTable(line(0.2f, 0.9f));
  const std::vector<float> raw = table;
  coupleHueSeam(table.data(), table.size(), 0.0f);
  EXPECT_FLOAT_EQ(table[0], 0.9f);
  EXPECT_FLOAT_EQ(table[1023], 0.9f);
  for (std::size_t i = 86; i < 1023 - 86; ++i) ASSERT_EQ(table[i], raw[i]) << i;
  EXPECT_GT(table[40], raw[40]);
  EXPECT_LT(table[40], 0.9f);
}

// ---- Blend-if -----------------------------------------------------------------------------

struct BlendCase {
  const char* name;
  Params params;
  Pixel base;
  Pixel layer;
  float visibility;  // the mask value
};

const Params kRedRange = {{"encoding", 1LL}, {"thisRedBlack", 50.0}, {"thisRedSplitBlack", 100.0},
                          {"thisRedSplitWhite", 200.0}, {"thisRedWhite", 230.0}};

Params with(Params params, const Params& more) {
  params.insert(params.end(), more.begin(), more.end());
  return params;
}

const std::vector<BlendCase> kBlendCases = {
    {"defaults: the layer everywhere", {}, {0.1f, 0.2f, 0.3f, 1.0f}, {0.9f, 0.8f, 0.7f, 1.0f}, 1.0f},
    {"rising edge at 75", kRedRange, {0, 0, 0, 1}, {75.0f / 255.0f, 0, 0, 1}, 0.5f},
    {"falling edge at 215", kRedRange, {0, 0, 0, 1}, {215.0f / 255.0f, 0, 0, 1}, 0.5f},
    {"beyond white at 240", kRedRange, {0, 0, 0, 1}, {240.0f / 255.0f, 0, 0, 1}, 0.0f},
    {"inside the split", kRedRange, {0, 0, 0, 1}, {150.0f / 255.0f, 0, 0, 1}, 1.0f},
    {"under range reads the base",
     {{"encoding", 1LL}, {"underBlueBlack", 50.0}, {"underBlueSplitBlack", 100.0}},
     {0.0f, 0.0f, 75.0f / 255.0f, 1.0f},
     {1.0f, 1.0f, 1.0f, 1.0f},
     0.5f},
    {"this and under multiply",
     with(kRedRange, {{"underGreenSplitWhite", 0.0}, {"underGreenWhite", 100.0}}),
     {0.0f, 50.0f / 255.0f, 0.0f, 1.0f},
     {75.0f / 255.0f, 0.0f, 0.0f, 1.0f},
     0.25f},
    // Black 128 pushes SplitBlack up: a hard step at grey 128.
    {"black 128 hides grey 127", {{"encoding", 1LL}, {"thisGrayBlack", 128.0}}, {0, 0, 0, 1},
     {127.0f / 255.0f, 127.0f / 255.0f, 127.0f / 255.0f, 1}, 0.0f},
    {"black 128 shows grey 129", {{"encoding", 1LL}, {"thisGrayBlack", 128.0}}, {0, 0, 0, 1},
     {129.0f / 255.0f, 129.0f / 255.0f, 129.0f / 255.0f, 1}, 1.0f},
    // Linear 0.5 compares as 127.5; sRGB-encoded as about 187.5.
    {"linear 0.5 is 127.5", {{"encoding", 1LL}, {"thisRedBlack", 127.0}, {"thisRedSplitBlack", 128.0}},
     {0, 0, 0, 1}, {0.5f, 0, 0, 1}, 0.5f},
    {"encoded 0.5 is about 187.5", {{"thisRedBlack", 187.0}, {"thisRedSplitBlack", 188.0}}, {0, 0, 0, 1},
     {0.5f, 0, 0, 1}, static_cast<float>(testing::srgbEncodeReference(0.5) * 255.0 - 187.0)},
    {"encoded grey 0.5 is about 187.5", {{"thisGrayBlack", 187.0}, {"thisGraySplitBlack", 188.0}}, {0, 0, 0, 1},
     {0.5f, 0.5f, 0.5f, 1}, static_cast<float>(testing::srgbEncodeReference(0.5) * 255.0 - 187.0)},
    {"encoded values above 1 clamp to 255", {{"thisBlueWhite", 254.0}, {"thisBlueSplitWhite", 253.0}}, {0, 0, 0, 1},
     {0.0f, 0.0f, 1.5f, 1}, 0.0f},
    {"encoded values near 0 use the linear segment",
     {{"thisGreenBlack", 0.0}, {"thisGreenSplitBlack", static_cast<double>(12.92f * 0.002f * 255.0f * 2.0f)}},
     {0, 0, 0, 1},
     {0.0f, 0.002f, 0.0f, 1},
     0.5f},
    {"an encoding outside the options is sRGB", {{"encoding", 5LL}, {"thisRedBlack", 187.0},
     {"thisRedSplitBlack", 188.0}}, {0, 0, 0, 1}, {0.5f, 0, 0, 1},
     static_cast<float>(testing::srgbEncodeReference(0.5) * 255.0 - 187.0)},
};

TEST_F(QualifierMasks, BlendIfMatchesTheTable) {
  for (const BlendCase& c : kBlendCases) {
    SCOPED_TRACE(c.name);
    const testing::NodeRun r = run(kBlendIf, {pixelImage(c.base), pixelImage(c.layer)}, c.params);
    const Pixel image = at(r, 0);
    const Pixel mask = at(r, 1);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(mask[k], c.visibility, 2e-4f) << "channel " << k;
      EXPECT_NEAR(image[k], c.base[k] + c.visibility * (c.layer[k] - c.base[k]), 2e-4f) << "channel " << k;
    }
    EXPECT_EQ(image[3], c.base[3]);
    EXPECT_EQ(mask[3], c.base[3]);
  }
}

// Layer alpha and opacity scale the coverage only; the mask keeps V.
TEST_F(QualifierMasks, BlendIfCoverage) {
  const Pixel base = {0.2f, 0.4f, 0.6f, 0.5f};
  const Pixel layer = {1.0f, 0.0f, 0.5f, 0.25f};
  struct Row {
    Params params;
    float coverage;
  };
  for (const Row& row : std::vector<Row>{{{}, 0.25f},
                                         {{{"useLayerAlpha", false}}, 1.0f},
                                         {{{"opacity", 0.5}}, 0.125f},
                                         {{{"opacity", 2.0}, {"useLayerAlpha", false}}, 2.0f}}) {
    const testing::NodeRun r = run(kBlendIf, {pixelImage(base), pixelImage(layer)}, row.params);
    const Pixel image = at(r, 0);
    const Pixel mask = at(r, 1);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(image[k], base[k] + row.coverage * (layer[k] - base[k]), 1e-6f);
      EXPECT_EQ(mask[k], 1.0f);
    }
    EXPECT_EQ(image[3], 0.5f);
  }
}

// A smaller layer sits at the top left; past its edge it is black with alpha
// 0, which hides it under useLayerAlpha and blends black in without it.
TEST_F(QualifierMasks, BlendIfSmallerLayer) {
  const core::Value base = image(300, 260, 3, [](int, int, int c) { return 0.2f + 0.1f * c; });
  const core::Value layer = image(270, 10, 4, [](int, int, int c) { return c == 3 ? 1.0f : 0.9f; });
  for (bool useAlpha : {true, false}) {
    SCOPED_TRACE(useAlpha);
    const testing::NodeRun r = run(kBlendIf, {base, layer}, {{"useLayerAlpha", useAlpha}, {"opacity", 0.5}});
    ASSERT_EQ(r.image(0)->desc.width, 300);
    ASSERT_EQ(r.image(0)->desc.channels, 3);
    for (int c = 0; c < 3; ++c) {
      const float b = 0.2f + 0.1f * c;
      EXPECT_NEAR(r.image(0)->pixel(269, 9, c), b + 0.5f * (0.9f - b), 1e-6f);
      const float outside = useAlpha ? b : b * 0.5f;
      EXPECT_NEAR(r.image(0)->pixel(270, 9, c), outside, 1e-6f);
      EXPECT_NEAR(r.image(0)->pixel(0, 10, c), outside, 1e-6f);
      EXPECT_NEAR(r.image(0)->pixel(299, 259, c), outside, 1e-6f);
    }
  }
}

TEST_F(QualifierMasks, BlendIfOneChannelImages) {
  const testing::NodeRun r =
      run(kBlendIf, {pixelImage({0.2f, 0, 0, 0}, 1), pixelImage({0.6f, 0, 0, 0}, 2)}, {{"opacity", 0.5}});
  ASSERT_EQ(r.image(0)->desc.channels, 1);
  EXPECT_NEAR(r.image(0)->pixel(0, 0, 0), 0.4f, 1e-6f);
  EXPECT_EQ(r.image(1)->pixel(0, 0, 0), 1.0f);
}

// Blend-if's per-pixel rule: each active range's visibility of the scaled
// component (or their grey), multiplied in channel order, this before under;
// the coverage, the blend and the mask. `layer` is null past the layer's
// edge, where it is black with alpha 0.
struct BlendIfPixel {
  const BlendIfParams& params;
  float opacity;
  bool useLayerAlpha;

  float scaled(float v) const {
    return unitOrZero(params.linear ? v : encodeSrgbMirrored(v)) * 255.0f;
  }

  static std::size_t componentOf(int n, int c) {
    return static_cast<std::size_t>(n >= 3 ? c : (n == 2 && c == 1 ? 1 : 0));
  }

  // The scaled components of a pixel of n samples; 0 past the layer's edge.
  std::array<float, 3> scaledComponents(const float* p, int n) const {
    std::array<float, 3> comps{};
    for (int c = 0; p != nullptr && c < 3; ++c) comps[static_cast<std::size_t>(c)] = scaled(p[componentOf(n, c)]);
    return comps;
  }

  // The visibility under `range` of channel `channel` of scaled components.
  static float visible(const BlendIfRange& range, int channel, const std::array<float, 3>& comps) {
    const float v = channel == 0 ? 0.299f * comps[0] + 0.587f * comps[1] + 0.114f * comps[2]
                                 : comps[static_cast<std::size_t>(channel - 1)];
    const float x = v < 255.0f ? v : 255.0f;
    const float lo = range.splitBlack > range.black ? unitOrZero((x - range.black) / (range.splitBlack - range.black))
                                                    : (x >= range.black ? 1.0f : 0.0f);
    const float hi = range.white > range.splitWhite ? unitOrZero((range.white - x) / (range.white - range.splitWhite))
                                                    : (x <= range.white ? 1.0f : 0.0f);
    return lo < hi ? lo : hi;
  }

  // The blended pixel and the mask pixel of a base of n and a layer of l samples.
  void operator()(const float* base, int n, const float* layer, int l, float* image, float* mask) const {
    const std::array<float, 3> layerComps = scaledComponents(layer, l);
    const std::array<float, 3> baseComps = scaledComponents(base, n);
    float visibility = 1.0f;
    for (std::size_t k = 0; k < 4; ++k) {
      const int channel = static_cast<int>(k);
      if (!params.thisRanges[k].isDefault()) visibility *= visible(params.thisRanges[k], channel, layerComps);
      if (!params.underRanges[k].isDefault()) visibility *= visible(params.underRanges[k], channel, baseComps);
    }
    const float alpha = useLayerAlpha ? (layer == nullptr ? 0.0f : (l == 4 ? layer[3] : 1.0f)) : 1.0f;
    const float coverage = visibility * opacity * alpha;
    for (int c = 0; c < std::min(n, 3); ++c) {
      const float u = base[c];
      image[c] = u + coverage * ((layer != nullptr ? layer[componentOf(l, c)] : 0.0f) - u);
      mask[c] = visibility;
    }
    if (n == 4) {
      image[3] = base[3];
      mask[3] = base[3];
    }
  }
};

// The node's parameters for `params` (handles already in order).
Params blendIfParamsOf(const BlendIfParams& params, double opacity, bool useLayerAlpha) {
  Params out = {{"encoding", params.linear ? 1LL : 0LL}, {"opacity", opacity}, {"useLayerAlpha", useLayerAlpha}};
  for (int layer = 0; layer < 2; ++layer) {
    const auto& ranges = layer == 0 ? params.thisRanges : params.underRanges;
    for (int channel = 0; channel < 4; ++channel) {
      const BlendIfRange& r = ranges[static_cast<std::size_t>(channel)];
      const float handles[4] = {r.black, r.splitBlack, r.splitWhite, r.white};
      for (int h = 0; h < 4; ++h) out.emplace_back(blendIfParamKey(layer == 0, channel, h), double{handles[h]});
    }
  }
  return out;
}

struct BlendIfRowCase {
  const char* name;
  BlendIfParams params;
  double opacity;
  bool useLayerAlpha;
};

BlendIfParams rangesOf(std::vector<std::pair<int, BlendIfRange>> ranges, bool linear) {
  BlendIfParams p;
  for (const auto& [slot, range] : ranges) {
    (slot < 4 ? p.thisRanges : p.underRanges)[static_cast<std::size_t>(slot % 4)] = range;
  }
  p.linear = linear;
  return p;
}

const std::vector<BlendIfRowCase> kBlendIfRowCases = {
    {"this grey rising", rangesOf({{0, {40.0f, 90.0f, 255.0f, 255.0f}}}, false), 1.0, true},
    {"every channel of both, soft and hard edges, half opacity",
     rangesOf({{0, {10.0f, 60.0f, 200.0f, 250.0f}}, {1, {30.0f, 30.0f, 180.0f, 180.0f}},
               {2, {0.0f, 100.0f, 255.0f, 255.0f}}, {3, {0.0f, 0.0f, 120.0f, 240.0f}},
               {4, {5.0f, 50.0f, 160.0f, 255.0f}}, {5, {0.0f, 0.0f, 90.0f, 90.0f}},
               {6, {70.0f, 71.0f, 255.0f, 255.0f}}, {7, {20.0f, 200.0f, 210.0f, 220.0f}}},
              false),
     0.5, true},
    {"linear, without layer alpha, opacity past 1",
     rangesOf({{1, {60.0f, 120.0f, 180.0f, 255.0f}}, {4, {0.0f, 0.0f, 128.0f, 200.0f}}}, true), 1.7, false},
};

// Both outputs of a blend-if run on `base` and `layer` (at its top left)
// equal the per-pixel rule's, bit for bit.
void expectBlendIfRule(const testing::NodeRun& r, const BlendIfPixel& rule, const core::ImageBuffer& base,
                       const core::ImageBuffer& layer) {
  const int n = base.desc.channels;
  const int l = layer.desc.channels;
  expectBothOutputs(r, base.desc.width, base.desc.height, n, [&](int x, int y, float* blended, float* mask) {
    float b[4] = {};
    float o[4] = {};
    for (int c = 0; c < n; ++c) b[c] = base.pixel(x, y, c);
    const bool inside = x < layer.desc.width && y < layer.desc.height;
    for (int c = 0; inside && c < l; ++c) o[c] = layer.pixel(x, y, c);
    rule(b, n, inside ? o : nullptr, l, blended, mask);
  });
}

// Blend-if's rows, the scaling, ranges and four-channel blend eight or four
// lanes at a time, give every pixel's per-pixel image and mask bit for bit,
// for bases of one to four channels and layers of two (read as grey and
// green) and four, the layer as large as the base or smaller (black with
// alpha 0 past its edge); alpha is handed on bit for bit.
TEST_F(QualifierMasks, BlendIfRowsMatchThePerPixelRule) {
  for (const BlendIfRowCase& rowCase : kBlendIfRowCases) {
    const BlendIfPixel rule{rowCase.params, static_cast<float>(rowCase.opacity), rowCase.useLayerAlpha};
    const Params params = blendIfParamsOf(rowCase.params, rowCase.opacity, rowCase.useLayerAlpha);
    testing::forEachEdgeImage(rowCase.name, [&](int width, int height, int n) {
      const core::Value base = image(width, height, n, testing::edgeSample);
      const core::ImageBuffer& baseImage = *base.getIf<core::ImageBuffer>();
      for (int l : {2, 4}) {
        for (int shrink : {0, 3}) {
          SCOPED_TRACE("layer of " + std::to_string(l) + " channels, " + std::to_string(shrink) + " smaller");
          const int layerWidth = std::max(1, width - shrink);
          const int layerHeight = std::max(1, height - shrink / 2);
          const core::Value layer = image(layerWidth, layerHeight, l,
                                          [](int x, int y, int c) { return testing::edgeSample(x + 5, y + 2, c); });
          const core::ImageBuffer& layerImage = *layer.getIf<core::ImageBuffer>();
          expectBlendIfRule(run(kBlendIf, {base, layer}, params), rule, baseImage, layerImage);
        }
      }
    });
  }
}

// Linear samples whose encoded value lies on and around each handle of the
// ranges (eight floats either side of the handle's decoded value, where a
// range's parts turn), around the sRGB curve's step from its line to its
// power near 0.0031308 (where the encoded value falls by a hair once), and
// NaN, infinities, −0, negatives and the ends of [0, 1].
std::vector<float> blendIfHandleSamples(const BlendIfParams& params) {
  std::vector<float> samples = {kNaN, kInf, -kInf, -0.0f, 0.0f, -0.25f, 1.0f, 2.0f, 1e-45f};
  const auto around = [&](float v, int steps) {
    for (int k = 0; k < steps; ++k) v = std::nextafter(v, -kInf);
    for (int k = 0; k <= 2 * steps; ++k, v = std::nextafter(v, kInf)) samples.push_back(v);
  };
  for (const auto* ranges : {&params.thisRanges, &params.underRanges}) {
    for (const BlendIfRange& r : *ranges) {
      if (r.isDefault()) continue;
      for (float handle : {r.black, r.splitBlack, r.splitWhite, r.white}) {
        around(static_cast<float>(testing::srgbDecodeReference(handle / 255.0)), 8);
      }
    }
  }
  around(std::bit_cast<float>(0x3b4d2e1du), 48);  // the one step down of the encoded value
  around(0.00313f, 2);
  around(0.003132f, 2);
  return samples;
}

const std::vector<BlendIfRowCase> kBlendIfHandleCases = {
    {"grey soft on both sides, red hard at the curve's step",
     rangesOf({{0, {40.0f, 90.0f, 200.0f, 230.0f}}, {5, {10.31472f, 10.31472f, 255.0f, 255.0f}}}, false), 1.0, true},
    {"soft and hard edges of every kind on both images",
     rangesOf({{2, {0.5f, 3.0f, 250.0f, 254.9f}}, {4, {100.0f, 100.0f, 150.0f, 150.0f}},
               {3, {0.0f, 0.0f, 10.3f, 10.32f}}, {7, {1.0f, 1.0f, 1.0f, 1.0f}}, {6, {254.0f, 255.0f, 255.0f, 255.0f}},
               {1, {10.31f, 10.32f, 255.0f, 255.0f}}},
              false),
     0.5, false},
    {"nothing passes", rangesOf({{0, {255.0f, 255.0f, 255.0f, 255.0f}}, {4, {0.0f, 0.0f, 0.0f, 0.0f}}}, false), 1.0,
     true},
};

// Where a pixel's components settle a range on their own, blend-if skips
// their exact encoding: pixels of samples on and around every handle, mixed
// and as greys, give the per-pixel image and mask bit for bit, for bases of
// one to four channels and layers of two and four, as large as the base and
// smaller, in rows off the group of eight.
TEST_F(QualifierMasks, BlendIfPixelsAroundTheHandlesMatchThePerPixelRule) {
  for (const BlendIfRowCase& rowCase : kBlendIfHandleCases) {
    SCOPED_TRACE(rowCase.name);
    const BlendIfPixel rule{rowCase.params, static_cast<float>(rowCase.opacity), rowCase.useLayerAlpha};
    const Params params = blendIfParamsOf(rowCase.params, rowCase.opacity, rowCase.useLayerAlpha);
    const std::vector<float> samples = blendIfHandleSamples(rowCase.params);
    const int width = 37;
    const int height = static_cast<int>(samples.size() / 12 + 2);
    // Every third pixel a grey of one sample, the others three samples mixed.
    const auto sample = [&](int seed) {
      return [&, seed](int x, int y, int c) {
        const int p = y * width + x + seed;
        if (c == 3) return 0.75f;
        const std::size_t at = p % 3 == 0 ? static_cast<std::size_t>(p / 3)
                                          : static_cast<std::size_t>(testing::hashedUnit(x, y, c, seed) * 10007.0f);
        return samples[at % samples.size()];
      };
    };
    for (int n = 1; n <= 4; ++n) {
      const core::Value base = image(width, height, n, sample(1));
      const core::ImageBuffer& baseImage = *base.getIf<core::ImageBuffer>();
      for (int l : {2, 4}) {
        for (int shrink : {0, 3}) {
          SCOPED_TRACE("base of " + std::to_string(n) + ", layer of " + std::to_string(l) + " channels, " +
                       std::to_string(shrink) + " smaller");
          const int layerWidth = width - shrink;
          const core::Value layer = image(layerWidth, height, l, sample(0));
          const core::ImageBuffer& layerImage = *layer.getIf<core::ImageBuffer>();
          expectBlendIfRule(run(kBlendIf, {base, layer}, params), rule, baseImage, layerImage);
        }
      }
    }
  }
}

// ---- Non-finite samples -------------------------------------------------------------------

struct Setting {
  const char* typeId;
  Params params;
};

const std::vector<Setting> kSettings = {
    {kMaskBuilder, {}},
    {kMaskBuilder,
     {{"q1Min", 0.9}, {"q1Max", 0.1}, {"q1SoftLow", 0.5}, {"q2Active", true}, {"q2Space", 5LL},
      {"q2Channel", 2LL}, {"q2Min", 0.3}, {"q2SoftLow", 0.1}, {"q3Active", true}, {"q3Channel", 4LL},
      {"q3Mode", 1LL}, {"q3Max", 0.5}, {"q4Active", true}, {"q4Space", 5LL}, {"q4Min", 0.7}, {"q4Max", 0.2}}},
    {kCurveMask, {}},
    {kCurveMask, {{"colorSpace", 0LL}, {"channel", 0LL}, {"curve", line(0.3f, 0.8f)}}},
    {kCurveMask, {{"colorSpace", 4LL}, {"channel", 0LL}, {"curve", line(0.3f, 0.8f)}, {"invert", true}}},
    {kCurveMask, {{"colorSpace", 5LL}, {"channel", 1LL}}},
    {kBlendIf, kRedRange},
    {kBlendIf, {{"thisGrayBlack", 20.0}, {"underGraySplitWhite", 100.0}, {"underBlueWhite", 200.0}}},
};

TEST_F(QualifierMasks, NonFiniteSamplesGiveMasksInsideTheUnitRange) {
  const std::vector<float> specials = {kNaN, kInf, -kInf, 0.5f, 2.0f, -1.0f};
  const auto sample = [&](int x, int, int c) {
    return specials[static_cast<std::size_t>(x / (c == 0 ? 1 : c == 1 ? 6 : 36)) % specials.size()];
  };
  const core::Value input = image(216, 1, 4, sample);
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(std::string(s.typeId));
    const bool twoInputs = std::string(s.typeId) == kBlendIf;
    const testing::NodeRun r = run(s.typeId, twoInputs ? std::vector<core::Value>{input, input}
                                                       : std::vector<core::Value>{input},
                                   s.params);
    const int maskPort = std::string(s.typeId) == kBlendIf ? 1 : 0;
    const core::ImageBuffer* mask = r.image(maskPort);
    ASSERT_NE(mask, nullptr);
    for (int x = 0; x < 216; ++x) {
      const float m = mask->pixel(x, 0, 0);
      ASSERT_TRUE(m >= 0.0f && m <= 1.0f) << "x " << x << ": " << m;
    }
  }
}

// ---- GPU word blocks ----------------------------------------------------------------------

float bits(std::int32_t v) { return std::bit_cast<float>(v); }

TEST(QualifierMaskGpuWords, BlendIfLayout) {
  BlendIfParams p;
  p.thisRanges[1] = {10.0f, 20.0f, 30.0f, 40.0f};
  p.underRanges[3] = {1.0f, 2.0f, 3.0f, 4.0f};
  p.linear = true;
  p.active = true;
  const std::vector<float> words = blendIfGpuWords(p, 0.75f, true, 1, 4);
  ASSERT_EQ(words.size(), 48u);
  const std::vector<std::pair<std::size_t, float>> expected = {
      {0, 0.0f},      {1, 0.0f},      {2, 255.0f},    {3, 255.0f},    {4, 10.0f},   {5, 20.0f},
      {6, 30.0f},     {7, 40.0f},     {15, 255.0f},   {16, 0.0f},     {28, 1.0f},   {29, 2.0f},
      {30, 3.0f},     {31, 4.0f},     {32, bits(0)},  {33, bits(1)},  {34, bits(0)}, {35, bits(0)},
      {36, bits(0)},  {37, bits(0)},  {38, bits(0)},  {39, bits(1)},  {40, bits(1)}, {41, bits(1)},
      {42, 0.75f},    {43, bits(1)},  {44, bits(1)},  {45, bits(4)},  {46, 0.0f},   {47, 0.0f},
  };
  for (const auto& [index, value] : expected) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(words[index]), std::bit_cast<std::uint32_t>(value)) << "word " << index;
  }
}

TEST(QualifierMaskGpuWords, CurveMaskLayout) {
  const ColorSpaceConverter converter(7, ColorSpaceSettings{});
  const std::vector<float> words = curveMaskGpuWords(converter, 2, true, true);
  ASSERT_EQ(words.size(), 42u);
  std::vector<std::pair<std::size_t, float>> expected = {
      {0, bits(7)}, {1, bits(0)}, {2, 0.0f},      {3, 0.0f},   {30, bits(2)}, {31, bits(1)}, {32, bits(1)},
      {33, bits(1024)}, {34, 0.0f}, {35, 0.0f}, {36, 0.0f}, {37, 0.0f}, {38, 1.0f}, {39, 0.4f}, {40, 360.0f},
      {41, 0.0f}};
  for (std::size_t i = 0; i < 9; ++i) {
    expected.emplace_back(4 + i, converter.forwardF[i]);
    expected.emplace_back(13 + i, converter.inverseF[i]);
  }
  for (std::size_t i = 22; i < 30; ++i) expected.emplace_back(i, 0.0f);  // no CAM16 in OKLCh
  for (const auto& [index, value] : expected) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(words[index]), std::bit_cast<std::uint32_t>(value)) << "word " << index;
  }
}

}  // namespace
}  // namespace velto::nodes::detail
