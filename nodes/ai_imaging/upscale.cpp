// velto.ai.upscale: a 2x or 4x enlargement by the three super-resolution
// models (general, mid, denoising) in full-resolution runs, mixed with the
// classic Lanczos enlargement by the strength. Previews, missing packages
// and failed runs give the classic enlargement.
#include "nodes/ai_imaging/upscale.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/dense_image.h"
#include "core/image_rows.h"
#include "core/messages.h"
#include "core/resample.h"
#include "engine/area_downsample.h"
#include "models/model_lookup.h"
#include "nodes/ai_imaging/model_node_params.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/value_output.h"
#include "nodes/transform/transform_kit.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"
#include "vision/ai_node_messages.h"
#include "vision/upscaler.h"

namespace velto::nodes::detail {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// (1 − s) × classic + s × model in the classic image's channels; the model
// image (of the same size) is read with its own channel count.
core::ImageBuffer blendByStrength(const core::ImageBuffer& classic, const core::ImageBuffer& model, float strength,
                                  core::ComputeContext& ctx) {
  core::ImageBuffer out(classic.desc, ctx.bufferPool());
  out.desc = classic.desc;
  const int cc = classic.desc.channels;
  const int mc = model.desc.channels;
  const float keep = 1.0f - strength;
  forEachOutputTile(ctx, out, [&](float* data, int tx, int ty, int rows, int cols) {
    const float* c = classic.tile(tx, ty)->data;
    const float* m = model.tile(tx, ty)->data;
    for (int r = 0; r < rows; ++r) {
      const std::size_t row = static_cast<std::size_t>(r) * core::kTileSize;
      for (int x = 0; x < cols; ++x) {
        const std::size_t pixel = row + static_cast<std::size_t>(x);
        for (int ch = 0; ch < cc; ++ch) {
          data[pixel * cc + ch] = keep * c[pixel * cc + ch] + strength * m[pixel * mc + ch];
        }
      }
    }
  });
  return out;
}

// A new image of src's desc at width x height made row by row:
// resize(reader, sink) reads source rows from src's tiles through `reader`
// and hands each finished row to `sink`, which writes it into its tile row,
// so neither image is copied whole. Zeros where no row is handed on.
template <class Resize>
core::ImageBuffer resizedByRows(const core::ImageBuffer& src, int width, int height, core::ComputeContext& ctx,
                                const Resize& resize) {
  core::ImageDesc desc = src.desc;
  desc.width = width;
  desc.height = height;
  core::ImageBuffer out(desc, ctx.bufferPool());
  out.desc = desc;
  if (!imageHasTiles(src) || !imageHasTiles(out)) return out;
  const SourceRowReader reader = [&src](int y, float* samples) { copyImageRow(src, y, samples); };
  ImageRowWriter writer(out);
  const ResampledRowSink sink = [&writer](int y, const float* samples) { writer.write(y, samples); };
  resize(reader, sink);
  return out;
}

// Half of the 4x result in each direction, the mean of each 2 x 2 block
// (the area reduction to width x height).
core::ImageBuffer halvedModelResult(const core::ImageBuffer& model, int width, int height, core::ComputeContext& ctx) {
  return resizedByRows(model, width, height, ctx, [&](const SourceRowReader& reader, const ResampledRowSink& sink) {
    engine::areaDownsampleRows(contextLoop(ctx), reader, model.desc.width, model.desc.height, width, height,
                               model.desc.channels, sink);
  });
}

class UpscaleNode final : public runtime::INode {
 public:
  using INode::INode;

  std::uint64_t cacheSalt() const override {
    std::uint64_t h = kFnvOffset;
    bool mixed = false;
    for (const std::string* path : {&generalModelPath, &midModelPath, &wdnModelPath}) {
      if (path->empty()) continue;
      h = (h ^ vision::modelFingerprint(*path)) * kFnvPrime;
      mixed = true;
    }
    return aiNodeSalt(mixed ? h : 0);
  }

  void evaluate(runtime::EvalContext& ctx) override {
    const long long factor = paramInt(ctx, "factor", 1);
    const long long tileOverlap = paramInt(ctx, "tileOverlap", 16);
    const long long units = paramInt(ctx, "computeUnits");
    const float denoise = unitParam(ctx, "denoise", 0.5);
    const float strength = unitParam(ctx, "strength", 1.0);

    const core::ImageBuffer* image = heldInput<core::ImageBuffer>(ctx, 0);
    if (image == nullptr || !imageHasTiles(*image)) {
      // Nothing to enlarge: what the input holds goes on unchanged.
      passInputThrough(ctx);
      return;
    }
    const std::int64_t scale = factor == 1 ? 4 : 2;
    const std::int64_t width = scale * image->desc.width;
    const std::int64_t height = scale * image->desc.height;
    if (width > INT_MAX || height > INT_MAX) {
      reportImageTooLarge(ctx, descriptor(), width, height, image->desc.channels);
      return;
    }
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    try {
      run(ctx, *image, w, h, factor, static_cast<int>(std::clamp<long long>(tileOverlap, 0, INT_MAX)), units, denoise,
          strength);
    } catch (const std::bad_alloc&) {
      reportImageTooLarge(ctx, descriptor(), width, height, image->desc.channels);
    } catch (const std::length_error&) {
      reportImageTooLarge(ctx, descriptor(), width, height, image->desc.channels);
    }
  }

