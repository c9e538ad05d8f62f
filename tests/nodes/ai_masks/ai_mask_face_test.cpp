// Face parsing crops and composition, landmark cut-outs and the hand
// exclusion mask, on small generated images with injected model callbacks and
// hand poses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/ai_masks/face_parsing.h"
#include "nodes/ai_masks/hands_exclude.h"
#include "nodes/ai_masks/landmark_cutout.h"
#include "tests/support/node_test_support.h"
#include "vision/srgb_resample.h"

namespace velto::nodes::detail {
namespace {

using face_parsing::CropFrame;
using face_parsing::FaceBox;
using face_parsing::ParsedFace;
using matte_detail::Plane;

// The model output holds one 512 × 512 plane per class, one after another, so class k at pixel i
// sits at k · 512 · 512 + i. An output of another length, such as one row short, makes parseFace
// fail.
constexpr std::size_t kProbValues = 19u * 512u * 512u;

// The number of values is not checked against w × h, so the tests can also build malformed planes,
// such as 4 × 4 with a single value.
Plane plane(int w, int h, std::vector<float> v) {
  Plane p;
  p.width = w;
  p.height = h;
  p.values = std::move(v);
  return p;
}

// Clamping t first makes the curve exactly 0 and 1 outside the fade, so expected values hold at
// any distance. For t = 0.25 it gives 0.0625 · 2.5 = 0.15625.
float smoothstep(float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

core::ImageDesc maskDesc(int w, int h) { return greyImageDesc(w, h); }

// env is declared before ctx because ctx is built from it, and members are constructed in order of
// declaration.
struct FaceMasks : ::testing::Test {
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx{env, runtime::NodeDescriptor{}};

  // A four-channel image of w × h whose tiles are all one shared tile holding
  // `value` in channel 0: large sizes without the memory.
  core::ImageBuffer uniform(int w, int h, float value) {
    // Starts from an empty buffer and fills in the description and pool by hand, so that no tiles
    // of its own are needed. At 4000 × 3000, four float channels would otherwise take 192 MB.
    core::ImageBuffer img;
    img.desc = maskDesc(w, h);
    img.pool = &env.pool;
    std::shared_ptr<core::Tile> tile = env.pool.acquireTile(4);
    float* d = tile->mutableData();
    // The whole tile is filled, so alpha is 1 beyond the image edge too, unlike in a mask from
    // makeBlankMask.
    for (std::size_t i = 0; i < core::kTilePixels; ++i) {
      d[4 * i] = value;
      d[4 * i + 3] = 1.0f;
    }
    // Every slot points at the same tile, so the result is meant for reading: a direct write
    // through one slot's data would show up in all the others.
    img.tiles.assign(static_cast<std::size_t>(img.tilesAcross()) * static_cast<std::size_t>(img.tilesDown()), tile);
    return img;
  }

  // Channel 0 of every pixel equals 0 and alpha 1.
  static bool blank(const core::ImageBuffer& m) {
    // The comparison is exact, and a NaN in channel 0 fails it as well, since NaN differs from 0.
    // Channels 1 and 2 are not looked at.
    for (int y = 0; y < m.desc.height; ++y) {
      for (int x = 0; x < m.desc.width; ++x) {
        if (m.pixel(x, y, 0) != 0.0f || m.pixel(x, y, 3) != 1.0f) return false;
      }
    }
    return true;
  }
};

// ---- crop frame and parsing ------------------------------------------------------

TEST_F(FaceMasks, CropFrameFromTheFaceBox) {
  struct Case {
    const char* what;
    FaceBox box;
    float angle;
    float size;
    int side;
  };
  // Matches the turned case's eyes, (100, 60) and (117.3205, 70): 10 down over 17.3205 across is
  // 30 degrees. They are listed right to left, so taking the difference in list order would turn
  // the crop by a further 180 degrees.
  const float a30 = std::atan2(10.0f, 17.3205f);
  // The crop's size is twice the longer side of the box, and its side in pixels is that size
  // rounded and held to 384..2048: 150 gives 300 and then 384, 1500 gives 3000 and then 2048,
  // 200.25 gives 400.5 and then 401.
  const Case cases[] = {
      {"no eyes", {10, 20, 100, 150, false, 0, 0, 0, 0}, 0.0f, 300.0f, 384},
      {"eyes 4 px apart", {10, 20, 100, 150, true, 50, 60, 54, 60}, 0.0f, 300.0f, 384},
      {"eyes 3 px and 3 px apart (hypot 4.24)", {10, 20, 100, 150, true, 50, 60, 53, 63}, std::atan2(3.0f, 3.0f),
       300.0f, 384},
      {"turned, eyes given right to left", {0, 0, 1500, 1200, true, 117.3205f, 70, 100, 60}, a30, 3000.0f, 2048},
      {"side rounds", {0, 0, 200.25f, 10, false, 0, 0, 0, 0}, 0.0f, 400.5f, 401},
      {"zero size", {5, 5, 0, 0, false, 0, 0, 0, 0}, 0.0f, 0.0f, 384},
  };
  for (const Case& c : cases) {
    const CropFrame f = face_parsing::cropFrameFor(c.box);
    EXPECT_FLOAT_EQ(f.cosAngle, std::cos(c.angle)) << c.what;
    EXPECT_FLOAT_EQ(f.sinAngle, std::sin(c.angle)) << c.what;
    EXPECT_FLOAT_EQ(f.size, c.size) << c.what;
    EXPECT_EQ(face_parsing::cropSideFor(f), c.side) << c.what;
    // The centre moves by 6 % of the box height towards the top of the head, along the face's own
    // axis. For the turned box, 72 px at 30 degrees become 36 px right and about 62 px up, so the
    // centre goes from (750, 600) to about (786, 538).
    EXPECT_FLOAT_EQ(f.centerX, c.box.x + c.box.width / 2 + std::sin(c.angle) * 0.06f * c.box.height) << c.what;
    EXPECT_FLOAT_EQ(f.centerY, c.box.y + c.box.height / 2 - std::cos(c.angle) * 0.06f * c.box.height) << c.what;
  }
}

// Box and eye outlines are both fractions of the whole image, not of the face box, and an eye's
// position is the mean of its outline. The left eye averages to (0.2, 0.3), which is (40, 30) on a
// 200 × 100 image.
TEST_F(FaceMasks, FaceBoxFromObservation) {
  vision::FaceObservation face;
  face.x = 0.25f;
  face.y = 0.5f;
  face.width = 0.5f;
  face.height = 0.25f;
  face.leftEye = {{0.1f, 0.2f}, {0.2f, 0.2f}, {0.3f, 0.5f}};
  face.rightEye = {{0.6f, 0.4f}, {0.7f, 0.4f}};
  FaceBox box = face_parsing::faceBoxFromObservation(face, 200, 100);
  EXPECT_FLOAT_EQ(box.x, 50.0f);
  EXPECT_FLOAT_EQ(box.y, 50.0f);
  EXPECT_FLOAT_EQ(box.width, 100.0f);
  EXPECT_FLOAT_EQ(box.height, 25.0f);
  EXPECT_FALSE(box.hasEyes) << "an eye outline of two points does not count";
  // The third point makes the right outline count. Its mean, (0.7, 0.4), gives (140, 40).
  face.rightEye.push_back({0.8f, 0.4f});
  box = face_parsing::faceBoxFromObservation(face, 200, 100);
  EXPECT_TRUE(box.hasEyes);
  EXPECT_FLOAT_EQ(box.firstEyeX, 40.0f);
  EXPECT_FLOAT_EQ(box.firstEyeY, 30.0f);
  EXPECT_FLOAT_EQ(box.secondEyeX, 140.0f);
  EXPECT_FLOAT_EQ(box.secondEyeY, 40.0f);
}

TEST_F(FaceMasks, SampleCropEncodesRepeatsEdgesAndGreys) {
  // Left half 0.2, right half 0.05 in red; a crop centred on the image.
  const core::ImageBuffer rgb = testing::makeImage(env.pool, 40, 20, 3, [](int x, int, int c) {
    return c == 0 ? (x < 20 ? 0.2f : 0.05f) : (c == 1 ? 0.5f : 1.5f);
  });
  // 16 image pixels on 8 crop pixels, so a crop pixel covers 2 × 2 image pixels. The first spans x
  // 12 to 14 and the last 26 to 28, both clear of the colour step at x = 20, so neither mixes the
  // halves.
  CropFrame f{20.0f, 10.0f, 16.0f, 1.0f, 0.0f};
  const std::vector<float> crop = face_parsing::sampleCrop(ctx, rgb, f, 8);
  ASSERT_EQ(crop.size(), 8u * 8u * 3u);
  EXPECT_FLOAT_EQ(crop[0], vision::encodeSrgbClamped(0.2f));
  EXPECT_FLOAT_EQ(crop[(7 * 8 + 7) * 3], vision::encodeSrgbClamped(0.05f));
  EXPECT_FLOAT_EQ(crop[1], vision::encodeSrgbClamped(0.5f));
  EXPECT_FLOAT_EQ(crop[2], 1.0f) << "clamped after encoding";

  // A square reaching far beyond the image repeats the edge pixels.
  f = CropFrame{0.0f, 0.0f, 400.0f, 1.0f, 0.0f};
  // Here a crop pixel spans 100 image pixels. The first lies wholly up and left of the image and
  // takes the left edge's 0.2; the last starts at x = 100, past the width of 40, and takes the
  // right edge's 0.05.
  const std::vector<float> outside = face_parsing::sampleCrop(ctx, rgb, f, 4);
  EXPECT_NEAR(outside[0], vision::encodeSrgbClamped(0.2f), 1e-6f);
  EXPECT_NEAR(outside[(3 * 4 + 3) * 3], vision::encodeSrgbClamped(0.05f), 1e-6f);

  // Display-encoded images are only clamped; a grey image gives R = G = B.
  core::ImageDesc desc;
  desc.width = 30;
  desc.height = 30;
  desc.channels = 1;
  desc.extra1 = 1;
  core::ImageBuffer grey(desc, env.pool);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 30; ++x) grey.setPixel(x, y, 0, 0.01f * static_cast<float>(x + y));
  }
  // The first crop pixel's centre is (0.5 / 6 − 0.5) · 20 = −8.33 along both crop axes. Turned by
  // cos 0.6 and sin 0.8 this lands at (16.67, 3.33), and taking off the half pixel gives the
  // position in pixel indices used below.
  const std::vector<float> g = face_parsing::sampleCrop(ctx, grey, CropFrame{15, 15, 20, 0.6f, 0.8f}, 6);
  for (std::size_t i = 0; i < 36; ++i) {
    EXPECT_EQ(g[3 * i], g[3 * i + 1]);
    EXPECT_EQ(g[3 * i], g[3 * i + 2]);
  }
  // Linear in x and y, so the supersampled mean is the value at the crop
  // pixel's centre (16.17, 2.83), not encoded.
  EXPECT_NEAR(g[0], 0.19f, 1e-4f);
  // A side of 0 gives an empty vector rather than a failure.
  EXPECT_TRUE(face_parsing::sampleCrop(ctx, grey, f, 0).empty());
}

// Frame and side are worked out before the callback runs, so a caller can still rely on them after
// a failure. The callback's message is passed on unchanged, while a wrong output length or an
// empty callback leaves the error empty.
TEST_F(FaceMasks, ParseFaceFailuresKeepFrameAndSide) {
  const core::ImageBuffer img = testing::makeImage(env.pool, 64, 64, 3, [](int, int, int) { return 0.3f; });
  const FaceBox box{10, 10, 100, 150, false, 0, 0, 0, 0};
  struct Case {
    const char* what;
    face_parsing::TileFn fn;
    std::string error;
  };
  const Case cases[] = {
      {"callback fails",
       [](const std::vector<float>&, std::vector<float>&, std::string& e) {
         e = "Face parsing: invalid tile.";
         return false;
       },
       "Face parsing: invalid tile."},
      {"one row short",
       [](const std::vector<float>&, std::vector<float>& out, std::string&) {
         out.assign(19u * 512u * 511u, 0.5f);
         return true;
       },
       ""},
      {"no callback", face_parsing::TileFn{}, ""},
  };
  for (const Case& c : cases) {
    ParsedFace parsed;
    // A leftover part from an earlier use of the object: parseFace has to clear it even when it
    // fails, or old mask data would pass for a new result.
    parsed.parts[0] = plane(1, 1, {1.0f});
    std::string error;
    // The bits of 0x3FF ask for all ten parts.
    EXPECT_FALSE(face_parsing::parseFace(ctx, img, box, 0x3FF, c.fn, parsed, error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(parsed.side, 384) << c.what;
    EXPECT_FLOAT_EQ(parsed.frame.size, 300.0f) << c.what;
    EXPECT_FLOAT_EQ(parsed.frame.centerX, 60.0f) << c.what;
    // The box centre is at y = 10 + 75 = 85, and the crop sits 6 % of the height, 9 px, above it.
    EXPECT_FLOAT_EQ(parsed.frame.centerY, 85.0f - 9.0f) << c.what;
    EXPECT_EQ(parsed.parts[0].width, 0) << c.what << ": no stale part";
  }
}

TEST_F(FaceMasks, ParseFaceSumsClassesIntoRequestedParts) {
  const core::ImageBuffer img = testing::makeImage(env.pool, 80, 60, 3, [](int x, int y, int c) {
    return 0.1f + 0.004f * static_cast<float>(x + y + c);
  });
  const FaceBox box{20, 10, 30, 40, false, 0, 0, 0, 0};
  std::vector<float> seen;
  int calls = 0;
  // Classes 4 and 5 (eyes) 0.5 each, class 17 (hair) 1 in the top half of
  // the crop, class 10 (nose) 0.25 everywhere.
  const face_parsing::TileFn fn = [&](const std::vector<float>& in, std::vector<float>& out, std::string&) {
    ++calls;
    // Keeps the model's input so that it can be compared with a direct sampleCrop call below.
    seen = in;
    out.assign(kProbValues, 0.0f);
    const std::size_t plane = 512u * 512u;
    for (std::size_t i = 0; i < plane; ++i) {
      out[4 * plane + i] = 0.5f;
      out[5 * plane + i] = 0.5f;
      out[10 * plane + i] = 0.25f;
      // i / 512 is the row, so hair fills rows 0 to 255 of the tile, which become rows 0 to 191 of
      // the 384-pixel part.
      if (i / 512 < 256) out[17 * plane + i] = 1.0f;
    }
    return true;
  };
  ParsedFace parsed;
  std::string error;
  // Bit k asks for part k. 0xF9 sets bits 0 and 3 to 7, and bit 8 adds hair, so parts 1, 2 and 9
  // must stay empty.
  ASSERT_TRUE(face_parsing::parseFace(ctx, img, box, 0xF9 | (1u << 8), fn, parsed, error));
  EXPECT_EQ(calls, 1);
  // The model's input is sampled straight from the image at 512, whatever the crop's own side is.
  // The part planes are then delivered at that side, here 384.
  EXPECT_EQ(seen, face_parsing::sampleCrop(ctx, img, parsed.frame, 512));
  ASSERT_EQ(parsed.side, 384);
  for (int k = 0; k < 10; ++k) {
    const bool asked = k == 0 || k == 3 || k == 4 || k == 5 || k == 6 || k == 7 || k == 8;
    EXPECT_EQ(parsed.parts[static_cast<std::size_t>(k)].wellFormed(), asked) << "part " << k;
    if (asked) {
      EXPECT_EQ(parsed.parts[static_cast<std::size_t>(k)].width, 384);
    }
  }
  // Eyes sum to 1 and map to 1; the skin (nose 0.25 there) stays below 0.3: 0.
  EXPECT_NEAR(parsed.parts[face_parsing::Eyes].at(200, 200), 1.0f, 1e-4f);
  EXPECT_NEAR(parsed.parts[face_parsing::Skin].at(10, 300), 0.0f, 1e-6f);
  EXPECT_NEAR(parsed.parts[face_parsing::Brows].at(100, 100), 0.0f, 1e-6f);
  // Rows 20 and 360 lie far from the hair edge near row 192, so the resize from 512 to 384 does
  // not blur the edge into them.
  EXPECT_NEAR(parsed.parts[face_parsing::Hair].at(192, 20), 1.0f, 1e-3f);
  EXPECT_NEAR(parsed.parts[face_parsing::Hair].at(192, 360), 0.0f, 1e-3f);
  // Resizing must not overshoot at the hard hair edge: values stay within 0..1.
  for (float v : parsed.parts[face_parsing::Hair].values) {
    ASSERT_GE(v, 0.0f);
    ASSERT_LE(v, 1.0f);
  }
}

TEST_F(FaceMasks, PartClassIds) {
  // Class 10 counts towards the skin as well as the nose, which is why the nose value reaches the
  // skin part in the parsing test. Indices outside 0..9 give an empty list.
  EXPECT_EQ(face_parsing::partClassIds(0), (std::vector<int>{1, 10, 14}));
  EXPECT_EQ(face_parsing::partClassIds(6), (std::vector<int>{12, 13}));
  EXPECT_EQ(face_parsing::partClassIds(9), (std::vector<int>{7, 8}));
  EXPECT_TRUE(face_parsing::partClassIds(10).empty());
  EXPECT_TRUE(face_parsing::partClassIds(-1).empty());
}

// The plane is dilated first and then blurred by two box means in a row. A blur of 1 changes
// nothing, 2 uses radius 1 and 9 uses radius 3. A malformed plane comes back as it was given.
TEST_F(FaceMasks, GrowFeatherPlane) {
  const Plane dot = plane(5, 5, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(face_parsing::growFeatherPlane(dot, 0, 1).values, dot.values);
  EXPECT_EQ(face_parsing::growFeatherPlane(dot, 1, 0).values, matte_detail::dilatePlane(dot, 1).values);
  EXPECT_EQ(face_parsing::growFeatherPlane(dot, 0, 2).values,
            matte_detail::boxMeanPlane(matte_detail::boxMeanPlane(dot, 1), 1).values);
  EXPECT_EQ(face_parsing::growFeatherPlane(dot, 2, 9).values,
            matte_detail::boxMeanPlane(matte_detail::boxMeanPlane(matte_detail::dilatePlane(dot, 2), 3), 3).values);
  const Plane bad = plane(3, 3, {1, 2});
  EXPECT_EQ(face_parsing::growFeatherPlane(bad, 2, 6).values, bad.values);
}

TEST_F(FaceMasks, BlankMaskCoversOnlyTheImage) {
  const core::ImageBuffer m = face_parsing::makeBlankMask(ctx, maskDesc(300, 260));
  EXPECT_TRUE(blank(m));
  // The edge tiles reach past 300 × 260 and pixel() can read that part, so the test sees whether
  // the fill stopped at the image edge.
  EXPECT_EQ(m.pixel(300, 10, 3), 0.0f) << "beyond the edge keeps the pool's zeros";
  EXPECT_EQ(m.pixel(10, 270, 3), 0.0f);
}

TEST_F(FaceMasks, ComposeIntoPastesFadesAndClips) {
  core::ImageBuffer mask = face_parsing::makeBlankMask(ctx, maskDesc(300, 260));
  const core::ImageBuffer before = mask;  // shares every tile with mask
  const Plane ones = plane(4, 4, std::vector<float>(16, 1.0f));
  // The crop spans 30.5 to 70.5, so the centre of pixel 30 lies exactly on its border and that of
  // pixel 50 in its middle.
  face_parsing::composeInto(ctx, mask, {CropFrame{50.5f, 50.5f, 40.0f, 1.0f, 0.0f}}, {&ones});
  EXPECT_TRUE(blank(before)) << "the copy sharing the tiles is untouched";
  EXPECT_FLOAT_EQ(mask.pixel(50, 50, 0), 1.0f);
  EXPECT_FLOAT_EQ(mask.pixel(50, 50, 2), 1.0f);
  EXPECT_FLOAT_EQ(mask.pixel(50, 50, 3), 1.0f);
  EXPECT_EQ(mask.pixel(30, 50, 0), 0.0f) << "on the border: weight 0";
  EXPECT_EQ(mask.pixel(29, 50, 0), 0.0f);
  // The weight rises over the outer 6 % of the crop, 2.4 px here. Pixel 31 is 1 px in: 0.025 /
  // 0.06 is about 0.417, and smoothstep makes that about 0.376.
  const float e = (1.0f / 40.0f) / 0.06f;
  EXPECT_NEAR(mask.pixel(31, 50, 0), e * e * (3 - 2 * e), 1e-6f);
  EXPECT_EQ(mask.pixel(100, 100, 0), 0.0f);

  // Overlapping faces keep the larger value, whichever comes first.
  const Plane low = plane(1, 1, {0.3f});
  const Plane high = plane(1, 1, {0.8f});
  const CropFrame a{150.5f, 150.5f, 60.0f, 1.0f, 0.0f};
  const CropFrame b{160.5f, 150.5f, 60.0f, 1.0f, 0.0f};
  for (const auto& order : {std::vector<const Plane*>{&low, &high}, std::vector<const Plane*>{&high, &low}}) {
    core::ImageBuffer m = face_parsing::makeBlankMask(ctx, maskDesc(300, 260));
    face_parsing::composeInto(ctx, m, {a, b}, order);
    // Pixel 155 is 25 px from the nearest border of either crop, far past the 3.6 px fade, so both
    // weights are 1 and the planes' values are compared directly.
    EXPECT_FLOAT_EQ(m.pixel(155, 150, 0), 0.8f);
  }

  // A turned crop: u runs down the image, so the plane's right half lands below.
  core::ImageBuffer turned = face_parsing::makeBlankMask(ctx, maskDesc(300, 260));
  const Plane halves = plane(2, 1, {0.0f, 1.0f});
  // With cos 0 and sin 1 the crop's u axis points down. Pixel (100, 140) lies 40 px below the
  // centre, so u = 0.5 + 40 / 100 = 0.9, which falls in the right half.
  face_parsing::composeInto(ctx, turned, {CropFrame{100.5f, 100.5f, 100.0f, 0.0f, 1.0f}}, {&halves});
  EXPECT_FLOAT_EQ(turned.pixel(100, 140, 0), 1.0f);
  EXPECT_FLOAT_EQ(turned.pixel(100, 60, 0), 0.0f);

  // Clipped at the image edge, nothing written beyond it.
  core::ImageBuffer edge = face_parsing::makeBlankMask(ctx, maskDesc(300, 260));
  face_parsing::composeInto(ctx, edge, {CropFrame{295.0f, 255.0f, 100.0f, 1.0f, 0.0f}}, {&ones});
  EXPECT_FLOAT_EQ(edge.pixel(299, 259, 0), 1.0f);
  EXPECT_EQ(edge.pixel(300, 259, 0), 0.0f);
  EXPECT_EQ(edge.pixel(299, 260, 0), 0.0f);
}

TEST_F(FaceMasks, ComposeIntoSkipsFacesThatCoverNothing) {
  const Plane ones = plane(4, 4, std::vector<float>(16, 1.0f));
  const Plane malformed = plane(4, 4, {1.0f});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    CropFrame frame;
    const Plane* plane;
  };
  const Case cases[] = {
      {"zero-size face box", CropFrame{50.0f, 50.0f, 0.0f, 1.0f, 0.0f}, &ones},
      {"negative size", CropFrame{50.0f, 50.0f, -10.0f, 1.0f, 0.0f}, &ones},
      {"NaN size", CropFrame{50.0f, 50.0f, nan, 1.0f, 0.0f}, &ones},
      {"infinite size", CropFrame{50.0f, 50.0f, inf, 1.0f, 0.0f}, &ones},
      {"NaN centre", CropFrame{nan, 50.0f, 20.0f, 1.0f, 0.0f}, &ones},
      {"NaN angle", CropFrame{50.0f, 50.0f, 20.0f, nan, nan}, &ones},
      {"entirely outside", CropFrame{-500.0f, 50.0f, 20.0f, 1.0f, 0.0f}, &ones},
      {"null plane", CropFrame{50.0f, 50.0f, 20.0f, 1.0f, 0.0f}, nullptr},
      {"malformed plane", CropFrame{50.0f, 50.0f, 20.0f, 1.0f, 0.0f}, &malformed},
  };
  for (const Case& c : cases) {
    core::ImageBuffer m = face_parsing::makeBlankMask(ctx, maskDesc(120, 100));
    // None of these frames or planes may change a single pixel. A NaN or infinity must be caught
    // before it becomes a pixel range or a weight.
    face_parsing::composeInto(ctx, m, {c.frame}, {c.plane});
    EXPECT_TRUE(blank(m)) << c.what;
  }
}

// ---- landmark cut-outs -----------------------------------------------------------

using Paths = std::vector<std::vector<PathPoint>>;

// Corners at half pixels put the border through pixel centres 10 and 20, so the distances in the
// tests are whole pixels.
const Paths kSquare = {{{10.5f, 10.5f}, {20.5f, 10.5f}, {20.5f, 20.5f}, {10.5f, 20.5f}}};

TEST_F(FaceMasks, CutoutPolygonsGrowAndFeather) {
  struct Case {
    const char* what;
    float grow;
    float feather;
    int x;
    float expected;
  };
  // Grow moves the border outwards, or inwards when negative, and pixels on it still count as
  // inside. Feather fades outwards from there: with 4 px, the pixel 1 px out gets 1 − 0.15625 =
  // 0.84375, the one 2 px out 0.5 and the one 4 px out 0.
  const Case cases[] = {
      {"inside", 0, 0, 15, 1.0f},          {"on the border", 0, 0, 20, 1.0f},
      {"one pixel out", 0, 0, 21, 0.0f}, {"feather: 1 px out", 0, 4, 21, 1.0f - smoothstep(0.25f)},
      {"feather: 2 px out", 0, 4, 22, 0.5f}, {"feather: 4 px out", 0, 4, 24, 0.0f},
      {"grow 2", 2, 0, 22, 1.0f},           {"grow 2, 3 px out", 2, 0, 23, 0.0f},
      {"shrink 2", -2, 0, 18, 1.0f},        {"shrink 2, 1 px in", -2, 0, 19, 0.0f},
  };
  for (const Case& c : cases) {
    const core::ImageBuffer m = rasterCutout(ctx, maskDesc(40, 30), kSquare, {}, 0.0f, c.grow, c.feather);
    EXPECT_FLOAT_EQ(m.pixel(c.x, 15, 0), c.expected) << c.what;
    EXPECT_FLOAT_EQ(m.pixel(c.x, 15, 1), c.expected) << c.what;
    EXPECT_EQ(m.pixel(c.x, 15, 3), 1.0f) << c.what;
  }
  // The hard square: exactly the pixels whose centres lie on or inside it.
  const core::ImageBuffer hard = rasterCutout(ctx, maskDesc(40, 30), kSquare, {}, 0.0f, 0.0f, 0.0f);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      const bool in = x >= 10 && x <= 20 && y >= 10 && y <= 20;
      ASSERT_EQ(hard.pixel(x, y, 0), in ? 1.0f : 0.0f) << x << "," << y;
    }
  }
}

TEST_F(FaceMasks, CutoutStrokeIsACapsule) {
  const Paths stroke = {{{10.5f, 30.5f}, {30.5f, 30.5f}}};
  // The 3.0 is the distance covered on either side of the line, so the stroke is 6 px wide in all.
  const core::ImageBuffer m = rasterCutout(ctx, maskDesc(50, 50), {}, stroke, 3.0f, 0.0f, 0.0f);
  struct Case {
    int x, y;
    float expected;
  };
  // The ends are round: (8, 32) is 2 px left and 2 px below the end point, 2.83 away, and is
  // covered. (7, 33) is 3 and 3 px off, 4.24 away, and is not, though a square end would reach it.
  const Case cases[] = {{20, 33, 1}, {20, 34, 0}, {20, 27, 1}, {20, 26, 0}, {7, 30, 1},
                        {6, 30, 0},  {8, 32, 1},  {7, 33, 0},  {33, 30, 1}, {34, 30, 0}};
  for (const Case& c : cases) EXPECT_EQ(m.pixel(c.x, c.y, 0), c.expected) << c.x << "," << c.y;
  // A list of one point draws nothing; no point at all gives the blank mask.
  EXPECT_TRUE(blank(rasterCutout(ctx, maskDesc(50, 50), {{{20, 20}}}, {{{20, 20}}}, 3.0f, 1.0f, 1.0f)));
  EXPECT_TRUE(blank(rasterCutout(ctx, maskDesc(50, 50), {}, {}, 3.0f, 1.0f, 1.0f)));
}

TEST_F(FaceMasks, CutoutLandmarksOutsideTheImage) {
  EXPECT_TRUE(blank(rasterCutout(ctx, maskDesc(300, 260), {{{-50, -50}, {-10, -50}, {-10, -10}}}, {}, 0, 0, 0)));
  const Paths across = {{{280.5f, 240.5f}, {400.5f, 240.5f}, {400.5f, 400.5f}, {280.5f, 400.5f}}};
  const core::ImageBuffer m = rasterCutout(ctx, maskDesc(300, 260), across, {}, 0.0f, 0.0f, 2.0f);
  EXPECT_EQ(m.pixel(299, 259, 0), 1.0f);
  // The polygon's left border passes through the centre of pixel 280, so pixel 279 is 1 px out of
  // a 2 px feather, halfway through the fade.
  EXPECT_EQ(m.pixel(279, 259, 0), 1.0f - smoothstep(0.5f));
  EXPECT_EQ(m.pixel(300, 259, 0), 0.0f) << "beyond the image edge";
  EXPECT_EQ(m.pixel(299, 260, 0), 0.0f);
  EXPECT_EQ(m.pixel(300, 259, 3), 0.0f);
}

// ---- hand exclusion --------------------------------------------------------------

vision::HandPose handAt(float cx, float cy, float r, int joints, float confidence = 0.9f) {
  vision::HandPose hand;
  // Joints are fractions of the image, so the ring becomes an ellipse on an image that is not
  // square: r = 0.1 on 200 × 100 gives 20 by 10 px. Joints past the given count keep the default
  // of HandPose.
  for (int i = 0; i < joints; ++i) {
    const float a = 6.2831853f * static_cast<float>(i) / static_cast<float>(joints);
    hand.joints[static_cast<std::size_t>(i)] = {cx + r * std::cos(a), cy + r * std::sin(a), confidence};
  }
  return hand;
}

vision::HandPoseResult handsOk(std::vector<vision::HandPose> hands) {
  vision::HandPoseResult r;
  r.ok = true;
  r.hands = std::move(hands);
  return r;
}

TEST_F(FaceMasks, HandExclusionFindsHandsOnBodySkin) {
  const core::ImageBuffer body = uniform(200, 100, 1.0f);
  const core::ImageBuffer face = uniform(200, 100, 0.0f);
  const hands_exclude::HandMask m =
      hands_exclude::handExclusionMask(ctx, body, face, handsOk({handAt(0.5f, 0.5f, 0.1f, 6)}), 40.0f);
  ASSERT_TRUE(m.plane.wellFormed());
  EXPECT_EQ(m.plane.width, 200);
  EXPECT_EQ(m.plane.height, 100);
  EXPECT_EQ(m.imageWidth, 200);
  EXPECT_EQ(m.imageHeight, 100);
  EXPECT_NEAR(m.plane.at(100, 50), 1.0f, 1e-5f);
  EXPECT_EQ(m.plane.at(5, 5), 0.0f);
  EXPECT_NEAR(hands_exclude::handValueAt(m, 100, 50), 1.0f, 1e-5f);
  EXPECT_EQ(hands_exclude::handValueAt(m, 5, 95), 0.0f);

  core::ImageBuffer skin = face_parsing::makeBlankMask(ctx, maskDesc(200, 100));
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 200; ++x) skin.setPixel(x, y, 0, 0.5f);
  }
  // Taken before removeHands, so both buffers share tiles and the last check shows that removal
  // writes to its own copy.
  const core::ImageBuffer shared = skin;
  hands_exclude::removeHands(ctx, skin, m);
  // Removal scales the skin by 1 minus the hand value: 0.5 becomes about 0 under the hand and
  // stays exactly 0.5 where the hand value is 0.
  EXPECT_NEAR(skin.pixel(100, 50, 0), 0.0f, 1e-5f);
  EXPECT_EQ(skin.pixel(5, 5, 0), 0.5f);
  EXPECT_EQ(skin.pixel(5, 5, 3), 1.0f);
  EXPECT_EQ(shared.pixel(100, 50, 0), 0.5f) << "the copy sharing the tiles is untouched";
}

