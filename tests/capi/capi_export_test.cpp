// Export recipes through processing: the run's private folder, the bytes
// handed back, the graph put back afterwards, on success and on failure.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "capi/context.h"
#include "capi/patch.h"
#include "capi/velto.h"
#include "engine/patch_loader.h"
#include "runtime/node_registry.h"
#include "tests/capi/capi_test_nodes.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_folder.h"

namespace velto::capi {
namespace {

namespace fs = std::filesystem;
using testing::link;
using testing::node;
using testing::patchDocument;

struct ContextDeleter {
  void operator()(velto_context* c) const { velto_context_destroy(c); }
};

std::string fileParam(std::string const& path, int format) {
  return R"("file":{"t":"string","v":")" + path + R"("},"format":{"t":"int","v":)" + std::to_string(format) + "}";
}

std::string textParam(velto_patch const& patch, std::uint64_t node, char const* key) {
  std::optional<runtime::ParamValue> const value = patch.graph->param(node, key);
  auto const* text = value ? std::get_if<std::string>(&*value) : nullptr;
  return text != nullptr ? *text : std::string();
}

// The export with node id `node` in an outputs list.
nlohmann::json exportEntry(std::string const& outputs, std::uint64_t node) {
  nlohmann::json const list = nlohmann::json::parse(outputs);
  for (nlohmann::json const& entry : list["exports"]) {
    if (entry["nodeId"] == node) return entry;
  }
  ADD_FAILURE() << "no export " << node << " in " << outputs;
  return nlohmann::json::object();
}

class CapiExportTest : public ::testing::Test {
 protected:
  CapiExportTest() {
    velto_context_options options{2};
    ctx_.reset(velto_context_create(&options));
    testing::registerCapiTestNodes(ctx_.get());
  }
  std::unique_ptr<velto_patch> load(std::string const& json) {
    std::unique_ptr<velto_patch> patch(velto_patch_load(ctx_.get(), json.data(), json.size(), nullptr, nullptr));
    EXPECT_NE(patch, nullptr);
    return patch;
  }

  int process(velto_patch* patch, std::string* message = nullptr) {
    std::vector<std::uint8_t> bytes(6 * 4 * 3, 77);
    velto_image const in = testing::hostImage(bytes, 6, 4, 3, 8);
    velto_image out{};
    velto_error* err = nullptr;
    int const code = velto_patch_process(patch, &in, &out, &err);
    if (message != nullptr) *message = err != nullptr ? err->message : "";
    velto_error_free(err);
    std::free(out.data);
    return code;
  }

  int paramPort(std::string const& type, std::string const& key) const {
    return testing::paramPort(ctx_.get(), type, key);
  }

  std::string outputsJson(velto_patch* patch) {
    std::unique_ptr<char, decltype(&std::free)> text(velto_patch_outputs_json(patch, "de", nullptr), &std::free);
    return text ? std::string(text.get()) : std::string();
  }

  // The bytes and extension of an export of the last run; the message and
  // code when there are none.
  struct Fetched {
    int code = -1;
    std::string bytes;
    std::string extension;
    std::string message;
  };
  static Fetched fetch(velto_patch* patch, std::uint64_t node) {
    Fetched fetched;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    char* ext = nullptr;
    velto_error* err = nullptr;
    fetched.code = velto_patch_get_export(patch, node, &data, &size, &ext, &err);
    if (data != nullptr) fetched.bytes.assign(reinterpret_cast<char const*>(data), size);
    if (ext != nullptr) fetched.extension = ext;
    if (err != nullptr) fetched.message = err->message;
    std::free(data);
    std::free(ext);
    velto_error_free(err);
    return fetched;
  }

  // Requests the export alone, runs the patch and checks that the bytes begin
  // with `start` and that get_export and the outputs list name `extension`,
  // the list with the format label `format`.
  void expectExport(velto_patch* patch, std::uint64_t out, std::string_view start, char const* extension,
                    char const* format) {
    ASSERT_EQ(velto_patch_request_outputs(patch, &out, 1, nullptr), 0);
    ASSERT_EQ(process(patch), 0);
    Fetched const fetched = fetch(patch, out);
    ASSERT_EQ(fetched.code, 0) << fetched.message;
    EXPECT_TRUE(fetched.bytes.starts_with(start)) << fetched.bytes.substr(0, 4);
    EXPECT_EQ(fetched.extension, extension);
    nlohmann::json const after = exportEntry(outputsJson(patch), out);
    EXPECT_EQ(after["extension"], extension) << after;
    EXPECT_EQ(after["format"], format) << after;
  }

