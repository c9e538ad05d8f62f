#include "core/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/core/pixel_test_context.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {
namespace {

std::vector<float> ramp(int w, int h, int c) {
  std::vector<float> v(static_cast<std::size_t>(w) * h * c);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.1f * static_cast<float>(i % 17) + 0.03f * (i / 17);
  return v;
}

TEST(ResampleTest, KernelValuesAtKnownPoints) {
  struct Row {
    double (*kernel)(double);
    double x;
    double expected;
  };
  const double pi = 3.141592653589793;
  const Row rows[] = {
      {triangleKernel, 0.0, 1.0},    {triangleKernel, 0.25, 0.75},  {triangleKernel, -0.5, 0.5},
      {triangleKernel, 1.0, 0.0},    {bicubicKernel, 0.0, 1.0},     {bicubicKernel, 1.0, 0.0},
      {bicubicKernel, 0.5, 0.5625},  {bicubicKernel, -1.5, -0.0625}, {bicubicKernel, 2.0, 0.0},
      {lanczos3Kernel, 0.0, 1.0},    {lanczos3Kernel, 3.0, 0.0},    {lanczos3Kernel, -3.5, 0.0},
      {lanczos3Kernel, 0.5, 3.0 * std::sin(pi / 2) * std::sin(pi / 6) / (pi * pi / 4)},
      {mitchellKernel, 0.0, 8.0 / 9.0}, {mitchellKernel, 1.0, 1.0 / 18.0},
      {mitchellKernel, -1.0, 1.0 / 18.0}, {mitchellKernel, 2.0, 0.0},
  };
  for (const Row& r : rows) EXPECT_NEAR(r.kernel(r.x), r.expected, 1e-12) << r.x;
  EXPECT_NEAR(lanczos3Kernel(1.0), 0.0, 1e-15);
  EXPECT_NEAR(lanczos3Kernel(2.0), 0.0, 1e-15);
}

TEST(ResampleTest, SameSizeReturnsTheSource) {
  const auto src = ramp(5, 4, 3);
  EXPECT_EQ(resamplePixelsNearest(src, 5, 4, 5, 4, 3), src);
  EXPECT_EQ(resamplePixelsBilinear(src, 5, 4, 5, 4, 3), src);
  EXPECT_EQ(resamplePixelsWithKernel(src, 5, 4, 5, 4, 3, triangleKernel, 1.0), src);
  EXPECT_EQ(resamplePixelsWithKernel(src, 5, 4, 5, 4, 3, bicubicKernel, 2.0), src);
  const auto lanczos = resamplePixelsWithKernel(src, 5, 4, 5, 4, 3, lanczos3Kernel, 3.0);
  for (std::size_t i = 0; i < src.size(); ++i) EXPECT_NEAR(lanczos[i], src[i], 1e-6);
}

TEST(ResampleTest, MitchellSoftensAtTheSameSize) {
  const std::vector<float> src = {0, 0, 9, 0, 0};
  const auto out = resamplePixelsWithKernel(src, 5, 1, 5, 1, 1, mitchellKernel, 2.0);
  // (p[i-1] + 16 p[i] + p[i+1]) / 18 along the row; one row, so rows change nothing.
  EXPECT_NEAR(out[1], 9.0f / 18.0f, 1e-6);
  EXPECT_NEAR(out[2], 16.0f * 9.0f / 18.0f, 1e-6);
  EXPECT_NEAR(out[3], 9.0f / 18.0f, 1e-6);
}

TEST(ResampleTest, BilinearEnlargesCornerAligned) {
  const std::vector<float> src = {1.0f, 3.0f};
  const auto out = resamplePixelsBilinear(src, 2, 1, 3, 1, 1);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 2.0f);
  EXPECT_EQ(out[2], 3.0f);
}

TEST(ResampleTest, BilinearMatchesScalarReference) {
  const int sw = 7, sh = 5, dw = 11, dh = 3, ch = 2;
  const auto src = ramp(sw, sh, ch);
  const auto out = resamplePixelsBilinear(src, sw, sh, dw, dh, ch);
  for (int y = 0; y < dh; ++y) {
    for (int x = 0; x < dw; ++x) {
      const double cx = (sw - 1.0) * x / (dw - 1.0), cy = (sh - 1.0) * y / (dh - 1.0);
      const int x0 = static_cast<int>(cx), y0 = static_cast<int>(cy);
      const int x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
      const double fx = cx - x0, fy = cy - y0;
      for (int c = 0; c < ch; ++c) {
        auto p = [&](int px, int py) { return static_cast<double>(src[(py * sw + px) * ch + c]); };
        const double ref = (p(x0, y0) * (1 - fx) + p(x1, y0) * fx) * (1 - fy) +
                           (p(x0, y1) * (1 - fx) + p(x1, y1) * fx) * fy;
        EXPECT_NEAR(out[(y * dw + x) * ch + c], ref, 1e-6);
      }
    }
  }
}

TEST(ResampleTest, TriangleDownscaleByTwo) {
  const std::vector<float> p = {1.0f, 2.0f, 4.0f, 8.0f};
  const auto out = resamplePixelsWithKernel(p, 4, 1, 2, 1, 1, triangleKernel, 1.0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0], (p[0] + 0.75f * p[1] + 0.25f * p[2]) / 2.0f, 1e-6);
  EXPECT_NEAR(out[1], (0.25f * p[1] + 0.75f * p[2] + p[3]) / 2.0f, 1e-6);
}

// A source and an output size.
struct ResampleSizes {
  int sw, sh, dw, dh;
};

// A kernel and the support callers pass with it.
struct KernelChoice {
  double (*kernel)(double);
  double support;
};

const KernelChoice kAllKernels[] = {{lanczos3Kernel, 3.0}, {bicubicKernel, 2.0}, {mitchellKernel, 2.0},
                                    {triangleKernel, 1.0}};

// The workers of ctx as a parallel loop.
core::ParallelForFn workerLoop(testing::PixelTestContext& ctx) {
  return [&ctx](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    ctx.parallelFor(count, body);
  };
}

// NaN, infinities, -0, the largest magnitudes and the smallest subnormal
// put in place of some samples, scattered over the image.
void putSpecialSamples(std::vector<float>& src) {
  const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), -0.0f, 3e38f, -3e38f,
                          std::numeric_limits<float>::denorm_min()};
  for (std::size_t i = 0; i < src.size(); ++i) {
    const std::size_t h = (i * 40503u + 17u) % 89u;
    if (h < std::size(values)) src[i] = values[h];
  }
}

