// The style-transfer image work: the sRGB row source of the working copy,
// the tent resampler and the working copy's size, tile positions and the
// raised-cosine tile blend, the bilinear upsampling row source, the
// composition and the gamut-safe Lab chroma conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "core/buffer_pool.h"
#include "nodes/ai_imaging/lab_lanes.h"
#include "nodes/ai_imaging/style_pixels.h"
#include "nodes/ai_imaging/style_rows.h"
#include "nodes/ai_imaging/style_transfer.h"
#include "nodes/basic/lab_chroma.h"
#include "tests/support/same_samples.h"
#include "tests/support/test_image.h"

namespace velto::nodes::detail::styletransfer {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Runs every range of a loop on its own, in reverse, as a worker pool might.
const core::ParallelForFn kSplitLoop = [](std::size_t count,
                                          const std::function<void(std::size_t, std::size_t)>& body) {
  // A count of 3 calls body(2, 3), body(1, 2), body(0, 1). Code that relies on ascending order, or
  // on neighbouring indices sharing one call, gives other pixels here. Counting from count down to
  // 1 keeps the unsigned index from wrapping below zero.
  for (std::size_t i = count; i > 0; --i) body(i - 1, i);
};

// Compares representations, which == cannot do: +0 and -0 differ here, and a NaN equals a NaN with
// the same bits.
bool bitEqual(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The weights add up to 1, so a grey pixel's luminance is its own value. Written out here so that
// the checks on kept luminance do not lean on the code under test.
float luminance(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

// Fills interleaved RGB row by row, with channel c of pixel (x, y) at (y * width + x) * 3 + c.
// at() reads with the same formula, so the two must change together.
RgbImage rgbImage(int width, int height, const std::function<float(int x, int y, int c)>& value) {
  RgbImage image{width, height, std::vector<float>(static_cast<std::size_t>(width * height * 3))};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) image.rgb[static_cast<std::size_t>((y * width + x) * 3 + c)] = value(x, y, c);
    }
  }
  return image;
}

float at(const RgbImage& image, int x, int y, int c) {
  return image.rgb[static_cast<std::size_t>((y * image.width + x) * 3 + c)];
}

std::vector<float> row(const RowSource& rows, int width, int y) {
  // Prefilled with -1, which neither encoded nor decoded rows can contain, so a sample the source
  // forgets to write shows up in the comparison.
  std::vector<float> out(static_cast<std::size_t>(width) * 3, -1.0f);
  rows(y, out.data());
  return out;
}

// ---- The working copy's row source ------------------------------------------

TEST(WorkImageRows, EncodesClampsAndSanitises) {
  struct Case {
    float linear;
    float encoded;
  };
  // The first entry sits on the end of the linear segment: 12.92 * 0.0031308 = 0.04044994. The 0.5
  // takes the power branch, 1.055 * 0.5^(1/2.4) - 0.055 = 0.73536. The rest cover the clamp to
  // 0..1, with NaN going to 0 and infinity to 1.
  const std::vector<Case> cases = {
      {0.0031308f, 0.04044994f}, {0.5f, 0.7353570f}, {1.0f, 1.0f}, {2.0f, 1.0f},
      {-0.5f, 0.0f},             {-0.0f, 0.0f},      {kNaN, 0.0f}, {kInf, 1.0f},
  };
  core::BufferPool pool;
  const auto image = testing::makeImage(pool, static_cast<int>(cases.size()), 1, 3,
                                        [&](int x, int, int) { return cases[static_cast<std::size_t>(x)].linear; });
  const std::vector<float> out = row(workImageRows(image), image.desc.width, 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_NEAR(out[i * 3 + c], cases[i].encoded, 1e-7f) << cases[i].linear;
      // The tolerance above cannot tell -0 from +0, so the sign is checked by bits. The cases
      // -0.5, -0 and NaN must all come out as positive zero.
      if (cases[i].encoded == 0.0f) { EXPECT_TRUE(bitEqual(out[i * 3 + c], 0.0f)) << "+0, not " << out[i * 3 + c]; }
    }
  }
  // The threshold itself belongs to the linear branch. The power branch would come close enough
  // for the tolerance above, so only the exact product settles which one ran.
  EXPECT_TRUE(bitEqual(out[0], 12.92f * 0.0031308f));
}

TEST(WorkImageRows, ColourChannelsByChannelCount) {
  core::BufferPool pool;
  // Sample c of every pixel is 0.1 (c + 1): grey images repeat channel 0,
  // alpha (the last of 2 or 4) is never read.
  struct Case {
    int channels;
    std::array<float, 3> linear;
  };
  for (const Case& k : {Case{1, {0.1f, 0.1f, 0.1f}}, Case{2, {0.1f, 0.1f, 0.1f}}, Case{3, {0.1f, 0.2f, 0.3f}},
                        Case{4, {0.1f, 0.2f, 0.3f}}}) {
    const auto image = testing::makeImage(pool, 300, 2, k.channels, [](int, int, int c) { return 0.1f * (c + 1); });
    const std::vector<float> out = row(workImageRows(image), 300, 1);
    // The expected colour goes through the same row source as a single three-channel pixel. That
    // leaves the choice of channels as the only difference, and the comparison can be exact.
    const std::vector<float> expected = row(
        workImageRows(testing::makeImage(pool, 1, 1, 3, [&](int, int, int c) { return k.linear[static_cast<std::size_t>(c)]; })),
        1, 0);
    // The columns lie at both ends of the row and on either side of 256, where a source working in
    // blocks or tiles of that size would have its seam.
    for (int x : {0, 255, 256, 299}) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(out[static_cast<std::size_t>(x * 3 + c)], expected[static_cast<std::size_t>(c)])
            << k.channels << " channels, x " << x;
      }
    }
  }
}

