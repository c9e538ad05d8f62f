// velto.analyze.guidelines: straight guide lines (projected laser lines, for
// example) segmented by colour, as the brightest thin line or from a mask, and
// found by the line detection; the lines as text, the segmentation mask, an
// overlay with the lines numbered, and their count.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/color.h"
#include "core/dense_image.h"
#include "core/tile_loop.h"
#include "nodes/analyze/analyze_nodes.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/analyze/line_detection.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

// The image as width * height * channels interleaved floats, row-major,
// copied exactly; one parallel item per row.
void buildPlaneFromImage(runtime::EvalContext& ctx, core::ImageBuffer const& image, int channels,
                         std::vector<float>& plane) {
  const int width = image.desc.width;
  const int height = image.desc.height;
  const auto stride = static_cast<std::size_t>(channels);
  const std::size_t count =
      static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0)) * stride;
  // Capacity decides, not size: a plane passed in again for an image of the same or a smaller size
  // keeps its allocation and is only zeroed.
  if (plane.capacity() < count) {
    plane = freshSampleVector(count);
  } else {
    plane.assign(count, 0.0f);
  }
  // With an empty image or a channel count other than the image's own, the plane keeps the size
  // computed above but receives no pixels. Past this line the tile offsets can rely on `channels`
  // matching the tiles' layout.
  if (width < 1 || height < 1 || channels < 1 || channels != image.desc.channels) return;
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const int ty = static_cast<int>(y) / core::kTileSize;
      const int ry = static_cast<int>(y) % core::kTileSize;
      // Each row writes its own stretch of the plane, so the parallel ranges never overlap and
      // need no lock.
      float* out = plane.data() + y * static_cast<std::size_t>(width) * stride;
      for (int tx = 0; tx < image.tilesAcross(); ++tx) {
        const int x0 = tx * core::kTileSize;
        // The last tile column may reach past the right edge; only the columns inside the image
        // are copied, or the copy would run into the next row of the plane.
        const int columns = std::min(core::kTileSize, width - x0);
        float const* row = image.tile(tx, ty)->data + tileOffset(0, ry, channels);
        std::copy(row, row + static_cast<std::size_t>(columns) * stride, out + static_cast<std::size_t>(x0) * stride);
      }
    }
  });
}

namespace {

// The digits 1 to 4 drawn next to the lines: 5 rows of 3 cells, "X" set.
constexpr std::array<char const*, 4> kDigitGlyphs = {".X.XX..X..X.XXX", "XX...X.X.X..XXX", "XX...X.X...XXX.",
                                                     "X.XX.XXXX..X..X"};

// Paints into a copy of the input: only the tiles it touches are copied.
class OverlayPainter {
 public:
  OverlayPainter(core::ImageBuffer& image) : image_(image) {
    const int channels = image.desc.channels;
    // Cyan on colour images (opaque with alpha); black on one or two channels.
    const std::array<float, 4> byCount[5] = {
        {}, {0.0f}, {0.0f, 1.0f}, {0.0f, 1.0f, 1.0f}, {0.0f, 1.0f, 1.0f, 1.0f}};
    // A count outside 0 to 4 takes entry 0, which is all zeros. An image with more than four
    // channels thus gets 0 in its first four, and paintPixel leaves the others as they were.
    colour_ = byCount[channels >= 0 && channels <= 4 ? channels : 0];
  }

  // The 3 x 3 pixels around (px, py) that lie inside the image.
  void paint3x3(long long px, long long py) {
    for (long long y = py - 1; y <= py + 1; ++y) {
      for (long long x = px - 1; x <= px + 1; ++x) paintPixel(x, y);
    }
  }

  void paintPixel(long long x, long long y) {
    // The bounds test has to come before the narrowing to int: pixelIndex can deliver values up to
    // 1e15, which do not fit an int and could wrap to a pixel inside the image.
    if (x < 0 || y < 0 || x >= image_.desc.width || y >= image_.desc.height) return;
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    core::Tile* tile = image_.mutableTile(ix / core::kTileSize, iy / core::kTileSize);
    float* p = tile->mutableData() + tileOffset(ix % core::kTileSize, iy % core::kTileSize, image_.desc.channels);
    for (int c = 0; c < image_.desc.channels && c < 4; ++c) p[c] = colour_[static_cast<std::size_t>(c)];
  }

