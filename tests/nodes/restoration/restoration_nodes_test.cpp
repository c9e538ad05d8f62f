// The restoration and frequency-domain nodes against references computed
// here: tone mapping, exposure fusion, the Fourier, homomorphic and
// deconvolution filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nodes/restoration/deconvolution.h"
#include "nodes/restoration/frequency_gains.h"
#include "nodes/restoration/fusion_weights.h"
#include "nodes/restoration/pyramid.h"
#include "nodes/restoration/tonemap_curves.h"
#include "runtime/node_register_functions.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
using Sample = std::function<float(int, int, int)>;

constexpr int kWidth = 300;  // covers edge tiles in both directions
constexpr int kHeight = 260;

// A deterministic pattern in [lo, lo + span).
Sample pattern(float lo = 0.0f, float span = 1.0f, std::uint32_t seed = 0) {
  // The parameters are captured by value because the function object outlives this call.
  // Multiplication binds tighter than ^, so three products are combined. Seed and channel are
  // added before hashing: channel 0 of seed 2 has the same hash as channel 1 of seed 1.
  return [=](int x, int y, int c) {
    std::uint32_t h = static_cast<std::uint32_t>(x) * 0x85EBCA6Bu ^ static_cast<std::uint32_t>(y) * 0xC2B2AE35u ^
                      static_cast<std::uint32_t>(c + 7 + static_cast<int>(seed)) * 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return lo + span * static_cast<float>(h % 10007u) / 10007.0f;
  };
}

Sample constant(float v) {
  return [v](int, int, int) { return v; };
}

float clampUnit(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Registers the five nodes under test and wraps the steps the tests share: build an input image,
// run a node by its type id, fetch its image. Each test gets its own environment.
class RestorationNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs against a node
    // that isn't registered.
    ASSERT_TRUE(registerTonemapNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerExposureFusionNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerFourierNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerHomomorphNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerDeconvolveNode(env.nodes, env.builtin));
  }

  core::Value image(int width, int height, int channels, const Sample& sample) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels, sample));
  }

  // Runs a node that is expected to succeed and reports its error text otherwise. EXPECT is used
  // because ASSERT returns without a value and can't stand in a function that returns one. Tests
  // that expect an error call testing::runNode directly.
  testing::NodeRun run(std::string_view typeId, std::vector<core::Value> inputs, const Params& params = {},
                       float scale = 1.0f) {
    testing::NodeRun r = testing::runNode(env, typeId, std::move(inputs), params, scale);
    EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    return r;
  }

  // Runs the node and returns its image, failing the test when there is none.
  const core::ImageBuffer& output(testing::NodeRun& r) {
    // Static, so the returned reference stays valid after the call. A missing image then fails the
    // test without a null dereference. The parameter is a non-const reference, which refuses a
    // temporary run, so callers must keep the run in a named variable.
    static const core::ImageBuffer empty;
    const core::ImageBuffer* out = r.image();
    EXPECT_NE(out, nullptr);
    return out != nullptr ? *out : empty;
  }

  testing::NodeTestEnv env;
};

// Largest |a - b| over all samples of two images of one shape.
double maxDifference(const core::ImageBuffer& a, const core::ImageBuffer& b) {
  EXPECT_EQ(a.desc.width, b.desc.width);
  EXPECT_EQ(a.desc.height, b.desc.height);
  EXPECT_EQ(a.desc.channels, b.desc.channels);
  double worst = 0;
  for (int y = 0; y < a.desc.height; ++y) {
    for (int x = 0; x < a.desc.width; ++x) {
      for (int c = 0; c < a.desc.channels; ++c) {
        // Widening the first operand makes the subtraction run in double, so no rounding to float
        // hides a small difference.
        const double d = std::abs(static_cast<double>(a.pixel(x, y, c)) - b.pixel(x, y, c));
        if (!(d <= worst)) worst = d;
      }
    }
  }
  return worst;
}

// Averages one channel in double. The frequency tests use it because the mean of a plane is its
// zero-frequency component divided by the pixel count. The image must have pixels.
double channelMean(const core::ImageBuffer& im, int c) {
  double sum = 0;
  for (int y = 0; y < im.desc.height; ++y) {
    for (int x = 0; x < im.desc.width; ++x) sum += im.pixel(x, y, c);
  }
  return sum / (static_cast<double>(im.desc.width) * im.desc.height);
}

// ---- Tone mapping -----------------------------------------------------------

