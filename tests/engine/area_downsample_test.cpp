#include "engine/area_downsample.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/large_blocks.h"
#include "engine/job_system.h"
#include "tests/support/node_test_support.h"
#include "tests/support/same_samples.h"
#include "tests/support/used_memory.h"

namespace velto::engine {
namespace {

// Exact box integral over the source area of output pixel (x, y), in double
// precision, for images without alpha.
double boxIntegral(const std::vector<float>& src, int sw, int sh, int dw, int dh, int ch, int x, int y,
                   int c) {
  const double sx = static_cast<double>(sw) / dw, sy = static_cast<double>(sh) / dh;
  const double x0 = sx * x, x1 = sx * (x + 1), y0 = sy * y, y1 = sy * (y + 1);
  double sum = 0;
  for (int j = 0; j < sh; ++j) {
    const double oy = std::max(0.0, std::min<double>(j + 1, y1) - std::max<double>(j, y0));
    if (oy <= 0) continue;
    for (int i = 0; i < sw; ++i) {
      const double ox = std::max(0.0, std::min<double>(i + 1, x1) - std::max<double>(i, x0));
      sum += ox * oy * src[(static_cast<std::size_t>(j) * sw + i) * ch + c];
    }
  }
  return sum / ((x1 - x0) * (y1 - y0));
}

// Reads row y of a dense source, checking that it lies inside.
struct SourceRowReaderCheck {
  const float* src;
  std::size_t rowSamples;
  int rows;
  void operator()(int y, float* samples) const {
    ASSERT_GE(y, 0);
    ASSERT_LT(y, rows);
    std::memcpy(samples, src + static_cast<std::size_t>(y) * rowSamples, rowSamples * sizeof(float));
  }
};

// The parallel loop of a test context, as a row form takes it.
core::ParallelForFn rangesOf(testing::TestEvalContext& ctx) {
  return [&ctx](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    ctx.parallelFor(count, body);
  };
}

std::vector<float> pattern(int w, int h, int ch) {
  std::vector<float> v(static_cast<std::size_t>(w) * h * ch);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 37) % 101) / 100.0f;
  return v;
}

TEST(AreaDownsampleTest, ThreePixelsToTwo) {
  const std::vector<float> row = {0.3f, 0.9f, 0.6f};
  const auto out = areaDownsample(row, 3, 1, 2, 1, 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0], (2 * 0.3f + 0.9f) / 3, 1e-6);
  EXPECT_NEAR(out[1], (0.9f + 2 * 0.6f) / 3, 1e-6);
}

TEST(AreaDownsampleTest, MatchesBoxIntegrals) {
  struct Case {
    int sw, sh, dw, dh, ch;
  };
  for (Case c : {Case{4, 4, 2, 2, 1}, Case{7, 5, 3, 2, 2}, Case{300, 259, 37, 41, 3}, Case{10, 3, 4, 3, 1},
                 Case{5, 5, 1, 1, 3}}) {
    const auto src = pattern(c.sw, c.sh, c.ch);
    const auto out = areaDownsample(src, c.sw, c.sh, c.dw, c.dh, c.ch);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(c.dw) * c.dh * c.ch);
    for (int y = 0; y < c.dh; ++y)
      for (int x = 0; x < c.dw; ++x)
        for (int k = 0; k < c.ch; ++k)
          ASSERT_NEAR(out[(static_cast<std::size_t>(y) * c.dw + x) * c.ch + k],
                      boxIntegral(src, c.sw, c.sh, c.dw, c.dh, c.ch, x, y, k), 2e-6)
              << c.sw << "x" << c.sh << " -> " << x << "," << y << "," << k;
  }
}

TEST(AreaDownsampleTest, EqualSizeCopiesAndEmptyTargets) {
  const auto src = pattern(5, 3, 4);
  EXPECT_EQ(areaDownsample(src, 5, 3, 5, 3, 4), src);
  const std::vector<float> seven(5 * 3 * 7, 0.5f);  // any channel count is copied
  EXPECT_EQ(areaDownsample(seven, 5, 3, 5, 3, 7), seven);
  EXPECT_TRUE(areaDownsample(src, 5, 3, 0, 2, 4).empty());
  EXPECT_TRUE(areaDownsample(src, 5, 3, 2, 0, 4).empty());
  EXPECT_TRUE(areaDownsample(src, 5, 3, -2, 2, 4).empty());
}

TEST(AreaDownsampleTest, AlphaWeightsColour) {
  // Opaque red next to transparent green: red, alpha one half.
  const std::vector<float> pair = {1, 0, 0, 1, 0, 1, 0, 0};
  const auto out = areaDownsample(pair, 2, 1, 1, 1, 4);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_NEAR(out[0], 1.0f, 1e-6);
  EXPECT_NEAR(out[1], 0.0f, 1e-6);
  EXPECT_NEAR(out[3], 0.5f, 1e-6);

  // All transparent: the plain mean of the colours, alpha 0.
  const std::vector<float> clear = {1, 0, 0.5f, 0, 0, 1, 0.25f, 0, 0.5f, 0.5f, 0, 0};
  const auto mean = areaDownsample(clear, 3, 1, 1, 1, 4);
  EXPECT_NEAR(mean[0], 0.5f, 1e-6);
  EXPECT_NEAR(mean[1], 0.5f, 1e-6);
  EXPECT_NEAR(mean[2], 0.25f, 1e-6);
  EXPECT_EQ(mean[3], 0.0f);
}

