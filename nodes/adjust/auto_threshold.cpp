// velto.adjust.autothreshold: black or white by the luminance of the
// sRGB-encoded colour against a threshold the node finds itself: one for the
// whole image by Otsu's method, or one per pixel from the statistics of a
// square window around it (Niblack, Sauvola, Bernsen).
//
// The window statistics are separable passes (rows, then columns) that
// compute every sample directly from its 2r + 1 inputs, added from the lowest
// position upwards: no running sums, so the summation order, and with it the
// result, is the same for every sample. They vectorise across neighbouring
// positions of a row and across neighbouring columns instead.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/dense_image.h"
#include "core/scratch_buffer.h"
#include "nodes/adjust/adjust_node.h"
#include "nodes/adjust/adjust_parts.h"
#include "nodes/adjust/tone_node.h"
#include "nodes/analyze/analyze_pixels.h"
#include "platform/fresh_memory.h"

namespace velto::nodes::detail {

namespace {

constexpr long long kOtsu = 0;
constexpr long long kNiblack = 1;
constexpr long long kBernsen = 3;

// Positions of a row the horizontal passes keep in registers and L1 at once,
// and columns the vertical passes walk together.
constexpr int kChunk = 256;
// Rows per histogram partial of Otsu's method.
constexpr int kHistogramRows = 64;

// One float per pixel, row-major, not initialised (every pass writes all of
// its plane), its pages mapped at once in huge pages where the system allows.
struct Plane {
  std::unique_ptr<float[]> samples;
  std::size_t count = 0;
  float* data() const { return samples.get(); }
  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
};

struct SumOp {
  static constexpr float kStart = 0.0f;
  static float apply(float acc, float s) { return acc + s; }
};
// A NaN sample never replaces the extreme found so far.
struct MinOp {
  static constexpr float kStart = std::numeric_limits<float>::infinity();
  static float apply(float acc, float s) { return s < acc ? s : acc; }
};
struct MaxOp {
  static constexpr float kStart = -std::numeric_limits<float>::infinity();
  static float apply(float acc, float s) { return s > acc ? s : acc; }
};

// out[i] = Op over padded[i .. i + 2r], i < n: the padded row holds position
// j − r at j, its ends repeated.
template <class Op>
void slideRow(const float* padded, float* out, int n, int r) {
  const int taps = 2 * r + 1;
  for (int i0 = 0; i0 < n; i0 += kChunk) {
    const int len = std::min(kChunk, n - i0);
    float acc[kChunk];
    std::fill(acc, acc + len, Op::kStart);
    for (int k = 0; k < taps; ++k) {
      const float* __restrict s = padded + i0 + k;
      for (int i = 0; i < len; ++i) acc[i] = Op::apply(acc[i], s[i]);
    }
    std::copy(acc, acc + len, out + i0);
  }
}

// The luminance of image row y (sRGB-encoded, as the threshold compares it)
// into row[0 .. width).
template <int N>
void luminanceRow(const core::ImageBuffer& image, int y, float* row) {
  const int across = image.tilesAcross();
  const int ty = y / core::kTileSize;
  const int ry = y % core::kTileSize;
  for (int tx = 0; tx < across; ++tx) {
    const float* tile = image.tiles[static_cast<std::size_t>(ty * across + tx)]->data;
    const int x0 = tx * core::kTileSize;
    encodedLuminanceRow<N>(tile + tileOffset(0, ry, N), row + x0, std::min(core::kTileSize, image.desc.width - x0));
  }
}

// Output row y of `columns` neighbouring columns into acc: Op over the rows
// y − r .. y + r, each clamped into the plane's height, read from `rows`
// (plane row k at rows + (k − first) × columns).
template <class Op>
void slideColumn(const float* rows, int first, int columns, int height, int r, int y, float* acc) {
  std::fill(acc, acc + columns, Op::kStart);
  for (int k = -r; k <= r; ++k) {
    const int row = std::clamp(y + k, 0, height - 1);
    const float* __restrict s = rows + static_cast<std::size_t>(row - first) * static_cast<std::size_t>(columns);
    for (int x = 0; x < columns; ++x) acc[x] = Op::apply(acc[x], s[x]);
  }
}

// The local methods, one output tile at a time: the luminance of the tile's
// pixels and of the r pixels around it (clamped into the image), their
// horizontal passes, the vertical passes and each pixel's decision, written
// straight into the tile. No whole-plane statistics are kept; the luminance
// and horizontal passes of the border are made once more by each neighbour.
// threshold(a, b, count, t) puts into t[0 .. count) the thresholds of
// `count` neighbouring pixels from their window statistics a (OpA over the
// luminance) and b (OpB over the luminance, squared when SquaredB).
template <class OpA, class OpB, bool SquaredB, class Threshold>
void writeLocalThreshold(runtime::EvalContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out, int r,
                         const Threshold& threshold) {
  const int width = src.desc.width;
  const int height = src.desc.height;
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
        const int first = std::max(tile.y0 - r, 0);
        const int last = std::min(tile.y0 + tile.rows - 1 + r, height - 1);
        const int left = std::max(tile.x0 - r, 0);  // the luminance read, [left, right)
        const int right = std::min(tile.x0 + tile.columns + r, width);
        const auto span = static_cast<std::size_t>(right - left);
        const auto columns = static_cast<std::size_t>(tile.columns);
        const auto rows = static_cast<std::size_t>(last - first + 1);
        // One thread's working memory, kept from tile to tile: fresh pages per
        // tile would cost more in page faults than the passes themselves.
        const std::size_t paddedSize = columns + 2 * static_cast<std::size_t>(r);
        const core::ScratchBuffer scratch(rows * span + 2 * rows * columns + paddedSize);
        float* const luminance = scratch.data();
        float* const rowsA = luminance + rows * span;
        float* const rowsB = rowsA + rows * columns;
        float* const padded = rowsB + rows * columns;
        const int across = src.tilesAcross();
        for (int k = first; k <= last; ++k) {
          float* lum = luminance + static_cast<std::size_t>(k - first) * span;
          const int ry = k % core::kTileSize;
          for (int x = left; x < right;) {
            const int tx = x / core::kTileSize;
            const int sx = x - tx * core::kTileSize;
            const int n = std::min(core::kTileSize - sx, right - x);
            const float* from = src.tiles[static_cast<std::size_t>((k / core::kTileSize) * across + tx)]->data;
            encodedLuminanceRow<N>(from + tileOffset(sx, ry, N), lum + (x - left), n);
            x += n;
          }
          // The row's samples from x0 − r to x0 + columns + r, edges repeated.
          auto pad = [&](bool squared) {
            for (std::size_t j = 0; j < paddedSize; ++j) {
              const int at = std::clamp(tile.x0 - r + static_cast<int>(j), 0, width - 1);
              const float v = lum[at - left];
              padded[j] = squared ? v * v : v;
            }
          };
          const std::size_t row = static_cast<std::size_t>(k - first) * columns;
          pad(false);
          slideRow<OpA>(padded, rowsA + row, tile.columns, r);
          if constexpr (SquaredB) pad(true);
          slideRow<OpB>(padded, rowsB + row, tile.columns, r);
        }
        float a[core::kTileSize];
        float b[core::kTileSize];
        float t[core::kTileSize];
        const float* in = src.tiles[tile.index]->data;
        for (int y = 0; y < tile.rows; ++y) {
          const int iy = tile.y0 + y;
          slideColumn<OpA>(rowsA, first, tile.columns, height, r, iy, a);
          slideColumn<OpB>(rowsB, first, tile.columns, height, r, iy, b);
          threshold(static_cast<const float*>(a), static_cast<const float*>(b), tile.columns, t);
          const float* l = luminance + static_cast<std::size_t>(iy - first) * span +
                           static_cast<std::size_t>(tile.x0 - left);
          const float* __restrict from = in + tileOffset(0, y, N);
          float* __restrict to = tile.out + tileOffset(0, y, N);
          for (std::size_t x = 0; x < columns; ++x) writeBinaryPixel<N>(from + x * N, to + x * N, l[x] < t[x] ? 0.0f : 1.0f);
        }
      });
    }
  });
}

