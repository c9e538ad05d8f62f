// The installer window's screens and transitions, driven without a display:
// clicks by point, the timer's ticks called directly, the view tree read back.
#include "installer/window_controller.h"
#include "installer/window_views.h"
#include "tests/installer/installer_test_support.h"
#include "tests/installer/window_test_support.h"

namespace {

using namespace velto::installer::test;
using velto::installer::OBController;
using velto::installer::PluginPackage;
using velto::installer::WindowServices;
using velto::platform::Label;
using velto::platform::Rgba;
using velto::platform::View;
namespace palette = velto::installer::palette;

// Fixture that gives the window a small world of its own in a temporary folder: a home with fake
// host apps, a plug-in package and an install base. A test first arranges the disk, the language
// and hostRunning_, then calls start(), because the first screen is built from what launch finds.
// Later changes reach the window through tick(). The views are then read back by their text and
// clicked by their title.
class WindowScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hosts written by addHost() lie under this home, so HOME has to point here before start()
    // looks for them.
    env_.set("HOME", home().string());
    env_.set("VELTO_MODEL_DIR", std::nullopt);
    env_.set("VELTO_MODEL_STORE", (root_.path() / "store").string());
    fs::create_directories(home());
    // The package is version 1.2.0, and the expected texts are measured against it: a registered
    // 1.1.0 is older, 1.3.0 is newer and 1.2.0 is up to date.
    writeText(pluginDir() / "manifest.json", R"({"id":"com.velto.panel","name":"Velto","version":"1.2.0"})");
  }

  fs::path home() const { return root_.path() / "home"; }
  fs::path pluginDir() const { return root_.path() / "plugin"; }
  // SetUp does not create this folder, so a test starts with nothing installed and can even put a
  // plain file in its place.
  fs::path base() const { return root_.path() / "uxp"; }

  // Writes just the part of an app bundle that carries the version. The name "Adobe Photoshop
  // 2025" with "26.0" becomes "Adobe Photoshop 2025.app/Contents/Info.plist" and shows up as
  // "Adobe Photoshop 2025 (26.0)".
  void addHost(std::string const& name, std::string const& version) {
    writeText(home() / "Applications" / (name + ".app") / "Contents" / "Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>" +
                  version + "</string></dict></plist>");
  }

  // Writes a registry entry without any plug-in files, replacing a registry that is already there.
  // That is enough for the idle screen's texts; tests that go on to update or uninstall use
  // installVersion(), which runs the real install.
  void registerVersion(std::string const& version) {
    writeText(registryFile(base()),
              R"({"plugins":[{"pluginId":"com.velto.panel","versionString":")" + version + R"("}]})");
  }

  // Installs the plug-in in another version beside the window, as an earlier run would have.
  void installVersion(std::string const& version) {
    // The other version gets its own source folder, so the manifest in pluginDir() stays at 1.2.0
    // for the window under test.
    fs::path const old = root_.path() / ("old-" + version);
    writeText(old / "manifest.json",
              R"({"id":"com.velto.panel","name":"Velto","version":")" + version + R"("})");
    std::optional<PluginPackage> const package = velto::installer::readPluginPackage(old);
    // Guards the dereference below. A fatal assertion leaves just this helper, so the calling test
    // is marked as failed but still runs on.
    ASSERT_TRUE(package);
    ASSERT_TRUE(velto::installer::install(*package, base()).ok);
  }

  // Launches a fresh controller and may be called several times in one test. The new controller is
  // constructed before the assignment destroys the old one, so view pointers taken from the
  // earlier window must not be used afterwards. A non-empty autoAction runs during launch without
  // a click, and assumeRunning makes the host count as running whatever hostRunning_ says.
  OBController& start(bool withPackage = true, std::string const& autoAction = "",
                      std::optional<std::string> screenshot = std::nullopt, bool assumeRunning = false) {
    WindowServices services;
    // The lambda reads the member at each call, so a test can change hostRunning_ after the launch
    // and the next tick() sees the new value.
    services.hostRunning = [this] { return hostRunning_; };
    // Quitting is counted instead of carried out, which keeps the test process alive and lets a
    // test check how often it was asked for.
    services.quit = [this] { ++quits_; };
    services.storeOptions.modelDir = (root_.path() / "store").string();
    services.storeOptions.listUrl = "http://127.0.0.1:9/models/models.json";  // a closed port
    std::optional<PluginPackage> package;
    // Without a package the optional stays empty, which leads the controller to the plug-in
    // missing screen instead of the idle one.
    if (withPackage) package = velto::installer::readPluginPackage(pluginDir());
    controller_ = std::make_unique<OBController>(package, base().string(), std::move(screenshot), autoAction,
                                                 assumeRunning, std::move(services));
    // Called by hand in place of the application's start. When it returns the first screen is
    // built, and an automatic action has already reached its done screen.
    controller_->applicationDidFinishLaunching();
    return *controller_;
  }

  // Needs a preceding start(), since controller_ is null until then.
  velto::platform::ViewWindow& window() { return *controller_->window(); }
  View& root() { return *window().contentView(); }

  // Clicks the button with this title; fails the test when there is none.
  void press(std::string const& title) {
    // Looks the button up anew on each call, because a screen change can replace the view tree.
    // The click then travels through the window's pointer events at the button's centre, so the
    // layout and hit testing are exercised along with the action.
    velto::platform::Button* const button = findButton(root(), title);
    ASSERT_NE(button, nullptr) << title << " among " << ::testing::PrintToString(buttonTitles(root()));
    click(window(), *button);
  }

  // The colour of the dot drawn just before the label with this text.
  std::optional<Rgba> dotBefore(std::string const& text) { return colourBefore(findLabel(root(), text)); }

  // Member order matters: members are destroyed in reverse, so controller_ goes first, while the
  // folder and the flag and counter its callbacks use still exist.
  TempFolder root_{"window"};
  EnvScope env_;
  bool hostRunning_ = false;
  // Counts across all start() calls of a test, so a test that loops and expects exactly one quit
  // has to set it back.
  int quits_ = 0;
  std::unique_ptr<OBController> controller_;
};

