// Installing and removing the plug-in when a file operation fails or the
// process is killed part way: no version folder is ever seen half deleted, a
// registry that cannot be written leaves everything in place, a removal that did
// not happen is a failure, and the next run finishes what a killed one left. The
// faults go in through the installer's own seams (see installer_steps.h).
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "installer/plugin_export.h"
#include "tests/installer/installer_steps.h"
#include "tests/installer/installer_test_support.h"

namespace {

using namespace velto::installer::test;
using velto::plugin_export::InstallOptions;
using velto::plugin_export::InstallResult;
using velto::plugin_export::installIntoPhotoshop;
using velto::plugin_export::UninstallResult;
using velto::plugin_export::uninstallFromPhotoshop;
using json = nlohmann::json;

bool contains(fs::path const& path, std::string const& part) { return path.string().find(part) != std::string::npos; }

// A version folder of P with a sub-folder, so that a removal has something to
// stop in the middle of.
void writeVersion(fs::path const& dir, std::string const& version) {
  writePluginFolder(dir, "P", version);
  writeText(dir / "ui" / "panel.html", "<html> " + version);
}

// What is wrong with a visible version folder of P: nothing (empty) when it
// holds the whole version its name gives.
std::string whatIsMissing(fs::path const& dir) {
  std::string const name = dir.filename().string();
  std::string const version = name.substr(2);
  if (readTextFile(dir / "manifest.json") != manifestText("P", version)) return name + ": manifest.json";
  if (readTextFile(dir / "velto_player.uxpaddon") != "add-on " + version) return name + ": add-on";
  if (readTextFile(dir / "ui" / "panel.html") != "<html> " + version) return name + ": ui/panel.html";
  return {};
}

json entryOf(std::string const& id, std::string const& folder) {
  return json{{"pluginId", id}, {"path", "$localPlugins/External/" + folder}};
}

class PluginFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { velto::plugin_export::setMessageLanguage("en"); }
  void TearDown() override { velto::plugin_export::setMessageLanguage("de"); }

  // Version `registered` of P installed and registered after Q's entry, an older
  // unregistered P_1.0.0 beside it, Q's own folder, and the package of P 1.2.0.
  void setUpInstalled(fs::path const& root, std::string const& registered) const {
    fs::path const external = root / "uxp" / "Plugins" / "External";
    writeVersion(external / ("P_" + registered), registered);
    writeVersion(external / "P_1.0.0", "1.0.0");
    writePluginFolder(external / "Q_1.0.0", "Q", "1.0.0");
    json const plugins = json::array({entryOf("Q", "Q_1.0.0"), entryOf("P", "P_" + registered)});
    writeText(registryFile(root / "uxp"), json{{"plugins", plugins}}.dump());
    writeVersion(root / "plugin", "1.2.0");
  }

  static InstallOptions optionsFor(fs::path const& root) {
    InstallOptions o;
    o.uxpBaseDir = root / "uxp";
    return o;
  }

  // The folders of P a visible name gives that are not whole.
  static std::vector<std::string> partialFolders(fs::path const& external) {
    std::vector<std::string> partial;
    for (std::string const& name : folderEntries(external)) {
      if (name.rfind("P_", 0) != 0) continue;
      std::string const missing = whatIsMissing(external / name);
      if (!missing.empty()) partial.push_back(missing);
    }
    return partial;
  }

  static json registeredPlugins(fs::path const& root) {
    return json::parse(readTextFile(registryFile(root / "uxp"))).at("plugins");
  }
};

struct KillCase {
  char const* name;
  char const* registered;  // the version of P installed before
  bool uninstall;
  std::vector<std::string> externalAfter;
  std::vector<std::string> registryAfter;  // the folders the registry names, in order
};

class PluginKillTest : public PluginFaultTest, public ::testing::WithParamInterface<KillCase> {};

