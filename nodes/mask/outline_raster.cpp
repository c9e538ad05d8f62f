#include "nodes/mask/outline_raster.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

inline float edgeDistance(const OutlineEdge& e, float px, float py) {
  const float ex = e.bx - e.ax;
  const float ey = e.by - e.ay;
  const float length = ex * ex + ey * ey;
  float u = 0.0f;
  if (!(length <= 1e-12f)) {
    u = ((px - e.ax) * ex + (py - e.ay) * ey) / length;
    u = u > 0.0f ? (u < 1.0f ? u : 1.0f) : 0.0f;
  }
  const float dx = px - (e.ax + u * ex);
  const float dy = py - (e.ay + u * ey);
  return std::sqrt(dx * dx + dy * dy);
}

// Edge visits between two looks at the cancel flag: a few milliseconds of
// work, however many edges an outline has.
constexpr std::size_t kEdgeVisitsPerCancelCheck = std::size_t{1} << 22;

// Writes one tile; false when the run was cancelled part-way.
template <int N>
bool writeTile(const OutlineRaster& r, const std::vector<const OutlineEdge*>& inside,
               const std::vector<const OutlineEdge*>& near, const TileSpan& tile) {
  const float* alpha = N == 4 ? r.input->tiles[tile.index]->data : nullptr;
  const std::size_t pixelsPerCheck =
      std::max<std::size_t>(1, kEdgeVisitsPerCancelCheck / (inside.size() + near.size() + 1));
  std::size_t untilCheck = pixelsPerCheck;
  for (int row = 0; row < tile.rows; ++row) {
    const float py = static_cast<float>(tile.y0 + row) + 0.5f;
    for (int column = 0; column < tile.columns; ++column) {
      if (--untilCheck == 0) {
        untilCheck = pixelsPerCheck;
        if (r.ctx != nullptr && r.ctx->isCancelled()) return false;
      }
      float v = r.invert ? 1.0f : 0.0f;
      if (r.hasOutlines) {
        const float px = static_cast<float>(tile.x0 + column) + 0.5f;
        bool in = false;
        if (r.rule == MaskFillRule::EvenOdd) {
          int count = 0;
          for (const OutlineEdge* e : inside) count += crosses(*e, px, py) ? 1 : 0;
          in = (count & 1) != 0;
        } else {
          int winding = 0;
          for (const OutlineEdge* e : inside) winding += windingStep(*e, px, py);
          in = winding != 0;
        }
        float d = std::numeric_limits<float>::max();
        for (const OutlineEdge* e : near) d = std::min(d, edgeDistance(*e, px, py));
        v = outlineCoverage(in ? -d : d, r.feather);
        if (r.invert) v = 1.0f - v;
      }
      float* o = tile.out + tileOffset(column, row, N);
#pragma GCC unroll 4
      for (int c = 0; c < (N < 3 ? N : 3); ++c) o[c] = v;
      if constexpr (N == 4) o[3] = alpha[tileOffset(column, row, 4) + 3];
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
        const float minX = std::min(e.ax, e.bx);
        const float maxX = std::max(e.ax, e.bx);
        if (minX - reach <= right && maxX + reach >= left && minY - reach <= bottom && maxY + reach >= top) {
          near.push_back(&e);
        }
      }
    }
    bool finished = true;
    withChannelCount(output->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) finished = writeTile<N>(*this, inside, near, tile);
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
