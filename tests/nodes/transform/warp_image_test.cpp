// warpImage and the dense sampler against the per-pixel rule they were first
// written as: a scalar loop over the channels and a loop over the output's
// pixels, both kept here. Every sample must agree bit for bit, read from a
// dense copy or straight from the source's tiles, with sources holding NaN,
// infinities, -0, subnormals and alpha 0, positions outside, on the edge, on
// and around every tile edge, huge or not a number, and sources and outputs
// whose widths and heights lie off the vector width and off the tile. The
// output tiles hold NaN before the warp runs, so a pixel it skips shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/dense_image.h"
#include "core/dense_sampler.h"
#include "nodes/transform/transform_kit.h"
#include "tests/core/pixel_test_context.h"

namespace velto::nodes::detail {
namespace {

using testing::PixelTestContext;

// ---- The rule as first written ---------------------------------------------------

float referenceKeys(float u) {
  const float t = std::fabs(u);
  if (t < 1.0f) return std::fma(std::fma(1.5f, t, -2.5f), t * t, 1.0f);
  if (t < 2.0f) return std::fma(std::fma(std::fma(-0.5f, t, 2.5f), t, -4.0f), t, 2.0f);
  return 0.0f;
}

int referenceTap(std::int64_t i, int size) { return static_cast<int>(std::clamp<std::int64_t>(i, 0, size - 1)); }

// The sample at (x, y): one channel at a time, interpolation code I.
void referenceSample(const DenseImage& image, int I, float* out, double x, double y) {
  const std::size_t ch = static_cast<std::size_t>(image.channels);
  const std::size_t stride = static_cast<std::size_t>(image.width) * ch;
  const auto at = [&](int col, int row) {
    return image.pixels.data() + static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(col) * ch;
  };
  if (I == kInterpolationNearest) {
    const auto round = [](double v, int size) {
      if (std::isnan(v)) return 0;
      const double r = std::round(std::clamp(v, -1.0, static_cast<double>(size)));
      return referenceTap(static_cast<std::int64_t>(r), size);
    };
    const float* p = at(round(x, image.width), round(y, image.height));
    for (std::size_t c = 0; c < ch; ++c) out[c] = p[c];
    return;
  }
  // One axis: the position limited to [-4, size + 4] (NaN kept), its floor
  // as an integer (0 for NaN) and the fraction past it.
  const auto axis = [](double v, int size, std::int64_t& i, float& f) {
    if (!std::isnan(v)) v = std::clamp(v, -4.0, static_cast<double>(size) + 4.0);
    i = std::isnan(v) ? 0 : static_cast<std::int64_t>(std::floor(v));
    f = static_cast<float>(v - static_cast<double>(i));
  };
  std::int64_t ix = 0;
  std::int64_t iy = 0;
  float fx = 0.0f;
  float fy = 0.0f;
  axis(x, image.width, ix, fx);
  axis(y, image.height, iy, fy);
  if (I == kInterpolationBicubic) {
    const float wx[4] = {referenceKeys(fx + 1.0f), referenceKeys(fx), referenceKeys(fx - 1.0f),
                         referenceKeys(fx - 2.0f)};
    const float wy[4] = {referenceKeys(fy + 1.0f), referenceKeys(fy), referenceKeys(fy - 1.0f),
                         referenceKeys(fy - 2.0f)};
    for (std::size_t c = 0; c < ch; ++c) {
      float sum = 0.0f;
      for (int j = 0; j < 4; ++j) {
        float row = 0.0f;
        for (int i = 0; i < 4; ++i) {
          row = std::fma(wx[i], at(referenceTap(ix - 1 + i, image.width), referenceTap(iy - 1 + j, image.height))[c],
                         row);
        }
        sum = std::fma(wy[j], row, sum);
      }
      out[c] = sum;
    }
    return;
  }
  const float* p00 = at(referenceTap(ix, image.width), referenceTap(iy, image.height));
  const float* p10 = at(referenceTap(ix + 1, image.width), referenceTap(iy, image.height));
  const float* p01 = at(referenceTap(ix, image.width), referenceTap(iy + 1, image.height));
  const float* p11 = at(referenceTap(ix + 1, image.width), referenceTap(iy + 1, image.height));
  const float gx = 1.0f - fx;
  const float gy = 1.0f - fy;
  for (std::size_t c = 0; c < ch; ++c) {
    const float top = std::fma(p10[c], fx, p00[c] * gx);
    const float bottom = std::fma(p11[c], fx, p01[c] * gx);
    out[c] = std::fma(bottom, fy, top * gy);
  }
}

using PixelMap = std::function<bool(int x, int y, double& sx, double& sy)>;

// Whether a position lies on the source, -0.5 to size - 0.5 on both axes
// (NaN outside).
bool referenceInside(double sx, double sy, int width, int height) {
  return sx >= -0.5 && sx <= width - 0.5 && sy >= -0.5 && sy <= height - 0.5;
}

// The output as the loop over its pixels wrote it, row-major, interleaved.
std::vector<float> referenceWarp(const DenseImage& src, int outWidth, int outHeight, int interpolation,
                                 const OutsideRule& rule, const PixelMap& map) {
  const auto ch = static_cast<std::size_t>(src.channels);
  std::vector<float> out(static_cast<std::size_t>(outWidth) * static_cast<std::size_t>(outHeight) * ch);
  for (int y = 0; y < outHeight; ++y) {
    for (int x = 0; x < outWidth; ++x) {
      float* px = out.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(outWidth) +
                                static_cast<std::size_t>(x)) * ch;
      double sx = 0.0;
      double sy = 0.0;
      if (map(x, y, sx, sy) && (rule.sampleOutside || referenceInside(sx, sy, src.width, src.height))) {
        referenceSample(src, interpolation, px, sx, sy);
      } else {
        for (std::size_t k = 0; k < ch; ++k) px[k] = rule.background[k];
      }
    }
  }
  return out;
}

// ---- Inputs reaching the edges ---------------------------------------------------

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Source samples: ordinary values mixed with NaN, infinities, signed zeros,
// subnormals and the largest floats; every seventh pixel has alpha 0.
float sourceSample(int x, int y, int c, int channels) {
  static const float kSpecial[] = {kNaN, kInf, -kInf, -0.0f, 0.0f, 1e-40f, -3e-42f, 3e38f, -3e38f, 1.0f};
  if (channels == 4 && c == 3 && (x + 2 * y) % 7 == 0) return 0.0f;
  const int k = x * 5 + y * 11 + c * 3;
  if (k % 13 == 0) return kSpecial[(k / 13) % 10];
  return static_cast<float>((k * 37) % 101) / 50.0f - 0.7f;
}

// A source of -0 in its first column and 1 elsewhere: where a position's
// fraction is a zero, only its sign decides the sign of a bilinear sample.
float signedZeroSample(int x, int, int, int) { return x == 0 ? -0.0f : 1.0f; }

using SourceSample = float (*)(int x, int y, int c, int channels);
constexpr SourceSample kSources[] = {sourceSample, signedZeroSample};

// Each source with 1 to 4 channels.
constexpr int kSourceVariants = 8;
int variantChannels(int variant) { return variant / 2 + 1; }
core::ImageBuffer variantSource(PixelTestContext& ctx, int width, int height, int variant) {
  const int channels = variantChannels(variant);
  const SourceSample source = kSources[variant % 2];
  return ctx.image(width, height, channels,
                   [channels, source](int x, int y, int k) { return source(x, y, k, channels); });
}

// Positions that reach the sampler's edges on a width x height source.
std::vector<double> edgePositions(int size) {
  const double s = size;
  return {-0.5,
          std::nextafter(-0.5, -1.0),
          -0.0,
          0.0,
          0.5,
          s - 0.5,
          std::nextafter(s - 0.5, s),
          s - 1.0,
          s,
          s - 1.5 + 1e-12,
          -4.0,
          -4.25,
          s + 4.0,
          s + 4.5,
          1e300,
          -1e300,
          std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN(),
          5e-324,
          -5e-324,
          -1.0,
          -1.5,
          0.999999999999,
          s * 0.37 + 0.125,
          std::nextafter(1.0, 0.0)};
}

// Positions on and around every inner tile edge of an axis of `size`
// samples: where a bilinear pair or a bicubic four straddle the edge, and the
// last ones before and the first ones after it that do not.
std::vector<double> tileEdgePositions(int size) {
  std::vector<double> positions;
  for (int edge = core::kTileSize; edge < size; edge += core::kTileSize) {
    const double e = edge;
    for (double d : {-2.5, -2.0, -1.5, -1.0, -0.5, -0.25, 0.0, 0.25, 0.5, 1.0, 1.5}) positions.push_back(e + d);
    positions.push_back(std::nextafter(e, 0.0));
    positions.push_back(std::nextafter(e - 1.0, e));
  }
  return positions;
}

// The edge positions of an axis and, past one tile, its tile edges'.
std::vector<double> listedPositions(int size) {
  std::vector<double> positions = edgePositions(size);
  const std::vector<double> tiles = tileEdgePositions(size);
  positions.insert(positions.end(), tiles.begin(), tiles.end());
  return positions;
}

enum class MapKind { Rotate, Listed, Shrink, Steps, Homography };

struct WarpCase {
  std::string name;
  int srcWidth, srcHeight;
  int outWidth, outHeight;
  MapKind map;
};

// Calls body(map) with the map of a case as its own lambda, as the warp nodes
// hand theirs over (so that the warp's loop over a row's positions is
// compiled as it is for them): a rotation by 7 degrees about the centres (as
// the rotate node writes it), every pair of edge positions across the
// output, a shrink that runs past the source on both sides, half-pixel steps
// from -1 that land on both edges of the source and past them, or a
// homography whose divisor changes its sign inside the output, as the
// perspective node maps. Every eleventh pixel (by x + y; every seventh by
// x + 2y for the steps) is sent to the background by the map.
template <class Body>
void withCaseMap(const WarpCase& c, Body&& body) {
  switch (c.map) {
    case MapKind::Rotate: {
      const double t = 7.0 * 3.14159265358979323846 / 180.0;
      const double cosT = std::cos(t);
      const double sinT = std::sin(t);
      const double srcCx = c.srcWidth / 2.0;
      const double srcCy = c.srcHeight / 2.0;
      const double outCx = c.outWidth / 2.0;
      const double outCy = c.outHeight / 2.0;
      body([=](int x, int y, double& sx, double& sy) {
        const double dx = (x + 0.5) - outCx;
        const double dy = (y + 0.5) - outCy;
        sx = srcCx + std::fma(dx, cosT, -dy * sinT) - 0.5;
        sy = srcCy + std::fma(dx, sinT, dy * cosT) - 0.5;
        return true;
      });
      return;
    }
    case MapKind::Listed: {
      const std::vector<double> xs = listedPositions(c.srcWidth);
      const std::vector<double> ys = listedPositions(c.srcHeight);
      body([&xs, &ys](int x, int y, double& sx, double& sy) {
        const auto i = static_cast<std::size_t>(x + 3 * y);
        sx = xs[i % xs.size()];
        sy = ys[(i / xs.size() + static_cast<std::size_t>(y)) % ys.size()];
        return (x + y) % 11 != 10;
      });
      return;
    }
    case MapKind::Shrink: {
      const double kx = (c.srcWidth + 6.0) / c.outWidth;
      const double ky = (c.srcHeight + 6.0) / c.outHeight;
      body([kx, ky](int x, int y, double& sx, double& sy) {
        sx = x * kx - 3.25;
        sy = y * ky - 3.0;
        return (x + y) % 11 != 10;
      });
      return;
    }
    case MapKind::Steps:
      body([](int x, int y, double& sx, double& sy) {
        sx = x * 0.5 - 1.0;
        sy = y * 0.5 - 1.0;
        return (x + 2 * y) % 7 != 3;
      });
      return;
    case MapKind::Homography: {
      const double m[9] = {1.1, 0.2, -3.0, -0.1, 0.9, 2.0, 0.02, -0.015, 0.25 - 0.02 * (c.outWidth / 2)};
      body([m](int x, int y, double& sx, double& sy) {
        const double w = m[6] * x + m[7] * y + m[8];
        const double iw = std::fabs(w) <= 1e-15 ? 0.0 : 1.0 / w;
        sx = (m[0] * x + m[1] * y + m[2]) * iw - 0.5;
        sy = (m[3] * x + m[4] * y + m[5]) * iw - 0.5;
        return true;
      });
      return;
    }
  }
}

const std::vector<WarpCase>& warpCases() {
  static const std::vector<WarpCase> cases = {
      {"1x1 onto 1x1", 1, 1, 1, 1, MapKind::Listed},
      {"1x1 onto 9x5, shrunk", 1, 1, 9, 5, MapKind::Shrink},
      {"2x3 onto 13x7, listed", 2, 3, 13, 7, MapKind::Listed},
      {"9x7 onto 31x17, listed", 9, 7, 31, 17, MapKind::Listed},
      {"9x7 onto 11x3, rotated", 9, 7, 11, 3, MapKind::Rotate},
      {"37x29 onto 45x33, rotated", 37, 29, 45, 33, MapKind::Rotate},
      {"37x29 onto 259x3, shrunk", 37, 29, 259, 3, MapKind::Shrink},
      {"300x270 onto 300x270, rotated", 300, 270, 300, 270, MapKind::Rotate},
      {"40x30 onto 263x258, listed", 40, 30, 263, 258, MapKind::Listed},
      {"513x260 onto 61x47, listed", 513, 260, 61, 47, MapKind::Listed},
      {"300x512 onto 53x71, listed", 300, 512, 53, 71, MapKind::Listed},
      {"520x290 onto 150x300, rotated", 520, 290, 150, 300, MapKind::Rotate},
      {"600x530 onto 97x83, shrunk", 600, 530, 97, 83, MapKind::Shrink},
      {"9x7 onto 23x19, steps", 9, 7, 23, 19, MapKind::Steps},
      {"257x3 onto 519x11, steps", 257, 3, 519, 11, MapKind::Steps},
      {"37x29 onto 45x33, homography", 37, 29, 45, 33, MapKind::Homography},
      {"300x270 onto 261x259, homography", 300, 270, 261, 259, MapKind::Homography},
  };
  return cases;
}

struct RuleCase {
  const char* name;
  OutsideRule rule;
};

std::vector<RuleCase> ruleCases(int channels) {
  return {{"transparent", outsideRule(kEdgeTransparent, {}, channels)},
          {"colour", outsideRule(kEdgeColour, core::Color{0.25f, -0.0f, 2.0f, 0.5f}, channels)},
          {"repeat", outsideRule(kEdgeRepeat, {}, channels)}};
}

// The first sample of `out` (inside the image) whose bits differ from the
// reference's, as text, or empty.
std::string firstDifference(const core::ImageBuffer& out, const std::vector<float>& expected) {
  const int ch = out.desc.channels;
  for (int y = 0; y < out.desc.height; ++y) {
    for (int x = 0; x < out.desc.width; ++x) {
      for (int c = 0; c < ch; ++c) {
        const float got = out.pixel(x, y, c);
        const float want = expected[(static_cast<std::size_t>(y) * static_cast<std::size_t>(out.desc.width) +
                                     static_cast<std::size_t>(x)) * static_cast<std::size_t>(ch) +
                                    static_cast<std::size_t>(c)];
        if (std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want)) continue;
        char bits[48];
        std::snprintf(bits, sizeof bits, " (bits %08x instead of %08x)", std::bit_cast<std::uint32_t>(got),
                      std::bit_cast<std::uint32_t>(want));
        return "pixel " + std::to_string(x) + "," + std::to_string(y) + " channel " + std::to_string(c) + ": " +
               std::to_string(got) + " instead of " + std::to_string(want) + bits;
      }
    }
  }
  return {};
}

