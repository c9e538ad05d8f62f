// The C API beside processing: LUT baking, the container JSON of an image
// file and decoding one page of an image file.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capi/context.h"
#include "capi/patch.h"
#include "capi/velto.h"
#include "core/buffer_pool.h"
#include "nodes/io/image_file_writer.h"
#include "nodes/io/output_metadata.h"
#include "nodes/lut/lut_file.h"
#include "tests/capi/capi_test_nodes.h"
#include "tests/support/german_locale.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_image.h"

namespace velto::capi {
namespace {

using testing::link;
using testing::node;
using testing::patchDocument;

// Drives the C entry points through small wrappers that turn codes, error records and out-pointers
// into plain C++ values, which the tests then compare. In the bake tests a patch is loaded into
// the fixture's context and baked to file bytes in memory; the container and page tests write a
// real image file into a temporary folder and read it back through the API. The wrappers copy what
// they need and release the call's buffers and error record themselves. Decoded pixels are the
// exception: they stay with the test, which has to free them.
struct ContextDeleter {
  void operator()(velto_context* c) const { velto_context_destroy(c); }
};

// The outcome of one call: code, message (empty without a record), bytes and
// extension (empty when none were handed out).
struct BakeOutcome {
  // Stays -1 until the call's return value replaces it.
  int code = -1;
  std::string message;
  std::string bytes;
  std::string extension;
};

// Inverting makes the expected tables easy to work out by hand: with two points per axis, each 0
// becomes 1 and each 1 becomes 0.
std::string const kInvertPatch =
    patchDocument(node(1, "velto.io.fileinput") + "," + node(2, "velto.filter.invert"), link(1, 0, 2, 0));

class CapiBakeTest : public ::testing::Test {
 protected:
  // The test nodes are registered here, ahead of any load, so that a patch naming one of them can
  // be resolved.
  CapiBakeTest() {
    velto_context_options options{2};
    ctx_.reset(velto_context_create(&options));
    testing::registerCapiTestNodes(ctx_.get());
  }
  // A failed load is recorded but does not stop the test, so the caller then holds a null patch.
  // The error record is freed after its message has been streamed.
  std::unique_ptr<velto_patch> load(std::string const& json) {
    velto_error* err = nullptr;
    std::unique_ptr<velto_patch> patch(velto_patch_load(ctx_.get(), json.data(), json.size(), nullptr, &err));
    EXPECT_NE(patch, nullptr) << (err != nullptr ? err->message : "");
    velto_error_free(err);
    return patch;
  }
  // Copies bytes, extension and message into the outcome before freeing the originals. The bytes
  // are taken by length, because PNG output contains zero bytes, while the extension is read as a
  // terminated string.
  static BakeOutcome bake(velto_patch* patch, int size, int domain, char const* format, char const* title = nullptr) {
    BakeOutcome outcome;
    std::uint8_t* data = nullptr;
    std::size_t length = 0;
    char* ext = nullptr;
    velto_error* err = nullptr;
    outcome.code = velto_patch_bake_lut(patch, size, domain, format, title, &data, &length, &ext, &err);
    if (err != nullptr) outcome.message = err->message;
    velto_error_free(err);
    if (data != nullptr) outcome.bytes.assign(reinterpret_cast<char const*>(data), length);
    if (ext != nullptr) outcome.extension = ext;
    std::free(data);
    std::free(ext);
    return outcome;
  }
  // The test call of the panel: no output pointers at all.
  static BakeOutcome check(velto_patch* patch, char const* format = nullptr) {
    BakeOutcome outcome;
    velto_error* err = nullptr;
    // The null data pointer is what selects the test mode:
    // TestModeWritesNothingAndLeavesThePatchAlone passes a length and an extension pointer and
    // still gets neither filled in.
    outcome.code = velto_patch_bake_lut(patch, 33, 0, format, nullptr, nullptr, nullptr, nullptr, &err);
    if (err != nullptr) outcome.message = err->message;
    velto_error_free(err);
    return outcome;
  }