// ---- Resampling and the working copy ----------------------------------------

TEST(TentWeights, DownAndUp) {
  struct Case {
    int source, destination, index, first;
    std::vector<float> weights;
  };
  // Positions are pixel centres in source units. For 8 to 4, output 0 has its centre at 1.0 and
  // the tent reaches 2 each way: the sources at 0.5, 1.5 and 2.5 get 0.75, 0.75 and 0.25, divided
  // by their sum 1.75. When enlarging, the tent keeps a reach of 1: output 1 of 4 to 8 lies at
  // 0.75 and gets 0.75 and 0.25.
  const std::vector<Case> cases = {
      {8, 4, 0, 0, {0.75f / 1.75f, 0.75f / 1.75f, 0.25f / 1.75f}},
      {8, 4, 1, 1, {0.125f, 0.375f, 0.375f, 0.125f}},
      {4, 8, 0, 0, {1.0f, 0.0f}},
      {4, 8, 1, 0, {0.75f, 0.25f}},
      {4, 8, 7, 2, {0.0f, 1.0f}},  // clipped at the end, normalised
  };
  for (const Case& k : cases) {
    const std::vector<WeightSpan> spans = buildTentWeights(k.source, k.destination);
    ASSERT_EQ(spans.size(), static_cast<std::size_t>(k.destination));
    const WeightSpan& span = spans[static_cast<std::size_t>(k.index)];
    EXPECT_EQ(span.first, k.first) << k.source << "->" << k.destination << " #" << k.index;
    // Zero weights count too: enlarging keeps a span of two at the borders, as in {1, 0}. The size
    // is asserted first because the loop below indexes both lists.
    ASSERT_EQ(span.weights.size(), k.weights.size()) << k.source << "->" << k.destination << " #" << k.index;
    for (std::size_t i = 0; i < k.weights.size(); ++i) EXPECT_FLOAT_EQ(span.weights[i], k.weights[i]);
  }
  // Without source pixels there is nothing to weight, and the result is an empty list rather than
  // spans that point nowhere.
  EXPECT_TRUE(buildTentWeights(0, 4).empty());
}

