// velto.adjust.autocolor: colour casts and tonal range corrected from
// whole-image statistics of red, green and blue: grey world (channel means),
// white patch (99th percentiles), shades of grey (sixth-power norms) or a
// per-channel levels stretch between the 0.5 % and 99.5 % points; blended with
// the input by a strength.
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "nodes/adjust/tile_statistics.h"
#include "nodes/common/adjust_node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Works in two passes: one gathers per-channel sums, sixth-power sums and histograms for each tile
// and merges them, and a second applies one correction to the pixels. Between them, the merged
// record is reduced to either three gains or three offset-and-scale pairs, with a flag saying
// which. The second pass cannot start until the whole image has been read, because every pixel's
// result depends on the global statistics. The two passes share no mutable state: the pixel
// lambdas hold their own copy of the correction and strength.
constexpr int kBins = 1024;

struct AutoColorStats {
  double sum[3] = {0, 0, 0};
  double sum6[3] = {0, 0, 0};  // of max(v, 0)^6
  PercentileHistogram hist[3] = {};
  double count = 0;
};

// The statistics of red, green and blue (a channel the image lacks counts as
// 0; alpha is never read), one record per tile, added in tile order.
AutoColorStats gatherStats(runtime::EvalContext& ctx, const core::ImageBuffer& image) {
  const int n = image.desc.channels;
  const std::vector<AutoColorStats> tiles =
      tileRecords(ctx, image, AutoColorStats{}, [n](const TileRegion& tile, AutoColorStats& s) {
        const float* in = tile.data;
        for (int y = 0; y < tile.rows; ++y) {
          const float* row = in + tileOffset(0, y, n);
          for (int x = 0; x < tile.columns; ++x) {
            const float* p = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(n);
            const float rgb[3] = {p[0], n >= 2 ? p[1] : 0.0f, n >= 3 ? p[2] : 0.0f};
            for (int k = 0; k < 3; ++k) {
              const float v = rgb[k];
              s.sum[k] += v;
              // An even power would turn negative samples into positive weight, so they count as 0
              // here. A NaN also fails the comparison and adds 0.
              const double positive = v > 0.0f ? v : 0.0;
              const double square = positive * positive;
              s.sum6[k] += square * square * square;
              ++s.hist[k][static_cast<std::size_t>(histogramBin(v, kBins, kBins))];
            }
          }
        }
        s.count += static_cast<double>(tile.rows) * tile.columns;
      });
  // Merging one tile after another keeps the floating-point sums independent of the order in which
  // tiles were finished.
  AutoColorStats total;
  for (const AutoColorStats& s : tiles) {
    for (int k = 0; k < 3; ++k) {
      total.sum[k] += s.sum[k];
      total.sum6[k] += s.sum6[k];
      addCounts(total.hist[k], s.hist[k]);
    }
    total.count += s.count;
  }
  return total;
}

// The defaults leave colours unchanged. useLevels decides whether gain or the lo and scale pair is
// applied.
struct Correction {
  float gain[3] = {1, 1, 1};
  float lo[3] = {0, 0, 0};
  float scale[3] = {1, 1, 1};
  bool useLevels = false;
};

// Gains that bring each of three channel measures to their average; a measure
// of about 0 keeps its gain at 1.
void balanceGains(const double measure[3], float gain[3]) {
  const double avg = (measure[0] + measure[1] + measure[2]) / 3.0;
  // Measures 0.6, 0.4 and 0.2 average 0.4, giving gains of about 0.67, 1 and 2.
  for (int k = 0; k < 3; ++k) gain[k] = measure[k] > 1e-6 ? static_cast<float>(avg / measure[k]) : 1.0f;
}

Correction correctionFor(const AutoColorStats& s, long long method) {
  Correction c;
  double mean[3] = {0, 0, 0};
  double norm[3] = {0, 0, 0};
  // With no pixels the measures stay 0, which balanceGains turns into gains of 1.
  if (s.count > 0) {
    for (int k = 0; k < 3; ++k) {
      mean[k] = s.sum[k] / s.count;
      // The mean is taken before the root, so bright pixels dominate: half the pixels at 1 and
      // half at 0 give about 0.89, against a plain mean of 0.5.
      norm[k] = std::pow(s.sum6[k] / s.count, 1.0 / 6.0);
    }
  }
  double total = 0;
  // One channel is enough, since gatherStats adds one count per pixel to all three histograms.
  for (const std::uint64_t v : s.hist[0]) total += static_cast<double>(v);
  if (method == 3) {
    c.useLevels = true;
    for (int k = 0; k < 3; ++k) {
      if (total == 0) {
        c.lo[k] = 0.0f;
        c.scale[k] = 0.0f;
        continue;
      }
      const double lo = percentileFromHistogram(s.hist[k], 0.005);
      const double hi = percentileFromHistogram(s.hist[k], 0.995);
      c.lo[k] = static_cast<float>(lo);
      // A range from 0.1 to 0.6 gives scale 2. A nearly empty range gets 0 rather than a huge
      // quotient.
      c.scale[k] = hi - lo > 1e-6 ? static_cast<float>(1.0 / (hi - lo)) : 0.0f;
    }
  } else if (method == 0) {
    balanceGains(mean, c.gain);
  } else if (method == 2) {
    // Any method other than 0, 2 or 3 falls through to the percentile branch below.
    balanceGains(norm, c.gain);
  } else if (total > 0) {
    double patch[3];
    for (int k = 0; k < 3; ++k) patch[k] = percentileFromHistogram(s.hist[k], 0.99);
    balanceGains(patch, c.gain);
  }
  return c;
}

class AutoColorNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long method = paramIndex(ctx, "method");
    const float s = paramStrength(ctx);
    // Written as a negation so that a NaN strength also passes the input through, before any
    // statistics are gathered.
    if (!(s > 0.0f)) return passInputThrough(ctx);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const Correction c = correctionFor(gatherStats(ctx, *src), method);
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    if (c.useLevels) {
      mapTriples(ctx, *src, *out, [c, s](float& r, float& g, float& b) {
        float* v[3] = {&r, &g, &b};
        for (int k = 0; k < 3; ++k) {
          // With lo 0.1 and scale 2, an input of 0.35 becomes 0.5, and strength 0.5 then yields
          // 0.425.
          float t = (*v[k] - c.lo[k]) * c.scale[k];
          t = clampToUnit(t);
          *v[k] = (t - *v[k]) * s + *v[k];
        }
      });
    } else {
      mapTriples(ctx, *src, *out, [c, s](float& r, float& g, float& b) {
        float* v[3] = {&r, &g, &b};
        // Unlike the levels branch, nothing is clamped here, so a gain above 1 can push values
        // past 1.
        for (int k = 0; k < 3; ++k) *v[k] = (*v[k] * c.gain[k] - *v[k]) * s + *v[k];
      });
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

// The position of each label in enumLabels is the number correctionFor compares against, so
// reordering the labels means changing its branches too.
bool registerAutoColorNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerAdjustNode<AutoColorNode>(
      registry, types, "velto.adjust.autocolor", "Auto-Farbkorrektur",
      "Korrigiert automatisch Farbstiche und Kontrastumfang mithilfe klassischer Weißabgleich-/Grauwelt-Verfahren "
      "(Gray-World, White-Patch, Shades-of-Gray, Auto-Color).",
      {{.key = "method", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
        .enumLabels = {"Gray-World", "White-Patch", "Shades-of-Gray", "Auto-Color"}},
       adjustSlider("strength", "Stärke", 1.0, 0.0, 1.0)});
}

}  // namespace velto::nodes::detail
