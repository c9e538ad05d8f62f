// velto.lut.view: a 3D LUT as a picture (the grey-axis response on the left,
// the mapped colour grid projected along the grey axis on the right) with its
// CIEDE2000 deviation from the identity as numbers and text.
#include "nodes/analyze/lut_view.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "core/canvas.h"
#include "core/color/color_math.h"
#include "core/color/srgb_transfer.h"
#include "core/messages.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/analyze/view_colors.h"
#include "nodes/analyze/view_text.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

// Compares a 3D LUT with the identity in Lab and draws it as two square panels side by side. The
// node takes the connected LUT or a built-in identity, measures the deviation once, and passes
// that result to the text and the number outputs. The drawing functions sample the LUT again for
// themselves and share one canvas, which must be filled with the background first. The sRGB flag
// travels through all these steps, because it decides whether values are decoded before they
// become Lab or a drawing colour.
std::array<double, 3> lutDomainToLab(float r, float g, float b, bool srgbEncoded) {
  float rgb[3] = {r, g, b};
  if (srgbEncoded) {
    for (float& v : rgb) v = decodeSrgbMirrored(v);
  }
  float lab[3] = {0.0f, 0.0f, 0.0f};
  scopeLabConverter().fromLinearRgb(rgb, lab);
  return {lab[0], lab[1], lab[2]};
}

// Visits every grid point once, summing as it goes. The bias sums are signed, so opposite shifts
// cancel out; the CIEDE2000 mean does not cancel, and a LUT can therefore show a bias near 0 with
// a large mean.
LutDeviation measureLutDeviation(const core::Lut3d& lut, bool srgbEncoded) {
  LutDeviation d;
  // The lower bound makes a LUT of size 2 get sampled between its nodes too; the upper bound caps
  // the work at 33^3 = 35937 samples.
  const int n = std::clamp<int>(lut.size, 9, 33);
  d.samplesPerAxis = n;
  double sumDe = 0.0, sumL = 0.0, sumA = 0.0, sumB = 0.0, neutralSum = 0.0;
  int neutralCount = 0;
  // At least 8 after the clamp, so the divisions below are defined and the last index lands
  // exactly on 1.
  const auto last = static_cast<float>(n - 1);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < n; ++k) {
        const float p[3] = {static_cast<float>(k) / last, static_cast<float>(j) / last, static_cast<float>(i) / last};
        float q[3];
        lut.sample(p[0], p[1], p[2], q[0], q[1], q[2]);
        const std::array<double, 3> in = lutDomainToLab(p[0], p[1], p[2], srgbEncoded);
        const std::array<double, 3> out = lutDomainToLab(q[0], q[1], q[2], srgbEncoded);
        const double de = deltaE2000(in.data(), out.data());
        sumDe += de;
        d.deMax = std::max(d.deMax, de);
        sumL += out[0] - in[0];
        sumA += out[1] - in[1];
        sumB += out[2] - in[2];
        // Equal indices mean equal channels, so this picks the n points of the grey axis, black
        // and white included.
        if (i == j && j == k) {
          // This is the chroma of the output itself, not its difference from the input.
          d.neutralChromaMax = std::max(d.neutralChromaMax, std::hypot(out[1], out[2]));
          neutralSum += de;
          ++neutralCount;
        }
      }
    }
  }
  // The first factor is a double, so the whole product is formed in floating point.
  const double count = static_cast<double>(n) * n * n;
  d.deMean = sumDe / count;
  d.biasL = sumL / count;
  d.biasA = sumA / count;
  d.biasB = sumB / count;
  // The count equals n, at least 9, so it is never zero here.
  d.neutralDeMean = neutralSum / neutralCount;
  return d;
}

namespace {

constexpr RgbaColor kBackground = {0.04f, 0.04f, 0.05f, 1.0f};

// The table shown when the input holds no LUT: the identity of size 2.
const core::Lut3d& identityLut2() {
  // Eight RGB triples with red changing fastest, then green, then blue. Built on the first call
  // and kept for the program's life, so the returned reference stays valid.
  static const core::Lut3d lut{2, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1}};
  return lut;
}

// A segment whose end lies at infinity covers no sample of the canvas; it is
// skipped before the drawing kit would scan the whole canvas for it.
void segment(RgbaCanvas& canvas, const RgbaColor& colour, double x1, double y1, double x2, double y2, double width,
             double dash) {
  if (std::isinf(x1) || std::isinf(y1) || std::isinf(x2) || std::isinf(y2)) return;
  strokeLine(canvas, colour, x1, y1, x2, y2, width, dash, dash);
}

