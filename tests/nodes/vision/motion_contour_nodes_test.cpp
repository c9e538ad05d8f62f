// The optical-flow, registration, contours and image-score nodes through a
// fake backend: encodings, statistics, the warp and its edge modes, the
// matrix text, the path fitting and the SVG bytes, the score switches, and
// the warnings and unset outputs of unusable inputs.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/file_data.h"
#include "core/messages.h"
#include "nodes/vision/contour_paths.h"
#include "nodes/vision/registration_warp.h"
#include "runtime/registration_lists.h"
#include "tests/support/fake_vision_backend.h"
#include "tests/support/german_locale.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/same_samples.h"

namespace velto::nodes {
namespace {

using runtime::ParamValue;
using Params = std::vector<std::pair<std::string, ParamValue>>;

// Registers the builtin nodes before each test; if that fails, the assertion in SetUp keeps the
// test body from running. A test sets the fake's callbacks it needs and then calls run. A callback
// left unset makes the node report Vision as unavailable, which the failure tests rely on.
struct MotionNodes : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  // The samples form a slanted ramp of 0.001 per column, 0.003 per row and 0.005 per channel, so a
  // shifted or swapped pixel changes the value. It wraps after 400 steps. With base 0.2, pixel
  // (30, 50) of channel 0 is 0.2 + 0.001 * 180 = 0.38.
  core::Value image(int width, int height, int channels = 3, float base = 0.0f) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels, [base](int x, int y, int c) {
                                 return base + 0.001f * static_cast<float>((x + 3 * y + 5 * c) % 400);
                               }));
  }
  // Each call gives a new NodeRun, so warnings and written flags from an earlier run don't carry
  // over.
  testing::NodeRun run(const char* typeId, std::vector<core::Value> inputs, const Params& params = {},
                       float scale = 1.0f) {
    return testing::runNode(env, typeId, std::move(inputs), params, scale);
  }

  testing::NodeTestEnv env;
  // Must stay declared before scope, which is initialised from it; members are built in
  // declaration order.
  std::shared_ptr<testing::FakeVisionBackend> fake = std::make_shared<testing::FakeVisionBackend>();
  testing::ScopedVisionBackend scope{fake};
};

// The output must hold exactly this type, because the pointer from getIf is dereferenced directly.
// The same holds for the three accessors below. An output that may be unset is checked through the
// written flags instead.
double scalar(const testing::NodeRun& r, int index) { return *r.output(index).getIf<double>(); }
bool boolean(const testing::NodeRun& r, int index) { return *r.output(index).getIf<bool>(); }
long long integer(const testing::NodeRun& r, int index) { return *r.output(index).getIf<long long>(); }
// Returns a reference into the run's output, so the NodeRun has to outlive its use.
const std::string& text(const testing::NodeRun& r, int index) { return *r.output(index).getIf<std::string>(); }
// Tells an output that was left unset from one that was written with a zero or empty value.
bool anyWritten(const testing::NodeRun& r) {
  for (const bool w : r.ctx->written) {
    if (w) return true;
  }
  return false;
}

// Builds a real 4 x 4 image and then sets just the width to 0. The tiles stay in place, so the
// nodes have to judge the input by its size and not by missing pixel data.
core::ImageBuffer zeroWidth(testing::NodeTestEnv& env) {
  core::ImageBuffer empty = testing::makeImage(env.pool, 4, 4, 3, [](int, int, int) { return 0.0f; });
  empty.desc.width = 0;
  return empty;
}

// ---- optical flow ----------------------------------------------------------

// A field the fake hands back at the picture's size: the pixel's (dx, dy)
// from `pixel`.
void fakeField(testing::FakeVisionBackend& fake, std::function<std::pair<float, float>(int, int)> pixel,
               platform::OpticalFlowRequest* seen = nullptr) {
  // The callback keeps its own copy of pixel but only the address of seen, so the request object
  // has to live as long as nodes are run with this field.
  fake.flow = [pixel, seen](const platform::SrgbImage& a, const platform::SrgbImage&,
                            const platform::OpticalFlowRequest& request) {
    if (seen) *seen = request;
    std::vector<float> pairs;
    // Row by row with dx before dy for each pixel, giving 2 * width * height floats. The size
    // comes from the first picture of the request.
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        const auto [dx, dy] = pixel(x, y);
        pairs.push_back(dx);
        pairs.push_back(dy);
      }
    }
    platform::OpticalFlowAnswer answer = testing::performed(platform::OpticalFlowAnswer{});
    answer.results.emplace_back(testing::flowPlane(a.width, a.height, pairs));
    return answer;
  };
}

TEST_F(MotionNodes, FlowEncodingAndStatistics) {
  fakeField(*fake, [](int x, int) -> std::pair<float, float> {
    switch (x) {
      case 0: return {64.0f, 0.0f};
      case 1: return {-32.0f, 0.0f};
      case 2: return {100.0f, 0.0f};
      default: return {0.0f, 0.0f};
    }
  });
  testing::NodeRun r = run("velto.ai.opticalflow", {image(300, 260), image(300, 260)});
  ASSERT_TRUE(r.ctx->warnings.empty());
  const core::ImageBuffer& flow = *r.image(0);
  EXPECT_FLOAT_EQ(flow.pixel(0, 5, 0), 1.0f);
  EXPECT_FLOAT_EQ(flow.pixel(1, 5, 0), 0.25f);
  EXPECT_FLOAT_EQ(flow.pixel(2, 5, 0), 0.5f + 100.0f / 128.0f);  // not clamped
  // The last pixel of a picture more than 256 pixels wide and high, which has no shift and so
  // reads the neutral 0.5.
  EXPECT_FLOAT_EQ(flow.pixel(299, 259, 0), 0.5f);
  EXPECT_FLOAT_EQ(flow.pixel(0, 5, 1), 0.5f);
  EXPECT_FLOAT_EQ(flow.pixel(0, 5, 2), 0.5f);
  EXPECT_FLOAT_EQ(flow.pixel(0, 5, 3), 1.0f);
  // Each row sums to 64 - 32 + 100 = 132 over 300 columns, so the mean over the whole picture is
  // 0.44.
  EXPECT_NEAR(scalar(r, 2), 132.0 / 300.0, 1e-9);
  EXPECT_EQ(scalar(r, 3), 0.0);

  // At render scale 0.5 a shift of 32 evaluated pixels is the full 64, and
  // a uniform shift of 10 evaluated pixels means 20 at full size.
  fakeField(*fake, [](int, int) { return std::pair<float, float>{32.0f, 10.0f}; });
  r = run("velto.ai.opticalflow", {image(300, 260), image(300, 260)}, {}, 0.5f);
  EXPECT_FLOAT_EQ(r.image(0)->pixel(7, 7, 0), 1.0f);
  EXPECT_NEAR(scalar(r, 2), 64.0, 1e-6);
  EXPECT_NEAR(scalar(r, 3), 20.0, 1e-6);
  // maxOffset 0 from a patch acts as 0.01.
  r = run("velto.ai.opticalflow", {image(30, 20), image(30, 20)}, {{"maxOffset", 0.0}});
  // The field still holds 32 from above and the scale is back at 1, so the red value is 0.5 + 32 /
  // (2 * 0.01) = 1600.5. The lower bound on maxOffset keeps the division finite.
  EXPECT_FLOAT_EQ(r.image(0)->pixel(0, 0, 0), 0.5f + 32.0f / 0.02f);
}

