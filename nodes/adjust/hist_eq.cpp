// velto.adjust.histeq: the lightness spread over the full range by one tone
// curve for the whole image or by contrast-limited adaptive equalisation over
// a grid of cells (CLAHE); a* and b* stay, the result is blended with the
// input's lightness by a strength.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "nodes/adjust/adjust_nodes.h"
#include "nodes/adjust/lab_lightness.h"
#include "nodes/adjust/tile_statistics.h"
#include "nodes/common/adjust_node.h"

namespace velto::nodes::detail {

namespace {

constexpr int kGlobalBins = 1024;
constexpr int kCellBins = 256;
// The grid the engine's range of "tiles" allows; a hand-built context gets the
// same bound, so the cell tables stay small.
constexpr int kMaxGrid = 16;

// The equalising tone table of a histogram of `bins` counts: the cumulative
// count above its first non-zero value, over the count that lies above that
// value; where nothing lies above it (one occupied bin), the bin centre.
void equalisationTable(const std::uint64_t* h, int bins, float* table) {
  std::uint64_t total = 0;
  for (int i = 0; i < bins; ++i) total += h[i];
  if (total == 0) {
    std::fill(table, table + bins, 0.0f);
    return;
  }
  std::uint64_t c = 0;
  std::uint64_t cdfMin = 0;
  for (int i = 0; i < bins; ++i) {
    c += h[i];
    if (cdfMin == 0) cdfMin = c;
    const double denominator = static_cast<double>(total) - static_cast<double>(cdfMin);
    table[i] = denominator > 0.0 ? static_cast<float>(static_cast<double>(c - cdfMin) / denominator)
                                 : static_cast<float>((i + 0.5) / bins);
  }
}

// One more in counts[at[x]] for each of the n places: four at a time, as
// the loop's own steps cost as much as the counting.
void countPlaces(std::uint64_t* counts, const std::int32_t* at, int n) {
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    ++counts[at[x]];
    ++counts[at[x + 1]];
    ++counts[at[x + 2]];
    ++counts[at[x + 3]];
  }
  for (; x < n; ++x) ++counts[at[x]];
}

// The global tone table: the equalisation of the lightness histogram of the
// whole image in 1024 bins.
std::vector<float> globalTable(runtime::EvalContext& ctx, const core::ImageBuffer& image) {
  std::vector<std::uint64_t> h(kGlobalBins, 0);
  for (const std::vector<std::uint64_t>& partial :
       lightnessBinPartials<kGlobalBins>(
           ctx, image, h, [](std::vector<std::uint64_t>& counts, const TileRegion& tile, int, const std::int32_t* bins) {
             countPlaces(counts.data(), bins, tile.columns);
           })) {
    addCounts(h, partial);
  }
  std::vector<float> table(kGlobalBins);
  equalisationTable(h.data(), kGlobalBins, table.data());
  return table;
}

// Where a pixel row or column falls between the cell centres: the two cells
// it blends and the weight of the second.
struct CellBlend {
  int first;
  int second;
  float weight;
};

CellBlend cellBlend(int position, int cellSize, int grid) {
  const float f = static_cast<float>(position) / static_cast<float>(cellSize) - 0.5f;
  const float lower = std::floor(f);
  float w = f - lower;
  w = clampToUnit(w);
  const int c0 = static_cast<int>(lower);  // position and cell size fit an int, so does the floor
  return {std::clamp(c0, 0, grid - 1), std::clamp(c0 + 1, 0, grid - 1), w};
}

// The CLAHE cells of an image: grid x grid cells of cellW x cellH pixels,
// each with a 256-entry tone table (cell row-major). A pixel row blends two
// rows of cells, the same or neighbours: for each such pair the entries of
// the two tables side by side (entry i of the upper table, then of the lower
// one), so one load brings both. Per image column, the two cells it blends
// (as the offsets of their entries within a row of cells) and the weight of
// the second, side by side so eight columns load at once.
struct ClaheCells {
  int grid = 2;
  int cellW = 1;
  int cellH = 1;
  std::vector<float> rowPairs;  // [first row * 2 + (second row − first row)][cell * 256 + bin][upper, lower]
  std::vector<std::int32_t> firstColumn;
  std::vector<std::int32_t> secondColumn;
  std::vector<float> columnWeight;

