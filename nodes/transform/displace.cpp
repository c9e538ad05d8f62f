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

// Builds one displacement plane per axis from the map, both at the image size, and then lets the
// warp ask for the source position of each output pixel. The lookup runs backwards: the offset is
// subtracted from the output position, so a map value above the centre with a positive strength
// moves the picture towards larger x or y.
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
    const core::ImageBuffer* map = usableMapInput(ctx, 1);
    if (map == nullptr) {
      passInputThrough(ctx);
      return;
    }
    const long long xChannel = std::get<long long>(ctx.param("xChannel"));
    const long long yChannel = std::get<long long>(ctx.param("yChannel"));
    const double center = std::get<double>(ctx.param("center"));
    const double mapBlur = std::get<double>(ctx.param("mapBlur"));
    const long long interpolation = std::get<long long>(ctx.param("interpolation"));
    const double s = static_cast<double>(ctx.renderScale());
    // Strengths are given in full-resolution pixels; scaling them keeps the shift in proportion
    // when the image is rendered smaller.
    const double kx = strengthX * s;
    const double ky = strengthY * s;
    const core::ImageBuffer* src = transformInput(ctx);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    // Two planes, the blur's second plane and the map's own channel plane.
    const std::uint64_t plane = denseSamples(w, h, 1);
    // The extra planes are counted and handed to prepareWarp before they are allocated, so an
    // empty result ends the evaluation ahead of that work. The count must follow if
    // displacementPlane starts to need more memory.
    const std::uint64_t planes = sampleSum(sampleSum(plane, plane), sampleSum(plane, denseSamples(map->desc.width, map->desc.height, 1)));
    std::optional<Warp> warp = prepareWarp(ctx, descriptor(), *src, w, h, planes);
    if (!warp) return;
    // A negative blur counts as none. The render scale goes in as well, so the blur shrinks along
    // with the shifts.
    const GaussianSupport support = gaussianSupport(std::max(mapBlur, 0.0), ctx.renderScale());
    // The chosen map channels at the image size, blurred.
    const auto displacementPlane = [&](long long channel) {
      std::vector<float> plane = mapChannelPlane(ctx, *map, w, h, channel);
      blurDenseInPlace(ctx, plane, w, h, 1, support);
      return plane;
    };
    const std::vector<float> planeX = displacementPlane(xChannel);
    // With the same channel on both axes the finished plane is copied, which saves a second
    // extraction and blur.
    const std::vector<float> planeY = yChannel == xChannel ? planeX : displacementPlane(yChannel);
    warp->run(ctx, interpolation, [&, w](int x, int y, double& sx, double& sy) {
      // Both planes are row-major with the output's width, so one index serves both axes.
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
      // With strengthX = 100 at scale 0.5, kx is 50; a map value of 0.75 around a centre of 0.5
      // gives x − 12.5, so the content appears 12.5 pixels further right. A value equal to the
      // centre leaves the pixel in place.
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
  // This input has to stay directly behind the image input, because evaluate reads the map by
  // index 1.
  d.inputs.push_back({"map", types.image.id, false});
  // The position in this list is the channel number that evaluate hands to mapChannelPlane, so the
  // order must not change. The defaults 0 and 1 take X from red and Y from green.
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
