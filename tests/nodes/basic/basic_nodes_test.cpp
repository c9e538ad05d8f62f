// The basic image nodes against references computed here: one table over
// every node, run on generated images of one to four channels and a size that
// is not a multiple of the tile, then the edge cases of each node.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/buffer_pool.h"
#include "core/color.h"
#include "core/gpu_image.h"
#include "nodes/basic/pixel_math.h"
#include "nodes/common/image_node.h"
#include "runtime/node_register_functions.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
using Images = std::vector<const core::ImageBuffer*>;

constexpr int kWidth = 300;  // not a multiple of 256 in either direction
constexpr int kHeight = 260;

// A deterministic pattern in [-0.2, 1.3): out-of-range values on purpose.
float pattern(int x, int y, int c, std::uint32_t seed) {
  return -0.2f + 1.5f * testing::hashedUnit(x, y, c, seed);
}

void registerBasicNodes(testing::NodeTestEnv& env) {
  ASSERT_TRUE(registerSolidNode(env.nodes, env.builtin));
  ASSERT_TRUE(registerInvertNode(env.nodes, env.builtin));
  ASSERT_TRUE(registerLevelsNode(env.nodes, env.builtin));
  ASSERT_TRUE(registerPreviewNode(env.nodes, env.builtin));
  ASSERT_TRUE(registerMixNode(env.nodes, env.builtin));
  ASSERT_TRUE(registerBoxBlurNode(env.nodes, env.builtin));
  ASSERT_TRUE(registerMaskMixNode(env.nodes, env.builtin));
}

// One evaluation of a node through the minimal context.
struct Evaluation {
  std::unique_ptr<runtime::INode> node;
  std::unique_ptr<testing::TestEvalContext> ctx;

  const core::ImageBuffer* image() const { return testing::valueImage(ctx->outputs[0]); }
  const core::Value& output() const { return ctx->outputs[0]; }
};

class BasicNodes : public ::testing::Test {
 protected:
  void SetUp() override { registerBasicNodes(env); }

  core::Value image(int width, int height, int channels, std::uint32_t seed) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels, [&](int x, int y, int c) {
                                 return pattern(x, y, c, seed);
                               }));
  }
  core::Value image(int width, int height, int channels, const std::function<float(int, int, int)>& sample) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels, sample));
  }

  Evaluation evaluate(std::string_view typeId, std::vector<core::Value> inputs, const Params& params = {},
                      float scale = 1.0f) {
    Evaluation e;
    e.node = env.createNode(typeId);
    e.ctx = std::make_unique<testing::TestEvalContext>(env, e.node->descriptor());
    for (std::size_t i = 0; i < inputs.size(); ++i) e.ctx->setInput(static_cast<int>(i), std::move(inputs[i]));
    for (const auto& [key, value] : params) e.ctx->setParam(key, value);
    e.ctx->scale = scale;
    e.ctx->run(*e.node);
    EXPECT_FALSE(e.ctx->errorSet) << e.ctx->error;
    return e;
  }

  testing::NodeTestEnv env;
};

// ---- References --------------------------------------------------------------

double encode(double v) { return testing::srgbEncodeReference(v); }
double decode(double v) { return testing::srgbDecodeReference(v); }

// The mix of one colour sample with a separable mode, in double precision.
double mixReference(double base, double blend, double weight, double (*mode)(double, double)) {
  const double b = encode(base), s = encode(blend);
  return decode(b + (mode(b, s) - b) * weight);
}

double levelsReference(double v, double inBlack, double inWhite, double gamma, double outBlack, double outWhite) {
  const double t = std::clamp((v - inBlack) / (inWhite - inBlack), 0.0, 1.0);
  return outBlack + (outWhite - outBlack) * std::pow(t, 1 / gamma);
}

double maskLuminanceReference(const core::ImageBuffer& mask, int x, int y) {
  if (mask.desc.channels < 3) return mask.pixel(x, y, 0);
  return 0.2126 * mask.pixel(x, y, 0) + 0.7152 * mask.pixel(x, y, 1) + 0.0722 * mask.pixel(x, y, 2);
}

// The mean of the (2r + 1)² window around (x, y), edge pixels repeated.
double boxMean(const core::ImageBuffer& image, int x, int y, int c, int r) {
  double sum = 0;
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      sum += image.pixel(std::clamp(x + dx, 0, image.desc.width - 1), std::clamp(y + dy, 0, image.desc.height - 1),
                         c);
    }
  }
  return sum / ((2.0 * r + 1) * (2.0 * r + 1));
}

bool isAlpha(int c, int n) { return n == 4 && c == 3; }

// ---- The family table -----------------------------------------------------------

struct NodeCase {
  const char* name;
  const char* typeId;
  Params params;
  int imageInputs;         // inputs 0 … imageInputs − 1 get generated images of the same shape
  int outputChannels;      // 0: the input's
  // Absolute, scaled by the magnitude above 1. The mix rows leave room for the
  // single-precision powers of the display encoding.
  double tolerance;
  std::function<double(const Images& in, int x, int y, int c, int n)> reference;
};

