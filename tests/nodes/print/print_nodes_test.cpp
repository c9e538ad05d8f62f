#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/bakeability.h"
#include "engine/graph.h"
#include "nodes/print/crop_marks.h"
#include "nodes/print/shape_mask.h"
#include "runtime/node_register_functions.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {
namespace {

using velto::testing::NodeRun;
using velto::testing::NodeTestEnv;
using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

class PrintNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registerShapeMaskNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerGuidesNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerCropMarksNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerInvertNode(env.nodes, env.builtin));
  }
  core::Value image(int w, int h, int channels, float alpha = 0.25f) {
    return velto::testing::imageValue(
        env, velto::testing::makeImage(env.pool, w, h, channels, [=](int, int, int c) { return c == 3 ? alpha : 0.7f; }));
  }
  NodeRun run(std::string_view type, std::vector<core::Value> inputs, const Params& params = {}, float scale = 1.0f) {
    return velto::testing::runNode(env, type, std::move(inputs), params, scale);
  }
  static std::string info(const NodeRun& r, int index) {
    const std::string* text = r.output(index).getString();
    return text != nullptr ? *text : "<none>";
  }
  NodeTestEnv env;
};

// ---- shape mask ------------------------------------------------------------

TEST_F(PrintNodesTest, ShapeMaskDefaultsAndSoftEdge) {
  const NodeRun r = run("velto.gen.shapemask", {image(400, 200, 4)});
  const core::ImageBuffer* mask = r.image();
  ASSERT_NE(mask, nullptr);
  EXPECT_NEAR(mask->pixel(200, 100, 0), 1.0f, 0.0f);
  EXPECT_NEAR(mask->pixel(300, 100, 1), 1.0f, 0.0f);  // on the outline
  EXPECT_NEAR(mask->pixel(310, 100, 0), 0.578885f, 1e-6f);
  EXPECT_NEAR(mask->pixel(320, 100, 2), 0.031084f, 1e-6f);
  EXPECT_EQ(mask->pixel(330, 100, 0), 0.0f);
  EXPECT_EQ(mask->pixel(310, 100, 3), 0.25f);  // the input's alpha
}

TEST_F(PrintNodesTest, ShapeMaskShapesTable) {
  struct Case {
    Params params;
    int x, y;
    float value;
  };
  const Case cases[] = {
      // 90 degrees turn a 0.5 × 0.25 rectangle into a bar over columns 175 to 225.
      {{{"shape", 1LL}, {"sizeHeight", 0.25}, {"rotation", 90.0}, {"feather", 0.0}}, 175, 100, 1.0f},
      {{{"shape", 1LL}, {"sizeHeight", 0.25}, {"rotation", 90.0}, {"feather", 0.0}}, 225, 100, 1.0f},
      {{{"shape", 1LL}, {"sizeHeight", 0.25}, {"rotation", 90.0}, {"feather", 0.0}}, 200, 199, 1.0f},
      {{{"shape", 1LL}, {"sizeHeight", 0.25}, {"rotation", 90.0}, {"feather", 0.0}}, 174, 100, 0.0f},
      {{{"shape", 1LL}, {"sizeHeight", 0.25}, {"rotation", 90.0}, {"feather", 0.0}}, 226, 100, 0.0f},
      // Both ellipse sizes 0: the centre alone.
      {{{"sizeWidth", 0.0}, {"sizeHeight", 0.0}, {"feather", 0.0}}, 200, 100, 1.0f},
      {{{"sizeWidth", 0.0}, {"sizeHeight", 0.0}, {"feather", 0.0}}, 201, 100, 0.0f},
      {{{"sizeWidth", 0.0}, {"sizeHeight", 0.0}, {"feather", 0.0}}, 200, 101, 0.0f},
      // A full-size rectangle covers every pixel.
      {{{"shape", 1LL}, {"sizeWidth", 1.0}, {"sizeHeight", 1.0}, {"feather", 0.0}}, 399, 199, 1.0f},
      {{{"shape", 1LL}, {"sizeWidth", 1.0}, {"sizeHeight", 1.0}, {"feather", 0.0}}, 0, 0, 1.0f},
      {{{"invert", true}}, 200, 100, 0.0f},
      {{{"invert", true}}, 0, 0, 1.0f},
  };
  for (const Case& c : cases) {
    const NodeRun r = run("velto.gen.shapemask", {image(400, 200, 1)}, c.params);
    ASSERT_NE(r.image(), nullptr);
    EXPECT_EQ(r.image()->pixel(c.x, c.y, 0), c.value) << c.x << "," << c.y << " " << ::testing::PrintToString(c.params.size());
  }
  // Edge tiles of a 300 × 260 image are written too.
  const NodeRun r = run("velto.gen.shapemask", {image(300, 260, 3)}, {{"shape", 1LL}, {"sizeWidth", 2.0},
                                                                       {"sizeHeight", 2.0}});
  EXPECT_EQ(r.image()->pixel(299, 259, 2), 1.0f);
}

