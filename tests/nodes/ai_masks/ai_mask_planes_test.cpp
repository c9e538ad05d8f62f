// The AI mask nodes' shared procedures on small planes: the cache salt and
// compute-unit mappings, the frame's resize, box mean and guided filter, the
// matte planes, the depth normalisation, the class texts and the variant
// choice, each against values worked out by hand or a direct loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/ai_masks/class_mask.h"
#include "nodes/ai_masks/click_mask.h"
#include "nodes/ai_masks/depth.h"
#include "nodes/ai_masks/matte_planes.h"
#include "nodes/ai_masks/matte_tiles.h"
#include "tests/core/pixel_test_context.h"
#include "tests/support/german_locale.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using matte_detail::Plane;

Plane plane(int w, int h, std::vector<float> v) {
  Plane p;
  p.width = w;
  p.height = h;
  p.values = std::move(v);
  return p;
}

runtime::NodeDescriptor emptyDescriptor() { return runtime::NodeDescriptor{}; }

// ---- frame ------------------------------------------------------------------

TEST(AiNodeFrame, SaltMixesTheGeneration) {
  const std::uint64_t f = 0x0123456789abcdefULL;
  EXPECT_EQ(mixModelGeneration(f, 0), f);
  EXPECT_EQ(mixModelGeneration(0, 0), 0u);
  const std::uint64_t expected = ((f ^ 0xcbf29ce484222325ULL) * 0x100000001b3ULL ^ 1ULL) * 0x100000001b3ULL;
  EXPECT_EQ(mixModelGeneration(f, 1), expected);
  EXPECT_NE(mixModelGeneration(f, 2), expected);
}

TEST(AiNodeFrame, HairAndSkinSalts) {
  const std::uint64_t g = 0x9e3779b97f4a7c15ULL;
  EXPECT_EQ(hairChainFingerprint(0, 0, 0, 0), 0u);
  EXPECT_EQ(hairChainFingerprint(0, 0, 0, 7), 7u);
  EXPECT_EQ(hairChainFingerprint(0, 0, 5, 0), 5 * g);
  EXPECT_EQ(hairChainFingerprint(1, 2, 3, 4), ((1 * g + 2) * g + 3) * g + 4);
  EXPECT_EQ(hairChainFingerprint(~0ULL, 1, 0, 0), ((~0ULL * g + 1) * g) * g) << "wrapping";
  EXPECT_EQ(skinNodeSalt(9, 3), 9 + 3 * g);
}

TEST(AiNodeFrame, ComputeUnitMappings) {
  struct Case {
    long long option;
    vision::ComputeUnits a;
    vision::ComputeUnits b;
  };
  const Case cases[] = {{0, vision::ComputeUnits::All, vision::ComputeUnits::CpuAndGpu},
                        {1, vision::ComputeUnits::CpuAndGpu, vision::ComputeUnits::CpuAndGpu},
                        {2, vision::ComputeUnits::CpuOnly, vision::ComputeUnits::CpuOnly},
                        {7, vision::ComputeUnits::All, vision::ComputeUnits::CpuAndGpu},
                        {-1, vision::ComputeUnits::All, vision::ComputeUnits::CpuAndGpu}};
  for (const Case& c : cases) {
    EXPECT_EQ(computeUnitsA(c.option), c.a) << c.option;
    EXPECT_EQ(computeUnitsB(c.option), c.b) << c.option;
  }
}

TEST(AiNodeFrame, CornerAlignedResize) {
  const std::vector<float> q = resizePlaneCornerAligned({1, 2, 3, 4}, 2, 2, 3, 3, 0.0f);
  EXPECT_EQ(q, (std::vector<float>{1, 1.5f, 2, 2, 2.5f, 3, 3, 3.5f, 4}));
  EXPECT_EQ(resizePlaneCornerAligned({0.7f}, 1, 1, 4, 2, 0.0f), std::vector<float>(8, 0.7f));
  EXPECT_EQ(resizePlaneCornerAligned({}, 0, 0, 2, 3, 0.5f), std::vector<float>(6, 0.5f));
  EXPECT_EQ(resizePlaneCornerAligned({1, 2}, 2, 1, 2, 1, 0.0f), (std::vector<float>{1, 2}));
  EXPECT_EQ(resizePlaneCornerAligned({1, 2}, 2, 2, 3, 1, 0.25f), std::vector<float>(3, 0.25f))
      << "a source shorter than its size reads as no source";
  // An output of height 1 samples source row 0.
  EXPECT_EQ(resizePlaneCornerAligned({1, 2, 3, 4}, 2, 2, 2, 1, 0.0f), (std::vector<float>{1, 2}));
}

