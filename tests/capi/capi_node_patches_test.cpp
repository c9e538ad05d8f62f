// Node types that no other test loads from a patch, each from a patch with its
// main parameters and run through the C API: the text layer, the watermark,
// the frame, the contact sheet, the shape mask, the crop marks, the guides and
// the file, EXIF, SVG and RAW nodes. Positions, sizes and colours are worked
// out here from the settings; results come back as sRGB-encoded RGBA8.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capi/patch.h"
#include "capi/velto.h"
#include "platform/isolated_svg_drawing.h"
#include "tests/capi/capi_panel_support.h"
#include "tests/capi/capi_test_nodes.h"
#include "tests/io/dng_test_file.h"
#include "tests/support/reference_values.h"
#include "tests/support/temp_folder.h"

namespace velto::capi {
namespace {

using testing::link;
using testing::node;
using testing::patchDocument;

// The 8-bit sRGB code of a linear value.
int code(double linear) {
  return static_cast<int>(std::lround(testing::srgbEncodeReference(std::clamp(linear, 0.0, 1.0)) * 255.0));
}
double linearOf(int code) { return testing::srgbDecodeReference(code / 255.0); }

// Results come back as RGBA8.
using Rgba8 = testing::HostResult;

// A parameter entry: "key":{"t":kind,"v":value}.
std::string param(const std::string& key, const std::string& kind, const std::string& value) {
  return "\"" + key + "\":{\"t\":\"" + kind + "\",\"v\":" + value + "}";
}
std::string text(const std::string& key, const std::string& value) { return param(key, "string", "\"" + value + "\""); }
std::string number(const std::string& key, double value) { return param(key, "float", std::to_string(value)); }
std::string integer(const std::string& key, long long value) { return param(key, "int", std::to_string(value)); }
std::string flag(const std::string& key, bool value) { return param(key, "bool", value ? "true" : "false"); }
std::string colour(const std::string& key, float r, float g, float b, float a) {
  return param(key, "color",
               "[" + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b) + "," + std::to_string(a) + "]");
}
std::string join(std::initializer_list<std::string> parts) {
  std::string all;
  for (const std::string& p : parts) all += (all.empty() ? "" : ",") + p;
  return all;
}

class CapiNodePatchesTest : public ::testing::Test {
 protected:
  CapiNodePatchesTest() : folder_("node_patches") {
    velto_context_options options{2};
    ctx_.reset(velto_context_create(&options));
    // The engine is linked into this program, beside which no SVG drawing
    // helper lies.
    platform::setSvgHelperSettings({.program = VELTO_SVG_HELPER});
  }
  ~CapiNodePatchesTest() override { platform::setSvgHelperSettings({}); }

