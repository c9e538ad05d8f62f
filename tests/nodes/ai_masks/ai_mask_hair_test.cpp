// The hair chain's helpers, the band matting with an injected tile function
// and the decontaminated cut-out, on small generated planes and images.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "nodes/ai_masks/hair_band_matting.h"
#include "nodes/ai_masks/hair_compose.h"
#include "nodes/ai_masks/hair_cutout.h"
#include "nodes/ai_masks/hair_helpers.h"
#include "nodes/ai_masks/hair_lookup.h"
#include "nodes/ai_masks/matte_tiles.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"

namespace velto::nodes::detail {
namespace {

using hair_detail::Plane;

// Wraps values given row by row, left to right. The length isn't compared with w * h, so the
// caller has to pass exactly that many.
Plane plane(int w, int h, std::vector<float> v) {
  Plane p;
  p.width = w;
  p.height = h;
  p.values = std::move(v);
  return p;
}

// The environment is declared before the context because members are built in that order and the
// context takes the environment in its constructor.
struct HairHelpers : ::testing::Test {
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx{env, runtime::NodeDescriptor{}};
};

TEST_F(HairHelpers, PlaneToImage) {
  // A plane value goes into the three colour channels unchanged and alpha becomes 1. An empty
  // plane gives an image of width 0 instead of failing.
  const core::ImageBuffer img = hair_detail::planeToImage(plane(2, 1, {0.25f, 1.0f}), env.pool);
  ASSERT_EQ(img.desc.channels, 4);
  EXPECT_EQ(img.pixel(0, 0, 0), 0.25f);
  EXPECT_EQ(img.pixel(0, 0, 2), 0.25f);
  EXPECT_EQ(img.pixel(0, 0, 3), 1.0f);
  EXPECT_EQ(img.pixel(1, 0, 1), 1.0f);
  EXPECT_EQ(hair_detail::planeToImage(Plane{}, env.pool).desc.width, 0);
}

TEST_F(HairHelpers, CropImage) {
  const core::ImageBuffer img = testing::makeImage(env.pool, 300, 260, 3, [](int x, int y, int c) {
    return static_cast<float>(x + 1000 * y + c) * 1e-6f;
  });
  // The rectangle is given in fractions of the image as left, top, right and bottom, so 0, 0, 1, 1
  // must return the image unchanged.
  const core::ImageBuffer whole = cropImage(ctx, img, {0, 0, 1, 1});
  ASSERT_EQ(whole.desc.width, 300);
  ASSERT_EQ(whole.desc.height, 260);
  EXPECT_EQ(whole.pixel(299, 259, 2), img.pixel(299, 259, 2));
  EXPECT_EQ(whole.pixel(257, 3, 1), img.pixel(257, 3, 1));
  // In pixels this rectangle runs from 150 to 150.03 across and has no height. The crop still
  // holds at least one pixel in each direction, the one at (150, 130).
  const core::ImageBuffer thin = cropImage(ctx, img, {0.5f, 0.5f, 0.5001f, 0.5f});
  EXPECT_EQ(thin.desc.width, 1);
  EXPECT_EQ(thin.desc.height, 1);
  EXPECT_EQ(thin.pixel(0, 0, 0), img.pixel(150, 130, 0));
  // A left edge of 1.0 would start at column 300, one past the last. The start is limited to
  // column 299, so the crop is the last column and not an empty image.
  const core::ImageBuffer last = cropImage(ctx, img, {1.0f, 0.0f, 1.0f, 1.0f});
  EXPECT_EQ(last.desc.width, 1);
  EXPECT_EQ(last.pixel(0, 10, 0), img.pixel(299, 10, 0));
}

TEST_F(HairHelpers, ChamferDistance) {
  // A lone set pixel has distance 1, so the area outside the plane counts as unset. Without this
  // rule a fully set plane would have no nearest empty pixel at all.
  EXPECT_EQ(chamferDistance(plane(1, 1, {1})).values, std::vector<float>{1.0f});
  const Plane d = chamferDistance(plane(5, 5, std::vector<float>(25, 1.0f)));
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 5; ++x) {
      // With all pixels set, the nearest unset place is beyond the closest border. The centre (2,
      // 2) is two pixels from each side, so its distance is 3, and the border pixels have 1.
      const int ring = std::min({x, y, 4 - x, 4 - y}) + 1;
      EXPECT_FLOAT_EQ(d.at(x, y), static_cast<float>(ring)) << x << "," << y;
    }
  }
  // A value of 0.4 counts as unset, so it gets distance 0 itself instead of 1 for lying next to
  // the 0.
  EXPECT_EQ(chamferDistance(plane(2, 1, {0, 0.4f})).values, (std::vector<float>{0, 0}));
}

TEST_F(HairHelpers, PickSpreadPoints) {
  // A flat plane with one peak at index 20 * 100 + 30, so the first choice can be nothing but (30,
  // 20).
  Plane d = matte_detail::filledPlane(100, 50, 1.0f);
  d.values[static_cast<std::size_t>(20 * 100 + 30)] = 5.0f;
  const auto one = pickSpreadPoints(d, 1, 0.5f);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (std::pair<int, int>{30, 20}));
  // The limit of 6 is above the peak of 5, so not even the first point is taken.
  EXPECT_TRUE(pickSpreadPoints(d, 3, 6.0f).empty()) << "the maximum lies below minValue";
  const auto many = pickSpreadPoints(d, 6, 0.5f);
  ASSERT_GE(many.size(), 2u);
  // Points must be at least 6 % of the 100-pixel width apart, here 6 pixels. The pairs are
  // compared by squared distance, 36, which needs no root. On the flat rest of the plane this
  // spacing is the one thing that keeps the points from clustering.
  const float minSep = 100 * 0.06f;
  for (std::size_t i = 0; i < many.size(); ++i) {
    for (std::size_t j = i + 1; j < many.size(); ++j) {
      const float dx = static_cast<float>(many[i].first - many[j].first);
      const float dy = static_cast<float>(many[i].second - many[j].second);
      EXPECT_GE(dx * dx + dy * dy, minSep * minSep);
    }
  }
  EXPECT_TRUE(pickSpreadPoints(Plane{}, 3, 0.0f).empty());
}

