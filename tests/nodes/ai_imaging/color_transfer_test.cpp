// Colour transfer between Lab sample sets: the sample grid, the linear
// (mean and covariance) and quantile transfers, the matrix power they rest
// on, and the row source that carries an image through a transfer.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/buffer_pool.h"
#include "nodes/ai_imaging/color_transfer.h"
#include "nodes/ai_imaging/style_pixels.h"
#include "nodes/ai_imaging/style_rows.h"
#include "nodes/ai_imaging/style_transfer.h"
#include "tests/support/test_image.h"

namespace velto::nodes::detail::styletransfer {
namespace {

// Fed in as pixel values to test two different rules: the sampler drops a pixel with a non-finite
// channel, while the row source must still give an output for it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A colour that tells its pixel apart: linear values in [0.05, 0.95].
std::array<float, 3> colourAt(int x, int y) {
  // The remainders make the pattern repeat every 100 pixels, so a colour names one pixel only
  // within a 100 × 100 area. At x = y = 99, red and green reach 0.941 and blue 0.892.
  return {0.05f + 0.009f * static_cast<float>(x % 100), 0.05f + 0.009f * static_cast<float>(y % 100),
          0.5f + 0.004f * static_cast<float>((x + y) % 100)};
}

core::ImageBuffer colourImage(core::BufferPool& pool, int width, int height) {
  return testing::makeImage(pool, width, height, 3,
                            [](int x, int y, int c) { return colourAt(x, y)[static_cast<std::size_t>(c)]; });
}

// Samples lie interleaved, three floats each, so i counts samples, not floats. There is no range
// check: the vector must hold at least 3i + 3 values.
std::array<float, 3> triple(const std::vector<float>& samples, std::size_t i) {
  return {samples[i * 3], samples[i * 3 + 1], samples[i * 3 + 2]};
}

// Goes through the same linearRgbToLab the expectations rely on, so tests can compare samples with
// exact equality instead of a tolerance.
std::array<float, 3> labAt(int x, int y) {
  const std::array<float, 3> c = colourAt(x, y);
  return linearRgbToLab(c[0], c[1], c[2]);
}

// Empty quantile tables pass, since their loops have nothing to visit. A linear transfer and a
// quantile transfer can therefore go through the same check.
bool allFinite(const ColorTransfer& t) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (!std::isfinite(t.sourceMean[i]) || !std::isfinite(t.referenceMean[i])) return false;
    for (double v : t.matrix[i]) {
      if (!std::isfinite(v)) return false;
    }
    for (float v : t.sourceQuantiles[i]) {
      if (!std::isfinite(v)) return false;
    }
    for (float v : t.referenceQuantiles[i]) {
      if (!std::isfinite(v)) return false;
    }
  }
  return true;
}

// ---- Sampling ---------------------------------------------------------------

TEST(SampleLab, GridCounts) {
  // count is in samples, not floats, and firstX, firstY is the pixel expected as sample 0. The 4 ×
  // 1 case shows that an image with pixels can still yield no samples when maxSamples is 1, so
  // callers must cope with an empty set.
  struct Case {
    int width, height;
    std::size_t maxSamples;
    std::size_t count;
    int firstX, firstY;
  };
  const std::vector<Case> cases = {
      {1, 1, 65536, 1, 0, 0}, {100, 100, 100, 100, 5, 5}, {3, 2, 1, 1, 1, 1}, {4, 1, 1, 0, 0, 0},
      {300, 260, 0, 0, 0, 0},
  };
  core::BufferPool pool;
  for (const Case& k : cases) {
    const std::vector<float> samples = sampleLab(colourImage(pool, k.width, k.height), k.maxSamples);
    ASSERT_EQ(samples.size(), k.count * 3) << k.width << "x" << k.height << " / " << k.maxSamples;
    // The guard is needed because triple would read past the end of an empty vector. firstX and
    // firstY mean nothing in the zero-count cases.
    if (k.count > 0) { EXPECT_EQ(triple(samples, 0), labAt(k.firstX, k.firstY)); }
  }
  // 100 × 100 at step 10: the last sample is (95, 95).
  const std::vector<float> grid = sampleLab(colourImage(pool, 100, 100), 100);
  EXPECT_EQ(triple(grid, 99), labAt(95, 95));
  // Sample 1 is one step along x with y unchanged, which fixes the order: x runs fastest, then y.
  // The index arithmetic in the next test depends on it.
  EXPECT_EQ(triple(grid, 1), labAt(15, 5));
  EXPECT_TRUE(sampleLab(core::ImageBuffer{}, 100).empty());
}

