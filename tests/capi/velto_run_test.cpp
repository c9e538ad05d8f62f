// Runs the velto-run program end to end and checks its output file against
// the same patch processed in this process through the C API.

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <tiffio.h>
#include <tinyexr.h>
#include <webp/decode.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capi/context.h"
#include "capi/host_pixels.h"
#include "capi/patch.h"
#include "capi/velto.h"
#include "core/input_file.h"
#include "nodes/io/image_decode.h"
#include "nodes/io/image_file_writer.h"
#include "nodes/io/output_format.h"
#include "nodes/io/tiff_writer.h"
#include "tests/support/env_guard.h"
#include "tests/support/fifo.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_image.h"
#include "tests/support/text_file.h"

#ifndef VELTO_RUN_PROGRAM
#error "VELTO_RUN_PROGRAM must name the velto-run program"
#endif

namespace {

namespace fs = std::filesystem;

constexpr char kBlurPatch[] = R"({"format":"velto-patch","formatVersion":1,"dependencies":[],"graph":{
  "nodes":[{"id":1,"type":"velto.io.fileinput"},
           {"id":2,"type":"velto.filter.boxblur","params":{"radius":{"t":"float","v":2}}}],
  "connections":[{"src":[1,0],"dst":[2,0]}]}})";

struct ProgramResult {
  int exitCode = -1;
  std::string stdoutText;
  std::string stderrText;
};

using velto::testing::readTextFile;
using velto::testing::writeTextFile;

std::string quoted(std::string const& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

class VeltoRunTest : public ::testing::Test {
 protected:
  VeltoRunTest() { fs::create_directories(dir_ / "patches"); }

  // Runs the program from the root folder, so relative paths in it never
  // resolve against the test's folder by accident, with `language` as the
  // user's only language setting. A run that hangs is ended after a while and
  // fails its test. `launcher`, when given, is a command that starts the rest
  // of the line.
  ProgramResult run(std::vector<std::string> const& args, std::string const& language = "de_DE.UTF-8",
                    std::string const& launcher = "") {
    std::string command = "cd / && env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG=" + quoted(language) + " " +
                          launcher + " timeout 120 " + quoted(VELTO_RUN_PROGRAM);
    for (std::string const& a : args) command += " " + quoted(a);
    command += " >" + quoted((dir_ / "stdout.txt").string()) + " 2>" + quoted((dir_ / "stderr.txt").string());
    int const status = std::system(command.c_str());
    ProgramResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.stdoutText = readTextFile(dir_ / "stdout.txt");
    result.stderrText = readTextFile(dir_ / "stderr.txt");
    return result;
  }

  // Writes the picture as in.png in the test's folder.
  fs::path writeInput(std::vector<std::uint8_t> const& picture, int width, int height) {
    fs::path const input = dir_ / "in.png";
    EXPECT_NE(stbi_write_png(input.c_str(), width, height, 3, picture.data(), width * 3), 0);
    return input;
  }

  velto::testing::TempFolder folder_{"run"};
  fs::path const dir_ = folder_.path();
};

// A 70 x 50 RGB picture with a hard vertical edge and a little texture.
std::vector<std::uint8_t> testPicture(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width * height * 3));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &rgb[static_cast<std::size_t>((y * width + x) * 3)];
      bool const right = x >= width / 2;
      p[0] = right ? 230 : 20;
      p[1] = static_cast<std::uint8_t>(40 + (x * 3 + y) % 50);
      p[2] = static_cast<std::uint8_t>(right ? 60 : 180);
    }
  }
  return rgb;
}

// The RGB pixels of a written PNG file; empty when it cannot be read or has
// another size.
std::vector<std::uint8_t> readRgb(fs::path const& file, int width, int height) {
  int w = 0;
  int h = 0;
  int n = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load(file.c_str(), &w, &h, &n, 3), stbi_image_free);
  if (pixels == nullptr || w != width || h != height) return {};
  return std::vector<std::uint8_t>(pixels.get(), pixels.get() + static_cast<std::size_t>(w * h * 3));
}

// The same patch processed in this process through the C API: the bytes the
// program must have written. Empty when loading or processing fails.
std::vector<std::uint8_t> processDirectly(std::string const& text, char const* baseDir,
                                          std::vector<std::uint8_t> picture, int width, int height) {
  std::unique_ptr<velto_context, void (*)(velto_context*)> ctx(velto_context_create(nullptr), velto_context_destroy);
  std::unique_ptr<velto_patch> patch(velto_patch_load(ctx.get(), text.data(), text.size(), baseDir, nullptr));
  if (patch == nullptr) return {};
  velto_image in{};
  in.width = width;
  in.height = height;
  in.channels = 3;
  in.depth = 8;
  in.data = picture.data();
  in.data_size = picture.size();
  velto_image out{};
  if (velto_patch_process(patch.get(), &in, &out, nullptr) != 0) return {};
  std::vector<std::uint8_t> bytes(out.data, out.data + out.data_size);
  std::free(out.data);
  return bytes;
}

TEST_F(VeltoRunTest, BlurPatchEndToEndMatchesTheCApi) {
  int const width = 70;
  int const height = 50;
  std::vector<std::uint8_t> picture = testPicture(width, height);
  fs::path const input = writeInput(picture, width, height);
  fs::path const patchFile = dir_ / "patches" / "blur.velto";
  writeTextFile(patchFile, kBlurPatch);
  fs::path const output = dir_ / "out.png";

  ProgramResult const result = run({patchFile.string(), input.string(), output.string()});
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_NE(result.stdoutText.find("70x50, 4 Kanäle, 8 Bit"), std::string::npos) << result.stdoutText;

  std::vector<std::uint8_t> const actual = readRgb(output, width, height);
  std::vector<std::uint8_t> const expected = processDirectly(kBlurPatch, nullptr, picture, width, height);
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(actual, expected);
  // The edge is softened: next to it red lies between the two sides.
  std::uint8_t const nearEdge = actual[static_cast<std::size_t>((25 * width + width / 2) * 3)];
  EXPECT_GT(nearEdge, 20);
  EXPECT_LT(nearEdge, 230);
}

// A TIFF result is 16 bits deep. The program maps the result's host codes
// straight into the file's samples; the file must be, byte for byte, the one
// the writer makes of the result's linear image, as it was written before.
TEST_F(VeltoRunTest, AnExrOutputIsDescribedWithItsFloatDepth) {
  fs::path const input = writeInput(testPicture(20, 10), 20, 10);
  fs::path const patchFile = dir_ / "patches" / "blur.velto";
  writeTextFile(patchFile, kBlurPatch);
  fs::path const output = dir_ / "out.exr";
  ProgramResult const german = run({patchFile.string(), input.string(), output.string()});
  ASSERT_EQ(german.exitCode, 0) << german.stderrText;
  EXPECT_NE(german.stdoutText.find("(20x10, 4 Kan\xC3\xA4le, 16 Bit Gleitkomma)"), std::string::npos)
      << german.stdoutText;
  ProgramResult const english = run({patchFile.string(), input.string(), output.string()}, "en_US.UTF-8");
  ASSERT_EQ(english.exitCode, 0) << english.stderrText;
  EXPECT_NE(english.stdoutText.find("(20x10, 4 channels, 16-bit float)"), std::string::npos) << english.stdoutText;
}

TEST_F(VeltoRunTest, SixteenBitTiffEqualsTheWriterOnTheLinearResult) {
  int const width = 300;  // more than one tile across
  int const height = 40;
  fs::path const input = writeInput(testPicture(width, height), width, height);
  fs::path const patchFile = dir_ / "patches" / "blur.velto";
  writeTextFile(patchFile, kBlurPatch);
  fs::path const output = dir_ / "out.tif";
  ProgramResult const result = run({patchFile.string(), input.string(), output.string()});
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;

  // The same steps through the linear image: decode, 16-bit host pixels,
  // process, back to linear, the TIFF writer.
  std::unique_ptr<velto_context, void (*)(velto_context*)> ctx(velto_context_create(nullptr), velto_context_destroy);
  std::unique_ptr<velto_patch> patch(velto_patch_load(ctx.get(), kBlurPatch, sizeof kBlurPatch - 1, nullptr, nullptr));
  ASSERT_NE(patch, nullptr);
  std::string error;
  std::optional<velto::core::ImageBuffer> decoded =
      velto::nodes::detail::decodeImageFileToTiles(input.string(), error, nullptr, ctx->pool, {});
  ASSERT_TRUE(decoded.has_value()) << error;
  std::vector<std::uint8_t> host(static_cast<std::size_t>(width * height * 3 * 2));
  velto::capi::ProfileTransforms none;
  velto::capi::linearToHostPixels(*decoded, 3, 16, VELTO_PROFILE_SRGB, none, host.data(), nullptr);
  velto_image in{};
  in.width = width;
  in.height = height;
  in.channels = 3;
  in.depth = 16;
  in.data = host.data();
  in.data_size = host.size();
  velto_image out{};
  ASSERT_EQ(velto_patch_process(patch.get(), &in, &out, nullptr), 0);
  std::unique_ptr<std::uint8_t, void (*)(void*)> owned(out.data, std::free);
  velto::core::ImageBuffer const linear = velto::capi::hostImageToLinear(out, none, ctx->pool, nullptr);
  fs::path const expected = dir_ / "expected.tif";
  ASSERT_TRUE(velto::nodes::detail::writeTiffRgba16(expected.string(), width, height,
                                                    velto::nodes::detail::imageToRgba16(linear, nullptr), {}, 0, {}));
  auto const bytes = [](fs::path const& file) {
    return velto::core::readInputFile(file.string(), std::size_t{1} << 26).value_or(std::vector<std::uint8_t>());
  };
  ASSERT_FALSE(bytes(expected).empty());
  EXPECT_EQ(bytes(output), bytes(expected));
}