// The kernel resampler written out directly: one pass along rows into a float
// intermediate, one along columns, every output sample summed over its taps
// in double, with the alpha rule around them when some alpha is below 1.
std::vector<float> referenceKernelResample(const std::vector<float>& src, int sw, int sh, int dw, int dh, int ch,
                                           double (*kernel)(double), double support) {
  auto pass = [&](const std::vector<float>& in, int lines, int srcLen, int dstLen, bool alongRows) {
    // alongRows: in is srcLen x lines, result dstLen x lines; else lines x srcLen -> lines x dstLen.
    std::vector<float> res(static_cast<std::size_t>(lines) * dstLen * ch);
    double s = std::max(1.0, static_cast<double>(srcLen) / dstLen);
    const int r = static_cast<int>(support * s);
    for (int line = 0; line < lines; ++line) {
      for (int i = 0; i < dstLen; ++i) {
        const double c = s <= 1.0 ? (dstLen < 2 || srcLen < 2 ? 0.0 : (srcLen - 1.0) * i / (dstLen - 1.0))
                                  : s * (i + 0.5) - 0.5;
        double acc[4] = {0, 0, 0, 0}, wsum = 0;
        for (int j = static_cast<int>(c) - r + 1; j <= static_cast<int>(c) + r; ++j) {
          const double w = kernel((c - j) / s);
          if (w == 0) continue;
          const int jj = std::clamp(j, 0, srcLen - 1);
          for (int k = 0; k < ch; ++k) {
            const float v = alongRows ? in[(static_cast<std::size_t>(line) * srcLen + jj) * ch + k]
                                      : in[(static_cast<std::size_t>(jj) * lines + line) * ch + k];
            acc[k] += v * w;
          }
          wsum += w;
        }
        if (wsum == 0) wsum = 1;
        for (int k = 0; k < ch; ++k) {
          float& o = alongRows ? res[(static_cast<std::size_t>(line) * dstLen + i) * ch + k]
                               : res[(static_cast<std::size_t>(i) * lines + line) * ch + k];
          o = static_cast<float>(acc[k] / wsum);
        }
      }
    }
    return res;
  };
  bool premultiply = false;
  for (std::size_t i = 3; ch == 4 && i < src.size(); i += 4) premultiply = premultiply || src[i] < 1.0f;
  std::vector<float> in = src;
  for (std::size_t i = 0; premultiply && i < in.size(); i += 4)
    for (int k = 0; k < 3; ++k) in[i + k] *= in[i + 3];
  std::vector<float> out = pass(pass(in, sh, sw, dw, true), dw, sh, dh, false);
  for (std::size_t i = 0; premultiply && i < out.size(); i += 4)
    for (int k = 0; k < 3; ++k) out[i + k] = std::fabs(out[i + 3]) < 1e-6f ? 0.0f : out[i + k] / out[i + 3];
  return out;
}

TEST(ResampleTest, KernelResamplerMatchesDirectTwoPassReference) {
  // A size that is not a multiple of anything, downscaled on one axis and
  // enlarged on the other.
  const int sw = 13, sh = 4, dw = 5, dh = 9, ch = 3;
  const auto src = ramp(sw, sh, ch);
  const auto out = resamplePixelsWithKernel(src, sw, sh, dw, dh, ch, lanczos3Kernel, 3.0);
  const auto ref = referenceKernelResample(src, sw, sh, dw, dh, ch, lanczos3Kernel, 3.0);
  ASSERT_EQ(out.size(), ref.size());
  for (std::size_t i = 0; i < ref.size(); ++i) EXPECT_EQ(out[i], ref[i]) << i;
}

TEST(ResampleTest, ParallelFormGivesTheSameBits) {
  // Tall enough for many bands of output rows, each reading its own source
  // rows; with and without the alpha rule; reduced and enlarged.
  struct Case {
    int sw, sh, dw, dh, ch;
    bool translucent;
  };
  testing::PixelTestContext ctx(4);
  for (const Case& c : {Case{90, 301, 41, 140, 4, true}, Case{90, 301, 41, 140, 4, false}, Case{33, 70, 50, 99, 2, false},
                        Case{7, 500, 3, 1, 1, false}}) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh);
    auto src = ramp(c.sw, c.sh, c.ch);
    for (std::size_t i = 0; i < src.size(); ++i) {
      if (i % 11 == 0) src[i] *= 1e4f;  // magnitudes far apart, so any other order of the sums would show
      if (c.ch == 4 && i % 4 == 3) src[i] = c.translucent ? static_cast<float>(i % 5) / 4.0f : 1.0f;
    }
    const auto ref = referenceKernelResample(src, c.sw, c.sh, c.dw, c.dh, c.ch, mitchellKernel, 2.0);
    EXPECT_EQ(resamplePixelsWithKernel(src, c.sw, c.sh, c.dw, c.dh, c.ch, mitchellKernel, 2.0), ref);
    EXPECT_EQ(resamplePixelsWithKernel(ctx, src, c.sw, c.sh, c.dw, c.dh, c.ch, mitchellKernel, 2.0), ref);
  }
}

TEST(ResampleTest, EveryKernelSizeAndSpecialSampleGivesTheReferenceBits) {
  testing::PixelTestContext ctx(4);
  // Halves with even and odd results, other factors, a reduction along one
  // side and an enlargement along the other, single rows and columns.
  // Output heights around the workers' pieces of rows (1, 8, 9, 17, 33), and
  // reductions by a third, a seventh and 97/33 that read many rows per output
  // row, so a filtered row kept for the wrong row or dropped too early shows.
  for (const ResampleSizes& z :
       {ResampleSizes{64, 48, 32, 24}, ResampleSizes{45, 31, 22, 15}, ResampleSizes{61, 40, 20, 13},
        ResampleSizes{37, 29, 11, 40}, ResampleSizes{9, 50, 4, 1}, ResampleSizes{50, 1, 7, 3},
        ResampleSizes{12, 27, 5, 9}, ResampleSizes{10, 56, 6, 8}, ResampleSizes{7, 97, 3, 33},
        ResampleSizes{14, 119, 9, 17}, ResampleSizes{6, 5, 11, 17}}) {
    for (const KernelChoice& k : kAllKernels) {
      for (int ch = 1; ch <= 4; ++ch) {
        for (const bool special : {false, true}) {
          SCOPED_TRACE(::testing::Message() << z.sw << "x" << z.sh << " to " << z.dw << "x" << z.dh << " c" << ch
                                            << " support " << k.support << (special ? " special" : ""));
          auto src = ramp(z.sw, z.sh, ch);
          for (std::size_t i = 0; i < src.size(); ++i) {
            if (i % 11 == 0) src[i] *= 1e4f;  // magnitudes far apart, so any other order of the sums would show
            if (ch == 4 && i % 4 == 3) src[i] = static_cast<float>(i % 5) / 4.0f;
          }
          if (special) {
            putSpecialSamples(src);
          }
          const auto ref = referenceKernelResample(src, z.sw, z.sh, z.dw, z.dh, ch, k.kernel, k.support);
          const auto plain = resamplePixelsWithKernel(src, z.sw, z.sh, z.dw, z.dh, ch, k.kernel, k.support);
          const auto onWorkers =
              resamplePixelsWithKernel(ctx, src, z.sw, z.sh, z.dw, z.dh, ch, k.kernel, k.support);
          ASSERT_EQ(plain.size(), ref.size());
          ASSERT_EQ(onWorkers.size(), ref.size());
          EXPECT_EQ(testing::firstDifferentSample(plain, ref), ref.size());
          EXPECT_EQ(testing::firstDifferentSample(onWorkers, ref), ref.size());
        }
      }
    }
  }
}