TEST(AiNodeFrame, BoxMeanClampedAgainstADirectLoop) {
  EXPECT_EQ(boxMeanClamped({0.3f}, 1, 1, 5), std::vector<float>{0.3f});
  const std::vector<float> constant(35, 0.625f);
  for (int r : {1, 3, 40}) EXPECT_EQ(boxMeanClamped(constant, 7, 5, r), constant) << r;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const int w = 11, h = 7, r = 3;
  std::vector<float> src(static_cast<std::size_t>(w * h));
  for (float& v : src) v = u(rng);
  const std::vector<float> got = boxMeanClamped(src, w, h, r);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double sum = 0.0;
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
          sum += src[static_cast<std::size_t>(std::clamp(y + dy, 0, h - 1) * w + std::clamp(x + dx, 0, w - 1))];
        }
      }
      EXPECT_NEAR(got[static_cast<std::size_t>(y * w + x)], sum / 49.0, 1e-6) << x << "," << y;
    }
  }
}

// A box mean case: the plane's size, the radius, whether NaN, both
// infinities and a huge value are strewn in, and whether the samples' sizes
// spread over many powers of two.
struct BoxCase {
  int w, h, r;
  bool special;
  bool wide = false;
};

// The case's w × h samples, in [−1, 2) apart from the strewn ones, or for a
// wide case such numbers scaled by 2^−40 … 2^40: sums of those in double
// round at almost every step, so a sum taken in another order shows.
std::vector<float> boxCaseSamples(std::mt19937& rng, const BoxCase& c) {
  std::uniform_real_distribution<float> u(-1.0f, 2.0f);
  std::uniform_int_distribution<int> scale(-40, 40);
  std::vector<float> v(static_cast<std::size_t>(c.w) * static_cast<std::size_t>(c.h));
  for (float& s : v) s = c.wide ? std::ldexp(u(rng), scale(rng)) : u(rng);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 3e38f};
  if (c.special) {
    for (std::size_t k = 0; k < 4; ++k) v[(k * 7919 + 13) % v.size()] = specials[k];
  }
  return v;
}

// Every sample's bits as expected; a NaN counts as NaN, as its sign where two
// NaN meet in a sum is the compiler's choice of operand order, in the plain
// passes as well.
void expectSameSamples(const std::vector<float>& got, const std::vector<float>& expected, const BoxCase& c,
                       const char* how) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const bool same = std::bit_cast<std::uint32_t>(got[i]) == std::bit_cast<std::uint32_t>(expected[i]) ||
                      (std::isnan(got[i]) && std::isnan(expected[i]));
    ASSERT_TRUE(same) << c.w << "x" << c.h << " r" << c.r << how << " at " << i << ": " << got[i] << " vs "
                      << expected[i];
  }
}

// The clamped box mean as two plain passes over whole planes, each output a
// running sum in double: the order of operations every sample must keep.
std::vector<float> boxMeanByWholePasses(const std::vector<float>& src, int w, int h, int r) {
  const double inv = 1.0 / static_cast<double>(2 * r + 1);
  auto clampTo = [](int k, int n) { return static_cast<std::size_t>(std::clamp(k, 0, n - 1)); };
  std::vector<float> rows(src.size());
  for (int y = 0; y < h; ++y) {
    const float* in = src.data() + static_cast<std::size_t>(y * w);
    float* out = rows.data() + static_cast<std::size_t>(y * w);
    double sum = 0.0;
    for (int k = -r; k <= r; ++k) sum += in[clampTo(k, w)];
    out[0] = static_cast<float>(sum * inv);
    for (int i = 1; i < w; ++i) {
      sum -= in[clampTo(i - r - 1, w)];
      sum += in[clampTo(i + r, w)];
      out[i] = static_cast<float>(sum * inv);
    }
  }
  std::vector<float> out(src.size());
  for (int x = 0; x < w; ++x) {
    auto at = [&](int y) { return rows[clampTo(y, h) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)]; };
    double sum = 0.0;
    for (int k = -r; k <= r; ++k) sum += at(k);
    out[static_cast<std::size_t>(x)] = static_cast<float>(sum * inv);
    for (int i = 1; i < h; ++i) {
      double s = sum - at(i - r - 1);
      s += at(i + r);
      sum = s;
      out[static_cast<std::size_t>(i * w + x)] = static_cast<float>(s * inv);
    }
  }
  return out;
}

