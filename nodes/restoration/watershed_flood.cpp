// The marker flood behind the watershed segmentation. Taking pixels in order
// of (relief, index) from a frontier is the order a priority queue of
// neighbour entries gives, but such a queue holds up to four entries per
// pixel (over a gigabyte at 24 MP) and every push and pop misses the cache.
// Here each pixel joins the frontier once, and the frontier is split into
// buckets by the top 16 bits of its relief key: a small heap per bucket and a
// tree of 64-bit words that finds the lowest bucket holding pixels.
#include "nodes/restoration/watershed_flood.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace velto::nodes::detail {

namespace {

// A key whose unsigned order is the relief's order: NaN as +infinity, -0 as
// +0, negative values below positive ones.
std::uint32_t reliefKey(float v) {
  if (std::isnan(v)) v = std::numeric_limits<float>::infinity();
  if (v == 0.0f) v = 0.0f;
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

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
class Frontier {
 public:
  Frontier() : heaps_(kBuckets), filled_(kBuckets) {}

  bool empty() const { return filled_.empty(); }

  void insert(std::uint32_t key, std::size_t pixel) {
    const std::size_t bucket = key >> kBucketShift;
    OctaryHeap& heap = heaps_[bucket];
    if (heap.empty()) filled_.insert(bucket);
    heap.push((static_cast<std::uint64_t>(key) << 32) | pixel);
  }

  std::size_t takeLowest() {
    const std::size_t bucket = filled_.lowest();
    OctaryHeap& heap = heaps_[bucket];
    const std::uint64_t entry = heap.pop();
    if (heap.empty()) filled_.erase(bucket);
    return static_cast<std::uint32_t>(entry);
  }

 private:
  static constexpr int kBucketShift = 16;
  static constexpr std::size_t kBuckets = std::size_t{1} << (32 - kBucketShift);
  std::vector<OctaryHeap> heaps_;
  WordTreeSet filled_;
};

}  // namespace

std::vector<std::uint8_t> floodFromMarkers(const float* relief, int width, int height, int sx, int sy, int bx,
                                           int by) {
  const auto w = static_cast<std::size_t>(width);
  const std::size_t count = w * static_cast<std::size_t>(height);
  // One byte per pixel, so that a pixel taken from the frontier costs one
  // cache line: bits 0 and 1 hold the labels of the neighbours labelled so
  // far (not 0 once the pixel is on the frontier), bits 2 and 3 its own.
  std::vector<std::uint8_t> state(count, 0);
  Frontier frontier;
  const auto label = [&](std::size_t p, std::uint8_t value) {
    state[p] |= static_cast<std::uint8_t>(value << 2);
    const std::size_t x = p % w;
    const auto reach = [&](std::size_t q) {
      const std::uint8_t s = state[q];
      if (s >= 4) return;
      if (s == 0) frontier.insert(reliefKey(relief[q]), q);
      state[q] = static_cast<std::uint8_t>(s | value);
    };
    if (x + 1 < w) reach(p + 1);
    if (x > 0) reach(p - 1);
    if (p + w < count) reach(p + w);
    if (p >= w) reach(p - w);
  };
  label(static_cast<std::size_t>(sy) * w + static_cast<std::size_t>(sx), 1);
  const std::size_t background = static_cast<std::size_t>(by) * w + static_cast<std::size_t>(bx);
  if (state[background] < 4) label(background, 2);
  while (!frontier.empty()) {
    const std::size_t p = frontier.takeLowest();
    const std::uint8_t s = state[p];
    if (s >= 4) continue;
    label(p, (s & 1) != 0 ? 1 : 2);
  }
  std::vector<std::uint8_t> labels(count);
  for (std::size_t i = 0; i < count; ++i) labels[i] = static_cast<std::uint8_t>(state[i] >> 2);
  return labels;
}

}  // namespace velto::nodes::detail
