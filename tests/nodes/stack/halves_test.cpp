// The halves node and its guide-line helpers: line texts, line-pair
// alignment, the slide consensus, stripes, line removal and the overlay, and
// whole runs on halves cut from a seeded textured plane with red laser lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "nodes/stack/halves_lines.h"
#include "runtime/node_register_functions.h"
#include "tests/nodes/stack/stack_test_images.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/same_samples.h"
#include "tests/support/used_memory.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

// Goes through parseLineList rather than filling the fields by hand, so the normal and offset come
// from the same code as for user text. std::to_string keeps six decimals, and the parser refuses a
// segment whose two ends are equal, so the ends must still differ after that rounding: the
// optional is dereferenced unchecked.
DetectedLine segment(double x1, double y1, double x2, double y2) {
  const std::optional<std::vector<DetectedLine>> l = parseLineList(
      std::to_string(x1) + "," + std::to_string(y1) + "," + std::to_string(x2) + "," + std::to_string(y2));
  return l->front();
}

TEST(HalvesLines, ParseLineList) {
  struct Case {
    const char* text;
    int lines;  // -1: invalid
  };
  // Blank text is a valid list of zero lines, which is not the same result as a refused text. The
  // separator stands strictly between lines, so a trailing ";" is refused while blanks around
  // numbers are not.
  const Case cases[] = {
      {"", 0},
      {" \t\r\n ", 0},
      {"10,20,30,20", 1},
      {" 10 , 20 , 30 , 20 ; 1 ,2, 3 , 4 ", 2},
      {"+1,-2,3.5,4e1", 1},
      {"10,20,30,20;", -1},
      {";", -1},
      {"1,2,3", -1},
      {"1,2,3,4,5", -1},
      {"1,2,3,4 5", -1},
      {"5,5,5,5", -1},
      {"inf,0,1,1", -1},
      {"nan,0,1,1", -1},
      {"1,,2,3", -1},
      {"1;2,3,4,5", -1},
      {"1.5.5,2,3,4", -1},
  };
  for (const Case& c : cases) {
    const std::optional<std::vector<DetectedLine>> parsed = parseLineList(c.text);
    if (c.lines < 0) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the optional.
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(static_cast<int>(parsed->size()), c.lines) << c.text;
    }
  }
  // The line satisfies nx * x + ny * y + offset = 0: for the end (10, 20) that is 0 * 10 + 1 * 20
  // - 20 = 0.
  const DetectedLine l = parseLineList("10,20,30,20")->front();
  EXPECT_EQ(l.nx, 0.0);
  EXPECT_EQ(l.ny, 1.0);
  EXPECT_EQ(l.offset, -20.0);
  EXPECT_EQ(l.x1, 10.0);
  EXPECT_EQ(l.y2, 20.0);
  // A line read from text carries no detection figures, so these three stay 0. Code that ranks or
  // filters lines by them has to expect that.
  EXPECT_EQ(l.inliers, 0);
  EXPECT_EQ(l.thickness, 0.0);
  EXPECT_EQ(l.score, 0.0);
}

TEST(HalvesLines, OnePairGivesScaleOneAndASlideAlongTheLine) {
  // A single pair fixes the rotation and the shift across the line, 10 - 4 = 6 rows here. The
  // shift along the line is left open: it stays 0 although the segments' midpoints lie at 50 and
  // 40, and the slide direction tells along which axis it can still be chosen.
  const std::optional<LinePairAlignment> a =
      alignByLinePairs({segment(0, 10, 100, 10)}, {segment(0, 4, 80, 4)}, true, true);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->scale, 1.0);
  EXPECT_EQ(a->pairCount, 1u);
  EXPECT_EQ(a->note, "nur 1 Linienpaar -- keine Skalierung aus Linienabstand bestimmbar");
  EXPECT_NEAR(a->transform[2], 0.0, 1e-12);
  EXPECT_NEAR(a->transform[5], 6.0, 1e-12);
  // Compared without its sign, since a direction along a line is equally valid either way round.
  EXPECT_NEAR(std::fabs(a->slideDirX), 1.0, 1e-12);
  EXPECT_NEAR(a->slideDirY, 0.0, 1e-12);
  {
    // The note is worded in the message locale in force during the call, so the guard has to be
    // alive before alignByLinePairs runs. The block limits it to this one check.
    const testing::MessageLocaleGuard english(core::MessageLocale::English);
    EXPECT_EQ(alignByLinePairs({segment(0, 10, 100, 10)}, {segment(0, 4, 80, 4)}, false, true)->note,
              "only 1 line pair -- scale cannot be derived from line spacing");
  }
  EXPECT_FALSE(alignByLinePairs({}, {}, true, true).has_value());
  // One line against two gives no alignment at all, not an alignment from the first pair.
  EXPECT_FALSE(alignByLinePairs({segment(0, 1, 9, 1)}, {segment(0, 1, 9, 1), segment(0, 5, 9, 5)}, true, true));
}

