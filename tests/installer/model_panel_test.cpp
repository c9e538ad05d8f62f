// The installer window's model panel against the local list server and a test
// key; model files come from a transport the test hands out piece by piece.
#include <condition_variable>
#include <mutex>

#include "installer/window_controller.h"
#include "installer/window_views.h"
#include "models/store_files.h"
#include "tests/installer/model_list_fixture.h"
#include "tests/installer/window_test_support.h"

namespace {

using namespace velto::installer::test;
using velto::installer::OBController;
using velto::installer::WindowServices;
using velto::models::TransportResult;
using velto::platform::Button;
using velto::platform::Label;
using velto::platform::Rgba;
using velto::platform::ScrollView;
using velto::platform::View;
namespace palette = velto::installer::palette;

// Lists and signatures come from the local server; model files are served from
// memory in pieces, each waiting for the test's permission unless every piece
// is allowed.
class GatedTransport : public velto::models::Transport {
 public:
  // Holds the bytes served for whichever model is asked for, which works because alpha, beta and
  // gamma share one blob.
  explicit GatedTransport(std::string file) : file_(std::move(file)) {}

  // Plays the server for model files: it reports a status, then hands out the file from `offset`
  // on in pieces, waiting for a permit before each. Without permits a download therefore stays
  // open with its status reported and no data, which lets a test look at the window in that state.
  TransportResult get(std::string const& url, std::uint64_t offset, std::function<bool(int)> const& onStatus,
                      std::function<bool(char const*, std::size_t)> const& onData,
                      std::function<void(std::uint64_t, std::uint64_t)> const& onProgress,
                      std::function<bool()> const& cancel) override {
    // Told apart by suffix. List traffic needs no permit and is not counted, so requests() and
    // offsets() speak of model files alone.
    bool const listFile = url.size() > 5 && (url.ends_with(".json") || url.ends_with(".sig"));
    if (listFile) return http_->get(url, offset, onStatus, onData, onProgress, cancel);
    int request = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Numbers start at 1, which is why a failingRequest_ of 0 matches no request.
      request = ++requests_;
      offsets_.push_back(offset);
    }
    TransportResult result;
    // Fails before the first wait for a permit, so a failing request ends without the test
    // allowing a piece.
    if (request == failingRequest_) {
      result.httpStatus = 404;
      onStatus(404);
      return result;
    }
    // A resumed request answers 206 for partial content, as an HTTP server does for a range; one
    // from the beginning answers 200.
    result.httpStatus = offset > 0 ? 206 : 200;
    if (!onStatus(result.httpStatus)) return result;
    // `at` is a position in the whole file. Resuming at 1000 of 3000 with pieces of 1000 gives two
    // more pieces, and an offset at the end gives none.
    for (std::uint64_t at = offset; at < file_.size();) {
      if (!waitForPermit(cancel)) {
        result.cancelled = true;
        return result;
      }
      // The last piece is cut to what is left of the file.
      std::size_t const n = std::min<std::size_t>(piece_, file_.size() - at);
      if (!onData(file_.data() + at, n)) return result;
      at += n;
      // Reports the position in the whole file, including what an earlier request had fetched, so
      // a resumed download does not start again from 0 %.
      if (onProgress) onProgress(at, file_.size());
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    }
    return result;
  }

