// velto.filter.segment: the connected region at a selection point as a mask
// of 1 inside and 0 outside. Watershed floods the luminance's gradient relief
// from a foreground marker at the selection point and a background marker;
// Felzenszwalb segments the whole image on a four-connected colour-distance
// graph and keeps the segment holding the selection point. An optional
// Gaussian pre-blur smooths the data for either method.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/gaussian_blur.h"
#include "core/planes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/restoration/colour_samples.h"
#include "nodes/restoration/watershed_flood.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// A gradient or edge weight that is not a number sorts last, as +infinity:
// the orderings below must stay strict.
inline float orderable(float v) { return std::isnan(v) ? kInfinity : v; }

struct SegmentEdge {
  float weight = 0.0f;
  std::int32_t a = 0;
  std::int32_t b = 0;
};

// round(float(fraction) x size), halves away from zero, clamped to the
// pixels of the axis.
int markerPixel(double fraction, int size) {
  const double v = std::round(static_cast<double>(static_cast<float>(fraction)) * size);
  if (!(v >= 0.0)) return 0;
  return v > size - 1 ? size - 1 : static_cast<int>(v);
}

// exp(-i^2 / (2 sigma^2)) for i = -r .. r with r = ceil(3 sigma), divided by
// the sum of the unrounded weights.
std::vector<float> gaussianWeights(double sigma, int& radius) {
  radius = static_cast<int>(std::ceil(3.0 * sigma));
  std::vector<float> kernel(static_cast<std::size_t>(2 * radius + 1));
  double sum = 0.0;
  for (int i = -radius; i <= radius; ++i) {
    const double w = std::exp(-static_cast<double>(i) * i / (2.0 * sigma * sigma));
    sum += w;
    kernel[static_cast<std::size_t>(i + radius)] = static_cast<float>(w);
  }
  for (float& w : kernel) w = static_cast<float>(w / sum);
  return kernel;
}

// The pre-blur of an interleaved buffer, rows then columns; nothing for a
// smoothing that is not above 0. Radii beyond the image add nothing but
// cost: the edge repeats, so the blur is capped at the image's longer side.
void preBlur(core::ComputeContext& ctx, std::vector<float>& data, int width, int height, int channels,
             double smoothing) {
  if (!(smoothing > 0.0)) return;
  const double sigma = std::min(smoothing, static_cast<double>(std::max(width, height)));
  int radius = 0;
  const std::vector<float> kernel = gaussianWeights(sigma, radius);
  std::vector<float> across(data.size());
  gaussianBlurPass(ctx, data, across, kernel, width, height, channels, radius, true);
  gaussianBlurPass(ctx, across, data, kernel, width, height, channels, radius, false);
}

void watershed(core::ComputeContext& ctx, const core::ImageBuffer& src, std::vector<float>& mask, int sx, int sy,
               int bx, int by, double smoothing) {
  const int width = src.desc.width;
  const int height = src.desc.height;
  std::vector<float> luminance = extractLuminancePlane(ctx, src);
  preBlur(ctx, luminance, width, height, 1, smoothing);
  const std::array<std::array<float, 3>, 3> sobelX{{{-1.0f, 0.0f, 1.0f}, {-2.0f, 0.0f, 2.0f}, {-1.0f, 0.0f, 1.0f}}};
  const std::array<std::array<float, 3>, 3> sobelY{{{-1.0f, -2.0f, -1.0f}, {0.0f, 0.0f, 0.0f}, {1.0f, 2.0f, 1.0f}}};
  std::vector<float> gradient = convolve3x3(ctx, luminance, width, height, sobelX);
  {
    const std::vector<float> gy = convolve3x3(ctx, luminance, width, height, sobelY);
    forEachIndex(ctx, gradient.size(), [&](std::size_t i) {
      const float x = gradient[i] * 0.25f;
      const float y = gy[i] * 0.25f;
      gradient[i] = std::sqrt(x * x + y * y);
    });
  }
  luminance = {};

  const std::vector<std::uint8_t> labels = floodFromMarkers(gradient.data(), width, height, sx, sy, bx, by);
  for (std::size_t i = 0; i < labels.size(); ++i) mask[i] = labels[i] == 1 ? 1.0f : 0.0f;
}

std::int32_t findRoot(std::vector<std::int32_t>& parent, std::int32_t i) {
  while (parent[static_cast<std::size_t>(i)] != i) {
    const std::int32_t grand = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(i)])];
    parent[static_cast<std::size_t>(i)] = grand;
    i = grand;
  }
  return i;
}