  testing::TempFolder folder_{"capi_export"};
  fs::path const tmp_ = folder_.path();
  std::unique_ptr<velto_context, ContextDeleter> ctx_;
};

TEST_F(CapiExportTest, RecipesWriteIntoOnePrivateFolderThatIsGoneAfterTheRun) {
  std::string const keep = (tmp_ / "keep.png").string();
  std::unique_ptr<velto_patch> patch = load(patchDocument(
      node(1, "velto.io.fileinput") + "," + node(2, "velto.io.fileoutput", fileParam(keep, 1)) + "," +
          node(3, "velto.io.fileoutput", fileParam("result.jpg", 0)) + "," +
          node(4, "velto.io.fileoutput", fileParam("off.png", 1) + R"(,"enable":{"t":"bool","v":false})"),
      link(1, 0, 2, 0) + "," + link(1, 0, 3, 0) + "," + link(1, 0, 4, 0)));
  std::uint64_t const png = patch->fileNodeIds.at(2);
  std::uint64_t const jpg = patch->fileNodeIds.at(3);
  std::uint64_t const off = patch->fileNodeIds.at(4);
  std::vector<std::uint64_t> const request{png, jpg, off};
  ASSERT_EQ(velto_patch_request_outputs(patch.get(), request.data(), request.size(), nullptr), 0);

  testing::EnvGuard tmpdir("TMPDIR", tmp_.c_str());
  ASSERT_EQ(process(patch.get()), 0);
  EXPECT_TRUE(fs::is_empty(tmp_));  // the folder and its files are gone; keep.png was never written
  EXPECT_EQ(textParam(*patch, png, "file"), keep);
  EXPECT_EQ(textParam(*patch, jpg, "file"), "result.jpg");

  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  char* ext = nullptr;
  ASSERT_EQ(velto_patch_get_export(patch.get(), png, &data, &size, &ext, nullptr), 0);
  ASSERT_GT(size, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data) + 1, 3), "PNG");
  EXPECT_EQ(std::string(ext), ".png");
  std::free(data);
  std::free(ext);
  ASSERT_EQ(velto_patch_get_export(patch.get(), jpg, &data, &size, &ext, nullptr), 0);
  ASSERT_GT(size, 2u);
  EXPECT_EQ(data[0], 0xFF);
  EXPECT_EQ(data[1], 0xD8);
  EXPECT_EQ(std::string(ext), ".jpg");
  std::free(data);
  std::free(ext);
  EXPECT_EQ(patch->lastExportExtensions.at(off), ".png");

  velto_error* err = nullptr;
  EXPECT_EQ(velto_patch_get_export(patch.get(), off, &data, &size, nullptr, &err), 10);
  ASSERT_NE(err, nullptr);
  EXPECT_FALSE(std::string(err->message).empty());
  velto_error_free(err);
}