TEST(AreaDownsampleTest, BandCount) {
  struct Case {
    int sw, sh, dh;
    unsigned threads, bands;
  };
  const Case cases[] = {
      {2048, 1024, 7, 10, 1},   // fewer than 8 rows
      {2048, 1024, 256, 10, 8}, // capped at 8
      {2048, 1024, 256, 1, 1},  // one hardware thread
      {2048, 1024, 256, 0, 1},  // none reported counts as one
      {1000, 1000, 256, 16, 1}, // fewer than 1,048,576 source pixels
      {1024, 1024, 9, 16, 2},   // 9 / 4 = 2
      {1024, 1024, 8, 16, 2},   // at least 2
      {1024, 1024, 256, 3, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(areaDownsampleBandCount(c.sw, c.sh, c.dh, c.threads), c.bands) << c.dh;
}

// The reduction written out directly from its definition: single-precision
// sums per filtered row and per accumulator, the accumulator cleared and then
// added to in span order, the double-precision colour of fully transparent
// areas. Every other order of operations gives other bits for these inputs.
std::vector<float> definedReduction(const std::vector<float>& src, int sw, int sh, int dw, int dh, int ch) {
  struct Axis {
    std::vector<int> first;
    std::vector<std::vector<double>> weights;
  };
  const auto axis = [](int s, int d) {
    Axis a;
    const double scale = static_cast<double>(s) / d;
    for (int i = 0; i < d; ++i) {
      const double lo = scale * i, hi = i == d - 1 ? s : scale * (i + 1);
      const int first = static_cast<int>(std::min<long long>(s - 1, static_cast<long long>(lo)));
      const int end = static_cast<int>(
          std::min<long long>(std::max<long long>(static_cast<long long>(std::ceil(hi)), first + 1), s));
      std::vector<double> w;
      for (int j = first; j < end; ++j) {
        const double v = std::max(std::min<double>(j + 1, hi) - std::max<double>(j, lo), 0.0) / (hi - lo);
        w.push_back(v == 0.0 ? 0.0 : v);
      }
      a.first.push_back(first);
      a.weights.push_back(w);
    }
    return a;
  };
  const Axis ax = axis(sw, dw), ay = axis(sh, dh);
  const int slots = ch + 1;
  const auto at = [&](int x, int y) { return src.data() + (static_cast<std::size_t>(y) * sw + x) * ch; };
  std::vector<float> out(static_cast<std::size_t>(dw) * dh * ch);
  std::vector<float> acc(static_cast<std::size_t>(dw) * slots), row(acc.size());
  for (int y = 0; y < dh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const auto& wy = ay.weights[y];
    for (std::size_t k = 0; k < wy.size(); ++k) {
      const int r = ay.first[y] + static_cast<int>(k);
      for (int x = 0; x < dw; ++x) {
        float sums[5] = {};
        const auto& wx = ax.weights[x];
        for (std::size_t t = 0; t < wx.size(); ++t) {
          const float w = static_cast<float>(wx[t]);
          const float* p = at(ax.first[x] + static_cast<int>(t), r);
          if (ch == 4) {
            const float wa = w * p[3];
            for (int c = 0; c < 3; ++c) sums[c] += p[c] * wa;
            sums[3] += wa;
            sums[4] += w;
          } else {
            for (int c = 0; c < ch; ++c) sums[c] += w * p[c];
            sums[ch] += w;
          }
        }
        std::copy(sums, sums + slots, row.begin() + static_cast<std::ptrdiff_t>(x) * slots);
      }
      const float wv = static_cast<float>(wy[k]);
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += row[i] * wv;
    }
    for (int x = 0; x < dw; ++x) {
      const float* s = acc.data() + static_cast<std::size_t>(x) * slots;
      float* o = out.data() + (static_cast<std::size_t>(y) * dw + x) * ch;
      if (ch == 4) {
        if (s[3] > 1e-12f) {
          for (int c = 0; c < 3; ++c) o[c] = s[c] * (1.0f / s[3]);
        } else {
          double colour[3] = {};
          for (std::size_t k = 0; k < wy.size(); ++k) {
            for (std::size_t t = 0; t < ax.weights[x].size(); ++t) {
              const double w = wy[k] * ax.weights[x][t];
              const float* p = at(ax.first[x] + static_cast<int>(t), ay.first[y] + static_cast<int>(k));
              for (int c = 0; c < 3; ++c) colour[c] += w * static_cast<double>(p[c]);
            }
          }
          for (int c = 0; c < 3; ++c) o[c] = static_cast<float>(colour[c]);
        }
        o[3] = s[4] > 1e-12f ? s[3] / s[4] : 0.0f;
      } else {
        for (int c = 0; c < ch; ++c) o[c] = s[ch] > 1e-12f ? s[c] * (1.0f / s[ch]) : 0.0f;
      }
    }
  }
  return out;
}

// Samples of magnitudes far apart, so a different order of additions rounds
// differently; with 4 channels alpha is 0 in a top-left block (the double
// fallback) and mixed elsewhere.
std::vector<float> roundingSource(int sw, int sh, int ch) {
  std::vector<float> src(static_cast<std::size_t>(sw) * sh * ch);
  for (std::size_t i = 0; i < src.size(); ++i) {
    const std::size_t h = (i * 2654435761u) >> 7;
    src[i] = static_cast<float>(h % 1000) / 999.0f * (h % 11 == 0 ? 1e5f : 1.0f);
    if (ch == 4 && i % 4 == 3) {
      const std::size_t pixel = i / 4;
      const bool clear = pixel % static_cast<std::size_t>(sw) < 8 && pixel / static_cast<std::size_t>(sw) < 8;
      src[i] = clear ? 0.0f : static_cast<float>(h % 7) / 6.0f;
    }
  }
  return src;
}

TEST(AreaDownsampleTest, BothFormsGiveTheDefinedSumsBitForBit) {
  struct Case {
    int sw, sh, dw, dh;
  };
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  for (const Case& z : {Case{37, 29, 11, 7}, Case{64, 48, 32, 24}, Case{5, 3, 2, 2}, Case{1100, 1000, 367, 333}}) {
    for (int ch = 1; ch <= 4; ++ch) {
      const std::vector<float> src = roundingSource(z.sw, z.sh, ch);
      const std::vector<float> expected = definedReduction(src, z.sw, z.sh, z.dw, z.dh, ch);
      const std::vector<float> plain = areaDownsample(src, z.sw, z.sh, z.dw, z.dh, ch);
      const std::vector<float> onWorkers = areaDownsample(ctx, src, z.sw, z.sh, z.dw, z.dh, ch);
      ASSERT_EQ(plain.size(), expected.size());
      ASSERT_EQ(onWorkers.size(), expected.size());
      EXPECT_EQ(std::memcmp(plain.data(), expected.data(), expected.size() * sizeof(float)), 0)
          << z.sw << "x" << z.sh << " c" << ch;
      EXPECT_EQ(std::memcmp(onWorkers.data(), expected.data(), expected.size() * sizeof(float)), 0)
          << z.sw << "x" << z.sh << " c" << ch;
    }
  }
}

// roundingSource with special samples strewn in: NaN, infinities, negative
// zero, subnormals, samples whose products overflow, and with 4 channels
// alphas of 0, below 0 and above 1 among them.
std::vector<float> specialSource(int sw, int sh, int ch) {
  std::vector<float> src = roundingSource(sw, sh, ch);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f, std::numeric_limits<float>::denorm_min(),
                            3e38f, -3e38f, 0.0f, -0.5f, 2.0f};
  for (std::size_t i = 0; i < src.size(); ++i) {
    const std::size_t h = (i * 40503u + 17u) % 97u;
    if (h < std::size(specials)) src[i] = specials[h];
  }
  return src;
}

TEST(AreaDownsampleTest, EverySizeAndSpecialSampleGivesTheDefinedSumsBitForBit) {
  struct Case {
    int sw, sh, dw, dh;
  };
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  // Halves with even and odd results, other whole factors, factors that are
  // not whole (spans of differing lengths side by side), a side kept, a side
  // growing, single rows and columns.
  for (const Case& z : {Case{64, 48, 32, 24}, Case{22, 14, 11, 7}, Case{45, 27, 15, 9}, Case{40, 36, 10, 9},
                        Case{33, 17, 16, 8}, Case{37, 29, 11, 7}, Case{9, 9, 4, 5}, Case{40, 30, 40, 15},
                        Case{31, 20, 12, 20}, Case{5, 3, 9, 2}, Case{1, 50, 1, 7}, Case{50, 1, 7, 1},
                        Case{301, 257, 150, 128}}) {
    for (int ch = 1; ch <= 4; ++ch) {
      for (const bool special : {false, true}) {
        SCOPED_TRACE(std::to_string(z.sw) + "x" + std::to_string(z.sh) + " to " + std::to_string(z.dw) + "x" +
                     std::to_string(z.dh) + " c" + std::to_string(ch) + (special ? " special" : ""));
        const std::vector<float> src = special ? specialSource(z.sw, z.sh, ch) : roundingSource(z.sw, z.sh, ch);
        const std::vector<float> expected = definedReduction(src, z.sw, z.sh, z.dw, z.dh, ch);
        const std::vector<float> plain = areaDownsample(src, z.sw, z.sh, z.dw, z.dh, ch);
        const std::vector<float> onWorkers = areaDownsample(ctx, src, z.sw, z.sh, z.dw, z.dh, ch);
        ASSERT_EQ(plain.size(), expected.size());
        ASSERT_EQ(onWorkers.size(), expected.size());
        EXPECT_EQ(testing::firstDifferentSample(plain, expected), expected.size());
        EXPECT_EQ(testing::firstDifferentSample(onWorkers, expected), expected.size());
      }
    }
  }
}

// specialSource with every alpha 0 in the source columns of output columns 1
// and dw - 1: fully transparent output pixels in the second place of a pair
// and, with an odd width, in the last pixel of a row.
std::vector<float> clearColumnsSource(int sw, int sh, int ch) {
  std::vector<float> src = specialSource(sw, sh, ch);
  if (ch != 4) return src;
  for (int y = 0; y < sh; ++y) {
    for (int x : {2, 3, sw - 2, sw - 1}) {
      if (x >= 0 && x < sw) src[(static_cast<std::size_t>(y) * sw + x) * 4 + 3] = 0.0f;
    }
  }
  return src;
}

TEST(AreaDownsampleTest, HalvedSidesGiveTheDefinedSumsBitForBit) {
  struct Case {
    int sw, sh;
  };
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const core::ParallelForFn onWorkers = rangesOf(ctx);
  // Even and odd halves, single output rows and columns, and a source large
  // enough to be cut into bands.
  for (const Case& z : {Case{2, 2}, Case{6, 4}, Case{22, 14}, Case{46, 34}, Case{18, 2}, Case{2, 18},
                        Case{1030, 1022}}) {
    const int dw = z.sw / 2, dh = z.sh / 2;
    for (int ch = 1; ch <= 4; ++ch) {
      for (const auto source : {roundingSource, specialSource, clearColumnsSource}) {
        SCOPED_TRACE(std::to_string(z.sw) + "x" + std::to_string(z.sh) + " c" + std::to_string(ch) +
                     (source == roundingSource ? "" : source == specialSource ? " special" : " clear columns"));
        const std::vector<float> src = source(z.sw, z.sh, ch);
        const std::vector<float> expected = definedReduction(src, z.sw, z.sh, dw, dh, ch);
        EXPECT_EQ(testing::firstDifferentSample(areaDownsample(src, z.sw, z.sh, dw, dh, ch), expected),
                  expected.size());
        EXPECT_EQ(testing::firstDifferentSample(areaDownsample(ctx, src, z.sw, z.sh, dw, dh, ch), expected),
                  expected.size());
        const std::size_t inRow = static_cast<std::size_t>(z.sw) * ch;
        const std::size_t outRow = static_cast<std::size_t>(dw) * ch;
        std::vector<float> rows(expected.size(), -7.0f);
        ASSERT_TRUE(areaDownsampleRows(
            onWorkers,
            [&src, inRow](int y, float* samples) {
              std::memcpy(samples, src.data() + static_cast<std::size_t>(y) * inRow, inRow * sizeof(float));
            },
            z.sw, z.sh, dw, dh, ch,
            [&rows, outRow](int y, const float* samples) {
              std::memcpy(rows.data() + static_cast<std::size_t>(y) * outRow, samples, outRow * sizeof(float));
            }));
        EXPECT_EQ(testing::firstDifferentSample(rows, expected), expected.size());
      }
    }
  }
}

// A context whose parallel loop is the given function.
class LoopContext final : public core::ComputeContext {
 public:
  LoopContext(core::BufferPool& pool, core::ParallelForFn loop) : pool_(pool), loop_(std::move(loop)) {}
  core::BufferPool& bufferPool() override { return pool_; }
  void parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) override {
    loop_(count, body);
  }

 private:
  core::BufferPool& pool_;
  core::ParallelForFn loop_;
};

