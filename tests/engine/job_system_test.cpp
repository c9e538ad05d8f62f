#include "engine/job_system.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace velto::engine {
namespace {

using Range = std::pair<std::size_t, std::size_t>;

// Runs a parallel-for and returns every range the body saw, sorted.
std::vector<Range> collectRanges(JobSystem* jobs, std::size_t count,
                                 const std::atomic<bool>* cancel = nullptr) {
  std::mutex m;
  std::vector<Range> seen;
  runParallelFor(jobs, cancel, count, [&](std::size_t b, std::size_t e) {
    std::lock_guard<std::mutex> lock(m);
    seen.emplace_back(b, e);
  });
  std::sort(seen.begin(), seen.end());
  return seen;
}

// Holds a number of workers busy until released.
class WorkerBlocker {
 public:
  void block(JobSystem& jobs, int workers) {
    for (int i = 0; i < workers; ++i) {
      jobs.enqueue([this] {
        std::unique_lock<std::mutex> lock(m_);
        ++started_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      });
    }
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return started_ == workers; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int started_ = 0;
  bool released_ = false;
};

TEST(JobSystemTest, WorkerCounts) {
  EXPECT_EQ(JobSystem::automaticWorkerCount(0), 1u);
  EXPECT_EQ(JobSystem::automaticWorkerCount(1), 1u);
  EXPECT_EQ(JobSystem::automaticWorkerCount(2), 1u);
  EXPECT_EQ(JobSystem::automaticWorkerCount(8), 7u);
  JobSystem three(3);
  EXPECT_EQ(three.workerCount(), 3u);
  JobSystem automatic(0);
  EXPECT_EQ(automatic.workerCount(),
            JobSystem::automaticWorkerCount(std::thread::hardware_concurrency()));
}

TEST(ParallelForTest, ZeroAndOneAndNullJobSystem) {
  JobSystem jobs(3);
  EXPECT_TRUE(collectRanges(&jobs, 0).empty());

  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  int calls = 0;
  runParallelFor(&jobs, nullptr, 1, [&](std::size_t b, std::size_t e) {
    ++calls;
    ranOn = std::this_thread::get_id();
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(e, 1u);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ranOn, caller);

  EXPECT_EQ(collectRanges(nullptr, 1000), (std::vector<Range>{{0, 1000}}));
}

TEST(ParallelForTest, ChunksCoverTheRangeExactlyOnce) {
  JobSystem jobs(7);
  const auto ranges = collectRanges(&jobs, 100);
  ASSERT_EQ(ranges.size(), 28u);
  std::size_t at = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(ranges[i].first, at);
    EXPECT_EQ(ranges[i].second - ranges[i].first, i < 16 ? 4u : 3u) << "chunk " << i;
    at = ranges[i].second;
  }
  EXPECT_EQ(at, 100u);

  const auto small = collectRanges(&jobs, 5);
  ASSERT_EQ(small.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(small[i], Range(i, i + 1));
}

TEST(ParallelForTest, CancelledCallStillReturnsAndSkipsCallerChunks) {
  WorkerBlocker blocker;  // outlives the workers that wait on it
  JobSystem jobs(2);
  blocker.block(jobs, 2);  // every chunk is then taken by the calling thread
  std::atomic<bool> cancel{true};
  const auto ranges = collectRanges(&jobs, 64, &cancel);
  EXPECT_TRUE(ranges.empty());
  blocker.release();
}

TEST(ParallelForTest, NestedCallsCompleteWhileWorkersAreBusy) {
  WorkerBlocker blocker;  // outlives the workers that wait on it
  JobSystem jobs(2);
  blocker.block(jobs, 2);
  std::atomic<std::size_t> total{0};
  runParallelFor(&jobs, nullptr, 8, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      runParallelFor(&jobs, nullptr, 50, [&](std::size_t ib, std::size_t ie) {
        total += ie - ib;
      });
    }
  });
  EXPECT_EQ(total.load(), 400u);
  blocker.release();

  // And nested on free workers, deeper.
  std::atomic<std::size_t> leaves{0};
  runParallelFor(&jobs, nullptr, 6, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      runParallelFor(&jobs, nullptr, 6, [&](std::size_t b2, std::size_t e2) {
        for (std::size_t j = b2; j < e2; ++j) {
          runParallelFor(&jobs, nullptr, 6,
                         [&](std::size_t b3, std::size_t e3) { leaves += e3 - b3; });
        }
      });
    }
  });
  EXPECT_EQ(leaves.load(), 216u);
}

TEST(ParallelForTest, ThrowingBodyRethrowsOnCallerAfterAllChunksEnded) {
  JobSystem jobs(3);
  std::atomic<int> active{0};
  std::atomic<int> calls{0};
  auto body = [&](std::size_t, std::size_t) {
    ++active;
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --active;
    throw std::runtime_error("chunk failed");
  };
  EXPECT_THROW(runParallelFor(&jobs, nullptr, 40, body), std::runtime_error);
  EXPECT_EQ(active.load(), 0);
  EXPECT_GE(calls.load(), 1);
  EXPECT_LE(calls.load(), 12);  // the others are skipped once one failed

  // The job system is still usable afterwards.
  EXPECT_EQ(collectRanges(&jobs, 12).size(), 12u);
}

