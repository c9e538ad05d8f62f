// The filter nodes against references computed here: one table over the
// nodes, run on generated images of one to four channels at a size that is not
// a multiple of the tile, then each node's own cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/color.h"
#include "core/dense_image.h"
#include "nodes/common/sample_order.h"
#include "nodes/filter/gaussian_kernel.h"
#include "nodes/filter/min_max_filter.h"
#include "nodes/filter/soft_threshold.h"
#include "runtime/node_register_functions.h"
#include "tests/nodes/filter/filter_test_fixture.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using namespace filter_test;

// ---- References --------------------------------------------------------------

// The sampled Gaussian applied as one 2-D correlation in double, edges clamped.
double gaussianReference(const core::ImageBuffer& im, int x, int y, int c, const std::vector<float>& k) {
  // A kernel holds 2r + 1 taps, so the integer halving gives its reach: 17 taps give r = 8, and
  // the offset 0 falls on the centre tap k[8]. An empty kernel must not get here, since r would be
  // 0 and k[0] would still be read.
  const int r = static_cast<int>(k.size() / 2);
  double sum = 0;
  for (int j = -r; j <= r; ++j) {
    const int yy = std::clamp(y + j, 0, im.desc.height - 1);
    double row = 0;
    // The inner sum applies the taps along one row and the outer sum weighs that row by its own
    // tap, so the sample at (i, j) counts k[i + r] × k[j + r] in total. Clamping the coordinate
    // rather than dropping the tap keeps the weights' sum unchanged at the edges.
    for (int i = -r; i <= r; ++i) row += k[static_cast<std::size_t>(i + r)] * static_cast<double>(im.pixel(std::clamp(x + i, 0, im.desc.width - 1), yy, c));
    sum += k[static_cast<std::size_t>(j + r)] * row;
  }
  return sum;
}

// The element ⌊n / 2⌋ of the sorted clamped (2r + 1)² window.
double medianReference(const core::ImageBuffer& im, int x, int y, int c, int r) {
  std::vector<float> w;
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      w.push_back(im.pixel(std::clamp(x + dx, 0, im.desc.width - 1), std::clamp(y + dy, 0, im.desc.height - 1), c));
    }
  }
  std::sort(w.begin(), w.end());
  // The window has an odd number of samples, so this is the true middle: for r = 2 there are 25
  // samples and index 12 has twelve on either side. Clamped positions push the edge sample
  // repeatedly, and each copy counts.
  return w[w.size() / 2];
}

// The extremum over a list of offsets, edges clamped.
double windowExtremum(const core::ImageBuffer& im, int x, int y, int c, const std::vector<std::pair<int, int>>& offsets,
                      bool isMax) {
  // The start value loses against any finite sample, so an empty offset list would return the
  // infinity itself. In both calls below v is the first argument, and std::max and std::min return
  // the first one when the comparison fails, so a NaN sample is passed over.
  double v = isMax ? -INFINITY : INFINITY;
  for (const auto& [dx, dy] : offsets) {
    const double s = im.pixel(std::clamp(x + dx, 0, im.desc.width - 1), std::clamp(y + dy, 0, im.desc.height - 1), c);
    v = isMax ? std::max(v, s) : std::min(v, s);
  }
  return v;
}

// Lists the (2r + 1)² offsets of a square row by row, centre included; r = 2 gives 25 pairs and r
// = 0 only (0, 0).
std::vector<std::pair<int, int>> squareOffsets(int r) {
  std::vector<std::pair<int, int>> offsets;
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) offsets.emplace_back(dx, dy);
  }
  return offsets;
}

// ---- The family table ---------------------------------------------------------

struct NodeCase {
  const char* name;
  const char* typeId;
  // Only what a row sets is passed to the node. A row with empty params therefore also pins the
  // node's defaults, because its reference is written for fixed values such as the median's radius
  // 2.
  Params params;
  double tolerance;  // absolute, scaled by the magnitude above 1
  // The expected sample of output pixel (x, y, c) for input `in` of n channels.
  std::function<double(const core::ImageBuffer& in, int x, int y, int c, int n)> reference;
};

std::vector<NodeCase> nodeCases() {
  // These four are static because the lambdas below use them without capturing them and are called
  // after this function has returned, through the std::function in each row. As plain locals they
  // would need a capture, and one by reference would dangle.
  static const std::vector<float> k8 = sampledGaussianKernel(2.5, 8);
  static const std::vector<float> k3 = sampledGaussianKernel(1.0, 3);
  static const auto square2 = squareOffsets(2);
  static const auto disc3 = discOffsets(3);
  return {
      {"GaussianRadius5", "velto.filter.gaussianblur", {{"radius", 5.0}}, 2e-6,
       [](const core::ImageBuffer& in, int x, int y, int c, int) { return gaussianReference(in, x, y, c, k8); }},
      {"SharpenWithThreshold", "velto.filter.sharpen", {{"radius", 2.0}, {"amount", 1.5}, {"threshold", 0.1}}, 2e-5,
       [](const core::ImageBuffer& in, int x, int y, int c, int n) {
         const double s = in.pixel(x, y, c);
         if (isAlpha(c, n)) return s;
         const double d = s - gaussianReference(in, x, y, c, k3);
         // The weight is taken from the magnitude of the detail d, so dark and bright edges are
         // treated alike, and d keeps its sign in the product. With threshold 0.1, a detail of 0.1
         // weighs about 0.5 and adds 0.5 × 1.5 × 0.1 = 0.075, while 0.2 weighs 1 and adds 0.3.
         return s + sharpenWeight(static_cast<float>(std::abs(d)), 0.1f) * 1.5 * d;
       }},
      {"PlainUnsharpMask", "velto.filter.sharpen", {}, 2e-6,
       [](const core::ImageBuffer& in, int x, int y, int c, int n) {
         const double s = in.pixel(x, y, c);
         // This is s + 1 × (s − blur), the sharpen formula with amount 1 and full weight: s = 0.6
         // over a blur of 0.5 gives 0.7. The row sets no parameters, so it fails if a default
         // moves away from amount 1, threshold 0 or the blur of k3.
         return isAlpha(c, n) ? s : 2 * s - gaussianReference(in, x, y, c, k3);
       }},
      {"MedianRadius2", "velto.filter.median", {}, 0,
       [](const core::ImageBuffer& in, int x, int y, int c, int) { return medianReference(in, x, y, c, 2); }},
      {"ErosionSquare", "velto.filter.morphology", {}, 0,
       [](const core::ImageBuffer& in, int x, int y, int c, int n) {
         return isAlpha(c, n) ? in.pixel(x, y, c) : windowExtremum(in, x, y, c, square2, false);
       }},
      {"DilationDisc", "velto.filter.morphology", {{"operation", 1LL}, {"radius", 3LL}, {"shape", 1LL}}, 0,
       [](const core::ImageBuffer& in, int x, int y, int c, int n) {
         return isAlpha(c, n) ? in.pixel(x, y, c) : windowExtremum(in, x, y, c, disc3, true);
       }},
  };
}

