// One installer at a time per base folder: a second one, in another process,
// waits for the first and, when it does not finish in time, fails in one line
// without touching anything.
#include <gtest/gtest.h>

#include <thread>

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

// Each test starts with version 1.1.0 of plugin P installed and registered under the base folder,
// and 1.2.0 waiting in a separate source folder. The folder names under External then show the
// result: P_1.1.0 means untouched, P_1.2.0 means replaced.
class PluginLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velto::plugin_export::setMessageLanguage("en");
    writePluginFolder(pluginDir(), "P", "1.2.0");
    writePluginFolder(external() / "P_1.1.0", "P", "1.1.0");
    writeText(registryFile(base()), R"({"plugins":[{"pluginId":"P","path":"$localPlugins/External/P_1.1.0"}]})");
  }
  // The message language outlives a test, so it is set back here and does not leak into the next
  // one.
  void TearDown() override { velto::plugin_export::setMessageLanguage("de"); }

  fs::path base() const { return root_.path() / "uxp"; }
  fs::path external() const { return base() / "Plugins" / "External"; }
  fs::path pluginDir() const { return root_.path() / "plugin"; }

  InstallOptions options() const {
    InstallOptions o;
    o.uxpBaseDir = base();
    return o;
  }

  TempFolder root_{"lock"};
};

TEST_F(PluginLockTest, ASecondInstallerFailsWhileTheFirstWorks) {
  std::string const registryBefore = readTextFile(registryFile(base()));
  LockHolder holder(base());
  ASSERT_TRUE(holder.held());
  // Both calls in both rows run into the held lock, so this wait is spent four times.
  LockWaitScope const shortWait(std::chrono::milliseconds(50));
  struct Row {
    char const* lang;
    char const* message;
  };
  for (Row const row : {Row{"en", "Another installer is working in this folder: "},
                        Row{"de", "Ein anderer Installer arbeitet gerade in diesem Ordner: "}}) {
    velto::plugin_export::setMessageLanguage(row.lang);
    InstallResult const installed = installIntoPhotoshop(pluginDir(), options());
    EXPECT_FALSE(installed.ok);
    EXPECT_EQ(installed.error, row.message + base().string());
    UninstallResult const removed = uninstallFromPhotoshop("P", options());
    EXPECT_FALSE(removed.ok);
    EXPECT_EQ(removed.error, row.message + base().string());
  }
  // After four refused calls the folder list, the registry text and the absence of backups must
  // all be as they were.
  EXPECT_EQ(folderEntries(external()), std::vector<std::string>{"P_1.1.0"});
  EXPECT_EQ(readTextFile(registryFile(base())), registryBefore);
  EXPECT_TRUE(registryBackups(base()).empty());

  // The short wait still applies to the next install; the released lock is what lets it succeed.
  holder.letGo();
  InstallResult const after = installIntoPhotoshop(pluginDir(), options());
  EXPECT_TRUE(after.ok) << after.error;
  EXPECT_EQ(folderEntries(external()), std::vector<std::string>{"P_1.2.0"});
}

// The second installer waits while the first works and goes on once it is done.
TEST_F(PluginLockTest, TheSecondWaitsForTheFirst) {
  LockHolder holder(base());
  ASSERT_TRUE(holder.held());
  // Two minutes is far above the 100 ms the lock stays held, so a slow machine does not turn the
  // wait into a timeout.
  LockWaitScope const longWait(std::chrono::minutes(2));
  // The thread borrows holder by reference and must be joined before holder goes out of scope.
  // Destroying a joinable std::thread ends the program, so nothing between here and the join may
  // return early, which rules out ASSERT macros.
  std::thread finisher([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.letGo();
  });
  InstallResult const installed = installIntoPhotoshop(pluginDir(), options());
  finisher.join();
  EXPECT_TRUE(installed.ok) << installed.error;
  EXPECT_EQ(folderEntries(external()), std::vector<std::string>{"P_1.2.0"});
}

}  // namespace