TEST_F(CapiExportTest, AConnectedFormatGivesTheRecipeAndTheExtensionOfWhatTheRunWrote) {
  // A file output whose "format" comes from an integer value node: the bytes,
  // the extension get_export hands out and the outputs list after the run all
  // follow the format the run used; before any run the list says that a
  // connection decides it.
  struct Case {
    int stored;
    long long connected;
    std::string_view start;  // how the bytes begin
    char const* extension;
    char const* format;
  };
  Case const cases[] = {
      {0, 2, "\xFF\xD8", ".jpg", "JPEG"},
      {2, 0, "\x89PNG", ".png", ""},  // from the extension of "a.png", not from the stored JPEG
      {0, 7, "II*", ".tif", "TIFF (16 Bit)"},
      {0, 99, "RIFF", ".webp", "WebP (verlustfrei)"},  // the engine takes the last option
  };
  int const formatPort = paramPort("velto.io.fileoutput", "format");
  testing::EnvGuard tmpdir("TMPDIR", tmp_.c_str());
  for (Case const& c : cases) {
    SCOPED_TRACE(c.connected);
    std::unique_ptr<velto_patch> patch = load(patchDocument(
        node(1, "velto.io.fileinput") + "," + node(2, "velto.io.fileoutput", fileParam("a.png", c.stored)) + "," +
            node(3, "velto.value.integer", R"("value":{"t":"int","v":)" + std::to_string(c.connected) + "}"),
        link(1, 0, 2, 0) + "," + link(3, 0, 2, formatPort)));
    std::uint64_t const out = patch->fileNodeIds.at(2);
    nlohmann::json const before = exportEntry(outputsJson(patch.get()), out);
    EXPECT_EQ(before.value("formatConnected", false), true) << before;
    expectExport(patch.get(), out, c.start, c.extension, c.format);
    nlohmann::json const after = exportEntry(outputsJson(patch.get()), out);
    EXPECT_EQ(after.value("formatConnected", false), true) << after;
  }
}

TEST_F(CapiExportTest, AConnectedPathNamesTheFormatAndExtensionOfWhatTheRunWrote) {
  // An export whose "path" input a text feeds writes, in a host's hands, to
  // that text's file (velto-run does so): where the format comes from the
  // file name, the bytes, the extension get_export hands out and the outputs
  // list after the run follow that file's name, not the stored "file".
  struct Case {
    std::string exportNode;  // node 2, its path fed by node 3
    char const* path;
    std::string moreNodes;  // further nodes and links, each after a comma, or none
    std::string moreLinks;
    std::string_view start;
    char const* extension;
    char const* format;
  };
  std::string const output = "velto.io.fileoutput";
  std::string const zero = "," + node(4, "velto.value.integer", R"("value":{"t":"int","v":0})");
  std::string const feedsFormat = "," + link(4, 0, 2, paramPort(output, "format"));
  Case const cases[] = {
      {node(2, output, fileParam("a.png", 0)), "out.jpg", "", "", "\xFF\xD8", ".jpg", ""},
      {node(2, output, fileParam("a.jpg", 0)), "out.tif", "", "", "II*", ".tif", ""},
      {node(2, output, fileParam("a.png", 0)), "OUT.JPEG", "", "", "\xFF\xD8", ".jpeg", ""},
      // A name the writer does not know gives PNG, as for a stored one.
      {node(2, output, fileParam("a.jpg", 0)), "out.xyz", "", "", "\x89PNG", ".png", ""},
      // A stored format decides whatever the name.
      {node(2, output, fileParam("a.png", 2)), "out.tif", "", "", "\xFF\xD8", ".jpg", "JPEG"},
      // A format fed 0 takes the connected name, not the stored one.
      {node(2, output, fileParam("a.jpg", 2)), "out.png", zero, feedsFormat, "\x89PNG", ".png", ""},
  };
  testing::EnvGuard tmpdir("TMPDIR", tmp_.c_str());
  for (Case const& c : cases) {
    SCOPED_TRACE(c.exportNode + " " + c.path + c.moreLinks);
    std::unique_ptr<velto_patch> patch = load(patchDocument(
        node(1, "velto.io.fileinput") + "," + c.exportNode + "," +
            node(3, "velto.text.value", R"("text":{"t":"string","v":")" + std::string(c.path) + R"("})") +
            c.moreNodes,
        link(1, 0, 2, 0) + "," + link(3, 0, 2, 1) + c.moreLinks));
    expectExport(patch.get(), patch->fileNodeIds.at(2), c.start, c.extension, c.format);
  }
}

