// The body-pose, hand-pose and gesture nodes through a fake backend: the
// choice of person or hand, joint outputs, the soft masks of limbs, torso,
// head and palm, the overlay, the gesture table and the warnings.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "nodes/vision/hands.h"
#include "runtime/registration_lists.h"
#include "tests/support/fake_vision_backend.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes {
namespace {

using runtime::ParamValue;
using Params = std::vector<std::pair<std::string, ParamValue>>;

// Fixture for the node tests. Each test gets its own environment and fake backend; it sets a
// callback on `fake`, calls run() and reads the outputs by index. Tests that call
// detail::readGesture() directly need neither and use plain TEST.
struct PoseNodes : ::testing::Test {
  // The assertion is fatal here, so googletest skips the test body if registration fails, and no
  // node is looked up in a half-filled registry.
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  // A picture no other test uses: the pose caches are process-wide.
  core::Value image(int width = 200, int height = 100, int channels = 3) {
    // The counter is shared by all tests in the process and rises on each call, so the second
    // picture of one test also differs from its first. Each step shifts every pixel by 0.0001.
    static int serial = 0;
    const float tag = static_cast<float>(++serial) * 1e-4f;
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels, [tag](int x, int y, int c) {
                                 // Values start just above 0.2 on a shallow ramp. No input pixel
                                 // is therefore 0, 0.1 or 1, the values that the mask and overlay
                                 // checks look for.
                                 return 0.2f + tag + 0.001f * static_cast<float>((x + y + c) % 100);
                               }));
  }
  // Draws a new picture for each run, so a changed callback or parameter can't be hidden by a pose
  // cached from the run before. A test that needs the input's pixels must take them from that
  // run's own inputs.
  testing::NodeRun run(const char* typeId, const Params& params = {}, float scale = 1.0f) {
    return testing::runNode(env, typeId, {image()}, params, scale);
  }

  testing::NodeTestEnv env;
  // Must stay declared before `scope`, whose initializer reads it: members are initialised in
  // declaration order. Tests change the callbacks later through this same pointer.
  std::shared_ptr<testing::FakeVisionBackend> fake = std::make_shared<testing::FakeVisionBackend>();
  testing::ScopedVisionBackend scope{fake};
};

// These four readers dereference without a null check, so the index must name an output of exactly
// that type.
double scalar(const testing::NodeRun& r, int index) { return *r.output(index).getIf<double>(); }
bool boolean(const testing::NodeRun& r, int index) { return *r.output(index).getIf<bool>(); }
long long integer(const testing::NodeRun& r, int index) { return *r.output(index).getIf<long long>(); }
const std::string& text(const testing::NodeRun& r, int index) { return *r.output(index).getIf<std::string>(); }

// ---- body pose -------------------------------------------------------------

// A body from top-left-origin joints (index, x, y, confidence).
platform::BodyPoseObservation body(std::vector<std::tuple<int, double, double, float>> joints) {
  platform::BodyPoseObservation b;
  // Flips y, because the platform observation counts it from the bottom: a joint written here at y
  // 0.2 is stored as 0.8. The node flips it back, so tests compare its outputs with the numbers
  // they wrote. Joints not listed are absent from the observation.
  for (const auto& [j, x, y, c] : joints) b.points.push_back({platform::kBodyJointNames[j], {x, 1.0 - y}, c});
  return b;
}

