// velto.filter.quantize: reduces an image to a palette of at most `colors`
// colours built from the image itself (Median-Cut over a 32 x 32 x 32
// histogram, K-Means refinement of that palette, or an Octree over 8-bit
// levels) and maps every pixel to it, plainly, with serpentine
// Floyd-Steinberg error diffusion or with ordered Bayer dithering between the
// two nearest colours. Only the first three channels are quantised. Every
// choice is made in a fixed order, so repeated runs give the same picture.
#include "nodes/restoration/quantize.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/compute_context.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/restoration/colour_samples.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

using PaletteColour = std::array<float, 3>;

// The histogram index is r * 1024 + g * 32 + b. The 1024 and 32 are written out where bins are
// filled and decoded, so a change to the axis size has to reach those places and kBinCount
// together.
constexpr int kBinsPerAxis = 32;
constexpr std::size_t kBinCount = 32768;
// Tiles whose private histograms are filled at once before they are added up
// in tile order: bounds the memory of the private histograms.
constexpr std::size_t kHistogramBatch = 16;

// One histogram bin; its coordinates follow from its index.
struct HistogramBin {
  // The sums hold the pixels' own colours, not bin centres, so sum / count is the true mean of
  // what fell into the bin.
  double count = 0.0;
  double sumR = 0.0;
  double sumG = 0.0;
  double sumB = 0.0;
};

// A non-empty bin of the merged histogram.
struct HistogramEntry {
  // Above 0 in the entries histogramEntries returns; refineKMeans divides by it without checking.
  double count = 0.0;
  double sumR = 0.0;
  double sumG = 0.0;
  double sumB = 0.0;
  // Bin coordinates in r, g, b order, each 0 to 31; medianCut measures and sorts along them.
  std::array<std::int32_t, 3> bin{};
};

// A group of histogram entries that medianCut will turn into one palette colour. The entries are
// indices into the histogram list, and each index belongs to exactly one box at a time.
struct ColorBox {
  std::vector<std::int32_t> entries;
  // Number of pixels in the box, the sum of its entries' counts.
  double weight = 0.0;
  // Smallest entry index in the box. Boxes share no entries, so it is unique to each and settles
  // ties in weight.
  std::int32_t minEntry = 0;
};

// 0.5 scales to 16 and gives bin 16; 1.0 scales to 32 and is held at bin 31. Both range tests come
// before the cast because converting NaN or an out-of-range float to int is undefined.
inline int binOf(float v) {
  const float scaled = v * static_cast<float>(kBinsPerAxis);
  // NaN and negative values fall into bin 0, values from 31/32 on into bin 31.
  if (!(scaled >= 1.0f)) return 0;
  if (scaled >= static_cast<float>(kBinsPerAxis - 1)) return kBinsPerAxis - 1;
  return static_cast<int>(scaled);
}

