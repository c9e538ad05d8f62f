// The colorize composition: the predicted chroma grid enlarged onto the
// image at each pixel's own luminance, the grey cases, alpha and strength.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "core/buffer_pool.h"
#include "nodes/ai_imaging/colorize_compose.h"
#include "nodes/ai_imaging/style_transfer.h"
#include "tests/support/reference_values.h"
#include "tests/support/test_image.h"

namespace velto::nodes::detail::colorize {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Hands the body one index at a time, from the last down to 0, so a composition that needs
// ascending order or a single call for the whole range gives wrong pixels. A count of 0 makes no
// call.
const core::ParallelForFn kSplitLoop = [](std::size_t count,
                                          const std::function<void(std::size_t, std::size_t)>& body) {
  for (std::size_t i = count; i > 0; --i) body(i - 1, i);
};

// The weights add up to 1, so equal channels give back their own value up to rounding. The order
// of the terms matters: the bit-for-bit test feeds this sum into its expected colours, and another
// grouping could change the last bit.
float luminance(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

// An S × S grid with the same chroma in every cell.
std::vector<float> flatChroma(int size, float a, float b) {
  // Builds interleaved a, b pairs, 2 · size · size entries, which is the layout composeColorized
  // reads.
  std::vector<float> ab;
  for (int i = 0; i < size * size; ++i) {
    ab.push_back(a);
    ab.push_back(b);
  }
  return ab;
}

// The grid is strongly coloured (40, −30), so chroma leaking into one of these pixels would make
// its channels differ. In the last case two channels are positive, yet 0.0638 − 0.1430 + 0.0072 ≈
// −0.072: the sign of the luminance decides, and the negative grey is kept, not clamped.
TEST(ComposeColorized, GreyCasesWithoutPositiveLuminance) {
  core::BufferPool pool;
  struct Case {
    std::array<float, 3> in;
    float grey;
  };
  const std::vector<Case> cases = {
      {{0.0f, 0.0f, 0.0f}, 0.0f},
      {{-0.1f, -0.1f, -0.1f}, luminance(-0.1f, -0.1f, -0.1f)},
      {{kNaN, 0.5f, 0.5f}, 0.0f},
      {{0.3f, -0.2f, 0.1f}, luminance(0.3f, -0.2f, 0.1f)},
  };
  // One row with one pixel per case; x picks the case and c its channel.
  const auto input = testing::makeImage(pool, static_cast<int>(cases.size()), 1, 3, [&](int x, int, int c) {
    return cases[static_cast<std::size_t>(x)].in[static_cast<std::size_t>(c)];
  });
  const core::ImageBuffer out = composeColorized(input, flatChroma(4, 40.0f, -30.0f), 4, 1.0f, pool, kSplitLoop);
  ASSERT_EQ(out.desc.channels, 3);
  for (std::size_t x = 0; x < cases.size(); ++x) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(out.pixel(static_cast<int>(x), 0, c), cases[x].grey) << x;
  }
}

// Columns and rows 255 and 256 lie on both sides of 256, and 299 and 259 are the last ones, so an
// offset error at a block border or the far edge shows.
TEST(ComposeColorized, ChannelsAndAlpha) {
  core::BufferPool pool;
  struct Case {
    int channels;
    int outChannels;
  };
  for (const Case& k : {Case{1, 3}, Case{2, 4}, Case{3, 3}, Case{4, 4}}) {
    auto input = testing::makeImage(pool, 300, 260, k.channels, [&](int x, int y, int c) {
      // An even channel count means the last channel is alpha. It runs with x (0.55 at 255, 0.56
      // at 256), so an alpha taken from a neighbouring column is noticed. The other channels share
      // one value per row, from 0.4 to 0.659.
      return c == k.channels - 1 && k.channels % 2 == 0 ? 0.01f * static_cast<float>(x % 100) : 0.4f + 0.001f * y;
    });
    input.desc.originPath = "/scans/grandma.tif";
    const core::ImageBuffer out = composeColorized(input, flatChroma(8, 20.0f, 30.0f), 8, 1.0f, pool, kSplitLoop);
    ASSERT_EQ(out.desc.channels, k.outChannels) << k.channels;
    EXPECT_EQ(out.desc.width, 300);
    EXPECT_EQ(out.desc.originPath, "/scans/grandma.tif");
    for (int y : {0, 255, 256, 259}) {
      for (int x : {0, 255, 256, 299}) {
        // With one or two channels, channel 0 itself is the luminance; from three channels on it
        // is the weighted sum.
        const float expected = k.channels >= 3 ? luminance(input.pixel(x, y, 0), input.pixel(x, y, 1), input.pixel(x, y, 2))
                                               : input.pixel(x, y, 0);
        EXPECT_NEAR(luminance(out.pixel(x, y, 0), out.pixel(x, y, 1), out.pixel(x, y, 2)), expected, 1e-5f);
        EXPECT_GT(out.pixel(x, y, 0), out.pixel(x, y, 2)) << "a warm colour";
        // Exact equality: alpha is carried over, not recomputed. For two channels it moves from
        // input channel 1 to output channel 3.
        if (k.outChannels == 4) { EXPECT_EQ(out.pixel(x, y, 3), input.pixel(x, y, k.channels - 1)); }
      }
    }
  }
}

TEST(ComposeColorized, StrengthZeroIsNeutralGrey) {
  core::BufferPool pool;
  // The 0.01 offset keeps the luminance positive: the darkest pixel is (0.01, 0.03, 0.05), about
  // 0.027. The grey therefore comes from the strength and not from the rule for luminance at or
  // below zero.
  const auto input = testing::makeImage(pool, 20, 10, 3, [](int x, int y, int c) {
    return 0.05f * static_cast<float>(x % 7) + 0.02f * static_cast<float>(c) + 0.01f * static_cast<float>(y) + 0.01f;
  });
  // A negative strength and NaN must act like 0. Unclamped, −2 would invert and double the chroma,
  // and NaN would spread into the pixels.
  for (float strength : {0.0f, -2.0f, kNaN}) {
    const core::ImageBuffer out = composeColorized(input, flatChroma(3, -60.0f, 70.0f), 3, strength, pool, {});
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 20; ++x) {
        const float lum = luminance(input.pixel(x, y, 0), input.pixel(x, y, 1), input.pixel(x, y, 2));
        // The tolerance grows with the luminance, because a positive luminance may pass through
        // the colour conversion and come back with rounding error.
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(out.pixel(x, y, c), lum, 2e-6f * (1.0f + lum)) << strength;
      }
    }
  }
}

