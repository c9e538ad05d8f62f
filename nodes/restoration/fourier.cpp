// velto.filter.fourier: every colour channel filtered in the two-dimensional
// frequency domain by a radially symmetric low-pass, high-pass, band-pass or
// notch gain with an ideal, Butterworth or Gaussian edge. Nothing is clamped
// and the mean is not restored: a high-pass result has mean 0. Alpha and
// further channels pass through.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/fft.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/restoration/colour_samples.h"
#include "nodes/restoration/frequency_gains.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

class FourierNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    // One gain object serves all channels and is only read during filtering. Type and edge are
    // independent choices, `width` counts only for band-pass and notch, and the exponent only for
    // the Butterworth edge. A frequency of 0.1 with width 0.05 gives a band from 0.075 to 0.125.
    FourierGain gain;
    gain.type = std::get<long long>(ctx.param("type"));
    gain.edge = std::get<long long>(ctx.param("edge"));
    gain.frequency = static_cast<float>(std::get<double>(ctx.param("frequency")));
    gain.width = static_cast<float>(std::get<double>(ctx.param("width")));
    // Bounded only so that doubling it cannot overflow; the panel keeps it in 1 to 8.
    const long long order = std::clamp(std::get<long long>(ctx.param("order")), -(1LL << 40), 1LL << 40);
    // The profile raises d / r to twice the order, so order 2 gives exponent 4. At d = r the
    // Butterworth gain is 1 / sqrt(2), about 0.707, for any order other than the edge's steepness.
    gain.exponent = static_cast<float>(2 * order);

    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    // An image without pixels ends here, before an output is made or a transform is started.
    if (!src || !requirePixels(ctx, descriptor(), 0, *src)) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    const int width = src->desc.width;
    const int height = src->desc.height;

    // The plane is taken by value so that the inverse transform can write into the same buffer,
    // which is then moved out as the result.
    restoreColourPlanes(ctx, *src, *out, [&](std::vector<float> plane) {
      core::Spectrum2d spectrum;
      core::fft2dForward(ctx, spectrum, plane.data(), width, height);
      // The gain uses the padded size because a bin's frequency is its index over the transform
      // length: on 512 bins a cutoff of 0.1 keeps indices up to 51 along an axis, as 52 / 512 is
      // already 0.102. Being real, the gain scales both parts alike and leaves the phase
      // unchanged, apart from the sign.
      applyRadialGain(ctx, spectrum.re.data(), spectrum.im.data(), spectrum.paddedWidth, spectrum.paddedHeight, gain);
      core::fft2dInverse(ctx, spectrum, plane.data());
      return plane;
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerFourierNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.fourier";
  d.displayName = "Fourier-Filter";
  d.category = "Filter";
  d.description =
      "Filtert das Bild im Frequenzraum: Tiefpass, Hochpass, Bandpass oder Kerbfilter (Bandsperre) auf eine "
      "normierte radiale Frequenz. Der Kerbfilter ist der klassische Weg, ein bekanntes periodisches Muster (Moiré, "
      "Scan-Raster) gezielt herauszurechnen.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // The label positions are the case numbers in FourierGain and lowPassProfile, so reordering them
  // changes what stored values mean. The upper frequency limit of 0.7 lies just under the largest
  // radial frequency, sqrt(0.5² + 0.5²), about 0.707.
  d.params = {
      {.key = "type", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Tiefpass", "Hochpass", "Bandpass", "Kerbfilter"}},
      {.key = "edge", .label = "Flanke", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Ideal", "Butterworth", "Gauß"}},
      {.key = "frequency", .label = "Frequenz", .kind = runtime::ParamKind::Float, .defaultValue = 0.1, .min = 0.01,
       .max = 0.7, .uiHint = "slider"},
      {.key = "width", .label = "Breite", .kind = runtime::ParamKind::Float, .defaultValue = 0.05, .min = 0.005,
       .max = 0.3, .uiHint = "slider"},
      {.key = "order", .label = "Ordnung", .kind = runtime::ParamKind::Int, .defaultValue = 2LL, .min = 1LL,
       .max = 8LL, .uiHint = "spinbox"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<FourierNode>(d));
}

}  // namespace velto::nodes::detail
