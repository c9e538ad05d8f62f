#include "engine/patch_loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/engine/patch_test_nodes.h"
#include "tests/support/message_locale_guard.h"

namespace velto::engine {
namespace {

using runtime::ParamValue;

// A patch document around the given dependency, node and connection lists.
std::string patch(const std::string& dependencies, const std::string& nodes, const std::string& connections = "",
                  const std::string& extraMembers = "") {
  return R"({"format":"velto-patch","formatVersion":1,)" + extraMembers + R"("dependencies":[)" + dependencies +
         R"(],"graph":{"nodes":[)" + nodes + R"(],"connections":[)" + connections + "]}}";
}

std::string link(int srcNode, long long srcPort, int dstNode, long long dstPort) {
  return R"({"src":[)" + std::to_string(srcNode) + "," + std::to_string(srcPort) + R"(],"dst":[)" +
         std::to_string(dstNode) + "," + std::to_string(dstPort) + "]}";
}

const std::string kSrc = R"({"id":1,"type":"velto.test.src"})";
const std::string kFilter = R"({"id":2,"type":"velto.test.filter"})";

class PatchLoaderTest : public ::testing::Test {
 protected:
  PatchLoaderTest() { testing::registerPatchTestNodes(env); }

  ParsedPatch load(const std::string& text, const PatchLoadOptions& options = {}) {
    return parsePatch(text, env.nodes, env.types, options);
  }