// The grey-axis response: R, G, B outputs and L* / 100 against the grey input.
void drawNeutralCurves(RgbaCanvas& canvas, const core::Lut3d& lut, bool srgb, double m, double s) {
  strokeRect(canvas, {0.4f, 0.4f, 0.4f, 0.8f}, m, m, s, s, 1.0, 0.0, 0.0);
  // The dashed diagonal is where an identity LUT's R, G and B curves would lie.
  strokeLine(canvas, {0.35f, 0.35f, 0.35f, 0.7f}, m, m + s, m + s, m, 1.0, 4.0, 4.0);
  static constexpr std::array<RgbaColor, 4> kColours = {{{1.0f, 0.25f, 0.2f, 0.95f},
                                                         {0.25f, 1.0f, 0.3f, 0.95f},
                                                         {0.3f, 0.5f, 1.0f, 0.95f},
                                                         {0.95f, 0.95f, 0.95f, 0.8f}}};
  static constexpr std::array<double, 4> kWidths = {1.5, 1.5, 1.5, 1.0};
  static constexpr std::array<double, 4> kDashes = {0.0, 0.0, 0.0, 3.0};
  auto plotX = [&](double t) { return m + s * std::clamp(t, -0.05, 1.05); };
  // Canvas y grows downwards, so 0 maps to the bottom edge and 1 to the top. Overshoot is held to
  // 5 % of s, about 0.042 of the panel size, which stays inside the 0.08 margin.
  auto plotY = [&](double v) { return m + s - s * std::clamp(v, -0.05, 1.05); };
  std::array<double, 4> previous{};
  double previousX = 0.0;
  for (int step = 0; step <= 128; ++step) {
    const float t = static_cast<float>(step) / 128.0f;
    float q[3];
    lut.sample(t, t, t, q[0], q[1], q[2]);
    const double lightness = lutDomainToLab(q[0], q[1], q[2], srgb)[0];
    const std::array<double, 4> y = {plotY(q[0]), plotY(q[1]), plotY(q[2]), plotY(lightness / 100.0)};
    const double x = plotX(t);
    // The first sample has no predecessor and only sets the starting point.
    if (step > 0) {
      for (std::size_t c = 0; c < 4; ++c) segment(canvas, kColours[c], previousX, previous[c], x, y[c], kWidths[c], kDashes[c]);
    }
    previous = y;
    previousX = x;
  }
}

// The unmapped cube's outline and the LUT-mapped grid, projected along the grey axis.
void drawWarpedGrid(RgbaCanvas& canvas, const core::Lut3d& lut, bool srgb, int gridLines, double r, double m,
                    double s) {
  const double cx = r + m + 0.5 * s;
  const double cy = m + 0.56 * s;
  // Projected cube height is 2k, about 0.95 s, so the outline fits the panel together with its
  // margin.
  const double k = s / 2.1;
  // The factor is the cosine of 30 degrees. Equal channels cancel in both projections, so all
  // greys fall on (cx, cy), and a grey the LUT tints moves away from that centre.
  auto projectX = [&](double red, double blue) { return cx + (red - blue) * 0.8660254037844387 * k; };
  auto projectY = [&](double red, double green, double blue) { return cy + ((red + blue) / 2.0 - green) * k; };
  static constexpr std::array<std::array<double, 3>, 8> kCorners = {
      {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}}};
  // Index pairs into kCorners, each joining two corners that differ in one channel. Reordering the
  // corners means rewriting these pairs.
  static constexpr std::array<std::pair<int, int>, 12> kEdges = {
      {{0, 1}, {0, 2}, {0, 3}, {1, 4}, {1, 5}, {2, 4}, {2, 6}, {3, 5}, {3, 6}, {4, 7}, {5, 7}, {6, 7}}};
  for (auto [from, to] : kEdges) {
    const auto& a = kCorners[static_cast<std::size_t>(from)];
    const auto& b = kCorners[static_cast<std::size_t>(to)];
    strokeLine(canvas, {0.4f, 0.4f, 0.45f, 0.6f}, projectX(a[0], a[2]), projectY(a[0], a[1], a[2]),
               projectX(b[0], b[2]), projectY(b[0], b[1], b[2]), 1.0, 0.0, 0.0);
  }
  // The caller clamps gridLines to at least 3, so this divisor is at least 2.
  const float lines = static_cast<float>(gridLines - 1);
  // Each axis in turn is the running one while u and v fix the other two. With 7 grid lines that
  // makes 3 * 49 lines of 24 segments, 3528 in all.
  for (int axis = 0; axis < 3; ++axis) {
    for (int u = 0; u < gridLines; ++u) {
      for (int v = 0; v < gridLines; ++v) {
        double previousX = 0.0, previousY = 0.0;
        for (int step = 0; step <= 24; ++step) {
          float p[3];
          p[axis] = static_cast<float>(step) / 24.0f;
          p[(axis + 1) % 3] = static_cast<float>(u) / lines;
          p[(axis + 2) % 3] = static_cast<float>(v) / lines;
          float q[3];
          lut.sample(p[0], p[1], p[2], q[0], q[1], q[2]);
          const double x = projectX(q[0], q[2]);
          const double y = projectY(q[0], q[1], q[2]);
          if (step > 0) {
            // The colour comes from the input position, not the mapped one, so a displaced line
            // still shows which colour it started from.
            RgbaColor colour = {p[0], p[1], p[2], 0.9f};
            for (std::size_t c = 0; c < 3; ++c) {
              colour[c] = std::clamp(srgb ? decodeSrgbMirrored(colour[c]) : colour[c], 0.0f, 1.0f);
            }
            segment(canvas, colour, previousX, previousY, x, y, 1.0, 0.0);
          }
          previousX = x;
          previousY = y;
        }
      }
    }
  }
}

