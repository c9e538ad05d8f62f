// velto.filter.mattecontrol: cleans up a matte after keying: a holdout mask
// forces areas in, a garbage mask removes areas, then shrink or grow, blur,
// gamma, clip window and inversion, on one float plane. Outputs a
// one-channel matte; a neutral setting on a one-channel matte passes it on.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/gaussian_blur.h"
#include "core/planes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/param_view.h"
#include "nodes/filter/min_max_filter.h"
#include "nodes/mask/mask_pixels.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The shrink or grow radius: |shrinkGrow| × scale to the nearest integer.
int shrinkGrowRadius(long long shrinkGrow, float scale) {
  // The sign is dropped here because evaluate uses it only to choose between the max and the min
  // filter. At scale 0.5 a shrinkGrow of -3 gives 1.5 and so radius 2; at scale 0.25 a value of 1
  // gives 0, and the filter is skipped.
  return roundedPixels(static_cast<double>(std::llabs(shrinkGrow)) * static_cast<double>(scale));
}

// Tone of one matte sample, in double: clamp, gamma, clip window, clamp,
// inversion.
inline float matteTone(float p, double invGamma, double lo, double width, bool invert) {
  // Written so that a NaN sample fails the first comparison and becomes 0 before it can reach pow.
  double v = p > 0.0f ? (p < 1.0f ? p : 1.0) : 0.0;
  if (invGamma != 1.0) v = std::pow(v, invGamma);  // pow(v, 1) is v
  // With lo 0.2 and width 0.6 a sample of 0.5 becomes 0.5, one of 0.2 or less becomes 0 and one of
  // 0.8 or more becomes 1 after the clamp below.
  v = (v - lo) / width;
  v = v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0;
  if (invert) v = 1.0 - v;
  return static_cast<float>(v);
}

// Works on a dense float plane rather than on the tiles, so that the min/max filter and the blur
// can read across tile borders. evaluate and margin have to derive their radii from the parameters
// in the same way.
class MatteControlNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long shrinkGrow = std::get<long long>(ctx.param("shrinkGrow"));
    const double blur = std::get<double>(ctx.param("blur"));
    const double gamma = std::get<double>(ctx.param("gamma"));
    const double clipBlack = std::get<double>(ctx.param("clipBlack"));
    const double clipWhite = std::get<double>(ctx.param("clipWhite"));
    const bool invert = std::get<bool>(ctx.param("invert"));
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const core::ImageBuffer* garbage = usableOptionalImage(ctx, 1);
    const core::ImageBuffer* holdout = usableOptionalImage(ctx, 2);
    const int width = src->desc.width;
    const int height = src->desc.height;
    const int n = src->desc.channels;

    // The negated comparison counts a negative or NaN blur as no blur.
    const bool neutral = shrinkGrow == 0 && !(blur > 0.0) && gamma == 1.0 && clipBlack == 0.0 &&
                         clipWhite == 1.0 && !invert && garbage == nullptr && holdout == nullptr;
    // A neutral matte with more channels still takes the long way, since the output has to be
    // reduced to one channel.
    if (neutral && n == 1) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    core::ImageDesc desc = src->desc;
    desc.channels = 1;
    std::optional<core::ImageBuffer> out = makeImageLike(ctx, descriptor(), desc, src);
    if (!out) return;
    // An image without pixels is handed on as it is; the steps below need at least one row and one
    // column.
    if (width < 1 || height < 1) {
      setImageOutput(ctx, descriptor(), 0, std::move(*out));
      return;
    }

    // The matte is the luminance of a 3-channel image, the alpha of a 4-channel one and channel 0
    // of a 1- or 2-channel one.
    std::vector<float> plane = n == 3 ? extractLuminancePlane(ctx, *src) : extractChannelPlane(ctx, *src, n == 4 ? 3 : 0);
    const auto w = static_cast<std::size_t>(width);
    if (garbage != nullptr || holdout != nullptr) {
      ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
          float* row = plane.data() + y * w;
          for (int x = 0; x < width; ++x) {
            // The holdout comes first as a maximum, then the garbage mask scales the result, so
            // garbage wins where both are set: a matte of 0.2 with holdout 1 rises to 1, and
            // garbage 0.75 then leaves 0.25.
            if (holdout != nullptr) {
              const float h = maskSampleClamped(*holdout, x, static_cast<int>(y));
              if (row[x] < h) row[x] = h;
            }
            if (garbage != nullptr) row[x] *= 1.0f - maskSampleClamped(*garbage, x, static_cast<int>(y));
          }
        }
      });
    }
    const float scale = ctx.renderScale();
    const int radius = shrinkGrowRadius(shrinkGrow, scale);
    if (radius >= 1) {
      plane = squareMinMaxFilter(ctx, plane, width, height, 1, radius, shrinkGrow > 0 ? MinMax::Max : MinMax::Min);
    }
    // σ is half the scaled blur: a blur of 10 at scale 1 gives σ = 5 and a radius of 15 pixels.
    blurPlane(ctx, plane, width, height, featherKernel(blur * static_cast<double>(scale) * 0.5));

    // A gamma above 1 lifts the midtones: gamma 2 gives the exponent 0.5, which turns 0.25 into
    // 0.5.
    const double invGamma = 1.0 / gamma;
    // The two clip points may come in either order: 0.8 and 0.2 give lo 0.2 and span 0.6. Equal
    // points give the smallest span, which avoids a division by zero and makes the window almost a
    // hard step.
    const double lo = std::min(clipBlack, clipWhite);
    const double span = std::max(std::max(clipBlack, clipWhite) - lo, 0.000001);
    ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
      // Tone comes after the blur, so a narrow clip window can tighten an edge that the blur has
      // softened.
      for (std::size_t i = begin * w; i < end * w; ++i) plane[i] = matteTone(plane[i], invGamma, lo, span, invert);
    });
    const CopyDenseToTiles copy{out->tilesAcross(), &*out, width, 1, plane.data()};
    ctx.parallelFor(out->tiles.size(), [&copy](std::size_t begin, std::size_t end) { copy(begin, end); });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  // The radii add up because the blur reads pixels that the min/max filter has already drawn from
  // their own neighbourhood: blur 10 and shrinkGrow -3 at scale 1 need 15 + 3 = 18 pixels. A
  // change to either radius in evaluate has to be made here too.
  std::optional<int> margin(const runtime::ParamView& view) const override {
    const double blur = viewDouble(view, "blur");
    const FeatherKernel k = featherKernel(blur * static_cast<double>(view.scale) * 0.5);
    return k.radius + shrinkGrowRadius(viewInt(view, "shrinkGrow"), view.scale);
  }
};

}  // namespace

