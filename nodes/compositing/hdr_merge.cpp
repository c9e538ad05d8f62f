// velto.stack.hdrmerge: up to seven differently exposed shots of one scene
// merged into one linear radiance image, not clipped to 1. Each shot's
// exposure relative to a reference shot is estimated (or given in EV); every
// usable sample is divided by it and averaged with weights that give
// near-black and near-white samples little or no say. Optionally the shots are
// lined up first, samples that disagree with the reference (ghosts) are left
// out, and the result is scaled so its 99.9th-percentile luminance is 1.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "core/messages.h"
#include "core/tile_loop.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/compositing/phase_correlation.h"
#include "nodes/restoration/colour_samples.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr int kMaxExposures = 7;

struct Shot {
  const core::ImageBuffer* image = nullptr;
  int port = 0;
  std::vector<float> luminance;  // w x h, until the shots are lined up
  double meanLuminance = 0.0;
  double exposure = 1.0;  // relative to the reference
  int dx = 0;
  int dy = 0;
};

// Luminance of n merged or input samples: c2 stands in for a missing third
// channel by c1, a single channel is its own luminance.
inline float shotLuminance(const float* c, int n) {
  if (n == 1) return c[0];
  const float c2 = n == 2 ? c[1] : c[2];
  return std::fma(c2, 0.0722f, std::fma(c[0], 0.2126f, c[1] * 0.7152f));
}

inline float mergedLuminance(const float* c, int n) {
  if (n == 1) return c[0];
  const float c2 = n == 2 ? c[1] : c[2];
  return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c2;
}

// Row y of the image's first n channels, w x n samples into `row`: a channel
// the image lacks reads 0, and so does every sample of an image without its
// tiles. The merge reads its shots a row at a time, so no shot is copied
// whole.
void readShotRow(const core::ImageBuffer& image, int y, int n, float* row) {
  const int w = image.desc.width;
  const auto nn = static_cast<std::size_t>(n);
  if (!imageHasTiles(image)) {
    std::fill_n(row, static_cast<std::size_t>(w) * nn, 0.0f);
    return;
  }
  readColourRow(image, y, w, n, row);
}

// The weight of a sample by the weighting curve, before the clipping rules.
inline float sampleWeight(long long weighting, float v) {
  if (weighting == 0) return 1.0f - std::abs(2.0f * v - 1.0f);
  if (weighting == 1) {
    const float t = (v - 0.5f) / 0.2f;
    return std::exp(-0.5f * t * t);
  }
  return std::clamp(4.0f * std::min(v, 1.0f - v), 0.0f, 1.0f);
}

// The median of the values by selection: the middle element for an odd
// count, the mean of the two middle ones for an even count.
double medianOf(std::vector<float>& values) {
  const std::size_t m = values.size();
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(m / 2);
  std::nth_element(values.begin(), mid, values.end());
  if (m % 2 == 1) return *mid;
  const float upper = *mid;
  const float lower = *std::max_element(values.begin(), mid);
  return (static_cast<double>(lower) + static_cast<double>(upper)) / 2.0;
}

// The exposure of a shot relative to the reference: the median ratio of their
// luminances over the pixels where both lie in [0.05, 0.9]; 1 without such.
double relativeExposure(const Shot& shot, const Shot& reference) {
  std::vector<float> ratios;
  for (std::size_t p = 0; p < shot.luminance.size(); ++p) {
    const float yk = shot.luminance[p];
    const float yr = reference.luminance[p];
    if (yk >= 0.05f && yk <= 0.9f && yr >= 0.05f && yr <= 0.9f && yr > 1e-6f) ratios.push_back(yk / yr);
  }
  return ratios.empty() ? 1.0 : medianOf(ratios);
}

class HdrMergeNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    if (!requireImageInput(ctx, descriptor(), 0)) return;
    std::vector<Shot> shots;
    for (int port = 0; port < kMaxExposures; ++port) {
      if (const core::ImageBuffer* image = imageInput(ctx, port)) {
        Shot& shot = shots.emplace_back();
        shot.image = image;
        shot.port = port;
      }
    }
    const core::ImageBuffer& first = *shots.front().image;
    const int w = first.desc.width;
    const int h = first.desc.height;
    for (const Shot& shot : shots) {
      if (shot.image->desc.width != w || shot.image->desc.height != h) {
        ctx.setError(core::localizedMessage(
            "HDR zusammenführen: alle angeschlossenen Belichtungen müssen dieselbe Bildgröße haben",
            "HDR Merge: all connected exposures must share the same image size"));
        return;
      }
    }
    const int n = colourChannelCount(first.desc.channels);
    const std::size_t pixels = denseSampleCount(w, h, 1);
    const auto nn = static_cast<std::size_t>(n);

    // The luminance of every shot; a shot of fewer channels reads 0 for the
    // ones it lacks.
    for (Shot& shot : shots) {
      shot.luminance = freshSampleVector(pixels);
      ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
        std::vector<float> row(static_cast<std::size_t>(w) * nn);
        for (std::size_t y = begin; y < end; ++y) {
          readShotRow(*shot.image, static_cast<int>(y), n, row.data());
          float* lum = shot.luminance.data() + y * static_cast<std::size_t>(w);
          for (std::size_t x = 0; x < static_cast<std::size_t>(w); ++x) lum[x] = shotLuminance(row.data() + x * nn, n);
        }
      });
      double sum = 0.0;
      for (float y : shot.luminance) sum += y;
      shot.meanLuminance = pixels > 0 ? sum / static_cast<double>(pixels) : 0.0;
    }

    const std::size_t ref = referenceIndex(ctx, shots);
    estimateExposures(ctx, shots, ref);
    std::size_t darkest = 0;
    for (std::size_t k = 1; k < shots.size(); ++k) {
      if (shots[k].exposure < shots[darkest].exposure) darkest = k;
    }

    const bool align = std::get<bool>(ctx.param("align"));
    if (align) {
      for (std::size_t k = 0; k < shots.size(); ++k) {
        if (k == ref) continue;
        if (const auto shift = estimatePhaseCorrelationShift(shots[ref].luminance, shots[k].luminance, w, h)) {
          shots[k].dx = shift->first;
          shots[k].dy = shift->second;
        }
      }
    }
    const double deghost = std::get<double>(ctx.param("deghost"));
    const long long weighting = std::get<long long>(ctx.param("weighting"));

    for (Shot& shot : shots) std::vector<float>().swap(shot.luminance);

    // Row by row: each shot's row the output row reads (its own, or the one
    // its shift lines up), the luminances formed from those samples again.
    std::vector<float> merged = freshSampleVector(pixels * nn);
    const auto rowSamples = static_cast<std::size_t>(w) * nn;
    ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
      double weights[3];
      double sums[3];
      std::vector<float> rows(shots.size() * rowSamples);
      std::vector<char> hasRow(shots.size());
      for (std::size_t y = begin; y < end; ++y) {
        for (std::size_t k = 0; k < shots.size(); ++k) {
          const long long qy = static_cast<long long>(y) + (k != ref && align ? shots[k].dy : 0);
          hasRow[k] = qy >= 0 && qy < h;
          if (hasRow[k]) readShotRow(*shots[k].image, static_cast<int>(qy), n, rows.data() + k * rowSamples);
        }
        const float* ownRow = rows.data() + ref * rowSamples;
        for (int x = 0; x < w; ++x) {
          const std::size_t p = y * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
          const float yr = shotLuminance(ownRow + static_cast<std::size_t>(x) * nn, n);
          const bool midTone = 0.02f < yr && yr < 0.98f;
          std::fill(weights, weights + n, 0.0);
          std::fill(sums, sums + n, 0.0);
          for (std::size_t k = 0; k < shots.size(); ++k) {
            const Shot& shot = shots[k];
            long long qx = x;
            if (k != ref) {
              if (align) {
                qx = static_cast<long long>(x) + shot.dx;
                if (qx < 0 || !hasRow[k] || qx >= w) continue;
              }
              if (deghost > 0.0 && midTone) {
                const float yk = shotLuminance(rows.data() + k * rowSamples + static_cast<std::size_t>(qx) * nn, n);
                const double d = std::abs(static_cast<double>(yk) / shot.exposure - yr);
                if (d > (static_cast<double>(yr) + 0.02) * deghost) continue;
              }
            }
            const float* v = rows.data() + k * rowSamples + static_cast<std::size_t>(qx) * nn;
            for (int c = 0; c < n; ++c) {
              float weight = sampleWeight(weighting, v[c]);
              if (v[c] >= 0.98f || (v[c] <= 0.02f && k != darkest)) weight = 0.0f;
              if (!(weight > 0.0f)) continue;
              sums[c] += static_cast<double>(weight) * (static_cast<double>(v[c]) / shot.exposure);
              weights[c] += weight;
            }
          }
          float* out = merged.data() + p * nn;
          const float* own = ownRow + static_cast<std::size_t>(x) * nn;
          for (int c = 0; c < n; ++c) out[c] = weights[c] > 0.0 ? static_cast<float>(sums[c] / weights[c]) : own[c];
        }
      }
    });

    if (std::get<bool>(ctx.param("normalize")) && pixels > 0) normalizeToPercentile(merged, n, pixels);

    const core::ImageBuffer& reference = *shots[ref].image;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), reference.desc);
    if (!out) return;
    writeColourSamples(ctx, *out, merged, n, reference, false);
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

 private:
  // The exposure named by `reference` when it is connected; otherwise the
  // median by mean luminance (the darker of the two middle ones for an even
  // count; equal means keep port order).
  static std::size_t referenceIndex(runtime::EvalContext& ctx, const std::vector<Shot>& shots) {
    const long long named = std::get<long long>(ctx.param("reference"));
    if (named >= 1 && named <= kMaxExposures) {
      for (std::size_t k = 0; k < shots.size(); ++k) {
        if (shots[k].port == named - 1) return k;
      }
    }
    std::vector<std::size_t> order(shots.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return shots[a].meanLuminance < shots[b].meanLuminance; });
    return order[(order.size() - 1) / 2];
  }

  static void estimateExposures(runtime::EvalContext& ctx, std::vector<Shot>& shots, std::size_t ref) {
    if (std::get<long long>(ctx.param("exposureMode")) == 1) {
      for (Shot& shot : shots) {
        shot.exposure = std::pow(2.0, std::get<double>(ctx.param("ev" + std::to_string(shot.port + 1))));
      }
    } else {
      for (std::size_t k = 0; k < shots.size(); ++k) {
        if (k != ref) shots[k].exposure = relativeExposure(shots[k], shots[ref]);
      }
    }
    const double own = shots[ref].exposure;
    if (own > 1e-9) {
      for (Shot& shot : shots) shot.exposure /= own;
    }
    // A NaN exposure from a hand-made EV counts as the floor too.
    for (Shot& shot : shots) {
      if (!(shot.exposure > 1e-9)) shot.exposure = 1e-9;
    }
  }

  // Scales every merged sample so the 99.9th-percentile luminance is 1.
  static void normalizeToPercentile(std::vector<float>& merged, int n, std::size_t pixels) {
    const auto nn = static_cast<std::size_t>(n);
    std::vector<float> luminance(pixels);
    for (std::size_t p = 0; p < pixels; ++p) luminance[p] = mergedLuminance(merged.data() + p * nn, n);
    const auto rank = static_cast<std::size_t>(std::round(static_cast<double>(pixels - 1) * 0.999));
    const std::size_t i = std::min(rank, pixels - 1);
    std::nth_element(luminance.begin(), luminance.begin() + static_cast<std::ptrdiff_t>(i), luminance.end());
    const float percentile = luminance[i];
    if (!(percentile > 1e-8f)) return;
    const float scale = 1.0f / percentile;
    for (float& v : merged) v *= scale;
  }
};

}  // namespace