// Rows are summed sixteen or eight at a time and the rest alone, a step of
// rows at a time, in strips of columns that hand each row's running sum on,
// on a context's workers or not: sizes around each of those cuts, windows
// wider than the plane or nearly as wide as a strip, samples spread over
// many powers of two, planes with NaN and infinities (which spread through
// the running sums), and one large enough for its result's pages to be mapped
// piece by piece on the workers all keep the plain passes' values.
TEST(AiNodeFrame, BoxMeanClampedKeepsTheOrderOfEverySum) {
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, emptyDescriptor());
  // Strips waiting for the one before them on threads of their own.
  testing::PixelTestContext threads(3);
  std::mt19937 rng(5);
  for (const BoxCase& c : std::vector<BoxCase>{{37, 29, 3, false},
                                               {9, 40, 8, false},
                                               {64, 5, 2, false},
                                               {6, 6, 10, false},
                                               {1, 1, 5, false},
                                               {1, 33, 2, false},
                                               {13, 150, 1, false},
                                               {600, 300, 8, false},
                                               {21, 270, 0, false},
                                               {5, 40, 9, false},
                                               {17, 24, 3, true},
                                               {523, 140, 16, true},
                                               {523, 140, 16, false, true},
                                               {600, 300, 8, false, true},
                                               {9, 40, 8, false, true},
                                               {1999, 21, 2, false, true},
                                               {2000, 37, 8, false, true},
                                               {3100, 45, 3, true},
                                               {3100, 45, 3, false, true},
                                               {2100, 150, 16, false, true},
                                               {5130, 7, 1, false, true},
                                               {4100, 13, 1000, false, true},
                                               {2600, 10, 1400, false, true},
                                               {1300, 900, 8, true}}) {
    const std::vector<float> src = boxCaseSamples(rng, c);
    const std::vector<float> expected = boxMeanByWholePasses(src, c.w, c.h, c.r);
    expectSameSamples(boxMeanClamped(src, c.w, c.h, c.r), expected, c, "");
    expectSameSamples(boxMeanClamped(ctx, src, c.w, c.h, c.r), expected, c, " in ranges");
    expectSameSamples(boxMeanClamped(threads, src, c.w, c.h, c.r), expected, c, " on threads");
  }
}

