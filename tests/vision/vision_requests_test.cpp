// The text, code, pose, motion, contour and score requests of the Vision
// layer through a fake backend: the settings each request passes, the
// conversions of the answers (flips, joint tables, bounds, flow scaling,
// matrix products, pre-order walks, clamps), the caches and the error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer_pool.h"
#include "tests/support/fake_vision_backend.h"
#include "tests/support/german_locale.h"
#include "tests/support/same_samples.h"
#include "tests/support/test_image.h"
#include "tests/support/used_memory.h"
#include "vision/contours.h"
#include "vision/image_scores.h"
#include "vision/motion.h"
#include "vision/pose_detection.h"
#include "vision/text_barcode.h"

namespace velto::vision {
namespace {

using platform::VisionStatus;
using testing::FakeVisionBackend;
using testing::performed;
using testing::ScopedVisionBackend;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Expected in two situations: when a fake hands back a default-constructed answer whose status was
// never set, and when no fake is installed and the system backend gets a request it does not do.
const std::string kUnavailable = "Vision: not available on this system.";

// GoogleTest builds a new fixture for each test, so the pool and the fake start fresh and the
// fake's call count begins at zero. The fake alone changes nothing: a test must also put it in
// place with a ScopedVisionBackend, and the last test leaves that out on purpose.
struct Requests : ::testing::Test {
  core::BufferPool pool;
  std::shared_ptr<FakeVisionBackend> fake = std::make_shared<FakeVisionBackend>();

  // A picture no other test uses: the pose caches are process-wide.
  core::ImageBuffer uniqueImage(int width = 30, int height = 20, int channels = 3) {
    // The counter is static because the fixture is rebuilt for each test; as a member it would
    // restart and hand out pictures that an earlier test has already left in the pose caches.
    static int serial = 0;
    const float tag = static_cast<float>(++serial) * 1e-3f;
    // The pattern repeats after 50 steps, while the tag moves every sample by a thousandth per
    // picture. Pixel (10, 5) of channel 1 has 10 + 10 + 1 = 21, so it holds the tag plus 0.21, and
    // two pictures of one size already differ in their first sample.
    return testing::makeImage(pool, width, height, channels,
                              [tag](int x, int y, int c) { return tag + 0.01f * static_cast<float>((x + 2 * y + c) % 50); });
  }
};

// Builds an answer of any request type with the status Failed. Without a description the field
// keeps its default, which leads the code under test to its own fallback text; with one, the tests
// expect that text after "Vision: ".
template <class Answer>
Answer failed(const char* description = nullptr) {
  Answer a;
  a.status = VisionStatus::Failed;
  if (description) a.errorDescription = description;
  return a;
}

// ---- text and codes --------------------------------------------------------

TEST_F(Requests, TextRequestSettings) {
  ScopedVisionBackend scope(fake);
  // The first four fields are what the caller passes or what follows from it, and the last three
  // of the struct are what the backend must see. Level 0 belongs to accurate reading and level 1
  // to the fast one.
  struct Case {
    bool accurate;
    int language;
    bool correction;
    int level;
    bool automatic;
    std::vector<std::string> languages;
  };
  // Language 0 turns automatic detection on and names no language; 1, 2 and 3 name German,
  // English, or both with German first. Values outside 0 to 3, here 7 and -1, give neither
  // detection nor a list.
  const Case cases[] = {
      {true, 0, true, 0, true, {}},
      {false, 1, false, 1, false, {"de-DE"}},
      {true, 2, true, 0, false, {"en-US"}},
      {true, 3, true, 0, false, {"de-DE", "en-US"}},
      {true, 7, true, 0, false, {}},
      {true, -1, true, 0, false, {}},
  };
  const core::ImageBuffer image = uniqueImage();
  for (const Case& c : cases) {
    // Declared inside the loop, so each case starts from default settings and cannot pass on
    // values left by the one before. The fake refers to this variable, and the next round replaces
    // the fake's function before it is called again.
    platform::TextRecognitionRequest seen;
    fake->text = [&seen](const platform::TextRecognitionRequest& r) {
      seen = r;
      return performed(platform::TextRecognitionAnswer{});
    };
    const TextRecognitionResult r = recognizeText(image, c.accurate, c.language, c.correction, 0.25f);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(seen.recognitionLevel, c.level);
    EXPECT_EQ(seen.usesLanguageCorrection, c.correction);
    // 0.25 has an exact binary form, so a plain equality holds for a height that is passed through
    // unchanged.
    EXPECT_EQ(seen.minimumTextHeight, 0.25f);
    EXPECT_EQ(seen.automaticallyDetectsLanguage, c.automatic) << c.language;
    EXPECT_EQ(seen.recognitionLanguages, c.languages) << c.language;
  }
}

TEST_F(Requests, TextLinesAreFlippedAndLinesWithoutReadingSkipped) {
  ScopedVisionBackend scope(fake);
  fake->text = [](const platform::TextRecognitionRequest&) {
    platform::TextRecognitionAnswer a = performed(platform::TextRecognitionAnswer{});
    platform::RecognizedTextObservation line;
    // The backend's points have y growing upward, so the top of this line has the larger y. The
    // result has y growing downward: 0.9 becomes 0.1 for the top and 0.8 becomes 0.2 for the
    // bottom.
    line.topLeft = {0.1, 0.9};
    line.topRight = {0.5, 0.9};
    line.bottomLeft = {0.1, 0.8};
    line.bottomRight = {0.5, 0.8};
    line.topCandidate = platform::TextCandidate{"Grüße", 0.75f};
    a.results.push_back(line);
    a.results.push_back(platform::RecognizedTextObservation{});  // no reading
    return a;
  };
  const TextRecognitionResult r = recognizeText(uniqueImage(), true, 0, true, 0.0f);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.lines.size(), 1u);
  const TextObservation& l = r.lines[0];
  // The float comparison allows four units in the last place. That is needed here, as 1.0f - 0.9f
  // is about 0.10000002 and lies three units from the float nearest to 0.1, which a conversion
  // that subtracts in double would give.
  EXPECT_FLOAT_EQ(l.topLeft.y, 1.0f - 0.9f);
  EXPECT_FLOAT_EQ(l.bottomLeft.y, 1.0f - 0.8f);
  EXPECT_LT(l.topLeft.y, l.bottomLeft.y);  // an upright line near the top
  EXPECT_FLOAT_EQ(l.bottomRight.x, 0.5f);
  EXPECT_EQ(l.text, "Grüße");
  EXPECT_EQ(l.confidence, 0.75f);
}

// Three sources of an error text: the fallback of each request when the backend gives no
// description, the backend's description when it does, and the message of an exception. The
// exception must not reach the caller; it becomes a result with ok false and no barcodes.
TEST_F(Requests, TextAndCodeFailures) {
  ScopedVisionBackend scope(fake);
  const core::ImageBuffer image = uniqueImage();
  fake->text = [](const platform::TextRecognitionRequest&) { return failed<platform::TextRecognitionAnswer>(); };
  EXPECT_EQ(recognizeText(image, true, 0, true, 0.0f).error, "Vision: text recognition failed.");
  fake->barcodes = [] { return failed<platform::BarcodeAnswer>("kaputt"); };
  EXPECT_EQ(detectBarcodes(image).error, "Vision: kaputt");
  fake->barcodes = [] { return failed<platform::BarcodeAnswer>(); };
  EXPECT_EQ(detectBarcodes(image).error, "Vision: barcode detection failed.");
  // The return type is written out because the body only throws: the lambda would otherwise be
  // deduced to return void and could not be stored in a function that returns a BarcodeAnswer.
  fake->barcodes = []() -> platform::BarcodeAnswer { throw platform::VisionException("while reading"); };
  const BarcodeDetectionResult thrown = detectBarcodes(image);
  EXPECT_FALSE(thrown.ok);
  EXPECT_TRUE(thrown.barcodes.empty());
  EXPECT_EQ(thrown.error, "Vision: while reading");
}

TEST_F(Requests, BarcodeSymbologiesPayloadsAndCorners) {
  ScopedVisionBackend scope(fake);
  struct Case {
    const char* symbology;
    int code;
  };
  // Several platform names may share one code, as both Code 39 variants do with 7, and a name the
  // table does not know gets 0 instead of being dropped.
  const Case cases[] = {{platform::kBarcodeSymbologyQR, 1},
                        {platform::kBarcodeSymbologyMicroPDF417, 5},
                        {platform::kBarcodeSymbologyCode39Checksum, 7},
                        {platform::kBarcodeSymbologyCode39FullASCIIChecksum, 7},
                        {platform::kBarcodeSymbologyCode93i, 8},
                        {platform::kBarcodeSymbologyITF14, 13},
                        {platform::kBarcodeSymbologyGS1DataBarLimited, 17},
                        {"ITF", 0},
                        {"", 0}};
  // One answer carries all the cases in table order, so index i of the result can be compared with
  // case i below. This also requires that no observation is left out or moved.
  fake->barcodes = [&cases] {
    platform::BarcodeAnswer a = performed(platform::BarcodeAnswer{});
    for (const Case& c : cases) {
      platform::BarcodeObservation o;
      o.symbology = c.symbology;
      o.topLeft = {0.25, 0.75};
      o.confidence = 1.0f;
      // Only the QR entry gets a payload. The others leave it unset, and an unset payload must
      // arrive as an empty string.
      if (c.code == 1) o.payloadStringValue = "https://example.org";
      a.results.push_back(o);
    }
    return a;
  };
  const BarcodeDetectionResult r = detectBarcodes(uniqueImage());
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.barcodes.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(r.barcodes[i].symbology, cases[i].code) << cases[i].symbology;
    EXPECT_FLOAT_EQ(r.barcodes[i].topLeft.x, 0.25f);
    // The corner was given at y 0.75, so 0.25 here shows the flip; x has the same expected value
    // but passes through unchanged.
    EXPECT_FLOAT_EQ(r.barcodes[i].topLeft.y, 0.25f);
  }
  EXPECT_EQ(r.barcodes[0].payload, "https://example.org");
  EXPECT_EQ(r.barcodes[1].payload, "");  // no text content
}

