// The Gaussian and Laplacian pyramids and their blur against references
// written plainly here.
#include "nodes/restoration/pyramid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "nodes/filter/gaussian_kernel.h"
#include "tests/support/node_test_support.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {
namespace {

// A deterministic interleaved buffer in [-0.2, 1.3).
std::vector<float> patternBuffer(int width, int height, int channels) {
  // The product is formed in size_t because the first factor is cast, so the later int factors are
  // widened before multiplying.
  std::vector<float> v(static_cast<std::size_t>(width) * height * channels);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Unsigned multiplication wraps modulo 2^32, so the hash gives the same buffer on each run.
    // Index 0 hashes to 0 and yields exactly -0.2. The remainder is at most 10006, which keeps the
    // quotient below 1 and the sample below 1.3.
    std::uint32_t h = static_cast<std::uint32_t>(i) * 0x9E3779B1u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    v[i] = -0.2f + 1.5f * static_cast<float>(h % 10007u) / 10007.0f;
  }
  return v;
}

// Holds the evaluation context that the blur and pyramid calls need. ctx is built from env, so env
// must stay declared first: members are constructed in declaration order. GoogleTest makes a new
// fixture for each test, so no state passes between tests.
class Pyramids : public ::testing::Test {
 protected:
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx{env, runtime::NodeDescriptor{}};
};

// The sampled Gaussian of sigma as one 2-D correlation in double, edges clamped.
double blurReference(const std::vector<float>& in, int w, int h, int channels, int x, int y, int c, double sigma) {
  // The kernel reaches three sigmas, rounded up to whole pixels: sigma 0.2 gives radius 1, 1.0
  // gives 3 and 2.5 gives 8. The weights are then read at offset + r, from 0 to 2r.
  const int r = static_cast<int>(std::ceil(3 * sigma));
  const std::vector<float> k = sampledGaussianKernel(sigma, r);
  double sum = 0;
  for (int j = -r; j <= r; ++j) {
    const int yy = std::clamp(y + j, 0, h - 1);
    for (int i = -r; i <= r; ++i) {
      const int xx = std::clamp(x + i, 0, w - 1);
      // The 2-D weight is the product of two 1-D weights. Casting the first one makes the whole
      // product and the sum run in double, so the reference adds hardly any rounding of its own.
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
  // Sample (4, 3) is a direct neighbour of the impulse at (3, 3), and (2, 2) below is a diagonal
  // one, so weight must spread along both axes.
  EXPECT_GT(out[3 * 7 + 4], 0.0f);
  EXPECT_GT(out[2 * 7 + 2], 0.0f);
  // Two pixels away along the row, and on the next line two pixels up the column. Exact zero is
  // required, since a radius above 1 would leave at least a tiny weight there.
  EXPECT_EQ(out[3 * 7 + 5], 0.0f);
  EXPECT_EQ(out[1 * 7 + 3], 0.0f);
  EXPECT_LT(out[3 * 7 + 3], 1.0f);

  const std::vector<float> in = patternBuffer(5, 4, 3);
  // Zero, negative and NaN sigmas must return the input bit by bit. NaN needs its own case because
  // it compares false with everything, so a guard written as sigma <= 0 would let it through.
  for (double sigma : {0.0, -1.0, std::nan("")}) {
    EXPECT_EQ(gaussianBlurInterleaved(ctx, in, 5, 4, 3, sigma), in) << sigma;
  }
}

TEST_F(Pyramids, OddSidesHalveRoundingUp) {
  std::vector<PyramidLevel> g = buildGaussianPyramid(ctx, patternBuffer(5, 3, 2), 5, 3, 2, 4);
  ASSERT_EQ(g.size(), 5u);
  // Each side becomes (n + 1) / 2: 5 goes to 3, 2, 1 and 3 goes to 2, 1. A side of 1 stays 1, and
  // the requested four reductions are still carried out, so the last two levels are both 1 x 1.
  const int sizes[5][2] = {{5, 3}, {3, 2}, {2, 1}, {1, 1}, {1, 1}};
  for (std::size_t i = 0; i < g.size(); ++i) {
    EXPECT_EQ(g[i].width, sizes[i][0]) << i;
    EXPECT_EQ(g[i].height, sizes[i][1]) << i;
    EXPECT_EQ(g[i].pixels.size(), static_cast<std::size_t>(sizes[i][0]) * sizes[i][1] * 2) << i;
  }

  const std::vector<PyramidLevel> one = buildGaussianPyramid(ctx, {0.5f}, 1, 1, 1, 0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].pixels, std::vector<float>{0.5f});
  // A negative level count behaves like 0: level zero alone is returned.
  EXPECT_EQ(buildGaussianPyramid(ctx, {0.5f}, 1, 1, 1, -3).size(), 1u);
}

// Pins how a level is made from the one before: blur with sigma 1.0, then keep the pixels at even
// coordinates. For 9 x 6 the result is 5 x 3, taken from columns 0 to 8 and rows 0 to 4, so the
// last row of the odd-numbered index 5 is dropped.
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
        // Exact equality works here because both sides come from the same blur routine and
        // decimation does no arithmetic.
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
      // The level is linear in x and y, so bilinear interpolation reproduces the plane at the
      // clamped positions. Target (1, 2) lies at (0.25, 0.75) and gives 0.25 + 2 * 0.75 = 1.75.
      EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(y) * 4 + x], static_cast<float>(pos[x] + 2 * pos[y])) << x << "," << y;
    }
  }
  // A 1 x 1 level stays itself; an empty level or target gives zeros.
  EXPECT_EQ(upsamplePyramidLevel(PyramidLevel{1, 1, {0.3f, 0.7f}}, 2, 1, 1), (std::vector<float>{0.3f, 0.7f}));
  EXPECT_EQ(upsamplePyramidLevel(PyramidLevel{0, 0, {}}, 1, 2, 2), std::vector<float>(4, 0.0f));
  // A target side of 0 leaves no samples to fill, so the result is an empty vector and not a
  // zero-filled one.
  EXPECT_TRUE(upsamplePyramidLevel(level, 1, 0, 3).empty());
}

