/*
 * Turns the mask into a grown hole, a feathered alpha and labelled pieces, all held on a work
 * rectangle around the selection, and then fills the regions one after another. Each region goes
 * through the same steps: sample the surroundings into a tile, fill the tile, map it back onto
 * image pixels, shift its colours to meet the ring around the region, and blend it into the
 * result. The regions share one Inpainting object whose result and remaining mask change as the
 * loop runs. That makes the order matter: a region sees earlier regions as finished picture and
 * later ones as holes.
 */
#include "nodes/ai_imaging/inpaint_regions.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "core/fresh_vector.h"
#include "nodes/ai_imaging/classic_restore.h"
#include "nodes/ai_imaging/pull_push.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail::inpaint {

namespace {

constexpr int kTile = kInpaintTileSize;
constexpr std::size_t kTilePixels = static_cast<std::size_t>(kTile) * kTile;
// Merging restarts its pair search after every merge, so the cost climbs quickly with the piece
// count. At 256 pieces a single pass can already test 256 * 255 / 2 = 32640 pairs; above that
// everything becomes one region.
constexpr int kMostPiecesMerged = 256;
// Sizes beyond a million pixels mean nothing on any image; capping keeps
// every derived size and index finite.
constexpr float kLargestLength = 1e6f;

// Negative values and NaN both fail the comparison and become 0; infinity becomes kLargestLength.
float sanitized(float value) noexcept { return value > 0.0f ? std::min(value, kLargestLength) : 0.0f; }

// A half-open rectangle: x1 and y1 lie one past the last pixel, so x1 - x0 is the width. The same
// type holds work-rectangle coordinates while pieces are grouped and image coordinates in the fill
// loop, so check which one applies before mixing boxes.
struct Box {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  // Grows this box to the smallest one holding both. Starting from an inverted box such as {width,
  // height, 0, 0}, the first include yields exactly the other box.
  void include(const Box& other) noexcept {
    x0 = std::min(x0, other.x0);
    y0 = std::min(y0, other.y0);
    x1 = std::max(x1, other.x1);
    y1 = std::max(y1, other.y1);
  }
  int largerSide() const noexcept { return std::max(x1 - x0, y1 - y0); }
};

// A group of pieces filled through one tile. The pieces are indices into the flood fill's piece
// list, which are also the label values; the box encloses them all and may cover pixels of other
// regions too.
struct InpaintRegion {
  Box box;
  std::vector<int> pieces;
};

// NaN fails both range tests and then v == v, so it comes out as 0 and cannot spread through the
// averages and fills.
inline float clamp01(float v) noexcept { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : (v == v ? v : 0.0f)); }

// An index outside [0, n) reflected without repeating the edge sample.
inline int reflect(std::int64_t i, int n) noexcept {
  // The period below would be 0 for a single row or column, and the modulo would divide by zero.
  if (n == 1) return 0;
  const std::int64_t period = 2 * static_cast<std::int64_t>(n) - 2;
  std::int64_t m = i % period;
  if (m < 0) m += period;
  // With n = 4 the period is 6: index 4 gives m = 4 and reads 6 - 4 = 2, while index -1 gives m =
  // 5 and reads 1. Samples 3 and 0 at the edges are not doubled.
  return static_cast<int>(m >= n ? period - m : m);
}

// The threshold is strict, so exactly 0.5 is not selected, and neither is NaN. With three or more
// channels the weighted brightness decides; with fewer, the first channel alone does.
bool selects(const core::ImageBuffer& mask, int mx, int my) noexcept {
  if (mask.desc.channels >= 3) {
    const float r = mask.pixel(mx, my, 0);
    const float g = mask.pixel(mx, my, 1);
    const float b = mask.pixel(mx, my, 2);
    return std::fma(b, 0.0722f, std::fma(r, 0.2126f, g * 0.7152f)) > 0.5f;
  }
  return mask.pixel(mx, my, 0) > 0.5f;
}

// The mask pixel that image column (or row) i reads.
inline int maskIndex(int i, int maskSize, int imageSize) noexcept {
  if (maskSize == imageSize) return i;
  // The product is taken in 64 bits because index times mask size can exceed an int. For a 100
  // pixel mask on a 400 pixel image, column 399 reads 39900 / 400 = 99.
  const auto scaled = static_cast<int>(static_cast<std::int64_t>(i) * maskSize / imageSize);
  return std::min(maskSize - 1, scaled);
}

