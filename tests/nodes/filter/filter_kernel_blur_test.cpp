// The kernel blurs of the filter family: variable blur, lens blur, convolve
// and prism blur, against the Gaussian blur node, hand-computed values and
// plain references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/planes.h"
#include "nodes/filter/gaussian_kernel.h"
#include "nodes/filter/prism_bands.h"
#include "tests/nodes/filter/filter_test_fixture.h"

namespace velto::nodes::detail {
namespace {

using namespace filter_test;

// Runs the blur nodes through the fixture and compares their pixels, output holders and margins
// with expected values. Those values come from the Gaussian blur node, from arithmetic worked out
// in the test, or from the scalar correlation in reference(). Bits are compared where the expected
// value repeats the same float operations in the same order, and a tolerance is used where the two
// sides may round differently. An output holder equal to the input's shows that the node handed
// the image on instead of building a new one.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// ---- Variable blur ------------------------------------------------------------------

class KernelBlurs : public FilterNodes {
 protected:
  // Uniform image, mostly used as a map so that every pixel asks for the same blur radius. A width
  // of 0 gives an empty map, which one of the pass-through cases relies on.
  core::Value flat(int w, int h, float v, int channels = 1) {
    return image(w, h, channels, [v](int, int, int) { return v; });
  }
  // The image goes in first and the map second. Parameters left out keep the node's defaults, so a
  // call without quality runs the fast strategy.
  Evaluation variblur(const core::Value& in, const core::Value& map, const Params& params, float scale = 1.0f) {
    return evaluate("velto.filter.variblur", {in, map}, params, scale);
  }
  // The yardstick for the variable blur. Its radius is twice σ, so radius 20 stands for σ 10.
  Evaluation gaussian(const core::Value& in, double radius) {
    return evaluate("velto.filter.gaussianblur", {in}, {{"radius", radius}});
  }
};

TEST_F(KernelBlurs, VariBlurFastLevelsAreTheGaussianBlurs) {
  // Width and height differ, so swapped axes would show up, and the fourth channel checks that
  // alpha is blurred like the colours.
  const core::Value in = image(70, 50, 4);
  // Radius 20: levels σ 2.5, 5 and 10 over supports 8, 15 and 30.
  EXPECT_EQ(sampledGaussianKernel(10.0, 30)[30], 670842 * 0x1p-24f);  // 0.039985344 before the exact-sum rounding
  // The map value times 20 lands exactly on a level here: 1.0 gives 20, 0.5 gives 10 and 0.25
  // gives 5. No mixing is involved, so the images must match exactly.
  struct Row {
    float map;
    double radius;  // the Gaussian blur node's radius of the level taken
  };
  for (const Row& row : {Row{1.0f, 20.0}, Row{0.5f, 10.0}, Row{0.25f, 5.0}}) {
    const Evaluation e = variblur(in, flat(70, 50, row.map), {{"radius", 20.0}});
    expectSameImage(*e.image(), *gaussian(in, row.radius).image());
  }
  // 0.3 of 20 is 6: 80 % of level 1 and 20 % of level 2.
  const Evaluation mixed = variblur(in, flat(70, 50, 0.3f), {{"radius", 20.0}});
  const Evaluation level1 = gaussian(in, 5.0);
  const Evaluation level2 = gaussian(in, 10.0);
  // The weight is the position of the wanted radius between the levels 5 and 10: (6 − 5) / 5 =
  // 0.2. It starts from 0.3f because the map stores floats, and it is worked out in double and
  // narrowed once, since the comparison below is on bits.
  const auto t = static_cast<float>((20.0 * static_cast<double>(0.3f) - 5.0) / 5.0);
  EXPECT_NEAR(t, 0.2f, 1e-6f);
  for (int y = 0; y < 50; y += 7) {
    for (int x = 0; x < 70; ++x) {
      for (int c = 0; c < 4; ++c) {
        const float a = level1.image()->pixel(x, y, c);
        const float b = level2.image()->pixel(x, y, c);
        // The order matters: one fused step from level 1 towards level 2. Writing it as a(1 − t) +
        // bt would round differently and fail the bit comparison.
        ASSERT_TRUE(sameBits(mixed.image()->pixel(x, y, c), std::fma(b - a, t, a)));
      }
    }
  }
}

TEST_F(KernelBlurs, VariBlurPreciseAgreesWithTheGaussian) {
  const core::Value in = image(60, 45, 3);
  struct Row {
    double radius;
    float map;
    double gaussianRadius;  // the uniform blur every pixel receives
  };
  // Radius 20, white map: index 20, σ 10 as the fast level 3. R 2.5 is
  // rounded to 3; 0.5 of it, 1.25, to index 1 (σ 0.5, support 2).
  for (const Row& row : {Row{20.0, 1.0f, 20.0}, Row{2.5, 0.5f, 1.0}, Row{2.5, 1.0f, 3.0}}) {
    // Quality 1 selects the precise strategy, which takes its kernel from a whole-number radius
    // index instead of mixing levels.
    const Evaluation e = variblur(in, flat(60, 45, row.map), {{"radius", row.radius}, {"quality", 1LL}});
    const Evaluation g = gaussian(in, row.gaussianRadius);
    for (int y = 0; y < 45; ++y) {
      for (int x = 0; x < 60; ++x) {
        // A tolerance is needed because this strategy does not repeat the Gaussian node's
        // arithmetic step by step.
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(e.image()->pixel(x, y, c), g.image()->pixel(x, y, c), 2e-6f);
      }
    }
  }
  // R 0.3 rounds to 0: every pixel copied into a new image.
  const Evaluation copy = variblur(in, flat(60, 45, 1.0f), {{"radius", 0.3}, {"quality", 1LL}});
  // Unlike the pass-through cases, a radius that merely rounds to 0 still yields a separate image,
  // so the holders differ while the pixels are the same.
  EXPECT_NE(copy.output().holder, in.holder);
  expectSameImage(*copy.image(), *testing::valueImage(in));
}

TEST_F(KernelBlurs, VariBlurPassesThroughAndKeepsNanMapRowsSharp) {
  const core::Value in = image(40, 30, 4);
  struct Pass {
    double radius;
    core::Value map;
    bool invert;
  };
  // Four ways to end up with nothing to blur: radius 0, a black map, a white map that is inverted
  // to black, and a map without pixels. Each must return the input itself.
  for (const Pass& p : {Pass{0.0, flat(40, 30, 1.0f), false}, Pass{20.0, flat(40, 30, 0.0f), false},
                        Pass{20.0, flat(40, 30, 1.0f), true}, Pass{20.0, flat(0, 30, 1.0f), false}}) {
    const Evaluation e = variblur(in, p.map, {{"radius", p.radius}, {"invertMap", p.invert}});
    EXPECT_EQ(e.output().holder, in.holder);
  }
  // Rows 10 to 12 of the map are NaN: those pixels are copied, in both
  // strategies; the other rows are blurred.
  const core::Value map = image(40, 30, 1, [](int, int y, int) { return y >= 10 && y <= 12 ? kNan : 1.0f; });
  for (long long quality : {0LL, 1LL}) {
    const Evaluation e = variblur(in, map, {{"radius", 6.0}, {"quality", quality}});
    const core::ImageBuffer& src = *testing::valueImage(in);
    for (int x = 0; x < 40; ++x) {
      for (int c = 0; c < 4; ++c) {
        // Row 11 lies in the middle of the NaN band, with NaN map rows on both sides, so its exact
        // copy does not depend on a finite neighbour in the map.
        ASSERT_TRUE(sameBits(e.image()->pixel(x, 11, c), src.pixel(x, 11, c))) << quality;
        ASSERT_TRUE(std::isfinite(e.image()->pixel(x, 20, c)));
      }
    }
    // Guards against a node that passes the checks above by copying the whole image.
    EXPECT_NE(e.image()->pixel(5, 25, 0), src.pixel(5, 25, 0));
  }
}

TEST_F(KernelBlurs, VariBlurMapShapingAndMargin) {
  const core::Value in = image(30, 20, 3);
  // A 1 × 1 map of 0.5 with gamma 2 is 0.25 everywhere: level 1 of radius
  // 20, a Gaussian of radius 5.
  const Evaluation shaped = variblur(in, flat(1, 1, 0.5f), {{"radius", 20.0}, {"mapGamma", 2.0}});
  expectSameImage(*shaped.image(), *gaussian(in, 5.0).image());
  struct Margin {
    double radius, mapBlur;
    long long quality;
    int margin;
  };
  // The expected margins fit 1.5 times the radius, rounded up. Radius 20 gives 30, and a map blur
  // of 30 gives 45: the larger of the two counts, not their sum. The precise strategy adds one
  // pixel and uses the rounded radius, so 2.5 becomes 3, then 4.5 becomes 5, plus 1 is 6.
  for (const Margin& m : {Margin{20.0, 0.0, 0, 30}, Margin{0.0, 0.0, 0, 0}, Margin{20.0, 30.0, 0, 45},
                          Margin{20.0, 0.0, 1, 31}, Margin{2.5, 0.0, 1, 6}, Margin{0.0, 0.0, 1, 0}}) {
    EXPECT_EQ(margin("velto.filter.variblur", {{"radius", m.radius}, {"mapBlur", m.mapBlur}, {"quality", m.quality}},
                     1.0f),
              m.margin)
        << m.radius << " " << m.quality;
  }
}

// ---- Lens blur ----------------------------------------------------------------------

TEST_F(KernelBlurs, LensBlurSampleCounts) {
  struct Row {
    double radius;
    long long shape, quality;
    int samples;
  };
  // A lone bright pixel on black, the aperture inside the image: its output
  // is its value over the number of samples (the centre is always one).
  for (const Row& row : {Row{15.0, 0, 1, 709}, Row{15.0, 0, 0, 177}, Row{15.0, 0, 2, 709}, Row{100.0, 0, 1, 877},
                         Row{1.0, 0, 1, 5}, Row{15.0, 1, 0, 147}, Row{0.5, 0, 1, 1}}) {
    // Leaves one pixel of border around the aperture: radius 15 gives size 33 and middle 16, so
    // offsets of ±15 reach pixels 1 to 31. No edge rule can then read the bright pixel twice.
    const int size = 2 * static_cast<int>(row.radius) + 3;
    const int mid = size / 2;
    const core::Value in = image(size, size, 1, [&](int x, int y, int) { return x == mid && y == mid ? 1024.0f : 0.0f; });
    const Evaluation e = evaluate("velto.filter.lensblur", {in},
                                  {{"radius", row.radius}, {"shape", row.shape}, {"quality", row.quality}});
    const float centre = e.image()->pixel(mid, mid, 0);
    // Exact equality holds because the other samples are zero: the sum is exactly 1024 and only
    // the final division rounds.
    EXPECT_EQ(centre, 1024.0f / static_cast<float>(row.samples)) << row.radius << " q " << row.quality;
  }
  EXPECT_EQ(margin("velto.filter.lensblur", {{"radius", 15.0}}, 1.0f), 15);
  // The lens margin follows the render scale: radius 100 at scale 0.5 reaches 50 pixels.
  EXPECT_EQ(margin("velto.filter.lensblur", {{"radius", 100.0}}, 0.5f), 50);
  EXPECT_EQ(margin("velto.filter.lensblur", {{"radius", 0.0}}, 1.0f), 0);
  const core::Value in = image(20, 20, 3);
  EXPECT_EQ(evaluate("velto.filter.lensblur", {in}, {{"radius", 0.0}}).output().holder, in.holder);
}

TEST_F(KernelBlurs, LensBlurHighlightBoost) {
  // Radius 1: the centre and its four neighbours. A lone pixel of luminance
  // exactly 1 is not amplified; 1.01 is doubled before the mean.
  for (const float v : {1.0f, 1.01f}) {
    const core::Value in = image(9, 9, 4, [&](int x, int y, int c) {
      // Alpha is 1 everywhere, so its mean stays 1 and any amplification of it would be visible.
      if (c == 3) return 1.0f;
      return x == 4 && y == 4 ? v : 0.0f;
    });
    const Evaluation e = evaluate("velto.filter.lensblur", {in},
                                  {{"radius", 1.0}, {"highlightBoost", 1.0}, {"highlightThreshold", 1.0}});
    // The threshold comparison is strict. At 1.0 the gain stays 1 and the result is 0.2; at 1.01
    // the gain is 1 + boost = 2 and the result is 2.02 / 5.
    const float gain = v > 1.0f ? 2.0f : 1.0f;
    EXPECT_EQ(e.image()->pixel(4, 4, 0), (gain * v) / 5.0f);
    // The neighbour gets the same value as the centre, which shows that the boost is applied to
    // the bright sample before averaging and not to the output pixel.
    EXPECT_EQ(e.image()->pixel(5, 4, 1), (gain * v) / 5.0f);
    EXPECT_EQ(e.image()->pixel(4, 4, 3), 1.0f);  // alpha averaged, not amplified
  }
}

TEST_F(KernelBlurs, LensBlurMapScalesTheRadius) {
  const core::Value in = image(40, 30, 3);
  const core::ImageBuffer& src = *testing::valueImage(in);
  // A white map is the uniform blur; black and NaN rows keep the source.
  const Evaluation plain = evaluate("velto.filter.lensblur", {in, core::Value()}, {{"radius", 4.0}});
  const core::Value map = image(40, 30, 3, [](int, int y, int) {
    if (y == 5) return kNan;
    return y == 6 ? 0.0f : 1.0f;
  });
  const Evaluation mapped = evaluate("velto.filter.lensblur", {in, map}, {{"radius", 4.0}});
  for (int x = 0; x < 40; ++x) {
    for (int c = 0; c < 3; ++c) {
      ASSERT_TRUE(sameBits(mapped.image()->pixel(x, 5, c), src.pixel(x, 5, c)));
      ASSERT_TRUE(sameBits(mapped.image()->pixel(x, 6, c), src.pixel(x, 6, c)));
      // The aperture at row 20 reads source rows 16 to 24. The radius comes from the map at the
      // output pixel, so the result must equal the uniform blur bit for bit.
      ASSERT_TRUE(sameBits(mapped.image()->pixel(x, 20, c), plain.image()->pixel(x, 20, c)));
    }
  }
  // A 1 × 1 map of 0.5 halves the radius everywhere.
  const Evaluation half = evaluate("velto.filter.lensblur", {in, image(1, 1, 1, [](int, int, int) { return 0.5f; })},
                                   {{"radius", 8.0}});
  expectSameImage(*half.image(), *plain.image());
}

// ---- Convolve -----------------------------------------------------------------------

// A plain correlation with an edge rule: the position read for an outside
// coordinate, or -1 for none.
int mirror(int v, int n) {
  // With one pixel the period would be 0 and the modulo below would divide by zero.
  if (n == 1) return 0;
  const int p = 2 * n - 2;
  const int m = ((v % p) + p) % p;
  return m < n ? m : p - m;
}

// Returns the weighted sum for one channel. The kernel is stored row by row with side 2r + 1 and
// is not flipped. Edge 0 skips outside samples, 1 clamps, 2 mirrors and any other value wraps.
float reference(const core::ImageBuffer& img, int x, int y, int c, const std::vector<float>& k, int r, int edge) {
  const int w = img.desc.width;
  const int h = img.desc.height;
  const int n = 2 * r + 1;
  float sum = 0.0f;
  for (int ky = -r; ky <= r; ++ky) {
    for (int kx = -r; kx <= r; ++kx) {
      const float wgt = k[static_cast<std::size_t>((ky + r) * n + kx + r)];
      // Skipping matters for more than speed: zero times NaN is NaN, so a weight of 0 must not
      // touch its sample.
      if (wgt == 0.0f) continue;
      int sx = x + kx;
      int sy = y + ky;
      const bool outside = sx < 0 || sy < 0 || sx >= w || sy >= h;
      if (outside) {
        // An outside sample adds nothing, and the remaining weights are not rescaled to make up
        // for it.
        if (edge == 0) continue;
        if (edge == 1) {
          sx = std::clamp(sx, 0, w - 1);
          sy = std::clamp(sy, 0, h - 1);
        } else if (edge == 2) {
          sx = sx < 0 || sx >= w ? mirror(sx, w) : sx;
          sy = sy < 0 || sy >= h ? mirror(sy, h) : sy;
        } else {
          sx = ((sx % w) + w) % w;
          sy = ((sy % h) + h) % h;
        }
      }
      // Row-by-row order and a single rounding per step are part of the expected result, since
      // callers compare bits.
      sum = std::fma(wgt, img.pixel(sx, sy, c), sum);
    }
  }
  return sum;
}

TEST_F(KernelBlurs, ConvolveUserKernelsAndEdgeModes) {
  // Every entry set: a 3 × 3 kernel reads only the inner nine.
  Params user;
  std::vector<float> k5;
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 5; ++c) {
      // The values run from −2.5 to 3.5 in whole steps, so they are exact in float and double, and
      // none is zero, which would make the reference skip an entry.
      const float v = static_cast<float>((r * 5 + c) % 7) - 2.5f;
      user.push_back({"k" + std::to_string(r) + std::to_string(c), static_cast<double>(v)});
      k5.push_back(v);
    }
  }
  user.push_back({"normalize", false});
  std::vector<float> k3;
  for (int r = 1; r <= 3; ++r) {
    // Rows and columns 1 to 3 of the 5 × 5 table, so the first entry is k11, with value 6 − 2.5 =
    // 3.5.
    for (int c = 1; c <= 3; ++c) k3.push_back(k5[static_cast<std::size_t>(r * 5 + c)]);
  }
  // The 1 × 7 and 2 × 3 images are smaller than the 5 × 5 kernel, so coordinates fall outside on
  // both sides at once and the single-column mirror case is reached.
  for (auto [w, h] : {std::pair{13, 9}, std::pair{1, 7}, std::pair{2, 3}}) {
    const core::Value in = image(w, h, 4);
    const core::ImageBuffer& src = *testing::valueImage(in);
    for (long long size : {0LL, 1LL}) {
      for (long long edge : {0LL, 1LL, 2LL, 3LL}) {
        // A fresh copy for each combination keeps earlier size and edge entries from piling up.
        Params p = user;
        p.push_back({"size", size});
        p.push_back({"edge", edge});
        const Evaluation e = evaluate("velto.filter.convolve", {in}, p);
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
              const float expected = reference(src, x, y, c, size == 1 ? k5 : k3, size == 1 ? 2 : 1, static_cast<int>(edge));
              ASSERT_TRUE(sameBits(e.image()->pixel(x, y, c), expected))
                  << w << "x" << h << " size " << size << " edge " << edge << " at " << x << ", " << y;
            }
            // By default the filter leaves alpha alone, so it must match the source exactly.
            ASSERT_TRUE(sameBits(e.image()->pixel(x, y, 3), src.pixel(x, y, 3)));
          }
        }
      }
    }
  }
  // Checks the helper itself by hand, because the mirror cases above rest on it. With n = 10 the
  // period is 18: −1 becomes 17, then 18 − 17 = 1, and 10 becomes 18 − 10 = 8.
  EXPECT_EQ(mirror(-1, 10), 1);
  EXPECT_EQ(mirror(10, 10), 8);
}

