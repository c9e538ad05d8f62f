// velto.filter.lipretouch: flaky, chapped or sore lips inside a lip mask,
// without a model. Works on a rectangle around the lips in log-luminance and
// per-channel log-chroma, lets four bipolar controls add log-domain
// corrections (flake and contour healing, texture emphasis, evenness, shine,
// contour softening) and multiplies the picture by their exponential.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/messages.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/retouch/retouch_planes.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kTitleMissingMaskDe =
    "Lippenretusche: Es fehlt die Lippenmaske (Eingang „mask“, z. B. Hautmaske → lips). Das Bild bleibt unverändert.";
constexpr std::string_view kTitleMissingMaskEn =
    "Lip retouch: the lip mask is missing (input \"mask\", e.g. skin mask -> lips). The image is left unchanged.";
constexpr std::string_view kEmptyMaskDe =
    "Lippenretusche: Die Lippenmaske ist leer (kein Gesicht erkannt?). Das Bild bleibt unverändert.";
constexpr std::string_view kEmptyMaskEn =
    "Lip retouch: the lip mask is empty (no face detected?). The image is left unchanged.";

// A float parameter limited to [lo, hi]; NaN counts as 0.
float paramIn(runtime::EvalContext& ctx, std::string_view key, float lo, float hi) {
  const auto v = static_cast<float>(std::get<double>(ctx.param(key)));
  if (!(v == v)) return std::clamp(0.0f, lo, hi);
  return std::clamp(v, lo, hi);
}

struct Strengths {
  float heal = 0, addFlakes = 0, evenUp = 0, evenDown = 0, shineUp = 0, shineDown = 0, edgeClean = 0, edgeSoft = 0;
  bool anyActive() const {
    return heal > 0 || addFlakes > 0 || evenUp > 0 || evenDown > 0 || shineUp > 0 || shineDown > 0 ||
           edgeClean > 0 || edgeSoft > 0;
  }
};

Strengths strengthsFrom(float intensity, float flakes, float evenness, float shine, float edge) {
  Strengths s;
  s.heal = std::min(intensity * std::max(0.0f, -flakes), 1.0f);
  s.addFlakes = intensity * std::max(0.0f, flakes);
  s.evenUp = std::min(intensity * std::max(0.0f, evenness), 1.0f);
  s.evenDown = intensity * std::max(0.0f, -evenness);
  s.shineUp = intensity * std::max(0.0f, shine);
  s.shineDown = std::min(intensity * std::max(0.0f, -shine), 1.5f);
  s.edgeClean = std::min(intensity * std::max(0.0f, edge), 1.0f);
  s.edgeSoft = std::min(intensity * std::max(0.0f, -edge), 1.0f);
  return s;
}

// Bounding boxes of a mask's channel 0: of the samples above 0.02 (the
// area) and above 0.5 (the core). Empty boxes have max < min.
struct MaskBoxes {
  int areaMinX = 0, areaMinY = 0, areaMaxX = -1, areaMaxY = -1;
  int coreMinX = 0, coreMinY = 0, coreMaxX = -1, coreMaxY = -1;
  bool coreEmpty() const { return coreMaxX < coreMinX || areaMaxX < areaMinX; }
};

MaskBoxes scanMask(const core::ImageBuffer& mask) {
  MaskBoxes b;
  b.areaMinX = b.coreMinX = mask.desc.width;
  b.areaMinY = b.coreMinY = mask.desc.height;
  for (int y = 0; y < mask.desc.height; ++y) {
    for (int x = 0; x < mask.desc.width; ++x) {
      const float v = mask.pixel(x, y, 0);
      if (v > 0.02f) {
        b.areaMinX = std::min(b.areaMinX, x), b.areaMaxX = std::max(b.areaMaxX, x);
        b.areaMinY = std::min(b.areaMinY, y), b.areaMaxY = std::max(b.areaMaxY, y);
      }
      if (v > 0.5f) {
        b.coreMinX = std::min(b.coreMinX, x), b.coreMaxX = std::max(b.coreMaxX, x);
        b.coreMinY = std::min(b.coreMinY, y), b.coreMaxY = std::max(b.coreMaxY, y);
      }
    }
  }
  return b;
}

