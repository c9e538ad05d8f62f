// The derivative and edge nodes of the filter family: Laplace, difference of
// Gaussians, shock filter, edge detection and Canny, against hand-computed
// values and references written plainly here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "nodes/filter/laplace_plane.h"
#include "tests/nodes/filter/filter_test_fixture.h"

namespace velto::nodes::detail {
namespace {

using namespace filter_test;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// One pixel of 1 in the colour channels at (4, 4) of a 9 × 9 black image;
// alpha, when there is one, 0.5 everywhere.
float impulse(int x, int y, int c, int channels) {
  if (channels == 4 && c == 3) return 0.5f;
  return x == 4 && y == 4 ? 1.0f : 0.0f;
}

// ---- Laplace ------------------------------------------------------------------

TEST_F(FilterNodes, LaplaceOfAnImpulse) {
  constexpr float s = 0.3f;
  for (int n : {1, 3, 4}) {
    SCOPED_TRACE(std::to_string(n) + " channels");
    const core::Value in = image(9, 9, n, [n](int x, int y, int c) { return impulse(x, y, c, n); });
    const Evaluation sharpen = evaluate("velto.filter.laplace", {in}, {{"mode", 1LL}, {"strength", 0.3}});
    const Evaluation edges = evaluate("velto.filter.laplace", {in}, {{"strength", 0.3}});
    // The luminance of a 1 in every colour channel is 1 up to the weights'
    // rounding; a grey image's luminance is 0.2126 × its channel.
    const float lum = n == 1 ? 0.2126f : 1.0f;
    for (int y = 0; y < 9; ++y) {
      for (int x = 0; x < 9; ++x) {
        const int d = std::abs(x - 4) + std::abs(y - 4);
        const bool centre = d == 0;
        const bool direct = d == 1;
        for (int c = 0; c < n; ++c) {
          if (isAlpha(c, n)) {
            EXPECT_EQ(sharpen.image()->pixel(x, y, c), 0.5f);
            EXPECT_EQ(edges.image()->pixel(x, y, c), 0.5f);
            continue;
          }
          EXPECT_FLOAT_EQ(sharpen.image()->pixel(x, y, c), centre ? 1.0f - 4.0f * s : direct ? s : 0.0f)
              << x << ", " << y;
          EXPECT_NEAR(edges.image()->pixel(x, y, c), centre ? 4.0f * s * lum : direct ? s * lum : 0.0f, 1e-6)
              << x << ", " << y;
        }
      }
    }
  }
}

TEST_F(FilterNodes, LaplaceOfConstantsAndRamps) {
  const core::Value flat = image(20, 12, 4, [](int, int, int c) { return c == 3 ? 0.75f : 2.0f; });
  // Three taps cancel exactly: black edges, an unchanged image.
  const Evaluation edges3 = evaluate("velto.filter.laplace", {flat});
  const Evaluation sharpen3 = evaluate("velto.filter.laplace", {flat}, {{"mode", 1LL}});
  for (auto [x, y] : {std::pair{0, 0}, std::pair{19, 11}, std::pair{7, 5}}) {
    EXPECT_EQ(edges3.image()->pixel(x, y, 0), 0.0f);
    EXPECT_EQ(edges3.image()->pixel(x, y, 3), 0.75f);
    EXPECT_EQ(sharpen3.image()->pixel(x, y, 1), 2.0f);
  }
  // Five single-precision taps leave about 3.7e-8 × v per axis.
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const std::vector<float> constant(6 * 5, 2.0f);
  for (float v : laplacePlane(ctx, constant, 6, 5, 5)) EXPECT_NEAR(v, 7.5e-8 * 2.0, 0.5e-8 * 2.0);
  // A horizontal ramp: zero inside, p[1] − p[0] in the first column and
  // p[w − 2] − p[w − 1] in the last.
  const auto ramp = [](int x, int, int) { return 0.1f * static_cast<float>(x * x); };
  const core::Value r = image(10, 3, 1, ramp);
  const std::vector<float> row = {ramp(0, 0, 0), ramp(1, 0, 0), ramp(8, 0, 0), ramp(9, 0, 0)};
  std::vector<float> plane(30);
  for (int i = 0; i < 30; ++i) plane[static_cast<std::size_t>(i)] = 0.1f * static_cast<float>(i % 10);
  const std::vector<float> lap = laplacePlane(ctx, plane, 10, 3, 3);
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(lap[static_cast<std::size_t>(y * 10)], plane[1] - plane[0]);
    EXPECT_NEAR(lap[static_cast<std::size_t>(y * 10 + 9)], plane[8] - plane[9], 1e-7f);
    for (int x = 1; x < 9; ++x) EXPECT_NEAR(lap[static_cast<std::size_t>(y * 10 + x)], 0.0f, 1e-6f);
  }
  // The node adds the plane's Laplacian (here 0.2 inside the parabola).
  const Evaluation e = evaluate("velto.filter.laplace", {r}, {{"mode", 1LL}, {"strength", 1.0}});
  EXPECT_FLOAT_EQ(e.image()->pixel(0, 1, 0), row[0] + (row[1] - row[0]));
  EXPECT_FLOAT_EQ(e.image()->pixel(9, 1, 0), row[3] + (row[2] - row[3]));
  EXPECT_NEAR(e.image()->pixel(5, 1, 0), ramp(5, 0, 0) + 0.2f, 1e-5f);
}

TEST_F(FilterNodes, LaplaceOnThinImagesAndWithoutStrength) {
  // One column: the sum along x is 0, only the rows contribute.
  const core::Value column = image(1, 5, 1, [](int, int y, int) { return y == 2 ? 1.0f : 0.0f; });
  const Evaluation e = evaluate("velto.filter.laplace", {column}, {{"mode", 1LL}});
  const float want[5] = {0.0f, 1.0f, -1.0f, 1.0f, 0.0f};
  for (int y = 0; y < 5; ++y) EXPECT_EQ(e.image()->pixel(0, y, 0), want[y]);
  // Strength 0 in the second mode passes the input on; in the edge mode it is black.
  const core::Value in = image(12, 7, 4);
  EXPECT_EQ(evaluate("velto.filter.laplace", {in}, {{"mode", 1LL}, {"strength", 0.0}}).output().holder, in.holder);
  const Evaluation black = evaluate("velto.filter.laplace", {in}, {{"strength", 0.0}});
  EXPECT_EQ(black.image()->pixel(3, 3, 0), 0.0f);
  EXPECT_EQ(black.image()->pixel(3, 3, 3), testing::valueImage(in)->pixel(3, 3, 3));
}

// The Laplacian with the five-tap stencil in double, edges clamped.
double laplace5Reference(const core::ImageBuffer& im, int x, int y, int c) {
  static const double w[5] = {-1.0 / 12, 4.0 / 3, -2.5, 4.0 / 3, -1.0 / 12};
  double sum = 0;
  for (int i = 0; i < 5; ++i) {
    sum += w[i] * im.pixel(std::clamp(x - 2 + i, 0, im.desc.width - 1), y, c);
    sum += w[i] * im.pixel(x, std::clamp(y - 2 + i, 0, im.desc.height - 1), c);
  }
  return sum;
}

TEST_F(FilterNodes, LaplaceFiveTapsMatchTheReference) {
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(std::to_string(n) + " channels");
    const core::Value in = image(kWidth, kHeight, n);
    const core::ImageBuffer& src = *testing::valueImage(in);
    const Evaluation e = evaluate("velto.filter.laplace", {in}, {{"mode", 1LL}, {"size", 1LL}, {"strength", 0.5}});
    for (int y = 0; y < kHeight; y += 7) {
      for (int x = 0; x < kWidth; x += (y % 2 == 0 ? 1 : 13)) {
        for (int c = 0; c < n; ++c) {
          const double want = isAlpha(c, n) ? src.pixel(x, y, c) : src.pixel(x, y, c) + 0.5 * laplace5Reference(src, x, y, c);
          ASSERT_NEAR(e.image()->pixel(x, y, c), want, 2e-5) << x << ", " << y << ", " << c;
        }
      }
    }
  }
}

