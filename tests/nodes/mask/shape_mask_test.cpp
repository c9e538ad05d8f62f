// The outline rasteriser and the polygon and path mask nodes: hard and soft
// edges of a square, both fill rules on nested squares and a bow-tie, the
// empty mask, the transforms about the mean of the points, the warnings and
// the pixel coordinate mode at half scale; the rasteriser against the
// per-pixel rule over each tile's edges, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "nodes/mask/outline_raster.h"
#include "nodes/mask/shape_transform.h"
#include "runtime/registration_lists.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
using Outline = std::vector<PathPoint>;

// The tests reach the code in two ways: raster() calls the rasteriser directly with outlines in
// pixels, and run() evaluates a registered node with its parameters. Each test gets a fixture, and
// so an environment, of its own.
class ShapeMasks : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so run() can count on the node types
  // being registered.
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  // Fills all channels with one value. The default 0.25 is neither 0 nor 1, so an alpha of 0.25 in
  // a mask can be told from a coverage written there by mistake.
  core::ImageBuffer image(int width, int height, int channels, float value = 0.25f) {
    return testing::makeImage(env.pool, width, height, channels, [value](int, int, int) { return value; });
  }

  // The outlines rasterised onto an image of the input's shape.
  core::ImageBuffer raster(const PathOutlines& outlines, MaskFillRule rule, float feather, bool invert = false,
                           int channels = 1, int size = 40) {
    // The input gives size, channel count and alpha; 0.75 in the output's fourth channel shows
    // that the alpha was taken over.
    const core::ImageBuffer input = image(size, size, channels, 0.75f);
    core::ImageBuffer output(input.desc, env.pool);
    // No node is involved on this way, so an empty descriptor is enough for the context.
    testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
    rasterizeMaskOutlines(ctx, outlines, rule, feather, invert, input, output);
    return output;
  }

  testing::NodeRun run(const std::string& type, core::ImageBuffer input, const Params& params, float scale = 1.0f) {
    testing::NodeRun r = testing::runNode(env, type, {testing::imageValue(env, std::move(input))}, params, scale);
    // Reports an error but still returns the run, so callers check r.image() themselves where it
    // could be null. Warnings are left to the caller, because some tests expect them.
    EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    return r;
  }

  // Its pool backs the images. As a member it outlives the buffers that are local to a test body.
  testing::NodeTestEnv env;
};

// Clockwise is meant as seen on the image, with y pointing down. The other direction turns the
// sign of the winding, which matters for nested squares under NonZero and not under EvenOdd.
Outline square(float x0, float y0, float x1, float y1, bool clockwise = true) {
  if (clockwise) return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};
}

