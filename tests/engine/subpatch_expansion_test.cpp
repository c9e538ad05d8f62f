/*
 * Flattens patches that refer to other patches and checks the flat graph together with the report
 * that explains it. A test writes patch files, loads a parent patch with a base folder and hands
 * the loaded graph to expandSubPatches, which needs that same folder to find the files again. Node
 * ids pass through three spaces: the document's id, the loaded id from nodeIdMap, and the flat id
 * that the report's nodeMap, outputRoutes and paramRoutes give for a loaded id. Results are judged
 * by structure, by message text, or by evaluating the flat graph next to one wired by hand.
 */
#include "engine/subpatch_expansion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/messages.h"
#include "engine/patch_loader.h"
#include "engine/subpatch_session.h"
#include "tests/engine/subpatch_test_patches.h"
#include "tests/support/engine_test_support.h"

namespace velto::engine {
namespace {

using namespace velto::testing;

// Doubles as the prefix of evaluation errors, which evaluationError strips, so both uses have to
// stay the same string.
constexpr std::string_view kErrorType = "velto.struct.subpatch.error";

// A gain block exposing its gain: input "Input" -> gain (id 2) -> output "Output".
std::string gainBlock(double offset = 0.0) {
  // The exposed control makes the parent's key "p2.gain": "p", the inner document id 2, a dot and
  // the parameter. The offset is stored in the file but not exposed, so a reference graph has to
  // repeat it to give equal pixels.
  return patchDocument({patchInput(1, "Input"), patchNode(2, "test.gain", {{"offset", floatValue(offset)}}),
                        patchOutput(3, "Output")},
                       {wire(1, 0, 2, 0), wire(2, 0, 3, 0)}, testing::uiControls({{2, "gain"}}));
}

class SubPatchExpansionTest : public testing::SubPatchTest {
 protected:
  // Keeps the parsed patch beside the flat graph because every lookup starts from a document id
  // and needs nodeIdMap first. A test can also expand the same loaded graph a second time from
  // here.
  struct Expanded {
    ParsedPatch parsed;
    std::unique_ptr<Graph> flat;
    SubPatchReport report;

    // An id that is not in the document throws from at() and fails the test, so a typing slip
    // cannot turn into a lookup of node 0.
    std::uint64_t loaded(std::uint64_t documentId) const { return parsed.nodeIdMap.at(documentId); }
    // The flat node that stands for an ordinary node of the document.
    std::uint64_t copyOf(std::uint64_t documentId) const {
      // Use this for ordinary nodes only. A sub-patch node can map to several flat nodes, three in
      // the nested test below, and then the single-copy expectation fails.
      const auto& ids = report.nodeMap.at(loaded(documentId));
      EXPECT_EQ(ids.size(), 1u);
      return ids.front();
    }
  };

  // Loads the patch at `base` and flattens it, as the C API does.
  Expanded expand(const std::string& text, const std::filesystem::path& base) {
    // A patch that does not load returns with flat still null, which is why callers assert on flat
    // before they use it. The check is an EXPECT followed by a return because a fatal gtest
    // assertion cannot be used in a function that returns a value.
    Expanded e;
    e.parsed = load(text, base);
    EXPECT_TRUE(e.parsed.ok) << e.parsed.error;
    if (!e.parsed.ok) return e;
    // The base folder is passed a second time because the expansion resolves relative file names
    // itself and must start from the folder the load used.
    e.flat = expandSubPatches(*e.parsed.graph, env.nodes, env.types, &resolver, base.string(), e.report);
    return e;
  }

  // The result follows the order of nodeIds(), and the nested test depends on that: it takes the
  // first gain as the inner one and the second as the outer one.
  std::vector<std::uint64_t> nodesOfType(const Graph& graph, std::string_view type) const {
    std::vector<std::uint64_t> result;
    for (const std::uint64_t node : graph.nodeIds()) {
      if (graph.nodeDescriptor(node)->typeId == type) result.push_back(node);
    }
    return result;
  }

  // Output 0 of `node` evaluated in `graph`.
  std::vector<float> pixels(const Graph& graph, std::uint64_t node) {
    // A missing output or one that is not an image gives an empty vector instead of a failure. Two
    // empty vectors compare equal, so a test that compares two results should also pin the size of
    // one of them.
    const EvalResult result = runner.evaluate(graph, {node});
    EXPECT_EQ(result.status, 0u) << result.message;
    std::vector<float> values;
    const auto outputs = result.outputs.find(node);
    if (outputs == result.outputs.end() || outputs->second.empty()) return values;
    const core::ImageBuffer* image = testing::valueImage(outputs->second[0]);
    if (!image) return values;
    // Values are flattened row by row, then by column, then by channel. Both sides of a comparison
    // go through this loop, so a difference at index i is the same pixel and channel in each.
    for (int y = 0; y < image->desc.height; ++y) {
      for (int x = 0; x < image->desc.width; ++x) {
        for (int c = 0; c < image->desc.channels; ++c) values.push_back(image->pixel(x, y, c));
      }
    }
    return values;
  }

