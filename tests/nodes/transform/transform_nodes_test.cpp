// The transform nodes that keep pixels on the grid or resample them as a
// whole (crop, resize, letterbox, flip, move, rotate, transform) against
// references computed here, on generated images whose sides are not
// multiples of the tile.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/color.h"
#include "core/dense_image.h"
#include "core/messages.h"
#include "core/resample.h"
#include "engine/area_downsample.h"
#include "nodes/transform/resampling.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"
#include "tests/nodes/transform/transform_test_support.h"
#include "tests/support/message_locale_guard.h"

namespace velto::nodes::detail {
namespace {

using testing::Params;
using testing::pattern;
using testing::sameBits;

// Builds an input with image() or blank(), runs a node by its identifier with a list of parameters
// and sometimes a render scale, and compares size, samples, warnings or errors with values worked
// out beside it. Expected samples are mostly given as a function of output position and channel,
// which expectPixels checks against the output. Where parameters change nothing, the holders of
// input and output are compared. The inner steps resamplePixels and copyByIndexTables are also
// called directly, with a context made from a node's descriptor; the resize test then uses
// resamplePixels as its reference. Sizes too large to hold go through runNode, since those runs
// are expected to end in an error.
class TransformNodes : public testing::TransformNodeTest {};

// ---- Crop ------------------------------------------------------------------------

TEST_F(TransformNodes, CropWithEveryParameterZeroPassesTheInputValueOn) {
  const core::Value in = image(30, 20, 3);
  const auto e = evaluate("velto.transform.crop", {in});
  // Comparing holders asks for the input value itself; a copy with equal pixels would fail here.
  EXPECT_EQ(e.output().holder, in.holder);
}

TEST_F(TransformNodes, CropCutsTheRectangleAcrossTileBorders) {
  const core::Value in = image(300, 270, 4);
  // A height of 0 means down to the lower edge: 270 − 3 = 267 rows. The cut takes source columns
  // 20 to 289 and so crosses the tile border at 256, while the output has its own border at its
  // column 256, which is source column 276.
  const auto e = evaluate("velto.transform.crop", {in}, {{"x", 20LL}, {"y", 3LL}, {"width", 270LL}, {"height", 0LL}});
  const core::ImageBuffer* out = e.image();
  // e.image() is dereferenced below, so the test has to stop here when there is no output image.
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->desc.width, 270);
  EXPECT_EQ(out->desc.height, 267);
  expectPixels(*out, [&](int x, int y, int c) { return pixelOf(in, x + 20, y + 3, c); });
}

// The render scale applies to the parameters and not to the input, which already has its preview
// size. That is why the height, left unset, stays at the full 200 rows.
TEST_F(TransformNodes, CropScalesAndRoundsAtARenderScale) {
  const core::Value in = image(300, 200, 1);
  // x 101 at 0.5: 50.5 rounds away from zero to 51; a width of 1 stays 1 pixel.
  const auto e = evaluate("velto.transform.crop", {in}, {{"x", 101LL}, {"width", 1LL}}, 0.5f);
  const core::ImageBuffer* out = e.image();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->desc.width, 1);
  EXPECT_EQ(out->desc.height, 200);
  // Truncation, or rounding halves to the even number, would turn 50.5 into 50 and read the column
  // to the left.
  EXPECT_EQ(out->pixel(0, 7, 0), pixelOf(in, 51, 7, 0));
  // Small enough that x and y round to 0: the input passes through.
  const auto tiny = evaluate("velto.transform.crop", {in}, {{"x", 1LL}, {"y", 1LL}}, 0.25f);
  EXPECT_EQ(tiny.output().holder, in.holder);
}

TEST_F(TransformNodes, CropOutsideTheImageWarnsAndGivesAPlaceholder) {
  struct Row {
    int channels;
    core::MessageLocale locale;
    std::string warning;
  };
  for (const Row& row : {Row{4, core::MessageLocale::German,
                             "Ausschnitt liegt außerhalb des Bildes (40x30) — 1x1-Platzhalter statt Ergebnis."},
                         Row{3, core::MessageLocale::English,
                             "Crop is outside the image (40x30) — 1x1 placeholder instead of a result."}}) {
    // The guard lives for one pass of the loop and stands before evaluate(), so the node words its
    // warning under the locale of this row.
    testing::MessageLocaleGuard locale(row.locale);
    core::Value in = image(40, 30, row.channels);
    // The last column of a 40 pixel wide image is 39, so x 40 is the smallest offset that leaves
    // nothing to cut out.
    const auto e = evaluate("velto.transform.crop", {in}, {{"x", 40LL}});
    ASSERT_EQ(e.ctx->warnings.size(), 1u);
    EXPECT_EQ(e.ctx->warnings[0], row.warning);
    const core::ImageBuffer* out = e.image();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->desc.width, 1);
    EXPECT_EQ(out->desc.height, 1);
    // The placeholder is opaque black: colour samples are 0 and alpha is 1. The row with three
    // channels has no alpha, so all its samples are 0.
    for (int c = 0; c < row.channels; ++c) EXPECT_EQ(out->pixel(0, 0, c), c == 3 ? 1.0f : 0.0f);
  }
}

// ---- Resampling choice -------------------------------------------------------------

