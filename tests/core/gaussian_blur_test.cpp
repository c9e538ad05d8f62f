#include "core/gaussian_blur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tests/core/pixel_test_context.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {
namespace {

using testing::PixelTestContext;

// Direct edge-clamped correlation along rows, then columns, summing the taps
// in ascending order in single precision.
std::vector<float> referenceBlur(const core::ImageBuffer& img, const std::vector<float>& k, int r) {
  const int w = img.desc.width, h = img.desc.height, c = img.desc.channels;
  std::vector<float> rows(static_cast<std::size_t>(w) * h * c), out(rows.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int ch = 0; ch < c; ++ch) {
        float s = 0.0f;
        for (int m = 0; m <= 2 * r; ++m) s += img.pixel(std::clamp(x + m - r, 0, w - 1), y, ch) * k[m];
        rows[(static_cast<std::size_t>(y) * w + x) * c + ch] = s;
      }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int ch = 0; ch < c; ++ch) {
        float s = 0.0f;
        for (int m = 0; m <= 2 * r; ++m)
          s += rows[(static_cast<std::size_t>(std::clamp(y + m - r, 0, h - 1)) * w + x) * c + ch] * k[m];
        out[(static_cast<std::size_t>(y) * w + x) * c + ch] = s;
      }
  return out;
}

void expectEqualsReference(const core::ImageBuffer& result, const std::vector<float>& ref) {
  const int w = result.desc.width, h = result.desc.height, c = result.desc.channels;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int ch = 0; ch < c; ++ch)
        ASSERT_EQ(result.pixel(x, y, ch), ref[(static_cast<std::size_t>(y) * w + x) * c + ch])
            << x << "," << y << "," << ch;
}

std::vector<float> gaussian(int r, float sigma) {
  std::vector<float> k(2 * r + 1);
  float sum = 0;
  for (int i = -r; i <= r; ++i) sum += k[i + r] = std::exp(-0.5f * i * i / (sigma * sigma));
  for (float& v : k) v /= sum;
  return k;
}

float texture(int x, int y, int c) { return std::sin(0.31f * x + 1.7f * c) * std::cos(0.23f * y) + 0.01f * ((x * 7 + y * 13) % 11); }

TEST(GaussianBlurTest, MatchesDirectCorrelationAcrossChannelsAndTileEdges) {
  struct Case {
    int w, h, c, r;
  };
  // Sizes that are not multiples of the tile, with images of every channel
  // count, wide enough that the column pass uses several strips; radii wider
  // than a tile reach across several tiles and past both edges.
  for (Case cs : {Case{300, 10, 1, 2}, Case{259, 33, 2, 4}, Case{70, 261, 3, 3}, Case{37, 29, 4, 5},
                  Case{600, 3, 1, 300}, Case{3, 560, 2, 280}}) {
    PixelTestContext ctx;
    const auto img = ctx.image(cs.w, cs.h, cs.c, texture);
    const auto k = gaussian(cs.r, 0.5f * cs.r + 0.3f);
    const core::ImageBuffer result = applyGaussianBlur(ctx, img, k, cs.r);
    ASSERT_EQ(result.desc.width, cs.w);
    ASSERT_EQ(result.desc.height, cs.h);
    ASSERT_EQ(result.desc.channels, cs.c);
    expectEqualsReference(result, referenceBlur(img, k, cs.r));
  }
}

// Texture with NaN, infinities, -0 and subnormals about the tile rows' seams,
// and a band of -0 across rows 250 .. 261.
float seamSpecials(int x, int y, int c) {
  if (y >= 250 && y < 262 && x % 5 != 1) return -0.0f;
  const int seamRow = y % core::kTileSize;
  if ((seamRow == 0 || seamRow == core::kTileSize - 1) && x % 31 == c) {
    switch ((x / 31 + y / core::kTileSize) % 5) {
      case 0: return std::numeric_limits<float>::quiet_NaN();
      case 1: return std::numeric_limits<float>::infinity();
      case 2: return -std::numeric_limits<float>::infinity();
      case 3: return 0x1p-140f;
      default: return -0.0f;
    }
  }
  return texture(x, y, c);
}

std::vector<float> samplesOf(const core::ImageBuffer& img) {
  const int w = img.desc.width, h = img.desc.height, c = img.desc.channels;
  std::vector<float> out(static_cast<std::size_t>(w) * h * c);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int ch = 0; ch < c; ++ch) out[(static_cast<std::size_t>(y) * w + x) * c + ch] = img.pixel(x, y, ch);
  return out;
}

