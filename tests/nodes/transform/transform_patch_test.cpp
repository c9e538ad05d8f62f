// The transform nodes through the C API: patches of the file input and one
// node run on generated 8-bit sRGB host images; pixel-exact nodes hand back
// the host's own bytes moved, resampling nodes the size they promise.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/nodes/transform/patch_runner.h"

namespace velto::testing {
namespace {

// Runs single nodes by type name through a PatchRunner on generated host images and checks the
// outcome it returns. The first three tests are tables: each row gives a node type, its parameters
// and what to expect, and the loop traces the row, runs it, requires code 0 and then compares.
// They ask for exact bytes, then for sizes alone, then for an unchanged size with a changed
// picture. The last test makes one run that must fail and reads its error text.
constexpr int kWidth = 40;
// Differs from the width so that a result with its axes swapped cannot pass the size checks.
constexpr int kHeight = 30;

// The bytes of a w × h result whose pixel (x, y) is host pixel source(x, y).
std::vector<std::uint8_t> rearranged(const std::vector<std::uint8_t>& host, int channels, int w, int h,
                                     const std::function<std::pair<int, int>(int, int)>& source) {
  // Filled in row-major order with the channels interleaved, so the push order alone places each
  // byte.
  std::vector<std::uint8_t> out;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto [sx, sy] = source(x, y);
      // The host's row stride is kWidth whatever w is, so this serves only hosts of that width.
      // With 3 channels, host pixel (5, 3) starts at byte (3 * 40 + 5) * 3 = 375.
      for (int c = 0; c < channels; ++c) out.push_back(host[(static_cast<std::size_t>(sy) * kWidth + sx) * channels + c]);
    }
  }
  return out;
}

TEST(TransformPatch, PixelExactNodesMoveTheHostBytes) {
  PatchRunner runner;
  struct Row {
    const char* type;
    std::string params;
    int w, h;
    // Maps an output position back to the host position it shows, not the other way round; it must
    // stay inside the host, since the lookup has no bounds check.
    std::function<std::pair<int, int>(int, int)> source;
  };
  // The crop row gives no height and expects the 30 - 3 = 27 rows below its top edge. Move wraps
  // round: output x 0 shows host x (0 + 40 - 7) % 40 = 33, and adding kWidth first keeps the
  // remainder from going negative. The quarter turn swaps the sides to 30 x 40 and shows host (39,
  // 0) at output (0, 0). The last two rows expect the host back unchanged.
  const std::vector<Row> rows = {
      {"velto.transform.flip", intEntry("direction", 0), kWidth, kHeight,
       [](int x, int y) { return std::pair{kWidth - 1 - x, y}; }},
      {"velto.transform.crop", intEntry("x", 5) + "," + intEntry("y", 3) + "," + intEntry("width", 20), 20, 27,
       [](int x, int y) { return std::pair{x + 5, y + 3}; }},
      {"velto.transform.move", floatEntry("x", 7) + "," + intEntry("edge", 3), kWidth, kHeight,
       [](int x, int y) { return std::pair{(x + kWidth - 7) % kWidth, y}; }},
      {"velto.transform.rotate",
       floatEntry("angle", 90) + "," + intEntry("interpolation", 2) + "," + intEntry("canvas", 1), kHeight, kWidth,
       [](int x, int y) { return std::pair{kWidth - 1 - y, x}; }},
      {"velto.transform.transform", boolEntry("flipV", true) + "," + intEntry("interpolation", 1), kWidth, kHeight,
       [](int x, int y) { return std::pair{x, kHeight - 1 - y}; }},
      {"velto.transform.perspective", intEntry("interpolation", 2), kWidth, kHeight,
       [](int x, int y) { return std::pair{x, y}; }},
      {"velto.transform.autoalign", intEntry("mode", 1) + "," + boolEntry("autoAngle", false), kWidth, kHeight,
       [](int x, int y) { return std::pair{x, y}; }},
  };
  // With 4 channels the alpha byte has to travel with its pixel.
  for (int channels : {3, 4}) {
    const std::vector<std::uint8_t> host = generatedHostPixels(kWidth, kHeight, channels);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.type) + ", " + std::to_string(channels) + " channels");
      const PatchOutcome out = runner.runNode(row.type, row.params, host, kWidth, kHeight, channels);
      // A failed run ends the whole test here, so the rows after it are not tried; the size and
      // byte checks below let the loop go on.
      ASSERT_EQ(out.code, 0) << out.error;
      EXPECT_EQ(out.width, row.w);
      EXPECT_EQ(out.height, row.h);
      EXPECT_EQ(out.pixels, rearranged(host, channels, row.w, row.h, row.source));
    }
  }
}