TEST(SampleLab, NonFinitePixelsAreLeftOutAndNegativesClamped) {
  core::BufferPool pool;
  auto image = colourImage(pool, 100, 100);
  // All four edited pixels lie on the grid that starts at (5, 5) with step 10; off it, the sampler
  // would not meet them. A single bad channel removes the whole pixel, so three of the 100 samples
  // go, while the pixel with red −0.5 stays.
  image.setPixel(15, 25, 1, kNaN);
  image.setPixel(35, 45, 0, kInf);
  image.setPixel(55, 65, 2, -kInf);
  image.setPixel(75, 85, 0, -0.5f);
  const std::vector<float> samples = sampleLab(image, 100);
  ASSERT_EQ(samples.size(), 97u * 3);
  for (float v : samples) ASSERT_TRUE(std::isfinite(v));
  // (75, 85) is sample 8·10 + 7 − 3 (three left out before it), red as 0.
  const std::array<float, 3> c = colourAt(75, 85);
  EXPECT_EQ(triple(samples, 84), linearRgbToLab(0.0f, c[1], c[2]));
}

// ---- Building the transfer ----------------------------------------------------

// Samples whose covariance is R · diag(36, 9, 1) · Rᵀ, R turning the a–b
// plane by 30°, mean (50, 4, −6).
std::vector<float> rotatedSet() {
  const double angle = 3.14159265358979 / 6.0;
  std::vector<float> samples;
  // The three low bits of i pick the signs, so the eight samples cover each combination once.
  // Offsets then cancel in the mean and in the cross products, and every squared offset is
  // constant: the variances are exactly 36, 9 and 1 when the sum is divided by n = 8. Dividing by
  // n − 1 would give 41.1 for the first and upset the expected matrices.
  for (int i = 0; i < 8; ++i) {
    const double l = (i & 1) ? 6.0 : -6.0;
    const double u = (i & 2) ? 3.0 : -3.0;
    const double v = (i & 4) ? 1.0 : -1.0;
    samples.push_back(static_cast<float>(50.0 + l));
    samples.push_back(static_cast<float>(4.0 + std::cos(angle) * u - std::sin(angle) * v));
    samples.push_back(static_cast<float>(-6.0 + std::sin(angle) * u + std::cos(angle) * v));
  }
  return samples;
}

TEST(BuildColorTransfer, IdenticalSetsShrinkByTheRegularisation) {
  const double angle = 3.14159265358979 / 6.0;
  const double ca = std::cos(angle);
  const double sa = std::sin(angle);
  const std::vector<float> set = rotatedSet();
  // With keep set, lightness stays out of the fit: row 0 is exactly (1, 0, 0) and both lightness
  // means are 0. The a–b block is the same either way, because lightness is uncorrelated with a
  // and b in this set.
  for (bool keep : {false, true}) {
    const ColorTransfer t = buildColorTransfer(0, keep, set, set);
    // Each scale is sqrt(variance / (variance + 0.5)), so equal sets do not give the exact
    // identity. Here ea ≈ 0.9733 and eb ≈ 0.8165: the smaller the variance, the stronger the
    // shrinking. Rotated back by 30°, they give aa ≈ 0.9341, ab ≈ 0.0679 and bb ≈ 0.8557.
    const double ea = std::sqrt(9.0 / 9.5);
    const double eb = std::sqrt(1.0 / 1.5);
    // R diag(ea, eb) Rᵀ in the a–b block.
    const double aa = ca * ca * ea + sa * sa * eb;
    const double ab = ca * sa * (ea - eb);
    const double bb = sa * sa * ea + ca * ca * eb;
    EXPECT_NEAR(t.matrix[0][0], keep ? 1.0 : std::sqrt(36.0 / 36.5), 1e-6);
    EXPECT_NEAR(t.matrix[1][1], aa, 1e-6);
    EXPECT_NEAR(t.matrix[1][2], ab, 1e-6);
    EXPECT_NEAR(t.matrix[2][1], ab, 1e-6);
    EXPECT_NEAR(t.matrix[2][2], bb, 1e-6);
    for (int i : {1, 2}) {
      EXPECT_NEAR(t.matrix[0][static_cast<std::size_t>(i)], 0.0, 1e-9);
      EXPECT_NEAR(t.matrix[static_cast<std::size_t>(i)][0], 0.0, 1e-9);
    }
    EXPECT_EQ(t.sourceMean, t.referenceMean);
    EXPECT_NEAR(t.sourceMean[1], 4.0, 1e-5);
    EXPECT_NEAR(t.sourceMean[0], keep ? 0.0 : 50.0, 1e-5);
    if (keep) { EXPECT_EQ(t.matrix[0], (std::array<double, 3>{1.0, 0.0, 0.0})); }
  }
}