// The per-pixel rule the rasteriser answers to: per tile the edges whose rows
// reach its pixel centres and those whose box grown by the feather width and a
// pixel reaches them, then each pixel's winding or crossing count over the
// first and its smallest distance over the second. Samples in image order.
std::vector<float> perPixelRule(const PathOutlines& outlines, MaskFillRule rule, float feather, bool invert,
                                const core::ImageBuffer& input) {
  // The edges, and further down the coverage curve, come from the same functions the nodes use.
  // This reference therefore checks the choice of edges, the counting and the distances, not those
  // two functions.
  const std::vector<OutlineEdge> edges = outlineEdges(outlines);
  const int width = input.desc.width;
  const int height = input.desc.height;
  const int channels = input.desc.channels;
  std::vector<float> out(static_cast<std::size_t>(width) * height * channels);
  // Written as a comparison so that a NaN or negative feather counts as 0 and leaves a reach of 1.
  // A feather of 2 gives 3.
  const float reach = (feather > 0.0f ? feather : 0.0f) + 1.0f;
  for (int y0 = 0; y0 < height; y0 += core::kTileSize) {
    for (int x0 = 0; x0 < width; x0 += core::kTileSize) {
      const int x1 = std::min(width, x0 + core::kTileSize);
      const int y1 = std::min(height, y0 + core::kTileSize);
      // The tile is bounded by the centres of its first and last rows and columns, not by its
      // outer border, because only centres are ever tested.
      const float top = static_cast<float>(y0) + 0.5f;
      const float bottom = static_cast<float>(y1 - 1) + 0.5f;
      const float left = static_cast<float>(x0) + 0.5f;
      const float right = static_cast<float>(x1 - 1) + 0.5f;
      std::vector<OutlineEdge> inside;
      std::vector<OutlineEdge> near;
      for (const OutlineEdge& e : edges) {
        // With a NaN end std::min and std::max return their first argument, so the order of the
        // arguments decides whether such an edge is kept. It must not be swapped here.
        const float minY = std::min(e.ay, e.by);
        const float maxY = std::max(e.ay, e.by);
        // Half open like the crossing tests below: an edge whose lower end lies exactly on the
        // first row of centres crosses no row of this tile, while one that starts exactly on the
        // last row may.
        if (minY <= bottom && maxY > top) inside.push_back(e);
        const float minX = std::min(e.ax, e.bx);
        const float maxX = std::max(e.ax, e.bx);
        // Keeps an edge when its grown box touches the rectangle of centres. This is a test per
        // tile, so a kept edge can still be far from a single pixel.
        if (minX - reach <= right && maxX + reach >= left && minY - reach <= bottom && maxY + reach >= top) {
          near.push_back(e);
        }
      }
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          const float px = static_cast<float>(x) + 0.5f;
          const float py = static_cast<float>(y) + 0.5f;
          // Stays as it is without outlines: 0, or 1 when inverted. With outlines the value is
          // worked out below and then turned over.
          float v = invert ? 1.0f : 0.0f;
          if (!outlines.empty()) {
            int count = 0;
            for (const OutlineEdge& e : inside) {
              if (rule == MaskFillRule::EvenOdd) {
                // One end counts and the other does not, so a corner shared by two edges that run
                // on downwards is counted once. It also rules out e.ay == e.by, which the next
                // line divides by.
                if ((e.ay <= py && py < e.by) || (e.by <= py && py < e.ay)) {
                  // Counts the edge if it crosses this row to the right of the centre. For an edge
                  // from (10, 0) to (20, 10) and py = 5 the crossing is 20 + (-5) * (-10) / (-10)
                  // = 15, so centres with px < 15 count it.
                  count += px < e.bx + (py - e.by) * (e.ax - e.bx) / (e.ay - e.by) ? 1 : 0;
                }
              } else {
                // The sign tells on which side of the edge the centre lies. For an edge from (0,
                // 0) down to (0, 10), k is -10 * px, positive to the left of it.
                const float k = (e.bx - e.ax) * (py - e.ay) - (px - e.ax) * (e.by - e.ay);
                if (e.ay <= py) {
                  // An edge that runs down the image and lies to the right of the centre adds 1;
                  // the branch below takes 1 away for one that runs up. Horizontal edges fail both
                  // tests and count nothing.
                  count += e.by > py && k > 0.0f ? 1 : 0;
                } else {
                  count -= e.by <= py && k < 0.0f ? 1 : 0;
                }
              }
            }
            // Two nested outlines of the same direction give a count of 2: inside for NonZero,
            // outside for EvenOdd.
            const bool in = rule == MaskFillRule::EvenOdd ? (count & 1) != 0 : count != 0;
            // Remains the largest float when no edge is near, so the pixel counts as far inside or
            // far outside by its sign alone.
            float d = std::numeric_limits<float>::max();
            for (const OutlineEdge& e : near) {
              // The nearest point of the segment, by its share along it
              // (the start for a segment shorter than 1e-6 or a NaN share).
              const float ex = e.bx - e.ax, ey = e.by - e.ay, length = ex * ex + ey * ey;
              const float share = length <= 1e-12f ? 0.0f : ((px - e.ax) * ex + (py - e.ay) * ey) / length;
              const float t = share > 0.0f ? (share < 1.0f ? share : 1.0f) : 0.0f;
              const float dx = px - (e.ax + t * ex), dy = py - (e.ay + t * ey);
              // The order of the arguments matters: a NaN distance compares false and leaves d as
              // it was, where the swapped call would take the NaN over.
              d = std::min(d, std::sqrt(dx * dx + dy * dy));
            }
            // Coverage takes a signed distance, negative inside the shape.
            v = outlineCoverage(in ? -d : d, feather);
            if (invert) v = 1.0f - v;
          }
          float* o = out.data() + (static_cast<std::size_t>(y) * width + x) * channels;
          // With one to three channels each gets the mask value. Only a fourth channel is alpha
          // and comes from the input unchanged, even when the mask is inverted.
          for (int c = 0; c < std::min(channels, 3); ++c) o[c] = v;
          if (channels == 4) o[3] = input.pixel(x, y, 3);
        }
      }
    }
  }
  return out;
}

