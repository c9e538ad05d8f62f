// Deblocking and denoising without a model: the working copy and the blend
// back, the blockiness measure and its phases, the shifted-grid DCT, the
// noise estimate, non-local means and the entry points' thresholds.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "core/buffer_pool.h"
#include "nodes/ai_imaging/classic_restore.h"
#include "tests/support/reference_values.h"
#include "tests/support/test_image.h"

namespace velto::nodes::detail::restore {
namespace {

// Runs every range of a loop on its own, in reverse, as a worker pool might.
const core::ParallelForFn kSplitLoop = [](std::size_t count,
                                          const std::function<void(std::size_t, std::size_t)>& body) {
  // `i` stays at 1 or more inside the loop, so the unsigned i − 1 can't wrap, and a count of 0
  // calls nothing. The calls run one after another on the calling thread: this shows a dependence
  // on order or on how the work is cut, not a data race.
  for (std::size_t i = count; i > 0; --i) body(i - 1, i);
};

// Two ranges, the second first.
const core::ParallelForFn kHalvesLoop = [](std::size_t count,
                                           const std::function<void(std::size_t, std::size_t)>& body) {
  // A count of 5 gives [2, 5) and then [0, 2). A count of 1 gives [0, 1) and then the empty range
  // [0, 0), which a loop body has to accept.
  body(count / 2, count);
  body(0, count / 2);
};

// Fills a one-channel working copy directly, row by row. The values count as already encoded,
// since makeWork and its sRGB step are bypassed.
Work grey(int width, int height, const std::function<float(int x, int y)>& value) {
  Work w{width, height, 1, std::vector<float>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height))};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) w.samples[static_cast<std::size_t>(y * width + x)] = value(x, y);
  }
  return w;
}

