// The colour checker node: a chart rendered from the reference values through
// a known camera calibrates back (24 report lines, a 12-number matrix text,
// small mean errors, a 33-point LUT); its matrix text drives the colour matrix
// node to the same pixels under a German process locale; the curve takes the
// grey patches nearer their targets, and its 13th number; white balance only
// without gains as the identity (image, text, LUT); LUT sizes; every LUT point
// bit for bit against the fitted transform of its colour; channel rules;
// camera matching; the errors (corners, camera A, empty image, unreadable
// file); report lines cut at a code-point boundary.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "core/lut3d.h"
#include "core/messages.h"
#include "nodes/grading/chart_calibration.h"
#include "nodes/grading/color_chart.h"
#include "runtime/registration_lists.h"
#include "tests/support/german_locale.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/temp_folder.h"
#include "tests/support/text_file.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
using Rgb = std::array<double, 3>;

// A camera that mixes the channels (rows summing to 1) and scales them.
Rgb camera(const Rgb& c) {
  return {0.9 * (0.80 * c[0] + 0.15 * c[1] + 0.05 * c[2]), 1.0 * (0.10 * c[0] + 0.85 * c[1] + 0.05 * c[2]),
          0.7 * (0.05 * c[0] + 0.10 * c[1] + 0.85 * c[2])};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  for (double v; in >> v;) out.push_back(v);
  return out;
}

bool validUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

class ColorChecker : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  // The 24-patch chart filling a 300 x 260 image, seen through the camera
  // whose values are then raised to `tone`.
  core::Value chart(int channels = 3, double tone = 1.0) {
    const ChartLayout layout = builtinChartLayout(0);
    return testing::imageValue(env, testing::makeImage(env.pool, 300, 260, channels, [&](int x, int y, int c) {
                                 if (c == 3) return 0.25f + 0.001f * static_cast<float>(x % 7);
                                 const std::size_t i = static_cast<std::size_t>((y * 4 / 260) * 6 + x * 6 / 300);
                                 const double v = camera(labD50ToLinearRgb(layout.patches[i].lab))[c];
                                 return static_cast<float>(std::pow(v, tone));
                               }));
  }
  core::Value flat(int channels, float value, int width = 300, int height = 260) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels,
                                                       [value](int x, int, int c) { return value + 0.01f * c + 0.0001f * x; }));
  }
  testing::NodeRun run(std::vector<core::Value> inputs, const Params& params = {}) {
    if (inputs.size() < 2) inputs.emplace_back();
    return testing::runNode(env, "velto.color.colorchecker", std::move(inputs), params);
  }
  static std::string text(const testing::NodeRun& r, int index) { return *r.output(index).getString(); }
  static double scalar(const testing::NodeRun& r, int index) { return *r.output(index).getIf<double>(); }

  testing::NodeTestEnv env;
};

TEST_F(ColorChecker, RenderedChartCalibratesBack) {
  const core::Value in = chart();
  const testing::NodeRun r = run({in}, {{"mode", 1LL}});
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  const std::vector<std::string> report = lines(text(r, 3));
  ASSERT_EQ(report.size(), 24u);
  EXPECT_EQ(report[0].rfind("1 Dark Skin: (", 0), 0u) << report[0];
  EXPECT_EQ(report[23].rfind("24 Black: (", 0), 0u) << report[23];
  EXPECT_NE(report[0].find(")→("), std::string::npos);
  EXPECT_EQ(numbers(text(r, 1)).size(), 12u);
  EXPECT_LT(scalar(r, 2), 0.5);
  EXPECT_LT(scalar(r, 4), 0.5);
  const core::Lut3d* lut = r.output(5).getIf<core::Lut3d>();
  ASSERT_NE(lut, nullptr);
  EXPECT_EQ(lut->size, 33);
  EXPECT_EQ(lut->data.size(), 33u * 33u * 33u * 3u);
  // The corrected image: a mid-grey patch comes back to its reference.
  const Rgb grey = labD50ToLinearRgb(builtinChartLayout(0).patches[21].lab);
  const core::ImageBuffer& out = *r.image();
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out.pixel(3 * 50 + 25, 3 * 65 + 30, c), grey[c], 0.01);
}