// Walks rows, columns and channels in the order perPixelRule writes them, so equal indices mean
// the same sample.
std::vector<float> samples(const core::ImageBuffer& image) {
  std::vector<float> out;
  for (int y = 0; y < image.desc.height; ++y) {
    for (int x = 0; x < image.desc.width; ++x) {
      for (int c = 0; c < image.desc.channels; ++c) out.push_back(image.pixel(x, y, c));
    }
  }
  return out;
}

// Alpha samples that must pass through untouched.
float oddAlpha(int x, int y) {
  // Clamping, arithmetic or flushing small numbers to zero would change one or another of these:
  // -0, NaN, the subnormal 1e-40, infinity and -2.5 survive only a plain copy.
  const float values[] = {0.75f,  0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                          1e-40f, 1.0f, std::numeric_limits<float>::infinity(), -2.5f};
  // Each step in x moves the index by 3, which has no factor in common with 8, so eight neighbours
  // in a row meet all eight values. Pixel (1, 0) gets index 3, the NaN.
  return values[static_cast<unsigned>(x * 3 + y * 5) % 8u];
}

// The count covers tips and notches together, since even k take the outer radius and odd k the
// inner one. With an odd count such as 13 the last point and the first are both tips.
Outline star(float cx, float cy, float outer, float inner, int points) {
  Outline list;
  for (int k = 0; k < points; ++k) {
    const double a = 6.283185307179586 * k / points;
    const double r = k % 2 == 0 ? outer : inner;
    list.push_back({static_cast<float>(cx + r * std::cos(a)), static_cast<float>(cy + r * std::sin(a))});
  }
  return list;
}

TEST_F(ShapeMasks, HardAndSoftEdgesOfASquare) {
  // A pixel is judged at its centre: 10.5 and 19.5 lie between 10 and 20, while 9.5 and 20.5 do
  // not. Feather 0 leaves no values in between.
  const core::ImageBuffer hard = raster({square(10, 10, 20, 20)}, MaskFillRule::NonZero, 0.0f);
  EXPECT_EQ(hard.pixel(10, 10, 0), 1.0f);
  EXPECT_EQ(hard.pixel(9, 15, 0), 0.0f);
  EXPECT_EQ(hard.pixel(19, 19, 0), 1.0f);
  EXPECT_EQ(hard.pixel(20, 15, 0), 0.0f);

  // Moving the square by half a pixel puts its edges on pixel centres, so the distances are whole
  // numbers: the centre of column 21 is 1 outside, that of column 22 is 2, where the feather ends.
  // Columns 10 and 20 lie on the edge itself and are not checked.
  const core::ImageBuffer soft = raster({square(10.5f, 10.5f, 20.5f, 20.5f)}, MaskFillRule::EvenOdd, 2.0f);
  EXPECT_FLOAT_EQ(soft.pixel(21, 15, 0), 0.5f);  // centre 1 pixel outside
  EXPECT_EQ(soft.pixel(22, 15, 0), 0.0f);
  EXPECT_EQ(soft.pixel(15, 8, 0), 0.0f);
  for (int x = 11; x <= 19; ++x) EXPECT_EQ(soft.pixel(x, 15, 0), 1.0f) << x;
}

