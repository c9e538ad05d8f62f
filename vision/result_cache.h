#pragma once

// The process-wide caches of detection results (faces, body poses, hand
// poses): the four most recent successful results by key, first in, first
// out. A hit returns a copy and does not refresh its entry; a miss runs the
// detection with the cache's lock held, so a second caller with the same key
// waits and then hits; failures are not stored. The cache's lock is always
// taken before the Vision lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace velto::vision {

template <class Result>
class ResultCache {
 public:
  static constexpr std::size_t kCapacity = 4;

  template <class Detect>
  Result lookupOrRun(std::uint64_t key, Detect&& detect) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.key == key) return entry.result;
    }
    Result result = std::forward<Detect>(detect)();
    if (result.ok) {
      entries_.push_back({key, result});
      if (entries_.size() > kCapacity) entries_.pop_front();
    }
    return result;
  }

 private:
  struct Entry {
    std::uint64_t key = 0;
    Result result;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace velto::vision
