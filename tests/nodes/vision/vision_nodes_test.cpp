// The Vision nodes without Vision (the default backend answers
// "unavailable") and through a fake backend: warnings in both languages,
// neutral outputs, and what each node makes of the layer's answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/messages.h"
#include "runtime/registration_lists.h"
#include "tests/support/fake_vision_backend.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes {
namespace {

using runtime::ParamValue;
using Params = std::vector<std::pair<std::string, ParamValue>>;

// Expected outputs.
struct MaskOf {
  float value;  // every pixel (v, v, v, 1) at the input's size
};
// Checked through the `tiles` member and the width, not by sampling pixels as for the other two
// image kinds.
struct PassThrough {};  // the input value itself
// Position and size are in input pixels, while the numeric outputs listed beside a crop are
// fractions of the input. On a 400 × 200 picture the cut {100, 0, 200, 200} therefore goes with
// 0.25, 0.0, 0.5 and 1.0. The alternative an `Expected` holds also fixes the type of the output,
// so 0LL, 0.0 and false are three different expectations.
struct CropOf {
  int x, y, width, height;  // the input's pixels, copied one to one
};
using Expected = std::variant<MaskOf, PassThrough, CropOf, long long, double, bool, std::string>;

// Installs no fake backend itself: a test that wants one creates a `ScopedVisionBackend` in its
// own body, and the others meet the default backend. The fixture's own part is the registered
// nodes, distinct input pictures and the comparison of a whole output list.
struct VisionNodes : ::testing::Test {
  // A failed fatal assertion here keeps the test body from running, so no test goes on with an
  // incomplete node registry.
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  core::ImageBuffer input(int width = 300, int height = 260, int channels = 3) {
    // Counts across all tests of the process. Pixel (0, 0) of channel 0 is the tag itself, 0.0001
    // for the first picture and 0.0002 for the second, so a repeated size still gives new content
    // and an answer kept for an earlier picture does not fit it.
    static int serial = 0;
    const float tag = static_cast<float>(++serial) * 1e-4f;
    return testing::makeImage(env.pool, width, height, channels, [tag](int x, int y, int c) {
      // The remainder keeps the pattern below 0.5 before the tag is added. A step in x changes the
      // sum by 7, in y by 3 and in the channel by 1, so a crop shifted by one pixel or a swapped
      // channel shows up in the exact comparison.
      return tag + 0.001f * static_cast<float>((x * 7 + y * 3 + c) % 500);
    });
  }

