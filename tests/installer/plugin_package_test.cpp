/*
 * Checks how a plugin package is read and found, how Photoshop installs are discovered and ranked,
 * how versions are split and compared, and what install and uninstall report. The tests that touch
 * the disk build a small folder tree under the fixture's temporary root and compare what the
 * installer functions return for it. Tables of rows drive the parsing tests, where each row stands
 * alone. In the outcome test the rows are a sequence instead: each step starts from what the one
 * before it left on disk, so their order matters.
 */
#include <gtest/gtest.h>

#include "installer/plugin_export.h"
#include "installer/plugin_package.h"
#include "tests/installer/installer_test_support.h"

namespace {

using namespace velto::installer::test;
using velto::installer::ActionResult;
using velto::installer::PhotoshopInstall;
using velto::installer::PluginPackage;

std::string plistData(char const* name) { return std::string(VELTO_INSTALLER_TEST_DATA) + "/plists/" + name; }

// The version goes into the XML as it stands, without escaping, so it must not contain characters
// such as < or &.
std::string xmlInfoPlist(std::string const& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleShortVersionString</key>\n<string>" +
         version + "</string>\n</dict>\n</plist>\n";
}

class PluginPackageTest : public ::testing::Test {
 protected:
  void SetUp() override { velto::plugin_export::setMessageLanguage("en"); }
  void TearDown() override { velto::plugin_export::setMessageLanguage("de"); }

  // A host bundle with an Info.plist holding `version`; none for nullptr.
  fs::path makeBundle(fs::path const& path, char const* version) const {
    // Contents is created even without a plist, so a test can put its own file or folder there
    // afterwards. An empty version differs from nullptr: it writes a plist whose version text is
    // empty.
    fs::create_directories(path / "Contents");
    if (version != nullptr) writeText(path / "Contents" / "Info.plist", xmlInfoPlist(version));
    return path;
  }

  fs::path base() const { return root_.path() / "uxp"; }