  // An opaque picture of random colours.
  void picture(int width, int height) {
    width_ = width;
    height_ = height;
    bytes_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 255);
    std::mt19937 rng(16);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
      if (i % 4 != 3) bytes_[i] = static_cast<std::uint8_t>(rng());
    }
  }
  std::array<int, 4> input(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) * 4;
    return {bytes_[i], bytes_[i + 1], bytes_[i + 2], bytes_[i + 3]};
  }

  // Runs the patch on the picture with document node `target` as the result.
  Rgba8 render(const std::string& nodes, const std::string& links, int target) {
    const std::string json = patchDocument(nodes, links);
    velto_error* err = nullptr;
    std::unique_ptr<velto_patch> patch(velto_patch_load(ctx_.get(), json.data(), json.size(), nullptr, &err));
    Rgba8 result;
    if (patch == nullptr) {
      ADD_FAILURE() << (err != nullptr ? err->message : "no patch");
      velto_error_free(err);
      return result;
    }
    velto_image in = testing::hostImage(bytes_, width_, height_, 4, 8);
    in.target_node_id = patch->fileNodeIds.at(static_cast<std::uint64_t>(target));
    result = testing::processHostImage(patch.get(), in);
    if (!result.error.empty()) ADD_FAILURE() << result.error;
    return result;
  }

  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (folder_.path() / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::string write(const std::string& name, const std::string& bytes) {
    return write(name, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }

  // Loads the patch, asks for the export of document node `save` (a file
  // save node), runs it on the picture and gives back the export's bytes;
  // "<failed: message>" when the run or the export failed.
  std::string exported(const std::string& nodes, const std::string& links, int save) {
    const std::string json = patchDocument(nodes, links);
    velto_error* err = nullptr;
    std::unique_ptr<velto_patch> patch(velto_patch_load(ctx_.get(), json.data(), json.size(), nullptr, &err));
    const auto failed = [&] {
      const std::string message = "<failed: " + std::string(err != nullptr ? err->message : "") + ">";
      velto_error_free(err);
      return message;
    };
    if (patch == nullptr) return failed();
    const std::uint64_t id = patch->fileNodeIds.at(static_cast<std::uint64_t>(save));
    velto_image in = testing::hostImage(bytes_, width_, height_, 4, 8);
    velto_image out{};
    if (velto_patch_request_outputs(patch.get(), &id, 1, &err) != 0 ||
        velto_patch_process(patch.get(), &in, &out, &err) != 0) {
      return failed();
    }
    std::free(out.data);
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (velto_patch_get_export(patch.get(), id, &data, &size, nullptr, &err) != 0) return failed();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::free(data);
    return bytes;
  }

  testing::TempFolder folder_;
  testing::ContextPtr ctx_;
  std::vector<std::uint8_t> bytes_;
  int width_ = 0;
  int height_ = 0;
};

void expectPixel(const Rgba8& img, int x, int y, std::array<int, 4> want, int tolerance = 1) {
  const std::array<int, 4> got = img.at(x, y);
  for (int c = 0; c < 4; ++c) {
    EXPECT_NEAR(got[static_cast<std::size_t>(c)], want[static_cast<std::size_t>(c)], tolerance)
        << "pixel " << x << "," << y << " channel " << c;
  }
}

// ---- Text layer -------------------------------------------------------------------

TEST_F(CapiNodePatchesTest, TextLayerPlacesItsBoxByAnchorMarginAndPadding) {
  picture(120, 60);
  // A blue box 3 pixels around the text block, whose corner sits 6 and 5
  // pixels in from the anchor's corner.
  const std::string settings = join({text("text", "Velto"), text("fontSize", "12px"), text("offsetX", "6px"),
                                     text("offsetY", "5px"), flag("background", true),
                                     colour("backgroundColor", 0, 0, 1, 1), text("padding", "3px")});
  const std::string links = link(1, 0, 2, 0);
  const Rgba8 topLeft = render(node(1, "velto.io.fileinput") + "," +
                                   node(2, "velto.gen.textlayer", join({settings, integer("anchor", 0)})),
                               links, 2);
  ASSERT_EQ(topLeft.width, 120);
  ASSERT_EQ(topLeft.height, 60);
  expectPixel(topLeft, 3, 2, {0, 0, 255, 255});
  expectPixel(topLeft, 2, 2, {0, 0, 0, 0});
  expectPixel(topLeft, 3, 1, {0, 0, 0, 0});
  // The block: its width and height from the box's far edges (text at 6, 5).
  int right = 3;
  while (right < 120 && topLeft.at(right, 2)[3] != 0) ++right;
  int bottom = 2;
  while (bottom < 60 && topLeft.at(3, bottom)[3] != 0) ++bottom;
  const int blockWidth = right - 3 - 6, blockHeight = bottom - 3 - 5;
  EXPECT_GT(blockWidth, 20);
  EXPECT_LT(blockWidth, 60);
  // Line height 1.2 times the 12-pixel font and its line gap.
  EXPECT_GE(blockHeight, 14);
  EXPECT_LE(blockHeight, 20);
  int glyphPixels = 0;
  for (int y = 5; y < 5 + blockHeight; ++y) {
    for (int x = 6; x < 6 + blockWidth; ++x) glyphPixels += topLeft.at(x, y)[0] > 200 ? 1 : 0;
  }
  EXPECT_GT(glyphPixels, 10);
  // Anchored bottom right the block ends at (114, 55) and the box 3 pixels
  // beyond: [111 - w, 117) x [52 - h, 58).
  const Rgba8 bottomRight = render(node(1, "velto.io.fileinput") + "," +
                                       node(2, "velto.gen.textlayer", join({settings, integer("anchor", 8)})),
                                   links, 2);
  expectPixel(bottomRight, 116, 57, {0, 0, 255, 255});
  expectPixel(bottomRight, 117, 57, {0, 0, 0, 0});
  expectPixel(bottomRight, 116, 58, {0, 0, 0, 0});
  expectPixel(bottomRight, 111 - blockWidth, 52 - blockHeight, {0, 0, 255, 255});
  expectPixel(bottomRight, 110 - blockWidth, 52 - blockHeight, {0, 0, 0, 0});
  expectPixel(bottomRight, 111 - blockWidth, 51 - blockHeight, {0, 0, 0, 0});
}

// ---- Watermark --------------------------------------------------------------------

TEST_F(CapiNodePatchesTest, WatermarkLaysTheLogoAtItsPositionAndOpacity) {
  picture(40, 30);
  // The logo is a red 40 x 30 picture: 25 % of the width gives 10 x 8 pixels
  // (30 / 40 * 10 = 7.5, rounded away from zero), 10 % margins put it at (4, 3).
  const std::string nodes =
      node(1, "velto.io.fileinput") + "," + node(3, "velto.gen.solid", colour("color", 1, 0, 0, 1)) + "," +
      node(2, "velto.render.watermark",
           join({text("text", ""), number("logoScale", 25), integer("position", 0), number("offsetX", 10),
                 number("offsetY", 10), number("opacity", 0.5)}));
  const Rgba8 out = render(nodes, join({link(1, 0, 2, 0), link(1, 0, 3, 0), link(3, 0, 2, 1)}), 2);
  ASSERT_EQ(out.width, 40);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      const std::array<int, 4> in = input(x, y);
      if (x >= 4 && x < 14 && y >= 3 && y < 11) {
        expectPixel(out, x, y,
                    {code(0.5 + 0.5 * linearOf(in[0])), code(0.5 * linearOf(in[1])), code(0.5 * linearOf(in[2])), 255});
      } else {
        expectPixel(out, x, y, in, 0);
      }
    }
  }
}