TEST(JobSystemTest, ThrowingTaskDoesNotEndTheProcess) {
  JobSystem jobs(1);
  jobs.enqueue([] { throw std::runtime_error("task failed"); });
  std::promise<int> after;
  jobs.enqueue([&] { after.set_value(7); });
  EXPECT_EQ(after.get_future().get(), 7);
}

TEST(JobSystemTest, DestructionDropsQueuedTasks) {
  auto jobs = std::make_unique<JobSystem>(1);
  std::atomic<bool> release{false};
  std::promise<void> started;
  jobs->enqueue([&] {
    started.set_value();
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  started.get_future().wait();
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) jobs->enqueue([&] { ++ran; });
  std::thread destroyer([&] { jobs.reset(); });
  // The destructor sets the stop flag at once and then waits for the worker.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  destroyer.join();
  EXPECT_EQ(ran.load(), 0);
}

// Several threads call parallel-for on one job system at once, with nested
// calls, failing bodies and cancelled calls mixed in; every index of every call
// that neither fails nor is cancelled is visited exactly once. Meant to run
// under ThreadSanitizer as well.
TEST(ParallelForTest, ConcurrentNestedFailingAndCancelledCallsStress) {
  JobSystem jobs(4);
  constexpr int kCallers = 3;
  constexpr int kRounds = 120;
  std::atomic<int> failures{0};
  auto caller = [&](int seed) {
    for (int round = 0; round < kRounds; ++round) {
      const std::size_t count = 1 + static_cast<std::size_t>((seed * 131 + round * 17) % 97);
      switch (round % 4) {
        case 0: {  // plain: every index once
          std::vector<std::atomic<int>> hits(count);
          runParallelFor(&jobs, nullptr, count, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) ++hits[i];
          });
          for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << "index " << i;
          break;
        }
        case 1: {  // nested two deep
          std::atomic<std::size_t> leaves{0};
          runParallelFor(&jobs, nullptr, count % 7 + 2, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
              runParallelFor(&jobs, nullptr, 9, [&](std::size_t ib, std::size_t ie) { leaves += ie - ib; });
            }
          });
          ASSERT_EQ(leaves.load(), (count % 7 + 2) * 9);
          break;
        }
        case 2: {  // one index fails: the call rethrows, no body runs afterwards
          std::atomic<int> running{0};
          const std::size_t bad = count / 2;
          try {
            runParallelFor(&jobs, nullptr, count, [&](std::size_t b, std::size_t e) {
              ++running;
              const bool fail = b <= bad && bad < e;
              std::this_thread::yield();
              --running;
              if (fail) throw std::runtime_error("bad index");
            });
            ADD_FAILURE() << "no exception";
          } catch (const std::runtime_error&) {
            ++failures;
          }
          ASSERT_EQ(running.load(), 0);
          break;
        }
        default: {  // cancelled from inside: the call returns, no index twice
          std::atomic<bool> cancel{false};
          std::vector<std::atomic<int>> hits(count);
          runParallelFor(&jobs, &cancel, count, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) ++hits[i];
            cancel = true;
          });
          for (std::size_t i = 0; i < count; ++i) ASSERT_LE(hits[i].load(), 1) << "index " << i;
          break;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) threads.emplace_back(caller, t + 1);
  caller(0);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), (kCallers + 1) * kRounds / 4);
}

// Tasks queued just as workers stop looking for work and go to sleep are all
// run: no wake-up gets lost between the two.
TEST(JobSystemTest, TasksQueuedWhileWorkersFallAsleepAllRun) {
  JobSystem jobs(3);
  constexpr int kTasks = 300;
  std::mutex m;
  std::condition_variable cv;
  int ran = 0;
  for (int i = 0; i < kTasks; ++i) {
    // Around the time a worker looks for work before it sleeps.
    std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 120));
    if (i % 3 == 0) {
      std::atomic<int> items{0};
      runParallelFor(&jobs, nullptr, 5, [&](std::size_t b, std::size_t e) { items += static_cast<int>(e - b); });
      ASSERT_EQ(items.load(), 5);
    }
    jobs.enqueue([&] {
      std::lock_guard<std::mutex> lock(m);
      ++ran;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(m);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return ran == kTasks; })) << ran << " ran";
}

// Workers look for new work only briefly once they run out: an idle job
// system uses next to no CPU.
TEST(JobSystemTest, IdleWorkersSleep) {
  JobSystem jobs(4);
  std::atomic<std::size_t> total{0};
  runParallelFor(&jobs, nullptr, 64, [&](std::size_t b, std::size_t e) { total += e - b; });
  ASSERT_EQ(total.load(), 64u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past any spinning
  auto cpuTime = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto before = cpuTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Four spinning workers would use 800 ms of CPU here.
  EXPECT_LT(cpuTime() - before, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace velto::engine
