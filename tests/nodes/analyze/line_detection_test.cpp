// Straight line detection (mask building, Hough voting with the seeded
// consensus fit, the line list) and the guide-lines node that draws its result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/color.h"
#include "nodes/analyze/line_detection.h"
#include "tests/nodes/analyze/analyze_test_support.h"
#include "tests/support/german_locale.h"

namespace velto::nodes::detail {
namespace {

// A w x h mask with the pixels of rows `rows` set in columns x0..x1.
std::vector<std::uint8_t> rowMask(int w, int h, std::vector<int> const& rows, int x0, int x1) {
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
  for (int y : rows) {
    for (int x = x0; x <= x1; ++x) mask[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] = 1;
  }
  return mask;
}

struct DetectCase {
  const char* name;
  std::vector<int> rows;
  int expectedCount;
  int orientation;
  double minLength;
  double minSpacing;
  std::vector<double> lineYs;  // y of each line found, in order
};

TEST(LineDetection, HoughCasesOnRowMasks) {
  const std::vector<DetectCase> cases = {
      {"one row", {50}, 1, 0, 0.4, 0.1, {50}},
      {"vertical only", {50}, 1, 2, 0.4, 0.1, {}},
      {"too short after every pass", {50}, 1, 0, 0.6, 0.1, {}},
      {"two rows, the smaller bin first", {20, 80}, 2, 0, 0.4, 0.1, {20, 80}},
      {"two rows closer than the spacing", {20, 80}, 2, 0, 0.4, 0.7, {20}},
      {"horizontal only", {20, 80}, 2, 1, 0.4, 0.1, {20, 80}},
  };
  for (DetectCase const& c : cases) {
    SCOPED_TRACE(c.name);
    const LineDetectParams params{c.expectedCount, c.orientation, c.minLength, c.minSpacing, 0.0};
    const std::vector<DetectedLine> lines = detectLines(rowMask(200, 100, c.rows, 0, 99), 200, 100, params);
    ASSERT_EQ(lines.size(), c.lineYs.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].y1, c.lineYs[i]);
      EXPECT_EQ(lines[i].y2, c.lineYs[i]);
      EXPECT_EQ(lines[i].inliers, 100);
    }
  }
}

TEST(LineDetection, OneRowGivesTheExactRecord) {
  const std::vector<DetectedLine> lines =
      detectLines(rowMask(200, 100, {50}, 0, 99), 200, 100, LineDetectParams{1, 0, 0.4, 0.1, 0.0});
  ASSERT_EQ(lines.size(), 1u);
  const DetectedLine& l = lines[0];
  EXPECT_EQ(l.nx, 0.0);
  EXPECT_TRUE(std::signbit(l.nx));
  EXPECT_EQ(l.ny, 1.0);
  EXPECT_EQ(l.offset, -50.0);
  EXPECT_EQ(l.x1, 99.0);
  EXPECT_EQ(l.y1, 50.0);
  EXPECT_EQ(l.x2, 0.0);
  EXPECT_EQ(l.y2, 50.0);
  EXPECT_EQ(l.inliers, 100);
  EXPECT_EQ(l.thickness, 0.0);
  EXPECT_EQ(l.score, 1.0);
}

TEST(LineDetection, DegenerateInputsGiveNoLines) {
  const LineDetectParams params{1, 0, 0.0, 0.0, 0.0};
  // Seven pixels can never reach the eight votes of a peak.
  EXPECT_TRUE(detectLines(rowMask(200, 100, {50}, 0, 6), 200, 100, params).empty());
  EXPECT_EQ(detectLines(rowMask(200, 100, {50}, 0, 7), 200, 100, params).size(), 1u);
  EXPECT_TRUE(detectLines(rowMask(200, 100, {50}, 0, 99), 0, 100, params).empty());
  EXPECT_TRUE(detectLines(rowMask(200, 100, {50}, 0, 99), 200, 100, LineDetectParams{0, 0, 0.0, 0.0, 0.0}).empty());
  // A mask shorter than its stated size is not read past its end.
  EXPECT_TRUE(detectLines(rowMask(20, 10, {5}, 0, 19), 200, 100, params).empty());
}

