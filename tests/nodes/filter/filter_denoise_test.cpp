// The edge-preserving and denoising nodes of the filter family: bilateral
// grid and bilateral node, guided filter, Wiener filter, non-local means and
// anisotropic diffusion, against hand-computed values and plain references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/dense_image.h"
#include "nodes/filter/bilateral_grid.h"
#include "tests/nodes/filter/filter_test_fixture.h"

namespace velto::nodes::detail {
namespace {

using namespace filter_test;

// Checks five denoising nodes by running them through the fixture's evaluate() and comparing the
// results with references. windowMean, nlMeansPixel and the serial splat restate the arithmetic
// plainly; other tests use inputs whose result is known beforehand, such as constants, steps and
// flat guides. Where two paths must share the same arithmetic, samples are compared bit by bit,
// otherwise mostly within a small tolerance. Several tests also fix how the scale changes a
// radius, by comparing with a run at scale 1 and the reduced radius.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The mean over the (2r + 1)² window of a plane, edge samples repeated.
std::vector<double> windowMean(const std::vector<double>& plane, int w, int h, int r) {
  std::vector<double> out(plane.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double s = 0.0;
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
          // Clamping the coordinates repeats the edge samples: at x = 0 with r = 2 the columns 0,
          // 0, 0, 1 and 2 are read.
          s += plane[static_cast<std::size_t>(std::clamp(y + dy, 0, h - 1) * w + std::clamp(x + dx, 0, w - 1))];
        }
      }
      // The divisor stays the full window, 25 for r = 2, since repeated samples count as often as
      // they are read.
      out[static_cast<std::size_t>(y * w + x)] = s / ((2.0 * r + 1) * (2.0 * r + 1));
    }
  }
  return out;
}

// Collects row by row, which is the y * w + x order that windowMean and its callers index by.
std::vector<double> channelOf(const core::ImageBuffer& image, int c) {
  std::vector<double> plane;
  for (int y = 0; y < image.desc.height; ++y) {
    for (int x = 0; x < image.desc.width; ++x) plane.push_back(image.pixel(x, y, c));
  }
  return plane;
}

// ---- Bilateral grid and node --------------------------------------------------------

TEST_F(FilterNodes, BilateralGridLayoutSizes) {
  struct Row {
    int w, h;
    double lo, hi, sigmaSpatial, sigmaRange;
    int width, height, depth;
  };
  // An axis has floor(extent / step) + 5 cells. The spatial step is the larger of σ / 3 and the
  // longer side / 512: 6000 / 512 = 11.72, and 5999 / 11.72 gives 511 + 5 = 516. The range step is
  // the larger of σ / 3 and the range / 64: 6.4 / 64 = 0.1 gives 64 + 5 = 69, where σ / 3 = 0.01
  // would give 645.
  for (const Row& row : {
           Row{1, 1, 0.5, 0.5, 2.5, 0.1, 5, 5, 5},            // one pixel
           Row{300, 270, 0.0, 1.0, 3.0, 0.3, 304, 274, 15},  // steps σ / 3
           Row{6000, 4000, -0.2, 1.25, 2.5, 0.1, 516, 346, 48},
           Row{100, 10, 0.0, 6.4, 3.0, 0.03, 104, 14, 69},  // extent / 64 takes over
           Row{10, 10, 2.0, 1.0, 3.0, 0.3, 14, 14, 5},       // maximum below the minimum
       }) {
    const BilateralGridLayout g = bilateralGridLayout(row.w, row.h, row.lo, row.hi, row.sigmaSpatial, row.sigmaRange);
    EXPECT_EQ(g.width, row.width) << row.w;
    EXPECT_EQ(g.height, row.height) << row.w;
    EXPECT_EQ(g.depth, row.depth) << row.w;
  }
}