TEST(HalvesLines, SpacingGivesTheScaleAndRotationCanBeHeld) {
  // A: lines 100 apart, listed bottom first; B: 50 apart.
  const std::vector<DetectedLine> a = {segment(0, 100, 200, 100), segment(0, 0, 200, 0)};
  // The lists run in opposite directions, so pairing by list index would set A's bottom line
  // against B's top one. The expected values hold when the top lines go together: the scale is 100
  // / 50 = 2, and with a shift of -20 the rows 10 and 60 land on 2 * 10 - 20 = 0 and 2 * 60 - 20 =
  // 100.
  const std::vector<DetectedLine> b = {segment(0, 10, 100, 10), segment(0, 60, 100, 60)};
  const LinePairAlignment scaled = *alignByLinePairs(a, b, true, true);
  EXPECT_NEAR(scaled.scale, 2.0, 1e-12);
  EXPECT_TRUE(scaled.note.empty());
  // B's line at 10 lands on A's line at 0: 2 x 10 + ty = 0.
  EXPECT_NEAR(scaled.transform[5], -20.0, 1e-9);
  // With the third argument false the scale is held at 1, even though the spacing would give 2.
  EXPECT_EQ(alignByLinePairs(a, b, false, true)->scale, 1.0);
  // B's lines tilted by a few degrees: held at 0 without rotation.
  const std::vector<DetectedLine> tilted = {segment(0, 10, 100, 15), segment(0, 60, 100, 65)};
  EXPECT_EQ(alignByLinePairs(a, tilted, true, false)->rotationDeg, 0.0);
  // B's lines drop 5 rows over 100 columns, about 2.86 degrees. Laying them on A's level lines
  // turns them back by that angle, hence the minus sign.
  EXPECT_NEAR(alignByLinePairs(a, tilted, true, true)->rotationDeg, -std::atan2(5.0, 100.0) * 180.0 / M_PI, 1e-9);
}

TEST(HalvesLines, SlideConsensus) {
  // Shifts along x between the two points of a pair: four agree on 5, two are far off. The plain
  // mean of all six is also 30 / 6 = 5, so it is the inlier count of 4 that shows the two outliers
  // were left out.
  const std::vector<double> residuals = {5, 5, 5, 5, 40, -30};
  std::vector<PointPair> pairs;
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    pairs.push_back({10.0 * i, 3.0, 10.0 * i + residuals[i], 3.0});
  }
  const SlideEstimate s = estimateSlideAlongLines(pairs, kIdentityMatrix3, 500, 1.0, 0.0, 2.0);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.offset, 5.0);
  EXPECT_EQ(s.inliers, 4);
  // The same input must give the same estimate on a second call, so no state may carry over from
  // one call to the next.
  const SlideEstimate again = estimateSlideAlongLines(pairs, kIdentityMatrix3, 500, 1.0, 0.0, 2.0);
  EXPECT_EQ(again.offset, s.offset);
  EXPECT_EQ(again.inliers, s.inliers);
  // Two pairs are too few even though both say 5. A failed estimate reports offset 0 and no
  // inliers, so a caller that adds the offset regardless shifts nothing.
  const SlideEstimate two = estimateSlideAlongLines({pairs[0], pairs[1]}, kIdentityMatrix3, 500, 1.0, 0.0, 2.0);
  EXPECT_FALSE(two.ok);
  EXPECT_EQ(two.offset, 0.0);
  EXPECT_EQ(two.inliers, 0);
}

TEST(HalvesLines, StripeCoversTheLengthenedSegment) {
  // The stripe holds the normal (0, 1) and offset -5, then the segment from (10, 5) to (20, 5),
  // then the half width 1. That half width counts across the line and also past both ends.
  const std::vector<std::uint8_t> mask = rasterizeLineStripes(30, 12, {{0, 1, -5, 10, 5, 20, 5, 1.0}});
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 30; ++x) {
      // Row 5 plus or minus 1 gives rows 4 to 6, and columns 10 to 20 lengthened by 1 give 9 to
      // 21. Both borders are included, so 3 * 13 = 39 pixels are set.
      const bool inside = y >= 4 && y <= 6 && x >= 9 && x <= 21;
      EXPECT_EQ(mask[static_cast<std::size_t>(y) * 30 + x], inside ? 1 : 0) << x << "," << y;
    }
  }
  // Without stripes the mask still has its full size, here 16 zeros, so callers can index it
  // without a check for emptiness.
  EXPECT_EQ(rasterizeLineStripes(4, 4, {}), std::vector<std::uint8_t>(16, 0));
}

