// Region inpainting and its kernels: the pull-push fill, the squared distance
// transform, the selection, growing, pieces and regions, the tiles handed to
// the callback, the classic fill and the cancel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "core/buffer_pool.h"
#include "nodes/ai_imaging/inpaint_regions.h"
#include "nodes/ai_imaging/pull_push.h"
#include "tests/support/test_image.h"

namespace velto::nodes::detail::inpaint {
namespace {

// The fill works in place and blends by weight: colour 1 at weight 0.25 over fallback 0 gives
// 0.25. Known pixels come back as they were, and the 0.9 stored under weight 0 must not leak into
// the result. Without clamping, weight 7 would turn 0.8 into 5.6.
TEST(PullPush, FillCases) {
  struct Case {
    const char* what;
    int width;
    int height;
    std::vector<float> rgb;
    std::vector<float> weights;
    float fallback;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"1 × 1 at weight 0.25", 1, 1, {1, 1, 1}, {0.25f}, 0.0f, {0.25f, 0.25f, 0.25f}},
      {"all known", 3, 1, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f}, {1, 1, 1}, 0.5f,
       {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f}},
      {"nothing known", 2, 2, std::vector<float>(12, 0.9f), {0, 0, 0, 0}, 0.5f, std::vector<float>(12, 0.5f)},
      {"weights clamped", 1, 1, {0.8f, 0.8f, 0.8f}, {7.0f}, 0.0f, {0.8f, 0.8f, 0.8f}},
  };
  for (const Case& c : cases) {
    std::vector<float> rgb = c.rgb;
    pullPushFill(rgb, c.weights.data(), c.width, c.height, c.fallback);
    ASSERT_EQ(rgb.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < rgb.size(); ++i) EXPECT_NEAR(rgb[i], c.expected[i], 1e-6f) << c.what;
  }
}

// A 20 × 20 hole in a flat 0.2 picture. With fallback 0.2 the centre has to match exactly; with
// 0.5 it may drift towards the fallback, but only a little, staying below 0.25.
TEST(PullPush, HolesTakeTheirSurroundings) {
  constexpr int kSize = 64;
  for (const auto& [fallback, lighter] : {std::pair{0.2f, false}, std::pair{0.5f, true}}) {
    std::vector<float> rgb(kSize * kSize * 3, 0.2f);
    std::vector<float> weights(kSize * kSize, 1.0f);
    for (int y = 20; y < 40; ++y) {
      for (int x = 20; x < 40; ++x) weights[static_cast<std::size_t>(y * kSize + x)] = 0.0f;
    }
    pullPushFill(rgb, weights.data(), kSize, kSize, fallback);
    const float centre = rgb[static_cast<std::size_t>((30 * kSize + 30) * 3)];
    if (lighter) {
      EXPECT_GT(centre, 0.2f);
      EXPECT_LT(centre, 0.25f);
    } else {
      EXPECT_NEAR(centre, 0.2f, 1e-6f);
    }
  }
}

// Zeros are the seeds and kFarDistance marks the other cells. From the seed at x 3, y 4 the corner
// (0, 0) gets 9 + 16 = 25 and (9, 9) gets 36 + 25 = 61. The single row and single column cover
// grids with an extent of 1, and the row has two seeds competing for the cells between them.
TEST(DistanceTransform, ExactSquaredDistances) {
  std::vector<float> grid(100, kFarDistance);
  grid[4 * 10 + 3] = 0.0f;
  squaredDistanceTransform(grid, 10, 10);
  EXPECT_EQ(grid[0], 25.0f);
  EXPECT_EQ(grid[4 * 10 + 3], 0.0f);
  EXPECT_EQ(grid[9 * 10 + 9], 61.0f);
  std::vector<float> line{kFarDistance, 0.0f, kFarDistance, kFarDistance, kFarDistance, 0.0f};
  squaredDistanceTransform(line, 6, 1);
  EXPECT_EQ(line, (std::vector<float>{1, 0, 1, 4, 1, 0}));
  std::vector<float> column{0.0f, kFarDistance, kFarDistance};
  squaredDistanceTransform(column, 1, 3);
  EXPECT_EQ(column, (std::vector<float>{0, 1, 4}));
}

// ---- inpaintRegions --------------------------------------------------------------------

struct InpaintFixture : ::testing::Test {
  // Every image of a test and the results of inpaintRegions draw on this pool.
  core::BufferPool pool;

  // At its default size the picture is smaller than the 512 pixel tile in both directions.
  core::ImageBuffer picture(int width = 300, int height = 260, int channels = 4) {
    return testing::makeImage(pool, width, height, channels, [](int x, int y, int c) {
      return c == 3 ? 0.25f + 0.001f * static_cast<float>(x % 7) : 0.1f + 0.002f * static_cast<float>(x + y + c);
    });
  }
  // Writes the same value to every channel, alpha included, so the selection does not depend on
  // the channel count.
  core::ImageBuffer maskOf(int width, int height, int channels, const std::function<bool(int, int)>& selected) {
    return testing::makeImage(pool, width, height, channels,
                              [&](int x, int y, int) { return selected(x, y) ? 1.0f : 0.0f; });
  }
};