// The sRGB to linear transfer curve: expected colours are written as display values, while the
// output image holds linear ones. A display value of 0.5 becomes about 0.214; 0 and 1 stay as they
// are.
float linear(float c) { return c > 0.04045f ? std::pow((c + 0.055f) / 1.055f, 2.4f) : c / 12.92f; }

// Direction becomes hue, at the angle of (dx, dy) plus 180 degrees: right is cyan, left is red,
// positive dy is hue 270 and negative dy is hue 90. Length becomes brightness relative to the
// longest vector of the field, here 2, so a shift of 1 in column 4 is cyan at half brightness. No
// motion is black, with alpha still 1.
TEST_F(MotionNodes, FlowColours) {
  fakeField(*fake, [](int x, int) -> std::pair<float, float> {
    switch (x) {
      case 0: return {2.0f, 0.0f};
      case 1: return {-2.0f, 0.0f};
      case 2: return {0.0f, 2.0f};
      case 3: return {0.0f, -2.0f};
      case 4: return {1.0f, 0.0f};
      default: return {0.0f, 0.0f};
    }
  });
  const testing::NodeRun r = run("velto.ai.opticalflow", {image(10, 4), image(10, 4)});
  const core::ImageBuffer& c = *r.image(1);
  struct Case {
    int x;
    float r, g, b;
  };
  // Hues 90 and 270 lie halfway between two corners of the colour circle, so their red is 0.5
  // before linearisation. The half-bright cyan uses the same number.
  const float half = linear(0.5f);
  for (const Case& k : {Case{0, 0, 1, 1}, Case{1, 1, 0, 0}, Case{2, half, 0, 1}, Case{3, half, 1, 0},
                        Case{4, 0, half, half}, Case{5, 0, 0, 0}}) {
    EXPECT_NEAR(c.pixel(k.x, 1, 0), k.r, 1e-5) << k.x;
    EXPECT_NEAR(c.pixel(k.x, 1, 1), k.g, 1e-5) << k.x;
    EXPECT_NEAR(c.pixel(k.x, 1, 2), k.b, 1e-5) << k.x;
    EXPECT_EQ(c.pixel(k.x, 1, 3), 1.0f);
  }
}

TEST_F(MotionNodes, FlowInputsAndFailures) {
  // Filled by the callback on each run, so the checks below see the request of the latest run.
  platform::OpticalFlowRequest seen;
  fakeField(*fake, [](int, int) { return std::pair<float, float>{0.0f, 0.0f}; }, &seen);
  // Sizes differ: one warning, outputs at the before image's size.
  testing::NodeRun r = run("velto.ai.opticalflow", {image(300, 200), image(600, 400)}, {{"accuracy", 7LL}});
  EXPECT_EQ(r.ctx->warnings,
            std::vector<std::string>{"Optischer Fluss: die Bildgrößen weichen ab, das Nachher-Bild wird auf die "
                                     "Größe des Vorher-Bildes skaliert."});
  EXPECT_EQ(r.image(0)->desc.width, 300);
  EXPECT_EQ(r.image(1)->desc.height, 200);
  // An accuracy of 7 is limited to 3, the upper end of its range. Revision 2 is what the node asks
  // for when the parameter isn't given.
  EXPECT_EQ(seen.computationAccuracy, 3u);
  EXPECT_EQ(seen.revision, 2);
  r = run("velto.ai.opticalflow", {image(30, 20), image(30, 20)}, {{"accuracy", -2LL}, {"revision", 1LL}});
  // The request field is unsigned, so -2 has to be raised to 0 before the conversion; converted as
  // it is, it would wrap to a huge number.
  EXPECT_EQ(seen.computationAccuracy, 0u);
  EXPECT_EQ(seen.revision, 1);

  // No after image, or no Vision: a zero field with one warning.
  for (const core::MessageLocale language : {core::MessageLocale::German, core::MessageLocale::English}) {
    testing::MessageLocaleGuard guard(language);
    const bool english = language == core::MessageLocale::English;
    r = run("velto.ai.opticalflow", {image(30, 20), testing::imageValue(env, zeroWidth(env))});
    EXPECT_EQ(r.ctx->warnings, std::vector<std::string>{english ? "Optical Flow: the after image is missing. The "
                                                                  "output is a zero field."
                                                                : "Optischer Fluss: das Nachher-Bild fehlt. Ausgabe "
                                                                  "ist ein Nullfeld."});
    // A zero field isn't a black picture: no shift encodes as 0.5, while the colour image of the
    // same field is black with alpha 1.
    EXPECT_FLOAT_EQ(r.image(0)->pixel(29, 19, 0), 0.5f);
    EXPECT_FLOAT_EQ(r.image(1)->pixel(29, 19, 0), 0.0f);
    EXPECT_FLOAT_EQ(r.image(1)->pixel(29, 19, 3), 1.0f);
    EXPECT_EQ(scalar(r, 2), 0.0);
    // With no flow callback the fake answers that Vision is not available. That inner reason stays
    // English in both languages; just the sentence around it is translated.
    fake->flow = nullptr;
    r = run("velto.ai.opticalflow", {image(30, 20), image(30, 20)});
    EXPECT_EQ(r.ctx->warnings,
              std::vector<std::string>{english ? "Optical Flow: Vision unavailable (Vision: not available on this "
                                                 "system.). The output is a zero field."
                                               : "Optischer Fluss: Vision nicht verfügbar (Vision: not available on "
                                                 "this system.). Ausgabe ist ein Nullfeld."});
    EXPECT_FLOAT_EQ(r.image(0)->pixel(3, 3, 1), 0.5f);
    // Puts a working field back, so that the next language and the run after the loop don't start
    // with the unavailable backend.
    fakeField(*fake, [](int, int) { return std::pair<float, float>{0.0f, 0.0f}; });
  }
  // An unusable before image sets nothing.
  r = run("velto.ai.opticalflow", {testing::imageValue(env, zeroWidth(env)), image(30, 20)});
  // Here there is no before image to give the outputs their size, so nothing is written, not even
  // a zero field, and no warning is raised.
  EXPECT_FALSE(anyWritten(r));
  EXPECT_TRUE(r.ctx->warnings.empty());
}