// Pixels checked against the references: a grid, both tile borders and the
// image's edges.
bool checked(int x, int y) {
  // The references cost a full window per sample, so only some pixels are compared: (6, 12) is on
  // the grid, (7, 12) is skipped, and (255, 7) is taken because columns and rows 255 and 256 lie
  // on the two sides of a tile border.
  return (x % 6 == 0 && y % 6 == 0) || x < 2 || y < 2 || x >= kWidth - 2 || y >= kHeight - 2 || x == 255 ||
         x == 256 || y == 255 || y == 256;
}

TEST_F(FilterNodes, MatchTheReferences) {
  for (const NodeCase& row : nodeCases()) {
    for (int channels = 1; channels <= 4; ++channels) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(channels) + " channels");
      const core::Value in = image(kWidth, kHeight, channels);
      const core::ImageBuffer& src = *testing::valueImage(in);
      const Evaluation e = evaluate(row.typeId, {in}, row.params);
      const core::ImageBuffer* out = e.image();
      // The pointer is dereferenced right below, so a missing image has to end the test here; an
      // EXPECT would carry on into a null access. The size and channel checks likewise come before
      // the loops that index by them.
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(out->desc.width, kWidth);
      ASSERT_EQ(out->desc.height, kHeight);
      ASSERT_EQ(out->desc.channels, channels);
      int misses = 0;
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          if (!checked(x, y)) continue;
          for (int c = 0; c < channels; ++c) {
            const double want = row.reference(src, x, y, c, channels);
            const double got = out->pixel(x, y, c);
            // Writing the test as a negated <= makes a NaN result count as a miss, since every
            // comparison with NaN is false. The tolerance grows with the expected value above 1:
            // 2e-6 at want = 4 allows 8e-6. The counter moves only on a miss, and after five
            // reports per image the rest stay silent to keep the log short.
            if (!(std::abs(got - want) <= row.tolerance * std::max(1.0, std::abs(want))) && ++misses <= 5) {
              ADD_FAILURE() << "(" << x << ", " << y << ", " << c << "): " << got << " vs " << want;
            }
          }
        }
      }
    }
  }
}

// ---- Gaussian blur --------------------------------------------------------------

TEST_F(FilterNodes, GaussianPassesThroughAtRadiusZeroOnly) {
  const core::Value in = image(40, 30, 4);
  // Equal holders mean that the node handed its input on instead of producing a new image, which a
  // comparison of samples could not tell apart from an exact copy. The radius 0.1 case below
  // expects the opposite: equal samples under a different holder.
  EXPECT_EQ(evaluate("velto.filter.gaussianblur", {in}, {{"radius", 0.0}}).output().holder, in.holder);
  // Radius 0.1: σ 0.05, r 1, the kernel 0, 1, 0: a new image with the same samples.
  const Evaluation tiny = evaluate("velto.filter.gaussianblur", {in}, {{"radius", 0.1}});
  EXPECT_NE(tiny.output().holder, in.holder);
  const core::ImageBuffer& src = *testing::valueImage(in);
  for (int c = 0; c < 4; ++c) EXPECT_TRUE(sameBits(tiny.image()->pixel(17, 9, c), src.pixel(17, 9, c)));
}

TEST_F(FilterNodes, GaussianKeepsAConstantImageAndTinyImages) {
  // Each channel has its own constant, 0.25, 0.5 and 0.75, so mixed-up channels show as well as a
  // kernel whose weights do not sum to 1. The points read below are two opposite corners, a pixel
  // just past both tile borders and one close to the top edge.
  const Evaluation flat = evaluate("velto.filter.gaussianblur", {image(kWidth, kHeight, 3, [](int, int, int c) {
                                     return 0.25f * static_cast<float>(c + 1);
                                   })},
                                   {{"radius", 20.0}});
  for (auto [x, y] : {std::pair{0, 0}, std::pair{299, 269}, std::pair{256, 256}, std::pair{150, 3}}) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(flat.image()->pixel(x, y, c), 0.25f * static_cast<float>(c + 1), 1e-6);
  }
  // A 3 × 2 image under a 17-tap kernel repeats its edge samples.
  const core::Value small = image(3, 2, 2);
  // With a reach of 8 on a 3 × 2 image, every window runs past all four edges, so most taps read
  // clamped samples. The kernel is wider than the image, a case the large image of the table never
  // produces.
  const Evaluation e = evaluate("velto.filter.gaussianblur", {small}, {{"radius", 5.0}});
  const std::vector<float> k8 = sampledGaussianKernel(2.5, 8);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      EXPECT_NEAR(e.image()->pixel(x, y, 1), gaussianReference(*testing::valueImage(small), x, y, 1, k8), 2e-6);
    }
  }
}

