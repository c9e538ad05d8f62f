// The skin mask and face parts nodes through the fake model and Vision
// backends: which way each takes, its warnings and neutral outputs, what the
// parsed faces, landmarks, selfie classes and hands make of the masks,
// cancellation and the cache salts of the packages they looked up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "models/model_lookup.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/ai_masks/hair_planes.h"
#include "platform/vision_backend.h"
#include "tests/nodes/ai_masks/ai_model_fakes.h"
#include "tests/support/fake_vision_backend.h"
#include "tests/support/message_locale_guard.h"
#include "vision/ai_node_messages.h"
#include "vision/face_detection.h"
#include "vision/model_cache.h"

namespace velto::nodes {
namespace {

using platform::ElementType;
using runtime::ParamValue;
using testing::FakeModel;
using Params = std::vector<std::pair<std::string, ParamValue>>;

constexpr const char* kParsing = "FaceParsingBiSeNet512F16.mlpackage";
constexpr const char* kSelfie = "SelfieMulticlass256.mlpackage";
constexpr const char* kSkinMask = "velto.ai.skinmask";
constexpr const char* kFaceParts = "velto.ai.faceparts";
// One class plane of the parsing answer: 512 × 512 = 262144 samples. Sample i of class c therefore
// sits at c * kModelPlane + i.
constexpr std::size_t kModelPlane = 512u * 512u;

// A face given by its top-left-origin box (as fractions of the image).
platform::FaceLandmarkObservation face(double x, double y, double w, double h) {
  platform::FaceLandmarkObservation f;
  // The observation counts y upwards from the bottom edge, so the box's lower edge becomes its
  // origin. For the test face, 1 − 0.3 − 60/260 gives about 0.469. In a 300 × 260 image that box
  // covers columns 120 to 180 and rows 78 to 138.
  f.boundingBox = {x, 1.0 - y - h, w, h};
  f.confidence = 0.9f;
  return f;
}

// The test face: its crop is the upright square of side 120 around
// (150, 104.4) in a 300 × 260 image.
platform::FaceLandmarkObservation testFace() { return face(0.4, 0.3, 0.2, 60.0 / 260.0); }

// Box-relative points (origin at the box's bottom left) of a small square.
std::vector<platform::VisionPoint> boxSquare(double x0, double y0, double x1, double y1) {
  // The corners run round the square without crossing, starting at the bottom left, so the points
  // form a closed outline when taken in order.
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// A hand whose 21 joints lie on a circle (top-left-origin fractions).
platform::HandPoseObservation hand(double cx, double cy, double r) {
  platform::HandPoseObservation h;
  for (int i = 0; i < 21; ++i) {
    // 21 equal steps round the full turn. The last joint stops one step before the first, so no
    // two joints coincide.
    const double a = 6.283185307179586 * i / 21.0;
    // The radius is a fraction of the width in x and of the height in y, so the outline is an
    // ellipse in pixels. A radius of 0.08 in a 300 × 260 image is 24 pixels across and 20.8 down.
    // The y value is flipped to the bottom-left origin, as in face().
    h.points.push_back({platform::kHandJointNames[i], {cx + r * std::cos(a), 1.0 - (cy + r * std::sin(a))}, 0.9f});
  }
  return h;
}

// The parsing answer: skin (class 1) everywhere, eyes (class 4) on model rows
// 200 to 259 (image rows 91 to 105 of the test face), hair (class 17) on rows
// below 100 (image rows up to 67).
platform::FeatureValue parsingAnswer() {
  // Nineteen class planes one after another, all zero at first. A class that is not written below,
  // such as the brows or lips, therefore stays empty in every mask made from this answer.
  std::vector<double> v(19 * kModelPlane, 0.0);
  for (std::size_t i = 0; i < kModelPlane; ++i) {
    // The crop's 512 rows cover 120 image rows from 44.4 on. Image row y thus meets model row (y −
    // 44.4) · 512 ÷ 120: row 98 gives about 229, inside the eye band, and row 125 gives about 344,
    // plain skin below it.
    const std::size_t row = i / 512;
    // Skin stays 1 under the eyes and the hair too, so the classes overlap and do not sum to 1.
    // That lets a test tell whether a node cuts a part out of the skin or leaves it in.
    v[1 * kModelPlane + i] = 1.0;
    if (row >= 200 && row < 260) v[4 * kModelPlane + i] = 1.0;
    if (row < 100) v[17 * kModelPlane + i] = 1.0;
  }
  return testing::arrayValue(testing::makeArray(ElementType::Float32, {1, 19, 512, 512}, v));
}

// Puts a fake Vision backend beside the fake models. A test installs the packages and answers it
// wants and then runs a node; whatever it leaves out plays the part of a missing package or an
// unavailable detection.
struct FaceNodes : testing::AiModelFixture {
  std::shared_ptr<testing::FakeVisionBackend> vision = std::make_shared<testing::FakeVisionBackend>();
  // Declared after the backend because members are initialised in order and this one needs the
  // finished pointer.
  testing::ScopedVisionBackend scopedVision{vision};

  void showFaces(std::vector<platform::FaceLandmarkObservation> faces) {
    // The list is captured by value, since the function stays in the backend long after the
    // argument is gone. An empty list still counts as a performed detection, which is how "no
    // face" differs from "no Vision".
    vision->faces = [faces] {
      platform::FaceLandmarksAnswer a = testing::performed(platform::FaceLandmarksAnswer{});
      a.results = faces;
      return a;
    };
  }
  void showHands(std::vector<platform::HandPoseObservation> hands) {
    // The request is ignored, so the same hands come back whichever image or region is asked
    // about.
    vision->hands = [hands](const platform::HandPoseRequest&) {
      platform::HandPoseAnswer a = testing::performed(platform::HandPoseAnswer{});
      a.results = hands;
      return a;
    };
  }
  std::shared_ptr<FakeModel> installParsing() {
    // Built once for the whole test program, because the array holds 19 · 262144, nearly five
    // million, doubles. Being static, it is usable in the lambda below without a capture and
    // outlives each model.
    static const platform::FeatureValue answer = parsingAnswer();
    std::shared_ptr<FakeModel> model = install(kParsing);
    model->onPredict = [](const platform::NamedFeatures&) { return testing::answerWith({{"probs", answer}}); };
    return model;
  }
  // Selfie classes on a 4 × 4 grid: the top half 0.4 face skin and 0.6 body
  // skin, the bottom half face skin.
  void installSelfie() {
    std::vector<double> v(6 * 16, 0.0);
    for (int i = 0; i < 16; ++i) {
      // The first eight of the 16 cells are the upper two rows, which in a 260-row image cover
      // rows 0 to 129.
      const bool top = i < 8;
      // Class 3 is face skin and class 2 body skin. In the top half they add up to 1, so the total
      // skin is full there while the face share alone is only 0.4.
      v[static_cast<std::size_t>(3 * 16 + i)] = top ? 0.4 : 1.0;
      v[static_cast<std::size_t>(2 * 16 + i)] = top ? 0.6 : 0.0;
    }
    arrayModel(kSelfie, {1, 6, 4, 4}, v);
  }

  testing::NodeRun run(const char* type, core::Value in, const Params& params = {}) {
    return testing::runNode(env, type, {std::move(in)}, params);
  }
  // A run whose evaluation is cancelled from the start.
  std::unique_ptr<testing::TestEvalContext> runCancelled(const char* type, core::Value in, const Params& params) {
    // Built by hand instead of through runNode, because the flag has to be set on the context
    // before the node runs. The context is returned so that callers can look at the written flags
    // and the warnings.
    std::unique_ptr<runtime::INode> node = env.createNode(type);
    auto ctx = std::make_unique<testing::TestEvalContext>(env, node->descriptor());
    ctx->setInput(0, std::move(in));
    for (const auto& [key, value] : params) ctx->setParam(key, value);
    ctx->cancelled = true;
    ctx->run(*node);
    return ctx;
  }

  std::string selfieMissing() const {
    // The text carries the hair mask's name although the nodes under test are others: they pass on
    // the warning of the hair chain they use. It is built anew at each call, so a test can ask for
    // it inside a locale guard.
    return core::modelMissingMessage("Haar-Maske", "Hair Mask", "Gebe schwarze Masken aus.", "Outputs black masks.");
  }
};

// Every pixel's colour channels equal v and alpha is 1.
void expectBlack(const core::ImageBuffer* img, int w, int h, const std::string& what) {
  // A fatal assertion in a helper leaves only the helper, so the calling test goes on with its
  // next statement.
  ASSERT_NE(img, nullptr) << what;
  ASSERT_EQ(img->desc.width, w) << what;
  ASSERT_EQ(img->desc.height, h) << what;
  ASSERT_EQ(img->desc.channels, 4) << what;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Compared exactly, without a tolerance: a neutral mask has to be zero, not merely close to
      // it.
      for (int c = 0; c < 3; ++c) ASSERT_EQ(img->pixel(x, y, c), 0.0f) << what << " at " << x << "," << y;
      ASSERT_EQ(img->pixel(x, y, 3), 1.0f) << what;
    }
  }
}

// The output at this index must hold a double, which means index 4 for the skin mask and 10 for
// the face parts.
double scalar(const testing::NodeRun& r, int index) { return *r.output(index).getIf<double>(); }

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// never scanned.
bool startsWith(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }
bool endsWith(const std::string& s, const std::string& tail) {
  // The length is tested first; otherwise the unsigned subtraction would wrap round for a string
  // shorter than the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- descriptors -----------------------------------------------------------------

TEST_F(FaceNodes, DescriptorsAsPatchesStoreThem) {
  struct Case {
    const char* type;
    std::vector<std::string> outputs;
    std::vector<std::pair<std::string, ParamValue>> params;  // key and default, in order
  };
  const Case cases[] = {
      {kSkinMask,
       {"mask", "eyes", "brows", "lips", "size"},
       {{"part", 0LL},
        {"method", 2LL},
        {"matting", 1LL},
        {"computeUnits", 0LL},
        {"cutEyes", true},
        {"cutBrows", true},
        {"cutLips", true},
        {"expand", 0.6},
        {"feather", 1.0},
        {"faceMethod", 0LL},
        {"excludeHands", true}}},
      {kFaceParts,
       {"skin", "brows", "eyes", "glasses", "lips", "mouth", "nose", "hair", "ears", "neck", "size", "hands"},
       {{"computeUnits", 0LL}, {"expand", 0.0}, {"feather", 0.0}, {"excludeHands", true}}},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<runtime::INode> node = env.createNode(c.type);
    const runtime::NodeDescriptor& d = node->descriptor();
    EXPECT_EQ(d.category, "AI") << c.type;
    EXPECT_EQ(d.version.major, 0u) << c.type;
    EXPECT_EQ(d.version.minor, 2u) << c.type;
    EXPECT_EQ(d.flags, 4u) << c.type;
    ASSERT_EQ(d.inputs.size(), 1u) << c.type;
    EXPECT_EQ(d.inputs[0].name, "image");
    // The counts are asserted before the loops, since these index the descriptor's lists with the
    // table's length.
    ASSERT_EQ(d.outputs.size(), c.outputs.size()) << c.type;
    for (std::size_t i = 0; i < c.outputs.size(); ++i) {
      // Order matters as much as the names: the other tests here address the outputs by index.
      EXPECT_EQ(d.outputs[i].name, c.outputs[i]) << c.type;
      EXPECT_EQ(d.outputs[i].type, c.outputs[i] == "size" ? env.builtin.scalar.id : env.builtin.image.id) << c.type;
      EXPECT_FALSE(d.outputs[i].optional) << c.type;
    }
    ASSERT_EQ(d.params.size(), c.params.size()) << c.type;
    for (std::size_t i = 0; i < c.params.size(); ++i) {
      EXPECT_EQ(d.params[i].key, c.params[i].first) << c.type;
      EXPECT_EQ(d.params[i].defaultValue, c.params[i].second) << c.type << " " << c.params[i].first;
    }
  }
}

// ---- skin mask -------------------------------------------------------------------

TEST_F(FaceNodes, SkinWithoutVisionOrModels) {
  for (const auto locale : {core::MessageLocale::German, core::MessageLocale::English}) {
    testing::MessageLocaleGuard guard(locale);
    const core::Value in = image(300, 260);
    // The same detection is called directly to learn its error text, so the expected warning
    // follows the backend's wording instead of repeating it.
    const std::string error = vision::detectFaces(*testing::valueImage(in)).error;
    const testing::NodeRun r = run(kSkinMask, in);
    ASSERT_EQ(r.ctx->warnings.size(), 2u);
    EXPECT_EQ(r.ctx->warnings[0], locale == core::MessageLocale::German
                                      ? "Hautmaske: Vision nicht verfügbar (" + error + "), keine Aussparungen"
                                      : "Skin Mask: Vision unavailable (" + error + "), no cut-outs");
    EXPECT_EQ(r.ctx->warnings[1], selfieMissing());
    for (int i = 0; i < 4; ++i) expectBlack(r.image(i), 300, 260, "output " + std::to_string(i));
    EXPECT_EQ(scalar(r, 4), 0.0);
    EXPECT_EQ(fake->model(packagePath(kParsing))->predictions.load(), 0);
  }
}

TEST_F(FaceNodes, SkinParsesEveryFace) {
  std::shared_ptr<FakeModel> parsing = installParsing();
  showFaces({testFace()});
  // The selfie package is not installed, so any use of the hair chain would show up as a warning.
  // Switching the hands off removes the one reason for it in a face-only run.
  const testing::NodeRun r = run(kSkinMask, image(300, 260), {{"excludeHands", false}});
  EXPECT_TRUE(r.ctx->warnings.empty()) << "face only and no hands: the hair chain never runs";
  EXPECT_EQ(parsing->predictions.load(), 1);
  const core::ImageBuffer* skin = r.image(0);
  ASSERT_NE(skin, nullptr);
  EXPECT_NEAR(skin->pixel(150, 98, 0), 0.0f, 1e-3f) << "eyes cut out";
  EXPECT_NEAR(skin->pixel(150, 125, 0), 1.0f, 1e-3f);
  // The crop spans columns 90 to 210 and rows 44.4 to 164.4. This pixel lies outside it and must
  // be exactly 0, although the answer has skin in every model cell.
  EXPECT_EQ(skin->pixel(20, 200, 0), 0.0f);
  EXPECT_NEAR(r.image(1)->pixel(150, 98, 0), 1.0f, 1e-3f);
  EXPECT_EQ(r.image(2)->pixel(150, 98, 0), 0.0f);
  EXPECT_EQ(r.image(3)->pixel(150, 98, 0), 0.0f);
  // The size is the mean of the box's width and height as fractions of the image: (0.2 + 0.2308) ÷
  // 2, about 0.215.
  EXPECT_NEAR(scalar(r, 4), (0.2 + 60.0 / 260.0) / 2.0, 1e-6);

  // Eyes kept in the skin, still written on their own.
  const testing::NodeRun kept = run(kSkinMask, image(300, 260), {{"excludeHands", false}, {"cutEyes", false}});
  EXPECT_NEAR(kept.image(0)->pixel(150, 98, 0), 1.0f, 1e-3f);
  // The switch affects only the skin output; the eyes' own mask is the same with or without it.
  EXPECT_NEAR(kept.image(1)->pixel(150, 98, 0), 1.0f, 1e-3f);
}

TEST_F(FaceNodes, SkinLandmarkWayWhenAskedOrWhenParsingFails) {
  platform::FaceLandmarkObservation f = testFace();
  platform::FaceLandmarkRegions regions;
  // Relative to the box and counted from its bottom: 0.6 and 0.7 of 60 pixels above row 138 are
  // rows 102 and 96, and 0.2 and 0.4 from column 120 are columns 132 and 144.
  regions.leftEye = boxSquare(0.2, 0.6, 0.4, 0.7);  // image (132..144, 96..102)
  f.landmarks = regions;
  showFaces({f});
  const std::string failedPrefix = "Hautmaske: Gesichtsanalyse fehlgeschlagen (";
  const std::string missingParsing =
      core::modelMissingMessage("Hautmaske (Gesichtsanalyse)", "Skin Mask (face parsing)",
                                "Verwende Selfie-Modell und Landmarken.", "Using the selfie model and landmarks.");
  struct Case {
    const char* what;
    bool installed;
    bool failing;
    long long faceMethod;
    int predictions;
    std::vector<std::string> heads;  // the start of each warning
  };
  // The first case has a working parsing package and still expects no prediction, which shows that
  // the landmark way does not touch it. The failing case counts one, since the attempt is made
  // before the node falls back.
  const Case cases[] = {
      {"asked for", true, false, 1, 0, {selfieMissing()}},
      {"parsing missing", false, false, 0, 0, {missingParsing, selfieMissing()}},
      {"parsing fails", true, true, 0, 1, {failedPrefix, selfieMissing()}},
  };
  for (const Case& c : cases) {
    std::shared_ptr<FakeModel> parsing;
    if (c.installed) parsing = installParsing();
    // Without an answer function the prediction fails, while the package is still found. This
    // separates a failing model from a missing one.
    if (c.failing) parsing->onPredict = nullptr;
    const testing::NodeRun r = run(kSkinMask, image(300, 260), {{"faceMethod", c.faceMethod}});
    if (parsing) {
      EXPECT_EQ(parsing->predictions.load(), c.predictions) << c.what;
    }
    ASSERT_EQ(r.ctx->warnings.size(), c.heads.size()) << c.what;
    for (std::size_t i = 0; i < c.heads.size(); ++i) {
      EXPECT_TRUE(startsWith(r.ctx->warnings[i], c.heads[i])) << c.what << ": " << r.ctx->warnings[i];
    }
    if (c.failing) {
      EXPECT_TRUE(endsWith(r.ctx->warnings[0], "), verwende Selfie-Modell")) << r.ctx->warnings[0];
    }
    // The skin needs the selfie classes, which are missing in each case, but the eyes come from
    // the landmarks alone and are still written.
    expectBlack(r.image(0), 300, 260, std::string(c.what) + ": skin");
    EXPECT_EQ(r.image(1)->pixel(138, 99, 0), 1.0f) << c.what << ": the landmark eye";
    EXPECT_EQ(r.image(1)->pixel(100, 99, 0), 0.0f) << c.what;
    EXPECT_GT(scalar(r, 4), 0.2) << c.what;
    // The package has to go before the next round, or the case without parsing would find the one
    // installed by the first case.
    std::filesystem::remove_all(packagePath(kParsing));
  }
}

TEST_F(FaceNodes, SkinASecondFaceFailingDropsTheAutomaticWay) {
  std::shared_ptr<FakeModel> parsing = installParsing();
  // The working answer is copied out before it is replaced, because the new function calls it for
  // every prediction but the second.
  const auto good = parsing->onPredict;
  parsing->onPredict = [good, calls = 0](const platform::NamedFeatures& in) mutable {
    if (++calls == 2) return platform::ModelAnswer<platform::FeatureMap>::failure(std::string("second face"));
    return good(in);
  };
  showFaces({testFace(), face(0.05, 0.05, 0.2, 0.2), testFace()});
  const testing::NodeRun r = run(kSkinMask, image(300, 260), {{"excludeHands", false}});
  // Of three faces only two are parsed: the first failure ends the attempt and the third is never
  // tried.
  EXPECT_EQ(parsing->predictions.load(), 2);
  ASSERT_EQ(r.ctx->warnings.size(), 2u);
  EXPECT_TRUE(startsWith(r.ctx->warnings[0], "Hautmaske: Gesichtsanalyse fehlgeschlagen (")) << r.ctx->warnings[0];
  EXPECT_EQ(r.ctx->warnings[1], selfieMissing());
  // The first face was parsed well and its answer has eyes, so a black mask shows that its partial
  // result was dropped as well.
  expectBlack(r.image(1), 300, 260, "eyes from landmarks the faces lack");
}

TEST_F(FaceNodes, SkinFromSelfieClassesWithHandsAndBody) {
  installSelfie();
  showFaces({testFace()});
  // Centred at pixel (45, 52), inside the region of mixed skin. The mirrored test pixel (225, 52)
  // has the same classes and no hand.
  showHands({hand(0.15, 0.2, 0.08)});
  struct Case {
    const char* what;
    long long part;
    bool excludeHands;
    float handOnMixedSkin;  // (45, 52): 0.4 face, 0.6 body skin, under the hand
    float mixedSkin;        // (225, 52): the same classes without a hand
    float faceSkin;         // (45, 220)
  };
  // The face share is sharpened between 0.08 and 0.45: t = 0.32 ÷ 0.37 = 0.865, and t²(3 − 2t)
  // gives 0.95. With the body included, the shares 0.4 and 0.6 sum to 1 instead.
  const float mixed = detail::hair_detail::smooth(0.08f, 0.45f, 0.4f);  // 0.95
  const Case cases[] = {
      {"face, hands kept", 0, false, mixed, mixed, 1.0f},
      {"face without hands", 0, true, 0.0f, mixed, 1.0f},
      {"face and body: the body keeps the hand", 1, true, 1.0f, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    const testing::NodeRun r = run(kSkinMask, image(300, 260),
                                   {{"faceMethod", 1LL}, {"method", 0LL}, {"part", c.part}, {"excludeHands", c.excludeHands}});
    EXPECT_TRUE(r.ctx->warnings.empty()) << c.what << ": " << (r.ctx->warnings.empty() ? "" : r.ctx->warnings[0]);
    const core::ImageBuffer* skin = r.image(0);
    ASSERT_NE(skin, nullptr) << c.what;
    EXPECT_NEAR(skin->pixel(45, 52, 0), c.handOnMixedSkin, 1e-3f) << c.what;
    EXPECT_NEAR(skin->pixel(225, 52, 0), c.mixedSkin, 1e-3f) << c.what;
    EXPECT_NEAR(skin->pixel(45, 220, 0), c.faceSkin, 1e-3f) << c.what;
  }
}

TEST_F(FaceNodes, SkinCancelledSetsNothing) {
  // Both packages and a face are present, so cancellation is the only thing that can keep the
  // outputs unwritten. The loop covers the parsing way and the landmark way.
  installParsing();
  installSelfie();
  showFaces({testFace()});
  for (const long long faceMethod : {0LL, 1LL}) {
    const auto ctx = runCancelled(kSkinMask, image(300, 260), {{"faceMethod", faceMethod}});
    for (bool w : ctx->written) EXPECT_FALSE(w) << faceMethod;
    EXPECT_TRUE(ctx->warnings.empty()) << faceMethod;
  }
}

TEST_F(FaceNodes, SkinSaltFollowsTheParsingPackage) {
  installParsing();
  showFaces({testFace()});
  std::unique_ptr<runtime::INode> node = env.createNode(kSkinMask);
  const std::uint64_t hairSalt = env.createNode("velto.ai.hairmask")->cacheSalt();
  // Before the first run no package has been looked up, so the parsing part of the salt is 0.
  EXPECT_EQ(node->cacheSalt(), detail::skinNodeSalt(0, hairSalt));
  testing::TestEvalContext ctx(env, node->descriptor());
  ctx.setInput(0, image(300, 260));
  // Keeps the hair chain out of the run. Its part of the salt then stays at the starting value and
  // only the parsing fingerprint changes.
  ctx.setParam("excludeHands", false);
  ctx.run(*node);
  const std::uint64_t parsing = vision::modelFingerprint(packagePath(kParsing));
  EXPECT_EQ(node->cacheSalt(), detail::skinNodeSalt(parsing, hairSalt));
  vision::modelAvailabilityGeneration.store(4);
  // The generation enters through the hair part alone: mixing 4 into a base of 0 takes the place
  // of the earlier hair salt, while the parsing fingerprint is used unchanged.
  EXPECT_EQ(node->cacheSalt(), detail::skinNodeSalt(parsing, detail::mixModelGeneration(0, 4)));
}

// ---- face parts ------------------------------------------------------------------

// The content hash of a black 300 x 260 mask, samples beyond its edges
// (zero) included.
constexpr std::uint64_t kBlackMaskHash = 16499074675336174175ULL;

// Ten black part masks, the size and a black hands mask.
void expectNeutralParts(const testing::NodeRun& r, double size, const std::string& what) {
  for (int i = 0; i < 10; ++i) {
    expectBlack(r.image(i), 300, 260, what + ": part " + std::to_string(i));
    // The hash also covers samples beyond the picture's edges, which the pixel comparison above
    // cannot reach.
    EXPECT_EQ(r.image(i)->contentHash(), kBlackMaskHash) << what << ": part " << i;
  }
  EXPECT_NEAR(scalar(r, 10), size, 1e-6) << what;
  expectBlack(r.image(11), 300, 260, what + ": hands");
  EXPECT_EQ(r.image(11)->contentHash(), kBlackMaskHash) << what << ": hands";
}

// The blocks build on each other: first no package, then a package without Vision, then a
// detection without faces, then a face whose parsing fails. Moving one changes which condition the
// node meets first.
TEST_F(FaceNodes, FacePartsNeutralOutputs) {
  const std::string missing =
      core::modelMissingMessage("Gesichtsteile", "Face Parts", "Gebe schwarze Masken aus.", "Outputs black masks.");
  {
    const testing::NodeRun r = run(kFaceParts, image(300, 260));
    ASSERT_EQ(r.ctx->warnings.size(), 1u);
    EXPECT_EQ(r.ctx->warnings[0], missing);
    EXPECT_EQ(vision->calls, 0) << "no face detection without the package";
    expectNeutralParts(r, 0.0, "no package");
  }
  installParsing();
  {
    testing::MessageLocaleGuard english(core::MessageLocale::English);
    const core::Value in = image(300, 260);
    const std::string error = vision::detectFaces(*testing::valueImage(in)).error;
    const testing::NodeRun r = run(kFaceParts, in);
    ASSERT_EQ(r.ctx->warnings.size(), 1u);
    EXPECT_EQ(r.ctx->warnings[0], "Face Parts: Vision unavailable (" + error + ")");
    expectNeutralParts(r, 0.0, "no Vision");
  }
  showFaces({});
  {
    const testing::NodeRun r = run(kFaceParts, image(300, 260));
    ASSERT_EQ(r.ctx->warnings.size(), 1u);
    EXPECT_EQ(r.ctx->warnings[0], "Gesichtsteile: kein Gesicht gefunden, gebe schwarze Masken aus");
    expectNeutralParts(r, 0.0, "no face");
  }
  showFaces({testFace()});
  fake->model(packagePath(kParsing))->onPredict = nullptr;
  {
    const testing::NodeRun r = run(kFaceParts, image(300, 260));
    ASSERT_EQ(r.ctx->warnings.size(), 1u);
    EXPECT_TRUE(startsWith(r.ctx->warnings[0], "Gesichtsteile: Modell fehlgeschlagen (")) << r.ctx->warnings[0];
    EXPECT_TRUE(endsWith(r.ctx->warnings[0], "), gebe schwarze Masken aus")) << r.ctx->warnings[0];
    // Here the face was found before the model failed, so its size is still reported although all
    // masks are black. In the earlier blocks it is 0.
    expectNeutralParts(r, (0.2 + 60.0 / 260.0) / 2.0, "parsing failed");
  }
}

// Masks of three or more tiles each way: inner tiles, the last column's and
// row's narrower ones and the corner, whose samples beyond the edges are 0.
TEST_F(FaceNodes, FacePartsNeutralOutputsOfALargerPicture) {
  const struct {
    int width, height;
    std::uint64_t hash;
  } cases[] = {{600, 530, 11362511840635381044ULL},
                 {1030, 260, 2353702266101164802ULL},
                 {256, 1025, 15089960516968979424ULL}};
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.width) + " x " + std::to_string(c.height);
    const testing::NodeRun r = run(kFaceParts, image(c.width, c.height));
    // Collects tile addresses over all eleven masks of one run, so equal tiles count once only if
    // they are really shared.
    std::set<const core::Tile*> tiles;
    for (const int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11}) {
      const core::ImageBuffer* mask = r.image(i);
      expectBlack(mask, c.width, c.height, what + ": output " + std::to_string(i));
      EXPECT_EQ(mask->contentHash(), c.hash) << what << ": output " << i;
      for (const auto& tile : mask->tiles) tiles.insert(tile.get());
    }
    // Four kinds are enough for any picture: inner, last column, last row and corner.
    EXPECT_LE(tiles.size(), 4u) << what << ": the black masks share their tiles";
  }
}

