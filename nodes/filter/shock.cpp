// velto.filter.shock: iterative shock filters that harden edges, each colour
// channel as its own plane. Osher-Rudin moves a sample against the sign of its
// Laplacian at the speed of its upwind gradient (erosion where the Laplacian
// is positive, dilation where it is negative); Kramer-Bruckner pulls it
// towards the nearer of its 3 × 3 minimum and maximum. Alpha is copied.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/planes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/sample_order.h"
#include "nodes/filter/laplace_plane.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Hardens edges by running one of two step functions repeatedly over dense float planes. evaluate
// extracts a plane per colour channel, lets osherRudinStep or kramerBrucknerStep write each pass
// into a scratch plane, swaps the two, and finally interleaves the planes into output tiles. Both
// steps read neighbours through the same clamped lookup and split their rows over the context's
// workers, so source and destination must be different buffers.
constexpr std::string_view kMode = "mode";
constexpr std::string_view kIterations = "iterations";
constexpr std::string_view kStrength = "strength";

// The parameter's upper bound; counts beyond it only come from contexts that
// skip the bounds, and are held to it rather than run for hours.
constexpr long long kMaxIterations = 50;

// Neighbour columns and rows of a sample, clamped to the image.
struct Neighbours {
  // Columns are indices usable in any row, while up and down point at the first sample of their
  // rows and are indexed by x.
  std::size_t left, right;
  const float* up;
  const float* down;
};

// The test for 0 comes before the subtraction because std::size_t would wrap; w and h must be at
// least 1 for the same reason. In a plane 4 wide and 3 high, x = 0, y = 2 gives left 0, right 1,
// up at plane + 4 and down at plane + 8, the sample's own row. A clamped neighbour is the sample
// itself, so its difference is 0.
inline Neighbours neighbours(const float* plane, std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
  return {x == 0 ? 0 : x - 1, std::min(x + 1, w - 1), plane + (y == 0 ? 0 : y - 1) * w,
          plane + std::min(y + 1, h - 1) * w};
}

// One Osher-Rudin step from src into dst.
void osherRudinStep(runtime::EvalContext& ctx, const std::vector<float>& src, std::vector<float>& dst, int width,
                    int height, float dt) {
  // Taken afresh from src in every step, since the signs change as the plane moves.
  const std::vector<float> lap = laplacePlane(ctx, src, width, height, 3);
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  ctx.parallelFor(h, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const float* row = src.data() + y * w;
      for (std::size_t x = 0; x < w; ++x) {
        const float u = row[x];
        const float l = lap[y * w + x];
        // A NaN Laplacian fails both comparisons and counts as 0, so the sample is kept.
        const float s = l > 0.0f ? 1.0f : (l < 0.0f ? -1.0f : 0.0f);
        if (s == 0.0f) {
          // Unchanged samples must be written too: dst still holds older values and becomes the
          // next source.
          dst[y * w + x] = u;
          continue;
        }
        const Neighbours n = neighbours(src.data(), x, y, w, h);
        const float dxm = u - row[n.left];
        const float dxp = row[n.right] - u;
        const float dym = u - n.up[x];
        const float dyp = n.down[x] - u;
        const auto sq = [](float v) { return v * v; };
        float gx2, gy2;
        // Erosion looks only at lower neighbours: a backward difference counts when positive, a
        // forward one when negative. A local minimum therefore has speed 0 and stays put.
        if (s > 0.0f) {
          gx2 = std::max(sq(std::max(dxm, 0.0f)), sq(std::min(dxp, 0.0f)));
          gy2 = std::max(sq(std::max(dym, 0.0f)), sq(std::min(dyp, 0.0f)));
        } else {
          // The mirror case counts only higher neighbours, so a local maximum stays put.
          gx2 = std::max(sq(std::min(dxm, 0.0f)), sq(std::max(dxp, 0.0f)));
          gy2 = std::max(sq(std::min(dym, 0.0f)), sq(std::max(dyp, 0.0f)));
        }
        // With left 0.2, u = 0.5, right 0.9, a flat column and dt = 0.2, erosion gives 0.5 − 0.2 ·
        // 0.3 = 0.44 and dilation 0.5 + 0.2 · 0.4 = 0.58. Up to dt = 0.5 the move is at most about
        // 0.71 of the largest difference used, so it does not overshoot that neighbour.
        dst[y * w + x] = std::fma(-(s * dt), std::sqrt(gx2 + gy2), u);
      }
    }
  });
}

