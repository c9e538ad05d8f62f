// The marker flood behind the watershed segmentation. Taking pixels in order
// of (relief, index) from a frontier is the order a priority queue of
// neighbour entries gives, but such a queue holds up to four entries per
// pixel (over a gigabyte at 24 MP) and every push and pop misses the cache.
// Here each pixel joins the frontier once, and the frontier is split into
// buckets by the top 16 bits of its relief key, a tree of 64-bit words
// finding the lowest bucket holding pixels. A bucket is only appended to
// until it is the lowest; then it is sorted once and read in order, while
// the pixels reached meanwhile that fall in it or below wait in a heap.
//
// Pixels reached below the level (the entry last taken from the buckets or
// the heap) need no order at all. Such a pixel is below every pixel waiting,
// and was not on the frontier before, so none of its neighbours had been
// labelled. Until the frontier's lowest pixel comes up again, only pixels of
// this pit are taken: each reached only from the pixel that set the level
// or from the pit, so each takes that pixel's label, and the pit is all the
// pixels below the level connected to it, whatever order they are taken in.
// A stack holds them.
#include "nodes/restoration/watershed_flood.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/fresh_vector.h"

namespace velto::nodes::detail {

namespace {

// A key whose unsigned order is the relief's order: NaN as +infinity, -0 as
// +0, negative values below positive ones. Written with selects only, so that
// the keys of a whole relief are made in vector lanes.
std::uint32_t reliefKey(float v) {
  auto bits = std::bit_cast<std::uint32_t>(v);
  bits = (bits & 0x7fffffffu) > 0x7f800000u ? 0x7f800000u : bits;
  bits = bits == 0x80000000u ? 0u : bits;
  const std::uint32_t negative = static_cast<std::uint32_t>(static_cast<std::int32_t>(bits) >> 31);
  return bits ^ (negative | 0x80000000u);
}

// The key of +infinity, the highest a relief value can have: words above it
// are free to mean something else.
constexpr std::uint32_t kHighestKey = 0xff800000u;

// A set of integers below a fixed bound. Level 0 holds one bit per member; a
// bit of each higher level is set exactly when the word below it is not empty.
class WordTreeSet {
 public:
  explicit WordTreeSet(std::size_t bound) {
    std::size_t words = bound;
    do {
      words = (words + 63) / 64;
      levels_.emplace_back(words, 0);
    } while (words > 1);
  }

  bool empty() const { return levels_.back()[0] == 0; }

  void insert(std::size_t member) {
    for (std::vector<std::uint64_t>& level : levels_) {
      std::uint64_t& word = level[member >> 6];
      const bool wasEmpty = word == 0;
      word |= std::uint64_t{1} << (member & 63);
      if (!wasEmpty) return;
      member >>= 6;
    }
  }

  void erase(std::size_t member) {
    for (std::vector<std::uint64_t>& level : levels_) {
      std::uint64_t& word = level[member >> 6];
      word &= ~(std::uint64_t{1} << (member & 63));
      if (word != 0) return;
      member >>= 6;
    }
  }

  // The lowest member; the set must not be empty.
  std::size_t lowest() const {
    std::size_t index = 0;
    for (std::size_t l = levels_.size(); l-- > 0;) {
      index = (index << 6) | static_cast<std::size_t>(std::countr_zero(levels_[l][index]));
    }
    return index;
  }

 private:
  std::vector<std::vector<std::uint64_t>> levels_;
};

// A min-heap of distinct 64-bit entries with eight children per node: a
// frontier bucket can hold a hundred thousand pixels, and a node's children
// then share one or two cache lines, so a pop takes about a third of the
// levels of a binary heap.
class OctaryHeap {
 public:
  bool empty() const { return entries_.empty(); }
  std::uint64_t top() const { return entries_[0]; }

  void push(std::uint64_t entry) {
    std::size_t i = entries_.size();
    entries_.push_back(entry);
    while (i > 0) {
      const std::size_t parent = (i - 1) / 8;
      if (entries_[parent] < entry) break;
      entries_[i] = entries_[parent];
      i = parent;
    }
    entries_[i] = entry;
  }