TEST_F(KernelBlurs, ConvolvePresetsNormalisationAndAlpha) {
  const core::Value in = image(20, 15, 4);
  const core::ImageBuffer& src = *testing::valueImage(in);
  // With no parameters at all the node hands its input on.
  EXPECT_EQ(evaluate("velto.filter.convolve", {in}).output().holder, in.holder);
  // Blur: the 3 × 3 mean when normalised (weights 1/9), the sum when not.
  const Evaluation mean = evaluate("velto.filter.convolve", {in}, {{"preset", 3LL}});
  const Evaluation sum = evaluate("velto.filter.convolve", {in}, {{"preset", 3LL}, {"normalize", false}});
  const Evaluation alpha = evaluate("velto.filter.convolve", {in}, {{"preset", 3LL}, {"channels", 1LL}});
  const std::vector<float> ninth(9, 1.0f / 9.0f);
  const std::vector<float> ones(9, 1.0f);
  for (int y = 0; y < 15; ++y) {
    for (int x = 0; x < 20; ++x) {
      for (int c = 0; c < 4; ++c) {
        if (c < 3) {
          // No edge is passed to the node, so edge 1 in the reference also pins clamping as the
          // default.
          ASSERT_TRUE(sameBits(mean.image()->pixel(x, y, c), reference(src, x, y, c, ninth, 1, 1)));
          ASSERT_TRUE(sameBits(sum.image()->pixel(x, y, c), reference(src, x, y, c, ones, 1, 1)));
        }
        // With channels set to 1 the kernel runs over alpha as well, so all four channels are
        // compared with the reference.
        ASSERT_TRUE(sameBits(alpha.image()->pixel(x, y, c), reference(src, x, y, c, ninth, 1, 1)));
      }
      ASSERT_TRUE(sameBits(mean.image()->pixel(x, y, 3), src.pixel(x, y, 3)));
    }
  }
  // A zero weight never reads its sample: a NaN beside the cross of the
  // Laplace preset stays out.
  const core::Value spot = image(7, 7, 1, [](int x, int y, int) { return x == 4 && y == 4 ? kNan : 0.5f; });
  const Evaluation laplace = evaluate("velto.filter.convolve", {spot}, {{"preset", 4LL}});
  // The NaN at (4, 4) is a diagonal neighbour of (3, 3) and has weight 0. The weights that do
  // count sum to zero, so the flat 0.5 cancels exactly.
  EXPECT_EQ(laplace.image()->pixel(3, 3, 0), 0.0f);
  // Here the NaN is the direct right-hand neighbour, whose weight is not zero, so it must come
  // through.
  EXPECT_TRUE(std::isnan(laplace.image()->pixel(3, 4, 0)));
}