// The normalised Gaussian kernel of radius r for sigma, with the taps beyond
// `reach` folded onto the last kept tap: clamped reads put them on the same
// edge sample, so the blur is unchanged.
std::vector<float> featherKernel(float sigma, int reach) {
  // Three sigmas on either side: a feather of 3 arrives as sigma 1.5, giving radius ceil(4.5) = 5
  // and 11 taps. Folding keeps a huge feather from producing a kernel far longer than the plane.
  const int radius = std::max(static_cast<int>(std::ceil(3.0f * sigma)), 1);
  const int kept = std::min(radius, std::max(reach, 1));
  std::vector<double> taps(static_cast<std::size_t>(2 * kept + 1), 0.0);
  double total = 0.0;
  for (int i = -radius; i <= radius; ++i) {
    const double k = std::exp(-0.5 * static_cast<double>(i) * i / (static_cast<double>(sigma) * sigma));
    total += k;
    // With radius 5 and kept 3, the taps at -5, -4 and -3 all add up in the first slot. The total
    // counts every tap before folding, so the kernel still sums to 1.
    taps[static_cast<std::size_t>(std::clamp(i, -kept, kept) + kept)] += k;
  }
  std::vector<float> kernel(taps.size());
  for (std::size_t i = 0; i < taps.size(); ++i) kernel[i] = static_cast<float>(taps[i] / total);
  return kernel;
}

// Blurs a width × height plane with the kernel along rows, then columns,
// reading clamped indices.
void blurPlane(std::vector<float>& plane, int width, int height, const std::vector<float>& kernel) {
  const int r = static_cast<int>(kernel.size() / 2);
  // Each result line is collected here and copied back only once complete, because writing in
  // place would feed blurred values into the neighbours still to be computed.
  std::vector<float> line(static_cast<std::size_t>(std::max(width, height)));
  for (int y = 0; y < height; ++y) {
    float* row = plane.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    for (int x = 0; x < width; ++x) {
      float sum = 0.0f;
      for (int i = -r; i <= r; ++i) sum += kernel[static_cast<std::size_t>(i + r)] * row[std::clamp(x + i, 0, width - 1)];
      line[static_cast<std::size_t>(x)] = sum;
    }
    std::copy(line.begin(), line.begin() + width, row);
  }
  for (int x = 0; x < width; ++x) {
    for (int y = 0; y < height; ++y) {
      float sum = 0.0f;
      for (int i = -r; i <= r; ++i) {
        sum += kernel[static_cast<std::size_t>(i + r)] *
               plane[static_cast<std::size_t>(std::clamp(y + i, 0, height - 1)) * static_cast<std::size_t>(width) +
                     static_cast<std::size_t>(x)];
      }
      line[static_cast<std::size_t>(y)] = sum;
    }
    for (int y = 0; y < height; ++y) {
      plane[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
          line[static_cast<std::size_t>(y)];
    }
  }
}

// Groups pieces into regions: one region when there are too many to merge,
// else merging while padded boxes overlap; sorted top to bottom, then left
// to right.
std::vector<InpaintRegion> groupRegions(const std::vector<Box>& pieces, float minPadding, float context) {
  std::vector<InpaintRegion> regions;
  if (static_cast<int>(pieces.size()) > kMostPiecesMerged) {
    InpaintRegion all;
    all.box = pieces.front();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      all.box.include(pieces[i]);
      all.pieces.push_back(static_cast<int>(i));
    }
    regions.push_back(std::move(all));
    return regions;
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) regions.push_back(InpaintRegion{pieces[i], {static_cast<int>(i)}});
  // Mirrors the crop padding used later, rounded up. With minimum 32 and context 0.5, a box 100
  // pixels on its larger side gets 50. The value depends on the current box, so it has to be
  // recomputed as regions grow.
  auto padding = [&](const InpaintRegion& r) {
    return std::ceil(std::max(static_cast<double>(minPadding), static_cast<double>(context) * r.box.largerSide()));
  };
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < regions.size() && !merged; ++i) {
      for (std::size_t j = i + 1; j < regions.size() && !merged; ++j) {
        const Box& a = regions[i].box;
        const Box& b = regions[j].box;
        const double pa = padding(regions[i]);
        const double pb = padding(regions[j]);
        // The comparisons are strict, so padded boxes that merely touch stay apart: with 32 pixels
        // of padding on each, a gap of 63 merges and a gap of 64 does not.
        if (a.x0 - pa < b.x1 + pb && b.x0 - pb < a.x1 + pa && a.y0 - pa < b.y1 + pb && b.y0 - pb < a.y1 + pa) {
          regions[i].box.include(b);
          regions[i].pieces.insert(regions[i].pieces.end(), regions[j].pieces.begin(), regions[j].pieces.end());
          // The erase invalidates the references a and b, so nothing may use them afterwards.
          // Setting merged ends both inner loops, and the outer one starts over, since the larger
          // box can now reach regions that were already compared.
          regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(j));
          merged = true;
        }
      }
    }
  }
  std::stable_sort(regions.begin(), regions.end(), [](const InpaintRegion& a, const InpaintRegion& b) {
    return a.box.y0 != b.box.y0 ? a.box.y0 < b.box.y0 : a.box.x0 < b.box.x0;
  });
  return regions;
}