  testing::NodeTestEnv env;
};

TEST_F(PatchLoaderTest, EveryFatalFailureHasItsText) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string src = kSrc;
  const std::string notPatch = "not a velto-patch file (missing or wrong 'format' tag)";
  const std::string badVersion = "missing or invalid 'formatVersion'";
  const std::string badGraph = "malformed 'graph' section (missing nodes/connections array)";
  const std::string badConnection = "malformed connection entry";
  const std::string nonNumeric = "malformed connection entry (non-numeric fields)";
  const std::string header = R"("format":"velto-patch","formatVersion":1,)";
  const std::vector<Case> cases = {
      {R"(["velto-patch"])", notPatch},
      {R"({})", notPatch},
      {R"({"format":"velto-patch ","formatVersion":1})", notPatch},
      {R"({"format":1,"formatVersion":1})", notPatch},
      {R"({"format":"velto-patch"})", badVersion},
      {R"({"format":"velto-patch","formatVersion":1.0})", badVersion},
      {R"({"format":"velto-patch","formatVersion":"1"})", badVersion},
      {R"({"format":"velto-patch","formatVersion":2})", "unsupported formatVersion 2 (this build supports up to 1)"},
      // Read at full width: 2^32 + 1 is not revision 1.
      {R"({"format":"velto-patch","formatVersion":4294967297})",
       "unsupported formatVersion 4294967297 (this build supports up to 1)"},
      {R"({"format":"velto-patch","formatVersion":18446744073709551615})",
       "unsupported formatVersion 18446744073709551615 (this build supports up to 1)"},
      {"{" + header + R"("graph":{"nodes":[],"connections":[]}})", "missing or invalid 'dependencies'"},
      {"{" + header + R"("dependencies":{},"graph":{"nodes":[],"connections":[]}})",
       "missing or invalid 'dependencies'"},
      {patch("1", ""), "malformed dependency entry"},
      {patch(R"({"typeId":"velto.test.src"})", ""), "malformed dependency entry"},
      {patch(R"({"typeId":"velto.test.src","version":100})", ""), "malformed dependency entry"},
      {patch(R"({"typeId":"velto.test.src","version":"1.2"})", ""), "malformed dependency version for 'velto.test.src'"},
      {patch(R"({"typeId":"velto.test.src","version":"01.0.0"})", ""),
       "malformed dependency version for 'velto.test.src'"},
      {patch(R"({"typeId":"velto.test.none","version":"1.0.0"})", ""), "unknown node type(s) referenced in patch"},
      {"{" + header + R"("dependencies":[]})", "missing or invalid 'graph' section"},
      {"{" + header + R"("dependencies":[],"graph":[]})", "missing or invalid 'graph' section"},
      {"{" + header + R"("dependencies":[],"graph":{}})", badGraph},
      {"{" + header + R"("dependencies":[],"graph":{"nodes":[]}})", badGraph},
      {"{" + header + R"("dependencies":[],"graph":{"nodes":{},"connections":[]}})", badGraph},
      {patch("", "5"), "malformed node entry"},
      {patch("", R"({"id":-1,"type":"velto.test.src"})"), "malformed node entry"},
      {patch("", R"({"id":2.5,"type":"velto.test.src"})"), "malformed node entry"},
      {patch("", R"({"id":"1","type":"velto.test.src"})"), "malformed node entry"},
      {patch("", R"({"id":1})"), "malformed node entry"},
      {patch("", R"({"id":1,"type":7})"), "malformed node entry"},
      {patch("", src + "," + R"({"id":1,"type":"velto.test.filter"})"), "duplicate node id 1 in patch file"},
      {patch("", R"({"id":1,"type":"velto.test.none"})"), "unknown node type 'velto.test.none' while building graph"},
      {patch("", R"({"id":1,"type":"velto.test.src","params":{"gain":0.5}})"),
       "malformed parameter 'gain' on node 'velto.test.src'"},
      {patch("", R"({"id":1,"type":"velto.test.src","params":{"gain":{"t":"float"}}})"),
       "malformed parameter 'gain' on node 'velto.test.src'"},
      {patch("", R"({"id":1,"type":"velto.test.src","params":{"gain":{"v":1}}})"),
       "malformed parameter 'gain' on node 'velto.test.src'"},
      {patch("", R"({"id":1,"type":"velto.test.src","params":{"gain":{"t":1,"v":1}}})"),
       "malformed parameter 'gain' on node 'velto.test.src'"},
      {patch("", R"({"id":1,"type":"velto.test.src","params":{"gain":{"t":"double","v":1}}})"),
       "invalid value/type for parameter 'gain' on node 'velto.test.src'"},
      {patch("", R"({"id":1,"type":"velto.test.src","params":{"gain":{"t":"float","v":"1"}}})"),
       "invalid value/type for parameter 'gain' on node 'velto.test.src'"},
      {patch("", R"({"id":1,"type":"velto.test.src","params":{"count":{"t":"int","v":2.0}}})"),
       "invalid value/type for parameter 'count' on node 'velto.test.src'"},
      // Past the signed 64-bit range an integer would wrap to a negative value.
      {patch("", R"({"id":1,"type":"velto.test.src","params":{"count":{"t":"int","v":9223372036854775808}}})"),
       "invalid value/type for parameter 'count' on node 'velto.test.src'"},
      {patch("", R"({"id":1,"type":"velto.test.src","params":{"flag":{"t":"bool","v":1}}})"),
       "invalid value/type for parameter 'flag' on node 'velto.test.src'"},
      {patch("", R"({"id":1,"type":"velto.test.src","params":{"tint":{"t":"color","v":[1,0,0]}}})"),
       "invalid value/type for parameter 'tint' on node 'velto.test.src'"},
      {patch("", R"({"id":1,"type":"velto.test.src","params":{"tint":{"t":"color","v":[1,0,0,"a"]}}})"),
       "invalid value/type for parameter 'tint' on node 'velto.test.src'"},
      {patch("", R"({"id":1,"type":"velto.test.src","params":{"label":{"t":"string","v":null}}})"),
       "invalid value/type for parameter 'label' on node 'velto.test.src'"},
      {patch("", R"({"id":1,"type":"velto.test.src","params":{"curve":{"t":"curve","v":[[0,0],[1]]}}})"),
       "invalid value/type for parameter 'curve' on node 'velto.test.src'"},
      {patch("", R"({"id":1,"type":"velto.test.src","params":{"curve":{"t":"curve","v":{}}}})"),
       "invalid value/type for parameter 'curve' on node 'velto.test.src'"},
      {patch("", R"({"id":1,"type":"velto.test.src","params":{"count":{"t":"float","v":2}}})"),
       "parameter 'count' does not exist on node 'velto.test.src' or has the wrong declared type"},
      {patch("", R"({"id":1,"type":"velto.test.src","params":{"nothere":{"t":"float","v":2}}})"),
       "parameter 'nothere' does not exist on node 'velto.test.src' or has the wrong declared type"},
      // The texts name the key as written, not the migrated one.
      {patch("", R"({"id":1,"type":"velto.ai.classmask","params":{"expand":{"t":"int","v":2}}})"),
       "parameter 'expand' does not exist on node 'velto.ai.classmask' or has the wrong declared type"},
      {patch("", src + "," + kFilter, "3"), badConnection},
      {patch("", src + "," + kFilter, R"({"src":[1,0]})"), badConnection},
      {patch("", src + "," + kFilter, R"({"src":[1,0,0],"dst":[2,0]})"), badConnection},
      {patch("", src + "," + kFilter, R"({"src":[1,0],"dst":2})"), badConnection},
      {patch("", src + "," + kFilter, R"({"src":[1,"0"],"dst":[2,0]})"), nonNumeric},
      {patch("", src + "," + kFilter, R"({"src":[1,0],"dst":[-2,0]})"), nonNumeric},
      {patch("", src + "," + kFilter, R"({"src":[1,0],"dst":[2,0.5]})"), nonNumeric},
      {patch("", src + "," + kFilter, R"({"src":[1.0,0],"dst":[2,0]})"), nonNumeric},
      {patch("", src + "," + kFilter, link(1, 0, 9, 0)), "invalid connection (unknown node id)"},
      {patch("", src + "," + kFilter, link(1, 0, 2, 7)), "invalid connection (port index out of range)"},
      {patch("", src + "," + kFilter, link(1, 1, 2, 0)), "invalid connection (port index out of range)"},
      // Read at full width: 2^32 must not connect port 0, nor -1 the last port.
      {patch("", src + "," + kFilter, link(1, 0, 2, 4294967296LL)), "invalid connection (port index out of range)"},
      {patch("", src + "," + kFilter, link(1, 4294967296LL, 2, 0)), "invalid connection (port index out of range)"},
      {patch("", src + "," + kFilter, link(1, -1, 2, 0)), "invalid connection (port index out of range)"},
      {patch("", src + "," + kFilter, link(1, 0, 2, 2)), "invalid connection (incompatible port types)"},
      {patch("", src + "," + kFilter, link(1, 0, 2, 0) + "," + link(1, 0, 2, 0)),
       "invalid connection (input already connected)"},
      {patch("", kFilter + "," + R"({"id":3,"type":"velto.test.filter"})", link(2, 0, 3, 0) + "," + link(3, 0, 2, 0)),
       "invalid connection (would create a cycle)"},
      {patch("", kFilter, link(2, 0, 2, 0)), "invalid connection (self connection)"},
  };
  for (const Case& c : cases) {
    const ParsedPatch result = load(c.text);
    EXPECT_FALSE(result.ok) << c.text;
    EXPECT_EQ(result.graph, nullptr) << c.text;
    EXPECT_EQ(result.error, c.error) << c.text;
  }
}

TEST_F(PatchLoaderTest, SyntaxErrorsKeepTheirPrefix) {
  const std::string ok = patch("", "");
  for (const std::string& text : {std::string(), ok + ok, ok + "x", std::string(R"({"format":"velto-patch" /* c */})"),
                                  std::string(R"({"format":"velto-patch", // c
                                  })"),
                                  patch("", R"({"id":1,"type":"velto.test.src","params":{"gain":{"t":"float","v":1e400}}})")}) {
    const ParsedPatch result = load(text);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.rfind(kMalformedJsonPrefix, 0), 0u) << text << " -> " << result.error;
    EXPECT_GT(result.error.size(), kMalformedJsonPrefix.size());
  }
  EXPECT_TRUE(load(" \n" + ok + "\n\t ").ok);
}

