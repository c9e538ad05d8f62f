// velto.filter.normalmap: a height or depth map turned into a normal map,
// the slope of the (optionally smoothed) luminance written as a colour:
// X in red, Y in green, Z in blue, each 0.5 + 0.5 · component.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/planes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

inline constexpr long long kDerivativeScharr = 1;
inline constexpr long long kDerivativeCentral = 2;

// Half the difference of the neighbours on each axis (one-sided, halved, at
// the edges; 0 across a side of one pixel), rows spread over the workers.
std::pair<std::vector<float>, std::vector<float>> centralDifferenceGradient(runtime::EvalContext& ctx,
                                                                            const std::vector<float>& plane,
                                                                            int width, int height) {
  std::vector<float> gx = freshSampleVector(plane.size());
  std::vector<float> gy = freshSampleVector(plane.size());
  const auto w = static_cast<std::size_t>(width);
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const float* row = plane.data() + y * w;
      const float* up = plane.data() + (y > 0 ? y - 1 : 0) * w;
      const float* down = plane.data() + std::min(y + 1, static_cast<std::size_t>(height) - 1) * w;
      float* ox = gx.data() + y * w;
      float* oy = gy.data() + y * w;
      for (std::size_t x = 0; x < w; ++x) {
        ox[x] = (row[std::min(x + 1, w - 1)] - row[x > 0 ? x - 1 : 0]) * 0.5f;
        oy[x] = (down[x] - up[x]) * 0.5f;
      }
    }
  });
  return {std::move(gx), std::move(gy)};
}

namespace {

using Kernel3 = std::array<std::array<float, 3>, 3>;

// A 3 × 3 gradient scaled so a linear ramp of slope a gives 2a.
std::vector<float> stencilGradient(runtime::EvalContext& ctx, const std::vector<float>& plane, int width, int height,
                                   const Kernel3& kernel, float scale) {
  std::vector<float> g = convolve3x3(ctx, plane, width, height, kernel);
  for (float& v : g) v *= scale;
  return g;
}

// The unit normal of slope (gx, gy) at relief scale s, encoded 0.5-centred
// into out[0 .. 2]. y grows down the rows, the encoded Y points up the
// picture unless `invertY`.
inline void encodeNormal(double s, float gx, float gy, bool invertY, float* out) {
  double nx = -s * gx;
  double ny = s * gy;
  if (invertY) ny = -ny;
  double nz = 1.0;
  const double len = std::sqrt(nx * nx + ny * ny + 1.0);
  if (len > 1e-12) {
    nx /= len;
    ny /= len;
    nz = 1.0 / len;
  } else {
    nx = 0.0;
    ny = 0.0;
    nz = 1.0;
  }
  out[0] = static_cast<float>(0.5 + 0.5 * nx);
  out[1] = static_cast<float>(0.5 + 0.5 * ny);
  out[2] = static_cast<float>(0.5 + 0.5 * nz);
}

class NormalMapNode final : public runtime::INode {
 public:
  using INode::INode;

  // The blur's reach plus the pixel the 3 × 3 gradient reaches.
  std::optional<int> margin(const runtime::ParamView& view) const override {
    return gaussianMargin(view, "smooth").value_or(0) + 1;
  }

  void evaluate(runtime::EvalContext& ctx) override {
    const double heightScale = std::get<double>(ctx.param("heightScale"));
    const double smooth = std::get<double>(ctx.param("smooth"));
    const long long derivative = std::get<long long>(ctx.param("derivative"));
    const bool invertY = std::get<bool>(ctx.param("invertY"));
    const bool nearIsBright = std::get<bool>(ctx.param("nearIsBright"));
    const core::ImageBuffer* src = transformInput(ctx);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    // Always four channels; the normal map is no picture of the file the
    // height came from.
    core::ImageDesc desc;
    desc.width = w;
    desc.height = h;
    desc.channels = 4;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), desc);
    if (!out) return;

    std::vector<float> height = extractLuminancePlane(ctx, *src);
    if (!nearIsBright) {
      for (float& v : height) v = 1.0f - v;
    }
    blurDenseInPlace(ctx, height, w, h, 1, gaussianSupport(std::max(smooth, 0.0), ctx.renderScale()));
    std::vector<float> gx;
    std::vector<float> gy;
    if (derivative == kDerivativeCentral) {
      std::tie(gx, gy) = centralDifferenceGradient(ctx, height, w, h);
    } else if (derivative == kDerivativeScharr) {
      gx = stencilGradient(ctx, height, w, h, {{{-3, 0, 3}, {-10, 0, 10}, {-3, 0, 3}}}, 0.0625f);
      gy = stencilGradient(ctx, height, w, h, {{{-3, -10, -3}, {0, 0, 0}, {3, 10, 3}}}, 0.0625f);
    } else {
      gx = stencilGradient(ctx, height, w, h, {{{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}}}, 0.25f);
      gy = stencilGradient(ctx, height, w, h, {{{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}}}, 0.25f);
    }
    height = {};

    const double s = heightScale * (static_cast<double>(w) / 1000.0);
    const int channels = src->desc.channels;
    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      const float* in = src->tiles[tile.index]->data;
      for (int r = 0; r < tile.rows; ++r) {
        const std::size_t i0 = static_cast<std::size_t>(tile.y0 + r) * static_cast<std::size_t>(w) +
                               static_cast<std::size_t>(tile.x0);
        float* to = tile.out + tileOffset(0, r, 4);
        for (int x = 0; x < tile.columns; ++x, to += 4) {
          encodeNormal(s, gx[i0 + static_cast<std::size_t>(x)], gy[i0 + static_cast<std::size_t>(x)], invertY, to);
          to[3] = channels > 3 ? in[tileOffset(x, r, channels) + 3] : 1.0f;
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerNormalMapNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.filter.normalmap", "Normalen aus Tiefe",
      "Erzeugt aus einer Tiefen-/Höhenkarte (Graustufen, z. B. aus KI-Tiefenkarte, aber auch jede andere Karte) eine "
      "Normalenkarte (RGB = XYZ, 0,5-zentriert) durch Ableiten des lokalen Gefälles. Die klassische "
      "Bump-from-Heightmap-Technik.");
  d.category = "Filter";
  d.params = {floatParamSpec("heightScale", "Höhenskala", 10.0, 0.0, 100.0, "slider"),
              floatParamSpec("smooth", "Glättung", 0.0, 0.0, 200.0, "slider"),
              enumParamSpec("derivative", "Ableitung", {"Sobel", "Scharr", "Zentraldifferenz"}),
              boolParamSpec("invertY", "Y umkehren", false), nearIsBrightParam()};
  return registry.registerNode(d, runtime::makeNodeFactory<NormalMapNode>(d));
}

}  // namespace velto::nodes::detail