// One thread per index, the last index first: the bands begin in any order
// and run side by side.
void threadPerIndex(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
  std::vector<std::thread> threads;
  for (std::size_t i = count; i-- > 0;) threads.emplace_back([&body, i] { body(i, i + 1); });
  for (std::thread& t : threads) t.join();
}

// Cancelled loops: the first index runs, or none.
void firstIndexOnly(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
  if (count > 0) body(0, 1);
}
void noIndex(std::size_t, const std::function<void(std::size_t, std::size_t)>&) {}
// As a cancelled loop: every other index, from the second.
void everyOtherIndex(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
  for (std::size_t i = 1; i < count; i += 2) body(i, i + 1);
}

TEST(AreaDownsampleTest, DenseResultIsWholeWhateverBandsRunAndWhen) {
  struct Case {
    int sw, sh, dw, dh, ch;
  };
  struct Loop {
    const char* name;
    core::ParallelForFn run;
    bool everyIndex;
  };
  const Loop loops[] = {
      {"a thread per index", threadPerIndex, true},
      // As a cancelled loop: only the first index runs, or none.
      {"the first index", firstIndexOnly, false},
      {"no index", noIndex, false},
  };
  testing::NodeTestEnv env;
  // Sizes cut into bands: halves and a reduction that is not one, and halves
  // whose result spans many huge pages, mapped by the bands while they wait
  // for the zeros to pass their rows.
  for (const Case& z :
       {Case{1030, 1022, 515, 511, 4}, Case{1100, 1000, 367, 333, 3}, Case{2402, 2000, 1201, 1000, 4}}) {
    const std::vector<float> src = specialSource(z.sw, z.sh, z.ch);
    const std::vector<float> expected = definedReduction(src, z.sw, z.sh, z.dw, z.dh, z.ch);
    const std::size_t rowSamples = static_cast<std::size_t>(z.dw) * z.ch;
    for (const Loop& loop : loops) {
      SCOPED_TRACE(std::to_string(z.sw) + "x" + std::to_string(z.sh) + " c" + std::to_string(z.ch) + ", " +
                   loop.name);
      LoopContext ctx(env.pool, loop.run);
      const std::vector<float> out = areaDownsample(ctx, src, z.sw, z.sh, z.dw, z.dh, z.ch);
      ASSERT_EQ(out.size(), expected.size());
      if (loop.everyIndex) {
        EXPECT_EQ(testing::firstDifferentSample(out, expected), expected.size());
        continue;
      }
      // Every row is either made or zero, the rows of bands that did not run.
      const auto row = [rowSamples](const std::vector<float>& v, int y) {
        const auto from = v.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * rowSamples);
        return std::vector<float>(from, from + static_cast<std::ptrdiff_t>(rowSamples));
      };
      int made = 0;
      for (int y = 0; y < z.dh; ++y) {
        const std::vector<float> got = row(out, y);
        if (got == std::vector<float>(rowSamples, 0.0f)) continue;
        ++made;
        EXPECT_EQ(testing::firstDifferentSample(got, row(expected, y)), rowSamples) << "row " << y;
      }
      EXPECT_LT(made, z.dh);
    }
  }
}