// Killed before each file operation in turn: no visible folder of P is ever
// partial, the registry always reads, and running the same operation again
// ends where an undisturbed run would, with nothing of the killed run left.
TEST_P(PluginKillTest, TheNextRunFinishesWhatAKilledOneLeft) {
  KillCase const& c = GetParam();
  auto const operate = [&c](fs::path const& root, ScriptedSteps* steps) {
    InstallOptions o = optionsFor(root);
    if (steps != nullptr) steps->applyTo(o);
    return c.uninstall ? uninstallFromPhotoshop("P", o).ok : installIntoPhotoshop(root / "plugin", o).ok;
  };
  auto const expectFinished = [&](fs::path const& root, std::string const& when) {
    SCOPED_TRACE(when);
    fs::path const external = root / "uxp" / "Plugins" / "External";
    EXPECT_EQ(folderEntries(external), c.externalAfter);
    EXPECT_TRUE(partialFolders(external).empty());
    json const plugins = registeredPlugins(root);
    ASSERT_EQ(plugins.size(), c.registryAfter.size()) << plugins.dump();
    for (std::size_t i = 0; i < plugins.size(); ++i) {
      EXPECT_EQ(plugins[i].at("path"), "$localPlugins/External/" + c.registryAfter[i]);
    }
    for (std::string const& name : folderEntries(registryFile(root / "uxp").parent_path())) {
      EXPECT_EQ(name.find(".tmp-velto-"), std::string::npos) << name;
    }
  };

  int stops = 0;
  for (int stopAt = 1; stopAt < 400; ++stopAt) {
    SCOPED_TRACE("killed before operation " + std::to_string(stopAt));
    TempFolder const root{"killed"};
    setUpInstalled(root.path(), c.registered);
    bool const stopped = runStoppedAt(stopAt, [&](ScriptedSteps& steps) { (void)operate(root.path(), &steps); });
    if (!stopped) {
      expectFinished(root.path(), "undisturbed");
      break;
    }
    ++stops;
    fs::path const external = root.path() / "uxp" / "Plugins" / "External";
    EXPECT_EQ(partialFolders(external), std::vector<std::string>{});
    EXPECT_NO_THROW((void)registeredPlugins(root.path()));
    EXPECT_TRUE(operate(root.path(), nullptr));
    expectFinished(root.path(), "after the next run");
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(stops, 5);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginKillTest,
    ::testing::Values(KillCase{"Update", "1.1.0", false, {"P_1.2.0", "Q_1.0.0"}, {"Q_1.0.0", "P_1.2.0"}},
                      KillCase{"Reinstall", "1.2.0", false, {"P_1.2.0", "Q_1.0.0"}, {"Q_1.0.0", "P_1.2.0"}},
                      KillCase{"Uninstall", "1.1.0", true, {"Q_1.0.0"}, {"Q_1.0.0"}}),
    [](::testing::TestParamInfo<KillCase> const& info) { return std::string(info.param.name); });

struct FaultCase {
  char const* name;
  bool uninstall;
  std::function<bool(std::string const& kind, fs::path const& path)> fails;
  std::string error;  // {external} and {registry} stand for the paths
  std::vector<std::string> externalAfter;
  std::vector<std::string> registryAfter;  // the folders the registry names; empty: unchanged
  std::vector<std::string> externalAfterNextRun;  // after the same operation again, without the fault
  bool partWay = false;  // a failing removal deletes part of its folder first
};

class PluginFaultTableTest : public PluginFaultTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PluginFaultTableTest, FailsAndLeavesASoundState) {
  FaultCase const& c = GetParam();
  TempFolder const root{"fault"};
  setUpInstalled(root.path(), "1.1.0");
  fs::path const external = root.path() / "uxp" / "Plugins" / "External";
  std::string const registryBefore = readTextFile(registryFile(root.path() / "uxp"));
  ScriptedSteps steps;
  steps.fails = c.fails;
  steps.partWay = c.partWay;
  steps.failure = std::make_error_code(std::errc::operation_not_permitted);
  InstallOptions o = optionsFor(root.path());
  steps.applyTo(o);
  bool ok = false;
  std::string error;
  if (c.uninstall) {
    UninstallResult const result = uninstallFromPhotoshop("P", o);
    ok = result.ok;
    error = result.error;
  } else {
    InstallResult const result = installIntoPhotoshop(root.path() / "plugin", o);
    ok = result.ok;
    error = result.error;
  }
  EXPECT_FALSE(ok);
  std::string expected = c.error;
  for (auto const& [name, path] : {std::pair<std::string, std::string>{"{external}", external.string()},
                                   {"{registry}", registryFile(root.path() / "uxp").string()},
                                   {"{registryFolder}", registryFile(root.path() / "uxp").parent_path().string()}}) {
    for (std::size_t at = expected.find(name); at != std::string::npos; at = expected.find(name)) {
      expected.replace(at, name.size(), path);
    }
  }
  EXPECT_EQ(error, expected);
  EXPECT_EQ(folderEntries(external), c.externalAfter);
  EXPECT_EQ(partialFolders(external), std::vector<std::string>{});
  if (c.registryAfter.empty()) {
    EXPECT_EQ(readTextFile(registryFile(root.path() / "uxp")), registryBefore);
  } else {
    json const plugins = registeredPlugins(root.path());
    ASSERT_EQ(plugins.size(), c.registryAfter.size()) << plugins.dump();
    for (std::size_t i = 0; i < plugins.size(); ++i) {
      EXPECT_EQ(plugins[i].at("path"), "$localPlugins/External/" + c.registryAfter[i]);
    }
  }

