#pragma once

// Whole-image measurements of the analysing adjustments (histograms,
// extremes) beside the analyze family's tile reduction, binning rule and
// 1024-bin percentile, which they share: here the tiles of one range of the
// parallel loop fill one partial result, so an image of any size needs only
// as many partials as the loop has ranges, and no locks are taken.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "core/tile_loop.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/analyze/percentile_histogram.h"

namespace velto::nodes::detail {

// The partials of the slots that hold one, in slot order.
template <class Partial>
std::vector<Partial> filledSlots(std::vector<std::optional<Partial>>& slots) {
  std::vector<Partial> partials;
  for (std::optional<Partial>& slot : slots) {
    if (slot) partials.push_back(std::move(*slot));
  }
  return partials;
}

// body(partial, TileRegion const&) for every tile of `image`, the tiles of
// one parallel range adding into one copy of `empty`; returns the partials of
// the ranges that ran. For results that are only ever summed as integers or
// compared (counts, extremes), where how the loop splits the tiles cannot
// change the merged result.
template <class Partial, class Body>
std::vector<Partial> partialsPerRange(core::ComputeContext& ctx, const core::ImageBuffer& image,
                                      const Partial& empty, const Body& body) {
  const std::size_t count = tileCount(image);
  std::vector<std::optional<Partial>> slots(count);  // indexed by range start
  ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
    Partial partial = empty;
    for (std::size_t t = begin; t < end; ++t) {
      const TileRegion tile = tileRegion(image, t);
      body(partial, tile);
    }
    slots[begin] = std::move(partial);
  });
  return filledSlots(slots);
}

// partialsPerRange with the tiles dealt to the ranges (IndexDealer): which
// tiles a partial holds changes from run to run, so only for counts, whose
// sum it cannot change. Ranges that took no tile hand on no partial.
template <class Partial, class Body>
std::vector<Partial> countsDealt(core::ComputeContext& ctx, const core::ImageBuffer& image, const Partial& empty,
                                 const Body& body) {
  const std::size_t count = tileCount(image);
  std::vector<std::optional<Partial>> slots(count);  // indexed by range start
  IndexDealer dealer(count);
  ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
    std::optional<Partial> partial;
    dealer.deal(end - begin, [&](std::size_t t) {
      if (!partial) partial = empty;
      const TileRegion tile = tileRegion(image, t);
      body(*partial, tile);
    });
    slots[begin] = std::move(partial);
  });
  return filledSlots(slots);
}

// Adds `from` into `into`, bin by bin.
template <class Counts>
void addCounts(Counts& into, const Counts& from) {
  for (std::size_t i = 0; i < into.size(); ++i) into[i] += from[i];
}

// A tone table of `bins` entries read at `value` (its bin in a histogram of
// `bins` bins over [0, 1]): linear between the entry of its bin and the next,
// the top entry from the top bin on, entry 0 below 0.
inline float tableLookup(const float* table, int bins, float value) {
  const float scale = static_cast<float>(bins);
  const int i = histogramBin(value, scale, bins);
  const int n = std::min(i, bins - 2) + 1;
  float f = value * scale - static_cast<float>(i);
  f = f < 0.0f ? 0.0f : (f > 1.0f ? 1.0f : f);
  return table[i] + (table[n] - table[i]) * f;
}

}  // namespace velto::nodes::detail
