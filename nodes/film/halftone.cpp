// velto.filter.halftone: a grid of square cells, rotated about the image
// centre, each drawing one dot in its average colour: a classic halftone whose
// dot area follows the cell's tone, a fixed dot, or an LED matrix with soft
// edges and an optional glow into the neighbouring cells. Outputs the picture
// over a background colour and the dot coverage as a mask.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kMode = "mode";
constexpr std::string_view kShape = "shape";
constexpr std::string_view kCellSize = "cellSize";
constexpr std::string_view kGap = "gap";
constexpr std::string_view kAngle = "angle";
constexpr std::string_view kInvert = "invert";
constexpr std::string_view kColorFromInput = "colorFromInput";
constexpr std::string_view kDotColor = "dotColor";
constexpr std::string_view kBackground = "background";
constexpr std::string_view kBloom = "bloom";

enum HalftoneMode : long long { kHalftone = 0, kFixedDot = 1, kLed = 2 };

double finiteOr(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

// A cell index: floor of a grid coordinate over the cell size, held to a range
// where it fits an int whatever the image size.
inline int cellIndex(float q) {
  // Flooring rather than truncating matters left of and above the centre, where coordinates are
  // negative: −0.2 belongs to cell −1, and a plain cast would make cell 0 twice as wide.
  const float f = std::floor(q);
  // The bound is 2^30, which a float holds exactly and which leaves an int room for the small
  // offsets added to cell indices later.
  return static_cast<int>(std::clamp(f, -1073741824.0f, 1073741824.0f));
}

// The cell grid: the bounding box of the rotated image in cells plus one cell
// around it; per cell the colour sums and pixel count, then the dot each cell
// draws (its colour and radius), settled once before the render pass.
struct Grid {
  int firstU = 0;
  int firstV = 0;
  int countU = 0;
  int countV = 0;
  std::unique_ptr<float[]> sums;  // r, g, b, count per cell
  std::unique_ptr<float[]> dots;  // r, g, b, radius per cell; radius < 0: no dot

  // Returns null both for a cell outside the grid and for one without a dot, so callers need a
  // single test and never read the colour of an unset dot.
  const float* dot(int i, int j) const {
    const int a = i - firstU;
    const int b = j - firstV;
    if (a < 0 || b < 0 || a >= countU || b >= countV) return nullptr;
    const float* d = dots.get() + (static_cast<std::size_t>(b) * static_cast<std::size_t>(countU) +
                                   static_cast<std::size_t>(a)) * 4;
    return d[3] < 0.0f ? nullptr : d;
  }
};

// The parameters turned into pixels at the current render scale. evaluate fills this in before the
// parallel passes, which then only read it.
struct Settings {
  long long mode = kHalftone;
  long long shape = 0;
  float cell = 12.0f;
  float sinT = 0.0f;
  float cosT = 1.0f;
  float cx = 0.0f;
  float cy = 0.0f;
  // The largest dot radius in pixels, half a cell less the gap.
  float maxR = 0.0f;
  bool invert = false;
  bool colorFromInput = true;
  core::Color dotColor;
  core::Color background;
  float bgAlpha = 1.0f;
  float bloom = 0.0f;
  // Half the width of the LED edge ramp in pixels; it is a divisor, so it must stay above 0.
  float soft = 0.5f;
  float glowR = 1.0f;
  bool glow = false;

  // Rotates a pixel position about the picture's centre into grid axes. Lengths are kept, so
  // distances in u and v are still pixels. At 90° (sin 1, cos 0) a point 10 pixels right of the
  // centre gets u = 0 and v = −10.
  void grid(float x, float y, float& u, float& v) const {
    const float dx = x - cx;
    const float dy = y - cy;
    u = dx * cosT + dy * sinT;
    v = dy * cosT - dx * sinT;
  }
};

// The dot of one cell from its sums.
void settleDot(const Settings& s, const float* sum, float* dot) {
  // A cell that caught no pixel centre has nothing to average. Just the radius is written, so the
  // colour stays unset behind the negative marker that Grid::dot tests.
  if (!(sum[3] > 0.0f)) {
    dot[3] = -1.0f;
    return;
  }
  const float r = sum[0] / sum[3];
  const float g = sum[1] / sum[3];
  const float b = sum[2] / sum[3];
  const float y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
  if (s.colorFromInput) {
    dot[0] = r;
    dot[1] = g;
    dot[2] = b;
  } else {
    // With a fixed dot colour, LED dots dim with the cell's luminance. The other modes keep the
    // full colour, since the halftone shows tone through the dot's size.
    const float k = s.mode == kLed ? std::clamp(y, 0.0f, 1.0f) : 1.0f;
    dot[0] = s.dotColor.r * k;
    dot[1] = s.dotColor.g * k;
    dot[2] = s.dotColor.b * k;
  }
  float radius = s.maxR;
  if (s.mode == kHalftone) {
    // The average is linear, so the tone is encoded first to make dot sizes follow perceived
    // brightness. The clamp comes before the inversion, which therefore stays within 0 to 1.
    float tone = std::clamp(encodeSrgbMirrored(std::max(y, 0.0f)), 0.0f, 1.0f);
    if (s.invert) tone = 1.0f - tone;
    // The area of the closed shapes grows with the square of the radius, so the root makes area
    // follow tone: at maxR 5.1 a tone of 0.25 gives radius 2.55 and a quarter of the full area. A
    // line's area grows linearly with its half width, so it takes the tone directly.
    radius = s.shape == 3 ? s.maxR * tone : s.maxR * std::sqrt(tone);
  }
  // A NaN radius (from a NaN colour) counts as 0.
  dot[3] = radius >= 0.0f ? radius : 0.0f;
}

// Signed distance to the edge of a dot of radius r (negative inside).
inline float edgeDistance(long long shape, float lx, float ly, float r) {
  switch (shape) {
    case 0:
      return std::sqrt(lx * lx + ly * ly) - r;
    case 1: {
      const float a = std::fabs(lx) - r;
      const float b = std::fabs(ly) - r;
      const float ma = std::max(a, 0.0f);
      const float mb = std::max(b, 0.0f);
      // The first term is the distance inside the square, the second the one outside. For r = 5
      // the point (7, 2) has a = 2 and b = −3 and lies 2 outside, while (1, 2) has a = −4 and b =
      // −3 and gives −3.
      return std::min(std::max(a, b), 0.0f) + std::sqrt(ma * ma + mb * mb);
    }
    case 2:
      // For a diamond r is the distance from centre to corner. The factor 1/√2 turns the excess of
      // |x| + |y| into the perpendicular distance from the slanted side, so the edge ramp is as
      // wide as for the other shapes.
      return (std::fabs(lx) + std::fabs(ly) - r) * 0.70710677f;
    default:
      // The position along u is ignored, so a line runs through the full width of the cell and
      // meets its neighbour's.
      return std::fabs(ly) - r;
  }
}

// Shades one pixel: coverage and dot colour come from the pixel's own cell, while the glow also
// gathers from the eight cells around it. Glow is added to the colour but not to alpha or the
// mask.
void shadePixel(const Settings& s, const Grid& grid, float x, float y, float* out, float* mask) {
  float u = 0.0f;
  float v = 0.0f;
  s.grid(x, y, u, v);
  const int iu = cellIndex(u / s.cell);
  const int iv = cellIndex(v / s.cell);
  float coverage = 0.0f;
  float colour[3] = {0.0f, 0.0f, 0.0f};
  float glow[3] = {0.0f, 0.0f, 0.0f};
  const int reach = s.glow ? 1 : 0;
  for (int dv = -reach; dv <= reach; ++dv) {
    for (int du = -reach; du <= reach; ++du) {
      const float* dot = grid.dot(iu + du, iv + dv);
      if (dot == nullptr) continue;
      // Cell centres lie half a cell past the cell's index, so lx and ly are measured from the
      // centre of the dot being tested.
      const float lx = u - (static_cast<float>(iu + du) + 0.5f) * s.cell;
      const float ly = v - (static_cast<float>(iv + dv) + 0.5f) * s.cell;
      const float d = edgeDistance(s.shape, lx, ly, dot[3]);
      if (du == 0 && dv == 0) {
        if (s.mode == kLed) {
          // A smoothstep over ± soft pixels around the edge: d = −soft gives coverage 1, d = 0
          // gives 0.5 and d = soft gives 0.
          const float t = std::clamp((d + s.soft) / (2.0f * s.soft), 0.0f, 1.0f);
          coverage = 1.0f - t * t * (3.0f - 2.0f * t);
        } else {
          // A ramp one pixel wide antialiases the edge: coverage is 1 at d = −0.5, 0.5 on the edge
          // and 0 at d = 0.5.
          coverage = std::clamp(0.5f - d, 0.0f, 1.0f);
        }
        colour[0] = dot[0];
        colour[1] = dot[1];
        colour[2] = dot[2];
      }
      if (s.glow) {
        // Distances inside the dot count as 0, so the glow is at full bloom across the dot and
        // falls off from its edge. A cell of 12 has glowR 7.2, and at that distance exp(−1), about
        // 0.37, is left.
        const float q = std::max(d, 0.0f) / s.glowR;
        const float k = s.bloom * std::exp(-(q * q));
        for (int c = 0; c < 3; ++c) glow[c] += dot[c] * k;
      }
    }
  }
  const float bg[3] = {s.background.r, s.background.g, s.background.b};
  const float alpha = coverage + (1.0f - coverage) * s.bgAlpha;
  for (int c = 0; c < 3; ++c) {
    // Dot over background with straight alpha: the weighted sum is divided by the resulting alpha.
    // Coverage 0.5 over a fully transparent background gives alpha 0.5 and the pure dot colour. At
    // alpha 0 the background colour stands in, which avoids dividing 0 by 0.
    const float base =
        alpha > 0.0f ? (colour[c] * coverage + bg[c] * (1.0f - coverage) * s.bgAlpha) / alpha : bg[c];
    out[c] = base + glow[c];
  }
  out[3] = alpha;
  *mask = coverage;
}

// Adds every pixel's colour to its cell, in tile order on the calling thread
// (the sums keep one order whatever the machine).
template <int N>
void accumulate(const Settings& s, const core::ImageBuffer& src, Grid& grid) {
  const int across = src.tilesAcross();
  for (std::size_t t = 0; t < src.tiles.size(); ++t) {
    const int x0 = static_cast<int>(t % static_cast<std::size_t>(across)) * core::kTileSize;
    const int y0 = static_cast<int>(t / static_cast<std::size_t>(across)) * core::kTileSize;
    const int columns = std::min(core::kTileSize, src.desc.width - x0);
    const int rows = std::min(core::kTileSize, src.desc.height - y0);
    const float* data = src.tiles[t]->data;
    for (int r = 0; r < rows; ++r) {
      const float* px = data + tileOffset(0, r, N);
      for (int c = 0; c < columns; ++c, px += N) {
        float u = 0.0f;
        float v = 0.0f;
        // Positions are pixel centres, as in the render pass, so a pixel is averaged into the same
        // cell whose dot it later shows.
        s.grid(static_cast<float>(x0 + c) + 0.5f, static_cast<float>(y0 + r) + 0.5f, u, v);
        // The clamp keeps the index within the sums even if rounding puts a pixel just past the
        // extent found from the corners.
        const int a = std::clamp(cellIndex(u / s.cell) - grid.firstU, 0, grid.countU - 1);
        const int b = std::clamp(cellIndex(v / s.cell) - grid.firstV, 0, grid.countV - 1);
        float* sum = grid.sums.get() + (static_cast<std::size_t>(b) * static_cast<std::size_t>(grid.countU) +
                                        static_cast<std::size_t>(a)) * 4;
        sum[0] += px[0];
        // Below three channels the first one serves as grey for all three sums and a second is not
        // read. A fourth is not read either, so transparent pixels weigh as much as opaque ones.
        sum[1] += px[N >= 3 ? 1 : 0];
        sum[2] += px[N >= 3 ? 2 : 0];
        sum[3] += 1.0f;
      }
    }
  }
}

// Works in two passes, because a dot's colour is known only once every pixel of its cell has been
// summed: accumulate fills the sums, settleDot turns them into dots, and shadePixel then draws
// from the dots alone.
class HalftoneNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    Settings s;
    s.mode = std::get<long long>(ctx.param(kMode));
    s.shape = std::get<long long>(ctx.param(kShape));
    // Values that are not numbers count as the defaults.
    const double cellSize = finiteOr(std::get<double>(ctx.param(kCellSize)), 12.0);
    const double gap = finiteOr(std::get<double>(ctx.param(kGap)), 0.15);
    const double angle = finiteOr(std::get<double>(ctx.param(kAngle)), 0.0);
    s.invert = std::get<bool>(ctx.param(kInvert));
    s.colorFromInput = std::get<bool>(ctx.param(kColorFromInput));
    s.dotColor = std::get<core::Color>(ctx.param(kDotColor));
    s.background = std::get<core::Color>(ctx.param(kBackground));
    s.bloom = std::max(static_cast<float>(finiteOr(std::get<double>(ctx.param(kBloom)), 0.0)), 0.0f);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;

    // The cell in pixels at this scale; a size beyond any image is held there
    // before it becomes a float.
    const double cellPixels = std::min(std::max(cellSize, 1.0) * static_cast<double>(ctx.renderScale()), 1e9);
    // The lower limit of 1.5 pixels keeps the number of cells bounded at small render scales: a
    // cell size of 12 at scale 0.1 would be 1.2 and is drawn at 1.5.
    s.cell = std::max(static_cast<float>(cellPixels), 1.5f);
    const float theta = static_cast<float>(angle) * 3.1415927f / 180.0f;
    s.sinT = std::sin(theta);
    s.cosT = std::cos(theta);
    s.cx = static_cast<float>(w) / 2.0f;
    s.cy = static_cast<float>(h) / 2.0f;
    const float gapC = std::min(static_cast<float>(gap), 0.95f);
    // A negative gap counts as none, and gapC stops at 0.95 so that a dot never vanishes entirely.
    // Cell 12 and gap 0.15 give 0.85 × 12 / 2 = 5.1.
    s.maxR = (gap < 0.0 ? 1.0f : 1.0f - gapC) * s.cell / 2.0f;
    const bool led = s.mode == kLed;
    s.soft = led && 0.35f * s.maxR > 0.5f ? 0.35f * s.maxR : 0.5f;
    s.glowR = std::max(0.6f * s.cell, 1.0f);
    s.glow = led && s.bloom > 0.0f;
    s.bgAlpha = std::clamp(s.background.a, 0.0f, 1.0f);

    // Grid extent from the image corners.
    float minU = 1e30f, maxU = -1e30f, minV = 1e30f, maxV = -1e30f;
    // Rotation is linear, so the extremes of u and v lie at corners and four points are enough.
    for (const auto& [x, y] : {std::pair{0.0f, 0.0f}, std::pair{static_cast<float>(w), 0.0f},
                               std::pair{0.0f, static_cast<float>(h)},
                               std::pair{static_cast<float>(w), static_cast<float>(h)}}) {
      float u = 0.0f;
      float v = 0.0f;
      s.grid(x, y, u, v);
      minU = std::min(minU, u);
      maxU = std::max(maxU, u);
      minV = std::min(minV, v);
      maxV = std::max(maxV, v);
    }
    Grid grid;
    // One spare cell on each side covers the neighbours that the glow looks up. A picture 24 wide
    // with cell 12 and no rotation spans u from −12 to 12, cells −1 to 1, so firstU is −2 and
    // countU is 1 + 2 + 2 = 5.
    grid.firstU = cellIndex(minU / s.cell) - 1;
    grid.firstV = cellIndex(minV / s.cell) - 1;
    grid.countU = cellIndex(maxU / s.cell) - grid.firstU + 2;
    grid.countV = cellIndex(maxV / s.cell) - grid.firstV + 2;
    const std::size_t cells = static_cast<std::size_t>(grid.countU) * static_cast<std::size_t>(grid.countV);
    grid.sums = allocateSamples(ctx, descriptor(), cells * 4);
    if (!grid.sums) return;
    std::fill(grid.sums.get(), grid.sums.get() + cells * 4, 0.0f);
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) accumulate<N>(s, *src, grid);
    });
    grid.dots = allocateSamples(ctx, descriptor(), cells * 4);
    if (!grid.dots) return;
    // Each cell reads its own sums and writes its own dot, so the order of the workers does not
    // affect the result.
    ctx.parallelFor(cells, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) settleDot(s, grid.sums.get() + i * 4, grid.dots.get() + i * 4);
    });

    core::ImageDesc pictureDesc = src->desc;
    pictureDesc.channels = 4;
    core::ImageDesc maskDesc = src->desc;
    maskDesc.channels = 1;
    std::optional<core::ImageBuffer> picture = makeOutputImage(ctx, descriptor(), pictureDesc);
    if (!picture) return;
    std::optional<core::ImageBuffer> mask = makeOutputImage(ctx, descriptor(), maskDesc);
    if (!mask) return;
    forEachOutputTile(ctx, *picture, [&](const TileSpan& tile) {
      // The mask has the picture's width and height and so the same tiles; the worker that owns a
      // picture tile fills the matching mask tile as well.
      float* m = mask->mutableTile(tile.tx, tile.ty)->mutableData();
      for (int r = 0; r < tile.rows; ++r) {
        const float y = static_cast<float>(tile.y0 + r) + 0.5f;
        float* to = tile.out + tileOffset(0, r, 4);
        float* mt = m + tileOffset(0, r, 1);
        for (int c = 0; c < tile.columns; ++c) {
          shadePixel(s, grid, static_cast<float>(tile.x0 + c) + 0.5f, y, to + static_cast<std::size_t>(c) * 4,
                     mt + c);
        }
      }
    });
    // The indices follow the order of d.outputs: picture first, then mask.
    setImageOutput(ctx, descriptor(), 0, std::move(*picture));
    setImageOutput(ctx, descriptor(), 1, std::move(*mask));
  }
};

