// Nodes that read a file show it as it is now, through the C API: a file
// rewritten under the same name between runs is read again when the patch is
// loaded anew in the same context (whose result cache outlives the patch) and
// when its path goes away and comes back, whichever way the path reaches the
// node: a text parameter, a connected text, a connected image's origin or a
// file parameter.
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capi/patch.h"
#include "capi/velto.h"
#include "tests/capi/capi_panel_support.h"
#include "tests/capi/capi_test_nodes.h"
#include "tests/io/dng_test_file.h"
#include "tests/support/file_rewrite.h"
#include "tests/support/temp_folder.h"

namespace velto::capi {
namespace {

namespace fs = std::filesystem;
using testing::link;
using testing::node;
using testing::patchDocument;

std::string text(const std::string& key, const std::string& value) {
  return "\"" + key + "\":{\"t\":\"string\",\"v\":\"" + value + "\"}";
}

// A solid picture whose width is the number at its port 1.
std::string widthProbe(int id) { return node(id, "velto.gen.solid"); }

// A JPEG of 8 x 8 grey pixels whose EXIF block (an APP1 segment right after
// the start of image) says ISO `iso`, followed by a comment segment of
// `padding` bytes.
std::vector<std::uint8_t> jpegWithIso(std::uint16_t iso, std::uint8_t padding = 0) {
  std::vector<std::uint8_t> block = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const auto u16 = [&](std::uint16_t v) { block.push_back(std::uint8_t(v)), block.push_back(std::uint8_t(v >> 8)); };
  const auto u32 = [&](std::uint32_t v) { u16(std::uint16_t(v)), u16(std::uint16_t(v >> 16)); };
  u16(1);                                // IFD0 at 8: the EXIF IFD pointer, to 26
  u16(0x8769), u16(4), u32(1), u32(26);
  u32(0);
  u16(1);                                // the EXIF IFD at 26: ISO
  u16(0x8827), u16(3), u32(1), u32(iso);
  u32(0);
  std::vector<std::uint8_t> jpeg;
  const std::vector<std::uint8_t> grey(8 * 8 * 3, 128);
  stbi_write_jpg_to_func(
      [](void* context, void* data, int size) {
        auto* out = static_cast<std::vector<std::uint8_t>*>(context);
        out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
      },
      &jpeg, 8, 8, 3, grey.data(), 90);
  std::vector<std::uint8_t> app1 = {0xFF, 0xE1, std::uint8_t((block.size() + 8) >> 8), std::uint8_t(block.size() + 8),
                                    'E',  'x',  'i', 'f', 0, 0};
  app1.insert(app1.end(), block.begin(), block.end());
  if (padding > 0) {
    for (std::uint8_t v : {std::uint8_t{0xFF}, std::uint8_t{0xFE}, std::uint8_t{0}, std::uint8_t(padding + 2)}) {
      app1.push_back(v);
    }
    app1.insert(app1.end(), padding, ' ');
  }
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  return jpeg;
}

// A PNG of width x height pixels of one opaque colour.
std::vector<std::uint8_t> pngOf(int width, int height, std::array<std::uint8_t, 3> rgb) {
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), rgb.begin(), rgb.end());
  std::vector<std::uint8_t> png;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        auto* out = static_cast<std::vector<std::uint8_t>*>(context);
        out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
      },
      &png, width, height, 3, pixels.data(), width * 3);
  return png;
}

// A 3D LUT file of size 2 that maps every colour to `rgb`; the same length
// for every colour of 0s and 1s.
std::vector<std::uint8_t> constantCube(std::array<int, 3> rgb) {
  std::string text = "LUT_3D_SIZE 2\n";
  for (int i = 0; i < 8; ++i) {
    text += std::to_string(rgb[0]) + " " + std::to_string(rgb[1]) + " " + std::to_string(rgb[2]) + "\n";
  }
  return {text.begin(), text.end()};
}