  // Compares the outputs by position, and the counts must agree, so `expected` has to list every
  // output of the node. A fatal assertion leaves only this function: the caller carries on with
  // its next row or case.
  void expectOutputs(const testing::NodeRun& run, const core::Value& in, const std::vector<Expected>& expected) {
    // `in` must hold an image. It is dereferenced unchecked and supplies the reference size,
    // channels and pixels for the image checks below.
    const core::ImageBuffer& image = *testing::valueImage(in);
    ASSERT_EQ(run.ctx->outputs.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "output " << i);
      // Neutral values count only if the node really wrote them, so this comes before the output
      // is read.
      ASSERT_TRUE(run.ctx->written[i]);
      const core::Value& out = run.output(static_cast<int>(i));
      // `get_if` yields null unless that alternative is held, so exactly one branch runs per
      // output. A type added to `Expected` needs its own branch here, otherwise its outputs would
      // pass unchecked.
      if (const auto* m = std::get_if<MaskOf>(&expected[i])) {
        const core::ImageBuffer* mask = testing::valueImage(out);
        ASSERT_NE(mask, nullptr);
        ASSERT_EQ(mask->desc.width, image.desc.width);
        ASSERT_EQ(mask->desc.height, image.desc.height);
        // Masks have four channels even though the inputs here have three.
        ASSERT_EQ(mask->desc.channels, 4);
        // Sampling keeps the many rows quick: 300 × 260 needs 8 × 8 positions. The columns then
        // stop at 287, and a 20 × 10 mask is read at (0, 0) only, which is why the last pixel is
        // checked separately after the loops.
        for (int y = 0; y < image.desc.height; y += 37) {
          for (int x = 0; x < image.desc.width; x += 41) {
            for (int c = 0; c < 3; ++c) ASSERT_NEAR(mask->pixel(x, y, c), m->value, 1e-6) << x << "," << y;
            // Alpha is exactly 1 whatever the mask value, so inverting must leave it alone.
            ASSERT_EQ(mask->pixel(x, y, 3), 1.0f);
          }
        }
        EXPECT_NEAR(mask->pixel(image.desc.width - 1, image.desc.height - 1, 0), m->value, 1e-6);
      } else if (std::holds_alternative<PassThrough>(expected[i])) {
        const core::ImageBuffer* same = testing::valueImage(out);
        ASSERT_NE(same, nullptr);
        EXPECT_EQ(same->tiles, image.tiles);
        EXPECT_EQ(same->desc.width, image.desc.width);
      } else if (const auto* crop = std::get_if<CropOf>(&expected[i])) {
        const core::ImageBuffer* cut = testing::valueImage(out);
        ASSERT_NE(cut, nullptr);
        ASSERT_EQ(cut->desc.width, crop->width);
        ASSERT_EQ(cut->desc.height, crop->height);
        // Unlike a mask, a crop keeps the channel count of its input.
        ASSERT_EQ(cut->desc.channels, image.desc.channels);
        for (int y = 0; y < crop->height; y += 13) {
          for (int x = 0; x < crop->width; x += 17) {
            for (int c = 0; c < image.desc.channels; ++c) {
              // Exact equality, since a crop copies pixels; resampling or an offset off by one
              // would fail here.
              ASSERT_EQ(cut->pixel(x, y, c), image.pixel(crop->x + x, crop->y + y, c)) << x << "," << y;
            }
          }
        }
        // The strides of 17 and 13 usually miss the far corner, so it is compared on its own.
        EXPECT_EQ(cut->pixel(crop->width - 1, crop->height - 1, 0),
                  image.pixel(crop->x + crop->width - 1, crop->y + crop->height - 1, 0));
      } else if (const auto* n = std::get_if<long long>(&expected[i])) {
        // The type is settled first, because the next line dereferences the pointer. The branches
        // below follow the same pattern.
        ASSERT_NE(out.getIf<long long>(), nullptr);
        EXPECT_EQ(*out.getIf<long long>(), *n);
      } else if (const auto* d = std::get_if<double>(&expected[i])) {
        ASSERT_NE(out.getIf<double>(), nullptr);
        // The tolerance absorbs rounding in fractions such as 20 / 300.
        EXPECT_NEAR(*out.getIf<double>(), *d, 1e-6);
      } else if (const auto* b = std::get_if<bool>(&expected[i])) {
        ASSERT_NE(out.getIf<bool>(), nullptr);
        EXPECT_EQ(*out.getIf<bool>(), *b);
      } else if (const auto* s = std::get_if<std::string>(&expected[i])) {
        ASSERT_NE(out.getIf<std::string>(), nullptr);
        EXPECT_EQ(*out.getIf<std::string>(), *s);
      }
    }
  }

  testing::NodeTestEnv env;
};

// This reason stands unchanged inside the German and the English warnings; only the text around it
// is translated.
constexpr const char* kNa = "Vision: not available on this system.";

struct UnavailableRow {
  std::string typeId;
  Params params;
  // Compared as a whole list, so number, order and wording must all match.
  std::vector<std::string> german;  // warnings in order
  std::vector<std::string> english;
  std::vector<Expected> outputs;
  // Deliberately unequal sides by default, so that swapped width and height cannot go unnoticed.
  int width = 300;
  int height = 260;
};

