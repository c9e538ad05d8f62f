// velto.analyze.harmony: how well the colours of an image harmonise. The image
// is reduced to its dominant colours, each pair and the palette are rated
// (Ou/Luo, Schloss/Palmer), figure and ground are compared, and small colour
// shifts that raise the overall harmony are suggested; a chart, three numbers
// and two texts come out.
#include "nodes/analyze/harmony.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/color/color_math.h"
#include "core/messages.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/analyze/dominant_color_clusters.h"
#include "nodes/analyze/view_colors.h"
#include "nodes/analyze/view_text.h"
#include "nodes/common/node_checks.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr RgbaColor kBackground = {0.04f, 0.04f, 0.05f, 1.0f};

// [0, 1]; NaN as 0, so a colour computed from NaN pixels shows black.
float unitClamp(float v) { return v >= 0.0f ? std::min(v, 1.0f) : 0.0f; }

RgbaColor opaque(const float rgb[3]) { return {unitClamp(rgb[0]), unitClamp(rgb[1]), unitClamp(rgb[2]), 1.0f}; }

// Takes linear RGB, so colours go in as stored, not after the sRGB encoding that formatHexColor
// applies. The floats are widened to double for the colour difference and harmony formulas.
std::array<double, 3> toLab(const float rgb[3]) {
  float lab[3] = {0.0f, 0.0f, 0.0f};
  scopeLabConverter().fromLinearRgb(rgb, lab);
  return {lab[0], lab[1], lab[2]};
}

// Red for low, yellow for middle, green for high harmony.
RgbaColor matrixColour(double ch) {
  // Maps harmony from [-0.2, 1] to t in [0, 1], holding the ends beyond it: 0.1 gives 0.25, 0.4
  // gives 0.5, 0.7 gives 0.75.
  const double t = std::clamp((ch + 0.2) / 1.2, 0.0, 1.0);
  // Below the middle red stays at 0.85 while green climbs; from the middle on green stays at 0.85
  // while red falls to 0.1. So ch = 0.1 gives red 0.85 and green 0.5, and ch = 0.7 gives red 0.525
  // and green 0.85.
  const double rho = t < 0.5 ? 0.85 : 0.1 + 0.85 * (1.0 - 2.0 * (t - 0.5));
  const double gamma = t < 0.5 ? 0.15 + 1.4 * t : 0.85;
  // The power of 2.2 takes red and green from display values to linear light, 0.85 becoming about
  // 0.70; blue is a fixed linear 0.05.
  return {std::pow(static_cast<float>(rho), 2.2f), std::pow(static_cast<float>(gamma), 2.2f), 0.05f, 1.0f};
}

// Pixels [x0, x1) of a tile row (N channels; a missing green or blue reads as
// red) added to one group's sums in reading order.
template <int N>
void addPixels(const float* row, int x0, int x1, double* sums) {
  // The sums continue from the stored values instead of starting at 0. A row split into several
  // runs is therefore added in the same order, with the same rounding, as one run. Slots 0 to 2
  // hold red, green and blue, slot 3 the pixel count; an empty run changes nothing.
  double r = sums[0], g = sums[1], b = sums[2];
  for (int x = x0; x < x1; ++x) {
    const float* p = row + static_cast<std::size_t>(x) * N;
    r += p[0];
    g += p[N >= 2 ? 1 : 0];
    b += p[N >= 3 ? 2 : 0];
  }
  sums[0] = r;
  sums[1] = g;
  sums[2] = b;
  sums[3] += static_cast<double>(std::max(x1 - x0, 0));  // a count: whole numbers add exactly
}

}  // namespace