TEST_F(RestorationNodes, ToneMappingCurves) {
  EXPECT_FLOAT_EQ(reinhardCurve(1.0f), 0.5f);
  // The second argument is the square of the white point: with white 3, the value is 3 * (1 + 3 /
  // 9) / (1 + 3) = 1.
  EXPECT_FLOAT_EQ(reinhardWhiteCurve(3.0f, 9.0), 1.0f);  // the white point maps to 1
  // Luminance equals its blurred base here, so no local detail remains and the global curve must
  // come out: 0.5 / 1.5 = 1/3.
  EXPECT_FLOAT_EQ(localToneCurve(0.5f, 0.5f, 1.0f), reinhardCurve(0.5f));
  EXPECT_EQ(localToneCurve(0.0f, 2.0f, 1.0f), 0.0f);  // never below 0
  struct Row {
    int width, height;
    double sigma;
    int radius;
  };
  // Sigma does not grow in plain proportion to the size. 300 pixels give 6, and the same ratio
  // would give 0.8 for 40 pixels and 100 for 5000, where the rows expect 2 and 64. The radius is
  // three sigmas, rounded up.
  for (const Row& row : {Row{40, 30, 2.0, 6}, Row{5000, 3000, 64.0, 192}, Row{300, 260, 6.0, 18}}) {
    EXPECT_DOUBLE_EQ(localToneSigma(row.width, row.height), row.sigma) << row.width;
    EXPECT_EQ(static_cast<int>(std::ceil(3 * localToneSigma(row.width, row.height))), row.radius) << row.width;
  }
}

// Each row pairs an input with a formula for its expected output, computed from the input image
// itself. The formulas show the common scheme: the curve acts on luminance, then the colour
// channels are scaled by new over old luminance and limited to 0 to 1.
TEST_F(RestorationNodes, ToneMappingModes) {
  struct Row {
    const char* name;
    Params params;
    Sample sample;
    int channels;
    // Expected sample c of pixel (x, y) for input `in`.
    std::function<double(const core::ImageBuffer& in, int x, int y, int c)> expected;
  };
  // Weights the first three channels after applying the exposure factor f. A missing channel
  // counts as 0, and the limit of 3 keeps alpha out. The arithmetic is float throughout.
  const auto lum = [](const core::ImageBuffer& in, int x, int y, float f = 1.0f) {
    const int n = std::min(in.desc.channels, 3);
    const float c0 = in.pixel(x, y, 0) * f;
    const float c1 = n > 1 ? in.pixel(x, y, 1) * f : 0.0f;
    const float c2 = n > 2 ? in.pixel(x, y, 2) * f : 0.0f;
    return 0.2126f * c0 + 0.7152f * c1 + 0.0722f * c2;
  };
  // In the negative row, luminance is 0.2126 * -0.5 + 0.7874 * 0.1, about -0.028, so even the two
  // positive channels must become 0. In the local row a blurred constant equals itself, leaving 3
  // / (1 + 3) = 0.75.
  const Row rows[] = {
      {"GreyOneMapsToHalf", {}, constant(1.0f), 3, [](const core::ImageBuffer&, int, int, int) { return 0.5; }},
      {"OneChannel", {}, pattern(0.0f, 4.0f), 1,
       [](const core::ImageBuffer& in, int x, int y, int) {
         // Red alone contributes luminance 0.2126 v, so scaling v by 1 / (1 + luminance) gives
         // this quotient. It passes 1 for bright input, such as 4 / 1.85, hence the limit.
         const double v = in.pixel(x, y, 0);
         return std::min(v / (1 + 0.2126 * v), 1.0);
       }},
      {"ExposureDoublesAlphaUntouched", {{"exposure", 1.0}}, pattern(0.0f, 2.5f), 4,
       [lum](const core::ImageBuffer& in, int x, int y, int c) {
         if (c == 3) return static_cast<double>(in.pixel(x, y, 3));
         // An exposure of 1.0 is one stop, a factor of 2 on the colour channels before the
         // luminance is taken. Alpha returned above without it.
         const float l = lum(in, x, y, 2.0f);
         return static_cast<double>(clampUnit(reinhardCurve(l) / l * (in.pixel(x, y, c) * 2.0f)));
       }},
      {"NegativeLuminanceGivesZero", {}, [](int, int, int c) { return c == 0 ? -0.5f : 0.1f; }, 3,
       [](const core::ImageBuffer&, int, int, int) { return 0.0; }},
      {"LocalOnConstantIsGlobal", {{"mode", 2LL}}, constant(3.0f), 3,
       [](const core::ImageBuffer&, int, int, int) { return 0.75; }},
      {"UnknownModeIsReinhard", {{"mode", 7LL}}, constant(1.0f), 3,
       [](const core::ImageBuffer&, int, int, int) { return 0.5; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const core::Value in = image(kWidth, kHeight, row.channels, row.sample);
    testing::NodeRun r = run("velto.adjust.tonemap", {in}, row.params);
    const core::ImageBuffer& out = output(r);
    // Expected values are read from the stored input and not from the generator, so both sides
    // start from the same samples.
    const core::ImageBuffer& src = *testing::valueImage(in);
    ASSERT_EQ(out.desc.channels, row.channels);
    for (int y = 0; y < kHeight; y += 7) {
      for (int x = 0; x < kWidth; x += 3) {
        for (int c = 0; c < row.channels; ++c) {
          ASSERT_NEAR(out.pixel(x, y, c), row.expected(src, x, y, c), 2e-6) << x << "," << y << "," << c;
        }
      }
    }
  }
}

TEST_F(RestorationNodes, ExtendedModeMapsTheBrightestToOne) {
  // One grey pixel of 6 stands out from a 0.3 background. Full compression puts the white point at
  // the brightest luminance, so exactly this pixel should land on 1. A coordinate away from the
  // corner also checks that the whole image is searched for the maximum.
  const core::Value in = image(kWidth, kHeight, 3, [](int x, int y, int) { return x == 7 && y == 9 ? 6.0f : 0.3f; });
  testing::NodeRun full = run("velto.adjust.tonemap", {in}, {{"mode", 1LL}, {"compression", 1.0}});
  EXPECT_NEAR(output(full).pixel(7, 9, 1), 1.0f, 1e-6);
  // Compression 0 forms no white point: the plain Reinhard curve.
  testing::NodeRun none = run("velto.adjust.tonemap", {in}, {{"mode", 1LL}, {"compression", 0.0}});
  testing::NodeRun plain = run("velto.adjust.tonemap", {in});
  // Exact equality: with compression 0 the extended mode has to take the same path as the default
  // mode, not merely come close to it.
  EXPECT_EQ(maxDifference(output(none), output(plain)), 0.0);
}

TEST_F(RestorationNodes, LocalModeCompressesTheBlurredBase) {
  // 40 x 30: sigma 2, radius 6.
  const core::Value in = image(40, 30, 3, pattern(0.0f, 3.0f));
  const core::ImageBuffer& src = *testing::valueImage(in);
  testing::NodeRun r = run("velto.adjust.tonemap", {in}, {{"mode", 2LL}, {"detail", 0.5}});
  const core::ImageBuffer& out = output(r);
  // Rebuilds the node's luminance plane, which is then blurred as a single channel. The base
  // therefore comes from luminance and not from each colour channel separately.
  std::vector<float> l(40 * 30);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      l[y * 40 + x] = 0.2126f * src.pixel(x, y, 0) + 0.7152f * src.pixel(x, y, 1) + 0.0722f * src.pixel(x, y, 2);
    }
  }
  const std::vector<float> base = gaussianBlurInterleaved(*r.ctx, l, 40, 30, 1, 2.0);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      const float li = l[y * 40 + x];
      // The curve gets luminance, base and the detail setting, and its result over the old
      // luminance becomes one common factor for the three channels, which keeps their ratios until
      // the limit to 0 and 1 applies.
      const float ratio = localToneCurve(li, base[y * 40 + x], 0.5f) / li;
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(out.pixel(x, y, c), clampUnit(ratio * src.pixel(x, y, c)), 1e-6);
    }
  }
}