std::vector<NodeCase> nodeCases() {
  return {
      {"SolidSizedByItsInput", "velto.gen.solid", {{"color", core::Color{0.25f, -1.0f, 2.0f, 0.5f}}}, 1, 4, 0,
       [](const Images&, int, int, int c, int) {
         const double colour[4] = {0.25, -1.0, 2.0, 0.5};
         return colour[c];
       }},
      {"Invert", "velto.filter.invert", {}, 1, 0, 0,
       [](const Images& in, int x, int y, int c, int n) {
         const float v = in[0]->pixel(x, y, c);
         return isAlpha(c, n) ? v : 1.0f - v;  // single precision, as the node computes
       }},
      {"Levels", "velto.filter.levels",
       {{"inBlack", 0.1}, {"inWhite", 0.9}, {"gamma", 1.8}, {"outBlack", 0.05}, {"outWhite", 0.95}}, 1, 0, 1e-7,
       [](const Images& in, int x, int y, int c, int n) {
         const double v = in[0]->pixel(x, y, c);
         return isAlpha(c, n) ? v : levelsReference(v, 0.1, 0.9, 1.8, 0.05, 0.95);
       }},
      {"Preview", "velto.view.preview", {}, 1, 0, 0,
       [](const Images& in, int x, int y, int c, int) { return in[0]->pixel(x, y, c); }},
      {"MixNormalHalf", "velto.blend.mix", {{"mix", 0.6}}, 2, 0, 1e-5,
       [](const Images& in, int x, int y, int c, int n) {
         const double b = in[0]->pixel(x, y, c), s = in[1]->pixel(x, y, c);
         if (c >= std::min(n, 3)) return b;
         return mixReference(b, s, 0.6, [](double, double s) { return s; });
       }},
      {"MixMultiply", "velto.blend.mix", {{"mode", 1LL}}, 2, 0, 1e-5,
       [](const Images& in, int x, int y, int c, int n) {
         const double b = in[0]->pixel(x, y, c), s = in[1]->pixel(x, y, c);
         if (c >= std::min(n, 3)) return b;
         return mixReference(b, s, 1.0, [](double b, double s) { return b * s; });
       }},
      {"MixScreenWithLayerAlpha", "velto.blend.mix", {{"mode", 2LL}, {"mix", 0.8}, {"useLayerAlpha", true}}, 2, 0,
       1e-5,
       [](const Images& in, int x, int y, int c, int n) {
         const double b = in[0]->pixel(x, y, c);
         const double m = 0.8 * (n == 4 ? in[1]->pixel(x, y, 3) : 1.0);
         if (isAlpha(c, n)) return b * (1 - m) + m;
         if (c >= std::min(n, 3)) return b;
         return mixReference(b, in[1]->pixel(x, y, c), m, [](double b, double s) { return b + s - b * s; });
       }},
      {"MixSoftLight", "velto.blend.mix", {{"mode", 4LL}}, 2, 0, 1e-5,
       [](const Images& in, int x, int y, int c, int n) {
         const double b = in[0]->pixel(x, y, c);
         if (c >= std::min(n, 3)) return b;
         return mixReference(b, in[1]->pixel(x, y, c), 1.0, [](double b, double s) {
           if (s <= 0.5) return b - (1 - 2 * s) * b * (1 - b);
           const double d = b <= 0.25 ? ((16 * b - 12) * b + 4) * b : std::sqrt(b);
           return b + (2 * s - 1) * (d - b);
         });
       }},
      {"BoxBlurRadius3", "velto.filter.boxblur", {{"radius", 2.6}}, 1, 0, 2e-6,
       [](const Images& in, int x, int y, int c, int) { return boxMean(*in[0], x, y, c, 3); }},
      {"MaskMixInverted", "velto.blend.maskmix", {{"opacity", 0.7}, {"invert", true}}, 3, 0, 1e-6,
       [](const Images& in, int x, int y, int c, int n) {
         const double b = in[0]->pixel(x, y, c);
         if (c >= std::min(n, 3)) return b;
         const double w = 0.7 * (1.0 - maskLuminanceReference(*in[2], x, y));
         return b + w * (in[1]->pixel(x, y, c) - b);
       }},
  };
}

TEST_F(BasicNodes, EveryNodeMatchesItsReference) {
  for (const NodeCase& row : nodeCases()) {
    for (int channels = 1; channels <= 4; ++channels) {
      SCOPED_TRACE(::testing::Message() << row.name << ", " << channels << " channels");
      std::vector<core::Value> inputs;
      for (int i = 0; i < row.imageInputs; ++i) inputs.push_back(image(kWidth, kHeight, channels, 11u * i + 1u));
      Images in;
      for (const core::Value& v : inputs) in.push_back(testing::valueImage(v));
      const Evaluation e = evaluate(row.typeId, inputs, row.params);
      const core::ImageBuffer* out = e.image();
      ASSERT_NE(out, nullptr);
      const int n = row.outputChannels > 0 ? row.outputChannels : channels;
      ASSERT_EQ(out->desc.width, kWidth);
      ASSERT_EQ(out->desc.height, kHeight);
      ASSERT_EQ(out->desc.channels, n);
      EXPECT_EQ(out->desc.originPath, "");
      int failures = 0;
      for (int y = 0; y < kHeight && failures < 5; ++y) {
        for (int x = 0; x < kWidth && failures < 5; ++x) {
          for (int c = 0; c < n; ++c) {
            const double expected = row.reference(in, x, y, c, channels);
            const float actual = out->pixel(x, y, c);
            if (std::abs(actual - expected) > row.tolerance * std::max(1.0, std::abs(expected))) {
              ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << actual << " expected "
                            << expected;
              ++failures;
            }
          }
        }
      }
      // Beyond the right and bottom edges the edge tiles keep their zeros.
      const core::Tile* corner = out->tile(1, 1);
      EXPECT_EQ(corner->data[tileOffset(kWidth - 256, 0, n)], 0.0f);
      EXPECT_EQ(corner->data[tileOffset(0, kHeight - 256, n)], 0.0f);
      EXPECT_EQ(corner->data[tileOffset(255, 255, n) + static_cast<std::size_t>(n) - 1], 0.0f);
    }
  }
}

// ---- Solid colour ----------------------------------------------------------------