// Builds the idle screen for each combination of hosts, running state and registered version, in
// both languages, and compares labels by position, dots by colour and buttons by order.
TEST_F(WindowScreensTest, IdleScreens) {
  struct Row {
    char const* name;
    std::vector<std::pair<char const*, char const*>> hosts;
    bool running;
    char const* registered;  // null: nothing registered
    Text host;
    Rgba hostDot;
    Text plugin;
    Rgba pluginDot;
    Text primary;
    bool primaryEnabled;
    // The last button on the screen: "Install anyway" where no suitable host was found, otherwise
    // "Quit".
    Text textButton;
    // Whether an "Uninstall" button is expected, which is the case in the rows with a registered
    // version.
    bool uninstall;
  };
  Text const notInstalled{"Not installed", "Nicht installiert"};
  Rgba const dim = palette::kTextWhite.withAlpha(0.62);
  Text const found{"Adobe Photoshop 2025 (26.0) found", "Adobe Photoshop 2025 (26.0) gefunden"};
  std::vector<std::pair<char const*, char const*>> const compatible{{"Adobe Photoshop 2025", "26.0"}};
  // With hosts 23.0 and 24.1.0, both below 24.2.0, the message names the newer one. A registered
  // version that differs from the package in either direction, 1.1.0 or 1.3.0, leads to "Update",
  // and just the equal 1.2.0 leads to "Reinstall". An unsuitable host disables the main button,
  // while a running one leaves it enabled.
  Row const rows[] = {
      {"no host", {}, false, nullptr,
       {"No Photoshop found, version 24.2.0 or newer is required",
        "Kein Photoshop gefunden, nötig ist Version 24.2.0 oder neuer"},
       palette::kWarningOrange, notInstalled, dim, {"Install", "Installieren"}, false,
       {"Install anyway", "Trotzdem installieren"}, false},
      {"too old", {{"Adobe Photoshop 2022", "23.0"}, {"Adobe Photoshop 2023", "24.1.0"}}, false, nullptr,
       {"Adobe Photoshop 2023 (24.1.0) is too old, 24.2.0 or newer is required",
        "Adobe Photoshop 2023 (24.1.0) ist zu alt, nötig ist 24.2.0 oder neuer"},
       palette::kWarningOrange, notInstalled, dim, {"Install", "Installieren"}, false,
       {"Install anyway", "Trotzdem installieren"}, false},
      {"running", compatible, true, nullptr,
       {"Adobe Photoshop 2025 (26.0) found, currently running", "Adobe Photoshop 2025 (26.0) gefunden, läuft gerade"},
       palette::kWarningOrange, notInstalled, dim, {"Install", "Installieren"}, true, {"Quit", "Beenden"}, false},
      {"up to date", compatible, false, "1.2.0", found, palette::kAccentBlue,
       {"Installed: version 1.2.0 (up to date)", "Installiert: Version 1.2.0 (aktuell)"}, palette::kAccentBlue,
       {"Reinstall", "Neu installieren"}, true, {"Quit", "Beenden"}, true},
      {"older", compatible, false, "1.1.0", found, palette::kAccentBlue,
       {"Installed: version 1.1.0, version 1.2.0 is ready", "Installiert: Version 1.1.0, Version 1.2.0 liegt bereit"},
       palette::kWarningOrange, {"Update", "Aktualisieren"}, true, {"Quit", "Beenden"}, true},
      {"newer", compatible, false, "1.3.0", found, palette::kAccentBlue,
       {"Installed: version 1.3.0, version 1.2.0 is ready", "Installiert: Version 1.3.0, Version 1.2.0 liegt bereit"},
       palette::kWarningOrange, {"Update", "Aktualisieren"}, true, {"Quit", "Beenden"}, true},
  };
  for (Row const& row : rows) {
    // Hosts add up on disk, so without this the old hosts of one row would still be there in the
    // next. Removing a folder that does not exist is no error.
    fs::remove_all(home() / "Applications");
    fs::remove_all(base());
    for (auto const& [name, version] : row.hosts) addHost(name, version);
    if (row.registered != nullptr) registerVersion(row.registered);
    hostRunning_ = row.running;
    for (bool const english : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (english ? " en" : " de"));
      // Has to be set before start(), which builds the texts; the destructor puts the previous
      // language back at the end of the pass.
      UiLanguage const language(english);
      start();
      EXPECT_EQ(controller_->mode(), velto::installer::kModeIdle);
      EXPECT_EQ(window().contentSize().height, 400);
      std::vector<std::string> const texts = labelTexts(root());
      // Fatal, because the checks below index up to texts[5].
      ASSERT_GE(texts.size(), 6u);
      EXPECT_EQ(texts[0], "ORBISAL TOOLS");
      EXPECT_EQ(texts[1], "Velto");
      EXPECT_EQ(texts[2], "Version 1.2.0");
      EXPECT_EQ(texts[3], row.host.in(english));
      // The dot is the sibling drawn just before the label. If the label is missing the result is
      // an empty optional, which equals no colour, so the check fails without a crash.
      EXPECT_EQ(dotBefore(row.host.in(english)), row.hostDot);
      EXPECT_EQ(texts[4], row.plugin.in(english));
      EXPECT_EQ(dotBefore(row.plugin.in(english)), row.pluginDot);
      Text const note = row.running ? Text{"Photoshop must be closed before installing. The installer asks for it "
                                           "when you start.",
                                           "Photoshop muss vor dem Installieren beendet sein. Der Installer bittet "
                                           "beim Start darum."}
                                    : Text{"The installation applies to the current user and needs no administrator "
                                           "rights.",
                                           "Die Installation gilt für den aktuellen Benutzer und braucht keine "
                                           "Administratorrechte."};
      EXPECT_EQ(texts[5], note.in(english));
      // Titles come in drawing order. For the "up to date" row in English that is "Manage AI
      // models …", "Reinstall", "Uninstall", "Quit".
      std::vector<std::string> expectedButtons{Text{"Manage AI models …", "KI-Modelle verwalten …"}.in(english),
                                               row.primary.in(english)};
      if (row.uninstall) expectedButtons.push_back(Text{"Uninstall", "Deinstallieren"}.in(english));
      expectedButtons.push_back(row.textButton.in(english));
      EXPECT_EQ(buttonTitles(root()), expectedButtons);
      velto::platform::Button const* primary = findButton(root(), row.primary.in(english));
      ASSERT_NE(primary, nullptr);
      EXPECT_EQ(primary->isEnabled(), row.primaryEnabled);
    }
  }
}

