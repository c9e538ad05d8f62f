// The text layer, watermark, frame and contact sheet nodes. Text is drawn
// with the DejaVu Sans file that scripts/setup installs, named explicitly,
// with the system fallback fonts switched off.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <stb/stb_truetype.h>

#include "core/canvas.h"
#include "core/paths.h"
#include "core/resample.h"
#include "core/text_kit.h"
#include "nodes/compositing/contact_sheet.h"
#include "nodes/compositing/frame_shadow.h"
#include "nodes/io/image_decode.h"
#include "nodes/io/image_file_writer.h"
#include "nodes/io/output_format.h"
#include "runtime/node_register_functions.h"
#include "tests/support/env_guard.h"
#include "tests/support/german_locale.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"
#include "tests/support/same_samples.h"
#include "tests/support/temp_folder.h"

namespace velto::nodes::detail {
namespace {

namespace fs = std::filesystem;

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
using Sample = std::function<float(int, int, int)>;

constexpr char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

Sample constant(float v) {
  return [v](int, int, int) { return v; };
}

struct Bounds {
  long long x = 0, y = 0, w = 0, h = 0;
};

Bounds parseBounds(const core::Value& value) {
  Bounds b;
  const std::string* text = value.getString();
  EXPECT_NE(text, nullptr);
  if (text == nullptr) return b;
  std::istringstream in(*text);
  char comma = 0;
  in >> b.x >> comma >> b.y >> comma >> b.w >> comma >> b.h;
  return b;
}

class LayoutNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registerTextLayerNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerWatermarkNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerFrameNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerContactSheetNode(env.nodes, env.builtin));
  }

  core::Value image(int width, int height, int channels, const Sample& sample) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels, sample));
  }

  core::Value text(std::string s) { return core::makeValue<std::string>(env.builtin.text, std::move(s)); }

  // Runs a node; `ok` says whether an error is expected not to happen.
  testing::NodeRun& run(std::string_view typeId, std::vector<core::Value> inputs, Params params, float scale = 1.0f,
                        bool ok = true) {
    runs.push_back(testing::runNode(env, typeId, std::move(inputs), params, scale));
    testing::NodeRun& r = runs.back();
    if (ok) {
      EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    }
    return r;
  }

  static const core::ImageBuffer& out(const testing::NodeRun& r, int index = 0) {
    static const core::ImageBuffer empty;
    const core::ImageBuffer* im = r.image(index);
    EXPECT_NE(im, nullptr);
    return im != nullptr ? *im : empty;
  }

  // The box of pixels whose channel c exceeds 0, as {x0, y0, x1, y1} (x1, y1
  // exclusive); all -1 when there is none.
  static std::array<int, 4> coveredBox(const core::ImageBuffer& im, int c) {
    std::array<int, 4> box{-1, -1, -1, -1};
    for (int y = 0; y < im.desc.height; ++y) {
      for (int x = 0; x < im.desc.width; ++x) {
        if (!(im.pixel(x, y, c) > 0.0f)) continue;
        if (box[0] < 0) box = {x, y, x + 1, y + 1};
        box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x + 1), std::max(box[3], y + 1)};
      }
    }
    return box;
  }

  testing::NodeTestEnv env;
  std::vector<testing::NodeRun> runs;
  testing::EnvGuard noFallback{"VELTO_WATERMARK_NO_FALLBACK", "1"};
};

// ---- Text layer -------------------------------------------------------------

TEST_F(LayoutNodes, TextLayerEmptyTextNeedsNoFont) {
  for (const Params& params : {Params{{"text", std::string()}}, Params{{"opacity", 0.0}}}) {
    testing::NodeRun& r = run("velto.gen.textlayer", {image(64, 48, 3, constant(0.5f))}, params);
    EXPECT_EQ(out(r, 0).desc.width, 64);
    EXPECT_EQ(out(r, 0).desc.channels, 4);
    EXPECT_EQ(out(r, 1).desc.channels, 1);
    EXPECT_EQ(coveredBox(out(r, 0), 3)[0], -1);
    EXPECT_EQ(coveredBox(out(r, 1), 0)[0], -1);
    EXPECT_EQ(*r.output(2).getString(), "0,0,0,0");
  }
  // A connected empty text wins over the parameter; no input image: 1024 x 1024.
  testing::NodeRun& r = run("velto.gen.textlayer", {core::Value(), text("")}, {});
  EXPECT_EQ(out(r, 0).desc.width, 1024);
  EXPECT_EQ(out(r, 0).desc.height, 1024);
  // A text without a font is an error.
  testing::NodeRun& missing = run("velto.gen.textlayer", {}, {}, 1.0f, false);
  EXPECT_EQ(missing.ctx->error,
            "Keine Schriftdatei gefunden: weder „fontFile“ gesetzt noch einer der Standard-Systemfonts vorhanden "
            "(Helvetica/Arial).");
}

TEST_F(LayoutNodes, TextLayerLengthErrors) {
  struct Case {
    std::string key;
    std::string value;
    std::string error;
  };
  const std::string tooLarge = "Der Textblock ist zu groß, um ihn zu zeichnen.";
  const std::vector<Case> cases{
      {"fontSize", "12 px", "Ungültiger Längenwert für Parameter \"fontSize\": \"12 px\""},
      {"fontSize", "12MM", "Ungültiger Längenwert für Parameter \"fontSize\": \"12MM\""},
      {"fontSize", "%", "Ungültiger Längenwert für Parameter \"fontSize\": \"%\""},
      {"fontSize", "", "Ungültiger Längenwert für Parameter \"fontSize\": \"\""},
      {"fontSize", "inf", "Ungültiger Längenwert für Parameter \"fontSize\": \"inf\""},
      {"offsetY", "nanpx", "Ungültiger Längenwert für Parameter \"offsetY\": \"nanpx\""},
      {"padding", "1e400mm", "Ungültiger Längenwert für Parameter \"padding\": \"1e400mm\""},
      {"fontSize", "100000px", tooLarge},
      {"maxWidth", "-inf%", "Ungültiger Längenwert für Parameter \"maxWidth\": \"-inf%\""},
  };
  for (const Case& c : cases) {
    testing::NodeRun& r =
        run("velto.gen.textlayer", {image(64, 48, 3, constant(0.5f))}, {{"fontFile", std::string(kDejaVu)}, {c.key, c.value}},
            1.0f, false);
    EXPECT_EQ(r.ctx->error, c.error) << c.key << " " << c.value;
    EXPECT_EQ(r.image(0), nullptr);
  }
  // A many-line text reaches the block limit too.
  std::string lines(200000, '\n');
  testing::NodeRun& r = run("velto.gen.textlayer", {image(64, 48, 3, constant(0.5f)), text("A" + lines)},
                            {{"fontFile", std::string(kDejaVu)}, {"fontSize", std::string("50px")}}, 1.0f, false);
  EXPECT_EQ(r.ctx->error, tooLarge);
}

