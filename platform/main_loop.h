#pragma once

#include <functional>

typedef struct _GMainLoop GMainLoop;

// The program's run loop: GLib's default main context on the main thread, which
// the window system's events come through too.
namespace velto::platform {

// Runs `work` later on the main loop's thread; callable from any thread. Work
// posted from one thread runs in the order it was posted.
void postToMainLoop(std::function<void()> work);

// Calls `work` after `seconds` on the main loop, once or every `seconds`; returns
// the timer's id (never 0).
unsigned addMainLoopTimer(double seconds, bool repeating, std::function<void()> work);
void removeMainLoopTimer(unsigned id);

// Runs what is ready on the main context without waiting; true when anything ran.
bool runPendingMainLoopWork();

// Runs the default main context until `quit`.
class MainLoop {
 public:
  MainLoop();
  ~MainLoop();
  MainLoop(MainLoop const&) = delete;
  MainLoop& operator=(MainLoop const&) = delete;

  void run();
  void quit();

 private:
  GMainLoop* loop_;
};

}  // namespace velto::platform