TEST_F(FaceMasks, HandExclusionEmptyCases) {
  const core::ImageBuffer body = uniform(120, 80, 1.0f);
  const core::ImageBuffer none = uniform(120, 80, 0.0f);
  const core::ImageBuffer faceSkin = uniform(120, 80, 1.0f);
  vision::HandPoseResult failed = handsOk({handAt(0.5f, 0.5f, 0.2f, 6)});
  failed.ok = false;
  vision::HandPose fewConfident = handAt(0.5f, 0.5f, 0.2f, 6);
  // Leaves three joints above the confidence limit, one fewer than a hand needs.
  for (std::size_t i = 3; i < 6; ++i) fewConfident.joints[i].confidence = 0.19f;
  vision::HandPose collinear;
  for (int i = 0; i < 4; ++i) {
    // Steps of 1/8 and 1/16 are exact in binary, so the points lie exactly on a line and their
    // hull has no area.
    collinear.joints[static_cast<std::size_t>(i)] = {0.125f + 0.125f * i, 0.25f + 0.0625f * i, 1.0f};
  }
  vision::HandPose nan = handAt(0.5f, 0.5f, 0.2f, 6);
  // Three joints are spoilt, each in a different field, which leaves three usable ones. If a
  // single field went unchecked, a fourth joint would count and the hand would pass.
  nan.joints[0].x = std::numeric_limits<float>::quiet_NaN();
  nan.joints[1].y = std::numeric_limits<float>::infinity();
  nan.joints[2].confidence = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    const core::ImageBuffer* face;
    const core::ImageBuffer* bodySkin;
    vision::HandPoseResult hands;
  };
  const Case cases[] = {
      {"not ok", &none, &body, failed},
      {"no hands", &none, &body, handsOk({})},
      {"three confident joints", &none, &body, handsOk({fewConfident})},
      {"collinear joints", &none, &body, handsOk({collinear})},
      {"hand lying on face skin", &faceSkin, &body, handsOk({handAt(0.5f, 0.5f, 0.2f, 6)})},
      {"no body skin", &none, &none, handsOk({handAt(0.5f, 0.5f, 0.2f, 6)})},
      {"joints not finite", &none, &body, handsOk({nan})},
  };
  for (const Case& c : cases) {
    const hands_exclude::HandMask m = hands_exclude::handExclusionMask(ctx, *c.bodySkin, *c.face, c.hands, 30.0f);
    EXPECT_FALSE(m.plane.wellFormed()) << c.what;
    // The image size is recorded even without a plane, and handValueAt reads such a mask as 0, so
    // callers need no special case for a picture without hands.
    EXPECT_EQ(m.imageWidth, 120) << c.what;
    EXPECT_EQ(m.imageHeight, 80) << c.what;
    EXPECT_EQ(hands_exclude::handValueAt(m, 60, 40), 0.0f) << c.what;
  }
}

