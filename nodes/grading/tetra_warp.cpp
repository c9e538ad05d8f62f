// velto.color.tetrawarp: the RGB cube deformed around its eight corners. Each
// corner moves by its own hue, saturation and luma offsets; a pixel moves by
// the tetrahedral (or trilinear) blend of the eight corner displacements.
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "nodes/adjust/adjust_node.h"
#include "nodes/grading/grading_point_node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

using Rgb = std::array<float, 3>;

struct Anchor {
  char const* key;
  char const* label;
  Rgb corner;
  Rgb chroma;  // unit chroma direction, before the 1/sqrt(6)
};

enum Corner { kRed, kYellow, kGreen, kCyan, kBlue, kMagenta, kWhite, kBlack, kCorners };

// White and black have no chroma of their own: their saturation adds a tint
// that starts towards red.
constexpr std::array<Anchor, kCorners> kAnchors = {{
    {"red", "Rot", {1, 0, 0}, {2, -1, -1}},
    {"yellow", "Gelb", {1, 1, 0}, {1, 1, -2}},
    {"green", "Grün", {0, 1, 0}, {-1, 2, -1}},
    {"cyan", "Cyan", {0, 1, 1}, {-2, 1, 1}},
    {"blue", "Blau", {0, 0, 1}, {-1, -1, 2}},
    {"magenta", "Magenta", {1, 0, 1}, {1, -2, 1}},
    {"white", "Weiß", {1, 1, 1}, {2, -1, -1}},
    {"black", "Schwarz", {0, 0, 0}, {2, -1, -1}},
}};

struct OffsetKind {
  char const* key;
  char const* label;
  double min, max;
  char const* unit;
};

constexpr std::array<OffsetKind, 3> kKinds = {{
    {"Hue", "Farbton", -180.0, 180.0, "°"},
    {"Sat", "Sättigung", -1.0, 2.0, ""},
    {"Luma", "Luma", -1.0, 1.0, ""},
}};

using Offsets = std::array<std::array<double, 3>, kCorners>;

Offsets readOffsets(runtime::EvalContext& ctx) {
  Offsets o{};
  for (std::size_t i = 0; i < kCorners; ++i) {
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
      o[i][k] = paramDouble(ctx, (std::string(kAnchors[i].key) + kKinds[k].key).c_str());
    }
  }
  return o;
}

bool allZero(Offsets const& o) {
  for (auto const& anchor : o) {
    for (double v : anchor) {
      if (v != 0.0) return false;
    }
  }
  return true;
}

using Displacements = std::array<Rgb, kCorners>;

// Each corner moved by saturation along its chroma direction, turned about
// the grey axis by the hue angle (Rodrigues) and lifted by the luma; the
// table holds new position minus corner.
Displacements anchorDisplacements(Offsets const& o) {
  Displacements d{};
  float const chromaScale = std::sqrt(2.0f / 3.0f) / std::sqrt(6.0f);
  float const invSqrt3 = 1.0f / std::sqrt(3.0f);
  for (std::size_t i = 0; i < kCorners; ++i) {
    Anchor const& a = kAnchors[i];
    float const hue = static_cast<float>(o[i][0]);
    float const sat = static_cast<float>(o[i][1]);
    float const luma = static_cast<float>(o[i][2]);
    Rgb p{};
    for (int c = 0; c < 3; ++c) p[c] = a.corner[c] + sat * chromaScale * a.chroma[c];
    float const theta = hue * std::numbers::pi_v<float> / 180.0f;
    float const cosT = std::cos(theta);
    float const sinT = std::sin(theta) * invSqrt3;
    float const axial = (1.0f - cosT) / 3.0f * (p[0] + p[1] + p[2]);
    Rgb const cross = {p[2] - p[1], p[0] - p[2], p[1] - p[0]};
    for (int c = 0; c < 3; ++c) d[i][c] = p[c] * cosT + sinT * cross[c] + axial + luma - a.corner[c];
  }
  return d;
}

