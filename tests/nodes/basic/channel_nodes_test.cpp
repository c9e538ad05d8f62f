// The channel and colour-model split and merge nodes: round trips on an image
// with edge tiles, independent reference colours, the shared merge scheme and
// the NaN rules; and the Lab-chroma helper.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/lab_planes.h"
#include "nodes/basic/colour_models.h"
#include "nodes/basic/lab_chroma.h"
#include "runtime/registration_lists.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"

namespace velto::nodes::detail {
namespace {

// Tiles are 256 pixels on a side, so 300 x 260 gives two tiles each way: the right-hand tiles hold
// 44 columns of the image and the lower ones 4 rows.
constexpr int kWidth = 300;  // edge tiles in both directions
constexpr int kHeight = 260;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each test gets a fresh fixture from GoogleTest, so node registrations and pooled images do not
// carry over from one test to the next.
class ChannelNodes : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a test never looks up node types
  // after a failed registration.
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  // Builds the image in the fixture's own pool and wraps it as a node input; `sample` is called
  // with x, y and the channel.
  core::Value image(int width, int height, int channels, const std::function<float(int, int, int)>& sample) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels, sample));
  }
  // Values in [0, 1].
  core::Value unitImage(int channels, std::uint32_t seed = 1) {
    // The seed is captured by value, so two images with different seeds can hold different samples
    // at the same position and channel.
    return image(kWidth, kHeight, channels, [seed](int x, int y, int c) { return testing::hashedUnit(x, y, c, seed); });
  }
  // The length of `pixel` sets the channel count, so {0.4f, 0.7f} makes a two-channel image. Width
  // and height may be 0, which the empty-image tests rely on.
  core::Value constant(int width, int height, std::vector<float> pixel) {
    return image(width, height, static_cast<int>(pixel.size()), [pixel](int, int, int c) { return pixel[c]; });
  }

  // The check on the error flag is non-fatal because a function with a return value cannot use the
  // ASSERT macros. A failed run is therefore still returned, and a caller that dereferences an
  // image has to test the pointer first.
  testing::NodeRun run(const std::string& typeId, std::vector<core::Value> inputs) {
    testing::NodeRun r = testing::runNode(env, typeId, std::move(inputs));
    EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    return r;
  }
  // Splits `input` and merges all outputs of the split again.
  testing::NodeRun roundTrip(const std::string& split, const std::string& merge, core::Value input) {
    // Outputs are handed on by position, so this works only for pairs where output i of the split
    // means the same as input i of the merge. A split with three outputs leaves the merge's fourth
    // input unconnected.
    testing::NodeRun s = run(split, {std::move(input)});
    return run(merge, std::vector<core::Value>(s.ctx->outputs.begin(), s.ctx->outputs.end()));
  }

  testing::NodeTestEnv env;
};

// Comparing floats with == would take −0 for +0 and would fail on a NaN that was copied correctly.
// Comparing the bit patterns tells the zeros apart and accepts a NaN only with its sign and
// payload intact.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

TEST_F(ChannelNodes, SplitThenMergeGivesTheImageBackBitExactly) {
  // Out-of-range values and a NaN travel through unchanged.
  const core::Value in = image(kWidth, kHeight, 4, [](int x, int y, int c) {
    // This is the last pixel of the image, so the NaN sits in all four channels of the partly
    // filled corner tile.
    if (x == 299 && y == 259) return kNaN;
    // A unit sample u becomes −0.5 + 2u, which spans −0.5 to 1.5, so any clamping on the way would
    // show on both sides.
    return -0.5f + 2.0f * testing::hashedUnit(x, y, c, 7);
  });
  const testing::NodeRun merged = roundTrip("velto.channel.split", "velto.channel.merge", in);
  const core::ImageBuffer& src = *testing::valueImage(in);
  const core::ImageBuffer* out = merged.image();
  // Fatal, since the loops below dereference the pointer; the channel count is checked next
  // because they read four channels.
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->desc.channels, 4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 4; ++c) ASSERT_EQ(bits(out->pixel(x, y, c)), bits(src.pixel(x, y, c))) << x << "," << y;
    }
  }
}