TEST(LineDetection, ResultsRepeatAndVoteInParallelIdentically) {
  // A slanted thick line and a dense noisy field: the consensus fit runs on
  // many band points, and the drawn samples decide the result.
  const int w = 300, h = 260;
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(w) * h, 0);
  for (int x = 0; x < w; ++x) {
    for (int t = -1; t <= 1; ++t) {
      const int y = 30 + x * 2 / 3 + t;
      if (y >= 0 && y < h) mask[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = 1;
    }
  }
  for (int i = 0; i < w * h; i += 37) mask[static_cast<std::size_t>(i)] = 1;
  const LineDetectParams params{3, 0, 0.2, 0.1, 0.0};
  const std::vector<DetectedLine> a = detectLines(mask, w, h, params);
  const std::vector<DetectedLine> b = detectLines(mask, w, h, params);
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const std::vector<DetectedLine> c = detectLines(ctx, mask, w, h, params);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(formatLineList(a), formatLineList(b));
  EXPECT_EQ(formatLineList(a), formatLineList(c));
  EXPECT_NEAR(std::atan2(a[0].y2 - a[0].y1, a[0].x2 - a[0].x1), std::atan2(-2.0, -3.0), 0.02);
}

TEST(LineDetection, SeededGeneratorAndIndexDrawsArePinned) {
  std::mt19937_64 gen(0xa17ed0a1c0ffeeULL);
  EXPECT_EQ(gen(), 0xc1e547f0363f34a8ULL);
  EXPECT_EQ(gen(), 0x68ee9866ae6c2b35ULL);
  EXPECT_EQ(gen(), 0x8c53b32fa2b160a6ULL);
  // Low 7 bits for 100 points (values of 100 and more drawn again), low 2 bits for 3.
  EXPECT_EQ(lineSampleDraws(100, 6), (std::vector<std::size_t>{40, 53, 38, 13, 26, 92}));
  EXPECT_EQ(lineSampleDraws(3, 6), (std::vector<std::size_t>{0, 1, 2, 1, 2, 0}));
}

TEST(LineDetection, LineListIsLocaleIndependent) {
  DetectedLine line;
  line.x1 = 1.0;
  line.y1 = 2.0;
  line.x2 = 3.456;
  line.y2 = 4.0;
  DetectedLine second;
  second.x1 = 10.0;
  second.y1 = 20.5;
  second.x2 = 300.0;
  second.y2 = 22.25;
  testing::GermanProcessLocale german;
  EXPECT_EQ(formatLineList({line}), "1.00,2.00,3.46,4.00");
  EXPECT_EQ(formatLineList({second, line}), "10.00,20.50,300.00,22.25;1.00,2.00,3.46,4.00");
  EXPECT_EQ(formatLineList({}), "");
}