// Weights of the tetrahedron of the cube that holds (r, g, b): black 1 - max,
// white min, the largest channel's primary max - mid, the two largest
// channels' secondary mid - min. Ties favour red, then green, then blue.
inline void tetrahedralWeights(float r, float g, float b, std::array<float, kCorners>& w) {
  w = {};
  float hi, mid, lo;
  int primary, secondary;
  if (r >= g) {
    if (r >= b) {
      primary = kRed;
      hi = r;
      if (g >= b) secondary = kYellow, mid = g, lo = b;
      else secondary = kMagenta, mid = b, lo = g;
    } else {
      primary = kBlue, hi = b, secondary = kMagenta, mid = r, lo = g;
    }
  } else if (g >= b) {
    primary = kGreen;
    hi = g;
    if (r >= b) secondary = kYellow, mid = r, lo = b;
    else secondary = kCyan, mid = b, lo = r;
  } else {
    primary = kBlue, hi = b, secondary = kCyan, mid = g, lo = r;
  }
  w[kBlack] = 1.0f - hi;
  w[kWhite] = lo;
  w[primary] = hi - mid;
  w[secondary] = mid - lo;
}

inline void trilinearWeights(float r, float g, float b, std::array<float, kCorners>& w) {
  float const r0 = 1.0f - r, g0 = 1.0f - g, b0 = 1.0f - b;
  w[kRed] = r * g0 * b0;
  w[kYellow] = r * g * b0;
  w[kGreen] = r0 * g * b0;
  w[kCyan] = r0 * g * b;
  w[kBlue] = r0 * g0 * b;
  w[kMagenta] = r * g0 * b;
  w[kWhite] = r * g * b;
  w[kBlack] = r0 * g0 * b0;
}

template <bool Tetrahedral>
void warpImage(runtime::EvalContext& ctx, core::ImageBuffer const& src, core::ImageBuffer& out,
               Displacements const& d) {
  mapTriples(ctx, src, out, [&d](float& r, float& g, float& b) {
    std::array<float, kCorners> w;
    if constexpr (Tetrahedral) tetrahedralWeights(r, g, b, w);
    else trilinearWeights(r, g, b, w);
    float dr = 0.0f, dg = 0.0f, db = 0.0f;
    for (int i = 0; i < kCorners; ++i) {
      if (w[i] == 0.0f) continue;
      dr = std::fma(w[i], d[i][0], dr);
      dg = std::fma(w[i], d[i][1], dg);
      db = std::fma(w[i], d[i][2], db);
    }
    r += dr;
    g += dg;
    b += db;
  });
}

class TetraWarpNode final : public GradingPointNode {
 public:
  using GradingPointNode::GradingPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    Offsets const offsets = readOffsets(ctx);
    long long const mode = paramIndex(ctx, "mode");
    if (allZero(offsets)) return passInputThrough(ctx);
    Displacements const d = anchorDisplacements(offsets);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    if (mode == 0) warpImage<true>(ctx, *src, *out, d);
    else warpImage<false>(ctx, *src, *out, d);
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerTetraWarpNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types) {
  std::vector<runtime::ParamSpec> params;
  for (Anchor const& a : kAnchors) {
    for (OffsetKind const& k : kKinds) {
      runtime::ParamSpec spec = adjustSlider("", "", 0.0, k.min, k.max);
      spec.key = std::string(a.key) + k.key;
      spec.label = std::string(a.label) + ": " + k.label;
      spec.unit = k.unit;
      params.push_back(std::move(spec));
    }
  }
  params.push_back(enumParam("mode", "Modus", 0, {"Linear Tetrahedral", "C3 Smooth Tetra"}));
  return registerPointNode<TetraWarpNode>(
      registry, types,
      {"velto.color.tetrawarp", "Tetraeder-Farbverformer", "Color",
       "Verformt den Farbwürfel lokal um 8 Ankerpunkte: Rot, Gelb, Grün, Cyan, Blau, Magenta, Weiß und Schwarz. "
       "Jeder Anker hat eigene Offsets für Farbton, Sättigung und Luma.",
       {0, 1, 0}},
      std::move(params));
}

}  // namespace velto::nodes::detail
