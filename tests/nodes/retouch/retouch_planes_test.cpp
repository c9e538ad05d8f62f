// The plane operations of the retouch nodes: box reduction, the recursive
// Gaussian and its reduced-plane path against a direct Gaussian, the
// weight-normalised blur, the noise estimate and the zero mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "core/buffer_pool.h"
#include "nodes/retouch/retouch_planes.h"

namespace velto::nodes::detail {
namespace {

// parallelFor cuts the range into uneven pieces on the calling thread, so
// range handling is exercised without threads.
class PlaneContext final : public core::ComputeContext {
 public:
  core::BufferPool pool;
  core::BufferPool& bufferPool() override { return pool; }
  void parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) override {
    std::size_t begin = 0;
    std::size_t piece = 1;
    while (begin < count) {
      const std::size_t end = std::min(count, begin + piece);
      body(begin, end);
      begin = end;
      piece = piece * 2 + 1;
    }
  }
};

Plane planeOf(int width, int height, const std::function<float(int, int)>& value) {
  Plane p(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) p.at(x, y) = value(x, y);
  }
  return p;
}

float pseudoRandom(int x, int y) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<float>(h & 0xffffu) / 65535.0f;
}

// A separable Gaussian with repeated edge samples, in double, out to 5 sigma.
Plane directGaussian(const Plane& source, double sigma) {
  const int r = static_cast<int>(std::ceil(5.0 * sigma));
  std::vector<double> k(static_cast<std::size_t>(2 * r + 1));
  double sum = 0.0;
  for (int i = -r; i <= r; ++i) sum += k[static_cast<std::size_t>(i + r)] = std::exp(-0.5 * i * i / (sigma * sigma));
  for (double& v : k) v /= sum;
  const int w = source.width;
  const int h = source.height;
  std::vector<double> rows(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double s = 0.0;
      for (int i = -r; i <= r; ++i) s += k[static_cast<std::size_t>(i + r)] * source.at(std::clamp(x + i, 0, w - 1), y);
      rows[static_cast<std::size_t>(y * w + x)] = s;
    }
  }
  Plane out(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double s = 0.0;
      for (int i = -r; i <= r; ++i) {
        s += k[static_cast<std::size_t>(i + r)] * rows[static_cast<std::size_t>(std::clamp(y + i, 0, h - 1) * w + x)];
      }
      out.at(x, y) = static_cast<float>(s);
    }
  }
  return out;
}

TEST(RetouchPlanes, DownsampleAveragesTheSamplesThatExist) {
  PlaneContext ctx;
  const Plane source = planeOf(5, 3, [](int x, int y) { return static_cast<float>(x + 10 * y); });
  const Plane small = downsample(ctx, source, 2);
  ASSERT_EQ(small.width, 3);
  ASSERT_EQ(small.height, 2);
  EXPECT_FLOAT_EQ(small.at(0, 0), (0 + 1 + 10 + 11) / 4.0f);
  EXPECT_FLOAT_EQ(small.at(2, 0), (4 + 14) / 2.0f);  // right column: two samples
  EXPECT_FLOAT_EQ(small.at(1, 1), (22 + 23) / 2.0f);  // bottom row: one source row
  EXPECT_FLOAT_EQ(small.at(2, 1), 24.0f);             // the single sample (4, 2)
  for (const int factor : {1, 0, -3}) EXPECT_EQ(downsample(ctx, source, factor).values, source.values) << factor;
  EXPECT_TRUE(downsample(ctx, Plane(0, 7), 3).empty());
}

TEST(RetouchPlanes, BlurInPlaceThresholdAndFloor) {
  PlaneContext ctx;
  const Plane source = planeOf(70, 40, pseudoRandom);
  Plane same = source;
  blurInPlace(ctx, same, 0.3);
  EXPECT_EQ(same.values, source.values);  // below 0.35: untouched
  Plane at04 = source;
  Plane at05 = source;
  blurInPlace(ctx, at04, 0.4);
  blurInPlace(ctx, at05, 0.5);
  EXPECT_EQ(at04.values, at05.values);  // sigmas below 0.5 act as 0.5
  EXPECT_NE(at04.values, source.values);
  Plane empty(0, 5);
  blurInPlace(ctx, empty, 3.0);
  EXPECT_TRUE(empty.values.empty());
}

