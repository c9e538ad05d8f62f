// The FFT path of the film family's Gaussian against the shared direct blur.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/gaussian_blur.h"
#include "nodes/film/wide_gaussian.h"
#include "nodes/filter/gaussian_kernel.h"
#include "tests/nodes/film/film_test_support.h"

namespace velto::nodes::detail {
namespace {

using namespace film_test;

// Blurs test pictures once through the FFT and once by direct correlation with the same sampled
// kernel, and demands equal samples within 2e-6. Each BlurCase is one picture size and sigma; the
// parameterised test turns the sigma into a radius, runs both paths and then the entry point that
// chooses between them. A separate test pins down the radius rule, including sigmas that give no
// usable kernel.
struct BlurCase {
  const char* name;
  int width;
  int height;
  int channels;
  double sigma;
};

class WideGaussianCases : public ::testing::TestWithParam<BlurCase> {};

TEST_P(WideGaussianCases, FftEqualsTheDirectCorrelation) {
  const BlurCase& bc = GetParam();
  FilmEnv env;
  // The film grain node only lends its descriptor, which the blur functions take along with the
  // context.
  const auto node = env.createNode("velto.filter.filmgrain");
  testing::TestEvalContext ctx(env, node->descriptor());
  const core::ImageBuffer in = testPicture(env.pool, bc.width, bc.height, bc.channels);
  const int radius = *gaussianKernelRadius(ctx, node->descriptor(), bc.sigma);
  // The reference uses the same sigma and radius as the FFT call, so a difference cannot come from
  // the kernel's size.
  const core::ImageBuffer direct = applyGaussianBlur(ctx, in, sampledGaussianKernel(bc.sigma, radius), radius);
  const std::optional<core::ImageBuffer> fft = blurSampledGaussianByFft(ctx, node->descriptor(), in, bc.sigma, radius);
  ASSERT_TRUE(fft);
  ASSERT_EQ(fft->desc.width, bc.width);
  ASSERT_EQ(fft->desc.channels, bc.channels);
  for (int y = 0; y < bc.height; ++y) {
    for (int x = 0; x < bc.width; ++x) {
      for (int c = 0; c < bc.channels; ++c) {
        ASSERT_NEAR(fft->pixel(x, y, c), direct.pixel(x, y, c), 2e-6) << x << "," << y << "," << c;
      }
    }
  }
  // The public entry point picks a path by radius; both give this result.
  const std::optional<core::ImageBuffer> chosen = blurSampledGaussian(ctx, node->descriptor(), in, bc.sigma, radius);
  ASSERT_TRUE(chosen);
  EXPECT_NEAR(chosen->pixel(bc.width / 2, bc.height - 1, 0), direct.pixel(bc.width / 2, bc.height - 1, 0), 2e-6);
}

// The radius is three sigma rounded up: 150 on the 37 × 23 picture and 120 on the single pixel, so
// there most of the kernel lies beyond the edge.
INSTANTIATE_TEST_SUITE_P(
    Blurs, WideGaussianCases,
    ::testing::Values(BlurCase{"ShortKernel", 45, 31, 3, 1.5}, BlurCase{"KernelBeyondTheImage", 37, 23, 2, 50.0},
                      BlurCase{"LongKernelAcrossTiles", 300, 260, 1, 25.0}, BlurCase{"OnePixel", 1, 1, 4, 40.0},
                      BlurCase{"OneRow", 70, 1, 3, 30.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WideGaussian, KernelRadiusIsTheCeilingOfThreeSigma) {
  FilmEnv env;
  const auto node = env.createNode("velto.filter.filmgrain");
  testing::TestEvalContext ctx(env, node->descriptor());
  // 3 · 22.5 = 67.5 rounds up to 68, and further down 3 · 0.1 = 0.3 rounds up to 1.
  EXPECT_EQ(gaussianKernelRadius(ctx, node->descriptor(), 22.5), 68);
  EXPECT_EQ(gaussianKernelRadius(ctx, node->descriptor(), 4000.0), 12000);
  EXPECT_EQ(gaussianKernelRadius(ctx, node->descriptor(), 0.1), 1);
  EXPECT_EQ(gaussianKernelRadius(ctx, node->descriptor(), 0.0), 0);
  EXPECT_EQ(gaussianKernelRadius(ctx, node->descriptor(), std::nan("")), 0);
  // Has to come before the next call, which sets the error on this shared context. Zero and NaN
  // count as no blur, not as errors.
  EXPECT_FALSE(ctx.errorSet);
  EXPECT_EQ(gaussianKernelRadius(ctx, node->descriptor(), 1e30), std::nullopt);
  EXPECT_NE(ctx.error.find("zu groß"), std::string::npos) << ctx.error;
}

}  // namespace
}  // namespace velto::nodes::detail