// One Kramer-Bruckner step from src into dst.
void kramerBrucknerStep(runtime::EvalContext& ctx, const std::vector<float>& src, std::vector<float>& dst, int width,
                        int height, float dt) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  ctx.parallelFor(h, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const float* row = src.data() + y * w;
      for (std::size_t x = 0; x < w; ++x) {
        const Neighbours n = neighbours(src.data(), x, y, w, h);
        // At the border the clamped rows and columns repeat samples, which changes neither
        // extremum.
        const float* rows[3] = {n.up, row, n.down};
        const std::size_t cols[3] = {n.left, x, n.right};
        // Ordered with NaN after every number: the minimum skips a NaN
        // unless all nine are NaN, the maximum is NaN once one is.
        constexpr NanLastLess less;
        float mn = row[x];
        float mx = row[x];
        for (const float* r : rows) {
          for (std::size_t c : cols) {
            if (less(r[c], mn)) mn = r[c];
            if (less(mx, r[c])) mx = r[c];
          }
        }
        const float v = row[x];
        // A tie goes to the maximum. For v = 0.4 between 0.1 and 0.9 the minimum is nearer, and dt
        // = 0.2 moves v to 0.34. A NaN maximum makes the comparison false and is chosen itself, so
        // the result is NaN.
        const float target = v - mn < mx - v ? mn : mx;
        dst[y * w + x] = std::fma(target - v, dt, v);
      }
    }
  });
}

class ShockNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long mode = std::get<long long>(ctx.param(kMode));
    // Capped only from above; a count of 0 or less skips the loop and leaves the planes as
    // extracted.
    const long long iterations = std::min(std::get<long long>(ctx.param(kIterations)), kMaxIterations);
    const auto dt = static_cast<float>(std::get<double>(ctx.param(kStrength)));
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    const int n = src->desc.channels;
    const int colour = n == 4 ? 3 : n;

    std::vector<std::vector<float>> planes;
    planes.reserve(static_cast<std::size_t>(colour));
    for (int c = 0; c < colour; ++c) planes.push_back(extractChannelPlane(ctx, *src, c));
    for (std::vector<float>& p : planes) {
      // One scratch per plane is enough, as each pass overwrites every sample of it.
      std::vector<float> scratch(p.size(), 0.0f);
      for (long long i = 0; i < iterations; ++i) {
        // Any mode other than 0 runs Kramer-Bruckner.
        if (mode == 0) {
          osherRudinStep(ctx, p, scratch, w, h, dt);
        } else {
          kramerBrucknerStep(ctx, p, scratch, w, h, dt);
        }
        // Exchanges the buffers without copying samples, so p holds the latest result after odd
        // and even counts alike.
        p.swap(scratch);
      }
    }

    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      const float* in = src->tiles[tile.index]->data;
      for (int y = 0; y < tile.rows; ++y) {
        // Maps a tile row to the unpadded plane: with w = 100 and a tile starting at (64, 64), its
        // row 2 begins at 66 · 100 + 64 = 6664. The casts come before the product so it is not
        // computed in int.
        const std::size_t planeRow = static_cast<std::size_t>(tile.y0 + y) * static_cast<std::size_t>(w) +
                                     static_cast<std::size_t>(tile.x0);
        const std::size_t row = tileOffset(0, y, n);
        for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
          const std::size_t k = row + x * static_cast<std::size_t>(n);
          for (int c = 0; c < colour; ++c) tile.out[k + c] = planes[static_cast<std::size_t>(c)][planeRow + x];
          // Alpha never entered a plane, so it comes straight from the source tile at the same
          // offset.
          if (n == 4) tile.out[k + 3] = in[k + 3];
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerShockNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.shock";
  d.displayName = "Schockfilter";
  d.category = "Filter";
  d.description =
      "Iterativer Schockfilter, der Kanten über mehrere Durchläufe zunehmend verhärtet: Osher-Rudin (PDE-basiert über "
      "das Vorzeichen des Laplace) oder Kramer-Bruckner (Pixel wandern zum lokalen Minimum oder Maximum).";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // The order of the enum labels fixes the meaning of mode: index 0 must remain Osher-Rudin. The
  // LL suffixes and kMaxIterations keep the integer values long long, the type evaluate asks
  // std::get for.
  d.params = {
      {.key = std::string(kMode), .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Osher-Rudin", "Kramer-Bruckner"}},
      {.key = std::string(kIterations), .label = "Iterationen", .kind = runtime::ParamKind::Int, .defaultValue = 10LL,
       .min = 1LL, .max = kMaxIterations, .uiHint = "spinbox"},
      {.key = std::string(kStrength), .label = "Stärke", .kind = runtime::ParamKind::Float, .defaultValue = 0.2,
       .min = 0.05, .max = 0.5, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ShockNode>(d));
}

}  // namespace velto::nodes::detail