// Per-pixel plane arithmetic over planes of one size.
template <class Fn>
void eachSample(std::size_t n, Fn&& fn) {
  for (std::size_t i = 0; i < n; ++i) fn(i);
}

// The planes and scales of one evaluation, over the work rectangle.
struct LipWork {
  explicit LipWork(runtime::EvalContext& context) : ctx(context) {}

  runtime::EvalContext& ctx;
  int w = 0;
  int h = 0;
  std::size_t n = 0;
  float lipSize = 24.0f;
  double sigmaFill = 1.5;
  double sigmaFine = 0.8;
  double sigmaMed = 3.0;
  Strengths st;

  // L and the chroma planes take the healed values once healing is done.
  Plane L, cR, cG, cB, M, inner, band;
  Plane dL, dR, dG, dB;
  // Weights of the clean reference, set by the healing stage.
  Plane keep, keepIn;

  Plane& chroma(int c) { return c == 0 ? cR : (c == 1 ? cG : cB); }
  Plane& delta(int c) { return c == 0 ? dR : (c == 1 ? dG : dB); }
  const Plane& delta(int c) const { return c == 0 ? dR : (c == 1 ? dG : dB); }

  // X x Wt, sample by sample.
  Plane weighted(const Plane& X, const Plane& Wt) const {
    Plane P(w, h);
    eachSample(n, [&](std::size_t i) { P.values[i] = X.values[i] * Wt.values[i]; });
    return P;
  }

  // The mean of X weighted by Wt at scale sigma; the plain blur where the
  // blurred weight is thin (below 0.02), the weighted one from 0.2.
  Plane weightedBlur(const Plane& X, const Plane& Wt, double sigma) {
    Plane result = blurred(ctx, weighted(X, Wt), sigma);
    const Plane Wb = blurred(ctx, Wt, sigma);
    const Plane Xb = blurred(ctx, X, sigma);
    eachSample(n, [&](std::size_t i) {
      const float t = smoothstep01((Wb.values[i] - 0.02f) / 0.18f);
      result.values[i] = t * result.values[i] / std::max(Wb.values[i], 1e-4f) + (1.0f - t) * Xb.values[i];
    });
    return result;
  }

  // Coarse-to-fine fill of src from the pixels Wt marks as good: each finer
  // level replaces the coarser estimate where enough good pixels lie near.
  // The product src x Wt is made again for each scale rather than kept
  // beside the blurs (the same samples each time).
  Plane fillFromWeights(const Plane& src, const Plane& Wt) {
    Plane result = blurred(ctx, src, 9.0 * sigmaFill);
    for (const double s : {3.0 * sigmaFill, sigmaFill}) {
      const Plane Pb = blurred(ctx, weighted(src, Wt), s);
      const Plane Wb = blurred(ctx, Wt, s);
      eachSample(n, [&](std::size_t i) {
        const float t = smoothstep01((Wb.values[i] - 0.05f) / 0.39999998f);
        result.values[i] = result.values[i] * (1.0f - t) + (Pb.values[i] / std::max(Wb.values[i], 1e-4f)) * t;
      });
    }
    return result;
  }

  // The clean reference for src: inside the lip body only clean lip pixels
  // feed it, towards the border clean pixels of the whole rectangle.
  Plane healReference(const Plane& src) {
    const Plane A = fillFromWeights(src, keepIn);
    Plane B = fillFromWeights(src, keep);
    eachSample(n, [&](std::size_t i) {
      const float t = smoothstep01(2.0f * (inner.values[i] - 0.3f));
      B.values[i] = B.values[i] * (1.0f - t) + A.values[i] * t;
    });
    return B;
  }