// The row form against the per-pixel rule, bit for bit: both shapes, with
// and without feather, inverted, radii at and below the cut-off of 1e-6,
// turned, and geometries of infinities, NaN, -0 and subnormals; rows through
// the centre (where the ellipse's distance vanishes) and off it, starting
// anywhere, of lengths off the vector width.
TEST(ShapeMaskRow, EqualsEachPixelsValueBitForBit) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kSub = std::numeric_limits<float>::denorm_min();
  auto turned = [](ShapeMaskGeometry g, float degrees) {
    g.s = std::sin(degrees * 3.14159274f / -180.0f);
    g.c = std::cos(degrees * 3.14159274f / -180.0f);
    return g;
  };
  const ShapeMaskGeometry ellipse{.cx = 150.5f, .cy = 100.0f, .rx = 60.0f, .ry = 35.0f, .feather = 18.0f};
  ShapeMaskGeometry rectangle = ellipse;
  rectangle.rectangle = true;
  std::vector<ShapeMaskGeometry> geometries;
  for (const ShapeMaskGeometry& base : {ellipse, rectangle}) {
    for (float degrees : {0.0f, 33.0f, -90.0f, 180.0f}) {
      for (float feather : {18.0f, 0.0f, kSub, -0.0f}) {
        for (bool invert : {false, true}) {
          ShapeMaskGeometry g = turned(base, degrees);
          g.feather = feather;
          g.invert = invert;
          geometries.push_back(g);
        }
      }
    }
    for (std::pair<float, float> radii : {std::pair{0.0f, 35.0f}, {60.0f, 1e-6f}, {1.1e-6f, 0.0f}, {0.0f, 0.0f},
                                          {kSub, 40.0f}, {-0.0f, -0.0f}, {kInf, 30.0f}, {50.0f, kNaN}}) {
      ShapeMaskGeometry g = turned(base, 20.0f);
      g.rx = radii.first;
      g.ry = radii.second;
      geometries.push_back(g);
    }
    for (ShapeMaskGeometry g : {base, turned(base, 45.0f)}) {
      for (float ShapeMaskGeometry::*field : {&ShapeMaskGeometry::cx, &ShapeMaskGeometry::cy,
                                              &ShapeMaskGeometry::feather, &ShapeMaskGeometry::s}) {
        for (float special : {kInf, -kInf, kNaN, -0.0f, kSub}) {
          ShapeMaskGeometry odd = g;
          odd.*field = special;
          geometries.push_back(odd);
        }
      }
    }
  }
  struct Row {
    int x0, count;
    float y;
  };
  const Row rows[] = {{0, 300, 100.0f}, {140, 1, 100.0f}, {147, 7, 100.0f}, {143, 9, 100.0f}, {-20, 37, 66.0f},
                      {0, 256, 0.0f},   {256, 45, 135.0f}, {100, 100, 100.5f}, {7, 255, -3.0f}};
  for (std::size_t k = 0; k < geometries.size(); ++k) {
    const ShapeMaskGeometry& g = geometries[k];
    for (const Row& row : rows) {
      std::vector<float> got(static_cast<std::size_t>(row.count + 7) / 8 * 8, -1.0f);
      shapeMaskRow(g, row.x0, row.count, row.y, got.data());
      got.resize(static_cast<std::size_t>(row.count));
      std::vector<float> expected;
      for (int i = 0; i < row.count; ++i) expected.push_back(shapeMaskValue(g, static_cast<float>(row.x0 + i), row.y));
      const std::size_t at = velto::testing::firstDifferentSample(got, expected);
      EXPECT_EQ(at, expected.size()) << "geometry " << k << ", row " << row.y << " from " << row.x0 << ", pixel "
                                     << at;
    }
  }
}