// Puts the reason between the brackets: the head "Saliency: face detection unavailable (" and the
// tail ")." enclose `kNa`.
std::string na(const char* head, const char* tail) { return std::string(head) + kNa + tail; }

// Settings still act on the neutral result: inverting turns the black mask into 1.0, and a
// threshold of 0.02 lifts it to 0.216, which is 3t² − 2t³ at t = 0.3. For saliency and smart crop,
// kind 2 gives only the face warning, while kind 3 gives that one first and then the general one.
// For classification, a match threshold of 0.0 is met by the empty result's 0.0, so `matched` is
// true there.
const std::vector<UnavailableRow>& unavailableRows() {
  // Crop sizes follow from the aspect. 21:9 on 400 × 200 gives a height of 400 · 9 / 21 = 171.43,
  // stored as 171, and a top margin of (200 − 171.43) / 2 = 14.29, stored as 14. The 300 × 375 cut
  // from 300 × 400 has a margin of 12.5, which becomes 13. The list is built on the first call and
  // lives until the program ends, so the returned reference stays valid.
  static const std::vector<UnavailableRow> rows = {
      {"velto.ai.personmask",
       {},
       {na("Personenmaske: Vision nicht verfügbar (", ") -- gebe eine schwarze Maske aus.")},
       {na("Person Mask: Vision unavailable (", ") -- outputting a black mask.")},
       {MaskOf{0.0f}}},
      {"velto.ai.personmask",
       {{"invert", true}, {"feather", 3.0}, {"margin", -4.0}},
       {na("Personenmaske: Vision nicht verfügbar (", ") -- gebe eine schwarze Maske aus.")},
       {na("Person Mask: Vision unavailable (", ") -- outputting a black mask.")},
       {MaskOf{1.0f}}},
      {"velto.ai.personmask",
       {{"threshold", 0.02}},
       {na("Personenmaske: Vision nicht verfügbar (", ") -- gebe eine schwarze Maske aus.")},
       {na("Person Mask: Vision unavailable (", ") -- outputting a black mask.")},
       {MaskOf{0.216f}}},
      {"velto.ai.subjectmask",
       {{"selection", 1LL}, {"index", 3LL}},
       {na("Motivmaske: Vision nicht verfügbar (", ") -- gebe eine schwarze Maske aus.")},
       {na("Subject Mask: Vision unavailable (", ") -- outputting a black mask.")},
       {MaskOf{0.0f}, 0LL}},
      {"velto.ai.subjectmask",
       {{"invert", true}},
       {na("Motivmaske: Vision nicht verfügbar (", ") -- gebe eine schwarze Maske aus.")},
       {na("Subject Mask: Vision unavailable (", ") -- outputting a black mask.")},
       {MaskOf{1.0f}, 0LL}},
      {"velto.ai.faces",
       {},
       {na("Gesichter: Vision nicht verfügbar (", ") -- gebe eine schwarze Maske ohne Gesichter aus.")},
       {na("Faces: Vision unavailable (", ") -- outputting a black mask without faces.")},
       {MaskOf{0.0f}, 0LL, 0.5, 0.5, 0.0, false}},
      {"velto.ai.faces",
       {{"invert", true}, {"region", 6LL}},
       {na("Gesichter: Vision nicht verfügbar (", ") -- gebe eine schwarze Maske ohne Gesichter aus.")},
       {na("Faces: Vision unavailable (", ") -- outputting a black mask without faces.")},
       {MaskOf{1.0f}, 0LL, 0.5, 0.5, 0.0, false}},
      {"velto.ai.saliency",
       {{"feather", 4.0}},
       {na("Salienz: Vision nicht verfügbar (", ") -- gebe eine schwarze Heatmap und die volle Bildfläche aus.")},
       {na("Saliency: Vision unavailable (", ") -- outputting a black heatmap and the full image area.")},
       {MaskOf{0.0f}, 0.0, 0.0, 1.0, 1.0, false}},
      {"velto.ai.saliency",
       {{"kind", 2LL}},
       {na("Salienz: Gesichtserkennung nicht verfügbar (", ").")},
       {na("Saliency: face detection unavailable (", ").")},
       {MaskOf{0.0f}, 0.0, 0.0, 1.0, 1.0, false}},
      {"velto.ai.saliency",
       {{"kind", 3LL}},
       {na("Salienz: Gesichtserkennung nicht verfügbar (", ")."),
        na("Salienz: Vision nicht verfügbar (", ") -- gebe eine schwarze Heatmap und die volle Bildfläche aus.")},
       {na("Saliency: face detection unavailable (", ")."),
        na("Saliency: Vision unavailable (", ") -- outputting a black heatmap and the full image area.")},
       {MaskOf{0.0f}, 0.0, 0.0, 1.0, 1.0, false}},
      {"velto.ai.smartcrop",
       {{"aspect", 1LL}},
       {na("Intelligenter Zuschnitt: Vision nicht verfügbar (", ") -- schneide mittig zu.")},
       {na("Smart Crop: Vision unavailable (", ") -- cropping to the center.")},
       {CropOf{100, 0, 200, 200}, 0.25, 0.0, 0.5, 1.0, false},
       400,
       200},
      {"velto.ai.smartcrop",
       {{"aspect", 2LL}},
       {na("Intelligenter Zuschnitt: Vision nicht verfügbar (", ") -- schneide mittig zu.")},
       {na("Smart Crop: Vision unavailable (", ") -- cropping to the center.")},
       {CropOf{0, 13, 300, 375}, 0.0, 13.0 / 400.0, 1.0, 375.0 / 400.0, false},
       300,
       400},
      {"velto.ai.smartcrop",
       {{"aspect", 8LL}, {"freeWidth", 21.0}, {"freeHeight", 9.0}, {"kind", 1LL}},
       {na("Intelligenter Zuschnitt: Vision nicht verfügbar (", ") -- schneide mittig zu.")},
       {na("Smart Crop: Vision unavailable (", ") -- cropping to the center.")},
       {CropOf{0, 14, 400, 171}, 0.0, 14.0 / 200.0, 1.0, 171.0 / 200.0, false},
       400,
       200},
      {"velto.ai.smartcrop",
       {{"kind", 3LL}, {"zoom", 0.0}},
       {na("Intelligenter Zuschnitt: Gesichtserkennung nicht verfügbar (", ")."),
        na("Intelligenter Zuschnitt: Vision nicht verfügbar (", ") -- schneide mittig zu.")},
       {na("Smart Crop: face detection unavailable (", ")."),
        na("Smart Crop: Vision unavailable (", ") -- cropping to the center.")},
       {CropOf{0, 0, 300, 260}, 0.0, 0.0, 1.0, 1.0, false}},
      {"velto.ai.smartcrop",
       {{"kind", 2LL}, {"aspect", 1LL}},
       {na("Intelligenter Zuschnitt: Gesichtserkennung nicht verfügbar (", ").")},
       {na("Smart Crop: face detection unavailable (", ").")},
       {CropOf{20, 0, 260, 260}, 20.0 / 300.0, 0.0, 260.0 / 300.0, 1.0, false}},
      {"velto.ai.horizon",
       {},
       {na("Horizont: Vision nicht verfügbar (", ") -- Bild wird unverändert durchgereicht.")},
       {na("Horizon: Vision unavailable (", ") -- passing the image through unchanged.")},
       {PassThrough{}, 0.0, false}},
      {"velto.ai.documentcorners",
       {},
       {na("Dokumentkanten: Vision nicht verfügbar (", ") -- Bild wird unverändert durchgereicht.")},
       {na("Document Corners: Vision unavailable (", ") -- passing the image through unchanged.")},
       {PassThrough{}, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, false}},
      {"velto.ai.classify",
       {{"searchTerm", std::string("dog")}},
       {na("Bildklassifikation: Vision nicht verfügbar (", ") -- gebe leere Ergebnisse aus.")},
       {na("Image Classification: Vision unavailable (", ") -- outputting empty results.")},
       {std::string(), 0.0, std::string(), 0.0, false}},
      {"velto.ai.classify",
       {{"searchTerm", std::string("dog")}, {"matchThreshold", 0.0}},
       {na("Bildklassifikation: Vision nicht verfügbar (", ") -- gebe leere Ergebnisse aus.")},
       {na("Image Classification: Vision unavailable (", ") -- outputting empty results.")},
       {std::string(), 0.0, std::string(), 0.0, true}},
      {"velto.ai.animals",
       {},
       {na("Tiere: Vision nicht verfügbar (", ") -- gebe eine schwarze Maske ohne Tiere aus.")},
       {na("Animals: Vision unavailable (", ") -- outputting a black mask without animals.")},
       {MaskOf{0.0f}, std::string(), 0LL, 0.5, 0.5, 0.0, false}},
      {"velto.ai.animals",
       {{"invert", true}},
       {na("Tiere: Vision nicht verfügbar (", ") -- gebe eine schwarze Maske ohne Tiere aus.")},
       {na("Animals: Vision unavailable (", ") -- outputting a black mask without animals.")},
       {MaskOf{1.0f}, std::string(), 0LL, 0.5, 0.5, 0.0, false}},
  };
  return rows;
}