TEST(HalvesLines, RemovalTakesTheCleanHalfAndFillsAcrossLines) {
  const int w = 20, h = 20;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::vector<float> pixels(n), clean(n);
  for (std::size_t i = 0; i < n; ++i) {
    clean[i] = static_cast<float>(i / w);  // each row reads its row number
    pixels[i] = clean[i];
  }
  // Runs along row 10 with half width 1, so rows 9 to 11 are marked across the full width.
  const LineStripe stripe{0, 1, -10, 0, 10, 19, 10, 1.0};
  const std::vector<std::uint8_t> lineMask = rasterizeLineStripes(w, h, {stripe});
  for (std::size_t i = 0; i < n; ++i) {
    if (lineMask[i] != 0) pixels[i] = 100.0f;  // the laser line in the merged image
  }
  // Used as coverage and as line masks below: each half is handed over as its coverage, its pixels
  // and its line mask.
  const std::vector<std::uint8_t> all(n, 1), none(n, 0);

  // On A's line only, B covers: B's value exactly.
  std::vector<float> fromB = pixels;
  removeGuideLines(fromB, w, h, 1, all, {&all, &pixels, &lineMask}, {&all, &clean, &none}, {stripe}, 4);
  // Exact equality works because the pixels are taken over from B, not interpolated. Any blending
  // with the value 100 would show here.
  EXPECT_EQ(fromB, clean);

  // On both lines: filled across the line from both sides.
  std::vector<float> filled = pixels;
  // Both halves are now marked on rows 9 to 11, so neither can supply a value and the fill has to
  // reach the rows beyond the stripe. The picture is a ramp by row, so equal parts from both sides
  // give 10 in the middle row, for example (8 + 12) / 2 from the nearest clean rows.
  removeGuideLines(filled, w, h, 1, all, {&all, &pixels, &lineMask}, {&all, &pixels, &lineMask}, {stripe}, 4);
  for (int x = 0; x < w; ++x) {
    EXPECT_NEAR(filled[static_cast<std::size_t>(10 * w + x)], 10.0f, 1e-4f) << x;
    EXPECT_GT(filled[static_cast<std::size_t>(9 * w + x)], 6.0f);
    EXPECT_LT(filled[static_cast<std::size_t>(11 * w + x)], 14.0f);
  }
  // Index 3 lies in row 0, outside the stripe, and must keep its value bit for bit.
  EXPECT_EQ(filled[3], pixels[3]);

  // No line pixel in the region: unchanged.
  std::vector<float> untouched = pixels;
  // The stripe is still passed and the pixels still hold 100 on its rows, but neither line mask
  // marks anything. The masks decide what is replaced; the stripe alone does not.
  removeGuideLines(untouched, w, h, 1, all, {&all, &pixels, &none}, {&all, &pixels, &none}, {stripe}, 4);
  EXPECT_EQ(untouched, pixels);
}

TEST(HalvesLines, OverlayBlockAndColour) {
  std::vector<float> rgb(10 * 10 * 3, 0.5f);
  // Both ends are the same point, so the line has no direction to step along, yet it must still
  // leave a mark: the 3 x 3 block around (4, 4).
  drawLineOverlay(rgb.data(), 10, 10, 3, 4, 4, 4, 4);
  int marked = 0;
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 10; ++x) {
      const float* p = rgb.data() + (y * 10 + x) * 3;
      const bool inBlock = x >= 3 && x <= 5 && y >= 3 && y <= 5;
      if (inBlock) {
        EXPECT_EQ(p[0], 1.0f);
        EXPECT_EQ(p[1], 1.0f);
        EXPECT_EQ(p[2], 0.0f);
        ++marked;
      } else {
        EXPECT_EQ(p[0], 0.5f);
      }
    }
  }
  EXPECT_EQ(marked, 9);
  std::vector<float> rgba(8 * 8 * 4, 0.0f);
  drawLineOverlay(rgba.data(), 8, 8, 4, -1e12, 3, 1e12, 3);  // reaches far beyond the canvas
  // The buffer starts with alpha 0, so 1 in all eight columns shows that the line crosses the full
  // width and is drawn opaque. Ends at 1e12 do not fit a 32-bit int, so they must be cut to the
  // canvas before any such conversion.
  for (int x = 0; x < 8; ++x) EXPECT_EQ(rgba[static_cast<std::size_t>((3 * 8 + x) * 4 + 3)], 1.0f);
}