TEST_F(ColorChecker, MatrixTextDrivesTheColourMatrixUnderAGermanLocale) {
  const testing::GermanProcessLocale german;
  const core::Value in = chart(4);
  for (long long fitMode : {0LL, 2LL}) {
    SCOPED_TRACE(fitMode);
    const testing::NodeRun checker = run({in}, {{"mode", 1LL}, {"fitMode", fitMode}});
    ASSERT_FALSE(checker.ctx->errorSet) << checker.ctx->error;
    const std::string matrix = text(checker, 1);
    EXPECT_EQ(matrix.find(','), std::string::npos) << matrix;
    EXPECT_EQ(matrix.find('\n'), std::string::npos);
    const std::vector<double> values = numbers(matrix);
    ASSERT_EQ(values.size(), fitMode == 2 ? 13u : 12u) << matrix;
    EXPECT_EQ(lines(text(checker, 3))[0].find("0,"), std::string::npos);

    const core::Value textValue =
        core::makeValue<std::string>(env.types.findById(env.builtin.text.id), std::string(matrix));
    const testing::NodeRun applied = testing::runNode(env, "velto.color.matrix", {in, textValue});
    ASSERT_FALSE(applied.ctx->errorSet) << applied.ctx->error;
    const core::ImageBuffer& a = *checker.image();
    const core::ImageBuffer& b = *applied.image();
    for (int y : {0, 100, 259}) {
      for (int x : {0, 130, 299}) {
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(b.pixel(x, y, c), a.pixel(x, y, c), 2e-5) << x << "," << y;
      }
    }
  }
}

// A camera with a tone curve that the matrix cannot undo: the fitted curve
// takes the grey patches (the chart's bottom row) nearer their targets than
// the matrix alone, in the node's image and through its text in the colour
// matrix node.
TEST_F(ColorChecker, TheCurveTakesTheGreyPatchesNearerTheirTargets) {
  const std::vector<ChartPatch>& patches = builtinChartLayout(0).patches;
  // The mean colour error of the six grey patches, as the report scores it.
  const auto greyError = [&](const core::ImageBuffer& image) {
    double sum = 0.0;
    for (int column = 0; column < 6; ++column) {
      const Rgb target = labD50ToLinearRgb(patches[static_cast<std::size_t>(18 + column)].lab);
      Rgb corrected{};
      for (int c = 0; c < 3; ++c) corrected[c] = image.pixel(column * 50 + 25, 3 * 65 + 32, c);
      sum += scorePatch(corrected, target).deltaE76;
    }
    return sum / 6.0;
  };
  for (double tone : {0.6, 1.5}) {
    SCOPED_TRACE(tone);
    const core::Value in = chart(3, tone);
    const testing::NodeRun matrix = run({in}, {{"mode", 1LL}});
    const testing::NodeRun curve = run({in}, {{"mode", 1LL}, {"fitMode", 2LL}});
    ASSERT_FALSE(curve.ctx->errorSet) << curve.ctx->error;
    const double before = greyError(*matrix.image());
    const double after = greyError(*curve.image());
    EXPECT_LT(after, 0.5 * before) << before << " " << after;

    const core::Value textValue =
        core::makeValue<std::string>(env.types.findById(env.builtin.text.id), text(curve, 1));
    const testing::NodeRun applied = testing::runNode(env, "velto.color.matrix", {in, textValue});
    ASSERT_FALSE(applied.ctx->errorSet) << applied.ctx->error;
    EXPECT_NEAR(greyError(*applied.image()), after, 1e-3);
  }
}

TEST_F(ColorChecker, CurveWritesThirteenNumbers) {
  const testing::NodeRun r = run({chart()}, {{"mode", 1LL}, {"fitMode", 2LL}});
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  const std::vector<double> values = numbers(text(r, 1));
  ASSERT_EQ(values.size(), 13u);
  EXPECT_GE(values[12], 0.1);
  EXPECT_LE(values[12], 10.0);
}

