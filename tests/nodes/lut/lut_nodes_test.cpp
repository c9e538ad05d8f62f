// The LUT nodes against references computed here: load with its cache salt
// and messages, apply in both domains over every channel count, save through
// its options, and the bake, transform, chain and decompose tools.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/color/color_space.h"
#include "core/curve.h"
#include "core/paths.h"
#include "nodes/lut/lut_apply.h"
#include "nodes/lut/lut_file.h"
#include "nodes/lut/lut_formats.h"
#include "nodes/lut/lut_ops.h"
#include "runtime/node_register_functions.h"
#include "runtime/registration_lists.h"
#include "tests/nodes/lut/lut_test_tables.h"
#include "tests/support/env_guard.h"
#include "tests/support/german_locale.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"
#include "tests/support/temp_folder.h"
#include "tests/support/text_file.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
using testing::identityLut;
using testing::makeLut;
using testing::randomLut;
using testing::skewLut;

constexpr int kWidth = 300;  // not a multiple of 256 in either direction
constexpr int kHeight = 260;

// A deterministic pattern in [-0.2, 1.3): out-of-range values on purpose.
float pattern(int x, int y, int c) {
  return -0.2f + 1.5f * testing::hashedUnit(x, y, c);
}

// The expected numbers come from the sRGB curves in the test support, in double precision, so a
// mistake in the nodes' own curves shows up as a difference and does not cancel out.
double encode(double v) { return testing::srgbEncodeReference(v); }
double decode(double v) { return testing::srgbDecodeReference(v); }

// The trilinear lookup in double precision.
std::array<double, 3> lookup(const core::Lut3d& lut, double r, double g, double b) {
  // Needs at least two points per axis. The colour is placed in a grid cell, and the eight corners
  // of that cell are blended by their distance. Callers replace NaN before they call, because the
  // clamp would let it through and it cannot be turned into a cell index.
  const int n = lut.size;
  double p[3] = {r, g, b};
  int i[3];
  double f[3];
  for (int c = 0; c < 3; ++c) {
    const double v = std::clamp(p[c], 0.0, 1.0) * (n - 1);
    // The cell index stops at n - 2 so that the upper corner still exists. With n = 9 an input of
    // 1 gives v = 8, cell 7 and fraction 1, which puts the whole weight on grid point 8.
    i[c] = std::min(static_cast<int>(v), n - 2);
    f[c] = v - i[c];
  }
  std::array<double, 3> out = {0, 0, 0};
  // The three bits of the corner number choose the lower or upper grid point for red, green and
  // blue. Corner 5, binary 101, is upper red, lower green and upper blue, weighted f[0] * (1 -
  // f[1]) * f[2].
  for (int corner = 0; corner < 8; ++corner) {
    double w = 1;
    int at[3];
    for (int c = 0; c < 3; ++c) {
      const int bit = (corner >> c) & 1;
      at[c] = i[c] + bit;
      w *= bit ? f[c] : 1 - f[c];
    }
    // Red runs fastest and blue slowest. With n = 3 the entry (1, 0, 2) is number (2 * 3 + 0) * 3
    // + 1 = 19 and starts at float 57.
    const float* e = lut.data.data() + ((static_cast<std::size_t>(at[2]) * n + at[1]) * n + at[0]) * 3;
    for (int c = 0; c < 3; ++c) out[static_cast<std::size_t>(c)] += w * e[c];
  }
  return out;
}

// Keeps the node and its context together after a run, so a test can look at outputs, messages and
// the cache salt. The pointers from image() and lut() refer to values held by ctx, so the
// Evaluation has to outlive them. Tests take a null pointer as a failed evaluation and print
// ctx->error.
struct Evaluation {
  std::unique_ptr<runtime::INode> node;
  std::unique_ptr<testing::TestEvalContext> ctx;

  const core::ImageBuffer* image(int index = 0) const {
    return testing::valueImage(ctx->outputs[static_cast<std::size_t>(index)]);
  }
  const core::Lut3d* lut(int index = 0) const {
    return ctx->outputs[static_cast<std::size_t>(index)].getIf<core::Lut3d>();
  }
};

// Every test gets its own environment with the LUT nodes registered into it. Inputs are wrapped
// with the value types of that same environment, and evaluate() carries one node through creation,
// inputs, parameters and run.
class LutNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion in SetUp makes gtest skip the test body, so the tests can rely on each
    // node type being there.
    ASSERT_TRUE(registerLutLoadNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerLutApplyNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerLutSaveNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerLutToolNodes(env.nodes, env.builtin));
  }

  core::Value lutValue(core::Lut3d lut) { return core::makeValue(env.builtin.lut, std::move(lut)); }
  core::Value textValue(std::string text) { return core::makeValue(env.builtin.text, std::move(text)); }
  core::Value image(int channels, int width = kWidth, int height = kHeight) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels, pattern));
  }

  // One evaluation; `expectError` empty means it must succeed.
  Evaluation evaluate(std::string_view typeId, std::vector<core::Value> inputs, const Params& params = {},
                      std::unique_ptr<runtime::INode> node = nullptr) {
    Evaluation e;
    // A node handed in by the caller is used as it is and typeId is then ignored. This lets a test
    // look at a node before its run and follow the same instance afterwards.
    e.node = node ? std::move(node) : env.createNode(typeId);
    e.ctx = std::make_unique<testing::TestEvalContext>(env, e.node->descriptor());
    // Inputs are matched by position, and those past the end of the list stay unconnected. Nothing
    // is asserted here: each caller checks errorSet, error or written itself, which is what lets
    // the error tests share this helper.
    for (std::size_t i = 0; i < inputs.size(); ++i) e.ctx->setInput(static_cast<int>(i), std::move(inputs[i]));
    for (const auto& [key, value] : params) e.ctx->setParam(key, value);
    e.ctx->run(*e.node);
    return e;
  }

  testing::NodeTestEnv env;
};

// ---- Load ------------------------------------------------------------------------