TEST(WorkImage, Size) {
  struct Case {
    int width, height, longSide;
    ImageSize size;
  };
  // The long side becomes longSide and the other follows in proportion, rounded, with neither
  // going below 1. 1000 x 3 at 512 gives 1.536, so 2; 3 x 1 at 1 gives 0.33, raised to 1; a long
  // side of 0 is treated as 1. Small images are enlarged: 100 x 1 at 1536 gives 15.36, so 15.
  const std::vector<Case> cases = {
      {4000, 3000, 1024, {1024, 768}}, {3000, 4000, 512, {384, 512}}, {3, 1, 1, {1, 1}},
      {1000, 3, 512, {512, 2}},        {10, 10, 0, {1, 1}},           {100, 1, 1536, {1536, 15}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(workImageSize(k.width, k.height, k.longSide), k.size) << k.width << "x" << k.height;
  }
}

TEST(WorkImage, SameSizeKeepsTheEncodedRowsAndReductionAverages) {
  core::BufferPool pool;
  // The constant 0.5 in channel 3 matches none of the colour steps of 1/16 by position, so alpha
  // read as colour would disturb the pattern.
  const auto image = testing::makeImage(pool, 300, 260, 4, [](int x, int y, int c) {
    return c == 3 ? 0.5f : static_cast<float>((x * 7 + y * 3 + c * 11) % 17) / 16.0f;
  });
  // At equal size the tent gives the pixel itself weight 1 and its neighbours, exactly one pixel
  // away, weight 0. The copy can therefore be compared for equality with the encoded rows.
  const RgbImage same = workImage(image, 300);
  ASSERT_EQ(same.width, 300);
  ASSERT_EQ(same.height, 260);
  const RowSource rows = workImageRows(image);
  for (int y : {0, 255, 256, 259}) {
    const std::vector<float> expected = row(rows, 300, y);
    for (int x = 0; x < 300; ++x) {
      for (int c = 0; c < 3; ++c) ASSERT_EQ(at(same, x, y, c), expected[static_cast<std::size_t>(x * 3 + c)]);
    }
  }
  // 3 × 1 to 1 × 1: weights 2/3, 1, 2/3 over the three encoded pixels.
  const auto strip = testing::makeImage(pool, 3, 1, 1, [](int x, int, int) { return x == 1 ? 1.0f : 0.0f; });
  // The weights add up to 7/3 and only the middle pixel is white, so the result is 1 / (7/3) =
  // 3/7. Black and white encode to 0 and 1, which keeps the sRGB curve out of the number.
  const RgbImage one = workImage(strip, 1);
  ASSERT_EQ(one.width, 1);
  ASSERT_EQ(one.height, 1);
  EXPECT_NEAR(at(one, 0, 0, 0), 3.0f / 7.0f, 1e-6f);
  EXPECT_EQ(workImage(core::ImageBuffer{}, 512).width, 0);
}

// ---- Tiling -----------------------------------------------------------------

TEST(TilePositions, SpreadEvenly) {
  // The last start is 1000 - 512 = 488. Steps of at most 512 - 128 = 384 need two of them, and
  // spreading evenly makes each 244, so the real overlap of 268 exceeds the 128 asked for. The
  // overlap is thus a minimum, and at length 513 the two tiles lie one pixel apart.
  EXPECT_EQ(tilePositions(1000, 512, 128), (std::vector<int>{0, 244, 488}));
  EXPECT_EQ(tilePositions(512, 512, 128), (std::vector<int>{0}));
  EXPECT_EQ(tilePositions(100, 512, 128), (std::vector<int>{0}));
  EXPECT_EQ(tilePositions(513, 512, 128), (std::vector<int>{0, 1}));
  EXPECT_EQ(tilePositions(40, 24, 8), (std::vector<int>{0, 16}));
}

// Counts the calls and hands each tile back unchanged.
struct EchoTiles {
  int calls = 0;
  std::vector<std::vector<float>> inputs;
  // The returned function writes through this, so the EchoTiles object has to outlive each use of
  // it.
  TileFunction function() {
    return [this](const std::vector<float>& in, std::vector<float>& out) {
      ++calls;
      inputs.push_back(in);
      out = in;
      return true;
    };
  }
};

TEST(StylizeTiled, UnchangedTilesGiveTheWorkingCopy) {
  const RgbImage work =
      rgbImage(700, 300, [](int x, int y, int c) { return static_cast<float>((x * 5 + y * 9 + c) % 23) / 22.0f; });
  EchoTiles echo;
  RgbImage out;
  // Where tiles overlap, their blend weights must amount to one. Tiles handed back unchanged then
  // reproduce the working copy, apart from the rounding that the tolerance below allows.
  ASSERT_TRUE(stylizeTiled(work, 256, 64, echo.function(), &out));
  EXPECT_EQ(echo.calls, 4 * 2);  // x at 0, 148, 296, 444; y at 0, 44
  ASSERT_EQ(out.width, 700);
  ASSERT_EQ(out.height, 300);
  for (std::size_t i = 0; i < out.rgb.size(); ++i) ASSERT_NEAR(out.rgb[i], work.rgb[i], 2e-6f) << i;
}

TEST(StylizeTiled, SmallCopiesAreMirroredIntoOneTile) {
  // Channel 0 holds x + 100 * y, which is unique for each pixel because x stays below 100. A value
  // found in the tile therefore names the pixel it was mirrored from.
  const RgbImage work = rgbImage(100, 50, [](int x, int y, int c) { return static_cast<float>(x + 100 * y + c); });
  EchoTiles echo;
  RgbImage out;
  ASSERT_TRUE(stylizeTiled(work, 128, 32, echo.function(), &out));
  ASSERT_EQ(echo.calls, 1);
  const std::vector<float>& tile = echo.inputs[0];
  auto tilePixel = [&](int c, int r) { return tile[static_cast<std::size_t>((r * 128 + c) * 3)]; };
  EXPECT_EQ(tilePixel(100, 0), at(work, 98, 0, 0));   // reflected without repeating the edge
  EXPECT_EQ(tilePixel(127, 60), at(work, 71, 38, 0));  // 127 → 198 − 127 = 71, 60 → 98 − 60 = 38
  // With a single tile there is nothing to blend, so the values must come back exactly, and the
  // mirrored border must be cut off again.
  for (std::size_t i = 0; i < out.rgb.size(); ++i) ASSERT_EQ(out.rgb[i], work.rgb[i]);

  // One pixel wide: every tile column is that pixel.
  const RgbImage column = rgbImage(1, 3, [](int, int y, int) { return static_cast<float>(y); });
  EchoTiles single;
  ASSERT_TRUE(stylizeTiled(column, 4, 1, single.function(), &out));
  // Tile row 3 lies one past the image's last row and reflects to 2 * (3 - 1) - 3 = 1, hence the
  // value 1. Across, the mirror period 2 * (1 - 1) is zero, so a width of one needs handling of
  // its own.
  for (int c = 0; c < 4; ++c) EXPECT_EQ(single.inputs[0][static_cast<std::size_t>((3 * 4 + c) * 3)], 1.0f) << c;
}

TEST(StylizeTiled, RaisedCosineAcrossTheOverlap) {
  // Positions 0 and 16, overlap 8: the first tile answers 0, the second 1.
  const RgbImage work = rgbImage(40, 1, [](int, int, int) { return 0.5f; });
  int calls = 0;
  RgbImage out;
  ASSERT_TRUE(stylizeTiled(work, 24, 8,
                           [&](const std::vector<float>& in, std::vector<float>& o) {
                             // The answer depends on the call number, so this also fixes the
                             // order: the left tile is asked for first.
                             o.assign(in.size(), calls++ == 0 ? 0.0f : 1.0f);
                             return true;
                           },
                           &out));
  for (int x = 0; x < 40; ++x) {
    float expected = x < 16 ? 0.0f : 1.0f;
    // The ramp is taken at pixel centres, which makes it symmetric: x = 16 gives about 0.0096 and
    // x = 23 about 0.9904, adding up to 1. Without the half-pixel shift the second tile would
    // start at exactly 0 and never reach its mirror value.
    if (x >= 16 && x < 24) expected = 0.5f - 0.5f * std::cos(3.1415927f * (static_cast<float>(x - 16) + 0.5f) / 8.0f);
    EXPECT_NEAR(at(out, x, 0, 1), expected, 1e-6f) << x;
  }
}

TEST(StylizeTiled, OverlapIsClampedToTheTile) {
  const RgbImage work = rgbImage(40, 10, [](int, int, int) { return 0.25f; });
  auto calls = [&](int overlap) {
    EchoTiles echo;
    RgbImage out;
    EXPECT_TRUE(stylizeTiled(work, 16, overlap, echo.function(), &out));
    return echo.calls;
  };
  // An overlap below zero counts as 0, and one as wide as the tile or wider as 15, so the step
  // never falls under one pixel. The last start is 40 - 16 = 24: steps of 16 need 3 tiles, steps
  // of 1 need 25.
  EXPECT_EQ(calls(-5), calls(0));
  EXPECT_EQ(calls(0), 3);
  EXPECT_EQ(calls(100), calls(15));
  EXPECT_EQ(calls(15), 25);
}

TEST(StylizeTiled, FailuresLeaveTheOutputAlone) {
  const RgbImage work = rgbImage(1000, 10, [](int, int, int) { return 0.5f; });
  // A recognisable earlier content for the output. A failed call must leave both its size and its
  // samples as they were, so the result can only be handed over once all tiles have succeeded.
  const RgbImage marker = rgbImage(1, 1, [](int, int, int) { return 7.0f; });
  struct Case {
    const char* what;
    TileFunction tile;
  };
  int calls = 0;
  const std::vector<Case> cases = {
      {"false on the second tile",
       [&](const std::vector<float>& in, std::vector<float>& out) {
         out = in;
         return ++calls < 2;
       }},
      {"a tile of another size",
       [](const std::vector<float>& in, std::vector<float>& out) {
         out.assign(in.size() - 3, 0.0f);
         return true;
       }},
  };
  for (const Case& k : cases) {
    RgbImage out = marker;
    EXPECT_FALSE(stylizeTiled(work, 512, 128, k.tile, &out)) << k.what;
    EXPECT_EQ(out.width, 1) << k.what;
    EXPECT_EQ(out.rgb, marker.rgb) << k.what;
  }
  // The working copy needs three tiles of 512. The first answered true and the second false, so a
  // count of 2 shows that the third was not asked for.
  EXPECT_EQ(calls, 2);
  EchoTiles echo;
  RgbImage out;
  // A null output, a tile size of 0 and a 2 x 2 image with 11 floats instead of 12 are all refused
  // up front; the call count of 0 below confirms that no tile was processed.
  EXPECT_FALSE(stylizeTiled(work, 512, 128, echo.function(), nullptr));
  EXPECT_FALSE(stylizeTiled(work, 0, 128, echo.function(), &out));
  EXPECT_FALSE(stylizeTiled(RgbImage{2, 2, std::vector<float>(11)}, 512, 128, echo.function(), &out));
  EXPECT_EQ(echo.calls, 0);
}

// ---- Back to full size and composition --------------------------------------

TEST(UpsampledRows, BilinearThenDecoded) {
  const RgbImage styled = rgbImage(2, 1, [](int x, int, int c) { return x == 0 ? 0.2f : 0.6f + 0.1f * c; });
  const RowSource rows = upsampledRows(styled, 4, 3);
  ASSERT_TRUE(rows);
  auto decode = [](float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); };
  for (int y = 0; y < 3; ++y) {
    const std::vector<float> out = row(rows, 4, y);
    for (int c = 0; c < 3; ++c) {
      const float right = 0.6f + 0.1f * static_cast<float>(c);
      // Output column 1 has its centre at 0.75 in source units, a quarter of the way from the
      // first centre to the second; the outer columns are clamped to the nearest pixel. The mix
      // happens on encoded values: channel 0 gives 0.75 * 0.2 + 0.25 * 0.6 = 0.3, then decodes to
      // about 0.073. Decoding before mixing would give about 0.104.
      const std::array<float, 4> encoded = {0.2f, 0.75f * 0.2f + 0.25f * right, 0.25f * 0.2f + 0.75f * right, right};
      for (int x = 0; x < 4; ++x) {
        EXPECT_NEAR(out[static_cast<std::size_t>(x * 3 + c)], decode(encoded[static_cast<std::size_t>(x)]), 1e-6f);
      }
    }
  }
  // An image without pixels yields an empty function, so a caller can test the row source before
  // using it.
  EXPECT_FALSE(upsampledRows(RgbImage{}, 4, 3));
}

