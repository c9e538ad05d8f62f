/*
 * Drives the installer's window as a small state machine: mode_ selects the screen, the shared
 * button handlers act according to it, and rebuild() draws everything anew from the current state.
 * An action runs at once when Photoshop is closed; otherwise the waiting screen stays until the
 * one-second timer sees it gone. run() stores the result and shows the done screen. Work on other
 * threads returns to the main loop through postToMain. Closing raises the cancel flags, and the
 * destructor joins the threads.
 */
#include "installer/window_controller.h"

#include <chrono>

#include "core/replacing_file.h"
#include "installer/command_line.h"
#include "installer/window_text.h"
#include "installer/window_views.h"
#include "platform/folder_opener.h"
#include "platform/main_loop.h"
#include "platform/view_window.h"

namespace velto::installer {

namespace {

using platform::Rect;
using platform::Rgba;

// The margin and the inner width put the right edge at 32 + 496 = 528. The primary buttons end
// there too, for example 378 + 150 or 348 + 180, so these numbers must change together.
constexpr double kMargin = 32;
constexpr double kInnerWidth = 496;

// The bodies hold "%@" places that buildDone fills in order, so both languages need the same
// places in the same order. The pointers refer to string literals and need no owner.
struct DoneText {
  Rgba marker;
  char const* glyph;
  char const* titleDe;
  char const* titleEn;
  char const* bodyDe;
  char const* bodyEn;
};

// Failure has empty bodies here because buildDone words them by the action that was tried.
DoneText doneText(int outcome) {
  switch (outcome) {
    case kOutcomeInstalled:
      return {palette::kAccentBlue, "✓", "Installiert", "Installed",
              "%@ %@ ist installiert. Photoshop starten: Das Plugin erscheint im Menü „Plugins“.",
              "%@ %@ is installed. Start Photoshop: the plugin appears in the \"Plugins\" menu."};
    case kOutcomeUpdated:
      return {palette::kAccentBlue, "✓", "Aktualisiert", "Updated",
              "%@ wurde von Version %@ auf Version %@ aktualisiert. Ältere Versionen sind entfernt. Photoshop "
              "starten: Das Plugin erscheint im Menü „Plugins“.",
              "%@ was updated from version %@ to version %@. Older versions were removed. Start Photoshop: the plugin "
              "appears in the \"Plugins\" menu."};
    case kOutcomeReinstalled:
      return {palette::kAccentBlue, "✓", "Neu installiert", "Reinstalled",
              "%@ %@ wurde neu installiert. Photoshop starten: Das Plugin erscheint im Menü "
              "„Plugins“.",
              "%@ %@ was reinstalled. Start Photoshop: the plugin appears in the \"Plugins\" menu."};
    case kOutcomeUninstalled:
      return {palette::kAccentBlue, "✓", "Deinstalliert", "Uninstalled",
              "%@ wurde entfernt. Beim nächsten Start von Photoshop ist das Plugin verschwunden.",
              "%@ was removed. The plugin is gone the next time Photoshop starts."};
    case kOutcomeNothingToUninstall:
      return {palette::kTextWhite.withAlpha(0.62), "i", "Nichts zu deinstallieren", "Nothing to uninstall",
              "%@ war nicht installiert.", "%@ was not installed."};
    default:
      return {palette::kErrorRed, "!", "Das hat nicht geklappt", "That did not work", "", ""};
  }
}

// A steady clock is not moved by changes of the system time. Its start is arbitrary, so only
// differences between two readings mean something.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// mode_ is set from the member package_, since the parameter has been moved from by then. Members
// are initialised in the order the class declares them, so package_ has to stay declared before
// mode_.
OBController::OBController(std::optional<PluginPackage> package, std::string uxpBaseDir,
                           std::optional<std::string> screenshotPath, std::string autoAction, bool assumeRunning,
                           WindowServices services)
    : package_(std::move(package)),
      mode_(package_ ? kModeIdle : kModePluginMissing),
      assumeRunning_(assumeRunning),
      uxpBaseDir_(std::move(uxpBaseDir)),
      screenshotPath_(std::move(screenshotPath)),
      autoAction_(std::move(autoAction)),
      services_(std::move(services)) {
  // Each service checked here gets a fallback when the caller left it out, so the methods below
  // call them without testing. This has to stay ahead of any use.
  if (!services_.hostRunning) services_.hostRunning = [] { return photoshopRunning(); };
  // runWindow leaves this unset when there is no display. The window then has no user to close it,
  // so the close callback is dropped.
  if (!services_.makeWindow) {
    services_.makeWindow = [](platform::Size size, std::function<void()>) {
      return std::make_unique<platform::ViewWindow>(size);
    };
  }
  // With nobody to ask, each question counts as answered with no.
  if (!services_.askQuestion) {
    services_.askQuestion = [](platform::ViewWindow&, std::string const&, std::string const&, std::string const&,
                               std::string const&) { return false; };
  }
  if (!services_.openFolder) services_.openFolder = platform::openFolderInFileManager;
  if (!services_.clock) services_.clock = steadySeconds;
  if (!services_.quit) services_.quit = [] {};
}

// The order matters: the cancel flags go up first so that the workers can stop early, then the
// timers go because their callbacks hold this object, and last the threads are joined. The joins
// block until each worker has returned.
OBController::~OBController() {
  applicationWillTerminate();
  platform::removeMainLoopTimer(timer_);
  for (unsigned const id : pendingTimers_) platform::removeMainLoopTimer(id);
  // The workers stop at their next cancel check; what they post afterwards finds
  // no controller and is dropped.
  for (Worker& worker : workers_) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

// ---- Application life

void OBController::applicationDidFinishLaunching() {
  // Comes before the first rebuild, which draws the hosts and the installed version read here.
  refreshState();
  // Closing the window takes the same path as the quit buttons.
  window_ = services_.makeWindow({kWindowWidth, kScreenHeight}, [this] { terminate(); });
  window_->setTitle("velto_installer");
  // rebuild() does nothing while there is no root view, so the root is made before the first
  // screen is built.
  root_ = std::make_shared<OBRoot>(Rect{0, 0, kWindowWidth, kScreenHeight});
  window_->setContentView(root_);
  if (gStartWithModels) {
    openModels();
  } else {
    rebuild();
  }
  window_->present();
  timer_ = platform::addMainLoopTimer(1.0, true, [this] { tick(); });
  // The action goes straight to run(), without the waiting screen. It is finished before the event
  // loop starts, so a screenshot taken later shows its result. Any other word, or a missing
  // package, starts nothing.
  if ((autoAction_ == "install" || autoAction_ == "uninstall") && package_) run(autoAction_ == "install" ? 0 : 1);
  // The picture is taken from a timer, once the event loop is running. The models screen is left
  // out of this schedule.
  if (screenshotPath_ && mode_ != kModeModels) after(0.7, [this] { saveScreenshot(); });
}

// Called from terminate() and again from the destructor; raising the flags twice changes nothing.
// modelCancel_ may be null, quitting_ must not be.
void OBController::applicationWillTerminate() {
  if (modelCancel_) modelCancel_->store(true);
  quitting_->store(true);
}

void OBController::terminate() {
  // Several paths lead here, such as the close button and a finished screenshot; the guard makes
  // services_.quit run once.
  if (terminated_) return;
  terminated_ = true;
  applicationWillTerminate();
  services_.quit();
}

// ---- State and actions

bool OBController::photoshopIsRunning() { return assumeRunning_ || services_.hostRunning(); }

bool OBController::hasCompatiblePhotoshop() const {
  for (PhotoshopInstall const& host : photoshops_) {
    if (host.compatible) return true;
  }
  return false;
}

void OBController::refreshState() {
  // Without a package there is neither a minimum version to compare with nor an id to look up.
  if (!package_) return;
  photoshops_ = findPhotoshopInstalls(defaultPhotoshopSearchRoots(), package_->minHost);
  // No entry and an entry without a version both become an empty text, which the screens treat as
  // not installed.
  installed_ = installedVersion(package_->id, uxpBaseDir_).value_or(std::string());
}

// Actions are 0 for install and 1 for uninstall. When Photoshop is running the action is only
// remembered, and tick() carries it out later.
void OBController::startAction(int action) {
  pendingAction_ = action;
  if (!photoshopIsRunning()) {
    run(action);
    return;
  }
  mode_ = kModeWaiting;
  // Reset for each new wait, so that the quit button is enabled again after an earlier wait was
  // cancelled.
  asked_ = false;
  rebuild();
}

// Runs on the calling thread, so the window does not react until the work is done.
void OBController::run(int action) {
  if (!package_) return;
  // Kept apart from pendingAction_, because an automatic action gets here without startAction and
  // buildDone still has to know which one failed.
  resultAction_ = action;
  result_ = action == 0 ? install(*package_, uxpBaseDir_) : uninstall(*package_, uxpBaseDir_);
  // The action may have changed the registry, so the state is read again before anything is drawn.
  refreshState();
  mode_ = kModeDone;
  rebuild();
}

void OBController::askPhotoshopToQuit() {
  // Asking another application to quit is not available here, and processes are
  // never signalled by name: the user quits the host, and the timer notices.
}

void OBController::tick() {
  // Keeps the screen unchanged until the picture is taken. A waiting action is not carried out in
  // such a run either.
  if (screenshotPath_) return;
  // The idle screen is read and drawn again once a second, so it picks up a Photoshop that was
  // started, closed or installed meanwhile.
  if (mode_ == kModeIdle) {
    refreshState();
    rebuild();
  } else if (mode_ == kModeWaiting && !photoshopIsRunning()) {
    // This is the only way from waiting to the action; the button on that screen does not start
    // it.
    run(pendingAction_);
  }
}

void OBController::saveScreenshot() {
  // Without a path or a window there is nothing to write, and the program just ends below.
  if (screenshotPath_ && window_) {
    std::string const png = window_->renderPng();
    // Asked for from a script, which must learn that no picture came out.
    if (png.empty() || !core::writeFileReplacing(*screenshotPath_, png.data(), png.size())) {
      screenshotFailure_ = fill(tr("Fehler: Bildschirmfoto konnte nicht nach %@ geschrieben werden",
                                   "error: could not write the screenshot to %@"),
                                {*screenshotPath_});
    }
  }
  // Ends the program whether or not the picture was written; runWindow reads the failure text
  // afterwards and turns it into exit code 1.
  terminate();
}

// One handler serves the primary button of every screen, so the meaning comes from the mode at the
// time of the click and has to fit the title that screen gave the button.
void OBController::onPrimary(platform::Button&) {
  switch (mode_) {
    case kModeIdle:
      startAction(0);
      break;
    case kModeWaiting:
      // The rebuild below then shows the waiting text and disables the button; the mode stays the
      // same.
      asked_ = true;
      askPhotoshopToQuit();
      rebuild();
      break;
    case kModeDone:
    case kModePluginMissing:
      terminate();
      break;
    case kModeModels:
      // The same button starts the downloads and cancels them, depending on whether work is under
      // way.
      if (modelBusy_) {
        cancelModelWork();
      } else {
        fetchAllModels();
      }
      break;
    default:
      break;
  }
}

void OBController::onSecondary(platform::Button&) {
  switch (mode_) {
    case kModeIdle:
      startAction(1);
      break;
    // buildDone shows this button only after a failure. It goes back to the idle screen with fresh
    // state instead of repeating the action at once.
    case kModeDone:
      mode_ = kModeIdle;
      refreshState();
      rebuild();
      break;
    case kModePluginMissing:
      openModels();
      break;
    case kModeModels:
      revealModelFolder();
      break;
    default:
      break;
  }
}

void OBController::onText(platform::Button&) {
  switch (mode_) {
    case kModeIdle:
      // Must be the same test that buildIdle uses for the title: "Quit" with a compatible host,
      // "Install anyway" without one.
      if (hasCompatiblePhotoshop()) {
        terminate();
      } else {
        startAction(0);
      }
      break;
    case kModeWaiting:
      // Leaving the waiting mode is enough to cancel, because tick() looks at pendingAction_ only
      // in that mode.
      mode_ = kModeIdle;
      rebuild();
      break;
    case kModeDone:
    case kModePluginMissing:
      terminate();
      break;
    case kModeModels:
      closeModels();
      break;
    default:
      break;
  }
}

void OBController::onOpenModels(platform::Button&) { openModels(); }

// ---- View factories

std::shared_ptr<platform::Label> OBController::labelIn(platform::View& parent, std::string const& text,
                                                       platform::Font const& font, Rgba const& color,
                                                       Rect const& frame) {
  auto label = std::make_shared<platform::Label>(frame, text, platform::TextStyle{font, color});
  parent.addSubview(label);
  return label;
}

std::shared_ptr<platform::Button> OBController::buttonIn(platform::View& parent, std::string const& title, int style,
                                                         Action action, Rect const& frame) {
  auto button = std::make_shared<OBButton>(frame);
  button->setTitle(title);
  button->style = style;
  // The action is a pointer to a member function, called on this controller. The callback holds a
  // plain `this`, so the button must not be used after the controller is gone.
  button->setAction([this, action](platform::Button& sender) { (this->*action)(sender); });
  parent.addSubview(button);
  return button;
}

// The dot is 8 high and starts 6 below y, so its middle lies at y + 10, the middle of the 20 high
// text. In a card 496 wide the text runs from 34 to 480, which leaves 16 at the right.
void OBController::addRowIn(platform::View& card, double y, Rgba const& dot, std::string const& text) {
  auto marker = std::make_shared<OBView>(Rect{16, y + 6, 8, 8});
  marker->backgroundColor = dot;
  marker->cornerRadius = 4;
  card.addSubview(marker);
  labelIn(card, text, regularFont(13), palette::kTextWhite, {34, y, card.frame().width - 50, 20});
}

std::string OBController::versionText() const {
  return fill("%@ %@", {"Version", package_ ? package_->version : std::string()});
}

void OBController::resizeWindowToHeight(double height) {
  if (window_) window_->setContentSize({kWindowWidth, height});
}

void OBController::after(double seconds, std::function<void()> work) {
  // The id is known only after the timer has been added, but the callback has to exist before
  // that; the shared value lets it read the id later.
  auto id = std::make_shared<unsigned>(0);
  *id = platform::addMainLoopTimer(seconds, false, [this, id, work = std::move(work)] {
    // Taken off the list before the work runs, so the destructor does not try to remove a timer
    // that has already fired.
    std::erase(pendingTimers_, *id);
    work();
  });
  pendingTimers_.push_back(*id);
}

void OBController::startWorker(std::function<void()> work) {
  // Threads that have finished are joined as new ones start.
  std::erase_if(workers_, [](Worker& worker) {
    // Threads still working are left alone, so starting a new one does not wait for them. Once the
    // flag is set the thread has nothing left but to return, and the join is short.
    if (!worker.done->load()) return false;
    worker.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The work must not throw: an exception that leaves a thread function ends the whole program.
  std::thread thread([done, work = std::move(work)] {
    work();
    done->store(true);
  });
  // The flag is shared by the list entry and the thread, so it outlives whichever of them goes
  // first.
  workers_.push_back({std::move(thread), std::move(done)});
}

void OBController::postToMain(std::weak_ptr<OBController*> const& controller, MainWork work) {
  platform::postToMainLoop([controller, work = std::move(work)] {
    // The weak pointer is checked when the work runs, not when it is posted. Locking it does not
    // keep the controller itself alive, so the controller has to be destroyed on the main loop's
    // thread.
    if (std::shared_ptr<OBController*> const alive = controller.lock()) work(**alive);
  });
}

// ---- Screens

void OBController::rebuild() {
  if (!root_) return;
  ++rebuildCount_;
  // The offset is saved before the old views are removed, so that the models screen can return to
  // its place. A list that is no longer in a window is skipped, or its old offset would overwrite
  // the saved one.
  if (modelScroll_ && modelScroll_->window() != nullptr) modelScrollY_ = modelScroll_->offsetY();
  // Each rebuild replaces every view, so a pointer to a label or button from before must not be
  // expected to be on screen afterwards.
  root_->removeAllSubviews();
  root_->addSubview(std::make_shared<OBLogo>(Rect{32, 34, 38, 20}));
  auto brand = labelIn(*root_, "ORBISAL TOOLS", boldFont(11), palette::kTextWhite.withAlpha(0.62), {80, 36, 300, 16});
  // style() is copied, changed and set again, because a change to the copy alone does not reach
  // the label.
  platform::TextStyle brandStyle = brand->style();
  brandStyle.kern = 2.6;
  brand->setStyle(brandStyle);

  if (mode_ == kModePluginMissing) {
    buildPluginMissing(*root_, kInnerWidth);
    return;
  }
  if (mode_ == kModeModels) {
    buildModels(*root_, kInnerWidth);
    return;
  }
  // The remaining three modes share the name and version heading; the two screens above have
  // returned already.
  labelIn(*root_, package_ ? package_->name : std::string(), boldFont(26), palette::kTextWhite,
          {kMargin, 78, kInnerWidth, 34});
  labelIn(*root_, versionText(), regularFont(13), palette::kTextWhite.withAlpha(0.62), {kMargin, 114, kInnerWidth, 18});
  if (mode_ == kModeIdle) {
    buildIdle(*root_, kInnerWidth);
  } else if (mode_ == kModeWaiting) {
    buildWaiting(*root_, kInnerWidth);
  } else {
    buildDone(*root_, kInnerWidth);
  }
}

void OBController::buildIdle(platform::View& parent, double w) {
  bool const running = photoshopIsRunning();
  bool const compatible = hasCompatiblePhotoshop();
  std::string const minHost = package_ ? package_->minHost : std::string();
  std::string const version = package_ ? package_->version : std::string();

  auto card = std::make_shared<OBCard>(Rect{kMargin, 152, w, 92});
  parent.addSubview(card);

  // No host at all and only outdated hosts get different texts; the second names the newest one
  // found.
  if (!compatible && photoshops_.empty()) {
    addRowIn(*card, 16, palette::kWarningOrange,
             fill(tr("Kein Photoshop gefunden, nötig ist Version %@ oder neuer",
                     "No Photoshop found, version %@ or newer is required"),
                  {minHost}));
  } else if (!compatible) {
    // The list is not empty in this branch and is sorted newest first, so the front entry is the
    // newest host.
    PhotoshopInstall const& newest = photoshops_.front();
    addRowIn(*card, 16, palette::kWarningOrange,
             fill(tr("%@ (%@) ist zu alt, nötig ist %@ oder neuer", "%@ (%@) is too old, %@ or newer is required"),
                  {newest.name, newest.version, minHost}));
  } else {
    // The pointer is set by the loop whenever this branch is reached, because `compatible` means
    // that at least one entry matches. Being sorted, the list gives the newest match first.
    PhotoshopInstall const* host = nullptr;
    for (PhotoshopInstall const& candidate : photoshops_) {
      if (candidate.compatible) {
        host = &candidate;
        break;
      }
    }
    std::string text = fill(tr("%@ (%@) gefunden", "%@ (%@) found"), {host->name, host->version});
    if (running) text += tr(", läuft gerade", ", currently running");
    addRowIn(*card, 16, running ? palette::kWarningOrange : palette::kAccentBlue, text);
  }

  // Compared as versions and not as text, so an installed "1.2" counts as up to date with a
  // package "1.2.0".
  bool const upToDate = !installed_.empty() && compareVersions(installed_, version) == 0;
  if (installed_.empty()) {
    addRowIn(*card, 52, palette::kTextWhite.withAlpha(0.62), tr("Nicht installiert", "Not installed"));
  } else if (upToDate) {
    addRowIn(*card, 52, palette::kAccentBlue,
             fill(tr("Installiert: Version %@ (aktuell)", "Installed: version %@ (up to date)"), {installed_}));
  } else {
    addRowIn(*card, 52, palette::kWarningOrange,
             fill(tr("Installiert: Version %@, Version %@ liegt bereit", "Installed: version %@, version %@ is ready"),
                  {installed_, version}));
  }

  labelIn(parent,
          running ? tr("Photoshop muss vor dem Installieren beendet sein. Der Installer bittet beim Start darum.",
                       "Photoshop must be closed before installing. The installer asks for it when you start.")
                  : tr("Die Installation gilt für den aktuellen Benutzer und braucht keine Administratorrechte.",
                       "The installation applies to the current user and needs no administrator rights."),
          regularFont(12), palette::kTextWhite.withAlpha(0.62), {kMargin, 258, w, 34});
  buttonIn(parent, tr("KI-Modelle verwalten …", "Manage AI models …"), kButtonText,
           &OBController::onOpenModels, {kMargin, 298, 260, 24});

  // Follows the same three cases as the second row of the card, so the button and the row always
  // agree.
  char const* primary = installed_.empty() ? tr("Installieren", "Install")
                        : upToDate         ? tr("Neu installieren", "Reinstall")
                                           : tr("Aktualisieren", "Update");
  // Without a compatible host this button is disabled, and the text button at the left offers the
  // installation instead.
  buttonIn(parent, primary, kButtonPrimary, &OBController::onPrimary, {378, 334, 150, 34})->setEnabled(compatible);
  if (!installed_.empty()) {
    buttonIn(parent, tr("Deinstallieren", "Uninstall"), kButtonSecondary, &OBController::onSecondary,
             {216, 334, 150, 34});
  }
  buttonIn(parent, compatible ? tr("Beenden", "Quit") : tr("Trotzdem installieren", "Install anyway"), kButtonText,
           &OBController::onText, {kMargin, 334, 180, 34});
}

void OBController::buildWaiting(platform::View& parent, double w) {
  auto card = std::make_shared<OBCard>(Rect{kMargin, 152, w, 116});
  parent.addSubview(card);
  auto dot = std::make_shared<OBView>(Rect{16, 20, 10, 10});
  dot->backgroundColor = palette::kWarningOrange;
  dot->cornerRadius = 5;
  card->addSubview(dot);
  labelIn(*card, tr("Photoshop läuft", "Photoshop is running"), boldFont(15), palette::kTextWhite,
          {36, 14, w - 52, 22});
  // The text follows asked_, which onPrimary sets and startAction clears.
  labelIn(*card,
          asked_ ? tr("Warte auf Photoshop…", "Waiting for Photoshop…")
                 : tr("Photoshop muss beendet sein, bevor das Plugin installiert wird. Photoshop fragt beim Beenden "
                      "selbst nach ungespeicherter Arbeit.",
                      "Photoshop must be closed before the plugin is installed. Photoshop itself asks about unsaved "
                      "work when quitting."),
          regularFont(13), palette::kTextWhite.withAlpha(0.62), {36, 42, w - 52, 60});
  // Disabled after the first click; from then on only the end of Photoshop or "Cancel" leads away
  // from this screen.
  buttonIn(parent, tr("Photoshop beenden", "Quit Photoshop"), kButtonPrimary, &OBController::onPrimary,
           {348, 334, 180, 34})
      ->setEnabled(!asked_);
  buttonIn(parent, tr("Abbrechen", "Cancel"), kButtonText, &OBController::onText, {kMargin, 334, 120, 34});
}

void OBController::addMarker(platform::View& parent, Rgba const& color, std::string const& glyph) {
  auto marker = std::make_shared<OBView>(Rect{kMargin, 158, 44, 44});
  marker->backgroundColor = color.withAlpha(0.16);
  marker->borderColor = color;
  marker->borderWidth = 1.5;
  // Half of the 44 point side, which makes the marker a circle.
  marker->cornerRadius = 22;
  parent.addSubview(marker);
  // The frame is relative to the marker: 8 above and 28 high puts the middle at 22, the centre of
  // the circle.
  auto label = labelIn(*marker, glyph, boldFont(22), color, {0, 8, 44, 28});
  platform::TextStyle style = label->style();
  style.alignment = platform::TextAlignment::Center;
  label->setStyle(style);
}

void OBController::buildDone(platform::View& parent, double w) {
  // A number outside the enumeration becomes a failure here, so the title and the body below are
  // chosen for the same outcome.
  int const outcome = result_.outcome >= kOutcomeInstalled && result_.outcome <= kOutcomeFailed ? result_.outcome
                                                                                                : kOutcomeFailed;
  DoneText const text = doneText(outcome);
  std::string const name = package_ ? package_->name : std::string();
  std::string body;
  switch (outcome) {
    case kOutcomeInstalled:
    case kOutcomeReinstalled:
      body = fill(tr(text.bodyDe, text.bodyEn), {name, result_.newVersion});
      break;
    case kOutcomeUpdated:
      // The update text has three places: name, old version and new version, in this order in both
      // languages.
      body = fill(tr(text.bodyDe, text.bodyEn), {name, result_.previousVersion, result_.newVersion});
      break;
    case kOutcomeUninstalled:
    case kOutcomeNothingToUninstall:
      body = fill(tr(text.bodyDe, text.bodyEn), {name});
      break;
    default:
      // resultAction_ tells which action failed, since the outcome kOutcomeFailed is the same for
      // both.
      body = resultAction_ == 0 ? tr("Die Installation ist fehlgeschlagen. Photoshop und vorhandene Plugins bleiben "
                                     "unverändert benutzbar.",
                                     "The installation failed. Photoshop and existing plugins remain usable as before.")
                                : tr("Die Deinstallation ist fehlgeschlagen.", "The uninstall failed.");
      break;
  }
  addMarker(parent, text.marker, text.glyph);
  // The text column starts 16 to the right of the marker, which ends at 32 + 44 = 76, and is 436
  // wide, so it ends at 528 like the buttons.
  labelIn(parent, tr(text.titleDe, text.titleEn), boldFont(20), palette::kTextWhite, {92, 158, w - 60, 28});
  labelIn(parent, body, regularFont(13), palette::kTextWhite, {92, 190, w - 60, 70});
  // The detail comes from plugin_export and is shown as it is, without translation.
  if (outcome == kOutcomeFailed && !result_.detail.empty()) {
    labelIn(parent, fill("Details: %@", {result_.detail}), regularFont(11), palette::kTextWhite.withAlpha(0.62),
            {92, 262, w - 60, 44});
  }
  buttonIn(parent, tr("Fertig", "Done"), kButtonPrimary, &OBController::onPrimary, {378, 334, 150, 34});
  if (outcome == kOutcomeFailed) {
    buttonIn(parent, tr("Erneut versuchen", "Try again"), kButtonSecondary, &OBController::onSecondary,
             {196, 334, 170, 34});
  }
}

// Shown when the program starts without a package. There is no install button, but the AI models
// can still be opened from here.
void OBController::buildPluginMissing(platform::View& parent, double w) {
  labelIn(parent, tr("Plugin nicht gefunden", "Plugin not found"), boldFont(26), palette::kTextWhite,
          {kMargin, 78, w, 34});
  addMarker(parent, palette::kErrorRed, "!");
  labelIn(parent,
          tr("Der Installer findet das Plugin nicht. Bitte direkt aus dem Disk-Image starten und nicht vorher an "
             "einen anderen Ort kopieren.",
             "The installer cannot find the plugin. Please run it directly from the disk image without copying it "
             "elsewhere first."),
          regularFont(13), palette::kTextWhite, {92, 158, w - 60, 80});
  buttonIn(parent, tr("Beenden", "Quit"), kButtonPrimary, &OBController::onPrimary, {378, 334, 150, 34});
  buttonIn(parent, tr("KI-Modelle …", "AI models …"), kButtonSecondary,
           &OBController::onSecondary, {216, 334, 150, 34});
}

}  // namespace velto::installer