TEST_F(BasicNodes, SolidDefaults) {
  const Evaluation e = evaluate("velto.gen.solid", {});
  const core::ImageBuffer* out = e.image();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->desc.width, 512);
  EXPECT_EQ(out->desc.height, 512);
  EXPECT_EQ(out->desc.channels, 4);
  EXPECT_EQ(e.output().type.id, env.builtin.image.id);
  for (auto [x, y] : {std::pair{0, 0}, std::pair{511, 511}, std::pair{300, 17}}) {
    EXPECT_EQ(out->pixel(x, y, 0), 0.5f);
    EXPECT_EQ(out->pixel(x, y, 2), 0.5f);
    EXPECT_EQ(out->pixel(x, y, 3), 1.0f);
  }
}

TEST_F(BasicNodes, SolidSizeFollowsTheRenderScale) {
  struct Row {
    long long width;
    float scale;
    int expected;
  };
  for (const Row& row : {Row{512, 0.5f, 256}, Row{3, 0.5f, 2}, Row{1, 0.25f, 1}, Row{100, 1.0f, 100}}) {
    const Evaluation e = evaluate("velto.gen.solid", {}, {{"width", row.width}, {"height", 4LL}}, row.scale);
    EXPECT_EQ(e.image()->desc.width, row.expected) << row.width << " at " << row.scale;
  }
  // The size image wins, whatever the scale and the parameters say.
  const Evaluation sized = evaluate("velto.gen.solid", {image(1000, 700, 1, 1u)}, {{"width", 3LL}}, 0.25f);
  EXPECT_EQ(sized.image()->desc.width, 1000);
  EXPECT_EQ(sized.image()->desc.height, 700);
  // A value of another type on "size" is ignored.
  const Evaluation other =
      evaluate("velto.gen.solid", {core::makeValue<double>(env.builtin.scalar, 2.0)}, {{"width", 7LL}});
  EXPECT_EQ(other.image()->desc.width, 7);
}

TEST_F(BasicNodes, SolidRefusesASizeItCannotHold) {
  Evaluation e;
  e.node = env.createNode("velto.gen.solid");
  e.ctx = std::make_unique<testing::TestEvalContext>(env, e.node->descriptor());
  e.ctx->setParam("width", 16384LL);
  e.ctx->setParam("height", 16384LL);
  e.ctx->scale = 1e6f;  // only a hostile caller asks for this
  e.ctx->run(*e.node);
  EXPECT_TRUE(e.ctx->errorSet);
  EXPECT_EQ(e.ctx->error.rfind("Bild von", 0), 0u) << e.ctx->error;
  EXPECT_FALSE(e.ctx->written[0]);
}

// ---- Invert ----------------------------------------------------------------------

TEST_F(BasicNodes, InvertSamples) {
  const Evaluation four = evaluate("velto.filter.invert", {image(1, 1, 4, [](int, int, int c) {
                                     const float v[4] = {0.2f, 0.5f, 1.0f, 0.3f};
                                     return v[c];
                                   })});
  EXPECT_FLOAT_EQ(four.image()->pixel(0, 0, 0), 0.8f);
  EXPECT_EQ(four.image()->pixel(0, 0, 1), 0.5f);
  EXPECT_EQ(four.image()->pixel(0, 0, 2), 0.0f);
  EXPECT_EQ(four.image()->pixel(0, 0, 3), 0.3f);
  const Evaluation two =
      evaluate("velto.filter.invert", {image(1, 1, 2, [](int, int, int c) { return c == 0 ? 0.25f : 1.5f; })});
  EXPECT_EQ(two.image()->pixel(0, 0, 0), 0.75f);
  EXPECT_EQ(two.image()->pixel(0, 0, 1), -0.5f);  // the second channel is no alpha
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Evaluation n = evaluate("velto.filter.invert", {image(1, 1, 1, [&](int, int, int) { return nan; })});
  EXPECT_TRUE(std::isnan(n.image()->pixel(0, 0, 0)));
}

TEST_F(BasicNodes, InvertTwiceRestoresExactSamples) {
  const core::Value in = image(kWidth, 3, 3, [](int x, int, int c) { return 0.25f * static_cast<float>((x + c) % 4); });
  const Evaluation once = evaluate("velto.filter.invert", {in});
  const Evaluation twice = evaluate("velto.filter.invert", {once.output()});
  EXPECT_EQ(twice.image()->contentHash(), testing::valueImage(in)->contentHash());
}

TEST_F(BasicNodes, MissingImageIsReportedNotDereferenced) {
  for (const char* typeId : {"velto.filter.invert", "velto.filter.levels", "velto.filter.boxblur"}) {
    auto node = env.createNode(typeId);
    testing::TestEvalContext ctx(env, node->descriptor());
    ctx.setInput(0, core::makeValue<double>(env.builtin.scalar, 1.0));
    ctx.run(*node);
    EXPECT_TRUE(ctx.errorSet) << typeId;
    EXPECT_EQ(ctx.error, "Eingang 'image' enthält kein Bild");
    EXPECT_FALSE(ctx.written[0]);
  }
}

// ---- Levels ----------------------------------------------------------------------

