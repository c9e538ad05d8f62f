#include "platform/main_loop.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

namespace velto::platform {
namespace {

using Work = std::function<void()>;

gboolean runOnce(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

gboolean runAgain(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_CONTINUE;
}

void deleteWork(gpointer data) { delete static_cast<Work*>(data); }

}  // namespace

void postToMainLoop(std::function<void()> work) {
  // An idle source attached to the main context, never a direct call: a worker
  // that finds the context unowned must not run main-thread work itself.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runOnce, new Work(std::move(work)), deleteWork);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

unsigned addMainLoopTimer(double seconds, bool repeating, std::function<void()> work) {
  double const ms = std::isfinite(seconds) ? std::clamp(seconds * 1000.0, 0.0, 86400000.0) : 0.0;
  return g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::lround(ms)), repeating ? runAgain : runOnce,
                            new Work(std::move(work)), deleteWork);
}

void removeMainLoopTimer(unsigned id) {
  if (id == 0) return;
  if (GSource* source = g_main_context_find_source_by_id(g_main_context_default(), id)) g_source_destroy(source);
}

bool runPendingMainLoopWork() {
  bool ran = false;
  while (g_main_context_iteration(g_main_context_default(), FALSE)) ran = true;
  return ran;
}

MainLoop::MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}

MainLoop::~MainLoop() { g_main_loop_unref(loop_); }

void MainLoop::run() { g_main_loop_run(loop_); }

void MainLoop::quit() { g_main_loop_quit(loop_); }

}  // namespace velto::platform