constexpr char kIdentityPatch[] = R"({"format":"velto-patch","formatVersion":1,"dependencies":[],"graph":{
  "nodes":[{"id":1,"type":"velto.io.fileinput"}],"connections":[]}})";

// What the program writes for `input` with the identity patch, done the way
// it always was: the picture decoded into tiles, host pixels with alpha only
// when some alpha is not 1, processed, and the result's linear image through
// the writer. Empty with the decode's message in `error` when it fails.
std::vector<std::uint8_t> identityRunOfTheTiles(fs::path const& input, fs::path const& output, std::string& error) {
  std::unique_ptr<velto_context, void (*)(velto_context*)> ctx(velto_context_create(nullptr), velto_context_destroy);
  std::unique_ptr<velto_patch> patch(
      velto_patch_load(ctx.get(), kIdentityPatch, sizeof kIdentityPatch - 1, nullptr, nullptr));
  if (patch == nullptr) return {};
  std::optional<velto::core::ImageBuffer> decoded =
      velto::nodes::detail::decodeImageFileToTiles(input.string(), error, nullptr, ctx->pool, {});
  if (!decoded) return {};
  bool transparent = false;
  for (int y = 0; y < decoded->desc.height; ++y) {
    for (int x = 0; x < decoded->desc.width; ++x) transparent = transparent || decoded->pixel(x, y, 3) != 1.0f;
  }
  bool const deep = output.extension() == ".tif";
  velto_image in{};
  in.width = decoded->desc.width;
  in.height = decoded->desc.height;
  in.channels = transparent ? 4 : 3;
  in.depth = deep ? 16 : 8;
  std::vector<std::uint8_t> host(static_cast<std::size_t>(in.width) * in.height * in.channels * (in.depth / 8));
  velto::capi::ProfileTransforms none;
  velto::capi::linearToHostPixels(*decoded, in.channels, in.depth, VELTO_PROFILE_SRGB, none, host.data(), nullptr);
  in.data = host.data();
  in.data_size = host.size();
  velto_image out{};
  if (velto_patch_process(patch.get(), &in, &out, nullptr) != 0) return {};
  std::unique_ptr<std::uint8_t, void (*)(void*)> owned(out.data, std::free);
  velto::core::ImageBuffer const linear = velto::capi::hostImageToLinear(out, none, ctx->pool, nullptr);
  velto::nodes::detail::ImageWriteOptions options;
  options.format = static_cast<std::int32_t>(deep ? velto::nodes::detail::OutputFormat::Tiff16
                                                  : velto::nodes::detail::OutputFormat::Png);
  fs::path const expected = output.parent_path() / ("expected" + output.extension().string());
  std::string writeError;
  if (!velto::nodes::detail::writeImageFile(linear, expected.string(), options, writeError)) return {};
  return velto::core::readInputFile(expected.string(), std::size_t{1} << 26).value_or(std::vector<std::uint8_t>());
}

// Every kind of picture gives the file it gave when the picture was always
// decoded into tiles first: opaque pictures as stored take their rows
// straight to host pixels, everything else (alpha below 1 or NaN anywhere,
// a picture to turn, a damaged file) goes the old way.
TEST_F(VeltoRunTest, EveryPictureGivesTheFileOfTheTiledDecode) {
  int const width = 300;  // more than one tile across
  int const height = 270;  // more than one band of rows
  std::size_t const pixels = static_cast<std::size_t>(width) * height;
  auto samples = [&](int channels, int maxValue) {
    std::vector<std::uint16_t> values(pixels * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = static_cast<std::uint16_t>((i * 2654435761u >> 7) % static_cast<std::size_t>(maxValue + 1));
    }
    if (channels == 4) {
      for (std::size_t p = 0; p < pixels; ++p) values[p * 4 + 3] = static_cast<std::uint16_t>(maxValue);
    }
    return values;
  };
  // A TIFF of `values` (8 or 16 bits, 3 or 4 samples a pixel, the fourth an
  // unassociated alpha) in one strip, turned by `orientation`.
  auto tiff = [&](std::string const& name, int bits, int channels, std::vector<std::uint16_t> const& values,
                  int orientation = ORIENTATION_TOPLEFT) {
    fs::path const file = dir_ / name;
    std::vector<std::uint8_t> bytes(values.begin(), values.end());
    if (bits == 16) {
      bytes.resize(values.size() * 2);
      std::memcpy(bytes.data(), values.data(), bytes.size());
    }
    std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(TIFFOpen(file.c_str(), "w"), &TIFFClose);
    TIFF* const t = tif.get();
    std::uint16_t const alpha = EXTRASAMPLE_UNASSALPHA;
    bool const written =
        t != nullptr && TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width) == 1 &&
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, height) == 1 && TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits) == 1 &&
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, channels) == 1 &&
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) == 1 &&
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height) == 1 && TIFFSetField(t, TIFFTAG_ORIENTATION, orientation) == 1 &&
        (channels == 3 || TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &alpha) == 1) &&
        TIFFWriteEncodedStrip(t, 0, bytes.data(), static_cast<tmsize_t>(bytes.size())) >= 0;
    EXPECT_TRUE(written);
    return file;
  };
  auto png = [&](std::string const& name, int channels, std::vector<std::uint16_t> const& values) {
    fs::path const file = dir_ / name;
    std::vector<std::uint8_t> const bytes(values.begin(), values.end());
    EXPECT_NE(stbi_write_png(file.c_str(), width, height, channels, bytes.data(), width * channels), 0);
    return file;
  };
  // An EXR file from the project's writer, with NaN where `nanAt` says.
  auto exr = [&](std::string const& name, int nanAt) {
    velto::core::BufferPool pool;
    velto::core::ImageBuffer const image =
        velto::testing::makeImage(pool, width, height, 4, [&](int x, int y, int c) {
          if (x == 7 && y == 200 && c == nanAt) return std::nanf("");
          float const values[4] = {static_cast<float>(x) / width, static_cast<float>(y) / height * 1.5f, -0.25f, 1.0f};
          return values[c];
        });
    fs::path const file = dir_ / name;
    velto::nodes::detail::ImageWriteOptions options;
    options.format = static_cast<std::int32_t>(velto::nodes::detail::OutputFormat::Exr);
    std::string error;
    EXPECT_TRUE(velto::nodes::detail::writeImageFile(image, file.string(), options, error)) << error;
    return file;
  };

  std::vector<std::uint16_t> oneBelow = samples(4, 255);
  oneBelow[(pixels - 1) * 4 + 3] = 254;
  std::vector<std::uint16_t> alphaPng = samples(4, 255);
  alphaPng[(pixels / 2) * 4 + 3] = 0;
  std::vector<std::uint16_t> const rgb8 = samples(3, 255);
  std::vector<std::uint16_t> everyCode(pixels * 3);
  for (std::size_t i = 0; i < everyCode.size(); ++i) everyCode[i] = static_cast<std::uint16_t>((i * 7) % 256);
  std::vector<fs::path> const inputs = {
      tiff("rgb8.tif", 8, 3, rgb8),
      tiff("rgb16.tif", 16, 3, samples(3, 65535)),
      tiff("opaque_rgba.tif", 8, 4, samples(4, 255)),
      tiff("one_alpha_below.tif", 8, 4, oneBelow),
      tiff("turned.tif", 8, 3, rgb8, ORIENTATION_RIGHTTOP),
      png("rgb.png", 3, samples(3, 255)),
      png("opaque_rgba.png", 4, samples(4, 255)),
      png("rgba.png", 4, alphaPng),
      exr("nan_colour.exr", 0),
      exr("nan_alpha.exr", 3),
      tiff("every_code8.tif", 8, 3, everyCode),
  };
  fs::path const jpeg = dir_ / "photo.jpg";
  {
    std::vector<std::uint8_t> const bytes(rgb8.begin(), rgb8.end());
    ASSERT_NE(stbi_write_jpg(jpeg.c_str(), width, height, 3, bytes.data(), 90), 0);
  }
  std::vector<fs::path> all = inputs;
  all.push_back(jpeg);
  // Files cut off inside their pixels.
  for (fs::path const& whole : {inputs[0], jpeg, inputs[5]}) {
    fs::path const truncated = dir_ / ("truncated" + whole.extension().string());
    std::string const bytes = readTextFile(whole);
    writeTextFile(truncated, bytes.substr(0, bytes.size() * 3 / 5));
    all.push_back(truncated);
  }

  fs::path const patchFile = dir_ / "patches" / "identity.velto";
  writeTextFile(patchFile, kIdentityPatch);
  for (fs::path const& input : all) {
    for (char const* outputName : {"out.tif", "out.png"}) {
      SCOPED_TRACE(input.filename().string() + " -> " + outputName);
      fs::path const output = dir_ / outputName;
      fs::remove(output);
      ProgramResult const result = run({patchFile.string(), input.string(), output.string()});
      std::string error;
      std::vector<std::uint8_t> const expected = identityRunOfTheTiles(input, output, error);
      if (!error.empty()) {
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.stderrText, "velto-run: " + error + "\n");
        continue;
      }
      ASSERT_EQ(result.exitCode, 0) << result.stderrText;
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(velto::core::readInputFile(output.string(), std::size_t{1} << 26).value_or(std::vector<std::uint8_t>()),
                expected);
    }
  }
}

