// Colour charts and their fit: the reference-file reader as a table (header,
// names, decimal commas, separators, numbers that do not count, grey patches,
// the count error in both languages, files that are not read), the corner
// mapping and sampler (whole image, mirrored, degenerate and non-finite
// corners, missing channels, clamping at the border, clipping thresholds),
// the reference conversion, and the fits (usable minimum, degenerate system,
// gains, curve clamp, preserve white, white balance only) with the row kernel
// equal to the one-colour transform and, bit for bit, to its one-pixel rows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/messages.h"
#include "nodes/grading/chart_calibration.h"
#include "nodes/grading/color_chart.h"
#include "tests/nodes/grading/edge_samples.h"
#include "tests/support/german_locale.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/temp_folder.h"
#include "tests/support/text_file.h"

namespace velto::nodes::detail {
namespace {

using Rgb = std::array<double, 3>;

std::string dataLines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "P" + std::to_string(i) + ",50," + std::to_string(i) + ",-1.5\n";
  return text;
}

TEST(ChartReference, TextTable) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    std::vector<Rgb> labs;
    std::vector<std::int32_t> neutral;
  };
  const std::vector<Case> cases{
      // A header of column titles drops out; names from the first column.
      {"Name,L,a,b\nDark Skin,37.54,14.37,14.92\nWhite,95.19,-1.03,2.93\n",
       {"Dark Skin", "White"},
       {{37.54, 14.37, 14.92}, {95.19, -1.03, 2.93}},
       {1}},
      // Three numbers alone: the patch is named by its position among data lines.
      {"# comment\nA,1,2,3\n4,5,6\n", {"A", "2"}, {{1, 2, 3}, {4, 5, 6}}, {0}},
      // Decimal commas split the numbers: the last three fields are pieces.
      {"Dark Skin,37,54,14,37,14,92\n", {"Dark Skin"}, {{37, 14, 92}}, {}},
      // ';', tab and CR separate; a separator at the end starts no field.
      {"G1;50;3;-2\r\nG2\t50\t3\t3,\n", {"G1", "G2"}, {{50, 3, -2}, {50, 3, 3}}, {0}},
      // Leading space, '+', trailing text in a field, an empty name field.
      {",  +.5, -1e1x, 2 units\n", {""}, {{0.5, -10, 2}}, {}},
      // Numbers that do not count: the line is skipped.
      {"a,inf,0,0\nb,nan,0,0\nc,1e400,0,0\nd,0x,-,0\ne,1,,2\nf,1,2\n", {}, {}, {}},
      {"", {}, {}, {}},
  };
  const auto check = [&cases] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      const ChartLayout layout = parseReferenceText(c.text);
      ASSERT_EQ(layout.patches.size(), c.names.size());
      for (std::size_t i = 0; i < c.names.size(); ++i) {
        EXPECT_EQ(layout.patches[i].name, c.names[i]);
        EXPECT_EQ(layout.patches[i].lab, c.labs[i]);
      }
      EXPECT_EQ(layout.neutralIndices, c.neutral);
    }
  };
  check();
  const testing::GermanProcessLocale german;
  check();
}

TEST(ChartReference, FileCountsAndRefusals) {
  const testing::TempFolder folder("chart_ref");
  const std::string good = (folder.path() / "good.csv").string();
  testing::writeTextFile(good, "Name;L;a;b\n" + dataLines(24));
  const ChartLayout layout = loadReferenceCsv(good, 6, 4);
  EXPECT_EQ(layout.error, "");
  EXPECT_EQ(layout.cols, 6u);
  EXPECT_EQ(layout.rows, 4u);
  ASSERT_EQ(layout.patches.size(), 24u);
  EXPECT_EQ(layout.patches[23].name, "P23");
  EXPECT_EQ(layout.neutralIndices, (std::vector<std::int32_t>{0, 1, 2, 3}));  // chroma below 4

  const std::string short23 = (folder.path() / "short.csv").string();
  testing::writeTextFile(short23, dataLines(23));
  EXPECT_EQ(loadReferenceCsv(short23, 6, 4).error, "Die Referenzdatei hat 23 Felder, das Raster verlangt 24");

  const std::string big = (folder.path() / "big.csv").string();
  testing::writeTextFile(big, dataLines(4));
  std::filesystem::resize_file(big, kMaxReferenceFileBytes + 1);  // sparse: nothing is written
  const std::string folderPath = folder.path().string();
  const std::string missing = (folder.path() / "missing.csv").string();
  const std::string fifo = (folder.path() / "pipe.csv").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {missing, folderPath, big, fifo, std::string()}) {
    EXPECT_EQ(loadReferenceCsv(path, 6, 4).error, "Referenzdatei nicht lesbar: " + path);
  }
  // At the limit it is still read (and then counted).
  std::filesystem::resize_file(big, kMaxReferenceFileBytes);
  EXPECT_EQ(loadReferenceCsv(big, 2, 2).error, "");

  EXPECT_EQ(loadReferenceCsv(good, 0, 4).error, "Das Raster braucht 1 bis 32 Spalten und Zeilen, nicht 0 × 4");
  const testing::MessageLocaleGuard english(core::MessageLocale::English);
  EXPECT_EQ(loadReferenceCsv(short23, 6, 4).error, "The reference file has 23 fields, the grid needs 24");
  EXPECT_EQ(loadReferenceCsv(missing, 6, 4).error, "Reference file not readable: " + missing);
  EXPECT_EQ(loadReferenceCsv(good, 6, 33).error, "The grid needs 1 to 32 columns and rows, not 6 × 33");
}

