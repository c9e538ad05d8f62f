// The Linux layers the installer stands on: the process table, the preferred
// language, bundle property lists and the per-user folders.
#include <gtest/gtest.h>

#include "platform/home_folder.h"
#include "platform/preferred_language.h"
#include "platform/property_list.h"
#include "platform/running_processes.h"
#include "tests/installer/installer_test_support.h"

namespace {

using namespace velto::installer::test;

// The table is built in two steps: first only entries that must not count, then one that must.
// Each decoy holds the searched name, so the first check passes only if the folder name alone
// rules it out.
TEST(RunningProcessesTest, FakeProcessTable) {
  TempFolder const proc("proc");
  writeText(proc.path() / "17" / "comm", "bash\n");
  writeText(proc.path() / "self" / "comm", "Photoshop\n");  // not a process id
  writeText(proc.path() / "0" / "comm", "Photoshop\n");     // not a process
  fs::create_directories(proc.path() / "23");               // ended meanwhile: no comm
  // Starts with a digit but is not a number throughout; a parse that stopped at the first
  // non-digit would take it for process 4.
  writeText(proc.path() / "4x" / "comm", "Photoshop\n");
  EXPECT_FALSE(velto::platform::anyProcessNameContains("Photoshop", proc.path().string()));
  // The name only has to contain the searched text, so the leading "Adobe " does not prevent a
  // match.
  writeText(proc.path() / "4242" / "comm", "Adobe Photoshop\n");
  EXPECT_TRUE(velto::platform::anyProcessNameContains("Photoshop", proc.path().string()));
  EXPECT_FALSE(velto::platform::anyProcessNameContains("photoshop", proc.path().string()));
  // A table that cannot be opened counts as no match.
  EXPECT_FALSE(velto::platform::anyProcessNameContains("Photoshop", (proc.path() / "missing").string()));
}

// The real table, with a process of a name no other program on the machine has.
TEST(RunningProcessesTest, RealProcessTable) {
  TempFolder const folder("proc_real");
  // With a seven-digit process id the name has 6 + 7 = 13 bytes. A longer one would be cut by the
  // kernel and never found whole.
  std::string const name = "vtproc" + std::to_string(::getpid());  // within the kernel's 15 bytes
  // Checked before the start, so that the later match can only come from the process started here.
  EXPECT_FALSE(velto::platform::anyProcessNameContains(name));
  {
    // The inner block ends this object's life before the last check, which expects the name to be
    // gone by then.
    RunningProcess const process(folder.path(), name);
    ASSERT_TRUE(process.started());
    EXPECT_TRUE(velto::platform::anyProcessNameContains(name));
  }
  EXPECT_FALSE(velto::platform::anyProcessNameContains(name));
}

// The first variable that is set and not empty decides, in the order of the fields below. "C" or
// "POSIX" there gives an empty result and ends the search: LC_ALL=POSIX hides LANG=de_DE. From a
// LANGUAGE list such as "de:en" only the first entry is returned.
TEST(PreferredLanguageTest, EnvironmentOrder) {
  struct Row {
    // In all four inputs nullptr means unset, while "" means set but empty.
    char const* language;
    char const* lcAll;
    char const* lcMessages;
    char const* lang;
    char const* expected;
  };
  Row const rows[] = {
      {"de:en", "en_US.UTF-8", nullptr, nullptr, "de"},
      {"", "de_CH.UTF-8", "en_GB", "en_US", "de_CH.UTF-8"},
      {nullptr, nullptr, "de_AT.UTF-8", "en_US", "de_AT.UTF-8"},
      {nullptr, nullptr, nullptr, "en_US.UTF-8", "en_US.UTF-8"},
      {nullptr, nullptr, nullptr, "C", ""},
      {nullptr, "POSIX", nullptr, "de_DE", ""},
      {nullptr, nullptr, nullptr, nullptr, ""},
  };
  for (Row const& row : rows) {
    EnvScope env;
    // Each row sets or clears all four variables, so neither the machine's own locale nor an
    // earlier row can decide the result.
    env.set("LANGUAGE", row.language ? std::optional<std::string>(row.language) : std::nullopt);
    env.set("LC_ALL", row.lcAll ? std::optional<std::string>(row.lcAll) : std::nullopt);
    env.set("LC_MESSAGES", row.lcMessages ? std::optional<std::string>(row.lcMessages) : std::nullopt);
    env.set("LANG", row.lang ? std::optional<std::string>(row.lang) : std::nullopt);
    EXPECT_EQ(velto::platform::preferredLanguage(), row.expected) << row.expected;
  }
}

TEST(PropertyListTest, XmlAndBinaryLists) {
  std::string const data = std::string(VELTO_INSTALLER_TEST_DATA) + "/plists/";
  char const* key = "CFBundleShortVersionString";
  EXPECT_EQ(velto::platform::propertyListString(readTextFile(data + "xml-26.0.plist"), key), "26.0");
  EXPECT_EQ(velto::platform::propertyListString(readTextFile(data + "binary-25.1.0.plist"), key), "25.1.0");
  // A second key from the same binary list shows that the value is looked up by its key.
  EXPECT_EQ(velto::platform::propertyListString(readTextFile(data + "binary-25.1.0.plist"), "CFBundleName"),
            "Adobe Photoshop 2024");
  struct Row {
    char const* name;
    // Holds its own length, since the cut binary list may contain zero bytes that would end a
    // plain C string.
    std::string bytes;
  };
  // The last row loses the end of the file, where a binary list keeps the trailer needed to locate
  // its objects.
  Row const rows[] = {
      {"empty", ""},
      {"garbage", "not a property list"},
      {"array at the top", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>26.0</string></array></plist>"},
      {"key missing", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Other</key><string>1</string></dict></plist>"},
      {"not a string", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
                       "<integer>26</integer></dict></plist>"},
      {"cut binary", readTextFile(data + "binary-25.1.0.plist").substr(0, 40)},
  };
  // Unreadable data, a missing key and a value of another type all give the same result: no value.
  for (Row const& row : rows) EXPECT_FALSE(velto::platform::propertyListString(row.bytes, key)) << row.name;
}

TEST(UserFoldersTest, DataAndCacheFolders) {
  EnvScope env;
  env.set("HOME", "/home/someone");
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("XDG_CACHE_HOME", std::nullopt);
  EXPECT_EQ(velto::platform::userDataFolder("VELTO"), "/home/someone/.local/share/VELTO");
  EXPECT_EQ(velto::platform::userCacheFolder("VELTO"), "/home/someone/.cache/VELTO");
  // The trailing slash must not be doubled when the name is appended.
  env.set("XDG_DATA_HOME", "/data/");
  env.set("XDG_CACHE_HOME", "/scratch/cache");
  EXPECT_EQ(velto::platform::userDataFolder("Orbisal Velto"), "/data/Orbisal Velto");
  EXPECT_EQ(velto::platform::userCacheFolder("VELTO"), "/scratch/cache/VELTO");
  // Relative values are not base folders.
  env.set("XDG_DATA_HOME", "relative/data");
  // Empty is treated like unset, so the default below HOME applies.
  env.set("XDG_CACHE_HOME", "");
  EXPECT_EQ(velto::platform::userDataFolder("VELTO"), "/home/someone/.local/share/VELTO");
  EXPECT_EQ(velto::platform::userCacheFolder("VELTO"), "/home/someone/.cache/VELTO");
  // Without HOME the user database names the home folder.
  env.set("HOME", "");
  // May be empty when the database gives no home; the data folder is then empty too, not a path
  // starting at the root. The XDG values set above are still unusable here, so the defaults apply.
  std::string const home = velto::platform::userHomeFolder();
  EXPECT_EQ(velto::platform::homeFolder(), home);
  EXPECT_EQ(velto::platform::userDataFolder("VELTO"), home.empty() ? "" : home + "/.local/share/VELTO");
}

}  // namespace