// A constant stays constant only if the blur weights sum to 1 and the edges repeat the border
// pixel. Seven levels, from 300 x 260 down to 5 x 5, pass through odd and even sides, so a drift
// in any step would build up in the collapse.
TEST_F(Pyramids, ConstantImageSurvivesBlurPyramidAndCollapse) {
  const int w = 300, h = 260, channels = 3;
  const std::vector<float> in(static_cast<std::size_t>(w) * h * channels, 0.35f);
  const std::vector<float> blurred = gaussianBlurInterleaved(ctx, in, w, h, channels, 3.0);
  for (float v : blurred) ASSERT_NEAR(v, 0.35f, 1e-6f);

  const std::vector<PyramidLevel> g = buildGaussianPyramid(ctx, in, w, h, channels, 6);
  const std::vector<PyramidLevel> l = buildLaplacianPyramid(g, channels);
  ASSERT_EQ(l.size(), 7u);
  // The loop stops before the last level. Only the levels above it hold differences, which vanish
  // for a constant; the last one keeps the coarsest Gaussian level and therefore still holds 0.35.
  for (std::size_t i = 0; i + 1 < l.size(); ++i) {
    for (float v : l[i].pixels) ASSERT_NEAR(v, 0.0f, 1e-6f) << "level " << i;
  }
  for (float v : l.back().pixels) ASSERT_NEAR(v, 0.35f, 1e-6f);
  const PyramidLevel back = collapseLaplacianPyramid(l, channels);
  ASSERT_EQ(back.width, w);
  ASSERT_EQ(back.height, h);
  for (float v : back.pixels) ASSERT_NEAR(v, 0.35f, 1e-6f);
}

