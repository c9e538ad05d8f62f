#include "core/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "tests/core/pixel_test_context.h"

namespace velto::core {
namespace {

// Direct 2-D DFT of a padded plane, in double precision.
std::vector<std::complex<double>> directDft(const std::vector<float>& padded, int w, int h) {
  std::vector<std::complex<double>> out(static_cast<std::size_t>(w) * h);
  const double twoPi = 6.283185307179586;
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      std::complex<double> sum = 0.0;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const double angle = -twoPi * (static_cast<double>(u) * x / w + static_cast<double>(v) * y / h);
          sum += static_cast<double>(padded[static_cast<std::size_t>(y) * w + x]) *
                 std::complex<double>(std::cos(angle), std::sin(angle));
        }
      }
      out[static_cast<std::size_t>(v) * w + u] = sum;
    }
  }
  return out;
}

TEST(FftTest, PaddedSizeAndMirrorIndex) {
  EXPECT_EQ(fftPaddedSize(0), 1u);
  EXPECT_EQ(fftPaddedSize(1), 1u);
  EXPECT_EQ(fftPaddedSize(3), 4u);
  EXPECT_EQ(fftPaddedSize(8), 8u);
  EXPECT_EQ(fftPaddedSize(9), 16u);
  EXPECT_EQ(fftPaddedSize(2147483647), 2147483648u);

  const int expected5[] = {0, 1, 2, 3, 4, 3, 2, 1, 0, 1};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(fftMirrorIndex(i, 5), expected5[i]) << i;
  EXPECT_EQ(fftMirrorIndex(7, 1), 0);
}

TEST(FftTest, PadsByMirrorReflection) {
  const float row3[] = {1, 2, 3};
  Spectrum2d s;
  fft2dForward(s, row3, 3, 1);
  EXPECT_EQ(s.paddedWidth, 4u);
  EXPECT_EQ(s.paddedHeight, 1u);
  // Padded [1, 2, 3, 2]: DC 8, Nyquist 1 - 2 + 3 - 2 = 0, bin 1 = 1 - 3 + i(-2 + 2) = -2.
  EXPECT_NEAR(s.re[0], 8.0f, 1e-5);
  EXPECT_NEAR(s.re[1], -2.0f, 1e-5);
  EXPECT_NEAR(s.im[1], 0.0f, 1e-5);
  EXPECT_NEAR(s.re[2], 0.0f, 1e-5);

  const float row5[] = {1, 2, 3, 4, 5};
  fft2dForward(s, row5, 5, 1);
  ASSERT_EQ(s.paddedWidth, 8u);
  const std::vector<float> padded = {1, 2, 3, 4, 5, 4, 3, 2};
  const auto ref = directDft(padded, 8, 1);
  for (int u = 0; u < 8; ++u) {
    EXPECT_NEAR(s.re[u], ref[u].real(), 1e-4) << u;
    EXPECT_NEAR(s.im[u], ref[u].imag(), 1e-4) << u;
  }
}

TEST(FftTest, MatchesDirectDftOnSmallPlane) {
  const int w = 6, h = 3;  // pads to 8 x 4
  std::vector<float> plane(w * h);
  for (int i = 0; i < w * h; ++i) plane[i] = std::sin(0.7f * i) + 0.1f * i;
  Spectrum2d s;
  fft2dForward(s, plane.data(), w, h);
  ASSERT_EQ(s.paddedWidth, 8u);
  ASSERT_EQ(s.paddedHeight, 4u);
  ASSERT_EQ(s.width, w);
  ASSERT_EQ(s.height, h);

  std::vector<float> padded(8 * 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x)
      padded[y * 8 + x] = plane[fftMirrorIndex(y, h) * w + fftMirrorIndex(x, w)];
  const auto ref = directDft(padded, 8, 4);
  for (std::size_t i = 0; i < ref.size(); ++i) {
    EXPECT_NEAR(s.re[i], ref[i].real(), 1e-4) << i;
    EXPECT_NEAR(s.im[i], ref[i].imag(), 1e-4) << i;
  }
}

TEST(FftTest, ConstantPlaneHasOnlyDc) {
  std::vector<float> plane(5 * 7, 0.25f);
  Spectrum2d s;
  fft2dForward(s, plane.data(), 5, 7);
  ASSERT_EQ(s.re.size(), 8u * 8u);
  EXPECT_NEAR(s.re[0], 0.25f * 64, 1e-4);
  for (std::size_t i = 1; i < s.re.size(); ++i) {
    EXPECT_NEAR(s.re[i], 0.0f, 1e-5) << i;
    EXPECT_NEAR(s.im[i], 0.0f, 1e-5) << i;
  }
}