// ---- registration ----------------------------------------------------------

platform::TranslationalRegistrationAnswer shiftAnswer(double tx, double ty) {
  platform::TranslationalRegistrationAnswer a = testing::performed(platform::TranslationalRegistrationAnswer{});
  // Only the diagonal and the shift are set. The other two terms stay at their defaults, and the
  // matrix text expected below shows them as 0.
  platform::AffineTransform t;
  t.a = t.d = 1.0;
  t.tx = tx;
  t.ty = ty;
  a.results.emplace_back(t);
  return a;
}

// The answer counts y upwards and images count it downwards, so ty = 10 becomes -10 in the matrix.
// Outputs 1 and 2 are the shift as a fraction of the size: 20 / 200 = 0.1 and -10 / 100 = -0.1.
TEST_F(MotionNodes, RegistrationOfAShift) {
  // 20 px right and 10 px up: M = [[1, 0, 20], [0, 1, −10], [0, 0, 1]].
  fake->translation = [](const platform::SrgbImage&, const platform::SrgbImage&) { return shiftAnswer(20.0, 10.0); };
  const core::Value floating = image(200, 100, 3, 0.2f);
  // A reference into the value held by floating, which therefore has to stay alive through the
  // loop.
  const core::ImageBuffer& source = *testing::valueImage(floating);
  for (const long long edge : {0LL, 1LL}) {
    const testing::NodeRun r = run("velto.ai.registration", {image(200, 100), floating}, {{"edge", edge}});
    ASSERT_TRUE(r.ctx->warnings.empty());
    EXPECT_NEAR(scalar(r, 1), 0.1, 1e-12);
    EXPECT_NEAR(scalar(r, 2), -0.1, 1e-12);
    EXPECT_EQ(scalar(r, 3), 0.0);
    EXPECT_EQ(text(r, 4), "1 0 0.1\n0 1 -0.1\n0 0 1");
    EXPECT_TRUE(boolean(r, 5));
    const core::ImageBuffer& aligned = *r.image(0);
    ASSERT_EQ(aligned.desc.channels, 4);
    // Inside: output (50, 40) samples the floating image at (30, 50).
    EXPECT_FLOAT_EQ(aligned.pixel(50, 40, 0), source.pixel(30, 50, 0));
    EXPECT_FLOAT_EQ(aligned.pixel(50, 40, 3), 1.0f);
    if (edge == 0) {
      // Output column 5 would sample x = 5 - 20 = -15, left of the floating image. With edge 0 the
      // pixel is transparent and its colour is 0 too.
      EXPECT_EQ(aligned.pixel(5, 40, 3), 0.0f);   // left 20 columns
      // Output row 95 would sample y = 95 + 10 = 105, below the last row 99.
      EXPECT_EQ(aligned.pixel(50, 95, 3), 0.0f);  // bottom 10 rows
      EXPECT_EQ(aligned.pixel(5, 40, 0), 0.0f);
    } else {
      // With edge 1 the position is clamped to the nearest edge pixel, one axis at a time: x = -15
      // becomes 0 while y = 50 stays.
      EXPECT_FLOAT_EQ(aligned.pixel(5, 40, 0), source.pixel(0, 50, 0));
      EXPECT_FLOAT_EQ(aligned.pixel(50, 95, 1), source.pixel(30, 99, 1));
      // Out of range on both axes, at x = -15 and y = 105, yet opaque, because the nearest corner
      // pixel is used.
      EXPECT_EQ(aligned.pixel(5, 95, 3), 1.0f);
    }
  }
}

