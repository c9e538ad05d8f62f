// The hair composition and the separation of hair from skin on small class
// grids, colour images and masks: the output masks against their formulas at
// chosen pixels, the optional planes, the snapping near 0 and 1, and
// cancellation.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nodes/ai_masks/hair_compose.h"
#include "nodes/ai_masks/hair_helpers.h"
#include "nodes/ai_masks/hair_lookup.h"
#include "nodes/mask/guided_refine.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using hair_detail::ClassGrid;
using hair_detail::ComposeParams;
using hair_detail::ComposeResult;
using hair_detail::Plane;

Plane filled(int w, int h, float v) { return matte_detail::filledPlane(w, h, v); }

// Six class planes of w × h from a function giving the six values of a cell.
template <class Fn>
ClassGrid grid(int w, int h, Fn fn) {
  ClassGrid g{filled(w, h, 0), filled(w, h, 0), filled(w, h, 0), filled(w, h, 0), filled(w, h, 0), filled(w, h, 0)};
  Plane* planes[6] = {&g.background, &g.hair, &g.bodySkin, &g.faceSkin, &g.clothes, &g.others};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::array<float, 6> v = fn(x, y);
      for (int k = 0; k < 6; ++k) planes[k]->values[static_cast<std::size_t>(y * w + x)] = v[static_cast<std::size_t>(k)];
    }
  }
  return g;
}

// Every pixel (v, v, v, 1) with v = expected(x, y) within tol.
template <class Fn>
void expectMask(const core::ImageBuffer& m, int W, int H, Fn expected, float tol, const char* what) {
  ASSERT_EQ(m.desc.width, W) << what;
  ASSERT_EQ(m.desc.height, H) << what;
  ASSERT_EQ(m.desc.channels, 4) << what;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const float v = m.pixel(x, y, 0);
      ASSERT_NEAR(v, expected(x, y), tol) << what << " at " << x << "," << y;
      ASSERT_EQ(m.pixel(x, y, 1), v) << what;
      ASSERT_EQ(m.pixel(x, y, 2), v) << what;
      ASSERT_EQ(m.pixel(x, y, 3), 1.0f) << what;
    }
  }
}

struct HairCompose : ::testing::Test {
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx{env, runtime::NodeDescriptor{}};

  core::ImageBuffer flatImage(int w, int h, float r, float g, float b) {
    return testing::makeImage(env.pool, w, h, 3, [=](int, int, int c) { return c == 0 ? r : (c == 1 ? g : b); });
  }
  core::ImageBuffer mask(int w, int h, const std::function<float(int, int)>& fn) {
    return testing::makeImage(env.pool, w, h, 4, [&](int x, int y, int c) { return c == 3 ? 1.0f : fn(x, y); });
  }
};

TEST_F(HairCompose, UniformClassesGiveTheShares) {
  // Person everywhere, hair 0.5, face 0.25, body 0.25: hair share 0.5 stays
  // 0.5 through smooth(0.38, 0.62); the rest 0.5 splits half and half.
  const ClassGrid g = grid(4, 4, [](int, int) { return std::array<float, 6>{0, 0.5f, 0.25f, 0.25f, 0, 0}; });
  const core::ImageBuffer img = flatImage(300, 260, 0.4f, 0.3f, 0.2f);
  for (bool fine : {false, true}) {
    ComposeParams params;
    params.fineEdges = fine;
    params.strandSoftness = 0.3f;
    const ComposeResult r = hair_detail::composeMasks(ctx, img, g, nullptr, nullptr, params);
    SCOPED_TRACE(fine);
    ASSERT_FALSE(r.cancelled);
    expectMask(r.hair, 300, 260, [](int, int) { return 0.5f; }, 1e-4f, "hair");
    expectMask(r.faceSkin, 300, 260, [](int, int) { return 0.25f; }, 1e-4f, "face");
    expectMask(r.bodySkin, 300, 260, [](int, int) { return 0.25f; }, 1e-4f, "body");
    expectMask(r.clothes, 300, 260, [](int, int) { return 0.0f; }, 0.0f, "clothes");
    EXPECT_FALSE(r.matting.applied);
  }
}