// ---- Exposure fusion -----------------------------------------------------------

TEST_F(RestorationNodes, FusionPyramidDepth) {
  struct Row {
    int width, height, depth;
  };
  // The rows fit the whole part of log2 of the shorter side, held between 1 and 6: 17 x 40 gives 4
  // and 5000 x 3 gives 1. For 300 x 260 the logarithm alone would give 8, but 6 is expected.
  for (const Row& row : {Row{1, 1, 1}, Row{3, 3, 1}, Row{4, 4, 2}, Row{64, 64, 6}, Row{300, 260, 6}, Row{5000, 3, 1},
                         Row{17, 40, 4}}) {
    EXPECT_EQ(fusionPyramidDepth(row.width, row.height), row.depth) << row.width << "x" << row.height;
  }
}

// With two identical exposures the blend must return the image whatever weights the measures
// produce, as long as the weights add up to 1 at each pixel. The pattern runs from -0.1 to 1.1, so
// the limiting of colour channels is exercised at both ends.
TEST_F(RestorationNodes, FusionOfEqualExposuresReturnsThem) {
  for (int channels = 1; channels <= 4; ++channels) {
    SCOPED_TRACE(channels);
    const core::Value in = image(kWidth, kHeight, channels, pattern(-0.1f, 1.2f));
    testing::NodeRun r = run("velto.blend.exposurefusion", {in, in});
    const core::ImageBuffer& out = output(r);
    const core::ImageBuffer& src = *testing::valueImage(in);
    ASSERT_EQ(out.desc.channels, channels);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        for (int c = 0; c < channels; ++c) {
          const float v = src.pixel(x, y, c);
          if (channels == 4 && c == 3) {
            ASSERT_EQ(out.pixel(x, y, c), v);  // alpha untouched, not even clamped
          } else {
            ASSERT_NEAR(out.pixel(x, y, c), clampUnit(v), 2e-6) << x << "," << y << "," << c;
          }
        }
      }
    }
  }
}

