// velto.filter.lensflare: the anamorphic streak. The light above a soft
// luminance threshold is smeared both ways along one direction with a
// Gaussian profile, tinted and added onto the image. The streak is computed on
// one luminance plane; colour enters only through the tint.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/planes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/param_view.h"
#include "nodes/film/halation_levels.h"
#include "nodes/film/wide_gaussian.h"
#include "nodes/filter/gaussian_kernel.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The parameter keys are named once because registration, evaluate and margin must all look up
// exactly the same spelling.
constexpr std::string_view kThreshold = "threshold";
constexpr std::string_view kStreakLength = "streakLength";
constexpr std::string_view kStreakAngle = "streakAngle";
constexpr std::string_view kTint = "tint";
constexpr std::string_view kIntensity = "intensity";

constexpr double kPi = 3.141592653589793;

// Infinities fall back as well as NaN. An infinite angle, for instance, would otherwise turn both
// cosine and sine into NaN and spread that over the whole streak.
double finiteOr(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

// The plane convolved with the 2r + 1 weights laid along (dirX, dirY), taps
// at integer steps from the pixel, positions clamped to the plane and read
// bilinearly, sums in double.
//
// A direction within a millionth of a pixel of a row or column over the whole
// kernel takes integer taps, summed in the same order: exact at 0° and 180°,
// within float rounding at ±90° (cos 90° is 6e-17 in double, not 0).
std::vector<float> directionalBlur(runtime::EvalContext& ctx, const std::vector<float>& src, int width, int height,
                                   const std::vector<float>& kernel, int radius, double dirX, double dirY) {
  // A negative width becomes 0 before the cast; cast directly, it would wrap to a huge unsigned
  // count.
  const auto w = static_cast<std::size_t>(std::max(width, 0));
  std::vector<float> out(src.size(), 0.0f);
  if (width < 1 || height < 1 || radius < 0) return out;
  const double n = radius;
  // The drift off the axis is largest at the outermost tap, radius times the small component. At
  // 90° with radius 90 that is about 5.5e-15 pixels, far under the limit, so the integer path
  // applies.
  const bool rows = std::fabs(dirX) == 1.0 && std::fabs(dirY) * n < 1e-6;
  const bool columns = std::fabs(dirY) == 1.0 && std::fabs(dirX) * n < 1e-6;
  // The sign is kept, so at 180° step is -1 and tap i reads column x - i, pairing each weight with
  // the same sample as the general path would.
  const int step = rows ? static_cast<int>(dirX) : (columns ? static_cast<int>(dirY) : 0);
  // Each band writes only its own rows of out and has its own accumulator, so the bands need no
  // locking.
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    std::vector<double> acc(w);
    for (std::size_t y = begin; y < end; ++y) {
      float* to = out.data() + y * w;
      if (rows || columns) {
        std::fill(acc.begin(), acc.end(), 0.0);
        double* __restrict a = acc.data();
        // The taps form the outer loop and the columns the inner one, yet each pixel still gathers
        // its terms from -radius up to radius.
        for (int i = -radius; i <= radius; ++i) {
          const double k = kernel[static_cast<std::size_t>(i + radius)];
          const int d = i * step;
          if (rows) {
            const float* row = src.data() + y * w;
            // Columns whose tap x + d lies inside, then the clamped ends.
            const int lo = std::clamp(-d, 0, width);
            // With width 10 and d = 3, lo is 0 and hi is 7: columns 0 to 6 read row[x + 3] and 7
            // to 9 repeat row[9]. With d = -20 both are 10 and the whole row repeats row[0]. The
            // lower bound lo keeps the three ranges from overlapping when the tap lies wholly
            // outside.
            const int hi = std::clamp(width - d, lo, width);
            const float* __restrict s = row + d;
            for (int x = lo; x < hi; ++x) a[x] += k * static_cast<double>(s[x]);
            for (int x = 0; x < lo; ++x) a[x] += k * static_cast<double>(row[0]);
            for (int x = hi; x < width; ++x) a[x] += k * static_cast<double>(row[w - 1]);
          } else {
            // Taps above or below the plane repeat its first or last row.
            const auto sy = static_cast<std::size_t>(std::clamp(static_cast<int>(y) + d, 0, height - 1));
            const float* __restrict s = src.data() + sy * w;
            for (std::size_t x = 0; x < w; ++x) a[x] += k * static_cast<double>(s[x]);
          }
        }
        for (std::size_t x = 0; x < w; ++x) to[x] = static_cast<float>(a[x]);
        continue;
      }
      const double xmax = width - 1;
      const double ymax = height - 1;
      for (std::size_t x = 0; x < w; ++x) {
        double sum = 0.0;
        for (int i = -radius; i <= radius; ++i) {
          // Clamping comes before the floor, so the indices derived from it cannot be negative
          // when cast to unsigned.
          const double sx = std::clamp(static_cast<double>(x) + i * dirX, 0.0, xmax);
          const double sy = std::clamp(static_cast<double>(y) + i * dirY, 0.0, ymax);
          const double fx0 = std::floor(sx);
          const double fy0 = std::floor(sy);
          const auto x0 = static_cast<std::size_t>(fx0);
          const auto y0 = static_cast<std::size_t>(fy0);
          // On the last column x0 + 1 would leave the row. There fx is 0, so the repeated sample
          // carries no weight, and the same holds for the last row.
          const std::size_t x1 = std::min(x0 + 1, w - 1);
          const std::size_t y1 = std::min(y0 + 1, static_cast<std::size_t>(height) - 1);
          const double fx = sx - fx0;
          const double fy = sy - fy0;
          const double v = (src[y0 * w + x0] * (1.0 - fx) + src[y0 * w + x1] * fx) * (1.0 - fy) +
                           (src[y1 * w + x0] * (1.0 - fx) + src[y1 * w + x1] * fx) * fy;
          // The interpolated tap is rounded to float before weighting, so at a whole position a
          // finite sample contributes the same value as in the integer path.
          sum += static_cast<double>(kernel[static_cast<std::size_t>(i + radius)]) *
                 static_cast<double>(static_cast<float>(v));
        }
        to[x] = static_cast<float>(sum);
      }
    }
  });
  return out;
}

