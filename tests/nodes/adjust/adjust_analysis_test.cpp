// The analysing adjustments (histogram equalisation, retinex, automatic
// colour, histogram match), selective colour and the colour key: values
// worked out by hand, the pass-through and channel rules, and the faults the
// first descriptions of these nodes left open (empty CLAHE cells, negative
// lightness and oversized radii in retinex, an empty reference).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "core/color.h"
#include "core/color/color_space.h"
#include "core/lab_planes.h"
#include "nodes/adjust/adjust_parts.h"
#include "nodes/adjust/lab_lightness.h"
#include "runtime/node_register_functions.h"
#include "tests/core/pixel_test_context.h"
#include "tests/nodes/adjust/encoded_rule_check.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
using Sample = std::function<float(int, int, int)>;
using Lab = std::array<float, 3>;

float pattern(int x, int y, int c) { return -0.2f + 1.5f * testing::hashedUnit(x, y, c, 11); }

// The linear colour of a normalised Lab triple.
std::array<float, 3> fromLab(float l, float a, float b) {
  std::array<float, 3> rgb{};
  normalizedLabToLinearRgb(l, a, b, rgb.data());
  return rgb;
}

class AnalysisNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registerAdjustNodes(env.nodes, env.builtin));
    ASSERT_TRUE(registerAutoColorNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerHistMatchNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerColorKeyNode(env.nodes, env.builtin));
  }

  core::Value image(int w, int h, int channels, const Sample& sample = pattern) {
    return testing::imageValue(env, testing::makeImage(env.pool, w, h, channels, sample));
  }
  // A w x h three-channel image of one colour.
  core::Value uniform(int w, int h, std::array<float, 3> rgb) {
    return image(w, h, 3, [rgb](int, int, int c) { return rgb[static_cast<std::size_t>(c)]; });
  }

  testing::NodeRun run(const std::string& typeId, std::vector<core::Value> inputs, const Params& params,
                       float scale = 1.0f) {
    testing::NodeRun r = testing::runNode(env, typeId, std::move(inputs), params, scale);
    EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    return r;
  }

  // The first pixel of the node's output on one three-channel pixel.
  std::array<float, 3> pixel(const std::string& typeId, const Params& params, std::array<float, 3> rgb) {
    const testing::NodeRun r = run(typeId, {uniform(1, 1, rgb)}, params);
    std::array<float, 3> out{};
    for (int c = 0; c < 3; ++c) out[static_cast<std::size_t>(c)] = r.image()->pixel(0, 0, c);
    return out;
  }

  static Lab labAt(const core::ImageBuffer& image, int x, int y) {
    Lab lab{};
    linearRgbToNormalizedLab(image.pixel(x, y, 0), image.pixel(x, y, 1), image.pixel(x, y, 2), lab.data());
    return lab;
  }

  testing::NodeTestEnv env;
};

// ---- Shared rules -------------------------------------------------------------

struct Setting {
  std::string typeId;
  Params params;
  bool reference = false;  // a second image input
};

const std::vector<Setting> kActive = {
    {"velto.adjust.histeq", {}},
    {"velto.adjust.histeq", {{"mode", 1LL}}},
    {"velto.adjust.retinex", {{"radius1", 4.0}}},
    {"velto.adjust.retinex", {{"mode", 1LL}, {"radius1", 2.0}, {"radius2", 5.0}, {"radius3", 9.0}}},
    {"velto.adjust.selectivecolor", {{"redCyan", 0.5}, {"neutralBlack", -0.3}}},
    {"velto.adjust.autocolor", {}},
    {"velto.adjust.autocolor", {{"method", 3LL}}},
    {"velto.color.histmatch", {}, true},
    {"velto.color.histmatch", {{"mode", 1LL}}, true},
    {"velto.filter.colorkey", {}},
    {"velto.filter.colorkey", {{"mode", 1LL}, {"colorSpace", 2LL}}},
};

TEST_F(AnalysisNodes, StrengthZeroOrNotANumberHandsOnTheInputValue) {
  const core::Value input = image(300, 10, 4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const std::string typeId :
       {"velto.adjust.histeq", "velto.adjust.retinex", "velto.adjust.autocolor", "velto.color.histmatch"}) {
    for (const double strength : {0.0, -0.5, static_cast<double>(nan)}) {
      SCOPED_TRACE(typeId + " " + std::to_string(strength));
      std::vector<core::Value> inputs = {input};
      if (typeId == "velto.color.histmatch") inputs.push_back(image(20, 20, 3));
      const testing::NodeRun r = run(typeId, inputs, {{"strength", strength}});
      EXPECT_EQ(r.output().holder, input.holder);
    }
  }
}

TEST_F(AnalysisNodes, ChannelCountKeptAndAlphaCopiedBitForBit) {
  for (const Setting& s : kActive) {
    for (int channels = 1; channels <= 4; ++channels) {
      SCOPED_TRACE(s.typeId + " " + std::to_string(channels));
      const core::Value input = image(300, 260, channels);
      std::vector<core::Value> inputs = {input};
      if (s.reference) inputs.push_back(image(40, 30, 3, [](int x, int y, int c) { return pattern(y, x, c); }));
      const testing::NodeRun r = run(s.typeId, inputs, s.params);
      const core::ImageBuffer* out = r.image();
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(out->desc.channels, channels);
      ASSERT_EQ(out->desc.width, 300);
      ASSERT_EQ(out->desc.height, 260);
      if (channels != 4) continue;
      const core::ImageBuffer& src = *input.getIf<core::ImageBuffer>();
      for (int y = 0; y < 260; y += 7) {
        for (int x = 0; x < 300; ++x) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(out->pixel(x, y, 3)), std::bit_cast<std::uint32_t>(src.pixel(x, y, 3)));
        }
      }
    }
  }
}

TEST_F(AnalysisNodes, AnEmptyImageGivesAnEmptyOutput) {
  for (const Setting& s : kActive) {
    SCOPED_TRACE(s.typeId);
    std::vector<core::Value> inputs = {image(0, 0, 4)};
    if (s.reference) inputs.push_back(image(5, 5, 3));
    const testing::NodeRun r = run(s.typeId, inputs, s.params);
    ASSERT_NE(r.image(), nullptr);
    EXPECT_EQ(r.image()->desc.width, 0);
    EXPECT_EQ(r.image()->desc.channels, 4);
  }
}

// ---- Histogram equalisation ---------------------------------------------------

TEST_F(AnalysisNodes, GlobalEqualisationOfAUniformImageAddsHalfABin) {
  const std::array<float, 3> colour = fromLab(0.43f, 0.56f, 0.47f);
  const testing::NodeRun r = run("velto.adjust.histeq", {uniform(30, 20, colour)}, {});
  Lab in{};
  linearRgbToNormalizedLab(colour[0], colour[1], colour[2], in.data());
  const Lab out = labAt(*r.image(), 17, 11);
  EXPECT_NEAR(out[0], in[0] + 0.5f / 1024.0f, 2e-5f);
  EXPECT_NEAR(out[1], in[1], 2e-5f);
  EXPECT_NEAR(out[2], in[2], 2e-5f);
}

