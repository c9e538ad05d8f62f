#include "engine/job_system.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/thread_scheduling.h"

namespace velto::engine {

namespace {
thread_local bool tOnWorkerThread = false;

// How long a thread that ran out of work keeps looking before it sleeps: work
// that arrives within this time starts without a wake-up through the kernel,
// which costs tens of microseconds, while an idle engine costs no CPU beyond
// it.
constexpr auto kSpinTime = std::chrono::microseconds(50);

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

// Polls `ready` until it answers true or kSpinTime has passed; returns its last
// answer. Yields now and then: the thread it waits for may be waiting for this
// processor.
template <typename Ready>
bool spinUntil(Ready ready) {
  if (ready()) return true;
  const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      cpuRelax();
      if (ready()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::yield();
  }
}
}  // namespace

bool JobSystem::onWorkerThread() noexcept { return tOnWorkerThread; }

struct JobSystem::State {
  unsigned workerCount = 0;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool stop = false;
  std::vector<std::thread> workers;
  // Workers waiting on `wake`; guarded by the mutex. Only they need a wake-up.
  unsigned sleeping = 0;
  // The queue's length, written under the mutex, read without it by workers
  // looking for work before they sleep.
  std::atomic<std::size_t> queued{0};

  void workerLoop() {
    tOnWorkerThread = true;
    // A worker woken for a parallel-for must not push the calling thread off
    // its processor: the caller takes chunks itself and is often done first.
    platform::markThreadAsThroughputWork();
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      // Stop is tested before the queue: tasks left behind at shutdown never run.
      if (stop) return;
      if (tasks.empty()) {
        lock.unlock();
        spinUntil([this] { return queued.load(std::memory_order_relaxed) != 0; });
        lock.lock();
        if (stop || !tasks.empty()) continue;
        ++sleeping;
        wake.wait(lock);
        --sleeping;
        continue;
      }
      std::function<void()> task = std::move(tasks.front());
      tasks.pop_front();
      queued.store(tasks.size(), std::memory_order_relaxed);
      // Whoever queued several tasks woke only one worker: each worker that
      // starts one wakes up to two more while tasks are left, so all are awake
      // after a few steps and the one who queued paid for a single wake-up.
      const auto wakes = static_cast<unsigned>(std::min<std::size_t>({tasks.size(), sleeping, 2}));
      lock.unlock();
      for (unsigned i = 0; i < wakes; ++i) wake.notify_one();
      try {
        task();
      } catch (...) {
        // A task that lets an exception out would otherwise end the whole
        // process; the engine's own tasks report failures through their state.
      }
      task = nullptr;  // release captures before taking the lock again
      lock.lock();
    }
  }
};

unsigned JobSystem::automaticWorkerCount(unsigned hardwareThreads) noexcept {
  return std::max(hardwareThreads, 2u) - 1u;
}

JobSystem::JobSystem(unsigned threads) : state_(std::make_unique<State>()) {
  const unsigned wanted =
      threads == 0 ? automaticWorkerCount(std::thread::hardware_concurrency()) : threads;
  State* s = state_.get();
  s->workers.reserve(wanted);
  for (unsigned i = 0; i < wanted; ++i) {
    try {
      s->workers.emplace_back([s] { s->workerLoop(); });
    } catch (const std::system_error&) {
      // The system refused another thread: work with those already running.
      // Without a single worker queued tasks would never run, so fail then.
      if (s->workers.empty()) throw;
      break;
    }
  }
  s->workerCount = static_cast<unsigned>(s->workers.size());
}

JobSystem::~JobSystem() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_all();
  for (std::thread& t : state_->workers) t.join();
  state_->workers.clear();
  state_->tasks.clear();
}

void JobSystem::enqueue(std::function<void()> task) { enqueueCopies(std::move(task), 1); }

void JobSystem::enqueueCopies(std::function<void()> task, std::size_t copies) {
  if (copies == 0) return;
  State& s = *state_;
  unsigned wakes = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (std::size_t i = 1; i < copies; ++i) s.tasks.push_back(task);
    s.tasks.push_back(std::move(task));
    s.queued.store(s.tasks.size(), std::memory_order_relaxed);
    // Workers still looking for work find the tasks themselves; a woken
    // worker wakes others for the rest (workerLoop).
    wakes = s.sleeping != 0 ? 1 : 0;
  }
  if (wakes != 0) s.wake.notify_one();
}

unsigned JobSystem::workerCount() const noexcept { return state_->workerCount; }

namespace {

struct ChunkRange {
  std::size_t begin;
  std::size_t end;
};

// Shared by the calling thread and every chunk task of one parallel-for call;
// chunk tasks may start or finish their last step after the call returned.
struct ParallelForState {
  std::vector<ChunkRange> ranges;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  ParallelForBody body;
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  std::exception_ptr error;

  void recordError(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(errorMutex);
    if (!error) error = std::move(e);
    failed.store(true, std::memory_order_release);
  }

  // Takes chunks until none is left. Only the calling thread passes a cancel
  // flag; after a failure the remaining chunks are skipped but still counted.
  void takeChunks(const std::atomic<bool>* cancel) {
    const std::size_t chunks = ranges.size();
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < chunks;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      const bool skip = failed.load(std::memory_order_acquire) ||
                        (cancel != nullptr && cancel->load());
      if (!skip) {
        try {
          body(ranges[i].begin, ranges[i].end);
        } catch (...) {
          recordError(std::current_exception());
        }
      }
      if (done.fetch_add(1) + 1 == chunks) done.notify_all();
    }
  }
};

}  // namespace

void runParallelFor(JobSystem* jobs, const std::atomic<bool>* cancel, std::size_t count,
                    const ParallelForBody& body) {
  if (count == 0) return;
  if (jobs == nullptr || count == 1) {
    body(0, count);
    return;
  }
  const std::uint64_t workers = jobs->workerCount();
  const std::uint64_t chunks64 = std::min<std::uint64_t>(4 * workers, count);
  if (chunks64 <= 1) {
    body(0, count);
    return;
  }
  const auto chunks = static_cast<std::size_t>(chunks64);

  auto state = std::make_shared<ParallelForState>();
  state->body = body;
  state->ranges.reserve(chunks);
  const std::size_t base = count / chunks;
  const std::size_t extra = count - base * chunks;
  std::size_t at = 0;
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t len = base + (i < extra ? 1 : 0);
    state->ranges.push_back({at, at + len});
    at += len;
  }

  const std::size_t tasks = std::min<std::size_t>(chunks, static_cast<std::size_t>(workers));
  jobs->enqueueCopies([state] { state->takeChunks(nullptr); }, tasks);

  state->takeChunks(cancel);

  // Chunks still running elsewhere are mostly short: look for their end for a
  // moment before sleeping until it.
  spinUntil([&] { return state->done.load(std::memory_order_acquire) == chunks; });
  std::size_t seen = state->done.load(std::memory_order_acquire);
  while (seen != chunks) {
    state->done.wait(seen);
    seen = state->done.load(std::memory_order_acquire);
  }
  // Every chunk is counted, so no thread runs the body any more. The error is
  // taken out of the shared state: a chunk task may drop the last reference to
  // that state later, and the exception must end on this thread, after the
  // caller's handler is done with it, not on a worker.
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(state->errorMutex);
    error = std::move(state->error);
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace velto::engine