TEST_F(KernelBlurs, ConvolveRelief) {
  // Angle 0, height 1: rows (−0.25, 0, 0.25), (−0.5, 0, 0.5), (−0.25, 0,
  // 0.25), applied to the luminance.
  const core::Value ramp = image(12, 8, 3, [](int x, int, int c) { return 0.1f * x + 0.01f * c; });
  const core::ImageBuffer& src = *testing::valueImage(ramp);
  const std::vector<float> relief = {-0.25f, 0.0f, 0.25f, -0.5f, 0.0f, 0.5f, -0.25f, 0.0f, 0.25f};
  const Evaluation e = evaluate("velto.filter.convolve", {ramp}, {{"preset", 1LL}, {"offset", 0.5}});
  const Evaluation blended =
      evaluate("velto.filter.convolve", {ramp}, {{"preset", 1LL}, {"offset", 0.5}, {"blendOriginal", 1.0}});
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  // Takes the luminance from the library's own extraction, so the bit comparison below tests the
  // kernel and not a second luminance formula.
  const std::vector<float> plane = extractLuminancePlane(ctx, src);
  const core::Value lum = image(12, 8, 1, [&](int x, int y, int) { return plane[static_cast<std::size_t>(y * 12 + x)]; });
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 12; ++x) {
      // The offset is added after the sum. Away from the sides the ramp rises by about 0.2 between
      // the left and right neighbours and each side's weights total 1, giving roughly 0.2 + 0.5 =
      // 0.7.
      const float r = reference(*testing::valueImage(lum), x, y, 0, relief, 1, 1) + 0.5f;
      for (int c = 0; c < 3; ++c) {
        ASSERT_TRUE(sameBits(e.image()->pixel(x, y, c), r)) << x << ", " << y;
        // Blending moves from the relief towards relief plus source. The difference is left
        // unsimplified because (r + s) − r need not equal s in float arithmetic.
        ASSERT_TRUE(sameBits(blended.image()->pixel(x, y, c), r + 1.0f * ((r + src.pixel(x, y, c)) - r)));
      }
    }
  }
  // At other angles the weights' float sum is only a residue: the kernel is
  // not normalised, and a flat image gives the offset.
  const core::Value flatImage = image(9, 9, 3, [](int, int, int) { return 0.7f; });
  for (double angle : {30.0, 45.0, 123.0, 200.0}) {
    const Evaluation f = evaluate("velto.filter.convolve", {flatImage}, {{"preset", 1LL}, {"angle", angle}, {"height", 3.0}});
    // Dividing the kernel by its tiny sum would bring the total back to about 1 and return about
    // 0.7 here instead of 0.
    EXPECT_NEAR(f.image()->pixel(4, 4, 0), 0.0f, 1e-6f) << angle;
  }
}