// Sums the pixels of the two groups tile by tile, each tile into its own record, then merges the
// records and divides by the counts. With a mask the nearest mask pixel decides the group, without
// one the position does. The means are plain averages of the stored channel values; alpha is not
// weighed in.
FigureGroundStats computeFigureGround(runtime::EvalContext& ctx, const core::ImageBuffer& image,
                                      const core::ImageBuffer* mask) {
  // 64-bit sizes keep the products of image and mask coordinates below from overflowing: 50,000 *
  // 50,000 is already more than an int holds.
  const std::int64_t w = image.desc.width;
  const std::int64_t h = image.desc.height;
  // Without a mask the figure is the middle half in both directions.
  const std::int64_t left = w / 4, right = w - w / 4, top = h / 4, bottom = h - h / 4;
  // Stays empty if the image has no channels; the counts are then 0 and the result is not valid.
  std::vector<FigureGroundTilePartial> records;
  withChannelCount(image.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      records = tileRecords(ctx, image, FigureGroundTilePartial{}, [&](const TileRegion& tile,
                                                                      FigureGroundTilePartial& part) {
        // Each group's sums take its pixels in reading order, whichever way
        // the row is cut into runs.
        double* figure = part.sums[0];
        double* ground = part.sums[1];
        // The mask column for each column of the tile, worked out once per tile instead of once
        // per pixel. The mask is stretched over the image, so sizes may differ: with an image 100
        // wide and a mask 50 wide, image column 75 reads mask column 37.
        std::array<int, core::kTileSize> maskColumn{};
        if (mask != nullptr) {
          const std::int64_t mw = mask->desc.width;
          for (int x = 0; x < tile.columns; ++x)
            maskColumn[static_cast<std::size_t>(x)] = static_cast<int>(std::min(mw - 1, (mw * (tile.x0 + x)) / w));
        }
        // Turns an image column into a column of this tile, held inside the tile. With left 80 and
        // right 240, a tile of 64 columns starting at column 64 gets 16 and 64, so its last run is
        // empty.
        const auto cut = [&](std::int64_t at) {
          return static_cast<int>(std::clamp<std::int64_t>(at - tile.x0, 0, tile.columns));
        };
        for (int y = 0; y < tile.rows; ++y) {
          const float* row = tile.data + tileOffset(0, y, N);
          const std::int64_t iy = tile.y0 + y;
          if (mask != nullptr) {
            const std::int64_t mh = mask->desc.height;
            const auto my = static_cast<int>(std::min(mh - 1, (mh * iy) / h));
            for (int x = 0; x < tile.columns; ++x) {
              // Only the mask's first channel counts, and it must exceed 0.5: exactly 0.5 and NaN
              // both go to the ground.
              const bool inside = mask->pixel(maskColumn[static_cast<std::size_t>(x)], my, 0) > 0.5f;
              addPixels<N>(row, x, x + 1, inside ? figure : ground);
            }
          } else if (iy >= top && iy < bottom) {
            // `left` never exceeds `right`, so a <= b and the three runs cover each pixel of the
            // row once. An image 10 wide has left 2 and right 8, which makes 6 figure columns.
            const int a = cut(left), b = cut(right);
            addPixels<N>(row, 0, a, ground);
            addPixels<N>(row, a, b, figure);
            addPixels<N>(row, b, tile.columns, ground);
          } else {
            addPixels<N>(row, 0, tile.columns, ground);
          }
        }
      });
    }
  });
  FigureGroundTilePartial total;
  for (const FigureGroundTilePartial& part : records) {
    for (int group = 0; group < 2; ++group) {
      for (int i = 0; i < 4; ++i) total.sums[group][i] += part.sums[group][i];
    }
  }
  FigureGroundStats stats;
  stats.usedMask = mask != nullptr;
  // Both groups need at least one pixel, or the means would divide by 0. A mask that is wholly on
  // one side fails here, and so does an unmasked image of 3 x 3: its quarter is 0, so everything
  // is figure and no ground is left.
  stats.valid = total.sums[0][3] > 0.0 && total.sums[1][3] > 0.0;
  if (stats.valid) {
    for (int c = 0; c < 3; ++c) {
      stats.figure[c] = static_cast<float>(total.sums[0][c] / total.sums[0][3]);
      stats.ground[c] = static_cast<float>(total.sums[1][c] / total.sums[1][3]);
    }
  }
  return stats;
}

// Encodes linear RGB to sRGB first and clamps afterwards, so values outside the range show as 00
// or ff.
std::string formatHexColor(const float rgb[3]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "#";
  for (int c = 0; c < 3; ++c) {
    const float encoded = unitClamp(srgbEncodeSigned(rgb[c]));
    // The clamp keeps v in 0 to 255 and so both digit indices in 0 to 15. Halves round up: an
    // encoded 0.5 is 127.5, becomes 128 and prints as 80.
    const auto v = static_cast<int>(std::roundf(encoded * 255.0f));
    text += kDigits[v / 16];
    text += kDigits[v % 16];
  }
  return text;
}