  // Where the entries of the rows of cells `first` and `second` start.
  std::size_t rowPairStart(int first, int second) const {
    const auto pair = static_cast<std::size_t>(first * 2 + (second - first));
    return pair * static_cast<std::size_t>(grid) * kCellBins * 2;
  }
};

ClaheCells claheCells(runtime::EvalContext& ctx, const core::ImageBuffer& image, int tiles, double clipLimit) {
  ClaheCells cells;
  cells.grid = std::clamp(tiles, 2, kMaxGrid);
  const int grid = cells.grid;
  cells.cellW = std::max(1, (image.desc.width + grid - 1) / grid);
  cells.cellH = std::max(1, (image.desc.height + grid - 1) / grid);
  const int cellW = cells.cellW;
  const int cellH = cells.cellH;
  const auto count = static_cast<std::size_t>(grid) * static_cast<std::size_t>(grid);

  // Counts per cell and bin, cell-major; one partial per range of the loop.
  std::vector<std::uint64_t> h(count * kCellBins, 0);
  // Where each image column's counts start within its row of cells.
  std::vector<std::int32_t> columnStart(static_cast<std::size_t>(std::max(image.desc.width, 0)));
  for (std::size_t x = 0; x < columnStart.size(); ++x) {
    columnStart[x] = std::min(static_cast<int>(x) / cellW, grid - 1) * kCellBins;
  }
  for (const std::vector<std::uint64_t>& partial : lightnessBinPartials<kCellBins>(
           ctx, image, h,
           [&](std::vector<std::uint64_t>& counts, const TileRegion& tile, int y, const std::int32_t* bins) {
             const int row = std::min((tile.y0 + y) / cellH, grid - 1);
             std::uint64_t* rowCounts = counts.data() + static_cast<std::size_t>(row * grid) * kCellBins;
             const std::int32_t* starts = columnStart.data() + tile.x0;
             std::int32_t at[core::kTileSize];
             for (int x = 0; x < tile.columns; ++x) at[x] = starts[x] + bins[x];
             countPlaces(rowCounts, at, tile.columns);
           })) {
    addCounts(h, partial);
  }

  const auto width = static_cast<std::size_t>(std::max(image.desc.width, 0));
  cells.firstColumn.resize(width);
  cells.secondColumn.resize(width);
  cells.columnWeight.resize(width);
  for (std::size_t x = 0; x < width; ++x) {
    const CellBlend blend = cellBlend(static_cast<int>(x), cellW, grid);
    cells.firstColumn[x] = blend.first * kCellBins;
    cells.secondColumn[x] = blend.second * kCellBins;
    cells.columnWeight[x] = blend.weight;
  }

  std::vector<float> tables(count * kCellBins);
  for (std::size_t cell = 0; cell < count; ++cell) {
    std::uint64_t* counts = h.data() + cell * kCellBins;
    float* table = tables.data() + cell * kCellBins;
    std::uint64_t total = 0;
    for (int i = 0; i < kCellBins; ++i) total += counts[i];
    if (total == 0) {
      // A cell beyond a narrow image's edge: its neighbours blend towards
      // the unchanged lightness instead of towards black.
      for (int i = 0; i < kCellBins; ++i) table[i] = static_cast<float>((i + 0.5) / kCellBins);
      continue;
    }
    double limitValue = clipLimit * (static_cast<double>(total) / kCellBins);
    if (!(limitValue >= 1.0)) limitValue = 1.0;
    limitValue = std::min(limitValue, static_cast<double>(total));  // a limit above the total clips nothing
    const auto limit = static_cast<std::uint64_t>(limitValue);
    std::uint64_t excess = 0;
    for (int i = 0; i < kCellBins; ++i) {
      if (counts[i] > limit) {
        excess += counts[i] - limit;
        counts[i] = limit;
      }
    }
    for (std::uint64_t i = 0; i < kCellBins; ++i) counts[i] += excess * (i + 1) / kCellBins - excess * i / kCellBins;
    equalisationTable(counts, kCellBins, table);
  }

  const std::size_t rowEntries = static_cast<std::size_t>(grid) * kCellBins;
  cells.rowPairs.assign(2 * static_cast<std::size_t>(grid) * rowEntries * 2, 0.0f);
  for (int first = 0; first < grid; ++first) {
    for (int second = first; second <= std::min(first + 1, grid - 1); ++second) {
      const float* upper = tables.data() + static_cast<std::size_t>(first) * rowEntries;
      const float* lower = tables.data() + static_cast<std::size_t>(second) * rowEntries;
      float* pairs = cells.rowPairs.data() + cells.rowPairStart(first, second);
      for (std::size_t i = 0; i < rowEntries; ++i) {
        pairs[2 * i] = upper[i];
        pairs[2 * i + 1] = lower[i];
      }
    }
  }
  return cells;
}

// The new lightness of a row from the four cell tables around each pixel:
// each pair of neighbouring columns blended first, then the two rows.
struct ClaheRow {
  const ClaheCells* cells;