TEST_F(AnalysisNodes, GlobalEqualisationSpreadsTwoLevelsToTheEnds) {
  const std::array<float, 3> dark = fromLab(0.2f, 0.55f, 0.45f);
  const std::array<float, 3> bright = fromLab(0.8f, 0.46f, 0.58f);
  const core::Value input = image(300, 260, 3, [&](int x, int, int c) {
    return (x % 2 == 0 ? dark : bright)[static_cast<std::size_t>(c)];
  });
  for (const double strength : {1.0, 0.5}) {
    SCOPED_TRACE(strength);
    const testing::NodeRun r = run("velto.adjust.histeq", {input}, {{"strength", strength}});
    const Lab d = labAt(*r.image(), 290, 250);
    const Lab b = labAt(*r.image(), 291, 250);
    EXPECT_NEAR(d[0], 0.2 * (1 - strength), 1e-4);
    EXPECT_NEAR(b[0], 0.8 + 0.2 * strength, 1e-4);
    EXPECT_NEAR(d[1], 0.55f, 1e-4f);
    EXPECT_NEAR(d[2], 0.45f, 1e-4f);
    EXPECT_NEAR(b[1], 0.46f, 1e-4f);
    EXPECT_NEAR(b[2], 0.58f, 1e-4f);
  }
}

TEST_F(AnalysisNodes, ClaheAtClipLimitOneStaysCloseToTheInput) {
  // A checkerboard of lightness 0.2 and 0.8: every 8 x 8 cell holds 32 pixels
  // in bin 51 and 32 in bin 204. Clipped at one count each, the 62 counts of
  // excess spread one to a bin over 62 bins; the cumulative counts minus the
  // first non-zero one (at bin 4) over 63 give 12/63 and 50/63.
  const std::array<float, 3> dark = fromLab(0.2f, 0.5f, 0.5f);
  const std::array<float, 3> bright = fromLab(0.8f, 0.5f, 0.5f);
  const core::Value input = image(64, 64, 3, [&](int x, int y, int c) {
    return ((x + y) % 2 == 0 ? dark : bright)[static_cast<std::size_t>(c)];
  });
  const testing::NodeRun r = run("velto.adjust.histeq", {input}, {{"mode", 1LL}, {"clipLimit", 1.0}});
  for (const int y : {0, 13, 63}) {
    for (const int x : {0, 30, 63}) {
      const float expected = (x + y) % 2 == 0 ? 12.0f / 63.0f : 50.0f / 63.0f;
      EXPECT_NEAR(labAt(*r.image(), x, y)[0], expected, 1e-4f) << x << "," << y;
    }
  }
}

TEST_F(AnalysisNodes, ClaheKeepsTheEdgeOfANarrowImage) {
  // 28 pixels at 8 tiles: cells 4 pixels wide, the last column and row of
  // cells empty; x = 27 takes a quarter of its value from such a cell. An
  // empty cell maps to the bin centre, so the edge keeps the lightness of the
  // interior (it fell by a quarter when an empty cell meant black).
  const std::array<float, 3> grey = {0.5f, 0.5f, 0.5f};
  const testing::NodeRun r = run("velto.adjust.histeq", {uniform(28, 28, grey)}, {{"mode", 1LL}, {"tiles", 8LL}});
  const float interior = labAt(*r.image(), 13, 13)[0];
  EXPECT_NEAR(interior, 11.0f / 15.0f, 1e-4f);
  for (int i = 0; i < 28; ++i) {
    EXPECT_NEAR(labAt(*r.image(), 27, i)[0], interior, 0.02f) << i;
    EXPECT_NEAR(labAt(*r.image(), i, 27)[0], interior, 0.02f) << i;
  }
}

TEST_F(AnalysisNodes, ClaheGridBelowTwoIsTwo) {
  const core::Value input = image(70, 50, 3);
  const testing::NodeRun one = run("velto.adjust.histeq", {input}, {{"mode", 1LL}, {"tiles", 1LL}});
  const testing::NodeRun two = run("velto.adjust.histeq", {input}, {{"mode", 1LL}, {"tiles", 2LL}});
  const testing::NodeRun five = run("velto.adjust.histeq", {input}, {{"mode", 1LL}, {"tiles", 5LL}});
  int sameAsTwo = 0;
  int fiveDiffers = 0;
  for (int y = 0; y < 50; ++y) {
    for (int x = 0; x < 70; ++x) {
      sameAsTwo += one.image()->pixel(x, y, 1) == two.image()->pixel(x, y, 1) ? 1 : 0;
      fiveDiffers += five.image()->pixel(x, y, 1) != two.image()->pixel(x, y, 1) ? 1 : 0;
    }
  }
  EXPECT_EQ(sameAsTwo, 70 * 50);
  EXPECT_GT(fiveDiffers, 1000);
}

// ---- The lightness rows against the per-pixel conversions ------------------------

// The pattern with, here and there, the samples the conversions treat apart:
// negative, above 1, zero, the cube root's threshold, NaN and infinity.
float lightnessPattern(int x, int y, int c) {
  const float specials[] = {0.0f, -0.0f, -0.4f, 1.8f, 0.008856452f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(), 1e-6f};
  if ((x + 3 * y + c) % 13 == 0) return specials[(x + y + c) % 8];
  return pattern(x, y, c);
}

bool sameBits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// A pixel's red, green and blue as the lightness nodes read them.
std::array<float, 3> colourAt(const core::ImageBuffer& image, int x, int y) {
  const int n = image.desc.channels;
  return {image.pixel(x, y, 0), n >= 2 ? image.pixel(x, y, 1) : 0.0f, n >= 3 ? image.pixel(x, y, 2) : 0.0f};
}

// The output of a lightness node against newL(x, y, L) put in per pixel: the
// Lab round trip with L blended towards newL by the strength, the channels
// the image has written, alpha copied; bit for bit.
template <class NewL>
int blendMismatches(const core::ImageBuffer& src, const core::ImageBuffer& out, float strength, const NewL& newL) {
  int mismatches = 0;
  const int n = src.desc.channels;
  for (int y = 0; y < src.desc.height; ++y) {
    for (int x = 0; x < src.desc.width; ++x) {
      const std::array<float, 3> c = colourAt(src, x, y);
      Lab lab{};
      linearRgbToNormalizedLab(c[0], c[1], c[2], lab.data());
      const std::array<float, 3> rgb = fromLab(lab[0] + (newL(x, y, lab[0]) - lab[0]) * strength, lab[1], lab[2]);
      bool same = true;
      for (int k = 0; k < n; ++k) {
        same = same && sameBits(out.pixel(x, y, k), k < 3 ? rgb[static_cast<std::size_t>(k)] : src.pixel(x, y, k));
      }
      if (!same && ++mismatches <= 3) ADD_FAILURE() << n << " channels, pixel " << x << "," << y;
    }
  }
  return mismatches;
}

TEST(LightnessRows, MeasureAndBlendMatchThePerPixelConversionBitForBit) {
  testing::PixelTestContext ctx;
  for (int channels = 1; channels <= 4; ++channels) {
    const core::ImageBuffer src = ctx.image(300, 259, channels, lightnessPattern);
    std::vector<float> seen(300 * 259, 0.0f);
    lightnessPartials(ctx, src, 0, [&](int&, const TileRegion& tile, int y, const float* lightness) {
      for (int x = 0; x < tile.columns; ++x) {
        seen[static_cast<std::size_t>((tile.y0 + y) * 300 + tile.x0 + x)] = lightness[x];
      }
    });
    int mismatches = 0;
    for (int y = 0; y < 259; ++y) {
      for (int x = 0; x < 300; ++x) {
        const std::array<float, 3> c = colourAt(src, x, y);
        mismatches += sameBits(seen[static_cast<std::size_t>(y * 300 + x)],
                               linearRgbToNormalizedLightness(c[0], c[1], c[2]))
                          ? 0
                          : 1;
      }
    }
    EXPECT_EQ(mismatches, 0) << channels;

    core::ImageBuffer out(src.desc, ctx.pool);
    auto newL = [](int x, int y, float l) { return 0.5f * l + 0.001f * static_cast<float>((x + y) % 17); };
    blendLightness(ctx, src, out, 0.7f, [&](const TileSpan& tile, int y, const float* l, float* to) {
      for (int x = 0; x < tile.columns; ++x) to[x] = newL(tile.x0 + x, tile.y0 + y, l[x]);
    });
    EXPECT_EQ(blendMismatches(src, out, 0.7f, newL), 0) << channels;
  }
}

