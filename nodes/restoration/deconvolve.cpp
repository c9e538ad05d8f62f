// velto.filter.deconvolve: removes a known Gaussian or disc blur from the
// colour channels, by Richardson-Lucy iteration in the image domain or by a
// Wiener filter in the frequency domain. Alpha and further channels pass
// through; the Wiener result is not clamped.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/compute_context.h"
#include "core/dense_image.h"
#include "core/fft.h"
#include "core/gaussian_blur.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/filter/gaussian_kernel.h"
#include "nodes/restoration/colour_samples.h"
#include "nodes/restoration/deconvolution.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// max(ceil(3 sigma), 1), bounded like every Gaussian support.
int psfRadius(double sigma) {
  const double r = std::ceil(3.0 * sigma);
  // The negated test also catches a NaN, which fails every comparison, so a sigma of 0 or NaN
  // still gives a support of 1. A sigma of 1.0 gives 3, a 7 x 7 neighbourhood.
  if (!(r >= 1.0)) return 1;
  // The bound is tested on the double, before the cast, because converting a value too large for
  // int is undefined.
  return r >= kMaxGaussianSupport ? kMaxGaussianSupport : static_cast<int>(r);
}

// The non-negative remainder of a modulo n.
std::size_t wrapIndex(long long a, std::uint32_t n) {
  // In C++ the remainder takes the sign of the dividend: -1 % 8 is -1, which the next line turns
  // into 7. n must not be 0.
  const long long m = a % static_cast<long long>(n);
  return static_cast<std::size_t>(m < 0 ? m + n : m);
}

// The PSF on a P x Q grid, centred on (0, 0) with wrap-around, normalised to
// sum 1.
std::vector<float> psfGrid(std::uint32_t pw, std::uint32_t ph, DeconvPsf psf, double sigma,
                           const std::vector<std::pair<int, int>>& offsets) {
  std::vector<float> grid = freshSampleVector(static_cast<std::size_t>(pw) * ph);
  double total = 0.0;
  if (psf == 0) {
    const int k = psfRadius(sigma);
    const double denominator = 2.0 * sigma * sigma;
    for (int dy = -k; dy <= k; ++dy) {
      for (int dx = -k; dx <= k; ++dx) {
        const double w = std::exp(-(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy) / denominator);
        // Adding instead of assigning matters when the support is wider than the grid: on a width
        // of 4, dx = -3 and dx = 1 both land in column 1, and their weights must accumulate to
        // match `total`.
        grid[wrapIndex(dy, ph) * pw + wrapIndex(dx, pw)] += static_cast<float>(w);
        total += w;
      }
    }
  } else {
    for (const auto& [dx, dy] : offsets) {
      grid[wrapIndex(dy, ph) * pw + wrapIndex(dx, pw)] += 1.0f;
    }
    total = static_cast<double>(offsets.size());
  }
  // Dividing by the summed weights makes the blur keep the level of a flat plane. An empty offset
  // list leaves the total at 0 and skips the division.
  if (total > 0.0) {
    for (float& v : grid) v = static_cast<float>(static_cast<double>(v) / total);
  }
  return grid;
}