  void operator()(const TileSpan& tile, int y, const float* lightness, float* newL) const {
    const CellBlend rows = cellBlend(tile.y0 + y, cells->cellH, cells->grid);
    const float* pairs = cells->rowPairs.data() + cells->rowPairStart(rows.first, rows.second);
    const auto x0 = static_cast<std::size_t>(tile.x0);
    const std::int32_t* first = cells->firstColumn.data() + x0;
    const std::int32_t* second = cells->secondColumn.data() + x0;
    const float* weight = cells->columnWeight.data() + x0;
    int x = 0;
#if defined(__AVX2__)
    // The same steps on eight pixels, each upper and lower entry gathered as
    // one pair. The pairs of pixels 0 to 3 and 4 to 7 come apart into lanes
    // ordered 0 1 4 5 2 3 6 7, the order the weights are put in and the
    // result is put back from.
    const __m256 rowWeight = _mm256_set1_ps(rows.weight);
    const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    const auto* pairBits = reinterpret_cast<const double*>(pairs);
    for (; x + 8 <= tile.columns; x += 8) {
      __m256 scaled = _mm256_mul_ps(_mm256_loadu_ps(lightness + x), _mm256_set1_ps(kCellBins));
      scaled = _mm256_and_ps(scaled, _mm256_cmp_ps(scaled, _mm256_setzero_ps(), _CMP_GE_OQ));  // negative and NaN
      scaled = _mm256_min_ps(scaled, _mm256_set1_ps(kCellBins - 1));
      const __m256i bin = _mm256_cvttps_epi32(scaled);
      const __m256i a = _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + x)), bin);
      const __m256i b = _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + x)), bin);
      const __m256 a0 = lab_lanes::gatherPairs(pairBits, _mm256_castsi256_si128(a));
      const __m256 a1 = lab_lanes::gatherPairs(pairBits, _mm256_extracti128_si256(a, 1));
      const __m256 b0 = lab_lanes::gatherPairs(pairBits, _mm256_castsi256_si128(b));
      const __m256 b1 = lab_lanes::gatherPairs(pairBits, _mm256_extracti128_si256(b, 1));
      const __m256 upperA = _mm256_shuffle_ps(a0, a1, 0x88);
      const __m256 lowerA = _mm256_shuffle_ps(a0, a1, 0xdd);
      const __m256 upperB = _mm256_shuffle_ps(b0, b1, 0x88);
      const __m256 lowerB = _mm256_shuffle_ps(b0, b1, 0xdd);
      const __m256 w = _mm256_permutevar8x32_ps(_mm256_loadu_ps(weight + x), order);
      const __m256 upper = _mm256_add_ps(upperA, _mm256_mul_ps(_mm256_sub_ps(upperB, upperA), w));
      const __m256 lower = _mm256_add_ps(lowerA, _mm256_mul_ps(_mm256_sub_ps(lowerB, lowerA), w));
      const __m256 blended = _mm256_add_ps(upper, _mm256_mul_ps(_mm256_sub_ps(lower, upper), rowWeight));
      _mm256_storeu_ps(newL + x, _mm256_permutevar8x32_ps(blended, order));
    }
#endif
    for (; x < tile.columns; ++x) {
      const int bin = histogramBin(lightness[x], kCellBins, kCellBins);
      const float* a = pairs + 2 * static_cast<std::size_t>(first[x] + bin);
      const float* b = pairs + 2 * static_cast<std::size_t>(second[x] + bin);
      const float upper = a[0] + (b[0] - a[0]) * weight[x];
      const float lower = a[1] + (b[1] - a[1]) * weight[x];
      newL[x] = upper + (lower - upper) * rows.weight;
    }
  }
};

}  // namespace

class HistEqNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long mode = paramIndex(ctx, "mode");
    const long long tiles = paramIndex(ctx, "tiles");
    const double clipLimit = paramDouble(ctx, "clipLimit");
    const float strength = paramStrength(ctx);
    if (!(strength > 0.0f)) return passInputThrough(ctx);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    if (mode == 1) {
      const ClaheCells cells =
          claheCells(ctx, *src, static_cast<int>(std::clamp(tiles, 2LL, static_cast<long long>(kMaxGrid))), clipLimit);
      blendLightness(ctx, *src, *out, strength, ClaheRow{&cells});
    } else {
      const std::vector<float> table = globalTable(ctx, *src);
      const float* t = table.data();
      blendLightness(ctx, *src, *out, strength, [t](const TileSpan& tile, int, const float* lightness, float* newL) {
        for (int x = 0; x < tile.columns; ++x) newL[x] = tableLookup(t, kGlobalBins, lightness[x]);
      });
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

bool registerHistEqNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerAdjustNode<HistEqNode>(
      registry, types, "velto.adjust.histeq", "Histogrammausgleich",
      "Gleicht die Helligkeitsverteilung eines Bilds aus (global oder lokal per CLAHE), ohne die Farben zu verändern. "
      "Bringt flau wirkende Bilder mit wenig genutztem Kontrastumfang auf volle Bandbreite.",
      {{.key = "mode", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
        .enumLabels = {"Global", "CLAHE"}},
       {.key = "tiles", .label = "Kacheln", .kind = runtime::ParamKind::Int, .defaultValue = 8LL, .min = 2LL,
        .max = 16LL, .uiHint = "slider"},
       adjustSlider("clipLimit", "Clip-Limit", 2.5, 1.0, 10.0), adjustSlider("strength", "Stärke", 1.0, 0.0, 1.0)});
}

}  // namespace velto::nodes::detail
