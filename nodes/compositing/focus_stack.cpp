// velto.stack.focus: two to seven shots focused at different depths merged
// into one picture that is sharp throughout, with a depth map telling which
// shot each pixel came from. Per pixel the shot with the strongest local
// detail wins; the decisions become soft weight maps that blend the shots band
// by band through Laplacian pyramids (method 0) or as a weighted average
// (method 1). The shots can first be lined up by a whole-pixel translation.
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
#include "core/messages.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/compositing/phase_correlation.h"
#include "nodes/compositing/shift_plane.h"
#include "nodes/restoration/colour_samples.h"
#include "nodes/restoration/fusion_weights.h"
#include "nodes/restoration/pyramid.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr int kMaxLayers = 7;

// A shot and the whole-pixel shift that puts it in the reference's frame.
struct Layer {
  const core::ImageBuffer* image = nullptr;
  int dx = 0;
  int dy = 0;
};

std::string sizeMismatchMessage(const core::ImageBuffer& first, std::size_t position, const core::ImageBuffer& layer) {
  const std::string firstSize = std::to_string(first.desc.width) + "x" + std::to_string(first.desc.height);
  const std::string layerSize = std::to_string(layer.desc.width) + "x" + std::to_string(layer.desc.height);
  const std::string n = std::to_string(position);
  return core::localizedMessage(
      "Fokus-Stacking: alle Ebenen müssen dieselbe Bildgröße haben: „layer1“ ist " + firstSize + ", Ebene " + n +
          " ist " + layerSize,
      "Focus stacking: every layer must share the same image size: \"layer1\" is " + firstSize + ", layer " + n +
          " is " + layerSize);
}

class FocusStackNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long method = std::get<long long>(ctx.param("method"));
    const int levels = static_cast<int>(std::clamp<long long>(std::get<long long>(ctx.param("levels")), -1, 64));
    const double scale = static_cast<double>(ctx.renderScale());
    const double sRadius = std::get<double>(ctx.param("radius")) * scale * 0.5;
    const double sSmooth = std::get<double>(ctx.param("smoothing")) * scale * 0.5;
    const double sDepth = std::get<double>(ctx.param("depthSmoothing")) * scale * 0.5;
    const bool align = std::get<bool>(ctx.param("align"));

    const core::ImageBuffer* first = requireImageInput(ctx, descriptor(), 0);
    if (!first) return;
    std::vector<Layer> layers(1);
    layers[0].image = first;
    for (int port = 1; port < kMaxLayers; ++port) {
      if (const core::ImageBuffer* image = imageInput(ctx, port)) layers.emplace_back().image = image;
    }
    const int width = first->desc.width;
    const int height = first->desc.height;
    for (std::size_t i = 1; i < layers.size(); ++i) {
      const core::ImageBuffer& layer = *layers[i].image;
      if (layer.desc.width != width || layer.desc.height != height) {
        ctx.setError(sizeMismatchMessage(*first, i + 1, layer));
        return;
      }
    }

    core::ImageDesc depthDesc = first->desc;
    depthDesc.channels = 1;
    std::optional<core::ImageBuffer> depthImage = makeOutputImage(ctx, descriptor(), depthDesc);
    if (!depthImage) return;
    if (layers.size() == 1) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      setImageOutput(ctx, descriptor(), 1, std::move(*depthImage));
      return;
    }

    const int channels = colourChannelCount(first->desc.channels);
    const auto ch = static_cast<std::size_t>(channels);
    const std::size_t pixels = denseSampleCount(width, height, 1);
    const std::size_t count = layers.size();

    // No shot's planes are held for the whole run: each is read from its
    // image when a step needs it (the same samples every time), so that what
    // lives beside the blend is only the decision, the sums and one shot.
    const auto colourOf = [&](const Layer& layer) {
      std::vector<float> colour = readColourSamples(ctx, *layer.image, width, height, channels);
      if (layer.dx == 0 && layer.dy == 0) return colour;
      return shiftPlaneClamped(colour, width, height, channels, layer.dx, layer.dy);
    };

    // The decision: per pixel the layer of the greatest blurred sharpness,
    // the earliest on ties, over a running best. Every layer is measured
    // against the middle one, which never moves, before its sharpness.
    const std::size_t ref = count / 2;
    std::vector<float> refLuminance;
    if (align) refLuminance = readLuminanceSamples(ctx, *layers[ref].image, width, height, channels);
    std::vector<std::int32_t> decision(pixels, 0);
    std::vector<float> best;
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<float> own;
      if (!align || i != ref) {
        own = readLuminanceSamples(ctx, *layers[i].image, width, height, channels);
        const auto shift = align ? estimatePhaseCorrelationShift(refLuminance, own, width, height) : std::nullopt;
        if (shift && (shift->first != 0 || shift->second != 0)) {
          layers[i].dx = shift->first;
          layers[i].dy = shift->second;
          own = shiftPlaneClamped(own, width, height, 1, layers[i].dx, layers[i].dy);
        }
      }
      const float* lum = align && i == ref ? refLuminance.data() : own.data();
      std::vector<float> sharp = freshSampleVector(pixels);
      ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
          laplacianMagnitudeRow(lum, width, height, static_cast<int>(y), sharp.data() + y * static_cast<std::size_t>(width));
        }
      });
      std::vector<float>().swap(own);
      sharp = gaussianBlurInterleaved(ctx, sharp, width, height, 1, sRadius);
      if (i == 0) {
        best = std::move(sharp);
        continue;
      }
      forEachIndex(ctx, pixels, [&, i](std::size_t p) {
        if (sharp[p] > best[p]) {
          best[p] = sharp[p];
          decision[p] = static_cast<std::int32_t>(i);
        }
      });
    }
    std::vector<float>().swap(best);
    std::vector<float>().swap(refLuminance);

    // The depth goes to its output as soon as it is made.
    {
      std::vector<float> depth = freshSampleVector(pixels);
      const float steps = static_cast<float>(count - 1);
      forEachIndex(ctx, pixels, [&](std::size_t p) { depth[p] = static_cast<float>(decision[p]) / steps; });
      depth = gaussianBlurInterleaved(ctx, depth, width, height, 1, sDepth);
      writeColourSamples(ctx, *depthImage, depth, 1, *first, true);
    }

    // Layer k's weight before normalisation: its smoothed decision, floored
    // at 0, plus 1e-6. Made once for the sums and again, the same samples,
    // for the blend.
    const auto weightOf = [&](std::size_t k) {
      std::vector<float> hard = freshSampleVector(pixels);
      const auto index = static_cast<std::int32_t>(k);
      forEachIndex(ctx, pixels, [&](std::size_t p) { hard[p] = decision[p] == index ? 1.0f : 0.0f; });
      std::vector<float> weight = gaussianBlurInterleaved(ctx, hard, width, height, 1, sSmooth);
      std::vector<float>().swap(hard);
      forEachIndex(ctx, pixels, [&](std::size_t p) { weight[p] = std::max(weight[p], 0.0f) + 0.000001f; });
      return weight;
    };
    std::vector<float> sum = freshSampleVector(pixels);
    for (std::size_t k = 0; k < count; ++k) {
      const std::vector<float> weight = weightOf(k);
      forEachIndex(ctx, pixels, [&](std::size_t p) { sum[p] += weight[p]; });
    }
    const auto normalisedWeightOf = [&](std::size_t k) {
      std::vector<float> weight = weightOf(k);
      forEachIndex(ctx, pixels, [&](std::size_t p) { weight[p] /= sum[p]; });
      return weight;
    };

    // The blend takes the layers one at a time in list order; the decision
    // and the sums go once the last layer's weight is made.
    const auto weightsDone = [&] {
      std::vector<std::int32_t>().swap(decision);
      std::vector<float>().swap(sum);
    };
    std::vector<float> result;
    if (method == 1) {
      result = freshSampleVector(pixels * ch);
      for (std::size_t k = 0; k < count; ++k) {
        const std::vector<float> colour = colourOf(layers[k]);
        const std::vector<float> weight = normalisedWeightOf(k);
        forEachIndex(ctx, pixels, [&](std::size_t p) {
          for (std::size_t c = 0; c < ch; ++c) {
            result[p * ch + c] = std::fma(colour[p * ch + c], weight[p], result[p * ch + c]);
          }
        });
      }
      weightsDone();
    } else {
      // Each layer's bands are made over its Gaussian levels, and the sum
      // of the bands is collapsed over itself. Each pyramid's blur buffer
      // goes with it: one kept for the next would stay beside the weights.
      std::vector<PyramidLevel> bands;
      for (std::size_t k = 0; k < count; ++k) {
        std::vector<PyramidLevel> laplacian =
            buildGaussianPyramid(ctx, colourOf(layers[k]), width, height, channels, levels);
        makeLaplacianInPlace(ctx, laplacian, channels);
        const std::vector<PyramidLevel> weights =
            buildGaussianPyramid(ctx, normalisedWeightOf(k), width, height, 1, levels);
        accumulateWeightedBands(ctx, bands, laplacian, weights, channels);
      }
      weightsDone();
      if (bands.empty()) bands.emplace_back();
      collapseInPlace(ctx, bands, channels);
      result = std::move(bands.front().pixels);
    }

    // The image's output is taken once the blend's working memory is gone.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), first->desc);
    if (!out) return;
    writeColourSamples(ctx, *out, result, channels, *first, true);
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
    setImageOutput(ctx, descriptor(), 1, std::move(*depthImage));
  }
};

}  // namespace

