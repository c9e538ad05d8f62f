// The density node (density, negative inversion, saturate grading), the
// three-strip process look and the colour harmony palettes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "nodes/common/adjust_node.h"
#include "nodes/common/hsv.h"
#include "runtime/node_register_functions.h"
#include "tests/nodes/film/film_test_pixels.h"
#include "tests/support/node_test_support.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {
namespace {

using velto::testing::expectRgb;
using velto::testing::grey;
using velto::testing::NodeRun;
using velto::testing::NodeTestEnv;
using velto::testing::Rgb;
using Params = velto::testing::FilmParams;

// Each test gets a fresh environment with the three node types registered, so no test sees
// another's images or nodes. The helpers build input values from that environment's pool, and
// `densityMax` reads the density node's second output.
class FilmDensityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a failed registration does not
    // lead to runs of unknown nodes.
    ASSERT_TRUE(registerDensityNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerTechnicolorNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerColorHarmonyNode(env.nodes, env.builtin));
  }
  // Only channel index 3 receives `alpha`; in a two-channel image both channels hold `v`.
  core::Value flat(int w, int h, int channels, float v, float alpha = 0.25f) {
    return velto::testing::imageValue(
        env, velto::testing::makeImage(env.pool, w, h, channels, [=](int, int, int c) { return c == 3 ? alpha : v; }));
  }
  // Entry x of `values` becomes pixel (x, 0) of an image one row high.
  core::Value pixels(const std::vector<std::vector<float>>& values, int channels) {
    return velto::testing::pixelRow(env, values, channels);
  }
  static double densityMax(const NodeRun& r) {
    const double* v = r.output(1).getIf<double>();
    // Densities are never negative, so -1 makes the comparison fail when the output is missing or
    // is not a double.
    return v != nullptr ? *v : -1.0;
  }
  NodeTestEnv env;
};

// ---- density ------------------------------------------------------------

TEST_F(FilmDensityTest, DensityModeRunsFromReferenceToDmax) {
  const core::Color reference{0.8f, 0.5f, 0.25f, 1.0f};
  const float floor = 0.001f;  // 10^-dmax at dmax 3
  const NodeRun r = velto::testing::runNode(
      env, "velto.adjust.density",
      {pixels({{0.8f, 0.5f, 0.25f, 0.3f}, {0.8f * floor, 0.5f * floor, 0.25f * floor, 0.4f}, {2.0f, 0.0f, -1.0f, 0.5f},
               {0.08f, 0.05f, 0.025f, 0.6f}},
              4)},
      {{"mode", 0LL}, {"reference", reference}});
  const core::ImageBuffer* out = r.image();
  ASSERT_NE(out, nullptr);
  // The reference itself has density 0, and a thousandth of it has density 3, the full range. In
  // the third pixel 2.0 lies above the reference and gives 0, while 0 and -1 are lifted to the
  // floor and give 1. A tenth of the reference has density 1, a third of the range.
  const float want[4][3] = {{0, 0, 0}, {1, 1, 1}, {0, 1, 1}, {1.0f / 3, 1.0f / 3, 1.0f / 3}};
  for (int x = 0; x < 4; ++x) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out->pixel(x, 0, c), want[x][c], 2e-6f) << x << "," << c;
    // Alpha is copied, not turned into a density; the four pixels carry 0.3 to 0.6 in steps of
    // 0.1.
    EXPECT_EQ(out->pixel(x, 0, 3), 0.3f + 0.1f * static_cast<float>(x));
  }
  EXPECT_NEAR(densityMax(r), 3.0, 1e-6);

  // Under the default white reference, a sample of 1 is the base and has a density of exactly 0.
  const NodeRun base = velto::testing::runNode(env, "velto.adjust.density", {flat(3, 2, 3, 1.0f)}, {{"mode", 0LL}});
  EXPECT_EQ(densityMax(base), 0.0);
  EXPECT_EQ(base.image()->pixel(2, 1, 1), 0.0f);

  // One channel takes the red reference.
  const NodeRun one = velto::testing::runNode(env, "velto.adjust.density", {flat(1, 1, 1, 0.05f)},
                                              {{"mode", 0LL}, {"reference", core::Color{0.5f, 1.0f, 1.0f, 1.0f}}});
  // 0.05 is a tenth of the red reference 0.5, so its density is 1 of 3. Measured against the green
  // or blue reference of 1 it would give about 0.434.
  EXPECT_NEAR(one.image()->pixel(0, 0, 0), 1.0f / 3.0f, 1e-6f);
}

// The exposure of a grey of value v under the defaults (white reference,
// gamma 0.65), and the white point a histogram of such greys finds.
double exposureOf(double v) { return std::pow(10.0, -std::log10(v) / 0.65); }
double whitePointOf(double exposure) {
  // The histogram spreads eight decades of exposure over 4096 bins. Grey 0.1 has an exposure of
  // about 34.55, whose position 787.5 falls into bin 787.
  const int bin = static_cast<int>(std::log10(exposure) * 0.125 * 4095.0);
  // The white point is the upper end of the bin, not its middle: bin 787 yields about 34.63,
  // slightly more than the greys that filled it.
  return std::pow(10.0, (bin + 1) / 4095.0 * 8.0);
}