// ---- Frame ------------------------------------------------------------------------

TEST_F(CapiNodePatchesTest, FrameAddsBordersAndGrowsToTheAspect) {
  picture(40, 30);
  // Borders of 2 and 3 pixels make 50 x 40; 1:1 grows the height to 50. The
  // inner box (44 x 34) sits at (3, 8), the picture at (5, 10).
  const std::string nodes =
      node(1, "velto.io.fileinput") + "," +
      node(2, "velto.render.frame",
           join({integer("unit", 1), number("innerWidth", 2), colour("innerColor", 1, 0, 0, 1), number("outerWidth", 3),
                 integer("outerColorMode", 2), integer("aspect", 1)}));
  const Rgba8 out = render(nodes, link(1, 0, 2, 0), 2);
  ASSERT_EQ(out.width, 50);
  ASSERT_EQ(out.height, 50);
  expectPixel(out, 5, 10, input(0, 0), 0);
  expectPixel(out, 44, 39, input(39, 29), 0);
  for (auto [x, y] : {std::pair{4, 10}, {3, 8}, {46, 41}, {5, 9}, {45, 40}}) expectPixel(out, x, y, {255, 0, 0, 255});
  for (auto [x, y] : {std::pair{2, 10}, {3, 7}, {47, 41}, {46, 42}, {0, 0}, {49, 49}}) {
    expectPixel(out, x, y, {0, 0, 0, 255});
  }
}