// Compares bytes, so a NaN equals the same NaN and −0 differs from +0; == would answer the other
// way in both cases.
bool bitEqual(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A linear value whose sRGB encoding is exactly `encoded`.
float linearEncodingTo(float encoded) {
  // Starts from the inverse of the linear segment, which is right up to rounding for small values,
  // then moves to the neighbouring float until the encoding matches exactly. It gives up after 64
  // steps without saying so, so a caller has to check the result, as ThresholdIsInclusive does.
  float v = encoded / 12.92f;
  for (int i = 0; i < 64 && encodeSigned(v) != encoded; ++i) {
    v = encodeSigned(v) < encoded ? std::nextafter(v, 1.0f) : std::nextafter(v, 0.0f);
  }
  return v;
}

TEST(Blockiness, PhaseOfTheGrid) {
  struct Case {
    int firstEdge;
    int phase;
  };
  // With firstEdge 3 the pattern is ((x + 5) / 8) % 2: columns 0 to 2 are 0, columns 3 to 10 are
  // 0.4, columns 11 to 18 are 0 again. The steps therefore lie at 3, 11, 19 and so on, which is
  // phase 3.
  for (const Case& c : {Case{3, 3}, Case{0, 0}, Case{7, 7}, Case{5, 5}}) {
    // Steps between column e − 1 and e for e ≡ firstEdge (mod 8).
    const Work work = grey(64, 40, [&](int x, int) { return ((x + 8 - c.firstEdge) / 8) % 2 == 1 ? 0.4f : 0.0f; });
    // −1 is no phase, so an output that is never written fails the checks.
    int phaseX = -1;
    int phaseY = -1;
    const float b = estimateBlockiness(work, &phaseX, &phaseY);
    EXPECT_EQ(phaseX, c.phase);
    EXPECT_EQ(phaseY, 0) << "no vertical steps: equal means, the lowest phase";
    // Half of the 0.4 step, because only one of the two directions has steps. ThresholdIsInclusive
    // relies on the same half.
    EXPECT_NEAR(b, 0.2f, 1e-6f);
  }
}

// The first two images carry a strong pattern of period 8, so their size alone has to stop them:
// 31 is too small for either side. The third is large enough but has no steps.
TEST(Blockiness, SmallOrFlatImagesAreLeftAlone) {
  core::BufferPool pool;
  struct Case {
    int width;
    int height;
    std::function<float(int, int, int)> sample;
  };
  const Case cases[] = {
      {31, 100, [](int x, int, int) { return x % 8 == 3 ? 0.9f : 0.1f; }},
      {100, 31, [](int x, int, int) { return x % 8 == 3 ? 0.9f : 0.1f; }},
      {64, 64, [](int, int, int) { return 0.3f; }},
  };
  for (const Case& c : cases) {
    const core::ImageBuffer image = testing::makeImage(pool, c.width, c.height, 3, c.sample);
    // Starts at a value the measure can't give, so the 0 below must have been written by the call.
    float blockiness = -1.0f;
    const core::ImageBuffer out = classicDeblock(image, pool, {}, &blockiness, 1.0f);
    EXPECT_EQ(blockiness, 0.0f);
    // An image of width 0 without tiles means that nothing was done; it isn't a copy of the
    // source.
    EXPECT_EQ(out.desc.width, 0);
    EXPECT_TRUE(out.tiles.empty());
  }
}

// The measure is half the step, so the cases stand for 0.0015, which is processed, and 0.00145,
// which isn't.
TEST(Blockiness, ThresholdIsInclusive) {
  core::BufferPool pool;
  struct Case {
    float step;  // sRGB-encoded step at every eighth column
    bool processed;
  };
  for (const Case& c : {Case{0.003f, true}, Case{0.0029f, false}}) {
    // The step has to survive encoding exactly: one rounding error could put the first case on the
    // wrong side of the limit. The ASSERT below confirms that the search succeeded.
    const float high = linearEncodingTo(c.step);
    ASSERT_EQ(encodeSigned(high), c.step);
    const core::ImageBuffer image = testing::makeImage(
        pool, 64, 48, 1, [&](int x, int, int) { return ((x + 5) / 8) % 2 == 1 ? high : 0.0f; });
    float blockiness = 0.0f;
    const core::ImageBuffer out = classicDeblock(image, pool, {}, &blockiness, 1.0f);
    // Exact equality is possible because the step starts from 0 and halving a float of this size
    // loses nothing.
    EXPECT_EQ(blockiness, 0.5f * c.step);
    EXPECT_EQ(out.desc.width != 0, c.processed) << c.step;
  }
}

// With a threshold of 0 no coefficient is removed, so transforming and putting the blocks back
// together has to return the input up to rounding. A row missed or weighted wrongly where two
// bands meet would show here. Neither side is a multiple of 8, so partial blocks at the borders
// are covered as well.
TEST(Deblocking, ZeroThresholdReconstructsEveryRowAcrossBands) {
  std::mt19937 random(7);
  // Reaches beyond 0 to 1 on both sides, so clamping inside the transform would be noticed.
  std::uniform_real_distribution<float> value(-0.2f, 1.2f);
  for (int channels : {1, 3}) {
    Work work{70, 130, channels, {}};
    work.samples.resize(static_cast<std::size_t>(70 * 130 * channels));
    for (float& s : work.samples) s = value(random);
    const Work restored = dctRestore(work, 0.0f, 3, 5, kSplitLoop);
    ASSERT_EQ(restored.samples.size(), work.samples.size());
    for (std::size_t i = 0; i < work.samples.size(); ++i) {
      ASSERT_NEAR(restored.samples[i], work.samples[i], 2e-5f) << "sample " << i << ", channels " << channels;
    }
  }
}

TEST(Deblocking, KeepsAlphaAndMatchesTheSerialRun) {
  core::BufferPool pool;
  std::mt19937 random(3);
  std::uniform_real_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> alpha(300 * 260);
  // Scales the noise from 0 to 0.02 up to 0 to 1. Alpha without any structure would be changed by
  // almost any filtering, so equality below means it was copied.
  for (float& a : alpha) a = noise(random) * 50.0f;
  const core::ImageBuffer image = testing::makeImage(pool, 300, 260, 4, [&](int x, int y, int c) {
    if (c == 3) return alpha[static_cast<std::size_t>(y * 300 + x)];
    // A checkerboard of 8 × 8 blocks shifted by 6: (x + 6) / 8 is 0 for columns 0 and 1 and
    // becomes 1 at column 2, so the edges lie at 2, 10, 18 in both directions.
    return (((x + 6) / 8 + (y + 6) / 8) % 2 == 0 ? 0.2f : 0.3f) + 0.05f * static_cast<float>(c);
  });
  float blockiness = 0.0f;
  const core::ImageBuffer serial = classicDeblock(image, pool, {}, &blockiness, 1.0f);
  // The blockiness output may be null. The result must not depend on how the loop was cut, hence
  // the comparison by bits below.
  const core::ImageBuffer split = classicDeblock(image, pool, kSplitLoop, nullptr, 1.0f);
  ASSERT_EQ(serial.desc.width, 300);
  ASSERT_EQ(split.desc.channels, 4);
  for (int y = 0; y < 260; ++y) {
    for (int x = 0; x < 300; ++x) {
      ASSERT_TRUE(bitEqual(serial.pixel(x, y, 3), image.pixel(x, y, 3)));
      for (int c = 0; c < 4; ++c) ASSERT_TRUE(bitEqual(serial.pixel(x, y, c), split.pixel(x, y, c)));
    }
  }
  // The grid is gone: the blockiness of the result is far lower.
  int px = 0;
  int py = 0;
  // Measured on a fresh working copy of the result, so the blend back and the decoding are
  // included.
  EXPECT_LT(estimateBlockiness(makeWork(serial), &px, &py), 0.5f * blockiness);
}

// One pixel's sample replaced by each non-finite value in turn.
constexpr float kNonFinite[] = {NAN, INFINITY, -INFINITY};

// Every sample of `out` is finite except at (bx, by), where the source's own
// sample is kept bit for bit.
void expectOnlyTheBadPixelIsNotFinite(const core::ImageBuffer& out, const core::ImageBuffer& source, int bx, int by) {
  // Also stops on the width 0 of an image that wasn't processed, before any pixel is read. A
  // failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(out.desc.width, source.desc.width);
  ASSERT_EQ(out.desc.channels, source.desc.channels);
  for (int y = 0; y < out.desc.height; ++y) {
    for (int x = 0; x < out.desc.width; ++x) {
      for (int c = 0; c < out.desc.channels; ++c) {
        // The whole pixel is exempt although the callers spoil just one channel: a pixel with a
        // bad sample is kept as a unit.
        if (x == bx && y == by) {
          ASSERT_TRUE(bitEqual(out.pixel(x, y, c), source.pixel(x, y, c))) << c;
        } else {
          ASSERT_TRUE(std::isfinite(out.pixel(x, y, c))) << x << "," << y << "," << c;
        }
      }
    }
  }
}

TEST(Deblocking, ANonFinitePixelNeitherHidesTheGridNorSpreads) {
  core::BufferPool pool;
  auto blocky = [](int x, int y, int c) {
    return (((x + 6) / 8 + (y + 6) / 8) % 2 == 0 ? 0.2f : 0.3f) + 0.05f * static_cast<float>(c);
  };
  const core::ImageBuffer clean = testing::makeImage(pool, 64, 48, 3, blocky);
  float expected = 0.0f;
  // The clean image has to be processed, as its blockiness is the yardstick for the spoiled ones.
  ASSERT_GT(classicDeblock(clean, pool, {}, &expected, 1.0f).desc.width, 0);
  for (const float bad : kNonFinite) {
    SCOPED_TRACE(bad);
    const core::ImageBuffer image = testing::makeImage(
        pool, 64, 48, 3, [&](int x, int y, int c) { return x == 21 && y == 13 && c == 1 ? bad : blocky(x, y, c); });
    float blockiness = 0.0f;
    const core::ImageBuffer out = classicDeblock(image, pool, kSplitLoop, &blockiness, 1.0f);
    // The spoiled pixel may shift the measure a little, so 2 % is allowed. A NaN or infinite
    // measure fails this check too.
    EXPECT_NEAR(blockiness, expected, 0.02f * expected);
    expectOnlyTheBadPixelIsNotFinite(out, image, 21, 13);
  }
}

TEST(Denoising, ANonFinitePixelStaysAlone) {
  core::BufferPool pool;
  std::mt19937 random(13);
  std::normal_distribution<float> noise(0.0f, 0.03f);
  // Drawn once up front, so the three spoiled images share the same noise whatever order makeImage
  // asks for its samples in.
  std::vector<float> values(40 * 36 * 4);
  for (float& v : values) v = 0.3f + noise(random);
  for (const float bad : kNonFinite) {
    SCOPED_TRACE(bad);
    const core::ImageBuffer image = testing::makeImage(pool, 40, 36, 4, [&](int x, int y, int c) {
      return x == 17 && y == 20 && c == 0 ? bad : values[static_cast<std::size_t>((y * 40 + x) * 4 + c)];
    });
    // A level of 0 asks for an estimate. That path has the additional duty of keeping the bad
    // sample out of the estimate, which the check of `used` covers.
    for (const float level : {0.05f, 0.0f}) {  // given, and estimated from the image
      float used = 0.0f;
      const core::ImageBuffer out = classicDenoise(image, pool, kSplitLoop, &used, level, 1.0f, 1.0f);
      EXPECT_TRUE(std::isfinite(used));
      expectOnlyTheBadPixelIsNotFinite(out, image, 17, 20);
    }
  }
}

TEST(RestoreWork, EncodeBlendDecodeRoundTrip) {
  core::BufferPool pool;
  const core::ImageBuffer image = testing::makeImage(pool, 3, 2, 2, [](int x, int y, int c) {
    // Channel 0 takes the values −0.5, 0.2, 0.9, 1.6, 2.3 and 3.0, so both a negative value and
    // values above 1 make the trip.
    return c == 1 ? 0.25f * static_cast<float>(x) : -0.5f + 0.7f * static_cast<float>(x + 3 * y);
  });
  const Work work = makeWork(image);
  EXPECT_EQ(work.channels, 1);
  EXPECT_EQ(work.samples.size(), 6u);
  EXPECT_LT(work.samples[0], 0.0f) << "negative values keep their sign";
  // With the processed copy at twice the base b, the blend b + s · (2b − b) is b · (1 + s): b at
  // strength 0, 1.5 b at 0.5 and 2 b at 1. The mixing happens on encoded values, so the
  // expectation decodes afterwards.
  Work doubled = work;
  for (float& s : doubled.samples) s *= 2.0f;
  for (float strength : {0.0f, 1.0f, 0.5f}) {
    const core::ImageBuffer out = blendToImage(image, work, doubled, pool, strength);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) {
        const float expected = decodeSigned(work.samples[static_cast<std::size_t>(y * 3 + x)] * (1.0f + strength));
        // The relative part covers the power function's rounding on large values, the small
        // absolute part covers results near 0.
        EXPECT_NEAR(out.pixel(x, y, 0), expected, 1e-5f * std::fabs(expected) + 1e-7f);
        EXPECT_TRUE(bitEqual(out.pixel(x, y, 1), image.pixel(x, y, 1))) << "channel 1 of two is copied";
      }
    }
  }
}

