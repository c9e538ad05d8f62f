// velto.filter.lensblur: the defocus of a lens. Every output pixel is the
// plain mean of the source pixels inside a disc or regular polygon around it,
// sampled on a square grid whose spacing grows with the aperture's area so
// the number of samples stays near the quality's budget. Highlights above a
// threshold can be amplified first so they dominate the bokeh shapes; an
// optional blur map scales the radius per pixel.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/param_view.h"
#include "nodes/filter/blur_map.h"
#include "nodes/filter/filter_luminance.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kRadius = "radius";
constexpr std::string_view kShape = "shape";
constexpr std::string_view kBlades = "blades";
constexpr std::string_view kRotation = "rotation";
constexpr std::string_view kThreshold = "highlightThreshold";
constexpr std::string_view kBoost = "highlightBoost";
constexpr std::string_view kQuality = "quality";

// Radii beyond this only come from contexts that skip the parameter bounds
// (500); they are held to it so every size derived from them is an int.
constexpr double kMaxRadius = 1e6;
constexpr int kMaxBlades = 1024;

int sampleBudget(long long quality) { return quality == 0 ? 256 : quality == 1 ? 1024 : 4096; }

struct Aperture {
  long long shape = 0;
  int blades = 0;
  int budget = 1;
  std::vector<double> cosines;  // edge normals, empty for a disc
  std::vector<double> sines;
};

struct Offset {
  int dx, dy;
};

// The grid offsets inside an aperture, row by row, also as element offsets
// in the dense source for pixels whose every offset lies inside the image.
struct OffsetList {
  std::vector<Offset> offsets;
  std::vector<std::ptrdiff_t> linear;
  int reach = 0;  // the largest |dx| or |dy|
};

// Fills `list` with the grid offsets inside the aperture of radius r > 0.
void apertureOffsets(const Aperture& ap, double r, int width, int channels, OffsetList& list) {
  const double area = ap.shape == 0 ? r * (r * std::numbers::pi)
                                    : std::sin(2.0 * std::numbers::pi / ap.blades) *
                                          (r * (r * (static_cast<double>(ap.blades) / 2.0)));
  const double q = std::ceil(std::sqrt(area / ap.budget));
  const int s = q >= 1.0 && q <= kMaxRadius ? static_cast<int>(q) : 1;
  const double apothem = ap.shape == 1 ? r * std::cos(std::numbers::pi / ap.blades) : 0.0;
  const int n = (static_cast<int>(std::ceil(r)) + s - 1) / s;
  list.offsets.clear();
  list.linear.clear();
  list.reach = n * s;
  for (int i = -n; i <= n; ++i) {
    const double dy = static_cast<double>(i) * s;
    for (int j = -n; j <= n; ++j) {
      const double dx = static_cast<double>(j) * s;
      bool inside = true;
      if (ap.shape == 0) {
        inside = std::fma(dx, dx, dy * dy) <= r * r;
      } else {
        for (std::size_t k = 0; k < ap.cosines.size() && inside; ++k) {
          inside = std::fma(dx, ap.cosines[k], ap.sines[k] * dy) <= apothem;
        }
      }
      if (inside) {
        list.offsets.push_back({j * s, i * s});
        list.linear.push_back((static_cast<std::ptrdiff_t>(i) * s * width + static_cast<std::ptrdiff_t>(j) * s) *
                              channels);
      }
    }
  }
}