// ---- Contact sheet ----------------------------------------------------------------

TEST_F(CapiNodePatchesTest, ContactSheetLaysTheFolderOutPageByPage) {
  picture(8, 8);
  // Three 20 x 20 pictures, red, green and blue, in file-name order.
  const auto ppm = [](int r, int g, int b) {
    std::string bytes = "P6\n20 20\n255\n";
    for (int i = 0; i < 400; ++i) bytes += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
    return bytes;
  };
  const std::filesystem::path sheets = folder_.path() / "sheet";
  std::filesystem::create_directories(sheets);
  std::ofstream(sheets / "a.ppm", std::ios::binary) << ppm(255, 0, 0);
  std::ofstream(sheets / "b.ppm", std::ios::binary) << ppm(0, 255, 0);
  std::ofstream(sheets / "c.ppm", std::ios::binary) << ppm(0, 0, 255);
  std::ofstream(sheets / "notes.txt") << "not a picture";
  // A 200 x 100 page, margins and gap of 10 pixels: two cells of 85 x 80,
  // each a picture area of 85 x 74 over a 6-pixel caption strip. A picture
  // fits as 74 x 74, 5 pixels in from the cell's left edge.
  const auto sheet = [&](long long page) {
    const std::string nodes =
        node(1, "velto.io.fileinput") + "," +
        node(2, "velto.stack.contactsheet",
             join({text("folder", sheets.string()), integer("columns", 2), integer("rows", 1), integer("page", page),
                   integer("pageWidth", 200), integer("pageHeight", 100), number("margin", 5), number("gap", 5),
                   integer("caption", 0), colour("cellBackground", 0.5f, 0.5f, 0.5f, 1)}));
    return render(nodes, "", 2);
  };
  const int grey = code(0.5);
  const Rgba8 first = sheet(1);
  ASSERT_EQ(first.width, 200);
  ASSERT_EQ(first.height, 100);
  expectPixel(first, 2, 2, {255, 255, 255, 255});
  expectPixel(first, 100, 47, {255, 255, 255, 255});  // the gap
  expectPixel(first, 52, 47, {255, 0, 0, 255});
  expectPixel(first, 15, 10, {255, 0, 0, 255});
  expectPixel(first, 14, 47, {grey, grey, grey, 255});
  expectPixel(first, 52, 86, {grey, grey, grey, 255});  // the caption strip, empty
  expectPixel(first, 147, 47, {0, 255, 0, 255});
  const Rgba8 second = sheet(2);
  expectPixel(second, 52, 47, {0, 0, 255, 255});
  expectPixel(second, 147, 47, {grey, grey, grey, 255});
}

// ---- Shape mask -------------------------------------------------------------------

TEST_F(CapiNodePatchesTest, ShapeMaskDrawsItsShapeAtTheImageSize) {
  picture(40, 30);
  const auto mask = [&](const std::string& settings) {
    return render(node(1, "velto.io.fileinput") + "," + node(2, "velto.gen.shapemask", settings), link(1, 0, 2, 0), 2);
  };
  // A hard rectangle centred on (10, 15) with half-extents 10 and 6.
  const Rgba8 rect = mask(join({integer("shape", 1), number("centerX", 0.25), number("sizeWidth", 0.5),
                                number("sizeHeight", 0.4), number("feather", 0)}));
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      const int v = x <= 20 && y >= 9 && y <= 21 ? 255 : 0;
      expectPixel(rect, x, y, {v, v, v, 255}, 0);
    }
  }
  // The default ellipse (half-extents 10 and 7.5 about (20, 15)), hard and
  // inverted: the distance along the ray from the centre, in single precision.
  const Rgba8 ellipse = mask(join({number("feather", 0), flag("invert", true)}));
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      const float u = static_cast<float>(x) - 20.0f, v = static_cast<float>(y) - 15.0f;
      const float rho = std::sqrt(u * u + v * v);
      float radius = 0.0f;
      if (rho > 1e-6f) radius = 1.0f / std::sqrt((u / rho) * (u / rho) / 100.0f + (v / rho) * (v / rho) / 56.25f);
      // Pixels on the outline itself depend on the last bit of the arithmetic.
      if (std::fabs(rho - radius) < 1e-3f) continue;
      const int value = rho - radius < 0.0f ? 0 : 255;
      expectPixel(ellipse, x, y, {value, value, value, 255}, 0);
    }
  }
}

