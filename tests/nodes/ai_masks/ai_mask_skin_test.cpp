// The skin mask's mask work: parsed faces with their cut-outs, landmark
// features, and the passes over the hair chain's skin classes, body skin and
// hands, on generated images with an injected face parsing callback.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/ai_masks/landmark_cutout.h"
#include "nodes/ai_masks/skin_mask.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using skin_detail::CutSwitches;
using skin_detail::FeatureMasks;

// The fake parser works on 512 × 512 planes stored one class after another, so class c at pixel i
// sits at c * kPlane + i.
constexpr std::size_t kPlane = 512u * 512u;

// A face whose crop (no eyes given) is the square of side 120 around
// (150, 104.4) in a 300 × 260 image.
vision::FaceObservation testFace() {
  // The box is normalised. On 300 × 260 it measures 60 × 60 pixels from (120, 78), and the pixel
  // rows probed below depend on those numbers.
  vision::FaceObservation f;
  f.x = 0.4f;
  f.y = 0.3f;
  f.width = 0.2f;
  f.height = 60.0f / 260.0f;
  return f;
}

// Skin (class 1) everywhere; eyes (class 4) on the model rows 200 to 260,
// which land on image rows 91 to 105 of the test face.
bool bandedFace(const std::vector<float>&, std::vector<float>& out, std::string&) {
  // Clearing all 19 planes first leaves every class other than 1 and 4 at zero, which is why the
  // brow and lip masks are expected black later.
  out.assign(19 * kPlane, 0.0f);
  for (std::size_t i = 0; i < kPlane; ++i) {
    out[1 * kPlane + i] = 1.0f;
    const std::size_t row = i / 512;
    // Class 1 keeps its 1 inside this band, so skin and eyes overlap there. The "eyes kept" case
    // relies on it: without the cut, the skin must still read 1.
    if (row >= 200 && row < 260) out[4 * kPlane + i] = 1.0f;
  }
  return true;
}

struct SkinMasks : ::testing::Test {
  testing::NodeTestEnv env;
  // Built from env, so it has to be declared after it; members are initialised in declaration
  // order.
  testing::TestEvalContext ctx{env, runtime::NodeDescriptor{}};
  const core::ImageDesc desc = greyImageDesc(300, 260);
  const core::ImageBuffer image = testing::makeImage(env.pool, 300, 260, 3, [](int x, int y, int c) {
    return 0.2f + 0.001f * static_cast<float>((x + y + c) % 100);
  });

  // Channel 0 is f(x, y), alpha 1.
  template <class F>
  core::ImageBuffer mask(F f) {
    // Channels 1 and 2 get the same value as channel 0, so inputs are grey and a test may probe
    // any colour channel.
    return testing::makeImage(env.pool, 300, 260, 4,
                              [&](int x, int y, int c) { return c == 3 ? 1.0f : f(x, y); });
  }
};

TEST_F(SkinMasks, MeasureFaces) {
  EXPECT_EQ(skin_detail::measureFaces({}, 300).faceSize, 0.0);
  // With no face the width falls back to 90 pixels, 0.3 of the image width of 300, while the size
  // stays 0.
  EXPECT_FLOAT_EQ(skin_detail::measureFaces({}, 300).faceWidth, 90.0f);
  vision::FaceObservation a = testFace();
  vision::FaceObservation b;
  b.width = 0.1f;
  b.height = 0.5f;
  const skin_detail::FaceMeasures m = skin_detail::measureFaces({a, b}, 300);
  // The two measures may come from different faces. The size is b's mean side, (0.1 + 0.5) / 2 =
  // 0.3, against about 0.215 for a; the width is a's, 0.2 * 300 = 60, against b's 30. The cast
  // widens 0.1f before the sum, as the exact double comparison needs.
  EXPECT_DOUBLE_EQ(m.faceSize, (static_cast<double>(0.1f) + 0.5) / 2.0);
  EXPECT_FLOAT_EQ(m.faceWidth, 60.0f);
  b.width = 0.0f;
  b.height = 0.0f;
  // A face of zero width gets the same fallback as no face at all.
  EXPECT_FLOAT_EQ(skin_detail::measureFaces({b}, 300).faceWidth, 90.0f);
}