TEST(ComposeStyled, StrengthZeroReturnsTheInput) {
  core::BufferPool pool;
  for (int channels : {3, 4}) {
    auto input = testing::makeImage(pool, 300, 260, channels, [](int x, int y, int c) {
      // The samples run from -0.5 to 1.5, so clamping the input anywhere on the way would be
      // noticed.
      return c == 3 ? 0.3f : static_cast<float>((x + 2 * y + 5 * c) % 13) / 6.0f - 0.5f;
    });
    input.desc.originPath = "/pictures/in.tif";
    const RowSource rows = [](int, float* out) {
      // At strength 0 the 3.0 drops out as in + 0 * (3 - in). The NaN does not, because 0 * NaN is
      // NaN, so that channel depends on the rule that a result which is not finite keeps the
      // input.
      for (int i = 0; i < 300 * 3; ++i) out[i] = (i % 3 == 0) ? kNaN : 3.0f;
    };
    for (bool keep : {false, true}) {
      const core::ImageBuffer out = composeStyled(input, rows, 0.0f, keep, pool, kSplitLoop);
      ASSERT_EQ(out.desc.channels, channels);
      EXPECT_EQ(out.desc.originPath, "/pictures/in.tif");
      for (int y : {0, 200, 256, 259}) {
        for (int x : {0, 255, 256, 299}) {
          for (int c = 0; c < channels; ++c) ASSERT_EQ(out.pixel(x, y, c), input.pixel(x, y, c)) << x << "," << y;
        }
      }
    }
  }
}

