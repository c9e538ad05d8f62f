// velto.filter.rank: orders the values of the square window around each
// pixel and picks the minimum, the maximum, an alpha-trimmed mean, or the
// vector median (the window pixel whose colour is closest to all others,
// copied whole, so no mixed colours arise). The first three work channel by
// channel, alpha included.
//
// Samples are ordered with NaN after every number: the minimum skips a NaN
// unless the whole window is NaN, the maximum and the trimmed mean see it
// last. Images without NaN take the minimum and maximum from the separable
// square filter, which agrees with that order on every number.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "core/gaussian_blur.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/sample_order.h"
#include "nodes/filter/median_filter.h"
#include "nodes/filter/min_max_filter.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kMode = "mode";
constexpr std::string_view kRadius = "radius";
constexpr std::string_view kTrimFraction = "trimFraction";

enum Mode : long long { kMinimum = 0, kMaximum = 1, kTrimmedMean = 2, kVectorMedian = 3 };

// What the row bodies share: the dense source and result (interleaved,
// width × height × channels) and the window.
struct RankJob {
  const float* src = nullptr;
  float* dst = nullptr;
  int width = 0;
  int height = 0;
  int channels = 0;
  int radius = 1;
  long long mode = kMinimum;
  double trimFraction = 0.0;
  const runtime::EvalContext* ctx = nullptr;

  std::size_t sampleIndex(int x, int y) const {
    return (static_cast<std::size_t>(std::clamp(y, 0, height - 1)) * static_cast<std::size_t>(width) +
            static_cast<std::size_t>(std::clamp(x, 0, width - 1))) *
           static_cast<std::size_t>(channels);
  }
};

// k = ⌊fraction × n⌋, 0 for negative or non-numeric fractions; the mean of the
// sorted values k … n − k − 1 in double, or 0 when nothing remains.
float trimmedMean(const std::vector<float>& sorted, double fraction) {
  const std::size_t n = sorted.size();
  const double t = std::floor(fraction * static_cast<double>(n));
  const std::size_t k = t > 0.0 ? (t < static_cast<double>(n) ? static_cast<std::size_t>(t) : n) : 0;
  if (n - k <= k) return 0.0f;
  double sum = 0.0;
  for (std::size_t i = k; i < n - k; ++i) sum += sorted[i];
  return static_cast<float>(sum / static_cast<double>(n - 2 * k));
}

// Minimum, maximum or trimmed mean of every channel's window, rows [begin, end).
void channelRows(const RankJob& job, std::size_t begin, std::size_t end) {
  const int r = job.radius;
  std::vector<float> window(static_cast<std::size_t>(2 * r + 1) * static_cast<std::size_t>(2 * r + 1));
  constexpr NanLastLess less;
  for (std::size_t yy = begin; yy < end; ++yy) {
    const int y = static_cast<int>(yy);
    for (int x = 0; x < job.width; ++x) {
      for (int c = 0; c < job.channels; ++c) {
        auto filled = window.begin();
        for (int dy = -r; dy <= r; ++dy) {
          for (int dx = -r; dx <= r; ++dx) *filled++ = job.src[job.sampleIndex(x + dx, y + dy) + c];
        }
        float v;
        if (job.mode == kTrimmedMean) {
          std::sort(window.begin(), window.end(), less);
          v = trimmedMean(window, job.trimFraction);
        } else if (job.mode == kMaximum) {
          v = *std::max_element(window.begin(), window.end(), less);
        } else {
          v = *std::min_element(window.begin(), window.end(), less);
        }
        job.dst[job.sampleIndex(x, y) + c] = v;
      }
    }
  }
}

// A window pixel of the vector median: where it sits and its colour.
struct WindowRecord {
  std::size_t index;
  float v[3];
};