TEST_F(CapiExportTest, AConnectedPathMadeFromThePictureIsReadWithThePicture) {
  // The path is a similarity hash of the host's picture: sixteen hex digits,
  // a name without an extension the writer knows, so the file output writes
  // PNG, as for such a stored name, not the JPEG its stored "a.jpg" asks.
  testing::EnvGuard tmpdir("TMPDIR", tmp_.c_str());
  std::unique_ptr<velto_patch> patch = load(patchDocument(
      node(1, "velto.io.fileinput") + "," + node(2, "velto.io.fileoutput", fileParam("a.jpg", 0)) + "," +
          node(3, "velto.analyze.similar"),
      link(1, 0, 2, 0) + "," + link(1, 0, 3, 0) + "," + link(3, 2, 2, 1)));
  expectExport(patch.get(), patch->fileNodeIds.at(2), "\x89PNG", ".png", "");
}

TEST_F(CapiExportTest, AConnectedPathNamesTheExtensionOfARawFileSave) {
  testing::EnvGuard tmpdir("TMPDIR", tmp_.c_str());
  std::unique_ptr<velto_patch> patch = load(patchDocument(
      node(1, "velto.io.fileinput") + "," +
          node(2, "velto.text.value", R"("text":{"t":"string","v":"hello"})") + "," +
          node(3, "velto.convert.texttofile") + "," +
          node(4, "velto.io.filesave", R"("file":{"t":"string","v":"a.bin"})") + "," +
          node(5, "velto.text.value", R"("text":{"t":"string","v":"notes.TXT"})"),
      link(2, 0, 3, 0) + "," + link(3, 0, 4, 0) + "," + link(5, 0, 4, 1)));
  std::uint64_t const save = patch->fileNodeIds.at(4);
  EXPECT_EQ(exportEntry(outputsJson(patch.get()), save)["extension"], ".bin");  // before a run: the stored name
  ASSERT_EQ(velto_patch_request_outputs(patch.get(), &save, 1, nullptr), 0);
  ASSERT_EQ(process(patch.get()), 0);
  Fetched const fetched = fetch(patch.get(), save);
  ASSERT_EQ(fetched.code, 0) << fetched.message;
  EXPECT_EQ(fetched.bytes, "hello");
  EXPECT_EQ(fetched.extension, ".txt");
  EXPECT_EQ(exportEntry(outputsJson(patch.get()), save)["extension"], ".txt");
}

TEST_F(CapiExportTest, AConnectedSwitchIsListedAsTheRunReadIt) {
  // Before a run an export whose "enable" a connection feeds is listed as
  // enabled and decided by the connection, whatever its stored value; after
  // the run it is listed with the value the run read, which is what the run
  // produced. An export without a connected switch keeps its stored value and
  // no such mark.
  struct Case {
    bool stored;
    bool switched;
  };
  Case const cases[] = {{false, true}, {true, false}, {true, true}, {false, false}};
  int const enablePort = paramPort("velto.io.fileoutput", "enable");
  testing::EnvGuard tmpdir("TMPDIR", tmp_.c_str());
  for (Case const& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " switched " + std::to_string(c.switched));
    std::string const stored = R"(,"enable":{"t":"bool","v":)" + std::string(c.stored ? "true" : "false") + "}";
    std::unique_ptr<velto_patch> patch = load(patchDocument(
        node(1, "velto.io.fileinput") + "," + node(2, "velto.io.fileoutput", fileParam("a.png", 1) + stored) + "," +
            node(3, "velto.value.bool", R"("value":{"t":"bool","v":)" + std::string(c.switched ? "true" : "false") +
                                            "}") +
            "," + node(4, "velto.io.fileoutput", fileParam("b.png", 1) + stored),
        link(1, 0, 2, 0) + "," + link(3, 0, 2, enablePort) + "," + link(1, 0, 4, 0)));
    std::uint64_t const out = patch->fileNodeIds.at(2);
    std::uint64_t const plain = patch->fileNodeIds.at(4);
    nlohmann::json const before = exportEntry(outputsJson(patch.get()), out);
    EXPECT_EQ(before["enabled"], true) << before;
    EXPECT_EQ(before.value("enableConnected", false), true) << before;

    std::vector<std::uint64_t> const request{out, plain};
    ASSERT_EQ(velto_patch_request_outputs(patch.get(), request.data(), request.size(), nullptr), 0);
    ASSERT_EQ(process(patch.get()), 0);
    Fetched const fetched = fetch(patch.get(), out);
    EXPECT_EQ(fetched.code, c.switched ? 0 : 10) << fetched.message;
    if (!c.switched) {
      EXPECT_EQ(fetched.message, "Export übersprungen: Bedingung „Aktiv“ ist falsch.");
    }
    std::string const list = outputsJson(patch.get());
    nlohmann::json const after = exportEntry(list, out);
    EXPECT_EQ(after["enabled"], c.switched) << after;
    EXPECT_EQ(after.value("enableConnected", false), true) << after;
    nlohmann::json const unconnected = exportEntry(list, plain);
    EXPECT_EQ(unconnected["enabled"], c.stored) << unconnected;
    EXPECT_FALSE(unconnected.contains("enableConnected")) << unconnected;
    EXPECT_EQ(fetch(patch.get(), plain).code, c.stored ? 0 : 10);
  }
}