// An image kept as pieces of `width` columns of one row each, every piece in
// an allocation of its own, so a read or write past a piece's end shows.
struct RowPieces {
  int w = 0, h = 0, ch = 0, width = 1;
  std::vector<std::vector<float>> pieces;
  RowPieces(int w_, int h_, int ch_, int width_, float fill) : w(w_), h(h_), ch(ch_), width(width_) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; x += width) {
        pieces.emplace_back(static_cast<std::size_t>(std::min(width, w - x)) * ch, fill);
      }
    }
  }
  // The dense image `samples` (w x h x ch) in pieces.
  RowPieces(const std::vector<float>& samples, int w_, int h_, int ch_, int width_) : RowPieces(w_, h_, ch_, width_, 0.0f) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < ch; ++c) sample(x, y, c) = samples[(static_cast<std::size_t>(y) * w + x) * ch + c];
  }
  float* at(int y, int x) {
    const int across = (w + width - 1) / width;
    return pieces[static_cast<std::size_t>(y) * across + x / width].data() + static_cast<std::size_t>(x % width) * ch;
  }
  float& sample(int x, int y, int c) { return at(y, x - x % width)[static_cast<std::size_t>(x % width) * ch + c]; }
  std::vector<float> dense() {
    std::vector<float> v;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < ch; ++c) v.push_back(sample(x, y, c));
    return v;
  }
};

TEST(ResampleTest, RowsWideEnoughForGroupsOfEightPixelsGiveTheReferenceBits) {
  // Four-channel rows are summed eight output pixels at a time where the
  // eight have as many taps, reading their taps by offsets or, inside the
  // row, from each pixel's first tap on, with weights of their own or, at
  // whole-number scales, shared. Widths give groups inside the row and at its
  // edges (taps clamped there repeat a pixel), with pixels left over before
  // and after them, or too few pixels for a group: reductions by 2, 3, 10/3
  // and 97/40 and by less than 2, enlargements, a width below eight. The
  // source pieces cut the rows into runs with groups of their own, the
  // pixels a piece has over from its groups going with those that cross its
  // edge: pieces of 64 columns, of 29 and 11, whose pixels over and crossing
  // ones fill a group only with pixels from the next piece, or less than a
  // group in all, and a reduction by 2.93 with edges crossed every 22 pixels.
  const ResampleSizes sizes[] = {{160, 6, 80, 3}, {300, 5, 100, 2}, {203, 4, 61, 3}, {97, 3, 40, 2},
                                 {53, 3, 41, 2},  {45, 3, 203, 2}, {12, 2, 7, 1},    {293, 3, 100, 2}};
  testing::PixelTestContext ctx(4);
  for (const ResampleSizes& z : sizes) {
    for (const KernelChoice& k : kAllKernels) {
      for (const bool special : {false, true}) {
        SCOPED_TRACE(::testing::Message() << z.sw << "x" << z.sh << " to " << z.dw << "x" << z.dh << " support "
                                          << k.support << (special ? " special" : ""));
        auto src = ramp(z.sw, z.sh, 4);
        // Magnitudes far apart, so any other order of the sums would show.
        for (std::size_t i = 0; i < src.size(); i += 11) src[i] *= 1e4f;
        for (std::size_t i = 3; i < src.size(); i += 4) src[i] = 1.0f;
        if (special) putSpecialSamples(src);
        const auto ref = referenceKernelResample(src, z.sw, z.sh, z.dw, z.dh, 4, k.kernel, k.support);
        EXPECT_EQ(testing::firstDifferentSample(
                      resamplePixelsWithKernel(src, z.sw, z.sh, z.dw, z.dh, 4, k.kernel, k.support), ref),
                  ref.size());
        for (const int width : {64, 29, 11}) {
          SCOPED_TRACE(::testing::Message() << "pieces " << width);
          RowPieces source(src, z.sw, z.sh, 4, width);
          RowPieces result(z.dw, z.dh, 4, 64, -7.0f);
          ASSERT_TRUE(resamplePiecesWithKernel(
              workerLoop(ctx), [&source](int y, int x) -> const float* { return source.at(y, x); }, width, z.sw,
              z.sh, [&result](int y, int x) { return result.at(y, x); }, 64, z.dw, z.dh, 4, std::nullopt, k.kernel,
              k.support));
          EXPECT_EQ(testing::firstDifferentSample(result.dense(), ref), ref.size());
        }
      }
    }
  }
}

