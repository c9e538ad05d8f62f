// velto.filter.bilateral: edge-preserving smoothing on the bilateral grid
// with σ = radius × scale / 2 in pixels and the colour sigma in linear units,
// mixed with the input by a strength. Alpha is filtered and mixed like colour.
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/dense_image.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/filter/bilateral_grid.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The parameter keys are shared by the lookups in evaluate and the registration below, so renaming
// one here keeps both sides in step.
constexpr std::string_view kRadius = "radius";
constexpr std::string_view kSigmaColor = "sigmaColor";
constexpr std::string_view kStrength = "strength";

class BilateralNode final : public runtime::INode {
 public:
  using INode::INode;

  // Has three outcomes: the input forwarded unchanged, no output when the image check yields null,
  // or a new image mixed from source and filtered samples.
  void evaluate(runtime::EvalContext& ctx) override {
    const double radius = std::get<double>(ctx.param(kRadius));
    const double sigmaColor = std::get<double>(ctx.param(kSigmaColor));
    const double strength = std::get<double>(ctx.param(kStrength));
    // The radius is given for full resolution, so it shrinks with the render scale: radius 5 at
    // scale 0.25 is 1.25 pixels, which makes the spatial sigma below 0.625.
    const double scaled = radius * static_cast<double>(ctx.renderScale());
    // Below half a pixel the nearest whole radius is 0; a radius that is not
    // a number filters nothing either.
    if (!(scaled >= 0.5) || strength <= 0.0) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const core::ImageBuffer filtered = applyBilateralGridCpu(ctx, *src, scaled * 0.5, sigmaColor);
    std::optional<core::ImageBuffer> out = newImageLike(ctx, *src, src->desc.channels);
    // Counts the full storage of a tile, including the part of an edge tile beyond the image, so
    // the mixing loop needs no row or column limits.
    const std::size_t samples = static_cast<std::size_t>(core::kTileSize) * core::kTileSize *
                                static_cast<std::size_t>(src->desc.channels);
    ctx.parallelFor(out->tiles.size(), [&](std::size_t begin, std::size_t end) {
      const int across = out->tilesAcross();
      for (std::size_t t = begin; t < end; ++t) {
        const int ty = static_cast<int>(t / static_cast<std::size_t>(across));
        // The column is what remains after the whole tile rows: with 4 tiles across, tile 9 is row
        // 2, column 1.
        const int tx = static_cast<int>(t - static_cast<std::size_t>(ty) * static_cast<std::size_t>(across));
        float* __restrict o = out->mutableTile(tx, ty)->mutableData();
        const float* __restrict in = src->tiles[t]->data;
        const float* __restrict f = filtered.tiles[t]->data;
        for (std::size_t i = 0; i < samples; ++i) {
          // A sample the filter kept (an infinite one among them) stays as it is.
          const auto s = static_cast<double>(in[i]);
          // The mix is s + strength · (f − s) in double: s = 0.2, f = 0.6 and strength 0.25 give
          // 0.3. The equality test comes first because for two equal infinities the difference
          // would be NaN.
          o[i] = f[i] == in[i] ? in[i] : static_cast<float>(std::fma(strength, static_cast<double>(f[i]) - s, s));
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerBilateralNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.bilateral";
  d.displayName = "Bilateraler Filter";
  d.category = "Filter";
  d.description =
      "Kantenerhaltender Weichzeichner: mittelt jeden Pixel mit seiner Nachbarschaft, gewichtet sowohl nach "
      "räumlichem Abstand (Gauß) als auch nach Farbähnlichkeit: Nachbarn mit stark abweichender Farbe (eine Kante) "
      "tragen kaum bei, wodurch Flächen glatt werden, Kanten aber erhalten bleiben.";
  d.version = {0, 1, 0};
  // The position in these lists is the index evaluate uses: input 0 and output 0 are the image.
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // The defaults are double literals because evaluate reads each parameter with std::get<double>,
  // which throws when the variant holds another type.
  d.params = {
      {.key = std::string(kRadius), .label = "Radius", .kind = runtime::ParamKind::Float, .defaultValue = 5.0,
       .min = 0.0, .max = 500.0, .uiHint = "slider", .unit = "px"},
      {.key = std::string(kSigmaColor), .label = "Sigma Farbe", .kind = runtime::ParamKind::Float,
       .defaultValue = 0.1, .min = 0.01, .max = 1.0, .uiHint = "slider"},
      {.key = std::string(kStrength), .label = "Stärke", .kind = runtime::ParamKind::Float, .defaultValue = 1.0,
       .min = 0.0, .max = 1.0, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<BilateralNode>(d));
}

}  // namespace velto::nodes::detail