// ---- Difference of Gaussians ------------------------------------------------------

TEST_F(FilterNodes, DogOfEqualRadiiIsMidGrey) {
  const core::Value in = image(kWidth, kHeight, 4);
  const core::ImageBuffer& src = *testing::valueImage(in);
  const Evaluation e = evaluate("velto.filter.dog", {in}, {{"radius1", 3.0}, {"radius2", 3.0}, {"strength", 2.0}});
  for (auto [x, y] : {std::pair{0, 0}, std::pair{299, 269}, std::pair{256, 100}}) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(e.image()->pixel(x, y, c), 0.5f);
    EXPECT_TRUE(sameBits(e.image()->pixel(x, y, 3), src.pixel(x, y, 3)));
  }
}

TEST_F(FilterNodes, DogWithoutTheFirstBlurIsADetailLayer) {
  for (int n : {1, 3, 4}) {
    const core::Value in = image(61, 40, n);
    const core::ImageBuffer& src = *testing::valueImage(in);
    const Evaluation dog = evaluate("velto.filter.dog", {in}, {{"radius1", 0.0}, {"radius2", 4.0}, {"strength", 1.5}});
    const Evaluation blur = evaluate("velto.filter.gaussianblur", {in}, {{"radius", 4.0}});
    for (int y = 0; y < 40; y += 3) {
      for (int x = 0; x < 61; ++x) {
        for (int c = 0; c < n; ++c) {
          const float s = src.pixel(x, y, c);
          const float want = isAlpha(c, n) ? s : std::fma(1.5f, s - blur.image()->pixel(x, y, c), 0.5f);
          ASSERT_TRUE(sameBits(dog.image()->pixel(x, y, c), want)) << x << ", " << y << ", " << c;
        }
      }
    }
  }
  // The difference is always blur 1 − blur 2: swapped radii mirror it around 0.5.
  const core::Value in = image(30, 20, 3);
  const Evaluation ab = evaluate("velto.filter.dog", {in}, {{"radius1", 1.0}, {"radius2", 5.0}});
  const Evaluation ba = evaluate("velto.filter.dog", {in}, {{"radius1", 5.0}, {"radius2", 1.0}});
  EXPECT_NEAR(ab.image()->pixel(9, 9, 1) - 0.5f, 0.5f - ba.image()->pixel(9, 9, 1), 1e-6f);
}