// Stacks four blocks from top to bottom: the palette bar, the matrix of pair harmonies, the figure
// and ground fields, and the old and new colours of the suggestions. Each block starts where the
// one above ends plus the margin m, so changing one height shifts all blocks below it.
void drawHarmonyChart(RgbaCanvas& canvas, const std::vector<HarmonyPaletteEntry>& palette,
                      const FigureGroundStats& stats, const std::vector<HarmonySuggestion>& suggestions) {
  // All lengths derive from the width alone, so the canvas has to be square, as evaluate creates
  // it.
  const double r = canvas.width;
  fillRect(canvas, kBackground, 0.0, 0.0, r, r);
  // Leaves a plain background when there is no image, and keeps the cell size below from dividing
  // by 0.
  if (palette.empty()) return;
  const double m = 0.04 * r;
  const double w = r - 2.0 * m;
  const double hb = 0.12 * r;
  double x = m;
  for (const HarmonyPaletteEntry& entry : palette) {
    // A colour with a tiny share still gets 2 pixels. These minimums can push the total past the
    // bar's width, which is why the next line limits each field to the space left before m + w.
    const double wi = std::max(w * entry.share, 2.0);
    fillRect(canvas, opaque(entry.rgb), x, m, std::min(wi, m + w - x), hb);
    x += wi;
  }
  const std::size_t n = palette.size();
  const double s = std::min(0.58 * r, w);
  const double y0 = 2.0 * m + hb;
  const double cell = s / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // Row i, column j shows the harmony of colours i and j, and the diagonal shows the colours
      // themselves as a legend. Cells are drawn one pixel smaller than their pitch, so the
      // background forms the grid lines.
      const RgbaColor colour =
          i == j ? opaque(palette[i].rgb) : matrixColour(computeOuLuoTerms(palette[i].lab, palette[j].lab).ch);
      fillRect(canvas, colour, m + static_cast<double>(j) * cell, y0 + static_cast<double>(i) * cell, cell - 1.0,
               cell - 1.0);
    }
  }
  const double y1 = y0 + s + m;
  const double h1 = 0.08 * r;
  if (stats.valid) {
    // The two fields stop 2 pixels short of the middle on either side, a gap of 4. When the groups
    // are not valid the space stays empty and the suggestions keep their place.
    fillRect(canvas, opaque(stats.figure), m, y1, w / 2.0 - 2.0, h1);
    fillRect(canvas, opaque(stats.ground), m + w / 2.0 + 2.0, y1, w / 2.0 - 2.0, h1);
  }
  double y2 = y1 + h1 + m;
  const double hs = std::max(0.05 * r, 4.0);
  for (const HarmonySuggestion& suggestion : suggestions) {
    // Draws only strips that fit completely. At size 384 the first runs from 360.96 to 380.16; a
    // second would end at 402.36 and is left out. The text output still lists every suggestion.
    if (!(y2 + hs <= r)) break;
    fillRect(canvas, opaque(suggestion.oldRgb), m, y2, 0.2 * w, hs);
    fillRect(canvas, opaque(suggestion.newRgb), m + 0.2 * w, y2, 0.2 * w, hs);
    y2 += hs + 3.0;
  }
}