TEST_F(RestorationNodes, FusionWithoutMeasuresIsThePlainMean) {
  const core::Value a = image(kWidth, kHeight, 4, pattern(0.0f, 1.0f, 1));
  const core::Value b = image(kWidth, kHeight, 4, pattern(0.0f, 1.0f, 2));
  const core::Value c = image(kWidth, kHeight, 4, pattern(0.0f, 1.0f, 3));
  // With the three measure weights at 0, contrast, saturation and exposure no longer distinguish
  // the inputs, so each exposure gets a third.
  const Params zero = {{"contrastWeight", 0.0}, {"saturationWeight", 0.0}, {"exposureWeight", 0.0}};
  // The empty third input must be left out of the blend. Counted as a black image, it would pull
  // the mean down to three quarters.
  testing::NodeRun r = run("velto.blend.exposurefusion", {a, b, core::Value(), c}, zero);
  const core::ImageBuffer& out = output(r);
  const core::ImageBuffer* in[] = {testing::valueImage(a), testing::valueImage(b), testing::valueImage(c)};
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      for (int k = 0; k < 3; ++k) {
        const double mean = (in[0]->pixel(x, y, k) + in[1]->pixel(x, y, k) + in[2]->pixel(x, y, k)) / 3.0;
        ASSERT_NEAR(out.pixel(x, y, k), mean, 3e-6) << x << "," << y << "," << k;
      }
      // Alpha is not blended: it comes from the first exposure, bit for bit, even though the
      // others carry different alpha.
      ASSERT_EQ(out.pixel(x, y, 3), in[0]->pixel(x, y, 3));
    }
  }
  // The gap closes up: exposure3 empty and exposure4 set blend like 1, 2, 3.
  testing::NodeRun packed = run("velto.blend.exposurefusion", {a, b, c}, zero);
  EXPECT_EQ(maxDifference(output(packed), out), 0.0);
}

TEST_F(RestorationNodes, FusionReadsOnlyTheChannelsAnExposureHas) {
  // A one-channel exposure beside RGB counts 0 for green and blue: exactly
  // as an RGB exposure holding (v, 0, 0).
  const core::Value rgb = image(kWidth, kHeight, 3, pattern(0.0f, 1.0f, 4));
  const core::Value mono = image(kWidth, kHeight, 1, pattern(0.0f, 1.0f, 5));
  const core::ImageBuffer& m = *testing::valueImage(mono);
  // The lambda holds a reference to the buffer owned by mono, which is still alive while the
  // padded image is filled.
  const core::Value padded =
      image(kWidth, kHeight, 3, [&m](int x, int y, int c) { return c == 0 ? m.pixel(x, y, 0) : 0.0f; });
  testing::NodeRun withMono = run("velto.blend.exposurefusion", {rgb, mono});
  testing::NodeRun withPadded = run("velto.blend.exposurefusion", {rgb, padded});
  EXPECT_EQ(maxDifference(output(withMono), output(withPadded)), 0.0);

  // A smaller exposure is padded with black, a larger one cropped: the output
  // keeps exposure1's shape.
  const core::Value small = image(100, 50, 4, pattern());
  // The second exposure differs in size and has a fourth channel. Neither may leak into the
  // result, whose width and channel count follow the first input.
  testing::NodeRun r = run("velto.blend.exposurefusion", {rgb, small});
  EXPECT_EQ(output(r).desc.width, kWidth);
  EXPECT_EQ(output(r).desc.channels, 3);
  // The smallest possible first exposure, beside a much larger one: the pyramids have to work on a
  // single pixel.
  testing::NodeRun tiny = run("velto.blend.exposurefusion", {image(1, 1, 3, constant(0.4f)), rgb});
  EXPECT_EQ(output(tiny).desc.width, 1);
}