Plane newPlane(int width, int height) {
  Plane plane;
  plane.count = denseSampleCount(width, height, 1);
  plane.samples = std::make_unique_for_overwrite<float[]>(plane.count);
  platform::prepareLargeBuffer(plane.data(), plane.count * sizeof(float));
  return plane;
}

// The luminance plane: one float per pixel, row-major, built row by row.
Plane buildLuminancePlane(runtime::EvalContext& ctx, const core::ImageBuffer& image) {
  const int width = image.desc.width;
  const int height = image.desc.height;
  Plane plane = newPlane(width, height);
  withChannelCount(image.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
          luminanceRow<N>(image, static_cast<int>(y), plane.data() + y * static_cast<std::size_t>(width));
        }
      });
    }
  });
  return plane;
}

// Otsu's threshold over a 256-bin histogram of the plane: the upper edge of
// the bin that maximises the between-class variance, the lower bin on ties.
float otsuThreshold(runtime::EvalContext& ctx, const Plane& plane, int width) {
  if (plane.empty()) return 0.5f;
  using Histogram = std::array<std::uint64_t, 256>;
  const std::size_t rows = plane.size() / static_cast<std::size_t>(width);
  const std::size_t bands = (rows + kHistogramRows - 1) / kHistogramRows;
  std::vector<Histogram> partials(bands, Histogram{});
  ctx.parallelFor(bands, [&](std::size_t begin, std::size_t end) {
    for (std::size_t band = begin; band < end; ++band) {
      Histogram& h = partials[band];
      const std::size_t from = band * kHistogramRows * static_cast<std::size_t>(width);
      const std::size_t to = std::min(plane.size(), from + kHistogramRows * static_cast<std::size_t>(width));
      // A NaN or negative luminance counts in bin 0, anything from 1 up in bin 255.
      for (std::size_t i = from; i < to; ++i) ++h[static_cast<std::size_t>(histogramBin(plane.data()[i], 256.0f, 256))];
    }
  });
  Histogram counts{};
  for (const Histogram& h : partials) {
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += h[i];
  }
  const auto total = static_cast<double>(plane.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < counts.size(); ++i) sum += static_cast<double>(i) * static_cast<double>(counts[i]);
  double wB = 0.0;
  double sumB = 0.0;
  double best = -1.0;
  int t = 0;
  for (int i = 0; i < 256; ++i) {
    const auto count = static_cast<double>(counts[static_cast<std::size_t>(i)]);
    wB += count;
    if (wB <= 0.0) continue;
    const double wF = total - wB;
    if (wF <= 0.0) break;
    sumB += i * count;
    const double d = sumB / wB - (sum - sumB) / wF;
    const double between = d * (wB * wF * d);
    if (between > best) {
      best = between;
      t = i;
    }
  }
  return (static_cast<float>(t) + 1.0f) * 0.00390625f;
}