TEST_F(BasicNodes, LevelsCases) {
  struct Row {
    double inBlack, inWhite, gamma, outBlack, outWhite;
    float in, expected;
  };
  const std::vector<Row> rows = {
      {0, 1, 1, 0, 1, 0.25f, 0.25f},      {0, 1, 1, 0, 1, 1.5f, 1.0f},         {0, 1, 1, 0, 1, -0.2f, 0.0f},
      {0.2, 0.6, 1, 0, 1, 0.4f, 0.5f},    {0.2, 0.6, 1, 0, 1, 0.1f, 0.0f},     {0.2, 0.6, 1, 0, 1, 0.7f, 1.0f},
      {0, 1, 2, 0, 1, 0.25f, 0.5f},       {0.5, 0.5, 1, 0, 1, 0.5f, 1.0f},     {0.5, 0.5, 1, 0, 1, 0.49f, 0.0f},
      {0.8, 0.2, 1, 0, 1, 0.8f, 0.0f},    {0.8, 0.2, 1, 0, 1, 0.9f, 0.0f},     {0.8, 0.2, 1, 0, 1, 0.2f, 1.0f},
      {0.8, 0.2, 1, 0, 1, 0.1f, 1.0f},    {0, 1, 1, 1, 0, 0.25f, 0.75f},       {0, 1, 0, 0.1, 0.9, 0.5f, 0.1f},
  };
  for (const Row& r : rows) {
    const Evaluation e = evaluate("velto.filter.levels", {image(1, 1, 1, [&](int, int, int) { return r.in; })},
                                  {{"inBlack", r.inBlack},
                                   {"inWhite", r.inWhite},
                                   {"gamma", r.gamma},
                                   {"outBlack", r.outBlack},
                                   {"outWhite", r.outWhite}});
    EXPECT_NEAR(e.image()->pixel(0, 0, 0), r.expected, 1e-6f)
        << r.inBlack << " " << r.inWhite << " " << r.gamma << " " << r.outBlack << " " << r.outWhite << " @ " << r.in;
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Evaluation n = evaluate("velto.filter.levels", {image(1, 1, 1, [&](int, int, int) { return nan; })});
  EXPECT_TRUE(std::isnan(n.image()->pixel(0, 0, 0)));
}

TEST_F(BasicNodes, LevelsMappingIsTheFormula) {
  const LevelsMapping m = LevelsMapping::from(0.1, 0.7, 2.2, 0.05, 0.9);
  for (float v : {-1.0f, 0.0f, 0.1f, 0.3f, 0.69f, 0.7f, 2.0f}) {
    EXPECT_EQ(m.apply(v), static_cast<float>(levelsReference(v, 0.1, 0.7, 2.2, 0.05, 0.9))) << v;
  }
  EXPECT_TRUE(LevelsMapping::from(0.3, 0.3 + 1e-7, 1, 0, 1).degenerate);
  EXPECT_FALSE(LevelsMapping::from(0.3, 0.3 + 2e-6, 1, 0, 1).degenerate);
}

// The node's row loops (compiled per form and channel count, the curved form on
// the vectorised power curve) give the scalar mapping's floats bit for bit.
TEST_F(BasicNodes, LevelsNodeGivesTheMappingBitForBit) {
  struct Form {
    double inBlack, inWhite, gamma, outBlack, outWhite;
  };
  const Form forms[] = {{0.1, 0.9, 1.8, 0.05, 0.95}, {0.0, 1.0, 1.0, 0.2, 0.7}, {0.4, 0.4, 2.5, 0.0, 1.0},
                        {0.4, 0.4, 1.0, 0.1, 0.8}, {0.05, 0.95, 0.45, 0.98, 0.02}};
  for (const Form& f : forms) {
    const LevelsMapping m = LevelsMapping::from(f.inBlack, f.inWhite, f.gamma, f.outBlack, f.outWhite);
    for (int channels = 1; channels <= 4; ++channels) {
      SCOPED_TRACE(::testing::Message() << "gamma " << f.gamma << ", " << channels << " channels");
      const core::Value in = image(kWidth, kHeight, channels, 7u);
      const core::ImageBuffer& src = *testing::valueImage(in);
      const Evaluation e = evaluate("velto.filter.levels", {in},
                                    {{"inBlack", f.inBlack},
                                     {"inWhite", f.inWhite},
                                     {"gamma", f.gamma},
                                     {"outBlack", f.outBlack},
                                     {"outWhite", f.outWhite}});
      int failures = 0;
      for (int y = 0; y < kHeight && failures < 5; ++y) {
        for (int x = 0; x < kWidth && failures < 5; ++x) {
          for (int c = 0; c < channels; ++c) {
            const float v = src.pixel(x, y, c);
            const float expected = isAlpha(c, channels) ? v : m.apply(v);
            const float actual = e.image()->pixel(x, y, c);
            if (std::bit_cast<std::uint32_t>(actual) != std::bit_cast<std::uint32_t>(expected) && ++failures) {
              ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << actual << " instead of "
                            << expected;
            }
          }
        }
      }
    }
  }
}

// ---- Preview ---------------------------------------------------------------------

TEST_F(BasicNodes, PreviewForwardsTheValueItself) {
  const core::Value in = image(20, 10, 3, 3u);
  const Evaluation e = evaluate("velto.view.preview", {in});
  EXPECT_EQ(e.output().holder, in.holder);
  EXPECT_EQ(e.output().type.id, in.type.id);
  EXPECT_EQ(e.output().hash(), in.hash());
}

// ---- Mix -------------------------------------------------------------------------

TEST_F(BasicNodes, MixWithoutOpacityPassesTheBase) {
  const core::Value base = image(30, 20, 4, 1u);
  for (double mix : {0.0, -0.5}) {
    for (long long mode : {0LL, 4LL, 20LL}) {
      const Evaluation e = evaluate("velto.blend.mix", {base, image(30, 20, 4, 2u)}, {{"mix", mix}, {"mode", mode}});
      EXPECT_EQ(e.output().holder, base.holder);
    }
  }
}

TEST_F(BasicNodes, MixBlendsInTheDisplayEncoding) {
  // Base 0 and blend 1 at half opacity meet at display 0.5, linear 0.214.
  const Evaluation half = evaluate("velto.blend.mix", {image(2, 2, 3, [](int, int, int) { return 0.0f; }),
                                                       image(2, 2, 3, [](int, int, int) { return 1.0f; })},
                                   {{"mix", 0.5}});
  EXPECT_NEAR(half.image()->pixel(1, 1, 0), 0.2140, 1e-4);
  // Mid grey multiplied by itself: display 0.25, linear 0.0509.
  const float grey = static_cast<float>(decode(0.5));
  const Evaluation multiply = evaluate(
      "velto.blend.mix", {image(2, 2, 3, [&](int, int, int) { return grey; }), image(2, 2, 3, [&](int, int, int) {
                            return grey;
                          })},
      {{"mode", 1LL}});
  EXPECT_NEAR(multiply.image()->pixel(0, 0, 2), 0.0509, 1e-4);
  // Normal at full opacity reproduces the blend colour and keeps the base alpha.
  const core::Value base = image(3, 3, 4, 1u);
  const core::Value blend = image(3, 3, 4, 2u);
  const Evaluation normal = evaluate("velto.blend.mix", {base, blend});
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(normal.image()->pixel(2, 1, c), testing::valueImage(blend)->pixel(2, 1, c), 1e-6);
  }
  EXPECT_EQ(normal.image()->pixel(2, 1, 3), testing::valueImage(base)->pixel(2, 1, 3));
}