// A layer on a w x h canvas pixel by pixel: each canvas position mapped
// through the inverse, kept when inside the layer's half-pixel border, its
// first taps truncated and clamped, the fractions past them clamped to
// [0, 1], the second taps one further within the layer.
void resampleByPixel(const SourceLayer& layer, int w, int h, std::vector<float>& pixels,
                     std::vector<std::uint8_t>& coverage) {
  const auto ch = static_cast<std::size_t>(layer.channels);
  // Starting from zeros matters because pixels outside the layer are skipped below and keep this
  // value.
  pixels.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * ch, 0.0f);
  coverage.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
  const Matrix3 inverse = invertHomography(layer.transform);
  const int sw = layer.width, sh = layer.height;
  const auto at = [&](int x, int y) {
    return layer.pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(sw) + static_cast<std::size_t>(x)) * ch;
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const MappedPoint s = mapThroughHomography(inverse, x, y);
      // Written as a negated conjunction so that a NaN coordinate is skipped too: its comparisons
      // are false. This also keeps NaN away from the integer casts below.
      if (!(s.x >= -0.5 && s.y >= -0.5 && s.x <= sw - 0.5 && s.y <= sh - 0.5)) continue;
      // The cast truncates towards zero, so -0.3 becomes column 0. The clamp then guards the far
      // side, and x0 is a valid column for any position that passed the border check.
      const int x0 = std::clamp(static_cast<int>(s.x), 0, sw - 1);
      const int y0 = std::clamp(static_cast<int>(s.y), 0, sh - 1);
      // In the left border, -0.3 - 0 is clamped to 0 and the edge sample is taken alone. In the
      // right border the fraction may be above 0, but x1 equals x0 there, so both taps read the
      // same edge column.
      const auto fx = static_cast<float>(std::clamp(s.x - x0, 0.0, 1.0));
      const auto fy = static_cast<float>(std::clamp(s.y - y0, 0.0, 1.0));
      const int x1 = std::min(x0 + 1, sw - 1);
      const int y1 = std::min(y0 + 1, sh - 1);
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
      coverage[i] = 1;
      for (std::size_t c = 0; c < ch; ++c) {
        // A tap with weight 0 is still multiplied in, so a NaN or infinite neighbour makes the
        // result NaN even at a whole-pixel position.
        pixels[i * ch + c] = (at(x1, y1)[c] * fx + at(x0, y1)[c] * (1.0f - fx)) * fy +
                             (at(x1, y0)[c] * fx + at(x0, y0)[c] * (1.0f - fx)) * (1.0f - fy);
      }
    }
  }
}

TEST(HalvesLines, FullCanvasResamplingFollowsThePixelRule) {
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx{env, runtime::NodeDescriptor{}};
  std::vector<std::uint8_t> mask;
  const std::vector<testing::WarpCase> cases = testing::warpCases(mask);
  const std::pair<int, int> canvases[] = {{23, 17}, {1, 1}, {30, 5}, {8, 21}};
  for (const testing::WarpCase& c : cases) {
    for (const auto& [w, h] : canvases) {
      core::UninitVector<float> pixels;
      core::UninitVector<std::uint8_t> coverage;
      std::vector<float> expected;
      std::vector<std::uint8_t> expectedCoverage;
      resampleFullCanvas(ctx, c.layer, w, h, pixels, coverage);
      resampleByPixel(c.layer, w, h, expected, expectedCoverage);
      const std::string where = c.name + " on " + std::to_string(w) + " x " + std::to_string(h);
      // firstDifferentSample is expected to give the sample count when nothing differs; a smaller
      // number is the index to look at.
      EXPECT_EQ(testing::firstDifferentSample(pixels.data(), pixels.size(), expected.data(), expected.size()),
                expected.size())
          << where;
      EXPECT_EQ(pixels.size(), expected.size()) << where;
      // Copied into a plain std::vector because the two vector types have no common comparison.
      EXPECT_EQ(std::vector<std::uint8_t>(coverage.begin(), coverage.end()), expectedCoverage) << where;
    }
  }
}