  // Has to outlive the patches, which point back to their context. They are locals of the test
  // bodies, so they are gone before the fixture's members are destroyed.
  std::unique_ptr<velto_context, ContextDeleter> ctx_;
};

TEST_F(CapiBakeTest, EveryFormatNameBakesWithItsExtension) {
  std::unique_ptr<velto_patch> patch = load(kInvertPatch);
  struct Case {
    char const* format;
    char const* extension;
    std::string_view start;  // how the file begins
  };
  // A null format bakes the same kind of file as "cube". In "\x89PNG" the hex escape ends before
  // the P, which is no hex digit, so the literal is the four bytes a PNG file begins with.
  Case const cases[] = {
      {nullptr, ".cube", "LUT_3D_SIZE 2\n"},
      {"", ".cube", "LUT_3D_SIZE 2\n"},
      {"cube", ".cube", "LUT_3D_SIZE 2\n"},
      {"cube-resolve", ".cube", ""},
      {"cube-affinity", ".cube", ""},
      {"cube-captureone", ".cube", ""},
      {"3dl", ".3dl", "0 1023\n"},
      {"csv", ".csv", ""},
      {"hald", ".png", "\x89PNG"},
      {"unity-strip", ".png", "\x89PNG"},
      {"xmp", ".xmp", ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.format != nullptr ? c.format : "null");
    BakeOutcome const out = bake(patch.get(), 2, 1, c.format);
    ASSERT_EQ(out.code, VELTO_OK) << out.message;
    EXPECT_EQ(out.extension, c.extension);
    EXPECT_FALSE(out.bytes.empty());
    EXPECT_TRUE(out.bytes.starts_with(c.start)) << out.bytes.substr(0, 40);
  }
}

TEST_F(CapiBakeTest, CubeAndThreeDlOfAnInvertedLinearCube) {
  // A German locale writes decimals with a comma. The expected text has points, so a writer that
  // followed the process locale would give "1,000000" and fail here.
  testing::GermanProcessLocale const german;
  // For example, the second .cube row is the input red 1, green 0, blue 0, which inverts to 0 1 1.
  std::unique_ptr<velto_patch> patch = load(kInvertPatch);
  // Red runs fastest in .cube, slowest in .3dl.
  EXPECT_EQ(bake(patch.get(), 2, 1, "cube").bytes,
            "LUT_3D_SIZE 2\n"
            "1.000000 1.000000 1.000000\n"
            "0.000000 1.000000 1.000000\n"
            "1.000000 0.000000 1.000000\n"
            "0.000000 0.000000 1.000000\n"
            "1.000000 1.000000 0.000000\n"
            "0.000000 1.000000 0.000000\n"
            "1.000000 0.000000 0.000000\n"
            "0.000000 0.000000 0.000000\n");
  // The first line lists the input positions of the two grid points, and the rows scale 1.0 to
  // 4095. Blue runs fastest, so the second row is the input 0 0 1, inverted to 1 1 0 and written
  // as 4095 4095 0.
  EXPECT_EQ(bake(patch.get(), 2, 1, "3dl").bytes,
            "0 1023\n"
            "4095 4095 4095\n"
            "4095 4095 0\n"
            "4095 0 4095\n"
            "4095 0 0\n"
            "0 4095 4095\n"
            "0 4095 0\n"
            "0 0 4095\n"
            "0 0 0\n");
}

TEST_F(CapiBakeTest, SizesBelowOneBakeThirtyThreePoints) {
  std::unique_ptr<velto_patch> patch = load(kInvertPatch);
  for (int const size : {0, -5}) {
    BakeOutcome const out = bake(patch.get(), size, 0, "cube");
    ASSERT_EQ(out.code, VELTO_OK) << out.message;
    // The line break in the expected start matters: without it a size such as 330 would pass too.
    EXPECT_TRUE(out.bytes.starts_with("LUT_3D_SIZE 33\n")) << size;
  }
}

TEST_F(CapiBakeTest, ChecksComeInOrderWithTheirCodes) {
  std::unique_ptr<velto_patch> invert = load(kInvertPatch);
  // An inverter with nothing feeding it: the patch loads, but has no picture input to bake from.
  std::unique_ptr<velto_patch> noInput = load(patchDocument(node(2, "velto.filter.invert")));
  // A host mask output is no target for a bake, so this patch has an input and still counts as
  // having no output.
  std::unique_ptr<velto_patch> noOutput =
      load(patchDocument(node(1, "velto.io.fileinput") + "," + node(2, "velto.io.hostmaskout"), link(1, 0, 2, 0)));
  // A blurred pixel depends on its neighbours as well as on its own colour, so no table from
  // colour to colour can stand for this patch. The inverter after it gives the patch an ordinary
  // end, which leaves the blur as the reason for the refusal.
  std::unique_ptr<velto_patch> blurred =
      load(patchDocument(node(1, "velto.io.fileinput") + "," +
                             node(2, "velto.filter.boxblur", R"("radius":{"t":"float","v":3})") + "," +
                             node(3, "velto.filter.invert"),
                         link(1, 0, 2, 0) + "," + link(2, 0, 3, 0)));
  struct Case {
    // Borrowed from the owners above; null in the row that tests a missing patch.
    velto_patch* patch;
    char const* format;
    int code;
    std::string message;  // the whole message, or its start for code 10
  };
  // Format names have to match exactly: neither the capital in "Cube" nor the trailing space in
  // "cube " is forgiven.
  Case const cases[] = {
      {nullptr, nullptr, VELTO_ERR_INVALID_ARGUMENT, "patch/size_out darf nicht NULL sein"},
      // The format name is checked before the patch's nodes.
      {noInput.get(), "Cube", VELTO_ERR_INVALID_ARGUMENT, "Unbekanntes LUT-Format: Cube"},
      {invert.get(), "cube ", VELTO_ERR_INVALID_ARGUMENT, "Unbekanntes LUT-Format: cube "},
      {noInput.get(), nullptr, VELTO_ERR_NO_FILE_INPUT, "Kein velto.io.fileinput im geladenen Patch gefunden"},
      {noOutput.get(), nullptr, VELTO_ERR_NO_OUTPUT, "Kein Ausgabeziel im geladenen Patch gefunden"},
      {blurred.get(), nullptr, VELTO_ERR_EVALUATION, "nicht backbar: "},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.message);
    // The test call has to predict the real bake, so both must give the same code and message for
    // each row.
    for (bool const testMode : {true, false}) {
      BakeOutcome const out = testMode ? check(c.patch, c.format) : bake(c.patch, 2, 0, c.format);
      EXPECT_EQ(out.code, c.code);
      EXPECT_TRUE(out.message.starts_with(c.message)) << out.message;
      EXPECT_TRUE(out.bytes.empty());
    }
  }
  // The prefix alone would tell the user nothing; some reason has to follow it.
  EXPECT_GT(check(blurred.get()).message.size(), std::string("nicht backbar: ").size());