TEST_F(TransformNodes, ResamplingRuleCallsTheResamplerItsIndexAndDirectionChoose) {
  testing::TestEvalContext ctx(env, env.createNode("velto.transform.resize")->descriptor());
  const std::vector<float> src = denseOf(image(40, 30, 2));
  using Reference = std::function<std::vector<float>(int, int)>;
  const Reference nearest = [&](int w, int h) { return resamplePixelsNearest(src, 40, 30, w, h, 2); };
  const Reference bilinear = [&](int w, int h) { return resamplePixelsBilinear(src, 40, 30, w, h, 2); };
  const Reference area = [&](int w, int h) { return engine::areaDownsample(src, 40, 30, w, h, 2); };
  // The returned function outlives this call, so the kernel pointer and its support are captured
  // by value. The source lives until the end of the test and can be held by reference.
  const auto kernel = [&](double (*k)(double), double support) {
    return Reference([&src, k, support](int w, int h) {
      return resamplePixelsWithKernel(src, 40, 30, w, h, 2, k, support);
    });
  };
  struct Row {
    long long index;
    int w, h;
    Reference reference;
  };
  // Index 0 takes the area average as long as neither side grows, and bilinear as soon as one
  // does; 6, 7 and −1 follow the same rule. Index 1 is nearest neighbour. Index 2 takes the
  // triangle kernel as soon as one side shrinks (60x20 from 40x30 does, in height) and bilinear
  // otherwise. Indices 3, 4 and 5 are bicubic, Lanczos and Mitchell, the same for a side that
  // shrinks and one that grows.
  const std::vector<Row> rows = {
      {0, 20, 15, area},      {6, 20, 15, area},     {0, 60, 20, bilinear},  // wider but lower: grows
      {6, 60, 45, bilinear},  {0, 40, 30, area},     {7, 20, 15, area},       {-1, 60, 45, bilinear},
      {1, 13, 50, nearest},   {2, 10, 8, kernel(triangleKernel, 1.0)},       {2, 60, 20, kernel(triangleKernel, 1.0)},
      {2, 60, 45, bilinear},  {2, 40, 30, bilinear}, {3, 17, 45, kernel(bicubicKernel, 2.0)},
      {4, 17, 45, kernel(lanczos3Kernel, 3.0)},      {5, 17, 45, kernel(mitchellKernel, 2.0)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.index) + " to " + std::to_string(row.w) + "x" + std::to_string(row.h));
    // The vectors are compared for exact equality, so a different resampler that gives nearly the
    // same picture does not pass.
    EXPECT_EQ(resamplePixels(ctx, src, 40, 30, row.w, row.h, 2, row.index), row.reference(row.w, row.h));
  }
  // Equal sizes: index 0 and 2 give the input back.
  EXPECT_EQ(resamplePixels(ctx, src, 40, 30, 40, 30, 2, 0), src);
  // Index 2 goes through the bilinear resampler even at equal size, so its result is compared with
  // a small tolerance and not exactly as for index 0.
  const std::vector<float> same = resamplePixels(ctx, src, 40, 30, 40, 30, 2, 2);
  for (std::size_t i = 0; i < src.size(); ++i) EXPECT_NEAR(same[i], src[i], 1e-6f);
}

TEST_F(TransformNodes, ResamplingWeightsColourByAlpha) {
  testing::TestEvalContext ctx(env, env.createNode("velto.transform.resize")->descriptor());
  // An opaque red pixel beside a transparent blue one.
  const std::vector<float> src = {1, 0, 0, 1, 0, 0, 1, 0};
  // A plain average of the two pixels would give 0.5 red and 0.5 blue. Weighted by alpha, red is
  // (1 × 1 + 0 × 0) / (1 + 0) = 1 and the blue of the transparent pixel drops out. Index 1 is left
  // out because nearest neighbour copies one pixel and mixes nothing.
  for (long long index : {0LL, 2LL, 3LL, 4LL, 5LL}) {
    SCOPED_TRACE(index);
    const std::vector<float> out = resamplePixels(ctx, src, 2, 1, 1, 1, 4, index);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_NEAR(out[0], 1.0f, 1e-6f);
    EXPECT_NEAR(out[2], 0.0f, 1e-6f);
  }
}

// ---- Resize ----------------------------------------------------------------------

TEST_F(TransformNodes, ResizeSizesFollowTheModeAndTheRenderScale) {
  // The first two numbers are the input size and the last two the expected output size; what lies
  // between goes to the node as parameters and render scale.
  struct Row {
    int w, h;
    long long mode, width, height, edge;
    float scale;
    int outW, outH;
  };
  // Mode 1 brings the longer side to edgeLength (300 × 2048 / 400 = 1536), mode 2 the shorter one
  // (400 × 1000 / 300 = 1333.3, so 1333). Mode 0 takes width and height, and a height of 0 follows
  // the aspect ratio: 100 wide gives 75. The strip of 1000x3 would come to 0.3 rows and is held at
  // 1. At render scale 0.25 the 1000x750 target becomes 250x187.5, rounded to 188.
  for (const Row& row : {Row{400, 300, 1, 0, 0, 2048, 1.0f, 2048, 1536}, Row{400, 300, 2, 0, 0, 1000, 1.0f, 1333, 1000},
                         Row{300, 400, 1, 0, 0, 2048, 1.0f, 1536, 2048}, Row{400, 300, 0, 100, 0, 2048, 1.0f, 100, 75},
                         Row{400, 300, 0, 100, 50, 2048, 1.0f, 100, 50}, Row{1000, 3, 0, 100, 0, 2048, 1.0f, 100, 1},
                         Row{1000, 750, 0, 1000, 0, 2048, 0.25f, 250, 188}}) {
    SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h) + " mode " + std::to_string(row.mode));
    // Sizes alone are checked here, so the content of the input does not matter.
    const auto e = evaluate("velto.transform.resize", {blank(row.w, row.h, 1)},
                            {{"mode", row.mode}, {"width", row.width}, {"height", row.height}, {"edgeLength", row.edge}},
                            row.scale);
    const core::ImageBuffer* out = e.image();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->desc.width, row.outW);
    EXPECT_EQ(out->desc.height, row.outH);
  }
}

TEST_F(TransformNodes, ResizeWritesTheResampledImageAndKeepsTheOrigin) {
  core::Value in = image(300, 270, 3, pattern, "/bilder/quelle.tif");
  const auto e = evaluate("velto.transform.resize", {in}, {{"width", 150LL}, {"height", 135LL}});
  const core::ImageBuffer* out = e.image();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->desc.originPath, "/bilder/quelle.tif");
  // No interpolation is passed, so this also pins the default: with both sides halved it has to be
  // the area average.
  const std::vector<float> reference = engine::areaDownsample(denseOf(in), 300, 270, 150, 135, 3);
  // The dense reference is stored row by row with the channels of a pixel side by side, hence (y ×
  // width + x) × channels + c. The cast to size_t makes the whole index calculation run in that
  // type.
  expectPixels(*out, [&](int x, int y, int c) { return reference[(static_cast<std::size_t>(y) * 150 + x) * 3 + c]; });
  // Without a width, a height or any other parameter there is nothing to resize, and the input
  // value itself is passed on.
  const auto same = evaluate("velto.transform.resize", {in});
  EXPECT_EQ(same.output().holder, in.holder);
}