TEST(BarcodeNames, CodesToNames) {
  struct Case {
    int code;
    const char* name;
  };
  // The names cover codes up to 17. Zero, the first value past 17 and a negative code must all
  // give "Unknown", so the lookup has to check both ends of its range.
  for (const Case& c : {Case{1, "QR"}, Case{5, "MicroPDF417"}, Case{11, "EAN13"}, Case{13, "ITF14"},
                        Case{17, "GS1DataBarLimited"}, Case{0, "Unknown"}, Case{18, "Unknown"},
                        Case{-1, "Unknown"}}) {
    EXPECT_EQ(barcodeSymbologyName(c.code), c.name) << c.code;
  }
}

// ---- poses -----------------------------------------------------------------

platform::RecognizedPoint joint(const char* name, double x, double y, float confidence) {
  // Coordinates are in the backend's form, from 0 to 1 with y upward, so a test that gives y 0.7
  // expects 0.3 in the result.
  return {name, {x, y}, confidence};
}

// Each named joint goes to a fixed slot of the result: the nose to 0, the neck to 1 and the root
// to 18. The order in which the backend lists the points does not matter.
TEST_F(Requests, BodyJointsFlippedAndBoundedByFoundJoints) {
  ScopedVisionBackend scope(fake);
  fake->bodies = [] {
    platform::BodyPoseAnswer a = performed(platform::BodyPoseAnswer{});
    platform::BodyPoseObservation body;
    // The last point has a name without a slot but full confidence. At (0, 0) it would pull the
    // left edge of the box to 0, so the expected edge of 0.2 shows that unknown names are ignored
    // for the bounds as well.
    body.points = {joint("root", 0.25, 0.75, 0.5f), joint("left_wrist", 0.2, 0.7, 0.9f),
                   joint("right_ankle", 0.6, 0.1, 0.8f), joint("nose", 0.9, 0.9, 0.0f),
                   joint("unknown_joint", 0.0, 0.0, 1.0f)};
    a.results.push_back(body);
    // A body whose joints all have confidence 0 is still returned and keeps its joint position.
    // With no found joint to span a box, its bounds must stay 0 and not keep the start values of a
    // minimum and maximum search.
    platform::BodyPoseObservation unseen;
    unseen.points = {joint("neck", 0.5, 0.5, 0.0f)};
    a.results.push_back(unseen);
    return a;
  };
  const BodyPoseResult r = detectBodyPoseCached(uniqueImage());
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.bodies.size(), 2u);
  const BodyPose& b = r.bodies[0];
  EXPECT_FLOAT_EQ(b.joints[18].x, 0.25f);
  EXPECT_FLOAT_EQ(b.joints[18].y, 0.25f);
  EXPECT_EQ(b.confidences[18], 0.5f);
  // Found joints at (0.2, 0.3), (0.25, 0.25) and (0.6, 0.9); the nose with
  // confidence 0 is stored but does not widen the box.
  EXPECT_FLOAT_EQ(b.joints[0].x, 0.9f);
  EXPECT_FLOAT_EQ(b.boundsX, 0.2f);
  EXPECT_FLOAT_EQ(b.boundsY, 0.25f);
  // The width runs from the wrist at 0.2 to the ankle at 0.6. The height runs from the root at
  // 0.25 to the ankle at 1 - 0.1 = 0.9, which gives 0.65.
  EXPECT_FLOAT_EQ(b.boundsWidth, 0.4f);
  EXPECT_FLOAT_EQ(b.boundsHeight, 0.65f);
  EXPECT_EQ(b.confidences[1], 0.0f);  // the neck was not given
  const BodyPose& u = r.bodies[1];
  EXPECT_FLOAT_EQ(u.joints[1].x, 0.5f);
  EXPECT_EQ(u.boundsX, 0.0f);
  EXPECT_EQ(u.boundsWidth, 0.0f);
  EXPECT_EQ(u.boundsHeight, 0.0f);
}

TEST_F(Requests, HandsCountChiralityAndCacheKeys) {
  ScopedVisionBackend scope(fake);
  // Holds the hand limit of each request that really reached the backend. A call answered from the
  // cache adds nothing, so this list checks the caching and the clamping of the limit together.
  std::vector<int> counts;
  fake->hands = [&counts](const platform::HandPoseRequest& request) {
    counts.push_back(request.maximumHandCount);
    platform::HandPoseAnswer a = performed(platform::HandPoseAnswer{});
    platform::HandPoseObservation left;
    left.points = {joint("index_tip", 0.25, 0.75, 0.8f)};
    // The backend's -1 becomes 1 in the result and its 1 becomes 2. That leaves 0 for a hand whose
    // side is not known, with chiralityKnown false to match.
    left.chirality = -1;
    a.results.push_back(left);
    platform::HandPoseObservation raised;
    raised.chirality = std::nullopt;  // the chirality query raised
    a.results.push_back(raised);
    // The fake returns three hands although two were asked for; the result keeps all three, so the
    // limit acts only as a request setting here.
    platform::HandPoseObservation right;
    right.chirality = 1;
    a.results.push_back(right);
    return a;
  };
  const core::ImageBuffer image = uniqueImage();
  const HandPoseResult r = detectHandPoseCached(image, 2);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.hands.size(), 3u);
  EXPECT_FLOAT_EQ(r.hands[0].joints[8].x, 0.25f);
  EXPECT_FLOAT_EQ(r.hands[0].joints[8].y, 0.25f);
  EXPECT_EQ(r.hands[0].joints[8].confidence, 0.8f);
  EXPECT_EQ(r.hands[0].joints[0].confidence, 0.0f);
  EXPECT_TRUE(r.hands[0].chiralityKnown);
  EXPECT_EQ(r.hands[0].chirality, 1);
  EXPECT_FALSE(r.hands[1].chiralityKnown);
  EXPECT_EQ(r.hands[1].chirality, 0);
  EXPECT_EQ(r.hands[2].chirality, 2);
  detectHandPoseCached(image, 2);  // hit
  detectHandPoseCached(image, 3);  // another key
  detectHandPoseCached(image, 0);  // asks for one hand
  detectHandPoseCached(image, 9);  // asks for four
  // Five calls leave four entries because the second call with 2 is a hit. The limits 0 and 9
  // arrive as 1 and 4, the ends of the allowed range, and neither was asked for before, so both
  // reach the backend.
  EXPECT_EQ(counts, (std::vector<int>{2, 3, 1, 4}));
  EXPECT_NE(handCacheKey(image.contentHash(), 4), handCacheKey(image.contentHash(), 5));
  // Pins the arithmetic for a negative count: with hash 1 and count -1 the key is the constant
  // less one, taken in unsigned 64-bit arithmetic.
  EXPECT_EQ(handCacheKey(1, -1), 0x9E3779B97F4A7C15ULL - 1);
}