// The round trip holds whatever the blur does, because each band stores exactly what the resized
// coarser level misses. Only the rounding of one subtraction and one addition per level remains,
// hence a tolerance instead of equality.
TEST_F(Pyramids, CollapseOfTheLaplacianPyramidReturnsLevelZero) {
  struct Shape {
    int w, h, channels, levels;
  };
  // The shapes cover odd sides, a single pixel, a height that reaches 1 well before the width (5,
  // 3, 2, 1 against 64, 32, 16, 8) and zero reductions, where the pyramid is level zero alone and
  // has no bands.
  for (const Shape& s : {Shape{37, 29, 3, 4}, Shape{1, 1, 1, 2}, Shape{64, 5, 2, 6}, Shape{4, 4, 4, 0}}) {
    const std::vector<float> in = patternBuffer(s.w, s.h, s.channels);
    const std::vector<PyramidLevel> g = buildGaussianPyramid(ctx, in, s.w, s.h, s.channels, s.levels);
    const std::vector<PyramidLevel> l = buildLaplacianPyramid(g, s.channels);
    ASSERT_EQ(l.size(), g.size());
    for (std::size_t i = 0; i < l.size(); ++i) {
      EXPECT_EQ(l[i].width, g[i].width);
      EXPECT_EQ(l[i].height, g[i].height);
    }
    // The coarsest level is carried over unchanged, since there is nothing coarser to subtract.
    // The collapse starts from it.
    EXPECT_EQ(l.back().pixels, g.back().pixels);
    const PyramidLevel back = collapseLaplacianPyramid(l, s.channels);
    ASSERT_EQ(back.pixels.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(back.pixels[i], in[i], 1e-6f) << s.w << "x" << s.h << " at " << i;
  }
  EXPECT_TRUE(buildLaplacianPyramid({}, 3).empty());
  EXPECT_TRUE(collapseLaplacianPyramid({}, 3).pixels.empty());
}

// The overloads that take ctx must agree with those that don't, for building bands, collapsing
// them and accumulating weighted ones. These comparisons use float equality, which treats +0 and
// -0 as equal.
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
  // The first pass starts from empty vectors, which have to take their shapes from the bands; the
  // second adds onto what is already there. One pass alone would not show whether the call adds or
  // overwrites.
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

// A buffer of the pattern with NaN, infinities, -0, subnormals and values
// whose resized doubles leave float's range at every `spacing`-th sample.
std::vector<float> edgeValueBuffer(int width, int height, int channels, std::size_t spacing) {
  std::vector<float> v = patternBuffer(width, height, channels);
  // The two values of size 3.4e38 sit just under float's largest finite value, so subtracting one
  // from the other overflows to infinity.
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            -0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            -1e-40f,
                            3.4e38f,
                            -3.4e38f};
  // The specials take turns: with spacing 7, sample 0 is NaN, 7 is +infinity, and 56 starts again
  // with NaN. A spacing of 0 is not allowed, as it is both the divisor and the loop step.
  for (std::size_t i = 0; i < v.size(); i += spacing) v[i] = specials[(i / spacing) % 8];
  return v;
}