TEST(GaussianBlurTest, TilesBelowEachOtherInOneRangeMatchTilesBlurredAlone) {
  struct Case {
    int w, h, c, r;
    std::size_t pieces;
    bool specials;
  };
  // Ranges of tiles running down a tile column share the rows a tile's column
  // pass has in common with the tile below. Each result is compared with the
  // same image blurred one tile per range, where every tile filters all its
  // rows itself: one range over whole columns and on into the next column,
  // ranges starting and ending inside a column, reaches of 2 * radius beyond a
  // tile (the shared rows then overlap the ones they replace), last tiles
  // lower than the radius, widths off the vector width.
  for (Case cs : {Case{300, 780, 1, 2, 1, true}, Case{37, 1030, 3, 140, 2, false}, Case{259, 600, 2, 7, 3, true},
                  Case{70, 520, 4, 13, 1, true}, Case{5, 300, 1, 300, 1, false}, Case{520, 530, 4, 3, 2, true},
                  Case{13, 1290, 2, 129, 1, false}}) {
    PixelTestContext ctx(cs.pieces);
    const auto img = ctx.image(cs.w, cs.h, cs.c, cs.specials ? seamSpecials : texture);
    const auto k = gaussian(cs.r, 0.5f * cs.r + 0.3f);
    const core::ImageBuffer result = applyGaussianBlur(ctx, img, k, cs.r);
    PixelTestContext alone(img.tiles.size());
    const core::ImageBuffer expected = applyGaussianBlur(alone, img, k, cs.r);
    const std::vector<float> got = samplesOf(result), want = samplesOf(expected);
    const std::size_t at = testing::firstDifferentSample(got, want);
    ASSERT_EQ(at, want.size()) << cs.w << "x" << cs.h << "x" << cs.c << " r " << cs.r << " pieces " << cs.pieces
                               << ": sample " << at << " is " << got[at] << ", alone " << want[at];
    if (cs.r <= 13) {
      // Blurred alone, the tiles give the direct correlation.
      const std::vector<float> direct = referenceBlur(img, k, cs.r);
      ASSERT_EQ(testing::firstDifferentSample(want, direct), direct.size());
    }
  }
}

TEST(GaussianBlurTest, AsymmetricKernelIsNotFlipped) {
  PixelTestContext ctx;
  const auto img = ctx.image(9, 7, 1, [](int x, int y, int) { return static_cast<float>(x + 10 * y); });
  const core::ImageBuffer out = applyGaussianBlur(ctx, img, {0.0f, 0.0f, 1.0f}, 1);
  // Each output takes the next sample: one pixel left and one up, edges repeat.
  EXPECT_EQ(out.pixel(0, 0, 0), img.pixel(1, 1, 0));
  EXPECT_EQ(out.pixel(3, 2, 0), img.pixel(4, 3, 0));
  EXPECT_EQ(out.pixel(8, 6, 0), img.pixel(8, 6, 0));
}

TEST(GaussianBlurTest, RadiusZeroScalesAndKernelSumIsKept) {
  PixelTestContext ctx;
  const auto img = ctx.image(5, 4, 3, texture);
  const auto copy = applyGaussianBlur(ctx, img, {1.0f}, 0);
  const auto scaled = applyGaussianBlur(ctx, img, {3.0f, 99.0f}, 0);  // entries past 2r are ignored
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(copy.pixel(x, y, c), img.pixel(x, y, c));
        EXPECT_EQ(scaled.pixel(x, y, c), (img.pixel(x, y, c) * 3.0f) * 3.0f);
      }

  const auto flat = ctx.image(20, 20, 1, [](int, int, int) { return 0.5f; });
  const auto doubled = applyGaussianBlur(ctx, flat, {0.5f, 1.0f, 0.5f}, 1);  // sums to 2 per pass
  EXPECT_EQ(doubled.pixel(10, 10, 0), 2.0f);
  const auto kept = applyGaussianBlur(ctx, flat, gaussian(4, 2.0f), 4);
  EXPECT_NEAR(kept.pixel(0, 19, 0), 0.5f, 1e-6);
}

TEST(GaussianBlurTest, ThinImagesAndBrightCorner) {
  PixelTestContext ctx;
  const auto column = ctx.image(1, 40, 2, texture);
  const auto k = gaussian(3, 1.5f);
  expectEqualsReference(applyGaussianBlur(ctx, column, k, 3), referenceBlur(column, k, 3));
  const auto row = ctx.image(40, 1, 2, texture);
  expectEqualsReference(applyGaussianBlur(ctx, row, k, 3), referenceBlur(row, k, 3));

  const auto corner = ctx.image(8, 8, 1, [](int x, int y, int) { return x == 0 && y == 0 ? 1.0f : 0.0f; });
  const auto box = std::vector<float>(5, 0.2f);
  const auto out = applyGaussianBlur(ctx, corner, box, 2);
  // Counted radius + 1 = 3 times per direction: (3 / 5)^2.
  EXPECT_NEAR(out.pixel(0, 0, 0), 0.36f, 1e-6);
}