// The same picture is asked for twice and the backend must be called twice. If a failure were
// stored, one passing error would stay with that picture for as long as the cache holds it.
TEST_F(Requests, FailedPosesAreNotCached) {
  ScopedVisionBackend scope(fake);
  fake->bodies = [] { return failed<platform::BodyPoseAnswer>(); };
  const core::ImageBuffer image = uniqueImage();
  EXPECT_EQ(detectBodyPoseCached(image).error, "Vision: body pose detection failed.");
  EXPECT_EQ(detectBodyPoseCached(image).error, "Vision: body pose detection failed.");
  EXPECT_EQ(fake->calls, 2);
  fake->hands = [](const platform::HandPoseRequest&) { return failed<platform::HandPoseAnswer>(); };
  EXPECT_EQ(detectHandPoseCached(image, 2).error, "Vision: hand pose detection failed.");
}

// ---- optical flow ----------------------------------------------------------

TEST(FlowSize, ComputingSize) {
  struct Case {
    int width, height, maxSide, w, h;
  };
  // The longer side is brought down to the limit and the shorter one follows: 100 * 200 / 301 is
  // 66.4, cut to 66. No side goes below 8, so 20 x 10 at limit 5 gives 8 x 8. A limit of 0 or
  // less, or one equal to the longer side, leaves the size alone.
  for (const Case& c : {Case{20, 10, 5, 8, 8}, Case{4000, 3000, 1000, 1000, 750}, Case{300, 260, 0, 300, 260},
                        Case{300, 260, -4, 300, 260}, Case{300, 260, 300, 300, 260}, Case{301, 100, 200, 200, 66}}) {
    const auto [w, h] = opticalFlowComputeSize(c.width, c.height, c.maxSide);
    EXPECT_EQ(w, c.w) << c.width << "x" << c.height << " at " << c.maxSide;
    EXPECT_EQ(h, c.h) << c.width << "x" << c.height << " at " << c.maxSide;
  }
}

TEST(FlowField, ResamplingScalesVectorsBySizeRatio) {
  // A 1000 × 750 field of (1, −2) brought to 4000 × 3000 gives (4, −8); a
  // small field shows the same ratio and the centre sampling.
  const std::vector<float> constant(2 * 2 * 2, 0.0f);
  // Each pixel holds two floats in a row, the x and then the y component. A constant field takes
  // interpolation out of the picture, so only the scale 8 / 2 = 4 can change the values.
  std::vector<float> field = {1.0f, -2.0f, 1.0f, -2.0f, 1.0f, -2.0f, 1.0f, -2.0f};
  const std::vector<float> out = resampleFlowField(field, 2, 2, 8, 8);
  ASSERT_EQ(out.size(), 8u * 8u * 2u);
  for (std::size_t i = 0; i < out.size(); i += 2) {
    EXPECT_FLOAT_EQ(out[i], 4.0f);
    EXPECT_FLOAT_EQ(out[i + 1], -8.0f);
  }
  // A ramp of dx over two columns: centres of the target sample between them.
  const std::vector<float> ramp = {0.0f, 0.0f, 1.0f, 0.0f};
  const std::vector<float> wide = resampleFlowField(ramp, 2, 1, 4, 1);
  // sx = (x + 0.5)·2/4 − 0.5, clamped: 0, 0.25, 0.75, 1; times 4 / 2.
  EXPECT_FLOAT_EQ(wide[0], 0.0f);
  EXPECT_FLOAT_EQ(wide[2], 0.5f);
  EXPECT_FLOAT_EQ(wide[4], 1.5f);
  EXPECT_FLOAT_EQ(wide[6], 2.0f);
  // Non-finite components become 0; equal sizes copy.
  const std::vector<float> bad = {kNaN, std::numeric_limits<float>::infinity(), 3.0f, -1.0f};
  // The factor is 1 here, yet the values still have to be checked: a plain copy would carry the
  // NaN and the infinity through. The expected vector holds no NaN, so it can be compared by
  // equality.
  const std::vector<float> same = resampleFlowField(bad, 2, 1, 2, 1);
  EXPECT_EQ(same, (std::vector<float>{0.0f, 0.0f, 3.0f, -1.0f}));
}

// The resampling rule worked out for each target pixel alone: both field
// rows blended across, then down, in double, scaled, non-finite made 0.
std::vector<float> flowPixelRule(const std::vector<float>& field, int fw, int fh, int width, int height) {
  std::vector<float> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2, 0.0f);
  // Finds the two field samples around target index i and the weight t of the second. The
  // parameter named field is a side length here and hides the vector. For side 2 brought to 4, i =
  // 1 gives 1.5 * 2 / 4 - 0.5 = 0.25, so samples 0 and 1 with t 0.25.
  const auto tap = [](int i, int field, int full, int& i0, int& i1, double& t) {
    double s = i;
    // Equal sizes skip the formula so that s is exactly i, without rounding. The clamp holds s
    // between the first and last sample centres, so pixels at the border repeat the edge and are
    // not extrapolated.
    if (field != full) s = std::clamp((i + 0.5) * field / full - 0.5, 0.0, static_cast<double>(field - 1));
    const double f = std::floor(s);
    i0 = static_cast<int>(f);
    // At the last sample there is no neighbour, so the second index repeats the first; t is 0
    // there, and the read stays inside the field.
    i1 = std::min(i0 + 1, field - 1);
    t = s - f;
  };
  // A displacement is measured in pixels, so it grows with the picture: x components by the ratio
  // of widths, y components by the ratio of heights.
  const double scale[2] = {static_cast<double>(width) / fw, static_cast<double>(height) / fh};
  const auto at = [&](int y, int x, int c) {
    return static_cast<double>(field[(static_cast<std::size_t>(y) * fw + static_cast<std::size_t>(x)) * 2 +
                                     static_cast<std::size_t>(c)]);
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
      double tx = 0.0, ty = 0.0;
      tap(x, fw, width, x0, x1, tx);
      tap(y, fh, height, y0, y1, ty);
      for (int c = 0; c < 2; ++c) {
        // A neighbour of weight 0 still takes part: 0 times infinity or NaN is NaN, which then
        // makes the whole component 0. A faster version that skips such neighbours would keep the
        // finite value and differ from this rule, even when the sizes are equal.
        const double top = at(y0, x0, c) * (1.0 - tx) + tx * at(y0, x1, c);
        const double bottom = at(y1, x0, c) * (1.0 - tx) + tx * at(y1, x1, c);
        const double v = (top * (1.0 - ty) + ty * bottom) * scale[c];
        // The check is made on the double, before narrowing. A component of 3e38 scaled by 29 / 7
        // is about 1.2e39, which is finite as a double, so it passes and becomes infinity as a
        // float under IEEE rules; only values already non-finite in double turn into 0.
        out[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 2 + static_cast<std::size_t>(c)] =
            std::isfinite(v) ? static_cast<float>(v) : 0.0f;
      }
    }
  }
  return out;
}

