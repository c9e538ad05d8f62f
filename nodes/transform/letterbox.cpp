// velto.transform.letterbox: the image placed on a canvas of a target size or
// aspect ratio (contained, covering or stretched), aligned by two fractions,
// the border filled with a colour, transparency or a blurred cover copy.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "core/gaussian_blur.h"
#include "nodes/common/image_node.h"
#include "nodes/filter/gaussian_kernel.h"
#include "nodes/transform/resampling.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The values follow the order of the choices given for "background" at registration. Any other
// value is treated as a plain colour.
enum Background : long long { kBackgroundColour = 0, kBackgroundTransparent = 1, kBackgroundBlurred = 2 };

// Sides are kept in 64 bits because a covering scale can push one past the int range; fitsInt is
// consulted before they are narrowed.
struct Size {
  std::int64_t width = 1;
  std::int64_t height = 1;
};

// max(round(k × side), 1) for both sides.
Size scaledSize(double k, int W, int H) {
  // The lower bound matters for thin images: a side of 30 at scale 0.01 rounds to 0 and is raised
  // to 1.
  return {std::max<std::int64_t>(roundHalfAway(k * W), 1), std::max<std::int64_t>(roundHalfAway(k * H), 1)};
}

// Works out every size before touching pixels, since both the pass-through and the memory check
// depend on them. Only then are the input made dense, the placed image resampled and, if wanted,
// the blurred backdrop built; the tile loop finally copies from these finished buffers.
class LetterboxNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long targetMode = std::get<long long>(ctx.param("targetMode"));
    const long long width = std::get<long long>(ctx.param("width"));
    const long long height = std::get<long long>(ctx.param("height"));
    const double aspectW = std::get<double>(ctx.param("aspectW"));
    const double aspectH = std::get<double>(ctx.param("aspectH"));
    const long long fit = std::get<long long>(ctx.param("fit"));
    const double ax = clampUnit(std::get<double>(ctx.param("alignX")));
    const double ay = clampUnit(std::get<double>(ctx.param("alignY")));
    const long long background = std::get<long long>(ctx.param("background"));
    const core::Color colour = std::get<core::Color>(ctx.param("color"));
    const double blurRadius = std::get<double>(ctx.param("blurRadius"));
    const long long interpolation = std::get<long long>(ctx.param("interpolation"));

    const core::ImageBuffer* src = transformInput(ctx);
    if (!src) return;
    const int W = src->desc.width;
    const int H = src->desc.height;
    const int C = src->desc.channels;
    // Applied to the lengths given in pixels, namely the target size and the blur radius. The
    // aspect mode needs no scaling because it starts from the input's own size.
    const double s = static_cast<double>(ctx.renderScale());

    // The canvas.
    Size canvas;
    if (targetMode == 1) {
      const double a = std::max(aspectW, 1e-6);
      const double b = std::max(aspectH, 1e-6);
      // t is the width the canvas would need at the input's height. If it is at least W the canvas
      // grows sideways, otherwise downwards, so it never gets smaller than the input: 1600 × 900
      // at 1:1 gives t = 900 and a canvas of 1600 × 1600.
      const double t = a * H / b;
      if (t >= W) {
        canvas = {std::max<std::int64_t>(W, roundHalfAway(t)), H};
      } else {
        canvas = {W, std::max<std::int64_t>(H, roundHalfAway(b * W / a))};
      }
    } else {
      canvas = {roundHalfAway(static_cast<double>(width) * s), roundHalfAway(static_cast<double>(height) * s)};
    }
    // A small render scale can round a side to 0, which would break the divisions and buffers that
    // follow.
    canvas.width = std::max<std::int64_t>(canvas.width, 1);
    canvas.height = std::max<std::int64_t>(canvas.height, 1);
    // Containing an image in a canvas of its own size means scale 1 and no border, so the input is
    // already the result.
    if (canvas.width == W && canvas.height == H && fit == 0) {
      passInputThrough(ctx);
      return;
    }
    const auto cW = static_cast<double>(canvas.width);
    const auto cH = static_cast<double>(canvas.height);

    // The placed image and where it lies.
    Size placed{canvas.width, canvas.height};
    // Stretching keeps the canvas size set above. Otherwise the smaller scale contains and the
    // larger covers: 1600 × 800 on 1000 × 1000 has scales 0.625 and 1.25, giving 1000 × 500 or
    // 2000 × 1000.
    if (fit != 2) {
      const double sx = cW / W;
      const double sy = cH / H;
      placed = scaledSize(fit == 1 ? std::max(sx, sy) : std::min(sx, sy), W, H);
    }
    // The alignment shares out the free space, 0 putting all of it after the image and 1 before
    // it. The offset turns negative when the image is larger than the canvas, which crops it: 0.5
    // · (1000 − 2000) = −500.
    const std::int64_t offX = roundHalfAway(ax * (cW - static_cast<double>(placed.width)));
    const std::int64_t offY = roundHalfAway(ay * (cH - static_cast<double>(placed.height)));

    // Refused before anything is allocated: the dense input, the placed image
    // and, for a blurred border, the cover copy and two canvases.
    const bool blurred = background == kBackgroundBlurred;
    const Size cover = scaledSize(std::max(cW / W, cH / H), W, H);
    std::uint64_t working = sampleSum(denseSamples(*src), denseSamples(placed.width, placed.height, C));
    if (blurred) {
      const std::uint64_t canvasSamples = denseSamples(canvas.width, canvas.height, C);
      // The two canvas-sized terms are coverCanvas's result and the second buffer its blur passes
      // through.
      working = sampleSum(sampleSum(working, denseSamples(cover.width, cover.height, C)),
                          sampleSum(canvasSamples, canvasSamples));
    }
    // The output check covers the canvas; a covering image may be larger.
    if (!fitsInt(placed) || !fitsInt(cover)) working = ~0ULL;
    std::optional<core::ImageBuffer> out =
        makeTransformOutput(ctx, descriptor(), *src, canvas.width, canvas.height, working);
    if (!out) return;

    const DenseImage dense(ctx, *src);
    const int fw = static_cast<int>(placed.width);
    const int fh = static_cast<int>(placed.height);
    const std::vector<float> image = resamplePixels(ctx, dense.pixels, W, H, fw, fh, C, interpolation);
    std::vector<float> blurredCanvas;
    if (blurred) blurredCanvas = coverCanvas(ctx, dense, cover, ax, ay, *out, blurRadius * s, interpolation);

    // Starts as zeros, which is already the transparent fill. A colour overwrites as many of its
    // four components as the image has channels; further channels stay 0.
    std::vector<float> fill(static_cast<std::size_t>(C), 0.0f);
    if (background != kBackgroundTransparent && background != kBackgroundBlurred) {
      const float rgba[4] = {colour.r, colour.g, colour.b, colour.a};
      for (int c = 0; c < std::min(C, 4); ++c) fill[static_cast<std::size_t>(c)] = rgba[c];
    }
    const std::size_t ch = static_cast<std::size_t>(C);
    const int canvasW = out->desc.width;
    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      for (int r = 0; r < tile.rows; ++r) {
        const int y = tile.y0 + r;
        // Row within the placed image. Outside 0 … fh − 1 both a and b stay at the tile's width,
        // so the first border call fills the whole row.
        const std::int64_t py = y - offY;
        float* to = tile.out + tileOffset(0, r, C);
        // Columns [a, b) of this tile row show the placed image.
        int a = tile.columns;
        int b = tile.columns;
        if (py >= 0 && py < fh) {
          // Clamping b from below by a keeps the range from running backwards when the image lies
          // wholly beside the tile. With offX = 250, fw = 500 and a 256-column tile at x0 = 512, a
          // is 0 and b is 238.
          a = static_cast<int>(std::clamp<std::int64_t>(offX - tile.x0, 0, tile.columns));
          b = static_cast<int>(std::clamp<std::int64_t>(offX + fw - tile.x0, a, tile.columns));
        }
        // Fills columns [c0, c1) of the row. The blurred backdrop is indexed by canvas position,
        // not by tile position, so it continues across tile edges.
        const auto border = [&](int c0, int c1) {
          for (int c = c0; c < c1; ++c) {
            float* px = to + static_cast<std::size_t>(c) * ch;
            if (blurred) {
              const float* from = blurredCanvas.data() +
                                  (static_cast<std::size_t>(y) * static_cast<std::size_t>(canvasW) +
                                   static_cast<std::size_t>(tile.x0 + c)) * ch;
              std::memcpy(px, from, ch * sizeof(float));
            } else {
              std::memcpy(px, fill.data(), ch * sizeof(float));
            }
          }
        };
        border(0, a);
        // Without this test a row or tile that misses the image would compute an index outside its
        // buffer. When the range is not empty, a ≥ offX − x0 holds, so px0 cannot be negative;
        // with offX = −500 the first tile starts at image column 500.
        if (b > a) {
          const std::size_t px0 = static_cast<std::size_t>(tile.x0 + a - offX);
          std::memcpy(to + static_cast<std::size_t>(a) * ch,
                      image.data() + (static_cast<std::size_t>(py) * static_cast<std::size_t>(fw) + px0) * ch,
                      static_cast<std::size_t>(b - a) * ch * sizeof(float));
        }
        border(b, tile.columns);
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

 private:
  // std::clamp lets NaN through, and an offset computed from it could not be rounded to a usable
  // integer.
  static double clampUnit(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

  // Only the upper limit is tested, because the sizes passed in were already raised to at least 1.
  static bool fitsInt(const Size& size) { return size.width <= INT32_MAX && size.height <= INT32_MAX; }

  // The blurred border: the cover copy aligned like the image, edge pixels
  // repeated where rounding leaves a gap, blurred with the sampled Gaussian of
  // σ = radius / 2.
  static std::vector<float> coverCanvas(runtime::EvalContext& ctx, const DenseImage& dense, const Size& cover,
                                        double ax, double ay, const core::ImageBuffer& out, double radiusPixels,
                                        long long interpolation) {
    const int C = dense.channels;
    const int bw = static_cast<int>(cover.width);
    const int bh = static_cast<int>(cover.height);
    const int cW = out.desc.width;
    const int cH = out.desc.height;
    const std::vector<float> copy =
        resamplePixels(ctx, dense.pixels, dense.width, dense.height, bw, bh, C, interpolation);
    // The copy is normally at least as large as the canvas, so these offsets are usually zero or
    // negative: a width of 2000 on 1000 centred gives −500, and canvas column 0 reads copy column
    // 500.
    const std::int64_t bx = roundHalfAway(ax * static_cast<double>(cW - bw));
    const std::int64_t by = roundHalfAway(ay * static_cast<double>(cH - bh));
    std::vector<float> canvas = freshSampleVector(denseSampleCount(cW, cH, C));
    const std::size_t ch = static_cast<std::size_t>(C);
    // Each worker writes only its own rows of the canvas and reads the finished copy, so no
    // locking is needed.
    ctx.parallelFor(static_cast<std::size_t>(cH), [&](std::size_t begin, std::size_t end) {
      for (std::size_t y = begin; y < end; ++y) {
        const auto sy = static_cast<std::size_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(y) - by, 0, bh - 1));
        float* row = canvas.data() + y * static_cast<std::size_t>(cW) * ch;
        for (int x = 0; x < cW; ++x) {
          const auto sx = static_cast<std::size_t>(std::clamp<std::int64_t>(x - bx, 0, bw - 1));
          std::memcpy(row + static_cast<std::size_t>(x) * ch, copy.data() + (sy * static_cast<std::size_t>(bw) + sx) * ch,
                      ch * sizeof(float));
        }
      }
    });
    // The scale is 1 because the radius passed in already includes the render scale; giving it
    // again would apply it twice.
    const GaussianSupport support = gaussianSupport(radiusPixels, 1.0f);
    // With a support radius of 0 the aligned copy is returned unblurred.
    if (support.radius > 0) {
      const std::vector<float> kernel = sampledGaussianKernel(support.sigma, support.radius);
      std::vector<float> across = freshSampleVector(canvas.size());
      // The Gaussian is separable, so one pass per axis replaces a full two-dimensional kernel.
      // The second pass writes back into `canvas`, which leaves the result in the buffer that is
      // returned.
      gaussianBlurPass(ctx, canvas, across, kernel, cW, cH, C, support.radius, true);
      gaussianBlurPass(ctx, across, canvas, kernel, cW, cH, C, support.radius, false);
    }
    return canvas;
  }
};

}  // namespace

