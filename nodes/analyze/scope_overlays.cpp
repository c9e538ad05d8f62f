// The scopes' overlays (graticules, gamut targets, the skin-tone line, the
// colour cube's edges, the LCh hue strip, the CIE 1931 diagram) and the
// constants they share with the projections.
#include <array>
#include <cmath>
#include <cstddef>

#include "nodes/analyze/scopes.h"
#include "nodes/analyze/view_colors.h"

namespace velto::nodes::detail {

// Draws the reference marks that lie over the scope plots, and holds the colour matrices and the
// hue classifier that the plots need as well. Each graticule repeats the coordinate mapping of its
// plot, so a target ring sits where a pixel of that colour would be counted; a change to a
// projection or its range has to be made in both places. Positions are in pixels with y growing
// downwards, which is why vertical values are subtracted from n. Matrices are row-major, and the
// rows of the two gamut matrices sum to 1 up to rounding, so white stays white.
const ScopeMatrix kDisplayP3ToRec709 = {1.2249401762,  -0.2249401762, 0.0,           -0.0420569547, 1.0420569547,
                                        0.0,           -0.0196375546, -0.0786360454, 1.0982736};
const ScopeMatrix kRec2020ToRec709 = {1.6605, -0.5876, -0.0728, -0.1246, 1.1329, -0.0083, -0.0182, -0.1006, 1.1187};
// The column sums of the rows give white as about (0.9505, 1, 1.0891); divided by their total this
// is (0.3127, 0.329), the point where drawCieDiagram puts its crosshair.
const ScopeMatrix kSrgbToXyz = {0.4123907992659594,   0.357584339383878,   0.1804807884018343,
                                0.2126390058715103,   0.715168678767756,   0.07219231536073371,
                                0.019330818715591825, 0.11919477979462598, 0.9505321522496607};

// Values other than 1 and 2 select the identity. The returned reference points to static storage,
// so callers may keep it.
ScopeMatrix const& scopeGamutMatrix(long long gamut) {
  static const ScopeMatrix identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  return gamut == 1 ? kDisplayP3ToRec709 : gamut == 2 ? kRec2020ToRec709 : identity;
}

// Returns 0 for neutral, otherwise 1 plus the index of the nearest hue centre. The numbers index
// the share counters and the label tables of the text summary, so the order of the centres must
// stay in step with those labels.
int colorShareClass(double r, double g, double b) {
  const std::array<double, 2> ab = oklabChroma(r, g, b);
  // Non-finite components give a NaN chroma: neutral as well.
  if (!(std::hypot(ab[0], ab[1]) >= 0.02)) return 0;
  double h = std::fmod(std::atan2(ab[1], ab[0]) * (180.0 / 3.14159265358979323846), 360.0);
  // atan2 yields -180 to 180 degrees, while the centres are given in 0 to 360.
  if (h < 0.0) h += 360.0;
  static constexpr double kCentres[7] = {29, 55, 110, 142, 195, 264, 328};
  int best = 1;
  double bestDistance = 1e300;
  for (int k = 0; k < 7; ++k) {
    double d = std::fabs(h - kCentres[k]);
    // Distance is measured the short way round the circle: hue 350 is 321 degrees from centre 29,
    // hence 39, but only 22 from 328, so it falls into class 7.
    if (d > 180.0) d = 360.0 - d;
    // The strict comparison lets the earlier centre win a tie: hue 42 is 13 degrees from both 29
    // and 55 and stays in class 1.
    if (d < bestDistance) {
      bestDistance = d;
      best = k + 1;
    }
  }
  return best;
}

namespace {

constexpr RgbaColor kGraticule = {0.4f, 0.4f, 0.4f, 0.6f};
constexpr RgbaColor kTargetLink = {0.7f, 0.7f, 0.7f, 0.5f};
// The pure colours the targets stand for, in drawing order.
constexpr std::array<std::array<double, 3>, 6> kTargets = {
    {{1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}, {1, 0, 1}}};

void line(RgbaCanvas& canvas, RgbaColor const& colour, double x1, double y1, double x2, double y2, double width) {
  strokeLine(canvas, colour, x1, y1, x2, y2, width, 0.0, 0.0);
}

std::array<double, 3> times(ScopeMatrix const& m, std::array<double, 3> const& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// The axes through the centre and rings at 25, 50, 75 and 100 % of the range.
void polarGraticule(RgbaCanvas& canvas, int n) {
  const double c = n / 2.0;
  line(canvas, kGraticule, 0, c, n, c, 1.0);
  line(canvas, kGraticule, c, 0, c, n, 1.0);
  // The last ring has radius n / 2 and so touches the borders of the scope.
  for (double f : {0.25, 0.5, 0.75, 1.0}) strokeCircle(canvas, kGraticule, c, c, f * c, 1.0);
}

// Rings at the six targets (placed by `position`), linked in order and closed.
template <class Position>
void drawTargets(RgbaCanvas& canvas, int n, Position const& position) {
  // The ring radius follows the scope size but does not drop below 3 pixels: 6.1 at n = 512, and 3
  // instead of 1.5 at n = 128.
  const double rt = std::max(0.012 * n, 3.0);
  double firstX = 0, firstY = 0, lastX = 0, lastY = 0;
  for (std::size_t k = 0; k < kTargets.size(); ++k) {
    double x, y;
    position(kTargets[k], x, y);
    // The ring shows the pure target colour, even where `position` has moved the point through a
    // gamut matrix.
    const RgbaColor ring = {static_cast<float>(kTargets[k][0]), static_cast<float>(kTargets[k][1]),
                            static_cast<float>(kTargets[k][2]), 0.9f};
    strokeCircle(canvas, ring, x, y, rt, 2.0);
    // The first target has no predecessor to link to; its position is kept for the closing line
    // after the loop.
    if (k == 0) {
      firstX = x;
      firstY = y;
    } else {
      line(canvas, kTargetLink, lastX, lastY, x, y, 1.0);
    }
    lastX = x;
    lastY = y;
  }
  line(canvas, kTargetLink, lastX, lastY, firstX, firstY, 1.0);
}

// Diagram position of a chromaticity.
inline void diagramPoint(int n, double x, double y, double& px, double& py) {
  // The divisor 0.9 is the upper end of the range with which the CIE plot is counted, and both
  // must agree. At n = 512 the chromaticity (0.3127, 0.329) lands at about (177.9, 324.8).
  px = x / 0.9 * n;
  py = n - y / 0.9 * n;
}

double lobe(double lambda, double mu, double s1, double s2) {
  // The two halves have different widths but meet at lambda = mu, where both give 1.
  const double t = (lambda - mu) / (lambda < mu ? s1 : s2);
  return std::exp(-0.5 * t * t);
}

// Chromaticity of a wavelength from the piecewise-Gaussian fit of the CIE 1931
// matching functions, blended into the 700 nm value above 650 nm.
void locusPoint(double lambda, double& x, double& y) {
  // The blend starts from the values the fit below gives at 650 nm, so the curve has no jump
  // there. At 675 nm t is 0.5 and x is about 0.7278; from 700 nm on, t stays at 1.
  if (lambda > 650.0) {
    const double t = std::min((lambda - 650.0) / 50.0, 1.0);
    x = (1.0 - t) * 0.7208648921593472 + t * 0.7347;
    y = (1.0 - t) * 0.2791350307065298 + t * 0.2653;
    return;
  }
  const double xb = 1.056 * lobe(lambda, 599.8, 37.9, 31.0) + 0.362 * lobe(lambda, 442.0, 16.0, 26.7) -
                    0.065 * lobe(lambda, 501.1, 20.4, 26.2);
  const double yb = 0.821 * lobe(lambda, 568.8, 46.9, 40.5) + 0.286 * lobe(lambda, 530.9, 16.3, 31.1);
  const double zb = 1.217 * lobe(lambda, 437.0, 11.8, 36.0) + 0.681 * lobe(lambda, 459.0, 26.0, 13.8);
  const double sum = xb + yb + zb;
  x = xb / sum;
  y = yb / sum;
}

// The xy chromaticities of the red, green and blue primaries of one colour space.
struct Triangle {
  double rx, ry, gx, gy, bx, by;
};
constexpr Triangle kRec709 = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
constexpr Triangle kDisplayP3 = {0.680, 0.320, 0.265, 0.690, 0.150, 0.060};
constexpr Triangle kRec2020 = {0.708, 0.292, 0.170, 0.797, 0.131, 0.046};

void drawGamutTriangle(int n, RgbaCanvas& canvas, Triangle const& t, RgbaColor const& colour) {
  double rx, ry, gx, gy, bx, by;
  diagramPoint(n, t.rx, t.ry, rx, ry);
  diagramPoint(n, t.gx, t.gy, gx, gy);
  diagramPoint(n, t.bx, t.by, bx, by);
  line(canvas, colour, rx, ry, gx, gy, 1.5);
  line(canvas, colour, gx, gy, bx, by, 1.5);
  line(canvas, colour, bx, by, rx, ry, 1.5);
  const double radius = std::max(0.01 * n, 3.0);
  strokeCircle(canvas, {1.0f, 0.2f, 0.2f, 0.9f}, rx, ry, radius, 1.5);
  strokeCircle(canvas, {0.2f, 1.0f, 0.2f, 0.9f}, gx, gy, radius, 1.5);
  strokeCircle(canvas, {0.2f, 0.2f, 1.0f, 0.9f}, bx, by, radius, 1.5);
}

}  // namespace

// Converts each target from the chosen gamut to Rec.709 and then applies the arithmetic of
// VectorscopeProjection: blue minus luma to the right, red minus luma upwards, each over -1 to 1.
// For Rec.709 red the luma is 0.2126, which gives x = 0.3937 n and y = 0.1063 n.
void drawVectorscopeGraticule(RgbaCanvas& canvas, int n, long long gamut) {
  polarGraticule(canvas, n);
  ScopeMatrix const& m = scopeGamutMatrix(gamut);
  drawTargets(canvas, n, [&](std::array<double, 3> const& colour, double& x, double& y) {
    const std::array<double, 3> p = times(m, colour);
    const float pr = static_cast<float>(p[0]), pg = static_cast<float>(p[1]), pb = static_cast<float>(p[2]);
    const float yt = 0.2126f * pr + 0.7152f * pg + 0.0722f * pb;
    x = ((p[2] - yt) + 1.0) * 0.5 * n;
    y = n - ((p[0] - yt) + 1.0) * 0.5 * n;
  });
}

void drawSkinToneLine(RgbaCanvas& canvas, int n) {
  constexpr RgbaColor kSkin = {1.0f, 0.78f, 0.45f, 0.85f};
  const double c = n / 2.0;
  // A unit vector pointing up and to the left, so the line ends on the outermost ring.
  const double dx = -0.5446390350150272, dy = -0.838670567945424;
  line(canvas, kSkin, c, c, c + c * dx, c + c * dy, 1.5);
  // Perpendicular to the line and 4 pixels long, so each tick measures 8 pixels whatever the scope
  // size.
  const double tx = 3.354682271781696, ty = -2.178556140060109;
  for (double f : {0.4, 0.8}) {
    const double px = c + f * c * dx, py = c + f * c * dy;
    line(canvas, kSkin, px + tx, py + ty, px - tx, py - ty, 1.5);
  }
}

void drawColorCubeGraticule(RgbaCanvas& canvas, int n) {
  const double c = n / 2.0;
  constexpr RgbaColor kAxes = {0.4f, 0.4f, 0.4f, 0.5f};
  line(canvas, kAxes, c, 0, c, n, 1.0);
  line(canvas, kAxes, 0, c, n, c, 1.0);
  // Corners where the cube projection puts them: black/white, red, yellow,
  // green, magenta, blue, cyan (fractions of the scope size).
  enum { kBlack, kRed, kYellow, kGreen, kMagenta, kBlue, kCyan, kWhite };
  // These fractions come from ColorCubeProjection over the range -1.05 to 1.05 and must change
  // with it. Red projects to (0.866, 0.5), hence x = (0.866 + 1.05) / 2.1 = 0.912 and y = 1 - 1.55
  // / 2.1 = 0.262. Black and white share the centre because the projection maps greys there.
  const double corners[8][2] = {{0.5, 0.5},
                                {0.9123930494211612, 0.2619047619047619},
                                {0.9123930494211612, 0.7380952380952381},
                                {0.5, 0.976190476190476},
                                {0.5, 0.02380952380952383},
                                {0.08760695057883873, 0.2619047619047619},
                                {0.08760695057883873, 0.7380952380952381},
                                {0.5, 0.5}};
  const int edges[12][2] = {{kBlack, kRed},     {kBlack, kGreen},   {kBlack, kBlue},   {kRed, kYellow},
                            {kRed, kMagenta},   {kGreen, kYellow},  {kGreen, kCyan},   {kBlue, kMagenta},
                            {kBlue, kCyan},     {kYellow, kWhite},  {kMagenta, kWhite}, {kCyan, kWhite}};
  constexpr RgbaColor kEdge = {0.6f, 0.6f, 0.65f, 0.8f};
  for (auto const& e : edges) {
    line(canvas, kEdge, corners[e[0]][0] * n, corners[e[0]][1] * n, corners[e[1]][0] * n, corners[e[1]][1] * n, 1.0);
  }
}

void drawLchGraticule(RgbaCanvas& canvas, int n) {
  for (double f : {0.75, 0.5, 0.25}) line(canvas, kGraticule, 0, f * n, n, f * n, 1.0);
  for (int k = 1; k <= 5; ++k) {
    // Six equal parts of the 360 degree axis, so a line stands at each multiple of 60 degrees.
    const double x = n * k / 6.0;
    line(canvas, kGraticule, x, 0, x, n, 1.0);
  }
  // The hue strip is 8 rows high at n = 512 and does not get thinner than 4 rows.
  const int strip = std::max(n / 64, 4);
  for (int x = 0; x < n; ++x) {
    // The hue is taken at the column's centre, matching the hue axis of the plot above.
    const double hue = (x + 0.5) / n * 360.0;
    const std::array<float, 3> colour = oklchDisplayColor(0.72, 0.12, hue, 0.373248f);
    for (int y = std::max(n - strip, 0); y < n && y < canvas.height; ++y) {
      if (x >= canvas.width) break;
      float* p = canvas.pixels.data() + 4 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(canvas.width) +
                                             static_cast<std::size_t>(x));
      // The strip overwrites the canvas with opaque colour instead of blending, so plotted samples
      // in these bottom rows are covered.
      p[0] = colour[0];
      p[1] = colour[1];
      p[2] = colour[2];
      p[3] = 1.0f;
    }
  }
}

// `range` must be the one the Lab plot was counted with. A component of 0 lands in the middle and
// one of 75 at range 150 lands at three quarters of the width, so a smaller range pushes the
// targets outwards.
void drawLabGraticule(RgbaCanvas& canvas, int n, long long gamut, double range) {
  polarGraticule(canvas, n);
  ScopeMatrix const& m = scopeGamutMatrix(gamut);
  drawTargets(canvas, n, [&](std::array<double, 3> const& colour, double& x, double& y) {
    const std::array<double, 3> p = times(m, colour);
    const float rgb[3] = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
    float lab[3] = {0.0f, 0.0f, 0.0f};
    scopeLabConverter().fromLinearRgb(rgb, lab);
    x = (range + lab[1]) / (2.0 * range) * n;
    y = n - (range + lab[2]) / (2.0 * range) * n;
  });
}

void drawCieDiagram(RgbaCanvas& canvas, int n, long long gamut) {
  constexpr RgbaColor kLocus = {0.75f, 0.75f, 0.8f, 0.8f};
  const double dot = std::max(0.004 * n, 1.5);
  double lx, ly, px, py;
  locusPoint(380.0, lx, ly);
  diagramPoint(n, lx, ly, px, py);
  const double firstX = px, firstY = py;
  // Follows the locus in 5 nm steps as short straight lines, carrying the previous point in px and
  // py. Dots mark the multiples of 50 nm from 400 to 700.
  for (int lambda = 385; lambda <= 700; lambda += 5) {
    locusPoint(lambda, lx, ly);
    double qx, qy;
    diagramPoint(n, lx, ly, qx, qy);
    line(canvas, kLocus, px, py, qx, qy, 1.5);
    if (lambda % 50 == 0) fillCircle(canvas, kLocus, qx, qy, dot);
    px = qx;
    py = qy;
  }
  // Closes the outline by joining the 700 nm end to the 380 nm start.
  line(canvas, {0.8f, 0.5f, 0.8f, 0.6f}, px, py, firstX, firstY, 1.0);
  // Rec.709 is added in grey for comparison when another gamut is selected; otherwise it is
  // already the main triangle.
  if (gamut == 1 || gamut == 2) drawGamutTriangle(n, canvas, kRec709, {0.5f, 0.5f, 0.5f, 0.6f});
  drawGamutTriangle(n, canvas, gamut == 1 ? kDisplayP3 : gamut == 2 ? kRec2020 : kRec709, {1.0f, 1.0f, 1.0f, 0.85f});
  double wx, wy;
  diagramPoint(n, 0.3127, 0.329, wx, wy);
  drawCrosshair(canvas, {1.0f, 1.0f, 1.0f, 0.8f}, wx, wy, std::max(0.012 * n, 4.0), 1.0);
}

void drawParadeGraticule(RgbaCanvas& canvas, int n, int panelWidth) {
  for (double f : {1.0, 0.5, 0.0}) line(canvas, kGraticule, 0, f * n, n, f * n, 1.0);
  // The dividers stand at the column offsets at which the second and third channel are rendered.
  line(canvas, kGraticule, panelWidth, 0, panelWidth, n, 1.0);
  line(canvas, kGraticule, 2.0 * panelWidth, 0, 2.0 * panelWidth, n, 1.0);
}

}  // namespace velto::nodes::detail