TEST_F(SkinMasks, ParsedFacesCutTheirFeaturesOutOfTheSkin) {
  struct Case {
    const char* what;
    CutSwitches cuts;
    float expand;
    // Expected at row 98, inside the eye band; the next field is for row 87, about four rows above
    // the band's upper edge near 91. Growing by 6 pixels reaches row 87, so only that case expects
    // 0 there.
    float skinInBand;
    float skinAboveBand;
  };
  const Case cases[] = {
      {"eyes cut", {true, true, true}, 0.0f, 0.0f, 1.0f},
      {"eyes kept", {false, true, true}, 0.0f, 1.0f, 1.0f},
      {"eyes cut, grown by 6 px", {true, true, true}, 6.0f, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    FeatureMasks features;
    core::ImageBuffer skin;
    std::string error;
    ASSERT_TRUE(skin_detail::parseSkinFaces(ctx, image, desc, {testFace()}, bandedFace, c.cuts, 0.0f, c.expand,
                                            features, skin, error))
        << c.what;
    EXPECT_NEAR(skin.pixel(150, 98, 0), c.skinInBand, 1e-3f) << c.what;
    EXPECT_NEAR(skin.pixel(150, 87, 0), c.skinAboveBand, 1e-3f) << c.what;
    // Row 120 lies about 15 rows below the band, out of reach even of the grown cut, so it shows
    // that the rest of the face keeps its skin.
    EXPECT_NEAR(skin.pixel(150, 120, 0), 1.0f, 1e-3f) << c.what;
    // The crop spans x 90 to 210 and y 44.4 to 164.4. The fake reports skin on its whole tile, so
    // this point stays 0 only if nothing is written beyond the crop.
    EXPECT_EQ(skin.pixel(20, 20, 0), 0.0f) << c.what << ": outside the crop";
    EXPECT_EQ(skin.pixel(150, 98, 3), 1.0f) << c.what;
    EXPECT_NEAR(features.eyes.pixel(150, 98, 0), 1.0f, 1e-3f) << c.what << ": eyes written whatever the switch";
    EXPECT_NEAR(features.eyes.pixel(150, 120, 0), 0.0f, 1e-3f) << c.what;
    EXPECT_EQ(features.brows.pixel(150, 98, 0), 0.0f) << c.what;
    EXPECT_EQ(features.lips.pixel(150, 98, 0), 0.0f) << c.what;
  }
}

TEST_F(SkinMasks, NoFacesGiveBlackMasks) {
  FeatureMasks features;
  core::ImageBuffer skin;
  std::string error;
  // Having nothing to parse counts as success, and the outputs must still be full-size opaque
  // masks that later passes can combine.
  ASSERT_TRUE(skin_detail::parseSkinFaces(ctx, image, desc, {}, bandedFace, {}, 1.0f, 1.0f, features, skin, error));
  for (const core::ImageBuffer* m : {&features.eyes, &features.brows, &features.lips, &skin}) {
    // Fatal on purpose: the pixel reads below need a mask that has its full size.
    ASSERT_EQ(m->desc.width, 300);
    EXPECT_EQ(m->pixel(150, 98, 0), 0.0f);
    EXPECT_EQ(m->pixel(150, 98, 3), 1.0f);
  }
}

TEST_F(SkinMasks, ASecondFaceFailingDropsAllFaces) {
  int calls = 0;
  const face_parsing::TileFn secondFails = [&](const std::vector<float>& in, std::vector<float>& out,
                                               std::string& error) {
    // The first face parses normally, so the failure arrives when there is already a result to
    // discard.
    if (++calls == 2) {
      error = "Face parsing: model unavailable.";
      return false;
    }
    return bandedFace(in, out, error);
  };
  vision::FaceObservation other = testFace();
  other.x = 0.1f;
  FeatureMasks features;
  core::ImageBuffer skin;
  std::string error;
  // The third face is there to show that parsing stops at the failure: calls would reach 3 if the
  // loop went on.
  EXPECT_FALSE(skin_detail::parseSkinFaces(ctx, image, desc, {testFace(), other, testFace()}, secondFails, {}, 0.0f,
                                           0.0f, features, skin, error));
  EXPECT_EQ(calls, 2) << "later faces are not parsed";
  EXPECT_EQ(error, "Face parsing: model unavailable.");
  // Width 0 means the outputs were never filled, so a caller cannot mistake the first face's
  // result for a complete mask.
  EXPECT_EQ(skin.desc.width, 0);
  EXPECT_EQ(features.eyes.desc.width, 0);
}

TEST_F(SkinMasks, LandmarkFeatures) {
  vision::FaceObservation f = testFace();
  f.leftEye = {{0.1f, 0.1f}, {0.2f, 0.1f}};  // two points: no eye
  f.rightEye = {{0.5f, 0.2f}, {0.6f, 0.2f}, {0.55f, 0.3f}};
  f.leftEyebrow = {{0.1f, 0.5f}, {0.3f, 0.5f}};  // a stroke, no outline
  f.rightEyebrow = {{0.5f, 0.5f}, {0.7f, 0.5f}, {0.6f, 0.6f}};
  f.outerLips = {{0.4f, 0.8f}, {0.6f, 0.8f}, {0.5f, 0.9f}};
  f.innerLips = {{0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}};  // never used
  const FeatureMasks m = skin_detail::landmarkFeatures(ctx, desc, {f}, 4.0f, 2.0f);
  // Landmarks are normalised to the image, while the rasteriser is given pixels; (0.5, 0.2)
  // becomes (150, 52).
  const auto px = [](std::vector<vision::Point2f> pts) {
    std::vector<PathPoint> out;
    for (const auto& p : pts) out.push_back({p.x * 300.0f, p.y * 260.0f});
    return out;
  };
  // The stroke radius scales with the face height but has a floor of one pixel. Here 60 * 0.006 =
  // 0.36, so the floor applies.
  const float browRadius = std::max(1.0f, f.height * 0.006f * 260.0f);
  const core::ImageBuffer eyes = rasterCutout(ctx, desc, {px(f.rightEye)}, {}, 0.0f, 4.0f, 2.0f);
  // Only the three-point brow can be filled as an outline, but both brows are stroked, so a
  // two-point brow still leaves a mark.
  const core::ImageBuffer brows = rasterCutout(ctx, desc, {px(f.rightEyebrow)},
                                               {px(f.leftEyebrow), px(f.rightEyebrow)}, browRadius, 4.0f, 2.0f);
  // The lips expect 2 where the eyes and brows expect the 4 passed in.
  const core::ImageBuffer lips = rasterCutout(ctx, desc, {px(f.outerLips)}, {}, 0.0f, 2.0f, 2.0f);
  // Comparing hashes covers the whole mask, so a stray shape anywhere, such as the large
  // inner-lips triangle, would show up.
  EXPECT_EQ(m.eyes.contentHash(), eyes.contentHash());
  EXPECT_EQ(m.brows.contentHash(), brows.contentHash());
  EXPECT_EQ(m.lips.contentHash(), lips.contentHash());
  // Midway between the two points, (30, 26) and (60, 26), where a stroke would have left a mark.
  EXPECT_EQ(m.eyes.pixel(45, 26, 0), 0.0f) << "the two-point eye";
  EXPECT_EQ(m.brows.pixel(60, 130, 0), 1.0f) << "the two-point brow stroke";

  const FeatureMasks none = skin_detail::landmarkFeatures(ctx, desc, {}, 4.0f, 2.0f);
  EXPECT_EQ(none.eyes.pixel(150, 130, 0), 0.0f);
  EXPECT_EQ(none.lips.pixel(150, 130, 3), 1.0f);
}

TEST_F(SkinMasks, SkinFromClassesHandsBodyAndCuts) {
  // Face skin on the left half, body skin on the right half; a hand over the
  // top 100 rows; an eye at (40, 200).
  const core::ImageBuffer faceSkin = mask([](int x, int) { return x < 150 ? 0.45f : 0.0f; });
  // 0.45 is the top of the ramp that turns class values into skin: (0.45 - 0.08) / 0.37 = 1. That
  // is why the cases expect full 1s from it.
  const core::ImageBuffer bodySkin = mask([](int x, int) { return x >= 150 ? 0.45f : 0.0f; });
  hands_exclude::HandMask hands;
  hands.imageWidth = 300;
  hands.imageHeight = 260;
  hands.plane = matte_detail::filledPlane(300, 260, 0.0f);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 300; ++x) hands.plane.values[static_cast<std::size_t>(y * 300 + x)] = 1.0f;
  }
  FeatureMasks features;
  // A partial value shows that the cut scales the skin instead of switching it off: 1 * (1 - 0.75)
  // = 0.25.
  features.eyes = mask([](int x, int y) { return x == 40 && y == 200 ? 0.75f : 0.0f; });
  features.brows = face_parsing::makeBlankMask(ctx, desc);
  features.lips = face_parsing::makeBlankMask(ctx, desc);
  struct Case {
    const char* what;
    // False stands for a failed hair chain; the result must then be black but opaque, even though
    // both skin inputs hold values.
    bool made;
    bool withBody;
    bool cutEyes;
    const hands_exclude::HandMask* hands;
    // Expected at (40, 50), (40, 150), (200, 50), (200, 150) and (40, 200), in that order. The
    // hand covers both points at row 50 but clears only the face one, since body skin is added
    // without the hand cut.
    float faceHand, face, bodyHand, body, eye;
  };
  // Left without a plane, which must act as no hands rather than as an error.
  const hands_exclude::HandMask noHands;
  const Case cases[] = {
      {"face only", true, false, true, &noHands, 1, 1, 0, 0, 0.25f},
      {"face and body", true, true, true, &noHands, 1, 1, 1, 1, 0.25f},
      {"hands leave the face", true, false, true, &hands, 0, 1, 0, 0, 0.25f},
      {"hands stay on the body", true, true, true, &hands, 0, 1, 1, 1, 0.25f},
      {"eyes kept", true, false, false, &noHands, 1, 1, 0, 0, 1},
      {"chain failed", false, true, true, &noHands, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const core::ImageBuffer out = skin_detail::skinFromClasses(ctx, desc, c.made, faceSkin, bodySkin, *c.hands,
                                                               c.withBody, features, {c.cutEyes, true, true});
    EXPECT_FLOAT_EQ(out.pixel(40, 50, 0), c.faceHand) << c.what;
    EXPECT_FLOAT_EQ(out.pixel(40, 150, 0), c.face) << c.what;
    EXPECT_FLOAT_EQ(out.pixel(200, 50, 0), c.bodyHand) << c.what;
    EXPECT_FLOAT_EQ(out.pixel(200, 150, 2), c.body) << c.what;
    EXPECT_FLOAT_EQ(out.pixel(40, 200, 1), c.eye) << c.what;
    EXPECT_EQ(out.pixel(200, 150, 3), 1.0f) << c.what;
  }
}