TEST_F(ChannelNodes, SplitFillsMissingChannels) {
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    // Channels lie 0.1 apart while the position adds at most 0.001 * (6 + 4) = 0.01, so a plane
    // filled from the wrong channel cannot pass as the right one.
    const core::Value in = image(kWidth, kHeight, n, [](int x, int y, int c) { return 0.1f * c + 0.001f * (x % 7 + y % 5); });
    const testing::NodeRun split = run("velto.channel.split", {in});
    const core::ImageBuffer& src = *testing::valueImage(in);
    for (int c = 0; c < 4; ++c) {
      const core::ImageBuffer* plane = split.image(c);
      ASSERT_NE(plane, nullptr);
      EXPECT_EQ(plane->desc.width, kWidth);
      EXPECT_EQ(plane->desc.height, kHeight);
      EXPECT_EQ(plane->desc.channels, 1);
      EXPECT_TRUE(plane->desc.originPath.empty());
      // The points are the first pixel, the last pixel in the corner tile, and column 256, the
      // first column of the second tile.
      for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {299, 259}, {256, 3}}) {
        // With n = 2, planes 0 and 1 copy the source, plane 2 is 0 and plane 3 is 1. The test on c
        // < n comes first so that a channel the source lacks is never read.
        const float expected = c < n ? src.pixel(x, y, c) : (c == 3 ? 1.0f : 0.0f);
        EXPECT_EQ(plane->pixel(x, y, 0), expected) << c;
      }
      // Past the image edge the tile keeps the pool's zeros, also in the alpha fill.
      EXPECT_EQ(plane->tile(1, 1)->data[(10 * 256 + 200)], 0.0f) << c;
    }
  }
}

// The split writes its four planes from one pass over the source tiles: on
// sizes a tile's width off either way, in one row or column, and sources of 0
// to 4 channels holding −0, NaN with a payload, infinities and subnormals,
// every sample of every plane tile is the source's channel bit for bit, the
// fill (0, alpha 1) for a channel the source lacks, and +0 past the image edge.
TEST_F(ChannelNodes, SplitPlanesCopyTheSourceBitForBitAndFillTheRest) {
  const float inf = std::numeric_limits<float>::infinity();
  // 1e-40f and -1e-45f lie below the smallest normal float, so arithmetic that flushes subnormals
  // to zero would change their bits.
  const float specials[] = {-0.0f, kNaN, std::bit_cast<float>(0xffc12345u), inf, -inf, 1e-40f, -1e-45f, 3.5f};
  auto sample = [&](int x, int y, int c) {
    // A third of the pixels take a special value, and the channel shifts the index. At x = 1, y =
    // 2, c = 1 the index is (1 + 10 + 3) % 8 = 6, which gives -1e-45f.
    if ((x + y) % 3 == 0) return specials[static_cast<std::size_t>(x + 5 * y + 3 * c) % 8];
    return -0.25f + 1.5f * testing::hashedUnit(x, y, c, 11);
  };
  struct Case {
    int width;
    int height;
  };
  // 256 x 256 fills one tile exactly, 257 x 1 spills a single column into a second tile, and 513 x
  // 2 needs three tiles across with one column in the last.
  const std::vector<Case> cases = {{1, 1}, {7, 3}, {256, 256}, {255, 257}, {257, 1}, {1, 300}, {300, 260}, {513, 2}};
  for (const Case& k : cases) {
    // With n = 0 no plane has a source channel: the first three are filled with 0 and the fourth
    // with 1 inside the image.
    for (int n = 0; n <= 4; ++n) {
      SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(k.height) + " " + std::to_string(n));
      const core::Value in = image(k.width, k.height, n, sample);
      const core::ImageBuffer& src = *testing::valueImage(in);
      const testing::NodeRun split = run("velto.channel.split", {in});
      for (int c = 0; c < 4; ++c) {
        const core::ImageBuffer* plane = split.image(c);
        ASSERT_NE(plane, nullptr) << c;
        ASSERT_EQ(plane->desc.channels, 1);
        // The loops below walk the tile grid by its two dimensions, so the grid must agree with
        // the number of tiles stored before they start.
        ASSERT_EQ(plane->tilesAcross() * plane->tilesDown(), static_cast<int>(plane->tiles.size()));
        int mismatches = 0;
        for (int ty = 0; ty < plane->tilesDown(); ++ty) {
          for (int tx = 0; tx < plane->tilesAcross(); ++tx) {
            const float* data = plane->tile(tx, ty)->data;
            for (int y = 0; y < core::kTileSize; ++y) {
              for (int x = 0; x < core::kTileSize; ++x) {
                const int ix = tx * core::kTileSize + x;
                const int iy = ty * core::kTileSize + y;
                // The start value is +0 and stays so outside the image. As bits are compared, a −0
                // there would count as a mismatch too.
                float expected = 0.0f;
                // At width 257 the second tile has tx = 1, so its x = 0 is image column 256 and
                // still inside, while x = 1 is column 257 and past the edge. The source is read
                // only inside its bounds.
                if (ix < k.width && iy < k.height) {
                  expected = c < n ? src.pixel(ix, iy, c) : (c == 3 ? 1.0f : 0.0f);
                }
                const float got = data[y * core::kTileSize + x];
                // The counter goes up only when the bits differ, as && evaluates its right side
                // last. Every mismatch is counted but only the first three are printed, so a
                // wholly wrong plane does not flood the log.
                if (bits(got) != bits(expected) && ++mismatches <= 3) {
                  ADD_FAILURE() << "plane " << c << " at " << ix << "," << iy << ": " << got << " for " << expected;
                }
              }
            }
          }
        }
        EXPECT_EQ(mismatches, 0) << c;
      }
    }
  }
}