TEST_F(FaceNodes, FacePartsWithoutTheSelfieModel) {
  installParsing();
  // Makes the first load look like a long preparation, which triggers the one-time notice. The
  // second run below must come without it.
  fake->compileSeconds = 3.0;
  showFaces({testFace()});
  showHands({hand(0.5, 0.4, 0.1)});
  const testing::NodeRun r = run(kFaceParts, image(300, 260));
  ASSERT_EQ(r.ctx->warnings.size(), 3u);
  EXPECT_EQ(r.ctx->warnings[0], "Gesichtsteile: Modell wurde vorbereitet (einmalig)");
  EXPECT_EQ(r.ctx->warnings[1], selfieMissing());
  EXPECT_EQ(r.ctx->warnings[2],
            "Gesichtsteile: Selfie-Modell fehlt oder fehlgeschlagen, Haare ohne Selfie-Klassen, keine Hände");
  // The reported hand is centred at (150, 104) and reaches 26 rows up and down, so it covers this
  // pixel. The skin stays full because hands are not used without the selfie classes.
  EXPECT_NEAR(r.image(0)->pixel(150, 125, 0), 1.0f, 1e-3f) << "skin (the eye band is part of no cut here)";
  EXPECT_NEAR(r.image(0)->pixel(150, 98, 0), 1.0f, 1e-3f);
  EXPECT_NEAR(r.image(2)->pixel(150, 98, 0), 1.0f, 1e-3f) << "eyes";
  // Row 58 maps to model row 58, inside the hair band that ends at 100.
  EXPECT_NEAR(r.image(7)->pixel(150, 58, 0), 1.0f, 1e-3f) << "hair from parsing alone";
  EXPECT_NEAR(r.image(7)->pixel(150, 125, 0), 0.0f, 1e-3f);
  EXPECT_EQ(r.image(1)->pixel(150, 98, 0), 0.0f) << "brows";
  expectBlack(r.image(11), 300, 260, "hands");
  EXPECT_NEAR(scalar(r, 10), (0.2 + 60.0 / 260.0) / 2.0, 1e-6);

  const testing::NodeRun again = run(kFaceParts, image(300, 260));
  EXPECT_EQ(again.ctx->warnings.size(), 2u) << "prepared once";
}