TEST_F(TransformNodes, ResizeGivesTheResamplingRuleOnTheDenseCopyBitForBit) {
  // Whatever way the node goes from tiles to tiles, every sample is the one
  // the resampling rule gives on the dense copy of the input.
  testing::TestEvalContext ctx(env, env.createNode("velto.transform.resize")->descriptor());
  // Alpha is 1 everywhere, so weighting by alpha must not change the result compared with the
  // reference.
  const auto opaque = [](int x, int y, int c) { return c == 3 ? 1.0f : pattern(x, y, c); };
  // Alpha is 0 in the top left 40x30 pixels while the colours there keep their pattern, so a
  // missing alpha weight would let those colours bleed into the neighbouring output.
  const auto clearCorner = [](int x, int y, int c) { return c == 3 && x < 40 && y < 30 ? 0.0f : pattern(x, y, c); };
  struct Size {
    int w, h, outW, outH;
  };
  // The pairs cover both sides shrinking, one shrinking while the other grows (300 to 170 and 260
  // to 290), equal size, a single column, a single row, everything down to one pixel, and both
  // sides growing to an output larger than one tile.
  const std::vector<Size> sizes = {Size{300, 270, 150, 135}, Size{520, 270, 257, 131}, Size{300, 260, 170, 290},
                                   Size{300, 270, 300, 270},  Size{1, 300, 1, 77},       Size{301, 1, 37, 1},
                                   Size{259, 257, 1, 1},      Size{120, 90, 260, 300}};
  for (const Size& z : sizes) {
    for (int channels = 1; channels <= 4; ++channels) {
      // Opaque (no alpha rule) and with a transparent corner on the first size.
      std::vector<std::function<float(int, int, int)>> samples = {pattern};
      // The address comparison works because the loop takes each entry by reference from sizes;
      // with a copy in the loop variable it would not match and both alpha cases would drop out
      // unnoticed.
      if (channels == 4 && &z == &sizes.front()) samples.insert(samples.end(), {opaque, clearCorner});
      for (const auto& sample : samples) {
        const core::Value in = image(z.w, z.h, channels, sample);
        const std::vector<float> dense = denseOf(in);
        // Indices 6 and 7 lie past the named resamplers and share the rule of index 0, so they
        // have to agree with the reference as well.
        for (long long index = 0; index <= 7; ++index) {
          SCOPED_TRACE(std::to_string(z.w) + "x" + std::to_string(z.h) + " to " + std::to_string(z.outW) + "x" +
                       std::to_string(z.outH) + ", " + std::to_string(channels) + " channels, index " +
                       std::to_string(index));
          const auto e = evaluate("velto.transform.resize", {in},
                                  {{"width", static_cast<long long>(z.outW)},
                                   {"height", static_cast<long long>(z.outH)},
                                   {"interpolation", index}});
          const core::ImageBuffer* out = e.image();
          ASSERT_NE(out, nullptr);
          // The reference is resamplePixels with the same index, run on the dense copy. Which
          // resampler an index stands for is checked in the resampling choice tests above; here
          // the concern is that working on tiles changes no sample.
          const std::vector<float> reference = resamplePixels(ctx, dense, z.w, z.h, z.outW, z.outH, channels, index);
          expectPixels(*out, [&](int x, int y, int c) {
            return reference[(static_cast<std::size_t>(y) * z.outW + x) * channels + c];
          });
        }
      }
    }
  }
}

TEST_F(TransformNodes, ResizeHalvingFourChannelsTileByTileGivesTheAreaAverageBitForBit) {
  // Halved sides of several tiles with results off the tile size, NaN,
  // infinite and negative samples, and transparent areas: the area average of
  // the dense copy, sample for sample, whichever choice takes it.
  const auto special = [](int x, int y, int c) {
    // The position picks one of 53 residues, and the first six choose a special value: sample (0,
    // 0, 0) has residue 0 and becomes NaN, while (0, 0, 1) has residue 7 and keeps its pattern. As
    // 53 is prime and divides no tile side, the special values fall differently in each tile.
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), -0.0f, -3.5f, 0.0f};
    const int h = (x * 31 + y * 17 + c * 7) % 53;
    if (h < 6) return specials[h];
    // Alpha is 0 in blocks of 5 by 3 pixels, one block in four along a row. Both block sides are
    // odd, so many of the 2x2 groups that make one output pixel lie across a block edge and mix
    // transparent and covered pixels.
    if (c == 3 && (x / 5 + y / 3) % 4 == 0) return 0.0f;
    return pattern(x, y, c);
  };
  struct Size {
    int w, h;
  };
  // The halves are 515x261, 257x385 and 3x513. Sides such as 257 and 513 end one pixel past a tile
  // border, which leaves a last output tile of a single column or row.
  for (const Size& z : {Size{1030, 522}, Size{514, 770}, Size{6, 1026}}) {
    const core::Value in = image(z.w, z.h, 4, special);
    const std::vector<float> reference = engine::areaDownsample(denseOf(in), z.w, z.h, z.w / 2, z.h / 2, 4);
    // Both indices choose the area average when no side grows, so they share one reference.
    for (long long index : {0LL, 6LL}) {
      SCOPED_TRACE(std::to_string(z.w) + "x" + std::to_string(z.h) + ", index " + std::to_string(index));
      const auto e = evaluate("velto.transform.resize", {in},
                              {{"width", static_cast<long long>(z.w / 2)},
                               {"height", static_cast<long long>(z.h / 2)},
                               {"interpolation", index}});
      const core::ImageBuffer* out = e.image();
      ASSERT_NE(out, nullptr);
      expectPixels(*out, [&](int x, int y, int c) {
        return reference[(static_cast<std::size_t>(y) * (z.w / 2) + x) * 4 + c];
      });
    }
  }
}

TEST_F(TransformNodes, ResizeRefusesASizeThatCannotBeHeld) {
  // Mode 2 on a 1 x 10000 strip: the long side would be 163,840,000 rows.
  const auto e = testing::runNode(env, "velto.transform.resize", {blank(1, 10000, 1)},
                                  {{"mode", 2LL}, {"edgeLength", 16384LL}});
  // Each side still fits in a 32-bit int, but 16384 × 163,840,000 is about 2.7 × 10^12 samples.
  // The refusal therefore depends on a size calculation in a wider type than int.
  EXPECT_TRUE(e.ctx->errorSet);
  EXPECT_EQ(e.ctx->error, "Bild von 16384 × 163840000 Pixeln mit 1 Kanälen ist zu groß");
  // Besides setting the error, the node must leave its output unwritten, so that nothing
  // downstream gets half a result.
  EXPECT_FALSE(e.ctx->written.at(0));
}

// ---- Letterbox ---------------------------------------------------------------------

TEST_F(TransformNodes, LetterboxDefaultsOnAFittingImagePassItThrough) {
  // The default canvas is 1920x1080, so this image fills it at scale 1 with no border and no
  // resampling.
  const core::Value in = blank(1920, 1080, 3);
  EXPECT_EQ(evaluate("velto.transform.letterbox", {in}).output().holder, in.holder);
  // The same aspect ratio with the ratio target.
  const core::Value square = blank(50, 50, 3);
  // The default ratio is 1 to 1, which a square already meets.
  EXPECT_EQ(evaluate("velto.transform.letterbox", {square}, {{"targetMode", 1LL}}).output().holder, square.holder);
}