// The node's every sample against the per-pixel rule and the input's alpha,
// for 1 to 4 channels on an image off the tile and the vector width, the
// alpha holding NaN, infinities, -0, subnormals and 0.
TEST_F(PrintNodesTest, ShapeMaskEqualsEachPixelsValueAndKeepsAlpha) {
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f, std::numeric_limits<float>::denorm_min(),
                            0.0f, 0.5f};
  const Params settings[] = {{},
                             {{"shape", 1LL}, {"rotation", 30.0}, {"invert", true}},
                             {{"centerX", 0.1}, {"sizeWidth", 1.3}, {"sizeHeight", 0.2}, {"rotation", -75.0},
                              {"feather", 0.0}}};
  constexpr int kW = 301, kH = 263;
  for (int channels = 1; channels <= 4; ++channels) {
    for (const Params& params : settings) {
      const core::Value input = velto::testing::imageValue(
          env, velto::testing::makeImage(env.pool, kW, kH, channels, [&](int x, int y, int c) {
            return c == 3 ? specials[(x * 3 + y) % 7] : 0.3f;
          }));
      const NodeRun r = run("velto.gen.shapemask", {input}, params);
      ASSERT_NE(r.image(), nullptr);
      const core::ImageBuffer& in = *velto::testing::valueImage(input);
      // The node's geometry, worked out as it does, from the settings above.
      const auto find = [&](const char* key) -> const runtime::ParamValue* {
        for (const auto& [name, value] : params) {
          if (name == key) return &value;
        }
        return nullptr;
      };
      const auto param = [&](const char* key, double fallback) {
        const runtime::ParamValue* value = find(key);
        return value != nullptr ? std::get<double>(*value) : fallback;
      };
      const float W = kW, H = kH;
      ShapeMaskGeometry g;
      g.rectangle = find("shape") != nullptr && std::get<long long>(*find("shape")) == 1;
      g.invert = find("invert") != nullptr && std::get<bool>(*find("invert"));
      g.cx = static_cast<float>(param("centerX", 0.5)) * W;
      g.cy = static_cast<float>(param("centerY", 0.5)) * H;
      g.rx = static_cast<float>(param("sizeWidth", 0.5)) * 0.5f * W;
      g.ry = static_cast<float>(param("sizeHeight", 0.5)) * 0.5f * H;
      g.feather = static_cast<float>(param("feather", 0.05)) * std::sqrt(W * W + H * H);
      const float angle = static_cast<float>(param("rotation", 0.0)) * 3.14159274f / -180.0f;
      g.s = std::sin(angle);
      g.c = std::cos(angle);
      std::vector<float> got, expected;
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          const float m = shapeMaskValue(g, static_cast<float>(x), static_cast<float>(y));
          for (int c = 0; c < channels; ++c) {
            got.push_back(r.image()->pixel(x, y, c));
            expected.push_back(c == 3 ? in.pixel(x, y, 3) : m);
          }
        }
      }
      const std::size_t at = velto::testing::firstDifferentSample(got, expected);
      EXPECT_EQ(at, expected.size()) << channels << " channels, setting " << params.size() << ", sample " << at;
      // NaN alphas come through as the input's very bits.
      for (std::size_t i = 3; channels == 4 && i < got.size(); i += 4) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(expected[i])) << i;
      }
    }
  }
}

