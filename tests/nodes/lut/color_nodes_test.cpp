// Colour transfer and colour separation against references computed here.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/color.h"
#include "core/lab_planes.h"
#include "nodes/lut/color_separation.h"
#include "runtime/node_register_functions.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

// Default size of the images that image() builds, 300 × 260 = 78000 pixels. The transfer tests
// compare a subset of these pixels with strides of 3, 7 or 9, while labStats still sums over the
// whole image.
constexpr int kWidth = 300;
constexpr int kHeight = 260;

// Maps a unit value u to 0.02 + 0.9u, so 0 becomes 0.02 and 1 becomes 0.92. Test colours therefore
// keep clear of both black and white, and vary from pixel to pixel, which gives each Lab channel a
// spread to divide by.
float pattern(int x, int y, int c, std::uint32_t seed) {
  return 0.02f + 0.9f * testing::hashedUnit(x, y, c, seed);
}

// Normalised CIE Lab of linear sRGB in double precision.
std::array<double, 3> labOf(double r, double g, double b) {
  // Each row is divided by the white point, which equals the row's own sum: 0.4124564 + 0.3575761
  // + 0.1804375 = 0.95047. Linear white (1, 1, 1) thus gives x, y and z of 1, the second row
  // already summing to 1 within rounding.
  const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
  // The cube root and the straight line meet at the threshold: both give about 0.2069 for u =
  // 0.008856452. The line also covers zero and negative input without a special case.
  auto f = [](double u) { return u > 0.008856452 ? std::cbrt(u) : (903.2963 * u + 16) / 116; };
  // L is divided by 100, and a and b by 255 and then moved by 0.5, so a neutral colour has a = b =
  // 0.5. White comes out as {1, 0.5, 0.5}. rgbOfLab undoes exactly this scaling, so the two must
  // change together.
  return {(116 * f(y) - 16) / 100, (f(x) - f(y)) * 500 / 255 + 0.5, (f(y) - f(z)) * 200 / 255 + 0.5};
}

// Inverse of labOf. For {1, 0.5, 0.5} all three of fy, fx and fz are 1, which gives the white
// point and then RGB of 1 within rounding. Nothing is clamped, so a Lab value outside the gamut
// returns RGB below 0 or above 1, and expected values keep that excess.
std::array<double, 3> rgbOfLab(double l, double a, double b) {
  const double fy = (100 * l + 16) / 116;
  const double fx = fy + (a - 0.5) * 255 / 500;
  const double fz = fy - (b - 0.5) * 255 / 200;
  // The threshold is the one of labOf, tested on the cube because u is already the transformed
  // value here. Both functions therefore switch branches at the same colour.
  auto g = [](double u) { return u * u * u > 0.008856452 ? u * u * u : (116 * u - 16) / 903.2963; };
  const double x = 0.95047 * g(fx), y = g(fy), z = 1.08883 * g(fz);
  return {3.2404542 * x - 1.5371385 * y - 0.4985314 * z, -0.969266 * x + 1.8760108 * y + 0.041556 * z,
          0.0556434 * x - 0.2040259 * y + 1.0572252 * z};
}

// Mean and standard deviation in the order L, a, b and in the normalised scale of labOf, not in
// CIE units.
struct Stats {
  double mean[3] = {0, 0, 0};
  double std[3] = {0, 0, 0};
};