// The first loop runs before any translation callback is set, and this is what makes Vision
// unavailable. Setting one earlier would turn it into a success case.
TEST_F(MotionNodes, RegistrationFailureSizesAndIdentity) {
  const core::Value floating = image(200, 100, 1);
  for (const core::MessageLocale language : {core::MessageLocale::German, core::MessageLocale::English}) {
    testing::MessageLocaleGuard guard(language);
    const testing::NodeRun r = run("velto.ai.registration", {image(200, 100), floating});
    EXPECT_EQ(r.ctx->warnings,
              std::vector<std::string>{language == core::MessageLocale::English
                                           ? "Image Registration: Vision unavailable (Vision: not available on this "
                                             "system.). The image is passed through unchanged."
                                           : "Bildregistrierung: Vision nicht verfügbar (Vision: not available on "
                                             "this system.). Das Bild wird unverändert durchgereicht."});
    // Comparing the tiles and not the samples shows that the floating image itself is passed on,
    // without a copy.
    EXPECT_EQ(r.image(0)->tiles, testing::valueImage(floating)->tiles);
    EXPECT_EQ(scalar(r, 1), 0.0);
    EXPECT_EQ(scalar(r, 3), 0.0);
    EXPECT_EQ(text(r, 4), "1 0 0\n0 1 0\n0 0 1");
    // The matrix and the shifts read as the identity here too, so this flag is what separates a
    // failure from a found shift of zero.
    EXPECT_FALSE(boolean(r, 5));
  }
  // Sizes differ: a warning and the aligned image at the reference size.
  fake->translation = [](const platform::SrgbImage&, const platform::SrgbImage&) { return shiftAnswer(0.0, 0.0); };
  testing::NodeRun r = run("velto.ai.registration", {image(400, 300), image(200, 150)});
  EXPECT_EQ(r.ctx->warnings.size(), 1u);
  // Even with a zero shift the floating image can't be passed through here: it is 200 x 150, and
  // the result has to be 400 x 300 with four channels.
  EXPECT_EQ(r.image(0)->desc.width, 400);
  EXPECT_EQ(r.image(0)->desc.channels, 4);
  // The identity passes the floating value itself, whatever its channels.
  r = run("velto.ai.registration", {image(200, 100), floating});
  EXPECT_TRUE(boolean(r, 5));
  EXPECT_EQ(r.image(0)->tiles, testing::valueImage(floating)->tiles);
  // A one-channel image, warped, is grey with alpha 1.
  fake->translation = [](const platform::SrgbImage&, const platform::SrgbImage&) { return shiftAnswer(3.0, 0.0); };
  r = run("velto.ai.registration", {image(200, 100), floating});
  const core::ImageBuffer& grey = *r.image(0);
  // A shift of 3 to the right makes output column 50 sample column 47, and row 50 stays.
  EXPECT_FLOAT_EQ(grey.pixel(50, 50, 0), testing::valueImage(floating)->pixel(47, 50, 0));
  EXPECT_FLOAT_EQ(grey.pixel(50, 50, 2), grey.pixel(50, 50, 0));
  EXPECT_EQ(grey.pixel(50, 50, 3), 1.0f);
  // Unusable inputs set nothing.
  r = run("velto.ai.registration", {image(20, 10), testing::imageValue(env, zeroWidth(env))});
  // The reference image is usable here; an unusable floating image alone is enough to leave the
  // outputs unset.
  EXPECT_FALSE(anyWritten(r));
}