TEST(BuildColorTransfer, EmptySetsGiveTheIdentity) {
  const std::vector<float> set = rotatedSet();
  for (int mode : {0, 1}) {
    // The source is empty here and the reference in the last check of the loop; either one alone
    // must lead to the identity. Mode and keepLuminance are still recorded, and Lab values must
    // pass through bit for bit equal in value, without rounding.
    const ColorTransfer t = buildColorTransfer(mode, true, {}, set);
    EXPECT_EQ(t.mode, mode);
    EXPECT_TRUE(t.keepLuminance);
    EXPECT_EQ(t.matrix, kIdentity3);
    EXPECT_EQ(t.sourceMean, (std::array<double, 3>{}));
    EXPECT_TRUE(t.sourceQuantiles[1].empty());
    const std::array<float, 3> lab = {61.5f, -12.25f, 33.0f};
    EXPECT_EQ(transferLab(t, lab), lab);
    EXPECT_EQ(transferLab(buildColorTransfer(mode, false, set, {}), lab), lab);
  }
}

TEST(BuildColorTransfer, NaNInTheReferenceStillGivesAFiniteTransfer) {
  core::BufferPool pool;
  const auto source = colourImage(pool, 300, 260);
  auto reference = testing::makeImage(pool, 300, 260, 3, [](int x, int y, int c) {
    return static_cast<float>((x * 3 + y * 7 + c * 5) % 31) / 30.0f;
  });
  // 300 × 260 is 78 000 pixels, far below the limit of 1 000 000, so no pixel is skipped by the
  // grid and both bad ones are met. One NaN let into a sum would turn the mean, and with it the
  // whole matrix, into NaN.
  reference.setPixel(0, 0, 1, kNaN);  // the first sample at maxSamples 1 000 000
  reference.setPixel(128, 130, 0, kInf);
  for (int mode : {0, 1}) {
    for (bool keep : {false, true}) {
      const ColorTransfer t = buildColorTransfer(mode, keep, sampleLab(source, 1000000), sampleLab(reference, 1000000));
      EXPECT_TRUE(allFinite(t)) << mode << keep;
      const std::array<float, 3> out = transferLab(t, {40.0f, 10.0f, -5.0f});
      for (float v : out) EXPECT_TRUE(std::isfinite(v)) << mode << keep;
    }
  }
}