// Gathers the sum and the sum of squares in one pass over the pixels, in double precision so that
// rounding stays far below the tolerances of the tests. Alpha does not enter the statistics.
Stats labStats(const core::ImageBuffer& image) {
  Stats s;
  double sum[3] = {0, 0, 0}, square[3] = {0, 0, 0};
  const int n = image.desc.channels;
  for (int y = 0; y < image.desc.height; ++y) {
    for (int x = 0; x < image.desc.width; ++x) {
      // Channels the image lacks count as 0, so a one-channel image is measured as pure red and
      // not as grey. The expected values of the one- and two-channel cases rest on this.
      const auto lab = labOf(image.pixel(x, y, 0), n >= 2 ? image.pixel(x, y, 1) : 0, n >= 3 ? image.pixel(x, y, 2) : 0);
      for (int c = 0; c < 3; ++c) {
        sum[c] += lab[static_cast<std::size_t>(c)];
        square[c] += lab[static_cast<std::size_t>(c)] * lab[static_cast<std::size_t>(c)];
      }
    }
  }
  const double count = static_cast<double>(image.desc.width) * image.desc.height;
  for (int c = 0; c < 3; ++c) {
    s.mean[c] = sum[c] / count;
    // The variance is the mean of the squares minus the square of the mean, divided by n and not n
    // - 1: values 1 and 3 give 10 / 2 - 2 * 2 = 1. For a flat image rounding can push the
    // difference just below 0, and without the max the root would be NaN.
    s.std[c] = std::sqrt(std::max(0.0, square[c] / count - s.mean[c] * s.mean[c]));
  }
  return s;
}

class ColorNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest builds a new fixture for each test, so both nodes are registered into a new
    // environment each time. A failed ASSERT here keeps the test body from running, where
    // evaluate() would look up the type ids.
    ASSERT_TRUE(registerColorTransferNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerColorSeparationNode(env.nodes, env.builtin));
  }

  core::Value image(int channels, std::uint32_t seed, int width = kWidth, int height = kHeight) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels,
                                                       [&](int x, int y, int c) { return pattern(x, y, c, seed); }));
  }
  // The colour has four entries whatever the channel count, so the index c stays in range up to
  // alpha. Surplus entries go unused when fewer channels are asked for.
  core::Value solid(int channels, std::array<float, 4> colour, int width = 3, int height = 2) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels,
                                                       [&](int, int, int c) { return colour[static_cast<std::size_t>(c)]; }));
  }

  // Inputs are set by position and parameters by key, and both must be in place before run(). The
  // context is returned because it holds the outputs; the node itself is gone by then. The error
  // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<testing::TestEvalContext> evaluate(std::string_view typeId, std::vector<core::Value> inputs,
                                                     const Params& params = {}) {
    std::unique_ptr<runtime::INode> node = env.createNode(typeId);
    auto ctx = std::make_unique<testing::TestEvalContext>(env, node->descriptor());
    for (std::size_t i = 0; i < inputs.size(); ++i) ctx->setInput(static_cast<int>(i), std::move(inputs[i]));
    for (const auto& [key, value] : params) ctx->setParam(key, value);
    ctx->run(*node);
    EXPECT_FALSE(ctx->errorSet) << ctx->error;
    return ctx;
  }

  testing::NodeTestEnv env;
};

// ---- Transfer --------------------------------------------------------------------

TEST_F(ColorNodes, LabStatisticsMatchADirectSum) {
  for (const int channels : {1, 2, 3, 4}) {
    const core::Value input = image(channels, 4);
    testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
    const NormalizedLabImage lab = convertToNormalizedLabWithStats(ctx, *testing::valueImage(input));
    const Stats expected = labStats(*testing::valueImage(input));
    const float means[3] = {lab.meanL, lab.meanA, lab.meanB};
    const float deviations[3] = {lab.stdL, lab.stdA, lab.stdB};
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(means[c], expected.mean[c], 1e-5) << channels << " " << c;
      EXPECT_NEAR(deviations[c], expected.std[c], 1e-5) << channels << " " << c;
    }
    // The Lab image has three channels for one-channel and four-channel input alike.
    EXPECT_EQ(lab.lab.desc.channels, 3);
  }
}

