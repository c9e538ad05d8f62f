// velto.ai.depth: a depth map of the whole image from the depth model,
// normalised, optionally inverted, with a gamma and an optional guided
// smoothing along the image's edges, as a grey image of the input's size.
#include "nodes/ai_masks/depth.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include "core/messages.h"
#include "models/model_lookup.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"
#include "vision/ai_node_messages.h"
#include "vision/image_model.h"

namespace velto::nodes::detail {

namespace {

constexpr const char* kDepthPackage = "DepthAnythingV2SmallF16.mlpackage";

// Linear interpolation between the sorted neighbours of (n − 1) × p.
float percentile(const std::vector<float>& sorted, double p) {
  const std::size_t n = sorted.size();
  const double pos = static_cast<double>(n - 1) * p;
  const double fl = std::floor(pos);
  const auto i = static_cast<std::size_t>(fl);
  const std::size_t j = std::min(i + 1, n - 1);
  const double f = pos - fl;
  return static_cast<float>(f * sorted[j] + (1.0 - f) * sorted[i]);
}

class DepthNode final : public runtime::INode {
 public:
  using INode::INode;

  std::uint64_t cacheSalt() const override { return aiNodeSalt(packageFingerprint(modelPath)); }

  void evaluate(runtime::EvalContext& ctx) override {
    const bool nearIsBright = paramBool(ctx, "nearIsBright", true);
    const long long normalize = paramInt(ctx, "normalize");
    float gamma = static_cast<float>(paramDouble(ctx, "gamma", 1.0));
    gamma = gamma == gamma ? std::clamp(gamma, 0.2f, 5.0f) : 1.0f;
    const double edgeSmooth = paramDouble(ctx, "edgeSmooth");
    const float scale = ctx.renderScale();
    const long long units = paramInt(ctx, "computeUnits");

    const core::ImageBuffer& image = visionInputImage(ctx);
    const int width = std::max(image.desc.width, 0);
    const int height = std::max(image.desc.height, 0);
    const core::ImageDesc desc = greyImageDesc(width, height);

    modelPath = vision::findModelPackage(kDepthPackage).path;
    if (modelPath.empty()) {
      ctx.addWarning(
          core::modelMissingMessage("Tiefenkarte", "Depth Map", "Gebe ein neutrales Grau aus.", "Outputs a neutral grey."));
      writeNeutral(ctx, desc, false);
      return;
    }
    vision::ImageModelResult result = vision::runImageModelSingleChannel(modelPath, image, computeUnitsA(units));
    if (!result.ok || result.width < 1 || result.height < 1) {
      ctx.addWarning(core::localizedMessage(
          "Tiefenkarte: CoreML-Vorhersage fehlgeschlagen (" + result.error + ") -- gebe ein neutrales Grau aus.",
          "Depth Map: CoreML prediction failed (" + result.error + ") -- outputting a neutral gray."));
      writeNeutral(ctx, desc, true);
      return;
    }
    if (result.prepareSeconds > 0.0) {
      ctx.addWarning(modelPreparedMessage("Tiefenkarte: Modell wurde vorbereitet (einmalig, ",
                                          "Depth Map: model prepared (one time, ", result.prepareSeconds));
    }
    const std::size_t count = static_cast<std::size_t>(result.width) * static_cast<std::size_t>(result.height);
    result.values.resize(count, 0.5f);
    std::vector<float> plane = normalizeDepthPlane(result.values, normalize, nearIsBright, gamma);
    result.values = {};
    plane = resizePlaneCornerAligned(plane, result.width, result.height, width, height, 0.5f);
    const int radius = depthSmoothRadius(edgeSmooth, scale);
    if (radius >= 1 && !plane.empty()) {
      plane = guidedFilterPlane(ctx, plane, luminanceGuidePlane(image), width, height, radius);
      clampPlane01(plane);
    }
    core::ImageBuffer out(desc, ctx.bufferPool());
    writeGreyImage(ctx, out, plane);
    setImageOutput(ctx, descriptor(), 0, std::move(out));
    setTypedOutput<bool>(ctx, descriptor(), 1, true);
  }