TEST_F(KernelBlurs, ConvolveMargins) {
  struct Row {
    long long preset, size, edge;
    std::optional<int> margin;
  };
  // The margin is the kernel's reach in pixels and does not shrink at scale 0.5. Preset 3 stays 3
  // × 3 even with size 1, hence 1. Wrapping reads from the opposite side of the image, so no fixed
  // margin can be given.
  for (const Row& row : {Row{0, 0, 1, 1}, Row{0, 1, 1, 2}, Row{3, 1, 0, 1}, Row{0, 1, 2, 2}, Row{0, 0, 3, std::nullopt},
                         Row{1, 0, 3, std::nullopt}}) {
    EXPECT_EQ(margin("velto.filter.convolve", {{"preset", row.preset}, {"size", row.size}, {"edge", row.edge}}, 0.5f),
              row.margin);
  }
}

// ---- Prism blur ---------------------------------------------------------------------

TEST_F(KernelBlurs, PrismThreeBandsShiftRedAndBlue) {
  const core::Value in = image(40, 12, 4);
  const core::ImageBuffer& src = *testing::valueImage(in);
  const Evaluation e = evaluate("velto.filter.prismblur", {in}, {{"bands", 3LL}});
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 40; ++x) {
      // With three bands red, green and blue are each a band of their own. Red reads 10 pixels to
      // the right, blue 10 to the left, and positions past the sides are clamped to columns 39 and
      // 0.
      ASSERT_TRUE(sameBits(e.image()->pixel(x, y, 0), src.pixel(std::min(x + 10, 39), y, 0))) << x;
      ASSERT_TRUE(sameBits(e.image()->pixel(x, y, 1), src.pixel(x, y, 1)));
      ASSERT_TRUE(sameBits(e.image()->pixel(x, y, 2), src.pixel(std::max(x - 10, 0), y, 2)));
      ASSERT_TRUE(sameBits(e.image()->pixel(x, y, 3), src.pixel(x, y, 3)));
    }
  }
  // The smear widens the reach beyond the shift of 10. In radial mode there is no fixed margin,
  // and with dispersion or intensity at 0 nothing around the pixel is needed.
  EXPECT_EQ(margin("velto.filter.prismblur", {{"blur", 4.0}}, 1.0f), 13);
  EXPECT_EQ(margin("velto.filter.prismblur", {{"mode", 1LL}}, 1.0f), std::nullopt);
  EXPECT_EQ(margin("velto.filter.prismblur", {{"dispersion", 0.0}}, 1.0f), 0);
  EXPECT_EQ(margin("velto.filter.prismblur", {{"intensity", 0.0}}, 1.0f), 0);
  EXPECT_EQ(evaluate("velto.filter.prismblur", {in}, {{"dispersion", 0.0}}).output().holder, in.holder);
  EXPECT_EQ(evaluate("velto.filter.prismblur", {in}, {{"intensity", 0.0}}).output().holder, in.holder);
}