// In the centre of squares with the same direction the winding is 2, and with opposite directions
// it is 1 - 1 = 0. The bow-tie's lines cross at (22, 20), so both probes lie in its left lobe;
// three edges are to their right, with a winding of 1 - 1 + 1 = 1, and both rules fill it.
TEST_F(ShapeMasks, FillRulesOnNestedSquaresAndABowTie) {
  struct Case {
    std::string name;
    PathOutlines outlines;
    MaskFillRule rule;
    float centre;  // value at (20, 20)
    float ring;    // value at (8, 20), between the squares or in a lobe
  };
  const Outline outer = square(5, 5, 35, 35);
  const std::vector<Case> cases = {
      {"same direction, nonzero", {outer, square(15, 15, 25, 25)}, MaskFillRule::NonZero, 1.0f, 1.0f},
      {"same direction, even-odd", {outer, square(15, 15, 25, 25)}, MaskFillRule::EvenOdd, 0.0f, 1.0f},
      {"opposite, nonzero", {outer, square(15, 15, 25, 25, false)}, MaskFillRule::NonZero, 0.0f, 1.0f},
      {"opposite, even-odd", {outer, square(15, 15, 25, 25, false)}, MaskFillRule::EvenOdd, 0.0f, 1.0f},
      {"bow-tie, nonzero", {{{7, 5}, {37, 35}, {37, 5}, {7, 35}}}, MaskFillRule::NonZero, 1.0f, 1.0f},
      {"bow-tie, even-odd", {{{7, 5}, {37, 35}, {37, 5}, {7, 35}}}, MaskFillRule::EvenOdd, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::ImageBuffer out = raster(c.outlines, c.rule, 0.0f);
    EXPECT_EQ(out.pixel(20, 20, 0), c.centre);
    EXPECT_EQ(out.pixel(8, 20, 0), c.ring);
    // Row 2 lies above all the shapes, which begin at y = 5.
    EXPECT_EQ(out.pixel(20, 2, 0), 0.0f);
  }
}

TEST_F(ShapeMasks, EmptyOutlinesAndChannelLayouts) {
  for (const bool invert : {false, true}) {
    const core::ImageBuffer none = raster({}, MaskFillRule::NonZero, 2.0f, invert, 4);
    // Outlines of one point have no extent and must leave the mask empty, although the centre of
    // pixel (20, 20) is only 0.7 pixels from the second point and the feather is 2.
    const core::ImageBuffer dots = raster({{{5, 5}}, {{20, 20}}}, MaskFillRule::NonZero, 2.0f, invert, 3);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(none.pixel(20, 20, c), invert ? 1.0f : 0.0f);
      EXPECT_EQ(dots.pixel(20, 20, c), invert ? 1.0f : 0.0f);
    }
    // Checked for both values of invert: turning the mask over must not touch the alpha.
    EXPECT_EQ(none.pixel(20, 20, 3), 0.75f);  // the input's alpha
  }
  const core::ImageBuffer grey = raster({square(5, 5, 35, 35)}, MaskFillRule::NonZero, 2.0f, false, 1, 300);
  EXPECT_EQ(grey.desc.channels, 1);
  EXPECT_EQ(grey.pixel(20, 20, 0), 1.0f);
  EXPECT_EQ(grey.pixel(299, 299, 0), 0.0f);
}

TEST_F(ShapeMasks, ACancelledRunStopsInsideATileOfManyEdges) {
  // A polygon of 2^18 points round the middle of a 4 x 4 image: every edge is
  // near every pixel, so each pixel costs half a million edge visits. The
  // first question (at the tile) lets the run start; the answer after that
  // stops it long before the tile is full.
  constexpr int kPoints = 1 << 18;
  Outline ring(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    const double a = 6.283185307179586 * i / kPoints;
    ring[static_cast<std::size_t>(i)] = {static_cast<float>(2.0 + 1.5 * std::cos(a)),
                                         static_cast<float>(2.0 + 1.5 * std::sin(a))};
  }
  const core::ImageBuffer input = image(4, 4, 1, 0.75f);
  // Filled with -1, which no coverage can be, so a pixel that was never written can be recognised.
  core::ImageBuffer output = image(4, 4, 1, -1.0f);
  testing::CancelAfter ctx(1);
  rasterizeMaskOutlines(ctx, {ring}, MaskFillRule::NonZero, 1.0f, false, input, output);
  EXPECT_EQ(output.pixel(3, 3, 0), -1.0f);  // never reached
}

