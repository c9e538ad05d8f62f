#include "installer/command_line.h"

#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <new>
#include <sstream>

#include "installer/plugin_export.h"
#include "models/store_files.h"
#include "models/transport.h"
#include "tests/models/list_signing.h"
#include "tests/installer/model_list_fixture.h"

namespace {

using namespace velto::installer::test;
using velto::installer::ArgumentRefusal;
using velto::installer::LaunchOptions;
using velto::installer::readLaunchOptions;

TEST(LaunchOptionsTest, ValuesFlagsAndRepeats) {
  LaunchOptions const all = readLaunchOptions(
      {"--plugin", "/p", "--uxp-base-dir", "/u", "--lang", "en", "--auto", "install", "--cli", "status", "--model",
       "m", "--model-test-key", "k", "--screenshot", "/s.png", "--shot-delay", "1.5", "--ignore-photoshop", "--models",
       "--assume-running"});
  EXPECT_EQ(all.refusal, ArgumentRefusal::None);
  EXPECT_FALSE(all.helpAsked);
  EXPECT_EQ(all.pluginDir, "/p");
  EXPECT_EQ(all.uxpBaseDir, "/u");
  EXPECT_EQ(all.lang, "en");
  EXPECT_EQ(all.autoAction, "install");
  EXPECT_EQ(all.command, "status");
  EXPECT_EQ(all.modelId, "m");
  EXPECT_EQ(all.testKey, "k");
  EXPECT_EQ(all.screenshotPath, "/s.png");
  EXPECT_DOUBLE_EQ(all.shotDelay, 1.5);
  EXPECT_TRUE(all.ignoreHostCheck);
  EXPECT_TRUE(all.startWithModels);
  EXPECT_TRUE(all.assumeHostRunning);

  LaunchOptions const none = readLaunchOptions({});
  EXPECT_EQ(none.refusal, ArgumentRefusal::None);
  EXPECT_EQ(none.command, "");
  EXPECT_DOUBLE_EQ(none.shotDelay, 0.7);
  EXPECT_FALSE(none.ignoreHostCheck || none.startWithModels || none.assumeHostRunning);

  // Later occurrences win; an empty value is a value.
  LaunchOptions const repeated = readLaunchOptions({"--lang", "de", "--lang", "", "--plugin", "/p", "--plugin", "/q"});
  EXPECT_EQ(repeated.refusal, ArgumentRefusal::None);
  EXPECT_EQ(repeated.lang, "");
  EXPECT_EQ(repeated.pluginDir, "/q");
}

// An argument the installer does not know, or an option without its value, must
// stop it before it acts: a misspelt --uxp-base-dir would otherwise install into
// the host's real folder, and a value taken from the next option would drop that
// option.
TEST(LaunchOptionsTest, RefusesUnknownArgumentsAndMissingValues) {
  struct Row {
    std::vector<std::string> args;
    ArgumentRefusal refusal;
    char const* argument;  // the one the refusal names
  };
  Row const rows[] = {
      {{"--cli", "install", "--uxp-basedir", "/tmp/x"}, ArgumentRefusal::UnknownArgument, "--uxp-basedir"},
      {{"--cli", "install", "--uxp-base-dir", "--ignore-photoshop"}, ArgumentRefusal::MissingValue, "--uxp-base-dir"},
      {{"--cli", "status", "--plugin"}, ArgumentRefusal::MissingValue, "--plugin"},
      {{"--plugin", "--cli", "status"}, ArgumentRefusal::MissingValue, "--plugin"},
      {{"--shot-delay"}, ArgumentRefusal::MissingValue, "--shot-delay"},
      // An empty folder is what "$DIR" gives for an unset variable: taken as no
      // folder, it would be the host's real one, or the package beside the program.
      {{"--cli", "uninstall", "--uxp-base-dir", ""}, ArgumentRefusal::MissingValue, "--uxp-base-dir"},
      {{"--plugin", "", "--cli", "install"}, ArgumentRefusal::MissingValue, "--plugin"},
      {{"--lang=en"}, ArgumentRefusal::UnknownArgument, "--lang=en"},
      {{"--CLI", "status"}, ArgumentRefusal::UnknownArgument, "--CLI"},
      {{"--cli", "install", "/tmp/x"}, ArgumentRefusal::UnknownArgument, "/tmp/x"},
      {{"-h"}, ArgumentRefusal::UnknownArgument, "-h"},
      // The first refusal is the one reported.
      {{"--bogus", "--plugin"}, ArgumentRefusal::UnknownArgument, "--bogus"},
      // A value may begin with a single dash.
      {{"--shot-delay", "-1", "--plugin", "-"}, ArgumentRefusal::None, ""},
      // The screenshot is always PNG data: its name must say so.
      {{"--screenshot", "/tmp/x.jpg"}, ArgumentRefusal::ScreenshotNotPng, "/tmp/x.jpg"},
      {{"--screenshot", "/tmp/png"}, ArgumentRefusal::ScreenshotNotPng, "/tmp/png"},
      {{"--screenshot", "/tmp/x.png.jpg"}, ArgumentRefusal::ScreenshotNotPng, "/tmp/x.png.jpg"},
      {{"--screenshot", "/tmp/X.PNG"}, ArgumentRefusal::None, ""},
      {{"--screenshot", ""}, ArgumentRefusal::None, ""},
  };
  for (Row const& row : rows) {
    std::string joined;
    for (std::string const& arg : row.args) joined += arg + " ";
    LaunchOptions const options = readLaunchOptions(row.args);
    EXPECT_EQ(options.refusal, row.refusal) << joined;
    EXPECT_EQ(options.refusedArgument, row.argument) << joined;
  }
  // The options after a refused one are still read, so the refusal can be told
  // in the language asked for; a value-less option leaves the next one an option.
  LaunchOptions const swallowed = readLaunchOptions({"--uxp-base-dir", "--ignore-photoshop", "--lang", "en"});
  EXPECT_EQ(swallowed.uxpBaseDir, "");
  EXPECT_TRUE(swallowed.ignoreHostCheck);
  EXPECT_EQ(swallowed.lang, "en");
  EXPECT_DOUBLE_EQ(readLaunchOptions({"--shot-delay", "-1"}).shotDelay, -1.0);

  EXPECT_TRUE(readLaunchOptions({"--help"}).helpAsked);
  EXPECT_TRUE(readLaunchOptions({"--cli", "install", "--help", "--bogus"}).helpAsked);
}

TEST(LaunchOptionsTest, SecondsIgnoreTheProcessLocale) {
  // The window toolkit sets the process locale; "0.5" must stay half a second.
  char const* const previous = std::setlocale(LC_NUMERIC, nullptr);
  std::string const saved = previous != nullptr ? previous : "C";
  bool const german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  struct Row {
    char const* text;
    double seconds;
  };
  for (Row const row : {Row{"0.5", 0.5}, Row{"2", 2.0}, Row{" 1.25", 1.25}, Row{"+3", 3.0}, Row{"1.5s", 1.5},
                        Row{"-1", -1.0}, Row{"1e1", 10.0}, Row{"abc", 0.0}, Row{"", 0.0}, Row{"0,5", 0.0},
                        Row{"nan", 0.0}, Row{"inf", 0.0}, Row{"1e999", 0.0}}) {
    EXPECT_DOUBLE_EQ(velto::installer::readSeconds(row.text), row.seconds) << row.text << (german ? " (de)" : "");
  }
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(LaunchOptionsTest, LanguageChoice) {
  struct Row {
    char const* preferred;
    char const* option;
    bool english;
  };
  for (Row const row : {Row{"de_DE.UTF-8", "", false}, Row{"de", "", false}, Row{"", "", true},
                        Row{"en_US.UTF-8", "", true}, Row{"fr_FR", "", true}, Row{"de_AT", "en", true},
                        Row{"en_US", "de", false}, Row{"de_DE", "fr", false}, Row{"en_US", "fr", true},
                        Row{"DE", "", true}}) {
    EXPECT_EQ(velto::installer::chooseEnglish(row.preferred, row.option), row.english)
        << row.preferred << " / " << row.option;
  }
}

class ModelCommandTest : public ModelListFixture {
 protected:
  void SetUp() override {
    ModelListFixture::SetUp();
    env_.set("LANGUAGE", std::nullopt);
    env_.set("LC_ALL", std::nullopt);
    env_.set("LC_MESSAGES", std::nullopt);
    env_.set("LANG", "de_DE.UTF-8");
  }
  void TearDown() override {
    velto::core::setMessageLocale(velto::core::MessageLocale::German);
    velto::plugin_export::setMessageLanguage("de");
  }

  struct Run {
    int code;
    std::string out;
    std::string err;
  };
  Run run(std::vector<std::string> const& args) {
    std::ostringstream out;
    std::ostringstream err;
    int const code = velto::installer::runInstaller(args, options(), out, err);
    return {code, out.str(), err.str()};
  }
};

TEST_F(ModelCommandTest, ListsTheModels) {
  Run const english = run({"--cli", "models", "--lang", "en"});
  EXPECT_EQ(english.code, 0);
  EXPECT_EQ(english.err, "");
  EXPECT_EQ(english.out,
            "id=alpha state=missing size=3000 license=MIT update=no title=Alpha mask\n"
            "id=beta state=missing size=3000 license=Apache-2.0 update=no title=Beta Gr\xC3\xB6\xC3\x9F" "e\n"
            "id=gamma state=missing size=3000 license=CC-BY-4.0 update=no title=Gamma\n"
            "id=future state=missing size=3000 license= update=no title=Future\n"
            "id=delta state=bundled size=1500000 license= update=no title=Delta\n");
  Run const german = run({"--cli", "models"});
  EXPECT_EQ(german.code, 0);
  EXPECT_NE(german.out.find("title=Alpha-Maske\n"), std::string::npos);
  EXPECT_NE(german.out.find("title=Zukunft\n"), std::string::npos);
}

TEST_F(ModelCommandTest, CachedListWhenTheServerFails) {
  overrideRoute("/models/models.json", [](TestRequest const&) { return notFound(); });
  Run const missing = run({"--cli", "models", "--lang", "en"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Model list not reachable (HTTP 404).\n");

  overrideRoute("/models/models.json", [this](TestRequest const&) {
    TestResponse response;
    response.body = listText_;
    return response;
  });
  ASSERT_EQ(run({"--cli", "models"}).code, 0);
  overrideRoute("/models/models.json", [](TestRequest const&) { return notFound(); });
  Run const cached = run({"--cli", "models"});
  EXPECT_EQ(cached.code, 0);
  EXPECT_EQ(cached.err, "list-warning: Modell-Liste nicht erreichbar (HTTP 404).\n");
  EXPECT_EQ(cached.out.rfind("id=alpha state=missing", 0), 0u);
}

// An entry the store refuses (its package would land on the store's own list)
// is not among the rows, and the run says which one it left out and why.
TEST_F(ModelCommandTest, EntriesTheStoreRefusesAreNamed) {
  nlohmann::json list = nlohmann::json::parse(listText_);
  nlohmann::json entry = list["models"][0];
  entry["id"] = "models";
  entry["package"] = "models.json";
  list["models"].push_back(entry);
  velto::models::test::ListSigningKey const key(0x21, 3);
  listText_ = list.dump(1);
  signatureText_ = key.sign(listText_);
  velto::models::ModelStore::Options storeOptions = options();
  storeOptions.publicKey = key.publicKey();

  struct Row {
    char const* lang;
    char const* warning;
  };
  for (Row const row : {Row{"de", "list-warning: Modell \u201emodels\u201c ausgelassen: der Paketname \u201emodels.json\u201c "
                                  "geh\u00f6rt dem Modell-Ordner selbst.\n"},
                        Row{"en", "list-warning: Model \"models\" skipped: the package name \"models.json\" belongs to "
                                  "the model folder itself.\n"}}) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(velto::installer::runInstaller({"--cli", "models", "--lang", row.lang}, storeOptions, out, err), 0);
    EXPECT_EQ(err.str(), row.warning);
    EXPECT_EQ(out.str().rfind("id=alpha state=missing", 0), 0u) << out.str();
    EXPECT_EQ(out.str().find("id=models "), std::string::npos) << out.str();
  }

  // Served no more, the cached list still leaves the entry out and says so.
  overrideRoute("/models/models.json", [](TestRequest const&) { return notFound(); });
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(velto::installer::runInstaller({"--cli", "models", "--lang", "en"}, storeOptions, out, err), 0);
  EXPECT_EQ(err.str(), "list-warning: Model list not reachable (HTTP 404).\n"
                       "list-warning: Model \"models\" skipped: the package name \"models.json\" belongs to the "
                       "model folder itself.\n");
}

TEST_F(ModelCommandTest, FetchesOneOrAll) {
  Run const one = run({"--cli", "models-fetch", "--model", "alpha"});
  EXPECT_EQ(one.code, 0);
  EXPECT_EQ(one.out, "loaded alpha\n");
  EXPECT_EQ(one.err, "");

  writeText(velto::models::store::partialFile(storeDir(), "gamma"), blob_.substr(0, 1000));
  Run const resumed = run({"--cli", "models-fetch", "--model", "gamma"});
  EXPECT_EQ(resumed.code, 0);
  EXPECT_EQ(resumed.out, "loaded gamma resumed\n");

  overrideRoute("/models/beta.bin", [](TestRequest const&) { return notFound(); });
  Run const failing = run({"--cli", "models-fetch", "--model", "all", "--lang", "en"});
  EXPECT_EQ(failing.code, 1);
  EXPECT_EQ(failing.out, "loaded=0 failed=1\n");
  EXPECT_EQ(failing.err, "failed: Model server answered HTTP 404.\n");

  overrideRoute("/models/beta.bin", [this](TestRequest const& request) { return serveBlob(request); });
  Run const all = run({"--cli", "models-fetch", "--model", "all"});
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(all.out, "loaded=1 failed=0\n");
  Run const nothing = run({"--cli", "models-fetch", "--model", "all"});
  EXPECT_EQ(nothing.code, 0);
  EXPECT_EQ(nothing.out, "loaded=0 failed=0\n");
}

TEST_F(ModelCommandTest, FailuresAndUnknownCommands) {
  Run const noId = run({"--cli", "models-fetch", "--lang", "en"});
  EXPECT_EQ(noId.code, 1);
  EXPECT_EQ(noId.out, "");
  EXPECT_EQ(noId.err.rfind("failed: ", 0), 0u);
  EXPECT_GT(noId.err.size(), std::string("failed: \n").size());

  Run const tooNew = run({"--cli", "models-fetch", "--model", "future", "--lang", "en"});
  EXPECT_EQ(tooNew.code, 1);
  EXPECT_EQ(tooNew.err, "failed: This model needs Orbisal Velto 1.0.1 or newer.\n");

  Run const notThere = run({"--cli", "models-remove", "--model", "alpha"});
  EXPECT_EQ(notThere.code, 1);
  EXPECT_EQ(notThere.err, "failed: Dieses Modell liegt nicht im Modell-Ordner.\n");
  ASSERT_EQ(run({"--cli", "models-fetch", "--model", "alpha"}).code, 0);
  Run const removed = run({"--cli", "models-remove", "--model", "alpha"});
  EXPECT_EQ(removed.code, 0);
  EXPECT_EQ(removed.out, "removed alpha\n");

  // The list is loaded before the command is looked at.
  std::size_t const before = server_.requests().size();
  Run const unknown = run({"--cli", "modelsx"});
  EXPECT_EQ(unknown.code, 64);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "unknown --cli command: modelsx\n");
  EXPECT_EQ(server_.requests().size(), before + 2);
}

TEST_F(ModelCommandTest, RefusedArgumentsStopBeforeAnything) {
  struct Row {
    std::vector<std::string> args;
    bool english;
    std::string line;
  };
  Row const rows[] = {
      {{"--cli", "models", "--bogus"}, false, "Fehler: unbekanntes Argument: --bogus"},
      {{"--cli", "models", "--bogus", "--lang", "en"}, true, "error: unknown argument: --bogus"},
      {{"--cli", "models-fetch", "--model"}, false, "Fehler: --model braucht einen Wert"},
      {{"--lang", "en", "--cli", "models-fetch", "--model", "--models"}, true, "error: --model needs a value"},
      {{"--screenshot", "shot.jpg", "--lang", "en"}, true,
       "error: the screenshot is written as PNG, its name must end in .png: shot.jpg"},
      {{"--screenshot", "shot.jpg"}, false,
       "Fehler: das Bildschirmfoto wird als PNG geschrieben, sein Name muss auf .png enden: shot.jpg"},
  };
  std::size_t const before = server_.requests().size();
  for (Row const& row : rows) {
    Run const refused = run(row.args);
    EXPECT_EQ(refused.code, 2) << row.line;
    EXPECT_EQ(refused.out, "") << row.line;
    EXPECT_EQ(refused.err, row.line + "\n" + velto::installer::usageText(row.english)) << row.line;
  }
  // Nothing asked for the model list.
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(ModelCommandTest, HelpPrintsTheUsage) {
  std::size_t const before = server_.requests().size();
  Run const english = run({"--cli", "models", "--help", "--lang", "en"});
  EXPECT_EQ(english.code, 0);
  EXPECT_EQ(english.err, "");
  EXPECT_EQ(english.out, velto::installer::usageText(true));
  EXPECT_EQ(english.out.rfind("usage: velto_installer [options]\n", 0), 0u) << english.out;
  Run const german = run({"--help"});
  EXPECT_EQ(german.code, 0);
  EXPECT_EQ(german.out, velto::installer::usageText(false));
  EXPECT_EQ(german.out.rfind("Aufruf: velto_installer [Optionen]\n", 0), 0u) << german.out;
  EXPECT_EQ(server_.requests().size(), before);
}

// An exception from below (here the download layer running out of memory) ends
// the program with one line and exit 1 instead of aborting it.
TEST_F(ModelCommandTest, AnExceptionFromBelowEndsWithOneLine) {
  struct ThrowingTransport : velto::models::Transport {
    velto::models::TransportResult get(std::string const&, std::uint64_t, std::function<bool(int)> const&,
                                       std::function<bool(char const*, std::size_t)> const&,
                                       std::function<void(std::uint64_t, std::uint64_t)> const&,
                                       std::function<bool()> const&) override {
      throw std::bad_alloc();
    }
  };
  velto::models::ModelStore::Options throwing = options();
  throwing.transport = std::make_shared<ThrowingTransport>();
  for (bool const english : {true, false}) {
    std::ostringstream out;
    std::ostringstream err;
    std::vector<std::string> args = {"--cli", "models", "--lang", english ? "en" : "de"};
    int const code = velto::installer::runInstaller(args, throwing, out, err);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), english ? "error: std::bad_alloc\n" : "Fehler: std::bad_alloc\n");
  }
}

}  // namespace