TEST_F(FilterNodes, BilateralSlabSplatEqualsTheSerialOne) {
  // 300 rows at a step of 300 / 512 pixels: many bands, each corner added by
  // exactly one slab.
  const int w = 20;
  const int h = 300;
  const int c = 2;
  std::vector<float> pixels(static_cast<std::size_t>(w * h * c));
  std::vector<float> range(static_cast<std::size_t>(w * h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t p = static_cast<std::size_t>(y * w + x);
      pixels[p * 2] = pattern(x, y, 0);
      pixels[p * 2 + 1] = pattern(x, y, 1);
      // The range value is the mean of the two channels, formed in double and then narrowed; it
      // places the pixel on the grid's third axis.
      range[p] = static_cast<float>((static_cast<double>(pixels[p * 2]) + pixels[p * 2 + 1]) / 2.0);
    }
  }
  const BilateralGridLayout g = bilateralGridLayout(w, h, -0.2, 1.3, 0.5, 0.5);
  // Three values per cell: the weighted sums of the two channels and, last, the sum of the
  // weights.
  BilateralGridValues grid(static_cast<std::size_t>(g.width) * g.height * g.depth * 3, 0.0);
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  splatBilateralGridParallel(ctx, pixels, range, w, h, c, g, grid);
  std::vector<double> serial(grid.size(), 0.0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t p = static_cast<std::size_t>(y * w + x);
      // The offset of 2 leaves two cells before the first sample on each axis.
      const double gx = x / g.spatialStep + 2.0;
      const double gy = y / g.spatialStep + 2.0;
      const double gz = (range[p] - g.rangeMin) / g.rangeStep + 2.0;
      // The bits of corner choose the lower or upper cell per axis: 5 is binary 101, upper in x,
      // lower in y and upper in z.
      for (int corner = 0; corner < 8; ++corner) {
        const int a = corner & 1;
        const int b = (corner >> 1) & 1;
        const int d = corner >> 2;
        // Linear weights: at gx = 3.25 cell 3 gets 0.75 and cell 4 gets 0.25. The eight products
        // of one pixel add up to 1.
        const double wx = a ? gx - std::floor(gx) : 1.0 - (gx - std::floor(gx));
        const double wy = b ? gy - std::floor(gy) : 1.0 - (gy - std::floor(gy));
        const double wz = d ? gz - std::floor(gz) : 1.0 - (gz - std::floor(gz));
        // x runs fastest, then y, then z, and the three values of a cell lie side by side. The
        // reference has to use the layout of the tested grid, as the two are compared index by
        // index.
        const std::size_t cell =
            ((static_cast<std::size_t>(std::floor(gz)) + d) * g.height + static_cast<std::size_t>(std::floor(gy)) + b) *
                g.width +
            static_cast<std::size_t>(std::floor(gx)) + a;
        serial[cell * 3] += wx * wy * wz * pixels[p * 2];
        serial[cell * 3 + 1] += wx * wy * wz * pixels[p * 2 + 1];
        serial[cell * 3 + 2] += wx * wy * wz;
      }
    }
  }
  double worst = 0.0;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    // Adding 1 to the divisor makes the error relative for large sums and absolute near zero. A
    // small error is allowed because the two splats may add in a different order.
    worst = std::max(worst, std::fabs(grid[i] - serial[i]) / (1.0 + std::fabs(serial[i])));
  }
  EXPECT_LT(worst, 1e-12);

  // And the filter on 128 rows (serial splat) agrees with 129 (slabs).
  // Both hold the same extremes, so their range axes agree.
  const auto withExtremes = [](int x, int y, int c) {
    // Both extremes sit in row 0, which the two images share. Without them the extra row could
    // widen the range and shift the cells of the whole grid.
    if (y == 0 && x < 2) return x == 0 ? -0.5f : 1.5f;
    return pattern(x, y, c);
  };
  const core::Value tall = image(50, 129, 3, withExtremes);
  const core::Value shorter = image(50, 128, 3, withExtremes);
  // Radius 40 means a sigma of 20 and a step of 20 / 3 = 6.7 pixels. Nine cells are 60 pixels, so
  // the extra row 128 reaches up to row 68, and only rows 0 to 59 are compared.
  const Params wide = {{"radius", 40.0}, {"sigmaColor", 0.3}};
  const Evaluation a = evaluate("velto.filter.bilateral", {tall}, wide);
  const Evaluation b = evaluate("velto.filter.bilateral", {shorter}, wide);
  // Rows beyond the grid's reach from row 128 (nine cells of 6.7 pixels)
  // see the same grid content up to the order of additions.
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 50; ++x) {
      for (int k = 0; k < 3; ++k) ASSERT_NEAR(a.image()->pixel(x, y, k), b.image()->pixel(x, y, k), 2e-6f);
    }
  }
}