TEST_F(FilmDensityTest, InversionTakesItsPointsFromTheAnalysisImage) {
  const double white = whitePointOf(exposureOf(0.1));
  // This inverts `exposureOf`: the sample whose exposure is the white point itself, slightly
  // darker than 0.1, which has to print as exactly 1 within rounding.
  const float atWhite = static_cast<float>(std::pow(10.0, -0.65 * std::log10(white)));
  const NodeRun r = velto::testing::runNode(
      env, "velto.adjust.density", {pixels({{1.0f, 1.0f, 1.0f}, {0.1f, 0.1f, 0.1f}, {atWhite, atWhite, atWhite},
                                            {0.3f, 0.01f, 2.0f}}, 3),
                                    flat(3, 2, 4, 0.1f)});
  const core::ImageBuffer* out = r.image();
  ASSERT_NE(out, nullptr);
  const double e = exposureOf(0.1);
  expectRgb({out->pixel(0, 0, 0), out->pixel(0, 0, 1), out->pixel(0, 0, 2)}, grey(0.0f), 0.0f);
  // Black stays at exposure 1, so the print is (e - 1) / (white - 1). The measured grey ends at
  // about 0.998 rather than 1, because the white point is rounded up to its bin's end.
  expectRgb({out->pixel(1, 0, 0), out->pixel(1, 0, 1), out->pixel(1, 0, 2)},
            grey(static_cast<float>((e - 1.0) / (white - 1.0))), 1e-5f);
  expectRgb({out->pixel(2, 0, 0), out->pixel(2, 0, 1), out->pixel(2, 0, 2)}, grey(1.0f), 1e-5f);
  // Grey 0.3 has an exposure of about 6.37 and prints at about 0.16. The next channel, 0.01, has
  // an exposure above 1000 and runs into the clip.
  EXPECT_NEAR(out->pixel(3, 0, 0), (exposureOf(0.3) - 1.0) / (white - 1.0), 1e-5);
  EXPECT_EQ(out->pixel(3, 0, 1), 1.0f);  // clipped
  EXPECT_EQ(out->pixel(3, 0, 2), 0.0f);  // brighter than the base
  EXPECT_NEAR(densityMax(r), 1.0, 1e-7);  // of the analysis image, not of the input

  // Without the analysis input the input itself is measured; +1 EV doubles.
  const NodeRun own = velto::testing::runNode(env, "velto.adjust.density", {flat(300, 260, 3, 0.1f)},
                                              {{"exposure", -1.0}});
  // An exposure of -1 EV halves the print. The pixel read is the last one of the image.
  EXPECT_NEAR(own.image()->pixel(299, 259, 1), 0.5 * (e - 1.0) / (white - 1.0), 1e-5);
}

TEST_F(FilmDensityTest, InversionEdgeCases) {
  // An analysis image without pixels: white 1.000000001 and black 1, so
  // everything denser than the base saturates.
  const NodeRun empty = velto::testing::runNode(env, "velto.adjust.density",
                                                {pixels({{1.0f, 0.5f, 0.9f}}, 3), flat(0, 0, 3, 0.0f)});
  ASSERT_NE(empty.image(), nullptr);
  // The base has exposure 1 and gives 0 / 1e-9, a plain zero. Sample 0.9 already has an exposure
  // of about 1.18, and 0.18 over a span of 1e-9 clips to 1.
  expectRgb({empty.image()->pixel(0, 0, 0), empty.image()->pixel(0, 0, 1), empty.image()->pixel(0, 0, 2)},
            {0.0f, 1.0f, 1.0f}, 0.0f);
  EXPECT_EQ(densityMax(empty), 0.0);

  // A black percentile that lands in the white point's bin stays below it:
  // the scale stays finite.
  const NodeRun uniform = velto::testing::runNode(env, "velto.adjust.density", {flat(4, 4, 4, 0.2f)},
                                                  {{"blackPercentile", 20.0}});
  ASSERT_NE(uniform.image(), nullptr);
  for (int c = 0; c < 4; ++c) {
    const float v = uniform.image()->pixel(3, 3, c);
    // Both comparisons are false for NaN, so the check rejects a NaN from a zero span as well as
    // values out of range.
    EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << c << ": " << v;
  }

  // A NaN sample counts as the densest and never reaches a bin index.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const NodeRun withNan = velto::testing::runNode(env, "velto.adjust.density",
                                                  {pixels({{nan, nan, nan}, {0.1f, 0.1f, 0.1f}}, 3)});
  ASSERT_NE(withNan.image(), nullptr);
  for (int c = 0; c < 3; ++c) {
    EXPECT_TRUE(std::isfinite(withNan.image()->pixel(0, 0, c)));
    // The second pixel is checked too, as a NaN that got into the histogram or the scale would
    // spoil the whole image.
    EXPECT_TRUE(std::isfinite(withNan.image()->pixel(1, 0, c)));
  }
  EXPECT_NEAR(densityMax(withNan), 3.0, 1e-9);
}

