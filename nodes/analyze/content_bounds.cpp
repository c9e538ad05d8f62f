// velto.analyze.bounds: the rectangle the content of an image or mask
// occupies, as crop values in full-resolution pixels, whether anything was
// found, and the content mask it worked on.
#include "nodes/analyze/content_bounds.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/fresh_vector.h"
#include "nodes/analyze/analyze_nodes.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

namespace {

// max(1, ceil(fraction * span)) as a count; NaN and negative fractions need 1.
std::uint64_t neededCount(double fraction, long long span) {
  // Rounding up makes the share a true minimum: 0.02 of 1080 pixels is 21.6, so 22 are needed.
  const double need = std::ceil(fraction * static_cast<double>(span));
  // The floor of 1 keeps a line without any content pixel from qualifying, even at a fraction of
  // 0.
  if (!(need >= 1.0)) return 1;
  // Capped before the cast, since converting a double that the integer type cannot hold is
  // undefined.
  return need >= 1e18 ? std::uint64_t{1000000000000000000ULL} : static_cast<std::uint64_t>(need);
}

// max(1, ceil(fraction * length)) as a gap width in flags.
int gapWidth(double fraction, int length) {
  // The width is exclusive when used: 0.02 of 1080 gives 22, so gaps of up to 21 flags are
  // bridged. A result of 1 bridges nothing, because a gap is at least one flag wide.
  const double gap = std::ceil(fraction * length);
  if (!(gap >= 1.0)) return 1;
  return gap >= 2147483647.0 ? 2147483647 : static_cast<int>(gap);
}

}  // namespace

// Returns inclusive first and last indices, or {-1, -1} for none. Search 0 spans the outermost set
// flags and ignores gaps; other values take the run through the middle. For flags 0 1 1 0 1 1 0 0
// 1, search 0 gives {1, 8}. Search 1 with minGap 2 bridges the single gap at 3 but not the double
// one at 6, and gives {1, 5}.
ContentRun findContentRun(std::vector<bool> const& flags, int n, long long search, int minGap) {
  if (n < 1 || flags.size() < static_cast<std::size_t>(n)) return {-1, -1};
  if (search == 0) {
    int first = -1, last = -1;
    for (int i = 0; i < n; ++i) {
      if (flags[static_cast<std::size_t>(i)]) {
        if (first < 0) first = i;
        last = i;
      }
    }
    return {first, last};
  }
  // Bridging overwrites flags, so it works on a copy cut to the first n.
  std::vector<bool> f(flags.begin(), flags.begin() + n);
  for (int i = 0; i < n;) {
    if (f[static_cast<std::size_t>(i)]) {
      ++i;
      continue;
    }
    int end = i;
    while (end < n && !f[static_cast<std::size_t>(end)]) ++end;
    // A gap bounded by set flags on both sides, narrower than minGap, is bridged.
    if (i > 0 && end < n && end - i < minGap) std::fill(f.begin() + i, f.begin() + end, true);
    i = end;
  }
  // For an even n this is the right one of the two middle flags. It is tested after bridging, so a
  // narrow gap across the middle does not lose the run.
  const int c = n / 2;
  if (!f[static_cast<std::size_t>(c)]) return {-1, -1};
  int first = c, last = c;
  while (first > 0 && f[static_cast<std::size_t>(first - 1)]) --first;
  while (last + 1 < n && f[static_cast<std::size_t>(last + 1)]) ++last;
  return {first, last};
}

// Both row bounds are inclusive. The mask bytes are summed, not tested, so they must be 0 or 1 for
// the sums to be pixel counts. An empty row range leaves every count at 0, below the minimum need
// of 1, and finds nothing.
ContentRun findContentColumns(double minCoverage, std::uint8_t const* mask, int width, int rowStart, int rowEnd,
                              long long search, int minGap) {
  if (width < 1) return {-1, -1};
  const auto w = static_cast<std::size_t>(width);
  std::vector<std::uint32_t> count(w, 0);
  // Counting all columns side by side, row after row, reads the mask in memory order.
  for (int y = rowStart; y <= rowEnd; ++y) {
    std::uint8_t const* __restrict row = mask + static_cast<std::size_t>(y) * w;
    std::uint32_t* __restrict c = count.data();
    for (std::size_t x = 0; x < w; ++x) c[x] += row[x];
  }
  // The share refers to the rows examined, not to the image height: 0.02 of 540 rows needs 11
  // pixels.
  const std::uint64_t need = neededCount(minCoverage, static_cast<long long>(rowEnd) - rowStart + 1);
  std::vector<bool> flags(w);
  for (std::size_t x = 0; x < w; ++x) flags[x] = count[x] >= need;
  return findContentRun(flags, width, search, minGap);
}