TEST_F(FilterNodes, LogIsTheLaplaceEdgeOfTheBlur) {
  const core::Value in = image(50, 33, 4);
  // Radius 0: the plain three-tap Laplace edge magnitude.
  const Evaluation log0 = evaluate("velto.filter.dog", {in}, {{"mode", 1LL}, {"radius1", 0.0}, {"strength", 2.0}});
  const Evaluation laplace = evaluate("velto.filter.laplace", {in}, {{"strength", 2.0}});
  // The second radius is not read.
  const Evaluation a = evaluate("velto.filter.dog", {in}, {{"mode", 1LL}, {"radius2", 1.0}});
  const Evaluation b = evaluate("velto.filter.dog", {in}, {{"mode", 1LL}, {"radius2", 400.0}});
  for (int y = 0; y < 33; ++y) {
    for (int x = 0; x < 50; ++x) {
      for (int c = 0; c < 4; ++c) {
        ASSERT_TRUE(sameBits(log0.image()->pixel(x, y, c), laplace.image()->pixel(x, y, c)));
        ASSERT_TRUE(sameBits(a.image()->pixel(x, y, c), b.image()->pixel(x, y, c)));
      }
    }
  }
  // A constant image: black colour, alpha kept.
  const Evaluation flat = evaluate("velto.filter.dog", {image(9, 9, 4, [](int, int, int) { return 0.3f; })},
                                   {{"mode", 1LL}});
  EXPECT_EQ(flat.image()->pixel(4, 4, 0), 0.0f);
  EXPECT_EQ(flat.image()->pixel(4, 4, 3), 0.3f);
}

// ---- Shock filter -------------------------------------------------------------------