TEST_F(BasicNodes, MixAnchorsASmallerBlendAtTheOrigin) {
  const core::Value base = image(300, 200, 4, 1u);
  const core::Value blend = image(100, 100, 4, 2u);
  const core::ImageBuffer& b = *testing::valueImage(base);
  const Evaluation alpha = evaluate("velto.blend.mix", {base, blend}, {{"useLayerAlpha", true}});
  const Evaluation plain = evaluate("velto.blend.mix", {base, blend});
  for (auto [x, y] : {std::pair{150, 50}, std::pair{50, 150}, std::pair{299, 199}, std::pair{100, 99}}) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(alpha.image()->pixel(x, y, c), b.pixel(x, y, c), 1e-6) << x << "," << y << "," << c;
    }
    for (int c = 0; c < 3; ++c) EXPECT_EQ(plain.image()->pixel(x, y, c), 0.0f) << x << "," << y;
    EXPECT_EQ(plain.image()->pixel(x, y, 3), b.pixel(x, y, 3));
  }
  // Inside the blend's area the blend shows.
  EXPECT_NEAR(plain.image()->pixel(99, 99, 1), testing::valueImage(blend)->pixel(99, 99, 1), 1e-6);
  // A larger blend contributes only its top left part.
  const core::Value large = image(400, 300, 3, 4u);
  const Evaluation over = evaluate("velto.blend.mix", {base, large});
  EXPECT_NEAR(over.image()->pixel(299, 199, 0), testing::valueImage(large)->pixel(299, 199, 0), 1e-6);
}

// A blend image without channels still covers its area: black and opaque.
TEST_F(BasicNodes, MixWithAChannellessBlend) {
  const core::Value base = image(20, 10, 4, [](int, int, int) { return 0.5f; });
  const Evaluation e = evaluate("velto.blend.mix", {base, image(10, 10, 0, 1u)}, {{"useLayerAlpha", true}});
  EXPECT_EQ(e.image()->pixel(3, 3, 0), 0.0f);
  EXPECT_EQ(e.image()->pixel(3, 3, 3), 1.0f);
  EXPECT_NEAR(e.image()->pixel(15, 3, 0), 0.5f, 1e-6f);  // beyond it the base shows
  EXPECT_EQ(e.image()->pixel(15, 3, 3), 0.5f);
}

TEST_F(BasicNodes, MixOfAGreyBaseUnderHueSeesMissingChannelsAsZero) {
  const core::Value base = image(4, 4, 1, [](int, int, int) { return 0.4f; });
  const core::Value blend = image(4, 4, 3, [](int, int, int c) { return c == 0 ? 0.8f : 0.1f; });
  const Evaluation e = evaluate("velto.blend.mix", {base, blend}, {{"mode", 17LL}});
  ASSERT_EQ(e.image()->desc.channels, 1);
  const float b = mixEncode(0.4f);
  const Rgb r = blend::hue({b, 0, 0}, {mixEncode(0.8f), 0, 0});
  EXPECT_EQ(e.image()->pixel(3, 3, 0), mixDecode(std::fma(r.r - b, 1.0f, b)));
}

TEST_F(BasicNodes, MixModeOutsideTheListIsNormal) {
  const core::Value base = image(40, 30, 3, 1u);
  const core::Value blend = image(40, 30, 3, 2u);
  const Evaluation normal = evaluate("velto.blend.mix", {base, blend}, {{"mix", 0.7}});
  const Evaluation unknown = evaluate("velto.blend.mix", {base, blend}, {{"mix", 0.7}, {"mode", 25LL}});
  EXPECT_EQ(unknown.image()->contentHash(), normal.image()->contentHash());
}