TEST_F(FilmDensityTest, SaturateModeGradesPositives) {
  // Coupling and hue shift 0 change nothing; greys are never darkened.
  const std::vector<std::vector<float>> colours = {{0.9f, 0.2f, 0.1f, 0.5f}, {0.3f, 0.3f, 0.3f, 0.5f},
                                                   {1.5f, -0.2f, 0.4f, 0.5f}, {0.05f, 0.6f, 0.9f, 0.5f},
                                                   {0.0f, 0.0f, 0.0f, 0.5f}};
  const NodeRun plain = velto::testing::runNode(env, "velto.adjust.density", {pixels(colours, 4)}, {{"mode", 2LL}});
  for (int x = 0; x < 5; ++x) {
    // With k = 0 every sample is multiplied by 10^0 = 1, so 1.5 and -0.2 also come back without
    // being clipped to 0 … 1.
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(plain.image()->pixel(x, 0, c), colours[x][c], 1e-6f) << x;
  }
  const NodeRun coupled = velto::testing::runNode(env, "velto.adjust.density", {pixels(colours, 4)},
                                                  {{"mode", 2LL}, {"saturationCoupling", 2.0}});
  // A grey has saturation 0, which makes k = 0 however strong the coupling is.
  EXPECT_NEAR(coupled.image()->pixel(1, 0, 0), 0.3f, 1e-6f);
  // Red (0.9, 0.2, 0.1): s = 8/9, k = 16/9; each channel darkens by 10^(-D k).
  const double k = 2.0 * (0.8 / 0.9);
  // Green 0.2 has a density of about 0.699. Times 16/9 that darkens it by 10^-1.243, leaving about
  // 0.0114.
  EXPECT_NEAR(coupled.image()->pixel(0, 0, 1), 0.2 * std::pow(10.0, std::log10(0.2) * k), 1e-6);
  EXPECT_NEAR(densityMax(coupled), 3.0, 1e-9);  // the black pixel

  const NodeRun shifted = velto::testing::runNode(env, "velto.adjust.density", {pixels(colours, 4)},
                                                  {{"mode", 2LL}, {"saturationCoupling", 3.0}, {"hueShift", 0.1}});
  for (int x = 0; x < 5; ++x) {
    for (int c = 0; c < 3; ++c) {
      const float v = shifted.image()->pixel(x, 0, c);
      // A hue shift sends the result through HSV, so even the pixel (1.5, -0.2, 0.4) ends up in 0
      // … 1, unlike in the plain run.
      EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << x << "," << c << ": " << v;
    }
    EXPECT_EQ(shifted.image()->pixel(x, 0, 3), 0.5f);
  }

  // One and two channels pass unchanged, with density 0.
  const NodeRun two = velto::testing::runNode(env, "velto.adjust.density", {flat(2, 2, 2, 0.01f)},
                                              {{"mode", 2LL}, {"saturationCoupling", 3.0}});
  EXPECT_EQ(two.image()->pixel(1, 1, 0), 0.01f);
  // The sample 0.01 would have density 2 if it were measured; the reported 0 shows that the
  // grading was skipped altogether.
  EXPECT_EQ(densityMax(two), 0.0);
}

// The density node's three modes as it computed them sample by sample: the
// density and exposure of every sample worked out afresh.
struct DensityRule {
  // Per-channel references, already lifted to at least 1e-6 by the test so that the division in
  // `density` has a positive numerator.
  double ref[3];
  double dmax;
  // 10^-dmax: the fraction of the reference below which samples no longer get denser.
  double floorFactor;
  double inverseGamma[3];

  double density(int c, float v) const {
    const double floor = floorFactor * ref[c];
    // NaN compares false and so takes the floor, which gives it the density dmax. Zeros and
    // negatives end up there too, so the logarithm below gets a positive divisor.
    const double x = static_cast<double>(v) > floor ? static_cast<double>(v) : floor;
    // Samples above the reference have a negative logarithm and clamp to 0; for an infinite sample
    // the logarithm is minus infinity, which clamps the same way.
    return std::clamp(std::log10(ref[c] / x), 0.0, dmax);
  }
  // With d and the inverse gamma not negative, an exposure is at least 1, the base's own.
  double exposure(int c, double d) const { return std::pow(10.0, d * inverseGamma[c]); }
};

// An image's samples, pixel after pixel, row after row.
std::vector<float> samplesOf(const core::ImageBuffer& image) {
  const auto channels = static_cast<std::size_t>(image.desc.channels);
  const auto width = static_cast<std::size_t>(image.desc.width);
  std::vector<float> v(width * static_cast<std::size_t>(image.desc.height) * channels);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Turns a flat index into a position: at width 9 with three channels, index 31 is pixel 10,
    // which is column 1 of row 1, channel 1. An empty image never gets here, so the divisions by
    // `width` are never by zero.
    const std::size_t pixel = i / channels;
    v[i] = image.pixel(static_cast<int>(pixel % width), static_cast<int>(pixel / width), static_cast<int>(i % channels));
  }
  return v;
}

