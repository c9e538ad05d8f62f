// The installer program itself: exit codes, output lines and files, started as a
// separate process with a temporary home folder and no network.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/file.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "installer/command_line.h"
#include "platform/running_processes.h"
#include "tests/installer/installer_test_support.h"
#include "tests/installer/window_test_support.h"

namespace {

using namespace velto::installer::test;

// What one finished run left behind. The code stays -1 when the program could not be started or
// was ended by a signal, a value that no test here expects, so both cases show up as a failed
// comparison.
struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

// The umlaut is spelled as its two UTF-8 bytes, so the comparison does not depend on the source
// file's encoding. The escape ends before the "u", which is not a hexadecimal digit, so the
// literal needs no split here.
constexpr char kHostRunningDe[] = "Fehler: Photoshop l\xC3\xA4uft, bitte zuerst beenden\n";

// GoogleTest builds a new fixture for each test, so every test gets its own temporary folder,
// process table and program path. run() starts the program and waits; start() and finish() are its
// two halves, for a test that needs two runs to overlap. Tests describe the situation through
// files below root_ and entries in processes_, then judge the program by its exit code, its two
// output streams and what lies on disk.
class InstallerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home folder must exist, but the base folder is deliberately not made here: several tests
    // check whether the program created anything below it.
    fs::create_directories(home());
    writePluginFolder(plugin(), "com.velto.panel", "1.2.0");
    // Written after the package folder, so this text is the manifest that counts. It asks for host
    // version 25.0, which is why a host at 24.5 is reported as too-old in StatusLines.
    writeText(plugin() / "manifest.json",
              R"({"id":"com.velto.panel","name":"Velto","version":"1.2.0","host":{"app":"PS","minVersion":"25.0"}})");
  }

  fs::path home() const { return root_.path() / "home"; }
  fs::path plugin() const { return root_.path() / "plugin"; }
  fs::path base() const { return root_.path() / "uxp"; }

  // Runs the program with `language` as the system's preferred language and the
  // extra environment given, under `wrapper` (a program and its arguments) when
  // one is given. There is no display.
  ProgramRun run(std::vector<std::string> const& args, std::string const& language = "en_US.UTF-8",
                 std::map<std::string, std::string> const& extra = {}, std::vector<std::string> const& wrapper = {}) {
    // Blocks until the program has ended. A test that must do something while the program runs has
    // to use start() and finish() itself.
    return finish(start(args, language, extra, wrapper));
  }

  // A started run of the program, finished by finish().
  struct Started {
    // -1 means the program was not started; finish() then skips the wait and reports code -1.
    pid_t pid = -1;
    fs::path outFile;
    fs::path errFile;
  };

  // Starts the program as run() does and returns without waiting for it.
  Started start(std::vector<std::string> const& args, std::string const& language = "en_US.UTF-8",
                std::map<std::string, std::string> const& extra = {}, std::vector<std::string> const& wrapper = {}) {
    // This map becomes the program's whole environment; nothing is inherited from the test's own.
    // A LANGUAGE, DISPLAY or VELTO_UXP_BASE_DIR set on the machine therefore cannot change a
    // result.
    std::map<std::string, std::string> environment{
        {"HOME", home().string()},
        {"PATH", "/usr/bin:/bin"},
        {"LANG", language},
        // No network: the model list address is a closed local port.
        {"VELTO_MODEL_LIST_URL", "http://127.0.0.1:9/models/models.json"},
        // The host check sees only this test's processes.
        {"VELTO_TEST_PROCESS_TABLE", processes_.path().string()},
    };
    // A sanitized build's program reads the same sanitizer settings as the tests.
    for (char const* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      // A setting that is not set here stays absent for the program too, instead of arriving as an
      // empty value.
      if (char const* value = std::getenv(name)) environment[name] = value;
    }
    // Applied last, so a test can replace a default above as well as add a variable. An empty
    // value is passed on as "NAME=", which BaseFolderFromTheEnvironment relies on.
    for (auto const& [name, value] : extra) environment[name] = value;
    std::vector<std::string> envText;
    for (auto const& [name, value] : environment) envText.push_back(name + "=" + value);
    // The pointers are taken after envText is complete: a later push_back could move the strings
    // and leave them dangling. envText must also outlive the spawn call, and the list must end in
    // a null pointer.
    std::vector<char*> envp;
    for (std::string& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);

    // With a wrapper, the wrapper is what gets spawned and the installer becomes one of its
    // arguments. {"/usr/bin/xvfb-run", "-a"} with {"--cli", "status"} gives the argument list:
    // xvfb-run, -a, installer, --cli, status. Without one, the installer's path is simply argument
    // zero.
    std::string const program = wrapper.empty() ? program_ : wrapper.front();
    std::vector<std::string> argText = wrapper;
    argText.push_back(program_);
    argText.insert(argText.end(), args.begin(), args.end());
    // The same two steps as for the environment: all strings first, then pointers into them,
    // closed by a null pointer.
    std::vector<char*> argv;
    for (std::string& text : argText) argv.push_back(text.data());
    argv.push_back(nullptr);

    Started started;
    // The running number gives every start its own pair of files, so two programs alive at the
    // same time do not write over each other's output.
    std::string const number = std::to_string(runs_++);
    started.outFile = root_.path() / ("stdout-" + number + ".txt");
    started.errFile = root_.path() / ("stderr-" + number + ".txt");
    // Output goes to files, not pipes: nobody reads until finish(), and a program that filled a
    // pipe in the meantime would block for good. The files are opened in the child, as its
    // descriptors 1 and 2.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, started.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, started.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawnp returns an error number instead of setting errno, and the process id is not
    // defined after a failure, so it is put back to -1 for finish().
    if (::posix_spawnp(&started.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      started.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return started;
  }

  // Call it once for each start(). It waits first and reads afterwards, because the output files
  // are complete only when the program has ended.
  ProgramRun finish(Started const& started) {
    ProgramRun result;
    if (started.pid > 0) {
      int status = 0;
      ::waitpid(started.pid, &status, 0);
      // WEXITSTATUS has a meaning only after a normal exit. A crash or another signal becomes -1
      // instead of an accidental exit code.
      result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    result.out = readTextFile(started.outFile);
    result.err = readTextFile(started.errFile);
    // The error code overload keeps a file that is missing, as after a failed start, from throwing
    // and ending the test.
    std::error_code ignored;
    fs::remove(started.outFile, ignored);
    fs::remove(started.errFile, ignored);
    return result;
  }

  // Takes the arguments by value and appends to its own copy, so callers can reuse their list. The
  // options land behind the command: {"--cli", "status"} becomes --cli status --plugin <folder>
  // --uxp-base-dir <folder>.
  std::vector<std::string> withPlugin(std::vector<std::string> args) const {
    args.insert(args.end(), {"--plugin", plugin().string(), "--uxp-base-dir", base().string()});
    return args;
  }

  TempFolder root_{"program"};
  // Counts starts, not finished runs; start() uses it to name the output files.
  int runs_ = 0;
  FakeProcessTable processes_;
  // Not const, because ShippedProgramReadsTheMachinesProcessTable puts another build in its place
  // before it calls run().
  std::string program_ = VELTO_INSTALLER_PROGRAM;  // the tests' build, which takes the table above
};

// The full output is compared once, which fixes the order of the lines and rules out extra ones.
// Later calls look for the one line that a changed registry affects.
TEST_F(InstallerProgramTest, StatusLines) {
  // The program finds the host through HOME, below its Applications folder. The status line shows
  // the bundle's name without ".app", followed by the version string from Info.plist.
  fs::path const app = home() / "Applications" / "Adobe Photoshop 2025.app";
  writeText(app / "Contents" / "Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
            "<string>24.5</string></dict></plist>");
  ProgramRun const status = run(withPlugin({"--cli", "status"}));
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.err, "");
  EXPECT_EQ(status.out,
            "plugin: Velto 1.2.0 (com.velto.panel)\n"
            "installed: none\n"
            "photoshop-running: no\n"
            "photoshop: Adobe Photoshop 2025 24.5 too-old\n");

  // An entry with an empty version counts as not installed. The search text starts with a line
  // break, so it matches a line of its own and not the tail of another.
  writeText(registryFile(base()), R"({"plugins":[{"pluginId":"com.velto.panel","versionString":""}]})");
  EXPECT_NE(run(withPlugin({"--cli", "status"})).out.find("\ninstalled: none\n"), std::string::npos);
  writeText(registryFile(base()), R"({"plugins":[{"pluginId":"com.velto.panel","versionString":"1.1.0"}]})");
  EXPECT_NE(run(withPlugin({"--cli", "status"})).out.find("installed: 1.1.0\n"), std::string::npos);
}

// The steps build on each other in one base folder: what a step prints depends on what the step
// before it registered, so their order must not change.
TEST_F(InstallerProgramTest, InstallUpdateUninstall) {
  struct Step {
    char const* command;
    char const* version;  // plug-in version before the step
    char const* out;
  };
  // The package's version against the registered one decides the word: nothing registered gives
  // "installed", 1.2.0 over 1.2.0 "reinstalled", 1.3.0 over 1.2.0 "updated". Removing something
  // that is not there still ends with code 0.
  Step const steps[] = {
      {"install", "1.2.0", "installed version=1.2.0\n"},
      {"install", "1.2.0", "reinstalled previous=1.2.0 version=1.2.0\n"},
      {"install", "1.3.0", "updated previous=1.2.0 version=1.3.0\n"},
      {"uninstall", "1.3.0", "uninstalled previous=1.3.0\n"},
      {"uninstall", "1.3.0", "nothing-to-uninstall\n"},
  };
  for (Step const& step : steps) {
    // Only the manifest changes between steps, which is enough to make the package a different
    // version to the installer.
    writeText(plugin() / "manifest.json",
              std::string(R"({"id":"com.velto.panel","name":"Velto","version":")") + step.version + R"("})");
    ProgramRun const result = run(withPlugin({"--cli", step.command}));
    EXPECT_EQ(result.code, 0) << step.out << result.err;
    EXPECT_EQ(result.out, step.out);
    EXPECT_EQ(result.err, "");
  }
  // Also shows that the update to 1.3.0 took the 1.2.0 folder away, as the uninstall names just
  // 1.3.0.
  EXPECT_TRUE(folderEntries(base() / "Plugins" / "External").empty());
}

// A mistyped base folder holds no registry: the status and an uninstall say
// there is nothing, and leave no folder behind at the typo.
TEST_F(InstallerProgramTest, ABaseFolderWithoutARegistryIsLeftAsItIs) {
  // Two cases with the same expected answer: a folder that does not exist and one that exists but
  // is empty.
  fs::path const typo = root_.path() / "uxq";
  fs::path const empty = root_.path() / "empty";
  fs::create_directories(empty);
  for (fs::path const& folder : {typo, empty}) {
    std::vector<std::string> const args = {"--plugin", plugin().string(), "--uxp-base-dir", folder.string(),
                                           "--ignore-photoshop", "--cli"};
    std::vector<std::string> status = args;
    status.push_back("status");
    ProgramRun const shown = run(status);
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_NE(shown.out.find("\ninstalled: none\n"), std::string::npos) << shown.out;
    std::vector<std::string> uninstall = args;
    uninstall.push_back("uninstall");
    ProgramRun const removed = run(uninstall);
    EXPECT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(removed.out, "nothing-to-uninstall\n");
    EXPECT_EQ(removed.err, "");
  }
  // Checked after both commands. The missing folder must still be missing, and the empty one must
  // have gained neither a registry nor a file or folder used for locking.
  EXPECT_FALSE(fs::exists(typo));
  EXPECT_EQ(folderEntries(empty), std::vector<std::string>{});
}

TEST_F(InstallerProgramTest, FailedInstallInBothLanguages) {
  // A plain file stands where the base folder should be. Creating a folder below it fails for
  // every user, root included, which a folder without write permission would not guarantee.
  writeText(root_.path() / "not-a-folder", "x");
  std::vector<std::string> const args = {"--cli", "install", "--plugin", plugin().string(), "--uxp-base-dir",
                                         (root_.path() / "not-a-folder").string()};
  std::string const external = (root_.path() / "not-a-folder" / "Plugins" / "External").string();
  // "--lang en" on a German system switches the installation's messages too.
  std::vector<std::string> englishArgs = args;
  // Both runs get a German system, so the English message can come only from the option, and the
  // second run shows what the system's language alone gives.
  englishArgs.insert(englishArgs.end(), {"--lang", "en"});
  ProgramRun const english = run(englishArgs, "de_DE.UTF-8");
  EXPECT_EQ(english.code, 1);
  EXPECT_EQ(english.out, "");
  EXPECT_EQ(english.err, "failed: Could not create Plugins/External: " + external + "\n");
  ProgramRun const german = run(args, "de_DE.UTF-8");
  EXPECT_EQ(german.code, 1);
  EXPECT_EQ(german.err, "failed: Konnte Plugins/External nicht anlegen: " + external + "\n");
}

TEST_F(InstallerProgramTest, NoPackage) {
  struct Row {
    std::vector<std::string> args;
    char const* language;
    char const* err;
  };
  // The "empty" folder is never created here, so the package is missing altogether. The last row
  // fixes the order of the checks: an unknown command would give 64, but the package is looked for
  // first and its absence gives 2.
  Row const rows[] = {
      {{"--cli", "status", "--plugin", (root_.path() / "empty").string()}, "en_US.UTF-8", "error: plugin not found\n"},
      {{"--cli", "status", "--plugin", (root_.path() / "empty").string()}, "de_DE.UTF-8",
       "Fehler: Plugin nicht gefunden\n"},
      // Without a package even an unknown command ends here.
      {{"--cli", "bogus", "--plugin", (root_.path() / "empty").string()}, "en_US.UTF-8", "error: plugin not found\n"},
  };
  for (Row const& row : rows) {
    ProgramRun const result = run(row.args, row.language);
    EXPECT_EQ(result.code, 2) << row.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, row.err);
  }
  // Without --plugin the package beside the program is used; an empty one is
  // refused (see RefusedArgumentsTouchNothing).
  ProgramRun const beside = run({"--cli", "status"});
  EXPECT_EQ(beside.code, 0) << beside.err;
  // rfind with position 0 returns 0 only when the text starts with the given string. Name, version
  // and id are those of the package the build made, not the one from SetUp().
  EXPECT_EQ(beside.out.rfind(std::string("plugin: Velto ") + VELTO_VERSION + " (" + VELTO_PLUGIN_ID + ")\n", 0), 0u)
      << beside.out;
}

// The package the build lays out beside the program, installed with no options
// into the host folders of the user's home, then reinstalled and removed; the
// files and the registry are checked after each step.
TEST_F(InstallerProgramTest, BuiltPackageIntoTheHostFoldersOfTheHome) {
  fs::path const app = home() / "Applications" / "Adobe Photoshop 2025.app";
  writeText(app / "Contents" / "Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
            "<string>26.0</string></dict></plist>");
  // Id and version come from the build, so the expected folder name and registry entry follow a
  // new version without a change here.
  std::string const id = VELTO_PLUGIN_ID;
  std::string const version = VELTO_VERSION;
  std::string const folderName = id + "_" + version;
  // The folder the program picks when neither --uxp-base-dir nor VELTO_UXP_BASE_DIR names one.
  fs::path const uxp = home() / "Library" / "Application Support" / "Adobe" / "UXP";
  fs::path const external = uxp / "Plugins" / "External";
  fs::path const built = VELTO_BUILT_PLUGIN_DIR;

  // Reads the file anew at each call, so it shows the state after the latest step. A registry
  // without "plugins" throws and fails the test.
  auto registeredPlugins = [&] { return nlohmann::json::parse(readTextFile(registryFile(uxp))).at("plugins"); };
  // Used after the install and after the reinstall with the same expectations: a second install
  // must neither add a folder nor a second registry entry.
  auto expectInstalled = [&](char const* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(folderEntries(external), std::vector<std::string>{folderName});
    EXPECT_EQ(folderEntries(external / folderName),
              (std::vector<std::string>{"manifest.json", "velto_player.uxpaddon", "velto_svg_helper"}));
    for (char const* file : {"manifest.json", "velto_player.uxpaddon", "velto_svg_helper"}) {
      // Compared inside EXPECT_TRUE, not EXPECT_EQ, so a mismatch names the file instead of
      // printing the contents of a binary.
      EXPECT_TRUE(readTextFile(external / folderName / file) == readTextFile(built / file)) << file;
    }
    // The comparison covers the whole entry: a missing or extra key fails, while the order of keys
    // does not matter. The path is registered with the $localPlugins placeholder, not as an
    // absolute path.
    nlohmann::json const entry = {{"hostMinVersion", "24.2.0"},
                                  {"name", "Velto"},
                                  {"path", "$localPlugins/External/" + folderName},
                                  {"pluginId", id},
                                  {"status", "enabled"},
                                  {"type", "uxp"},
                                  {"versionString", version}};
    // json::array states the type outright; braces alone leave it to the library to decide between
    // an array and an object.
    EXPECT_EQ(registeredPlugins(), nlohmann::json::array({entry}));
  };

  std::string const pluginLine = "plugin: Velto " + version + " (" + id + ")\n";
  ProgramRun const before = run({"--cli", "status"});
  EXPECT_EQ(before.code, 0) << before.err;
  EXPECT_EQ(before.out, pluginLine + "installed: none\nphotoshop-running: no\nphotoshop: Adobe Photoshop 2025 26.0 compatible\n");
  // Asking for the status must not create the host's folder, so it is checked before the first
  // install.
  EXPECT_FALSE(fs::exists(uxp));

  ProgramRun const installed = run({"--cli", "install"});
  EXPECT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.out, "installed version=" + version + "\n");
  expectInstalled("install");
  EXPECT_EQ(run({"--cli", "status"}).out.rfind(pluginLine + "installed: " + version + "\n", 0), 0u);

  ProgramRun const again = run({"--cli", "install"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "reinstalled previous=" + version + " version=" + version + "\n");
  expectInstalled("reinstall");

  ProgramRun const removed = run({"--cli", "uninstall"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "uninstalled previous=" + version + "\n");
  EXPECT_TRUE(folderEntries(external).empty());
  // After an uninstall the registry file is still there, holding an empty list.
  EXPECT_EQ(registeredPlugins(), nlohmann::json::array());
  EXPECT_EQ(run({"--cli", "status"}).out.rfind(pluginLine + "installed: none\n", 0), 0u);
}

TEST_F(InstallerProgramTest, UnknownCommandAndTheWindowPath) {
  // The package is valid here, so the command itself is judged and gives 64, unlike the row in
  // NoPackage where the missing package comes first.
  ProgramRun const unknown = run(withPlugin({"--cli", "bogus"}));
  EXPECT_EQ(unknown.code, 64);
  EXPECT_EQ(unknown.err, "unknown --cli command: bogus\n");

  // No command: the window would start.
  ProgramRun const window = run({"--plugin", plugin().string()}, "de_DE.UTF-8");
  EXPECT_EQ(window.code, 1);
  EXPECT_EQ(window.out, "");
  EXPECT_EQ(window.err, "Fehler: kein Display verf\xC3\xBCgbar\n");
  EXPECT_EQ(run({}).err, "error: no display available\n");
}

// A misspelt option or one without its value stops the program before it looks
// at any folder: the misspelt base folder would otherwise have been the host's
// real one, and "--ignore-photoshop" taken as the base folder's name.
TEST_F(InstallerProgramTest, RefusedArgumentsTouchNothing) {
  // A running host makes an install without --ignore-photoshop end with 3. Code 2 in the second
  // row, where that flag stands in the place of a value, shows that the arguments are judged
  // before the host check.
  processes_.add("Photoshop");
  fs::path const typo = root_.path() / "typo";
  struct Row {
    std::vector<std::string> args;
    char const* language;
    std::string line;
  };
  // The rows cover a misspelt option, an option followed directly by another option, the
  // "--lang=en" form, which is not accepted, a value missing at the end, and an empty value, which
  // counts as missing.
  Row const rows[] = {
      {{"--cli", "install", "--plugin", plugin().string(), "--ignore-photoshop", "--uxp-basedir", typo.string()},
       "en_US.UTF-8", "error: unknown argument: --uxp-basedir"},
      {{"--plugin", plugin().string(), "--cli", "install", "--uxp-base-dir", "--ignore-photoshop"}, "de_DE.UTF-8",
       "Fehler: --uxp-base-dir braucht einen Wert"},
      {{"--cli", "uninstall", "--plugin", plugin().string(), "--ignore-photoshop", "--lang=en"}, "de_DE.UTF-8",
       "Fehler: unbekanntes Argument: --lang=en"},
      {{"--cli", "status", "--plugin"}, "en_US.UTF-8", "error: --plugin needs a value"},
      {{"--cli", "install", "--plugin", plugin().string(), "--ignore-photoshop", "--uxp-base-dir", ""}, "en_US.UTF-8",
       "error: --uxp-base-dir needs a value"},
      {{"--cli", "uninstall", "--plugin", plugin().string(), "--ignore-photoshop", "--uxp-base-dir", ""},
       "de_DE.UTF-8", "Fehler: --uxp-base-dir braucht einen Wert"},
      {{"--cli", "status", "--plugin", ""}, "en_US.UTF-8", "error: --plugin needs a value"},
  };
  for (Row const& row : rows) {
    ProgramRun const result = run(row.args, row.language);
    // The first letter of the locale, "e" of en_US or "d" of de_DE, selects the usage text
    // expected after the error line.
    bool const english = row.language[0] == 'e';
    EXPECT_EQ(result.code, 2) << row.line;
    EXPECT_EQ(result.out, "") << row.line;
    EXPECT_EQ(result.err, row.line + "\n" + velto::installer::usageText(english));
  }
  // Three places a wrong reading could have written to: the folder after the misspelt option, the
  // host's folder in the home, and a folder named like the flag in the working directory, which
  // the program shares with the test.
  EXPECT_FALSE(fs::exists(typo));
  EXPECT_FALSE(fs::exists(home() / "Library"));
  EXPECT_FALSE(fs::exists("--ignore-photoshop"));
}

// Help that was asked for goes to standard output with code 0; the same text after a refused
// argument goes to standard error with code 2.
TEST_F(InstallerProgramTest, HelpWithoutADisplay) {
  ProgramRun const english = run({"--help"});
  EXPECT_EQ(english.code, 0);
  EXPECT_EQ(english.err, "");
  EXPECT_EQ(english.out, velto::installer::usageText(true));
  ProgramRun const german = run({"--help"}, "de_DE.UTF-8");
  EXPECT_EQ(german.code, 0);
  EXPECT_EQ(german.out, velto::installer::usageText(false));
}

// A folder (or anything else that cannot be read) where the registry or the
// package's manifest should be ends the command with one line naming it.
TEST_F(InstallerProgramTest, UnreadableFilesEndWithOneLine) {
  fs::path const registry = registryFile(base());
  fs::path const manifest = root_.path() / "folder-manifest" / "manifest.json";
  // Makes a folder named manifest.json. A folder cannot be read as a file by any user, so the test
  // also holds when it runs as root, whom missing read permission would not stop.
  fs::create_directories(manifest);
  std::vector<std::string> const folderManifest = {"--plugin", manifest.parent_path().string(), "--uxp-base-dir",
                                                   base().string()};
  struct Row {
    std::vector<std::string> args;
    char const* language;
    std::string err;
  };
  Row const rows[] = {
      {{"--cli", "status"}, "en_US.UTF-8", "error: file not readable: " + registry.string() + "\n"},
      {{"--cli", "install", "--ignore-photoshop"}, "en_US.UTF-8",
       "error: file not readable: " + registry.string() + "\n"},
      {{"--cli", "uninstall"}, "de_DE.UTF-8", "Fehler: Datei nicht lesbar: " + registry.string() + "\n"},
  };
  // Creates a folder at the registry's own path, which every row then runs into.
  fs::create_directories(registry);
  for (Row const& row : rows) {
    ProgramRun const result = run(withPlugin(row.args), row.language);
    EXPECT_EQ(result.code, 1) << row.err;
    EXPECT_EQ(result.out, "") << row.err;
    EXPECT_EQ(result.err, row.err);
  }
  // The install stopped before it created anything, and no command replaced the folder standing in
  // the registry's place.
  EXPECT_FALSE(fs::exists(base() / "Plugins"));
  EXPECT_TRUE(fs::is_directory(registry));

  // The registry is still a folder at this point, so both files are unreadable. The message names
  // the manifest, which shows that the package is read before the registry.
  for (char const* command : {"status", "install", "uninstall"}) {
    std::vector<std::string> args = folderManifest;
    args.insert(args.end(), {"--cli", command});
    ProgramRun const result = run(args);
    EXPECT_EQ(result.code, 1) << command;
    EXPECT_EQ(result.out, "") << command;
    EXPECT_EQ(result.err, "error: file not readable: " + manifest.string() + "\n") << command;
  }
  EXPECT_FALSE(fs::exists(base() / "Plugins"));

  // A host bundle whose Info.plist cannot be read is listed without a version.
  fs::remove(registry);
  fs::create_directories(home() / "Applications" / "Adobe Photoshop 2025.app" / "Contents" / "Info.plist");
  ProgramRun const status = run(withPlugin({"--cli", "status"}));
  EXPECT_EQ(status.code, 0) << status.err;
  // The two spaces are intended: the version between the name and the verdict is empty. A host of
  // unknown version counts as too-old, not as compatible.
  EXPECT_EQ(status.out,
            "plugin: Velto 1.2.0 (com.velto.panel)\n"
            "installed: none\n"
            "photoshop-running: no\n"
            "photoshop: Adobe Photoshop 2025  too-old\n");
}

TEST_F(InstallerProgramTest, LanguageOption) {
  // The missing package serves as a probe: its error line is short and differs between the two
  // languages.
  std::vector<std::string> const bad = {"--cli", "status", "--plugin", (root_.path() / "empty").string()};
  struct Row {
    std::vector<std::string> extra;
    char const* language;
    char const* err;
  };
  // A known language overrides the system's; an unknown one such as "fr" is not an error but
  // leaves the system's language in force.
  Row const rows[] = {
      {{"--lang", "en"}, "de_DE.UTF-8", "error: plugin not found\n"},
      {{"--lang", "fr"}, "de_DE.UTF-8", "Fehler: Plugin nicht gefunden\n"},
  };
  for (Row const& row : rows) {
    std::vector<std::string> args = bad;
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    EXPECT_EQ(run(args, row.language).err, row.err) << row.language;
  }
  // LANGUAGE comes before LANG.
  EXPECT_EQ(run(bad, "en_US.UTF-8", {{"LANGUAGE", "de:en"}}).err, "Fehler: Plugin nicht gefunden\n");
}

// The host check comes before any look at the base folder's state: the uninstall is refused with 3
// although nothing is installed, where it would otherwise print "nothing-to-uninstall".
TEST_F(InstallerProgramTest, RunningHostBlocksInstallAndUninstall) {
  processes_.add("Photoshop");
  ProgramRun const english = run(withPlugin({"--cli", "install"}));
  EXPECT_EQ(english.code, 3);
  EXPECT_EQ(english.out, "");
  EXPECT_EQ(english.err, "error: Photoshop is running, quit it first\n");
  ProgramRun const german = run(withPlugin({"--cli", "uninstall"}), "de_DE.UTF-8");
  EXPECT_EQ(german.code, 3);
  EXPECT_EQ(german.err, kHostRunningDe);
  EXPECT_FALSE(fs::exists(base() / "Plugins"));
  // --assume-running is the window's; the command line asks the process table.
  EXPECT_NE(run(withPlugin({"--cli", "status"})).out.find("photoshop-running: yes\n"), std::string::npos);

  // The host is still listed as running, so the success is due to the flag alone.
  ProgramRun const forced = run(withPlugin({"--cli", "install", "--ignore-photoshop"}));
  EXPECT_EQ(forced.code, 0);
  EXPECT_EQ(forced.out, "installed version=1.2.0\n");
  EXPECT_TRUE(fs::exists(base() / "Plugins" / "External" / "com.velto.panel_1.2.0" / "manifest.json"));
}

TEST_F(InstallerProgramTest, ShippedProgramReadsTheMachinesProcessTable) {
  // Nothing in its environment points the shipped program's host check
  // elsewhere: a table with a running host, named under either variable, is not
  // read.
  if (velto::platform::anyProcessNameContains("Photoshop")) GTEST_SKIP() << "a Photoshop process runs on this machine";
  // start() already passes this table as VELTO_TEST_PROCESS_TABLE, and the run below adds the
  // second variable. If the program read either one, it would answer "yes".
  processes_.add("Photoshop");
  // Must come before run(), since start() reads program_ at the time of the call.
  program_ = VELTO_SHIPPED_INSTALLER_PROGRAM;
  ProgramRun const status = run(withPlugin({"--cli", "status"}), "en_US.UTF-8",
                                {{"VELTO_PROCESS_TABLE", processes_.path().string()}});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("photoshop-running: no\n"), std::string::npos) << status.out;
}

TEST_F(InstallerProgramTest, BaseFolderFromTheEnvironment) {
  // No --uxp-base-dir is given, so the variable decides. That is also why withPlugin() is not used
  // here: it would add the option.
  ProgramRun const result = run({"--cli", "install", "--plugin", plugin().string()}, "en_US.UTF-8",
                                {{"VELTO_UXP_BASE_DIR", base().string()}});
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_TRUE(fs::exists(registryFile(base())));
  // Empty counts as unset: the host's folder under the home folder.
  ProgramRun const empty = run({"--cli", "install", "--plugin", plugin().string()}, "en_US.UTF-8",
                               {{"VELTO_UXP_BASE_DIR", ""}});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_TRUE(fs::exists(registryFile(home() / "Library" / "Application Support" / "Adobe" / "UXP")));
}

// Two installers started at once in the same base folder take turns: both
// succeed, and what is left is one whole version, the registered one.
TEST_F(InstallerProgramTest, TwoInstallersAtOnceTakeTurns) {
  fs::path const external = base() / "Plugins" / "External";
  fs::path const second = root_.path() / "plugin-1.3.0";
  // 24 extra files give a half-finished copy something to show: their number is checked after
  // every round.
  for (int i = 0; i < 24; ++i) writeText(plugin() / "ui" / ("part" + std::to_string(i) + ".js"), "part 1.2.0");
  // Copied before its manifest and add-on are overwritten, so the two packages differ in just
  // those two files.
  fs::copy(plugin(), second, fs::copy_options::recursive);
  writeText(second / "manifest.json", R"({"id":"com.velto.panel","name":"Velto","version":"1.3.0"})");
  // The add-on's text carries its version, so a folder mixed from both packages is noticed: its
  // name, manifest and add-on must all agree.
  writeText(second / "velto_player.uxpaddon", "add-on 1.3.0");
  // Something is installed before the first round, so both installers have an existing version to
  // replace.
  ASSERT_EQ(run(withPlugin({"--cli", "install"})).code, 0);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Rounds 0, 2 and 4 run the same package twice; rounds 1, 3 and 5 run 1.2.0 against 1.3.0.
    bool const sameVersion = round % 2 == 0;  // two reinstalls, else 1.2.0 and 1.3.0
    std::vector<std::string> other = {"--cli", "install", "--plugin", (sameVersion ? plugin() : second).string(),
                                      "--uxp-base-dir", base().string()};
    // Both are started before either is waited for. Which one gets its turn first is left open, so
    // the checks below take the surviving version from the registry instead of assuming one.
    Started const first = start(withPlugin({"--cli", "install"}));
    Started const next = start(other);
    ProgramRun const a = finish(first);
    ProgramRun const b = finish(next);
    EXPECT_EQ(a.code, 0) << a.err;
    EXPECT_EQ(b.code, 0) << b.err;
    nlohmann::json const plugins = nlohmann::json::parse(readTextFile(registryFile(base()))).at("plugins");
    // Fatal, because the next line reads element 0. Both programs have been waited for by then, so
    // leaving the test early leaves no process behind.
    ASSERT_EQ(plugins.size(), 1u) << plugins.dump();
    std::string const version = plugins[0].at("versionString");
    std::string const folder = "com.velto.panel_" + version;
    // An exact match: neither the other version nor a temporary folder of a replaced installation
    // may remain.
    EXPECT_EQ(folderEntries(external), std::vector<std::string>{folder});
    EXPECT_EQ(readTextFile(external / folder / "velto_player.uxpaddon"), "add-on " + version);
    EXPECT_EQ(folderEntries(external / folder / "ui").size(), 24u);
    EXPECT_NE(readTextFile(external / folder / "manifest.json").find(version), std::string::npos);
  }
}