// Counterpart of findContentColumns(): colStart and colEnd are inclusive, and the required share
// is taken of that column span, so narrowing the columns lowers the count a row needs.
ContentRun findContentRows(double minCoverage, std::uint8_t const* mask, int width, int height, int colStart,
                           int colEnd, long long search, int minGap) {
  if (height < 1) return {-1, -1};
  const std::uint64_t need = neededCount(minCoverage, static_cast<long long>(colEnd) - colStart + 1);
  std::vector<bool> flags(static_cast<std::size_t>(height), false);
  // An empty column range leaves all flags unset, so no run is found.
  if (colEnd >= colStart) {
    for (int y = 0; y < height; ++y) {
      std::uint8_t const* __restrict row = mask + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
      std::uint64_t sum = 0;
      for (int x = colStart; x <= colEnd; ++x) sum += row[x];
      flags[static_cast<std::size_t>(y)] = sum >= need;
    }
  }
  return findContentRun(flags, height, search, minGap);
}

namespace {

// Builds a mask of 0 and 1 bytes, then reduces it to a column run and a row run. In absolute mode
// the tiles are thresholded directly; in relative mode they first fill a luminance plane, from
// which a coarse grid of local maxima supplies the reference for each pixel.
class ContentBoundsNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    const long long content = std::get<long long>(ctx.param("content"));
    const auto threshold = static_cast<float>(std::get<double>(ctx.param("threshold")));
    const double minCoverage = std::get<double>(ctx.param("minCoverage"));
    const long long search = std::get<long long>(ctx.param("search"));
    const double minGap = std::get<double>(ctx.param("minGap"));
    const bool relative = std::get<bool>(ctx.param("relative"));
    const double window = std::get<double>(ctx.param("window"));
    const double darkFactor = std::get<double>(ctx.param("darkFactor"));

    const int width = image->desc.width;
    const int height = image->desc.height;
    // Negative sizes are clamped before the conversion, which would otherwise turn them into huge
    // unsigned values.
    const std::size_t w = static_cast<std::size_t>(std::max(width, 0));
    const std::size_t n = w * static_cast<std::size_t>(std::max(height, 0));