TEST_F(BasicNodes, MixPixelSeparatesBlendChannels) {
  // A one-channel blend over RGB acts as (grey, 0, 0); without alpha the layer is opaque.
  MixSettings s;
  s.mode = blendModeInfo(0);
  s.useLayerAlpha = true;
  s.channels = 4;
  s.colourCount = 3;
  s.blendCount = 1;
  const float base[4] = {0.5f, 0.5f, 0.5f, 0.25f};
  const float blend[1] = {0.6f};
  float out[4];
  mixPixel(s, base, true, blend, out);
  EXPECT_NEAR(out[0], 0.6f, 1e-6f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(out[3], 1.0f);  // 0.25·(1 − 1) + 1
  mixPixel(s, base, false, nullptr, out);  // outside the blend: transparent
  EXPECT_NEAR(out[0], 0.5f, 1e-6f);
  EXPECT_EQ(out[3], 0.25f);
}

TEST_F(BasicNodes, TransferFunctions) {
  for (float v : {0.0f, 0.001f, 0.0031308f, 0.01f, 0.2f, 0.5f, 1.0f, 2.5f}) {
    EXPECT_NEAR(mixEncode(v), encode(v), 2e-7 * std::max(1.0, encode(v))) << v;
    EXPECT_EQ(mixEncode(-v), -mixEncode(v)) << v;
    EXPECT_NEAR(mixDecode(mixEncode(v)), v, 2e-6 * std::max(1.0f, v)) << v;
  }
  EXPECT_NEAR(mixDecode(-0.5f), -decode(0.5), 1e-7);
  EXPECT_TRUE(std::isnan(mixEncode(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(mixDecode(std::numeric_limits<float>::quiet_NaN())));
}

// ---- Box blur --------------------------------------------------------------------

TEST_F(BasicNodes, BoxBlurRadiusRounding) {
  const core::Value in = image(70, 50, 2, 9u);
  struct Row {
    double radius;
    float scale;
    int pixels;  // 0: the input passes through
  };
  for (const Row& row : {Row{0.0, 1, 0}, Row{0.4, 1, 0}, Row{1.0, 0.4f, 0}, Row{-3.0, 1, 0},
                         Row{std::numeric_limits<double>::quiet_NaN(), 1, 0}, Row{0.5, 1, 1}, Row{2.5, 1, 3},
                         Row{10.0, 0.25f, 3}, Row{10.0, 1, 10}}) {
    SCOPED_TRACE(::testing::Message() << "radius " << row.radius << " at " << row.scale);
    const Evaluation e = evaluate("velto.filter.boxblur", {in}, {{"radius", row.radius}}, row.scale);
    if (row.pixels == 0) {
      EXPECT_EQ(e.output().holder, in.holder);
      continue;
    }
    const core::ImageBuffer& src = *testing::valueImage(in);
    for (auto [x, y] : {std::pair{0, 0}, std::pair{69, 49}, std::pair{35, 3}, std::pair{2, 47}}) {
      for (int c = 0; c < 2; ++c) EXPECT_NEAR(e.image()->pixel(x, y, c), boxMean(src, x, y, c, row.pixels), 2e-6);
    }
  }
}

TEST_F(BasicNodes, BoxBlurKeepsAConstantImageExactlyConstant) {
  for (int channels : {1, 4}) {
    const Evaluation e = evaluate("velto.filter.boxblur",
                                  {image(kWidth, kHeight, channels, [](int, int, int c) { return 0.3f + 0.1f * c; })},
                                  {{"radius", 37.0}});
    for (auto [x, y] : {std::pair{0, 0}, std::pair{299, 259}, std::pair{150, 0}, std::pair{0, 130}}) {
      for (int c = 0; c < channels; ++c) EXPECT_EQ(e.image()->pixel(x, y, c), 0.3f + 0.1f * c);
    }
  }
}

TEST_F(BasicNodes, BoxBlurOfThinImagesAndHugeRadii) {
  // One pixel wide: the rows keep their value, the column is blurred.
  const core::Value column = image(1, 40, 1, 3u);
  const Evaluation thin = evaluate("velto.filter.boxblur", {column}, {{"radius", 2.0}});
  for (int y : {0, 17, 39}) EXPECT_NEAR(thin.image()->pixel(0, y, 0), boxMean(*testing::valueImage(column), 0, y, 0, 2), 2e-6);
  // A window wider than the image counts the clamped edge samples again.
  const core::Value small = image(5, 4, 3, 4u);
  const Evaluation wide = evaluate("velto.filter.boxblur", {small}, {{"radius", 9.0}});
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(wide.image()->pixel(4, 0, c), boxMean(*testing::valueImage(small), 4, 0, c, 9), 2e-6);
  // An image without pixels passes through.
  const core::Value empty = image(0, 0, 3, 1u);
  EXPECT_EQ(evaluate("velto.filter.boxblur", {empty}).output().holder, empty.holder);
}

// The two running-sum passes over flat arrays, one line and channel at a time,
// each sum in double with the leaving sample subtracted before the entering
// one is added.
std::vector<float> runningSumBoxBlur(const core::ImageBuffer& image, long long r) {
  const int w = image.desc.width, h = image.desc.height, n = image.desc.channels;
  std::vector<float> first(static_cast<std::size_t>(w) * h * n), second(first.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < n; ++c) first[(static_cast<std::size_t>(y) * w + x) * n + c] = image.pixel(x, y, c);
  const double window = static_cast<double>(2 * r + 1);
  const auto pass = [&](const std::vector<float>& from, std::vector<float>& to, bool horizontal) {
    const long long length = horizontal ? w : h;
    for (int line = 0; line < (horizontal ? h : w); ++line) {
      for (int c = 0; c < n; ++c) {
        const auto at = [&](long long p) {
          p = std::clamp(p, 0LL, length - 1);
          const auto x = static_cast<std::size_t>(horizontal ? p : line);
          const auto y = static_cast<std::size_t>(horizontal ? line : p);
          return (y * static_cast<std::size_t>(w) + x) * static_cast<std::size_t>(n) + static_cast<std::size_t>(c);
        };
        double sum = 0;
        for (long long k = -r; k <= r; ++k) sum += from[at(k)];
        to[at(0)] = static_cast<float>(sum / window);
        for (long long p = 1; p < length; ++p) {
          sum -= from[at(p - r - 1)];
          sum += from[at(p + r)];
          to[at(p)] = static_cast<float>(sum / window);
        }
      }
    }
  };
  pass(first, second, true);
  pass(second, first, false);
  return first;
}

TEST_F(BasicNodes, BoxBlurIsExactlyTheRunningSums) {
  // Magnitudes far apart make the double sums round, so any other order of
  // adding and removing samples would show.
  const auto mixed = [](int x, int y, int c) {
    const float v = pattern(x, y, c, 5u);
    const int pick = static_cast<int>(pattern(x, y, c, 6u) * 1000.0f) & 7;
    return pick == 0 ? 1e6f * v : (pick < 3 ? 1e-9f * v : v);
  };
  for (const auto& [channels, radius] : {std::pair{4, 1}, std::pair{3, 2}, std::pair{1, 1}, std::pair{2, 70}}) {
    SCOPED_TRACE(::testing::Message() << channels << " channels, radius " << radius);
    const core::Value in = image(kWidth, kHeight, channels, mixed);
    const Evaluation e = evaluate("velto.filter.boxblur", {in}, {{"radius", static_cast<double>(radius)}});
    const std::vector<float> expected = runningSumBoxBlur(*testing::valueImage(in), radius);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        for (int c = 0; c < channels; ++c)
          ASSERT_EQ(e.image()->pixel(x, y, c), expected[(static_cast<std::size_t>(y) * kWidth + x) * channels + c])
              << x << "," << y << "," << c;
  }
}

TEST_F(BasicNodes, BoxBlurRadiusTenAgainstTheDirectMean) {
  const core::Value in = image(300, 50, 4, 8u);
  const Evaluation e = evaluate("velto.filter.boxblur", {in}, {{"radius", 10.0}});
  const core::ImageBuffer& src = *testing::valueImage(in);
  for (int y = 0; y < 50; y += 7) {
    for (int x = 0; x < 300; x += 13) {
      for (int c = 0; c < 4; ++c) ASSERT_NEAR(e.image()->pixel(x, y, c), boxMean(src, x, y, c, 10), 2e-6);
    }
  }
}

TEST_F(BasicNodes, BoxBlurCarriesANanThroughTheRestOfItsLine) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Evaluation e = evaluate(
      "velto.filter.boxblur", {image(40, 1, 1, [&](int x, int, int) { return x == 10 ? nan : 0.5f; })},
      {{"radius", 1.0}});
  EXPECT_EQ(e.image()->pixel(8, 0, 0), 0.5f);
  EXPECT_TRUE(std::isnan(e.image()->pixel(9, 0, 0)));
  EXPECT_TRUE(std::isnan(e.image()->pixel(39, 0, 0)));
}

TEST_F(BasicNodes, CancelledBoxBlurStillSetsAnOutput) {
  // The pool's free tiles hold NaN, as tiles of an earlier result would hold
  // its samples: what the cancelled run did not reach must still read 0.
  {
    std::vector<std::shared_ptr<core::Tile>> held = env.pool.acquireTiles(3, 4);
    for (auto& tile : held) {
      float* data = tile->mutableData();
      std::fill(data, data + tile->sampleCount(), std::numeric_limits<float>::quiet_NaN());
    }
  }
  auto node = env.createNode("velto.filter.boxblur");
  testing::TestEvalContext ctx(env, node->descriptor());
  ctx.setInput(0, image(300, 20, 3, 2u));
  ctx.cancelled = true;
  ctx.run(*node);
  ASSERT_TRUE(ctx.written[0]);
  const core::ImageBuffer* out = testing::valueImage(ctx.outputs[0]);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->desc.width, 300);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 300; ++x) {
      for (int c = 0; c < 3; ++c) ASSERT_EQ(out->pixel(x, y, c), 0.0f) << x << "," << y << "," << c;
    }
  }
}