TEST_F(HairCompose, EmptyPersonAndOptionalPlanes) {
  const core::ImageBuffer img = flatImage(20, 12, 0.5f, 0.5f, 0.5f);
  // Background 1 everywhere: all four masks are 0.
  const ClassGrid none = grid(3, 2, [](int, int) { return std::array<float, 6>{1, 0, 0, 0, 0, 0}; });
  const ComposeResult empty = hair_detail::composeMasks(ctx, img, none, nullptr, nullptr, ComposeParams{});
  for (const core::ImageBuffer* m : {&empty.hair, &empty.faceSkin, &empty.bodySkin, &empty.clothes}) {
    expectMask(*m, 20, 12, [](int, int) { return 0.0f; }, 0.0f, "no person");
  }

  // A hair plane of the grid's size replaces the hair share: all hair, so the
  // other masks get nothing. One of another size, or with a wrong sample
  // count, is ignored.
  const ClassGrid g = grid(3, 2, [](int, int) { return std::array<float, 6>{0, 0.5f, 0, 0.5f, 0, 0}; });
  const Plane allHair = filled(3, 2, 1.0f);
  const ComposeResult replaced = hair_detail::composeMasks(ctx, img, g, &allHair, nullptr, ComposeParams{});
  expectMask(replaced.hair, 20, 12, [](int, int) { return 1.0f; }, 0.0f, "hair plane");
  expectMask(replaced.faceSkin, 20, 12, [](int, int) { return 0.0f; }, 0.0f, "face beside all hair");
  Plane shortPlane = allHair;
  shortPlane.values.pop_back();
  const Plane otherSize = filled(4, 2, 1.0f);
  for (const Plane* ignored : std::vector<const Plane*>{&shortPlane, &otherSize}) {
    const ComposeResult r = hair_detail::composeMasks(ctx, img, g, ignored, nullptr, ComposeParams{});
    expectMask(r.hair, 20, 12, [](int, int) { return 0.5f; }, 1e-4f, "ignored hair plane");
    expectMask(r.faceSkin, 20, 12, [](int, int) { return 0.5f; }, 1e-4f, "face");
  }

  // With the fine stages a person plane of any size is refined instead of
  // the class person; without them it is ignored.
  const Plane noPerson = filled(5, 5, 0.0f);
  ComposeParams fine;
  fine.fineEdges = true;
  fine.separateSkin = false;
  const ComposeResult cut = hair_detail::composeMasks(ctx, img, g, nullptr, &noPerson, fine);
  expectMask(cut.hair, 20, 12, [](int, int) { return 0.0f; }, 0.0f, "person plane of zeros");
  const ComposeResult kept = hair_detail::composeMasks(ctx, img, g, nullptr, &noPerson, ComposeParams{});
  expectMask(kept.hair, 20, 12, [](int, int) { return 0.5f; }, 1e-4f, "person plane without fine edges");
}

