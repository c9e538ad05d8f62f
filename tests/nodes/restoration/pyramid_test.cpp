// The Gaussian and Laplacian pyramids and their blur against references
// written plainly here.
#include "nodes/restoration/pyramid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nodes/filter/gaussian_kernel.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

// A deterministic interleaved buffer in [-0.2, 1.3).
std::vector<float> patternBuffer(int width, int height, int channels) {
  std::vector<float> v(static_cast<std::size_t>(width) * height * channels);
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t h = static_cast<std::uint32_t>(i) * 0x9E3779B1u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    v[i] = -0.2f + 1.5f * static_cast<float>(h % 10007u) / 10007.0f;
  }
  return v;
}

class Pyramids : public ::testing::Test {
 protected:
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx{env, runtime::NodeDescriptor{}};
};

// The sampled Gaussian of sigma as one 2-D correlation in double, edges clamped.
double blurReference(const std::vector<float>& in, int w, int h, int channels, int x, int y, int c, double sigma) {
  const int r = static_cast<int>(std::ceil(3 * sigma));
  const std::vector<float> k = sampledGaussianKernel(sigma, r);
  double sum = 0;
  for (int j = -r; j <= r; ++j) {
    const int yy = std::clamp(y + j, 0, h - 1);
    for (int i = -r; i <= r; ++i) {
      const int xx = std::clamp(x + i, 0, w - 1);
      sum += static_cast<double>(k[static_cast<std::size_t>(j + r)]) * k[static_cast<std::size_t>(i + r)] *
             in[(static_cast<std::size_t>(yy) * w + xx) * channels + c];
    }
  }
  return sum;
}

TEST_F(Pyramids, BlurMatchesTheTwoDimensionalReference) {
  const int w = 23, h = 17, channels = 2;
  const std::vector<float> in = patternBuffer(w, h, channels);
  for (double sigma : {0.2, 1.0, 2.5}) {
    const std::vector<float> out = gaussianBlurInterleaved(ctx, in, w, h, channels, sigma);
    ASSERT_EQ(out.size(), in.size());
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < channels; ++c) {
          ASSERT_NEAR(out[(static_cast<std::size_t>(y) * w + x) * channels + c],
                      blurReference(in, w, h, channels, x, y, c, sigma), 2e-6)
              << "sigma " << sigma << " at " << x << "," << y << "," << c;
        }
      }
    }
  }
}

TEST_F(Pyramids, SmallSigmaAlreadyHasRadiusOneAndNoSigmaCopies) {
  // An impulse: with sigma 0.2 the radius is 1, so exactly the eight
  // neighbours receive weight, the ring beyond none.
  std::vector<float> impulse(7 * 7, 0.0f);
  impulse[3 * 7 + 3] = 1.0f;
  const std::vector<float> out = gaussianBlurInterleaved(ctx, impulse, 7, 7, 1, 0.2);
  EXPECT_GT(out[3 * 7 + 4], 0.0f);
  EXPECT_GT(out[2 * 7 + 2], 0.0f);
  EXPECT_EQ(out[3 * 7 + 5], 0.0f);
  EXPECT_EQ(out[1 * 7 + 3], 0.0f);
  EXPECT_LT(out[3 * 7 + 3], 1.0f);

  const std::vector<float> in = patternBuffer(5, 4, 3);
  for (double sigma : {0.0, -1.0, std::nan("")}) {
    EXPECT_EQ(gaussianBlurInterleaved(ctx, in, 5, 4, 3, sigma), in) << sigma;
  }
}

TEST_F(Pyramids, OddSidesHalveRoundingUp) {
  std::vector<PyramidLevel> g = buildGaussianPyramid(ctx, patternBuffer(5, 3, 2), 5, 3, 2, 4);
  ASSERT_EQ(g.size(), 5u);
  const int sizes[5][2] = {{5, 3}, {3, 2}, {2, 1}, {1, 1}, {1, 1}};
  for (std::size_t i = 0; i < g.size(); ++i) {
    EXPECT_EQ(g[i].width, sizes[i][0]) << i;
    EXPECT_EQ(g[i].height, sizes[i][1]) << i;
    EXPECT_EQ(g[i].pixels.size(), static_cast<std::size_t>(sizes[i][0]) * sizes[i][1] * 2) << i;
  }

  const std::vector<PyramidLevel> one = buildGaussianPyramid(ctx, {0.5f}, 1, 1, 1, 0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].pixels, std::vector<float>{0.5f});
  EXPECT_EQ(buildGaussianPyramid(ctx, {0.5f}, 1, 1, 1, -3).size(), 1u);
}

TEST_F(Pyramids, LevelsKeepTheEvenPixelsOfTheBlurredLevel) {
  const int w = 9, h = 6, channels = 3;
  const std::vector<float> in = patternBuffer(w, h, channels);
  const std::vector<PyramidLevel> g = buildGaussianPyramid(ctx, in, w, h, channels, 1);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].pixels, in);
  const std::vector<float> blurred = gaussianBlurInterleaved(ctx, in, w, h, channels, 1.0);
  ASSERT_EQ(g[1].width, 5);
  ASSERT_EQ(g[1].height, 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      for (int c = 0; c < channels; ++c) {
        EXPECT_EQ(g[1].pixels[(static_cast<std::size_t>(y) * 5 + x) * channels + c],
                  blurred[(static_cast<std::size_t>(2 * y) * w + 2 * x) * channels + c]);
      }
    }
  }
}