TEST_F(ColorNodes, TransferMatchesTheReference) {
  for (const int channels : {1, 3, 4}) {
    for (const double amount : {1.0, 0.5}) {
      const core::Value target = image(channels, 1);
      // The reference has another size than the target on purpose: only its statistics enter the
      // formula, so no pixel of it corresponds to a target pixel.
      const core::Value reference = image(3, 2, 97, 53);
      auto ctx = evaluate("velto.color.transfer", {target, reference}, {{"amount", amount}});
      const core::ImageBuffer* out = testing::valueImage(ctx->outputs[0]);
      ASSERT_TRUE(out);
      ASSERT_EQ(out->desc.channels, channels);
      const core::ImageBuffer& in = *testing::valueImage(target);
      const Stats t = labStats(in);
      const Stats r = labStats(*testing::valueImage(reference));
      double worst = 0;
      for (int y = 0; y < kHeight; y += 9) {
        for (int x = 0; x < kWidth; x += 7) {
          const double p[3] = {in.pixel(x, y, 0), channels >= 2 ? in.pixel(x, y, 1) : 0.0, channels >= 3 ? in.pixel(x, y, 2) : 0.0};
          const auto lab = labOf(p[0], p[1], p[2]);
          double moved[3];
          // The distance from the target mean is scaled by the ratio of the deviations and added
          // to the reference mean. With target 0.5 ± 0.1 and reference 0.4 ± 0.2, a value of 0.6
          // becomes 0.4 + 2 * 0.1 = 0.6. The target deviation must not be 0 here; the flat target
          // has its own test.
          for (int c = 0; c < 3; ++c) moved[c] = r.mean[c] + r.std[c] / t.std[c] * (lab[static_cast<std::size_t>(c)] - t.mean[c]);
          const auto rgb = rgbOfLab(moved[0], moved[1], moved[2]);
          for (int c = 0; c < std::min(channels, 3); ++c) {
            // The amount blends in linear RGB and not in Lab: 0.5 lands halfway between the input
            // pixel and the transferred one.
            const double expected = p[c] + amount * (rgb[static_cast<std::size_t>(c)] - p[c]);
            worst = std::max(worst, std::fabs(out->pixel(x, y, c) - expected));
          }
          if (channels == 4) {
            // Alpha is compared exactly, since it has to pass through without going through Lab or
            // the blend.
            ASSERT_EQ(out->pixel(x, y, 3), in.pixel(x, y, 3));
          }
        }
      }
      EXPECT_LT(worst, 2e-4) << channels << " channels, amount " << amount;
    }
  }
}

TEST_F(ColorNodes, TransferOntoItselfAndAmountZero) {
  const core::Value target = image(4, 3);
  // With equal statistics the ratio is 1 and both means cancel, so each pixel maps to itself. The
  // tolerance is left for the trip to Lab and back.
  auto same = evaluate("velto.color.transfer", {target, target});
  const core::ImageBuffer& in = *testing::valueImage(target);
  const core::ImageBuffer& out = *testing::valueImage(same->outputs[0]);
  for (int y = 0; y < kHeight; y += 3) {
    for (int x = 0; x < kWidth; x += 3) {
      for (int c = 0; c < 4; ++c) ASSERT_NEAR(out.pixel(x, y, c), in.pixel(x, y, c), 1e-4f);
    }
  }
  // Amount 0 hands the target on as it is, without reading the reference.
  auto none = evaluate("velto.color.transfer", {target, core::Value()}, {{"amount", 0.0}});
  // Comparing the holders and not the pixels tells passing the value on apart from writing an
  // equal image. The empty reference shows that evaluation succeeds without one at this amount.
  EXPECT_EQ(none->outputs[0].holder, target.holder);
}

// A flat target has a deviation of 0, so the ratio of the deviations has no meaning. Each pixel
// equals the target mean, its distance from it is 0, and the reference mean is left as the result.
// One pixel is enough to check because all are alike.
TEST_F(ColorNodes, TransferOfAFlatTargetShiftsToTheReferenceMean) {
  const core::Value flat = solid(3, {0.2f, 0.3f, 0.4f, 1.0f}, 40, 30);
  const core::Value reference = image(3, 8, 50, 50);
  auto ctx = evaluate("velto.color.transfer", {flat, reference});
  const Stats r = labStats(*testing::valueImage(reference));
  const auto expected = rgbOfLab(r.mean[0], r.mean[1], r.mean[2]);
  const core::ImageBuffer& out = *testing::valueImage(ctx->outputs[0]);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out.pixel(5, 5, c), expected[static_cast<std::size_t>(c)], 1e-4);
}