// Compares the rasteriser with perPixelRule bit for bit. The cases aim at ties, special values and
// size limits, where a shortcut could decide differently from the plain rule.
TEST_F(ShapeMasks, RowRunsAndBlockCandidatesGiveThePerPixelValues) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    PathOutlines outlines;
    int width;
    int height;
  };
  const std::vector<Case> cases = {
      {"spline star across tiles", {closedCatmullRom(star(135, 130, 125, 70, 13))}, 270, 260},
      {"polygon star of many edges", {star(131, 130, 128, 30, 160)}, 262, 259},
      // Edges through pixel centres, both directions, nested and crossing.
      {"squares on centres", {square(3.5f, 3.5f, 36.5f, 30.5f), square(10.5f, 8.5f, 20.5f, 20.5f, false),
                              square(15.5f, 2.5f, 33.5f, 25.5f)}, 41, 33},
      {"bow-tie and slivers", {{{7, 5}, {37, 35}, {37, 5}, {7, 35}}, {{31.4f, 0}, {31.6f, 40}, {31.5f, 40}},
                               {{34.4f, 2}, {34.6f, 2}, {34.6f, 38}, {34.5f, 38}}, {{-5, 16.5f}, {45, 16.5f}}}, 40, 40},
      // Infinities and NaN: a zero times an infinity at the column whose
      // centre is the edge's end, overflowing differences, NaN ends.
      {"infinite and NaN ends", {{{5.5f, 3}, {20, inf}}, {{5.5f, -inf}, {9, 10}}, {{1e38f, -3e38f}, {-2e38f, 3e38f}},
                                 {{inf, 4}, {-inf, 12}}, {{nan, 2}, {30, 20}}, {{3, nan}, {30, 20}},
                                 {{-inf, -inf}, {inf, inf}, {10.5f, 30}}}, 37, 34},
      // Beyond the block bound: huge, subnormal and -0 ends, a point and an
      // edge shorter than 1e-6.
      {"huge and tiny ends", {{{70000, 5}, {-70000, 25}, {9, -90000}}, {{1e-40f, -0.0f}, {20, 1e-40f}, {-0.0f, 30}},
                              {{12.5f, 12.5f}, {12.5f, 12.5f}}, {{12.5f, 20.5f}, {12.5000005f, 20.5f}},
                              {{1e30f, 1e30f}, {2e30f, 1e30f}}}, 33, 31},
      // From 1e9 the step to x = 90 rounds to a multiple of 64: the nearest
      // point found lies at x = 64, 26 pixels short of the edge's end.
      {"an end far beyond the bound", {{{1e9f, 16.5f}, {90, 16.5f}}}, 100, 40},
      {"no outline", {}, 21, 9},
      {"one pixel", {square(0.25f, 0.25f, 0.75f, 0.6f)}, 1, 1},
  };
  // From hard edges to a fall-off far wider than the images. The NaN and the -3 have to act as a
  // feather without width.
  const std::vector<float> feathers = {0.0f, 0.75f, 2.0f, 40.0f, 1e6f, inf, nan, -3.0f};
  int round = 0;
  for (const Case& c : cases) {
    for (const float feather : feathers) {
      for (const MaskFillRule rule : {MaskFillRule::NonZero, MaskFillRule::EvenOdd}) {
        // Every third round inverts and the channel count runs 1, 2, 3, 4, so any twelve rounds in
        // a row meet each pair of the two. The sixteen rounds of one case are enough for that.
        const bool invert = round % 3 == 1;
        const int channels = 1 + round % 4;
        ++round;
        SCOPED_TRACE(c.name + ", feather " + std::to_string(feather) +
                     (rule == MaskFillRule::EvenOdd ? ", even-odd" : ", nonzero") + (invert ? ", inverted" : "") +
                     ", channels " + std::to_string(channels));
        const core::ImageBuffer input =
            testing::makeImage(env.pool, c.width, c.height, channels,
                               [](int x, int y, int channel) { return channel == 3 ? oddAlpha(x, y) : 0.5f; });
        core::ImageBuffer output(input.desc, env.pool);
        testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
        rasterizeMaskOutlines(ctx, c.outlines, rule, feather, invert, input, output);
        const std::vector<float> expected = perPixelRule(c.outlines, rule, feather, invert, input);
        const std::vector<float> got = samples(output);
        // Yields the number of samples when no sample differs, which is what the assertion
        // expects.
        const std::size_t at = testing::firstDifferentSample(got, expected);
        // The streamed part is evaluated only on a failure, so got[at] is never read past the end.
        // Sample 500 with 4 channels and width 41 is pixel 125, at column 2 of row 3.
        ASSERT_EQ(at, expected.size()) << "pixel " << at / channels % c.width << "," << at / channels / c.width
                                       << ": " << got[at] << " instead of " << expected[at];
      }
    }
  }
}