// A patch that blurs the picture and hands it to a PNG file output node for
// each of `files`, ids 3 onwards, with `moreNodes` and `moreConnections`
// (each list starting with a comma) after them.
std::string blurAndExportPatch(std::vector<std::string> const& files, std::string const& moreNodes = "",
                               std::string const& moreConnections = "") {
  std::string nodes = R"({"id":1,"type":"velto.io.fileinput"},
    {"id":2,"type":"velto.filter.boxblur","params":{"radius":{"t":"float","v":1}}})";
  std::string connections = R"({"src":[1,0],"dst":[2,0]})";
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string const id = std::to_string(i + 3);
    nodes += R"(,{"id":)" + id + R"(,"type":"velto.io.fileoutput","params":{"file":{"t":"string","v":")" + files[i] +
             R"("},"format":{"t":"int","v":1}}})";
    connections += R"(,{"src":[2,0],"dst":[)" + id + ",0]}";
  }
  return R"({"format":"velto-patch","formatVersion":1,"dependencies":[],"graph":{"nodes":[)" + nodes + moreNodes +
         R"(],"connections":[)" + connections + moreConnections + "]}}";
}

// A text value node `id` holding `text`, and its connection into the path
// input of file output node `into`.
std::string textNode(int id, std::string const& text) {
  return R"(,{"id":)" + std::to_string(id) + R"(,"type":"velto.text.value","params":{"text":{"t":"string","v":")" +
         text + R"("}}})";
}
std::string pathFrom(int id, int into) {
  return R"(,{"src":[)" + std::to_string(id) + R"(,0],"dst":[)" + std::to_string(into) + ",1]}";
}

// The patch with each file output node switched off.
std::string switchedOff(std::string patch) {
  std::string const format = R"("format":{"t":"int","v":1})";
  for (std::size_t at = patch.find(format); at != std::string::npos; at = patch.find(format, at + 1)) {
    patch.insert(at + format.size(), R"(,"enable":{"t":"bool","v":false})");
  }
  return patch;
}

TEST_F(VeltoRunTest, ExportsGoToTheFilesTheirNodesName) {
  fs::path const input = writeInput(testPicture(20, 10), 20, 10);
  fs::path const exported = dir_ / "exported.png";
  std::string const patch = blurAndExportPatch({exported.string()});
  fs::path const patchFile = dir_ / "patches" / "export.velto";
  writeTextFile(patchFile, patch);
  fs::path const output = dir_ / "out.png";

  ProgramResult const result = run({patchFile.string(), input.string(), output.string()});
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_NE(result.stdoutText.find(exported.string()), std::string::npos) << result.stdoutText;
  // The export holds the render node's image, which is the result too.
  std::vector<std::uint8_t> const fromExport = readRgb(exported, 20, 10);
  ASSERT_FALSE(fromExport.empty());
  EXPECT_EQ(fromExport, readRgb(output, 20, 10));

  // A requested export that produced nothing fails the program and is named:
  // a CMYK TIFF without its profile.
  std::string failing = patch;
  failing.replace(failing.find(R"("format":{"t":"int","v":1})"), 26, R"("format":{"t":"int","v":8})");
  writeTextFile(patchFile, failing);
  fs::remove(exported);
  ProgramResult const refused = run({patchFile.string(), input.string(), output.string()});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.stderrText.find("velto-run: Export 3 (exported): "), std::string::npos) << refused.stderrText;
  EXPECT_FALSE(fs::exists(exported));
}

// An export whose "Active" switch is off, by its parameter or a connected
// value, is skipped: named, not written, and no failure.
TEST_F(VeltoRunTest, ASwitchedOffExportIsSkipped) {
  fs::path const input = writeInput(testPicture(20, 10), 20, 10);
  fs::path const exported = dir_ / "exported.png";
  fs::path const patchFile = dir_ / "patches" / "export.velto";
  fs::path const output = dir_ / "out.png";
  // The switch's port: parameters follow the node's inputs.
  std::unique_ptr<velto_context, void (*)(velto_context*)> ctx(velto_context_create(nullptr), velto_context_destroy);
  velto::runtime::NodeDescriptor const* node = ctx->nodes.find("velto.io.fileoutput");
  ASSERT_NE(node, nullptr);
  auto const enable = std::find_if(node->params.begin(), node->params.end(),
                                   [](velto::runtime::ParamSpec const& p) { return p.key == "enable"; });
  ASSERT_NE(enable, node->params.end());
  std::string const enablePort =
      std::to_string(node->inputs.size() + static_cast<std::size_t>(enable - node->params.begin()));
  auto const switchedBy = [&](bool on) {
    return blurAndExportPatch({exported.string()},
                              std::string(R"(,{"id":4,"type":"velto.value.bool","params":{"value":{"t":"bool","v":)") +
                                  (on ? "true" : "false") + "}}}",
                              R"(,{"src":[4,0],"dst":[3,)" + enablePort + "]}");
  };
  struct Case {
    char const* what;
    std::string patch;
    bool written;
  };
  std::vector<Case> const cases = {
      {"switched off", switchedOff(blurAndExportPatch({exported.string()})), false},
      {"switched off by a value", switchedBy(false), false},
      {"switched on by a value", switchedBy(true), true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(exported);
    writeTextFile(patchFile, c.patch);
    ProgramResult const result = run({patchFile.string(), input.string(), output.string()});
    EXPECT_EQ(result.exitCode, 0) << result.stderrText;
    EXPECT_EQ(fs::exists(exported), c.written);
    if (!c.written) {
      EXPECT_NE(result.stdoutText.find("velto-run: Export 3 (exported): Export übersprungen"), std::string::npos)
          << result.stdoutText;
      EXPECT_EQ(result.stderrText, "");
    }
  }
}

// The node makes the folders its file lies in and takes "~" for the home
// folder: so does the program with the export's bytes.
TEST_F(VeltoRunTest, ExportsGoWhereTheirNodesWouldWriteThem) {
  fs::path const input = writeInput(testPicture(20, 10), 20, 10);
  fs::path const home = dir_ / "home";  // made by the export below it
  velto::testing::EnvGuard const homeGuard("HOME", home.c_str());
  fs::path const deep = dir_ / "new" / "deeper" / "a.png";
  fs::path const patchFile = dir_ / "patches" / "export.velto";
  writeTextFile(patchFile, blurAndExportPatch({deep.string(), "~/x.png", "~/pictures/y.png"}));
  fs::path const output = dir_ / "out.png";

  ProgramResult const result = run({patchFile.string(), input.string(), output.string()});
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  std::vector<std::uint8_t> const expected = readRgb(output, 20, 10);
  ASSERT_FALSE(expected.empty());
  for (fs::path const& file : {deep, home / "x.png", home / "pictures" / "y.png"}) {
    EXPECT_EQ(readRgb(file, 20, 10), expected) << file;
    EXPECT_NE(result.stdoutText.find(": " + file.string() + " ("), std::string::npos) << result.stdoutText;
  }

  // An export through a link replaces the file the link leads to; the link stays.
  fs::create_directories(dir_ / "real");
  writeTextFile(dir_ / "real" / "linked.png", "the old picture");
  fs::create_symlink(dir_ / "real" / "linked.png", dir_ / "link.png");
  writeTextFile(patchFile, blurAndExportPatch({(dir_ / "link.png").string()}));
  ProgramResult const linked = run({patchFile.string(), input.string(), output.string()});
  ASSERT_EQ(linked.exitCode, 0) << linked.stderrText;
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.png"));
  EXPECT_EQ(readRgb(dir_ / "real" / "linked.png", 20, 10), expected);

  // A folder that cannot be made is named, as the node names it.
  writeTextFile(dir_ / "blocker", "a file where a folder would be");
  writeTextFile(patchFile, blurAndExportPatch({(dir_ / "blocker" / "a.png").string()}));
  ProgramResult const refused = run({patchFile.string(), input.string(), output.string()});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.stderrText.find("velto-run: Export 3 (a): Ordner konnte nicht angelegt werden: " + (dir_ / "blocker").string()),
            std::string::npos)
      << refused.stderrText;
}