TEST_F(PatchLoaderTest, SyntaxErrorsNameTheirPositionNotTheBytes) {
  // A file of some other kind: its bytes never show up in the message.
  const std::string text = "{\n  \"format\": \x89PNG secret\r\n";
  struct Row {
    core::MessageLocale locale;
    std::string error;
  };
  for (const Row& row : {Row{core::MessageLocale::German, "malformed JSON: Syntaxfehler (Zeile 2, Spalte 13, Byte 14)"},
                         Row{core::MessageLocale::English, "malformed JSON: syntax error (line 2, column 13, byte 14)"}}) {
    const velto::testing::MessageLocaleGuard locale(row.locale);
    const ParsedPatch result = load(text);
    EXPECT_EQ(result.error, row.error);
    ASSERT_TRUE(result.syntaxError.has_value());
    EXPECT_EQ(result.syntaxError->line, 2u);
    EXPECT_EQ(result.syntaxError->byte, 14u);
    EXPECT_EQ(result.error.find("PNG"), std::string::npos);
  }
  // Past the end of the text, and a number past the double range.
  EXPECT_EQ(load("{\"a\":").error, "malformed JSON: Syntaxfehler (Zeile 1, Spalte 6, Byte 5)");
  const ParsedPatch huge = load(R"({"a":1e400})");
  EXPECT_EQ(huge.error, "malformed JSON: Zahl au\xC3\x9F" "erhalb des Zahlenbereichs");
  EXPECT_FALSE(huge.syntaxError.has_value());
  const velto::testing::MessageLocaleGuard english(core::MessageLocale::English);
  EXPECT_EQ(load(R"({"a":1e400})").error, "malformed JSON: number out of range");
}