TEST_F(FilterNodes, GaussianKeepsOnesExactly) {
  // A field of ones, once whole (every line takes the constant shortcut) and
  // once with a different column far to the right (the rows are correlated
  // tap by tap): where the kernel sees only ones, the blur gives exactly 1.
  for (const double radius : {1.0, 3.0, 5.0, 9.0, 20.0, 64.0}) {
    for (const bool whole : {true, false}) {
      const Evaluation e = evaluate("velto.filter.gaussianblur", {image(kWidth, 40, 1, [whole](int x, int, int) {
                                      return whole || x < kWidth - 1 ? 1.0f : 0.5f;
                                    })},
                                    {{"radius", radius}});
      // The odd column sits at kWidth − 1. Stopping the loop at x < kWidth − 1 − reach keeps the
      // window's last column at kWidth − 2 or less, so only ones are seen. The reach is asked for
      // at scale 1, the one these evaluations run at.
      const int reach = gaussianSupport(radius, 1.0f).radius;
      for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < kWidth - 1 - reach; ++x) {
          // The comparison is exact on purpose: the weights must add up to 1 after rounding in
          // both paths, otherwise a flat white area would change slightly depending on what else
          // lies in the row.
          ASSERT_EQ(e.image()->pixel(x, y, 0), 1.0f) << radius << (whole ? " whole" : " column") << " at " << x << ","
                                                     << y;
        }
      }
    }
  }
}

TEST_F(FilterNodes, GaussianMarginFollowsTheSupport) {
  struct Row {
    double radius;
    float scale;
    int margin;
  };
  // The rows agree with three sigma rounded up, sigma being half the scaled radius: 5 gives 7.5
  // and so 8, 1 gives 1.5 and so 2, and 5 at scale 0.25 gives 1.875 and so 2. Radius 0 needs no
  // margin, as the input passes through.
  for (const Row& row : {Row{5.0, 1.0f, 8}, Row{5.0, 0.25f, 2}, Row{1.0, 1.0f, 2}, Row{500.0, 1.0f, 750},
                         Row{0.0, 1.0f, 0}}) {
    EXPECT_EQ(margin("velto.filter.gaussianblur", {{"radius", row.radius}}, row.scale), row.margin) << row.radius;
  }
}

// ---- Sharpen ---------------------------------------------------------------------

TEST(SharpenWeight, SoftZoneAroundTheThreshold) {
  EXPECT_EQ(sharpenWeight(0.04f, 0.1f), 0.0f);
  EXPECT_NEAR(sharpenWeight(0.1f, 0.1f), 0.5f, 1e-6f);
  EXPECT_EQ(sharpenWeight(0.2f, 0.1f), 1.0f);
  // Threshold 0 switches the soft zone off: even a tiny difference gets the full weight. This is
  // what reduces the default sharpen to the plain mask in the table.
  EXPECT_EQ(sharpenWeight(1e-9f, 0.0f), 1.0f);
  // Threshold 0.0004: the half-width is raised to 0.0005, so lo is 0 and hi 0.0009.
  EXPECT_EQ(sharpenWeight(0.0f, 0.0004f), 0.0f);
  // 0.00045 is the midpoint between lo = 0 and hi = 0.0009, hence one half. It is not the
  // threshold itself, because lo is cut off at 0 while hi is not.
  EXPECT_NEAR(sharpenWeight(0.00045f, 0.0004f), 0.5f, 1e-6f);
  EXPECT_EQ(sharpenWeight(0.0009f, 0.0004f), 1.0f);
}

TEST_F(FilterNodes, SharpenPassesThroughWithoutAmountOrRadius) {
  const core::Value in = image(20, 10, 3);
  // Either parameter at zero makes the result equal the input, amount by scaling the detail away
  // and radius by leaving no blur to differ from, so the node must return the input's own holder
  // in both cases.
  EXPECT_EQ(evaluate("velto.filter.sharpen", {in}, {{"amount", 0.0}}).output().holder, in.holder);
  EXPECT_EQ(evaluate("velto.filter.sharpen", {in}, {{"radius", 0.0}}).output().holder, in.holder);
  // The margin follows the radius alone.
  EXPECT_EQ(margin("velto.filter.sharpen", {{"amount", 0.0}}, 1.0f), 3);
  EXPECT_EQ(margin("velto.filter.sharpen", {{"radius", 0.0}}, 1.0f), 0);
  EXPECT_EQ(margin("velto.filter.sharpen", {{"radius", 5.0}}, 0.25f), 2);
}

// ---- Glow -----------------------------------------------------------------------

TEST(GlowWeight, SoftZoneAroundTheThreshold) {
  EXPECT_NEAR(glowHighlightWeight(0.8f, 0.8f), 0.5f, 1e-6f);
  // Unlike the sharpen weight, the glow weight keeps its soft zone at threshold 0: a sample of
  // exactly 0 gets one half and 0.05 already gets 1. The reference relies on this for its row with
  // threshold 0.
  EXPECT_NEAR(glowHighlightWeight(0.0f, 0.0f), 0.5f, 1e-6f);
  EXPECT_EQ(glowHighlightWeight(0.05f, 0.0f), 1.0f);
  EXPECT_EQ(glowHighlightWeight(0.4f, 0.8f), 0.0f);
  EXPECT_EQ(glowHighlightWeight(1.2f, 0.8f), 1.0f);
}