TEST(FlowField, ResampledRowsEqualThePixelRule) {
  // Fields with NaN, infinities, -0, subnormals and components that overflow
  // a float once scaled, among ordinary ones; targets wider and narrower than
  // the field, of odd widths (a pixel left after the pairs), the same size,
  // one pixel; rows run whole and in ranges of 1, 2 and 5, so that a range
  // starts between two field rows and two target rows share field rows.
  const float inf = std::numeric_limits<float>::infinity();
  const float unusual[] = {kNaN, inf, -inf, -0.0f, 1e-41f, -3e-39f, 3e38f, -2.5e38f, 0.0f, 1.0f};
  struct Case {
    int fw, fh, width, height;
  };
  const Case cases[] = {{7, 5, 29, 23}, {7, 5, 30, 11}, {16, 9, 5, 4}, {9, 6, 9, 6}, {3, 3, 1, 1},
                        {1, 1, 6, 3},   {5, 1, 17, 2},  {2, 7, 3, 40}, {11, 4, 31, 4}};
  for (const Case& c : cases) {
    std::vector<float> field(static_cast<std::size_t>(c.fw) * static_cast<std::size_t>(c.fh) * 2);
    for (std::size_t i = 0; i < field.size(); ++i) {
      // Every fifth float is an unusual one, starting at index 3, and the rest run from -4 to
      // about 4.1. As five is odd, the unusual values fall in turn on y and x components: index 3
      // is a y component, index 8 an x component.
      field[i] = i % 5 == 3 ? unusual[(i / 5) % std::size(unusual)]
                            : static_cast<float>((i * 37) % 23) * 0.37f - 4.0f;
    }
    const std::vector<float> expected = flowPixelRule(field, c.fw, c.fh, c.width, c.height);
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      // Stands in for a thread pool: it runs the ranges in order on this thread, which makes the
      // outcome repeatable while still cutting the rows into pieces. It must not be called with
      // step 0, as begin would never advance.
      const core::ParallelForFn ranges = [step](std::size_t count,
                                                const std::function<void(std::size_t, std::size_t)>& body) {
        for (std::size_t begin = 0; begin < count; begin += step) body(begin, std::min(count, begin + step));
      };
      // Step 0 passes an empty function in place of the loop above, which is the case without any
      // parallel loop.
      const std::vector<float> got =
          resampleFlowField(field, c.fw, c.fh, c.width, c.height, step == 0 ? core::ParallelForFn{} : ranges);
      ASSERT_EQ(got.size(), expected.size());
      // Gives the index of the first mismatch, or the size if there is none. The message below
      // indexes both vectors with it, which is fine because GoogleTest evaluates the streamed text
      // only when the check fails, and then the index is within range.
      const std::size_t at = testing::firstDifferentSample(got, expected);
      EXPECT_EQ(at, expected.size()) << c.fw << "x" << c.fh << " to " << c.width << "x" << c.height << " in ranges of "
                                     << step << ": sample " << at << " is " << got[at] << ", not " << expected[at];
    }
  }
}

TEST(FlowField, ResampledPastTheCachesEqualsThePixelRule) {
  // A result above 32 MiB, written past the caches: rows of an odd width (so
  // that every other row starts off a 32-byte boundary), field rows holding
  // NaN and infinities beside rows that are finite throughout (some with
  // components that overflow a float once scaled), rows in ranges of 7, into
  // both kinds of result.
  constexpr int fw = 37, fh = 23, width = 2049, height = 2100;
  const float inf = std::numeric_limits<float>::infinity();
  const float unusual[] = {kNaN, inf, -inf, 1.0f};
  const float large[] = {3e38f, -2.5e38f, -0.0f, 1e-41f};
  std::vector<float> field(static_cast<std::size_t>(fw) * fh * 2);
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A field row holds 2 * 37 = 74 floats. Rows 0, 3, 6 and so on stay ordinary, rows 1, 4, 7
    // receive NaN and infinities, and rows 2, 5, 8 only finite extremes, so neighbouring rows of
    // different kinds are blended with each other.
    const std::size_t row = i / (2 * fw);
    field[i] = static_cast<float>((i * 37) % 23) * 0.37f - 4.0f;
    if (i % 7 == 3 && row % 3 == 1) field[i] = unusual[(i / 7) % std::size(unusual)];
    if (i % 7 == 3 && row % 3 == 2) field[i] = large[(i / 7) % std::size(large)];
  }
  const std::vector<float> expected = flowPixelRule(field, fw, fh, width, height);
  // Guards the premise of the test: with smaller dimensions the comparisons below could still pass
  // without reaching the large-result path at all.
  ASSERT_GT(expected.size() * sizeof(float), std::size_t{32} << 20);
  const core::ParallelForFn ranges = [](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    for (std::size_t begin = 0; begin < count; begin += 7) body(begin, std::min(count, begin + 7));
  };
  const std::vector<float> zeroed = resampleFlowField(field, fw, fh, width, height, ranges);
  // The template argument picks the container of the result. This one does not clear its memory
  // first, so a sample the rows fail to write would keep whatever was there, where the plain
  // vector would show 0.
  const core::UninitVector<float> unwritten =
      resampleFlowField<core::UninitVector<float>>(field, fw, fh, width, height, ranges);
  EXPECT_EQ(testing::firstDifferentSample(zeroed, expected), expected.size());
  EXPECT_EQ(testing::firstDifferentSample(unwritten.data(), unwritten.size(), expected.data(), expected.size()),
            expected.size());
}