// The merged histogram of the image's tiles (256 x 256 pixel squares numbered
// row by row), each tile summed privately and the tiles added in order.
std::vector<HistogramEntry> histogramEntries(core::ComputeContext& ctx, std::vector<float> const& rgb, int width,
                                             int height) {
  // Rounded up so a partial tile at the right or bottom edge counts: a width of 300 gives 2 tiles
  // across. A side of 0 gives no tiles, and so an empty result.
  const int across = (width + core::kTileSize - 1) / core::kTileSize;
  const int down = (height + core::kTileSize - 1) / core::kTileSize;
  const std::size_t tiles = static_cast<std::size_t>(across) * static_cast<std::size_t>(down);
  std::vector<HistogramBin> merged(kBinCount);
  std::vector<std::vector<HistogramBin>> batch(std::min(tiles, kHistogramBatch));
  for (std::size_t first = 0; first < tiles; first += kHistogramBatch) {
    const std::size_t count = std::min(kHistogramBatch, tiles - first);
    // Worker i writes only batch[i], so the private histograms need no locking.
    ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        std::vector<HistogramBin>& hist = batch[i];
        // Clears what the previous batch left in this slot; the slots are reused from batch to
        // batch.
        hist.assign(kBinCount, HistogramBin{});
        const std::size_t t = first + i;
        const int tx = static_cast<int>(t % static_cast<std::size_t>(across));
        const int ty = static_cast<int>(t / static_cast<std::size_t>(across));
        const int x0 = tx * core::kTileSize;
        const int y0 = ty * core::kTileSize;
        const int x1 = std::min(width, x0 + core::kTileSize);
        const int y1 = std::min(height, y0 + core::kTileSize);
        for (int y = y0; y < y1; ++y) {
          const float* p = rgb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x0) * 3;
          for (int x = x0; x < x1; ++x, p += 3) {
            // The colour (0.5, 0, 1) has bins 16, 0 and 31 and lands at 16 * 1024 + 0 * 32 + 31 =
            // 16415.
            const std::size_t index = static_cast<std::size_t>(binOf(p[0])) * 1024 +
                                      static_cast<std::size_t>(binOf(p[1])) * 32 + static_cast<std::size_t>(binOf(p[2]));
            HistogramBin& bin = hist[index];
            bin.count += 1.0;
            bin.sumR += p[0];
            bin.sumG += p[1];
            bin.sumB += p[2];
          }
        }
      }
    });
    // Runs on the calling thread in ascending tile order. Floating-point sums depend on the order
    // of addition, so merging as workers finish could change the palette from run to run.
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t b = 0; b < kBinCount; ++b) {
        const HistogramBin& from = batch[i][b];
        if (from.count == 0.0) continue;
        HistogramBin& to = merged[b];
        to.count += from.count;
        to.sumR += from.sumR;
        to.sumG += from.sumG;
        to.sumB += from.sumB;
      }
    }
  }
  std::vector<HistogramEntry> entries;
  // Walking the bins upwards leaves the entries sorted by r, then g, then b, which gives their
  // indices a fixed meaning for the tie-breaks in medianCut. Index 16415 decodes back to 16, 0 and
  // 31.
  for (std::size_t b = 0; b < kBinCount; ++b) {
    const HistogramBin& bin = merged[b];
    if (bin.count <= 0.0) continue;
    entries.push_back({bin.count, bin.sumR, bin.sumG, bin.sumB,
                       {static_cast<std::int32_t>(b / 1024), static_cast<std::int32_t>((b / 32) % 32),
                        static_cast<std::int32_t>(b % 32)}});
  }
  return entries;
}