// Converting a double outside the range of int is undefined in C++, so a position has to be
// clamped or rejected while it is still a double. The cases feed warpSample inverses whose
// positions are not finite or are far too large. Such a position gives transparent black if it
// isn't finite, even with repeat on.
TEST_F(MotionNodes, WarpSamplesNeverConvertFarPositions) {
  const core::Value held = image(20, 10, 4, 0.1f);
  const core::ImageBuffer& source = *testing::valueImage(held);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    // Maps an output pixel to its source position; the result is divided by the third row's value
    // w'.
    vision::Matrix3 inverse;
    bool repeat;
    int sx, sy;  // the source pixel expected, or −1 for (0, 0, 0, 0)
  };
  const Case cases[] = {
      {{{{nan, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, true, -1, 0},
      {{{{1, 0, inf}, {0, 1, 0}, {0, 0, 1}}}, true, -1, 0},
      // w' just above 1e-15 puts the position near 1e15: clamped or skipped.
      {{{{1, 0, 0}, {0, 1, 0}, {0, 0, 2e-15}}}, true, 19, 9},
      {{{{1, 0, 0}, {0, 1, 0}, {0, 0, 2e-15}}}, false, -1, 0},
      {{{{1, 0, -1e300}, {0, 1, 0}, {0, 0, 1}}}, true, 0, 3},
      {{{{1, 0, -1e300}, {0, 1, 0}, {0, 0, 1}}}, false, -1, 0},
      // |w'| ≤ 1e-15 samples position (0, 0).
      {{{{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}}, false, 0, 0},
      {vision::Matrix3{}, false, 0, 0},
  };
  for (const Case& c : cases) {
    // Samples output pixel (5, 3). With w' = 2e-15 its position is (2.5e15, 1.5e15), which clamps
    // to the last pixel (19, 9). With -1e300 as the x shift, x clamps to 0 and y stays 3.
    const std::array<float, 4> p = detail::warpSample(source, c.inverse, 5, 3, c.repeat);
    if (c.sx < 0) {
      EXPECT_EQ(p, (std::array<float, 4>{0, 0, 0, 0})) << c.inverse[0][2] << " " << c.inverse[2][2];
    } else {
      // These positions are whole pixels once clamped, so the sample should equal the source
      // pixel, including its alpha, which is well below 1 in this four-channel image.
      for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(p[ch], source.pixel(c.sx, c.sy, ch), 1e-6);
      EXPECT_NEAR(p[3], source.pixel(c.sx, c.sy, 3), 1e-6);
    }
  }
  const vision::Matrix3 m = {{{2, 0, 4}, {0, 4, -8}, {0, 0, 1}}};
  // This matrix scales by 2 and 4 and shifts by 4 and -8, so its inverse is x / 2 - 2 and y / 4 +
  // 2. The product with m is checked, not the single terms.
  const vision::Matrix3 inv = detail::invert3x3(m);
  const vision::Matrix3 back = vision::multiply3x3(m, inv);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(back[r][c], r == c ? 1.0 : 0.0, 1e-12);
  }
  // The second row is twice the first, so the determinant is 0 and the result is the zero matrix.
  // Used as an inverse, that matrix has w' = 0, so warpSample reads source position (0, 0), as in
  // the last case above.
  EXPECT_EQ(detail::invert3x3({{{1, 2, 3}, {2, 4, 6}, {0, 0, 1}}}), vision::Matrix3{});
}

// Holds warpImage to the pixel-by-pixel warpSample as its reference. Any shortcut in the
// whole-image path has to give the same samples, including at the odd values and positions.
TEST_F(MotionNodes, WarpedImageEqualsEachPixelSampledAlone) {
  // Sources of one to four channels holding NaN, infinities, -0, subnormals,
  // alpha 0 and negative alpha among ordinary samples, past one tile and
  // within one, of a pixel; inverses that put positions on half pixels, just
  // below the left and top edges (fractions that round to 1 as floats), on
  // tile edges, across the image's edges, far outside, where the divisor
  // changes sign or lies at 1e-15, and that are not finite at all.
  const float inf = std::numeric_limits<float>::infinity();
  const float unusual[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, -0.0f, 1e-40f, -2e-39f, 0.0f, -0.5f,
                           3e38f};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Source {
    int width, height;
  };
  // Two sources pass 256 columns, one of them by a single column. In the 1 x 1 source the left,
  // right, top and bottom edges are all the same pixel.
  const Source sources[] = {{300, 270}, {13, 7}, {1, 1}, {257, 2}};
  // In the sixth inverse the divisor is 0.01x - 1.5, which changes sign near x = 150, so only the
  // 300 and 257 wide sources reach it. In the eighth the divisor is 1e-300 * (x + 1), far below
  // 1e-15, so it reads source position (0, 0) throughout.
  const vision::Matrix3 inverses[] = {
      {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
      {{{0.5, 0, -0.5}, {0, 0.5, 0.25}, {0, 0, 1}}},
      {{{1, 0, -1e-9}, {0, 1, -3e-17}, {0, 0, 1}}},
      {{{0.98, 0.17, -20.3}, {-0.17, 0.98, 31.7}, {0, 0, 1}}},
      {{{1.01, 0.02, -30.0}, {-0.015, 0.99, 25.0}, {2e-4, -1e-4, 1.0}}},
      {{{1, 0, 0}, {0, 1, 0}, {0.01, 0, -1.5}}},
      {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1e-15}}},
      {{{3, 0, 0}, {0, 1, 0}, {1e-300, 0, 1e-300}}},
      {{{1, 0, 255.5}, {0, 1, 255.5}, {0, 0, 1}}},
      {{{1e300, 0, 0}, {0, -1e300, 0}, {0, 0, 1}}},
      {{{1, 0, nan}, {0, 1, 0}, {0, 0, 1}}},
      {{{1, 0, 0}, {0, 1, 0}, {0, 0, -std::numeric_limits<double>::infinity()}}},
      vision::Matrix3{},
  };
  for (const Source& size : sources) {
    for (int channels = 1; channels <= 4; ++channels) {
      const core::ImageBuffer source =
          testing::makeImage(env.pool, size.width, size.height, channels, [&](int x, int y, int c) {
            // Spreads the nine unusual values over positions and channels with a period of 41.
            // Pixel (0, 0) has i = 0, 5, 10 and 15 for its channels: NaN, -2e-39, 0.3 and 0.55.
            // The ordinary samples run from -0.2 to 0.9.
            const int i = (x * 7 + y * 13 + c * 5) % 41;
            if (i < static_cast<int>(std::size(unusual))) return unusual[i];
            return 0.05f * static_cast<float>(i % 23) - 0.2f;
          });
      for (const vision::Matrix3& inverse : inverses) {
        for (const bool repeat : {false, true}) {
          runtime::NodeDescriptor none;
          testing::TestEvalContext ctx(env, none);
          const core::ImageBuffer out = detail::warpImage(ctx, source, inverse, repeat);
          ASSERT_EQ(out.desc.width, size.width);
          ASSERT_EQ(out.desc.height, size.height);
          ASSERT_EQ(out.desc.channels, 4);
          std::vector<float> got, expected;
          for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) {
              const std::array<float, 4> p = detail::warpSample(source, inverse, x, y, repeat);
              for (int c = 0; c < 4; ++c) {
                got.push_back(out.pixel(x, y, c));
                expected.push_back(p[static_cast<std::size_t>(c)]);
              }
            }
          }
          // The result is the index of the first difference, or the sample count if there is none.
          // A plain == on the vectors would report a difference wherever both sides hold NaN.
          const std::size_t at = testing::firstDifferentSample(got, expected);
          // The streamed text is evaluated only when the check fails, and then at is a valid
          // index. Samples are stored four to a pixel, row by row: index 1203 is pixel 300,
          // channel 3, which is (0, 1) in the 300 wide source.
          EXPECT_EQ(at, expected.size()) << size.width << "x" << size.height << ", " << channels << " channels, "
                                         << "inverse " << inverse[0][0] << " " << inverse[0][2] << " " << inverse[2][0]
                                         << " " << inverse[2][2] << ", repeat " << repeat << ": pixel " << at / 4
                                         << " channel " << at % 4 << " is " << got[at] << ", not " << expected[at];
        }
      }
    }
  }
}

// The matrix is rewritten for coordinates that run from 0 to 1. With size 200 x 100, the shift 20
// becomes 20 / 200 = 0.1, the term 0.25 becomes 0.25 * 200 / 100 = 0.5, and 1e-7 becomes 1e-7 *
// 200 = 2e-05. Negative zero is written as 0, and the decimal sign stays a point under the German
// locale.
TEST(MatrixText, NormalisedAndLocaleFree) {
  testing::GermanProcessLocale german;
  const vision::Matrix3 m = {{{1.5, -0.0, 20}, {0.25, 1, -10}, {1e-7, 0, 1}}};
  EXPECT_EQ(detail::normalisedMatrixText(m, 200.0, 100.0), "1.5 0 0.1\n0.5 1 -0.1\n2e-05 0 1");
}

// ---- contours --------------------------------------------------------------

platform::ContourAnswer contourAnswer(const std::vector<std::vector<platform::VisionPoint>>& outlines) {
  platform::ContourAnswer a = testing::performed(platform::ContourAnswer{});
  platform::ContoursObservation o;
  for (const auto& points : outlines) {
    platform::VisionContour c;
    // Tests give points with y downwards, as in the path text. The answer counts y upwards, so y
    // is flipped here and the node flips it back: 0.2 goes in as 0.8 and comes out as 0.2.
    for (const platform::VisionPoint& p : points) c.normalizedPoints.push_back({p.x, 1.0 - p.y});
    o.topLevelContours.push_back(c);
  }
  a.results.push_back(o);
  return a;
}