  // Data without a size: refused before anything else.
  std::uint8_t* data = nullptr;
  velto_error* err = nullptr;
  // The patch is valid here, so the message it shares with the null patch can only be about the
  // missing size pointer.
  EXPECT_EQ(velto_patch_bake_lut(invert.get(), 2, 0, nullptr, nullptr, &data, nullptr, nullptr, &err),
            VELTO_ERR_INVALID_ARGUMENT);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err->message, "patch/size_out darf nicht NULL sein");
  velto_error_free(err);
  EXPECT_EQ(data, nullptr);
}

TEST_F(CapiBakeTest, TestModeWritesNothingAndLeavesThePatchAlone) {
  std::unique_ptr<velto_patch> patch = load(kInvertPatch);
  // A marker that is only compared, never read through or freed. Had the call cleared or set the
  // pointer, the comparison below would show it; the length of 77 serves the same purpose.
  char* ext = reinterpret_cast<char*>(0x1);
  std::size_t length = 77;
  velto_error* err = nullptr;
  EXPECT_EQ(velto_patch_bake_lut(patch.get(), 33, 0, nullptr, nullptr, nullptr, &length, &ext, &err), VELTO_OK);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(ext, reinterpret_cast<char*>(0x1));
  EXPECT_EQ(check(patch.get()).code, VELTO_OK);

  // A bake is no run: run id, phase and the last run's results stay.
  std::uint64_t const runId = patch->runId;
  // Uses a real bake, since the test call above does not evaluate into a file and would prove
  // less.
  ASSERT_EQ(bake(patch.get(), 2, 0, "csv").code, VELTO_OK);
  EXPECT_EQ(patch->runId, runId);
  // The patch has never been processed, so it must still be idle.
  EXPECT_EQ(patch->phase, VELTO_PHASE_IDLE);
}