// The glow of the whole image in double: bright pass, 2-D blur, recolour and
// the mode's composite.
std::vector<double> glowReference(const core::ImageBuffer& in, long long mode, double threshold, double radius,
                                  double intensity, const core::Color& tint, double saturation, double lift) {
  const int w = in.desc.width, h = in.desc.height, n = in.desc.channels;
  core::BufferPool pool;
  const core::ImageBuffer bright = testing::makeImage(pool, w, h, 3, [&](int x, int y, int k) {
    // The bright image has three channels whatever the input has, and the ones the input lacks are
    // zero. They still enter the luminance lb further down, so a one-channel input gives lb =
    // 0.2126 × b[0] and not b[0].
    if (k >= n) return 0.0f;
    // Mode 1 blurs the whole image, so the threshold has no influence on it; the other modes weigh
    // each pixel by its luminance first.
    if (mode == 1) return in.pixel(x, y, k);
    float lum = 0.2126f * in.pixel(x, y, 0);
    if (n >= 2) lum = std::fma(0.7152f, in.pixel(x, y, 1), lum);
    if (n >= 3) lum = std::fma(0.0722f, in.pixel(x, y, 2), lum);
    return glowHighlightWeight(lum, static_cast<float>(threshold)) * in.pixel(x, y, k);
  });
  const GaussianSupport support = gaussianSupport(radius, 1.0f);
  const std::vector<float> k = sampledGaussianKernel(support.sigma, support.radius);
  const double tints[3] = {tint.r, tint.g, tint.b};
  std::vector<double> out(static_cast<std::size_t>(w * h * n));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double b[3];
      // Radius 0 yields no kernel to apply, and gaussianReference would read a tap from an empty
      // vector, so the bright pass is then used unblurred.
      for (int c = 0; c < 3; ++c) b[c] = k.empty() ? bright.pixel(x, y, c) : gaussianReference(bright, x, y, c, k);
      const double lb = 0.2126 * b[0] + 0.7152 * b[1] + 0.0722 * b[2];
      for (int c = 0; c < n; ++c) {
        const double s = in.pixel(x, y, c);
        double o = s;
        if (c < 3) {
          // Saturation moves each blurred channel along the line through the luminance: 0 gives lb
          // for every channel, 1 gives b[c] back, and 2 doubles the distance. For b = (1, 0, 0),
          // lb is 0.2126 and saturation 2 gives red 1.7874 and green −0.2126, so the glow may go
          // negative before the tint.
          const double g = tints[c] * (lb + (b[c] - lb) * saturation);
          if (mode == 0) o = s + intensity * g;
          if (mode == 2) o = s + intensity * g + intensity * lift * (s < 0 ? 1 : 1 - std::min(s, 1.0));
          // The screen composite: the glow added shrinks as the sample nears 1. With s = 0.5 and
          // intensity × g = 0.5 the result is 0.75, and s = 1 stays 1. Above 1 the factor turns
          // negative and the glow darkens; it is not clamped.
          if (mode == 1) o = s + intensity * g * (1 - s);
        }
        out[static_cast<std::size_t>((y * w + x) * n + c)] = o;
      }
    }
  }
  return out;
}

TEST_F(FilterNodes, GlowModesMatchTheReference) {
  struct Row {
    long long mode;
    double threshold, radius, intensity, saturation, lift;
    core::Color tint;
  };
  for (const Row& row : {Row{0, 0.8, 4.0, 0.5, 1.0, 0.1, {1, 1, 1, 1}}, Row{1, 0.8, 3.0, 1.5, 0.0, 0.1, {1.0f, 0.5f, 0.25f, 1}},
                         Row{2, 0.3, 2.0, 1.0, 2.0, 0.4, {0.9f, 1, 1.1f, 1}}, Row{0, 0.0, 0.0, 0.7, 1.0, 0.1, {1, 1, 1, 1}},
                         Row{5, 0.8, 2.0, 0.5, 1.0, 0.1, {1, 1, 1, 1}}}) {
    for (int n = 1; n <= 4; ++n) {
      SCOPED_TRACE("mode " + std::to_string(row.mode) + ", " + std::to_string(n) + " channels");
      const core::Value in = image(37, 23, n);
      const Evaluation e = evaluate("velto.filter.glow", {in},
                                    {{"mode", row.mode}, {"threshold", row.threshold}, {"radius", row.radius},
                                     {"intensity", row.intensity}, {"tint", row.tint}, {"saturation", row.saturation},
                                     {"blackLift", row.lift}});
      const core::ImageBuffer& src = *testing::valueImage(in);
      // Mode 5 is outside the known modes 0 to 2 and must behave as mode 1, so the reference is
      // computed for mode 1 while the node receives the 5.
      const std::vector<double> want = glowReference(src, row.mode == 5 ? 1 : row.mode, row.threshold, row.radius,
                                                     row.intensity, row.tint, row.saturation, row.lift);
      for (int y = 0; y < 23; ++y) {
        for (int x = 0; x < 37; ++x) {
          for (int c = 0; c < n; ++c) {
            const float got = e.image()->pixel(x, y, c);
            // The reference also writes a value for an alpha channel with index below 3, but that
            // value is never used: alpha must come out with the input's exact bits, so it is
            // compared with the source and skipped.
            if (isAlpha(c, n)) {
              ASSERT_TRUE(sameBits(got, src.pixel(x, y, c)));
              continue;
            }
            ASSERT_NEAR(got, want[static_cast<std::size_t>((y * 37 + x) * n + c)], 2e-5) << x << ", " << y << ", " << c;
          }
        }
      }
    }
  }
}

TEST_F(FilterNodes, BlackMistLiftsTheDarkTones) {
  // Threshold 4 keeps every pixel out of the bright pass, so only the lift
  // remains: I × B × lift with lift 1 below 0, 1 − s up to 1, 0 above.
  const float samples[3] = {-0.5f, 0.25f, 2.0f};
  const core::Value in = image(3, 1, 3, [&](int x, int, int) { return samples[x]; });
  const Evaluation e = evaluate("velto.filter.glow", {in},
                                {{"mode", 2LL}, {"threshold", 4.0}, {"radius", 0.0}, {"intensity", 1.0}, {"blackLift", 0.5}});
  // The three pixels in numbers: −0.5 + 0.5 × 1 = 0, 0.25 + 0.5 × 0.75 = 0.625, and 2 + 0 = 2. All
  // of these are exact in binary, which is why plain equality is enough. Each line reads another
  // channel, so all three get the lift.
  EXPECT_EQ(e.image()->pixel(0, 0, 0), 0.0f);
  EXPECT_EQ(e.image()->pixel(1, 0, 1), 0.625f);
  EXPECT_EQ(e.image()->pixel(2, 0, 2), 2.0f);
}

