// velto.adjust.photofilter: the sRGB-encoded channels multiplied by a filter
// colour faded in by a density, optionally scaled back to the encoded
// luminance they had.
#include <bit>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/buffer_pool.h"
#include "core/color.h"
#include "core/color/srgb_transfer.h"
#include "core/compute_context.h"
#include "core/gpu_image.h"
#include "nodes/adjust/adjust_nodes.h"
#include "nodes/common/adjust_node.h"
#include "nodes/common/encoded_rows.h"

namespace velto::nodes::detail {

namespace {

// Runs one photo filter on either of two paths that start from the same parameters. On the CPU
// path, evaluate checks the input, allocates the output and has photoFilterCpu pick the loop with
// or without luminance preservation. On the GPU path, evaluateGpu packs the parameters as uniforms
// for a kernel. When luminance is to be preserved it also hands over a fallback that copies the
// GPU image into a buffer and runs the same photoFilterCpu on it, so a change to the arithmetic
// there reaches both paths.
struct PhotoFilterCpuParams {
  float density = 0.0f;
  float color[3] = {0.0f, 0.0f, 0.0f};  // encoded
  bool preserveLuminosity = false;
};

// The picked colour is encoded here, once, because the multiplication takes place on encoded
// channel values. Its alpha is not read.
PhotoFilterCpuParams readPhotoFilterParams(runtime::EvalContext& ctx) {
  const core::Color c = std::get<core::Color>(ctx.param("color"));
  PhotoFilterCpuParams p;
  p.density = paramFloat(ctx, "density");
  p.color[0] = encodeSrgbMirrored(c.r);
  p.color[1] = encodeSrgbMirrored(c.g);
  p.color[2] = encodeSrgbMirrored(c.b);
  p.preserveLuminosity = std::get<bool>(ctx.param("preserveLuminosity"));
  return p;
}

template <bool Preserve>
void filterTiles(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& dst,
                 const PhotoFilterCpuParams& p) {
  // Each multiplier runs from 1 at density 0 to the encoded filter colour at density 1. With
  // density 0.25 and an encoded component of 0.6 it is 0.75 + 0.6 × 0.25 = 0.9.
  const float k = 1.0f - p.density;
  const float mr = k + p.color[0] * p.density;
  const float mg = k + p.color[1] * p.density;
  const float mb = k + p.color[2] * p.density;
  mapEncodedTriples(ctx, src, dst, [mr, mg, mb](float& r, float& g, float& b) {
    const float re = r;
    const float ge = g;
    const float be = b;
    float rf = re * mr;
    float gf = ge * mg;
    float bf = be * mb;
    if constexpr (Preserve) {
      const float out = 0.2126f * rf + 0.7152f * gf + 0.0722f * bf;
      // A black pixel has a filtered luminance of 0, and dividing by it would turn the pixel into
      // NaN, so it keeps its product.
      if (out != 0.0f) {
        // One common factor restores the luminance while keeping the filtered channel ratios. Grey
        // 0.5 under multipliers 1, 0.8 and 0.6 falls to about 0.414, so the scale is about 1.208
        // and red ends near 0.604. Nothing is clamped here, so a bright channel may pass 1.
        const float scale = (0.2126f * re + 0.7152f * ge + 0.0722f * be) / out;
        rf *= scale;
        gf *= scale;
        bf *= scale;
      }
    }
    r = rf;
    g = gf;
    b = bf;
  });
}

// Filters every tile of `src` into `dst`, which has src's description.
void photoFilterCpu(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& dst,
                    const PhotoFilterCpuParams& p) {
  if (p.preserveLuminosity) {
    filterTiles<true>(ctx, src, dst, p);
  } else {
    filterTiles<false>(ctx, src, dst, p);
  }
}

// The compute context of the GPU fallback: the held pool and the backend's
// parallel-for, or the calling thread when it offers none.
class FallbackCompute final : public core::ComputeContext {
 public:
  // Neither the pool nor the function is owned; both must outlive this object.
  FallbackCompute(core::BufferPool& pool, core::ParallelForFn const* parallelFor)
      : pool_(pool), parallelFor_(parallelFor) {}
  core::BufferPool& bufferPool() override { return pool_; }
  void parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) override {
    // The pointer may be null or point to an empty std::function, and calling the latter would
    // throw, so both are tested.
    if (parallelFor_ != nullptr && *parallelFor_) {
      (*parallelFor_)(count, body);
    } else {
      body(0, count);
    }
  }

 private:
  core::BufferPool& pool_;
  core::ParallelForFn const* parallelFor_;
};

class PhotoFilterNode final : public AdjustNode {
 public:
  using AdjustNode::AdjustNode;

  void evaluate(runtime::EvalContext& ctx) override {
    // At density 0 every multiplier is 1, so the input is handed on without allocating an output.
    if (paramDouble(ctx, "density") == 0.0) return passInputThrough(ctx);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    photoFilterCpu(ctx, *src, *out, readPhotoFilterParams(ctx));
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    if (paramDouble(ctx, "density") == 0.0) return forwardGpuInput(ctx, 0);
    const PhotoFilterCpuParams p = readPhotoFilterParams(ctx);
    // The flag travels as the bit pattern of the integer 1 or 0, not as the float 1.0.
    const std::vector<float> uniforms = {p.color[0], p.color[1], p.color[2], p.density,
                                         std::bit_cast<float>(std::uint32_t{p.preserveLuminosity ? 1u : 0u})};
    if (!p.preserveLuminosity) return runGpuNodeKernel(ctx, descriptor(), descriptor().typeId.c_str(), uniforms);
    core::BufferPool* pool = &ctx.bufferPool();
    // The parameters are captured by value and the pool by pointer, so the callback holds no
    // reference to ctx.
    const runtime::GpuCpuFallback fallback = [pool, p](core::GpuImage const& input,
                                                       core::ParallelForFn const* parallelFor) {
      if (input.empty()) return core::ImageBuffer();
      core::ImageBuffer src =
          input.toImageBufferRegion(*pool, 0, 0, input.state->width, input.state->height, parallelFor);
      // An unusable copy is returned as it is, before its description is used to allocate the
      // output.
      if (!isUsableImage(src)) return src;
      core::ImageBuffer out(src.desc, *pool);
      FallbackCompute compute(*pool, parallelFor);
      photoFilterCpu(compute, src, out, p);
      return out;
    };
    return runGpuNodeKernel(ctx, descriptor(), descriptor().typeId.c_str(), uniforms, nullptr, 0, nullptr, 0,
                            GpuPrimaryInput{0, true}, 0, &fallback);
  }
};

}  // namespace

bool registerPhotoFilterNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerAdjustNode<PhotoFilterNode>(
      registry, types, "velto.adjust.photofilter", "Fotofilter",
      "Legt einen Farbfilter über das Bild (multiplikativ, in der sRGB-Sicht der Kanäle), wie ein physisches "
      "Kameraobjektiv-Filter. Density steuert die Filterstärke; Preserve Luminosity gleicht die dadurch "
      "abgedunkelte Gesamthelligkeit wieder aus.",
      {{.key = "color", .label = "Farbe", .kind = runtime::ParamKind::Color,
        .defaultValue = core::Color{0.85f, 0.26f, 0.0f, 1.0f}},
       adjustSlider("density", "Dichte", 0.25, 0.0, 1.0),
       {.key = "preserveLuminosity", .label = "Luminanz erhalten", .kind = runtime::ParamKind::Bool,
        .defaultValue = true}});
}

}  // namespace velto::nodes::detail