// An output whose every sample holds a NaN the warp never makes.
core::ImageBuffer poisonedOutput(PixelTestContext& ctx, int width, int height, int channels) {
  core::ImageBuffer out = ctx.image(width, height, channels, [](int, int, int) { return 0.0f; });
  const float poison = std::bit_cast<float>(0x7fc0beefu);
  for (int ty = 0; ty < out.tilesDown(); ++ty) {
    for (int tx = 0; tx < out.tilesAcross(); ++tx) {
      core::Tile* tile = out.mutableTile(tx, ty);
      std::fill(tile->mutableData(), tile->mutableData() + tile->sampleCount(), poison);
    }
  }
  return out;
}

TEST(WarpImage, EveryPixelEqualsThePerPixelRuleBitForBit) {
  PixelTestContext ctx;
  for (const WarpCase& c : warpCases()) {
    withCaseMap(c, [&](const auto& map) {
      for (int channels = 1; channels <= 4; ++channels) {
        const core::ImageBuffer srcImage = ctx.image(
            c.srcWidth, c.srcHeight, channels, [channels](int x, int y, int k) { return sourceSample(x, y, k, channels); });
        const DenseImage src(ctx, srcImage);
        for (int interpolation : {kInterpolationBilinear, kInterpolationBicubic, kInterpolationNearest}) {
          for (const RuleCase& r : ruleCases(channels)) {
            const std::vector<float> expected =
                referenceWarp(src, c.outWidth, c.outHeight, interpolation, r.rule, PixelMap(map));
            for (const bool fromTiles : {false, true}) {
              SCOPED_TRACE(c.name + ", " + std::to_string(channels) + " channels, interpolation " +
                           std::to_string(interpolation) + ", " + r.name + (fromTiles ? ", from the tiles" : ""));
              core::ImageBuffer out = poisonedOutput(ctx, c.outWidth, c.outHeight, channels);
              if (fromTiles) {
                warpImage(ctx, out, srcImage, interpolation, r.rule, map);
              } else {
                warpImage(ctx, out, src, interpolation, r.rule, map);
              }
              EXPECT_EQ(firstDifference(out, expected), "");
            }
          }
        }
      }
    });
  }
}