// Samples that repeat (a few values met again and again, in every channel,
// some sharing their memo slot), among values met once, NaN, infinities, both
// zeros, subnormals, negatives and values at and above the reference.
float repeatingSample(int x, int y, int c) {
  // The product wraps in 32 bits and scatters neighbouring positions. It depends on the position
  // alone, so every run sees the same samples.
  const auto h = static_cast<std::uint32_t>((x * 37 + y * 1013 + c * 7 + 3) * 2654435761u);
  static const float kValues[] = {0.1f,  0.25f, 0.0f,   -0.0f, 0.5f,  1e-40f, -2.0f, 1.0f,   0.9f,  2.5f,
                                  0.02f, 1e-4f, 3e-3f,  0.7f,  0.33f, 0.0625f, 0.8f, 0.125f, 0.05f, 0.6f,
                                  std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(), 0.4f};
  if ((h >> 24) % 4 == 0) return 0.0005f + static_cast<float>((h >> 4) % 100000) / 99991.0f;  // met once, mostly
  // The hash bits that choose the value overlap those tested above only in part, and the modulus
  // follows the table when entries are added.
  return kValues[(h >> 8) % std::size(kValues)];
}

TEST_F(FilmDensityTest, ModesMatchTheSampleRuleBitForBit) {
  // The last row works at the limits: a green reference of 0 that has to be lifted, a red gamma
  // below its minimum of 0.05, a blue reference above 1 and a white percentile of 100.
  const struct {
    core::Color reference;
    double dmax;
    double gamma[3];
    double white;
    double black;
    double exposure;
  } scales[] = {
      {{1.0f, 1.0f, 1.0f, 1.0f}, 3.0, {0.65, 0.65, 0.65}, 99.5, 0.0, 0.0},
      {{0.8f, 0.55f, 0.3f, 1.0f}, 2.2, {0.5, 0.9, 1.7}, 90.0, 10.0, 0.5},
      {{0.9f, 0.0f, 2.0f, 1.0f}, 4.5, {0.04, 1.0, 0.3}, 100.0, 49.0, -1.0},
  };
  // Values met once: past the first rows a tile computes every sample afresh.
  const auto distinctSample = [](int x, int y, int c) {
    const auto h = static_cast<std::uint32_t>((x * 131 + y * 7919 + c * 17) * 2654435761u);
    // About one sample in sixteen still comes from the repeating values, so the special ones occur
    // here too. The others take 24 hash bits, which a float holds exactly, scaled to 0 … 1 and
    // moved up by 0.0001.
    return (h >> 28) == 0 ? repeatingSample(x, y, c) : 0.0001f + static_cast<float>(h >> 8) / 16777216.0f;
  };
  const struct {
    int width;
    int height;
    bool distinct;
  } images[] = {{1, 4, false}, {9, 4, false}, {300, 3, false}, {256, 30, true}};
  for (int channels = 1; channels <= 4; ++channels) {
    for (const auto& image : images) {
      const int width = image.width;
      const core::ImageBuffer in =
          image.distinct ? velto::testing::makeImage(env.pool, width, image.height, channels, distinctSample)
                         : velto::testing::makeImage(env.pool, width, image.height, channels, repeatingSample);
      // Swapped and shifted coordinates make the analysis image differ from the input, so
      // measuring the wrong one would show up in the result.
      const core::ImageBuffer analysis = velto::testing::makeImage(
          env.pool, 7, 5, channels, [](int x, int y, int c) { return repeatingSample(y, x + 11, c); });
      const std::vector<float> samples = samplesOf(in);
      for (const auto& sc : scales) {
        const float refs[3] = {sc.reference.r, sc.reference.g, sc.reference.b};
        DensityRule rule{};
        rule.dmax = sc.dmax;
        rule.floorFactor = std::pow(10.0, -sc.dmax);
        for (int c = 0; c < 3; ++c) {
          // The limit is applied in float and the result widened afterwards. Doing it in double
          // would use a slightly different 1e-6 and could break the match of the last bit.
          rule.ref[c] = static_cast<double>(std::max(refs[c], 1e-6f));
          // Gamma 0.04 is raised to 0.05, an inverse of 20. At dmax 4.5 the exposures then reach
          // 10^90, far beyond the histogram's eight decades.
          rule.inverseGamma[c] = 1.0 / std::max(sc.gamma[c], 0.05);
        }
        // The fourth channel is alpha and takes no part. With two channels both count as colours
        // and use the red and green settings.
        const int colours = std::min(channels, 3);
        for (long long mode : {0LL, 1LL, 2LL}) {
          for (bool measured : {false, true}) {
            // Only the inversion is compared with an analysis image, and only the saturate mode
            // with a hue shift, so other combinations would repeat a case.
            if (measured && mode != 1) continue;
            for (double hueShift : {0.0, 0.07}) {
              if (hueShift != 0.0 && mode != 2) continue;
              SCOPED_TRACE("mode " + std::to_string(mode) + " channels " + std::to_string(channels) + " width " +
                           std::to_string(width) + (image.distinct ? " distinct" : "") + " dmax " + std::to_string(sc.dmax) +
                           (measured ? " analysis image" : "") + " hue shift " + std::to_string(hueShift));
              std::vector<core::Value> inputs = {velto::testing::imageValue(env, in)};
              if (measured) inputs.push_back(velto::testing::imageValue(env, analysis));
              const NodeRun r = velto::testing::runNode(
                  env, "velto.adjust.density", inputs,
                  {{"mode", mode}, {"reference", sc.reference}, {"dmax", sc.dmax}, {"gammaR", sc.gamma[0]},
                   {"gammaG", sc.gamma[1]}, {"gammaB", sc.gamma[2]}, {"whitePercentile", sc.white},
                   {"blackPercentile", sc.black}, {"exposure", sc.exposure}, {"saturationCoupling", 1.3},
                   {"hueShift", hueShift}});
              ASSERT_NE(r.image(), nullptr);
              // Starting from the input leaves alpha as it was, and covers the saturate mode on
              // one and two channels, where no branch below writes anything.
              std::vector<float> want = samples;
              double largest = 0.0;
              const std::size_t pixels = samples.size() / static_cast<std::size_t>(channels);
              if (mode == 0) {
                for (std::size_t i = 0; i < pixels; ++i) {
                  for (int c = 0; c < colours; ++c) {
                    const double d = rule.density(c, samples[i * channels + c]);
                    largest = std::max(largest, d);
                    // The multiplication by the reciprocal is deliberate: d / dmax can differ in
                    // the last bit, and the comparison allows no tolerance.
                    want[i * channels + c] = static_cast<float>(d * (1.0 / rule.dmax));
                  }
                }
              } else if (mode == 1) {
                const std::vector<float> measuredSamples = measured ? samplesOf(analysis) : samples;
                std::vector<std::uint64_t> counts(4096, 0);
                for (std::size_t i = 0; i < measuredSamples.size() / static_cast<std::size_t>(channels); ++i) {
                  // A channel that the image lacks counts as the base with exposure 1, so in a
                  // two-channel image blue still adds its 0.0722 to the luminance.
                  double e[3] = {1.0, 1.0, 1.0};
                  for (int c = 0; c < colours; ++c) {
                    const double d = rule.density(c, measuredSamples[i * channels + c]);
                    largest = std::max(largest, d);
                    e[c] = rule.exposure(c, d);
                  }
                  // A single channel stands for a grey, so its luminance is its own exposure
                  // instead of being mixed with two base channels.
                  if (colours == 1) e[1] = e[2] = e[0];
                  const double position =
                      std::log10(std::max(0.2126 * e[0] + 0.7152 * e[1] + 0.0722 * e[2], 1.0)) * 0.125 * 4095.0;
                  // NaN and negatives in bin 0, past the last bin in the last.
                  const int bin =
                      !(position >= 0.0) ? 0 : (!(position < 4095.0) ? 4095 : static_cast<int>(position));
                  ++counts[static_cast<std::size_t>(bin)];
                }
                std::uint64_t total = 0;
                for (std::uint64_t n : counts) total += n;
                const auto percentile = [&](double fraction) {
                  std::uint64_t running = 0;
                  for (int i = 0; i < 4096; ++i) {
                    running += counts[static_cast<std::size_t>(i)];
                    // The first bin at which the running count reaches the wanted share decides,
                    // and its upper end is returned. Empty bins before it leave the count
                    // unchanged and do not stop the search.
                    if (static_cast<double>(running) >= fraction * static_cast<double>(total)) {
                      return std::pow(10.0, (static_cast<double>(i + 1) / 4095.0) * 8.0);
                    }
                  }
                  return 1e8;
                };
                // The lower limit keeps white above the base, even when no density was found.
                const double white = std::max(percentile(sc.white / 100.0), 1.000000001);
                double black = 1.0;
                // At percentile 0 black is the base itself. Asking the histogram would return the
                // upper end of bin 0, about 1.0045, and push the thinnest samples below black.
                if (sc.black > 0.0) {
                  const double value = percentile(sc.black / 100.0);
                  // Black and white can fall into the same bin and get the same value. Keeping
                  // black 1e-9 lower leaves the divisor of the gain positive.
                  black = value < 1.0 ? 1.0 : std::min(value, white - 1e-9);
                }
                const double gain = std::exp2(sc.exposure) / (white - black);
                for (std::size_t i = 0; i < pixels; ++i) {
                  for (int c = 0; c < colours; ++c) {
                    const double v =
                        gain * (rule.exposure(c, rule.density(c, samples[i * channels + c])) - black);
                    want[i * channels + c] = static_cast<float>(v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v));
                  }
                }
              } else if (channels >= 3) {
                for (std::size_t i = 0; i < pixels; ++i) {
                  const float* p = samples.data() + i * channels;
                  // The clipped copies serve only to find the saturation; the darkening below
                  // multiplies the original samples, so values beyond 0 … 1 keep their excess.
                  const float cr = clampToUnit(p[0]), cg = clampToUnit(p[1]), cb = clampToUnit(p[2]);
                  const float mx = std::max(cr, std::max(cg, cb));
                  const float mn = std::min(cr, std::min(cg, cb));
                  // Black has no largest channel to divide by and counts as unsaturated.
                  const float s = mx > 0.0f ? (mx - mn) / mx : 0.0f;
                  // The product is formed in float and then widened. Computing it in double would
                  // change the last bits of k and so of the expected samples.
                  const double k = static_cast<double>(1.3f * s);
                  double m = 0.0;
                  float v[3];
                  for (int c = 0; c < 3; ++c) {
                    const double d = rule.density(c, p[c]);
                    // The densest channel steers the whole pixel: it sets how far the hue turns
                    // and feeds the reported maximum.
                    m = std::max(m, d);
                    v[c] = static_cast<float>(static_cast<double>(p[c]) * std::pow(10.0, -d * k));
                  }
                  if (hueShift != 0.0) {
                    const Hsv hsv = hsvFromRgb(v[0], v[1], v[2]);
                    // Written as a negation so that a NaN saturation takes this branch along with
                    // zero. A pixel without hue has nothing to turn and becomes a grey of its own
                    // value.
                    if (!(hsv.s > 0.0f)) {
                      v[0] = v[1] = v[2] = hsv.v;
                    } else {
                      // The turn grows with density: a pixel at density 0 keeps its hue, and one
                      // at dmax gets the full shift.
                      const float n = std::clamp(static_cast<float>(m / rule.dmax), 0.0f, 1.0f);
                      float hue = hsv.h - static_cast<float>(hueShift) * n;
                      hue -= std::trunc(hue);
                      rgbFromHsv(clampToUnit(hue), hsv.s, hsv.v, v[0], v[1], v[2]);
                    }
                  }
                  for (int c = 0; c < 3; ++c) want[i * channels + c] = v[c];
                  largest = std::max(largest, m);
                }
              }
              const std::vector<float> got = samplesOf(*r.image());
              const std::size_t i = velto::testing::firstDifferentSample(got, want);
              // An index equal to the size means that no sample differs. The streamed text is
              // evaluated only on failure, so `got[i]` is not read past the end when all match.
              EXPECT_EQ(i, want.size()) << "sample " << i << ": " << got[i] << " against " << want[i];
              EXPECT_EQ(densityMax(r), largest);
            }
          }
        }
      }
    }
  }
}

