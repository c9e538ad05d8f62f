// The colour matrix node: the matrix text as a table (counts, separators,
// words that are not numbers, overflow, gamma not above 0, a German process
// locale), the text replacing every parameter, the power curve's odd
// symmetry, the mix, the channel rules, and every pixel of a tiled image equal
// to the one-pixel formula bit for bit.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "nodes/grading/color_matrix.h"
#include "runtime/registration_lists.h"
#include "tests/support/german_locale.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

// The table runs twice, once in the locale the process already has and once under a German one, so
// number reading must not depend on the process locale.
TEST(MatrixText, Table) {
  struct Case {
    std::string text;
    bool valid;
    // Rows that must fail leave this at its zeros. The numbers are never compared for them,
    // because the loop moves on as soon as there is no result.
    std::array<double, 13> values{};
  };
  const std::array<double, 13> identity{1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 1};
  // Numbers come in the order m11 to m33 row by row, then the three gains, then gamma. Nine
  // numbers leave gains and gamma at 1, and twelve leave only gamma at 1, as the second row shows
  // with its trailing 1.
  const std::vector<Case> cases{
      {"1 0 0 0 1 0 0 0 1", true, identity},
      {"1 2 3 4 5 6 7 8 9 0.5 0.25 2", true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0.5, 0.25, 2, 1}},
      {"1 0 0\n0 1 0\r\n0 0 1\t2 2 2\v0.5", true, {1, 0, 0, 0, 1, 0, 0, 0, 1, 2, 2, 2, 0.5}},
      {"  +1e0 -0 .5 1. -2.5E-1 0 0 0 1  ", true, {1, -0.0, 0.5, 1, -0.25, 0, 0, 0, 1, 1, 1, 1, 1}},
      {"", false},
      {"   \n\t", false},
      {"1 0 0 0 1 0 0 0 1 1", false},            // 10
      {"1 0 0 0 1 0 0 0 1 1 1", false},          // 11
      {"1 0 0 0 1 0 0 0 1 1 1 1 1 1", false},    // 14
      {"1,0 0 0 1 0 0 0 1", false},              // a comma
      {"1 0 0 0 1 0 0 0 1 x", false},
      {"1 0 0 0 1 0 0 0 inf", false},
      {"1 0 0 0 1 0 0 0 nan", false},
      {"1 0 0 0 1 0 0 0 0x1p0", false},
      {"1 0 0 0 1 0 0 0 1e400", false},          // overflows
      {"1 0 0 0 1 0 0 0 1 1 1 1 0", false},      // gamma 0
      {"1 0 0 0 1 0 0 0 1 1 1 1 -2", false},     // gamma below 0
      {"1 0 0 0 1 0 0 0 + 1", false},
  };
  // A failed ASSERT inside this lambda leaves only the lambda. The remaining rows of that pass are
  // skipped, but the test goes on to the second pass.
  const auto check = [&cases] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      const std::optional<ColorMatrixParams> p = parseMatrixText(c.text);
      // This has to be fatal: a row that is expected to fail but parses would otherwise go on to
      // compare against the zeros.
      ASSERT_EQ(p.has_value(), c.valid);
      if (!p) continue;
      const std::array<double, 13> got{p->m11, p->m12, p->m13, p->m21, p->m22, p->m23, p->m31,
                                       p->m32, p->m33, p->gainR, p->gainG, p->gainB, p->gamma};
      // The comparison is exact, not within a tolerance. It cannot tell -0 from 0, since the two
      // compare equal, so the "-0" row shows only that the word is accepted.
      EXPECT_EQ(got, c.values);
    }
  };
  check();
  // The object is declared between the two passes and lives to the end of the test, so only the
  // second pass sees the decimal comma.
  const testing::GermanProcessLocale german;
  check();
}

class ColorMatrix : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  // Column x adds 0.001 * (x % 3) to the given values, so neighbouring columns differ while column
  // 0, and with it a 1 x 1 image, holds them unchanged. The vector needs at least as many entries
  // as there are channels, because it is indexed without a bounds check.
  core::Value image(int channels, std::vector<float> pixel, int width = 300, int height = 260) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels,
                                                       [pixel](int x, int, int c) { return pixel[c] + 0.001f * (x % 3); }));
  }
  core::Value text(const std::string& t) {
    return core::makeValue<std::string>(env.types.findById(env.builtin.text.id), std::string(t));
  }
  // Pads a lone image with an empty second value, which stands for an unconnected text input.
  // Errors are not checked here, so tests that expect one can read it from the context.
  testing::NodeRun run(std::vector<core::Value> inputs, const Params& params = {}) {
    if (inputs.size() < 2) inputs.emplace_back();
    return testing::runNode(env, "velto.color.matrix", std::move(inputs), params);
  }

  testing::NodeTestEnv env;
};