// Samples of every kind in every channel, alpha included: negative and huge
// values, zero of both signs, the cube root's threshold, infinities, quiet and
// signalling NaNs with payloads, each at a place of its own in the pixel row.
float rowEdgePattern(int x, int y, int c) {
  const float specials[] = {-0.4f,
                            1.8f,
                            0.0f,
                            -0.0f,
                            0.008856452f,
                            1e-6f,
                            3e38f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::bit_cast<float>(0x7fc01234u),
                            std::bit_cast<float>(0xff800321u),
                            std::bit_cast<float>(0x7f800001u)};
  if ((x * 7 + y * 3 + c * 5) % 11 == 0) return specials[(x + 2 * y + 3 * c) % 12];
  return pattern(x, y, c);
}

// Rows of every width around the eight-pixel groups and the tile edge, of
// every channel count: the lightness and its bins (of 256 and of 1024) the
// rows measure and what the blend writes are the per-pixel conversions', bit
// for bit, alpha passed on as it stands.
TEST(LightnessRows, RowsOfEveryWidthMatchThePerPixelConversionBitForBit) {
  testing::PixelTestContext ctx;
  for (const int w : {1, 3, 7, 8, 9, 15, 16, 17, 255, 256, 257, 263}) {
    for (int channels = 1; channels <= 4; ++channels) {
      const int h = 1 + w % 3;
      const core::ImageBuffer src = ctx.image(w, h, channels, rowEdgePattern);
      std::vector<float> seen(static_cast<std::size_t>(w * h), -1.0f);
      lightnessPartials(ctx, src, 0, [&](int&, const TileRegion& tile, int y, const float* lightness) {
        for (int x = 0; x < tile.columns; ++x) seen[static_cast<std::size_t>((tile.y0 + y) * w + tile.x0 + x)] = lightness[x];
      });
      std::vector<std::int32_t> bins(static_cast<std::size_t>(w * h), -1);
      lightnessBinPartials<256>(ctx, src, 0, [&](int&, const TileRegion& tile, int y, const std::int32_t* row) {
        for (int x = 0; x < tile.columns; ++x) bins[static_cast<std::size_t>((tile.y0 + y) * w + tile.x0 + x)] = row[x];
      });
      std::vector<std::int32_t> fineBins(static_cast<std::size_t>(w * h), -1);
      lightnessBinPartials<1024>(ctx, src, 0, [&](int&, const TileRegion& tile, int y, const std::int32_t* row) {
        for (int x = 0; x < tile.columns; ++x) fineBins[static_cast<std::size_t>((tile.y0 + y) * w + tile.x0 + x)] = row[x];
      });
      int mismatches = 0;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const std::array<float, 3> c = colourAt(src, x, y);
          const float l = linearRgbToNormalizedLightness(c[0], c[1], c[2]);
          const auto at = static_cast<std::size_t>(y * w + x);
          if ((!sameBits(seen[at], l) || bins[at] != histogramBin(l, 256.0f, 256) ||
               fineBins[at] != histogramBin(l, 1024.0f, 1024)) &&
              ++mismatches <= 3) {
            ADD_FAILURE() << w << " wide, " << channels << " channels, lightness of pixel " << x << "," << y;
          }
        }
      }
      EXPECT_EQ(mismatches, 0) << w << " wide, " << channels << " channels";

      core::ImageBuffer out(src.desc, ctx.pool);
      // A new lightness that differs from pixel to pixel, so one taken from
      // the wrong pixel shows.
      auto newL = [](int x, int y, float l) { return 0.6f * l + 0.013f * static_cast<float>((3 * x + y) % 23); };
      blendLightness(ctx, src, out, 0.8f, [&](const TileSpan& tile, int y, const float* l, float* to) {
        for (int x = 0; x < tile.columns; ++x) to[x] = newL(tile.x0 + x, tile.y0 + y, l[x]);
      });
      EXPECT_EQ(blendMismatches(src, out, 0.8f, newL), 0) << w << " wide, " << channels << " channels";
    }
  }
}

// ---- Tiles dealt to the ranges of a parallel loop --------------------------------

struct DealCase {
  const char* name;
  std::size_t count;
  std::vector<std::size_t> lengths;  // the loop's ranges, in order
  int stalled;                       // a range whose first index waits until the others have returned, or -1
  std::size_t begun;                 // how many of the first ranges begin (the rest are skipped)
};

// Each range runs on a thread of its own. Every index is taken at most once,
// all of them when every range begins; a range whose first index stalls
// leaves the rest to the others; a range begun while others never begin
// takes its own share and no more.
TEST(IndexDealer, EveryIndexOnceTheRestToWhoeverIsFree) {
  const std::vector<DealCase> cases = {
      {"three ranges", 10, {4, 3, 3}, -1, 3},
      {"one range", 1, {1}, -1, 1},
      {"first range stalls", 10, {4, 3, 3}, 0, 3},
      {"last range stalls", 10, {4, 3, 3}, 2, 3},
      {"a photo's tiles, 24 ranges, one stalls", 384, std::vector<std::size_t>(24, 16), 5, 24},
      {"one index per range, the last stalls", 7, std::vector<std::size_t>(7, 1), 6, 7},
      {"two of three ranges begin", 10, {4, 3, 3}, -1, 2},
      {"one of 24 ranges begins", 384, std::vector<std::size_t>(24, 16), -1, 1},
  };
  for (const DealCase& c : cases) {
    IndexDealer dealer(c.count);
    std::vector<std::atomic<int>> taken(c.count);
    std::vector<std::size_t> perRange(c.lengths.size(), 0);
    std::atomic<std::size_t> returned{0};
    std::atomic<bool> stalling{false};
    auto range = [&](std::size_t r) {
      dealer.deal(c.lengths[r], [&](std::size_t i) {
        if (static_cast<int>(r) == c.stalled && perRange[r] == 0) {
          stalling = true;
          while (returned.load() + 1 < c.begun) std::this_thread::yield();
        }
        ++taken[i];
        ++perRange[r];
      });
      ++returned;
    };
    // The stalled range begins first and stalls before the others begin.
    std::vector<std::thread> threads;
    if (c.stalled >= 0) {
      threads.emplace_back(range, static_cast<std::size_t>(c.stalled));
      while (!stalling.load()) std::this_thread::yield();
    }
    for (std::size_t r = 0; r < c.begun; ++r) {
      if (static_cast<int>(r) != c.stalled) threads.emplace_back(range, r);
    }
    for (std::thread& t : threads) t.join();
    std::size_t total = 0;
    for (std::size_t i = 0; i < c.count; ++i) {
      EXPECT_LE(taken[i].load(), 1) << c.name << ", index " << i;
      total += static_cast<std::size_t>(taken[i].load());
    }
    std::size_t share = 0;
    for (std::size_t r = 0; r < c.begun; ++r) share += c.lengths[r];
    EXPECT_EQ(total, share) << c.name;
    if (c.begun < c.lengths.size()) {
      for (std::size_t r = 0; r < c.begun; ++r) EXPECT_EQ(perRange[r], c.lengths[r]) << c.name << ", range " << r;
    }
    if (c.stalled >= 0) {
      EXPECT_EQ(perRange[static_cast<std::size_t>(c.stalled)], 1u) << c.name;
    }
  }
}