TEST(RetouchPlanes, ConstantPlanesStayConstant) {
  PlaneContext ctx;
  // Widths cover a 16-column run, a scalar tail and a second 64-column block.
  const Plane constant = planeOf(83, 37, [](int, int) { return -2.75f; });
  const Plane weights = planeOf(83, 37, pseudoRandom);
  for (const double sigma : {0.6, 2.0, 7.9, 8.0, 8.01, 13.0, 40.0}) {
    Plane inPlace = constant;
    // Poles near 1 lose float precision at very large sigmas, which only
    // the reduced plane of `blurred` sees.
    blurInPlace(ctx, inPlace, std::min(sigma, 13.0));
    const Plane copy = blurred(ctx, constant, sigma);
    const Plane masked = maskedBlur(ctx, constant, weights, sigma);
    ASSERT_EQ(copy.width, 83);
    ASSERT_EQ(copy.height, 37);
    for (std::size_t i = 0; i < constant.size(); ++i) {
      EXPECT_NEAR(inPlace.values[i], -2.75f, 5e-4f) << sigma;
      EXPECT_NEAR(copy.values[i], -2.75f, 5e-4f) << sigma;
      EXPECT_NEAR(masked.values[i], -2.75f, 5e-4f) << sigma;
    }
  }
}

TEST(RetouchPlanes, BlurredMatchesADirectGaussian) {
  PlaneContext ctx;
  // A bright square and a ramp, away from the edges.
  const Plane source = planeOf(300, 260, [](int x, int y) {
    const float square = (x >= 110 && x < 170 && y >= 90 && y < 150) ? 1.0f : 0.0f;
    return square + 0.001f * static_cast<float>(x);
  });
  for (const double sigma : {3.0, 8.0, 9.5, 12.0, 20.0}) {
    const Plane ours = blurred(ctx, source, sigma);
    const Plane direct = directGaussian(source, sigma);
    Plane full = source;
    blurInPlace(ctx, full, sigma);
    float peak = 0.0f;
    float worst = 0.0f;
    float worstFull = 0.0f;
    const int margin = std::max(40, static_cast<int>(5.0 * sigma));
    for (int y = margin; y < 260 - margin; ++y) {
      for (int x = margin; x < 300 - margin; ++x) {
        peak = std::max(peak, direct.at(x, y));
        worst = std::max(worst, std::fabs(ours.at(x, y) - direct.at(x, y)));
        worstFull = std::max(worstFull, std::fabs(ours.at(x, y) - full.at(x, y)));
      }
    }
    // The third-order recursion is about 10 % wider than its nominal sigma,
    // which shows as a few per cent at the edges of the square.
    EXPECT_LT(worst, 0.05f * peak) << "sigma " << sigma;
    EXPECT_LT(worstFull, 0.04f * peak) << "sigma " << sigma;
  }
}

TEST(RetouchPlanes, BlurredSwitchesToTheReducedPlaneAboveEight) {
  PlaneContext ctx;
  const Plane source = planeOf(61, 45, pseudoRandom);
  Plane recursive = source;
  blurInPlace(ctx, recursive, 8.0);
  EXPECT_EQ(blurred(ctx, source, 8.0).values, recursive.values);
  // 8.01: factor 2, residual sigma sqrt(8.01² − 0.25) / 2 on the half plane.
  Plane half = downsample(ctx, source, 2);
  blurInPlace(ctx, half, std::sqrt(8.01 * 8.01 - 0.25) / 2.0);
  const Plane reduced = blurred(ctx, source, 8.01);
  EXPECT_FLOAT_EQ(reduced.at(0, 0), half.at(0, 0));  // clamped to the first small sample
  // Pixel (3, 5) sits at (1.25, 2.25) on the half plane.
  const float top = half.at(1, 2) + 0.25f * (half.at(2, 2) - half.at(1, 2));
  const float bottom = half.at(1, 3) + 0.25f * (half.at(2, 3) - half.at(1, 3));
  EXPECT_FLOAT_EQ(reduced.at(3, 5), top + 0.25f * (bottom - top));
  // A plane smaller than the factor: the mean everywhere.
  const Plane tiny = planeOf(3, 3, [](int x, int y) { return static_cast<float>(x * 3 + y); });
  for (const float v : blurred(ctx, tiny, 20.0).values) EXPECT_NEAR(v, 4.0f, 1e-5f);
}

