// The analysis Vision nodes through a fake backend: what each node makes of
// the layer's answers (largest-face and largest-animal choice, region
// geometry, normalisation, crops, rotation, rectification, class selection
// and search terms).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/registration_lists.h"
#include "tests/support/fake_vision_backend.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes {
namespace {

using runtime::ParamValue;
using Params = std::vector<std::pair<std::string, ParamValue>>;

struct FakeNodes : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  core::Value input(int width, int height, int channels = 3) {
    static int serial = 0;
    const float tag = static_cast<float>(++serial) * 1e-4f;
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels, [tag](int x, int y, int c) {
                                 return tag + 0.001f * static_cast<float>(x + 3 * y + 7 * c);
                               }));
  }

  testing::NodeRun run(const char* typeId, const core::Value& in, const Params& params = {}) {
    return testing::runNode(env, typeId, {in}, params);
  }

  testing::NodeTestEnv env;
  std::shared_ptr<testing::FakeVisionBackend> fake = std::make_shared<testing::FakeVisionBackend>();
  testing::ScopedVisionBackend scope{fake};
};

double scalar(const testing::NodeRun& r, int index) { return *r.output(index).getIf<double>(); }
bool boolean(const testing::NodeRun& r, int index) { return *r.output(index).getIf<bool>(); }
long long integer(const testing::NodeRun& r, int index) { return *r.output(index).getIf<long long>(); }
const std::string& text(const testing::NodeRun& r, int index) { return *r.output(index).getIf<std::string>(); }

// A face given by its top-left-origin box, as the service reports it.
platform::FaceLandmarkObservation face(double x, double y, double w, double h, float confidence = 0.9f) {
  platform::FaceLandmarkObservation f;
  f.boundingBox = {x, 1.0 - y - h, w, h};
  f.confidence = confidence;
  return f;
}

std::vector<platform::VisionPoint> square(double lo, double hi) {
  return {{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}};
}

// ---- faces ----------------------------------------------------------------

TEST_F(FakeNodes, FacesLargestFaceAndRegions) {
  fake->faces = [] {
    platform::FaceLandmarksAnswer a = testing::performed(platform::FaceLandmarksAnswer{});
    a.results.push_back(face(0.1, 0.1, 0.2, 0.2));
    platform::FaceLandmarkObservation big = face(0.5, 0.4, 0.4, 0.2);
    platform::FaceLandmarkRegions regions;
    regions.outerLips = square(0.1, 0.9);  // box-relative: a ring with the mouth open
    regions.innerLips = square(0.3, 0.7);
    big.landmarks = regions;
    a.results.push_back(big);
    a.results.push_back(face(0.0, 0.7, 0.4, 0.2));  // same area as `big`, later: not the largest
    return a;
  };
  const core::Value in = input(100, 100);
  testing::NodeRun r = run("velto.ai.faces", in, {{"feather", 0.0}});
  EXPECT_TRUE(r.ctx->warnings.empty());
  EXPECT_EQ(integer(r, 1), 3);
  EXPECT_NEAR(scalar(r, 2), 0.7, 1e-6);
  EXPECT_NEAR(scalar(r, 3), 0.5, 1e-6);
  EXPECT_NEAR(scalar(r, 4), 0.3, 1e-6);
  EXPECT_TRUE(boolean(r, 5));
  const core::ImageBuffer* mask = r.image(0);
  EXPECT_EQ(mask->pixel(70, 50, 0), 1.0f);  // centre of the largest face's ellipse
  EXPECT_EQ(mask->pixel(20, 20, 0), 1.0f);  // every face with "Alle"
  EXPECT_EQ(mask->pixel(50, 5, 0), 0.0f);
  EXPECT_EQ(mask->pixel(50, 5, 3), 1.0f);

  r = run("velto.ai.faces", in, {{"feather", 0.0}, {"faces", 1LL}});
  EXPECT_EQ(r.image(0)->pixel(20, 20, 0), 0.0f);  // only the largest face
  EXPECT_EQ(r.image(0)->pixel(70, 50, 0), 1.0f);
  EXPECT_EQ(integer(r, 1), 3);

  // Lips by the even-odd rule: the ring between outer and inner outline is
  // covered, the open mouth is not. The face box spans x 50..90, y 40..60.
  r = run("velto.ai.faces", in, {{"feather", 0.0}, {"region", 3LL}, {"faces", 1LL}});
  EXPECT_EQ(r.image(0)->pixel(70, 50, 0), 0.0f);
  EXPECT_EQ(r.image(0)->pixel(56, 50, 0), 1.0f);
  EXPECT_EQ(r.image(0)->pixel(95, 50, 0), 0.0f);

  // A region beyond the list draws nothing but still describes the faces.
  r = run("velto.ai.faces", in, {{"region", 9LL}, {"invert", true}});
  EXPECT_EQ(r.image(0)->pixel(70, 50, 0), 1.0f);
  EXPECT_EQ(integer(r, 1), 3);
  EXPECT_TRUE(boolean(r, 5));
}