// The working copy and the blend back, sample by sample as their rule reads:
// images across a tile edge, every channel count, negative, NaN and infinite
// samples and strengths in and outside 0 to 1, bit for bit.
TEST(RestoreWork, EncodeAndBlendFollowTheSampleRuleBitForBit) {
  core::BufferPool pool;
  // Spelled out down to the rounding: the fused multiply-add and the shortened exponent are part
  // of the expected bits, and a separate multiply and add could differ in the last one. NaN fails
  // the first comparison and passes through the power branch. −0 isn't below 0, so it comes out as
  // +0.
  auto encodeRule = [](float v) {
    const float a = std::fabs(v);
    const float e = a <= 0.0031308f ? a * 12.92f : std::fma(1.055f, std::pow(a, 0.41666666f), -0.055f);
    return v < 0.0f ? -e : e;
  };
  auto decodeRule = [](float v) {
    const float a = std::fabs(v);
    const float d = a <= 0.04045f ? a / 12.92f : std::pow((a + 0.055f) / 1.055f, 2.4f);
    return v < 0.0f ? -d : d;
  };
  // Scatters the special values over the image by a remainder, so they have ordinary neighbours.
  // 0.0031308 sits exactly on the limit of the linear segment, which belongs to that segment.
  auto sample = [](int x, int y, int c) {
    switch ((x * 7 + y * 13 + c) % 97) {
      case 0: return std::numeric_limits<float>::quiet_NaN();
      case 1: return std::numeric_limits<float>::infinity();
      case 2: return -std::numeric_limits<float>::infinity();
      case 3: return -0.0f;
      case 4: return 0.0031308f;
      default: return 1.6f * testing::hashedUnit(x, y, c, 3) - 0.3f;
    }
  };
  for (int channels = 1; channels <= 4; ++channels) {
    const core::ImageBuffer image = testing::makeImage(pool, 263, 5, channels, sample);
    const Work work = makeWork(image, kSplitLoop);
    // Images with one or two channels work on the first, those with three or four on the first
    // three. What remains is copied from the source.
    const int workChannels = channels >= 3 ? 3 : 1;
    ASSERT_EQ(work.channels, workChannels);
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 263; ++x) {
        for (int c = 0; c < workChannels; ++c) {
          const float got = work.samples[static_cast<std::size_t>((y * 263 + x) * workChannels + c)];
          ASSERT_TRUE(bitEqual(got, encodeRule(image.pixel(x, y, c)))) << channels << " " << x << "," << y << "," << c;
        }
      }
    }
    Work processed = work;
    for (std::size_t i = 0; i < processed.samples.size(); ++i) {
      // Far from the base, so a wrong blend can't pass by chance. Bad samples get a finite 0.5
      // here, so the decision to keep a pixel has to come from `work` and not from the processed
      // copy.
      processed.samples[i] = std::isfinite(work.samples[i]) ? 1.3f - 1.9f * work.samples[i] : 0.5f;
    }
    for (const float strength : {1.0f, 0.4f, 0.0f, 1.7f}) {
      const core::ImageBuffer out = blendToImage(image, work, processed, pool, strength, kSplitLoop);
      ASSERT_EQ(out.desc.channels, channels);
      for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 263; ++x) {
          const std::size_t at = static_cast<std::size_t>(y * 263 + x) * static_cast<std::size_t>(workChannels);
          // `at` is the index of the pixel's first sample; dividing by the channel count gives
          // back the pixel number that finitePixel takes.
          const bool keep = !finitePixel(work, at / static_cast<std::size_t>(workChannels));
          for (int c = 0; c < channels; ++c) {
            float expected = image.pixel(x, y, c);
            if (c < workChannels && !keep) {
              const float b = work.samples[at + static_cast<std::size_t>(c)];
              const float p = processed.samples[at + static_cast<std::size_t>(c)];
              // Holds for the four strengths alike. At 0 a pixel still goes through encoding and
              // decoding instead of being copied, at 1 the result is b + (p − b), which can differ
              // from p in the last bit, and 1.7 goes past p without being limited.
              expected = decodeRule(std::fma(strength, p - b, b));
            }
            ASSERT_TRUE(bitEqual(out.pixel(x, y, c), expected))
                << channels << " channels, strength " << strength << " at " << x << "," << y << "," << c;
          }
        }
      }
    }
  }
}