TEST(ResampleTest, PiecesFormGivesTheReferenceBits) {
  struct Widths {
    int source, result;
  };
  enum class Samples { Plain, Opaque, Special };
  testing::PixelTestContext ctx(4);
  const core::ParallelForFn loop = workerLoop(ctx);
  // Reductions whose taps cross the pieces' edges singly and in runs,
  // enlargements whose taps sit inside one piece or cross it, one piece per
  // column, pieces wider than the image, a single source row or output row.
  for (const ResampleSizes& z :
       {ResampleSizes{64, 48, 32, 24}, ResampleSizes{45, 31, 22, 15}, ResampleSizes{37, 29, 11, 40},
        ResampleSizes{6, 5, 11, 17}, ResampleSizes{50, 1, 7, 3}, ResampleSizes{9, 50, 4, 1},
        ResampleSizes{301, 19, 97, 9}}) {
    for (const KernelChoice& k : kAllKernels) {
      for (const Widths& pw : {Widths{1, 1}, Widths{5, 3}, Widths{16, 8}, Widths{1000, 1000}}) {
        for (int ch = 1; ch <= 4; ++ch) {
          for (const Samples kind : {Samples::Plain, Samples::Opaque, Samples::Special}) {
            SCOPED_TRACE(::testing::Message() << z.sw << "x" << z.sh << " to " << z.dw << "x" << z.dh << " c" << ch
                                              << " support " << k.support << " pieces " << pw.source << "/"
                                              << pw.result << " samples " << static_cast<int>(kind));
            auto src = ramp(z.sw, z.sh, ch);
            for (std::size_t i = 0; i < src.size(); ++i) {
              if (i % 11 == 0) src[i] *= 1e4f;  // magnitudes far apart, so any other order of the sums would show
              if (ch == 4 && i % 4 == 3) src[i] = kind == Samples::Opaque ? 1.0f : static_cast<float>(i % 5) / 4.0f;
            }
            if (kind == Samples::Special) {
              const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                      -std::numeric_limits<float>::infinity(), -0.0f, -3e38f,
                                      std::numeric_limits<float>::denorm_min()};
              for (std::size_t i = 0; i < src.size(); ++i) {
                const std::size_t h = (i * 40503u + 17u) % 89u;
                if (h < std::size(values)) src[i] = values[h];
              }
            }
            RowPieces source(src, z.sw, z.sh, ch, pw.source);
            RowPieces result(z.dw, z.dh, ch, pw.result, -7.0f);
            std::vector<int> done(static_cast<std::size_t>(z.dh), 0);
            const bool parallel = kind != Samples::Plain;
            ASSERT_TRUE(resamplePiecesWithKernel(
                parallel ? loop : core::ParallelForFn{},
                [&source](int y, int x) -> const float* { return source.at(y, x); }, pw.source, z.sw, z.sh,
                [&result](int y, int x) { return result.at(y, x); }, pw.result, z.dw, z.dh, ch, std::nullopt,
                k.kernel, k.support, [&done](int y) { ++done[static_cast<std::size_t>(y)]; },
                [&done] { std::fill(done.begin(), done.end(), 0); }));
            const auto ref = referenceKernelResample(src, z.sw, z.sh, z.dw, z.dh, ch, k.kernel, k.support);
            EXPECT_EQ(testing::firstDifferentSample(result.dense(), ref), ref.size());
            EXPECT_EQ(done, std::vector<int>(static_cast<std::size_t>(z.dh), 1));
          }
        }
      }
    }
  }
  // Nothing to resample: no piece is read or written.
  const SourceRowPieces noRead = [](int, int) -> const float* {
    ADD_FAILURE() << "a row was read";
    return nullptr;
  };
  const ResultRowPieces noWrite = [](int, int) -> float* {
    ADD_FAILURE() << "a row was written";
    return nullptr;
  };
  EXPECT_FALSE(resamplePiecesWithKernel({}, noRead, 4, 4, 3, noWrite, 4, 0, 6, 2, false, lanczos3Kernel, 3.0));
  EXPECT_FALSE(resamplePiecesWithKernel({}, noRead, 4, 4, 3, noWrite, 4, 8, 6, 0, false, lanczos3Kernel, 3.0));
  EXPECT_FALSE(resamplePiecesWithKernel({}, noRead, 0, 4, 3, noWrite, 4, 8, 6, 2, false, lanczos3Kernel, 3.0));
  EXPECT_FALSE(resamplePiecesWithKernel({}, noRead, 4, 4, 3, noWrite, 0, 8, 6, 2, false, lanczos3Kernel, 3.0));
  EXPECT_FALSE(resamplePiecesWithKernel({}, {}, 4, 4, 3, noWrite, 4, 8, 6, 2, false, lanczos3Kernel, 3.0));
  EXPECT_FALSE(resamplePiecesWithKernel({}, noRead, 4, 4, 3, {}, 4, 8, 6, 2, false, lanczos3Kernel, 3.0));
}

TEST(ResampleTest, SourceRowsFilteredTogetherGiveTheReferenceBits) {
  // Rows read in pieces are filtered several at a time, piece by piece down
  // the rows: the rows an output row reads and as many of those the next
  // output rows read as the ring of filtered rows holds beside them.
  // Reductions by about 3 and 2 whose output rows read rows the ring holds
  // already and new ones, on both sides of a band's edge; an enlargement
  // with at most one new row per output row; a batch of the image's last
  // rows, with no row after them to request; and an alpha below 1 in a
  // middle piece of a row that is not a batch's first, which the rule must
  // follow.
  struct Case {
    ResampleSizes z;
    int width;
    KernelChoice k;
    bool translucent;
  };
  testing::PixelTestContext ctx(4);
  for (const Case& c : {Case{{700, 61, 233, 20}, 64, {lanczos3Kernel, 3.0}, false},
                        Case{{500, 37, 250, 18}, 256, {bicubicKernel, 2.0}, false},
                        Case{{500, 37, 250, 18}, 256, {bicubicKernel, 2.0}, true},
                        Case{{300, 90, 97, 29}, 16, {bicubicKernel, 2.0}, false},
                        Case{{300, 90, 97, 29}, 16, {mitchellKernel, 2.0}, true},
                        Case{{40, 12, 90, 31}, 16, {lanczos3Kernel, 3.0}, false}}) {
    for (const bool parallel : {false, true}) {
      const ResampleSizes& z = c.z;
      SCOPED_TRACE(::testing::Message() << z.sw << "x" << z.sh << " to " << z.dw << "x" << z.dh << " pieces "
                                        << c.width << " support " << c.k.support
                                        << (c.translucent ? " translucent" : "") << (parallel ? " parallel" : ""));
      auto src = ramp(z.sw, z.sh, 4);
      for (std::size_t i = 0; i < src.size(); i += 11) src[i] *= 1e4f;  // any other order of the sums would show
      for (std::size_t i = 3; i < src.size(); i += 4) src[i] = 1.0f;
      if (c.translucent) src[(static_cast<std::size_t>(z.sh / 2 + 1) * z.sw + z.sw / 2) * 4 + 3] = 0.25f;
      RowPieces source(src, z.sw, z.sh, 4, c.width);
      RowPieces result(z.dw, z.dh, 4, c.width, -7.0f);
      ASSERT_TRUE(resamplePiecesWithKernel(
          parallel ? workerLoop(ctx) : core::ParallelForFn{},
          [&source](int y, int x) -> const float* { return source.at(y, x); }, c.width, z.sw, z.sh,
          [&result](int y, int x) { return result.at(y, x); }, c.width, z.dw, z.dh, 4, std::nullopt, c.k.kernel,
          c.k.support));
      const auto ref = referenceKernelResample(src, z.sw, z.sh, z.dw, z.dh, 4, c.k.kernel, c.k.support);
      EXPECT_EQ(testing::firstDifferentSample(result.dense(), ref), ref.size());
    }
  }
}