TEST(HalvesLines, FullCanvasOverUsedMemoryHoldsZerosWhereUncoveredOrLeftOut) {
  // The canvas is left unwritten until its rows write it: over memory left
  // holding other bytes, every pixel follows the pixel rule, the rows of the
  // ranges a cancelled loop left out (the loop runs three ranges) hold zeros,
  // and a layer without its pixels gives zeros everywhere.
  struct Loop {
    const char* name;
    int rangesRun;  // 0: every range
  };
  std::vector<std::uint8_t> mask;
  const std::vector<testing::WarpCase> cases = testing::warpCases(mask);
  const std::pair<int, int> canvases[] = {{23, 17}, {30, 5}, {8, 21}, {1, 3}};
  for (const testing::WarpCase& c : cases) {
    for (const auto& [w, h] : canvases) {
      for (const Loop& loop : {Loop{"every range", 0}, Loop{"the first range", 1}, Loop{"two ranges", 2}}) {
        testing::NodeTestEnv env;
        testing::TestEvalContext ctx{env, runtime::NodeDescriptor{}};
        ctx.skipRangesWhenCancelled = true;
        // Has to be set before resampleFullCanvas runs, as the loop inside it is what gets
        // cancelled. 0 leaves the loop to run in full.
        ctx.cancelAfterRanges = loop.rangesRun;
        std::vector<float> expected;
        std::vector<std::uint8_t> expectedCoverage;
        resampleByPixel(c.layer, w, h, expected, expectedCoverage);
        const auto ch = static_cast<std::size_t>(c.layer.channels);
        const auto W = static_cast<std::size_t>(w);
        // A range holds a third of the rows, rounded up: for 17 rows that is 19 / 3 = 6, so one
        // range fills rows 0 to 5 and two fill rows 0 to 11. The formula follows the three-way
        // split and must change with it.
        const int rowsRun = loop.rangesRun == 0 ? h : loop.rangesRun * ((h + 2) / 3);
        for (int y = rowsRun; y < h; ++y) {
          std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(y * W * ch), W * ch, 0.0f);
          std::fill_n(expectedCoverage.begin() + static_cast<std::ptrdiff_t>(y * W), W, std::uint8_t{0});
        }
        // Sizes are in bytes, one for the pixels and one for the coverage. This stays after the
        // expected buffers are built and ahead of the canvas buffers, so that the canvas
        // allocations are the ones likely to land on the used memory.
        testing::leaveUsedMemory({expected.size() * sizeof(float), expectedCoverage.size()});
        core::UninitVector<float> pixels;
        core::UninitVector<std::uint8_t> coverage;
        resampleFullCanvas(ctx, c.layer, w, h, pixels, coverage);
        const std::string where = c.name + " on " + std::to_string(w) + " x " + std::to_string(h) + ", " + loop.name;
        ASSERT_EQ(pixels.size(), expected.size()) << where;
        EXPECT_EQ(testing::firstDifferentSample(pixels.data(), pixels.size(), expected.data(), expected.size()),
                  expected.size())
            << where;
        EXPECT_EQ(std::vector<std::uint8_t>(coverage.begin(), coverage.end()), expectedCoverage) << where;
      }
    }
  }
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx{env, runtime::NodeDescriptor{}};
  SourceLayer empty = cases.front().layer;
  // Width, height and channels keep their values while the pixel vector no longer matches them,
  // which is how a layer without its pixels is recognised.
  empty.pixels.resize(5);
  testing::leaveUsedMemory({9 * 4 * 4 * sizeof(float), 9 * 4});
  core::UninitVector<float> pixels;
  core::UninitVector<std::uint8_t> coverage;
  resampleFullCanvas(ctx, empty, 9, 4, pixels, coverage);
  // 9 * 4 pixels with 4 channels are 144 floats, which relies on the first warp case having four
  // channels.
  EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0.0f), 9 * 4 * 4);
  EXPECT_EQ(std::count(coverage.begin(), coverage.end(), 0), 9 * 4);
}

