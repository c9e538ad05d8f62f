// The magic wand: where the seed lands, contiguous and global regions of
// areas that touch only at a corner, the anti-aliased ring, the clipped
// sample box, inversion after the feather and the refused empty image; the
// distance rows against each pixel's distance, and the node against its
// pixel-by-pixel rule on mazes of every mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "nodes/mask/mask_pixels.h"
#include "nodes/mask/wand_math.h"
#include "runtime/registration_lists.h"
#include "tests/support/node_test_support.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

class MagicWand : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  core::ImageBuffer image(int width, int height, int channels, const std::function<float(int, int, int)>& sample) {
    return testing::makeImage(env.pool, width, height, channels, sample);
  }
  testing::NodeRun wand(const core::ImageBuffer& in, const Params& params, float scale = 1.0f) {
    testing::NodeRun r = testing::runNode(env, "velto.filter.magicwand", {testing::imageValue(env, in)}, params, scale);
    EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    return r;
  }

  testing::NodeTestEnv env;
};

TEST_F(MagicWand, SeedPositionRoundsAwayFromZero) {
  struct Case {
    double x;
    int width;
    int column;
  };
  for (const Case& c : {Case{1.0, 60, 59}, Case{0.5, 101, 51}, Case{0.0, 30, 0}, Case{0.49, 10, 5}}) {
    SCOPED_TRACE(c.x);
    // Every column its own grey: the region at tolerance 0 is the seed column.
    const core::ImageBuffer in = image(c.width, 7, 3, [](int x, int, int) { return 0.01f * x; });
    const testing::NodeRun r = wand(in, {{"x", c.x}, {"y", 1.0}, {"tolerance", 0.0}});
    const core::ImageBuffer* out = r.image();
    ASSERT_NE(out, nullptr);
    for (int x = 0; x < c.width; ++x) EXPECT_EQ(out->pixel(x, 6, 0), x == c.column ? 1.0f : 0.0f) << x;
  }
}

TEST_F(MagicWand, AreasTouchingAtACornerJoinOnlyGlobally) {
  // Two red squares touching at one corner on blue.
  const core::ImageBuffer in = image(20, 20, 3, [](int x, int y, int c) {
    const bool red = (x < 10 && y < 10) || (x >= 10 && y >= 10);
    return c == (red ? 0 : 2) ? 1.0f : 0.0f;
  });
  const testing::NodeRun contiguous = wand(in, {{"x", 0.2}, {"y", 0.2}});
  const testing::NodeRun global = wand(in, {{"x", 0.2}, {"y", 0.2}, {"contiguous", false}});
  EXPECT_EQ(contiguous.image()->pixel(5, 5, 0), 1.0f);
  EXPECT_EQ(contiguous.image()->pixel(15, 15, 0), 0.0f);
  EXPECT_EQ(global.image()->pixel(15, 15, 0), 1.0f);
  EXPECT_EQ(global.image()->pixel(15, 5, 0), 0.0f);
}

TEST_F(MagicWand, AntiAliasRing) {
  // Columns 0 to 9 black (the seed's), columns 10 to 19 a grey just beyond the
  // tolerance: with contiguous on only column 10 gets the ramp; with it off
  // every grey column does.
  const core::ImageBuffer in = image(20, 5, 1, [](int x, int, int) { return x < 10 ? 0.0f : 0.02f; });
  const float d = wandDistance(wandLab({0.02f, 0.02f, 0.02f}), wandLab({0.0f, 0.0f, 0.0f}));
  const float tolerance = d - 0.02f;
  const Params params{{"x", 0.0}, {"tolerance", static_cast<double>(tolerance)}, {"antiAlias", true}};
  const testing::NodeRun ring = wand(in, params);
  Params global = params;
  global.push_back({"contiguous", false});
  const testing::NodeRun all = wand(in, global);
  const float ringValue = ring.image()->pixel(10, 2, 0);
  EXPECT_GT(ringValue, 0.0f);
  EXPECT_LT(ringValue, 1.0f);
  EXPECT_EQ(ring.image()->pixel(9, 2, 0), 1.0f);
  EXPECT_EQ(ring.image()->pixel(11, 2, 0), 0.0f);
  EXPECT_EQ(all.image()->pixel(11, 2, 0), ringValue);
  EXPECT_EQ(all.image()->pixel(19, 2, 0), ringValue);
  EXPECT_EQ(all.image()->pixel(3, 2, 0), 1.0f);
}