// ---- denoising -----------------------------------------------------------------------

TEST(Denoising, SearchRadiusByRenderScale) {
  struct Case {
    float scale;
    int radius;
  };
  // The expected radii fit 5 · scale, rounded and held to 2 to 5: 0.7 gives 3.5 and so 4, 0.3
  // gives 1.5 and so 2, while 2.0 stops at 5. NaN has to end at the lower bound as well, and
  // converting it to int would be undefined.
  for (const Case& c : {Case{1.0f, 5}, Case{0.5f, 3}, Case{0.3f, 2}, Case{2.0f, 5}, Case{-1.0f, 2}, Case{0.4f, 2},
                        Case{0.7f, 4}, Case{NAN, 2}}) {
    EXPECT_EQ(denoiseSearchRadius(c.scale), c.radius) << c.scale;
  }
}

TEST(Denoising, NoiseEstimateOfACheckerboard) {
  // Every diagonal Haar coefficient of a checkerboard of amplitude a is a.
  const Work greyBoard = grey(20, 12, [](int x, int y) { return (x + y) % 2 == 0 ? 0.6f : 0.5f; });
  // The coefficients share the magnitude 0.1, so their median is 0.1 too, and the estimate is 0.1
  // / 0.6745, about 0.148.
  EXPECT_NEAR(estimateNoise(greyBoard), 0.1f / 0.6745f, 1e-6f);
  Work colourBoard{20, 12, 3, {}};
  for (float v : greyBoard.samples) colourBoard.samples.insert(colourBoard.samples.end(), {v, v, v});
  // The same board in three equal channels gives a larger estimate, about 0.222, because of the
  // further division by 0.6686.
  EXPECT_NEAR(estimateNoise(colourBoard), 0.1f / 0.6745f / 0.6686f, 2e-6f);
  EXPECT_EQ(estimateNoise(grey(3, 100, [](int x, int) { return 0.1f * static_cast<float>(x); })), 0.0f);
}