TEST_F(LutNodes, LoadReadsTheFileAndSaltsWithItsStamp) {
  testing::TempFolder folder("lut_nodes");
  const std::string path = (folder.path() / "look.cube").string();
  std::string error;
  ASSERT_TRUE(core::writeLutFile(skewLut(3), path, {}, error)) << error;

  std::unique_ptr<runtime::INode> node = env.createNode("velto.lut.load");
  // Before its first run the node has read no file, so its salt is still 0. The salt taken after
  // the run is compared with the stamp of the file.
  EXPECT_EQ(node->cacheSalt(), 0u);
  // Ownership moves into the Evaluation on the next line. The raw pointer stays valid because e
  // keeps the node alive to the end of the test.
  runtime::INode* raw = node.get();
  Evaluation e = evaluate("velto.lut.load", {}, {{"file", path}}, std::move(node));
  ASSERT_FALSE(e.ctx->errorSet) << e.ctx->error;
  ASSERT_TRUE(e.lut());
  EXPECT_EQ(e.lut()->size, 3);
  EXPECT_NEAR(e.lut()->data[2], 1.0f, 1e-6f);  // entry (0, 0, 0) = (g, b, 1 - r)
  EXPECT_EQ(raw->cacheSalt(), fileStamp(path));
  EXPECT_NE(raw->cacheSalt(), 0u);

  // A connected path replaces the field.
  const std::string other = (folder.path() / "other.csv").string();
  ASSERT_TRUE(core::writeLutFile(identityLut(2), other, {}, error)) << error;
  // The field still names look.cube with 3 points while the input names a table with 2, so the
  // size alone tells which path was read.
  Evaluation byInput = evaluate("velto.lut.load", {textValue(other)}, {{"file", path}});
  ASSERT_TRUE(byInput.lut()) << byInput.ctx->error;
  EXPECT_EQ(byInput.lut()->size, 2);
}

TEST_F(LutNodes, LoadErrorsAndWarnings) {
  testing::TempFolder folder("lut_nodes");
  const std::string path = (folder.path() / "look.cube").string();
  // A header without any rows: size 2 calls for 2 * 2 * 2 = 8 lines and the file has none, which
  // gives the numbers in the message below.
  testing::writeTextFile(path, "LUT_3D_SIZE 2\n");
  for (const bool english : {false, true}) {
    // Messages are German unless a guard is set. The optional is created anew in each pass, so the
    // English guard ends with its own pass.
    std::optional<testing::MessageLocaleGuard> guard;
    if (english) guard.emplace(core::MessageLocale::English);
    // An empty connected path wins over a filled field.
    Evaluation empty = evaluate("velto.lut.load", {textValue("")}, {{"file", path}});
    EXPECT_EQ(empty.ctx->error, english ? "No file path set" : "Kein Dateipfad gesetzt");
    EXPECT_FALSE(empty.ctx->written[0]);
    // With no path there is no file to stamp, so the salt stays at 0.
    EXPECT_EQ(empty.node->cacheSalt(), 0u);
    Evaluation broken = evaluate("velto.lut.load", {}, {{"file", path}});
    EXPECT_EQ(broken.ctx->error, english ? "wrong number of lines: expected 8, found 0"
                                         : "falsche Zeilenzahl: erwartet 8, gefunden 0");
    EXPECT_FALSE(broken.ctx->written[0]);
  }

  // A look built for another gamma loads with the reader's warning; its
  // amount (0 here) applies.
  std::vector<std::uint8_t> table(16 + 6 * 8 + 24, 0);
  // The buffer is 16 bytes in front, then 8 entries of three 2-byte values (6 * 8 = 48), then 24
  // bytes at the end. Bytes not set here stay 0.
  table[0] = 1;
  table[8] = 3;
  table[12] = 2;
  for (std::size_t i = 16; i < 16 + 48; i += 2) table[i] = 0x40;  // offsets of 64
  table[16 + 48 + 4] = 2;                                          // gamma code 2
  const std::string xmp = (folder.path() / "look.xmp").string();
  testing::writeTextFile(xmp, testing::lookWithPayload(testing::lookPayload(table), "0.0"));
  Evaluation look = evaluate("velto.lut.load", {}, {{"file", xmp}});
  ASSERT_TRUE(look.lut()) << look.ctx->error;
  // The warning comes along with a loaded table and does not replace it. The whole list is
  // compared, so a second warning would fail the test too.
  EXPECT_EQ(look.ctx->warnings, std::vector<std::string>{"Die Tabelle ist nicht für sRGB/sRGB-Gamma gebaut (Gamut-Code 0, "
                                                         "Gamma-Code 2); Werte unverändert übernommen."});
  EXPECT_EQ(*look.lut(), identityLut(2));
}

TEST_F(LutNodes, LoadPassesTheBitDepthAndStripOptions) {
  testing::TempFolder folder("lut_nodes");
  const std::string path = (folder.path() / "small.3dl").string();
  std::string rows = "0 1023\n";
  // Only the last of the eight rows is not zero, so data.back(), the blue of the last entry, shows
  // which full scale the loader divided by.
  for (int k = 0; k < 8; ++k) rows += k == 7 ? "100 100 100\n" : "0 0 0\n";
  testing::writeTextFile(path, rows);
  struct Row {
    long long option;
    float expected;
  };
  // Options outside the range fall back to the nearest end: -4 acts like 0, and 9 acts like 3. In
  // this file option 0 arrives at the same full scale as option 1, 1023, so 100 becomes about
  // 0.0978.
  for (const Row row : {Row{0, 100.0f / 1023}, Row{-4, 100.0f / 1023}, Row{1, 100.0f / 1023}, Row{2, 100.0f / 4095},
                        Row{3, 100.0f / 65535}, Row{9, 100.0f / 65535}}) {
    Evaluation e = evaluate("velto.lut.load", {}, {{"file", path}, {"bitDepth", row.option}});
    ASSERT_TRUE(e.lut()) << e.ctx->error;
    EXPECT_FLOAT_EQ(e.lut()->data.back(), row.expected) << row.option;
  }
  core::LutWriteOptions strip;
  strip.format = core::LutFileFormat::StripPng;
  // The strip is written and read with green flipped, so the two flips cancel. skewLut stores
  // green in the red channel: had one side alone flipped, the first entry would hold the green of
  // the other end, 1, and not 0.
  strip.flipGreen = true;
  const std::string png = (folder.path() / "strip.png").string();
  std::string error;
  ASSERT_TRUE(core::writeLutFile(skewLut(3), png, strip, error)) << error;
  Evaluation e = evaluate("velto.lut.load", {}, {{"file", png}, {"flipGreen", true}});
  ASSERT_TRUE(e.lut()) << e.ctx->error;
  EXPECT_EQ(e.lut()->data[0], 0.0f);  // green of entry (0, 0, 0)
}

