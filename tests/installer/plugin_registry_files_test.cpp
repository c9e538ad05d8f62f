// The registry file and the files the installer keeps beside it: a PS.json that
// is a link, the backups, and the temporary files of a write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "installer/plugin_export.h"
#include "tests/installer/installer_test_support.h"
#include "tests/support/message_locale_guard.h"

namespace {

using namespace velto::installer::test;
using velto::plugin_export::InstallOptions;
using velto::plugin_export::InstallResult;
using velto::plugin_export::installIntoPhotoshop;
using velto::plugin_export::UninstallResult;
using velto::plugin_export::uninstallFromPhotoshop;
using json = nlohmann::json;

constexpr char kForeignRegistry[] = R"({"plugins":[{"pluginId":"A"}]})";

class PluginRegistryFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velto::plugin_export::setMessageLanguage("en");
    writePluginFolder(pluginDir(), "P", "1.2.0");
    fs::create_directories(registryFolder());
  }
  void TearDown() override { velto::plugin_export::setMessageLanguage("de"); }

  fs::path base() const { return root_.path() / "uxp"; }
  fs::path external() const { return base() / "Plugins" / "External"; }
  fs::path pluginDir() const { return root_.path() / "plugin"; }
  fs::path registry() const { return registryFile(base()); }
  fs::path registryFolder() const { return registry().parent_path(); }
  fs::path elsewhere() const { return root_.path() / "elsewhere"; }

  InstallOptions options() const {
    InstallOptions o;
    o.uxpBaseDir = base();
    return o;
  }

  // The "pluginId"s the registry file at `file` lists.
  static std::vector<std::string> registeredIds(fs::path const& file) {
    json const registry = json::parse(readTextFile(file));
    std::vector<std::string> ids;
    for (json const& entry : registry.at("plugins")) ids.push_back(entry.at("pluginId"));
    return ids;
  }

  TempFolder root_{"registry-files"};
};

struct LinkCase {
  char const* name;
  bool targetExists;  // false: the link dangles, its target's folder exists
  bool relative;
  bool chain;  // a link to a link to the file
};

class RegistryLinkTest : public PluginRegistryFilesTest, public ::testing::WithParamInterface<LinkCase> {};