TEST_F(FaceNodes, FacePartsWithSelfieClassesAndHands) {
  installParsing();
  installSelfie();
  showFaces({testFace()});
  // A hand on the face's lower half, where the classes say 0.6 body skin.
  showHands({hand(0.5, 0.3, 0.06)});
  for (const bool excludeHands : {true, false}) {
    const testing::NodeRun r = run(kFaceParts, image(300, 260), {{"excludeHands", excludeHands}});
    ASSERT_EQ(r.ctx->warnings.size(), 0u) << (r.ctx->warnings.empty() ? "" : r.ctx->warnings[0]);
    const core::ImageBuffer* hands = r.image(11);
    ASSERT_NE(hands, nullptr);
    // The hand is centred on this pixel. Row 78 maps to model row 143, between the hair and eye
    // bands, so parsing alone gives full skin and any drop below comes from the hand.
    EXPECT_GT(hands->pixel(150, 78, 0), 0.9f) << "the hands output ignores the switch";
    EXPECT_EQ(hands->pixel(150, 200, 0), 0.0f);
    const float skin = r.image(0)->pixel(150, 78, 0);
    EXPECT_NEAR(skin, excludeHands ? 0.0f : 1.0f, 0.1f) << excludeHands;
    EXPECT_NEAR(r.image(2)->pixel(150, 98, 0), 1.0f, 1e-3f) << "eyes are never cut by hands";
  }
}

