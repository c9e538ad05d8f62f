#include "nodes/mask/outline_raster.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/tile_loop.h"

namespace velto::nodes::detail {

namespace {

// Winding contribution of one edge to a pixel centre (nonzero rule).
inline int windingStep(const OutlineEdge& e, float px, float py) {
  const float k = (e.bx - e.ax) * (py - e.ay) - (px - e.ax) * (e.by - e.ay);
  if (e.ay <= py) {
    if (e.by > py && k > 0.0f) return 1;
  } else if (e.by <= py && k < 0.0f) {
    return -1;
  }
  return 0;
}

// Whether one edge crosses the ray to the right of a pixel centre (even-odd).
inline bool crosses(const OutlineEdge& e, float px, float py) {
  if (!((e.ay <= py && py < e.by) || (e.by <= py && py < e.ay))) return false;
  return px < e.bx + (py - e.by) * (e.ax - e.bx) / (e.ay - e.by);
}

// Edge visits between two looks at the cancel flag: a few milliseconds of
// work, however many edges an outline has.
constexpr std::size_t kEdgeVisitsPerCancelCheck = std::size_t{1} << 22;

// Side of the square blocks a tile's distance candidates are narrowed to.
constexpr int kBlock = 32;

// Up to this magnitude of an edge's ends, the pixel centres and the reach,
// the nearest point found lies within a tenth of a pixel of the edge, well
// inside the one-pixel margin of the reach. Past it the rounding can move the
// point by many pixels (from x = 1e9 the step to 90 rounds to a multiple of
// 64), so such an edge stays a candidate in each of the tile's blocks, and
// such a tile or reach keeps the tile's candidates.
constexpr float kBlockBound = 65536.0f;

inline bool withinBlockBound(const OutlineEdge& e) {
  return std::fabs(e.ax) <= kBlockBound && std::fabs(e.ay) <= kBlockBound && std::fabs(e.bx) <= kBlockBound &&
         std::fabs(e.by) <= kBlockBound;
}

// Whether the edge's bounding box grown by `reach` meets the pixel centres
// from (left, top) to (right, bottom).
inline bool reaches(const OutlineEdge& e, float reach, float left, float right, float top, float bottom) {
  const float minX = std::min(e.ax, e.bx);
  const float maxX = std::max(e.ax, e.bx);
  const float minY = std::min(e.ay, e.by);
  const float maxY = std::max(e.ay, e.by);
  return minX - reach <= right && maxX + reach >= left && minY - reach <= bottom && maxY + reach >= top;
}

// The number of leading columns on which `holds` is true, for a predicate
// true on a leading run of columns and false after it.
template <class Holds>
int leadingRun(int columns, const Holds& holds) {
  int low = 0;
  int high = columns;
  while (low < high) {
    const int middle = (low + high) / 2;
    if (holds(middle)) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

// Per column of one tile row, whether its centre is inside. Along a row an
// edge counts, with the same sign, for a leading run of columns and for none
// after it: the even-odd test compares the column's centre with one crossing
// point, and the winding test's cross product only moves one way as the
// centre moves right (each rounding keeps the order; an infinity or NaN
// makes it the same for every column, or splits the columns at the one
// centre where a zero meets an infinity, the run still leading). So the
// row's counts follow from where each run ends, found with the per-pixel
// tests themselves. Returns the predicate evaluations made.
std::size_t insideRow(const OutlineRaster& r, const std::vector<const OutlineEdge*>& inside, const TileSpan& tile,
                      float py, int* ends, std::uint8_t* in) {
  std::fill(ends, ends + tile.columns + 1, 0);
  const bool evenOdd = r.rule == MaskFillRule::EvenOdd;
  std::size_t visits = inside.size();
  int total = 0;
  for (const OutlineEdge* e : inside) {
    const bool down = e->ay <= py && py < e->by;
    if (!down && !(e->by <= py && py < e->ay)) continue;
    const int sign = evenOdd || down ? 1 : -1;
    const int run = leadingRun(tile.columns, [&](int column) {
      ++visits;
      const float px = static_cast<float>(tile.x0 + column) + 0.5f;
      return evenOdd ? crosses(*e, px, py) : windingStep(*e, px, py) != 0;
    });
    total += sign;
    ends[run] += sign;
  }
  int count = total;
  for (int column = 0; column < tile.columns; ++column) {
    count -= ends[column];
    in[column] = (evenOdd ? (count & 1) != 0 : count != 0) ? 1 : 0;
  }
  return visits;
}

// Folds the distances from one row's centres px[0..32) to one edge into d by
// the minimum: the distance to the nearest point of the edge, at its share
// along it (the start for an edge shorter than 1e-6 or a NaN share). The
// edge's own terms are worked out once and the row's pixels go through the
// same operations side by side, which the compiler runs eight to a register.
inline void foldEdgeDistances(const OutlineEdge& e, const float* px, float py, float* d) {
  const float ax = e.ax;
  const float ay = e.ay;
  const float ex = e.bx - e.ax;
  const float ey = e.by - e.ay;
  const float length = ex * ex + ey * ey;
  const bool point = length <= 1e-12f;
  const float down = (py - ay) * ey;
  for (int column = 0; column < kBlock; ++column) {
    float u = ((px[column] - ax) * ex + down) / length;
    u = u > 0.0f ? (u < 1.0f ? u : 1.0f) : 0.0f;
    u = point ? 0.0f : u;
    const float dx = px[column] - (ax + u * ex);
    const float dy = py - (ay + u * ey);
    const float distance = std::sqrt(dx * dx + dy * dy);
    d[column] = distance < d[column] ? distance : d[column];
  }
}

// outlineCoverage of one block row's 32 centres from their distances and
// inside flags, the feather's branch taken once so that the pixels go
// through the same operations side by side.
inline void coverageRow(const float* d, const std::uint8_t* in, float f, float* value) {
  if (!(f > 0.0f)) {
    for (int column = 0; column < kBlock; ++column) {
      const float s = in[column] != 0 ? -d[column] : d[column];
      value[column] = s <= 0.0f ? 1.0f : 0.0f;
    }
    return;
  }
  for (int column = 0; column < kBlock; ++column) {
    float t = (in[column] != 0 ? -d[column] : d[column]) / f;
    t = t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
    value[column] = 1.0f - t * t * (3.0f - 2.0f * t);
  }
}

// The tile's working rows, kept across tiles by each worker.
struct TileScratch {
  std::vector<const OutlineEdge*> bandInside;
  std::vector<const OutlineEdge*> candidates;
  int ends[core::kTileSize + 1] = {};
  std::uint8_t in[kBlock][core::kTileSize] = {};
  float px[core::kTileSize + kBlock] = {};
};

// Writes one tile; false when the run was cancelled part-way. The tile's
// distance candidates are narrowed to those that reach each block of 32 x 32
// pixels: one left out is farther than the feather width from every centre
// of the block, so the smoothstep is flat there for it and for the block's
// own minimum alike.
template <int N>
bool writeTile(const OutlineRaster& r, const std::vector<const OutlineEdge*>& inside,
               const std::vector<const OutlineEdge*>& near, const TileSpan& tile, float reach, TileScratch& s) {
  const float* alpha = N == 4 ? r.input->tiles[tile.index]->data : nullptr;
  const bool blockwise = reach <= kBlockBound && static_cast<float>(tile.x0 + tile.columns) <= kBlockBound &&
                         static_cast<float>(tile.y0 + tile.rows) <= kBlockBound;
  for (int column = 0; column < core::kTileSize + kBlock; ++column) {
    s.px[column] = static_cast<float>(tile.x0 + column) + 0.5f;
  }
  std::size_t visits = 0;
  const auto cancelled = [&] {
    if (visits < kEdgeVisitsPerCancelCheck) return false;
    visits = 0;
    return r.ctx != nullptr && r.ctx->isCancelled();
  };
  for (int band = 0; band < tile.rows; band += kBlock) {
    const int bandRows = std::min(kBlock, tile.rows - band);
    if (r.hasOutlines) {
      // The band's rows see only the edges whose rows reach the band, by the
      // tile's own test.
      const float top = static_cast<float>(tile.y0 + band) + 0.5f;
      const float bottom = static_cast<float>(tile.y0 + band + bandRows - 1) + 0.5f;
      s.bandInside.clear();
      for (const OutlineEdge* e : inside) {
        if (std::min(e->ay, e->by) <= bottom && std::max(e->ay, e->by) > top) s.bandInside.push_back(e);
      }
      visits += inside.size();
      for (int row = 0; row < bandRows; ++row) {
        if (cancelled()) return false;
        const float py = static_cast<float>(tile.y0 + band + row) + 0.5f;
        visits += insideRow(r, s.bandInside, tile, py, s.ends, s.in[row]);
      }
    }
    for (int block = 0; block < tile.columns; block += kBlock) {
      const int blockColumns = std::min(kBlock, tile.columns - block);
      s.candidates.clear();
      if (r.hasOutlines) {
        const float left = static_cast<float>(tile.x0 + block) + 0.5f;
        const float right = static_cast<float>(tile.x0 + block + blockColumns - 1) + 0.5f;
        const float top = static_cast<float>(tile.y0 + band) + 0.5f;
        const float bottom = static_cast<float>(tile.y0 + band + bandRows - 1) + 0.5f;
        for (const OutlineEdge* e : near) {
          if (!blockwise || !withinBlockBound(*e) || reaches(*e, reach, left, right, top, bottom)) {
            s.candidates.push_back(e);
          }
        }
        visits += near.size();
      }
      for (int row = 0; row < bandRows; ++row) {
        if (cancelled()) return false;
        const float py = static_cast<float>(tile.y0 + band + row) + 0.5f;
        float d[kBlock];
        for (float& v : d) v = std::numeric_limits<float>::max();
        const float* px = s.px + block;
        for (const OutlineEdge* e : s.candidates) foldEdgeDistances(*e, px, py, d);
        visits += static_cast<std::size_t>(blockColumns) * (s.candidates.size() + 1);
        float value[kBlock];
        if (r.hasOutlines) {
          coverageRow(d, s.in[row] + block, r.feather, value);
          if (r.invert) {
            for (float& v : value) v = 1.0f - v;
          }
        } else {
          for (float& v : value) v = r.invert ? 1.0f : 0.0f;
        }
        for (int column = 0; column < blockColumns; ++column) {
          const float v = value[column];
          const int x = block + column;
          const int y = band + row;
          float* o = tile.out + tileOffset(x, y, N);
#pragma GCC unroll 4
          for (int c = 0; c < (N < 3 ? N : 3); ++c) o[c] = v;
          if constexpr (N == 4) o[3] = alpha[tileOffset(x, y, 4) + 3];
        }
      }
    }
  }
  return true;
}

}  // namespace

std::vector<OutlineEdge> outlineEdges(const PathOutlines& outlines) {
  std::vector<OutlineEdge> edges;
  for (const std::vector<PathPoint>& list : outlines) {
    if (list.size() < 2) continue;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const PathPoint& a = list[i == 0 ? list.size() - 1 : i - 1];
      const PathPoint& b = list[i];
      edges.push_back({a.x, a.y, b.x, b.y});
    }
  }
  return edges;
}

void OutlineRaster::operator()(std::size_t begin, std::size_t end) const {
  const int across = output->tilesAcross();
  const int width = output->desc.width;
  const int height = output->desc.height;
  std::vector<const OutlineEdge*> inside;
  std::vector<const OutlineEdge*> near;
  const auto scratch = std::make_unique<TileScratch>();
  // Beyond this distance an edge cannot be the one that sets a value: the
  // fall-off ends at the feather width; the extra pixel covers rounding.
  const float reach = (feather > 0.0f ? feather : 0.0f) + 1.0f;
  for (std::size_t t = begin; t < end; ++t) {
    if (ctx != nullptr && ctx->isCancelled()) return;
    TileSpan tile;
    tile.index = t;
    tile.ty = static_cast<int>(t / static_cast<std::size_t>(across));
    tile.tx = static_cast<int>(t % static_cast<std::size_t>(across));
    tile.x0 = tile.tx * core::kTileSize;
    tile.y0 = tile.ty * core::kTileSize;
    tile.columns = std::min(core::kTileSize, width - tile.x0);
    tile.rows = std::min(core::kTileSize, height - tile.y0);
    tile.out = output->mutableTile(tile.tx, tile.ty)->mutableData();
    if (tile.columns < 1 || tile.rows < 1) continue;
    inside.clear();
    near.clear();
    if (hasOutlines && edges != nullptr) {
      const float top = static_cast<float>(tile.y0) + 0.5f;
      const float bottom = static_cast<float>(tile.y0 + tile.rows - 1) + 0.5f;
      const float left = static_cast<float>(tile.x0) + 0.5f;
      const float right = static_cast<float>(tile.x0 + tile.columns - 1) + 0.5f;
      for (const OutlineEdge& e : *edges) {
        const float minY = std::min(e.ay, e.by);
        const float maxY = std::max(e.ay, e.by);
        // Both rules count an edge only when its lower end lies at or above
        // the centre's row and its upper end below it.
        if (minY <= bottom && maxY > top) inside.push_back(&e);
        if (reaches(e, reach, left, right, top, bottom)) near.push_back(&e);
      }
    }
    bool finished = true;
    withChannelCount(output->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) finished = writeTile<N>(*this, inside, near, tile, reach, *scratch);
    });
    if (!finished) return;
  }
}

void rasterizeMaskOutlines(runtime::EvalContext& ctx, const PathOutlines& outlines, MaskFillRule rule,
                           float feather, bool invert, const core::ImageBuffer& input, core::ImageBuffer& output) {
  const std::vector<OutlineEdge> edges = outlineEdges(outlines);
  OutlineRaster raster;
  raster.edges = &edges;
  raster.hasOutlines = !outlines.empty();
  raster.rule = rule;
  raster.feather = feather;
  raster.invert = invert;
  raster.input = &input;
  raster.output = &output;
  raster.ctx = &ctx;
  ctx.parallelFor(output.tiles.size(), [&raster](std::size_t begin, std::size_t end) { raster(begin, end); });
}

}  // namespace velto::nodes::detail