    // Value plane: the sRGB-view luminance, needed in the relative mode only
    // (without it the mask is made straight from the tiles below).
    std::vector<float> value;
    if (relative) value = core::freshVector<float>(n);
    std::vector<std::uint8_t> mask = core::freshVector<std::uint8_t>(n);
    if (!relative && (image->desc.channels < 1 || image->desc.channels > 4)) {
      // No samples to read: every value counts as 0.
      std::fill(mask.begin(), mask.end(), content == 1 ? 0.0f < threshold : 0.0f >= threshold);
    }
    withChannelCount(image->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) {
        ctx.parallelFor(tileCount(*image), [&](std::size_t begin, std::size_t end) {
          for (std::size_t t = begin; t < end; ++t) {
            const TileRegion tile = tileRegion(*image, t);
            for (int y = 0; y < tile.rows; ++y) {
              float const* row = tile.data + tileOffset(0, y, N);
              // Index of the tile row in the row-major planes. Tiles cover separate pixels, so the
              // parallel ranges write without locking.
              const std::size_t at = static_cast<std::size_t>(tile.y0 + y) * w + static_cast<std::size_t>(tile.x0);
              if (relative) {
                float* out = value.data() + at;
                for (int x = 0; x < tile.columns; ++x) {
                  const Rgba v = readRgba<N>(row + static_cast<std::size_t>(x) * N);
                  out[x] = srgbViewLuminance(v.r, v.g, v.b);
                }
                continue;
              }
              std::uint8_t* out = mask.data() + at;
              for (int x = 0; x < tile.columns; ++x) {
                const Rgba v = readRgba<N>(row + static_cast<std::size_t>(x) * N);
                // This mode compares the threshold with linear luminance, whereas the relative
                // mode works on sRGB-view values; the same threshold therefore selects different
                // tones in the two modes.
                const float l = linearLuminance(v.r, v.g, v.b);
                out[x] = content == 1 ? l < threshold : l >= threshold;
              }
            }
          }
        });
      }
    });

    // Side of a grid cell, as a share of the longer edge. At 3000 x 2000 and 0.01 it is 30 pixels,
    // giving 100 x 67 cells. Results below 3 use 2, and the upper cap keeps the cast in range.
    const double winD = std::round(window * static_cast<double>(std::max(width, height)));
    const int win = winD >= 3.0 ? static_cast<int>(std::min(winD, 1e9)) : 2;
    // Division rounded up so that a partial cell at the edge gets its own entry; the sum is formed
    // in long long because it could exceed int.
    const int cellsX = std::max(1, static_cast<int>((static_cast<long long>(width) + win - 1) / win));
    const int cellsY = std::max(1, static_cast<int>((static_cast<long long>(height) + win - 1) / win));
    std::vector<float> grid;
    if (relative) {
      // A cell that stays at 0 has held no usable value above 0; the mask loop relies on that to
      // detect a missing reference.
      grid.assign(static_cast<std::size_t>(cellsX) * static_cast<std::size_t>(cellsY), 0.0f);
      for (int y = 0; y < height; ++y) {
        float const* row = value.data() + static_cast<std::size_t>(y) * w;
        float* cells = grid.data() + static_cast<std::size_t>(y / win) * static_cast<std::size_t>(cellsX);
        for (int x = 0; x < width; ++x) {
          const float v = row[x];
          // Saturated white (and NaN) stays out of the local maxima.
          if (v < 0.999f) cells[x / win] = std::max(cells[x / win], v);
        }
      }
    }
    // Brightest unsaturated value of the whole image, or 1 if there is none, so that darkLevel
    // keeps a usable scale.
    float brightest = 0.0f;
    for (float g : grid) brightest = std::max(brightest, g);
    if (!(brightest > 0.0f)) brightest = 1.0f;
    const float darkLevel = brightest * static_cast<float>(darkFactor);

    if (relative) {
      // Runs only after the grid is complete. From here the grid is only read, and each row writes
      // its own mask bytes.
      ctx.parallelFor(static_cast<std::size_t>(std::max(height, 0)), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
          float const* row = value.data() + y * w;
          std::uint8_t* out = mask.data() + y * w;
          const int cy = static_cast<int>(y) / win;
          // The 3 x 3 cells around the pixel's cell, cut off at the grid's edge, so that a pixel
          // near a cell border also sees the light beyond it.
          const int r0 = std::max(cy - 1, 0), r1 = std::min(cy + 1, cellsY - 1);
          for (std::size_t x = 0; x < w; ++x) {
            const int cx = static_cast<int>(x) / win;
            const int c0 = std::max(cx - 1, 0), c1 = std::min(cx + 1, cellsX - 1);
            float localMax = 0.0f;
            for (int r = r0; r <= r1; ++r) {
              for (int c = c0; c <= c1; ++c) {
                localMax = std::max(localMax, grid[static_cast<std::size_t>(r) * static_cast<std::size_t>(cellsX) +
                                                   static_cast<std::size_t>(c)]);
              }
            }
            const float v = row[x];
            const float ref = threshold * (localMax > 0.0f ? localMax : 1.0f);
            // Either test suffices. With threshold 0.5, a local maximum of 0.8, a brightest value
            // of 0.9 and darkFactor 0.85, the limits are 0.4 and 0.765: a value of 0.6 passes the
            // local limit but is still dark by the global one.
            const bool dark = v < ref || v < darkLevel;
            // Near-white pixels are excluded for both content kinds, so they do not become content
            // when bright content is sought.
            out[x] = v >= 0.999f ? 0 : content == 1 ? dark : !dark;
          }
        }
      });
    }
    // Swapping with an empty vector releases the plane's memory before the mask image is made;
    // clear() would keep the capacity.
    std::vector<float>().swap(value);

    const int gapX = gapWidth(minGap, width);
    const int gapY = gapWidth(minGap, height);
    ContentRun cols{-1, -1}, rows{-1, -1};
    if (width >= 1 && height >= 1) {
      if (search == 0) {
        // The bounding box needs no order: each axis is measured over the full extent of the
        // other.
        cols = findContentColumns(minCoverage, mask.data(), width, 0, height - 1, 0, gapX);
        rows = findContentRows(minCoverage, mask.data(), width, height, 0, width - 1, 0, gapY);
      } else {
        // Columns are first sought in the middle half of the rows, for example 25 to 74 of 100, so
        // that borders above and below weigh less. The rows are then measured within those
        // columns.
        const int r0 = height / 4;
        const int r1 = std::max(r0, height - 1 - r0);
        cols = findContentColumns(minCoverage, mask.data(), width, r0, r1, search, gapX);
        if (cols.first >= 0) rows = findContentRows(minCoverage, mask.data(), width, height, cols.first, cols.second, search, gapY);
        if (rows.first >= 0) {
          // Second column pass, now over the rows found, so that the coverage share refers to the
          // content's real height.
          cols = findContentColumns(minCoverage, mask.data(), width, rows.first, rows.second, search, gapX);
        } else {
          cols = {-1, -1};
        }
        // The second pass can come back empty; the rows are then dropped too, so that a half-found
        // rectangle is not reported.
        if (cols.first < 0) rows = {-1, -1};
      }
    }
    const bool found = cols.first >= 0 && rows.first >= 0;
    const double s = static_cast<double>(ctx.renderScale());
    // Without content the rectangle is the whole image, so a crop fed from it removes nothing.
    // Dividing by the render scale converts to full-resolution pixels.
    double x = 0.0, y = 0.0, outW = std::round(width / s), outH = std::round(height / s);
    if (found) {
      x = std::round(cols.first / s);
      y = std::round(rows.first / s);
      // The run is inclusive, hence the + 1. At scale 0.5, columns 10 to 59 give x 20 and width
      // 100. The minimum of 1 keeps a thin run from rounding to nothing.
      outW = std::max(1.0, std::round((cols.second - cols.first + 1) / s));
      outH = std::max(1.0, std::round((rows.second - rows.first + 1) / s));
    }
    setTypedOutput(ctx, descriptor(), 0, x);
    setTypedOutput(ctx, descriptor(), 1, y);
    setTypedOutput(ctx, descriptor(), 2, outW);
    setTypedOutput(ctx, descriptor(), 3, outH);
    setTypedOutput(ctx, descriptor(), 4, found);
    std::optional<core::ImageBuffer> maskImage = byteMaskImage(ctx, descriptor(), mask, width, height);
    // Set only if a buffer was obtained; the numeric outputs above do not depend on it.
    if (maskImage) setTypedOutput(ctx, descriptor(), 5, std::move(*maskImage));
  }
};

}  // namespace