 private:
  void setImage(runtime::EvalContext& ctx, core::ImageBuffer&& image) {
    setImageOutput(ctx, descriptor(), 0, std::move(image));
  }

  void run(runtime::EvalContext& ctx, const core::ImageBuffer& image, int width, int height, long long factor,
           int tileOverlap, long long units, float denoise, float strength) {
    if (ctx.fullResolution() == 0) {
      if (!previewWarned) {
        ctx.addWarning(core::localizedMessage(
            "KI-Skalierung rechnet nur in voller Aufloesung -- die Vorschau zeigt eine klassische Skalierung.",
            "AI Upscale only runs at full resolution -- the preview shows a classic upscale."));
        previewWarned = true;
      }
      setImage(ctx, classicUpscale(image, width, height, ctx));
      return;
    }
    generalModelPath = vision::findModelPackage("RealESRGANGeneralX4v3.mlpackage").path;
    midModelPath = vision::findModelPackage("RealESRGANMidX4v3.mlpackage").path;
    wdnModelPath = vision::findModelPackage("RealESRGANWDNX4v3.mlpackage").path;
    if (generalModelPath.empty() || midModelPath.empty() || wdnModelPath.empty()) {
      core::ImageBuffer classic = classicUpscale(image, width, height, ctx);
      ctx.addWarning(core::modelMissingMessage("KI-Skalierung", "AI Upscale", "Gebe eine klassische Skalierung aus.",
                                               "Outputs a classic resize."));
      setImage(ctx, std::move(classic));
      return;
    }
    if (strength <= 0.0f) {
      setImage(ctx, classicUpscale(image, width, height, ctx));
      return;
    }
    vision::UpscaleResult result = runModel<vision::UpscaleResult>([&] {
      return vision::upscale4x(image, {generalModelPath, midModelPath, wdnModelPath}, denoise, tileOverlap,
                               computeUnitsA(units), ctx.bufferPool(), [&ctx] { return ctx.isCancelled(); },
                               contextLoop(ctx));
    });
    if (result.cancelled) return;
    if (!result.ok) {
      ctx.addWarning(core::localizedMessage(
          "KI-Skalierung: CoreML-Vorhersage fehlgeschlagen (" + result.error + ") -- gebe eine klassische Skalierung aus.",
          "AI Upscale: CoreML prediction failed (" + result.error + ") -- outputting a classic upscale."));
      setImage(ctx, classicUpscale(image, width, height, ctx));
      return;
    }
    if (result.prepareSeconds > 0.0) {
      ctx.addWarning(modelPreparedMessage("KI-Skalierung: Modell wurde vorbereitet (einmalig, ",
                                          "AI Upscale: model prepared (one time, ", result.prepareSeconds));
    }
    core::ImageBuffer model = std::move(result.image);
    if (factor != 1) model = halvedModelResult(model, width, height, ctx);
    if (strength >= 1.0f) {
      setImage(ctx, std::move(model));
      return;
    }
    const core::ImageBuffer classic = classicUpscale(image, width, height, ctx);
    setImage(ctx, blendByStrength(classic, model, strength, ctx));
  }

  std::string generalModelPath;
  std::string midModelPath;
  std::string wdnModelPath;
  bool previewWarned = false;
};

}  // namespace

core::ImageBuffer classicUpscale(const core::ImageBuffer& src, int width, int height, core::ComputeContext& ctx) {
  // Whether the alpha rule applies is found out while the rows are read,
  // which spares a search of the whole source first; the rows made before it
  // was known are all made again.
  return resizedByRows(src, width, height, ctx, [&](const SourceRowReader& reader, const ResampledRowSink& sink) {
    resampleRowsWithKernel(contextLoop(ctx), reader, src.desc.width, src.desc.height, width, height,
                           src.desc.channels, std::nullopt, lanczos3Kernel, 3.0, sink);
  });
}

core::ImageBuffer imageFromDense(const std::vector<float>& pixels, const core::ImageDesc& desc,
                                 core::ComputeContext& ctx) {
  core::ImageBuffer out(desc, ctx.bufferPool());
  out.desc = desc;
  writeDenseToImage(ctx, out, pixels);
  return out;
}

bool registerUpscaleNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.upscale", "KI-Skalierung",
      "Vergrößert das Bild lokal um Faktor 2 oder 4 mit einem KI-Modell. „Entrauschen“ und „Stärke“ mischen zwischen "
      "scharfem und rauschmindernden Ergebnis bzw. klassischer Skalierung. Läuft nur in voller Qualität.",
      1);
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      visionEnumParam("factor", "Faktor", 1, {"2x", "4x"}),
      visionFloatParam("denoise", "Entrauschen", 0.5, 0.0, 1.0, "slider"),
      visionFloatParam("strength", "Stärke", 1.0, 0.0, 1.0, "slider"),
      intParamWithFloatBounds("tileOverlap", "Kachelüberlappung (px)", 16, 0.0, 64.0),
      computeUnitsParam(),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<UpscaleNode>(d));
}

}  // namespace velto::nodes::detail