TEST_F(Pyramids, ResizeAlignsPixelCentres) {
  // 2 x 2 to 4 x 4: target positions -0.25 (clamped to 0), 0.25, 0.75 and
  // 1.25 (clamped to 1) along each axis.
  const PyramidLevel level{2, 2, {0.0f, 1.0f, 2.0f, 3.0f}};  // p(x, y) = x + 2y
  const std::vector<float> out = upsamplePyramidLevel(level, 1, 4, 4);
  const double pos[4] = {0.0, 0.25, 0.75, 1.0};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(y) * 4 + x], static_cast<float>(pos[x] + 2 * pos[y])) << x << "," << y;
    }
  }
  // A 1 x 1 level stays itself; an empty level or target gives zeros.
  EXPECT_EQ(upsamplePyramidLevel(PyramidLevel{1, 1, {0.3f, 0.7f}}, 2, 1, 1), (std::vector<float>{0.3f, 0.7f}));
  EXPECT_EQ(upsamplePyramidLevel(PyramidLevel{0, 0, {}}, 1, 2, 2), std::vector<float>(4, 0.0f));
  EXPECT_TRUE(upsamplePyramidLevel(level, 1, 0, 3).empty());
}

TEST_F(Pyramids, ConstantImageSurvivesBlurPyramidAndCollapse) {
  const int w = 300, h = 260, channels = 3;
  const std::vector<float> in(static_cast<std::size_t>(w) * h * channels, 0.35f);
  const std::vector<float> blurred = gaussianBlurInterleaved(ctx, in, w, h, channels, 3.0);
  for (float v : blurred) ASSERT_NEAR(v, 0.35f, 1e-6f);

  const std::vector<PyramidLevel> g = buildGaussianPyramid(ctx, in, w, h, channels, 6);
  const std::vector<PyramidLevel> l = buildLaplacianPyramid(g, channels);
  ASSERT_EQ(l.size(), 7u);
  for (std::size_t i = 0; i + 1 < l.size(); ++i) {
    for (float v : l[i].pixels) ASSERT_NEAR(v, 0.0f, 1e-6f) << "level " << i;
  }
  for (float v : l.back().pixels) ASSERT_NEAR(v, 0.35f, 1e-6f);
  const PyramidLevel back = collapseLaplacianPyramid(l, channels);
  ASSERT_EQ(back.width, w);
  ASSERT_EQ(back.height, h);
  for (float v : back.pixels) ASSERT_NEAR(v, 0.35f, 1e-6f);
}

TEST_F(Pyramids, CollapseOfTheLaplacianPyramidReturnsLevelZero) {
  struct Shape {
    int w, h, channels, levels;
  };
  for (const Shape& s : {Shape{37, 29, 3, 4}, Shape{1, 1, 1, 2}, Shape{64, 5, 2, 6}, Shape{4, 4, 4, 0}}) {
    const std::vector<float> in = patternBuffer(s.w, s.h, s.channels);
    const std::vector<PyramidLevel> g = buildGaussianPyramid(ctx, in, s.w, s.h, s.channels, s.levels);
    const std::vector<PyramidLevel> l = buildLaplacianPyramid(g, s.channels);
    ASSERT_EQ(l.size(), g.size());
    for (std::size_t i = 0; i < l.size(); ++i) {
      EXPECT_EQ(l[i].width, g[i].width);
      EXPECT_EQ(l[i].height, g[i].height);
    }
    EXPECT_EQ(l.back().pixels, g.back().pixels);
    const PyramidLevel back = collapseLaplacianPyramid(l, s.channels);
    ASSERT_EQ(back.pixels.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(back.pixels[i], in[i], 1e-6f) << s.w << "x" << s.h << " at " << i;
  }
  EXPECT_TRUE(buildLaplacianPyramid({}, 3).empty());
  EXPECT_TRUE(collapseLaplacianPyramid({}, 3).pixels.empty());
}

TEST_F(Pyramids, SpreadFormsGiveTheSerialBits) {
  const int w = 301, h = 67, channels = 3;
  const std::vector<PyramidLevel> g = buildGaussianPyramid(ctx, patternBuffer(w, h, channels), w, h, channels, 4);
  const std::vector<PyramidLevel> serial = buildLaplacianPyramid(g, channels);
  const std::vector<PyramidLevel> spread = buildLaplacianPyramid(ctx, g, channels);
  ASSERT_EQ(spread.size(), serial.size());
  for (std::size_t i = 0; i < serial.size(); ++i) EXPECT_EQ(spread[i].pixels, serial[i].pixels) << i;
  EXPECT_EQ(collapseLaplacianPyramid(ctx, serial, channels).pixels, collapseLaplacianPyramid(serial, channels).pixels);

  const std::vector<PyramidLevel> weights = buildGaussianPyramid(ctx, patternBuffer(w, h, 1), w, h, 1, 4);
  std::vector<PyramidLevel> a;
  std::vector<PyramidLevel> b;
  for (int k = 0; k < 2; ++k) {
    accumulateWeightedBands(a, serial, weights, channels);
    accumulateWeightedBands(ctx, b, serial, weights, channels);
  }
  ASSERT_EQ(a.size(), serial.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].width, serial[i].width);
    EXPECT_EQ(b[i].pixels, a[i].pixels) << i;
  }
  // Twice the weighted band, fused: 2 x band x weight up to one rounding.
  EXPECT_NEAR(a[0].pixels[5], 2.0f * serial[0].pixels[5] * weights[0].pixels[1], 1e-6f);
}

}  // namespace
}  // namespace velto::nodes::detail
