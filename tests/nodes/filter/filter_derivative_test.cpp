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

#include "nodes/filter/canny_hysteresis.h"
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

// ---- Edge detect ---------------------------------------------------------------------

// A vertical step: 0 left of column 7, 1 from it on, in every colour channel.
constexpr int kStep = 7;
float step(int x, int, int c, int channels) {
  if (channels == 4 && c == 3) return 0.5f;
  return x >= kStep ? 1.0f : 0.0f;
}

TEST_F(FilterNodes, EdgeOperatorsOnAVerticalStep) {
  struct Expect {
    float magnitude, horizontal, vertical, direction;
  };
  struct Row {
    long long op;
    Expect left;   // column x0 − 1
    Expect right;  // column x0
  };
  const float sqrt2 = 1.4142135f;
  const Expect zero{0, 0, 0, -1};
  const Expect pair{1, 1, 0, 0.5f};
  for (const Row& row : {Row{0, pair, pair}, Row{1, pair, pair}, Row{2, pair, pair},
                         Row{3, {sqrt2, 1, 1, -1}, zero},
                         Row{4, {1, 1, 1.0f / 15, 2.0f / 7}, {1, 0.6f, 1.0f / 15, 6.0f / 7}},
                         Row{5, {1, 0, 1, 0}, {1, 0, 1, 0}},
                         Row{6, pair, pair}, Row{17, pair, pair}}) {
    for (int n : {3, 4}) {
      SCOPED_TRACE("operator " + std::to_string(row.op) + ", " + std::to_string(n) + " channels");
      const core::Value in = image(16, 5, n, [n](int x, int y, int c) { return step(x, y, c, n); });
      for (long long output = 0; output < 4; ++output) {
        const Evaluation e = evaluate("velto.filter.edgedetect", {in}, {{"operator", row.op}, {"output", output}});
        for (int x = 0; x < 16; ++x) {
          const Expect& want = x == kStep - 1 ? row.left : x == kStep ? row.right : zero;
          const float v[4] = {want.magnitude, want.horizontal, want.vertical, want.direction};
          if (v[output] < 0) continue;  // a direction of no interest
          for (int c = 0; c < 3; ++c) EXPECT_NEAR(e.image()->pixel(x, 2, c), v[output], 2e-6) << "output " << output << ", x " << x;
          if (n == 4) {
            EXPECT_EQ(e.image()->pixel(x, 2, 3), 0.5f);
          }
        }
      }
    }
  }
}

TEST_F(FilterNodes, EdgeDirectionsOfAConstantImageAndOddOutputs) {
  // Single-precision kernel sums leave at most a few ulp on a flat image; on
  // black every response is +0, and the direction shows the tie rules.
  const core::Value flat = image(9, 6, 3, [](int, int, int) { return 0.7f; });
  const core::Value black = image(9, 6, 3, [](int, int, int) { return 0.0f; });
  for (long long op = 0; op <= 6; ++op) {
    const Evaluation m = evaluate("velto.filter.edgedetect", {flat}, {{"operator", op}});
    const Evaluation d = evaluate("velto.filter.edgedetect", {black}, {{"operator", op}, {"output", 3LL}});
    EXPECT_NEAR(m.image()->pixel(4, 3, 0), 0.0f, 1e-7f) << op;
    EXPECT_EQ(d.image()->pixel(4, 3, 1), op == 4 || op == 5 ? 0.0f : 0.5f) << op;
  }
  // An output past 3: zeros for the pairs, the magnitude for the others.
  const core::Value in = image(16, 5, 4, [](int x, int y, int c) { return step(x, y, c, 4); });
  EXPECT_EQ(evaluate("velto.filter.edgedetect", {in}, {{"output", 9LL}}).image()->pixel(kStep, 2, 0), 0.0f);
  EXPECT_EQ(evaluate("velto.filter.edgedetect", {in}, {{"output", 9LL}}).image()->pixel(kStep, 2, 3), 0.5f);
  EXPECT_NEAR(evaluate("velto.filter.edgedetect", {in}, {{"operator", 6LL}, {"output", 9LL}}).image()->pixel(kStep, 2, 0),
              1.0f, 1e-6f);
}