// The resize as one expression per sample: both rows interpolated along the
// row in double, then mixed, then rounded (how the pyramids resized before
// the interpolated rows were kept).
std::vector<float> resizeReference(const PyramidLevel& level, int channels, int width, int height) {
  std::vector<float> out(static_cast<std::size_t>(width) * height * channels, 0.0f);
  auto tap = [](int source, int target, int i, int& i0, int& i1, double& f) {
    // Maps the centre of target pixel i into the source. For 5 to 10 pixels, i = 3 gives 0.5 * 3.5
    // - 0.5 = 1.25, hence taps 1 and 2 with f = 0.25. The source needs at least one pixel, because
    // std::clamp requires its lower bound not to exceed the upper.
    const double s = std::clamp(static_cast<double>(source) / target * (i + 0.5) - 0.5, 0.0, source - 1.0);
    i0 = static_cast<int>(s);
    // At the last source pixel both taps coincide and f is 0. Without the limit the second tap
    // would read past the row.
    i1 = std::min(i0 + 1, source - 1);
    f = s - i0;
  };
  auto at = [&](int x, int y, int c) {
    return level.pixels[(static_cast<std::size_t>(y) * level.width + x) * channels + c];
  };
  for (int y = 0; y < height; ++y) {
    int y0, y1;
    double fy;
    tap(level.height, height, y, y0, y1, fy);
    for (int x = 0; x < width; ++x) {
      int x0, x1;
      double fx;
      tap(level.width, width, x, x0, x1, fx);
      for (int c = 0; c < channels; ++c) {
        // Both products are always formed, even with fx = 0. Zero times NaN or infinity is NaN, so
        // skipping a tap of zero weight would change the result for the edge values.
        const double bottom = fx * at(x1, y1, c) + (1.0 - fx) * at(x0, y1, c);
        const double top = fx * at(x1, y0, c) + (1.0 - fx) * at(x0, y0, c);
        out[(static_cast<std::size_t>(y) * width + x) * channels + c] =
            static_cast<float>(fy * bottom + (1.0 - fy) * top);
      }
    }
  }
  return out;
}

void expectSameSamples(const std::vector<float>& got, const std::vector<float>& expected, const std::string& what) {
  ASSERT_EQ(got.size(), expected.size()) << what;
  // Edge buffers contain NaN, which never equals itself, so plain vector equality would fail even
  // on identical results. The helper's index equals the size when no sample differs.
  const std::size_t i = testing::firstDifferentSample(got, expected);
  // The message is streamed only when the check fails, so got[i] is not read with i equal to the
  // size.
  EXPECT_EQ(i, expected.size()) << what << ": sample " << i << " is " << got[i] << ", not " << expected[i];
}

TEST_F(Pyramids, ResizedRowsGiveTheOneExpressionBits) {
  struct Case {
    int w, h, channels, width, height;
  };
  // Halving's inverse, odd sides, a row or column of one, shrinking (source
  // rows skipped between target rows) and five channels.
  const Case cases[] = {{5, 4, 4, 10, 8},   {13, 7, 3, 25, 13}, {1, 6, 2, 9, 11}, {7, 1, 1, 3, 5},
                        {11, 9, 1, 4, 3},   {3, 17, 5, 8, 6},   {64, 33, 4, 127, 65}};
  for (const Case& c : cases) {
    // A spacing of 7 shares no factor with any channel count used here, so the special values move
    // through the channels instead of staying in one.
    const PyramidLevel level{c.w, c.h, edgeValueBuffer(c.w, c.h, c.channels, 7)};
    const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.channels) +
                             " to " + std::to_string(c.width) + "x" + std::to_string(c.height);
    expectSameSamples(upsamplePyramidLevel(level, c.channels, c.width, c.height),
                      resizeReference(level, c.channels, c.width, c.height), what);
  }
}