// Follows an install from the click through the wait for the host to the done screen, with the
// host's end simulated by clearing hostRunning_ between two ticks.
TEST_F(WindowScreensTest, WaitingForTheHostThenInstalling) {
  addHost("Adobe Photoshop 2025", "26.0");
  for (bool const english : {true, false}) {
    SCOPED_TRACE(english ? "en" : "de");
    UiLanguage const language(english);
    // The English pass leaves 1.2.0 installed. Without this the German pass would be offered "Neu
    // installieren" and press() would find no "Installieren".
    fs::remove_all(base());
    hostRunning_ = true;
    start();
    press(Text{"Install", "Installieren"}.in(english));
    EXPECT_EQ(controller_->mode(), velto::installer::kModeWaiting);
    EXPECT_TRUE(showsText(root(), Text{"Photoshop is running", "Photoshop läuft"}.in(english)));
    std::string const body = Text{"Photoshop must be closed before the plugin is installed. Photoshop itself asks "
                                  "about unsaved work when quitting.",
                                  "Photoshop muss beendet sein, bevor das Plugin installiert wird. Photoshop fragt "
                                  "beim Beenden selbst nach ungespeicherter Arbeit."}
                                 .in(english);
    EXPECT_NE(findLabel(root(), body), nullptr);
    std::string const quitHost = Text{"Quit Photoshop", "Photoshop beenden"}.in(english);
    EXPECT_EQ(buttonTitles(root()), (std::vector<std::string>{quitHost, Text{"Cancel", "Abbrechen"}.in(english)}));

    press(quitHost);
    // Fetched again instead of keeping a pointer from before the click. The button keeps its title
    // but is disabled while the wait goes on.
    ASSERT_NE(findButton(root(), quitHost), nullptr);
    EXPECT_FALSE(findButton(root(), quitHost)->isEnabled());
    EXPECT_NE(findLabel(root(), Text{"Waiting for Photoshop…", "Warte auf Photoshop…"}.in(english)), nullptr);
    controller_->tick();  // still running
    EXPECT_EQ(controller_->mode(), velto::installer::kModeWaiting);
    // No registry means that nothing was installed while the host was still running.
    EXPECT_FALSE(fs::exists(registryFile(base())));

    hostRunning_ = false;
    // One tick both notices that the host is gone and carries out the install, so the done screen
    // is there when it returns.
    controller_->tick();
    EXPECT_EQ(controller_->mode(), velto::installer::kModeDone);
    EXPECT_TRUE(showsText(root(), Text{"Installed", "Installiert"}.in(english)));
    EXPECT_TRUE(fs::exists(registryFile(base())));
  }
}