// The fused result pinned bit for bit: two to five exposures of one to four
// channels, smaller, larger and of other channel counts than exposure1, a
// size that is no multiple of the tile, default and other weights. A leaner
// arrangement of the same steps must keep every bit of it.
TEST_F(RestorationNodes, FusionKeepsItsResultBitForBit) {
  // One fused setup and the content hash expected for it. Even a change in the last bit of a
  // single sample alters the hash, so a reordered sum is likely to show up here although the
  // tolerance tests above still pass.
  struct Case {
    int channels;
    int exposures;
    Params params;
    std::uint64_t hash;
  };
  const Params other = {{"contrastWeight", 0.3}, {"saturationWeight", 2.0}, {"exposureWeight", 0.7}};
  for (const Case& c : {Case{3, 2, {}, 0x989dc0654268b6ccull}, Case{4, 3, {}, 0x6f41c10eddaae2a1ull},
                       Case{1, 5, other, 0x006e30ce30f6d6faull}, Case{2, 4, other, 0x61f130df66edce80ull}}) {
    std::vector<core::Value> inputs;
    for (int i = 0; i < c.exposures; ++i) {
      // The third exposure is smaller than the first and the fourth is larger, so padding and
      // cropping both take part in the case with four inputs or more.
      const int width = i == 2 ? 200 : i == 3 ? 333 : kWidth;
      const int height = i == 2 ? 150 : i == 3 ? 280 : kHeight;
      // Only the second exposure changes its channel count: 3 becomes 4, 4 becomes 1, 1 becomes 2
      // and 2 becomes 3. It thus always differs from the first exposure.
      const int channels = i == 1 ? 1 + (c.channels % 4) : c.channels;
      // Each exposure is 0.2 brighter than the one before and has its own seed, so the measures
      // have real differences to weigh. The fifth one starts at 0.75 and runs well above 1.
      inputs.push_back(image(width, height, channels, pattern(-0.05f + 0.2f * static_cast<float>(i), 0.9f,
                                                              static_cast<std::uint32_t>(i + 1))));
    }
    testing::NodeRun r = run("velto.blend.exposurefusion", inputs, c.params);
    // On failure the message shows the hash obtained, in hexadecimal like the table, together with
    // the case it belongs to.
    EXPECT_EQ(output(r).contentHash(), c.hash) << std::hex << "0x" << output(r).contentHash() << " channels "
                                               << c.channels << " exposures " << c.exposures;
  }
}

// ---- Fourier filter ---------------------------------------------------------------

TEST_F(RestorationNodes, FourierGainsComplementEachOther) {
  // Types 0 and 1 are complements, as are 2 and 3, and this has to hold exactly for each edge
  // form. The distances run past 0.707, the length of the frequency vector (0.5, 0.5) in the
  // corner of the spectrum.
  for (long long edge = 0; edge <= 3; ++edge) {
    for (float d = 0.0f; d < 0.72f; d += 0.013f) {
      const FourierGain low{0, edge, 0.2f, 0.1f, 4.0f};
      const FourierGain high{1, edge, 0.2f, 0.1f, 4.0f};
      const FourierGain band{2, edge, 0.2f, 0.1f, 4.0f};
      const FourierGain notch{3, edge, 0.2f, 0.1f, 4.0f};
      EXPECT_EQ(high(d), 1.0f - low(d)) << edge << " at " << d;
      EXPECT_EQ(notch(d), 1.0f - band(d)) << edge << " at " << d;
    }
  }
  // Index k of n stands for k / n up to the middle, and for k / n - 1 beyond it: 5 of 8 gives
  // 0.625 - 1 = -0.375. The middle index itself stays positive, and a length of 1 has only the
  // zero frequency.
  EXPECT_EQ(signedFrequency(0, 8), 0.0f);
  EXPECT_EQ(signedFrequency(4, 8), 0.5f);
  EXPECT_EQ(signedFrequency(5, 8), -0.375f);
  EXPECT_EQ(signedFrequency(0, 1), 0.0f);
}

// Complementary gains add up to 1 at each frequency and the transform is linear, so the two
// outputs must add up to the input. This also shows that the outputs are not limited to 0 and
// above, since the high-pass part swings below zero.
TEST_F(RestorationNodes, FourierHighPassAndLowPassAddUpToTheImage) {
  const core::Value in = image(kWidth, kHeight, 4, pattern(0.0f, 1.0f, 6));
  const core::ImageBuffer& src = *testing::valueImage(in);
  for (long long edge = 0; edge <= 2; ++edge) {
    for (long long type : {0LL, 2LL}) {
      SCOPED_TRACE(::testing::PrintToString(edge) + " " + ::testing::PrintToString(type));
      const Params p = {{"type", type}, {"edge", edge}, {"frequency", 0.15}, {"width", 0.1}, {"order", 3LL}};
      Params q = p;
      // Switches to the complementary type by position, so "type" has to remain the first entry of
      // p.
      q[0].second = type + 1;
      testing::NodeRun a = run("velto.filter.fourier", {in}, p);
      testing::NodeRun b = run("velto.filter.fourier", {in}, q);
      const core::ImageBuffer& oa = output(a);
      const core::ImageBuffer& ob = output(b);
      for (int y = 0; y < kHeight; y += 3) {
        for (int x = 0; x < kWidth; x += 3) {
          for (int c = 0; c < 3; ++c) ASSERT_NEAR(oa.pixel(x, y, c) + ob.pixel(x, y, c), src.pixel(x, y, c), 2e-5);
          ASSERT_EQ(oa.pixel(x, y, 3), src.pixel(x, y, 3));
        }
      }
    }
  }
}

