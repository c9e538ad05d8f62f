// velto.adjust.density: transmission per channel turned into optical density
// against a reference (film base, light table), or into exposure computed back
// from density: a physical negative inversion with white and black points from
// a histogram. A third mode grades positives, darkening saturated colours by
// their density and turning their hue toward amber.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "nodes/common/hsv.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/value_output.h"
#include "nodes/film/colour_looks.h"
#include "nodes/film/film_print.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr int kHistogramBins = 4096;

// What every mode derives from the reference, dmax and the gammas.
struct DensityScale {
  float ref[3] = {1.0f, 1.0f, 1.0f};
  double dmax = 3.0;
  double floorFactor = 1e-3;  // 10^-dmax
  double inverseGamma[3] = {1.0, 1.0, 1.0};

  // The density of value v in channel c, 0 at or above the reference and dmax
  // at or below 10^-dmax of it. A NaN sample counts as the darkest.
  double density(int c, float v) const {
    const double r = static_cast<double>(ref[c]);
    const double floor = floorFactor * r;
    const double x = static_cast<double>(v) > floor ? static_cast<double>(v) : floor;
    double d = std::log10(r / x);
    if (d < 0.0) d = 0.0;
    if (d > dmax) d = dmax;
    return d;
  }
  double exposure(int c, double d) const { return std::pow(10.0, d * inverseGamma[c]); }
};

// The densities, and with WithExposure the exposures, of the sample values a
// tile pass last met in each channel, at slots picked by the value's bits.
// Images repeat values (integer-coded scans hold at most 65536 per channel),
// and a value met again takes what log10 and pow gave it before: the same
// value, the same bits. A tile whose first rows meet fewer than one value in
// eight again computes the rest of its samples afresh, without keeping them.
template <bool WithExposure>
class DensityMemo {
 public:
  struct Entry {
    std::uint64_t key = 0;  // the value's bits with bit 32 set; 0 while empty
    double density = 0.0;
    double exposure = 0.0;
  };

  explicit DensityMemo(const DensityScale& scale) : scale_(scale), entries_(std::make_unique<Entry[]>(3 * kSlots)) {}

  const Entry& operator()(int c, float v) {
    if (!keeping_) return fill(fresh_, c, v);
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    Entry& e = entries_[static_cast<std::size_t>(c) * kSlots + ((bits * 2654435761u) >> (32 - kSlotBits))];
    const std::uint64_t key = bits | (std::uint64_t{1} << 32);
    if (e.key == key) return e;
    ++misses_;
    e.key = key;
    return fill(e, c, v);
  }

  // Called after each row with the row's number of look-ups: once the first
  // rows' add up to a trial, decides whether the memo stays.
  void rowDone(std::size_t lookups) {
    lookups_ += lookups;
    if (decided_ || lookups_ < kTrial) return;
    decided_ = true;
    keeping_ = misses_ < lookups_ - lookups_ / 8;
  }

 private:
  static constexpr int kSlotBits = 11;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  static constexpr std::size_t kTrial = 4096;

  const Entry& fill(Entry& e, int c, float v) const {
    e.density = scale_.density(c, v);
    if constexpr (WithExposure) e.exposure = scale_.exposure(c, e.density);
    return e;
  }

  const DensityScale& scale_;
  std::unique_ptr<Entry[]> entries_;
  Entry fresh_;
  std::size_t lookups_ = 0;
  std::size_t misses_ = 0;
  bool keeping_ = true;
  bool decided_ = false;
};

// One source tile's share of the exposure histogram.
struct HistogramSlot {
  std::vector<std::uint32_t> counts;
  double maxDensity = 0.0;
};

// The exposure at which the cumulative count first reaches `fraction` of the
// total: the upper edge of that bin; 1e8 when no bin reaches it.
double percentileExposure(const std::vector<std::uint64_t>& counts, std::uint64_t total, double fraction) {
  const double goal = fraction * static_cast<double>(total);
  std::uint64_t running = 0;
  for (int i = 0; i < kHistogramBins; ++i) {
    running += counts[static_cast<std::size_t>(i)];
    if (static_cast<double>(running) >= goal) return std::pow(10.0, (static_cast<double>(i + 1) / 4095.0) * 8.0);
  }
  return 1e8;
}

class DensityNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long mode = std::get<long long>(ctx.param("mode"));
    const core::Color reference = std::get<core::Color>(ctx.param("reference"));
    DensityScale scale;
    scale.dmax = std::get<double>(ctx.param("dmax"));
    const double gamma[3] = {std::get<double>(ctx.param("gammaR")), std::get<double>(ctx.param("gammaG")),
                             std::get<double>(ctx.param("gammaB"))};
    const double whitePercentile = std::get<double>(ctx.param("whitePercentile"));
    const double blackPercentile = std::get<double>(ctx.param("blackPercentile"));
    const double exposure = std::get<double>(ctx.param("exposure"));
    const float refs[3] = {reference.r, reference.g, reference.b};
    for (int c = 0; c < 3; ++c) {
      scale.ref[c] = std::max(refs[c], 1e-6f);
      scale.inverseGamma[c] = 1.0 / std::max(gamma[c], 0.05);
    }
    scale.floorFactor = std::pow(10.0, -scale.dmax);

    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    // Every pass writes every sample of every pixel inside the image.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;

    double densityMax = 0.0;
    if (mode == 0) {
      densityMax = densityPass(ctx, *src, *out, scale);
    } else if (mode == 2) {
      const double coupling = std::get<double>(ctx.param("saturationCoupling"));
      const double hueShift = std::get<double>(ctx.param("hueShift"));
      densityMax = saturatePass(ctx, *src, *out, scale, static_cast<float>(coupling), static_cast<float>(hueShift));
    } else {
      const core::ImageBuffer* analysis = imageInput(ctx, 1);
      const core::ImageBuffer& source = analysis != nullptr ? *analysis : *src;
      std::vector<std::uint64_t> counts(kHistogramBins, 0);
      std::uint64_t total = 0;
      densityMax = histogramPass(ctx, source, scale, counts, total);
      double white = 1.000000001;
      if (total > 0) {
        white = percentileExposure(counts, total, std::clamp(whitePercentile, 0.0, 100.0) / 100.0);
      }
      white = std::max(white, 1.000000001);
      double black = 1.0;
      if (total > 0 && blackPercentile > 0.0) {
        const double value = percentileExposure(counts, total, std::min(blackPercentile, 100.0) / 100.0);
        black = value < 1.0 ? 1.0 : std::min(value, white - 1e-9);
      }
      exposurePass(ctx, *src, *out, scale, black, std::exp2(exposure) / (white - black));
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
    setTypedOutput<double>(ctx, descriptor(), 1, densityMax);
  }

 private:
  // Runs rowFn(channels, memo, row input, row output, columns) per row of
  // every tile with the channel count N as a constant and a DensityMemo of
  // the tile's own; rowFn returns the row's largest density.
  template <bool WithExposure, class RowFn>
  static double tilePass(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                         const DensityScale& scale, const RowFn& rowFn) {
    std::vector<double> slots(static_cast<std::size_t>(out.tilesAcross()) * static_cast<std::size_t>(out.tilesDown()),
                              0.0);
    withChannelCount(src.desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) {
        forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
          const float* in = src.tiles[tile.index]->data;
          DensityMemo<WithExposure> memo(scale);
          double largest = 0.0;
          for (int y = 0; y < tile.rows; ++y) {
            largest = std::max(largest, rowFn(channels, memo, in + tileOffset(0, y, N),
                                              tile.out + tileOffset(0, y, N), static_cast<std::size_t>(tile.columns)));
            memo.rowDone(static_cast<std::size_t>(tile.columns) * (N < 3 ? N : 3));
          }
          slots[tile.index] = largest;
        });
      }
    });
    return slots.empty() ? 0.0 : *std::max_element(slots.begin(), slots.end());
  }

  static double densityPass(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                            const DensityScale& scale) {
    const double inverseDmax = 1.0 / scale.dmax;
    return tilePass<false>(ctx, src, out, scale,
                           [&](auto channels, auto& memo, const float* from, float* to, std::size_t columns) {
      constexpr int N = decltype(channels)::value;
      constexpr int C = N < 3 ? N : 3;
      double largest = 0.0;
      for (std::size_t x = 0; x < columns; ++x) {
        for (int c = 0; c < C; ++c) {
          const double d = memo(c, from[x * N + c]).density;
          largest = std::max(largest, d);
          to[x * N + c] = static_cast<float>(d * inverseDmax);
        }
        for (int c = C; c < N; ++c) to[x * N + c] = from[x * N + c];
      }
      return largest;
    });
  }

  // The exposure histogram of `source` (all its pixels); returns the largest
  // density seen.
  static double histogramPass(runtime::EvalContext& ctx, const core::ImageBuffer& source, const DensityScale& scale,
                              std::vector<std::uint64_t>& counts, std::uint64_t& total) {
    const int across = source.tilesAcross();
    const std::size_t tiles = static_cast<std::size_t>(across) * static_cast<std::size_t>(source.tilesDown());
    std::vector<HistogramSlot> slots(tiles);
    const int width = source.desc.width;
    const int height = source.desc.height;
    withChannelCount(source.desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      constexpr int C = N < 3 ? N : 3;
      if constexpr (N >= 1) {
        ctx.parallelFor(tiles, [&](std::size_t begin, std::size_t end) {
          for (std::size_t t = begin; t < end; ++t) {
            HistogramSlot& slot = slots[t];
            slot.counts.assign(kHistogramBins, 0);
            DensityMemo<true> memo(scale);
            const int ty = static_cast<int>(t / static_cast<std::size_t>(across));
            const int tx = static_cast<int>(t) - ty * across;
            const int columns = std::min(core::kTileSize, width - tx * core::kTileSize);
            const int rows = std::min(core::kTileSize, height - ty * core::kTileSize);
            const float* in = source.tiles[t]->data;
            for (int y = 0; y < rows; ++y) {
              const float* row = in + tileOffset(0, y, N);
              for (int x = 0; x < columns; ++x) {
                double e[3] = {1.0, 1.0, 1.0};
                for (int c = 0; c < C; ++c) {
                  const auto& known = memo(c, row[x * N + c]);
                  slot.maxDensity = std::max(slot.maxDensity, known.density);
                  e[c] = known.exposure;
                }
                if constexpr (C == 1) e[1] = e[2] = e[0];
                const double luminance = 0.2126 * e[0] + 0.7152 * e[1] + 0.0722 * e[2];
                const double position = std::log10(std::max(luminance, 1.0)) * 0.125 * 4095.0;
                ++slot.counts[static_cast<std::size_t>(safeTableIndex(position, kHistogramBins - 1))];
              }
              memo.rowDone(static_cast<std::size_t>(columns) * C);
            }
          }
        });
      }
    });
    double largest = 0.0;
    for (const HistogramSlot& slot : slots) {
      largest = std::max(largest, slot.maxDensity);
      for (std::size_t i = 0; i < slot.counts.size(); ++i) counts[i] += slot.counts[i];
    }
    total = 0;
    for (std::uint64_t n : counts) total += n;
    return largest;
  }

  static void exposurePass(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                           const DensityScale& scale, double black, double gain) {
    tilePass<true>(ctx, src, out, scale,
                   [&](auto channels, auto& memo, const float* from, float* to, std::size_t columns) {
      constexpr int N = decltype(channels)::value;
      constexpr int C = N < 3 ? N : 3;
      for (std::size_t x = 0; x < columns; ++x) {
        for (int c = 0; c < C; ++c) {
          const double v = gain * (memo(c, from[x * N + c]).exposure - black);
          to[x * N + c] = static_cast<float>(v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v));
        }
        for (int c = C; c < N; ++c) to[x * N + c] = from[x * N + c];
      }
      return 0.0;
    });
  }

  static double saturatePass(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                             const DensityScale& scale, float coupling, float hueShift) {
    const double dmax = scale.dmax;
    return tilePass<false>(ctx, src, out, scale,
                           [&](auto channels, auto& memo, const float* from, float* to, std::size_t columns) {
      constexpr int N = decltype(channels)::value;
      double largest = 0.0;
      for (std::size_t x = 0; x < columns; ++x) {
        const float* p = from + x * N;
        float* q = to + x * N;
        if constexpr (N < 3) {
          for (int c = 0; c < N; ++c) q[c] = p[c];
        } else {
          const float r = clampToUnit(p[0]), g = clampToUnit(p[1]), b = clampToUnit(p[2]);
          const float mx = std::max(r, std::max(g, b));
          const float mn = std::min(r, std::min(g, b));
          const float s = mx > 0.0f ? (mx - mn) / mx : 0.0f;
          const double k = static_cast<double>(coupling * s);
          double m = 0.0;
          float v[3];
          for (int c = 0; c < 3; ++c) {
            const double d = memo(c, p[c]).density;
            m = std::max(m, d);
            v[c] = static_cast<float>(static_cast<double>(p[c]) * std::pow(10.0, -d * k));
          }
          if (hueShift != 0.0f) shiftTowardAmber(v, hueShift, dmax > 0.0 ? static_cast<float>(m / dmax) : 0.0f);
          q[0] = v[0];
          q[1] = v[1];
          q[2] = v[2];
          if constexpr (N == 4) q[3] = p[3];
          largest = std::max(largest, m);
        }
      }
      return largest;
    });
  }

  // Turns the clamped colour's HSV hue back by hueShift × n (n the density
  // share, 0 … 1), which moves reds and magentas toward amber.
  static void shiftTowardAmber(float v[3], float hueShift, float n) {
    const Hsv hsv = hsvFromRgb(v[0], v[1], v[2]);  // of the clamped colour
    if (!(hsv.s > 0.0f)) {
      v[0] = v[1] = v[2] = hsv.v;
      return;
    }
    n = n < 0.0f ? 0.0f : (n > 1.0f ? 1.0f : n);
    float h = hsv.h - hueShift * n;
    h -= std::trunc(h);  // a negative remainder stays negative and clamps to 0
    rgbFromHsv(clampToUnit(h), hsv.s, hsv.v, v[0], v[1], v[2]);
  }
};