TEST_F(LayoutNodes, TextLayerPlacementAndBounds) {
  const testing::GermanProcessLocale german;  // lengths parse alike under a decimal comma
  const Params base{{"fontFile", std::string(kDejaVu)}, {"text", std::string("Velto Ag")}, {"fontSize", std::string("40.5px")}};
  testing::NodeRun& straight = run("velto.gen.textlayer", {image(400, 300, 3, constant(0.0f))}, base);
  const Bounds b = parseBounds(straight.output(2));
  // Anchor 8 with 2 %: the block's bottom-right corner 8 and 6 pixels in.
  EXPECT_EQ(b.x + b.w, 392);
  EXPECT_EQ(b.y + b.h, 294);
  EXPECT_GT(b.w, 100);
  EXPECT_GT(b.h, 30);
  // The glyphs lie in the block, and the mask is the overlay's alpha.
  const std::array<int, 4> ink = coveredBox(out(straight, 0), 3);
  EXPECT_GE(ink[0], b.x);
  EXPECT_LE(ink[2], 392);
  EXPECT_GE(ink[1], b.y);
  EXPECT_LE(ink[3], 294);
  for (int y = ink[1]; y < ink[3]; ++y) {
    for (int x = ink[0]; x < ink[2]; ++x) EXPECT_EQ(out(straight, 0).pixel(x, y, 3), out(straight, 1).pixel(x, y, 0));
  }
  EXPECT_EQ(out(straight, 0).pixel(ink[0] + 5, ink[1] + 20, 0) > 0.0f, out(straight, 0).pixel(ink[0] + 5, ink[1] + 20, 3) > 0.0f);

  // Turned by 90 degrees about the bottom-right corner, which stays put.
  Params turned = base;
  turned.push_back({"rotation", 90.0});
  const Bounds t = parseBounds(run("velto.gen.textlayer", {image(400, 300, 3, constant(0.0f))}, turned).output(2));
  EXPECT_EQ(t.x, 392);
  EXPECT_EQ(t.y, 294 - b.w);
  EXPECT_EQ(t.w, b.h);
  EXPECT_EQ(t.h, b.w);

  // Half the render scale: a half-size canvas, the bounds at full resolution.
  Params pixels = base;
  pixels.push_back({"offsetX", std::string("8px")});
  pixels.push_back({"offsetY", std::string("6px")});
  const Bounds half =
      parseBounds(run("velto.gen.textlayer", {image(200, 150, 3, constant(0.0f))}, pixels, 0.5f).output(2));
  EXPECT_EQ(half.x + half.w, 392);
  EXPECT_EQ(half.y + half.h, 294);
  EXPECT_NEAR(static_cast<double>(half.w), static_cast<double>(b.w), 3.0);
  EXPECT_NEAR(static_cast<double>(half.h), static_cast<double>(b.h), 3.0);
}

TEST_F(LayoutNodes, TextLayerLetterSpacingFollowsEveryGlyph) {
  const Params base{{"fontFile", std::string(kDejaVu)}, {"text", std::string("AB")}, {"fontSize", std::string("40px")},
                    {"align", 2LL}};
  const Bounds plain = parseBounds(run("velto.gen.textlayer", {image(300, 200, 3, constant(0.0f))}, base).output(2));
  Params spaced = base;
  spaced.push_back({"letterSpacing", 10.0});
  testing::NodeRun& r = run("velto.gen.textlayer", {image(300, 200, 3, constant(0.0f))}, spaced);
  const Bounds wide = parseBounds(r.output(2));
  EXPECT_EQ(wide.w, plain.w + 20);
  // Right-aligned, the line ends 10 pixels before the block's right edge.
  EXPECT_LE(coveredBox(out(r, 0), 3)[2], wide.x + wide.w - 10 + 1);
}

TEST_F(LayoutNodes, TextLayerEffectsAndSalt) {
  const testing::TempFolder folder("textlayer_font");
  const fs::path font = folder.path() / "font.ttf";
  fs::copy_file(kDejaVu, font);
  testing::NodeRun& r = run("velto.gen.textlayer", {image(200, 120, 4, constant(0.0f))},
                            {{"fontFile", font.string()},
                             {"text", std::string("Hi")},
                             {"fontSize", std::string("30px")},
                             {"anchor", 4LL},
                             {"background", true},
                             {"shadow", true},
                             {"outline", 2.0},
                             {"color", core::Color{1.0f, 0.0f, 0.0f, 0.0f}}});
  // Alpha 0 text with an outline: the glyphs show the outline colour (black).
  const core::ImageBuffer& overlay = out(r, 0);
  const Bounds b = parseBounds(r.output(2));
  EXPECT_NEAR(static_cast<double>(b.x + b.w / 2), 100.0, 1.0);
  EXPECT_NEAR(static_cast<double>(b.y + b.h / 2), 60.0, 1.0);
  float reddest = 0.0f;
  for (int y = 0; y < 120; ++y) {
    for (int x = 0; x < 200; ++x) reddest = std::max(reddest, overlay.pixel(x, y, 0));
  }
  EXPECT_EQ(reddest, 0.0f);
  EXPECT_GT(overlay.pixel(static_cast<int>(b.x), static_cast<int>(b.y), 3), 0.0f);  // the background box
  // The cache salt follows the font file.
  EXPECT_EQ(r.node->cacheSalt(), fileStamp(font.string()));
  const std::uint64_t before = r.node->cacheSalt();
  fs::last_write_time(font, fs::last_write_time(font) + std::chrono::seconds(5));
  EXPECT_NE(r.node->cacheSalt(), before);
}

// ---- Watermark --------------------------------------------------------------