TEST(ResampleTest, PiecesAreLookedUpOnlyInsideTheSource) {
  // Where each source row's pieces lie is looked up together with the next
  // row's, whose memory is requested early; the last row has none after it.
  // A lookup outside the source, which the pieces of a tiled image cannot
  // answer, is counted and answered with the first piece, so the result
  // still shows whether every sample read was the right one.
  struct Case {
    ResampleSizes z;
    int width;
    int ch;
    bool opaque;
  };
  testing::PixelTestContext ctx(4);
  for (const Case& c : {Case{{50, 1, 7, 3}, 16, 4, true}, Case{{9, 50, 4, 1}, 4, 4, true},
                        Case{{64, 48, 32, 24}, 16, 4, true}, Case{{37, 29, 11, 40}, 5, 4, true},
                        Case{{45, 31, 22, 15}, 8, 3, true}, Case{{45, 31, 22, 15}, 8, 4, false},
                        Case{{6, 2, 11, 17}, 1000, 4, true}}) {
    for (const KernelChoice& k : kAllKernels) {
      for (const bool parallel : {false, true}) {
        const ResampleSizes& z = c.z;
        SCOPED_TRACE(::testing::Message() << z.sw << "x" << z.sh << " to " << z.dw << "x" << z.dh << " c" << c.ch
                                          << " pieces " << c.width << " support " << k.support
                                          << (c.opaque ? " opaque" : "") << (parallel ? " parallel" : ""));
        auto src = ramp(z.sw, z.sh, c.ch);
        for (std::size_t i = 0; i < src.size(); ++i) {
          if (i % 11 == 0) src[i] *= 1e4f;
          if (c.ch == 4 && i % 4 == 3) src[i] = c.opaque ? 1.0f : static_cast<float>(i % 5) / 4.0f;
        }
        RowPieces source(src, z.sw, z.sh, c.ch, c.width);
        RowPieces result(z.dw, z.dh, c.ch, c.width, -7.0f);
        std::atomic<int> outside{0};
        ASSERT_TRUE(resamplePiecesWithKernel(
            parallel ? workerLoop(ctx) : core::ParallelForFn{},
            [&](int y, int x) -> const float* {
              if (y < 0 || y >= z.sh || x < 0 || x >= z.sw || x % c.width != 0) {
                ++outside;
                return source.at(0, 0);
              }
              return source.at(y, x);
            },
            c.width, z.sw, z.sh, [&result](int y, int x) { return result.at(y, x); }, c.width, z.dw, z.dh, c.ch,
            std::nullopt, k.kernel, k.support));
        EXPECT_EQ(outside.load(), 0);
        const auto ref = referenceKernelResample(src, z.sw, z.sh, z.dw, z.dh, c.ch, k.kernel, k.support);
        EXPECT_EQ(testing::firstDifferentSample(result.dense(), ref), ref.size());
      }
    }
  }
}

TEST(ResampleTest, RowsFormGivesTheSameBits) {
  struct Case {
    int sw, sh, dw, dh, ch;
    bool translucent;
  };
  testing::PixelTestContext ctx(4);
  const core::ParallelForFn loop = workerLoop(ctx);
  for (const Case& c : {Case{90, 301, 41, 140, 4, true}, Case{40, 70, 97, 301, 4, false}, Case{33, 70, 50, 99, 2, false},
                        Case{7, 5, 3, 1, 1, false}}) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh);
    auto src = ramp(c.sw, c.sh, c.ch);
    for (std::size_t i = 0; c.ch == 4 && i < src.size(); i += 4) {
      src[i + 3] = c.translucent ? static_cast<float>(i % 5) / 4.0f : 1.0f;
    }
    const auto dense = resamplePixelsWithKernel(src, c.sw, c.sh, c.dw, c.dh, c.ch, lanczos3Kernel, 3.0);
    const std::size_t srcRow = static_cast<std::size_t>(c.sw) * c.ch;
    const std::size_t rowLen = static_cast<std::size_t>(c.dw) * c.ch;
    const SourceRowReader reader = [&](int y, float* samples) {
      std::copy(src.begin() + y * srcRow, src.begin() + (y + 1) * srcRow, samples);
    };
    for (const bool parallel : {false, true}) {
      std::vector<float> rows(dense.size(), -1.0f);
      std::vector<int> calls(static_cast<std::size_t>(c.dh), 0);
      ASSERT_TRUE(resampleRowsWithKernel(parallel ? loop : core::ParallelForFn{}, reader, c.sw, c.sh, c.dw, c.dh,
                                         c.ch, c.translucent, lanczos3Kernel, 3.0, [&](int y, const float* samples) {
                                           ++calls[static_cast<std::size_t>(y)];
                                           std::copy(samples, samples + rowLen, rows.begin() + y * rowLen);
                                         }));
      EXPECT_EQ(rows, dense);
      EXPECT_EQ(calls, std::vector<int>(static_cast<std::size_t>(c.dh), 1));
    }
  }
  // Nothing to resample: no row is read or handed on.
  const SourceRowReader noRead = [](int, float*) { ADD_FAILURE() << "a row was read"; };
  const ResampledRowSink never = [](int, const float*) { ADD_FAILURE() << "a row was handed on"; };
  EXPECT_FALSE(resampleRowsWithKernel({}, noRead, 4, 3, 0, 6, 2, false, lanczos3Kernel, 3.0, never));
  EXPECT_FALSE(resampleRowsWithKernel({}, noRead, 0, 3, 8, 6, 2, false, lanczos3Kernel, 3.0, never));
  EXPECT_FALSE(resampleRowsWithKernel({}, noRead, 4, 3, 8, 6, 0, false, lanczos3Kernel, 3.0, never));
  EXPECT_FALSE(resampleRowsWithKernel({}, noRead, 4, 3, 8, 6, 2, false, lanczos3Kernel, 3.0, {}));
  EXPECT_FALSE(resampleRowsWithKernel({}, {}, 4, 3, 8, 6, 2, false, lanczos3Kernel, 3.0, never));
}

// Parallel loops that cut [0, count) and run the body in unusual ways.
struct UnusualLoop {
  const char* name;
  std::vector<std::size_t> lengths;  // range lengths, repeated until count is covered
  bool reverse;                      // the ranges run last first
  int threads;                       // threads running the ranges at once, range i on thread i mod threads
};

std::vector<std::pair<std::size_t, std::size_t>> loopRanges(const UnusualLoop& l, std::size_t count) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t at = 0, i = 0; at < count; ++i) {
    const std::size_t end = std::min(count, at + l.lengths[i % l.lengths.size()]);
    ranges.emplace_back(at, end);
    at = end;
  }
  if (l.reverse) std::reverse(ranges.begin(), ranges.end());
  return ranges;
}

core::ParallelForFn unusualLoop(const UnusualLoop& l) {
  return [l](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    const auto ranges = loopRanges(l, count);
    std::vector<std::thread> threads;
    for (int t = 0; t < l.threads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = static_cast<std::size_t>(t); i < ranges.size(); i += static_cast<std::size_t>(l.threads)) {
          body(ranges[i].first, ranges[i].second);
        }
      });
    }
    for (std::thread& t : threads) t.join();
  };
}

const UnusualLoop kUnusualLoops[] = {
    {"one band per call", {1}, false, 1},
    {"uneven ranges", {3, 1, 7, 2, 5}, false, 1},
    {"one band per call, last first", {1}, true, 1},
    {"uneven ranges, last first", {2, 9, 1, 4}, true, 1},
    {"one call for everything", {1u << 30}, false, 1},
    {"one band per call on three threads at once", {1}, false, 3},
    {"uneven ranges on five threads at once, last first", {4, 1, 2}, true, 5},
};