TEST_F(ShapeMasks, ScatteredOutlinesGiveThePerPixelValues) {
  // Many small random outlines of ends from well inside the image to far
  // beyond the block bound, on an image wider than the bound so that tiles
  // past it are met, and at every feather scale.
  std::uint32_t state = 12345u;
  // The state starts at a fixed value and wraps as an unsigned number, so each run draws the same
  // outlines. The shift leaves 24 bits, which a float holds exactly, and dividing by 2^24 gives
  // values from 0 up to but not including 1.
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  const float scales[] = {3.0f, 40.0f, 300.0f, 1e5f};
  for (int round = 0; round < 48; ++round) {
    // Rounds 7, 15, 23 and so on use an image 65800 pixels wide and only 2 high, which reaches far
    // to the right at little cost. Their outlines are centred near its right end, at x = 65535.
    const bool wide = round % 8 == 7;
    const int width = wide ? 65800 : 70;
    const int height = wide ? 2 : 45;
    const float originX = wide ? 65500.0f : 0.0f;
    const float spread = scales[round % 4];
    PathOutlines outlines;
    for (int list = 0; list < 1 + round % 3; ++list) {
      Outline points;
      // Gives 2 to 31 points, since next() stays below 1.
      const int count = 2 + static_cast<int>(next() * 30.0f);
      for (int k = 0; k < count; ++k) {
        // Braces evaluate from left to right, so x is drawn before y. In a function call the order
        // would be open and the outlines could differ between compilers.
        points.push_back({originX + 35.0f + (next() - 0.5f) * spread, 22.0f + (next() - 0.5f) * spread});
      }
      outlines.push_back(points);
    }
    // The spread changes with each round and the feather scale with every fourth, so sixteen
    // rounds pair each spread with each scale. Round 6 has spread 300 and a feather below 4. Each
    // fifth round has hard edges instead and draws no number here.
    const float feather = round % 5 == 0 ? 0.0f : next() * scales[(round / 4) % 4] * 0.1f;
    const MaskFillRule rule = round % 2 == 0 ? MaskFillRule::NonZero : MaskFillRule::EvenOdd;
    SCOPED_TRACE("round " + std::to_string(round));
    const core::ImageBuffer input = image(width, height, 1, 0.5f);
    core::ImageBuffer output(input.desc, env.pool);
    testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
    rasterizeMaskOutlines(ctx, outlines, rule, feather, false, input, output);
    const std::vector<float> expected = perPixelRule(outlines, rule, feather, false, input);
    const std::vector<float> got = samples(output);
    const std::size_t at = testing::firstDifferentSample(got, expected);
    ASSERT_EQ(at, expected.size()) << "pixel " << at % width << "," << at / width << ": " << got[at]
                                   << " instead of " << expected[at];
  }
}

TEST_F(ShapeMasks, TransformsTurnAboutTheMeanOfThePoints) {
  // Rotation 90 on a 200 x 100 image about (0.5, 0.5): (0.75, 0.5) lands on
  // pixel position (100, 75).
  const PathPoint turned = ShapeTurn::of(0.5f, 0.5f, 1.0f, 90.0f).apply({0.75f, 0.5f});
  // The turn happens in normalised coordinates, before the image's shape comes in: 0.25 to the
  // right becomes 0.25 down, so 50 pixels across turn into 25 pixels down. A turn in pixels would
  // give y = 100.
  EXPECT_NEAR(turned.x * 200.0f, 100.0f, 1e-4f);
  EXPECT_NEAR(turned.y * 100.0f, 75.0f, 1e-4f);

  // Scale 0 collapses the list onto its mean (0.5, 0.4); only pixels within
  // the feather width of it get a value.
  const testing::NodeRun r = run("velto.gen.polygonmask", image(100, 100, 1),
                                 {{"points", std::string("0,0; 1,0; 1,1; 0,1; 0.5,0")}, {"scale", 0.0}});
  const core::ImageBuffer* out = r.image();
  ASSERT_NE(out, nullptr);
  // The fifth point pulls the mean of y to (0 + 0 + 1 + 1 + 0) / 5 = 0.4, while the middle of the
  // bounding box stays at 0.5. These two pixels touch the point (50, 40), and (50, 50) below would
  // be set if the box were used.
  EXPECT_GT(out->pixel(50, 40, 0), 0.0f);
  EXPECT_GT(out->pixel(49, 39, 0), 0.0f);
  EXPECT_EQ(out->pixel(50, 50, 0), 0.0f);
  EXPECT_EQ(out->pixel(50, 43, 0), 0.0f);
  // The list has five points, so its collapse at scale 0 does not count as too few.
  EXPECT_TRUE(r.ctx->warnings.empty());

  const std::vector<PathPoint> spline = closedCatmullRom({{0, 0}, {1, 0}, {0, 1}});
  // Three points with 16 steps each. The curve passes exactly through the given points, which
  // stand at the multiples of 16.
  ASSERT_EQ(spline.size(), 48u);
  EXPECT_EQ(spline[16], (PathPoint{1, 0}));
  EXPECT_EQ(spline[32], (PathPoint{0, 1}));
}