TEST_F(LayoutNodes, WatermarkDefaultPlacement) {
  testing::NodeRun& r = run("velto.render.watermark", {image(600, 400, 3, constant(0.2f))},
                            {{"fontFile", std::string(kDejaVu)}});
  // Without outline and shadow the block is the measured text at 4 % of the
  // short edge, its bottom-right corner at the 2 % margins (588, 392); the
  // overlay's alpha is the text's coverage there times the opacity 0.6.
  std::vector<unsigned char> fontBytes;
  stbtt_fontinfo font;
  std::string error;
  ASSERT_TRUE(loadFont(kDejaVu, fontBytes, font, error)) << error;
  const float scale = fontScaleForSize(font, 16.0);
  const TextLines lines = decodeUtf8Lines("© Orbisal Velto");
  const TextMetrics metrics = measureTextLines(font, lines, scale);
  const std::vector<float> coverage = rasterizeTextLines(font, lines, metrics, scale);
  const int x0 = 588 - metrics.width;
  const int y0 = 392 - metrics.height;
  const core::ImageBuffer& overlay = out(r, 1);
  int wrong = 0;
  for (int y = 0; y < 400; ++y) {
    for (int x = 0; x < 600; ++x) {
      const bool inside = x >= x0 && x < 588 && y >= y0 && y < 392;
      const float expected =
          inside ? coverage[static_cast<std::size_t>(y - y0) * metrics.width + (x - x0)] * 0.6f : 0.0f;
      if (std::fabs(overlay.pixel(x, y, 3) - expected) > 1e-6f && ++wrong <= 5) {
        ADD_FAILURE() << "overlay alpha at " << x << "," << y << ": " << overlay.pixel(x, y, 3) << " instead of "
                      << expected;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  const std::array<int, 4> ink = coveredBox(overlay, 3);
  ASSERT_GE(ink[0], x0);
  // White at 0.6 over grey 0.2 where a glyph covers fully.
  const core::ImageBuffer& marked = out(r, 0);
  float brightest = 0.0f;
  for (int y = ink[1]; y < ink[3]; ++y) {
    for (int x = ink[0]; x < ink[2]; ++x) brightest = std::max(brightest, marked.pixel(x, y, 0));
  }
  EXPECT_LE(brightest, 0.6f + 0.2f * 0.4f + 1e-5f);
  EXPECT_GT(brightest, 0.6f);
  EXPECT_EQ(marked.pixel(10, 10, 1), 0.2f);
  EXPECT_EQ(r.node->cacheSalt(), fileStamp(kDejaVu));
}

TEST_F(LayoutNodes, WatermarkPassThroughAndLogoOnly) {
  const core::Value input = image(300, 260, 3, [](int x, int y, int c) { return testing::hashedUnit(x, y, c); });
  testing::NodeRun& off = run("velto.render.watermark", {input}, {{"opacity", 0.0}});
  EXPECT_EQ(out(off, 0).tiles[0].get(), testing::valueImage(input)->tiles[0].get());
  EXPECT_EQ(out(off, 1).desc.channels, 4);
  EXPECT_EQ(coveredBox(out(off, 1), 3)[0], -1);
  // An empty connected text and no logo: passed on too, no font needed.
  testing::NodeRun& empty = run("velto.render.watermark", {input, core::Value(), text("")}, {});
  EXPECT_EQ(out(empty, 0).tiles[0].get(), testing::valueImage(input)->tiles[0].get());

  // A logo only, tiled at angle 0: blocks of 30 x 30 every 45 pixels, one centred.
  const core::Value logo = image(10, 10, 1, constant(1.0f));
  testing::NodeRun& tiled = run("velto.render.watermark", {input, logo, text("")},
                                {{"logoScale", 10.0}, {"tile", true}, {"tileAngle", 0.0}, {"opacity", 1.0}});
  EXPECT_EQ(tiled.node->cacheSalt(), 0u);
  const core::ImageBuffer& overlay = out(tiled, 1);
  EXPECT_EQ(overlay.pixel(150, 130, 3), 1.0f);
  EXPECT_EQ(overlay.pixel(135, 130, 3), 1.0f);
  EXPECT_EQ(overlay.pixel(134, 130, 3), 0.0f);
  EXPECT_EQ(overlay.pixel(170, 130, 3), 0.0f);
  for (int x = 0; x + 45 < 300; ++x) EXPECT_EQ(overlay.pixel(x, 130, 3), overlay.pixel(x + 45, 130, 3)) << x;
  for (int y = 0; y + 45 < 260; ++y) EXPECT_EQ(overlay.pixel(150, y, 3), overlay.pixel(150, y + 45, 3)) << y;
  EXPECT_EQ(out(tiled, 0).pixel(150, 130, 2), 1.0f);
}

// The marked image by the compositing rule, pixel by pixel, from the input
// and the overlay: where the overlay's alpha wa is above 0 its colour is laid
// over the pixel (a missing alpha 1, missing colours channel 0's) at wa,
// elsewhere the pixel is kept.
std::vector<float> compositeOf(const core::ImageBuffer& in, const core::ImageBuffer& overlay) {
  const int channels = in.desc.channels;
  std::vector<float> marked;
  for (int y = 0; y < in.desc.height; ++y) {
    for (int x = 0; x < in.desc.width; ++x) {
      std::array<float, 4> pixel{in.pixel(x, y, 0), in.pixel(x, y, std::min(1, channels - 1)),
                                 in.pixel(x, y, channels >= 3 ? 2 : 0), channels >= 4 ? in.pixel(x, y, 3) : 1.0f};
      const float wa = overlay.pixel(x, y, 3);
      if (wa > 0.0f) {
        const float a = pixel[3];
        const float oa = a * (1.0f - wa) + wa;
        if (oa <= 1e-6f) {
          pixel = {0.0f, 0.0f, 0.0f, 0.0f};
        } else {
          for (int c = 0; c < 3; ++c) pixel[c] = (overlay.pixel(x, y, c) * wa + pixel[c] * a * (1.0f - wa)) / oa;
          pixel[3] = oa;
        }
      }
      for (int c = 0; c < channels; ++c) marked.push_back(pixel[static_cast<std::size_t>(c)]);
    }
  }
  return marked;
}

TEST_F(LayoutNodes, WatermarkEqualsTheCompositeOfItsOverlayBitForBit) {
  // A solid logo of 10 x 10 becomes a block of 30 x 30 on images 300 wide,
  // placed at every position with margins inside, past the edge (the block
  // partly outside) and far in, over images shorter than the block, of one
  // tile and of two tile rows; the text at the same places.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, -0.0f, 1e-40f, -2e-41f, 3e38f};
  const core::Value logo = image(10, 10, 4, [](int x, int y, int c) {
    return c == 3 ? 1.0f : testing::hashedUnit(x, y, c, 5);
  });
  const int heights[] = {260, 7, 520};
  const double offsets[] = {2.0, -5.0, 60.0};
  for (int height : heights) {
    for (int channels = 1; channels <= 4; ++channels) {
      const core::Value input = image(300, height, channels, [&](int x, int y, int c) {
        const int k = x * 7 + y * 3 + c;
        if (channels == 4 && c == 3 && (x + 2 * y) % 5 == 0) return 0.0f;
        if (k % 11 == 0) return specials[static_cast<std::size_t>(k / 11) % std::size(specials)];
        return testing::hashedUnit(x, y, c, 9) * 3.0f - 1.0f;
      });
      const core::ImageBuffer& in = *testing::valueImage(input);
      for (bool withLogo : {true, false}) {
        for (long long position = 0; position < 9; ++position) {
          for (double offset : offsets) {
            Params params{{"position", position}, {"offsetX", offset}, {"offsetY", offset}, {"opacity", 0.6}};
            std::vector<core::Value> inputs{input};
            if (withLogo) {
              inputs.push_back(logo);
              inputs.push_back(text(""));
              params.push_back({"logoScale", 10.0});
            } else {
              params.push_back({"fontFile", std::string(kDejaVu)});
            }
            testing::NodeRun& r = run("velto.render.watermark", inputs, params);
            const core::ImageBuffer& marked = out(r, 0);
            const core::ImageBuffer& overlay = out(r, 1);
            const std::string where = std::to_string(height) + " rows, " + std::to_string(channels) +
                                      " channels, position " + std::to_string(position) + ", offset " +
                                      std::to_string(offset) + (withLogo ? ", logo" : ", text");
            std::vector<float> got;
            for (int y = 0; y < height; ++y) {
              for (int x = 0; x < 300; ++x) {
                for (int c = 0; c < channels; ++c) got.push_back(marked.pixel(x, y, c));
              }
            }
            const std::vector<float> expected = compositeOf(in, overlay);
            const std::size_t i = testing::firstDifferentSample(got, expected);
            ASSERT_EQ(i, expected.size()) << where << ": sample " << i << " is " << got[i] << ", not " << expected[i];
            if (withLogo) {
              // The overlay covers exactly the placed block.
              const long long column = position % 3;
              const long long row = position / 3;
              const double mx = offset / 100.0 * 300;
              const double my = offset / 100.0 * height;
              const double bx = std::round(column == 0 ? mx : (column == 1 ? (300 - 30) * 0.5 : 300 - mx - 30));
              const double by = std::round(row == 0 ? my : (row == 1 ? (height - 30) * 0.5 : height - my - 30));
              int wrong = -1;
              for (int k = 0; k < 300 * height && wrong < 0; ++k) {
                const int x = k % 300;
                const int y = k / 300;
                const bool inside = x >= bx && x < bx + 30 && y >= by && y < by + 30;
                if ((overlay.pixel(x, y, 3) > 0.0f) != inside) wrong = k;
              }
              ASSERT_EQ(wrong, -1) << where << " at " << wrong % 300 << ", " << wrong / 300;
            }
            runs.clear();
          }
        }
      }
    }
  }
}

TEST_F(LayoutNodes, WatermarkResultHoldsZerosBeyondTheEdgeOfAViewedInput) {
  // A view of part of a larger image, whose edge tiles hold the larger image's
  // samples beyond the view's edge: the marked image holds 0 there, as a fresh
  // image does, and the composite of its overlay inside, with the block in a
  // corner tile and in an edge tile.
  const core::Value logo = image(10, 10, 4, [](int x, int y, int c) {
    return c == 3 ? 1.0f : testing::hashedUnit(x, y, c, 5);
  });
  for (int channels : {1, 3, 4}) {
    const core::ImageBuffer whole = testing::makeImage(env.pool, 768, 512, channels, [](int x, int y, int c) {
      return 0.25f + testing::hashedUnit(x, y, c, 3);
    });
    const core::Value input = testing::imageValue(env, whole.tileAlignedView(0, 0, 600, 300));
    const core::ImageBuffer& in = *testing::valueImage(input);
    for (long long position : {0LL, 8LL}) {
      testing::NodeRun& r =
          run("velto.render.watermark", {input, logo, text("")}, {{"position", position}, {"logoScale", 5.0}});
      const core::ImageBuffer& marked = out(r, 0);
      const std::string where = std::to_string(channels) + " channels, position " + std::to_string(position);
      int beyond = 0;
      for (int ty = 0; ty < marked.tilesDown(); ++ty) {
        for (int tx = 0; tx < marked.tilesAcross(); ++tx) {
          const float* data = marked.tile(tx, ty)->data;
          for (int k = 0; k < core::kTileSize * core::kTileSize; ++k) {
            if (tx * core::kTileSize + k % core::kTileSize < 600 && ty * core::kTileSize + k / core::kTileSize < 300) {
              continue;
            }
            for (int c = 0; c < channels; ++c) beyond += std::bit_cast<std::uint32_t>(data[k * channels + c]) != 0u;
          }
        }
      }
      EXPECT_EQ(beyond, 0) << where;
      std::vector<float> got;
      for (int y = 0; y < 300; ++y) {
        for (int x = 0; x < 600; ++x) {
          for (int c = 0; c < channels; ++c) got.push_back(marked.pixel(x, y, c));
        }
      }
      const std::vector<float> expected = compositeOf(in, out(r, 1));
      const std::size_t i = testing::firstDifferentSample(got, expected);
      ASSERT_EQ(i, expected.size()) << where << ": sample " << i << " is " << got[i] << ", not " << expected[i];
      EXPECT_GT(coveredBox(out(r, 1), 3)[0], -1) << where;
      runs.clear();
    }
  }
}

TEST_F(LayoutNodes, WatermarkOneChannelAndOversizedLogo) {
  testing::NodeRun& grey = run("velto.render.watermark", {image(300, 200, 1, constant(0.0f))},
                               {{"fontFile", std::string(kDejaVu)}, {"opacity", 1.0}, {"position", 4LL}});
  EXPECT_EQ(out(grey, 0).desc.channels, 1);
  EXPECT_GT(coveredBox(out(grey, 0), 0)[0], 0);

  // A logo one pixel wide becomes a block far beyond the memory budget.
  const testing::EnvGuard budget("VELTO_MEMORY_MB", "256");
  testing::NodeRun& r = run("velto.render.watermark", {image(600, 40, 3, constant(0.0f)), image(1, 4000, 1, constant(1.0f)), text("")},
                            {{"logoScale", 100.0}}, 1.0f, false);
  EXPECT_EQ(r.ctx->error.rfind("Bild von", 0), 0u) << r.ctx->error;
  EXPECT_NE(r.ctx->error.find("ist zu groß"), std::string::npos);
}

// ---- Frame ------------------------------------------------------------------

TEST_F(LayoutNodes, FrameSizesAndPlacement) {
  struct Case {
    int w, h;
    long long aspect;
    int outW, outH, x, y;
  };
  for (const Case& c : {Case{600, 400, 0, 640, 440, 20, 20}, Case{600, 400, 1, 640, 640, 20, 120},
                        Case{600, 400, 2, 640, 800, 20, 200}, Case{400, 600, 6, 1138, 640, 369, 20}}) {
    const core::Value input = image(c.w, c.h, 3, [](int x, int y, int ch) { return 0.1f + 0.001f * (x + y) + 0.01f * ch; });
    const core::ImageBuffer& f = out(run("velto.render.frame", {input}, {{"aspect", c.aspect}}));
    ASSERT_EQ(f.desc.width, c.outW);
    ASSERT_EQ(f.desc.height, c.outH);
    const core::ImageBuffer& in = *testing::valueImage(input);
    // inner + (input - inner) x 1: the input up to float rounding.
    EXPECT_FLOAT_EQ(f.pixel(c.x, c.y, 0), in.pixel(0, 0, 0));
    EXPECT_FLOAT_EQ(f.pixel(c.x + c.w - 1, c.y + c.h - 1, 2), in.pixel(c.w - 1, c.h - 1, 2));
    EXPECT_FLOAT_EQ(f.pixel(c.x - 1, c.y - 1, 0), 1.0f);
    EXPECT_EQ(f.pixel(c.x - 1, c.y, 0), 1.0f);  // white outer border
    EXPECT_EQ(f.pixel(0, 0, 1), 1.0f);
  }
}

TEST_F(LayoutNodes, FrameColoursCornersAndPassThrough) {
  const core::Value grey = image(60, 40, 4, [](int, int, int c) { return c == 3 ? 0.5f : 0.4f; });
  testing::NodeRun& darkened = run("velto.render.frame", {grey}, {{"outerColorMode", 5LL}});
  EXPECT_FLOAT_EQ(out(darkened, 0).pixel(0, 0, 0), 0.2f);
  EXPECT_EQ(out(darkened, 0).pixel(0, 0, 3), 1.0f);   // alpha 1 in the border
  EXPECT_FLOAT_EQ(out(darkened, 0).pixel(30, 20, 3), 0.5f);  // and the image's own inside
  testing::NodeRun& dominant = run("velto.render.frame", {grey}, {{"outerColorMode", 3LL}});
  EXPECT_NEAR(out(dominant, 0).pixel(0, 0, 1), 0.4f, 1e-5f);

  // Corner radius 50 %: the short sides become semicircles showing the inner colour.
  const core::Value input = image(600, 400, 3, constant(0.3f));
  const core::ImageBuffer& round = out(run("velto.render.frame", {input},
                                           {{"cornerRadius", 50.0}, {"innerColor", core::Color{0.0f, 1.0f, 0.0f, 1.0f}}}));
  EXPECT_EQ(round.pixel(20, 20, 0), 0.0f);  // the image's corner pixel is cut away
  EXPECT_EQ(round.pixel(20, 20, 1), 1.0f);
  EXPECT_FLOAT_EQ(round.pixel(22, 220, 0), 0.3f);  // beside the middle of the left side
  EXPECT_FLOAT_EQ(round.pixel(220, 20, 0), 0.3f);  // where the top edge runs straight
  EXPECT_EQ(round.pixel(21, 40, 1), 1.0f);

  // Nothing to do: the input passes; a shadow alone makes an equal new image.
  testing::NodeRun& same = run("velto.render.frame", {input}, {{"outerWidth", 0.0}});
  EXPECT_EQ(out(same, 0).tiles[0].get(), testing::valueImage(input)->tiles[0].get());
  testing::NodeRun& shadowed = run("velto.render.frame", {input}, {{"outerWidth", 0.0}, {"shadow", true}});
  EXPECT_NE(out(shadowed, 0).tiles[0].get(), testing::valueImage(input)->tiles[0].get());
  EXPECT_FLOAT_EQ(out(shadowed, 0).pixel(0, 0, 0), 0.3f);
}

TEST_F(LayoutNodes, FrameShadowBlurIsTheMaskedMean) {
  std::vector<float> mask(37 * 23);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = testing::hashedUnit(static_cast<int>(i % 37), static_cast<int>(i / 37), 0);
  for (int radius : {1, 4, 30}) {
    std::vector<float> fast = mask;
    testing::NodeTestEnv local;
    testing::TestEvalContext ctx(local, runtime::NodeDescriptor{});
    boxBlurMaskPair(ctx, fast, 37, 23, radius);
    const std::vector<float> direct = boxBlurCoverageMask(mask, 37, 23, radius);
    for (std::size_t i = 0; i < mask.size(); ++i) EXPECT_NEAR(fast[i], direct[i], 2e-6f) << radius << " " << i;
  }
  // The shadow darkens the border beside the image, not the image.
  const core::ImageBuffer& f = out(run("velto.render.frame", {image(60, 40, 3, constant(0.5f))},
                                       {{"shadow", true}, {"shadowSize", 4.0}, {"shadowOpacity", 1.0}}));
  EXPECT_LT(f.pixel(1, 20, 0), 1.0f);
  EXPECT_FLOAT_EQ(f.pixel(30, 20, 0), 0.5f);
}

// The blur pair as one row and then one column at a time: a running double sum
// per row into a second mask, then down each column of it back into the mask.
void boxBlurPairRule(std::vector<float>& mask, int width, int height, int radius) {
  const auto w = static_cast<std::size_t>(width);
  std::vector<float> across(mask.size());
  for (int y = 0; y < height; ++y) {
    const float* in = mask.data() + static_cast<std::size_t>(y) * w;
    float* out = across.data() + static_cast<std::size_t>(y) * w;
    double sum = 0.0;
    for (int i = 0; i <= std::min(radius, width - 1); ++i) sum += in[i];
    for (int x = 0; x < width; ++x) {
      out[x] = static_cast<float>(sum / (std::min(x + radius, width - 1) - std::max(x - radius, 0) + 1));
      if (x + radius + 1 < width) sum += in[x + radius + 1];
      if (x - radius >= 0) sum -= in[x - radius];
    }
  }
  for (int x = 0; x < width; ++x) {
    double sum = 0.0;
    for (int i = 0; i <= std::min(radius, height - 1); ++i) sum += across[static_cast<std::size_t>(i) * w + x];
    for (int y = 0; y < height; ++y) {
      mask[static_cast<std::size_t>(y) * w + x] =
          static_cast<float>(sum / (std::min(y + radius, height - 1) - std::max(y - radius, 0) + 1));
      if (y + radius + 1 < height) sum += across[static_cast<std::size_t>(y + radius + 1) * w + x];
      if (y - radius >= 0) sum -= across[static_cast<std::size_t>(y - radius) * w + x];
    }
  }
}

TEST_F(LayoutNodes, FrameShadowBlurKeepsTheRowAndColumnRule) {
  // Masks whose means depend on the order of the sums: coverage-like values,
  // values 1e30 apart (a sum taken in another order loses or keeps the small
  // ones), all -0, and rare NaN, infinities, -0 and subnormals among the
  // values, the first and the last sample included. Widths and heights lie on
  // and off the eight rows run side by side and the bands of columns.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<const char*, std::function<float(int, int, int, int)>>> patterns = {
      {"coverage", [](int x, int y, int, int) { return testing::hashedUnit(x, y, 0); }},
      {"far apart",
       [](int x, int y, int, int) {
         const float u = testing::hashedUnit(x, y, 1);
         return u < 0.1f ? 1e30f * u : (u < 0.2f ? -3e29f : u);
       }},
      {"minus zero", [](int, int, int, int) { return -0.0f; }},
      {"specials",
       [](int x, int y, int w, int h) {
         if (x == w - 1 && y == h - 1) return std::numeric_limits<float>::quiet_NaN();
         if (x == 0 && y == 0) return -0.0f;
         const float u = testing::hashedUnit(x, y, 2);
         if (u < 0.004f) return std::numeric_limits<float>::quiet_NaN();
         if (u < 0.008f) return kInf;
         if (u < 0.012f) return -kInf;
         if (u < 0.1f) return -0.0f;
         if (u < 0.2f) return std::numeric_limits<float>::denorm_min() * (1.0f + 1000.0f * u);
         return u;
       }},
  };
  const std::array<int, 19> widths = {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65, 70, 127, 128, 129, 131, 300};
  const std::array<int, 10> heights = {1, 2, 5, 8, 9, 16, 17, 23, 70, 203};
  const std::array<int, 6> radii = {1, 2, 4, 33, 150, 1000};
  testing::NodeTestEnv local;
  testing::TestEvalContext ctx(local, runtime::NodeDescriptor{});
  for (const auto& [name, value] : patterns) {
    for (int w : widths) {
      for (int h : heights) {
        std::vector<float> mask(static_cast<std::size_t>(w) * h);
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) mask[static_cast<std::size_t>(y) * w + x] = value(x, y, w, h);
        }
        for (int radius : radii) {
          std::vector<float> got = mask;
          boxBlurMaskPair(ctx, got, w, h, radius);
          std::vector<float> expected = mask;
          boxBlurPairRule(expected, w, h, radius);
          const std::size_t at = testing::firstDifferentSample(got, expected);
          ASSERT_EQ(at, expected.size()) << name << " " << w << " x " << h << " radius " << radius << " at (" << at % w
                                         << ", " << at / w << "): " << got[at] << " against " << expected[at];
        }
      }
    }
  }
  // The node's three pairs, each on the last one's result.
  std::vector<float> got(300 * 203);
  for (std::size_t i = 0; i < got.size(); ++i) got[i] = testing::hashedUnit(static_cast<int>(i % 300), static_cast<int>(i / 300), 3);
  std::vector<float> expected = got;
  for (int pass = 0; pass < 3; ++pass) {
    boxBlurMaskPair(ctx, got, 300, 203, 40);
    boxBlurPairRule(expected, 300, 203, 40);
  }
  EXPECT_EQ(testing::firstDifferentSample(got, expected), expected.size());
}

