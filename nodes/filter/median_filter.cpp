/*
 * Replaces each filtered sample by the middle element of its square window, splitting the image's
 * rows over parallel ranges. applyMedianFilter scans for NaN where it has to choose a path itself,
 * then packs source, radius and channel count into a MedianJob that the ranges share. Each range
 * builds its own row ring and buffers, finds the medians by a fixed comparison network, a sliding
 * sorted window or a selection, and passes finished rows to the common TileRowWriter. The network
 * and sliding paths need samples free of NaN; the selection path orders NaN last instead.
 */
#include "nodes/filter/median_filter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/dense_image.h"
#include "nodes/common/sample_order.h"
#include "nodes/filter/filter_lanes.h"

namespace velto::nodes::detail {

namespace {

// ---- Sorting network for small windows ----------------------------------------

// One compare-exchange of a network: afterwards the smaller value sits at a,
// the larger at b. A step whose result the median never reads is left out,
// and of the rest only the side (minimum or maximum) that is read is kept.
struct CompareStep {
  int a = 0;
  int b = 0;
  bool keepMin = false;
  bool keepMax = false;
};

// Fixed capacity lets the network be built at compile time, where a write past the array would not
// compile. The 32-place sort behind n = 25 has 191 steps before any are dropped, so 256 suffice.
struct MedianNetwork {
  std::array<CompareStep, 256> steps{};
  std::size_t count = 0;
};

// Batcher's odd-even merge sort over the next power of two at or above n,
// restricted to the first n places (the places beyond would hold +∞ and never
// move), then pruned backwards from the middle place.
constexpr MedianNetwork buildMedianNetwork(int n) {
  int size = 1;
  while (size < n) size <<= 1;
  std::array<std::pair<int, int>, 1024> sort{};
  std::size_t total = 0;
  for (int p = 1; p < size; p <<= 1) {
    for (int k = p; k >= 1; k >>= 1) {
      for (int j = k % p; j <= size - 1 - k; j += 2 * k) {
        for (int i = 0; i <= std::min(k - 1, size - j - k - 1); ++i) {
          // The division test keeps both places inside one block of 2p, since neighbouring blocks
          // are merged only in a later round. With p = 2 and k = 1, places 1 and 2 are compared,
          // but 3 and 4 are not: 3 / 4 is 0 and 4 / 4 is 1.
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < n) sort[total++] = {i + j, i + j + k};
        }
      }
    }
  }
  std::array<bool, 64> needed{};
  // Only the middle place is read at the end: place 4 of 9, or 12 of 25.
  needed[static_cast<std::size_t>(n / 2)] = true;
  std::array<CompareStep, 256> reversed{};
  std::size_t kept = 0;
  for (std::size_t s = total; s-- > 0;) {
    const auto [a, b] = sort[s];
    // Both flags are taken before the marking below, which would otherwise make every kept step
    // look as if both its results were read.
    const bool keepMin = needed[static_cast<std::size_t>(a)];
    const bool keepMax = needed[static_cast<std::size_t>(b)];
    if (!keepMin && !keepMax) continue;
    reversed[kept++] = {a, b, keepMin, keepMax};
    // Either result depends on both inputs, so earlier steps must deliver both places even when
    // just one side is kept.
    needed[static_cast<std::size_t>(a)] = true;
    needed[static_cast<std::size_t>(b)] = true;
  }
  MedianNetwork network;
  // The backward walk collected the steps last to first; they must run in sorting order.
  for (std::size_t s = 0; s < kept; ++s) network.steps[s] = reversed[kept - 1 - s];
  network.count = kept;
  return network;
}

constexpr MedianNetwork kNetwork9 = buildMedianNetwork(9);
constexpr MedianNetwork kNetwork25 = buildMedianNetwork(25);

template <class T, int A, int B, bool KeepMin, bool KeepMax>
inline void compareStep(T* v) {
  // Both values are loaded first, because the first write may replace one that the second still
  // needs. On a tie both places get a, which is harmless for equal numbers. A comparison with NaN
  // also counts as a tie and would lose b, hence the NaN-free precondition.
  const T a = v[A];
  const T b = v[B];
  if constexpr (KeepMin) v[A] = b < a ? b : a;
  if constexpr (KeepMax) v[B] = a < b ? b : a;
}

template <class T, const MedianNetwork& Network, std::size_t... I>
inline void runNetwork(T* v, std::index_sequence<I...>) {
  (compareStep<T, Network.steps[I].a, Network.steps[I].b, Network.steps[I].keepMin, Network.steps[I].keepMax>(v),
   ...);
}

// out[j] = the median of lines[0][j] … lines[N − 1][j], for j in [0, count);
// eight neighbouring samples go through the network together.
template <int N, const MedianNetwork& Network>
void medianLines(const float* const* lines, float* out, std::size_t count) {
  // The step indices become template arguments, so the network unrolls into straight code with no
  // table read while filtering.
  constexpr auto kSteps = std::make_index_sequence<Network.count>();
  std::size_t j = 0;
  for (; j + kLanes <= count; j += kLanes) {
    Lanes v[N];
    for (int k = 0; k < N; ++k) v[k] = loadLanes(lines[k] + j);
    runNetwork<Lanes, Network>(v, kSteps);
    storeLanes(out + j, v[N / 2]);
  }
  // The remainder runs through the same network one sample at a time: a count of 19 takes two
  // groups of eight, then three single samples.
  for (; j < count; ++j) {
    float v[N];
    for (int k = 0; k < N; ++k) v[k] = lines[k][j];
    runNetwork<float, Network>(v, kSteps);
    out[j] = v[N / 2];
  }
}

// ---- Row work -------------------------------------------------------------------

struct MedianJob {
  RowSource source;
  int height = 0;
  int radius = 0;
  int filtered = 0;  // channels 0 … filtered − 1 are filtered, the rest copied
  // Not owned: it points to a local of applyMedianFilter and is shared by all row ranges.
  const TileRowWriter* writer = nullptr;
};

// The channels a path does not filter, copied from the centre row.
void copyUnfiltered(const MedianJob& job, const float* centre, float* out) {
  // The centre pointer must address pixel 0, so a caller holding a padded row has to skip the
  // padding first.
  const int ch = job.source.channels;
  if (job.filtered >= ch) return;
  for (int x = 0; x < job.source.width; ++x) {
    const std::size_t at = static_cast<std::size_t>(x) * static_cast<std::size_t>(ch);
    for (int c = job.filtered; c < ch; ++c) out[at + static_cast<std::size_t>(c)] = centre[at + static_cast<std::size_t>(c)];
  }
}

template <int Side>
void networkRows(const MedianJob& job, std::size_t begin, std::size_t end) {
  // Side must equal 2 × job.radius + 1; the radius is taken from Side here, not from the job.
  constexpr int kN = Side * Side;
  constexpr int r = Side / 2;
  const std::size_t ch = static_cast<std::size_t>(job.source.channels);
  const std::size_t rowSamples = static_cast<std::size_t>(job.source.width) * ch;
  PaddedRowRing ring(job.source, job.height, r, r);
  std::vector<float> out(rowSamples);
  std::array<const float*, kN> lines{};
  for (std::size_t y = begin; y < end; ++y) {
    for (int dy = -r; dy <= r; ++dy) {
      const float* row = ring.row(static_cast<int>(y) + dy);
      for (int dx = 0; dx < Side; ++dx) {
        // Each window position becomes a line of its own, shifted by whole pixels so that channels
        // never mix. With Side 3 and three channels, a row's lines start at samples 0, 3 and 6;
        // for output pixel 0 these are the left padding, pixel 0 and pixel 1.
        lines[static_cast<std::size_t>((dy + r) * Side + dx)] = row + static_cast<std::size_t>(dx) * ch;
      }
    }
    if constexpr (Side == 1) {
      std::copy(lines[0], lines[0] + rowSamples, out.begin());
    } else if constexpr (Side == 3) {
      medianLines<kN, kNetwork9>(lines.data(), out.data(), rowSamples);
    } else {
      medianLines<kN, kNetwork25>(lines.data(), out.data(), rowSamples);
    }
    // The network has run over the interleaved samples of all channels, so this must come
    // afterwards to put the unfiltered ones back. The offset skips the r padded pixels on the
    // left.
    copyUnfiltered(job, ring.row(static_cast<int>(y)) + static_cast<std::size_t>(r) * ch, out.data());
    job.writer->write(static_cast<int>(y), out.data());
  }
}

// What the sliding and selection paths hold for a range of rows: the ring of
// unpadded rows, the side rows of the current window, its buffer and the
// output row.
struct WindowRows {
  // The initialisers build on one another, side on r, n on side, and out on width and ch, so the
  // members must stay declared in this order.
  explicit WindowRows(const MedianJob& job)
      : job(job),
        r(job.radius),
        side(2 * r + 1),
        n(static_cast<std::size_t>(side) * static_cast<std::size_t>(side)),
        width(job.source.width),
        ch(static_cast<std::size_t>(job.source.channels)),
        ring(job.source, job.height, 0, r),
        out(static_cast<std::size_t>(width) * ch),
        window(n),
        rows(static_cast<std::size_t>(side)) {}

