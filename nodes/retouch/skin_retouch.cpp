// velto.filter.skinretouch: high-end portrait skin retouch without a learned
// model. Works on the logarithm of luminance, a redness plane and a skin
// weight derived from the linear-light picture; heals or deepens blemishes
// and freckles, smooths or accentuates pores and texture, evens the skin
// out, tames shine or adds glow and sculpts with a large-scale contour term.
// All sizes follow one estimate of the face size in pixels.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/tile_loop.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/retouch/skin_retouch.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

namespace {

float floatParam(runtime::EvalContext& ctx, std::string_view key) {
  const auto v = static_cast<float>(std::get<double>(ctx.param(key)));
  return v == v ? v : 0.0f;
}

// The skin likelihood of a linear RGB pixel: warm hues of moderate
// saturation that are not too dark, judged on cube roots.
float skinLikelihood(float r, float g, float b) {
  if (!(std::isfinite(r) && std::isfinite(g) && std::isfinite(b))) return 0.0f;
  if (!(std::max({r, g, b}) > 0.0001f)) return 0.0f;
  const float cr = std::cbrt(std::max(r, 0.0f));
  const float cg = std::cbrt(std::max(g, 0.0f));
  const float cb = std::cbrt(std::max(b, 0.0f));
  const float mx = std::max({cr, cg, cb});
  const float mn = std::min({cr, cg, cb});
  const float chroma = mx - mn;
  if (!(cr >= cg && cr >= cb) || !(chroma > 1e-5f)) return 0.0f;
  const float hue = 60.0f * (cg - cb) / chroma;
  const float sat = chroma / mx;
  return smoothstep01((mx - 0.08f) / 0.12f) * smoothstep01((hue + 2.0f) / 8.0f) *
         (1.0f - smoothstep01((hue - 42.0f) / 13.0f)) * smoothstep01((sat - 0.06f) / 0.08f) *
         (1.0f - smoothstep01((sat - 0.55f) / 0.2f));
}

// Channel 0 of `mask`, clamped to [0, 1], sampled by nearest neighbour onto
// a w x h plane.
Plane sampledMask(core::ComputeContext& ctx, const core::ImageBuffer& mask, int w, int h) {
  Plane p(w, h);
  const long long mw = mask.desc.width, mh = mask.desc.height;
  ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
    for (std::size_t row = begin; row < end; ++row) {
      const auto my = static_cast<int>(std::clamp(mh * static_cast<long long>(row) / h, 0LL, mh - 1));
      float* out = p.row(static_cast<int>(row));
      for (int x = 0; x < w; ++x) {
        const auto mx = static_cast<int>(std::clamp(mw * x / w, 0LL, mw - 1));
        out[x] = clamp01(mask.pixel(mx, my, 0));
      }
    }
  });
  return p;
}

// Bilinear sample of a reduced plane at full-resolution pixel (x, y), the
// plane being `step` times smaller.
float sampleReduced(const Plane& p, int x, int y, float step) {
  const float sx = std::clamp((static_cast<float>(x) + 0.5f) / step - 0.5f, 0.0f, static_cast<float>(p.width - 1));
  const float sy = std::clamp((static_cast<float>(y) + 0.5f) / step - 0.5f, 0.0f, static_cast<float>(p.height - 1));
  const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
  const int x1 = std::min(x0 + 1, p.width - 1), y1 = std::min(y0 + 1, p.height - 1);
  const float tx = sx - static_cast<float>(x0), ty = sy - static_cast<float>(y0);
  const float top = p.at(x0, y0) + tx * (p.at(x1, y0) - p.at(x0, y0));
  const float bottom = p.at(x0, y1) + tx * (p.at(x1, y1) - p.at(x0, y1));
  return top + ty * (bottom - top);
}

struct Controls {
  float blemishAmount = 0, freckleAmount = 0, poreSmoothing = 0, poreBoost = 0, evenSmoothing = 0, evenBoost = 0,
        shineTaming = 0, glow = 0, detailAmount = 0, contourAmount = 0, blemishWeight = 0, freckleWeight = 0;
  long long largeSpots = 0;
  float faceSize = 0;