// The Wiener restoration of one plane with noise constant k.
std::vector<float> wienerRestore(core::ComputeContext& ctx, const std::vector<float>& plane, int width, int height,
                                 DeconvPsf psf, double sigma, const std::vector<std::pair<int, int>>& offsets, float k) {
  core::Spectrum2d s;
  core::fft2dForward(ctx, s, plane.data(), width, height);
  if (s.re.empty()) return plane;  // nothing to restore, and no grid to lay a PSF on
  core::Spectrum2d h;
  {
    // The PSF is laid on the padded size of the image's spectrum, so the image has to be
    // transformed first. The loop below reads both spectra at the same index and relies on their
    // having the same layout. The inner scope frees the grid before that loop.
    const std::vector<float> grid = psfGrid(s.paddedWidth, s.paddedHeight, psf, sigma, offsets);
    core::fft2dForward(ctx, h, grid.data(), static_cast<int>(s.paddedWidth), static_cast<int>(s.paddedHeight));
  }
  forEachIndex(ctx, s.re.size(), [&](std::size_t i) {
    const float hr = h.re[i];
    const float hi = h.im[i];
    // The weight is conj(H) / (|H|² + k). A positive k keeps the divisor above 0 where the PSF's
    // spectrum vanishes and limits the boost of weak frequencies: with k = 0.01, H = 0.1 gives 0.1
    // / 0.02 = 5 instead of 10, and H = 0.01 gives about 0.99 instead of 100.
    const float d = k + hr * hr + hi * hi;
    const float wr = hr / d;
    const float wi = -hi / d;
    // Both parts are copied first because s.re[i] is overwritten before the imaginary part is
    // computed from it.
    const float sr = s.re[i];
    const float si = s.im[i];
    s.re[i] = sr * wr - si * wi;
    s.im[i] = sr * wi + si * wr;
  });
  std::vector<float> restored = freshSampleVector(plane.size());
  core::fft2dInverse(ctx, s, restored.data());
  return restored;
}

class DeconvolveNode final : public runtime::INode {
 public:
  using INode::INode;

  // The PSF is prepared once and shared by all colour planes. If the input or the output image
  // cannot be had, the method returns without setting an output.
  void evaluate(runtime::EvalContext& ctx) override {
    const long long method = std::get<long long>(ctx.param("method"));
    const DeconvPsf psf = std::get<long long>(ctx.param("psf"));
    const double radius = std::get<double>(ctx.param("radius"));
    const long long iterations = std::get<long long>(ctx.param("iterations"));
    const float k = static_cast<float>(std::get<double>(ctx.param("noiseReduction")));

    // The radius follows the render scale so that a reduced rendering undoes a proportionally
    // smaller blur: 4 at scale 0.5 becomes 2.
    float r = static_cast<float>(radius * static_cast<double>(ctx.renderScale()));
    // The floor, which a NaN also takes, keeps sigma at 0.05 or more, so the Gaussian's division
    // by 2 sigma² never meets a zero.
    if (!(r >= 0.1f)) r = 0.1f;
    const double sigma = static_cast<double>(r) * 0.5;
    // Every shape other than the Gaussian is the disc, so no value outside
    // the options leaves the disc without offsets.
    const std::vector<std::pair<int, int>> offsets = psf != 0 ? discPsfOffsets(r) : std::vector<std::pair<int, int>>{};

    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    const int width = src->desc.width;
    const int height = src->desc.height;

    // Clamping before the cast keeps the count within int. A negative count becomes 0, for which
    // richardsonLucy returns the plane unchanged.
    const int passes = static_cast<int>(std::clamp<long long>(iterations, 0, 1 << 30));
    // Method 0 is the iteration and uses only `passes`; any other value is the Wiener filter and
    // uses only `k`. The offsets are empty for the Gaussian, which neither path reads from.
    restoreColourPlanes(ctx, *src, *out, [&](const std::vector<float>& plane) {
      return method == 0 ? richardsonLucy(ctx, plane, width, height, psf, sigma, offsets, passes)
                         : wienerRestore(ctx, plane, width, height, psf, sigma, offsets, k);
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

std::vector<std::pair<int, int>> discPsfOffsets(float radius) {
  const float rounded = std::round(radius);
  // A NaN or anything rounding below 1 becomes 1. The cap of 4096 keeps the squares below within
  // int: at most 2 x 4096² = 33,554,432.
  const int r = rounded >= 1.0f ? (rounded < 4096.0f ? static_cast<int>(rounded) : 4096) : 1;
  std::vector<std::pair<int, int>> offsets;
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      // R = 2 keeps 13 offsets: five in the middle row, three in each row beside it and one at the
      // top and bottom. The centre always qualifies, so the list is never empty.
      if (dx * dx + dy * dy <= r * r) offsets.emplace_back(dx, dy);
    }
  }
  return offsets;
}

namespace {

// discConvolve into `out` (of src's size).
void discConvolveInto(core::ComputeContext& ctx, const std::vector<float>& src, int width, int height,
                      const std::vector<std::pair<int, int>>& offsets, std::vector<float>& out) {
  // Without offsets the mean would divide by 0, and a source shorter than the plane would be read
  // past its end, so these cases give zeros instead.
  if (width < 1 || height < 1 || offsets.empty() ||
      src.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  const double scale = 1.0 / static_cast<double>(offsets.size());
  const std::size_t w = static_cast<std::size_t>(width);
  // Each range of rows writes only its own part of `out` while reading rows of `src` outside that
  // range, so the two must be different vectors.
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      for (int x = 0; x < width; ++x) {
        double sum = 0.0;
        for (const auto& [dx, dy] : offsets) {
          // Positions outside the plane count the nearest edge pixel again, so the divisor stays
          // the full number of offsets and borders do not darken.
          const auto sx = static_cast<std::size_t>(std::clamp(x + dx, 0, width - 1));
          const auto sy = static_cast<std::size_t>(std::clamp(static_cast<int>(y) + dy, 0, height - 1));
          sum += src[sy * w + sx];
        }
        out[y * w + static_cast<std::size_t>(x)] = static_cast<float>(sum * scale);
      }
    }
  });
}

// The PSF's blur of src into `out` through `temporary` (both of src's size):
// what convolvePsf returns, without allocating per call.
struct PsfBlur {
  DeconvPsf psf = 0;
  int radius = 0;
  std::vector<float> kernel;
  // Not owned: the vector passed to the constructor must outlive this object. It is read only for
  // the disc.
  const std::vector<std::pair<int, int>>* offsets = nullptr;