// Gives a marker text when output 1 holds no file, so a comparison fails readably instead of
// dereferencing null.
std::string fileText(const testing::NodeRun& r) {
  const core::FileData* f = r.output(1).getIf<core::FileData>();
  return f ? std::string(f->bytes->begin(), f->bytes->end()) : std::string("<none>");
}

const std::vector<std::vector<platform::VisionPoint>> kTriangles = {
    {{0.1, 0.2}, {0.3, 0.2}, {0.3, 0.4}},
    {{0.5, 0.5}, {0.6, 0.5}, {0.6, 0.7}},
    {{0.9, 0.9}, {0.95, 0.95}}};  // two points: dropped

// The coordinates and the stroke width must keep a decimal point although the process locale is
// German, because path data and SVG attributes don't read a comma as one.
TEST_F(MotionNodes, ContoursPathFileAndDrawing) {
  testing::GermanProcessLocale german;
  fake->contours = [](const platform::ContourRequest&) { return contourAnswer(kTriangles); };
  const std::string path = "M 0.1 0.2 L 0.3 0.2 L 0.3 0.4 Z M 0.5 0.5 L 0.6 0.5 L 0.6 0.7 Z";
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" "
      "height=\"100\" viewBox=\"0 0 1 1\" preserveAspectRatio=\"none\">\n";
  const std::string white = "<rect x=\"0\" y=\"0\" width=\"1\" height=\"1\" fill=\"#ffffff\"/>\n";
  const std::string black = "<rect x=\"0\" y=\"0\" width=\"1\" height=\"1\" fill=\"#000000\"/>\n";
  // The path has no size of its own: it lives in the 0..1 view box, and the non-scaling stroke
  // keeps the line width from being stretched with it.
  const auto stroke = [&](const char* colour) {
    return "<path d=\"" + path + "\" fill=\"none\" stroke=\"" + colour +
           "\" stroke-width=\"2.00\" stroke-linejoin=\"round\" vector-effect=\"non-scaling-stroke\"/>\n";
  };
  struct Case {
    long long background;
    std::string svg;
    float lineRgb;   // drawing at a line pixel
    float groundRgb;  // and away from lines
    float groundAlpha;
  };
  // Background 0 is white, 1 transparent and 2 black with a white line. An unlisted value such as
  // 7 is expected to act as 1 in the file, with no rectangle and a black line, but as 2 in the
  // drawing.
  const Case cases[] = {{0, head + white + stroke("#000000") + "</svg>\n", 0.0f, 1.0f, 1.0f},
                        {1, head + stroke("#000000") + "</svg>\n", 0.0f, 0.0f, 0.0f},
                        {2, head + black + stroke("#ffffff") + "</svg>\n", 1.0f, 0.0f, 1.0f},
                        {7, head + stroke("#000000") + "</svg>\n", 1.0f, 0.0f, 1.0f}};
  for (const Case& c : cases) {
    const testing::NodeRun r = run("velto.ai.contours", {image(200, 100)},
                                   {{"minLength", 0.0}, {"simplify", 0.0}, {"background", c.background}});
    EXPECT_TRUE(r.ctx->warnings.empty());
    EXPECT_EQ(text(r, 0), path);
    EXPECT_EQ(fileText(r), c.svg) << c.background;
    const core::FileData* f = r.output(1).getIf<core::FileData>();
    EXPECT_EQ(f->mimeType, "image/svg+xml");
    EXPECT_EQ(f->name, "contours.svg");
    const core::ImageBuffer& drawing = *r.image(2);
    // (40, 20) lies on the first triangle's top edge.
    EXPECT_NEAR(drawing.pixel(40, 20, 0), c.lineRgb, 1e-4) << c.background;
    // In pixels, (150, 10) lies above both triangles, so it shows the plain background.
    EXPECT_FLOAT_EQ(drawing.pixel(150, 10, 0), c.groundRgb);
    EXPECT_FLOAT_EQ(drawing.pixel(150, 10, 3), c.groundAlpha);
    // The third outline has just two points and is dropped even with minLength 0, so two contours
    // are counted.
    EXPECT_EQ(integer(r, 3), 2);
    EXPECT_TRUE(boolean(r, 4));
  }
  // At render scale 0.5 the file declares the full size.
  const testing::NodeRun half = run("velto.ai.contours", {image(200, 100)}, {{"minLength", 0.0}}, 0.5f);
  // The evaluated 200 x 100 is divided by the scale: 200 / 0.5 = 400 and 100 / 0.5 = 200. The
  // stroke width isn't scaled along with it.
  EXPECT_NE(fileText(half).find("width=\"400\" height=\"200\""), std::string::npos);
  EXPECT_NE(fileText(half).find("stroke-width=\"2.00\""), std::string::npos);
}

TEST_F(MotionNodes, ContoursFailureAndUnusableInput) {
  for (const core::MessageLocale language : {core::MessageLocale::German, core::MessageLocale::English}) {
    testing::MessageLocaleGuard guard(language);
    // Background 1 draws no rectangle and an empty path writes no path element, so the expected
    // file is the bare svg element and the drawing is fully transparent.
    const testing::NodeRun r = run("velto.ai.contours", {image(20, 10)}, {{"background", 1LL}});
    EXPECT_EQ(r.ctx->warnings,
              std::vector<std::string>{language == core::MessageLocale::English
                                           ? "Contours: Vision unavailable (Vision: not available on this system.). "
                                             "The output is an empty path."
                                           : "Konturen: Vision nicht verfügbar (Vision: not available on this "
                                             "system.). Ausgabe ist ein leerer Pfad."});
    EXPECT_EQ(text(r, 0), "");
    EXPECT_EQ(fileText(r), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                           "width=\"20\" height=\"10\" viewBox=\"0 0 1 1\" preserveAspectRatio=\"none\">\n</svg>\n");
    EXPECT_EQ(r.image(2)->pixel(19, 9, 3), 0.0f);
    EXPECT_EQ(integer(r, 3), 0);
    EXPECT_FALSE(boolean(r, 4));
  }
  const testing::NodeRun r = run("velto.ai.contours", {testing::imageValue(env, zeroWidth(env))});
  EXPECT_FALSE(anyWritten(r));
  EXPECT_TRUE(r.ctx->warnings.empty());
}