  // Must run before at() is used for a new row; entry r is then the centre row y.
  void moveTo(int y) {
    for (int k = 0; k < side; ++k) rows[static_cast<std::size_t>(k)] = ring.row(y - r + k);
  }
  void set(int x, int c, float v) { out[static_cast<std::size_t>(x) * ch + static_cast<std::size_t>(c)] = v; }
  // The rows carry no padding, so clamping x is what repeats the edge sample sideways.
  float at(int k, int x, int c) const {
    return rows[static_cast<std::size_t>(k)][static_cast<std::size_t>(std::clamp(x, 0, width - 1)) * ch +
                                             static_cast<std::size_t>(c)];
  }
  void finish(int y) {
    copyUnfiltered(job, ring.row(y), out.data());
    job.writer->write(y, out.data());
  }

  const MedianJob& job;
  int r;
  int side;
  // An odd number, so n / 2 is the true middle: 49 samples have 24 on either side of it.
  std::size_t n;
  int width;
  std::size_t ch;
  PaddedRowRing ring;
  std::vector<float> out;
  std::vector<float> window;
  std::vector<const float*> rows;
};

// The sorted window slides along the row: each step drops the leaving
// column's sorted strip and merges in the entering one, so a step costs one
// pass over the window instead of a sort.
void slidingRows(const MedianJob& job, std::size_t begin, std::size_t end) {
  WindowRows w(job);
  const int side = w.side;
  std::vector<float> next(w.n);
  // One sorted column of side samples for every image column, refilled for each row and channel.
  std::vector<float> strips(static_cast<std::size_t>(w.width) * static_cast<std::size_t>(side));
  const auto strip = [&](int x) {
    // Columns outside the image share the edge column's strip, which repeats the edge samples.
    return strips.data() + static_cast<std::size_t>(std::clamp(x, 0, w.width - 1)) * static_cast<std::size_t>(side);
  };
  for (std::size_t yy = begin; yy < end; ++yy) {
    const int y = static_cast<int>(yy);
    w.moveTo(y);
    for (int c = 0; c < job.filtered; ++c) {
      for (int x = 0; x < w.width; ++x) {
        float* s = strip(x);
        for (int k = 0; k < side; ++k) s[k] = w.at(k, x, c);
        std::sort(s, s + side);
      }
      auto filled = w.window.begin();
      for (int j = -w.r; j <= w.r; ++j) filled = std::copy(strip(j), strip(j) + side, filled);
      // The only full sort of a window per row and channel; later pixels keep it sorted by
      // merging.
      std::sort(w.window.begin(), w.window.end());
      w.set(0, c, w.window[w.n / 2]);
      for (int x = 1; x < w.width; ++x) {
        const float* leaving = strip(x - 1 - w.r);
        const float* entering = strip(x + w.r);
        int l = 0;
        int e = 0;
        std::size_t o = 0;
        for (const float v : w.window) {
          // Both sequences ascend and the leaving strip is part of the window, so each leaving
          // value meets its equal and removes exactly one copy. Window 1 1 2 3 4 5 6 7 9 with 1 3
          // 9 leaving and 0 2 2 entering becomes 0 1 2 2 2 4 5 6 7, and the median moves from 4 to
          // 2.
          if (l < side && v == leaving[l]) {
            ++l;
            continue;
          }
          while (e < side && entering[e] < v) next[o++] = entering[e++];
          next[o++] = v;
        }
        while (e < side) next[o++] = entering[e++];
        // The merged window is the input of the next step; swapping reuses both buffers without
        // copying.
        w.window.swap(next);
        w.set(x, c, w.window[w.n / 2]);
      }
    }
    w.finish(y);
  }
}

// Every window gathered and its middle element selected; the NaN-last order
// keeps the selection inside the window whatever the samples.
void selectionRows(const MedianJob& job, std::size_t begin, std::size_t end) {
  WindowRows w(job);
  // Stays valid for the whole range, as the window is refilled in place and never resized or
  // swapped here.
  const auto middle = w.window.begin() + static_cast<std::ptrdiff_t>(w.n / 2);
  for (std::size_t yy = begin; yy < end; ++yy) {
    const int y = static_cast<int>(yy);
    w.moveTo(y);
    for (int x = 0; x < w.width; ++x) {
      for (int c = 0; c < job.filtered; ++c) {
        // The selection leaves the window reordered, so it is gathered afresh for every sample.
        auto filled = w.window.begin();
        for (int k = 0; k < w.side; ++k) {
          for (int dx = -w.r; dx <= w.r; ++dx) *filled++ = w.at(k, x + dx, c);
        }
        // Plain < is no valid ordering once NaN is present. With two NaN among nine samples,
        // element 4 is the fifth smallest of the seven numbers; from five NaN on, the result is
        // NaN.
        std::nth_element(w.window.begin(), middle, w.window.end(), NanLastLess{});
        w.set(x, c, *middle);
      }
    }
    w.finish(y);
  }
}

}  // namespace

