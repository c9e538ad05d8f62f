// The auto-align node's stages, each on its own: analysis plane, edge points
// and skew angle; line candidates; frame choice and the two-pass search; edge
// refinement, line fit and quad test; border colour; output geometry; overlay
// and diagnose drawing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "core/dense_image.h"
#include "nodes/transform/autoalign/analysis.h"
#include "nodes/transform/autoalign/border_colour.h"
#include "nodes/transform/autoalign/edge_fit.h"
#include "nodes/transform/autoalign/frame_geometry.h"
#include "nodes/transform/autoalign/frame_search.h"
#include "nodes/transform/autoalign/output_image.h"
#include "nodes/transform/autoalign/overlay.h"
#include "tests/nodes/transform/transform_test_support.h"

namespace velto::nodes::detail {
namespace {

constexpr double kPi = 3.14159265358979323846;

DenseImage makeDense(int w, int h, int channels, const std::function<float(int, int, int)>& f) {
  DenseImage d;
  d.width = w;
  d.height = h;
  d.channels = channels;
  d.pixels.resize(static_cast<std::size_t>(w) * h * channels);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) d.pixels[(static_cast<std::size_t>(y) * w + x) * channels + c] = f(x, y, c);
    }
  }
  return d;
}

DenseImage flat(int w, int h, float v = 0.5f) {
  return makeDense(w, h, 1, [v](int, int, int) { return v; });
}

// The linear value whose sRGB encoding is e.
float decoded(double e) { return static_cast<float>(e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4)); }

class AutoAlignStages : public testing::TransformNodeTest {
 protected:
  testing::TestEvalContext context() { return testing::TestEvalContext(env, runtime::NodeDescriptor{}); }
};

// ---- Analysis plane, edge points, skew ---------------------------------------------------

TEST_F(AutoAlignStages, PlaneFactorAndSize) {
  auto ctx = context();
  struct Row {
    int w, h, factor, pw, ph;
  };
  for (const Row& row : {Row{2048, 1000, 2, 1024, 500}, Row{2049, 1000, 3, 683, 333}, Row{1, 1, 1, 1, 1},
                         Row{300, 260, 1, 300, 260}}) {
    SCOPED_TRACE(row.w);
    const AnalysisPlane plane = buildAnalysisPlane(ctx, flat(row.w, row.h, 0.2f));
    EXPECT_EQ(plane.factor, row.factor);
    EXPECT_EQ(plane.width, row.pw);
    EXPECT_EQ(plane.height, row.ph);
    // Uniform: the encoded grey everywhere, and no edge point.
    EXPECT_NEAR(plane.values[0], 1.055 * std::pow(0.2, 1 / 2.4) - 0.055, 1e-5);
    EXPECT_TRUE(collectEdgePoints(plane, 0.9).empty());
    EXPECT_FALSE(estimateSkewAngle(collectEdgePoints(plane, 0.9), plane.width, plane.height, 5.0).has_value());
  }
}

