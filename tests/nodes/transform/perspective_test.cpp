// The projective mapping between quadrilaterals, the automatic keystone
// estimate and the perspective node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/color.h"
#include "core/dense_image.h"
#include "nodes/transform/geometry.h"
#include "nodes/transform/keystone.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_descriptor.h"
#include "tests/nodes/transform/transform_test_support.h"
#include "tests/support/german_locale.h"

namespace velto::nodes::detail {
namespace {

// ---- Projective mapping ---------------------------------------------------------------

void expectMaps(const Homography& h, double x, double y, double wantX, double wantY) {
  const MappedPoint p = mapThroughHomography(h, x, y);
  EXPECT_NEAR(p.x, wantX, 1e-9) << "from " << x << "," << y;
  EXPECT_NEAR(p.y, wantY, 1e-9) << "from " << x << "," << y;
}

TEST(QuadToQuadHomography, MapsEachSourceCornerToItsTarget) {
  struct Row {
    const char* name;
    Quad src, dst;
  };
  const std::vector<Row> rows = {
      {"keystone to rectangle", {12, 8, 290, 30, 270, 240, 25, 200}, rectangleQuad(300, 260)},
      {"rectangle to keystone", rectangleQuad(300, 260), {12, 8, 290, 30, 270, 240, 25, 200}},
      {"parallelogram to rectangle", {10, 10, 110, 20, 130, 120, 30, 110}, rectangleQuad(64, 48)},
      {"keystone to keystone", {0, 0, 100, 10, 90, 80, 5, 95}, {3, 4, 60, 0, 70, 50, -10, 40}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Homography h = quadToQuadHomography(row.src, row.dst);
    for (int i = 0; i < 4; ++i) expectMaps(h, row.src[2 * i], row.src[2 * i + 1], row.dst[2 * i], row.dst[2 * i + 1]);
    // The inverse takes the targets back.
    const Homography inv = invertHomography(h);
    for (int i = 0; i < 4; ++i) expectMaps(inv, row.dst[2 * i], row.dst[2 * i + 1], row.src[2 * i], row.src[2 * i + 1]);
  }
}

TEST(QuadToQuadHomography, EqualQuadsGiveTheIdentity) {
  const Quad q{12, 8, 290, 30, 270, 240, 25, 200};
  const Homography h = quadToQuadHomography(q, q);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(h[i] / h[8], (i % 4 == 0) ? 1.0 : 0.0, 1e-12) << i;
  expectMaps(h, 123.25, 45.5, 123.25, 45.5);
}

TEST(QuadToQuadHomography, ParallelogramsStayAffineAndRectanglesScale) {
  // Both quads are parallelograms, so both square maps take the affine
  // branch and the product has a zero projective row.
  const Homography affine = quadToQuadHomography({10, 10, 110, 20, 130, 120, 30, 110}, rectangleQuad(64, 48));
  EXPECT_EQ(affine[6], 0.0);
  EXPECT_EQ(affine[7], 0.0);
  const Homography twice = quadToQuadHomography(rectangleQuad(300, 260), rectangleQuad(600, 520));
  EXPECT_NEAR(twice[0] / twice[8], 2.0, 1e-12);
  EXPECT_NEAR(twice[4] / twice[8], 2.0, 1e-12);
  for (int i : {1, 2, 3, 5, 6, 7}) EXPECT_NEAR(twice[i], 0.0, 1e-12) << i;
  expectMaps(twice, 17.5, 3.25, 35.0, 6.5);
}

TEST(QuadToQuadHomography, DegenerateQuadsGiveFiniteMatrices) {
  // Three collinear corners, all four on a line, all four in one point.
  for (const Quad& src : {Quad{0, 0, 1, 0, 2, 0, 0, 1}, Quad{0, 0, 1, 1, 2, 2, 3, 3}, Quad{5, 5, 5, 5, 5, 5, 5, 5}}) {
    const Homography h = quadToQuadHomography(src, rectangleQuad(100, 80));
    const Homography inv = invertHomography(h);
    for (int i = 0; i < 9; ++i) {
      EXPECT_TRUE(std::isfinite(h[i])) << i;
      EXPECT_TRUE(std::isfinite(inv[i])) << i;
    }
  }
  // A singular matrix inverts to zeros, not infinities.
  const Homography zero = invertHomography({1, 2, 3, 2, 4, 6, 0, 0, 1e-3});
  for (double v : zero) EXPECT_EQ(v, 0.0);
}

TEST(QuadToQuadHomography, AVanishingWeightMapsToTheOrigin) {
  expectMaps({1, 0, 5, 0, 1, 7, 0, 0, 0}, 3.0, 4.0, 0.0, 0.0);
  expectMaps({1, 0, 5, 0, 1, 7, 0, 0, 1e-16}, 3.0, 4.0, 0.0, 0.0);
  expectMaps({1, 0, 5, 0, 1, 7, 0, 0, 2.0}, 3.0, 4.0, 4.0, 5.5);
}

TEST(QuadCornersText, TwoDecimalsWhateverTheLocale) {
  testing::GermanProcessLocale german;
  EXPECT_EQ(quadCornersText({10, 20, 110.5, 20, 110.5, 220, 10, 220}, 1.0),
            "10.00,20.00;110.50,20.00;110.50,220.00;10.00,220.00");
  EXPECT_EQ(quadCornersText({10, 20, 110.5, 20, 110.5, 220, 10, 220}, 2.0),
            "20.00,40.00;221.00,40.00;221.00,440.00;20.00,440.00");
  EXPECT_EQ(quadCornersText({-1.234, 0.005, 1e6, 3, 0, 0, 0, 0}, 1.0).substr(0, 24), "-1.23,0.01;1000000.00,3.");
}

// ---- Keystone estimate -------------------------------------------------------------

constexpr double kFiveDegrees = 0.0873;

// Samples along x = b + (y − yRef)·tan(angle), their luminance rising across
// the line towards +x (or falling when `rising` is false).
std::vector<KeystoneEdgeSample> lineSamples(double b, double angle, double yRef, int count, bool rising = true) {
  std::vector<KeystoneEdgeSample> samples;
  const double sign = rising ? 1.0 : -1.0;
  for (int i = 0; i < count; ++i) {
    const double y = 20.0 + i;
    samples.push_back({b + (y - yRef) * std::tan(angle), y, sign * std::cos(angle), -sign * std::sin(angle), 1.0});
  }
  return samples;
}

TEST(KeystoneLines, WeightedMediansOfRisingEdges) {
  struct Row {
    const char* name;
    double angle;
    int count;
    bool rising;
    bool found;
  };
  for (const Row& row : {Row{"5° rising", kFiveDegrees, 40, true, true}, Row{"-5° rising", -kFiveDegrees, 40, true, true},
                         Row{"25° ignored", 25.0 * M_PI / 180.0, 40, true, false},
                         Row{"falling edge", kFiveDegrees, 40, false, false},
                         Row{"19 samples", kFiveDegrees, 19, true, false},
                         Row{"20 samples", kFiveDegrees, 20, true, true}}) {
    SCOPED_TRACE(row.name);
    const std::vector<KeystoneEdgeSample> s = lineSamples(60.0, row.angle, 50.0, row.count, row.rising);
    const LineEstimate line = estimateVerticalLine(s.data(), s.data() + s.size(), 0.0, 200.0, 50.0);
    EXPECT_EQ(line.found, row.found);
    if (row.found) {
      EXPECT_NEAR(line.angle, row.angle, 1e-9);
      EXPECT_NEAR(line.offset, 60.0, 1e-9);
    } else {
      EXPECT_EQ(line.angle, 0.0);
    }
  }
  // Samples outside [xFrom, xTo) do not count.
  const std::vector<KeystoneEdgeSample> s = lineSamples(60.0, kFiveDegrees, 50.0, 40);
  EXPECT_FALSE(estimateVerticalLine(s.data(), s.data() + s.size(), 100.0, 200.0, 50.0).found);
  // The horizontal mirror: y and x swapped, gx and gy swapped.
  std::vector<KeystoneEdgeSample> h;
  for (const KeystoneEdgeSample& v : s) h.push_back({v.y, v.x, v.gy, v.gx, v.magnitude});
  const LineEstimate top = estimateHorizontalLine(h.data(), h.data() + h.size(), 0.0, 100.0, 50.0);
  EXPECT_TRUE(top.found);
  EXPECT_NEAR(top.angle, kFiveDegrees, 1e-9);
  EXPECT_NEAR(top.offset, 60.0, 1e-9);
}

// A dark-to-light edge along x = base + (y − h/2)·slope, a linear ramp 4
// pixels wide across it (a hard step would alias into axis-aligned stairs).
float softEdge(int x, int y, double base, double slope, int h, float dark, float light) {
  const double e = base + (y + 0.5 - h / 2.0) * slope;
  const double u = std::clamp((x + 0.5 - e) / 4.0 + 0.5, 0.0, 1.0);
  return static_cast<float>(dark + (light - dark) * u);
}

class KeystoneEstimate : public testing::TransformNodeTest {
 protected:
  DenseImage dense(int w, int h, int channels, const std::function<float(int, int, int)>& f) {
    return DenseImage(*testing::valueImage(image(w, h, channels, f)));
  }
  static float tiltedEdge(int x, int y, double base, int h) {
    return softEdge(x, y, base, std::tan(kFiveDegrees), h, 0.1f, 0.9f);
  }
  testing::TestEvalContext context() { return testing::TestEvalContext(env, runtime::NodeDescriptor{}); }
};

TEST_F(KeystoneEstimate, PlaneSizesAndNoSamplesOnNarrowImages) {
  auto ctx = context();
  const KeystonePlane plane = buildKeystonePlane(ctx, dense(2050, 100, 1, [](int, int, int) { return 0.5f; }));
  EXPECT_EQ(plane.factor, 3);
  EXPECT_EQ(plane.width, 683);
  EXPECT_EQ(plane.height, 33);
  EXPECT_TRUE(plane.sampled);
  EXPECT_TRUE(keystoneSamples(plane).empty());  // flat
  const KeystonePlane narrow = buildKeystonePlane(ctx, dense(2, 2000, 3, testing::pattern));
  EXPECT_EQ(narrow.factor, 2);
  EXPECT_EQ(narrow.width, 1);
  EXPECT_FALSE(narrow.sampled);
  EXPECT_TRUE(keystoneSamples(narrow).empty());
}

TEST_F(KeystoneEstimate, FlatImagesGiveThePlaneBorderBlendedByStrength) {
  auto ctx = context();
  const DenseImage flat = dense(2050, 100, 2, [](int, int, int) { return 0.5f; });
  // f = 3, 683 × 33: the plane border falls 1 pixel short on both sides.
  const Quad full = estimateKeystoneCorners(ctx, flat, 2, 1.0);
  const Quad expectFull{0, 0, 2049, 0, 2049, 99, 0, 99};
  for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(full[i], expectFull[i]) << i;
  const Quad half = estimateKeystoneCorners(ctx, flat, 2, 0.5);
  const Quad expectHalf{0, 0, 2049.5, 0, 2049.5, 99.5, 0, 99.5};
  for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(half[i], expectHalf[i]) << i;
  const Quad none = estimateKeystoneCorners(ctx, flat, 1, -3.0);  // clamped to 0
  for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(none[i], rectangleQuad(2050, 100)[i]) << i;
}

TEST_F(KeystoneEstimate, ATiltedEdgeInTheLeftHalfTiltsTheLeftSide) {
  auto ctx = context();
  const int w = 400;
  const int h = 300;
  const Quad c = estimateKeystoneCorners(ctx, dense(w, h, 3, [&](int x, int y, int) { return tiltedEdge(x, y, 100, h); }),
                                         1, 1.0);
  // Left side along the edge (5° over the height), right side the border.
  EXPECT_NEAR(c[6] - c[0], h * std::tan(kFiveDegrees), 1.0);
  EXPECT_NEAR((c[0] + c[6]) / 2.0, 100.0, 1.0);
  EXPECT_DOUBLE_EQ(c[2], w);
  EXPECT_DOUBLE_EQ(c[4], w);
  // Mode 1 keeps the top at 0 and the bottom at the plane's height.
  EXPECT_DOUBLE_EQ(c[1], 0.0);
  EXPECT_DOUBLE_EQ(c[3], 0.0);
  EXPECT_DOUBLE_EQ(c[5], h);
  EXPECT_DOUBLE_EQ(c[7], h);
  // The falling mirror of the edge is no vertical line.
  const Quad mirrored = estimateKeystoneCorners(
      ctx, dense(w, h, 3, [&](int x, int y, int) { return 1.0f - tiltedEdge(x, y, 100, h); }), 1, 1.0);
  for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(mirrored[i], rectangleQuad(w, h)[i]) << i;
}

// ---- Perspective node -----------------------------------------------------------------

class PerspectiveNodeTest : public testing::TransformNodeTest {
 protected:
  static std::string cornersOf(const testing::NodeRun& run) { return *run.output(1).getIf<std::string>(); }

  // Output pixels compared, with a tolerance for the mapping's rounding,
  // against the source pixel (or zeros) that `source` names.
  static void expectNear(const core::ImageBuffer& out, const std::function<float(int, int, int)>& want) {
    for (int y = 0; y < out.desc.height; ++y) {
      for (int x = 0; x < out.desc.width; ++x) {
        for (int c = 0; c < out.desc.channels; ++c) {
          if (std::fabs(out.pixel(x, y, c) - want(x, y, c)) > 1e-4f) {
            ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": " << out.pixel(x, y, c)
                          << " instead of " << want(x, y, c);
            return;
          }
        }
      }
    }
  }
};

TEST_F(PerspectiveNodeTest, DescriptorNeedsTheWholeImageAndOutputsTheCorners) {
  const runtime::NodeDescriptor* d = env.nodes.find("velto.transform.perspective");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->flags, runtime::NodeFlags::NeedsWholeImage);
  ASSERT_EQ(d->outputs.size(), 2u);
  EXPECT_EQ(d->outputs[1].name, "corners");
  EXPECT_EQ(d->outputs[1].type, env.builtin.text.id);
  std::vector<std::string> keys;
  for (const runtime::ParamSpec& p : d->params) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "x1", "y1", "x2", "y2", "x3", "y3", "x4", "y4", "outputMode",
                                            "strength", "crop", "interpolation", "edge", "background"}));
  EXPECT_EQ(d->params[5].label, "Unten-rechts X");
  EXPECT_EQ(d->params[5].defaultValue, runtime::ParamValue(1.0));
  EXPECT_EQ(d->params[5].min, runtime::ParamValue(-0.5));
  EXPECT_EQ(d->params[5].max, runtime::ParamValue(1.5));
  EXPECT_EQ(d->params[5].uiHint, "slider");
  EXPECT_EQ(d->params[11].defaultValue, runtime::ParamValue(true));
  EXPECT_EQ(d->params[9].enumLabels,
            (std::vector<std::string>{"Bildgröße beibehalten", "Zielrechteck (Seitenverhältnis aus Punkten)"}));
}