TEST_F(TransformNodes, LetterboxContainsAndCoversWithTheAlignment) {
  // Pixel (x, y) holds y × 1000 + x, so a nearest-neighbour placement shows
  // which source pixel each canvas pixel got.
  const core::Value in = image(400, 300, 1, [](int x, int y, int) { return static_cast<float>(y * 1000 + x); });
  const core::Color grey{0.25f, 0.5f, 0.75f, 1.0f};
  struct Row {
    long long fit;
    double alignY;
    int offX, offY, fw, fh;
  };
  // The input would need a factor of 4.8 to fill the width and 3.6 to fill the height. Fit 0 takes
  // the smaller: 1440x1080 with (1920 − 1440) / 2 = 240 columns on each side. Fit 1 takes the
  // larger: 1920x1440, with 360 rows too many, half of them cut at the top at alignY 0.5 and none
  // at 0. Fit 2 stretches each axis on its own.
  for (const Row& row : {Row{0, 0.5, 240, 0, 1440, 1080}, Row{1, 0.5, 0, -180, 1920, 1440}, Row{1, 0.0, 0, 0, 1920, 1440},
                         Row{2, 0.5, 0, 0, 1920, 1080}}) {
    SCOPED_TRACE(row.fit);
    const auto e = evaluate("velto.transform.letterbox", {in},
                            {{"fit", row.fit}, {"alignY", row.alignY}, {"interpolation", 1LL}, {"color", grey}});
    const core::ImageBuffer* out = e.image();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->desc.width, 1920);
    ASSERT_EQ(out->desc.height, 1080);
    // Works out the expected sample from the placement: outside the placed copy it is the red part
    // of the fill colour, since the image has a single channel.
    const auto placed = [&](int x, int y) {
      const int px = x - row.offX;
      const int py = y - row.offY;
      if (px < 0 || px >= row.fw || py < 0 || py >= row.fh) return 0.25f;
      // The first and last placed pixels land on the first and last source pixels. For canvas
      // pixel (960, 539) with fit 0, px is 720, and 720 × 399 / 1439 = 199.6 gives column 200; 539
      // × 299 / 1079 = 149.4 gives row 149, so the sample is 149200.
      const int sx = static_cast<int>(std::round(px * 399.0 / (row.fw - 1)));
      const int sy = static_cast<int>(std::round(py * 299.0 / (row.fh - 1)));
      return static_cast<float>(sy * 1000 + sx);
    };
    for (int y : {0, 1, 539, 1079}) {
      // Columns 239 and 240, and 1679 and 1680, are the pairs on either side of the picture's
      // edges under fit 0.
      for (int x : {0, 239, 240, 960, 1679, 1680, 1919}) EXPECT_EQ(out->pixel(x, y, 0), placed(x, y)) << x << "," << y;
    }
  }
}

TEST_F(TransformNodes, LetterboxAspectCanvasHoldsTheImageAtItsOwnSize) {
  const core::Value in = image(400, 300, 4);
  // The canvas is the smallest one of ratio 1 to 1 that holds 400x300, hence 400x400 with (400 −
  // 300) / 2 = 50 free rows above and below. Background 1 leaves them at 0 in every channel, alpha
  // included.
  const auto e = evaluate("velto.transform.letterbox", {in}, {{"targetMode", 1LL}, {"background", 1LL}});
  const core::ImageBuffer* out = e.image();
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->desc.width, 400);
  ASSERT_EQ(out->desc.height, 400);
  expectPixels(*out, [&](int x, int y, int c) { return y < 50 || y >= 350 ? 0.0f : pixelOf(in, x, y - 50, c); });
}

TEST_F(TransformNodes, LetterboxBlurredBorderIsTheGaussianOfTheCoverCopy) {
  // A 40 x 20 image on a 40 x 40 canvas: the cover copy is 80 x 40 (nearest
  // neighbour), shifted by −20 and blurred with σ 15 over 91 taps.
  const core::Value in = image(40, 20, 1);
  const auto e = evaluate("velto.transform.letterbox", {in},
                          {{"width", 40LL}, {"height", 40LL}, {"background", 2LL}, {"interpolation", 1LL}});
  const core::ImageBuffer* out = e.image();
  ASSERT_NE(out, nullptr);
  const std::vector<float> cover = resamplePixelsNearest(denseOf(in), 40, 20, 80, 40, 1);
  std::vector<double> kernel;
  double sum = 0;
  // 450 is 2 × 15², and 45 is three times σ. The weights are summed as they are added, because
  // emplace_back returns the new element; dividing by the sum later keeps an even area at its
  // brightness.
  for (int i = -45; i <= 45; ++i) sum += kernel.emplace_back(std::exp(-i * i / 450.0));
  ASSERT_EQ(kernel.size(), 91u);
  // Maps a canvas position to the cover copy: canvas column 0 is column 20 of the 80, which cuts
  // 20 columns from each side.
  const auto canvasAt = [&](int x, int y) {
    return static_cast<double>(cover[static_cast<std::size_t>(std::clamp(y, 0, 39)) * 80 + std::clamp(x + 20, 0, 79)]);
  };
  const auto blurred = [&](int x, int y) {
    double v = 0;
    for (int j = -45; j <= 45; ++j) {
      double row = 0;
      // The column is clamped to the canvas before the shift is applied. The blur thus repeats the
      // canvas's edge columns and does not reach into the columns of the cover copy that were cut
      // away, although they exist.
      for (int i = -45; i <= 45; ++i) row += kernel[i + 45] / sum * canvasAt(std::clamp(x + i, 0, 39), y + j);
      v += kernel[j + 45] / sum * row;
    }
    return v;
  };
  // Rows 9 and 30 are the border rows next to the picture, so a blur that starts or ends a row off
  // would show there.
  for (int y : {0, 5, 9, 30, 39}) {
    for (int x : {0, 17, 39}) EXPECT_NEAR(out->pixel(x, y, 0), blurred(x, y), 1e-4) << x << "," << y;
  }
  // The image itself sits in rows 10 to 29 (placed at its own size).
  EXPECT_EQ(out->pixel(7, 10, 0), pixelOf(in, 7, 0, 0));
}

TEST_F(TransformNodes, LetterboxRefusesACanvasThatCannotBeHeld) {
  // The ratio 100 to 0.01 is 10,000 to 1, so a canvas that holds 10,000 rows needs 100,000,000
  // columns.
  const auto e = testing::runNode(env, "velto.transform.letterbox", {blank(1, 10000, 1)},
                                  {{"targetMode", 1LL}, {"aspectW", 100.0}, {"aspectH", 0.01}});
  EXPECT_TRUE(e.ctx->errorSet);
  EXPECT_EQ(e.ctx->error, "Bild von 100000000 × 10000 Pixeln mit 1 Kanälen ist zu groß");
  EXPECT_FALSE(e.ctx->written.at(0));
}

// ---- Flip ------------------------------------------------------------------------