  // Bright, pale flakes on the lip body and dry fibres on the contour are
  // replaced by a reference filled in from the clean lip around them.
  // Each plane is made in the storage of one whose last use it is, and given
  // back after its own, so that few planes of the rectangle's size live at
  // once; the samples are the same as with a plane for every quantity.
  void healFlakesAndContour() {
    Plane Lb = blurred(ctx, L, sigmaFine);
    // T = Lb - Lm, the fine luminance detail, in Lm's storage.
    Plane T = blurred(ctx, L, sigmaMed);
    eachSample(n, [&](std::size_t i) { T.values[i] = Lb.values[i] - T.values[i]; });
    // F, T plus the redness standing out from the lip around, in Dw's.
    Plane F;
    {
      Plane D(w, h);
      eachSample(n, [&](std::size_t i) { D.values[i] = cR.values[i] - cG.values[i]; });
      const Plane Db = blurred(ctx, D, sigmaFine);
      F = weightedBlur(D, inner, std::max(0.15 * static_cast<double>(lipSize), 8.0));
      D = Plane();
      eachSample(n, [&](std::size_t i) {
        F.values[i] = T.values[i] + 0.6f * inner.values[i] * std::max(0.0f, F.values[i] - Db.values[i]);
      });
    }
    const float sigmaT = robustNoiseSigma(T, inner, 2);
    const float k = (1.35f - 0.5f * std::max(st.heal, st.edgeClean)) * std::max(2.0f * sigmaT, 0.03f);
    const float flakeLo = 0.75f * k, flakeHi = 1.6f * k;
    const float fibreLo = 0.6f * k, fibreHi = 1.2f * k;
    // The flake map in F's storage, the fibre map in T's.
    eachSample(n, [&](std::size_t i) {
      F.values[i] = smoothstep01((F.values[i] - flakeLo) / (flakeHi - flakeLo));
      T.values[i] = smoothstep01((T.values[i] - fibreLo) / (fibreHi - fibreLo));
    });
    Plane wAmt(w, h);
    keep = Plane(w, h);
    keepIn = Plane(w, h);
    {
      const Plane flakeB = blurred(ctx, std::move(F), 2.0 * sigmaFine);
      const Plane fibreB = blurred(ctx, std::move(T), 2.0 * sigmaFine);
      eachSample(n, [&](std::size_t i) {
        wAmt.values[i] = std::max(st.heal * std::min(2.2f * flakeB.values[i], 1.0f) * inner.values[i],
                                  st.edgeClean * std::min(1.8f * fibreB.values[i], 1.0f) * band.values[i]);
        const float spotted = std::min(3.0f * std::max(flakeB.values[i], fibreB.values[i]), 1.0f);
        keep.values[i] = 1.0f - smoothstep01((spotted - 0.1f) / 0.4f);
        keepIn.values[i] = keep.values[i] * inner.values[i];
      });
    }
    {
      const Plane Lheal = healReference(L);
      eachSample(n, [&](std::size_t i) {
        if (wAmt.values[i] > 0.0f) dL.values[i] = -0.9f * wAmt.values[i] * std::max(0.0f, Lb.values[i] - Lheal.values[i]);
      });
    }
    Lb = Plane();
    for (int c = 0; c < 3; ++c) {
      const Plane& cX = chroma(c);
      const Plane CX = healReference(cX);
      Plane& dX = delta(c);
      eachSample(n, [&](std::size_t i) { dX.values[i] = wAmt.values[i] * (CX.values[i] - cX.values[i]); });
      blurInPlace(ctx, dX, 2.0 * sigmaFine);
    }
    keep = Plane();
    keepIn = Plane();
  }

  // The fine lip texture is strengthened, with a soft limit.
  void emphasiseTexture(const Plane& Lh) {
    const Plane Lm = blurred(ctx, Lh, sigmaMed);
    const Plane Lf = blurred(ctx, Lh, 0.6 * sigmaFine);
    eachSample(n, [&](std::size_t i) {
      const float t = Lf.values[i] - Lm.values[i];
      dL.values[i] += 0.7f * st.addFlakes * inner.values[i] * t / (std::fabs(t) / 0.12f + 1.0f);
    });
  }