namespace {

// Keeps the order of the clusters, and the pair numbers in the report rely on that order. `count`
// is what is asked of the clustering; later code goes by the palette's actual size.
std::vector<HarmonyPaletteEntry> imagePalette(runtime::EvalContext& ctx, const core::ImageBuffer& image, int count) {
  const DominantColorClusters clusters = computeDominantColorClusters(ctx, image, count, 0, 0, 0, 0, 0, 0);
  std::vector<HarmonyPaletteEntry> palette;
  for (const ColorCluster& cluster : clusters.clusters) {
    HarmonyPaletteEntry entry;
    entry.rgb[0] = cluster.color.r;
    entry.rgb[1] = cluster.color.g;
    entry.rgb[2] = cluster.color.b;
    const std::array<double, 3> lab = toLab(entry.rgb);
    std::copy(lab.begin(), lab.end(), entry.lab);
    // The shares are fractions of the total weight; with no weight at all they are 0 instead of
    // NaN.
    entry.share = clusters.totalWeight > 0.0 ? cluster.weight / clusters.totalWeight : 0.0;
    palette.push_back(entry);
  }
  return palette;
}

// The figure/ground sentence of the report and the CIEDE2000 between the two.
std::pair<std::string, double> figureGroundReport(const FigureGroundStats& stats) {
  // The contrast of 0 goes to the figureGround output, so there a 0 can mean either equal colours
  // or groups that could not be compared; the text tells which.
  if (!stats.valid) {
    return {core::localizedMessage("Figur/Grund: nicht bestimmbar (Maske leer oder voll).",
                                   "Figure/ground: not determinable (mask empty or full)."),
            0.0};
  }
  const std::array<double, 3> figure = toLab(stats.figure);
  const std::array<double, 3> ground = toLab(stats.ground);
  const double de = deltaE2000(figure.data(), ground.data());
  const double preference = computeSchlossPalmerTerms(stats.figure, stats.ground).preference;
  // dL* is figure minus ground, so it is positive when the figure is lighter; the CIEDE2000 value
  // carries no sign.
  std::string text = core::localizedMessage("Figur/Grund (", "Figure/ground (") +
                     (stats.usedMask ? core::localizedMessage("Maske", "mask")
                                     : core::localizedMessage("Mitte/Rand", "center/border")) +
                     core::localizedMessage("): Figur ", "): figure ") + formatHexColor(stats.figure) +
                     core::localizedMessage(", Grund ", ", ground ") + formatHexColor(stats.ground) + ", dL* " +
                     fixedText(figure[0] - ground[0], 1) + ", dE00 " + fixedText(de, 1) + ", " +
                     core::localizedMessage("Preferenz-Index (Schloss/Palmer) ", "preference index (Schloss/Palmer) ") +
                     fixedText(preference, 2);
  return {std::move(text), de};
}

// Puts the palette, the overall value, one line per pair, the figure/ground sentence and the gain
// into one text. With an empty palette only the notice is returned and the other arguments are
// ignored.
std::string harmonyInfo(const std::vector<HarmonyPaletteEntry>& palette, const std::vector<HarmonyPair>& pairs,
                        double overall, const std::string& figureGround, double improvement) {
  if (palette.empty()) return core::localizedMessage("Kein Bild angeschlossen.", "No image connected.");
  std::string text = "Palette (" + std::to_string(palette.size()) + core::localizedMessage(" Farben):", " colors):");
  for (const HarmonyPaletteEntry& entry : palette) {
    text += " " + formatHexColor(entry.rgb) + " " + fixedText(entry.share * 100.0, 1) + " %";
  }
  text += "\n" +
          core::localizedMessage("Harmonie gesamt (Ou/Luo 2006, flaechengewichtet): ",
                                 "Overall harmony (Ou/Luo 2006, area-weighted): ") +
          fixedText(overall, 3);
  for (const HarmonyPair& pair : pairs) {
    // Pairs store indices from 0 and the text counts from 1, so "1-2" means the first two colours
    // in the palette line above.
    text += "\n  " + std::to_string(pair.first + 1) + "-" + std::to_string(pair.second + 1) + ": CH " +
            fixedText(pair.ouLuo.ch, 3) + " (HC " + fixedText(pair.ouLuo.hc, 2) + ", HL " +
            fixedText(pair.ouLuo.hl, 2) + ", HH " + fixedText(pair.ouLuo.hh, 2) + ")" +
            core::localizedMessage("; Schloss/Palmer: Harmonie ", "; Schloss/Palmer: harmony ") +
            fixedText(pair.schlossPalmer.harmony, 2) + core::localizedMessage(", Praeferenz ", ", preference ") +
            fixedText(pair.schlossPalmer.preference, 2);
  }
  text += "\n" + figureGround;
  text += "\n" + core::localizedMessage("Gewinn durch Vorschlaege: ", "Gain from suggestions: ") +
          fixedText(improvement, 3, true);
  return text;
}

// One line per suggestion, each ending in a line break; without suggestions the text is empty.
std::string suggestionsText(const std::vector<HarmonySuggestion>& suggestions) {
  std::string text;
  for (const HarmonySuggestion& s : suggestions) {
    text += formatHexColor(s.oldRgb) + " -> " + formatHexColor(s.newRgb) + "  (dL* " + fixedText(s.dL, 0, true) +
            ", dC* " + fixedText(s.dC, 1, true) + ", dh " + fixedText(s.dh, 0, true) + " deg, gain " +
            fixedText(s.gain, 3, true) + ")\n";
  }
  return text;
}

class HarmonyNode final : public runtime::INode {
 public:
  using INode::INode;