TEST_F(FakeNodes, FacesEllipseGrowsByTheExpansion) {
  fake->faces = [] {
    platform::FaceLandmarksAnswer a = testing::performed(platform::FaceLandmarksAnswer{});
    a.results.push_back(face(0.4, 0.4, 0.2, 0.2));  // a circle of radius 20 around (100, 100)
    return a;
  };
  const core::Value in = input(200, 200);
  struct Case {
    double expand;
    float scale;
    int x;
    float value;
  };
  for (const Case& c : {Case{0.0, 1.0f, 119, 1.0f}, Case{0.0, 1.0f, 120, 0.0f}, Case{10.0, 1.0f, 129, 1.0f},
                        Case{10.0, 1.0f, 130, 0.0f}, Case{10.0, 0.5f, 124, 1.0f}, Case{10.0, 0.5f, 125, 0.0f}}) {
    SCOPED_TRACE(c.x);
    const testing::NodeRun r = testing::runNode(env, "velto.ai.faces", {in}, {{"feather", 0.0}, {"expand", c.expand}},
                                                c.scale);
    EXPECT_EQ(r.image(0)->pixel(c.x, 99, 0), c.value);
  }
}

// ---- saliency -------------------------------------------------------------

TEST_F(FakeNodes, SaliencyNormalisesTheMap) {
  fake->saliency = [](platform::SaliencyKind) {
    platform::SaliencyAnswer a = testing::performed(platform::SaliencyAnswer{});
    a.results.push_back({testing::floatPlane(3, 1, {0.25f, 0.5f, 0.75f}), {{0.2, 0.5, 0.3, 0.4}}});
    return a;
  };
  const core::Value in = input(3, 1);
  testing::NodeRun r = run("velto.ai.saliency", in);
  const core::ImageBuffer* heat = r.image(0);
  EXPECT_NEAR(heat->pixel(0, 0, 0), 0.0f, 1e-6);
  EXPECT_NEAR(heat->pixel(1, 0, 1), 0.5f, 1e-6);
  EXPECT_NEAR(heat->pixel(2, 0, 2), 1.0f, 1e-6);
  EXPECT_EQ(heat->pixel(2, 0, 3), 1.0f);
  EXPECT_NEAR(scalar(r, 1), 0.2, 1e-6);
  EXPECT_NEAR(scalar(r, 2), 0.1, 1e-6);
  EXPECT_NEAR(scalar(r, 3), 0.3, 1e-6);
  EXPECT_NEAR(scalar(r, 4), 0.4, 1e-6);
  EXPECT_TRUE(boolean(r, 5));
  r = run("velto.ai.saliency", in, {{"normalize", false}});
  EXPECT_NEAR(r.image(0)->pixel(0, 0, 0), 0.25f, 1e-6);
}

