// The face parts' mask work: part planes grown by the largest face's width,
// the face core, and the hair joined from the hair chain and face parsing.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/ai_masks/face_parts.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using face_parsing::ParsedFace;
using matte_detail::Plane;

// A face whose parts are constant planes of side n (skin first, then nose,
// neck, brows, eyes, glasses, lips, mouth, hair, ears).
ParsedFace constantFace(const face_parsing::CropFrame& frame, int n, const std::vector<float>& values) {
  ParsedFace f;
  f.frame = frame;
  f.side = 384;
  for (std::size_t k = 0; k < values.size(); ++k) f.parts[k] = matte_detail::filledPlane(n, n, values[k]);
  return f;
}

struct FaceParts : ::testing::Test {
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx{env, runtime::NodeDescriptor{}};

  template <class F>
  core::ImageBuffer mask(int w, int h, F f) {
    return testing::makeImage(env.pool, w, h, 4, [&](int x, int y, int c) { return c == 3 ? 1.0f : f(x, y); });
  }
};

TEST_F(FaceParts, GrowFacePartsByTheLargestFaceWidth) {
  Plane dot = matte_detail::filledPlane(9, 9, 0.0f);
  dot.values[40] = 1.0f;
  struct Case {
    const char* what;
    float feather;
    float expand;
    int grow;
    int blur;
  };
  // faceWidthPx 100 on a crop of 192 image pixels at side 384: 2 crop pixels
  // per percent.
  const Case cases[] = {
      {"nothing", 0.0f, 0.0f, 0, 0},
      {"feather rounding to 1 leaves the planes", 0.5f, 0.0f, 0, 1},
      {"feather 3 px grows by 1 and blurs", 1.5f, 0.0f, 1, 3},
      {"expand 2 px", 0.0f, 1.0f, 2, 0},
      {"negative expand shrinks nothing", 0.0f, -1.0f, -2, 0},
  };
  for (const Case& c : cases) {
    ParsedFace face;
    face.frame.size = 192.0f;
    face.side = 384;
    face.parts[face_parsing::Eyes] = dot;
    face_parts_detail::growFaceParts(face, c.feather, c.expand, 100.0f);
    EXPECT_EQ(face.parts[face_parsing::Eyes].values, face_parsing::growFeatherPlane(dot, c.grow, c.blur).values)
        << c.what;
    EXPECT_FALSE(face.parts[face_parsing::Skin].wellFormed()) << c.what;
  }
}

TEST_F(FaceParts, FaceCore) {
  const ParsedFace f = constantFace({}, 2, {0.9f, 0.2f, 0.5f, 0.1f, 0.3f, 1.0f, 0.35f, 0.0f, 0.25f, 1.0f});
  const Plane core = face_parts_detail::faceCore(f);
  ASSERT_TRUE(core.wellFormed());
  EXPECT_FLOAT_EQ(core.at(1, 1), 0.75f * 0.4f) << "glasses and ears take no part";
  const ParsedFace neckOnly = constantFace({}, 2, {0.5f, 0.0f, 0.7f, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_FLOAT_EQ(face_parts_detail::faceCore(neckOnly).at(0, 0), 0.0f);
  EXPECT_FALSE(face_parts_detail::faceCore(ParsedFace{}).wellFormed());
}

TEST_F(FaceParts, CombineHair) {
  const core::ImageDesc desc = greyImageDesc(300, 260);
  // Chain hair 0.8 left of x = 200 (1.5 at one pixel), parsed hair 0.6
  // everywhere; one face core of 1 around (150, 130).
  const core::ImageBuffer chain = mask(300, 260, [](int x, int y) {
    if (x == 10 && y == 10) return 1.5f;
    return x < 200 ? 0.8f : 0.0f;
  });
  const core::ImageBuffer parsed = mask(300, 260, [](int, int) { return 0.6f; });
  const ParsedFace face =
      constantFace({150.0f, 130.0f, 100.0f, 1.0f, 0.0f}, 4, {1.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const core::ImageBuffer out =
      face_parts_detail::combineHair(ctx, desc, chain, parsed, {face}, {face.frame}, 100.0f);
  struct Case {
    const char* what;
    int x, y;
    float expected;
  };
  const Case cases[] = {
      {"face core: parsed hair gated by the chain's", 150, 130, 0.8f * 0.6f},
      {"outside the crops: the chain's hair", 20, 20, 0.8f},
      {"chain hair clamped", 10, 10, 1.0f},
      {"parsed hair far from chain hair dropped", 290, 250, 0.0f},
      {"parsed hair next to chain hair kept", 200, 250, 0.8f * 0.6f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(out.pixel(c.x, c.y, 0), c.expected, 1e-6f) << c.what;
    EXPECT_EQ(out.pixel(c.x, c.y, 1), out.pixel(c.x, c.y, 0)) << c.what;
    EXPECT_EQ(out.pixel(c.x, c.y, 3), 1.0f) << c.what;
  }

  // A tiny image works on an 8 × 8 plane.
  const core::ImageBuffer tinyChain = mask(5, 3, [](int, int) { return 1.0f; });
  const core::ImageBuffer tiny =
      face_parts_detail::combineHair(ctx, greyImageDesc(5, 3), tinyChain, tinyChain, {}, {}, 0.0f);
  EXPECT_FLOAT_EQ(tiny.pixel(4, 2, 0), 1.0f);
  // A chain mask of another size counts as no chain hair.
  const core::ImageBuffer other =
      face_parts_detail::combineHair(ctx, desc, tinyChain, parsed, {face}, {face.frame}, 100.0f);
  EXPECT_EQ(other.pixel(20, 20, 0), 0.0f);
}

}  // namespace
}  // namespace velto::nodes::detail