TEST_F(FilterNodes, OsherRudinSharpensASoftEdge) {
  const float row[7] = {0.0f, 0.0f, 0.1f, 0.5f, 0.9f, 1.0f, 1.0f};
  const float want[7] = {0.0f, 0.0f, 0.08f, 0.5f, 0.92f, 1.0f, 1.0f};
  for (int height : {1, 3}) {
    const core::Value in = image(7, height, 4, [&](int x, int, int c) { return c == 3 ? 0.25f : row[x]; });
    const Evaluation e = evaluate("velto.filter.shock", {in}, {{"iterations", 1LL}, {"strength", 0.2}});
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < 7; ++x) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(e.image()->pixel(x, y, c), want[x], 1e-6f) << x;
        EXPECT_EQ(e.image()->pixel(x, y, 3), 0.25f);
      }
    }
  }
  // An isolated bright pixel is a fixed point.
  const core::Value dot = image(9, 9, 1, [](int x, int y, int c) { return impulse(x, y, c, 1); });
  const Evaluation fixed = evaluate("velto.filter.shock", {dot}, {{"iterations", 5LL}});
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 9; ++x) EXPECT_EQ(fixed.image()->pixel(x, y, 0), impulse(x, y, 0, 1));
  }
}

TEST_F(FilterNodes, KramerBrucknerMovesToTheNearerExtremum) {
  // 0.5 lies halfway between 0 and 1: the tie goes to the maximum.
  const float row[4] = {0.0f, 0.5f, 1.0f, 0.9f};
  const core::Value in = image(4, 1, 2, [&](int x, int, int c) { return c == 0 ? row[x] : 0.2f * static_cast<float>(x); });
  const Evaluation e = evaluate("velto.filter.shock", {in}, {{"mode", 1LL}, {"iterations", 1LL}, {"strength", 0.5}});
  EXPECT_EQ(e.image()->pixel(0, 0, 0), 0.0f);
  EXPECT_EQ(e.image()->pixel(1, 0, 0), 0.75f);
  EXPECT_EQ(e.image()->pixel(2, 0, 0), 1.0f);
  EXPECT_FLOAT_EQ(e.image()->pixel(3, 0, 0), 0.9f);
  // The second channel is filtered too (a ramp: ties move up, the ends stay).
  EXPECT_FLOAT_EQ(e.image()->pixel(1, 0, 1), 0.3f);
  EXPECT_EQ(e.image()->pixel(0, 0, 1), 0.0f);
  // NaN sorts after every number: a NaN neighbour is the window's maximum.
  const float nanRow[3] = {0.1f, 0.2f, kNan};
  const core::Value withNan = image(3, 1, 1, [&](int x, int, int) { return nanRow[x]; });
  const Evaluation n = evaluate("velto.filter.shock", {withNan}, {{"mode", 1LL}, {"iterations", 1LL}, {"strength", 0.5}});
  EXPECT_EQ(n.image()->pixel(0, 0, 0), 0.1f);
  EXPECT_TRUE(std::isnan(n.image()->pixel(1, 0, 0)));
}

TEST_F(FilterNodes, ShockKeepsConstantsTinyImagesAndZeroIterations) {
  for (long long mode : {0LL, 1LL}) {
    const core::Value one = image(1, 1, 3, [](int, int, int c) { return 0.1f * static_cast<float>(c + 1); });
    const Evaluation e = evaluate("velto.filter.shock", {one}, {{"mode", mode}});
    for (int c = 0; c < 3; ++c) EXPECT_EQ(e.image()->pixel(0, 0, c), 0.1f * static_cast<float>(c + 1));
    const core::Value flat = image(20, 9, 1, [](int, int, int) { return 0.4f; });
    EXPECT_EQ(evaluate("velto.filter.shock", {flat}, {{"mode", mode}}).image()->pixel(13, 4, 0), 0.4f);
    const core::Value in = image(20, 9, 4);
    const Evaluation none = evaluate("velto.filter.shock", {in}, {{"mode", mode}, {"iterations", 0LL}});
    EXPECT_NE(none.output().holder, in.holder);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(none.image()->pixel(11, 7, c), testing::valueImage(in)->pixel(11, 7, c));
  }
}

}  // namespace
}  // namespace velto::nodes::detail