TEST_F(FilterNodes, BilateralReproducesConstantAndSinglePixels) {
  struct Row {
    int w, h, channels;
    float value;
  };
  for (const Row& row : {Row{1, 1, 3, 0.7f}, Row{1, 1, 4, -0.3f}, Row{300, 260, 4, 0.4f}, Row{9, 140, 1, 2.5f}}) {
    const core::Value in = image(row.w, row.h, row.channels, [&](int, int, int c) { return row.value + 0.1f * c; });
    const Evaluation e = evaluate("velto.filter.bilateral", {in}, {{"radius", 20.0}});
    for (auto [x, y] : {std::pair{0, 0}, std::pair{row.w - 1, row.h - 1}, std::pair{row.w / 2, row.h / 3}}) {
      for (int c = 0; c < row.channels; ++c) EXPECT_NEAR(e.image()->pixel(x, y, c), row.value + 0.1f * c, 2e-6f);
    }
  }
}

TEST_F(FilterNodes, BilateralSkipsNonFinitePixels) {
  // One NaN and one +inf pixel in a constant image: they keep their input,
  // and every other pixel comes out as the constant, as without them.
  const core::Value in = image(40, 30, 4, [](int x, int y, int c) {
    if (x == 5 && y == 5 && c == 1) return kNan;
    if (x == 6 && y == 5 && c == 3) return kInf;
    return 0.25f + 0.125f * c;
  });
  const Evaluation e = evaluate("velto.filter.bilateral", {in}, {{"radius", 6.0}});
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      for (int c = 0; c < 4; ++c) {
        const float v = e.image()->pixel(x, y, c);
        if (x == 5 && y == 5) {
          // Compared by bits because NaN is unequal to itself.
          ASSERT_TRUE(sameBits(v, testing::valueImage(in)->pixel(x, y, c)));
        } else if (x == 6 && y == 5) {
          // Only alpha is infinite here, yet all four channels are expected back unfiltered: one
          // bad sample excludes the whole pixel.
          ASSERT_TRUE(sameBits(v, testing::valueImage(in)->pixel(x, y, c)));
        } else {
          // A NaN or infinity added to the grid would spread to the neighbours and fail here.
          ASSERT_NEAR(v, 0.25f + 0.125f * c, 1e-6f) << x << ", " << y;
        }
      }
    }
  }
}

TEST_F(FilterNodes, BilateralMixesEqualMeansAndKeepsEdges) {
  // Red beside blue share one range value and blur together; red beside white
  // (mean 1 against 1/3) stays apart.
  for (const bool white : {false, true}) {
    const core::Value in = image(40, 20, 3, [&](int x, int, int c) {
      if (x < 20) return c == 0 ? 1.0f : 0.0f;
      return white ? 1.0f : (c == 2 ? 1.0f : 0.0f);
    });
    const Evaluation e = evaluate("velto.filter.bilateral", {in}, {{"radius", 8.0}});
    // Column 19 is the last red one. The channel read is zero in red and one on the other side, so
    // whatever it holds has crossed the edge.
    const float leak = e.image()->pixel(19, 10, white ? 1 : 2);
    if (white) {
      // The range values are 2/3 apart, more than six times the default range sigma of 0.1, so
      // next to nothing crosses.
      EXPECT_LT(leak, 1e-3f);
    } else {
      EXPECT_GT(leak, 0.2f);
    }
  }
}