TEST_F(ShapeMasks, DefaultTriangle) {
  // No parameters are given, so the defaults apply: the triangle (50, 15), (85, 85), (15, 85) in
  // pixels and a feather of 2.
  const testing::NodeRun r = run("velto.gen.polygonmask", image(100, 100, 4), {});
  const core::ImageBuffer* out = r.image();
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->desc.channels, 4);
  EXPECT_EQ(out->pixel(50, 50, 0), 1.0f);
  EXPECT_EQ(out->pixel(50, 50, 3), 0.25f);  // the input's alpha
  EXPECT_EQ(out->pixel(50, 84, 1), 1.0f);   // centre 84.5, inside the base at 85
  EXPECT_GT(out->pixel(50, 86, 0), 0.0f);   // 1.5 pixels outside, within the fall-off
  EXPECT_EQ(out->pixel(50, 87, 0), 0.0f);   // 2.5 pixels outside
  EXPECT_EQ(out->pixel(5, 5, 2), 0.0f);
  // In spline mode the curve swells beyond the triangle's edges.
  const testing::NodeRun spline = run("velto.gen.polygonmask", image(100, 100, 1), {{"mode", 1LL}});
  // The centre at 88.5 is 3.5 pixels below the base at 85 and beyond the feather of 2, so a full
  // value here can come only from the curve.
  EXPECT_EQ(spline.image()->pixel(50, 88, 0), 1.0f);
}

TEST_F(ShapeMasks, WarningsGiveTheEmptyMask) {
  struct Case {
    std::string type;
    std::string key;
    std::string text;
    std::string german;
    std::string english;
  };
  // Points that begin with M are read as an SVG path and get that message. Empty points are a
  // valid list of no points and end at the test for three, whereas an empty path already fails to
  // parse.
  const std::vector<Case> cases = {
      {"velto.gen.polygonmask", "points", "M 0 0 A 1 1 0 0 1 2 2",
       "Polygon-Maske: SVG-Pfad konnte nicht gelesen werden -- leere Maske ausgegeben.",
       "Polygon Mask: the SVG path could not be parsed -- empty mask output."},
      {"velto.gen.polygonmask", "points", ",0.5",
       "Polygon-Maske: Punktliste konnte nicht gelesen werden (erwartet \"x,y; x,y; ...\") -- leere Maske "
       "ausgegeben.",
       "Polygon Mask: the point list could not be parsed (expected \"x,y; x,y; ...\") -- empty mask output."},
      {"velto.gen.polygonmask", "points", "0.1,0.1; 0.9,0.9",
       "Polygon-Maske: weniger als 3 gültige Punkte -- leere Maske ausgegeben.",
       "Polygon Mask: fewer than 3 valid points -- empty mask output."},
      {"velto.gen.polygonmask", "points", "", "Polygon-Maske: weniger als 3 gültige Punkte -- leere Maske ausgegeben.",
       "Polygon Mask: fewer than 3 valid points -- empty mask output."},
      {"velto.gen.pathmask", "path", "",
       "Pfadmaske: Pfaddaten konnten nicht gelesen werden (erwartet ein SVG-Pfad-d-Attribut, beginnend mit M/m) -- "
       "leere Maske ausgegeben.",
       "Path Mask: the path data could not be parsed (expected an SVG path d attribute starting with M/m) -- empty "
       "mask output."},
      {"velto.gen.pathmask", "path", "M 0 0 L nan 1",
       "Pfadmaske: Pfaddaten konnten nicht gelesen werden (erwartet ein SVG-Pfad-d-Attribut, beginnend mit M/m) -- "
       "leere Maske ausgegeben.",
       "Path Mask: the path data could not be parsed (expected an SVG path d attribute starting with M/m) -- empty "
       "mask output."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.text);
    for (const bool invert : {false, true}) {
      for (const auto locale : {core::MessageLocale::German, core::MessageLocale::English}) {
        // Lives for one turn of the loop, so the language is set before the node runs and words
        // its warning.
        testing::MessageLocaleGuard guard(locale);
        const testing::NodeRun r = run(c.type, image(30, 20, 4), {{c.key, c.text}, {"invert", invert}});
        // Has to hold before warnings[0] is read.
        ASSERT_EQ(r.ctx->warnings.size(), 1u);
        EXPECT_EQ(r.ctx->warnings[0], locale == core::MessageLocale::German ? c.german : c.english);
        const core::ImageBuffer* out = r.image();
        ASSERT_NE(out, nullptr);
        // The empty mask is still inverted, so a text that cannot be read then gives a full mask.
        EXPECT_EQ(out->pixel(15, 10, 0), invert ? 1.0f : 0.0f);
        EXPECT_EQ(out->pixel(15, 10, 3), 0.25f);
      }
    }
  }
}