// ---- Mask mix --------------------------------------------------------------------

class MaskMix : public BasicNodes {
 protected:
  core::Value flat(int w, int h, int channels, float value) {
    return image(w, h, channels, [=](int, int, int) { return value; });
  }
};

TEST_F(MaskMix, PassesTheBaseWithoutOpacityOverlayOrMask) {
  const core::Value base = image(30, 20, 4, 1u);
  const core::Value overlay = image(30, 20, 4, 2u);
  const core::Value mask = flat(30, 20, 1, 1.0f);
  const core::Value notAnImage = core::makeValue<double>(env.builtin.scalar, 1.0);
  EXPECT_EQ(evaluate("velto.blend.maskmix", {base, overlay, mask}, {{"opacity", 0.0}}).output().holder, base.holder);
  EXPECT_EQ(evaluate("velto.blend.maskmix", {base, notAnImage, notAnImage}, {{"opacity", -1.0}}).output().holder,
            base.holder);
  EXPECT_EQ(evaluate("velto.blend.maskmix", {base, overlay}).output().holder, base.holder);
  EXPECT_EQ(evaluate("velto.blend.maskmix", {base, core::Value(), mask}).output().holder, base.holder);
  EXPECT_EQ(evaluate("velto.blend.maskmix", {base, overlay, image(0, 0, 1, 1u)}).output().holder, base.holder);
}

TEST_F(MaskMix, WhiteBlackAndInverted) {
  const core::Value base = image(30, 20, 4, 1u);
  const core::Value overlay = image(30, 20, 4, 2u);
  const core::ImageBuffer& b = *testing::valueImage(base);
  const core::ImageBuffer& o = *testing::valueImage(overlay);
  const Evaluation white = evaluate("velto.blend.maskmix", {base, overlay, flat(30, 20, 3, 1.0f)});
  const Evaluation black = evaluate("velto.blend.maskmix", {base, overlay, flat(30, 20, 3, 0.0f)});
  const Evaluation inverted =
      evaluate("velto.blend.maskmix", {base, overlay, flat(30, 20, 1, 0.0f)}, {{"invert", true}});
  const Evaluation half =
      evaluate("velto.blend.maskmix", {base, overlay, flat(30, 20, 1, 1.0f)}, {{"opacity", 0.5}});
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(white.image()->pixel(7, 9, c), o.pixel(7, 9, c), 1e-6);
    EXPECT_EQ(black.image()->pixel(7, 9, c), b.pixel(7, 9, c));
    EXPECT_EQ(inverted.image()->pixel(7, 9, c), white.image()->pixel(7, 9, c));
    EXPECT_NEAR(half.image()->pixel(7, 9, c), (b.pixel(7, 9, c) + o.pixel(7, 9, c)) / 2, 1e-6);
  }
  EXPECT_EQ(white.image()->pixel(7, 9, 3), b.pixel(7, 9, 3));  // the base keeps its alpha
}