// Context 0 and scale 1 keep lengths in plain image pixels, so the tests can work out hole sizes
// and region distances by hand.
InpaintParams params(float grow, float feather, float context = 0.0f) {
  InpaintParams p;
  p.grow = grow;
  p.feather = feather;
  p.context = context;
  p.scale = 1.0f;
  return p;
}

// With no known pixel left, the one region falls back to mid-grey, sRGB 0.5 or 0.21404 in linear
// light. The empty tile function makes it count as a classic fill.
TEST_F(InpaintFixture, EverythingSelectedBecomesMidGrey) {
  const core::ImageBuffer image = picture();
  const core::ImageBuffer mask = maskOf(300, 260, 1, [](int, int) { return true; });
  InpaintStats stats;
  const core::ImageBuffer out = inpaintRegions(image, mask, params(6, 3, 0.5f), {}, pool, {}, &stats);
  ASSERT_EQ(out.desc.width, 300);
  EXPECT_EQ(stats.componentCount, 1);
  EXPECT_EQ(stats.tileCount, 1);
  EXPECT_EQ(stats.classicFillCount, 1);
  for (int y = 0; y < 260; y += 7) {
    for (int x = 0; x < 300; x += 7) {
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(out.pixel(x, y, c), 0.21404f, 2e-5f) << x << "," << y;
      const float before = image.pixel(x, y, 3);
      const float after = out.pixel(x, y, 3);
      // Compares the bits, which is stricter than a float comparison: 0 and -0 would differ here.
      ASSERT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "alpha is never written";
    }
  }
}

// Nothing selected is reported as an image of width 0 without tiles, not as a copy of the input. A
// caller has to check for that and keep its own picture.
TEST_F(InpaintFixture, NothingSelected) {
  struct Case {
    const char* what;
    core::ImageBuffer mask;
  };
  // The threshold is strict, so 0.5 itself is not selected. In a two-channel mask only the first
  // channel counts.
  const Case cases[] = {
      {"luminance exactly 0.5", testing::makeImage(pool, 300, 260, 3, [](int, int, int) { return 0.5f; })},
      {"second channel only", testing::makeImage(pool, 300, 260, 2, [](int, int, int c) { return c == 1 ? 1.0f : 0.0f; })},
      {"no tiles", core::ImageBuffer{}},
  };
  for (const Case& c : cases) {
    InpaintStats stats;
    // A leftover value, to show that the stats are reset even when the call ends early.
    stats.tileCount = 9;
    int calls = 0;
    const InpaintTileFn count = [&](const std::vector<float>&, const std::vector<float>&, std::vector<float>&) {
      ++calls;
      return false;
    };
    const core::ImageBuffer out = inpaintRegions(picture(), c.mask, params(6, 3), count, pool, {}, &stats);
    EXPECT_EQ(out.desc.width, 0) << c.what;
    EXPECT_TRUE(out.tiles.empty()) << c.what;
    EXPECT_EQ(stats.componentCount, 0);
    EXPECT_EQ(stats.tileCount, 0);
    EXPECT_EQ(calls, 0);
  }
}

TEST_F(InpaintFixture, GrowAddsEveryPixelWithinTheRadius) {
  struct Case {
    float grow;
    int holePixels;
  };
  // Offsets with dx² + dy² ≤ 4: 13; within 3² (9.001): 29.
  // On an image narrower than the tile, reflected rows and columns would
  // show the hole a second time; this one is larger.
  const core::ImageBuffer image = picture(520, 516, 3);
  const core::ImageBuffer mask = maskOf(520, 516, 1, [](int x, int y) { return x == 150 && y == 130; });
  // A radius of 0.4 reaches no neighbour, and a negative one acts as 0, so both leave the single
  // selected pixel.
  for (const Case& c : {Case{0.4f, 1}, Case{0.0f, 1}, Case{-3.0f, 1}, Case{2.0f, 13}, Case{3.0f, 29}}) {
    // Stays -1 if the callback is never called, which then fails the count below.
    int masked = -1;
    const InpaintTileFn look = [&](const std::vector<float>& rgb, const std::vector<float>& tileMask,
                                   std::vector<float>& out) {
      masked = 0;
      for (std::size_t i = 0; i < tileMask.size(); ++i) {
        if (tileMask[i] == 1.0f) {
          ++masked;
          // The hole's colours are cleared before the tile is handed over, so a model cannot see
          // what it is meant to replace.
          EXPECT_EQ(rgb[i * 3], 0.0f);
        }
      }
      // A tile of the right size with the answer true is accepted as a fill.
      out = rgb;
      return true;
    };
    InpaintStats stats;
    inpaintRegions(image, mask, params(c.grow, 0.0f), look, pool, {}, &stats);
    EXPECT_EQ(masked, c.holePixels) << c.grow;
    EXPECT_EQ(stats.componentCount, 1);
  }
}