// The output: for each pixel, black where dark(i, count, black) marks it
// (black[x] for plane positions i .. i + count − 1 true), white otherwise, in
// every colour channel; alpha copied.
template <class Dark>
void writeBinarised(runtime::EvalContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                    const Dark& dark) {
  const auto width = static_cast<std::size_t>(src.desc.width);
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
        const float* in = src.tiles[tile.index]->data;
        bool black[core::kTileSize];
        for (int y = 0; y < tile.rows; ++y) {
          const std::size_t i = static_cast<std::size_t>(tile.y0 + y) * width + static_cast<std::size_t>(tile.x0);
          dark(i, tile.columns, black);
          const float* __restrict from = in + tileOffset(0, y, N);
          float* __restrict to = tile.out + tileOffset(0, y, N);
          for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
            writeBinaryPixel<N>(from + x * N, to + x * N, black[x] ? 0.0f : 1.0f);
          }
        }
      });
    }
  });
}

class AutoThresholdNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long method = paramIndex(ctx, "method");
    const long long radiusParam = paramIndex(ctx, "windowRadius");
    const double k = paramDouble(ctx, "k");
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int width = src->desc.width;
    const int height = src->desc.height;
    // Every method writes each sample inside the image.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;

    if (method == kOtsu) {
      const Plane luminance = buildLuminancePlane(ctx, *src);
      const float threshold = otsuThreshold(ctx, luminance, width);
      writeBinarised(ctx, *src, *out, [&](std::size_t i, int count, bool* black) {
        const float* l = luminance.data() + i;
        for (int x = 0; x < count; ++x) black[x] = l[x] < threshold;
      });
    } else if (denseSampleCount(width, height, 1) != 0) {
      const int r = autoThresholdRadius(radiusParam, ctx.renderScale(), std::max(width, height));
      const auto kf = static_cast<float>(k);
      if (method == kBernsen) {
        writeLocalThreshold<MinOp, MaxOp, false>(ctx, *src, *out, r, [kf](const float* mn, const float* mx, int count, float* t) {
          for (int x = 0; x < count; ++x) {
            const float mid = (mn[x] + mx[x]) * 0.5f;
            // A flat window is all background: white from mid-grey up.
            t[x] = mx[x] - mn[x] >= kf ? mid : (mid >= 0.5f ? -1.0f : 2.0f);
          }
        });
      } else {
        // The passes repeat the edge, so every window counts as full.
        const double area = static_cast<double>(2 * r + 1) * static_cast<double>(2 * r + 1);
        const auto kd = static_cast<double>(kf);
        const bool niblack = method == kNiblack;
        writeLocalThreshold<SumOp, SumOp, true>(ctx, *src, *out, r, [=](const float* s1, const float* s2, int count, float* t) {
          for (int x = 0; x < count; ++x) {
            const double m = static_cast<double>(s1[x]) / area;
            double var = static_cast<double>(s2[x]) / area - m * m;
            if (var < 0.0) var = 0.0;
            const double sd = std::sqrt(var);
            // Sauvola with the dynamic range 0.5 of the luminance scale.
            t[x] = static_cast<float>(niblack ? m + kd * sd : m * (1.0 + kd * (2.0 * sd - 1.0)));
          }
        });
      }
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

int autoThresholdRadius(long long windowRadius, float renderScale, int longerSide) {
  const double r = std::round(static_cast<double>(windowRadius) * static_cast<double>(renderScale));
  if (!(r > 1.0)) return 1;  // NaN included
  // A wider window only repeats the edge pixels once more.
  const int cap = std::max(longerSide, 1);
  return r >= cap ? cap : static_cast<int>(r);
}

bool registerAutoThresholdNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerAdjustNode<AutoThresholdNode>(
      registry, types, "velto.adjust.autothreshold", "Auto-Schwellenwert",
      "Binarisiert die Helligkeit automatisch, global per Otsu oder lokal adaptiv per Niblack/Sauvola/Bernsen, für "
      "ungleichmäßig beleuchtete Vorlagen.",
      {{.key = "method", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
        .enumLabels = {"Otsu", "Niblack", "Sauvola", "Bernsen"}},
       {.key = "windowRadius", .label = "Fensterradius", .kind = runtime::ParamKind::Int, .defaultValue = 15LL,
        .min = 5LL, .max = 64LL, .uiHint = "slider"},
       adjustSlider("k", "k", 0.2, -1.0, 1.0)});
}

}  // namespace velto::nodes::detail
