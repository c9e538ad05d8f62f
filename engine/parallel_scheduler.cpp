#include "engine/parallel_scheduler.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "core/gpu_image.h"
#include "core/image_buffer.h"
#include "engine/eval_node.h"
#include "engine/eval_run.h"
#include "engine/graph_snapshot.h"
#include "engine/job_system.h"
#include "engine/regions.h"
#include "runtime/node_descriptor.h"

namespace velto::engine {

namespace {

constexpr std::uint64_t kLargeImagePixels = 24000000;

struct NodeScheduleState {
  std::shared_ptr<Run> run;
  ActiveGraph graph;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::uint64_t> ready;
  std::unordered_map<std::uint64_t, int> pending;
  std::uint64_t remaining = 0;
  std::atomic<int> limit{1};
  int inFlight = 0;
  std::function<void(std::uint64_t)> onNodeDone;
  // The first exception a node or the hook let out; guarded by mutex.
  std::exception_ptr error;
};

// Largest image (in pixels) among a node's stored outputs.
std::uint64_t largestImagePixels(std::vector<core::Value> const& outputs) {
  std::uint64_t largest = 0;
  for (core::Value const& v : outputs) {
    if (const std::optional<core::IntRect> extent = imageExtentOf(v)) {
      if (extent->width >= 1 && extent->height >= 1) {
        largest = std::max(largest, static_cast<std::uint64_t>(extent->width) *
                                        static_cast<std::uint64_t>(extent->height));
      }
    }
  }
  return largest;
}

void lowerLimitForLargeImages(NodeScheduleState& s, std::uint64_t node) {
  std::vector<core::Value> const* outputs = s.run->outputsOf(node);
  if (outputs == nullptr || largestImagePixels(*outputs) <= kLargeImagePixels) return;
  int observed = s.limit.load();
  while (observed > 2 && !s.limit.compare_exchange_weak(observed, 2)) {
  }
}

void scheduleLoop(NodeScheduleState& s) {
  std::unique_lock<std::mutex> lock(s.mutex);
  while (s.remaining > 0) {
    if (s.ready.empty() || s.inFlight >= s.limit.load()) {
      s.wake.wait(lock);
      if (s.remaining == 0) break;
      continue;
    }
    const std::uint64_t node = s.ready.front();
    s.ready.pop_front();
    ++s.inFlight;
    // After a failure the schedule only drains: nodes are counted, not run.
    const bool skip = s.error != nullptr;
    lock.unlock();

    std::exception_ptr thrown;
    if (!skip) {
      try {
        evaluateNode(*s.run, node);
        lowerLimitForLargeImages(s, node);
      } catch (...) {
        thrown = std::current_exception();
      }
    }

    lock.lock();
    if (thrown && !s.error) s.error = thrown;
    --s.inFlight;
    if (!s.onNodeDone) --s.remaining;
    if (const auto it = s.graph.dependents.find(node); it != s.graph.dependents.end()) {
      for (std::uint64_t dependent : it->second) {
        if (--s.pending[dependent] == 0) s.ready.push_back(dependent);
      }
    }
    s.wake.notify_all();
    if (s.onNodeDone) {
      const bool callHook = s.error == nullptr;
      lock.unlock();
      std::exception_ptr hookError;
      if (callHook) {
        try {
          s.onNodeDone(node);
        } catch (...) {
          hookError = std::current_exception();
        }
      }
      lock.lock();
      if (hookError && !s.error) s.error = hookError;
      --s.remaining;
      s.wake.notify_all();
    }
  }
}

}  // namespace

ActiveGraph buildActiveGraph(GraphSnapshot const& snapshot, std::vector<std::uint64_t> const& order) {
  ActiveGraph g;
  g.nodes = order;
  for (std::uint64_t n : order) {
    g.dependencyCounts[n] = 0;
    g.dependents.try_emplace(n);
  }
  for (std::uint64_t n : order) {
    SnapshotNode const* record = snapshot.findNode(n);
    if (record == nullptr || !record->descriptor) continue;
    runtime::NodeDescriptor const& d = *record->descriptor;
    if ((d.flags & runtime::NodeFlags::LutBake) != 0) continue;
    std::vector<std::uint64_t> upstream;
    const std::size_t slots = d.inputs.size() + d.params.size();
    for (std::size_t i = 0; i < slots; ++i) {
      if (Connection const* c = firstConnectionInto(snapshot, n, i)) {
        if (std::find(upstream.begin(), upstream.end(), c->srcNode) == upstream.end()) {
          upstream.push_back(c->srcNode);
        }
      }
    }
    g.dependencyCounts[n] = static_cast<int>(upstream.size());
    for (std::uint64_t u : upstream) g.dependents[u].push_back(n);
  }
  // Simulate the schedule to learn how many nodes can be ready at once.
  std::unordered_map<std::uint64_t, int> counts = g.dependencyCounts;
  std::deque<std::uint64_t> queue;
  for (std::uint64_t n : g.nodes) {
    if (counts[n] == 0) queue.push_back(n);
  }
  g.maxWidth = queue.size();
  while (!queue.empty()) {
    const std::uint64_t n = queue.front();
    queue.pop_front();
    for (std::uint64_t dep : g.dependents[n]) {
      if (--counts[dep] == 0) queue.push_back(dep);
    }
    g.maxWidth = std::max<std::uint64_t>(g.maxWidth, queue.size());
  }
  return g;
}

int parallelNodesFor(char const* variableText, unsigned hardwareThreads) noexcept {
  if (variableText != nullptr && variableText[0] != '\0') {
    const std::string_view text(variableText);
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && value >= 1) {
      return static_cast<int>(std::min<long long>(value, std::numeric_limits<std::int32_t>::max()));
    }
  }
  if (hardwareThreads < 2) return 1;
  return static_cast<int>(std::min(hardwareThreads / 2, 4u));
}

int maxParallelNodes() {
  return parallelNodesFor(std::getenv("VELTO_PARALLEL_NODES"), std::thread::hardware_concurrency());
}

std::uint64_t scheduleTaskCount(std::uint64_t maxParallel, std::uint64_t maxWidth, std::uint64_t workers) noexcept {
  const std::uint64_t threads = std::min({maxParallel, maxWidth, workers});
  return threads > 0 ? threads - 1 : 0;
}

void runNodesInParallel(std::shared_ptr<Run> run, ActiveGraph graph, JobSystem& jobs, int maxParallel,
                        std::function<void(std::uint64_t nodeId)> onNodeDone) {
  auto state = std::make_shared<NodeScheduleState>();
  state->run = std::move(run);
  state->graph = std::move(graph);
  state->pending = state->graph.dependencyCounts;
  state->remaining = state->graph.nodes.size();
  state->limit.store(maxParallel);
  state->onNodeDone = std::move(onNodeDone);
  for (std::uint64_t n : state->graph.nodes) {
    if (state->pending[n] == 0) state->ready.push_back(n);
  }
  // More schedule tasks than the graph's width, the limit or the workers could
  // ever keep busy would only occupy the queue.
  const std::uint64_t tasks = scheduleTaskCount(static_cast<std::uint64_t>(std::max(maxParallel, 1)),
                                                state->graph.maxWidth, jobs.workerCount());
  for (std::uint64_t t = 0; t < tasks; ++t) {
    jobs.enqueue([state] { scheduleLoop(*state); });
  }
  scheduleLoop(*state);
  // Taken out of the shared state: a schedule task may drop the last
  // reference to that state later, and the exception must end on this thread,
  // after the caller's handler is done with it, not on a worker.
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    error = std::move(state->error);
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace velto::engine