TEST_F(PoseNodes, BodyChoiceJointAndIndexWarning) {
  fake->bodies = [] {
    platform::BodyPoseAnswer a = testing::performed(platform::BodyPoseAnswer{});
    a.results.push_back(body({{0, 0.1, 0.1, 0.9f}, {10, 0.2, 0.2, 0.1f}}));               // box 0.1 × 0.1
    // Joint 12 lies inside the box spanned by the other two, so the box is 0.2 × 0.4 whether or
    // not a joint of confidence 0 counts.
    a.results.push_back(body({{0, 0.5, 0.2, 0.8f}, {10, 0.7, 0.6, 0.1f}, {12, 0.6, 0.5, 0.0f}}));  // 0.2 × 0.4
    return a;
  };
  // The larger person; a joint of confidence 0.1 is reported below minConfidence 0.3.
  testing::NodeRun r = run("velto.ai.bodypose", {{"joint", 10LL}});
  EXPECT_TRUE(r.ctx->warnings.empty());
  // Output 2 counts everyone detected, not just the chosen person.
  EXPECT_EQ(integer(r, 2), 2);
  EXPECT_TRUE(boolean(r, 3));
  EXPECT_NEAR(scalar(r, 4), 0.7, 1e-6);
  EXPECT_NEAR(scalar(r, 5), 0.6, 1e-6);
  EXPECT_NEAR(scalar(r, 6), 0.1, 1e-6);
  // A chosen joint of confidence 0 gives the neutral values.
  r = run("velto.ai.bodypose", {{"joint", 12LL}});
  // The stored x of joint 12 is 0.6, so 0.5 can only be the neutral value. It is a constant, hence
  // the exact comparison.
  EXPECT_EQ(scalar(r, 4), 0.5);
  EXPECT_EQ(scalar(r, 6), 0.0);
  // By index; 0 acts as 1, 12 as 8 (outside: a warning).
  r = run("velto.ai.bodypose", {{"person", 1LL}, {"personIndex", 0LL}, {"joint", 0LL}});
  // The first body in the answer has joint 0 at x 0.1, the larger one at 0.5, so this tells choice
  // by index from choice by size.
  EXPECT_NEAR(scalar(r, 4), 0.1, 1e-6);
  for (const core::MessageLocale language : {core::MessageLocale::German, core::MessageLocale::English}) {
    // Lives for one pass of the loop, so the node runs and its warning is compared under the same
    // language.
    testing::MessageLocaleGuard guard(language);
    r = run("velto.ai.bodypose", {{"person", 1LL}, {"personIndex", 12LL}});
    EXPECT_EQ(r.ctx->warnings, std::vector<std::string>{language == core::MessageLocale::English
                                                            ? "Body Pose: Index 8 is outside the detected people (2)."
                                                            : "Körperpose: Index 8 liegt außerhalb der erkannten "
                                                              "Personen (2)."});
    // An index outside the list leaves the count at 2 and the found flag true: for bodies the flag
    // says that people were detected, not that one was chosen. Only the joint outputs and the mask
    // fall back to neutral.
    EXPECT_EQ(integer(r, 2), 2);
    EXPECT_TRUE(boolean(r, 3));
    EXPECT_EQ(scalar(r, 4), 0.5);
    EXPECT_EQ(r.image(1)->pixel(100, 50, 0), 0.0f);
  }
}