  PsfBlur(DeconvPsf shape, double sigma, const std::vector<std::pair<int, int>>& discOffsets)
      : psf(shape), offsets(&discOffsets) {
    // The kernel is sampled here so that repeated calls reuse it. For the disc it stays empty and
    // the radius 0.
    if (psf == 0) {
      radius = psfRadius(sigma);
      kernel = sampledGaussianKernel(sigma, radius);
    }
  }

  void operator()(core::ComputeContext& ctx, const std::vector<float>& src, int width, int height,
                  std::vector<float>& temporary, std::vector<float>& out) const {
    if (psf != 0) {
      discConvolveInto(ctx, src, width, height, *offsets, out);
    } else if (kernel.empty() || width < 1 || height < 1 ||
               src.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
      // A plane that does not match its dimensions is passed on unblurred, unlike the disc's
      // guard, which fills with zeros.
      out = src;
    } else {
      // The Gaussian is separable, so one pass per axis replaces the square: with radius 3, 7 + 7
      // samples per pixel instead of 49. The second pass reads what the first left in `temporary`.
      gaussianBlurPass(ctx, src, temporary, kernel, width, height, 1, radius, true);
      gaussianBlurPass(ctx, temporary, out, kernel, width, height, 1, radius, false);
    }
  }
};

}  // namespace

std::vector<float> discConvolve(core::ComputeContext& ctx, const std::vector<float>& src, int width, int height,
                                const std::vector<std::pair<int, int>>& offsets) {
  std::vector<float> out = freshSampleVector(src.size());
  discConvolveInto(ctx, src, width, height, offsets, out);
  return out;
}

std::vector<float> convolvePsf(core::ComputeContext& ctx, const std::vector<float>& src, int width, int height,
                               DeconvPsf psf, double sigma, const std::vector<std::pair<int, int>>& offsets) {
  // Only the Gaussian's two passes need the intermediate plane, so the disc gets an empty one.
  std::vector<float> temporary = freshSampleVector(psf == 0 ? src.size() : 0);
  std::vector<float> out = freshSampleVector(src.size());
  PsfBlur(psf, sigma, offsets)(ctx, src, width, height, temporary, out);
  return out;
}