TEST(FftTest, RoundTripReturnsThePlane) {
  struct Size { int w, h; };
  for (Size size : {Size{1, 1}, Size{3, 1}, Size{1, 5}, Size{16, 8}, Size{13, 11}, Size{300, 3}}) {
    std::vector<float> plane(static_cast<std::size_t>(size.w) * size.h);
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = std::cos(0.37f * i) * 3.0f;
    Spectrum2d s;
    fft2dForward(s, plane.data(), size.w, size.h);
    if ((size.w & (size.w - 1)) == 0) {
      EXPECT_EQ(s.paddedWidth, static_cast<unsigned>(size.w));
    }
    std::vector<float> back(plane.size(), -99.0f);
    fft2dInverse(s, back.data());
    for (std::size_t i = 0; i < plane.size(); ++i) {
      ASSERT_NEAR(back[i], plane[i], 1e-4) << size.w << "x" << size.h << " at " << i;
    }
  }
}

TEST(FftTest, InverseLeavesTheSpectrumUnchanged) {
  std::vector<float> plane = {1, 5, 2, 7};
  Spectrum2d s;
  fft2dForward(s, plane.data(), 2, 2);
  const Spectrum2d before = s;
  std::vector<float> back(4);
  fft2dInverse(s, back.data());
  EXPECT_EQ(s.re, before.re);
  EXPECT_EQ(s.im, before.im);
}

TEST(FftTest, OnePixelPlane) {
  const float one = 4.5f;
  Spectrum2d s;
  fft2dForward(s, &one, 1, 1);
  ASSERT_EQ(s.re.size(), 1u);
  EXPECT_EQ(s.re[0], 4.5f);
  EXPECT_EQ(s.im[0], 0.0f);
}

TEST(FftTest, HostileSizesLeaveAnEmptySpectrum) {
  const float v = 1.0f;
  Spectrum2d s;
  fft2dForward(s, &v, 0, 5);
  EXPECT_EQ(s.width, 0);
  EXPECT_EQ(s.height, 0);
  EXPECT_EQ(s.paddedWidth, 0u);  // an empty transform has no bins to walk
  EXPECT_EQ(s.paddedHeight, 0u);
  EXPECT_TRUE(s.re.empty());
  fft2dForward(s, &v, 3, -1);
  EXPECT_TRUE(s.re.empty());
  fft2dForward(s, nullptr, 1, 1);
  EXPECT_TRUE(s.re.empty());

  float out = 7.0f;
  fft2dInverse(s, &out);  // nothing to write
  EXPECT_EQ(out, 7.0f);
  Spectrum2d broken;
  broken.width = 2;
  broken.height = 2;
  broken.paddedWidth = 2;
  broken.paddedHeight = 2;
  broken.re.resize(3);
  broken.im.resize(4);
  fft2dInverse(broken, &out);
  EXPECT_EQ(out, 7.0f);
}

TEST(FftTest, ParallelFormIsBitIdenticalToTheSerialOne) {
  // Sizes that pad in one direction, both, neither, and lines of length 1;
  // 40 columns are more than two column blocks and not a multiple of one.
  struct Size { int w, h; };
  for (Size size : {Size{37, 21}, Size{40, 64}, Size{1, 9}, Size{9, 1}, Size{300, 260}}) {
    std::vector<float> plane(static_cast<std::size_t>(size.w) * size.h);
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = std::sin(0.013f * i * i) + 0.5f;
    velto::testing::PixelTestContext ctx(4);
    Spectrum2d serial;
    Spectrum2d parallel;
    fft2dForward(serial, plane.data(), size.w, size.h);
    fft2dForward(ctx, parallel, plane.data(), size.w, size.h);
    EXPECT_EQ(parallel.paddedWidth, serial.paddedWidth);
    EXPECT_EQ(parallel.paddedHeight, serial.paddedHeight);
    EXPECT_EQ(parallel.width, serial.width);
    EXPECT_EQ(parallel.height, serial.height);
    EXPECT_EQ(parallel.re, serial.re) << size.w << "x" << size.h;
    EXPECT_EQ(parallel.im, serial.im) << size.w << "x" << size.h;

    std::vector<float> back(plane.size(), -1.0f);
    std::vector<float> backParallel(plane.size(), -2.0f);
    fft2dInverse(serial, back.data());
    fft2dInverse(ctx, serial, backParallel.data());
    EXPECT_EQ(backParallel, back) << size.w << "x" << size.h;
  }
}

}  // namespace
}  // namespace velto::core