// A link at OUTPUT stays: the file it leads to gets the result, replaced
// beside itself, or made when the link leads nowhere yet.
TEST_F(VeltoRunTest, OutputThroughALinkReplacesTheFileTheLinkLeadsTo) {
  fs::path const input = writeInput(testPicture(20, 10), 20, 10);
  fs::path const patchFile = dir_ / "patches" / "blur.velto";
  writeTextFile(patchFile, kBlurPatch);
  fs::path const plain = dir_ / "plain.png";
  ASSERT_EQ(run({patchFile.string(), input.string(), plain.string()}).exitCode, 0);
  std::string const expected = readTextFile(plain);
  ASSERT_FALSE(expected.empty());

  fs::path const real = dir_ / "real";
  fs::create_directories(real);
  writeTextFile(real / "kept.png", "the old picture");
  fs::permissions(real / "kept.png", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  writeTextFile(real / "chained.png", "the old picture");
  fs::create_symlink(real / "chained.png", dir_ / "middle.png");
  struct Case {
    char const* link;
    fs::path leadsTo;  // as the link holds it
    fs::path file;     // the file written
  };
  std::vector<Case> const cases = {
      {"relative.png", "real/kept.png", real / "kept.png"},
      {"chain.png", dir_ / "middle.png", real / "chained.png"},
      {"dangling.png", "real/new.png", real / "new.png"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.link);
    fs::path const link = dir_ / c.link;
    fs::create_symlink(c.leadsTo, link);
    ProgramResult const result = run({patchFile.string(), input.string(), link.string()});
    ASSERT_EQ(result.exitCode, 0) << result.stderrText;
    EXPECT_TRUE(fs::is_symlink(link));
    std::error_code notALink;
    EXPECT_EQ(fs::read_symlink(link, notALink), c.leadsTo);
    EXPECT_EQ(readTextFile(c.file), expected);
  }
  EXPECT_EQ(fs::status(real / "kept.png").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The replaced files leave nothing beside them.
  std::vector<std::string> names;
  for (fs::directory_entry const& entry : fs::directory_iterator(real)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"chained.png", "kept.png", "new.png"}));

  // A link into a folder that does not exist fails as a path there would.
  fs::path const nowhere = dir_ / "nowhere.png";
  fs::create_symlink("missing/new.png", nowhere);
  ProgramResult const refused = run({patchFile.string(), input.string(), nowhere.string()});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.stderrText.find((dir_ / "missing" / "new.png").string()), std::string::npos)
      << refused.stderrText;
  EXPECT_TRUE(fs::is_symlink(nowhere));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// A run killed while it wrote leaves its hidden temporary file: the next run
// writing into that folder removes it, and leaves what is not such a file,
// nor one named like the temporary file of another target, which the run
// cannot tell from a file of the user's.
TEST_F(VeltoRunTest, TemporaryFilesOfAKilledRunAreRemovedByTheNextOne) {
  fs::path const input = writeInput(testPicture(8, 6), 8, 6);
  fs::path const patchFile = dir_ / "patches" / "blur.velto";
  writeTextFile(patchFile, kBlurPatch);
  fs::path const folder = dir_ / "results";
  fs::create_directories(folder);
  fs::path const left = folder / ".out.png.Xy12Ab34.velto-tmp";
  fs::path const kept = folder / "notes.velto-tmp";
  fs::path const ofAnother = folder / ".notes.txt.Abcd1234.velto-tmp";
  writeTextFile(left, "half a picture");
  writeTextFile(kept, "someone else's");
  writeTextFile(ofAnother, "the user's notes");
  timespec const tenMinutesAgo[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  timespec const anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), tenMinutesAgo, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, kept.c_str(), tenMinutesAgo, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, ofAnother.c_str(), anHourAgo, 0), 0);

  ProgramResult const result = run({patchFile.string(), input.string(), (folder / "out.png").string()});
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(readTextFile(ofAnother), "the user's notes");
  EXPECT_TRUE(fs::exists(folder / "out.png"));
}

// A FIFO or socket at OUTPUT, or reached through a link there, is refused
// before anything is processed; neither is opened, so nothing waits. So is a
// link that leads back to itself.
TEST_F(VeltoRunTest, OutputThatIsNoFileIsRefused) {
  fs::path const input = writeInput(testPicture(8, 6), 8, 6);
  fs::path const patchFile = dir_ / "patches" / "blur.velto";
  writeTextFile(patchFile, kBlurPatch);
  velto::testing::TestFifo const fifo(dir_ / "fifo.png");
  fs::create_symlink(fifo.path(), dir_ / "to_fifo.png");
  fs::path const socketPath = dir_ / "socket.png";
  {
    int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
    ::close(fd);
  }
  fs::create_symlink("loop.png", dir_ / "loop.png");
  struct Case {
    fs::path output;
    std::string language;
    std::string message;
  };
  std::vector<Case> const cases = {
      {fifo.path(), "de_DE.UTF-8",
       "Datei konnte nicht geschrieben werden: " + fifo.string() + ": keine Datei, sondern ein FIFO"},
      {dir_ / "to_fifo.png", "de_DE.UTF-8",
       "Datei konnte nicht geschrieben werden: " + (dir_ / "to_fifo.png").string() + ": keine Datei, sondern ein FIFO"},
      {socketPath, "de_DE.UTF-8",
       "Datei konnte nicht geschrieben werden: " + socketPath.string() + ": keine Datei, sondern ein Socket"},
      {fifo.path(), "en_US.UTF-8", "Failed to write file: " + fifo.string() + ": not a file but a FIFO"},
      {socketPath, "en_US.UTF-8", "Failed to write file: " + socketPath.string() + ": not a file but a socket"},
      {dir_ / "loop.png", "de_DE.UTF-8",
       "Datei konnte nicht geschrieben werden: " + (dir_ / "loop.png").string() + ": " +
           std::make_error_code(std::errc::too_many_symbolic_link_levels).message()},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.output.string() + " " + c.language);
    ProgramResult const result = run({patchFile.string(), input.string(), c.output.string()}, c.language);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.stderrText, "velto-run: " + c.message + "\n");
    EXPECT_EQ(result.stdoutText, "");
  }
  EXPECT_TRUE(fs::is_fifo(fifo.path()));
  EXPECT_TRUE(fs::is_symlink(dir_ / "to_fifo.png"));
  EXPECT_TRUE(fs::is_socket(socketPath));
}

// The file a target ends in: "~", links and ".." resolved.
std::string sameFile(fs::path const& path) { return fs::weakly_canonical(path).string(); }

// Two targets naming one file would keep one result only: the run is refused
// before anything is processed, naming the file and both targets.
TEST_F(VeltoRunTest, TwoTargetsNamingOneFileAreRefusedBeforeProcessing) {
  fs::path const input = writeInput(testPicture(20, 10), 20, 10);
  fs::path const home = dir_ / "home";
  fs::create_directories(home);
  velto::testing::EnvGuard const homeGuard("HOME", home.c_str());
  fs::path const output = home / "out.png";
  fs::create_symlink(output, dir_ / "link.png");
  fs::path const other = dir_ / "other.png";
  std::string const sameAsOutput = "OUTPUT und Export 3 (out) nennen dieselbe Datei: " + sameFile(output);
  std::vector<std::string> const twoToOther = {other.string(), (dir_ / "sub" / ".." / "other.png").string()};
  struct Case {
    char const* what;
    std::string patch;
    std::string language;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"the same path", blurAndExportPatch({output.string()}), "de_DE.UTF-8", sameAsOutput},
      {"through the home folder", blurAndExportPatch({"~/out.png"}), "de_DE.UTF-8", sameAsOutput},
      {"through a link", blurAndExportPatch({(dir_ / "link.png").string()}), "de_DE.UTF-8",
       "OUTPUT und Export 3 (link) nennen dieselbe Datei: " + sameFile(output)},
      {"from a connected text", blurAndExportPatch({other.string()}, textNode(5, output.string()), pathFrom(5, 3)),
       "de_DE.UTF-8", "OUTPUT und Export 3 (other) nennen dieselbe Datei: " + sameFile(output)},
      {"two exports", blurAndExportPatch(twoToOther), "de_DE.UTF-8",
       "Export 3 (other) und Export 4 (other) nennen dieselbe Datei: " + sameFile(other)},
      {"two exports in English", blurAndExportPatch(twoToOther), "en_US.UTF-8",
       "Export 3 (other) and Export 4 (other) name the same file: " + sameFile(other)},
  };
  fs::path const patchFile = dir_ / "patches" / "export.velto";
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    writeTextFile(patchFile, c.patch);
    ProgramResult const result = run({patchFile.string(), input.string(), output.string()}, c.language);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.stderrText, "velto-run: " + c.message + "\n");
    EXPECT_EQ(result.stdoutText, "");
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(other));
  }

  // A switched-off export writes nothing, so it takes nothing from OUTPUT.
  writeTextFile(patchFile, switchedOff(blurAndExportPatch({output.string()})));
  ProgramResult const skipped = run({patchFile.string(), input.string(), output.string()});
  EXPECT_EQ(skipped.exitCode, 0) << skipped.stderrText;
  EXPECT_FALSE(readRgb(output, 20, 10).empty());
}

