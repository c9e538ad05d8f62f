#include "nodes/analyze/dominant_color_clusters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "nodes/analyze/analyze_pixels.h"

namespace velto::nodes::detail {

namespace {

constexpr int kCells = 4096;

// The sums of one occupied cell of one tile.
struct CellSums {
  std::int32_t index = -1;  // -1: not touched by the tile (in the scratch table)
  double weight = 0.0;
  double sumR = 0.0;
  double sumG = 0.0;
  double sumB = 0.0;
};

// A tile's histogram holds only its occupied cells: the fold adds exactly what
// a full 4096-cell table per tile would add, without 224 KiB per tile.
using TileCells = std::vector<CellSums>;

struct ClusterSettings {
  float saturationWeight;
  float blackCutoff;
  float whiteCutoff;
  float saturationCutoff;
};

// One tile row's pixels sorted out: the cell each counted pixel falls in
// (-1 for one skipped) and its weight.
struct RowCells {
  std::array<std::int32_t, core::kTileSize> cell;
  std::array<float, core::kTileSize> weight;
};

// The cells and weights of the first `columns` pixels of an encoded row, with
// the one-pixel rule's operations in its order on every pixel, skipped ones
// included, so the loop runs without a branch; the values of a skipped pixel
// are computed and dropped.
template <int N>
void sortRow(const float* encodedRow, int columns, const ClusterSettings& s, RowCells& out) {
  const float blackLimit = s.blackCutoff;
  const float whiteLimit = 1.0f - s.whiteCutoff;
  const float saturationLimit = s.saturationCutoff;
  const float saturationWeight = s.saturationWeight;
  for (int x = 0; x < columns; ++x) {
    const Rgba e = readRgba<N>(encodedRow + static_cast<std::size_t>(x) * N);
    const float luma = linearLuminance(e.r, e.g, e.b);
    const float cr = e.r < 0.0f ? 0.0f : (1.0f < e.r ? 1.0f : e.r);
    const float cg = e.g < 0.0f ? 0.0f : (1.0f < e.g ? 1.0f : e.g);
    const float cb = e.b < 0.0f ? 0.0f : (1.0f < e.b ? 1.0f : e.b);
    // The clamped components are numbers whenever the pixel is counted (a
    // NaN makes the luminance NaN), and which of two equal zeros wins changes
    // neither the test against 0 nor the difference.
    const float mx = std::max(std::max(cr, cg), cb);
    const float mn = std::min(std::min(cr, cg), cb);
    const float saturation = mx <= 0.0f ? 0.0f : (mx - mn) / mx;
    // A NaN luminance fails both range tests below as a number outside would.
    const bool counted = (luma >= blackLimit) & (luma <= whiteLimit) & !(saturation < saturationLimit);
    const int cell =
        histogramBin(e.r, 16.0f, 16) * 256 + histogramBin(e.g, 16.0f, 16) * 16 + histogramBin(e.b, 16.0f, 16);
    out.cell[static_cast<std::size_t>(x)] = counted ? cell : -1;
    out.weight[static_cast<std::size_t>(x)] = 1.0f + (saturation - 1.0f) * saturationWeight;
  }
}

// Counts the pixels of one tile into `scratch` (kCells untouched cells) and
// moves the occupied cells into `out`, leaving `scratch` untouched again.
// Each row is sorted out first; the sums then take the counted pixels in
// reading order, as one pixel at a time would.
template <int N>
void countTile(const TileRegion& tile, const ClusterSettings& s, std::vector<CellSums>& scratch,
               std::vector<std::int32_t>& touched, TileCells& out) {
  EncodedTileRow<N> encoded;
  RowCells cells;
  for (int y = 0; y < tile.rows; ++y) {
    const float* row = tile.data + tileOffset(0, y, N);
    sortRow<N>(encodeTileRow<N>(row, tile.columns, encoded), tile.columns, s, cells);
    for (int x = 0; x < tile.columns; ++x) {
      const std::int32_t cell = cells.cell[static_cast<std::size_t>(x)];
      if (cell < 0) continue;
      const Rgba v = readRgba<N>(row + static_cast<std::size_t>(x) * N);
      CellSums& c = scratch[static_cast<std::size_t>(cell)];
      if (c.index < 0) {
        c.index = cell;
        touched.push_back(cell);
      }
      const auto wd = static_cast<double>(cells.weight[static_cast<std::size_t>(x)]);
      c.weight += wd;
      c.sumR += static_cast<double>(v.r) * wd;
      c.sumG += static_cast<double>(v.g) * wd;
      c.sumB += static_cast<double>(v.b) * wd;
    }
  }
  for (const std::int32_t cell : touched) {
    CellSums& c = scratch[static_cast<std::size_t>(cell)];
    if (c.weight != 0.0) out.push_back({cell, c.weight, c.sumR, c.sumG, c.sumB});
    c = CellSums{};
  }
  touched.clear();
}

// The median-cut step: `cluster` split along its widest quantised axis at the
// first cell where the running weight reaches half of the cluster's.
std::pair<ColorCluster, ColorCluster> splitColorCluster(const ColorCluster& cluster,
                                                        const std::vector<ColorHistogramCell>& occupied) {
  std::array<int, 3> lo{15, 15, 15};
  std::array<int, 3> hi{0, 0, 0};
  for (const std::int32_t p : cluster.cells) {
    const ColorHistogramCell& c = occupied[static_cast<std::size_t>(p)];
    const int q[3] = {c.qr, c.qg, c.qb};
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], q[k]);
      hi[k] = std::max(hi[k], q[k]);
    }
  }
  const int rr = hi[0] - lo[0], rg = hi[1] - lo[1], rb = hi[2] - lo[2];
  const int axis = (rb > rr && rb > rg) ? 2 : (rg > rr ? 1 : 0);
  auto coordinate = [&](std::int32_t p) {
    const ColorHistogramCell& c = occupied[static_cast<std::size_t>(p)];
    return axis == 0 ? c.qr : axis == 1 ? c.qg : c.qb;
  };
  std::vector<std::int32_t> sorted = cluster.cells;
  std::sort(sorted.begin(), sorted.end(), [&](std::int32_t a, std::int32_t b) {
    const int ca = coordinate(a), cb = coordinate(b);
    return ca != cb ? ca < cb : a < b;
  });
  const std::size_t n = sorted.size();
  std::size_t split = n - 1;
  double running = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    running += occupied[static_cast<std::size_t>(sorted[k])].weight;
    if (running >= 0.5 * cluster.weight) {
      split = std::min(k + 1, n - 1);
      break;
    }
  }
  auto half = [&](std::size_t from, std::size_t to) {
    ColorCluster h;
    h.cells.assign(sorted.begin() + static_cast<std::ptrdiff_t>(from),
                   sorted.begin() + static_cast<std::ptrdiff_t>(to));
    h.firstCell = *std::min_element(h.cells.begin(), h.cells.end());
    for (const std::int32_t p : h.cells) h.weight += occupied[static_cast<std::size_t>(p)].weight;
    return h;
  };
  return {half(0, split), half(split, n)};
}