std::string lutInfo(const core::Lut3d& lut, bool srgb, const LutDeviation& d) {
  const int n = d.samplesPerAxis;
  // This is the table's own size, which can differ from the samples per axis: a LUT of size 2 is
  // reported with 729 samples.
  std::string text = "LUT " + std::to_string(lut.size) + "^3, " + (srgb ? "sRGB" : "linear") + "\n";
  text += core::localizedMessage("Abweichung gegen Identitaet: ", "Deviation from identity: ") + "dE00 mean " +
          fixedText(d.deMean, 2) + ", max " + fixedText(d.deMax, 2) + " (" + std::to_string(n * n * n) +
          " samples)\n";
  text += core::localizedMessage("Bias (Mittel): ", "Bias (mean): ") + "dL* " + fixedText(d.biasL, 2, true) +
          ", da* " + fixedText(d.biasA, 2, true) + ", db* " + fixedText(d.biasB, 2, true) + "\n";
  text += core::localizedMessage("Neutralachse: ", "Neutral axis: ") + "C* max " + fixedText(d.neutralChromaMax, 2) +
          ", dE00 mean " + fixedText(d.neutralDeMean, 2);
  return text;
}

class LutViewNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::Lut3d* held = heldInput<core::Lut3d>(ctx, 0);
    // Without a LUT the node still draws and reports, using the identity.
    const core::Lut3d& lut = held != nullptr ? *held : identityLut2();
    const bool srgb = std::get<long long>(ctx.param("domain")) == 0;
    const int r = static_cast<int>(std::clamp<long long>(std::get<long long>(ctx.param("resolution")), 192, 1024));
    const int gridLines =
        static_cast<int>(std::clamp<long long>(std::get<long long>(ctx.param("gridLines")), 3, 17));

    const LutDeviation d = measureLutDeviation(lut, srgb);
    // Two panels of r by r pixels; the right one starts at x = r, which is passed to
    // drawWarpedGrid as its offset.
    RgbaCanvas canvas(2 * r, r);
    fillRect(canvas, kBackground, 0.0, 0.0, 2.0 * r, r);
    // At resolution 384 the margin is 30.72 and the plot side 322.56.
    const double m = 0.08 * r;
    const double s = r - 2.0 * m;
    drawNeutralCurves(canvas, lut, srgb, m, s);
    drawWarpedGrid(canvas, lut, srgb, gridLines, r, m, s);

    setTypedOutput(ctx, descriptor(), 0, canvasToImage(canvas, ctx.bufferPool()));
    setTypedOutput(ctx, descriptor(), 1, lutInfo(lut, srgb, d));
    // Output indices from here on follow the order of the outputs in registerLutViewNode; change
    // both together.
    setTypedOutput(ctx, descriptor(), 2, d.deMean);
    setTypedOutput(ctx, descriptor(), 3, d.deMax);
    setTypedOutput(ctx, descriptor(), 4, d.biasL);
    setTypedOutput(ctx, descriptor(), 5, d.biasA);
    setTypedOutput(ctx, descriptor(), 6, d.biasB);
  }
};

}  // namespace

bool registerLutViewNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.lut.view", "LUT-Ansicht", "LUT",
      "Zeigt eine 3D-LUT als Bild: links die Kurven der Neutralachse (R, G, B und L*), rechts das verformte "
      "Farbgitter über dem Farbwürfel. Ausgaben: mittleres und maximales ΔE gegen die Identität und der Bias in "
      "L*, a*, b*.");
  d.inputs = {{"lut", types.lut.id, false}};
  d.outputs = {{"view", types.image.id, false},   {"info", types.text.id, false},    {"deMean", types.scalar.id, false},
               {"deMax", types.scalar.id, false}, {"biasL", types.scalar.id, false}, {"biasA", types.scalar.id, false},
               {"biasB", types.scalar.id, false}};
  // The first domain label stands for value 0, which evaluate reads as sRGB-encoded. The integer
  // ranges repeat the clamps in evaluate.
  d.params = {
      analyzeEnum("domain", "Bereich", {"sRGB-kodiert", "Linear"}),
      analyzeInt("resolution", "Auflösung", 384, 192, 1024),
      analyzeInt("gridLines", "Gitterlinien", 7, 3, 17),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<LutViewNode>(d));
}

}  // namespace velto::nodes::detail