TEST_F(PrintNodesTest, ShapeMaskIsNeverBakedIntoALut) {
  engine::Graph graph{env.nodes, env.types};
  const std::uint64_t invert = velto::testing::addNode(graph, "velto.filter.invert");
  const std::uint64_t mask = velto::testing::addNode(graph, "velto.gen.shapemask");
  ASSERT_EQ(graph.connect({invert, 0, mask, 0}), 0);
  const engine::BakeAnalysis a = engine::analyzeBakeability(*graph.snapshot(), mask, env.builtin.image.id);
  EXPECT_FALSE(a.bakeable);
  EXPECT_NE(a.message.find("braucht das ganze Bild"), std::string::npos) << a.message;
}

// ---- guides ----------------------------------------------------------------

TEST_F(PrintNodesTest, GuidesDefaultLayer) {
  const NodeRun r = run("velto.gen.guides", {});
  ASSERT_NE(r.image(0), nullptr);
  EXPECT_EQ(r.image(0)->desc.width, 1000);
  EXPECT_EQ(r.image(0)->desc.channels, 4);
  EXPECT_EQ(r.image(1)->desc.channels, 1);
  EXPECT_EQ(r.image(1)->pixel(500, 500, 0), 0.0f);
  EXPECT_EQ(info(r, 2), "Raster: 1000 x 1000 px, 300 dpi\n");

  const NodeRun half = run("velto.gen.guides", {}, {}, 0.5f);
  EXPECT_EQ(half.image(0)->desc.width, 500);
  EXPECT_EQ(info(half, 2), "Raster: 500 x 500 px, 300 dpi\n");
}

TEST_F(PrintNodesTest, GuidesCentreLinesCross) {
  const NodeRun r = run("velto.gen.guides", {}, {{"preset", 4LL}, {"lineWidth", std::string("2px")}});
  const core::ImageBuffer* overlay = r.image(0);
  for (int x : {499, 500}) {
    for (int y : {499, 500}) EXPECT_FLOAT_EQ(overlay->pixel(x, y, 3), 0.75f) << x << "," << y;
  }
  EXPECT_FLOAT_EQ(overlay->pixel(499, 10, 3), 0.5f);
  EXPECT_FLOAT_EQ(overlay->pixel(10, 500, 3), 0.5f);
  EXPECT_FLOAT_EQ(overlay->pixel(499, 10, 1), 1.0f);
  EXPECT_EQ(overlay->pixel(497, 10, 3), 0.0f);
  EXPECT_FLOAT_EQ(r.image(1)->pixel(500, 500, 0), 0.75f);
  EXPECT_EQ(info(r, 2),
            "Raster: 1000 x 1000 px, 300 dpi\nLinien:\n  x=500px (42.3mm)\n  y=500px (42.3mm)\n");
}

