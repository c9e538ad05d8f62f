// velto.filter.edgedetect: classic edge operators on a float plane: the
// gradient pairs Sobel, Scharr, Prewitt and Roberts on the luminance, the
// eight-direction compass sets Kirsch and Robinson, and the Di Zenzo structure
// tensor over up to three colour channels. Shown as the magnitude, either
// component or the direction, as grey scaled by the strength or, for the
// direction, as a hue wheel. Fixed 3 × 3 and 2 × 2 kernels: the render scale
// does not enter.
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
#include "nodes/filter/sobel_gradient.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The quantity the tensor and compass operators show: output 0 magnitude,
// 1 horizontal, 2 vertical, 3 direction; any other value the magnitude. Only
// that plane is made.
enum Quantity : int { kMagnitude = 0, kHorizontal = 1, kVertical = 2, kDirection = 3 };
Quantity selectOutputPlane(long long output) {
  return output >= 0 && output <= 3 ? static_cast<Quantity>(output) : kMagnitude;
}

constexpr std::string_view kOperator = "operator";
constexpr std::string_view kOutput = "output";
constexpr std::string_view kStrength = "strength";
constexpr std::string_view kAsHue = "asHue";

enum Operator : long long { kSobel = 0, kScharr, kPrewitt, kRoberts, kKirsch, kRobinson, kDiZenzo };

constexpr Kernel3x3 kScharrX = {{{-3, 0, 3}, {-10, 0, 10}, {-3, 0, 3}}};
constexpr Kernel3x3 kScharrY = {{{-3, -10, -3}, {0, 0, 0}, {3, 10, 3}}};
constexpr Kernel3x3 kPrewittX = {{{-1, 0, 1}, {-1, 0, 1}, {-1, 0, 1}}};
constexpr Kernel3x3 kPrewittY = {{{-1, -1, -1}, {0, 0, 0}, {1, 1, 1}}};

// Kernel 0 of a compass set turned k places clockwise around its centre.
Kernel3x3 compassKernel(const Kernel3x3& first, int k) {
  // The outer ring clockwise from the top-left corner.
  static constexpr int ring[8][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2}, {2, 1}, {2, 0}, {1, 0}};
  Kernel3x3 out{};
  for (int i = 0; i < 8; ++i) {
    const int j = (i + k) % 8;
    out[static_cast<std::size_t>(ring[j][0])][static_cast<std::size_t>(ring[j][1])] =
        first[static_cast<std::size_t>(ring[i][0])][static_cast<std::size_t>(ring[i][1])];
  }
  return out;
}

constexpr Kernel3x3 kKirsch0 = {{{5, 5, 5}, {-3, 0, -3}, {-3, -3, -3}}};
constexpr Kernel3x3 kRobinson0 = {{{1, 0, -1}, {2, 0, -2}, {1, 0, -1}}};

// The Di Zenzo tensor of up to three channels' Sobel gradients: the largest
// eigenvalue's root as magnitude, the diagonal's roots as components, and the
// eigenvector's angle mapped to [0, 1].
std::vector<float> diZenzoPlane(core::ComputeContext& ctx, const core::ImageBuffer& image, Quantity quantity) {
  const int w = image.desc.width;
  const int h = image.desc.height;
  const int n = std::min(image.desc.channels, 3);
  std::vector<std::vector<float>> gx, gy;
  for (int c = 0; c < n; ++c) {
    const std::vector<float> p = extractChannelPlane(ctx, image, c);
    gx.push_back(convolve3x3(ctx, p, w, h, kSobelX));
    gy.push_back(convolve3x3(ctx, p, w, h, kSobelY));
    scalePlane(ctx, gx.back(), kSobelScale);
    scalePlane(ctx, gy.back(), kSobelScale);
  }
  const std::size_t count = denseSampleCount(w, h, 1);
  std::vector<float> plane(count, 0.0f);
  const float inv = 1.0f / static_cast<float>(std::max(n, 1));
  ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      float sxx = 0.0f, syy = 0.0f, sxy = 0.0f;
      for (int c = 0; c < n; ++c) {
        const float x = gx[static_cast<std::size_t>(c)][i];
        const float y = gy[static_cast<std::size_t>(c)][i];
        sxx = std::fma(x, x, sxx);
        syy = std::fma(y, y, syy);
        sxy = std::fma(x, y, sxy);
      }
      const float e = inv * sxx;
      const float g = inv * syy;
      const float f = inv * sxy;
      const float d = (e - g) * 0.5f;
      const float r = std::sqrt(std::fma(d, d, f * f));
      const float lambda = std::fma(e + g, 0.5f, r);
      switch (quantity) {
        case kMagnitude: plane[i] = std::sqrt(std::max(lambda, 0.0f)); break;
        case kHorizontal: plane[i] = std::sqrt(std::max(e, 0.0f)); break;
        case kVertical: plane[i] = std::sqrt(std::max(g, 0.0f)); break;
        case kDirection: plane[i] = (0.5f * std::atan2(2.0f * f, e - g) + 1.5707964f) / 3.1415927f; break;
      }
    }
  });
  return plane;
}