TEST_F(TransformNodes, FlipMirrorsExactlyAndTwiceGivesTheInputBack) {
  for (int channels : {1, 2, 3, 4}) {
    const core::Value in = image(300, 270, channels, pattern, "/scan/blatt.png");
    // 0 mirrors the columns, 1 the rows and 2 both. 3 and −1 set neither flag below, so an unknown
    // direction is expected to leave the pixels where they are.
    for (long long direction : {0LL, 1LL, 2LL, 3LL, -1LL}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, direction " + std::to_string(direction));
      const auto once = evaluate("velto.transform.flip", {in}, {{"direction", direction}});
      const core::ImageBuffer* out = once.image();
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(out->desc.originPath, "/scan/blatt.png");
      const bool columns = direction == 0 || direction == 2;
      const bool rows = direction == 1 || direction == 2;
      expectPixels(*out, [&](int x, int y, int c) {
        return pixelOf(in, columns ? 299 - x : x, rows ? 269 - y : y, c);
      });
      // Each mirroring undoes itself, so feeding the output back with the same direction has to
      // restore the input.
      const auto twice = evaluate("velto.transform.flip", {once.output()}, {{"direction", direction}});
      expectPixels(*twice.image(), [&](int x, int y, int c) { return pixelOf(in, x, y, c); });
    }
  }
}

// ---- Move ------------------------------------------------------------------------

TEST_F(TransformNodes, MoveFollowsTheEdgeRules) {
  const core::Value row = image(4, 1, 1, [](int x, int, int) { return 10.0f * static_cast<float>(x + 1); });
  struct Row {
    long long edge;
    double x;
    std::vector<float> expected;
  };
  // Output column x reads column x − shift. Edge 0 puts zeros outside, 1 repeats the border pixel,
  // 2 mirrors, 3 wraps around, and the unknown 7 acts like 0. Wrapping by 7 on 4 columns makes
  // column 0 read −7, which is column 1, value 20. Shifts of ±1e300 do not fit any integer type,
  // and casting such a value directly is undefined in C++, so the node has to bring it into range
  // first.
  const std::vector<Row> rows = {{2, 1, {20, 10, 20, 30}},   {2, -1, {20, 30, 40, 30}},  {1, 2, {10, 10, 10, 20}},
                                 {0, 1, {0, 10, 20, 30}},    {0, 1000, {0, 0, 0, 0}},     {3, 4, {10, 20, 30, 40}},
                                 {3, 7, {20, 30, 40, 10}},   {3, -5, {20, 30, 40, 10}},   {0, 1e300, {0, 0, 0, 0}},
                                 {0, -1e300, {0, 0, 0, 0}},  {1, 1e300, {10, 10, 10, 10}}, {1, -1e300, {40, 40, 40, 40}},
                                 {3, 1e300, {10, 20, 30, 40}}, {2, -1e300, {10, 20, 30, 40}}, {7, 1, {0, 10, 20, 30}}};
  for (const Row& r : rows) {
    SCOPED_TRACE("edge " + std::to_string(r.edge) + ", x " + std::to_string(r.x));
    const auto e = evaluate("velto.transform.move", {row}, {{"edge", r.edge}, {"x", r.x}});
    const core::ImageBuffer* out = e.image();
    ASSERT_NE(out, nullptr);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(out->pixel(x, 0, 0), r.expected[static_cast<std::size_t>(x)]) << x;
  }
}

TEST_F(TransformNodes, MoveMirrorsAboutTheOutermostPixelCentres) {
  // Output column 0 under a shift d reads column −d: −3 … 7 map to 3 2 1 0 1 2 3 2 1 0 1.
  const core::Value row = image(4, 1, 1, [](int x, int, int) { return static_cast<float>(x); });
  // The border pixel is not doubled, so the sequence repeats every 2 × 4 − 2 = 6 columns: −3 and 3
  // both give 3, and 6 is back at 0. The entry for a source column stands at source + 3.
  const std::vector<float> expected = {3, 2, 1, 0, 1, 2, 3, 2, 1, 0, 1};
  for (int source = -3; source <= 7; ++source) {
    const auto e = evaluate("velto.transform.move", {row}, {{"edge", 2LL}, {"x", static_cast<double>(-source)}});
    if (source == 0) continue;  // no shift: the input itself
    ASSERT_NE(e.image(), nullptr);
    EXPECT_EQ(e.image()->pixel(0, 0, 0), expected[static_cast<std::size_t>(source + 3)]) << source;
  }
}