  // Local colour and brightness deviations, and above all sore red spots,
  // pulled toward the surrounding lip (evenUp) or amplified (evenDown).
  void even(const Plane& Lh, const Plane* ch[3]) {
    const double lip = static_cast<double>(lipSize);
    const double sigmaE = std::max(0.01 * lip, 2.0);
    const double sigmaW = std::max(0.12 * lip, 6.0);
    Plane dev[3];
    for (int c = 0; c < 3; ++c) {
      dev[c] = blurred(ctx, *ch[c], sigmaE);
      const Plane around = weightedBlur(*ch[c], inner, sigmaW);
      eachSample(n, [&](std::size_t i) { dev[c].values[i] -= around.values[i]; });
    }
    Plane Lbe;
    Plane Lw;
    if (st.evenUp > 0) {
      Lbe = blurred(ctx, Lh, sigmaE);
      Lw = weightedBlur(Lh, inner, 0.6 * sigmaW);
    }
    eachSample(n, [&](std::size_t i) {
      const float in = inner.values[i];
      if (!(in > 0.0f)) return;
      if (st.evenUp > 0) {
        const float r = std::max(0.0f, dev[0].values[i] - dev[1].values[i]);
        const float q = std::min(st.evenUp * (0.45f + 0.55f * smoothstep01((r - 0.03f) / 0.07f)) * 1.15f, 1.0f);
        for (int c = 0; c < 3; ++c) delta(c).values[i] += -in * q * dev[c].values[i];
        const float dLum = Lbe.values[i] - Lw.values[i];
        const float z = dLum / 0.15f;
        dL.values[i] += -0.7f * st.evenUp * in * dLum * std::exp(-(z * z));
      } else {
        for (int c = 0; c < 3; ++c) {
          const float d = dev[c].values[i];
          const float z = d / 0.06f;
          delta(c).values[i] += 0.6f * st.evenDown * in * d * std::exp(-(z * z));
        }
      }
    });
  }

  // Moist highlights lifted (shineUp) or damped (shineDown) above a knee.
  void shine(const Plane& Lh) {
    const double lip = static_cast<double>(lipSize);
    const Plane Lsh = blurred(ctx, Lh, std::max(0.008 * lip, 1.5));
    const Plane Lsw = weightedBlur(Lh, inner, std::max(0.05 * lip, 5.0));
    eachSample(n, [&](std::size_t i) {
      const float d = Lsh.values[i] - Lsw.values[i];
      float v = 0.0f;
      if (st.shineUp > 0 && d > 0.01f) {
        const float u = d - 0.01f;
        v = 1.1f * st.shineUp * u * u / (u + 0.02f);
      }
      if (st.shineDown > 0 && d > 0.03f) {
        const float u = d - 0.03f;
        v = v - 0.6f * st.shineDown * u * u / (u + 0.03f);
      }
      dL.values[i] += inner.values[i] * v;
    });
  }

  // The lip border blurred in luminance and chroma.
  void softenContour(const Plane& Lh, const Plane* ch[3]) {
    {
      const Plane b = blurred(ctx, Lh, sigmaFill);
      eachSample(n, [&](std::size_t i) {
        dL.values[i] += 0.8f * st.edgeSoft * band.values[i] * (b.values[i] - Lh.values[i]);
      });
    }
    for (int c = 0; c < 3; ++c) {
      const Plane b = blurred(ctx, *ch[c], sigmaFill);
      Plane& dX = delta(c);
      eachSample(n, [&](std::size_t i) {
        dX.values[i] += 0.8f * st.edgeSoft * band.values[i] * (b.values[i] - ch[c]->values[i]);
      });
    }
  }
};

class LipRetouchNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const float intensity = paramIn(ctx, "intensity", 0.0f, 2.0f);
    const float flakes = paramIn(ctx, "flakes", -1.0f, 1.0f);
    const float evenness = paramIn(ctx, "evenness", -1.0f, 1.0f);
    const float shine = paramIn(ctx, "shine", -1.0f, 1.0f);
    const float edge = paramIn(ctx, "edge", -1.0f, 1.0f);
    const Strengths st = strengthsFrom(intensity, flakes, evenness, shine, edge);

    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int W = src->desc.width;
    const int H = src->desc.height;
    if (!st.anyActive() || W < 16 || H < 16 || src->desc.channels < 3) {
      emitUnchanged(ctx, *src);
      return;
    }
    const core::ImageBuffer* mask = imageInput(ctx, 1);
    if (!mask || !isUsableImage(*mask)) {
      ctx.addWarning(core::localizedMessage(kTitleMissingMaskDe, kTitleMissingMaskEn));
      emitUnchanged(ctx, *src);
      return;
    }
    const MaskBoxes boxes = scanMask(*mask);
    if (boxes.coreEmpty()) {
      ctx.addWarning(core::localizedMessage(kEmptyMaskDe, kEmptyMaskEn));
      emitUnchanged(ctx, *src);
      return;
    }

    // Lip size and the rectangle worked on: the lip boxes scaled to the
    // picture, with a margin that grows with the lips.
    const int mw = mask->desc.width;
    const int mh = mask->desc.height;
    const double sx = static_cast<double>(W) / mw;
    const double sy = static_cast<double>(H) / mh;
    float lipSize = static_cast<float>(std::max(sx * (boxes.coreMaxX - boxes.coreMinX + 1),
                                                sy * (boxes.coreMaxY - boxes.coreMinY + 1)));
    lipSize = std::max(lipSize, 24.0f);
    const int pad = static_cast<int>(lipSize * 0.2f) + 12;
    const int x0 = std::max(0, static_cast<int>(sx * boxes.areaMinX) - pad);
    const int y0 = std::max(0, static_cast<int>(sy * boxes.areaMinY) - pad);
    const int x1 = std::min(W - 1, static_cast<int>(sx * (boxes.areaMaxX + 1)) + pad);
    const int y1 = std::min(H - 1, static_cast<int>(sy * (boxes.areaMaxY + 1)) + pad);

    // The log corrections the output is made from. Every other plane, and
    // the plane memory kept for reuse, goes back before the output tiles
    // are taken.
    Plane dL;
    Plane dC[3];
    {
      const PlaneMemoryScope planeMemory;
      LipWork work(ctx);
      work.w = x1 - x0 + 1;
      work.h = y1 - y0 + 1;
      work.n = static_cast<std::size_t>(work.w) * static_cast<std::size_t>(work.h);
      work.lipSize = lipSize;
      work.st = st;
      if (!correct(ctx, *src, *mask, work, x0, y0)) return;
      dL = std::move(work.dL);
      for (int c = 0; c < 3; ++c) dC[c] = std::move(work.delta(c));
    }
    compose(ctx, *src, dL, dC, x0, y0, x1, y1);
  }

 private:
  // The work planes of the rectangle at (x0, y0) of `work`'s size, and the
  // corrections of every active stage; false when cancelled.
  static bool correct(runtime::EvalContext& ctx, const core::ImageBuffer& src, const core::ImageBuffer& mask,
                      LipWork& work, int x0, int y0) {
    const int W = src.desc.width;
    const int H = src.desc.height;
    const int mw = mask.desc.width;
    const int mh = mask.desc.height;
    const Strengths& st = work.st;
    const int w = work.w;
    const int h = work.h;
    for (Plane* p : {&work.L, &work.cR, &work.cG, &work.cB, &work.M}) *p = Plane(w, h);

    ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
      for (std::size_t row = begin; row < end; ++row) {
        const int y = y0 + static_cast<int>(row);
        const auto my = static_cast<int>(std::clamp<std::int64_t>(static_cast<std::int64_t>(mh) * y / H, 0, mh - 1));
        for (int x = x0; x < x0 + w; ++x) {
          const std::size_t i = row * static_cast<std::size_t>(w) + static_cast<std::size_t>(x - x0);
          const float r = src.pixel(x, y, 0);
          const float g = src.pixel(x, y, 1);
          const float b = src.pixel(x, y, 2);
          const float lum = flooredLog(0.2126f * r + 0.7152f * g + 0.0722f * b);
          work.L.values[i] = lum;
          work.cR.values[i] = flooredLog(r) - lum;
          work.cG.values[i] = flooredLog(g) - lum;
          work.cB.values[i] = flooredLog(b) - lum;
          const auto mx =
              static_cast<int>(std::clamp<std::int64_t>(static_cast<std::int64_t>(mw) * x / W, 0, mw - 1));
          work.M.values[i] = clamp01(mask.pixel(mx, my, 0));
        }
      }
    });

    const double lip = static_cast<double>(work.lipSize);
    work.sigmaFill = std::max(0.01 * lip, 1.5);
    const double sigmaInner = std::max(0.01 * lip, 1.2);
    const double sigmaBand = std::max(0.025 * lip, 1.5);
    work.sigmaFine = std::max(0.0025 * lip, 0.8);
    work.sigmaMed = std::max(0.018 * lip, 3.0);

    // The lip body and the border band, one blur of the mask at a time; the
    // mask is not read after them.
    work.inner = blurred(ctx, work.M, sigmaInner);
    eachSample(work.n, [&](std::size_t i) {
      work.inner.values[i] = work.M.values[i] * smoothstep01((work.inner.values[i] - 0.35f) / 0.54999995f);
    });
    work.band = blurred(ctx, std::move(work.M), sigmaBand);
    eachSample(work.n, [&](std::size_t i) {
      work.band.values[i] = 1.0f - smoothstep01((std::fabs(work.band.values[i] - 0.5f) - 0.08f) / 0.33999997f);
    });
    if (ctx.isCancelled()) return false;

    for (Plane* p : {&work.dL, &work.dR, &work.dG, &work.dB}) *p = Plane(w, h);
    if (st.heal > 0 || st.edgeClean > 0) work.healFlakesAndContour();
    if (ctx.isCancelled()) return false;

    // The healed planes the later stages read, in the storage of the planes
    // they heal (not read again); the stages keep adding into the
    // accumulators without updating these.
    eachSample(work.n, [&](std::size_t i) {
      work.L.values[i] = work.L.values[i] + work.dL.values[i];
      for (int c = 0; c < 3; ++c) work.chroma(c).values[i] = work.chroma(c).values[i] + work.delta(c).values[i];
    });
    const Plane& Lh = work.L;
    const Plane* chp[3] = {&work.cR, &work.cG, &work.cB};
    if (st.addFlakes > 0) work.emphasiseTexture(Lh);
    if (st.evenUp > 0 || st.evenDown > 0) work.even(Lh, chp);
    if (st.shineUp > 0 || st.shineDown > 0) work.shine(Lh);
    if (st.edgeSoft > 0) work.softenContour(Lh, chp);
    return !ctx.isCancelled();
  }

  // Output 0 the very input value, output 1 an all-zero change map.
  void emitUnchanged(runtime::EvalContext& ctx, const core::ImageBuffer& src) {
    ctx.setOutput(0, core::Value(ctx.input(0)));
    core::ImageDesc one = src.desc;
    one.channels = 1;
    std::optional<core::ImageBuffer> changes = makeOutputImage(ctx, descriptor(), one);
    if (!changes) return;
    setImageOutput(ctx, descriptor(), 1, std::move(*changes));
  }

  // The input with every channel of the rectangle multiplied by
  // exp(dL + dX), clamped to ±2; tiles outside the rectangle stay shared.
  // The planes cover the rectangle.
  void compose(runtime::EvalContext& ctx, const core::ImageBuffer& src, const Plane& dL, const Plane (&dC)[3], int x0,
               int y0, int x1, int y1) {
    core::ImageBuffer out = src;
    core::ImageDesc one = src.desc;
    one.channels = 1;
    std::optional<core::ImageBuffer> changes = makeOutputImage(ctx, descriptor(), one);
    if (!changes) return;
    const int channels = src.desc.channels;
    const int tx0 = x0 / core::kTileSize, tx1 = x1 / core::kTileSize;
    const int ty0 = y0 / core::kTileSize, ty1 = y1 / core::kTileSize;
    const int ntx = tx1 - tx0 + 1;
    const auto count = static_cast<std::size_t>(ntx) * static_cast<std::size_t>(ty1 - ty0 + 1);
    // Tiles are made writable on this thread: copying a shared tile takes one
    // from the pool.
    std::vector<float*> outTiles(count);
    std::vector<float*> changeTiles(count);
    for (std::size_t k = 0; k < count; ++k) {
      const int tx = tx0 + static_cast<int>(k % static_cast<std::size_t>(ntx));
      const int ty = ty0 + static_cast<int>(k / static_cast<std::size_t>(ntx));
      outTiles[k] = out.mutableTile(tx, ty)->mutableData();
      changeTiles[k] = changes->mutableTile(tx, ty)->mutableData();
    }
    ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const int tx = tx0 + static_cast<int>(k % static_cast<std::size_t>(ntx));
        const int ty = ty0 + static_cast<int>(k / static_cast<std::size_t>(ntx));
        const int px0 = std::max(x0, tx * core::kTileSize);
        const int px1 = std::min(x1, tx * core::kTileSize + core::kTileSize - 1);
        const int py0 = std::max(y0, ty * core::kTileSize);
        const int py1 = std::min(y1, ty * core::kTileSize + core::kTileSize - 1);
        const float* in = src.tile(tx, ty)->data;
        for (int y = py0; y <= py1; ++y) {
          for (int x = px0; x <= px1; ++x) {
            const std::size_t i =
                static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(dL.width) + static_cast<std::size_t>(x - x0);
            const std::size_t o = tileOffset(x % core::kTileSize, y % core::kTileSize, channels);
            float change = 0.0f;
            for (int c = 0; c < 3; ++c) {
              float d = dL.values[i] + dC[c].values[i];
              d = d > -2.0f ? (d < 2.0f ? d : 2.0f) : -2.0f;
              const float v = in[o + static_cast<std::size_t>(c)];
              outTiles[k][o + static_cast<std::size_t>(c)] = v > 0.0f ? v * std::exp(d) : v;
              change = std::max(change, std::fabs(d));
            }
            changeTiles[k][tileOffset(x % core::kTileSize, y % core::kTileSize, 1)] = std::min(change / 0.1f, 1.0f);
          }
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(out));
    setImageOutput(ctx, descriptor(), 1, std::move(*changes));
  }
};

}  // namespace