bool registerContentBoundsNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeAnalyzeNode(
      types, "velto.analyze.bounds", "Inhaltsgrenzen",
      "Findet das Rechteck, das der Inhalt in Maske oder Bild einnimmt, und liefert X, Y, Breite und Höhe als "
      "Steuerwerte für Zuschneiden. Damit lassen sich etwa Filmränder automatisch abschneiden.");
  d.version = {0, 2, 0};
  // The order matches output indices 0 to 5 in evaluate().
  d.outputs = {{"x", types.scalar.id, false},     {"y", types.scalar.id, false},
               {"width", types.scalar.id, false}, {"height", types.scalar.id, false},
               {"found", types.boolean.id, false}, {"mask", types.image.id, false}};
  // The keys and value types must match the lookups in evaluate(). The label order matters as
  // well: content 1 means dark, and search 0 means the whole image.
  d.params = {
      analyzeEnum("content", "Inhalt ist", {"Hell (≥ Schwellenwert)", "Dunkel (< Schwellenwert)"}),
      analyzeFloat("threshold", "Schwellenwert", 0.5, 0.0, 1.0),
      analyzeFloat("minCoverage", "Mindestanteil", 0.02, 0.0, 1.0),
      analyzeEnum("search", "Suche",
                  {"Ganzes Bild (Begrenzungsrahmen)", "Um die Bildmitte (bis zum ersten Steg)"}),
      analyzeFloat("minGap", "Mindestlücke", 0.02, 0.0, 0.5),
      runtime::ParamSpec{.key = "relative",
                         .label = "Relativ zum lokalen Maximum",
                         .kind = runtime::ParamKind::Bool,
                         .defaultValue = false},
      analyzeFloat("window", "Fenster (Anteil der langen Kante)", 0.01, 0.002, 0.1),
      analyzeFloat("darkFactor", "Sicher Inhalt unter (× hellste Stelle)", 0.85, 0.0, 1.0),
  };
  return registerAnalyzeNode<ContentBoundsNode>(registry, d);
}

}  // namespace velto::nodes::detail