  // The evaluation error of a placeholder without the type id the engine puts first.
  std::string evaluationError(const Graph& graph, std::uint64_t node) {
    // Unlike pixels(), this expects the evaluation to report a problem, so it reads the error
    // recorded for the node and does not look at the status.
    const EvalResult result = runner.evaluate(graph, {node});
    const auto error = result.nodeErrors.find(node);
    const std::string prefix = std::string(kErrorType) + ": ";
    // No error and an error without the prefix both give an empty string. Callers compare with a
    // non-empty message, so either case fails the test.
    if (error == result.nodeErrors.end() || !error->second.starts_with(prefix)) return {};
    return error->second.substr(prefix.size());
  }

  testing::EngineTestRunner runner{env};
};

TEST_F(SubPatchExpansionTest, AnExposedControlGivesTheFlatPatchsPixels) {
  write("fx/gain.velto", gainBlock(0.125));
  // Two instances of the one file with their own values, side by side.
  const std::string parent = patchDocument(
      {patchNode(1, "test.source", {{"value", floatValue(2.0)}}),
       subPatchNode(5, "fx/gain.velto", {{"p2.gain", floatValue(2.5)}}),
       subPatchNode(6, "fx/gain.velto", {{"p2.gain", floatValue(0.5)}})},
      {wire(1, 0, 5, 0), wire(1, 0, 6, 0)});
  const Expanded e = expand(parent, folder);
  ASSERT_TRUE(e.flat);
  EXPECT_TRUE(e.report.failures.empty());
  EXPECT_TRUE(e.report.warnings.empty());

  // Builds the reference by hand: one source and one gain node that carries both the exposed gain
  // and the file's stored offset 0.125. The expanded instance has to match it value for value,
  // which shows that the stored and the exposed parameter both arrive.
  const auto flatPatch = [&](double gain) {
    Graph graph(env.nodes, env.types);
    const std::uint64_t source = testing::addNode(graph, "test.source", {{"value", 2.0}});
    const std::uint64_t g = testing::addNode(graph, "test.gain", {{"gain", gain}, {"offset", 0.125}});
    EXPECT_EQ(graph.connect({source, 0, g, 0}), 0);
    return pixels(graph, g);
  };
  // Both instances are checked against their own gain, so a value that leaked from one copy of the
  // file into the other would show up as wrong pixels.
  for (const auto& [documentId, gain] : {std::pair{5, 2.5}, std::pair{6, 0.5}}) {
    const std::uint64_t subNode = e.loaded(documentId);
    ASSERT_EQ(e.report.outputRoutes.at(subNode).size(), 1u);
    const OutputRoute output = e.report.outputRoutes.at(subNode)[0];
    // The sub-patch node maps to its gain copy alone, which is also the node its output route
    // names. The parameter route points to the same flat node, so changing "p2.gain" later can be
    // applied there directly.
    EXPECT_EQ(e.report.nodeMap.at(subNode), (std::vector<std::uint64_t>{output.nodeId}));
    EXPECT_EQ(e.report.paramRoutes.at(subNode), (std::vector<ParamRoute>{{"p2.gain", output.nodeId, "gain"}}));
    const std::vector<float> expected = flatPatch(gain);
    // Pins the reference to a full four-channel image, so the comparison that follows cannot pass
    // with two empty vectors.
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(testing::kToyWidth * testing::kToyHeight * 4));
    EXPECT_EQ(pixels(*e.flat, output.nodeId), expected) << "gain " << gain;
  }
  // Source plus one gain per instance; the patch input and output nodes are gone.
  EXPECT_EQ(e.flat->nodeIds().size(), 3u);
}

TEST_F(SubPatchExpansionTest, APatchWithoutSubPatchesIsCopiedInTopologicalOrder) {
  // Document order differs from the order of the data.
  const std::string text = patchDocument(
      {patchNode(7, "test.gain", {{"gain", floatValue(3.0)}}), patchNode(8, "test.source"),
       patchInput(9, "Input")},
      {wire(8, 0, 7, 0)});
  // The gain has to wait for its source although it comes first in the document. Once the source
  // is placed, the gain is ready and its smaller loaded id puts it before the patch input, so
  // document ids 8, 7 and 9 become flat ids 1, 2 and 3.
  const Expanded e = expand(text, folder);
  ASSERT_TRUE(e.flat);
  // Kahn's order, the smallest ready loaded id first: source, gain, patch input.
  EXPECT_EQ(e.copyOf(8), 1u);
  EXPECT_EQ(e.copyOf(7), 2u);
  // A patch input of the top-level patch is copied like any other node. Only those inside a
  // sub-patch can be replaced by what the parent connects.
  EXPECT_EQ(e.copyOf(9), 3u);
  EXPECT_EQ(e.flat->param(2, "gain"), runtime::ParamValue(3.0));
  // The document's wire from 8 to 7 has to be rewritten to the new ids, giving 1 to 2.
  EXPECT_EQ(e.flat->connections(), (std::vector<Connection>{{1, 0, 2, 0}}));
  // Routes are recorded for sub-patch nodes, so ordinary nodes leave both maps empty and are found
  // through nodeMap alone.
  EXPECT_TRUE(e.report.paramRoutes.empty());
  EXPECT_TRUE(e.report.outputRoutes.empty());
  EXPECT_TRUE(e.report.failures.empty());
}

// An inner sub-patch node used to have no ports while the inner connections
// were made, so a sub-patch inside a sub-patch, both from files, came out
// unwired.
TEST_F(SubPatchExpansionTest, ASubPatchInsideASubPatchFromFilesKeepsItsWiring) {
  // The folders matter: outer.velto names this file as "inner/gain.velto", which is found only
  // when a reference is resolved from the folder of the file that contains it, not from the
  // top-level base folder.
  write("outer/inner/gain.velto", gainBlock());
  write("outer/pic.png", "a picture");
  // The control of node 2 is exposed once more, which makes the key "p2.p2.gain" for the parent.
  // The first "p2" is node 2 in this file, and the rest, "p2.gain", is that node's own parameter,
  // whose "p2" is the gain inside gain.velto. The stored 3.0 is what the parent's 4.0 must
  // override.
  write("outer/outer.velto",
        patchDocument({patchInput(1, "Input"),
                       subPatchNode(2, "inner/gain.velto", {{"p2.gain", floatValue(3.0)}}),
                       patchNode(4, "test.gain", {{"offset", floatValue(0.25)}}), patchOutput(3, "Output"),
                       patchNode(5, "velto.io.fileinput", {{"file", stringValue("pic.png")}})},
                      {wire(1, 0, 2, 0), wire(2, 0, 4, 0), wire(4, 0, 3, 0)}, testing::uiControls({{2, "p2.gain"}})));
  const std::string parent =
      patchDocument({patchNode(1, "test.source"), subPatchNode(2, "outer/outer.velto", {{"p2.p2.gain", floatValue(4.0)}})},
                    {wire(1, 0, 2, 0)});
  const Expanded e = expand(parent, folder);
  ASSERT_TRUE(e.flat);
  EXPECT_TRUE(e.report.failures.empty());

  const std::uint64_t subNode = e.loaded(2);
  const OutputRoute output = e.report.outputRoutes.at(subNode).at(0);
  const std::vector<std::uint64_t> gains = nodesOfType(*e.flat, "test.gain");
  ASSERT_EQ(gains.size(), 2u);
  // The exposed control reaches the innermost gain through both levels.
  EXPECT_EQ(e.report.paramRoutes.at(subNode), (std::vector<ParamRoute>{{"p2.p2.gain", gains[0], "gain"}}));
  EXPECT_EQ(e.flat->param(gains[0], "gain"), runtime::ParamValue(4.0));
  // The outer gain feeds the patch output of outer.velto, so the route of the parent's node has to
  // end there and not at the inner gain.
  EXPECT_EQ(output.nodeId, gains[1]);
  EXPECT_EQ(e.report.nodeMap.at(subNode).size(), 3u);  // inner gain, outer gain, file input

  // The reference has gain 4.0 without an offset, followed by offset 0.25 with the default gain.
  // Swapping the two nodes or losing the parent's value would change one of these settings.
  Graph graph(env.nodes, env.types);
  const std::uint64_t source = testing::addNode(graph, "test.source");
  const std::uint64_t inner = testing::addNode(graph, "test.gain", {{"gain", 4.0}});
  const std::uint64_t outer = testing::addNode(graph, "test.gain", {{"offset", 0.25}});
  graph.connect({source, 0, inner, 0});
  graph.connect({inner, 0, outer, 0});
  EXPECT_EQ(pixels(*e.flat, output.nodeId), pixels(graph, outer));

  // File parameters inside a sub-patch keep the text they were written with.
  const std::vector<std::uint64_t> files = nodesOfType(*e.flat, "velto.io.fileinput");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(e.flat->param(files[0], "file"), runtime::ParamValue(std::string("pic.png")));
}

TEST_F(SubPatchExpansionTest, EveryFailureBecomesAnErrorNodeWithItsMessage) {
  // The file refers to itself, so its first expansion succeeds and the reference inside it closes
  // the cycle.
  write("self.velto", patchDocument({patchInput(1, "Input"), subPatchNode(2, "self.velto"), patchOutput(3, "Output")},
                                    {wire(1, 0, 2, 0), wire(2, 0, 3, 0)}));
  write("broken.velto", "not json");
  // Neither patch input has a name of its own, so both fall back to "Input" and collide. The
  // collision concerns ports a parent would see, which is why it is an error of the sub-patch and
  // not of its wiring.
  write("twice.velto", patchDocument({patchNode(1, "velto.struct.patchinput"), patchNode(2, "velto.struct.patchinput"),
                                      patchOutput(3, "out")}));
  write("hot.velto", patchDocument({patchNode(1, "velto.io.hotfolder"), patchNode(2, "test.gain")},
                                   {wire(1, 0, 2, 0)}));
  // A writer with nothing connected offers no implicit output, and there is no file input either,
  // so no port can be derived from this patch.
  write("nothing.velto", patchDocument({patchNode(1, "test.write")}));
  struct Case {
    std::string file;
    std::string code;
    std::string message;
  };
  // The expected texts are German because no locale is set for this loop. For "not json" the first
  // letter could still begin null, and the o after it cannot: that is column 2 counted from one
  // and byte 1 counted from zero.
  const std::vector<Case> cases = {
      {"nope.velto", "missing_file", "Sub-Patch-Datei nicht gefunden: 'nope.velto'."},
      {"self.velto", "cycle", "Zyklische Sub-Patch-Referenz erkannt."},
      {"broken.velto", "parse_error", "Sub-Patch-Datei 'broken.velto' ist kein g\xC3\xBCltiges JSON (Zeile 1, Spalte 2, Byte 1)."},
      {"twice.velto", "duplicate_port", "duplicate patchinput port name 'Input'"},
      {"hot.velto", "side_effect_node",
       "Sub-Patch enthält einen Hotfolder-Node -- kann nicht implizit als Block geladen werden."},
      {"nothing.velto", "no_ports", "Patch hat weder Patch-Eingang/Ausgang noch Bild laden/Ausgabe."},
  };
  for (const Case& c : cases) {
    // The parent still loads when its sub-patch cannot be read, as expand() checks. The failure
    // surfaces in the expansion's report, and the source beside the bad node stays in the graph.
    const Expanded e = expand(
        patchDocument({patchNode(1, "test.source"), subPatchNode(2, c.file)}, {wire(1, 0, 2, 0)}), folder);
    ASSERT_TRUE(e.flat);
    ASSERT_EQ(e.report.failures.size(), 1u) << c.file;
    const SubPatchFailure& failure = e.report.failures[0];
    // The failure names the node in the parent patch, even for the cycle that is found a level
    // further down, so a caller can mark a node that exists in the loaded graph.
    EXPECT_EQ(failure.nodeId, e.loaded(2)) << c.file;
    EXPECT_EQ(failure.code, c.code);
    // Compares only the beginning, since a message may go on with details after the listed text.
    EXPECT_TRUE(failure.message.starts_with(c.message)) << failure.message;

    const std::vector<std::uint64_t> placeholders = nodesOfType(*e.flat, kErrorType);
    ASSERT_EQ(placeholders.size(), 1u) << c.file;
    // The same text has to appear in three places: the report, the placeholder's parameter and the
    // error that evaluating it gives. The parameter carries the message from the expansion to the
    // evaluation.
    EXPECT_EQ(e.flat->param(placeholders[0], "message"), runtime::ParamValue(failure.message));
    EXPECT_EQ(evaluationError(*e.flat, placeholders[0]), failure.message) << c.file;
    // A cycle is found one level down, inside the expanded sub-patch.
    if (c.code != "cycle") {
      EXPECT_EQ(e.report.nodeMap.at(e.loaded(2)), (std::vector<std::uint64_t>{placeholders[0]}));
    }
  }

  // A file that is no patch at all is named with the place where it stops being
  // JSON, never with its bytes; the same for an embedded graph.
  write("picture.velto", "{\n\x89PNG\r\n\x1A\n secret");
  // Holds a finished node instead of a file name because the cases cover file references as well
  // as embedded graphs.
  struct Refusal {
    core::MessageLocale locale;
    json node;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {core::MessageLocale::English, subPatchNode(2, "broken.velto"),
       "The sub-patch file 'broken.velto' is not valid JSON (line 1, column 2, byte 1)."},
      {core::MessageLocale::German, subPatchNode(2, "picture.velto"),
       "Sub-Patch-Datei 'picture.velto' ist kein g\xC3\xBCltiges JSON (Zeile 2, Spalte 1, Byte 2)."},
      {core::MessageLocale::English, subPatchNode(2, "picture.velto"),
       "The sub-patch file 'picture.velto' is not valid JSON (line 2, column 1, byte 2)."},
      {core::MessageLocale::German, embeddedSubPatchNode(2, "[1,,2]"),
       "Der eingebettete Sub-Patch ist kein g\xC3\xBCltiges JSON (Zeile 1, Spalte 4, Byte 3)."},
      {core::MessageLocale::English, embeddedSubPatchNode(2, "[1,,2]"),
       "The embedded sub-patch is not valid JSON (line 1, column 4, byte 3)."},
  };
  for (const Refusal& r : refusals) {
    // The locale has to be set before expand() runs, because the report stores finished sentences
    // and not codes to be worded later.
    const MessageLocaleGuard locale(r.locale);
    const Expanded e = expand(patchDocument({r.node}), folder);
    ASSERT_EQ(e.report.failures.size(), 1u) << r.message;
    // Full equality, not a prefix, is what proves that no content of the file follows the
    // position.
    EXPECT_EQ(e.report.failures[0].message, r.message);
  }
}

TEST_F(SubPatchExpansionTest, SixteenNestedFilesExpandAndTheSeventeenthFails) {
  // Writes files f1 to fN into a folder of their own. The last one is a gain block and each of the
  // others only passes its input through the next file, so the depth is the only thing that
  // differs between the two chains.
  const auto writeChain = [&](int files) {
    write("chain" + std::to_string(files) + "/f" + std::to_string(files) + ".velto", gainBlock());
    for (int level = files - 1; level >= 1; --level) {
      write("chain" + std::to_string(files) + "/f" + std::to_string(level) + ".velto",
            patchDocument({patchInput(1, "Input"), subPatchNode(2, "f" + std::to_string(level + 1) + ".velto"),
                           patchOutput(3, "Output")},
                          {wire(1, 0, 2, 0), wire(2, 0, 3, 0)}));
    }
  };
  writeChain(16);
  writeChain(17);
  // One parent text serves both chains, because "f1.velto" is resolved from the base folder given
  // to expand().
  const std::string top = patchDocument({patchNode(1, "test.source"), subPatchNode(2, "f1.velto")}, {wire(1, 0, 2, 0)});

  const Expanded sixteen = expand(top, folder / "chain16");
  EXPECT_TRUE(sixteen.report.failures.empty());
  // Fifteen of the sixteen files only pass data through, so a single gain is left of the whole
  // chain.
  EXPECT_EQ(nodesOfType(*sixteen.flat, "test.gain").size(), 1u);

  // The limit is passed at f17, far below the parent, yet the failure is attributed to the
  // parent's node 2. One placeholder stands where the innermost file would have been.
  const Expanded seventeen = expand(top, folder / "chain17");
  EXPECT_EQ(seventeen.report.failures,
            (std::vector<SubPatchFailure>{
                {seventeen.loaded(2), "depth", "Sub-Patch-Verschachtelung überschreitet die Tiefe 16."}}));
  EXPECT_EQ(nodesOfType(*seventeen.flat, kErrorType).size(), 1u);
}

TEST_F(SubPatchExpansionTest, AFailedNodesPlaceholderKeepsItsPortsAndConnections) {
  // The file is there while the patch loads and gone when it is flattened.
  const std::filesystem::path file = write(
      "two.velto", patchDocument({patchInput(1, "a"), patchInput(2, "b"), patchNode(3, "test.gain"),
                                  patchOutput(4, "out")},
                                 {wire(1, 0, 3, 0), wire(3, 0, 4, 0)}));
  // Both inputs are connected although "b" feeds nothing inside the file. Ports come from the
  // patch inputs themselves, so port 1 exists and its wire must survive the failure.
  const std::string parent =
      patchDocument({patchNode(1, "test.source"), patchNode(2, "test.source"), subPatchNode(3, "two.velto"),
                     patchNode(4, "test.gain")},
                    {wire(1, 0, 3, 0), wire(2, 0, 3, 1), wire(3, 0, 4, 0)});
  // Loads and expands in separate steps instead of calling expand(), since the file has to
  // disappear between the two.
  const ParsedPatch parsed = load(parent, folder);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  std::filesystem::remove(file);
  SubPatchReport report;
  const auto flat = expandSubPatches(*parsed.graph, env.nodes, env.types, &resolver, folder.string(), report);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].code, "missing_file");

  const std::uint64_t placeholder = report.nodeMap.at(parsed.nodeIdMap.at(3)).at(0);
  const runtime::NodeDescriptor* descriptor = flat->nodeDescriptor(placeholder);
  EXPECT_EQ(descriptor->typeId, kErrorType);
  // The registered placeholder type has no ports at all. These two inputs and the output are given
  // to this one node from the interface the load had built, so that existing wires still have
  // something to end on.
  ASSERT_EQ(descriptor->inputs.size(), 2u);
  EXPECT_EQ(descriptor->outputs.size(), 1u);
  // Only "message" remains; the parameters of the sub-patch node, such as its file name, are not
  // carried over to the placeholder.
  ASSERT_EQ(descriptor->params.size(), 1u);
  const std::uint64_t source1 = report.nodeMap.at(parsed.nodeIdMap.at(1)).at(0);
  const std::uint64_t source2 = report.nodeMap.at(parsed.nodeIdMap.at(2)).at(0);
  const std::uint64_t gain = report.nodeMap.at(parsed.nodeIdMap.at(4)).at(0);
  const std::vector<Connection> connections = flat->connections();
  // Searches for each wire separately, so the test does not depend on the order in which
  // connections() lists them.
  for (const Connection& c : std::vector<Connection>{{source1, 0, placeholder, 0}, {source2, 0, placeholder, 1},
                                                     {placeholder, 0, gain, 0}}) {
    EXPECT_NE(std::find(connections.begin(), connections.end(), c), connections.end());
  }
  EXPECT_EQ(evaluationError(*flat, placeholder), "Sub-Patch-Datei nicht gefunden: 'two.velto'.");
}