// ---- Apply -----------------------------------------------------------------------

// A table with values outside 0..1 and no symmetry.
core::Lut3d lookLut() {
  // Each output channel depends on other input channels, so swapped axes show up at once. Green
  // runs from -0.2 to 0.8 and blue from 0.3 to 1.3, which also tests results below 0 and above 1.
  return makeLut(9, [](float r, float g, float b) { return std::array<float, 3>{g * g, b * r - 0.2f, 1.3f - r}; });
}

TEST_F(LutNodes, ApplyMatchesTheReferenceInBothDomains) {
  const core::Lut3d lut = lookLut();
  for (const int channels : {3, 4}) {
    for (const long long domain : {0LL, 1LL}) {
      const core::Value input = image(channels);
      Evaluation e = evaluate("velto.lut.apply", {input, lutValue(lut)}, {{"domain", domain}});
      ASSERT_TRUE(e.image()) << e.ctx->error;
      const core::ImageBuffer& in = *testing::valueImage(input);
      const core::ImageBuffer& out = *e.image();
      ASSERT_EQ(out.desc.channels, channels);
      double worst = 0;
      // The steps of 7 and 3 thin out the comparison while still reaching columns and rows past
      // 256.
      for (int y = 0; y < kHeight; y += 7) {
        for (int x = 0; x < kWidth; x += 3) {
          double p[3];
          for (int c = 0; c < 3; ++c) {
            const double v = in.pixel(x, y, c);
            // In domain 0 the linear pixel is encoded to sRGB before the lookup and the result is
            // decoded again. In domain 1 the pixel goes in as it is, and lookup() does the
            // clamping.
            p[c] = domain == 0 ? std::clamp(encode(v), 0.0, 1.0) : v;
          }
          const std::array<double, 3> ref = lookup(lut, p[0], p[1], p[2]);
          for (int c = 0; c < 3; ++c) {
            const double expected = domain == 0 ? decode(ref[static_cast<std::size_t>(c)]) : ref[static_cast<std::size_t>(c)];
            worst = std::max(worst, std::fabs(out.pixel(x, y, c) - expected));
          }
          if (channels == 4) {
            // The fourth channel has to come through exactly, so it is compared without a
            // tolerance. Neither the curve nor the table may touch it.
            ASSERT_EQ(out.pixel(x, y, 3), in.pixel(x, y, 3));
          }
        }
      }
      EXPECT_LT(worst, 2e-5) << channels << " channels, domain " << domain;
    }
  }
}

TEST_F(LutNodes, ApplyWithTheIdentityClampsOnlyOutOfRangeValues) {
  for (const long long domain : {0LL, 1LL}) {
    const core::Value input = image(3);
    // Trilinear interpolation reproduces a linear table, so what remains is the clamp and
    // rounding: -0.1 becomes 0, 1.2 becomes 1 and 0.4 stays 0.4. In domain 0 this also shows that
    // encoding and decoding undo each other.
    Evaluation e = evaluate("velto.lut.apply", {input, lutValue(identityLut(33))}, {{"domain", domain}});
    ASSERT_TRUE(e.image()) << e.ctx->error;
    const core::ImageBuffer& in = *testing::valueImage(input);
    for (int y = 0; y < kHeight; y += 5) {
      for (int x = 0; x < kWidth; x += 5) {
        for (int c = 0; c < 3; ++c) {
          const float v = in.pixel(x, y, c);
          EXPECT_NEAR(e.image()->pixel(x, y, c), std::clamp(v, 0.0f, 1.0f), 2e-6f) << v << " domain " << domain;
        }
      }
    }
  }
}

TEST_F(LutNodes, ApplyHandlesNonFiniteAndFarOutOfRangeValues) {
  // Pixels that are not finite meet the table at its clamped ends; table
  // values far outside 0..1 decode along the mirrored curve.
  const float kInf = std::numeric_limits<float>::infinity();
  const float kNan = std::numeric_limits<float>::quiet_NaN();
  const float pixels[][3] = {{kNan, kInf, -kInf}, {-0.0f, 1e30f, -1e30f}, {0.25f, 0.5f, 0.75f}};
  // Two points per axis make each channel a straight line: red from 100 to 50, green from -7 to
  // -6, blue from 0 to 1e30. The large blue values are there to overflow a float once they are
  // decoded.
  const core::Lut3d far = makeLut(2, [](float r, float g, float b) {
    return std::array<float, 3>{100.0f - 50.0f * r, -7.0f + g, 1e30f * b};
  });
  for (const long long domain : {0LL, 1LL}) {
    const core::Value input = testing::imageValue(env, testing::makeImage(env.pool, 3, 1, 4, [&](int x, int, int c) {
      return c < 3 ? pixels[x][c] : 0.5f;
    }));
    Evaluation e = evaluate("velto.lut.apply", {input, lutValue(far)}, {{"domain", domain}});
    ASSERT_TRUE(e.image()) << e.ctx->error;
    for (int x = 0; x < 3; ++x) {
      double p[3];
      for (int c = 0; c < 3; ++c) {
        const double v = pixels[x][c];
        // NaN is mapped to 0 by hand because std::clamp would return it unchanged. The infinities
        // need no special case and clamp to 0 and 1.
        const double inRange = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
        p[c] = domain == 0 ? std::clamp(encode(inRange), 0.0, 1.0) : inRange;
      }
      const std::array<double, 3> ref = lookup(far, p[0], p[1], p[2]);
      for (int c = 0; c < 3; ++c) {
        const double value = ref[static_cast<std::size_t>(c)];
        // The reference is narrowed to float on purpose. A blue near 1e30 decodes to far more than
        // a float can hold, so the expected value becomes infinite, just as the node's float
        // output does.
        const double expected = domain == 0 ? static_cast<float>(decode(value)) : static_cast<float>(value);
        const float got = e.image()->pixel(x, 0, c);
        // Two infinities cannot be compared by tolerance because their difference is NaN, so they
        // have to be equal.
        if (std::isinf(expected)) {
          EXPECT_EQ(got, expected) << x << "," << c << " domain " << domain;
        } else {
          // The tolerance is relative above 1 and absolute below: a value of 50 may be off by
          // 1e-4, a value of 0.5 by 2e-6.
          EXPECT_NEAR(got, expected, 2e-6 * std::max(1.0, std::fabs(expected))) << x << "," << c << " domain " << domain;
        }
      }
      EXPECT_EQ(e.image()->pixel(x, 0, 3), 0.5f);
    }
  }
}

