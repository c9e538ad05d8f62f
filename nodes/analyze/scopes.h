#pragma once

// The pieces of the scopes node: the accumulation grid and its log-density
// renderer, the colour-share classes of the vectorscope, the per-mode
// projections and the overlays (graticules, targets, locus, triangles).

#include <array>
#include <cstdint>
#include <vector>

#include "core/canvas.h"

namespace velto::nodes::detail {

// Counts of one trace: cell (c, r) at r * width + c, r = 0 the top row;
// `clipped` counts the samples that lay outside the plotted range.
struct ScopeGrid {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint64_t> counts;
  std::vector<std::uint64_t> clipped;

  void reset(std::int32_t w, std::int32_t h);
};

// Draws every non-empty cell at canvas pixel (c + columnOffset, r): the trace
// colour with alpha t = clamp(intensity * ln(1 + count) / ln(1 + max count), 0, 1),
// tinted magenta where samples were clipped.
void renderScopeGrid(RgbaCanvas& canvas, ScopeGrid const& grid, float r, float g, float b, double intensity,
                     int columnOffset = 0);

// 3 x 3 row-major matrices.
using ScopeMatrix = std::array<double, 9>;
extern const ScopeMatrix kDisplayP3ToRec709;
extern const ScopeMatrix kRec2020ToRec709;
extern const ScopeMatrix kSrgbToXyz;
// The matrix that moves the targets of a "gamut" choice: 1 Display P3, 2 Rec.2020, else identity.
ScopeMatrix const& scopeGamutMatrix(long long gamut);

// The vectorscope's hue class of a colour: 0 neutral (OKLab chroma below
// 0.02), then 1 red, 2 orange, 3 yellow, 4 green, 5 cyan, 6 blue, 7 magenta by
// the nearest OKLCh hue centre (the lower class on a tie).
int colorShareClass(double r, double g, double b);

void drawVectorscopeGraticule(RgbaCanvas& canvas, int n, long long gamut);
void drawSkinToneLine(RgbaCanvas& canvas, int n);
void drawColorCubeGraticule(RgbaCanvas& canvas, int n);
void drawLchGraticule(RgbaCanvas& canvas, int n);
void drawLabGraticule(RgbaCanvas& canvas, int n, long long gamut, double range);
void drawCieDiagram(RgbaCanvas& canvas, int n, long long gamut);
void drawParadeGraticule(RgbaCanvas& canvas, int n, int panelWidth);

}  // namespace velto::nodes::detail