TEST_F(TransformNodes, MoveShiftsWholeImagesAcrossTilesAndRoundsTheScaledShift) {
  const core::Value in = image(300, 270, 4);
  // x 3 at 0.5 moves 2 pixels (1.5 rounds away from zero); y −5 at 0.5 moves −3.
  const auto e = evaluate("velto.transform.move", {in}, {{"x", 3.0}, {"y", -5.0}, {"edge", 3LL}}, 0.5f);
  // Output column 0 reads −2, and % in C++ keeps the sign, so 300 is added first to land on column
  // 298. The rows move up, y + 3 cannot be negative, and the remainder alone is enough.
  expectPixels(*e.image(), [&](int x, int y, int c) { return pixelOf(in, (x - 2 + 300) % 300, (y + 3) % 270, c); });
  const auto tiled = evaluate("velto.transform.move", {in}, {{"x", 300.0}, {"edge", 3LL}});
  expectPixels(*tiled.image(), [&](int x, int y, int c) { return pixelOf(in, x, y, c); });
  // Shifts that round to 0 return the input itself, and a shift that is not a number counts as no
  // shift.
  for (double small : {0.4, -0.4, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(evaluate("velto.transform.move", {in}, {{"x", small}, {"y", -0.4}}).output().holder, in.holder);
  }
}

// ---- Copies by index tables --------------------------------------------------------

// Samples that only an exact copy keeps: NaNs with payloads and signs, −0,
// infinities, subnormals, among ordinary values.
float specialSample(int x, int y, int c) {
  const std::uint32_t specials[] = {0x7fc00001u, 0xffc12345u, 0x7fa00000u, 0x80000000u, 0x7f800000u,
                                    0xff800000u, 0x00000001u, 0x807fffffu, 0x7f7fffffu};
  // Nine of the 13 residues take a special value. The steps 7, 11 and 5 share no factor with 13,
  // so a neighbouring column, row or channel has a different residue, and a copy that is off by
  // one position shows.
  const int k = (x * 7 + y * 11 + c * 5) % 13;
  // bit_cast takes the word as the bits of the float; an ordinary conversion would turn it into a
  // large number instead.
  if (k < 9) return std::bit_cast<float>(specials[k]);
  return pattern(x, y, c);
}

TEST_F(TransformNodes, CopyByIndexTablesTakesEachPixelFromItsTableEntriesBitForBit) {
  constexpr int kSourceWidth = 600;  // three tiles across, the last one partly
  constexpr int kSourceHeight = 300;
  const auto rising = [](int first, int count) {
    std::vector<int> t(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) t[static_cast<std::size_t>(i)] = first + i;
    return t;
  };
  const auto falling = [](int first, int count) {
    std::vector<int> t(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) t[static_cast<std::size_t>(i)] = first - i;
    return t;
  };
  const auto generated = [](int count, const std::function<int(int)>& entry) {
    std::vector<int> t(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) t[static_cast<std::size_t>(i)] = entry(i);
    return t;
  };
  const auto mirrored = [](int i, int size) {
    // Mirroring without doubling the border has period 2 × size − 2. The second remainder lifts
    // negative values into range: for −1 and size 600, 1197 is past the end and becomes 1198 −
    // 1197 = 1. The size has to be at least 2, as 1 would make the period 0.
    const int period = 2 * size - 2;
    const int m = ((i % period) + period) % period;
    return m < size ? m : period - m;
  };
  // Entry x of columns names the source column for output column x, and rows does the same for
  // rows; a negative entry means no source. The lengths of the tables are the size of the output.
  struct Row {
    const char* name;
    std::vector<int> columns;
    std::vector<int> rows;
  };
  // The entries are chosen so that runs of neighbouring source columns meet tile borders in
  // different places, or do not exist at all. In the uncovered move the first 37 columns and the
  // last 11 rows have no source. The repeated edge reads column 0 for outputs 0 to 20 and column
  // 255 from 275 on. The scattered columns reach at most 610 − 11 = 599, the last one of the
  // source.
  const std::vector<Row> table = {
      {"a rectangle off the tile grid", rising(8, 585), rising(37, 250)},
      {"one pixel at a source tile's last column", {255}, {255}},
      {"one column across every source tile", {513}, rising(0, 300)},
      {"one row across every source tile", rising(0, 600), {299}},
      {"rising across source tile edges", rising(250, 300), rising(250, 50)},
      {"whole tiles moved by a tile", rising(256, 344), rising(44, 256)},
      {"mirrored", falling(599, 600), falling(299, 300)},
      {"mirrored one pixel", {0}, {0}},
      {"falling across source tile edges", falling(520, 521), falling(260, 10)},
      {"a move with uncovered columns and rows", generated(600, [](int i) { return i < 37 ? -1 : i - 37; }),
       generated(300, [](int i) { return i < 289 ? i + 11 : -1; })},
      {"a tiled move", generated(600, [](int i) { return (i - 37 + 600) % 600; }),
       generated(300, [](int i) { return (i + 11) % 300; })},
      {"a mirrored move", generated(600, [&](int i) { return mirrored(i - 300, 600); }),
       generated(300, [&](int i) { return mirrored(i + 250, 300); })},
      {"an edge repeated", generated(300, [](int i) { return std::clamp(i - 20, 0, 255); }), generated(3, [](int) { return 5; })},
      {"scattered entries and holes", generated(517, [](int i) { return (i * 7919) % 611 - 11 < 0 ? -1 : (i * 7919) % 611 - 11; }),
       generated(261, [](int i) { return i % 5 == 4 ? -1 : (i * 37) % 300; })},
  };
  for (int channels = 1; channels <= 4; ++channels) {
    const core::Value in = image(kSourceWidth, kSourceHeight, channels, specialSample);
    const core::ImageBuffer& src = *testing::valueImage(in);
    testing::TestEvalContext ctx(env, env.createNode("velto.transform.flip")->descriptor());
    for (const Row& row : table) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(channels) + " channels");
      // Starting from the source's description keeps the channel count and whatever else it holds;
      // the size alone is replaced.
      core::ImageDesc desc = src.desc;
      desc.width = static_cast<int>(row.columns.size());
      desc.height = static_cast<int>(row.rows.size());
      core::ImageBuffer out(desc, env.pool);
      // A sample the copy skipped keeps this.
      for (int ty = 0; ty < out.tilesDown(); ++ty) {
        for (int tx = 0; tx < out.tilesAcross(); ++tx) {
          core::Tile* tile = out.mutableTile(tx, ty);
          // The fill value also differs from the 0 expected in holes, so the copy has to write
          // zeros there and may not just step over them.
          std::fill(tile->mutableData(), tile->mutableData() + tile->sampleCount(), 12345.0f);
        }
      }
      copyByIndexTables(ctx, src, out, row.columns, row.rows);
      // One negative entry, in either table, is enough to make the pixel 0 in every channel.
      expectPixels(out, [&](int x, int y, int c) {
        const int sx = row.columns[static_cast<std::size_t>(x)];
        const int sy = row.rows[static_cast<std::size_t>(y)];
        return sx < 0 || sy < 0 ? 0.0f : specialSample(sx, sy, c);
      });
    }
  }
}

// ---- Rotate ----------------------------------------------------------------------

TEST_F(TransformNodes, RotateCanvasSizes) {
  struct Row {
    int w, h;
    long long canvas;
    double angle;
    int outW, outH;
  };
  // Canvas 1 grows to hold the turned image: 200 cos 10° + 100 sin 10° = 214.3 and 200 sin 10° +
  // 100 cos 10° = 133.2. Canvas 2 shrinks to the largest upright rectangle inside it and cuts
  // fractions off, so 191.1x67.8 becomes 191x67 and no uncovered strip is left at the rim; 10, −10
  // and 170 degrees give the same rectangle. Canvas 0 keeps the input size.
  for (const Row& row : {Row{200, 100, 1, 10, 214, 133}, Row{100, 100, 1, 45, 141, 141}, Row{200, 100, 1, 90, 100, 200},
                         Row{200, 100, 2, 10, 191, 67}, Row{200, 100, 2, -10, 191, 67}, Row{200, 100, 2, 170, 191, 67},
                         Row{100, 100, 2, 45, 70, 70}, Row{300, 200, 2, 30, 200, 115}, Row{200, 100, 0, 33, 200, 100}}) {
    SCOPED_TRACE(std::to_string(row.canvas) + " at " + std::to_string(row.angle));
    const auto e = evaluate("velto.transform.rotate", {blank(row.w, row.h, 1)},
                            {{"canvas", row.canvas}, {"angle", row.angle}});
    ASSERT_NE(e.image(), nullptr);
    EXPECT_EQ(e.image()->desc.width, row.outW);
    EXPECT_EQ(e.image()->desc.height, row.outH);
  }
}

