/*
 * Removes a plug-in from registry files and plug-in folders set up under a temporary root, then
 * checks what is left on disk and what is reported. The fixture lays out the paths and plants a
 * copy of the plug-in outside the host's folders; the table test turns a row of data into a
 * starting state, runs one removal and compares the outcome with the row. Broken registries, a
 * running host and the German texts have tests of their own. The message language is no part of
 * the options, so it is set before a removal whose texts are compared.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "installer/plugin_export.h"
#include "tests/installer/installer_test_support.h"

namespace {

using namespace velto::installer::test;
using velto::plugin_export::InstallOptions;
using velto::plugin_export::UninstallResult;
using velto::plugin_export::uninstallFromPhotoshop;
using json = nlohmann::json;

class PluginUninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velto::plugin_export::setMessageLanguage("en");
    // Bait for PathOutsideExternal: this manifest carries the id P, so a removal that followed
    // that row's path out of External would find what looks like the right plug-in.
    writePluginFolder(outside(), "P", "0.9.0");
  }
  void TearDown() override { velto::plugin_export::setMessageLanguage("de"); }

  fs::path base() const { return root_.path() / "uxp"; }
  fs::path external() const { return base() / "Plugins" / "External"; }
  fs::path outside() const { return root_.path() / "outside"; }

  InstallOptions options() const {
    InstallOptions o;
    o.uxpBaseDir = base();
    o.hostMinVersion = "ignored";
    o.allowReinstall = false;  // ignored by the removal
    return o;
  }

  TempFolder root_{"uninstall"};
};

// What stands on disk before the removal and what has to be there after it. Members a row leaves
// out keep their defaults: an empty External folder, no registry, nothing removed, no warnings.
struct UninstallCase {
  char const* name;
  char const* registry = nullptr;  // nullptr: no PS.json
  std::vector<std::pair<std::string, std::string>> external{};  // name, marker id ("" no manifest)
  bool makeExternal = true;
  char const* plugins = nullptr;  // "plugins" afterwards; nullptr: file not rewritten
  bool uninstalled = false;
  std::vector<std::string> warnings{};
  // In byte order, as folderEntries hands the names back: P_x comes before Panel_1 because '_'
  // (0x5F) sorts before 'a' (0x61). Not looked at when makeExternal is false.
  std::vector<std::string> externalAfter{};
};

class PluginUninstallTableTest : public PluginUninstallTest, public ::testing::WithParamInterface<UninstallCase> {};

TEST_P(PluginUninstallTableTest, Removes) {
  UninstallCase const& c = GetParam();
  if (c.makeExternal) fs::create_directories(external());
  for (auto const& [name, id] : c.external) {
    if (id.empty()) {
      fs::create_directories(external() / name);
    } else {
      // The manifest says version 0 whatever the folder is called, so P_1.0.0 is removed without
      // the two versions agreeing.
      writePluginFolder(external() / name, id, "0");
    }
  }
  if (c.registry != nullptr) writeText(registryFile(base()), c.registry);
  std::string const before = c.registry != nullptr ? readTextFile(registryFile(base())) : std::string();

  UninstallResult const result = uninstallFromPhotoshop("P", options());
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.uninstalled, c.uninstalled);
  EXPECT_EQ(result.warnings, c.warnings);
  EXPECT_EQ(result.registryPath, registryFile(base()));
  // A base folder with neither a registry nor an External folder is not the
  // host's: nothing is made there.
  if (c.registry == nullptr && !c.makeExternal) {
    EXPECT_FALSE(fs::exists(base()));
  } else {
    EXPECT_TRUE(fs::is_directory(registryFile(base()).parent_path()));
  }
  if (c.plugins != nullptr) {
    EXPECT_EQ(json::parse(readTextFile(registryFile(base()))).at("plugins"), json::parse(c.plugins));
  } else if (c.registry != nullptr) {
    // Byte for byte: writing the same content out again in another layout would already fail here.
    EXPECT_EQ(readTextFile(registryFile(base())), before);
  } else {
    EXPECT_FALSE(fs::exists(registryFile(base())));
  }
  // Every valid registry file gets its backup, also when nothing changes.
  EXPECT_EQ(registryBackups(base()).size(), c.registry != nullptr ? 1u : 0u);
  EXPECT_EQ(result.backupPath.empty(), c.registry == nullptr);
  if (c.makeExternal) {
    EXPECT_EQ(folderEntries(external()), c.externalAfter);
  }
  EXPECT_TRUE(fs::exists(outside() / "manifest.json"));
}

// In FolderWithoutEntry no entry names P, but P_1.0.0 has both the prefix P_ and a manifest with
// the id P, so it goes while the registry keeps its bytes. UnnamedFolderWithoutPrefixStays holds
// the near misses: P and Panel_1 lack the prefix, P_x lacks the manifest. A folder that an entry
// names needs no prefix (old-name), but its manifest still has to match (ForeignMarkerStays). In
// PathOutsideExternal the three ".." climb from External to the temporary root, where the planted
// folder lies.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginUninstallTableTest,
    ::testing::Values(
        UninstallCase{.name = "NothingAnywhere", .makeExternal = false},
        UninstallCase{.name = "FolderWithoutEntry",
                      .registry = R"({"plugins":[{"pluginId":"A"}]})",
                      .external = {{"P_1.0.0", "P"}, {"A_1", "A"}},
                      .uninstalled = true,
                      .externalAfter = {"A_1"}},
        UninstallCase{.name = "NoEntryNoFolder",
                      .registry = R"({"plugins":[{"pluginId":"A"}],"other":1})",
                      .externalAfter = {}},
        UninstallCase{.name = "TwoEntriesAmongForeignOnes",
                      .registry = R"({"plugins":[{"pluginId":"A"},
                          {"pluginId":"P","path":"$localPlugins/External/P_1.0.0"},
                          {"pluginId":"B"},
                          {"pluginId":"P","path":"$localPlugins/External/old-name"},
                          {"pluginId":7}]})",
                      .external = {{"P_1.0.0", "P"}, {"old-name", "P"}},
                      .plugins = R"([{"pluginId":"A"},{"pluginId":"B"},{"pluginId":7}])",
                      .uninstalled = true,
                      .externalAfter = {}},
        UninstallCase{.name = "FolderAlreadyGone",
                      .registry = R"({"plugins":[{"pluginId":"P","path":"$localPlugins/External/P_1.0.0"}]})",
                      .plugins = "[]",
                      .uninstalled = true},
        UninstallCase{.name = "PathOutsideExternal",
                      .registry = R"({"plugins":[{"pluginId":"P","path":"$localPlugins/External/../../../outside"},
                          {"pluginId":"P","path":"/elsewhere/panel"},
                          {"pluginId":"P"}]})",
                      .plugins = "[]",
                      .uninstalled = true,
                      .warnings = {"Skipped registry entry with unexpected path: $localPlugins/External/../../../outside",
                                   "Skipped registry entry with unexpected path: /elsewhere/panel"}},
        UninstallCase{.name = "ForeignMarkerStays",
                      .registry = R"({"plugins":[{"pluginId":"P","path":"$localPlugins/External/P_1.0.0"}]})",
                      .external = {{"P_1.0.0", "other"}},
                      .plugins = "[]",
                      .uninstalled = true,
                      .externalAfter = {"P_1.0.0"}},
        UninstallCase{.name = "UnnamedFolderWithoutPrefixStays",
                      .registry = R"({"plugins":[]})",
                      .external = {{"P", "P"}, {"Panel_1", "P"}, {"P_x", ""}},
                      .externalAfter = {"P", "P_x", "Panel_1"}},
        UninstallCase{.name = "NoExternalFolder",
                      .registry = R"({"plugins":[{"pluginId":"P","path":"$localPlugins/External/P_1.0.0"}]})",
                      .makeExternal = false,
                      .plugins = "[]",
                      .uninstalled = true}),
    [](::testing::TestParamInfo<UninstallCase> const& info) { return std::string(info.param.name); });

// The registry has to be accepted before a folder is touched or a backup made. Each row overwrites
// the file, and both checks are repeated after each removal.
TEST_F(PluginUninstallTest, InvalidRegistryRemovesNothing) {
  fs::create_directories(external());
  writePluginFolder(external() / "P_1.0.0", "P", "1.0.0");
  struct Row {
    char const* text;
    char const* error;
  };
  // The rows fail at different stages: "[]" parses but is no object with "plugins", "{" breaks
  // off, and -1E400 is well-formed but too large for a double, which the library reports as out of
  // range.
  for (Row const row : {Row{"[]", "PS.json does not have the expected format ('plugins' array missing)"},
                        Row{"{", "PS.json is not valid JSON: [json.exception.parse_error.101]"},
                        Row{R"({"plugins":[],"n":-1E400})", "PS.json is not valid JSON: [json.exception.out_of_range.406]"}}) {
    writeText(registryFile(base()), row.text);
    UninstallResult const result = uninstallFromPhotoshop("P", options());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.rfind(row.error, 0), 0u) << result.error;
    EXPECT_TRUE(fs::exists(external() / "P_1.0.0" / "manifest.json"));
    EXPECT_TRUE(registryBackups(base()).empty());
  }
}

// The path "elsewhere" does not lead into External, so the entry is dropped with a warning, and
// the host's warning has to follow it. The fake table lists Photoshop until the test ends, so the
// quiet second run is not owed to a host that has quit.
TEST_F(PluginUninstallTest, RunningHostWarningComesLast) {
  fs::create_directories(external());
  writeText(registryFile(base()), R"({"plugins":[{"pluginId":"P","path":"elsewhere"}]})");
  FakeProcessTable processes;
  processes.add("Photoshop");
  UninstallResult const result = uninstallFromPhotoshop("P", options());
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.warnings.size(), 2u);
  EXPECT_EQ(result.warnings[0], "Skipped registry entry with unexpected path: elsewhere");
  EXPECT_EQ(result.warnings[1].rfind("Photoshop is running \xE2\x80\x94 the plugin appears after", 0), 0u);

  // Nothing of the plug-in in the registry: no host check, no warning.
  UninstallResult const again = uninstallFromPhotoshop("P", options());
  EXPECT_TRUE(again.ok);
  EXPECT_FALSE(again.uninstalled);
  EXPECT_TRUE(again.warnings.empty());
}

TEST_F(PluginUninstallTest, GermanWarning) {
  velto::plugin_export::setMessageLanguage("de");
  writeText(registryFile(base()), R"({"plugins":[{"pluginId":"P","path":"/x"}]})");
  UninstallResult const result = uninstallFromPhotoshop("P", options());
  ASSERT_TRUE(result.ok);
  // The literal is split after \xBC because a hex escape takes in each hex digit that follows, and
  // the "be" of the next word would count as two more.
  EXPECT_EQ(result.warnings,
            std::vector<std::string>{"Registrierungseintrag mit unerwartetem Pfad \xC3\xBC""bersprungen: /x"});
}

}  // namespace