TEST_F(ShapeMasks, PathInPixelsAtHalfScale) {
  const Params params{{"path", std::string("M 10 10 H 110 V 110 H 10 Z")}, {"coordinateMode", 1LL}};
  const testing::NodeRun full = run("velto.gen.pathmask", image(130, 130, 1), params);
  // Path coordinates in pixels refer to full size, so at scale 0.5 the square from 10 to 110 has
  // to land on 5 to 55, and the default feather of 2 shrinks to 1.
  const testing::NodeRun half = run("velto.gen.pathmask", image(65, 65, 1), params, 0.5f);
  for (int x = 0; x < 130; ++x) {
    const float v = full.image()->pixel(x, 60, 0);
    if (x >= 10 && x <= 109) {
      EXPECT_EQ(v, 1.0f) << x;
    }
  }
  // A smooth step: the share 0.5 / 2 = 0.25 gives 0.25^2 * (3 - 2 * 0.25) = 0.0625 * 2.5, and the
  // mask is 1 minus that.
  EXPECT_FLOAT_EQ(full.image()->pixel(9, 60, 0), 1.0f - 0.0625f * 2.5f);  // 0.5 outside, feather 2
  // The centre at 7.5 is 2.5 pixels outside, beyond the feather.
  EXPECT_EQ(full.image()->pixel(7, 60, 0), 0.0f);
  for (int x = 0; x < 65; ++x) {
    const float v = half.image()->pixel(x, 30, 0);
    if (x >= 5 && x <= 54) {
      EXPECT_EQ(v, 1.0f) << x;
    } else if (x == 4 || x == 55) {
      // Centres 4.5 and 55.5 are half a pixel outside, the middle of the fall-off; one column
      // further the distance is 1.5 and the mask is 0.
      EXPECT_FLOAT_EQ(v, 0.5f) << x;  // feather 1 at half scale
    } else {
      EXPECT_EQ(v, 0.0f) << x;
    }
  }
}

TEST_F(ShapeMasks, PathFillRulesAndOffset) {
  // Both squares run in the same direction, so the winding in the inner one is 2: filled under the
  // default rule and a hole under even-odd.
  const std::string holed = "M 0.1 0.1 H 0.9 V 0.9 H 0.1 Z M 0.3 0.3 H 0.7 V 0.7 H 0.3 Z";
  const testing::NodeRun nonzero = run("velto.gen.pathmask", image(100, 100, 1), {{"path", holed}});
  const testing::NodeRun evenodd = run("velto.gen.pathmask", image(100, 100, 1), {{"path", holed}, {"fillRule", 1LL}});
  EXPECT_EQ(nonzero.image()->pixel(50, 50, 0), 1.0f);
  EXPECT_EQ(evenodd.image()->pixel(50, 50, 0), 0.0f);
  EXPECT_EQ(evenodd.image()->pixel(20, 50, 0), 1.0f);
  // offsetX 0.1 moves the shape by 0.1 W in both modes.
  for (const long long mode : {0LL, 1LL}) {
    // The same square from 10 to 50 on the 100-pixel image, once normalised and once in pixels.
    // The offset moves it to 20 to 60, so columns 20 and 59 are the first and last inside, and
    // centre 17.5 lies 2.5 pixels outside, past the feather of 2.
    const std::string path = mode == 0 ? "M 0.1 0.1 H 0.5 V 0.5 H 0.1 Z" : "M 10 10 H 50 V 50 H 10 Z";
    const testing::NodeRun moved =
        run("velto.gen.pathmask", image(100, 100, 1), {{"path", path}, {"coordinateMode", mode}, {"offsetX", 0.1}});
    EXPECT_EQ(moved.image()->pixel(20, 30, 0), 1.0f);
    EXPECT_EQ(moved.image()->pixel(59, 30, 0), 1.0f);
    EXPECT_EQ(moved.image()->pixel(17, 30, 0), 0.0f);
  }
}

}  // namespace
}  // namespace velto::nodes::detail
