#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace velto::engine {

// The engine's one pool of worker threads. Node-level scheduling loops and
// parallel-for chunks both run on it, served first in, first out. A worker
// that runs out of tasks looks for new ones for some microseconds before it
// sleeps, so work that follows closely starts without a wake-up.
class JobSystem {
 public:
  // threads == 0 picks max(hardware threads, 2) - 1 workers.
  explicit JobSystem(unsigned threads = 0);
  // Stops and joins every worker; tasks still queued are dropped unrun.
  ~JobSystem();

  JobSystem(const JobSystem&) = delete;
  JobSystem& operator=(const JobSystem&) = delete;

  // Appends a task and wakes one worker. Never runs the task itself. A task
  // that throws is contained by the worker; callers that need the failure
  // catch inside their task.
  void enqueue(std::function<void()> task);
  // Appends `copies` copies of a task under one lock and wakes as many
  // sleeping workers as needed for them, no more.
  void enqueueCopies(std::function<void()> task, std::size_t copies);

  // Number of worker threads started; never 0.
  unsigned workerCount() const noexcept;

  // True on a worker thread of any job system: code that would otherwise start
  // threads of its own works on the calling thread there instead.
  static bool onWorkerThread() noexcept;

  // The automatic worker count for a machine reporting `hardwareThreads`.
  static unsigned automaticWorkerCount(unsigned hardwareThreads) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

using ParallelForBody = std::function<void(std::size_t begin, std::size_t end)>;

// Calls body on disjoint half-open ranges covering [0, count) exactly once and
// returns when all have finished. The calling thread works through chunks
// itself, so calls nest without deadlock. With a cancel flag set, chunks the
// calling thread takes afterwards are skipped (chunks already running on
// workers finish). When a body throws, the remaining chunks are skipped, and
// the first exception is rethrown on the calling thread once no other thread
// runs the body any more.
void runParallelFor(JobSystem* jobs, const std::atomic<bool>* cancel, std::size_t count,
                    const ParallelForBody& body);

}  // namespace velto::engine