TEST_F(LayoutNodes, FrameOversizedAspectFails) {
  const testing::EnvGuard budget("VELTO_MEMORY_MB", "4096");
  testing::NodeRun& r = run("velto.render.frame", {image(600, 400, 3, constant(0.5f))},
                            {{"aspect", 9LL}, {"aspectW", 100.0}, {"aspectH", 0.01}}, 1.0f, false);
  EXPECT_EQ(r.ctx->error, "Bild von 4400000 × 440 Pixeln mit 3 Kanälen ist zu groß");
}

// ---- Contact sheet ----------------------------------------------------------

TEST_F(LayoutNodes, ContactSheetGeometryAndCaptions) {
  const SheetGeometry g = sheetGeometry(2480, 3508, 4, 3, 3.0, 1.5, 8.0, false);
  EXPECT_EQ(g.margin, 74);
  EXPECT_EQ(g.gap, 37);
  EXPECT_EQ(g.cellWidth, 555);
  EXPECT_EQ(g.cellHeight, 1095);
  EXPECT_EQ(g.captionHeight, 88);
  EXPECT_EQ(g.imageHeight, 1007);
  EXPECT_FLOAT_EQ(g.captionFont, 66.0f);
  const SheetGeometry tiny = sheetGeometry(100, 3, 1, 3, 0.0, 0.0, 8.0, false);
  EXPECT_EQ(tiny.cellHeight, 1);
  EXPECT_EQ(tiny.captionHeight, 0);
  EXPECT_EQ(tiny.imageHeight, 1);

  struct Caption {
    long long mode;
    std::string text;
  };
  for (const Caption& c : {Caption{4, "1. beach"}, Caption{1, "beach.jpg"}, Caption{2, "beach"}, Caption{3, "1"},
                           Caption{0, ""}, Caption{7, ""}}) {
    EXPECT_EQ(captionText(c.mode, 0, "beach.jpg"), c.text) << c.mode;
  }
  EXPECT_EQ(captionText(4, 12, "a.b.png"), "13. a.b");
  EXPECT_EQ(replaceAll("{page}/{pages}", "{page}", "2"), "2/{pages}");
  EXPECT_EQ(replaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
}

TEST_F(LayoutNodes, ContactSheetListsAndSortsImageFiles) {
  const testing::TempFolder folder("contactsheet_list");
  for (const char* name : {"b.JPG", "a.tiff", "notes.txt", "raw.CR2", "scan.pdf", ".jpg", "._a.jpg", "IMG_10.jpg",
                           "IMG_2.jpg", "Zebra.png", "apple.png"}) {
    std::ofstream(folder.path() / name) << "x";
  }
  fs::create_directory(folder.path() / "dir.png");
  std::vector<std::string> names;
  for (const std::string& path : listSheetFolder(folder.path().string())) names.push_back(fs::path(path).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"._a.jpg", "IMG_10.jpg", "IMG_2.jpg", "Zebra.png", "a.tiff", "apple.png",
                                             "b.JPG"}));
  EXPECT_TRUE(listSheetFolder((folder.path() / "missing").string()).empty());
  EXPECT_TRUE(listSheetFolder("").empty());
}