// Starts with one box holding every entry and keeps halving the heaviest box that can be split, by
// pixel count, until there are `colors` boxes. Needs at least one entry, since each box's weight
// is a divisor at the end; buildPalette handles the empty case before calling. With `colors` at 1
// or below the result is the mean of the whole image.
std::vector<PaletteColour> medianCut(std::vector<HistogramEntry> const& entries, int colors) {
  std::vector<ColorBox> boxes(1);
  boxes[0].entries.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    boxes[0].entries[i] = static_cast<std::int32_t>(i);
    boxes[0].weight += entries[i].count;
  }
  while (static_cast<long long>(boxes.size()) < colors) {
    // An index one past the end stands for "no box found yet".
    std::size_t pick = boxes.size();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      if (boxes[i].entries.size() < 2) continue;
      // The heaviest box wins, and equal weights go to the smaller minEntry, so the choice does
      // not depend on where earlier splits left the boxes in the vector.
      if (pick == boxes.size() || boxes[i].weight > boxes[pick].weight ||
          (boxes[i].weight == boxes[pick].weight && boxes[i].minEntry < boxes[pick].minEntry)) {
        pick = i;
      }
    }
    // Every box is down to a single bin, so the palette stays smaller than asked for.
    if (pick == boxes.size()) break;
    ColorBox box = std::move(boxes[pick]);
    boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(pick));

    // Start values outside the bin range 0 to 31, so the first entry replaces both ends.
    std::array<std::int32_t, 3> lo{kBinsPerAxis, kBinsPerAxis, kBinsPerAxis};
    std::array<std::int32_t, 3> hi{-1, -1, -1};
    for (std::int32_t e : box.entries) {
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], entries[e].bin[a]);
        hi[a] = std::max(hi[a], entries[e].bin[a]);
      }
    }
    const std::int32_t rangeR = hi[0] - lo[0];
    const std::int32_t rangeG = hi[1] - lo[1];
    const std::int32_t rangeB = hi[2] - lo[2];
    // The longest axis, with ties going to red before green and green before blue: blue is taken
    // only when strictly longer than both others. Ranges 3, 7, 7 split along green.
    const int axis = (rangeB > rangeR && rangeB > rangeG) ? 2 : (rangeG > rangeR ? 1 : 0);
    // Bins that share a coordinate are ordered by index. std::sort is not stable, so without this
    // second key their order, and with it the cut, would be unspecified.
    std::sort(box.entries.begin(), box.entries.end(), [&](std::int32_t a, std::int32_t b) {
      const std::int32_t ca = entries[a].bin[axis];
      const std::int32_t cb = entries[b].bin[axis];
      return ca != cb ? ca < cb : a < b;
    });
    const std::size_t n = box.entries.size();
    // Counts the entries taken from the low end until they hold at least half of the box's pixels.
    // Counts 5, 1, 1, 3 reach 5 of 10 after one entry, so the cut falls after the first.
    std::size_t k = 0;
    double sum = 0.0;
    while (k < n && sum < box.weight * 0.5) sum += entries[box.entries[k++]].count;
    // Leaves at least one entry on the right: counts 1, 1, 8 reach half only after all three, and
    // k goes back from 3 to 2. The left half has at least one entry too, because the weight is
    // above 0 and the loop runs at least once.
    k = std::min(k, n - 1);
    ColorBox left;
    ColorBox right;
    left.entries.assign(box.entries.begin(), box.entries.begin() + static_cast<std::ptrdiff_t>(k));
    right.entries.assign(box.entries.begin() + static_cast<std::ptrdiff_t>(k), box.entries.end());
    for (ColorBox* half : {&left, &right}) {
      // Dereferencing the minimum relies on both halves being non-empty, which the limit on k
      // ensures.
      half->minEntry = *std::min_element(half->entries.begin(), half->entries.end());
      for (std::int32_t e : half->entries) half->weight += entries[e].count;
    }
    boxes.push_back(std::move(left));
    boxes.push_back(std::move(right));
  }
  std::vector<PaletteColour> palette;
  palette.reserve(boxes.size());
  // Each colour is the pixel-weighted mean of its box, taken from the full sums and not from
  // averaged bins.
  for (const ColorBox& box : boxes) {
    double r = 0.0, g = 0.0, b = 0.0;
    for (std::int32_t e : box.entries) {
      r += entries[e].sumR;
      g += entries[e].sumG;
      b += entries[e].sumB;
    }
    palette.push_back({static_cast<float>(r / box.weight), static_cast<float>(g / box.weight),
                       static_cast<float>(b / box.weight)});
  }
  return palette;
}

// Squared distance; the root is left out because the callers only compare distances or test which
// is smaller.
inline float distance2(float r, float g, float b, PaletteColour const& p) {
  const float dr = r - p[0];
  const float dg = g - p[1];
  const float db = b - p[2];
  return dr * dr + dg * dg + db * db;
}

