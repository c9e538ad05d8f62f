/*
 * Drives a ModelArea against the fixture's local server and signed list, without a window, and
 * checks its rows, its two byte sums, the batch download and removal. Most tests start from an
 * area refreshed over the server, change the store folder through fetches or hand-written files,
 * and read the result back as one short text per row. Files written behind the area's back show in
 * its next rows and sums, with no refresh in between. The list holds three models that can be
 * fetched, one too new for the program and one already present elsewhere.
 */
#include "installer/model_area.h"

#include <gtest/gtest.h>

#include <tuple>

#include "models/store_files.h"
#include "tests/installer/model_list_fixture.h"

namespace {

using namespace velto::installer::test;
using velto::installer::BatchResult;
using velto::installer::ModelArea;
using velto::installer::ModelRow;

class ModelAreaTest : public ModelListFixture {
 protected:
  // An area whose list has been refreshed from the local server.
  std::unique_ptr<ModelArea> listedArea(bool english) {
    auto area = std::make_unique<ModelArea>(english, options());
    // An empty string means success. EXPECT is used because ASSERT cannot stand in a function that
    // returns a value, so a failed refresh still hands back an area, only without the expected
    // rows.
    EXPECT_EQ(area->refresh({}), "");
    return area;
  }

  // Gives one text per row in list order, such as "alpha:installed+update", so a single comparison
  // covers order, state and update mark.
  std::vector<std::string> states(ModelArea const& area) {
    std::vector<std::string> out;
    for (ModelRow const& row : area.rows()) {
      out.push_back(row.id + ":" + velto::installer::modelStateWord(row.state) + (row.updateAvailable ? "+update" : ""));
    }
    return out;
  }
};

TEST_F(ModelAreaTest, WithoutListNothingIsDone) {
  ModelArea area(true, options());
  // The area was built with english = true and still answers in German: this text follows the
  // message locale that the guard below switches, not the constructor's flag, which picks titles
  // and number formats.
  EXPECT_EQ(area.loadCached(), "Noch keine Modell-Liste geladen.");
  velto::testing::MessageLocaleGuard const english(velto::core::MessageLocale::English);
  EXPECT_EQ(area.loadCached(), "No model list loaded yet.");
  EXPECT_TRUE(area.rows().empty());
  EXPECT_EQ(area.pendingBytes(), 0u);
  EXPECT_EQ(area.installedBytes(), 0u);
  // The three callbacks share one flag. The cancel callback also returns true, so a batch that
  // asked it would report itself as cancelled as well.
  bool called = false;
  BatchResult const batch = area.fetchAll([&](int, int, std::string const&) { called = true; },
                                          [&](std::uint64_t, std::uint64_t) { called = true; },
                                          [&] { return called = true; });
  EXPECT_EQ(batch.loaded, 0);
  EXPECT_EQ(batch.failed, 0);
  EXPECT_FALSE(batch.cancelled);
  EXPECT_EQ(batch.firstError, "");
  EXPECT_FALSE(called);
}

TEST_F(ModelAreaTest, RowsInBothLanguages) {
  struct Row {
    char const* id;
    char const* titleEn;
    char const* titleDe;
    char const* sizeEn;
    char const* sizeDe;
    char const* license;
    int state;
    bool compatible;
  };
  // The literals break off after \x9F because a hex escape takes in as many hex digits as follow,
  // and the "e" is one. Sizes count in thousands: 3000 bytes read "3.0 KB" and 1500000 read "1.5
  // MB".
  Row const expected[] = {
      {"alpha", "Alpha mask", "Alpha-Maske", "3.0 KB", "3,0 KB", "MIT", velto::installer::kModelMissing, true},
      {"beta", "Beta Gr\xC3\xB6\xC3\x9F" "e", "Beta Gr\xC3\xB6\xC3\x9F" "e", "3.0 KB", "3,0 KB", "Apache-2.0",
       velto::installer::kModelMissing, true},
      {"gamma", "Gamma", "Gamma", "3.0 KB", "3,0 KB", "CC-BY-4.0", velto::installer::kModelMissing, true},
      {"future", "Future", "Zukunft", "3.0 KB", "3,0 KB", "", velto::installer::kModelMissing, false},
      {"delta", "Delta", "Delta", "1.5 MB", "1,5 MB", "", velto::installer::kModelBundled, true},
  };
  for (bool const english : {true, false}) {
    std::unique_ptr<ModelArea> const area = listedArea(english);
    std::vector<ModelRow> const rows = area->rows();
    // Has to be an ASSERT, as the loop indexes `expected` by row number and the lines after it
    // read rows[4].
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Row const& want = expected[i];
      EXPECT_EQ(rows[i].id, want.id);
      EXPECT_EQ(rows[i].title, english ? want.titleEn : want.titleDe) << want.id;
      EXPECT_EQ(rows[i].sizeText, english ? want.sizeEn : want.sizeDe) << want.id;
      EXPECT_EQ(rows[i].license, want.license) << want.id;
      EXPECT_EQ(rows[i].state, want.state) << want.id;
      EXPECT_EQ(rows[i].compatible, want.compatible) << want.id;
      EXPECT_FALSE(rows[i].updateAvailable) << want.id;
    }
    EXPECT_EQ(rows[0].licenseUrl, "https://example.invalid/mit");
    EXPECT_EQ(rows[0].bytes, 3000u);
    EXPECT_EQ(rows[4].bytes, 1500000u);
    // alpha, beta and gamma: "future" is too new for 1.0.0 and "delta" is present.
    EXPECT_EQ(area->pendingBytes(), 9000u);
    EXPECT_EQ(area->installedBytes(), 0u);
  }
}