// ---- Crop marks -------------------------------------------------------------------

TEST_F(CapiNodePatchesTest, CropMarksSitInTheSlugAndExpandedFillsTheBleed) {
  picture(40, 30);
  // 254 dpi: 10 pixels a millimetre. Bleed 10 and slug 20 put the final
  // format at (30, 30) of a 100 x 90 canvas.
  const std::string settings =
      join({number("dpi", 254), text("bleed", "1mm"), text("slug", "2mm"), text("markLength", "10px"),
            text("markOffset", "5px"), text("lineWidth", "2px"), flag("registrationMarks", false),
            integer("bleedFill", 1), colour("bleedColor", 0, 1, 0, 1)});
  // The marks: the vertical mark of the top-left corner runs at x = 30 from
  // y = 5 to 15, the horizontal one at y = 30 from x = 5 to 15; 2 pixels wide.
  const Rgba8 marks =
      render(node(1, "velto.io.fileinput") + "," + node(2, "velto.gen.cropmarks", settings), link(1, 0, 2, 0), 2);
  ASSERT_EQ(marks.width, 100);
  ASSERT_EQ(marks.height, 90);
  for (auto [x, y] : {std::pair{29, 10}, {30, 10}, {10, 29}, {10, 30}, {70, 10}, {69, 80}, {90, 59}}) {
    expectPixel(marks, x, y, {0, 0, 0, 255});
  }
  for (auto [x, y] : {std::pair{28, 10}, {31, 10}, {30, 3}, {30, 17}, {10, 28}, {50, 45}, {25, 25}}) {
    EXPECT_EQ(marks.at(x, y)[3], 0) << x << "," << y;
  }
  // The expanded picture: the motif at (30, 30), green around it.
  const Rgba8 expanded = render(node(1, "velto.io.fileinput") + "," + node(2, "velto.gen.cropmarks", settings) + "," +
                                    node(3, "velto.transform.transform", number("moveX", 0.0)),
                                join({link(1, 0, 2, 0), link(2, 2, 3, 0)}), 3);
  ASSERT_EQ(expanded.width, 100);
  expectPixel(expanded, 30, 30, input(0, 0), 0);
  expectPixel(expanded, 69, 59, input(39, 29), 0);
  for (auto [x, y] : {std::pair{29, 30}, {30, 29}, {70, 59}, {0, 0}, {99, 89}}) {
    expectPixel(expanded, x, y, {0, 255, 0, 255});
  }
}

// ---- Guides -----------------------------------------------------------------------

TEST_F(CapiNodePatchesTest, GuidesDrawThePresetAndTheMargins) {
  picture(40, 30);
  // Centre lines at x = 20 and y = 15 and a margin rectangle 5 pixels in,
  // all 2 pixels wide, in opaque red.
  const Rgba8 out = render(node(1, "velto.io.fileinput") + "," +
                               node(2, "velto.gen.guides",
                                    join({integer("preset", 4), text("lineWidth", "2px"), colour("color", 1, 0, 0, 1),
                                          text("margins", "5px")})),
                           link(1, 0, 2, 0), 2);
  ASSERT_EQ(out.width, 40);
  ASSERT_EQ(out.height, 30);
  for (auto [x, y] : {std::pair{19, 2}, {20, 2}, {2, 14}, {2, 15}, {4, 10}, {5, 10}, {34, 10}, {35, 10}, {10, 4}, {10, 25}}) {
    expectPixel(out, x, y, {255, 0, 0, 255});
  }
  for (auto [x, y] : {std::pair{18, 2}, {21, 2}, {2, 13}, {2, 16}, {3, 10}, {10, 10}, {36, 10}, {10, 26}}) {
    EXPECT_EQ(out.at(x, y)[3], 0) << x << "," << y;
  }
}