bool holdsNan(runtime::EvalContext& ctx, const core::ImageBuffer& image) {
  // Carries just a yes or no and publishes no other data, so relaxed access is enough inside the
  // loop.
  std::atomic<bool> found{false};
  const int across = image.tilesAcross();
  const std::size_t ch = static_cast<std::size_t>(image.desc.channels);
  ctx.parallelFor(image.tiles.size(), [&](std::size_t begin, std::size_t end) {
    // Testing the flag before each tile lets the other ranges stop soon after one has found a NaN.
    for (std::size_t t = begin; t < end && !found.load(std::memory_order_relaxed); ++t) {
      const int ty = static_cast<int>(t / static_cast<std::size_t>(across));
      const int tx = static_cast<int>(t % static_cast<std::size_t>(across));
      // Edge tiles are read only as far as the image reaches, so samples beyond it cannot
      // influence the answer.
      const int rows = std::min(core::kTileSize, image.desc.height - ty * core::kTileSize);
      const std::size_t samples = static_cast<std::size_t>(std::min(core::kTileSize, image.desc.width - tx * core::kTileSize)) * ch;
      const float* data = image.tiles[t]->data;
      for (int y = 0; y < rows; ++y) {
        // Rows lie a full tile width apart, also in a tile the image fills only partly.
        const float* row = data + static_cast<std::size_t>(y) * core::kTileSize * ch;
        // Eight samples a compare: a NaN is the one value unequal to itself.
        using Mask = std::int32_t __attribute__((vector_size(32)));
        Mask unequal{};
        std::size_t i = 0;
        for (; i + kLanes <= samples; i += kLanes) {
          const Lanes v = loadLanes(row + i);
          unequal |= v != v;
        }
        bool nan = false;
        for (std::size_t k = 0; k < kLanes; ++k) nan |= unequal[k] != 0;
        for (; i < samples; ++i) nan |= !(row[i] == row[i]);
        if (nan) {
          found.store(true, std::memory_order_relaxed);
          return;
        }
      }
    }
  });
  return found.load();
}