  // Removes and returns the lowest entry; the heap must not be empty.
  std::uint64_t pop() {
    const std::uint64_t top = entries_[0];
    const std::uint64_t last = entries_.back();
    entries_.pop_back();
    const std::size_t n = entries_.size();
    if (n == 0) return top;
    std::size_t i = 0;
    for (;;) {
      const std::size_t first = 8 * i + 1;
      if (first >= n) break;
      const std::size_t end = std::min(first + 8, n);
      // Which child is least is a coin toss to the branch predictor: take it
      // with selects instead of jumps.
      std::uint64_t least = entries_[first];
      std::size_t at = first;
      for (std::size_t c = first + 1; c < end; ++c) {
        const std::uint64_t e = entries_[c];
        const bool lower = e < least;
        least = lower ? e : least;
        at = lower ? c : at;
      }
      if (last < least) break;
      entries_[i] = least;
      i = at;
    }
    entries_[i] = last;
    return top;
  }

 private:
  std::vector<std::uint64_t> entries_;
};

// The frontier: pixels keyed by (relief key, index), taken lowest first.
// Every bucket above the current one is an unsorted list. The current
// bucket's list, sorted, is read from a cursor; pixels reached in the
// current bucket or below go to a heap, as the current bucket's lowest
// unread entry is then not necessarily the lowest. Those are mostly pits
// below the level flooded so far, taken soon after they are reached.
class Frontier {
 public:
  Frontier() : lists_(kBuckets), filled_(kBuckets) {}

  bool empty() const { return pits_.empty() && next_ == run_.size() && near_.empty() && filled_.empty(); }

  // Whether a pixel of this key would wait in the heap or the pit, to be
  // taken soon.
  bool nearKey(std::uint32_t key) const { return key >> kBucketShift <= current_; }

  void insert(std::uint32_t key, std::size_t pixel) {
    const std::uint64_t entry = (static_cast<std::uint64_t>(key) << 32) | pixel;
    if (entry < level_) {
      pits_.push_back(static_cast<std::uint32_t>(pixel));
      return;
    }
    const std::size_t bucket = key >> kBucketShift;
    if (bucket <= current_) {
      near_.push(entry);
      return;
    }
    std::vector<std::uint64_t>& list = lists_[bucket];
    if (list.empty()) filled_.insert(bucket);
    list.push_back(entry);
  }

  // The next pixel to take: one of the pit below the level while there are
  // any, else the lowest waiting.
  std::size_t takeLowest() {
    if (!pits_.empty()) {
      const std::size_t p = pits_.back();
      pits_.pop_back();
      return p;
    }
    if (next_ == run_.size() && near_.empty()) startRun();
    if (next_ < run_.size() && (near_.empty() || run_[next_] < near_.top())) {
      level_ = run_[next_++];
    } else {
      level_ = near_.pop();
    }
    return static_cast<std::uint32_t>(level_);
  }

  // The pixel `ahead` places after the sorted run's cursor, or `none`.
  std::size_t upcoming(std::size_t ahead, std::size_t none) const {
    return next_ + ahead < run_.size() ? static_cast<std::uint32_t>(run_[next_ + ahead]) : none;
  }

 private:
  // Makes the lowest filled bucket the current one, its list the run.
  void startRun() {
    current_ = filled_.lowest();
    filled_.erase(current_);
    run_.swap(lists_[current_]);
    std::vector<std::uint64_t>().swap(lists_[current_]);
    next_ = 0;
    sortRun();
  }

  // A least-significant-digit radix sort, passing over only the digits in
  // which the entries differ; the entries are distinct, so any sort gives
  // the same order.
  void sortRun() {
    if (run_.size() < kSmallRun) {
      std::sort(run_.begin(), run_.end());
      return;
    }
    std::uint64_t any = 0;
    std::uint64_t all = ~std::uint64_t{0};
    for (const std::uint64_t e : run_) {
      any |= e;
      all &= e;
    }
    const std::uint64_t differing = any ^ all;
    scratch_.resize(run_.size());
    for (int shift = 0; shift < 64; shift += kDigitBits) {
      if (((differing >> shift) & kDigitMask) == 0) continue;
      std::array<std::uint32_t, kDigits> starts{};
      for (const std::uint64_t e : run_) ++starts[(e >> shift) & kDigitMask];
      std::uint32_t sum = 0;
      for (std::uint32_t& c : starts) {
        const std::uint32_t n = c;
        c = sum;
        sum += n;
      }
      for (const std::uint64_t e : run_) scratch_[starts[(e >> shift) & kDigitMask]++] = e;
      run_.swap(scratch_);
    }
  }