// Adds the tinted streak to the first three channels at most; a one-channel image takes only the
// red tint. The streak is indexed by whole-image position, the pixels by tile offset, and
// tile.index must mean the same tile in src and out.
template <int N>
void composeTiles(runtime::EvalContext& ctx, const core::ImageBuffer& src, const std::vector<float>& streak,
                  float intensity, const float* tint, core::ImageBuffer& out) {
  constexpr int M = N < 3 ? N : 3;
  const auto w = static_cast<std::size_t>(src.desc.width);
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    const float* in = src.tiles[tile.index]->data;
    const auto columns = static_cast<std::size_t>(tile.columns);
    for (int r = 0; r < tile.rows; ++r) {
      const float* __restrict s = streak.data() + static_cast<std::size_t>(tile.y0 + r) * w + tile.x0;
      const float* __restrict from = in + tileOffset(0, r, N);
      float* __restrict to = tile.out + tileOffset(0, r, N);
      for (std::size_t x = 0; x < columns; ++x) {
        const float a = intensity * s[x];
#pragma GCC unroll 3
        // With intensity 0.5 and a streak value of 2, a is 1; under the tint (0.5, 0.75, 1) a
        // pixel of 0.2 in each channel becomes 0.7, 0.95 and 1.2. The sum is not clamped.
        for (std::size_t c = 0; c < M; ++c) to[x * N + c] = std::fma(a, tint[c], from[x * N + c]);
#pragma GCC unroll 4
        for (std::size_t c = M; c < N; ++c) to[x * N + c] = from[x * N + c];
      }
    }
  });
}