TEST_F(AutoAlignStages, PlaneIsTheBlurredMeanOfEncodedLuminance) {
  auto ctx = context();
  // Two channels: channel 1 takes the green weight, blue falls back to channel 0.
  const DenseImage in = makeDense(8, 6, 2, [](int x, int, int c) { return c == 0 ? 0.25f : (x < 4 ? 0.0f : 1.0f); });
  const AnalysisPlane plane = buildAnalysisPlane(ctx, in);
  const float left[2] = {0.25f, 0.0f};
  const float right[2] = {0.25f, 1.0f};
  const double a = encodedLuminance(left, 2);
  const double b = encodedLuminance(right, 2);
  EXPECT_NEAR(a, 1.055 * std::pow(0.2126 * 0.25 + 0.0722 * 0.25, 1 / 2.4) - 0.055, 1e-5);
  // The row blur: column 3 takes 1/4 + 1/16 of the right half, column 4 the rest but 1/4 + 1/16.
  EXPECT_NEAR(plane.values[0], a, 1e-6);
  EXPECT_NEAR(plane.values[3], a + (b - a) * (0.25 + 0.0625), 1e-5);
  EXPECT_NEAR(plane.values[4], a + (b - a) * (0.375 + 0.25 + 0.0625), 1e-5);
  // Negative and NaN luminance count as 0.
  const float negative[3] = {-1.0f, -1.0f, -1.0f};
  const float nan[1] = {std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(encodedLuminance(negative, 3), 0.0f);
  EXPECT_EQ(encodedLuminance(nan, 1), 0.0f);
}

TEST_F(AutoAlignStages, EdgePointsSkipNonFinitePixels) {
  auto ctx = context();
  const float inf = std::numeric_limits<float>::infinity();
  const DenseImage in = makeDense(120, 90, 3, [&](int x, int y, int) {
    if (x == 30 && y == 40) return inf;
    if (x == 80 && y == 20) return std::numeric_limits<float>::quiet_NaN();
    return x < 60 ? 0.1f : 0.8f;
  });
  const std::vector<FrameEdgePoint> points = collectEdgePoints(buildAnalysisPlane(ctx, in), 0.9);
  ASSERT_FALSE(points.empty());
  for (const FrameEdgePoint& p : points) {
    ASSERT_TRUE(std::isfinite(p.magnitude));
    EXPECT_NEAR(p.x, 59.5, 3.0);  // only the step between the halves
  }
  // Scan order: rows first.
  EXPECT_TRUE(std::is_sorted(points.begin(), points.end(),
                             [](const auto& a, const auto& b) { return a.y < b.y || (a.y == b.y && a.x < b.x); }));
}

TEST_F(AutoAlignStages, PercentileKeepsTheStrongestBins) {
  // A plane whose interior points have magnitudes 1 … 100 in equal numbers.
  AnalysisPlane plane;
  plane.width = 202;
  plane.height = 3;
  plane.values.assign(202 * 3, 0.0f);
  // Ramps: p(x) = x²·k makes gx = 4·(p(x+1) − p(x−1)) grow with x.
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 202; ++x) plane.values[static_cast<std::size_t>(y) * 202 + x] = 0.001f * x * x;
  }
  const std::vector<FrameEdgePoint> all = collectEdgePoints(plane, 0.0);
  const std::vector<FrameEdgePoint> top = collectEdgePoints(plane, 0.9);
  EXPECT_EQ(all.size(), 200u);
  // The threshold bin k reaches 90 % of the points: t = maxMag·k/1023.
  ASSERT_GT(top.size(), 15u);
  EXPECT_LT(top.size(), 25u);
  const float maxMag = all.back().magnitude;
  for (const FrameEdgePoint& p : top) EXPECT_GE(p.magnitude, 0.85f * maxMag);
}

// Points along lines tilted by `degrees` from the vertical (x growing with y).
std::vector<FrameEdgePoint> tiltedLines(double degrees) {
  std::vector<FrameEdgePoint> points;
  const double t = std::tan(degrees * kPi / 180.0);
  for (double x0 : {60.0, 140.0, 220.0}) {
    for (int y = 10; y < 190; ++y) points.push_back({float(x0 + t * y), float(y), 1.0f, 0.0f, 1.0f});
  }
  return points;
}

TEST_F(AutoAlignStages, SkewSearchFindsTheTilt) {
  const auto axis = estimateSkewAngle(tiltedLines(0.0), 300, 200, 5.0);
  ASSERT_TRUE(axis.has_value());
  // Within half a candidate step: neighbours whose profiles fall into the
  // same bins score alike.
  EXPECT_NEAR(*axis, 0.0, 0.05);
  // Lines leaning by 2° align with the columns at a candidate of −2°.
  const auto tilted = estimateSkewAngle(tiltedLines(2.0), 300, 200, 5.0);
  ASSERT_TRUE(tilted.has_value());
  EXPECT_NEAR(std::fabs(*tilted), 2.0, 0.06);
  // Range 0.5: eleven candidates; lines leaning by 0.6° score best at the
  // last one, which is not refined.
  const auto clipped = estimateSkewAngle(tiltedLines(0.6), 300, 200, 0.5);
  ASSERT_TRUE(clipped.has_value());
  EXPECT_DOUBLE_EQ(*clipped, *tilted > 0 ? 0.5 : -0.5);
  EXPECT_FALSE(estimateSkewAngle({}, 300, 200, 5.0).has_value());
  EXPECT_FALSE(estimateSkewAngle(tiltedLines(0.0), 1, 200, 5.0).has_value());
}