// The per-call state the regions share.
struct Inpainting {
  const core::ImageBuffer& image;
  core::ImageBuffer result;
  Box work;  // in image coordinates
  int workWidth = 0;
  // 1 for a hole pixel whose region has not been filled yet, 0 otherwise. It starts as the whole
  // grown hole and is cleared region by region.
  std::vector<std::uint8_t> remaining;  // work rectangle
  // Blend weight of the fill, 0 outside the hole.
  std::vector<float> alpha;
  // Piece index per pixel, -1 outside the hole. regionOfPiece turns that index into a region
  // number.
  std::vector<std::int32_t> labels;
  std::vector<int> regionOfPiece;
  int width = 0;
  int height = 0;
  int channels = 0;

  bool inWork(int x, int y) const noexcept { return x >= work.x0 && x < work.x1 && y >= work.y0 && y < work.y1; }
  std::size_t workIndex(int x, int y) const noexcept {
    return static_cast<std::size_t>(y - work.y0) * static_cast<std::size_t>(workWidth) +
           static_cast<std::size_t>(x - work.x0);
  }
  // R, G, B of the result at (x, y), each clamped to [0, 1].
  void colour(int x, int y, float rgb[3]) const noexcept {
    // A single-channel image has k = 1, so all three components read channel 0 and the tile is
    // grey.
    const int k = std::min(channels, 3);
    rgb[0] = clamp01(result.pixel(x, y, 0));
    rgb[1] = clamp01(result.pixel(x, y, std::min(1, k - 1)));
    rgb[2] = clamp01(result.pixel(x, y, k - 1));
  }
  // Answers from the labels, not from remaining, so it stays true for a region's pixels after they
  // have been filled.
  bool belongsTo(int x, int y, int region) const noexcept {
    if (!inWork(x, y)) return false;
    const std::int32_t label = labels[workIndex(x, y)];
    return label >= 0 && regionOfPiece[static_cast<std::size_t>(label)] == region;
  }
};

}  // namespace