TEST_F(PerspectiveNodeTest, DefaultsReproduceTheInputAndListTheImageCorners) {
  testing::GermanProcessLocale german;
  const core::Value in = image(1024, 768, 1);
  const auto run = evaluate("velto.transform.perspective", {in});
  EXPECT_EQ(cornersOf(run), "0.00,0.00;1024.00,0.00;1024.00,768.00;0.00,768.00");
  ASSERT_EQ(run.image()->desc.width, 1024);
  ASSERT_EQ(run.image()->desc.height, 768);
  expectNear(*run.image(), [&](int x, int y, int c) { return pixelOf(in, x, y, c); });
  // In a preview at half scale the corners are still full-resolution pixels.
  const auto preview = evaluate("velto.transform.perspective", {in}, {}, 0.5f);
  EXPECT_EQ(cornersOf(preview), "0.00,0.00;2048.00,0.00;2048.00,1536.00;0.00,1536.00");
}

TEST_F(PerspectiveNodeTest, TargetRectangleTakesTheAveragedSidesAndFits) {
  const core::Value in = image(300, 260, 3, testing::pattern, "/pictures/a.tif");
  const testing::Params half = {{"x1", 0.25}, {"y1", 0.25}, {"x2", 0.75}, {"y2", 0.25},
                                {"x3", 0.75}, {"y3", 0.75}, {"x4", 0.25}, {"y4", 0.75}};
  testing::Params target = half;
  target.push_back({"outputMode", 1LL});
  const auto run = evaluate("velto.transform.perspective", {in}, target);
  ASSERT_EQ(run.image()->desc.width, 150);
  ASSERT_EQ(run.image()->desc.height, 130);
  EXPECT_EQ(run.image()->desc.originPath, "/pictures/a.tif");
  EXPECT_EQ(cornersOf(run), "75.00,65.00;225.00,65.00;225.00,195.00;75.00,195.00");
  expectNear(*run.image(), [&](int x, int y, int c) { return pixelOf(in, x + 75, y + 65, c); });
  // The same corners at the image size magnify the middle; crop is ignored.
  testing::Params kept = half;
  kept.push_back({"crop", true});
  const auto magnified = evaluate("velto.transform.perspective", {in}, kept);
  EXPECT_EQ(magnified.image()->desc.width, 300);
  EXPECT_EQ(magnified.image()->desc.height, 260);
  // Averaged sides of 600 × 260 are scaled by 1/2 to fit.
  const auto wide = evaluate("velto.transform.perspective", {in},
                             {{"x1", -0.5}, {"x2", 1.5}, {"x3", 1.5}, {"x4", -0.5}, {"outputMode", 1LL}});
  EXPECT_EQ(wide.image()->desc.width, 300);
  EXPECT_EQ(wide.image()->desc.height, 130);
}