TEST(AiNodeFrame, GuidedFilterFollowsAStrongGuide) {
  const int w = 16, h = 4;
  std::vector<float> stripes(static_cast<std::size_t>(w * h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) stripes[static_cast<std::size_t>(y * w + x)] = (x / 2) % 2 == 0 ? 0.0f : 1.0f;
  }
  const std::vector<float> q = guidedFilterPlane(stripes, stripes, w, h, 2);
  for (std::size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(q[i], stripes[i], 0.06) << i;
  // A flat guide gives the local mean of p's local mean.
  const std::vector<float> flat(static_cast<std::size_t>(w * h), 0.5f);
  const std::vector<float> mean = boxMeanClamped(boxMeanClamped(stripes, w, h, 2), w, h, 2);
  const std::vector<float> smooth = guidedFilterPlane(stripes, flat, w, h, 2);
  for (std::size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(smooth[i], mean[i], 1e-5) << i;
}

TEST(AiNodeFrame, LuminanceGuide) {
  testing::NodeTestEnv env;
  const core::ImageBuffer rgb = testing::makeImage(env.pool, 300, 2, 4, [](int x, int, int c) {
    return c == 3 ? 0.0f : (c == 0 ? 1.0f : (c == 1 ? 0.5f : static_cast<float>(x) / 300.0f));
  });
  const std::vector<float> g = luminanceGuidePlane(rgb);
  ASSERT_EQ(g.size(), 600u);
  EXPECT_FLOAT_EQ(g[299], std::fma(0.0722f, 299.0f / 300.0f, 0.2126f + 0.7152f * 0.5f));
  const core::ImageBuffer grey = testing::makeImage(env.pool, 3, 1, 2, [](int x, int, int c) {
    return c == 0 ? 0.1f * static_cast<float>(x) : 9.0f;
  });
  EXPECT_EQ(luminanceGuidePlane(grey), (std::vector<float>{0.0f, 0.1f, 0.2f}));
}

// ---- matte planes -------------------------------------------------------------

TEST(MattePlanes, Resize) {
  EXPECT_EQ(matte_detail::resizePlane(plane(2, 1, {0, 1}), 4, 1).values, (std::vector<float>{0, 0.25f, 0.75f, 1}));
  const Plane same = plane(2, 2, {1, 2, 3, 4});
  EXPECT_EQ(matte_detail::resizePlane(same, 2, 2).values, same.values);
  const Plane broken = plane(3, 3, {1, 2});
  const Plane zeros = matte_detail::resizePlane(broken, 4, 3);
  EXPECT_EQ(zeros.values, std::vector<float>(12, 0.0f));
  const Plane empty = matte_detail::resizePlane(same, 0, 5);
  EXPECT_EQ(empty.width, 0);
  EXPECT_EQ(empty.height, 5);
  EXPECT_TRUE(empty.values.empty());
}

TEST(MattePlanes, BoxMeanClipsTheWindow) {
  const Plane p = plane(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(matte_detail::boxMeanPlane(p, 0).values, p.values);
  const Plane m = matte_detail::boxMeanPlane(p, 1);
  EXPECT_FLOAT_EQ(m.values[0], (1 + 2 + 4 + 5) / 4.0f);
  EXPECT_FLOAT_EQ(m.values[4], 5.0f);
  EXPECT_FLOAT_EQ(m.values[5], (2 + 3 + 5 + 6 + 8 + 9) / 6.0f);
}

// The clipped box mean from a whole summed-area table in double, each table
// row the row above plus the image row's running sum: the order of operations
// every sample must keep.
std::vector<float> boxMeanByWholeTable(const Plane& p, int r) {
  const int w = p.width, h = p.height;
  const auto stride = static_cast<std::size_t>(w) + 1;
  std::vector<double> table(stride * static_cast<std::size_t>(h + 1), 0.0);
  for (int k = 0; k < h; ++k) {
    double run = 0.0;
    for (int x = 0; x < w; ++x) {
      run += p.at(x, k);
      table[static_cast<std::size_t>(k + 1) * stride + static_cast<std::size_t>(x + 1)] =
          table[static_cast<std::size_t>(k) * stride + static_cast<std::size_t>(x + 1)] + run;
    }
  }
  auto t = [&](int y, int x) { return table[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)]; };
  std::vector<float> out(p.values.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int x0 = std::max(x - r, 0), x1 = std::min(x + r + 1, w);
      const int y0 = std::max(y - r, 0), y1 = std::min(y + r + 1, h);
      const double sum = t(y1, x1) - t(y0, x1) - t(y1, x0) + t(y0, x0);
      out[static_cast<std::size_t>(y * w + x)] = static_cast<float>(sum / static_cast<double>((x1 - x0) * (y1 - y0)));
    }
  }
  return out;
}

// Table rows made a step ahead while a step's output rows are written, in
// strips of columns that hand their rows' running sums on, on a context's
// workers or not: sizes around the steps and the strips, windows nearly as
// wide as a strip or wider than the plane, planes with NaN and infinities,
// and one large enough for its result's pages to be mapped piece by piece on
// the workers keep the whole table's values.
TEST(MattePlanes, BoxMeanKeepsTheSumsOfTheWholeTable) {
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, emptyDescriptor());
  // Strips waiting for the one before them on threads of their own.
  testing::PixelTestContext threads(3);
  std::mt19937 rng(23);
  for (const BoxCase& c : std::vector<BoxCase>{{3, 3, 1, false},
                                               {1, 1, 3, false},
                                               {1, 300, 2, false},
                                               {300, 1, 4, false},
                                               {37, 29, 3, false},
                                               {1100, 20, 8, false},
                                               {20, 400, 8, false},
                                               {7, 203, 1, false},
                                               {13, 270, 130, false},
                                               {9, 140, 200, false},
                                               {31, 260, 5, true},
                                               {1999, 9, 2, false, true},
                                               {2000, 70, 8, false, true},
                                               {3100, 45, 3, true},
                                               {3100, 45, 3, false, true},
                                               {5130, 7, 1, false, true},
                                               {2500, 20, 600, false, true},
                                               {4100, 5, 1000, true},
                                               {2600, 3, 1400, false, true},
                                               {2100, 131, 64, false, true},
                                               {37, 29, 3, false, true},
                                               {1300, 900, 8, true}}) {
    const Plane p = plane(c.w, c.h, boxCaseSamples(rng, c));
    const std::vector<float> expected = boxMeanByWholeTable(p, c.r);
    expectSameSamples(matte_detail::boxMeanPlane(p, c.r).values, expected, c, "");
    expectSameSamples(matte_detail::boxMeanPlane(ctx, p, c.r).values, expected, c, " in ranges");
    expectSameSamples(matte_detail::boxMeanPlane(threads, p, c.r).values, expected, c, " on threads");
  }
}