// The strongest of the eight compass responses (the lower kernel number on a
// tie) as magnitude, |kernel 2| and |kernel 0| as components, and the winning
// kernel's number / 7 as direction.
std::vector<float> compassPlane(core::ComputeContext& ctx, const core::ImageBuffer& image, const Kernel3x3& first,
                                float s, Quantity quantity) {
  const int w = image.desc.width;
  const int h = image.desc.height;
  const std::vector<float> l = extractLuminancePlane(ctx, image);
  std::array<std::vector<float>, 8> responses;
  for (int k = 0; k < 8; ++k) {
    responses[static_cast<std::size_t>(k)] = convolve3x3(ctx, l, w, h, compassKernel(first, k));
    scalePlane(ctx, responses[static_cast<std::size_t>(k)], s);
  }
  const std::size_t count = l.size();
  std::vector<float> plane(count, 0.0f);
  ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      float m = std::max(std::fabs(responses[0][i]), 0.0f);
      int index = 0;
      for (int k = 1; k < 8; ++k) {
        const float v = std::fabs(responses[static_cast<std::size_t>(k)][i]);
        if (v > m) {
          m = v;
          index = k;
        }
      }
      switch (quantity) {
        case kMagnitude: plane[i] = m; break;
        case kHorizontal: plane[i] = std::fabs(responses[2][i]); break;
        case kVertical: plane[i] = std::fabs(responses[0][i]); break;
        case kDirection: plane[i] = static_cast<float>(index) / 7.0f; break;
      }
    }
  });
  return plane;
}

// A gradient pair on the luminance, each response times s, combined as the
// output asks (any output past 3 gives zeros).
std::vector<float> pairPlane(core::ComputeContext& ctx, const core::ImageBuffer& image, long long op, long long output) {
  const int w = image.desc.width;
  const int h = image.desc.height;
  const std::vector<float> l = extractLuminancePlane(ctx, image);
  std::vector<float> gx, gy;
  if (op == kRoberts) {
    gx = convolve2x2(ctx, l, w, h, {{{1, 0}, {0, -1}}});
    gy = convolve2x2(ctx, l, w, h, {{{0, 1}, {-1, 0}}});
  } else {
    const Kernel3x3& kx = op == kScharr ? kScharrX : op == kPrewitt ? kPrewittX : kSobelX;
    const Kernel3x3& ky = op == kScharr ? kScharrY : op == kPrewitt ? kPrewittY : kSobelY;
    const float s = op == kScharr ? 0.0625f : op == kPrewitt ? 0.33333334f : 0.25f;
    gx = convolve3x3(ctx, l, w, h, kx);
    gy = convolve3x3(ctx, l, w, h, ky);
    scalePlane(ctx, gx, s);
    scalePlane(ctx, gy, s);
  }
  return combineGradientPlanes(gx, gy, output >= 0 && output <= 3 ? static_cast<int>(output) : -1);
}

