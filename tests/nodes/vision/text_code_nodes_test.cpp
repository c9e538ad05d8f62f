// The text recognition and barcode nodes and the box mask they share: the
// reading order, the soft edge outside the grown boxes, the per-tile choice
// of boxes against every box, the selections of the barcode node and the
// warnings and neutral outputs when the service is unavailable.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "nodes/vision/quad_mask.h"
#include "nodes/vision/shape_distance.h"
#include "nodes/vision/vision_node.h"
#include "runtime/registration_lists.h"
#include "tests/support/fake_vision_backend.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/same_samples.h"
#include "vision/text_barcode.h"

namespace velto::nodes {
namespace {

using runtime::ParamValue;
using Params = std::vector<std::pair<std::string, ParamValue>>;

// Runs the OCR and barcode nodes on a synthetic image while a fake backend plays back observations
// written in the tests, and checks the box mask renderer against per-pixel formulas. A node test
// assigns a handler on the shared fake, calls run() and reads the outputs by port index; a null
// handler stands for an unavailable service, so it has to be assigned before the run. Observations
// use the service's axis with y pointing up, the mask tests use pixels with y pointing down. One
// reference formula is written out here and compared with a tolerance, the other reuses the
// renderer's edge functions and is compared exactly.
struct TextCodeNodes : ::testing::Test {
  // Tests look nodes up by type id, so registration has to come first. A fatal failure here makes
  // GoogleTest skip the test body, which would otherwise work on a registry without its nodes.
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  // The ramp stays between 0 and 0.299: x = 10, y = 20, c = 1 gives 51, so 0.051. The handlers in
  // these tests answer without looking at pixels, so what counts is the size of 300 x 260, from
  // which the probe positions follow.
  core::Value input(int width = 300, int height = 260) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, 3, [](int x, int y, int c) {
                                 return 0.001f * static_cast<float>((x + 2 * y + c) % 300);
                               }));
  }
  testing::NodeRun run(const char* typeId, const Params& params = {}, float scale = 1.0f) {
    return testing::runNode(env, typeId, {input()}, params, scale);
  }

  testing::NodeTestEnv env;
  // Declared before scope, which is built from it: members are constructed in order of declaration
  // and destroyed in reverse. Tests replace fake->text or fake->barcodes afterwards, and the next
  // run sees the new handler.
  std::shared_ptr<testing::FakeVisionBackend> fake = std::make_shared<testing::FakeVisionBackend>();
  testing::ScopedVisionBackend scope{fake};
};

// Port indices for OCR are text 0, mask 1, count 2, found 3; for the barcode node text 0,
// symbology 1, mask 2, count 3, found 4. The type asked for has to be the port's own, since the
// result of getIf is dereferenced at once. The run has to outlive the reference.
const std::string& text(const testing::NodeRun& r, int index) { return *r.output(index).getIf<std::string>(); }
long long integer(const testing::NodeRun& r, int index) { return *r.output(index).getIf<long long>(); }
bool boolean(const testing::NodeRun& r, int index) { return *r.output(index).getIf<bool>(); }

// The service's corners of a box given with a top-left origin.
template <class Observation>
void setBox(Observation& o, double x, double y, double w, double h) {
  // The y axis is flipped, so the bottom corners get the smaller y: a box at y = 0.15 with height
  // 0.1 has its top at 0.85 and its bottom at 0.75.
  o.topLeft = {x, 1.0 - y};
  o.topRight = {x + w, 1.0 - y};
  o.bottomLeft = {x, 1.0 - y - h};
  o.bottomRight = {x + w, 1.0 - y - h};
}

platform::RecognizedTextObservation line(const char* reading, double x, double y, double w, double h,
                                         float confidence = 0.9f) {
  platform::RecognizedTextObservation o;
  setBox(o, x, y, w, h);
  // The default confidence of 0.9 passes a threshold of 0.5 but not one of 1; the threshold test
  // relies on both.
  o.topCandidate = platform::TextCandidate{reading, confidence};
  return o;
}