TEST_F(PatchLoaderTest, HostileNestingIsRefusedNotOverflowed) {
  const int levels = 200000;
  const std::string deep = std::string(levels, '[') + std::string(levels, ']');
  const ParsedPatch result = load(patch("", "", "", R"("editor":)" + deep + ","));
  EXPECT_EQ(result.error, std::string(kMalformedJsonPrefix) + "nesting deeper than 512 levels");

  const std::string nested = std::string(100, '[') + std::string(100, ']');
  const ParsedPatch fine = load(patch("", "", "", R"("ui":)" + nested + ","));
  ASSERT_TRUE(fine.ok) << fine.error;
  EXPECT_EQ(fine.uiJson, nested);

  // Brackets inside strings, after escaped quotes too, do not nest.
  const std::string text = R"({"a":"\"\\)" + std::string(600, '[') + R"("})";
  const ParsedPatch inString = load(patch("", "", "", R"("ui":)" + text + ","));
  ASSERT_TRUE(inString.ok) << inString.error;
  EXPECT_EQ(inString.uiJson, text);

  // A syntax error before the deep part is reported as such.
  const ParsedPatch early = load(patch("", "", "", R"("editor":[1,,)" + deep + "],"));
  EXPECT_EQ(early.error.rfind(kMalformedJsonPrefix, 0), 0u);
  EXPECT_EQ(early.error.find("nesting deeper"), std::string::npos) << early.error;
}

TEST_F(PatchLoaderTest, MissingTypesAreListedInDocumentOrder) {
  const ParsedPatch listed = load(patch(R"({"typeId":"velto.test.b","version":"1.0.0"},)"
                                        R"({"typeId":"velto.test.src","version":"0.9.0"},)"
                                        R"({"typeId":"velto.test.a","version":"2.3.4"})",
                                        ""));
  EXPECT_EQ(listed.error, "unknown node type(s) referenced in patch");
  EXPECT_EQ(listed.missingTypes,
            (std::vector<PatchDependency>{{"velto.test.b", 1, 0, 0}, {"velto.test.a", 2, 3, 4}}));
  EXPECT_EQ(listed.versionMismatches, (std::vector<PatchDependency>{{"velto.test.src", 0, 9, 0}}));

  const ParsedPatch unlisted = load(patch("", kSrc + "," + R"({"id":2,"type":"velto.test.none"})"));
  EXPECT_EQ(unlisted.missingTypes, (std::vector<PatchDependency>{{"velto.test.none", 0, 0, 0}}));
  EXPECT_EQ(unlisted.nodeIdMap.size(), 1u);  // what earlier steps filled stays
}