TEST_F(FilterNodes, EdgeGreyScaleHueAndThinImages) {
  // A grey image's luminance is 0.2126 × its channel: the step gives 0.2126.
  const core::Value grey = image(16, 5, 1, [](int x, int y, int c) { return step(x, y, c, 1); });
  EXPECT_NEAR(evaluate("velto.filter.edgedetect", {grey}).image()->pixel(kStep, 2, 0), 0.2126f, 1e-6f);
  // Di Zenzo works on the channel itself.
  EXPECT_NEAR(evaluate("velto.filter.edgedetect", {grey}, {{"operator", 6LL}}).image()->pixel(kStep, 2, 0), 1.0f, 1e-6f);
  // As hue: direction 0.5 is sector 3, (0, V, V); the strength only sets V.
  const core::Value rgba = image(16, 5, 4, [](int x, int y, int c) { return step(x, y, c, 4); });
  const Evaluation hue = evaluate("velto.filter.edgedetect", {rgba},
                                  {{"output", 3LL}, {"asHue", true}, {"strength", 0.5}});
  EXPECT_EQ(hue.image()->pixel(kStep, 2, 0), 0.0f);
  EXPECT_EQ(hue.image()->pixel(kStep, 2, 1), 0.5f);
  EXPECT_EQ(hue.image()->pixel(kStep, 2, 2), 0.5f);
  EXPECT_EQ(hue.image()->pixel(kStep, 2, 3), 0.5f);
  // Kirsch's directions 2/7 and 6/7 as hues, and strength 4 limited to V = 1.
  const Evaluation kirsch = evaluate("velto.filter.edgedetect", {rgba},
                                     {{"operator", 4LL}, {"output", 3LL}, {"asHue", true}, {"strength", 4.0}});
  EXPECT_NEAR(kirsch.image()->pixel(kStep - 1, 2, 0), 2.0f / 7, 1e-6f);  // hh 12/7: sector 1, (q, 1, 0)
  EXPECT_EQ(kirsch.image()->pixel(kStep - 1, 2, 1), 1.0f);
  EXPECT_EQ(kirsch.image()->pixel(kStep - 1, 2, 2), 0.0f);
  EXPECT_EQ(kirsch.image()->pixel(kStep, 2, 0), 1.0f);  // hh 5.14: sector 5, (1, 0, q)
  EXPECT_NEAR(kirsch.image()->pixel(kStep, 2, 2), 1.0f - (36.0f / 7 - 5), 1e-6f);
  // On a grey image the hue falls back to the grey direction times the strength.
  EXPECT_NEAR(evaluate("velto.filter.edgedetect", {grey}, {{"output", 3LL}, {"asHue", true}, {"strength", 2.0}})
                  .image()->pixel(kStep, 2, 0),
              1.0f, 1e-6f);
  // One column: no change across it, so gx is 0 up to the kernel sums'
  // rounding; one row: gy is.
  const core::Value column = image(1, 6, 3, [](int, int y, int) { return 0.1f * static_cast<float>(y * y); });
  const core::Value row = image(6, 1, 3, [](int x, int, int) { return 0.1f * static_cast<float>(x * x); });
  for (long long op : {0LL, 1LL, 2LL, 6LL}) {
    EXPECT_NEAR(evaluate("velto.filter.edgedetect", {column}, {{"operator", op}, {"output", 1LL}}).image()->pixel(0, 3, 0), 0.0f, 1e-7f);
    EXPECT_GT(evaluate("velto.filter.edgedetect", {column}, {{"operator", op}, {"output", 2LL}}).image()->pixel(0, 3, 0), 0.1f);
    EXPECT_NEAR(evaluate("velto.filter.edgedetect", {row}, {{"operator", op}, {"output", 2LL}}).image()->pixel(3, 0, 0), 0.0f, 1e-7f);
    EXPECT_GT(evaluate("velto.filter.edgedetect", {row}, {{"operator", op}, {"output", 1LL}}).image()->pixel(3, 0, 0), 0.1f);
  }
  // Roberts on one column compares a pixel with the one below it.
  const Evaluation roberts = evaluate("velto.filter.edgedetect", {column}, {{"operator", 3LL}, {"output", 1LL}});
  EXPECT_NEAR(roberts.image()->pixel(0, 2, 0), 0.5f, 1e-6f);
}

// ---- Canny ------------------------------------------------------------------------------