platform::BarcodeObservation code(const char* payload, const char* symbology, double x, double y, double w,
                                  double h) {
  platform::BarcodeObservation o;
  setBox(o, x, y, w, h);
  o.payloadStringValue = payload;
  // Kept as the service's raw string, so a test can also pass one for which the node reports
  // "Unknown".
  o.symbology = symbology;
  o.confidence = 1.0f;
  return o;
}

// ---- box order and mask ----------------------------------------------------

struct Box {
  vision::Point2f bottomLeft, bottomRight, topLeft, topRight;
  // Tells boxes 0 and 3 of the order test apart, which have the same corners.
  int id;
};

Box box(float x, float y, float w, float h, int id) {
  // Here y grows downwards, so the bottom corners lie at y + h, the reverse of setBox. The values
  // follow the member order of Box, with the bottom corners first.
  return {{x, y + h}, {x + w, y + h}, {x, y}, {x + w, y}, id};
}

TEST(QuadOrder, ByCentreHeightThenLeftToRightStable) {
  // Box 1 has its centre at height 0.15 and comes first; the others share 0.25. Of those, box 2 is
  // furthest left, and 0 and 3 tie completely, so they must keep their input order.
  std::vector<Box> boxes = {box(0.5f, 0.2f, 0.1f, 0.1f, 0), box(0.1f, 0.1f, 0.1f, 0.1f, 1),
                            box(0.1f, 0.2f, 0.1f, 0.1f, 2), box(0.5f, 0.2f, 0.1f, 0.1f, 3)};
  detail::sortQuadsReadingOrder(boxes);
  std::vector<int> ids;
  for (const Box& b : boxes) ids.push_back(b.id);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 0, 3}));
  // x is scaled by 200 and y by 100: the right edge is 0.625 * 200 = 125, the bottom edge 0.5 *
  // 100 = 50. The fractions are exact in binary, so the vectors can be compared with ==.
  const detail::PixelPolygon p = detail::quadPixelPolygon(box(0.125f, 0.25f, 0.5f, 0.25f, 0), 200.0f, 100.0f);
  // Bottom left, bottom right, top right, top left.
  EXPECT_EQ(p, (detail::PixelPolygon{25.0f, 50.0f, 125.0f, 50.0f, 125.0f, 25.0f, 25.0f, 25.0f}));
}

// The mask value by the formula, over every polygon.
float referenceCoverage(const std::vector<detail::PixelPolygon>& polygons, float px, float py,
                        const detail::QuadMaskSettings& s) {
  // Summed over the polygons together: a point inside two boxes of one orientation gets 2 or -2,
  // still not zero, so their overlap counts as inside.
  int winding = 0;
  float d = std::numeric_limits<float>::max();
  for (const detail::PixelPolygon& poly : polygons) {
    const std::size_t n = poly.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
      // The previous point, wrapping at the start: for i = 0 of four points j is 3, which closes
      // the polygon.
      const std::size_t j = (i + n - 1) % n;
      const float ax = poly[2 * j], ay = poly[2 * j + 1], bx = poly[2 * i], by = poly[2 * i + 1];
      const float isLeft = (bx - ax) * (py - ay) - (by - ay) * (px - ax);
      // The interval is half open, ay included and by excluded. A corner at exactly the height of
      // py is therefore counted for one of two edges passing through it, not for both.
      if (ay <= py && by > py && isLeft > 0) ++winding;
      if (ay > py && by <= py && isLeft < 0) --winding;
      const float len2 = (bx - ax) * (bx - ax) + (by - ay) * (by - ay);
      // Position of the nearest point along the edge, clamped to its ends on the next line. An
      // edge of no length would divide by zero, so it takes t = 0 and measures to its start point.
      float t = len2 <= 1e-12f ? 0.0f : ((px - ax) * (bx - ax) + (py - ay) * (by - ay)) / len2;
      t = std::min(std::max(t, 0.0f), 1.0f);
      d = std::min(d, std::hypot(px - (ax + t * (bx - ax)), py - (ay + t * (by - ay))));
    }
  }
  // Negative inside, positive outside; subtracting the margin moves the edge outwards for a
  // positive one. Without polygons d keeps the largest float, so the point counts as far outside.
  const float sd = (winding != 0 ? -d : d) - s.marginPx;
  float v;
  if (s.featherPx > 0) {
    // Falls smoothly from 1 at the grown edge to 0 at the feather's width: sd = 5 with feather 10
    // gives u = 0.5 and v = 1 - 0.25 * 2 = 0.5.
    const float u = std::min(std::max(sd / s.featherPx, 0.0f), 1.0f);
    v = 1 - u * u * (3 - 2 * u);
  } else {
    v = sd <= 0 ? 1.0f : 0.0f;
  }
  return s.invert ? 1 - v : v;
}