// A target path holding a NUL byte names another file for the system, which
// stops at that byte: it is refused before processing, named on one line with
// the byte escaped, and nothing is written, also where the shorter name is
// OUTPUT's own file.
TEST_F(VeltoRunTest, AnExportPathHoldingANulByteIsRefusedBeforeProcessing) {
  fs::path const input = writeInput(testPicture(20, 10), 20, 10);
  fs::path const output = dir_ / "out.png";
  fs::path const other = dir_ / "other.png";
  std::string const nul = "\\u0000";  // as the patch's JSON writes the byte
  std::string const named = output.string() + nul + ".jpg";
  std::string const shown = output.string() + "\\x00.jpg";
  struct Case {
    char const* what;
    std::string patch;
    bool outputThere;
    std::string language;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"by its parameter", blurAndExportPatch({named}), false, "de_DE.UTF-8",
       "Export 3 (out.png\\x00): Der Pfad enth\xC3\xA4lt ein NUL-Byte: " + shown},
      {"with OUTPUT's file there", blurAndExportPatch({named}), true, "de_DE.UTF-8",
       "Export 3 (out.png\\x00): Der Pfad enth\xC3\xA4lt ein NUL-Byte: " + shown},
      {"from a connected text", blurAndExportPatch({other.string()}, textNode(5, named), pathFrom(5, 3)), true,
       "en_US.UTF-8", "Export 3 (other): The path holds a NUL byte: " + shown},
  };
  fs::path const patchFile = dir_ / "patches" / "export.velto";
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(output);
    if (c.outputThere) writeTextFile(output, "the old picture");
    writeTextFile(patchFile, c.patch);
    ProgramResult const result = run({patchFile.string(), input.string(), output.string()}, c.language);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.stderrText, "velto-run: " + c.message + "\n");
    EXPECT_EQ(result.stdoutText, "");
    EXPECT_EQ(fs::exists(output) ? readTextFile(output) : std::string("<none>"),
              c.outputThere ? "the old picture" : "<none>");
    EXPECT_FALSE(fs::exists(other));
  }
}

// Two targets in one folder reached by two names are one file: a folder
// through a link that leads where the run itself makes a folder, and a folder
// mounted a second time elsewhere. The run is refused before anything is
// processed, written or made.
TEST_F(VeltoRunTest, OneFileByTwoNamesIsRefusedBeforeProcessing) {
  fs::path const input = writeInput(testPicture(20, 10), 20, 10);
  fs::path const patchFile = dir_ / "patches" / "export.velto";
  fs::path const output = dir_ / "out.png";

  // "lnk" leads to "dir2", which does not exist until an export makes it.
  fs::create_symlink("dir2", dir_ / "lnk");
  writeTextFile(patchFile, blurAndExportPatch({(dir_ / "dir2" / "x.png").string(), (dir_ / "lnk" / "x.png").string()}));
  ProgramResult const linked = run({patchFile.string(), input.string(), output.string()});
  EXPECT_EQ(linked.exitCode, 1);
  EXPECT_EQ(linked.stderrText, "velto-run: Export 3 (x) und Export 4 (x) nennen dieselbe Datei: " +
                                   (dir_ / "dir2" / "x.png").string() + "\n");
  EXPECT_EQ(linked.stdoutText, "");
  EXPECT_FALSE(fs::exists(dir_ / "dir2"));
  EXPECT_FALSE(fs::exists(output));

  // The same folder mounted at "view" too, in a mount namespace of the run's
  // own, which goes with it.
  fs::path const real = dir_ / "real";
  fs::path const view = dir_ / "view";
  fs::create_directories(real);
  fs::create_directories(view);
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) {
    std::cout << "no mount namespace to be had here: the second name by a mount is not tried\n";
    return;
  }
  std::string const mounted = "unshare -m sh -c " +
                              quoted("mount --bind " + quoted(real.string()) + " " + quoted(view.string()) +
                                     " && exec \"$@\"") +
                              " sh";
  writeTextFile(patchFile, blurAndExportPatch({(view / "out.png").string()}));
  ProgramResult const bound = run({patchFile.string(), input.string(), (real / "out.png").string()}, "en_US.UTF-8",
                                  mounted);
  EXPECT_EQ(bound.exitCode, 1);
  EXPECT_EQ(bound.stderrText,
            "velto-run: OUTPUT and Export 3 (out) name the same file: " + (real / "out.png").string() + "\n");
  EXPECT_FALSE(fs::exists(real / "out.png"));

  // Two names of one file (a hard link) are two files once either is
  // replaced: both are written.
  writeTextFile(real / "a.png", "the old picture");
  fs::create_hard_link(real / "a.png", real / "b.png");
  writeTextFile(patchFile, blurAndExportPatch({(real / "b.png").string()}));
  ProgramResult const twoLinks = run({patchFile.string(), input.string(), (real / "a.png").string()});
  ASSERT_EQ(twoLinks.exitCode, 0) << twoLinks.stderrText;
  EXPECT_EQ(readRgb(real / "a.png", 20, 10), readRgb(real / "b.png", 20, 10));
  EXPECT_FALSE(readRgb(real / "b.png", 20, 10).empty());
}

// What can be refused is refused before anything is made: none of OUTPUT's
// missing folders stays behind a refusal.
TEST_F(VeltoRunTest, ARefusedRunMakesNoFolders) {
  fs::path const input = writeInput(testPicture(20, 10), 20, 10);
  fs::path const patchFile = dir_ / "patches" / "export.velto";
  fs::path const made = dir_ / "nf";
  struct Case {
    char const* what;
    std::string patch;
    fs::path input;
    fs::path output;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"an unknown format", kBlurPatch, input, made / "sub" / "x.unknown",
       "Unbekanntes Ausgabeformat: " + (made / "sub" / "x.unknown").string()},
      {"an input that does not decode", kBlurPatch, dir_ / "missing.png", made / "sub" / "out.png", ""},
      {"two targets naming one file", blurAndExportPatch({(made / "sub" / "out.png").string()}), input,
       made / "sub" / "out.png",
       "OUTPUT und Export 3 (out) nennen dieselbe Datei: " + (made / "sub" / "out.png").string()},
      {"an export path holding a NUL byte", blurAndExportPatch({(dir_ / "e.png").string() + "\\u0000"}), input,
       made / "sub" / "out.png", "Export 3 (e): Der Pfad enth\xC3\xA4lt ein NUL-Byte: " + (dir_ / "e.png").string() + "\\x00"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    writeTextFile(patchFile, c.patch);
    ProgramResult const result = run({patchFile.string(), c.input.string(), c.output.string()});
    EXPECT_EQ(result.exitCode, 1);
    if (!c.message.empty()) {
      EXPECT_EQ(result.stderrText, "velto-run: " + c.message + "\n");
    }
    EXPECT_FALSE(fs::exists(made));
    fs::remove_all(made);
  }
}

// A text at the node's path input wins over its "file" parameter, as in the
// node itself: the export goes where the text leads.
TEST_F(VeltoRunTest, AnExportWithAConnectedPathGoesWhereTheNodeWouldWriteIt) {
  fs::path const input = writeInput(testPicture(20, 10), 20, 10);
  fs::path const output = dir_ / "out.png";
  fs::path const fromText = dir_ / "texts" / "from_text.png";
  fs::path const fromParam = dir_ / "from_param.png";
  fs::path const patchFile = dir_ / "patches" / "export.velto";
  for (std::string const& param : {fromParam.string(), std::string()}) {
    SCOPED_TRACE(param);
    fs::remove(fromText);
    writeTextFile(patchFile, blurAndExportPatch({param}, textNode(5, fromText.string()), pathFrom(5, 3)));
    ProgramResult const result = run({patchFile.string(), input.string(), output.string()});
    ASSERT_EQ(result.exitCode, 0) << result.stderrText;
    std::vector<std::uint8_t> const expected = readRgb(output, 20, 10);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(readRgb(fromText, 20, 10), expected);
    EXPECT_FALSE(fs::exists(fromParam));
    EXPECT_NE(result.stdoutText.find(": " + fromText.string() + " ("), std::string::npos) << result.stdoutText;
  }

  // A path made from the picture: its brightest luminance, 1 for a white one.
  fs::path const white = dir_ / "white.png";
  std::vector<std::uint8_t> const whitePixels(20 * 10 * 3, 255);
  ASSERT_NE(stbi_write_png(white.c_str(), 20, 10, 3, whitePixels.data(), 20 * 3), 0);
  writeTextFile(patchFile, blurAndExportPatch({fromParam.string()}, textNode(5, (dir_ / "max_").string()) + R"(,
    {"id":6,"type":"velto.analyze.channelstats"},
    {"id":7,"type":"velto.text.number"},
    {"id":8,"type":"velto.text.join"})" + textNode(9, ".png"),
                                              R"(,{"src":[1,0],"dst":[6,0]},{"src":[6,2],"dst":[7,0]},
    {"src":[5,0],"dst":[8,0]},{"src":[7,0],"dst":[8,1]},{"src":[9,0],"dst":[8,2]})" + pathFrom(8, 3)));
  ProgramResult const measured = run({patchFile.string(), white.string(), output.string()});
  ASSERT_EQ(measured.exitCode, 0) << measured.stderrText;
  EXPECT_EQ(readRgb(dir_ / "max_1.png", 20, 10), readRgb(output, 20, 10));
  EXPECT_FALSE(fs::exists(fromParam));

  // An empty text leaves the node without a path, whatever its parameter says.
  writeTextFile(patchFile, blurAndExportPatch({fromParam.string()}, textNode(5, ""), pathFrom(5, 3)));
  ProgramResult const empty = run({patchFile.string(), input.string(), output.string()});
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_NE(empty.stderrText.find("velto-run: Export 3 (from_param): kein Dateiname am Knoten"), std::string::npos)
      << empty.stderrText;
  EXPECT_FALSE(fs::exists(fromParam));
}

