// velto.color.primarymixer: hue shift and saturation factor per primary (red,
// yellow, green, cyan, blue, magenta), blended smoothly between neighbouring
// primaries; in HSV ("Normal") or OKLCh ("Perzeptiv"). The neutral axis is
// never tinted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <variant>

#include "core/color/cube_root_lanes.h"
#include "core/color/hsv_lanes.h"
#include "core/rgba_lanes.h"
#include "nodes/film/film_print.h"
#include "runtime/gpu_dispatch.h"

namespace velto::nodes::detail {

namespace {

struct PrimaryMixerSettings {
  float hue[6] = {};
  float saturation[6] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

  bool neutral() const {
    for (int i = 0; i < 6; ++i) {
      if (hue[i] != 0.0f || saturation[i] != 1.0f) return false;
    }
    return true;
  }
};

PrimaryMixerSettings readSettings(const runtime::EvalContext& ctx) {
  PrimaryMixerSettings s;
  for (int i = 0; i < 6; ++i) {
    s.hue[i] = static_cast<float>(std::get<double>(ctx.param(std::string("hue") + kPrimarySuffixes[i])));
    s.saturation[i] = static_cast<float>(std::get<double>(ctx.param(std::string("sat") + kPrimarySuffixes[i])));
  }
  return s;
}

PrimaryMixerConstants prepare(const runtime::EvalContext& ctx, const PrimaryMixerSettings& s) {
  const std::uint32_t space = std::get<long long>(ctx.param("mode")) == 1 ? 7u : 1u;
  PrimaryMixerConstants c{.converter = filmPrintConverter(space)};
  const ColorSpaceInfo& info = colorSpaceInfo(space);
  c.hueAxis = info.hueChannel;
  c.chromaAxis = info.chromaChannel;
  const PrimaryHueTable hues = buildPrimaryHueTable(c.converter);
  c.hue = makeHueKeyedTable(hues, s.hue);
  c.saturation = makeHueKeyedTable(hues, s.saturation);
  return c;
}

using Lanes = core::FloatLanes;
using core::IntLanes;

// The arcs between neighbouring primaries of the hue and saturation tables
// (both keyed by the same angles, prepare builds them from one hue table),
// arc l running from angle[l] to the next primary: what sampleHueTable
// computes from the arc alone, computed once per run with its operations.
// Entries 6 and 7 are never picked.
struct HueArcs {
  float start[8] = {};
  float span[8] = {};
  std::int32_t wraps[8] = {};
  float hueBase[8] = {};
  float hueRise[8] = {};
  float saturationBase[8] = {};
  float saturationRise[8] = {};
  float angle[6] = {};
};

HueArcs makeHueArcs(const PrimaryMixerConstants& c) {
  HueArcs arcs;
  for (int l = 0; l < 6; ++l) {
    const int u = l == 5 ? 0 : l + 1;
    const float* angle = c.hue.angle;
    const bool wraps = !(angle[u] > angle[l]);
    const float top = wraps ? angle[u] + 360.0f : angle[u];
    arcs.start[l] = angle[l];
    arcs.span[l] = std::max(top - angle[l], 0.001f);
    arcs.wraps[l] = wraps ? -1 : 0;
    arcs.hueBase[l] = c.hue.value[l];
    arcs.hueRise[l] = c.hue.value[u] - c.hue.value[l];
    arcs.saturationBase[l] = c.saturation.value[l];
    arcs.saturationRise[l] = c.saturation.value[u] - c.saturation.value[l];
    arcs.angle[l] = angle[l];
  }
  return arcs;
}

// table[index] in each lane, index 0 to 7.
inline Lanes pickLanes(const float (&table)[8], IntLanes index) {
#if defined(__AVX2__)
  return _mm256_permutevar8x32_ps(_mm256_loadu_ps(table), reinterpret_cast<__m256i>(index));
#else
  Lanes out;
  for (std::size_t k = 0; k < core::kFloatLanes; ++k) out[k] = table[index[k]];
  return out;
#endif
}

inline IntLanes pickLanes(const std::int32_t (&table)[8], IntLanes index) {
  float bits[8];
  std::memcpy(bits, table, sizeof bits);
  return core::bitsOfLanes(pickLanes(bits, index));
}

// sampleHueTable of the hue and of the saturation table at eight hues, with
// its operations lane by lane. Its search takes the first primary above the
// hue; the angles ascend, so that arc is the count of angles 1 to 5 the hue
// is not below (5 for NaN), or arc 5 for a hue below angle 0.
inline void sampleHueArcs(const HueArcs& arcs, Lanes h, Lanes& hueShift, Lanes& saturationFactor) {
  const Lanes hr = h - 360.0f * core::floorOfLanes(h / 360.0f);
  IntLanes arc = IntLanes{} - ~(hr < arcs.angle[1]) - ~(hr < arcs.angle[2]) - ~(hr < arcs.angle[3]) -
                 ~(hr < arcs.angle[4]) - ~(hr < arcs.angle[5]);
  arc = hr < arcs.angle[0] ? IntLanes{} + 5 : arc;
  const Lanes start = pickLanes(arcs.start, arc);
  const IntLanes wraps = pickLanes(arcs.wraps, arc);
  const Lanes x = (wraps & ~(hr >= start)) != 0 ? hr + 360.0f : hr;
  Lanes t = (x - start) / pickLanes(arcs.span, arc);
  t = t < 0.0f ? Lanes{} : (t > 1.0f ? Lanes{} + 1.0f : t);
  const Lanes s = t * t * (3.0f - 2.0f * t);
  hueShift = pickLanes(arcs.hueBase, arc) + pickLanes(arcs.hueRise, arc) * s;
  saturationFactor = pickLanes(arcs.saturationBase, arc) + pickLanes(arcs.saturationRise, arc) * s;
}

// The mixer over one tile row of `columns` pixels of N samples, channels 0
// to 2. Each pixel goes through the converter a row at a time, its hue and
// chroma through the arcs eight pixels at a time; a pixel of chroma not above
// 0.0001 keeps its colour.
// gcc 12 warns that `rgb` may be read uninitialised: the row form reads the
// `columns` colours copied into it just before, no more.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <int N>
void mixRow(const PrimaryMixerConstants& c, const HueArcs& arcs, const float* __restrict from, float* __restrict to,
            std::size_t columns) {
  float rgb[core::kTileSize * 3];
  float coords[core::kTileSize * 3];
  float mixed[core::kTileSize * 3];
  const float* colours = from;
  if constexpr (N == 4) {
    for (std::size_t x = 0; x < columns; ++x) {
      rgb[x * 3] = from[x * 4];
      rgb[x * 3 + 1] = from[x * 4 + 1];
      rgb[x * 3 + 2] = from[x * 4 + 2];
    }
    colours = rgb;
  }
  c.converter.fromLinearRgbRow(colours, coords, columns);
  // The last group of eight runs whole: its pixels past the row's end read
  // zeros and are written only into the buffers.
  const std::size_t groups = (columns + core::kFloatLanes - 1) / core::kFloatLanes * core::kFloatLanes;
  for (std::size_t i = columns * 3; i < groups * 3; ++i) coords[i] = 0.0f;
  const auto hueAxis = static_cast<std::size_t>(c.hueAxis);
  const auto chromaAxis = static_cast<std::size_t>(c.chromaAxis);
  for (std::size_t x = 0; x < groups; x += core::kFloatLanes) {
    const float* p = coords + x * 3;
    float* q = mixed + x * 3;
    Lanes h, chroma;
    for (std::size_t k = 0; k < core::kFloatLanes; ++k) {
      h[k] = p[k * 3 + hueAxis];
      chroma[k] = p[k * 3 + chromaAxis];
    }
    Lanes shift, factor;
    sampleHueArcs(arcs, h, shift, factor);
    const Lanes hue = h + shift;
    const Lanes scaled = chroma * factor;
    std::memcpy(q, p, sizeof(float) * 3 * core::kFloatLanes);
    for (std::size_t k = 0; k < core::kFloatLanes; ++k) {
      q[k * 3 + hueAxis] = hue[k];
      q[k * 3 + chromaAxis] = scaled[k];
    }
  }
  c.converter.toLinearRgbRow(mixed, mixed, columns);
  for (std::size_t x = 0; x < columns; ++x) {
    const float* out = coords[x * 3 + chromaAxis] > 0.0001f ? mixed + x * 3 : from + x * N;
    to[x * N] = out[0];
    to[x * N + 1] = out[1];
    to[x * N + 2] = out[2];
  }
}
#pragma GCC diagnostic pop

// The mixer in HSV on eight pixels held as red, green and blue lanes: the
// converter's HSV row forms' operations, the arcs between them, and the
// colour kept where the saturation is not above 0.0001.
[[gnu::always_inline]] inline void mixHsvLanes(const HueArcs& arcs, Lanes& r, Lanes& g, Lanes& b) {
  Lanes h, saturation, value;
  core::hsvForwardLanes(r, g, b, h, saturation, value);
  Lanes shift, factor;
  sampleHueArcs(arcs, h, shift, factor);
  Lanes mr, mg, mb;
  core::hsvInverseLanes(h + shift, saturation * factor, value, mr, mg, mb);
  const IntLanes coloured = saturation > 0.0001f;
  r = coloured ? mr : r;
  g = coloured ? mg : g;
  b = coloured ? mb : b;
}

// mixHsvLanes on eight pixels of N samples from `from` to `to` (which may be
// the same), a fourth sample copied.
template <int N>
[[gnu::always_inline]] inline void mixHsvEight(const HueArcs& arcs, const float* from, float* to) {
#if defined(__AVX2__)
  if constexpr (N == 4) {
    core::RgbaEight p(from);
    mixHsvLanes(arcs, p.r, p.g, p.b);
    p.store(to);
    return;
  }
#endif
  Lanes r, g, b;
  for (std::size_t k = 0; k < core::kFloatLanes; ++k) {
    r[k] = from[k * N];
    g[k] = from[k * N + 1];
    b[k] = from[k * N + 2];
  }
  mixHsvLanes(arcs, r, g, b);
  for (std::size_t k = 0; k < core::kFloatLanes; ++k) {
    to[k * N] = r[k];
    to[k * N + 1] = g[k];
    to[k * N + 2] = b[k];
    if constexpr (N == 4) to[k * N + 3] = from[k * N + 3];
  }
}

// The mixer in HSV over one tile row of `columns` pixels of N samples, all
// written: eight pixels at a time straight from the tile into registers and
// back instead of through the converter's rows in buffers, with the same
// values; a short end padded with zeros.
template <int N>
void mixHsvRow(const HueArcs& arcs, const float* __restrict from, float* __restrict to, std::size_t columns) {
  std::size_t x = 0;
  for (; x + core::kFloatLanes <= columns; x += core::kFloatLanes) mixHsvEight<N>(arcs, from + x * N, to + x * N);
  if (x == columns) return;
  const std::size_t n = (columns - x) * N;
  float pixels[core::kFloatLanes * N] = {};
  std::copy_n(from + x * N, n, pixels);
  mixHsvEight<N>(arcs, pixels, pixels);
  std::copy_n(pixels, n, to + x * N);
}

class PrimaryMixerNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const PrimaryMixerSettings s = readSettings(ctx);
    if (s.neutral()) return passInputThrough(ctx);
    const PrimaryMixerConstants c = prepare(ctx, s);
    const HueArcs arcs = makeHueArcs(c);
    if (c.converter.space == 1 && !c.converter.settings.gammaEncoded) {
      runRgbTileRows(ctx, descriptor(), core::TileFill::ForOverwrite,
                     [&](auto channels, const float* from, float* to, std::size_t columns) {
                       mixHsvRow<decltype(channels)::value>(arcs, from, to, columns);
                     });
      return;
    }
    runRgbRows(ctx, descriptor(), [&](auto channels, const float* from, float* to, std::size_t columns) {
      mixRow<decltype(channels)::value>(c, arcs, from, to, columns);
    });
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    if (!filmPrintGpuReady(ctx)) return false;
    const PrimaryMixerSettings s = readSettings(ctx);
    if (s.neutral()) return forwardGpuInput(ctx, 0);
    return runGpuNodeKernel(ctx, descriptor(), "velto.color.primarymixer", primaryMixerGpuWords(prepare(ctx, s)));
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerPrimaryMixerNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = filmPrintDescriptor(
      types, "velto.color.primarymixer", "Primärmischer", "Color",
      "Farbton (±50°) und Sättigung (0 bis 3×) je Grundfarbe Rot, Gelb, Grün, Cyan, Blau und Magenta. „Normal“ "
      "rechnet in HSV, „Perzeptiv“ in OKLCh. Die Neutralachse bleibt unberührt.");
  d.params = {filmPrintEnum("mode", "Modus", {"Normal (HSV)", "Perzeptiv (OKLCh)"})};
  for (int i = 0; i < 6; ++i) {
    const std::string suffix = kPrimarySuffixes[i];
    const std::string name = kPrimaryNames[i];
    d.params.push_back(filmPrintSlider(("hue" + suffix).c_str(), "Farbton " + name, "°", name, 0.0, -50.0, 50.0));
    d.params.push_back(filmPrintSlider(("sat" + suffix).c_str(), "Sättigung " + name, nullptr, name, 1.0, 0.0, 3.0));
  }
  return registry.registerNode(d, runtime::makeNodeFactory<PrimaryMixerNode>(d));
}

}  // namespace velto::nodes::detail