// While another installer holds the base folder, the program waits its while,
// then says so in one line and fails, leaving everything as it was.
TEST_F(InstallerProgramTest, ABusyBaseFolderIsSaidInOneLine) {
  // The lock is taken on the folder that holds the registry file, not on the base folder itself,
  // while the message names the base folder.
  fs::path const folder = registryFile(base()).parent_path();
  fs::create_directories(folder);
  // A folder can be opened for reading and locked through its descriptor. O_CLOEXEC keeps the
  // descriptor out of the programs started below, so the lock is held by the test alone.
  int const held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock locks belong to the opened file, so the program's own open of the same folder really
  // competes with this one. The lock lasts until the descriptor is closed, after both runs.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::map<std::string, std::string> const shortWait = {{"VELTO_TEST_LOCK_WAIT", "100"}};
  ProgramRun const english = run(withPlugin({"--cli", "install"}), "en_US.UTF-8", shortWait);
  EXPECT_EQ(english.code, 1);
  EXPECT_EQ(english.out, "");
  EXPECT_EQ(english.err, "failed: Another installer is working in this folder: " + base().string() + "\n");
  ProgramRun const german = run(withPlugin({"--cli", "uninstall"}), "de_DE.UTF-8", shortWait);
  EXPECT_EQ(german.code, 1);
  EXPECT_EQ(german.err, "failed: Ein anderer Installer arbeitet gerade in diesem Ordner: " + base().string() + "\n");
  ::close(held);
  EXPECT_FALSE(fs::exists(base() / "Plugins" / "External" / "com.velto.panel_1.2.0"));
  // Neither run wrote a registry, and the waiting left no file of its own in the folder.
  EXPECT_EQ(folderEntries(folder), std::vector<std::string>{});
}

