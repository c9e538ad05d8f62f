// velto.filter.kuwahara: edge-preserving smoothing. Each pixel takes the mean
// colour of the most homogeneous sub-region of its window (luminance
// variance), with the classic, Tomita-Tsuji or Nagao-Matsuyama layout of
// regions; the symmetric nearest neighbour variant instead averages the
// centre with, of each pair of opposite neighbours, the one closer in
// luminance. Every channel, alpha included, is averaged.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/filter/filter_luminance.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kVariant = "variant";
constexpr std::string_view kRadius = "radius";

// The parameter's bound; larger radii only come from contexts that skip it.
constexpr long long kMaxRadius = 12;

enum Variant : long long { kClassic = 0, kTomitaTsuji = 1, kNagaoMatsuyama = 2, kSnn = 3 };

// One sub-region of the window, offsets from the pixel, bounds inclusive.
struct KuwaharaRegion {
  int xMin, xMax, yMin, yMax;
};

std::vector<KuwaharaRegion> regionLayout(long long variant, int r) {
  const int h = r / 2;
  std::vector<KuwaharaRegion> classic = {{-r, 0, -r, 0}, {0, r, -r, 0}, {-r, 0, 0, r}, {0, r, 0, r}};
  switch (variant) {
    case kTomitaTsuji:
      classic.push_back({-h, h, -h, h});
      return classic;
    case kNagaoMatsuyama:
      return {{-h, h, -h, h},
              {-h, h, -r, -h - 1},
              {-h, h, h + 1, r},
              {-r, -h - 1, -h, h},
              {h + 1, r, -h, h},
              {-r, -h - 1, -r, -h - 1},
              {h + 1, r, -r, -h - 1},
              {-r, -h - 1, h + 1, r},
              {h + 1, r, h + 1, r}};
    case kSnn:
      return {};
    default:
      // A variant the options do not offer filters as the classic one.
      return classic;
  }
}

// The per-pixel luminance the homogeneity test reads: channel 0 of grey
// images, Rec. 709 of the colour channels otherwise.
inline float kuwaharaLuminance(const float* p, int channels) {
  return channels < 3 ? p[0] : filterLuminance(p);
}

struct KuwaharaJob {
  const float* colours = nullptr;  // dense, interleaved
  const float* luminance = nullptr;
  int width = 0;
  int height = 0;
  int channels = 0;
  int radius = 0;
  const std::vector<KuwaharaRegion>* regions = nullptr;
};

// Clamped coordinates of the window's columns and rows around (x, y):
// cols[k] for offset k − r.
struct WindowIndex {
  std::vector<std::size_t> cols, rows;
  explicit WindowIndex(int r) : cols(static_cast<std::size_t>(2 * r + 1)), rows(static_cast<std::size_t>(2 * r + 1)) {}
  void moveTo(const KuwaharaJob& job, int x, int y) {
    const int r = job.radius;
    for (int k = -r; k <= r; ++k) {
      cols[static_cast<std::size_t>(k + r)] = static_cast<std::size_t>(std::clamp(x + k, 0, job.width - 1));
      rows[static_cast<std::size_t>(k + r)] =
          static_cast<std::size_t>(std::clamp(y + k, 0, job.height - 1)) * static_cast<std::size_t>(job.width);
    }
  }
  std::size_t at(int r, int dx, int dy) const {
    return rows[static_cast<std::size_t>(dy + r)] + cols[static_cast<std::size_t>(dx + r)];
  }
};

// The region pixel: the mean colour of the region with the smallest
// luminance variance (the first among equals; NaN never wins).
void regionPixel(const KuwaharaJob& job, const WindowIndex& at, double* sums, float* out) {
  const int r = job.radius;
  const std::vector<KuwaharaRegion>& regions = *job.regions;
  double best = std::numeric_limits<double>::infinity();
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const KuwaharaRegion& g = regions[i];
    double sum = 0.0;
    double sumSq = 0.0;
    int count = 0;
    for (int yy = g.yMin; yy <= g.yMax; ++yy) {
      for (int xx = g.xMin; xx <= g.xMax; ++xx) {
        const double l = job.luminance[at.at(r, xx, yy)];
        sum += l;
        sumSq = std::fma(l, l, sumSq);
        ++count;
      }
    }
    const double mean = sum / count;
    const double variance = std::fma(-mean, mean, sumSq / count);
    if (variance < best) {
      best = variance;
      chosen = i;
    }
  }
  const KuwaharaRegion& g = regions[chosen];
  const int n = job.channels;
  std::fill_n(sums, n, 0.0);
  int count = 0;
  for (int yy = g.yMin; yy <= g.yMax; ++yy) {
    for (int xx = g.xMin; xx <= g.xMax; ++xx) {
      const float* p = job.colours + at.at(r, xx, yy) * static_cast<std::size_t>(n);
      for (int c = 0; c < n; ++c) sums[c] += p[c];
      ++count;
    }
  }
  for (int c = 0; c < n; ++c) out[c] = static_cast<float>(sums[c] / count);
}