TEST(Quantiles, OfOneAndOfTwoSamples) {
  // The second argument picks the channel, here the middle value 2.5. A single sample fills the
  // whole table of 1024 entries.
  const std::vector<float> one = channelQuantiles({1.0f, 2.5f, 3.0f}, 1);
  ASSERT_EQ(one.size(), 1024u);
  for (float v : one) ASSERT_EQ(v, 2.5f);
  // Channel 1 holds 1023 and then 0, so the values arrive in descending order and must be sorted
  // first. Linear interpolation between the two then makes entry i equal to i.
  const std::vector<float> two = channelQuantiles({0.0f, 1023.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 1);
  for (int i : {0, 1, 511, 1022, 1023}) EXPECT_NEAR(two[static_cast<std::size_t>(i)], static_cast<float>(i), 1e-3f);
  // No samples give a full table of zeros, not an empty one. The difference matters, since
  // transferLab leaves a channel alone only when its table is empty.
  EXPECT_EQ(channelQuantiles({}, 0), std::vector<float>(1024, 0.0f));
}

TEST(Quantiles, HistogramMapping) {
  struct Case {
    std::vector<float> source, reference;
    float v, expected;
  };
  // Outside the source table the offset at the nearest end is carried on: −4 lies below 0, whose
  // partner is 5, so it becomes 1. Inside, the position is interpolated: 5 is halfway from 0 to 10
  // and lands halfway from 5 to 15, at 10. In the last case 10 occurs twice, with partners 12 and
  // 18, and takes their midpoint 15.
  const std::vector<Case> cases = {
      {{0, 10, 20}, {5, 15, 25}, -4.0f, 1.0f},  {{0, 10, 20}, {5, 15, 25}, 25.0f, 30.0f},
      {{0, 10, 20}, {5, 15, 25}, 5.0f, 10.0f},  {{0, 10, 20}, {5, 15, 25}, 10.0f, 15.0f},
      {{0, 10, 10, 20}, {0, 12, 18, 30}, 10.0f, 15.0f},
  };
  for (const Case& k : cases) {
    for (bool keep : {false, true}) {
      ColorTransfer t;
      t.mode = 1;
      t.keepLuminance = keep;
      t.sourceQuantiles[1] = k.source;
      t.referenceQuantiles[1] = k.reference;
      // Lightness 50 lies far above this two-entry table, so the end offset of 5 gives 55 unless
      // keepLuminance bypasses the channel. Channel 2 gets no tables at all.
      t.sourceQuantiles[0] = {0.0f, 1.0f};
      t.referenceQuantiles[0] = {5.0f, 6.0f};
      const std::array<float, 3> out = transferLab(t, {50.0f, k.v, -3.0f});
      EXPECT_EQ(out[1], k.expected) << k.v;
      EXPECT_EQ(out[2], -3.0f) << "an empty table keeps the channel";
      EXPECT_EQ(out[0], keep ? 50.0f : 55.0f);
    }
  }
}

TEST(MatrixPower, RootsOfASymmetricMatrix) {
  // All eigenvalues of this matrix are positive and well above the floor, so the root squared must
  // give m back and the root times the inverse root must give the identity.
  const Matrix3 m = {{{4.0, 1.0, 0.5}, {1.0, 3.0, -0.7}, {0.5, -0.7, 2.0}}};
  const Matrix3 root = symmetricMatrixPower(m, 3, 0.5);
  const Matrix3 inverseRoot = symmetricMatrixPower(m, 3, -0.5);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      double square = 0.0;
      double unit = 0.0;
      for (std::size_t k = 0; k < 3; ++k) {
        square += root[i][k] * root[k][j];
        unit += root[i][k] * inverseRoot[k][j];
      }
      EXPECT_NEAR(square, m[i][j], 1e-12);
      EXPECT_NEAR(unit, i == j ? 1.0 : 0.0, 1e-12);
    }
  }
  // n = 2 uses and fills only the leading block; eigenvalues floor at 1e-9.
  const Matrix3 block = symmetricMatrixPower(m, 2, 1.0);
  EXPECT_NEAR(block[0][1], 1.0, 1e-12);
  EXPECT_EQ(block[2], (std::array<double, 3>{}));
  EXPECT_EQ(block[0][2], 0.0);
  const Matrix3 zero{};
  // Without the floor the inverse root of a zero eigenvalue would be infinite; with it the
  // diagonal is 1e-9 to the power −0.5, about 31 623. Hence the wide tolerance.
  EXPECT_NEAR(symmetricMatrixPower(zero, 3, -0.5)[1][1], std::pow(1e-9, -0.5), 1e-3);
}

// ---- The row source ----------------------------------------------------------