TEST_F(CapiBakeTest, ACancelBeforeTheBakeDoesNotStopIt) {
  std::unique_ptr<velto_patch> patch = load(kInvertPatch);
  // What the add-on's processCancel does while no run is going.
  patch->cancelRequested.store(true);
  // The cancel flag is still set when the bake starts. If the bake heeded it, a cancel left over
  // from an idle moment would make the next bake fail.
  BakeOutcome const out = bake(patch.get(), 2, 1, "cube");
  EXPECT_EQ(out.code, VELTO_OK) << out.message;
  EXPECT_TRUE(out.bytes.starts_with("LUT_3D_SIZE 2\n"));
}

TEST_F(CapiBakeTest, TheTitleReachesTheFile) {
  std::unique_ptr<velto_patch> patch = load(kInvertPatch);
  BakeOutcome const out = bake(patch.get(), 2, 0, "cube", "Negativ");
  ASSERT_EQ(out.code, VELTO_OK) << out.message;
  EXPECT_NE(out.bytes.find("Negativ"), std::string::npos);
}

TEST_F(CapiBakeTest, ATitleWithALineBreakStillGivesAFileThatReadsBack) {
  std::unique_ptr<velto_patch> patch = load(kInvertPatch);
  for (char const* format : {"cube", "cube-resolve"}) {
    SCOPED_TRACE(format);
    // Written as it is, the break would leave "zwei" on a line of its own, which is neither a
    // keyword nor a row of numbers.
    BakeOutcome const out = bake(patch.get(), 2, 0, format, "Negativ\nzwei");
    ASSERT_EQ(out.code, VELTO_OK) << out.message;
    std::vector<std::uint8_t> const bytes(out.bytes.begin(), out.bytes.end());
    core::LutFileInfo info;
    std::string error;
    // Both variants are read with the one Cube reader, so the dialect must stay readable as plain
    // .cube.
    std::optional<core::Lut3d> const back = core::decodeLutFile(bytes, core::LutFileFormat::Cube, {}, &info, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->size, 2);
    // The break is dropped, not replaced by a space.
    EXPECT_EQ(info.title, "Negativzwei");
  }
}

// --- containers ------------------------------------------------------------

std::string containerJson(std::string const& path) {
  std::size_t length = 0;
  velto_error* err = nullptr;
  char* text = velto_container_read(path.c_str(), &length, &err);
  EXPECT_EQ(err, nullptr);
  // No JSON text equals this marker, so a null result fails the caller's comparison instead of
  // crashing it.
  if (text == nullptr) return "<null>";
  std::string const out(text, length);
  // The reported length leaves out the terminator, and the text holds no zero byte before it.
  EXPECT_EQ(std::strlen(text), length);
  std::free(text);
  return out;
}

// Compared as whole text, so the order of the keys and the spelling 1.0 count as well. Hash and
// node id are strings because JSON readers that use doubles lose whole numbers above 2^53.
constexpr char kNoContainer[] =
    R"({"isContainer":false,"originalHash":"0","originalPage":null,"originalScale":1.0,"patchJson":null,)"
    R"("sourceNodeId":"0","version":""})";

// Has no context of its own, because reading a container takes nothing but a path.
class CapiContainerTest : public ::testing::Test {
 protected:
  std::string at(char const* name) const { return (folder_.path() / name).string(); }