// The symmetric nearest neighbour pixel: the centre plus, of each pair of
// opposite neighbours, the one closer in luminance (the first on a tie).
void snnPixel(const KuwaharaJob& job, const WindowIndex& at, double* sums, float* out) {
  const int r = job.radius;
  const int n = job.channels;
  const std::size_t centre = at.at(r, 0, 0);
  const double l0 = job.luminance[centre];
  for (int c = 0; c < n; ++c) sums[c] = job.colours[centre * static_cast<std::size_t>(n) + static_cast<std::size_t>(c)];
  int count = 1;
  for (int dy = 0; dy <= r; ++dy) {
    for (int dx = dy == 0 ? 1 : -r; dx <= r; ++dx) {
      const std::size_t a = at.at(r, dx, dy);
      const std::size_t b = at.at(r, -dx, -dy);
      const double da = std::fabs(static_cast<double>(job.luminance[a]) - l0);
      const double db = std::fabs(static_cast<double>(job.luminance[b]) - l0);
      const float* p = job.colours + (da <= db ? a : b) * static_cast<std::size_t>(n);
      for (int c = 0; c < n; ++c) sums[c] += p[c];
      ++count;
    }
  }
  for (int c = 0; c < n; ++c) out[c] = static_cast<float>(sums[c] / count);
}

class KuwaharaNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long variant = std::get<long long>(ctx.param(kVariant));
    const long long radius = std::clamp(std::get<long long>(ctx.param(kRadius)), -kMaxRadius, kMaxRadius);
    const int r = static_cast<int>(std::round(static_cast<double>(radius) * static_cast<double>(ctx.renderScale())));
    if (r <= 0) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    const int n = src->desc.channels;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    if (!imageHasTiles(*src)) {
      setImageOutput(ctx, descriptor(), 0, std::move(*out));
      return;
    }

    const DenseImage colours(ctx, *src);
    std::vector<float> luminance = freshSampleVector(denseSampleCount(w, h, 1));
    ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin * static_cast<std::size_t>(w); i < end * static_cast<std::size_t>(w); ++i) {
        luminance[i] = kuwaharaLuminance(colours.pixels.data() + i * static_cast<std::size_t>(n), n);
      }
    });
    const std::vector<KuwaharaRegion> regions = regionLayout(variant, r);
    const KuwaharaJob job{colours.pixels.data(), luminance.data(), w, h, n, r, &regions};
    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      WindowIndex at(r);
      double sums[4];
      for (int y = 0; y < tile.rows; ++y) {
        for (int x = 0; x < tile.columns; ++x) {
          at.moveTo(job, tile.x0 + x, tile.y0 + y);
          float* o = tile.out + tileOffset(x, y, n);
          if (regions.empty()) {
            snnPixel(job, at, sums, o);
          } else {
            regionPixel(job, at, sums, o);
          }
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerKuwaharaNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.kuwahara";
  d.displayName = "Kuwahara";
  d.category = "Filter";
  d.description =
      "Kantenerhaltender Weichzeichner: teilt die Nachbarschaft jedes Pixels in mehrere Regionen und übernimmt den "
      "Farbmittelwert der homogensten davon (geringste Luminanz-Varianz). Glättet Flächen, ohne Kanten zu "
      "verwischen, oft für einen malerischen/aquarellartigen Look genutzt.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = std::string(kVariant), .label = "Variante", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Klassisch", "Tomita-Tsuji", "Nagao-Matsuyama", "SNN"}, .uiHint = "segmented"},
      {.key = std::string(kRadius), .label = "Radius", .kind = runtime::ParamKind::Int, .defaultValue = 3LL,
       .min = 1LL, .max = kMaxRadius, .uiHint = "spinbox"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<KuwaharaNode>(d));
}

}  // namespace velto::nodes::detail
