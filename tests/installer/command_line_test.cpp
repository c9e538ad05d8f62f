#include "installer/command_line.h"

#include <gtest/gtest.h>

#include <clocale>
#include <sstream>

#include "installer/plugin_export.h"
#include "models/store_files.h"
#include "tests/installer/model_list_fixture.h"

namespace {

using namespace velto::installer::test;
using velto::installer::LaunchOptions;
using velto::installer::readLaunchOptions;

TEST(LaunchOptionsTest, ValuesFlagsAndQuirks) {
  LaunchOptions const all = readLaunchOptions(
      {"--plugin", "/p", "--uxp-base-dir", "/u", "--lang", "en", "--auto", "install", "--cli", "status", "--model",
       "m", "--model-test-key", "k", "--screenshot", "/s.png", "--shot-delay", "1.5", "--ignore-photoshop", "--models",
       "--assume-running", "stray", "--unknown"});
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
  EXPECT_EQ(none.command, "");
  EXPECT_DOUBLE_EQ(none.shotDelay, 0.7);
  EXPECT_FALSE(none.ignoreHostCheck || none.startWithModels || none.assumeHostRunning);

  // A value option takes the next argument whatever it is, and nothing at the end.
  LaunchOptions const swallowed = readLaunchOptions({"--plugin", "--cli", "status"});
  EXPECT_EQ(swallowed.pluginDir, "--cli");
  EXPECT_EQ(swallowed.command, "");
  LaunchOptions const last = readLaunchOptions({"--cli", "status", "--plugin"});
  EXPECT_EQ(last.pluginDir, "");
  EXPECT_EQ(last.command, "status");
  EXPECT_DOUBLE_EQ(readLaunchOptions({"--shot-delay"}).shotDelay, 0.0);
  // Later occurrences win; an option with its value after "=" is no option.
  LaunchOptions const repeated = readLaunchOptions({"--lang", "de", "--lang", "en", "--lang=de", "--CLI", "x"});
  EXPECT_EQ(repeated.lang, "en");
  EXPECT_EQ(repeated.command, "");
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

}  // namespace