TEST(HalvesLines, FullCanvasResamplingAndPlanes) {
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx{env, runtime::NodeDescriptor{}};
  SourceLayer layer;
  layer.width = 5;
  layer.height = 4;
  layer.channels = 2;
  for (int i = 0; i < 40; ++i) layer.pixels.push_back(static_cast<float>(i) * 0.25f);
  core::UninitVector<float> pixels;
  core::UninitVector<std::uint8_t> coverage;
  resampleFullCanvas(ctx, layer, 7, 6, pixels, coverage);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 7; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * 7 + x;
      // The layer keeps its default transform, which leaves positions as they are. Column 5 would
      // read 5, beyond the border at 5 - 0.5 = 4.5, so it is already uncovered.
      const bool inside = x < 5 && y < 4;
      EXPECT_EQ(coverage[i], inside ? 1 : 0);
      for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(pixels[i * 2 + c], inside ? layer.pixels[static_cast<std::size_t>((y * 5 + x) * 2 + c)] : 0.0f);
      }
    }
  }
  layer.transform[2] = 0.5;  // canvas column 0 reads layer column -0.5: still inside
  // Reuses the filled buffers, so results of the first call must not show through.
  resampleFullCanvas(ctx, layer, 7, 6, pixels, coverage);
  EXPECT_EQ(coverage[0], 1);
  // Column 5 now reads 5 - 0.5 = 4.5, exactly on the far border, which counts as inside; column 6
  // reads 5.5 and does not.
  EXPECT_EQ(coverage[5], 1);
  EXPECT_EQ(coverage[6], 0);

  const core::ImageBuffer grey = testing::makeImage(env.pool, 3, 2, 1, [](int x, int y, int) { return 0.1f * (x + y); });
  // Widening one channel to four does not spread grey over the colours: the value goes to the
  // first channel, the other two read 0 and alpha reads 1. The size is 3 * 2 * 4 = 24.
  const std::vector<float> plane = buildPlane(ctx, grey, 4);
  ASSERT_EQ(plane.size(), 24u);
  EXPECT_FLOAT_EQ(plane[(1 * 3 + 2) * 4 + 0], 0.3f);
  EXPECT_EQ(plane[(1 * 3 + 2) * 4 + 1], 0.0f);
  EXPECT_EQ(plane[(1 * 3 + 2) * 4 + 2], 0.0f);
  EXPECT_EQ(plane[(1 * 3 + 2) * 4 + 3], 1.0f);
}

// ---- The node ---------------------------------------------------------------------

constexpr int kPlaneWidth = 520;
// Halves are cut at full height, so this must stay above the last laser row, 201.
constexpr int kPlaneHeight = 300;

// GoogleTest builds a new fixture for each test, so the environment and the plane are not shared
// between tests. Tests wrap images and texts as values, hand them to run in input order, and read
// the results back by output index.
class HalvesNodeTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
  // unregistered node.
  void SetUp() override { ASSERT_TRUE(registerHalvesNode(env.nodes, env.builtin)); }

  // A half of the plane with bright red laser lines (2 rows thick) at rows
  // 80 and 200 of the plane, RGB(A).
  core::ImageBuffer half(int x0, int w, int channels = 3, bool laser = true) {
    // x0 + w must not exceed kPlaneWidth, or the index runs on into the next plane row; 220 + 300
    // = 520 uses it up exactly.
    return testing::makeImage(env.pool, w, kPlaneHeight, channels, [&, x0, laser](int x, int y, int c) {
      if (c == 3) return 1.0f;
      // Red exceeds green by 1.9 here, while the plane gives the same value to all colours and so
      // a difference of 0. The red count in the laser test relies on that gap.
      if (laser && (y == 80 || y == 81 || y == 200 || y == 201)) return c == 0 ? 2.0f : 0.1f;
      return plane[static_cast<std::size_t>(y) * kPlaneWidth + static_cast<std::size_t>(x + x0)];
    });
  }

  core::ImageBuffer flat(int w, int h, int channels, float v) {
    return testing::makeImage(env.pool, w, h, channels, [v](int, int, int) { return v; });
  }

  core::Value value(core::ImageBuffer image) { return testing::imageValue(env, std::move(image)); }
  core::Value text(std::string s) {
    return core::makeValue<std::string>(env.types.findById(env.builtin.text.id), std::move(s));
  }

  testing::NodeRun run(std::vector<core::Value> inputs, const Params& params = {}) {
    // Pads with empty values, so a test can leave out trailing inputs such as the line texts and
    // masks. More than six would be cut off silently.
    inputs.resize(6);
    return testing::runNode(env, "velto.stack.halves", std::move(inputs), params);
  }

  // Dereferences the text unchecked, so it may be used just on a run that wrote its third output.
  static std::string transformText(const testing::NodeRun& r) { return *r.output(2).getIf<std::string>(); }

  testing::NodeTestEnv env;
  std::vector<float> plane = testing::texturedPlane(kPlaneWidth, kPlaneHeight, 33);
};