  // Once the fault is gone, the next run finishes the job.
  InstallOptions const plain = optionsFor(root.path());
  bool const nextOk = c.uninstall ? uninstallFromPhotoshop("P", plain).ok
                                  : installIntoPhotoshop(root.path() / "plugin", plain).ok;
  EXPECT_TRUE(nextOk);
  EXPECT_EQ(folderEntries(external), c.externalAfterNextRun);
  EXPECT_EQ(partialFolders(external), std::vector<std::string>{});
}

// Every removal in the folder, or below it.
std::function<bool(std::string const&, fs::path const&)> removalOf(std::string const& folder) {
  return [folder](std::string const& kind, fs::path const& path) {
    return kind == "remove" && contains(path, folder);
  };
}

// Every sync of the folder or file of that name.
std::function<bool(std::string const&, fs::path const&)> syncOf(std::string const& name) {
  return [name](std::string const& kind, fs::path const& path) { return kind == "sync" && path.filename() == name; };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginFaultTableTest,
    ::testing::Values(
        // The old version cannot be deleted: the update says so instead of
        // "updated", and no half-deleted folder stays in sight.
        FaultCase{"UpdateWhoseOldFolderCannotBeDeleted", false, removalOf("P_1.1.0"),
                  "Could not remove old plugin folder: {external}/.P_1.1.0.removing",
                  {".P_1.1.0.removing", "P_1.2.0", "Q_1.0.0"}, {"Q_1.0.0", "P_1.2.0"}, {"P_1.2.0", "Q_1.0.0"}, true},
        // Nor can it be moved: the update fails, the old folder stays whole.
        FaultCase{"UpdateWhoseOldFolderCannotBeMoved", false,
                  [](std::string const& kind, fs::path const& path) {
                    return kind == "rename" && contains(path, "/P_1.1.0 ->");
                  },
                  "Could not remove old plugin folder: {external}/P_1.1.0",
                  {"P_1.1.0", "P_1.2.0", "Q_1.0.0"}, {"Q_1.0.0", "P_1.2.0"}, {"P_1.2.0", "Q_1.0.0"}},
        FaultCase{"UninstallWhoseFolderCannotBeDeleted", true, removalOf("P_1.1.0"),
                  "Could not remove plugin folder: {external}/.P_1.1.0.removing",
                  {".P_1.1.0.removing", "Q_1.0.0"}, {"Q_1.0.0"}, {"Q_1.0.0"}, true},
        // A folder that cannot be moved aside ends the uninstall before the
        // registry changes, with the folders moved so far put back.
        FaultCase{"UninstallWhoseFolderCannotBeMoved", true,
                  [](std::string const& kind, fs::path const& path) {
                    return kind == "rename" && contains(path, "/P_1.0.0 ->");
                  },
                  "Could not remove old plugin folder: {external}/P_1.0.0",
                  {"P_1.0.0", "P_1.1.0", "Q_1.0.0"}, {}, {"Q_1.0.0"}},
        // The registry write fails: the folders come back, the registry stays.
        FaultCase{"UninstallWhoseRegistryWriteFails", true,
                  [](std::string const& kind, fs::path const&) { return kind == "write"; },
                  "write failed: {registry}", {"P_1.0.0", "P_1.1.0", "Q_1.0.0"}, {}, {"Q_1.0.0"}},
        // External cannot be put on disk after the first folder left: it comes back.
        FaultCase{"UninstallWhoseFolderIsNotPutOnDisk", true,
                  [](std::string const& kind, fs::path const& path) {
                    return kind == "sync" && path.filename() == "External";
                  },
                  "Could not remove plugin folder: {external}/P_1.1.0", {"P_1.0.0", "P_1.1.0", "Q_1.0.0"}, {},
                  {"Q_1.0.0"}},
        // The registry is replaced, but its folder cannot be put on disk: after
        // a power cut it may still name the old versions, so they stay.
        FaultCase{"UpdateWhoseRegistryIsNotPutOnDisk", false, syncOf("v1"), "Could not write to disk: {registryFolder}",
                  {"P_1.0.0", "P_1.1.0", "P_1.2.0", "Q_1.0.0"}, {"Q_1.0.0", "P_1.2.0"}, {"P_1.2.0", "Q_1.0.0"}},
        FaultCase{"UninstallWhoseRegistryIsNotPutOnDisk", true, syncOf("v1"),
                  "Could not write to disk: {registryFolder}", {"P_1.0.0", "P_1.1.0", "Q_1.0.0"}, {"Q_1.0.0"},
                  {"Q_1.0.0"}}),
    [](::testing::TestParamInfo<FaultCase> const& info) { return std::string(info.param.name); });