// A PS.json that is a link is read and written at the file it leads to: the
// link stays, the file it names holds the new registry, and a dangling link's
// target is where the registry is made.
TEST_P(RegistryLinkTest, TheLinkStaysAndItsTargetIsTheRegistry) {
  LinkCase const& c = GetParam();
  fs::path const target = elsewhere() / "PS-real.json";
  fs::create_directories(elsewhere());
  if (c.targetExists) writeText(target, kForeignRegistry);
  fs::path first;
  if (c.chain) {
    fs::create_symlink(c.relative ? fs::path("PS-real.json") : target, elsewhere() / "PS-link.json");
    first = elsewhere() / "PS-link.json";
  } else {
    first = c.relative ? fs::path("../../../elsewhere/PS-real.json") : target;
  }
  fs::create_symlink(first, registry());
  // What a write killed part way left where the write goes: beside the target.
  writeText(elsewhere() / "PS.json.tmp-velto-1700000000000", "{\"plug");

  InstallResult const installed = installIntoPhotoshop(pluginDir(), options());
  ASSERT_TRUE(installed.ok) << installed.error;
  EXPECT_EQ(installed.registryPath, registry());
  EXPECT_TRUE(fs::is_symlink(registry()));
  EXPECT_EQ(fs::read_symlink(registry()), first);
  std::vector<std::string> expected = c.targetExists ? std::vector<std::string>{"A", "P"} : std::vector<std::string>{"P"};
  EXPECT_EQ(registeredIds(target), expected);
  if (c.targetExists) {
    EXPECT_EQ(readTextFile(installed.backupPath), kForeignRegistry);
  }
  for (std::string const& name : folderEntries(elsewhere())) {
    EXPECT_EQ(name.find(".tmp-velto-"), std::string::npos) << name;
  }

  UninstallResult const removed = uninstallFromPhotoshop("P", options());
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_TRUE(fs::is_symlink(registry()));
  expected.pop_back();
  EXPECT_EQ(registeredIds(target), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistryLinkTest,
                         ::testing::Values(LinkCase{"ToAFile", true, false, false},
                                           LinkCase{"Relative", true, true, false},
                                           LinkCase{"Chain", true, false, true},
                                           LinkCase{"Dangling", false, false, false},
                                           LinkCase{"DanglingChain", false, true, true}),
                         [](::testing::TestParamInfo<LinkCase> const& info) { return std::string(info.param.name); });

// A link loop is no missing registry: the install and the uninstall refuse it
// in one line and write nothing.
TEST_F(PluginRegistryFilesTest, ALinkLoopIsRefused) {
  fs::create_symlink(registryFolder() / "loop.json", registry());
  fs::create_symlink(registry(), registryFolder() / "loop.json");
  writePluginFolder(external() / "P_1.0.0", "P", "1.0.0");
  std::string const reason = " (" + std::error_code(ELOOP, std::generic_category()).message() + ")";
  for (char const* lang : {"en", "de"}) {
    velto::plugin_export::setMessageLanguage(lang);
    std::string const expected =
        (std::string(lang) == "en" ? "PS.json cannot be replaced: " : "PS.json kann nicht ersetzt werden: ") +
        registry().string() + reason;
    InstallResult const installed = installIntoPhotoshop(pluginDir(), options());
    EXPECT_FALSE(installed.ok);
    EXPECT_EQ(installed.error, expected);
    UninstallResult const removed = uninstallFromPhotoshop("P", options());
    EXPECT_FALSE(removed.ok);
    EXPECT_EQ(removed.error, expected);
  }
  EXPECT_EQ(folderEntries(registryFolder()), (std::vector<std::string>{"PS.json", "loop.json"}));
  EXPECT_TRUE(fs::is_symlink(registry()));
  EXPECT_EQ(folderEntries(external()), std::vector<std::string>{"P_1.0.0"});
}

// A FIFO at the end of the link is no registry to read or to replace: refused
// at once instead of waiting for a writer that never comes.
TEST_F(PluginRegistryFilesTest, AFifoIsNoRegistry) {
  velto::testing::MessageLocaleGuard const english(velto::core::MessageLocale::English);
  fs::create_directories(elsewhere());
  ASSERT_EQ(::mkfifo((elsewhere() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(elsewhere() / "fifo", registry());
  InstallResult const installed = installIntoPhotoshop(pluginDir(), options());
  EXPECT_FALSE(installed.ok);
  EXPECT_EQ(installed.error, "PS.json cannot be replaced: " + registry().string() + " (not a file but a FIFO)");
  EXPECT_TRUE(fs::is_fifo(elsewhere() / "fifo"));
  EXPECT_EQ(folderEntries(external()), std::vector<std::string>{});
}

// The installer keeps the newest ten of its backups and removes the temporary
// files a killed write left; names that only look like its own stay.
TEST_F(PluginRegistryFilesTest, OwnLeftoversBesideTheRegistryAreTidied) {
  writeText(registry(), kForeignRegistry);
  std::vector<std::string> expected;
  for (int i = 0; i < 14; ++i) {
    std::string const name = "PS.json.bak-velto-" + std::to_string(1000 + i);
    writeText(registryFolder() / name, kForeignRegistry);
    if (i >= 5) expected.push_back(name);  // nine of them stay, with the new one ten
  }
  std::vector<std::string> const foreign = {
      "PS.json.bak-velto-0999",   "PS.json.bak-velto-12x",  "PS.json.bak-velto-", "PS.json.tmp-velto-5.keep",
      "PS.json.tmp-velto-",       "other.json.tmp-velto-7", "PS.json.tmp-velto-8", "PS.json.tmp-velto-9",
      "PS.json.tmp-velto-0123"};
  for (std::string const& name : foreign) {
    if (name == "PS.json.tmp-velto-8") {
      fs::create_directories(registryFolder() / name);  // not a file
    } else if (name == "PS.json.tmp-velto-9") {
      fs::create_symlink(registry(), registryFolder() / name);  // not a file of its own
    } else {
      writeText(registryFolder() / name, "kept");
    }
  }
  writeText(registryFolder() / "PS.json.tmp-velto-1700000000000", "{\"plug");  // a killed write's
  writeText(registryFolder() / "PS.json.tmp-velto-5", "");

  InstallResult const result = installIntoPhotoshop(pluginDir(), options());
  ASSERT_TRUE(result.ok) << result.error;
  expected.push_back(result.backupPath.filename().string());
  expected.insert(expected.end(), foreign.begin(), foreign.end());
  expected.push_back("PS.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folderEntries(registryFolder()), expected);
  for (std::string const& name : foreign) {
    if (name != "PS.json.tmp-velto-8" && name != "PS.json.tmp-velto-9") {
      EXPECT_EQ(readTextFile(registryFolder() / name), "kept") << name;
    }
  }

  // Run after run, the backups stay at ten.
  for (int run = 0; run < 3; ++run) {
    EXPECT_TRUE(uninstallFromPhotoshop("P", options()).ok);
    EXPECT_TRUE(installIntoPhotoshop(pluginDir(), options()).ok);
  }
  std::size_t own = 0;
  for (fs::path const& backup : registryBackups(base())) {
    std::string const digits = backup.filename().string().substr(std::string("PS.json.bak-velto-").size());
    if (!digits.empty() && digits[0] != '0' && digits.find_first_not_of("0123456789") == std::string::npos) ++own;
  }
  EXPECT_EQ(own, 10u);
}

// A backup the disk has no room for leaves no file behind, so failed runs push
// out none of the backups made before them; what such a backup left with an
// earlier installer (an empty file, a cut one) counts for nothing and goes.
TEST_F(PluginRegistryFilesTest, FailedBackupsPushOutNoWholeOnes) {
  std::string const registryText = R"({"plugins":[{"pluginId":"A","notes":")" + std::string(4000, 'x') + R"("}]})";
  writeText(registry(), registryText);
  std::vector<std::string> whole;
  for (int i = 0; i < 10; ++i) {
    whole.push_back("PS.json.bak-velto-" + std::to_string(1700000000000 + i));
    writeText(registryFolder() / whole.back(), registryText);
  }
  std::vector<std::string> const cut = {"PS.json.bak-velto-1700000000100", "PS.json.bak-velto-1700000000101"};
  writeText(registryFolder() / cut[0], "");
  writeText(registryFolder() / cut[1], registryText.substr(0, 1000));
  std::vector<std::string> const before = folderEntries(registryFolder());

  for (bool const uninstall : {true, false, true}) {
    std::string const outcome = runOnAFullDisk(2048, [&] {
      if (uninstall) {
        UninstallResult const result = uninstallFromPhotoshop("P", options());
        return result.ok ? std::string("ok") : result.error;
      }
      InstallResult const result = installIntoPhotoshop(pluginDir(), options());
      return result.ok ? std::string("ok") : result.error;
    });
    EXPECT_EQ(outcome.rfind("Could not back up PS.json: " + registry().string() + ".bak-velto-", 0), 0u) << outcome;
    EXPECT_EQ(folderEntries(registryFolder()), before);
  }
  EXPECT_EQ(readTextFile(registry()), registryText);

  // With room again: the ten newest whole backups stay, the new one among them.
  InstallResult const result = installIntoPhotoshop(pluginDir(), options());
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(readTextFile(result.backupPath), registryText);
  std::vector<std::string> expected(whole.begin() + 1, whole.end());
  expected.push_back(result.backupPath.filename().string());
  expected.push_back("PS.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folderEntries(registryFolder()), expected);
}

}  // namespace