// The wait must remember which action was asked for: once the host is gone, this one ends in
// "Uninstalled", not in an install.
TEST_F(WindowScreensTest, UninstallWaitsToo) {
  addHost("Adobe Photoshop 2025", "26.0");
  installVersion("1.2.0");
  hostRunning_ = true;
  UiLanguage const language(true);
  start();
  press("Uninstall");
  EXPECT_EQ(controller_->mode(), velto::installer::kModeWaiting);
  press("Quit Photoshop");
  EXPECT_NE(findLabel(root(), "Waiting for Photoshop…"), nullptr);
  hostRunning_ = false;
  controller_->tick();
  EXPECT_NE(findLabel(root(), "Uninstalled"), nullptr);
}

// Cancelling goes back to the idle screen with the state read earlier; the registry is read again
// at the next tick.
TEST_F(WindowScreensTest, CancelReturnsWithoutRefresh) {
  addHost("Adobe Photoshop 2025", "26.0");
  hostRunning_ = true;
  UiLanguage const language(true);
  start();
  press("Install");
  registerVersion("1.1.0");  // meanwhile
  press("Cancel");
  EXPECT_EQ(controller_->mode(), velto::installer::kModeIdle);
  // Still the old text, although version 1.1.0 was registered while the wait screen was open.
  EXPECT_NE(findLabel(root(), "Not installed"), nullptr);
  controller_->tick();
  EXPECT_NE(findLabel(root(), "Installed: version 1.1.0, version 1.2.0 is ready"), nullptr);
}

TEST_F(WindowScreensTest, AssumedRunningHostNeverLetsTheWaitEnd) {
  addHost("Adobe Photoshop 2025", "26.0");
  UiLanguage const language(true);
  // The last argument sets assumeRunning. hostRunning_ stays false here, so the "currently
  // running" text can come from that argument alone.
  start(true, "", std::nullopt, true);
  EXPECT_NE(findLabel(root(), "Adobe Photoshop 2025 (26.0) found, currently running"), nullptr);
  press("Install");
  // With a plain hostRunning_ of false the first tick would already have ended the wait and
  // installed. Here several ticks change nothing, and "Cancel" leads out.
  for (int i = 0; i < 3; ++i) controller_->tick();
  EXPECT_EQ(controller_->mode(), velto::installer::kModeWaiting);
  EXPECT_FALSE(fs::exists(registryFile(base())));
  press("Cancel");
  EXPECT_EQ(controller_->mode(), velto::installer::kModeIdle);
}