TEST_F(ModelAreaTest, StatesAndSums) {
  std::unique_ptr<ModelArea> const area = listedArea(true);
  ASSERT_TRUE(area->fetch("alpha", {}, {}).ok);
  // A partial file of 1000 bytes enters neither sum: gamma stays pending with its full 3000, which
  // with beta makes 6000, and the installed bytes are alpha's 3000 alone.
  writeText(velto::models::store::partialFile(storeDir(), "gamma"), blob_.substr(0, 1000));
  EXPECT_EQ(states(*area), (std::vector<std::string>{"alpha:installed", "beta:missing", "gamma:partial",
                                                     "future:missing", "delta:bundled"}));
  EXPECT_EQ(area->pendingBytes(), 6000u);
  EXPECT_EQ(area->installedBytes(), 3000u);

  // Another package in the list than the installed one: pending again, counted
  // with its list size, fetched again by the batch.
  writeText(velto::models::store::installedMarker(storeDir(), "alpha"), R"({"sha256":"00","version":"0"})");
  // 5000 bytes on disk against 3000 in the list tell the two sources apart: the installed sum
  // reads the file's size, while the pending sum takes the list's, 3 × 3000 = 9000.
  writeText(storeDir() / "alpha.bin", std::string(5000, 'x'));
  EXPECT_EQ(states(*area)[0], "alpha:installed+update");
  EXPECT_EQ(area->pendingBytes(), 9000u);
  EXPECT_EQ(area->installedBytes(), 5000u);

  std::vector<std::string> fetched;
  BatchResult const batch = area->fetchAll([&](int, int, std::string const& id) { fetched.push_back(id); }, {}, {});
  // Alpha counts as loaded although it was installed before. The 9000 installed bytes below show
  // that its 5000-byte file was replaced.
  EXPECT_EQ(batch.loaded, 3);
  EXPECT_EQ(fetched, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(area->pendingBytes(), 0u);
  EXPECT_EQ(area->installedBytes(), 9000u);
}

TEST_F(ModelAreaTest, BatchGoesOnAfterAFailure) {
  overrideRoute("/models/beta.bin", [](TestRequest const&) { return notFound(); });
  std::unique_ptr<ModelArea> const area = listedArea(true);
  std::vector<std::tuple<int, int, std::string>> calls;
  BatchResult const batch = area->fetchAll(
      [&](int index, int count, std::string const& id) { calls.emplace_back(index, count, id); }, {}, {});
  EXPECT_EQ(batch.loaded, 2);
  EXPECT_EQ(batch.failed, 1);
  EXPECT_FALSE(batch.cancelled);
  // The index starts at 0 and the count stays at 3 throughout. The failing model is announced like
  // the others and keeps its place in the numbering.
  EXPECT_EQ(calls, (std::vector<std::tuple<int, int, std::string>>{{0, 3, "alpha"}, {1, 3, "beta"}, {2, 3, "gamma"}}));
  // Fetching beta alone fails for the same reason, which gives the expected message without
  // spelling out its text here.
  velto::models::FetchResult const again = area->fetch("beta", {}, {});
  EXPECT_FALSE(again.ok);
  EXPECT_FALSE(batch.firstError.empty());
  EXPECT_EQ(batch.firstError, again.message);
}

TEST_F(ModelAreaTest, CancelDuringTheSecondDownloadStopsTheBatch) {
  // Set by the server's handler for beta and read by the batch's cancel callback, hence atomic.
  std::atomic<bool> cancelled{false};
  overrideRoute("/models/beta.bin", [&](TestRequest const& request) {
    cancelled = true;
    // Serves 1000 of the 3000 bytes, so beta cannot complete even when the cancel is noticed late.
    return velto::models::test::serveBytes(request, blob_.substr(0, 1000));
  });
  std::unique_ptr<ModelArea> const area = listedArea(true);
  std::vector<std::string> started;
  BatchResult const batch = area->fetchAll([&](int, int, std::string const& id) { started.push_back(id); }, {},
                                           [&] { return cancelled.load(); });
  EXPECT_EQ(batch.loaded, 1);
  // A cancelled download is neither a failure nor an error message; alpha, finished before it,
  // still counts as loaded.
  EXPECT_EQ(batch.failed, 0);
  EXPECT_TRUE(batch.cancelled);
  EXPECT_EQ(batch.firstError, "");
  EXPECT_EQ(started, (std::vector<std::string>{"alpha", "beta"}));
  // The third was never tried.
  std::vector<std::string> const after = states(*area);
  EXPECT_EQ(after[0], "alpha:installed");
  // Left open on purpose between missing and partial: how much of beta reached the disk depends on
  // when the cancel was seen.
  EXPECT_NE(after[1], "beta:installed");
  EXPECT_EQ(after[2], "gamma:missing");
}

TEST_F(ModelAreaTest, CancelledBeforeTheFirst) {
  std::unique_ptr<ModelArea> const area = listedArea(true);
  bool onModelCalled = false;
  BatchResult const batch =
      area->fetchAll([&](int, int, std::string const&) { onModelCalled = true; }, {}, [] { return true; });
  EXPECT_TRUE(batch.cancelled);
  EXPECT_EQ(batch.loaded, 0);
  // Cancel is asked before a model is announced, so a batch cancelled from the start names none.
  EXPECT_FALSE(onModelCalled);
}

TEST_F(ModelAreaTest, RemoveAnswersWithTheStoreMessage) {
  velto::testing::MessageLocaleGuard const english(velto::core::MessageLocale::English);
  std::unique_ptr<ModelArea> const area = listedArea(true);
  // A refused removal answers with the reason, a done one with an empty string. The guard above
  // fixes the language of that reason.
  EXPECT_EQ(area->remove("alpha"), "This model is not in the model folder.");
  ASSERT_TRUE(area->fetch("alpha", {}, {}).ok);
  EXPECT_EQ(area->remove("alpha"), "");
  EXPECT_EQ(states(*area)[0], "alpha:missing");
}

}  // namespace
