#include "nodes/ai_masks/hair_compose.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "nodes/ai_masks/hair_helpers.h"
#include "nodes/ai_masks/hair_lookup.h"
#include "nodes/mask/guided_refine.h"

namespace velto::nodes::detail::hair_detail {

namespace {

int nearest(double v) { return static_cast<int>(std::lround(v)); }

// max(2, nearest(0.75 · max(W ÷ w, H ÷ h))): the refinement radius for a mask
// of w × h brought to the image.
int refineRadius(int W, int H, int w, int h) {
  const double ratio = std::max(static_cast<double>(W) / std::max(w, 1), static_cast<double>(H) / std::max(h, 1));
  return std::max(2, nearest(std::min(0.75 * ratio, 1e6)));
}

// value ÷ (1 − background), limited to [0, 1]; 0 where no person is.
Plane shareOfPerson(const Plane& value, const Plane& background) {
  Plane out = matte_detail::filledPlane(background.width, background.height, 0.0f);
  for (std::size_t i = 0; i < out.values.size(); ++i) {
    const float d = 1.0f - background.values[i];
    out.values[i] = d > 0.000001f ? clamp01(value.values[i] / d) : 0.0f;
  }
  return out;
}

// Runs body(tile index, tile column, row, first pixel x, y, columns, rows)
// over the tiles of a W × H image, one task per tile.
template <class Body>
void forEachTile(runtime::EvalContext& ctx, int W, int H, const Body& body) {
  const int across = (W + core::kTileSize - 1) / core::kTileSize;
  const int down = (H + core::kTileSize - 1) / core::kTileSize;
  ctx.parallelFor(static_cast<std::size_t>(across) * static_cast<std::size_t>(down),
                  [&](std::size_t begin, std::size_t end) {
                    for (std::size_t t = begin; t < end; ++t) {
                      const int tx = static_cast<int>(t % static_cast<std::size_t>(across));
                      const int ty = static_cast<int>(t / static_cast<std::size_t>(across));
                      const int x0 = tx * core::kTileSize;
                      const int y0 = ty * core::kTileSize;
                      body(t, tx, ty, x0, y0, std::min(core::kTileSize, W - x0), std::min(core::kTileSize, H - y0));
                    }
                  });
}

inline void writeGrey(float* to, float v) {
  to[0] = v;
  to[1] = v;
  to[2] = v;
  to[3] = 1.0f;
}

}  // namespace

void writeHairMask(runtime::EvalContext& ctx, const core::ImageBuffer& person, const core::ImageBuffer& hair,
                   core::ImageBuffer& out) {
  const std::vector<float*> tiles = writableTiles(out);
  forEachTile(ctx, out.desc.width, out.desc.height, [&](std::size_t t, int tx, int ty, int, int, int columns, int rows) {
    const float* a = person.tile(tx, ty)->data;
    const float* b = hair.tile(tx, ty)->data;
    float* to = tiles[t];
    for (int r = 0; r < rows; ++r) {
      const std::size_t base = static_cast<std::size_t>(r) * core::kTileSize * 4;
      for (std::size_t k = 0; k < static_cast<std::size_t>(columns) * 4; k += 4) {
        writeGrey(to + base + k, snapMask(clamp01(a[base + k]) * clamp01(b[base + k])));
      }
    }
  });
}

void writeRestMasks(runtime::EvalContext& ctx, const core::ImageBuffer& person, const core::ImageBuffer& hair,
                    const core::ImageBuffer& composed, const Plane& face, const Plane& body, const Plane& clothes,
                    core::ImageBuffer& faceOut, core::ImageBuffer& bodyOut, core::ImageBuffer& clothesOut) {
  const int W = composed.desc.width;
  const int H = composed.desc.height;
  const Taps columnsF = samplerTaps(W, face.width);
  const Taps rowsF = samplerTaps(H, face.height);
  const Taps columnsB = samplerTaps(W, body.width);
  const Taps rowsB = samplerTaps(H, body.height);
  const Taps columnsC = samplerTaps(W, clothes.width);
  const Taps rowsC = samplerTaps(H, clothes.height);
  const std::vector<float*> faceTiles = writableTiles(faceOut);
  const std::vector<float*> bodyTiles = writableTiles(bodyOut);
  const std::vector<float*> clothesTiles = writableTiles(clothesOut);
  forEachTile(ctx, W, H, [&](std::size_t t, int tx, int ty, int x0, int y0, int columns, int rows) {
    const float* pa = person.tile(tx, ty)->data;
    const float* pb = hair.tile(tx, ty)->data;
    const float* pc = composed.tile(tx, ty)->data;
    for (int r = 0; r < rows; ++r) {
      const RowLookup f(face, rowsF, y0 + r);
      const RowLookup k(body, rowsB, y0 + r);
      const RowLookup g(clothes, rowsC, y0 + r);
      const std::size_t base = static_cast<std::size_t>(r) * core::kTileSize;
      for (std::size_t i = 0; i < static_cast<std::size_t>(columns); ++i) {
        const std::size_t at = (base + i) * 4;
        const float a = clamp01(pa[at]);
        const float b = clamp01(pb[at]);
        const float m = snapMask(a * b);
        const float c = pc[at];
        const float rest = c == m ? a * (1.0f - b) : std::max(a - c, 0.0f);
        float fv = 0.0f;
        float kv = 0.0f;
        float gv = 0.0f;
        if (rest > 0.0f) {
          const std::size_t x = static_cast<std::size_t>(x0) + i;
          fv = snapMask(rest * f.at(columnsF, x));
          kv = snapMask(rest * k.at(columnsB, x));
          gv = snapMask(rest * g.at(columnsC, x));
        }
        writeGrey(faceTiles[t] + at, fv);
        writeGrey(bodyTiles[t] + at, kv);
        writeGrey(clothesTiles[t] + at, gv);
      }
    }
  });
}

ComposeResult composeMasks(runtime::EvalContext& ctx, const core::ImageBuffer& image, const ClassGrid& grid,
                           const Plane* hairPlane, const Plane* personPlane, const ComposeParams& params) {
  ComposeResult result;
  const int W = image.desc.width;
  const int H = image.desc.height;
  const int Gw = grid.background.width;
  const int Gh = grid.background.height;
  const std::size_t count = grid.background.values.size();

  // Person, hair share, confidences and the shares of the other classes.
  Plane P = matte_detail::filledPlane(Gw, Gh, 0.0f);
  for (std::size_t i = 0; i < count; ++i) P.values[i] = clamp01(1.0f - grid.background.values[i]);
  Plane Hf;
  Plane Ff;
  Plane Bf;
  Plane Cf;
  {
    const bool useHairPlane =
        hairPlane != nullptr && hairPlane->wellFormed() && hairPlane->width == Gw && hairPlane->height == Gh;
    const Plane Hs = useHairPlane ? *hairPlane : shareOfPerson(grid.hair, grid.background);
    Plane Wp = P;
    Plane Ws = P;
    Plane F = P;
    Plane B = P;
    Plane C = P;
    for (std::size_t i = 0; i < count; ++i) {
      Wp.values[i] = smooth(0.05f, 0.5f, P.values[i]);
      const float S =
          grid.faceSkin.values[i] + grid.bodySkin.values[i] + grid.clothes.values[i] + grid.others.values[i];
      const bool some = S > 0.000001f;
      F.values[i] = some ? clamp01(grid.faceSkin.values[i] / S) : 0.0f;
      B.values[i] = some ? clamp01(grid.bodySkin.values[i] / S) : 0.0f;
      C.values[i] = some ? clamp01(grid.clothes.values[i] / S) : 0.0f;
      Ws.values[i] = smooth(0.02f, 0.3f, S);
    }
    Hf = fillFromConfident(Hs, Wp);
    Ff = fillFromConfident(F, Ws);
    Bf = fillFromConfident(B, Ws);
    Cf = fillFromConfident(C, Ws);
  }
  const auto epsilon =
      static_cast<float>(std::pow(10.0, -4.0 * static_cast<double>(clamp01(params.edgeContrast)) - 1.0));

  // Person refinement along the image's edges.
  const bool usePersonPlane = params.fineEdges && personPlane != nullptr && personPlane->wellFormed();
  const Plane& M = usePersonPlane ? *personPlane : P;
  GuidedRefineParams personParams;
  personParams.radius = refineRadius(W, H, M.width, M.height);
  personParams.epsilon = epsilon;
  personParams.smooth = 0;
  personParams.shift = 0;
  personParams.decontaminate = false;
  personParams.detail = !params.fineEdges ? 0.0f : (usePersonPlane ? 0.5f : 1.0f);
  personParams.strandSoftness = params.fineEdges ? params.strandSoftness : 0.0f;
  GuidedRefineResult person = refineMaskGuided(ctx, image, planeToImage(M, ctx.bufferPool()), personParams);
  if (person.cancelled || ctx.isCancelled()) {
    result.cancelled = true;
    return result;
  }

  // Hair refinement at a long side of at most 2048.
  GuidedRefineResult hair;
  {
    const int L = std::max(W, H);
    const int Lc = std::min(L, 2048);
    const int hw = std::max(1, static_cast<int>(static_cast<long long>(Lc) * W / L));
    const int hh = std::max(1, static_cast<int>(static_cast<long long>(Lc) * H / L));
    Plane Hr = matte_detail::resizePlane(Hf, hw, hh);
    for (float& v : Hr.values) v = smooth(0.38f, 0.62f, v);
    GuidedRefineParams hairParams;
    hairParams.radius = refineRadius(W, H, Gw, Gh);
    hairParams.epsilon = epsilon;
    hairParams.smooth = 0;
    hairParams.shift = 0;
    hairParams.decontaminate = false;
    hairParams.detail = 0.0f;
    hairParams.strandSoftness = 0.0f;
    hair = refineMaskGuided(ctx, image, planeToImage(Hr, ctx.bufferPool()), hairParams);
  }
  if (hair.cancelled || ctx.isCancelled()) {
    result.cancelled = true;
    return result;
  }

  if (params.fineEdges && params.separateSkin) {
    const int band = std::max(8, nearest(0.02 * static_cast<double>(std::max(W, H))));
    const Plane Fs = shareOfPerson(grid.faceSkin, grid.background);
    const Plane Hc = shareOfPerson(grid.hair, grid.background);
    if (!matteAgainstSkin(ctx, image, person.mask, hair.mask, Fs, Hc, band, params.strandSoftness)) {
      result.cancelled = true;
      return result;
    }
  }

  const core::ImageDesc desc = [&] {
    core::ImageDesc d;
    d.width = W;
    d.height = H;
    d.channels = 4;
    return d;
  }();
  result.hair = core::ImageBuffer(desc, ctx.bufferPool());
  result.faceSkin = core::ImageBuffer(desc, ctx.bufferPool());
  result.bodySkin = core::ImageBuffer(desc, ctx.bufferPool());
  result.clothes = core::ImageBuffer(desc, ctx.bufferPool());

  writeHairMask(ctx, person.mask, hair.mask, result.hair);

  if (params.fineEdges && params.matting.maxWorkSize >= 1 && params.matting.tileFn) {
    Plane K = matte_detail::filledPlane(grid.faceSkin.width, grid.faceSkin.height, 0.0f);
    for (std::size_t i = 0; i < K.values.size() && i < grid.bodySkin.values.size(); ++i) {
      K.values[i] = clamp01(grid.faceSkin.values[i] + grid.bodySkin.values[i]);
    }
    if (!matteHairBand(ctx, image, result.hair, grid.hair, grid.faceSkin, params.strandSoftness, params.matting,
                       result.matting, &K)) {
      result.cancelled = true;
      return result;
    }
  }

  writeRestMasks(ctx, person.mask, hair.mask, result.hair, Ff, Bf, Cf, result.faceSkin, result.bodySkin,
                 result.clothes);
  if (ctx.isCancelled()) result.cancelled = true;
  return result;
}

}  // namespace velto::nodes::detail::hair_detail