runtime::ParamSpec number(std::string_view key, const char* label, const char* hint, double value, double min,
                          double max) {
  return {.key = std::string(key), .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value,
          .min = min, .max = max, .uiHint = hint};
}

runtime::ParamSpec choice(std::string_view key, const char* label, std::vector<std::string> labels) {
  // The default is a long long literal because evaluate reads these parameters as long long.
  return {.key = std::string(key), .label = label, .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
          .enumLabels = std::move(labels), .uiHint = "segmented"};
}

runtime::ParamSpec flag(std::string_view key, const char* label, bool value) {
  return {.key = std::string(key), .label = label, .kind = runtime::ParamKind::Bool, .defaultValue = value,
          .uiHint = "checkbox"};
}

runtime::ParamSpec colour(std::string_view key, const char* label, core::Color value) {
  return {.key = std::string(key), .label = label, .kind = runtime::ParamKind::Color, .defaultValue = value};
}

}  // namespace

bool registerHalftoneNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.halftone";
  d.displayName = "Punktraster";
  d.category = "Filter";
  d.description =
      "Zerlegt das Bild in ein Zellraster und zeichnet je Zelle einen Punkt (Kreis, Quadrat, Raute, Linie) in der "
      "Zellmittelfarbe: klassischer Halbton, fester Punkt oder LED-Matrix mit Bloom. Ausgänge: Bild und "
      "Punktmaske.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}, {"mask", types.image.id, false}};
  // A choice's value is the position of its label, so the label order must match HalftoneMode and
  // the shape numbers tested in edgeDistance and settleDot.
  d.params = {
      choice(kMode, "Modus", {"Halbton", "Fester Punkt", "LED"}),
      choice(kShape, "Form", {"Kreis", "Quadrat", "Raute", "Linie"}),
      number(kCellSize, "Zellgröße (px)", "spinbox", 12.0, 2.0, 200.0),
      number(kGap, "Lücke", "slider", 0.15, 0.0, 0.95),
      number(kAngle, "Winkel", "angle", 0.0, -180.0, 180.0),
      flag(kInvert, "Invertieren", false),
      flag(kColorFromInput, "Farbe aus Bild", true),
      colour(kDotColor, "Punktfarbe", {1.0f, 1.0f, 1.0f, 1.0f}),
      colour(kBackground, "Hintergrund", {0.0f, 0.0f, 0.0f, 1.0f}),
      number(kBloom, "Bloom (LED)", "slider", 0.0, 0.0, 2.0),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<HalftoneNode>(d));
}

}  // namespace velto::nodes::detail