 private:
  // Not owned: the image must outlive the painter and must not be moved from while painting goes
  // on.
  core::ImageBuffer& image_;
  std::array<float, 4> colour_{};
};

// A coordinate rounded half away from zero, kept inside the long long range
// (NaN counts as far outside); painting clips it to the image.
inline long long pixelIndex(double v) {
  // Written as a negation so that NaN, for which every comparison is false, lands here too.
  // Casting NaN or a value beyond the long long range would be undefined behaviour; the
  // replacement is negative, so paintPixel drops it.
  if (!(v > -1e15)) return -1000000;
  if (v > 1e15) return 1000000000000000LL;
  return static_cast<long long>(std::round(v));
}

// Walks from (x1, y1) along (-ny, nx), the line's normal turned by 90 degrees; the second end
// point only supplies the length. `number` counts from 0 and selects the digit drawn beside the
// start.
void drawLine(OverlayPainter& painter, DetectedLine const& line, std::size_t number, int width, int height) {
  const double len = std::hypot(line.x2 - line.x1, line.y2 - line.y1);
  // Two steps per pixel of length leave no gaps: a length of 10 gives 20 steps, so 21 blocks half
  // a pixel apart. A length of 0 gives one step with t = 0 at both ends, a single 3 x 3 block; the
  // minimum of 1 also keeps the division below from being 0 / 0.
  const double stepsD = std::max(1.0, std::round(2.0 * len));
  // A line is never longer than the image diagonal; the bound only guards the loop.
  const auto steps = static_cast<long long>(std::min(stepsD, 1e9));
  for (long long i = 0; i <= steps; ++i) {
    const double t = len * static_cast<double>(i) / static_cast<double>(steps);
    painter.paint3x3(pixelIndex(line.x1 - line.ny * t), pixelIndex(line.y1 + line.nx * t));
  }
  // There are glyphs for the first four lines only; a fifth line would be drawn without a digit.
  if (number >= kDigitGlyphs.size()) return;
  // The digit's top left corner lies 6 pixels along the line and 18 to the side of its start. For
  // a vertical line with normal (1, 0) that is (x1 + 18, y1 + 6).
  double ax = line.x1 - 6.0 * line.ny + 18.0 * line.nx;
  double ay = line.y1 + 6.0 * line.nx + 18.0 * line.ny;
  // If that corner is outside the image, the digit moves to the other side of the line. Only the
  // corner is tested and the second position is not tested again, so a digit near an edge can
  // still be clipped by paintPixel.
  if (!(std::min(ax, ay) >= 0.0 && ax < width && ay < height)) {
    ax = line.x1 - 6.0 * line.ny - 18.0 * line.nx;
    ay = line.y1 + 6.0 * line.nx - 18.0 * line.ny;
  }
  const long long gx = pixelIndex(ax), gy = pixelIndex(ay);
  char const* glyph = kDigitGlyphs[number];
  for (int r = 0; r < 5; ++r) {
    // Each glyph cell becomes 3 x 3 pixels, so a digit is 9 pixels wide and 15 high. Row 2, column
    // 1 reads character 3 * 2 + 1 = 7 of the string.
    for (int c = 0; c < 3; ++c) {
      if (glyph[3 * r + c] != 'X') continue;
      for (int dy = 0; dy < 3; ++dy) {
        for (int dx = 0; dx < 3; ++dx) painter.paintPixel(gx + 3 * c + dx, gy + 3 * r + dy);
      }
    }
  }
}

class GuideLinesNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    const long long mode = std::get<long long>(ctx.param("mode"));
    const core::Color colour = std::get<core::Color>(ctx.param("color"));
    LineMaskParams maskParams;
    maskParams.r = colour.r;
    maskParams.g = colour.g;
    maskParams.b = colour.b;
    maskParams.hueTolerance = std::get<double>(ctx.param("hueTolerance"));
    maskParams.minSaturation = std::get<double>(ctx.param("minSaturation"));
    maskParams.minBrightness = std::get<double>(ctx.param("minBrightness"));
    const long long expected = std::get<long long>(ctx.param("expectedCount"));
    const long long orientation = std::get<long long>(ctx.param("orientation"));
    LineDetectParams detectParams;
    // Clamped while still 64 bits wide, so a huge value becomes the int32 limit instead of
    // wrapping round to some other count.
    detectParams.expectedCount = static_cast<std::int32_t>(std::clamp<long long>(expected, std::numeric_limits<std::int32_t>::min(),
                                                                              std::numeric_limits<std::int32_t>::max()));
    detectParams.orientation = orientation == 1 || orientation == 2 ? static_cast<std::int32_t>(orientation) : 0;
    // The parameters are percentages and the detection gets fractions: the default 40 becomes 0.4.
    detectParams.minLength = std::get<double>(ctx.param("minLength")) / 100.0;
    detectParams.minSpacing = std::get<double>(ctx.param("minSpacing")) / 100.0;
    detectParams.thickness = std::get<double>(ctx.param("thickness"));