// ---- Colour-model round trips -------------------------------------------------

struct RoundTripCase {
  const char* split;
  const char* merge;
  // The largest absolute difference allowed in a colour channel after the split and merge.
  double tolerance;
};

TEST_F(ChannelNodes, ColourModelSplitThenMergeKeepsColoursInTheUnitRange) {
  const std::vector<RoundTripCase> cases = {
      {"velto.color.labsplit", "velto.color.labmerge", 2e-5},
      {"velto.color.cmyksplit", "velto.color.cmykmerge", 2e-5},
      {"velto.color.hsvsplit", "velto.color.hsvmerge", 2e-6},
  };
  // The samples stay in [0, 1] because the CMYK and HSV conversions clamp the colour first, so
  // values outside could not come back. The fourth channel is filled as well, to show what becomes
  // of a source alpha.
  const core::Value in = unitImage(4, 3);
  const core::ImageBuffer& src = *testing::valueImage(in);
  for (const RoundTripCase& rc : cases) {
    SCOPED_TRACE(rc.split);
    const testing::NodeRun merged = roundTrip(rc.split, rc.merge, in);
    const core::ImageBuffer* out = merged.image();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->desc.width, kWidth);
    EXPECT_EQ(out->desc.height, kHeight);
    ASSERT_EQ(out->desc.channels, 4);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(out->pixel(x, y, c), src.pixel(x, y, c), rc.tolerance) << x << "," << y;
        // Alpha is exactly 1 whatever the source held: these splits do not hand it on, and the
        // merge uses 1 when its alpha is absent.
        ASSERT_EQ(out->pixel(x, y, 3), 1.0f);
      }
    }
  }
}