TEST(ChartReference, BuiltinChart) {
  const ChartLayout after = builtinChartLayout(0);
  const ChartLayout before = builtinChartLayout(1);
  ASSERT_EQ(after.patches.size(), 24u);
  EXPECT_EQ(after.cols, 6u);
  EXPECT_EQ(after.rows, 4u);
  EXPECT_EQ(after.patches[0].name, "Dark Skin");
  EXPECT_EQ(after.patches[23].name, "Black");
  EXPECT_EQ(after.patches[18].lab, (Rgb{95.19, -1.03, 2.93}));
  EXPECT_EQ(before.patches[18].lab, (Rgb{96.54, -0.43, 1.19}));
  EXPECT_EQ(before.patches[18].name, "White");
  EXPECT_EQ(after.neutralIndices, (std::vector<std::int32_t>{18, 19, 20, 21, 22, 23}));
  EXPECT_EQ(builtinChartLayout(7).patches[0].lab, (Rgb{37.99, 13.56, 14.06}));
}

TEST(ChartReference, LabD50ToLinearRgb) {
  // D50 white adapts to D65 white; mid grey L* 50 is Y 0.1842.
  const Rgb white = labD50ToLinearRgb({100.0, 0.0, 0.0});
  for (double v : white) EXPECT_NEAR(v, 1.0, 2e-4);
  const Rgb grey = labD50ToLinearRgb({50.0, 0.0, 0.0});
  for (double v : grey) EXPECT_NEAR(v, 0.184187, 1e-4);
  // The linear branch below ε, and no clamping of a saturated colour.
  const Rgb dark = labD50ToLinearRgb({5.0, 0.0, 0.0});
  EXPECT_NEAR(dark[1], 5.0 / 903.2962962962963, 1e-5);
  EXPECT_LT(labD50ToLinearRgb({49.57, -29.71, -28.32})[0], 0.0);  // cyan
}

// A chart of cols x rows cells of flat colours filling the image.
core::ImageBuffer chartImage(testing::NodeTestEnv& env, int width, int height, int channels, int cols, int rows,
                             const std::vector<Rgb>& colours) {
  return testing::makeImage(env.pool, width, height, channels, [&](int x, int y, int c) {
    const int col = x * cols / width;
    const int row = y * rows / height;
    return c < 3 ? static_cast<float>(colours[static_cast<std::size_t>(row * cols + col)][c]) : 0.5f;
  });
}

std::vector<Rgb> distinctColours(int count) {
  std::vector<Rgb> colours;
  for (int i = 0; i < count; ++i) colours.push_back({0.05 + 0.03 * i, 0.9 - 0.025 * i, 0.1 + 0.01 * (i % 7)});
  return colours;
}

ChartLayout gridLayout(int cols, int rows) {
  ChartLayout layout;
  layout.cols = static_cast<std::uint32_t>(cols);
  layout.rows = static_cast<std::uint32_t>(rows);
  layout.patches.resize(static_cast<std::size_t>(cols * rows));
  return layout;
}

ChartCorners corners(std::array<double, 4> x, std::array<double, 4> y) { return {x, y}; }