// The colour of a direction on the hue wheel at brightness v: the direction
// wraps (1 is the hue of 0), the strength does not show.
inline void huePixel(float d, float v, float* rgb) {
  const float h = d - std::floor(d);
  // A NaN or infinite direction has no hue; it shows as hue 0.
  float hh = h < 0.0f ? 0.0f : std::min(h, 1.0f) * 6.0f;
  if (!(hh >= 0.0f)) hh = 0.0f;
  const int i = static_cast<int>(std::floor(hh));
  const int sector = i - 6 * (i / 6);
  const float f = hh - std::floor(hh);
  const float p = v * 0.0f;
  const float q = v * (1.0f - f);
  const float t = v * ((f - 1.0f) + 1.0f);
  switch (sector) {
    case 0: rgb[0] = v, rgb[1] = t, rgb[2] = p; break;
    case 1: rgb[0] = q, rgb[1] = v, rgb[2] = p; break;
    case 2: rgb[0] = p, rgb[1] = v, rgb[2] = t; break;
    case 3: rgb[0] = p, rgb[1] = q, rgb[2] = v; break;
    case 4: rgb[0] = t, rgb[1] = p, rgb[2] = v; break;
    default: rgb[0] = v, rgb[1] = p, rgb[2] = q; break;
  }
}

// The direction plane as hues at brightness `value` (limited to [0, 1]) in
// the colour channels of a 3- or 4-channel image; alpha from `like`.
core::ImageBuffer writeHuePlane(core::ComputeContext& ctx, const core::ImageBuffer& like,
                                const std::vector<float>& plane, float value) {
  core::ImageBuffer out = newImageLike(ctx, like, like.desc.channels);
  const int n = like.desc.channels;
  const float v = std::clamp(value, 0.0f, 1.0f);
  if (n < 3 || !imageHasTiles(like)) return out;
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    const float* in = like.tiles[tile.index]->data;
    for (int y = 0; y < tile.rows; ++y) {
      const float* row = plane.data() + static_cast<std::size_t>(tile.y0 + y) * static_cast<std::size_t>(like.desc.width) +
                         static_cast<std::size_t>(tile.x0);
      for (int x = 0; x < tile.columns; ++x) {
        const std::size_t k = tileOffset(x, y, n);
        huePixel(row[x], v, tile.out + k);
        if (n == 4) tile.out[k + 3] = in[k + 3];
      }
    }
  });
  return out;
}

class EdgeDetectNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long op = std::get<long long>(ctx.param(kOperator));
    const long long output = std::get<long long>(ctx.param(kOutput));
    const double strength = std::get<double>(ctx.param(kStrength));
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::vector<float> plane;
    switch (op) {
      case kDiZenzo: plane = diZenzoPlane(ctx, *src, selectOutputPlane(output)); break;
      case kKirsch: plane = compassPlane(ctx, *src, kKirsch0, 0.06666667f, selectOutputPlane(output)); break;
      case kRobinson: plane = compassPlane(ctx, *src, kRobinson0, 0.25f, selectOutputPlane(output)); break;
      default: plane = pairPlane(ctx, *src, op, output); break;
    }
    const bool asHue = std::get<bool>(ctx.param(kAsHue));
    const auto gain = static_cast<float>(strength);
    if (asHue && output == 3 && src->desc.channels >= 3) {
      setImageOutput(ctx, descriptor(), 0, writeHuePlane(ctx, *src, plane, gain));
    } else {
      setImageOutput(ctx, descriptor(), 0, writeGrayscalePlane(ctx, *src, plane, gain));
    }
  }
};

}  // namespace

bool registerEdgeDetectNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.edgedetect";
  d.displayName = "Kantenfilter";
  d.category = "Filter";
  d.description =
      "Klassische Kantenerkennungs-Operatoren (Sobel, Scharr, Prewitt, Roberts, Kirsch, Robinson, Di Zenzo) mit "
      "wählbarer Ausgabe (Magnitude, Horizontal, Vertikal, Richtung).";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = std::string(kOperator), .label = "Operator", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Sobel", "Scharr", "Prewitt", "Roberts", "Kirsch", "Robinson", "Di Zenzo (Farbe)"}},
      {.key = std::string(kOutput), .label = "Ausgabe", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Magnitude", "Horizontal", "Vertikal", "Richtung"}},
      {.key = std::string(kStrength), .label = "Stärke", .kind = runtime::ParamKind::Float, .defaultValue = 1.0,
       .min = 0.0, .max = 4.0, .uiHint = "slider"},
      {.key = std::string(kAsHue), .label = "Richtung als Farbton", .kind = runtime::ParamKind::Bool,
       .defaultValue = false, .uiHint = "checkbox"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<EdgeDetectNode>(d));
}

}  // namespace velto::nodes::detail