TEST(Denoising, LevelsAndPatchSizes) {
  core::BufferPool pool;
  std::mt19937 random(11);
  std::normal_distribution<float> noise(0.0f, 0.03f);
  std::vector<float> values(40 * 36 * 4);
  for (float& v : values) v = 0.3f + noise(random);
  const core::ImageBuffer image = testing::makeImage(pool, 40, 36, 4, [&](int x, int y, int c) {
    return values[static_cast<std::size_t>((y * 40 + x) * 4 + c)];
  });
  const Work work = makeWork(image);
  struct Case {
    float level;
    int patchRadius;  // 0: nothing to do
  };
  // Pins both limits from either side: below 0.002 nothing is done, from 0.002 the patch radius is
  // 1, and from 0.04 it is 2.
  for (const Case& c : {Case{0.0019f, 0}, Case{0.002f, 1}, Case{0.039f, 1}, Case{0.04f, 2}}) {
    float used = 0.0f;
    const core::ImageBuffer out = classicDenoise(image, pool, kSplitLoop, &used, c.level, 1.0f, 1.0f);
    // The level is reported even when it is too low to do anything.
    EXPECT_EQ(used, c.level);
    if (c.patchRadius == 0) {
      EXPECT_EQ(out.desc.width, 0);
      continue;
    }
    // Calls the filter directly with the factor, patch radius and search radius the entry point
    // should have chosen, so this checks that choice and not the filter itself.
    const Work expected = nonLocalMeans(work, c.level, 0.9f, c.patchRadius, 5, {});
    ASSERT_EQ(out.desc.channels, 4);
    for (int y = 0; y < 36; ++y) {
      for (int x = 0; x < 40; ++x) {
        for (int ch = 0; ch < 3; ++ch) {
          // Bit equality is reasonable at full strength: the noise is small against the 0.3 base,
          // so the filtered value p and the base b lie within a factor of two. Then p − b is
          // exact, and adding b returns p.
          ASSERT_TRUE(bitEqual(out.pixel(x, y, ch),
                               decodeSigned(expected.samples[static_cast<std::size_t>((y * 40 + x) * 3 + ch)])))
              << c.level;
        }
        ASSERT_TRUE(bitEqual(out.pixel(x, y, 3), image.pixel(x, y, 3))) << "alpha is kept";
      }
    }
  }
}