TEST(TransformPatch, ResamplingNodesGiveTheirSizes) {
  PatchRunner runner;
  const std::vector<std::uint8_t> host = generatedHostPixels(kWidth, kHeight, 4);
  struct Row {
    const char* type;
    std::string params;
    float scale;
    int w, h;
  };
  // The expected sizes follow from the 40 x 30 host. An edge length of 100 gives 100 x 75, keeping
  // 4:3. Rotate by 10 degrees expects the largest upright rectangle inside the turned image, about
  // 36.4 x 24.05 before rounding. Autoalign by 30 degrees expects the box around it: 40 cos 30 +
  // 30 sin 30 = 49.6 and 40 sin 30 + 30 cos 30 = 46.0, so 50 x 46.
  for (const Row& row : {Row{"velto.transform.resize", intEntry("width", 20), 1.0f, 20, 15},
                         Row{"velto.transform.resize", intEntry("mode", 1) + "," + intEntry("edgeLength", 100) + "," +
                                                           intEntry("interpolation", 4), 1.0f, 100, 75},
                         Row{"velto.transform.letterbox", intEntry("width", 60) + "," + intEntry("height", 60) + "," +
                                                              intEntry("background", 2), 1.0f, 60, 60},
                         Row{"velto.transform.rotate", floatEntry("angle", 10) + "," + intEntry("canvas", 2), 1.0f, 36, 24},
                         Row{"velto.transform.perspective",
                             floatEntry("x1", 0.25) + "," + floatEntry("x2", 0.75) + "," + floatEntry("x3", 0.75) + "," +
                                 floatEntry("x4", 0.25) + "," + intEntry("outputMode", 1),
                             1.0f, 20, 30},
                         Row{"velto.transform.autoalign", intEntry("mode", 1) + "," + boolEntry("autoAngle", false) +
                                                              "," + floatEntry("angle", 30),
                             1.0f, 50, 46}}) {
    SCOPED_TRACE(row.type);
    const PatchOutcome out = runner.runNode(row.type, row.params, host, kWidth, kHeight, 4, row.scale);
    ASSERT_EQ(out.code, 0) << out.error;
    EXPECT_EQ(out.width, row.w);
    EXPECT_EQ(out.height, row.h);
    // One byte per sample and four samples per pixel, with no padding between rows.
    EXPECT_EQ(out.pixels.size(), static_cast<std::size_t>(row.w) * row.h * 4);
  }
}

TEST(TransformPatch, WarpNodesRunAndChangeThePicture) {
  PatchRunner runner;
  const std::vector<std::uint8_t> host = generatedHostPixels(kWidth, kHeight, 4);
  struct Row {
    const char* type;
    std::string params;
    // Handed to runNode as its last argument; the displace, depth and relight rows ask for 2.
    int inputs;
  };
  for (const Row& row :
       {Row{"velto.transform.distort", floatEntry("strength", 0.7) + "," + floatEntry("radius", 15), 1},
        Row{"velto.transform.displace", floatEntry("strengthX", 6) + "," + floatEntry("mapBlur", 2), 2},
        Row{"velto.transform.droste", floatEntry("innerRadius", 4) + "," + floatEntry("outerRadius", 12), 1},
        Row{"velto.transform.gridwarp", R"("points":{"t":"string","v":"0.1,0;0,0.1;0,0;-0.1,0"})", 1},
        Row{"velto.filter.quadtree", boolEntry("showGrid", true), 1},
        Row{"velto.filter.depthfog", floatEntry("heightFogStrength", 0.5), 2},
        Row{"velto.transform.depthparallax", floatEntry("shiftX", 0.5) + "," + floatEntry("strength", 0.2), 2},
        Row{"velto.filter.normalmap", floatEntry("smooth", 2), 1},
        Row{"velto.filter.relight", intEntry("lightType", 1) + "," + floatEntry("specularStrength", 1), 2}}) {
    SCOPED_TRACE(row.type);
    const PatchOutcome out = runner.runNode(row.type, row.params, host, kWidth, kHeight, 4, 1.0f, row.inputs);
    ASSERT_EQ(out.code, 0) << out.error;
    EXPECT_EQ(out.width, kWidth);
    EXPECT_EQ(out.height, kHeight);
    ASSERT_EQ(out.pixels.size(), host.size());
    // Holds as soon as one byte differs, so it shows that the node had an effect, not that the
    // effect is right.
    EXPECT_NE(out.pixels, host);
  }
}

// The host is a single column of 4000 pixels, so an edge of 16384 on its short side would need
// 16384 * 4000 = 65,536,000 rows.
TEST(TransformPatch, AnOutputTooLargeFailsTheRunCleanly) {
  PatchRunner runner;
  const PatchOutcome out = runner.runNode("velto.transform.resize", intEntry("mode", 2) + "," + intEntry("edgeLength", 16384),
                                          generatedHostPixels(1, 4000, 3), 1, 4000, 3);
  EXPECT_NE(out.code, 0);
  // The engine names the node, once.
  const std::size_t named = out.error.find("velto.transform.resize: Bild von ");
  EXPECT_NE(named, std::string::npos) << out.error;
  // The search starts one past the first match, so it finds only a second mention. If the first
  // search found nothing, npos + 1 wraps to 0 and the whole text is searched.
  EXPECT_EQ(out.error.find("velto.transform.resize", named + 1), std::string::npos) << out.error;
}

}  // namespace
}  // namespace velto::testing
