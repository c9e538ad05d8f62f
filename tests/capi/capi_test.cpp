/*
 * Drives the C entry points for contexts, patches, runs, masks and exports, and checks their
 * codes, texts, statuses and results. Most tests build a small JSON document, load it in a
 * fixture's context, run it on host pixels and compare what comes back; some look straight into
 * the patch's fields or plant results there, so a fetch can be tested without a run. Document node
 * ids differ from graph ids, so a test looks up the graph id before it names a node to the API.
 * Tests of cancelling and freeing run the patch on a second thread and hold it at a known point,
 * either inside a waiting node or at a hook before the run starts. Small owner types release what
 * the C calls allocate, and these must go before the patch and context they came from.
 */
#include "capi/velto.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "capi/context.h"
#include "capi/patch.h"
#include "capi/processing.h"
#include "tests/capi/capi_test_nodes.h"
#include "tests/support/temp_folder.h"

// Declared with C linkage so that the name links unmangled to a definition compiled as C. The
// header test further down expects it to return 1.
extern "C" int veltoCHeaderRecordSizes(void);

namespace velto::capi {
namespace {

using testing::hostImage;
using testing::link;
using testing::node;
using testing::patchDocument;

// Lets a unique_ptr hand an error record back through the API's own free function instead of
// delete. The pointer skips the deleter when it holds null, so a call that wrote no record needs
// no special case.
struct ErrorDeleter {
  void operator()(velto_error* e) const { velto_error_free(e); }
};
using ErrorPtr = std::unique_ptr<velto_error, ErrorDeleter>;

// Destroys the context through the API, which matches velto_context_create. Patches loaded in a
// context have to be gone by then; in the fixture they are, because locals of a test body end
// before the fixture's members.
struct ContextDeleter {
  void operator()(velto_context* c) const { velto_context_destroy(c); }
};

// Pixels the C API allocated for the caller.
struct OwnedImage {
  // Zeroed at the start, so the destructor frees null when the call failed and wrote nothing. Use
  // a new object for each run that succeeds: a second result written into the same one would
  // replace the pointer to the first buffer and leak it.
  velto_image image{};
  ~OwnedImage() { std::free(image.data); }
};

// A copy by value of the patch's status fields. Tests compare it after the lock is gone, while the
// run on the other thread may already have moved on.
struct StatusCopy {
  velto_patch_phase phase;
  float progress;
  std::uint32_t cancellable;
  std::uint64_t nodeId;
  std::string nodeName;
  std::uint64_t runId;
};

// Reads all the fields under one lock, so phase, node and run number belong to the same moment.
// The returned copy, its name string included, is built before the lock guard is destroyed.
StatusCopy status(velto_patch& patch) {
  std::lock_guard<std::mutex> lock(patch.statusMutex);
  return {patch.phase, patch.progress, patch.cancellable, patch.nodeId, patch.nodeName, patch.runId};
}

// Gives each test its own context with two workers and with the test's node types registered.
// Patches from load() are plain unique_ptrs that delete the object; a test that wants the freeing
// behaviour of the API releases the pointer and calls velto_patch_free itself.
class CapiTest : public ::testing::Test {
 protected:
  CapiTest() {
    velto_context_options options{2};
    ctx_.reset(velto_context_create(&options));
    // Has to come before the first load, since the documents name types such as "test.capi.wait".
    // The returned record is kept because one mask text can be checked exactly only when
    // hostMaskOut is set in it.
    standIns_ = testing::registerCapiTestNodes(ctx_.get());
  }

  // Loads without a base folder. A failure is reported as a non-fatal expectation and gives a null
  // pointer, so a test that goes on to use the patch relies on the load having worked.
  std::unique_ptr<velto_patch> load(std::string const& json) {
    velto_error* err = nullptr;
    std::unique_ptr<velto_patch> patch(velto_patch_load(ctx_.get(), json.data(), json.size(), nullptr, &err));
    // Takes over the record at once, so it is freed on return; the raw pointer stays good for the
    // message below until then.
    ErrorPtr owned(err);
    EXPECT_NE(patch, nullptr) << (err != nullptr ? err->message : "");
    return patch;
  }

  // Graph id of a document node id.
  static std::uint64_t graphId(velto_patch const& patch, std::uint64_t documentId) {
    // Throws when the document id is unknown, so a mistyped id ends the test instead of giving a
    // graph id of 0, which in target_node_id would mean that no target is named.
    return patch.fileNodeIds.at(documentId);
  }

  // Runs the patch; the result code and the error text ("" without a record).
  static std::pair<int, std::string> process(velto_patch* patch, velto_image const& in, OwnedImage& out) {
    // Each failing run that goes through this helper is also checked for an error record whose
    // code equals the returned one. The message is copied into the result before the record's
    // owner is destroyed.
    velto_error* err = nullptr;
    int const code = velto_patch_process(patch, &in, &out.image, &err);
    ErrorPtr owned(err);
    if (code != 0) {
      EXPECT_NE(err, nullptr);
      if (err != nullptr) {
        EXPECT_EQ(err->code, code);
      }
    }
    return {code, err != nullptr ? std::string(err->message) : std::string()};
  }