TEST(Denoising, EstimatedLevelsBelowTheFloorChangeNothing) {
  core::BufferPool pool;
  // Two ways to an estimate of 0: an image only 3 pixels wide, and a flat one of sufficient size.
  // Both stay under the floor.
  for (const auto& [width, height] : {std::pair{3, 100}, std::pair{64, 64}}) {
    const core::ImageBuffer image = testing::makeImage(pool, width, height, 3, [](int, int, int) { return 0.4f; });
    float used = -1.0f;
    EXPECT_EQ(classicDenoise(image, pool, {}, &used, 0.0f, 1.0f, 1.0f).desc.width, 0);
    EXPECT_EQ(used, 0.0f);
  }
}

// Non-local means straight from its definition: patch positions clamped into
// the image, then offset and clamped again; weights from the same table.
Work referenceNonLocalMeans(const Work& work, float h, float factor, int p, int s) {
  // Repeats the border pixel for positions outside the image.
  auto at = [&](int x, int y, int c) {
    x = std::clamp(x, 0, work.width - 1);
    y = std::clamp(y, 0, work.height - 1);
    return work.samples[static_cast<std::size_t>((y * work.width + x) * work.channels + c)];
  };
  // The lower limit keeps the division by hf² defined when h is 0.
  const float hf = std::max(h * factor, 1e-6f);
  // Turns a sum of squares into a mean over patch pixels and channels: 1/27 for a patch radius of
  // 1 and three channels.
  const float norm = 1.0f / (static_cast<float>((2 * p + 1) * (2 * p + 1)) * static_cast<float>(work.channels));
  Work out = work;
  for (int y = 0; y < work.height; ++y) {
    for (int x = 0; x < work.width; ++x) {
      double weightSum = 0.0;
      double sums[3] = {0.0, 0.0, 0.0};
      for (int dy = -s; dy <= s; ++dy) {
        for (int dx = -s; dx <= s; ++dx) {
          double distance = 0.0;
          for (int j = -p; j <= p; ++j) {
            for (int i = -p; i <= p; ++i) {
              // Clamping before the offset matters at the border: with x = 0, i = −1 and dx = 1
              // the pixel compared is column 1, whereas −1 + 1 without the first clamp would give
              // column 0.
              const int xa = std::clamp(x + i, 0, work.width - 1);
              const int ya = std::clamp(y + j, 0, work.height - 1);
              for (int c = 0; c < work.channels; ++c) {
                const double diff = at(xa, ya, c) - at(xa + dx, ya + dy, c);
                distance += diff * diff;
              }
            }
          }
          // Two patches that differ only by noise of deviation h have a mean squared difference of
          // 2h² on average. Taking that off gives such patches the full weight.
          const double d = distance * norm - 2.0 * h * h;
          const double a = d > 0.0 ? d / (static_cast<double>(hf) * hf) : 0.0;
          // Beyond this the weight would be under e^−10, about 0.00005, and the table ends here.
          // The offset (0, 0) has distance 0 and weight 1, so `weightSum` can't be 0.
          if (a >= 10.0) continue;
          // The exponent is cut down to one of 2048 steps over 0 to 10. For h = 0.08 and factor
          // 0.9, a mean of 0.018 gives d = 0.0052 and a ≈ 1.003, hence step 205 and a weight of
          // about 0.3675.
          const double weight = std::exp(static_cast<float>(static_cast<int>(a * 204.8)) * -10.0f * 0.00048828125f);
          weightSum += weight;
          for (int c = 0; c < work.channels; ++c) sums[c] += weight * at(x + dx, y + dy, c);
        }
      }
      for (int c = 0; c < work.channels; ++c) {
        out.samples[static_cast<std::size_t>((y * work.width + x) * work.channels + c)] =
            static_cast<float>(sums[c] / weightSum);
      }
    }
  }
  return out;
}