TEST_F(FilterNodes, BilateralRadiusScaleAndStrength) {
  // Small and of a small value range: a small sigma makes a fine grid.
  const core::Value in = image(16, 12, 4, [](int x, int y, int c) { return 0.2f * pattern(x, y, c); });
  const core::ImageBuffer& src = *testing::valueImage(in);
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  struct Row {
    double radius, strength;
    float scale;
    // Sigma is half the scaled radius: 5 · 0.25 / 2 = 0.625. A radius of 0.4 is too small to
    // filter, while 0.5 is still filtered.
    double sigma;  // 0: the input Value itself
  };
  for (const Row& row : {Row{0.4, 1.0, 1.0f, 0.0}, Row{5.0, 0.0, 1.0f, 0.0}, Row{0.5, 1.0, 1.0f, 0.25},
                         Row{5.0, 1.0, 0.25f, 0.625}, Row{5.0, 0.5, 1.0f, 2.5}}) {
    SCOPED_TRACE(row.radius);
    const Evaluation e =
        evaluate("velto.filter.bilateral", {in}, {{"radius", row.radius}, {"strength", row.strength}}, row.scale);
    if (row.sigma == 0.0) {
      // The same holder means that the node handed on the input Value without making a new image.
      EXPECT_EQ(e.output().holder, in.holder);
      continue;
    }
    // Calls the grid filter directly with the expected sigma; 0.1 is the range sigma the node uses
    // when sigmaColor is not set.
    const core::ImageBuffer filtered = applyBilateralGridCpu(ctx, src, row.sigma, 0.1);
    for (int y = 0; y < 12; ++y) {
      for (int x = 0; x < 16; ++x) {
        for (int c = 0; c < 4; ++c) {
          const double s = src.pixel(x, y, c);
          // The blend is s + strength · (filtered − s), fused in double and narrowed to float at
          // the end. The comparison by bits depends on the node rounding in the same way, so a
          // change to either formula can break it.
          const auto expected = static_cast<float>(std::fma(row.strength, filtered.pixel(x, y, c) - s, s));
          ASSERT_TRUE(sameBits(e.image()->pixel(x, y, c), expected)) << x << ", " << y << ", " << c;
        }
      }
    }
  }
}

TEST_F(FilterNodes, BilateralFiltersAlphaWithoutMovingColour) {
  const core::Value rgba = image(50, 30, 4);
  const core::Value rgb = image(50, 30, 3);
  const Evaluation a = evaluate("velto.filter.bilateral", {rgba});
  const Evaluation b = evaluate("velto.filter.bilateral", {rgb});
  int changed = 0;
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 50; ++x) {
      // The bits match only if alpha takes no part in deciding which pixels mix.
      for (int c = 0; c < 3; ++c) ASSERT_TRUE(sameBits(a.image()->pixel(x, y, c), b.image()->pixel(x, y, c)));
      changed += a.image()->pixel(x, y, 3) != testing::valueImage(rgba)->pixel(x, y, 3) ? 1 : 0;
    }
  }
  // Of 1500 pixels more than 1400 must change in alpha, which shows that it is filtered and not
  // copied.
  EXPECT_GT(changed, 1400);
}

// ---- Guided filter ------------------------------------------------------------------

TEST_F(FilterNodes, GuidedWithAFlatGuideIsABoxMeanOfABoxMean) {
  // A guide of zeros gives a = 0 and b = the box mean of each channel exactly,
  // alpha included; also on an image one pixel wide.
  struct Row {
    int w, h;
    long long radius;
  };
  for (const Row& row : {Row{30, 20, 2}, Row{1, 25, 3}, Row{25, 1, 1}}) {
    const core::Value in = image(row.w, row.h, 4);
    const core::Value guide = image(row.w, row.h, 1, [](int, int, int) { return 0.0f; });
    const Evaluation e = evaluate("velto.filter.guided", {in, guide}, {{"radius", row.radius}});
    const int r = static_cast<int>(row.radius);
    for (int c = 0; c < 4; ++c) {
      // The filter averages twice: first to get b for each window, then over the windows that
      // cover a pixel. With a = 0 the guide adds nothing and the second mean is the result.
      const std::vector<double> twice =
          windowMean(windowMean(channelOf(*testing::valueImage(in), c), row.w, row.h, r), row.w, row.h, r);
      for (int y = 0; y < row.h; ++y) {
        for (int x = 0; x < row.w; ++x) {
          ASSERT_NEAR(e.image()->pixel(x, y, c), twice[static_cast<std::size_t>(y * row.w + x)], 2e-6)
              << row.w << ": " << x << ", " << y << ", " << c;
        }
      }
    }
  }
}