  // A 3 x 2 PNG whose XMP packet holds `metadata`.
  void writePng(std::string const& path, nodes::detail::OutputMetadata const* metadata) {
    nodes::detail::ImageWriteOptions options;
    options.format = 1;
    // Only borrowed: the metadata has to live until the write returns. Null writes a picture
    // without a container.
    options.metadata = metadata;
    std::string error;
    // A failed ASSERT leaves only this helper; the calling test carries on and then fails on the
    // unreadable file.
    ASSERT_TRUE(nodes::detail::writeImageFile(
        testing::makeImage(pool_, 3, 2, 4, [](int x, int, int) { return 0.1f * static_cast<float>(x); }), path,
        options, error))
        << error;
  }

  testing::TempFolder folder_{"capi_container"};
  core::BufferPool pool_;
};

TEST_F(CapiContainerTest, PlainAndMissingFilesAreNoContainers) {
  writePng(at("plain.png"), nullptr);
  EXPECT_EQ(containerJson(at("plain.png")), kNoContainer);
  EXPECT_EQ(containerJson(at("missing.png")), kNoContainer);
  EXPECT_EQ(containerJson(folder_.path().string()), kNoContainer);

  // A null path is a caller's mistake and gives null with an error record, unlike the missing file
  // and the folder above, which give the default JSON and no error.
  velto_error* err = nullptr;
  EXPECT_EQ(velto_container_read(nullptr, nullptr, &err), nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, VELTO_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(err->message, "path darf nicht NULL sein");
  velto_error_free(err);
}

TEST_F(CapiContainerTest, APngExportedWithItsPatchReportsIt) {
  velto_context_options options{2};
  // Declared before the patch, so that the patch is destroyed first.
  std::unique_ptr<velto_context, ContextDeleter> ctx(velto_context_create(&options));
  testing::registerCapiTestNodes(ctx.get());
  std::string const document = patchDocument(
      node(1, "velto.io.fileinput") + "," +
          node(2, "velto.io.fileoutput",
               R"("file":{"t":"string","v":"out.png"},"format":{"t":"int","v":1},)"
               R"("embedPatch":{"t":"bool","v":true})"),
      link(1, 0, 2, 0));
  std::unique_ptr<velto_patch> patch(velto_patch_load(ctx.get(), document.data(), document.size(), nullptr, nullptr));
  ASSERT_NE(patch, nullptr);
  std::uint64_t const exporter = patch->fileNodeIds.at(2);
  // The request has to come before the run, because get_export hands out only what the last run
  // produced.
  ASSERT_EQ(velto_patch_request_outputs(patch.get(), &exporter, 1, nullptr), VELTO_OK);
  // 4 x 3 pixels with 3 channels of one byte each, 36 bytes in all.
  std::vector<std::uint8_t> bytes(4 * 3 * 3, 90);
  velto_image const in = testing::hostImage(bytes, 4, 3, 3, 8);
  velto_image out{};
  ASSERT_EQ(velto_patch_process(patch.get(), &in, &out, nullptr), VELTO_OK);
  std::free(out.data);
  std::uint8_t* png = nullptr;
  std::size_t size = 0;
  ASSERT_EQ(velto_patch_get_export(patch.get(), exporter, &png, &size, nullptr, nullptr), VELTO_OK);
  std::string const file = at("embedded.png");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before containerJson opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<char const*>(png), static_cast<std::streamsize>(size));
  std::free(png);

  nlohmann::json const json = nlohmann::json::parse(containerJson(file));
  EXPECT_EQ(json["isContainer"], true);
  // The patch is embedded as text and must come back byte for byte, not merely as equal JSON.
  EXPECT_EQ(json["patchJson"], document);
  EXPECT_EQ(json["originalPage"], nullptr);
  EXPECT_EQ(json["originalScale"], 1.0);
  EXPECT_EQ(json["originalHash"], "0");
}