TEST_F(PerspectiveNodeTest, CornersOutsideTheImageFollowTheEdgeRule) {
  // Corners a quarter beyond every side: the source fills the middle half.
  const core::Value in = image(200, 120, 4);
  const testing::Params outward = {{"x1", -0.5}, {"y1", -0.5}, {"x2", 1.5}, {"y2", -0.5},
                                   {"x3", 1.5},  {"y3", 1.5},  {"x4", -0.5}, {"y4", 1.5}};
  const core::Color colour{0.1f, 0.2f, 0.3f, 0.4f};
  struct Row {
    long long edge;
    std::function<float(int)> corner;  // what output pixel (0, 0) holds per channel
  };
  for (const Row& row : {Row{0, [](int) { return 0.0f; }},
                         Row{1, [&](int c) { return (&colour.r)[c]; }},
                         Row{2, [&](int c) { return pixelOf(in, 0, 0, c); }}}) {
    SCOPED_TRACE(row.edge);
    testing::Params params = outward;
    params.push_back({"edge", row.edge});
    params.push_back({"background", colour});
    const auto run = evaluate("velto.transform.perspective", {in}, params);
    ASSERT_EQ(run.image()->desc.width, 200);
    for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(run.image()->pixel(0, 0, c), row.corner(c)) << c;
    // The middle is the source at half size: output (100, 60) reads source
    // position (99.75, 59.75).
    EXPECT_NEAR(run.image()->pixel(51, 31, 0), pixelOf(in, 1, 1, 0), 0.35f);
  }
}