TEST_F(SubPatchExpansionTest, APlaceholderWithoutAMessageGivesTheDefaultText) {
  // Runs the node by itself without a graph. The first run has no message set and falls back to
  // the default sentence; the second shows that a message set later replaces it on the same
  // instance.
  auto node = env.createNode(std::string(kErrorType));
  testing::TestEvalContext ctx(env, node->descriptor());
  ctx.run(*node);
  EXPECT_EQ(ctx.error, "Sub-Patch konnte nicht aufgelöst werden.");
  ctx.setParam("message", std::string("Grund"));
  ctx.run(*node);
  EXPECT_EQ(ctx.error, "Grund");
  EXPECT_FALSE(engine::registerSubPatchErrorNode(env.nodes));  // already registered
}

// Flat graphs hold the placeholder under this type, version and parameter.
TEST_F(SubPatchExpansionTest, ThePlaceholderDescriptor) {
  const runtime::NodeDescriptor* d = env.nodes.find(kErrorType);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->displayName, "Sub-Patch-Fehler");
  EXPECT_EQ(d->category, "Struct");
  EXPECT_EQ(d->description,
            "Interner Platzhalter für einen nicht auflösbaren Sub-Patch-Verweis; meldet die Ursache als "
            "Auswertungsfehler, sodass nur der betroffene Teilbaum ausfällt.");
  EXPECT_EQ(d->version, (runtime::NodeVersion{0, 1, 0}));
  EXPECT_EQ(d->flags, 0u);
  // The type has no ports because they differ from one failed node to the next; the expansion adds
  // them per node.
  EXPECT_TRUE(d->inputs.empty());
  EXPECT_TRUE(d->outputs.empty());
  ASSERT_EQ(d->params.size(), 1u);
  const runtime::ParamSpec& message = d->params[0];
  EXPECT_EQ(message.key, "message");
  EXPECT_EQ(message.label, "Meldung");
  EXPECT_EQ(message.kind, runtime::ParamKind::String);
  EXPECT_EQ(message.defaultValue, runtime::ParamValue(std::string()));
  EXPECT_EQ(message.uiHint, "hidden");
  // The bounds are optional values, and a text parameter has none.
  EXPECT_FALSE(message.min);
  EXPECT_FALSE(message.max);
  EXPECT_TRUE(message.enumLabels.empty());
  EXPECT_TRUE(message.unit.empty());
  auto node = env.createNode(std::string(kErrorType));
  EXPECT_EQ(node->cacheSalt(), 0u);
  EXPECT_FALSE(node->supportsGpu());
}