TEST_F(HalvesNodeTest, ErrorsEndWithoutOutputs) {
  struct Case {
    std::vector<core::Value> inputs;
    Params params;
    const char* german;
    const char* english;
  };
  // In the first case both texts are invalid, which pins the order of checks: linesA is reported
  // first. The last two cases differ in the alignment mode, where 1 relies on guide lines and 2
  // also tries features, and the message says which of them failed.
  const std::vector<Case> cases = {
      {{value(flat(60, 40, 3, 0.5f)), value(flat(60, 40, 3, 0.5f)), text("1,2"), text("x")},
       {},
       "Hälften zusammenführen: ungültiger linesA-Text",
       "Merge Halves: invalid linesA text"},
      {{value(flat(60, 40, 3, 0.5f)), value(flat(60, 40, 3, 0.5f)), text("0,1,50,1"), text("0,1,50,1;")},
       {},
       "Hälften zusammenführen: ungültiger linesB-Text",
       "Merge Halves: invalid linesB text"},
      {{value(flat(60, 40, 3, 0.5f)), value(flat(60, 40, 3, 0.5f)), text("0,1,50,1"), text("")},
       {{"alignment", 1LL}},
       "Hälften zusammenführen: keine Ausrichtung möglich (Hilfslinien nicht gefunden): Modus „Manuell“ empfehlen",
       "Merge Halves: no alignment possible (guide lines not found). Recommend \"Manual\" mode"},
      {{value(flat(60, 40, 3, 0.5f)), value(flat(60, 40, 3, 0.5f))},
       {{"alignment", 2LL}},
       "Hälften zusammenführen: keine Ausrichtung möglich (weder Hilfslinien noch Merkmale): Modus „Manuell“ empfehlen",
       "Merge Halves: no alignment possible (neither guide lines nor features). Recommend \"Manual\" mode"},
  };
  for (const Case& c : cases) {
    for (core::MessageLocale locale : {core::MessageLocale::German, core::MessageLocale::English}) {
      // Must be in place before run, since the error text is worded while the node runs.
      const testing::MessageLocaleGuard guard(locale);
      const testing::NodeRun r = run(c.inputs, c.params);
      EXPECT_EQ(r.ctx->error, locale == core::MessageLocale::German ? c.german : c.english);
      for (bool written : r.ctx->written) EXPECT_FALSE(written);
    }
  }
}

TEST_F(HalvesNodeTest, ManualPlacementWithoutLinesUsesTheOverlap) {
  const testing::NodeRun r =
      run({value(half(0, 200, 3, false)), value(half(170, 200, 3, false)), text(""), text("")}, {{"alignment", 3LL}});
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  // No overlap is passed, so the default of 15 % applies: 0.15 * 200 = 30 pixels, and B starts at
  // 200 - 30 = 170. The canvas is then 170 + 200 = 370 wide.
  EXPECT_EQ(transformText(r),
            "1,0,170,0;overlap=30.0px(15.0%);warning=keine Hilfslinien -- Position aus overlap/arrangement + "
            "manualShift");
  EXPECT_EQ(r.image(0)->desc.width, 370);
  EXPECT_EQ(r.image(1)->desc.width, 370);
  // Arrangement 2 puts B on the left: a shift of -0.8 wB + 10.
  const testing::NodeRun left = run({value(half(0, 200, 3, false)), value(half(0, 200, 3, false)), text(""), text("")},
                                    {{"alignment", 3LL}, {"arrangement", 2LL}, {"overlap", 20.0}, {"manualShift", 10.0}});
  // -0.8 * 200 + 10 = -150. Ten characters are compared, so the overlap and warning that follow do
  // not matter here.
  EXPECT_EQ(transformText(left).substr(0, 10), "1,0,-150,0");
}

TEST_F(HalvesNodeTest, LinePairsWithAManualShiftGiveTheTransformText) {
  // Two horizontal guide lines per half: the lines fix the rows; the slide
  // direction is (-1, 0), so a manual shift of -1700.5 moves B right.
  const std::string lines = "0,10,1999,10;0,20,1999,20";
  const testing::NodeRun r = run({value(flat(2000, 30, 3, 0.5f)), value(flat(2000, 30, 3, 0.5f)), text(lines), text(lines)},
                                 {{"alignment", 3LL}, {"manualShift", -1700.5}});
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  EXPECT_EQ(transformText(r), "1,0,1700.5,0;overlap=300.0px(15.0%)");
  // B's right border lies at 1700.5 + 2000 = 3700.5, and the canvas is widened to whole pixels.
  EXPECT_EQ(r.image(0)->desc.width, 3701);
  // The line rows are filled from the flat halves: nothing of the line is left.
  EXPECT_NEAR(r.image(0)->pixel(1800, 10, 0), 0.5f, 1e-5f);
}