TEST_F(Pyramids, InPlaceFormsGiveTheSeparateLevelsBits) {
  struct Case {
    int w, h, channels, levels;
    bool zeros;  // every band +0: a band's sign of zero shows
  };
  const Case cases[] = {{37, 29, 3, 4, false},  {1, 1, 1, 2, false}, {64, 5, 2, 6, false}, {4, 4, 4, 0, false},
                        {301, 67, 4, 5, false}, {9, 14, 5, 3, false}, {16, 12, 2, 3, true}};
  PyramidScratch scratch;  // shared by every case, larger and smaller ones
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.channels);
    // Sparse enough that the blurs leave most samples finite.
    const std::vector<float> in = c.zeros ? std::vector<float>(static_cast<std::size_t>(c.w) * c.h * c.channels, 0.0f)
                                          : edgeValueBuffer(c.w, c.h, c.channels, 211);
    // Each level the even pixels of the blurred level before it.
    std::vector<PyramidLevel> gaussian{{c.w, c.h, in}};
    for (int k = 0; k < c.levels; ++k) {
      // A reference into the vector: it has to be finished with before push_back below, which may
      // reallocate and leave it dangling.
      const PyramidLevel& fine = gaussian.back();
      const std::vector<float> blurred =
          gaussianBlurInterleaved(ctx, fine.pixels, fine.width, fine.height, c.channels, 1.0);
      PyramidLevel next{(fine.width + 1) / 2, (fine.height + 1) / 2, {}};
      for (int y = 0; y < next.height; ++y) {
        for (int x = 0; x < next.width; ++x) {
          const std::size_t from = (static_cast<std::size_t>(std::min(2 * y, fine.height - 1)) * fine.width +
                                    static_cast<std::size_t>(std::min(2 * x, fine.width - 1))) *
                                   c.channels;
          next.pixels.insert(next.pixels.end(), blurred.begin() + static_cast<std::ptrdiff_t>(from),
                             blurred.begin() + static_cast<std::ptrdiff_t>(from + c.channels));
        }
      }
      // Rows were appended top to bottom and pixels left to right, so the new level is already in
      // interleaved order. From here it is the fine level of the next round.
      gaussian.push_back(std::move(next));
    }
    std::vector<PyramidLevel> got = buildGaussianPyramid(ctx, in, c.w, c.h, c.channels, c.levels, scratch);
    ASSERT_EQ(got.size(), gaussian.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      expectSameSamples(got[i].pixels, gaussian[i].pixels, what + " gaussian " + std::to_string(i));
    }
    // Bands: each level minus the next one resized to it; the collapse adds
    // them back from the coarsest level down.
    std::vector<PyramidLevel> bands = gaussian;
    for (std::size_t i = 0; i + 1 < bands.size(); ++i) {
      const std::vector<float> up =
          resizeReference(gaussian[i + 1], c.channels, gaussian[i].width, gaussian[i].height);
      // The order of the operands matters for the zero case: 0 - 0 is +0, while a negated
      // difference would give -0.
      for (std::size_t k = 0; k < up.size(); ++k) bands[i].pixels[k] = gaussian[i].pixels[k] - up[k];
    }
    // Overwrites the Gaussian levels with their bands, so the comparison of got with gaussian must
    // come before this call.
    makeLaplacianInPlace(ctx, got, c.channels);
    for (std::size_t i = 0; i < got.size(); ++i) {
      expectSameSamples(got[i].pixels, bands[i].pixels, what + " band " + std::to_string(i));
    }
    std::vector<float> image = bands.back().pixels;
    // Counts down from the second coarsest level to 0. With a single level the condition fails at
    // once and the image stays that level.
    for (std::size_t i = bands.size() - 1; i-- > 0;) {
      // Takes its own copy of image, so image can be resized and refilled below after the coarser
      // samples have been resized.
      const PyramidLevel current{bands[i + 1].width, bands[i + 1].height, image};
      const std::vector<float> up = resizeReference(current, c.channels, bands[i].width, bands[i].height);
      image.assign(up.size(), 0.0f);
      for (std::size_t k = 0; k < up.size(); ++k) image[k] = bands[i].pixels[k] + up[k];
    }
    // The bands in got are consumed here, and the finished image ends up in the first level. The
    // copying form on the reference bands must then give the same samples.
    collapseInPlace(ctx, got, c.channels);
    expectSameSamples(got.front().pixels, image, what + " collapse");
    expectSameSamples(collapseLaplacianPyramid(ctx, bands, c.channels).pixels, image, what + " collapse copy");
  }
  std::vector<PyramidLevel> none;
  collapseInPlace(ctx, none, 3);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace velto::nodes::detail