TEST_F(ColorMatrix, DefaultsKeepEveryPixel) {
  const core::Value in = image(4, {0.2f, -0.3f, 1.7f, 0.4f});
  const testing::NodeRun r = run({in});
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  const core::ImageBuffer& a = *testing::valueImage(in);
  const core::ImageBuffer& b = *r.image();
  // Columns 0, 1 and 2 cover the three values the pattern takes, and 299 with row 259 is the far
  // corner of the image. The samples include one below 0 and one above 1, so clamping would show.
  for (int x : {0, 1, 2, 299}) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(b.pixel(x, 259, c), a.pixel(x, 259, c));
  }
}

TEST_F(ColorMatrix, TextReplacesEveryParameter) {
  // Nine numbers reset the gains to 1 although the parameters say 2.
  const core::Value in = image(3, {0.1f, 0.2f, 0.3f}, 1, 1);
  // The matrix swaps red and green. If the gains of 2 survived, the results would be 0.4 and 0.2
  // instead of 0.2 and 0.1.
  const testing::NodeRun nine = run({in, text("0 1 0 1 0 0 0 0 1")}, {{"gainR", 2.0}, {"gainG", 2.0}});
  ASSERT_FALSE(nine.ctx->errorSet) << nine.ctx->error;
  EXPECT_FLOAT_EQ(nine.image()->pixel(0, 0, 0), 0.2f);
  EXPECT_FLOAT_EQ(nine.image()->pixel(0, 0, 1), 0.1f);
  // Thirteen: gains 2, then the exponent 1 / 0.5 = 2.
  const testing::NodeRun all = run({in, text("1 0 0 0 1 0 0 0 1 2 2 2 0.5")});
  // Red is (2 * 0.1) squared = 0.04, and blue below is (2 * 0.3) squared = 0.36.
  EXPECT_FLOAT_EQ(all.image()->pixel(0, 0, 0), 0.04f);
  EXPECT_FLOAT_EQ(all.image()->pixel(0, 0, 2), 0.36f);
}

TEST_F(ColorMatrix, NegativeResultStaysNegativeUnderThePower) {
  const core::Value in = image(3, {-0.125f, 0.0f, 0.0f}, 1, 1);
  // The gain of 2 makes red -0.25. std::pow gives NaN for a negative base with a fractional
  // exponent, so the curve has to work on the magnitude and put the sign back.
  const testing::NodeRun r = run({in, text("1 0 0 0 1 0 0 0 1 2 1 1 2")});
  EXPECT_FLOAT_EQ(r.image()->pixel(0, 0, 0), -0.5f);  // −0.25 under the exponent 1/2
}

TEST_F(ColorMatrix, InvalidTextFailsEvenWithMixZero) {
  const core::Value in = image(3, {0.1f, 0.2f, 0.3f}, 1, 1);
  // A connected but empty text is an error, unlike an unconnected input, which leaves the
  // parameters in force.
  for (const char* bad : {"1 0 0 0 1 0 0 0 1 1", "", "1,0 0 0 1 0 0 0 1"}) {
    // With mix 0 and a good text the node hands its input on. The text therefore has to be parsed
    // before that shortcut is taken, or a bad one would go unnoticed.
    const testing::NodeRun r = run({in, text(bad)}, {{"mix", 0.0}});
    EXPECT_EQ(r.ctx->error, "Ungültiger matrix-Text. Erwartet werden 9, 12 oder 13 durch Leerzeichen getrennte Zahlen");
    EXPECT_FALSE(r.ctx->written[0]);
  }
  const testing::MessageLocaleGuard english(core::MessageLocale::English);
  EXPECT_EQ(run({in, text("x")}).ctx->error, "Invalid matrix text. Expected 9, 12 or 13 whitespace-separated numbers");
}