// Pieces are the connected parts of the selection; regions are groups of nearby pieces that share
// one tile. componentCount reports the pieces, tileCount the regions.
TEST_F(InpaintFixture, PiecesGroupIntoRegions) {
  struct Case {
    const char* what;
    std::function<bool(int, int)> selected;
    int pieces;
    int tiles;
  };
  // Specks 20 px apart share a tile, those 200 px apart do not. The last pattern has x = 10, 14 …
  // 86 (20 columns) and y = 10, 14 … 66 (15 rows), so 300 pieces that do not touch but still fit
  // into one tile.
  const Case cases[] = {
      {"two specks 20 px apart", [](int x, int y) { return y == 100 && (x == 100 || x == 120); }, 2, 1},
      {"two specks 200 px apart", [](int x, int y) { return y == 100 && (x == 40 || x == 240); }, 2, 2},
      {"300 specks", [](int x, int y) { return x >= 10 && x < 90 && y >= 10 && y < 70 && x % 4 == 2 && y % 4 == 2; },
       300, 1},
  };
  for (const Case& c : cases) {
    InpaintStats stats;
    const core::ImageBuffer out =
        inpaintRegions(picture(), maskOf(300, 260, 1, c.selected), params(0.0f, 0.0f), {}, pool, {}, &stats);
    EXPECT_EQ(out.desc.width, 300) << c.what;
    EXPECT_EQ(stats.componentCount, c.pieces) << c.what;
    EXPECT_EQ(stats.tileCount, c.tiles) << c.what;
    EXPECT_EQ(stats.classicFillCount, c.tiles) << c.what;
  }
}

// A callback's result is used only if it answers true and the output holds 512 · 512 · 3 values.
// Otherwise the region is filled classically and counted as such.
TEST_F(InpaintFixture, TileFunctionFillsOrFallsBack) {
  const core::ImageBuffer image = picture(300, 260, 3);
  const core::ImageBuffer mask = maskOf(150, 130, 4, [](int x, int y) { return x >= 60 && x < 70 && y >= 60 && y < 70; });
  struct Case {
    const char* what;
    std::size_t outSize;
    bool answer;
    int classic;
  };
  for (const Case& c : {Case{"a fill", 512 * 512 * 3, true, 0}, Case{"declined", 512 * 512 * 3, false, 1},
                        Case{"wrong size", 512 * 512, true, 1}}) {
    const InpaintTileFn fill = [&](const std::vector<float>& rgb, const std::vector<float>& tileMask,
                                   std::vector<float>& out) {
      EXPECT_EQ(rgb.size(), 512u * 512u * 3u);
      EXPECT_EQ(tileMask.size(), 512u * 512u);
      // The wrong-size case delivers one channel's worth of values yet claims success, so the size
      // has to be checked as well as the answer.
      out.assign(c.outSize, 0.9f);
      return c.answer;
    };
    InpaintStats stats;
    const core::ImageBuffer out = inpaintRegions(image, mask, params(0.0f, 0.0f), fill, pool, {}, &stats);
    EXPECT_EQ(stats.tileCount, 1) << c.what;
    EXPECT_EQ(stats.classicFillCount, c.classic) << c.what;
    // The half-size mask selects image pixels 120 … 139; outside them the
    // image is untouched.
    EXPECT_EQ(out.pixel(110, 130, 0), image.pixel(110, 130, 0)) << c.what;
    // Holds in all three cases: a refused tile still gets the classic fill and does not keep the
    // old pixels.
    EXPECT_NE(out.pixel(130, 130, 0), image.pixel(130, 130, 0)) << c.what;
  }
}

// A cancelled call returns the same empty image as an empty selection; stats.aborted tells the two
// apart. The piece is already counted when the cancel takes effect, but no tile is.
TEST_F(InpaintFixture, CancelDropsEverything) {
  const core::ImageBuffer mask = maskOf(300, 260, 1, [](int x, int y) { return x == 10 && y == 10; });
  InpaintStats stats;
  const core::ImageBuffer out =
      inpaintRegions(picture(), mask, params(6, 3), {}, pool, [] { return true; }, &stats);
  EXPECT_TRUE(stats.aborted);
  EXPECT_EQ(out.desc.width, 0);
  EXPECT_EQ(stats.tileCount, 0);
  EXPECT_EQ(stats.componentCount, 1);
}

// NaN, infinities and huge lengths must neither stop the call from finishing nor change the output
// size or the number of tiles for the single speck.
TEST_F(InpaintFixture, HostileParametersStayBounded) {
  InpaintParams p;
  p.grow = NAN;
  p.feather = 1e30f;
  p.context = -INFINITY;
  p.scale = NAN;
  InpaintStats stats;
  const core::ImageBuffer out = inpaintRegions(picture(40, 30, 1), maskOf(40, 30, 1, [](int x, int y) {
                                                 return x == 20 && y == 15;
                                               }),
                                               p, {}, pool, {}, &stats);
  EXPECT_EQ(out.desc.width, 40);
  EXPECT_EQ(stats.tileCount, 1);
}

}  // namespace
}  // namespace velto::nodes::detail::inpaint