TEST_F(PoseNodes, BodyMaskShapes) {
  // On 200 × 100: shoulders (60, 20) and (140, 20), hips (80, 80) and
  // (120, 80), nose (100, 10) with ears 0.1 apart (head radius 7.5 px), a
  // left arm from the shoulder (60, 20) to the elbow (20, 20).
  fake->bodies = [] {
    platform::BodyPoseAnswer a = testing::performed(platform::BodyPoseAnswer{});
    a.results.push_back(body({{6, 0.3, 0.2, 0.9f},
                              {7, 0.7, 0.2, 0.9f},
                              {12, 0.4, 0.8, 0.9f},
                              {13, 0.6, 0.8, 0.9f},
                              {0, 0.5, 0.1, 0.9f},
                              {4, 0.45, 0.1, 0.9f},
                              {5, 0.55, 0.1, 0.9f},
                              {8, 0.1, 0.2, 0.9f}}));
    return a;
  };
  // With feather 0 the mask has hard edges, so the probes below can ask for exactly 0 or 1.
  const testing::NodeRun r = run("velto.ai.bodypose", {{"feather", 0.0}, {"maskThickness", 4.0}});
  const core::ImageBuffer& mask = *r.image(1);
  struct Probe {
    int x, y;
    float v;
  };
  // At y = 50 the torso spans x = 70 to 130, so its probe is 30 px from either side and needs a
  // filled area, not just an outline. The head probes lie about 2.5 px below and 8.5 px above the
  // nose, either side of the radius of 7.5.
  for (const Probe& p : {Probe{100, 50, 1.0f},   // torso
                         Probe{100, 12, 1.0f},   // head disc
                         Probe{100, 1, 0.0f},    // above the head
                         Probe{30, 21, 1.0f},    // arm capsule, 1 px from the bone
                         Probe{30, 26, 0.0f},    // 5.5 px from it
                         Probe{180, 90, 0.0f}}) {
    EXPECT_EQ(mask.pixel(p.x, p.y, 0), p.v) << p.x << "," << p.y;
    EXPECT_EQ(mask.pixel(p.x, p.y, 3), 1.0f);
  }
  // The overlay: the figure's colour on the arm, the input elsewhere.
  const core::ImageBuffer& overlay = *r.image(0);
  // Halfway between shoulder (60, 20) and elbow (20, 20), so the pixel belongs to the limb's line
  // rather than to a joint's dot. The input has neither a green of 1 nor a red of 0.1 there.
  EXPECT_NEAR(overlay.pixel(40, 20, 1), 1.0f, 1e-5);
  EXPECT_NEAR(overlay.pixel(40, 20, 0), 0.1f, 1e-5);
  EXPECT_EQ(overlay.pixel(180, 90, 3), 1.0f);
  // Black base, and an inverted mask.
  const testing::NodeRun black = run("velto.ai.bodypose", {{"display", 1LL}, {"invert", true}, {"lineWidth", 0.0},
                                                          {"pointSize", 0.0}});
  EXPECT_EQ(black.image(0)->pixel(40, 20, 1), 0.0f);
  EXPECT_EQ(black.image(1)->pixel(180, 90, 0), 1.0f);
  EXPECT_EQ(black.image(1)->pixel(100, 50, 0), 0.0f);
}

TEST_F(PoseNodes, BodyWithoutPeopleAndWithoutVision) {
  // A performed request with no results is a normal answer: no warning, count 0. Inverting the
  // empty mask makes it white right up to the last pixel.
  fake->bodies = [] { return testing::performed(platform::BodyPoseAnswer{}); };
  testing::NodeRun r = run("velto.ai.bodypose", {{"invert", true}});
  EXPECT_TRUE(r.ctx->warnings.empty());
  EXPECT_EQ(integer(r, 2), 0);
  EXPECT_FALSE(boolean(r, 3));
  EXPECT_EQ(r.image(1)->pixel(199, 99, 0), 1.0f);
  // Without a callback the fake reports Vision as unavailable, which, unlike an empty answer, must
  // warn. The backend's own text in brackets stays English in both languages.
  fake->bodies = nullptr;
  for (const core::MessageLocale language : {core::MessageLocale::German, core::MessageLocale::English}) {
    testing::MessageLocaleGuard guard(language);
    r = run("velto.ai.bodypose");
    EXPECT_EQ(r.ctx->warnings,
              std::vector<std::string>{language == core::MessageLocale::English
                                           ? "Body Pose: Vision unavailable (Vision: not available on this system.) "
                                             "-- outputting a black mask without a person."
                                           : "Körperpose: Vision nicht verfügbar (Vision: not available on this "
                                             "system.) -- gebe eine schwarze Maske ohne Person aus."});
    EXPECT_EQ(r.image(1)->pixel(10, 10, 0), 0.0f);
    EXPECT_EQ(scalar(r, 5), 0.5);
  }
}

// ---- hands -----------------------------------------------------------------