TEST_F(SubPatchExpansionTest, WithoutThePlaceholderTypeOnlyTheFailureIsRecorded) {
  testing::NodeTestEnv bare;
  // Registers the sub-patch node type but not the placeholder type, so the patch parses while the
  // expansion has nothing to put in the failed node's place.
  nodes::detail::registerSubPatchNodes(bare.nodes, bare.builtin);
  const ParsedPatch parsed = parsePatch(patchDocument({subPatchNode(1, "nope.velto")}), bare.nodes, bare.types, {});
  ASSERT_TRUE(parsed.ok);
  SubPatchReport report;
  const auto flat = expandSubPatches(*parsed.graph, bare.nodes, bare.types, &resolver, folder.string(), report);
  EXPECT_TRUE(flat->nodeIds().empty());
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].code, "missing_file");
  // With no node created there is no entry either, so code that reads nodeMap has to cope with a
  // failed node being absent from it.
  EXPECT_TRUE(report.nodeMap.empty());
}

// An unbound inner patch input used to feed its grey placeholder into the
// user's result without a word.
TEST_F(SubPatchExpansionTest, AnUnboundInnerInputIsReportedAsAWarning) {
  // Inner ports "a" and "b" are parent ports 0 and 1. Only "b" reaches the gain, and the parent
  // connects only port 0, so the sole path to the output starts at the unbound input.
  write("two.velto", patchDocument({patchInput(1, "a"), patchInput(2, "b"), patchNode(3, "test.gain"),
                                    patchOutput(4, "out")},
                                   {wire(2, 0, 3, 0), wire(3, 0, 4, 0)}));
  const Expanded e =
      expand(patchDocument({patchNode(1, "test.source"), subPatchNode(2, "two.velto")}, {wire(1, 0, 2, 0)}), folder);
  ASSERT_TRUE(e.flat);
  EXPECT_TRUE(e.report.failures.empty());
  EXPECT_EQ(e.report.warnings,
            (std::vector<SubPatchWarning>{
                {e.loaded(2), "unbound_input",
                 "Sub-Patch-Eingang 'b' ist nicht verbunden; der Sub-Patch rechnet mit seinem Testbild oder einem "
                 "grauen Ersatzbild."}}));
  // Input "a" is fed from outside; "b" stays as a patch input that feeds the gain.
  const std::vector<std::uint64_t> inputs = nodesOfType(*e.flat, "velto.struct.patchinput");
  ASSERT_EQ(inputs.size(), 1u);
  const OutputRoute output = e.report.outputRoutes.at(e.loaded(2)).at(0);
  // The parent's wire into "a" leads to nothing inside the file and leaves no connection behind,
  // so the wire from "b" to the gain is the only one in the flat graph.
  EXPECT_EQ(e.flat->connections(), (std::vector<Connection>{{inputs[0], 0, output.nodeId, 0}}));
}