// The mean of the source samples at the offsets around (x, y), edge pixels
// repeated; `sum` holds N floats.
template <int N>
inline void gatherPixel(const float* source, int w, int h, int x, int y, const OffsetList& list, float* sum,
                        float* out) {
#pragma GCC unroll 4
  for (int c = 0; c < N; ++c) sum[c] = 0.0f;
  if (x >= list.reach && y >= list.reach && x + list.reach < w && y + list.reach < h) {
    const float* centre =
        source + (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * N;
    for (const std::ptrdiff_t o : list.linear) {
#pragma GCC unroll 4
      for (int c = 0; c < N; ++c) sum[c] += centre[o + c];
    }
  } else {
    for (const Offset& o : list.offsets) {
      const int sx = std::clamp(x + o.dx, 0, w - 1);
      const int sy = std::clamp(y + o.dy, 0, h - 1);
      const float* p =
          source + (static_cast<std::size_t>(sy) * static_cast<std::size_t>(w) + static_cast<std::size_t>(sx)) * N;
#pragma GCC unroll 4
      for (int c = 0; c < N; ++c) sum[c] += p[c];
    }
  }
  const auto count = static_cast<float>(list.offsets.size());
#pragma GCC unroll 4
  for (int c = 0; c < N; ++c) out[c] = sum[c] / count;
}

class LensBlurNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double R = std::min(std::get<double>(ctx.param(kRadius)) * static_cast<double>(ctx.renderScale()), kMaxRadius);
    if (!(R > 0.0)) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    Aperture ap;
    ap.shape = std::get<long long>(ctx.param(kShape));
    // Fewer than three blades make no polygon; such counts only come from
    // contexts that skip the parameter bounds.
    ap.blades = static_cast<int>(std::clamp(std::get<long long>(ctx.param(kBlades)), 3LL,
                                            static_cast<long long>(kMaxBlades)));
    const double rotation = std::get<double>(ctx.param(kRotation));
    const auto threshold = static_cast<float>(std::get<double>(ctx.param(kThreshold)));
    const auto boost = static_cast<float>(std::get<double>(ctx.param(kBoost)));
    ap.budget = sampleBudget(std::get<long long>(ctx.param(kQuality)));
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
    const core::ImageBuffer* map = imageInput(ctx, 1);
    std::optional<BlurMapPlane> plane;
    if (map != nullptr && isUsableImage(*map)) plane = blurMapPlane(*map);
    const double sx = plane ? static_cast<double>(plane->width) / w : 1.0;
    const double sy = plane ? static_cast<double>(plane->height) / h : 1.0;

    // The source of the gather: a dense copy, its highlights amplified.
    std::vector<float> source = freshSampleVector(denseSampleCount(w, h, n));
    const int colour = std::min(n, 3);
    ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
      copyTilesToDense(*src, source.data(), static_cast<int>(begin), static_cast<int>(end));
      if (!(boost > 0.0f)) return;
      const float gain = 1.0f + boost;
      for (std::size_t p = begin * static_cast<std::size_t>(w); p < end * static_cast<std::size_t>(w); ++p) {
        float* s = source.data() + p * static_cast<std::size_t>(n);
        const float b = colour >= 3 ? filterLuminance(s) : s[0];
        if (b > threshold) {
          for (int c = 0; c < colour; ++c) s[c] = gain * s[c];
        }
      }
    });

    if (ap.shape == 1) {
      for (int i = 0; i < ap.blades; ++i) {
        const double theta = rotation * std::numbers::pi / 180.0 + i * 2.0 * std::numbers::pi / ap.blades;
        ap.cosines.push_back(std::cos(theta));
        ap.sines.push_back(std::sin(theta));
      }
    }
    OffsetList uniform;
    apertureOffsets(ap, R, w, n, uniform);
    withChannelCount(n, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N > 0) {
        forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
          float sum[N];
          OffsetList own;
          for (int y = 0; y < tile.rows; ++y) {
            for (int x = 0; x < tile.columns; ++x) {
              const int ix = tile.x0 + x;
              const int iy = tile.y0 + y;
              float* o = tile.out + tileOffset(x, y, N);
              const OffsetList* offsets = &uniform;
              if (plane) {
                // A NaN map value counts as 0: the pixel stays sharp.
                const float m = std::clamp(sampleBlurMap(*plane, sx, sy, ix, iy), 0.0f, 1.0f);
                const double r = (m == m ? static_cast<double>(m) : 0.0) * R;
                if (!(r > 0.0)) {
                  const float* s = source.data() + (static_cast<std::size_t>(iy) * static_cast<std::size_t>(w) +
                                                    static_cast<std::size_t>(ix)) * N;
                  std::copy(s, s + N, o);
                  continue;
                }
                if (m != 1.0f) {
                  apertureOffsets(ap, r, w, N, own);
                  offsets = &own;
                }
              }
              gatherPixel<N>(source.data(), w, h, ix, iy, *offsets, sum, o);
            }
          }
        });
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  std::optional<int> margin(const runtime::ParamView& view) const override {
    const double r = viewDouble(view, kRadius) * static_cast<double>(view.scale);
    if (!(r > 0.0)) return 0;
    return static_cast<int>(std::ceil(std::min(r, kMaxRadius)));
  }
};

}  // namespace

bool registerLensBlurNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.lensblur";
  d.displayName = "Objektivunschärfe";
  d.category = "Filter";
  d.description =
      "Simuliert die Unschärfe eines defokussierten Objektivs: helle Punkte werden zu scharf begrenzten "
      "Bokeh-Scheiben, wahlweise rund oder als Polygon. Eine optionale Unschärfe-Karte steuert den Radius pro Pixel.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}, {"blurMap", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = std::string(kRadius), .label = "Radius", .kind = runtime::ParamKind::Float, .defaultValue = 15.0,
       .min = 0.0, .max = 500.0, .uiHint = "slider", .auxTextB = "Blende", .unit = "px"},
      {.key = std::string(kShape), .label = "Form", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Kreis", "Polygon"}, .auxTextB = "Blende"},
      {.key = std::string(kBlades), .label = "Lamellen", .kind = runtime::ParamKind::Int, .defaultValue = 6LL,
       .min = 3LL, .max = 12LL, .uiHint = "spinbox", .auxTextB = "Blende"},
      {.key = std::string(kRotation), .label = "Drehung", .kind = runtime::ParamKind::Float, .defaultValue = 0.0,
       .min = 0.0, .max = 360.0, .uiHint = "angle", .auxTextB = "Blende", .unit = "°"},
      {.key = std::string(kThreshold), .label = "Lichter-Schwellenwert", .kind = runtime::ParamKind::Float,
       .defaultValue = 1.0, .min = 0.0, .max = 4.0, .uiHint = "slider", .auxTextB = "Bokeh"},
      {.key = std::string(kBoost), .label = "Lichter-Verstärkung", .kind = runtime::ParamKind::Float,
       .defaultValue = 0.0, .min = 0.0, .max = 4.0, .uiHint = "slider", .auxTextB = "Bokeh"},
      {.key = std::string(kQuality), .label = "Qualität", .kind = runtime::ParamKind::Enum, .defaultValue = 1LL,
       .enumLabels = {"Vorschau", "Normal", "Fein"}, .auxTextB = "Bokeh"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<LensBlurNode>(d));
}

}  // namespace velto::nodes::detail