std::vector<float> richardsonLucy(core::ComputeContext& ctx, const std::vector<float>& observed, int width, int height,
                                  DeconvPsf psf, double sigma, const std::vector<std::pair<int, int>>& offsets,
                                  int iterations) {
  std::vector<float> estimate = observed;
  if (iterations <= 0) return estimate;
  // The smaller count keeps the per-pixel loops inside the vectors when the plane is shorter than
  // its dimensions claim; negative dimensions count as 0.
  const std::size_t n = std::min(observed.size(), static_cast<std::size_t>(std::max(width, 0)) *
                                                      static_cast<std::size_t>(std::max(height, 0)));
  const PsfBlur blur(psf, sigma, offsets);
  // Three working planes for all iterations instead of two fresh ones each.
  std::vector<float> temporary = freshSampleVector(psf == 0 ? observed.size() : 0);
  std::vector<float> ratio = freshSampleVector(observed.size());
  std::vector<float> correction = freshSampleVector(observed.size());
  for (int pass = 0; pass < iterations; ++pass) {
    // `ratio` first holds the blurred estimate and is then turned into the quotient in place,
    // which works because each element depends only on its own index.
    blur(ctx, estimate, width, height, temporary, ratio);
    forEachIndex(ctx, n, [&](std::size_t i) {
      // The floor prevents a division by 0 in black areas. A NaN passes this test and is caught
      // when the estimate is updated.
      const float blurred = ratio[i] < 1e-6f ? 1e-6f : ratio[i];
      ratio[i] = observed[i] / blurred;
    });
    // The update calls for the mirrored PSF here. Both shapes are symmetric about their centre, so
    // the same blur serves.
    blur(ctx, ratio, width, height, temporary, correction);
    forEachIndex(ctx, n, [&](std::size_t i) {
      // Where the blurred estimate matches the observation the ratios are 1 and the estimate
      // stays; observed 0.8 over blurred 0.4 gives 2 and pushes it up. Since the update
      // multiplies, a pixel that reaches 0 stays 0.
      const float v = estimate[i] * correction[i];
      estimate[i] = v > 0.0f ? v : 0.0f;
    });
  }
  return estimate;
}

bool registerDeconvolveNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.deconvolve";
  d.displayName = "Dekonvolution";
  d.category = "Filter";
  d.description =
      "Rekonstruiert ein durch eine bekannte Unschärfe (Gauß oder Scheibe) verwischtes Bild: Richardson-Lucy arbeitet "
      "räumlich-iterativ, Wiener im Frequenzraum. Dekonvolution verstärkt Rauschen: Iterationen bzw. Rauschdämpfung "
      "sind die Bremse, keine kosmetische Feinjustierung.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // The label order fixes the numbers evaluate() compares with: 0 is Richardson-Lucy and the
  // Gaussian. The literal types matter too, since evaluate() reads long long for Enum and Int and
  // double for Float, and std::get throws on another type.
  d.params = {
      {.key = "method", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Richardson-Lucy", "Wiener"}},
      {.key = "psf", .label = "PSF", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Gauß", "Scheibe"}},
      {.key = "radius", .label = "Radius", .kind = runtime::ParamKind::Float, .defaultValue = 2.0, .min = 0.5,
       .max = 10.0, .uiHint = "slider"},
      {.key = "iterations", .label = "Iterationen", .kind = runtime::ParamKind::Int, .defaultValue = 20LL, .min = 1LL,
       .max = 100LL, .uiHint = "spinbox"},
      {.key = "noiseReduction", .label = "Rauschdämpfung", .kind = runtime::ParamKind::Float, .defaultValue = 0.01,
       .min = 0.0001, .max = 0.1, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<DeconvolveNode>(d));
}

}  // namespace velto::nodes::detail