// Every warning of an install or uninstall is printed.
TEST_F(InstallerProgramTest, WarningsArePrinted) {
  // The entry's path does not lie in this base folder. The program leaves such a path alone and
  // says so, and the command still succeeds. The entry has no version, so the install prints no
  // "previous=".
  writeText(registryFile(base()), R"({"plugins":[{"pluginId":"com.velto.panel","path":"/elsewhere"}]})");
  ProgramRun const installed = run(withPlugin({"--cli", "install"}));
  EXPECT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.out, "installed version=1.2.0\n");
  EXPECT_EQ(installed.err, "warning: Skipped old registry entry with unexpected path: /elsewhere\n");
  // Written again so that the uninstall meets the same odd entry, whatever the install made of the
  // registry.
  writeText(registryFile(base()), R"({"plugins":[{"pluginId":"com.velto.panel","path":"/elsewhere"}]})");
  ProgramRun const removed = run(withPlugin({"--cli", "uninstall"}), "de_DE.UTF-8");
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "uninstalled\n");
  // The literal is split after \xBC because a hexadecimal escape takes in every hexadecimal digit
  // that follows, and the "b" of the next word is one.
  EXPECT_EQ(removed.err, "warning: Registrierungseintrag mit unerwartetem Pfad \xC3\xBC""bersprungen: /elsewhere\n");
}