TEST(ComposeStyled, MixesTheRowColour) {
  core::BufferPool pool;
  const auto input = testing::makeImage(pool, 300, 2, 2, [](int, int, int c) { return c == 0 ? 0.4f : 0.75f; });
  const RowSource rows = [](int y, float* out) {
    for (int x = 0; x < 300; ++x) {
      out[x * 3] = y == 0 ? 0.8f : kInf;
      out[x * 3 + 1] = 0.2f;
      out[x * 3 + 2] = 0.0f;
    }
  };
  // Per channel the mix is in + 0.25 * (target - in): 0.4 becomes 0.5, 0.35 and 0.3 for targets
  // 0.8, 0.2 and 0. The empty loop argument is allowed and has to give a complete image as well.
  const core::ImageBuffer out = composeStyled(input, rows, 0.25f, false, pool, {});
  ASSERT_EQ(out.desc.channels, 4);  // grey with alpha: colour plus the alpha
  for (int x : {0, 299}) {
    EXPECT_FLOAT_EQ(out.pixel(x, 0, 0), 0.4f + 0.25f * 0.4f);
    EXPECT_FLOAT_EQ(out.pixel(x, 0, 1), 0.4f - 0.25f * 0.2f);
    EXPECT_FLOAT_EQ(out.pixel(x, 0, 2), 0.3f);
    EXPECT_EQ(out.pixel(x, 0, 3), 0.75f);
    EXPECT_EQ(out.pixel(x, 1, 0), 0.4f) << "an infinite mix keeps the input";
  }
  // An empty row source or an input without pixels gives an image of width 0, which callers can
  // test for.
  EXPECT_EQ(composeStyled(input, RowSource{}, 1.0f, false, pool, {}).desc.width, 0);
  EXPECT_EQ(composeStyled(core::ImageBuffer{}, rows, 1.0f, false, pool, {}).desc.width, 0);
}

// The composition runs its mix sample by sample over a row; every pixel
// must come out as the per-pixel rule gives it, with NaN, infinite and
// negative samples on both sides, with and without the luminance kept.
TEST(ComposeStyled, AgreesWithThePerPixelRule) {
  // Besides the non-finite values the list holds both zeros, 3e38 near the float maximum and the
  // subnormal 1e-40, where intermediate results overflow or lose precision.
  const std::vector<float> specials = {kNaN, kInf, -kInf, -0.5f, 0.0f, -0.0f, 1.0f, 3e38f, 1e-40f};
  std::uint32_t h = 3;
  // A generator with a fixed start, so each run of the test sees the same samples. The top eight
  // bits pick a special value in 24 of 256 cases; the others give numbers from -0.1 up to 1.3. The
  // state is shared, so the input has to be drawn before the targets for the data to stay the
  // same.
  const auto sample = [&h, &specials](std::uint32_t salt) {
    h = h * 1664525u + 1013904223u + salt;
    const std::uint32_t pick = h >> 24;
    return pick < 24 ? specials[pick % specials.size()] : static_cast<float>(h >> 8) / 16777216.0f * 1.4f - 0.1f;
  };
  constexpr int kWidth = 300;
  core::BufferPool pool;
  const auto input = testing::makeImage(pool, kWidth, 3, 4, [&](int, int, int c) { return c == 3 ? 0.5f : sample(1); });
  std::vector<float> targets(static_cast<std::size_t>(kWidth) * 3 * 3);
  for (float& v : targets) v = sample(2);
  const RowSource rows = [&targets](int y, float* out) {
    std::copy_n(targets.begin() + static_cast<std::ptrdiff_t>(y) * kWidth * 3, kWidth * 3, out);
  };
  for (bool keep : {false, true}) {
    for (float strength : {0.3f, 1.0f}) {
      const core::ImageBuffer out = composeStyled(input, rows, strength, keep, pool, kSplitLoop);
      for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          std::array<float, 3> in = {input.pixel(x, y, 0), input.pixel(x, y, 1), input.pixel(x, y, 2)};
          const float* row = targets.data() + (static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * 3;
          std::array<float, 3> t = {row[0], row[1], row[2]};
          if (keep) {
            const float lum = luminanceOf(in[0], in[1], in[2]);
            // Written as a positive test so that a NaN luminance also takes the other branch.
            // There the target becomes the input itself, and the mix leaves the pixel as it was.
            if (lum > 0.0f) {
              // Negative target components are raised to zero before the Lab conversion. The
              // comparison form lets NaN through, where a min or max could swallow it, so the
              // expected bits follow the same path.
              const std::array<float, 3> lab =
                  linearRgbToLab(t[0] < 0.0f ? 0.0f : t[0], t[1] < 0.0f ? 0.0f : t[1], t[2] < 0.0f ? 0.0f : t[2]);
              t = colorize::labChromaToLinearRgbInGamut(lum, lab[1], lab[2]);
            } else {
              t = in;
            }
          }
          for (std::size_t c = 0; c < 3; ++c) {
            const float o = in[c] + strength * (t[c] - in[c]);
            // The fallback works per channel: one infinite target keeps the input in that channel
            // while the other two still mix.
            if (std::isfinite(o)) in[c] = o;
            ASSERT_TRUE(bitEqual(out.pixel(x, y, static_cast<int>(c)), in[c]))
                << keep << " " << strength << " " << x << "," << y << " " << c;
          }
        }
      }
    }
  }
}

TEST(ComposeStyled, KeepLuminanceTakesOnlyTheChroma) {
  core::BufferPool pool;
  // Column 0: a light grey; column 1: black; column 2: mixed signs at no luminance.
  const std::array<std::array<float, 3>, 3> colours = {{{0.7f, 0.7f, 0.7f}, {0.0f, 0.0f, 0.0f}, {0.5f, -0.2f, 0.0f}}};
  const auto input =
      testing::makeImage(pool, 3, 1, 3, [&](int x, int, int c) { return colours[static_cast<std::size_t>(x)][static_cast<std::size_t>(c)]; });
  const RowSource saturatedBlue = [](int, float* out) {
    for (int x = 0; x < 3; ++x) {
      out[x * 3] = -0.1f;
      out[x * 3 + 1] = 0.0f;
      out[x * 3 + 2] = 1.0f;
    }
  };
  // Blue has a luminance of only 0.0722, and its full chroma does not fit at 0.7 without negative
  // components. The chroma has to shrink, so the checks ask for the luminance, for no negative
  // value and for a colour still leaning to blue.
  const core::ImageBuffer out = composeStyled(input, saturatedBlue, 1.0f, true, pool, kSplitLoop);
  const float r = out.pixel(0, 0, 0);
  const float g = out.pixel(0, 0, 1);
  const float b = out.pixel(0, 0, 2);
  EXPECT_NEAR(luminance(r, g, b), 0.7f, 1e-5f);
  EXPECT_GE(std::min({r, g, b}), 0.0f);
  EXPECT_GT(b, r);
  // Column 2 has 0.2126 * 0.5 - 0.7152 * 0.2 = -0.037. Without a positive luminance there is
  // nothing to scale a chroma to, so both columns must return their input exactly, even at full
  // strength.
  for (int x : {1, 2}) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(out.pixel(x, 0, c), colours[static_cast<std::size_t>(x)][static_cast<std::size_t>(c)]) << x;
    }
  }
}