TEST_F(HairCompose, MasksFollowTheRefinedPersonAndHair) {
  // A grid with hair on the left, face skin on the right and background at
  // the bottom, and an image with edges: the masks at every pixel against
  // the products of the refined person and hair (recomputed here with the
  // refinement's own parameters).
  const ClassGrid g = grid(8, 8, [](int x, int y) {
    if (y >= 6) return std::array<float, 6>{1, 0, 0, 0, 0, 0};
    if (x < 4) return std::array<float, 6>{0, 0.9f, 0, 0.1f, 0, 0};
    return std::array<float, 6>{0, 0.1f, 0.2f, 0.6f, 0.1f, 0};
  });
  const int W = 64;
  const int H = 48;
  const core::ImageBuffer img = testing::makeImage(env.pool, W, H, 3, [](int x, int y, int c) {
    return (x < 32 ? 0.1f : 0.7f) + (y >= 36 ? 0.2f : 0.0f) + 0.01f * static_cast<float>(c);
  });
  const ComposeResult r = hair_detail::composeMasks(ctx, img, g, nullptr, nullptr, ComposeParams{});
  ASSERT_FALSE(r.cancelled);

  Plane person = filled(8, 8, 0.0f);
  for (std::size_t i = 0; i < 64; ++i) person.values[i] = 1.0f - g.background.values[i];
  GuidedRefineParams pp;
  pp.radius = 6;  // max(2, nearest(0.75 · 64 ÷ 8))
  pp.epsilon = 0.001f;
  pp.detail = 0.0f;
  const GuidedRefineResult a = refineMaskGuided(ctx, img, hair_detail::planeToImage(person, env.pool), pp);
  Plane hs = filled(8, 8, 0.0f);
  for (std::size_t i = 0; i < 64; ++i) {
    const float d = 1.0f - g.background.values[i];
    hs.values[i] = d > 0.000001f ? g.hair.values[i] / d : 0.0f;
  }
  Plane wp = person;
  for (float& v : wp.values) v = hair_detail::smooth(0.05f, 0.5f, v);
  Plane hr = matte_detail::resizePlane(hair_detail::fillFromConfident(hs, wp), W, H);
  for (float& v : hr.values) v = hair_detail::smooth(0.38f, 0.62f, v);
  const GuidedRefineResult b = refineMaskGuided(ctx, img, hair_detail::planeToImage(hr, env.pool), pp);

  const auto hairAt = [&](int x, int y) {
    return hair_detail::snapMask(hair_detail::clamp01(a.mask.pixel(x, y, 0)) *
                                 hair_detail::clamp01(b.mask.pixel(x, y, 0)));
  };
  expectMask(r.hair, W, H, hairAt, 1e-6f, "hair");
  // Face share on the right: 0.6 ÷ 0.9 of the rest, nothing at the bottom.
  const float rightFace = 0.6f / 0.9f;
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{60, 4}, {50, 20}, {40, 10}}) {
    const float pa = hair_detail::clamp01(a.mask.pixel(x, y, 0));
    const float pb = hair_detail::clamp01(b.mask.pixel(x, y, 0));
    EXPECT_NEAR(r.faceSkin.pixel(x, y, 0), hair_detail::snapMask(pa * (1.0f - pb) * rightFace), 1e-3f) << x << "," << y;
    EXPECT_NEAR(r.bodySkin.pixel(x, y, 0), pa * (1.0f - pb) * 0.2f / 0.9f, 1e-3f) << x << "," << y;
  }
  EXPECT_LT(r.faceSkin.pixel(60, 47, 0), 0.01f) << "hardly any person at the bottom";
  EXPECT_LT(r.hair.pixel(10, 47, 0), 0.01f);
  EXPECT_GT(r.hair.pixel(8, 8, 0), 0.9f) << "hair on the left";
}

TEST_F(HairCompose, BandMattingChangesTheSplitOfTheRest) {
  // Hair on the left half of the grid; the tile function answers alpha 1 on
  // every tile, so the matted band around the hair border rises to hair.
  const ClassGrid g = grid(8, 8, [](int x, int) {
    return x < 4 ? std::array<float, 6>{0, 1, 0, 0, 0, 0} : std::array<float, 6>{0, 0, 0, 1, 0, 0};
  });
  const int W = 96;
  const int H = 64;
  const core::ImageBuffer img = testing::makeImage(env.pool, W, H, 3, [](int x, int, int) {
    return x < 48 ? 0.1f : 0.8f;
  });
  ComposeParams params;
  params.fineEdges = true;
  params.separateSkin = false;
  params.matting.maxWorkSize = 64;
  params.matting.tileSize = 32;
  params.matting.overlap = 8;
  int calls = 0;
  params.matting.tileFn = [&](const std::vector<float>&, const std::vector<float>& trimap, std::vector<float>& alpha,
                              std::string&, double& prepare) {
    ++calls;
    alpha.assign(trimap.size(), 1.0f);
    prepare = 0.5;
    return true;
  };
  const ComposeResult r = hair_detail::composeMasks(ctx, img, g, nullptr, nullptr, params);
  ASSERT_FALSE(r.cancelled);
  EXPECT_GT(calls, 0);
  EXPECT_TRUE(r.matting.applied);
  EXPECT_DOUBLE_EQ(r.matting.prepareSeconds, 0.5 * calls);
  // Where the band raised the hair, the face gets what the person leaves
  // beside the new hair value (max(a − c, 0) ≤ 1 − c), never more.
  int raised = 0;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const float c = r.hair.pixel(x, y, 0);
      const float f = r.faceSkin.pixel(x, y, 0);
      ASSERT_LE(f, 1.0f - c + 1e-6f) << x << "," << y;
      if (c > 0.99f && x >= 48) ++raised;
    }
  }
  EXPECT_GT(raised, 0) << "the band reached into the face side";

  // A failing tile keeps the hair mask and reports its text; skin as without matting.
  params.matting.tileFn = [](const std::vector<float>&, const std::vector<float>&, std::vector<float>&,
                             std::string& error, double&) {
    error = "tile broke";
    return false;
  };
  const ComposeResult failed = hair_detail::composeMasks(ctx, img, g, nullptr, nullptr, params);
  EXPECT_FALSE(failed.cancelled);
  EXPECT_EQ(failed.matting.error, "tile broke");
  ComposeParams plain = params;
  plain.matting.tileFn = nullptr;
  const ComposeResult without = hair_detail::composeMasks(ctx, img, g, nullptr, nullptr, plain);
  expectMask(failed.hair, W, H, [&](int x, int y) { return without.hair.pixel(x, y, 0); }, 0.0f, "hair");
  expectMask(failed.faceSkin, W, H, [&](int x, int y) { return without.faceSkin.pixel(x, y, 0); }, 0.0f, "face");
}

