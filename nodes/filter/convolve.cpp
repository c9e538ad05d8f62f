// velto.filter.convolve: a small square kernel over the image: a user kernel
// of 3 × 3 or 5 × 5 entries, one of four fixed 3 × 3 presets, or an
// angle-controlled relief computed once on the luminance. The kernel can be
// normalised to a sum of 1, the results are scaled and offset, borders follow
// one of four edge modes, and alpha is kept or filtered like colour.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "core/planes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/param_view.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Builds one small square kernel from the parameters and runs it over full-size planes of the
// image. ConvolveNode::evaluate fills the kernel from the entry params, the angle formula or
// kPresets, passes the input straight on when nothing would change, normalises, and only then asks
// for the image. Each plane goes through filteredPlane, which calls convolveGeneric and applies
// scale and offset; a last pass over the tiles weaves the planes back into pixels. The radius
// chosen first fixes the kernel's size for all later steps, and margin has to report the same
// reach.
constexpr std::string_view kPreset = "preset";
constexpr std::string_view kSize = "size";
constexpr std::string_view kNormalize = "normalize";
constexpr std::string_view kScale = "scale";
constexpr std::string_view kOffset = "offset";
constexpr std::string_view kAngle = "angle";
constexpr std::string_view kHeight = "height";
constexpr std::string_view kBlend = "blendOriginal";
constexpr std::string_view kChannels = "channels";
constexpr std::string_view kEdge = "edge";

enum class ConvolveEdge { Transparent = 0, RepeatEdge = 1, Mirror = 2, Tile = 3 };

// A number outside 0 to 3 falls back to Transparent, so the cast yields a named mode that
// edgeCoordinate's switch handles.
ConvolveEdge edgeMode(long long v) {
  return v >= 0 && v <= 3 ? static_cast<ConvolveEdge>(v) : ConvolveEdge::Transparent;
}

// "k00" … "k44": row digit, then column digit.
std::string entryKey(int row, int column) {
  return std::string{'k', static_cast<char>('0' + row), static_cast<char>('0' + column)};
}

// Indexed by preset - 2, so the rows keep the order of the preset labels from the third on. Their
// sums are 1, 9, 0 and 0: normalising leaves the first as it is, divides the second by 9 and skips
// the last two.
constexpr std::array<std::array<float, 9>, 4> kPresets = {{
    {0, -1, 0, -1, 5, -1, 0, -1, 0},     // sharpen
    {1, 1, 1, 1, 1, 1, 1, 1, 1},         // blur
    {0, 1, 0, 1, -4, 1, 0, 1, 0},        // Laplace edges
    {-1, -1, -1, -1, 8, -1, -1, -1, -1}  // high-pass
}};

// The position an outside coordinate reads, or -1 when it reads nothing.
inline int edgeCoordinate(int v, int n, ConvolveEdge edge) {
  switch (edge) {
    case ConvolveEdge::RepeatEdge: return std::clamp(v, 0, n - 1);
    case ConvolveEdge::Mirror: {
      // A single pixel would give a period of 0, which % cannot take.
      if (n == 1) return 0;
      // The reflection turns on the centre of the border pixel, which is not repeated, hence the
      // period 2n - 2. For n = 5, -1 becomes 7 and reads 8 - 7 = 1, while 5 reads 3.
      const int period = 2 * n - 2;
      int m = v % period;
      if (m < 0) m += period;
      return m < n ? m : period - m;
    }
    // The C++ remainder keeps the sign of v, hence the second step: for n = 5, -1 gives (-1 + 5) %
    // 5 = 4.
    case ConvolveEdge::Tile: return ((v % n) + n) % n;
    case ConvolveEdge::Transparent: break;
  }
  return -1;
}

// One non-zero kernel entry: its offset from the pixel being computed and its weight.
// convolveGeneric lists them row by row, which fixes the order of the sums.
struct Tap {
  int dx, dy;
  float weight;
};