TEST_F(SkinMasks, AddBodySkinKeepsTheLargerValueOutsideTheFeatures) {
  core::ImageBuffer skin = mask([](int x, int) { return x < 100 ? 0.6f : 0.0f; });
  // A second handle on the same buffer, to check that addBodySkin writing into skin leaves other
  // holders' pixels alone.
  const core::ImageBuffer shared = skin;
  // The lower rows hold the middle of the ramp, 0.08 + 0.37 / 2 = 0.265, which maps to 0.5; the
  // upper rows map to 1.
  const core::ImageBuffer bodySkin = mask([](int, int y) { return y < 130 ? 0.45f : 0.08f + 0.37f * 0.5f; });
  FeatureMasks features;
  features.eyes = face_parsing::makeBlankMask(ctx, desc);
  features.brows = mask([](int x, int y) { return x == 250 && y == 20 ? 1.0f : 0.0f; });
  features.lips = face_parsing::makeBlankMask(ctx, desc);
  skin_detail::addBodySkin(ctx, skin, bodySkin, features, {});
  EXPECT_FLOAT_EQ(skin.pixel(50, 20, 0), 1.0f);
  // The existing 0.6 beats the body's 0.5. A sum would give 1.1 and an overwrite 0.5, so this
  // point tells the larger-value rule apart from both.
  EXPECT_FLOAT_EQ(skin.pixel(50, 200, 0), 0.6f);
  EXPECT_NEAR(skin.pixel(250, 200, 1), 0.5f, 1e-6f);
  EXPECT_FLOAT_EQ(skin.pixel(250, 20, 0), 0.0f) << "brows cut from the body skin";
  EXPECT_EQ(shared.pixel(50, 20, 0), 0.6f);
  // With the second switch, the brows, off, the same call now fills the point that the first call
  // left at 0.
  skin_detail::addBodySkin(ctx, skin, bodySkin, features, {true, false, true});
  EXPECT_FLOAT_EQ(skin.pixel(250, 20, 0), 1.0f);
}

}  // namespace
}  // namespace velto::nodes::detail
