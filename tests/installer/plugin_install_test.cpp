/*
 * Runs installIntoPhotoshop against a throwaway folder tree and compares what it leaves behind:
 * the registry file, its backup, the folders in External, and the returned messages. A fixture
 * writes a package with id P and version 1.2.0 for each test, and its path helpers give the tests
 * and the installer the same locations. A table of cases covers registry contents and old folders;
 * single tests cover file format, links, broken-off copies, leftovers, permissions, language and
 * the running host. The message language is set through a free function rather than the options,
 * so it outlives a call, and tests that change it depend on the fixture's setup and teardown to
 * set it again.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "installer/plugin_export.h"
#include "tests/installer/installer_test_support.h"

namespace {

using namespace velto::installer::test;
using velto::plugin_export::InstallOptions;
using velto::plugin_export::InstallResult;
using velto::plugin_export::installIntoPhotoshop;
using json = nlohmann::json;

// The escaped bytes are the UTF-8 form of an em dash. The text is compared whole, so it must match
// the installer's message to the byte.
constexpr char kHostRunningEn[] =
    "Photoshop is running \xE2\x80\x94 the plugin appears after Photoshop is restarted; Photoshop may overwrite the "
    "registry on quit, in that case install again.";

// The search resumes behind the inserted text, at + to.size(), so a replacement that itself
// contains `from` is not expanded again. `from` must not be empty: an empty string is found at
// every position, and the loop would not end.
std::string replaceAll(std::string text, std::string const& from, std::string const& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// GoogleTest builds a new fixture object for each test and each table row, so no test sees folders
// from another through root_. The base folder is not created here, which lets a test check that a
// refused install did not even create it.
class PluginInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected texts below are English unless a test switches the language itself, so this
    // must come before the first install.
    velto::plugin_export::setMessageLanguage("en");
    writePluginFolder(pluginDir(), "P", "1.2.0");
    // This folder carries the same id P as the package. An installer that followed a registry path
    // out to it would find a matching manifest and could take it for an old version; the table
    // test checks that its manifest is still there.
    writePluginFolder(outside(), "P", "0.9.0");
  }
  void TearDown() override { velto::plugin_export::setMessageLanguage("de"); }

  fs::path base() const { return root_.path() / "uxp"; }
  fs::path external() const { return base() / "Plugins" / "External"; }
  fs::path pluginDir() const { return root_.path() / "plugin"; }
  // A folder of the plug-in outside External that no registry path may reach.
  fs::path outside() const { return root_.path() / "outside"; }

  // Tests that pass these options install below root_. Without uxpBaseDir the installer falls back
  // to the default base folder, which lies outside the test's tree unless the environment is
  // changed.
  InstallOptions options() const {
    InstallOptions o;
    o.uxpBaseDir = base();
    return o;
  }

  // {root}, {external}, {registry} and {plugin} in a text become the fixture's paths.
  std::string expand(std::string text) const {
    // Only these exact names are replaced, so the other braces of a JSON text pass through.
    // "{root}/outside" becomes the path that outside() returns. The paths go into JSON strings as
    // they are, without escaping.
    text = replaceAll(text, "{external}", external().string());
    text = replaceAll(text, "{registry}", registryFile(base()).string());
    text = replaceAll(text, "{plugin}", pluginDir().string());
    return replaceAll(text, "{root}", root_.path().string());
  }

  // External entries: a folder carrying the manifest of `kind` ("P", "other"), a
  // folder without manifest (""), or a plain file ("<file>").
  void makeExternal(std::vector<std::pair<std::string, std::string>> const& entries) const {
    // The folder is made even for an empty list, so in the table test External is there before
    // each install, and a case with no entries afterwards means an empty folder.
    fs::create_directories(external());
    for (auto const& [name, kind] : entries) {
      if (kind == "<file>") {
        writeText(external() / name, "not a folder");
      } else if (kind.empty()) {
        fs::create_directories(external() / name);
      } else {
        // The manifest gets version "0" whatever the folder is called. P_1.0.0 then holds version
        // 0, so a case that expects its removal shows that the id decides and not the version
        // inside. It also makes old content distinguishable from the freshly copied 1.2.0.
        writePluginFolder(external() / name, kind, "0");
      }
    }
  }

  TempFolder root_{"install"};
};

// The entry expected for the fixture's package, with only the minimum host version left open. The
// path keeps the literal $localPlugins prefix rather than an absolute folder. The order of the
// keys does not matter here, since JSON objects compare by content.
json newEntry(std::string const& hostMin) {
  return json{{"hostMinVersion", hostMin},
              {"name", "Panel"},
              {"path", "$localPlugins/External/P_1.2.0"},
              {"pluginId", "P"},
              {"status", "enabled"},
              {"type", "uxp"},
              {"versionString", "1.2.0"}};
}

// One row of the table: the state before, the options, and the expected state after. The defaults
// describe a successful install without old folders, so a row names only what differs. Designated
// initializers must follow the order of these members, so moving a member means reordering the
// rows that use it.
struct InstallCase {
  char const* name;
  // A null pointer and an empty text are different cases: "" writes an empty file, which must fail
  // as invalid JSON, while nullptr leaves the file out and the install creates it.
  char const* registry = nullptr;  // PS.json before; nullptr: none
  std::vector<std::pair<std::string, std::string>> external{};
  std::string hostMinVersion = "24.2.0";
  bool allowReinstall = true;
  char const* error = nullptr;    // expected message prefix; nullptr: success
  char const* plugins = nullptr;  // "plugins" afterwards, "NEW" for the new entry; nullptr: file unchanged
  // Kept apart from hostMinVersion because the two can differ: "   " goes in and "24.2.0" is
  // written, whereas " 25.0 " is written with its blanks. It matters only where `plugins` contains
  // "NEW".
  std::string writtenHostMin = "24.2.0";
  // Compared in order. A folder named by an old registry entry comes before one found by its name
  // in External, as with "legacy" before "P_1.1.0".
  std::vector<std::string> removed{};
  std::vector<std::string> warnings{};
  // The full listing of External after the run, in the order folderEntries gives. A working folder
  // left behind would show up as an extra name and fail the case.
  std::vector<std::string> externalAfter{};
  bool reinstalled = false;
};

class PluginInstallTableTest : public PluginInstallTest, public ::testing::WithParamInterface<InstallCase> {};

// Sets up one row, installs once, and then checks result and disk together. The checks branch on
// which pointers of the row are null, so an error row also proves that the registry was left as it
// was.
TEST_P(PluginInstallTableTest, Installs) {
  InstallCase const& c = GetParam();
  makeExternal(c.external);
  if (c.registry != nullptr) writeText(registryFile(base()), expand(c.registry));
  // Read back from the disk rather than taken from the expanded text, so the later comparisons are
  // between two reads of the same file.
  std::string const before = c.registry != nullptr ? readTextFile(registryFile(base())) : std::string();

  InstallOptions o = options();
  o.hostMinVersion = c.hostMinVersion;
  o.allowReinstall = c.allowReinstall;
  InstallResult const result = installIntoPhotoshop(pluginDir(), o);

  // Expected for failures too: in each row the package's manifest is readable, so the target
  // folder is known before anything can go wrong.
  EXPECT_EQ(result.installDir, external() / "P_1.2.0");
  if (c.error != nullptr) {
    EXPECT_FALSE(result.ok);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The JSON
    // library's own wording after the error number is thereby left open.
    EXPECT_EQ(result.error.rfind(expand(c.error), 0), 0u) << result.error;
  } else {
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(result.error.empty());
    EXPECT_EQ(result.registryPath, registryFile(base()));
    // Old folders made by makeExternal carry version "0", so this content can only come from the
    // package. It catches a reinstall that reports success but keeps the old files.
    EXPECT_EQ(readTextFile(external() / "P_1.2.0" / "velto_player.uxpaddon"), "add-on 1.2.0");
  }
  if (c.plugins != nullptr) {
    json expected = json::parse(expand(c.plugins));
    for (json& element : expected) {
      // The placeholder is swapped in place, so the array comparison also checks the position of
      // the new entry. In OwnEntriesGiveWayToOne it takes the place of the first own entry,
      // between A and B, and the second own entry disappears.
      if (element == "NEW") element = newEntry(c.writtenHostMin);
    }
    json const written = json::parse(readTextFile(registryFile(base())));
    EXPECT_EQ(written.at("plugins"), expected) << written.dump();
  } else if (c.registry != nullptr) {
    EXPECT_EQ(readTextFile(registryFile(base())), before);
  } else {
    // Reached by a refused install without a registry beforehand, as in ReinstallRefused: the
    // refusal must not create the file.
    EXPECT_FALSE(fs::exists(registryFile(base())));
  }
  // A backup exists exactly when a valid registry file was there to change.
  bool const backedUp = c.registry != nullptr && (c.error == nullptr || c.plugins != nullptr);
  // Traced for three rows: NoRegistryYet has nothing to back up, so 0; BarePrefixIsSkipped
  // rewrites an existing file, so 1; TopLevelArray fails on the format before writing, so 0 and an
  // empty backupPath.
  EXPECT_EQ(registryBackups(base()).size(), backedUp ? 1u : 0u);
  EXPECT_EQ(result.backupPath.empty(), !backedUp);
  if (backedUp && c.error == nullptr) {
    // The backup must hold the old bytes, not a parsed and rewritten form of them.
    EXPECT_EQ(readTextFile(result.backupPath), before);
  }

  EXPECT_EQ(result.removedOlderFolders, c.removed);
  std::vector<std::string> warnings{};
  for (std::string const& w : c.warnings) warnings.push_back(expand(w));
  EXPECT_EQ(result.warnings, warnings);
  EXPECT_EQ(folderEntries(external()), c.externalAfter);
  EXPECT_EQ(result.reinstalled, c.reinstalled);
  EXPECT_TRUE(fs::exists(outside() / "manifest.json"));
}

// Old entries are dropped from the registry even when their path is refused; only the folder
// behind such a path is left alone, with a warning. In ParentStepsNeverLeaveExternal, three steps
// up from uxp/Plugins/External end at the root, so the first path names the fixture's outside
// folder; the second leads back to External itself and the third to Plugins. SiblingScan removes
// only folders named P_ plus a version that also carry P's manifest, so "P", "P_junk" and the
// plain file P_2.0.0 remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginInstallTableTest,
    ::testing::Values(
        InstallCase{.name = "NoRegistryYet", .plugins = R"(["NEW"])", .externalAfter = {"P_1.2.0"}},
        InstallCase{.name = "OwnEntriesGiveWayToOne",
                    .registry = R"({"plugins":[{"pluginId":"A"},
                        {"pluginId":"P","path":"$localPlugins/External/P_1.0.0","versionString":"1.0.0"},
                        {"pluginId":"B","path":"$localPlugins/External/B_1"},
                        {"pluginId":"P","path":"$localPlugins/External/P_1.1.0"}]})",
                    .external = {{"P_1.0.0", "P"}, {"P_1.1.0", "P"}, {"B_1", "B"}},
                    .plugins = R"([{"pluginId":"A"},"NEW",{"pluginId":"B","path":"$localPlugins/External/B_1"}])",
                    .removed = {"P_1.0.0", "P_1.1.0"},
                    .externalAfter = {"B_1", "P_1.2.0"}},
        InstallCase{.name = "OldFolderOutsideTheNamingScheme",
                    .registry = R"({"plugins":[{"pluginId":"P","path":"$localPlugins/External/legacy"}]})",
                    .external = {{"legacy", "P"}, {"P_1.1.0", "P"}},
                    .plugins = R"(["NEW"])",
                    .removed = {"legacy", "P_1.1.0"},
                    .externalAfter = {"P_1.2.0"}},
        InstallCase{.name = "AbsolutePathIsSkipped",
                    .registry = R"({"plugins":[{"pluginId":"P","path":"{root}/outside"}]})",
                    .plugins = R"(["NEW"])",
                    .warnings = {"Skipped old registry entry with unexpected path: {root}/outside"},
                    .externalAfter = {"P_1.2.0"}},
        InstallCase{.name = "BarePrefixIsSkipped",
                    .registry = R"({"plugins":[{"pluginId":"P","path":"$localPlugins/External/"}]})",
                    .plugins = R"(["NEW"])",
                    .warnings = {"Skipped old registry entry with unexpected path: $localPlugins/External/"},
                    .externalAfter = {"P_1.2.0"}},
        InstallCase{.name = "ParentStepsNeverLeaveExternal",
                    .registry = R"({"plugins":[{"pluginId":"P","path":"$localPlugins/External/../../../outside"},
                        {"pluginId":"P","path":"$localPlugins/External/P_1.0.0/.."},
                        {"pluginId":"P","path":"$localPlugins/External/.."}]})",
                    .external = {{"P_1.0.0", "other"}},
                    .plugins = R"(["NEW"])",
                    .warnings = {"Skipped old registry entry with unexpected path: $localPlugins/External/../../../outside",
                                 "Skipped old registry entry with unexpected path: $localPlugins/External/P_1.0.0/..",
                                 "Skipped old registry entry with unexpected path: $localPlugins/External/.."},
                    .externalAfter = {"P_1.0.0", "P_1.2.0"}},
        InstallCase{.name = "PathThatIsNoText",
                    .registry = R"({"plugins":[{"pluginId":"P","path":7}]})",
                    .plugins = R"(["NEW"])",
                    .warnings = {"Skipped old registry entry with unexpected path: 7"},
                    .externalAfter = {"P_1.2.0"}},
        InstallCase{.name = "EntryNamingTheNewFolder",
                    .registry = R"({"plugins":[{"pluginId":"P","path":"$localPlugins/External/P_1.2.0"}]})",
                    .external = {{"P_1.2.0", "P"}},
                    .plugins = R"(["NEW"])",
                    .externalAfter = {"P_1.2.0"},
                    .reinstalled = true},
        InstallCase{.name = "ForeignMarkerStaysSilently",
                    .registry = R"({"plugins":[{"pluginId":"P","path":"$localPlugins/External/P_1.0.0"}]})",
                    .external = {{"P_1.0.0", "other"}},
                    .plugins = R"(["NEW"])",
                    .externalAfter = {"P_1.0.0", "P_1.2.0"}},
        InstallCase{.name = "TargetWithoutManifest",
                    .registry = R"({"plugins":[]})",
                    .external = {{"P_1.2.0", ""}},
                    .error = "Target folder already exists and has no matching manifest.json: {external}/P_1.2.0",
                    .externalAfter = {"P_1.2.0"}},
        InstallCase{.name = "ReinstallRefused",
                    .external = {{"P_1.2.0", "P"}},
                    .allowReinstall = false,
                    .error = "Plugin is already installed in this version: {external}/P_1.2.0",
                    .externalAfter = {"P_1.2.0"}},
        InstallCase{.name = "SiblingScan",
                    .external = {{"P_1.1.0", "P"}, {"P_1.0.0", "P"}, {"P_junk", ""}, {"P_2.0.0", "<file>"}, {"P", "P"}},
                    .plugins = R"(["NEW"])",
                    .removed = {"P_1.0.0", "P_1.1.0"},
                    .externalAfter = {"P", "P_1.2.0", "P_2.0.0", "P_junk"}},
        InstallCase{.name = "BlankHostMinVersion", .hostMinVersion = "   ", .plugins = R"(["NEW"])",
                    .externalAfter = {"P_1.2.0"}},
        InstallCase{.name = "HostMinVersionKeptAsGiven", .hostMinVersion = " 25.0 ", .plugins = R"(["NEW"])",
                    .writtenHostMin = " 25.0 ", .externalAfter = {"P_1.2.0"}},
        InstallCase{.name = "TopLevelArray",
                    .registry = "[]",
                    .error = "PS.json does not have the expected format ('plugins' array missing)",
                    .externalAfter = {}},
        InstallCase{.name = "PluginsObject",
                    .registry = R"({"plugins":{}})",
                    .external = {{"P_1.0.0", "P"}},
                    .error = "PS.json does not have the expected format ('plugins' array missing)",
                    .externalAfter = {"P_1.0.0"}},
        InstallCase{.name = "EmptyRegistry",
                    .registry = "",
                    .error = "PS.json is not valid JSON: [json.exception.parse_error.101]",
                    .externalAfter = {}},
        InstallCase{.name = "NumberPastTheDoubleRange",
                    .registry = R"({"plugins":[],"n":1E400})",
                    .error = "PS.json is not valid JSON: [json.exception.out_of_range.406]",
                    .externalAfter = {}},
        InstallCase{.name = "RegistryWithComment",
                    .registry = "{\"plugins\":[]} // host",
                    .error = "PS.json is not valid JSON: ",
                    .externalAfter = {}}),
    [](::testing::TestParamInfo<InstallCase> const& info) { return std::string(info.param.name); });

// The brackets are balanced, so the text is well-formed JSON and only its depth, 5000 arrays
// inside the plugins array, can be the reason for the refusal.
TEST_F(PluginInstallTest, RegistryNestedWithoutBoundIsRefused) {
  writeText(registryFile(base()), "{\"plugins\":[" + std::string(5000, '[') + std::string(5000, ']') + "]}");
  InstallResult const result = installIntoPhotoshop(pluginDir(), options());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "PS.json is not valid JSON: nested deeper than 1000 levels");
}

// Pins the written file byte for byte: keys sorted at each level, two blanks of indent, UTF-8 left
// as it is, and a line break at the end. Arrays keep their order, so the foreign entry stays first
// and the new one is appended, there being no own entry to replace.
TEST_F(PluginInstallTest, RewrittenRegistryIsSortedIndentedAndUnescaped) {
  // The literal is split before the "e" because a hex escape takes in as many hex digits as
  // follow; joined, \x9F and e would be read as one escape.
  writeText(registryFile(base()),
            "{\"zeta\":1,\"plugins\":[{\"type\":\"uxp\",\"pluginId\":\"foreign\",\"nested\":{\"b\":[1,2.5,-3],"
            "\"a\":null},\"name\":\"Gr\xC3\xBC\xC3\x9F""e\"}],\"alpha\":true}");
  InstallResult const result = installIntoPhotoshop(pluginDir(), options());
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(readTextFile(registryFile(base())),
            "{\n"
            "  \"alpha\": true,\n"
            "  \"plugins\": [\n"
            "    {\n"
            "      \"name\": \"Gr\xC3\xBC\xC3\x9F""e\",\n"
            "      \"nested\": {\n"
            "        \"a\": null,\n"
            "        \"b\": [\n"
            "          1,\n"
            "          2.5,\n"
            "          -3\n"
            "        ]\n"
            "      },\n"
            "      \"pluginId\": \"foreign\",\n"
            "      \"type\": \"uxp\"\n"
            "    },\n"
            "    {\n"
            "      \"hostMinVersion\": \"24.2.0\",\n"
            "      \"name\": \"Panel\",\n"
            "      \"path\": \"$localPlugins/External/P_1.2.0\",\n"
            "      \"pluginId\": \"P\",\n"
            "      \"status\": \"enabled\",\n"
            "      \"type\": \"uxp\",\n"
            "      \"versionString\": \"1.2.0\"\n"
            "    }\n"
            "  ],\n"
            "  \"zeta\": 1\n"
            "}\n");
}

// A number of another plug-in's entry keeps its value when the registry is
// written again, also one that no 64-bit integer or double holds exactly; one
// that a double holds is written as before.
TEST_F(PluginInstallTest, ForeignNumbersKeepTheirValues) {
  // The limits are chosen closely: 18446744073709551615 is the largest unsigned 64-bit integer and
  // -9223372036854775808 the smallest signed one, while the two numbers before them fit neither
  // type. As a double, 1e-400 would become 0 and 0.1000000000000000000000001 would become 0.1, so
  // these must keep their digits.
  writeText(registryFile(base()),
            "{\"plugins\":[{\"pluginId\":\"foreign\",\"n\":[12345678901234567890123,-98765432109876543210,"
            "18446744073709551615,-9223372036854775808,0.1000000000000000000000001,1E5,1.10,-0.0,2.5e-3,"
            "1.7976931348623157e308,123456789012345678901234567890e-10]}],\"big\":{\"z\":1e-400}}");
  // The second run reads what the first one wrote. A number that changed its form a little with
  // each rewrite would pass once and fail here.
  for (int run = 0; run < 2; ++run) {
    InstallResult const result = installIntoPhotoshop(pluginDir(), options());
    ASSERT_TRUE(result.ok) << result.error;
    std::string const written = readTextFile(registryFile(base()));
    // Numbers that fit a double come back in its shortest form, so 1E5 turns into 100000.0, 1.10
    // into 1.1 and 2.5e-3 into 0.0025. The others appear with the digits they came with, including
    // the exponent of the last one.
    std::string const numbers =
        "      \"n\": [\n"
        "        12345678901234567890123,\n"
        "        -98765432109876543210,\n"
        "        18446744073709551615,\n"
        "        -9223372036854775808,\n"
        "        0.1000000000000000000000001,\n"
        "        100000.0,\n"
        "        1.1,\n"
        "        -0.0,\n"
        "        0.0025,\n"
        "        1.7976931348623157e+308,\n"
        "        123456789012345678901234567890e-10\n"
        "      ],\n";
    EXPECT_NE(written.find(numbers), std::string::npos) << written;
    // "big" sorts before "plugins", so it must open the file. This covers a number outside the
    // plugins array.
    EXPECT_EQ(written.rfind("{\n  \"big\": {\n    \"z\": 1e-400\n  },\n", 0), 0u) << written;
  }
}

// The folder name is built from id and version, as in P_1.2.0, so a slash in either would turn it
// into a path: External/../../outside/P_1.2.0 leads out of External. Each row must give the same
// message, whatever is wrong with the manifest.
TEST_F(PluginInstallTest, UnreadableManifestsAreRefusedBeforeAnyChange) {
  struct Row {
    char const* name;
    std::string manifest;
  };
  Row const rows[] = {
      {"version a number", R"({"id":"P","name":"Panel","version":1})"},
      {"empty id", R"({"id":"","name":"Panel","version":"1.2.0"})"},
      {"name missing", R"({"id":"P","version":"1.2.0"})"},
      {"an array", R"([{"id":"P","name":"Panel","version":"1.2.0"}])"},
      {"a comment", R"({"id":"P","name":"Panel","version":"1.2.0"} // x)"},
      {"id with a slash", R"({"id":"../../outside/P","name":"Panel","version":"1.2.0"})"},
      {"version with a slash", R"({"id":"P","name":"Panel","version":"1/../../x"})"},
      {"id with NUL", R"({"id":"P\u0000x","name":"Panel","version":"1.2.0"})"},
  };
  for (Row const& row : rows) {
    writeText(pluginDir() / "manifest.json", row.manifest);
    InstallResult const result = installIntoPhotoshop(pluginDir(), options());
    EXPECT_FALSE(result.ok) << row.name;
    EXPECT_EQ(result.error, "manifest.json could not be read: " + (pluginDir() / "manifest.json").string()) << row.name;
    // Setup does not create the base folder, so its absence proves that the manifest is checked
    // before any folder is made.
    EXPECT_FALSE(fs::exists(base())) << row.name;
  }
  EXPECT_EQ(installIntoPhotoshop(root_.path() / "nowhere", options()).error,
            "Folder does not exist: " + (root_.path() / "nowhere").string());
}

// Covers links to files and to folders, each once with an absolute and once with a relative
// target. The copy must stand on its own, because a link kept as a link would depend on files
// outside the installed folder.
TEST_F(PluginInstallTest, LinksAreCopiedUnderTheirOwnNamesInsideTheVersionFolder) {
  writeText(root_.path() / "secret" / "key.txt", "linked content");
  fs::create_directories(pluginDir() / "ui");
  writeText(pluginDir() / "ui" / "panel.html", "<html>");
  fs::create_symlink(root_.path() / "secret" / "key.txt", pluginDir() / "ui" / "key.txt");
  // Resolved from the package folder, this is the same key.txt. Carried over as a link into
  // External/P_1.2.0 it would point to External/secret, which does not exist.
  fs::create_symlink("../secret/key.txt", pluginDir() / "relative.txt");
  fs::create_symlink(root_.path() / "secret", pluginDir() / "linked-folder");
  writeText(root_.path() / "secret" / "deeper" / "more.txt", "deeper content");
  // Relative to ui, so two steps up lead to the root. The folder it names is the one linked-folder
  // points to, so the same content must arrive twice.
  fs::create_symlink("../../secret", pluginDir() / "ui" / "relative-folder");
  std::vector<std::string> const secretBefore = folderEntries(root_.path() / "secret");

  InstallResult const result = installIntoPhotoshop(pluginDir(), options());
  ASSERT_TRUE(result.ok) << result.error;
  fs::path const installed = external() / "P_1.2.0";
  EXPECT_EQ(folderEntries(installed),
            (std::vector<std::string>{"linked-folder", "manifest.json", "relative.txt", "ui", "velto_player.uxpaddon"}));
  EXPECT_FALSE(fs::is_symlink(installed / "ui" / "key.txt"));
  EXPECT_EQ(readTextFile(installed / "ui" / "key.txt"), "linked content");
  EXPECT_EQ(readTextFile(installed / "relative.txt"), "linked content");
  EXPECT_EQ(readTextFile(installed / "ui" / "panel.html"), "<html>");
  // A linked folder is copied with its content, as a folder of its own.
  for (fs::path const& folder : {installed / "linked-folder", installed / "ui" / "relative-folder"}) {
    EXPECT_FALSE(fs::is_symlink(folder)) << folder;
    EXPECT_EQ(folderEntries(folder), (std::vector<std::string>{"deeper", "key.txt"})) << folder;
    EXPECT_EQ(readTextFile(folder / "key.txt"), "linked content") << folder;
    EXPECT_EQ(readTextFile(folder / "deeper" / "more.txt"), "deeper content") << folder;
  }
  // The link targets are read, not moved: the source folder must have the same entries as before.
  EXPECT_EQ(folderEntries(root_.path() / "secret"), secretBefore);
  EXPECT_EQ(folderEntries(external()), std::vector<std::string>{"P_1.2.0"});
}

// A linked folder that holds the folder it is linked from, or the copy being
// made, would be copied without end: the package is refused, and nothing
// changes.
TEST_F(PluginInstallTest, AFolderLinkIntoItselfIsRefused) {
  struct Row {
    char const* name;
    fs::path link;     // below the package
    fs::path target;   // what it leads to
  };
  // Relative targets count from the folder of the link: "." in ui is ui itself and ".." is the
  // package. The last row does not contain the package, but it contains External, where the copy
  // is being made, so the copy would find itself.
  Row const rows[] = {
      {"to the package", "ui/up", pluginDir()},
      {"to itself", "ui/self", "."},
      {"to the folder above", "ui/above", ".."},
      {"to the package's parent", "parent", root_.path()},
      {"to the folder the copy goes into", "host", base()},
  };
  // An installed 1.1.0 gives the refusal something to damage. It also makes the base folder exist,
  // so that the last row's link leads to a real folder.
  writePluginFolder(external() / "P_1.1.0", "P", "1.1.0");
  writeText(registryFile(base()), R"({"plugins":[{"pluginId":"P","path":"$localPlugins/External/P_1.1.0"}]})");
  std::string const registryBefore = readTextFile(registryFile(base()));
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_directories(pluginDir() / "ui");
    fs::create_directory_symlink(row.target, pluginDir() / row.link);
    InstallResult const result = installIntoPhotoshop(pluginDir(), options());
    // Removes the link and not its target. It has to happen within the loop, or the next row would
    // meet two links and could fail because of the wrong one.
    fs::remove(pluginDir() / row.link);
    EXPECT_FALSE(result.ok);
    // Only the start is compared, up to the package path and a slash. Which path below the package
    // is reported is left open.
    EXPECT_EQ(result.error.rfind("Linked folder leads back into itself: " + pluginDir().string() + "/", 0),
              0u)
        << result.error;
    EXPECT_EQ(folderEntries(external()), std::vector<std::string>{"P_1.1.0"});
    EXPECT_EQ(readTextFile(registryFile(base())), registryBefore);
  }
}

// A link can be created without its target, so the failure comes only when the file is copied. The
// message names the destination in the working folder, and that folder must be gone afterwards.
TEST_F(PluginInstallTest, DanglingLinkFailsTheCopy) {
  fs::create_symlink(root_.path() / "missing.txt", pluginDir() / "gone.txt");
  InstallResult const result = installIntoPhotoshop(pluginDir(), options());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "Could not copy file: " + (external() / ".P_1.2.0.installing" / "gone.txt").string());
  EXPECT_FALSE(fs::exists(registryFile(base())));
  EXPECT_EQ(folderEntries(external()), std::vector<std::string>{});
}

// A copy that breaks off part way, as on a full disk: the add-on library is left
// empty and the copy fails.
void copyFailingAtTheAddOn(fs::path const& from, fs::path const& to, std::error_code& error) {
  if (to.filename() == "velto_player.uxpaddon") {
    // The empty file is written before the error is set, so the destination exists though the copy
    // failed. An installer that only checked for the file's presence would take it as copied.
    writeText(to, "");
    error = std::make_error_code(std::errc::no_space_on_device);
    return;
  }
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
}

// The copy goes to .P_1.2.0.installing first, so a failure there must leave External and the
// registry as they were, whether nothing, the same version or an older one was installed.
TEST_F(PluginInstallTest, CopyFailingPartWayLeavesTheInstalledVersion) {
  struct Row {
    char const* name;
    char const* installed;  // the version installed before; nullptr: none
    char const* language;
  };
  for (Row const row : {Row{"first install", nullptr, "en"}, Row{"reinstall", "1.2.0", "de"},
                        Row{"update", "1.1.0", "en"}}) {
    SCOPED_TRACE(row.name);
    // Each row gets a root of its own instead of the fixture's, since the version installed for
    // one row would otherwise be found by the next.
    TempFolder const root{"install-fail"};
    fs::path const base = root.path() / "uxp";
    fs::path const external = base / "Plugins" / "External";
    fs::path const plugin = root.path() / "plugin";
    writePluginFolder(plugin, "P", "1.2.0");
    InstallOptions o;
    o.uxpBaseDir = base;
    std::string registryBefore;
    if (row.installed != nullptr) {
      writePluginFolder(root.path() / "old", "P", row.installed);
      // This first install uses the normal copy; the failing one is put into the options only
      // afterwards. The old state thus comes from a real install, with its registry entry.
      ASSERT_TRUE(installIntoPhotoshop(root.path() / "old", o).ok);
      registryBefore = readTextFile(registryFile(base));
    }
    // Applies only to the failing call and is set back to English right after it, so the next
    // row's first install starts from the same language.
    velto::plugin_export::setMessageLanguage(row.language);
    o.copyFile = copyFailingAtTheAddOn;
    InstallResult const result = installIntoPhotoshop(plugin, o);
    velto::plugin_export::setMessageLanguage("en");

    EXPECT_FALSE(result.ok);
    std::string const prefix = std::string(row.language) == "en" ? "Could not copy file: " : "Konnte Datei nicht kopieren: ";
    EXPECT_EQ(result.error, prefix + (external / ".P_1.2.0.installing" / "velto_player.uxpaddon").string());
    if (row.installed == nullptr) {
      EXPECT_EQ(folderEntries(external), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(registryFile(base)));
    } else {
      std::string const folder = std::string("P_") + row.installed;
      EXPECT_EQ(folderEntries(external), std::vector<std::string>{folder});
      // Decisive for the reinstall row, where the old and new folder share the name P_1.2.0 and
      // the listing alone could not tell whether the old files survived.
      EXPECT_EQ(readTextFile(external / folder / "velto_player.uxpaddon"), std::string("add-on ") + row.installed);
      EXPECT_EQ(readTextFile(registryFile(base)), registryBefore);
    }
  }
}

// Sets up one leftover of each kind. The unfinished 1.2.0 goes; the .old folder of 1.1.0 is
// renamed back because P_1.1.0 is missing; the .old folder of 1.0.0 goes because P_1.0.0 is there;
// the folder of Q belongs to another id and stays.
TEST_F(PluginInstallTest, LeftoversOfAKilledInstallAreTidiedAway) {
  // Killed while copying 1.2.0, and killed between the two renames of a
  // reinstall of 1.1.0: its folder is missing, the replaced one lies aside.
  writeText(registryFile(base()), R"({"plugins":[{"pluginId":"P","path":"$localPlugins/External/P_1.1.0"}]})");
  fs::create_directories(external() / ".P_1.2.0.installing");
  writeText(external() / ".P_1.2.0.installing" / "velto_player.uxpaddon", "");
  writePluginFolder(external() / ".P_1.1.0.old", "P", "1.1.0");
  writePluginFolder(external() / ".P_1.0.0.old", "P", "1.0.0");
  writePluginFolder(external() / "P_1.0.0", "P", "1.0.0");
  writePluginFolder(external() / ".Q_1.0.0.installing", "Q", "1.0.0");  // another plug-in's
  InstallOptions o = options();
  // The install is made to fail on purpose. A successful one would remove the older versions, and
  // then the restored P_1.1.0 could not be seen.
  o.copyFile = copyFailingAtTheAddOn;
  EXPECT_FALSE(installIntoPhotoshop(pluginDir(), o).ok);
  EXPECT_EQ(folderEntries(external()), (std::vector<std::string>{".Q_1.0.0.installing", "P_1.0.0", "P_1.1.0"}));
  EXPECT_EQ(readTextFile(external() / "P_1.1.0" / "velto_player.uxpaddon"), "add-on 1.1.0");

  // Uninstalling tidies as well.
  writePluginFolder(external() / ".P_1.1.0.installing", "P", "1.1.0");
  EXPECT_TRUE(velto::plugin_export::uninstallFromPhotoshop("P", options()).ok);
  EXPECT_EQ(folderEntries(external()), std::vector<std::string>{".Q_1.0.0.installing"});
}

// A leftover whose manifest cannot be read may be the only copy of a version
// (here the kill fell between the two renames of a reinstall): it stays, and
// the run says so.
TEST_F(PluginInstallTest, ALeftoverThatCannotBeCheckedStays) {
  writeText(registryFile(base()), R"({"plugins":[{"pluginId":"P","path":"$localPlugins/External/P_1.1.0"}]})");
  writePluginFolder(external() / ".P_1.1.0.old", "P", "1.1.0");
  fs::path const manifest = external() / ".P_1.1.0.old" / "manifest.json";
  openToEveryone(root_.path());
  // Takes away every right on the manifest, so the id of the leftover cannot be compared. Root
  // reads files regardless of these bits, which is why the install below runs without root.
  fs::permissions(manifest, fs::perms::none);
  std::string const outcome = runWithoutRoot([&] {
    velto::plugin_export::setMessageLanguage("en");
    InstallResult const result = installIntoPhotoshop(pluginDir(), options());
    // Result and warnings are joined into one string, because that is what the callable hands
    // back. "ok|..." therefore means a successful install with exactly that one warning.
    std::string text = result.ok ? "ok" : result.error;
    for (std::string const& warning : result.warnings) text += "|" + warning;
    return text;
  });
  // The rights must be restored before the checks below, which read the manifest again.
  fs::permissions(manifest, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(outcome, "ok|Could not check leftover working folder: " + (external() / ".P_1.1.0.old").string());
  EXPECT_EQ(readTextFile(manifest), manifestText("P", "1.1.0"));
  EXPECT_EQ(readTextFile(external() / ".P_1.1.0.old" / "velto_player.uxpaddon"), "add-on 1.1.0");
}

// A link at the working name leads nowhere the copy goes: it is removed, and
// the folder it led to stays as it was.
TEST_F(PluginInstallTest, ALinkAtTheWorkingNameIsNoPlaceToCopyInto) {
  fs::path const elsewhere = root_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(external());
  fs::create_directory_symlink(elsewhere, external() / ".P_1.2.0.installing");
  InstallResult const result = installIntoPhotoshop(pluginDir(), options());
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(folderEntries(elsewhere).empty());
  // Had the copy gone through the link, renaming the working name would have moved the link itself
  // into place as P_1.2.0.
  EXPECT_FALSE(fs::is_symlink(external() / "P_1.2.0"));
  EXPECT_EQ(folderEntries(external()), std::vector<std::string>{"P_1.2.0"});
}

TEST_F(PluginInstallTest, ReinstallReplacesTheFolderWhole) {
  makeExternal({{"P_1.2.0", "P"}});
  writeText(external() / "P_1.2.0" / "stale.txt", "from before");
  InstallResult const result = installIntoPhotoshop(pluginDir(), options());
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(result.reinstalled);
  EXPECT_EQ(folderEntries(external()), std::vector<std::string>{"P_1.2.0"});
  EXPECT_EQ(folderEntries(external() / "P_1.2.0"), (std::vector<std::string>{"manifest.json", "velto_player.uxpaddon"}));
}

// A registry folder without write permission lets the copy succeed and the registry write fail.
// The installed 1.2.0 must then be back with its own file, and the older 1.0.0 may be removed only
// once the registry has been written.
TEST_F(PluginInstallTest, FailedRegistryWriteKeepsTheRegisteredVersion) {
  // An older version, and the same version to be replaced with a file of its own.
  makeExternal({{"P_1.0.0", "P"}, {"P_1.2.0", "P"}});
  writeText(external() / "P_1.2.0" / "before.txt", "kept");
  // Created ahead of the install, because the write permission can only be taken from a folder
  // that exists.
  fs::create_directories(registryFile(base()).parent_path());
  openToEveryone(root_.path());
  fs::permissions(registryFile(base()).parent_path(),
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
  std::string const outcome = runWithoutRoot([&] {
    velto::plugin_export::setMessageLanguage("en");
    InstallResult const result = installIntoPhotoshop(pluginDir(), options());
    std::string text = result.ok ? "ok" : result.error;
    for (std::string const& name : result.removedOlderFolders) text += "|removed " + name;
    return text;
  });
  // Write permission is given back so that the folder can be cleared away later.
  fs::permissions(registryFile(base()).parent_path(), fs::perms::all);
  // The temp file's name continues after "velto-" with a part the test leaves open, hence the
  // prefix comparison.
  std::string const expectedPrefix = "Could not create temp file: " + registryFile(base()).string() + ".tmp-velto-";
  EXPECT_EQ(outcome.rfind(expectedPrefix, 0), 0u) << outcome;
  EXPECT_EQ(outcome.find("|removed"), std::string::npos) << outcome;
  EXPECT_TRUE(fs::exists(external() / "P_1.0.0" / "manifest.json"));
  // before.txt is not in the package, so its presence proves that the old folder was put back and
  // not just one of the same name.
  EXPECT_EQ(readTextFile(external() / "P_1.2.0" / "before.txt"), "kept");
  EXPECT_EQ(folderEntries(external()), (std::vector<std::string>{"P_1.0.0", "P_1.2.0"}));
  EXPECT_FALSE(fs::exists(registryFile(base())));
  EXPECT_EQ(folderEntries(registryFile(base()).parent_path()), std::vector<std::string>{});
}

// English needs a lower-case "en", alone or followed by a region after "-" or "_". The rest, such
// as "EN", "e" or an empty text, gives German. A missing package folder is used because it fails
// at once and its message differs in the two languages.
TEST_F(PluginInstallTest, MessagesFollowTheLanguageSwitch) {
  struct Row {
    char const* lang;
    bool english;
  };
  for (Row const row : {Row{"en", true}, Row{"en-US", true}, Row{"en_GB", true}, Row{"EN", false}, Row{"e", false},
                        Row{"de", false}, Row{"", false}}) {
    velto::plugin_export::setMessageLanguage(row.lang);
    std::string const error = installIntoPhotoshop(root_.path() / "nowhere", options()).error;
    EXPECT_EQ(error.rfind(row.english ? "Folder does not exist: " : "Ordner existiert nicht: ", 0), 0u) << row.lang;
  }
}

TEST_F(PluginInstallTest, GermanMessages) {
  velto::plugin_export::setMessageLanguage("de");
  writeText(registryFile(base()), R"({"plugins":[{"pluginId":"P","path":"/abs"}]})");
  InstallResult const result = installIntoPhotoshop(pluginDir(), options());
  ASSERT_TRUE(result.ok) << result.error;
  // The literal is split before the "b", itself a hex digit, so that it is not drawn into the
  // escape.
  EXPECT_EQ(result.warnings,
            std::vector<std::string>{"Alter Registrierungseintrag mit unerwartetem Pfad \xC3\xBC""bersprungen: /abs"});
  // Overwrites the registry the first install has written, so that the second call reaches the
  // format error instead of a normal reinstall.
  writeText(registryFile(base()), "[]");
  EXPECT_EQ(installIntoPhotoshop(pluginDir(), options()).error,
            "PS.json hat nicht das erwartete Format ('plugins'-Array fehlt)");
}

// Checks the order of precedence: VELTO_UXP_BASE_DIR if it has content, otherwise the folder below
// HOME. An empty variable counts as unset. HOME is pointed into the test's tree, so the expected
// path does not depend on the user's account.
TEST_F(PluginInstallTest, DefaultBaseFolder) {
  EnvScope env;
  env.set("HOME", (root_.path() / "home").string());
  env.set("VELTO_UXP_BASE_DIR", std::nullopt);
  fs::path const underHome = root_.path() / "home" / "Library" / "Application Support" / "Adobe" / "UXP";
  EXPECT_EQ(velto::plugin_export::defaultUxpBaseDir(), underHome);
  env.set("VELTO_UXP_BASE_DIR", "");
  EXPECT_EQ(velto::plugin_export::defaultUxpBaseDir(), underHome);
  env.set("VELTO_UXP_BASE_DIR", base().string());
  EXPECT_EQ(velto::plugin_export::defaultUxpBaseDir(), base());

  // An empty base in the options means the default one.
  InstallResult const result = installIntoPhotoshop(pluginDir(), InstallOptions{});
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.registryPath, registryFile(base()));
}

// A running host does not stop the install, it only adds a warning. The registry entry with the
// path /abs produces an earlier one, which makes the order checkable.
TEST_F(PluginInstallTest, RunningHostAddsTheLastWarning) {
  writeText(registryFile(base()), R"({"plugins":[{"pluginId":"P","path":"/abs"}]})");
  FakeProcessTable processes;
  processes.add("Photoshop");
  InstallResult const result = installIntoPhotoshop(pluginDir(), options());
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{"Skipped old registry entry with unexpected path: /abs", kHostRunningEn}));
}

// The comparison is case-sensitive: "photoshop" does not count. The checks build on each other,
// since the process table only grows, so the two negative ones have to come before the matching
// name is added.
TEST_F(PluginInstallTest, HostProcessCheck) {
  FakeProcessTable processes;
  EXPECT_FALSE(velto::plugin_export::isPhotoshopRunning());
  processes.add("photoshop");
  EXPECT_FALSE(velto::plugin_export::isPhotoshopRunning());
  // "Adobe Photoshop 2025" as the kernel keeps it: 15 bytes.
  processes.add("Adobe Photoshop");
  EXPECT_TRUE(velto::plugin_export::isPhotoshopRunning());
}

}  // namespace