// Brings the window to each of its end screens in both languages, then checks marker, title, body,
// details and buttons, and finally leaves the screen by its button.
TEST_F(WindowScreensTest, DoneScreens) {
  struct Row {
    char const* name;
    char const* before;     // version installed before, or "base is a file" / "bad registry"
    char const* autoAction; // empty: click `action`
    Text action;
    // 0 installed, 1 updated, 2 reinstalled, 3 uninstalled, 4 nothing to uninstall, 5 failed. The
    // order counts, since the checks below use ranges: up to 2 the plug-in is in place, below 5 is
    // a success.
    int outcome;
    Text title;
    Text body;
    char const* details;  // expected start of the details line, or null
  };
  // Appended to the body for outcomes 0 to 2; the leading space separates it from the sentence
  // before.
  Text const plugins{" Start Photoshop: the plugin appears in the \"Plugins\" menu.",
                     " Photoshop starten: Das Plugin erscheint im Menü „Plugins“."};
  // Rows with an autoAction leave the action texts empty, as nothing is clicked. "Nothing to
  // uninstall" needs this route, because the idle screen has no "Uninstall" button when no version
  // is registered.
  Row const rows[] = {
      {"installed", "", "", {"Install", "Installieren"}, 0, {"Installed", "Installiert"},
       {"Velto 1.2.0 is installed.", "Velto 1.2.0 ist installiert."}, nullptr},
      {"updated", "1.1.0", "", {"Update", "Aktualisieren"}, 1, {"Updated", "Aktualisiert"},
       {"Velto was updated from version 1.1.0 to version 1.2.0. Older versions were removed.",
        "Velto wurde von Version 1.1.0 auf Version 1.2.0 aktualisiert. Ältere Versionen sind entfernt."},
       nullptr},
      {"reinstalled", "1.2.0", "", {"Reinstall", "Neu installieren"}, 2, {"Reinstalled", "Neu installiert"},
       {"Velto 1.2.0 was reinstalled.", "Velto 1.2.0 wurde neu installiert."}, nullptr},
      {"uninstalled", "1.2.0", "", {"Uninstall", "Deinstallieren"}, 3, {"Uninstalled", "Deinstalliert"},
       {"Velto was removed. The plugin is gone the next time Photoshop starts.",
        "Velto wurde entfernt. Beim nächsten Start von Photoshop ist das Plugin verschwunden."},
       nullptr},
      {"nothing", "", "uninstall", {"", ""}, 4, {"Nothing to uninstall", "Nichts zu deinstallieren"},
       {"Velto was not installed.", "Velto war nicht installiert."}, nullptr},
      {"install failed", "base is a file", "", {"Install", "Installieren"}, 5,
       {"That did not work", "Das hat nicht geklappt"},
       {"The installation failed. Photoshop and existing plugins remain usable as before.",
        "Die Installation ist fehlgeschlagen. Photoshop und vorhandene Plugins bleiben unverändert benutzbar."},
       "Details: "},
      {"uninstall failed", "bad registry", "uninstall", {"", ""}, 5, {"That did not work", "Das hat nicht geklappt"},
       {"The uninstall failed.", "Die Deinstallation ist fehlgeschlagen."}, "Details: PS.json"},
  };
  addHost("Adobe Photoshop 2025", "26.0");
  for (Row const& row : rows) {
    for (bool const english : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (english ? " en" : " de"));
      UiLanguage const language(english);
      // Clears a plain file as well as a folder, so the "base is a file" row does not spoil the
      // next pass.
      fs::remove_all(base());
      std::string const before = row.before;
      if (before == "base is a file") {
        // With a file where the folder should be, nothing can be created below it, and the install
        // has to fail.
        writeText(base(), "x");
      } else if (before == "bad registry") {
        // Valid JSON, but an array where the registry is an object with a "plugins" list; the
        // details are expected to name the file, PS.json.
        writeText(registryFile(base()), "[]");
      } else if (!before.empty()) {
        installVersion(before);
      }
      start(true, row.autoAction);
      if (std::string(row.autoAction).empty()) press(row.action.in(english));
      ASSERT_EQ(controller_->mode(), velto::installer::kModeDone);

      bool const success = row.outcome < 5;
      Rgba const marker = row.outcome == 4   ? palette::kTextWhite.withAlpha(0.62)
                          : row.outcome == 5 ? palette::kErrorRed
                                             : palette::kAccentBlue;
      char const* glyph = row.outcome == 4 ? "i" : row.outcome == 5 ? "!" : "✓";
      // Matches the whole text, so "i" or "!" finds the glyph itself and not a sentence containing
      // that character.
      Label* const glyphLabel = findLabel(root(), glyph);
      ASSERT_NE(glyphLabel, nullptr);
      EXPECT_EQ(glyphLabel->style().color, marker);
      // The glyph's superview is the badge around it: the marker colour as a faint fill, and the
      // same colour unthinned as the border.
      EXPECT_EQ(glyphLabel->superview()->backgroundColor, marker.withAlpha(0.16));
      EXPECT_EQ(glyphLabel->superview()->borderColor, marker);
      EXPECT_NE(findLabel(root(), row.title.in(english)), nullptr);
      std::string body = row.body.in(english);
      if (row.outcome <= 2) body += plugins.in(english);
      EXPECT_NE(findLabel(root(), body), nullptr) << ::testing::PrintToString(labelTexts(root()));
      bool hasDetails = false;
      for (std::string const& text : labelTexts(root())) {
        // rfind with position 0 tests for a prefix. "Details: " has 9 characters, so a size above
        // 10 demands that a reason follows it.
        if (row.details != nullptr && text.rfind(row.details, 0) == 0 && text.size() > 10) hasDetails = true;
        EXPECT_FALSE(row.details == nullptr && text.rfind("Details: ", 0) == 0) << text;
      }
      EXPECT_EQ(hasDetails, row.details != nullptr);
      // The order is used again below: expected[0] closes the window after a success, and
      // expected[1], present just after a failure, returns to the idle screen.
      std::vector<std::string> expected{Text{"Done", "Fertig"}.in(english)};
      if (!success) expected.push_back(Text{"Try again", "Erneut versuchen"}.in(english));
      EXPECT_EQ(buttonTitles(root()), expected);

      if (success) {
        press(expected[0]);
        EXPECT_TRUE(controller_->terminated());
      } else {
        press(expected[1]);
        EXPECT_EQ(controller_->mode(), velto::installer::kModeIdle);
      }
    }
  }
}