  bool anyActive() const {
    return blemishAmount != 0 || freckleAmount != 0 || poreSmoothing != 0 || poreBoost != 0 || evenSmoothing != 0 ||
           evenBoost != 0 || shineTaming != 0 || glow != 0 || detailAmount != 0 || contourAmount != 0;
  }
  bool toneActive() const {
    return poreSmoothing > 0 || poreBoost > 0 || evenSmoothing > 0 || evenBoost > 0 || shineTaming > 0 || glow > 0 ||
           detailAmount != 0 || contourAmount != 0;
  }
};

Controls readControls(runtime::EvalContext& ctx) {
  const auto c1 = [](float v) { return std::clamp(v, -1.0f, 1.0f); };
  const float blemishes = c1(floatParam(ctx, "blemishes"));
  const float freckles = c1(floatParam(ctx, "freckles"));
  const float pores = c1(floatParam(ctx, "pores"));
  const float evenness = c1(floatParam(ctx, "evenness"));
  const float detail = c1(floatParam(ctx, "detail"));
  const float contour = c1(floatParam(ctx, "contour"));
  Controls c;
  c.largeSpots = std::get<long long>(ctx.param("largeSpots"));
  const float shine = c1(floatParam(ctx, "shine"));
  const float k = std::clamp(floatParam(ctx, "intensity"), 0.0f, 2.0f);
  c.faceSize = floatParam(ctx, "faceSize");
  c.blemishAmount = std::clamp(-blemishes * k, -2.0f, 1.0f);
  c.freckleAmount = std::clamp(-freckles * k, -2.0f, 1.0f);
  c.poreSmoothing = std::min(std::max(-pores, 0.0f) * k, 1.25f);
  c.poreBoost = std::max(pores, 0.0f) * k;
  c.evenSmoothing = std::min(std::max(evenness, 0.0f) * k, 1.3f);
  c.evenBoost = std::max(-evenness, 0.0f) * k;
  c.shineTaming = std::min(std::max(-shine, 0.0f) * k, 1.5f);
  c.glow = std::max(shine, 0.0f) * k;
  c.detailAmount = detail * k;
  c.contourAmount = contour * k;
  c.blemishWeight = std::min(std::fabs(c.blemishAmount), 1.0f);
  c.freckleWeight = std::min(std::fabs(c.freckleAmount), 1.0f);
  return c;
}

}  // namespace

