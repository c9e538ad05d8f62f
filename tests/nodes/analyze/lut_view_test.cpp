// The LUT view node, run in code on constructed tables: the deviation
// statistics and their text, the picture size, the grid clamp and tables
// holding NaN or infinities.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/lut3d.h"
#include "nodes/analyze/lut_view.h"
#include "tests/nodes/analyze/analyze_test_support.h"
#include "tests/nodes/lut/lut_test_tables.h"
#include "tests/support/german_locale.h"
#include "tests/support/message_locale_guard.h"

namespace velto::nodes::detail {
namespace {

using testing::makeLut;

core::Lut3d identity(int size) { return testing::identityLut(size); }

class LutView : public AnalyzeNodes {
 protected:
  void SetUp() override { ASSERT_TRUE(registerLutViewNode(env.nodes, env.builtin)); }

  core::Value lutValue(core::Lut3d lut) { return core::makeValue(env.types.findById(env.builtin.lut.id), std::move(lut)); }

  testing::NodeRun view(const core::Value& input, const Params& params = {}) {
    return run("velto.lut.view", input, params);
  }
  static std::string line(const std::string& text, int index) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
  }
};

TEST_F(LutView, DescriptorAsRegistered) {
  const runtime::NodeDescriptor* d = env.nodes.find("velto.lut.view");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->displayName, "LUT-Ansicht");
  EXPECT_EQ(d->category, "LUT");
  EXPECT_EQ(d->flags, 0u);
  ASSERT_EQ(d->inputs.size(), 1u);
  EXPECT_EQ(d->inputs[0].type, env.builtin.lut.id);
  EXPECT_FALSE(d->inputs[0].optional);
  std::vector<std::string> outputs;
  for (const auto& port : d->outputs) outputs.push_back(port.name);
  EXPECT_EQ(outputs, (std::vector<std::string>{"view", "info", "deMean", "deMax", "biasL", "biasA", "biasB"}));
  std::vector<std::string> keys;
  for (const auto& param : d->params) keys.push_back(param.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"domain", "resolution", "gridLines"}));
}

TEST_F(LutView, IdentityTablesDeviateByNothing) {
  testing::GermanProcessLocale german;
  struct Case {
    const char* name;
    core::Value input;
    std::string firstLine;
    int samples;
  };
  const Case cases[] = {
      {"size 2", lutValue(identity(2)), "LUT 2^3, sRGB", 729},
      {"no LUT on the input", core::Value(), "LUT 2^3, sRGB", 729},
      {"an image on the input", image(4, 4, 3), "LUT 2^3, sRGB", 729},
      {"size 33", lutValue(identity(33)), "LUT 33^3, sRGB", 35937},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::NodeRun r = view(c.input, {{"resolution", 192LL}});
    for (int output = 2; output <= 6; ++output) EXPECT_NEAR(scalar(r, output), 0.0, 1e-9) << output;
    EXPECT_EQ(text(r, 1), c.firstLine + "\nAbweichung gegen Identitaet: dE00 mean 0.00, max 0.00 (" +
                           std::to_string(c.samples) +
                           " samples)\nBias (Mittel): dL* +0.00, da* +0.00, db* +0.00\n"
                           "Neutralachse: C* max 0.00, dE00 mean 0.00");
  }
}

TEST_F(LutView, SampleCubeFollowsTheClampedSize) {
  const core::Lut3d warm = makeLut(65, [](float r, float g, float b) {
    return std::array<float, 3>{std::min(1.0f, r * 1.1f), g, b * 0.9f};
  });
  struct Case {
    core::Lut3d lut;
    std::string firstLine;
    std::string samples;
  };
  const Case cases[] = {
      {identity(4), "LUT 4^3, sRGB", "(729 samples)"},
      {warm, "LUT 65^3, sRGB", "(35937 samples)"},
  };
  for (const Case& c : cases) {
    const testing::NodeRun r = view(lutValue(c.lut), {{"resolution", 192LL}});
    const std::string info = text(r, 1);
    EXPECT_EQ(line(info, 0), c.firstLine);
    EXPECT_NE(line(info, 1).find(c.samples), std::string::npos) << info;
  }
  // The warm table: colours move toward red and yellow, the mean below the maximum.
  const LutDeviation d = measureLutDeviation(warm, true);
  EXPECT_EQ(d.samplesPerAxis, 33);
  EXPECT_GT(d.deMean, 0.1);
  EXPECT_GT(d.deMax, d.deMean);
  EXPECT_GT(d.biasA, 0.0);
  EXPECT_GT(d.biasB, 0.0);
  EXPECT_GT(d.neutralChromaMax, 1.0);
}