// ---- Separation ------------------------------------------------------------------

std::array<core::Color, 5> defaultInks() {
  // The tests run the node with only a count and compare it with a model built from these inks, so
  // this list has to equal the node's own default colours. Entry 1 is the second ink, the one
  // whose plate is outputs[2].
  return {core::Color{0.05f, 0.3f, 0.7f, 1.0f}, core::Color{0.8f, 0.08f, 0.12f, 1.0f},
          core::Color{0.9f, 0.75f, 0.05f, 1.0f}, core::Color{0.1f, 0.55f, 0.25f, 1.0f},
          core::Color{0.35f, 0.12f, 0.55f, 1.0f}};
}

TEST_F(ColorNodes, SeparationFindsTheInkOfAPixel) {
  const InkModel model = InkModel::from(2, defaultInks());
  // Five slots are needed whatever the ink count: densities() also fills those beyond it, and with
  // two inks d[2] must be exactly 0.
  double d[5];
  const float ink1[3] = {0.05f, 0.3f, 0.7f};
  model.densities(ink1, d);
  EXPECT_NEAR(d[0], 1.0, 0.05);
  EXPECT_NEAR(d[1], 0.0, 0.05);
  EXPECT_EQ(d[2], 0.0);
  float rgb[3];
  model.overprint(d, rgb);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb[c], ink1[c], 0.03f);

  const float white[3] = {1, 1, 1};
  model.densities(white, d);
  EXPECT_NEAR(d[0], 0.0, 1e-12);  // up to the rounding of enc(1)
  EXPECT_NEAR(d[1], 0.0, 1e-12);
  model.overprint(d, rgb);
  EXPECT_NEAR(rgb[0], 1.0f, 1e-6f);

  // The ink count is limited to 2 to 5: a request of 0 gives 2 and a request of 9 gives 5.
  EXPECT_EQ(InkModel::from(0, defaultInks()).count, 2);
  EXPECT_EQ(InkModel::from(9, defaultInks()).count, 5);
  std::array<core::Color, 5> whites;
  whites.fill(core::Color{1, 1, 1, 1});
  EXPECT_EQ(InkModel::from(5, whites).step, 0.0);
}