// A blend cancelled after some ranges of its loop (three ranges of two tiles
// each on a 3 x 2 tile image): the tiles those ranges took hold the blended
// pixels, the others +0 whatever the tiles held before, with four channels
// (tiles dealt) and three.
TEST_F(AnalysisNodes, CancelledBlendHandsOnTheTilesItTookAndZeros) {
  const int w = 600;
  const int h = 300;
  auto newL = [](int x, int y, float l) { return 0.6f * l + 0.013f * static_cast<float>((3 * x + y) % 23); };
  for (const int channels : {4, 3}) {
    for (const int cancelAfter : {0, 1, 2, 3}) {
      testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
      ctx.skipRangesWhenCancelled = true;
      ctx.cancelled = cancelAfter == 0;
      ctx.cancelAfterRanges = cancelAfter;
      const core::ImageBuffer src = testing::makeImage(env.pool, w, h, channels, rowEdgePattern);
      core::ImageBuffer out(src.desc, env.pool);
      for (int ty = 0; ty < out.tilesDown(); ++ty) {
        for (int tx = 0; tx < out.tilesAcross(); ++tx) {
          core::Tile* tile = out.mutableTile(tx, ty);
          std::fill(tile->mutableData(), tile->mutableData() + tile->sampleCount(), std::numeric_limits<float>::quiet_NaN());
        }
      }
      blendLightness(ctx, src, out, 0.8f, [&](const TileSpan& tile, int y, const float* l, float* to) {
        for (int x = 0; x < tile.columns; ++x) to[x] = newL(tile.x0 + x, tile.y0 + y, l[x]);
      });
      const core::ImageBuffer whole = [&] {
        core::ImageBuffer o(src.desc, env.pool);
        testing::PixelTestContext plain;
        blendLightness(plain, src, o, 0.8f, [&](const TileSpan& tile, int y, const float* l, float* to) {
          for (int x = 0; x < tile.columns; ++x) to[x] = newL(tile.x0 + x, tile.y0 + y, l[x]);
        });
        return o;
      }();
      // The tiles the loop reached (row-major) as the whole run gives them,
      // the others +0.
      const int reached = 2 * cancelAfter;
      int mismatches = 0;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const int t = (y / core::kTileSize) * out.tilesAcross() + x / core::kTileSize;
          for (int k = 0; k < channels; ++k) {
            const float expected = t < reached ? whole.pixel(x, y, k) : 0.0f;
            if (!sameBits(out.pixel(x, y, k), expected) && ++mismatches <= 3) {
              ADD_FAILURE() << channels << " channels, cancelled after " << cancelAfter << ": pixel " << x << "," << y;
            }
          }
        }
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

#if defined(__AVX2__)
// The bin of a luminance's lightness straight from the Lab formula.
int lightnessBinOf(float y, int bins) {
  const float f = y > 0.008856452f ? std::cbrt(y) : (903.2963f * y + 16.0f) / 116.0f;
  return histogramBin((116.0f * f - 16.0f) / 100.0f, static_cast<float>(bins), bins);
}

// The table's bins of eight luminances against the formula's.
template <int Bins>
int binMismatches(const std::array<float, 8>& y) {
  core::FloatLanes lanes;
  std::memcpy(&lanes, y.data(), sizeof lanes);
  const core::IntLanes got = lightnessBins<Bins>().binLanes(lanes);
  int mismatches = 0;
  for (std::size_t k = 0; k < 8; ++k) {
    if (got[k] != lightnessBinOf(y[k], Bins) && ++mismatches <= 3) {
      ADD_FAILURE() << Bins << " bins, luminance bits " << std::hex << std::bit_cast<std::uint32_t>(y[k]) << std::dec
                    << ": " << got[k] << " instead of " << lightnessBinOf(y[k], Bins);
    }
  }
  return mismatches;
}

// The luminance table gives each bin from its first luminance on (found here
// by bisecting the formula) and not one float before, the ends as the
// formula, and the same bins over a sweep of all floats.
template <int Bins>
void checkLightnessBins() {
  int mismatches = 0;
  auto around = [&](std::uint32_t bits) {
    std::array<float, 8> y{};
    for (std::uint32_t k = 0; k < 8; ++k) y[k] = std::bit_cast<float>(bits - 3 + k);
    mismatches += binMismatches<Bins>(y);
  };
  for (int bin = 1; bin < Bins; ++bin) {
    std::uint32_t low = 0x30000000u;  // far inside bin 0
    std::uint32_t high = 0x40000000u;  // 2, inside the top bin
    while (high - low > 1) {
      const std::uint32_t mid = low + (high - low) / 2;
      (lightnessBinOf(std::bit_cast<float>(mid), Bins) >= bin ? high : low) = mid;
    }
    around(high);
  }
  const float inf = std::numeric_limits<float>::infinity();
  mismatches += binMismatches<Bins>({-inf, -1.0f, -0.0f, 0.0f, 1e-45f, 1e-38f, 6.1e-5f, 0.008856452f});
  mismatches += binMismatches<Bins>({1.0f, 1.9999999f, 2.0f, 2.0000002f, 3e38f, inf, std::bit_cast<float>(0x7fc01234u),
                                     std::bit_cast<float>(0xffc00000u)});
  around(0x38800000u);  // 2^-14, where the table begins
  around(0x40000000u);  // 2, where it ends
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 8 * 65521) around(static_cast<std::uint32_t>(bits) | 3u);
  EXPECT_EQ(mismatches, 0) << Bins << " bins";
}

TEST(LightnessBins, EachBinBeginsAtTheLuminanceTheLightnessFormulaGives) {
  checkLightnessBins<256>();
  checkLightnessBins<1024>();
}
#endif

// The tone table of equalisation written out on its own: the cumulative count
// above the first occupied bin over the count above it.
std::vector<float> equalised(std::vector<std::uint64_t> counts) {
  const std::size_t bins = counts.size();
  std::uint64_t total = 0;
  for (const std::uint64_t c : counts) total += c;
  std::vector<float> table(bins, 0.0f);
  if (total == 0) return table;
  std::uint64_t c = 0;
  std::uint64_t first = 0;
  for (std::size_t i = 0; i < bins; ++i) {
    c += counts[i];
    if (first == 0) first = c;
    const double rest = static_cast<double>(total) - static_cast<double>(first);
    table[i] = rest > 0.0 ? static_cast<float>(static_cast<double>(c - first) / rest)
                          : static_cast<float>((static_cast<double>(i) + 0.5) / static_cast<double>(bins));
  }
  return table;
}

// The normalised lightness of every pixel of src, row-major.
std::vector<float> lightnessOf(const core::ImageBuffer& src) {
  const int w = src.desc.width;
  std::vector<float> lightness(static_cast<std::size_t>(w) * static_cast<std::size_t>(src.desc.height));
  for (int y = 0; y < src.desc.height; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::array<float, 3> c = colourAt(src, x, y);
      lightness[static_cast<std::size_t>(y * w + x)] = linearRgbToNormalizedLightness(c[0], c[1], c[2]);
    }
  }
  return lightness;
}

// Global equalisation's new lightness per pixel, straight from its rule: the
// tone table of the lightness histogram in 1024 bins.
std::function<float(int, int, float)> globalRule(const std::vector<float>& lightness) {
  std::vector<std::uint64_t> counts(1024, 0);
  for (const float l : lightness) ++counts[static_cast<std::size_t>(histogramBin(l, 1024.0f, 1024))];
  return [table = equalised(counts)](int, int, float l) { return tableLookup(table.data(), 1024, l); };
}