core::ImageBuffer inpaintRegions(const core::ImageBuffer& image, const core::ImageBuffer& mask,
                                 const InpaintParams& params, const InpaintTileFn& tileFn, core::BufferPool& /*pool*/,
                                 const std::function<bool()>& isCancelled, InpaintStats* stats) {
  InpaintStats ignored;
  InpaintStats& st = stats != nullptr ? *stats : ignored;
  // Reset before the first return, so a caller reusing its stats object does not see counts from
  // an earlier run.
  st = InpaintStats{};
  if (!isUsableImage(image) || !isUsableImage(mask)) return core::ImageBuffer{};
  const int width = image.desc.width;
  const int height = image.desc.height;

  // Selection and its bounding box.
  Box selected{width, height, 0, 0};
  std::vector<int> maskColumn(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) maskColumn[static_cast<std::size_t>(x)] = maskIndex(x, mask.desc.width, width);
  for (int y = 0; y < height; ++y) {
    const int my = maskIndex(y, mask.desc.height, height);
    for (int x = 0; x < width; ++x) {
      if (selects(mask, maskColumn[static_cast<std::size_t>(x)], my)) selected.include(Box{x, y, x + 1, y + 1});
    }
  }
  if (selected.x1 <= selected.x0) return core::ImageBuffer{};

  const float g = sanitized(params.grow);
  const float f = sanitized(params.feather);
  const float context = sanitized(params.context);
  // Written so that NaN fails the comparison and takes the lower limit of 0.05.
  const float s = params.scale > 0.05f ? std::min(params.scale, kLargestLength) : 0.05f;
  const float minPadding = std::max(32.0f * s, 8.0f);
  // At scale 1 the ring is 8 pixels wide with at least 32 of padding; at the smallest scale it is
  // 3 with 8. The ring plus one pixel therefore stays inside the padding, and the pasted area has
  // tile content under it.
  const int band = std::max(static_cast<int>(std::round(8.0f * s)), 3);

  Inpainting run{image, image, {}, 0, {}, {}, {}, {}, width, height, image.desc.channels};
  // Room for the grown hole plus the blur, whose radius is about 1.5 times the feather. With grow
  // 6 and feather 3 this is 12 + 3 = 15. Limiting it to width + height keeps the box arithmetic
  // within int.
  const int margin = static_cast<int>(std::min(std::ceil(static_cast<double>(g) + 2.0 * f) + 3.0,
                                               static_cast<double>(width) + height));
  run.work = Box{std::max(selected.x0 - margin, 0), std::max(selected.y0 - margin, 0),
                 std::min(selected.x1 + margin, width), std::min(selected.y1 + margin, height)};
  const int ww = run.work.x1 - run.work.x0;
  const int wh = run.work.y1 - run.work.y0;
  run.workWidth = ww;
  const std::size_t workPixels = static_cast<std::size_t>(ww) * static_cast<std::size_t>(wh);

  // Grow.
  std::vector<std::uint8_t> hole = core::freshVector<std::uint8_t>(workPixels);
  {
    std::vector<float> grid = core::freshVector<float>(workPixels);
    std::fill(grid.begin(), grid.end(), kFarDistance);
    for (int y = run.work.y0; y < run.work.y1; ++y) {
      const int my = maskIndex(y, mask.desc.height, height);
      for (int x = run.work.x0; x < run.work.x1; ++x) {
        if (selects(mask, maskColumn[static_cast<std::size_t>(x)], my)) grid[run.workIndex(x, y)] = 0.0f;
      }
    }
    if (g >= 0.5f) {
      squaredDistanceTransform(grid, ww, wh);
      // The transform yields squared distances, so the radius is squared as well, with a little
      // slack for rounding. For grow 6 the limit is 36.001: a pixel 6 across is taken (36), one 6
      // across and 1 down is not (37).
      const float limit = std::fma(g, g, 0.001f);
      for (std::size_t i = 0; i < workPixels; ++i) hole[i] = grid[i] <= limit ? 1 : 0;
    } else {
      for (std::size_t i = 0; i < workPixels; ++i) hole[i] = grid[i] == 0.0f ? 1 : 0;
    }
  }

  // Feather.
  run.alpha = core::freshVector<float>(workPixels);
  if (f >= 0.5f) {
    std::vector<float> blurred = core::freshVector<float>(workPixels);
    for (std::size_t i = 0; i < workPixels; ++i) blurred[i] = hole[i] != 0 ? 1.0f : 0.0f;
    blurPlane(blurred, ww, wh, featherKernel(0.5f * f, std::max(ww, wh)));
    for (std::size_t i = 0; i < workPixels; ++i) {
      // Keeps the soft edge inside the hole. At a straight edge the blurred coverage is near 0.5
      // and the alpha near 0; coverage 0.75 gives 0.5, and full coverage gives 1. Pixels outside
      // the hole stay at 0 whatever the blur spread there.
      run.alpha[i] = hole[i] != 0 ? std::clamp(2.0f * (blurred[i] - 0.5f), 0.0f, 1.0f) : 0.0f;
    }
  } else {
    for (std::size_t i = 0; i < workPixels; ++i) run.alpha[i] = hole[i] != 0 ? 1.0f : 0.0f;
  }

  // Pieces, 8-connected, flood-filled from a stack.
  run.labels = core::freshVector<std::int32_t>(workPixels);
  // -1 doubles as "not visited" for the flood fill and "in no piece" for belongsTo.
  std::fill(run.labels.begin(), run.labels.end(), -1);
  std::vector<Box> pieces;
  std::vector<std::size_t> stack;
  for (int y = 0; y < wh; ++y) {
    for (int x = 0; x < ww; ++x) {
      const std::size_t start = static_cast<std::size_t>(y) * static_cast<std::size_t>(ww) + static_cast<std::size_t>(x);
      if (hole[start] == 0 || run.labels[start] >= 0) continue;
      const auto piece = static_cast<std::int32_t>(pieces.size());
      Box box{x, y, x + 1, y + 1};
      run.labels[start] = piece;
      stack.push_back(start);
      while (!stack.empty()) {
        const std::size_t at = stack.back();
        stack.pop_back();
        const int px = static_cast<int>(at % static_cast<std::size_t>(ww));
        const int py = static_cast<int>(at / static_cast<std::size_t>(ww));
        box.include(Box{px, py, px + 1, py + 1});
        for (int ny = py - 1; ny <= py + 1; ++ny) {
          if (ny < 0 || ny >= wh) continue;
          for (int nx = px - 1; nx <= px + 1; ++nx) {
            if (nx < 0 || nx >= ww) continue;
            const std::size_t n = static_cast<std::size_t>(ny) * static_cast<std::size_t>(ww) + static_cast<std::size_t>(nx);
            if (hole[n] == 0 || run.labels[n] >= 0) continue;
            // Labelled when pushed, not when popped, so no pixel enters the stack twice.
            run.labels[n] = piece;
            stack.push_back(n);
          }
        }
      }
      pieces.push_back(box);
    }
  }
  st.componentCount = static_cast<std::int32_t>(pieces.size());

  std::vector<InpaintRegion> regions = groupRegions(pieces, minPadding, context);
  run.regionOfPiece.assign(pieces.size(), 0);
  for (std::size_t r = 0; r < regions.size(); ++r) {
    for (int piece : regions[r].pieces) run.regionOfPiece[static_cast<std::size_t>(piece)] = static_cast<int>(r);
  }
  // The hole mask is handed over here and must not be read through its old name below.
  run.remaining = std::move(hole);

  std::vector<float> rgb = core::freshVector<float>(kTilePixels * 3);
  std::vector<float> tileMask = core::freshVector<float>(kTilePixels);
  std::vector<float> out = core::freshVector<float>(kTilePixels * 3);
  out.clear();  // the callback finds it empty for the first region
  for (std::size_t r = 0; r < regions.size(); ++r) {
    // Asked once per region, before its work starts. A cancel discards the regions already filled,
    // but the counts gathered so far stay in the stats.
    if (isCancelled && isCancelled()) {
      st.aborted = true;
      return core::ImageBuffer{};
    }
    const int region = static_cast<int>(r);
    // Pieces were found in work coordinates; from here on the box is in image coordinates.
    const Box box{regions[r].box.x0 + run.work.x0, regions[r].box.y0 + run.work.y0, regions[r].box.x1 + run.work.x0,
                  regions[r].box.y1 + run.work.y0};

    // Crop.
    const double d = box.largerSide();
    const double pad = std::max(static_cast<double>(minPadding), static_cast<double>(context) * d);
    const double size = d + 2.0 * pad;
    const double cx = (box.x0 + box.x1) / 2.0;
    const double cy = (box.y0 + box.y1) / 2.0;
    double step = 1.0;
    int n = 1;
    double ox = 0.0;
    double oy = 0.0;
    // A box 100 pixels wide with context 0.5 needs 100 + 2 * 50 = 200 and is taken pixel for
    // pixel. One 300 wide needs 600 and is shrunk by a step of 600 / 512, about 1.17.
    const bool oneToOne = size <= kTile;
    if (oneToOne) {
      // A whole-number origin makes each tile pixel land on exactly one image pixel. The clamps
      // slide the window inside an image that is large enough; in a smaller one, the part hanging
      // over is filled by reflection.
      ox = std::floor(cx - kTile / 2);
      oy = std::floor(cy - kTile / 2);
      if (width >= kTile) ox = std::clamp(ox, 0.0, static_cast<double>(width - kTile));
      if (height >= kTile) oy = std::clamp(oy, 0.0, static_cast<double>(height - kTile));
    } else {
      step = size / kTile;
      // Samples per axis in each tile pixel: a step of 1.17 takes 2 by 2. At 16 the cost stops
      // growing, so beyond a size of 8192 the samples lie more than a pixel apart.
      n = std::min(static_cast<int>(std::ceil(size / kTile)), 16);
      ox = cx - size / 2.0;
      oy = cy - size / 2.0;
    }

    // Tile.
    const double inverseSamples = 1.0 / (static_cast<double>(n) * n);
    for (int v = 0; v < kTile; ++v) {
      for (int u = 0; u < kTile; ++u) {
        bool isHole = false;
        double sum[3] = {0.0, 0.0, 0.0};
        for (int j = 0; j < n && !isHole; ++j) {
          const double py = oy + (v + (j + 0.5) / n) * step;
          const int sy = reflect(static_cast<std::int64_t>(std::floor(py)), height);
          for (int i = 0; i < n; ++i) {
            const double px = ox + (u + (i + 0.5) / n) * step;
            const int sx = reflect(static_cast<std::int64_t>(std::floor(px)), width);
            // One sample on an unfilled pixel marks the whole tile pixel as hole, so no colour
            // that is to be removed gets averaged into the context. Holes of later regions count
            // too.
            if (run.inWork(sx, sy) && run.remaining[run.workIndex(sx, sy)] != 0) {
              isHole = true;
              break;
            }
            float c[3];
            run.colour(sx, sy, c);
            for (int k = 0; k < 3; ++k) sum[k] += c[k];
          }
        }
        const std::size_t t = static_cast<std::size_t>(v) * kTile + static_cast<std::size_t>(u);
        tileMask[t] = isHole ? 1.0f : 0.0f;
        for (std::size_t k = 0; k < 3; ++k) {
          // Averaging happens on the image's own values, and the mean is encoded afterwards.
          rgb[t * 3 + k] =
              isHole ? 0.0f : clamp01(restore::encodeSigned(static_cast<float>(sum[k] * inverseSamples)));
        }
      }
    }

    // Fill.
    ++st.tileCount;
    // An empty function, a false return and a wrong output size all lead to the classic fill,
    // which starts again from rgb, so a partial output does no harm.
    const bool modelFill = tileFn && tileFn(rgb, tileMask, out) && out.size() == rgb.size();
    if (!modelFill) {
      ++st.classicFillCount;
      std::vector<float> weights = core::freshVector<float>(kTilePixels);
      for (std::size_t i = 0; i < kTilePixels; ++i) weights[i] = 1.0f - tileMask[i];
      out = rgb;
      pullPushFill(out, weights.data(), kTile, kTile, 0.5f);
    }

    // Paste area.
    const Box paste{std::max(box.x0 - band - 1, 0), std::max(box.y0 - band - 1, 0),
                    std::min(box.x1 + band + 1, width), std::min(box.y1 + band + 1, height)};
    const int pw = paste.x1 - paste.x0;
    const int ph = paste.y1 - paste.y0;
    const std::size_t pastePixels = static_cast<std::size_t>(pw) * static_cast<std::size_t>(ph);
    std::vector<float> tileColour(pastePixels * 3);
    std::vector<float> field(pastePixels * 3, 0.0f);
    std::vector<float> seeds(pastePixels);
    std::vector<float> ring(pastePixels, 0.0f);
    for (int y = paste.y0; y < paste.y1; ++y) {
      for (int x = paste.x0; x < paste.x1; ++x) {
        const std::size_t i = static_cast<std::size_t>(y - paste.y0) * static_cast<std::size_t>(pw) +
                              static_cast<std::size_t>(x - paste.x0);
        float* tc = tileColour.data() + i * 3;
        if (oneToOne) {
          const auto tx = static_cast<std::size_t>(std::clamp(static_cast<double>(x) - ox, 0.0, 511.0));
          const auto ty = static_cast<std::size_t>(std::clamp(static_cast<double>(y) - oy, 0.0, 511.0));
          for (std::size_t k = 0; k < 3; ++k) tc[k] = out[(ty * kTile + tx) * 3 + k];
        } else {
          // Maps pixel centres to tile centres. With step 2, the pixel 3 past the origin gives 3.5
          // / 2 - 0.5 = 1.25: three quarters of tile pixel 1 and one quarter of tile pixel 2.
          const double a = std::clamp((x + 0.5 - ox) / step - 0.5, 0.0, 511.0);
          const double b = std::clamp((y + 0.5 - oy) / step - 0.5, 0.0, 511.0);
          const auto a0 = static_cast<std::size_t>(std::floor(a));
          const auto b0 = static_cast<std::size_t>(std::floor(b));
          // Keeps the right-hand neighbour at 511 or below; at a = 511 both indices are 511 and
          // the fraction is 0.
          const std::size_t a1 = std::min<std::size_t>(a0, 510) + 1;
          const std::size_t b1 = std::min<std::size_t>(b0, 510) + 1;
          const auto fa = static_cast<float>(a - std::floor(a));
          const auto fb = static_cast<float>(b - std::floor(b));
          for (std::size_t k = 0; k < 3; ++k) {
            const float top = out[(b0 * kTile + a0) * 3 + k] + (out[(b0 * kTile + a1) * 3 + k] - out[(b0 * kTile + a0) * 3 + k]) * fa;
            const float bottom = out[(b1 * kTile + a0) * 3 + k] + (out[(b1 * kTile + a1) * 3 + k] - out[(b1 * kTile + a0) * 3 + k]) * fa;
            tc[k] = top + (bottom - top) * fb;
          }
        }
        // The region's own pixels are the zeros of the distance transform, so afterwards each
        // entry holds the squared distance to the region.
        seeds[i] = run.belongsTo(x, y, region) ? 0.0f : kFarDistance;
      }
    }

    // Seam correction: C − T on the ring around the region, spread smoothly.
    squaredDistanceTransform(seeds, pw, ph);
    const float bandSquared = static_cast<float>(band) * static_cast<float>(band);
    for (int y = paste.y0; y < paste.y1; ++y) {
      for (int x = paste.x0; x < paste.x1; ++x) {
        const std::size_t i = static_cast<std::size_t>(y - paste.y0) * static_cast<std::size_t>(pw) +
                              static_cast<std::size_t>(x - paste.x0);
        const bool stillHole = run.inWork(x, y) && run.remaining[run.workIndex(x, y)] != 0;
        // The ring takes pixels outside the region but no farther than the band. Unfilled holes
        // are left out because their colour is about to be replaced; regions filled earlier do
        // count as surroundings.
        if (stillHole || !(seeds[i] > 0.0f && seeds[i] <= bandSquared)) continue;
        float c[3];
        run.colour(x, y, c);
        // If the picture has 0.50 in encoded values where the tile has 0.46, the field stores
        // +0.04, and spreading it lifts the nearby fill by a similar amount. The tile is never
        // pasted uncorrected.
        for (std::size_t k = 0; k < 3; ++k) field[i * 3 + k] = restore::encodeSigned(c[k]) - tileColour[i * 3 + k];
        ring[i] = 1.0f;
      }
    }
    pullPushFill(field, ring.data(), pw, ph, 0.0f);

    // Write.
    for (int y = paste.y0; y < paste.y1; ++y) {
      for (int x = paste.x0; x < paste.x1; ++x) {
        // The paste area can overlap other regions; their pixels are left for their own turn.
        if (!run.belongsTo(x, y, region)) continue;
        const float a = run.alpha[run.workIndex(x, y)];
        if (!(a > 0.0f)) continue;
        const std::size_t i = static_cast<std::size_t>(y - paste.y0) * static_cast<std::size_t>(pw) +
                              static_cast<std::size_t>(x - paste.x0);
        core::Tile* tile = run.result.mutableTile(x / core::kTileSize, y / core::kTileSize);
        float* px = tile->mutableData() +
                    (static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize +
                     static_cast<std::size_t>(x % core::kTileSize)) *
                        static_cast<std::size_t>(run.channels);
        // Stops at three channels, so a fourth channel keeps its value.
        for (int c = 0; c < std::min(run.channels, 3); ++c) {
          const float fill = restore::decodeSigned(clamp01(tileColour[i * 3 + static_cast<std::size_t>(c)] +
                                                           field[i * 3 + static_cast<std::size_t>(c)]));
          // The correction was added in encoded values, but the blend runs on the image's own
          // values, after decoding. The old pixel is read unclamped, so under partial alpha values
          // above 1 still contribute.
          px[c] = px[c] * (1.0f - a) + a * fill;
        }
      }
    }

    // This region's pieces are filled now.
    for (int y = box.y0; y < box.y1; ++y) {
      for (int x = box.x0; x < box.x1; ++x) {
        // Cleared only after writing, and also where alpha is 0, so the next region's tile and
        // ring read these pixels from the result.
        if (run.belongsTo(x, y, region)) run.remaining[run.workIndex(x, y)] = 0;
      }
    }
  }
  // A member of a local object is not moved implicitly on return, so the move is spelled out.
  return std::move(run.result);
}

}  // namespace velto::nodes::detail::inpaint