  // Adds permits for that many pieces, and unused ones stay for later. After allowAll() the count
  // starts afresh: from -1, allow(2) gives 2 and not 1.
  void allow(int pieces) {
    std::lock_guard<std::mutex> lock(mutex_);
    permits_ = permits_ < 0 ? pieces : permits_ + pieces;
    changed_.notify_all();
  }
  void allowAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    permits_ = -1;
    changed_.notify_all();
  }
  // To be called before a download starts, since get() reads both values without the lock. The
  // same holds for failRequest().
  void setPieces(std::size_t piece, std::chrono::microseconds delay) {
    piece_ = piece;
    delay_ = delay;
  }
  void failRequest(int number) { failingRequest_ = number; }
  int requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Hands back a copy made under the lock, as a running download may append to the original.
  std::vector<std::uint64_t> offsets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return offsets_;
  }

 private:
  // Takes one permit, waiting for it if need be; false means cancelled. `cancel` is called with
  // the mutex held, so it must not call back into this transport.
  bool waitForPermit(std::function<bool()> const& cancel) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      // Asked before the permits, so a cancelled download ends even when pieces are still allowed.
      if (cancel && cancel()) return false;
      if (permits_ < 0) return true;
      if (permits_ > 0) {
        --permits_;
        return true;
      }
      // A permit wakes the wait through changed_, but a cancel notifies nobody; the 5 millisecond
      // limit is what gets it noticed.
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

  std::shared_ptr<velto::models::Transport> http_ = velto::models::makeHttpTransport();
  std::string file_;
  // Guards the permits, the request count and the offsets, which the test touches while a download
  // runs. Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int permits_ = 0;  // -1: every piece
  int requests_ = 0;
  int failingRequest_ = 0;
  std::vector<std::uint64_t> offsets_;
  // Splits the 3000-byte blob into three pieces, so one permit is a third of a model.
  std::size_t piece_ = 1000;
  std::chrono::microseconds delay_{0};
};

struct Question {
  std::string message;
  std::string detail;
  std::string confirm;
  std::string cancel;
};

// Runs a real OBController with its outside effects replaced: downloads pass through the gated
// transport, questions are recorded and answered from `answer_`, and opening folders or quitting
// is merely noted. Tests set the fields first, call openPanel(), and then click and read views.
// Because the controller rebuilds its views, these are looked up anew from root() each time
// instead of being kept.
class ModelPanelTest : public ModelListFixture {
 protected:
  void SetUp() override {
    ModelListFixture::SetUp();
    // Comes after the base SetUp, which loads blob_.
    transport_ = std::make_shared<GatedTransport>(blob_);
  }

  void TearDown() override {
    if (controller_) {
      // Opens the gate first, so that a download still waiting for a permit can move on while the
      // controller is being destroyed.
      transport_->allowAll();
      controller_.reset();
    }
  }

  velto::models::ModelStore::Options storeOptions() const {
    velto::models::ModelStore::Options o = options();
    // The store shares this transport with the test. It is picked up when the panel opens, so a
    // test that wants a fresh one has to replace transport_ before openPanel().
    o.transport = transport_;
    return o;
  }

  // An earlier run over the local server: its list is saved, and what it
  // fetches lies on disk.
  std::unique_ptr<velto::installer::ModelArea> earlierRun() {
    // Uses the plain options without the gated transport, so these fetches need no permits and do
    // not show in requests().
    auto area = std::make_unique<velto::installer::ModelArea>(true, options());
    EXPECT_EQ(area->refresh({}), "");
    return area;
  }

  // Starts the window on its plug-in-missing screen in the language given and
  // opens the model panel.
  OBController& openPanel(bool english, std::string const& autoAction = "") {
    // The guards of an earlier opening restore first.
    messages_.reset();
    language_.reset();
    // Without the resets above, the assignment would build the new guard first and destroy the old
    // one after it, whose restoring would then undo the language just set.
    language_ = std::make_unique<UiLanguage>(english);
    messages_ = std::make_unique<velto::testing::MessageLocaleGuard>(english ? velto::core::MessageLocale::English
                                                                            : velto::core::MessageLocale::German);
    WindowServices services;
    services.storeOptions = storeOptions();
    services.hostRunning = [] { return false; };
    services.askQuestion = [this](velto::platform::ViewWindow&, std::string const& message, std::string const& detail,
                                  std::string const& confirm, std::string const& cancel) {
      questions_.push_back({message, detail, confirm, cancel});
      return answer_;
    };
    services.openFolder = [this](std::string const& folder) { opened_.push_back(folder); };
    // Each reading is a full second after the one before, far beyond the tenth of a second the
    // controller keeps between progress rebuilds. The rate test turns this off to measure with
    // real time.
    if (fakeClock_) services.clock = [this] { return clock_ += 1.0; };  // every report may rebuild
    services.quit = [this] { ++quits_; };
    controller_ = std::make_unique<OBController>(std::nullopt, (root_.path() / "uxp").string(), screenshot_,
                                                 autoAction, false, std::move(services));
    controller_->applicationDidFinishLaunching();
    // A start that goes straight to the models, through the automatic action or gStartWithModels,
    // is not opened a second time.
    if (controller_->mode() != velto::installer::kModeModels) controller_->openModels();
    return *controller_;
  }