TEST_F(TextCodeNodes, BoxMaskEdgeCases) {
  testing::TestEvalContext ctx(env, *env.nodes.find("velto.ai.ocr"));
  // A box from (100, 50) to (200, 150).
  const std::vector<detail::PixelPolygon> one = {{100, 150, 200, 150, 200, 50, 100, 50}};
  // Edges through pixel centres: from 100.5 to 199.5 across.
  const std::vector<detail::PixelPolygon> half = {{100.5f, 150, 199.5f, 150, 199.5f, 50.5f, 100.5f, 50.5f}};
  struct Probe {
    // Pixel indices. The mask is evaluated at pixel centres, so x = 204 means 204.5, which is 5 px
    // outside an edge at 199.5.
    int x, y;
    float v;
  };
  struct Case {
    detail::QuadMaskSettings settings;
    std::vector<detail::PixelPolygon> polygons;
    std::vector<Probe> probes;
  };
  // With margin -3 and the edge at 100, pixel 102 has its centre 2.5 px inside, so sd = -2.5 + 3 =
  // 0.5 and it stays uncovered; pixel 103 gets -0.5 and is covered. In the overlap case (175, 125)
  // lies in both boxes and (225, 175) in the second alone.
  const Case cases[] = {
      // Feather 10: inside 1, centre 5 px outside 0.5, 10 or more outside 0.
      {{0.0f, 10.0f, false}, half, {{150, 100, 1.0f}, {100, 100, 1.0f}, {204, 100, 0.5f}, {209, 100, 0.0f}}},
      // Hard edge: a centre on the edge is covered.
      {{0.0f, 0.0f, false}, half, {{100, 100, 1.0f}, {99, 100, 0.0f}}},
      // Margin −3: centres closer than 3 px to the edge stay uncovered.
      {{-3.0f, 0.0f, false}, one, {{101, 100, 0.0f}, {102, 100, 0.0f}, {103, 100, 1.0f}, {150, 100, 1.0f}}},
      {{0.0f, 0.0f, true}, one, {{150, 100, 0.0f}, {50, 20, 1.0f}}},
      {{0.0f, 4.0f, false}, {}, {{150, 100, 0.0f}}},
      {{0.0f, 4.0f, true}, {}, {{150, 100, 1.0f}}},
      // Two overlapping boxes of the same orientation: one solid region.
      {{0.0f, 0.0f, false}, {one[0], {150, 200, 250, 200, 250, 100, 150, 100}}, {{175, 125, 1.0f}, {225, 175, 1.0f}}},
      // A degenerate edge measures to its point: 1 px away at feather 2 is
      // u = 0.5, v = 0.5.
      {{0.0f, 2.0f, false}, {{49.5f, 50.5f, 49.5f, 50.5f}}, {{50, 50, 0.5f}, {53, 50, 0.0f}}},
  };
  for (const Case& c : cases) {
    const core::ImageBuffer mask = detail::renderQuadMask(ctx, 300, 260, c.polygons, c.settings);
    ASSERT_EQ(mask.desc.channels, 4);
    for (const Probe& p : c.probes) {
      EXPECT_NEAR(mask.pixel(p.x, p.y, 0), p.v, 1e-5) << p.x << "," << p.y;
      // Alpha stays 1 even where the mask is 0 or inverted; the coverage is in the colour
      // channels.
      EXPECT_EQ(mask.pixel(p.x, p.y, 3), 1.0f);
    }
  }
}