TEST(LineMask, ModesOnSmallPlanes) {
  const int w = 40, h = 30;
  const auto n = static_cast<std::size_t>(w * h);
  // Mode 2 reads the first channel against 0.5.
  std::vector<float> two(n * 2, 0.0f);
  two[2 * 5] = 0.5f;
  two[2 * 6] = 0.49f;
  two[2 * 7 + 1] = 1.0f;
  const std::vector<std::uint8_t> m2 = buildLineMask(two, w, h, 2, 2, {});
  EXPECT_EQ(m2[5], 1);
  EXPECT_EQ(m2[6], 0);
  EXPECT_EQ(m2[7], 0);
  // Any other mode value is the mask mode as well.
  EXPECT_EQ(buildLineMask(two, w, h, 2, 7, {}), m2);

  // Mode 1: a uniform plane has no top-hat, so the threshold floor keeps it empty;
  // a one-pixel bright row on grey (under 1 % of the pixels) is found.
  {
    const int s = 100;
    std::vector<float> grey(static_cast<std::size_t>(s * s) * 3, 0.3f);
    EXPECT_EQ(buildLineMask(grey, s, s, 3, 1, {}), std::vector<std::uint8_t>(grey.size() / 3, 0));
    for (int x = 20; x < 80; ++x) {
      for (int c = 0; c < 3; ++c) grey[(static_cast<std::size_t>(12 * s + x)) * 3 + static_cast<std::size_t>(c)] = 0.9f;
    }
    const std::vector<std::uint8_t> m1 = buildLineMask(grey, s, s, 3, 1, {});
    for (int y = 0; y < s; ++y) {
      for (int x = 0; x < s; ++x) {
        EXPECT_EQ(m1[static_cast<std::size_t>(y * s + x)], y == 12 && x >= 20 && x < 80 ? 1 : 0) << x << "," << y;
      }
    }
  }

  // Mode 0: a grey target has hue 0, so a reddish pixel within the tolerance matches.
  std::vector<float> rgb(n * 3, 0.05f);
  float* p = rgb.data() + (static_cast<std::size_t>(3 * w + 4)) * 3;
  p[0] = 0.9f, p[1] = 0.2f, p[2] = 0.25f;  // hue about 356 degrees
  float* q = rgb.data() + (static_cast<std::size_t>(3 * w + 8)) * 3;
  q[0] = 0.2f, q[1] = 0.9f, q[2] = 0.2f;  // green
  LineMaskParams grayTarget;
  grayTarget.r = grayTarget.g = grayTarget.b = 0.5f;
  const std::vector<std::uint8_t> m0 = buildLineMask(rgb, w, h, 3, 0, grayTarget);
  EXPECT_EQ(m0[static_cast<std::size_t>(3 * w + 4)], 1);
  EXPECT_EQ(m0[static_cast<std::size_t>(3 * w + 8)], 0);
  EXPECT_EQ(m0[0], 0);  // unsaturated background

  EXPECT_TRUE(buildLineMask({}, 0, 10, 3, 0, {}).empty());
}

TEST(LineMask, NonFiniteValuesGiveDefinedMasks) {
  const int w = 37, h = 23;
  const auto n = static_cast<std::size_t>(w * h);
  const float specials[] = {kNaN, kInf, -kInf};
  for (float special : specials) {
    std::vector<float> plane(n * 4);
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = (i % 7 == 3) ? special : 0.1f * static_cast<float>(i % 5);
    for (int mode = 0; mode < 3; ++mode) {
      const std::vector<std::uint8_t> mask = buildLineMask(plane, w, h, 4, mode, {});
      ASSERT_EQ(mask.size(), n);
      for (std::uint8_t m : mask) EXPECT_LE(m, 1);
      detectLines(mask, w, h, LineDetectParams{});
    }
  }
}

TEST(LineMask, MinMaxFilterMatchesTheDirectWindow) {
  const int w = 13, h = 9;
  std::vector<float> v(static_cast<std::size_t>(w * h));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = testing::hashedUnit(static_cast<int>(i), 3, 0, 7) - 0.5f;
  v[20] = kNaN;
  v[40] = kInf;
  for (bool takeMax : {false, true}) {
    const std::vector<float> out = minMaxFilter5x5(v.data(), v.data() + v.size(), w, h, takeMax);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        float m = takeMax ? -kInf : kInf;
        for (int dy = -2; dy <= 2; ++dy) {
          for (int dx = -2; dx <= 2; ++dx) {
            const float s = v[static_cast<std::size_t>(std::clamp(y + dy, 0, h - 1) * w + std::clamp(x + dx, 0, w - 1))];
            m = takeMax ? (s > m ? s : m) : (s < m ? s : m);
          }
        }
        EXPECT_EQ(out[static_cast<std::size_t>(y * w + x)], m) << x << "," << y;
      }
    }
  }
  EXPECT_TRUE(minMaxFilter5x5(v.data(), v.data(), 0, 5, false).empty());
}

// The 5 x 5 window of (x, y) scanned row by row, edges clamped: what the
// filter must give bit for bit (a value replaces the running one only when
// strictly smaller or larger, so the sign of an equal zero is the first one met).
float directWindow(std::vector<float> const& v, int w, int h, int x, int y, bool takeMax) {
  float m = takeMax ? -kInf : kInf;
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      const float s = v[static_cast<std::size_t>(std::clamp(y + dy, 0, h - 1)) * static_cast<std::size_t>(w) +
                        static_cast<std::size_t>(std::clamp(x + dx, 0, w - 1))];
      m = takeMax ? (s > m ? s : m) : (s < m ? s : m);
    }
  }
  return m;
}