TEST_F(PatchLoaderTest, LoadsValuesMetadataAndBlocks) {
  const std::string text = patch(
      R"({"typeId":"velto.test.src","version":"1.0.0"},{"typeId":"velto.test.filter","version":"0.9.0"})",
      R"({"id":5,"type":"velto.test.src","params":{)"
      R"("gain":{"t":"float","v":7},"count":{"t":"int","v":-3},"mode":{"t":"int","v":1},)"
      R"("flag":{"t":"bool","v":true},"tint":{"t":"color","v":[1,0,0,1]},"label":{"t":"string","v":"Grüße"},)"
      R"("curve":{"t":"curve","v":[]},"file":{"t":"string","v":"a.png","extra":1}}},)"
      R"({"id":0,"type":"velto.test.filter","params":[1,2]},)"
      R"({"id":3,"type":"velto.test.filter","params":{"amount":{"t":"float","v":-0.25}}})",
      link(5, 0, 0, 0) + "," + link(0, 0, 3, 0),
      R"("metadata":{"name":"Look","author":7,"description":"Beschreibung","exampleFor":"Haut",)"
      R"("i18n":{"en":{"name":"Look EN"},"fr":3}},"editor":{"b":[1, 2], "a":"ä"},"ui":null,"future":{"x":1},)");
  const ParsedPatch result = load(text);
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_NE(result.graph, nullptr);
  const Graph& graph = *result.graph;

  EXPECT_EQ(result.nodeIdMap, (std::unordered_map<std::uint64_t, std::uint64_t>{{5, 1}, {0, 2}, {3, 3}}));
  // Stored as written: outside its bounds, the engine clamps at evaluation.
  EXPECT_EQ(graph.param(1, "gain"), ParamValue(7.0));
  EXPECT_EQ(graph.param(1, "count"), ParamValue(-3LL));
  EXPECT_EQ(graph.param(1, "mode"), ParamValue(1LL));
  EXPECT_EQ(graph.param(1, "flag"), ParamValue(true));
  EXPECT_EQ(graph.param(1, "tint"), ParamValue(core::Color{1, 0, 0, 1}));
  EXPECT_EQ(graph.param(1, "label"), ParamValue(std::string("Grüße")));
  EXPECT_EQ(graph.param(1, "curve"), ParamValue(core::Curve(std::vector<core::CurvePoint>{})));
  EXPECT_EQ(graph.param(1, "file"), ParamValue(std::string("a.png")));
  EXPECT_EQ(graph.param(2, "amount"), ParamValue(1.0));  // "params" as an array is ignored
  EXPECT_EQ(graph.param(3, "amount"), ParamValue(-0.25));
  EXPECT_EQ(graph.connections(), (std::vector<Connection>{{1, 0, 2, 0}, {2, 0, 3, 0}}));

  EXPECT_EQ(result.metadata.name, "Look");
  EXPECT_EQ(result.metadata.author, "");
  EXPECT_EQ(result.metadata.description, "Beschreibung");
  EXPECT_EQ(result.metadata.exampleFor, "Haut");
  ASSERT_EQ(result.metadata.i18n.size(), 1u);
  EXPECT_EQ(result.metadata.i18n.at("en").name, "Look EN");
  EXPECT_EQ(result.metadata.i18n.at("en").description, "");
  EXPECT_EQ(result.editorJson, R"({"a":"ä","b":[1,2]})");
  EXPECT_EQ(result.uiJson, "");
  EXPECT_EQ(result.versionMismatches, (std::vector<PatchDependency>{{"velto.test.filter", 0, 9, 0}}));
  EXPECT_TRUE(result.missingTypes.empty());
  EXPECT_TRUE(result.warnings.empty());
}

TEST_F(PatchLoaderTest, OldAndNegativeFormatVersionsLoad) {
  for (const char* version : {"0", "-3", "-9223372036854775808"}) {
    const std::string text = std::string(R"({"format":"velto-patch","formatVersion":)") + version +
                             R"(,"dependencies":[],"graph":{"nodes":[],"connections":[]},"metadata":"x"})";
    const ParsedPatch result = load(text);
    EXPECT_TRUE(result.ok) << version << ": " << result.error;
    EXPECT_EQ(result.metadata.name, "");
  }
}

TEST_F(PatchLoaderTest, MigratesKeysValuesAndPorts) {
  const std::string text = patch(
      R"({"typeId":"velto.filter.skinretouch","version":"0.1.0"},{"typeId":"velto.gen.solid","version":"0.1.0"})",
      R"({"id":1,"type":"velto.filter.skinretouch","params":{"detail":{"t":"float","v":1.0},)"
      R"("freckles":{"t":"float","v":0.4},"evenness":{"t":"float","v":0.2},"passes":{"t":"int","v":3}}},)"
      R"({"id":2,"type":"velto.gen.solid"},{"id":3,"type":"velto.gen.solid"},)"
      R"({"id":4,"type":"velto.ai.classmask","params":{"expand":{"t":"float","v":4}}},)"
      R"({"id":5,"type":"velto.test.filter"})",
      link(5, 0, 2, 0) + "," + link(2, 0, 3, 0) + "," + link(3, 0, 1, 1));
  const ParsedPatch result = load(text);
  ASSERT_TRUE(result.ok) << result.error;
  const Graph& graph = *result.graph;
  EXPECT_EQ(graph.param(1, "detail"), ParamValue(0.3));
  EXPECT_EQ(graph.param(1, "freckles"), ParamValue(-0.4));
  EXPECT_EQ(graph.param(1, "evenness"), ParamValue(0.2));
  EXPECT_EQ(graph.param(1, "passes"), ParamValue(3LL));
  EXPECT_EQ(graph.param(4, "margin"), ParamValue(4.0));  // unlisted type: the key still migrates
  // Inputs of the solids move past the inserted port 0; outputs stay. The
  // skin retouch was saved before its input 2 existed; input 1 stays.
  EXPECT_EQ(graph.connections(), (std::vector<Connection>{{5, 0, 2, 1}, {2, 0, 3, 1}, {3, 0, 1, 1}}));
  EXPECT_EQ(result.warnings, (std::vector<std::string>{"migriert: velto.gen.solid 0.1.0->0.2.0, 2 Verbindungen"}));
}