// A requested mask that fails fails the run, as a failed export does: the
// result is written, the reason named on one line, and the exit is 1.
TEST_F(VeltoRunTest, AFailedMaskOutputFailsTheRun) {
  fs::path const input = writeInput(testPicture(20, 10), 20, 10);
  fs::path const patchFile = dir_ / "patches" / "mask.velto";
  fs::path const missing = dir_ / "missing.svg";
  writeTextFile(patchFile, R"({"format":"velto-patch","formatVersion":1,"dependencies":[],"graph":{"nodes":[
    {"id":1,"type":"velto.io.fileinput"},
    {"id":2,"type":"velto.io.svgload","params":{"file":{"t":"string","v":")" + missing.string() + R"("}}},
    {"id":3,"type":"velto.io.hostmaskout"}],
    "connections":[{"src":[2,0],"dst":[3,0]}]}})");
  fs::path const output = dir_ / "out.png";
  ProgramResult const result = run({patchFile.string(), input.string(), output.string()}, "en_US.UTF-8");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.stderrText.rfind("velto-run: Mask 3 (Mask): ", 0), 0u) << result.stderrText;
  EXPECT_NE(result.stderrText.find(missing.string()), std::string::npos) << result.stderrText;
  EXPECT_EQ(std::count(result.stderrText.begin(), result.stderrText.end(), '\n'), 1) << result.stderrText;
  EXPECT_FALSE(readRgb(output, 20, 10).empty());
}

// The names of every folder below `folder` and deeper that begin with `prefix`.
std::vector<fs::path> foldersNamed(fs::path const& folder, std::string const& prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory() && it->path().filename().string().rfind(prefix, 0) == 0) found.push_back(it->path());
  }
  return found;
}

// Starts the program on one processor, so that a slow run does not take the
// machine, with TMPDIR at `tmp` and its output dropped. No shell or timeout
// stands in between (taskset becomes the program), so a signal reaches it.
pid_t startRun(std::vector<std::string> const& args, fs::path const& tmp) {
  pid_t const child = ::fork();
  if (child != 0) return child;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ::setenv("LANG", "en_US.UTF-8", 1);
  int const nothing = ::open("/dev/null", O_RDWR);
  ::dup2(nothing, 1);
  ::dup2(nothing, 2);
  std::vector<char*> argv{const_cast<char*>("taskset"), const_cast<char*>("-c"), const_cast<char*>("0"),
                          const_cast<char*>(VELTO_RUN_PROGRAM)};
  for (std::string const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp("taskset", argv.data());
  ::_exit(127);
}

// A run killed while it processes a patch with exports leaves the folder the
// exports were made in: the next run removes it, but not the folder of a run
// still alive, nor what is not a folder of a run.
TEST_F(VeltoRunTest, ExportFoldersOfAKilledRunAreRemovedByTheNextRun) {
  // Large enough that processing takes a while: the run is killed in it.
  int const width = 2400;
  int const height = 2400;
  fs::path const input = writeInput(std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 3), 90),
                                    width, height);
  fs::path const slowPatch = dir_ / "patches" / "slow.velto";
  writeTextFile(slowPatch, R"({"format":"velto-patch","formatVersion":1,"dependencies":[],"graph":{"nodes":[
    {"id":1,"type":"velto.io.fileinput"},
    {"id":2,"type":"velto.filter.median","params":{"radius":{"t":"int","v":40}}},
    {"id":3,"type":"velto.io.fileoutput","params":{"file":{"t":"string","v":")" +
                                (dir_ / "slow.png").string() + R"("},"format":{"t":"int","v":1}}}],
    "connections":[{"src":[1,0],"dst":[2,0]},{"src":[2,0],"dst":[3,0]}]}})");
  fs::path const tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  // Not a run's: a folder of that name made by another program, one of
  // another user's and a file.
  fs::create_directories(tmp / "velto-export-Other1");
  fs::create_directories(tmp / "velto-run-Nobody");
  ASSERT_EQ(::chown((tmp / "velto-run-Nobody").c_str(), 65534, 65534), 0);
  writeTextFile(tmp / "velto-run-File12", "a file");
  timespec const anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (char const* name : {"velto-export-Other1", "velto-run-Nobody", "velto-run-File12"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / name).c_str(), anHourAgo, AT_SYMLINK_NOFOLLOW), 0);
  }

  // Waits until the run's export folder is there.
  auto const exportFolderOf = [&](pid_t run, std::vector<fs::path> const& before) -> std::optional<fs::path> {
    for (int i = 0; i < 60000; ++i) {
      for (fs::path const& f : foldersNamed(tmp, "velto-export-")) {
        if (std::find(before.begin(), before.end(), f) == before.end()) return f;
      }
      int status = 0;
      if (::waitpid(run, &status, WNOHANG) == run) return std::nullopt;
      ::usleep(1000);
    }
    return std::nullopt;
  };
  std::vector<fs::path> const foreign = foldersNamed(tmp, "velto-export-");
  std::vector<std::string> const args = {slowPatch.string(), input.string(), (dir_ / "out.png").string()};
  pid_t const killed = startRun(args, tmp);
  ASSERT_GT(killed, 0);
  std::optional<fs::path> const left = exportFolderOf(killed, foreign);
  ::kill(killed, SIGKILL);
  int status = 0;
  ::waitpid(killed, &status, 0);
  ASSERT_TRUE(left.has_value()) << "the run ended before it made its export folder";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
  EXPECT_TRUE(fs::exists(*left));

  // A run still alive keeps its folder while another run comes and goes.
  pid_t const alive = startRun(args, tmp);
  ASSERT_GT(alive, 0);
  std::vector<fs::path> known = foreign;
  known.push_back(*left);
  std::optional<fs::path> const held = exportFolderOf(alive, known);
  ASSERT_TRUE(held.has_value()) << "the second run ended before it made its export folder";

  fs::path const patchFile = dir_ / "patches" / "export.velto";
  writeTextFile(patchFile, blurAndExportPatch({(dir_ / "exported.png").string()}));
  fs::path const small = writeInput(testPicture(20, 10), 20, 10);
  // As if the killed run had left its folders a while ago.
  for (fs::path const& folder : {*left, left->parent_path()}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), anHourAgo, AT_SYMLINK_NOFOLLOW), 0);
  }
  std::string const launcher = "TMPDIR=" + quoted(tmp.string());
  ProgramResult const next = run({patchFile.string(), small.string(), (dir_ / "out.png").string()}, "en_US.UTF-8",
                                 launcher);
  ASSERT_EQ(next.exitCode, 0) << next.stderrText;
  EXPECT_FALSE(fs::exists(*left));
  EXPECT_TRUE(fs::exists(*held));
  EXPECT_TRUE(fs::exists(tmp / "velto-export-Other1"));
  EXPECT_TRUE(fs::exists(tmp / "velto-run-Nobody"));
  EXPECT_TRUE(fs::exists(tmp / "velto-run-File12"));
  ::kill(alive, SIGKILL);
  ::waitpid(alive, &status, 0);
  for (fs::path const& folder : {*held, held->parent_path()}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), anHourAgo, AT_SYMLINK_NOFOLLOW), 0);
  }

  // The next run removes that one too, and a run that ends leaves nothing of
  // its own.
  ProgramResult const last = run({patchFile.string(), small.string(), (dir_ / "out.png").string()}, "en_US.UTF-8",
                                 launcher);
  ASSERT_EQ(last.exitCode, 0) << last.stderrText;
  std::vector<std::string> names;
  for (fs::directory_entry const& entry : fs::directory_iterator(tmp)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"velto-export-Other1", "velto-run-File12", "velto-run-Nobody"}));
}