TEST(AreaDownsampleTest, UnwrittenResultHoldsTheZeroedOneBitForBit) {
  struct Case {
    int sw, sh, dw, dh, ch;
    std::size_t given;  // source samples, 0 for all of them
  };
  struct Loop {
    const char* name;
    core::ParallelForFn run;
  };
  const Loop loops[] = {
      {"a thread per index", threadPerIndex},
      // As cancelled loops: the first index, every other index, none.
      {"the first index", firstIndexOnly},
      {"every other index", everyOtherIndex},
      {"no index", noIndex},
  };
  testing::NodeTestEnv env;
  // Halves and other reductions cut into bands and not, one to four channels,
  // equal sizes (a copy), a source too short and five channels (zeros).
  const Case cases[] = {{1030, 1022, 515, 511, 4, 0}, {1100, 1000, 367, 333, 3, 0}, {1024, 1030, 500, 515, 1, 0},
                        {1100, 1000, 550, 500, 2, 0}, {37, 29, 11, 7, 4, 0},      {45, 27, 15, 9, 2, 0},
                        {5, 3, 5, 3, 4, 0},           {40, 40, 20, 20, 1, 4},     {8, 8, 4, 4, 5, 0}};
  for (const Case& z : cases) {
    SCOPED_TRACE(std::to_string(z.sw) + "x" + std::to_string(z.sh) + " to " + std::to_string(z.dw) + "x" +
                 std::to_string(z.dh) + " c" + std::to_string(z.ch));
    std::vector<float> src = specialSource(z.sw, z.sh, z.ch);
    if (z.given > 0) src.resize(z.given);
    const std::size_t count = static_cast<std::size_t>(z.dw) * static_cast<std::size_t>(z.dh) * z.ch;
    const auto same = [count](const std::vector<float>& zeroed, const core::UninitVector<float>& unwritten) {
      return zeroed.size() == count && unwritten.size() == count &&
             std::memcmp(zeroed.data(), unwritten.data(), count * sizeof(float)) == 0;
    };
    {
      const std::vector<float> zeroed = areaDownsample(src, z.sw, z.sh, z.dw, z.dh, z.ch);
      testing::leaveUsedMemory({count * sizeof(float)});
      EXPECT_TRUE(same(zeroed, areaDownsample<core::UninitVector<float>>(src, z.sw, z.sh, z.dw, z.dh, z.ch)))
          << "threads of its own";
    }
    for (const Loop& loop : loops) {
      LoopContext ctx(env.pool, loop.run);
      const std::vector<float> zeroed = areaDownsample(ctx, src, z.sw, z.sh, z.dw, z.dh, z.ch);
      testing::leaveUsedMemory({count * sizeof(float)});
      EXPECT_TRUE(same(zeroed, areaDownsample<core::UninitVector<float>>(ctx, src, z.sw, z.sh, z.dw, z.dh, z.ch)))
          << loop.name;
    }
  }
}

// A result as large as a large block is written into the block a result of
// its size left kept (core/large_blocks.h), which holds whatever that one
// held: the result is the zeroed one bit for bit all the same, the rows of
// bands a cancelled loop skipped zeros.
TEST(AreaDownsampleTest, ResultInAKeptBlockHoldsTheZeroedOneBitForBit) {
  struct Case {
    int sw, sh, dw, dh, ch;
  };
  struct Loop {
    const char* name;
    core::ParallelForFn run;  // empty: the form with threads of its own
  };
  const Loop loops[] = {
      {"threads of its own", nullptr},
      {"a thread per index", threadPerIndex},
      {"the first index", firstIndexOnly},
      {"every other index", everyOtherIndex},
      {"no index", noIndex},
  };
  // What the kept block holds: NaN, or bytes that read as a tiny negative
  // number.
  const float held[] = {std::numeric_limits<float>::quiet_NaN(), std::bit_cast<float>(0xABABABABu)};
  testing::NodeTestEnv env;
  // Halves of four channels and one, other reductions of two and three, all
  // results of at least the least large block.
  for (const Case& z : {Case{2048, 1040, 1024, 520, 4}, Case{2050, 2100, 1025, 1050, 1},
                        Case{1800, 1700, 1200, 1000, 2}, Case{2100, 1100, 700, 500, 3}}) {
    const std::size_t count = static_cast<std::size_t>(z.dw) * static_cast<std::size_t>(z.dh) * z.ch;
    ASSERT_GE(count * sizeof(float), core::kLargeBlockMinBytes);
    const std::vector<float> src = specialSource(z.sw, z.sh, z.ch);
    for (const Loop& loop : loops) {
      LoopContext ctx(env.pool, loop.run);
      const std::vector<float> zeroed = loop.run ? areaDownsample(ctx, src, z.sw, z.sh, z.dw, z.dh, z.ch)
                                                 : areaDownsample(src, z.sw, z.sh, z.dw, z.dh, z.ch);
      for (const float value : held) {
        SCOPED_TRACE(std::to_string(z.sw) + "x" + std::to_string(z.sh) + " to " + std::to_string(z.dw) + "x" +
                     std::to_string(z.dh) + " c" + std::to_string(z.ch) + ", " + loop.name + ", holding " +
                     std::to_string(value));
        core::releaseKeptLargeBlocks();
        const float* block = nullptr;
        {
          core::UninitVector<float> before(count);
          std::fill(before.begin(), before.end(), value);
          block = before.data();
        }
        const core::UninitVector<float> got = loop.run
                                                  ? areaDownsample<core::UninitVector<float>>(ctx, src, z.sw, z.sh,
                                                                                              z.dw, z.dh, z.ch)
                                                  : areaDownsample<core::UninitVector<float>>(src, z.sw, z.sh, z.dw,
                                                                                              z.dh, z.ch);
        if (VELTO_KEEP_LARGE_BLOCKS) {
          EXPECT_EQ(got.data(), block);
        }
        ASSERT_EQ(got.size(), zeroed.size());
        EXPECT_EQ(std::memcmp(got.data(), zeroed.data(), count * sizeof(float)), 0);
      }
    }
  }
  core::releaseKeptLargeBlocks();
}