// A hand of 21 joints at top-left-origin positions `at(j)`, all of
// confidence `confidence`.
platform::HandPoseObservation hand(const std::function<std::pair<double, double>(int)>& at, float confidence = 0.9f,
                                   std::optional<std::int32_t> chirality = 0) {
  platform::HandPoseObservation h;
  for (int j = 0; j < 21; ++j) {
    const auto [x, y] = at(j);
    // The same flip of y as in body().
    h.points.push_back({platform::kHandJointNames[j], {x, 1.0 - y}, confidence});
  }
  // The tests below rely on 1 reading as the right hand and -1 as the left.
  h.chirality = chirality;
  return h;
}

// An open hand, fingers up: the wrist at (0.5, 0.9), each finger a straight
// column of joints going up from its base.
std::pair<double, double> openHand(int j) {
  // The wrist needs its own branch: for j = 0 the arithmetic below would give finger 0 and step
  // -1, a point at (0.3, 0.8).
  if (j == 0) return {0.5, 0.9};
  // Joints 1 to 20 are five fingers of four, base to tip. Joint 8 gives finger 1, step 3, so (0.4,
  // 0.4), the index tip that several tests expect.
  const int finger = (j - 1) / 4;
  const int step = (j - 1) % 4;
  const double x = 0.3 + 0.1 * finger;
  return {x, 0.7 - 0.1 * step};
}

TEST_F(PoseNodes, HandChoiceSideAndJoint) {
  fake->hands = [](const platform::HandPoseRequest&) {
    platform::HandPoseAnswer a = testing::performed(platform::HandPoseAnswer{});
    a.results.push_back(hand(openHand, 0.9f, 1));  // right hand
    // Joint 8 lands at x 0.1 + 0.08 = 0.18, against 0.4 for the right hand, so the x output alone
    // shows which hand was chosen.
    a.results.push_back(hand([](int j) { return std::pair{0.1 + 0.01 * j, 0.2}; }, 0.8f, -1));
    return a;
  };
  struct Case {
    long long mode, index;
    double jointX;
    const char* side;
  };
  // Mode 1 picks by an index that counts from 0 and is clamped silently: 7 gives the last hand, -3
  // the first. The body node differs, counting from 1 and warning when the index is too high.
  // Modes 2 and 3 pick the left and the right hand.
  for (const Case& c : {Case{0, 0, 0.4, "right"}, Case{1, 1, 0.18, "left"}, Case{1, 7, 0.18, "left"},
                        Case{1, -3, 0.4, "right"}, Case{2, 0, 0.18, "left"}, Case{3, 0, 0.4, "right"}}) {
    const testing::NodeRun r = run("velto.ai.handpose", {{"hand", c.mode}, {"handIndex", c.index}});
    EXPECT_TRUE(r.ctx->warnings.empty());
    EXPECT_EQ(integer(r, 2), 2);
    EXPECT_TRUE(boolean(r, 3));
    EXPECT_NEAR(scalar(r, 4), c.jointX, 1e-6) << c.mode << " " << c.index;  // joint 8, the index tip
    EXPECT_EQ(text(r, 7), c.side);
  }
  // When the mode picks no hand, the found flag is false even though hands were detected, unlike
  // the body node with an index outside its list.
  const testing::NodeRun none = run("velto.ai.handpose", {{"hand", 5LL}});
  EXPECT_FALSE(boolean(none, 3));
  EXPECT_EQ(scalar(none, 4), 0.5);
  EXPECT_EQ(text(none, 7), "");
}