// Messages name nodes by the ids the patch gives them, not by the loaded
// graph's own numbering.
TEST_F(VeltoRunTest, OutputsAreNamedByThePatchsIds) {
  fs::path const input = writeInput(testPicture(20, 10), 20, 10);
  fs::path const exported = dir_ / "a.png";
  fs::path const patchFile = dir_ / "patches" / "ids.velto";
  writeTextFile(patchFile, R"({"format":"velto-patch","formatVersion":1,"dependencies":[],"graph":{"nodes":[
    {"id":10,"type":"velto.io.fileinput"},
    {"id":20,"type":"velto.filter.boxblur","params":{"radius":{"t":"float","v":1}}},
    {"id":40,"type":"velto.io.fileoutput","params":{"file":{"t":"string","v":")" + exported.string() +
                               R"("},"format":{"t":"int","v":1}}},
    {"id":70,"type":"velto.io.hostmaskout"}],
    "connections":[{"src":[10,0],"dst":[20,0]},{"src":[20,0],"dst":[40,0]},{"src":[20,0],"dst":[70,0]}]}})");
  ProgramResult const result = run({patchFile.string(), input.string(), (dir_ / "out.png").string()});
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_NE(result.stdoutText.find("velto-run: Export 40 (a): " + exported.string() + " ("), std::string::npos)
      << result.stdoutText;
  EXPECT_NE(result.stdoutText.find("velto-run: Maske 70"), std::string::npos) << result.stdoutText;
}

// The channels the file holds as a decoder of its format reads them.
int channelsInFile(fs::path const& file) {
  std::string const ext = file.extension().string();
  if (ext == ".tif") {
    std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(TIFFOpen(file.c_str(), "r"), &TIFFClose);
    std::uint16_t samples = 0;
    if (tif == nullptr || TIFFGetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples) != 1) return 0;
    return samples;
  }
  if (ext == ".exr") {
    EXRVersion version{};
    EXRHeader header;
    InitEXRHeader(&header);
    char const* error = nullptr;
    if (ParseEXRVersionFromFile(&version, file.c_str()) != TINYEXR_SUCCESS ||
        ParseEXRHeaderFromFile(&header, &version, file.c_str(), &error) != TINYEXR_SUCCESS) {
      FreeEXRErrorMessage(error);
      return 0;
    }
    int const channels = header.num_channels;
    FreeEXRHeader(&header);
    return channels;
  }
  if (ext == ".webp") {
    std::string const bytes = readTextFile(file);
    WebPBitstreamFeatures features{};
    auto const* data = reinterpret_cast<std::uint8_t const*>(bytes.data());
    if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return 0;
    return features.has_alpha != 0 ? 4 : 3;
  }
  int width = 0;
  int height = 0;
  int channels = 0;
  return stbi_info(file.c_str(), &width, &height, &channels) != 0 ? channels : 0;
}

// The line for OUTPUT gives the channels the file holds.
TEST_F(VeltoRunTest, TheOutputLineNamesTheChannelsOfTheFile) {
  fs::path const input = writeInput(testPicture(20, 10), 20, 10);
  fs::path const patchFile = dir_ / "patches" / "blur.velto";
  writeTextFile(patchFile, kBlurPatch);
  struct Case {
    char const* name;
    int channels;
  };
  for (Case const c : {Case{"out.png", 4}, Case{"out.jpg", 3}, Case{"out.bmp", 4}, Case{"out.tga", 4},
                       Case{"out.hdr", 3}, Case{"out.tif", 4}, Case{"out.exr", 4}, Case{"out.webp", 3}}) {
    SCOPED_TRACE(c.name);
    fs::path const output = dir_ / c.name;
    ProgramResult const result = run({patchFile.string(), input.string(), output.string()}, "en_US.UTF-8");
    ASSERT_EQ(result.exitCode, 0) << result.stderrText;
    EXPECT_EQ(channelsInFile(output), c.channels);
    EXPECT_NE(result.stdoutText.find("(20x10, " + std::to_string(c.channels) + " channels, "), std::string::npos)
        << result.stdoutText;
  }

  // A picture with transparency keeps its alpha in WebP too.
  std::vector<std::uint8_t> rgba(20 * 10 * 4, 200);
  rgba[3] = 100;
  fs::path const transparent = dir_ / "transparent.png";
  ASSERT_NE(stbi_write_png(transparent.c_str(), 20, 10, 4, rgba.data(), 20 * 4), 0);
  fs::path const output = dir_ / "transparent.webp";
  ProgramResult const result = run({patchFile.string(), transparent.string(), output.string()}, "en_US.UTF-8");
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_EQ(channelsInFile(output), 4);
  EXPECT_NE(result.stdoutText.find("(20x10, 4 channels, "), std::string::npos) << result.stdoutText;
}

// OUTPUT's path is prepared as an export's: "~" is the home folder and
// missing folders are made. A name holding a line break stays on its line.
TEST_F(VeltoRunTest, OutputIsPreparedAsAnExportIs) {
  fs::path const input = writeInput(testPicture(20, 10), 20, 10);
  fs::path const patchFile = dir_ / "patches" / "blur.velto";
  writeTextFile(patchFile, kBlurPatch);
  fs::path const home = dir_ / "home";  // made for the output below it
  velto::testing::EnvGuard const homeGuard("HOME", home.c_str());
  ProgramResult const homed = run({patchFile.string(), input.string(), "~/new/deeper/out.png"});
  ASSERT_EQ(homed.exitCode, 0) << homed.stderrText;
  fs::path const written = home / "new" / "deeper" / "out.png";
  EXPECT_FALSE(readRgb(written, 20, 10).empty());
  EXPECT_EQ(homed.stdoutText.rfind("velto-run: " + written.string() + " (20x10, ", 0), 0u) << homed.stdoutText;

  fs::path const broken = dir_ / "line\nbreak.png";
  ProgramResult const named = run({patchFile.string(), input.string(), broken.string()});
  ASSERT_EQ(named.exitCode, 0) << named.stderrText;
  EXPECT_FALSE(readRgb(broken, 20, 10).empty());
  EXPECT_EQ(named.stdoutText, "velto-run: " + dir_.string() + "/line\\nbreak.png (20x10, 4 Kan\xC3\xA4le, 8 Bit)\n");
}

// An OUTPUT that cannot be written is refused before anything is processed,
// with the system's reason and on one line.
TEST_F(VeltoRunTest, AnOutputThatCannotBeWrittenIsRefusedWithTheReason) {
  fs::path const input = writeInput(testPicture(8, 6), 8, 6);
  fs::path const patchFile = dir_ / "patches" / "blur.velto";
  writeTextFile(patchFile, kBlurPatch);
  writeTextFile(dir_ / "blocker", "a file where a folder would be");
  fs::create_directories(dir_ / "x.png");
  fs::create_directories(dir_ / "adir");
  fs::create_directories(dir_ / "real" / "folder.png");
  fs::create_symlink(dir_ / "real" / "folder.png", dir_ / "to_folder.png");
  fs::create_directories(dir_ / "new\nline.png");
  fs::path const longName = dir_ / (std::string(256, 'n') + ".png");
  fs::path longFolder = dir_;
  while (longFolder.string().size() <= PATH_MAX) longFolder /= std::string(200, 'd');
  auto const reason = [](std::errc e) { return std::make_error_code(e).message(); };
  struct Case {
    fs::path output;
    std::string language;
    std::string message;
  };
  std::vector<Case> const cases = {
      {dir_ / "x.png", "de_DE.UTF-8", "Der Pfad ist ein Ordner: " + (dir_ / "x.png").string()},
      {dir_ / "adir", "de_DE.UTF-8", "Der Pfad ist ein Ordner: " + (dir_ / "adir").string()},
      {dir_ / "adir", "en_US.UTF-8", "The path is a folder: " + (dir_ / "adir").string()},
      {dir_ / "to_folder.png", "de_DE.UTF-8", "Der Pfad ist ein Ordner: " + (dir_ / "to_folder.png").string()},
      {longName, "de_DE.UTF-8",
       "Datei konnte nicht geschrieben werden: " + longName.string() + ": " + reason(std::errc::filename_too_long)},
      {longName, "en_US.UTF-8",
       "Failed to write file: " + longName.string() + ": " + reason(std::errc::filename_too_long)},
      {dir_ / "blocker" / "out.png", "de_DE.UTF-8",
       "Ordner konnte nicht angelegt werden: " + (dir_ / "blocker").string() + " (" +
           reason(std::errc::not_a_directory) + ")"},
      {longFolder / "out.png", "de_DE.UTF-8",
       "Ordner konnte nicht angelegt werden: " + longFolder.string() + " (" + reason(std::errc::filename_too_long) +
           ")"},
      {dir_ / "new\nline.png", "de_DE.UTF-8", "Der Pfad ist ein Ordner: " + dir_.string() + "/new\\nline.png"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.output.string().substr(0, 300) + " " + c.language);
    ProgramResult const result = run({patchFile.string(), input.string(), c.output.string()}, c.language);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.stderrText, "velto-run: " + c.message + "\n");
    EXPECT_EQ(result.stdoutText, "");
  }
}