// The vector median of every window, rows [begin, end): the record whose
// summed colour distance to all others is smallest, the first in window order
// among equals. A record stops summing once it cannot win any more: distances
// are never negative, so its sum only grows.
void vectorMedianRows(const RankJob& job, std::size_t begin, std::size_t end) {
  const int r = job.radius;
  const int colour = std::min(job.channels, 3);
  std::vector<WindowRecord> records(static_cast<std::size_t>(2 * r + 1) * static_cast<std::size_t>(2 * r + 1));
  for (std::size_t yy = begin; yy < end; ++yy) {
    // A cancelled run's output is dropped; its rows need not be finished.
    if (job.ctx->isCancelled()) return;
    const int y = static_cast<int>(yy);
    for (int x = 0; x < job.width; ++x) {
      auto filled = records.begin();
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
          WindowRecord& rec = *filled++;
          rec.index = job.sampleIndex(x + dx, y + dy);
          for (int c = 0; c < 3; ++c) rec.v[c] = c < colour ? job.src[rec.index + c] : 0.0f;
        }
      }
      double best = DBL_MAX;
      std::size_t choice = 0;
      for (std::size_t i = 0; i < records.size(); ++i) {
        const WindowRecord& a = records[i];
        double cost = 0.0;
        for (std::size_t j = 0; j < records.size() && !(cost >= best); ++j) {
          if (j == i) continue;
          const WindowRecord& b = records[j];
          const double d0 = static_cast<double>(a.v[0]) - static_cast<double>(b.v[0]);
          const double d1 = static_cast<double>(a.v[1]) - static_cast<double>(b.v[1]);
          const double d2 = static_cast<double>(a.v[2]) - static_cast<double>(b.v[2]);
          cost += std::sqrt(std::fma(d2, d2, std::fma(d0, d0, d1 * d1)));
        }
        if (cost < best) {
          best = cost;
          choice = i;
        }
      }
      const float* from = job.src + records[choice].index;
      float* to = job.dst + job.sampleIndex(x, y);
      for (int c = 0; c < job.channels; ++c) to[c] = from[c];
    }
  }
}

class RankNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long mode = std::get<long long>(ctx.param(kMode));
    const long long radius = std::get<long long>(ctx.param(kRadius));
    const double trimFraction = std::get<double>(ctx.param(kTrimFraction));
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    const int n = src->desc.channels;
    if (!imageHasTiles(*src)) {
      setImageOutput(ctx, descriptor(), 0, newImageLike(ctx, *src, n));
      return;
    }
    const int r = windowRadius(radius, ctx.renderScale());
    const bool extremum = mode != kTrimmedMean && mode != kVectorMedian;
    if (extremum && !holdsNan(ctx, *src)) {
      // The square filter writes every sample inside the image.
      core::ImageBuffer out = newImageLike(ctx, *src, n, core::TileFill::ForOverwrite);
      const MinMax which = mode == kMaximum ? MinMax::Max : MinMax::Min;
      minMaxSquareTiles(ctx, RowSource{src, nullptr, w, n}, out, r, which, nullptr);
      setImageOutput(ctx, descriptor(), 0, std::move(out));
      return;
    }
    core::ImageBuffer out = newImageLike(ctx, *src, n);
    const std::size_t samples = denseSampleCount(w, h, n);
    std::vector<float> result = freshSampleVector(samples);
    {
      // The dense copy of the source goes before the result is copied out.
      const DenseImage dense(ctx, *src);
      RankJob job;
      job.src = dense.pixels.data();
      job.dst = result.data();
      job.width = w;
      job.height = h;
      job.channels = n;
      job.radius = r;
      job.mode = mode;
      job.trimFraction = trimFraction;
      job.ctx = &ctx;
      ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
        if (mode == kVectorMedian) {
          vectorMedianRows(job, begin, end);
        } else {
          channelRows(job, begin, end);
        }
      });
    }
    ctx.parallelFor(out.tiles.size(), CopyDenseToTiles{out.tilesAcross(), &out, w, n, result.data()});
    setImageOutput(ctx, descriptor(), 0, std::move(out));
  }
};

}  // namespace

bool registerRankNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.rank";
  d.displayName = "Rangfolgenfilter";
  d.category = "Filter";
  d.description =
      "Ordnet die Werte im quadratischen Fenster nach Rang und wählt daraus: Minimum, Maximum, ein alpha-getrimmtes "
      "Mittel (robust gegen Ausreißer) oder den vektoriellen Median (wählt einen existierenden Fensterpixel, keine "
      "Mischfarben).";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = std::string(kMode), .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Minimum", "Maximum", "Alpha-getrimmtes Mittel", "Vektorieller Median"}},
      {.key = std::string(kRadius), .label = "Radius", .kind = runtime::ParamKind::Int, .defaultValue = 2LL,
       .min = 1LL, .max = kMaxWindowRadius, .uiHint = "spinbox"},
      {.key = std::string(kTrimFraction), .label = "Alpha-Anteil", .kind = runtime::ParamKind::Float,
       .defaultValue = 0.2, .min = 0.0, .max = 0.45, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<RankNode>(d));
}

}  // namespace velto::nodes::detail