// A binary PPM of 4 x 4 pixels of one colour; the same length for every colour.
std::vector<std::uint8_t> ppmOf(std::array<std::uint8_t, 3> rgb) {
  const std::string header = "P6\n4 4\n255\n";
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  for (int i = 0; i < 16; ++i) bytes.insert(bytes.end(), rgb.begin(), rgb.end());
  return bytes;
}

std::string textOf(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

using Picture = testing::HostResult;  // RGBA8, sRGB-encoded

class CapiRewrittenFilesTest : public ::testing::Test {
 protected:
  CapiRewrittenFilesTest() : folder_("rewritten_files") {
    velto_context_options options{2};
    ctx_.reset(velto_context_create(&options));
  }

  std::unique_ptr<velto_patch> load(const std::string& nodes, const std::string& links) {
    const std::string json = patchDocument(nodes, links);
    velto_error* err = nullptr;
    std::unique_ptr<velto_patch> patch(velto_patch_load(ctx_.get(), json.data(), json.size(), nullptr, &err));
    EXPECT_NE(patch.get(), nullptr) << (err != nullptr ? err->message : "");
    velto_error_free(err);
    return patch;
  }

  // One run of the patch on a 4 x 4 picture with document node `target` as
  // the result.
  Picture run(velto_patch& patch, int target) {
    std::vector<std::uint8_t> bytes(4 * 4 * 4, 255);
    velto_image in = testing::hostImage(bytes, 4, 4, 4, 8);
    in.target_node_id = patch.fileNodeIds.at(static_cast<std::uint64_t>(target));
    return testing::processHostImage(&patch, in);
  }

  // A fresh patch of the document, run once.
  Picture render(const std::string& nodes, const std::string& links, int target) {
    std::unique_ptr<velto_patch> patch = load(nodes, links);
    return patch ? run(*patch, target) : Picture{};
  }

  void setText(velto_patch& patch, int node, const char* key, const std::string& value) {
    const std::string json = "\"" + value + "\"";
    ASSERT_EQ(velto_patch_set_param(&patch, patch.fileNodeIds.at(static_cast<std::uint64_t>(node)), key, json.c_str(),
                                    nullptr),
              0);
  }

  // Writes the bytes to `name` with a modification time of their own
  // (`generation` hours after a fixed day), so that each rewrite is told
  // apart however coarse the file system's clock.
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes, int generation) {
    const fs::path path = folder_.path() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const auto day = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    fs::last_write_time(path, day + std::chrono::hours(generation));
    return path.string();
  }

  int paramPort(const std::string& type, const std::string& key) const {
    return testing::paramPort(ctx_.get(), type, key);
  }

  testing::TempFolder folder_;
  testing::ContextPtr ctx_;
};

// Samples 0 to 2 of pixel (x, y), near `rgb` by one code.
void expectColourAt(const Picture& picture, int x, int y, std::array<int, 3> rgb) {
  ASSERT_TRUE(picture.error.empty()) << picture.error;
  ASSERT_GT(picture.width, x);
  ASSERT_GT(picture.height, y);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(picture.at(x, y)[static_cast<std::size_t>(c)], rgb[static_cast<std::size_t>(c)], 1) << "channel " << c;
  }
}

void expectColour(const Picture& picture, int width, int height,
                  std::array<int, 3> rgb) {
  ASSERT_TRUE(picture.error.empty()) << picture.error;
  ASSERT_EQ(picture.width, width);
  ASSERT_EQ(picture.height, height);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(picture.at(width - 1, height - 1)[static_cast<std::size_t>(c)], rgb[static_cast<std::size_t>(c)], 1)
        << "channel " << c;
  }
}