// The tolerances start at the requested value and then grow by a factor of 1.6 up to a last step
// of 0.02. From 0 the first step is 0.0005; 0.0134217728 * 1.6 would pass 0.02, so 0.02 ends the
// list. From 0.002 this gives 0.002, 0.0032, 0.00512, 0.008192, 0.0131072 and 0.02, six in all. A
// start beyond 0.02 stands alone, and a negative one counts as 0.
TEST(ContourFitting, TolerancesAndSimplification) {
  const std::vector<double> zero = detail::simplifyTolerances(0.0);
  const std::vector<double> expected = {0,        0.0005,    0.0008,      0.00128,      0.002048,
                                        0.0032768, 0.00524288, 0.008388608, 0.0134217728, 0.02};
  // A fatal check, because the loop below indexes both lists by the same counter.
  ASSERT_EQ(zero.size(), expected.size());
  for (std::size_t i = 0; i < zero.size(); ++i) EXPECT_NEAR(zero[i], expected[i], 1e-15) << i;
  EXPECT_EQ(detail::simplifyTolerances(0.002).size(), 6u);
  EXPECT_EQ(detail::simplifyTolerances(0.03), std::vector<double>{0.03});
  EXPECT_EQ(detail::simplifyTolerances(-1.0).front(), 0.0);

  // A square with points along its edges keeps its four corners.
  const detail::Contour square = {0.2f, 0.2f, 0.4f, 0.2f, 0.6f, 0.2f, 0.6f, 0.4f,
                                  0.6f, 0.6f, 0.4f, 0.6f, 0.2f, 0.6f, 0.2f, 0.4f};
  // The four midpoints lie exactly on the lines between the corners, so they are within the
  // tolerance of 0.01. The corners are far outside it and stay, in their order.
  EXPECT_EQ(detail::simplifyClosedContour(square, 0.01, 1.0, 1.0),
            (detail::Contour{0.2f, 0.2f, 0.6f, 0.2f, 0.6f, 0.6f, 0.2f, 0.6f}));
  // Short and two-point contours are dropped before fitting.
  const std::vector<detail::Contour> kept =
      detail::keepLongContours({square, {0.1f, 0.1f, 0.2f, 0.2f}, {0.0f, 0.0f, 0.001f, 0.0f, 0.0f, 0.001f}}, 0.02,
                               1.0, 1.0);
  // The square has a perimeter of 1.6. The small triangle measures about 0.0034, below the minimum
  // of 0.02, and the other contour has only two points.
  EXPECT_EQ(kept.size(), 1u);
}

TEST(ContourFitting, SelectionOfTheLongestThatFit) {
  // Three triangles of different sizes; the coarsest tolerance changes
  // nothing, so only the selection can shorten the path.
  const std::vector<detail::Contour> kept = {
      {0.1f, 0.1f, 0.2f, 0.1f, 0.2f, 0.2f},
      {0.1f, 0.1f, 0.9f, 0.1f, 0.9f, 0.9f},
      {0.3f, 0.3f, 0.5f, 0.3f, 0.5f, 0.5f}};
  // The arguments are a begin and an end pointer, so adding 1 to the address selects exactly one
  // contour.
  const std::string big = detail::buildContourPathData(&kept[1], &kept[1] + 1);
  const std::string small = detail::buildContourPathData(&kept[0], &kept[0] + 1);
  // Room for the biggest and one more of the same length, not all three.
  const std::size_t limit = 1 + big.size() + 1 + small.size();
  const detail::FittedContours f = detail::fitContourPath(kept, 0.0, limit, 1.0, 1.0);
  EXPECT_TRUE(f.reduced);
  ASSERT_EQ(f.contours.size(), 2u);
  // The result is ordered by length and not by input position: the biggest triangle, second in the
  // input, comes first.
  EXPECT_EQ(f.contours[0], kept[1]);  // longest first
  EXPECT_LE(f.path.size(), limit - 1);
  // A path that fits at once is not reduced.
  const detail::FittedContours all = detail::fitContourPath(kept, 0.0, 100000, 1.0, 1.0);
  EXPECT_FALSE(all.reduced);
  EXPECT_EQ(all.contours.size(), 3u);
}

TEST_F(MotionNodes, ContoursReductionWarning) {
  fake->contours = [](const platform::ContourRequest&) {
    std::vector<std::vector<platform::VisionPoint>> many;
    for (int i = 0; i < 20; ++i) {
      const double o = 0.02 * i;
      // Each rectangle has just its four corners, so simplifying saves little, and at roughly 45
      // characters each the twenty together go far beyond 150. Some of them have to be dropped to
      // fit.
      many.push_back({{0.05 + o, 0.05}, {0.3 + o, 0.05}, {0.3 + o, 0.5}, {0.05 + o, 0.5}});
    }
    return contourAnswer(many);
  };
  const testing::NodeRun r = run("velto.ai.contours", {image(200, 100)}, {{"maxChars", 150LL}});
  EXPECT_EQ(r.ctx->warnings,
            std::vector<std::string>{"Konturen: der Pfad war länger als die eingestellte Höchstlänge und wurde "
                                     "stärker vereinfacht (Details gehen verloren)."});
  // maxChars is an exclusive limit, so 150 allows at most 149 characters, as in fitContourPath.
  EXPECT_LE(text(r, 0).size(), 149u);
  // Shortening must still leave at least one contour in the path.
  EXPECT_GE(integer(r, 3), 1);
  // maxChars below 100 works as 100.
  const testing::NodeRun low = run("velto.ai.contours", {image(200, 100)}, {{"maxChars", 5LL}});
  // More than 5 characters shows that the requested 5 isn't in force; at most 99 shows that 100
  // is.
  EXPECT_GT(text(low, 0).size(), 5u);
  EXPECT_LE(text(low, 0).size(), 99u);
}