TEST(FlowField, ResampledLeftUnwrittenEqualsTheZeroedResult) {
  // The result whose samples stay unwritten until its rows write them, over
  // memory left holding other bytes, against the zeroed result bit for bit
  // under the same loop: on the calling thread, in ranges of 1 or 3 rows, and
  // a cancelled loop that runs only every other range or none (the rows left
  // out hold zeros). A field or target without pixels gives zeros.
  const float inf = std::numeric_limits<float>::infinity();
  const float unusual[] = {kNaN, inf, -inf, -0.0f, 1e-41f, -3e-39f, 3e38f, -2.5e38f, 0.0f, 1.0f};
  struct Case {
    int fw, fh, width, height;
  };
  // With every at 2, ranges 0, 2, 4 and so on run and those between are dropped, as a loop
  // cancelled on the way might do. With 0, no range runs.
  struct Loop {
    const char* name;
    std::size_t step;  // 0: no loop
    std::size_t every;  // ranges run: every this many; 0: none
  };
  // The last three cases have no pixels in the field or in the target. An empty field must still
  // give a full target of zeros, 6 * 4 * 2 = 48 floats, while a target without width or height
  // gives an empty result.
  const Case cases[] = {{7, 5, 29, 23}, {16, 9, 5, 4}, {9, 6, 9, 6}, {3, 3, 1, 1}, {5, 1, 17, 2},
                        {2, 7, 3, 40},  {0, 3, 6, 4},  {3, 3, 0, 4}, {3, 3, 5, 0}};
  const Loop loops[] = {{"the calling thread", 0, 1}, {"ranges of 1", 1, 1}, {"ranges of 3", 3, 1},
                        {"every other range of 1", 1, 2}, {"every other range of 3", 3, 2}, {"no range", 3, 0}};
  for (const Case& c : cases) {
    std::vector<float> field(static_cast<std::size_t>(std::max(c.fw, 0)) * static_cast<std::size_t>(c.fh) * 2);
    for (std::size_t i = 0; i < field.size(); ++i) {
      field[i] = i % 5 == 3 ? unusual[(i / 5) % std::size(unusual)]
                            : static_cast<float>((i * 37) % 23) * 0.37f - 4.0f;
    }
    for (const Loop& loop : loops) {
      const core::ParallelForFn ranges = [&loop](std::size_t count,
                                                 const std::function<void(std::size_t, std::size_t)>& body) {
        for (std::size_t begin = 0, k = 0; begin < count; begin += loop.step, ++k) {
          // The test for 0 comes first, so the remainder is never taken with a divisor of 0.
          if (loop.every != 0 && k % loop.every == 0) body(begin, std::min(count, begin + loop.step));
        }
      };
      const core::ParallelForFn parallel = loop.step == 0 ? core::ParallelForFn{} : ranges;
      // Built with the same loop as the result under test, so dropped rows are compared too: here
      // they hold the zeros the vector started with, and the other container has to match them
      // without having been cleared up front.
      const std::vector<float> expected = resampleFlowField(field, c.fw, c.fh, c.width, c.height, parallel);
      // Must come directly before the call under test. It leaves used memory of the result's size
      // behind for the next allocation to pick up; fresh pages from the system are zero and would
      // hide rows that nobody wrote.
      testing::leaveUsedMemory({expected.size() * sizeof(float)});
      const core::UninitVector<float> got =
          resampleFlowField<core::UninitVector<float>>(field, c.fw, c.fh, c.width, c.height, parallel);
      ASSERT_EQ(got.size(), expected.size());
      // Comparing bytes is stricter than comparing floats: it tells -0 from 0 and works for any
      // bit pattern. The test for an empty result comes first because an empty vector may return a
      // null pointer, which memcmp must not be given.
      EXPECT_TRUE(expected.empty() || std::memcmp(got.data(), expected.data(), expected.size() * sizeof(float)) == 0)
          << c.fw << "x" << c.fh << " to " << c.width << "x" << c.height << ", " << loop.name << ": sample "
          << testing::firstDifferentSample(got.data(), got.size(), expected.data(), expected.size());
    }
  }
}

TEST_F(Requests, FlowThroughTheService) {
  ScopedVisionBackend scope(fake);
  platform::OpticalFlowRequest seen;
  int seenWidth = 0;
  int seenHeight = 0;
  // The fake answers in the size it is handed, with 0.5 in both components. It notes the width of
  // the first picture and the height of the second, so the two checks together show that both
  // pictures were scaled down.
  fake->flow = [&](const platform::SrgbImage& a, const platform::SrgbImage& b, const platform::OpticalFlowRequest& r) {
    seen = r;
    seenWidth = a.width;
    seenHeight = b.height;
    platform::OpticalFlowAnswer answer = performed(platform::OpticalFlowAnswer{});
    answer.results.emplace_back(testing::flowPlane(a.width, a.height, std::vector<float>(
                                                                           static_cast<std::size_t>(a.width * a.height * 2), 0.5f)));
    return answer;
  };
  const core::ImageBuffer before = uniqueImage(20, 10);
  const core::ImageBuffer after = uniqueImage(20, 10);
  // Limit 5 on a 20 x 10 picture gives the smallest computing size of 8 x 8. With the flag true
  // the request goes out as revision 1, and the accuracy 7 is not passed on.
  const OpticalFlowResult r = computeOpticalFlow(before, after, 7, true, 5);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(seenWidth, 8);
  EXPECT_EQ(seenHeight, 8);
  EXPECT_FALSE(seen.computationAccuracy.has_value());
  EXPECT_EQ(seen.revision, 1);
  EXPECT_EQ(seen.outputPixelFormat, platform::kPixelFormatTwoComponent32Float);
  EXPECT_EQ(r.width, 20);
  EXPECT_EQ(r.height, 10);
  EXPECT_EQ(r.revision, 1);
  ASSERT_EQ(r.flow.size(), 400u);
  // The flow is brought back to the size of the input, so the vectors grow as well: 0.5 * 20 / 8 =
  // 1.25 in x and 0.5 * 10 / 8 = 0.625 in y.
  EXPECT_FLOAT_EQ(r.flow[0], 0.5f * 20.0f / 8.0f);
  EXPECT_FLOAT_EQ(r.flow[1], 0.5f * 10.0f / 8.0f);

  // The counterpart with the flag false and no limit: revision 2, accuracy 2 passed on as it is,
  // and a computing size equal to the input, so the vectors stay unscaled at 0.5.
  const OpticalFlowResult full = computeOpticalFlow(before, after, 2, false, 0);
  ASSERT_TRUE(full.ok);
  EXPECT_EQ(seenWidth, 20);
  EXPECT_EQ(seen.computationAccuracy, 2u);
  EXPECT_EQ(full.revision, 2);
  EXPECT_FLOAT_EQ(full.flow[0], 0.5f);
}

TEST_F(Requests, FlowFailures) {
  ScopedVisionBackend scope(fake);
  const core::ImageBuffer a = uniqueImage(100, 80);
  // One row more is enough for a refusal. The check comes before any work for the backend, which
  // the call count of 0 confirms for flow and registration alike.
  const core::ImageBuffer taller = uniqueImage(100, 81);
  EXPECT_EQ(computeOpticalFlow(a, taller, 1, false, 0).error, "Vision: both images must have the same size.");
  EXPECT_EQ(registerImages(a, taller, true).error, "Vision: both images must have the same size.");
  EXPECT_EQ(fake->calls, 0);
  const core::ImageBuffer b = uniqueImage(100, 80);
  struct Case {
    std::function<platform::OpticalFlowAnswer()> answer;
    std::string error;
  };
  // The cases go from outside to inside: no status, a failure with and without a description, no
  // result, a result without a buffer, and buffers of unusable form. The last three share one
  // text, and "nein" shows that a description goes before the fallback.
  const std::vector<Case> cases = {
      {[] { return platform::OpticalFlowAnswer{}; }, kUnavailable},
      {[] { return failed<platform::OpticalFlowAnswer>("nein"); }, "Vision: nein"},
      {[] { return failed<platform::OpticalFlowAnswer>(); }, "Vision: optical flow produced no result."},
      {[] { return performed(platform::OpticalFlowAnswer{}); }, "Vision: optical flow produced no result."},
      {[] {
         platform::OpticalFlowAnswer x = performed(platform::OpticalFlowAnswer{});
         x.results.emplace_back(std::nullopt);
         return x;
       },
       "Vision: optical flow returned no usable pixel buffer."},
      {[] {
         platform::OpticalFlowAnswer x = performed(platform::OpticalFlowAnswer{});
         x.results.emplace_back(testing::floatPlane(2, 2, {0, 0, 0, 0}));  // one component
         return x;
       },
       "Vision: optical flow returned no usable pixel buffer."},
      {[] {
         platform::OpticalFlowAnswer x = performed(platform::OpticalFlowAnswer{});
         // A 4 x 4 plane of two floats per pixel needs at least 4 * 4 * 8 = 128 bytes. The
         // declared size stays while only 40 bytes remain, so the code has to compare the two
         // before it reads any row.
         platform::VisionPixelBuffer short_ = testing::flowPlane(4, 4, std::vector<float>(32, 0.0f));
         short_.bytes.resize(40);  // rows that do not fit
         x.results.emplace_back(short_);
         return x;
       },
       "Vision: optical flow returned no usable pixel buffer."},
  };
  for (const Case& c : cases) {
    fake->flow = [&c](const platform::SrgbImage&, const platform::SrgbImage&, const platform::OpticalFlowRequest&) {
      return c.answer();
    };
    const OpticalFlowResult r = computeOpticalFlow(a, b, 1, false, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.flow.empty());
    EXPECT_EQ(r.width, 0);
    EXPECT_EQ(r.error, c.error);
  }
}