// The HSV and Lab splits' rows against their per-pixel functions on every
// pixel of an image larger than a tile, of each channel count: grey pixels,
// ties of the largest channels, samples outside [0, 1], −0, NaN and
// infinities, bit for bit.
TEST_F(ChannelNodes, RowSplitsMatchThePixelRulesBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {0.0f, -0.0f, 1.0f, 0.5f, -0.3f, 1.7f, kNaN, inf, -inf, 1e-30f};
  auto sample = [&](int x, int y, int c) {
    // Every sixth column draws from the list, shifted by row and channel so that the three colours
    // differ. At x = 6, y = 1, c = 2 the index is 1 + 3 + 2 = 6, a NaN.
    if (x % 6 == 0) return specials[static_cast<std::size_t>(x / 6 + 3 * y + c) % 10];
    if (x % 6 == 1) return 0.4f;                  // grey
    if (x % 6 == 2) return c == 2 ? 0.1f : 0.8f;  // red and green tie
    if (x % 6 == 3) return c == 0 ? 0.2f : 0.6f;  // green and blue tie
    return -0.1f + 1.2f * testing::hashedUnit(x, y, c, 9);
  };
  struct Case {
    const char* split;
    // Returns a vector so that models with three and four components fit one signature; its length
    // also tells the loop below how many planes to compare.
    std::function<std::vector<float>(float, float, float)> pixel;
  };
  const std::vector<Case> cases = {
      {"velto.color.hsvsplit",
       [](float r, float g, float b) {
         const auto v = linearRgbToHsv(r, g, b);
         return std::vector<float>(v.begin(), v.end());
       }},
      {"velto.color.labsplit",
       [](float r, float g, float b) {
         std::vector<float> lab(3);
         linearRgbToNormalizedLab(r, g, b, lab.data());
         return lab;
       }},
      {"velto.color.cmyksplit",
       [](float r, float g, float b) {
         const auto v = linearRgbToCmyk(r, g, b);
         return std::vector<float>(v.begin(), v.end());
       }},
  };
  for (const Case& k : cases) {
    for (int n = 1; n <= 4; ++n) {
      SCOPED_TRACE(std::string(k.split) + " " + std::to_string(n));
      const core::Value in = image(kWidth, kHeight, n, sample);
      const core::ImageBuffer& src = *testing::valueImage(in);
      const testing::NodeRun split = run(k.split, {in});
      int mismatches = 0;
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          // Absent channels enter the per-pixel function as 0, and the checks on n keep them from
          // being read from the source.
          const std::vector<float> expected =
              k.pixel(src.pixel(x, y, 0), n >= 2 ? src.pixel(x, y, 1) : 0.0f, n >= 3 ? src.pixel(x, y, 2) : 0.0f);
          bool same = true;
          for (std::size_t p = 0; p < expected.size(); ++p) {
            // One pixel counts as one mismatch, however many of its planes differ.
            same = same && bits(split.image(static_cast<int>(p))->pixel(x, y, 0)) == bits(expected[p]);
          }
          if (!same && ++mismatches <= 3) ADD_FAILURE() << "pixel " << x << "," << y;
        }
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

// The HSV split takes rows eight pixels at a time and the rest apart: images
// 1 to 263 pixels wide, every pixel a different triple of samples from a list
// with −0 beside +0, NaN of either sign and with a payload, infinities,
// samples outside [0, 1] and ties, give linearRgbToHsv's values bit for bit.
TEST_F(ChannelNodes, HsvSplitRowsOfEveryWidthMatchThePixelRule) {
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {0.0f,  -0.0f, 1.0f, 0.5f,  -0.3f, 1.7f, kNaN, std::bit_cast<float>(0xffc12345u),
                            inf,   -inf,  1e-30f, 0.25f, 0.2f,  0.6f, 0.9f};
  // Fifteen values give 15 * 15 * 15 = 3375 triples.
  constexpr int kCount = static_cast<int>(std::size(specials));
  struct Size {
    int width;
    int height;
    int channels;
  };
  // The widths leave rows shorter than eight, exact multiples of eight, and remainders of one and
  // seven; 263 puts seven columns in a second tile. 9 x 380 has 3420 pixels and 263 x 13 has 3419,
  // both above 3375, so each of these two runs through every triple.
  const std::vector<Size> sizes = {{1, 3, 4},   {7, 2, 4},   {8, 3, 4},   {9, 1, 4},   {23, 3, 4},
                                   {64, 2, 4},  {255, 3, 4}, {263, 2, 4}, {9, 380, 4}, {263, 13, 3}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + "x" + std::to_string(size.channels));
    const int width = size.width;
    // Pixel p's channel c is specials[digit c of p + 7 width in base kCount].
    const core::Value in = image(width, size.height, size.channels, [&](int x, int y, int c) {
      // The offset of 7 * width starts images of different widths at different triples. For the
      // first pixel at width 9, p = 63: channel 0 takes digit 63 % 15 = 3 (0.5), channel 1 takes
      // 63 / 15 = 4 (−0.3), and channel 2 takes 0 (0.0).
      int p = x + width * y + 7 * width;
      for (int k = 0; k < c; ++k) p /= kCount;
      // Alpha is a fixed value because the expected hue, saturation and value depend on the three
      // colours alone.
      return c == 3 ? 0.5f : specials[p % kCount];
    });
    const core::ImageBuffer& src = *testing::valueImage(in);
    const testing::NodeRun split = run("velto.color.hsvsplit", {in});
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::array<float, 3> expected = linearRgbToHsv(src.pixel(x, y, 0), src.pixel(x, y, 1), src.pixel(x, y, 2));
        for (int p = 0; p < 3; ++p) {
          ASSERT_EQ(bits(split.image(p)->pixel(x, y, 0)), bits(expected[p]))
              << x << "," << y << " plane " << p << ": " << src.pixel(x, y, 0) << " " << src.pixel(x, y, 1) << " "
              << src.pixel(x, y, 2);
        }
      }
    }
  }
}

