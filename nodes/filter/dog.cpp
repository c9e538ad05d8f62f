// velto.filter.dog: difference of Gaussians (two blurs of the image, their
// scaled difference centred on mid-grey, per colour channel) or Laplacian of
// Gaussian (the Laplacian magnitude of the blurred luminance, as grey).
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/gaussian_blur.h"
#include "core/planes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/filter/gaussian_kernel.h"
#include "nodes/filter/laplace_plane.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kMode = "mode";
constexpr std::string_view kRadius1 = "radius1";
constexpr std::string_view kRadius2 = "radius2";
constexpr std::string_view kStrength = "strength";

// The image blurred with the sampled Gaussian of a radius parameter at the
// run's scale; a support of 0 gives the image itself (its tiles shared).
core::ImageBuffer gaussianBlurImage(runtime::EvalContext& ctx, const core::ImageBuffer& image, double radius) {
  const GaussianSupport support = gaussianSupport(radius, ctx.renderScale());
  // Both blurs of a DoG may take this path; with both radii at 0 the difference vanishes and the
  // colour channels become a uniform 0.5.
  if (support.radius <= 0) return image;
  return applyGaussianBlur(ctx, image, sampledGaussianKernel(support.sigma, support.radius), support.radius);
}

class DogNode final : public runtime::INode {
 public:
  using INode::INode;

  // Mode 1 takes the LoG branch and returns early; every other value runs the DoG. The first blur
  // serves both, while radius2 is read and its blur computed only for the DoG, so the LoG pays for
  // a single blur.
  void evaluate(runtime::EvalContext& ctx) override {
    const long long mode = std::get<long long>(ctx.param(kMode));
    const double radius1 = std::get<double>(ctx.param(kRadius1));
    const auto strength = static_cast<float>(std::get<double>(ctx.param(kStrength)));
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const core::ImageBuffer b1 = gaussianBlurImage(ctx, *src, radius1);

    if (mode == 1) {
      std::vector<float> e =
          laplacePlane(ctx, extractLuminancePlane(ctx, b1), src->desc.width, src->desc.height, 3);
      // The Laplacian changes sign across an edge; without the absolute value one side of each
      // edge would come out negative instead of bright.
      for (float& v : e) v = std::fabs(v);
      setImageOutput(ctx, descriptor(), 0, writeGrayscalePlane(ctx, *src, e, strength));
      return;
    }

    const core::ImageBuffer b2 = gaussianBlurImage(ctx, *src, std::get<double>(ctx.param(kRadius2)));
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    const int n = src->desc.channels;
    const int colour = colourChannelCount(n);
    // One tile index and one sample offset address the source, both blurs and the output, so all
    // four must share the same size, channel count and tile layout.
    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      const float* in = src->tiles[tile.index]->data;
      const float* p1 = b1.tiles[tile.index]->data;
      const float* p2 = b2.tiles[tile.index]->data;
      for (int y = 0; y < tile.rows; ++y) {
        const std::size_t row = tileOffset(0, y, n);
        for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
          const std::size_t k = row + x * static_cast<std::size_t>(n);
          // Where both blurs agree the result is exactly 0.5; a brighter first blur lifts it, a
          // darker one lowers it. With strength 2, p1 = 0.6 and p2 = 0.5 it is 0.5 + 2 × 0.1 =
          // 0.7. Nothing is clamped here, so strong differences leave [0, 1]: strength 4 with 0.2
          // and 0.9 gives −2.3.
          for (int c = 0; c < colour; ++c) tile.out[k + c] = std::fma(strength, p1[k + c] - p2[k + c], 0.5f);
          // The channels after the colour ones come from the unblurred source, so neither the blur
          // nor the mid-grey offset touches them.
          for (int c = colour; c < n; ++c) tile.out[k + c] = in[k + c];
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerDogNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.dog";
  d.displayName = "LoG/DoG";
  d.category = "Filter";
  d.description =
      "Difference of Gaussians (zwei Weichzeichner-Radien, Ergebnis auf Mittelgrau zentriert) oder Laplacian of "
      "Gaussian (Laplace auf einem weichgezeichneten Bild): Kantenerkennung mit einstellbarer Skala.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // The position of a mode label is the value evaluate compares: "LoG" has to stay at index 1. A
  // radius of 0 is allowed and can leave that blur out; a strength of 0 turns the DoG's colour
  // channels into flat mid-grey.
  d.params = {
      {.key = std::string(kMode), .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"DoG", "LoG"}},
      {.key = std::string(kRadius1), .label = "Radius 1", .kind = runtime::ParamKind::Float, .defaultValue = 2.0,
       .min = 0.0, .max = 500.0, .uiHint = "slider"},
      {.key = std::string(kRadius2), .label = "Radius 2", .kind = runtime::ParamKind::Float, .defaultValue = 4.0,
       .min = 0.0, .max = 500.0, .uiHint = "slider"},
      {.key = std::string(kStrength), .label = "Stärke", .kind = runtime::ParamKind::Float, .defaultValue = 1.0,
       .min = 0.0, .max = 4.0, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<DogNode>(d));
}

}  // namespace velto::nodes::detail