// ---- three-strip process ------------------------------------------------------------

TEST_F(FilmDensityTest, TechnicolorPlatesAndPreview) {
  const NodeRun white = velto::testing::runNode(env, "velto.filter.technicolor", {flat(300, 260, 4, 1.0f, 0.7f)},
                                                {{"blackMatrix", 0.5}});
  ASSERT_NE(white.image(0), nullptr);
  // `desc.extra1` tells the outputs apart: 0 on the print, 1 on each plate.
  EXPECT_EQ(white.image(0)->desc.extra1, 0u);
  for (auto [x, y] : velto::testing::kEdgeTilePixels) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(white.image(0)->pixel(x, y, c), 1.0f, 1e-6f);
    EXPECT_EQ(white.image(0)->pixel(x, y, 3), 0.7f);
    // Output 0 is the print and outputs 1 to 3 are the plates. White passes all light, so no plate
    // takes up dye, and the black matrix must not darken the print either.
    for (int plate = 1; plate <= 3; ++plate) {
      const core::ImageBuffer* p = white.image(plate);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->desc.channels, 4);
      EXPECT_EQ(p->desc.extra1, 1u);
      EXPECT_EQ(p->desc.width, 300);
      EXPECT_NEAR(p->pixel(x, y, 0), 0.0f, 1e-6f);  // white encodes to 1 up to float rounding
      // The plates are opaque even though the input's alpha is 0.7; only the print carries that
      // on.
      EXPECT_EQ(p->pixel(x, y, 3), 1.0f);
    }
  }

  // Without dye the print is white and every plate black.
  const core::Value colours = pixels({{0.6f, 0.1f, 0.05f}, {0.02f, 0.3f, 0.5f}}, 3);
  const NodeRun empty = velto::testing::runNode(env, "velto.filter.technicolor", {colours}, {{"dyeDensity", 0.0}});
  for (int x = 0; x < 2; ++x) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(empty.image(0)->pixel(x, 0, c), 1.0f, 1e-6f);
    EXPECT_EQ(empty.image(2)->pixel(x, 0, 1), 0.0f);
  }

  // The default print approximates the colours with three dyes.
  const NodeRun print = velto::testing::runNode(env, "velto.filter.technicolor", {colours});
  // Three dyes do not reproduce a colour exactly, so only the order is checked: the reddish pixel
  // must keep more red than blue.
  EXPECT_GT(print.image(0)->pixel(0, 0, 0), print.image(0)->pixel(0, 0, 2));
  for (int plate = 1; plate <= 3; ++plate) {
    const float a = print.image(plate)->pixel(1, 0, 0);
    EXPECT_TRUE(a >= 0.0f && a <= 1.0f) << plate;
  }
}