TEST(GaussianBlurTest, KernelsRoundedToAnExactSumKeepOnes) {
  PixelTestContext ctx;
  const auto ones = ctx.image(90, 7, 2, [](int, int, int) { return 1.0f; });
  // Ones with a different last column: rows are correlated tap by tap.
  const auto edged = ctx.image(90, 7, 2, [](int x, int, int) { return x < 89 ? 1.0f : 0.25f; });
  for (int r : {1, 2, 3, 5, 8, 13, 30}) {
    for (float sigma : {0.4f, 0.5f * r + 0.3f, 2.0f * r}) {
      const std::vector<float> before = gaussian(r, sigma);
      std::vector<float> k = before;
      roundKernelToExactSum(k);
      float sum = 0.0f;
      for (float w : k) sum += w;  // the blur's order
      EXPECT_EQ(sum, 1.0f) << r << " " << sigma;
      for (std::size_t i = 0; i < k.size(); ++i) {
        EXPECT_EQ(k[i], k[k.size() - 1 - i]);
        if (i != static_cast<std::size_t>(r)) {
          EXPECT_LE(std::fabs(k[i] - before[i]), 0x1p-25f);
        }
      }
      const auto flat = applyGaussianBlur(ctx, ones, k, r);
      const auto near = applyGaussianBlur(ctx, edged, k, r);
      for (int y = 0; y < 7; ++y) {
        for (int x = 0; x < 89 - r; ++x) {
          ASSERT_EQ(flat.pixel(x, y, 1), 1.0f) << r << " " << sigma;
          ASSERT_EQ(near.pixel(x, y, 0), 1.0f) << r << " " << sigma << " at " << x;
        }
      }
    }
  }
}

TEST(GaussianBlurTest, NanSpreadsWithinTheRadius) {
  PixelTestContext ctx;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto img = ctx.image(11, 11, 1, [nan](int x, int y, int) { return x == 5 && y == 5 ? nan : 1.0f; });
  const auto out = applyGaussianBlur(ctx, img, gaussian(2, 1.0f), 2);
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 11; ++x) {
      const bool near = std::abs(x - 5) <= 2 && std::abs(y - 5) <= 2;
      EXPECT_EQ(std::isnan(out.pixel(x, y, 0)), near) << x << "," << y;
    }
}

TEST(GaussianBlurTest, ResultHasFreshTilesAndNoOriginPath) {
  PixelTestContext ctx;
  auto img = ctx.image(300, 5, 4, texture);
  img.desc.originPath = "/tmp/source.tif";
  const auto out = applyGaussianBlur(ctx, img, gaussian(1, 1.0f), 1);
  EXPECT_TRUE(out.desc.originPath.empty());
  ASSERT_EQ(out.tiles.size(), 2u);
  EXPECT_NE(out.tiles[0].get(), img.tiles[0].get());
  EXPECT_NE(out.contentHash(), img.contentHash());
}

TEST(GaussianBlurTest, UnusableArgumentsGiveACopy) {
  PixelTestContext ctx;
  const auto img = ctx.image(6, 5, 3, texture);
  for (int radius : {-1, 3}) {  // -1: negative; 3: the kernel below is too short
    const auto out = applyGaussianBlur(ctx, img, {0.25f, 0.5f, 0.25f}, radius);
    EXPECT_EQ(out.desc.width, 6);
    EXPECT_EQ(out.pixel(2, 3, 1), img.pixel(2, 3, 1));
  }
  core::ImageDesc none;
  none.channels = 3;
  core::ImageBuffer empty(none, ctx.pool);
  const auto out = applyGaussianBlur(ctx, empty, {1.0f}, 0);
  EXPECT_TRUE(out.tiles.empty());
}