  // In this helper and the next two, a failed ASSERT leaves just the helper; the test records the
  // failure and goes on.
  void waitForList() { ASSERT_TRUE(pumpUntil([&] { return !controller_->listLoading(); })); }
  void waitUntilIdle() { ASSERT_TRUE(pumpUntil([&] { return !controller_->modelBusy(); })); }
  void waitForText(std::string const& text) {
    // Searches from root() on every turn, since a rebuild may have replaced the label in the
    // meantime.
    ASSERT_TRUE(pumpUntil([&] { return findLabel(root(), text) != nullptr; }))
        << text << " not among " << ::testing::PrintToString(labelTexts(root()));
  }

  velto::platform::ViewWindow& window() { return *controller_->window(); }
  View& root() { return *window().contentView(); }

  // The button of the row with this title, or null.
  Button* findRowButton(std::string const& title) {
    for (Button* button : viewsOf<Button>(root())) {
      // The tooltip carries the model's title and stays the same, while the button's own title
      // changes with the state, as from "Download" to "Cancel".
      if (button->toolTip == title) return button;
    }
    return nullptr;
  }

  // The views below are looked up by their place; a missing one fails the test
  // and stands in as an empty view, so the test goes on without crashing.
  Button& rowButton(std::string const& title) { return orNone(findRowButton(title), "row button " + title); }

  Button& mainButton() {
    for (Button* button : viewsOf<Button>(root())) {
      // Found by its left edge because its title changes between "Download all", "Cancel" and "All
      // downloaded". This number, like the heights 452 and 114 below, has to follow the window's
      // layout.
      if (button->frame().x == 338) return *button;
    }
    return orNone<Button>(nullptr, "main button");
  }

  Button& button(std::string const& title) { return orNone(findButton(root(), title), "button " + title); }

  Label& footer() {
    for (Label* label : viewsOf<Label>(root())) {
      if (label->frame().y == 452) return *label;
    }
    return orNone<Label>(nullptr, "footer");
  }

  // Answers with an empty text when the line is absent, so the comparison in the test is what
  // fails.
  std::string summary() {
    for (Label* label : viewsOf<Label>(root())) {
      if (label->frame().y == 114) return label->text();
    }
    return {};
  }

  template <typename T>
  T& orNone(T* view, std::string const& what) {
    if (view != nullptr) return *view;
    ADD_FAILURE() << "no " << what << " among " << ::testing::PrintToString(labelTexts(root()));
    std::shared_ptr<T> none;
    // A Label needs a text and a style besides its frame, so it cannot be built like the other
    // views.
    if constexpr (std::is_same_v<T, Label>) {
      none = std::make_shared<Label>(velto::platform::Rect{}, std::string(), velto::platform::TextStyle{});
    } else {
      none = std::make_shared<T>(velto::platform::Rect{});
    }
    spares_.push_back(none);
    return *none;
  }

  std::shared_ptr<GatedTransport> transport_;
  std::unique_ptr<UiLanguage> language_;
  std::unique_ptr<velto::testing::MessageLocaleGuard> messages_;
  std::optional<std::string> screenshot_;
  bool fakeClock_ = true;
  double clock_ = 0;
  bool answer_ = false;
  int quits_ = 0;
  std::vector<Question> questions_;
  std::vector<std::string> opened_;
  // Declared after the transport and the recording fields, which its services reach through
  // `this`, so it is destroyed before them.
  std::unique_ptr<OBController> controller_;
  std::vector<std::shared_ptr<View>> spares_;
};