TEST(MattePlanes, DilateMatchesAWindowScan) {
  Plane dot = matte_detail::filledPlane(9, 9, 0.0f);
  dot.values[4 * 9 + 4] = 1.0f;
  const Plane d = matte_detail::dilatePlane(dot, 2);
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 9; ++x) {
      EXPECT_EQ(d.at(x, y), std::abs(x - 4) <= 2 && std::abs(y - 4) <= 2 ? 1.0f : 0.0f) << x << "," << y;
    }
  }
  Plane corner = matte_detail::filledPlane(9, 9, 0.0f);
  corner.values[0] = 1.0f;
  const Plane c = matte_detail::dilatePlane(corner, 2);
  EXPECT_EQ(std::count(c.values.begin(), c.values.end(), 1.0f), 9);
  // Random planes and radii against the direct scan (windows wider than the
  // plane included).
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (const auto& [w, h, r] : std::vector<std::array<int, 3>>{{13, 7, 1}, {13, 7, 3}, {5, 17, 4}, {4, 3, 9}, {31, 29, 16}}) {
    Plane p = matte_detail::filledPlane(w, h, 0.0f);
    for (float& v : p.values) v = u(rng);
    const Plane got = matte_detail::dilatePlane(p, r);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        float m = 0.0f;
        for (int yy = std::max(y - r, 0); yy <= std::min(y + r, h - 1); ++yy) {
          for (int xx = std::max(x - r, 0); xx <= std::min(x + r, w - 1); ++xx) m = std::max(m, p.at(xx, yy));
        }
        ASSERT_EQ(got.at(x, y), m) << w << "x" << h << " r" << r << " at " << x << "," << y;
      }
    }
  }
}

// Block maxima along `count` samples read `step` apart: prefix and suffix
// maxima in blocks of 2r + 1 from the first sample, the window clipped at the
// ends. Each running maximum takes a new sample as the pass's own comparison
// does: along rows m < v ? v : m (a NaN never replaces the maximum), along
// columns v < m ? m : v (a NaN does); where both hold equal values, which
// one stays differs too.
void blockMaxima(const float* in, float* out, int count, int step, int r, bool columns) {
  const int block = 2 * r + 1;
  std::vector<float> prefix(static_cast<std::size_t>(count));
  std::vector<float> suffix(static_cast<std::size_t>(count));
  auto take = [columns](float m, float v) { return columns ? (v < m ? m : v) : (m < v ? v : m); };
  auto larger = [](float m, float v) { return m < v ? v : m; };
  for (int start = 0; start < count; start += block) {
    const int end = std::min(start + block, count);
    prefix[static_cast<std::size_t>(start)] = in[start * step];
    for (int k = start + 1; k < end; ++k) {
      prefix[static_cast<std::size_t>(k)] = take(prefix[static_cast<std::size_t>(k - 1)], in[k * step]);
    }
    suffix[static_cast<std::size_t>(end - 1)] = in[(end - 1) * step];
    for (int k = end - 2; k >= start; --k) {
      suffix[static_cast<std::size_t>(k)] = take(suffix[static_cast<std::size_t>(k + 1)], in[k * step]);
    }
  }
  for (int k = 0; k < count; ++k) {
    const int lo = std::max(k - r, 0);
    const int hi = std::min(k + r, count - 1);
    const int blockStart = (lo / block) * block;
    const int blockLast = std::min(blockStart + block, count) - 1;
    float m;
    if (hi > blockLast) {
      m = larger(suffix[static_cast<std::size_t>(lo)], prefix[static_cast<std::size_t>(hi)]);
    } else if (lo == blockStart) {
      m = prefix[static_cast<std::size_t>(hi)];
    } else if (hi == blockLast) {
      m = suffix[static_cast<std::size_t>(lo)];
    } else {
      m = in[lo * step];
      for (int j = lo + 1; j <= hi; ++j) m = larger(m, in[j * step]);
    }
    out[k * step] = m;
  }
}