// An automatic install goes straight to the done screen although the host is running and no host
// app was added.
TEST_F(WindowScreensTest, AutomaticInstallSkipsTheHostCheck) {
  hostRunning_ = true;
  UiLanguage const language(true);
  start(true, "install");
  EXPECT_EQ(controller_->mode(), velto::installer::kModeDone);
  EXPECT_NE(findLabel(root(), "Installed"), nullptr);
  EXPECT_TRUE(fs::exists(registryFile(base())));
}

TEST_F(WindowScreensTest, PluginMissingOpensTheModelPanelAndComesBack) {
  for (bool const english : {true, false}) {
    SCOPED_TRACE(english ? "en" : "de");
    UiLanguage const language(english);
    addHost("Adobe Photoshop 2025", "26.0");
    start(false);
    EXPECT_EQ(controller_->mode(), velto::installer::kModePluginMissing);
    std::vector<std::string> const texts = labelTexts(root());
    // Compares the complete list, so an additional label, such as a version line, would fail the
    // test too.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "ORBISAL TOOLS", Text{"Plugin not found", "Plugin nicht gefunden"}.in(english), "!",
                         Text{"The installer cannot find the plugin. Please run it directly from the disk image "
                              "without copying it elsewhere first.",
                              "Der Installer findet das Plugin nicht. Bitte direkt aus dem Disk-Image starten und "
                              "nicht vorher an einen anderen Ort kopieren."}
                             .in(english)}));
    EXPECT_EQ(findLabel(root(), "!")->style().color, palette::kErrorRed);
    std::string const models = Text{"AI models …", "KI-Modelle …"}.in(english);
    EXPECT_EQ(buttonTitles(root()), (std::vector<std::string>{Text{"Quit", "Beenden"}.in(english), models}));

    press(models);
    EXPECT_EQ(controller_->mode(), velto::installer::kModeModels);
    EXPECT_EQ(window().contentSize().height, 560);
    EXPECT_NE(findLabel(root(), Text{"AI models", "KI-Modelle"}.in(english)), nullptr);
    // "Back" returns to the screen the panel was opened from, here the plug-in missing one, and
    // the window shrinks from 560 to 400 again.
    press(Text{"Back", "Zurück"}.in(english));
    EXPECT_EQ(controller_->mode(), velto::installer::kModePluginMissing);
    EXPECT_EQ(window().contentSize().height, 400);
    press(Text{"Quit", "Beenden"}.in(english));
    EXPECT_TRUE(controller_->terminated());
    EXPECT_EQ(quits_, 1);
    controller_.reset();
    // The counter is shared by both passes; without the reset the German one would read 2 where 1
    // is expected.
    quits_ = 0;
  }
}