TEST_F(PatchLoaderTest, MigrationSummariesComeInTypeOrderWithSingularWording) {
  const std::string text = patch(
      R"({"typeId":"velto.gen.solid","version":"0.1.0"},{"typeId":"velto.filter.skinretouch","version":"0.4.0"})",
      R"({"id":1,"type":"velto.gen.solid"},{"id":2,"type":"velto.filter.skinretouch"},{"id":3,"type":"velto.test.filter"})",
      link(3, 0, 2, 2) + "," + link(2, 0, 1, 0));
  const ParsedPatch result = load(text);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.graph->connections(), (std::vector<Connection>{{3, 0, 2, 3}, {2, 0, 1, 1}}));
  EXPECT_EQ(result.warnings, (std::vector<std::string>{"migriert: velto.filter.skinretouch 0.4.0->0.5.0, 1 Verbindung",
                                                       "migriert: velto.gen.solid 0.1.0->0.2.0, 1 Verbindung"}));
}

TEST_F(PatchLoaderTest, UnlistedTypesGetNoValueOrPortMigration) {
  const std::string text = patch(
      "", R"({"id":1,"type":"velto.filter.skinretouch","params":{"detail":{"t":"float","v":1.0}}},)"
          R"({"id":2,"type":"velto.gen.solid"})",
      link(2, 0, 1, 2));
  const ParsedPatch result = load(text);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.graph->param(1, "detail"), ParamValue(1.0));
  EXPECT_EQ(result.graph->connections(), (std::vector<Connection>{{2, 0, 1, 2}}));
  EXPECT_TRUE(result.warnings.empty());
}

// Sub-patch interfaces as the tests want them: the text "PORTS" gives one input
// "in", one output "out" and the exposed control "p3.gain"; any other text none.
std::vector<std::pair<std::string, std::string>> interfaceCalls;

SubPatchInterface fakeInterface(std::string_view text, const runtime::NodeRegistry& nodes,
                                const core::TypeRegistry& types, const SubPatchResolver*, const std::string& baseDir) {
  interfaceCalls.emplace_back(std::string(text), baseDir);
  if (text != "PORTS") return {std::nullopt, "no ports here"};
  runtime::NodeDescriptor d = *nodes.find("velto.struct.subpatch");
  const core::TypeId image = types.findByName("image").id;
  d.inputs = {{"in", image, false}};
  d.outputs = {{"out", image, false}};
  d.params.push_back({.key = "p3.gain", .kind = runtime::ParamKind::Float, .defaultValue = 0.5});
  return {std::move(d), ""};
}

class MapResolver : public SubPatchResolver {
 public:
  std::optional<std::string> resolve(const std::string& patchFile, const std::string& baseDir) const override {
    calls.emplace_back(patchFile, baseDir);
    if (patchFile == "missing.velto") return std::nullopt;
    return patchFile.ends_with("ports.velto") ? "PORTS" : "OTHER";
  }
  mutable std::vector<std::pair<std::string, std::string>> calls;
};

class SubPatchLoadTest : public PatchLoaderTest {
 protected:
  SubPatchLoadTest() { interfaceCalls.clear(); }
  ParsedPatch loadWith(const std::string& text, const PatchLoadOptions& options) {
    return parsePatch(text, env.nodes, env.types, options, &fakeInterface);
  }
  static std::string subPatch(const std::string& params) {
    return R"({"id":7,"type":"velto.struct.subpatch","params":{)" + params + "}}";
  }
  MapResolver resolver;
};