TEST(LabChromaInGamut, KeepsLuminanceAndStaysNonNegative) {
  struct Case {
    float y, a, b;
  };
  for (const Case& k : {Case{0.9f, -80.0f, 60.0f}, Case{0.5f, -80.0f, 0.0f}, Case{0.2f, 100.0f, 0.0f},
                        Case{0.05f, 0.0f, -120.0f}, Case{0.3f, 10.0f, 5.0f}}) {
    const std::array<float, 3> rgb = colorize::labChromaToLinearRgbInGamut(k.y, k.a, k.b);
    EXPECT_GE(std::min({rgb[0], rgb[1], rgb[2]}), 0.0f) << k.y << " " << k.a << " " << k.b;
    // The allowed error grows with the luminance, from 2.1e-5 at 0.05 to 3.8e-5 at 0.9, because
    // float rounding scales with the values.
    EXPECT_NEAR(luminance(rgb[0], rgb[1], rgb[2]), k.y, 2e-5f * (1.0f + k.y)) << k.y << " " << k.a << " " << k.b;
  }
  // In gamut already: the plain conversion.
  EXPECT_EQ(colorize::labChromaToLinearRgbInGamut(0.3f, 10.0f, 5.0f), colorize::labChromaToLinearRgb(0.3f, 10.0f, 5.0f));
}

// Any NaN matches any other, since its payload may depend on the order of operations. For all
// other values the bits decide, including the sign of zero.
bool sameValue(float a, float b) { return bitEqual(a, b) || (std::isnan(a) && std::isnan(b)); }

// (Y, a, b) triples: every luminance with every pair of chroma values.
std::vector<float> chromaGrid(const std::vector<float>& levels, const std::vector<float>& chroma) {
  std::vector<float> triples;
  for (float y : levels) {
    for (float a : chroma) {
      for (float b : chroma) triples.insert(triples.end(), {y, a, b});
    }
  }
  return triples;
}

// The gamut-safe row conversion of `triples` against the single-pixel form.
void expectGamutRowAgrees(const std::vector<float>& triples) {
  // The row form converts in place, so it works on a copy and the original triples stay available
  // for the single-pixel calls and the failure text.
  std::vector<float> rows = triples;
  colorize::labChromaToLinearRgbInGamutRow(rows.data(), rows.size() / 3);
  for (std::size_t p = 0; p < triples.size(); p += 3) {
    const std::array<float, 3> one = colorize::labChromaToLinearRgbInGamut(triples[p], triples[p + 1], triples[p + 2]);
    for (std::size_t c = 0; c < 3; ++c) {
      // A fatal assertion inside a helper leaves only the helper. The calling test continues after
      // it, though it is marked as failed.
      ASSERT_TRUE(sameValue(rows[p + c], one[c])) << triples[p] << " " << triples[p + 1] << " " << triples[p + 2];
    }
  }
}

// The row forms convert eight pixels at a time; every pixel must come out
// exactly as the single-pixel forms give it, also in a last, partial group.
TEST(LabRows, AgreeWithSinglePixels) {
  // 0.008856452 is where Lab's lightness curve changes from its linear part to the cube root. The
  // values around it put both branches into one group of eight, so a lane-wise choice is tested
  // and not just a whole group on one side.
  const std::vector<float> levels = {0.0f,  -0.0f, 1e-6f, 0.004f, 0.008856452f, 0.0089f, 0.05f, 0.18f,
                                     0.5f,  0.93f, 1.0f,  2.5f,   40.0f,        -0.3f,  kNaN,  kInf};
  const std::vector<float> chroma = {0.0f, 12.5f, -40.0f, 80.0f, -127.0f, 3.0f, kNaN};
  std::vector<float> triples = chromaGrid(levels, chroma);
  triples.insert(triples.end(), {0.3f, 20.0f, -10.0f});  // 785 pixels: the last group is partial
  // 16 luminances times 49 chroma pairs are 784 pixels, an exact multiple of 8, so the extra one
  // is needed. The check stops an edit of the lists from quietly losing the partial group.
  ASSERT_NE(triples.size() / 3 % 8, 0u);
  expectGamutRowAgrees(triples);

  std::vector<float> rgb;
  for (float r : levels) {
    for (float g : {0.0f, 0.0031f, 0.2f, 0.9f, 7.0f}) {
      for (float b : {0.0f, 0.01f, 0.6f, 1.0f, kNaN}) {
        // Drops only the -0.3 level. The negated comparison keeps -0 and NaN, which a test for r
        // >= 0 would treat differently in the NaN case.
        if (!(r < 0.0f)) rgb.insert(rgb.end(), {r, g, b});
      }
    }
  }
  // Cube roots across many binades and mantissas.
  for (float v = 0.0089f; v < 1e6f; v *= 1.0137f) rgb.insert(rgb.end(), {v, v * 0.77f, v * 1.31f});
  ASSERT_NE(rgb.size() / 3 % 8, 0u);
  std::vector<float> lab = rgb;
  linearRgbToLabRow(lab.data(), lab.size() / 3);
  // The same into planes, the triples left as they were.
  const std::size_t count = rgb.size() / 3;
  std::vector<float> planes(rgb.size());
  std::vector<float> read = rgb;
  // The three planes lie one after the other in a single buffer, count floats each. The source
  // pointer is not const, so a copy is passed and compared with the original below.
  linearRgbToLabPlanes(read.data(), planes.data(), planes.data() + count, planes.data() + 2 * count, count);
  for (std::size_t p = 0; p < rgb.size(); p += 3) {
    const std::array<float, 3> one = linearRgbToLab(rgb[p], rgb[p + 1], rgb[p + 2]);
    for (std::size_t c = 0; c < 3; ++c) {
      ASSERT_TRUE(sameValue(lab[p + c], one[c])) << rgb[p] << " " << rgb[p + 1] << " " << rgb[p + 2] << " " << c;
      // p steps through interleaved floats, so p / 3 is the pixel and c * count the start of its
      // plane.
      ASSERT_TRUE(sameValue(planes[c * count + p / 3], one[c])) << rgb[p] << " " << rgb[p + 1] << " " << rgb[p + 2] << " " << c;
      ASSERT_TRUE(bitEqual(read[p + c], rgb[p + c])) << p / 3 << " " << c;
    }
  }
}