TEST_F(MagicWand, SampleBoxIsClippedAtTheBorder) {
  const core::ImageBuffer in = image(10, 10, 1, [](int x, int y, int) { return static_cast<float>(x + 10 * y); });
  const WandRgb corner = boxMeanColour(in, 0, 0, 1);  // pixels 0, 1, 10, 11
  EXPECT_EQ(corner, (WandRgb{5.5f, 5.5f, 5.5f}));
  const WandRgb inside = boxMeanColour(in, 5, 5, 1);
  EXPECT_EQ(inside, (WandRgb{55.0f, 55.0f, 55.0f}));
  EXPECT_EQ(boxMeanColour(in, 9, 9, 0), (WandRgb{99.0f, 99.0f, 99.0f}));
}

TEST_F(MagicWand, SeedBelongsToTheRegionEvenBeyondTolerance) {
  // A box mean of black and white matches neither, yet the seed is selected.
  const core::ImageBuffer in = image(10, 1, 1, [](int x, int, int) { return x % 2 == 0 ? 0.0f : 1.0f; });
  const testing::NodeRun r = wand(in, {{"x", 0.5}, {"tolerance", 0.0}, {"sampleRadius", 1.0}});
  for (int x = 0; x < 10; ++x) EXPECT_EQ(r.image()->pixel(x, 0, 0), x == 5 ? 1.0f : 0.0f) << x;
}

TEST_F(MagicWand, InvertComesAfterTheFeatherAndAlphaStays) {
  const core::ImageBuffer in = image(40, 30, 4, [](int x, int, int c) {
    if (c == 3) return 0.5f;
    return x < 20 ? 0.0f : 1.0f;
  });
  const testing::NodeRun soft = wand(in, {{"x", 0.1}, {"feather", 10.0}}, 0.5f);
  const testing::NodeRun inverted = wand(in, {{"x", 0.1}, {"feather", 10.0}, {"invert", true}}, 0.5f);
  for (int x = 10; x < 30; ++x) {
    EXPECT_EQ(inverted.image()->pixel(x, 15, 0), 1.0f - soft.image()->pixel(x, 15, 0)) << x;
    EXPECT_EQ(inverted.image()->pixel(x, 15, 3), 0.5f);
  }
  // σ 2.5, radius 8: the edge at column 20 reaches column 27, not 28.
  EXPECT_GT(soft.image()->pixel(27, 15, 0), 0.0f);
  EXPECT_EQ(soft.image()->pixel(28, 15, 0), 0.0f);
}

TEST_F(MagicWand, TwoChannelsCarryTheMaskInBoth) {
  const core::ImageBuffer in = image(8, 8, 2, [](int, int, int) { return 0.3f; });
  const testing::NodeRun r = wand(in, {});
  ASSERT_EQ(r.image()->desc.channels, 2);
  EXPECT_EQ(r.image()->pixel(7, 7, 0), 1.0f);
  EXPECT_EQ(r.image()->pixel(7, 7, 1), 1.0f);
}

TEST_F(MagicWand, RefusesAnImageWithoutPixels) {
  core::ImageBuffer empty;
  empty.desc.channels = 3;
  const testing::NodeRun r = testing::runNode(env, "velto.filter.magicwand", {testing::imageValue(env, empty)});
  EXPECT_TRUE(r.ctx->errorSet);
  EXPECT_EQ(r.ctx->error, "Eingang 'image' enthält ein leeres Bild");
}