std::vector<float> sampleRamp(int w, int h, int ch, bool translucent) {
  auto src = ramp(w, h, ch);
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (i % 11 == 0) src[i] *= 1e4f;  // magnitudes far apart, so a row summed from other rows would show
    if (ch == 4 && i % 4 == 3) src[i] = translucent ? static_cast<float>(i % 5) / 4.0f : 1.0f;
  }
  return src;
}

TEST(ResampleTest, AnySplitOfTheBandsGivesTheSerialBits) {
  // Many bands of output rows, each reading rows its neighbours read too;
  // the alpha rule given, and found while reading (with starting over).
  struct Case {
    int sw, sh, dw, dh, ch;
    bool translucent;
    std::optional<bool> alphaBelowOne;
    double (*kernel)(double);
    double support;
  };
  for (const Case& c : {Case{90, 301, 41, 140, 4, true, true, lanczos3Kernel, 3.0},
                        Case{23, 400, 11, 131, 3, false, false, bicubicKernel, 2.0},
                        Case{40, 70, 17, 301, 4, false, std::nullopt, mitchellKernel, 2.0},
                        Case{31, 297, 29, 99, 4, true, std::nullopt, lanczos3Kernel, 3.0}}) {
    const auto src = sampleRamp(c.sw, c.sh, c.ch, c.translucent);
    const std::size_t srcRow = static_cast<std::size_t>(c.sw) * c.ch;
    const std::size_t rowLen = static_cast<std::size_t>(c.dw) * c.ch;
    const SourceRowReader reader = [&](int y, float* samples) {
      std::copy(src.begin() + y * srcRow, src.begin() + (y + 1) * srcRow, samples);
    };
    const auto serial = resamplePixelsWithKernel(src, c.sw, c.sh, c.dw, c.dh, c.ch, c.kernel, c.support);
    for (const UnusualLoop& l : kUnusualLoops) {
      SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh << ", " << l.name);
      std::vector<float> rows(serial.size(), -1.0f);
      std::vector<std::atomic<int>> calls(static_cast<std::size_t>(c.dh));
      ASSERT_TRUE(resampleRowsWithKernel(
          unusualLoop(l), reader, c.sw, c.sh, c.dw, c.dh, c.ch, c.alphaBelowOne, c.kernel, c.support,
          [&](int y, const float* samples) {
            ++calls[static_cast<std::size_t>(y)];
            std::copy(samples, samples + rowLen, rows.begin() + y * rowLen);
          },
          [&] {
            for (auto& n : calls) n = 0;
          }));
      EXPECT_EQ(testing::firstDifferentSample(rows, serial), serial.size());
      for (int y = 0; y < c.dh; ++y) EXPECT_EQ(calls[static_cast<std::size_t>(y)].load(), 1) << "row " << y;
    }
  }
}

TEST(ResampleTest, AFailingOrCutShortLoopStopsHandingOutRows) {
  // The loop: every range on the calling thread in order, failures caught
  // and the next range run all the same (`keepsGoing`), or cut short after
  // `ranges` ranges as a cancelled loop is. The sink throws at output row
  // `throwAt` (or never, -1).
  struct Case {
    const char* name;
    int throwAt;
    bool keepsGoing;
    std::size_t ranges;
  };
  const int sw = 37, sh = 300, dw = 19, dh = 120, ch = 4;
  const auto src = sampleRamp(sw, sh, ch, false);
  const auto serial = resamplePixelsWithKernel(src, sw, sh, dw, dh, ch, lanczos3Kernel, 3.0);
  const std::size_t rowLen = static_cast<std::size_t>(dw) * ch;
  const auto dense = [&](int y, int x) -> const float* {
    return src.data() + (static_cast<std::size_t>(y) * sw + static_cast<std::size_t>(x)) * ch;
  };
  for (const Case& c : {Case{"the first row throws", 0, true, 1000}, Case{"a middle row throws", 45, true, 1000},
                        Case{"the last row throws", dh - 1, true, 1000},
                        Case{"a row throws, the loop stops", 45, false, 1000},
                        Case{"cut short after one range", -1, false, 1},
                        Case{"cut short before any range", -1, false, 0}}) {
    SCOPED_TRACE(c.name);
    std::vector<float> rows(serial.size(), -1.0f);
    std::vector<int> calls(static_cast<std::size_t>(dh), 0);
    std::exception_ptr failure;
    const core::ParallelForFn loop = [&](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
      for (std::size_t i = 0; i < std::min(count, c.ranges); ++i) {
        try {
          body(i, i + 1);
        } catch (...) {
          if (!failure) failure = std::current_exception();
          if (!c.keepsGoing) break;
        }
      }
    };
    ASSERT_TRUE(resamplePiecesWithKernel(
        loop, dense, sw, sw, sh,
        [&](int y, int x) {
          if (y == c.throwAt) throw std::runtime_error("row " + std::to_string(y));
          return rows.data() + static_cast<std::size_t>(y) * rowLen + static_cast<std::size_t>(x) * ch;
        },
        dw, dw, dh, ch, false, lanczos3Kernel, 3.0, [&](int y) { ++calls[static_cast<std::size_t>(y)]; }));
    if (c.throwAt >= 0) {
      ASSERT_TRUE(failure != nullptr);
      try {
        std::rethrow_exception(failure);
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), ("row " + std::to_string(c.throwAt)).c_str());
      }
    } else {
      EXPECT_TRUE(failure == nullptr);
    }
    // Rows before the one that threw are made once (the row paired with it,
    // right before it, at most once), none after it, though the loop runs
    // on; a loop cut short leaves rows unmade. Every row made has its bits.
    for (int y = 0; y < dh; ++y) {
      SCOPED_TRACE(::testing::Message() << "row " << y);
      const int n = calls[static_cast<std::size_t>(y)];
      if (c.throwAt >= 0 && y < c.throwAt - 1) {
        EXPECT_EQ(n, 1);
      } else if (c.throwAt >= 0 && y >= c.throwAt) {
        EXPECT_EQ(n, 0);
      } else if (c.ranges == 0) {
        EXPECT_EQ(n, 0);
      } else {
        EXPECT_LE(n, 1);
      }
      const auto at = static_cast<std::size_t>(y) * rowLen;
      if (n != 0) {
        EXPECT_TRUE(std::equal(rows.begin() + at, rows.begin() + at + rowLen, serial.begin() + at));
      }
    }
  }
}

// Reads source rows 0, 2, 4, ... only when halving the height: its one
// nonzero weight is at a quarter of a source pixel.
double evenRowsKernel(double x) { return x > 0.1 && x < 0.3 ? 1.0 : 0.0; }

