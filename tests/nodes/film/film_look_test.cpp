// The film look node against a colour pass computed here from the stock
// records, with the shared grain and the halation glow on top.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "core/curve.h"
#include "core/gaussian_blur.h"
#include "nodes/film/grain_field.h"
#include "nodes/film/grain_presets.h"
#include "nodes/filter/gaussian_kernel.h"
#include "tests/nodes/film/film_test_support.h"

namespace velto::nodes::detail {
namespace {

using namespace film_test;

using Tone = std::array<float, 1024>;

// The curve is copied because prepare() needs an object it may change, while the stock is const.
// Samples lie at i / 1023, so entry 0 is the curve at exactly 0 and entry 1023 the curve at
// exactly 1.
Tone toneTable(const FilmStock& stock) {
  core::Curve curve = stock.toneCurve;
  curve.prepare();
  Tone t{};
  for (int i = 0; i < 1024; ++i) t[static_cast<std::size_t>(i)] = curve.evaluate(static_cast<float>(i) / 1023.0f);
  return t;
}

float throughTone(const Tone& t, float linear) {
  float v = encodeSrgbMirrored(linear);
  // A NaN fails the comparison and becomes 0, so the integer cast below gets a value from 0 to
  // 1023.
  v = v > 0.0f ? std::min(v, 1.0f) : 0.0f;
  const float x = v * 1023.0f;
  const int i = static_cast<int>(x);
  // At v = 1 the index is 1023 and its neighbour would lie past the table. Capping it is harmless
  // there, since the fraction is 0.
  const int i1 = std::min(i + 1, 1023);
  return decodeSrgbMirrored(t[static_cast<std::size_t>(i)] +
                            (x - static_cast<float>(i)) * (t[static_cast<std::size_t>(i1)] - t[static_cast<std::size_t>(i)]));
}

// The colour pass of one pixel as the stock record describes it.
std::array<float, 3> gradedColour(const FilmStock& s, const Tone& t, const core::ImageBuffer& in, int x, int y) {
  // Alpha takes no part, and missing green or blue counts as 0. A one-channel picture is therefore
  // graded as pure red, not as grey.
  const int gc = std::min(in.desc.channels, 3);
  float r = in.pixel(x, y, 0);
  const float g = gc >= 2 ? in.pixel(x, y, 1) : 0.0f;
  float b = gc >= 3 ? in.pixel(x, y, 2) : 0.0f;
  // Warmth moves red and blue in opposite directions and leaves green alone: 0.1 multiplies red by
  // 1.03 and blue by 0.97.
  r = r * (1.0f + 0.3f * s.warmth);
  b = b * (1.0f - 0.3f * s.warmth);
  // Luminance is taken after the warmth step, so saturation pivots around the warmed colour.
  const float l = 0.2126f * r + 0.7152f * g + 0.0722f * b;
  // Saturation 0 puts l in all three channels, 1 keeps the pixel, and larger values push each
  // channel further from l.
  const float v[3] = {l + s.saturation * (r - l), l + s.saturation * (g - l), l + s.saturation * (b - l)};
  std::array<float, 3> out{};
  for (int c = 0; c < 3; ++c) {
    // The matrix is stored row by row, so output channel c uses the three entries starting at 3 *
    // c.
    const float* m = s.colorMatrix.data() + 3 * c;
    out[static_cast<std::size_t>(c)] = throughTone(t, m[0] * v[0] + m[1] * v[1] + m[2] * v[2]);
  }
  bool tinted = false;
  // One nonzero value among the six offsets is enough to switch the tint on; otherwise the toned
  // colour is returned as it is.
  for (int c = 0; c < 3; ++c) tinted |= s.shadowTintOffset[c] != 0.0f || s.highlightTintOffset[c] != 0.0f;
  if (tinted) {
    // The tint weights come from the encoded luma of the toned colour, not of the input. A luma of
    // 0.25 weights the shadow offset by 0.5625 and the highlight offset by 0.0625.
    const float lt = 0.2126f * encodeSrgbMirrored(out[0]) + 0.7152f * encodeSrgbMirrored(out[1]) +
                     0.0722f * encodeSrgbMirrored(out[2]);
    const float sh = (1.0f - lt) * (1.0f - lt);
    const float hi = lt * lt;
    // Both offsets are summed before they reach the channel. Callers compare results without
    // tolerance, so regrouping this sum could change the last bit and fail them. Nothing is
    // clamped afterwards.
    for (std::size_t c = 0; c < 3; ++c) out[c] = out[c] + (s.highlightTintOffset[c] * hi + s.shadowTintOffset[c] * sh);
  }
  return out;
}

// Gives the expected picture at full strength, before grain and glow. It starts as a copy of the
// input, so a fourth channel keeps its values while the first three are overwritten.
core::ImageBuffer gradedImage(FilmEnv& env, const FilmStock& s, const core::ImageBuffer& in) {
  const Tone t = toneTable(s);
  const int n = in.desc.channels;
  core::ImageBuffer out = testing::makeImage(env.pool, in.desc.width, in.desc.height, n,
                                             [&](int x, int y, int c) { return in.pixel(x, y, c); });
  for (int y = 0; y < in.desc.height; ++y) {
    for (int x = 0; x < in.desc.width; ++x) {
      const std::array<float, 3> graded = gradedColour(s, t, in, x, y);
      // Grading yields three values whatever the input has; those for channels the picture lacks
      // are dropped here.
      for (int c = 0; c < std::min(n, 3); ++c) out.setPixel(x, y, c, graded[static_cast<std::size_t>(c)]);
    }
  }
  return out;
}

// The parameter serves both as the node's filmType and as the index into filmStocks(), so the two
// orders must agree.
class FilmLookStocks : public ::testing::TestWithParam<int> {};

TEST_P(FilmLookStocks, ColourAndToneFollowTheStockRecord) {
  const int type = GetParam();
  const FilmStock& stock = filmStocks()[static_cast<std::size_t>(type)];
  for (int channels = 1; channels <= 4; ++channels) {
    FilmEnv env;
    const core::ImageBuffer in = testPicture(env.pool, 300, 260, channels);
    const core::ImageBuffer graded = gradedImage(env, stock, in);
    for (const double strength : {1.0, 0.5}) {
      // Stock 8's glow is left out here: grain 0 and a dark picture region.
      const testing::NodeRun run = testing::runNode(env, "velto.filter.filmlook", {testing::imageValue(env, in)},
                                                    {{"filmType", static_cast<long long>(type)},
                                                     {"grain", 0.0},
                                                     {"strength", strength}});
      ASSERT_FALSE(run.ctx->errorSet) << run.ctx->error;
      const core::ImageBuffer* out = run.image();
      ASSERT_NE(out, nullptr);
      // A stock with halation has been checked for errors and for an output image by now, but its
      // pixels would differ from the plain grade by the glow.
      if (stock.halation) continue;  // the glow has its own test
      const float s = static_cast<float>(strength);
      for (int y = 0; y < 260; y += 5) {
        for (int x = 0; x < 300; ++x) {
          for (int c = 0; c < channels; ++c) {
            // Colour channels mix grade and input by strength, and alpha is expected unchanged.
            // The mix keeps this form because the comparison has no tolerance: in + s * (graded -
            // in) can round differently.
            const float expected =
                c < 3 ? s * graded.pixel(x, y, c) + (1.0f - s) * in.pixel(x, y, c) : in.pixel(x, y, c);
            ASSERT_EQ(bits(out->pixel(x, y, c)), bits(expected))
                << "type " << type << ", " << channels << " ch, strength " << strength << ": " << x << "," << y
                << "," << c;
          }
        }
      }
    }
  }
}

// The upper bound is exclusive, so this runs types 0 to 8.
INSTANTIATE_TEST_SUITE_P(Stocks, FilmLookStocks, ::testing::Range(0, 9));

TEST(FilmLook, StrengthZeroHandsOnTheInputValue) {
  FilmEnv env;
  const core::Value in = testing::imageValue(env, testPicture(env.pool, 20, 10, 4));
  // Comparing holders demands that the node passes the very same stored value on; an equal copy
  // would fail.
  EXPECT_EQ(testing::runNode(env, "velto.filter.filmlook", {in}, {{"strength", 0.0}}).output().holder, in.holder);
}

// This check uses neither the stock record nor gradedImage, so an error shared by the node and
// that helper would still show. The tolerance leaves room for the trip through sRGB and the tone
// table.
TEST(FilmLook, PanFWithoutGrainIsTheClampedLuminance) {
  FilmEnv env;
  const core::ImageBuffer in = testPicture(env.pool, 120, 90, 4);
  for (const double strength : {1.0, 0.3}) {
    const testing::NodeRun run = testing::runNode(env, "velto.filter.filmlook", {testing::imageValue(env, in)},
                                                  {{"filmType", 2LL}, {"grain", 0.0}, {"strength", strength}});
    const core::ImageBuffer* out = run.image();
    ASSERT_NE(out, nullptr);
    for (int y = 0; y < 90; ++y) {
      for (int x = 0; x < 120; ++x) {
        // Only the film part is clamped, before mixing. At strength 0.3, a luminance of 0.5 and a
        // channel of 0.2 give 0.3 * 0.5 + 0.7 * 0.2 = 0.29.
        const double l = std::clamp(0.2126 * in.pixel(x, y, 0) + 0.7152 * in.pixel(x, y, 1) +
                                        0.0722 * in.pixel(x, y, 2),
                                    0.0, 1.0);
        for (int c = 0; c < 3; ++c) {
          ASSERT_NEAR(out->pixel(x, y, c), strength * l + (1 - strength) * in.pixel(x, y, c), 1e-4) << x << "," << y;
        }
        ASSERT_EQ(out->pixel(x, y, 3), in.pixel(x, y, 3));
      }
    }
  }
}

// One grain setup: type selects the stock record, and grain multiplies that stock's own grain
// amount.
struct GrainLookCase {
  const char* name;
  int type;
  double grain;
  int channels;
};

class FilmLookGrain : public ::testing::TestWithParam<GrainLookCase> {};

// Builds the same grain field the node should use and lays it over gradedImage's result, so a
// mismatch in field, weighting or strength shows up as a differing sample.
TEST_P(FilmLookGrain, AddsTheStocksGrainToTheGradedPicture) {
  const GrainLookCase& lc = GetParam();
  const FilmStock& stock = filmStocks()[static_cast<std::size_t>(lc.type)];
  FilmEnv env;
  const core::ImageBuffer in = testPicture(env.pool, 300, 260, lc.channels);
  const testing::NodeRun run = testing::runNode(env, "velto.filter.filmlook", {testing::imageValue(env, in)},
                                                {{"filmType", static_cast<long long>(lc.type)}, {"grain", lc.grain}});
  const core::ImageBuffer* out = run.image();
  ASSERT_NE(out, nullptr);
  const core::ImageBuffer graded = gradedImage(env, stock, in);
  core::ImageDesc desc = in.desc;
  // The field covers colour channels only, so a four-channel picture gets a three-channel field.
  desc.channels = std::min(lc.channels, 3);
  // These stocks' grain stays unblurred: 0.75 × size × softness < 0.5.
  ASSERT_LT(0.75 * stock.grainSize * stock.grainSoftness, 0.5);
  // Size, channel count and the number derived from the type must all equal the node's, or the
  // fields differ. Type 3 gives 3 * 7919 + 17 = 23774.
  const core::ImageBuffer field = *generateGrainField(*run.ctx, run.node->descriptor(), desc, desc.channels,
                                                      lc.type * 7919 + 17, stock.grainSize);
  const float strength = stock.grainAmount * static_cast<float>(lc.grain);
  for (int y = 0; y < 260; y += 3) {
    for (int x = 0; x < 300; ++x) {
      for (int c = 0; c < lc.channels; ++c) {
        const float expected = grainedSample(graded, field, x, y, c, grainAmount(stock.grainSize),
                                             stock.grainWeighting, stock.colorGrain, strength);
        // The factors 1 and 0 repeat the strength mix at its full setting, which the node must use
        // by default here. Adding the zero term can turn -0 into +0, which matters when bits are
        // compared.
        ASSERT_EQ(bits(out->pixel(x, y, c)), bits(1.0f * expected + 0.0f * in.pixel(x, y, c))) << x << "," << y << "," << c;
      }
    }
  }
}

// The four cases cover one to four channels, each with another stock. Their names become test name
// suffixes, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Grain, FilmLookGrain,
                         ::testing::Values(GrainLookCase{"PortraRgba", 3, 1.0, 4},
                                           GrainLookCase{"EktachromeDoubleGrain", 7, 2.0, 3},
                                           GrainLookCase{"PanFGrey", 2, 1.0, 1},
                                           GrainLookCase{"VelviaTwoChannels", 5, 0.5, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A dark picture with one bright square: the CineStill glow spreads from it.
core::ImageBuffer brightSquare(core::BufferPool& pool, int channels) {
  return testing::makeImage(pool, 200, 150, channels, [](int x, int y, int c) {
    if (c == 3) return 0.5f;
    // The bounds are half open: the square is 20 by 20 pixels, from (90, 60) to (109, 79).
    const bool inside = x >= 90 && x < 110 && y >= 60 && y < 80;
    return inside ? 3.0f + 0.2f * static_cast<float>(c) : 0.05f + 0.001f * static_cast<float>(x % 7);
  });
}

// The parameter is the render scale, which must shrink the glow along with the picture.
class FilmLookHalation : public ::testing::TestWithParam<float> {};

// Rebuilds the glow in three steps: mask the graded highlights, blur them, then add them tinted to
// the grade.
TEST_P(FilmLookHalation, CineStillGlowsWithAGaussianOfItsStandardDeviation) {
  const float scale = GetParam();
  const FilmStock& stock = filmStocks()[8];
  for (const int channels : {1, 4}) {
    FilmEnv env;
    const core::ImageBuffer in = brightSquare(env.pool, channels);
    const testing::NodeRun run = testing::runNode(env, "velto.filter.filmlook", {testing::imageValue(env, in)},
                                                  {{"filmType", 8LL}, {"grain", 0.0}}, scale);
    const core::ImageBuffer* out = run.image();
    ASSERT_NE(out, nullptr);
    const core::ImageBuffer graded = gradedImage(env, stock, in);
    const int gc = std::min(channels, 3);
    // The highlights, read with the channel itself standing in for missing ones.
    const core::ImageBuffer highlights = testing::makeImage(env.pool, 200, 150, gc, [&](int x, int y, int c) {
      const float r = graded.pixel(x, y, 0);
      // With one channel all three values equal r, and as the weights sum to 1, le is simply the
      // encoded r.
      const float g = gc >= 2 ? graded.pixel(x, y, 1) : r;
      const float b = gc >= 3 ? graded.pixel(x, y, 2) : r;
      const float le = 0.2126f * encodeSrgbMirrored(r) + 0.7152f * encodeSrgbMirrored(g) + 0.0722f * encodeSrgbMirrored(b);
      // The mask rises from 0 at luma 0.85 to 1 at luma 1, so 0.925 gives about 0.5. The divisor
      // is 1 - 0.85 in float precision.
      const float m = std::clamp((le - 0.85f) / 0.14999998f, 0.0f, 1.0f);
      return m * graded.pixel(x, y, c);
    });
    const double sigma = 22.5 * scale;
    // The radius is three standard deviations rounded up: 67.5 becomes 68 at full scale, and 33.75
    // becomes 34 at half scale.
    const int radius = scale == 1.0f ? 68 : 34;
    const core::ImageBuffer glow =
        applyGaussianBlur(*run.ctx, highlights, sampledGaussianKernel(sigma, radius), radius);
    // Red gets the largest share: a glow of 0.5 adds about 0.236 to red but only 0.039 to blue.
    const float halo[3] = {1.35f, 0.55f, 0.22f};
    float strongest = 0.0f;
    for (int y = 0; y < 150; ++y) {
      for (int x = 0; x < 200; ++x) {
        for (int c = 0; c < channels; ++c) {
          if (c == 3) {
            ASSERT_EQ(out->pixel(x, y, c), in.pixel(x, y, c));
            continue;
          }
          const float expected = graded.pixel(x, y, c) + 0.35f * halo[c] * glow.pixel(x, y, c);
          ASSERT_NEAR(out->pixel(x, y, c), expected, 1e-5f * std::max(1.0f, std::fabs(expected))) << x << "," << y;
          strongest = std::max(strongest, out->pixel(x, y, c) - graded.pixel(x, y, c));
        }
      }
    }
    // Without a visible glow the expected picture would equal the plain grade and the loop could
    // pass with nothing tested.
    EXPECT_GT(strongest, 0.05f);
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, FilmLookHalation, ::testing::Values(1.0f, 0.5f));

// Grain stays at its default and type 8 is the halation stock, so the hash covers the whole node
// and not just the colour pass.
TEST(FilmLook, RepeatsBitForBit) {
  FilmEnv env;
  const core::Value in = testing::imageValue(env, testPicture(env.pool, 300, 260, 4));
  const auto hash = [&] {
    return testing::runNode(env, "velto.filter.filmlook", {in}, {{"filmType", 8LL}}).image()->contentHash();
  };
  EXPECT_EQ(hash(), hash());
}

TEST(FilmLook, UnusableRenderScaleIsRefused) {
  FilmEnv env;
  const core::Value in = testing::imageValue(env, testPicture(env.pool, 30, 20, 3));
  // At this scale the glow's standard deviation would be about 2.25e31 pixels. The node must
  // report an error and leave its output unwritten.
  const testing::NodeRun run = testing::runNode(env, "velto.filter.filmlook", {in}, {{"filmType", 8LL}}, 1e30f);
  EXPECT_TRUE(run.ctx->errorSet);
  EXPECT_FALSE(run.ctx->written[0]);
}

}  // namespace
}  // namespace velto::nodes::detail