// ---- registration ----------------------------------------------------------

platform::TranslationalRegistrationAnswer translationAnswer(double tx, double ty) {
  // Sets the linear part to the identity by hand, leaving b and c at their defaults. The two
  // values are in the backend's upward y, so a ty of 5 is expected as -5 in the matrices.
  platform::TranslationalRegistrationAnswer a = performed(platform::TranslationalRegistrationAnswer{});
  platform::AffineTransform t;
  t.a = 1.0;
  t.d = 1.0;
  t.tx = tx;
  t.ty = ty;
  a.results.emplace_back(t);
  return a;
}

void expectMatrix(const Matrix3& m, const Matrix3& expected) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(m[r][c], expected[r][c], 1e-9) << r << "," << c;
  }
}

// Registration without homography: the transform's shift becomes the last column, with ty negated
// for the downward y.
TEST_F(Requests, TranslationMatrix) {
  ScopedVisionBackend scope(fake);
  fake->translation = [](const platform::SrgbImage&, const platform::SrgbImage&) {
    return translationAnswer(12.0, 5.0);
  };
  const RegistrationResult r = registerImages(uniqueImage(40, 30), uniqueImage(40, 30), false);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.valid);
  expectMatrix(r.matrix, {{{1, 0, 12}, {0, 1, -5}, {0, 0, 1}}});
  // A general alignment transform: [[a, −c, tx], [−b, d, −ty]].
  fake->translation = [](const platform::SrgbImage&, const platform::SrgbImage&) {
    platform::TranslationalRegistrationAnswer a = performed(platform::TranslationalRegistrationAnswer{});
    // All six values differ and none is 0 or 1, so a swap of b and c or a missing sign shows up.
    // In the pure shift above, such a mistake would vanish behind the zeros.
    a.results.emplace_back(platform::AffineTransform{2.0, 3.0, 4.0, 5.0, 6.0, 7.0});
    return a;
  };
  expectMatrix(registerImages(uniqueImage(40, 30), uniqueImage(40, 30), false).matrix,
               {{{2, -4, 6}, {-3, 5, -7}, {0, 0, 1}}});
}

