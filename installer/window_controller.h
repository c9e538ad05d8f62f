#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "installer/model_area.h"
#include "installer/plugin_package.h"
#include "models/model_store.h"
#include "platform/view.h"

namespace velto::platform {
class ViewWindow;
}

// The installer window: its screens (idle, waiting for the host to quit, done,
// plug-in missing and the model panel), the actions behind their buttons and the
// timer that keeps them current. Everything runs on the main loop's thread; only
// the model list refresh and the downloads run on worker threads.
namespace velto::installer {

// What the controller asks of the world. Empty members take the defaults named.
struct WindowServices {
  models::ModelStore::Options storeOptions;  // copied into the model area
  std::function<bool()> hostRunning;         // default: photoshopRunning()
  // The window for a content size; `onClose` runs when the user closes it.
  // Default: a window that is not on any display.
  std::function<std::unique_ptr<platform::ViewWindow>(platform::Size, std::function<void()> onClose)> makeWindow;
  // An application-modal question; true for the confirming button. Default: no.
  std::function<bool(platform::ViewWindow&, std::string const& message, std::string const& detail,
                     std::string const& confirm, std::string const& cancel)>
      askQuestion;
  std::function<void(std::string const& folder)> openFolder;  // default: the file manager
  std::function<double()> clock;                               // seconds; default: a steady clock
  std::function<void()> quit;                                  // ends the run loop
};

// The window's content: always 560 wide; 400 high for the screens, 560 for the
// model panel.
inline constexpr double kWindowWidth = 560;
inline constexpr double kScreenHeight = 400;
inline constexpr double kPanelHeight = 560;

enum WindowMode : int {
  kModeIdle = 0,
  kModeWaiting = 1,
  kModeDone = 2,
  kModePluginMissing = 3,
  kModeModels = 4,
};

class OBController {
 public:
  OBController(std::optional<PluginPackage> package, std::string uxpBaseDir,
               std::optional<std::string> screenshotPath, std::string autoAction, bool assumeRunning,
               WindowServices services = {});
  // Raises the cancel flags, stops the timers and joins the worker threads.
  ~OBController();
  OBController(OBController const&) = delete;
  OBController& operator=(OBController const&) = delete;

  // Application life.
  void applicationDidFinishLaunching();
  void applicationWillTerminate();
  // Ends the application once: the will-terminate step, then the run loop stops.
  void terminate();
  bool terminated() const { return terminated_; }
  // Why the screenshot was not written; empty when it was or none was asked for.
  std::string const& screenshotFailure() const { return screenshotFailure_; }

  // State and actions.
  bool photoshopIsRunning();
  bool hasCompatiblePhotoshop() const;
  void refreshState();
  void startAction(int action);
  void run(int action);
  void askPhotoshopToQuit();
  void tick();
  void saveScreenshot();
  void onPrimary(platform::Button& sender);
  void onSecondary(platform::Button& sender);
  void onText(platform::Button& sender);
  void onOpenModels(platform::Button& sender);
  void rebuild();

  // The model panel.
  void openModels();
  void closeModels();
  void refreshModelList();
  void modelsListFinished(std::string const& message, std::vector<std::string> const& skipped);
  void fetchModel(std::string id);
  void fetchAllModels();
  void cancelModelWork();
  void beginModelWork(std::string const& id);
  void endModelWork();
  std::function<void(std::uint64_t done, std::uint64_t total)> progressCallback();
  void modelProgress(std::uint64_t done, std::uint64_t total);
  void removeModel(std::string id, std::string title);
  void onModelRow(platform::Button& sender);
  void revealModelFolder();

  platform::ViewWindow* window() const { return window_.get(); }
  int mode() const { return mode_; }
  bool modelBusy() const { return modelBusy_; }
  bool listLoading() const { return listLoading_; }
  std::shared_ptr<ModelArea> modelArea() const { return models_; }
  int rebuildCount() const { return rebuildCount_; }

 private:
  using Action = void (OBController::*)(platform::Button&);

  // View factories.
  std::shared_ptr<platform::Label> labelIn(platform::View& parent, std::string const& text, platform::Font const& font,
                                           platform::Rgba const& color, platform::Rect const& frame);
  std::shared_ptr<platform::Button> buttonIn(platform::View& parent, std::string const& title, int style,
                                             Action action, platform::Rect const& frame);
  void addRowIn(platform::View& card, double y, platform::Rgba const& dot, std::string const& text);
  std::string versionText() const;
  void resizeWindowToHeight(double height);

  void buildIdle(platform::View& parent, double width);
  void buildWaiting(platform::View& parent, double width);
  void buildDone(platform::View& parent, double width);
  void buildPluginMissing(platform::View& parent, double width);
  void buildModels(platform::View& parent, double width);
  void addMarker(platform::View& parent, platform::Rgba const& color, std::string const& glyph);
  std::string modelFolder() const;

  // Runs `work` on the main loop once after `seconds`; dropped with the controller.
  void after(double seconds, std::function<void()> work);
  // Runs `work` on a worker thread that is joined at the latest with the controller.
  void startWorker(std::function<void()> work);
  // Posts to the main loop from any thread; dropped when the controller is gone.
  using MainWork = std::function<void(OBController&)>;
  static void postToMain(std::weak_ptr<OBController*> const& controller, MainWork work);

  std::optional<PluginPackage> package_;
  std::vector<PhotoshopInstall> photoshops_;
  std::string installed_;
  int mode_ = kModeIdle;
  int pendingAction_ = 0;
  ActionResult result_;
  int resultAction_ = 0;
  bool asked_ = false;
  bool assumeRunning_ = false;
  std::string uxpBaseDir_;
  std::optional<std::string> screenshotPath_;
  std::string screenshotFailure_;
  std::string autoAction_;
  std::shared_ptr<ModelArea> models_;
  std::shared_ptr<std::atomic<bool>> modelCancel_;
  bool modelBusy_ = false;
  bool listLoading_ = false;
  std::string busyId_;
  std::uint64_t recv_ = 0;
  std::uint64_t total_ = 0;
  int batchIndex_ = 0;
  int batchCount_ = 0;
  std::string modelMessage_;  // empty: no message
  bool modelMessageIsError_ = false;
  std::shared_ptr<platform::ScrollView> modelScroll_;
  double modelScrollY_ = 0;
  double lastModelRebuild_ = 0;

  WindowServices services_;
  std::unique_ptr<platform::ViewWindow> window_;
  std::shared_ptr<platform::View> root_;
  unsigned timer_ = 0;
  std::vector<unsigned> pendingTimers_;
  bool terminated_ = false;
  int rebuildCount_ = 0;
  // Raised at quit: lets a list refresh stop, so its thread can be joined.
  std::shared_ptr<std::atomic<bool>> quitting_ = std::make_shared<std::atomic<bool>>(false);
  // Posted work holds this weakly, so work arriving after the controller is
  // gone is dropped.
  std::shared_ptr<OBController*> self_ = std::make_shared<OBController*>(this);
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

}  // namespace velto::installer
