// The auto-align node end to end on synthetic scenes: a dark frame on a light
// box, turned or keystoned, found, straightened and cut out; the measurement
// outputs, warnings, overlay and diagnose images.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/color.h"
#include "runtime/node_descriptor.h"
#include "tests/nodes/transform/transform_test_support.h"

namespace velto::nodes::detail {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kLight = 0.85f;
constexpr float kDark = 0.08f;

// Anti-aliased coverage of a convex polygon (corners clockwise as displayed)
// at the centre of pixel (x, y).
float polygonCoverage(const std::vector<std::array<double, 2>>& p, int x, int y) {
  const double px = x + 0.5, py = y + 0.5;
  double d = -1e9;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const auto& a = p[i];
    const auto& b = p[(i + 1) % p.size()];
    const double ex = b[0] - a[0], ey = b[1] - a[1];
    const double len = std::hypot(ex, ey);
    // Outward normal of a clockwise (as displayed, y down) polygon: (ey, −ex).
    d = std::max(d, ((px - a[0]) * ey - (py - a[1]) * ex) / len);
  }
  return static_cast<float>(std::clamp(0.5 - d, 0.0, 1.0));
}

// A rectangle w × h centred at (cx, cy), turned counter-clockwise as
// displayed by `degrees`, corners clockwise from the top-left.
std::vector<std::array<double, 2>> turnedRectangle(double cx, double cy, double w, double h, double degrees) {
  const double c = std::cos(degrees * kPi / 180.0), s = std::sin(degrees * kPi / 180.0);
  std::vector<std::array<double, 2>> out;
  for (const auto& [u, v] : {std::pair{-w / 2, -h / 2}, std::pair{w / 2, -h / 2}, std::pair{w / 2, h / 2},
                             std::pair{-w / 2, h / 2}}) {
    out.push_back({cx + u * c + v * s, cy - u * s + v * c});
  }
  return out;
}

class AutoAlignNodeTest : public testing::TransformNodeTest {
 protected:
  core::Value scene(int w, int h, int channels, const std::vector<std::array<double, 2>>& polygon) {
    return image(w, h, channels, [&](int x, int y, int c) {
      if (c == 3) return 1.0f;
      // A little noise, as every photograph has: perfectly equal gradients
      // would all fall into one magnitude bin.
      return kLight + (kDark - kLight) * polygonCoverage(polygon, x, y) + 0.01f * (testing::hashedUnit(x, y, 0, 11) - 0.5f);
    });
  }
  testing::NodeRun align(const core::Value& in, const testing::Params& params = {}, float scale = 1.0f) {
    testing::NodeRun run = evaluate("velto.transform.autoalign", {in}, params, scale);
    for (int i = 0; i < 13; ++i) EXPECT_TRUE(run.ctx->written.at(static_cast<std::size_t>(i))) << "output " << i;
    return run;
  }
  static double number(const testing::NodeRun& run, int index) { return *run.output(index).getIf<double>(); }
  static bool truth(const testing::NodeRun& run, int index) { return *run.output(index).getIf<bool>(); }
  static std::string text(const testing::NodeRun& run) { return *run.output(12).getIf<std::string>(); }
  static int countWarnings(const testing::NodeRun& run, const std::string& part) {
    return static_cast<int>(std::count_if(run.ctx->warnings.begin(), run.ctx->warnings.end(),
                                          [&](const std::string& w) { return w.find(part) != std::string::npos; }));
  }
};

TEST_F(AutoAlignNodeTest, DescriptorListsThirteenOutputsAndTheParameters) {
  const runtime::NodeDescriptor* d = env.nodes.find("velto.transform.autoalign");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->displayName, "Ausrichten & Freistellen");
  EXPECT_EQ(d->flags, 0u);
  std::vector<std::string> outputs;
  for (const runtime::PortSpec& p : d->outputs) outputs.push_back(p.name);
  EXPECT_EQ(outputs, (std::vector<std::string>{"image", "angle", "x", "y", "width", "height", "found", "borderColor",
                                               "overlay", "sidesFound", "diagnose", "baseMeasured", "corners"}));
  EXPECT_EQ(d->outputs[7].type, env.builtin.color.id);
  EXPECT_EQ(d->outputs[11].type, env.builtin.boolean.id);
  EXPECT_EQ(d->outputs[12].type, env.builtin.text.id);
  std::vector<std::string> keys;
  for (const runtime::ParamSpec& p : d->params) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "mode", "autoAngle", "angle", "angleRange", "polarity", "minLength", "margin", "interpolation",
                      "edgePercentile", "aspect", "aspectValue", "aspectTolerance", "aspectOrientation", "minSize",
                      "maxSize", "completeSides", "diagnose", "minGap", "bandTolerance", "surroundThreshold",
                      "surroundGap", "surroundBand", "perpendicularity", "maxCandidates", "refineEdges",
                      "perspectiveMax"}));
  EXPECT_EQ(d->params[3].unit, "°");
  EXPECT_EQ(d->params[7].defaultValue, runtime::ParamValue(1LL));
  EXPECT_EQ(d->params[13].uiHint, "range");
  EXPECT_EQ(d->params[23].uiHint, "spinbox");
  EXPECT_EQ(d->params[23].max, runtime::ParamValue(32LL));
}

