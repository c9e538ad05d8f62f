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

// Columns x0 .. x0 + columns − 1 of every row: Op over rows y − r .. y + r,
// each clamped into the plane.
template <class Op>
void slideColumns(const float* src, float* dst, int width, int height, int r, int x0, int columns) {
  float acc[kChunk];
  for (int y = 0; y < height; ++y) {
    std::fill(acc, acc + columns, Op::kStart);
    for (int k = -r; k <= r; ++k) {
      const int row = std::clamp(y + k, 0, height - 1);
      const float* __restrict s = src + static_cast<std::size_t>(row) * width + x0;
      for (int x = 0; x < columns; ++x) acc[x] = Op::apply(acc[x], s[x]);
    }
    std::copy(acc, acc + columns, dst + static_cast<std::size_t>(y) * width + x0);
  }
}

// One job item per row: the row padded by r repeated edge samples (squared
// first when `squared`), then slid over by Op into the same row of dst.
template <class Op>
void horizontalPass(runtime::EvalContext& ctx, const Plane& src, Plane& dst, int width,
                    int height, int r, bool squared) {
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    std::vector<float> padded(static_cast<std::size_t>(width) + 2 * static_cast<std::size_t>(r));
    for (std::size_t y = begin; y < end; ++y) {
      const float* line = src.data() + y * static_cast<std::size_t>(width);
      for (std::size_t j = 0; j < padded.size(); ++j) {
        const float v = line[std::clamp(static_cast<long long>(j) - r, 0LL, static_cast<long long>(width) - 1)];
        padded[j] = squared ? v * v : v;
      }
      slideRow<Op>(padded.data(), dst.data() + y * static_cast<std::size_t>(width), width, r);
    }
  });
}

// One job item per strip of neighbouring columns.
template <class Op>
void verticalPass(runtime::EvalContext& ctx, const Plane& src, Plane& dst, int width,
                  int height, int r) {
  const std::size_t strips = (static_cast<std::size_t>(width) + kChunk - 1) / kChunk;
  ctx.parallelFor(strips, [&](std::size_t begin, std::size_t end) {
    for (std::size_t s = begin; s < end; ++s) {
      const int x0 = static_cast<int>(s) * kChunk;
      slideColumns<Op>(src.data(), dst.data(), width, height, r, x0, std::min(kChunk, width - x0));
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

// Op over the (2r + 1)² window of every sample (squared first when
// `squared`): a horizontal pass into `rows`, then a vertical one into a new
// plane.
template <class Op>
Plane windowPlane(runtime::EvalContext& ctx, const Plane& src, Plane& rows,
                               int width, int height, int r, bool squared) {
  horizontalPass<Op>(ctx, src, rows, width, height, r, squared);
  Plane window = newPlane(width, height);
  verticalPass<Op>(ctx, rows, window, width, height, r);
  return window;
}

// The luminance plane: one float per pixel, row-major, built row by row.
Plane buildLuminancePlane(runtime::EvalContext& ctx, const core::ImageBuffer& image) {
  const int width = image.desc.width;
  const int height = image.desc.height;
  Plane plane = newPlane(width, height);
  const int across = image.tilesAcross();
  withChannelCount(image.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
          const int ty = static_cast<int>(y) / core::kTileSize;
          const int ry = static_cast<int>(y) % core::kTileSize;
          float* row = plane.data() + y * static_cast<std::size_t>(width);
          for (int tx = 0; tx < across; ++tx) {
            const float* tile = image.tiles[static_cast<std::size_t>(ty * across + tx)]->data;
            const int x0 = tx * core::kTileSize;
            encodedLuminanceRow<N>(tile + tileOffset(0, ry, N), row + x0, std::min(core::kTileSize, width - x0));
          }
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

// The output: for each pixel, black when its luminance lies below the
// threshold thresholds(i, count, t) writes for plane positions i .. i + count
// − 1, white otherwise, in every colour channel; alpha copied.
template <class Thresholds>
void writeBinarised(runtime::EvalContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                    const Plane& luminance, const Thresholds& thresholds) {
  const auto width = static_cast<std::size_t>(src.desc.width);
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
        const float* in = src.tiles[tile.index]->data;
        float t[core::kTileSize];
        for (int y = 0; y < tile.rows; ++y) {
          const std::size_t i = static_cast<std::size_t>(tile.y0 + y) * width + static_cast<std::size_t>(tile.x0);
          thresholds(i, tile.columns, t);
          const float* __restrict l = luminance.data() + i;
          const float* __restrict from = in + tileOffset(0, y, N);
          float* __restrict to = tile.out + tileOffset(0, y, N);
          for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
            writeBinaryPixel<N>(from + x * N, to + x * N, l[x] < t[x] ? 0.0f : 1.0f);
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
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    const Plane luminance = buildLuminancePlane(ctx, *src);

    if (method == kOtsu) {
      const float threshold = otsuThreshold(ctx, luminance, width);
      writeBinarised(ctx, *src, *out, luminance, [threshold](std::size_t, int count, float* t) {
        std::fill(t, t + count, threshold);
      });
    } else if (!luminance.empty()) {
      const int r = autoThresholdRadius(radiusParam, ctx.renderScale(), std::max(width, height));
      const auto kf = static_cast<float>(k);
      Plane rows = newPlane(width, height);
      if (method == kBernsen) {
        const Plane minimum = windowPlane<MinOp>(ctx, luminance, rows, width, height, r, false);
        const Plane maximum = windowPlane<MaxOp>(ctx, luminance, rows, width, height, r, false);
        rows = Plane{};
        writeBinarised(ctx, *src, *out, luminance, [&](std::size_t i, int count, float* t) {
          const float* mn = minimum.data() + i;
          const float* mx = maximum.data() + i;
          for (int x = 0; x < count; ++x) {
            const float mid = (mn[x] + mx[x]) * 0.5f;
            // A flat window is all background: white from mid-grey up.
            t[x] = mx[x] - mn[x] >= kf ? mid : (mid >= 0.5f ? -1.0f : 2.0f);
          }
        });
      } else {
        const Plane sum = windowPlane<SumOp>(ctx, luminance, rows, width, height, r, false);
        const Plane sumOfSquares = windowPlane<SumOp>(ctx, luminance, rows, width, height, r, true);
        rows = Plane{};
        // The passes repeat the edge, so every window counts as full.
        const double area = static_cast<double>(2 * r + 1) * static_cast<double>(2 * r + 1);
        const auto kd = static_cast<double>(kf);
        const bool niblack = method == kNiblack;
        writeBinarised(ctx, *src, *out, luminance, [&](std::size_t i, int count, float* t) {
          const float* s1 = sum.data() + i;
          const float* s2 = sumOfSquares.data() + i;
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