// Splits of 1- and 2-channel images read the missing channels as 0.
TEST_F(ChannelNodes, SplitsReadMissingColourChannelsAsZero) {
  struct Case {
    const char* split;
    std::function<std::vector<float>(float, float, float)> pixel;
  };
  const std::vector<Case> cases = {
      {"velto.color.labsplit",
       [](float r, float g, float b) {
         float lab[3];
         linearRgbToNormalizedLab(r, g, b, lab);
         return std::vector<float>{lab[0], lab[1], lab[2]};
       }},
      {"velto.color.cmyksplit",
       [](float r, float g, float b) {
         const auto v = linearRgbToCmyk(r, g, b);
         return std::vector<float>(v.begin(), v.end());
       }},
      {"velto.color.hsvsplit",
       [](float r, float g, float b) {
         const auto v = linearRgbToHsv(r, g, b);
         return std::vector<float>(v.begin(), v.end());
       }},
  };
  for (const Case& k : cases) {
    for (int n = 1; n <= 2; ++n) {
      SCOPED_TRACE(std::string(k.split) + " " + std::to_string(n));
      // Every pixel is the same here, so one is enough; the comparison reads the last pixel of the
      // 3 x 2 image.
      const testing::NodeRun split = run(k.split, {constant(3, 2, n == 1 ? std::vector<float>{0.4f} : std::vector<float>{0.4f, 0.7f})});
      const std::vector<float> expected = k.pixel(0.4f, n == 2 ? 0.7f : 0.0f, 0.0f);
      for (std::size_t p = 0; p < expected.size(); ++p) {
        EXPECT_EQ(bits(split.image(static_cast<int>(p))->pixel(2, 1, 0)), bits(expected[p])) << p;
      }
    }
  }
  // A grey 1-channel image splits into m = y = 1 in CMYK and s = 1 in HSV.
  EXPECT_EQ(linearRgbToCmyk(0.4f, 0.0f, 0.0f)[1], 1.0f);
  // The largest channel is 0.4 and the smallest 0, so the saturation is (0.4 − 0) / 0.4 = 1.
  EXPECT_EQ(linearRgbToHsv(0.4f, 0.0f, 0.0f)[1], 1.0f);
}

// ---- Independent reference colours --------------------------------------------

TEST(ColourModels, LabOfReferenceColours) {
  struct Case {
    std::array<float, 3> rgb;
    std::array<float, 3> lab;
  };
  // Lightness is stored divided by 100, and a and b divided by 255 with 0.5 added, so neutral
  // colours have 0.5 in both. For red, 0.814088 stands for a = 0.314088 * 255, about 80.09.
  const std::vector<Case> cases = {
      {{1, 0, 0}, {0.532408f, 0.814088f, 0.763542f}},
      {{0.18f, 0.18f, 0.18f}, {0.494961f, 0.5f, 0.5f}},
      {{1, 1, 1}, {1.0f, 0.5f, 0.5f}},
      {{0, 0, 0}, {0.0f, 0.5f, 0.5f}},
  };
  for (const Case& k : cases) {
    float lab[3];
    linearRgbToNormalizedLab(k.rgb[0], k.rgb[1], k.rgb[2], lab);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(lab[c], k.lab[c], 2e-6) << k.rgb[0] << " " << c;
  }
  // Negative values take the linear branch and stay finite.
  float lab[3];
  linearRgbToNormalizedLab(-0.5f, -0.1f, -2.0f, lab);
  for (float v : lab) EXPECT_TRUE(std::isfinite(v));
}