void retouchSkin(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, SkinRetouchStats* stats) {
  const Controls ctl = readControls(ctx);
  const core::ImageBuffer* src = requireImageInput(ctx, descriptor, 0);
  if (!src) return;
  const core::ImageBuffer* maskIn = imageInput(ctx, 1);
  const core::ImageBuffer* eyesIn = imageInput(ctx, 2);
  if (maskIn && !isUsableImage(*maskIn)) maskIn = nullptr;
  if (eyesIn && !isUsableImage(*eyesIn)) eyesIn = nullptr;
  const int w = src->desc.width;
  const int h = src->desc.height;
  const int channels = src->desc.channels;
  const bool hasColor = channels > 2;
  core::ImageDesc one = src->desc;
  one.channels = 1;

  const auto setCount = [&](long long count) {
    ctx.setOutput(3, core::makeValue<long long>(ctx.types().findById(descriptor.outputs[3].type), count));
  };
  if (!ctl.anyActive() || w < 8 || h < 8) {
    ctx.setOutput(0, core::Value(ctx.input(0)));
    setImageOutput(ctx, descriptor, 1, makeZeroMask(ctx, one));
    setImageOutput(ctx, descriptor, 2, makeZeroMask(ctx, one));
    setCount(0);
    return;
  }

  // What the composition reads. Every other plane, and the plane memory
  // kept for reuse, goes back before the output tiles are taken.
  Plane L;
  Plane P;
  Plane corr[3];
  SpotStage stage;
  ColourInput colour;
  colour.picture = src;
  colour.hasColor = hasColor;
  colour.healWeight = &stage.healWeight;
  colour.owner = &stage.owner;
  colour.kept = &stage.kept;
  CompositionInput comp;
  comp.L = &L;
  comp.P = &P;
  comp.footprint = &stage.footprint;
  float F = 0.0f;
  {
    const PlaneMemoryScope planeMemory;
    // Analysis pass, tile by tile: log-luminance, redness and skin likelihood.
    L = Plane(w, h);
    Plane S(w, h), R(w, h);
    const int across = src->tilesAcross();
    const auto tiles = static_cast<std::size_t>(across) * static_cast<std::size_t>(src->tilesDown());
    ctx.parallelFor(tiles, [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t) {
        const int tx = static_cast<int>(t % static_cast<std::size_t>(across));
        const int ty = static_cast<int>(t / static_cast<std::size_t>(across));
        const float* data = src->tile(tx, ty)->data;
        const int columns = std::min(core::kTileSize, w - tx * core::kTileSize);
        const int rows = std::min(core::kTileSize, h - ty * core::kTileSize);
        for (int v = 0; v < rows; ++v) {
          const int y = ty * core::kTileSize + v;
          for (int u = 0; u < columns; ++u) {
            const int x = tx * core::kTileSize + u;
            const std::size_t i =
                static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
            const float* p = data + tileOffset(u, v, channels);
            if (!hasColor) {
              L.values[i] = flooredLog(p[0]);
              R.values[i] = -L.values[i];
              S.values[i] = maskIn ? 0.0f : 1.0f;
            } else {
              L.values[i] = flooredLog(0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]);
              R.values[i] = 0.6f * (flooredLog(p[0]) - flooredLog(p[1])) - L.values[i];
              S.values[i] = maskIn ? 0.0f : skinLikelihood(p[0], p[1], p[2]);
            }
          }
        }
      }
    });
    if (maskIn) S = sampledMask(ctx, *maskIn, w, h);

    // Face size.
    const int minSide = std::min(w, h);
    float F0 = 0.35f * static_cast<float>(minSide);
    if (ctl.faceSize > 0.0f) {
      F0 = ctl.faceSize * static_cast<float>(w);
    } else if (maskIn) {
      double n = 0.0;
      for (const float v : S.values) n += v > 0.5f ? 1.0 : 0.0;
      if (n > 0.0) F0 = static_cast<float>(1.1 * std::sqrt(n));
    }
    F = std::max(24.0f, std::clamp(F0, 0.04f * static_cast<float>(minSide), 1.5f * static_cast<float>(minSide)));
    const double sigmaMid = std::max(0.0018 * F, 0.7);
    const double sigmaFine = std::max(0.45 * sigmaMid, 0.5);
    const double sigmaHeal = std::max(0.005 * F, 1.5);
    const float rMin = std::max(0.0015f * F, 1.0f);
    const float rMax = std::max(0.012f * F, 2.0f * rMin);

    Plane E;
    if (eyesIn) E = blurred(ctx, sampledMask(ctx, *eyesIn, w, h), 0.02 * F);
    if (!maskIn && hasColor) {
      S = blurred(ctx, S, 0.012 * F);
      for (float& v : S.values) v = smoothstep01((v - 0.3f) / 0.3f);
    }
    if (ctx.isCancelled()) return;

    // Smoothed luminance, and skin whose fine texture is much stronger than
    // usual (hair, eyebrows, lashes) loses its weight.
    Plane Lm = blurred(ctx, L, sigmaMid);
    Plane Lc;
    if (ctl.blemishAmount != 0.0f || ctl.freckleAmount != 0.0f) Lc = blurred(ctx, L, std::max(0.015 * F, 5.0));
    {
      Plane Lf = blurred(ctx, L, sigmaFine);
      int step = static_cast<int>(static_cast<double>(F) * 0.01 * 0.5);
      if (step < 2) step = 1;
      Plane D(w, h);
      for (std::size_t i = 0; i < D.size(); ++i) {
        const float d = L.values[i] - Lf.values[i];
        D.values[i] = d * d;
      }
      Lf = Plane();
      Plane Dd = downsample(ctx, D, step);
      D = Plane();
      blurInPlace(ctx, Dd, std::max(0.01 * F / step, 1.5));
      const Plane Sd = downsample(ctx, S, step);
      float ref = 1e-8f;
      if (Dd.height > 0) {
        const int stride =
            std::max(1, static_cast<int>(std::sqrt(static_cast<double>(Dd.width) * Dd.height / 200000.0)));
        std::vector<float> samples;
        for (int y = 0; y < Dd.height; y += stride) {
          for (int x = 0; x < Dd.width; x += stride) {
            if (Sd.at(x, y) > 0.5f) samples.push_back(Dd.at(x, y));
          }
        }
        if (!samples.empty()) {
          const auto q = samples.begin() + static_cast<std::ptrdiff_t>(3 * samples.size() / 4);
          std::nth_element(samples.begin(), q, samples.end());
          ref = std::max(*q, 1e-8f);
        }
      }
      const auto stepF = static_cast<float>(step);
      ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
          float* s = S.row(static_cast<int>(row));
          for (int x = 0; x < w; ++x) {
            const float e = std::max(sampleReduced(Dd, x, static_cast<int>(row), stepF), 0.0f);
            const float t = (std::sqrt(e / ref) - 2.0f) / 1.4f;
            s[x] *= 1.0f - smoothstep01(t);
          }
        }
      });
    }
    if (ctx.isCancelled()) return;

    stage.picture = src;
    stage.hasColor = hasColor;
    stage.oneChannel = one;
    stage.L = &L;
    stage.R = &R;
    stage.S = &S;
    stage.E = &E;
    stage.Lm = &Lm;
    stage.Lc = &Lc;
    stage.faceSize = F;
    stage.sigmaMid = sigmaMid;
    stage.sigmaHeal = sigmaHeal;
    stage.rMin = rMin;
    stage.rMax = rMax;
    stage.blemishAmount = ctl.blemishAmount;
    stage.freckleAmount = ctl.freckleAmount;
    stage.blemishWeight = ctl.blemishWeight;
    stage.freckleWeight = ctl.freckleWeight;
    stage.largeSpots = ctl.largeSpots;
    if (!runSpotStage(ctx, stage)) return;
    // The eye mask only guides the spot classification.
    E = Plane();
    stage.E = nullptr;
    if (ctx.isCancelled()) return;

    // Tone and texture.
    Plane Q(w, h);
    {
      const Plane Ss = blurred(ctx, S, std::max(0.012 * F, 2.0));
      for (std::size_t i = 0; i < Q.size(); ++i)
        Q.values[i] = S.values[i] * smoothstep01((Ss.values[i] - 0.5f) / 0.45f);
    }
    if (ctl.toneActive()) {
      const Plane A1 = blurred(ctx, L, sigmaFine);
      const Plane A2 = blurred(ctx, L, sigmaMid);
      const Plane A3 = blurred(ctx, L, sigmaHeal);
      const Plane B4 = maskedBlur(ctx, L, S, 0.03 * F);
      Plane B8, B25;
      if (ctl.shineTaming > 0 || ctl.glow > 0 || ctl.evenSmoothing > 0 || ctl.contourAmount != 0) {
        B8 = maskedBlur(ctx, L, S, std::max(0.08 * F, 6.0));
      }
      if (ctl.contourAmount != 0) B25 = maskedBlur(ctx, L, S, std::max(0.25 * F, 12.0));
      Plane band(w, h);
      for (std::size_t i = 0; i < band.size(); ++i) band.values[i] = A1.values[i] - A2.values[i];
      ToneInput tone;
      tone.Q = &Q;
      tone.L = &L;
      tone.A1 = &A1;
      tone.band = &band;
      tone.A2 = &A2;
      tone.A3 = &A3;
      tone.B4 = &B4;
      tone.B8 = &B8;
      tone.B25 = &B25;
      tone.P2 = &stage.footprint;
      tone.poreSmoothing = ctl.poreSmoothing;
      tone.poreSigma = std::max(robustNoiseSigma(band, S, 3), 0.0001f);
      tone.sharpen = std::max(ctl.detailAmount, 0.0f) * 1.1f + ctl.poreBoost * 1.3f;
      tone.soften = -ctl.detailAmount * 0.55f;
      tone.evenSmoothing = ctl.evenSmoothing;
      tone.evenBoost = ctl.evenBoost;
      tone.contourAmount = ctl.contourAmount;
      tone.shineTaming = ctl.shineTaming;
      tone.glow = ctl.glow;
      P = Plane(w, h);
      runToneKernel(ctx, tone, P);
    }
    if (ctx.isCancelled()) return;

    if (hasColor && (ctl.evenSmoothing > 0 || ctl.evenBoost > 0)) {
      const int f = std::max(1, static_cast<int>(std::floor(sigmaMid)));
      const Plane Qd = downsample(ctx, Q, f);
      const double broad = ctl.evenSmoothing > 0 ? std::max(0.08 * F, 6.0) : 0.03 * F;
      const float g = 0.9f * ctl.evenBoost - 0.85f * std::min(ctl.evenSmoothing, 1.0f);
      for (int c = 0; c < 3; ++c) {
        const Plane Td = downsample(ctx, logChromaPlane(ctx, colour, c), f);
        const Plane TA = blurred(ctx, Td, broad / f);
        corr[c] = blurred(ctx, Td, sigmaHeal / f);
        for (std::size_t i = 0; i < corr[c].size(); ++i) {
          const float d = corr[c].values[i] - TA.values[i];
          const float z = d / 0.04f;
          corr[c].values[i] = Qd.values[i] * g * d * std::exp(-(z * z));
        }
        comp.corr[c] = &corr[c];
      }
      comp.colourEvenness = true;
      comp.factor = f;
    }
    // The planes of this block that the spot stage still points at go now.
    stage.R = nullptr;
    stage.S = nullptr;
    stage.Lm = nullptr;
    stage.Lc = nullptr;
  }

  std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor, src->desc);
  std::optional<core::ImageBuffer> spots = makeOutputImage(ctx, descriptor, one);
  std::optional<core::ImageBuffer> changes = makeOutputImage(ctx, descriptor, one);
  if (!out || !spots || !changes) return;
  composeSkinRetouch(ctx, colour, comp, *out, *spots, *changes);
  setImageOutput(ctx, descriptor, 0, std::move(*out));
  setImageOutput(ctx, descriptor, 1, std::move(*spots));
  setImageOutput(ctx, descriptor, 2, std::move(*changes));
  setCount(stage.count);
  if (stats) {
    stats->candidates = stage.candidateCount;
    stats->treated = stage.count;
    stats->faceSize = F;
  }
}