TEST_F(FaceMasks, HandExclusionWorkingSizes) {
  struct Case {
    int w, h, pw, ph;
  };
  // The longer side is capped at 1024 with the proportions kept, and no side goes below 8: 4000 ×
  // 3000 scales by 0.256 to 1024 × 768, and 100 × 6 becomes 100 × 8.
  const Case cases[] = {{4000, 3000, 1024, 768}, {100, 6, 100, 8}, {3000, 4000, 768, 1024}, {1024, 1024, 1024, 1024}};
  for (const Case& c : cases) {
    const hands_exclude::HandMask m = hands_exclude::handExclusionMask(
        ctx, uniform(c.w, c.h, 1.0f), uniform(c.w, c.h, 0.0f), handsOk({handAt(0.5f, 0.5f, 0.3f, 8)}), 500.0f);
    ASSERT_TRUE(m.plane.wellFormed()) << c.w << "x" << c.h;
    EXPECT_EQ(m.plane.width, c.pw) << c.w << "x" << c.h;
    EXPECT_EQ(m.plane.height, c.ph) << c.w << "x" << c.h;
    EXPECT_EQ(m.imageWidth, c.w);
  }
}

TEST_F(FaceMasks, DownsampleChannelPointSamples) {
  const core::ImageBuffer img = testing::makeImage(env.pool, 12, 6, 2, [](int x, int y, int c) {
    return c == 1 ? static_cast<float>(x + 100 * y) : -1.0f;
  });
  const Plane down = hands_exclude::downsampleChannel(ctx, img, 1, 4, 3);
  ASSERT_TRUE(down.wellFormed());
  for (int oy = 0; oy < 3; ++oy) {
    for (int ox = 0; ox < 4; ++ox) {
      // This equals the mean of the 3 × 2 source pixels under each output pixel. Output (1, 1)
      // covers columns 3 to 5 and rows 2 to 3: 4 + 100 · 2.5 = 254. Channel 0 is −1, so reading
      // the wrong channel would show.
      EXPECT_FLOAT_EQ(down.at(ox, oy), static_cast<float>(3 * ox + 1) + 100.0f * (2.0f * oy + 0.5f));
    }
  }
  const Plane up = hands_exclude::downsampleChannel(ctx, img, 1, 24, 12);
  // When enlarging, an output pixel takes the source pixel it lies in, with no blending: (3, 5)
  // covers x 1.5 to 2 and y 2.5 to 3, inside pixel (1, 2).
  EXPECT_FLOAT_EQ(up.at(3, 5), img.pixel(1, 2, 1));
  EXPECT_FLOAT_EQ(up.at(23, 11), img.pixel(11, 5, 1));
  EXPECT_FALSE(hands_exclude::downsampleChannel(ctx, img, 1, 0, 3).wellFormed());
  EXPECT_FALSE(hands_exclude::downsampleChannel(ctx, img, 1, 4, -1).wellFormed());
}