TEST_F(TextCodeNodes, BoxMaskPerTileChoiceChangesNoValue) {
  testing::TestEvalContext ctx(env, *env.nodes.find("velto.ai.ocr"));
  // A fixed seed, so a failing pixel can be reproduced with the same standard library.
  std::mt19937 random(7);
  // Reaches beyond the 530 x 520 mask on both sides, so boxes may be cut by its border or lie
  // outside it.
  std::uniform_real_distribution<float> pos(-20.0f, 560.0f);
  std::uniform_real_distribution<float> size(2.0f, 60.0f);
  std::vector<detail::PixelPolygon> polygons;
  for (int i = 0; i < 40; ++i) {
    const float x = pos(random), y = pos(random), w = size(random), h = size(random);
    // The bottom edge drops by 3 px and the left edge leans by 2 px, so treating the boxes as
    // upright rectangles would give wrong values.
    polygons.push_back({x, y + h, x + w, y + h + 3.0f, x + w, y, x + 2.0f, y});
  }
  for (const detail::QuadMaskSettings s :
       {detail::QuadMaskSettings{0.0f, 2.0f, false}, detail::QuadMaskSettings{-6.0f, 30.0f, true},
        detail::QuadMaskSettings{12.0f, 0.0f, false}}) {
    const core::ImageBuffer mask = detail::renderQuadMask(ctx, 530, 520, polygons, s);
    // Every third pixel in both directions gives 177 x 174 probes, each measured against all 160
    // edges.
    for (int y = 0; y < 520; y += 3) {
      for (int x = 0; x < 530; x += 3) {
        const float expected = referenceCoverage(polygons, x + 0.5f, y + 0.5f, s);
        ASSERT_NEAR(mask.pixel(x, y, 0), expected, 1e-6f) << x << "," << y << " margin " << s.marginPx;
      }
    }
  }
}

// Every edge (ax, ay, bx, by) of every polygon of two points or more, each
// polygon closed from its last point to its first.
std::vector<std::array<float, 4>> polygonEdges(const std::vector<detail::PixelPolygon>& polygons) {
  std::vector<std::array<float, 4>> edges;
  for (const detail::PixelPolygon& poly : polygons) {
    const std::size_t n = poly.size() / 2;
    // For an empty polygon n - 1 wraps around, but n >= 2 is tested before j is used. Empty and
    // one-point polygons thus add no edge and leave the expected mask unchanged.
    for (std::size_t i = 0, j = n - 1; n >= 2 && i < n; j = i++) {
      edges.push_back({poly[2 * j], poly[2 * j + 1], poly[2 * i], poly[2 * i + 1]});
    }
  }
  return edges;
}