TEST_F(CapiExportTest, ARecipeThatWritesNothingSilentlyGetsItsOwnMessage) {
  // The real file-save node writes, warns or fails; a recipe that ends
  // silently is a stand-in under its id, so the patch is loaded as
  // velto_patch_load would, but against a registry of stand-ins (which
  // outlives the patch).
  runtime::NodeRegistry standIns;
  ASSERT_TRUE(testing::registerCapiTestNodes(standIns, ctx_->builtins).fileSave);
  std::string const document = patchDocument(
      node(1, "velto.io.fileinput") + "," + node(2, "velto.io.filesave", R"("file":{"t":"string","v":"x.bin"})"),
      link(1, 0, 2, 0));
  engine::ParsedPatch parsed = engine::parsePatch(document, standIns, ctx_->types, engine::PatchLoadOptions{});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  auto patch = std::make_unique<velto_patch>();
  patch->context = ctx_.get();
  patch->graph = std::move(parsed.graph);
  patch->fileNodeIds = std::move(parsed.nodeIdMap);
  patch->document = std::make_shared<std::string const>(document);
  std::uint64_t const save = patch->fileNodeIds.at(2);
  ASSERT_EQ(velto_patch_request_outputs(patch.get(), &save, 1, nullptr), 0);
  testing::EnvGuard tmpdir("TMPDIR", tmp_.c_str());
  ASSERT_EQ(process(patch.get()), 0);  // a recipe without a file does not fail the run
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_FALSE(patch->lastExports.contains(save));
  EXPECT_EQ(patch->lastExportExtensions.at(save), ".bin");

  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  velto_error* err = nullptr;
  EXPECT_EQ(velto_patch_get_export(patch.get(), save, &data, &size, nullptr, &err), 10);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(std::string(err->message), "Export-Rezept hat nichts geschrieben (Aktiv aus?)");
  velto_error_free(err);
  EXPECT_EQ(data, nullptr);
}

TEST_F(CapiExportTest, TheRawFileSaveWritesOnlyIntoTheExportFolder) {
  // Text -> JSON field -> text -> file -> save: the file nodes loaded from a
  // patch and run as one graph; the save node's own target stays untouched.
  std::string const keep = (tmp_ / "keep.json").string();
  std::unique_ptr<velto_patch> patch = load(patchDocument(
      node(1, "velto.io.fileinput") + "," +
          node(2, "velto.text.value", R"("text":{"t":"string","v":"{\"a\":{\"b\":[1,\"zwei\"]}}"})") + "," +
          node(3, "velto.convert.jsonfield", R"("field":{"t":"string","v":"a.b[1]"})") + "," +
          node(4, "velto.convert.texttofile", R"("fileName":{"t":"string","v":"x/out.json"})") + "," +
          node(5, "velto.io.filesave", R"("file":{"t":"string","v":")" + keep + "\"}") + "," +
          node(6, "velto.io.filesave", R"("file":{"t":"string","v":"off.bin"},"enable":{"t":"bool","v":false})"),
      link(2, 0, 3, 1) + "," + link(3, 0, 4, 0) + "," + link(4, 0, 5, 0) + "," + link(4, 0, 6, 0)));
  ASSERT_NE(patch, nullptr);
  std::uint64_t const save = patch->fileNodeIds.at(5);
  std::uint64_t const off = patch->fileNodeIds.at(6);
  std::vector<std::uint64_t> const request{save, off};
  ASSERT_EQ(velto_patch_request_outputs(patch.get(), request.data(), request.size(), nullptr), 0);
  testing::EnvGuard tmpdir("TMPDIR", tmp_.c_str());
  ASSERT_EQ(process(patch.get()), 0);
  EXPECT_TRUE(fs::is_empty(tmp_));  // keep.json was never written, the run's folder is gone
  EXPECT_EQ(textParam(*patch, save, "file"), keep);

  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  char* ext = nullptr;
  ASSERT_EQ(velto_patch_get_export(patch.get(), save, &data, &size, &ext, nullptr), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "zwei");
  EXPECT_EQ(std::string(ext), ".json");
  std::free(data);
  std::free(ext);

  // The disabled one wrote nothing and passes on its warning.
  velto_error* err = nullptr;
  data = nullptr;
  EXPECT_EQ(velto_patch_get_export(patch.get(), off, &data, &size, nullptr, &err), 10);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(std::string(err->message), "Export übersprungen: Bedingung „Aktiv“ ist falsch.");
  velto_error_free(err);
  EXPECT_EQ(data, nullptr);
}