TEST(Denoising, NonLocalMeansFollowsItsDefinition) {
  std::mt19937 random(17);
  std::uniform_real_distribution<float> value(0.2f, 0.6f);
  for (int channels : {1, 3}) {
    for (int patch : {1, 2}) {
      Work work{21, 37, channels, {}};
      work.samples.resize(static_cast<std::size_t>(21 * 37 * channels));
      for (float& v : work.samples) v = value(random);
      const Work ours = nonLocalMeans(work, 0.08f, 0.9f, patch, 3, kSplitLoop);
      const Work expected = referenceNonLocalMeans(work, 0.08f, 0.9f, patch, 3);
      for (std::size_t i = 0; i < ours.samples.size(); ++i) {
        // Looser than rounding alone would need: a distance that rounds into the neighbouring
        // table step changes its weight by about 0.5 %.
        ASSERT_NEAR(ours.samples[i], expected.samples[i], 2e-3f) << "sample " << i << ", channels " << channels;
      }
    }
  }
}

// The result pinned bit for bit: odd sizes cut into several bands and
// column strips, NaN and infinite samples, both channel counts, two patch and
// search sizes. A faster arrangement of the same steps must keep every bit of
// it.
TEST(Denoising, NonLocalMeansKeepsItsResultBitForBit) {
  struct Case {
    int width;
    int height;
    int channels;
    int patch;
    int search;
    // Covers the complete output, so a changed last bit in a single sample is enough to fail.
    std::uint64_t hash;
  };
  for (const Case c : {Case{75, 70, 3, 1, 3, 0xfcb55e3db8107153ull}, Case{75, 70, 1, 2, 5, 0x4d9b6c3fcd55ee98ull},
                       Case{19, 41, 3, 2, 2, 0x543c4e391017ff45ull}, Case{83, 9, 1, 1, 4, 0xe00011d14c916af3ull},
                       // Wide enough to be filtered in several column strips, the last one
                       // narrower than a patch.
                       Case{600, 40, 3, 1, 5, 0xa69fe012c32d3f27ull}, Case{515, 33, 1, 2, 4, 0x507111fa5652e9e1ull},
                       Case{257, 20, 3, 2, 2, 0xac8f83394283ef8dull}}) {
    Work work{c.width, c.height, c.channels, {}};
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        for (int ch = 0; ch < c.channels; ++ch) {
          float v = 0.2f + 0.4f * testing::hashedUnit(x, y, ch, 21);
          // Makes roughly three samples in 211 non-finite, spread over rows, columns and channels,
          // so that bands and strips meet them in different places.
          switch ((x * 5 + y * 11 + ch) % 211) {
            case 0: v = std::numeric_limits<float>::quiet_NaN(); break;
            case 1: v = std::numeric_limits<float>::infinity(); break;
            case 2: v = -std::numeric_limits<float>::infinity(); break;
            default: break;
          }
          // Appending in the order y, x, channel produces the interleaved row layout of a working
          // copy, which started without samples.
          work.samples.push_back(v);
        }
      }
    }
    // Bands one per range, several per range (the ranges' first and later
    // bands), and all on one thread.
    for (const core::ParallelForFn& loop : {kSplitLoop, kHalvesLoop, core::ParallelForFn{}}) {
      // The three loops have to give the same hash; an empty function runs the work without
      // splitting it.
      const Work out = nonLocalMeans(work, 0.08f, 0.9f, c.patch, c.search, loop);
      std::uint64_t hash = 14695981039346656037ull;  // FNV-1a over the samples' bits
      for (const float v : out.samples) {
        // Mixes in 32 bits at a time where the usual FNV-1a takes bytes, so the pinned values
        // can't be reproduced with a standard FNV tool. The multiplication wraps, as unsigned
        // arithmetic defines.
        hash = (hash ^ std::bit_cast<std::uint32_t>(v)) * 1099511628211ull;
      }
      EXPECT_EQ(hash, c.hash) << c.width << "x" << c.height << "x" << c.channels << " patch " << c.patch
                              << " search " << c.search;
    }
  }
}

