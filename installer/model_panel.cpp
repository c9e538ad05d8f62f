// The installer window's model panel: the model list with each model's state,
// downloads with live progress, cancelling, removal and the model folder.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "installer/command_line.h"
#include "installer/window_controller.h"
#include "installer/window_text.h"
#include "installer/window_views.h"
#include "models/model_lookup.h"
#include "models/model_text.h"
#include "platform/home_folder.h"
#include "platform/view_window.h"

namespace velto::installer {

namespace {

using platform::Rect;
using platform::Rgba;

// Five rows fit (5 × 56 = 280); a sixth makes 336 and the list scrolls.
constexpr double kListHeight = 296;
constexpr double kRowHeight = 56;
// Minimum gap between two progress reports posted by the downloading thread. The rebuild limit
// below is separate and applies on the main thread.
constexpr auto kProgressInterval = std::chrono::milliseconds(80);
constexpr double kRebuildInterval = 0.1;  // seconds between rebuilds for progress

std::string bytesText(std::uint64_t bytes) { return models::formatBytes(bytes, gEnglishUi); }

// The path with the home folder written as "~".
std::string abbreviateHome(std::string const& path) {
  // The character after the home path must be "/", so with home "/home/a" the path
  // "/home/a/models" becomes "~/models", while "/home/ab" stays as it is.
  std::string const home = platform::homeFolder();
  if (home.empty() || home == "/") return path;
  if (path == home) return "~";
  if (path.size() > home.size() && path.compare(0, home.size(), home) == 0 && path[home.size()] == '/') {
    return "~" + path.substr(home.size());
  }
  return path;
}

char const* cancelledSingleText() {
  return tr("Abgebrochen. Der Teil-Download bleibt liegen und wird beim nächsten Mal fortgesetzt.",
            "Cancelled. The partial download is kept and resumed next time.");
}

// What a row shows and offers: status, its dot's colour, the button and its command.
struct RowLook {
  std::string status;
  Rgba color;
  std::string button;  // empty: no button
  // Command and model id in one string, such as "fetch:" plus the id; onModelRow takes it apart
  // again.
  std::string identifier;
};

// Compatibility is tested before the state, so a row that needs a newer version shows that text
// and no button whatever is on disk. For an installed model a waiting update takes the place of
// the delete button.
RowLook rowLook(ModelRow const& row) {
  if (!row.compatible) return {tr("Braucht eine neuere Version", "Needs a newer version"), palette::kWarningOrange, "", ""};
  std::string const fetch = "fetch:" + row.id;
  switch (row.state) {
    case kModelMissing:
      return {tr("Fehlt", "Missing"), palette::kTextWhite.withAlpha(0.62), tr("Laden", "Download"), fetch};
    case kModelPartial:
      return {tr("Unterbrochen", "Interrupted"), palette::kWarningOrange, tr("Fortsetzen", "Resume"), fetch};
    case kModelInstalled:
      if (row.updateAvailable) {
        return {tr("Update verfügbar", "Update available"), palette::kWarningOrange, tr("Aktualisieren", "Update"),
                fetch};
      }
      return {tr("Geladen", "Downloaded"), palette::kAccentBlue, tr("Löschen", "Delete"), "remove:" + row.id};
    default:
      return {tr("Im Programm enthalten", "Included with the app"), palette::kAccentBlue, "", ""};
  }
}

}  // namespace

// The model area and its cancel flag are made at the first opening and kept, so a later opening
// shows the known list at once and can meet a download still running. The rebuild here is needed
// because refreshModelList returns without drawing when a refresh or download is under way.
void OBController::openModels() {
  mode_ = kModeModels;
  if (!models_) {
    models_ = std::make_shared<ModelArea>(gEnglishUi, services_.storeOptions);
    modelCancel_ = std::make_shared<std::atomic<bool>>(false);
    models_->loadCached();  // a list verified earlier shows at once
  }
  modelMessage_.clear();
  modelScrollY_ = 0;
  resizeWindowToHeight(kPanelHeight);
  rebuild();
  refreshModelList();
}

// Leaving the panel asks a running download to stop but does not wait for it. modelBusy_ stays
// true until the worker's last message reaches endModelWork, so reopening the panel before that
// still shows the download as running.
void OBController::closeModels() {
  if (modelBusy_ && modelCancel_) modelCancel_->store(true);
  mode_ = package_ ? kModeIdle : kModePluginMissing;
  resizeWindowToHeight(kScreenHeight);
  refreshState();
  rebuild();
}

// Loads the list on a worker thread and hands the result to modelsListFinished on the main thread.
// It does not start during a download or another refresh; while it runs, listLoading_ disables the
// row buttons that start a download or removal. The worker shares ownership of the area and the
// quit flag but holds the controller weakly, so it does not keep the controller alive.
void OBController::refreshModelList() {
  if (listLoading_ || modelBusy_ || !models_) return;
  listLoading_ = true;
  rebuild();
  std::shared_ptr<ModelArea> const area = models_;
  std::shared_ptr<std::atomic<bool>> const quitting = quitting_;
  std::weak_ptr<OBController*> const controller = self_;
  startWorker([area, quitting, controller] {
    // Nothing cancels a refresh but the end of the program.
    std::vector<std::string> skipped;
    std::string const message = area->refresh([quitting] { return quitting->load(); }, &skipped);
    postToMain(controller, [message, skipped](OBController& self) { self.modelsListFinished(message, skipped); });
  });
}

// Ends a refresh on the main thread. A failure with a saved list still shows that list and adds a
// sentence saying so; without one the footer has the store's message alone. A refresh without
// failure or refused entries leaves the footer message as it was.
void OBController::modelsListFinished(std::string const& message, std::vector<std::string> const& skipped) {
  listLoading_ = false;
  if (!message.empty()) {
    modelMessageIsError_ = true;
    modelMessage_ = models_ && models_->store.hasList()
                        ? fill(tr("%@ Angezeigt wird die zuletzt gespeicherte Liste.", "%@ Showing the last saved list."),
                               {message})
                        : message;
  } else if (!skipped.empty()) {
    // Entries the store refused are not in the rows; the footer says which.
    modelMessageIsError_ = true;
    // Cleared first because the loop appends to it; two lines "a" and "b" become "a b".
    modelMessage_.clear();
    for (std::string const& line : skipped) modelMessage_ += (modelMessage_.empty() ? "" : " ") + line;
  }
  rebuild();
  // The panel may have been closed while the list was loading; the automatic download and the
  // screenshot are then not started.
  if (mode_ != kModeModels) return;
  if (autoAction_ == "models-fetch-all") {
    // Cleared before the start, so a later refresh does not begin the same download again.
    autoAction_.clear();
    fetchAllModels();
  }
  if (screenshotPath_) {
    after(gShotDelay, [this] { saveScreenshot(); });
  }
}

// Puts the shared download state back to its start and must run before the worker starts. The
// cancel flag is reused between downloads: left at true by an earlier cancel, it would stop the
// next one too. batchCount_ 0 selects the footer's wording for a single model.
void OBController::beginModelWork(std::string const& id) {
  modelBusy_ = true;
  busyId_ = id;
  recv_ = 0;
  total_ = 0;
  batchIndex_ = 0;
  batchCount_ = 0;
  modelMessage_.clear();
  modelMessageIsError_ = false;
  if (modelCancel_) modelCancel_->store(false);
  rebuild();
}

// Callers set modelMessage_ before this call, because the rebuild here draws the footer that shows
// it. The message itself is kept.
void OBController::endModelWork() {
  modelBusy_ = false;
  busyId_.clear();
  batchIndex_ = 0;
  batchCount_ = 0;
  rebuild();
}

// Downloads one model on a worker thread. The id is used by beginModelWork first and moved into
// the worker afterwards; the other order would pass on a moved-from string. Success sets no
// message, so the footer goes back to the storage folder.
void OBController::fetchModel(std::string id) {
  if (modelBusy_ || !models_) return;
  beginModelWork(id);
  std::shared_ptr<ModelArea> const area = models_;
  std::shared_ptr<std::atomic<bool>> const cancel = modelCancel_;
  auto progress = progressCallback();
  std::weak_ptr<OBController*> const controller = self_;
  startWorker([area, id = std::move(id), progress, cancel, controller] {
    models::FetchResult const result = area->fetch(id, progress, [cancel] { return cancel->load(); });
    postToMain(controller, [result](OBController& self) {
      if (!result.ok) {
        // A cancellation the user asked for is not an error: it gets its own text in the normal
        // colour, while other failures show the store's message in red.
        bool const cancelled = result.error == models::FetchError::Cancelled;
        self.modelMessageIsError_ = !cancelled;
        self.modelMessage_ = cancelled ? cancelledSingleText() : result.message;
      }
      self.endModelWork();
    });
  });
}

void OBController::fetchAllModels() {
  if (modelBusy_ || !models_) return;
  // No model is named yet; busyId_ gets its value when the first onModel message arrives.
  beginModelWork("");
  std::shared_ptr<ModelArea> const area = models_;
  std::shared_ptr<std::atomic<bool>> const cancel = modelCancel_;
  auto progress = progressCallback();
  std::weak_ptr<OBController*> const controller = self_;
  startWorker([area, progress, cancel, controller] {
    auto const onModel = [controller](int index, int count, std::string const& id) {
      postToMain(controller, [index, count, id](OBController& self) {
        self.busyId_ = id;
        // The batch counts from 0 and the footer from 1: index 0 of 3 reads "Model 1 of 3". The
        // byte counts are reset as well, so the next model's bar does not start at the previous
        // one's end. Nothing is redrawn here; the next rebuild shows the change.
        self.batchIndex_ = index + 1;
        self.batchCount_ = count;
        self.recv_ = 0;
        self.total_ = 0;
      });
    };
    BatchResult const batch = area->fetchAll(onModel, progress, [cancel] { return cancel->load(); });
    postToMain(controller, [batch](OBController& self) {
      // Cancellation is tested first, so a cancelled batch reports the loaded count even if a
      // model had failed before. A batch without either leaves the message empty.
      if (batch.cancelled) {
        self.modelMessageIsError_ = false;
        self.modelMessage_ = fill(tr("Abgebrochen. %d Modelle geladen; der Teil-Download bleibt liegen und wird "
                                     "fortgesetzt.",
                                     "Cancelled. %d models loaded; the partial download is kept and resumed next time."),
                                  {std::to_string(batch.loaded)});
      } else if (batch.failed > 0) {
        self.modelMessageIsError_ = true;
        self.modelMessage_ = fill(tr("%d Modelle geladen, %d fehlgeschlagen: %@", "%d models loaded, %d failed: %@"),
                                  {std::to_string(batch.loaded), std::to_string(batch.failed), batch.firstError});
      }
      self.endModelWork();
    });
  });
}

void OBController::cancelModelWork() {
  // Sets the flag and nothing more. The worker sees it when the store or the batch next asks, and
  // the panel stays busy until its final message comes back.
  if (modelBusy_ && modelCancel_) modelCancel_->store(true);
}

// Makes the function the worker calls with bytes done and total. It thins the reports before they
// are posted, so a fast download does not flood the main thread. In a batch one function serves
// all models, so the interval runs on from one model to the next.
std::function<void(std::uint64_t, std::uint64_t)> OBController::progressCallback() {
  // Shared by every copy of the function; only the downloading thread uses it.
  auto last = std::make_shared<std::chrono::steady_clock::time_point>();
  std::weak_ptr<OBController*> const controller = self_;
  return [last, controller](std::uint64_t done, std::uint64_t total) {
    auto const now = std::chrono::steady_clock::now();
    // A report with done equal to total passes whatever the interval: 30 ms after a posted report,
    // 90 of 100 is dropped but 100 of 100 is sent.
    if (done < total && now - *last < kProgressInterval) return;
    *last = now;
    postToMain(controller, [done, total](OBController& self) { self.modelProgress(done, total); });
  };
}

// The counts are stored on every report, but the panel is rebuilt less often, since a rebuild
// recreates its views. With a rebuild at 0 ms, a report at 80 ms just updates the numbers and one
// at 160 ms draws again. With the panel closed nothing is redrawn here.
void OBController::modelProgress(std::uint64_t done, std::uint64_t total) {
  recv_ = done;
  total_ = total;
  double const now = services_.clock();
  if (now - lastModelRebuild_ > kRebuildInterval && mode_ == kModeModels) {
    lastModelRebuild_ = now;
    rebuild();
  }
}

// Runs on the calling thread and is refused while a download works on the store. Both strings are
// taken by value, so they do not depend on the button they came from.
void OBController::removeModel(std::string id, std::string title) {
  if (modelBusy_ || !models_ || !window_) return;
  bool const confirmed = services_.askQuestion(
      *window_, fill(tr("„%@“ löschen?", "Delete “%@”?"), {title}),
      tr("Das Modell wird von diesem Mac entfernt. Du kannst es jederzeit wieder laden.",
         "The model is removed from this Mac. You can download it again at any time."),
      tr("Löschen", "Delete"), tr("Abbrechen", "Cancel"));
  if (!confirmed) return;
  std::string const failure = models_->remove(id);
  // The result is empty on success, so this assignment also clears an older message.
  modelMessage_ = failure;
  modelMessageIsError_ = !failure.empty();
  rebuild();
}

// Decodes the identifier that buildModels put on the button. rfind with position 0 matches at the
// start alone, so the same word inside an id does no harm; the offsets 6 and 7 are the lengths of
// "fetch:" and "remove:". The tooltip carries the model's title for the question, with the id as a
// substitute.
void OBController::onModelRow(platform::Button& sender) {
  std::string const command = sender.identifier;
  if (command == "cancel") {
    cancelModelWork();
  } else if (command.rfind("fetch:", 0) == 0) {
    fetchModel(command.substr(6));
  } else if (command.rfind("remove:", 0) == 0) {
    std::string const id = command.substr(7);
    removeModel(id, sender.toolTip.empty() ? id : sender.toolTip);
  }
}

// A folder set in the store options wins over the user's default one. The result can be empty,
// which revealModelFolder checks.
std::string OBController::modelFolder() const {
  if (models_ && !models_->store.options().modelDir.empty()) return models_->store.options().modelDir;
  return core::userModelDirectory();
}

void OBController::revealModelFolder() {
  if (!models_) return;
  std::string const folder = modelFolder();
  if (folder.empty()) return;
  std::error_code ignored;
  // Before the first download the folder may not exist yet. An error here is dropped and the
  // folder is opened all the same.
  std::filesystem::create_directories(folder, ignored);
  services_.openFolder(folder);
}

// Draws the whole panel from the controller's fields and freshly read rows, keeping no view state
// of its own between calls. Whatever must survive a rebuild, such as the scroll position or the
// busy model, therefore has to be in a field.
void OBController::buildModels(platform::View& parent, double w) {
  std::vector<ModelRow> const rows = models_ ? models_->rows() : std::vector<ModelRow>();
  int const n = static_cast<int>(rows.size());
  // Bundled models count as present here but not in the bytes used: three installed and one
  // bundled of six give "4 of 6", with the size of the three.
  int const shown = static_cast<int>(std::count_if(rows.begin(), rows.end(), [](ModelRow const& row) {
    return row.state == kModelInstalled || row.state == kModelBundled;
  }));

  labelIn(parent, tr("KI-Modelle", "AI models"), boldFont(26), palette::kTextWhite, {32, 78, w, 34});
  std::string summary;
  if (n == 0) {
    summary = listLoading_ ? tr("Liste wird geladen …", "Loading the list …")
                           : tr("Keine Modell-Liste verfügbar", "No model list available");
  } else {
    // Rows exist only when models_ is set, so it needs no null test in this branch.
    summary = fill(tr("%d von %d geladen · %s belegt", "%d of %d downloaded · %s used"),
                   {std::to_string(shown), std::to_string(n), bytesText(models_->installedBytes())});
    if (listLoading_) summary += tr(" · Liste wird aktualisiert …", " · updating the list …");
  }
  labelIn(parent, summary, regularFont(13), palette::kTextWhite.withAlpha(0.62), {32, 114, w, 18});

  auto card = std::make_shared<OBCard>(Rect{32, 148, w, kListHeight});
  parent.addSubview(card);
  auto scroll = std::make_shared<platform::ScrollView>(Rect{0, 0, w, kListHeight});
  // At least as tall as the visible area: two rows give 296 rather than 112, eight give 448.
  auto document = std::make_shared<OBView>(Rect{0, 0, w, std::max(kListHeight, kRowHeight * n)});
  scroll->setDocumentView(document);
  card->addSubview(scroll);
  modelScroll_ = scroll;

  if (n == 0) {
    labelIn(*document,
            listLoading_ ? tr("Die Liste wird vom Orbisal-Tools-Server geholt …",
                              "Fetching the list from the Orbisal Tools server …")
                         : tr("Die Liste konnte nicht geladen werden. Prüfe die Internetverbindung und öffne den "
                              "Bereich erneut.",
                              "The list could not be loaded. Check your internet connection and open this area again."),
            regularFont(13), palette::kTextWhite.withAlpha(0.62), {18, 20, w - 36, 60});
  }

  for (int i = 0; i < n; ++i) {
    ModelRow const& row = rows[static_cast<std::size_t>(i)];
    double const y = kRowHeight * i;
    bool const busy = modelBusy_ && row.id == busyId_;
    if (i > 0) {
      auto separator = std::make_shared<OBView>(Rect{14, y, w - 28, 1});
      separator->backgroundColor = palette::kWhite.withAlpha(0.08);
      document->addSubview(separator);
    }
    labelIn(*document, row.title, boldFont(13), palette::kTextWhite, {14, y + 8, w - 150, 18});
    std::string const detail = fill("%@  ·  %@", {row.sizeText, row.license.empty() ? "–" : row.license});
    platform::Font const small = regularFont(11.5);
    // The status starts right behind the measured text, so its place differs from row to row: a
    // width of 101.3 gives tw 106 and sx 130.
    double const tw = std::ceil(platform::measureText(detail, small).width) + 4;
    labelIn(*document, detail, small, palette::kTextWhite.withAlpha(0.62), {14, y + 30, tw, 16});
    double const sx = 14 + tw + 10;

    RowLook look = rowLook(row);
    if (!busy) {
      auto dot = std::make_shared<OBView>(Rect{sx, y + 34, 7, 7});
      dot->backgroundColor = look.color;
      dot->cornerRadius = 3.5;
      document->addSubview(dot);
      labelIn(*document, look.status, small, palette::kTextWhite, {sx + 13, y + 30, (w - 150) - tw - 20, 16});
    } else {
      // An unknown total of 0 gives 0 instead of a division by zero, and the share is capped at 1.
      // The bar is at least 4 wide, so 2 % draws 4 rather than 2.4.
      double const f = total_ > 0 ? std::min(static_cast<double>(recv_) / static_cast<double>(total_), 1.0) : 0.0;
      auto track = std::make_shared<OBView>(Rect{sx, y + 36, 120, 4});
      track->backgroundColor = palette::kWhite.withAlpha(0.14);
      track->cornerRadius = 2;
      auto bar = std::make_shared<OBView>(Rect{0, 0, std::max(120 * f, 4.0), 4});
      bar->backgroundColor = palette::kWarningOrange;
      bar->cornerRadius = 2;
      track->addSubview(bar);
      document->addSubview(track);
      labelIn(*document,
              total_ > 0 ? fill("%d %%", {std::to_string(static_cast<int>(f * 100))}) : tr("startet …", "starting …"),
              small, palette::kTextWhite, {sx + 128, y + 30, 90, 16});
      // Replaces what rowLook offered, so the row being downloaded can be cancelled from its own
      // button.
      look.button = tr("Abbrechen", "Cancel");
      look.identifier = "cancel";
    }
    if (!look.button.empty()) {
      auto button =
          buttonIn(*document, look.button, kButtonSecondary, &OBController::onModelRow, {w - 122, y + 12, 108, 32});
      button->identifier = look.identifier;
      button->toolTip = row.title;
      // The busy row's cancel button stays usable; the other rows' buttons wait until neither a
      // download nor a refresh is running.
      button->setEnabled(busy || (!modelBusy_ && !listLoading_));
    }
  }
  // Each rebuild makes a new scroll view, so the old position is restored, limited to what the
  // list allows: with eight rows the end is 448 − 296 = 152, and a saved 200 becomes 152.
  scroll->scrollTo(std::min(modelScrollY_, std::max(document->frame().height - kListHeight, 0.0)));

  std::string footer;
  Rgba footerColor = palette::kTextWhite.withAlpha(0.62);
  // A running download comes before a message, and a message before the storage folder. The amount
  // stays empty until a total is known, and the name until busyId_ matches a row.
  if (modelBusy_) {
    std::string const amount = total_ > 0 ? fill("%s / %s", {bytesText(recv_), bytesText(total_)}) : std::string();
    std::string name;
    for (ModelRow const& row : rows) {
      if (row.id == busyId_) {
        name = row.title;
        break;
      }
    }
    footer = batchCount_ >= 1 ? fill(tr("Modell %d von %d: %@  %@", "Model %d of %d: %@  %@"),
                                     {std::to_string(batchIndex_), std::to_string(batchCount_), name, amount})
                              : fill(tr("Lädt %@  %@", "Downloading %@  %@"), {name, amount});
    footerColor = palette::kTextWhite;
  } else if (!modelMessage_.empty()) {
    footer = modelMessage_;
    footerColor = modelMessageIsError_ ? palette::kErrorRed : palette::kTextWhite.withAlpha(0.62);
  } else {
    footer = fill(tr("Ablage: %@", "Stored in: %@"), {abbreviateHome(modelFolder())});
  }
  labelIn(parent, footer, regularFont(12), footerColor, {32, 452, w, 34});

  buttonIn(parent, tr("Zurück", "Back"), kButtonText, &OBController::onText, {32, 494, 100, 34});
  buttonIn(parent, tr("Ordner zeigen", "Show folder"), kButtonSecondary, &OBController::onSecondary,
           {186, 494, 140, 34});
  // The three variants share one place and one handler and differ in caption and enabled state.
  // Cancelling is possible throughout a download; downloading all waits for the list refresh to
  // end.
  if (modelBusy_) {
    buttonIn(parent, tr("Abbrechen", "Cancel"), kButtonPrimary, &OBController::onPrimary, {338, 494, 190, 34});
  } else {
    std::uint64_t const pending = models_ ? models_->pendingBytes() : 0;
    if (pending > 0) {
      buttonIn(parent, fill(tr("Alle laden (%s)", "Download all (%s)"), {bytesText(pending)}), kButtonPrimary,
               &OBController::onPrimary, {338, 494, 190, 34})
          ->setEnabled(!listLoading_);
    } else {
      buttonIn(parent, tr("Alle geladen", "All downloaded"), kButtonPrimary, &OBController::onPrimary,
               {338, 494, 190, 34})
          ->setEnabled(false);
    }
  }
}

}  // namespace velto::installer