// CLAHE's new lightness per pixel, straight from its rule: grid x grid cells
// of the image's size over the grid (rounded up), each cell's 256-bin
// histogram clipped at clipLimit times its mean count (at least 1, at most
// its total) and the excess spread over the bins, the tone tables of the four
// cells around a pixel blended; a cell without pixels keeps the lightness.
std::function<float(int, int, float)> claheRule(const std::vector<float>& lightness, int w, int h, int grid,
                                               double clipLimit) {
  const int cellW = std::max(1, (w + grid - 1) / grid);
  const int cellH = std::max(1, (h + grid - 1) / grid);
  std::vector<std::vector<float>> tables;
  for (int cell = 0; cell < grid * grid; ++cell) {
    std::vector<std::uint64_t> cellCounts(256, 0);
    std::uint64_t total = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (std::min(y / cellH, grid - 1) * grid + std::min(x / cellW, grid - 1) != cell) continue;
        ++cellCounts[static_cast<std::size_t>(histogramBin(lightness[static_cast<std::size_t>(y * w + x)], 256.0f, 256))];
        ++total;
      }
    }
    if (total == 0) {
      std::vector<float> unchanged(256);
      for (int i = 0; i < 256; ++i) unchanged[static_cast<std::size_t>(i)] = static_cast<float>((i + 0.5) / 256);
      tables.push_back(unchanged);
      continue;
    }
    const double limitValue = std::min(std::max(clipLimit * (static_cast<double>(total) / 256), 1.0), static_cast<double>(total));
    const auto limit = static_cast<std::uint64_t>(limitValue);
    std::uint64_t excess = 0;
    for (std::uint64_t& c : cellCounts) {
      if (c > limit) {
        excess += c - limit;
        c = limit;
      }
    }
    for (std::uint64_t i = 0; i < 256; ++i) cellCounts[i] += excess * (i + 1) / 256 - excess * i / 256;
    tables.push_back(equalised(cellCounts));
  }
  struct Blend {
    int first, second;
    float weight;
  };
  auto blendAt = [grid](int position, int size) {
    const float f = static_cast<float>(position) / static_cast<float>(size) - 0.5f;
    const float lower = std::floor(f);
    const float w = std::clamp(f - lower, 0.0f, 1.0f);
    const int c0 = static_cast<int>(lower);
    return Blend{std::clamp(c0, 0, grid - 1), std::clamp(c0 + 1, 0, grid - 1), w};
  };
  return [=](int x, int y, float l) {
    const Blend row = blendAt(y, cellH);
    const Blend column = blendAt(x, cellW);
    const auto bin = static_cast<std::size_t>(histogramBin(l, 256.0f, 256));
    auto at = [&](int r, int c) { return tables[static_cast<std::size_t>(r * grid + c)][bin]; };
    const float upper = at(row.first, column.first) + (at(row.first, column.second) - at(row.first, column.first)) * column.weight;
    const float lower =
        at(row.second, column.first) + (at(row.second, column.second) - at(row.second, column.first)) * column.weight;
    return upper + (lower - upper) * row.weight;
  };
}

// Global equalisation and CLAHE per pixel, straight from their rules, on
// images larger than a tile of every channel count: the node's rows give the
// same samples, bit for bit.
TEST_F(AnalysisNodes, EqualisationMatchesItsPerPixelRuleBitForBit) {
  const int w = 300;
  const int h = 270;
  for (int channels = 1; channels <= 4; ++channels) {
    const core::Value input = image(w, h, channels, lightnessPattern);
    const core::ImageBuffer& src = *input.getIf<core::ImageBuffer>();
    const std::vector<float> lightness = lightnessOf(src);
    const testing::NodeRun g = run("velto.adjust.histeq", {input}, {{"strength", 0.8}});
    EXPECT_EQ(blendMismatches(src, *g.image(), 0.8f, globalRule(lightness)), 0) << channels;

    // CLAHE, 5 x 5 cells of 60 x 54 pixels, clip limit 2.
    const testing::NodeRun c =
        run("velto.adjust.histeq", {input}, {{"mode", 1LL}, {"tiles", 5LL}, {"clipLimit", 2.0}, {"strength", 0.9}});
    EXPECT_EQ(blendMismatches(src, *c.image(), 0.9f, claheRule(lightness, w, h, 5, 2.0)), 0) << channels;
  }
}

// Images whose rows end off every group of the counting loops, in every
// position of a tile, narrower than the grid, with special samples in every
// channel: both modes give the samples of their rules bit for bit, so every
// pixel was counted once in its own cell.
TEST_F(AnalysisNodes, EqualisationCountsEveryPixelOfRowsOfEveryWidth) {
  struct Case {
    int w, h, channels, grid;
  };
  for (const Case c : {Case{1, 5, 4, 2}, Case{3, 4, 4, 5}, Case{5, 3, 4, 3}, Case{6, 9, 3, 4}, Case{7, 2, 4, 8},
                       Case{9, 7, 4, 2}, Case{13, 6, 1, 3}, Case{255, 3, 4, 7}, Case{257, 4, 4, 5}, Case{263, 5, 3, 6},
                       Case{518, 3, 4, 16}}) {
    const core::Value input = image(c.w, c.h, c.channels, rowEdgePattern);
    const core::ImageBuffer& src = *input.getIf<core::ImageBuffer>();
    const std::vector<float> lightness = lightnessOf(src);
    const testing::NodeRun g = run("velto.adjust.histeq", {input}, {{"strength", 0.8}});
    EXPECT_EQ(blendMismatches(src, *g.image(), 0.8f, globalRule(lightness)), 0) << c.w << " x " << c.h;
    const testing::NodeRun l = run("velto.adjust.histeq", {input},
                                   {{"mode", 1LL}, {"tiles", static_cast<long long>(c.grid)}, {"clipLimit", 2.5}});
    EXPECT_EQ(blendMismatches(src, *l.image(), 1.0f, claheRule(lightness, c.w, c.h, c.grid, 2.5)), 0)
        << c.w << " x " << c.h << ", " << c.grid << " cells";
  }
}

// ---- Retinex ------------------------------------------------------------------

TEST_F(AnalysisNodes, RetinexOfAUniformImageIsMidLightness) {
  const std::array<float, 3> colour = fromLab(0.3f, 0.6f, 0.4f);
  const testing::NodeRun r = run("velto.adjust.retinex", {uniform(40, 30, colour)}, {{"radius1", 5.0}});
  for (const int x : {0, 20, 39}) {
    const Lab lab = labAt(*r.image(), x, 29);
    EXPECT_NEAR(lab[0], 0.5f, 1e-5f);
    EXPECT_NEAR(lab[1], 0.6f, 1e-5f);
    EXPECT_NEAR(lab[2], 0.4f, 1e-5f);
  }
}

TEST_F(AnalysisNodes, RetinexThreeEqualScalesMatchOne) {
  const core::Value input = image(300, 260, 3);
  const testing::NodeRun single = run("velto.adjust.retinex", {input}, {{"radius1", 6.0}, {"radius2", 40.0}});
  const testing::NodeRun multi =
      run("velto.adjust.retinex", {input}, {{"mode", 1LL}, {"radius1", 6.0}, {"radius2", 6.0}, {"radius3", 6.0}});
  for (int y = 0; y < 260; y += 9) {
    for (int x = 0; x < 300; x += 3) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_NEAR(single.image()->pixel(x, y, c), multi.image()->pixel(x, y, c), 1e-4f) << x << "," << y;
      }
    }
  }
}