TEST_F(FakeNodes, SaliencyFaceMapAndRegion) {
  fake->faces = [] {
    platform::FaceLandmarksAnswer a = testing::performed(platform::FaceLandmarksAnswer{});
    a.results.push_back(face(0.1, 0.2, 0.2, 0.2, 0.5f));  // confidence equal to the minimum: kept
    a.results.push_back(face(0.7, 0.6, 0.5, 0.2, 0.9f));  // reaches past the right edge
    a.results.push_back(face(0.4, 0.4, 0.1, 0.1, 0.2f));  // below the minimum
    return a;
  };
  const core::Value in = input(100, 100);
  testing::NodeRun r = run("velto.ai.saliency", in, {{"kind", 2LL}});
  EXPECT_TRUE(r.ctx->warnings.empty());
  EXPECT_NEAR(scalar(r, 1), 0.1, 1e-6);
  EXPECT_NEAR(scalar(r, 2), 0.2, 1e-6);
  EXPECT_NEAR(scalar(r, 3), 0.9, 1e-6);  // limited to 1 − x
  EXPECT_NEAR(scalar(r, 4), 0.6, 1e-6);
  EXPECT_TRUE(boolean(r, 5));
  const core::ImageBuffer* heat = r.image(0);
  EXPECT_EQ(heat->pixel(20, 30, 0), 1.0f);
  EXPECT_EQ(heat->pixel(45, 45, 0), 0.0f);  // the dropped face
  EXPECT_EQ(heat->pixel(85, 70, 0), 1.0f);

  // Only the largest with "Nur größtes"; with a minimum above every face,
  // the black map and the whole image.
  r = run("velto.ai.saliency", in, {{"kind", 2LL}, {"faces", 1LL}});
  EXPECT_NEAR(scalar(r, 1), 0.7, 1e-6);
  EXPECT_EQ(r.image(0)->pixel(20, 30, 0), 0.0f);
  r = run("velto.ai.saliency", in, {{"kind", 2LL}, {"minConfidence", 0.95}});
  EXPECT_EQ(r.image(0)->pixel(85, 70, 0), 0.0f);
  EXPECT_EQ(scalar(r, 3), 1.0);
  EXPECT_FALSE(boolean(r, 5));
  EXPECT_TRUE(r.ctx->warnings.empty());
}

// ---- smart crop -----------------------------------------------------------

TEST_F(FakeNodes, SmartCropAroundFaces) {
  fake->faces = [] {
    platform::FaceLandmarksAnswer a = testing::performed(platform::FaceLandmarksAnswer{});
    platform::FaceLandmarkObservation f = face(0.4, 0.0, 0.2, 0.2);  // at the top edge
    platform::FaceLandmarkRegions regions;
    regions.leftEye = std::vector<platform::VisionPoint>{{0.5, 0.5}};  // at y 0.1 of the image
    f.landmarks = regions;
    a.results.push_back(f);
    return a;
  };
  const core::Value in = input(200, 100);
  // Head room 1 cannot lift the region above the picture; the widest 1:1 cut
  // (zoom 0) is centred on the face and kept inside.
  testing::NodeRun r = run("velto.ai.smartcrop", in, {{"kind", 2LL}, {"aspect", 1LL}, {"headroom", 1.0}, {"zoom", 0.0}});
  EXPECT_TRUE(r.ctx->warnings.empty());
  EXPECT_TRUE(boolean(r, 5));
  EXPECT_EQ(r.image(0)->desc.width, 100);
  EXPECT_EQ(r.image(0)->desc.height, 100);
  EXPECT_NEAR(scalar(r, 1), 0.25, 1e-9);
  EXPECT_NEAR(scalar(r, 2), 0.0, 1e-9);
  EXPECT_EQ(r.image(0)->pixel(0, 0, 1), testing::valueImage(in)->pixel(50, 0, 1));

  // The eye line on the upper third: a 1:1 cut of height 1 cannot move, a
  // wide cut can.
  const core::Value tall = input(100, 300);
  r = run("velto.ai.smartcrop", tall, {{"kind", 2LL}, {"aspect", 1LL}, {"zoom", 0.0}, {"eyeLineThird", true}});
  // eye y = 0.1 · 300 = 30, cut height 100: the third would start at −3.3, so
  // the cut rests at the top.
  EXPECT_NEAR(scalar(r, 2), 0.0, 1e-9);
  fake->faces = [] {
    platform::FaceLandmarksAnswer a = testing::performed(platform::FaceLandmarksAnswer{});
    platform::FaceLandmarkObservation f = face(0.4, 0.5, 0.2, 0.1);
    platform::FaceLandmarkRegions regions;
    regions.rightEye = std::vector<platform::VisionPoint>{{0.5, 0.5}};  // y 0.55
    f.landmarks = regions;
    a.results.push_back(f);
    return a;
  };
  // A new picture: the face cache still holds the first answer for `tall`.
  const core::Value tall2 = input(100, 300);
  r = run("velto.ai.smartcrop", tall2, {{"kind", 2LL}, {"aspect", 1LL}, {"zoom", 0.0}, {"eyeLineThird", true}});
  // ny = 0.55 − (1/3)/3: the cut's top at 165 − 33.3 rows, rounded.
  EXPECT_NEAR(scalar(r, 2), std::round((0.55 - (1.0 / 3.0) / 3.0) * 300.0) / 300.0, 1e-9);
  EXPECT_EQ(r.image(0)->desc.height, 100);
}