TEST_F(HalvesNodeTest, CropKeepsTheOverlayWhole) {
  const testing::NodeRun r = run({value(half(0, 200, 4, false)), value(half(170, 200, 4, false)), text(""), text("")},
                                 {{"alignment", 3LL}, {"canvas", 1LL}, {"removeLines", false}});
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  // The result is cropped to the columns both halves share, 170 to 199, while the overlay keeps
  // the full 370.
  EXPECT_EQ(r.image(0)->desc.width, 30);
  EXPECT_EQ(r.image(0)->desc.height, kPlaneHeight);
  EXPECT_EQ(r.image(1)->desc.width, 370);
  EXPECT_EQ(r.image(1)->desc.height, kPlaneHeight);
  // Column 3 of the crop is column 170 + 3 = 173 of the plane. Both halves hold the same value
  // there, so the check does not depend on the blend.
  EXPECT_FLOAT_EQ(r.image(0)->pixel(3, 7, 1), plane[7 * kPlaneWidth + 173]);
}

TEST_F(HalvesNodeTest, SmallMaskLeavesTheRestUnusable) {
  // maskA covers only A's top-left 10 x 10 pixels.
  const testing::NodeRun r =
      run({value(half(0, 200, 3, false)), value(half(170, 200, 3, false)), text(""), text(""), value(flat(10, 10, 1, 1.0f))},
          {{"alignment", 3LL}, {"background", core::Color{0.25f, 0.25f, 0.25f, 1.0f}}});
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  const core::ImageBuffer* out = r.image(0);
  EXPECT_FLOAT_EQ(out->pixel(5, 5, 0), plane[5 * kPlaneWidth + 5]);
  // Column 100 lies in A but outside its mask, and B begins at column 170, so neither half can
  // supply it and the background shows. The mask is not stretched to A's size.
  EXPECT_EQ(out->pixel(100, 5, 0), 0.25f);
  EXPECT_EQ(out->pixel(5, 50, 0), 0.25f);
}

TEST_F(HalvesNodeTest, OneChannelHalfBReadsAsConverted) {
  // B is one channel: features still align it (about 220 pixels to the
  // right); where B owns the result its missing colour channels read 0.
  const testing::NodeRun r = run({value(half(0, 300, 3, false)), value(half(220, 300, 1, false)), text(""), text("")},
                                 {{"alignment", 2LL}, {"blend", 2LL}});
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  const std::string t = transformText(r);
  // Finds the second comma, so the number after it is the third field, B's shift to the right.
  const std::size_t comma = t.find(',', t.find(',') + 1);
  EXPECT_NEAR(testing::numberAt(t.substr(comma + 1)), 220.0, 0.5) << t;
  const core::ImageBuffer* out = r.image(0);
  EXPECT_NEAR(out->desc.width, 520, 1);
  // Column 450 is past A's 300 columns, so B alone supplies it. The tolerance allows for the
  // fraction of a pixel by which the feature alignment may be off.
  EXPECT_NEAR(out->pixel(450, 100, 0), plane[100 * kPlaneWidth + 450], 0.05f);
  EXPECT_EQ(out->pixel(450, 100, 1), 0.0f);
  EXPECT_EQ(out->pixel(450, 100, 2), 0.0f);
}

TEST_F(HalvesNodeTest, LaserLinesAreFoundAlignedOnAndRemoved) {
  // Neither line texts nor parameters are passed, so the lines have to be found in the pictures
  // and the default modes apply.
  const testing::NodeRun r = run({value(half(0, 300)), value(half(220, 300))});
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  const std::string t = transformText(r);
  // The text carries a warning when the position had to be taken from the overlap setting, so its
  // absence shows the halves were placed by their content.
  EXPECT_EQ(t.find("warning"), std::string::npos) << t;
  const core::ImageBuffer* out = r.image(0);
  EXPECT_NEAR(out->desc.width, 520, 1);
  EXPECT_NEAR(out->desc.height, 300, 1);
  // No red left on the laser rows.
  int red = 0;
  for (int x = 0; x < out->desc.width; ++x) {
    // The two rows of each line plus the row above it, so that red smeared upwards by resampling
    // is counted as well.
    for (int y : {79, 80, 81, 199, 200, 201}) {
      red += out->pixel(x, y, 0) - out->pixel(x, y, 1) > 0.5f ? 1 : 0;
    }
  }
  EXPECT_EQ(red, 0);
  // The overlay marks the lines in yellow.
  const core::ImageBuffer* overlay = r.image(1);
  // Column 100 belongs to A alone, as B starts near 220, so this is the mark of a line found in A.
  EXPECT_EQ(overlay->pixel(100, 80, 0), 1.0f);
  EXPECT_EQ(overlay->pixel(100, 80, 1), 1.0f);
  EXPECT_EQ(overlay->pixel(100, 80, 2), 0.0f);
}

}  // namespace
}  // namespace velto::nodes::detail