TEST_F(CapiExportTest, NoFolderWithoutRequestedRecipes) {
  std::unique_ptr<velto_patch> patch = load(patchDocument(
      node(1, "velto.io.fileinput") + "," + node(2, "velto.io.fileoutput", fileParam((tmp_ / "x.png").string(), 1)),
      link(1, 0, 2, 0)));
  testing::EnvGuard tmpdir("TMPDIR", (tmp_ / "missing").c_str());
  EXPECT_EQ(process(patch.get()), 0);  // the unusable temporary folder is never asked for
  EXPECT_FALSE(fs::exists(tmp_ / "x.png"));
}

TEST_F(CapiExportTest, AFolderThatCannotBeMadeFailsTheRun) {
  std::string const keep = (tmp_ / "keep.png").string();
  std::unique_ptr<velto_patch> patch = load(patchDocument(
      node(1, "velto.io.fileinput") + "," + node(2, "velto.io.fileoutput", fileParam(keep, 1)), link(1, 0, 2, 0)));
  std::uint64_t const out = patch->fileNodeIds.at(2);
  ASSERT_EQ(velto_patch_request_outputs(patch.get(), &out, 1, nullptr), 0);
  testing::EnvGuard tmpdir("TMPDIR", (tmp_ / "missing").c_str());
  std::string message;
  EXPECT_EQ(process(patch.get(), &message), 11);
  EXPECT_EQ(message, "Temporaeres Exportverzeichnis konnte nicht angelegt werden");
  EXPECT_EQ(textParam(*patch, out, "file"), keep);
  std::lock_guard<std::mutex> lock(patch->statusMutex);
  EXPECT_EQ(patch->phase, VELTO_PHASE_ERROR);
}

TEST_F(CapiExportTest, AThrowingRunStillRemovesItsFolderAndRestoresTheGraph) {
  std::string const keep = (tmp_ / "keep.png").string();
  std::unique_ptr<velto_patch> patch = load(patchDocument(
      node(1, "velto.io.fileinput") + "," + node(2, "test.capi.throw") + "," +
          node(3, "velto.io.fileoutput", fileParam(keep, 1)),
      link(1, 0, 2, 0) + "," + link(2, 0, 3, 0)));
  std::uint64_t const out = patch->fileNodeIds.at(3);
  ASSERT_EQ(velto_patch_request_outputs(patch.get(), &out, 1, nullptr), 0);
  testing::EnvGuard tmpdir("TMPDIR", tmp_.c_str());
  std::string message;
  EXPECT_EQ(process(patch.get(), &message), 10);
  EXPECT_NE(message.find("Knoten kaputt"), std::string::npos) << message;
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_EQ(textParam(*patch, out, "file"), keep);
  std::lock_guard<std::mutex> lock(patch->statusMutex);
  EXPECT_EQ(patch->phase, VELTO_PHASE_ERROR);
  EXPECT_EQ(patch->cancellable, 0u);
}

}  // namespace
}  // namespace velto::capi