// The dilation as block maxima along every row, then along every column of
// the result: the same sample per window, also where NaN and both zeros meet
// in a window, where a plain scan could keep another of equal values. Tall
// planes are cut into bands of rows (by either form, on a context's workers
// or not): the rows on both sides of each seam keep the same samples.
TEST(MattePlanes, DilateKeepsTheBlockMaximaOfRowsThenColumns) {
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, emptyDescriptor());
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f, 1.0f};
  for (const auto& [w, h, r] : std::vector<std::array<int, 3>>{{45, 38, 2},
                                                               {70, 33, 16},
                                                               {17, 81, 5},
                                                               {8, 9, 1},
                                                               {23, 19, 30},
                                                               {300, 12, 3},
                                                               {1, 1, 4},
                                                               {1, 1100, 1},
                                                               {13, 1201, 16},
                                                               {9, 1040, 7},
                                                               {5, 1100, 300},
                                                               {11, 1600, 600}}) {
    Plane p = matte_detail::filledPlane(w, h, 0.0f);
    for (float& v : p.values) {
      const float pick = u(rng);
      v = pick < 0.1f ? specials[static_cast<std::size_t>(pick * 40.0f)] : u(rng);
    }
    std::vector<float> rows(p.values.size());
    for (int y = 0; y < h; ++y) blockMaxima(p.values.data() + y * w, rows.data() + y * w, w, 1, r, false);
    std::vector<float> expected(p.values.size());
    for (int x = 0; x < w; ++x) blockMaxima(rows.data() + x, expected.data() + x, h, w, r, true);
    const Plane got = matte_detail::dilatePlane(p, r);
    const Plane banded = matte_detail::dilatePlane(ctx, p, r);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got.values[i]), std::bit_cast<std::uint32_t>(expected[i]))
          << w << "x" << h << " r" << r << " at " << i;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(banded.values[i]), std::bit_cast<std::uint32_t>(expected[i]))
          << w << "x" << h << " r" << r << " at " << i << " on the workers";
    }
  }
}

TEST(MattePlanes, Trimap) {
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, emptyDescriptor());
  const Plane t0 = matte_detail::makeTrimap(ctx, plane(3, 1, {0.9f, 0.1f, 0.5f}), 0);
  EXPECT_EQ(t0.values, (std::vector<float>{1, 0, -1}));
  Plane half = matte_detail::filledPlane(20, 4, 0.0f);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 10; ++x) half.values[static_cast<std::size_t>(y * 20 + x)] = 1.0f;
  }
  const Plane t = matte_detail::makeTrimap(ctx, half, 3);
  for (int x = 0; x < 20; ++x) {
    const float expected = x < 7 ? 1.0f : (x < 13 ? -1.0f : 0.0f);
    EXPECT_EQ(t.at(x, 2), expected) << x;
  }
}

TEST(MattePlanes, ConstrainToTrimap) {
  // Sure foreground at the left, unknown in the middle, sure background at the
  // right, and an unknown stretch far from both.
  std::vector<float> tri(30, -1.0f);
  tri[0] = 1.0f;
  tri[1] = 1.0f;
  tri[8] = 0.0f;
  tri[9] = 0.0f;
  const Plane trimap = plane(30, 1, tri);
  std::vector<float> alpha(30, 0.4f);
  matte_detail::constrainToTrimap(alpha.data(), alpha.data() + alpha.size(), trimap, 1);
  EXPECT_EQ(alpha[0], 1.0f);
  EXPECT_EQ(alpha[9], 0.0f);
  EXPECT_GT(alpha[2], 0.4f) << "next to sure foreground";
  EXPECT_LT(alpha[7], 0.4f) << "next to sure background";
  EXPECT_FLOAT_EQ(alpha[20], 0.4f) << "no sure zone within twice the radius";
}

TEST(MattePlanes, GaussianKernel) {
  EXPECT_EQ(matte_detail::gaussianKernel(0, 2.0), std::vector<float>{1.0f});
  const std::vector<float> k = matte_detail::gaussianKernel(3, 1.0);
  ASSERT_EQ(k.size(), 7u);
  double sum = 0.0;
  for (float v : k) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-6);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(k[static_cast<std::size_t>(i)], k[static_cast<std::size_t>(6 - i)]);
  EXPECT_GT(k[3], k[2]);
}