TEST_F(VisionNodes, WithoutVisionEveryNodeWarnsAndOutputsNeutralValues) {
  for (const UnavailableRow& row : unavailableRows()) {
    SCOPED_TRACE(row.typeId);
    for (const core::MessageLocale language : {core::MessageLocale::German, core::MessageLocale::English}) {
      // Has to be in force before the node runs, because the warnings are compared as finished
      // text.
      testing::MessageLocaleGuard guard(language);
      // A new picture for each language, so the second run cannot reuse anything tied to the first
      // one's pixels.
      const core::Value in = testing::imageValue(env, input(row.width, row.height));
      const testing::NodeRun run = testing::runNode(env, row.typeId, {in}, row.params);
      // A missing service is reported as a warning and must not fail the node.
      EXPECT_FALSE(run.ctx->errorSet) << run.ctx->error;
      EXPECT_EQ(run.ctx->warnings, language == core::MessageLocale::English ? row.english : row.german);
      expectOutputs(run, in, row.outputs);
    }
  }
}

// ---- through the fake -----------------------------------------------------

TEST_F(VisionNodes, PersonMaskRefinesTheServiceMask) {
  auto fake = std::make_shared<testing::FakeVisionBackend>();
  testing::ScopedVisionBackend scope(fake);
  // Collects the quality level of each request in order. The callback holds it by reference, and
  // `fake` outlives it, so the callback may only be invoked while this body runs.
  std::vector<std::optional<std::int32_t>> levels;
  fake->persons = [&levels](const platform::PersonSegmentationRequest& request) {
    levels.push_back(request.qualityLevel);
    platform::PersonSegmentationAnswer a = testing::performed(platform::PersonSegmentationAnswer{});
    // 153 / 255 = 0.6. The single pixel has to be scaled up to the 40 × 30 input.
    a.results.push_back(testing::bytePlane(1, 1, {153}));  // 0.6 everywhere
    return a;
  };
  struct Case {
    Params params;
    float value;
  };
  // With 0.6 from the service, a threshold of 0.5 gives full coverage, inverting gives 1 − 0.6 =
  // 0.4, and a threshold of 1.5, above any mask value, gives 0. The qualities 5 and -1 lie outside
  // the list and check the fallback level.
  const std::vector<Case> cases = {
      {{{"quality", 0LL}}, 0.6f},
      {{{"quality", 2LL}, {"threshold", 0.5}}, 1.0f},
      {{{"quality", 5LL}, {"invert", true}}, 0.4f},
      {{{"quality", -1LL}, {"threshold", 1.5}}, 0.0f},
  };
  for (const Case& c : cases) {
    const core::Value in = testing::imageValue(env, input(40, 30));
    const testing::NodeRun run = testing::runNode(env, "velto.ai.personmask", {in}, c.params);
    EXPECT_TRUE(run.ctx->warnings.empty());
    expectOutputs(run, in, {MaskOf{c.value}});
  }
  // Quality 0 asks for level 2 and quality 2 for level 0, so the two scales run in opposite
  // directions; 5 and -1 both end at level 1. Four entries for four cases also show that each run
  // asks the service exactly once.
  EXPECT_EQ(levels, (std::vector<std::optional<std::int32_t>>{2, 0, 1, 1}));
}