TEST_F(FakeNodes, SmartCropOnePixel) {
  const core::Value in = input(1, 1, 4);
  const testing::NodeRun r = run("velto.ai.smartcrop", in, {{"aspect", 7LL}});
  EXPECT_EQ(r.image(0)->desc.width, 1);
  EXPECT_EQ(r.image(0)->desc.height, 1);
  EXPECT_EQ(r.image(0)->pixel(0, 0, 3), testing::valueImage(in)->pixel(0, 0, 3));
  EXPECT_EQ(scalar(r, 3), 1.0);
  EXPECT_EQ(scalar(r, 4), 1.0);
}

// ---- horizon --------------------------------------------------------------

TEST_F(FakeNodes, HorizonPlausibilityAndCrop) {
  double degrees = 0.0;
  fake->horizon = [&degrees] {
    platform::HorizonAnswer a = testing::performed(platform::HorizonAnswer{});
    a.angles = {degrees * 3.141592653589793 / 180.0};
    return a;
  };
  const core::Value in = input(300, 200);
  struct Case {
    double degrees;
    Params params;
    double angle;
    bool found;
    int width;  // 0: passed through
    int height;
  };
  // 2° on 300 × 200: the fully constrained rectangle.
  const double phi = 2.0 * 3.141592653589793 / 180.0;
  const double d = std::cos(phi) * std::cos(phi) - std::sin(phi) * std::sin(phi);
  const int w2 = static_cast<int>(std::floor((300 * std::cos(phi) - 200 * std::sin(phi)) / d));
  const int h2 = static_cast<int>(std::floor((200 * std::cos(phi) - 300 * std::sin(phi)) / d));
  const std::vector<Case> cases = {
      {2.0, {}, 2.0, true, w2, h2},
      {20.0, {}, 0.0, false, 0, 0},
      {15.0, {}, 15.0, true, -1, -1},
      {2.0, {{"straighten", false}}, 2.0, true, 0, 0},
      {2.0, {{"crop", false}}, 2.0, true, 300, 200},
      {1e-7, {}, 1e-7, true, 0, 0},
      {-5.0, {{"maxAngle", -3.0}}, 0.0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.degrees);
    degrees = c.degrees;
    const testing::NodeRun r = run("velto.ai.horizon", in, c.params);
    EXPECT_TRUE(r.ctx->warnings.empty());
    EXPECT_NEAR(scalar(r, 1), c.angle, 1e-12);
    EXPECT_EQ(boolean(r, 2), c.found);
    const core::ImageBuffer* out = r.image(0);
    if (c.width == 0) {
      EXPECT_EQ(out->tiles, testing::valueImage(in)->tiles);
    } else if (c.width > 0) {
      EXPECT_EQ(out->desc.width, c.width);
      EXPECT_EQ(out->desc.height, c.height);
      EXPECT_EQ(out->desc.channels, 3);
    } else {
      EXPECT_LT(out->desc.width, 300);
    }
  }
  // Without the crop the corners outside the rotated picture are empty.
  degrees = 10.0;
  const testing::NodeRun r = run("velto.ai.horizon", in, {{"crop", false}, {"interpolation", 2LL}});
  EXPECT_EQ(r.image(0)->pixel(0, 0, 0), 0.0f);
  EXPECT_EQ(r.image(0)->pixel(299, 199, 2), 0.0f);
  EXPECT_NE(r.image(0)->pixel(150, 100, 0), 0.0f);

  // A square at 45°: the half-constrained case, short / (2 sin 45°) a side.
  degrees = 45.0;
  const testing::NodeRun sq = run("velto.ai.horizon", input(100, 100), {{"maxAngle", 45.0}});
  const int side = static_cast<int>(std::floor(50.0 / std::sin(3.141592653589793 / 4.0)));
  EXPECT_EQ(sq.image(0)->desc.width, side);
  EXPECT_EQ(sq.image(0)->desc.height, side);
}

// ---- document corners -----------------------------------------------------