TEST_F(SubPatchExpansionTest, EmbeddedAndImplicitBlocksAreWiredThroughTheirPorts) {
  // Implicit block: file input -> gain -> writer; the writer is dropped.
  const std::string block = patchDocument(
      {patchNode(1, "velto.io.fileinput"), patchNode(2, "test.gain", {{"gain", floatValue(2.0)}}),
       patchNode(3, "test.write")},
      {wire(1, 0, 2, 0), wire(2, 0, 3, 0)});
  // The file input acts as the block's input port and the node in front of the writer as its
  // output. The block is stored in the node itself, so no file is read for it.
  const Expanded e = expand(
      patchDocument({patchNode(1, "test.source"), embeddedSubPatchNode(2, block), patchNode(3, "test.gain")},
                    {wire(1, 0, 2, 0), wire(2, 0, 3, 0)}),
      folder);
  ASSERT_TRUE(e.flat);
  EXPECT_TRUE(e.report.failures.empty());
  EXPECT_TRUE(nodesOfType(*e.flat, "test.write").empty());
  EXPECT_TRUE(nodesOfType(*e.flat, "velto.io.fileinput").empty());
  const OutputRoute output = e.report.outputRoutes.at(e.loaded(2)).at(0);
  // The output route names the inner gain, because that is what fed the dropped writer, and its
  // stored gain of 2.0 comes along.
  EXPECT_EQ(e.flat->param(output.nodeId, "gain"), runtime::ParamValue(2.0));
  const std::vector<Connection> expected = {{e.copyOf(1), 0, output.nodeId, 0}, {output.nodeId, 0, e.copyOf(3), 0}};
  EXPECT_EQ(e.flat->connections(), expected);
}