// Samples that sit on the clamps' edges and beyond: NaN with and without a
// payload, infinities, both zeros, subnormals, 1 and its neighbours.
constexpr std::uint32_t kEdgeSamples[] = {0x7FC00000u, 0xFFC00000u, 0x7FC12345u, 0xFFA00001u, 0x7F800000u,
                                          0xFF800000u, 0x80000000u, 0x00000000u, 0x00000001u, 0x80000001u,
                                          0x007FFFFFu, 0x3F800000u, 0x3F7FFFFFu, 0x3F800001u, 0x7149F2CAu,
                                          0xF149F2CAu, 0x00800000u, 0x3F000000u};

// Sample (x, y, c) of an apply input: mostly in [-0.3, 1.3), one in five an
// edge sample, one in eighteen on a grid point of a table of `points`.
float edgePattern(int x, int y, int c, int points) {
  // The last argument differs between the two draws, so the choice of the kind of sample and its
  // value come from separate hashes.
  const float unit = testing::hashedUnit(x, y, c, 7);
  // pick runs from 0 to 89. The 18 edge samples take 18 / 90, one in five, and the next five
  // numbers take 5 / 90, one in eighteen. A longer or shorter edge list shifts these shares unless
  // the factor of 90 is changed with it.
  const auto pick = static_cast<std::size_t>(testing::hashedUnit(x, y, c, 11) * 90.0f);
  const auto last = static_cast<float>(points - 1);
  if (pick < std::size(kEdgeSamples)) return std::bit_cast<float>(kEdgeSamples[pick]);
  // Snaps the value to the nearest grid point. With 9 points, 0.4 * 8 = 3.2 rounds to 3 and gives
  // 0.375, where the fraction inside the cell is 0 and the choice of cell matters.
  if (pick < std::size(kEdgeSamples) + 5) return std::round(unit * last) / last;
  return -0.3f + 1.6f * unit;
}