TEST_F(AnalysisNodes, RetinexClipsAboutOnePercentAtEachEnd) {
  const testing::NodeRun r = run("velto.adjust.retinex", {image(300, 260, 3)}, {});
  int low = 0;
  int high = 0;
  for (int y = 0; y < 260; ++y) {
    for (int x = 0; x < 300; ++x) {
      const float l = labAt(*r.image(), x, y)[0];
      low += l < 1e-4f ? 1 : 0;
      high += l > 1.0f - 1e-4f ? 1 : 0;
    }
  }
  const double pixels = 300.0 * 260.0;
  EXPECT_NEAR(low / pixels, 0.01, 0.004);
  EXPECT_NEAR(high / pixels, 0.01, 0.004);
}

TEST(RetinexBlur, SupportFollowsRadiusAndRenderScale) {
  struct Case {
    double radius;
    float scale;
    int longerSide;
    double sigma;
    int support;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case c : {Case{15.0, 0.5f, 300, 7.5, 23}, Case{15.0, 1.0f, 300, 15.0, 45}, Case{250.0, 1.0f, 6000, 250.0, 750},
                       // 3σ beyond the image: the support stops at its longer side
                       Case{1e30, 1.0f, 300, 1e30, 300}, Case{200.0, 1.0f, 300, 200.0, 300},
                       // no blur
                       Case{-2.0, 1.0f, 300, -2.0, 0}, Case{15.0, 0.0f, 300, 0.0, 0}, Case{15.0, 1.0f, 0, 15.0, 0}}) {
    const RetinexBlur blur = retinexBlur(c.radius, c.scale, c.longerSide);
    EXPECT_DOUBLE_EQ(blur.sigma, c.sigma) << c.radius;
    EXPECT_EQ(blur.support, c.support) << c.radius;
  }
  EXPECT_EQ(retinexBlur(nan, 1.0f, 300).support, 0);
  EXPECT_EQ(retinexBlur(15.0, std::numeric_limits<float>::quiet_NaN(), 300).support, 0);
}

TEST_F(AnalysisNodes, RetinexStaysFiniteAroundNegativeLightness) {
  // One colour of negative luminance: its logarithm must not spread NaN or
  // an infinite minimum over the normalisation.
  const core::Value input = image(40, 30, 3, [](int x, int y, int c) {
    return x == 5 && y == 5 ? -0.5f : 0.05f + 0.9f * testing::hashedUnit(x, y, c, 3);
  });
  for (const Params& params : {Params{{"radius1", 3.0}}, Params{{"mode", 1LL}}}) {
    const testing::NodeRun r = run("velto.adjust.retinex", {input}, params);
    int distinct = 0;
    for (int y = 0; y < 30; ++y) {
      for (int x = 0; x < 40; ++x) {
        for (int c = 0; c < 3; ++c) ASSERT_TRUE(std::isfinite(r.image()->pixel(x, y, c))) << x << "," << y;
        distinct += r.image()->pixel(x, y, 0) != r.image()->pixel(0, 0, 0) ? 1 : 0;
      }
    }
    EXPECT_GT(distinct, 1000);
  }
}

TEST_F(AnalysisNodes, RetinexWithARadiusBeyondTheImageFinishes) {
  const core::Value input = image(40, 30, 4);
  for (const float scale : {1.0f, 0.5f}) {
    const testing::NodeRun r = run("velto.adjust.retinex", {input}, {{"radius1", 1e12}}, scale);
    for (int y = 0; y < 30; ++y) {
      for (int x = 0; x < 40; ++x) ASSERT_TRUE(std::isfinite(r.image()->pixel(x, y, 0)));
    }
  }
}

// ---- Selective colour -----------------------------------------------------------

TEST_F(AnalysisNodes, SelectiveColorAllZeroHandsOnTheInput) {
  const core::Value input = image(300, 10, 4, [](int x, int, int c) { return c < 3 ? 2.0f : 0.1f * x; });
  for (const long long mode : {0LL, 1LL, 7LL}) {
    const testing::NodeRun r = run("velto.adjust.selectivecolor", {input}, {{"mode", mode}});
    EXPECT_EQ(r.output().holder, input.holder) << mode;
  }
}

TEST_F(AnalysisNodes, SelectiveColorHandWorkedValues) {
  struct Case {
    std::string name;
    Params params;
    std::array<float, 3> in;
    std::array<float, 3> expected;
  };
  const float mid = static_cast<float>(testing::srgbDecodeReference(0.5));
  const float redAt08 = static_cast<float>(testing::srgbDecodeReference(0.8));
  const std::vector<Case> cases = {
      {"red cyan +1 relative", {{"redCyan", 1.0}}, {1, 0, 0}, {0, 0, 0}},
      {"red cyan +1 absolute", {{"redCyan", 1.0}, {"mode", 1LL}}, {1, 0, 0}, {0, 0, 0}},
      {"red cyan -1 relative", {{"redCyan", -1.0}}, {1, 0, 0}, {1, 0, 0}},
      {"red cyan -1 absolute", {{"redCyan", -1.0}, {"mode", 1LL}}, {1, 0, 0}, {1, 0, 0}},
      // Encoded (1, 0.5, 0) has hue 30: reds and yellows weigh 0.5 each.
      {"hue 30 through reds", {{"redCyan", 0.4}}, {1, mid, 0}, {redAt08, mid, 0}},
      {"hue 30 through yellows", {{"yellowCyan", 0.4}}, {1, mid, 0}, {redAt08, mid, 0}},
      {"black black +1 relative", {{"blackBlack", 1.0}}, {0, 0, 0}, {0, 0, 0}},
      {"black black +1 absolute", {{"blackBlack", 1.0}, {"mode", 1LL}}, {0, 0, 0}, {0, 0, 0}},
      {"white black -1 relative", {{"whiteBlack", -1.0}}, {1, 1, 1}, {1, 1, 1}},
      {"white black -1 absolute", {{"whiteBlack", -1.0}, {"mode", 1LL}}, {1, 1, 1}, {1, 1, 1}},
      // A grey has no hue weight; the inks still clamp what lies above 1.
      {"highlight clamped", {{"blueCyan", 0.1}}, {2, 2, 2}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<float, 3> out = pixel("velto.adjust.selectivecolor", c.params, c.in);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], c.expected[k], 1e-5f) << k;
  }
}