// Luminances where restoring the luminance can round a tiny negative
// component to zero or overflow (subnormal, barely positive, huge), or where
// nothing is scaled (zero, negative, NaN, infinite), under chroma on both
// sides of the gamut: the bisection's steps decide as the single-pixel form.
TEST(LabRows, ExtremeLuminancesAgreeWithSinglePixels) {
  // 1e-45 rounds to the smallest subnormal float, where halving already gives zero. With 15 chroma
  // values on each axis this makes 17 * 225 = 3825 pixels, which again ends in a group of one.
  const std::vector<float> levels = {1e-45f, 3e-45f, 1e-43f, 1e-40f, 1e-38f, 1e-35f, 1e-30f, 1e-20f, 1e-12f,
                                     0.0f,   -0.0f,  -1e-30f, 1e20f, 1e30f,  3e38f,  kInf,   kNaN};
  const std::vector<float> chroma = {-1e30f, -127.0f, -80.0f, -12.5f, -1e-3f, -1e-30f, 0.0f, 1e-30f,
                                     1e-3f,  12.5f,   80.0f,  127.0f, 1e30f,  -kInf,   kInf};
  expectGamutRowAgrees(chromaGrid(levels, chroma));
}

// A long row where pixels inside and outside the gamut alternate at random:
// the row form bisects only those outside, in lanes of their own, and puts
// each back where it came from, as the single-pixel form gives it.
TEST(LabRows, ScatteredOutOfGamutPixelsComeBackInPlace) {
  std::vector<float> triples;
  std::uint32_t h = 7;
  // Fixed start and multiplier give the same row in each run. next() returns values from 0 up to
  // but not including 1, in steps of 2^-24 that a float holds exactly.
  auto next = [&h] {
    h = h * 1664525u + 1013904223u;
    return static_cast<float>(h >> 8) / 16777216.0f;
  };
  for (int i = 0; i < 1029; ++i) {
    const float y = 0.02f + next();
    const float spread = next() < 0.2f ? 110.0f : 8.0f;  // about one in five far out
    // The calls inside the braces are evaluated from left to right, so a and b receive their
    // random numbers in a fixed order.
    triples.insert(triples.end(), {y, spread * (2.0f * next() - 1.0f), spread * (2.0f * next() - 1.0f)});
  }
  std::vector<float> rows = triples;
  colorize::labChromaToLinearRgbInGamutRow(rows.data(), rows.size() / 3);
  int reduced = 0;
  for (std::size_t p = 0; p < triples.size(); p += 3) {
    const std::array<float, 3> one = colorize::labChromaToLinearRgbInGamut(triples[p], triples[p + 1], triples[p + 2]);
    const std::array<float, 3> full = colorize::labChromaToLinearRgb(triples[p], triples[p + 1], triples[p + 2]);
    // Counts the pixels that the gamut step changed compared with the plain conversion.
    reduced += one != full ? 1 : 0;
    for (std::size_t c = 0; c < 3; ++c) ASSERT_TRUE(bitEqual(rows[p + c], one[c])) << p / 3 << " " << c;
  }
  // Guards the data rather than the conversion: out of 1029 pixels a good part must be reduced and
  // a good part left alone, or the row would not exercise the scattering.
  EXPECT_GT(reduced, 100);
  EXPECT_LT(reduced, 900);
}

