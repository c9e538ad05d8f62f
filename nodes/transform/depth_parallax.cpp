// velto.transform.depthparallax: every pixel moved by an amount that depends
// on its depth, as if the camera panned a little: near areas travel further
// than far ones and the focus plane stays. Sampled backwards, with a small
// fixed-point search for the source position over the smoothed depth.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_sampler.h"
#include "core/messages.h"
#include "nodes/common/image_node.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

inline constexpr long long kParallaxMirror = 1;
inline constexpr long long kParallaxTransparent = 2;

// How far outside the picture a sampling position is followed: beyond it
// every rule gives what it gives at the limit (the border repeated, the
// background), and no integer conversion ever sees a larger number.
inline constexpr double kFarOutside = 16777216.0;

// v held to [lo, hi]; NaN becomes lo.
inline double limited(double v, double lo, double hi) { return v >= lo ? (v <= hi ? v : hi) : lo; }

// A position reflected about the outer pixel edges, so the border pixel
// repeats once: … 1, 0 | 0, 1 … size − 1 | size − 1, size − 2 …
inline double mirrored(double v, int size) {
  if (size < 2) return -0.5;
  const double period = 2.0 * size;
  double t = std::fmod(v + 0.5, period);
  if (t < 0.0) t += period;
  if (t > size) t = period - t;
  return t - 0.5;
}

// The depth plane sampled bilinearly at a position inside it, rounded to
// single precision.
inline float depthAt(const float* plane, int width, int height, double x, double y) {
  const auto x0 = static_cast<int>(x);
  const auto y0 = static_cast<int>(y);
  const int x1 = std::min(x0 + 1, width - 1);
  const int y1 = std::min(y0 + 1, height - 1);
  const double fx = x - x0;
  const double fy = y - y0;
  const float* r0 = plane + static_cast<std::size_t>(y0) * static_cast<std::size_t>(width);
  const float* r1 = plane + static_cast<std::size_t>(y1) * static_cast<std::size_t>(width);
  const double top = (1.0 - fx) * r0[x0] + fx * r0[x1];
  const double bottom = (1.0 - fx) * r1[x0] + fx * r1[x1];
  return static_cast<float>((1.0 - fy) * top + fy * bottom);
}

// The backward search of one evaluation: where the pixels of an output row
// read from. A whole row is searched step by step, so the pixels' chains of
// dependent lookups run side by side.
struct ParallaxSearch {
  const float* plane = nullptr;
  int width = 0;
  int height = 0;
  double dxAmp = 0.0;
  double dyAmp = 0.0;
  double focus = 0.5;
  double nearBase = 0.0;  // nearness = nearBase + nearSign · depth: d, or 1 − d
  double nearSign = 1.0;
  long long iterations = 1;
  bool mirror = false;

  // Positions of pixels (x0 … x0 + columns − 1, y) into sx, sy.
  void row(int x0, int y, int columns, double* sx, double* sy) const {
    const double maxX = width - 1;
    const double maxY = height - 1;
    for (int c = 0; c < columns; ++c) {
      sx[c] = x0 + c;
      sy[c] = y;
    }
    for (long long i = 0; i < iterations; ++i) {
      for (int c = 0; c < columns; ++c) {
        const float d = depthAt(plane, width, height, limited(sx[c], 0.0, maxX), limited(sy[c], 0.0, maxY));
        // A depth that is no number (a hole in an EXR map) stays in the focus plane.
        const double k = std::isfinite(d) ? nearBase + nearSign * d - focus : 0.0;
        sx[c] = (x0 + c) - k * dxAmp;
        sy[c] = y - k * dyAmp;
      }
    }
    for (int c = 0; c < columns; ++c) {
      sx[c] = limited(sx[c], -kFarOutside, maxX + kFarOutside);
      sy[c] = limited(sy[c], -kFarOutside, maxY + kFarOutside);
      if (mirror) {
        sx[c] = mirrored(sx[c], width);
        sy[c] = mirrored(sy[c], height);
      }
    }
  }
};

// The shift of a scalar input, when it holds a usable number.
void readShiftInput(const runtime::EvalContext& ctx, int index, double& shift) {
  const double* v = scalarInput(ctx, index);
  if (v != nullptr && std::isfinite(*v)) shift = *v;
}

class DepthParallaxNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    double shiftX = std::get<double>(ctx.param("shiftX"));
    double shiftY = std::get<double>(ctx.param("shiftY"));
    readShiftInput(ctx, 2, shiftX);
    readShiftInput(ctx, 3, shiftY);
    const double strength = std::get<double>(ctx.param("strength"));
    if ((shiftX == 0.0 && shiftY == 0.0) || strength <= 0.0) {
      passInputThrough(ctx);
      return;
    }
    const core::ImageBuffer* depth = usableMapInput(ctx, 1);
    if (depth == nullptr) {
      ctx.addWarning(core::localizedMessage(
          "Tiefen-Parallaxe: kein Tiefenkarten-Eingang verbunden -- Bild unverändert durchgereicht.",
          "Depth Parallax: no depth map input connected -- image passed through unchanged."));
      passInputThrough(ctx);
      return;
    }
    ParallaxSearch search;
    search.focus = std::get<double>(ctx.param("focus"));
    const bool nearIsBright = std::get<bool>(ctx.param("nearIsBright"));
    search.nearBase = nearIsBright ? 0.0 : 1.0;
    search.nearSign = nearIsBright ? 1.0 : -1.0;
    const long long edge = std::get<long long>(ctx.param("edge"));
    search.iterations = std::max(std::get<long long>(ctx.param("quality")), 1LL);
    const double depthSmooth = std::get<double>(ctx.param("depthSmooth"));
    const GaussianSupport support = gaussianSupport(depthSmooth, ctx.renderScale());

    const core::ImageBuffer* src = transformInput(ctx);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    const std::uint64_t planes =
        sampleSum(mapPlaneSamples(*depth, w, h), support.radius >= 1 ? denseSamples(w, h, 1) : 0);
    std::optional<Warp> warp = prepareWarp(ctx, descriptor(), *src, w, h, planes, false);
    if (!warp) return;
    std::vector<float> plane = depthPlane(ctx, *depth, w, h);
    blurDenseInPlace(ctx, plane, w, h, 1, support);
    search.plane = plane.data();
    search.width = w;
    search.height = h;
    search.dxAmp = shiftX * strength * w;
    search.dyAmp = shiftY * strength * w;  // both in image widths
    search.mirror = edge == kParallaxMirror;
    // Outside the picture "Klemmen" repeats the border (the sampler clamps
    // its taps), "Transparent" gives zeros; mirrored positions lie inside.
    const bool transparent = edge == kParallaxTransparent;
    const dense_sampler::TileView source = warp->source.view();
    withChannelCount(static_cast<int>(source.channels), [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N > 0) {
        const float zeros[4] = {};
        forEachOutputTile(ctx, warp->out, [&](const TileSpan& tile) {
          double sx[core::kTileSize];
          double sy[core::kTileSize];
          unsigned char sampled[core::kTileSize];
          for (int r = 0; r < tile.rows; ++r) {
            search.row(tile.x0, tile.y0 + r, tile.columns, sx, sy);
            for (int c = 0; c < tile.columns; ++c) sampled[c] = !transparent || insideSource(sx[c], sy[c], w, h);
            dense_sampler::sampleRow<N, kInterpolationBilinear>(source, tile.out + tileOffset(0, r, N), sx, sy,
                                                                sampled, zeros, tile.columns);
          }
        });
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(warp->out));
  }
};

}  // namespace

bool registerDepthParallaxNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.transform.depthparallax", "Tiefenparallaxe",
      "Verschiebt jeden Pixel abhängig von seiner Tiefe und simuliert so einen kleinen Kameraschwenk über ein "
      "2D-Foto. Nahe Bereiche wandern weiter als ferne, die „Fokusebene“ bleibt stehen.");
  d.inputs.push_back({"depth", types.image.id, true});
  d.inputs.push_back({"shiftX", types.scalar.id, true});
  d.inputs.push_back({"shiftY", types.scalar.id, true});
  d.params = {floatParamSpec("shiftX", "Versatz X", 0.0, -1.0, 1.0, "slider"),
              floatParamSpec("shiftY", "Versatz Y", 0.0, -1.0, 1.0, "slider"),
              floatParamSpec("strength", "Stärke", 0.05, 0.0, 0.2, "slider"),
              floatParamSpec("focus", "Fokusebene", 0.5, 0.0, 1.0, "slider"),
              nearIsBrightParam(),
              enumParamSpec("edge", "Rand", {"Klemmen", "Spiegeln", "Transparent"}),
              intParamSpec("quality", "Qualität", 8, 1, 32, "slider"),
              floatParamSpec("depthSmooth", "Tiefenglättung", 4.0, 0.0, 100.0, "slider")};
  return registry.registerNode(d, runtime::makeNodeFactory<DepthParallaxNode>(d));
}

}  // namespace velto::nodes::detail