TEST(MattePlanes, BoxDownscaleRgb) {
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, emptyDescriptor());
  const core::ImageBuffer four = testing::makeImage(env.pool, 4, 4, 3, [](int x, int y, int c) {
    return static_cast<float>(y * 4 + x) + 100.0f * static_cast<float>(c);
  });
  const std::vector<float> down = boxDownscaleRgb(ctx, four, 2, 2);
  ASSERT_EQ(down.size(), 12u);
  EXPECT_FLOAT_EQ(down[0], (0 + 1 + 4 + 5) / 4.0f);
  EXPECT_FLOAT_EQ(down[2], 200.0f + (0 + 1 + 4 + 5) / 4.0f);
  EXPECT_FLOAT_EQ(down[9], (10 + 11 + 14 + 15) / 4.0f);
  const core::ImageBuffer two = testing::makeImage(env.pool, 2, 2, 4, [](int x, int y, int c) {
    return static_cast<float>(y * 2 + x + 10 * c);
  });
  const std::vector<float> up = boxDownscaleRgb(ctx, two, 4, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(up[static_cast<std::size_t>((y * 4 + x) * 3 + 1)], static_cast<float>((y / 2) * 2 + x / 2 + 10));
    }
  }
  // One and two channels: a channel the image lacks repeats its last one.
  for (int channels : {1, 2}) {
    const core::ImageBuffer few = testing::makeImage(env.pool, 3, 1, channels, [](int x, int, int c) {
      return static_cast<float>(x + 10 * c);
    });
    const std::vector<float> v = boxDownscaleRgb(ctx, few, 3, 1);
    EXPECT_EQ(v[6], 2.0f);
    EXPECT_EQ(v[7], channels == 1 ? 2.0f : 12.0f);
    EXPECT_EQ(v[8], channels == 1 ? 2.0f : 12.0f);
  }
}

TEST(MatteTiles, WorkingSizeAndOrigins) {
  EXPECT_EQ(matte_detail::tileWorkingSize(3000, 2000), (std::array<int, 2>{2048, 1365}));
  EXPECT_EQ(matte_detail::tileWorkingSize(4000, 1000), (std::array<int, 2>{2048, 512}));
  EXPECT_EQ(matte_detail::tileWorkingSize(100, 1), (std::array<int, 2>{2048, 20}));
  EXPECT_EQ(matte_detail::tileOrigins(1365, 1024, 768), (std::vector<int>{0, 341}));
  EXPECT_EQ(matte_detail::tileOrigins(2048, 1024, 768), (std::vector<int>{0, 768, 1024}));
  EXPECT_EQ(matte_detail::tileOrigins(2048, 512, 256),
            (std::vector<int>{0, 256, 512, 768, 1024, 1280, 1536}));
  EXPECT_EQ(matte_detail::tileOrigins(512, 512, 256), std::vector<int>{0});
}

// ---- depth --------------------------------------------------------------------

TEST(DepthPlane, Normalisations) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<float> in;
    long long normalize;
    bool nearIsBright;
    float gamma;
    std::vector<float> out;
  };
  const Case cases[] = {
      {"all equal, min/max", {3, 3, 3}, 0, true, 2.0f, {0.25f, 0.25f, 0.25f}},
      {"all equal, percentile", {3, 3, 3}, 1, false, 1.0f, {0.5f, 0.5f, 0.5f}},
      {"one value, percentile", {7}, 1, true, 1.0f, {0.5f}},
      {"min/max", {2, 4, 6}, 0, true, 1.0f, {0, 0.5f, 1}},
      {"min/max far is bright", {2, 4, 6}, 0, false, 1.0f, {1, 0.5f, 0}},
      {"off clips", {-1, 0.25f, 2}, 2, true, 1.0f, {0, 0.25f, 1}},
      {"NaN left out of min/max", {2, nan, 4, 6}, 0, true, 1.0f, {0, 0.5f, 0.5f, 1}},
      {"infinities left out", {-inf, 2, 6, inf}, 0, true, 1.0f, {0.5f, 0, 1, 0.5f}},
      {"NaN left out of percentiles", {nan, 1, 1}, 1, true, 1.0f, {0.5f, 0.5f, 0.5f}},
      {"only NaN", {nan, nan}, 0, true, 1.0f, {0.5f, 0.5f}},
      {"NaN under off", {nan, 0.5f}, 2, true, 1.0f, {0.5f, 0.5f}},
  };
  for (const Case& c : cases) {
    const std::vector<float> got = normalizeDepthPlane(c.in, c.normalize, c.nearIsBright, c.gamma);
    ASSERT_EQ(got.size(), c.out.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.out[i]) << c.what << " " << i;
  }
  // Percentiles interpolate between sorted neighbours: 101 values 0 … 100.
  std::vector<float> ramp(101);
  for (int i = 0; i <= 100; ++i) ramp[static_cast<std::size_t>(i)] = static_cast<float>(100 - i);
  const std::vector<float> p = normalizeDepthPlane(ramp, 1, true, 1.0f);
  EXPECT_FLOAT_EQ(p[0], 1.0f);
  EXPECT_FLOAT_EQ(p[50], 0.5f);
  EXPECT_FLOAT_EQ(p[99], 0.0f);
}