TEST_F(ColorMatrix, MixAndChannelRules) {
  const core::Value in = image(4, {0.2f, 0.4f, 0.6f, 0.3f}, 1, 1);
  const testing::NodeRun off = run({in, text("0 0 1 0 1 0 1 0 0")}, {{"mix", 0.0}});
  // Both sides are pointers, so this asks for the same buffer and not merely for equal samples.
  EXPECT_EQ(off.image(), testing::valueImage(in));  // the input value itself
  const testing::NodeRun half = run({in, text("0 0 1 0 1 0 1 0 0")}, {{"mix", 0.5}});
  // The matrix swaps red and blue. Red becomes 0.5 * 0.6 + 0.5 * 0.2 = 0.4, and blue meets it at
  // the same value from the other side.
  EXPECT_FLOAT_EQ(half.image()->pixel(0, 0, 0), 0.4f);
  EXPECT_FLOAT_EQ(half.image()->pixel(0, 0, 2), 0.4f);
  EXPECT_EQ(half.image()->pixel(0, 0, 3), 0.3f);
  // One channel: m11 · gainR · x, then the power and the mix.
  const core::Value grey = image(1, {0.5f}, 1, 1);
  // The nines sit where a one-channel image must not look, so reading any of them would change the
  // result. What counts is 0.5 * 2 * 0.5 = 0.5, then the exponent 1 / 0.5 = 2, which gives 0.25.
  const testing::NodeRun one = run({grey, text("0.5 9 9 9 9 9 9 9 9 2 9 9 0.5")});
  ASSERT_EQ(one.image()->desc.channels, 1);
  EXPECT_FLOAT_EQ(one.image()->pixel(0, 0, 0), 0.25f);
}

// The row loop works on whole rows at a time; every pixel must still equal the
// formula worked one pixel at a time in double, bit for bit: all channel counts,
// tiles cut at the image's edge, values of both signs, with and without the power.
TEST_F(ColorMatrix, EveryPixelEqualsTheOnePixelFormulaBitForBit) {
  const std::array<double, 13> m = {0.61, 0.34, -0.05, 0.07, 0.92, 0.01, -0.02, 0.11, 0.87, 1.1, 0.95, 0.9, 1.0};
  for (const double gamma : {1.0, 2.2}) {
    for (int channels = 1; channels <= 4; ++channels) {
      const core::Value in = testing::imageValue(
          env, testing::makeImage(env.pool, 300, 260, channels, [](int x, int y, int c) {
            return std::sin(0.37f * static_cast<float>(x) + 1.3f * static_cast<float>(c)) * 1.4f -
                   0.002f * static_cast<float>(y);
          }));
      std::string t;
      // std::to_string writes six decimals. The coefficients have two at most, so they read back
      // as the same doubles. A longer coefficient would be rounded here and break the bit
      // comparison.
      for (std::size_t i = 0; i < 12; ++i) t += std::to_string(m[i]) + " ";
      t += std::to_string(gamma);
      const testing::NodeRun r = run({in, text(t)}, {{"mix", 0.7}});
      ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
      const core::ImageBuffer& a = *testing::valueImage(in);
      const core::ImageBuffer& b = *r.image();
      const double e = 1.0 / gamma;
      const auto curve = [e](double v) { return v >= 0.0 ? std::pow(v, e) : -std::pow(-v, e); };
      int wrong = 0;
      for (int y = 0; y < 260; ++y) {
        for (int x = 0; x < 300; ++x) {
          // Channels the image lacks enter the matrix as 0, so their columns add nothing to the
          // sum.
          const double rgb[3] = {a.pixel(x, y, 0), channels >= 2 ? a.pixel(x, y, 1) : 0.0,
                                 channels >= 3 ? a.pixel(x, y, 2) : 0.0};
          // The gains scale the inputs before the matrix. Keep the order of these operations:
          // regrouping them can change the last bit, and the comparison allows no difference.
          const double rg = m[9] * rgb[0], gg = m[10] * rgb[1], bg = m[11] * rgb[2];
          for (int c = 0; c < std::min(channels, 3); ++c) {
            double o = m[3 * c] * rg + m[3 * c + 1] * gg + m[3 * c + 2] * bg;
            if (gamma != 1.0) o = curve(o);
            // The factor stays written as 1.0 - 0.7 because in double that is not the same number
            // as the literal 0.3.
            const auto want = static_cast<float>(0.7 * o + (1.0 - 0.7) * rgb[c]);
            // Mismatches are counted and reported once per image, as one expectation per sample
            // could print many thousands of failures.
            if (b.pixel(x, y, c) != want) ++wrong;
          }
          if (channels == 4 && b.pixel(x, y, 3) != a.pixel(x, y, 3)) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0) << channels << " channels, gamma " << gamma;
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