TEST_F(FakeNodes, DocumentCornersRectifyAnAxisAlignedRectangle) {
  fake->document = [] {
    platform::RectangleAnswer a = testing::performed(platform::RectangleAnswer{});
    // x 0.25..0.75, y 0.2..0.8 (top-left origin) in the service's space.
    a.results.push_back({{0.25, 0.8}, {0.75, 0.8}, {0.75, 0.2}, {0.25, 0.2}, 0.9f});
    return a;
  };
  const core::Value in = input(40, 30);
  testing::NodeRun r = run("velto.ai.documentcorners", in);
  EXPECT_TRUE(r.ctx->warnings.empty());
  const std::vector<double> corners{0.25, 0.2, 0.75, 0.2, 0.75, 0.8, 0.25, 0.8};
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(scalar(r, 1 + k), corners[static_cast<std::size_t>(k)], 1e-12);
  EXPECT_TRUE(boolean(r, 9));
  const core::ImageBuffer* out = r.image(0);
  ASSERT_EQ(out->desc.width, 20);
  ASSERT_EQ(out->desc.height, 18);
  const core::ImageBuffer& src = *testing::valueImage(in);
  for (int y = 0; y < 18; ++y) {
    for (int x = 0; x < 20; ++x) ASSERT_NEAR(out->pixel(x, y, 1), src.pixel(10 + x, 6 + y, 1), 1e-6) << x << "," << y;
  }

  r = run("velto.ai.documentcorners", in, {{"rectify", false}, {"margin", 0.05}});
  EXPECT_EQ(r.image(0)->tiles, src.tiles);
  EXPECT_LT(scalar(r, 1), 0.25);
  EXPECT_GT(scalar(r, 5), 0.75);

  // Below the minimum confidence and without a rectangle: nothing found, no
  // warning, the picture passes.
  r = run("velto.ai.documentcorners", in, {{"minConfidence", 1.0}});
  EXPECT_FALSE(boolean(r, 9));
  EXPECT_EQ(scalar(r, 1), 0.0);
  EXPECT_TRUE(r.ctx->warnings.empty());
  EXPECT_EQ(r.image(0)->tiles, src.tiles);
}

// ---- classification -------------------------------------------------------