// The two checks belong together. Merely clipping a negative channel to 0 would satisfy the first
// but raise the luminance; the chroma has to give way while the luminance stays at 0.9.
TEST(ComposeColorized, SaturatedPredictionStaysInGamut) {
  core::BufferPool pool;
  const auto input = testing::makeImage(pool, 4, 4, 1, [](int, int, int) { return 0.9f; });
  const core::ImageBuffer out = composeColorized(input, flatChroma(2, -80.0f, 90.0f), 2, 1.0f, pool, {});
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const float r = out.pixel(x, y, 0);
      const float g = out.pixel(x, y, 1);
      const float b = out.pixel(x, y, 2);
      EXPECT_GE(std::min({r, g, b}), 0.0f);
      EXPECT_NEAR(luminance(r, g, b), 0.9f, 2e-5f);
    }
  }
}

TEST(ComposeColorized, GridIsEnlargedBilinearly) {
  core::BufferPool pool;
  // Two columns of cells: a = 0 on the left, 40 on the right.
  const std::vector<float> ab = {0.0f, 0.0f, 40.0f, 0.0f, 0.0f, 0.0f, 40.0f, 0.0f, 99.0f};  // one extra entry
  // Constant 0.5 in the three channels, so the luminance is 0.5 everywhere and differences between
  // columns come from the grid alone.
  const auto input = testing::makeImage(pool, 8, 2, 3, [](int, int, int) { return 0.5f; });
  const core::ImageBuffer out = composeColorized(input, ab, 2, 1.0f, pool, kSplitLoop);
  ASSERT_EQ(out.desc.width, 8);
  // Column x samples the grid at (x + 0.5)/4 − 0.5, clamped to [0, 1].
  const std::array<float, 8> a = {0.0f, 0.0f, 5.0f, 15.0f, 25.0f, 35.0f, 40.0f, 40.0f};
  for (int x = 0; x < 8; ++x) {
    // Expected colours use the conversion function itself, so this test checks the interpolation
    // and not the Lab arithmetic. Both grid rows are equal, which leaves the vertical weights
    // without effect.
    const std::array<float, 3> expected = labChromaToLinearRgbInGamut(0.5f, a[static_cast<std::size_t>(x)], 0.0f);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out.pixel(x, 1, c), expected[static_cast<std::size_t>(c)], 1e-6f) << x;
  }
}