TEST(ColourModels, CmykOfReferenceColours) {
  // The reference curves work in double precision and apart from the code under test, so a mistake
  // in its sRGB conversion is not repeated in the expected values.
  const auto decode = [](double v) { return static_cast<float>(testing::srgbDecodeReference(v)); };
  const auto linear8 = [&](int v) { return decode(v / 255.0); };
  struct Case {
    std::array<float, 3> rgb;
    std::array<float, 4> cmyk;
  };
  // Black is taken from the sRGB-encoded colour and then decoded again. Encoding 0.18 gives about
  // 0.461, so the encoded black is about 0.539 and the stored one about 0.25.
  const float greyK = decode(1.0 - testing::srgbEncodeReference(0.18));
  // In the last case the largest code is 192, so black is 63/255 before decoding. Cyan is (192 −
  // 64) / 192 = 2/3, magenta (192 − 128) / 192 = 1/3 and yellow 0, each decoded like the black.
  const std::vector<Case> cases = {
      {{1, 0, 0}, {0, 1, 1, 0}},
      {{0, 0, 0}, {0, 0, 0, 1}},
      {{1, 1, 1}, {0, 0, 0, 0}},
      {{0.18f, 0.18f, 0.18f}, {0, 0, 0, greyK}},
      {{1.5f, -0.2f, 0.0f}, {0, 1, 1, 0}},  // clamped first
      {{linear8(64), linear8(128), linear8(192)}, {decode(2.0 / 3.0), decode(1.0 / 3.0), 0, decode(63.0 / 255.0)}},
  };
  for (const Case& k : cases) {
    const auto cmyk = linearRgbToCmyk(k.rgb[0], k.rgb[1], k.rgb[2]);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(cmyk[c], k.cmyk[c], 2e-6) << k.rgb[0] << " " << c;
  }
  // Merging inks outside [0, 1] clamps the colour.
  for (float v : cmykToLinearRgb(-1.0f, 2.0f, 0.5f, -0.5f)) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
  for (float v : cmykToLinearRgb(0, 0, 0, 1)) EXPECT_NEAR(v, 0.0f, 1e-8);  // full black
}

TEST(ColourModels, HsvOfReferenceColours) {
  struct Case {
    std::array<float, 3> rgb;
    std::array<float, 3> hsv;
  };
  // Hue is a fraction of a full turn. For (0.5, 0, 0.25) red is largest, so the sector position is
  // (0 − 0.25) / 0.5 = −0.5, which wraps to 5.5, and 5.5 / 6 = 11/12. The last case is clamped to
  // pure red first.
  const std::vector<Case> cases = {
      {{1, 0, 0}, {0, 1, 1}},
      {{0, 1, 0}, {1.0f / 3, 1, 1}},
      {{0, 0, 1}, {2.0f / 3, 1, 1}},
      {{0.5f, 0, 0.25f}, {11.0f / 12, 1, 0.5f}},
      {{0.3f, 0.3f, 0.3f}, {0, 0, 0.3f}},
      {{0, 0, 0}, {0, 0, 0}},
      {{1.5f, -0.2f, 0}, {0, 1, 1}},
  };
  for (const Case& k : cases) {
    const auto hsv = linearRgbToHsv(k.rgb[0], k.rgb[1], k.rgb[2]);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(hsv[c], k.hsv[c], 1e-6) << k.rgb[0] << "," << k.rgb[2] << " " << c;
  }
  // A hue of 1 is the same angle as 0. The arrays are compared exactly, so the wrap may not leave
  // a rounding difference.
  EXPECT_EQ(hsvToLinearRgb(1.0f, 0.8f, 0.6f), hsvToLinearRgb(0.0f, 0.8f, 0.6f));
  // With saturation 0 the hue has no influence, and all three channels equal the value exactly.
  EXPECT_EQ(hsvToLinearRgb(0.37f, 0.0f, 0.6f), (std::array<float, 3>{0.6f, 0.6f, 0.6f}));
}