runtime::ParamSpec gammaParam(const char* key, const char* label) { return adjustSlider(key, label, 0.65, 0.2, 2.0); }

runtime::ParamSpec withUnit(runtime::ParamSpec p, const char* unit) {
  p.unit = unit;
  return p;
}

}  // namespace

bool registerDensityNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.adjust.density", "Dichte", "Adjust",
      "Rechnet Transmission je Kanal in optische Dichte oder Belichtung um, gegen eine Bezugsfarbe wie Filmbasis "
      "oder Leuchttisch. Damit lassen sich Negative physikalisch invertieren. Der Modus „Sättigen“ wirkt als Grading "
      "auf Positivbildern.");
  d.version = {0, 3, 0};
  d.inputs = {{"image", types.image.id, false}, {"analysis", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false}, {"densityMax", types.scalar.id, false}};
  runtime::ParamSpec mode = filmPrintEnum("mode", "Modus",
                                          {"Dichte (log10)", "Belichtung aus Dichte (Negativ umkehren)",
                                           "Sättigen (Dichte an Sättigung koppeln)"});
  mode.defaultValue = 1LL;
  d.params = {
      mode,
      {.key = "reference", .label = "Bezug (Basis)", .kind = runtime::ParamKind::Color,
       .defaultValue = core::Color{1.0f, 1.0f, 1.0f, 1.0f}},
      adjustSlider("dmax", "Dmax (Skalierung)", 3.0, 0.5, 6.0),
      gammaParam("gammaR", "Gamma Rot"),
      gammaParam("gammaG", "Gamma Grün"),
      gammaParam("gammaB", "Gamma Blau"),
      withUnit(adjustSlider("whitePercentile", "Weißpunkt (Perzentil der Belichtung)", 99.5, 50.0, 100.0), "%"),
      withUnit(adjustSlider("blackPercentile", "Schwarzpunkt (Perzentil, 0 = Basis)", 0.0, 0.0, 50.0), "%"),
      withUnit(adjustSlider("exposure", "Belichtung", 0.0, -4.0, 4.0), "EV"),
      adjustSlider("saturationCoupling", "Sättigungskopplung", 0.0, 0.0, 3.0),
      adjustSlider("hueShift", "Farbton-Drehung (Richtung Bernstein)", 0.0, 0.0, 0.1),
  };
  // The input "analysis" arrived with version 0.2.0.
  d.portInsertions = {{.major = 0, .minor = 2, .patch = 0, .side = 0, .index = 1}};
  return registry.registerNode(d, runtime::makeNodeFactory<DensityNode>(d));
}

}  // namespace velto::nodes::detail