  static constexpr int kBucketShift = 16;
  static constexpr std::size_t kBuckets = std::size_t{1} << (32 - kBucketShift);
  static constexpr int kDigitBits = 11;
  static constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
  static constexpr std::uint64_t kDigitMask = kDigits - 1;
  static constexpr std::size_t kSmallRun = 256;
  std::vector<std::vector<std::uint64_t>> lists_;
  WordTreeSet filled_;
  std::size_t current_ = 0;
  std::vector<std::uint64_t> run_;
  std::size_t next_ = 0;
  std::vector<std::uint64_t> scratch_;
  OctaryHeap near_;
  std::uint64_t level_ = 0;
  std::vector<std::uint32_t> pits_;
};

// How many pixels of the sorted run ahead of the cursor are fetched.
constexpr std::size_t kFetchAhead = 16;

// Fetches the rows above and below a pixel to be taken soon. Always inlined:
// GCC counts a function of prefetches alone as having no effect and drops
// its calls before inlining it.
[[gnu::always_inline]] inline void fetchRows(const std::uint32_t* words, std::size_t p, std::size_t w,
                                             std::size_t count) {
  if (p >= w) __builtin_prefetch(words + (p - w));
  if (p + w < count) __builtin_prefetch(words + (p + w));
}

}  // namespace

std::vector<std::uint8_t> floodFromMarkers(const float* relief, int width, int height, int sx, int sy, int bx,
                                           int by) {
  const auto w = static_cast<std::size_t>(width);
  const std::size_t count = w * static_cast<std::size_t>(height);
  // One word per pixel, so that a pixel taken from the frontier costs its
  // own line and the rows above and below: the pixel's relief key until it
  // joins the frontier, then a mark above every key with, in bits 0 and 1,
  // the labels of the neighbours labelled so far and, in bits 2 and 3, its
  // own. In huge pages: the flood's order jumps across the whole image.
  constexpr std::uint32_t kMark = 0xfffffff0u;
  static_assert(kMark > kHighestKey);
  core::UninitVector<std::uint32_t> words = core::freshUninitVector<std::uint32_t>(count, {});
  for (std::size_t i = 0; i < count; ++i) words[i] = reliefKey(relief[i]);
  Frontier frontier;
  const auto label = [&](std::size_t p, std::uint32_t value) {
    words[p] |= value << 2;
    const std::size_t x = p % w;
    const auto reach = [&](std::size_t q) {
      const std::uint32_t s = words[q];
      if (s >= kMark) {
        if (s < (kMark | 4)) words[q] = s | value;
        return;
      }
      if (frontier.nearKey(s)) fetchRows(words.data(), q, w, count);
      frontier.insert(s, q);
      words[q] = kMark | value;
    };
    if (x + 1 < w) reach(p + 1);
    if (x > 0) reach(p - 1);
    if (p + w < count) reach(p + w);
    if (p >= w) reach(p - w);
  };
  const std::size_t foreground = static_cast<std::size_t>(sy) * w + static_cast<std::size_t>(sx);
  words[foreground] = kMark;
  label(foreground, 1);
  const std::size_t background = static_cast<std::size_t>(by) * w + static_cast<std::size_t>(bx);
  if (words[background] < kMark) words[background] = kMark;
  if (words[background] < (kMark | 4)) label(background, 2);
  while (!frontier.empty()) {
    const std::size_t p = frontier.takeLowest();
    // The sorted run says which pixels come a few steps on: their lines
    // arrive while this one's neighbours are visited.
    const std::size_t soon = frontier.upcoming(kFetchAhead, count);
    if (soon < count) {
      __builtin_prefetch(words.data() + soon);
      fetchRows(words.data(), soon, w, count);
    }
    const std::uint32_t s = words[p];
    if (s >= (kMark | 4)) continue;
    label(p, (s & 1) != 0 ? 1 : 2);
  }
  std::vector<std::uint8_t> labels(count);
  for (std::size_t i = 0; i < count; ++i) labels[i] = static_cast<std::uint8_t>((words[i] >> 2) & 3);
  return labels;
}

}  // namespace velto::nodes::detail