TEST_F(CapiRewrittenFilesTest, TheHotFolderShowsItsCurrentFileAsItIsNow) {
  const std::string path = write("current.png", pngOf(2, 2, {255, 0, 0}), 1);
  const std::string nodes = node(1, "velto.io.fileinput") + "," +
                            node(2, "velto.io.hotfolder", text("folder", folder_.path().string()) + "," +
                                                              text("currentFile", path));
  expectColour(render(nodes, "", 2), 2, 2, {255, 0, 0});

  // Rewritten under the same name, the next patch of the same context shows
  // the new pixels.
  write("current.png", pngOf(3, 2, {0, 0, 255}), 2);
  std::unique_ptr<velto_patch> patch = load(nodes, "");
  ASSERT_NE(patch.get(), nullptr);
  expectColour(run(*patch, 2), 3, 2, {0, 0, 255});

  // Rewritten again while the driver has no file in work: when the file comes
  // back it is read as it is now.
  write("current.png", pngOf(4, 2, {0, 255, 0}), 3);
  setText(*patch, 2, "currentFile", "");
  EXPECT_FALSE(run(*patch, 2).error.empty());  // no file in work
  setText(*patch, 2, "currentFile", path);
  expectColour(run(*patch, 2), 4, 2, {0, 255, 0});
  // An untouched file keeps its picture.
  expectColour(run(*patch, 2), 4, 2, {0, 255, 0});
}

TEST_F(CapiRewrittenFilesTest, FileInfoAndExifReadTheFileAsItIsNow) {
  // Each row: the file's two versions, how the node reads its path, and the
  // number the node hands to the width of a solid picture for each version.
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>(int)> version;
    std::function<std::string(const std::string&)> nodes;  // given the path; document node 4 the probe
    std::string links;
    std::array<int, 2> widths;
  };
  const auto bytes = [](int count) { return std::vector<std::uint8_t>(static_cast<std::size_t>(count), 'x'); };
  const Case cases[] = {
      {"fileinfo size, path from a text", [&](int v) { return bytes(v == 0 ? 10 : 20); },
       [](const std::string& path) {
         return node(2, "velto.text.value", text("text", path)) + "," + node(3, "velto.io.fileinfo") + "," +
                widthProbe(4);
       },
       link(2, 0, 3, 0) + "," + link(3, 0, 4, 1), {10, 20}},
      {"fileload size, path from a text", [&](int v) { return bytes(v == 0 ? 10 : 20); },
       [](const std::string& path) {
         return node(2, "velto.text.value", text("text", path)) + "," + node(3, "velto.io.fileload") + "," +
                node(5, "velto.convert.fileprops") + "," + widthProbe(4);
       },
       link(2, 0, 3, 0) + "," + link(3, 0, 5, 0) + "," + link(5, 2, 4, 1), {10, 20}},
      {"exif ISO, path from a text", [](int v) { return jpegWithIso(v == 0 ? 800 : 400); },
       [](const std::string& path) {
         return node(2, "velto.text.value", text("text", path)) + "," + node(3, "velto.io.exif") + "," + widthProbe(4);
       },
       link(2, 0, 3, 0) + "," + link(3, 0, 4, 1), {800, 400}},
      // The picture stays the same, so only the file's stamp tells the
      // rewrite; the origin is the hot folder's file.
      {"exif ISO, path from an image's origin", [](int v) { return jpegWithIso(v == 0 ? 800 : 400); },
       [](const std::string& path) {
         return node(2, "velto.io.hotfolder", text("currentFile", path)) + "," + node(3, "velto.io.exif") + "," +
                widthProbe(4);
       },
       link(2, 0, 3, 1) + "," + link(3, 0, 4, 1), {800, 400}},
      {"fileinfo size, path from an image's origin", [](int v) { return jpegWithIso(800, v == 0 ? 0 : 100); },
       [](const std::string& path) {
         return node(2, "velto.io.hotfolder", text("currentFile", path)) + "," + node(3, "velto.io.fileinfo") + "," +
                widthProbe(4);
       },
       link(2, 0, 3, 1) + "," + link(3, 0, 4, 1),
       {static_cast<int>(jpegWithIso(800).size()), static_cast<int>(jpegWithIso(800, 100).size())}},
  };
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "file" + std::to_string(++file) + ".jpg";
    const std::string nodes = node(1, "velto.io.fileinput") + "," + c.nodes(folder_.path().string() + "/" + name);
    for (int v = 0; v < 2; ++v) {
      write(name, c.version(v), v + 1);
      const Picture picture = render(nodes, c.links, 4);
      ASSERT_TRUE(picture.error.empty()) << picture.error;
      EXPECT_EQ(picture.width, c.widths[static_cast<std::size_t>(v)]) << "version " << v;
    }
  }
}