TEST_F(FilmDensityTest, TechnicolorProcessesAndControls) {
  const core::Value blue = pixels({{0.05f, 0.1f, 0.8f}}, 3);
  const NodeRun two = velto::testing::runNode(env, "velto.filter.technicolor", {blue}, {{"process", 1LL}});
  ASSERT_NE(two.image(3), nullptr);
  // With this process the third plate still exists but stays black and opaque, so whatever is
  // connected to that output keeps receiving an image.
  EXPECT_EQ(two.image(3)->pixel(0, 0, 0), 0.0f);
  EXPECT_EQ(two.image(3)->pixel(0, 0, 3), 1.0f);

  // The black matrix at luma 0.01 (encoded) multiplies each transmittance by 0.01.
  const float dark = decodeSrgbMirrored(0.01f);
  const Rgb plain = velto::testing::runPixel(env, "velto.filter.technicolor", grey(dark));
  const Rgb matrixed = velto::testing::runPixel(env, "velto.filter.technicolor", grey(dark), {{"blackMatrix", 1.0}});
  for (std::size_t c = 0; c < 3; ++c) {
    // The matrix acts on the encoded values. Both prints are therefore encoded before the factor
    // of 0.01 is compared; in linear light the ratio would be a different one.
    EXPECT_NEAR(encodeSrgbMirrored(matrixed[c]), 0.01f * encodeSrgbMirrored(plain[c]), 1e-6f) << c;
  }

  // Purer dyes keep greys grey.
  const Rgb greyPrint = velto::testing::runPixel(env, "velto.filter.technicolor", grey(0.3f), {{"cleanliness", 2.0}});
  const Rgb greyPlain = velto::testing::runPixel(env, "velto.filter.technicolor", grey(0.3f));
  expectRgb(greyPrint, greyPlain, 1e-6f);

  // A NaN pixel stays in its pixel.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const NodeRun withNan = velto::testing::runNode(env, "velto.filter.technicolor",
                                                  {pixels({{nan, 0.5f, nan}, {0.4f, 0.5f, 0.6f}}, 3)},
                                                  {{"cleanliness", 1.0}, {"blackMatrix", 0.5}});
  for (int c = 0; c < 3; ++c) {
    EXPECT_TRUE(std::isfinite(withNan.image(0)->pixel(0, 0, c)));
    EXPECT_TRUE(std::isfinite(withNan.image(0)->pixel(1, 0, c)));
  }

  // One channel prints red only and keeps one channel; plates keep four.
  const NodeRun one = velto::testing::runNode(env, "velto.filter.technicolor", {flat(2, 2, 1, 0.5f)});
  EXPECT_EQ(one.image(0)->desc.channels, 1);
  EXPECT_EQ(one.image(1)->desc.channels, 4);
}