TEST_F(FilterNodes, GuidedRadiusGuideAndEdges) {
  const core::Value in = image(40, 30, 3);
  // An empty Value leaves the guide out, and the image then guides itself. The run with a guide of
  // the wrong size has to give this same result.
  const Evaluation own = evaluate("velto.filter.guided", {in, core::Value()}, {{"radius", 2LL}});
  // A guide of another size is ignored.
  const Evaluation otherSize = evaluate("velto.filter.guided", {in, image(40, 31, 3)}, {{"radius", 2LL}});
  expectSameImage(*own.image(), *otherSize.image());
  // Radius 3 at scale 0.5 is 2 (1.5 away from zero); 1 at 0.25 stays 1.
  expectSameImage(*own.image(), *evaluate("velto.filter.guided", {in, core::Value()}, {{"radius", 3LL}}, 0.5f).image());
  expectSameImage(*evaluate("velto.filter.guided", {in, core::Value()}, {{"radius", 1LL}}).image(),
                  *evaluate("velto.filter.guided", {in, core::Value()}, {{"radius", 1LL}}, 0.25f).image());
  // A step guided by itself at a small epsilon keeps its edge.
  const core::Value step = image(30, 10, 1, [](int x, int, int) { return x < 15 ? 0.0f : 1.0f; });
  // Across the step a window of 7 columns with 3 ones has the variance 12 / 49 = 0.245. Against an
  // epsilon of 0.0001 the slope a = 0.245 / 0.2451 is almost 1, so the output follows the guide.
  const Evaluation e = evaluate("velto.filter.guided", {step, core::Value()}, {{"radius", 3LL}, {"epsilon", 0.0001}});
  EXPECT_NEAR(e.image()->pixel(14, 5, 0), 0.0f, 0.01f);
  EXPECT_NEAR(e.image()->pixel(15, 5, 0), 1.0f, 0.01f);
}

// ---- Wiener filter ------------------------------------------------------------------

TEST_F(FilterNodes, WienerAboveEveryVarianceIsTheWindowMean) {
  // The factor 0.2 keeps the window variances below the noise variance of 0.1 given here. All of
  // the variance then counts as noise, and the window mean is left.
  const core::Value in = image(33, 21, 4, [](int x, int y, int c) { return 0.2f * pattern(x, y, c) + 0.04f; });
  for (long long radius : {1LL, 2LL}) {
    const Evaluation e = evaluate("velto.filter.wiener", {in}, {{"radius", radius}, {"noiseVariance", 0.1}});
    for (int c = 0; c < 4; ++c) {
      const std::vector<double> mean =
          windowMean(channelOf(*testing::valueImage(in), c), 33, 21, static_cast<int>(radius));
      for (std::size_t i = 0; i < mean.size(); ++i) {
        ASSERT_NEAR(e.image()->pixel(static_cast<int>(i % 33), static_cast<int>(i / 33), c), mean[i], 1e-6);
      }
    }
  }
}

TEST_F(FilterNodes, WienerRadiusScaleAndConstants) {
  const core::Value in = image(30, 20, 3);
  // 3 · 0.5 = 1.5 is rounded to 2; in the next pair 1 · 0.25 is held at 1.
  expectSameImage(*evaluate("velto.filter.wiener", {in}, {{"radius", 2LL}}).image(),
                  *evaluate("velto.filter.wiener", {in}, {{"radius", 3LL}}, 0.5f).image());
  expectSameImage(*evaluate("velto.filter.wiener", {in}, {{"radius", 1LL}}).image(),
                  *evaluate("velto.filter.wiener", {in}, {{"radius", 1LL}}, 0.25f).image());
  // A constant has zero variance, and without a noiseVariance the estimate is zero as well. The
  // output must still be the exact constant and not the result of 0 / 0.
  const core::Value flat = image(20, 10, 4, [](int, int, int c) { return 0.25f * static_cast<float>(c); });
  const Evaluation e = evaluate("velto.filter.wiener", {flat});
  for (auto [x, y] : {std::pair{0, 0}, std::pair{19, 9}, std::pair{7, 4}}) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(e.image()->pixel(x, y, c), 0.25f * static_cast<float>(c));
  }
}