TEST(AreaDownsampleTest, RowFormGivesTheDenseResultBitForBit) {
  struct Case {
    int sw, sh, dw, dh;
  };
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const core::ParallelForFn onWorkers = rangesOf(ctx);
  // Odd and prime sizes, single rows and columns, halves, reductions of a
  // little and of much, one side growing, equal sizes (a copy).
  for (const Case& z : {Case{37, 29, 11, 7}, Case{600, 400, 300, 200}, Case{301, 257, 150, 128}, Case{5, 3, 2, 2},
                        Case{1, 300, 1, 77}, Case{300, 1, 13, 1}, Case{513, 257, 1, 1}, Case{97, 89, 96, 88},
                        Case{40, 30, 60, 20}, Case{64, 48, 64, 48}}) {
    for (int ch = 1; ch <= 4; ++ch) {
      const std::vector<float> src = roundingSource(z.sw, z.sh, ch);
      const std::vector<float> expected = areaDownsample(src, z.sw, z.sh, z.dw, z.dh, ch);
      const std::size_t rowSamples = static_cast<std::size_t>(z.sw) * ch;
      const SourceRowReaderCheck reader{src.data(), rowSamples, z.sh};
      for (const bool parallel : {false, true}) {
        SCOPED_TRACE(std::to_string(z.sw) + "x" + std::to_string(z.sh) + " to " + std::to_string(z.dw) + "x" +
                     std::to_string(z.dh) + " c" + std::to_string(ch) + (parallel ? " on workers" : ""));
        std::vector<float> out(expected.size(), -7.0f);
        std::vector<int> handed(static_cast<std::size_t>(z.dh), 0);
        const std::size_t outRow = static_cast<std::size_t>(z.dw) * ch;
        ASSERT_TRUE(areaDownsampleRows(
            parallel ? onWorkers : core::ParallelForFn{},
            [&reader](int y, float* samples) { reader(y, samples); }, z.sw, z.sh, z.dw, z.dh, ch,
            [&](int y, const float* samples) {
              ++handed[static_cast<std::size_t>(y)];
              std::memcpy(out.data() + static_cast<std::size_t>(y) * outRow, samples, outRow * sizeof(float));
            }));
        EXPECT_EQ(handed, std::vector<int>(static_cast<std::size_t>(z.dh), 1));
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), expected.size() * sizeof(float)), 0);
      }
    }
  }
}

// A dense halved result too large for the caches is stored past them; its
// samples are the row form's, which hands rows on through the caches, bit
// for bit: rows of an even and an odd number of pixels (every row's stores
// aligned for streaming, or every other row's), the last stretch of a row and
// its last single pixel, in bands on workers and on threads of its own, both
// kinds of result.
TEST(AreaDownsampleTest, HalvesPastTheCachesGiveTheRowFormsSamplesBitForBit) {
  struct Case {
    int dw, dh;
  };
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  for (const Case& z : {Case{1450, 1450}, Case{1451, 1446}}) {
    const int sw = 2 * z.dw;
    const int sh = 2 * z.dh;
    const std::size_t count = static_cast<std::size_t>(z.dw) * static_cast<std::size_t>(z.dh) * 4;
    ASSERT_GT(count * sizeof(float), std::size_t{32} << 20) << "a result the caches hold";
    const std::vector<float> src = specialSource(sw, sh, 4);
    std::vector<float> rows(count, -7.0f);
    const std::size_t inRow = static_cast<std::size_t>(sw) * 4;
    const std::size_t outRow = static_cast<std::size_t>(z.dw) * 4;
    ASSERT_TRUE(areaDownsampleRows(
        rangesOf(ctx),
        [&src, inRow](int y, float* samples) {
          std::memcpy(samples, src.data() + static_cast<std::size_t>(y) * inRow, inRow * sizeof(float));
        },
        sw, sh, z.dw, z.dh, 4,
        [&rows, outRow](int y, const float* samples) {
          std::memcpy(rows.data() + static_cast<std::size_t>(y) * outRow, samples, outRow * sizeof(float));
        }));
    SCOPED_TRACE(std::to_string(z.dw) + "x" + std::to_string(z.dh));
    EXPECT_EQ(testing::firstDifferentSample(areaDownsample(ctx, src, sw, sh, z.dw, z.dh, 4), rows), count);
    EXPECT_EQ(testing::firstDifferentSample(areaDownsample(src, sw, sh, z.dw, z.dh, 4), rows), count);
    const core::UninitVector<float> unwritten =
        areaDownsample<core::UninitVector<float>>(ctx, src, sw, sh, z.dw, z.dh, 4);
    EXPECT_EQ(testing::firstDifferentSample(unwritten.data(), unwritten.size(), rows.data(), count), count);
  }
}

