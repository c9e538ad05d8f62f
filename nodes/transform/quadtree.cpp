// velto.filter.quadtree: the picture split recursively into quadrants where
// its brightness varies, each final cell filled with its mean colour and
// optionally outlined.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "nodes/common/image_node.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Sums over the pixels of one cell: linear channels, and the display-encoded
// brightness with its square, so a cell's deviation needs no second pass.
struct QuadtreeCellStats {
  std::uint64_t count = 0;
  double sumR = 0.0;
  double sumG = 0.0;
  double sumB = 0.0;
  double sumA = 0.0;
  double sumLuma = 0.0;
  double sumLumaSq = 0.0;

  void add(const QuadtreeCellStats& o) {
    count += o.count;
    sumR += o.sumR;
    sumG += o.sumG;
    sumB += o.sumB;
    sumA += o.sumA;
    sumLuma += o.sumLuma;
    sumLumaSq += o.sumLumaSq;
  }
};

// One final cell: the pixels [x0, x1) × [y0, y1) and their mean.
struct QuadtreeLeaf {
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t x1 = 0;
  std::int32_t y1 = 0;
  double meanR = 0.0;
  double meanG = 0.0;
  double meanB = 0.0;
  double meanA = 0.0;
};

inline constexpr int kMaxDepth = 10;

// Edge i of the n cells along a side of `size` pixels: ⌈i · size / n⌉, so the
// two halves of a cell split it exactly and every pixel lies in one cell of
// every level.
int cellEdge(std::int64_t i, std::int64_t size, std::int64_t n) { return static_cast<int>((n - 1 + i * size) / n); }

struct CellRect {
  int x0, y0, x1, y1;
};
CellRect cellRect(int cx, int cy, int level, int width, int height) {
  const std::int64_t n = std::int64_t{1} << level;
  return {cellEdge(cx, width, n), cellEdge(cy, height, n), cellEdge(cx + 1, width, n), cellEdge(cy + 1, height, n)};
}

// The level from which on no cell is wider or higher than one pixel: every
// cell there is a leaf, so finer levels are never visited.
int levelOfSinglePixels(int width, int height) {
  const int side = std::max(width, height);
  int level = 0;
  while (level < kMaxDepth && (1 << level) < side) ++level;
  return level;
}

// Brightness of a pixel as a viewer sees it: Rec. 709 weights of the
// sRGB-encoded colour (absent channels 0).
inline double encodedLuma(float r, float g, float b) {
  double luma = 0.7152 * static_cast<double>(encodeSrgbMirrored(g));
  luma = std::fma(0.2126, static_cast<double>(encodeSrgbMirrored(r)), luma);
  return std::fma(0.0722, static_cast<double>(encodeSrgbMirrored(b)), luma);
}

// The statistics of the pixels of `rect`, read from the image's tiles.
template <int N>
QuadtreeCellStats cellStats(const core::ImageBuffer& image, const CellRect& rect) {
  QuadtreeCellStats s;
  for (int y = rect.y0; y < rect.y1; ++y) {
    const int ty = y / core::kTileSize;
    const int row = y % core::kTileSize;
    for (int x = rect.x0; x < rect.x1;) {
      const int tx = x / core::kTileSize;
      const int end = std::min(rect.x1, (tx + 1) * core::kTileSize);
      const float* p = image.tile(tx, ty)->data + tileOffset(x % core::kTileSize, row, N);
      for (; x < end; ++x, p += N) {
        const float r = p[0];
        const float g = N >= 2 ? p[1] : 0.0f;
        const float b = N >= 3 ? p[2] : 0.0f;
        const float a = N == 4 ? p[3] : 1.0f;
        const double luma = encodedLuma(r, g, b);
        s.count += 1;
        s.sumR += r;
        s.sumG += g;
        s.sumB += b;
        s.sumA += a;
        s.sumLuma += luma;
        s.sumLumaSq = std::fma(luma, luma, s.sumLumaSq);
      }
    }
  }
  return s;
}

class QuadtreeBuilder {
 public:
  QuadtreeBuilder(int width, int height, int finest, double threshold)
      : width_(width), height_(height), finest_(finest), threshold_(threshold), levels_(static_cast<std::size_t>(finest) + 1) {
    for (int level = 0; level <= finest; ++level) {
      const std::size_t n = std::size_t{1} << level;
      levels_[static_cast<std::size_t>(level)].resize(n * n);
    }
  }