bool registerLipRetouchNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.lipretouch";
  d.displayName = "Lippenretusche";
  d.category = "Filter";
  d.description =
      "Retusche für schuppige, rissige oder wunde Lippen mit bipolaren Reglern (0 = Original, rechts = mehr von dem, "
      "was der Name sagt): Schüppchen und trockene Fasern heilen, Lippenfarbe und wunde rote Stellen angleichen, "
      "feuchten Glanz setzen, Kontur säubern. Natürliche Lippenfalten bleiben. Braucht die Lippenmaske (Hautmaske → "
      "lips).";
  d.version = {0, 1, 0};
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  d.inputs = {{"image", types.image.id, false}, {"mask", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false}, {"changes", types.image.id, false}};
  d.params = {makeSliderParam("flakes", "Schüppchen", -0.6), makeSliderParam("evenness", "Ebenmäßigkeit", 0.5),
              makeSliderParam("shine", "Glanz", 0.0), makeSliderParam("edge", "Kontur säubern", 0.4),
              makeSliderParam("intensity", "Intensität", 1.0)};
  for (int i = 0; i < 4; ++i) d.params[static_cast<std::size_t>(i)].min = -1.0;
  d.params[4].max = 2.0;
  return registry.registerNode(d, runtime::makeNodeFactory<LipRetouchNode>(d));
}

}  // namespace velto::nodes::detail