// Checks the gain at the zero frequency, first on a uniform image, which has no other frequency,
// then through the mean of a patterned one.
TEST_F(RestorationNodes, FourierOnUniformAndBandPassMeans) {
  const core::Value grey = image(kWidth, kHeight, 1, constant(0.6f));
  testing::NodeRun low = run("velto.filter.fourier", {grey});
  testing::NodeRun high = run("velto.filter.fourier", {grey}, {{"type", 1LL}});
  // The grid reaches the borders as well. If the area around the image were filled with black for
  // the transform, the low-pass result would sink below 0.6 there.
  for (int y = 0; y < kHeight; y += 5) {
    for (int x = 0; x < kWidth; x += 5) {
      ASSERT_NEAR(output(low).pixel(x, y, 0), 0.6f, 1e-5);
      ASSERT_NEAR(output(high).pixel(x, y, 0), 0.0f, 1e-5);
    }
  }
  // A power-of-two image is its own transform grid: the output mean is the
  // gain at the zero frequency times the input mean. frequency 0.01 with
  // width 0.3 puts the lower band edge at 0.
  const core::Value in = image(64, 32, 3, pattern(0.2f, 0.6f, 7));
  const double mean = channelMean(*testing::valueImage(in), 1);
  struct Row {
    long long edge;
    double keeps;
  };
  // What a band starting at 0 does with the zero frequency depends on the edge form: form 1 keeps
  // the mean in full, while forms 0 and 2 remove it.
  for (const Row& row : {Row{0, 0.0}, Row{1, 1.0}, Row{2, 0.0}}) {
    testing::NodeRun band =
        run("velto.filter.fourier", {in}, {{"type", 2LL}, {"edge", row.edge}, {"frequency", 0.01}, {"width", 0.3}});
    EXPECT_NEAR(channelMean(output(band), 1), row.keeps * mean, 1e-5) << row.edge;
  }
}

// ---- Homomorphic filter ------------------------------------------------------------

TEST_F(RestorationNodes, HomomorphicFilter) {
  // Uniform 0.18: L' = (0.18 + 0.0001)^0.7 - 0.0001, every colour channel scaled by L' / L.
  const core::Value grey = image(kWidth, kHeight, 4, [](int, int, int c) { return c == 3 ? 0.4f : 0.18f; });
  // In the logarithm a uniform image has only the zero frequency, where the gain is the
  // illumination setting, 0.7 by default. Scaling a logarithm by 0.7 raises the value to the power
  // 0.7, which gives 0.3011 from 0.18.
  testing::NodeRun r = run("velto.filter.homomorph", {grey});
  for (int y = 0; y < kHeight; y += 9) {
    for (int x = 0; x < kWidth; x += 9) {
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(output(r).pixel(x, y, c), 0.30110f, 2e-5);
      ASSERT_EQ(output(r).pixel(x, y, 3), 0.4f);
    }
  }

  // Unit gains share the input, whatever the cutoff.
  testing::NodeRun same =
      run("velto.filter.homomorph", {grey}, {{"illumination", 1.0}, {"details", 1.0}, {"cutoff", 0.2}});
  // Compares the holders and not the pixels: the node must hand on the very same image object. An
  // equal copy would fail.
  EXPECT_EQ(same.output().holder, grey.holder);
}

// A transform mixes each sample into each coefficient, so a single NaN that reached it would turn
// the whole plane into NaN. The logarithm of a negative luminance would do the same. Both have to
// be dealt with before the transform.
TEST_F(RestorationNodes, HomomorphicFilterSurvivesNegativeAndNanLuminance) {
  // One pixel of luminance -0.5 and one NaN pixel: both get 0, the rest of
  // the image keeps its brightness.
  const core::Value in = image(64, 48, 3, [](int x, int y, int c) {
    if (x == 10 && y == 10) return -0.5f;
    // Only the green channel is NaN, which is enough to make the luminance of this pixel NaN.
    if (x == 20 && y == 30 && c == 1) return std::nanf("");
    return 0.2f + 0.002f * static_cast<float>(x);
  });
  testing::NodeRun r = run("velto.filter.homomorph", {in});
  const core::ImageBuffer& out = output(r);
  EXPECT_EQ(out.pixel(10, 10, 0), 0.0f);
  int bright = 0;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      // The NaN pixel itself is left out. The check is about its surroundings, which must stay
      // finite.
      if (x == 20 && y == 30) continue;
      ASSERT_TRUE(std::isfinite(out.pixel(x, y, 1))) << x << "," << y;
      if (out.pixel(x, y, 1) > 0.1f) ++bright;
    }
  }
  // Of the 3072 pixels at least 3063 must exceed 0.1, with input between 0.2 and 0.326. Finite
  // values alone would not be enough, since an all-black result is finite too.
  EXPECT_GT(bright, 64 * 48 - 10);
}