  // The finest level from the pixels, one cell per parallel index, then every
  // coarser level summed from its children.
  void fill(runtime::EvalContext& ctx, const core::ImageBuffer& image) {
    const int n = 1 << finest_;
    std::vector<QuadtreeCellStats>& fine = levels_.back();
    withChannelCount(image.desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N > 0) {
        ctx.parallelFor(fine.size(), [&](std::size_t begin, std::size_t end) {
          for (std::size_t u = begin; u < end; ++u) {
            const int cy = static_cast<int>(u / static_cast<std::size_t>(n));
            const int cx = static_cast<int>(u % static_cast<std::size_t>(n));
            fine[u] = cellStats<N>(image, cellRect(cx, cy, finest_, width_, height_));
          }
        });
      }
    });
    for (int level = finest_ - 1; level >= 0; --level) {
      const std::size_t side = std::size_t{1} << level;
      const std::vector<QuadtreeCellStats>& below = levels_[static_cast<std::size_t>(level) + 1];
      std::vector<QuadtreeCellStats>& cells = levels_[static_cast<std::size_t>(level)];
      for (std::size_t j = 0; j < side; ++j) {
        for (std::size_t i = 0; i < side; ++i) {
          QuadtreeCellStats& s = cells[j * side + i];
          const std::size_t row0 = 2 * j * 2 * side;
          const std::size_t row1 = (2 * j + 1) * 2 * side;
          s.add(below[row0 + 2 * i]);
          s.add(below[row0 + 2 * i + 1]);
          s.add(below[row1 + 2 * i]);
          s.add(below[row1 + 2 * i + 1]);
        }
      }
    }
  }

  // Depth first from the root, children top left, top right, bottom left,
  // bottom right.
  std::vector<QuadtreeLeaf> leaves() const {
    std::vector<QuadtreeLeaf> out;
    walk(0, 0, 0, out);
    return out;
  }

 private:
  void walk(int cx, int cy, int level, std::vector<QuadtreeLeaf>& out) const {
    const std::size_t side = std::size_t{1} << level;
    const QuadtreeCellStats& s =
        levels_[static_cast<std::size_t>(level)][static_cast<std::size_t>(cy) * side + static_cast<std::size_t>(cx)];
    if (s.count == 0) return;
    const CellRect r = cellRect(cx, cy, level, width_, height_);
    const auto count = static_cast<double>(s.count);
    const double mean = s.sumLuma / count;
    const double sigma = std::sqrt(std::max(0.0, s.sumLumaSq / count - mean * mean));
    // σ equal to the threshold is calm enough.
    if (level >= finest_ || r.x1 - r.x0 < 2 || r.y1 - r.y0 < 2 || sigma <= threshold_) {
      out.push_back({r.x0, r.y0, r.x1, r.y1, s.sumR / count, s.sumG / count, s.sumB / count, s.sumA / count});
      return;
    }
    walk(2 * cx, 2 * cy, level + 1, out);
    walk(2 * cx + 1, 2 * cy, level + 1, out);
    walk(2 * cx, 2 * cy + 1, level + 1, out);
    walk(2 * cx + 1, 2 * cy + 1, level + 1, out);
  }

  int width_;
  int height_;
  int finest_;
  double threshold_;
  std::vector<std::vector<QuadtreeCellStats>> levels_;
};

// Writes N samples of `value` into pixels [x0, x1) of row `row` of a tile.
template <int N>
void fillTileRow(float* tile, int row, int x0, int x1, const float* value) {
  float* p = tile + tileOffset(x0, row, N);
  for (int x = x0; x < x1; ++x, p += N) {
#pragma GCC unroll 4
    for (int c = 0; c < N; ++c) p[c] = value[c];
  }
}

