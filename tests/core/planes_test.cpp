#include "core/planes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/rgba_lanes.h"
#include "tests/core/pixel_test_context.h"

namespace velto::nodes::detail {
namespace {

using testing::PixelTestContext;

float sample(int x, int y, int c) { return 0.01f * x + 0.02f * y + 0.3f * c; }

// Planar colour rows written into RGBA pixels: every sample lands in its place
// with its bits (NaN payloads, signed zeros, infinities), alpha from the
// source pixels, for row lengths around the eight-pixel groups; nothing past
// the row is touched.
TEST(PlanesTest, RgbaRowsTakeEverySampleAsItStands) {
  const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::bit_cast<float>(0x7fc01234u),
                            std::bit_cast<float>(0xffa00001u), 1e-40f, -2.5f};
  for (std::size_t count : {0u, 1u, 7u, 8u, 9u, 16u, 23u, 256u}) {
    std::vector<float> planes[3];
    std::vector<float> source(count * 4 + 4);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = specials[(i * 5 + 3) % 8] + static_cast<float>(i);
    for (int c = 0; c < 3; ++c) {
      planes[c].resize(count);
      for (std::size_t x = 0; x < count; ++x) {
        planes[c][x] = x % 3 == 0 ? specials[(x + static_cast<std::size_t>(c)) % 8]
                                  : 0.1f * static_cast<float>(x) + static_cast<float>(c);
      }
    }
    const float guard = std::bit_cast<float>(0x7fbadbadu);
    std::vector<float> out(count * 4 + 4, guard);
    core::writeRgbaRow(out.data(), planes[0].data(), planes[1].data(), planes[2].data(), source.data(), count);
    for (std::size_t x = 0; x < count; ++x) {
      for (int c = 0; c < 4; ++c) {
        const float want = c < 3 ? planes[c][x] : source[x * 4 + 3];
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out[x * 4 + static_cast<std::size_t>(c)]),
                  std::bit_cast<std::uint32_t>(want))
            << count << " pixels, pixel " << x << ", channel " << c;
      }
    }
    for (std::size_t i = count * 4; i < out.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), 0x7fbadbadu) << count << " pixels, sample " << i;
    }
  }
}

TEST(PlanesTest, LuminanceByChannelCount) {
  PixelTestContext ctx;
  for (int channels = 1; channels <= 4; ++channels) {
    const auto img = ctx.image(270, 3, channels, sample);
    const auto plane = extractLuminancePlane(ctx, img);
    ASSERT_EQ(plane.size(), 270u * 3u);
    for (int y = 0; y < 3; ++y)
      for (int x : {0, 100, 255, 256, 269}) {
        const float c0 = sample(x, y, 0), c1 = sample(x, y, 1), c2 = sample(x, y, 2);
        float ref = 0.2126f * c0;
        if (channels >= 2) ref = std::fma(0.7152f, c1, ref);
        if (channels >= 3) ref = std::fma(0.0722f, c2, ref);
        EXPECT_EQ(plane[y * 270 + x], ref) << channels << " " << x;
      }
  }
  const auto grey = ctx.image(2, 2, 3, [](int, int, int) { return 0.4f; });
  EXPECT_NEAR(extractLuminancePlane(ctx, grey)[3], 0.4f, 1e-6);
}

TEST(PlanesTest, ChannelPlane) {
  PixelTestContext ctx;
  const auto img = ctx.image(258, 2, 3, sample);
  const auto plane = extractChannelPlane(ctx, img, 2);
  EXPECT_EQ(plane[1 * 258 + 257], sample(257, 1, 2));
  // A channel the image lacks reads nothing.
  EXPECT_EQ(extractChannelPlane(ctx, img, 3), std::vector<float>(258 * 2, 0.0f));
  EXPECT_EQ(extractChannelPlane(ctx, img, -1), std::vector<float>(258 * 2, 0.0f));
}

TEST(PlanesTest, CombineGradients) {
  const std::vector<float> gx = {3, 1, -1, 0, -2};
  const std::vector<float> gy = {4, 0, 0, -1, -5};
  EXPECT_EQ(combineGradientPlanes(gx, gy, 0)[0], 5.0f);
  EXPECT_EQ(combineGradientPlanes(gx, gy, 1)[4], 2.0f);
  EXPECT_EQ(combineGradientPlanes(gx, gy, 2)[4], 5.0f);
  const auto dir = combineGradientPlanes(gx, gy, 3);
  EXPECT_FLOAT_EQ(dir[1], 0.5f);
  EXPECT_FLOAT_EQ(dir[2], 1.0f);
  EXPECT_FLOAT_EQ(dir[3], 0.25f);
  EXPECT_EQ(combineGradientPlanes(gx, gy, 7), std::vector<float>(5, 0.0f));
  EXPECT_TRUE(combineGradientPlanes({}, gy, 0).empty());
  // A short gy reads as zeros instead of past its end.
  EXPECT_EQ(combineGradientPlanes(gx, {}, 0)[0], 3.0f);
}

TEST(PlanesTest, Convolutions) {
  PixelTestContext ctx;
  const int w = 5, h = 4;
  std::vector<float> plane(w * h);
  for (int i = 0; i < w * h; ++i) plane[i] = static_cast<float>((i * 7) % 11);
  auto p = [&](int x, int y) { return plane[std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1)]; };

  const std::array<std::array<float, 3>, 3> sobel = {{{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}}};
  const auto s = convolve3x3(ctx, plane, w, h, sobel);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float ref = 0;
      for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) ref = std::fma(sobel[j][i], p(x + i - 1, y + j - 1), ref);
      EXPECT_EQ(s[y * w + x], ref) << x << "," << y;
    }
  const std::array<std::array<float, 3>, 3> identity = {{{0, 0, 0}, {0, 1, 0}, {0, 0, 0}}};
  EXPECT_EQ(convolve3x3(ctx, plane, w, h, identity), plane);
  const std::vector<float> flat(w * h, 2.5f);
  EXPECT_EQ(convolve3x3(ctx, flat, w, h, sobel), std::vector<float>(w * h, 0.0f));

  const std::array<std::array<float, 2>, 2> roberts = {{{1, 0}, {0, -1}}};
  const auto r = convolve2x2(ctx, plane, w, h, roberts);
  EXPECT_EQ(r[0], p(0, 0) - p(1, 1));
  EXPECT_EQ(r[(h - 1) * w + 2], p(2, h - 1) - p(3, h - 1));  // last row: itself below
  EXPECT_EQ(r[h * w - 1], 0.0f);                           // corner: itself everywhere

  // Mismatched planes give zeros instead of reading past the end.
  EXPECT_EQ(convolve3x3(ctx, plane, 50, 50, identity), std::vector<float>(2500, 0.0f));
  EXPECT_TRUE(convolve2x2(ctx, plane, 0, 3, roberts).empty());
}

TEST(PlanesTest, WriteGrayscaleKeepsAlpha) {
  PixelTestContext ctx;
  for (int channels = 1; channels <= 4; ++channels) {
    const auto ref = ctx.image(257, 2, channels, sample);
    std::vector<float> plane(257 * 2);
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = 0.001f * i;
    const auto out = writeGrayscalePlane(ctx, ref, plane, 2.0f);
    ASSERT_EQ(out.desc.channels, channels);
    for (int x : {0, 256}) {
      const float g = plane[257 + x] * 2.0f;
      for (int c = 0; c < std::min(channels, 3); ++c) EXPECT_EQ(out.pixel(x, 1, c), g);
      if (channels == 4) {
        EXPECT_EQ(out.pixel(x, 1, 3), ref.pixel(x, 1, 3));
      }
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
