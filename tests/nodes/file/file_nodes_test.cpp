/*
 * Runs the file, text, JSON, EXIF, hot folder, RAW and SVG nodes one at a time and compares their
 * outputs, error texts and warnings with exact expectations. The fixture registers the nodes and
 * gives each test a scratch folder; a Probe pairs one node with its own evaluation context. A test
 * sets parameters or inputs on that context, runs the node and then reads the outputs. Parameters
 * and inputs stay set between runs of the same Probe, so the later steps of a test build on the
 * earlier ones. The SVG helper's settings are process-wide, so they are set before and reset after
 * every test of the fixture.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/file_data.h"
#include "core/paths.h"
#include "engine/graph.h"
#include "engine/source_image_cache.h"
#include "nodes/file/raw_load.h"
#include "nodes/io/decoded_image.h"
#include "platform/isolated_svg_drawing.h"
#include "platform/svg_renderer.h"
#include "runtime/node_register_functions.h"
#include "tests/core/scratch_folder.h"
#include "tests/io/dng_test_file.h"
#include "tests/support/env_guard.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

namespace fs = std::filesystem;
using velto::testing::NodeTestEnv;
using velto::testing::TestEvalContext;
using Bytes = std::vector<std::uint8_t>;
using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

class FileNodesTest : public core::ScratchFolderTest {
 protected:
  // The base class goes first because the scratch folder behind at() and dir_ is its work. A
  // registration that fails here is a fatal failure in SetUp, and GoogleTest then skips the test
  // body, so no test goes on to look up a node type that isn't there.
  void SetUp() override {
    core::ScratchFolderTest::SetUp();
    ASSERT_TRUE(registerFileDataNodes(env.nodes, env.builtin));
    ASSERT_TRUE(registerExifNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerHotFolderNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerSourcePathNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerRawLoadNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerSvgLoadNode(env.nodes, env.builtin));
    // The SVG tests depend on this path, which the build passes in as a macro. The other settings
    // keep their defaults; the test of stalled helpers replaces the whole struct with its own
    // program and time limit.
    platform::setSvgHelperSettings({.program = VELTO_SVG_HELPER});
  }
  void TearDown() override {
    // The settings are held outside the fixture object. Without this reset the helper path, or the
    // 300 ms limit one test sets, would still be in force for code that runs after this fixture.
    platform::setSvgHelperSettings({});
    core::ScratchFolderTest::TearDown();
  }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = at(name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // node can open the path at once. Opening for output cuts an existing file, which lets a test
    // rewrite a file by name; binary mode keeps the bytes as they are.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string write(const std::string& name, const Bytes& bytes) {
    // Building the string from a range keeps zero bytes, which the EXIF blocks are full of.
    return write(name, std::string(bytes.begin(), bytes.end()));
  }

  // A node of `typeId` with its own context.
  struct Probe {
    std::unique_ptr<runtime::INode> node;
    // Holds the parameters, inputs and results of the node. It lives as long as the Probe, so a
    // value set for one run is still there in the next unless the test replaces it.
    std::unique_ptr<TestEvalContext> ctx;
    void run() { ctx->run(*node); }
    template <class T>
    const T* out(int index) const {
      // The pointer leads into the context's outputs, so fetch it again after another run instead
      // of keeping the old one. An index past the node's outputs throws from at().
      return ctx->outputs.at(static_cast<std::size_t>(index)).getIf<T>();
    }
    std::string text(int index) const {
      const std::string* v = out<std::string>(index);
      // An output without a string gives a marker that differs from the empty string. A test
      // expecting "" therefore fails with readable text, where a null pointer would crash it.
      return v != nullptr ? *v : "<none>";
    }
    bool anyOutput() const {
      // Looks at the written flags and not at the values. The error cases use it to show that a
      // failing run published nothing.
      for (bool w : ctx->written) {
        if (w) return true;
      }
      return false;
    }
  };
  Probe probe(std::string_view typeId) {
    Probe p;
    p.node = env.createNode(typeId);
    // The context is made from the node's descriptor, so the node has to be created first. Both
    // are held by pointer, so returning the Probe doesn't change their addresses.
    p.ctx = std::make_unique<TestEvalContext>(env, p.node->descriptor());
    return p;
  }
  // `count` four-channel tiles left full of NaN in the pool's free list.
  void leaveNaNTilesInPool(std::size_t count) {
    // All the tiles are held at the same time so that they are different ones. Taking and
    // releasing them one by one could hand out the same tile again and leave a single tile marked.
    // They go back to the pool when `held` ends with the function.
    std::vector<std::shared_ptr<core::Tile>> held = env.pool.acquireTiles(4, count);
    for (auto& tile : held) {
      float* data = tile->mutableData();
      // Fills the tile to its full sample count, including the part that will lie beyond an
      // image's edge, so that the padding checks can also see a sample nobody wrote.
      for (std::size_t i = 0; i < tile->sampleCount(); ++i) data[i] = std::numeric_limits<float>::quiet_NaN();
    }
  }
  // The SVG node loading `path` at `width` over `background`.
  Probe svgProbe(const std::string& path, int width, const core::Color& background) {
    // Leaves "mode" at its default, in which the width sets the size and the height follows from
    // the drawing's proportions. With the drawing's own width the factor is 1, which the
    // comparisons with a local rendering at 1.0 rely on.
    Probe load = probe("velto.io.svgload");
    load.ctx->setParam("file", path);
    load.ctx->setParam("width", static_cast<long long>(width));
    load.ctx->setParam("background", background);
    return load;
  }
  core::Value text(const std::string& value) { return core::makeValue<std::string>(env.builtin.text, value); }
  core::Value file(core::FileData data) { return core::makeValue<core::FileData>(env.builtin.file, std::move(data)); }
  // The default type "x" is no real media type. The JSON tests use it, which shows that the field
  // node reads the content whatever type the value declares.
  core::Value fileOf(const std::string& bytes, const std::string& name = "data.json", const std::string& mime = "x") {
    return file(core::FileData::fromBytes(Bytes(bytes.begin(), bytes.end()), name, mime));
  }
  core::Value imageFrom(const std::string& origin) {
    core::ImageBuffer image = velto::testing::makeImage(env.pool, 2, 2, 3, [](int, int, int) { return 0.5f; });
    // The origin is the part the tests care about; the 2 × 2 grey pixels are filler. An empty
    // origin makes an image that doesn't know which file it came from.
    image.desc.originPath = origin;
    return velto::testing::imageValue(env, std::move(image));
  }

  // GoogleTest builds a new fixture object for each test, so registries, built-in types and the
  // tile pool aren't shared between tests.
  NodeTestEnv env;
};

// ---- raw file data -------------------------------------------------------

TEST_F(FileNodesTest, LoadKeepsUpTo64MiBInMemoryAndLargerFilesOnDisk) {
  constexpr std::uint64_t kLimit = 64u * 1024u * 1024u;
  // The limit is inclusive: 67108864 bytes are still held in memory, while 67108865 give a value
  // whose `bytes` is null but whose size, name and type are filled in all the same.
  for (const std::uint64_t size : {kLimit, kLimit + 1}) {
    const std::string path = at("big.bin");
    {
      // Both passes use the same file name. Cutting the file first makes the second pass start
      // from the same two bytes instead of from the first pass's 64 MiB.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << "{}";
    }
    fs::resize_file(path, size);  // sparse: cheap to make
    Probe load = probe("velto.io.fileload");
    load.ctx->setParam("file", path);
    load.run();
    ASSERT_FALSE(load.ctx->errorSet) << load.ctx->error;
    const core::FileData* value = load.out<core::FileData>(0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->size, size);
    // Compares two truth values, so it demands the bytes at the limit and equally demands their
    // absence one byte above it.
    EXPECT_EQ(value->bytes != nullptr, size == kLimit) << size;
    EXPECT_EQ(value->name, "big.bin");
    EXPECT_EQ(value->mimeType, "application/octet-stream");  // zeros follow the braces
    EXPECT_FALSE(value->durationSeconds);
  }
}

// The "file" parameter keeps the JSON path from the second run on, so each later result shows what
// the connected text does in spite of a usable parameter.
TEST_F(FileNodesTest, LoadErrorsAndOverrides) {
  const std::string json = write("a.json", std::string("{\"k\":1}"));
  const std::string empty = write("empty.bin", std::string());
  Probe load = probe("velto.io.fileload");

  load.run();
  EXPECT_EQ(load.ctx->error, "No file path set");

  load.ctx->setParam("file", json);
  load.ctx->setInput(0, text(""));  // an empty connected text wins over the parameter
  load.run();
  EXPECT_EQ(load.ctx->error, "No file path set");

  // at("") names the scratch folder itself. It exists but isn't a regular file, and the message is
  // the same as for a path that doesn't exist.
  load.ctx->setInput(0, text(at("")));
  load.run();
  EXPECT_EQ(load.ctx->error, "File not found or not a regular file: " + at(""));
  EXPECT_FALSE(load.anyOutput());

  load.ctx->setInput(0, text("~/surely-missing-velto-file"));  // not expanded
  load.run();
  // The message carries the tilde as it was given. The save node behaves differently: there "~/"
  // leads to the home folder.
  EXPECT_EQ(load.ctx->error, "File not found or not a regular file: ~/surely-missing-velto-file");

  load.ctx->setInput(0, text(empty));
  load.run();
  ASSERT_FALSE(load.ctx->errorSet) << load.ctx->error;
  // An empty file is a valid value of size 0 here, while the EXIF node reports an empty file as an
  // error.
  EXPECT_EQ(load.out<core::FileData>(0)->size, 0u);
  EXPECT_EQ(load.out<core::FileData>(0)->mimeType, "application/octet-stream");

  load.ctx->setInput(0, text(json));
  // A type set by hand replaces the detected one without any check against the content; the bytes
  // stay those of the JSON file.
  load.ctx->setParam("mimeType", "image/weird");
  load.run();
  ASSERT_FALSE(load.ctx->errorSet) << load.ctx->error;
  EXPECT_EQ(load.out<core::FileData>(0)->mimeType, "image/weird");
  ASSERT_NE(load.out<core::FileData>(0)->bytes, nullptr);
  EXPECT_EQ(std::string(load.out<core::FileData>(0)->bytes->begin(), load.out<core::FileData>(0)->bytes->end()),
            "{\"k\":1}");

  // Audio types ask for a play time; none is known here.
  load.ctx->setParam("mimeType", "audio/wav");
  load.run();
  ASSERT_FALSE(load.ctx->errorSet) << load.ctx->error;
  EXPECT_FALSE(load.out<core::FileData>(0)->durationSeconds);
}

TEST_F(FileNodesTest, LoadSaltFollowsTheFile) {
  const std::string path = write("s.txt", std::string("one"));
  Probe load = probe("velto.io.fileload");
  // cacheSalt() gets no context, so the node can know its path only from a run. Before the first
  // run there is no file to follow and the salt is 0.
  EXPECT_EQ(load.node->cacheSalt(), 0u);
  load.ctx->setParam("file", path);
  load.run();
  const std::uint64_t first = load.node->cacheSalt();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(load.node->cacheSalt(), first);
  // The new text differs in length too, 11 bytes against 3. The check therefore doesn't rest on
  // the modification time alone, which may not move between two quick writes. No run follows, so
  // the node has to look at the file again when it is asked for the salt.
  write("s.txt", std::string("longer text"));
  EXPECT_NE(load.node->cacheSalt(), first);
}

TEST_F(FileNodesTest, SaveWritesIntoFoldersAndHome) {
  Probe save = probe("velto.io.filesave");
  save.run();
  EXPECT_EQ(save.ctx->error, "No file at the input");

  // The name tries to climb out of the target folder. The value stays connected for the next run,
  // where "clip.bin" must land directly in the scratch folder and no "sub" may appear beside it.
  save.ctx->setInput(0, fileOf("payload", "../sub/clip.bin"));
  save.run();
  EXPECT_EQ(save.ctx->error, "No file path set");

  // An existing folder gets the value's last name component, never its folders.
  save.ctx->setParam("file", at(""));
  save.run();
  ASSERT_FALSE(save.ctx->errorSet) << save.ctx->error;
  std::ifstream written(at("clip.bin"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "payload");
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "sub"));

  // With a folder as the target the file name can come only from the value, so a value without a
  // name is refused.
  save.ctx->setInput(0, fileOf("x", ""));
  save.run();
  EXPECT_EQ(save.ctx->error, "Target is a folder and the file carries no name: " + at(""));

  // "~/" with a missing subfolder: made under the home folder.
  velto::testing::EnvGuard home("HOME", dir_.c_str());
  save.ctx->setInput(0, fileOf("home", "h.bin"));
  save.ctx->setInput(1, text("~/made/h.bin"));
  save.run();
  ASSERT_FALSE(save.ctx->errorSet) << save.ctx->error;
  EXPECT_TRUE(fs::is_regular_file(dir_ / "made" / "h.bin"));

  save.ctx->setInput(1, text(at("never.bin")));
  // Switched off, the node gives a warning and no error, and it leaves the target untouched
  // although a value and a path are both connected.
  save.ctx->setParam("enable", false);
  save.run();
  EXPECT_FALSE(save.ctx->errorSet);
  ASSERT_EQ(save.ctx->warnings.size(), 1u);
  EXPECT_EQ(save.ctx->warnings[0], "Export skipped: condition “Active” is false.");
  EXPECT_FALSE(fs::exists(at("never.bin")));
}

TEST_F(FileNodesTest, PropertiesReportTheValue) {
  Probe props = probe("velto.convert.fileprops");
  props.run();
  EXPECT_EQ(props.ctx->error, "No file at the input");
  // Parentheses matter in Bytes(5, 1): five bytes of value 1, hence the size 5.0 below. Braces
  // would make two bytes, 5 and 1.
  props.ctx->setInput(0, file(core::FileData::fromBytes(Bytes(5, 1), "a.wav", "audio/wav", 2.5)));
  props.run();
  EXPECT_EQ(props.text(0), "audio/wav");
  EXPECT_EQ(props.text(1), "a.wav");
  EXPECT_EQ(*props.out<double>(2), 5.0);
  EXPECT_EQ(*props.out<double>(3), 2.5);
  EXPECT_TRUE(*props.out<bool>(4));
  props.ctx->setInput(0, fileOf("abc"));
  props.run();
  // An unknown play time reads as 0.0, so output 4 is what tells it apart from a real length of
  // zero.
  EXPECT_EQ(*props.out<double>(3), 0.0);
  EXPECT_FALSE(*props.out<bool>(4));
}

// ---- text and JSON -------------------------------------------------------

TEST_F(FileNodesTest, FileToTextChecksSizeAndUtf8) {
  Probe toText = probe("velto.convert.filetotext");
  toText.run();
  EXPECT_EQ(toText.ctx->error, "No file at the input");

  // 16777216 plain ASCII bytes, exactly the limit, must pass whole. One more byte is refused with
  // a message that names the file.
  const std::string limit(16u * 1024u * 1024u, 'a');
  toText.ctx->setInput(0, fileOf(limit, "big.txt"));
  toText.run();
  ASSERT_FALSE(toText.ctx->errorSet) << toText.ctx->error;
  EXPECT_EQ(toText.out<std::string>(0)->size(), limit.size());
  toText.ctx->setInput(0, fileOf(limit + "a", "big.txt"));
  toText.run();
  EXPECT_EQ(toText.ctx->error, "File too large for text (16 MB at most): big.txt");

  struct Case {
    // A std::string can hold a zero byte. The "a\0b" case passes its length of 3, because the
    // constructor without a length would stop after the "a".
    std::string bytes;
    const char* text;  // null: refused
  };
  // A leading byte order mark is dropped, and alone it gives an empty text. A zero byte is refused
  // although it is valid UTF-8. The other refusals are, in order: overlong forms of U+0000 and of
  // "/", the surrogate U+D800, U+110000 just past the last code point, a sequence cut after three
  // of four bytes, a lone continuation byte, and a byte that UTF-8 never uses. The literal after
  // \x9F is split because a hex escape would otherwise swallow the "e" that follows.
  const Case cases[] = {
      {"\xEF\xBB\xBFhi", "hi"},
      {"\xEF\xBB\xBF", ""},
      {"", ""},
      {"Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80", "Grüße 😀"},
      {std::string("a\0b", 3), nullptr},
      {"\xC0\x80", nullptr},
      {"\xE0\x80\xAF", nullptr},
      {"\xED\xA0\x80", nullptr},
      {"\xF4\x90\x80\x80", nullptr},
      {"\xF0\x9F\x98", nullptr},
      {"\x80", nullptr},
      {"\xFF", nullptr},
  };
  for (const Case& c : cases) {
    toText.ctx->setInput(0, fileOf(c.bytes, "t.txt", "text/plain"));
    toText.run();
    if (c.text == nullptr) {
      EXPECT_EQ(toText.ctx->error, "The file is not UTF-8 text: t.txt (text/plain)") << ::testing::PrintToString(c.bytes);
    } else {
      ASSERT_FALSE(toText.ctx->errorSet) << toText.ctx->error;
      EXPECT_EQ(toText.text(0), c.text);
    }
  }
}

TEST_F(FileNodesTest, TextToFileNamesAndTypes) {
  Probe toFile = probe("velto.convert.texttofile");
  toFile.run();
  // With nothing connected the node doesn't fail: it makes an empty text file under its default
  // name.
  const core::FileData* made = toFile.out<core::FileData>(0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->name, "text.txt");
  EXPECT_EQ(made->mimeType, "text/plain");
  EXPECT_EQ(made->size, 0u);

  toFile.ctx->setInput(0, text("{\"a\":1}"));
  // Just the last part of the name is kept, and its extension decides the type. The content
  // {"a":1} has 7 characters, which is the size checked below.
  toFile.ctx->setParam("fileName", "deep/folder/answer.json");
  toFile.run();
  // Fetched again because the run has replaced the outputs the old pointer led into.
  made = toFile.out<core::FileData>(0);
  EXPECT_EQ(made->name, "answer.json");
  EXPECT_EQ(made->mimeType, "application/json");
  EXPECT_EQ(made->size, 7u);

  // Nothing follows the last slash, so the name falls back to the default. The type set by hand
  // wins over the one an extension would give.
  toFile.ctx->setParam("fileName", "folder/");
  toFile.ctx->setParam("mimeType", "text/x-own");
  toFile.run();
  EXPECT_EQ(toFile.out<core::FileData>(0)->name, "text.txt");
  EXPECT_EQ(toFile.out<core::FileData>(0)->mimeType, "text/x-own");
}

TEST_F(FileNodesTest, JsonFieldSourcesAndValues) {
  Probe field = probe("velto.convert.jsonfield");
  field.run();
  EXPECT_EQ(field.ctx->error, "Neither a file nor a text is connected");
  // An empty text counts as connected, so the error changes from "nothing connected" to "not valid
  // JSON".
  field.ctx->setInput(1, text(""));
  field.run();
  EXPECT_EQ(field.ctx->error, "Not valid JSON");

  // A connected file wins over the text.
  field.ctx->setInput(0, fileOf(R"({"n":"123","v":1.5,"b":true,"o":{"k":[1,"ä"]},"z":null})"));
  // If this text were used, the named fields would be missing and the whole document would read
  // "{}", so each case below that finds something also proves that the file was read.
  field.ctx->setInput(1, text("{}"));
  struct Case {
    const char* path;
    const char* text;
    double value;
    bool found;
  };
  // An empty path selects the whole document, printed without spaces and with its keys in sorted
  // order: n, v, b, o, z come back as b, n, o, v, z. The string "123" keeps the number 0.0, since
  // digits in a string aren't converted, while true counts as 1. A null field is found but has an
  // empty text, which sets it apart from a missing one.
  const Case cases[] = {
      {"", R"({"b":true,"n":"123","o":{"k":[1,"ä"]},"v":1.5,"z":null})", 0.0, true},
      {"n", "123", 0.0, true},
      {"v", "1.5", 1.5, true},
      {"b", "true", 1.0, true},
      {"o", R"({"k":[1,"ä"]})", 0.0, true},
      {"z", "", 0.0, true},
      {"o.k[0]", "1", 1.0, true},
      {"missing", "", 0.0, false},
  };
  for (const Case& c : cases) {
    field.ctx->setParam("field", std::string(c.path));
    field.run();
    ASSERT_FALSE(field.ctx->errorSet) << field.ctx->error;
    EXPECT_EQ(field.text(0), c.text) << c.path;
    EXPECT_EQ(*field.out<double>(1), c.value) << c.path;
    EXPECT_EQ(*field.out<bool>(2), c.found) << c.path;
    // A missing field is no error: the outputs fall back to "", 0.0 and false, and one warning is
    // given.
    EXPECT_EQ(field.ctx->warnings.size(), c.found ? 0u : 1u) << c.path;
  }
  // Reads the warnings of the loop's last run, so the case with the missing field has to stay last
  // in the table.
  EXPECT_EQ(field.ctx->warnings[0], "JSON field not found: missing");

  // Nesting past the limit is refused before anything recurses over it.
  field.ctx->setInput(0, core::Value());
  // The brackets are balanced, so the text is well-formed JSON and its depth of 100000 is the sole
  // reason to refuse it.
  field.ctx->setInput(1, text(std::string(100000, '[') + std::string(100000, ']')));
  field.ctx->setParam("field", std::string());
  field.run();
  EXPECT_EQ(field.ctx->error, "Not valid JSON");
}

TEST_F(FileNodesTest, JsonFieldsPortsAndConversions) {
  // The node's output ports depend on its "fields" parameter, so it sits in a graph here and a
  // context built from graph and id shows the ports as they currently are.
  engine::Graph graph{env.nodes, env.types};
  const std::uint64_t id = velto::testing::addNode(graph, "velto.convert.jsonfields");
  {
    TestEvalContext ctx(env, graph, id);
    // Port 0 is fixed and tells whether the fields were found; the configured fields follow from
    // index 1. The default list has two fields, which makes three ports.
    ASSERT_EQ(ctx.descriptor.outputs.size(), 3u);
    EXPECT_EQ(ctx.descriptor.outputs[1], (runtime::PortSpec{"name", env.builtin.text.id, false}));
    EXPECT_EQ(ctx.descriptor.outputs[2], (runtime::PortSpec{"wert", env.builtin.scalar.id, false}));
  }
  std::string list;
  for (int i = 0; i < 17; ++i) list += (i ? "; f" : "f") + std::to_string(i) + ":text";
  // Three lists the node must refuse: one of 17 fields, a field of type image, and a field named
  // "found". A refused list leaves the ports as they were, which the count of three checks after
  // each attempt.
  for (const std::string& refused : {list, std::string("a:image"), std::string("found:text")}) {
    std::string report;
    EXPECT_FALSE(graph.setParam(id, "fields", refused, &report)) << refused;
    TestEvalContext ctx(env, graph, id);
    EXPECT_EQ(ctx.descriptor.outputs.size(), 3u) << refused;
  }

  // The position in this list gives the output index: i is output 1, j is 2, and so on up to m at
  // 11. Inserting a field shifts every index checked below.
  ASSERT_TRUE(graph.setParam(id, "fields", std::string("i:integer; j:integer; k:integer; h:integer; n:integer; "
                                                       "t:boolean; f:boolean; z:boolean; e:boolean; s:text; m:scalar"),
                             nullptr));
  TestEvalContext ctx(env, graph, id);
  std::unique_ptr<runtime::INode> node = env.createNode("velto.convert.jsonfields");
  // Integers round halves away from zero (2.5 to 3, -2.5 to -3) and clamp at the 64-bit ends, so
  // 1e300 gives INT64_MAX. As a boolean the string "false" is true and so is the empty array,
  // while 0 and null are false. The number 7 becomes the text "7". Field m is absent: it gives 0.0
  // and a warning and turns output 0 to false, although the other ten fields were found.
  ctx.setInput(1, text(R"({"i":2.5,"j":-2.5,"k":1e300,"h":-1e300,"n":true,"t":"false","f":0,"z":null,"e":[],"s":7})"));
  ctx.run(*node);
  ASSERT_FALSE(ctx.errorSet) << ctx.error;
  EXPECT_EQ(*ctx.outputs[1].getIf<long long>(), 3);
  EXPECT_EQ(*ctx.outputs[2].getIf<long long>(), -3);
  EXPECT_EQ(*ctx.outputs[3].getIf<long long>(), INT64_MAX);
  EXPECT_EQ(*ctx.outputs[4].getIf<long long>(), INT64_MIN);
  EXPECT_EQ(*ctx.outputs[5].getIf<long long>(), 1);
  EXPECT_TRUE(*ctx.outputs[6].getIf<bool>());
  EXPECT_FALSE(*ctx.outputs[7].getIf<bool>());
  EXPECT_FALSE(*ctx.outputs[8].getIf<bool>());
  EXPECT_TRUE(*ctx.outputs[9].getIf<bool>());
  EXPECT_EQ(*ctx.outputs[10].getString(), "7");
  EXPECT_EQ(*ctx.outputs[11].getIf<double>(), 0.0);
  EXPECT_FALSE(*ctx.outputs[0].getIf<bool>());
  ASSERT_EQ(ctx.warnings.size(), 1u);
  EXPECT_EQ(ctx.warnings[0], "JSON field not found: m");
  // The values carry the type the list asked for and not the type of the JSON value: field t came
  // from a string and i from 2.5.
  EXPECT_EQ(ctx.outputs[6].type.id, env.builtin.boolean.id);
  EXPECT_EQ(ctx.outputs[1].type.id, env.builtin.integer.id);
}

// ---- EXIF ----------------------------------------------------------------

// A little-endian EXIF block: Make, Model and Orientation in IFD0, ISO and
// exposure time in the Exif IFD.
Bytes exifBlock() {
  // The TIFF header: "II" for little-endian, the number 42, then the offset 8 of the first
  // directory. Offsets in the block count from its first byte, so they hold both in a bare TIFF
  // file and inside a JPEG segment.
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // Writes the low byte first. u32 is built from two u16 calls, low half first, so both follow the
  // byte order the header declares.
  const auto u16 = [&](std::uint16_t v) { b.push_back(std::uint8_t(v)), b.push_back(std::uint8_t(v >> 8)); };
  const auto u32 = [&](std::uint32_t v) { u16(std::uint16_t(v)), u16(std::uint16_t(v >> 16)); };
  // IFD0 at 8: 4 entries (2 + 48 + 4 = 54 bytes) -> sub-IFD at 62.
  u16(4);
  // An entry takes 12 bytes: tag, type, count and a four-byte field. "Canon" with its zero has 6
  // bytes and doesn't fit that field, so the field holds the offset 100 instead.
  u16(271), u16(2), u32(6), u32(100);   // "Canon\0" at 100
  u16(272), u16(2), u32(3), u32(0x0058);  // "X\0" inline (count 3: "X\0\0")
  // The value is a 16-bit number in a 32-bit field. Written little-endian, the 6 stands in the
  // first two bytes, where a reader of the short type looks for it.
  u16(274), u16(3), u32(1), u32(6);
  // Points to the Exif directory at 8 + 54 = 62. Another entry in the first directory would move
  // it by 12, and the offsets 92 and 100 with it.
  u16(0x8769), u16(4), u32(1), u32(62);
  u32(0);
  // Exif IFD at 62: 2 entries (2 + 24 + 4 = 30 bytes) -> data at 92.
  u16(2);
  u16(0x8827), u16(3), u32(1), u32(800);
  u16(0x829A), u16(5), u32(1), u32(92);
  u32(0);
  u32(1), u32(125);  // 1/125 s at 92
  // The directories and the fraction end at exactly 92 + 8 = 100, so nothing is added at present.
  // The call keeps the camera name at the offset its entry gives.
  b.resize(100, 0);
  for (char c : std::string("Canon")) b.push_back(std::uint8_t(c));
  b.push_back(0);
  return b;
}

// A JPEG with exifBlock() in its APP1 segment, then `paddingSegments` APP2
// segments of 64 KiB.
Bytes exifJpeg(int paddingSegments = 0) {
  const Bytes block = exifBlock();
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  jpeg.insert(jpeg.end(), block.begin(), block.end());
  // The segment length is big-endian and counts its own two bytes and the six of "Exif\0\0". For
  // the block of 106 bytes that is 114, stored as 0x00 and 0x72.
  jpeg[4] = std::uint8_t((block.size() + 8) >> 8);
  jpeg[5] = std::uint8_t(block.size() + 8);
  for (int i = 0; i < paddingSegments; ++i) {
    for (std::uint8_t v : {0xFF, 0xE2, 0xFF, 0xFF}) jpeg.push_back(v);
    // A length of 0xFFFF includes the two length bytes, so 65533 zeros follow. With its marker,
    // one padding segment adds 65537 bytes to the file.
    jpeg.resize(jpeg.size() + 0xFFFF - 2, 0);
  }
  // A start-of-scan marker with an empty header and then the end marker: enough structure for
  // reading the segments, though there is no picture to decode.
  for (std::uint8_t v : {0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9}) jpeg.push_back(v);
  return jpeg;
}

TEST_F(FileNodesTest, ExifFromJpegTiffAndOrigin) {
  const Bytes block = exifBlock();
  const std::string jpegPath = write("a.jpg", exifJpeg());
  // An EXIF block is itself laid out as a TIFF file, so the bare block serves as the second input
  // and must give the same fields as the JPEG.
  const std::string tiffPath = write("a.tif", block);
  const std::string plainPath = write("plain.jpg", Bytes{0xFF, 0xD8, 0xFF, 0xD9});
  const std::string emptyPath = write("empty.jpg", std::string());

  Probe exif = probe("velto.io.exif");
  for (const std::string& path : {jpegPath, tiffPath}) {
    exif.ctx->setParam("file", path);
    exif.run();
    ASSERT_FALSE(exif.ctx->errorSet) << exif.ctx->error;
    EXPECT_EQ(*exif.out<double>(0), 800.0) << path;
    // Compared exactly: the node has to divide the stored 1 and 125 in double precision. A detour
    // through float would give a different value.
    EXPECT_EQ(*exif.out<double>(2), 1.0 / 125.0) << path;
    EXPECT_EQ(exif.text(4), "Canon X") << path;
    EXPECT_TRUE(*exif.out<bool>(6));
    EXPECT_EQ(*exif.out<double>(7), 6.0);
  }

  exif.ctx->setParam("file", plainPath);
  exif.run();
  ASSERT_FALSE(exif.ctx->errorSet) << exif.ctx->error;
  // A picture without EXIF data is no error. The numbers are 0, the camera name is empty and the
  // found flag is false, but the orientation reads 1, the value for an upright picture.
  for (int i : {0, 1, 2, 3}) EXPECT_EQ(*exif.out<double>(i), 0.0);
  EXPECT_EQ(exif.text(4), "");
  EXPECT_FALSE(*exif.out<bool>(6));
  EXPECT_EQ(*exif.out<double>(7), 1.0);

  // A connected image's origin wins over the parameter.
  exif.ctx->setInput(1, imageFrom(jpegPath));
  exif.run();
  EXPECT_EQ(*exif.out<double>(0), 800.0);
  // The image still wins when it has no origin: the node reports an error and doesn't fall back to
  // the usable path connected beside it.
  exif.ctx->setInput(1, imageFrom(""));
  exif.ctx->setInput(0, text(jpegPath));
  exif.run();
  EXPECT_EQ(exif.ctx->error,
            "The connected image carries no file origin. Connect directly from File Input/Hot Folder or use the path "
            "input instead");
  EXPECT_FALSE(exif.anyOutput());

  exif.ctx->setInput(1, core::Value());
  exif.ctx->setInput(0, text(emptyPath));
  exif.run();
  EXPECT_EQ(exif.ctx->error, "File is empty: " + emptyPath);
  exif.ctx->setInput(0, text(""));
  exif.run();
  EXPECT_EQ(exif.ctx->error, "No file path set");
  exif.ctx->setInput(0, text(at("missing.jpg")));
  exif.run();
  EXPECT_EQ(exif.ctx->error, "Failed to open file: " + at("missing.jpg"));
}

// Another program cutting the file to nothing and writing it again, over and
// over, while the node reads it: each run ends with an error or with the
// file's fields, never with the process killed by a vanished page.
TEST_F(FileNodesTest, ExifOfAFileCutWhileReadIsAnErrorOrItsFields) {
  // Four padding segments bring the file to 262272 bytes, many memory pages, so a cut can easily
  // fall into the middle of a read. The fields themselves lie in the first 118 bytes.
  const Bytes jpeg = exifJpeg(4);
  const std::string path = write("cut.jpg", jpeg);
  // Opened without cutting or replacing the file, so the thread changes the very file the node
  // opens by its path.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  // Between here and join() the test must not return early: destroying a thread that hasn't been
  // joined ends the process. The loop below therefore uses EXPECT, never ASSERT.
  std::thread cutter([&] {
    while (!stop.load()) {
      if (::pwrite(fd, jpeg.data(), jpeg.size(), 0) < 0 || ::ftruncate(fd, 0) != 0) break;
    }
  });
  Probe exif = probe("velto.io.exif");
  exif.ctx->setParam("file", path);
  for (int i = 0; i < 4000; ++i) {
    exif.run();
    if (exif.ctx->errorSet) {
      // Two messages are allowed: the file was already empty when looked at, or it shrank while
      // being read. A run without an error must deliver the complete fields; half a result would
      // fail below.
      EXPECT_TRUE(exif.ctx->error == "File is empty: " + path || exif.ctx->error == "Failed to read file: " + path)
          << exif.ctx->error;
    } else {
      EXPECT_EQ(*exif.out<double>(0), 800.0);
      EXPECT_EQ(exif.text(4), "Canon X");
    }
  }
  // The order matters: the thread writes through fd, so it has to be stopped and joined before the
  // descriptor is closed.
  stop = true;
  cutter.join();
  ::close(fd);
}

// ---- hot folder and source path -------------------------------------------

// A binary PPM of w × h grey pixels.
std::string ppm(int w, int h) {
  std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  // Three bytes per pixel, each 200. The cast comes first so that the product is computed in
  // size_t and not in int.
  out.append(static_cast<std::size_t>(w) * h * 3, char(200));
  return out;
}

TEST_F(FileNodesTest, HotFolderDecodesScalesAndJoins) {
  const std::string path = write("in.ppm", ppm(1001, 3));
  Probe hot = probe("velto.io.hotfolder");
  hot.run();
  EXPECT_EQ(hot.ctx->error, "No file being processed. The Hot Folder is waiting for new files");
  EXPECT_EQ(hot.node->cacheSalt(), 0u);

  hot.ctx->setParam("currentFile", path);
  hot.ctx->setParam("folder", "/in");
  // Half of 1001 × 3 is 500.5 × 1.5 and comes out as 501 × 2, so a half pixel isn't lost at the
  // edge.
  hot.ctx->scale = 0.5f;
  hot.run();
  ASSERT_FALSE(hot.ctx->errorSet) << hot.ctx->error;
  const core::ImageBuffer* image = velto::testing::valueImage(hot.ctx->outputs[0]);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->desc.width, 501);
  EXPECT_EQ(image->desc.height, 2);
  EXPECT_EQ(image->desc.channels, 4);
  EXPECT_EQ(image->desc.originPath, path);
  // This is the last column of the last row. A scaler that mixed in samples from outside the
  // picture would show a value that is too dark here.
  EXPECT_NEAR(image->pixel(500, 1, 0), 0.5776f, 1e-3f);  // sRGB 200 in linear light
  EXPECT_EQ(hot.text(1), path);
  EXPECT_EQ(hot.text(2), "/in/output/in.ppm");
  EXPECT_NE(hot.node->cacheSalt(), 0u);

  // The scaled size would be about 0.1 × 0.0003 pixels, so both sides stop at 1. The slash at the
  // end of the folder must not be doubled in the output path.
  hot.ctx->scale = 0.0001f;
  hot.ctx->setParam("folder", "/in/");
  hot.run();
  image = velto::testing::valueImage(hot.ctx->outputs[0]);
  EXPECT_EQ(image->desc.width, 1);
  EXPECT_EQ(image->desc.height, 1);
  EXPECT_EQ(hot.text(2), "/in/output/in.ppm");

  // A relative current file: absolute origin, unchanged source path.
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  // A scale above 1 doesn't enlarge the picture: the width stays 1001.
  hot.ctx->scale = 2.0f;
  hot.ctx->setParam("folder", "");
  hot.ctx->setParam("currentFile", "in.ppm");
  hot.run();
  // The working folder belongs to the whole process. It is put back before the first ASSERT, since
  // a failing one would return and leave later tests in the scratch folder.
  fs::current_path(before);
  ASSERT_FALSE(hot.ctx->errorSet) << hot.ctx->error;
  image = velto::testing::valueImage(hot.ctx->outputs[0]);
  EXPECT_EQ(image->desc.width, 1001);
  EXPECT_EQ(image->desc.originPath, (dir_ / "in.ppm").string());
  EXPECT_EQ(hot.text(1), "in.ppm");
  EXPECT_EQ(hot.text(2), "output/in.ppm");
}

TEST_F(FileNodesTest, SourcePathSplits) {
  struct Case {
    const char* path;
    const char* directory;
    const char* stem;
    const char* extension;
    const char* withoutExtension;
  };
  // Only the last dot starts an extension, so "photo.tar.gz" gives ".gz". A leading dot belongs to
  // the name, and a dot at the end is an extension of its own. A path that ends in a slash has no
  // stem but keeps the slash in the last column. Joining folder and stem again shortens "a//b" to
  // "a/b".
  const Case cases[] = {
      {"/a/b/photo.tar.gz", "/a/b", "photo.tar", ".gz", "/a/b/photo.tar"},
      {"/a/b/.hidden", "/a/b", ".hidden", "", "/a/b/.hidden"},
      {"photo.jpg", "", "photo", ".jpg", "photo"},
      {"/photo.jpg", "/", "photo", ".jpg", "/photo"},
      {"/a/b/", "/a/b", "", "", "/a/b/"},
      {"file.", "", "file", ".", "file"},
      {"/", "/", "", "", "/"},
      {"a//b.c", "a", "b", ".c", "a/b"},
      {"..", "", "..", "", ".."},
  };
  Probe split = probe("velto.io.sourcepath");
  for (const Case& c : cases) {
    split.ctx->setParam("file", std::string(c.path));
    split.run();
    ASSERT_FALSE(split.ctx->errorSet) << split.ctx->error;
    // The first output repeats the path as given, even where the joined form differs, as with
    // "a//b.c".
    EXPECT_EQ(split.text(0), c.path);
    EXPECT_EQ(split.text(1), c.directory) << c.path;
    EXPECT_EQ(split.text(2), c.stem) << c.path;
    EXPECT_EQ(split.text(3), c.extension) << c.path;
    EXPECT_EQ(split.text(4), c.withoutExtension) << c.path;
  }
  split.ctx->setInput(0, text("/t/x.png"));
  // Parameter, text and image now name three different paths. The image's origin must win, and
  // without an origin the node fails instead of trying the other two.
  split.ctx->setInput(1, imageFrom("/img/y.jpg"));
  split.run();
  EXPECT_EQ(split.text(0), "/img/y.jpg");
  split.ctx->setInput(1, imageFrom(""));
  split.run();
  EXPECT_EQ(split.ctx->error,
            "The connected image carries no file origin. Connect directly from File Input/Hot Folder or use the path "
            "input instead");
  split.ctx->setInput(1, core::Value());
  split.ctx->setInput(0, text(""));
  split.run();
  EXPECT_EQ(split.ctx->error, "No file path set");
}

// ---- RAW -----------------------------------------------------------------

TEST_F(FileNodesTest, RawLoadDevelopsOnceAndCaches) {
  Probe raw = probe("velto.io.rawload");
  raw.run();
  EXPECT_EQ(raw.ctx->error, "No file path set");
  EXPECT_FALSE(raw.anyOutput());

  const std::string path = at("shot.dng");
  ASSERT_TRUE(velto::testing::writeLinearDng(path, {}));
  raw.ctx->setParam("file", path);
  raw.ctx->setParam("outputColorSpace", 1LL);
  raw.ctx->setParam("kelvin", 5123.0);  // a setting of its own, so no other test shares the key
  raw.run();
  ASSERT_FALSE(raw.ctx->errorSet) << raw.ctx->error;
  const core::ImageBuffer* image = velto::testing::valueImage(raw.ctx->outputs[0]);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->desc.width, 32);
  EXPECT_EQ(image->desc.height, 24);
  EXPECT_EQ(image->desc.originPath, path);
  // The file's samples are 30000 of 65535, about 0.458. The tolerance leaves room for rounding on
  // the way through the RAW development.
  EXPECT_NEAR(image->pixel(7, 5, 0), 30000 / 65535.0f, 2e-3f);
  EXPECT_EQ(raw.text(1), "Velto Testkamera");

  // Rebuilds the key the node used, so these parameters must match the ones set above, with
  // everything else at its default. A difference would show up as an empty cache entry two checks
  // further down.
  RawDevelopParams params;
  params.kelvin = 5123.0;
  params.outputColorSpace = 1;
  const std::uint64_t key = rawLoadCacheKey(fileStamp(path), params);
  engine::SourceImageCache& cache = engine::SourceImageCache::instance();
  ASSERT_GT(cache.levelCount(key), 0u);
  // Replace the cached development by a marked one: a second evaluation
  // shows the mark, so it developed nothing.
  engine::SourceImage marked;
  marked.width = 2;
  marked.height = 1;
  // Four floats per pixel, two pixels side by side. Values of 8 and 9 can't come from the test
  // picture, so they identify the cached entry without doubt.
  marked.pixels = std::make_shared<const std::vector<float>>(std::vector<float>{9, 9, 9, 1, 8, 8, 8, 1});
  marked.note = "cached";
  cache.insert(key, marked);
  raw.run();
  image = velto::testing::valueImage(raw.ctx->outputs[0]);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->desc.width, 2);
  EXPECT_EQ(image->pixel(1, 0, 0), 8.0f);
  EXPECT_EQ(raw.text(1), "cached");

  // Every setting enters the key, kelvin too while white balance is "camera".
  RawDevelopParams warmer = params;
  warmer.kelvin = 5124.0;
  EXPECT_NE(rawLoadCacheKey(fileStamp(path), warmer), key);
  raw.ctx->setParam("kelvin", 5124.0);
  raw.run();
  // Width 32 instead of the marked entry's 2 shows that the new kelvin value led to a fresh
  // development under another key.
  EXPECT_EQ(velto::testing::valueImage(raw.ctx->outputs[0])->desc.width, 32);

  // Previews at half scale develop half size; 0.51 does not.
  velto::testing::DngSpec mosaic;
  mosaic.mosaic = true;
  ASSERT_TRUE(velto::testing::writeLinearDng(at("mosaic.dng"), mosaic));
  raw.ctx->setParam("file", at("mosaic.dng"));
  raw.ctx->scale = 0.5f;
  raw.run();
  // 32 × 0.5 = 16 comes from developing at half size. At 0.51 the result keeps the full 32 and
  // isn't scaled down to about 16 afterwards.
  EXPECT_EQ(velto::testing::valueImage(raw.ctx->outputs[0])->desc.width, 16);
  raw.ctx->scale = 0.51f;
  raw.run();
  EXPECT_EQ(velto::testing::valueImage(raw.ctx->outputs[0])->desc.width, 32);

  raw.ctx->setParam("file", at("missing.dng"));
  raw.run();
  // Looks for just the path in the message, which leaves the rest of the wording free to change.
  EXPECT_NE(raw.ctx->error.find(at("missing.dng")), std::string::npos) << raw.ctx->error;
}

// ---- SVG -----------------------------------------------------------------

std::string svg(const std::string& size, const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" " + size + ">" + body + "</svg>";
}

// The node's rule for one pixel of the picture: the sRGB table for the
// colour, the alpha divided by 255, the background laid under it.
void svgSampleRule(const std::uint8_t* from, const core::Color& bg, const float* table, float* expected) {
  const float a = static_cast<float>(from[3]) / 255.0f;
  const float rgb[3] = {table[from[0]], table[from[1]], table[from[2]]};
  for (int ch = 0; ch < 3; ++ch) expected[ch] = rgb[ch];
  expected[3] = a;
  if (bg.a > 0.0f) {
    const float c = 1.0f - a;
    // An example: coverage 0.5 over a background of alpha 0.5 gives 0.5 + 0.5 × 0.5 = 0.75. A
    // channel of 1.0 over 0.2 then becomes (1.0 × 0.5 + 0.2 × 0.25) / 0.75, about 0.733.
    const float alpha = a + bg.a * c;
    const float under[3] = {bg.r, bg.g, bg.b};
    for (int ch = 0; ch < 3; ++ch) {
      // The colour is stored straight, not multiplied by alpha, hence the division. Where almost
      // nothing covers the pixel the colour is set to 0, so that no division by nearly zero takes
      // place.
      expected[ch] = alpha > 0.000001f ? (rgb[ch] * a + under[ch] * bg.a * c) / alpha : 0.0f;
    }
    expected[3] = alpha;
  }
}

TEST_F(FileNodesTest, SvgSizesFromWidthAndScale) {
  const std::string path = write("d.svg", svg("width=\"300\" height=\"150\"",
                                              "<rect x=\"0\" y=\"0\" width=\"150\" height=\"150\" fill=\"#ff0000\"/>"));
  struct Case {
    Params params;
    float scale;
    int w, h;
  };
  // The default width of 1024 turns 300 × 150 into 1024 × 512, and a preview scale of 0.5 halves
  // that. Mode 1 multiplies the drawing's own size instead: by 2.0 it gives 600 × 300, and by
  // 0.001 both sides stop at 1.
  const Case cases[] = {
      {{}, 1.0f, 1024, 512},
      {{}, 0.5f, 512, 256},
      {{{"mode", 1LL}, {"scale", 2.0}}, 1.0f, 600, 300},
      {{{"mode", 1LL}, {"scale", 0.001}}, 1.0f, 1, 1},
  };
  for (const Case& c : cases) {
    Probe load = probe("velto.io.svgload");
    load.ctx->setParam("file", path);
    for (const auto& [key, value] : c.params) load.ctx->setParam(key, value);
    load.ctx->scale = c.scale;
    load.run();
    ASSERT_FALSE(load.ctx->errorSet) << load.ctx->error;
    const core::ImageBuffer* image = velto::testing::valueImage(load.ctx->outputs[0]);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->desc.width, c.w);
    EXPECT_EQ(image->desc.height, c.h);
    EXPECT_EQ(image->desc.originPath, path);
    // The two smaller pictures are checked for size only. The columns at a quarter and three
    // quarters lie far from the edge of the red half, so smoothing can't touch them and exact
    // values are fair.
    if (c.w >= 600) {
      // Interior pixels: red on the left half, uncovered on the right.
      EXPECT_EQ(image->pixel(c.w / 4, c.h / 2, 0), 1.0f);
      EXPECT_EQ(image->pixel(c.w / 4, c.h / 2, 1), 0.0f);
      EXPECT_EQ(image->pixel(c.w / 4, c.h / 2, 3), 1.0f);
      for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(image->pixel(3 * c.w / 4, c.h / 2, ch), 0.0f);
    }
  }
}

TEST_F(FileNodesTest, SvgBackgroundComposite) {
  const std::string path = write("half.svg", svg("width=\"20\" height=\"10\"",
                                                 "<rect x=\"0\" y=\"0\" width=\"10\" height=\"10\" fill=\"#ff0000\" "
                                                 "fill-opacity=\"0.5\"/>"));
  Probe plain = probe("velto.io.svgload");
  plain.ctx->setParam("file", path);
  plain.ctx->setParam("width", 20LL);
  plain.run();
  ASSERT_FALSE(plain.ctx->errorSet) << plain.ctx->error;
  const core::ImageBuffer* bare = velto::testing::valueImage(plain.ctx->outputs[0]);
  const float a = bare->pixel(5, 5, 3);
  // The picture has 8-bit alpha, so one half becomes 127 or 128 of 255. That is off by about
  // 0.002, inside the tolerance.
  EXPECT_NEAR(a, 0.5f, 0.003f);
  EXPECT_EQ(bare->pixel(5, 5, 0), 1.0f);  // straight colour, no division by coverage

  Probe white = probe("velto.io.svgload");
  white.ctx->setParam("file", path);
  white.ctx->setParam("width", 20LL);
  white.ctx->setParam("background", core::Color{1, 1, 1, 1});
  white.run();
  const core::ImageBuffer* over = velto::testing::valueImage(white.ctx->outputs[0]);
  EXPECT_FLOAT_EQ(over->pixel(5, 5, 0), 1.0f);
  // Red has no green, so this channel holds the white background's share alone, 1 - a, and the
  // total alpha is 1. The node's own alpha is used because 0.5 isn't exact.
  EXPECT_FLOAT_EQ(over->pixel(5, 5, 1), 1.0f - a);
  EXPECT_FLOAT_EQ(over->pixel(5, 5, 3), 1.0f);
  for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(over->pixel(15, 5, ch), 1.0f);
}

TEST_F(FileNodesTest, SvgErrorsAndLimits) {
  Probe load = probe("velto.io.svgload");
  load.run();
  EXPECT_EQ(load.ctx->error, "No file path set");
  // Text that isn't SVG, an empty file, a drawing without a size, a path that doesn't exist and a
  // folder: all five end in the same message, followed by the path.
  for (const std::string& bad : {write("x.svg", std::string("not svg at all")), write("empty.svg", std::string()),
                                 write("nosize.svg", svg("", "")), at("missing.svg"), at("")}) {
    load.ctx->setParam("file", bad);
    load.run();
    EXPECT_EQ(load.ctx->error, "Failed to load or parse the SVG file (or it has no valid dimensions): " + bad);
    EXPECT_FALSE(load.anyOutput());
  }
  // The last runs all failed, yet the node has a salt: a failed load still follows its file.
  EXPECT_NE(load.node->cacheSalt(), 0u);

  // A 1 × 100000 drawing at the largest width, and at scale 100: refused with
  // the decoder's pixel-limit message before anything is drawn.
  const std::string thin = write("thin.svg", svg("width=\"1\" height=\"100000\"", ""));
  load.ctx->setParam("file", thin);
  load.ctx->setParam("width", 16384LL);
  load.run();
  std::string expected;
  // The limit function fills in the message, so the test compares with its wording instead of
  // keeping a copy. Width 16384 stretches the height to 100000 × 16384 = 1638400000.
  EXPECT_FALSE(checkDecodePixelLimit(16384, 1638400000, thin, expected));
  EXPECT_EQ(load.ctx->error, expected);
  load.ctx->setParam("mode", 1LL);
  load.ctx->setParam("scale", 100.0);
  load.run();
  // In mode 1 both sides are multiplied by 100, which gives 100 × 10000000 pixels, still over the
  // limit.
  EXPECT_FALSE(checkDecodePixelLimit(100, 10000000, thin, expected));
  EXPECT_EQ(load.ctx->error, expected);
}

// Drawings found by fuzzing that keep cairo's stroker busy for minutes (a
// circle stroked wider than the earth), a stand-in for a helper that ends at
// once, and a missing helper: each ends with its message, a stalled helper at
// the time limit.
TEST_F(FileNodesTest, SvgHelperThatStallsFailsOrIsMissingGivesItsMessage) {
  const auto stroked = [&](const std::string& name, const std::string& width) {
    return write(name, svg("width=\"24\" height=\"24\" viewBox=\"0 0 240000 240000\"",
                           "<circle cx=\"120000\" cy=\"120000\" r=\"50000\" stroke=\"black\" stroke-width=\"" +
                               width + "\"/>"));
  };
  const std::string wide = stroked("wide.svg", "3.3e18");
  const std::string wider = stroked("wider.svg", "4.1e17");
  // As the fuzzer left it, misspelt elements and all.
  const std::string thick =
      write("thick.svg",
            "<svg xolns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"150\"><rebt x=\"0\" y=\"0\" "
            "width=\"5\"/><circle cx=\"109\" cy=\"80\" r=\"40\" stroke=\"#0000ff\" "
            "stroke-width=\"4444444444444444\" fill=\"none\"/></svg>");
  // A drawing that takes no time, so the errors of the last two cases can come only from the
  // helper.
  const std::string plain = write("plain.svg", svg("width=\"4\" height=\"4\"", "<rect width=\"4\" height=\"4\"/>"));
  const std::string timedOut = "Drawing the SVG file takes too long (time limit of 300 ms exceeded, drawing stopped): ";
  struct Case {
    std::string program;
    std::string file;
    std::string error;
  };
  // /bin/true ends with success but delivers no picture, and that must count as a failed drawing.
  // When the helper can't be started, the message names the program and not the drawing.
  const Case cases[] = {
      {VELTO_SVG_HELPER, wide, timedOut + wide},
      {VELTO_SVG_HELPER, wider, timedOut + wider},
      {VELTO_SVG_HELPER, thick, timedOut + thick},
      {"/bin/true", plain, "The SVG drawing process failed (out of memory or a malformed file): " + plain},
      {at("none/velto_svg_helper"), plain, "Failed to start the SVG drawing process: " + at("none/velto_svg_helper")},
  };
  for (const Case& c : cases) {
    platform::setSvgHelperSettings({.program = c.program, .timeLimit = std::chrono::milliseconds(300)});
    Probe load = probe("velto.io.svgload");
    load.ctx->setParam("file", c.file);
    load.ctx->setParam("width", 24LL);
    const auto start = std::chrono::steady_clock::now();
    load.run();
    // Three seconds is ten times the limit, enough for a slow machine and far below the minutes
    // the drawings would take if nobody stopped them.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.file;
    EXPECT_EQ(load.ctx->error, c.error);
    EXPECT_FALSE(load.anyOutput());
  }
}

// The node's every sample against the picture drawn in this process and
// turned into floats by the rule kept here (the sRGB table for the colour,
// the alpha divided by 255, the background laid under it), bit for bit: a
// drawing of opaque, half-covered and uncovered pixels at a size off the tile
// and the vector width, over no background, a half-transparent one and an
// opaque one, on tiles the pool held full of NaN before.
TEST_F(FileNodesTest, SvgSamplesAsTheRuleTurnsThePicture) {
  const std::string drawing =
      svg("width=\"301\" height=\"263\"",
          "<defs><linearGradient id=\"g\"><stop offset=\"0\" stop-color=\"#204080\"/>"
          "<stop offset=\"1\" stop-color=\"#f0c040\" stop-opacity=\"0.3\"/></linearGradient></defs>"
          "<rect x=\"0.5\" width=\"260\" height=\"200.3\" fill=\"url(#g)\"/>"
          "<circle cx=\"150\" cy=\"120\" r=\"90.7\" fill=\"#c02030\" fill-opacity=\"0.6\" stroke=\"#000\" "
          "stroke-width=\"5\"/><rect x=\"270\" y=\"5\" width=\"31\" height=\"258\" fill=\"#10ff80\"/>");
  const std::string path = write("picture.svg", drawing);
  // Parses the same bytes the node will read from disk. The node draws through the helper program,
  // so equal pictures also show that the way through the other process changes nothing.
  const std::unique_ptr<platform::SvgDrawing> local =
      platform::SvgDrawing::parse(reinterpret_cast<const std::uint8_t*>(drawing.data()), drawing.size());
  ASSERT_NE(local, nullptr);
  constexpr int kW = 301, kH = 263;
  std::vector<std::uint8_t> picture(static_cast<std::size_t>(kW) * kH * 4);
  ASSERT_TRUE(local->render(1.0, kW, kH, picture.data()));
  const float* table = srgb8ToLinearTable();
  const core::Color backgrounds[] = {{0.0f, 0.0f, 0.0f, 0.0f}, {0.2f, 0.9f, 0.4f, 0.5f}, {1.0f, 1.0f, 1.0f, 1.0f}};
  for (const core::Color& bg : backgrounds) {
    // Tiles left full of NaN in the pool: a sample the node skipped shows.
    leaveNaNTilesInPool(8);
    Probe load = svgProbe(path, kW, bg);
    load.run();
    ASSERT_FALSE(load.ctx->errorSet) << load.ctx->error;
    const core::ImageBuffer* image = velto::testing::valueImage(load.ctx->outputs[0]);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->desc.width, kW);
    ASSERT_EQ(image->desc.height, kH);
    int opaque = 0, partial = 0, clear = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        // The rows follow each other without gaps, four bytes per pixel, so the offset needs only
        // the width.
        const std::uint8_t* from = picture.data() + (static_cast<std::size_t>(y) * kW + x) * 4;
        float expected[4];
        svgSampleRule(from, bg, table, expected);
        (from[3] == 255 ? opaque : from[3] == 0 ? clear : partial) += 1;
        for (int ch = 0; ch < 4; ++ch) {
          // Comparing bits is stricter than ==, which would accept -0 for +0. It also names a
          // leftover NaN as a plain mismatch.
          ASSERT_EQ(std::bit_cast<std::uint32_t>(image->pixel(x, y, ch)), std::bit_cast<std::uint32_t>(expected[ch]))
              << "background alpha " << bg.a << ", pixel " << x << "," << y << " channel " << ch;
        }
      }
    }
    // Guards the test itself: if the drawing lost its opaque, half-covered or clear areas, the
    // comparison would pass without covering those paths.
    EXPECT_GT(opaque, 1000);
    EXPECT_GT(partial, 1000);
    EXPECT_GT(clear, 1000);
    // Beyond the image's edge the tiles hold +0.
    for (int y = 0; y < 2 * core::kTileSize; ++y) {
      for (int x = 0; x < 2 * core::kTileSize; ++x) {
        if (x < kW && y < kH) continue;
        const float* sample =
            image->tile(x / core::kTileSize, y / core::kTileSize)->data +
            (static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize + x % core::kTileSize) * 4;
        for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(std::bit_cast<std::uint32_t>(sample[ch]), 0u) << x << "," << y;
      }
    }
  }
}

// Pictures that arrive in many runs of rows, each run going into a row of
// tiles in pieces on the workers: every sample as the rule turns the picture
// drawn in this process, bit for bit, on tiles the pool held full of NaN.
// Sizes off the tile in both directions with runs ending inside a tile row's
// last piece, bands of columns side by side (9000 wide), and a band of one
// row after a full one (4 × 8193). Run cancelled after one and after seven
// loop ranges, the pieces the loops skipped read +0 and every other sample
// is still the rule's.
TEST_F(FileNodesTest, SvgSamplesOfManyRunsAsTheRuleTurnsThePicture) {
  struct Case {
    std::string name;
    std::string drawing;
    int width, height;
    int cancelAfter;  // loop ranges before the run is cancelled; 0: never
  };
  const std::string shapes =
      svg("width=\"601\" height=\"530\"",
          "<defs><linearGradient id=\"g\"><stop offset=\"0\" stop-color=\"#204080\"/>"
          "<stop offset=\"1\" stop-color=\"#f0c040\" stop-opacity=\"0.3\"/></linearGradient></defs>"
          "<rect x=\"0.5\" width=\"560\" height=\"400.3\" fill=\"url(#g)\"/>"
          "<circle cx=\"300\" cy=\"270\" r=\"190.7\" fill=\"#c02030\" fill-opacity=\"0.6\" stroke=\"#000\" "
          "stroke-width=\"5\"/>");
  const std::string wide = svg("width=\"9000\" height=\"21\"",
                               "<rect x=\"10.5\" y=\"2.5\" width=\"8985\" height=\"15\" fill=\"#f08\" "
                               "fill-opacity=\"0.5\"/><circle cx=\"8192\" cy=\"10\" r=\"9.3\" fill=\"#0f0\"/>");
  const std::string tall = svg("width=\"4\" height=\"8193\"",
                               "<rect y=\"8180\" width=\"3.5\" height=\"13\" fill=\"#ff00ff\" "
                               "fill-opacity=\"0.7\"/><rect y=\"250.5\" width=\"2.5\" height=\"7\" fill=\"#123\"/>");
  const Case cases[] = {
      {"shapes", shapes, 601, 530, 0}, {"wide", wide, 9000, 21, 0}, {"tall", tall, 4, 8193, 0},
      {"shapes", shapes, 601, 530, 1}, {"shapes", shapes, 601, 530, 7},
  };
  const float* table = srgb8ToLinearTable();
  const core::Color backgrounds[] = {{0.0f, 0.0f, 0.0f, 0.0f}, {0.2f, 0.9f, 0.4f, 0.5f}};
  for (const Case& c : cases) {
    const std::unique_ptr<platform::SvgDrawing> local = platform::SvgDrawing::parse(
        reinterpret_cast<const std::uint8_t*>(c.drawing.data()), c.drawing.size());
    ASSERT_NE(local, nullptr);
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height) * 4);
    ASSERT_TRUE(local->render(1.0, c.width, c.height, picture.data()));
    const std::string path = write(c.name + ".svg", c.drawing);
    for (const core::Color& bg : backgrounds) {
      // Repeated for each background, since the run before has taken tiles and written over them.
      leaveNaNTilesInPool(40);
      Probe load = svgProbe(path, c.width, bg);
      load.ctx->skipRangesWhenCancelled = true;
      // Both settings must be made before run(). With 0 the run is never cancelled, and skipping
      // has no effect.
      load.ctx->cancelAfterRanges = c.cancelAfter;
      load.run();
      // Even a cancelled run must report no error and deliver an image of full size; the loops
      // below decide which of its samples may be zero.
      ASSERT_FALSE(load.ctx->errorSet) << load.ctx->error;
      const core::ImageBuffer* image = velto::testing::valueImage(load.ctx->outputs[0]);
      ASSERT_TRUE(image != nullptr && image->desc.width == c.width && image->desc.height == c.height) << c.name;
      std::size_t asRule = 0, zero = 0, wrong = 0;
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
          float expected[4];
          svgSampleRule(picture.data() + (static_cast<std::size_t>(y) * c.width + x) * 4, bg, table, expected);
          bool same = true, zeros = true;
          for (int ch = 0; ch < 4; ++ch) {
            const std::uint32_t got = std::bit_cast<std::uint32_t>(image->pixel(x, y, ch));
            same = same && got == std::bit_cast<std::uint32_t>(expected[ch]);
            zeros = zeros && got == 0u;
          }
          // The rule is tried first. Without a background an uncovered pixel is zero by the rule
          // itself and must not count as skipped. Zeros that break the rule are accepted only in
          // cancelled runs.
          if (same) {
            asRule += 1;
          } else if (zeros && c.cancelAfter > 0) {
            zero += 1;
          } else if (wrong++ == 0) {
            // Reports the first wrong pixel only. The condition still counts the others, and the
            // check after the loops shows the total instead of millions of lines.
            ADD_FAILURE() << c.name << ", background alpha " << bg.a << ", cancelled after " << c.cancelAfter
                          << ": pixel " << x << "," << y;
          }
        }
      }
      EXPECT_EQ(wrong, 0u) << c.name;
      EXPECT_GT(asRule, 0u) << c.name;
      // Under a background every sample of the rule has some alpha: the
      // skipped pieces show as zeros.
      if (c.cancelAfter > 0 && bg.a > 0.0f) {
        EXPECT_GT(zero, 0u) << c.name << " cancelled after " << c.cancelAfter;
      }
      for (int ty = 0; ty < image->tilesDown(); ++ty) {
        for (int tx = 0; tx < image->tilesAcross(); ++tx) {
          const float* data = image->tile(tx, ty)->data;
          for (int y = 0; y < core::kTileSize; ++y) {
            for (int x = 0; x < core::kTileSize; ++x) {
              // Leaves out samples inside the picture, which were judged above. The rest is
              // padding and must be +0 in cancelled runs as well, although the tiles held NaN
              // before.
              if (tx * core::kTileSize + x < c.width && ty * core::kTileSize + y < c.height) continue;
              for (int ch = 0; ch < 4; ++ch) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(data[(y * core::kTileSize + x) * 4 + ch]), 0u)
                    << c.name << " padding " << tx * core::kTileSize + x << "," << ty * core::kTileSize + y;
              }
            }
          }
        }
      }
    }
  }
}

TEST_F(FileNodesTest, SvgDrawsWideImagesInBands) {
  const std::string path = write("wide.svg", svg("width=\"9000\" height=\"2\"",
                                                 "<rect x=\"8000\" y=\"0\" width=\"1000\" height=\"2\" fill=\"#00ff00\"/>"));
  Probe load = probe("velto.io.svgload");
  load.ctx->setParam("file", path);
  load.ctx->setParam("width", 9000LL);
  load.run();
  ASSERT_FALSE(load.ctx->errorSet) << load.ctx->error;
  const core::ImageBuffer* image = velto::testing::valueImage(load.ctx->outputs[0]);
  ASSERT_EQ(image->desc.width, 9000);
  // The rectangle begins at 8000, and 8191 and 8192 lie on both sides of a band boundary. A band
  // drawn with the wrong offset would leave a gap there or lose the last column, 8999.
  for (int x : {8000, 8191, 8192, 8999}) EXPECT_EQ(image->pixel(x, 1, 1), 1.0f) << x;
  // The column just before the rectangle must stay fully clear, so a shift of one pixel to the
  // left shows as well.
  EXPECT_EQ(image->pixel(7999, 1, 3), 0.0f);
}

}  // namespace
}  // namespace velto::nodes::detail