// Weighted mean of a cluster's cells in linear RGB, in double.
std::array<double, 3> clusterMean(const ColorCluster& cluster, const std::vector<ColorHistogramCell>& occupied) {
  double r = 0.0, g = 0.0, b = 0.0;
  for (const std::int32_t p : cluster.cells) {
    const ColorHistogramCell& c = occupied[static_cast<std::size_t>(p)];
    r += c.sumR;
    g += c.sumG;
    b += c.sumB;
  }
  return {r / cluster.weight, g / cluster.weight, b / cluster.weight};
}

bool heavierFirst(const ColorCluster& a, const ColorCluster& b) {
  return a.weight != b.weight ? a.weight > b.weight : a.firstCell < b.firstCell;
}

// Merges the closest pair of clusters (in encoded colour) while it lies closer
// than `tolerance`.
void mergeByTolerance(std::vector<ColorCluster>& clusters, const std::vector<ColorHistogramCell>& occupied,
                      float tolerance) {
  while (clusters.size() >= 2) {
    std::vector<std::array<double, 3>> encoded;
    encoded.reserve(clusters.size());
    for (const ColorCluster& c : clusters) {
      const std::array<double, 3> mean = clusterMean(c, occupied);
      encoded.push_back({srgbEncodeSigned(static_cast<float>(mean[0])), srgbEncodeSigned(static_cast<float>(mean[1])),
                         srgbEncodeSigned(static_cast<float>(mean[2]))});
    }
    std::size_t bi = 0, bj = 1;
    double best = 0.0;
    bool found = false;
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      for (std::size_t j = i + 1; j < clusters.size(); ++j) {
        const double dr = encoded[i][0] - encoded[j][0];
        const double dg = encoded[i][1] - encoded[j][1];
        const double db = encoded[i][2] - encoded[j][2];
        const double d = std::sqrt(dr * dr + dg * dg + db * db);
        auto key = [&](std::size_t a, std::size_t b) {
          return std::pair{std::min(clusters[a].firstCell, clusters[b].firstCell),
                           std::max(clusters[a].firstCell, clusters[b].firstCell)};
        };
        if (!found || d < best || (d == best && key(i, j) < key(bi, bj))) {
          best = d;
          bi = i;
          bj = j;
          found = true;
        }
      }
    }
    if (!(best < static_cast<double>(tolerance))) return;
    ColorCluster& first = clusters[bi];
    ColorCluster& second = clusters[bj];
    first.cells.insert(first.cells.end(), second.cells.begin(), second.cells.end());
    first.weight += second.weight;
    first.firstCell = std::min(first.firstCell, second.firstCell);
    clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(bj));
  }
}