// evaluate and margin derive the pass-through test and sigma separately from the same parameters,
// so a change to either formula has to be made in both.
class LensFlareNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const auto intensity = static_cast<float>(std::get<double>(ctx.param(kIntensity)));
    // Written as a negated comparison so that NaN also takes the pass-through.
    if (!(intensity > 0.0f)) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    // Values that are not numbers count as the defaults.
    const auto threshold = static_cast<float>(finiteOr(std::get<double>(ctx.param(kThreshold)), 1.0));
    const double length = std::get<double>(ctx.param(kStreakLength));
    const double angle = finiteOr(std::get<double>(ctx.param(kStreakAngle)), 0.0);
    const core::Color tint = std::get<core::Color>(ctx.param(kTint));
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    // Sigma is half the streak length in rendered pixels: length 60 gives 30 at scale 1 and 15 at
    // scale 0.5.
    const double sigma = length * static_cast<double>(ctx.renderScale()) * 0.5;
    const std::optional<int> radius = gaussianKernelRadius(ctx, descriptor(), sigma);
    if (!radius) return;

    std::vector<float> streak;
    try {
      // The bright pass in place of the luminance.
      std::vector<float> bright = extractLuminancePlane(ctx, *src);
      ctx.parallelFor(static_cast<std::size_t>(std::max(h, 0)), [&](std::size_t begin, std::size_t end) {
        const auto row = static_cast<std::size_t>(w);
        // The weight is computed from the luminance it scales, so the plane can be overwritten
        // without a second one.
        for (std::size_t i = begin * row; i < end * row; ++i) bright[i] *= brightWeight(bright[i], threshold);
      });
      // Below radius 1 there is nothing to smear, so the bright pass itself becomes the streak and
      // no kernel is built.
      if (*radius < 1) {
        streak = std::move(bright);
      } else {
        const std::vector<float> kernel = sampledGaussianKernel(sigma, *radius);
        // Angles turn from the direction of rising columns towards rising rows: 0° runs along a
        // row, 90° along a column.
        const double theta = angle * kPi / 180.0;
        streak = directionalBlur(ctx, bright, w, h, kernel, *radius, std::cos(theta), std::sin(theta));
      }
    } catch (const std::bad_alloc&) {
      // Running out of memory for the planes or the kernel is reported on the node and ends the
      // evaluation without an output.
      reportImageTooLarge(ctx, descriptor(), w, h, 1);
      return;
    }
    // The bright pass and the kernel went out of scope with the try block, so of the working
    // planes only the streak is still held beside the output.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    // The alpha of the tint has no effect.
    const float tints[3] = {tint.r, tint.g, tint.b};
    // The channel count becomes a compile-time constant here, giving composeTiles fixed inner
    // loops; the test on N keeps it from being instantiated without channels.
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) composeTiles<N>(ctx, *src, streak, intensity, tints, *out);
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  // The cast to float matches evaluate: an intensity too small for float becomes 0 in both.
  // Otherwise the reach is three sigma, 90 pixels for length 60 at scale 1, passed through
  // blurMargin.
  std::optional<int> margin(const runtime::ParamView& view) const override {
    if (!(static_cast<float>(viewDouble(view, kIntensity)) > 0.0f)) return 0;
    return blurMargin(viewDouble(view, kStreakLength) * static_cast<double>(view.scale) * 0.5 * 3.0);
  }
};

// Builds a float parameter; the hint is overridden where another control fits, as for the angle.
runtime::ParamSpec slider(std::string_view key, const char* label, double value, double min, double max,
                          const char* hint = "slider") {
  return {.key = std::string(key), .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value,
          .min = min, .max = max, .uiHint = hint};
}

}  // namespace

bool registerLensFlareNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.lensflare";
  d.displayName = "Blendenflecke";
  d.category = "Filter";
  d.description =
      "Streut Lichter über dem „Schwellenwert“ gerichtet entlang eines wählbaren Winkels: der klassische "
      "anamorphotische Streifen, kein runder Halo. „Reflexfarbe“ färbt den Streifen ein, „Stärke“ regelt die "
      "Intensität.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // The defaults of threshold and angle, 1 and 0, are repeated as fallbacks in evaluate and should
  // change together with them.
  d.params = {
      slider(kThreshold, "Schwellenwert", 1.0, 0.0, 4.0),
      slider(kStreakLength, "Streifenlänge", 60.0, 0.0, 500.0),
      slider(kStreakAngle, "Streifenwinkel", 0.0, -180.0, 180.0, "angle"),
      {.key = std::string(kTint), .label = "Reflexfarbe", .kind = runtime::ParamKind::Color,
       .defaultValue = core::Color{0.5f, 0.75f, 1.0f, 1.0f}, .uiHint = "colorwheel"},
      slider(kIntensity, "Stärke", 0.5, 0.0, 2.0),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<LensFlareNode>(d));
}

}  // namespace velto::nodes::detail
