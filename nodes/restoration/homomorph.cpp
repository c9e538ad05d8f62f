// velto.filter.homomorph: evens out slowly varying illumination without
// smoothing texture. The log of the luminance is filtered in the frequency
// domain with a Gaussian high-emphasis gain (`illumination` at the zero
// frequency, `details` far above `cutoff`), brought back by the exponential,
// and every colour channel is scaled by new over old luminance. Alpha and
// further channels pass through.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "core/fft.h"
#include "core/planes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/restoration/colour_samples.h"
#include "nodes/restoration/frequency_gains.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr float kLogOffset = 0.0001f;

// ln(L + 0.0001). A luminance whose sum is not above 0, or that is not
// finite, enters as ln(0.0001): one such pixel would otherwise put NaN or an
// infinity into every bin of the transform and turn the whole image black.
inline float logLuminance(float l) {
  const float v = l + kLogOffset;
  return std::isfinite(l) && v > 0.0f ? std::log(v) : std::log(kLogOffset);
}

// exp(filtered) - 0.0001, never below 0 and never NaN.
inline float newLuminance(float filtered) {
  const float v = std::exp(filtered) - kLogOffset;
  return v > 0.0f ? v : 0.0f;
}

class HomomorphNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const float illumination = static_cast<float>(std::get<double>(ctx.param("illumination")));
    const float details = static_cast<float>(std::get<double>(ctx.param("details")));
    const float cutoff = static_cast<float>(std::get<double>(ctx.param("cutoff")));
    if (illumination == 1.0f && details == 1.0f) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }

    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src || !requirePixels(ctx, descriptor(), 0, *src)) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    const int width = src->desc.width;
    const int height = src->desc.height;
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);

    // The luminance's ratio of new to old, per pixel.
    std::vector<float> ratio = extractLuminancePlane(ctx, *src);
    {
      std::vector<float> logPlane = freshSampleVector(pixels);
      forEachIndex(ctx, pixels, [&](std::size_t i) { logPlane[i] = logLuminance(ratio[i]); });
      core::Spectrum2d spectrum;
      core::fft2dForward(ctx, spectrum, logPlane.data(), width, height);
      applyRadialGain(ctx, spectrum.re.data(), spectrum.im.data(), spectrum.paddedWidth, spectrum.paddedHeight,
                      [=](float d) { return homomorphicGain(d, illumination, details, cutoff); });
      core::fft2dInverse(ctx, spectrum, logPlane.data());
      forEachIndex(ctx, pixels, [&](std::size_t i) {
        const float l = ratio[i];
        ratio[i] = l > 1e-8f ? newLuminance(logPlane[i]) / l : 0.0f;
      });
    }

    scaleColourByPlane(ctx, *src, *out, ratio);
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerHomomorphNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.homomorph";
  d.displayName = "Homomorpher Filter";
  d.category = "Filter";
  d.description =
      "Trennt Beleuchtung (niederfrequent) und Details/Reflexion (hochfrequent) im Log-Frequenzraum der Luminanz und "
      "gewichtet beide getrennt. Der klassische Weg, einen ungleichmäßigen Beleuchtungsgradienten zu dämpfen ohne die "
      "Textur mit zu glätten.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = "illumination", .label = "Beleuchtung", .kind = runtime::ParamKind::Float, .defaultValue = 0.7,
       .min = 0.3, .max = 1.5, .uiHint = "slider"},
      {.key = "details", .label = "Details", .kind = runtime::ParamKind::Float, .defaultValue = 1.2, .min = 0.5,
       .max = 2.5, .uiHint = "slider"},
      {.key = "cutoff", .label = "Grenzfrequenz", .kind = runtime::ParamKind::Float, .defaultValue = 0.02,
       .min = 0.005, .max = 0.2, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<HomomorphNode>(d));
}

}  // namespace velto::nodes::detail