 private:
  void writeNeutral(runtime::EvalContext& ctx, const core::ImageDesc& desc, bool found) {
    core::ImageBuffer out(desc, ctx.bufferPool());
    for (int ty = 0; ty < out.tilesDown(); ++ty) {
      for (int tx = 0; tx < out.tilesAcross(); ++tx) {
        float* data = out.mutableTile(tx, ty)->mutableData();
        const int columns = std::min(core::kTileSize, desc.width - core::kTileSize * tx);
        const int rows = std::min(core::kTileSize, desc.height - core::kTileSize * ty);
        for (int r = 0; r < rows; ++r) {
          float* to = data + static_cast<std::size_t>(r) * core::kTileSize * 4;
          for (int c = 0; c < columns; ++c) {
            to[4 * c] = 0.5f;
            to[4 * c + 1] = 0.5f;
            to[4 * c + 2] = 0.5f;
            to[4 * c + 3] = 1.0f;
          }
        }
      }
    }
    setImageOutput(ctx, descriptor(), 0, std::move(out));
    setTypedOutput<bool>(ctx, descriptor(), 1, found);
  }

  std::string modelPath;
};

}  // namespace

std::vector<float> normalizeDepthPlane(const std::vector<float>& values, long long normalize, bool nearIsBright,
                                       float gamma) {
  float lo = 0.0f;
  float hi = 1.0f;
  if (normalize == 0 || normalize == 1) {
    std::vector<float> finite;
    finite.reserve(values.size());
    for (float v : values) {
      if (std::isfinite(v)) finite.push_back(v);
    }
    lo = 0.0f;
    hi = 0.0f;
    if (!finite.empty() && normalize == 0) {
      const auto [mn, mx] = std::minmax_element(finite.begin(), finite.end());
      lo = *mn;
      hi = *mx;
    } else if (!finite.empty()) {
      std::sort(finite.begin(), finite.end());
      lo = percentile(finite, 0.01);
      hi = percentile(finite, 0.99);
    }
  }
  const float range = hi - lo;
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    float t = 0.5f;
    if (std::isfinite(v) && range > 1e-8f) {
      const float q = (v - lo) / range;  // NaN only when a huge range overflows
      t = q == q ? std::clamp(q, 0.0f, 1.0f) : 0.5f;
    }
    if (!nearIsBright) t = 1.0f - t;
    out[i] = std::pow(t, gamma);
  }
  return out;
}

int depthSmoothRadius(double edgeSmooth, float renderScale) {
  float e = static_cast<float>(edgeSmooth);
  if (!(e > 0.0f)) e = 0.0f;
  return std::max(roundedPixels(static_cast<double>(e * renderScale), 4096), 0);
}

bool registerDepthNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.depth", "Tiefenkarte",
      "Schätzt lokal mit einem CoreML-Modell eine Tiefenkarte für das ganze Bild. „Nah ist hell“, „Normalisieren“, "
      "„Gamma“ und Kantenglättung sind einstellbar. Das Modell muss einmalig geladen werden.",
      1);
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"depth", types.image.id, false}, {"found", types.boolean.id, false}};
  d.params = {
      visionBoolParam("nearIsBright", "Nah ist hell", true),
      visionEnumParam("normalize", "Normalisieren", 0, {"Min/Max", "Perzentile 1-99", "Aus"}),
      visionFloatParam("gamma", "Gamma", 1.0, 0.2, 5.0, "slider"),
      visionFloatParam("edgeSmooth", "Kantenglättung (px)", 0.0, 0.0, 64.0, "slider"),
      computeUnitsParam(),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<DepthNode>(d));
}

}  // namespace velto::nodes::detail