TEST_F(FaceNodes, FacePartsCancelledSetsNothing) {
  installParsing();
  installSelfie();
  showFaces({testFace()});
  const auto ctx = runCancelled(kFaceParts, image(300, 260), {});
  for (bool w : ctx->written) EXPECT_FALSE(w);
  EXPECT_TRUE(ctx->warnings.empty());
}

TEST_F(FaceNodes, FacePartsSaltFollowsBothPackages) {
  installParsing();
  installSelfie();
  showFaces({testFace()});
  std::unique_ptr<runtime::INode> node = env.createNode(kFaceParts);
  // Unlike the skin mask, this node starts from a plain 0 until a run has looked up its packages.
  EXPECT_EQ(node->cacheSalt(), 0u);
  testing::TestEvalContext ctx(env, node->descriptor());
  ctx.setInput(0, image(300, 260));
  ctx.run(*node);
  // The multiplication makes the order count, so exchanging the two fingerprints gives a different
  // salt. The unsigned arithmetic wraps, which is well defined.
  const std::uint64_t base = vision::modelFingerprint(packagePath(kParsing)) * 0x9E3779B97F4A7C15ULL +
                             vision::modelFingerprint(packagePath(kSelfie));
  EXPECT_EQ(node->cacheSalt(), base);
  vision::modelAvailabilityGeneration.store(2);
  // The new generation is mixed over the combined value, so the salt changes even though both
  // fingerprints stay the same.
  EXPECT_EQ(node->cacheSalt(), detail::mixModelGeneration(base, 2));
}

}  // namespace
}  // namespace velto::nodes