// The part of a leaf inside one output tile: its mean, and with `outline`
// the leaf's one-pixel border (which lies inside the leaf's own rectangle).
template <int N>
void paintLeafInTile(const QuadtreeLeaf& leaf, const TileSpan& tile, const float* outline) {
  // Tile-relative rectangle of the leaf, clipped to the tile.
  const int x0 = leaf.x0 - tile.x0;
  const int y0 = leaf.y0 - tile.y0;
  const int x1 = leaf.x1 - tile.x0;
  const int y1 = leaf.y1 - tile.y0;
  const int cx0 = std::max(x0, 0);
  const int cy0 = std::max(y0, 0);
  const int cx1 = std::min(x1, tile.columns);
  const int cy1 = std::min(y1, tile.rows);
  const float mean[4] = {static_cast<float>(leaf.meanR), static_cast<float>(leaf.meanG), static_cast<float>(leaf.meanB),
                         static_cast<float>(leaf.meanA)};
  for (int y = cy0; y < cy1; ++y) fillTileRow<N>(tile.out, y, cx0, cx1, mean);
  if (outline == nullptr) return;
  if (y0 >= cy0 && y0 < cy1) fillTileRow<N>(tile.out, y0, cx0, cx1, outline);
  if (y1 - 1 >= cy0 && y1 - 1 < cy1) fillTileRow<N>(tile.out, y1 - 1, cx0, cx1, outline);
  for (int y = cy0; y < cy1; ++y) {
    if (x0 >= cx0 && x0 < cx1) fillTileRow<N>(tile.out, y, x0, x0 + 1, outline);
    if (x1 - 1 >= cx0 && x1 - 1 < cx1) fillTileRow<N>(tile.out, y, x1 - 1, x1, outline);
  }
}

class QuadtreeNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double threshold = std::get<double>(ctx.param("threshold"));
    const long long maxDepth = std::get<long long>(ctx.param("maxDepth"));
    const bool showGrid = std::get<bool>(ctx.param("showGrid"));
    const core::Color grid = std::get<core::Color>(ctx.param("gridColor"));
    const core::ImageBuffer* src = transformInput(ctx);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    const int channels = src->desc.channels;
    std::optional<core::ImageBuffer> out = makeTransformOutput(ctx, descriptor(), *src, w, h, 0);
    if (!out) return;

    // Stored depths beyond the panel's range are held to it, so the finest
    // level (4^depth cells) stays allocatable.
    const int depth = static_cast<int>(std::clamp<long long>(maxDepth, 1, kMaxDepth));
    QuadtreeBuilder tree(w, h, std::min(depth, levelOfSinglePixels(w, h)),
                         static_cast<double>(static_cast<float>(threshold)));
    tree.fill(ctx, *src);
    const std::vector<QuadtreeLeaf> leaves = tree.leaves();

    // Painted tile by tile, so a large calm leaf spreads over the workers:
    // each tile lists the leaves that reach into it, and those write disjoint
    // pixels of it. Every tile is taken (and its hash cleared) once.
    const int across = out->tilesAcross();
    std::vector<std::vector<std::uint32_t>> byTile(out->tiles.size());
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      const QuadtreeLeaf& leaf = leaves[i];
      for (int ty = leaf.y0 / core::kTileSize; ty <= (leaf.y1 - 1) / core::kTileSize; ++ty) {
        for (int tx = leaf.x0 / core::kTileSize; tx <= (leaf.x1 - 1) / core::kTileSize; ++tx) {
          byTile[static_cast<std::size_t>(ty) * static_cast<std::size_t>(across) + static_cast<std::size_t>(tx)]
              .push_back(static_cast<std::uint32_t>(i));
        }
      }
    }
    const float outline[4] = {grid.r, grid.g, grid.b, grid.a};
    withChannelCount(channels, [&](auto count) {
      constexpr int N = decltype(count)::value;
      if constexpr (N > 0) {
        forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
          for (const std::uint32_t i : byTile[tile.index]) paintLeafInTile<N>(leaves[i], tile, showGrid ? outline : nullptr);
        });
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerQuadtreeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.filter.quadtree", "Quadtree-Mosaik",
      "Teilt das Bild rekursiv in Quadranten: fein, wo viel Kontrast ist, grob in ruhigen Flächen. Jede Endzelle "
      "erhält ihre Durchschnittsfarbe (Mosaik-Look). Die Vorschau kann vom Vollbild abweichen.");
  d.category = "Filter";
  d.params = {floatParamSpec("threshold", "Schwellenwert", 0.05, 0.0, 0.5, "slider"),
              intParamSpec("maxDepth", "Max. Tiefe", 6, 1, kMaxDepth, "spinbox"),
              boolParamSpec("showGrid", "Raster anzeigen", false),
              colourParamSpec("gridColor", "Rasterfarbe", {0.0f, 0.0f, 0.0f, 1.0f})};
  return registry.registerNode(d, runtime::makeNodeFactory<QuadtreeNode>(d));
}

}  // namespace velto::nodes::detail