TEST_F(TransformNodes, RotateByRightAnglesWithNearestMovesPixelsExactly) {
  const core::Value in = image(200, 100, 4);
  // Interpolation 2 is nearest neighbour for rotate and transform, whereas resize and letterbox
  // use 1 for it.
  const auto half = evaluate("velto.transform.rotate", {in}, {{"angle", 180.0}, {"interpolation", 2LL}});
  expectPixels(*half.image(), [&](int x, int y, int c) { return pixelOf(in, 199 - x, 99 - y, c); });
  const auto flipped = evaluate("velto.transform.flip", {in}, {{"direction", 2LL}});
  expectPixels(*half.image(), [&](int x, int y, int c) { return flipped.image()->pixel(x, y, c); });
  const auto quarter =
      evaluate("velto.transform.rotate", {in}, {{"angle", 90.0}, {"interpolation", 2LL}, {"canvas", 1LL}});
  // The canvas is 100x200 here. Output (0, 0) reads source (199, 0), so the top right corner moves
  // to the top left: positive angles turn counter-clockwise.
  expectPixels(*quarter.image(), [&](int x, int y, int c) { return pixelOf(in, 199 - y, x, c); });
  // An angle this small counts as no rotation, whichever canvas is chosen, and the input itself
  // comes back.
  for (long long canvas : {0LL, 1LL, 2LL}) {
    EXPECT_EQ(evaluate("velto.transform.rotate", {in}, {{"angle", 5e-7}, {"canvas", canvas}}).output().holder, in.holder);
  }
}

TEST_F(TransformNodes, RotateFillsOutsideByTheOutsideRule) {
  // Each channel is constant (0.5, 0.6, 0.7, 0.8), so a repeated border has a known value wherever
  // the sample falls.
  const core::Value in = image(60, 40, 4, [](int, int, int c) { return 0.5f + 0.1f * c; });
  const core::Color colour{0.1f, 0.2f, 0.3f, 0.4f};
  struct Row {
    long long edge;
    std::vector<float> corner;
  };
  // At 30 degrees on the grown canvas, pixel (0, 0) lies off the turned input and shows the
  // outside rule alone: zeros, the background colour or the repeated border. The unknown edge 5
  // acts like 0.
  for (const Row& row : {Row{0, {0, 0, 0, 0}}, Row{1, {0.1f, 0.2f, 0.3f, 0.4f}}, Row{2, {0.5f, 0.6f, 0.7f, 0.8f}},
                         Row{5, {0, 0, 0, 0}}}) {
    const auto e = evaluate("velto.transform.rotate", {in},
                            {{"angle", 30.0}, {"canvas", 1LL}, {"edge", row.edge}, {"background", colour}});
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(e.image()->pixel(0, 0, c), row.corner[c], 1e-6f) << row.edge;
    // The middle lies on the turned input.
    const int mx = e.image()->desc.width / 2;
    const int my = e.image()->desc.height / 2;
    EXPECT_NEAR(e.image()->pixel(mx, my, 3), 0.8f, 1e-6f);
  }
}

// ---- Transform ---------------------------------------------------------------------

TEST_F(TransformNodes, TransformDefaultsPassTheInputOnWhereverThePivotIs) {
  const core::Value in = image(30, 20, 3);
  EXPECT_EQ(evaluate("velto.transform.transform", {in}).output().holder, in.holder);
  // Without a turn or a scale the pivot cancels out, and the node has to notice this and not
  // resample.
  EXPECT_EQ(evaluate("velto.transform.transform", {in}, {{"pivotX", 0.1}, {"pivotY", 0.9}}).output().holder, in.holder);
}

TEST_F(TransformNodes, TransformMirrorsAndMovesExactly) {
  const core::Value in = image(300, 270, 4);
  // Mirroring about the middle puts each sample on a pixel centre, so the interpolations all have
  // to give exact copies.
  for (long long interpolation : {0LL, 1LL, 2LL}) {
    SCOPED_TRACE(interpolation);
    const auto h = evaluate("velto.transform.transform", {in}, {{"flipH", true}, {"interpolation", interpolation}});
    expectPixels(*h.image(), [&](int x, int y, int c) { return pixelOf(in, 299 - x, y, c); });
    const auto v = evaluate("velto.transform.transform", {in}, {{"flipV", true}, {"interpolation", interpolation}});
    expectPixels(*v.image(), [&](int x, int y, int c) { return pixelOf(in, x, 269 - y, c); });
  }
  const auto moved = evaluate("velto.transform.transform", {in}, {{"moveX", 10.0}});
  // The ten columns with no source are 0 in every channel by default. At render scale 0.5 below,
  // the same move is 5 pixels.
  expectPixels(*moved.image(), [&](int x, int y, int c) { return x < 10 ? 0.0f : pixelOf(in, x - 10, y, c); });
  const auto preview = evaluate("velto.transform.transform", {in}, {{"moveX", 10.0}}, 0.5f);
  expectPixels(*preview.image(), [&](int x, int y, int c) { return x < 5 ? 0.0f : pixelOf(in, x - 5, y, c); });
}

TEST_F(TransformNodes, TransformHalfPixelMovesAndScaling) {
  const core::Value in = image(300, 270, 3);
  const auto bilinear = evaluate("velto.transform.transform", {in}, {{"moveX", 0.5}});
  for (int y : {0, 100, 269}) {
    for (int x : {0, 1, 255, 256, 299}) {
      for (int c = 0; c < 3; ++c) {
        // Output x samples the source at x − 0.5, halfway between two columns. For column 0 the
        // missing left neighbour is replaced by the border pixel, so the edge is not mixed with
        // zeros. Columns 255 and 256 take their pair at and across a tile border.
        const float expected = 0.5f * (pixelOf(in, std::max(x - 1, 0), y, c) + pixelOf(in, x, y, c));
        EXPECT_NEAR(bilinear.image()->pixel(x, y, c), expected, 1e-6f) << x << "," << y;
      }
    }
  }
  // The sample again lies halfway between two columns, and nearest neighbour is expected to take
  // the right one, which gives back the input's pixels.
  const auto nearest = evaluate("velto.transform.transform", {in}, {{"moveX", 0.5}, {"interpolation", 2LL}});
  expectPixels(*nearest.image(), [&](int x, int y, int c) { return pixelOf(in, x, y, c); });
  // Half size in the middle, zeros around it in every channel.
  const auto half = evaluate("velto.transform.transform", {in}, {{"scale", 0.5}});
  for (int c = 0; c < 3; ++c) {
    // The halved image covers about columns 75 to 225 and rows 67 to 203, so both of these points
    // lie outside it.
    EXPECT_EQ(half.image()->pixel(10, 10, c), 0.0f);
    EXPECT_EQ(half.image()->pixel(290, 260, c), 0.0f);
    // Output (150, 135) samples the source at (150.5, 135.5).
    EXPECT_NEAR(half.image()->pixel(150, 135, c),
                0.25f * (pixelOf(in, 150, 135, c) + pixelOf(in, 151, 135, c) + pixelOf(in, 150, 136, c) +
                         pixelOf(in, 151, 136, c)),
                1e-5f);
  }
}