// The four-point warp, whose positions the compiled node works out for
// several pixels at once, against the per-pixel rule: each output pixel's
// position through the same homography, sampled alone where it lies on the
// source (or everywhere under "Kante wiederholen"), else the rule's
// background, bit for bit, on a source past one tile holding NaN,
// infinities, -0, subnormals and alpha 0, under every interpolation and
// outside rule.
TEST_F(PerspectiveNodeTest, FourPointWarpEqualsThePerPixelRuleBitForBit) {
  const int w = 300;
  const int h = 270;
  const double placed[8] = {-0.3, -0.2, 1.25, 0.05, 1.1, 1.4, 0.1, 0.9};
  const char* keys[8] = {"x1", "y1", "x2", "y2", "x3", "y3", "x4", "y4"};
  Quad corners{};
  for (std::size_t i = 0; i < corners.size(); ++i) corners[i] = placed[i] * (i % 2 == 0 ? w : h);
  const Homography inverse = invertHomography(quadToQuadHomography(corners, rectangleQuad(w, h)));
  const core::Color colour{0.25f, -0.0f, 2.0f, 0.5f};
  const float special[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), -0.0f, 1e-40f, 3e38f};
  for (int channels = 1; channels <= 4; ++channels) {
    const core::Value in = image(w, h, channels, [&](int x, int y, int c) {
      if (channels == 4 && c == 3 && (x + 2 * y) % 7 == 0) return 0.0f;
      const int k = x * 5 + y * 11 + c * 3;
      return k % 13 == 0 ? special[(k / 13) % 6] : testing::pattern(x, y, c);
    });
    const DenseImage dense(*testing::valueImage(in));
    for (long long interpolation : {0LL, 1LL, 2LL}) {
      for (long long edge : {kEdgeTransparent, kEdgeColour, kEdgeRepeat}) {
        SCOPED_TRACE(std::to_string(channels) + " channels, interpolation " + std::to_string(interpolation) +
                     ", edge " + std::to_string(edge));
        testing::Params params = {{"interpolation", interpolation}, {"edge", edge}, {"background", colour}};
        for (int i = 0; i < 8; ++i) params.push_back({keys[i], placed[i]});
        const auto run = evaluate("velto.transform.perspective", {in}, params);
        const OutsideRule rule = outsideRule(edge, colour, channels);
        expectPixels(*run.image(), [&](int x, int y, int c) {
          const MappedPoint p = mapThroughHomography(inverse, x + 0.5, y + 0.5);
          const double sx = p.x - 0.5;
          const double sy = p.y - 0.5;
          const bool inside = sx >= -0.5 && sx <= w - 0.5 && sy >= -0.5 && sy <= h - 0.5;
          if (!rule.sampleOutside && !inside) return rule.background[static_cast<std::size_t>(c)];
          float px[4];
          sampleDenseImage(dense, samplerInterpolation(interpolation), px, sx, sy);
          return px[c];
        });
      }
    }
  }
}