TEST_F(PoseNodes, HandMaskAndOverlay) {
  fake->hands = [](const platform::HandPoseRequest&) {
    platform::HandPoseAnswer a = testing::performed(platform::HandPoseAnswer{});
    a.results.push_back(hand(openHand));
    return a;
  };
  // On 200 × 100: the middle finger's column at x = 100 from y = 70 up to 40;
  // the palm between the wrist (100, 90) and the finger bases at y = 70.
  const testing::NodeRun r = run("velto.ai.handpose", {{"feather", 0.0}, {"maskThickness", 24.0}});
  const core::ImageBuffer& mask = *r.image(1);
  EXPECT_EQ(mask.pixel(100, 50, 0), 1.0f);   // on the finger
  // The next finger's column at x = 120 also reaches this pixel, from 9.5 px away.
  EXPECT_EQ(mask.pixel(110, 50, 0), 1.0f);   // 10.5 px beside it (capsule 12)
  // The nearest joint is the last finger's tip at (140, 40), about 22 px away and so beyond the
  // capsule's 12.
  EXPECT_EQ(mask.pixel(150, 20, 0), 0.0f);   // well away
  EXPECT_EQ(mask.pixel(100, 80, 0), 1.0f);   // palm
  const core::ImageBuffer& overlay = *r.image(0);
  EXPECT_NEAR(overlay.pixel(100, 50, 1), 1.0f, 1e-5);  // the skeleton's green
  EXPECT_NEAR(overlay.pixel(100, 50, 0), 0.1f, 1e-5);
  // Read from this run's own input, since another call to image() would give slightly different
  // values.
  const float base = testing::valueImage(r.ctx->inputs[0])->pixel(190, 5, 0);
  EXPECT_FLOAT_EQ(overlay.pixel(190, 5, 0), base);
  // minConfidence above 1 draws nothing and masks nothing, the hand still chosen.
  const testing::NodeRun strict = run("velto.ai.handpose", {{"minConfidence", 1.5}});
  EXPECT_EQ(strict.image(1)->pixel(100, 50, 0), 0.0f);
  EXPECT_TRUE(boolean(strict, 3));
}

TEST_F(PoseNodes, HandsWithoutVision) {
  for (const core::MessageLocale language : {core::MessageLocale::German, core::MessageLocale::English}) {
    testing::MessageLocaleGuard guard(language);
    // `fake->hands` is left unset, which stands for missing Vision. Invert still applies to the
    // fallback, so the mask comes out white although the warning speaks of a black one.
    const testing::NodeRun r = run("velto.ai.handpose", {{"invert", true}});
    EXPECT_EQ(r.ctx->warnings,
              std::vector<std::string>{language == core::MessageLocale::English
                                           ? "Hand Pose: Vision unavailable (Vision: not available on this system.) "
                                             "-- outputting a black mask without a hand."
                                           : "Handpose: Vision nicht verfügbar (Vision: not available on this "
                                             "system.) -- gebe eine schwarze Maske ohne Hand aus."});
    EXPECT_EQ(r.image(1)->pixel(3, 3, 0), 1.0f);
    EXPECT_EQ(integer(r, 2), 0);
    const testing::NodeRun g = run("velto.ai.gesture");
    EXPECT_EQ(g.ctx->warnings,
              std::vector<std::string>{language == core::MessageLocale::English
                                           ? "Gesture Recognition: Vision unavailable (Vision: not available on this "
                                             "system.) -- outputting a neutral gesture."
                                           : "Gestenerkennung: Vision nicht verfügbar (Vision: not available on this "
                                             "system.) -- gebe eine neutrale Geste aus."});
    EXPECT_EQ(text(g, 0), "none");
    EXPECT_FALSE(boolean(g, 7));
  }
}

// ---- gestures --------------------------------------------------------------