TEST(GaussianBlurTest, DensePassesGiveTheSameSums) {
  PixelTestContext ctx;
  // Wider than one column strip, with a flat band that takes the shortcut.
  const auto img = ctx.image(150, 37, 3, [](int x, int y, int c) { return y < 9 ? 0.25f : texture(x, y, c); });
  const auto k = gaussian(4, 2.1f);
  std::vector<float> dense(static_cast<std::size_t>(150) * 37 * 3), rows(dense.size());
  for (int y = 0; y < 37; ++y)
    for (int x = 0; x < 150; ++x)
      for (int c = 0; c < 3; ++c) dense[(static_cast<std::size_t>(y) * 150 + x) * 3 + c] = img.pixel(x, y, c);
  gaussianBlurPass(ctx, dense, rows, k, 150, 37, 3, 4, true);
  gaussianBlurPass(ctx, rows, dense, k, 150, 37, 3, 4, false);
  EXPECT_EQ(dense, referenceBlur(img, k, 4));
}

TEST(GaussianBlurTest, PassAndWriteBackOnDenseArrays) {
  PixelTestContext ctx;
  // The pass alone, on a plane, along columns.
  const int w = 3, h = 4;
  const std::vector<float> src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<float> dst(src.size());
  gaussianBlurPass(ctx, src, dst, {1.0f, 0.0f, 0.0f}, w, h, 1, 1, false);  // takes the previous row
  const std::vector<float> expected = {1, 2, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(dst, expected);

  core::ImageDesc desc;
  desc.width = 260;
  desc.height = 258;
  desc.channels = 2;
  core::ImageBuffer target(desc, ctx.pool);
  std::vector<float> dense(static_cast<std::size_t>(260) * 258 * 2);
  for (std::size_t i = 0; i < dense.size(); ++i) dense[i] = static_cast<float>(i);
  ctx.parallelFor(4, CopyDenseToTiles{2, &target, 260, 2, dense.data()});
  EXPECT_EQ(target.pixel(259, 257, 1), dense.back());
  EXPECT_EQ(target.pixel(256, 3, 0), dense[(3 * 260 + 256) * 2]);
}

// The even columns and rows of the two passes, made alone: every sample's
// bits as the whole blur gives them, on sizes odd and even, one pixel wide
// or high, wider than a column strip, with NaN, infinities and both zeros,
// and columns that are flat only at the even positions (so the strips the
// even samples fall into take the constant shortcut where the whole
// blur's do not); one row buffer serves every call, larger and smaller.
TEST(GaussianBlurTest, EvenSamplesAreTheWholeBlursEvenSamples) {
  PixelTestContext ctx;
  struct Case {
    int w, h, channels, radius;
  };
  const Case cases[] = {{1, 1, 1, 3},  {2, 3, 2, 1},   {150, 37, 3, 4}, {37, 29, 4, 3}, {33, 64, 1, 3},
                        {9, 14, 5, 2}, {301, 7, 3, 3}, {64, 1, 2, 3},   {5, 40, 3, 0}};
  std::vector<float> rows;
  for (const Case& c : cases) {
    std::vector<float> src;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        for (int ch = 0; ch < c.channels; ++ch) {
          float v = x % 2 == 0 && x > c.w / 3 ? (y % 3 == 0 ? -0.0f : 0.0f) : texture(x, y, ch);
          if (x < c.w / 3 && (x * 5 + y * 3 + ch) % 23 == 0) {
            const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                      -std::numeric_limits<float>::infinity()};
            v = specials[(x + y) % 3];
          }
          src.push_back(v);
        }
      }
    }
    const std::vector<float> k = c.radius == 1 ? std::vector<float>{0.2f, 0.5f, 0.3f} : gaussian(c.radius, 1.3f);
    std::vector<float> across(src.size()), whole(src.size());
    gaussianBlurPass(ctx, src, across, k, c.w, c.h, c.channels, c.radius, true);
    gaussianBlurPass(ctx, across, whole, k, c.w, c.h, c.channels, c.radius, false);
    const int hw = (c.w + 1) / 2, hh = (c.h + 1) / 2;
    std::vector<float> expected;
    for (int y = 0; y < hh; ++y) {
      for (int x = 0; x < hw; ++x) {
        const std::size_t at = (static_cast<std::size_t>(2 * y) * c.w + 2 * x) * c.channels;
        expected.insert(expected.end(), whole.begin() + static_cast<std::ptrdiff_t>(at),
                        whole.begin() + static_cast<std::ptrdiff_t>(at + c.channels));
      }
    }
    std::vector<float> got(expected.size(), 7.0f);
    gaussianBlurEvenSamples(ctx, src, rows, got, k, c.w, c.h, c.channels, c.radius);
    EXPECT_EQ(testing::firstDifferentSample(got, expected), expected.size())
        << c.w << "x" << c.h << "x" << c.channels << " radius " << c.radius;
  }
}

}  // namespace
}  // namespace velto::nodes::detail