struct HueSat {
  float hue = 0.0f;  // [0, 1)
  float saturation = 0.0f;
};

HueSat hueOf(const core::Color& c) {
  const float r = std::clamp(srgbEncodeSigned(c.r), 0.0f, 1.0f);
  const float g = std::clamp(srgbEncodeSigned(c.g), 0.0f, 1.0f);
  const float b = std::clamp(srgbEncodeSigned(c.b), 0.0f, 1.0f);
  const float mx = std::max({r, g, b});
  const float mn = std::min({r, g, b});
  const float delta = mx - mn;
  HueSat hs;
  hs.saturation = mx <= 0.0f ? 0.0f : delta / mx;
  if (!(delta > 0.0f)) return hs;
  float h = 0.0f;
  if (mx == r) {
    h = std::fmod((g - b) / delta, 6.0f);
  } else if (mx == g) {
    h = (b - r) / delta + 2.0f;
  } else {
    h = (r - g) / delta + 4.0f;
  }
  hs.hue = h / 6.0f;
  if (hs.hue < 0.0f) hs.hue += 1.0f;
  return hs;
}

// Clusters of similar hue absorb the lighter ones, heaviest first; greys
// (saturation below 0.1) take no part.
void mergeByHue(std::vector<ColorCluster>& clusters, float minHueDistance) {
  const std::size_t n = clusters.size();
  std::vector<HueSat> hs(n);
  for (std::size_t i = 0; i < n; ++i) hs[i] = hueOf(clusters[i].color);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return heavierFirst(clusters[a], clusters[b]); });
  std::vector<bool> absorbed(n, false);
  for (std::size_t oi = 0; oi < n; ++oi) {
    const std::size_t cur = order[oi];
    if (absorbed[cur] || hs[cur].saturation < 0.1f) continue;
    for (std::size_t oj = oi + 1; oj < n; ++oj) {
      const std::size_t other = order[oj];
      if (absorbed[other] || hs[other].saturation < 0.1f) continue;
      float d = std::fabs(hs[cur].hue - hs[other].hue) * 360.0f;
      if (d > 180.0f) d = 360.0f - d;
      if (d < minHueDistance) {
        absorbed[other] = true;
        clusters[cur].weight += clusters[other].weight;
      }
    }
  }
  std::vector<ColorCluster> kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (!absorbed[i]) kept.push_back(std::move(clusters[i]));
  }
  clusters = std::move(kept);
}