// Depth was limited but fan-out was not: sixteen files with ten sub-patch
// nodes each meant about 10^16 inner graphs and a host that never returned.
TEST_F(SubPatchExpansionTest, TheFanOutIsCappedBeforeTheWorkGrows) {
  write("f16.velto", gainBlock());
  // Each file refers ten times to the next one but wires only the first reference. The other nine
  // still count, because unconnected sub-patches are expanded as well.
  for (int level = 15; level >= 1; --level) {
    json nodes = {patchInput(100, "Input"), patchOutput(101, "Output")};
    for (int i = 1; i <= 10; ++i) nodes.push_back(subPatchNode(i, "f" + std::to_string(level + 1) + ".velto"));
    write("f" + std::to_string(level) + ".velto", patchDocument(nodes, {wire(100, 0, 1, 0), wire(1, 0, 101, 0)}));
  }
  const Expanded e =
      expand(patchDocument({patchNode(1, "test.source"), subPatchNode(2, "f1.velto")}, {wire(1, 0, 2, 0)}), folder);
  ASSERT_TRUE(e.flat);
  ASSERT_FALSE(e.report.failures.empty());
  for (const SubPatchFailure& failure : e.report.failures) {
    EXPECT_EQ(failure, (SubPatchFailure{e.loaded(2), "too_many_nodes", "Sub-Patch-Expansion überschreitet 10000 Nodes."}));
  }
  // The bound is the cap itself, plus one placeholder for each failure, plus the parent's source,
  // which is not part of a sub-patch.
  EXPECT_LE(e.flat->nodeIds().size(), kSubPatchNodeLimit + e.report.failures.size() + 1);

  const MessageLocaleGuard inEnglish(core::MessageLocale::English);
  SubPatchReport english;
  // Expands the same loaded graph again with a fresh report, so only the locale differs from the
  // first run.
  expandSubPatches(*e.parsed.graph, env.nodes, env.types, &resolver, folder.string(), english);
  ASSERT_FALSE(english.failures.empty());
  EXPECT_EQ(english.failures[0].message, "The sub-patch expansion exceeds 10000 nodes.");
}