TEST_F(HairHelpers, ChooseSamVariant) {
  const Plane hair = plane(4, 1, {1, 1, 0, 0});
  // It shares one pixel with the hair, and both together cover two: 1 / 2 = 0.5.
  const Plane a = plane(4, 1, {1, 0, 0, 0});  // IoU 0.5
  const Plane b = plane(4, 1, {0, 1, 0, 0});  // IoU 0.5
  const Plane full = plane(4, 1, {1, 1, 0, 0});  // IoU 1
  {
    const Plane planes[3] = {a, b, b};
    const float scores[3] = {0.2f, 0.3f, 0.3f};
    // All three overlap equally well, so the score decides: 0.3 beats 0.2. The third plane equals
    // the second in both overlap and score, and the earlier one is kept.
    EXPECT_EQ(chooseSamVariant(planes, scores, hair), 1) << "equal IoU: the higher score; a tie stays";
  }
  {
    const Plane planes[3] = {a, b, full};
    const float scores[3] = {0.9f, 0.9f, 0.1f};
    // The overlap comes before the score: an IoU of 1 with score 0.1 wins over 0.5 with 0.9.
    EXPECT_EQ(chooseSamVariant(planes, scores, hair), 2);
  }
  {
    // Empty planes and a plane of another size than the hair can't be compared and are skipped,
    // however high their score. Index 0 comes back when nothing is left, so the caller has to be
    // able to deal with an unusable plane there.
    const Plane planes[3] = {Plane{}, plane(2, 1, {1, 1}), Plane{}};
    const float scores[3] = {0, 1, 1};
    EXPECT_EQ(chooseSamVariant(planes, scores, hair), 0) << "no usable plane";
  }
}

// Shows who wins when the classes, SAM and the user disagree: sure classes outrank SAM, and the
// user's points outrank both near where they were set.
TEST_F(HairHelpers, RefineSamHair) {
  // 40 × 1 grid: sure hair everywhere (hair 1, background 0).
  hair_detail::ClassGrid grid;
  grid.background = matte_detail::filledPlane(40, 1, 0.0f);
  grid.hair = matte_detail::filledPlane(40, 1, 1.0f);
  grid.bodySkin = matte_detail::filledPlane(40, 1, 0.0f);
  grid.faceSkin = grid.bodySkin;
  grid.clothes = grid.bodySkin;
  grid.others = grid.bodySkin;
  // Handed over as a bare pointer without a length, so it has to hold one value for each grid
  // cell, here 40.
  const std::vector<float> sam(40, 0.0f);
  const Plane plain = refineSamHair(grid, sam.data(), nullptr, nullptr);
  EXPECT_EQ(plain.values, std::vector<float>(40, 1.0f)) << "sure hair whatever SAM says";
  // A point at the left edge with label 0, which removes. The points are passed as a begin and end
  // pointer, so a single one is the range from its address to the next.
  const vision::SamPoint remove{0.0f, 0.5f, 0, 1};
  const Plane cleared = refineSamHair(grid, sam.data(), &remove, &remove + 1);
  // Column 5 is within the inner radius and is cleared completely; column 30 is outside the outer
  // radius and keeps its sure hair. The columns between the two radii are left untested.
  EXPECT_EQ(cleared.at(5, 0), 0.0f) << "within 10.24 grid pixels of the remove point";
  EXPECT_EQ(cleared.at(30, 0), 1.0f) << "beyond 20.48";
  // Sure face skin vetoes SAM; an add point lifts the veto.
  grid.hair = matte_detail::filledPlane(40, 1, 0.0f);
  grid.faceSkin = matte_detail::filledPlane(40, 1, 1.0f);
  const std::vector<float> samAll(40, 1.0f);
  EXPECT_EQ(refineSamHair(grid, samAll.data(), nullptr, nullptr).at(5, 0), 0.0f);
  const vision::SamPoint add{0.0f, 0.5f, 1, 1};
  // The point lifts the veto and SAM's answer of 1 comes through. SAM says hair here, so the case
  // doesn't tell whether a point adds hair without it.
  EXPECT_EQ(refineSamHair(grid, samAll.data(), &add, &add + 1).at(5, 0), 1.0f);
}

