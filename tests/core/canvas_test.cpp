#include "core/canvas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer_pool.h"
#include "tests/support/stroke_reference.h"

using namespace velto::nodes::detail;

namespace {

RgbaColor const kWhite{1.0f, 1.0f, 1.0f, 1.0f};

float alphaAt(RgbaCanvas const& c, int x, int y) { return canvasPixel(c, x, y)[3]; }

TEST(BlendOver, StraightAlphaOver) {
  struct Case {
    RgbaColor top, bottom, expected;
  };
  Case const cases[] = {
      {{1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},              // nothing over nothing
      {{1, 0, 0, 0}, {0.2f, 0.4f, 0.6f, 1}, {0.2f, 0.4f, 0.6f, 1}},  // transparent over opaque
      {{1, 0, 0, 1}, {0, 1, 0, 1}, {1, 0, 0, 1}},              // opaque covers
      {{1, 0, 0, 0.5f}, {0, 1, 0, 1}, {0.5f, 0.5f, 0, 1}},
      {{1, 1, 1, 0.5f}, {0, 0, 0, 0.5f}, {2.0f / 3.0f, 2.0f / 3.0f, 2.0f / 3.0f, 0.75f}},
  };
  for (Case const& c : cases) {
    RgbaColor const out = blendOver(c.top, c.bottom);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-6f) << i;
  }
}

TEST(CanvasPixel, OutsideIsTransparentBlack) {
  RgbaCanvas c(3, 2);
  fillRect(c, kWhite, 0, 0, 3, 2);
  EXPECT_EQ(canvasPixel(c, 2, 1), kWhite);
  RgbaColor const none{0, 0, 0, 0};
  EXPECT_EQ(canvasPixel(c, -1, 0), none);
  EXPECT_EQ(canvasPixel(c, 3, 0), none);
  EXPECT_EQ(canvasPixel(c, 0, 2), none);
}

TEST(FillRect, ExactAreaCoverage) {
  RgbaCanvas c(2, 1);
  fillRect(c, kWhite, 0.25, 0.0, 1.5, 1.0);
  EXPECT_FLOAT_EQ(alphaAt(c, 0, 0), 0.75f);
  EXPECT_FLOAT_EQ(alphaAt(c, 1, 0), 0.75f);

  RgbaCanvas whole(6, 6);
  fillRect(whole, RgbaColor{0.5f, 0.25f, 1.0f, 1.0f}, 1, 2, 3, 2);
  EXPECT_EQ(canvasPixel(whole, 1, 2), (RgbaColor{0.5f, 0.25f, 1.0f, 1.0f}));
  EXPECT_EQ(canvasPixel(whole, 3, 3)[3], 1.0f);
  EXPECT_EQ(alphaAt(whole, 4, 3), 0.0f);
  EXPECT_EQ(alphaAt(whole, 1, 4), 0.0f);

  // A quarter-pixel corner: coverage is the product of both overlaps.
  RgbaCanvas corner(2, 2);
  fillRect(corner, kWhite, 0.5, 0.5, 1.0, 1.0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) EXPECT_FLOAT_EQ(alphaAt(corner, x, y), 0.25f);
}

TEST(Primitives, DegenerateShapesChangeNothing) {
  double const nan = std::numeric_limits<double>::quiet_NaN();
  std::function<void(RgbaCanvas&)> const draws[] = {
      [](RgbaCanvas& c) { fillRect(c, kWhite, 1, 1, 0, 3); },
      [](RgbaCanvas& c) { fillRect(c, kWhite, 1, 1, 3, -1); },
      [](RgbaCanvas& c) { strokeRect(c, kWhite, 1, 1, 0, 3, 1, 0, 0); },
      [](RgbaCanvas& c) { strokeRect(c, kWhite, 1, 1, 3, 3, 0, 0, 0); },
      [](RgbaCanvas& c) { strokeLine(c, kWhite, 0, 0, 5, 5, 0, 0, 0); },
      [](RgbaCanvas& c) { fillCircle(c, kWhite, 4, 4, 0); },
      [](RgbaCanvas& c) { strokeCircle(c, kWhite, 4, 4, 0, 2); },
      [](RgbaCanvas& c) { strokeCircle(c, kWhite, 4, 4, 3, 0); },
      [](RgbaCanvas& c) { drawCrosshair(c, kWhite, 4, 4, 0, 1); },
      [](RgbaCanvas& c) { drawCrosshair(c, kWhite, 4, 4, 4, -1); },
      // Wholly outside, or at positions that are not numbers.
      [](RgbaCanvas& c) { fillRect(c, kWhite, 8, 0, 4, 4); },
      [](RgbaCanvas& c) { fillCircle(c, kWhite, -10, -10, 3); },
      [=](RgbaCanvas& c) { fillRect(c, kWhite, nan, 0, 4, 4); },
      [=](RgbaCanvas& c) { strokeLine(c, kWhite, nan, 0, 4, 4, 2, 0, 0); },
      [=](RgbaCanvas& c) { fillCircle(c, kWhite, 4, 4, nan); },
  };
  for (std::size_t i = 0; i < std::size(draws); ++i) {
    RgbaCanvas c(8, 8);
    draws[i](c);
    for (float v : c.pixels) ASSERT_EQ(v, 0.0f) << "case " << i;
  }
}

TEST(Primitives, HugeShapesClipToCanvas) {
  double const inf = std::numeric_limits<double>::infinity();
  RgbaCanvas c(5, 4);
  fillRect(c, kWhite, -1e300, -1e300, inf, inf);
  EXPECT_EQ(c.pixels.size(), 5u * 4u * 4u);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(alphaAt(c, x, y), 1.0f);
  RgbaCanvas d(5, 4);
  strokeLine(d, kWhite, -100, 2, 100, 2, 2, 0, 0);
  EXPECT_EQ(alphaAt(d, 0, 1), 1.0f);
  EXPECT_EQ(alphaAt(d, 4, 2), 1.0f);
  EXPECT_EQ(alphaAt(d, 2, 0), 0.0f);
}

TEST(StrokeLine, CoverageAcrossTheStroke) {
  RgbaCanvas c(12, 10);
  strokeLine(c, kWhite, 2, 5, 9, 5, 2, 0, 0);  // rows 4 and 5 fully inside
  EXPECT_EQ(alphaAt(c, 5, 4), 1.0f);
  EXPECT_EQ(alphaAt(c, 5, 5), 1.0f);
  EXPECT_EQ(alphaAt(c, 5, 3), 0.0f);
  EXPECT_EQ(alphaAt(c, 5, 6), 0.0f);
  // Round caps reach one pixel past the ends, but not their corners fully.
  float const cap = alphaAt(c, 1, 4);
  EXPECT_GT(cap, 0.0f);
  EXPECT_LT(cap, 1.0f);
  EXPECT_EQ(alphaAt(c, 0, 4), 0.0f);

  // Half width 0.5 centred on a pixel boundary: each side row gets the 2 of
  // 4 probe rows within 0.5, a boundary probe counting as inside.
  RgbaCanvas half(6, 4);
  strokeLine(half, kWhite, -1, 2, 7, 2, 1, 0, 0);
  EXPECT_FLOAT_EQ(alphaAt(half, 3, 1), 0.5f);
  EXPECT_FLOAT_EQ(alphaAt(half, 3, 2), 0.5f);
  RgbaCanvas edge(6, 4);
  strokeLine(edge, kWhite, -1, 1.875, 7, 1.875, 1.5, 0, 0);  // reaches y = 2.625 exactly
  EXPECT_FLOAT_EQ(alphaAt(edge, 3, 2), 0.75f);
}

TEST(StrokeLine, DashesFromTheStartPoint) {
  RgbaCanvas c(20, 4);
  strokeLine(c, kWhite, 0, 2, 20, 2, 2, 4, 4);
  for (int x = 0; x < 20; ++x) {
    float const expected = (x % 8) < 4 ? 1.0f : 0.0f;
    EXPECT_EQ(alphaAt(c, x, 1), expected) << x;
    EXPECT_EQ(alphaAt(c, x, 2), expected) << x;
  }
  // A gap of 0 or less draws solid.
  RgbaCanvas solid(20, 4);
  strokeLine(solid, kWhite, 0, 2, 20, 2, 2, 4, 0);
  for (int x = 0; x < 20; ++x) EXPECT_EQ(alphaAt(solid, x, 1), 1.0f) << x;
}

TEST(StrokeLine, ZeroLengthIsADisc) {
  for (double dash : {0.0, 3.0}) {
    RgbaCanvas line(10, 10);
    RgbaCanvas disc(10, 10);
    strokeLine(line, kWhite, 5, 5, 5, 5, 4, dash, 2);
    fillCircle(disc, kWhite, 5, 5, 2);
    EXPECT_EQ(line.pixels, disc.pixels) << dash;
    EXPECT_EQ(alphaAt(line, 4, 4), 1.0f);
  }
}

TEST(StrokeRect, OutlineCentredOnEdgesWithDashRestartAtCorners) {
  RgbaCanvas c(20, 20);
  strokeRect(c, kWhite, 4, 4, 10, 10, 2, 0, 0);
  EXPECT_EQ(alphaAt(c, 3, 8), 1.0f);   // left edge, outside half
  EXPECT_EQ(alphaAt(c, 4, 8), 1.0f);   // left edge, inside half
  EXPECT_EQ(alphaAt(c, 5, 8), 0.0f);   // interior
  EXPECT_EQ(alphaAt(c, 9, 9), 0.0f);
  EXPECT_EQ(alphaAt(c, 13, 13), 1.0f); // bottom-right corner
  EXPECT_EQ(alphaAt(c, 2, 8), 0.0f);

  // Dash 3, gap 7 on a 10-wide side: only the first 3 pixels of each side,
  // measured from its start (top: left end; right: top end; ...).
  RgbaCanvas d(20, 20);
  strokeRect(d, kWhite, 4, 4, 10, 10, 1, 3, 7);
  EXPECT_GT(alphaAt(d, 5, 3), 0.0f);    // top, 1 px from its start
  EXPECT_EQ(alphaAt(d, 9, 3), 0.0f);    // top, 5 px in: gap
  EXPECT_GT(alphaAt(d, 14, 5), 0.0f);   // right side starts at the top-right corner
  EXPECT_EQ(alphaAt(d, 14, 9), 0.0f);
  EXPECT_GT(alphaAt(d, 12, 14), 0.0f);  // bottom runs right to left
  EXPECT_EQ(alphaAt(d, 6, 14), 0.0f);
  EXPECT_GT(alphaAt(d, 3, 12), 0.0f);   // left runs bottom to top
  EXPECT_EQ(alphaAt(d, 3, 8), 0.0f);
}

// ---- Strokes against a direct reference ---------------------------------------

// A canvas with something on it already, so the compositing shows too.
RgbaCanvas patternedCanvas(int width, int height) {
  RgbaCanvas c(width, height);
  for (std::size_t i = 0; i < c.pixels.size(); ++i) c.pixels[i] = static_cast<float>((i * 37) % 17) / 16.0f;
  return c;
}

struct LineCase {
  double x1, y1, x2, y2, width, dash, gap;
};

std::vector<LineCase> lineCases() {
  std::vector<LineCase> cases = {
      {0, 0, 67, 53, 1, 0, 0},          // corner to corner
      {67, 0, 0, 53, 3.5, 0, 0},        // the other diagonal, wider
      {-20, 26.5, 90, 26.5, 1, 0, 0},   // horizontal on a pixel boundary, past both edges
      {33, -5, 33, 60, 1, 0, 0},        // vertical on a boundary
      {10.125, 3.875, 11.5, 50, 0.75, 0, 0},  // steep, probes on the stroke's edge
      {2, 40, 65, 41, 0.3, 0, 0},       // shallow and thin
      {5, 5, 60, 45, 2, 4, 3},          // dashed
      {60, 45, 5, 5, 2, 4, -1},         // a negative gap: solid
      {30, 30, 30, 30, 6, 0, 0},        // zero length: a disc
      {30, 30, 30, 30, 6, 2, 2},
      {-100, -80, 200, 170, 40, 0, 0},  // far wider than the canvas
      {-1e7, -1e7 + 3, 1e7, 1e7, 1.5, 0, 0},
      {-3e12, 20, 3e12, 21, 2, 0, 0},
      {1e15, 10, -1e15, 12, 1, 0, 0},   // rounding in the projection is large here
      {1e301, 5, -1e301, 40, 1, 0, 0},  // too large to bound: the whole box is probed
      {-std::numeric_limits<double>::infinity(), 20, 30, 20, 2, 0, 0},
      {70, 10, 90, 50, 3, 0, 0},        // wholly outside
      {0, 0, 67, 53, 1e-3, 0, 0},       // so thin that few probes land
  };
  std::uint64_t state = 12345;
  auto next = [&](double lo, double hi) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return lo + (hi - lo) * static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (int i = 0; i < 120; ++i) {
    double const dash = i % 3 == 0 ? next(0.5, 8) : 0.0;
    cases.push_back({next(-10, 77), next(-10, 63), next(-10, 77), next(-10, 63), next(0.1, 9), dash, next(-1, 6)});
  }
  return cases;
}

TEST(StrokeLine, EveryPixelAsTheDirectReferenceGives) {
  RgbaColor const color{0.9f, 0.4f, 0.1f, 0.7f};
  for (LineCase const& l : lineCases()) {
    RgbaCanvas drawn = patternedCanvas(67, 53);
    RgbaCanvas expected = drawn;
    strokeLine(drawn, color, l.x1, l.y1, l.x2, l.y2, l.width, l.dash, l.gap);
    velto::testing::referenceLine(expected, color, l.x1, l.y1, l.x2, l.y2, l.width, l.dash, l.gap);
    ASSERT_EQ(drawn.pixels, expected.pixels) << l.x1 << "," << l.y1 << " -> " << l.x2 << "," << l.y2 << " width "
                                             << l.width << " dash " << l.dash << "," << l.gap;
  }
}

TEST(StrokeRect, EveryPixelAsTheDirectReferenceGives) {
  RgbaColor const color{0.2f, 0.8f, 0.5f, 0.6f};
  for (LineCase const& l : lineCases()) {
    // The case's points as opposite corners (a zero size draws nothing).
    double const x = std::min(l.x1, l.x2);
    double const y = std::min(l.y1, l.y2);
    double const w = std::fabs(l.x2 - l.x1);
    double const h = std::fabs(l.y2 - l.y1);
    RgbaCanvas drawn = patternedCanvas(67, 53);
    RgbaCanvas expected = drawn;
    strokeRect(drawn, color, x, y, w, h, l.width, l.dash, l.gap);
    velto::testing::referenceRect(expected, color, x, y, w, h, l.width, l.dash, l.gap);
    ASSERT_EQ(drawn.pixels, expected.pixels) << x << "," << y << " size " << w << " x " << h << " width " << l.width
                                             << " dash " << l.dash << "," << l.gap;
  }
}

TEST(Crosshair, EveryPixelAsTheDirectReferenceGives) {
  RgbaColor const color{1.0f, 1.0f, 0.0f, 0.8f};
  for (LineCase const& l : lineCases()) {
    double const size = std::fabs(l.x2 - l.x1);
    RgbaCanvas drawn = patternedCanvas(67, 53);
    RgbaCanvas expected = drawn;
    drawCrosshair(drawn, color, l.x1, l.y1, size, l.width);
    velto::testing::referenceCrosshair(expected, color, l.x1, l.y1, size, l.width);
    ASSERT_EQ(drawn.pixels, expected.pixels) << l.x1 << "," << l.y1 << " size " << size << " width " << l.width;
  }
}

TEST(Circles, FillAndStrokeCoverage) {
  RgbaCanvas c(20, 20);
  fillCircle(c, kWhite, 10, 10, 5);
  EXPECT_EQ(alphaAt(c, 10, 10), 1.0f);
  EXPECT_EQ(alphaAt(c, 14, 9), 1.0f);   // x 14..15 within 5 of the centre row
  EXPECT_EQ(alphaAt(c, 15, 10), 0.0f);  // probes start at 15.125
  EXPECT_EQ(alphaAt(c, 14, 14), 0.0f);
  float const rim = alphaAt(c, 13, 13);
  EXPECT_GT(rim, 0.0f);
  EXPECT_LT(rim, 1.0f);
  EXPECT_FLOAT_EQ(alphaAt(c, 6, 6), rim);  // symmetric
  EXPECT_FLOAT_EQ(alphaAt(c, 13, 6), rim);

  RgbaCanvas ring(20, 20);
  strokeCircle(ring, kWhite, 10, 10, 6, 2);
  EXPECT_EQ(alphaAt(ring, 10, 10), 0.0f);
  EXPECT_EQ(alphaAt(ring, 15, 9), 1.0f);  // x in [15, 16]: |d - 6| <= 1
  EXPECT_EQ(alphaAt(ring, 4, 10), 1.0f);
  EXPECT_EQ(alphaAt(ring, 18, 10), 0.0f);
}

TEST(Crosshair, ArmsCountOnceWhereTheyMeet) {
  RgbaCanvas c(11, 11);
  RgbaColor const half{1, 1, 1, 0.5f};
  drawCrosshair(c, half, 5.5, 5.5, 8, 1);
  EXPECT_FLOAT_EQ(alphaAt(c, 5, 5), 0.5f);  // the centre is not drawn twice
  EXPECT_FLOAT_EQ(alphaAt(c, 2, 5), 0.5f);
  EXPECT_FLOAT_EQ(alphaAt(c, 5, 8), 0.5f);
  EXPECT_EQ(alphaAt(c, 3, 3), 0.0f);
  EXPECT_EQ(alphaAt(c, 0, 5), 0.0f);  // the arm ends at 1.5 with a cap to 1.0
}

TEST(Primitives, TransparentColourLeavesPixels) {
  RgbaCanvas c(4, 4);
  fillRect(c, RgbaColor{0.3f, 0.6f, 0.9f, 1.0f}, 0, 0, 2, 4);
  std::vector<float> const before = c.pixels;
  fillCircle(c, RgbaColor{1, 0, 0, 0}, 2, 2, 3);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(c.pixels[i], before[i], 1e-6f) << i;
}

TEST(CoverageMasks, DilateUsesADisc) {
  // One impulse in the middle of a 7 x 7 mask shows the disc's shape.
  std::vector<float> mask(49, 0.0f);
  mask[3 * 7 + 3] = 0.8f;
  auto at = [](std::vector<float> const& m, int x, int y) { return m[y * 7 + x]; };

  std::vector<float> const r15 = dilateCoverageMask(mask, 7, 7, 1.5f);
  EXPECT_EQ(at(r15, 2, 2), 0.8f);
  EXPECT_EQ(at(r15, 4, 3), 0.8f);
  EXPECT_EQ(at(r15, 5, 3), 0.0f);  // (2, 0) lies outside radius 1.5

  std::vector<float> const r2 = dilateCoverageMask(mask, 7, 7, 2.0f);
  EXPECT_EQ(at(r2, 5, 3), 0.8f);
  EXPECT_EQ(at(r2, 3, 1), 0.8f);
  EXPECT_EQ(at(r2, 5, 4), 0.0f);  // (2, 1) is outside
  EXPECT_EQ(at(r2, 4, 4), 0.8f);

  EXPECT_EQ(dilateCoverageMask(mask, 7, 7, 0.0f), mask);
  // A radius far past the mask covers it all.
  std::vector<float> const big = dilateCoverageMask(mask, 7, 7, 1e30f);
  for (float v : big) EXPECT_EQ(v, 0.8f);
  EXPECT_EQ(dilateCoverageMask(mask, 0, 7, 2.0f), std::vector<float>(49, 0.0f));
}

TEST(CoverageMasks, DilateMatchesADirectDiscMaximum) {
  int const w = 13;
  int const h = 9;
  std::vector<float> mask(w * h);
  for (int i = 0; i < w * h; ++i) mask[i] = static_cast<float>((i * 37) % 11) / 10.0f;
  for (float radius : {0.7f, 1.0f, 2.5f, 3.2f, 6.0f}) {
    std::vector<float> const out = dilateCoverageMask(mask, w, h, radius);
    int const k = static_cast<int>(std::ceil(radius));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        float m = 0.0f;
        for (int j = -k; j <= k; ++j)
          for (int i = -k; i <= k; ++i) {
            if (static_cast<float>(i * i + j * j) > radius * radius) continue;
            if (x + i < 0 || x + i >= w || y + j < 0 || y + j >= h) continue;
            m = std::max(m, mask[(y + j) * w + x + i]);
          }
        ASSERT_EQ(out[y * w + x], m) << radius << " at " << x << "," << y;
      }
    }
  }
}