TEST_F(KernelBlurs, PrismBandTable) {
  const PrismBands b = prismBands(8);
  ASSERT_EQ(b.weights.size(), 8u);
  // Band i sits at 2i / 7 on a line with red at 0, green at 1 and blue at 2, and shares its weight
  // between the two nearest. Band 4 is at 8 / 7: green 6 / 7 and blue 1 / 7.
  const float expected[8][3] = {{1, 0, 0},         {5 / 7.0f, 2 / 7.0f, 0}, {3 / 7.0f, 4 / 7.0f, 0}, {1 / 7.0f, 6 / 7.0f, 0},
                                {0, 6 / 7.0f, 1 / 7.0f}, {0, 4 / 7.0f, 3 / 7.0f}, {0, 2 / 7.0f, 5 / 7.0f}, {0, 0, 1}};
  for (int i = 0; i < 8; ++i) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(b.weights[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)], expected[i][c], 1e-7f);
    // The offsets are symmetric and run from −0.5 for band 0 to 0.5 for band 7.
    EXPECT_NEAR(b.offsets[static_cast<std::size_t>(i)], (2 * i - 7) / 14.0, 1e-15);
  }
  const PrismBands three = prismBands(3);
  for (int r = 0; r < 3; ++r) {
    // Three bands fall exactly on the pure colours and do not overlap, so the matrix is the
    // identity without rounding error.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(three.inverseGram[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)], r == c ? 1.0 : 0.0);
  }
  // Band counts are held to 3 … 16.
  const core::Value in = image(30, 10, 3);
  expectSameImage(*evaluate("velto.filter.prismblur", {in}, {{"bands", 2LL}}).image(),
                  *evaluate("velto.filter.prismblur", {in}, {{"bands", 3LL}}).image());
  expectSameImage(*evaluate("velto.filter.prismblur", {in}, {{"bands", 40LL}}).image(),
                  *evaluate("velto.filter.prismblur", {in}, {{"bands", 16LL}}).image());
}