// ---- Line candidates ----------------------------------------------------------------------

// A column of points at x for y in [from, to] with the given gradient.
void addColumn(std::vector<FrameEdgePoint>& points, float x, int from, int to, float gx = 1.0f, float magnitude = 1.0f) {
  for (int y = from; y <= to; ++y) points.push_back({x, float(y), gx, 0.0f, magnitude});
}
void addRow(std::vector<FrameEdgePoint>& points, float y, int from, int to, float gy = 1.0f) {
  for (int x = from; x <= to; ++x) points.push_back({float(x), y, 0.0f, gy, 1.0f});
}

TEST(FrameLineCandidates, RunsBecomeCandidatesFromTheMiddleOutward) {
  const SurroundContext none;
  std::vector<FrameLineCandidate> out;
  const auto scan = [&](const std::vector<FrameEdgePoint>& pts, int start, int dir, std::size_t max) {
    scanLineCandidates(out, pts, none, true, true, 100, 25, 74, start, dir, max, 0.3, 2.0);
  };
  std::vector<FrameEdgePoint> single;
  addColumn(single, 10, 25, 74);
  scan(single, 50, -1, 16);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_DOUBLE_EQ(out[0].position, 10.0);
  EXPECT_DOUBLE_EQ(out[0].coverage, 1.0);
  EXPECT_DOUBLE_EQ(out[0].strength, 1.0);
  EXPECT_DOUBLE_EQ(out[0].level, 0.5);
  EXPECT_TRUE(out[0].surroundOk);

  std::vector<FrameEdgePoint> pair;  // two adjacent columns, equal counts
  addColumn(pair, 30, 25, 74, 1.0f, 2.0f);
  addColumn(pair, 31, 25, 74, 1.0f, 2.0f);
  addColumn(pair, 10, 25, 74);
  scan(pair, 50, -1, 16);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_DOUBLE_EQ(out[0].position, 30.5);
  EXPECT_DOUBLE_EQ(out[0].strength, 1.0);
  EXPECT_DOUBLE_EQ(out[1].strength, 0.5);
  scan(pair, 50, -1, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_DOUBLE_EQ(out[0].position, 30.5);

  // A run inside the margin (2.5 of 100) is dropped and the scan goes on.
  std::vector<FrameEdgePoint> edge;
  addColumn(edge, 2, 25, 74);
  addColumn(edge, 10, 25, 74);
  scan(edge, 1, +1, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_DOUBLE_EQ(out[0].position, 10.0);

  // Filters: the wrong sign, a diagonal gradient, a short run.
  std::vector<FrameEdgePoint> filtered;
  addColumn(filtered, 10, 25, 74, -1.0f);
  for (int y = 25; y <= 74; ++y) filtered.push_back({20.0f, float(y), 1.0f, 0.8f, 1.0f});
  addColumn(filtered, 30, 25, 35);
  scan(filtered, 50, -1, 16);
  EXPECT_TRUE(out.empty());
}

TEST(FrameLineCandidates, SurroundMeasureGivesContrastAndLevel) {
  SurroundContext surround;
  surround.polarity = true;  // content darker: the surroundings should be light
  surround.threshold = 0.6;
  surround.range = 0.8;
  surround.lo = 0.1;
  std::vector<int> calls;
  surround.measure = [&](bool vertical, int base, int dir, int from, int to) {
    EXPECT_TRUE(vertical);
    EXPECT_EQ(dir, -1);
    EXPECT_EQ(from, 25);
    EXPECT_EQ(to, 74);
    calls.push_back(base);
    return base < 15 ? 0.9 : 0.2;
  };
  std::vector<FrameEdgePoint> pts;
  addColumn(pts, 10, 25, 74);
  addColumn(pts, 30, 25, 74);
  std::vector<FrameLineCandidate> out;
  scanLineCandidates(out, pts, surround, true, true, 100, 25, 74, 50, -1, 16, 0.3, 2.0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0].contrast, (0.2 - 0.6) / 0.8, 1e-12);
  EXPECT_FALSE(out[0].surroundOk);
  EXPECT_NEAR(out[1].contrast, (0.9 - 0.6) / 0.8, 1e-12);
  EXPECT_NEAR(out[1].level, (0.9 - 0.1) / 0.8, 1e-12);
  EXPECT_TRUE(out[1].surroundOk);
  // Measured at the run's far end (runs are scanned towards lower x).
  EXPECT_EQ(calls, (std::vector<int>{29, 9}));
}

TEST(FrameLineCandidates, FourSidesAndEmptyInputs) {
  const SurroundContext none;
  FrameSideCandidates sides;
  collectSideCandidates(sides, {}, none, 100, 100, false, 25, 74, 25, 74, 16, 0.6, 0.5, 2.0);
  for (const auto& list : sides) EXPECT_TRUE(list.empty());
  // A light square on a dark ground (polarity false: content lighter).
  std::vector<FrameEdgePoint> pts;
  addColumn(pts, 20, 20, 80, 1.0f);
  addColumn(pts, 80, 20, 80, -1.0f);
  addRow(pts, 20, 20, 80, 1.0f);
  addRow(pts, 80, 20, 80, -1.0f);
  collectSideCandidates(sides, pts, none, 100, 100, false, 25, 74, 25, 74, 16, 0.6, 0.5, 2.0);
  ASSERT_EQ(sides[0].size(), 1u);
  ASSERT_EQ(sides[1].size(), 1u);
  ASSERT_EQ(sides[2].size(), 1u);
  ASSERT_EQ(sides[3].size(), 1u);
  EXPECT_DOUBLE_EQ(sides[0][0].position, 20.0);
  EXPECT_DOUBLE_EQ(sides[1][0].position, 20.0);
  EXPECT_DOUBLE_EQ(sides[2][0].position, 80.0);
  EXPECT_DOUBLE_EQ(sides[3][0].position, 80.0);
  // An empty span leaves only its sides empty.
  collectSideCandidates(sides, pts, none, 100, 100, false, 25, 74, 60, 50, 16, 0.6, 0.5, 2.0);
  EXPECT_TRUE(sides[0].empty());
  EXPECT_TRUE(sides[2].empty());
  EXPECT_EQ(sides[1].size(), 1u);
}

// ---- Frame choice ----------------------------------------------------------------------------

FrameLineCandidate candidate(double position, double level = 0.5) {
  return {position, 1.0, 1.0, 0.1, level, true};
}

struct ChoiceSetup {
  FrameSize size{100, 100};
  AspectSpec aspect;
  SizeRange sizes{0.15, 0.98};
  GapSpec gap;
  bool complete = false;
  FrameChoiceContext context() const { return {&size, &aspect, &sizes, complete, &gap}; }
};

TEST(FrameChoice, ACentredRectangleOfOneCandidatePerSide) {
  ChoiceSetup setup;
  FrameSideCandidates sides;
  sides[0] = {candidate(20)};
  sides[1] = {candidate(25)};
  sides[2] = {candidate(80)};
  sides[3] = {candidate(70)};
  FrameSearchResult r;
  chooseFrame(r, setup.context(), sides);
  EXPECT_EQ(r.left, 20);
  EXPECT_EQ(r.top, 25);
  EXPECT_EQ(r.right, 80);
  EXPECT_EQ(r.bottom, 70);
  EXPECT_EQ(r.sidesFound, 4);
  EXPECT_EQ(r.completedSide, -1);
  // coverage 1 + 0.8·strength 1 + 0.6·ok 1 + 0 aspect + 0.1·area 0.27 + 1.2·exp(0)
  EXPECT_NEAR(r.score, 1.0 + 0.8 + 0.6 + 0.1 * 0.27 + 1.2, 1e-12);

  // All in the left half: the centre is never inside.
  sides[2] = {candidate(45)};
  chooseFrame(r, setup.context(), sides);
  EXPECT_EQ(r.score, -1.0);
  EXPECT_EQ(r.sidesFound, 0);
}

TEST(FrameChoice, AMissingSideIsCompletedFromTheAspectRatio) {
  ChoiceSetup setup;
  setup.aspect = {true, 1.5, 0.12, false};
  setup.complete = true;
  FrameSideCandidates sides;
  sides[0] = {candidate(20)};
  sides[1] = {candidate(30)};
  sides[2] = {candidate(80)};
  FrameSearchResult r;
  chooseFrame(r, setup.context(), sides);
  EXPECT_EQ(r.sidesFound, 3);
  EXPECT_EQ(r.completedSide, 3);
  EXPECT_DOUBLE_EQ(r.bottom, 30 + 60 / 1.5);
  // Without completion nothing is found.
  setup.complete = false;
  chooseFrame(r, setup.context(), sides);
  EXPECT_LT(r.score, 0.0);
}

TEST(FrameChoice, ABackgroundBandInsideRejects) {
  ChoiceSetup setup;
  std::vector<double> columns(100, 0.9);
  for (int i = 45; i < 50; ++i) columns[i] = 0.52;  // background level, 5 columns
  setup.gap = {&columns, nullptr, 5.0, 0.08};
  FrameSideCandidates sides;
  sides[0] = {candidate(10)};
  sides[1] = {candidate(25)};
  sides[2] = {candidate(90)};
  sides[3] = {candidate(70)};
  FrameSearchResult r;
  chooseFrame(r, setup.context(), sides);
  EXPECT_LT(r.score, 0.0);
  // Four columns are no gap.
  columns[45] = 0.9;
  chooseFrame(r, setup.context(), sides);
  EXPECT_GE(r.score, 0.0);
}

TEST(FrameSearch, AnEqualSecondPassKeepsTheFirst) {
  FrameSearchInputs in;
  in.size = {100, 100};
  in.sizeRange = {0.15, 0.98};
  // A dark square (edges at 20 and 80) and a short inner line at x = 35
  // that passes the first pass's coverage only.
  addColumn(in.points, 20, 20, 80, -1.0f);
  addColumn(in.points, 80, 20, 80, 1.0f);
  addRow(in.points, 20, 20, 80, -1.0f);
  addRow(in.points, 80, 20, 80, 1.0f);
  addColumn(in.points, 35, 25, 45, -1.0f);
  FrameSearchResult r;
  FrameSideCandidates sides;
  findFrameRectangle(r, in, true, sides);
  EXPECT_EQ(r.left, 20);
  EXPECT_EQ(r.right, 80);
  EXPECT_EQ(sides[0].size(), 2u);  // the pass-1 list
  // The wrong polarity finds nothing; its pass-1 lists come back.
  findFrameRectangle(r, in, false, sides);
  EXPECT_LT(r.score, 0.0);
  for (const auto& list : sides) EXPECT_TRUE(list.empty());
}

// ---- Edge refinement, line fit, quad test ------------------------------------------------------

// The straightened frame equal to the input: no turn, same size.
RotatedFrame identityFrame(int w, int h) { return {1.0, 0.0, w / 2.0, h / 2.0, w / 2.0, h / 2.0}; }

TEST(EdgeRefinement, FindsTheStepAndGivesUpWhenUnsure) {
  const DenseImage step = makeDense(300, 200, 1, [](int x, int, int) { return x < 100 ? 0.1f : 0.9f; });
  const RotatedFrame f = identityFrame(300, 200);
  EXPECT_NEAR(refineEdgePosition(step, f, 1, true, 1, 99.0, 20, 180), 100.0, 0.5);
  EXPECT_NEAR(refineEdgePosition(step, f, 1, true, 1, 101.5, 20, 180), 100.0, 0.5);
  // Horizontal sides read rows.
  const DenseImage rows = makeDense(300, 200, 3, [](int, int y, int) { return y < 60 ? 0.9f : 0.1f; });
  EXPECT_NEAR(refineEdgePosition(rows, f, 3, false, 1, 61.0, 20, 280), 60.0, 0.5);
  // Two equal steps 5 pixels apart (equal in encoded luminance).
  const DenseImage two = makeDense(300, 200, 1, [](int x, int, int) {
    return x < 97 ? decoded(0.2) : (x < 102 ? decoded(0.5) : decoded(0.8));
  });
  EXPECT_EQ(refineEdgePosition(two, f, 1, true, 1, 99.0, 20, 180), 99.0);
  // At the border every profile leaves the image.
  EXPECT_EQ(refineEdgePosition(step, f, 1, true, 1, 0.0, 20, 180), 0.0);
  EdgeLineFit fit;
  fitEdgeLine(fit, step, f, 1, true, true, 1, 0.0, 20, 180);
  EXPECT_FALSE(fit.valid);
}

TEST(EdgeLineFitting, ATiltedEdgeGivesItsNormal) {
  const double tilt = std::tan(kPi / 180.0);
  const DenseImage in = makeDense(400, 300, 1, [&](int x, int y, int) {
    const double e = 200.0 + (y + 0.5 - 150.0) * tilt;
    return static_cast<float>(0.1 + 0.8 * std::clamp((x + 0.5 - e) / 3.0 + 0.5, 0.0, 1.0));
  });
  EdgeLineFit fit;
  fitEdgeLine(fit, in, identityFrame(400, 300), 1, true, true, 1, 200.0, 20, 280);
  ASSERT_TRUE(fit.valid);
  EXPECT_NEAR(std::hypot(fit.nx, fit.ny), 1.0, 1e-12);
  EXPECT_NEAR(std::atan2(std::fabs(fit.ny), std::fabs(fit.nx)) * 180.0 / kPi, 1.0, 0.05);
  // The line passes through the edge at mid-height.
  EXPECT_NEAR((fit.c - fit.ny * 150.0) / fit.nx, 200.0, 1.0);
  // A rising edge is no falling one.
  fitEdgeLine(fit, in, identityFrame(400, 300), 1, true, false, 1, 200.0, 20, 280);
  EXPECT_FALSE(fit.valid);
}

TEST(QuadPlausibility, AnglesConvexityAndThePoint) {
  const std::array<double, 8> square{10, 10, 90, 10, 90, 90, 10, 90};
  const std::array<double, 8> axes{1, 0, 0, 1, 1, 0, 0, 1};
  EXPECT_TRUE(isPlausibleQuad(square, 50, 50, 0.0, axes));
  EXPECT_FALSE(isPlausibleQuad(square, 150, 50, 0.0, axes));
  const std::array<double, 8> bowTie{10, 10, 90, 90, 90, 10, 10, 90};
  EXPECT_FALSE(isPlausibleQuad(bowTie, 50, 50, 0.0, axes));
  EXPECT_FALSE(isPlausibleQuad(bowTie, 150, 50, 0.0, axes));
  // A side tilted by 5° passes 8° and fails 4°.
  const double s = std::sin(5 * kPi / 180), c = std::cos(5 * kPi / 180);
  const std::array<double, 8> tilted{c, s, 0, 1, 1, 0, 0, 1};
  EXPECT_TRUE(isPlausibleQuad(square, 50, 50, 8.0, tilted));
  EXPECT_FALSE(isPlausibleQuad(square, 50, 50, 4.0, tilted));
}

TEST(GuideLines, VerticalLinesLandOnTheirColumnDashedOrNot) {
  GuideLineContext g;
  std::vector<std::uint32_t> canvas(120 * 90, 0);
  g.RW = g.planeW = g.W = g.FW = g.canvasWidth = 120;
  g.RH = g.planeH = g.H = g.FH = g.canvasHeight = 90;
  g.lengths = {120, 90};
  g.mapping = identityFrame(120, 90);
  g.canvas = &canvas;
  drawGuideLine(g, true, 0x00C800, 1, false, 40.0);
  for (int y = 0; y < 90; ++y) {
    EXPECT_EQ(canvas[y * 120 + 39], 0xFF00C800u) << y;
    EXPECT_EQ(canvas[y * 120 + 41], 0xFF00C800u) << y;
    EXPECT_EQ(canvas[y * 120 + 42], 0u) << y;
  }
  std::fill(canvas.begin(), canvas.end(), 0u);
  drawGuideLine(g, false, 0xFF0000, 0, true, 30.0);
  int drawn = 0;
  for (int x = 0; x < 120; ++x) drawn += canvas[30 * 120 + x] != 0;
  EXPECT_GT(drawn, 40);
  EXPECT_LT(drawn, 80);
}

// ---- Frame geometry ----------------------------------------------------------------------------

TEST_F(AutoAlignStages, WorkingFrameSizesAndBrightnessRange) {
  AnalysisPlane plane;
  plane.width = 200;
  plane.height = 100;
  plane.factor = 3;
  plane.values.assign(200 * 100, 1.0f);  // a white page
  for (std::size_t i = 0; i < 100; ++i) plane.values[i * 7] = 0.5f;
  const WorkingFrame straight = makeWorkingFrame(plane, 600, 300, 0.0);
  EXPECT_EQ(straight.RW, 200);
  EXPECT_EQ(straight.RH, 100);
  EXPECT_EQ(straight.FW, 600);
  EXPECT_EQ(straight.FH, 300);
  const WorkingFrame turned = makeWorkingFrame(plane, 600, 300, 10.0 * kPi / 180.0);
  EXPECT_EQ(turned.RW, std::lround(200 * std::cos(10 * kPi / 180) + 100 * std::sin(10 * kPi / 180)));
  EXPECT_EQ(turned.FH, std::lround(600 * std::sin(10 * kPi / 180) + 300 * std::cos(10 * kPi / 180)));
  // 100 of 2858 sampled values are below 0.99, fewer than 20000 / 70: all are used.
  const BrightnessRange range = brightnessRange(plane);
  EXPECT_EQ(range.lo, 1.0);
  EXPECT_EQ(range.hi, 1.0);
  for (std::size_t i = 0; i < 2000; ++i) plane.values[i * 7] = 0.1f + 0.0004f * static_cast<float>(i % 1000);
  const BrightnessRange grey = brightnessRange(plane);
  EXPECT_NEAR(grey.lo, 0.12, 0.01);
  EXPECT_NEAR(grey.hi, 0.48, 0.01);
}

// ---- Border colour -----------------------------------------------------------------------------

WorkingFrame frameOf(int w, int h) {
  AnalysisPlane plane;
  plane.width = w;
  plane.height = h;
  return makeWorkingFrame(plane, w, h, 0.0);
}

TEST(BorderColourMeasure, BandAroundTheFrameOrTheWholeImage) {
  // Light border 0.8 around a dark frame 100 … 200 × 50 … 150, one NaN in the band.
  const DenseImage in = makeDense(300, 200, 4, [](int x, int y, int c) {
    if (x == 98 && y == 100) return std::numeric_limits<float>::quiet_NaN();
    if (c == 3) return 1.0f;
    const bool inside = x >= 100 && x < 200 && y >= 50 && y < 150;
    return inside ? 0.1f : 0.8f + 0.05f * c;
  });
  const BorderColour band = measureBorderColor(true, {100, 50, 200, 150}, frameOf(300, 200), in);
  EXPECT_TRUE(band.measured);
  EXPECT_FLOAT_EQ(band.colour.r, 0.8f);
  EXPECT_FLOAT_EQ(band.colour.g, 0.85f);
  EXPECT_FLOAT_EQ(band.colour.b, 0.9f);
  EXPECT_FLOAT_EQ(band.colour.a, 1.0f);
  // A frame touching the border: the whole-image estimate.
  const BorderColour touching = measureBorderColor(true, {0, 50, 200, 150}, frameOf(300, 200), in);
  EXPECT_FALSE(touching.measured);
  EXPECT_FLOAT_EQ(touching.colour.r, 0.8f);
  // Grey single channel, not found.
  const BorderColour grey = measureBorderColor(false, {0, 0, 300, 200}, frameOf(300, 200), flat(300, 200, 0.3f));
  EXPECT_FALSE(grey.measured);
  EXPECT_EQ(grey.colour.r, 0.3f);
  EXPECT_EQ(grey.colour.g, 0.3f);
  EXPECT_EQ(grey.colour.b, 0.3f);
  EXPECT_EQ(grey.colour.a, 1.0f);
  // 1000 × 1000 samples every 6th pixel: here exactly the dark ones.
  const DenseImage sixth = makeDense(1000, 1000, 2, [](int x, int y, int c) {
    return (y * 1000 + x) % 6 == 0 ? 0.2f + c : 0.9f;
  });
  const BorderColour whole = measureBorderColor(false, {}, frameOf(1000, 1000), sixth);
  EXPECT_FLOAT_EQ(whole.colour.r, 0.2f);
  EXPECT_FLOAT_EQ(whole.colour.g, 1.2f);
  EXPECT_EQ(whole.colour.b, 0.0f);
}

// ---- Output geometry, overlay and diagnose ---------------------------------------------------------

TEST(AlignedOutputGeometry, WindowsAndQuadSizes) {
  FrameFindings f;
  f.found = true;
  f.minX = 100;
  f.minY = 50;
  f.maxX = 300;
  f.maxY = 250;
  const WorkingFrame frame = frameOf(400, 300);
  const StraightenedWindow crop = straightenedWindow(2, f, frame, 0.0);
  EXPECT_EQ(crop.ox, 100);
  EXPECT_EQ(crop.oy, 50);
  EXPECT_EQ(crop.width, 200);
  EXPECT_EQ(crop.height, 200);
  const StraightenedWindow whole = straightenedWindow(1, f, frame, 10.0);
  EXPECT_EQ(whole.width, 400);
  EXPECT_EQ(whole.height, 300);
  const StraightenedWindow cut = straightenedWindow(0, f, frame, -150.0);
  EXPECT_EQ(cut.width, 1);
  EXPECT_EQ(cut.height, 1);
  const std::array<double, 8> quad{0, 0, 300, 0, 300, 200, 0, 200};
  EXPECT_EQ(perspectiveQuadSize(quad, {}), (std::array<std::int64_t, 2>{300, 200}));
  EXPECT_EQ(perspectiveQuadSize(quad, {true, 1.5, 0.1, true}), (std::array<std::int64_t, 2>{300, 200}));
  EXPECT_EQ(perspectiveQuadSize(quad, {true, 4.0 / 3.0, 0.1, true}), (std::array<std::int64_t, 2>{283, 212}));
}

TEST(AutoAlignDrawing, OutlineBrushAndDiagnoseLines) {
  FrameFindings f;
  f.found = true;
  f.minX = 100;
  f.minY = 100;
  f.maxX = 1000;
  f.maxY = 700;
  f.result = {100, 100, 1000, 700, 1.0, 3, 2};
  const WorkingFrame frame = frameOf(1200, 800);
  const std::vector<std::uint8_t> mask = outlineMask(f, frame);
  // k = 2: five pixels wide around column 100 (the point 100 lands on 99.5,
  // rounded away from zero).
  for (int x = 95; x <= 105; ++x) EXPECT_EQ(mask[400 * 1200 + x], (x >= 98 && x <= 102) ? 1 : 0) << x;
  EXPECT_EQ(mask[400 * 1200 + 600], 0);
  // Diagnose: k2 = 1, the frame's sides with half thickness 2, the completed
  // right side magenta.
  const std::vector<std::uint32_t> canvas = diagnoseCanvas(f, frame);
  EXPECT_EQ(canvas[400 * 1200 + 100], 0xFFFFFFFFu);
  EXPECT_EQ(canvas[400 * 1200 + 1000], 0xFFFF00FFu);
  EXPECT_EQ(canvas[400 * 1200 + 1003], 0u);
  // Nothing found: no outline.
  f.found = false;
  const std::vector<std::uint8_t> none = outlineMask(f, frame);
  EXPECT_EQ(std::count(none.begin(), none.end(), 1), 0);
}

}  // namespace
}  // namespace velto::nodes::detail