// The mask by the formula with every edge visited at every pixel, bit for
// bit as the mask gives it: the winding numbers summed, the nearest edge's
// distance, the soft edge, the inversion and the clamp.
float everyEdgeCoverage(const std::vector<std::array<float, 4>>& edges, float px, float py,
                        const detail::QuadMaskSettings& s) {
  int winding = 0;
  float d = std::numeric_limits<float>::max();
  for (const auto& [ax, ay, bx, by] : edges) {
    // Calls the renderer's own edge functions, so rounding is the same on both sides and a
    // difference points to which edges were visited or how they were combined.
    winding += detail::edgeWinding(px, py, ax, ay, bx, by);
    // The order of the arguments matters: std::min returns its first one when the comparison with
    // a NaN fails, so an edge with a NaN distance leaves d as it was.
    d = std::min(d, detail::segmentDistance(px, py, ax, ay, bx, by));
  }
  float v = detail::softCoverage((winding != 0 ? -d : d) - s.marginPx, s.featherPx);
  if (s.invert) v = 1.0f - v;
  // Written with comparisons that fail for NaN, so a NaN coverage ends as 0.
  return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

// Each pixel visits only the polygons whose bounds, grown by feather +
// |margin| + 2, hold its centre, and inside a polygon with a margin of 0 or
// more measures no distance: on slanted, reversed, degenerate and crossing
// boxes, boxes on pixel centres and polygons with NaN, infinite or far
// coordinates (which reach every pixel), under both signs of the margin, a
// hard and soft edge and a feather too wide to settle pixels, every sample
// matches the formula over every polygon, on sizes off the tile.
TEST_F(TextCodeNodes, BoxMaskSettledPixelsMatchEveryPolygon) {
  testing::TestEvalContext ctx(env, *env.nodes.find("velto.ai.ocr"));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<detail::PixelPolygon> boxes = {
      {20.3f, 48.0f, 140.7f, 51.0f, 140.7f, 30.0f, 20.3f, 27.0f},          // slanted
      {300.5f, 40.5f, 300.5f, 10.5f, 200.5f, 10.5f, 200.5f, 40.5f},        // reversed, edges on centres
      {60.0f, 120.0f, 60.0f, 120.0f, 90.0f, 120.0f, 90.0f, 120.0f},        // no area
      {150.0f, 200.0f, 230.0f, 150.0f, 150.0f, 150.0f, 230.0f, 200.0f},    // crossing itself
      {255.0f, 250.0f, 262.0f, 250.0f, 262.0f, 258.0f, 255.0f, 258.0f},    // over four tiles
      {-30.0f, 240.0f, 10.0f, 240.0f, 10.0f, 200.0f, -30.0f, 200.0f},      // past the left edge
      {24.0f, 100.0f},                                                     // one point
      {},
  };
  // Keeps the ordinary boxes and adds the polygons with odd coordinates, so both kinds meet in one
  // mask.
  std::vector<detail::PixelPolygon> odd = boxes;
  odd.push_back({100.0f, 180.0f, nan, 190.0f, 130.0f, 160.0f, 100.0f, 160.0f});
  odd.push_back({180.0f, 90.0f, inf, 95.0f, 190.0f, 70.0f});
  odd.push_back({1.0e7f, 60.0f, 1.0e7f, 75.0f, 120.0f, 75.0f, 120.0f, 60.0f});
  struct Case {
    int width, height;
    detail::QuadMaskSettings settings;
    // Points at boxes or odd above, which outlive the cases.
    const std::vector<detail::PixelPolygon>* polygons;
  };
  // The reach is feather + |margin| + 2, so -6 and 30 give 38 px, while a feather of 70000 reaches
  // past the whole image. A margin of -0.0 has to behave as 0, not as a negative one.
  const Case cases[] = {
      {300, 260, {0.0f, 2.0f, false}, &boxes},      {300, 260, {-6.0f, 30.0f, true}, &boxes},
      {263, 261, {12.5f, 0.0f, false}, &boxes},     {263, 261, {-0.75f, 0.5f, false}, &boxes},
      {300, 260, {-0.0f, 0.0f, true}, &boxes},      {300, 260, {3.0f, 70000.0f, false}, &boxes},
      {300, 260, {0.0f, 2.0f, false}, &odd},        {263, 261, {-4.0f, 9.0f, true}, &odd},
      {257, 1, {0.0f, 3.0f, false}, &boxes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << ", margin " << c.settings.marginPx
                                    << ", feather " << c.settings.featherPx << ", polygons " << c.polygons->size());
    const core::ImageBuffer mask = detail::renderQuadMask(ctx, c.width, c.height, *c.polygons, c.settings);
    const std::vector<std::array<float, 4>> edges = polygonEdges(*c.polygons);
    std::vector<float> got, expected;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const float v = everyEdgeCoverage(edges, x + 0.5f, y + 0.5f, c.settings);
        // Four samples per pixel in the order the mask is read below, so both vectors share one
        // index.
        expected.insert(expected.end(), {v, v, v, 1.0f});
        for (int ch = 0; ch < 4; ++ch) got.push_back(mask.pixel(x, y, ch));
      }
    }
    const std::size_t at = testing::firstDifferentSample(got, expected);
    // An index equal to the size means no difference. The message is evaluated on failure alone,
    // so got[at] isn't read past the end. Dividing by 4 turns the sample index into a pixel index,
    // then % and / by the width give x and y.
    EXPECT_EQ(at, expected.size()) << "pixel " << at / 4 % static_cast<std::size_t>(c.width) << ","
                                   << at / 4 / static_cast<std::size_t>(c.width) << ": " << got[at] << " instead of "
                                   << expected[at];
  }
}