// A source held in pieces of `width` columns per row, each in a buffer of its
// own followed by samples that no reduction may read.
class PieceSource {
 public:
  PieceSource(const std::vector<float>& src, int sw, int sh, int ch, int width) : sw_(sw), sh_(sh), ch_(ch), width_(width) {
    for (int y = 0; y < sh; ++y) {
      for (int x0 = 0; x0 < sw; x0 += width) {
        const int x1 = std::min(sw, x0 + width);
        const auto from = src.begin() + static_cast<std::ptrdiff_t>((static_cast<std::size_t>(y) * sw + x0) * ch);
        std::vector<float> piece(from, from + static_cast<std::ptrdiff_t>(x1 - x0) * ch);
        piece.insert(piece.end(), 16, 12345.0f);
        pieces_.push_back(std::move(piece));
      }
    }
  }
  const float* operator()(int y, int x) const {
    EXPECT_TRUE(y >= 0 && y < sh_ && x >= 0 && x < sw_) << y << "," << x;
    if (!(y >= 0 && y < sh_ && x >= 0 && x < sw_)) return pieces_[0].data();
    const int across = (sw_ + width_ - 1) / width_;
    const std::vector<float>& piece = pieces_[static_cast<std::size_t>(y) * across + x / width_];
    return piece.data() + static_cast<std::size_t>(x % width_) * ch_;
  }

 private:
  int sw_, sh_, ch_, width_;
  std::vector<std::vector<float>> pieces_;
};

TEST(AreaDownsampleTest, PieceFormGivesTheDefinedSumsBitForBit) {
  struct Case {
    int sw, sh, dw, dh;
  };
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const core::ParallelForFn onWorkers = rangesOf(ctx);
  // Halves with even and odd sides, a reduction that is not one, equal sizes,
  // all in bands of a few rows; pieces of a tile's width, of a width that
  // parts the groups of four source pixels two output pixels read, of an odd
  // width.
  for (const Case& z : {Case{46, 34, 23, 17}, Case{22, 14, 11, 7}, Case{130, 70, 65, 35}, Case{37, 29, 11, 7},
                        Case{64, 48, 64, 48}}) {
    for (int ch = 1; ch <= 4; ++ch) {
      const std::vector<float> src = clearColumnsSource(z.sw, z.sh, ch);
      const std::vector<float> expected = z.dw == z.sw ? src : definedReduction(src, z.sw, z.sh, z.dw, z.dh, ch);
      for (const int width : {256, 6, 3}) {
        SCOPED_TRACE(std::to_string(z.sw) + "x" + std::to_string(z.sh) + " to " + std::to_string(z.dw) + "x" +
                     std::to_string(z.dh) + " c" + std::to_string(ch) + " pieces of " + std::to_string(width));
        const PieceSource pieces(src, z.sw, z.sh, ch, width);
        const std::size_t outRow = static_cast<std::size_t>(z.dw) * ch;
        std::vector<float> out(expected.size(), -7.0f);
        std::vector<int> handed(static_cast<std::size_t>(z.dh), 0);
        ASSERT_TRUE(areaDownsamplePieces(
            onWorkers, [&pieces](int y, int x) { return pieces(y, x); }, width, z.sw, z.sh, z.dw, z.dh, ch,
            [&](int y, const float* samples) {
              ++handed[static_cast<std::size_t>(y)];
              std::memcpy(out.data() + static_cast<std::size_t>(y) * outRow, samples, outRow * sizeof(float));
            }));
        EXPECT_EQ(handed, std::vector<int>(static_cast<std::size_t>(z.dh), 1));
        EXPECT_EQ(testing::firstDifferentSample(out, expected), expected.size());
      }
    }
  }
}