TEST_F(PrintNodesTest, GuidesGridsLinesAndMargins) {
  struct Case {
    Params params;
    const char* info;  // after the "Raster" line
  };
  const Case cases[] = {
      {{{"gridRows", 3LL}},
       "Gitter: 1 x 3 Zellen (Zellgröße 1000 x 333 px)\nLinien:\n  y=333px (28.2mm)\n  y=667px (56.4mm)\n"},
      {{{"gridRows", 1LL}, {"gridCols", 1LL}}, "Gitter: 1 x 1 Zellen (Zellgröße 1000 x 1000 px)\n"},
      {{{"gridSpacing", std::string("40%")}, {"gridRows", 5LL}},
       "Gitter: Abstand 400px\nLinien:\n  x=400px (33.9mm)\n  x=800px (67.7mm)\n  y=400px (33.9mm)\n"
       "  y=800px (67.7mm)\n"},
      {{{"gridSpacing", std::string("2000")}}, "Gitter: Abstand 2000px\n"},
      {{{"gridSpacing", std::string("0")}, {"gridCols", 2LL}},
       "Gitter: 2 x 1 Zellen (Zellgröße 500 x 1000 px)\nLinien:\n  x=500px (42.3mm)\n"},
      // A spacing below one pixel would ask for 10^12 guides: refused.
      {{{"gridSpacing", std::string("1e-9px")}, {"gridCols", 2LL}},
       "Gitter: 2 x 1 Zellen (Zellgröße 500 x 1000 px)\nLinien:\n  x=500px (42.3mm)\nFehler:\n"
       "  invalid gridSpacing: 1e-9px\n"},
      {{{"gridSpacing", std::string("inf")}}, "Fehler:\n  invalid gridSpacing: inf\n"},
      {{{"lines", std::string("x=50%; y=10mm;X=120;; ")}},
       "Linien:\n  x=500px (42.3mm)\n  y=118px (10.0mm)\n  x=120px (10.2mm)\n"},
      {{{"lines", std::string("x=; z=5; x; x=10 mm;X=50%")}},
       "Linien:\n  x=500px (42.3mm)\nFehler:\n  invalid number in lines: x=\n"
       "  invalid entry in lines (expected x=... or y=...): z=5\n"
       "  invalid entry in lines (expected x=... or y=...): x\n  invalid number in lines: x=10 mm\n"},
      {{{"margins", std::string("10mm")}},
       "Rand: oben/unten 118px, links/rechts 118px -> Rechteck 764 x 764 px bei (118, 118)\n"},
      {{{"margins", std::string("5% 10px")}, {"height", 500LL}},
       "Rand: oben/unten 25px, links/rechts 10px -> Rechteck 980 x 450 px bei (10, 25)\n"},
      {{{"margins", std::string("60%")}},
       "Rand: oben/unten 600px, links/rechts 600px -> Rechteck 0 x 0 px bei (600, 600)\n"},
      {{{"margins", std::string("1 2 3")}}, "Fehler:\n  invalid margins (expected 1 or 2 lengths): 1 2 3\n"},
      {{{"margins", std::string("1 abc")}}, "Fehler:\n  invalid number in margins: abc\n"},
      {{{"lineWidth", std::string("thick")}}, "Fehler:\n  invalid lineWidth, using 1px: thick\n"},
      {{{"preset", 3LL}, {"labels", true}}, ""},
  };
  velto::testing::MessageLocaleGuard english(core::MessageLocale::English);
  for (const Case& c : cases) {
    const NodeRun r = run("velto.gen.guides", {}, c.params);
    const std::string expected =
        std::string("Raster: 1000 x ") + (c.params.size() > 1 && c.params[1].first == "height" ? "500" : "1000") +
        " px, 300 dpi\n" + c.info;
    EXPECT_EQ(info(r, 2), expected);
    EXPECT_NE(r.image(0), nullptr);
  }
}

TEST_F(PrintNodesTest, GuidesDashesAndDots) {
  // A horizontal guide at y = 10 on a 40-pixel-wide layer: dashes of 8 on and
  // 5 off from the left end; dots of 1 on and 3 off.
  const auto row = [&](long long style) {
    const NodeRun r = run("velto.gen.guides", {}, {{"lines", std::string("y=10.5")}, {"style", style},
                                                   {"width", 40LL}, {"height", 20LL}, {"color", core::Color{1, 1, 1, 1}}});
    std::string pattern;
    for (int x = 0; x < 26; ++x) pattern += r.image(1)->pixel(x, 10, 0) > 0.5f ? '#' : '.';
    return pattern;
  };
  EXPECT_EQ(row(1), "########.....########.....");
  EXPECT_EQ(row(2), "#...#...#...#...#...#...#.");
  EXPECT_EQ(row(0), "##########################");
}

TEST_F(PrintNodesTest, GuidesTakeTheImageSizeAndTheScript) {
  const NodeRun r = run("velto.gen.guides", {image(300, 260, 3), core::makeValue<std::string>(
                                                                    env.builtin.text, "line 0 0 100% 100%\nbogus")});
  EXPECT_EQ(r.image(0)->desc.width, 300);
  EXPECT_EQ(r.image(0)->desc.height, 260);
  EXPECT_GT(r.image(1)->pixel(150, 130, 0), 0.0f);
  const std::string text = info(r, 2);
  EXPECT_EQ(text.rfind("Raster: 300 x 260 px, 300 dpi\nFehler:\n  spec: ", 0), 0u) << text;
}