TEST_F(FilterNodes, WienerEstimatesTheUpperMiddleBlockVariance) {
  // Blocks of 3 × 3 pixels (radius 1), each a checkerboard of ±amp around
  // 0.5: five samples up, four down. A block holding a NaN sorts last.
  const auto variance = [](float amp) {
    double sum = 0.0;
    double squares = 0.0;
    for (int i = 0; i < 9; ++i) {
      // Even indices go up, 0, 2, 4, 6 and 8, which makes the five and the four.
      const double v = 0.5f + (i % 2 == 0 ? amp : -amp);
      sum += v;
      squares = std::fma(v, v, squares);
    }
    const double mean = sum / 9.0;
    // This value goes back in as the noiseVariance parameter and has to reproduce the estimate to
    // the bit, so the order of the sums, the fused steps and the narrowing to float all matter.
    return static_cast<float>(std::fma(-mean, mean, squares / 9.0));
  };
  struct Row {
    std::vector<float> amps;  // NaN: a block with one NaN sample
    float expected;           // the amplitude whose variance is taken
    float other;              // the middle value not taken
  };
  // Sorted, the first row is 0, 0.1, 0.2, 0.3, and index 4 / 2 = 2 takes 0.2. The second is 0.05,
  // 0.15, NaN, and index 3 / 2 = 1 takes 0.15; a NaN sorted first would make it 0.05.
  for (const Row& row : {Row{{0.0f, 0.3f, 0.1f, 0.2f}, 0.2f, 0.1f}, Row{{kNan, 0.05f, 0.15f}, 0.15f, 0.05f}}) {
    const int w = static_cast<int>(row.amps.size()) * 3;
    const core::Value in = image(w, 3, 1, [&](int x, int y, int) {
      const float amp = row.amps[static_cast<std::size_t>(x / 3)];
      if (std::isnan(amp)) return x == 0 && y == 0 ? kNan : 0.5f;
      // x % 3 + 3 · y is the sample's index inside its block, so up and down fall exactly as in
      // the lambda above.
      return 0.5f + (((x % 3) + 3 * y) % 2 == 0 ? amp : -amp);
    });
    const Evaluation estimated = evaluate("velto.filter.wiener", {in}, {{"radius", 1LL}});
    const Evaluation taken =
        evaluate("velto.filter.wiener", {in}, {{"radius", 1LL}, {"noiseVariance", static_cast<double>(variance(row.expected))}});
    const Evaluation notTaken =
        evaluate("velto.filter.wiener", {in}, {{"radius", 1LL}, {"noiseVariance", static_cast<double>(variance(row.other))}});
    int differs = 0;
    for (int y = 0; y < 3; ++y) {
      // Starts at column 2 because with radius 1 the windows of columns 0 and 1 can contain the
      // NaN at (0, 0).
      for (int x = 2; x < w; ++x) {
        ASSERT_TRUE(sameBits(estimated.image()->pixel(x, y, 0), taken.image()->pixel(x, y, 0))) << x << ", " << y;
        differs += estimated.image()->pixel(x, y, 0) != notTaken.image()->pixel(x, y, 0) ? 1 : 0;
      }
    }
    // Shows that the two candidate variances lead to different images; otherwise the match above
    // would prove nothing.
    EXPECT_GT(differs, 0);
  }
}

TEST_F(FilterNodes, DenoisersReturnAnImageWithoutPixelsAsItCame) {
  for (const char* type : {"velto.filter.wiener", "velto.filter.bilateral", "velto.filter.guided",
                           "velto.filter.nlmeans", "velto.filter.diffusion"}) {
    // One side is zero at a time. The nodes must still return an image of the same size and
    // channel count; the guided filter gets no guide input at all here.
    for (auto [w, h] : {std::pair{0, 5}, std::pair{4, 0}}) {
      const Evaluation e = evaluate(type, {image(w, h, 3)});
      ASSERT_NE(e.image(), nullptr) << type;
      EXPECT_EQ(e.image()->desc.width, w);
      EXPECT_EQ(e.image()->desc.height, h);
      EXPECT_EQ(e.image()->desc.channels, 3);
    }
  }
}

// ---- Non-local means ----------------------------------------------------------------