TEST(ChartSampling, CornersPlaceTheGrid) {
  testing::NodeTestEnv env;
  const std::vector<Rgb> colours = distinctColours(24);
  const core::ImageBuffer image = chartImage(env, 300, 260, 3, 6, 4, colours);
  const ChartLayout layout = gridLayout(6, 4);
  const ChartCorners whole = corners({0, 1, 1, 0}, {0, 0, 1, 1});
  const std::optional<std::vector<PatchSample>> s = samplePatches(image, whole, layout);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) {
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ((*s)[i].rgb[c], static_cast<float>(colours[i][c])) << i;
  }
  // Mirrored: top left swapped with top right, bottom left with bottom right.
  const std::optional<std::vector<PatchSample>> m = samplePatches(image, corners({1, 0, 0, 1}, {0, 0, 1, 1}), layout);
  ASSERT_TRUE(m.has_value());
  EXPECT_FLOAT_EQ((*m)[0].rgb[0], static_cast<float>(colours[5][0]));
  EXPECT_FLOAT_EQ((*m)[23].rgb[1], static_cast<float>(colours[18][1]));
  // A chart reaching past the right edge: its last column samples clamp to the border pixels.
  const std::optional<std::vector<PatchSample>> wide = samplePatches(image, corners({0, 3, 3, 0}, {0, 0, 1, 1}), layout);
  ASSERT_TRUE(wide.has_value());
  EXPECT_FLOAT_EQ((*wide)[5].rgb[0], static_cast<float>(colours[5][0]));
  // No patches: an engaged empty list.
  EXPECT_TRUE(samplePatches(image, whole, ChartLayout{})->empty());
}

TEST(ChartSampling, CornersWithoutAMapping) {
  testing::NodeTestEnv env;
  const core::ImageBuffer image = chartImage(env, 40, 30, 3, 6, 4, distinctColours(24));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<ChartCorners> bad{
      corners({0.5, 0.5, 0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}),  // one point
      corners({0, 1, 1, 0}, {0, 0, 0, 0}),                  // one line
      corners({nan, 1, 1, 0}, {0, 0, 1, 1}),
      corners({0, 1, 1, 0}, {0, 0, inf, 1}),
      corners({0, 1, 1, -inf}, {0, 0, 1, 1}),
  };
  for (const ChartCorners& c : bad) EXPECT_FALSE(samplePatches(image, c, gridLayout(6, 4)).has_value());
}