// ---- Rows and regions against the pixel-by-pixel rule ----------------------

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Samples for the distance rows: zeros, subnormals, values on both sides of
// the curve's knee (a grey's X, Y and Z lie within a float or two of it
// there), ordinary colours, the largest floats, infinities and NaN.
const std::vector<float>& rowSamples() {
  static const std::vector<float> samples = [] {
    std::vector<float> v = {0.0f, -0.0f, 1e-45f, -1e-45f, 1e-40f, 1.17549435e-38f, 0.001f, 0.25f, 0.5f, 1.0f,
                            -0.3f, 7.5f, 1e30f, 3.4e38f, -3.4e38f, kInf, -kInf, kNaN};
    float t = std::nextafter(0.008856452f, 0.0f);
    for (int k = 0; k < 5; ++k, t = std::nextafter(t, 1.0f)) v.push_back(t);
    return v;
  }();
  return samples;
}

template <int N>
void expectRowsMatchPixels(const WandLab& seed) {
  const std::vector<float>& samples = rowSamples();
  for (const std::size_t count : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{23},
                                  std::size_t{64}, std::size_t{257}}) {
    for (std::size_t shift = 0; shift < 5; ++shift) {
      std::vector<float> pixels(count * N);
      for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = samples[(i * 7 + shift * 3 + i / 5) % samples.size()];
      std::vector<float> expected(count);
      for (std::size_t x = 0; x < count; ++x) expected[x] = wandDistance(wandLab(wandColour(pixels.data() + x * N, N)), seed);
      std::vector<float> got(count + 1, -2.0f);
      wandDistanceRow<N>(pixels.data(), count, seed, got.data());
      const std::size_t at = testing::firstDifferentSample(got, expected);
      EXPECT_EQ(at, count) << N << " channels, " << count << " pixels, shift " << shift << ": pixel " << at;
      EXPECT_EQ(got[count], -2.0f) << "written past the row";
    }
  }
}

TEST(WandDistanceRow, EqualsEachPixelsDistanceBitForBit) {
  const std::vector<WandLab> seeds = {wandLab({0.0f, 0.0f, 0.0f}), wandLab({0.3f, 0.5f, 0.1f}),
                                      wandLab({0.008856452f, 0.008856452f, 0.008856452f}),
                                      wandLab({kInf, 0.0f, 0.0f}), wandLab({kNaN, kNaN, kNaN})};
  for (const WandLab& seed : seeds) {
    expectRowsMatchPixels<1>(seed);
    expectRowsMatchPixels<2>(seed);
    expectRowsMatchPixels<3>(seed);
    expectRowsMatchPixels<4>(seed);
  }
}

// The node's parameters (render scale 1).
struct WandCase {
  double x = 0.5, y = 0.5, tolerance = 0.05, feather = 0.0, sampleRadius = 0.0;
  bool contiguous = true, antiAlias = false, invert = false;
};

int previousSeedIndex(double fraction, int size) {
  const double v = std::round(static_cast<double>(static_cast<float>(fraction)) * size);
  if (!(v > 0.0)) return 0;
  return v >= size - 1 ? size - 1 : static_cast<int>(v);
}