TEST(TransferredRows, IdentityRoundTrip) {
  struct Case {
    std::array<float, 3> in, out;
    float tolerance;
  };
  const std::vector<Case> cases = {
      {{0.2f, 0.4f, 0.6f}, {0.19996f, 0.40002f, 0.59996f}, 1e-5f},
      {{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, 1e-6f},
      {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, 0.0f},
  };
  core::BufferPool pool;
  const int width = static_cast<int>(cases.size()) + 260;  // crosses a tile edge
  // Alpha is 0 throughout, yet the colours are expected back unchanged: the row source must
  // neither multiply by alpha nor write it, as the output has three floats per pixel.
  const auto image = testing::makeImage(pool, width, 1, 4, [&](int x, int, int c) {
    if (c == 3) return 0.0f;
    return cases[static_cast<std::size_t>(x) % cases.size()].in[static_cast<std::size_t>(c)];
  });
  // A default-constructed transfer acts as the identity, so what remains is the error of going to
  // Lab and back. That is why 0.2 is expected as 0.19996, while black must return exactly.
  const ColorTransfer identity;
  const RowSource rows = transferredRows(image, identity);
  std::vector<float> out(static_cast<std::size_t>(width) * 3);
  rows(0, out.data());
  for (int x = 0; x < width; ++x) {
    const Case& k = cases[static_cast<std::size_t>(x) % cases.size()];
    for (std::size_t c = 0; c < 3; ++c) {
      ASSERT_NEAR(out[static_cast<std::size_t>(x) * 3 + c], k.out[c], k.tolerance) << x << " " << c;
    }
  }
}

TEST(TransferredRows, NeverNegativeAndKeepsLightness) {
  core::BufferPool pool;
  const auto source = colourImage(pool, 60, 40);
  const auto reference = testing::makeImage(pool, 60, 40, 3, [](int x, int y, int c) {
    return c == 0 ? 0.9f * static_cast<float>(x) / 59.0f : (c == 1 ? 0.05f : 0.3f * static_cast<float>(y) / 39.0f);
  });
  // One channel with the values −0.2, 0, 0.2, 0.4 and 0.6. The row source still writes three
  // floats per pixel, hence the 15 floats below.
  auto input = testing::makeImage(pool, 5, 1, 1, [](int x, int, int) { return 0.2f * static_cast<float>(x) - 0.2f; });
  for (int mode : {0, 1}) {
    const ColorTransfer keep = buildColorTransfer(mode, true, sampleLab(source, 65536), sampleLab(reference, 65536));
    const ColorTransfer all = buildColorTransfer(mode, false, sampleLab(source, 65536), sampleLab(reference, 65536));
    for (int x = 0; x < 60; x += 7) {
      // x % 40 keeps y inside the 40 rows of the source, so each tested colour is one the transfer
      // was built from.
      const std::array<float, 3> lab = labAt(x, x % 40);
      // Exact equality: lightness must be passed through, not recomputed to nearly the same value.
      EXPECT_EQ(transferLab(keep, lab)[0], lab[0]) << mode;
      EXPECT_NE(transferLab(all, lab)[0], lab[0]) << mode;
    }
    std::vector<float> out(15);
    transferredRows(input, all)(0, out.data());
    for (float v : out) EXPECT_GE(v, 0.0f) << mode;
  }
}

// The row source carries a linear transfer four pixels at a time; every
// pixel must come out as the single-pixel steps give it, for black, white,
// colours far out of the gamut after the transfer, NaN, both infinities and
// negative samples, also in a last, partial group.
TEST(TransferredRows, AgreeWithSinglePixels) {
  // Bad values sit directly beside finite ones, so a NaN or infinity that leaks from one pixel of
  // a group into its neighbours shows up as a mismatch.
  const std::vector<std::array<float, 3>> special = {
      {0.0f, 0.0f, 0.0f},       {1.0f, 1.0f, 1.0f},      {0.18f, 0.18f, 0.18f}, {1.0f, 0.0f, 0.0f},
      {0.0f, 0.0f, 1.0f},       {0.02f, 0.9f, 0.01f},    {40.0f, 0.5f, 0.001f}, {1e-7f, 0.0f, 0.0f},
      {0.008f, 0.009f, 0.0085f}, {-0.3f, 0.4f, 0.2f},    {kNaN, 0.2f, 0.3f},    {0.4f, kInf, 0.1f},
      {0.4f, 0.1f, -kInf},      {kInf, kInf, kInf},      {3e38f, 1.0f, 1.0f},   {0.6f, 0.3f, 0.05f}};
  // And many ordinary colours, where a step done another way would round
  // differently now and then.
  std::vector<std::array<float, 3>> colours = special;
  // The fixed seed makes runs repeatable with a given standard library. Another library may draw
  // different colours from the distribution, which does no harm, as the expected values are
  // computed here and not stored.
  std::mt19937 random(11);
  std::uniform_real_distribution<float> level(0.0f, 1.2f);
  while (colours.size() < 3001) colours.push_back({level(random), level(random), level(random)});
  core::BufferPool pool;
  // 3001 is 750 groups of four and one pixel over.
  const int width = static_cast<int>(colours.size());  // crosses tile edges; not a whole number of groups
  const auto image = testing::makeImage(pool, width, 1, 4, [&](int x, int, int c) {
    return c == 3 ? 1.0f : colours[static_cast<std::size_t>(x)][static_cast<std::size_t>(c)];
  });
  const auto source = colourImage(pool, 60, 40);
  const auto reference = testing::makeImage(pool, 60, 40, 3, [](int x, int y, int c) {
    return c == 0 ? 0.9f * static_cast<float>(x) / 59.0f : (c == 1 ? 0.05f : 0.3f * static_cast<float>(y) / 39.0f);
  });
  ColorTransfer strong;  // pushes most colours far out of the gamut
  strong.sourceMean = {50.0, 0.0, 0.0};
  strong.referenceMean = {45.0, 30.0, -40.0};
  strong.matrix = {{{1.1, 0.2, -0.1}, {0.3, 2.5, 0.4}, {-0.2, 0.5, 3.0}}};
  // Only the flag changes; the first matrix row and the lightness means would still move
  // lightness. buildColorTransfer neutralises those when keeping lightness, so this case checks
  // that both paths honour the flag itself.
  ColorTransfer strongKeep = strong;
  strongKeep.keepLuminance = true;
  // Failure messages print the index into this list: 0 to 2 are these three, and the built ones
  // follow as 3 + 2 · mode + keep, so 6 is the quantile transfer that keeps lightness.
  std::vector<ColorTransfer> transfers = {strong, strongKeep, ColorTransfer{}};
  for (int mode : {0, 1}) {
    for (bool keep : {false, true}) {
      transfers.push_back(buildColorTransfer(mode, keep, sampleLab(source, 65536), sampleLab(reference, 65536)));
    }
  }
  // Comparing bytes also tells −0 from +0, which == would not. NaNs match whatever their bits,
  // since == is false for them and their payload may depend on the order of operations.
  const auto same = [](float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
  };
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    std::vector<float> out(static_cast<std::size_t>(width) * 3);
    transferredRows(image, transfers[t])(0, out.data());
    for (int x = 0; x < width; ++x) {
      const std::array<float, 3> in = colours[static_cast<std::size_t>(x)];
      // Written as a comparison with 0 so that NaN, for which it is false, goes through unchanged,
      // while −infinity becomes 0. The sampler, by contrast, drops a pixel holding −infinity.
      const std::array<float, 3> lab =
          linearRgbToLab(in[0] < 0.0f ? 0.0f : in[0], in[1] < 0.0f ? 0.0f : in[1], in[2] < 0.0f ? 0.0f : in[2]);
      const std::array<float, 3> moved = transferLab(transfers[t], lab);
      // The gamut step takes luminance, not lightness, so the moved L is converted first; a and b
      // go in as they are.
      const std::array<float, 3> one =
          colorize::labChromaToLinearRgbInGamut(luminanceOfLightness(moved[0]), moved[1], moved[2]);
      for (std::size_t c = 0; c < 3; ++c) {
        ASSERT_TRUE(same(out[static_cast<std::size_t>(x) * 3 + c], one[c])) << "transfer " << t << " pixel " << x << " " << c;
      }
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail::styletransfer