// One sub-patch larger than the cap: the load builds its interface but takes
// on no further sub-patch, and the expansion refuses it before copying.
TEST_F(SubPatchExpansionTest, ALoadTakesOnAtMostTheCapInSubPatchNodes) {
  json big = {patchInput(1, "Input"), patchOutput(2, "Output")};
  // The patch input and output come on top of these gains, so the file exceeds the cap by two
  // nodes without any nesting.
  for (std::uint64_t id = 3; id < 3 + kSubPatchNodeLimit; ++id) big.push_back(patchNode(id, "test.gain"));
  write("big.velto", patchDocument(big, {wire(1, 0, 3, 0), wire(3, 0, 2, 0)}));
  write("small.velto", gainBlock());
  const Expanded e = expand(patchDocument({patchNode(1, "test.source"), subPatchNode(2, "big.velto"),
                                           subPatchNode(3, "small.velto")},
                                          {wire(1, 0, 2, 0), wire(2, 0, 3, 0)}),
                            folder);
  ASSERT_TRUE(e.flat);
  // The order in the parent matters: the big file is taken on first and uses up the allowance, so
  // the small one after it is refused. The warning names the document id 3, which is what the
  // author of the patch sees.
  EXPECT_EQ(e.parsed.warnings.front(),
            "sub-patch 'small.velto' could not be resolved (sub-patches take more than 10000 nodes); "
            "connections to/from node 3 were dropped");
  // The node that used up the allowance still has its interface, so its own wires were made.
  EXPECT_EQ(e.parsed.graph->nodeDescriptor(e.loaded(2))->inputs.size(), 1u);
  ASSERT_FALSE(e.report.failures.empty());
  EXPECT_EQ(e.report.failures[0], (SubPatchFailure{e.loaded(2), "too_many_nodes",
                                                   "Sub-Patch-Expansion überschreitet 10000 Nodes."}));
  // None of the big file's gains may be copied. At most the single gain of the small file can be
  // there.
  EXPECT_TRUE(nodesOfType(*e.flat, "test.gain").size() <= 1u);
}