TEST_F(TextCodeNodes, MaskSettingsFromParameters) {
  struct Case {
    double margin, feather;
    float scale;
    float marginPx, featherPx;
  };
  // Both values are multiplied by the scale: 4 and 10 become 2 and 5 at 0.5. A negative margin is
  // kept, as it shrinks the boxes, a negative feather becomes 0, and NaN becomes 0 for both.
  for (const Case& c : {Case{4.0, 10.0, 1.0f, 4.0f, 10.0f}, Case{4.0, 10.0, 0.5f, 2.0f, 5.0f},
                        Case{-3.0, -5.0, 1.0f, -3.0f, 0.0f},
                        Case{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), 1.0f,
                             0.0f, 0.0f}}) {
    testing::TestEvalContext ctx(env, *env.nodes.find("velto.ai.barcode"));
    ctx.setParam("maskMargin", c.margin);
    ctx.setParam("feather", c.feather);
    ctx.scale = c.scale;
    const detail::QuadMaskSettings s = detail::quadMaskSettings(ctx);
    EXPECT_EQ(s.marginPx, c.marginPx);
    EXPECT_EQ(s.featherPx, c.featherPx);
  }
}

// ---- text recognition ------------------------------------------------------

TEST_F(TextCodeNodes, OcrReadingOrderJoinAndThreshold) {
  // Captured by reference and overwritten in each run, so the checks below see the latest request.
  platform::TextRecognitionRequest seen;
  fake->text = [&seen](const platform::TextRecognitionRequest& request) {
    seen = request;
    platform::TextRecognitionAnswer a = testing::performed(platform::TextRecognitionAnswer{});
    a.results.push_back(line("A", 0.1, 0.15, 0.3, 0.1));           // centre height 0.2
    a.results.push_back(line("B", 0.5, 0.05, 0.3, 0.1));           // 0.1
    a.results.push_back(line("low", 0.1, 0.6, 0.3, 0.1, 0.49f));   // dropped at 0.5
    a.results.push_back(line("edge", 0.6, 0.6, 0.3, 0.1, 0.5f));   // kept at 0.5
    return a;
  };
  // Feather 0 gives a hard edge, so the mask can be compared with exactly 0 and 1.
  testing::NodeRun r = run("velto.ai.ocr", {{"minConfidence", 0.5}, {"feather", 0.0}});
  EXPECT_TRUE(r.ctx->warnings.empty());
  EXPECT_EQ(text(r, 0), "B\nA\nedge");
  EXPECT_EQ(integer(r, 2), 3);
  EXPECT_TRUE(boolean(r, 3));
  const core::ImageBuffer& mask = *r.image(1);
  // Line A covers x 30 to 120 and y 39 to 65 in pixels. The two lower lines share y 156 to 182,
  // the dropped one at x 30 to 120, the kept one at 180 to 270.
  EXPECT_EQ(mask.pixel(60, 52, 0), 1.0f);   // inside A
  EXPECT_EQ(mask.pixel(60, 170, 0), 0.0f);  // the dropped line
  EXPECT_EQ(mask.pixel(230, 170, 0), 1.0f);
  // The option index and the request's level run in opposite directions: accuracy 1, the default,
  // asks for level 0, and accuracy 0 for level 1.
  EXPECT_EQ(seen.recognitionLevel, 0);
  EXPECT_TRUE(seen.automaticallyDetectsLanguage);

  r = run("velto.ai.ocr", {{"lineJoin", 1LL}, {"minConfidence", 1.7}, {"minTextHeight", 1.7}});
  EXPECT_EQ(text(r, 0), "");  // nothing reaches confidence 1
  EXPECT_EQ(seen.minimumTextHeight, 1.0f);
  // All values lie outside their ranges. The negative threshold keeps all four lines, and the
  // unknown language and accuracy indices fall back to automatic detection and level 0. "low" and
  // "edge" share a centre height, so the left one comes first.
  r = run("velto.ai.ocr", {{"lineJoin", 1LL}, {"minConfidence", -0.2}, {"minTextHeight", -0.2}, {"language", 5LL},
                           {"accuracy", 2LL}});
  EXPECT_EQ(text(r, 0), "B A low edge");
  EXPECT_EQ(seen.minimumTextHeight, 0.0f);
  EXPECT_TRUE(seen.automaticallyDetectsLanguage);
  EXPECT_EQ(seen.recognitionLevel, 0);
  r = run("velto.ai.ocr", {{"accuracy", 0LL}, {"language", 3LL}});
  EXPECT_EQ(seen.recognitionLevel, 1);
  EXPECT_EQ(seen.recognitionLanguages, (std::vector<std::string>{"de-DE", "en-US"}));
}