// The lowest index among the nearest palette colours.
inline std::size_t nearestIndex(std::vector<PaletteColour> const& palette, float r, float g, float b) {
  // The palette must hold at least one colour, as index 0 is returned or read without a check.
  if (palette.size() == 1) return 0;
  std::size_t best = 0;
  float bestDistance = distance2(r, g, b, palette[0]);
  for (std::size_t i = 1; i < palette.size(); ++i) {
    const float d = distance2(r, g, b, palette[i]);
    // Strictly less, so an equally near later colour does not replace an earlier one.
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  return best;
}

// Ten fixed rounds of K-Means over the histogram entries instead of the pixels, so a round costs
// at most 32768 nearest-colour searches whatever the image size. Each bin moves as a whole, placed
// by its mean colour. A palette of one colour is already the mean of everything and is left alone.
void refineKMeans(std::vector<HistogramEntry> const& entries, std::vector<PaletteColour>& palette) {
  if (palette.size() < 2) return;
  std::vector<std::array<double, 4>> sums(palette.size());
  for (int iteration = 0; iteration < 10; ++iteration) {
    // The palette is changed only after all entries are assigned, so every assignment in a round
    // is made against the same colours.
    std::fill(sums.begin(), sums.end(), std::array<double, 4>{});
    for (const HistogramEntry& e : entries) {
      const auto r = static_cast<float>(e.sumR / e.count);
      const auto g = static_cast<float>(e.sumG / e.count);
      const auto b = static_cast<float>(e.sumB / e.count);
      std::array<double, 4>& s = sums[nearestIndex(palette, r, g, b)];
      s[0] += e.sumR;
      s[1] += e.sumG;
      s[2] += e.sumB;
      s[3] += e.count;
    }
    for (std::size_t i = 0; i < palette.size(); ++i) {
      // A colour that attracted no entry keeps its old value, which avoids dividing by 0 and keeps
      // the palette's size and order.
      if (sums[i][3] > 0.0) {
        palette[i] = {static_cast<float>(sums[i][0] / sums[i][3]), static_cast<float>(sums[i][1] / sums[i][3]),
                      static_cast<float>(sums[i][2] / sums[i][3])};
      }
    }
  }
}

// Nodes refer to each other by index into one vector, because growing the vector can move them and
// would break pointers. -1 means no node; the root at index 0 has no parent.
struct OctreeNode {
  std::int32_t parent = -1;
  std::array<std::int32_t, 8> child{-1, -1, -1, -1, -1, -1, -1, -1};
  double count = 0.0;
  double sumR = 0.0;
  double sumG = 0.0;
  double sumB = 0.0;
  // Set on the nodes that stand for a palette colour: first those at depth 8, later the parents
  // their children were merged into.
  bool leaf = false;
};

// Rounds to the nearest of 256 levels: 0.5 gives 127.5 + 0.5 = 128. NaN and negative values become
// 0, values from 1 on become 255, both decided before the cast.
inline int level8(float v) {
  const float q = v * 255.0f + 0.5f;
  if (!(q >= 1.0f)) return 0;
  if (q >= 255.0f) return 255;
  return static_cast<int>(q);
}

// Inserts every pixel into a tree eight levels deep, one bit of each channel per level, then
// merges leaves into their parents from the deepest level up until at most `colors` remain. Runs
// on one thread, since the order in which nodes are created decides which are merged first.
std::vector<PaletteColour> octreePalette(std::vector<float> const& rgb, std::size_t pixels, int colors) {
  std::vector<OctreeNode> nodes(1);
  // levels[d] lists the leaves of depth d in the order they became leaves. Depth 8 is filled while
  // inserting, the others by merges one level below.
  std::array<std::vector<std::int32_t>, 9> levels;
  long long leaves = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const float* p = rgb.data() + i * 3;
    const int qr = level8(p[0]);
    const int qg = level8(p[1]);
    const int qb = level8(p[2]);
    std::int32_t at = 0;
    for (int bit = 7; bit >= 0; --bit) {
      // Red gives 4, green 2 and blue 1: levels (255, 0, 128) have top bits 1, 0, 1 and take child
      // 5.
      const int slot = (((qr >> bit) & 1) << 2) | (((qg >> bit) & 1) << 1) | ((qb >> bit) & 1);
      std::int32_t next = nodes[static_cast<std::size_t>(at)].child[static_cast<std::size_t>(slot)];
      if (next < 0) {
        // The index the new node will have once it is appended below.
        next = static_cast<std::int32_t>(nodes.size());
        OctreeNode node;
        node.parent = at;
        if (bit == 0) {
          node.leaf = true;
          ++leaves;
          levels[8].push_back(next);
        }
        nodes.push_back(node);
        // The parent is looked up again by index, as the push_back before it may have moved all
        // nodes.
        nodes[static_cast<std::size_t>(at)].child[static_cast<std::size_t>(slot)] = next;
      }
      at = next;
    }
    OctreeNode& leaf = nodes[static_cast<std::size_t>(at)];
    // Sums use the pixel's original values, so a leaf's colour is a true mean and not its 8-bit
    // level.
    leaf.count += 1.0;
    leaf.sumR += p[0];
    leaf.sumG += p[1];
    leaf.sumB += p[2];
  }
  // A merge turns a parent's n child leaves into one, so the count drops by n - 1 and can pass
  // below the target: 18 leaves and a parent with 5 children leave 14 when 16 were wanted. A level
  // is used up before the next shallower one starts.
  for (int depth = 8; depth >= 1 && leaves > colors; --depth) {
    for (std::size_t k = 0; k < levels[static_cast<std::size_t>(depth)].size(); ++k) {
      if (leaves <= colors) break;
      const std::int32_t parent = nodes[static_cast<std::size_t>(levels[static_cast<std::size_t>(depth)][k])].parent;
      OctreeNode& p = nodes[static_cast<std::size_t>(parent)];
      // An earlier sibling in the list has already merged this parent.
      if (p.leaf) continue;
      for (std::int32_t& c : p.child) {
        if (c < 0) continue;
        const OctreeNode& child = nodes[static_cast<std::size_t>(c)];
        p.count += child.count;
        p.sumR += child.sumR;
        p.sumG += child.sumG;
        p.sumB += child.sumB;
        if (child.leaf) --leaves;
        // Unlinks the child so the palette walk cannot reach it; the node itself stays in the
        // vector.
        c = -1;
      }
      p.leaf = true;
      ++leaves;
      // The parent is now a leaf one level up and can be merged in turn. The root is not listed,
      // having no parent to merge into.
      if (depth > 1) levels[static_cast<std::size_t>(depth - 1)].push_back(parent);
    }
  }
  std::vector<PaletteColour> palette;
  // Depth-first walk with its own stack. Its order fixes the palette order, which matters because
  // equal distances go to the lower index.
  std::vector<std::int32_t> stack{0};
  while (!stack.empty()) {
    const OctreeNode& node = nodes[static_cast<std::size_t>(stack.back())];
    stack.pop_back();
    if (node.leaf) {
      if (node.count > 0.0) {
        palette.push_back({static_cast<float>(node.sumR / node.count), static_cast<float>(node.sumG / node.count),
                           static_cast<float>(node.sumB / node.count)});
      }
      continue;
    }
    for (int c = 7; c >= 0; --c) {  // pushed in reverse so child 0 is visited first
      if (node.child[static_cast<std::size_t>(c)] >= 0) stack.push_back(node.child[static_cast<std::size_t>(c)]);
    }
  }
  // With no pixels the root has no children and is no leaf. One black entry keeps the palette
  // usable for the mapping, which reads index 0 unchecked.
  if (palette.empty()) palette.push_back({0.0f, 0.0f, 0.0f});
  return palette;
}