// The sampler alone, as sampleDenseImage and the warps call it, at every pair
// of edge positions and at positions between them.
TEST(WarpImage, SamplerEqualsThePerChannelRuleBitForBit) {
  PixelTestContext ctx;
  for (const auto& [w, h] : {std::pair{1, 1}, std::pair{2, 5}, std::pair{7, 3}, std::pair{33, 17}}) {
    std::vector<double> xs = edgePositions(w);
    std::vector<double> ys = edgePositions(h);
    for (int i = 0; i < 40; ++i) {
      xs.push_back(-4.5 + (w + 9.0) * i / 39.0);
      ys.push_back(-4.5 + (h + 9.0) * i / 39.0);
    }
    for (int variant = 0; variant < kSourceVariants; ++variant) {
      const int channels = variantChannels(variant);
      const DenseImage dense(variantSource(ctx, w, h, variant));
      for (int interpolation : {kInterpolationBilinear, kInterpolationBicubic, kInterpolationNearest}) {
        for (double x : xs) {
          for (double y : ys) {
            float got[4];
            float want[4];
            sampleDenseImage(dense, interpolation, got, x, y);
            referenceSample(dense, interpolation, want, x, y);
            for (int k = 0; k < channels; ++k) {
              ASSERT_EQ(std::bit_cast<std::uint32_t>(got[k]), std::bit_cast<std::uint32_t>(want[k]))
                  << w << "x" << h << ", " << channels << " channels, interpolation " << interpolation << " at "
                  << x << "," << y << " channel " << k << ": " << got[k] << " instead of " << want[k];
            }
          }
        }
      }
    }
  }
}