TEST_F(SubPatchLoadTest, InstallsTheInterfaceBeforeSettingExposedControls) {
  PatchLoadOptions options{&resolver, "/patches/looks"};
  const std::string text = patch(
      "",
      kSrc + "," + kFilter + "," +
          subPatch(R"("p3.gain":{"t":"float","v":0.75},"p9.gone":{"t":"float","v":1},)"
                   R"("patchFile":{"t":"string","v":"sub/ports.velto"})"),
      link(1, 0, 7, 0) + "," + link(7, 0, 2, 0));
  const ParsedPatch result = loadWith(text, options);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(resolver.calls, (std::vector<std::pair<std::string, std::string>>{{"sub/ports.velto", "/patches/looks"}}));
  EXPECT_EQ(interfaceCalls, (std::vector<std::pair<std::string, std::string>>{{"PORTS", "/patches/looks/sub"}}));
  const std::uint64_t node = result.nodeIdMap.at(7);
  EXPECT_EQ(result.graph->nodeDescriptor(node)->inputs.size(), 1u);
  EXPECT_EQ(result.graph->param(node, "p3.gain"), ParamValue(0.75));
  EXPECT_FALSE(result.graph->param(node, "p9.gone").has_value());
  EXPECT_EQ(result.graph->connections(), (std::vector<Connection>{{1, 0, node, 0}, {node, 0, 2, 0}}));
  EXPECT_TRUE(result.warnings.empty());
}

TEST_F(SubPatchLoadTest, EmbeddedTextIsUsedWhenStandalone) {
  PatchLoadOptions options{&resolver, "/base"};
  const std::string text = patch(
      "", subPatch(R"("standalone":{"t":"bool","v":true},"embeddedGraphJson":{"t":"string","v":"PORTS"},)"
                   R"("patchFile":{"t":"string","v":"missing.velto"})"));
  const ParsedPatch result = loadWith(text, options);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(resolver.calls.empty());
  EXPECT_EQ(interfaceCalls, (std::vector<std::pair<std::string, std::string>>{{"PORTS", "/base"}}));
  EXPECT_TRUE(result.warnings.empty());
}

TEST_F(SubPatchLoadTest, UnresolvedSubPatchesDropTheirConnectionsWithWarnings) {
  const std::string connections = link(1, 0, 7, 0) + "," + link(7, 0, 2, 0) + "," + link(1, 0, 9, 0);
  struct Case {
    std::string patchFile;
    bool withResolver;
    std::vector<std::string> warnings;
  };
  // Without ports, destination 0 of a sub-patch node is its "patchFile" parameter.
  const std::string intoFile = "dropped connection (incompatible port types) touching an unresolved sub-patch node";
  const std::string outOfRange = "dropped connection (port index out of range) touching an unresolved sub-patch node";
  const std::vector<Case> cases = {
      {"missing.velto", true,
       {"sub-patch 'missing.velto' could not be resolved (file not found); connections to/from node 7 were dropped",
        intoFile, outOfRange}},
      {"other.velto", true,
       {"sub-patch 'other.velto' could not be resolved (no ports here); connections to/from node 7 were dropped",
        intoFile, outOfRange}},
      {"", false, {intoFile, outOfRange}},
  };
  for (const Case& c : cases) {
    PatchLoadOptions options;
    if (c.withResolver) options.resolver = &resolver;
    // The last connection names no node and touches no sub-patch node.
    const std::string withUnknown =
        patch("", kSrc + "," + kFilter + "," + subPatch(R"("patchFile":{"t":"string","v":")" + c.patchFile + "\"}"),
              connections);
    EXPECT_EQ(loadWith(withUnknown, options).error, "invalid connection (unknown node id)");

    const std::string text =
        patch("", kSrc + "," + kFilter + "," + subPatch(R"("patchFile":{"t":"string","v":")" + c.patchFile + "\"}"),
              link(1, 0, 7, 0) + "," + link(7, 0, 2, 0));
    const ParsedPatch result = loadWith(text, options);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.warnings, c.warnings) << c.patchFile;
    EXPECT_TRUE(result.graph->connections().empty());
  }
  // An unknown id at the far end of a sub-patch node only drops the connection.
  const ParsedPatch dropped = loadWith(patch("", subPatch(""), link(9, 0, 7, 0)), {});
  ASSERT_TRUE(dropped.ok);
  EXPECT_EQ(dropped.warnings,
            (std::vector<std::string>{"dropped connection (unknown node id) touching an unresolved sub-patch node"}));
}

TEST_F(SubPatchLoadTest, TheDefaultInterfaceBuildIsUsedWithoutOne) {
  const std::string text = patch("", subPatch(R"("standalone":{"t":"bool","v":true},)"
                                              R"("embeddedGraphJson":{"t":"string","v":"PORTS"})"));
  const ParsedPatch result = parsePatch(text, env.nodes, env.types, {}, nullptr);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(interfaceCalls.empty());
}