// Method 2 builds the octree straight from the pixels; the others go through the histogram, and
// method 1 refines the Median-Cut result. Every path returns at least one colour.
std::vector<PaletteColour> buildPalette(core::ComputeContext& ctx, std::vector<float> const& rgb, int width,
                                        int height, long long method, long long colors) {
  // Limited before the cast so that a large value cannot overflow int.
  const int wanted = static_cast<int>(std::clamp<long long>(colors, 0, 1 << 30));
  if (method == 2) {
    return octreePalette(rgb, static_cast<std::size_t>(width) * static_cast<std::size_t>(height), wanted);
  }
  const std::vector<HistogramEntry> entries = histogramEntries(ctx, rgb, width, height);
  if (entries.empty()) return {{0.0f, 0.0f, 0.0f}};
  std::vector<PaletteColour> palette = medianCut(entries, wanted);
  if (method == 1) refineKMeans(entries, palette);
  return palette;
}

// Serpentine Floyd-Steinberg over the RGB triples, replacing each by its
// palette colour; `channels` of them carry colour, the others stay 0.
void floydSteinberg(std::vector<float>& rgb, int width, int height, int channels,
                    std::vector<PaletteColour> const& palette, float strength) {
  const auto w = static_cast<std::size_t>(width);
  for (int y = 0; y < height; ++y) {
    // Even rows run left to right and odd rows right to left. In a row of width 5, the first pixel
    // visited on row 1 is x = 4.
    const int step = (y % 2 == 0) ? 1 : -1;
    for (int i = 0; i < width; ++i) {
      const int x = step > 0 ? i : width - 1 - i;
      float* p = rgb.data() + (static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 3;
      // The pixel already contains the error its earlier neighbours passed on, so pixels must be
      // handled in this order and the rows cannot run in parallel.
      const PaletteColour& chosen = palette[nearestIndex(palette, p[0], p[1], p[2])];
      for (int c = 0; c < channels; ++c) {
        // Taken before the sample is overwritten on the next line. At strength 0 nothing is passed
        // on and the result is the plain nearest colour.
        const float e = (p[c] - chosen[static_cast<std::size_t>(c)]) * strength;
        p[c] = chosen[static_cast<std::size_t>(c)];
        // Targets lie ahead on this row or on the next one, so a finished pixel is not touched. A
        // share that would leave the image is dropped, not given to the other neighbours.
        auto spread = [&](int dx, int dy, float weight) {
          const int nx = x + dx;
          const int ny = y + dy;
          if (nx < 0 || nx >= width || ny >= height) return;
          rgb[(static_cast<std::size_t>(ny) * w + static_cast<std::size_t>(nx)) * 3 + static_cast<std::size_t>(c)] +=
              e * weight;
        };
        // The shares add up to 16/16, and `step` mirrors them with the direction of the row: at
        // full strength an error of 0.16 sends 0.07 ahead and 0.03, 0.05 and 0.01 to the row
        // below.
        spread(step, 0, 7.0f / 16.0f);
        spread(-step, 1, 3.0f / 16.0f);
        spread(0, 1, 5.0f / 16.0f);
        spread(step, 1, 1.0f / 16.0f);
      }
    }
  }
}

// Plain or ordered mapping of every pixel, rows in parallel.
void mapToPalette(core::ComputeContext& ctx, std::vector<float>& rgb, int width, int height,
                  std::vector<PaletteColour> const& palette, long long dither, float strength) {
  // Without a second colour or any strength there is nothing to dither between, and each pixel
  // takes its nearest colour.
  const bool ordered = dither != 0 && palette.size() > 1 && strength > 0.0f;
  const int n = dither == 3 ? 8 : 4;
  std::vector<float> thresholds;
  if (ordered) {
    const std::vector<int> index = bayerIndexMatrix(n);
    thresholds.resize(index.size());
    for (std::size_t i = 0; i < index.size(); ++i) {
      // Centres the thresholds within their steps, strictly between 0 and 1: for the 4 x 4 matrix
      // they run from 1/32 to 31/32.
      thresholds[i] = (static_cast<float>(index[i]) + 0.5f) / static_cast<float>(n * n);
    }
  }
  // A pixel's result depends only on its own value and position, so rows can be written in place
  // in any order.
  forEachIndex(ctx, static_cast<std::size_t>(height), [&](std::size_t y) {
    float* row = rgb.data() + y * static_cast<std::size_t>(width) * 3;
    for (int x = 0; x < width; ++x) {
      float* p = row + static_cast<std::size_t>(x) * 3;
      std::size_t a = 0;
      // The palette size as index means that no second colour is known.
      std::size_t b = palette.size();
      if (palette.size() > 1) {
        float da = distance2(p[0], p[1], p[2], palette[0]);
        float db = 0.0f;
        for (std::size_t i = 1; i < palette.size(); ++i) {
          const float d = distance2(p[0], p[1], p[2], palette[i]);
          // A new nearest colour pushes the old one into second place. Distances 4, 1, 2 give a =
          // 0, then a = 1 with b = 0, and finally b = 2.
          if (d < da) {
            b = a;
            db = da;
            a = i;
            da = d;
          } else if (b == palette.size() || d < db) {
            b = i;
            db = d;
          }
        }
      }
      std::size_t chosen = a;
      if (ordered && b < palette.size()) {
        const PaletteColour& ca = palette[a];
        const PaletteColour& cb = palette[b];
        const float d0 = cb[0] - ca[0], d1 = cb[1] - ca[1], d2 = cb[2] - ca[2];
        const float length = d0 * d0 + d1 * d1 + d2 * d2;
        // How far the pixel lies along the line from the nearest colour a to the second nearest b,
        // 0 at a and 1 at b. Two practically equal colours have no usable direction and give 0
        // instead of a division by almost nothing.
        float t = length > 1e-12f ? ((p[0] - ca[0]) * d0 + (p[1] - ca[1]) * d1 + (p[2] - ca[2]) * d2) / length : 0.0f;
        t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
        // NaN passes through both comparisons above unchanged; 0 makes it fall to the nearest
        // colour.
        if (!(t == t)) t = 0.0f;
        const float threshold =
            thresholds[(y % static_cast<std::size_t>(n)) * static_cast<std::size_t>(n) + static_cast<std::size_t>(x % n)];
        // The share of positions that take b follows strength * t: at t = 0.25 and full strength,
        // 4 of the 16 thresholds of the 4 x 4 matrix lie below it.
        if (threshold < strength * t) chosen = b;
      }
      const PaletteColour& c = palette[chosen];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
    }
  });
}

class QuantizeNode final : public runtime::INode {
 public:
  using INode::INode;

  // Reads the colours into one buffer, builds the palette from it and then maps the same buffer in
  // place, so the palette has to be complete before the mapping starts.
  void evaluate(runtime::EvalContext& ctx) override {
    const long long method = std::get<long long>(ctx.param("method"));
    const long long colors = std::get<long long>(ctx.param("colors"));
    const long long dither = std::get<long long>(ctx.param("dither"));
    // Narrowed to float to match the sample arithmetic.
    const auto strength = static_cast<float>(std::get<double>(ctx.param("ditherStrength")));

    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    // Returns before any output is set when there is no input image; the same holds if the output
    // image cannot be made.
    if (!src) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    out->desc.originPath = src->desc.originPath;
    const int width = src->desc.width;
    const int height = src->desc.height;
    const int channels = colourChannelCount(src->desc.channels);

    std::vector<float> rgb = readColourSamples(ctx, *src, width, height, 3);
    const std::vector<PaletteColour> palette = buildPalette(ctx, rgb, width, height, method, colors);
    // Error diffusion is the one serial mapping; plain and Bayer mapping share mapToPalette, which
    // treats 0 as plain.
    if (dither == 1) {
      floydSteinberg(rgb, width, height, channels, palette, strength);
    } else {
      mapToPalette(ctx, rgb, width, height, palette, dither, strength);
    }
    writeColourSamples(ctx, *out, rgb, 3, *src, false);
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

// Builds the Bayer matrix row by row by doubling a 2 x 2 start, giving each index from 0 to size *
// size - 1 once. An n of 2 or less returns the 2 x 2 matrix, and an n that is not a power of two
// is rounded up to the next one, so callers that index with n need a power of two.
std::vector<int> bayerIndexMatrix(int n) {
  std::vector<int> m{0, 2, 3, 1};
  constexpr int kM2[2][2] = {{0, 2}, {3, 1}};
  for (int size = 2; size < n; size *= 2) {
    const int next = size * 2;
    std::vector<int> grown(static_cast<std::size_t>(next) * static_cast<std::size_t>(next));
    for (int y = 0; y < next; ++y) {
      for (int x = 0; x < next; ++x) {
        // Each quadrant repeats the smaller matrix times 4 plus its own offset, which spreads
        // neighbouring indices across quadrants. The first row of the 4 x 4 matrix becomes 0, 8,
        // 2, 10.
        grown[static_cast<std::size_t>(y * next + x)] =
            4 * m[static_cast<std::size_t>((y % size) * size + x % size)] + kM2[y / size][x / size];
      }
    }
    m = std::move(grown);
  }
  return m;
}

bool registerQuantizeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.quantize";
  d.displayName = "Farbquantisierung";
  d.category = "Filter";
  d.description =
      "Reduziert das Bild auf eine feste, deterministisch aus dem Bild selbst berechnete Farbpalette, Median-Cut, "
      "K-Means oder Octree, und ordnet jeden Pixel seiner nächsten Palettenfarbe zu, optional mit Dithering.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // The keys must match those evaluate asks for, and the order of the enum labels sets the numbers
  // it tests: method 2 is Octree, dither 3 is Bayer 8x8. Integer and enum defaults are long long
  // and the strength a double, the types evaluate takes out of the variant.
  d.params = {
      {.key = "method", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Median-Cut", "K-Means", "Octree"}},
      {.key = "colors", .label = "Farben", .kind = runtime::ParamKind::Int, .defaultValue = 16LL, .min = 2LL,
       .max = 256LL, .uiHint = "spinbox"},
      {.key = "dither", .label = "Dithering", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Aus", "Floyd-Steinberg", "Bayer 4x4", "Bayer 8x8"}},
      {.key = "ditherStrength", .label = "Dither-Stärke", .kind = runtime::ParamKind::Float, .defaultValue = 1.0,
       .min = 0.0, .max = 1.0, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<QuantizeNode>(d));
}

}  // namespace velto::nodes::detail