TEST_F(HairCompose, CancelledBeforeTheMasks) {
  const ClassGrid g = grid(2, 2, [](int, int) { return std::array<float, 6>{0, 1, 0, 0, 0, 0}; });
  ctx.cancelled = true;
  const ComposeResult r = hair_detail::composeMasks(ctx, flatImage(10, 10, 0.5f, 0.5f, 0.5f), g, nullptr, nullptr,
                                                    ComposeParams{});
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.hair.desc.width, 0);
  EXPECT_TRUE(r.faceSkin.tiles.empty());
}

TEST_F(HairCompose, SnapNearZeroAndOne) {
  const std::pair<float, float> rows[] = {{0.0000009f, 0.0f},  {0.000001f, 0.000001f}, {0.5f, 0.5f},
                                          {0.999999f, 0.999999f}, {0.9999991f, 1.0f},   {1.0f, 1.0f}};
  for (const auto& [in, out] : rows) EXPECT_EQ(hair_detail::snapMask(in), out) << in;
}

// ---- hair against skin -------------------------------------------------------------

constexpr float kSkin[3] = {0.8f, 0.55f, 0.45f};
constexpr float kHair[3] = {0.08f, 0.06f, 0.05f};

struct HairAgainstSkin : HairCompose {
  static constexpr int W = 120;
  static constexpr int H = 80;
  // Skin on the left 70 columns, hair colour on the right.
  core::ImageBuffer image = testing::makeImage(env.pool, W, H, 3, [](int x, int, int c) {
    return x < 70 ? kSkin[c] : kHair[c];
  });
  core::ImageBuffer person = mask(W, H, [](int, int) { return 1.0f; });
  Plane faceShare = filled(4, 4, 0.0f);
  Plane hairShare = filled(4, 4, 0.0f);
};

TEST_F(HairAgainstSkin, HairOnSkinColourFallsAndHairColourStays) {
  // The hair mask covers the hair colour and wrongly a strip of skin
  // (columns 55 to 69); pixels deep inside both colours see confident models
  // of exactly these colours (c = 1, sep = 1).
  core::ImageBuffer hair = mask(W, H, [](int x, int) { return x >= 55 ? 1.0f : 0.0f; });
  ASSERT_TRUE(hair_detail::matteAgainstSkin(ctx, image, person, hair, faceShare, hairShare, 8, 0.0f));
  // On the skin colour: t = 0, alpha 0, not skin 0, strong 0: target 0.
  EXPECT_EQ(hair.pixel(62, 40, 0), 0.0f);
  // On the hair colour: t = 1, alpha 1: the hair stays.
  EXPECT_EQ(hair.pixel(100, 40, 0), 1.0f);
  // Clear skin without hair stays without hair.
  EXPECT_EQ(hair.pixel(10, 40, 0), 0.0f);
  EXPECT_EQ(hair.pixel(10, 40, 3), 1.0f);
}