TEST_F(Requests, HomographyAfterPreShift) {
  ScopedVisionBackend scope(fake);
  struct Case {
    double tx, ty;
    int dx, dy;  // the pre-shift the homography sees
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The pre-shift is tx and -ty rounded, halves away from zero: 2.5 and -2.5 give 3 and 3. It is
  // dropped as a whole if unusable: 40 is the full width and leaves no overlap, and with NaN or
  // 1e300 in tx even the usable ty of 1 is given up.
  const Case cases[] = {{-12.4, 5.2, -12, -5}, {0.4, -0.4, 0, 0}, {40.0, 0.0, 0, 0},
                        {2.5, -2.5, 3, 3},     {nan, 1.0, 0, 0},  {1e300, 1.0, 0, 0}};
  for (const Case& c : cases) {
    platform::SrgbImage seen;
    fake->translation = [&c](const platform::SrgbImage&, const platform::SrgbImage&) {
      return translationAnswer(c.tx, c.ty);
    };
    fake->homography = [&seen](const platform::SrgbImage&, const platform::SrgbImage& target) {
      seen = target;
      platform::HomographicRegistrationAnswer a = performed(platform::HomographicRegistrationAnswer{});
      // Columns of y-up [[1, 0, 2], [0, 1, 3], [0, 0, 1]].
      a.results.push_back({{{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {2.0f, 3.0f, 1.0f}}});
      return a;
    };
    const core::ImageBuffer moving = uniqueImage(40, 30);
    // The homography only sees the pictures after the pre-shift, so the result has to add that
    // shift back. For the first case the x entry is 2 - 12 = -10 and the y entry is -3 - 5 = -8.
    const RegistrationResult r = registerImages(uniqueImage(40, 30), moving, true);
    ASSERT_TRUE(r.ok) << r.error;
    // flipMatrixY of the y-up shift (2, 3) is a y-down shift (2, −3), then P.
    expectMatrix(r.matrix, {{{1, 0, 2.0 + c.dx}, {0, 1, -3.0 + c.dy}, {0, 0, 1}}});
    const platform::SrgbImage original = *makeSrgbImage(moving);
    // Checks the pixels the homography request received, not only the final matrix: the matrix
    // could come out right even if the shift were added but never applied to the picture. A shift
    // of 0 must leave the pixels as they were.
    const platform::SrgbImage expected = c.dx == 0 && c.dy == 0 ? original : shiftSrgbImage(original, c.dx, c.dy);
    EXPECT_EQ(seen.pixels, expected.pixels) << c.tx;
  }
}

TEST_F(Requests, RegistrationFailuresKeepTheIdentity) {
  ScopedVisionBackend scope(fake);
  fake->translation = [](const platform::SrgbImage&, const platform::SrgbImage&) {
    return failed<platform::TranslationalRegistrationAnswer>();
  };
  // The identity stays in the result beside valid false, so a caller that applies the matrix
  // without looking at the flag leaves the picture where it is.
  RegistrationResult r = registerImages(uniqueImage(), uniqueImage(), false);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.error, "Vision: registration produced no result.");
  expectMatrix(r.matrix, kIdentity3);
  // A failed pre-alignment is no error; a failed homography is.
  fake->homography = [](const platform::SrgbImage&, const platform::SrgbImage&) {
    return failed<platform::HomographicRegistrationAnswer>("no convergence");
  };
  // The translation fake from above is still failing here. The homography is tried all the same,
  // and the error reported is its own and not that of the pre-alignment.
  r = registerImages(uniqueImage(), uniqueImage(), true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Vision: no convergence");
  expectMatrix(r.matrix, kIdentity3);
}

TEST(MotionPictures, ShiftOnMidGreyAndAreaScaling) {
  platform::SrgbImage image;
  image.width = 4;
  image.height = 2;
  // Eight grey pixels of 0, 10 up to 70: the upper row holds 0 to 30 and the lower row 40 to 70,
  // so each value tells which source pixel it came from.
  for (int i = 0; i < 8; ++i) {
    const auto v = static_cast<std::uint8_t>(10 * i);
    image.pixels.insert(image.pixels.end(), {v, v, v, 255});
  }
  // Target (x, y) takes source (x - 1, y + 1). Where that lies outside the picture, the pixel
  // becomes opaque mid grey, 128 with alpha 255.
  const platform::SrgbImage shifted = shiftSrgbImage(image, 1, -1);
  // Row 0 holds row 1 of the source moved one to the right; row 1 is grey.
  const std::vector<std::uint8_t> row0 = {128, 128, 128, 255, 40, 40, 40, 255, 50, 50, 50, 255, 60, 60, 60, 255};
  EXPECT_TRUE(std::equal(row0.begin(), row0.end(), shifted.pixels.begin()));
  for (int i = 16; i < 32; ++i) EXPECT_EQ(shifted.pixels[static_cast<std::size_t>(i)], i % 4 == 3 ? 255 : 128);
  // The shift is larger than the width of 4, so no source column is left and the row copy must not
  // be given a negative length.
  EXPECT_EQ(shiftSrgbImage(image, 5, 0).pixels[0], 128);

  const std::optional<platform::SrgbImage> half = scaleSrgbImage(image, 2, 1);
  ASSERT_TRUE(half);
  // Means of 2 × 2 blocks: (0 + 10 + 40 + 50) / 4 = 25, (20 + 30 + 60 + 70) / 4 = 45.
  EXPECT_EQ(half->pixels, (std::vector<std::uint8_t>{25, 25, 25, 255, 45, 45, 45, 255}));
  // A target without width has no picture to return, so the result is empty instead of an image of
  // size 0.
  EXPECT_FALSE(scaleSrgbImage(image, 0, 1));
}

TEST(MotionMatrices, FlipAndProduct) {
  const Matrix3 shiftUp = {{{1, 0, 2}, {0, 1, 3}, {0, 0, 1}}};
  // The height cancels out for a pure shift: y becomes 10 - y, the shift makes it 13 - y, and
  // flipping back gives y - 3. Only a matrix that scales or turns y would depend on the 10.
  const Matrix3 flipped = flipMatrixY(shiftUp, 10.0);
  const Matrix3 expected = {{{1, 0, 2}, {0, 1, -3}, {0, 0, 1}}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(flipped[r][c], expected[r][c]);
  }
  const Matrix3 a = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};
  const Matrix3 p = multiply3x3(a, kIdentity3);
  EXPECT_EQ(p, a);
  // The first row times the first column: 1 * 1 + 2 * 4 + 3 * 7 = 30.
  EXPECT_DOUBLE_EQ(multiply3x3(a, a)[0][0], 30.0);
}

// ---- contours --------------------------------------------------------------

platform::VisionContour contour(std::vector<platform::VisionPoint> points,
                                std::vector<platform::VisionContour> children = {}) {
  // Both lists are taken by value and moved, so a whole tree can be written as one nested
  // expression without copying the point lists again at this step.
  platform::VisionContour c;
  c.normalizedPoints = std::move(points);
  c.childContours = std::move(children);
  return c;
}

TEST_F(Requests, ContoursInPreOrder) {
  ScopedVisionBackend scope(fake);
  platform::ContourRequest seen;
  fake->contours = [&seen](const platform::ContourRequest& request) {
    seen = request;
    platform::ContourAnswer a = performed(platform::ContourAnswer{});
    const platform::VisionPoint p{0.25, 0.75};
    // A with children B (child D) and C; E with a one-point child whose own
    // child is recorded at depth 2.
    platform::ContoursObservation o;
    o.topLevelContours.push_back(contour({p, {0.0, 0.0}}, {contour({p, p}, {contour({p, p, p})}), contour({p, p})}));
    // A contour needs two points to be recorded, but a shorter one does not cut off what lies
    // below it. Its child is still visited and keeps the depth it has in the tree, which is why
    // the expected depths jump from 0 to 2.
    o.topLevelContours.push_back(contour({p, p}, {contour({p}, {contour({p, p})})}));
    a.results.push_back(o);
    return a;
  };
  const ContourDetectionResult r = detectContours(uniqueImage(), 1.5f, false, 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(seen.contrastAdjustment, 1.5f);
  EXPECT_FALSE(seen.detectsDarkOnLight);
  EXPECT_FALSE(seen.maximumImageDimension.has_value());
  std::vector<int> depths;
  for (const ContourRecord& c : r.contours) depths.push_back(c.depth);
  EXPECT_EQ(depths, (std::vector<int>{0, 1, 2, 1, 0, 2}));
  // Points are stored flat as x and y with y flipped: (0.25, 0.75) becomes 0.25, 0.25 and (0, 0)
  // becomes 0, 1.
  EXPECT_EQ(r.contours[0].points, (std::vector<float>{0.25f, 0.25f, 0.0f, 1.0f}));
  EXPECT_EQ(r.contours[2].points.size(), 6u);

  // A positive limit goes to the backend as given, even a small one such as 5, while the 0 above
  // leaves the setting unset.
  detectContours(uniqueImage(), 2.0f, true, 5);
  EXPECT_EQ(seen.maximumImageDimension, 5);
  EXPECT_TRUE(seen.detectsDarkOnLight);
  // An answer without observations means that the picture has no contours. It is a success with an
  // empty list, unlike optical flow, where a missing result is an error.
  fake->contours = [](const platform::ContourRequest&) { return performed(platform::ContourAnswer{}); };
  const ContourDetectionResult none = detectContours(uniqueImage(), 2.0f, true, 0);
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.contours.empty());
  fake->contours = [](const platform::ContourRequest&) { return failed<platform::ContourAnswer>(); };
  EXPECT_EQ(detectContours(uniqueImage(), 2.0f, true, 0).error, "Vision: contour detection failed.");
}

TEST(ContourText, PathNumbers) {
  // Under this locale the C library's number formatting writes a decimal comma, which would break
  // the path text. The numbers must keep the point whatever the process locale is.
  testing::GermanProcessLocale german;
  struct Case {
    float value;
    const char* text;
  };
  // Numbers have at most five decimals and no trailing zeros: 0.123456 becomes 0.12346. What
  // rounds to nothing is written as a bare 0, and the minus sign of -0.000001 or of negative zero
  // is dropped with it.
  for (const Case& c : {Case{0.5f, "0.5"}, Case{0.25f, "0.25"}, Case{0.123456f, "0.12346"}, Case{1.0f, "1"},
                        Case{100.0f, "100"}, Case{0.0f, "0"}, Case{-0.000001f, "0"}, Case{0.000004f, "0"},
                        Case{-0.25f, "-0.25"}, Case{-0.0f, "0"}}) {
    // The text starts out non-empty to show that the number is appended and what was there before
    // is kept.
    std::string out = "M";
    appendPathNumber(out, c.value);
    EXPECT_EQ(out, std::string("M") + c.text) << c.value;
  }
}

TEST(ContourOrder, PerimetersInLongerSideUnits) {
  const std::vector<std::vector<float>> lists = {
      {0.0f, 0.0f, 0.5f, 0.0f, 0.5f, 0.5f, 0.0f, 0.5f},  // square of side 0.5
      {0.0f, 0.0f, 0.3f, 0.4f},                          // two points: there and back
      {0.5f, 0.5f},                                       // one point
      {}};
  // The factors 1 and 0.5 stretch x and y before measuring, so the square counts as 0.5 by 0.25.
  // The path is closed back to its start: 0.5 + 0.25 + 0.5 + 0.25 = 1.5.
  EXPECT_DOUBLE_EQ(contourPerimeter(lists[0], 1.0, 0.5), 1.5);
  // The list stores 0.3 and 0.4 as floats, so the length there and back is only close to 2 * 0.5 =
  // 1; hence the tolerance.
  EXPECT_NEAR(contourPerimeter(lists[1], 1.0, 1.0), 1.0, 1e-7);
  EXPECT_EQ(contourPerimeter(lists[2], 1.0, 1.0), 0.0);
  EXPECT_EQ(contourPerimeter(lists[3], 1.0, 1.0), 0.0);
  std::vector<std::size_t> order = {3, 2, 1, 0};
  // The comparison keeps a pointer to the lists, so they must outlive the sort. It orders indices,
  // longest perimeter first, and leaves the lists in place. The last two entries are not checked:
  // both perimeters are 0 and std::sort does not keep the order of equals.
  std::sort(order.begin(), order.end(), perimeterGreater{&lists, 1.0, 0.5});
  EXPECT_EQ(order[0], 0u);
  EXPECT_EQ(order[1], 1u);
}

TEST(ContourDrawing, TileLoopBackgrounds) {
  core::BufferPool pool;
  // Tiles are 256 pixels wide, so 300 pixels need two tiles each way, and the second one holds
  // only 300 - 256 = 44 valid rows and columns. The plane is not tiled: its rows follow each other
  // at a stride of 300.
  const int size = 300;
  std::vector<float> plane(static_cast<std::size_t>(size) * size, 0.0f);
  plane[static_cast<std::size_t>(299) * size + 299] = 1.0f;
  plane[static_cast<std::size_t>(256) * size + 256] = 0.25f;
  struct Case {
    long long background;
    float on[4];   // pixel (299, 299), coverage 1
    float off[4];  // pixel (257, 256), coverage 0
  };
  // Background 0 is black lines on opaque white, 1 is black lines on transparency, and any other
  // value, shown by 2 and 7, is white lines on opaque black.
  for (const Case& c : {Case{0, {0, 0, 0, 1}, {1, 1, 1, 1}}, Case{1, {0, 0, 0, 1}, {0, 0, 0, 0}},
                        Case{2, {1, 1, 1, 1}, {0, 0, 0, 1}}, Case{7, {1, 1, 1, 1}, {0, 0, 0, 1}}}) {
    core::ImageDesc desc;
    desc.width = size;
    desc.height = size;
    desc.channels = 4;
    // A new picture for each case, so nothing written for the previous background can satisfy the
    // checks on untouched pixels.
    core::ImageBuffer image(desc, pool);
    // Only tile 3, (1, 1), 44 × 44 valid pixels.
    writeLineDrawingTiles(image, plane, size, 2, c.background, 3, 4);
    for (int ch = 0; ch < 4; ++ch) {
      EXPECT_EQ(image.pixel(299, 299, ch), c.on[ch]) << c.background;
      EXPECT_EQ(image.pixel(257, 256, ch), c.off[ch]) << c.background;
      EXPECT_EQ(image.pixel(10, 10, ch), 0.0f);  // tile 0 untouched
    }
    // Nothing is written beyond the image inside the edge tile.
    EXPECT_EQ(image.tile(1, 1)->data[(static_cast<std::size_t>(50) * 256 + 50) * 4 + 3], 0.0f);
  }
}

// ---- scores ----------------------------------------------------------------

TEST_F(Requests, AestheticsClampsAndFailures) {
  ScopedVisionBackend scope(fake);
  struct Case {
    float raw;
    float score;
  };
  // Scores are limited to the range -1 to 1. NaN needs a rule of its own, as std::clamp hands it
  // back unchanged because every comparison with NaN is false; it becomes 0.
  for (const Case& c : {Case{0.3f, 0.3f}, Case{1.7f, 1.0f}, Case{-3.0f, -1.0f}, Case{kNaN, 0.0f}}) {
    fake->aesthetics = [&c] {
      platform::AestheticsAnswer a = performed(platform::AestheticsAnswer{});
      a.results.push_back({c.raw, true});
      return a;
    };
    const ImageAestheticsResult r = imageAesthetics(uniqueImage());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.score, c.score);
    EXPECT_TRUE(r.isUtility);
  }
  // One score is expected per picture, so an answer without results is a failure here, and the
  // result keeps its neutral score of 0.
  fake->aesthetics = [] { return performed(platform::AestheticsAnswer{}); };
  ImageAestheticsResult none = imageAesthetics(uniqueImage());
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error, "Vision: aesthetics scoring produced no result.");
  EXPECT_EQ(none.score, 0.0f);
  EXPECT_FALSE(none.isUtility);
  fake->aesthetics = []() -> platform::AestheticsAnswer { throw platform::VisionException(); };
  EXPECT_EQ(imageAesthetics(uniqueImage()).error, "Vision: unknown exception");
  // The request before ended in an exception. If it had left the mutex locked, later requests
  // would wait forever, so the lock must be free to take here, and it is given back at once for
  // the tests that follow.
  ASSERT_TRUE(visionMutex().try_lock());
  visionMutex().unlock();
}