TEST_F(MaskMix, MaskIsResampledToTheBase) {
  const core::Value base = flat(40, 30, 1, 0.0f);
  const core::Value overlay = flat(40, 30, 1, 1.0f);
  // A 1 × 1 mask steers every pixel.
  const Evaluation single = evaluate("velto.blend.maskmix", {base, overlay, flat(1, 1, 1, 0.3f)});
  EXPECT_NEAR(single.image()->pixel(39, 29, 0), 0.3f, 1e-6f);
  // A mask twice the size is read halfway between four mask pixels.
  const core::Value mask = image(80, 60, 1, [](int x, int y, int) { return 0.01f * x + 0.001f * y; });
  const Evaluation twice = evaluate("velto.blend.maskmix", {base, overlay, mask});
  for (auto [x, y] : {std::pair{0, 0}, std::pair{13, 7}, std::pair{39, 29}}) {
    const double expected = 0.01 * (2 * x + 0.5) + 0.001 * (2 * y + 0.5);
    EXPECT_NEAR(twice.image()->pixel(x, y, 0), expected, 1e-6) << x << "," << y;
  }
  // A mask brighter than white pushes past the overlay.
  const Evaluation bright = evaluate("velto.blend.maskmix", {flat(4, 4, 3, 0.2f), flat(4, 4, 3, 0.6f), flat(4, 4, 1, 2.0f)},
                                     {{"opacity", 0.5}});
  EXPECT_NEAR(bright.image()->pixel(1, 1, 0), 0.2f + 2 * 0.5f * 0.4f, 1e-6f);
}

TEST_F(MaskMix, SmallerAndGreyOverlays) {
  const core::Value base = image(300, 270, 3, 1u);
  const core::ImageBuffer& b = *testing::valueImage(base);
  const core::Value mask = flat(300, 270, 1, 0.5f);
  // Outside a smaller overlay the base is mixed toward black.
  const Evaluation placed = evaluate("velto.blend.maskmix", {base, flat(100, 260, 3, 1.0f), mask});
  EXPECT_NEAR(placed.image()->pixel(50, 50, 0), 0.5f * b.pixel(50, 50, 0) + 0.5f, 1e-6f);
  EXPECT_NEAR(placed.image()->pixel(150, 50, 0), 0.5f * b.pixel(150, 50, 0), 1e-6f);
  EXPECT_NEAR(placed.image()->pixel(50, 265, 2), 0.5f * b.pixel(50, 265, 2), 1e-6f);
  // A grey overlay on RGB: channels 1 and 2 mix toward 0.
  const Evaluation grey = evaluate("velto.blend.maskmix", {base, flat(300, 270, 1, 0.8f), flat(300, 270, 1, 1.0f)});
  EXPECT_NEAR(grey.image()->pixel(7, 7, 0), 0.8f, 1e-6f);
  EXPECT_EQ(grey.image()->pixel(7, 7, 1), 0.0f);
  EXPECT_EQ(grey.image()->pixel(7, 7, 2), 0.0f);
}

// ---- GPU paths and interfaces ----------------------------------------------------------

TEST_F(BasicNodes, WithoutAGpuBackendEveryGpuPathDeclines) {
  struct Row {
    const char* typeId;
    int inputs;
  };
  for (const Row& row : {Row{"velto.filter.levels", 1}, Row{"velto.blend.mix", 2}, Row{"velto.blend.maskmix", 3}}) {
    auto node = env.createNode(row.typeId);
    EXPECT_TRUE(node->supportsGpu()) << row.typeId;
    testing::TestEvalContext ctx(env, node->descriptor());
    for (int i = 0; i < row.inputs; ++i) ctx.setInput(i, image(300, 300, 4, 1u));
    ctx.outputs.assign(1, core::Value());
    ctx.written.assign(1, false);
    EXPECT_FALSE(node->evaluateGpu(ctx)) << row.typeId;
    EXPECT_FALSE(ctx.written[0]) << row.typeId;
  }
}

TEST_F(BasicNodes, PointOperationsAndDefaults) {
  struct Row {
    const char* typeId;
    bool point;
    bool gpu;
  };
  for (const Row& row : {Row{"velto.gen.solid", false, false}, Row{"velto.filter.invert", true, false},
                         Row{"velto.filter.levels", true, true}, Row{"velto.view.preview", false, false},
                         Row{"velto.blend.mix", true, true}, Row{"velto.filter.boxblur", false, false},
                         Row{"velto.blend.maskmix", true, true}}) {
    auto node = env.createNode(row.typeId);
    const runtime::ParamView view{&node->descriptor(), nullptr, 0.5f};
    EXPECT_EQ(node->margin(view), row.point ? std::optional<int>(0) : std::nullopt) << row.typeId;
    EXPECT_EQ(node->supportsGpu(), row.gpu) << row.typeId;
    EXPECT_EQ(node->cacheSalt(), 0u) << row.typeId;
    EXPECT_EQ(node->descriptor(), *env.nodes.find(row.typeId)) << row.typeId;
  }
}

}  // namespace
}  // namespace velto::nodes::detail