std::vector<std::uint32_t> bitsOf(std::vector<float> const& v) {
  std::vector<std::uint32_t> bits(v.size());
  std::memcpy(bits.data(), v.data(), v.size() * sizeof(float));
  return bits;
}

// Values with signed zeros, NaN and infinities mixed in.
std::vector<float> filterInput(int w, int h) {
  std::vector<float> v(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (std::size_t i = 0; i < v.size(); ++i) {
    const float u = testing::hashedUnit(static_cast<int>(i % 4099), static_cast<int>(i / 4099), 1, 5);
    v[i] = u < 0.15f ? 0.0f : u < 0.3f ? -0.0f : u < 0.33f ? kNaN : u < 0.34f ? kInf : u < 0.35f ? -kInf : u - 0.6f;
  }
  return v;
}

TEST(LineMask, BandedFiltersAndOpeningMatchTheDirectWindowBitForBit) {
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  // Sizes around the band height (64 rows at these widths, one row from
  // 262144 columns) and the edge columns.
  const std::vector<std::pair<int, int>> sizes = {{1, 1}, {2, 3}, {3, 1}, {4, 7}, {5, 5},
                                                  {300, 260}, {41, 129}, {262144, 3}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const std::vector<float> v = filterInput(w, h);
    const std::size_t n = v.size();
    std::vector<float> expectedMin(n), expectedMax(n);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
        expectedMin[i] = directWindow(v, w, h, x, y, false);
        expectedMax[i] = directWindow(v, w, h, x, y, true);
      }
    }
    EXPECT_EQ(bitsOf(minMaxFilter5x5(v.data(), v.data() + n, w, h, false)), bitsOf(expectedMin));
    EXPECT_EQ(bitsOf(minMaxFilter5x5(v.data(), v.data() + n, w, h, true)), bitsOf(expectedMax));
    const std::vector<float> eroded = minMaxFilter5x5(ctx, v.data(), v.data() + n, w, h, false);
    EXPECT_EQ(bitsOf(eroded), bitsOf(expectedMin));
    EXPECT_EQ(bitsOf(minMaxFilter5x5(ctx, v.data(), v.data() + n, w, h, true)), bitsOf(expectedMax));
    const std::vector<float> twoCalls = minMaxFilter5x5(eroded.data(), eroded.data() + n, w, h, true);
    std::vector<float> opened(n, 7.0f);
    openingFilter5x5(ctx, v.data(), opened.data(), w, h);
    EXPECT_EQ(bitsOf(opened), bitsOf(twoCalls));
  }
}

// The brightest-thin-line mask as a plain reading of its definition: the top
// hat of the luminance by two direct 5 x 5 scans, its 99th percentile by a
// partial sort, the pixels above it.
std::vector<std::uint8_t> directThinLineMask(std::vector<float> const& plane, int w, int h) {
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::vector<float> lum(n), eroded(n), topHat(n);
  for (std::size_t i = 0; i < n; ++i) {
    float const* p = plane.data() + i * 4;
    lum[i] = std::fma(0.0722f, p[2], std::fma(0.2126f, p[0], 0.7152f * p[1]));
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) eroded[static_cast<std::size_t>(y * w + x)] = directWindow(lum, w, h, x, y, false);
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y * w + x);
      const float d = lum[i] - directWindow(eroded, w, h, x, y, true);
      topHat[i] = d > 0.0f ? d : 0.0f;
    }
  }
  std::vector<float> order = topHat;
  const auto k = static_cast<std::size_t>(static_cast<double>(n - 1) * 0.99);
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end());
  const float q = std::max(order[k], 0.0001f);
  std::vector<std::uint8_t> mask(n);
  for (std::size_t i = 0; i < n; ++i) mask[i] = topHat[i] > q;
  return mask;
}