TEST_F(ModelPanelTest, FirstOpeningLoadsTheList) {
  for (bool const english : {true, false}) {
    SCOPED_TRACE(english ? "en" : "de");
    openPanel(english);
    EXPECT_EQ(window().contentSize().height, 560);
    EXPECT_NE(findLabel(root(), english ? "AI models" : "KI-Modelle"), nullptr);
    EXPECT_EQ(summary(), english ? "Loading the list …" : "Liste wird geladen …");
    EXPECT_NE(findLabel(root(), english ? "Fetching the list from the Orbisal Tools server …"
                                        : "Die Liste wird vom Orbisal-Tools-Server geholt …"),
              nullptr);
    // With no list yet there is nothing pending, so the button already carries its final wording
    // but stays disabled.
    EXPECT_EQ(mainButton().title(), english ? "All downloaded" : "Alle geladen");
    EXPECT_FALSE(mainButton().isEnabled());
    waitForList();
    // The one counted model is delta, present elsewhere; it adds nothing to the space used in the
    // store's own folder.
    EXPECT_EQ(summary(), english ? "1 of 5 downloaded · 0.0 KB used" : "1 von 5 geladen · 0,0 KB belegt");
    EXPECT_EQ(mainButton().title(), english ? "Download all (9.0 KB)" : "Alle laden (9,0 KB)");
    EXPECT_TRUE(mainButton().isEnabled());
    EXPECT_EQ(footer().text(), (english ? "Stored in: " : "Ablage: ") + storeDir().string());
    EXPECT_EQ(buttonTitles(root()).back(), mainButton().title());
    // The controller goes before its folder does. Removing the folder also removes the saved list,
    // so the second language starts as a first opening again.
    controller_.reset();
    fs::remove_all(storeDir());
  }
}

TEST_F(ModelPanelTest, RowStatesAndButtons) {
  // What one row should show. An empty `identifier` stands for a row without a button, as for the
  // model that is too new and the one included with the app.
  struct Row {
    char const* title;
    Text detail;
    Text status;
    Rgba dot;
    Text button;  // empty: none
    std::string identifier;
  };
  auto const earlier = earlierRun();
  ASSERT_TRUE(earlier->fetch("alpha", {}, {}).ok);
  writeText(velto::models::store::partialFile(storeDir(), "gamma"), blob_.substr(0, 1000));
  for (bool const english : {true, false}) {
    SCOPED_TRACE(english ? "en" : "de");
    // Built inside the loop because titles depend on the language; the paired texts are resolved
    // by in(english). Alpha is installed, gamma has 1000 of its 3000 bytes, beta has nothing.
    Row const rows[] = {
        {english ? "Alpha mask" : "Alpha-Maske", {"3.0 KB  ·  MIT", "3,0 KB  ·  MIT"}, {"Downloaded", "Geladen"},
         palette::kAccentBlue, {"Delete", "Löschen"}, "remove:alpha"},
        {"Beta Größe", {"3.0 KB  ·  Apache-2.0", "3,0 KB  ·  Apache-2.0"}, {"Missing", "Fehlt"},
         palette::kTextWhite.withAlpha(0.62), {"Download", "Laden"}, "fetch:beta"},
        {"Gamma", {"3.0 KB  ·  CC-BY-4.0", "3,0 KB  ·  CC-BY-4.0"}, {"Interrupted", "Unterbrochen"},
         palette::kWarningOrange, {"Resume", "Fortsetzen"}, "fetch:gamma"},
        {english ? "Future" : "Zukunft", {"3.0 KB  ·  –", "3,0 KB  ·  –"},
         {"Needs a newer version", "Braucht eine neuere Version"}, palette::kWarningOrange, {"", ""}, ""},
        {"Delta", {"1.5 MB  ·  –", "1,5 MB  ·  –"}, {"Included with the app", "Im Programm enthalten"},
         palette::kAccentBlue, {"", ""}, ""},
    };
    openPanel(english);
    // The list saved earlier shows at once, while the refresh runs.
    EXPECT_EQ(summary(), english ? "2 of 5 downloaded · 3.0 KB used · updating the list …"
                                 : "2 von 5 geladen · 3,0 KB belegt · Liste wird aktualisiert …");
    // While the list is being refreshed the saved rows can be read but not acted on.
    EXPECT_FALSE(rowButton("Beta Größe").isEnabled());
    EXPECT_FALSE(mainButton().isEnabled());
    waitForList();
    EXPECT_EQ(summary(), english ? "2 of 5 downloaded · 3.0 KB used" : "2 von 5 geladen · 3,0 KB belegt");
    // 6.0 KB are beta and gamma at full size; gamma's partial 1000 bytes are not taken off.
    EXPECT_EQ(mainButton().title(), english ? "Download all (6.0 KB)" : "Alle laden (6,0 KB)");
    for (Row const& row : rows) {
      SCOPED_TRACE(row.title);
      EXPECT_NE(findLabel(root(), row.title), nullptr);
      EXPECT_NE(findLabel(root(), row.detail.in(english)), nullptr);
      Label const* status = findLabel(root(), row.status.in(english));
      ASSERT_NE(status, nullptr);
      // The text stays white in each state; the state's colour is carried by the view in front of
      // it.
      EXPECT_EQ(status->style().color, palette::kTextWhite);
      EXPECT_EQ(colourBefore(status), row.dot);
      Button* const button = findRowButton(row.title);
      if (row.identifier.empty()) {
        EXPECT_EQ(button, nullptr);
        continue;
      }
      ASSERT_NE(button, nullptr);
      EXPECT_EQ(button->title(), row.button.in(english));
      EXPECT_EQ(button->identifier, row.identifier);
      EXPECT_TRUE(button->isEnabled());
    }
    // Ends this controller before the next opening. The assignment there would otherwise create
    // the second one while the first still lives.
    controller_.reset();
  }

  // Another package in the list than the one installed: an update, in orange.
  writeText(velto::models::store::installedMarker(storeDir(), "alpha"), R"({"sha256":"00","version":"0"})");
  openPanel(true);
  waitForList();
  Label const* status = findLabel(root(), "Update available");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(colourBefore(status), palette::kWarningOrange);
  EXPECT_EQ(rowButton("Alpha mask").title(), "Update");
  EXPECT_EQ(rowButton("Alpha mask").identifier, "fetch:alpha");
}