// Writes a w x h binary PPM of one grey level.
void writePpm(const fs::path& path, int w, int h, unsigned char level) {
  std::ofstream f(path, std::ios::binary);
  f << "P6\n" << w << " " << h << "\n255\n";
  const std::string pixels(static_cast<std::size_t>(w) * h * 3, static_cast<char>(level));
  f << pixels;
}

TEST_F(LayoutNodes, ContactSheetPagesNumbersAndFailures) {
  const testing::TempFolder folder("contactsheet_pages");
  for (int i = 0; i < 11; ++i) writePpm(folder.path() / ("f" + std::to_string(10 + i) + ".ppm"), 8, 6, 255);
  std::ofstream(folder.path() / "z_broken.png") << "not a picture";
  const core::Value input = image(8, 6, 3, constant(1.0f));
  const Params params{{"folder", folder.path().string()}, {"fontFile", std::string(kDejaVu)}, {"pageWidth", 400LL},
                      {"pageHeight", 600LL}, {"caption", 3LL}, {"page", 2LL}, {"captionSize", 30.0},
                      {"title", std::string("{page}/{pages}")}};
  testing::NodeRun& r = run("velto.stack.contactsheet", {input, input}, params);
  EXPECT_EQ(*r.output(1).getIf<double>(), 2.0);
  const core::ImageBuffer& page = out(r, 0);
  ASSERT_EQ(page.desc.width, 400);
  const SheetGeometry g = sheetGeometry(400, 600, 4, 3, 3.0, 1.5, 30.0, true);
  const auto cellX = [&](const SheetGeometry& at, int c) { return at.margin + c * (at.cellWidth + at.gap); };
  const int cellY = g.titleBand + g.margin;
  // Cell 0 holds file 11 (number 13): a white picture in the middle; cell 1
  // the broken file (number 14): the failure colour; cell 2 is empty.
  EXPECT_NEAR(page.pixel(cellX(g, 0) + g.cellWidth / 2, cellY + g.imageHeight / 2, 0), 1.0f, 1e-4f);
  EXPECT_NEAR(page.pixel(cellX(g, 1) + 1, cellY + 1, 0), 0.72f, 1e-6f);
  EXPECT_NEAR(page.pixel(cellX(g, 1) + 1, cellY + 1, 1), 0.2f, 1e-6f);
  EXPECT_NEAR(page.pixel(cellX(g, 2) + 2, cellY + 2, 0), 0.85f, 1e-6f);
  // Captions are drawn under the first two cells only.
  const auto captionInk = [&](int c) {
    float darkest = 1.0f;
    for (int y = cellY + g.imageHeight; y < cellY + g.cellHeight; ++y) {
      for (int x = cellX(g, c); x < cellX(g, c) + g.cellWidth; ++x) darkest = std::min(darkest, page.pixel(x, y, 0));
    }
    return darkest;
  };
  EXPECT_LT(captionInk(0), 0.5f);
  EXPECT_LT(captionInk(1), 0.5f);
  EXPECT_NEAR(captionInk(2), 0.85f, 1e-6f);

  // The node remembers the folder, the files and the font for its salt.
  const std::uint64_t salt = r.node->cacheSalt();
  fs::last_write_time(folder.path() / "f10.ppm", fs::last_write_time(folder.path() / "f10.ppm") + std::chrono::seconds(3));
  EXPECT_NE(r.node->cacheSalt(), salt);

  // Without captions or a title the font is optional: no error, no label.
  testing::NodeRun& plain = run("velto.stack.contactsheet", {input, input},
                                {{"folder", folder.path().string()}, {"pageWidth", 400LL}, {"pageHeight", 300LL},
                                 {"caption", 0LL}, {"page", 2LL}});
  const SheetGeometry p = sheetGeometry(400, 300, 4, 3, 3.0, 1.5, 8.0, false);
  EXPECT_NEAR(out(plain, 0).pixel(cellX(p, 1) + p.cellWidth / 2, p.margin + p.imageHeight / 2, 0), 0.72f, 1e-6f);
  // With captions and no font it is an error.
  testing::NodeRun& noFont = run("velto.stack.contactsheet", {input}, {{"pageWidth", 40LL}, {"pageHeight", 30LL}},
                                 1.0f, false);
  EXPECT_NE(noFont.ctx->error.find("Keine Schriftdatei gefunden"), std::string::npos);
}