TEST_F(LutView, GreyScalingKeepsTheNeutralAxisNeutral) {
  // Outputs at 80 % in linear light: darker everywhere, no colour cast.
  const core::Lut3d darker = makeLut(17, [](float r, float g, float b) {
    return std::array<float, 3>{0.8f * r, 0.8f * g, 0.8f * b};
  });
  const LutDeviation d = measureLutDeviation(darker, false);
  EXPECT_EQ(d.samplesPerAxis, 17);
  EXPECT_LT(d.biasL, -1.0);
  EXPECT_NEAR(d.biasA, 0.0, 0.05 * std::fabs(d.biasL));
  EXPECT_LT(d.neutralChromaMax, 0.01);
  EXPECT_GT(d.neutralDeMean, 0.5);
  const testing::NodeRun r = view(lutValue(darker), {{"domain", 1LL}, {"resolution", 192LL}});
  EXPECT_EQ(line(text(r, 1), 0), "LUT 17^3, linear");
  EXPECT_EQ(scalar(r, 4), d.biasL);
}

TEST_F(LutView, DomainDecodesSrgbBeforeLab) {
  struct Case {
    float r, g, b;
    bool srgb;
    double L;
  };
  // Encoded 0.5 is linear 0.214, L* 53.4; linear 0.5 is L* 76.1; white is L* 100;
  // negative values are mirrored, not clamped.
  for (const Case& c : {Case{0.5f, 0.5f, 0.5f, true, 53.39}, Case{0.5f, 0.5f, 0.5f, false, 76.07},
                        Case{1, 1, 1, true, 100.0}, Case{-0.5f, -0.5f, -0.5f, true, -193.34}}) {
    const std::array<double, 3> lab = lutDomainToLab(c.r, c.g, c.b, c.srgb);
    EXPECT_NEAR(lab[0], c.L, 0.05) << c.r << " srgb " << c.srgb;
    EXPECT_NEAR(lab[1], 0.0, 1e-3);
    EXPECT_NEAR(lab[2], 0.0, 1e-3);
  }
}

TEST_F(LutView, PictureSizeIsClamped) {
  const core::Value lut = lutValue(identity(5));
  struct Case {
    long long resolution;
    int width, height;
  };
  for (const Case c : {Case{100, 384, 192}, Case{5000, 2048, 1024}, Case{200, 400, 200}}) {
    const testing::NodeRun r = view(lut, {{"resolution", c.resolution}, {"gridLines", 3LL}});
    ASSERT_NE(r.image(0), nullptr);
    EXPECT_EQ(r.image(0)->desc.width, c.width) << c.resolution;
    EXPECT_EQ(r.image(0)->desc.height, c.height) << c.resolution;
    EXPECT_EQ(r.image(0)->desc.channels, 4);
  }
}

TEST_F(LutView, GridLinesAreClamped) {
  const core::Value lut = lutValue(identity(5));
  const auto grid = [&](long long lines) { return imagePixels(view(lut, {{"resolution", 192LL}, {"gridLines", lines}})); };
  const std::vector<float> fewest = grid(3);
  const std::vector<float> most = grid(17);
  EXPECT_EQ(grid(1), fewest);
  EXPECT_EQ(grid(40), most);
  EXPECT_NE(fewest, most);
}

TEST_F(LutView, EnglishLabels) {
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const std::string info = text(view(lutValue(identity(2)), {{"resolution", 192LL}}), 1);
  EXPECT_EQ(line(info, 1).rfind("Deviation from identity: dE00 mean ", 0), 0u) << info;
  EXPECT_EQ(line(info, 2).rfind("Bias (mean): dL* ", 0), 0u) << info;
  EXPECT_EQ(line(info, 3).rfind("Neutral axis: C* max ", 0), 0u) << info;
}

TEST_F(LutView, NonFiniteTableEntriesGiveDefinedOutputs) {
  const float inf = std::numeric_limits<float>::infinity();
  for (const float special : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
    core::Lut3d lut = identity(3);
    lut.data[3 * 13] = special;      // the centre's red
    lut.data[3 * 26 + 2] = special;  // white's blue
    const testing::NodeRun r = view(lutValue(lut), {{"resolution", 192LL}});
    ASSERT_NE(r.image(0), nullptr);
    for (float v : imagePixels(r)) ASSERT_TRUE(std::isfinite(v)) << special;
    for (int output = 2; output <= 6; ++output) EXPECT_NE(r.output(output).getIf<double>(), nullptr);
    EXPECT_EQ(line(text(r, 1), 0), "LUT 3^3, sRGB");
  }
}

}  // namespace
}  // namespace velto::nodes::detail