TEST_F(CapiContainerTest, RecordedPagesAndInvalidUtf8Text) {
  // Guards the scale: it must be written as 0.5, not 0,5.
  testing::GermanProcessLocale const german;
  nodes::detail::OutputMetadata metadata;
  nodes::detail::ContainerPayload payload;
  // The two bytes C3 BC are valid UTF-8 for one letter and must come through unchanged.
  payload.patchJson = "{\"a\":\"\xC3\xBC\"}";
  // FF and FE can't occur in UTF-8; each becomes its own replacement character, EF BF BD. The
  // literal is split because the escape \xFE would otherwise take in the 2 that follows.
  payload.version = "1.\xFF\xFE" "2";
  payload.originalPage = 2;
  payload.originalScale = 0.5;
  // The largest 64-bit value, 2^64 - 1, which a double could not hold exactly.
  payload.originalHash = 18446744073709551615ull;
  payload.sourceNodeId = 42;
  metadata.container = payload;
  writePng(at("foreign.png"), &metadata);
  EXPECT_EQ(containerJson(at("foreign.png")),
            "{\"isContainer\":true,\"originalHash\":\"18446744073709551615\",\"originalPage\":2,"
            "\"originalScale\":0.5,\"patchJson\":\"{\\\"a\\\":\\\"\xC3\xBC\\\"}\",\"sourceNodeId\":\"42\","
            "\"version\":\"1.\xEF\xBF\xBD\xEF\xBF\xBD" "2\"}");

  // Without a recorded page, hash, scale and node keep their defaults.
  payload.originalPage = 0;
  payload.version = "v";
  // A continuation byte with no lead byte before it, so it becomes a single replacement character.
  payload.patchJson = "\x80";
  // The metadata holds a copy of the payload, so changes to the payload reach the file only when
  // it is assigned again.
  metadata.container = payload;
  writePng(at("nopage.png"), &metadata);
  // The payload still carries the scale 0.5, the large hash and node 42 from above; page 0 alone
  // makes the reader report the defaults.
  EXPECT_EQ(containerJson(at("nopage.png")),
            "{\"isContainer\":true,\"originalHash\":\"0\",\"originalPage\":null,\"originalScale\":1.0,"
            "\"patchJson\":\"\xEF\xBF\xBD\",\"sourceNodeId\":\"0\",\"version\":\"v\"}");
}

// --- image pages -----------------------------------------------------------

struct PageOutcome {
  int code = -1;
  std::string message;
  // On success the pixel buffer belongs to the test, which releases it with free.
  velto_image image{};
};

PageOutcome loadPage(std::string const& path, int page, int channels, int depth) {
  PageOutcome outcome;
  outcome.image.scale = 0.25f;  // not the call's to change
  velto_error* err = nullptr;
  outcome.code = velto_load_image_page(path.c_str(), page, channels, depth, &outcome.image, &err);
  if (err != nullptr) outcome.message = err->message;
  velto_error_free(err);
  return outcome;
}