// A plane handed over to the blur gives the same samples as a copy blurred,
// on both paths, and is left empty.
TEST(RetouchPlanes, BlurredFromAPlaneLetGoIsTheSame) {
  PlaneContext ctx;
  const Plane source = planeOf(61, 45, pseudoRandom);
  for (const double sigma : {0.3, 2.5, 8.0, 8.01, 13.0, 40.0}) {
    Plane given = source;
    const Plane blur = blurred(ctx, std::move(given), sigma);
    EXPECT_EQ(blur.width, 61) << sigma;
    EXPECT_EQ(blur.height, 45) << sigma;
    EXPECT_EQ(blur.values, blurred(ctx, source, sigma).values) << sigma;
    EXPECT_TRUE(given.values.empty()) << sigma;  // NOLINT(bugprone-use-after-move)
  }
  Plane empty;
  EXPECT_TRUE(blurred(ctx, std::move(empty), 12.0).empty());
}

TEST(RetouchPlanes, MaskedBlurBlendLimits) {
  PlaneContext ctx;
  const Plane values = planeOf(90, 70, [](int x, int y) { return pseudoRandom(x, y) + 0.01f * static_cast<float>(x); });
  const double sigma = 3.0;
  const Plane plain = blurred(ctx, values, sigma);
  const Plane none = maskedBlur(ctx, values, Plane(90, 70), sigma);
  EXPECT_EQ(none.values, plain.values);
  const Plane all = maskedBlur(ctx, values, planeOf(90, 70, [](int, int) { return 1.0f; }), sigma);
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(all.values[i], plain.values[i], 1e-4f);
  // Weights only on the left half: deep inside the right half the plain blur
  // remains, deep inside the left half only left samples count.
  const Plane left = planeOf(90, 70, [](int x, int) { return x < 45 ? 1.0f : 0.0f; });
  const Plane half = maskedBlur(ctx, values, left, sigma);
  EXPECT_FLOAT_EQ(half.at(80, 35), plain.at(80, 35));
  Plane product = values;
  for (std::size_t i = 0; i < product.size(); ++i) product.values[i] *= left.values[i];
  const Plane r = blurred(ctx, product, sigma);
  const Plane bw = blurred(ctx, left, sigma);
  EXPECT_FLOAT_EQ(half.at(20, 35), r.at(20, 35) / bw.at(20, 35));
}

TEST(RetouchPlanes, RobustNoiseSigma) {
  Plane values(8, 8);
  Plane mask(8, 8);
  // 16 grid points of step 2 (x, y even) with |values| 1 … 16.
  int k = 0;
  for (int y = 0; y < 8; y += 2) {
    for (int x = 0; x < 8; x += 2) {
      values.at(x, y) = (k % 2 ? -1.0f : 1.0f) * static_cast<float>(k + 1);
      mask.at(x, y) = 1.0f;
      ++k;
    }
  }
  values.at(1, 1) = 1000.0f;  // off the grid
  mask.at(1, 1) = 1.0f;
  EXPECT_FLOAT_EQ(robustNoiseSigma(values, mask, 2), 1.4826f * 9.0f);
  mask.at(6, 6) = 0.5f;  // not strictly above 0.5: 15 samples remain
  EXPECT_EQ(robustNoiseSigma(values, mask, 2), 0.0f);
  EXPECT_EQ(robustNoiseSigma(Plane(), Plane(), 3), 0.0f);
}

TEST(RetouchPlanes, ZeroMaskAndFlooredLog) {
  PlaneContext ctx;
  core::ImageDesc desc;
  desc.width = 300;
  desc.height = 10;
  desc.channels = 1;
  const core::ImageBuffer mask = makeZeroMask(ctx, desc);
  ASSERT_EQ(mask.tiles.size(), 2u);
  for (const auto& tile : mask.tiles) {
    EXPECT_EQ(tile->contentHash.load(), 0u);
    EXPECT_TRUE(std::all_of(tile->data, tile->data + tile->sampleCount(), [](float v) { return v == 0.0f; }));
  }
  const float floor = std::log(1e-6f);
  EXPECT_EQ(flooredLog(std::numeric_limits<float>::quiet_NaN()), floor);
  EXPECT_EQ(flooredLog(std::numeric_limits<float>::infinity()), floor);
  EXPECT_EQ(flooredLog(-1.0f), floor);
  EXPECT_EQ(flooredLog(0.0f), floor);
  EXPECT_EQ(flooredLog(1.0f), 0.0f);
}

}  // namespace
}  // namespace velto::nodes::detail