void felzenszwalb(core::ComputeContext& ctx, const core::ImageBuffer& src, std::vector<float>& mask, int sx, int sy,
                  double detail, double smoothing) {
  const int width = src.desc.width;
  const int height = src.desc.height;
  const int n = colourChannelCount(src.desc.channels);
  std::vector<float> colour = readColourSamples(ctx, src, width, height, n);
  preBlur(ctx, colour, width, height, n, smoothing);

  const auto w = static_cast<std::size_t>(width);
  const std::size_t pixels = w * static_cast<std::size_t>(height);
  const auto ch = static_cast<std::size_t>(n);
  auto weight = [&](std::size_t p, std::size_t q) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < ch; ++c) {
      const float d = colour[p * ch + c] - colour[q * ch + c];
      sum += d * d;
    }
    return orderable(std::sqrt(sum));
  };
  std::vector<SegmentEdge> edges;
  edges.reserve(2 * pixels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t p = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
      if (x + 1 < width) edges.push_back({weight(p, p + 1), static_cast<std::int32_t>(p), static_cast<std::int32_t>(p + 1)});
      if (y + 1 < height) edges.push_back({weight(p, p + w), static_cast<std::int32_t>(p), static_cast<std::int32_t>(p + w)});
    }
  }
  colour = {};
  std::sort(edges.begin(), edges.end(), [](const SegmentEdge& a, const SegmentEdge& b) {
    if (a.weight != b.weight) return a.weight < b.weight;
    if (a.a != b.a) return a.a < b.a;
    return a.b < b.b;
  });

  std::vector<std::int32_t> parent(pixels);
  std::vector<std::int32_t> size(pixels, 1);
  std::vector<float> internal(pixels, 0.0f);
  for (std::size_t i = 0; i < pixels; ++i) parent[i] = static_cast<std::int32_t>(i);
  const auto k = static_cast<float>(detail);
  for (const SegmentEdge& e : edges) {
    std::int32_t ra = findRoot(parent, e.a);
    std::int32_t rb = findRoot(parent, e.b);
    if (ra == rb) continue;
    const float ta = internal[static_cast<std::size_t>(ra)] + k / static_cast<float>(size[static_cast<std::size_t>(ra)]);
    const float tb = internal[static_cast<std::size_t>(rb)] + k / static_cast<float>(size[static_cast<std::size_t>(rb)]);
    if (!(e.weight <= std::min(ta, tb))) continue;
    if (size[static_cast<std::size_t>(ra)] < size[static_cast<std::size_t>(rb)]) std::swap(ra, rb);
    parent[static_cast<std::size_t>(rb)] = ra;
    size[static_cast<std::size_t>(ra)] += size[static_cast<std::size_t>(rb)];
    internal[static_cast<std::size_t>(ra)] = e.weight;
  }
  const std::int32_t selected = findRoot(parent, static_cast<std::int32_t>(static_cast<std::size_t>(sy) * w + sx));
  for (std::size_t i = 0; i < pixels; ++i) {
    mask[i] = findRoot(parent, static_cast<std::int32_t>(i)) == selected ? 1.0f : 0.0f;
  }
}

class SegmentNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long method = std::get<long long>(ctx.param("method"));
    const double selectX = std::get<double>(ctx.param("selectX"));
    const double selectY = std::get<double>(ctx.param("selectY"));
    const double backgroundX = std::get<double>(ctx.param("backgroundX"));
    const double backgroundY = std::get<double>(ctx.param("backgroundY"));
    const double detail = std::get<double>(ctx.param("detail"));
    const double smoothing = std::get<double>(ctx.param("smoothing"));

    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    if (!requirePixels(ctx, descriptor(), 0, *src)) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    out->desc.originPath = src->desc.originPath;
    const int width = src->desc.width;
    const int height = src->desc.height;
    const int sx = markerPixel(selectX, width);
    const int sy = markerPixel(selectY, height);

    std::vector<float> mask(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0f);
    if (method == 0) {
      watershed(ctx, *src, mask, sx, sy, markerPixel(backgroundX, width), markerPixel(backgroundY, height), smoothing);
    } else {
      felzenszwalb(ctx, *src, mask, sx, sy, detail, smoothing);
    }

    const int channels = src->desc.channels;
    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      const float* in = src->tiles[tile.index]->data;
      for (int y = 0; y < tile.rows; ++y) {
        const float* m = mask.data() + static_cast<std::size_t>(tile.y0 + y) * static_cast<std::size_t>(width) + tile.x0;
        float* to = tile.out + tileOffset(0, y, channels);
        const float* from = in + tileOffset(0, y, channels);
        for (int x = 0; x < tile.columns; ++x) {
          for (int c = 0; c < std::min(channels, 3); ++c) to[x * channels + c] = m[x];
          if (channels == 4) to[x * 4 + 3] = from[x * 4 + 3];
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerSegmentNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.segment";
  d.displayName = "Segmentierungsmaske";
  d.category = "Filter";
  d.description =
      "Erzeugt eine binäre Maske eines zusammenhängenden Bildbereichs: „Watershed“ flutet vom Vordergrund- und "
      "Hintergrund-Marker aus über das Kantenrelief, „Felzenszwalb“ liefert das Segment am Auswahlpunkt aus einer "
      "vollständigen Farbdistanz-Segmentierung.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  auto slider = [](const char* key, const char* label, double value, double lo, double hi, const char* group) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value,
                              .min = lo, .max = hi, .uiHint = "slider", .auxTextB = group};
  };
  d.params = {
      {.key = "method", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Watershed", "Felzenszwalb"}, .auxTextB = "Auswahl"},
      slider("selectX", "Auswahl X", 0.5, 0.0, 1.0, "Auswahl"),
      slider("selectY", "Auswahl Y", 0.5, 0.0, 1.0, "Auswahl"),
      slider("backgroundX", "Hintergrund X", 0.05, 0.0, 1.0, "Auswahl"),
      slider("backgroundY", "Hintergrund Y", 0.05, 0.0, 1.0, "Auswahl"),
      slider("detail", "Detail", 1.0, 0.1, 10.0, "Maske"),
      slider("smoothing", "Glättung", 1.0, 0.0, 5.0, "Maske"),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<SegmentNode>(d));
}

}  // namespace velto::nodes::detail
