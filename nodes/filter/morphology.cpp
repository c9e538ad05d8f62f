// velto.filter.morphology: grey-scale erosion and dilation with a square or
// disc element, and opening, closing, top-hat, bottom-hat and gradient built
// from them, channel by channel; a fourth channel keeps the source alpha.
//
// The first filter reads its rows straight from the input's tiles, and the
// differences with the source are formed while the result is written into
// the output tiles, so no dense copy of the source is made.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/dense_image.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/filter/min_max_filter.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kOperation = "operation";
constexpr std::string_view kRadius = "radius";
constexpr std::string_view kShape = "shape";

enum Operation : long long { kErosion = 0, kDilation, kOpening, kClosing, kTopHat, kBottomHat, kGradient };

// Pixel radii past this only come from contexts that skip the parameter's
// bounds; the element is bounded there instead of being built from them.
constexpr double kMaxPixelRadius = 4096;

// round(radius × scale) with halves away from zero, within ±kMaxPixelRadius.
int pixelRadius(long long radius, float scale) {
  const double r = std::round(static_cast<double>(radius) * static_cast<double>(scale));
  return static_cast<int>(std::clamp(r, -kMaxPixelRadius, kMaxPixelRadius));
}

// One erosion or dilation of `from` into `out`, which must differ from `from`.
float* applyElement(runtime::EvalContext& ctx, const RowSource& from, float* out, int height, int radius,
                    long long shape, MinMax mode) {
  if (shape == 1) {
    minMaxDisc(ctx, from, out, height, discOffsets(std::min(radius, from.width + height)), mode);
  } else {
    minMaxSquare(ctx, from, out, height, radius, mode);
  }
  return out;
}

// An image-sized working array (see passArray); null, with the node's error,
// when the memory cannot be had.
std::unique_ptr<float[]> workingArray(runtime::EvalContext& ctx, const runtime::NodeDescriptor& d,
                                      std::size_t samples) {
  try {
    return passArray(samples);
  } catch (const std::bad_alloc&) {
    // Reports the node's out-of-memory error (the second try fails too).
    return allocateSamples(ctx, d, samples);
  }
}

class MorphologyNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    long long operation = std::get<long long>(ctx.param(kOperation));
    const long long radius = std::get<long long>(ctx.param(kRadius));
    const long long shape = std::get<long long>(ctx.param(kShape));
    if (operation < kErosion || operation > kGradient) operation = kGradient;
    int r = pixelRadius(radius, ctx.renderScale());
    if (r <= 0 && operation <= kClosing) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    r = std::max(r, 0);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    const int channels = src->desc.channels;
    const bool disc = shape == 1;
    // The square filter writes every sample of the output's tiles inside the
    // image itself, alpha taken from the source.
    const bool squareWrites = !disc && operation <= kDilation && imageHasTiles(*src);
    std::optional<core::ImageBuffer> out = makeOutputImage(
        ctx, descriptor(), src->desc, squareWrites ? core::TileFill::ForOverwrite : core::TileFill::Zeroed);
    if (!out) return;
    if (!imageHasTiles(*src)) {
      setImageOutput(ctx, descriptor(), 0, std::move(*out));
      return;
    }

    const RowSource source{src, nullptr, w, channels};
    if (squareWrites) {
      minMaxSquareTiles(ctx, source, *out, r, operation == kErosion ? MinMax::Min : MinMax::Max, src);
      setImageOutput(ctx, descriptor(), 0, std::move(*out));
      return;
    }

    const std::size_t samples = denseSampleCount(w, h, channels);
    // Erosion and dilation by the disc need one array, the others two (the
    // gradient keeps the dilation and the erosion side by side).
    const int arrays = operation <= kDilation ? 1 : 2;
    std::unique_ptr<float[]> buffers[2];
    for (int i = 0; i < arrays; ++i) {
      buffers[i] = workingArray(ctx, descriptor(), samples);
      if (!buffers[i]) return;
    }
    float* a = buffers[0].get();
    float* b = buffers[1].get();
    const auto over = [&](const float* dense) { return RowSource{nullptr, dense, w, channels}; };

    const float* result = nullptr;  // the filtered array
    const float* second = nullptr;  // the erosion, for the gradient
    switch (operation) {
      case kErosion:
      case kDilation:
        result = applyElement(ctx, source, a, h, r, shape, operation == kErosion ? MinMax::Min : MinMax::Max);
        break;
      case kOpening:
      case kTopHat:
      case kClosing:
      case kBottomHat: {
        const bool opens = operation == kOpening || operation == kTopHat;
        const float* first = applyElement(ctx, source, a, h, r, shape, opens ? MinMax::Min : MinMax::Max);
        result = applyElement(ctx, over(first), b, h, r, shape, opens ? MinMax::Max : MinMax::Min);
        break;
      }
      default:
        result = applyElement(ctx, source, a, h, r, shape, MinMax::Max);
        second = applyElement(ctx, source, b, h, r, shape, MinMax::Min);
        break;
    }

    // Ranges a cancelled run skipped hold no values: the output then stays
    // black instead of reading them.
    if (ctx.isCancelled()) {
      setImageOutput(ctx, descriptor(), 0, std::move(*out));
      return;
    }
    const std::size_t rowSamples = static_cast<std::size_t>(w) * static_cast<std::size_t>(channels);
    const int filtered = channels == 4 ? 3 : channels;
    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      const float* in = src->tiles[tile.index]->data;
      for (int y = 0; y < tile.rows; ++y) {
        const std::size_t row = static_cast<std::size_t>(tile.y0 + y) * rowSamples +
                                static_cast<std::size_t>(tile.x0) * static_cast<std::size_t>(channels);
        const float* s = in + tileOffset(0, y, channels);
        const float* x = result + row;
        const float* e = second != nullptr ? second + row : nullptr;
        float* o = tile.out + tileOffset(0, y, channels);
        for (int i = 0; i < tile.columns; ++i) {
          for (int c = 0; c < filtered; ++c) {
            const std::size_t k = static_cast<std::size_t>(i) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c);
            switch (operation) {
              case kTopHat: o[k] = s[k] - x[k]; break;
              case kBottomHat: o[k] = x[k] - s[k]; break;
              case kGradient: o[k] = x[k] - e[k]; break;
              default: o[k] = x[k]; break;
            }
          }
          if (channels == 4) o[static_cast<std::size_t>(i) * 4 + 3] = s[static_cast<std::size_t>(i) * 4 + 3];
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerMorphologyNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.morphology";
  d.displayName = "Morphologie";
  d.category = "Filter";
  d.description =
      "Wendet Grauwert-Morphologie je Kanal an: Erosion (Minimum) und Dilatation (Maximum) sowie die daraus "
      "abgeleiteten Operationen Öffnung, Schließung, Top-Hat, Bottom-Hat und Gradient. Praktisch, um kleine helle "
      "oder dunkle Strukturen gezielt zu entfernen, Kanten hervorzuheben oder Masken zu glätten.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = std::string(kOperation), .label = "Operation", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Erosion", "Dilatation", "Öffnung", "Schließung", "Top-Hat", "Bottom-Hat", "Gradient"}},
      {.key = std::string(kRadius), .label = "Radius", .kind = runtime::ParamKind::Int, .defaultValue = 2LL,
       .min = 1LL, .max = 16LL, .uiHint = "spinbox"},
      {.key = std::string(kShape), .label = "Form", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Quadrat", "Kreis"}},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<MorphologyNode>(d));
}

}  // namespace velto::nodes::detail