// Two ranges, the second first.
const core::ParallelForFn kHalvesLoop = [](std::size_t count,
                                           const std::function<void(std::size_t, std::size_t)>& body) {
  // For a count of 1 the calls are body(0, 1) and body(0, 0), so the body also has to accept an
  // empty range, which the one-by-one loop does not produce.
  body(count / 2, count);
  body(0, count / 2);
};

// Compares the representation, not the value: 0.0 and −0.0 differ here, and a NaN equals a NaN
// with the same bits. A plain == would get both the other way round.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every pixel as the composition's rule reads, one at a time: the grid
// enlarged bilinearly through the taps, scaled by the strength, put at the
// pixel's luminance inside the gamut; grey where the luminance is not
// positive (black for NaN). Grids enlarged and reduced, images across tile
// edges, every channel count, NaN, infinite and negative samples, several
// strengths and loops, bit for bit.
TEST(ComposeColorized, EveryPixelFollowsTheRuleBitForBit) {
  core::BufferPool pool;
  struct Case {
    int width;
    int height;
    int channels;
    int grid;
    float strength;
  };
  // Grid 16 on 9 × 5 shrinks in both directions. Grid 64 on 260 × 19 is enlarged across and
  // reduced down, so horizontal and vertical taps cannot be mixed up unnoticed.
  const Case cases[] = {{263, 37, 3, 7, 1.0f}, {300, 21, 4, 16, 0.6f}, {41, 70, 1, 5, 1.0f},
                        {9, 5, 2, 16, 0.3f},   {260, 19, 3, 64, 1.0f}};
  for (const Case& k : cases) {
    std::vector<float> ab;
    for (int v = 0; v < k.grid; ++v) {
      for (int u = 0; u < k.grid; ++u) {
        // Both planes vary along u and v with different frequencies, so swapped axes or swapped a
        // and b change the result.
        ab.push_back(90.0f * std::sin(0.9f * static_cast<float>(u) + 0.3f * static_cast<float>(v)));
        ab.push_back(100.0f * std::cos(0.7f * static_cast<float>(v) - 0.2f * static_cast<float>(u)));
      }
    }
    const auto input = testing::makeImage(pool, k.width, k.height, k.channels, [](int x, int y, int c) {
      // Neighbouring channels get neighbouring remainders: at (0, 0) the first three channels are
      // NaN, +∞ and −∞. One-channel images meet the special values singly, for example −∞ at x =
      // 13, y = 0, where 91 % 89 = 2. Alpha receives them as well.
      switch ((x * 7 + y * 11 + c) % 89) {
        case 0: return kNaN;
        case 1: return std::numeric_limits<float>::infinity();
        case 2: return -std::numeric_limits<float>::infinity();
        case 3: return -0.2f;
        default: return 1.2f * testing::hashedUnit(x, y, c, 9);
      }
    });
    const std::vector<styletransfer::BilinearTap> xTaps = styletransfer::bilinearTaps(k.grid, k.width);
    const std::vector<styletransfer::BilinearTap> yTaps = styletransfer::bilinearTaps(k.grid, k.height);
    // Floats per grid row, two for each cell: 14 for a grid of 7.
    const std::size_t stride = static_cast<std::size_t>(k.grid) * 2;
    // The result must not depend on how the work is cut up; an empty function is accepted in place
    // of a loop.
    for (const core::ParallelForFn& loop : {kSplitLoop, kHalvesLoop, core::ParallelForFn{}}) {
      const core::ImageBuffer out = composeColorized(input, ab, k.grid, k.strength, pool, loop);
      ASSERT_EQ(out.desc.width, k.width);
      for (int y = 0; y < k.height; ++y) {
        const styletransfer::BilinearTap& ty = yTaps[static_cast<std::size_t>(y)];
        for (int x = 0; x < k.width; ++x) {
          const styletransfer::BilinearTap& tx = xTaps[static_cast<std::size_t>(x)];
          float chroma[2];
          for (std::size_t c = 0; c < 2; ++c) {
            auto at = [&](int row, int column) {
              return ab[static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(column) * 2 + c];
            };
            // The form of this sum is part of the check. Writing it as left + t · (right − left)
            // is equal on paper but can round differently and fail the bit comparison.
            const float top = at(ty.i0, tx.i0) * (1.0f - tx.t) + tx.t * at(ty.i0, tx.i1);
            const float bottom = at(ty.i1, tx.i0) * (1.0f - tx.t) + tx.t * at(ty.i1, tx.i1);
            // Strength multiplies the finished vertical blend once. Scaling the grid values first
            // could round differently.
            chroma[c] = k.strength * (top * (1.0f - ty.t) + ty.t * bottom);
          }
          const float lum = k.channels >= 3 ? luminance(input.pixel(x, y, 0), input.pixel(x, y, 1), input.pixel(x, y, 2))
                                            : input.pixel(x, y, 0);
          std::array<float, 3> expected{};
          if (lum > 0.0f) {
            expected = labChromaToLinearRgbInGamut(lum, chroma[0], chroma[1]);
          } else {
            // −∞ ends up here too and becomes black, as NaN does, while a finite negative
            // luminance is kept. +∞ passes lum > 0 and goes through the conversion above.
            expected.fill(std::isfinite(lum) ? lum : 0.0f);
          }
          for (int c = 0; c < 3; ++c) {
            ASSERT_TRUE(sameBits(out.pixel(x, y, c), expected[static_cast<std::size_t>(c)]))
                << k.width << "x" << k.height << " grid " << k.grid << " at " << x << "," << y << "," << c;
          }
          if (k.channels % 2 == 0) {
            ASSERT_TRUE(sameBits(out.pixel(x, y, 3), input.pixel(x, y, k.channels - 1)));
          }
        }
      }
    }
  }
}

