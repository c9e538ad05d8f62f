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
    const std::size_t pixels = denseSampleCount(width, height, 1);
    const auto ch = static_cast<std::size_t>(channels);

    // The raw weight of every exposure from its colour and luminance. An
    // exposure of fewer channels reads 0 for the ones it lacks; a smaller one
    // is padded with black, a larger one cropped. Only the weights stay: the
    // colour is read again for the exposure's pyramid, so that no more than
    // one exposure's colour is held at a time.
    std::vector<std::vector<float>> weights(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
      std::vector<float> luminance;
      const std::vector<float> colour = readColourSamples(ctx, *images[i], width, height, channels, &luminance);
      std::vector<float>& weight = weights[i];
      weight = freshSampleVector(pixels);
      ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
          float* w = weight.data() + y * static_cast<std::size_t>(width);
          laplacianMagnitudeRow(luminance.data(), width, height, static_cast<int>(y), w);
          const float* c = colour.data() + y * static_cast<std::size_t>(width) * ch;
          for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
            const float* p = c + x * ch;
            w[x] = fusionWeight(w[x], colourDeviation(p, channels), exposedness(p, channels), wc, ws, we);
          }
        }
      });
    }

    // Normalised weights: the 1e-6 term keeps every sum positive.
    forEachIndex(ctx, pixels, [&weights](std::size_t p) {
      float sum = 0.0f;
      for (const std::vector<float>& w : weights) sum += w[p];
      for (std::vector<float>& w : weights) w[p] /= sum;
    });

    // Each exposure's Laplacian bands are made over its Gaussian pyramid and
    // the fused bands collapsed over themselves, the blur's buffer shared by
    // all pyramids.
    const int depth = fusionPyramidDepth(width, height);
    PyramidScratch scratch;
    std::vector<PyramidLevel> result;
    for (std::size_t i = 0; i < images.size(); ++i) {
      std::vector<PyramidLevel> bands = buildGaussianPyramid(
          ctx, readColourSamples(ctx, *images[i], width, height, channels), width, height, channels, depth, scratch);
      makeLaplacianInPlace(ctx, bands, channels);
      const std::vector<PyramidLevel> levels =
          buildGaussianPyramid(ctx, std::move(weights[i]), width, height, 1, depth, scratch);
      accumulateWeightedBands(ctx, result, bands, levels, channels);
    }
    scratch = {};
    collapseInPlace(ctx, result, channels);
    result.resize(1);  // the coarser levels' partial collapses are done with
    const PyramidLevel& fused = result.front();

    // Made last, so that its tiles are not held beside the pyramids.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), first->desc);
    if (!out) return;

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
