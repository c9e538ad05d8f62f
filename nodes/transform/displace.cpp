// velto.transform.displace: every pixel moved by an amount read from a
// second image, one map channel per axis, the map stretched to the image and
// optionally blurred first; resampled once.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "core/gaussian_blur.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/filter/gaussian_kernel.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// One map channel per pixel: 0 to 3 as red, green, blue and alpha (a missing
// colour channel reads channel 0, a missing alpha 1), anything else the
// Rec. 709 luminance (channel 0 below three channels).
float mapChannel(const float* p, int channels, long long channel) {
  switch (channel) {
    case 0: return p[0];
    case 1: return channels >= 2 ? p[1] : p[0];
    case 2: return channels >= 3 ? p[2] : p[0];
    case 3: return channels >= 4 ? p[3] : 1.0f;
    default: return channels >= 3 ? 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2] : p[0];
  }
}

// The chosen map channel at w × h: stretched bilinearly centre to centre
// when the sizes differ, then blurred with the sampled Gaussian of
// `support`.
std::vector<float> buildDisplacementPlane(runtime::EvalContext& ctx, const core::ImageBuffer& map, int w, int h,
                                          long long channel, const GaussianSupport& support) {
  const int mw = map.desc.width;
  const int mh = map.desc.height;
  const int mc = map.desc.channels;
  std::vector<float> plane = freshSampleVector(denseSampleCount(mw, mh, 1));
  ctx.parallelFor(static_cast<std::size_t>(mh), [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const int ty = static_cast<int>(y) / core::kTileSize;
      const int row = static_cast<int>(y) % core::kTileSize;
      for (int x = 0; x < mw; ++x) {
        const float* p = map.tile(x / core::kTileSize, ty)->data + tileOffset(x % core::kTileSize, row, mc);
        plane[y * static_cast<std::size_t>(mw) + static_cast<std::size_t>(x)] = mapChannel(p, mc, channel);
      }
    }
  });
  if (mw != w || mh != h) {
    std::vector<float> stretched = freshSampleVector(denseSampleCount(w, h, 1));
    // Source positions and weights of the columns, the same for every row.
    struct Tap {
      std::size_t i0, i1;
      double f;
    };
    const auto taps = [](int out, int in) {
      std::vector<Tap> t(static_cast<std::size_t>(out));
      const double ratio = static_cast<double>(in) / out;
      for (int i = 0; i < out; ++i) {
        const double v = std::clamp((i + 0.5) * ratio - 0.5, 0.0, static_cast<double>(in - 1));
        const auto i0 = static_cast<std::size_t>(std::floor(v));
        t[static_cast<std::size_t>(i)] = {i0, std::min<std::size_t>(i0 + 1, static_cast<std::size_t>(in - 1)),
                                          v - static_cast<double>(i0)};
      }
      return t;
    };
    const std::vector<Tap> cols = taps(w, mw);
    const std::vector<Tap> rows = taps(h, mh);
    ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
      for (std::size_t y = begin; y < end; ++y) {
        const Tap& r = rows[y];
        const float* p0 = plane.data() + r.i0 * static_cast<std::size_t>(mw);
        const float* p1 = plane.data() + r.i1 * static_cast<std::size_t>(mw);
        float* out = stretched.data() + y * static_cast<std::size_t>(w);
        for (std::size_t x = 0; x < static_cast<std::size_t>(w); ++x) {
          const Tap& c = cols[x];
          const double top = p0[c.i0] * (1.0 - c.f) + p0[c.i1] * c.f;
          const double bottom = p1[c.i0] * (1.0 - c.f) + p1[c.i1] * c.f;
          out[x] = static_cast<float>(top * (1.0 - r.f) + bottom * r.f);
        }
      }
    });
    plane = std::move(stretched);
  }
  if (support.radius >= 1) {
    const std::vector<float> kernel = sampledGaussianKernel(support.sigma, support.radius);
    std::vector<float> across = freshSampleVector(plane.size());
    gaussianBlurPass(ctx, plane, across, kernel, w, h, 1, support.radius, true);
    gaussianBlurPass(ctx, across, plane, kernel, w, h, 1, support.radius, false);
  }
  return plane;
}

class DisplaceNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double strengthX = std::get<double>(ctx.param("strengthX"));
    const double strengthY = std::get<double>(ctx.param("strengthY"));
    if (strengthX == 0.0 && strengthY == 0.0) {
      passInputThrough(ctx);
      return;
    }
    // An unusable map passes the image on without a word.
    const core::ImageBuffer* map = imageInput(ctx, 1);
    if (map == nullptr || !isUsableImage(*map)) {
      passInputThrough(ctx);
      return;
    }
    const long long xChannel = std::get<long long>(ctx.param("xChannel"));
    const long long yChannel = std::get<long long>(ctx.param("yChannel"));
    const double center = std::get<double>(ctx.param("center"));
    const double mapBlur = std::get<double>(ctx.param("mapBlur"));
    const long long interpolation = std::get<long long>(ctx.param("interpolation"));
    const double s = static_cast<double>(ctx.renderScale());
    const double kx = strengthX * s;
    const double ky = strengthY * s;
    const core::ImageBuffer* src = transformInput(ctx);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    // Two planes, the blur's second plane and the map's own channel plane.
    const std::uint64_t plane = denseSamples(w, h, 1);
    const std::uint64_t planes = sampleSum(sampleSum(plane, plane), sampleSum(plane, denseSamples(map->desc.width, map->desc.height, 1)));
    std::optional<Warp> warp = prepareWarp(ctx, descriptor(), *src, w, h, planes);
    if (!warp) return;
    const GaussianSupport support = gaussianSupport(std::max(mapBlur, 0.0), ctx.renderScale());
    const std::vector<float> planeX = buildDisplacementPlane(ctx, *map, w, h, xChannel, support);
    const std::vector<float> planeY =
        yChannel == xChannel ? planeX : buildDisplacementPlane(ctx, *map, w, h, yChannel, support);
    warp->run(ctx, interpolation, [&, w](int x, int y, double& sx, double& sy) {
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
      sx = x - (planeX[i] - center) * kx;
      sy = y - (planeY[i] - center) * ky;
      return true;
    });
    setImageOutput(ctx, descriptor(), 0, std::move(warp->out));
  }
};

}  // namespace

bool registerDisplaceNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.transform.displace", "Verschieben per Karte",
      "Verschiebt jeden Pixel um einen Betrag, der aus einer zweiten Karte stammt. Für Glas- und Wassereffekte oder "
      "Textur-Anpassung.");
  d.inputs.push_back({"map", types.image.id, false});
  const std::vector<std::string> channels = {"Rot", "Grün", "Blau", "Alpha", "Luminanz"};
  d.params = {enumParamSpec("xChannel", "X-Kanal", channels, 0),
              enumParamSpec("yChannel", "Y-Kanal", channels, 1),
              floatParamSpec("strengthX", "Stärke X", 0.0, -500.0, 500.0, "slider"),
              floatParamSpec("strengthY", "Stärke Y", 0.0, -500.0, 500.0, "slider"),
              floatParamSpec("center", "Zentrum", 0.5, 0.0, 1.0, "slider"),
              floatParamSpec("mapBlur", "Karte weichzeichnen", 0.0, 0.0, 200.0, "slider"),
              interpolationParam()};
  for (runtime::ParamSpec& p : outsideRuleParams()) d.params.push_back(std::move(p));
  return registry.registerNode(d, runtime::makeNodeFactory<DisplaceNode>(d));
}

}  // namespace velto::nodes::detail