TEST(ComposeColorized, InvalidInputGivesAnEmptyImage) {
  core::BufferPool pool;
  const auto input = testing::makeImage(pool, 4, 4, 3, [](int, int, int) { return 0.5f; });
  std::vector<float> shortPrediction = flatChroma(4, 1.0f, 1.0f);
  // 31 entries are left where a 4 × 4 grid needs 32. A surplus entry, by contrast, is accepted, as
  // the bilinear test shows.
  shortPrediction.pop_back();
  // Width 0 is how the function reports input it cannot use.
  EXPECT_EQ(composeColorized(input, shortPrediction, 4, 1.0f, pool, {}).desc.width, 0);
  EXPECT_EQ(composeColorized(input, flatChroma(4, 1.0f, 1.0f), 0, 1.0f, pool, {}).desc.width, 0);
  EXPECT_EQ(composeColorized(core::ImageBuffer{}, flatChroma(4, 1.0f, 1.0f), 4, 1.0f, pool, {}).desc.width, 0);
  // The counter-check: the same image with a full prediction gives a real image of one tile, so
  // the empty results above come from the one thing changed in each call.
  EXPECT_TRUE(composeColorized(input, flatChroma(4, 1.0f, 1.0f), 4, 1.0f, pool, {}).tiles.size() == 1);
}

}  // namespace
}  // namespace velto::nodes::detail::colorize