TEST(CoverageMasks, ShiftMovesAndFillsWithZero) {
  std::vector<float> const mask{1, 2, 3, 4, 5, 6};  // 3 x 2
  EXPECT_EQ(shiftCoverageMask(mask, 3, 2, 1, 1), (std::vector<float>{0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(shiftCoverageMask(mask, 3, 2, -2, 0), (std::vector<float>{3, 0, 0, 6, 0, 0}));
  EXPECT_EQ(shiftCoverageMask(mask, 3, 2, 5, 0), std::vector<float>(6, 0.0f));
}

TEST(CoverageMasks, BoxBlurAveragesInsideOnly) {
  std::vector<float> const ones(5 * 4, 1.0f);
  EXPECT_EQ(boxBlurCoverageMask(ones, 5, 4, 2), ones);
  std::vector<float> const row{3, 0, 0, 0, 0};  // 5 x 1
  std::vector<float> const out = boxBlurCoverageMask(row, 5, 1, 1);
  EXPECT_FLOAT_EQ(out[0], 1.5f);  // (3 + 0) / 2 at the edge
  EXPECT_FLOAT_EQ(out[1], 1.0f);
  EXPECT_FLOAT_EQ(out[2], 0.0f);
  EXPECT_EQ(boxBlurCoverageMask(row, 5, 1, 0), row);
}

TEST(CanvasConversion, ImageAndMaskCopyEveryPixel) {
  velto::core::BufferPool pool;
  RgbaCanvas c(300, 3);  // crosses a tile border
  fillRect(c, RgbaColor{0.1f, 0.2f, 0.3f, 0.5f}, 255, 1, 2, 1);
  c.pixels[(2 * 300 + 299) * 4 + 2] = 7.0f;

  velto::core::ImageBuffer const image = canvasToImage(c, pool);
  ASSERT_EQ(image.desc.width, 300);
  ASSERT_EQ(image.desc.height, 3);
  ASSERT_EQ(image.desc.channels, 4);
  EXPECT_TRUE(image.desc.originPath.empty());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 300; ++x)
      for (int ch = 0; ch < 4; ++ch)
        ASSERT_EQ(image.pixel(x, y, ch), c.pixels[(y * 300 + x) * 4 + ch]) << x << "," << y;

  velto::core::ImageBuffer const mask = canvasAlphaToMask(c, pool);
  ASSERT_EQ(mask.desc.channels, 1);
  EXPECT_EQ(mask.pixel(255, 1, 0), 0.5f);
  EXPECT_EQ(mask.pixel(256, 1, 0), 0.5f);
  EXPECT_EQ(mask.pixel(254, 1, 0), 0.0f);
  // Hashes are computed afresh from the written tiles.
  EXPECT_NE(image.contentHash(), canvasToImage(RgbaCanvas(300, 3), pool).contentHash());
}


// Every sample of the image and of the alpha mask has the bits of its canvas
// sample, NaN payloads, infinities, -0 and subnormals included, for canvases
// off the tile both ways and a canvas of one pixel, on tiles the pool held
// full of NaN before, with the copy on the pool's parallel loop and without;
// a canvas whose pixels fall short of its size still gives zeroed tiles.
TEST(CanvasConversion, EverySampleKeepsItsBitsOnAnyLoop) {
  float const specials[] = {std::bit_cast<float>(0x7FC01234u), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f, std::numeric_limits<float>::denorm_min(),
                            0.0f, 0.75f, -2.5f, std::bit_cast<float>(0xFFA00001u)};
  struct Case {
    int width, height;
    bool onLoop;
  };
  Case const cases[] = {{300, 260, false}, {300, 260, true}, {1, 1, true}, {256, 513, true}, {7, 300, false},
                        {513, 3, true}};
  for (Case const& c : cases) {
    velto::core::BufferPool pool;
    {
      // Tiles left full of NaN in the pool: a sample the copy skipped shows.
      std::vector<std::shared_ptr<velto::core::Tile>> held;
      for (int channels : {1, 4}) {
        for (auto& tile : pool.acquireTiles(channels, 9)) {
          float* data = tile->mutableData();
          for (std::size_t i = 0; i < tile->sampleCount(); ++i) data[i] = std::bit_cast<float>(0x7FC0BEEFu);
          held.push_back(std::move(tile));
        }
      }
    }
    if (c.onLoop) {
      // Ranges of three tiles, the last one first.
      pool.setParallelLoop([](std::size_t count, std::function<void(std::size_t, std::size_t)> const& body) {
        for (std::size_t end = count; end > 0;) {
          std::size_t const begin = end > 3 ? end - 3 : 0;
          body(begin, end);
          end = begin;
        }
      });
    }
    RgbaCanvas canvas(c.width, c.height);
    for (std::size_t i = 0; i < canvas.pixels.size(); ++i) canvas.pixels[i] = specials[(i * 7 + i / 13) % 9];
    velto::core::ImageBuffer const image = canvasToImage(canvas, pool);
    velto::core::ImageBuffer const mask = canvasAlphaToMask(canvas, pool);
    std::string const name = std::to_string(c.width) + " x " + std::to_string(c.height);
    ASSERT_EQ(image.desc.channels, 4) << name;
    ASSERT_EQ(mask.desc.channels, 1) << name;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        std::size_t const at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(c.width) + x) * 4;
        for (int ch = 0; ch < 4; ++ch) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(image.pixel(x, y, ch)), std::bit_cast<std::uint32_t>(canvas.pixels[at + ch]))
              << name << ", pixel " << x << "," << y << " channel " << ch;
        }
        ASSERT_EQ(std::bit_cast<std::uint32_t>(mask.pixel(x, y, 0)), std::bit_cast<std::uint32_t>(canvas.pixels[at + 3]))
            << name << ", alpha of " << x << "," << y;
      }
    }
    // Beyond the canvas's edge the tiles hold +0.
    for (velto::core::ImageBuffer const* out : {&image, &mask}) {
      int const channels = out->desc.channels;
      for (int ty = 0; ty < out->tilesDown(); ++ty) {
        for (int tx = 0; tx < out->tilesAcross(); ++tx) {
          float const* data = out->tile(tx, ty)->data;
          for (int y = 0; y < velto::core::kTileSize; ++y) {
            for (int x = 0; x < velto::core::kTileSize; ++x) {
              if (tx * 256 + x < c.width && ty * 256 + y < c.height) continue;
              for (int ch = 0; ch < channels; ++ch) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(data[(y * 256 + x) * channels + ch]), 0u)
                    << name << ", tile " << tx << "," << ty << " pixel " << x << "," << y;
              }
            }
          }
        }
      }
    }
    // Pixels that fall short of the size: tiles of +0, whatever the pool held.
    RgbaCanvas shortOne(c.width, c.height);
    shortOne.pixels.pop_back();
    shortOne.pixels.assign(shortOne.pixels.size(), 1.0f);
    velto::core::ImageBuffer const zero = canvasToImage(shortOne, pool);
    for (auto const& tile : zero.tiles) {
      for (std::size_t i = 0; i < tile->sampleCount(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(tile->data[i]), 0u) << name << ", short canvas";
      }
    }
    pool.setParallelLoop(nullptr);
  }
}

}  // namespace