TEST_F(PerspectiveNodeTest, AutomaticModesCropToTheMappedSource) {
  const int w = 400;
  const int h = 300;
  // A tilted edge near each border, both rising to the right and leaning
  // apart towards the top, so the corrected quad reaches past the top corners.
  const auto scene = [&](int x, int y, int c) {
    if (c == 3) return 1.0f;
    const double slope = std::tan(kFiveDegrees);
    return x < w / 2 ? softEdge(x, y, 8, slope, h, 0.1f, 0.5f) : softEdge(x, y, 392, -slope, h, 0.5f, 0.9f);
  };
  const core::Value in = image(w, h, 4, scene);
  const auto cropped = evaluate("velto.transform.perspective", {in}, {{"mode", 1LL}});
  const auto full = evaluate("velto.transform.perspective", {in}, {{"mode", 1LL}, {"crop", false}});
  EXPECT_EQ(full.image()->desc.width, w);
  EXPECT_EQ(full.image()->desc.height, h);
  const core::ImageBuffer& out = *cropped.image();
  EXPECT_LT(out.desc.width, w);
  EXPECT_LT(out.desc.height, h);
  EXPECT_GT(out.desc.width, w * 3 / 4);
  // Every pixel of the cropped output comes from inside the source.
  for (int y = 0; y < out.desc.height; ++y) {
    for (int x = 0; x < out.desc.width; ++x) ASSERT_EQ(out.pixel(x, y, 3), 1.0f) << x << "," << y;
  }
  // The uncropped output has corners from outside.
  EXPECT_EQ(full.image()->pixel(0, 0, 3), 0.0f);
  // Without lines (a flat image) nothing is turned and nothing cropped.
  const auto flat = evaluate("velto.transform.perspective", {image(w, h, 3, [](int, int, int) { return 0.5f; })},
                             {{"mode", 2LL}});
  EXPECT_EQ(cornersOf(flat), "0.00,0.00;400.00,0.00;400.00,300.00;0.00,300.00");
  EXPECT_EQ(flat.image()->desc.width, w);
}

TEST_F(PerspectiveNodeTest, ANonImageInputFailsAndNonFinitePixelsDoNotCrash) {
  const auto run = testing::runNode(env, "velto.transform.perspective", {core::Value()});
  EXPECT_TRUE(run.ctx->errorSet);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const core::Value in = image(300, 260, 3, [&](int x, int y, int c) {
    if (x == 40 && y == 50) return inf;
    if (x == 200 && y == 100) return nan;
    return testing::pattern(x, y, c);
  });
  for (long long mode : {1LL, 2LL}) {
    const auto r = evaluate("velto.transform.perspective", {in}, {{"mode", mode}});
    EXPECT_NE(r.image(), nullptr);
  }
}

}  // namespace
}  // namespace velto::nodes::detail