TEST_F(FilterNodes, GlowWithoutIntensityPassesThrough) {
  const core::Value in = image(20, 10, 4);
  EXPECT_EQ(evaluate("velto.filter.glow", {in}, {{"intensity", 0.0}}).output().holder, in.holder);
  // Here zero intensity also drops the margin to 0, whereas sharpen keeps its margin at zero
  // amount. The two rules differ and each is pinned by its own test.
  EXPECT_EQ(margin("velto.filter.glow", {{"intensity", 0.0}}, 1.0f), 0);
  EXPECT_EQ(margin("velto.filter.glow", {}, 1.0f), 30);
  EXPECT_EQ(margin("velto.filter.glow", {{"radius", 5.0}}, 0.25f), 2);
}

// ---- Noise and gradient ----------------------------------------------------------

TEST_F(FilterNodes, NoiseIsAHashOfSeedAndPosition) {
  const Evaluation rgb = evaluate("velto.gen.noise", {}, {{"mode", 1LL}, {"width", 300LL}, {"height", 270LL}});
  const core::ImageBuffer& im = *rgb.image();
  ASSERT_EQ(im.desc.channels, 4);
  // The literal values pin the hash itself. A changed constant, shift or order of mixing would
  // still look like noise but would alter every image already made with a given seed.
  EXPECT_EQ(im.pixel(0, 0, 0), 0.88478982f);
  EXPECT_EQ(im.pixel(0, 0, 1), 0.96230125f);
  EXPECT_EQ(im.pixel(0, 0, 2), 0.70337731f);
  EXPECT_EQ(im.pixel(0, 0, 3), 1.0f);
  // Mono repeats RGB's red in every colour channel.
  const Evaluation mono = evaluate("velto.gen.noise", {}, {{"width", 300LL}, {"height", 270LL}});
  for (auto [x, y] : {std::pair{0, 0}, std::pair{299, 269}, std::pair{256, 3}}) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(mono.image()->pixel(x, y, c), im.pixel(x, y, 0));
  }
  // Another seed, another pattern.
  const Evaluation seed0 = evaluate("velto.gen.noise", {}, {{"seed", 0LL}, {"width", 8LL}, {"height", 8LL}});
  EXPECT_NE(seed0.image()->pixel(0, 0, 0), mono.image()->pixel(0, 0, 0));
}

// The previous rule of one noise sample, pixel by pixel: the node's rows,
// four pixels at a time with the column hashes settled per tile, keep it.
std::uint64_t splitMix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

float noiseRule(long long seed, long long mode, float amplitude, int x, int y, int c) {
  // Alpha never enters the hash and ignores the amplitude, so generated noise is opaque at every
  // scale.
  if (c == 3) return 1.0f;
  constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
  // The mixing function maps 0 to 0, so the constant is added before the seed is hashed; seed 0
  // then still gets a non-zero input. All sums and products here are unsigned and wrap modulo 2⁶⁴,
  // which is part of the rule.
  const std::uint64_t key = splitMix(static_cast<std::uint64_t>(seed) + kGolden) + kGolden;
  const std::uint64_t row = kGolden + static_cast<std::uint64_t>(y) * 0x85EBCA6Bull;
  // The row term depends on y alone and the inner hash on seed and x alone. This split is what
  // lets a column hash be computed once and reused for every row.
  const std::uint64_t pixel = splitMix(row + splitMix(key + static_cast<std::uint64_t>(x) * 0x9E3779B1ull));
  // Mono feeds 0 for each colour channel, the same number RGB uses for red, hence the equality of
  // mono and RGB's red at the same seed and position.
  const std::uint64_t channel = mode == 0 ? 0 : static_cast<std::uint64_t>(c);
  const std::uint64_t v = splitMix(pixel + kGolden + channel * 0xC2B2AE35ull);
  // Dropping 11 bits leaves 53, which a double holds exactly, and the factor 2⁻⁵³ brings them into
  // [0, 1). The narrowing to float can still round the largest values up to 1, so u covers [0, 1].
  const auto u = static_cast<float>(static_cast<double>(v >> 11) * 0x1.0p-53);
  // The spread is centred on 0.5: amplitude 1 gives 0 to 1, amplitude 0.25 gives 0.375 to 0.625.
  // The fused form rounds once; separate multiply and add could differ in the last bit and fail
  // the bitwise comparison.
  return std::fma(u - 0.5f, amplitude, 0.5f);
}

TEST_F(FilterNodes, NoiseRowsMatchThePixelRule) {
  struct Row {
    long long width, height, seed, mode;
    float scale;
  };
  // Widths off four and the tile, seeds at the ends of their range, the
  // spread narrowed by the render scale.
  for (const Row& row : {Row{301, 5, 1, 0, 1.0f}, Row{301, 5, 1, 1, 1.0f}, Row{3, 2, 0, 1, 1.0f},
                         Row{1, 1, 1000000000, 0, 1.0f}, Row{517, 3, 7, 1, 1.0f}, Row{1030, 11, 42, 1, 0.3f},
                         Row{260, 4, 1000000000, 0, 0.5f}}) {
    SCOPED_TRACE(std::to_string(row.width) + " x " + std::to_string(row.height) + ", seed " + std::to_string(row.seed) +
                 ", mode " + std::to_string(row.mode) + ", scale " + std::to_string(row.scale));
    const Evaluation e = evaluate("velto.gen.noise", {},
                                  {{"width", row.width}, {"height", row.height}, {"seed", row.seed}, {"mode", row.mode}},
                                  row.scale);
    const core::ImageBuffer& im = *e.image();
    const float amplitude = std::clamp(row.scale, 0.0f, 1.0f);
    // The loops run over the size the node produced, because the render scale changes it from the
    // row's width and height. The scaled size itself is pinned in the next test.
    for (int y = 0; y < im.desc.height; ++y) {
      for (int x = 0; x < im.desc.width; ++x) {
        for (int c = 0; c < 4; ++c) {
          const float want = noiseRule(row.seed, row.mode, amplitude, x, y, c);
          ASSERT_TRUE(sameBits(im.pixel(x, y, c), want)) << x << ", " << y << ", " << c << ": " << im.pixel(x, y, c)
                                                         << " vs " << want;
        }
      }
    }
  }
}