TEST(ChartSampling, MissingChannelsReadZeroAndClipping) {
  testing::NodeTestEnv env;
  const ChartLayout layout = gridLayout(2, 1);
  const ChartCorners whole = corners({0, 1, 1, 0}, {0, 0, 1, 1});
  for (int channels : {1, 2}) {
    const core::ImageBuffer image = testing::makeImage(env.pool, 20, 10, channels, [](int x, int, int c) {
      return x < 10 ? 0.4f + 0.1f * c : 0.7f;
    });
    const std::vector<PatchSample> s = *samplePatches(image, whole, layout);
    EXPECT_FLOAT_EQ(s[0].rgb[0], 0.4f);
    EXPECT_FLOAT_EQ(s[0].rgb[1], channels == 2 ? 0.5f : 0.0f);
    EXPECT_EQ(s[0].rgb[2], 0.0);
    EXPECT_TRUE(s[0].clipped);  // a channel at 0 is at most 0.002
  }
  // Thresholds: a median at or above 0.98, or at or below 0.002, clips (the
  // float nearest 0.98 lies above it, the one nearest 0.002 too); NaN samples
  // sort last and a median that is not a number clips too.
  struct Case {
    float left;
    bool clipped;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases{{0.98f, true},
                                {std::nextafter(0.98f, 0.0f), false},
                                {std::nextafter(0.002f, 0.0f), true},
                                {0.002f, false},
                                {nan, true}};
  for (const Case& c : cases) {
    const core::ImageBuffer image = testing::makeImage(env.pool, 20, 10, 3, [&](int x, int, int ch) {
      return x < 10 && ch == 1 ? c.left : 0.5f;
    });
    const std::vector<PatchSample> s = *samplePatches(image, whole, layout);
    EXPECT_EQ(s[0].clipped, c.clipped) << c.left;
    EXPECT_FALSE(s[1].clipped);
  }
}

// Samples of the given colours, none clipped.
std::vector<PatchSample> samplesOf(const std::vector<Rgb>& colours) {
  std::vector<PatchSample> s;
  for (const Rgb& c : colours) s.push_back({c, false});
  return s;
}

std::vector<Rgb> scaled(const std::vector<Rgb>& colours, double f) {
  std::vector<Rgb> out = colours;
  for (Rgb& c : out) {
    for (double& v : c) v *= f;
  }
  return out;
}

TEST(ChartFit, UsablePatchMinimumAndDegenerateSystem) {
  const std::vector<Rgb> colours = distinctColours(10);
  std::vector<PatchSample> samples = samplesOf(colours);
  const std::vector<bool> none(10, false);
  CalibrationOptions options;
  options.whiteBalance = false;
  std::string error;
  samples[0].clipped = true;
  samples[1].clipped = true;
  EXPECT_TRUE(fitColorCalibration(samples, colours, none, {}, options, error).has_value()) << error;  // 8
  std::vector<bool> excluded = none;
  excluded[2] = true;  // 7 left
  for (long long mode : {0LL, 2LL, 3LL, 9LL}) {
    options.fitMode = mode;
    EXPECT_FALSE(fitColorCalibration(samples, colours, excluded, {}, options, error).has_value());
    EXPECT_EQ(error,
              "Zu wenige verwertbare Felder (weniger als 8, Rest durch Clipping ausgeschlossen) für die "
              "Matrix-Anpassung");
  }
  options.fitMode = 1;  // white balance alone needs none
  EXPECT_TRUE(fitColorCalibration(samples, colours, excluded, {}, options, error).has_value());

  options.fitMode = 0;
  const std::vector<Rgb> same(10, Rgb{0.3, 0.3, 0.3});
  EXPECT_FALSE(fitColorCalibration(samplesOf(same), same, none, {}, options, error).has_value());
  EXPECT_EQ(error, "Die Felder reichen für eine stabile Matrix-Anpassung nicht aus (entartetes Gleichungssystem)");
  const testing::MessageLocaleGuard english(core::MessageLocale::English);
  fitColorCalibration(samplesOf(same), same, none, {}, options, error);
  EXPECT_EQ(error, "The fields do not support a stable matrix fit (degenerate system)");
  fitColorCalibration(samples, colours, excluded, {}, options, error);
  EXPECT_EQ(error, "Too few usable fields (fewer than 8, the rest excluded by clipping) for the matrix fit");
}

TEST(ChartFit, GainsPreserveWhiteAndCurve) {
  const std::vector<Rgb> colours = distinctColours(10);
  const std::vector<bool> none(10, false);
  std::string error;
  // Samples twice the targets: the matrix is 0.5 I; preserving white doubles
  // every row back to sum 1.
  CalibrationOptions options;
  options.whiteBalance = false;
  options.preserveWhite = false;
  const std::vector<PatchSample> twice = samplesOf(scaled(colours, 2.0));
  const ColorCalibration half = *fitColorCalibration(twice, colours, none, {}, options, error);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(half.matrix[k], k % 4 == 0 ? 0.5 : 0.0, 1e-12);
  options.preserveWhite = true;
  const ColorCalibration kept = *fitColorCalibration(twice, colours, none, {}, options, error);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(kept.matrix[k], 2.0 * half.matrix[k], 1e-12);

  // White balance on greys: the least-squares scale per channel; clipped
  // greys leave the gains at 1.
  std::vector<PatchSample> samples = samplesOf(colours);
  std::vector<Rgb> targets = colours;
  samples[8].rgb = {0.2, 0.4, 0.1};
  targets[8] = {0.3, 0.3, 0.3};
  options.whiteBalance = true;
  const ColorCalibration wb = *fitColorCalibration(samples, targets, none, {8}, options, error);
  EXPECT_NEAR(wb.gains[0], 1.5, 1e-12);
  EXPECT_NEAR(wb.gains[1], 0.75, 1e-12);
  EXPECT_NEAR(wb.gains[2], 3.0, 1e-12);
  samples[8].clipped = true;
  EXPECT_EQ(fitColorCalibration(samples, targets, none, {8}, options, error)->gains, (Rgb{1.0, 1.0, 1.0}));

  // Curve: with white preserved a grey predicts itself (0.97) while its target
  // is 0.5, so ln 0.5 / ln 0.97 ≈ 22.8 is held at 10: the exponent is 10,
  // which takes the grey towards its target, and the text's gamma is 0.1.
  options.whiteBalance = false;
  options.fitMode = 2;
  samples = samplesOf(colours);
  samples.push_back({{0.97, 0.97, 0.97}, false});
  targets = colours;
  targets.push_back({0.5, 0.5, 0.5});
  const ColorCalibration curve = *fitColorCalibration(samples, targets, std::vector<bool>(11, false), {10}, options, error);
  EXPECT_EQ(curve.exponent, 10.0);
  EXPECT_EQ(curve.curveGamma, 0.1);
  const Rgb out = applyCalibration(curve, {0.97, 0.97, 0.97});
  EXPECT_NEAR(out[0], std::pow(0.97, 10.0), 1e-12);
  EXPECT_NEAR(applyCalibration(curve, {-0.97, -0.97, -0.97})[1], -std::pow(0.97, 10.0), 1e-12);
  // Greys that already match: g = 1, no curve.
  targets.back() = {0.97, 0.97, 0.97};
  samples = samplesOf(targets);
  const ColorCalibration flat = *fitColorCalibration(samples, targets, std::vector<bool>(11, false), {10}, options, error);
  EXPECT_NEAR(flat.curveGamma, 1.0, 1e-9);
}

TEST(ChartFit, WhiteBalanceOnlyWithoutGainsIsTheIdentity) {
  CalibrationOptions options;
  options.fitMode = 1;
  options.whiteBalance = false;
  std::string error;
  const std::vector<Rgb> colours = distinctColours(3);
  const ColorCalibration cal = *fitColorCalibration(samplesOf(scaled(colours, 3.0)), colours,
                                                    std::vector<bool>(3, false), {0}, options, error);
  EXPECT_EQ(cal.gains, (Rgb{1.0, 1.0, 1.0}));
  EXPECT_EQ(cal.matrix, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(cal.exponent, 1.0);
  EXPECT_FALSE(cal.hasWarp());
  EXPECT_EQ(applyCalibration(cal, {0.25, -2.0, 7.0}), (Rgb{0.25, -2.0, 7.0}));
}

TEST(ChartFit, FineCorrectionMovesPredictionsOntoTargets) {
  // A nonlinear camera (squared greens) leaves errors after the matrix; the
  // fine correction takes them out at the patches and leaves far colours.
  const std::vector<Rgb> colours = distinctColours(24);
  std::vector<Rgb> measured = colours;
  for (Rgb& c : measured) c[1] = c[1] * c[1] + 0.05;
  CalibrationOptions options;
  options.whiteBalance = false;
  options.preserveWhite = false;
  std::string error;
  const ColorCalibration matrixOnly = *fitColorCalibration(samplesOf(measured), colours, std::vector<bool>(24, false),
                                                           {}, options, error);
  options.fitMode = 3;
  options.fineRange = 0.3;
  options.fineSmoothing = 0.0;
  const ColorCalibration fine = *fitColorCalibration(samplesOf(measured), colours, std::vector<bool>(24, false), {},
                                                     options, error);
  ASSERT_TRUE(fine.hasWarp());
  EXPECT_EQ(fine.warp.centres.size(), 24u);
  EXPECT_EQ(fine.warp.lightnessBinding, 0.8f);
  double before = 0.0;
  double after = 0.0;
  for (std::size_t i = 0; i < 24; ++i) {
    before += scorePatch(applyCalibration(matrixOnly, measured[i]), colours[i]).deltaE76;
    after += scorePatch(applyCalibration(fine, measured[i]), colours[i]).deltaE76;
  }
  EXPECT_GT(before, 24 * 0.5);
  EXPECT_LT(after, 24 * 0.05);
  // Beyond the range of every centre nothing moves.
  const Rgb far{40.0, -30.0, 80.0};
  const Rgb a = applyCalibration(matrixOnly, far);
  const Rgb b = applyCalibration(fine, far);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], 1e-4 * std::fabs(a[c]));
}