TEST_F(ColorChecker, WhiteBalanceOnlyWithoutGainsIsTheIdentity) {
  const core::Value in = flat(4, 0.3f);
  for (long long lutSize : {0LL, 1LL, 2LL}) {
    const testing::NodeRun r =
        run({in}, {{"mode", 1LL}, {"fitMode", 1LL}, {"whiteBalance", false}, {"lutSize", lutSize}});
    ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
    EXPECT_EQ(text(r, 1),
              "1.000000 0.000000 0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 1.000000 1.000000 1.000000 "
              "1.000000");
    const core::ImageBuffer& a = *testing::valueImage(in);
    const core::ImageBuffer& b = *r.image();
    for (int x : {0, 255, 256, 299}) {
      for (int c = 0; c < 4; ++c) EXPECT_EQ(b.pixel(x, 259, c), a.pixel(x, 259, c));
    }
    const core::Lut3d& lut = *r.output(5).getIf<core::Lut3d>();
    const int n = lutSize == 0 ? 17 : lutSize == 2 ? 65 : 33;
    ASSERT_EQ(lut.size, n);
    ASSERT_EQ(lut.data.size(), static_cast<std::size_t>(n) * n * n * 3);
    for (int i : {0, 1, n / 2, n - 1}) {
      const float e = static_cast<float>(i) / static_cast<float>(n - 1);
      const std::size_t at = ((static_cast<std::size_t>(n - 1) * n + i) * n + 0) * 3;  // b = n-1, g = i, r = 0
      EXPECT_NEAR(lut.data[at], 0.0f, 1e-6f);
      EXPECT_NEAR(lut.data[at + 1], e, 2e-6f);
      EXPECT_NEAR(lut.data[at + 2], 1.0f, 2e-6f);
    }
  }
}