TEST_F(KernelBlurs, PrismRadialCentreAndUnshiftedBands) {
  // The centre pixel of a radial run is reproduced; the shift grows away
  // from it.
  const core::Value in = image(20, 20, 3);
  const core::ImageBuffer& src = *testing::valueImage(in);
  const Evaluation radial = evaluate("velto.filter.prismblur", {in}, {{"mode", 1LL}, {"dispersion", 60.0}});
  // A tolerance is used because the bands are recombined by arithmetic even where the shift is
  // zero.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(radial.image()->pixel(10, 10, c), src.pixel(10, 10, c), 1e-6f);
  // The corner lies farthest from the centre, where the radial shift is largest.
  EXPECT_NE(radial.image()->pixel(0, 0, 0), src.pixel(0, 0, 0));
  // No dispersion with a smear: a horizontal box of 2B + 1 samples.
  const Evaluation smear = evaluate("velto.filter.prismblur", {in}, {{"dispersion", 0.0}, {"blur", 2.0}});
  for (int x = 0; x < 20; ++x) {
    for (int c = 0; c < 3; ++c) {
      // Blur 2 averages three samples: the pixel and one on each side, clamped at columns 0 and
      // 19. Adding in double keeps the expected value's own rounding well below the tolerance.
      const double box = (static_cast<double>(src.pixel(std::max(x - 1, 0), 5, c)) + src.pixel(x, 5, c) +
                          src.pixel(std::min(x + 1, 19), 5, c)) /
                         3.0;
      EXPECT_NEAR(smear.image()->pixel(x, 5, c), box, 1e-6);
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