void SkinRetouchNode::evaluate(runtime::EvalContext& ctx) { retouchSkin(ctx, descriptor(), nullptr); }

bool registerSkinRetouchNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.skinretouch";
  d.displayName = "Hautretusche";
  d.category = "Filter";
  d.description =
      "High-End-Hautretusche ohne KI-Modell mit bipolaren Reglern (-1 entfernt/glättet, 0 = Original, +1 betont): "
      "heilt Unreinheiten, dünnt Sommersprossen aus oder verstärkt sie, glättet oder betont Poren und Hauttextur, "
      "gleicht das Hautbild aus (Mikro-Dodge-&-Burn), zähmt Glanz oder lässt die Haut leuchten. Der Reparaturpinsel "
      "passt Helligkeit und Farbe an die Umgebung an.";
  d.version = {0, 5, 0};
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  // Input 2 ("eyes") came with 0.5.0: connections saved before move past it.
  d.portInsertions = {{.major = 0, .minor = 5, .patch = 0, .side = 0, .index = 2}};
  d.inputs = {{"image", types.image.id, false}, {"mask", types.image.id, true}, {"eyes", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false},
               {"spots", types.image.id, false},
               {"changes", types.image.id, false},
               {"count", types.integer.id, false}};
  d.params = {makeSliderParam("blemishes", "Unreinheiten", -0.8),
              makeSliderParam("freckles", "Sommersprossen", -0.3),
              makeSliderParam("pores", "Poren", -0.4),
              makeSliderParam("evenness", "Ebenmäßigkeit", 0.5),
              makeSliderParam("shine", "Glanz", -0.3),
              makeSliderParam("detail", "Detail", 0.0),
              makeSliderParam("intensity", "Intensität", 1.0),
              makeSliderParam("faceSize", "Gesichtsgröße (0 = Auto)", 0.0),
              makeSliderParam("contour", "Konturierung", 0.0),
              {.key = "largeSpots",
               .label = "Große Flecken",
               .kind = runtime::ParamKind::Enum,
               .defaultValue = 0LL,
               .enumLabels = {"Aus", "Klassisch", "KI-Modell"}}};
  for (const char* bipolar : {"blemishes", "freckles", "pores", "evenness", "shine", "detail", "contour"}) {
    for (runtime::ParamSpec& p : d.params) {
      if (p.key == bipolar) p.min = -1.0;
    }
  }
  d.params[6].max = 2.0;
  return registry.registerNode(d, runtime::makeNodeFactory<SkinRetouchNode>(d));
}

}  // namespace velto::nodes::detail