// ---- File, EXIF, SVG, RAW ---------------------------------------------------------

// Patch pieces that turn two numbers into the size of a picture.
std::string sizeProbe(int id) { return node(id, "velto.gen.solid", colour("color", 1, 1, 1, 1)); }

TEST_F(CapiNodePatchesTest, FileLoadCarriesTheFileWhole) {
  picture(4, 4);
  const std::string path = write("data.json", std::string(123, 'x'));
  // The size in bytes becomes the width of a solid picture.
  const std::string nodes = node(1, "velto.io.fileinput") + "," + node(2, "velto.io.fileload", text("file", path)) +
                            "," + node(3, "velto.convert.fileprops") + "," + sizeProbe(4);
  // The solid's parameters follow its one input: width is port 1, height port 2.
  const Rgba8 out = render(nodes, join({link(2, 0, 3, 0), link(3, 2, 4, 1)}), 4);
  EXPECT_EQ(out.width, 123);
}

TEST_F(CapiNodePatchesTest, ExifReadsTheCameraData) {
  picture(4, 4);
  // A JPEG whose EXIF block says ISO 800, orientation 6: the two numbers
  // become the size of a solid picture.
  std::vector<std::uint8_t> block = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const auto u16 = [&](std::uint16_t v) { block.push_back(std::uint8_t(v)), block.push_back(std::uint8_t(v >> 8)); };
  const auto u32 = [&](std::uint32_t v) { u16(std::uint16_t(v)), u16(std::uint16_t(v >> 16)); };
  u16(2);                                  // IFD0 at 8: 2 entries -> Exif IFD at 38
  u16(274), u16(3), u32(1), u32(6);        // orientation 6
  u16(0x8769), u16(4), u32(1), u32(38);
  u32(0);
  u16(1);                                  // Exif IFD at 38
  u16(0x8827), u16(3), u32(1), u32(800);   // ISO 800
  u32(0);
  std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  jpeg.insert(jpeg.end(), block.begin(), block.end());
  jpeg[4] = std::uint8_t((block.size() + 8) >> 8);
  jpeg[5] = std::uint8_t(block.size() + 8);
  for (std::uint8_t v : {0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9}) jpeg.push_back(v);
  const std::string path = write("shot.jpg", jpeg);
  const std::string nodes =
      node(1, "velto.io.fileinput") + "," + node(2, "velto.io.exif", text("file", path)) + "," + sizeProbe(3);
  const Rgba8 out = render(nodes, join({link(2, 0, 3, 1), link(2, 7, 3, 2)}), 3);
  EXPECT_EQ(out.width, 800);
  EXPECT_EQ(out.height, 6);
}

// Nodes that hand text output `port` of document node `source` to a file save
// node (document ids 90 and 91, the save node 91).
std::string textExport(int source, int port, std::string& links) {
  links += (links.empty() ? "" : ",") + link(source, port, 90, 0) + "," + link(90, 0, 91, 0);
  return node(90, "velto.convert.texttofile") + "," +
         node(91, "velto.io.filesave", "\"file\":{\"t\":\"string\",\"v\":\"out.txt\"}");
}