// The kinds of file a sheet reads: each decoder hands its rows over in its
// own way.
enum class SheetFile { Grey8, Rgb8, Grey16, Rgb16, Rgba8Png, Rgba16Tiff, Jpeg, JpegTurned };

// Code c of pixel (x, y) at 8 or 16 bits: spread over the whole range, with
// alpha 0 in the top-left corner and scattered elsewhere.
unsigned sheetCode(int x, int y, int c, int bits) {
  const unsigned top = bits == 8 ? 255u : 65535u;
  if (c == 3) {
    if ((x < 9 && y < 7) || (x * 7 + y * 3) % 11 == 0) return 0;
    return static_cast<unsigned>(testing::hashedUnit(x, y, 5) * static_cast<float>(top));
  }
  return static_cast<unsigned>(testing::hashedUnit(x, y, c) * static_cast<float>(top));
}

// A binary PNM file: grey (P5) or RGB (P6), 8 or 16 bits.
void writeCodedPnm(const fs::path& path, int w, int h, int channels, int bits) {
  std::ofstream f(path, std::ios::binary);
  f << (channels == 1 ? "P5" : "P6") << "\n" << w << " " << h << "\n" << (bits == 8 ? 255 : 65535) << "\n";
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        const unsigned v = sheetCode(x, y, c, bits);
        if (bits == 16) f.put(static_cast<char>(v >> 8));
        f.put(static_cast<char>(v & 0xff));
      }
    }
  }
}

// An RGBA file of sRGB codes through the file writer.
void writeCodedRgba(const fs::path& path, int w, int h, OutputFormat format, int bits) {
  SrgbRgbaRows rows;
  rows.width = w;
  rows.height = h;
  rows.depth = bits;
  rows.rows = [w, bits](std::int32_t y0, std::int32_t y1, void* samples) {
    std::size_t i = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 4; ++c, ++i) {
          const unsigned v = sheetCode(x, y, c, bits);
          if (bits == 8) {
            static_cast<std::uint8_t*>(samples)[i] = static_cast<std::uint8_t>(v);
          } else {
            static_cast<std::uint16_t*>(samples)[i] = static_cast<std::uint16_t>(v);
          }
        }
      }
    }
  };
  ImageWriteOptions options;
  options.format = static_cast<std::int32_t>(format);
  std::string error;
  ASSERT_TRUE(writeSrgbRgbaFile(rows, path.string(), options, error)) << error;
}