// An uninstall that cannot take the folder away fails, and says which folder;
// the registry keeps the plug-in.
TEST_F(InstallerProgramTest, AnUninstallThatRemovesNothingFails) {
  ASSERT_EQ(run(withPlugin({"--cli", "install"})).code, 0);
  fs::path const external = base() / "Plugins" / "External";
  std::string const registryBefore = readTextFile(registryFile(base()));
  // The program may run as another user below, who must be able to reach the package, the registry
  // and the installed files inside the temporary folder.
  openToEveryone(root_.path());
  // Removing a folder needs write permission on its parent, so taking that away from External
  // makes the uninstall fail while everything stays readable.
  fs::permissions(external, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // Root may write into a read-only folder: the program runs as nobody then.
  std::vector<std::string> wrapper;
  // 65534 is the usual id of nobody. Clearing the groups as well keeps the process from gaining
  // access through one of root's groups.
  if (::geteuid() == 0) wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  ProgramRun const removed = run(withPlugin({"--cli", "uninstall"}), "en_US.UTF-8", {}, wrapper);
  // Given back before the checks, so the temporary folder can be removed however they turn out.
  fs::permissions(external, fs::perms::all);
  EXPECT_EQ(removed.code, 1);
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(removed.err, "failed: Could not remove plugin folder: " + (external / "com.velto.panel_1.2.0").string() + "\n");
  EXPECT_EQ(readTextFile(registryFile(base())), registryBefore);
  // The files inside the folder are still there too: the failed uninstall did not leave an emptied
  // folder behind a registry that still lists it.
  EXPECT_EQ(readTextFile(external / "com.velto.panel_1.2.0" / "velto_player.uxpaddon"), "add-on 1.2.0");
}

TEST_F(InstallerProgramTest, ModelsWithoutListOrNetwork) {
  // Every model command needs the list first, an unknown one too.
  for (char const* command : {"models-fetch", "modelsx"}) {
    // The list address from start() is a closed local port, so the request fails at once. The
    // unknown command ends with 2 here and not with 64, because the list is asked for first.
    ProgramRun const result = run({"--cli", command, "--model", "all"});
    EXPECT_EQ(result.code, 2) << command;
    EXPECT_EQ(result.out, "");
    // Only the start is compared; what follows the parenthesis is the reason for the failure,
    // which may vary.
    EXPECT_EQ(result.err.rfind("Model list not reachable (", 0), 0u) << result.err;
  }
  EXPECT_EQ(run({"--cli", "models"}, "de_DE.UTF-8").err.rfind("Modell-Liste nicht erreichbar (", 0), 0u);
}

}  // namespace