TEST_F(CapiNodePatchesTest, ExifValuesLieInsideTheExifSegment) {
  picture(4, 4);
  // A JPEG whose EXIF segment holds IFD0 with an inline Model "M1" and a Make
  // of 9 bytes at `makeOffset` from the TIFF header; the text "GOODMAKE" lies
  // at 38, the segment's last bytes, and a comment segment "EVILMAKE" follows
  // the EXIF segment. A Make outside the segment is not read, the Model is.
  const auto jpeg = [](std::uint32_t makeOffset) {
    std::vector<std::uint8_t> block = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto u16 = [&](std::uint16_t v) { block.push_back(std::uint8_t(v)), block.push_back(std::uint8_t(v >> 8)); };
    const auto u32 = [&](std::uint32_t v) { u16(std::uint16_t(v)), u16(std::uint16_t(v >> 16)); };
    u16(2);
    u16(271), u16(2), u32(9), u32(makeOffset);  // Make, ASCII, 9 bytes
    u16(272), u16(2), u32(3), u32(0x314D);      // Model "M1" inline, little-endian
    u32(0);
    for (char c : std::string("GOODMAKE")) block.push_back(std::uint8_t(c));
    block.push_back(0);
    std::vector<std::uint8_t> file = {0xFF, 0xD8, 0xFF, 0xE1, std::uint8_t((block.size() + 8) >> 8),
                                      std::uint8_t(block.size() + 8), 'E', 'x', 'i', 'f', 0, 0};
    file.insert(file.end(), block.begin(), block.end());
    for (std::uint8_t v : {0xFF, 0xFE, 0x00, 0x0B}) file.push_back(v);
    for (char c : std::string("EVILMAKE")) file.push_back(std::uint8_t(c));
    file.push_back(0);
    for (std::uint8_t v : {0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9}) file.push_back(v);
    return file;
  };
  struct Case {
    std::uint32_t makeOffset;
    const char* camera;
  };
  const Case cases[] = {
      {38, "GOODMAKE M1"},  // inside the segment
      {51, "M1"},           // the comment's text, past the segment's end
      {42, "M1"},           // begins inside, ends past the segment
      {100000, "M1"},       // past the end of the file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.makeOffset);
    const std::string path = write("make" + std::to_string(c.makeOffset) + ".jpg", jpeg(c.makeOffset));
    std::string links;
    const std::string nodes = node(1, "velto.io.fileinput") + "," + node(2, "velto.io.exif", text("file", path)) +
                              "," + textExport(2, 4, links);
    EXPECT_EQ(exported(nodes, links, 91), c.camera);
  }
}

TEST_F(CapiNodePatchesTest, SvgLoadDrawsAtTheChosenWidth) {
  picture(4, 4);
  const std::string path =
      write("half.svg", std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"150\">"
                                    "<rect x=\"0\" y=\"0\" width=\"150\" height=\"150\" fill=\"#ff0000\"/></svg>"));
  const Rgba8 out = render(node(1, "velto.io.fileinput") + "," +
                               node(2, "velto.io.svgload", join({text("file", path), integer("width", 60)})),
                           "", 2);
  ASSERT_EQ(out.width, 60);
  ASSERT_EQ(out.height, 30);
  expectPixel(out, 15, 15, {255, 0, 0, 255}, 0);
  expectPixel(out, 45, 15, {0, 0, 0, 0}, 0);
}

TEST_F(CapiNodePatchesTest, RawLoadDevelopsWithTheChosenExposure) {
  picture(4, 4);
  const std::string path = (folder_.path() / "shot.dng").string();
  ASSERT_TRUE(testing::writeLinearDng(path, {}));
  // A linear DNG of (30000, 20000, 10000) in linear sRGB; one stop more
  // doubles it.
  const Rgba8 out = render(node(1, "velto.io.fileinput") + "," +
                               node(2, "velto.io.rawload",
                                    join({text("file", path), integer("outputColorSpace", 1), number("exposure", 1)})),
                           "", 2);
  ASSERT_EQ(out.width, 32);
  ASSERT_EQ(out.height, 24);
  expectPixel(out, 7, 5, {code(60000 / 65535.0), code(40000 / 65535.0), code(20000 / 65535.0), 255}, 2);
}

}  // namespace
}  // namespace velto::capi