// The JPEG file with an EXIF block saying its picture is turned a quarter
// clockwise (orientation 6) right after its start marker.
void turnJpeg(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const unsigned char exif[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0x00, 0x2A, 0, 0, 0,
                                0x08, 0x00, 0x01, 0x01, 0x12, 0x00, 0x03, 0, 0, 0, 1, 0x00, 0x06, 0, 0, 0, 0, 0, 0};
  bytes.insert(bytes.begin() + 2, std::begin(exif), std::end(exif));
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

fs::path writeSheetFile(const fs::path& folder, SheetFile kind, int w, int h) {
  switch (kind) {
    case SheetFile::Grey8: writeCodedPnm(folder / "a.pgm", w, h, 1, 8); return folder / "a.pgm";
    case SheetFile::Rgb8: writeCodedPnm(folder / "a.ppm", w, h, 3, 8); return folder / "a.ppm";
    case SheetFile::Grey16: writeCodedPnm(folder / "a.pgm", w, h, 1, 16); return folder / "a.pgm";
    case SheetFile::Rgb16: writeCodedPnm(folder / "a.ppm", w, h, 3, 16); return folder / "a.ppm";
    case SheetFile::Rgba8Png: writeCodedRgba(folder / "a.png", w, h, OutputFormat::Png, 8); return folder / "a.png";
    case SheetFile::Rgba16Tiff:
      writeCodedRgba(folder / "a.tif", w, h, OutputFormat::Tiff16, 16);
      return folder / "a.tif";
    case SheetFile::Jpeg: writeCodedRgba(folder / "a.jpg", w, h, OutputFormat::Jpeg, 8); return folder / "a.jpg";
    case SheetFile::JpegTurned:
      writeCodedRgba(folder / "a.jpg", w, h, OutputFormat::Jpeg, 8);
      turnJpeg(folder / "a.jpg");
      return folder / "a.jpg";
  }
  return {};
}

TEST_F(LayoutNodes, ContactSheetFilesGiveTheWholePicturesPageBitForBit) {
  // One 97 x 61 picture area: one cell, no margins, a 1-pixel caption strip.
  const Params area{{"columns", 1LL}, {"rows", 1LL}, {"margin", 0.0}, {"gap", 0.0}, {"pageWidth", 97LL},
                    {"pageHeight", 62LL}, {"captionSize", 1.0}, {"caption", 0LL}};
  struct Size {
    int w, h;
  };
  // Reductions by factors that are not whole (301 x 203 to 90 x 61 or,
  // filling, 97 x 65), exact halves, a wide and a tall strip, a single row,
  // the picture area's own size and an enlargement (those two whole).
  const Size sizes[] = {{301, 203}, {194, 122}, {1000, 37}, {13, 700}, {211, 1}, {97, 61}, {40, 30}};
  for (const SheetFile kind : {SheetFile::Grey8, SheetFile::Rgb8, SheetFile::Grey16, SheetFile::Rgb16,
                               SheetFile::Rgba8Png, SheetFile::Rgba16Tiff, SheetFile::Jpeg, SheetFile::JpegTurned}) {
    for (const Size& size : sizes) {
      for (const long long fit : {0LL, 1LL}) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + ", " + std::to_string(size.w) + "x" +
                     std::to_string(size.h) + (fit == 1 ? ", filled" : ", fitted"));
        const testing::TempFolder folder("contactsheet_rows");
        const fs::path file = writeSheetFile(folder.path(), kind, size.w, size.h);
        // The previous rule: the whole picture decoded, then scaled.
        std::string error;
        const std::optional<DecodedImage> whole = decodeImageFileToLinear(file.string(), error, nullptr, {});
        ASSERT_TRUE(whole.has_value()) << error;
        const std::vector<float>& pixels = whole->pixels;
        const int w = whole->width;
        const core::Value picture =
            image(w, whole->height, 4, [&pixels, w](int x, int y, int c) {
              return pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x) * 4 + c];
            });
        Params withFit = area;
        withFit.push_back({"fit", fit});
        const core::ImageBuffer& expected = out(run("velto.stack.contactsheet", {picture}, withFit));
        Params fromFolder = withFit;
        fromFolder.push_back({"folder", folder.path().string()});
        const core::ImageBuffer& got = out(run("velto.stack.contactsheet", {}, fromFolder));
        ASSERT_EQ(got.desc.width, expected.desc.width);
        ASSERT_EQ(got.desc.height, expected.desc.height);
        std::vector<float> a;
        std::vector<float> b;
        for (int y = 0; y < got.desc.height; ++y) {
          for (int x = 0; x < got.desc.width; ++x) {
            for (int c = 0; c < 4; ++c) {
              a.push_back(got.pixel(x, y, c));
              b.push_back(expected.pixel(x, y, c));
            }
          }
        }
        EXPECT_EQ(testing::firstDifferentSample(a, b), b.size());
      }
    }
  }
}

TEST_F(LayoutNodes, ContactSheetDamagedFilesStillFail) {
  const Params area{{"columns", 1LL}, {"rows", 1LL}, {"margin", 0.0}, {"gap", 0.0}, {"pageWidth", 97LL},
                    {"pageHeight", 62LL}, {"captionSize", 1.0}, {"caption", 0LL}};
  // JPEG and PNG files cut short in their pixel data or within their first
  // few hundred bytes: no picture, the failure colour.
  struct Case {
    SheetFile kind;
    bool half;  // else the first 400 bytes
  };
  for (const Case& z : {Case{SheetFile::Jpeg, true}, Case{SheetFile::Rgba8Png, true}, Case{SheetFile::Jpeg, false},
                        Case{SheetFile::Rgba8Png, false}}) {
    SCOPED_TRACE("kind " + std::to_string(static_cast<int>(z.kind)) + (z.half ? ", half" : ", head"));
    const testing::TempFolder folder("contactsheet_damaged");
    const fs::path file = writeSheetFile(folder.path(), z.kind, 301, 203);
    fs::resize_file(file, z.half ? fs::file_size(file) / 2 : 400);
    std::string error;
    EXPECT_FALSE(decodeImageFileToLinear(file.string(), error, nullptr, {}).has_value());
    const core::ImageBuffer& page =
        out(run("velto.stack.contactsheet", {}, [&] {
          Params p = area;
          p.push_back({"folder", folder.path().string()});
          return p;
        }()));
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{96, 60}, std::pair{3, 58}}) {
      EXPECT_EQ(page.pixel(x, y, 0), 0.72f) << x << "," << y;
      EXPECT_EQ(page.pixel(x, y, 1), 0.2f) << x << "," << y;
      EXPECT_EQ(page.pixel(x, y, 2), 0.2f) << x << "," << y;
    }
  }
}

// The page rule, pixel by pixel: the background, then each layer that
// covers the pixel over it in the layers' order.
std::vector<float> referencePage(int pageW, int pageH, core::Color const& background,
                                 std::vector<SheetLayer> const& layers) {
  std::vector<float> page;
  for (int y = 0; y < pageH; ++y) {
    for (int x = 0; x < pageW; ++x) {
      RgbaColor pixel{background.r, background.g, background.b, background.a};
      for (SheetLayer const& layer : layers) {
        const long long lx = x - layer.x;
        const long long ly = y - layer.y;
        if (layer.pixels == nullptr || lx < 0 || ly < 0 || lx >= layer.width || ly >= layer.height) continue;
        const float* t = layer.pixels + (static_cast<std::size_t>(ly) * static_cast<std::size_t>(layer.width) +
                                         static_cast<std::size_t>(lx)) * 4;
        pixel = blendOver(RgbaColor{t[0], t[1], t[2], t[3]}, pixel);
      }
      page.insert(page.end(), pixel.begin(), pixel.end());
    }
  }
  return page;
}