// The gain climbs from the illumination value to the detail value as 1 - exp(-(d / cutoff)^2). At
// the cutoff that is 1 - 1/e = 0.632121 of the step of 0.5, about 1.016 in total; at 0.5 the
// exponential has vanished.
TEST_F(RestorationNodes, HomomorphicGain) {
  EXPECT_FLOAT_EQ(homomorphicGain(0.0f, 0.7f, 1.2f, 0.02f), 0.7f);
  EXPECT_NEAR(homomorphicGain(0.02f, 0.7f, 1.2f, 0.02f), 0.7f + 0.632121f * 0.5f, 1e-6);
  EXPECT_NEAR(homomorphicGain(0.5f, 0.7f, 1.2f, 0.02f), 1.2f, 1e-6);
  // A cutoff of 0 would divide by zero. It acts as a hard step instead: the zero frequency keeps
  // the illumination gain and everything above it gets the detail gain.
  EXPECT_EQ(homomorphicGain(0.0f, 0.7f, 1.2f, 0.0f), 0.7f);
  EXPECT_EQ(homomorphicGain(0.1f, 0.7f, 1.2f, 0.0f), 1.2f);
}

// ---- Empty images -----------------------------------------------------------------------

TEST_F(RestorationNodes, FrequencyFiltersRefuseAnImageWithoutPixels) {
  core::ImageBuffer empty;
  empty.desc.channels = 3;
  for (const char* type : {"velto.filter.fourier", "velto.filter.homomorph"}) {
    // Calls runNode directly because the fixture's run would report the expected error as a
    // failure.
    const testing::NodeRun r = testing::runNode(env, type, {testing::imageValue(env, empty)});
    EXPECT_TRUE(r.ctx->errorSet) << type;
    // The text is compared in full, so rewording the message in the node means changing it here
    // too.
    EXPECT_EQ(r.ctx->error, "Eingang 'image' enthält ein leeres Bild");
  }
  // The Wiener restoration has nothing to transform and hands back an empty image.
  testing::NodeRun wiener = run("velto.filter.deconvolve", {testing::imageValue(env, empty)}, {{"method", 1LL}});
  EXPECT_EQ(output(wiener).desc.width, 0);
}

// ---- Deconvolution ---------------------------------------------------------------------

TEST_F(RestorationNodes, DiscOffsets) {
  // Pairs are (dx, dy), ordered by rows from top to bottom and left to right within a row. Vector
  // equality pins that order as well as the members.
  const std::vector<std::pair<int, int>> cross = {{0, -1}, {-1, 0}, {0, 0}, {1, 0}, {0, 1}};
  EXPECT_EQ(discPsfOffsets(1.0f), cross);
  // 0.1 would round to radius 0, a single point, but the radius is at least 1, so the cross
  // remains the smallest disc.
  EXPECT_EQ(discPsfOffsets(0.1f), cross);
  EXPECT_EQ(discPsfOffsets(1.49f), cross);
  // The 13 offsets are the integer points with dx^2 + dy^2 <= 4; the 29 below are those with a
  // limit of 9.
  EXPECT_EQ(discPsfOffsets(2.0f).size(), 13u);
  EXPECT_EQ(discPsfOffsets(2.5f).size(), 29u);  // halves round away from zero: R = 3
}

// For a uniform image only the zero frequency counts. A PSF that sums to 1 has transform 1 there,
// so the Wiener factor H / (H^2 + K) becomes 1 / (1 + K). With K = 0.05, 0.5 turns into about
// 0.476 for either PSF, while alpha stays as it is.
TEST_F(RestorationNodes, WienerOnAUniformImageDividesByOnePlusK) {
  for (long long psf : {0LL, 1LL}) {
    const core::Value in = image(kWidth, kHeight, 4, [](int, int, int c) { return c == 3 ? 0.7f : 0.5f; });
    testing::NodeRun r = run("velto.filter.deconvolve", {in}, {{"method", 1LL}, {"psf", psf}, {"noiseReduction", 0.05}});
    for (int y = 0; y < kHeight; y += 11) {
      for (int x = 0; x < kWidth; x += 11) {
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(output(r).pixel(x, y, c), 0.5 / 1.05, 2e-6) << psf;
        ASSERT_EQ(output(r).pixel(x, y, 3), 0.7f);
      }
    }
  }
}