TEST(ChartFit, RowKernelEqualsTheOneColourTransform) {
  const std::vector<Rgb> colours = distinctColours(24);
  std::vector<Rgb> measured = colours;
  for (Rgb& c : measured) c = {0.9 * c[0] + 0.1 * c[1], c[1] * c[1] + 0.05, 0.8 * c[2]};
  measured[20] = {0.3, 0.3, 0.3};
  std::string error;
  // A narrow row with a short range: most centres miss the row's colours
  // altogether and are passed over, which must not change a value.
  struct Case {
    long long mode;
    double range;
    float spread;
  };
  for (const Case& k : std::vector<Case>{{0, 0.25, 1.0f}, {2, 0.25, 1.0f}, {3, 0.25, 1.0f}, {3, 0.05, 0.05f}}) {
    CalibrationOptions options;
    options.fitMode = k.mode;
    options.fineRange = k.range;
    const ColorCalibration cal =
        *fitColorCalibration(samplesOf(measured), colours, std::vector<bool>(24, false), {20}, options, error);
    for (int channels = 1; channels <= 4; ++channels) {
      SCOPED_TRACE("mode " + std::to_string(k.mode) + ", range " + std::to_string(k.range) + ", channels " +
                   std::to_string(channels));
      constexpr int kColumns = 256;
      std::vector<float> in(static_cast<std::size_t>(kColumns * channels));
      for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = 0.3f + k.spread * (static_cast<float>((i * 37) % 101) / 90.0f - 0.35f);
      }
      std::vector<float> out(in.size(), -7.0f);
      applyCalibrationRow(cal, in.data(), out.data(), kColumns, channels);
      for (int x = 0; x < kColumns; ++x) {
        const float* p = in.data() + x * channels;
        const Rgb want = applyCalibration(
            cal, {p[0], channels >= 2 ? p[1] : 0.0, channels >= 3 ? p[2] : 0.0});
        for (int c = 0; c < std::min(channels, 3); ++c) {
          ASSERT_EQ(out[static_cast<std::size_t>(x * channels + c)], static_cast<float>(want[c])) << x;
        }
        if (channels == 4) {
          ASSERT_EQ(out[static_cast<std::size_t>(x * 4 + 3)], p[3]);
        }
      }
    }
  }
}