// Every pixel of the node's output equals the rule on the pixel alone: its
// samples encoded one by one, the encoded rule (a channel the image lacks as
// 0), the colour decoded one by one and alpha as it came, bit for bit (two
// NaNs alike), for rows off the group of eight and across a tile's edge.
TEST_F(AnalysisNodes, SelectiveColorEqualsThePixelRuleOnEncodedSamples) {
  // The settings as the parameters hold them (doubles, one past float's
  // range: an infinite adjustment times a weight of 0 would be NaN).
  using Adjustments = std::array<std::array<double, kSelectiveColorInks>, kSelectiveColorRanges>;
  struct Setting {
    std::string name;
    Adjustments adjust;
  };
  std::vector<Setting> settings;
  Adjustments sparse{};
  sparse[0][0] = 0.5;
  sparse[7][3] = -0.3;
  settings.push_back({"red cyan, neutral black", sparse});
  Adjustments dense{};
  for (std::size_t r = 0; r < kSelectiveColorRanges; ++r) {
    for (std::size_t i = 0; i < kSelectiveColorInks; ++i) {
      dense[r][i] = -1.0 + 2.0 * testing::hashedUnit(static_cast<int>(r), static_cast<int>(i), 0, 9);
    }
  }
  settings.push_back({"all 36", dense});
  Adjustments inks = dense;
  for (auto& range : inks) range[3] = 0.0;
  settings.push_back({"no black", inks});
  Adjustments blacks{};
  for (std::size_t r = 0; r < kSelectiveColorRanges; ++r) blacks[r][3] = r % 2 == 0 ? 0.6 : -0.8;
  settings.push_back({"black only", blacks});
  Adjustments extremes{};
  for (std::size_t r = 0; r < kSelectiveColorRanges; ++r) {
    for (std::size_t i = 0; i < kSelectiveColorInks; ++i) extremes[r][i] = (r + i) % 2 == 0 ? 1.0 : -1.0;
  }
  settings.push_back({"plus and minus 1", extremes});
  Adjustments huge = sparse;
  huge[2][1] = 1e39;
  huge[8][2] = -1e39;
  settings.push_back({"past float's range", huge});

  for (const Setting& setting : settings) {
    for (const bool absolute : {false, true}) {
      Params params = {{"mode", absolute ? 1LL : 0LL}};
      SelectiveColorMatrix adjust{};
      for (std::size_t r = 0; r < kSelectiveColorRanges; ++r) {
        for (std::size_t i = 0; i < kSelectiveColorInks; ++i) {
          params.emplace_back(selectiveColorParamKey(r, i), setting.adjust[r][i]);
          adjust[r][i] = static_cast<float>(setting.adjust[r][i]);
        }
      }
      for (const int channels : {1, 2, 3, 4}) {
        for (const int width : {1, 7, 8, 9, 300}) {
          SCOPED_TRACE(setting.name + (absolute ? " absolute, " : " relative, ") + std::to_string(channels) +
                       " channels, width " + std::to_string(width));
          const core::Value input = image(width, 3, channels, encodedRuleSample);
          const testing::NodeRun r = run("velto.adjust.selectivecolor", {input}, params);
          ASSERT_NE(r.image(), nullptr);
          const auto rule = [&adjust, absolute](float& red, float& green, float& blue) {
            selectiveColorEncodedPixel(adjust, absolute, red, green, blue);
          };
          const std::size_t at = firstDifferenceFromEncodedRule(*input.getIf<core::ImageBuffer>(), *r.image(), rule);
          EXPECT_EQ(at, 3u * static_cast<std::size_t>(width * channels)) << "sample " << at;
        }
      }
    }
  }
}

TEST(SelectiveColor, KeysAndUniformBlock) {
  EXPECT_EQ(selectiveColorParamKey(0, 0), "redCyan");
  EXPECT_EQ(selectiveColorParamKey(4, 2), "blueYellow");
  EXPECT_EQ(selectiveColorParamKey(8, 3), "blackBlack");
  SelectiveColorMatrix adjust{};
  for (std::size_t r = 0; r < 9; ++r) {
    for (std::size_t i = 0; i < 4; ++i) adjust[r][i] = 0.01f * static_cast<float>(r * 4 + i) - 0.2f;
  }
  for (const bool absolute : {false, true}) {
    const std::vector<float> words = selectiveColorUniforms(adjust, absolute);
    ASSERT_EQ(words.size(), 40u);
    for (std::size_t w = 0; w < 36; ++w) EXPECT_EQ(words[w], adjust[w / 4][w % 4]) << w;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(words[36]), absolute ? 1u : 0u);
    for (std::size_t w = 37; w < 40; ++w) EXPECT_EQ(std::bit_cast<std::uint32_t>(words[w]), 0u) << w;
  }
}

// ---- Automatic colour -----------------------------------------------------------

TEST_F(AnalysisNodes, GreyWorldBringsEveryChannelToTheMean) {
  const std::array<float, 3> out = pixel("velto.adjust.autocolor", {}, {0.5776f, 0.1274f, 0.0319f});
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], 0.2456f, 1e-4f) << k;
  // One channel: the missing green and blue count as 0.
  const testing::NodeRun one = run("velto.adjust.autocolor", {image(7, 5, 1, [](int, int, int) { return 0.6f; })}, {});
  EXPECT_NEAR(one.image()->pixel(3, 3, 0), 0.2f, 1e-6f);
}

TEST_F(AnalysisNodes, AutoColorStretchesBetweenTheHalfPercentPoints) {
  // 100 pixels at 0.25 and 100 at 0.75: the 0.5 % point (1 of 200) lies in bin
  // 256 at a hundredth of its count, the 99.5 % point (199) in bin 768 at 99
  // hundredths; percentiles read (bin + fraction) / 1024.
  const core::Value input = image(200, 1, 1, [](int x, int, int) { return x < 100 ? 0.25f : 0.75f; });
  const testing::NodeRun r = run("velto.adjust.autocolor", {input}, {{"method", 3LL}});
  const double lo = (256 + 0.01) / 1024;
  const double hi = (768 + 0.99) / 1024;
  EXPECT_EQ(r.image()->pixel(10, 0, 0), 0.0f);
  EXPECT_NEAR(r.image()->pixel(150, 0, 0), (0.75 - lo) / (hi - lo), 1e-5);
  // Half strength blends halfway.
  const testing::NodeRun half = run("velto.adjust.autocolor", {input}, {{"method", 3LL}, {"strength", 0.5}});
  EXPECT_NEAR(half.image()->pixel(10, 0, 0), 0.125f, 1e-6f);
}

TEST_F(AnalysisNodes, AutoColorNeverCountsAlpha) {
  const Sample colour = [](int x, int y, int c) { return c < 3 ? pattern(x, y, c) : 5.0f * pattern(y, x, 2); };
  const core::Value withAlpha = image(300, 40, 4, colour);
  const core::Value without = image(300, 40, 3, colour);
  for (const long long method : {0LL, 1LL, 2LL, 3LL, 9LL}) {
    const testing::NodeRun a = run("velto.adjust.autocolor", {withAlpha}, {{"method", method}});
    const testing::NodeRun b = run("velto.adjust.autocolor", {without}, {{"method", method}});
    for (int x = 0; x < 300; x += 7) {
      for (int c = 0; c < 3; ++c) ASSERT_EQ(a.image()->pixel(x, 33, c), b.image()->pixel(x, 33, c)) << method;
    }
  }
  // A method past the list is White-Patch.
  const testing::NodeRun patch = run("velto.adjust.autocolor", {without}, {{"method", 1LL}});
  const testing::NodeRun other = run("velto.adjust.autocolor", {without}, {{"method", 9LL}});
  EXPECT_EQ(patch.image()->pixel(100, 20, 1), other.image()->pixel(100, 20, 1));
}

// ---- Histogram match ------------------------------------------------------------

TEST_F(AnalysisNodes, HistogramMatchOfAnImageAgainstItselfMovesOneBinUp) {
  // Values at the centres of bins 100 to 399, each bin equally full: entry i
  // of the table is the end of bin i, so a centre maps one bin width up; the
  // top bin, whose next bin is empty, half a bin.
  const core::Value input =
      image(300, 2, 3, [](int x, int, int) { return (100.0f + static_cast<float>(x) + 0.5f) / 1024.0f; });
  const testing::NodeRun r = run("velto.color.histmatch", {input, input}, {{"mode", 1LL}});
  for (int x = 0; x < 300; ++x) {
    const float v = (100.0f + static_cast<float>(x) + 0.5f) / 1024.0f;
    const float step = x < 299 ? 1.0f / 1024.0f : 0.5f / 1024.0f;
    for (int c = 0; c < 3; ++c) ASSERT_NEAR(r.image()->pixel(x, 1, c), v + step, 1e-6f) << x;
  }
}

TEST_F(AnalysisNodes, HistogramMatchComparesSharesNotSizes) {
  const testing::NodeRun r =
      run("velto.color.histmatch", {image(300, 260, 3), uniform(50, 40, {0.7f, 0.7f, 0.7f})}, {{"mode", 1LL}});
  for (int y = 0; y < 260; y += 5) {
    for (int x = 0; x < 300; ++x) {
      for (int c = 0; c < 3; ++c) {
        const float v = r.image()->pixel(x, y, c);
        ASSERT_GE(v, 716.0f / 1024.0f - 1e-6f);
        ASSERT_LE(v, 717.0f / 1024.0f + 1e-6f);
      }
    }
  }
}