TEST_F(TextCodeNodes, OcrWithoutTextAndWithoutVision) {
  fake->text = [](const platform::TextRecognitionRequest&) {
    return testing::performed(platform::TextRecognitionAnswer{});
  };
  // An analysis that ran and found nothing is no failure: no warning, and the neutral outputs mean
  // an empty result.
  testing::NodeRun r = run("velto.ai.ocr");
  EXPECT_TRUE(r.ctx->warnings.empty());
  EXPECT_EQ(text(r, 0), "");
  EXPECT_EQ(r.image(1)->pixel(150, 130, 0), 0.0f);
  EXPECT_EQ(integer(r, 2), 0);
  EXPECT_FALSE(boolean(r, 3));

  fake->text = nullptr;  // unavailable
  for (const core::MessageLocale language : {core::MessageLocale::German, core::MessageLocale::English}) {
    testing::MessageLocaleGuard guard(language);
    // The inversion still applies to the fallback mask, so its last pixel reads 1 below, at the
    // full input size.
    r = run("velto.ai.ocr", {{"invert", true}});
    const std::string expected =
        language == core::MessageLocale::English
            ? "Text Recognition: Vision unavailable (Vision: not available on this system.) -- outputting empty "
              "text and a black mask."
            : "Texterkennung: Vision nicht verfügbar (Vision: not available on this system.) -- gebe leeren Text "
              "und eine schwarze Maske aus.";
    // Comparing the whole list also checks that the run warns exactly once.
    EXPECT_EQ(r.ctx->warnings, std::vector<std::string>{expected});
    EXPECT_EQ(text(r, 0), "");
    EXPECT_EQ(r.image(1)->pixel(299, 259, 0), 1.0f);
    EXPECT_EQ(r.image(1)->desc.width, 300);
    EXPECT_EQ(integer(r, 2), 0);
    EXPECT_FALSE(boolean(r, 3));
  }
}

// ---- barcodes ---------------------------------------------------------------