  std::unique_ptr<velto_context, ContextDeleter> ctx_;
  testing::StandIns standIns_;
};

// The call goes through the C linkage declared above, so this test also fails to link when no
// matching C definition is built in.
TEST(CapiHeaderTest, ThePublicHeaderIsPlainC) { EXPECT_EQ(veltoCHeaderRecordSizes(), 1); }

// No options and a worker count of 0 both mean the automatic count, taken from the number of
// hardware threads; another number, here 3, is used as given.
TEST(CapiContextTest, WorkerCountFollowsTheOptions) {
  std::unique_ptr<velto_context, ContextDeleter> automatic(velto_context_create(nullptr));
  EXPECT_EQ(automatic->jobs.workerCount(),
            engine::JobSystem::automaticWorkerCount(std::thread::hardware_concurrency()));
  velto_context_options zero{0};
  std::unique_ptr<velto_context, ContextDeleter> alsoAutomatic(velto_context_create(&zero));
  EXPECT_EQ(alsoAutomatic->jobs.workerCount(), automatic->jobs.workerCount());
  velto_context_options three{3};
  std::unique_ptr<velto_context, ContextDeleter> fixed(velto_context_create(&three));
  EXPECT_EQ(fixed->jobs.workerCount(), 3u);
  // A new context already has its built-in image type registered, so its id is not 0. The two
  // calls after it show that destroying a null context and freeing a null error are allowed.
  EXPECT_NE(fixed->builtins.image.id, 0u);
  velto_context_destroy(nullptr);
  velto_error_free(nullptr);
}

// Goes through the refusals of a load: null arguments give 1, text that does not parse gives 2,
// and JSON that parses but names another format gives 3.
TEST_F(CapiTest, LoadFailuresCarryCodeAndText) {
  struct Case {
    velto_context* ctx;
    char const* json;
    std::size_t length;
    int code;
    std::string message;  // a prefix for parser texts
  };
  std::string const otherFormat = R"({"format":"other","formatVersion":1})";
  // The first 40 characters of a valid document, so the JSON breaks off in the middle.
  std::string const truncated = patchDocument(node(1, "velto.io.fileinput")).substr(0, 40);
  // The row with "{}" and length 0 is expected to fail as malformed although the text itself is
  // complete: the length counts, not the terminator. Rows point into the strings above, which
  // therefore have to outlive the table.
  std::vector<Case> const cases = {
      {nullptr, "{}", 2, 1, "ctx/json darf nicht NULL sein"},
      {ctx_.get(), nullptr, 0, 1, "ctx/json darf nicht NULL sein"},
      {ctx_.get(), truncated.data(), truncated.size(), 2, "malformed JSON: "},
      {ctx_.get(), "{}", 0, 2, "malformed JSON: "},
      {ctx_.get(), otherFormat.data(), otherFormat.size(), 3, "not a velto-patch file"},
  };
  for (Case const& c : cases) {
    // The comparison is by prefix because the parser adds its own detail after "malformed JSON: ".
    velto_error* err = nullptr;
    EXPECT_EQ(velto_patch_load(c.ctx, c.json, c.length, nullptr, &err), nullptr);
    ErrorPtr owned(err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, c.code);
    EXPECT_TRUE(std::string(err->message).starts_with(c.message)) << err->message;
    // Without a record pointer the call still fails.
    EXPECT_EQ(velto_patch_load(c.ctx, c.json, c.length, nullptr, nullptr), nullptr);
  }
}

TEST_F(CapiTest, StoredEnumIndicesOutsideTheOptionsAreRefusedAtLoad) {
  // An index beyond an enumeration's options names no option, so the patch is
  // refused as velto_patch_set_param refuses the value, with the parameter,
  // the node and the range in one line.
  auto const expectLoad = [&](std::string const& json, std::string const& message) {
    // The ASSERT below leaves only this lambda, not the test, so the remaining rows still run
    // after a failed one.
    velto_error* err = nullptr;
    std::unique_ptr<velto_patch> patch(velto_patch_load(ctx_.get(), json.data(), json.size(), nullptr, &err));
    ErrorPtr owned(err);
    // An empty message marks a row whose document must load; there is then no record to look at.
    if (message.empty()) {
      EXPECT_NE(patch.get(), nullptr) << (err != nullptr ? err->message : "");
      return;
    }
    EXPECT_EQ(patch.get(), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, 3);
    EXPECT_EQ(std::string(err->message), message);
  };
  struct Case {
    long long index;
    std::string message;  // empty: the patch loads
  };
  // The file output's "format" has twelve options, 0 to 11.
  Case const formats[] = {
      {0, ""},
      {11, ""},
      {12, "enum index 12 of parameter 'format' on node 'velto.io.fileoutput' is out of range [0, 11]"},
      {99, "enum index 99 of parameter 'format' on node 'velto.io.fileoutput' is out of range [0, 11]"},
      {-1, "enum index -1 of parameter 'format' on node 'velto.io.fileoutput' is out of range [0, 11]"},
  };
  // Indices 0 and 11 are the two ends of the range and load; 12 and -1 are the nearest values
  // outside it and are refused.
  for (Case const& c : formats) {
    SCOPED_TRACE(c.index);
    expectLoad(patchDocument(node(1, "velto.io.fileinput") + "," +
                                 node(2, "velto.io.fileoutput",
                                      R"("file":{"t":"string","v":"a.png"},"format":{"t":"int","v":)" +
                                          std::to_string(c.index) + "}"),
                             link(1, 0, 2, 0)),
               c.message);
  }

  // An enumeration a sub-patch exposes: the mix node's "mode" (21 options) as
  // the control "p2.mode" of an embedded sub-patch.
  std::string const inner = patchDocument(
      node(1, "velto.struct.patchinput", R"("name":{"t":"string","v":"image"})") + "," + node(2, "velto.blend.mix") +
          "," + node(3, "velto.struct.patchoutput", R"("name":{"t":"string","v":"result"})"),
      link(1, 0, 2, 0) + "," + link(1, 0, 2, 1) + "," + link(2, 0, 3, 0));
  // Cuts the document at its last closing brace, appends a "ui" member that exposes the parameter
  // "mode" of node 2, and closes the document again with the final brace.
  std::string const innerWithControl =
      inner.substr(0, inner.rfind('}')) + R"(,"ui":{"controls":[{"nodeId":2,"param":"mode"}]}})";
  // With 21 options the last index is 20. The refusal names the exposed control and the outer
  // sub-patch node, not the mix node inside it.
  Case const modes[] = {
      {20, ""},
      {21, "enum index 21 of parameter 'p2.mode' on node 'velto.struct.subpatch' is out of range [0, 20]"},
  };
  for (Case const& c : modes) {
    SCOPED_TRACE(c.index);
    // The inner document travels as a string parameter, so dump() turns it into a quoted JSON
    // string with its own quotes escaped. Pasted in without that, it would break the outer
    // document.
    expectLoad(patchDocument(node(1, "velto.io.fileinput") + "," +
                                 node(2, "velto.struct.subpatch",
                                      R"("standalone":{"t":"bool","v":true},"embeddedGraphJson":{"t":"string","v":)" +
                                          nlohmann::json(innerWithControl).dump() + R"(},"p2.mode":{"t":"int","v":)" +
                                          std::to_string(c.index) + "}"),
                             link(1, 0, 2, 0)),
               c.message);
  }
}

// The two spaces and the line break at the end belong to the check: the patch keeps the text it
// was given byte for byte and not a version written out again.
TEST_F(CapiTest, LoadedPatchKeepsItsDocumentAndStartsIdle) {
  std::string const json = patchDocument(node(7, "velto.io.fileinput")) + "  \n";
  // An address that is never dereferenced. It is not null, so a load that cleared *err on success
  // would be noticed as well as one that wrote a record.
  velto_error* sentinel = reinterpret_cast<velto_error*>(0x1);
  std::unique_ptr<velto_patch> patch(velto_patch_load(ctx_.get(), json.data(), json.size(), "", &sentinel));
  ASSERT_NE(patch, nullptr);
  EXPECT_EQ(sentinel, reinterpret_cast<velto_error*>(0x1));  // success leaves *err alone
  EXPECT_EQ(*patch->document, json);
  StatusCopy const s = status(*patch);
  EXPECT_EQ(s.phase, VELTO_PHASE_IDLE);
  EXPECT_EQ(s.progress, 0.0f);
  EXPECT_EQ(s.runId, 0u);
  EXPECT_TRUE(patch->uiText.empty());
  std::uint64_t const id = graphId(*patch, 7);
  EXPECT_NE(patch->graph->nodeDescriptor(id), nullptr);
  // The control is named by its document id, 7, and comes back with the graph id. Document id 8
  // does not exist and gives an empty result instead of throwing.
  auto const target = resolveControlTarget(*patch, 7, "file");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->first, id);
  EXPECT_EQ(target->second, "file");
  EXPECT_FALSE(resolveControlTarget(*patch, 8, "file").has_value());
}

TEST_F(CapiTest, TheBaseFolderReachesTheLoader) {
  testing::TempFolder const folder("capi_base");
  std::filesystem::path const& dir = folder.path();
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the load looks for it. The stored name is relative and is expected back joined to the
  // base folder.
  std::ofstream(dir / "pic.png") << "x";
  std::string const json = patchDocument(node(1, "velto.io.fileinput", R"("file":{"t":"string","v":"pic.png"})"));
  std::unique_ptr<velto_patch> patch(
      velto_patch_load(ctx_.get(), json.data(), json.size(), dir.string().c_str(), nullptr));
  ASSERT_NE(patch, nullptr);
  auto const file = patch->graph->param(graphId(*patch, 1), "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(std::get<std::string>(*file), (dir / "pic.png").string());
}

TEST_F(CapiTest, SubPatchControlsResolveWithoutTheNodeMap) {
  std::unique_ptr<velto_patch> patch = load(patchDocument(node(1, "velto.io.fileinput")));
  // Plants a control by hand and gives document node 5 an entry in the node map as well.
  // "p2.exposure" must lead to node 42 and not to the map's 9, and plain "exposure" must find
  // nothing: a node with sub-patch controls does not fall back to the map.
  patch->subPatchControls[5] = {SubPatchControl{"p2.exposure", 42, "exposure"}};
  patch->fileNodeIds[5] = 9;
  auto const exposed = resolveControlTarget(*patch, 5, "p2.exposure");
  ASSERT_TRUE(exposed.has_value());
  EXPECT_EQ(exposed->first, 42u);
  EXPECT_EQ(exposed->second, "exposure");
  EXPECT_FALSE(resolveControlTarget(*patch, 5, "exposure").has_value());
}

// The inner patch: its patch input feeds an invert whose result leaves through
// its patch output.
std::string invertSubPatch() {
  return patchDocument(node(1, "velto.struct.patchinput", R"("name":{"t":"string","v":"image"})") + "," +
                           node(2, "velto.filter.invert") + "," +
                           node(3, "velto.struct.patchoutput", R"("name":{"t":"string","v":"result"})"),
                       link(1, 0, 2, 0) + "," + link(2, 0, 3, 0));
}

// The same inversion is built twice, once through a sub-patch file found by way of the base folder
// and once as a direct node, and both must give the same bytes.
TEST_F(CapiTest, SubPatchFilesNextToThePatchExpandAndRenderLikeTheFlatPatch) {
  testing::TempFolder const folder("capi_subpatch");
  std::ofstream(folder.path() / "invert.velto") << invertSubPatch();
  std::string const nested =
      patchDocument(node(1, "velto.io.fileinput") + "," +
                        node(2, "velto.struct.subpatch", R"("patchFile":{"t":"string","v":"invert.velto"})"),
                    link(1, 0, 2, 0));
  velto_error* err = nullptr;
  std::unique_ptr<velto_patch> viaFile(
      velto_patch_load(ctx_.get(), nested.data(), nested.size(), folder.path().string().c_str(), &err));
  ErrorPtr owned(err);
  ASSERT_NE(viaFile, nullptr) << (err != nullptr ? err->message : "");
  // After the load no sub-patch node is left in the graph; its inner nodes stand in its place.
  for (std::uint64_t id : viaFile->graph->nodeIds()) {
    EXPECT_NE(viaFile->graph->nodeDescriptor(id)->typeId, "velto.struct.subpatch");
  }
  std::unique_ptr<velto_patch> flat =
      load(patchDocument(node(1, "velto.io.fileinput") + "," + node(2, "velto.filter.invert"), link(1, 0, 2, 0)));

  // 7 x 5 pixels of 4 channels are 140 bytes. As 37 is odd, i * 37 modulo 256 does not repeat
  // within 256 steps, so all the bytes differ and a swapped pixel or channel would show.
  std::vector<std::uint8_t> bytes(7 * 5 * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
  velto_image const in = hostImage(bytes, 7, 5, 4, 8);
  OwnedImage a, b;
  ASSERT_EQ(process(viaFile.get(), in, a).first, 0);
  ASSERT_EQ(process(flat.get(), in, b).first, 0);
  // Checked first and fatally, so that memcmp does not read past the shorter buffer.
  ASSERT_EQ(a.image.data_size, b.image.data_size);
  EXPECT_EQ(std::memcmp(a.image.data, b.image.data, a.image.data_size), 0);
}

// A sub-patch file that does not exist fails the whole load. The message is checked in two parts,
// its fixed beginning and the file name, so the wording between them may change.
TEST_F(CapiTest, UnresolvableSubPatchesFailWithCode13) {
  testing::TempFolder const folder("capi_subpatch_fail");
  std::string const missing =
      patchDocument(node(1, "velto.io.fileinput") + "," +
                        node(2, "velto.struct.subpatch", R"("patchFile":{"t":"string","v":"nowhere.velto"})"),
                    link(1, 0, 2, 0));
  velto_error* err = nullptr;
  std::unique_ptr<velto_patch> patch(
      velto_patch_load(ctx_.get(), missing.data(), missing.size(), folder.path().string().c_str(), &err));
  ErrorPtr owned(err);
  EXPECT_EQ(patch, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, VELTO_ERR_SUBPATCH);
  EXPECT_TRUE(std::string(err->message).starts_with("Sub-Patch nicht auflösbar: ")) << err->message;
  EXPECT_NE(std::string(err->message).find("nowhere.velto"), std::string::npos) << err->message;
}

TEST_F(CapiTest, ValidationFailuresComeInOrderWithTheirTexts) {
  std::unique_ptr<velto_patch> patch = load(patchDocument(node(1, "velto.io.fileinput")));
  // 64 bytes stand behind each row, though some rows claim far larger pictures. Those have to be
  // refused from the numbers alone, before a pixel is read.
  std::vector<std::uint8_t> bytes(64);
  struct Case {
    char const* name;
    velto_image in;
    int code;
    std::string message;
  };
  // Overwrites the size after hostImage, so a row can state a data_size that does not match its
  // own dimensions.
  auto image = [&](int w, int h, int c, int d, std::size_t size) {
    velto_image in = hostImage(bytes, w, h, c, d);
    in.data_size = size;
    return in;
  };
  // Wrong in two ways, no data and five channels. The expected message is the one for null, which
  // fixes the order of the two checks.
  velto_image nullData = image(1, 1, 5, 8, 3);
  nullData.data = nullptr;
  // Size and layout are right here, so the profile kind is the one thing left to refuse.
  velto_image badKind = image(1, 1, 3, 8, 3);
  badKind.profile.kind = 7;
  std::string const sizeText = "in->data_size passt nicht zu width*height*channels*(depth/8) (erwartet ";
  // The 16-bit row needs 2 * 2 * 3 * 2 = 24 bytes and is given 23. The wrapping row needs (2^31 -
  // 1)^2 * 4 * 2 = 2^65 - 2^35 + 8 bytes; taking away 2^64 leaves the data_size it states.
  std::vector<Case> const cases = {
      {"null data before channels", nullData, 1, "patch/in/out darf nicht NULL sein"},
      {"two channels", image(1, 1, 2, 8, 2), 1, "in->channels muss 3|4, in->depth muss 8|16, width/height > 0 sein"},
      {"depth 12", image(1, 1, 3, 12, 3), 1, "in->channels muss 3|4, in->depth muss 8|16, width/height > 0 sein"},
      {"zero width", image(0, 1, 3, 8, 0), 1, "in->channels muss 3|4, in->depth muss 8|16, width/height > 0 sein"},
      {"one byte too many", image(1, 1, 3, 8, 4), 9, sizeText + "3, erhalten 4)"},
      {"16 bit", image(2, 2, 3, 16, 23), 9, sizeText + "24, erhalten 23)"},
      // The 64-bit product of these sizes wraps around to exactly this value:
      // only an exact check refuses the short buffer.
      {"wrapping product", image(2147483647, 2147483647, 4, 16, 18446744039349813256ull), 9,
       sizeText + "36893488113059364872, erhalten 18446744039349813256)"},
      {"unknown profile kind", badKind, 12, "Unbekannte velto_profile_kind: 7"},
  };
  for (Case const& c : cases) {
    OwnedImage out;
    auto const [code, message] = process(patch.get(), c.in, out);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(out.image.data, nullptr) << c.name;
    // A refused call still passes through the status: it ends in the error phase, with progress -1
    // and nothing to cancel.
    StatusCopy const s = status(*patch);
    EXPECT_EQ(s.phase, VELTO_PHASE_ERROR);
    EXPECT_EQ(s.progress, -1.0f);
    EXPECT_EQ(s.cancellable, 0u);
  }
  // Refused calls count as runs, so the run number has gone up by one for each row.
  EXPECT_EQ(status(*patch).runId, cases.size());

  velto_image good = image(1, 1, 3, 8, 3);
  OwnedImage out;
  // A null patch or a null output gives code 1, and the null error pointer shows that the record
  // is optional.
  EXPECT_EQ(velto_patch_process(nullptr, &good, &out.image, nullptr), 1);
  EXPECT_EQ(velto_patch_process(patch.get(), &good, nullptr, nullptr), 1);
}

TEST_F(CapiTest, ProfileIsCheckedBeforeThePatchsNodes) {
  // This patch has no file input, so it would fail with 7 anyway. With the bad profile kind set as
  // well, 12 comes first; once the kind is valid, the missing input shows.
  std::unique_ptr<velto_patch> patch = load(patchDocument(node(1, "test.capi.maskvalues")));
  std::vector<std::uint8_t> bytes(3);
  velto_image in = hostImage(bytes, 1, 1, 3, 8);
  OwnedImage out;
  in.profile.kind = 7;
  EXPECT_EQ(process(patch.get(), in, out), std::make_pair(12, std::string("Unbekannte velto_profile_kind: 7")));
  in.profile.kind = VELTO_PROFILE_SRGB;
  EXPECT_EQ(process(patch.get(), in, out),
            std::make_pair(7, std::string("Kein velto.io.fileinput im geladenen Patch gefunden")));
}

// Node 3 is a writer connected to the input, node 4 a writer without a connection and node 2 gives
// no image, so the three take different ways through the choice of the target.
TEST_F(CapiTest, RenderTargetChoiceAndItsFailures) {
  std::unique_ptr<velto_patch> patch = load(patchDocument(
      node(1, "velto.io.fileinput") + "," + node(2, "test.capi.scalar") + "," + node(3, "test.capi.writer") + "," +
          node(4, "test.capi.writer") + "," + node(5, "velto.io.hostmaskout"),
      link(1, 0, 3, 0) + "," + link(1, 0, 5, 0)));
  core::TypeId const image = ctx_->builtins.image.id;
  std::uint64_t const input = graphId(*patch, 1);
  // An image node is its own target, while the connected writer leads back to the node that feeds
  // it, here the input. The scalar node, the unconnected writer and an unknown id give no target.
  EXPECT_EQ(resolveRenderTarget(*patch->graph, image, input), input);
  EXPECT_EQ(resolveRenderTarget(*patch->graph, image, graphId(*patch, 3)), input);
  EXPECT_FALSE(resolveRenderTarget(*patch->graph, image, graphId(*patch, 2)).has_value());
  EXPECT_FALSE(resolveRenderTarget(*patch->graph, image, graphId(*patch, 4)).has_value());
  EXPECT_FALSE(resolveRenderTarget(*patch->graph, image, 999).has_value());

  std::vector<std::uint8_t> bytes{1, 2, 3};
  velto_image in = hostImage(bytes, 1, 1, 3, 8);
  OwnedImage out;
  in.target_node_id = 999;
  // An unknown id has its own message, apart from that of a node that exists but has no picture to
  // show. Both failing calls share `out` with the successful one below.
  EXPECT_EQ(process(patch.get(), in, out),
            std::make_pair(4, std::string("target_node_id 999 existiert nicht im geladenen Patch")));
  in.target_node_id = graphId(*patch, 2);
  EXPECT_EQ(process(patch.get(), in, out).second,
            "target_node_id " + std::to_string(in.target_node_id) +
                " liefert kein renderbares Bild (kein Bild-Ausgang, oder Bild-Eingang unverbunden)");
  // The writer resolves to the file input, so the host's three bytes come back unchanged.
  in.target_node_id = graphId(*patch, 3);
  EXPECT_EQ(process(patch.get(), in, out).first, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(out.image.data, out.image.data + out.image.data_size), bytes);

  // With target 0 the patch has to find its own output. An input that feeds nothing but a mask
  // output does not count as one and gives code 8, whereas an input alone in its patch is
  // rendered, as the identity test shows.
  std::unique_ptr<velto_patch> noOutput = load(
      patchDocument(node(1, "velto.io.fileinput") + "," + node(2, "velto.io.hostmaskout"), link(1, 0, 2, 0)));
  in.target_node_id = 0;
  EXPECT_EQ(process(noOutput.get(), in, out),
            std::make_pair(8, std::string("Kein Ausgabeziel im geladenen Patch gefunden")));
}

TEST_F(CapiTest, IdentityPatchReturnsTheHostPixelsUnchanged) {
  std::unique_ptr<velto_patch> patch = load(patchDocument(node(1, "velto.io.fileinput")));
  struct Case {
    int channels;
    int depth;
  };
  // The fixed seed gives the same bytes on each run of the test, so a failure can be repeated.
  std::mt19937 rng(17);
  for (Case const c : {Case{4, 8}, Case{3, 16}, Case{3, 8}, Case{4, 16}}) {
    int const width = 301;
    int const height = 258;
    // For example 301 * 258 * 3 * 16 / 8 = 465948 bytes for three channels of 16 bits.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width * height * c.channels * c.depth / 8));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    velto_image in = hostImage(bytes, width, height, c.channels, c.depth);
    // A scale of 0 has to give the full size, as the width and height below show.
    in.scale = 0.0f;
    OwnedImage out;
    ASSERT_EQ(process(patch.get(), in, out).first, 0);
    EXPECT_EQ(out.image.width, width);
    EXPECT_EQ(out.image.height, height);
    EXPECT_EQ(out.image.channels, c.channels);
    EXPECT_EQ(out.image.depth, c.depth);
    ASSERT_EQ(out.image.data_size, bytes.size());
    // The comparison is exact over random codes in all channels, alpha included, so a rounding
    // error on the way in or out would fail it.
    EXPECT_EQ(std::memcmp(out.image.data, bytes.data(), bytes.size()), 0) << c.channels << "/" << c.depth;
    StatusCopy const s = status(*patch);
    EXPECT_EQ(s.phase, VELTO_PHASE_DONE);
    EXPECT_EQ(s.progress, 1.0f);
    EXPECT_EQ(s.cancellable, 0u);
  }
}

TEST_F(CapiTest, AResultOfAnotherSizeKeepsTheHostLayout) {
  std::unique_ptr<velto_patch> patch =
      load(patchDocument(node(1, "velto.io.fileinput") + "," + node(2, "test.capi.smallwhite")));
  // The input is all zeros, its alpha too. The expected result is all 0xFF, so neither colour nor
  // opacity may come from the host's picture; only the four channels and 16 bits follow it.
  std::vector<std::uint8_t> bytes(10 * 10 * 4 * 2, 0);
  velto_image in = hostImage(bytes, 10, 10, 4, 16);
  in.target_node_id = graphId(*patch, 2);
  OwnedImage out;
  ASSERT_EQ(process(patch.get(), in, out).first, 0);
  EXPECT_EQ(out.image.width, 3);
  EXPECT_EQ(out.image.height, 2);
  EXPECT_EQ(out.image.channels, 4);
  EXPECT_EQ(out.image.depth, 16);
  // 3 * 2 pixels of 4 channels with 2 bytes each make 48 bytes, counted from the node's own size
  // and not from the host's 10 x 10.
  ASSERT_EQ(out.image.data_size, 3u * 2u * 4u * 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(out.image.data, out.image.data + out.image.data_size),
            std::vector<std::uint8_t>(out.image.data_size, 0xFF));  // grey 1.0 and opaque
}

TEST_F(CapiTest, ScalesAboveOneAndStoredHugeRadiiGiveTheFullSizeResult) {
  auto blurPatch = [&](std::string const& radius) {
    return load(patchDocument(
        node(1, "velto.io.fileinput") + "," + node(2, "velto.filter.boxblur", R"("radius":{"t":"float","v":)" + radius + "}"),
        link(1, 0, 2, 0)));
  };
  std::mt19937 rng(5);
  std::vector<std::uint8_t> bytes(301 * 258 * 4);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  // Copies the pixels into a vector before `out` frees them. Size is checked here for each scale,
  // so even the run at half scale has to come back as 301 x 258.
  auto run = [&](velto_patch* patch, float scale) {
    velto_image in = hostImage(bytes, 301, 258, 4, 8);
    in.scale = scale;
    OwnedImage out;
    EXPECT_EQ(process(patch, in, out).first, 0);
    EXPECT_EQ(out.image.width, 301);
    EXPECT_EQ(out.image.height, 258);
    return std::vector<std::uint8_t>(out.image.data, out.image.data + out.image.data_size);
  };

  std::unique_ptr<velto_patch> three = blurPatch("3");
  std::vector<std::uint8_t> const fullSize = run(three.get(), 1.0f);
  // Makes sure the blur changes the picture; otherwise the equalities below would hold for a patch
  // that did nothing.
  EXPECT_NE(fullSize, bytes);
  // Values above 1, infinity, NaN and a negative number are all treated as full scale and have to
  // give exactly the same bytes.
  for (float const scale : {1000.0f, 1.0001f, std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), -2.0f}) {
    EXPECT_EQ(run(three.get(), scale), fullSize) << scale;
  }
  // The counter-check: a scale below 1 does change the result, so the scale is not simply ignored.
  EXPECT_NE(run(three.get(), 0.5f), fullSize);

  // A stored radius far beyond the bound blurs as the bound does.
  std::unique_ptr<velto_patch> huge = blurPatch("1e300");
  // 500 is the bound the stored 1e300 is held to, so the two runs must agree byte for byte.
  std::unique_ptr<velto_patch> bound = blurPatch("500");
  EXPECT_EQ(run(huge.get(), 1.0f), run(bound.get(), 1.0f));
}

// Waits until `done` holds, for at most ten seconds.
bool eventually(std::function<bool()> const& done) {
  // A steady clock, so a change of the system time cannot shorten or stretch the wait. The
  // condition is tested before the deadline and about once a millisecond, so it has to be cheap
  // and safe to call repeatedly.
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Starts a run of `patch` on its own thread and waits until `node` runs.
class RunOnThread {
 public:
  // Declare the object after the patch it runs, so that it is destroyed first; the thread works on
  // the raw patch pointer and on this object's members.
  RunOnThread(velto_patch* patch, std::uint64_t node) : bytes_(16 * 16 * 4, 9) {
    // Reset before the thread starts. The destructor of an earlier run leaves the flag true, and
    // the waiting node would then pass straight through without being seen.
    testing::releaseWaiters = false;
    in_ = hostImage(bytes_, 16, 16, 4, 8);
    result_ = std::async(std::launch::async, [this, patch] {
      velto_error* err = nullptr;
      int const code = velto_patch_process(patch, &in_, &out_.image, &err);
      std::string message = err != nullptr ? err->message : "";
      velto_error_free(err);
      return std::make_pair(code, message);
    });
    // The node counts as running once the status names it. The field is read under the status
    // mutex because the run writes it from the other thread.
    bool const ran = eventually([patch, node] {
      std::lock_guard<std::mutex> lock(patch->statusMutex);
      return patch->nodeId == node;
    });
    // Non-fatal, so the object is still fully built and its destructor lets the waiting node go.
    if (!ran) ADD_FAILURE() << "node " << node << " never ran";
  }
  // The release must come before the wait, or a node that is still waiting would block it. After
  // finish() the future is no longer valid and there is nothing left to wait for.
  ~RunOnThread() {
    testing::releaseWaiters = true;
    if (result_.valid()) result_.wait();
  }
  std::pair<int, std::string> finish() { return result_.get(); }

 private:
  // in_ points into these bytes, and the thread uses in_ and out_. The future is declared last and
  // so destroyed first, after the destructor body has already waited for the thread.
  std::vector<std::uint8_t> bytes_;
  velto_image in_{};
  OwnedImage out_;
  std::future<std::pair<int, std::string>> result_;
};

TEST_F(CapiTest, StatusShowsTheRunningNodeAndCancelEndsTheRun) {
  std::unique_ptr<velto_patch> patch =
      load(patchDocument(node(1, "velto.io.fileinput") + "," + node(2, "velto.ai.capitest.wait"), link(1, 0, 2, 0)));
  std::uint64_t const ai = graphId(*patch, 2);
  patch->cancelRequested = true;  // a request before the run has no effect on it
  // From here the run is held inside its node, so the status read next stays the same until the
  // cancel.
  RunOnThread run(patch.get(), ai);
  StatusCopy s = status(*patch);
  // The "velto.ai." node is shown as preparing a model and under its type id, whereas the plain
  // waiting node in the progress test is shown as computing and under a name of its own.
  EXPECT_EQ(s.phase, VELTO_PHASE_PREPARING_MODEL);
  EXPECT_EQ(s.nodeName, "velto.ai.capitest.wait");
  EXPECT_EQ(s.cancellable, 1u);
  EXPECT_EQ(s.progress, 0.0f);
  EXPECT_EQ(s.runId, 1u);
  patch->cancelRequested.store(true, std::memory_order_release);
  // The waiting node was not released, so the cancel request alone has to end the run.
  EXPECT_EQ(run.finish(), std::make_pair(16, std::string("Abgebrochen")));
  s = status(*patch);
  EXPECT_EQ(s.phase, VELTO_PHASE_CANCELLED);
  EXPECT_EQ(s.progress, -1.0f);
  EXPECT_EQ(s.cancellable, 0u);
  EXPECT_EQ(s.nodeId, 0u);
  EXPECT_EQ(s.nodeName, "");
  // A cancelled run leaves no masks and no exports behind to be fetched.
  EXPECT_TRUE(patch->lastMasks.empty());
  EXPECT_TRUE(patch->lastExports.empty());
}

TEST_F(CapiTest, FreeingAPatchCancelsItsRunningProcessCallAndWaitsForIt) {
  velto_patch_free(nullptr);
  std::unique_ptr<velto_patch> patch =
      load(patchDocument(node(1, "velto.io.fileinput") + "," + node(2, "test.capi.wait"), link(1, 0, 2, 0)));
  std::uint64_t const wait = graphId(*patch, 2);
  RunOnThread run(patch.get(), wait);
  // Read while the node is known to be waiting, so the increase by one below belongs to this run.
  int const waitsBefore = testing::waitsEnded.load();
  // release() gives up ownership, so the patch is not deleted a second time. Nothing sets
  // releaseWaiters here: the free itself has to cancel the run, or it would wait without end.
  velto_patch_free(patch.release());
  // The node's evaluation is over once the free returns. (Whether the thread
  // has also left its call by then is up to the scheduler.)
  EXPECT_EQ(testing::waitsEnded.load(), waitsBefore + 1);
  EXPECT_EQ(run.finish(), std::make_pair(16, std::string("Abgebrochen")));
}

// Holds every velto_patch_process call that reaches the seam after its
// count-in, before its run begins, until released.
class HoldProcessCalls {
 public:
  // The flags are reset before the hook goes in, as they are static and still hold the values of
  // an earlier use.
  HoldProcessCalls() {
    held_ = false;
    released_ = false;
    setProcessEntryHook(&hold);
  }
  // Lets held calls go before the hook is taken out, so a test that stops early does not leave a
  // thread looping.
  ~HoldProcessCalls() {
    release();
    setProcessEntryHook(nullptr);
  }
  HoldProcessCalls(HoldProcessCalls const&) = delete;
  HoldProcessCalls& operator=(HoldProcessCalls const&) = delete;

  static bool held() { return held_.load(); }
  static void release() { released_ = true; }

 private:
  // Reports its arrival first and then loops until release(). It does not look at the cancel
  // request, so a cancel cannot end the hold and the free has to go on waiting.
  static void hold(velto_patch*) {
    held_ = true;
    while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Static because the hook is a plain function without an object to carry state, so use one
  // holder at a time. Atomic because the test and the held call touch them from different threads.
  static inline std::atomic<bool> held_{false};
  static inline std::atomic<bool> released_{false};
};

// 0 when a text came back (it is freed), -1 for none.
int answered(char* text) {
  std::free(text);
  return text != nullptr ? 0 : -1;
}

TEST_F(CapiTest, FreeWaitsForAProcessCallThatHasNotBegunItsRunAndRefusesCallsStartedMeanwhile) {
  // Held as a raw pointer because the test hands it to velto_patch_free on another thread; no
  // owner here may delete it as well.
  velto_patch* const patch = load(patchDocument(node(1, "velto.io.fileinput"))).release();
  ASSERT_NE(patch, nullptr);
  std::uint64_t const input = graphId(*patch, 1);
  std::vector<std::uint8_t> bytes(4 * 4 * 3, 50);
  velto_image const in = hostImage(bytes, 4, 4, 3, 8);

  // Every call on the patch: what it gives on the loaded patch, and what it
  // gives when it starts while the patch is being freed (as for a null patch,
  // a run as cancelled).
  struct Case {
    char const* name;
    std::function<int(velto_patch*)> call;
    int live;
    int refused;
  };
  // The arguments are chosen so that the two results differ in each row. Node 99, for instance,
  // does not exist and gives "not found" on a live patch, which cannot be mistaken for the refusal
  // during the free.
  std::vector<Case> const cases = {
      {"process",
       [&in](velto_patch* p) {
         OwnedImage out;
         return velto_patch_process(p, &in, &out.image, nullptr);
       },
       VELTO_OK, VELTO_ERR_CANCELLED},
      {"set_param", [](velto_patch* p) { return velto_patch_set_param(p, 99, "x", "1", nullptr); },
       VELTO_ERR_NOT_FOUND, VELTO_ERR_INVALID_ARGUMENT},
      {"request_outputs", [](velto_patch* p) { return velto_patch_request_outputs(p, nullptr, 0, nullptr); },
       VELTO_OK, VELTO_ERR_INVALID_ARGUMENT},
      {"get_mask",
       [](velto_patch* p) {
         OwnedImage mask;
         return velto_patch_get_mask(p, 99, 8, &mask.image, nullptr);
       },
       VELTO_ERR_NOT_FOUND, VELTO_ERR_INVALID_ARGUMENT},
      {"get_export",
       [](velto_patch* p) {
         std::uint8_t* data = nullptr;
         std::size_t size = 0;
         return velto_patch_get_export(p, 99, &data, &size, nullptr, nullptr);
       },
       VELTO_ERR_NOT_FOUND, VELTO_ERR_INVALID_ARGUMENT},
      {"set_host_mask", [](velto_patch* p) { return velto_patch_set_host_mask(p, nullptr, nullptr); }, VELTO_OK,
       VELTO_ERR_INVALID_ARGUMENT},
      {"bake_lut",
       [](velto_patch* p) {
         return velto_patch_bake_lut(p, 33, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
       },
       VELTO_ERR_EVALUATION, VELTO_ERR_INVALID_ARGUMENT},
      {"ui_json", [](velto_patch* p) { return answered(velto_patch_ui_json(p, "en", nullptr)); }, 0, -1},
      {"params_json", [](velto_patch* p) { return answered(velto_patch_params_json(p, nullptr)); }, 0, -1},
      {"pipette_json",
       [input](velto_patch* p) {
         return answered(velto_patch_pipette_json(p, input, "file", nullptr, 0.5f, 0.5f, 0.5f));
       },
       0, -1},
      {"node_status_json",
       [input](velto_patch* p) { return answered(velto_patch_node_status_json(p, input, nullptr)); }, 0, -1},
      {"outputs_json", [](velto_patch* p) { return answered(velto_patch_outputs_json(p, "en", nullptr)); }, 0, -1},
  };
  // Run on the live patch first, which proves that the refusals further down come from the free
  // and not from the arguments.
  for (Case const& c : cases) EXPECT_EQ(c.call(patch), c.live) << c.name;

  // The order of these locals matters when an assertion leaves the test early: the hold goes first
  // and releases the call, then the futures wait for their threads, and `out`, which the run
  // writes to, goes last.
  OwnedImage out;
  std::future<std::pair<int, std::string>> run;
  std::future<void> freed;
  HoldProcessCalls hold;  // destroyed first: a held call goes on
  run = std::async(std::launch::async, [&] { return process(patch, in, out); });
  // The call is now counted in but has not begun its run, the gap in which a free that looked only
  // at running patches would miss it.
  ASSERT_TRUE(eventually(&HoldProcessCalls::held));
  freed = std::async(std::launch::async, [patch] { velto_patch_free(patch); });
  // The free has begun once it has asked for the cancel.
  ASSERT_TRUE(eventually([&] {
    // Also ends when the free has already returned, so that mistake is reported by the next
    // assertion at once and not after ten seconds. The future is asked first because a finished
    // free leaves no patch to read.
    return freed.wait_for(std::chrono::seconds(0)) == std::future_status::ready || patch->cancelRequested.load();
  }));
  ASSERT_NE(freed.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the free did not wait for the call on the patch";
  // The process row must be turned away before it reaches the hook. If it got there it would hang,
  // as the release comes after this loop.
  for (Case const& c : cases) EXPECT_EQ(c.call(patch), c.refused) << c.name;

  HoldProcessCalls::release();
  // The held call finds the cancel request once it goes on, ends as cancelled and lets the free
  // finish.
  EXPECT_EQ(run.get(), std::make_pair(static_cast<int>(VELTO_ERR_CANCELLED), std::string("Abgebrochen")));
  freed.get();
  EXPECT_EQ(out.image.data, nullptr);
}

TEST_F(CapiTest, FreedPatchesLeaveNoMemoryBehind) {
  std::vector<std::uint8_t> bytes(8 * 8 * 3, 40);
  velto_image const in = hostImage(bytes, 8, 8, 3, 8);
  // Three rounds of load, run and free in one context. The result pixels are freed by their owner
  // each round, so what is left over would come from the patch or its run.
  for (int i = 0; i < 3; ++i) {
    velto_patch* patch = load(patchDocument(node(1, "velto.io.fileinput"))).release();
    ASSERT_NE(patch, nullptr);
    OwnedImage out;
    EXPECT_EQ(process(patch, in, out).first, 0);
    velto_patch_free(patch);
  }
#if defined(__SANITIZE_ADDRESS__)
  // Returns non-zero when the sanitizer finds unreachable memory, without ending the process. In a
  // build without the sanitizer the test checks just that each round succeeds.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST_F(CapiTest, ProgressReachesOneAfterALongRun) {
  std::unique_ptr<velto_patch> patch =
      load(patchDocument(node(1, "velto.io.fileinput") + "," + node(2, "test.capi.wait"), link(1, 0, 2, 0)));
  std::uint64_t const wait = graphId(*patch, 2);
  RunOnThread run(patch.get(), wait);
  StatusCopy s = status(*patch);
  EXPECT_EQ(s.phase, VELTO_PHASE_COMPUTING);
  EXPECT_EQ(s.nodeName, "Warten");
  // The input and the waiting node: two nodes are needed for this result.
  EXPECT_EQ(patch->nodesExpected, 2u);
  // Lets the node finish by itself, so this run ends as done with progress 1, not as cancelled.
  testing::releaseWaiters = true;
  EXPECT_EQ(run.finish().first, 0);
  s = status(*patch);
  EXPECT_EQ(s.phase, VELTO_PHASE_DONE);
  EXPECT_EQ(s.progress, 1.0f);
}

TEST_F(CapiTest, ExceptionInsideTheRunEndsInTheErrorPhase) {
  std::unique_ptr<velto_patch> patch = load(patchDocument(
      node(1, "velto.io.fileinput") + "," + node(2, "test.capi.throw"), link(1, 0, 2, 0)));
  std::vector<std::uint8_t> bytes(4 * 4 * 3, 50);
  velto_image in = hostImage(bytes, 4, 4, 3, 8);
  OwnedImage out;
  auto const [code, message] = process(patch.get(), in, out);
  EXPECT_EQ(code, 10);
  EXPECT_NE(message.find("Knoten kaputt"), std::string::npos) << message;
  EXPECT_EQ(status(*patch).phase, VELTO_PHASE_ERROR);
  EXPECT_EQ(status(*patch).cancellable, 0u);

  // Changes the parameter directly in the graph. The same node then fails in its second way, with
  // code 11 instead of 10, and the patch can still be run after the first failure.
  patch->graph->setParam(graphId(*patch, 2), "alloc", 1LL);
  EXPECT_EQ(process(patch.get(), in, out).first, 11);
  EXPECT_EQ(status(*patch).phase, VELTO_PHASE_ERROR);
  EXPECT_EQ(out.image.data, nullptr);
}

TEST_F(CapiTest, MaskOutputsAreRequestedComputedAndFetched) {
  // Node 3 is a mask output fed by node 2, and node 4 is one with no input, so one request covers
  // a mask that works and one that fails.
  std::unique_ptr<velto_patch> patch = load(patchDocument(
      node(1, "velto.io.fileinput") + "," + node(2, "test.capi.maskvalues") + "," + node(3, "velto.io.hostmaskout") +
          "," + node(4, "velto.io.hostmaskout"),
      link(2, 0, 3, 0)));
  std::uint64_t const mask = graphId(*patch, 3);
  std::uint64_t const empty = graphId(*patch, 4);
  std::uint64_t const filter = graphId(*patch, 2);
  OwnedImage maskOut;
  velto_error* err = nullptr;
  // Nothing has been run yet, so there is no mask to fetch, and the id alone does not help.
  EXPECT_EQ(velto_patch_get_mask(patch.get(), mask, 8, &maskOut.image, &err), 4);
  // Later failures in this test pass their record on with owned.reset(err), which frees the one
  // before. That relies on each of those calls writing a new record to err.
  ErrorPtr owned(err);
  EXPECT_EQ(std::string(err->message), "Maske " + std::to_string(mask) + " wurde im letzten Lauf nicht berechnet");

  // The repeated id is kept once, and the order of first mention stays.
  std::vector<std::uint64_t> const request{mask, mask, empty};
  ASSERT_EQ(velto_patch_request_outputs(patch.get(), request.data(), request.size(), nullptr), 0);
  EXPECT_EQ(patch->requestedOutputs, (std::vector<std::uint64_t>{mask, empty}));
  // One unknown id refuses the whole list, and the earlier request stays in force instead of being
  // replaced in part.
  std::vector<std::uint64_t> const unknown{mask, 99};
  EXPECT_EQ(velto_patch_request_outputs(patch.get(), unknown.data(), unknown.size(), &err), 4);
  owned.reset(err);
  EXPECT_EQ(std::string(err->message), "Node 99 ist weder Masken-Ausgang noch Export-Rezept");
  EXPECT_EQ(patch->requestedOutputs, (std::vector<std::uint64_t>{mask, empty}));
  // The node exists and gives a mask, but it is not an output node, so it is refused just like an
  // unknown id.
  EXPECT_EQ(velto_patch_request_outputs(patch.get(), &filter, 1, &err), 4);
  owned.reset(err);
  EXPECT_EQ(std::string(err->message), "Node " + std::to_string(filter) + " ist weder Masken-Ausgang noch Export-Rezept");
  EXPECT_EQ(velto_patch_request_outputs(nullptr, nullptr, 0, nullptr), 1);
  // A null list with a count of 1 is refused; with a count of 0, as at the end of this test, it
  // clears the request.
  EXPECT_EQ(velto_patch_request_outputs(patch.get(), nullptr, 1, nullptr), 1);

  // The mask without an input fails alone; the run and the other mask succeed.
  std::vector<std::uint8_t> bytes(8 * 8 * 3, 200);
  OwnedImage out;
  ASSERT_EQ(process(patch.get(), hostImage(bytes, 8, 8, 3, 8), out).first, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(out.image.data, out.image.data + out.image.data_size), bytes);

  ASSERT_EQ(velto_patch_get_mask(patch.get(), mask, 8, &maskOut.image, nullptr), 0);
  // The mask has its own size, 2 x 1, although the picture of the run was 8 x 8.
  EXPECT_EQ(maskOut.image.width, 2);
  EXPECT_EQ(maskOut.image.height, 1);
  EXPECT_EQ(maskOut.image.channels, 1);
  EXPECT_EQ(maskOut.image.depth, 8);
  ASSERT_EQ(maskOut.image.data_size, 2u);
  EXPECT_EQ(maskOut.image.data[0], 255);
  EXPECT_EQ(maskOut.image.data[1], 0);

  EXPECT_EQ(velto_patch_get_mask(patch.get(), empty, 8, &maskOut.image, &err), 10);
  owned.reset(err);
  EXPECT_FALSE(std::string(err->message).empty());
  // The exact text is checked only when this flag says that the test's own node is in use;
  // otherwise it is enough that the message is not empty.
  if (standIns_.hostMaskOut) {
    EXPECT_EQ(std::string(err->message), "Maske ohne Ergebnis");
  }
  EXPECT_EQ(velto_patch_get_mask(patch.get(), mask, 12, &maskOut.image, &err), 1);
  owned.reset(err);
  EXPECT_EQ(std::string(err->message), "patch/out NULL oder depth nicht 8|16");

  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // Masks and exports are looked up separately: an id whose mask was just fetched is still unknown
  // as an export.
  EXPECT_EQ(velto_patch_get_export(patch.get(), mask, &data, &size, nullptr, &err), 4);
  owned.reset(err);
  EXPECT_EQ(std::string(err->message), "Export " + std::to_string(mask) + " wurde im letzten Lauf nicht berechnet");
  EXPECT_EQ(velto_patch_get_export(patch.get(), mask, nullptr, &size, nullptr, &err), 1);
  owned.reset(err);
  EXPECT_EQ(std::string(err->message), "patch/data_out/size_out darf nicht NULL sein");

  ASSERT_EQ(velto_patch_request_outputs(patch.get(), nullptr, 0, nullptr), 0);
  EXPECT_TRUE(patch->requestedOutputs.empty());
}

TEST_F(CapiTest, HostMaskGoesThroughThePatchAndComesBackAsANamedMask) {
  std::unique_ptr<velto_patch> patch = load(patchDocument(
      node(1, "velto.io.fileinput") + "," + node(2, "velto.io.hostmask") + "," +
          node(3, "velto.io.hostmaskout", R"("name":{"t":"string","v":"Himmel"},"nameEn":{"t":"string","v":"Sky"},)"
                                               R"("target":{"t":"int","v":3},"invert":{"t":"bool","v":true})"),
      link(2, 0, 3, 0)));
  // The text comes from the C side and is released with free, not delete.
  std::unique_ptr<char, decltype(&std::free)> json(velto_patch_outputs_json(patch.get(), "en", nullptr), &std::free);
  ASSERT_NE(json, nullptr);
  std::string const outputs = json.get();
  // Language "en" picks "nameEn" over "name", and the stored target index 3 is written as the word
  // "selection".
  EXPECT_NE(outputs.find(R"("name":"Sky")"), std::string::npos) << outputs;
  EXPECT_NE(outputs.find(R"("target":"selection")"), std::string::npos) << outputs;
  EXPECT_NE(outputs.find(R"("connected":true)"), std::string::npos) << outputs;

  // White and pure green: grey 1 and 0.7152, inverted 0 and 0.2848.
  std::vector<std::uint8_t> maskBytes{255, 255, 255, 0, 255, 0};
  velto_image mask = hostImage(maskBytes, 2, 1, 3, 8);
  ASSERT_EQ(velto_patch_set_host_mask(patch.get(), &mask, nullptr), 0);
  std::uint64_t const maskNode = graphId(*patch, 3);
  // Requested before the run, because a run computes the masks it was asked for.
  ASSERT_EQ(velto_patch_request_outputs(patch.get(), &maskNode, 1, nullptr), 0);
  std::vector<std::uint8_t> bytes(2 * 1 * 3, 90);
  OwnedImage out;
  ASSERT_EQ(process(patch.get(), hostImage(bytes, 2, 1, 3, 8), out).first, 0);
  OwnedImage fetched;
  ASSERT_EQ(velto_patch_get_mask(patch.get(), maskNode, 8, &fetched.image, nullptr), 0);
  EXPECT_EQ(fetched.image.width, 2);
  EXPECT_EQ(fetched.image.height, 1);
  ASSERT_EQ(fetched.image.data_size, 2u);
  EXPECT_EQ(fetched.image.data[0], 0);
  // 0.2848 * 255 = 72.6, which rounds to 73. The value is scaled without a tone curve.
  EXPECT_EQ(fetched.image.data[1], 73);

  // Without a host mask the input node gives white: the inverted mask is black.
  ASSERT_EQ(velto_patch_set_host_mask(patch.get(), nullptr, nullptr), 0);
  OwnedImage second;  // each result is the caller's to free
  // The request made before the first run still holds, so the mask is computed again without
  // asking anew.
  ASSERT_EQ(process(patch.get(), hostImage(bytes, 2, 1, 3, 8), second).first, 0);
  OwnedImage cleared;
  ASSERT_EQ(velto_patch_get_mask(patch.get(), maskNode, 8, &cleared.image, nullptr), 0);
  // The white comes in the node's own width of 512, not in that of the 2 x 1 picture.
  EXPECT_EQ(cleared.image.width, 512);
  EXPECT_EQ(cleared.image.data[0], 0);
}

TEST_F(CapiTest, OutputsListOfAPatchWithoutOutputs) {
  std::unique_ptr<velto_patch> patch = load(patchDocument(node(1, "velto.io.fileinput")));
  std::size_t length = 0;
  for (char const* lang : {"de", "en", "EN", static_cast<char const*>(nullptr)}) {
    char* text = velto_patch_outputs_json(patch.get(), lang, &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), R"({"exports":[],"masks":[]})");
    // The length leaves out the terminating zero. The list of languages shows that an unknown or
    // null one still gives a text.
    EXPECT_EQ(length, std::strlen(text));
    std::free(text);
  }
  EXPECT_EQ(velto_patch_outputs_json(nullptr, "de", &length), nullptr);
}

TEST_F(CapiTest, OutputsListIsEnglishOnlyForExactlyEn) {
  std::unique_ptr<velto_patch> patch = load(
      patchDocument(node(1, "velto.io.fileinput") + "," + node(2, "velto.io.hostmaskout"), link(1, 0, 2, 0)));
  // Gives the first "name" in the text. If there is no text or no name, it returns something that
  // can be read in the failure message.
  auto maskName = [&](char const* lang) {
    std::unique_ptr<char, decltype(&std::free)> text(velto_patch_outputs_json(patch.get(), lang, nullptr),
                                                     &std::free);
    if (text == nullptr) return std::string("(null)");
    std::string const json = text.get();
    std::size_t const at = json.find(R"("name":")");
    if (at == std::string::npos) return json;
    // 8 is the length of the searched text from its opening quote to the quote before the value,
    // so the name starts here and runs to the next quote.
    std::size_t const begin = at + 8;
    return json.substr(begin, json.find('"', begin) - begin);
  };
  EXPECT_EQ(maskName("en"), "Mask");
  for (char const* lang : {"de", "EN", "english", "en ", "", static_cast<char const*>(nullptr)}) {
    EXPECT_EQ(maskName(lang), "Maske") << (lang != nullptr ? lang : "null");
  }
}

TEST_F(CapiTest, ExportFetchHandsOutBytesExtensionAndStoredErrors) {
  std::unique_ptr<velto_patch> patch = load(patchDocument(node(1, "velto.io.fileinput")));
  // The results are planted straight into the patch, so the fetch is tested apart from any export
  // run: 5 is empty, 6 complete, and 7 has both bytes and an error.
  patch->lastExports[5] = {};
  patch->lastExports[6] = {1, 2, 3};
  patch->lastExportExtensions[6] = ".tif";
  patch->lastExports[7] = {9};
  patch->lastOutputErrors[7] = "Export kaputt";

  std::uint8_t* data = nullptr;
  // Starts at 99 so that the 0 expected for the empty export must really have been written.
  std::size_t size = 99;
  char* ext = nullptr;
  // An empty file still gets a buffer; without a stored extension the text is empty.
  ASSERT_EQ(velto_patch_get_export(patch.get(), 5, &data, &size, &ext, nullptr), 0);
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(size, 0u);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(std::string(ext), "");
  std::free(data);
  std::free(ext);

  for (int round = 0; round < 2; ++round) {  // fetching twice gives the same
    ASSERT_EQ(velto_patch_get_export(patch.get(), 6, &data, &size, &ext, nullptr), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + size), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(std::string(ext), ".tif");
    std::free(data);
    std::free(ext);
  }
  // The extension may be left out by passing null.
  ASSERT_EQ(velto_patch_get_export(patch.get(), 6, &data, &size, nullptr, nullptr), 0);
  std::free(data);

  // A stored message wins over stored bytes.
  velto_error* err = nullptr;
  // Cleared because it still holds the address of the buffer just freed; the failing call is then
  // expected to leave it null.
  data = nullptr;
  EXPECT_EQ(velto_patch_get_export(patch.get(), 7, &data, &size, &ext, &err), 10);
  ErrorPtr owned(err);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, 10);
  EXPECT_EQ(std::string(err->message), "Export kaputt");
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(velto_patch_get_export(nullptr, 6, &data, &size, nullptr, nullptr), 1);
  EXPECT_EQ(velto_patch_get_export(patch.get(), 6, &data, nullptr, nullptr, nullptr), 1);
}

TEST_F(CapiTest, MaskSamplesAreLuminanceQuantisedWithoutCurve) {
  std::unique_ptr<velto_patch> patch = load(patchDocument(node(1, "velto.io.fileinput")));
  float const nan = std::numeric_limits<float>::quiet_NaN();
  // Both ends of the scale, a middle value, one value above and one below the range, and NaN. At 8
  // bits 0.5 gives 127.5 and rounds up to 128, 1.3 is held to 255, and -1 and NaN give 0.
  std::vector<float> const greys{1.0f, 0.5f, 1.3f, -1.0f, nan};
  core::ImageDesc desc;
  desc.width = static_cast<int>(greys.size());
  desc.height = 1;
  desc.channels = 3;
  core::ImageBuffer rgb(desc, ctx_->pool);
  for (int x = 0; x < desc.width; ++x) {
    // All three channels get the same value, so the luminance equals that value and the RGB mask 7
    // must give the same samples as the grey mask 8.
    for (int c = 0; c < 3; ++c) rgb.setPixel(x, 0, c, greys[static_cast<std::size_t>(x)]);
  }
  desc.channels = 1;
  core::ImageBuffer grey(desc, ctx_->pool);
  for (int x = 0; x < desc.width; ++x) grey.setPixel(x, 0, 0, greys[static_cast<std::size_t>(x)]);
  patch->lastMasks[7] = std::make_shared<core::ImageBuffer const>(std::move(rgb));
  patch->lastMasks[8] = std::make_shared<core::ImageBuffer const>(std::move(grey));

  for (std::uint64_t const id : {7u, 8u}) {
    OwnedImage eight;
    ASSERT_EQ(velto_patch_get_mask(patch.get(), id, 8, &eight.image, nullptr), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(eight.image.data, eight.image.data + eight.image.data_size),
              (std::vector<std::uint8_t>{255, 128, 255, 0, 0}))
        << id;
    OwnedImage deep;
    ASSERT_EQ(velto_patch_get_mask(patch.get(), id, 16, &deep.image, nullptr), 0);
    ASSERT_EQ(deep.image.data_size, 10u);
    // Five samples of two bytes. They are copied into words because the result is a plain byte
    // buffer. 0.5 * 65535 = 32767.5 rounds up to 32768.
    std::uint16_t words[5];
    std::memcpy(words, deep.image.data, 10);
    EXPECT_EQ(std::vector<std::uint16_t>(words, words + 5), (std::vector<std::uint16_t>{65535, 32768, 65535, 0, 0}))
        << id;
  }
  // A stored message wins over a stored mask.
  patch->lastOutputErrors[7] = "Maske kaputt";
  OwnedImage refused;
  velto_error* err = nullptr;
  EXPECT_EQ(velto_patch_get_mask(patch.get(), 7, 8, &refused.image, &err), 10);
  ErrorPtr owned(err);
  EXPECT_EQ(std::string(err->message), "Maske kaputt");
  EXPECT_EQ(refused.image.data, nullptr);
}

TEST_F(CapiTest, HostMaskIsCopiedAsLinearRgb) {
  std::unique_ptr<velto_patch> patch = load(patchDocument(node(1, "velto.io.fileinput")));
  // Each byte tests one rule: 255 and 0 become exactly 1 and 0, 128 becomes 128 / 255 = 0.50196
  // with no curve applied, and the alpha of 7 is dropped for an opaque 1.
  std::vector<std::uint8_t> rgba{255, 0, 128, 7};
  velto_image mask = hostImage(rgba, 1, 1, 4, 8);
  ASSERT_EQ(velto_patch_set_host_mask(patch.get(), &mask, nullptr), 0);
  ASSERT_NE(patch->hostMask, nullptr);
  EXPECT_EQ(patch->hostMask->desc.channels, 4);
  EXPECT_EQ(patch->hostMask->pixel(0, 0, 0), 1.0f);
  EXPECT_EQ(patch->hostMask->pixel(0, 0, 1), 0.0f);
  EXPECT_NEAR(patch->hostMask->pixel(0, 0, 2), 0.50196f, 1e-5f);
  EXPECT_EQ(patch->hostMask->pixel(0, 0, 3), 1.0f);

  struct Case {
    velto_image mask;
    int code;
    std::string message;
  };
  std::vector<std::uint8_t> bytes(23);
  velto_image noData = hostImage(bytes, 1, 1, 3, 8);
  noData.data = nullptr;
  // The first row needs 2 * 2 * 3 * 2 = 24 bytes and offers 23. One channel is refused here too,
  // although fetched masks have just one.
  std::vector<Case> const cases = {
      {hostImage(bytes, 2, 2, 3, 16), 9,
       "mask->data_size passt nicht zu width*height*channels*(depth/8) (erwartet 24, erhalten 23)"},
      {noData, 1, "mask->data darf nicht NULL sein"},
      {hostImage(bytes, 1, 1, 1, 8), 1, "mask->channels muss 3|4, mask->depth muss 8|16, width/height > 0 sein"},
  };
  for (Case const& c : cases) {
    velto_error* err = nullptr;
    EXPECT_EQ(velto_patch_set_host_mask(patch.get(), &c.mask, &err), c.code);
    ErrorPtr owned(err);
    EXPECT_EQ(std::string(err->message), c.message);
    EXPECT_NE(patch->hostMask, nullptr);  // a refused mask keeps the previous one
  }
  EXPECT_EQ(velto_patch_set_host_mask(nullptr, &mask, nullptr), 1);
  // A null mask is no error: it removes the stored one. A null patch in the line before is one,
  // with code 1.
  EXPECT_EQ(velto_patch_set_host_mask(patch.get(), nullptr, nullptr), 0);
  EXPECT_EQ(patch->hostMask, nullptr);
}

TEST(CapiStatusTest, NodeNamesAreCutAtACharacterBoundary) {
  // Room for 127 bytes and the terminator, so 200 letters are cut to 127.
  char field[128];
  storeNodeName(field, std::string(200, 'x'));
  EXPECT_EQ(std::string(field), std::string(127, 'x'));
  // "ä" is two bytes; the 127th byte would be the first half of one.
  std::string name(126, 'a');
  name += "\xC3\xA4\xC3\xA4";
  storeNodeName(field, name);
  EXPECT_EQ(std::string(field), std::string(126, 'a'));
  // A short name after a long one: it has to be terminated itself, or the rest of the earlier name
  // would show behind it.
  storeNodeName(field, "Weichzeichnen");
  EXPECT_EQ(std::string(field), "Weichzeichnen");
}

TEST(CapiExportFileTest, ExportFilesAreReadWithoutFollowingLinks) {
  testing::TempFolder const folder("capi_read");
  std::filesystem::path const& dir = folder.path();
  std::filesystem::create_directories(dir / "folder");
  {
    std::ofstream(dir / "export_1.png", std::ios::binary) << "PNG!";
    // Opening the stream creates the file and nothing is written. An empty file must come back as
    // a value without bytes, which is different from the missing value for a file that cannot be
    // read.
    std::ofstream(dir / "empty.bin", std::ios::binary);
  }
  // The link leads to the file that is read successfully below, so its refusal is due to the link
  // and not to its target.
  std::filesystem::create_symlink(dir / "export_1.png", dir / "link.png");
  auto const bytes = readExportFile((dir / "export_1.png").string());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "PNG!");
  auto const empty = readExportFile((dir / "empty.bin").string());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(readExportFile((dir / "link.png").string()).has_value());
  EXPECT_FALSE(readExportFile((dir / "folder").string()).has_value());
  EXPECT_FALSE(readExportFile((dir / "missing.png").string()).has_value());
}

TEST(CapiStatusTest, RunNodesCountEveryUpstreamNodeOnce) {
  // Node 1 reaches node 3 both directly and through node 2, and nodes 4 and 5 form a separate
  // chain. From 3 the run therefore covers 1, 2 and 3, counted as three and not four.
  std::vector<engine::Connection> const connections = {{1, 0, 2, 0}, {2, 0, 3, 0}, {1, 0, 3, 1}, {4, 0, 5, 0}};
  EXPECT_EQ(countRunNodes(connections, {3}), 3u);
  EXPECT_EQ(countRunNodes(connections, {3, 5}), 5u);
  // A target named twice counts once, and node 9, which has no connections, still counts as
  // itself.
  EXPECT_EQ(countRunNodes(connections, {3, 3}), 3u);
  EXPECT_EQ(countRunNodes(connections, {9}), 1u);
}

}  // namespace
}  // namespace velto::capi