// One NaN row per family: NaN never becomes an index and shows in the result.
TEST(ColourModels, NaNStaysInTheColour) {
  // The array holds linear RGB, in spite of its name. In sector 0 red is the value itself and
  // stays 0.8, while green depends on the position within the sector and so becomes NaN.
  const auto hsv = hsvToLinearRgb(kNaN, 0.5f, 0.8f);
  EXPECT_EQ(hsv[0], 0.8f);  // sector 0
  EXPECT_TRUE(std::isnan(hsv[1]));
  const auto cmyk = linearRgbToCmyk(kNaN, kNaN, kNaN);
  EXPECT_TRUE(std::isnan(cmyk[0]));
  float lab[3];
  linearRgbToNormalizedLab(kNaN, 0.0f, 0.0f, lab);
  EXPECT_TRUE(std::isnan(lab[1]));
}

// ---- The merge scheme -----------------------------------------------------------

TEST_F(ChannelNodes, MergeReadsOtherSizesWhereTheyReachAndDefaultsElsewhere) {
  const core::Value r = constant(kWidth, kHeight, {0.25f, 9.0f, 9.0f});  // only channel 0 counts
  const core::Value b = constant(kWidth, kHeight, {0.75f});
  struct Case {
    const char* name;
    core::Value g;
    core::Value a;
    // The expected green and alpha at each output position; red and blue are constant in all
    // cases.
    std::function<float(int, int)> green;
    std::function<float(int, int)> alpha;
  };
  // An empty core::Value stands for an unconnected input. The inputs of 600 x 300 cover more than
  // the output and are cropped. In the case of the smaller alpha, 280 rows reach past the bottom,
  // so only the column decides between 0.125 and the default of 1.
  const std::vector<Case> cases = {
      {"smaller g, absent a", constant(270, 100, {0.5f, 3.0f}), core::Value(),
       [](int x, int y) { return x < 270 && y < 100 ? 0.5f : 0.0f; }, [](int, int) { return 1.0f; }},
      {"larger g and a", constant(600, 300, {0.5f}), constant(600, 300, {0.125f}), [](int, int) { return 0.5f; },
       [](int, int) { return 0.125f; }},
      {"smaller a", constant(kWidth, kHeight, {0.5f}), constant(10, 280, {0.125f}), [](int, int) { return 0.5f; },
       [](int x, int) { return x < 10 ? 0.125f : 1.0f; }},
      {"empty g", constant(0, 0, {0.5f}), core::Value(), [](int, int) { return 0.0f; }, [](int, int) { return 1.0f; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The first input sets the output size, so the expected size is that of r in every case,
    // whatever the others measure.
    const testing::NodeRun merged = run("velto.channel.merge", {r, k.g, b, k.a});
    const core::ImageBuffer* out = merged.image();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->desc.width, kWidth);
    EXPECT_EQ(out->desc.height, kHeight);
    EXPECT_TRUE(out->desc.originPath.empty());
    // Steps of three keep the test short and still visit rows 99 and 102, on either side of the
    // smaller green's end at 100, and row 258 in the lower tiles.
    for (int y = 0; y < kHeight; y += 3) {
      for (int x = 0; x < kWidth; ++x) {
        ASSERT_EQ(out->pixel(x, y, 0), 0.25f);
        ASSERT_EQ(out->pixel(x, y, 1), k.green(x, y)) << x << "," << y;
        ASSERT_EQ(out->pixel(x, y, 2), 0.75f);
        ASSERT_EQ(out->pixel(x, y, 3), k.alpha(x, y)) << x << "," << y;
      }
    }
  }
}

TEST_F(ChannelNodes, EmptyFirstInputGivesAnEmptyImage) {
  // The first input has no width, so the output has none either; the 4 x 4 inputs after it do not
  // enlarge it.
  const testing::NodeRun merged = run("velto.channel.merge", {constant(0, 5, {1.0f}), constant(4, 4, {1.0f}), constant(4, 4, {1.0f})});
  ASSERT_NE(merged.image(), nullptr);
  EXPECT_EQ(merged.image()->desc.width, 0);
  EXPECT_EQ(merged.image()->desc.channels, 4);
  const testing::NodeRun split = run("velto.channel.split", {constant(0, 0, {1.0f, 1.0f})});
  for (int c = 0; c < 4; ++c) EXPECT_EQ(split.image(c)->desc.channels, 1);
}

TEST_F(ChannelNodes, LabMergeWithOnlyLightnessIsNeutralGrey) {
  // The missing a and b must default to 0.5, the neutral point, and not to 0, which would tint the
  // result. 0.494961 is the lightness of linear grey 0.18.
  const testing::NodeRun merged = run("velto.color.labmerge", {constant(kWidth, kHeight, {0.494961f})});
  const core::ImageBuffer* out = merged.image();
  ASSERT_NE(out, nullptr);
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {299, 259}}) {
    EXPECT_NEAR(out->pixel(x, y, 0), 0.18f, 1e-5);
    EXPECT_NEAR(out->pixel(x, y, 1), out->pixel(x, y, 0), 1e-6);
    EXPECT_NEAR(out->pixel(x, y, 2), out->pixel(x, y, 0), 1e-6);
    EXPECT_EQ(out->pixel(x, y, 3), 1.0f);
  }
}