TEST_F(FakeNodes, ClassificationSelectionListAndSearch) {
  std::vector<platform::ClassificationObservation> classes;
  fake->classification = [&classes] {
    platform::ClassificationAnswer a = testing::performed(platform::ClassificationAnswer{});
    a.results = classes;
    return a;
  };
  const core::Value in = input(4, 4);
  struct Case {
    std::vector<platform::ClassificationObservation> classes;
    Params params;
    std::string label;
    double confidence;
    std::string list;
    double match;
    bool matched;
  };
  const std::vector<Case> cases = {
      {{{"a", 0.05f}, {"b", 0.6f}, {"c", 0.3f}}, {{"topN", 1LL}}, "b", 0.6, "b: 0.60", 0.0, false},
      {{{"a", 0.05f}, {"b", 0.6f}, {"c", 0.3f}}, {{"topN", 50LL}}, "b", 0.6, "b: 0.60\nc: 0.30", 0.0, false},
      {{{"a", 0.05f}, {"b", 0.6f}, {"c", 0.3f}}, {{"topN", 0LL}, {"minConfidence", 0.3}}, "b", 0.6, "b: 0.60", 0.0,
       false},
      {{{"dog", 0.8712f}}, {}, "dog", 0.8712f, "dog: 0.87", 0.0, false},
      {{{"sky", 0.4f}, {"blue_sky", 0.2f}}, {{"searchTerm", std::string("Größe, SKY")}}, "sky", 0.4f,
       "sky: 0.40\nblue_sky: 0.20", 0.4f, true},
      {{{"hotdog", 0.2f}, {"cat", 0.7f}, {"tree", 0.05f}},
       {{"searchTerm", std::string(" Dog , CAT")}, {"topN", 1LL}},
       "hotdog", 0.2f, "hotdog: 0.20", 0.7f, true},
      {{{"tree", 0.9f}, {"golden retriever", 0.04f}},
       {{"searchTerm", std::string("golden retriever")}, {"matchThreshold", 0.04}},
       "tree", 0.9f, "tree: 0.90", 0.04f, true},
      {{{"retriever, golden", 0.5f}}, {{"searchTerm", std::string("golden retriever")}}, "retriever, golden", 0.5f,
       "retriever, golden: 0.50", 0.0, false},
      {{{"sky", 0.9f}}, {{"searchTerm", std::string(" , ,\t")}, {"matchThreshold", 0.0}}, "sky", 0.9f, "sky: 0.90",
       0.0, false},
      {{}, {{"searchTerm", std::string("x")}}, "", 0.0, "", 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    classes = c.classes;
    const testing::NodeRun r = run("velto.ai.classify", in, c.params);
    EXPECT_TRUE(r.ctx->warnings.empty());
    EXPECT_EQ(text(r, 0), c.label);
    EXPECT_NEAR(scalar(r, 1), c.confidence, 1e-7);
    EXPECT_EQ(text(r, 2), c.list);
    EXPECT_NEAR(scalar(r, 3), c.match, 1e-7);
    EXPECT_EQ(boolean(r, 4), c.matched);
  }
}

// ---- animals --------------------------------------------------------------

TEST_F(FakeNodes, AnimalsFilterLargestAndMask) {
  fake->animals = [] {
    platform::AnimalAnswer a = testing::performed(platform::AnimalAnswer{});
    // Service boxes (origin bottom left) of top-left boxes:
    a.results.push_back({{0.1, 1.0 - 0.1 - 0.2, 0.4, 0.2}, {{"Cat", 0.5f}}});   // x 10..50, y 10..30
    a.results.push_back({{0.6, 1.0 - 0.6 - 0.4, 0.2, 0.4}, {{"Cat", 0.9f}}});   // same area, later
    a.results.push_back({{0.6, 1.0 - 0.1 - 0.1, 0.1, 0.1}, {{"Dog", 0.45f}}});  // below the minimum
    return a;
  };
  const core::Value in = input(100, 100);
  testing::NodeRun r = run("velto.ai.animals", in, {{"feather", 0.0}});
  EXPECT_EQ(text(r, 1), "Cat");
  EXPECT_EQ(integer(r, 2), 2);
  EXPECT_NEAR(scalar(r, 3), 0.3, 1e-6);
  EXPECT_NEAR(scalar(r, 4), 0.2, 1e-6);
  EXPECT_NEAR(scalar(r, 5), 0.3, 1e-6);
  EXPECT_TRUE(boolean(r, 6));
  const core::ImageBuffer* mask = r.image(0);
  EXPECT_EQ(mask->pixel(10, 10, 0), 1.0f);  // centre (10.5, 10.5): inside
  EXPECT_EQ(mask->pixel(9, 20, 0), 0.0f);
  EXPECT_EQ(mask->pixel(70, 80, 0), 1.0f);
  EXPECT_EQ(mask->pixel(65, 15, 0), 0.0f);  // the dropped dog

  // A margin of 20 at render scale 0.5 widens each side by 10 pixels.
  r = testing::runNode(env, "velto.ai.animals", {in}, {{"feather", 0.0}, {"maskMargin", 20.0}}, 0.5f);
  EXPECT_EQ(r.image(0)->pixel(0, 20, 0), 1.0f);
  // The ellipse holds the box centre; a corner of the box lies outside.
  r = run("velto.ai.animals", in, {{"feather", 0.0}, {"maskShape", 1LL}});
  EXPECT_EQ(r.image(0)->pixel(30, 20, 0), 1.0f);
  EXPECT_EQ(r.image(0)->pixel(11, 11, 0), 0.0f);
  // A soft edge falls off outside the shape, never inside.
  r = run("velto.ai.animals", in, {{"feather", 4.0}});
  EXPECT_EQ(r.image(0)->pixel(10, 10, 0), 1.0f);
  EXPECT_GT(r.image(0)->pixel(8, 20, 0), 0.0f);
  EXPECT_LT(r.image(0)->pixel(8, 20, 0), 1.0f);
  EXPECT_EQ(r.image(0)->pixel(5, 20, 0), 0.0f);

  r = run("velto.ai.animals", in, {{"kind", 1LL}});
  EXPECT_FALSE(boolean(r, 6));
  EXPECT_EQ(integer(r, 2), 0);
  EXPECT_EQ(text(r, 1), "");
  EXPECT_EQ(scalar(r, 3), 0.5);
  EXPECT_EQ(r.image(0)->pixel(30, 20, 0), 0.0f);
  r = run("velto.ai.animals", in, {{"kind", 1LL}, {"minConfidence", 0.45}});
  EXPECT_EQ(text(r, 1), "Dog");  // a confidence equal to the minimum passes
}

}  // namespace
}  // namespace velto::nodes