TEST(DepthPlane, SmoothingRadius) {
  EXPECT_EQ(depthSmoothRadius(0.4, 1.0f), 0);
  EXPECT_EQ(depthSmoothRadius(0.5, 1.0f), 1);
  EXPECT_EQ(depthSmoothRadius(10.0, 0.25f), 3);
  EXPECT_EQ(depthSmoothRadius(-5.0, 1.0f), 0);
  EXPECT_EQ(depthSmoothRadius(std::numeric_limits<double>::quiet_NaN(), 1.0f), 0);
}

// ---- class mask texts and variant choice ----------------------------------------

TEST(ClassMaskText, CustomClasses) {
  struct Case {
    const char* text;
    std::set<int> ids;
  };
  const Case cases[] = {
      {" sky, 12 ,wall ", {187, 12, 171, 175, 176, 177, 199}},
      {"  Sky  ,1", {187, 1}},
      {"table", {67, 189}},
      {"car", {3, 57, 100}},
      {"007", {7}},
      {"201", {}},
      {"-5", {}},
      {"Himmel", {}},
      {",,,", {}},
      {"", {}},
      {"99999999999999999999999", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseCustomClasses(c.text), c.ids) << c.text;
  EXPECT_EQ(classMaskOptions().size(), 20u);
  EXPECT_EQ(classMaskOptions()[6].classIds.size(), 8u);
  EXPECT_STREQ(kSegmentationLabels[187], "sky (other)");
  EXPECT_EQ(std::count_if(kSegmentationLabels.begin(), kSegmentationLabels.end(),
                          [](const char* l) { return std::string(l) != "--"; }),
            133);
}

TEST(ClassMaskText, Summary) {
  std::vector<std::int32_t> map(100, 184);
  for (int i = 0; i < 42; ++i) map[static_cast<std::size_t>(i)] = 187;
  map[42] = 1;  // exactly 1 %
  map[43] = 0;  // no label
  map[44] = 250;  // out of range
  testing::GermanProcessLocale german;
  EXPECT_EQ(classSummaryText(map), "tree: 0.55\nsky (other): 0.42\nperson: 0.01");
  std::vector<std::int32_t> mixed(200, 3);
  mixed[0] = 2;  // 0.5 % is left out
  for (int i = 1; i < 101; ++i) mixed[static_cast<std::size_t>(i)] = 9;
  EXPECT_EQ(classSummaryText(mixed), "boat: 0.50\ncar: 0.49");
  std::vector<std::int32_t> equal{5, 5, 4, 4};
  EXPECT_EQ(classSummaryText(equal), "motorcycle: 0.50\nairplane: 0.50");
  EXPECT_EQ(classSummaryText({}), "");
}

TEST(ClickMaskVariant, BestScore) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(bestScoredVariant({0.8f, 0.8f, 0.7f}), 0);
  EXPECT_EQ(bestScoredVariant({0.1f, 0.9f, 0.9f}), 1);
  EXPECT_EQ(bestScoredVariant({0.1f, 0.2f, 0.9f}), 2);
  EXPECT_EQ(bestScoredVariant({nan, -5.0f, 0.0f}), 2);
  EXPECT_EQ(bestScoredVariant({-0.5f, 0.0f, 0.0f}), 1);
}

}  // namespace
}  // namespace velto::nodes::detail
