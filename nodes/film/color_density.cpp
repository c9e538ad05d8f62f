// velto.adjust.colordensity: the dense look of a film print. Per hue (six
// primaries and a skin band) the OKLCh lightness drops while chroma and hue
// stay; a subtractive saturation spreads the channels multiplicatively about
// their geometric mean.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <variant>

#include "core/color/cube_root_lanes.h"
#include "nodes/film/film_print.h"
#include "runtime/gpu_dispatch.h"

namespace velto::nodes::detail {

namespace {

struct ColorDensitySettings {
  float density[6] = {};
  float skin = 0.0f;
  float subtractive = 0.0f;

  bool densityActive() const {
    for (float d : density) {
      if (d != 0.0f) return true;
    }
    return skin != 0.0f;
  }
  bool neutral() const { return !densityActive() && subtractive == 0.0f; }
};

ColorDensitySettings readSettings(const runtime::EvalContext& ctx) {
  ColorDensitySettings s;
  for (int i = 0; i < 6; ++i) {
    s.density[i] = static_cast<float>(std::get<double>(ctx.param(std::string("density") + kPrimarySuffixes[i])));
  }
  s.skin = static_cast<float>(std::get<double>(ctx.param("densitySkin")));
  s.subtractive = static_cast<float>(std::get<double>(ctx.param("subtractiveSaturation")));
  return s;
}

ColorDensityConstants prepare(const ColorDensitySettings& s) {
  ColorDensityConstants c{.converter = filmPrintConverter(7)};
  c.densityActive = s.densityActive();
  c.skin = s.skin;
  c.subtractive = s.subtractive;
  c.density = makeHueKeyedTable(buildPrimaryHueTable(c.converter), s.density);
  return c;
}

// The skin band: a Gaussian of 16 degrees about OKLCh hue 55.
inline float skinWeight(float h) {
  const float d = h - 55.0f;
  const float e = d - 360.0f * std::round(d / 360.0f);
  return std::exp(-0.5f * e * e / 256.0f);
}

#if defined(__AVX2__)
using Lanes = core::FloatLanes;

inline Lanes roundedLanes(Lanes v, int mode) {
  __m256 m;
  std::memcpy(&m, &v, sizeof m);
  m = mode == 0 ? _mm256_round_ps(m, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC)
                : _mm256_round_ps(m, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  std::memcpy(&v, &m, sizeof v);
  return v;
}

// std::round of each lane: halves away from zero. v minus its whole part is
// exact, NaN stays NaN and infinities keep their value.
inline Lanes roundHalfAwayLanes(Lanes v) {
  const Lanes whole = roundedLanes(v, 1);
  const Lanes part = v - whole;
  const Lanes one = core::floatsOfBits((core::bitsOfLanes(v) & static_cast<std::int32_t>(0x80000000u)) |
                                       core::bitsOfLanes(Lanes{} + 1.0f));
  return ((part >= 0.5f) | (part <= -0.5f)) ? whole + one : whole;
}

// The hue table's density and the skin band of eight pixels at once, each
// lane with the operations sampleHueTable and skinWeight apply to one hue,
// and the exponent -d × w of their lightness factors.
class DensityLanes {
 public:
  explicit DensityLanes(const ColorDensityConstants& c) : skin_(c.skin) {
    for (int k = 0; k < 6; ++k) {
      angle_[k] = c.density.angle[k];
      value_[k] = c.density.value[k];
    }
  }

  Lanes exponent(Lanes chroma, Lanes hue) const {
    Lanes d = sample(hue);
    if (skin_ != 0.0f) {
      const Lanes off = hue - 55.0f;
      const Lanes e = off - 360.0f * roundHalfAwayLanes(off / 360.0f);
      const Lanes arg = -0.5f * e * e / 256.0f;
      Lanes weight;
      for (std::size_t k = 0; k < core::kFloatLanes; ++k) weight[k] = std::exp(arg[k]);
      d += skin_ * weight;
    }
    const Lanes ratio = chroma / 0.12f;
    const Lanes w = 1.0f < ratio ? Lanes{} + 1.0f : ratio;  // std::min(ratio, 1)
    return -d * w;
  }

 private:
  Lanes pick(const float* table, core::IntLanes index) const {
    __m256i i;
    std::memcpy(&i, &index, sizeof i);
    const __m256 m = _mm256_permutevar8x32_ps(_mm256_load_ps(table), i);
    Lanes v;
    std::memcpy(&v, &m, sizeof v);
    return v;
  }

  // sampleHueTable of each lane.
  Lanes sample(Lanes h) const {
    const Lanes hr = h - 360.0f * roundedLanes(h / 360.0f, 0);
    // The first k from 1 with hr below angle k names the pair (k - 1, k); no
    // such k, or hr below angle 0 (or NaN), the pair (5, 0).
    core::IntLanes l = core::IntLanes{} + 5;
    core::IntLanes u = core::IntLanes{};
    for (int k = 5; k >= 1; --k) {
      const core::IntLanes below = hr < angle_[k];
      l = below ? core::IntLanes{} + (k - 1) : l;
      u = below ? core::IntLanes{} + k : u;
    }
    const core::IntLanes first = (hr < angle_[0]) == 0;
    l = first ? l : core::IntLanes{} + 5;
    u = first ? u : core::IntLanes{};
    const Lanes lower = pick(angle_, l);
    const Lanes upper = pick(angle_, u);
    const core::IntLanes wraps = (upper > lower) == 0;
    const Lanes top = wraps ? upper + 360.0f : upper;
    const Lanes x = (wraps & ((hr >= lower) == 0)) ? hr + 360.0f : hr;
    const Lanes span = top - lower;
    Lanes t = (x - lower) / (span < 0.001f ? Lanes{} + 0.001f : span);
    t = t < 0.0f ? Lanes{} : (t > 1.0f ? Lanes{} + 1.0f : t);
    const Lanes s = t * t * (3.0f - 2.0f * t);
    const Lanes from = pick(value_, l);
    return from + (pick(value_, u) - from) * s;
  }

  alignas(32) float angle_[8] = {};
  alignas(32) float value_[8] = {};
  float skin_;
};
#endif

// The density of one tile row of pixels of N samples, in place: every pixel
// converted to OKLCh, and those above the chroma threshold darkened and
// converted back, the others keeping their values. The conversions run a row
// at a time (the row forms give the pixel conversions' bits).
// gcc 12 warns that `moved` may be read uninitialised: the row forms read the
// `columns` and `count` colours written just before, no more.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <int N>
void darkenRow(const ColorDensityConstants& c, float* row, std::size_t columns) {
  float lch[core::kTileSize * 3];
  float moved[core::kTileSize * 3];  // the darkened pixels' colours, side by side
  std::uint16_t place[core::kTileSize];
  for (std::size_t x = 0; x < columns; ++x) {
    for (int i = 0; i < 3; ++i) moved[x * 3 + i] = row[x * N + i];
  }
  c.converter.fromLinearRgbRow(moved, lch, columns);
  // The pixels that pass the chroma test, side by side.
  std::size_t count = 0;
  for (std::size_t x = 0; x < columns; ++x) {
    const float* p = lch + x * 3;
    if (!(p[1] > 0.0001f)) continue;
    for (int i = 0; i < 3; ++i) moved[count * 3 + i] = p[i];
    place[count++] = static_cast<std::uint16_t>(x);
  }
  std::size_t k = 0;
#if defined(__AVX2__)
  const DensityLanes lanes(c);
  for (; k + core::kFloatLanes <= count; k += core::kFloatLanes) {
    float* q = moved + k * 3;
    Lanes chroma, hue;
    for (std::size_t j = 0; j < core::kFloatLanes; ++j) {
      chroma[j] = q[j * 3 + 1];
      hue[j] = q[j * 3 + 2];
    }
    const Lanes exponent = lanes.exponent(chroma, hue);
    for (std::size_t j = 0; j < core::kFloatLanes; ++j) q[j * 3] *= std::exp2(exponent[j]);
  }
#endif
  for (; k < count; ++k) {
    float* q = moved + k * 3;
    float d = sampleHueTable(c.density, q[2]);
    if (c.skin != 0.0f) d += c.skin * skinWeight(q[2]);
    const float w = std::min(q[1] / 0.12f, 1.0f);
    q[0] *= std::exp2(-d * w);
  }
  c.converter.toLinearRgbRow(moved, moved, count);
  for (std::size_t k = 0; k < count; ++k) {
    for (int i = 0; i < 3; ++i) row[place[k] * N + i] = moved[k * 3 + i];
  }
}
#pragma GCC diagnostic pop

// The subtractive saturation of one pixel's colour, in place: the channels
// spread multiplicatively about their geometric mean.
inline void spreadSubtractively(float subtractive, float* p) {
  float r = p[0], g = p[1], b = p[2];
  const float mx = std::max(r, std::max(g, b));
  if (!(mx > 0.000001f)) return;
  const float floor = 0.02f * mx;
  const float rp = std::max(r, floor), gp = std::max(g, floor), bp = std::max(b, floor);
  const float m = std::cbrt(rp * gp * bp);
  p[0] = r * std::pow(rp / m, subtractive);
  p[1] = g * std::pow(gp / m, subtractive);
  p[2] = b * std::pow(bp / m, subtractive);
}

class ColorDensityNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const ColorDensitySettings s = readSettings(ctx);
    if (s.neutral()) return passInputThrough(ctx);
    const ColorDensityConstants c = prepare(s);
    runRgbRows(ctx, descriptor(), [&](auto channels, const float* from, float* to, std::size_t columns) {
      constexpr int N = decltype(channels)::value;
      for (std::size_t x = 0; x < columns; ++x) {
        for (int i = 0; i < 3; ++i) to[x * N + i] = from[x * N + i];
      }
      if (c.densityActive) darkenRow<N>(c, to, columns);
      if (c.subtractive != 0.0f) {
        for (std::size_t x = 0; x < columns; ++x) spreadSubtractively(c.subtractive, to + x * N);
      }
    });
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    if (!filmPrintGpuReady(ctx)) return false;
    const ColorDensitySettings s = readSettings(ctx);
    if (s.neutral()) return forwardGpuInput(ctx, 0);
    return runGpuNodeKernel(ctx, descriptor(), "velto.adjust.colordensity", colorDensityGpuWords(prepare(s)));
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerColorDensityNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = filmPrintDescriptor(
      types, "velto.adjust.colordensity", "Farbdichte", "Adjust",
      "Dichte je Farbton (Rot, Gelb, Grün, Cyan, Blau, Magenta, Haut) bei erhaltenem Chroma in OKLCh: Farben wirken "
      "satt und schwer, ohne Neon. Dazu eine subtraktive Sättigung. Neutralstellung ändert nichts.");
  for (int i = 0; i < 6; ++i) {
    d.params.push_back(filmPrintSlider((std::string("density") + kPrimarySuffixes[i]).c_str(),
                                       std::string("Dichte ") + kPrimaryNames[i], nullptr, {}, 0.0, -1.0, 1.0));
  }
  d.params.push_back(filmPrintSlider("densitySkin", "Dichte Haut", nullptr, {}, 0.0, -1.0, 1.0));
  d.params.push_back(filmPrintSlider("subtractiveSaturation", "Subtraktive Sättigung", nullptr, {}, 0.0, -1.0, 1.0));
  return registry.registerNode(d, runtime::makeNodeFactory<ColorDensityNode>(d));
}

}  // namespace velto::nodes::detail