struct UncheckableCase {
  char const* name;
  bool uninstall;
  char const* registered;  // the version of P installed before
  char const* locked;      // below External: a manifest no one may read, or "" for External itself, unlistable
  char const* error;       // {external} stands for its path
  std::vector<std::string> externalAfterNextRun;
};

class PluginUncheckableTest : public PluginFaultTest, public ::testing::WithParamInterface<UncheckableCase> {};

// A folder whose manifest is there but cannot be read may be the plug-in's, and
// a listing of External that fails may hide one: the run fails naming it before
// anything changed, so the registry still names every version that stays.
TEST_P(PluginUncheckableTest, FailsBeforeAnythingChanges) {
  UncheckableCase const& c = GetParam();
  TempFolder const root{"uncheckable"};
  setUpInstalled(root.path(), c.registered);
  fs::path const external = root.path() / "uxp" / "Plugins" / "External";
  std::vector<std::string> const externalBefore = folderEntries(external);
  std::string const registryBefore = readTextFile(registryFile(root.path() / "uxp"));
  openToEveryone(root.path());
  fs::path const locked = external / c.locked;
  fs::perms const lockedPerms = std::string(c.locked).empty()
                                    ? fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                                          fs::perms::group_exec | fs::perms::others_write | fs::perms::others_exec
                                    : fs::perms::none;
  fs::perms const before = fs::status(locked).permissions();
  fs::permissions(locked, lockedPerms);
  std::string const outcome = runWithoutRoot([&] {
    velto::plugin_export::setMessageLanguage("en");
    InstallOptions const o = optionsFor(root.path());
    if (c.uninstall) {
      UninstallResult const result = uninstallFromPhotoshop("P", o);
      return result.ok ? std::string("ok") : result.error;
    }
    InstallResult const result = installIntoPhotoshop(root.path() / "plugin", o);
    return result.ok ? std::string("ok") : result.error;
  });
  fs::permissions(locked, before);
  std::string expected = c.error;
  expected.replace(expected.find("{external}"), 10, external.string());
  EXPECT_EQ(outcome, expected);
  EXPECT_EQ(folderEntries(external), externalBefore);
  EXPECT_EQ(partialFolders(external), std::vector<std::string>{});
  EXPECT_EQ(readTextFile(registryFile(root.path() / "uxp")), registryBefore);

  // Readable again, the folder is checked and the run ends as it would have.
  InstallOptions const plain = optionsFor(root.path());
  if (c.uninstall) {
    UninstallResult const result = uninstallFromPhotoshop("P", plain);
    EXPECT_TRUE(result.ok) << result.error;
  } else {
    InstallResult const result = installIntoPhotoshop(root.path() / "plugin", plain);
    EXPECT_TRUE(result.ok) << result.error;
  }
  EXPECT_EQ(folderEntries(external), c.externalAfterNextRun);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginUncheckableTest,
    ::testing::Values(
        UncheckableCase{"UninstallWhoseRegisteredFolderCannotBeChecked", true, "1.1.0", "P_1.1.0/manifest.json",
                        "Could not check plugin folder: {external}/P_1.1.0", {"Q_1.0.0"}},
        UncheckableCase{"UninstallWhoseOlderFolderCannotBeChecked", true, "1.1.0", "P_1.0.0/manifest.json",
                        "Could not check plugin folder: {external}/P_1.0.0", {"Q_1.0.0"}},
        UncheckableCase{"UninstallWhoseExternalCannotBeListed", true, "1.1.0", "",
                        "Could not read folder: {external}", {"Q_1.0.0"}},
        UncheckableCase{"UpdateWhoseRegisteredFolderCannotBeChecked", false, "1.1.0", "P_1.1.0/manifest.json",
                        "Could not check plugin folder: {external}/P_1.1.0", {"P_1.2.0", "Q_1.0.0"}},
        UncheckableCase{"UpdateWhoseOlderFolderCannotBeChecked", false, "1.1.0", "P_1.0.0/manifest.json",
                        "Could not check plugin folder: {external}/P_1.0.0", {"P_1.2.0", "Q_1.0.0"}},
        UncheckableCase{"UpdateWhoseExternalCannotBeListed", false, "1.1.0", "",
                        "Could not read folder: {external}", {"P_1.2.0", "Q_1.0.0"}},
        UncheckableCase{"ReinstallWhoseFolderCannotBeChecked", false, "1.2.0", "P_1.2.0/manifest.json",
                        "Could not check plugin folder: {external}/P_1.2.0", {"P_1.2.0", "Q_1.0.0"}}),
    [](::testing::TestParamInfo<UncheckableCase> const& info) { return std::string(info.param.name); });