TEST(SubPatchBaseFolder, FolderOfTheReferencedFile) {
  EXPECT_EQ(subPatchBaseFolder("/a/b", ""), "/a/b");
  EXPECT_EQ(subPatchBaseFolder("/a/b", "sub.velto"), "/a/b");
  EXPECT_EQ(subPatchBaseFolder("/a/b", "x/sub.velto"), "/a/b/x");
  EXPECT_EQ(subPatchBaseFolder("/a/b", "/c/d.velto"), "/c");
  EXPECT_EQ(subPatchBaseFolder("", "x/sub.velto"), "x");
  EXPECT_EQ(subPatchBaseFolder("", "sub.velto"), "");
}

TEST(ConnectResultText, EveryCode) {
  EXPECT_EQ(connectResultText(1), "unknown node id");
  EXPECT_EQ(connectResultText(2), "port index out of range");
  EXPECT_EQ(connectResultText(3), "incompatible port types");
  EXPECT_EQ(connectResultText(4), "input already connected");
  EXPECT_EQ(connectResultText(5), "would create a cycle");
  EXPECT_EQ(connectResultText(6), "self connection");
  EXPECT_EQ(connectResultText(7), "unknown error");
  EXPECT_EQ(connectResultText(-1), "unknown error");
}

// Relative "file" paths of file-reading nodes are looked up in the patch's folder
// first, then left for the working directory.
class RelativeFileTest : public PatchLoaderTest {
 protected:
  RelativeFileTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base = std::filesystem::temp_directory_path() / ("velto_patch_" + std::string(info->name()));
    std::filesystem::create_directories(base / "pics");
    touch(base / "pics" / "only_in_base.png");
    touch(base / "both.png");
    touch(std::filesystem::current_path() / cwdName());
    touch(std::filesystem::current_path() / "both.png");
  }
  ~RelativeFileTest() override {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    std::filesystem::remove(std::filesystem::current_path() / cwdName(), ec);
    std::filesystem::remove(std::filesystem::current_path() / "both.png", ec);
  }
  static void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }
  static std::string cwdName() { return "velto_patch_only_in_cwd.png"; }

  std::string fileOf(const ParsedPatch& result, std::uint64_t documentId) {
    const auto value = result.graph->param(result.nodeIdMap.at(documentId), "file");
    return std::get<std::string>(*value);
  }

  std::filesystem::path base;
};

TEST_F(RelativeFileTest, PathsAreTakenAgainstThePatchFolderFirst) {
  const std::string text = patch(
      "", R"({"id":1,"type":"velto.io.fileinput","params":{"file":{"t":"string","v":"pics/../pics/only_in_base.png"}}},)"
          R"({"id":2,"type":"velto.io.fileinput","params":{"file":{"t":"string","v":"both.png"}}},)"
          R"({"id":3,"type":"velto.io.fileinput","params":{"file":{"t":"string","v":")" + cwdName() + R"("}}},)"
          R"({"id":4,"type":"velto.io.fileinput","params":{"file":{"t":"string","v":"/nowhere/x.png"}}},)"
          R"({"id":5,"type":"velto.io.fileinput","params":{"file":{"t":"string","v":"nowhere.png"}}},)"
          R"({"id":6,"type":"velto.test.src","params":{"file":{"t":"string","v":"both.png"}}})");
  const ParsedPatch result = load(text, {nullptr, base.string()});
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(fileOf(result, 1), (base / "pics" / "only_in_base.png").string());
  EXPECT_EQ(fileOf(result, 2), (base / "both.png").string());
  EXPECT_EQ(fileOf(result, 3), cwdName());
  EXPECT_EQ(fileOf(result, 4), "/nowhere/x.png");
  EXPECT_EQ(fileOf(result, 5), "nowhere.png");
  EXPECT_EQ(fileOf(result, 6), "both.png");  // not a file-reading node type

  const ParsedPatch noBase = load(text);
  ASSERT_TRUE(noBase.ok) << noBase.error;
  EXPECT_EQ(fileOf(noBase, 1), "pics/../pics/only_in_base.png");
  EXPECT_EQ(fileOf(noBase, 2), "both.png");
}

TEST_F(RelativeFileTest, ANonObjectRootStillFailsAsNotAPatch) {
  EXPECT_EQ(load("[]", {nullptr, base.string()}).error, "not a velto-patch file (missing or wrong 'format' tag)");
}

}  // namespace
}  // namespace velto::engine