TEST_F(VisionNodes, SubjectMaskSelectionAndIndexWarning) {
  auto fake = std::make_shared<testing::FakeVisionBackend>();
  testing::ScopedVisionBackend scope(fake);
  // The instance numbers passed with each mask request, which show what the node selected even
  // where the pixels would look the same.
  std::vector<std::vector<std::int64_t>> asked;
  fake->foreground = [&asked] {
    platform::ForegroundInstanceAnswer a = testing::performed(platform::ForegroundInstanceAnswer{});
    platform::ForegroundInstanceObservation o;
    o.allInstances = {1, 2};
    // The mask is a second step after detection: the node first learns the instance numbers, then
    // asks for a mask of those it wants.
    o.generateScaledMask = [&asked](const std::vector<std::int64_t>& instances) {
      asked.push_back(instances);
      platform::ScaledMaskAnswer m;
      // Full coverage for whatever instances are asked for, so a found subject gives 1.0 and,
      // inverted, would give 0.0.
      m.pixelBuffer = testing::bytePlane(1, 1, {255});
      return m;
    };
    a.results.push_back(o);
    return a;
  };
  const core::Value in = testing::imageValue(env, input(20, 10));
  // Without `selection` the index is ignored: 5 exceeds the two subjects, yet there is no warning
  // and both are requested.
  testing::NodeRun run = testing::runNode(env, "velto.ai.subjectmask", {in}, {{"index", 5LL}});
  EXPECT_TRUE(run.ctx->warnings.empty());
  expectOutputs(run, in, {MaskOf{1.0f}, 2LL});
  EXPECT_EQ(asked.back(), (std::vector<std::int64_t>{1, 2}));
  // Index 0 is raised to the first subject instead of being treated as out of range.
  run = testing::runNode(env, "velto.ai.subjectmask", {in}, {{"selection", 1LL}, {"index", 0LL}});
  EXPECT_EQ(asked.back(), (std::vector<std::int64_t>{1}));
  for (const core::MessageLocale language : {core::MessageLocale::German, core::MessageLocale::English}) {
    testing::MessageLocaleGuard guard(language);
    // Index 3 of 2 subjects is not clamped, unlike index 0: the node warns and falls back to the
    // black mask.
    run = testing::runNode(env, "velto.ai.subjectmask", {in}, {{"selection", 1LL}, {"index", 3LL}, {"invert", true}});
    EXPECT_EQ(run.ctx->warnings,
              std::vector<std::string>{language == core::MessageLocale::English
                                           ? "Subject Mask: Index 3 is outside the detected subjects (2) -- "
                                             "outputting a black mask."
                                           : "Motivmaske: Index 3 liegt außerhalb der erkannten Motive (2) -- gebe "
                                             "eine schwarze Maske aus."});
    // 1.0 is the black fallback after inverting; an inverted subject mask would be 0.0. The count
    // output still reports the two detected subjects.
    expectOutputs(run, in, {MaskOf{1.0f}, 2LL});
  }
}

}  // namespace
}  // namespace velto::nodes