bool registerLetterboxNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.transform.letterbox", "Einpassen",
      "Passt ein Bild ohne Beschnitt in eine Ziel-Arbeitsfläche ein und füllt den Rand mit Farbe, Transparenz oder "
      "einer weichgezeichneten Kopie des Bildes. Etwa für Quadrat- oder Hochformat.");
  // evaluate looks these up by key and reads each with std::get, which throws if the stored type
  // differs, so keys and kinds must change in both places. The order of the enum choices matters
  // as well: evaluate compares against the numbers, such as 1 for the aspect mode and 2 for
  // stretching.
  d.params = {enumParamSpec("targetMode", "Zielgröße", {"Pixel", "Seitenverhältnis"}),
              intParamSpec("width", "Breite", 1920, 1, 16384),
              intParamSpec("height", "Höhe", 1080, 1, 16384),
              floatParamSpec("aspectW", "Seitenverhältnis Breite", 1.0, 0.01, 100.0, ""),
              floatParamSpec("aspectH", "Seitenverhältnis Höhe", 1.0, 0.01, 100.0, ""),
              enumParamSpec("fit", "Anpassung", {"Einpassen", "Füllen", "Strecken"}),
              floatParamSpec("alignX", "Ausrichtung X", 0.5, 0.0, 1.0, "slider"),
              floatParamSpec("alignY", "Ausrichtung Y", 0.5, 0.0, 1.0, "slider"),
              enumParamSpec("background", "Hintergrund", {"Farbe", "Transparent", "Weichgezeichnetes Bild"}),
              {.key = "color", .label = "Farbe", .kind = runtime::ParamKind::Color,
               .defaultValue = core::Color{0.0f, 0.0f, 0.0f, 1.0f}, .uiHint = "colorpicker"},
              floatParamSpec("blurRadius", "Weichzeichnen-Radius (px)", 30.0, 0.0, 2000.0, "slider"),
              resamplingParam()};
  return registry.registerNode(d, runtime::makeNodeFactory<LetterboxNode>(d));
}

}  // namespace velto::nodes::detail