TEST(Denoising, NonLocalMeansSmoothsNoiseAndKeepsFlatAreas) {
  const Work flat = grey(33, 40, [](int, int) { return 0.5f; });
  const Work same = nonLocalMeans(flat, 0.05f, 0.9f, 1, 3, kSplitLoop);
  // In a flat image the weighted mean is a mean of equal values, so only a few units of rounding
  // are allowed.
  for (float v : same.samples) ASSERT_FLOAT_EQ(v, 0.5f);
  std::mt19937 random(5);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  const Work noisy = grey(33, 40, [&](int, int) { return 0.5f + noise(random); });
  const Work smoothed = nonLocalMeans(noisy, 0.05f, 0.9f, 1, 3, {});
  const Work split = nonLocalMeans(noisy, 0.05f, 0.9f, 1, 3, kSplitLoop);
  double before = 0.0;
  double after = 0.0;
  for (std::size_t i = 0; i < noisy.samples.size(); ++i) {
    // Squared error against the true value 0.5. Both sums run over the same samples, so they can
    // be compared without dividing by the count.
    before += std::pow(noisy.samples[i] - 0.5, 2.0);
    after += std::pow(smoothed.samples[i] - 0.5, 2.0);
    ASSERT_TRUE(bitEqual(smoothed.samples[i], split.samples[i]));
  }
  // At least 70 % of the noise energy has to go.
  EXPECT_LT(after, 0.3 * before);
}

}  // namespace
}  // namespace velto::nodes::detail::restore