TEST_F(ModelPanelTest, SingleDownloadShowsProgressAndCancels) {
  openPanel(true);
  waitForList();
  // No permit has been given, so the download stands at zero bytes and the starting state can be
  // checked without a race.
  click(window(), rowButton("Alpha mask"));
  ASSERT_TRUE(controller_->modelBusy());
  EXPECT_NE(findLabel(root(), "starting …"), nullptr);
  EXPECT_EQ(rowButton("Alpha mask").title(), "Cancel");
  EXPECT_EQ(rowButton("Alpha mask").identifier, "cancel");
  EXPECT_TRUE(rowButton("Alpha mask").isEnabled());
  EXPECT_FALSE(rowButton("Gamma").isEnabled());
  EXPECT_EQ(mainButton().title(), "Cancel");
  EXPECT_TRUE(mainButton().isEnabled());
  // The two spaces separate the title from the progress figures, which are still empty before the
  // first report.
  EXPECT_EQ(footer().text(), "Downloading Alpha mask  ");
  EXPECT_EQ(footer().style().color, palette::kTextWhite);
  auto bars = [&] {
    std::vector<double> widths;
    for (View* view : viewsOf<View>(root())) {
      // Colour alone would not do, since some state dots are orange too; the height of 4 singles
      // out the progress bar.
      if (view->backgroundColor == palette::kWarningOrange && view->frame().height == 4) {
        widths.push_back(view->frame().width);
      }
    }
    return widths;
  };
  // At zero bytes the bar keeps a width of 4 instead of vanishing. A third of the file, below,
  // gives 40.
  EXPECT_EQ(bars(), std::vector<double>{4});

  // One piece is 1000 of 3000 bytes, shown as 33 %. The next piece waits at the gate, so the
  // display holds still for the checks.
  transport_->allow(1);
  waitForText("33 %");
  EXPECT_EQ(footer().text(), "Downloading Alpha mask  1.0 KB / 3.0 KB");
  EXPECT_EQ(bars(), std::vector<double>{40});

  click(window(), rowButton("Alpha mask"));  // "Cancel" in the row
  waitUntilIdle();
  EXPECT_EQ(footer().text(), "Cancelled. The partial download is kept and resumed next time.");
  EXPECT_EQ(footer().style().color, palette::kTextWhite.withAlpha(0.62));
  EXPECT_EQ(rowButton("Alpha mask").title(), "Resume");
  EXPECT_NE(findLabel(root(), "Interrupted"), nullptr);

  transport_->allowAll();
  click(window(), rowButton("Alpha mask"));
  waitUntilIdle();
  EXPECT_EQ(rowButton("Alpha mask").title(), "Delete");
  // The second request starts at 1000: the piece fetched before the cancel was kept and not asked
  // for again.
  EXPECT_EQ(transport_->offsets(), (std::vector<std::uint64_t>{0, 1000}));
  EXPECT_EQ(footer().text(), "Stored in: " + storeDir().string());
}