// Rows whose pixels outside the gamut sit where the row form's lanes, groups
// of eight, chunks of 256 and batches of 32 begin and end: each row pixel by
// pixel as the single-pixel form gives it. `outside` lists pixels given a
// chroma far out; `odd` pixels (outside too) a luminance or chroma the
// bisection must scale, or a NaN, infinite or negative sample.
TEST(LabRows, OutOfGamutPixelsAtLaneAndChunkEdgesAgreeWithSinglePixels) {
  struct Odd {
    std::size_t at;
    float y, a, b;
  };
  struct Case {
    const char* name;
    std::size_t width;
    // Has to be in ascending order, because it is compared as a whole with a list collected from
    // left to right.
    std::vector<std::size_t> outside;
    // A pixel must not appear in both lists. The odd ones are removed from the reduced pixels
    // before the comparison but not from `outside`, so a shared index would fail the test.
    std::vector<Odd> odd;
  };
  std::vector<std::size_t> everyPixel(520);
  for (std::size_t i = 0; i < everyPixel.size(); ++i) everyPixel[i] = i;
  std::vector<std::size_t> acrossChunk;  // more than a batch, over the first chunk's end
  // 45 pixels, 230 to 274: more than one batch of 32, with the chunk boundary at 256 inside the
  // run.
  for (std::size_t i = 230; i < 275; ++i) acrossChunk.push_back(i);
  // The widths matter as much as the positions: 7 has no full group, 8 has no remainder, 17 leaves
  // a single pixel, 300 ends chunk two after 44 pixels, and 520 is two chunks of 256 plus one
  // group.
  const std::vector<Case> cases = {
      {"one partial group, one lane out", 7, {3}, {}},
      {"a whole group, none out", 8, {}, {}},
      {"a whole group, all eight out", 8, {0, 1, 2, 3, 4, 5, 6, 7}, {}},
      {"first and last lane of each group, a last group of one", 17, {0, 7, 8, 15, 16}, {}},
      {"the last lanes of a group only", 24, {12, 13, 14, 15}, {}},
      {"around the chunk's end", 300, {7, 8, 255, 256, 299}, {}},
      {"a run over the chunk's end", 301, acrossChunk, {}},
      {"every pixel, several batches and chunks", 520, everyPixel, {}},
      {"a zero and a subnormal luminance in a batch of 32 out", 40,
       {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31},
       {{5, 0.0f, 1e-3f, -1e-3f}, {20, 1e-40f, -80.0f, 90.0f}}},
      {"tiny luminances and huge chroma in different batches", 90, {0, 1, 2, 3, 40, 41, 42, 43, 44, 45},
       {{37, 1e-30f, 100.0f, -20.0f}, {38, 3e-45f, -120.0f, 0.0f}, {80, 0.4f, 1e30f, 50.0f}, {81, 0.4f, -kInf, 60.0f}}},
      {"NaN, infinite and negative samples beside lanes out", 21, {1, 2, 9, 18},
       {{0, kNaN, 90.0f, 0.0f}, {3, 0.3f, kNaN, -70.0f}, {8, kInf, 50.0f, 50.0f}, {10, -0.3f, 60.0f, -60.0f},
        {17, 0.5f, 100.0f, kInf}, {19, -0.0f, -90.0f, 40.0f}, {20, 1e-38f, kNaN, kNaN}}},
  };
  for (const Case& k : cases) {
    std::vector<float> triples;
    for (std::size_t i = 0; i < k.width; ++i) {
      // Luminance and chroma repeat with periods of 101 and 13, which share no factor with 8. A
      // given lane therefore sees changing values, and a result written to the wrong pixel differs
      // from the expected one.
      const float y = 0.05f + 0.9f * static_cast<float>((i * 37) % 101) / 100.0f;
      const float t = static_cast<float>(i % 13) / 12.0f;
      triples.insert(triples.end(), {y, 6.0f - 12.0f * t, 4.0f * t - 2.0f});  // inside the gamut
    }
    for (std::size_t i : k.outside) {
      const float t = static_cast<float>(i % 11) / 10.0f;
      triples[i * 3] = 0.1f + 0.2f * t;
      triples[i * 3 + 1] = 100.0f + 20.0f * t;
      triples[i * 3 + 2] = -80.0f;
    }
    // Applied last, over the base values, so the exact sample listed in the case is what reaches
    // the conversion.
    for (const Odd& o : k.odd) {
      triples[o.at * 3] = o.y;
      triples[o.at * 3 + 1] = o.a;
      triples[o.at * 3 + 2] = o.b;
    }
    std::vector<float> expected;
    std::vector<std::size_t> reduced;
    for (std::size_t p = 0; p < triples.size(); p += 3) {
      const std::array<float, 3> one = colorize::labChromaToLinearRgbInGamut(triples[p], triples[p + 1], triples[p + 2]);
      const std::array<float, 3> full = colorize::labChromaToLinearRgb(triples[p], triples[p + 1], triples[p + 2]);
      // Compared by bits, since a NaN is unequal to itself and would count an unchanged pixel as
      // reduced.
      if (std::memcmp(one.data(), full.data(), sizeof one) != 0) reduced.push_back(p / 3);
      expected.insert(expected.end(), one.begin(), one.end());
    }
    // The pixels listed as out, and only they, are reduced (the odd ones aside).
    std::erase_if(reduced, [&k](std::size_t i) {
      return std::any_of(k.odd.begin(), k.odd.end(), [i](const Odd& o) { return o.at == i; });
    });
    EXPECT_EQ(reduced, k.outside) << k.name;
    std::vector<float> rows = triples;
    colorize::labChromaToLinearRgbInGamutRow(rows.data(), k.width);
    // Yields the index of the first differing float, or the full size when there is none. at / 3
    // is then the pixel and at / 3 * 3 its first float; the message is only evaluated on a
    // failure, when that index lies inside the row.
    const std::size_t at = testing::firstDifferentSample(rows, expected);
    EXPECT_EQ(at, expected.size()) << k.name << ": pixel " << at / 3 << " (" << triples[at / 3 * 3] << ", "
                                   << triples[at / 3 * 3 + 1] << ", " << triples[at / 3 * 3 + 2] << ")";
    // The same from planes.
    std::vector<float> planes(triples.size());
    for (std::size_t i = 0; i < k.width; ++i) {
      for (std::size_t c = 0; c < 3; ++c) planes[c * k.width + i] = triples[i * 3 + c];
    }
    std::vector<float> fromPlanes(triples.size());
    // This form reads Y, a and b from separate planes and writes interleaved RGB to a buffer of
    // its own. Both forms must match the same expected row, so a change to one has to be carried
    // over to the other.
    colorize::labChromaToLinearRgbInGamutRow(planes.data(), planes.data() + k.width, planes.data() + 2 * k.width,
                                             fromPlanes.data(), k.width);
    EXPECT_EQ(testing::firstDifferentSample(fromPlanes, expected), expected.size()) << k.name << " (planes)";
  }
}

}  // namespace
}  // namespace velto::nodes::detail::styletransfer