// A control that rewrites a port list moves the inner connections the way the
// node itself does, by port name.
TEST_F(SubPatchExpansionTest, AnExposedPortListRebuildsTheInnerPorts) {
  // A node type whose output ports are listed in a text parameter. Its default "x:image" gives one
  // output named x, and each further entry, separated by a semicolon, adds one more.
  runtime::NodeDescriptor ports;
  ports.typeId = "test.ports";
  ports.params = {{.key = "outputs", .kind = runtime::ParamKind::String, .defaultValue = std::string("x:image")}};
  ports.portLists = {{.paramKey = "outputs", .isInput = false, .allowedTypes = {"image"}, .maxCount = 4}};
  registerStubNode(env.nodes, ports);
  write("ports.velto", patchDocument({patchNode(5, "test.ports"), patchOutput(3, "Output")}, {wire(5, 0, 3, 0)},
                                     uiControls({{5, "outputs"}})));
  // The new list puts "a" before "x", so x moves from index 0 to index 1. The file's wire was
  // stored as port 0, and keeping the number would connect the patch output to "a".
  const Expanded e = expand(
      patchDocument({subPatchNode(2, "ports.velto", {{"p5.outputs", stringValue("a:image; x:image")}})}), folder);
  ASSERT_TRUE(e.flat);
  EXPECT_TRUE(e.report.failures.empty());
  const std::vector<std::uint64_t> copies = nodesOfType(*e.flat, "test.ports");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(e.flat->nodeDescriptor(copies[0])->outputs.size(), 2u);
  EXPECT_EQ(e.report.outputRoutes.at(e.loaded(2)), (std::vector<OutputRoute>{{copies[0], 1}}));
}

TEST_F(SubPatchExpansionTest, ALoadAndItsExpansionCanShareOneSession) {
  write("fx/gain.velto", gainBlock());
  // The session's own resolver has to be passed to both the load and the expansion; passing the
  // plain resolver to either would read the disk again.
  SubPatchSession session(&resolver, env.nodes, env.types);
  const std::string parent =
      patchDocument({patchNode(1, "test.source"), subPatchNode(2, "fx/gain.velto")}, {wire(1, 0, 2, 0)});
  const ParsedPatch parsed = parsePatch(parent, env.nodes, env.types, {&session.resolver(), folder.string()});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  // The expansion finds what the load read, even with the file gone.
  std::filesystem::remove(folder / "fx" / "gain.velto");
  SubPatchReport report;
  const auto flat =
      expandSubPatches(*parsed.graph, env.nodes, env.types, &session.resolver(), folder.string(), report);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(nodesOfType(*flat, "test.gain").size(), 1u);
}

TEST(ExposedParamKey, ParsesOnlyTheExposedForm) {
  // Only the first dot separates the id from the parameter; later dots belong to the name. Nested
  // controls need this: "p2.p2.gain" splits into node 2 and "p2.gain", which the next level splits
  // again.
  EXPECT_EQ(parseExposedParamKey("p12.radius"), (ExposedParamKey{12, "radius"}));
  EXPECT_EQ(parseExposedParamKey("p0.a.b"), (ExposedParamKey{0, "a.b"}));
  // The largest 64-bit id is accepted. One more, tested below, is refused instead of wrapping
  // round to node 0.
  EXPECT_EQ(parseExposedParamKey("p18446744073709551615.x"), (ExposedParamKey{18446744073709551615ull, "x"}));
  for (const char* key : {"p", "p.x", "p12", "p12.", "q12.x", "p1a.x", "p18446744073709551616.x", "patchFile",
                          "standalone", "embeddedGraphJson", ""}) {
    EXPECT_EQ(parseExposedParamKey(key), std::nullopt) << key;
  }
  // Tells the sub-patch node's own settings from controls of inner nodes. With the "p1." in front,
  // the same word means a parameter of inner node 1.
  EXPECT_TRUE(isSubPatchOwnParam("patchFile"));
  EXPECT_FALSE(isSubPatchOwnParam("p1.patchFile"));
}

}  // namespace
}  // namespace velto::engine