// ---- crop marks ------------------------------------------------------------

TEST_F(PrintNodesTest, CropMarksDefaultPage) {
  const NodeRun r = run("velto.gen.cropmarks", {});
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  const core::ImageBuffer* overlay = r.image(0);
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(overlay->desc.width, 2738);
  EXPECT_EQ(overlay->desc.height, 3766);
  EXPECT_EQ(info(r, 3),
            "Endformat: 210 × 297 mm (2480 × 3508 px)\nAnschnitt: 3 mm\nGesamtgröße: 231.8 × 318.9 mm (2738 × 3766 px)");
  // The top-left vertical crop mark: x = m = 129, y from 11.32 to 70.38,
  // 1.0417 px wide, so it half covers columns 128 and 129 and nothing beside.
  const core::ImageBuffer* mask = r.image(1);
  EXPECT_FLOAT_EQ(mask->pixel(128, 40, 0), 0.5f);
  EXPECT_FLOAT_EQ(mask->pixel(129, 40, 0), 0.5f);
  EXPECT_EQ(mask->pixel(127, 40, 0), 0.0f);
  EXPECT_EQ(mask->pixel(130, 40, 0), 0.0f);
  EXPECT_EQ(mask->pixel(129, 9, 0), 0.0f);
  EXPECT_EQ(mask->pixel(129, 72, 0), 0.0f);
  EXPECT_EQ(overlay->pixel(129, 40, 0), 0.0f);  // black
  const core::ImageBuffer* expanded = r.image(2);
  EXPECT_EQ(expanded->desc.channels, 4);
  EXPECT_EQ(expanded->pixel(1000, 1000, 3), 0.0f);  // no image: transparent everywhere
}

TEST_F(PrintNodesTest, CropMarksHalfScale) {
  velto::testing::MessageLocaleGuard english(core::MessageLocale::English);
  const NodeRun r = run("velto.gen.cropmarks", {}, {}, 0.5f);
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  EXPECT_EQ(info(r, 3), "Final size: 210 × 297 mm (1240 × 1754 px)\nBleed: 3 mm\nTotal size: 232 × 319 mm (1370 × 1884 px)");
  EXPECT_EQ(r.image(0)->desc.width, 1370);
}

TEST_F(PrintNodesTest, CropMarksColourStrip) {
  const Params page = {{"width", std::string("400px")}, {"height", std::string("100px")}, {"bleed", std::string("0")},
                       {"slug", std::string("40px")}, {"colorBar", true}, {"registrationMarks", false},
                       {"cropMarks", false}};
  const NodeRun r = run("velto.gen.cropmarks", {}, page);
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  const double pw = 400 * 0.6 * 0.0625;
  const double x0 = 400 * 0.2 + 40;
  const auto patch = [&](int i, int c) { return r.image(0)->pixel(static_cast<int>(x0 + (i + 0.5) * pw), 20, c); };
  EXPECT_EQ(patch(0, 0), 0.0f);
  EXPECT_EQ(patch(0, 1), 1.0f);
  EXPECT_EQ(patch(0, 3), 1.0f);
  EXPECT_EQ(patch(7, 0), 1.0f);
  EXPECT_NEAR(patch(7, 1), 0.5225f, 1e-4f);
  EXPECT_EQ(patch(7, 2), 1.0f);
  EXPECT_EQ(patch(12, 0), 0.0f);
  EXPECT_EQ(patch(12, 2), 0.0f);
  EXPECT_EQ(patch(12, 3), 1.0f);
  EXPECT_EQ(r.image(0)->pixel(static_cast<int>(x0 - 2), 20, 3), 0.0f);
}