bool registerHdrMergeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.stack.hdrmerge";
  d.displayName = "HDR zusammenführen";
  d.category = "Blend";
  d.description =
      "Verschmilzt 2 bis 7 unterschiedlich belichtete Aufnahmen derselben Szene zu EINEM linearen, ungeklemmten "
      "Radiance-Bild, anders als Belichtungsfusion liefert dieser Node echte Strahldichte für nachfolgende "
      "Tonwert-Nodes statt eines fertigen Looks.";
  d.version = {0, 1, 0};
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  for (int i = 1; i <= kMaxExposures; ++i) d.inputs.push_back({"exposure" + std::to_string(i), types.image.id, i > 1});
  d.outputs = {{"image", types.image.id, false}};
  d.params.push_back({.key = "exposureMode", .label = "Belichtungsmodus", .kind = runtime::ParamKind::Enum,
                      .defaultValue = 0LL, .enumLabels = {"Automatisch", "Manuell (EV)"}});
  for (int i = 1; i <= kMaxExposures; ++i) {
    d.params.push_back({.key = "ev" + std::to_string(i), .label = "EV " + std::to_string(i),
                        .kind = runtime::ParamKind::Float, .defaultValue = 0.0, .min = -8.0, .max = 8.0,
                        .uiHint = "slider"});
  }
  d.params.push_back({.key = "reference", .label = "Referenzbild", .kind = runtime::ParamKind::Int,
                      .defaultValue = 0LL, .min = 0LL, .max = 7LL, .uiHint = "spinbox"});
  d.params.push_back({.key = "weighting", .label = "Gewichtung", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
                      .enumLabels = {"Dreieck (Debevec)", "Gauß", "Trapez"}});
  d.params.push_back({.key = "align", .label = "Ausrichten", .kind = runtime::ParamKind::Bool, .defaultValue = true});
  d.params.push_back({.key = "deghost", .label = "Geisterbild-Unterdrückung", .kind = runtime::ParamKind::Float,
                      .defaultValue = 0.3, .min = 0.0, .max = 1.0, .uiHint = "slider"});
  d.params.push_back(
      {.key = "normalize", .label = "Normalisieren", .kind = runtime::ParamKind::Bool, .defaultValue = true});
  return registry.registerNode(d, runtime::makeNodeFactory<HdrMergeNode>(d));
}

}  // namespace velto::nodes::detail
