#pragma once

// What the dense plane passes of the AI masks share: a loop over ranges that
// runs on a context's workers or on the calling thread, and the eight-by-eight
// transposition that lets a pass along rows work on eight rows at once.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "platform/fresh_memory.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail::plane_lanes {

// Runs a body over disjoint ranges covering [0, count) and returns when all
// have run (the form fresh memory is mapped with as well).
using RangeLoop = platform::PageLoop;

// The whole range on the calling thread.
inline RangeLoop serialLoop() {
  return [](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    if (count > 0) body(0, count);
  };
}

// The ranges on the context's workers.
inline RangeLoop contextLoop(runtime::EvalContext& ctx) {
  return [&ctx](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    ctx.parallelFor(count, body);
  };
}

// Strips of columns of a plane a pass takes side by side, where a row's
// running sum passes from each strip to the next: strip j takes rows only
// once strip j − 1 has made them. Strips are taken in order by whoever runs
// work(), so a strip waits only for one taken earlier, which runs: one thread
// alone or any number of them get through all of them.
class StripChain {
 public:
  // Strips of at least `columns` columns, and of at least 2 radius + 2 so
  // that a window reaches no further than the strips on either side.
  StripChain(int width, int radius, int columns)
      : width_(width), count_(std::max(1, width / std::max(columns, 2 * radius + 2))),
        made_(static_cast<std::size_t>(count_)) {}

  int count() const noexcept { return count_; }
  // The first column of strip j; strip count() starts at the width.
  int start(int j) const noexcept {
    return static_cast<int>(static_cast<long long>(width_) * j / count_);
  }

  // Takes strips in order until none is left, calling run(j) for each.
  template <class Run>
  void work(const Run& run) {
    for (int j = next_.fetch_add(1); j < count_; j = next_.fetch_add(1)) run(j);
  }

  // Waits until the strip before strip j has made rows [0, rows).
  void awaitRows(int j, int rows) {
    if (j == 0) return;
    std::atomic<int>& before = made_[static_cast<std::size_t>(j) - 1];
    for (int seen = before.load(std::memory_order_acquire); seen < rows;
         seen = before.load(std::memory_order_acquire)) {
      before.wait(seen, std::memory_order_acquire);
    }
  }

  // Strip j has made rows [0, rows).
  void madeRows(int j, int rows) {
    std::atomic<int>& made = made_[static_cast<std::size_t>(j)];
    made.store(rows, std::memory_order_release);
    made.notify_all();
  }

 private:
  int width_;
  int count_;
  std::vector<std::atomic<int>> made_;
  std::atomic<int> next_{0};
};

#if defined(__AVX__)
// Transposes the 8 x 8 block held as eight rows of eight floats.
inline void transposeEight(__m256 (&v)[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]);
  const __m256 t1 = _mm256_unpackhi_ps(v[0], v[1]);
  const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]);
  const __m256 t3 = _mm256_unpackhi_ps(v[2], v[3]);
  const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]);
  const __m256 t5 = _mm256_unpackhi_ps(v[4], v[5]);
  const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]);
  const __m256 t7 = _mm256_unpackhi_ps(v[6], v[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  v[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  v[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  v[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  v[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  v[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  v[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  v[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  v[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Columns [0, n) of eight rows (`stride` apart) into lanes: column x's eight
// samples at to[8x .. 8x + 8).
inline void rowsIntoLanes(const float* in, std::size_t stride, int n, float* to) {
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    __m256 v[8];
    for (std::size_t l = 0; l < 8; ++l) v[l] = _mm256_loadu_ps(in + l * stride + static_cast<std::size_t>(x));
    transposeEight(v);
    for (std::size_t l = 0; l < 8; ++l) _mm256_storeu_ps(to + (static_cast<std::size_t>(x) + l) * 8, v[l]);
  }
  for (; x < n; ++x) {
    for (std::size_t l = 0; l < 8; ++l) to[static_cast<std::size_t>(x) * 8 + l] = in[l * stride + static_cast<std::size_t>(x)];
  }
}

// The reverse: lanes of n columns back into the eight rows rows[0 .. 8).
inline void lanesIntoRows(const float* from, int n, float* const* rows) {
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    __m256 v[8];
    for (std::size_t l = 0; l < 8; ++l) v[l] = _mm256_loadu_ps(from + (static_cast<std::size_t>(x) + l) * 8);
    transposeEight(v);
    for (std::size_t l = 0; l < 8; ++l) _mm256_storeu_ps(rows[l] + x, v[l]);
  }
  for (; x < n; ++x) {
    for (std::size_t l = 0; l < 8; ++l) rows[l][x] = from[static_cast<std::size_t>(x) * 8 + l];
  }
}
#endif

}  // namespace velto::nodes::detail::plane_lanes