// The unnamed namespace is closed above, but its fixture and its using directive remain visible in
// the rest of this file.
TEST_F(InstallerProgramTest, ScreenshotWithoutADisplay) {
  fs::path const shot = root_.path() / "idle.png";
  // The steady clock is not moved by changes to the system time, so the measured duration cannot
  // jump.
  auto const started = std::chrono::steady_clock::now();
  ProgramRun const result = run(withPlugin({"--screenshot", shot.string()}));
  double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  // The program ends on its own after the shot instead of staying open; the
  // bound leaves room for a loaded or sanitized run.
  EXPECT_LT(seconds, 30);
  auto const image = Image::fromPng(shot.string());
  // Fatal, because the lines below use the image; a missing or damaged file would otherwise end
  // the whole test program.
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width(), 560);
  EXPECT_EQ(image->height(), 400);
  // Tolerance 0 asks for the exact background colour in the corner, where no text or rounded edge
  // can blend in.
  EXPECT_TRUE(near(image->at(0, 0), 0x1C, 0x25, 0x2E, 0)) << image->at(0, 0);
}

// The screenshot is PNG data, so a name that asks for another format is refused
// before the window starts.
TEST_F(InstallerProgramTest, ScreenshotNameMustBePng) {
  fs::path const shot = root_.path() / "idle.jpg";
  ProgramRun const result = run(withPlugin({"--screenshot", shot.string()}));
  EXPECT_EQ(result.code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "error: the screenshot is written as PNG, its name must end in .png: " + shot.string() +
                            "\n" + velto::installer::usageText(true));
  EXPECT_FALSE(fs::exists(shot));
  // The ending is compared without regard to case, so "IDLE.PNG" passes and a real image is
  // written.
  fs::path const upper = root_.path() / "IDLE.PNG";
  EXPECT_EQ(run(withPlugin({"--screenshot", upper.string()})).code, 0);
  EXPECT_NE(Image::fromPng(upper.string()), nullptr);
}