// ---- image scores ----------------------------------------------------------

TEST_F(MotionNodes, SimilaritySwitchAndInputs) {
  // The print's content doesn't matter here, since the distance callback below ignores both
  // prints.
  fake->featurePrint = [](const platform::SrgbImage&) {
    platform::FeaturePrintAnswer a = testing::performed(platform::FeaturePrintAnswer{});
    a.results.push_back({{1.0f}});
    return a;
  };
  double distance = 0.5;
  // Captures distance by reference, so the loop changes the answer by assigning the variable,
  // without setting a new callback.
  fake->distance = [&distance](const platform::FeaturePrint&, const platform::FeaturePrint&) {
    platform::DistanceAnswer d = testing::performed(platform::DistanceAnswer{});
    d.distance = distance;
    return d;
  };
  const core::Value a = image(20, 10);
  struct Case {
    double distance, threshold;
    bool similar;
  };
  // The threshold is inclusive: distance 0.5 at threshold 0.5 and 0 at 0 both count as similar.
  // Distance 2 at threshold 3 shows that a threshold above 1 works too.
  for (const Case& c : {Case{0.5, 0.5, true}, Case{0.0, 0.0, true}, Case{0.1, 0.0, false}, Case{2.0, 3.0, true}}) {
    distance = c.distance;
    const testing::NodeRun r = run("velto.ai.similarity", {a, image(20, 10)}, {{"threshold", c.threshold}});
    EXPECT_EQ(r.image(0)->tiles, testing::valueImage(a)->tiles);
    EXPECT_NEAR(scalar(r, 1), c.distance, 1e-6);
    EXPECT_EQ(boolean(r, 2), c.similar) << c.distance << " " << c.threshold;
    EXPECT_TRUE(boolean(r, 3));
  }
  // b unusable: a passes, no warning; a unusable: image unset.
  testing::NodeRun r = run("velto.ai.similarity", {a, testing::imageValue(env, zeroWidth(env))});
  EXPECT_TRUE(r.ctx->warnings.empty());
  EXPECT_TRUE(r.ctx->written[0]);
  EXPECT_FALSE(boolean(r, 2));
  // Output 3 tells whether a distance was really measured; without it, the false in output 2 would
  // look like two different images.
  EXPECT_FALSE(boolean(r, 3));
  r = run("velto.ai.similarity", {testing::imageValue(env, zeroWidth(env)), a});
  EXPECT_FALSE(r.ctx->written[0]);
  // Only the image stays unset when a is unusable. The distance is still written, as 0.
  EXPECT_EQ(scalar(r, 1), 0.0);
  // A failed print warns and still passes a.
  fake->featurePrint = [](const platform::SrgbImage&) {
    platform::FeaturePrintAnswer f;
    // Only the status is set. The reason expected in the warning is therefore not taken from any
    // text given here.
    f.status = platform::VisionStatus::Failed;
    return f;
  };
  r = run("velto.ai.similarity", {a, image(20, 10)});
  EXPECT_EQ(r.ctx->warnings, std::vector<std::string>{"Bildähnlichkeit: Vision nicht verfügbar (Vision: feature "
                                                      "print produced no result.)."});
  EXPECT_TRUE(r.ctx->written[0]);
  EXPECT_FALSE(boolean(r, 2));
}

TEST_F(MotionNodes, AestheticsAndFaceQuality) {
  fake->aesthetics = [] {
    platform::AestheticsAnswer a = testing::performed(platform::AestheticsAnswer{});
    // 0.25 is exact in binary as float and as double, so the comparison with a threshold of 0.25
    // really tests equality and not rounding.
    a.results.push_back({0.25f, true});
    return a;
  };
  testing::NodeRun r = run("velto.ai.aesthetics", {image(20, 10)}, {{"threshold", 0.25}});
  EXPECT_EQ(scalar(r, 1), 0.25);
  EXPECT_TRUE(boolean(r, 2));
  EXPECT_TRUE(boolean(r, 3));  // equal to the threshold is good
  EXPECT_TRUE(boolean(r, 4));

  fake->faceQuality = [] {
    platform::FaceCaptureQualityAnswer a = testing::performed(platform::FaceCaptureQualityAnswer{});
    // Unsorted on purpose of the checks: the best value comes last and the lowest in the middle,
    // so taking the first or last entry for all three outputs would fail. The mean is 1.5 / 3 =
    // 0.5.
    a.results = {0.5f, 0.25f, 0.75f};
    return a;
  };
  r = run("velto.ai.facequality", {image(20, 10)}, {{"threshold", 0.75}});
  EXPECT_EQ(integer(r, 1), 3);
  EXPECT_EQ(scalar(r, 2), 0.75);
  EXPECT_EQ(scalar(r, 3), 0.5);
  EXPECT_EQ(scalar(r, 4), 0.25);
  // The best face decides: 0.75 meets the threshold of 0.75, while the mean of 0.5 wouldn't.
  EXPECT_TRUE(boolean(r, 5));
  // A request that succeeds without finding a face is no failure, so it raises no warning.
  fake->faceQuality = [] { return testing::performed(platform::FaceCaptureQualityAnswer{}); };
  r = run("velto.ai.facequality", {image(20, 10)}, {{"threshold", 0.0}});
  EXPECT_TRUE(r.ctx->warnings.empty());
  EXPECT_EQ(integer(r, 1), 0);
  // Stays false even at threshold 0, which any quality of 0 or more would meet, because there is
  // no face to meet it.
  EXPECT_FALSE(boolean(r, 5));
  r = run("velto.ai.facequality", {testing::imageValue(env, zeroWidth(env))});
  EXPECT_FALSE(r.ctx->written[0]);
  // The count is written even when the image is unusable and the image output stays unset.
  EXPECT_TRUE(r.ctx->written[1]);
}

}  // namespace
}  // namespace velto::nodes