// The row form the warps and the depth parallax sample through, read from a
// dense copy or from the tiles of a w x h source: rows of 1 to 13 pixels
// (off the group of four) of every pair of the positions xs by ys, pixels
// left to the background between sampled ones.
void expectRowsEqualTheRule(PixelTestContext& ctx, int w, int h, const std::vector<double>& xs,
                            const std::vector<double>& ys, bool fromTiles) {
  const float background[4] = {0.5f, -0.0f, 1e-40f, 2.0f};
  std::vector<double> rowX;
  std::vector<double> rowY;
  for (double x : xs) {
    for (double y : ys) {
      rowX.push_back(x);
      rowY.push_back(y);
    }
  }
  std::vector<unsigned char> sampled(rowX.size());
  for (std::size_t i = 0; i < sampled.size(); ++i) sampled[i] = i % 5 != 3;
  for (int variant = 0; variant < kSourceVariants; ++variant) {
    const int channels = variantChannels(variant);
    const core::ImageBuffer image = variantSource(ctx, w, h, variant);
    const DenseImage dense(image);
    const dense_sampler::TileTable tiles(image);
    for (int interpolation : {kInterpolationBilinear, kInterpolationBicubic, kInterpolationNearest}) {
      for (int length = 1; length <= 13; ++length) {
        for (std::size_t start = 0; start + static_cast<std::size_t>(length) <= rowX.size();
             start += static_cast<std::size_t>(length)) {
          std::vector<float> got(static_cast<std::size_t>(length * channels), std::bit_cast<float>(0x7fc0beefu));
          withChannelCount(channels, [&](auto n) {
            constexpr int N = decltype(n)::value;
            if constexpr (N > 0) {
              dense_sampler::withInterpolation(interpolation, [&](auto code) {
                constexpr int I = decltype(code)::value;
                if (fromTiles) {
                  dense_sampler::sampleRow<N, I>(tiles.view(), got.data(), rowX.data() + start, rowY.data() + start,
                                                 sampled.data() + start, background, length);
                } else {
                  dense_sampler::sampleRow<N, I>(dense, got.data(), rowX.data() + start, rowY.data() + start,
                                                 sampled.data() + start, background, length);
                }
              });
            }
          });
          for (int i = 0; i < length; ++i) {
            const std::size_t at = start + static_cast<std::size_t>(i);
            float want[4];
            if (sampled[at]) {
              referenceSample(dense, interpolation, want, rowX[at], rowY[at]);
            } else {
              std::copy(background, background + channels, want);
            }
            for (int k = 0; k < channels; ++k) {
              const float v = got[static_cast<std::size_t>(i * channels + k)];
              ASSERT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(want[k]))
                  << w << "x" << h << (fromTiles ? " from the tiles" : " dense") << ", " << channels
                  << " channels, interpolation " << interpolation << ", row of " << length << ", pixel " << i
                  << " at " << rowX[at] << "," << rowY[at] << " channel " << k << ": " << v << " instead of "
                  << want[k];
            }
          }
        }
      }
    }
  }
}

TEST(WarpImage, RowSamplerEqualsThePerChannelRuleBitForBit) {
  PixelTestContext ctx;
  for (const auto& [w, h] : {std::pair{1, 1}, std::pair{3, 2}, std::pair{9, 7}}) {
    for (const bool fromTiles : {false, true}) {
      expectRowsEqualTheRule(ctx, w, h, edgePositions(w), edgePositions(h), fromTiles);
    }
  }
}

// Sources past one tile, their sides off the tile or on it: the taps read
// from the tiles on and around every tile edge, where a pair or a four of
// them straddles it, equal the dense copy's rule.
TEST(WarpImage, RowSamplerFromTilesEqualsThePerChannelRuleAcrossTileEdges) {
  PixelTestContext ctx;
  for (const auto& [w, h] : {std::pair{513, 260}, std::pair{300, 512}, std::pair{257, 769}}) {
    expectRowsEqualTheRule(ctx, w, h, listedPositions(w), listedPositions(h), true);
  }
}

}  // namespace
}  // namespace velto::nodes::detail
