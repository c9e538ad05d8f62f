/*
 * Derives the ports and parameters a sub-patch node shows from the text of the patch it refers to,
 * and checks how that text is found and loaded. A resolver turns a file name and a base folder
 * into text, a session loads the text with its nested references, and buildSubPatchInterface
 * returns either a descriptor or an error text. Nested loads share a stack of text hashes that
 * stops a patch from descending into itself. Explicit patch inputs and outputs decide the ports;
 * only without them are ports derived from file inputs and a writer.
 */
#include "engine/subpatch_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/messages.h"
#include "engine/patch_loader.h"
#include "engine/subpatch_session.h"
#include "tests/engine/subpatch_test_patches.h"
#include "tests/support/fifo.h"

namespace velto::engine {
namespace {

using namespace velto::testing;

// A gain block: input "Input" -> gain (document id 2) -> output "Output".
std::string gainBlock(json ui = nullptr, double gain = 1.0) {
  // With the default null ui the block exposes no control. The stored gain then stays inside the
  // file.
  return patchDocument({patchInput(1, "Input"), patchNode(2, "test.gain", {{"gain", floatValue(gain)}}),
                        patchOutput(3, "Output")},
                       {wire(1, 0, 2, 0), wire(2, 0, 3, 0)}, std::move(ui));
}

// Counts how often the caller's resolver is asked.
class CountingResolver final : public SubPatchResolver {
 public:
  // Counts each request before it is passed on, so requests for files that are not found count
  // too.
  std::optional<std::string> resolve(const std::string& patchFile, const std::string& baseDir) const override {
    ++calls;
    return files.resolve(patchFile, baseDir);
  }
  DefaultSubPatchResolver files;
  // Mutable because resolve() is const in the interface it implements.
  mutable int calls = 0;
};

class SubPatchInterfaceTest : public testing::SubPatchTest {
 protected:
  // Leaving out the base folder suits texts that refer to no other file.
  SubPatchInterface build(const std::string& text, const std::string& baseDir = "") {
    return buildSubPatchInterface(text, env.nodes, env.types, &resolver, baseDir);
  }
  // Keeps the order of the ports, which is part of what the tests compare, since connections
  // address ports by index.
  static std::vector<std::string> names(const std::vector<runtime::PortSpec>& ports) {
    std::vector<std::string> result;
    for (const auto& port : ports) result.push_back(port.name);
    return result;
  }
};

TEST_F(SubPatchInterfaceTest, ResolverPrefersTheBaseFolderThenTheWorkingFolder) {
  write("base/both.velto", "from base");
  write("base/only_base.velto", "only base");
  // The working folder is shared by the whole process, hence the long names that will not collide
  // with other files, and their removal at the end.
  const std::string both = "velto_subpatch_resolver_both.velto";
  const std::string cwdOnly = "velto_subpatch_resolver_cwd.velto";
  write("base/" + both, "from base");
  {
    // Each stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the resolver reads it.
    std::ofstream(std::filesystem::current_path() / both) << "from cwd";
    std::ofstream(std::filesystem::current_path() / cwdOnly) << "from cwd";
  }
  const std::string base = (folder / "base").string();
  const std::filesystem::path absolute = write("elsewhere/abs.velto", "absolute");
  // An existing empty file and a missing one must be told apart: the first gives an empty string,
  // the second no value. A folder with a fitting name and an empty file name count as not found.
  write("base/empty.velto", "");
  std::filesystem::create_directories(folder / "base" / "dir.velto");

  EXPECT_EQ(resolver.resolve(both, base), "from base");
  EXPECT_EQ(resolver.resolve(cwdOnly, base), "from cwd");
  EXPECT_EQ(resolver.resolve(absolute.string(), base), "absolute");
  EXPECT_EQ(resolver.resolve("empty.velto", base), "");
  EXPECT_EQ(resolver.resolve("missing.velto", base), std::nullopt);
  EXPECT_EQ(resolver.resolve("dir.velto", base), std::nullopt);
  EXPECT_EQ(resolver.resolve("", base), std::nullopt);
  // Opening a pipe for reading can block until something opens it for writing, so the resolver has
  // to turn it down without waiting for data.
  const velto::testing::TestFifo fifo(folder / "base" / "fifo.velto");
  EXPECT_EQ(fifo.returnsPromptly([&] { return resolver.resolve("fifo.velto", base); }), std::nullopt);

  std::filesystem::remove(std::filesystem::current_path() / both);
  std::filesystem::remove(std::filesystem::current_path() / cwdOnly);
}

TEST_F(SubPatchInterfaceTest, PortsAreSortedImagePortsAndControlsAreExposed) {
  // The second element repeats the pair of node 2 and "gain" with the id written as text, and the
  // third is not a control. Only the first may become a parameter, so the label "twice" must not
  // appear.
  const json ui = {{"elements",
                    {{{"type", "control"}, {"nodeId", 2}, {"param", "gain"}},
                     {{"type", "control"}, {"nodeId", "2"}, {"param", "gain"}, {"label", "twice"}},
                     {{"type", "text"}, {"nodeId", 2}, {"param", "offset"}}}}};
  const std::string text = patchDocument(
      {patchInput(1, "b"), patchInput(4, "a"), patchInput(5, "c"),
       patchNode(2, "test.gain", {{"gain", floatValue(2.5)}}), patchOutput(3, "out")},
      {wire(1, 0, 2, 0), wire(2, 0, 3, 0)}, ui);
  const SubPatchInterface result = build(text);
  ASSERT_TRUE(result.descriptor) << result.error;
  const runtime::NodeDescriptor& d = *result.descriptor;
  EXPECT_EQ(d.typeId, "velto.struct.subpatch");
  // The document lists b, a, c, and the ports come out sorted by name. The inputs "a" and "c" are
  // not wired inside the patch and are ports all the same.
  EXPECT_EQ(names(d.inputs), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(names(d.outputs), (std::vector<std::string>{"out"}));
  for (const auto& port : d.inputs) {
    EXPECT_EQ(port.type, env.builtin.image.id);
    EXPECT_FALSE(port.optional);
  }
  // The registered parameters, then one exposed control (the repeated pair is skipped).
  ASSERT_EQ(d.params.size(), 4u);
  EXPECT_EQ(d.params[0].key, "patchFile");
  // Exposed controls follow the three registered parameters, so the first is at index 3. Its
  // label, kind, bounds and hint come from the inner parameter because the control gives no label
  // of its own.
  const runtime::ParamSpec& exposed = d.params[3];
  EXPECT_EQ(exposed.key, "p2.gain");
  EXPECT_EQ(exposed.label, "Verstärkung");
  EXPECT_EQ(exposed.kind, runtime::ParamKind::Float);
  EXPECT_EQ(exposed.defaultValue, runtime::ParamValue(2.5));  // the stored value, not the inner default
  EXPECT_EQ(exposed.min, runtime::ParamValue(0.0));
  EXPECT_EQ(exposed.max, runtime::ParamValue(8.0));
  EXPECT_EQ(exposed.uiHint, "slider");
  EXPECT_EQ(exposed.unit, "");
}

TEST_F(SubPatchInterfaceTest, ControlsQualifyByTheirIdsAndRepeatedLabelsAreNumbered) {
  struct Case {
    json ui;
    std::vector<std::pair<std::string, std::string>> exposed;  // key, label
  };
  // Leaves the label key out when none is given, which makes the interface fall back to the inner
  // parameter's label.
  const auto control = [](json nodeId, const std::string& param, const std::string& label = "") {
    json c = {{"type", "control"}, {"nodeId", std::move(nodeId)}, {"param", param}};
    if (!label.empty()) c["label"] = label;
    return c;
  };
  // Labels are numbered over the whole patch and not per node, so the third "Radius" becomes
  // "Radius (3)" although it belongs to node 7. The entries "12a", 12.0 and "12" together give a
  // single "p12.gain". Controls that name a missing node or parameter are skipped, and a ui that
  // is not an object exposes nothing.
  const std::vector<Case> cases = {
      {{{"elements", {control(2, "gain", "Radius"), control(2, "offset", "Radius"), control(7, "gain", "Radius")}}},
       {{"p2.gain", "Radius"}, {"p2.offset", "Radius (2)"}, {"p7.gain", "Radius (3)"}}},
      {{{"elements", {control("12a", "gain"), control(12.0, "gain"), control("12", "gain"), control(12, "offset")}}},
       {{"p12.gain", "Verstärkung"}, {"p12.offset", ""}}},
      // An "elements" list wins even when it holds no control.
      {{{"elements", json::array()}, {"controls", {control(2, "gain")}}}, {}},
      {{{"controls", {control(2, "gain"), control(2, "nothere"), control(99, "gain")}}}, {{"p2.gain", "Verstärkung"}}},
      {"not an object", {}},
  };
  for (const Case& c : cases) {
    const std::string text = patchDocument(
        {patchInput(1, "Input"), patchNode(2, "test.gain"), patchNode(7, "test.gain"), patchNode(12, "test.gain"),
         patchOutput(3, "Output")},
        {wire(1, 0, 2, 0), wire(2, 0, 3, 0)}, c.ui);
    const SubPatchInterface result = build(text);
    ASSERT_TRUE(result.descriptor) << result.error;
    std::vector<std::pair<std::string, std::string>> exposed;
    // Skips the three registered parameters, which are there whatever the ui contains.
    for (std::size_t i = 3; i < result.descriptor->params.size(); ++i) {
      exposed.emplace_back(result.descriptor->params[i].key, result.descriptor->params[i].label);
    }
    EXPECT_EQ(exposed, c.exposed) << c.ui.dump();
  }
}

TEST_F(SubPatchInterfaceTest, FailuresHaveTheirTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // In the last case node 1 is named "Bild 2" by hand, while node 2 gets the generated name for
  // the second file input, which is "Bild 2" as well. Names given by hand and generated ones share
  // a single namespace, and a collision is refused instead of renumbered.
  const std::vector<Case> cases = {
      {patchDocument({patchNode(1, "velto.struct.patchinput"), patchNode(2, "velto.struct.patchinput"),
                      patchOutput(3, "out")}),
       "duplicate patchinput port name 'Input'"},
      {patchDocument({patchOutput(1, "x"), patchOutput(2, "x")}), "duplicate patchoutput port name 'x'"},
      {patchDocument({patchNode(1, "velto.io.hotfolder"), patchNode(2, "velto.io.fileinput")}),
       "Sub-Patch enthält einen Hotfolder-Node -- kann nicht implizit als Block geladen werden."},
      {patchDocument({patchNode(1, "test.write")}), "Patch hat weder Patch-Eingang/Ausgang noch Bild laden/Ausgabe."},
      {patchDocument({patchNode(1, "velto.io.fileinput"), patchNode(2, "velto.io.fileinput")}, json::array(), nullptr,
                     {{"names", {{"1", "Bild 2"}}}}),
       "doppelter impliziter Eingangsport-Name 'Bild 2'"},
  };
  for (const Case& c : cases) {
    const SubPatchInterface result = build(c.text);
    EXPECT_FALSE(result.descriptor);
    EXPECT_EQ(result.error, c.error) << c.text;
  }
  // Only the beginning is fixed; the parser's own description of the problem follows it.
  EXPECT_TRUE(build("{").error.starts_with("sub-patch parse error: malformed JSON: "));

  testing::NodeTestEnv bare;
  // The descriptor starts from the registered sub-patch type, so without it even a valid text
  // gives an error.
  const SubPatchInterface unregistered = buildSubPatchInterface(gainBlock(), bare.nodes, bare.types, nullptr, "");
  EXPECT_EQ(unregistered.error, "node type 'velto.struct.subpatch' is not registered");
}

TEST_F(SubPatchInterfaceTest, ImplicitPortsComeFromFileInputsAndTheOutputImage) {
  // File inputs with document ids 9, 4 and 7 feed a writer.
  const std::string text = patchDocument(
      {patchNode(9, "velto.io.fileinput"), patchNode(4, "velto.io.fileinput"), patchNode(7, "velto.io.fileinput"),
       patchNode(5, "test.gain"), patchNode(6, "test.write")},
      {wire(4, 0, 5, 0), wire(5, 0, 6, 0)}, nullptr, {{"names", {{"x", "ignored"}, {"5", "not an input"}}}});
  const ParsedPatch parsed = parsePatch(text, env.nodes, env.types, {});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  std::string code;
  std::string message;
  const auto implicit = buildImplicitInterface(*parsed.graph, parsed, env.types, code, message);
  ASSERT_TRUE(implicit) << message;
  const auto& ids = parsed.nodeIdMap;
  // Ports follow the document ids 4, 7, 9 and not the order 9, 4, 7 in which the nodes are listed.
  // Generated names are numbered in that same order.
  EXPECT_EQ(implicit->fileInputs, (std::vector<std::uint64_t>{ids.at(4), ids.at(7), ids.at(9)}));
  EXPECT_EQ(implicit->names, (std::vector<std::string>{"Bild", "Bild 2", "Bild 3"}));
  EXPECT_TRUE(implicit->hasOutput);
  // The block's result is what feeds the writer, so the gain is the source and the writer only
  // marks where the output is. The "names" entries for "x" and for node 5 have no effect, since
  // neither refers to a file input.
  EXPECT_EQ(implicit->sourceNode, ids.at(5));
  EXPECT_EQ(implicit->outputNode, ids.at(6));

  const SubPatchInterface built = build(text);
  ASSERT_TRUE(built.descriptor) << built.error;
  EXPECT_EQ(names(built.descriptor->inputs), (std::vector<std::string>{"Bild", "Bild 2", "Bild 3"}));
  EXPECT_EQ(names(built.descriptor->outputs), (std::vector<std::string>{"image"}));

  // A patch with a patch input never gets implicit ports.
  const SubPatchInterface explicitPorts =
      build(patchDocument({patchInput(1, "in"), patchNode(2, "velto.io.fileinput")}));
  ASSERT_TRUE(explicitPorts.descriptor);
  // The file input stays an ordinary inner node here. One explicit port is enough to switch off
  // the derived ones, and with no patch output the block has no outputs.
  EXPECT_EQ(names(explicitPorts.descriptor->inputs), (std::vector<std::string>{"in"}));
  EXPECT_TRUE(explicitPorts.descriptor->outputs.empty());

  const MessageLocaleGuard inEnglish(core::MessageLocale::English);
  EXPECT_EQ(build(patchDocument({patchNode(1, "test.write")})).error,
            "The patch has neither a Patch Input/Output nor Load Image/Output.");
}

// The loader used to load a sub-patch's text without a resolver: a sub-patch
// node inside it had no ports while the inner connections were made, so they
// were dropped, together with the stored values of its exposed controls.
TEST_F(SubPatchInterfaceTest, NestedSubPatchesKeepTheirWiringAndValues) {
  write("lib/gain.velto", gainBlock(testing::uiControls({{2, "gain"}})));
  const std::string outer = patchDocument(
      {patchInput(1, "Input"), subPatchNode(2, "gain.velto", {{"p2.gain", floatValue(3.0)}}),
       patchOutput(3, "Output")},
      {wire(1, 0, 2, 0), wire(2, 0, 3, 0)}, testing::uiControls({{2, "p2.gain"}}));
  write("lib/outer.velto", outer);

  SubPatchSession session(&resolver, env.nodes, env.types);
  // The caller owns the stack and passes it in empty. A load may add entries while it descends but
  // has to remove them again, which the check for an empty stack below confirms.
  std::vector<std::uint64_t> stack;
  const auto loaded = session.load(outer, (folder / "lib").string(), stack);
  ASSERT_TRUE(loaded && loaded->ok) << loaded->error;
  const std::uint64_t nested = loaded->nodeIdMap.at(2);
  EXPECT_EQ(names(loaded->graph->nodeDescriptor(nested)->inputs), (std::vector<std::string>{"Input"}));
  // Both wires end at the nested node, so they can exist only if that node had its ports before
  // the connections were made.
  EXPECT_EQ(loaded->graph->connections().size(), 2u);
  EXPECT_EQ(loaded->graph->param(nested, "p2.gain"), runtime::ParamValue(3.0));
  EXPECT_TRUE(stack.empty());

  // The outer interface exposes the nested control with the value the outer file stores.
  const SubPatchInterface result = build(outer, (folder / "lib").string());
  ASSERT_TRUE(result.descriptor) << result.error;
  ASSERT_EQ(result.descriptor->params.size(), 4u);
  // The key repeats "p2." once per level, and the default is the 3.0 stored in the outer file, not
  // the 1.0 stored in gain.velto.
  EXPECT_EQ(result.descriptor->params[3].key, "p2.p2.gain");
  EXPECT_EQ(result.descriptor->params[3].defaultValue, runtime::ParamValue(3.0));
}

TEST_F(SubPatchInterfaceTest, InnerFileParametersAreNotRebased) {
  write("lib/pic.png", "not really a picture");
  const std::string text =
      patchDocument({patchNode(1, "velto.io.fileinput", {{"file", stringValue("pic.png")}}), patchOutput(2, "out")},
                    {wire(1, 0, 2, 0)});
  SubPatchSession session(&resolver, env.nodes, env.types);
  std::vector<std::uint64_t> stack;
  // The picture does exist in the given base folder, so the name could be turned into a full path.
  // The session still has to leave it exactly as the file states it.
  const auto loaded = session.load(text, (folder / "lib").string(), stack);
  ASSERT_TRUE(loaded->ok);
  EXPECT_EQ(loaded->graph->param(loaded->nodeIdMap.at(1), "file"), runtime::ParamValue(std::string("pic.png")));
}

TEST_F(SubPatchInterfaceTest, ASelfReferenceStopsOnTheNestingStack) {
  const std::string self = patchDocument(
      {patchInput(1, "Input"), subPatchNode(2, "self.velto"), patchOutput(3, "Output")},
      {wire(1, 0, 2, 0), wire(2, 0, 3, 0)});
  write("self.velto", self);
  const ParsedPatch top = load(self, folder);
  ASSERT_TRUE(top.ok) << top.error;
  // The self-reference does not prevent an interface: the ports come from the patch inputs of the
  // text, which are known without following the inner reference further.
  EXPECT_EQ(names(top.graph->nodeDescriptor(top.nodeIdMap.at(2))->inputs), (std::vector<std::string>{"Input"}));

  // refreshNestedSubPatches gives an unresolved node its interface unless its
  // text is already on the stack.
  const ParsedPatch bare = parsePatch(self, env.nodes, env.types, {});
  ASSERT_TRUE(bare.ok);
  const std::uint64_t node = bare.nodeIdMap.at(2);
  EXPECT_TRUE(bare.graph->nodeDescriptor(node)->inputs.empty());
  // Acts as if the refresh ran while this very text was being loaded. Its hash is already on the
  // stack, so the node is left alone; with the stack cleared the same call gives it the port.
  std::vector<std::uint64_t> stack{subPatchTextHash(self)};
  refreshNestedSubPatches(*bare.graph, env.nodes, env.types, &resolver, folder.string(), stack);
  EXPECT_TRUE(bare.graph->nodeDescriptor(node)->inputs.empty());
  stack.clear();
  refreshNestedSubPatches(*bare.graph, env.nodes, env.types, &resolver, folder.string(), stack);
  EXPECT_EQ(names(bare.graph->nodeDescriptor(node)->inputs), (std::vector<std::string>{"Input"}));
  EXPECT_TRUE(stack.empty());
}

// Every reference used to be read and loaded again for every node naming it,
// at every level: ten references per file, sixteen files deep, never finished.
TEST_F(SubPatchInterfaceTest, ALoadReadsEveryReferencedFileOnce) {
  write("f16.velto", gainBlock());
  // Ten nodes in each file name the same next file, so a load that followed each reference
  // separately would grow tenfold per level.
  for (int level = 15; level >= 1; --level) {
    json nodes = {patchInput(100, "Input"), patchOutput(101, "Output")};
    json links = {wire(100, 0, 1, 0), wire(1, 0, 101, 0)};
    for (int i = 1; i <= 10; ++i) nodes.push_back(subPatchNode(i, "f" + std::to_string(level + 1) + ".velto"));
    write("f" + std::to_string(level) + ".velto", patchDocument(nodes, links));
  }
  CountingResolver counting;
  // Names f1.velto twice, so the count also shows that two nodes of the parent share one read.
  const std::string top = patchDocument({subPatchNode(1, "f1.velto"), subPatchNode(2, "f1.velto")});
  const ParsedPatch parsed = parsePatch(top, env.nodes, env.types, {&counting, folder.string()});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  // One request for each of the sixteen files, however many nodes refer to it.
  EXPECT_EQ(counting.calls, 16);
  EXPECT_EQ(names(parsed.graph->nodeDescriptor(parsed.nodeIdMap.at(1))->inputs), (std::vector<std::string>{"Input"}));
}

TEST(SubPatchTextHash, LengthFirstThenTheText) {
  // The expected value comes from the hash class directly, with the length fed in together with
  // the text. The nesting stack compares these values, so tests and callers that seed it have to
  // use subPatchTextHash.
  core::Fnv1a64 expected;
  expected.updateSized("abc", 3);
  EXPECT_EQ(subPatchTextHash("abc"), expected.value());
  EXPECT_NE(subPatchTextHash("abc"), subPatchTextHash("abd"));
}

}  // namespace
}  // namespace velto::engine