TEST_F(FilterNodes, CannyOfConstantsAndSteps) {
  const core::Value flat = image(12, 9, 4, [](int, int, int c) { return c == 3 ? 0.25f : 0.6f; });
  const Evaluation black = evaluate("velto.filter.canny", {flat});
  const Evaluation white = evaluate("velto.filter.canny", {flat}, {{"lowThreshold", 0.0}, {"highThreshold", 0.0}});
  EXPECT_EQ(black.image()->pixel(5, 5, 0), 0.0f);
  EXPECT_EQ(white.image()->pixel(5, 5, 2), 1.0f);
  EXPECT_EQ(white.image()->pixel(5, 5, 3), 0.25f);
  // Radius 0: no blur; the step's two columns of gradient 1 both survive.
  const core::Value in = image(16, 8, 3, [](int x, int y, int c) { return step(x, y, c, 3); });
  const Evaluation line = evaluate("velto.filter.canny", {in}, {{"radius", 0.0}});
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      EXPECT_EQ(line.image()->pixel(x, y, 1), x == kStep - 1 || x == kStep ? 1.0f : 0.0f) << x << ", " << y;
    }
  }
  // Swapped thresholds act as sorted ones.
  const core::Value soft = image(60, 40, 3);
  const Evaluation sorted = evaluate("velto.filter.canny", {soft}, {{"lowThreshold", 0.05}, {"highThreshold", 0.2}});
  const Evaluation swapped = evaluate("velto.filter.canny", {soft}, {{"lowThreshold", 0.2}, {"highThreshold", 0.05}});
  int on = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 60; ++x) {
      ASSERT_EQ(sorted.image()->pixel(x, y, 0), swapped.image()->pixel(x, y, 0));
      on += sorted.image()->pixel(x, y, 0) > 0 ? 1 : 0;
    }
  }
  EXPECT_GT(on, 0);
}

// The hysteresis as repeated passes: each grows the set by the weak pixels
// next to it, until nothing changes.
std::vector<float> hysteresisByPasses(const std::vector<float>& n, int w, int h, float lo, float hi) {
  std::vector<char> current(n.size());
  for (std::size_t i = 0; i < n.size(); ++i) current[i] = n[i] >= hi;
  for (;;) {
    std::vector<char> next(current);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::size_t i = static_cast<std::size_t>(y * w + x);
        if (next[i] || !(n[i] >= lo)) continue;
        for (int dy = -1; dy <= 1 && !next[i]; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            if (current[static_cast<std::size_t>(std::clamp(y + dy, 0, h - 1) * w + std::clamp(x + dx, 0, w - 1))]) next[i] = 1;
          }
        }
      }
    }
    if (next == current) break;
    current.swap(next);
  }
  return std::vector<float>(current.begin(), current.end());
}

TEST_F(FilterNodes, CannyHysteresisIsTheConnectedSet) {
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  for (int seed = 0; seed < 6; ++seed) {
    const int w = 37 + seed, h = 23;
    std::vector<float> n(static_cast<std::size_t>(w * h));
    for (int i = 0; i < w * h; ++i) {
      const float p = pattern(i % w, i / w, seed);
      n[static_cast<std::size_t>(i)] = p < 0.5f ? 0.0f : p;  // about a third are ridges
    }
    n[5] = kNan;
    EXPECT_EQ(cannyHysteresis(ctx, n, w, h, 0.6f, 1.1f), hysteresisByPasses(n, w, h, 0.6f, 1.1f)) << seed;
  }
  // A weak spiral of 6,000 pixels on a 120 × 120 plane, strong at one end.
  const int size = 120;
  std::vector<float> spiral(static_cast<std::size_t>(size * size), 0.0f);
  int x = 0, y = 0, dx = 1, dy = 0, left = 0, top = 2, right = size - 1, bottom = size - 1, count = 0;
  while (count < 6000) {
    spiral[static_cast<std::size_t>(y * size + x)] = 0.5f;
    ++count;
    if (dx == 1 && x == right) { dx = 0, dy = 1, right -= 2; }
    else if (dy == 1 && y == bottom) { dx = -1, dy = 0, bottom -= 2; }
    else if (dx == -1 && x == left) { dx = 0, dy = -1, left += 2; }
    else if (dy == -1 && y == top) { dx = 1, dy = 0, top += 2; }
    x += dx;
    y += dy;
  }
  spiral[0] = 1.0f;
  const std::vector<float> e = cannyHysteresis(ctx, spiral, size, size, 0.4f, 0.9f);
  for (std::size_t i = 0; i < spiral.size(); ++i) ASSERT_EQ(e[i], spiral[i] > 0 ? 1.0f : 0.0f) << i;
}

TEST_F(FilterNodes, CannyReturnsOnACancelledRun) {
  const std::unique_ptr<runtime::INode> node = env.createNode("velto.filter.canny");
  testing::TestEvalContext ctx(env, node->descriptor());
  ctx.setInput(0, image(300, 260, 3));
  ctx.setParam("lowThreshold", 0.0);
  ctx.setParam("highThreshold", 0.0);
  ctx.cancelled = true;
  ctx.run(*node);
  ASSERT_TRUE(ctx.written.at(0));
  EXPECT_EQ(testing::valueImage(ctx.outputs[0])->pixel(150, 130, 0), 0.0f);
}

}  // namespace
}  // namespace velto::nodes::detail