TEST_F(ModelPanelTest, BatchCountsItsModelsAndReportsFailures) {
  for (bool const english : {true, false}) {
    SCOPED_TRACE(english ? "en" : "de");
    fs::remove_all(storeDir());
    // A fresh transport counts its requests from 1 again, so the third is gamma in both languages.
    // It has to be in place before openPanel() hands it to the store.
    transport_ = std::make_shared<GatedTransport>(blob_);
    transport_->failRequest(3);  // gamma
    openPanel(english);
    waitForList();
    click(window(), mainButton());
    ASSERT_TRUE(controller_->modelBusy());
    EXPECT_EQ(mainButton().title(), english ? "Cancel" : "Abbrechen");
    transport_->allow(1);
    waitForText(english ? "Model 1 of 3: Alpha mask  1.0 KB / 3.0 KB" : "Modell 1 von 3: Alpha-Maske  1,0 KB / 3,0 KB");
    // Alpha's last reports pass at once; beta's first one only once a little time
    // has gone by, as reports are thinned to one per 80 milliseconds.
    transport_->allow(2);
    // Alpha's file in its final place shows that the first model is done before beta receives its
    // first piece.
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(storeDir() / "alpha.bin"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    transport_->allow(1);
    waitForText(english ? "Model 2 of 3: Beta Größe  1.0 KB / 3.0 KB" : "Modell 2 von 3: Beta Größe  1,0 KB / 3,0 KB");
    // Completes beta. Gamma needs no permit, as its request is refused ahead of the gate.
    transport_->allow(2);
    waitUntilIdle();
    EXPECT_EQ(footer().text(), english ? "2 models loaded, 1 failed: Model server answered HTTP 404."
                                        : "2 Modelle geladen, 1 fehlgeschlagen: Modell-Server antwortet mit HTTP 404.");
    EXPECT_EQ(footer().style().color, palette::kErrorRed);
    // What remains to be fetched is gamma's 3000 bytes.
    EXPECT_EQ(mainButton().title(), english ? "Download all (3.0 KB)" : "Alle laden (3,0 KB)");
    controller_.reset();
  }
}

TEST_F(ModelPanelTest, CancelledBatchIsNoError) {
  openPanel(false);
  waitForList();
  click(window(), mainButton());
  transport_->allow(1);
  waitForText("Modell 1 von 3: Alpha-Maske  1,0 KB / 3,0 KB");
  click(window(), mainButton());  // "Abbrechen"
  waitUntilIdle();
  // Alpha was cut off after a third, so it does not count as loaded.
  EXPECT_EQ(footer().text(),
            "Abgebrochen. 0 Modelle geladen; der Teil-Download bleibt liegen und wird fortgesetzt.");
  EXPECT_EQ(footer().style().color, palette::kTextWhite.withAlpha(0.62));
  // One request in total: after the cancel the batch did not go on to beta.
  EXPECT_EQ(transport_->requests(), 1);
}

TEST_F(ModelPanelTest, RemovalAsksFirst) {
  // This area works on the same store folder as the panel, so it can install alpha without going
  // through the window.
  auto const earlier = earlierRun();
  ASSERT_TRUE(earlier->fetch("alpha", {}, {}).ok);
  for (bool const english : {true, false}) {
    SCOPED_TRACE(english ? "en" : "de");
    questions_.clear();
    openPanel(english);
    waitForList();
    std::string const title = english ? "Alpha mask" : "Alpha-Maske";
    // The refusal comes first: the question must be asked, and the file and the row must be
    // unchanged afterwards.
    answer_ = false;
    click(window(), rowButton(title));
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].message, english ? "Delete “Alpha mask”?" : "„Alpha-Maske“ löschen?");
    EXPECT_EQ(questions_[0].detail, english ? "The model is removed from this Mac. You can download it again at any time."
                                            : "Das Modell wird von diesem Mac entfernt. Du kannst es jederzeit wieder "
                                              "laden.");
    EXPECT_EQ(questions_[0].confirm, english ? "Delete" : "Löschen");
    EXPECT_EQ(questions_[0].cancel, english ? "Cancel" : "Abbrechen");
    EXPECT_EQ(rowButton(title).identifier, "remove:alpha");
    EXPECT_TRUE(fs::exists(storeDir() / "alpha.bin"));

    answer_ = true;
    click(window(), rowButton(title));
    // Checked without waiting, as the removal is finished when the click returns.
    EXPECT_FALSE(fs::exists(storeDir() / "alpha.bin"));
    EXPECT_EQ(rowButton(title).identifier, "fetch:alpha");
    EXPECT_EQ(footer().text(), (english ? "Stored in: " : "Ablage: ") + storeDir().string());
    controller_.reset();
    // Puts alpha back so that the second language has something to delete.
    ASSERT_TRUE(earlier->fetch("alpha", {}, {}).ok);
  }
}