TEST(ResampleTest, AlphaRuleFoundWhileReadingGivesTheReferenceBits) {
  // Where the alphas below 1 are decides whether the rule applies; found
  // while the rows are read, it must be what a search of the whole source
  // gives, wherever they lie: nowhere (alphas of 1, above 1 and NaN are not
  // below 1; all NaN), in the last row only, at an even or odd pixel inside a
  // row's first or second run of 64 pixels only, in a row no output row reads,
  // beyond the image in a longer source array, everywhere; and for rows read
  // in pieces of 16 columns, in the first, a middle or the last (short)
  // piece only, in a piece's first column, which the outputs whose taps
  // cross that edge read put together, or in the last column, which no
  // output column reads (with pieces of one column, a piece nothing reads).
  enum class Where {
    Nowhere,
    AllNaN,
    LastRow,
    EvenPixel,
    OddPixel,
    UnreadRow,
    BeyondImage,
    Everywhere,
    FirstPiece,
    MiddlePiece,
    LastPiece,
    CrossingColumn,
    UnreadColumn
  };
  struct Case {
    Where where;
    double (*kernel)(double);
    double support;
    bool rule;
  };
  testing::PixelTestContext ctx(4);
  const core::ParallelForFn loop = workerLoop(ctx);
  const int sw = 150, sh = 70, dw = 71, dh = 35;
  for (const Case& c : {Case{Where::Nowhere, lanczos3Kernel, 3.0, false}, Case{Where::LastRow, lanczos3Kernel, 3.0, true},
                        Case{Where::EvenPixel, lanczos3Kernel, 3.0, true}, Case{Where::OddPixel, bicubicKernel, 2.0, true},
                        Case{Where::UnreadRow, evenRowsKernel, 1.0, true}, Case{Where::Nowhere, evenRowsKernel, 1.0, false},
                        Case{Where::BeyondImage, bicubicKernel, 2.0, true}, Case{Where::Everywhere, mitchellKernel, 2.0, true},
                        Case{Where::AllNaN, bicubicKernel, 2.0, false}, Case{Where::FirstPiece, lanczos3Kernel, 3.0, true},
                        Case{Where::MiddlePiece, bicubicKernel, 2.0, true}, Case{Where::LastPiece, lanczos3Kernel, 3.0, true},
                        Case{Where::CrossingColumn, bicubicKernel, 2.0, true},
                        Case{Where::UnreadColumn, evenRowsKernel, 1.0, true}}) {
    SCOPED_TRACE(::testing::Message() << "case " << static_cast<int>(c.where) << " support " << c.support);
    std::vector<float> src = ramp(sw, sh, 4);
    const std::size_t pixels = static_cast<std::size_t>(sw) * sh;
    for (std::size_t p = 0; p < pixels; ++p) {
      const float alphas[] = {1.0f, 1.5f, std::numeric_limits<float>::quiet_NaN(), 1.0f};
      src[p * 4 + 3] = c.where == Where::Everywhere ? static_cast<float>(p % 5) / 4.0f : alphas[p % 4];
      if (c.where == Where::AllNaN) src[p * 4 + 3] = std::numeric_limits<float>::quiet_NaN();
    }
    const auto alphaAt = [&](int x, int y) -> float& { return src[(static_cast<std::size_t>(y) * sw + x) * 4 + 3]; };
    if (c.where == Where::FirstPiece) alphaAt(3, 20) = 0.5f;
    if (c.where == Where::MiddlePiece) alphaAt(80, 33) = 0.0f;
    if (c.where == Where::LastPiece) alphaAt(147, 1) = 0.125f;
    if (c.where == Where::CrossingColumn) alphaAt(48, 40) = 0.75f;
    if (c.where == Where::UnreadColumn) alphaAt(sw - 1, 10) = 0.5f;
    if (c.where == Where::LastRow) src[(pixels - 3) * 4 + 3] = 0.25f;
    if (c.where == Where::EvenPixel) src[(static_cast<std::size_t>(sh - 2) * sw + 40) * 4 + 3] = 0.75f;
    if (c.where == Where::OddPixel) src[(static_cast<std::size_t>(sh - 3) * sw + 65) * 4 + 3] = -2.0f;
    if (c.where == Where::UnreadRow) src[(static_cast<std::size_t>(sh - 5) * sw + 4) * 4 + 3] = 0.5f;
    if (c.where == Where::BeyondImage) src.insert(src.end(), {0.5f, 0.5f, 0.5f, 0.5f});
    const std::vector<float> ref = referenceKernelResample(src, sw, sh, dw, dh, 4, c.kernel, c.support);
    EXPECT_EQ(testing::firstDifferentSample(resamplePixelsWithKernel(src, sw, sh, dw, dh, 4, c.kernel, c.support), ref),
              ref.size());
    EXPECT_EQ(testing::firstDifferentSample(resamplePixelsWithKernel(ctx, src, sw, sh, dw, dh, 4, c.kernel, c.support), ref),
              ref.size());
    if (c.where == Where::BeyondImage) continue;  // rows hold the image's pixels only
    const std::vector<float> image(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(pixels * 4));
    const std::size_t srcRow = static_cast<std::size_t>(sw) * 4;
    const std::size_t rowLen = static_cast<std::size_t>(dw) * 4;
    const SourceRowReader reader = [&](int y, float* samples) {
      std::copy(image.begin() + y * srcRow, image.begin() + (y + 1) * srcRow, samples);
    };
    for (const bool parallel : {false, true}) {
      std::vector<float> rows(ref.size(), -1.0f);
      int startsOver = 0;
      ASSERT_TRUE(resampleRowsWithKernel(
          parallel ? loop : core::ParallelForFn{}, reader, sw, sh, dw, dh, 4, std::nullopt, c.kernel, c.support,
          [&](int y, const float* samples) { std::copy(samples, samples + rowLen, rows.begin() + y * rowLen); },
          [&] {
            ++startsOver;
            std::fill(rows.begin(), rows.end(), -1.0f);  // every row must come again
          }));
      EXPECT_EQ(testing::firstDifferentSample(rows, ref), ref.size());
      EXPECT_EQ(startsOver, c.rule ? 1 : 0);
    }
    for (const int width : {16, 1, 1000}) {
      RowPieces source(image, sw, sh, 4, width);
      for (const bool parallel : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "pieces of " << width << (parallel ? ", parallel" : ""));
        RowPieces result(dw, dh, 4, 8, -1.0f);
        int startsOver = 0;
        ASSERT_TRUE(resamplePiecesWithKernel(
            parallel ? loop : core::ParallelForFn{}, [&source](int y, int x) -> const float* { return source.at(y, x); },
            width, sw, sh, [&result](int y, int x) { return result.at(y, x); }, 8, dw, dh, 4, std::nullopt, c.kernel,
            c.support, {}, [&startsOver] { ++startsOver; }));
        EXPECT_EQ(testing::firstDifferentSample(result.dense(), ref), ref.size());
        EXPECT_EQ(startsOver, c.rule ? 1 : 0);
      }
    }
  }
}