TEST_F(HairAgainstSkin, ColourAlphaBetweenTheModels) {
  // A brown close to the skin, and one pixel halfway between the two inside
  // the hair mask, softness 0 (lo 0.2, gamma 1): t = 0.5 gives alpha 0.5,
  // and with not-skin e = smooth(1, 3, d(I, Q_S)) below it the target is 0.5,
  // so the hair there falls from 1 to 0.5.
  const float brown[3] = {0.6f, 0.4f, 0.3f};
  const core::ImageBuffer img = testing::makeImage(env.pool, W, H, 3, [&](int x, int y, int c) {
    if (x == 74 && y == 40) return 0.5f * (kSkin[c] + brown[c]);
    return x < 70 ? kSkin[c] : brown[c];
  });
  core::ImageBuffer hair = mask(W, H, [](int x, int) { return x >= 70 ? 1.0f : 0.0f; });
  ASSERT_TRUE(hair_detail::matteAgainstSkin(ctx, img, person, hair, faceShare, hairShare, 8, 0.0f));
  float d = 0.0f;
  float q = 0.0f;
  for (int c = 0; c < 3; ++c) {
    const float diff = 0.5f * (brown[c] - kSkin[c]);
    d += diff * diff;
    q += kSkin[c] * kSkin[c];
  }
  const float e = hair_detail::smooth(1.0f, 3.0f, std::sqrt(d) / (0.08f * std::sqrt(q) + 0.004f));
  ASSERT_LT(e, 0.5f);
  EXPECT_NEAR(hair.pixel(74, 40, 0), 0.5f, 5e-3f);
  EXPECT_EQ(hair.pixel(90, 40, 0), 1.0f);
}

TEST_F(HairAgainstSkin, NoSkinSampleOrNoPersonLeavesTheMask) {
  const auto values = [](int x, int) {
    if (x == 45) return 0.0000005f;
    if (x == 46) return 0.9999995f;
    return x < 20 ? 0.0f : (x < 60 ? 0.3f : 1.0f);
  };
  // Person below 0.9 everywhere: no skin sample, the mask object is untouched.
  const core::ImageBuffer weak = mask(W, H, [](int, int) { return 0.8f; });
  core::ImageBuffer hair = mask(W, H, values);
  const core::ImageBuffer before = hair;
  ASSERT_TRUE(hair_detail::matteAgainstSkin(ctx, image, weak, hair, faceShare, hairShare, 8, 0.5f));
  EXPECT_EQ(hair.tiles, before.tiles);
  // Skin samples on the left; where no person is the value stays, written
  // 0 below 0.000001 and 1 above 0.999999.
  const core::ImageBuffer partly = mask(W, H, [](int x, int) { return x < 40 ? 1.0f : 0.0f; });
  ASSERT_TRUE(hair_detail::matteAgainstSkin(ctx, image, partly, hair, faceShare, hairShare, 8, 0.5f));
  EXPECT_NE(hair.tiles, before.tiles);
  EXPECT_EQ(hair.pixel(100, 10, 0), 1.0f);
  EXPECT_EQ(hair.pixel(50, 10, 0), 0.3f);
  EXPECT_EQ(hair.pixel(45, 10, 0), 0.0f);
  EXPECT_EQ(hair.pixel(46, 10, 2), 1.0f);
}

TEST_F(HairAgainstSkin, HairGrowsNearHairButNotInTheFace) {
  // A half-covered stripe (columns 90 to 92) inside the hair: hair colour
  // there gives alpha 1 and e 1, the coverage of the hair around is full, so
  // the stripe rises to 1, unless the face share there is 0.95 or more.
  const core::ImageBuffer hair = mask(W, H, [](int x, int) { return x >= 70 ? (x >= 90 && x <= 92 ? 0.5f : 1.0f) : 0.0f; });
  core::ImageBuffer grown = hair;
  ASSERT_TRUE(hair_detail::matteAgainstSkin(ctx, image, person, grown, faceShare, hairShare, 8, 0.0f));
  EXPECT_EQ(grown.pixel(91, 40, 0), 1.0f);
  core::ImageBuffer inFace = hair;
  ASSERT_TRUE(hair_detail::matteAgainstSkin(ctx, image, person, inFace, filled(4, 4, 1.0f), hairShare, 8, 0.0f));
  EXPECT_EQ(inFace.pixel(91, 40, 0), 0.5f);
  EXPECT_EQ(inFace.pixel(100, 40, 0), 1.0f) << "present hair is kept";
}

TEST_F(HairAgainstSkin, CancelledKeepsTheMask) {
  core::ImageBuffer hair = mask(W, H, [](int x, int) { return x >= 55 ? 1.0f : 0.0f; });
  const core::ImageBuffer before = hair;
  ctx.cancelled = true;
  EXPECT_FALSE(hair_detail::matteAgainstSkin(ctx, image, person, hair, faceShare, hairShare, 8, 0.0f));
  EXPECT_EQ(hair.tiles, before.tiles);
}

}  // namespace
}  // namespace velto::nodes::detail