TEST_F(ColorChecker, TheLutIsTheCalibrationOfEveryGridPointBitForBit) {
  // Every grid point of the LUT output, bit for bit, is the fitted transform
  // of the decoded grid colour narrowed to float and encoded one sample at a
  // time, for each fit (with the curve bending the greys and the fine
  // correction on), every LUT size and a chart seen with and without alpha.
  struct Case {
    long long fitMode;
    bool whiteBalance;
    double tone;
    long long lutSize;
    int channels;
  };
  const Case cases[] = {{0, true, 1.0, 0, 3}, {0, false, 1.3, 2, 4}, {1, true, 0.8, 1, 3},
                        {2, true, 1.4, 0, 4}, {2, true, 0.7, 2, 3}, {3, true, 1.2, 0, 3},
                        {3, false, 1.0, 1, 4}};
  const ChartLayout layout = builtinChartLayout(0);
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "fit " << k.fitMode << (k.whiteBalance ? ", white balance" : "")
                                      << ", tone " << k.tone << ", LUT size " << k.lutSize << ", " << k.channels
                                      << " channels");
    const core::Value in = chart(k.channels, k.tone);
    const testing::NodeRun r = run({in}, {{"mode", 1LL},
                                          {"fitMode", k.fitMode},
                                          {"whiteBalance", k.whiteBalance},
                                          {"lutSize", k.lutSize}});
    ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
    const std::optional<std::vector<PatchSample>> samples =
        samplePatches(*testing::valueImage(in), ChartCorners{{0, 1, 1, 0}, {0, 0, 1, 1}}, layout);
    ASSERT_TRUE(samples.has_value());
    std::vector<Rgb> targets;
    for (const ChartPatch& patch : layout.patches) targets.push_back(labD50ToLinearRgb(patch.lab));
    CalibrationOptions options;
    options.whiteBalance = k.whiteBalance;
    options.fitMode = k.fitMode;
    std::string error;
    const std::optional<ColorCalibration> cal = fitColorCalibration(
        *samples, targets, std::vector<bool>(samples->size(), false), layout.neutralIndices, options, error);
    ASSERT_TRUE(cal.has_value()) << error;
    ASSERT_EQ(cal->hasWarp(), k.fitMode == 3);
    ASSERT_EQ(cal->exponent != 1.0, k.fitMode == 2);

    const core::Lut3d& lut = *r.output(5).getIf<core::Lut3d>();
    const int n = k.lutSize == 0 ? 17 : k.lutSize == 2 ? 65 : 33;
    ASSERT_EQ(lut.size, n);
    ASSERT_EQ(lut.data.size(), static_cast<std::size_t>(n) * n * n * 3);
    const auto axis = [n](int i) { return decodeSrgbMirrored(static_cast<float>(i) / static_cast<float>(n - 1)); };
    int wrong = 0;
    std::size_t at = 0;
    for (int b = 0; b < n; ++b) {
      for (int g = 0; g < n; ++g) {
        for (int red = 0; red < n; ++red) {
          const Rgb v = applyCalibration(*cal, {axis(red), axis(g), axis(b)});
          for (int c = 0; c < 3; ++c, ++at) {
            const float want = encodeSrgbMirrored(static_cast<float>(v[static_cast<std::size_t>(c)]));
            if (std::bit_cast<std::uint32_t>(lut.data[at]) != std::bit_cast<std::uint32_t>(want) && wrong++ < 5) {
              ADD_FAILURE() << "point " << red << "," << g << "," << b << " channel " << c << ": " << lut.data[at]
                            << " instead of " << want;
            }
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(ColorChecker, ChannelRulesAndClippedPatches) {
  // One channel: g = b = 0 clips every patch, white balance keeps its gains
  // at 1 and only channel 0 is written.
  const core::Value grey = flat(1, 0.4f);
  const testing::NodeRun r = run({grey}, {{"mode", 1LL}, {"fitMode", 1LL}});
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  ASSERT_EQ(r.image()->desc.channels, 1);
  EXPECT_EQ(r.image()->pixel(299, 259, 0), testing::valueImage(grey)->pixel(299, 259, 0));
  const std::vector<std::string> report = lines(text(r, 3));
  ASSERT_EQ(report.size(), 24u);
  EXPECT_EQ(report[0].rfind("1 Dark Skin: (0.4", 0), 0u) << report[0];
  for (const std::string& line : report) {
    EXPECT_EQ(line.substr(line.size() - 27), " (geklemmt, ausgeschlossen)") << line;
  }
  const testing::MessageLocaleGuard english(core::MessageLocale::English);
  const std::string englishReport = text(run({grey}, {{"mode", 1LL}, {"fitMode", 1LL}}), 3);
  EXPECT_EQ(lines(englishReport)[5].substr(lines(englishReport)[5].size() - 20), " (clipped, excluded)");
}

TEST_F(ColorChecker, CameraMatching) {
  const core::Value in = chart(3);
  const testing::NodeRun same = run({in, in}, {{"mode", 1LL}, {"target", 1LL}});
  ASSERT_FALSE(same.ctx->errorSet) << same.ctx->error;
  EXPECT_LT(scalar(same, 2), 1e-3);
  const std::string missing = "Für „Kamera B auf Kamera A“ fehlt die Tafelaufnahme von Kamera A (zweiter Eingang)";
  EXPECT_EQ(run({in}, {{"target", 1LL}}).ctx->error, missing);
  EXPECT_EQ(run({in, flat(3, 0.5f, 0, 0)}, {{"target", 1LL}}).ctx->error, missing);
  const testing::NodeRun badA = run({in, in}, {{"target", 1LL}, {"ax2", 0.0}, {"ax3", 0.0}});
  EXPECT_EQ(badA.ctx->error, "Die vier Eckpunkte der Tafel von Kamera A ergeben kein gültiges Viereck");
  const testing::MessageLocaleGuard english(core::MessageLocale::English);
  EXPECT_EQ(run({in}, {{"target", 1LL}}).ctx->error,
            "\"Camera B to camera A\" needs the chart shot of camera A (second input)");
}

TEST_F(ColorChecker, Errors) {
  const core::Value in = chart();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string corners = "Die vier Eckpunkte ergeben kein gültiges Viereck";
  for (const Params& p : std::vector<Params>{{{"x1", nan}},
                                              {{"y3", std::numeric_limits<double>::infinity()}},
                                              {{"x1", 0.5}, {"x2", 0.5}, {"x3", 0.5}, {"x4", 0.5}, {"y1", 0.5},
                                               {"y2", 0.5}, {"y3", 0.5}, {"y4", 0.5}}}) {
    const testing::NodeRun r = run({in}, p);
    EXPECT_EQ(r.ctx->error, corners);
    for (bool written : r.ctx->written) EXPECT_FALSE(written);
  }
  EXPECT_EQ(run({flat(3, 0.5f, 0, 0)}).ctx->error, "Eingang 'image' enthält ein leeres Bild");
  EXPECT_EQ(run({in}, {{"chartType", 1LL}, {"referenceFile", std::string("/nonexistent/ref.csv")}}).ctx->error,
            "Referenzdatei nicht lesbar: /nonexistent/ref.csv");
  // A flat grey photo: every patch the same colour, so no matrix can be fitted.
  const core::Value constant = testing::imageValue(
      env, testing::makeImage(env.pool, 300, 260, 3, [](int, int, int c) { return 0.4f + 0.1f * c; }));
  EXPECT_EQ(run({constant}, {{"mode", 1LL}}).ctx->error,
            "Die Felder reichen für eine stabile Matrix-Anpassung nicht aus (entartetes Gleichungssystem)");
  const testing::MessageLocaleGuard english(core::MessageLocale::English);
  EXPECT_EQ(run({in}, {{"x1", nan}}).ctx->error, "The four corner points do not form a valid quadrilateral");
}

TEST_F(ColorChecker, ReportLineCutAtACodePointBoundary) {
  const testing::TempFolder folder("checker_report");
  const std::string path = (folder.path() / "chart.csv").string();
  std::string longName;
  for (int i = 0; i < 200; ++i) longName += "Δ";  // two bytes each
  testing::writeTextFile(path, longName + ",50,0,0\nB,60,1,1\nC,70,20,0\nD,40,0,-30\n");
  const testing::NodeRun r = run({chart()}, {{"mode", 1LL},
                                             {"fitMode", 1LL},
                                             {"chartType", 1LL},
                                             {"referenceFile", path},
                                             {"gridCols", 2LL},
                                             {"gridRows", 2LL}});
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  const std::string report = text(r, 3);
  EXPECT_TRUE(validUtf8(report));
  // "1 " and 158 whole letters: 318 bytes of text, then the line feed makes
  // 319. A cut at byte 318 would split the 159th letter.
  std::string kept = "1 ";
  for (int i = 0; i < 158; ++i) kept += "Δ";
  EXPECT_EQ(report.substr(0, 319), kept + "\n");
  EXPECT_EQ(report.substr(319, 6), "2 B: (");
  EXPECT_EQ(lines(report).size(), 4u);  // the cut line keeps its line feed

  // An odd limit for the text: "1 x" and 158 letters fill 319 bytes, so the
  // last letter goes and the line is 318 bytes with its line feed.
  testing::writeTextFile(path, "x" + longName + ",50,0,0\nB,60,1,1\nC,70,20,0\nD,40,0,-30\n");
  const testing::NodeRun odd = run({chart()}, {{"mode", 1LL},
                                               {"fitMode", 1LL},
                                               {"chartType", 1LL},
                                               {"referenceFile", path},
                                               {"gridCols", 2LL},
                                               {"gridRows", 2LL}});
  ASSERT_FALSE(odd.ctx->errorSet) << odd.ctx->error;
  const std::string oddReport = text(odd, 3);
  std::string oddKept = "1 x";
  for (int i = 0; i < 157; ++i) oddKept += "Δ";
  EXPECT_EQ(oddReport.substr(0, 318), oddKept + "\n");
  EXPECT_EQ(lines(oddReport).size(), 4u);
}

}  // namespace
}  // namespace velto::nodes::detail