TEST_F(WindowScreensTest, TimerKeepsTheIdleScreenCurrentUnlessAScreenshotIsDue) {
  addHost("Adobe Photoshop 2025", "26.0");
  UiLanguage const language(true);
  start(true, "", (root_.path() / "shot.png").string());
  // Taken after the launch, so the comparison covers just the rebuilds caused by the tick.
  int const rebuilds = controller_->rebuildCount();
  registerVersion("1.2.0");
  controller_->tick();
  // While a screenshot is due the tick leaves the screen alone, even though the registry has
  // changed, so the picture shows the state at the start.
  EXPECT_EQ(controller_->rebuildCount(), rebuilds);
  EXPECT_NE(findLabel(root(), "Not installed"), nullptr);

  start();
  controller_->tick();
  EXPECT_NE(findLabel(root(), "Installed: version 1.2.0 (up to date)"), nullptr);
  // The registered 1.2.0 was already read by the second start(); this change comes after the
  // launch and can reach the screen through the tick alone.
  hostRunning_ = true;
  controller_->tick();
  EXPECT_NE(findLabel(root(), "Adobe Photoshop 2025 (26.0) found, currently running"), nullptr);
}

// Lets the real main loop run the screenshot timer, then reads the PNG back and checks its size
// and a few pixels.
TEST_F(WindowScreensTest, ScreenshotWithoutADisplay) {
  UiLanguage const language(true);
  fs::path const shot = root_.path() / "shot.png";
  start(true, "", shot.string());
  // Taken 0.7 seconds after the start, then the program quits.
  ASSERT_TRUE(pumpUntil([&] { return controller_->terminated(); }, 30));  // generous: loaded or sanitized runs
  EXPECT_EQ(quits_, 1);
  auto image = Image::fromPng(shot.string());
  ASSERT_NE(image, nullptr);
  // The picture has one pixel per unit of the idle window's content, so 560 by 400.
  EXPECT_EQ(image->width(), 560);
  EXPECT_EQ(image->height(), 400);
  EXPECT_TRUE(near(image->at(0, 0), 28, 37, 46, 0));
  EXPECT_TRUE(near(image->at(40, 200), 38, 50, 62, 0));  // inside the card
  // The disabled "Install" button (no host here).
  EXPECT_TRUE(near(image->at(520, 351), 96, 74, 32)) << image->at(520, 351);

  EXPECT_EQ(controller_->screenshotFailure(), "");
}

TEST_F(WindowScreensTest, ScreenshotThatCannotBeWritten) {
  // The program quits all the same, with the reason for the missing picture.
  std::string const shot = (root_.path() / "missing" / "shot.png").string();
  for (bool const english : {true, false}) {
    SCOPED_TRACE(english ? "en" : "de");
    UiLanguage const language(english);
    start(true, "", shot);
    // Called directly instead of waiting for the timer, so the result can be checked at once.
    controller_->saveScreenshot();
    EXPECT_TRUE(controller_->terminated());
    EXPECT_EQ(controller_->screenshotFailure(),
              english ? "error: could not write the screenshot to " + shot
                      : "Fehler: Bildschirmfoto konnte nicht nach " + shot + " geschrieben werden");
    // The failed attempt must not create the missing folder as a side effect.
    EXPECT_FALSE(fs::exists(root_.path() / "missing"));
  }
}

}  // namespace