int windowRadius(long long radius, float scale) {
  // The limit applies before scaling, so radius 16 at scale 2 still gives 32. Radius 3 at scale
  // 0.5 gives 1.5 and rounds to 2.
  const double r = std::round(static_cast<double>(std::clamp(radius, -kMaxWindowRadius, kMaxWindowRadius)) *
                              static_cast<double>(scale));
  // Written so that a NaN product fails the comparison and yields 1 instead of being converted to
  // int. Radius 1 at scale 0.25 rounds to 0 and also ends at 1.
  return r > 1.0 ? static_cast<int>(r) : 1;
}

core::ImageBuffer applyMedianFilter(runtime::EvalContext& ctx, const core::ImageBuffer& source, int radius,
                                    int channelCount) {
  return applyMedianFilter(ctx, source, radius, channelCount, MedianMethod::Automatic);
}

core::ImageBuffer applyMedianFilter(runtime::EvalContext& ctx, const core::ImageBuffer& source, int radius,
                                    int channelCount, MedianMethod method) {
  if (!imageHasTiles(source)) return core::ImageBuffer(source.desc, ctx.bufferPool());
  const int channels = source.desc.channels;
  const int r = std::max(radius, 0);
  if (method == MedianMethod::Automatic) {
    // Costs a pass over the image, but the faster paths depend on its answer.
    if (holdsNan(ctx, source)) {
      method = MedianMethod::Selection;
    } else {
      method = r <= 2 ? MedianMethod::Network : MedianMethod::Sliding;
    }
  }
  // Networks exist only up to 5 × 5 windows, so a request for one at a larger radius takes the
  // sliding path.
  if (method == MedianMethod::Network && r > 2) method = MedianMethod::Sliding;

  core::ImageBuffer result = newImageLike(ctx, source, channels);
  const TileRowWriter writer(result);
  MedianJob job;
  job.source = RowSource{&source, nullptr, source.desc.width, channels};
  job.height = source.desc.height;
  job.radius = r;
  // With a count of 3 on a four-channel image, the first three channels are filtered and the
  // fourth is copied.
  job.filtered = channelCount <= 0 ? channels : std::min(channelCount, channels);
  job.writer = &writer;
  ctx.parallelFor(static_cast<std::size_t>(job.height), [&](std::size_t begin, std::size_t end) {
    switch (method) {
      case MedianMethod::Network:
        if (r == 0) {
          networkRows<1>(job, begin, end);
        } else if (r == 1) {
          networkRows<3>(job, begin, end);
        } else {
          networkRows<5>(job, begin, end);
        }
        break;
      case MedianMethod::Sliding: slidingRows(job, begin, end); break;
      // Automatic has been replaced by a concrete method above, so this is the selection path.
      default: selectionRows(job, begin, end); break;
    }
  });
  return result;
}

}  // namespace velto::nodes::detail
