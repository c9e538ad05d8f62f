// velto.blend.exposurefusion: two to five differently exposed shots of one
// scene merged into one well-lit picture without HDR. Every shot gets a
// per-pixel weight from local contrast, colour saturation and closeness to
// mid-grey; the shots are blended band by band through Laplacian pyramids so
// the weight maps leave no seams.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/restoration/colour_samples.h"
#include "nodes/restoration/fusion_weights.h"
#include "nodes/restoration/pyramid.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr int kMaxExposures = 5;

struct Exposure {
  std::vector<float> colour;     // W x H x C
  std::vector<float> luminance;  // W x H
  std::vector<float> weight;     // W x H
};

class ExposureFusionNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const float wc = static_cast<float>(std::get<double>(ctx.param("contrastWeight")));
    const float ws = static_cast<float>(std::get<double>(ctx.param("saturationWeight")));
    const float we = static_cast<float>(std::get<double>(ctx.param("exposureWeight")));

    const core::ImageBuffer* first = requireImageInput(ctx, descriptor(), 0);
    if (!first || !requireImageInput(ctx, descriptor(), 1)) return;
    std::vector<const core::ImageBuffer*> images;
    for (int i = 0; i < kMaxExposures; ++i) {
      if (const core::ImageBuffer* image = imageInput(ctx, i)) images.push_back(image);
    }

    const int width = first->desc.width;
    const int height = first->desc.height;
    const int channels = colourChannelCount(first->desc.channels);
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), first->desc);
    if (!out) return;
    const std::size_t pixels = denseSampleCount(width, height, 1);
    const auto ch = static_cast<std::size_t>(channels);

    // Colour, luminance and the raw weight of every exposure. An exposure of
    // fewer channels reads 0 for the ones it lacks; a smaller one is padded
    // with black, a larger one cropped.
    std::vector<Exposure> shots(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
      Exposure& e = shots[i];
      e.colour = readColourSamples(ctx, *images[i], width, height, channels, &e.luminance);
      e.weight = freshSampleVector(pixels);
      ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
          float* w = e.weight.data() + y * static_cast<std::size_t>(width);
          laplacianMagnitudeRow(e.luminance.data(), width, height, static_cast<int>(y), w);
          const float* c = e.colour.data() + y * static_cast<std::size_t>(width) * ch;
          for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
            const float* p = c + x * ch;
            w[x] = fusionWeight(w[x], colourDeviation(p, channels), exposedness(p, channels), wc, ws, we);
          }
        }
      });
    }

    // Normalised weights: the 1e-6 term keeps every sum positive.
    forEachIndex(ctx, pixels, [&shots](std::size_t p) {
      float sum = 0.0f;
      for (const Exposure& e : shots) sum += e.weight[p];
      for (Exposure& e : shots) e.weight[p] /= sum;
    });

    const int depth = fusionPyramidDepth(width, height);
    std::vector<PyramidLevel> result;
    for (Exposure& e : shots) {
      const std::vector<PyramidLevel> bands = buildLaplacianPyramid(
          ctx, buildGaussianPyramid(ctx, std::move(e.colour), width, height, channels, depth), channels);
      const std::vector<PyramidLevel> weights = buildGaussianPyramid(ctx, std::move(e.weight), width, height, 1, depth);
      accumulateWeightedBands(ctx, result, bands, weights, channels);
    }
    const PyramidLevel fused = collapseLaplacianPyramid(ctx, result, channels);

    writeColourSamples(ctx, *out, fused.pixels, channels, *first, true);
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerExposureFusionNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.blend.exposurefusion";
  d.displayName = "Belichtungsfusion";
  d.category = "Blend";
  d.description =
      "Verschmilzt 2 bis 5 unterschiedlich belichtete Aufnahmen derselben Szene zu einem gut ausgeleuchteten "
      "Ergebnis, ohne echtes HDR. Bevorzugt pro Bild kontrastreiche, satte und gut belichtete Bereiche.";
  d.version = {0, 1, 0};
  d.inputs = {{"exposure1", types.image.id, false},
              {"exposure2", types.image.id, false},
              {"exposure3", types.image.id, true},
              {"exposure4", types.image.id, true},
              {"exposure5", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false}};
  auto weight = [](const char* key, const char* label) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Float, .defaultValue = 1.0,
                              .min = 0.0, .max = 2.0, .uiHint = "slider"};
  };
  d.params = {weight("contrastWeight", "Kontrastgewicht"), weight("saturationWeight", "Sättigungsgewicht"),
              weight("exposureWeight", "Belichtungsgewicht")};
  return registry.registerNode(d, runtime::makeNodeFactory<ExposureFusionNode>(d));
}

}  // namespace velto::nodes::detail