// The weighted mean of one pixel as the node defines it, every coordinate
// clamped, in double.
std::vector<float> nlMeansPixel(const core::ImageBuffer& img, int x, int y, int pr, int sr, double h) {
  const int w = img.desc.width;
  const int ht = img.desc.height;
  const int n = img.desc.channels;
  // Patches are compared on at most three channels; a fourth is averaged with the weights found
  // from the first three.
  const int nc = std::min(n, 3);
  const auto at = [&](int c, int px, int py) {
    return static_cast<double>(img.pixel(std::clamp(px, 0, w - 1), std::clamp(py, 0, ht - 1), c));
  };
  std::vector<double> acc(static_cast<std::size_t>(n), 0.0);
  double total = 0.0;
  double largest = 0.0;
  for (int dy = -sr; dy <= sr; ++dy) {
    for (int dx = -sr; dx <= sr; ++dx) {
      // Compared with itself the pixel would get weight 1 and could outweigh the rest, so it is
      // skipped here and enters at the end with the largest weight found among the others.
      if (dx == 0 && dy == 0) continue;
      // The candidate is clamped first and the samples of its patch again in at(), so near the
      // border several offsets can name the same pixel, and each of them counts.
      const int qx = std::clamp(x + dx, 0, w - 1);
      const int qy = std::clamp(y + dy, 0, ht - 1);
      double d = 0.0;
      for (int py = -pr; py <= pr; ++py) {
        for (int px = -pr; px <= pr; ++px) {
          for (int c = 0; c < nc; ++c) {
            const double diff = at(c, x + px, y + py) - at(c, qx + px, qy + py);
            d += diff * diff;
          }
        }
      }
      // d is averaged over the samples of the patch, (2 · 1 + 1)² · 3 = 27 for pr = 1 and three
      // channels, and then divided by h². That keeps the effect of h independent of patch size and
      // channel count.
      const double wq = std::exp(-d / ((2 * pr + 1) * (2 * pr + 1) * nc) / (h * h));
      largest = std::max(largest, wq);
      for (int c = 0; c < n; ++c) acc[static_cast<std::size_t>(c)] += wq * at(c, qx, qy);
      total += wq;
    }
  }
  std::vector<float> out;
  // The divisor is total + largest because the pixel's own share is not part of total.
  for (int c = 0; c < n; ++c) out.push_back(static_cast<float>((acc[static_cast<std::size_t>(c)] + largest * at(c, x, y)) / (total + largest)));
  return out;
}

TEST_F(FilterNodes, NlMeansMatchesThePlainWeightedMean) {
  // 40 × 30 holds both the per-offset interior and the clamped border.
  struct Row {
    int channels;
    long long patch, search;
    double strength;
  };
  // Four, one and three channels with different patch and search radii; the first row also checks
  // that alpha shares the colour weights.
  for (const Row& row : {Row{4, 1, 5, 0.3}, Row{1, 2, 3, 0.5}, Row{3, 1, 2, 0.2}}) {
    const core::Value in = image(40, 30, row.channels);
    const Evaluation e = evaluate("velto.filter.nlmeans", {in},
                                  {{"patchRadius", row.patch}, {"searchRadius", row.search}, {"strength", row.strength}});
    for (int y = 0; y < 30; ++y) {
      for (int x = 0; x < 40; ++x) {
        const std::vector<float> expected = nlMeansPixel(*testing::valueImage(in), x, y, static_cast<int>(row.patch),
                                                         static_cast<int>(row.search), row.strength);
        for (int c = 0; c < row.channels; ++c) {
          ASSERT_NEAR(e.image()->pixel(x, y, c), expected[static_cast<std::size_t>(c)], 2e-6f) << x << ", " << y;
        }
      }
    }
  }
}

TEST_F(FilterNodes, NlMeansScaleConstantsAndUnderflow) {
  const core::Value in = image(30, 20, 3);
  // The run at scale 1 spells out the reduced defaults: search 3 and patch 1 at half scale, and 1
  // and 1 at a quarter.
  expectSameImage(*evaluate("velto.filter.nlmeans", {in}, {}, 0.5f).image(),
                  *evaluate("velto.filter.nlmeans", {in}, {{"searchRadius", 3LL}, {"patchRadius", 1LL}}).image());
  expectSameImage(*evaluate("velto.filter.nlmeans", {in}, {}, 0.25f).image(),
                  *evaluate("velto.filter.nlmeans", {in}, {{"searchRadius", 1LL}, {"patchRadius", 1LL}}).image());
  for (auto [w, h] : {std::pair{1, 1}, std::pair{25, 18}}) {
    const core::Value flat = image(w, h, 4, [](int, int, int c) { return 0.3f + 0.2f * c; });
    const Evaluation e = evaluate("velto.filter.nlmeans", {flat});
    for (int c = 0; c < 4; ++c) EXPECT_EQ(e.image()->pixel(w - 1, h - 1, c), 0.3f + 0.2f * c);
  }
  // A pixel 1 brighter than black surroundings at strength 0.01: every weight
  // underflows, and it keeps its own value.
  const core::Value spot = image(15, 15, 3, [](int x, int y, int) { return x == 7 && y == 7 ? 1.0f : 0.0f; });
  // Strength² is 0.0001, so the mean squared difference is multiplied by 10,000 before it enters
  // the exponential.
  const Evaluation e = evaluate("velto.filter.nlmeans", {spot}, {{"strength", 0.01}});
  // With every weight at zero a plain quotient would be 0 / 0, so the node needs a path that
  // returns the input sample.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(e.image()->pixel(7, 7, c), 1.0f);
  EXPECT_EQ(e.image()->pixel(0, 0, 0), 0.0f);
}