// ---- colour harmony ------------------------------------------------------------

std::vector<core::Color> harmonyColours(const NodeRun& r) {
  // An output that is missing or holds another type becomes a colour of -1 throughout, which fails
  // the later comparison instead of ending in a null dereference.
  std::vector<core::Color> colours;
  for (int i = 0; i < 4; ++i) {
    const core::Color* c = r.output(i).getIf<core::Color>();
    colours.push_back(c != nullptr ? *c : core::Color{-1, -1, -1, -1});
  }
  return colours;
}

void expectColour(const core::Color& got, const core::Color& want, float tolerance) {
  EXPECT_NEAR(got.r, want.r, tolerance);
  EXPECT_NEAR(got.g, want.g, tolerance);
  EXPECT_NEAR(got.b, want.b, tolerance);
  // Alpha is passed on rather than computed, so it has no tolerance.
  EXPECT_EQ(got.a, want.a);
}

TEST_F(FilmDensityTest, ColorHarmonyDefaults) {
  const NodeRun r = velto::testing::runNode(env, "velto.color.harmony", {});
  const std::vector<core::Color> c = harmonyColours(r);
  expectColour(c[0], {0.200f, 0.699f, 0.800f, 1.0f}, 1e-3f);
  expectColour(c[1], {0.867f, 0.408f, 0.359f, 1.0f}, 1e-3f);
  expectColour(c[2], {0.306f, 0.100f, 0.081f, 1.0f}, 1e-3f);
  expectColour(c[3], {0.800f, 0.536f, 0.503f, 1.0f}, 1e-3f);

  // The palette is five swatches of 100 columns, the base first and then the four outputs in
  // order. Column 99 still shows the base, 100 starts output 0, 299 ends output 1 and 499 ends
  // output 3.
  const core::ImageBuffer* palette = r.image(4);
  ASSERT_NE(palette, nullptr);
  EXPECT_EQ(palette->desc.width, 500);
  EXPECT_EQ(palette->desc.height, 100);
  EXPECT_EQ(palette->desc.channels, 4);
  EXPECT_EQ(palette->pixel(99, 99, 0), 0.8f);  // the base
  EXPECT_EQ(palette->pixel(100, 0, 1), c[0].g);
  EXPECT_EQ(palette->pixel(299, 50, 2), c[1].b);
  EXPECT_EQ(palette->pixel(499, 99, 0), c[3].r);

  const NodeRun ryb = velto::testing::runNode(env, "velto.color.harmony", {}, {{"wheel", 1LL}});
  // The same base on another wheel has a different opposite: a green here, where the default wheel
  // gave a cyan.
  expectColour(harmonyColours(ryb)[0], {0.200f, 0.800f, 0.345f, 1.0f}, 1e-3f);
}