TEST_F(PrintNodesTest, CropMarksMirroredExpanded) {
  // m = 112 around a 40 × 30 motif: pixel (0, 0) reads input (31, 8).
  const auto value = [](int x, int y, int c) { return static_cast<float>(x * 1000 + y * 10 + c); };
  core::Value motif = velto::testing::imageValue(env, velto::testing::makeImage(env.pool, 40, 30, 3, value));
  const NodeRun r = run("velto.gen.cropmarks", {motif}, {{"bleed", std::string("12px")}, {"slug", std::string("100px")},
                                                        {"width", std::string("no length")}});
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  const core::ImageBuffer* expanded = r.image(2);
  ASSERT_EQ(expanded->desc.width, 264);
  ASSERT_EQ(expanded->desc.height, 254);
  ASSERT_EQ(expanded->desc.channels, 3);
  EXPECT_EQ(expanded->pixel(0, 0, 1), value(31, 8, 1));
  const auto mirror = [](int u, int n) {
    int r = u % (2 * n);
    if (r < 0) r += 2 * n;
    return r < n ? r : 2 * n - 1 - r;
  };
  int wrong = 0;
  for (int y = 0; y < 254; ++y) {
    for (int x = 0; x < 264; ++x) {
      wrong += expanded->pixel(x, y, 2) != value(mirror(x - 112, 40), mirror(y - 112, 30), 2);
    }
  }
  EXPECT_EQ(wrong, 0);

  // The colour fill of a one-channel motif takes the red of the bleed colour.
  core::Value grey = velto::testing::imageValue(env, velto::testing::makeImage(env.pool, 4, 3, 1, value));
  const NodeRun coloured = run("velto.gen.cropmarks", {grey}, {{"bleed", std::string("2px")}, {"slug", std::string("0")},
                                                              {"bleedFill", 1LL}, {"bleedColor", core::Color{0.3f, 0.6f, 0.9f, 1}}});
  EXPECT_FLOAT_EQ(coloured.image(2)->pixel(0, 0, 0), 0.3f);
  EXPECT_EQ(coloured.image(2)->pixel(3, 2, 0), value(1, 0, 0));
}

TEST_F(PrintNodesTest, CropMarksLengthsAndFoldLines) {
  GuideLength length;
  ASSERT_TRUE(parsePrintLength("1pt", length));
  EXPECT_EQ(length.unit, LengthUnit::mm);
  EXPECT_DOUBLE_EQ(length.value, 0.3528);
  const std::vector<FoldLine> folds = parseFoldLines("x=50%;;  y = 3mm; X=10mm; x=abc; y=1pt ;x=5");
  ASSERT_EQ(folds.size(), 3u);
  EXPECT_EQ(folds[0].axis, 'x');
  EXPECT_EQ(folds[0].position.unit, LengthUnit::percent);
  EXPECT_EQ(folds[1].axis, 'y');
  EXPECT_DOUBLE_EQ(folds[1].position.value, 0.3528);
  EXPECT_EQ(folds[2].position.value, 5.0);

  velto::testing::MessageLocaleGuard english(core::MessageLocale::English);
  for (const char* bad : {"pt", "3 mm", "3MM", "", "inf", "1e400mm", "nanpt"}) {
    const NodeRun r = run("velto.gen.cropmarks", {}, {{"lineWidth", std::string(bad)}});
    EXPECT_EQ(r.ctx->error, std::string("Invalid length for parameter \"lineWidth\": \"") + bad +
                                "\" (expected e.g. \"3mm\", \"12px\", \"0.25pt\" or \"5%\")");
    EXPECT_FALSE(r.ctx->written[0]);
  }
  // A page beyond memory fails before anything is allocated.
  const NodeRun huge = run("velto.gen.cropmarks", {}, {{"width", std::string("1e9mm")}});
  EXPECT_EQ(huge.ctx->error.rfind("an image of", 0), 0u) << huge.ctx->error;
  EXPECT_NE(huge.ctx->error.find("too large"), std::string::npos) << huge.ctx->error;
}

}  // namespace
}  // namespace velto::nodes::detail