// ---- Diffusion ----------------------------------------------------------------------

TEST_F(FilterNodes, DiffusionStepEdgeByConductance) {
  const core::Value step = image(20, 6, 1, [](int x, int, int) { return x < 10 ? 0.0f : 1.0f; });
  const Evaluation exponential = evaluate("velto.filter.diffusion", {step});
  const Evaluation rational = evaluate("velto.filter.diffusion", {step}, {{"conductivity", 1LL}});
  // The exponential conductance falls so fast across a difference of 1 that no flow is left in
  // float, and the step stays exact.
  for (int x = 0; x < 20; ++x) EXPECT_EQ(exponential.image()->pixel(x, 3, 0), x < 10 ? 0.0f : 1.0f);
  // The rational conductance falls only with the square of the difference, so a little flows over
  // the edge, and column 9 beside it gets more than column 8.
  EXPECT_GT(rational.image()->pixel(9, 3, 0), 0.0f);
  EXPECT_LT(rational.image()->pixel(10, 3, 0), 1.0f);
  EXPECT_GT(rational.image()->pixel(9, 3, 0), rational.image()->pixel(8, 3, 0));
}

TEST_F(FilterNodes, DiffusionStaysInsideTheFiveSampleRange) {
  const core::Value in = image(31, 23, 1);
  const core::ImageBuffer& src = *testing::valueImage(in);
  for (double lambda : {0.25, 0.1}) {
    for (long long mode : {0LL, 1LL}) {
      // One iteration adds lambda times the conductance times the difference for each of four
      // neighbours. With a conductance of at most 1 and lambda at 0.25 the four shares sum to at
      // most 1, so the result is a weighted mean of the five samples and stays in their range.
      const Evaluation e = evaluate("velto.filter.diffusion", {in},
                                    {{"iterations", 1LL}, {"lambda", lambda}, {"kappa", 0.5}, {"conductivity", mode}});
      for (int y = 0; y < 23; ++y) {
        for (int x = 0; x < 31; ++x) {
          float lo = src.pixel(x, y, 0);
          float hi = lo;
          for (auto [dx, dy] : {std::pair{-1, 0}, std::pair{1, 0}, std::pair{0, -1}, std::pair{0, 1}}) {
            // Outside the image the edge sample repeats, so a border pixel meets its own value
            // there and the range is not widened.
            const float v = src.pixel(std::clamp(x + dx, 0, 30), std::clamp(y + dy, 0, 22), 0);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
          const float v = e.image()->pixel(x, y, 0);
          ASSERT_GE(v, lo - 1e-6f);
          ASSERT_LE(v, hi + 1e-6f);
        }
      }
    }
  }
}

TEST_F(FilterNodes, DiffusionTreatsAlphaLikeColour) {
  const core::Value rgba = image(26, 19, 4);
  // Holds channel 3 of the same pattern alone, so equal bits mean that alpha is diffused by its
  // own differences and not by those of the colour.
  const core::Value alpha = image(26, 19, 1, [](int x, int y, int) { return pattern(x, y, 3); });
  const core::Value flat = image(26, 19, 2, [](int, int, int c) { return 0.5f * c; });
  const Evaluation a = evaluate("velto.filter.diffusion", {rgba}, {{"kappa", 0.3}});
  const Evaluation b = evaluate("velto.filter.diffusion", {alpha}, {{"kappa", 0.3}});
  const Evaluation f = evaluate("velto.filter.diffusion", {flat});
  const Evaluation none = evaluate("velto.filter.diffusion", {rgba}, {{"iterations", 0LL}});
  for (int y = 0; y < 19; ++y) {
    for (int x = 0; x < 26; ++x) {
      ASSERT_TRUE(sameBits(a.image()->pixel(x, y, 3), b.image()->pixel(x, y, 0)));
      ASSERT_EQ(f.image()->pixel(x, y, 1), 0.5f);
      for (int c = 0; c < 4; ++c) {
        ASSERT_TRUE(sameBits(none.image()->pixel(x, y, c), testing::valueImage(rgba)->pixel(x, y, c)));
      }
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