// A result held in pieces of `width` columns per row, each in a buffer of
// its own followed by samples that no reduction may write; every sample
// starts as -7.
class PieceResult {
 public:
  PieceResult(int dw, int dh, int ch, int width) : dw_(dw), dh_(dh), ch_(ch), width_(width) {
    for (int y = 0; y < dh; ++y) {
      for (int x0 = 0; x0 < dw; x0 += width) {
        const int x1 = std::min(dw, x0 + width);
        pieces_.emplace_back(static_cast<std::size_t>(x1 - x0) * ch + kGuard, -7.0f);
      }
    }
  }
  float* operator()(int y, int x) {
    EXPECT_TRUE(y >= 0 && y < dh_ && x >= 0 && x < dw_) << y << "," << x;
    if (!(y >= 0 && y < dh_ && x >= 0 && x < dw_)) return pieces_[0].data();
    const int across = (dw_ + width_ - 1) / width_;
    std::vector<float>& piece = pieces_[static_cast<std::size_t>(y) * across + x / width_];
    return piece.data() + static_cast<std::size_t>(x % width_) * ch_;
  }
  // The samples inside the result, row by row.
  std::vector<float> dense() const {
    std::vector<float> out;
    for (const std::vector<float>& piece : pieces_) out.insert(out.end(), piece.begin(), piece.end() - kGuard);
    return out;
  }
  bool guardsKept() const {
    for (const std::vector<float>& piece : pieces_) {
      if (!std::all_of(piece.end() - kGuard, piece.end(), [](float v) { return v == -7.0f; })) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kGuard = 16;
  int dw_, dh_, ch_, width_;
  std::vector<std::vector<float>> pieces_;
};

TEST(AreaDownsampleTest, HalvesIntoResultPiecesGiveTheDefinedSumsBitForBit) {
  struct Case {
    int sw, sh;
  };
  struct Widths {
    int source, result;
  };
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const core::ParallelForFn onWorkers = rangesOf(ctx);
  // Even and odd halves, single output rows and columns, sides off the
  // block size; source pieces of a tile's width and narrower (17 result
  // columns: two runs of eight pixels and one over), result pieces that part
  // a block's columns at odd places or hold one pixel each.
  for (const Case& z : {Case{2, 2}, Case{6, 4}, Case{22, 14}, Case{46, 34}, Case{18, 2}, Case{2, 18},
                        Case{530, 262}, Case{70, 6}}) {
    const int dw = z.sw / 2, dh = z.sh / 2;
    for (const auto source : {roundingSource, specialSource, clearColumnsSource}) {
      const std::vector<float> src = source(z.sw, z.sh, 4);
      const std::vector<float> expected = definedReduction(src, z.sw, z.sh, dw, dh, 4);
      for (const Widths& widths :
           {Widths{256, 256}, Widths{6, 5}, Widths{2, 1}, Widths{10, 256}, Widths{34, 13}, Widths{256, 9}}) {
        for (const bool parallel : {false, true}) {
          SCOPED_TRACE(std::to_string(z.sw) + "x" + std::to_string(z.sh) +
                       (source == roundingSource ? "" : source == specialSource ? " special" : " clear columns") +
                       " pieces of " + std::to_string(widths.source) + " into " + std::to_string(widths.result) +
                       (parallel ? " on workers" : ""));
          const PieceSource pieces(src, z.sw, z.sh, 4, widths.source);
          PieceResult result(dw, dh, 4, widths.result);
          ASSERT_TRUE(areaHalvePieces(
              parallel ? onWorkers : core::ParallelForFn{}, [&pieces](int y, int x) { return pieces(y, x); },
              widths.source, [&result](int y, int x) { return result(y, x); }, widths.result, dw, dh, 4));
          EXPECT_EQ(testing::firstDifferentSample(result.dense(), expected), expected.size());
          EXPECT_TRUE(result.guardsKept());
        }
      }
    }
  }
}

TEST(AreaDownsampleTest, HalvesIntoResultPiecesZeroWhatACancelledLoopSkipped) {
  const int sw = 46, sh = 34, dw = 23, dh = 17, width = 6;
  const std::vector<float> src = specialSource(sw, sh, 4);
  const std::vector<float> expected = definedReduction(src, sw, sh, dw, dh, 4);
  const PieceSource pieces(src, sw, sh, 4, width);
  PieceResult result(dw, dh, 4, 5);
  // A loop cancelled after its first half.
  const core::ParallelForFn firstHalf = [](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    body(0, count / 2);
  };
  ASSERT_TRUE(areaHalvePieces(
      firstHalf, [&pieces](int y, int x) { return pieces(y, x); }, width,
      [&result](int y, int x) { return result(y, x); }, 5, dw, dh, 4));
  // Blocks of 3 x 3 result pixels, 8 across and 6 down: the first 24 ran.
  const std::vector<float> got = result.dense();
  std::vector<float> want = expected;
  for (int y = 0; y < dh; ++y) {
    for (int x = 0; x < dw; ++x) {
      if ((y / 3) * 8 + x / 3 < 24) continue;
      std::fill_n(want.begin() + static_cast<std::ptrdiff_t>((static_cast<std::size_t>(y) * dw + x) * 4), 4, 0.0f);
    }
  }
  EXPECT_EQ(testing::firstDifferentSample(got, want), want.size());
  EXPECT_TRUE(result.guardsKept());
}

TEST(AreaDownsampleTest, HalvesIntoResultPiecesRefuseWhatTheyCannotMake) {
  int calls = 0;
  const SourceRowPiece piece = [&calls](int, int) -> const float* {
    ++calls;
    return nullptr;
  };
  const ResultRowPiece result = [&calls](int, int) -> float* {
    ++calls;
    return nullptr;
  };
  for (int ch : {1, 2, 3, 5}) EXPECT_FALSE(areaHalvePieces({}, piece, 2, result, 2, 2, 2, ch)) << ch;
  EXPECT_FALSE(areaHalvePieces({}, piece, 3, result, 2, 2, 2, 4));
  EXPECT_FALSE(areaHalvePieces({}, piece, 0, result, 2, 2, 2, 4));
  EXPECT_FALSE(areaHalvePieces({}, piece, 2, result, 0, 2, 2, 4));
  EXPECT_FALSE(areaHalvePieces({}, piece, 2, result, 2, 0, 2, 4));
  EXPECT_FALSE(areaHalvePieces({}, piece, 2, result, 2, 2, -1, 4));
  EXPECT_FALSE(areaHalvePieces({}, piece, 2, result, 2, std::numeric_limits<int>::max(), 2, 4));
  EXPECT_FALSE(areaHalvePieces({}, {}, 2, result, 2, 2, 2, 4));
  EXPECT_FALSE(areaHalvePieces({}, piece, 2, {}, 2, 2, 2, 4));
  EXPECT_EQ(calls, 0);
}

// A reduction of sw x sh samples to dw x dh.
struct Reduction {
  int sw, sh, dw, dh;
  std::string name(int ch, bool special) const {
    return std::to_string(sw) + "x" + std::to_string(sh) + " to " + std::to_string(dw) + "x" + std::to_string(dh) +
           " c" + std::to_string(ch) + (special ? " special" : "");
  }
};

TEST(AreaDownsampleTest, RowFeedGivesTheDenseResultBitForBit) {
  // Reductions whose spans hold differing numbers of rows (so several output
  // rows may finish with one row, or none), halves, a photo-like factor of
  // about eleven, one side kept or growing, single rows and columns, equal
  // sizes (a copy), and sizes large enough for the dense form to cut bands.
  const Reduction reductions[] = {{37, 29, 11, 7},   {64, 48, 32, 24},  {45, 27, 15, 9},       {301, 257, 150, 128},
                                  {600, 400, 55, 37}, {31, 20, 12, 20},  {40, 30, 60, 20},      {5, 3, 9, 2},
                                  {1, 50, 1, 7},      {50, 1, 7, 1},     {513, 257, 1, 1},      {97, 89, 96, 88},
                                  {64, 48, 64, 48},   {1100, 1000, 367, 333}, {1030, 1022, 515, 511}};
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  for (const Reduction& z : reductions) {
    for (int ch = 1; ch <= 4; ++ch) {
      for (const bool special : {false, true}) {
        SCOPED_TRACE(z.name(ch, special));
        const std::vector<float> src = special ? clearColumnsSource(z.sw, z.sh, ch) : roundingSource(z.sw, z.sh, ch);
        const std::vector<float> expected = areaDownsample(ctx, src, z.sw, z.sh, z.dw, z.dh, ch);
        const std::size_t srcRow = static_cast<std::size_t>(z.sw) * ch;
        const std::size_t dstRow = static_cast<std::size_t>(z.dw) * ch;
        std::vector<float> out(expected.size(), -7.0f);
        std::vector<int> handed(static_cast<std::size_t>(z.dh), 0);
        AreaRowFeed feed(z.sw, z.sh, z.dw, z.dh, ch, [&](int y, const float* samples) {
          ASSERT_TRUE(y >= 0 && y < z.dh) << y;
          ++handed[static_cast<std::size_t>(y)];
          std::memcpy(out.data() + static_cast<std::size_t>(y) * dstRow, samples, dstRow * sizeof(float));
        });
        ASSERT_TRUE(feed.reducible());
        // Each row from one buffer, spoilt once it is pushed: the feed keeps
        // what it needs.
        std::vector<float> row(srcRow);
        for (int y = 0; y < z.sh; ++y) {
          std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * srcRow), srcRow,
                      row.begin());
          feed.push(row.data());
          std::fill(row.begin(), row.end(), std::numeric_limits<float>::quiet_NaN());
          EXPECT_EQ(feed.rowsTaken(), y + 1);
        }
        EXPECT_EQ(feed.rowsFinished(), z.dh);
        // Rows past the last are ignored.
        feed.push(row.data());
        EXPECT_EQ(feed.rowsTaken(), z.sh);
        EXPECT_EQ(handed, std::vector<int>(static_cast<std::size_t>(z.dh), 1));
        EXPECT_EQ(testing::firstDifferentSample(out, expected), expected.size());
      }
    }
  }
}