TEST_F(LutNodes, ApplyInTheLinearDomainIsTheTableLookupBitForBit) {
  // The lookup of every pixel, whatever the row's length, the pixel's place
  // in it or its neighbours: the table's own lookup of the clamped colour
  // (NaN and -0 clamped to +0, as the comparison against 0 gives them), the
  // fourth sample passed on with its bits.
  struct Case {
    // The sizes cover single pixels, rows shorter and longer than 256, and tables from 2 to 129
    // points, so that both short rows and the remainder of long rows are checked.
    int width, height, channels, points;
    bool edgeTable;  // entries with NaN, infinities, -0 and subnormals
  };
  const Case cases[] = {
      {1, 1, 3, 2, false},    {1, 1, 4, 2, true},    {2, 3, 3, 3, true},   {3, 2, 4, 3, false},
      {7, 5, 4, 17, true},    {257, 3, 3, 17, true}, {300, 260, 4, 9, true}, {300, 260, 3, 33, false},
      {255, 2, 4, 65, true},  {31, 4, 3, 129, true}, {33, 3, 4, 129, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.width << " x " << k.height << ", " << k.channels << " channels, "
                                      << k.points << " points" << (k.edgeTable ? ", edge table" : ""));
    // The number of points also serves as the seed, so each case gets the same table on every run
    // and a failure can be repeated.
    core::Lut3d lut = randomLut(k.points, static_cast<unsigned>(k.points));
    if (k.edgeTable) {
      // A step of 5 shares no factor with the 3 channels, so the edge values wander through red,
      // green and blue and do not stay in one of them.
      for (std::size_t i = 0; i < lut.data.size(); i += 5) {
        lut.data[i] = std::bit_cast<float>(kEdgeSamples[(i / 5) % std::size(kEdgeSamples)]);
      }
    }
    const core::Value input = testing::imageValue(
        env, testing::makeImage(env.pool, k.width, k.height, k.channels,
                                [&](int x, int y, int c) { return edgePattern(x, y, c, k.points); }));
    Evaluation e = evaluate("velto.lut.apply", {input, lutValue(lut)}, {{"domain", 1LL}});
    ASSERT_TRUE(e.image()) << e.ctx->error;
    const core::ImageBuffer& in = *testing::valueImage(input);
    const core::ImageBuffer& out = *e.image();
    // The order of the comparisons matters. NaN > 0 and -0 > 0 are both false, so either one gives
    // +0, whereas std::clamp would keep NaN and the sign of -0.
    auto clamped = [](float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; };
    int wrong = 0;
    for (int y = 0; y < k.height; ++y) {
      for (int x = 0; x < k.width; ++x) {
        float expected[4];
        core::sampleCompleteLut(lut.data.data(), lut.size, clamped(in.pixel(x, y, 0)), clamped(in.pixel(x, y, 1)),
                                clamped(in.pixel(x, y, 2)), expected);
        // Set after the lookup, so that it holds whatever the lookup leaves in the fourth slot.
        // With three channels the loop below does not read it.
        expected[3] = k.channels == 4 ? in.pixel(x, y, 3) : 0.0f;
        for (int c = 0; c < k.channels; ++c) {
          // Bits are compared because float comparison is wrong for this purpose: NaN differs from
          // itself, and -0 equals +0.
          const auto got = std::bit_cast<std::uint32_t>(out.pixel(x, y, c));
          const auto want = std::bit_cast<std::uint32_t>(expected[c]);
          // wrong goes up at every mismatch, but only the first five are printed. The count is
          // checked after the loops, so later mismatches still fail the test without flooding the
          // log.
          if (got != want && wrong++ < 5) {
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << std::hex << got << " instead of "
                          << want;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(LutNodes, ApplyPassesGreyImagesThroughAndHasAGpuWordBlock) {
  for (const int channels : {1, 2}) {
    const core::Value input = image(channels, 20, 10);
    Evaluation e = evaluate("velto.lut.apply", {input, lutValue(lookLut())});
    ASSERT_TRUE(e.ctx->written[0]) << e.ctx->error;
    // The output shares the holder of the input, so images with one or two channels are passed on
    // without a new buffer.
    EXPECT_EQ(e.ctx->outputs[0].holder, input.holder);
  }
  // The block is two 32-bit integers carried in floats: the points per axis and a 0 or 1 for the
  // flag. They have to be read back by bits, since converting the float value would give a
  // different number.
  const std::vector<float> words = packLutApplyWords(33, true);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(words[0]), 33u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(words[1]), 1u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(packLutApplyWords(17, false)[1]), 0u);

  // Without a GPU backend the GPU path declines and sets nothing.
  std::unique_ptr<runtime::INode> node = env.createNode("velto.lut.apply");
  testing::TestEvalContext ctx(env, node->descriptor());
  ctx.setInput(0, image(3, 8, 8));
  ctx.setInput(1, lutValue(identityLut(2)));
  // evaluateGpu is called directly here and not through run(), so the output slots have to be set
  // up by hand before they can be checked.
  ctx.outputs.assign(1, core::Value());
  ctx.written.assign(1, false);
  EXPECT_TRUE(node->supportsGpu());
  // supportsGpu() says that the node has a GPU path, not that one is usable now. A false return
  // with nothing written leaves the caller free to take the CPU path.
  EXPECT_FALSE(node->evaluateGpu(ctx));
  EXPECT_FALSE(ctx.written[0]);
  // A margin of 0 means an output pixel needs no neighbours of its input pixel.
  EXPECT_EQ(node->margin({}), std::optional<int>(0));
}

TEST_F(LutNodes, ApplyRefusesAnIncompleteTable) {
  core::Lut3d broken;
  // Five points per axis need 5 * 5 * 5 * 3 = 375 floats and the table has 9. The node has to
  // notice this before a lookup reads past the end.
  broken.size = 5;
  broken.data.resize(9);
  Evaluation e = evaluate("velto.lut.apply", {image(3, 8, 8), lutValue(broken)});
  EXPECT_EQ(e.ctx->error, "Eingang 'lut' enthält keine LUT");
}

// ---- Save ------------------------------------------------------------------------

TEST_F(LutNodes, SaveWritesWithItsOptions) {
  testing::TempFolder folder("lut_nodes");
  const core::Lut3d lut = randomLut(5, 3);
  // Saves the same table under a new name and returns the bytes of the file. The file parameter is
  // added to a copy, so each call lists just the options it tests.
  auto save = [&](const std::string& name, const Params& params) {
    Params all = params;
    all.emplace_back("file", (folder.path() / name).string());
    Evaluation e = evaluate("velto.lut.save", {lutValue(lut)}, all);
    EXPECT_FALSE(e.ctx->errorSet) << e.ctx->error;
    return testing::readTextFile(folder.path() / name);
  };
  auto read = [](const std::string& text, core::LutFileFormat format) {
    std::string error;
    // The format is passed in explicitly, so the check depends on the bytes written and not on the
    // file name.
    auto result = core::decodeLutFile(std::vector<std::uint8_t>(text.begin(), text.end()), format, {}, nullptr, error);
    EXPECT_TRUE(result) << error;
    return result ? *result : core::Lut3d{};
  };
  // rfind with position 0 tests whether the text starts this way. Five points on a scale of 1023
  // are 0, 255.75, 511.5, 767.25 and 1023, rounded to the numbers in the header.
  EXPECT_EQ(save("a.3dl", {}).rfind("0 256 512 767 1023\n", 0), 0u);
  EXPECT_EQ(save("b.look", {}).rfind("LUT_3D_SIZE 5\n", 0), 0u);  // no LUT extension: .cube
  // The size parameter is a choice and not a number of points: 2 stands for 33 points and 0 keeps
  // the 5 of the input.
  EXPECT_EQ(read(save("c.cube", {{"size", 2LL}}), core::LutFileFormat::Cube).size, 33);
  EXPECT_EQ(read(save("d.cube", {{"size", 0LL}}), core::LutFileFormat::Cube).size, 5);
  // Byte 24 of a PNG is the bit depth: 8 bytes of signature, 4 of chunk length, 4 of chunk type,
  // then 4 each for width and height come before it.
  EXPECT_EQ(save("e.png", {{"pngBits", 1LL}})[24], 16);
  EXPECT_EQ(save("f.png", {{"pngBits", 2LL}})[24], 8);
  EXPECT_EQ(save("g.txt", {{"format", 3LL}}).rfind("r_in,", 0), 0u);
  const std::string title = save("j.cube", {{"title", std::string("T")}, {"preset", 9LL}});
  EXPECT_EQ(title.rfind("TITLE \"T\"\nLUT_3D_SIZE 5\nDOMAIN_MIN", 0), 0u);  // preset clamped to Capture One
  EXPECT_NE(save("k.xmp", {{"amount", 0.5}}).find("crs:RGBTableAmount=\"0.500\""), std::string::npos);
  // Both files are read back without a flip, so the flip made on saving stays visible. Green 0 of
  // the flipped strip has to match green 4 of the plain one, which is the entry (0, 4, 0) at float
  // 4 * 5 * 3 = 60.
  EXPECT_EQ(read(save("l.png", {{"format", 5LL}, {"flipGreen", true}}), core::LutFileFormat::StripPng).data[0],
            read(save("m.png", {{"format", 5LL}}), core::LutFileFormat::StripPng).data[5 * 4 * 3]);
}

TEST_F(LutNodes, SaveClampsTheThreeDlWordSize) {
  testing::TempFolder folder("lut_nodes");
  // The choices count from 0 here, so 1 means 4095, while the load node uses 2 for that scale.
  // Values outside the range go to the nearest end, as -3 and 7 show.
  for (const auto& [option, word] : std::vector<std::pair<long long, std::string>>{
           {-3, "1023"}, {0, "1023"}, {1, "4095"}, {2, "65535"}, {7, "65535"}}) {
    const std::string path = (folder.path() / "w.dat").string();
    Evaluation e = evaluate("velto.lut.save", {lutValue(identityLut(2))},
                            {{"file", path}, {"format", 2LL}, {"bitDepth", option}});
    ASSERT_FALSE(e.ctx->errorSet) << e.ctx->error;
    // White is the last entry of the identity and is written at full scale. The line breaks on
    // both sides make the search match a whole row and not part of a longer one.
    EXPECT_NE(testing::readTextFile(path).find("\n" + word + " " + word + " " + word + "\n"), std::string::npos) << option;
  }
}

TEST_F(LutNodes, SaveResolvesHomeAndMakesFolders) {
  testing::TempFolder folder("lut_nodes");
  testing::EnvGuard home("HOME", folder.path().c_str());
  // HOME points at the temporary folder, where neither a nor b exists yet, so the save has to
  // expand the tilde and create both levels.
  Evaluation e = evaluate("velto.lut.save", {lutValue(identityLut(2))}, {{"file", std::string("~/a/b/look.cube")}});
  ASSERT_FALSE(e.ctx->errorSet) << e.ctx->error;
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "a" / "b" / "look.cube"));
  EXPECT_NE(e.node->descriptor().flags & runtime::NodeFlags::SideEffect, 0u);
}

TEST_F(LutNodes, SaveErrors) {
  testing::TempFolder folder("lut_nodes");
  for (const bool english : {false, true}) {
    std::optional<testing::MessageLocaleGuard> guard;
    if (english) guard.emplace(core::MessageLocale::English);
    Evaluation empty = evaluate("velto.lut.save", {lutValue(identityLut(2))});
    EXPECT_EQ(empty.ctx->error, english ? "No file path set" : "Kein Dateipfad gesetzt");
    // A file where a folder should be: the folder cannot be made.
    testing::writeTextFile(folder.path() / "plain", "x");
    Evaluation blocked =
        evaluate("velto.lut.save", {lutValue(identityLut(2))}, {{"file", (folder.path() / "plain" / "x.cube").string()}});
    // Only the fixed part of the message is searched for, because the rest may vary with the
    // system and the path.
    EXPECT_NE(blocked.ctx->error.find(english ? "Could not create folder" : "Ordner konnte nicht angelegt werden"),
              std::string::npos)
        << blocked.ctx->error;
  }
}

// ---- Bake, transform, chain --------------------------------------------------------

TEST_F(LutNodes, BakeRunsOnlyInsideTheEngine) {
  for (const bool english : {false, true}) {
    std::optional<testing::MessageLocaleGuard> guard;
    if (english) guard.emplace(core::MessageLocale::English);
    // The test context runs the node on its own, without the engine, so the node has to report an
    // error and leave its output unwritten. The LutBake flag checked below is how the descriptor
    // marks this type.
    Evaluation e = evaluate("velto.lut.bake", {image(3, 4, 4)});
    EXPECT_EQ(e.ctx->error, english ? "LUT baking only runs inside the engine" : "LUT backen läuft nur innerhalb der Engine");
    EXPECT_FALSE(e.ctx->written[0]);
  }
  EXPECT_NE(env.createNode("velto.lut.bake")->descriptor().flags & runtime::NodeFlags::LutBake, 0u);
}

// OKLab of a table value decoded from sRGB, the reference of the transform.
std::array<double, 3> oklabOf(float r, float g, float b) {
  return linearSrgbToOklab(decode(r), decode(g), decode(b));
}

TEST_F(LutNodes, TransformScalesTheLookInOklab) {
  const core::Lut3d lut = makeLut(5, [](float r, float g, float b) {
    return std::array<float, 3>{0.1f + 0.8f * r * r, 0.9f * g, std::min(1.0f, b + 0.1f)};
  });
  Evaluation full = evaluate("velto.lut.transform", {lutValue(lut)}, {{"intensity", 100.0}});
  ASSERT_TRUE(full.lut()) << full.ctx->error;
  // At 100 % the table has to come back exactly, with no rounding from a trip through OKLab. At 0
  // % the identity has to be just as exact in each encoding.
  EXPECT_EQ(*full.lut(), lut);
  for (const long long encoding : {0LL, 1LL, 2LL}) {
    Evaluation none = evaluate("velto.lut.transform", {lutValue(lut)}, {{"intensity", 0.0}, {"encoding", encoding}});
    ASSERT_TRUE(none.lut());
    EXPECT_EQ(*none.lut(), identityLut(5));
  }
  for (const double intensity : {200.0, 50.0}) {
    Evaluation e = evaluate("velto.lut.transform", {lutValue(lut)}, {{"intensity", intensity}});
    ASSERT_TRUE(e.lut());
    const core::Lut3d id = identityLut(5);
    double worst = 0;
    for (std::size_t k = 0; k < lut.data.size(); k += 3) {
      const auto p = oklabOf(id.data[k], id.data[k + 1], id.data[k + 2]);
      const auto q = oklabOf(lut.data[k], lut.data[k + 1], lut.data[k + 2]);
      const auto o = oklabOf(e.lut()->data[k], e.lut()->data[k + 1], e.lut()->data[k + 2]);
      // Intensity scales the distance from the identity colour p to the table colour q. If q lies
      // 0.1 away from p on one axis, the result o has to lie 0.2 away at 200 % and 0.05 at 50 %.
      for (std::size_t c = 0; c < 3; ++c) worst = std::max(worst, std::fabs((o[c] - p[c]) - intensity / 100 * (q[c] - p[c])));
    }
    EXPECT_LT(worst, 2e-6) << intensity;
  }
  // 200 % may leave 0..1: nothing is clamped.
  Evaluation twice = evaluate("velto.lut.transform", {lutValue(lut)}, {{"intensity", 200.0}});
  EXPECT_LT(*std::min_element(twice.lut()->data.begin(), twice.lut()->data.end()), 0.0f);
}

TEST_F(LutNodes, TransformKeepsALinearIdentityAndResizes) {
  // For an identity the distance to be scaled is zero, so neither a weaker nor a stronger
  // intensity may move it beyond rounding.
  for (const double intensity : {30.0, 170.0}) {
    Evaluation e = evaluate("velto.lut.transform", {lutValue(identityLut(9))}, {{"intensity", intensity}, {"encoding", 1LL}});
    ASSERT_TRUE(e.lut());
    const core::Lut3d id = identityLut(9);
    for (std::size_t i = 0; i < e.lut()->data.size(); ++i) EXPECT_NEAR(e.lut()->data[i], id.data[i], 1e-6f);
  }
  struct Row {
    double intensity;
    long long size;
    int expected;
  };
  // Size choice 1 gives 17 points and 3 gives 65, while 0 and the unknown 7 keep the 9 of the
  // input. The rows at 100 % and 0 % show that resizing still happens when the look itself is kept
  // or dropped.
  for (const Row row : {Row{100, 1, 17}, Row{0, 3, 65}, Row{60, 0, 9}, Row{60, 7, 9}}) {
    Evaluation e = evaluate("velto.lut.transform", {lutValue(randomLut(9, 1))}, {{"intensity", row.intensity}, {"size", row.size}});
    ASSERT_TRUE(e.lut());
    EXPECT_EQ(e.lut()->size, row.expected) << row.intensity << " " << row.size;
  }
}

TEST_F(LutNodes, ChainAppliesAThenB) {
  // A swaps red and green, B squares red: B(A(x)) differs from A(B(x)).
  const core::Lut3d swap = makeLut(17, [](float r, float g, float b) { return std::array<float, 3>{g, r, b}; });
  const core::Lut3d square = makeLut(33, [](float r, float g, float b) { return std::array<float, 3>{r * r, g, b}; });
  Evaluation e = evaluate("velto.lut.chain", {lutValue(swap), lutValue(square)});
  ASSERT_TRUE(e.lut()) << e.ctx->error;
  // Without a size choice the result takes the larger of the two tables, 33 and not 17.
  EXPECT_EQ(e.lut()->size, 33);
  float r = 0, g = 0, b = 0;
  // The colour (0.25, 0.5, 0.75) becomes (0.5, 0.25, 0.75) after the swap, and squaring red then
  // gives (0.25, 0.25, 0.75).
  e.lut()->sample(0.25f, 0.5f, 0.75f, r, g, b);
  EXPECT_NEAR(r, 0.25f, 2e-3f);  // green squared
  EXPECT_NEAR(g, 0.25f, 1e-6f);
  EXPECT_NEAR(b, 0.75f, 1e-6f);
  // In the reverse order red is squared first, to 0.0625, and then swapped into green, which gives
  // (0.5, 0.0625, 0.75). Size choice 3 sets 65 points even though the inputs have 17 and 33.
  Evaluation other = evaluate("velto.lut.chain", {lutValue(square), lutValue(swap)}, {{"size", 3LL}});
  ASSERT_TRUE(other.lut());
  EXPECT_EQ(other.lut()->size, 65);
  other.lut()->sample(0.25f, 0.5f, 0.75f, r, g, b);
  EXPECT_NEAR(r, 0.5f, 1e-6f);
  EXPECT_NEAR(g, 0.0625f, 2e-3f);

  // A table and its exact inverse give the identity.
  const core::Lut3d scale = makeLut(17, [](float r, float g, float b) { return std::array<float, 3>{r * 0.5f, g, b}; });
  // The bend at 0.5 falls on grid point 8 of 17, so interpolation follows both straight parts
  // exactly and the pair cancels to within rounding.
  const core::Lut3d unscale = makeLut(17, [](float r, float g, float b) { return std::array<float, 3>{std::min(1.0f, r * 2), g, b}; });
  const core::Lut3d both = core::chainLuts(scale, unscale, 0);
  const core::Lut3d id = identityLut(17);
  for (std::size_t i = 0; i < both.data.size(); ++i) EXPECT_NEAR(both.data[i], id.data[i], 1e-6f);
  // Called directly, chainLuts takes a number of points and not a choice from a list. It is held
  // within 2 to 129, and 0 means the size follows from the inputs.
  EXPECT_EQ(core::chainLuts(scale, unscale, 1).size, 2);
  EXPECT_EQ(core::chainLuts(scale, unscale, 500).size, 129);
}

// ---- Decompose -------------------------------------------------------------------

struct Decomposed {
  std::array<core::Curve, 3> curves;
  core::Lut3d rest;
  std::string report;
};

TEST_F(LutNodes, DecomposeSplitsToneCurvesWhenTheyReproduceTheTable) {
  auto run = [&](const core::Lut3d& lut, const Params& params = {}) {
    Evaluation e = evaluate("velto.lut.decompose", {lutValue(lut)}, params);
    EXPECT_FALSE(e.ctx->errorSet) << e.ctx->error;
    Decomposed d;
    // Outputs 0 to 2 are the red, green and blue curves, 3 is the rest table and 4 the report.
    for (int c = 0; c < 3; ++c) d.curves[static_cast<std::size_t>(c)] = *e.ctx->outputs[static_cast<std::size_t>(c)].getIf<core::Curve>();
    d.rest = *e.lut(3);
    d.report = *e.ctx->outputs[4].getString();
    return d;
  };
  const core::Curve diagonal;
  // An identity has no tone curve to split off, so the curves stay at the default diagonal and the
  // rest is the input itself.
  const Decomposed identity = run(identityLut(17));
  EXPECT_EQ(identity.report, "keine Tonwertkurve herauslösbar, Rest = ganze LUT; ΔE2000 mittel 0.000, max 0.000");
  EXPECT_EQ(identity.curves[0], diagonal);
  EXPECT_EQ(identity.rest, identityLut(17));

  const core::Lut3d squared = makeLut(33, [](float r, float g, float b) { return std::array<float, 3>{r * r, g * g, b * b}; });
  const Decomposed split = run(squared);
  EXPECT_EQ(split.report.rfind("Kurven aus der Graustufenachse + Rest-LUT; ΔE2000 mittel 0.", 0), 0u) << split.report;
  // Each of the 33 grid points on the grey axis gives one curve point. With x * x taken over by
  // the curves, the rest table has little left to do and stays close to the identity.
  ASSERT_EQ(split.curves[1].points.size(), 33u);
  for (const core::CurvePoint& p : split.curves[1].points) EXPECT_NEAR(p.y, p.x * p.x, 1e-6f);
  const core::Lut3d id = identityLut(33);
  float worst = 0;
  for (std::size_t i = 0; i < split.rest.data.size(); ++i) worst = std::max(worst, std::fabs(split.rest.data[i] - id.data[i]));
  EXPECT_LT(worst, 0.01);

  // An inverting table: the grey axis falls, nothing splits.
  const core::Lut3d inverted = makeLut(9, [](float r, float g, float b) { return std::array<float, 3>{1 - r, 1 - g, 1 - b}; });
  // Asking for a size still applies when nothing is split: the rest is the whole table, resampled
  // from 9 to 65 points.
  const Decomposed none = run(inverted, {{"size", 3LL}});
  EXPECT_EQ(none.report, "keine Tonwertkurve herauslösbar, Rest = ganze LUT; ΔE2000 mittel 0.000, max 0.000");
  EXPECT_EQ(none.rest.size, 65);
  EXPECT_EQ(run(squared, {{"size", 3LL}}).rest.size, 65);

  // Set this late because the reports above are expected in German. The process locale that
  // follows uses a decimal comma, which the English report must not pick up.
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  testing::GermanProcessLocale german;
  const Decomposed englishReport = run(squared, {{"encoding", 1LL}});
  EXPECT_EQ(englishReport.report.rfind("Curves from the gray axis + rest LUT; ΔE2000 mean 0.", 0), 0u) << englishReport.report;
  // The first comma in the report has to be the one before "max". A mean written as 0,123 would
  // put a comma earlier and fail here.
  EXPECT_EQ(englishReport.report.find(','), englishReport.report.find(", max "));
}

TEST_F(LutNodes, DecomposeRejectsASplitThatDoesNotReproduce) {
  // Grey rises, but the colour part depends on the channels in a way the
  // rest table cannot undo at this size: red driven by blue.
  const core::Lut3d lut = makeLut(3, [](float r, float g, float b) {
    // On the grey axis red is t^4 + (1 - t) * t, that is 0, 0.3125 and 1 at the three grid points,
    // so it rises. Away from it, red 0.5 gives 0.5 without blue but 0.125 with full blue, which no
    // single red curve can describe.
    return std::array<float, 3>{std::pow(r, 3.0f) * b + (1 - b) * r, std::pow(g, 0.3f), b};
  });
  const core::LutDecomposition d = core::decomposeLut(lut, 0, 0);
  EXPECT_FALSE(d.curvesFound);
  // A rejected split hands back the table unchanged together with straight two-point curves, so
  // applying curves and rest still gives the original look.
  EXPECT_EQ(d.rest, lut);
  EXPECT_EQ(d.difference.samples, 1u);
  EXPECT_EQ(d.red, (std::vector<core::CurvePoint>{{0, 0}, {1, 1}}));
}

TEST(LutRegistration, TheNineTypesAreInTheirLists) {
  // Each list is registered into an environment of its own, so a type found here cannot have come
  // from the other list. Seven types belong to the general list and two to the file list.
  testing::NodeTestEnv general;
  ASSERT_TRUE(registerBuiltinNodes(general.nodes, general.builtin));
  for (const char* id : {"velto.lut.apply", "velto.lut.bake", "velto.lut.transform", "velto.lut.chain",
                         "velto.lut.decompose", "velto.color.transfer", "velto.color.separation"}) {
    EXPECT_NE(general.nodes.find(id), nullptr) << id;
  }
  testing::NodeTestEnv io;
  ASSERT_TRUE(registerIoNodes(io.nodes, io.builtin));
  for (const char* id : {"velto.lut.load", "velto.lut.save"}) EXPECT_NE(io.nodes.find(id), nullptr) << id;
}

TEST(LutMath, CompareLutsAndLab) {
  const core::Lut3d id = identityLut(5);
  const core::LutDifference same = core::compareLuts(id, id, 0, 4000);
  // Equal tables have to give exactly 0, not just a small number, and the count reported is the
  // number of samples asked for.
  EXPECT_EQ(same.meanDeltaE, 0.0);
  EXPECT_EQ(same.maxDeltaE, 0.0);
  EXPECT_EQ(same.samples, 4000u);
  const std::array<double, 3> white = core::lutColorToLab(1, 1, 1, 1);
  EXPECT_NEAR(white[0], 100.0, 1e-4);
  EXPECT_NEAR(white[1], 0.0, 1e-3);
  // The same grey is passed in three encodings: 1 takes it as linear, 0 as sRGB and 2 with a gamma
  // of 2.2. Linear 0.2 is about 0.484 in sRGB and 0.481 with the gamma, and all of them have to
  // reach the same lightness.
  const std::array<double, 3> greyLinear = core::lutColorToLab(1, 0.2f, 0.2f, 0.2f);
  const std::array<double, 3> greySrgb = core::lutColorToLab(0, static_cast<float>(encode(0.2)), static_cast<float>(encode(0.2)),
                                                             static_cast<float>(encode(0.2)));
  EXPECT_NEAR(greyLinear[0], greySrgb[0], 1e-4);
  const auto gamma = static_cast<float>(std::pow(0.2, 1 / 2.2));
  EXPECT_NEAR(core::lutColorToLab(2, gamma, gamma, gamma)[0], greyLinear[0], 1e-3);
  // A shifted table differs by a positive amount, the same every time.
  const core::Lut3d shifted = makeLut(5, [](float r, float g, float b) { return std::array<float, 3>{r, g, b * 0.9f}; });
  const core::LutDifference d = core::compareLuts(id, shifted, 0, 100);
  EXPECT_GT(d.meanDeltaE, 0.1);
  EXPECT_GE(d.maxDeltaE, d.meanDeltaE);
  // Exact equality holds only if the same sample colours are used on every call, so the reported
  // difference can be compared between runs.
  EXPECT_EQ(core::compareLuts(id, shifted, 0, 100).meanDeltaE, d.meanDeltaE);
}

}  // namespace
}  // namespace velto::nodes::detail