  TempFolder root_{"package"};
};

TEST_F(PluginPackageTest, ManifestVariants) {
  // The defaults are the expected values for rows that leave them out: an empty name, and 24.2.0
  // as the minimum host when the manifest gives no usable one.
  struct Row {
    char const* name;
    char const* manifest;
    bool found;
    char const* pluginName = "";
    char const* minHost = "24.2.0";
  };
  // The minimum host comes from the host object or from the first element of a host array; later
  // elements are not consulted, so "x" followed by an object still yields 24.2.0. An empty
  // minVersion text is kept as empty, while a number falls back to the default. The name may be
  // empty but must be present. Id and version become part of the folder name id_version, so a
  // slash or ".." in them makes the package invalid.
  Row const rows[] = {
      {"plain", R"({"id":"p","name":"Panel","version":"1.0.0","main":"index.html"})", true, "Panel"},
      {"host object", R"({"id":"p","name":"N","version":"1","host":{"app":"PS","minVersion":"25.1"}})", true, "N", "25.1"},
      {"host empty array", R"({"id":"p","name":"","version":"1","host":[]})", true},
      {"host two elements", R"({"id":"p","name":"","version":"1","host":[{"minVersion":"25.0.0"},{"minVersion":"26.0.0"}]})",
       true, "", "25.0.0"},
      {"host first element no object", R"({"id":"p","name":"","version":"1","host":["x",{"minVersion":"26"}]})", true},
      {"minVersion a number", R"({"id":"p","name":"","version":"1","host":{"minVersion":25}})", true},
      {"minVersion empty", R"({"id":"p","name":"","version":"1","host":{"minVersion":""}})", true, "", ""},
      {"host a text", R"({"id":"p","name":"","version":"1","host":"PS"})", true},
      {"empty version", R"({"id":"p","name":"N","version":""})", false},
      {"empty id", R"({"id":"","name":"N","version":"1"})", false},
      {"id with a slash", R"({"id":"com/velto.panel","name":"N","version":"1"})", false},
      {"version ..", R"({"id":"p","name":"N","version":".."})", false},
      {"version with a slash", R"({"id":"p","name":"N","version":"1/../../x"})", false},
      {"name missing", R"({"id":"p","version":"1"})", false},
      {"version a number", R"({"id":"p","name":"N","version":1})", false},
      {"an array", R"([{"id":"p","name":"N","version":"1"}])", false},
      {"a comment", R"({"id":"p","name":"N","version":"1"} // note)", false},
      {"empty file", "", false},
  };
  for (Row const& row : rows) {
    fs::path const dir = root_.path() / row.name;
    writeText(dir / "manifest.json", row.manifest);
    std::optional<PluginPackage> const package = velto::installer::readPluginPackage(dir);
    // A wrong found flag stops the test here, before the optional is dereferenced. Rows that
    // expect no package have nothing further to compare.
    ASSERT_EQ(package.has_value(), row.found) << row.name;
    if (!package) continue;
    EXPECT_EQ(package->dir, dir) << row.name;
    EXPECT_EQ(package->id, "p") << row.name;
    EXPECT_EQ(package->name, row.pluginName) << row.name;
    EXPECT_EQ(package->minHost, row.minHost) << row.name;
  }
  EXPECT_FALSE(velto::installer::readPluginPackage(root_.path() / "no-such-folder"));
}

TEST_F(PluginPackageTest, PackageSearchOrder) {
  // Three places can hold the package: inside the bundle, then a hidden .Plugin folder beside it,
  // then a plain Plugin folder beside it. Each gets its own id, so the returned id tells which
  // place won.
  fs::path const bundle = root_.path() / "apps" / "Velto Installer";
  fs::path const inside = bundle / "Contents" / "Resources" / "Plugin";
  fs::path const hidden = root_.path() / "apps" / ".Plugin";
  fs::path const plain = root_.path() / "apps" / "Plugin";
  writePluginFolder(inside, "inside", "1");
  writePluginFolder(hidden, "hidden", "1");
  writePluginFolder(plain, "plain", "1");

  EXPECT_EQ(velto::installer::findPluginPackage(bundle)->id, "inside");
  // A trailing slash on the bundle path must not change the result.
  EXPECT_EQ(velto::installer::findPluginPackage(bundle.string() + "/")->id, "inside");
  // A manifest without an id is no valid package, so the search moves on to the next place instead
  // of stopping at the broken one.
  writeText(inside / "manifest.json", R"({"name":"no id","version":"1"})");
  EXPECT_EQ(velto::installer::findPluginPackage(bundle)->id, "hidden");
  fs::remove_all(hidden);
  EXPECT_EQ(velto::installer::findPluginPackage(bundle)->id, "plain");
  fs::remove_all(plain);
  EXPECT_FALSE(velto::installer::findPluginPackage(bundle));
}

TEST_F(PluginPackageTest, HostScan) {
  fs::path const apps = root_.path() / "Applications";
  fs::path const folder = apps / "Adobe Photoshop 2025";
  // Three of these bundles should be found: those whose name starts with "Adobe Photoshop" in that
  // exact case and that lie directly in the root or in the "Adobe Photoshop 2025" folder. The
  // helper and the lower-case names fail on the name, "Deeper" lies one level too far down, and
  // "Utilities" is not a folder that is searched.
  makeBundle(folder / "Adobe Photoshop 2025.app", "26.0");
  makeBundle(folder / "Photoshop Helper.app", "26.0");
  makeBundle(folder / "adobe photoshop beta.app", "27.0");
  makeBundle(folder / "Deeper" / "Adobe Photoshop Deep.app", "28.0");
  makeBundle(apps / "Adobe Photoshop 2024.app", nullptr);
  // This plist is in the binary format, so the expected 25.1.0 shows that the version is read from
  // binary files as well as from XML. The bundle must exist first, because copy_file does not
  // create folders.
  fs::copy_file(plistData("binary-25.1.0.plist"), apps / "Adobe Photoshop 2024.app" / "Contents" / "Info.plist");
  makeBundle(apps / "Adobe Photoshop Unreadable.app", nullptr);
  makeBundle(apps / "adobe photoshop 2026.app", "29.0");
  makeBundle(apps / "Utilities" / "Adobe Photoshop Hidden.app", "30.0");

  // The second root does not exist and must simply add nothing. With a minimum of 25.5, version
  // 26.0 is compatible and 25.1.0 is not, since 1 is less than 5 in the second part.
  std::vector<PhotoshopInstall> const found = velto::installer::findPhotoshopInstalls({apps, root_.path() / "none"}, "25.5");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].appPath, folder / "Adobe Photoshop 2025.app");
  EXPECT_EQ(found[0].name, "Adobe Photoshop 2025");
  EXPECT_EQ(found[0].version, "26.0");
  EXPECT_TRUE(found[0].compatible);
  EXPECT_EQ(found[1].name, "Adobe Photoshop 2024");
  EXPECT_EQ(found[1].version, "25.1.0");
  EXPECT_FALSE(found[1].compatible);
  // A bundle without a plist is still listed, but with an empty version, in last place and as
  // incompatible.
  EXPECT_EQ(found[2].name, "Adobe Photoshop Unreadable");
  EXPECT_EQ(found[2].version, "");
  EXPECT_FALSE(found[2].compatible);
}