TEST(AreaDownsampleTest, RowFeedRefusesWhatItCannotReduce) {
  int calls = 0;
  const nodes::detail::ResampledRowSink sink = [&calls](int, const float*) { ++calls; };
  const float row[20] = {};
  struct Refused {
    int sw, sh, dw, dh, ch;
    bool withSink;
  };
  for (const Refused& c : {Refused{4, 3, 0, 2, 1, true}, Refused{0, 3, 2, 2, 1, true}, Refused{4, 3, 2, 2, 0, true},
                           Refused{4, 3, 2, 2, 5, true}, Refused{4, 3, 2, 2, 1, false}}) {
    AreaRowFeed feed(c.sw, c.sh, c.dw, c.dh, c.ch, c.withSink ? sink : nodes::detail::ResampledRowSink{});
    EXPECT_FALSE(feed.reducible());
    feed.push(row);
    EXPECT_EQ(feed.rowsTaken(), 0);
    EXPECT_EQ(feed.rowsFinished(), 0);
  }
  EXPECT_EQ(calls, 0);
}

TEST(AreaDownsampleTest, RowFormRefusesWhatItCannotReduce) {
  int calls = 0;
  const nodes::detail::SourceRowReader read = [&calls](int, float*) { ++calls; };
  const nodes::detail::ResampledRowSink sink = [&calls](int, const float*) { ++calls; };
  EXPECT_FALSE(areaDownsampleRows({}, read, 4, 3, 0, 2, 1, sink));
  EXPECT_FALSE(areaDownsampleRows({}, read, 0, 3, 2, 2, 1, sink));
  EXPECT_FALSE(areaDownsampleRows({}, read, 4, 3, 2, 2, 0, sink));
  EXPECT_FALSE(areaDownsampleRows({}, read, 4, 3, 2, 2, 5, sink));
  EXPECT_FALSE(areaDownsampleRows({}, {}, 4, 3, 2, 2, 1, sink));
  EXPECT_FALSE(areaDownsampleRows({}, read, 4, 3, 2, 2, 1, {}));
  const SourceRowPiece piece = [&calls](int, int) -> const float* {
    ++calls;
    return nullptr;
  };
  EXPECT_FALSE(areaDownsamplePieces({}, piece, 2, 4, 4, 0, 2, 4, sink));
  EXPECT_FALSE(areaDownsamplePieces({}, piece, 0, 4, 4, 2, 2, 4, sink));
  EXPECT_FALSE(areaDownsamplePieces({}, {}, 2, 4, 4, 2, 2, 4, sink));
  EXPECT_FALSE(areaDownsamplePieces({}, piece, 2, 4, 4, 2, 2, 5, sink));
  EXPECT_FALSE(areaDownsamplePieces({}, piece, 2, 4, 4, 2, 2, 4, {}));
  EXPECT_EQ(calls, 0);
}

TEST(AreaDownsampleTest, BandsAgreeWithTheContextPathAndTheIntegral) {
  // Large enough to be cut into bands on a machine with threads; the result
  // cannot depend on the cut because every band filters its rows the same way.
  const int sw = 1100, sh = 1000, dw = 367, dh = 333;
  const auto src = pattern(sw, sh, 3);
  const auto threaded = areaDownsample(src, sw, sh, dw, dh, 3);

  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  EXPECT_EQ(threaded, areaDownsample(ctx, src, sw, sh, dw, dh, 3));

  for (int y : {0, 83, 84, 166, 250, 332})
    for (int x : {0, 200, 366})
      EXPECT_NEAR(threaded[(static_cast<std::size_t>(y) * dw + x) * 3 + 1],
                  boxIntegral(src, sw, sh, dw, dh, 3, x, y, 1), 2e-5)
          << x << "," << y;
}

TEST(AreaDownsampleTest, RunsInsideJobSystemWorkers) {
  // Nested use from worker threads goes through parallel-for and finishes.
  JobSystem jobs(2);
  const int sw = 1024, sh = 1024;
  const std::vector<float> src(static_cast<std::size_t>(sw) * sh, 1.0f);
  std::vector<std::vector<float>> results(4);
  runParallelFor(&jobs, nullptr, results.size(), [&](std::size_t b, std::size_t e) {
    testing::NodeTestEnv env;
    testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
    for (std::size_t i = b; i < e; ++i) results[i] = areaDownsample(ctx, src, sw, sh, 100, 90, 1);
  });
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), 9000u);
    EXPECT_NEAR(r[4321], 1.0f, 1e-6);
  }
}

TEST(AreaDownsampleTest, PlainFormStartsNoThreadsOnAWorker) {
  JobSystem jobs(1);
  EXPECT_FALSE(JobSystem::onWorkerThread());
  const int sw = 1024, sh = 1024;  // large enough to be split into bands elsewhere
  const std::vector<float> src(static_cast<std::size_t>(sw) * sh, 0.5f);
  std::vector<float> onWorker;
  bool sawWorker = false;
  std::atomic<bool> done{false};
  jobs.enqueue([&] {
    sawWorker = JobSystem::onWorkerThread();
    onWorker = areaDownsample(src, sw, sh, 100, 90, 1);
    done = true;
  });
  while (!done) std::this_thread::yield();
  EXPECT_TRUE(sawWorker);
  EXPECT_EQ(onWorker, areaDownsample(src, sw, sh, 100, 90, 1));
}

TEST(AreaDownsampleTest, HostileInputs) {
  const auto src = pattern(4, 4, 1);
  // A source shorter than its stated size, or without size, gives zeros.
  EXPECT_EQ(areaDownsample(src, 40, 40, 2, 2, 1), std::vector<float>(4, 0.0f));
  EXPECT_EQ(areaDownsample(src, 0, 4, 2, 2, 1), std::vector<float>(4, 0.0f));
  EXPECT_EQ(areaDownsample(src, 4, 4, 2, 2, 5), std::vector<float>(20, 0.0f));
  EXPECT_TRUE(areaDownsample(src, 4, 4, 2, 2, 0).empty());
  const int big = std::numeric_limits<int>::max();
  EXPECT_THROW(areaDownsample(src, 4, 4, big, big, 4), std::bad_alloc);
  // Enlarging uses the same weights: each output is the covered source pixel.
  const auto up = areaDownsample(std::vector<float>{1, 3}, 2, 1, 4, 1, 1);
  EXPECT_EQ(up, (std::vector<float>{1, 1, 3, 3}));
}

}  // namespace
}  // namespace velto::engine