    const int width = image->desc.width;
    const int height = image->desc.height;
    // Any index other than 0 or 1 counts as mode 2, the mask, so buildLineMask only sees 0, 1 or
    // 2.
    const int maskMode = mode == 0 || mode == 1 ? static_cast<int>(mode) : 2;
    // The same bytes feed the line detection and the mask output, so the mask picture shows
    // exactly what the lines were found in.
    const std::vector<std::uint8_t> mask = buildLineMask(ctx, *image, maskMode, maskParams);
    const std::vector<DetectedLine> lines = detectLines(ctx, mask, width, height, detectParams);

    setTypedOutput(ctx, descriptor(), 0, formatLineList(lines));

    // Without a mask image the evaluation ends here: the line text is already set, while mask,
    // overlay and count are not.
    std::optional<core::ImageBuffer> maskImage = byteMaskImage(ctx, descriptor(), mask, width, height);
    if (!maskImage) return;
    setTypedOutput(ctx, descriptor(), 1, std::move(*maskImage));

    // The overlay shares the input's tiles; painting copies only those it touches.
    core::ImageBuffer overlay = *image;
    // The painter refers to `overlay`, so all drawing has to be finished before the overlay is
    // moved into output 2.
    OverlayPainter painter(overlay);
    for (std::size_t k = 0; k < lines.size(); ++k) drawLine(painter, lines[k], k, width, height);
    setTypedOutput(ctx, descriptor(), 2, std::move(overlay));
    // The number of lines found, which need not equal expectedCount.
    setTypedOutput(ctx, descriptor(), 3, static_cast<double>(lines.size()));
  }
};

}  // namespace

bool registerGuideLinesNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeAnalyzeNode(
      types, "velto.analyze.guidelines", "Hilfslinien finden",
      "Findet gerade Hilfslinien im Bild, z. B. projizierte Laserlinien, ohne KI. Segmentiert nach Farbe, als "
      "hellste dünne Linie oder per Maske. Liefert die Geraden als Text, eine Maske und eine Überlagerung.");
  // The order fixes the indices 0 to 3 that evaluate passes to setTypedOutput; both have to change
  // together.
  d.outputs = {{"lines", types.text.id, false},
               {"mask", types.image.id, false},
               {"overlay", types.image.id, false},
               {"count", types.scalar.id, false}};
  runtime::ParamSpec hue = analyzeFloat("hueTolerance", "Farbtonabstand", 20.0, 0.0, 180.0);
  hue.unit = "°";
  // The keys and value kinds have to match what evaluate reads: std::get throws if a parameter
  // holds another type, for instance a double where a long long is expected. The maximum of 4
  // lines equals the number of digit glyphs.
  d.params = {
      analyzeEnum("mode", "Modus", {"Farbe", "Hellste dünne Linie", "Maske"}),
      runtime::ParamSpec{.key = "color",
                         .label = "Zielfarbe",
                         .kind = runtime::ParamKind::Color,
                         .defaultValue = core::Color{1.0f, 0.0f, 0.0f, 1.0f}},
      hue,
      analyzeFloat("minSaturation", "Mindestsättigung", 0.35, 0.0, 1.0),
      analyzeFloat("minBrightness", "Mindesthelligkeit (× Umgebung)", 1.5, 0.1, 5.0),
      runtime::ParamSpec{.key = "expectedCount",
                         .label = "Anzahl Linien",
                         .kind = runtime::ParamKind::Int,
                         .defaultValue = 2LL,
                         .min = 1LL,
                         .max = 4LL,
                         .uiHint = "spinbox"},
      analyzeEnum("orientation", "Ausrichtung", {"Beliebig", "Horizontal (±30°)", "Vertikal (±30°)"}),
      analyzeFloat("minLength", "Mindestlänge (% der Kante)", 40.0, 1.0, 100.0),
      analyzeFloat("minSpacing", "Mindestabstand (% der Kante)", 10.0, 0.0, 100.0),
      analyzeFloat("thickness", "Liniendicke (px, 0 = automatisch)", 0.0, 0.0, 100.0, "spinbox"),
  };
  return registerAnalyzeNode<GuideLinesNode>(registry, d);
}

}  // namespace velto::nodes::detail
