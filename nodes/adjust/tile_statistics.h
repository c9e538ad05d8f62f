#pragma once

// Whole-image measurements of the analysing adjustments (histograms,
// extremes) beside the analyze family's tile reduction, binning rule and
// 1024-bin percentile, which they share: here the tiles of one range of the
// parallel loop fill one partial result, so an image of any size needs only
// as many partials as the loop has ranges. No locks, no atomics.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/analyze/percentile_histogram.h"

namespace velto::nodes::detail {

// body(partial, TileRegion const&) for every tile of `image`, the tiles of
// one parallel range adding into one copy of `empty`; returns the partials of
// the ranges that ran. For results that are only ever summed as integers or
// compared (counts, extremes), where how the loop splits the tiles cannot
// change the merged result.
template <class Partial, class Body>
std::vector<Partial> partialsPerRange(core::ComputeContext& ctx, const core::ImageBuffer& image,
                                      const Partial& empty, const Body& body) {
  const std::size_t count = tileCount(image);
  const auto across = static_cast<std::size_t>(std::max(1, image.tilesAcross()));
  std::vector<std::optional<Partial>> slots(count);  // indexed by range start
  ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
    Partial partial = empty;
    for (std::size_t t = begin; t < end; ++t) {
      TileRegion tile;
      tile.index = t;
      tile.x0 = static_cast<int>(t % across) * core::kTileSize;
      tile.y0 = static_cast<int>(t / across) * core::kTileSize;
      tile.columns = std::min(core::kTileSize, image.desc.width - tile.x0);
      tile.rows = std::min(core::kTileSize, image.desc.height - tile.y0);
      tile.data = image.tiles[t]->data;
      body(partial, static_cast<const TileRegion&>(tile));
    }
    slots[begin] = std::move(partial);
  });
  std::vector<Partial> partials;
  for (std::optional<Partial>& slot : slots) {
    if (slot) partials.push_back(std::move(*slot));
  }
  return partials;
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