// A version removed part way, by an uninstall or an update, does not block a
// later install of that version.
TEST_F(PluginFaultTest, AFailedRemovalDoesNotBlockTheSameVersionLater) {
  TempFolder const root{"fault-again"};
  setUpInstalled(root.path(), "1.2.0");
  ScriptedSteps steps;
  steps.fails = removalOf("P_1.2.0");
  steps.partWay = true;
  InstallOptions o = optionsFor(root.path());
  steps.applyTo(o);
  EXPECT_FALSE(uninstallFromPhotoshop("P", o).ok);
  InstallResult const again = installIntoPhotoshop(root.path() / "plugin", optionsFor(root.path()));
  ASSERT_TRUE(again.ok) << again.error;
  fs::path const external = root.path() / "uxp" / "Plugins" / "External";
  EXPECT_EQ(folderEntries(external), (std::vector<std::string>{"P_1.2.0", "Q_1.0.0"}));
  EXPECT_EQ(whatIsMissing(external / "P_1.2.0"), "");
}

// Every failure of the run is reported, one line each; none of them is a warning.
TEST_F(PluginFaultTest, EachFolderThatStaysIsALineOfTheError) {
  TempFolder const root{"fault-lines"};
  setUpInstalled(root.path(), "1.1.0");
  ScriptedSteps steps;
  steps.fails = [](std::string const& kind, fs::path const& path) {
    return kind == "rename" && (contains(path, "/P_1.1.0 ->") || contains(path, "/P_1.0.0 ->"));
  };
  InstallOptions o = optionsFor(root.path());
  steps.applyTo(o);
  velto::plugin_export::setMessageLanguage("de");
  InstallResult const result = installIntoPhotoshop(root.path() / "plugin", o);
  fs::path const external = root.path() / "uxp" / "Plugins" / "External";
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "Alten Plugin-Ordner konnte nicht entfernt werden: " + (external / "P_1.1.0").string() +
                              "\nAlten Plugin-Ordner konnte nicht entfernt werden: " + (external / "P_1.0.0").string());
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_TRUE(result.removedOlderFolders.empty());
}