TEST_F(CapiRewrittenFilesTest, AFileWhosePathAConnectionOrTextNamesIsReadAsItIsNow) {
  // Each row: a node whose file the engine does not stamp itself (its path is
  // a connected text or a text parameter), the file's two versions, and the
  // document given the file's path, with node 3 the result; pixel (3, 3)
  // shows the version's colour. Every run is of a newly loaded patch in the
  // same context, whose result cache outlives the patch.
  struct Case {
    const char* name;
    const char* file;  // below the test folder
    std::function<std::vector<std::uint8_t>(std::array<std::uint8_t, 3>)> version;
    std::function<std::string(const std::string&)> nodes;
    std::string links;
  };
  const auto picture = [](std::array<std::uint8_t, 3> rgb) { return pngOf(4, 4, rgb); };
  const auto cube = [](std::array<std::uint8_t, 3> rgb) { return constantCube({rgb[0] / 255, rgb[1] / 255, rgb[2] / 255}); };
  const std::string sheet = R"("columns":{"t":"int","v":1},"rows":{"t":"int","v":1},"pageWidth":{"t":"int","v":8},)"
                            R"("pageHeight":{"t":"int","v":8},"margin":{"t":"float","v":0},"gap":{"t":"float","v":0},)"
                            R"("caption":{"t":"int","v":0})";
  const auto folderOf = [](const std::string& path) { return fs::path(path).parent_path().string(); };
  const Case cases[] = {
      {"LUT load, path from a text", "look.cube", cube,
       [](const std::string& path) {
         return node(2, "velto.text.value", text("text", path)) + "," + node(4, "velto.lut.load") + "," +
                node(3, "velto.lut.apply");
       },
       link(2, 0, 4, 0) + "," + link(1, 0, 3, 0) + "," + link(4, 0, 3, 1)},
      {"file input, path from a text", "input.png", picture,
       [](const std::string& path) {
         return node(2, "velto.text.value", text("text", path)) + "," + node(3, "velto.io.fileinput");
       },
       link(2, 0, 3, 0)},
      {"hot folder, current file from a text", "hot.png", picture,
       [](const std::string& path) {
         return node(2, "velto.text.value", text("text", path)) + "," + node(3, "velto.io.hotfolder");
       },
       link(2, 0, 3, paramPort("velto.io.hotfolder", "currentFile"))},
      {"contact sheet, folder parameter", "sheet/cell.png", picture,
       [&](const std::string& path) {
         return node(3, "velto.stack.contactsheet", text("folder", folderOf(path)) + "," + sheet);
       },
       ""},
      {"contact sheet, folder from a text", "sheet2/cell.png", picture,
       [&](const std::string& path) {
         return node(2, "velto.text.value", text("text", folderOf(path))) + "," +
                node(3, "velto.stack.contactsheet", sheet);
       },
       link(2, 0, 3, paramPort("velto.stack.contactsheet", "folder"))},
  };
  const std::array<std::array<std::uint8_t, 3>, 2> colours = {{{255, 0, 0}, {0, 0, 255}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories((folder_.path() / c.file).parent_path());
    const std::string nodes = node(1, "velto.io.fileinput") + "," + c.nodes((folder_.path() / c.file).string());
    for (int v = 0; v < 2; ++v) {
      write(c.file, c.version(colours[static_cast<std::size_t>(v)]), v + 1);
      const std::array<std::uint8_t, 3> rgb = colours[static_cast<std::size_t>(v)];
      expectColourAt(render(nodes, c.links, 3), 3, 3, {rgb[0], rgb[1], rgb[2]});
    }
  }
}

TEST_F(CapiRewrittenFilesTest, AnotherFileOfTheSameSizeAndTimeIsReadAgain) {
  // Each row: a node and the file it reads, in three versions of one size;
  // the file is written, rewritten in place and then replaced by another file
  // renamed onto its name, each time with the first version's last-write
  // time, and a newly loaded patch of the same context shows each version.
  // Node 3 turns what was read into the width of a solid picture, or shows it.
  struct Case {
    const char* name;
    const char* file;
    std::array<std::string, 3> versions;
    std::function<std::string(const std::string&)> nodes;
    std::string links;
    std::function<void(const Picture&, int)> check;
  };
  const std::array<std::array<std::uint8_t, 3>, 3> colours = {{{255, 0, 0}, {0, 0, 255}, {0, 255, 0}}};
  const auto showsColour = [&](const Picture& picture, int v) {
    const std::array<std::uint8_t, 3> rgb = colours[static_cast<std::size_t>(v)];
    expectColourAt(picture, 3, 3, {rgb[0], rgb[1], rgb[2]});
  };
  const Case cases[] = {
      {"hot folder's current file", "frame.ppm",
       {textOf(ppmOf(colours[0])), textOf(ppmOf(colours[1])), textOf(ppmOf(colours[2]))},
       [](const std::string& path) { return node(3, "velto.io.hotfolder", text("currentFile", path)); }, "",
       showsColour},
      {"LUT load, path from a text", "look.cube",
       {textOf(constantCube({1, 0, 0})), textOf(constantCube({0, 0, 1})), textOf(constantCube({0, 1, 0}))},
       [](const std::string& path) {
         return node(2, "velto.text.value", text("text", path)) + "," + node(4, "velto.lut.load") + "," +
                node(3, "velto.lut.apply");
       },
       link(2, 0, 4, 0) + "," + link(1, 0, 3, 0) + "," + link(4, 0, 3, 1), showsColour},
      {"file load's file read as JSON", "size.json", {R"({"w":3})", R"({"w":5})", R"({"w":7})"},
       [](const std::string& path) {
         return node(2, "velto.io.fileload", text("file", path)) + "," +
                node(4, "velto.convert.jsonfield", text("field", "w")) + "," + widthProbe(3);
       },
       link(2, 0, 4, 0) + "," + link(4, 1, 3, 1),
       [](const Picture& picture, int v) {
         ASSERT_TRUE(picture.error.empty()) << picture.error;
         EXPECT_EQ(picture.width, 3 + 2 * v);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_.path() / c.file;
    const std::string nodes = node(1, "velto.io.fileinput") + "," + c.nodes(path.string());
    write(c.file, {c.versions[0].begin(), c.versions[0].end()}, 1);
    c.check(render(nodes, c.links, 3), 0);
    ASSERT_TRUE(testing::rewriteKeepingSizeAndTime(path, c.versions[1]));
    c.check(render(nodes, c.links, 3), 1);
    ASSERT_TRUE(testing::renameOntoKeepingSizeAndTime(path, c.versions[2]));
    c.check(render(nodes, c.links, 3), 2);
  }
}

TEST_F(CapiRewrittenFilesTest, RawLoadDevelopsItsFileAsItIsNow) {
  const std::string path = (folder_.path() / "shot.dng").string();
  const std::string nodes =
      node(1, "velto.io.fileinput") + "," +
      node(2, "velto.io.rawload", text("file", path) + R"(,"outputColorSpace":{"t":"int","v":1})");
  std::array<int, 2> reds{};
  for (int v = 0; v < 2; ++v) {
    testing::DngSpec spec;
    spec.r = v == 0 ? 30000 : 10000;
    ASSERT_TRUE(testing::writeLinearDng(path, spec));
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 30 - v));
    const Picture picture = render(nodes, "", 2);
    ASSERT_TRUE(picture.error.empty()) << picture.error;
    reds[static_cast<std::size_t>(v)] = picture.at(3, 3)[0];
  }
  EXPECT_GT(reds[0], reds[1]);
}

}  // namespace
}  // namespace velto::capi