TEST_F(ModelPanelTest, RefreshFailureWithoutAList) {
  overrideRoute("/models/models.json", [](TestRequest const&) { return notFound(); });
  openPanel(true);
  waitForList();
  EXPECT_EQ(summary(), "No model list available");
  EXPECT_NE(findLabel(root(), "The list could not be loaded. Check your internet connection and open this area again."),
            nullptr);
  EXPECT_FALSE(footer().text().empty());
  // The remark about a saved list must be absent here, because there is none to show.
  EXPECT_EQ(footer().text().find("Showing the last saved list."), std::string::npos);
  EXPECT_EQ(footer().style().color, palette::kErrorRed);
  EXPECT_EQ(mainButton().title(), "All downloaded");
  EXPECT_FALSE(mainButton().isEnabled());
}

TEST_F(ModelPanelTest, RefreshFailureKeepsTheEarlierList) {
  earlierRun();
  // Comes after the earlier run, which needs the working route to save its list. From here on the
  // panel's own refresh gets the 404.
  overrideRoute("/models/models.json", [](TestRequest const&) { return notFound(); });
  openPanel(true);
  EXPECT_NE(findRowButton("Alpha mask"), nullptr);
  EXPECT_NE(summary().find(" · updating the list …"), std::string::npos);
  waitForList();
  EXPECT_NE(findRowButton("Alpha mask"), nullptr);
  std::string const message = footer().text();
  EXPECT_TRUE(message.ends_with(" Showing the last saved list.")) << message;
  // The remark is appended to a reason; a message made of the remark alone would fail here.
  EXPECT_GT(message.size(), std::string(" Showing the last saved list.").size());
  EXPECT_EQ(footer().style().color, palette::kErrorRed);
}

TEST_F(ModelPanelTest, ScrollPositionSurvivesProgressAndResetsOnReopening) {
  // List and signature are replaced together, as each list has a signature of its own.
  listText_ = readTextFile(installerData("lists/many.json"));
  signatureText_ = readTextFile(installerData("lists/many.json.sig"));
  openPanel(true);
  waitForList();
  // Looked up on each call because a rebuild makes the earlier view stale.
  auto list = [&] { return viewsOf<ScrollView>(root()).at(0); };
  // Eight rows of 56 are 448 high and 296 of that are visible, which leaves 152 to scroll. The 100
  // used below stays under this limit and is not clamped.
  EXPECT_DOUBLE_EQ(list()->maxOffsetY(), 8 * 56 - 296);
  window().wheel({200, 300}, 100);
  EXPECT_DOUBLE_EQ(list()->offsetY(), 100);

  click(window(), rowButton("Model 4"));  // in sight once scrolled
  ASSERT_TRUE(controller_->modelBusy());
  int const rebuilds = controller_->rebuildCount();
  transport_->allow(1);
  waitForText("33 %");
  // Without this, an unchanged scroll position would prove nothing: the views must really have
  // been rebuilt in between.
  EXPECT_GT(controller_->rebuildCount(), rebuilds);
  EXPECT_DOUBLE_EQ(list()->offsetY(), 100);

  click(window(), button("Back"));  // leaving cancels the download
  EXPECT_EQ(controller_->mode(), velto::installer::kModePluginMissing);
  // Leaving switches the screen at once, while the download is still on its way to noticing the
  // cancel.
  EXPECT_TRUE(controller_->modelBusy());
  waitUntilIdle();
  // The end of the download must not bring the model panel back.
  EXPECT_EQ(controller_->mode(), velto::installer::kModePluginMissing);
  controller_->openModels();
  EXPECT_DOUBLE_EQ(list()->offsetY(), 0);
  EXPECT_EQ(footer().text(), "Stored in: " + storeDir().string());  // the message went
  // The piece fetched before leaving is still on disk, so the row offers to resume.
  EXPECT_NE(findLabel(root(), "Interrupted"), nullptr);
}