TEST(ChartFit, RowKernelMatchesItsOnePixelRowBitForBit) {
  // A row of the matrix without curve or fine correction against the same
  // row run one pixel at a time (a one-pixel row takes the pixel loop alone),
  // every sample's bits: rows off the four-pixel groups, NaN with payloads of
  // either sign, infinities, both zeros, subnormals and values past float's
  // range once multiplied, with gains of 0 (0 times infinity), negative matrix
  // entries and the fitted transform.
  const std::vector<Rgb> colours = distinctColours(24);
  std::vector<Rgb> measured = colours;
  for (Rgb& c : measured) c = {0.9 * c[0] + 0.1 * c[1], c[1] * c[1] + 0.05, 0.8 * c[2]};
  std::string error;
  ColorCalibration fitted =
      *fitColorCalibration(samplesOf(measured), colours, std::vector<bool>(24, false), {20}, {}, error);
  ColorCalibration mixing;
  mixing.gains = {1.25, 0.0, 0.7};
  mixing.matrix = {1.5, -0.25, -0.25, -1e30, 1.0, 2.0, 0.1, 0.2, -3e38};
  ColorCalibration identity;
  const std::array<std::uint32_t, 4> payloads = {0x7FC12345u, 0xFFA00001u, 0xFFC00000u, 0x7F800001u};
  struct Case {
    const char* name;
    const ColorCalibration* cal;
  };
  for (const Case& k : {Case{"fitted", &fitted}, Case{"mixing", &mixing}, Case{"identity", &identity}}) {
    for (const int columns : {1, 3, 4, 5, 7, 8, 13, 256}) {
      for (int channels = 1; channels <= 4; ++channels) {
        SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(columns) + " columns, " + std::to_string(channels) +
                     " channels");
        const auto samples = static_cast<std::size_t>(columns * channels);
        std::vector<float> in(samples);
        for (std::size_t i = 0; i < samples; ++i) {
          const int x = static_cast<int>(i) / channels;
          const int c = static_cast<int>(i) % channels;
          in[i] = (x + c) % 9 == 4 ? std::bit_cast<float>(payloads[static_cast<std::size_t>(x + c) % payloads.size()])
                                   : testing::edgeSample(x, columns, c);
        }
        std::vector<float> row(samples, -7.0f);
        std::vector<float> one(samples, -7.0f);
        applyCalibrationRow(*k.cal, in.data(), row.data(), columns, channels);
        for (int x = 0; x < columns; ++x) {
          const std::size_t at = static_cast<std::size_t>(x * channels);
          applyCalibrationRow(*k.cal, in.data() + at, one.data() + at, 1, channels);
        }
        int wrong = 0;
        for (std::size_t i = 0; i < samples; ++i) {
          if (std::bit_cast<std::uint32_t>(row[i]) != std::bit_cast<std::uint32_t>(one[i]) && wrong++ < 5) {
            ADD_FAILURE() << "sample " << i << ": " << std::hex << std::bit_cast<std::uint32_t>(row[i])
                          << " instead of " << std::bit_cast<std::uint32_t>(one[i]);
          }
        }
        EXPECT_EQ(wrong, 0);
      }
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