// The plane filtered with the (2h + 1)² kernel as a correlation; zero weights
// read nothing. Rows and columns whose taps all lie inside run without edge
// handling, every tap in kernel order for each pixel.
std::vector<float> convolveGeneric(runtime::EvalContext& ctx, const std::vector<float>& src, int width, int height,
                                   int radius, const std::vector<float>& kernel, ConvolveEdge edge) {
  std::vector<float> result = freshSampleVector(src.size());
  if (width < 1) return result;
  const int n = 2 * radius + 1;
  std::vector<Tap> taps;
  for (int ky = -radius; ky <= radius; ++ky) {
    for (int kx = -radius; kx <= radius; ++kx) {
      const float w = kernel[static_cast<std::size_t>((ky + radius) * n + (kx + radius))];
      if (w != 0.0f) taps.push_back({kx, ky, w});
    }
  }
  const auto W = static_cast<std::size_t>(width);
  // On an image narrower than twice the radius the bounds meet instead of crossing, so each column
  // is computed once: width 3 and radius 2 give x0 = x1 = 2, with columns 0 and 1 in the left run
  // and 2 in the right.
  const int x0 = std::min(radius, width);
  const int x1 = std::max(x0, width - radius);  // columns [x0, x1) need no edge handling
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    for (std::size_t row = begin; row < end; ++row) {
      const int y = static_cast<int>(row);
      float* out = result.data() + row * W;
      const auto pixel = [&](int x) {
        float sum = 0.0f;
        for (const Tap& t : taps) {
          int sx = x + t.dx;
          int sy = y + t.dy;
          if (sx < 0 || sx >= width) sx = edgeCoordinate(sx, width, edge);
          if (sy < 0 || sy >= height) sy = edgeCoordinate(sy, height, edge);
          // Transparent taps are left out and the remaining weights are not rescaled, so borders
          // darken: the normalised blur preset over a constant 1 gives 4/9 in a corner.
          if (sx < 0 || sy < 0) continue;
          sum = std::fma(t.weight, src[static_cast<std::size_t>(sy) * W + static_cast<std::size_t>(sx)], sum);
        }
        out[x] = sum;
      };
      if (y < radius || y >= height - radius) {
        for (int x = 0; x < width; ++x) pixel(x);
        continue;
      }
      for (int x = 0; x < x0; ++x) pixel(x);
      for (int x = x1; x < width; ++x) pixel(x);
      // The inside of the row, tap by tap across it: each pixel still adds
      // its taps in kernel order.
      std::fill(out + x0, out + x1, 0.0f);
      for (const Tap& t : taps) {
        // No bounds checks are needed here: the row test above keeps y + t.dy inside the image,
        // and [x0, x1) does the same for x + t.dx.
        const float* s = src.data() + static_cast<std::size_t>(y + t.dy) * W;
        const float w = t.weight;
        for (int x = x0; x < x1; ++x) out[x] = std::fma(w, s[x + t.dx], out[x]);
      }
    }
  });
  return result;
}

// A filtered plane, scaled and offset.
std::vector<float> filteredPlane(runtime::EvalContext& ctx, std::vector<float> plane, int w, int h, int radius,
                                 const std::vector<float>& kernel, ConvolveEdge edge, float scale, float offset) {
  std::vector<float> out = convolveGeneric(ctx, plane, w, h, radius, kernel, edge);
  for (float& v : out) v = v * scale + offset;
  return out;
}

class ConvolveNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long preset = std::get<long long>(ctx.param(kPreset));
    const long long size = std::get<long long>(ctx.param(kSize));
    const long long channelsMode = std::get<long long>(ctx.param(kChannels));
    const ConvolveEdge edge = edgeMode(std::get<long long>(ctx.param(kEdge)));
    const bool normalize = std::get<bool>(ctx.param(kNormalize));
    const auto scale = static_cast<float>(std::get<double>(ctx.param(kScale)));
    const auto offset = static_cast<float>(std::get<double>(ctx.param(kOffset)));
    const auto angle = static_cast<float>(std::get<double>(ctx.param(kAngle)));
    const auto height = static_cast<float>(std::get<double>(ctx.param(kHeight)));
    const auto blend = static_cast<float>(std::get<double>(ctx.param(kBlend)));
    float grid[5][5];
    for (int r = 0; r < 5; ++r) {
      for (int c = 0; c < 5; ++c) grid[r][c] = static_cast<float>(std::get<double>(ctx.param(entryKey(r, c))));
    }

    // Only the custom kernel can be 5 × 5; the relief and the fixed presets have radius 1 whatever
    // the size param says.
    const int h = preset == 0 && size == 1 ? 2 : 1;
    const int n = 2 * h + 1;
    // A preset outside 0 to 5 leaves these zeros in place, and each filtered sample is then just
    // the offset.
    std::vector<float> kernel(static_cast<std::size_t>(n * n), 0.0f);
    if (preset == 0) {
      for (int r = 0; r < n; ++r) {
        // The 3 × 3 kernel is the middle of the 5 × 5 entry field: with h = 1 it runs from k11 to
        // k33, and k22 is the centre for both sizes.
        for (int c = 0; c < n; ++c) kernel[static_cast<std::size_t>(r * n + c)] = grid[r + 2 - h][c + 2 - h];
      }
    } else if (preset == 1) {
      // The horizontal and vertical Sobel kernels are mixed by the cosine and sine of the angle.
      // At 0° and height 1 the rows are -0.25 0 0.25, -0.5 0 0.5 and -0.25 0 0.25, so a step from
      // 0 on the left to 1 on the right gives 1, and flat areas give 0.
      const float theta = angle * 0.017453292f;
      const float s = std::sin(theta);
      const float co = std::cos(theta);
      const float g = height * 0.25f;
      kernel = {g * (-s - co), g * (-2 * s), g * (co - s), g * (-2 * co), 0.0f,
                g * (2 * co),  g * (s - co), g * (2 * s),  g * (co + s)};
    } else if (preset >= 2 && preset <= 5) {
      const auto& table = kPresets[static_cast<std::size_t>(preset - 2)];
      kernel.assign(table.begin(), table.end());
    }

    bool identity = kernel[static_cast<std::size_t>(h * n + h)] == 1.0f;
    for (std::size_t i = 0; i < kernel.size(); ++i) {
      if (i != static_cast<std::size_t>(h * n + h) && kernel[i] != 0.0f) identity = false;
    }
    // A lone centre weight of 1 reads just the pixel itself, whatever the edge mode, so the input
    // value can be handed on unfiltered. The test looks at the kernel before normalising: a lone
    // centre of 2 takes the full path even if normalising then turns it into 1.
    if (identity && scale == 1.0f && offset == 0.0f) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    if (normalize) {
      float sum = 0.0f;
      float magnitude = 0.0f;
      for (float w : kernel) {
        sum += w;
        magnitude += std::fabs(w);
      }
      // A sum that is only the rounding residue of weights cancelling in
      // pairs (the relief at most angles) counts as zero.
      if (std::fabs(sum) > 1e-6f * magnitude) {
        // A negative sum flips the signs of the kernel: weights adding up to -2 are multiplied by
        // -0.5.
        const float inverse = 1.0f / sum;
        for (float& w : kernel) w *= inverse;
      }
    }

    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int w = src->desc.width;
    const int ht = src->desc.height;
    const int channels = src->desc.channels;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    if (!imageHasTiles(*src)) {
      setImageOutput(ctx, descriptor(), 0, std::move(*out));
      return;
    }
    const bool filterAlpha = channelsMode == 1 && channels > 3;
    const int colour = std::min(channels, 3);
    std::vector<std::vector<float>> planes;  // per colour channel, or the one relief plane
    if (preset == 1) {
      planes.push_back(filteredPlane(ctx, extractLuminancePlane(ctx, *src), w, ht, h, kernel, edge, scale, offset));
    } else {
      for (int c = 0; c < colour; ++c) {
        planes.push_back(filteredPlane(ctx, extractChannelPlane(ctx, *src, c), w, ht, h, kernel, edge, scale, offset));
      }
    }
    std::vector<float> alpha;
    // Alpha gets the same kernel, scale and offset as colour, also under the relief preset.
    if (filterAlpha) alpha = filteredPlane(ctx, extractChannelPlane(ctx, *src, 3), w, ht, h, kernel, edge, scale, offset);

    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      const float* in = src->tiles[tile.index]->data;
      for (int y = 0; y < tile.rows; ++y) {
        // The planes are row-major over the whole image while x and y count from the tile's
        // corner, so row is where this tile row starts in a plane.
        const std::size_t row =
            static_cast<std::size_t>(tile.y0 + y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(tile.x0);
        for (int x = 0; x < tile.columns; ++x) {
          const std::size_t k = tileOffset(x, y, channels);
          const std::size_t p = row + static_cast<std::size_t>(x);
          for (int c = 0; c < colour; ++c) {
            if (preset == 1) {
              const float r = planes[0][p];
              // blend adds a share of the original to the relief and does not fade the relief out:
              // r = 0.25, input 0.5 and blend 0.5 give 0.5, and blend 0 leaves r.
              tile.out[k + c] = r + blend * ((r + in[k + c]) - r);
            } else {
              tile.out[k + c] = planes[static_cast<std::size_t>(c)][p];
            }
          }
          if (channels == 4) tile.out[k + 3] = filterAlpha ? alpha[p] : in[k + 3];
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  // The kernel's reach; none under "Kacheln", where a border pixel reads the
  // opposite border.
  std::optional<int> margin(const runtime::ParamView& view) const override {
    if (edgeMode(viewInt(view, kEdge, 1)) == ConvolveEdge::Tile) return std::nullopt;
    // Has to agree with h in evaluate, so a size of 5 × 5 counts only for the custom kernel.
    return viewInt(view, kPreset) == 0 && viewInt(view, kSize) == 1 ? 2 : 1;
  }
};

}  // namespace

bool registerConvolveNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.convolve";
  d.displayName = "Faltungskern";
  d.category = "Filter";
  d.description =
      "Eigener 3x3-/5x5-Faltungskern oder eines von vier festen Vorlagen (Schärfen, Weichzeichnen, Kanten, Hochpass), "
      "dazu ein winkelgesteuertes Relief (Emboss).";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // evaluate treats an enum value as the position of its label: 0 custom, 1 relief, 2 to 5 the
  // rows of kPresets. A label inserted in between would shift the later ones away from their
  // cases.
  d.params = {
      {.key = std::string(kPreset), .label = "Vorlage", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Benutzerdefinierter Kern", "Relief", "Schärfen (3×3)", "Weichzeichnen (3×3)",
                      "Kanten (Laplace 3×3)", "Hochpass"}},
      {.key = std::string(kSize), .label = "Größe", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"3×3", "5×5"}},
  };
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 5; ++c) {
      std::string label = entryKey(r, c);
      label[0] = 'K';
      // Only k22 defaults to 1, so with the other defaults the kernel is the identity and the node
      // passes its input through.
      d.params.push_back({.key = entryKey(r, c), .label = label, .kind = runtime::ParamKind::Float,
                          .defaultValue = r == 2 && c == 2 ? 1.0 : 0.0, .uiHint = "kernel"});
    }
  }
  d.params.push_back({.key = std::string(kNormalize), .label = "Normalisieren", .kind = runtime::ParamKind::Bool,
                      .defaultValue = true});
  d.params.push_back({.key = std::string(kScale), .label = "Skalierung", .kind = runtime::ParamKind::Float,
                      .defaultValue = 1.0});
  d.params.push_back({.key = std::string(kOffset), .label = "Versatz", .kind = runtime::ParamKind::Float,
                      .defaultValue = 0.0});
  d.params.push_back({.key = std::string(kAngle), .label = "Winkel", .kind = runtime::ParamKind::Float,
                      .defaultValue = 0.0, .uiHint = "slider", .unit = "°"});
  d.params.push_back({.key = std::string(kHeight), .label = "Höhe", .kind = runtime::ParamKind::Float,
                      .defaultValue = 1.0, .min = 0.0, .uiHint = "slider"});
  d.params.push_back({.key = std::string(kBlend), .label = "Mit Original mischen", .kind = runtime::ParamKind::Float,
                      .defaultValue = 0.0, .min = 0.0, .max = 1.0, .uiHint = "slider"});
  d.params.push_back({.key = std::string(kChannels), .label = "Kanäle", .kind = runtime::ParamKind::Enum,
                      .defaultValue = 0LL, .enumLabels = {"RGB", "RGB + Alpha"}});
  // The label order follows ConvolveEdge, because edgeMode casts the number straight to it.
  d.params.push_back({.key = std::string(kEdge), .label = "Randverhalten", .kind = runtime::ParamKind::Enum,
                      .defaultValue = 1LL,
                      .enumLabels = {"Transparent", "Kante wiederholen", "Spiegeln", "Kacheln"}});
  return registry.registerNode(d, runtime::makeNodeFactory<ConvolveNode>(d));
}

}  // namespace velto::nodes::detail