TEST_F(FilmDensityTest, ColorHarmonyRules) {
  const core::Color base{0.8f, 0.25f, 0.2f, 0.5f};
  // Every colour and every palette pixel carries the base's alpha.
  for (long long harmony = 0; harmony <= 5; ++harmony) {
    for (long long wheel = 0; wheel <= 2; ++wheel) {
      const NodeRun r = velto::testing::runNode(env, "velto.color.harmony", {},
                                                {{"baseColor", base}, {"harmony", harmony}, {"wheel", wheel}});
      for (const core::Color& c : harmonyColours(r)) EXPECT_EQ(c.a, 0.5f) << harmony << "/" << wheel;
      // Column 450 lies in the fifth swatch, the one for the last output.
      EXPECT_EQ(r.image(4)->pixel(450, 10, 3), 0.5f);
    }
  }
  // A grey turns into itself on the RGB wheel; its variants lighten and darken.
  const NodeRun greyRun = velto::testing::runNode(env, "velto.color.harmony", {},
                                                  {{"baseColor", core::Color{0.2f, 0.2f, 0.2f, 1.0f}}, {"harmony", 2LL}});
  const std::vector<core::Color> g = harmonyColours(greyRun);
  // With no hue to turn, the first two colours equal the base; only the last two change, one
  // lighter and one darker.
  expectColour(g[0], {0.2f, 0.2f, 0.2f, 1.0f}, 1e-6f);
  expectColour(g[1], {0.2f, 0.2f, 0.2f, 1.0f}, 1e-6f);
  EXPECT_GT(g[2].r, 0.2f);
  EXPECT_LT(g[3].r, 0.2f);
  // The perceptual wheel keeps the CIE lightness: a half turn of a neutral-ish
  // colour keeps its luminance Y.
  const NodeRun lch = velto::testing::runNode(env, "velto.color.harmony", {}, {{"wheel", 2LL}});
  const core::Color turned = harmonyColours(lch)[0];
  // The weights are those of the luminance Y for linear sRGB. The default base (0.8, 0.25, 0.2)
  // comes to about 0.3634, and the turned colour must match it although its channels differ.
  EXPECT_NEAR(0.2126729f * turned.r + 0.7151522f * turned.g + 0.072175f * turned.b,
              0.2126729f * 0.8f + 0.7151522f * 0.25f + 0.072175f * 0.2f, 1e-4f);
  // Monochrome on black: all black.
  const NodeRun black = velto::testing::runNode(env, "velto.color.harmony", {},
                                                {{"baseColor", core::Color{0, 0, 0, 1}}, {"harmony", 5LL}});
  for (const core::Color& c : harmonyColours(black)) expectColour(c, {0, 0, 0, 1}, 1e-6f);
  // Analogous turns by ±spread and ±2 spread on the RGB wheel: the first and
  // last are a 120 degree turn apart at spread 30.
  const NodeRun analogous = velto::testing::runNode(env, "velto.color.harmony", {}, {{"harmony", 4LL}});
  const NodeRun turnedBy = velto::testing::runNode(env, "velto.color.harmony", {}, {{"harmony", 1LL}, {"spread", 120.0}});
  // Two different rules have to arrive at the same hue, which checks the angles of one against the
  // other without fixed numbers.
  expectColour(harmonyColours(analogous)[0], harmonyColours(turnedBy)[1], 1e-5f);
}

TEST_F(FilmDensityTest, ColorHarmonyPaletteSizes) {
  const struct {
    float scale;
    int width;
    int height;
  } cases[] = {{0.5f, 250, 50}, {0.001f, 1, 1}, {0.25f, 125, 25}, {2.0f, 1000, 200}};
  for (const auto& c : cases) {
    const NodeRun r = velto::testing::runNode(env, "velto.color.harmony", {}, {}, c.scale);
    ASSERT_NE(r.image(4), nullptr) << c.scale;
    EXPECT_EQ(r.image(4)->desc.width, c.width);
    EXPECT_EQ(r.image(4)->desc.height, c.height);
  }
  // A render scale past any sensible size reports the palette as too large.
  const NodeRun huge = velto::testing::runNode(env, "velto.color.harmony", {}, {}, 1e9f);
  EXPECT_TRUE(huge.ctx->errorSet);
  EXPECT_EQ(huge.image(4), nullptr);

  // A NaN base colour (from a connection) on the RYB wheel: the stop search
  // still ends inside its table.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const NodeRun r = velto::testing::runNode(env, "velto.color.harmony", {},
                                            {{"baseColor", core::Color{nan, 0.5f, nan, 1.0f}}, {"wheel", 1LL}});
  // Only the presence of the palette is required; what colours a NaN base leads to is left open.
  EXPECT_NE(r.image(4), nullptr);
}

}  // namespace
}  // namespace velto::nodes::detail