// The copy is on disk before it takes the version's place, and each folder a
// rename changed is put on disk before the next step builds on it.
TEST_F(PluginFaultTest, EachStepIsOnDiskBeforeTheNextBuildsOnIt) {
  TempFolder const root{"durable"};
  setUpInstalled(root.path(), "1.1.0");
  fs::path const external = root.path() / "uxp" / "Plugins" / "External";
  fs::path const copying = external / ".P_1.2.0.installing";
  ScriptedSteps steps;
  InstallOptions o = optionsFor(root.path());
  steps.applyTo(o);
  InstallResult const result = installIntoPhotoshop(root.path() / "plugin", o);
  ASSERT_TRUE(result.ok) << result.error;

  std::vector<std::string> const& log = steps.log;
  auto const at = [&log](std::string const& entry) {
    return static_cast<std::size_t>(std::find(log.begin(), log.end(), entry) - log.begin());
  };
  std::size_t const putInPlace = at("rename " + copying.string() + " -> " + (external / "P_1.2.0").string());
  ASSERT_LT(putInPlace, log.size());
  for (std::string const& file : steps.of("copy")) {
    EXPECT_LT(at("copy " + file), at("sync " + file)) << file;
    EXPECT_LT(at("sync " + file), putInPlace) << file;
  }
  for (fs::path const& folder : {copying, copying / "ui"}) {
    EXPECT_LT(at("sync " + folder.string()), putInPlace) << folder;
  }
  // Every rename in External is followed by External on disk, before anything else.
  std::size_t renames = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].rfind("rename " + external.string() + "/", 0) != 0) continue;
    ++renames;
    ASSERT_LT(i + 1, log.size());
    EXPECT_EQ(log[i + 1], "sync " + external.string()) << log[i];
  }
  EXPECT_EQ(renames, 3u);  // the new version in, the two old ones aside
  // The registry names the new version once External holds it on disk, and
  // the old ones leave once the registry is written (the write puts it on disk).
  std::size_t const write = at("write " + registryFile(root.path() / "uxp").string());
  EXPECT_LT(putInPlace + 1, write);
  EXPECT_LT(write, at("rename " + (external / "P_1.1.0").string() + " -> " +
                      (external / ".P_1.1.0.removing").string()));
}

// A copied file that cannot be put on disk fails the install before anything changed.
TEST_F(PluginFaultTest, ACopyThatCannotBePutOnDiskChangesNothing) {
  TempFolder const root{"durable-fail"};
  setUpInstalled(root.path(), "1.1.0");
  fs::path const external = root.path() / "uxp" / "Plugins" / "External";
  std::string const registryBefore = readTextFile(registryFile(root.path() / "uxp"));
  ScriptedSteps steps;
  steps.fails = [](std::string const& kind, fs::path const& path) {
    return kind == "sync" && path.filename() == "velto_player.uxpaddon";
  };
  InstallOptions o = optionsFor(root.path());
  steps.applyTo(o);
  InstallResult const result = installIntoPhotoshop(root.path() / "plugin", o);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error,
            "Could not write to disk: " + (external / ".P_1.2.0.installing" / "velto_player.uxpaddon").string());
  EXPECT_EQ(folderEntries(external), (std::vector<std::string>{"P_1.0.0", "P_1.1.0", "Q_1.0.0"}));
  EXPECT_EQ(readTextFile(registryFile(root.path() / "uxp")), registryBefore);
}

}  // namespace