  // Has no early return: without an image the palette is empty, and all six outputs are still set,
  // with an empty chart and the notice as info. An unusable image or mask is treated as not
  // connected, so a bad mask falls back to the comparison of centre and border.
  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = imageInput(ctx, 0);
    if (image != nullptr && !isUsableImage(*image)) image = nullptr;
    const core::ImageBuffer* mask = imageInput(ctx, 1);
    if (mask != nullptr && !isUsableImage(*mask)) mask = nullptr;
    // The limits repeat the parameter ranges declared at registration and apply before the
    // narrowing to int, so out-of-range values cannot reach the clustering or the canvas size.
    const int count = static_cast<int>(std::clamp<long long>(std::get<long long>(ctx.param("count")), 2, 8));
    const int maxSuggestions =
        static_cast<int>(std::clamp<long long>(std::get<long long>(ctx.param("suggestions")), 0, 4));
    const int size = static_cast<int>(std::clamp<long long>(std::get<long long>(ctx.param("resolution")), 128, 1024));

    std::vector<HarmonyPaletteEntry> palette;
    FigureGroundStats stats;
    if (image != nullptr) {
      palette = imagePalette(ctx, *image, count);
      stats = computeFigureGround(ctx, *image, mask);
    }
    std::vector<HarmonyPair> pairs;
    // Each unordered pair once: 5 colours give 10 pairs, the maximum of 8 gives 28. Ou/Luo is
    // computed from Lab, Schloss/Palmer from the RGB values.
    for (std::size_t i = 0; i < palette.size(); ++i) {
      for (std::size_t j = i + 1; j < palette.size(); ++j) {
        pairs.push_back({i, j, computeOuLuoTerms(palette[i].lab, palette[j].lab),
                         computeSchlossPalmerTerms(palette[i].rgb, palette[j].rgb)});
      }
    }
    const double overall = computePaletteHarmony(palette);
    const auto [figureGroundText, figureGround] = figureGroundReport(stats);
    const std::vector<HarmonySuggestion> suggestions = findHarmonySuggestions(palette, maxSuggestions);
    // Needs the same palette the suggestions were found for, since it rates them against it.
    const double improvement = harmonyImprovement(palette, suggestions);

    RgbaCanvas canvas(size, size);
    drawHarmonyChart(canvas, palette, stats, suggestions);

    setTypedOutput(ctx, descriptor(), 0, canvasToImage(canvas, ctx.bufferPool()));
    setTypedOutput(ctx, descriptor(), 1, overall);
    setTypedOutput(ctx, descriptor(), 2, figureGround);
    setTypedOutput(ctx, descriptor(), 3, improvement);
    setTypedOutput(ctx, descriptor(), 4, harmonyInfo(palette, pairs, overall, figureGroundText, improvement));
    setTypedOutput(ctx, descriptor(), 5, suggestionsText(suggestions));
  }
};

}  // namespace

bool registerHarmonyNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.analyze.harmony", "Farbharmonie", "Analyze",
      "Bewertet die Farbharmonie der Bildpalette nach den Modellen von Ou/Luo (2006) und Schloss/Palmer (2011): "
      "Wert je Farbpaar und gesamt, Kontrast von Figur und Grund und kleine Verschiebungen einzelner Farben, die "
      "den Wert verbessern (als Textliste).");
  // The positions are the indices evaluate uses: image 0, mask 1, and the outputs 0 to 5 in the
  // order listed.
  d.inputs = {{"image", types.image.id, true}, {"mask", types.image.id, true}};
  d.outputs = {{"diagram", types.image.id, false},     {"harmony", types.scalar.id, false},
               {"figureGround", types.scalar.id, false}, {"improvement", types.scalar.id, false},
               {"info", types.text.id, false},          {"suggestions", types.text.id, false}};
  // The dominant colours and the group means depend on all pixels, so a result from part of the
  // image would differ.
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  // These ranges appear again as clamps in evaluate; widening one here has no effect unless the
  // clamp there follows.
  d.params = {
      analyzeInt("count", "Farbanzahl", 5, 2, 8),
      analyzeInt("suggestions", "Vorschläge", 3, 0, 4),
      analyzeInt("resolution", "Diagramm-Größe", 384, 128, 1024),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<HarmonyNode>(d));
}

}  // namespace velto::nodes::detail