TEST_F(InstallerProgramTest, ScreenshotIntoAMissingFolderFails) {
  // The parent folder does not exist and must not be created by the program, which the last check
  // confirms for both runs.
  fs::path const shot = root_.path() / "missing" / "idle.png";
  ProgramRun const english = run(withPlugin({"--screenshot", shot.string()}));
  EXPECT_EQ(english.code, 1);
  EXPECT_EQ(english.out, "");
  EXPECT_EQ(english.err, "error: could not write the screenshot to " + shot.string() + "\n");
  // The model panel takes the same path for its screenshot, so the failure is checked there too,
  // in the other language.
  ProgramRun const german = run({"--models", "--screenshot", shot.string(), "--shot-delay", "0"}, "de_DE.UTF-8");
  EXPECT_EQ(german.code, 1);
  EXPECT_EQ(german.err, "Fehler: Bildschirmfoto konnte nicht nach " + shot.string() + " geschrieben werden\n");
  EXPECT_FALSE(fs::exists(shot.parent_path()));
}

TEST_F(InstallerProgramTest, AutomaticInstallShowsItsDoneScreen) {
  fs::path const shot = root_.path() / "done.png";
  // The window does the installation by itself and takes the shot afterwards. The registry shows
  // that the install happened, the pixel that the picture shows its last screen.
  ProgramRun const result = run(withPlugin({"--auto", "install", "--screenshot", shot.string()}), "de_DE.UTF-8");
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_TRUE(fs::exists(registryFile(base())));
  auto const image = Image::fromPng(shot.string());
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(near(image->at(520, 351), 0xFF, 0xA1, 0x00)) << image->at(520, 351);  // "Fertig"
}