TEST_F(AutoAlignNodeTest, ATurnedFrameIsFoundStraightenedAndCut) {
  const int w = 600, h = 400;
  const core::Value in = scene(w, h, 4, turnedRectangle(300, 200, 300, 200, 3.0));
  const auto run = align(in);
  EXPECT_NEAR(number(run, 1), -3.0, 0.1);
  ASSERT_TRUE(truth(run, 6));
  EXPECT_EQ(number(run, 9), 4.0);
  // The straightened frame is about 620 × 431; the frame lies in its middle.
  EXPECT_NEAR(number(run, 2), 160.0, 2.0);
  EXPECT_NEAR(number(run, 3), 115.5, 2.0);
  EXPECT_NEAR(number(run, 4), 300.0, 2.0);
  EXPECT_NEAR(number(run, 5), 200.0, 2.0);
  EXPECT_EQ(text(run), "");  // no quad outside mode 3
  EXPECT_TRUE(run.ctx->warnings.empty());
  const core::ImageBuffer& out = *run.image();
  EXPECT_NEAR(out.desc.width, 300, 2);
  EXPECT_NEAR(out.desc.height, 200, 2);
  // Dark all the way to 3 pixels from each side: the cut is straight.
  for (int y = 3; y < out.desc.height - 3; y += 7) {
    for (int x : {3, out.desc.width / 2, out.desc.width - 4}) EXPECT_NEAR(out.pixel(x, y, 0), kDark, 0.03) << x << "," << y;
  }
  // The border colour is measured around the frame.
  EXPECT_TRUE(truth(run, 11));
  const core::Color border = *run.output(7).getIf<core::Color>();
  EXPECT_NEAR(border.r, kLight, 1e-3);
  EXPECT_EQ(border.a, 1.0f);
  // The overlay draws a green outline on the input; the diagnose image is off.
  const core::ImageBuffer& overlay = *run.image(8);
  EXPECT_EQ(overlay.desc.width, w);
  int green = 0;
  for (int x = 0; x < w; ++x) green += overlay.pixel(x, h / 2, 1) == 1.0f && overlay.pixel(x, h / 2, 0) == 0.0f;
  EXPECT_GE(green, 2);
  EXPECT_EQ(overlay.pixel(300, 200, 0), testing::valueImage(in)->pixel(300, 200, 0));
  EXPECT_EQ(run.output(10).holder, in.holder);

  // Mode 2 neither turns nor reports a turn.
  const auto uncut = align(in, {{"mode", 2LL}});
  EXPECT_EQ(number(uncut, 1), 0.0);
  // Mode 1 turns the whole image.
  const auto whole = align(in, {{"mode", 1LL}});
  const double theta = number(whole, 1) * kPi / 180.0;
  EXPECT_EQ(whole.image()->desc.width, std::lround(w * std::cos(theta) + h * std::fabs(std::sin(theta))));
  EXPECT_EQ(whole.image()->desc.height, std::lround(w * std::fabs(std::sin(theta)) + h * std::cos(theta)));
}

TEST_F(AutoAlignNodeTest, KeystonedFrameGivesAQuadAndItsCorners) {
  const std::vector<std::array<double, 2>> quad = {{165, 110}, {435, 105}, {440, 300}, {160, 290}};
  const core::Value in = scene(600, 400, 3, quad);
  const auto run = align(in, {{"mode", 3LL}, {"autoAngle", false}});
  ASSERT_TRUE(truth(run, 6));
  const std::string corners = text(run);
  ASSERT_FALSE(corners.empty());
  std::vector<double> values;
  std::size_t at = 0;
  while (at < corners.size()) {
    const std::size_t next = corners.find_first_of(",;", at);
    values.push_back(std::stod(corners.substr(at, next - at)));
    at = next == std::string::npos ? corners.size() : next + 1;
  }
  ASSERT_EQ(values.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(values[2 * i], quad[i][0], 2.5) << "corner " << i;
    EXPECT_NEAR(values[2 * i + 1], quad[i][1], 2.5) << "corner " << i;
  }
  EXPECT_NEAR(run.image()->desc.width, 275, 4);
  EXPECT_NEAR(run.image()->desc.height, 190, 4);
  // The rectified content is dark well inside its edges.
  EXPECT_NEAR(run.image()->pixel(8, 8, 0), kDark, 0.03);
  EXPECT_NEAR(run.image()->pixel(run.image()->desc.width - 9, run.image()->desc.height - 9, 2), kDark, 0.03);
}