bool registerFocusStackNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.stack.focus";
  d.displayName = "Fokus-Stacking";
  d.category = "Blend";
  d.description =
      "Verschmilzt 2 bis 7 Aufnahmen derselben Szene mit unterschiedlicher Schärfeebene zu einem durchgehend "
      "scharfen Bild. Typisch für Produkt- und Makrofotografie.";
  d.version = {0, 1, 0};
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  for (int i = 1; i <= kMaxLayers; ++i) d.inputs.push_back({"layer" + std::to_string(i), types.image.id, i > 1});
  d.outputs = {{"image", types.image.id, false}, {"depth", types.image.id, false}};
  d.params = {
      {.key = "method", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Pyramide (Laplace)", "Einfach (Schärfemaß)"}},
      {.key = "radius", .label = "Radius", .kind = runtime::ParamKind::Float, .defaultValue = 3.0, .min = 0.0,
       .max = 50.0, .uiHint = "slider"},
      {.key = "levels", .label = "Stufen", .kind = runtime::ParamKind::Int, .defaultValue = 5LL, .min = 3LL,
       .max = 8LL, .uiHint = "spinbox"},
      {.key = "smoothing", .label = "Glättung", .kind = runtime::ParamKind::Float, .defaultValue = 2.0, .min = 0.0,
       .max = 10.0, .uiHint = "slider"},
      {.key = "align", .label = "Ausrichten", .kind = runtime::ParamKind::Bool, .defaultValue = true},
      {.key = "depthSmoothing", .label = "Tiefenglättung", .kind = runtime::ParamKind::Float, .defaultValue = 1.0,
       .min = 0.0, .max = 10.0, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<FocusStackNode>(d));
}

}  // namespace velto::nodes::detail