TEST_F(FilterNodes, NoiseFollowsTheRenderScale) {
  const Evaluation quarter = evaluate("velto.gen.noise", {}, {{"mode", 1LL}}, 0.25f);
  const core::ImageBuffer& im = *quarter.image();
  ASSERT_EQ(im.desc.width, 128);
  ASSERT_EQ(im.desc.height, 128);
  float lo = 1.0f, hi = 0.0f;
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 128; ++x) {
      for (int c = 0; c < 3; ++c) {
        lo = std::min(lo, im.pixel(x, y, c));
        hi = std::max(hi, im.pixel(x, y, c));
      }
    }
  }
  EXPECT_GE(lo, 0.375f);
  EXPECT_LE(hi, 0.625f);
  // The first two bounds keep the samples within 0.5 ± 0.125; these two make sure the range is
  // really used. With 128 × 128 × 3 = 49152 samples the extremes come close to both ends, so a
  // spread that is too narrow fails here.
  EXPECT_LT(lo, 0.38f);
  EXPECT_GT(hi, 0.62f);
  struct Row {
    long long width;
    float scale;
    int size;
  };
  // 3 at scale 0.5 is 1.5 and becomes 2, and 1 at 0.25 would round to 0 but stays at one pixel.
  // The same number serves as the noise's width and the gradient's height, so both generators and
  // both axes share the rule.
  for (const Row& row : {Row{3, 0.5f, 2}, Row{1, 0.25f, 1}, Row{512, 1.0f, 512}}) {
    EXPECT_EQ(evaluate("velto.gen.noise", {}, {{"width", row.width}}, row.scale).image()->desc.width, row.size);
    EXPECT_EQ(evaluate("velto.gen.gradient", {}, {{"height", row.width}}, row.scale).image()->desc.height, row.size);
  }
}

TEST_F(FilterNodes, GradientBlendsFromAToB) {
  const Evaluation h = evaluate("velto.gen.gradient", {}, {{"height", 2LL}});
  EXPECT_EQ(h.image()->pixel(0, 1, 0), 0.0f);
  EXPECT_EQ(h.image()->pixel(511, 1, 2), 1.0f);
  // The position is divided by width − 1, so that the last column reaches colour B exactly: 256 /
  // 511 = 0.50097847 at the default width of 512. Dividing by the width would give 0.5 here and
  // never reach 1.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(h.image()->pixel(256, 0, c), 0.50097847f);
  EXPECT_EQ(h.image()->pixel(256, 0, 3), 1.0f);

  const core::Color a{0.1f, 0.2f, 0.3f, 0.5f};
  const core::Color b{0.9f, 0.8f, 0.7f, 1.0f};
  // Type 7 is out of range and must give the same radial gradient as type 2.
  for (long long type : {2LL, 7LL}) {
    const Evaluation radial =
        evaluate("velto.gen.gradient", {}, {{"width", 5LL}, {"height", 3LL}, {"type", type}, {"colorA", a}, {"colorB", b}});
    const core::ImageBuffer& im = *radial.image();
    const float wantA[4] = {a.r, a.g, a.b, a.a};
    const float wantB[4] = {b.r, b.g, b.b, b.a};
    for (int c = 0; c < 4; ++c) {
      // In a 5 × 3 image the centre falls exactly on pixel (2, 1), giving t = 0 and colour A. The
      // four corners lie at √(2² + 1²), the distance t is divided by, so they get t = 1 and colour
      // B.
      EXPECT_FLOAT_EQ(im.pixel(2, 1, c), wantA[c]);
      for (auto [x, y] : {std::pair{0, 0}, std::pair{4, 0}, std::pair{0, 2}, std::pair{4, 2}}) {
        EXPECT_FLOAT_EQ(im.pixel(x, y, c), wantB[c]);
      }
    }
  }
  // A single pixel is its own centre and corner, so the radial distance would be 0 / 0. The result
  // has to be colour A, as it is for the one-row vertical gradient below.
  const Evaluation one = evaluate("velto.gen.gradient", {}, {{"width", 1LL}, {"height", 1LL}, {"type", 2LL}, {"colorA", a}});
  EXPECT_EQ(one.image()->pixel(0, 0, 0), a.r);
  const Evaluation vertical = evaluate("velto.gen.gradient", {}, {{"width", 3LL}, {"height", 1LL}, {"type", 1LL}});
  EXPECT_EQ(vertical.image()->pixel(2, 0, 0), 0.0f);
}

// The previous rule of one gradient sample, pixel by pixel: the node's rows,
// with the positions settled per tile column or row and the radial ones
// eight at a time, keep it.
float gradientRule(int w, int h, long long type, float from, float to, int px, int py) {
  const float cx = static_cast<float>(w - 1) / 2.0f;
  const float cy = static_cast<float>(h - 1) / 2.0f;
  // The corner distance uses the same expression as the pixel distance below, so at a corner both
  // roundings agree and the quotient is exactly 1. It is 0 only for a 1 × 1 image, where the
  // branch is skipped and t stays 0.
  const float corner = std::sqrt(std::fma(cx, cx, cy * cy));
  float t = 0.0f;
  if (type == 0) {
    t = w >= 2 ? static_cast<float>(px) / static_cast<float>(w - 1) : 0.0f;
  } else if (type == 1) {
    t = h >= 2 ? static_cast<float>(py) / static_cast<float>(h - 1) : 0.0f;
  } else if (corner > 0.0f) {
    const float dx = static_cast<float>(px) - cx;
    const float dy = static_cast<float>(py) - cy;
    t = std::sqrt(std::fma(dx, dx, dy * dy)) / corner;
  }
  t = std::clamp(t, 0.0f, 1.0f);
  // At t = 1 this yields from + (to − from) and not necessarily the bits of to. From 0.25 to −0
  // the result is 0.25 − 0.25 = +0, so the sign of the zero is lost, and the bitwise test expects
  // exactly that.
  return std::fma(t, to - from, from);
}