TEST_F(Requests, FaceQualitiesSortedAndClamped) {
  ScopedVisionBackend scope(fake);
  fake->faceQuality = [] {
    platform::FaceCaptureQualityAnswer a = performed(platform::FaceCaptureQualityAnswer{});
    // Qualities are limited to 0 to 1 and sorted from best to worst: 1.2 becomes 1 and -0.5
    // becomes 0, while the entry without a value and the NaN leave nothing behind. NaN has to go
    // before sorting, since it has no place in the order.
    a.results = {0.3f, 1.2f, std::nullopt, kNaN, -0.5f};
    return a;
  };
  const FaceCaptureQualityResult r = faceCaptureQuality(uniqueImage());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.qualities, (std::vector<float>{1.0f, 0.3f, 0.0f}));
  // No faces is a valid finding, so the result is ok and empty, unlike the aesthetics score above.
  fake->faceQuality = [] { return performed(platform::FaceCaptureQualityAnswer{}); };
  const FaceCaptureQualityResult none = faceCaptureQuality(uniqueImage());
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.qualities.empty());
  fake->faceQuality = [] { return failed<platform::FaceCaptureQualityAnswer>(); };
  EXPECT_EQ(faceCaptureQuality(uniqueImage()).error, "Vision: face capture quality failed.");
}

TEST_F(Requests, FeaturePrintDistance) {
  ScopedVisionBackend scope(fake);
  // Numbers the prints in the order they are made, so the value in each print tells which picture
  // was asked first.
  int prints = 0;
  fake->featurePrint = [&prints](const platform::SrgbImage&) {
    ++prints;
    platform::FeaturePrintAnswer a = performed(platform::FeaturePrintAnswer{});
    a.results.push_back({{static_cast<float>(prints)}});
    return a;
  };
  fake->distance = [](const platform::FeaturePrint& a, const platform::FeaturePrint& b) {
    platform::DistanceAnswer d = performed(platform::DistanceAnswer{});
    // Weighs the two prints differently so that their order shows: print 1 and then 2 gives 10 + 2
    // = 12, while swapped arguments would give 21.
    d.distance = 10.0 * a.data[0] + b.data[0];
    return d;
  };
  ImageDistanceResult r = imageDistance(uniqueImage(), uniqueImage());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.distance, 12.0f);  // a's print first

  fake->distance = [](const platform::FeaturePrint&, const platform::FeaturePrint&) {
    platform::DistanceAnswer d = performed(platform::DistanceAnswer{});
    // A distance that is not finite is reported as 0 with ok still true, so callers do not have to
    // handle infinity.
    d.distance = std::numeric_limits<double>::infinity();
    return d;
  };
  r = imageDistance(uniqueImage(), uniqueImage());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.distance, 0.0f);

  fake->distance = [](const platform::FeaturePrint&, const platform::FeaturePrint&) {
    return failed<platform::DistanceAnswer>();
  };
  EXPECT_EQ(imageDistance(uniqueImage(), uniqueImage()).error, "Vision: could not compare the feature prints.");

  // The counter starts again because the calls above have raised it; the check below needs the
  // number of prints made by this one comparison.
  prints = 0;
  fake->featurePrint = [&prints](const platform::SrgbImage&) {
    ++prints;
    return performed(platform::FeaturePrintAnswer{});
  };
  EXPECT_EQ(imageDistance(uniqueImage(), uniqueImage()).error, "Vision: feature print produced no result.");
  EXPECT_EQ(prints, 1);  // b is not asked after a failed

  const int before = fake->calls;
  core::ImageBuffer invalid = uniqueImage();
  // Only the second picture is made unusable. The unchanged call count shows that both are checked
  // before the first print is requested, so no work is spent on a comparison that cannot finish.
  invalid.desc.width = 0;
  EXPECT_EQ(imageDistance(uniqueImage(), invalid).error, "Vision: invalid input image.");
  EXPECT_EQ(fake->calls, before);
}

// ---- the system backend for the requests it does not do --------------------

TEST_F(Requests, SystemBackendLeavesPosesAndScoresUnavailable) {
  // No ScopedVisionBackend is set up here, so the requests go to the system backend. Each must
  // name the missing support and not its own fallback text, which would look like a failed
  // attempt.
  const core::ImageBuffer image = uniqueImage();
  EXPECT_EQ(detectBodyPoseCached(image).error, kUnavailable);
  EXPECT_EQ(detectHandPoseCached(image, 2).error, kUnavailable);
  EXPECT_EQ(imageDistance(image, image).error, kUnavailable);
  EXPECT_EQ(imageAesthetics(image).error, kUnavailable);
  EXPECT_EQ(faceCaptureQuality(image).error, kUnavailable);
}

}  // namespace
}  // namespace velto::vision