TEST(CapiImagePageTest, ArgumentAndDecodeErrors) {
  struct Case {
    std::string path;
    int page, channels, depth;
    int code;
    std::string message;
  };
  std::string const argument = "path/out darf nicht NULL sein, page muss >= 1 sein";
  std::string const format = "req_channels muss 3|4, req_depth muss 8|16 sein";
  // None of these files exists, yet the first four rows report an argument error: the arguments
  // are checked before the file is opened.
  Case const cases[] = {
      {"/nonexistent/a.png", 0, 4, 8, VELTO_ERR_INVALID_ARGUMENT, argument},
      {"/nonexistent/a.png", -3, 4, 8, VELTO_ERR_INVALID_ARGUMENT, argument},
      {"/nonexistent/a.png", 1, 2, 8, VELTO_ERR_INVALID_ARGUMENT, format},
      {"/nonexistent/a.png", 1, 4, 12, VELTO_ERR_INVALID_ARGUMENT, format},
      {"/nonexistent/a.png", 1, 4, 8, VELTO_ERR_DECODE, ""},
  };
  for (Case const& c : cases) {
    PageOutcome const out = loadPage(c.path, c.page, c.channels, c.depth);
    EXPECT_EQ(out.code, c.code) << c.message;
    EXPECT_TRUE(out.message.starts_with(c.message)) << out.message;
    // The decoder's wording is left open, but there has to be some.
    EXPECT_FALSE(out.message.empty());
    EXPECT_EQ(out.image.data, nullptr);
  }
  velto_image image{};
  // The other arguments are valid in both calls, so the null pointer alone is refused. Passing no
  // error pointer is allowed; the code still tells the outcome.
  EXPECT_EQ(velto_load_image_page(nullptr, 1, 4, 8, &image, nullptr), VELTO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(velto_load_image_page("/nonexistent/a.png", 1, 4, 8, nullptr, nullptr), VELTO_ERR_INVALID_ARGUMENT);
}

TEST(CapiImagePageTest, LinearSamplesComeBackSrgbEncoded) {
  testing::TempFolder const folder("capi_page");
  std::string const path = (folder.path() / "grey.exr").string();
  core::BufferPool pool;
  // Pixel 0: linear 0.18, pixel 1: 1.5, pixel 2: -0.5; alpha 0.5 throughout.
  float const values[] = {0.18f, 1.5f, -0.5f};
  nodes::detail::ImageWriteOptions options;
  options.format = 9;
  options.exrDepth = 1;
  std::string error;
  ASSERT_TRUE(nodes::detail::writeImageFile(
      testing::makeImage(pool, 3, 1, 4, [&](int x, int, int c) { return c == 3 ? 0.5f : values[x]; }), path,
      options, error))
      << error;

  PageOutcome eight = loadPage(path, 1, 4, 8);
  ASSERT_EQ(eight.code, VELTO_OK) << eight.message;
  EXPECT_EQ(eight.image.width, 3);
  EXPECT_EQ(eight.image.height, 1);
  EXPECT_EQ(eight.image.channels, 4);
  EXPECT_EQ(eight.image.depth, 8);
  EXPECT_EQ(eight.image.scale, 0.25f);
  // 3 pixels x 4 channels x 1 byte.
  ASSERT_EQ(eight.image.data_size, 12u);
  // Linear 0.18 encodes to about 0.461, and 0.461 x 255 rounds to 118. 1.5 is clamped to 255 and
  // -0.5 to 0. Alpha is scaled without the curve: 0.5 x 255 = 127.5 rounds to 128, where the curve
  // would have given about 188.
  EXPECT_EQ(std::vector<std::uint8_t>(eight.image.data, eight.image.data + 12),
            (std::vector<std::uint8_t>{118, 118, 118, 128, 255, 255, 255, 128, 0, 0, 0, 128}));
  std::free(eight.image.data);

  PageOutcome deep = loadPage(path, 1, 3, 16);
  ASSERT_EQ(deep.code, VELTO_OK) << deep.message;
  // 3 pixels x 3 channels x 2 bytes; asking for three channels drops the alpha.
  ASSERT_EQ(deep.image.data_size, 18u);
  std::uint16_t words[9];
  // The image hands out bytes, so they are copied into 16-bit words instead of being read through
  // a cast pointer.
  std::memcpy(words, deep.image.data, sizeof words);
  // With three channels per pixel, word 3 is the red of pixel 1 (1.5, clamped to the top) and word
  // 6 the red of pixel 2 (-0.5, clamped to 0).
  EXPECT_EQ(words[3], 65535);
  EXPECT_EQ(words[6], 0);
  std::free(deep.image.data);

  PageOutcome alpha = loadPage(path, 1, 4, 16);
  ASSERT_EQ(alpha.code, VELTO_OK) << alpha.message;
  std::uint16_t first[4];
  std::memcpy(first, alpha.image.data, sizeof first);
  // Alpha stays linear at 16 bits too: 0.5 x 65535 = 32767.5, rounded up.
  EXPECT_EQ(first[3], 32768);
  std::free(alpha.image.data);
}

}  // namespace
}  // namespace velto::capi