TEST_F(InstallerProgramTest, ModelPanelScreenshotWithoutAList) {
  fs::path const shot = root_.path() / "models.png";
  // Without a list the command line's model commands end with 2, but the panel still opens and its
  // screenshot succeeds with 0. The panel is 560 high, where the install window is 400.
  ProgramRun const result = run({"--models", "--screenshot", shot.string(), "--shot-delay", "0"});
  EXPECT_EQ(result.code, 0) << result.err;
  auto const image = Image::fromPng(shot.string());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width(), 560);
  EXPECT_EQ(image->height(), 560);
  EXPECT_TRUE(near(image->at(520, 511), 96, 74, 32)) << image->at(520, 511);  // "All downloaded", disabled
}

TEST_F(InstallerProgramTest, RealWindowUnderAVirtualDisplay) {
  if (!fs::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  fs::path const shot = root_.path() / "screen.png";
  // xvfb-run starts a virtual X server, sets DISPLAY for the installer and passes on its exit
  // code; -a lets it pick a free display number, so parallel runs do not collide. NO_AT_BRIDGE
  // keeps GTK from looking for an accessibility bus.
  ProgramRun const result = run(withPlugin({"--screenshot", shot.string()}), "en_US.UTF-8", {{"NO_AT_BRIDGE", "1"}},
                                {"/usr/bin/xvfb-run", "-a"});
  EXPECT_EQ(result.code, 0) << result.err;
  auto const image = Image::fromPng(shot.string());
  ASSERT_NE(image, nullptr);
  // The same size as in ScreenshotWithoutADisplay: a real window must not change the picture's
  // dimensions.
  EXPECT_EQ(image->width(), 560);
  EXPECT_EQ(image->height(), 400);
}