// A tile's blended rows read each sample as RowLookup::at does, bit for bit:
// with taps that stay within eight samples of a plane row for eight columns
// (enlarging placements of each kind) and taps that do not (reducing ones and
// the last columns of a row), for planes narrower than eight samples, tiles
// off the vector width, and planes holding -0, NaN, infinities and
// subnormals, through at() and row() alike.
TEST_F(HairHelpers, BlendedRowsReadTheSamplesOfRowLookup) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Values for which a faster way of blending could easily differ: the sign of zero, NaN,
  // infinities times a weight of 0, and subnormals, which are lost if they are flushed to zero.
  const float specials[] = {-0.0f, nan, inf, -inf, 1e-40f, -1e-40f, 1.0f, 0.5f};
  auto makePlane = [&](int w, int h, int salt) {
    Plane p = matte_detail::filledPlane(w, h, 0.0f);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const float u = testing::hashedUnit(x, y, salt, 7);
        // About a fifth of the samples are special: u below 0.2 gives an index from 0 to 7, for
        // example u = 0.1 gives 4, a subnormal. The rest spread from −0.4 up to 2, so u = 0.5
        // gives 0.5.
        p.values[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
            u < 0.2f ? specials[static_cast<std::size_t>(u * 40.0f) % 8] : u * 3.0f - 1.0f;
      }
    }
    return p;
  };
  // The ways a plane can lie under the target: stretched to its size, as a grid with a fixed step,
  // by a given scale, or one to one.
  enum class Placement { Sampler, Grid, Scaled, Identity };
  struct Case {
    Placement placement;
    int target;  // columns
    int source;  // the planes' width (grid: cells)
    float scale;  // grid: the step; scaled: the scale
  };
  // For a grid the number of cells is the target width divided by the step, rounded up: 300 / 7
  // gives 43 and 17 / 7 gives 3. For a scale it is source columns per target column, so 0.6827
  // enlarges 205 columns to 300 and 2.0 reduces 600.
  const std::vector<Case> cases = {
      {Placement::Sampler, 447, 300, 0},     {Placement::Sampler, 300, 37, 0},   {Placement::Sampler, 300, 512, 0},
      {Placement::Sampler, 300, 5, 0},       {Placement::Sampler, 300, 9, 0},    {Placement::Sampler, 263, 263, 0},
      {Placement::Grid, 300, 43, 7},         {Placement::Grid, 517, 259, 2},     {Placement::Grid, 17, 3, 7},
      {Placement::Scaled, 300, 205, 0.6827f}, {Placement::Scaled, 300, 300, 1.0f}, {Placement::Scaled, 300, 600, 2.0f},
      {Placement::Identity, 270, 270, 1.0f}};
  const int targetRows = 5;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(k.placement)) + ": " + std::to_string(k.source) + " to " +
                 std::to_string(k.target));
    // Three source rows stretched to five target rows, so neighbouring target rows read some of
    // the same source rows. That is where blends kept from the row before would show if they were
    // stale.
    const int sourceRows = 3;
    const Plane first = makePlane(k.source, sourceRows, 1);
    const Plane second = makePlane(k.source, sourceRows, 2);
    hair_detail::Taps columns;
    switch (k.placement) {
      case Placement::Sampler: columns = hair_detail::samplerTaps(k.target, k.source); break;
      case Placement::Grid: columns = hair_detail::gridTaps(k.target, static_cast<int>(k.scale), k.source); break;
      case Placement::Scaled: columns = hair_detail::scaledTaps(k.target, k.scale, k.source, false); break;
      case Placement::Identity: columns = hair_detail::scaledTaps(k.target, 1.0f, k.source, true); break;
    }
    const hair_detail::Taps rows = hair_detail::samplerTaps(targetRows, sourceRows);
    int mismatches = 0;
    const auto compare = [&](float got, float want, const std::string& where) {
      // Bits are compared because == would call NaN unequal to itself and take −0 for 0. The count
      // goes up on a mismatch only, and the first three are printed; the check after the loops
      // still fails for any number.
      if (std::bit_cast<std::uint32_t>(got) != std::bit_cast<std::uint32_t>(want) && ++mismatches <= 3) {
        ADD_FAILURE() << where << ": " << got << " for " << want;
      }
    };
    for (int x0 = 0; x0 < k.target; x0 += core::kTileSize) {
      // The last tile of a row is usually narrower than the others, which gives counts that aren't
      // a multiple of the vector width.
      const auto count = static_cast<std::size_t>(std::min(core::kTileSize, k.target - x0));
      // Made once for each tile and then moved from row to row by select(), so it can carry work
      // over. The lookups it is compared with are made anew for each row and carry nothing.
      hair_detail::BlendedRows<2> blended({&first, &second}, columns, static_cast<std::size_t>(x0), count);
      for (int y = 0; y < targetRows; ++y) {
        blended.select(rows, y);
        const hair_detail::RowLookup lookups[2] = {{first, rows, y}, {second, rows, y}};
        for (std::size_t p = 0; p < 2; ++p) {
          std::vector<float> row(count);
          // row() fills all `count` values in one go and at() reads them singly. Both have to
          // agree with the lookup, since callers may use either.
          blended.row(p, row.data());
          for (std::size_t c = 0; c < count; ++c) {
            const float want = lookups[p].at(columns, static_cast<std::size_t>(x0) + c);
            const std::string where = "plane " + std::to_string(p) + " at " + std::to_string(x0 + static_cast<int>(c)) +
                                      "," + std::to_string(y);
            compare(blended.at(p, c), want, where);
            compare(row[c], want, where + " along the row");
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// The write-back keeps each source row's column blends for the output rows
// that read it: on masks off the tile in both directions, working planes at
// the mask's size, smaller, larger and of one pixel, with and without a
// protect plane, and samples of -0, NaN, infinities and subnormals in every
// plane and in the mask, every sample of the mask is the pixel rule's, bit
// for bit, which reads each plane through RowLookup at every pixel.
TEST_F(HairHelpers, BandWriteBackMatchesThePixelRuleBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float specials[] = {-0.0f, nan, inf, -inf, 1e-40f, 1.0f, 0.0f, 0.5f, 2.0f};
  // A special sample at about a quarter of the pixels of each plane, placed
  // apart from plane to plane.
  auto value = [&](int x, int y, int salt) {
    const float h = testing::hashedUnit(x, y, salt, 3);
    // Below 0.25 the factor 36 spreads the hash over the indices 0 to 8, so all nine specials
    // occur. The other samples come from a second hash and run from −0.1 to 1.1, a little outside
    // the unit range, so that clamping has work to do.
    if (h < 0.25f) return specials[static_cast<std::size_t>(h * 36.0f) % 9];
    return testing::hashedUnit(x, y, salt + 100, 3) * 1.2f - 0.1f;
  };
  auto workPlane = [&](int w, int h, int salt) {
    Plane p = matte_detail::filledPlane(w, h, 0.0f);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) p.values[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x] = value(x, y, salt);
    }
    return p;
  };
  struct Case {
    int width;  // the mask
    int height;
    int workWidth;  // band, sure and alpha
    int workHeight;
    int protectWidth;  // 0: none
    int protectHeight;
  };
  // The first case has the working planes at the mask's own size, which takes the one-to-one path;
  // 205 × 178 enlarges, 600 × 520 reduces, and 1 × 1 has no neighbour to blend with.
  const std::vector<Case> cases = {
      {300, 260, 300, 260, 0, 0},   {300, 260, 205, 178, 37, 23}, {513, 7, 350, 5, 513, 7},
      {257, 1, 1, 1, 3, 1},         {1, 300, 1, 205, 1, 1},       {300, 260, 600, 520, 300, 260},
      {260, 300, 178, 205, 512, 512},
      // Eight pixels at a time and the rest one by one.
      {8, 3, 8, 3, 0, 0},           {17, 5, 12, 4, 17, 5},        {263, 9, 180, 6, 37, 3},
      {15, 2, 40, 7, 3, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(k.height) + " from " + std::to_string(k.workWidth) +
                 "x" + std::to_string(k.workHeight) + " protect " + std::to_string(k.protectWidth));
    const Plane band = workPlane(k.workWidth, k.workHeight, 1);
    const Plane sure = workPlane(k.workWidth, k.workHeight, 2);
    const Plane alpha = workPlane(k.workWidth, k.workHeight, 3);
    const Plane protect = k.protectWidth > 0 ? workPlane(k.protectWidth, k.protectHeight, 4) : Plane{};
    // The three colour channels start with the same value and alpha gets another one. The
    // write-back has to leave alpha alone, and a changed alpha would be noticed because it differs
    // from the colour.
    const auto maskSample = [&](int x, int y, int c) { return c == 3 ? value(x, y, 9) : value(x, y, 5); };
    core::ImageBuffer mask = testing::makeImage(env.pool, k.width, k.height, 4, maskSample);
    // Made from the same samples as the mask, so both start out equal. The rule below changes this
    // copy and writeBandBack changes the other.
    core::ImageBuffer expected = testing::makeImage(env.pool, k.width, k.height, 4, maskSample);
    {
      // The pixel rule.
      const int W = k.width;
      const int H = k.height;
      // At equal size the samples are read one to one. Otherwise the scale is working columns per
      // mask column, for example 205 / 300 = 0.683.
      const bool sameSize = band.width == W && band.height == H;
      const float sx = static_cast<float>(band.width) / static_cast<float>(W);
      const float sy = static_cast<float>(band.height) / static_cast<float>(H);
      const hair_detail::Taps columns = sameSize ? hair_detail::scaledTaps(W, 1.0f, W, true)
                                                 : hair_detail::scaledTaps(W, sx, band.width, false);
      const hair_detail::Taps rows = sameSize ? hair_detail::scaledTaps(H, 1.0f, H, true)
                                              : hair_detail::scaledTaps(H, sy, band.height, false);
      // No protect plane is the same as one that is 0 everywhere: s becomes 0 and the mask may
      // rise freely. One pixel is enough, since it is stretched over the whole mask.
      const Plane none = matte_detail::filledPlane(1, 1, 0.0f);
      const Plane& guard = protect.wellFormed() ? protect : none;
      const hair_detail::Taps guardColumns = hair_detail::samplerTaps(W, guard.width);
      const hair_detail::Taps guardRows = hair_detail::samplerTaps(H, guard.height);
      for (int y = 0; y < H; ++y) {
        const hair_detail::RowLookup lu(band, rows, y);
        const hair_detail::RowLookup lf(sure, rows, y);
        const hair_detail::RowLookup la(alpha, rows, y);
        const hair_detail::RowLookup lg(guard, guardRows, y);
        for (int x = 0; x < W; ++x) {
          const auto xx = static_cast<std::size_t>(x);
          const float u = lu.at(columns, xx);
          const float fv = lf.at(columns, xx);
          // The sure part plus the band's share of the model's alpha. The test isn't just a
          // shortcut: outside the band u is 0, and 0 times an infinite or NaN alpha would turn a
          // good value into NaN.
          float v = u > 0.0f ? fv + u * la.at(columns, xx) : fv;
          const float s = hair_detail::smooth(0.8f, 0.95f, lg.at(guardColumns, xx));
          const float old = expected.pixel(x, y, 0);
          // Protection holds back a rise and lets a fall pass. With an old value of 0.2, a new one
          // of 0.8 and s = 0.5 the result is 0.5; with s = 1 it stays at 0.2.
          if (v > old) v = old + (v - old) * (1.0f - s);
          v = hair_detail::snapMask(hair_detail::clamp01(v));
          for (int c = 0; c < 3; ++c) expected.setPixel(x, y, c, v);
        }
      }
    }
    // Works on the mask in place, reading the old value and writing the new one at the same pixel.
    // It therefore needs the untouched start values, which the rule above left alone by using its
    // own copy.
    hair_detail::writeBandBack(ctx, mask, band, sure, alpha, protect);
    int mismatches = 0;
    for (int ty = 0; ty < mask.tilesDown(); ++ty) {
      for (int tx = 0; tx < mask.tilesAcross(); ++tx) {
        const float* got = mask.tile(tx, ty)->data;
        const float* want = expected.tile(tx, ty)->data;
        // Goes over whole tiles, including the part of an edge tile that lies beyond the image, so
        // a write past the last column or row is found too.
        for (std::size_t i = 0; i < static_cast<std::size_t>(core::kTileSize) * core::kTileSize * 4; ++i) {
          if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i]) && ++mismatches <= 3) {
            ADD_FAILURE() << "tile " << tx << "," << ty << " sample " << i << ": " << got[i] << " for " << want[i];
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// The separation pass keeps each grid row's column blends for the pixel rows
// that read it: on images off the tile in both directions of one to four
// channels, grids of steps 2 and 7, shares smaller and of the image's size
// (and one not well formed), with models, masks and colours holding -0, NaN,
// infinities and subnormals, every sample of the new mask is the pixel
// rule's, bit for bit, which reads each plane through RowLookup at every
// pixel.
TEST_F(HairHelpers, SeparationMatchesThePixelRuleBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float specials[] = {-0.0f, nan, inf, -inf, 1e-40f, 1.0f, 0.0f, 0.5f};
  // Mostly inside the unit range, so most pixels take the whole separation.
  auto value = [&](int x, int y, int salt) {
    const int i = x * 7 + y * 13 + salt * 5;
    // One pixel in eleven along a row gets a special value; the offset by salt moves the pattern
    // from plane to plane. With x = y = 0 and salt 11, i is 55 and the sample is specials[5],
    // which is 1.
    if (i % 11 == 0) return specials[static_cast<std::size_t>(i / 11) % 8];
    return testing::hashedUnit(x, y, salt, 5) * 1.1f - 0.05f;
  };
  auto makePlane = [&](int w, int h, int salt, float low, float high) {
    Plane p = matte_detail::filledPlane(w, h, 0.0f);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        p.values[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
            low + (high - low) * value(x, y, salt);
      }
    }
    return p;
  };
  struct Case {
    int width;
    int height;
    int channels;
    int step;
    int shareSize;  // 0: the image's size; -1: not well formed
    float softness = 0.3f;
  };
  const std::vector<Case> cases = {{300, 260, 3, 7, 37}, {300, 260, 4, 2, 0}, {257, 1, 1, 2, 5},
                                   {1, 300, 2, 7, 512},  {513, 9, 4, 7, -1},  {260, 300, 3, 3, 64},
                                   // Eight pixels at a time and the rest one by one, with
                                   // exponents of 1 (softness 0 and NaN) and 2/3.
                                   {8, 3, 3, 2, 5, 0.0f}, {9, 4, 4, 3, 0, 1.0f}, {17, 2, 1, 7, 37, nan},
                                   {263, 5, 3, 7, 64, 0.7f}, {16, 9, 2, 2, -1, 0.3f}, {15, 1, 3, 2, 3, 0.5f}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(k.height) + " n " + std::to_string(k.channels) +
                 " step " + std::to_string(k.step) + " share " + std::to_string(k.shareSize) + " softness " +
                 std::to_string(k.softness));
    // Grid cells needed to cover the image, rounded up: 300 pixels at step 7 give 43 cells, the
    // last one only partly used.
    const int gw = (k.width + k.step - 1) / k.step;
    const int gh = (k.height + k.step - 1) / k.step;
    hair_detail::SkinSeparation models;
    models.step = k.step;
    // Light skin against dark hair. Red is about 0.6 to 0.9 for skin and 0 to 0.2 for hair, so
    // ordinary samples differ by far more than the colour distance needed below, and the
    // separation isn't skipped.
    models.skin = {makePlane(gw, gh, 1, 0.2f, 1.0f), makePlane(gw, gh, 2, 0.6f, 0.9f), makePlane(gw, gh, 3, 0.4f, 0.6f),
                   makePlane(gw, gh, 4, 0.3f, 0.5f)};
    models.hair = {makePlane(gw, gh, 5, 0.2f, 1.0f), makePlane(gw, gh, 6, 0.0f, 0.2f), makePlane(gw, gh, 7, 0.0f, 0.15f),
                   makePlane(gw, gh, 8, 0.0f, 0.1f)};
    models.coverage = makePlane(gw, gh, 9, 0.0f, 0.1f);
    models.gaps = makePlane(gw, gh, 10, 0.0f, 1.0f);
    const auto share = [&](int salt) {
      // An empty plane stands for a share that isn't available; it has to act like a plane of
      // zeros.
      if (k.shareSize < 0) return Plane{};
      return k.shareSize == 0 ? makePlane(k.width, k.height, salt, 0.0f, 1.0f)
                              : makePlane(k.shareSize, k.shareSize, salt, 0.0f, 1.0f);
    };
    const Plane faceShare = share(11);
    const Plane hairShare = share(12);
    const core::ImageBuffer image = testing::makeImage(env.pool, k.width, k.height, k.channels,
                                                       [&](int x, int y, int c) { return value(x, y, 13 + c); });
    const core::ImageBuffer person = testing::makeImage(env.pool, k.width, k.height, 4, [&](int x, int y, int) {
      // Every ninth column has no person, written as −0 so that a test of the sign bit instead of
      // the value would be caught.
      return x % 9 == 4 ? -0.0f : value(x, y, 17) * 2.0f;
    });
    const core::ImageBuffer hair =
        testing::makeImage(env.pool, k.width, k.height, 4, [&](int x, int y, int) { return value(x, y, 18) * 0.6f; });
    const float softness = k.softness;
    const core::ImageBuffer out =
        hair_detail::separateHairPixels(ctx, image, person, hair, models, faceShare, hairShare, softness);
    ASSERT_EQ(out.desc.width, k.width);
    ASSERT_EQ(out.desc.channels, 4);

    // The pixel rule.
    const int W = k.width;
    const int H = k.height;
    const hair_detail::Taps gx = hair_detail::gridTaps(W, k.step, gw);
    const hair_detail::Taps gy = hair_detail::gridTaps(H, k.step, gh);
    const Plane zero = matte_detail::filledPlane(1, 1, 0.0f);
    const Plane& face = faceShare.wellFormed() ? faceShare : zero;
    const Plane& hairPlane = hairShare.wellFormed() ? hairShare : zero;
    const hair_detail::Taps faceColumns = hair_detail::samplerTaps(W, face.width);
    const hair_detail::Taps faceRowTaps = hair_detail::samplerTaps(H, face.height);
    const hair_detail::Taps hairColumns = hair_detail::samplerTaps(W, hairPlane.width);
    const hair_detail::Taps hairRowTaps = hair_detail::samplerTaps(H, hairPlane.height);
    // lo cuts off both ends of the mix, and a softer setting cuts less and lifts thin strands
    // more. Softness 0.3 gives lo = 0.17, span = 0.66 and gamma = 1 / 1.15 = 0.87. NaN is clamped
    // to 0 and behaves like softness 0.
    const float lo = 0.2f - 0.1f * hair_detail::clamp01(softness);
    const float gamma = 1.0f / (1.0f + 0.5f * hair_detail::clamp01(softness));
    const float span = 1.0f - 2.0f * lo;
    const int n = k.channels;
    int mismatches = 0;
    for (int y = 0; y < H; ++y) {
      using hair_detail::RowLookup;
      using hair_detail::smooth;
      const RowLookup sc(models.skin.confidence, gy, y), sr(models.skin.red, gy, y), sg(models.skin.green, gy, y),
          sb(models.skin.blue, gy, y), hc(models.hair.confidence, gy, y), hr(models.hair.red, gy, y),
          hg(models.hair.green, gy, y), hb(models.hair.blue, gy, y), cb(models.coverage, gy, y),
          gp(models.gaps, gy, y), fr(face, faceRowTaps, y), hs(hairPlane, hairRowTaps, y);
      for (int xi = 0; xi < W; ++xi) {
        const auto x = static_cast<std::size_t>(xi);
        const float a = hair.pixel(xi, y, 0);
        const float p = person.pixel(xi, y, 0);
        float v = a;
        // Each factor is looked up only if the one before is above 0, and NaN fails that test as
        // well. Without a person or without a colour model on both sides the pixel keeps its old
        // mask value a.
        const float cS = p > 0.0f ? sc.at(gx, x) : 0.0f;
        const float cH = cS > 0.0f ? hc.at(gx, x) : 0.0f;
        const float c = cS * cH;
        if (c > 0.0f) {
          const float s0 = sr.at(gx, x);
          const float s1 = sg.at(gx, x);
          const float s2 = sb.at(gx, x);
          const float d0 = hr.at(gx, x) - s0;
          const float d1 = hg.at(gx, x) - s1;
          const float d2 = hb.at(gx, x) - s2;
          const float dd = d0 * d0 + d1 * d1 + d2 * d2;
          // Squared distance between the two model colours. Below 0.002 skin and hair look alike,
          // the mix can't be measured and the pixel stays as it is; from 0.01 on the result counts
          // in full.
          const float sep = smooth(0.002f, 0.01f, dd);
          if (c * sep > 0.0f) {
            const float i0 = image.pixel(xi, y, 0);
            // The index is limited to the last channel, so a grey image reads channel 0 three
            // times and a two-channel image reads its second channel twice.
            const float i1 = image.pixel(xi, y, std::min(1, n - 1));
            const float i2 = image.pixel(xi, y, std::min(2, n - 1));
            // Position of the pixel on the line from skin colour to hair colour, 0 at skin and 1
            // at hair. In grey, with skin 0.8, hair 0.1 and a pixel of 0.45, it is (−0.35 × −0.7)
            // / 0.49 = 0.5.
            const float tt = ((i0 - s0) * d0 + (i1 - s1) * d1 + (i2 - s2) * d2) / std::max(dd, 0.00000001f);
            // Values up to lo count as pure skin and values from 1 − lo on as pure hair, so slight
            // shading doesn't leave a veil in the mask. The inner clamp also keeps the base of the
            // power from being negative.
            const float alpha = std::pow(hair_detail::clamp01((hair_detail::clamp01(tt) - lo) / span), gamma);
            const float strong = smooth(0.85f, 0.95f, hs.at(hairColumns, x));
            const float e0 = i0 - s0;
            const float e1 = i1 - s1;
            const float e2 = i2 - s2;
            const float q = std::sqrt(s0 * s0 + s1 * s1 + s2 * s2);
            // How far the pixel is from the skin colour, in units of a tolerance that grows with
            // the skin's brightness. At q = 1 the tolerance is 0.084, so a difference of 0.168
            // gives 2, halfway between "skin" at 1 and "not skin" at 3.
            const float distance = std::sqrt(e0 * e0 + e1 * e1 + e2 * e2) / (0.08f * q + 0.004f);
            const float notSkin = smooth(1.0f, 3.0f, distance);
            const float e = std::max(notSkin, strong);
            float target = std::max(alpha, e);
            // Lowering the mask needs no further proof. Raising it does, so the target is worked
            // out again under stricter terms.
            if (target > a) {
              const float cov = smooth(0.0f, 0.05f, cb.at(gx, x));
              const float gap = gp.at(gx, x);
              const float notFace = 1.0f - smooth(0.85f, 0.95f, fr.at(faceColumns, x));
              // The rise goes toward the smaller of the two signs of hair and is scaled by nearby
              // hair or gaps, and by not being sure face. With a = 0.2, e = 0.9, alpha = 0.6, cov
              // = 0.5, no gap and no face, the target is 0.2 + 0.4 × 0.5 = 0.4. The outer max
              // keeps this branch from lowering the mask.
              target = std::max(a, a + (std::min(e, alpha) - a) * std::max(cov, gap) * notFace);
            }
            // The change is applied in proportion to the trust in both models and to their colour
            // distance, so the mask has no hard edge where a model ends.
            v = hair_detail::clamp01(a + (target - a) * c * sep);
          }
        }
        v = hair_detail::snapMask(v);
        const float want[4] = {v, v, v, 1.0f};
        for (int ch = 0; ch < 4; ++ch) {
          const float got = out.pixel(xi, y, ch);
          if (std::bit_cast<std::uint32_t>(got) != std::bit_cast<std::uint32_t>(want[ch]) && ++mismatches <= 3) {
            ADD_FAILURE() << "pixel " << xi << "," << y << " channel " << ch << ": " << got << " for " << want[ch];
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST_F(HairHelpers, ParsePointEntries) {
  struct Case {
    std::string entry;
    bool point;
    float x;
    float y;
    int label;
  };
  // Commas, spaces and tabs all separate, and text after the sign is ignored. "0.25.7" is one
  // number read as 0.25, so the 1 after it is y. Exponents, a missing sign, a lone dot and values
  // outside 0 to 1 give no point, nor does a number too small to be represented, as in the last
  // row.
  const Case cases[] = {
      {"0.4, 0.1, +", true, 0.4f, 0.1f, 1},
      {" 0.62 0.9 -", true, 0.62f, 0.9f, 0},
      {"\t,0.3,0.4+trailing", true, 0.3f, 0.4f, 1},
      {"0.25.7 1 +", true, 0.25f, 1.0f, 1},
      {"1 0 -", true, 1.0f, 0.0f, 0},
      {".5 .5 +", true, 0.5f, 0.5f, 1},
      {". 0.5 +", false, 0, 0, 0},
      {"-0.5 0.5 +", false, 0, 0, 0},
      {"0.5 -0.5 +", false, 0, 0, 0},
      {"1.5 0.5 +", false, 0, 0, 0},
      {"0.3 0.4", false, 0, 0, 0},
      {"0.3 0.4 x", false, 0, 0, 0},
      {"0.3e1 0.4 +", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"0." + std::string(400, '0') + "1 0.5 +", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // A copy, because the parser empties the string it is given. It does so for bad entries too,
    // which lets a caller go on collecting characters without clearing anything.
    std::string entry = c.entry;
    std::vector<vision::SamPoint> points;
    parsePointEntry(entry, points);
    EXPECT_TRUE(entry.empty()) << c.entry;
    ASSERT_EQ(points.size(), c.point ? 1u : 0u) << c.entry;
    if (!c.point) continue;
    EXPECT_FLOAT_EQ(points[0].x, c.x) << c.entry;
    EXPECT_FLOAT_EQ(points[0].y, c.y) << c.entry;
    EXPECT_EQ(points[0].label, c.label) << c.entry;
    // Typed points have priority 0, unlike the points with priority 1 that set and lift vetoes in
    // the RefineSamHair test.
    EXPECT_EQ(points[0].priority, 0);
  }
  // The point text cut at ";" and line feeds, entry by entry.
  const std::string text = "0.4, 0.1, +; 0.62 0.9 -";
  std::vector<vision::SamPoint> points;
  std::string entry;
  // The semicolon added at the end closes the last entry, which would otherwise be collected but
  // not parsed.
  for (char ch : text + ";") {
    if (ch == ';' || ch == '\n') {
      parsePointEntry(entry, points);
    } else {
      entry += ch;
    }
  }
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].label, 1);
  EXPECT_EQ(points[1].label, 0);
}

// ---- band matting ------------------------------------------------------------------

struct BandMatting : HairHelpers {
  static constexpr int W = 40;
  static constexpr int H = 30;
  core::ImageBuffer image = testing::makeImage(env.pool, W, H, 3, [](int x, int, int c) {
    return c == 0 ? (x < 20 ? 0.2f : 0.8f) : 0.5f;
  });
  // Hair on the left half.
  core::ImageBuffer mask = testing::makeImage(env.pool, W, H, 4, [](int x, int, int c) {
    return c == 3 ? 1.0f : (x < 20 ? 1.0f : 0.0f);
  });
  Plane hair = [] {
    Plane p = matte_detail::filledPlane(W, H, 0.0f);
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < 20; ++x) p.values[static_cast<std::size_t>(y * W + x)] = 1.0f;
    }
    return p;
  }();
  Plane noProtect = matte_detail::filledPlane(W, H, 0.0f);
  hair_detail::MattingParams params = [] {
    hair_detail::MattingParams p;
    // Far above the image size, so the work is done at full size unless a test lowers it. Tiles of
    // 16 with an overlap of 4 make several tiles necessary for 40 × 30 pixels.
    p.maxWorkSize = 4096;
    p.tileSize = 16;
    p.overlap = 4;
    return p;
  }();
  int calls = 0;

  // Installs a tile function that answers every pixel with one value and counts its calls. It
  // holds a pointer to the fixture, so it must not outlive it.
  void answer(float value) {
    params.tileFn = [this, value](const std::vector<float>& img, const std::vector<float>& trimap,
                                  std::vector<float>& alpha, std::string&, double& prepare) {
      ++calls;
      // Tiles arrive at their full size of 16 × 16, three colour values and one trimap value for
      // each pixel. The alpha has to have the trimap's length, as any other length is treated as a
      // failure.
      EXPECT_EQ(img.size(), 16u * 16u * 3u);
      EXPECT_EQ(trimap.size(), 16u * 16u);
      alpha.assign(trimap.size(), value);
      prepare = 0.5;
      return true;
    };
  }
};

TEST_F(BandMatting, StrandSoftnessRaisesTheBand) {
  answer(0.5f);
  hair_detail::MattingStats stats;
  ASSERT_TRUE(hair_detail::matteHairBand(ctx, image, mask, hair, noProtect, 1.0f, params, stats, nullptr));
  EXPECT_TRUE(stats.applied);
  EXPECT_EQ(stats.workWidth, W);
  EXPECT_GT(stats.tilesRun, 0);
  EXPECT_EQ(stats.tilesRun, calls);
  // The preparation time is summed over the tiles, 0.5 s for each call.
  EXPECT_DOUBLE_EQ(stats.prepareSeconds, 0.5 * calls);
  // Band: columns 17 … 22 (core shrunk and possible hair grown by r = 3).
  EXPECT_DOUBLE_EQ(stats.bandFraction, 6.0 / 40.0);
  // Strand softness 1 raises the model's alpha to 1 − (1 − 0.5)^2.5 = 0.823. Column 20 was 0
  // before, so the value comes from the band alone. Columns 5 and 35 lie outside the band and keep
  // their exact old values.
  EXPECT_NEAR(mask.pixel(20, 15, 0), 1.0f - std::pow(0.5f, 2.5f), 1e-5);
  EXPECT_EQ(mask.pixel(20, 15, 1), mask.pixel(20, 15, 0));
  EXPECT_EQ(mask.pixel(20, 15, 3), 1.0f);
  EXPECT_EQ(mask.pixel(5, 5, 0), 1.0f);
  EXPECT_EQ(mask.pixel(35, 5, 0), 0.0f);
}

TEST_F(BandMatting, ProtectionKeepsTheMaskFromRising) {
  answer(0.9f);
  // Full protection in a plane of 4 × 3, which is stretched over the mask. Softness is 0 in this
  // test, so the model's 0.9 is used as it is.
  const Plane protect = matte_detail::filledPlane(4, 3, 1.0f);  // any size
  hair_detail::MattingStats stats;
  ASSERT_TRUE(hair_detail::matteHairBand(ctx, image, mask, hair, protect, 0.0f, params, stats, nullptr));
  EXPECT_EQ(mask.pixel(21, 15, 0), 0.0f) << "may not rise in protected regions";
  // Column 18 is also in the band but was 1 before; 0.9 is a fall there, and protection doesn't
  // stop it.
  EXPECT_NEAR(mask.pixel(18, 15, 0), 0.9f, 1e-6) << "may fall";
}

// Failures are reported through the stats while the call still returns true, so the chain can go
// on with the old mask. The return value is false for cancellation.
TEST_F(BandMatting, NoBandAndFailures) {
  answer(0.5f);
  core::ImageBuffer empty = testing::makeImage(env.pool, W, H, 4, [](int, int, int c) { return c == 3 ? 1.0f : 0.0f; });
  hair_detail::MattingStats none;
  // Without hair there is no edge and so no band. That counts as success with nothing applied, and
  // the tile function isn't called.
  ASSERT_TRUE(hair_detail::matteHairBand(ctx, image, empty, matte_detail::filledPlane(W, H, 0.0f), noProtect, 0.0f,
                                         params, none, nullptr));
  EXPECT_FALSE(none.applied);
  EXPECT_EQ(none.bandFraction, 0.0);
  EXPECT_EQ(calls, 0);

  // Fails without giving a reason, so the stats must supply a text of their own.
  params.tileFn = [](const std::vector<float>&, const std::vector<float>&, std::vector<float>&, std::string&,
                     double&) { return false; };
  // Kept for comparison: neither a failed nor a cancelled run may leave a partly changed mask
  // behind.
  const float before = mask.pixel(20, 15, 0);
  hair_detail::MattingStats failed;
  ASSERT_TRUE(hair_detail::matteHairBand(ctx, image, mask, hair, noProtect, 0.0f, params, failed, nullptr));
  EXPECT_EQ(failed.error, "matting failed");
  EXPECT_FALSE(failed.applied);
  EXPECT_EQ(mask.pixel(20, 15, 0), before);

  params.tileFn = [](const std::vector<float>&, const std::vector<float>&, std::vector<float>& alpha,
                     std::string& error, double&) {
    // The function claims success, yet three values can't fill a tile. The length decides, and the
    // text set by the function is passed on.
    alpha.assign(3, 0.0f);  // wrong length
    error = "short";
    return true;
  };
  hair_detail::MattingStats wrong;
  ASSERT_TRUE(hair_detail::matteHairBand(ctx, image, mask, hair, noProtect, 0.0f, params, wrong, nullptr));
  EXPECT_EQ(wrong.error, "short");

  answer(0.5f);
  // Comes last because the context stays cancelled. The tile function works again at this point,
  // so the false result is due to the flag alone.
  ctx.cancelled = true;
  hair_detail::MattingStats cancelled;
  EXPECT_FALSE(hair_detail::matteHairBand(ctx, image, mask, hair, noProtect, 0.0f, params, cancelled, nullptr));
  EXPECT_EQ(mask.pixel(20, 15, 0), before);
}

TEST_F(BandMatting, TileOriginsAndWorkingSize) {
  // Steps of 896 would give 0, 896 and 1792, but a tile of 1024 starting at 1792 would run past
  // 2000. The last origin is pulled back to 2000 − 1024 = 976 and simply overlaps more.
  EXPECT_EQ(matte_detail::tileOrigins(2000, 1024, 1024 - 128), (std::vector<int>{0, 896, 976}));
  EXPECT_EQ(matte_detail::tileOrigins(1024, 1024, 896), std::vector<int>{0});
  // A larger image than the cap works at a reduced size and reads colours
  // from the reduced planes.
  params.maxWorkSize = 20;
  answer(0.5f);
  hair_detail::MattingStats stats;
  ASSERT_TRUE(hair_detail::matteHairBand(ctx, image, mask, hair, noProtect, 0.0f, params, stats, nullptr));
  EXPECT_EQ(stats.workWidth, 20);
  EXPECT_EQ(stats.workHeight, 15);
}

TEST_F(HairHelpers, DownsampleFillAndColourModel) {
  const core::ImageBuffer img = testing::makeImage(env.pool, 4, 4, 2, [](int x, int y, int c) {
    return static_cast<float>(y * 4 + x + 100 * c);
  });
  // Channel 7 doesn't exist in a two-channel image, so the last one is read, which is the one with
  // 100 added. The first cell averages the pixels 0, 1, 4 and 5: 100 + 2.5 = 102.5.
  const Plane d = hair_detail::downsampleChannel(ctx, img, 7, 2, 2);
  EXPECT_FLOAT_EQ(d.at(0, 0), 100.0f + (0 + 1 + 4 + 5) / 4.0f) << "channel limited to the last";
  const Plane v = plane(2, 2, {0.5f, 2.0f, -1.0f, 0.25f});
  // With no confidence anywhere there is nothing to fill from, and the result is 0 instead of a
  // division by a zero weight.
  const Plane none = hair_detail::fillFromConfident(v, matte_detail::filledPlane(2, 2, 0.0f));
  EXPECT_EQ(none.values, std::vector<float>(4, 0.0f));
  const Plane all = hair_detail::fillFromConfident(v, matte_detail::filledPlane(2, 2, 1.0f));
  // Trusted values stay in place but are limited to the unit range: 2 becomes 1 and −1 becomes 0.
  EXPECT_EQ(all.values, (std::vector<float>{0.5f, 1.0f, 0.0f, 0.25f}));
  // Only the first pixel is trusted. The last one takes over its full 1, not a faded share,
  // because the filled value is divided by the confidence that reached it.
  const Plane half = hair_detail::fillFromConfident(plane(3, 1, {1, 0, 0}), plane(3, 1, {1, 0, 0}));
  EXPECT_FLOAT_EQ(half.at(2, 0), 1.0f) << "filled from the confident neighbour";
  hair_detail::ColourSums sums;
  // Colour sums without any coverage: they must be ignored, giving black with confidence 0 so that
  // later steps don't use the colour.
  sums.coverage = matte_detail::filledPlane(3, 3, 0.0f);
  sums.red = sums.green = sums.blue = matte_detail::filledPlane(3, 3, 0.5f);
  const hair_detail::ColourModel m = hair_detail::localColourModel(3, 3, sums, 4);
  EXPECT_EQ(m.red.values, std::vector<float>(9, 0.0f));
  EXPECT_EQ(m.confidence.values, std::vector<float>(9, 0.0f));
  sums.coverage = matte_detail::filledPlane(3, 3, 0.5f);
  const hair_detail::ColourModel full = hair_detail::localColourModel(3, 3, sums, 4);
  // The model's colour is the sum divided by the coverage, 0.5 / 0.5 = 1, and a coverage of 0.5 is
  // already enough for full confidence.
  EXPECT_FLOAT_EQ(full.green.at(1, 1), 1.0f);
  EXPECT_EQ(full.confidence.at(1, 1), 1.0f);
}

// ---- decontaminated cut-out ------------------------------------------------------

TEST_F(HairHelpers, DecontaminatedCutout) {
  // Red hair on the left, blue background on the right, and between them a
  // half-covered column whose colour is the even mix.
  const int w = 40, h = 8;
  // Column 20 holds (0.5, 0, 0.5), half red and half blue, which fits its mask value of 0.5.
  // Taking the blue share out should therefore give back nearly pure red.
  const core::ImageBuffer img = testing::makeImage(env.pool, w, h, 4, [](int x, int, int c) {
    const float red = x < 20 ? 1.0f : (x == 20 ? 0.5f : 0.0f);
    return c == 0 ? red : (c == 2 ? 1.0f - red : (c == 3 ? 1.0f : 0.0f));
  });
  const core::ImageBuffer m = testing::makeImage(env.pool, w, h, 4, [](int x, int, int c) {
    return c == 3 ? 1.0f : (x < 20 ? 1.0f : (x == 20 ? 0.5f : 0.0f));
  });
  const core::ImageBuffer out = hair_detail::decontaminatedCutout(ctx, img, m, 4, true);
  ASSERT_EQ(out.desc.channels, 4);
  EXPECT_GT(out.pixel(20, 4, 0), 0.9f) << "toward the foreground red";
  EXPECT_LT(out.pixel(20, 4, 2), 0.1f);
  // The colour is cleaned, the coverage is not: alpha still has to be the mask value, or the
  // strand would become too solid on a new background.
  EXPECT_EQ(out.pixel(20, 4, 3), 0.5f);
  EXPECT_EQ(out.pixel(5, 4, 0), 1.0f) << "full coverage keeps its colour";
  // With cleaning off the colours are copied as they are and the mask becomes alpha. Columns 0, 20
  // and 39 stand for full, half and no coverage; even where alpha is 0 the colour is kept.
  const core::ImageBuffer plain = hair_detail::decontaminatedCutout(ctx, img, m, 4, false);
  for (int x : {0, 20, 39}) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(plain.pixel(x, 4, c), img.pixel(x, 4, c));
    EXPECT_EQ(plain.pixel(x, 4, 3), m.pixel(x, 4, 0));
  }
  const core::ImageBuffer grey = testing::makeImage(env.pool, w, h, 1, [](int x, int, int) {
    return static_cast<float>(x) / 40.0f;
  });
  // A one-channel image is spread over three colour channels, and cleaning must treat them alike,
  // or grey hair would get a tint.
  const core::ImageBuffer g = hair_detail::decontaminatedCutout(ctx, grey, m, 5, true);
  EXPECT_EQ(g.pixel(20, 2, 0), g.pixel(20, 2, 1));
  EXPECT_EQ(g.pixel(20, 2, 0), g.pixel(20, 2, 2));
}

TEST(HairEncodeSrgb, LimitsToTheUnitRange) {
  struct Case {
    float linear;
    float encoded;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // 0.0031308 is the end of the straight part of the sRGB curve, where the factor is 12.92; 0.5 is
  // on the power part. Values above 1 and +∞ give 1, negative ones and −∞ give 0, and NaN gives 0
  // too, so no NaN gets into the encoded colour.
  const std::vector<Case> cases = {
      {0.0f, 0.0f},     {0.0031308f, 12.92f * 0.0031308f}, {0.5f, 0.7353570f}, {1.0f, 1.0f},
      {4.0f, 1.0f},     {-0.25f, 0.0f},                     {inf, 1.0f},        {-inf, 0.0f},
      {std::nanf(""), 0.0f},
  };
  for (const Case& c : cases) EXPECT_NEAR(hair_detail::encodeSrgb(c.linear), c.encoded, 1e-7f) << c.linear;
}

}  // namespace
}  // namespace velto::nodes::detail