TEST_F(FilterNodes, GradientRowsMatchThePixelRule) {
  struct Row {
    long long width, height, type;
  };
  // Sizes off eight and the tile, one-pixel lines, an out-of-range type
  // (radial); colours with −0, a negative and a huge span.
  const core::Color a{0.25f, -0.0f, -2.5f, 1.0f};
  const core::Color b{-0.0f, 0.75f, 3.0e38f, 0.0f};
  const float from[4] = {a.r, a.g, a.b, a.a};
  const float to[4] = {b.r, b.g, b.b, b.a};
  for (const Row& row : {Row{301, 7, 0}, Row{301, 7, 1}, Row{301, 7, 2}, Row{517, 260, 2}, Row{1, 1, 2},
                         Row{2, 1, 2}, Row{1, 9, 2}, Row{13, 3, 7}, Row{9, 1, 1}, Row{1, 9, 0}}) {
    SCOPED_TRACE(std::to_string(row.width) + " x " + std::to_string(row.height) + ", type " + std::to_string(row.type));
    const Evaluation e = evaluate("velto.gen.gradient", {}, {{"width", row.width}, {"height", row.height},
                                                              {"type", row.type}, {"colorA", a}, {"colorB", b}});
    const core::ImageBuffer& im = *e.image();
    const int w = static_cast<int>(row.width), h = static_cast<int>(row.height);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 4; ++c) {
          const float want = gradientRule(w, h, row.type, from[c], to[c], x, y);
          ASSERT_TRUE(sameBits(im.pixel(x, y, c), want)) << x << ", " << y << ", " << c << ": " << im.pixel(x, y, c)
                                                         << " vs " << want;
        }
      }
    }
  }
}

// ---- Median and morphology -------------------------------------------------------

TEST_F(FilterNodes, MedianRadiusFollowsTheScale) {
  struct Row {
    long long radius;
    float scale;
    int effective;
  };
  // The scaled radius is rounded but never drops below 1: 1 × 0.4 is 0.4 and is raised to 1, 3 ×
  // 0.5 = 1.5 becomes 2. A margin smaller than the radius in use would leave the window short of
  // samples.
  for (const Row& row : {Row{1, 0.4f, 1}, Row{3, 0.5f, 2}, Row{16, 1.0f, 16}, Row{5, 0.3f, 2}}) {
    EXPECT_EQ(margin("velto.filter.median", {{"radius", row.radius}}, row.scale), row.effective);
  }
  // Radius 1 at scale 0.4 still filters: an impulse disappears.
  const core::Value in = image(9, 9, 1, [](int x, int y, int) { return x == 4 && y == 4 ? 1.0f : 0.0f; });
  // The 3 × 3 window holds eight zeros and a single one, so element 4 of the sorted nine is 0.
  EXPECT_EQ(evaluate("velto.filter.median", {in}, {{"radius", 1LL}}, 0.4f).image()->pixel(4, 4, 0), 0.0f);
}

TEST_F(FilterNodes, SquareExtremaMatchTheRowAndColumnPasses) {
  // The rank node's minimum and maximum and the morphology node's square
  // element against the row pass over the whole image followed by the column
  // pass, bit for bit: −0 against 0, infinities, subnormals, NaN (not for the
  // rank node, which takes its window path then), tiles and bands crossed.
  for (int n = 1; n <= 4; ++n) {
    // Each NaN is replaced by −0 for the rank rows, which keeps them on the path under test while
    // adding more negative zeros. The morphology rows get the samples unchanged.
    const core::Value plain = image(kWidth, kHeight, n, [](int x, int y, int c) {
      const float v = edgeSample(x, y, c);
      return std::isnan(v) ? -0.0f : v;
    });
    const core::Value withNan = image(kWidth, kHeight, n, edgeSample);
    testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
    // The extremum over a square is the extremum over columns of the extremum over rows, so two
    // line passes stand for the full window. The second pass must read the first one's complete
    // output, hence a separate buffer for the rows.
    const auto twoPasses = [&](const std::vector<float>& x, int r, MinMax mode) {
      std::vector<float> rows(x.size()), result(x.size());
      squareMinMaxPass(ctx, x, rows, kWidth, kHeight, n, r, true, mode);
      squareMinMaxPass(ctx, rows, result, kWidth, kHeight, n, r, false, mode);
      return result;
    };
    struct Row {
      const char* typeId;
      long long operation;  // the rank node's mode or the morphology node's operation
      long long radius;
      bool nan;
    };
    for (const Row& row : {Row{"velto.filter.rank", 0, 2, false}, Row{"velto.filter.rank", 1, 3, false},
                           Row{"velto.filter.rank", 0, 16, false}, Row{"velto.filter.morphology", 0, 2, true},
                           Row{"velto.filter.morphology", 1, 8, true}, Row{"velto.filter.morphology", 2, 2, true},
                           Row{"velto.filter.morphology", 3, 1, true}, Row{"velto.filter.morphology", 6, 3, true}}) {
      SCOPED_TRACE(std::string(row.typeId) + " " + std::to_string(row.operation) + ", radius " +
                   std::to_string(row.radius) + ", " + std::to_string(n) + " channels");
      const bool rank = std::string_view(row.typeId) == "velto.filter.rank";
      const core::Value& in = row.nan ? withNan : plain;
      const std::vector<float> a = DenseImage(*testing::valueImage(in)).pixels;
      const int r = static_cast<int>(row.radius);
      std::vector<float> want;
      // Opening is the minimum followed by the maximum, closing the reverse, and operation 6 the
      // maximum minus the minimum. Both halves use the same radius; swapping them would turn one
      // operation into the other.
      if (row.operation == 2) {
        want = twoPasses(twoPasses(a, r, MinMax::Min), r, MinMax::Max);
      } else if (row.operation == 3) {
        want = twoPasses(twoPasses(a, r, MinMax::Max), r, MinMax::Min);
      } else if (row.operation == 6) {
        const std::vector<float> d = twoPasses(a, r, MinMax::Max), e = twoPasses(a, r, MinMax::Min);
        want.resize(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) want[i] = d[i] - e[i];
      } else {
        want = twoPasses(a, r, row.operation == 0 ? MinMax::Min : MinMax::Max);
      }
      const Evaluation run = rank ? evaluate(row.typeId, {in}, {{"mode", row.operation}, {"radius", row.radius}})
                                  : evaluate(row.typeId, {in}, {{"operation", row.operation}, {"radius", row.radius}});
      const core::ImageBuffer& out = *run.image();
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          for (int c = 0; c < n; ++c) {
            const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * n + c;
            // The rank node filters alpha like any other channel, while the morphology node has to
            // return it untouched. The reference passes filter all channels, so the morphology's
            // alpha is taken from the source.
            const float expected = !rank && isAlpha(c, n) ? a[i] : want[i];
            ASSERT_TRUE(sameBits(out.pixel(x, y, c), expected)) << x << ", " << y << ", " << c << ": "
                                                                << out.pixel(x, y, c) << " vs " << expected;
          }
        }
      }
    }
  }
}