TEST_F(ColorNodes, SeparationPlatesAndPreview) {
  // Row 0 is ink 2, row 1 white; four channels with alpha 0.25.
  const core::Value input = testing::imageValue(env, testing::makeImage(env.pool, 4, 2, 4, [](int, int y, int c) {
    const float ink2[4] = {0.8f, 0.08f, 0.12f, 0.25f};
    // Channel 3 takes the 0.25 in both rows, so the white row has the same alpha as the ink row.
    return y == 0 || c == 3 ? ink2[c] : 1.0f;
  }));
  auto ctx = evaluate("velto.color.separation", {input}, {{"count", 4LL}});
  const core::ImageBuffer* preview = testing::valueImage(ctx->outputs[0]);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->desc.channels, 4);
  EXPECT_EQ(preview->pixel(1, 0, 3), 0.25f);
  EXPECT_NEAR(preview->pixel(1, 1, 0), 1.0f, 1e-6f);
  // Output 0 is the preview and outputs 1 to 5 are the plates, all present even though the count
  // is 4. Plates are opaque grey images with alpha 1, while the preview keeps the input's 0.25.
  for (int i = 1; i <= 5; ++i) {
    const core::ImageBuffer* plate = testing::valueImage(ctx->outputs[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(plate);
    EXPECT_EQ(plate->desc.channels, 4);
    EXPECT_EQ(plate->desc.extra1, 1u);
    EXPECT_EQ(plate->pixel(2, 0, 3), 1.0f);
    EXPECT_NEAR(plate->pixel(2, 1, 0), 0.0f, 1e-12f) << i;  // white needs no ink
    if (i == 5) {
      EXPECT_EQ(plate->pixel(2, 0, 0), 0.0f);  // beyond the count: black
    }
    EXPECT_EQ(plate->pixel(2, 0, 0), plate->pixel(2, 0, 2));
  }
  EXPECT_GT(testing::valueImage(ctx->outputs[2])->pixel(0, 0, 0), 0.9f);

  // Five white inks: nothing to separate, a white preview.
  Params whites = {{"count", 5LL}};
  for (const char* key : {"ink1", "ink2", "ink3", "ink4", "ink5"}) whites.emplace_back(key, core::Color{1, 1, 1, 1});
  auto white = evaluate("velto.color.separation", {image(3, 5, 20, 10)}, whites);
  // The input is a varied pattern, so a white preview and black plates can only come from the inks
  // and not from the picture.
  EXPECT_NEAR(testing::valueImage(white->outputs[0])->pixel(3, 3, 1), 1.0f, 1e-6f);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(testing::valueImage(white->outputs[static_cast<std::size_t>(i)])->pixel(3, 3, 0), 0.0f);
}

TEST_F(ColorNodes, SeparationPlatesEqualTheSinglePixelSolve) {
  // Pixels are solved several at a time; every one, the last of a row whose
  // length is no multiple of that included, must equal the solve of that
  // pixel alone.
  for (const long long count : {2LL, 3LL, 5LL}) {
    // A width of 13 is odd and prime, so groups of any size from 2 to 12 leave a remainder at the
    // end of each row. Plates and preview are compared with exact equality, not within a
    // tolerance.
    const core::Value input = image(3, 7, 13, 3);
    auto ctx = evaluate("velto.color.separation", {input}, {{"count", count}});
    const InkModel model = InkModel::from(static_cast<int>(count), defaultInks());
    const core::ImageBuffer& in = *testing::valueImage(input);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 13; ++x) {
        const float colour[3] = {in.pixel(x, y, 0), in.pixel(x, y, 1), in.pixel(x, y, 2)};
        double d[5];
        model.densities(colour, d);
        float rgb[3];
        model.overprint(d, rgb);
        for (int i = 0; i < 5; ++i) {
          ASSERT_EQ(testing::valueImage(ctx->outputs[static_cast<std::size_t>(i + 1)])->pixel(x, y, 0),
                    static_cast<float>(d[i]))
              << "count " << count << " pixel " << x << "," << y << " plate " << i + 1;
        }
        for (int c = 0; c < 3; ++c) ASSERT_EQ(testing::valueImage(ctx->outputs[0])->pixel(x, y, c), rgb[c]);
      }
    }
  }
}

TEST_F(ColorNodes, SeparationReadsGreyAsRedOnly) {
  auto grey = evaluate("velto.color.separation", {solid(1, {0.5f, 0, 0, 0})});
  auto red = evaluate("velto.color.separation", {solid(3, {0.5f, 0, 0, 0})});
  EXPECT_EQ(testing::valueImage(grey->outputs[0])->desc.channels, 1);
  // The same 0.5 as a single channel and as (0.5, 0, 0) must give identical results, because
  // missing green and blue count as 0. A reading as neutral grey would change the densities.
  EXPECT_EQ(testing::valueImage(grey->outputs[0])->pixel(1, 1, 0), testing::valueImage(red->outputs[0])->pixel(1, 1, 0));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(testing::valueImage(grey->outputs[static_cast<std::size_t>(i)])->pixel(0, 0, 0),
              testing::valueImage(red->outputs[static_cast<std::size_t>(i)])->pixel(0, 0, 0));
  }
}

}  // namespace
}  // namespace velto::nodes::detail