TEST_F(AutoAlignNodeTest, AMissingSideIsCompletedWithOneWarning) {
  // The frame runs off the bottom: no bottom edge to measure.
  const core::Value in = scene(600, 400, 3, {{150, 100}, {450, 100}, {450, 420}, {150, 420}});
  const auto run = align(in, {{"aspect", 1LL}, {"mode", 2LL}});
  ASSERT_TRUE(truth(run, 6));
  EXPECT_EQ(number(run, 9), 3.0);
  EXPECT_EQ(countWarnings(run, "Seitenverhältnis gerechnet"), 1);
  EXPECT_EQ(run.ctx->warnings.size(), 1u);
  EXPECT_NEAR(number(run, 4) / number(run, 5), 1.5, 0.03);
  // With the diagnose image on, the completed side is drawn in magenta.
  const auto diagnosed = align(in, {{"aspect", 1LL}, {"mode", 2LL}, {"diagnose", true}});
  const core::ImageBuffer& d = *diagnosed.image(10);
  bool magenta = false;
  for (int y = 0; y < 400 && !magenta; ++y) {
    magenta = d.pixel(300, y, 0) == 1.0f && d.pixel(300, y, 1) == 0.0f && d.pixel(300, y, 2) == 1.0f;
  }
  EXPECT_TRUE(magenta);
}

TEST_F(AutoAlignNodeTest, NothingFoundPassesTheInputWithAWarning) {
  const core::Value in = image(300, 260, 4, [](int, int, int c) { return c == 3 ? 1.0f : 0.4f; });
  const auto run = align(in, {{"margin", 10.4}, {"diagnose", true}});
  EXPECT_EQ(run.output(0).holder, in.holder);
  EXPECT_EQ(countWarnings(run, "Kein Bildfeld gefunden"), 1);
  EXPECT_FALSE(truth(run, 6));
  EXPECT_EQ(number(run, 1), 0.0);
  EXPECT_EQ(number(run, 2), -10.0);
  EXPECT_EQ(number(run, 3), -10.0);
  EXPECT_EQ(number(run, 4), std::round(300 + 20.8));
  EXPECT_EQ(number(run, 5), std::round(260 + 20.8));
  EXPECT_EQ(number(run, 9), 0.0);
  EXPECT_EQ(text(run), "");
  EXPECT_FALSE(truth(run, 11));
  // The overlay is the input; undrawn diagnose pixels are a quarter, alpha too.
  EXPECT_EQ(run.image(8)->pixel(10, 10, 0), 0.4f);
  EXPECT_EQ(run.image(10)->pixel(10, 10, 0), 0.1f);
  EXPECT_EQ(run.image(10)->pixel(10, 10, 3), 0.25f);
  // Mode 1 with a given angle of 0 turns by nothing and reproduces the input.
  const core::Value pattern = image(300, 260, 3);
  const auto same = align(pattern, {{"mode", 1LL}, {"autoAngle", false}});
  EXPECT_TRUE(same.ctx->warnings.empty());
  expectPixels(*same.image(), [&](int x, int y, int c) { return pixelOf(pattern, x, y, c); });
  // Mode 1 without any angle passes the input on, silently.
  const auto silent = align(in, {{"mode", 1LL}});
  EXPECT_EQ(silent.output(0).holder, in.holder);
  EXPECT_TRUE(silent.ctx->warnings.empty());
}

TEST_F(AutoAlignNodeTest, RenderScaleWidensByPreviewPixelsAndReportsFullResolution) {
  const core::Value in = image(300, 260, 1, [](int, int, int) { return 0.4f; });
  const auto run = align(in, {{"margin", 10.0}}, 0.5f);
  EXPECT_EQ(number(run, 2), -10.0);
  EXPECT_EQ(number(run, 4), 2 * 300 + 20.0);
}

TEST_F(AutoAlignNodeTest, NonFinitePixelsAndNonImagesDoNotCrash) {
  const float inf = std::numeric_limits<float>::infinity();
  const auto polygon = turnedRectangle(150, 130, 150, 100, 2.0);
  const core::Value in = image(300, 260, 4, [&](int x, int y, int c) {
    if (x == 40 && y == 50) return inf;
    if (x == 200 && y == 100) return std::numeric_limits<float>::quiet_NaN();
    if (c == 3) return 1.0f;
    return kLight + (kDark - kLight) * polygonCoverage(polygon, x, y);
  });
  for (long long mode : {0LL, 1LL, 2LL, 3LL}) {
    const auto run = align(in, {{"mode", mode}, {"diagnose", true}});
    EXPECT_NE(run.image(), nullptr);
    const core::Color border = *run.output(7).getIf<core::Color>();
    EXPECT_TRUE(std::isfinite(border.r));
  }
  const auto none = testing::runNode(env, "velto.transform.autoalign", {core::Value()});
  EXPECT_TRUE(none.ctx->errorSet);
}

}  // namespace
}  // namespace velto::nodes::detail