// The node's samples by its rule pixel by pixel: each pixel's distance, the
// region grown from the seed through a queue of pixel indices (marked when
// queued), the ring of the soft edge, the feather, the inversion, and the
// mask in the first three channels with alpha kept.
std::vector<float> previousWand(runtime::EvalContext& ctx, const core::ImageBuffer& in, const WandCase& c) {
  const int w = in.desc.width;
  const int h = in.desc.height;
  const int n = in.desc.channels;
  const int px = previousSeedIndex(c.x, w);
  const int py = previousSeedIndex(c.y, h);
  const int r = roundedPixels(static_cast<double>(static_cast<float>(c.sampleRadius)));
  const WandLab seed = wandLab(boxMeanColour(in, px, py, r));
  const auto tolerance = static_cast<float>(c.tolerance);
  const auto wide = static_cast<std::size_t>(w);
  const std::size_t count = wide * static_cast<std::size_t>(h);
  std::vector<float> plane(count);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float p[4] = {};
      for (int k = 0; k < n; ++k) p[k] = in.pixel(x, y, k);
      plane[static_cast<std::size_t>(y) * wide + static_cast<std::size_t>(x)] = wandDistance(wandLab(wandColour(p, n)), seed);
    }
  }
  const float threshold = tolerance + 0.000001f;
  const std::size_t seedAt = static_cast<std::size_t>(py) * wide + static_cast<std::size_t>(px);
  std::vector<std::uint8_t> region(count, 0);
  if (c.contiguous) {
    std::vector<std::size_t> queue{seedAt};
    region[seedAt] = 1;
    for (std::size_t front = 0; front < queue.size(); ++front) {
      const std::size_t i = queue[front];
      const std::size_t x = i % wide;
      const std::size_t y = i / wide;
      for (const std::size_t j : {x + 1 < wide ? i + 1 : i, x > 0 ? i - 1 : i, y + 1 < static_cast<std::size_t>(h) ? i + wide : i,
                                  y > 0 ? i - wide : i}) {
        if (region[j] == 0 && plane[j] <= threshold) {
          region[j] = 1;
          queue.push_back(j);
        }
      }
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) region[i] = plane[i] <= threshold ? 1 : 0;
    region[seedAt] = 1;
  }
  const float soft = std::max(0.0001f, 0.25f * tolerance);
  std::vector<float> mask(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t x = i % wide;
    const std::size_t y = i / wide;
    if (!c.antiAlias) {
      mask[i] = region[i] != 0 ? 1.0f : 0.0f;
    } else if (!c.contiguous) {
      mask[i] = fallingSmoothstep((plane[i] - tolerance) / soft);
    } else if (region[i] != 0) {
      mask[i] = 1.0f;
    } else {
      const bool ring = (x + 1 < wide && region[i + 1] != 0) || (x > 0 && region[i - 1] != 0) ||
                        (y + 1 < static_cast<std::size_t>(h) && region[i + wide] != 0) || (y > 0 && region[i - wide] != 0);
      mask[i] = ring ? fallingSmoothstep((plane[i] - tolerance) / soft) : 0.0f;
    }
  }
  blurPlane(ctx, mask, w, h, featherKernel(static_cast<double>(static_cast<float>(c.feather)) * 0.5));
  if (c.invert) {
    for (float& v : mask) v = 1.0f - v;
  }
  std::vector<float> samples;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int k = 0; k < n; ++k) {
        samples.push_back(k < 3 ? mask[static_cast<std::size_t>(y) * wide + static_cast<std::size_t>(x)] : in.pixel(x, y, k));
      }
    }
  }
  return samples;
}

std::uint32_t mix(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352dU;
  v ^= v >> 15;
  v *= 0x846ca68bU;
  return v ^ (v >> 16);
}

// Which pixels lie near the seed's colour: noise near the density at which
// open areas start to span the image (long winding borders), rows joined at
// alternate ends, and columns joined at alternate ends (regions that reach
// a row again from its far end).
enum class Maze { Noise, Rows, Columns };

bool isOpen(Maze maze, int x, int y, int w, int h) {
  switch (maze) {
    case Maze::Noise:
      return mix(static_cast<std::uint32_t>(x) * 7919U + static_cast<std::uint32_t>(y) * 104729U) % 100 < 60;
    case Maze::Rows:
      return y % 2 == 0 || x == (y % 4 == 1 ? w - 1 : 0);
    case Maze::Columns:
      return x % 2 == 0 || y == (x % 4 == 1 ? h - 1 : 0);
  }
  return false;
}