// A hand whose fingers are each stretched (a straight column upwards) or
// folded (the tip bent back down towards the wrist). Joint 0 at (0.5, 0.9).
vision::HandPose shapedHand(std::array<bool, 5> stretched, double thumbTipY = -1.0, double pinchTo = -1.0) {
  // Builds the pose that readGesture() takes directly, with y counted from the top, so nothing is
  // flipped here. All 21 joints get confidence 0.9.
  vision::HandPose h;
  h.joints[0] = {0.5f, 0.9f, 0.9f};
  for (int finger = 0; finger < 5; ++finger) {
    const float x = 0.3f + 0.1f * static_cast<float>(finger);
    for (int step = 0; step < 4; ++step) {
      const int j = 1 + 4 * finger + step;
      float y = 0.7f - 0.1f * static_cast<float>(step);
      float px = x;
      if (!stretched[static_cast<std::size_t>(finger)] && step >= 2) {
        // A folded finger runs through y = 0.7, 0.6, 0.68, 0.76: its tip ends below its own base
        // and nearer the wrist at 0.9. The thumb folds the same way.
        y = 0.7f - 0.1f + 0.08f * static_cast<float>(step - 1);  // back down past the middle joint
        px = x + 0.03f;
      }
      h.joints[static_cast<std::size_t>(j)] = {px, y, 0.9f};
    }
  }
  if (thumbTipY >= 0.0) h.joints[4].y = static_cast<float>(thumbTipY);
  // Applied last, so it overrides the thumb tip's position, including any `thumbTipY`. With 0.01
  // the thumb tip moves to (0.41, 0.4), right beside the index tip at (0.4, 0.4). Negative values
  // leave the thumb alone.
  if (pinchTo >= 0.0) {
    h.joints[4].x = h.joints[8].x + static_cast<float>(pinchTo);
    h.joints[4].y = h.joints[8].y;
  }
  return h;
}

TEST(GestureReading, Table) {
  struct Case {
    const char* name;
    vision::HandPose hand;
    int gesture;
    int fingers;
  };
  // "ok" has the same five stretched fingers as "open" and differs only by the pinch, so the pinch
  // has to win over the open hand. "rock" is accepted with the thumb out. "thumb and index"
  // matches no gesture, yet its two fingers are still counted.
  const Case cases[] = {
      {"open", shapedHand({true, true, true, true, true}), 1, 5},
      {"fist", shapedHand({false, false, false, false, false}), 2, 0},
      {"victory", shapedHand({false, true, true, false, false}), 5, 2},
      {"rock", shapedHand({true, true, false, false, true}), 8, 3},
      {"point", shapedHand({false, true, false, false, false}), 6, 1},
      {"thumb and index", shapedHand({true, true, false, false, false}), 0, 2},
      {"ok", shapedHand({true, true, true, true, true}, -1.0, 0.01), 7, 5},
  };
  for (const Case& c : cases) {
    const detail::GestureReading g = detail::readGesture(c.hand, 0.3f);
    EXPECT_EQ(g.gesture, c.gesture) << c.name;
    EXPECT_EQ(g.fingers, c.fingers) << c.name;
    if (c.gesture != 0) {
      EXPECT_NEAR(g.confidence, 0.9f, 1e-6) << c.name;
    } else {
      EXPECT_EQ(g.confidence, 0.0f);
      EXPECT_EQ(g.pinch, 0.0f);
    }
    // The index tip is reported whether or not a gesture matched.
    EXPECT_FLOAT_EQ(g.pointX, c.hand.joints[8].x);
  }
  // One joint below the threshold: no gesture, no fingers, the tip kept.
  vision::HandPose weak = shapedHand({true, true, true, true, true});
  // Joint 15 is the third joint of the fourth finger, neither a tip nor a base: one weak joint
  // anywhere like this voids the whole reading of an otherwise open hand.
  weak.joints[15].confidence = 0.1f;
  detail::GestureReading g = detail::readGesture(weak, 0.3f);
  EXPECT_EQ(g.gesture, 0);
  EXPECT_EQ(g.fingers, 0);
  EXPECT_FLOAT_EQ(g.pointY, weak.joints[8].y);
  weak.joints[8].confidence = 0.1f;
  g = detail::readGesture(weak, 0.3f);
  // The real index tip is at x 0.4, so 0.5 shows that a tip below the threshold is replaced by the
  // neutral point.
  EXPECT_EQ(g.pointX, 0.5f);
  // Palm of zero size.
  vision::HandPose flat = shapedHand({true, true, true, true, true});
  // Moves the middle finger's base onto the wrist, leaving no palm length to measure against. Such
  // a hand must read as no gesture, although its fingers are still stretched.
  flat.joints[9].x = flat.joints[0].x;
  flat.joints[9].y = flat.joints[0].y;
  EXPECT_EQ(detail::readGesture(flat, 0.3f).gesture, 0);
}