TEST_F(PluginPackageTest, HostOrderAndCompatibility) {
  fs::path const first = root_.path() / "first";
  fs::path const second = root_.path() / "second";
  makeBundle(first / "Adobe Photoshop A.app", "26.0");
  makeBundle(first / "Adobe Photoshop Empty.app", "");
  makeBundle(second / "Adobe Photoshop B.app", "26.0.0");
  makeBundle(second / "Adobe Photoshop C.app", "24.2");
  makeBundle(second / "Adobe Photoshop D.app", "24.1.9");
  makeBundle(second / "Adobe Photoshop Long.app", std::string(128, '9').c_str());

  // Folds name and compatibility into one text, such as "Adobe Photoshop D-", so order and flag
  // are compared together.
  auto const names = [](std::vector<PhotoshopInstall> const& installs) {
    std::vector<std::string> out;
    for (PhotoshopInstall const& i : installs) out.push_back(i.name + (i.compatible ? "+" : "-"));
    return out;
  };
  // Equal versions keep the order they were met in; an empty version goes last.
  std::vector<std::string> const forward = names(velto::installer::findPhotoshopInstalls({first, second}, "24.2.0"));
  // The same bundles with the roots swapped: 26.0 and 26.0.0 compare as equal, so A and B must
  // change places with their roots.
  std::vector<std::string> const backward = names(velto::installer::findPhotoshopInstalls({second, first}, "24.2.0"));
  ASSERT_EQ(forward.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(forward.begin(), forward.begin() + 2),
            (std::vector<std::string>{"Adobe Photoshop A+", "Adobe Photoshop B+"}));
  EXPECT_EQ(std::vector<std::string>(backward.begin(), backward.begin() + 2),
            (std::vector<std::string>{"Adobe Photoshop B+", "Adobe Photoshop A+"}));
  // 24.2 equals the minimum 24.2.0 because missing parts count as zero, so C is compatible; 24.1.9
  // is below it.
  EXPECT_EQ(std::vector<std::string>(forward.begin() + 2, forward.begin() + 4),
            (std::vector<std::string>{"Adobe Photoshop C+", "Adobe Photoshop D-"}));
  // A version longer than 127 bytes cannot be read, like a missing one.
  std::vector<std::string> tail(forward.begin() + 4, forward.end());
  // Both have an empty version and thus tie; sorting makes this a check of which bundles are last,
  // not of their order.
  std::sort(tail.begin(), tail.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Adobe Photoshop Empty-", "Adobe Photoshop Long-"}));
}

TEST_F(PluginPackageTest, DefaultSearchRoots) {
  EnvScope env;
  env.set("HOME", "/home/someone");
  EXPECT_EQ(velto::installer::defaultPhotoshopSearchRoots(),
            (std::vector<fs::path>{"/Applications", "/home/someone/Applications"}));
  // With an empty HOME the user folder is left out rather than turned into a relative
  // "Applications" path.
  env.set("HOME", "");
  EXPECT_EQ(velto::installer::defaultPhotoshopSearchRoots(), std::vector<fs::path>{"/Applications"});
}

TEST(VersionTest, Parts) {
  struct Row {
    char const* text;
    std::vector<long> parts;
  };
  // Reading stops at the first character that is neither a digit nor a dot, so "25.1 beta.7" gives
  // 25 and 1, and the 7 is ignored. A part without digits counts as 0, which is why "24." has two
  // parts and "1..2" has three. A number too large for long is capped at LONG_MAX.
  Row const rows[] = {
      {"", {0}},
      {"24.", {24, 0}},
      {"25.1 beta.7", {25, 1}},
      {"v25", {0}},
      {"1..2", {1, 0, 2}},
      {"26.0.1", {26, 0, 1}},
      {"007.08", {7, 8}},
      {"1-rc.5", {1}},
      {"99999999999999999999999", {LONG_MAX}},
  };
  for (Row const& row : rows) EXPECT_EQ(velto::installer::versionParts(row.text), row.parts) << row.text;
}

TEST(VersionTest, Compare) {
  struct Row {
    char const* a;
    char const* b;
    int result;
  };
  // Parts are compared as numbers, so 1.10 is above 1.9 because 10 is above 9. The shorter version
  // is filled up with zeros: 26.0.1 against 26 is decided in the third part, 1 against 0. The
  // result is exactly -1, 0 or 1.
  Row const rows[] = {
      {"26.0.1", "26", 1}, {"", "0.0", 0},          {"24.2", "24.2.0", 0}, {"1.10", "1.9", 1},
      {"1.9", "1.10", -1}, {"24.1.9", "24.2.0", -1}, {"2", "10", -1},      {"25 beta", "25.0", 0},
  };
  for (Row const& row : rows) {
    EXPECT_EQ(velto::installer::compareVersions(row.a, row.b), row.result) << row.a << " vs " << row.b;
  }
}

TEST_F(PluginPackageTest, InstalledVersionVariants) {
  struct Row {
    char const* name;
    char const* registry;  // nullptr: no file
    std::optional<std::string> version;
  };
  // An empty text means the plugin is listed without a version; nullopt means no answer could be
  // read. Entries that are not objects are skipped, but an object with a numeric pluginId ends the
  // lookup with nullopt. That happens only when it comes before the match, because the first match
  // ends the search.
  Row const rows[] = {
      {"no file", nullptr, std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"top level array", R"([{"pluginId":"P","versionString":"1"}])", std::nullopt},
      {"plugins an object", R"({"plugins":{"pluginId":"P"}})", std::nullopt},
      {"listed", R"({"plugins":[1,"x",{"pluginId":"A","versionString":"9"},{"pluginId":"P","versionString":"1.2"}]})",
       "1.2"},
      {"first entry decides", R"({"plugins":[{"pluginId":"P","versionString":"1"},{"pluginId":"P","versionString":"2"}]})",
       "1"},
      {"no versionString", R"({"plugins":[{"pluginId":"P"}]})", ""},
      {"versionString a number", R"({"plugins":[{"pluginId":"P","versionString":2}]})", std::nullopt},
      {"numeric id before", R"({"plugins":[{"pluginId":5},{"pluginId":"P","versionString":"1"}]})", std::nullopt},
      {"numeric id after", R"({"plugins":[{"pluginId":"P","versionString":"1"},{"pluginId":5}]})", "1"},
      {"not listed", R"({"plugins":[{"pluginId":"A","versionString":"1"}]})", std::nullopt},
  };
  for (Row const& row : rows) {
    // Clears the registry of the previous row, without which the "no file" row would start with
    // one.
    fs::remove_all(base());
    if (row.registry != nullptr) writeText(registryFile(base()), row.registry);
    EXPECT_EQ(velto::installer::installedVersion("P", base()), row.version) << row.name;
  }
  EnvScope env;
  env.set("VELTO_UXP_BASE_DIR", base().string());
  // With an empty base path the folder comes from the environment variable. The last row left a
  // registry without P there, so the first answer is nullopt; after the rewrite the 3 shows that
  // this folder is the one being read.
  EXPECT_EQ(velto::installer::installedVersion("P", {}), std::nullopt);
  writeText(registryFile(base()), R"({"plugins":[{"pluginId":"P","versionString":"3"}]})");
  EXPECT_EQ(velto::installer::installedVersion("P", {}), "3");
}

// A file that is there but cannot be read (a folder in its place, no read
// permission) is told apart from a missing one and never throws.
TEST_F(PluginPackageTest, UnreadableFilesAreNamedNotThrown) {
  fs::path const plugin = root_.path() / "plugin";
  // A folder named manifest.json exists but cannot be read as a file, and this holds even for
  // root.
  fs::create_directories(plugin / "manifest.json");
  fs::path unreadable;
  EXPECT_FALSE(velto::installer::readPluginPackage(plugin, &unreadable));
  EXPECT_EQ(unreadable, plugin / "manifest.json");
  // Cleared so that the path from the call above cannot be mistaken for a result of the next one.
  unreadable.clear();
  EXPECT_FALSE(velto::installer::readPluginPackage(root_.path() / "no-such-folder", &unreadable));
  EXPECT_EQ(unreadable, fs::path());

  // In the package search an unreadable candidate gives way to a later one.
  fs::path const bundle = root_.path() / "apps" / "Velto Installer";
  fs::create_directories(bundle / "Contents" / "Resources" / "Plugin" / "manifest.json");
  EXPECT_FALSE(velto::installer::findPluginPackage(bundle, &unreadable));
  EXPECT_EQ(unreadable, bundle / "Contents" / "Resources" / "Plugin" / "manifest.json");
  writePluginFolder(root_.path() / "apps" / "Plugin", "beside", "1");
  unreadable.clear();
  // Once a later candidate is found, the unreadable one before it is no longer reported.
  EXPECT_EQ(velto::installer::findPluginPackage(bundle, &unreadable)->id, "beside");
  EXPECT_EQ(unreadable, fs::path());

  fs::create_directories(registryFile(base()));
  EXPECT_EQ(velto::installer::installedVersion("P", base(), &unreadable), std::nullopt);
  EXPECT_EQ(unreadable, registryFile(base()));
  // An unreadable registry must make the install fail with a reason instead of being treated as an
  // empty one.
  ActionResult const failed = velto::installer::install(*velto::installer::readPluginPackage(root_.path() / "apps" / "Plugin"), base());
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.detail.empty());
  // The folder has to go before a real registry file can be written in its place.
  fs::remove(registryFile(base()));

  fs::path const app = makeBundle(root_.path() / "hosts" / "Adobe Photoshop Folder.app", nullptr);
  fs::create_directories(app / "Contents" / "Info.plist");
  std::vector<PhotoshopInstall> const hosts = velto::installer::findPhotoshopInstalls({root_.path() / "hosts"}, "24.2.0");
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].version, "");
  EXPECT_FALSE(hosts[0].compatible);

  // Without read permission (as a user other than root, who reads everything).
  writeText(registryFile(base()), R"({"plugins":[{"pluginId":"P","versionString":"1"}]})");
  writePluginFolder(root_.path() / "locked", "P", "1");
  // Access is opened for the whole tree first and then taken away from the two files, so the user
  // without root rights can reach them but not read them.
  openToEveryone(root_.path());
  fs::permissions(registryFile(base()), fs::perms::none);
  fs::permissions(root_.path() / "locked" / "manifest.json", fs::perms::none);
  std::string const seen = runWithoutRoot([&] {
    fs::path registry;
    fs::path manifest;
    bool const version = velto::installer::installedVersion("P", base(), &registry).has_value();
    bool const package = velto::installer::readPluginPackage(root_.path() / "locked", &manifest).has_value();
    // All results travel back in the returned text. Two failed reads give "00", followed by the
    // two paths that were reported as unreadable.
    return std::to_string(version) + std::to_string(package) + " " + registry.string() + " " + manifest.string();
  });
  EXPECT_EQ(seen, "00 " + registryFile(base()).string() + " " + (root_.path() / "locked" / "manifest.json").string());
  // With read access restored the same lookup succeeds. The variable still holds the registry path
  // from the earlier failure, so the empty path below shows that installedVersion resets it.
  fs::permissions(registryFile(base()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(velto::installer::installedVersion("P", base(), &unreadable), "1");
  EXPECT_EQ(unreadable, fs::path());
}

TEST_F(PluginPackageTest, Outcomes) {
  fs::path const plugin = root_.path() / "plugin";
  writePluginFolder(plugin, "P", "2.0.0");
  PluginPackage const package = *velto::installer::readPluginPackage(plugin);

  // One call and what it should report: before prepares the disk, install chooses between install
  // and uninstall, and previous is the version expected to have been there.
  struct Step {
    char const* name;
    std::function<void()> before;
    bool install;
    int outcome;
    char const* previous;
  };
  // The previous version comes from the registry, not from folder names. With 1.0.0 registered the
  // result is an update from 1.0.0; with 2.0.0 registered it is a reinstall even though the folder
  // is gone. An old folder without an entry still counts as an update, but its previous version
  // stays empty. The uninstall step then removes the 2.0.0 installed just before, which leaves
  // nothing for the last step.
  Step const steps[] = {
      {"first install", [] {}, true, velto::installer::kOutcomeInstalled, ""},
      {"same version again", [] {}, true, velto::installer::kOutcomeReinstalled, "2.0.0"},
      {"older version registered",
       [&] {
         writeText(registryFile(base()), R"({"plugins":[{"pluginId":"P","versionString":"1.0.0"}]})");
         fs::remove_all(base() / "Plugins" / "External" / "P_2.0.0");
       },
       true,
       velto::installer::kOutcomeUpdated, "1.0.0"},
      {"same version registered, folder gone",
       [&] { fs::remove_all(base() / "Plugins" / "External" / "P_2.0.0"); }, true,
       velto::installer::kOutcomeReinstalled, "2.0.0"},
      {"older folder without entry",
       [&] {
         fs::remove_all(base());
         writePluginFolder(base() / "Plugins" / "External" / "P_1.0.0", "P", "1.0.0");
       },
       true, velto::installer::kOutcomeUpdated, ""},
      {"uninstall", [] {}, false, velto::installer::kOutcomeUninstalled, "2.0.0"},
      {"nothing left", [] {}, false, velto::installer::kOutcomeNothingToUninstall, ""},
  };
  for (Step const& step : steps) {
    step.before();
    ActionResult const result =
        step.install ? velto::installer::install(package, base()) : velto::installer::uninstall(package, base());
    // Finding nothing to uninstall also counts as success; the outcome value alone tells it apart.
    EXPECT_TRUE(result.ok) << step.name << ": " << result.detail;
    EXPECT_EQ(result.outcome, step.outcome) << step.name;
    EXPECT_EQ(result.previousVersion, step.previous) << step.name;
    EXPECT_EQ(result.newVersion, step.install ? "2.0.0" : "") << step.name;
    if (step.install) {
      EXPECT_EQ(result.installDir, base() / "Plugins" / "External" / "P_2.0.0") << step.name;
    }
  }

  // With a plain file as the base, no folder can exist or be created below it, so both directions
  // must fail and give a reason.
  writeText(root_.path() / "file-base", "a file where the base folder should be");
  for (bool const installing : {true, false}) {
    ActionResult const failed = installing ? velto::installer::install(package, root_.path() / "file-base")
                                           : velto::installer::uninstall(package, root_.path() / "file-base");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.outcome, velto::installer::kOutcomeFailed);
    EXPECT_FALSE(failed.detail.empty());
    EXPECT_STREQ(velto::installer::outcomeWord(failed.outcome), "failed");
  }
  EXPECT_STREQ(velto::installer::outcomeWord(velto::installer::kOutcomeNothingToUninstall), "nothing-to-uninstall");
}

}  // namespace