TEST_F(ModelPanelTest, ProgressRebuildsAboutTenTimesASecond) {
  fakeClock_ = false;
  // Pieces of 2 bytes make 1500 reports for 3000 bytes, and a pause of 300 microseconds after each
  // stretches the download to at least 0.45 seconds. Rebuilding on each report would go far past
  // the limit checked below.
  transport_->setPieces(2, std::chrono::microseconds(300));
  transport_->allowAll();
  openPanel(true);
  waitForList();
  // Taken once the list has loaded, so rebuilds caused by opening and refreshing stay out of the
  // count.
  int const before = controller_->rebuildCount();
  auto const started = std::chrono::steady_clock::now();
  click(window(), rowButton("Alpha mask"));
  waitUntilIdle();
  double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The limit follows the time measured, so a slow machine is allowed more: 0.5 seconds permit 5 +
  // 3 = 8 rebuilds.
  int const rebuilds = controller_->rebuildCount() - before;
  EXPECT_EQ(rowButton("Alpha mask").title(), "Delete");
  // Beginning and end rebuild too.
  EXPECT_LE(rebuilds, static_cast<int>(seconds * 10) + 3) << seconds << " s";
  // The beginning, the end and at least one report in between, so that progress was shown at all.
  EXPECT_GE(rebuilds, 3) << seconds << " s";
}

TEST_F(ModelPanelTest, AutomaticBatchStartsOnce) {
  transport_->allowAll();
  openPanel(true, "models-fetch-all");
  // Both conditions are needed: the third request is counted when it starts, and the batch is also
  // idle before its first one.
  ASSERT_TRUE(pumpUntil([&] { return transport_->requests() == 3 && !controller_->modelBusy(); }));
  EXPECT_EQ(mainButton().title(), "All downloaded");
  controller_->closeModels();
  controller_->openModels();
  waitForList();
  // Gives a second automatic batch time to be queued and run, so that the two checks below would
  // catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  velto::platform::runPendingMainLoopWork();
  EXPECT_FALSE(controller_->modelBusy());
  EXPECT_EQ(transport_->requests(), 3);
}

TEST_F(ModelPanelTest, ShowsTheModelFolder) {
  for (bool const english : {true, false}) {
    SCOPED_TRACE(english ? "en" : "de");
    opened_.clear();
    openPanel(english);
    waitForList();
    click(window(), button(english ? "Show folder" : "Ordner zeigen"));
    EXPECT_EQ(opened_, std::vector<std::string>{storeDir().string()});
    EXPECT_TRUE(fs::is_directory(storeDir()));
  }
}

TEST_F(ModelPanelTest, ScreenshotAfterTheListLoaded) {
  // These two settings are global. They are put back right after the wait and before the first
  // ASSERT, so that a failure here cannot change how later tests start.
  double const savedDelay = velto::installer::gShotDelay;
  bool const savedModels = velto::installer::gStartWithModels;
  velto::installer::gShotDelay = 0;
  velto::installer::gStartWithModels = true;
  screenshot_ = (root_.path() / "models.png").string();
  openPanel(true);
  // The controller ends by itself once the picture is taken; the test never closes it.
  bool const ended = pumpUntil([&] { return controller_->terminated(); });
  velto::installer::gShotDelay = savedDelay;
  velto::installer::gStartWithModels = savedModels;
  ASSERT_TRUE(ended);
  EXPECT_EQ(quits_, 1);
  auto image = Image::fromPng(*screenshot_);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width(), 560);
  EXPECT_EQ(image->height(), 560);
  // A point inside the main button, which begins at x 338. Its colour is that of the enabled
  // button, so the picture was taken after the list had arrived and not while it was loading.
  EXPECT_TRUE(near(image->at(520, 511), 255, 161, 0)) << image->at(520, 511);  // "Download all (9.0 KB)"
}

}  // namespace