// Open pixels: black, -0, subnormals and a dark grey within the tolerance.
// Closed ones carry one sample far off, NaN, an infinity, the largest float,
// a grey just past the tolerance (on the soft edge's ramp) or a negative
// value. Alpha takes 0, -0, NaN and ordinary values.
float mazeSample(Maze maze, int w, int h, int x, int y, int c) {
  static const float open[] = {0.0f, -0.0f, 1e-40f, 1e-45f, 0.001f, 0.0f};
  static const float far[] = {0.5f, kNaN, kInf, -kInf, 3.4e38f, 0.0061f, 0.02f, -0.3f};
  static const float alpha[] = {0.0f, -0.0f, kNaN, 0.5f, 1.0f, 1e-40f};
  const std::uint32_t hash = mix(static_cast<std::uint32_t>(x * 31 + y * 1009 + c * 7));
  if (c == 3) return alpha[hash % 6];
  if (isOpen(maze, x, y, w, h)) return open[hash % 6];
  const std::uint32_t pick = mix(static_cast<std::uint32_t>(x * 131 + y * 17));
  return static_cast<int>(pick % 3) == c ? far[(pick / 3) % 8] : open[hash % 6];
}

TEST_F(MagicWand, MazesMatchThePixelByPixelRule) {
  struct Size {
    int width;
    int height;
  };
  const Size sizes[] = {{1, 1}, {1, 13}, {13, 1}, {37, 29}, {300, 270}};
  std::vector<WandCase> modes;
  for (const bool contiguous : {true, false}) {
    for (const bool antiAlias : {false, true}) {
      WandCase c;
      c.contiguous = contiguous;
      c.antiAlias = antiAlias;
      modes.push_back(c);
      c.invert = true;
      c.x = 1.0;
      c.y = 0.0;
      modes.push_back(c);
    }
  }
  WandCase feathered;
  feathered.feather = 3.0;
  feathered.invert = true;
  feathered.x = 0.0;
  feathered.y = 1.0;
  modes.push_back(feathered);
  feathered.antiAlias = true;
  feathered.sampleRadius = 2.0;
  feathered.x = 0.37;
  feathered.y = 0.81;
  modes.push_back(feathered);
  for (const Maze maze : {Maze::Noise, Maze::Rows, Maze::Columns}) {
    for (const Size& size : sizes) {
      for (int channels = 1; channels <= 4; ++channels) {
        const core::ImageBuffer in = image(size.width, size.height, channels, [&](int x, int y, int c) {
          return mazeSample(maze, size.width, size.height, x, y, c);
        });
        for (std::size_t m = 0; m < modes.size(); ++m) {
          const WandCase& c = modes[m];
          SCOPED_TRACE(::testing::Message() << "maze " << static_cast<int>(maze) << ", " << size.width << " x "
                                            << size.height << ", " << channels << " channels, mode " << m);
          const testing::NodeRun r = wand(in, {{"x", c.x},
                                               {"y", c.y},
                                               {"tolerance", c.tolerance},
                                               {"contiguous", c.contiguous},
                                               {"feather", c.feather},
                                               {"sampleRadius", c.sampleRadius},
                                               {"antiAlias", c.antiAlias},
                                               {"invert", c.invert}});
          const core::ImageBuffer* out = r.image();
          ASSERT_NE(out, nullptr);
          std::vector<float> got;
          for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) {
              for (int k = 0; k < channels; ++k) got.push_back(out->pixel(x, y, k));
            }
          }
          const std::vector<float> expected = previousWand(*r.ctx, in, c);
          const std::size_t at = testing::firstDifferentSample(got, expected);
          ASSERT_EQ(at, expected.size()) << "sample " << at << " (pixel " << at / static_cast<std::size_t>(channels)
                                         << "): " << got[at] << " instead of " << expected[at];
        }
      }
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