TEST(LineMask, ParallelMasksEqualTheSerialOnesAndTheDirectDefinition) {
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const int w = 300, h = 260;
  const auto n = static_cast<std::size_t>(w * h);
  // Texture with a few hundred bright streaks, so the percentile falls
  // between many distinct top-hat values, and non-finite samples.
  std::vector<float> plane(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
    for (int c = 0; c < 4; ++c) {
      float v = 0.3f * testing::hashedUnit(x, y, c, 9);
      if ((x + 3 * y) % 97 == 0) v += 0.5f;
      plane[i * 4 + static_cast<std::size_t>(c)] = v;
    }
  }
  plane[4 * 1000] = kNaN;
  plane[4 * 2000 + 1] = kInf;
  plane[4 * 3000 + 2] = -kInf;
  const std::vector<std::uint8_t> direct = directThinLineMask(plane, w, h);
  const std::vector<std::uint8_t> serial = buildLineMask(plane, w, h, 4, 1, {});
  EXPECT_EQ(serial, direct);
  EXPECT_EQ(buildLineMask(ctx, plane, w, h, 4, 1, {}), direct);
  EXPECT_GT(std::count(direct.begin(), direct.end(), 1), 100);
  EXPECT_EQ(buildLineMask(ctx, plane, w, h, 4, 2, {}), buildLineMask(plane, w, h, 4, 2, {}));
  EXPECT_EQ(buildLineMask(ctx, plane, w, h, 4, 0, {}), buildLineMask(plane, w, h, 4, 0, {}));
}

TEST(LineMask, ImageMasksEqualThePlaneMasks) {
  // Read from the tiles (edge tiles at 300 x 260) against the interleaved copy,
  // in every mode and channel count, with streaks and non-finite samples.
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const int w = 300, h = 260;
  const auto sample = [](int x, int y, int c) {
    if (x == 17 && y == 201) return kNaN;
    if (x == 250 && y == 3) return c == 0 ? kInf : -kInf;
    float v = 0.3f * testing::hashedUnit(x, y, c, 9);
    if ((x + 3 * y) % 97 == 0) v += 0.6f;
    if (y == 130 && c == 0) v = 0.9f;
    return v;
  };
  LineMaskParams red;
  red.minBrightness = 1.2;
  for (int channels = 1; channels <= 4; ++channels) {
    const auto image = testing::makeImage(env.pool, w, h, channels, sample);
    std::vector<float> plane;
    buildPlaneFromImage(ctx, image, channels, plane);
    for (int mode = 0; mode < 3; ++mode) {
      SCOPED_TRACE(std::to_string(channels) + " channels, mode " + std::to_string(mode));
      const std::vector<std::uint8_t> fromPlane = buildLineMask(plane, w, h, channels, mode, red);
      EXPECT_EQ(buildLineMask(ctx, image, mode, red), fromPlane);
      // One or two channels are grey, which the colour mode never takes.
      if (mode != 0 || channels >= 3) {
        EXPECT_GT(std::count(fromPlane.begin(), fromPlane.end(), 1), 0);
      }
    }
  }
}

// ---- The guide-lines node --------------------------------------------------

class GuideLines : public AnalyzeNodes {
 protected:
  static std::string text(const testing::NodeRun& r) {
    const std::string* s = r.output(0).getIf<std::string>();
    EXPECT_NE(s, nullptr);
    return s ? *s : std::string();
  }
};

float redRows(int, int y, int c) { return c == 0 && y >= 149 && y <= 151 ? 1.0f : 0.0f; }