TEST_F(FaceMasks, ConvexHull) {
  using P = std::pair<float, float>;
  struct Case {
    const char* what;
    std::vector<P> points;
    std::vector<P> hull;
  };
  const Case cases[] = {
      {"square with an inner point and a duplicate",
       {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5f, 0.5f}, {1, 1}},
       {{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
      {"collinear", {{3, 3}, {0, 0}, {1, 1}, {2, 2}}, {{0, 0}, {3, 3}}},
      {"two points", {{2, 1}, {0, 5}}, {{0, 5}, {2, 1}}},
      {"point on an edge dropped", {{0, 0}, {2, 0}, {1, 0}, {1, 2}}, {{0, 0}, {2, 0}, {1, 2}}},
  };
  // The order of the points is compared too: the hull starts at the smallest x. Points on a line
  // shrink to their two ends, which is how a hand without area can be recognised.
  for (const Case& c : cases) EXPECT_EQ(hands_exclude::convexHull(c.points), c.hull) << c.what;
}

TEST_F(FaceMasks, RasterizeHandsSoftEdge) {
  // A square hand of side 25: solid to m − f beyond the hull, then fading
  // out at m + f.
  vision::HandPose hand;
  const float corners[4][2] = {{0.375f, 0.375f}, {0.625f, 0.375f}, {0.625f, 0.625f}, {0.375f, 0.625f}};
  for (int i = 0; i < 4; ++i) hand.joints[static_cast<std::size_t>(i)] = {corners[i][0], corners[i][1], 0.5f};
  // The last argument is the least confidence a joint needs; the joints have 0.5.
  const Plane p = hands_exclude::rasterizeHands({hand}, 100, 100, 0.2f);
  // The square's diagonal, about 35.36 px, sets the scale: m is about 4.24 and f about 2.83, so
  // the hand is solid up to 1.41 px beyond the hull and gone at 7.07 px.
  const float D = std::hypot(25.0f, 25.0f);
  const float m = 0.12f * D;
  const float f = 0.08f * D;
  EXPECT_EQ(p.at(50, 50), 1.0f);
  for (const int x : {62, 63, 64, 65, 66, 67, 68}) {
    // The hull's right edge is at 62.5 and pixel centres are at x + 0.5, so s is the distance
    // beyond it. At x = 66, s = 4 is about 0.457 of the way through the fade, which leaves about
    // 0.56.
    const float s = static_cast<float>(x) - 62.0f;
    EXPECT_NEAR(p.at(x, 50), 1.0f - smoothstep((s - (m - f)) / (2 * f)), 1e-5f) << x;
  }
  EXPECT_EQ(p.at(75, 50), 0.0f);
  // With the limit above 0.5 the hand drops out, and the result is a full-size plane of zeros,
  // whereas handExclusionMask returns no usable plane when it finds no hand.
  EXPECT_EQ(hands_exclude::rasterizeHands({hand}, 100, 100, 0.6f).values, std::vector<float>(10000, 0.0f));
}

}  // namespace
}  // namespace velto::nodes::detail