// An export that cannot be written names the system's reason, as OUTPUT does.
TEST_F(VeltoRunTest, AnExportThatCannotBeWrittenNamesTheReason) {
  fs::path const input = writeInput(testPicture(20, 10), 20, 10);
  fs::path const longName = dir_ / (std::string(256, 'n') + ".png");
  fs::path const patchFile = dir_ / "patches" / "export.velto";
  writeTextFile(patchFile, blurAndExportPatch({longName.string()}));
  ProgramResult const result = run({patchFile.string(), input.string(), (dir_ / "out.png").string()});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.stderrText.find(": Datei konnte nicht geschrieben werden: " + longName.string() + ": " +
                                   std::make_error_code(std::errc::filename_too_long).message() + "\n"),
            std::string::npos)
      << result.stderrText;
}

// velto-run computes the result, masks and exports; a node that would write
// a file of its own besides them is named as not written, and the run fails.
TEST_F(VeltoRunTest, AFileWritingNodeTheRunLeavesOutIsReported) {
  fs::path const input = writeInput(testPicture(20, 10), 20, 10);
  fs::path const look = dir_ / "look.cube";
  fs::path const patchFile = dir_ / "patches" / "lut.velto";
  writeTextFile(patchFile, blurAndExportPatch({}, R"(,{"id":5,"type":"velto.lut.save","params":{"file":
    {"t":"string","v":")" + look.string() + R"("}}})"));
  fs::path const output = dir_ / "out.png";
  for (auto const& [language, message] :
       {std::pair<std::string, std::string>{"de_DE.UTF-8", "velto-run: Knoten 5 (LUT speichern): nicht geschrieben"},
        {"en_US.UTF-8", "velto-run: Node 5 (LUT speichern): not written"}}) {
    SCOPED_TRACE(language);
    ProgramResult const result = run({patchFile.string(), input.string(), output.string()}, language);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.stderrText.rfind(message, 0), 0u) << result.stderrText;
    EXPECT_FALSE(readRgb(output, 20, 10).empty());
    EXPECT_FALSE(fs::exists(look));
  }

  // One that an export needs is run with it, and writes its files.
  fs::path const exported = dir_ / "exported.png";
  writeTextFile(patchFile, R"({"format":"velto-patch","formatVersion":1,"dependencies":[],"graph":{"nodes":[
    {"id":1,"type":"velto.io.fileinput"},
    {"id":6,"type":"velto.io.outputpreset","params":{"baseFile":{"t":"string","v":")" + (dir_ / "preset").string() +
                               R"("}}},
    {"id":3,"type":"velto.io.fileoutput","params":{"file":{"t":"string","v":")" + exported.string() + R"("}}}],
    "connections":[{"src":[1,0],"dst":[6,0]},{"src":[6,0],"dst":[3,0]}]}})");
  ProgramResult const reached = run({patchFile.string(), input.string(), output.string()});
  EXPECT_EQ(reached.exitCode, 0) << reached.stderrText;
  EXPECT_EQ(reached.stderrText, "");
  EXPECT_FALSE(readRgb(exported, 20, 10).empty());
}

TEST_F(VeltoRunTest, SubPatchFilesNextToThePatchResolveFromAnyWorkingFolder) {
  int const width = 12;
  int const height = 9;
  std::vector<std::uint8_t> const picture = testPicture(width, height);
  fs::path const input = writeInput(picture, width, height);
  writeTextFile(dir_ / "patches" / "invert.velto",
                R"({"format":"velto-patch","formatVersion":1,"dependencies":[],"graph":{"nodes":[
    {"id":1,"type":"velto.struct.patchinput","params":{"name":{"t":"string","v":"image"}}},
    {"id":2,"type":"velto.filter.invert"},
    {"id":3,"type":"velto.struct.patchoutput","params":{"name":{"t":"string","v":"result"}}}],
    "connections":[{"src":[1,0],"dst":[2,0]},{"src":[2,0],"dst":[3,0]}]}})");
  fs::path const outer = dir_ / "patches" / "outer.velto";
  writeTextFile(outer, R"({"format":"velto-patch","formatVersion":1,"dependencies":[],"graph":{"nodes":[
    {"id":1,"type":"velto.io.fileinput"},
    {"id":2,"type":"velto.struct.subpatch","params":{"patchFile":{"t":"string","v":"invert.velto"}}}],
    "connections":[{"src":[1,0],"dst":[2,0]}]}})");
  fs::path const output = dir_ / "inverted.png";

  // The program runs in the root folder and gets the patch by a path relative
  // to it: the sub-patch is found next to the patch, not in the working folder.
  ProgramResult const result = run({outer.relative_path().string(), input.string(), output.string()});
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  std::vector<std::uint8_t> const expected =
      processDirectly(readTextFile(outer), outer.parent_path().c_str(), picture, width, height);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(readRgb(output, width, height), expected);
  EXPECT_EQ(expected[0], 254);  // inverted: the dark red of the left side became almost white
}

TEST_F(VeltoRunTest, PatchesNamingAFifoFinishInsteadOfWaitingForAWriter) {
  fs::path const input = writeInput(testPicture(8, 6), 8, 6);
  velto::testing::TestFifo const fifo(dir_ / "fifo.png");
  fs::path const output = dir_ / "out.png";
  std::string const head = R"({"format":"velto-patch","formatVersion":1,"dependencies":[],"graph":{"nodes":[
    {"id":1,"type":"velto.io.fileinput"},)";

  // A test image that cannot be read gives a grey stand-in; the run goes on.
  fs::path const testImage = dir_ / "patches" / "test_image.velto";
  writeTextFile(testImage, head + R"(
    {"id":2,"type":"velto.struct.patchinput","params":{"testImage":{"t":"string","v":")" + fifo.string() + R"("}}},
    {"id":3,"type":"velto.blend.mix"}],
    "connections":[{"src":[1,0],"dst":[3,0]},{"src":[2,0],"dst":[3,1]}]}})");
  ProgramResult r = run({testImage.string(), input.string(), output.string()});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_TRUE(fs::exists(output));

  // A proof profile that cannot be read fails the run with the node's text.
  fs::path const proof = dir_ / "patches" / "proof.velto";
  writeTextFile(proof, head + R"(
    {"id":2,"type":"velto.color.softproof","params":{"profile":{"t":"string","v":")" + fifo.string() + R"("}}}],
    "connections":[{"src":[1,0],"dst":[2,0]}]}})");
  r = run({proof.string(), input.string(), output.string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.stderrText.find("Datei konnte nicht gelesen werden: " + fifo.string()), std::string::npos)
      << r.stderrText;
}

TEST_F(VeltoRunTest, FailuresAreReportedWithNonZeroExit) {
  fs::path const input = writeInput(testPicture(8, 6), 8, 6);
  fs::path const broken = dir_ / "patches" / "broken.velto";
  writeTextFile(broken, R"({"format":"velto-patch",)");
  fs::path const noInput = dir_ / "patches" / "no_input.velto";
  writeTextFile(noInput, R"({"format":"velto-patch","formatVersion":1,"dependencies":[],"graph":{"nodes":[],"connections":[]}})");
  fs::path const output = dir_ / "out.png";

  ProgramResult r = run({(dir_ / "missing.velto").string(), input.string(), output.string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.stderrText.find("Patch nicht lesbar"), std::string::npos) << r.stderrText;

  r = run({broken.string(), input.string(), output.string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.stderrText.find("malformed JSON: "), std::string::npos) << r.stderrText;

  r = run({noInput.string(), input.string(), output.string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.stderrText.find("Kein velto.io.fileinput im geladenen Patch gefunden"), std::string::npos)
      << r.stderrText;
  EXPECT_FALSE(fs::exists(output));

  // Outside German the program speaks English.
  for (char const* language : {"en_US.UTF-8", "C", ""}) {
    r = run({(dir_ / "missing.velto").string(), input.string(), output.string()}, language);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.stderrText.find("Cannot read patch: "), std::string::npos) << language << ": " << r.stderrText;
  }

  r = run({broken.string()});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.stderrText.find("usage: velto-run PATCH INPUT OUTPUT"), std::string::npos);
}

TEST_F(VeltoRunTest, HelpPrintsTheUsageAndSucceeds) {
  ProgramResult const r = run({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText.rfind("usage: velto-run PATCH INPUT OUTPUT\n", 0), 0u) << r.stdoutText;
  EXPECT_EQ(r.stderrText, "");
  // With other arguments it is no option: a patch path, or wrong usage.
  EXPECT_EQ(run({"--help", "in.png", "out.png"}).exitCode, 1);
  EXPECT_EQ(run({"--help", "more"}).exitCode, 2);
}

}  // namespace
