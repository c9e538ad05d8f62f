// velto.filter.laplace: the discrete Laplacian, either as an edge detector
// (its magnitude on the luminance, as grey) or added, weighted, to each colour
// channel. The plane routine is shared with the difference-of-Gaussians and
// shock filter nodes.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "core/planes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/filter/laplace_plane.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Turns an image into float planes, runs a second-derivative stencil over them and builds the
// output from the result. The node's evaluate picks the path from the mode: one luminance plane
// whose absolute response is written out, or one plane per colour channel combined with the source
// tile by tile. Both paths go through laplacePlane, which checks the dimensions and splits the
// rows over the workers, and laplaceRows does the arithmetic for one range of rows. The planes are
// locals of one evaluation, so the node itself holds no results between calls.
constexpr std::string_view kMode = "mode";
constexpr std::string_view kSize = "size";
constexpr std::string_view kStrength = "strength";

// The single-precision weights of the two stencils, offsets −r … r.
constexpr std::array<float, 3> kThreeTap = {1.0f, -2.0f, 1.0f};
// The weights sum to zero up to float rounding, so a flat area gives a response of about 0.
constexpr std::array<float, 5> kFiveTap = {-1.0f / 12.0f, 4.0f / 3.0f, -2.5f, 4.0f / 3.0f, -1.0f / 12.0f};

// Rows [begin, end) of the Laplacian with the stencil w of 2R + 1 taps. Each
// axis sums its taps in ascending order with fused multiply-adds from 0; the
// columns inside the image read without clamping.
template <int R>
void laplaceRows(const float* plane, float* out, std::size_t width, std::size_t height, std::size_t begin,
                 std::size_t end, const std::array<float, 2 * R + 1>& w) {
  // Signed, because x - R + i goes below zero at the left border before it is clamped.
  const auto last = static_cast<std::ptrdiff_t>(width) - 1;
  const auto lastRow = static_cast<std::ptrdiff_t>(height) - 1;
  for (std::size_t y = begin; y < end; ++y) {
    // One pointer per vertical tap, with the row index clamped once here, so neither pixel loop
    // needs a vertical bounds check.
    const float* rows[2 * R + 1];
    for (int i = 0; i <= 2 * R; ++i) {
      const std::ptrdiff_t yy = std::clamp(static_cast<std::ptrdiff_t>(y) - R + i, std::ptrdiff_t{0}, lastRow);
      rows[i] = plane + static_cast<std::size_t>(yy) * width;
    }
    const float* row = rows[R];
    float* o = out + y * width;
    const auto sample = [&](std::ptrdiff_t x) {
      float h = 0.0f;
      float v = 0.0f;
      for (int i = 0; i <= 2 * R; ++i) {
        h = std::fma(w[static_cast<std::size_t>(i)], row[std::clamp(x - R + i, std::ptrdiff_t{0}, last)], h);
        v = std::fma(w[static_cast<std::size_t>(i)], rows[i][x], v);
      }
      return h + v;
    };
    // Splits the row into border, interior and border. With R = 2 and width 10 the interior is x =
    // 2 to 7; with width 3 both bounds are 2, so the interior is empty and sample() handles every
    // pixel exactly once.
    const std::ptrdiff_t inner0 = std::min<std::ptrdiff_t>(R, last + 1);
    const std::ptrdiff_t inner1 = std::max<std::ptrdiff_t>(inner0, last + 1 - R);
    for (std::ptrdiff_t x = 0; x < inner0; ++x) o[x] = sample(x);
    for (std::ptrdiff_t x = inner0; x < inner1; ++x) {
      float h = 0.0f;
      float v = 0.0f;
#pragma GCC unroll 5
      // Has to keep the tap order and operations of sample(), or interior pixels would round
      // differently from border ones.
      for (int i = 0; i <= 2 * R; ++i) {
        h = std::fma(w[static_cast<std::size_t>(i)], row[x - R + i], h);
        v = std::fma(w[static_cast<std::size_t>(i)], rows[i][x], v);
      }
      o[x] = h + v;
    }
    for (std::ptrdiff_t x = inner1; x <= last; ++x) o[x] = sample(x);
  }
}

class LaplaceNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long mode = std::get<long long>(ctx.param(kMode));
    const long long size = std::get<long long>(ctx.param(kSize));
    const auto strength = static_cast<float>(std::get<double>(ctx.param(kStrength)));
    const int kernelSize = size == 1 ? 5 : 3;
    // The negated comparison also catches a NaN strength. The input value is then forwarded before
    // any image check; mode 0 never takes this shortcut, even at strength 0.
    if (mode != 0 && !(strength > 0.0f)) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;

    if (mode == 0) {
      std::vector<float> e = laplacePlane(ctx, extractLuminancePlane(ctx, *src), w, h, kernelSize);
      // The stencil is signed: a lone 1 among zeros gives -2 per axis, so -4 with three taps, and
      // becomes 4 here.
      for (float& v : e) v = std::fabs(v);
      setImageOutput(ctx, descriptor(), 0, writeGrayscalePlane(ctx, *src, e, strength));
      return;
    }

    const int n = src->desc.channels;
    const int colour = colourChannelCount(n);
    std::vector<std::vector<float>> lap;
    lap.reserve(static_cast<std::size_t>(colour));
    // All colour planes are computed up front and held together, because the tile loop below
    // visits every channel of a tile.
    for (int c = 0; c < colour; ++c) lap.push_back(laplacePlane(ctx, extractChannelPlane(ctx, *src, c), w, h, kernelSize));
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    const auto channels = static_cast<std::size_t>(n);
    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      // The output was created from the source's desc, so one tile index and the same in-tile
      // offsets address both images.
      const float* in = src->tiles[tile.index]->data;
      for (int y = 0; y < tile.rows; ++y) {
        // The planes are dense while the images are tiled, so this maps the tile row to its plane
        // index: w = 100, image row 2 and x0 = 10 give 210.
        const std::size_t planeRow = static_cast<std::size_t>(tile.y0 + y) * static_cast<std::size_t>(w) +
                                     static_cast<std::size_t>(tile.x0);
        const float* s = in + tileOffset(0, y, n);
        float* o = tile.out + tileOffset(0, y, n);
        for (int c = 0; c < n; ++c) {
          // Null marks a channel past the colour ones, which is copied unchanged.
          const float* l = c < colour ? lap[static_cast<std::size_t>(c)].data() + planeRow : nullptr;
          for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
            const std::size_t k = x * channels + static_cast<std::size_t>(c);
            o[k] = l != nullptr ? s[k] + strength * l[x] : s[k];
          }
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

std::vector<float> laplacePlane(core::ComputeContext& ctx, const std::vector<float>& plane, int width, int height,
                                int kernelSize) {
  std::vector<float> out(plane.size(), 0.0f);
  // The sizes are tested before the casts, since a negative int would turn into a huge size_t.
  if (width < 1 || height < 1 ||
      plane.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return out;
  }
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  // Each range writes only its own rows of out and reads the unchanged input, so the ranges need
  // no ordering between them.
  ctx.parallelFor(h, [&](std::size_t begin, std::size_t end) {
    if (kernelSize == 5) {
      laplaceRows<2>(plane.data(), out.data(), w, h, begin, end, kFiveTap);
    } else {
      laplaceRows<1>(plane.data(), out.data(), w, h, begin, end, kThreeTap);
    }
  });
  return out;
}

bool registerLaplaceNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.laplace";
  d.displayName = "Laplace";
  d.category = "Filter";
  d.description =
      "Laplace-Filter: als Kantenerkennung (Betrag der zweiten Ableitung auf der Luminanz) oder als Schärfen "
      "(Original plus gewichteter Laplace je Kanal).";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // The label order is part of the logic: evaluate compares the raw indices, with mode 0 as the
  // first entry and size 1 selecting the 5-tap stencil.
  d.params = {
      {.key = std::string(kMode), .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Kanten", "Schärfen"}},
      {.key = std::string(kSize), .label = "Größe", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"3×3", "5×5"}},
      {.key = std::string(kStrength), .label = "Stärke", .kind = runtime::ParamKind::Float, .defaultValue = 1.0,
       .min = 0.0, .max = 4.0, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<LaplaceNode>(d));
}

}  // namespace velto::nodes::detail