TEST_F(AnalysisNodes, HistogramMatchAgainstOneChannelPullsGreenAndBlueDown) {
  const testing::NodeRun r = run("velto.color.histmatch", {image(300, 40, 3), image(30, 20, 1)}, {{"mode", 1LL}});
  for (int x = 0; x < 300; ++x) {
    for (int c = 1; c < 3; ++c) {
      ASSERT_GE(r.image()->pixel(x, 30, c), 0.0f);
      ASSERT_LE(r.image()->pixel(x, 30, c), 1.0f / 1024.0f + 1e-7f);
    }
  }
}

TEST_F(AnalysisNodes, HistogramMatchOfLightnessKeepsTheColour) {
  const std::array<float, 3> source = fromLab(0.3f, 0.58f, 0.44f);
  const std::array<float, 3> reference = fromLab(0.7f, 0.4f, 0.5f);
  const testing::NodeRun r = run("velto.color.histmatch", {uniform(30, 20, source), uniform(9, 9, reference)}, {});
  const Lab lab = labAt(*r.image(), 12, 12);
  EXPECT_NEAR(lab[0], 0.7f, 2.0f / 1024.0f);
  EXPECT_NEAR(lab[1], 0.58f, 1e-4f);
  EXPECT_NEAR(lab[2], 0.44f, 1e-4f);
}

TEST_F(AnalysisNodes, HistogramMatchAgainstAnEmptyReferenceHandsOnTheSource) {
  const core::Value input = image(30, 20, 3);
  for (const long long mode : {0LL, 1LL}) {
    const testing::NodeRun r = run("velto.color.histmatch", {input, image(0, 0, 3)}, {{"mode", mode}});
    EXPECT_EQ(r.output().holder, input.holder) << mode;
  }
}

// ---- Colour key -----------------------------------------------------------------

TEST_F(AnalysisNodes, ColorKeyFallsOffOverTheFeather) {
  Lab target{};
  linearRgbToNormalizedLab(0.0f, 1.0f, 0.0f, target.data());
  struct Case {
    float distance;
    float mask;
  };
  for (const Case c : {Case{0.0f, 1.0f}, Case{0.1f, 1.0f}, Case{0.15f, 1.0f}, Case{0.2f, 0.5f}, Case{0.225f, 0.15625f},
                       Case{0.25f, 0.0f}, Case{0.4f, 0.0f}}) {
    const std::array<float, 3> colour = fromLab(target[0] - c.distance, target[1], target[2]);
    EXPECT_NEAR(pixel("velto.filter.colorkey", {}, colour)[0], c.mask, 2e-4f) << c.distance;
  }
}

TEST_F(AnalysisNodes, ColorKeyWithoutFeatherHitsTheToleranceItself) {
  const std::array<float, 3> colour = {0.3f, 0.1f, 0.6f};
  const core::Color target{colour[0], colour[1], colour[2], 0.0f};
  const Params hard = {{"targetColor", target}, {"tolerance", 0.0}, {"feather", 0.0}};
  EXPECT_EQ(pixel("velto.filter.colorkey", hard, colour)[0], 1.0f);
  EXPECT_EQ(pixel("velto.filter.colorkey", hard, {0.3f, 0.1f, 0.61f})[0], 0.0f);
}

TEST_F(AnalysisNodes, ColorKeyLightnessWindow) {
  struct Case {
    double low, high;
    float lightness;
    float mask;
  };
  for (const Case c : {Case{0.4, 0.6, 0.5f, 1.0f}, Case{0.4, 0.6, 0.35f, 0.5f}, Case{0.4, 0.6, 0.7f, 0.0f},
                       // rangeLow above rangeHigh: the window wraps round
                       Case{0.8, 0.2, 0.1f, 1.0f}, Case{0.8, 0.2, 0.9f, 1.0f}, Case{0.8, 0.2, 0.25f, 0.5f},
                       Case{0.8, 0.2, 0.75f, 0.5f}, Case{0.8, 0.2, 0.5f, 0.0f}}) {
    const std::array<float, 3> grey = fromLab(c.lightness, 0.5f, 0.5f);
    const std::array<float, 3> out =
        pixel("velto.filter.colorkey", {{"mode", 1LL}, {"rangeLow", c.low}, {"rangeHigh", c.high}}, grey);
    EXPECT_NEAR(out[0], c.mask, 2e-4f) << c.low << " " << c.high << " " << c.lightness;
    EXPECT_EQ(out[1], out[0]);
    EXPECT_EQ(out[2], out[0]);
  }
}

TEST_F(AnalysisNodes, ColorKeyReadsOneChannelAsGrey) {
  const Params params = {{"targetColor", core::Color{0.4f, 0.4f, 0.4f, 1.0f}}, {"feather", 0.3}};
  const testing::NodeRun one = run("velto.filter.colorkey", {image(30, 4, 1)}, params);
  ASSERT_EQ(one.image()->desc.channels, 1);
  const testing::NodeRun three =
      run("velto.filter.colorkey", {image(30, 4, 3, [](int x, int y, int) { return pattern(x, y, 0); })}, params);
  for (int x = 0; x < 30; ++x) EXPECT_EQ(one.image()->pixel(x, 2, 0), three.image()->pixel(x, 2, 0)) << x;
}

TEST_F(AnalysisNodes, ColorKeyOtherSpacesGoThroughTheConverter) {
  // Option and the colour-space id it stands for; past the list CIE Lab (D50).
  struct Case {
    long long option;
    std::uint32_t space;
  };
  const std::array<float, 3> target = {0.2f, 0.5f, 0.1f};
  const std::array<float, 3> other = {0.3f, 0.45f, 0.2f};
  for (const Case c : {Case{1, 6}, Case{2, 8}, Case{3, 10}, Case{7, 4}}) {
    SCOPED_TRACE(c.option);
    const ColorSpaceConverter converter(c.space, ColorSpaceSettings{});
    const ColorSpaceInfo& row = colorSpaceInfo(c.space);
    auto key = [&](const std::array<float, 3>& rgb) {
      float v[3];
      converter.fromLinearRgb(rgb.data(), v);
      return std::array<double, 3>{v[0] / row.rangeMax[0], (v[1] - row.rangeMin[1]) / (row.rangeMax[1] - row.rangeMin[1]),
                                   (v[2] - row.rangeMin[2]) / (row.rangeMax[2] - row.rangeMin[2])};
    };
    const std::array<double, 3> kt = key(target);
    const std::array<double, 3> ko = key(other);
    const double d = std::sqrt((kt[0] - ko[0]) * (kt[0] - ko[0]) + (kt[1] - ko[1]) * (kt[1] - ko[1]) +
                               (kt[2] - ko[2]) * (kt[2] - ko[2]));
    const double t = std::clamp(d / 0.5, 0.0, 1.0);
    const Params params = {{"colorSpace", c.option},
                           {"targetColor", core::Color{target[0], target[1], target[2], 1.0f}},
                           {"tolerance", 0.0},
                           {"feather", 0.5}};
    EXPECT_EQ(pixel("velto.filter.colorkey", params, target)[0], 1.0f);
    ASSERT_GT(t, 0.0);
    EXPECT_NEAR(pixel("velto.filter.colorkey", params, other)[0], 1 - t * t * (3 - 2 * t), 1e-4);
  }
}

}  // namespace
}  // namespace velto::nodes::detail