TEST_F(FilterNodes, MorphologyOperationsComposeTheFilters) {
  for (int n : {2, 4}) {
    const core::Value in = image(kWidth, kHeight, n);
    const core::ImageBuffer& src = *testing::valueImage(in);
    const std::vector<float> a = DenseImage(src).pixels;
    testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
    for (long long shape : {0LL, 1LL, 2LL}) {
      const auto filter = [&](const std::vector<float>& x, MinMax mode) {
        // The radius is fixed at 2 because the node is run below without a radius and uses its
        // default; the two must be changed together.
        return minMaxFilter(ctx, x, kWidth, kHeight, n, 2, shape, mode);
      };
      const std::vector<float> e = filter(a, MinMax::Min), d = filter(a, MinMax::Max);
      const std::vector<float> open = filter(e, MinMax::Max), close = filter(d, MinMax::Min);
      // 7 and −1 lie outside the operations 0 to 6 and are expected to act as 6, which is why the
      // final branch of the expression for want has no test of its own.
      for (long long op : {2LL, 3LL, 4LL, 5LL, 6LL, 7LL, -1LL}) {
        SCOPED_TRACE(std::to_string(n) + " channels, shape " + std::to_string(shape) + ", operation " + std::to_string(op));
        const Evaluation run = evaluate("velto.filter.morphology", {in}, {{"operation", op}, {"shape", shape}});
        const core::ImageBuffer& out = *run.image();
        for (int y = 0; y < kHeight; y += 3) {
          for (int x = 0; x < kWidth; x += 2) {
            for (int c = 0; c < n; ++c) {
              const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * n + c;
              const float got = out.pixel(x, y, c);
              if (isAlpha(c, n)) {
                ASSERT_TRUE(sameBits(got, a[i]));
                continue;
              }
              const float want = op == 2 ? open[i] : op == 3 ? close[i] : op == 4 ? a[i] - open[i]
                                 : op == 5 ? close[i] - a[i] : d[i] - e[i];
              ASSERT_EQ(got, want) << x << ", " << y << ", " << c;
              if (op >= 4 || op < 0) {
                // Every shape's window contains its centre, so opening never exceeds the source,
                // closing never falls below it, and the minimum never exceeds the maximum. The
                // difference operations 4 to 6 are therefore never negative.
                ASSERT_GE(got, 0.0f);
              }
            }
          }
        }
      }
    }
  }
}

TEST_F(FilterNodes, MorphologyShapesAndTinyRadii) {
  // A bright pixel under dilation: a plus with the disc of radius 1, a 5 × 5
  // block with the default square of radius 2 under erosion of a dark pixel.
  const core::Value dot = image(9, 9, 1, [](int x, int y, int) { return x == 4 && y == 4 ? 1.0f : 0.0f; });
  const Evaluation plus = evaluate("velto.filter.morphology", {dot}, {{"operation", 1LL}, {"radius", 1LL}, {"shape", 1LL}});
  const Evaluation gone = evaluate("velto.filter.morphology", {dot});
  const core::Value hole = image(9, 9, 1, [](int x, int y, int) { return x == 4 && y == 4 ? 0.0f : 1.0f; });
  const Evaluation block = evaluate("velto.filter.morphology", {hole});
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 9; ++x) {
      const int dx = std::abs(x - 4), dy = std::abs(y - 4);
      // dx + dy ≤ 1 selects the dot and its four direct neighbours. The diagonal (3, 3) has a sum
      // of 2 and stays dark, which is what separates the disc of radius 1 from a square.
      EXPECT_EQ(plus.image()->pixel(x, y, 0), dx + dy <= 1 ? 1.0f : 0.0f) << x << ", " << y;
      EXPECT_EQ(gone.image()->pixel(x, y, 0), 0.0f);
      EXPECT_EQ(block.image()->pixel(x, y, 0), dx <= 2 && dy <= 2 ? 0.0f : 1.0f) << x << ", " << y;
    }
  }
  // Scale 0.2 rounds radius 2 to 0: the filters pass the input on, the
  // differences are zero in colour and keep alpha.
  const core::Value in = image(30, 20, 4);
  // 2 × 0.2 = 0.4 rounds to 0 and, unlike the median's radius, is not raised to 1. Operations 0 to
  // 3 then have nothing to do and return the input's holder; 4 to 6 subtract equal images and must
  // still build a new one.
  for (long long op = 0; op <= 6; ++op) {
    const Evaluation e = evaluate("velto.filter.morphology", {in}, {{"operation", op}}, 0.2f);
    if (op <= 3) {
      EXPECT_EQ(e.output().holder, in.holder) << op;
      continue;
    }
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(e.image()->pixel(7, 5, c), c == 3 ? testing::valueImage(in)->pixel(7, 5, 3) : 0.0f) << op;
    }
  }
  // Scale 0.25 rounds radius 2 to 1.
  const Evaluation one = evaluate("velto.filter.morphology", {dot}, {{"operation", 1LL}}, 0.25f);
  // The diagonal neighbour is lit, so the element is still the 3 × 3 square, and (2, 4), two
  // columns away, is dark, so the radius is 1 and not 2.
  EXPECT_EQ(one.image()->pixel(3, 3, 0), 1.0f);
  EXPECT_EQ(one.image()->pixel(2, 4, 0), 0.0f);
}

}  // namespace
}  // namespace velto::nodes::detail