TEST(ResampleTest, AnAlphaBelowOneInAnyColumnIsFound) {
  // Rows are searched 64 pixels at a time, then pixel by pixel: one alpha
  // below 1 in any column of a row two such runs and a few pixels long, read
  // whole or in pieces of 16 columns, or none, decides whether the rule
  // applies, also where every other alpha is NaN, before and after it in
  // the same lane of a run.
  struct Case {
    float alpha;
    bool rule;
    bool othersNaN;
  };
  const int sw = 131, sh = 2, dw = 65, dh = 1;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c : {Case{0.5f, true, false}, Case{-std::numeric_limits<float>::infinity(), true, false},
                        Case{nan, false, false}, Case{1.0f, false, false}, Case{-0.0f, true, false},
                        Case{0.5f, true, true}, Case{1.0f, false, true}}) {
    for (int column = 0; column < sw; ++column) {
      SCOPED_TRACE(::testing::Message() << "alpha " << c.alpha << " at column " << column
                                        << (c.othersNaN ? ", the others NaN" : ""));
      std::vector<float> src = ramp(sw, sh, 4);
      for (std::size_t i = 3; i < src.size(); i += 4) src[i] = c.othersNaN ? nan : 1.0f;
      src[(static_cast<std::size_t>(sw) + column) * 4 + 3] = c.alpha;
      for (const int width : {sw, 16}) {
        RowPieces source(src, sw, sh, 4, width);
        RowPieces result(dw, dh, 4, dw, -1.0f);
        int startsOver = 0;
        ASSERT_TRUE(resamplePiecesWithKernel(
            {}, [&source](int y, int x) -> const float* { return source.at(y, x); }, width, sw, sh,
            [&result](int y, int x) { return result.at(y, x); }, dw, dw, dh, 4, std::nullopt, bicubicKernel, 2.0, {},
            [&startsOver] { ++startsOver; }));
        EXPECT_EQ(startsOver, c.rule ? 1 : 0) << "pieces of " << width;
      }
      const auto ref = referenceKernelResample(src, sw, sh, dw, dh, 4, bicubicKernel, 2.0);
      EXPECT_EQ(testing::firstDifferentSample(resamplePixelsWithKernel(src, sw, sh, dw, dh, 4, bicubicKernel, 2.0), ref),
                ref.size());
    }
  }
}

TEST(ResampleTest, OnePixelWideTarget) {
  const std::vector<float> row = {1, 2, 3, 4};
  EXPECT_EQ(resamplePixelsNearest(row, 4, 1, 1, 1, 1)[0], 1.0f);
  EXPECT_EQ(resamplePixelsBilinear(row, 4, 1, 1, 1, 1)[0], 1.0f);
  // Triangle stretched by 4 around 1.5 averages the row (weights symmetric).
  EXPECT_NEAR(resamplePixelsWithKernel(row, 4, 1, 1, 1, 1, triangleKernel, 1.0)[0], 2.5f, 1e-6);
}

TEST(ResampleTest, NearestRoundsHalfAwayFromZero) {
  // 3 pixels to 5: positions 0, 0.5, 1, 1.5, 2 -> 0, 1, 1, 2, 2.
  const std::vector<float> src = {10, 20, 30};
  const auto out = resamplePixelsNearest(src, 3, 1, 5, 1, 1);
  const std::vector<float> expected = {10, 20, 20, 30, 30};
  EXPECT_EQ(out, expected);
}

TEST(ResampleTest, AlphaRule) {
  // Opaque red next to transparent green: premultiplied, the transparent pixel
  // lends no colour.
  const std::vector<float> src = {1, 0, 0, 1, 0, 1, 0, 0};
  const auto bil = resamplePixelsBilinear(src, 2, 1, 3, 1, 4);
  EXPECT_NEAR(bil[4], 1.0f, 1e-6);
  EXPECT_NEAR(bil[5], 0.0f, 1e-6);
  EXPECT_NEAR(bil[7], 0.5f, 1e-6);
  // The fully transparent end comes out black.
  EXPECT_EQ(bil[8], 0.0f);
  EXPECT_EQ(bil[9], 0.0f);
  EXPECT_EQ(bil[11], 0.0f);

  // All alphas 1: resampled unpremultiplied, bit-identical to resampling
  // each channel on its own.
  auto opaque = ramp(6, 3, 4);
  for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 1.0f;
  const auto together = resamplePixelsWithKernel(opaque, 6, 3, 4, 2, 4, bicubicKernel, 2.0);
  for (int c = 0; c < 4; ++c) {
    std::vector<float> plane(6 * 3);
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = opaque[i * 4 + c];
    const auto alone = resamplePixelsWithKernel(plane, 6, 3, 4, 2, 1, bicubicKernel, 2.0);
    for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_EQ(together[i * 4 + c], alone[i]);
  }
}

TEST(ResampleTest, OvershootIsNotClamped) {
  const std::vector<float> edge = {0, 0, 0, 1, 1, 1};
  const auto out = resamplePixelsWithKernel(edge, 6, 1, 11, 1, 1, bicubicKernel, 2.0);
  float lo = 1, hi = 0;
  for (float v : out) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_LT(lo, 0.0f);
  EXPECT_GT(hi, 1.0f);
}

TEST(ResampleTest, HostileSizes) {
  const auto src = ramp(4, 4, 1);
  EXPECT_TRUE(resamplePixelsNearest(src, 4, 4, 0, 3, 1).empty());
  EXPECT_TRUE(resamplePixelsBilinear(src, 4, 4, 3, -2, 1).empty());
  EXPECT_TRUE(resamplePixelsWithKernel(src, 4, 4, 3, 3, 0, triangleKernel, 1.0).empty());
  // A source shorter than its size says gives zeros instead of reading past it.
  const auto zeros = resamplePixelsBilinear(src, 40, 40, 3, 3, 1);
  EXPECT_EQ(zeros, std::vector<float>(9, 0.0f));
  EXPECT_EQ(resamplePixelsNearest(src, 0, 4, 2, 2, 1), std::vector<float>(4, 0.0f));
  // An output nobody could hold is refused before anything is allocated.
  const int big = std::numeric_limits<int>::max();
  EXPECT_THROW(resamplePixelsNearest(src, 4, 4, big, big, 4), std::bad_alloc);
  // An empty kernel function fails at the first tap.
  EXPECT_THROW(resamplePixelsWithKernel(src, 4, 4, 2, 2, 1, std::function<double(double)>(), 1.0),
               std::bad_function_call);
}

}  // namespace
}  // namespace velto::nodes::detail