TEST(ContactSheetPage, BandsOfRowsGiveThePageRuleBitForBit) {
  // Layers with special samples (NaN, infinities, -0, subnormals, alpha 0
  // and above 1), overlapping each other in order, reaching past every edge
  // of the page, of no size and without pixels.
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f, 1e-40f, 0.0f, 1.5f, 0.25f};
  const auto layerPixels = [&specials](int w, int h, int seed) {
    std::vector<float> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      const float v = testing::hashedUnit(static_cast<int>(i), seed, 3);
      pixels[i] = (i * 7 + static_cast<std::size_t>(seed)) % 13 == 0 ? specials[(i / 13) % 8] : v;
    }
    return pixels;
  };
  struct Page {
    int w, h;
  };
  for (const Page& size : {Page{37, 29}, Page{64, 33}, Page{300, 70}, Page{1, 1}}) {
    const std::vector<float> a = layerPixels(20, 15, 1);
    const std::vector<float> b = layerPixels(size.w + 9, 9, 2);
    const std::vector<float> c = layerPixels(11, size.h + 5, 3);
    const std::vector<float> d = layerPixels(5, 4, 4);
    const std::vector<SheetLayer> layers = {{a.data(), 20, 15, 3, 2},
                                            {b.data(), size.w + 9, 9, -4, size.h - 5},
                                            {c.data(), 11, size.h + 5, size.w - 6, -3},
                                            {d.data(), 5, 4, 6, 5},
                                            {d.data(), 0, 4, 0, 0},
                                            {nullptr, 5, 4, 0, 0},
                                            {a.data(), 20, 15, size.w + 2, 0}};
    for (const core::Color& background : {core::Color{1.0f, 1.0f, 1.0f, 1.0f}, core::Color{0.2f, -0.0f, 0.5f, 0.0f}}) {
      const std::vector<float> expected = referencePage(size.w, size.h, background, layers);
      for (const int band : {size.h, 1, 7, 32}) {
        SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + ", bands of " + std::to_string(band));
        std::vector<float> page(expected.size() + 4, -5.0f);
        // The bands from the bottom up: each stands on its own.
        for (int y0 = (size.h - 1) / band * band; y0 >= 0; y0 -= band) {
          composeSheetRows(page.data(), size.w, size.h, background, layers, y0, y0 + band);
        }
        EXPECT_EQ(testing::firstDifferentSample(page.data(), expected.size(), expected.data(), expected.size()),
                  expected.size());
        for (std::size_t i = expected.size(); i < page.size(); ++i) EXPECT_EQ(page[i], -5.0f);
      }
    }
  }
}

// The page of input images pinned bit for bit: pictures of one to four
// channels reduced (on both sides, on one, to a single pixel), kept at the
// cell's size and enlarged, fitted and filled, with special samples and
// alpha. A leaner way to the cells must keep every bit of the page.
TEST_F(LayoutNodes, ContactSheetOfInputsKeepsItsPageBitForBit) {
  const auto picture = [&](int width, int height, int channels, std::uint32_t seed) {
    return image(width, height, channels, [=](int x, int y, int c) {
      const int k = x * 5 + y * 11 + c;
      if (k % 89 == 0) return std::numeric_limits<float>::quiet_NaN();
      if (k % 83 == 0) return c == 3 ? 0.0f : 1.5f;
      return testing::hashedUnit(x, y, c, seed) * 1.2f - 0.1f;
    });
  };
  struct Case {
    long long fit;
    long long columns;
    int secondWidth;  // 186 x 132 is the picture area of two columns
    int secondHeight;
    std::uint64_t hash;
  };
  for (const Case c : {Case{0, 2, 90, 61, 0x24ff0c63d1b306e7ull}, Case{1, 2, 186, 132, 0x221259da5d48a5a8ull},
                       Case{0, 3, 90, 61, 0x5e99a59fc4438359ull}, Case{1, 1, 90, 61, 0x84ceefbf407a55dfull},
                       Case{0, 2, 186, 132, 0x5960763650d8fed9ull}}) {
    const Params params{{"columns", c.columns}, {"rows", 2LL}, {"pageWidth", 403LL}, {"pageHeight", 317LL},
                        {"caption", 0LL}, {"fit", c.fit}};
    const std::vector<core::Value> inputs = {picture(1300, 700, 3, 1), picture(c.secondWidth, c.secondHeight, 4, 2),
                                             picture(700, 2, 1, 3),
                                             picture(999, 1001, 2, 4)};
    const core::ImageBuffer& page = out(run("velto.stack.contactsheet", inputs, params));
    EXPECT_EQ(page.contentHash(), c.hash) << std::hex << "0x" << page.contentHash() << " fit " << c.fit
                                          << " columns " << c.columns;
  }
}

TEST_F(LayoutNodes, ContactSheetFillAndFit) {
  // One 500 x 500 picture area: one cell, no margins, a 5-pixel caption strip.
  const Params area{{"columns", 1LL}, {"rows", 1LL}, {"margin", 0.0}, {"gap", 0.0}, {"pageWidth", 500LL},
                    {"pageHeight", 505LL}, {"captionSize", 1.0}, {"caption", 0LL}};
  const core::Value wide = image(2000, 1000, 1, [](int x, int, int) { return x / 2000.0f; });
  Params fill = area;
  fill.push_back({"fit", 1LL});
  const core::ImageBuffer& filled = out(run("velto.stack.contactsheet", {wide}, fill));
  // Reduced to 1000 x 500 and cropped from x = 250: columns 500 and 501 averaged.
  EXPECT_NEAR(filled.pixel(0, 10, 0), (500.0f + 501.0f) / 2.0f / 2000.0f, 2e-6f);
  EXPECT_NEAR(filled.pixel(499, 499, 0), (1498.0f + 1499.0f) / 2.0f / 2000.0f, 2e-6f);
  const core::ImageBuffer& fitted = out(run("velto.stack.contactsheet", {wide}, area));
  EXPECT_NEAR(fitted.pixel(100, 124, 0), 0.85f, 1e-6f);  // cell background above
  EXPECT_NEAR(fitted.pixel(100, 125, 0), (400.0f + 401.0f + 402.0f + 403.0f) / 4.0f / 2000.0f, 2e-6f);
  EXPECT_NEAR(fitted.pixel(100, 375, 0), 0.85f, 1e-6f);
}

TEST_F(LayoutNodes, ContactSheetFillEnlargesOnlyTheVisibleWindow) {
  // A 10000 x 1 picture filling 555 x 1007 would grow to 10,070,000 x 1007.
  const core::Value line = image(10000, 1, 1, [](int x, int, int) { return (x % 100) / 100.0f; });
  const Params big{{"columns", 1LL}, {"rows", 1LL}, {"margin", 0.0}, {"gap", 0.0}, {"pageWidth", 555LL},
                   {"pageHeight", 1017LL}, {"captionSize", 1.0}, {"caption", 0LL}, {"fit", 1LL}};
  const core::ImageBuffer& page = out(run("velto.stack.contactsheet", {line}, big));
  EXPECT_EQ(page.desc.width, 555);

  // On a small case the window equals the whole enlargement, cropped.
  const core::Value small = image(40, 1, 1, [](int x, int, int) { return testing::hashedUnit(x, 0, 0); });
  const Params cell{{"columns", 1LL}, {"rows", 1LL}, {"margin", 0.0}, {"gap", 0.0}, {"pageWidth", 10LL},
                    {"pageHeight", 21LL}, {"captionSize", 1.0}, {"caption", 0LL}, {"fit", 1LL}};
  const core::ImageBuffer& got = out(run("velto.stack.contactsheet", {small}, cell));
  std::vector<float> rgba;
  for (int x = 0; x < 40; ++x) {
    const float v = testing::hashedUnit(x, 0, 0);
    rgba.insert(rgba.end(), {v, v, v, 1.0f});
  }
  const std::vector<float> full = resamplePixelsBilinear(rgba, 40, 1, 800, 20, 4);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 10; ++x) {
      EXPECT_EQ(got.pixel(x, y, 0), full[(static_cast<std::size_t>(y) * 800 + 395 + x) * 4]) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