TEST_F(TextCodeNodes, BarcodeSelections) {
  fake->barcodes = [] {
    platform::BarcodeAnswer a = testing::performed(platform::BarcodeAnswer{});
    // Two codes of one area (exact in binary), and a small one highest up.
    a.results.push_back(code("4006381333931", platform::kBarcodeSymbologyEAN13, 0.125, 0.6875, 0.5, 0.25));
    // Its area of 0.25 * 0.5 equals the 0.5 * 0.25 of the first code. Its centre height is 0.375
    // against 0.8125, so it precedes that code in reading order though it is reported later.
    a.results.push_back(code("https://velto", platform::kBarcodeSymbologyQR, 0.5, 0.125, 0.25, 0.5));
    a.results.push_back(code("x", "VNBarcodeSymbologyMaxiCode", 0.0625, 0.0625, 0.0625, 0.0625));
    return a;
  };
  struct Case {
    Params params;
    std::string text;
    std::string symbology;
    std::vector<std::pair<int, int>> covered;
    std::vector<std::pair<int, int>> uncovered;
  };
  // In pixels the QR code covers x 150 to 225, y 32.5 to 162.5, the EAN-13 code x 37.5 to 187.5, y
  // 178.75 to 243.75, and the small one x 18.75 to 37.5, y 16.25 to 32.5; each probe lies in one
  // of them. Selection 3 is past the last option and picks nothing.
  const Case cases[] = {
      // Of two equal areas the earlier in reading order (the QR code, higher up).
      {{}, "https://velto", "QR", {{190, 100}}, {{100, 210}, {25, 22}}},
      {{{"selection", 1LL}}, "x", "Unknown", {{25, 22}}, {{190, 100}}},
      {{{"selection", 2LL}, {"separator", std::string(", ")}},
       "x, https://velto, 4006381333931",
       "Unknown, QR, EAN13",
       {{25, 22}, {190, 100}, {100, 210}},
       {}},
      {{{"selection", 2LL}, {"separator", std::string()}}, "xhttps://velto4006381333931", "UnknownQREAN13", {}, {}},
      {{{"selection", 2LL}}, "x\nhttps://velto\n4006381333931", "Unknown\nQR\nEAN13", {}, {}},
      {{{"selection", 3LL}}, "", "", {}, {{25, 22}, {190, 100}, {100, 210}}},
  };
  for (const Case& c : cases) {
    Params params = c.params;
    params.emplace_back("feather", 0.0);
    const testing::NodeRun r = run("velto.ai.barcode", params);
    EXPECT_TRUE(r.ctx->warnings.empty());
    EXPECT_EQ(text(r, 0), c.text);
    EXPECT_EQ(text(r, 1), c.symbology);
    for (const auto& [x, y] : c.covered) EXPECT_EQ(r.image(2)->pixel(x, y, 0), 1.0f) << x << "," << y;
    for (const auto& [x, y] : c.uncovered) EXPECT_EQ(r.image(2)->pixel(x, y, 0), 0.0f) << x << "," << y;
    // Count and found describe what was detected, not what was selected: they stay 3 and true even
    // for the selection that yields no text.
    EXPECT_EQ(integer(r, 3), 3);
    EXPECT_TRUE(boolean(r, 4));
  }
}

TEST_F(TextCodeNodes, BarcodeWithoutVision) {
  for (const core::MessageLocale language : {core::MessageLocale::German, core::MessageLocale::English}) {
    testing::MessageLocaleGuard guard(language);
    // No barcode handler is assigned in this test, so the service counts as unavailable.
    const testing::NodeRun r = run("velto.ai.barcode", {{"invert", true}});
    const std::string expected =
        language == core::MessageLocale::English
            ? "Barcode / QR: Vision unavailable (Vision: not available on this system.) -- outputting empty text "
              "and a black mask."
            : "Barcode / QR: Vision nicht verfügbar (Vision: not available on this system.) -- gebe leeren Text und "
              "eine schwarze Maske aus.";
    EXPECT_EQ(r.ctx->warnings, std::vector<std::string>{expected});
    EXPECT_EQ(text(r, 0), "");
    EXPECT_EQ(text(r, 1), "");
    EXPECT_EQ(r.image(2)->pixel(10, 10, 1), 1.0f);
    EXPECT_EQ(integer(r, 3), 0);
    EXPECT_FALSE(boolean(r, 4));
  }
}

}  // namespace
}  // namespace velto::nodes