// The input reaches down to -0.2, yet the iterated estimate must not go below 0, as the method
// multiplies by ratios of non-negative planes.
TEST_F(RestorationNodes, RichardsonLucy) {
  const core::Value in = image(kWidth, kHeight, 2, pattern(-0.2f, 1.5f, 8));
  const core::ImageBuffer& src = *testing::valueImage(in);
  for (long long psf : {0LL, 1LL}) {
    testing::NodeRun r = run("velto.filter.deconvolve", {in}, {{"psf", psf}, {"iterations", 3LL}});
    const core::ImageBuffer& out = output(r);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        for (int c = 0; c < 2; ++c) ASSERT_GE(out.pixel(x, y, c), 0.0f) << psf;
      }
    }
    // With no iterations the input comes back exactly, including its negative samples, so nothing
    // may be limited before the first iteration.
    testing::NodeRun none = run("velto.filter.deconvolve", {in}, {{"psf", psf}, {"iterations", 0LL}});
    EXPECT_EQ(maxDifference(output(none), src), 0.0);
  }
  // A PSF of radius 0.1 (sigma 0.05) is the identity: the estimate stays the
  // observed plane wherever that is at least 1e-6.
  const core::Value positive = image(kWidth, kHeight, 1, pattern(0.1f, 1.0f, 9));
  // At sigma 0.05 a neighbour one pixel away has a relative weight of exp(-200), which is 0 in
  // float, so only the centre counts. The last argument is the run's scale, which shrinks the
  // radius given in the parameters.
  testing::NodeRun r = run("velto.filter.deconvolve", {positive}, {{"radius", 0.5}, {"iterations", 5LL}}, 0.1f);
  EXPECT_LT(maxDifference(output(r), *testing::valueImage(positive)), 1e-6);
}

TEST_F(RestorationNodes, RichardsonLucyUndoesAKnownBlur) {
  // Blurring a sharp plane with the node's own PSF and restoring it comes
  // closer to the original than the blurred plane is.
  std::vector<float> sharp(64 * 64);
  for (int y = 0; y < 64; ++y) {
    // A checkerboard of 8-pixel squares in 0.1 and 0.9. Its hard edges are what the blur damages
    // and the restoration has to bring back; both levels are positive, as the method needs.
    for (int x = 0; x < 64; ++x) sharp[y * 64 + x] = ((x / 8 + y / 8) % 2) ? 0.9f : 0.1f;
  }
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const std::vector<float> blurred = convolvePsf(ctx, sharp, 64, 64, 0, 1.0, {});
  // Must be given the same PSF kind and size as the blur above, otherwise it would undo a
  // different blur. The empty braces stand for disc offsets, which PSF kind 0 is called without.
  const std::vector<float> restored = richardsonLucy(ctx, blurred, 64, 64, 0, 1.0, {}, 30);
  double before = 0, after = 0;
  for (std::size_t i = 0; i < sharp.size(); ++i) {
    before += std::abs(blurred[i] - sharp[i]);
    after += std::abs(restored[i] - sharp[i]);
  }
  // Sums of absolute errors over the plane: the restoration has to remove more than a fifth of the
  // error the blur caused.
  EXPECT_LT(after, 0.8 * before);
}

TEST_F(RestorationNodes, DiscConvolveAveragesTheCross) {
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  std::vector<float> impulse(5 * 4, 0.0f);
  impulse[2 * 5 + 2] = 1.0f;
  const std::vector<float> out = discConvolve(ctx, impulse, 5, 4, discPsfOffsets(1.0f));
  // The cross has five members of equal weight, so the impulse spreads as 1/5 to its own place and
  // its four direct neighbours. The diagonal sample below must be exactly 0, as a 3 x 3 square
  // would reach it.
  EXPECT_FLOAT_EQ(out[2 * 5 + 2], 0.2f);
  EXPECT_FLOAT_EQ(out[1 * 5 + 2], 0.2f);
  EXPECT_FLOAT_EQ(out[2 * 5 + 3], 0.2f);
  EXPECT_EQ(out[1 * 5 + 1], 0.0f);
  // At the border the clamped neighbour counts again: corner (0, 0) of a
  // plane that is 1 there reads itself three times.
  std::vector<float> corner(5 * 4, 0.0f);
  corner[0] = 1.0f;
  EXPECT_FLOAT_EQ(discConvolve(ctx, corner, 5, 4, discPsfOffsets(1.0f))[0], 0.6f);
}

}  // namespace
}  // namespace velto::nodes::detail