bool registerMatteControlNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.mattecontrol";
  d.displayName = "Matte verfeinern";
  d.category = "Filter";
  d.description =
      "Verfeinert eine Alpha-Matte nach dem Keying: Garbage- und Holdout-Maske, Schrumpfen/Erweitern, "
      "Weichzeichnen, Gamma und Schwarz-/Weißpunkt. Typisch direkt nach einem Keyer, vor dem Zusammensetzen mit "
      "dem Hintergrund.";
  d.version = {0, 1, 0};
  // The order fixes the indices evaluate reads: 0 matte, 1 garbage, 2 holdout.
  d.inputs = {{"matte", types.image.id, false}, {"garbage", types.image.id, true}, {"holdout", types.image.id, true}};
  d.outputs = {{"matte", types.image.id, false}};
  const auto real = [](const char* key, const char* label, double value, double min, double max, const char* hint) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value,
                              .min = min, .max = max, .uiHint = hint};
  };
  // Keys and value types have to match what evaluate fetches, as std::get throws on another type;
  // hence 0LL for the integer. The defaults together form evaluate's neutral case.
  d.params = {
      {.key = "shrinkGrow", .label = "Schrumpfen/Erweitern", .kind = runtime::ParamKind::Int, .defaultValue = 0LL,
       .min = -50LL, .max = 50LL, .uiHint = "slider"},
      real("blur", "Weichzeichnen", 0.0, 0.0, 100.0, "slider"),
      real("gamma", "Gamma", 1.0, 0.1, 5.0, "slider"),
      real("clipBlack", "Schwarzpunkt", 0.0, 0.0, 1.0, "range"),
      real("clipWhite", "Weißpunkt", 1.0, 0.0, 1.0, "slider"),
      {.key = "invert", .label = "Invertieren", .kind = runtime::ParamKind::Bool, .defaultValue = false},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<MatteControlNode>(d));
}

}  // namespace velto::nodes::detail
