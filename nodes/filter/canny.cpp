// velto.filter.canny: Canny edges. The luminance is blurred with the sampled
// Gaussian of the radius, its Sobel gradient thinned to one-pixel ridges by
// non-maximum suppression along the gradient direction, and the ridge pixels
// above the high threshold kept together with those above the low threshold
// that connect to them. 1 on edges, 0 elsewhere, in every colour channel.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "core/gaussian_blur.h"
#include "core/planes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/filter/canny_hysteresis.h"
#include "nodes/filter/gaussian_kernel.h"
#include "nodes/filter/sobel_gradient.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Turns an image into a plane of 0 and 1 edge marks through a chain of full-size float planes,
// row-major with one sample per pixel. CannyNode::evaluate drives it in a fixed order: luminance,
// blurPlane, two 3 × 3 gradient planes, nonMaxSuppress, cannyHysteresis, then the marks written
// back as grey. A stage starts on the finished plane of the one before, because blur, suppression
// and hysteresis all read neighbouring samples. The flood fill in cannyHysteresis runs on the
// calling thread, while nonMaxSuppress splits its rows over work items.
constexpr std::string_view kRadius = "radius";
constexpr std::string_view kLowThreshold = "lowThreshold";
constexpr std::string_view kHighThreshold = "highThreshold";

struct Gradient {
  std::vector<float> gx, gy;
};

// The plane blurred with the sampled Gaussian of σ and support r, through a
// one-channel image as every blur of the family runs; a copy for r ≤ 0.
std::vector<float> blurPlane(runtime::EvalContext& ctx, const std::vector<float>& plane, int width, int height,
                             const GaussianSupport& support) {
  if (support.radius <= 0 || plane.empty()) return plane;
  core::ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.channels = 1;
  core::ImageBuffer image(desc, ctx.bufferPool());
  ctx.parallelFor(image.tiles.size(), CopyDenseToTiles{image.tilesAcross(), &image, width, 1, plane.data()});
  const core::ImageBuffer blurred =
      applyGaussianBlur(ctx, image, sampledGaussianKernel(support.sigma, support.radius), support.radius);
  return extractChannelPlane(ctx, blurred, 0);
}

// The gradient magnitude where it is a ridge along the gradient direction
// (not below either neighbour in that direction, edges clamped), else 0.
std::vector<float> nonMaxSuppress(runtime::EvalContext& ctx, const Gradient& g, int width, int height) {
  const std::size_t count = g.gx.size();
  std::vector<float> m(count);
  ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) m[i] = std::sqrt(std::fma(g.gx[i], g.gx[i], g.gy[i] * g.gy[i]));
  });
  // Survivors go to a second plane: zeroing the losers in m would hide them from neighbours still
  // to be compared with them, and the result would depend on the order the rows run in.
  std::vector<float> n(count, 0.0f);
  const auto w = static_cast<std::size_t>(width);
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t i = y * w + x;
        const float v = m[i];
        // Flat samples stay 0 and need no direction; the negated test also skips NaN.
        if (!(v > 0.0f)) continue;
        float a = std::atan2(g.gy[i], g.gx[i]);
        // The ridge test looks both ways, so opposite gradients share a direction and the angle
        // folds into 0 to 180°. A gradient of (-1, -1) has the angle -135°, becomes 45° and takes
        // the diagonal step (1, 1).
        if (a < 0.0f) a += 3.1415927f;
        const float deg = a * 57.295776f;
        // The horizontal step covers both ends of the folded range, below 22.5° and from 157.5°
        // up.
        int dx = 1, dy = 0;
        if (deg >= 22.5f && deg < 67.5f) {
          dy = 1;
        } else if (deg >= 67.5f && deg < 112.5f) {
          dx = 0;
          dy = 1;
        } else if (deg >= 112.5f && deg < 157.5f) {
          dx = -1;
          dy = 1;
        }
        const auto at = [&](int ox, int oy) {
          const int xx = std::clamp(static_cast<int>(x) + ox, 0, width - 1);
          const int yy = std::clamp(static_cast<int>(y) + oy, 0, height - 1);
          return m[static_cast<std::size_t>(yy) * w + static_cast<std::size_t>(xx)];
        };
        // With >= on both sides, two equal neighbours both survive instead of wiping each other
        // out. At a border the clamped step can land on the sample itself, which passes.
        if (v >= at(dx, dy) && v >= at(-dx, -dy)) n[i] = v;
      }
    }
  });
  return n;
}

class CannyNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double radius = std::get<double>(ctx.param(kRadius));
    const double a = std::get<double>(ctx.param(kLowThreshold));
    const double b = std::get<double>(ctx.param(kHighThreshold));
    // The two thresholds may arrive in either order: 0.4 as low and 0.2 as high give lo = 0.2 and
    // hi = 0.4, so every strong sample also passes the low threshold.
    const double lo = std::min(a, b);
    const double hi = std::max(a, b);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    const std::vector<float> blurred =
        blurPlane(ctx, extractLuminancePlane(ctx, *src), w, h, gaussianSupport(radius, ctx.renderScale()));
    Gradient g{convolve3x3(ctx, blurred, w, h, kSobelX), convolve3x3(ctx, blurred, w, h, kSobelY)};
    scalePlane(ctx, g.gx, kSobelScale);
    scalePlane(ctx, g.gy, kSobelScale);
    const std::vector<float> edges =
        cannyHysteresis(ctx, nonMaxSuppress(ctx, g, w, h), w, h, static_cast<float>(lo), static_cast<float>(hi));
    setImageOutput(ctx, descriptor(), 0, writeGrayscalePlane(ctx, *src, edges, 1.0f));
  }
};

}  // namespace

std::vector<float> cannyHysteresis(runtime::EvalContext& ctx, const std::vector<float>& suppressed, int width,
                                   int height, float low, float high) {
  const std::size_t count = suppressed.size();
  // The fill indexes by row and column, so an empty size or a plane shorter than width × height
  // gives zeros of the plane's own length, before height - 1 can wrap.
  if (width < 1 || height < 1 || count < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return std::vector<float>(count, 0.0f);
  }
  std::vector<std::uint8_t> edge(count, 0);
  std::vector<std::size_t> pending;
  const auto w = static_cast<std::size_t>(width);
  const auto lastRow = static_cast<std::size_t>(height) - 1;
  std::size_t steps = 0;
  for (std::size_t s = 0; s < count; ++s) {
    // Each strong sample not yet reached seeds a fill, which empties pending before the scan goes
    // on. With low 0.1 and high 0.3 the one-row plane 0.15, 0.35, 0.2, 0.02, 0.15 gives 1, 1, 1,
    // 0, 0: the last sample is weak and cut off.
    if (edge[s] != 0 || !(suppressed[s] >= high)) continue;
    edge[s] = 1;
    pending.push_back(s);
    while (!pending.empty()) {
      if ((++steps & 0x3FFF) == 0 && ctx.isCancelled()) return std::vector<float>(count, 0.0f);
      const std::size_t p = pending.back();
      pending.pop_back();
      const std::size_t x = p % w;
      const std::size_t y = p / w;
      const std::size_t x0 = x == 0 ? 0 : x - 1, x1 = std::min(x + 1, w - 1);
      const std::size_t y0 = y == 0 ? 0 : y - 1, y1 = std::min(y + 1, lastRow);
      for (std::size_t yy = y0; yy <= y1; ++yy) {
        for (std::size_t xx = x0; xx <= x1; ++xx) {
          const std::size_t q = yy * w + xx;
          if (edge[q] == 0 && suppressed[q] >= low) {
            // Marked when pushed, not when popped, so a sample with several marked neighbours
            // enters the stack once and pending never holds more than count entries.
            edge[q] = 1;
            pending.push_back(q);
          }
        }
      }
    }
  }
  std::vector<float> e(count);
  for (std::size_t i = 0; i < count; ++i) e[i] = edge[i] != 0 ? 1.0f : 0.0f;
  return e;
}

// evaluate reads the three params with std::get<double>, which throws on any other alternative, so
// their defaults have to stay doubles.
bool registerCannyNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.canny";
  d.displayName = "Canny";
  d.category = "Filter";
  d.description =
      "Canny-Kantenerkennung: Gauß-Vorglättung, Sobel-Gradient, Nicht-Maximum-Unterdrückung und "
      "Hysterese-Schwellenwerte ergeben dünne, geschlossene Kantenlinien.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = std::string(kRadius), .label = "Radius", .kind = runtime::ParamKind::Float, .defaultValue = 2.0,
       .min = 0.5, .max = 10.0, .uiHint = "slider"},
      {.key = std::string(kLowThreshold), .label = "Schwellenwert niedrig", .kind = runtime::ParamKind::Float,
       .defaultValue = 0.1, .min = 0.0, .max = 1.0, .uiHint = "range"},
      {.key = std::string(kHighThreshold), .label = "Schwellenwert hoch", .kind = runtime::ParamKind::Float,
       .defaultValue = 0.3, .min = 0.0, .max = 1.0, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<CannyNode>(d));
}

}  // namespace velto::nodes::detail