TEST_F(ChannelNodes, HsvMergeOfNaNHueRunsAsSectorZero) {
  const testing::NodeRun merged =
      run("velto.color.hsvmerge", {constant(20, 20, {kNaN}), constant(20, 20, {0.5f}), constant(20, 20, {0.8f})});
  // Red equals the value input exactly, as in hsvToLinearRgb with a NaN hue; a NaN must not reach
  // the sector index.
  EXPECT_EQ(merged.image()->pixel(5, 5, 0), 0.8f);
  EXPECT_EQ(merged.image()->pixel(5, 5, 3), 1.0f);
}

// ---- Luminance and chroma to linear RGB ------------------------------------------

TEST(LabChroma, ReferenceColours) {
  struct Case {
    // y is the linear luminance, and a and b are on the usual Lab scale, not shifted into [0, 1]
    // as in linearRgbToNormalizedLab.
    float y, a, b;
    std::array<float, 3> rgb;
    double tolerance;
  };
  // Results are not clamped: strong chroma gives channels below 0 or above 1. The first case still
  // has luminance 0.2126 * −0.2562 + 0.7152 * 0.7261 + 0.0722 * 0.4870 = 0.5. Black has tolerance
  // 0 and must come out exact.
  const std::vector<Case> cases = {
      {0.5f, -80.0f, 0.0f, {-0.2562f, 0.7261f, 0.4870f}, 1e-4},
      {0.2f, 100.0f, 0.0f, {1.0732f, -0.0611f, 0.2151f}, 1e-4},
      {0.3f, 0.0f, 0.0f, {0.3f, 0.3f, 0.3f}, 1e-6},
      {0.001f, 0.0f, 0.0f, {0.001f, 0.001f, 0.001f}, 1e-7},  // linear branch
      {0.0f, 0.0f, 0.0f, {0.0f, 0.0f, 0.0f}, 0.0},
  };
  for (const Case& k : cases) {
    const auto rgb = colorize::labChromaToLinearRgb(k.y, k.a, k.b);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb[c], k.rgb[c], k.tolerance) << k.y << "," << k.a << " " << c;
  }
  // Scaling the chroma keeps the luminance and moves towards grey.
  for (float scale : {1.0f, 0.5f, 0.1f}) {
    // Both chroma components take the same factor, which keeps the hue direction.
    const auto rgb = colorize::labChromaToLinearRgb(0.5f, -80.0f * scale, 30.0f * scale);
    EXPECT_NEAR(0.2126f * rgb[0] + 0.7152f * rgb[1] + 0.0722f * rgb[2], 0.5f, 1e-5) << scale;
  }
}

}  // namespace
}  // namespace velto::nodes::detail