TEST_F(GuideLines, FindsTheRedLineAndNumbersIt) {
  const core::Value input = image(400, 300, 3, redRows);
  const testing::NodeRun r = run("velto.analyze.guidelines", input);
  EXPECT_EQ(scalar(r, 3), 1.0);
  EXPECT_EQ(text(r), "399.00,150.00,0.00,150.00");
  const core::ImageBuffer* mask = r.image(1);
  ASSERT_NE(mask, nullptr);
  ASSERT_EQ(mask->desc.channels, 4);
  for (int y : {148, 149, 151, 152}) {
    EXPECT_EQ(mask->pixel(17, y, 0), redRows(17, y, 0)) << y;
    EXPECT_EQ(mask->pixel(300, y, 3), 1.0f);
  }
  const core::ImageBuffer* overlay = r.image(2);
  ASSERT_NE(overlay, nullptr);
  const core::ImageBuffer& in = *testing::valueImage(input);
  EXPECT_EQ(overlay->desc.width, 400);
  EXPECT_EQ(overlay->desc.channels, 3);
  for (int x : {0, 1, 200, 398, 399}) {
    for (int y : {149, 150, 151}) {
      EXPECT_EQ(overlay->pixel(x, y, 0), 0.0f);
      EXPECT_EQ(overlay->pixel(x, y, 1), 1.0f);
      EXPECT_EQ(overlay->pixel(x, y, 2), 1.0f);
    }
    EXPECT_EQ(overlay->pixel(x, 152, 1), 0.0f);
  }
  // The digit 1 (".X.XX..X..X.XXX") from (393, 168): 9 x 15 pixels, its right
  // third beyond x = 399.
  const char* glyph = ".X.XX..X..X.XXX";
  for (int y = 160; y < 190; ++y) {
    for (int x = 380; x < 400; ++x) {
      const int gx = x - 393, gy = y - 168;
      const bool set = gx >= 0 && gx < 9 && gy >= 0 && gy < 15 && glyph[3 * (gy / 3) + gx / 3] == 'X';
      EXPECT_EQ(overlay->pixel(x, y, 1), set ? 1.0f : 0.0f) << x << "," << y;
    }
  }
  // Only the painted tiles were copied.
  EXPECT_NE(overlay->tiles[0].get(), in.tiles[0].get());
  EXPECT_EQ(overlay->tiles[2].get(), in.tiles[2].get());
}

TEST_F(GuideLines, VerticalOnlyFindsNothingAndLeavesTheInput) {
  const core::Value input = image(400, 300, 3, redRows);
  const testing::NodeRun r = run("velto.analyze.guidelines", input, {{"orientation", 2LL}});
  EXPECT_EQ(scalar(r, 3), 0.0);
  EXPECT_EQ(text(r), "");
  ASSERT_NE(r.image(2), nullptr);
  EXPECT_EQ(r.image(2)->contentHash(), testing::valueImage(input)->contentHash());
}

TEST_F(GuideLines, MaskModeOnOneChannelDrawsBlackAndNumbersAboveAtTheBottomEdge) {
  // A mask row on the bottom row: the number's first anchor lies below the
  // image, so it goes above the line.
  const core::Value input = image(300, 260, 1, [](int, int y, int) { return y == 259 ? 0.5f : 0.25f; });
  const testing::NodeRun r = run("velto.analyze.guidelines", input, {{"mode", 2LL}, {"expectedCount", 1LL}});
  ASSERT_EQ(scalar(r, 3), 1.0);
  const core::ImageBuffer* overlay = r.image(2);
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(overlay->pixel(100, 259, 0), 0.0f);
  EXPECT_EQ(overlay->pixel(100, 258, 0), 0.0f);
  EXPECT_EQ(overlay->pixel(100, 257, 0), 0.25f);
  // Glyph 1's top-middle cell: (299 - 6 + 3, 259 - 18) = (296, 241).
  EXPECT_EQ(overlay->pixel(296, 241, 0), 0.0f);
  EXPECT_EQ(overlay->pixel(293, 241, 0), 0.25f);
}

TEST_F(GuideLines, FourChannelOverlayIsOpaqueAndEmptyImagesWork) {
  const core::Value input = image(300, 260, 4, [](int, int y, int c) {
    if (c == 3) return 0.5f;
    return y == 100 && c == 0 ? 1.0f : 0.0f;
  });
  const testing::NodeRun r = run("velto.analyze.guidelines", input, {{"expectedCount", 1LL}});
  ASSERT_EQ(scalar(r, 3), 1.0);
  EXPECT_EQ(r.image(2)->pixel(50, 100, 3), 1.0f);
  EXPECT_EQ(r.image(2)->pixel(50, 110, 3), 0.5f);

  const testing::NodeRun empty = run("velto.analyze.guidelines", image(0, 5, 3));
  EXPECT_EQ(scalar(empty, 3), 0.0);
  EXPECT_EQ(text(empty), "");
  ASSERT_NE(empty.image(1), nullptr);
  EXPECT_EQ(empty.image(1)->desc.width, 0);
}

}  // namespace
}  // namespace velto::nodes::detail