TEST(GestureReading, ThumbsUpAndDown) {
  // Only the thumb stretched: its tip above or below the wrist decides.
  vision::HandPose up = shapedHand({true, false, false, false, false});
  EXPECT_EQ(detail::readGesture(up, 0.3f).gesture, 3);
  // The upright hand mirrored top to bottom (y becomes 1 - y), built by hand because shapedHand()
  // only makes fingers that point up. The thumb tip lies at y 0.6, below the wrist at 0.1.
  vision::HandPose down;
  down.joints[0] = {0.5f, 0.1f, 0.9f};
  for (int finger = 0; finger < 5; ++finger) {
    const float x = 0.3f + 0.1f * static_cast<float>(finger);
    for (int step = 0; step < 4; ++step) {
      const int j = 1 + 4 * finger + step;
      float y = 0.3f + 0.1f * static_cast<float>(step);
      float px = x;
      // Leaves the thumb straight and folds the other four back up: their joints run through y =
      // 0.3, 0.4, 0.32, 0.24, so the tips end nearer the wrist than their bases.
      if (finger > 0 && step >= 2) {
        y = 0.3f + 0.1f - 0.08f * static_cast<float>(step - 1);
        px = x + 0.03f;
      }
      down.joints[static_cast<std::size_t>(j)] = {px, y, 0.9f};
    }
  }
  EXPECT_EQ(detail::readGesture(down, 0.3f).gesture, 4);
}

TEST_F(PoseNodes, GestureNodeMatchAndSides) {
  fake->hands = [](const platform::HandPoseRequest&) {
    platform::HandPoseAnswer a = testing::performed(platform::HandPoseAnswer{});
    a.results.push_back(hand(openHand, 0.9f, 1));  // right, open
    return a;
  };
  struct Case {
    long long target, hand;
    const char* gesture;
    bool matched, found;
  };
  // Target 0 accepts any recognised gesture but not "none"; 1 is the open hand, while 8 and the
  // out-of-range 12 don't match it. The `hand` codes differ from the hand-pose node: here 1 is
  // left and 2 is right, so 1 finds nothing in an answer with only a right hand.
  for (const Case& c : {Case{0, 0, "open", true, true}, Case{1, 0, "open", true, true},
                        Case{8, 0, "open", false, true}, Case{0, 1, "none", false, false},
                        Case{0, 2, "open", true, true}, Case{12, 0, "open", false, true}}) {
    const testing::NodeRun r = run("velto.ai.gesture", {{"targetGesture", c.target}, {"hand", c.hand}});
    EXPECT_EQ(text(r, 0), c.gesture) << c.target << " " << c.hand;
    EXPECT_EQ(boolean(r, 2), c.matched) << c.target << " " << c.hand;
    EXPECT_EQ(boolean(r, 7), c.found);
    if (c.found) {
      EXPECT_EQ(integer(r, 3), 5);
      EXPECT_NEAR(scalar(r, 1), 0.9, 1e-6);
      EXPECT_NEAR(scalar(r, 5), 0.4, 1e-6);  // the index tip
    } else {
      // With no hand found the point falls back to the neutral 0.5, clearly apart from the index
      // tip's 0.4.
      EXPECT_EQ(scalar(r, 5), 0.5);
    }
  }
}

}  // namespace
}  // namespace velto::nodes