TEST_F(TransformNodes, TransformRotatesAboutThePivot) {
  // Nearest neighbour takes every sample on a pixel centre: exact moves.
  const core::Value square = image(41, 41, 4);
  const auto left = evaluate("velto.transform.transform", {square}, {{"rotation", 90.0}, {"interpolation", 2LL}});
  // The side of 41 is odd, so the pivot falls on the centre of pixel 20. Output (0, 0) reads (40,
  // 0), the same counter-clockwise turn as in the rotate node.
  expectPixels(*left.image(), [&](int x, int y, int c) { return pixelOf(square, 40 - y, x, c); });
  const auto right = evaluate("velto.transform.transform", {square}, {{"rotation", -90.0}, {"interpolation", 2LL}});
  expectPixels(*right.image(), [&](int x, int y, int c) { return pixelOf(square, y, 40 - x, c); });
  // A half turn keeps every pixel of a non-square image; bilinear reads the
  // same values up to the rounding of the sine.
  const core::Value wide = image(300, 17, 3);
  const auto half = evaluate("velto.transform.transform", {wide}, {{"rotation", 180.0}});
  for (int y : {0, 8, 16}) {
    for (int x : {0, 1, 150, 256, 299}) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(half.image()->pixel(x, y, c), pixelOf(wide, 299 - x, 16 - y, c), 1e-5f) << x << "," << y;
      }
    }
  }
  // A quarter turn of a non-square image: the corners that the turned input
  // does not cover follow "edge".
  const core::Value ramp = image(60, 20, 2, [](int x, int y, int c) { return static_cast<float>(c == 0 ? x : y); });
  const auto turned = evaluate("velto.transform.transform", {ramp}, {{"rotation", 90.0}, {"edge", 1LL},
                                                                   {"background", core::Color{0.25f, 0.5f, 0, 1}}});
  // Output (x, y) reads (pivot x + (h / 2 - y - 0.5) - 0.5, pivot y + (x + 0.5 - w / 2) - 0.5).
  EXPECT_NEAR(turned.image()->pixel(30, 5, 0), 30 + 4.5 - 0.5, 1e-4f);
  // Output (30, 5) reads source (34, 10), which is inside the 60x20 image, so the ramps return
  // that position.
  EXPECT_NEAR(turned.image()->pixel(30, 5, 1), 10 + 0.5 - 0.5, 1e-4f);
  // The turned input is 20 columns wide and covers columns 20 to 39. Output (5, 5) would read row
  // −15, so it takes the background, whose red and green fill the two channels.
  EXPECT_EQ(turned.image()->pixel(5, 5, 0), 0.25f);
  EXPECT_EQ(turned.image()->pixel(5, 5, 1), 0.5f);
}

TEST_F(TransformNodes, TransformScalesEachAxisByTheProductOfTheFactors) {
  // Channel 0 holds x, channel 1 holds y: a bilinear sample reads back the
  // position it was taken at.
  const core::Value ramp = image(60, 40, 2, [](int x, int y, int c) { return static_cast<float>(c == 0 ? x : y); });
  // The node maps output positions back to the source, so a factor of 2 halves the distance to the
  // pivot: output row 0 reads 20 − 9.75 − 0.5 = 9.75. The outermost rows stay inside the source,
  // and no edge rule comes into play.
  const auto tall = evaluate("velto.transform.transform", {ramp}, {{"scaleY", 2.0}});
  for (int y : {0, 7, 20, 39}) {
    for (int x : {0, 31, 59}) {
      EXPECT_NEAR(tall.image()->pixel(x, y, 0), x, 1e-4f);
      EXPECT_NEAR(tall.image()->pixel(x, y, 1), 20 + (y + 0.5 - 20) / 2 - 0.5, 1e-4f) << y;
    }
  }
  const auto narrow = evaluate("velto.transform.transform", {ramp}, {{"scaleX", 2.0}, {"pivotX", 0.0}});
  // With the pivot on the left edge that edge stays put: 21.5 / 2 − 0.5 = 10.25.
  EXPECT_NEAR(narrow.image()->pixel(21, 3, 0), (21 + 0.5) / 2 - 0.5, 1e-4f);
  EXPECT_NEAR(narrow.image()->pixel(21, 3, 1), 3, 1e-4f);
  // scale 0.5 with scaleX 2 leaves the width unscaled: the same as scaleY 0.5.
  const core::Value in = image(70, 45, 3);
  const auto both = evaluate("velto.transform.transform", {in}, {{"scale", 0.5}, {"scaleX", 2.0}});
  const auto alone = evaluate("velto.transform.transform", {in}, {{"scaleY", 0.5}});
  expectPixels(*both.image(), [&](int x, int y, int c) { return alone.image()->pixel(x, y, c); });
  // A negative factor acts like its absolute value.
  const auto negative = evaluate("velto.transform.transform", {in}, {{"scaleY", -0.5}});
  expectPixels(*negative.image(), [&](int x, int y, int c) { return alone.image()->pixel(x, y, c); });
}

TEST_F(TransformNodes, TransformMovesDownByMoveY) {
  const core::Value in = image(30, 270, 4);
  const core::Color colour{0.1f, 0.2f, 0.3f, 0.4f};
  for (long long edge : {0LL, 1LL, 2LL}) {
    SCOPED_TRACE(edge);
    const auto e = evaluate("velto.transform.transform", {in},
                            {{"moveY", 10.0}, {"edge", edge}, {"background", colour}, {"interpolation", 2LL}});
    // The first ten rows have no source: edge 2 repeats row 0, edge 1 takes the background and
    // edge 0 gives zeros.
    expectPixels(*e.image(), [&](int x, int y, int c) {
      if (y >= 10) return pixelOf(in, x, y - 10, c);
      if (edge == 2) return pixelOf(in, x, 0, c);
      const float rgba[4] = {0.1f, 0.2f, 0.3f, 0.4f};
      return edge == 1 ? rgba[c] : 0.0f;
    });
  }
  // The move is in full-resolution pixels: half of it at render scale 0.5.
  const auto preview = evaluate("velto.transform.transform", {in}, {{"moveY", -10.0}}, 0.5f);
  // A move of −10 becomes −5, so the rows from 265 on would read 270 and beyond, past the last row
  // 269.
  expectPixels(*preview.image(), [&](int x, int y, int c) { return y >= 265 ? 0.0f : pixelOf(in, x, y + 5, c); });
}

}  // namespace
}  // namespace velto::nodes::detail