float clampTo(float v, float lo, float hi) { return v >= lo ? (v <= hi ? v : hi) : lo; }

}  // namespace

DominantColorClusters computeDominantColorClusters(core::ComputeContext& ctx, const core::ImageBuffer& image, int count,
                                                   float tolerance, float saturationWeight, float blackCutoff,
                                                   float whiteCutoff, float saturationCutoff, float minHueDistance) {
  count = std::max(count, 1);
  tolerance = clampTo(tolerance, 0.0f, 1.0f);
  const ClusterSettings settings{clampTo(saturationWeight, 0.0f, 1.0f), clampTo(blackCutoff, 0.0f, 0.5f),
                                 clampTo(whiteCutoff, 0.0f, 0.5f), clampTo(saturationCutoff, 0.0f, 1.0f)};
  minHueDistance = clampTo(minHueDistance, 0.0f, 180.0f);

  // The pixel pass: one record per tile, each range with its own scratch table.
  const std::size_t tiles = tileCount(image);
  std::vector<TileCells> records(tiles);
  withChannelCount(image.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    ctx.parallelFor(tiles, [&](std::size_t begin, std::size_t end) {
      std::vector<CellSums> scratch(kCells);
      std::vector<std::int32_t> touched;
      for (std::size_t t = begin; t < end; ++t)
        countTile<N>(tileRegion(image, t), settings, scratch, touched, records[t]);
    });
  });

  // Fold in ascending tile order.
  std::vector<ColorHistogramCell> table(kCells);
  for (const TileCells& cells : records) {
    for (const CellSums& c : cells) {
      ColorHistogramCell& cell = table[static_cast<std::size_t>(c.index)];
      cell.weight += c.weight;
      cell.sumR += c.sumR;
      cell.sumG += c.sumG;
      cell.sumB += c.sumB;
    }
  }
  records.clear();
  std::vector<ColorHistogramCell> occupied;
  DominantColorClusters result;
  for (int i = 0; i < kCells; ++i) {
    ColorHistogramCell cell = table[static_cast<std::size_t>(i)];
    if (!(cell.weight > 0.0)) continue;
    cell.qr = i / 256;
    cell.qg = (i / 16) % 16;
    cell.qb = i % 16;
    result.totalWeight += cell.weight;
    occupied.push_back(cell);
  }
  if (occupied.empty()) {
    result.totalWeight = 0.0;
    return result;
  }

  std::vector<ColorCluster> clusters(1);
  clusters[0].weight = result.totalWeight;
  clusters[0].firstCell = 0;
  for (std::size_t p = 0; p < occupied.size(); ++p) clusters[0].cells.push_back(static_cast<std::int32_t>(p));

  // Median cut.
  while (clusters.size() < static_cast<std::size_t>(count)) {
    std::size_t pick = clusters.size();
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      if (clusters[i].cells.size() < 2) continue;
      if (pick == clusters.size() || heavierFirst(clusters[i], clusters[pick])) pick = i;
    }
    if (pick == clusters.size()) break;
    const ColorCluster chosen = std::move(clusters[pick]);
    clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(pick));
    auto [lower, upper] = splitColorCluster(chosen, occupied);
    clusters.push_back(std::move(lower));
    clusters.push_back(std::move(upper));
  }

  mergeByTolerance(clusters, occupied, tolerance);

  for (ColorCluster& c : clusters) {
    const std::array<double, 3> mean = clusterMean(c, occupied);
    c.color = {static_cast<float>(mean[0]), static_cast<float>(mean[1]), static_cast<float>(mean[2]), 1.0f};
  }

  if (minHueDistance > 0.0f && clusters.size() >= 2) mergeByHue(clusters, minHueDistance);

  std::sort(clusters.begin(), clusters.end(), heavierFirst);
  result.clusters = std::move(clusters);
  return result;
}

}  // namespace velto::nodes::detail
