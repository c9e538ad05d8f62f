/*
 * Rebuilds the uncertain border of a hair mask from matted tiles. matteHairBand brings mask and
 * planes to one working size, marks certain hair, certain background and the band between them in
 * a trimap, and lets runMattingTiles estimate alpha in the band. After optional speckle removal
 * and strand softening, writeBandBack resamples the result into the tiles of the mask. The mask is
 * written in that last step alone, so an earlier return leaves it as it was. The working planes
 * are indexed in parallel and must keep equal sizes. The remaining functions reduce, fill and
 * average colour planes.
 */
#include "nodes/ai_masks/hair_band_matting.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <utility>

#include "core/color/srgb_transfer.h"
#include "core/tile_loop.h"
#include "nodes/common/image_node.h"
#include "nodes/ai_masks/hair_helpers.h"
#include "nodes/ai_masks/hair_lanes.h"
#include "nodes/ai_masks/hair_lookup.h"
#include "nodes/filter/min_max_filter.h"
#include "nodes/mask/guided_refine.h"
#include "vision/vision_request.h"

namespace velto::nodes::detail::hair_detail {

namespace {

int nearest(double v) { return static_cast<int>(std::lround(v)); }

const std::array<std::pair<float, float>, 8>& directions() {
  // Eight unit vectors 22.5 degrees apart cover half a turn. A segment centred on a pixel is the
  // same in the opposite direction, so the other half would add nothing.
  static const std::array<std::pair<float, float>, 8> table = [] {
    std::array<std::pair<float, float>, 8> t{};
    for (int k = 0; k < 8; ++k) {
      const double a = k * std::numbers::pi / 8.0;
      t[static_cast<std::size_t>(k)] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    }
    return t;
  }();
  return table;
}

}  // namespace

// The inner clamp limits the input, the outer one removes what rounding in the encoding may add
// beyond 1.
float encodeSrgb(float v) noexcept { return clamp01(encodeSrgbMirrored(clamp01(v))); }

Plane downsampleChannel(runtime::EvalContext& ctx, const core::ImageBuffer& image, int channel, int width,
                        int height) {
  Plane out = matte_detail::filledPlane(width, height, 0.0f);
  if (out.values.empty() || !vision::isUsableVisionImage(image)) return out;
  const std::int64_t W = image.desc.width;
  const std::int64_t H = image.desc.height;
  // A channel past the end reads the last one, so a one-channel image yields three equal planes
  // when asked for channels 0 to 2.
  const int c = std::clamp(channel, 0, image.desc.channels - 1);
  std::vector<std::int64_t> xa(static_cast<std::size_t>(width));
  std::vector<std::int64_t> xb(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) {
    // Box edges in 64-bit integers: 10 source pixels over 4 outputs give 0-2, 2-5, 5-7 and 7-10.
    // Neighbours share an edge, so a reduction counts each source pixel once.
    xa[static_cast<std::size_t>(x)] = x * W / width;
    // When the output is larger than the source, both edges can coincide; the box then still gets
    // one pixel, which keeps the area below above zero.
    xb[static_cast<std::size_t>(x)] = std::max((x + 1) * W / width, xa[static_cast<std::size_t>(x)] + 1);
  }
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    // Source rows are first summed per column, then the columns per box. The buffer belongs to one
    // range of rows, so parallel ranges do not share it.
    std::vector<double> columns(static_cast<std::size_t>(W));
    for (std::size_t yy = begin; yy < end; ++yy) {
      const auto y = static_cast<std::int64_t>(yy);
      const std::int64_t ya = y * H / height;
      const std::int64_t yb = std::max((y + 1) * H / height, ya + 1);
      std::fill(columns.begin(), columns.end(), 0.0);
      for (std::int64_t sy = ya; sy < yb; ++sy) {
        for (std::int64_t sx = 0; sx < W; ++sx) {
          columns[static_cast<std::size_t>(sx)] += image.pixel(static_cast<int>(sx), static_cast<int>(sy), c);
        }
      }
      float* to = out.values.data() + yy * static_cast<std::size_t>(width);
      for (int x = 0; x < width; ++x) {
        double s = 0.0;
        for (std::int64_t sx = xa[static_cast<std::size_t>(x)]; sx < xb[static_cast<std::size_t>(x)]; ++sx) {
          s += columns[static_cast<std::size_t>(sx)];
        }
        const double area = static_cast<double>((xb[static_cast<std::size_t>(x)] - xa[static_cast<std::size_t>(x)]) *
                                                 (yb - ya));
        to[x] = static_cast<float>(s / area);
      }
    }
  });
  return out;
}

// Tells strands from blobs by comparing the mean alpha along a short segment with the means of two
// parallel segments beside it, in eight directions. The strongest difference decides how much
// alpha survives.
void suppressSkinSpeckle(runtime::EvalContext& ctx, Plane& alpha, const Plane& trimap, const Plane& skin, int radius) {
  const int w = alpha.width;
  const int h = alpha.height;
  if (!alpha.wellFormed() || trimap.values.size() != alpha.values.size() || skin.values.size() != alpha.values.size()) {
    return;
  }
  // Half length and side distance of the segments: radius 3 gives lh = 5, thus 11 samples, with
  // the sides 2 pixels away.
  const int lh = (3 * radius + 1) / 2;
  const int d = (radius + 1) / 2;
  // Reads go to this copy while alpha is overwritten, so the result depends neither on the order
  // of pixels nor on how rows are split among threads.
  const Plane a0 = alpha;
  const auto& dirs = directions();
  auto sample = [&](float fx, float fy) {
    const int x = std::clamp(static_cast<int>(std::lround(fx)), 0, w - 1);
    const int y = std::clamp(static_cast<int>(std::lround(fy)), 0, h - 1);
    return a0.at(x, y);
  };
  ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
    for (std::size_t yy = begin; yy < end; ++yy) {
      const int y = static_cast<int>(yy);
      for (int x = 0; x < w; ++x) {
        const std::size_t p = yy * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
        // The exact comparison works because matteHairBand writes the literal 0.5 into the trimap
        // and 0.5 has an exact float value.
        if (trimap.values[p] != 0.5f) continue;
        const float wk = smooth(0.3f, 0.6f, skin.values[p]);
        if (!(wk > 0.0f)) continue;
        const float a = a0.values[p];
        // Zero alpha has nothing to lose, and 0.7 or more counts as hair and is kept even on skin.
        if (!(a > 0.0f && a < 0.7f)) continue;
        float ridge = 0.0f;
        for (const auto& [c, s] : dirs) {
          float centre = 0.0f;
          float side1 = 0.0f;
          float side2 = 0.0f;
          for (int m = -lh; m <= lh; ++m) {
            const float px = static_cast<float>(x) + c * static_cast<float>(m);
            const float py = static_cast<float>(y) + s * static_cast<float>(m);
            centre += sample(px, py);
            side1 += sample(px - s * static_cast<float>(d), py + c * static_cast<float>(d));
            side2 += sample(px + s * static_cast<float>(d), py - c * static_cast<float>(d));
          }
          // A strand of 0.4 between empty sides gives 0.4, an even blob gives 0, and a straight
          // edge with one side filled gives 0.4 - 0.2 = 0.2.
          const float resp = (centre - 0.5f * (side1 + side2)) / static_cast<float>(2 * lh + 1);
          ridge = std::max(ridge, resp);
        }
        // The loss is a product of three weights: skin, weak alpha and missing line response. If
        // one of them is 0 the alpha stays unchanged; only with all three at 1 does it drop to 0.
        alpha.values[p] =
            a * (1.0f - wk * (1.0f - smooth(0.3f, 0.7f, a)) * (1.0f - smooth(0.025f, 0.08f, ridge)));
      }
    }
  });
}

void writeBandBack(runtime::EvalContext& ctx, core::ImageBuffer& hairMask, const Plane& band, const Plane& sure,
                   const Plane& alpha, const Plane& protect) {
  const int W = hairMask.desc.width;
  const int H = hairMask.desc.height;
  const bool sameSize = band.width == W && band.height == H;
  // Working samples per mask pixel: a 4096 wide band under a 6000 wide mask gives about 0.68.
  const float sx = static_cast<float>(band.width) / static_cast<float>(W);
  const float sy = static_cast<float>(band.height) / static_cast<float>(H);
  const Taps columns = sameSize ? scaledTaps(W, 1.0f, W, true) : scaledTaps(W, sx, band.width, false);
  const Taps rows = sameSize ? scaledTaps(H, 1.0f, H, true) : scaledTaps(H, sy, band.height, false);
  // Without a protect plane a single zero sample takes its place, so the loop below needs no
  // second path. It must outlive the reference taken next.
  const Plane none = matte_detail::filledPlane(1, 1, 0.0f);
  const Plane& guard = protect.wellFormed() ? protect : none;
  const Taps guardColumns = samplerTaps(W, guard.width);
  const Taps guardRows = samplerTaps(H, guard.height);
  const std::vector<float*> tiles = writableTiles(hairMask);
  const int across = hairMask.tilesAcross();
  ctx.parallelFor(tiles.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      const int x0 = static_cast<int>(t % static_cast<std::size_t>(across)) * core::kTileSize;
      const int y0 = static_cast<int>(t / static_cast<std::size_t>(across)) * core::kTileSize;
      // Tiles at the right and bottom edge are used in part, but the row stride below stays a full
      // tile of four channels.
      const auto count = static_cast<std::size_t>(std::min(core::kTileSize, W - x0));
      const int rowCount = std::min(core::kTileSize, H - y0);
      BlendedRows<3> planes({&band, &sure, &alpha}, columns, static_cast<std::size_t>(x0), count);
      BlendedRows<1> guards({&guard}, guardColumns, static_cast<std::size_t>(x0), count);
      float u[core::kTileSize];
      float fv[core::kTileSize];
      float a[core::kTileSize];
      float g[core::kTileSize];
      for (int r = 0; r < rowCount; ++r) {
        planes.select(rows, y0 + r);
        guards.select(guardRows, y0 + r);
        float* __restrict px = tiles[t] + static_cast<std::size_t>(r) * core::kTileSize * 4;
        // First pixel left to the scalar loops. With 20 pixels in a row the lanes take 16 and the
        // loops 4; without AVX2 it stays 0 and the loops take the whole row.
        std::size_t tail = 0;
#if defined(__AVX2__)
        // Eight pixels at a time in lanes (hair_lanes.h), each plane's
        // samples blended where they are read: GCC reads and writes the
        // mask's channels one sample at a time.
        for (; tail + 8 <= count; tail += 8) {
          const std::size_t k = tail;
          const MaskEight pixels(px + 4 * k);
          const __m256 old = pixels.first();
          const __m256 inBand = planes.eight(0, k);
          const __m256 sureHair = planes.eight(1, k);
          // Same rule as the scalar loop below. Both must be changed together, or the last pixels
          // of a row would differ from those before them.
          const __m256 gained = laneAdd(sureHair, laneMul(inBand, planes.eight(2, k)));
          const __m256 v = lanePick(laneAbove(inBand, _mm256_setzero_ps()), gained, sureHair);
          const __m256 s = laneSmooth(0.8f, 0.95f, guards.eight(0, k));
          const __m256 held = laneAdd(old, laneMul(laneSub(v, old), laneSub(laneSplat(1.0f), s)));
          pixels.storeGrey(px + 4 * k, laneSnap(core::unitOrZeroLanes(lanePick(laneAbove(v, old), held, v))));
        }
#endif
        // The rest of the row: each plane's samples, then the rule as
        // selects, so both loops vectorise.
        planes.row(0, u, tail);
        planes.row(1, fv, tail);
        planes.row(2, a, tail);
        guards.row(0, g, tail);
        for (std::size_t k = tail; k < count; ++k) {
          // Sure hair plus the band's share of alpha. Halfway between core and band, with 0.5
          // sure, 0.5 band and alpha 0.8, this gives 0.9. Where both planes are 0 the mask becomes
          // 0.
          const float gained = fv[k] + u[k] * a[k];
          const float v = u[k] > 0.0f ? gained : fv[k];
          const float s = smooth(0.8f, 0.95f, g[k]);
          const float old = px[4 * k];
          // Protection slows a rise only: from 0.2 towards 0.8 with s = 0.5 the pixel stops at
          // 0.5. A lower value is taken in full on the next line.
          const float held = old + (v - old) * (1.0f - s);
          u[k] = clamp01(v > old ? held : v);
        }
        // The snap in a loop of its own: GCC does not vectorise it after the
        // clamp in one loop.
        for (std::size_t k = tail; k < count; ++k) {
          const float v = snapMask(u[k]);
          px[4 * k] = v;
          px[4 * k + 1] = v;
          px[4 * k + 2] = v;
        }
      }
    }
  });
}

// A true return does not mean that the mask changed: an empty band and a failed tile return true
// as well. stats.applied tells whether it was written.
bool matteHairBand(runtime::EvalContext& ctx, const core::ImageBuffer& image, core::ImageBuffer& hairMask,
                   const Plane& hair, const Plane& protect, float strandSoftness, const MattingParams& params,
                   MattingStats& stats, const Plane* skin) {
  const int W = image.desc.width;
  const int H = image.desc.height;
  // Masks of another size or channel count than the contract's are left alone.
  if (!vision::isUsableVisionImage(image) || !vision::isUsableVisionImage(hairMask) || hairMask.desc.width != W ||
      hairMask.desc.height != H || hairMask.desc.channels != 4) {
    return !ctx.isCancelled();
  }
  const int L = std::max(W, H);
  const int cap = std::max(16, params.maxWorkSize);
  const int work = std::min(L, cap);
  const bool sameSize = L <= cap;
  int wW = W;
  int wH = H;
  if (!sameSize) {
    // Both sides shrink by one factor: 6000 × 4000 with a cap of 4096 becomes 4096 × 2731. Doubles
    // keep the product from overflowing an int, and a very thin image keeps at least one pixel.
    wW = std::max(1, nearest(static_cast<double>(W) * work / L));
    wH = std::max(1, nearest(static_cast<double>(H) * work / L));
  }
  stats.workWidth = wW;
  stats.workHeight = wH;

  const Plane M = downsampleChannel(ctx, hairMask, 0, wW, wH);
  // The radius grows with the working size: 4096 gives 7, and below 2100 it stays at 3. It sets
  // both the band's reach and the segment length for the speckle test.
  const int r = std::max(3, nearest(work / 600.0));
  Plane Kw;
  bool hasSkin = false;
  if (skin != nullptr && skin->wellFormed()) {
    Kw = matte_detail::resizePlane(*skin, wW, wH);
    hasSkin = Kw.wellFormed();
  }
  const Plane Hw = matte_detail::resizePlane(hair, wW, wH);
  const std::size_t n = M.values.size();
  std::vector<float> notCore(n);
  std::vector<float> maybe(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float hv = Hw.values[i];
    // The skin plane allows a lower hair threshold: hair 0.6 over skin 0.05 counts as core, while
    // without a skin plane it must exceed 0.8.
    const bool core = hasSkin ? (hv > 0.8f || (hv > 0.5f && Kw.values[i] < 0.15f)) : hv > 0.8f;
    // Core must also be nearly full in the present mask; hair the classes are sure of but the mask
    // holds weakly stays open for matting.
    notCore[i] = core && M.values[i] >= 0.95f ? 0.0f : 1.0f;
    maybe[i] = M.values[i] > 0.05f ? 1.0f : 0.0f;
  }
  // A maximum grows the ones, so notCore eats into the core and maybe spreads outwards. The band
  // therefore reaches to both sides of the hair edge.
  notCore = squareMinMaxFilter(ctx, notCore, wW, wH, 1, r, MinMax::Max);
  maybe = squareMinMaxFilter(ctx, maybe, wW, wH, 1, r, MinMax::Max);
  Plane T = matte_detail::filledPlane(wW, wH, 0.5f);
  std::size_t bandCount = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (notCore[i] < 0.5f) {
      T.values[i] = 1.0f;
    } else if (maybe[i] < 0.5f) {
      T.values[i] = 0.0f;
    } else {
      ++bandCount;
    }
  }
  notCore = {};
  maybe = {};
  stats.bandFraction = static_cast<double>(bandCount) / (static_cast<double>(wW) * static_cast<double>(wH));
  // Without band samples there is nothing to estimate, and the mask keeps its values.
  if (bandCount == 0 || ctx.isCancelled()) return !ctx.isCancelled();

  bool failed = false;
  Plane A;
  if (sameSize) {
    const int last = image.desc.channels - 1;
    // At full size the tiles read the image directly, which saves three colour planes; a reduced
    // size needs box means computed beforehand.
    const auto colour = [&image, last](int x, int y, int c) {
      return encodeSrgb(image.pixel(x, y, std::min(c, last)));
    };
    A = runMattingTiles(ctx, T, colour, params, stats, failed);
  } else {
    Plane rgb[3];
    for (int c = 0; c < 3; ++c) {
      rgb[c] = downsampleChannel(ctx, image, c, wW, wH);
      // Averaged in linear light first, encoded afterwards. Black and white mix to 0.5 linear,
      // about 0.74 encoded; averaging encoded values would give 0.5 and darken thin bright
      // strands.
      for (float& v : rgb[c].values) v = encodeSrgb(v);
    }
    const auto colour = [&rgb](int x, int y, int c) { return rgb[c].at(x, y); };
    A = runMattingTiles(ctx, T, colour, params, stats, failed);
  }
  // A failed tile and a cancellation both set the flag; the return value tells them apart.
  if (failed) return !ctx.isCancelled();

  // Runs before the softening below, which raises alpha and would lift weak speckles past the
  // thresholds of this test.
  if (hasSkin) suppressSkinSpeckle(ctx, A, T, Kw, r);

  const float f = clamp01(strandSoftness);
  Plane U = matte_detail::filledPlane(wW, wH, 0.0f);
  Plane F = U;
  for (std::size_t i = 0; i < n; ++i) {
    if (T.values[i] == 0.5f) {
      U.values[i] = 1.0f;
      // Lifts partial alpha and leaves 0 and 1 fixed. At full softness the exponent is 2.5, so 0.3
      // becomes 1 - 0.7^2.5, about 0.59.
      if (f > 0.0f) A.values[i] = 1.0f - std::pow(1.0f - A.values[i], 1.0f + 1.5f * f);
    } else if (T.values[i] == 1.0f) {
      F.values[i] = 1.0f;
    }
  }

  writeBandBack(ctx, hairMask, U, F, A, protect);
  stats.applied = true;
  return !ctx.isCancelled();
}

Plane fillFromConfident(const Plane& values, const Plane& confidence) {
  Plane out = values;
  // Planes that do not match cannot be weighted, so the values come back clamped but unfilled.
  if (!values.wellFormed() || confidence.values.size() != values.values.size()) {
    for (float& v : out.values) v = clamp01(v);
    return out;
  }
  const std::size_t n = values.values.size();
  Plane weighted = values;
  for (std::size_t i = 0; i < n; ++i) weighted.values[i] = values.values[i] * confidence.values[i];
  std::vector<float> filled(n, 0.0f);
  std::vector<char> done(n, 0);
  std::size_t remaining = n;
  // Radii double from 1 up to this limit, which ends the loop even when no sample has confidence.
  // Samples never reached keep a fill of 0.
  const int limit = 2 * std::max(values.width, values.height);
  for (int s = 1; s <= limit && remaining > 0; s *= 2) {
    const Plane bn = matte_detail::boxMeanPlane(weighted, s);
    const Plane bc = matte_detail::boxMeanPlane(confidence, s);
    for (std::size_t i = 0; i < n; ++i) {
      // The first radius with enough confidence wins, so a fill comes from the nearest usable
      // neighbourhood and later, wider means do not replace it.
      if (done[i] || !(bc.values[i] > 0.001f)) continue;
      // Dividing by the mean confidence cancels the empty neighbours: one sure sample of 0.8 among
      // nine gives (0.8 ÷ 9) ÷ (1 ÷ 9) = 0.8.
      filled[i] = bn.values[i] / bc.values[i];
      done[i] = 1;
      --remaining;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float c = clamp01(confidence.values[i]);
    // Own value and fill share by confidence: value 0.4, fill 0.8 and confidence 0.25 give 0.1 +
    // 0.6 = 0.7.
    out.values[i] = clamp01(c * values.values[i] + (1.0f - c) * filled[i]);
  }
  return out;
}

ColourModel localColourModel(int width, int height, const ColourSums& sums, int radius) {
  // Two passes at half the radius reach about as far as one at the full radius, and they weight
  // near samples more than far ones.
  const int r = std::max(1, radius / 2);
  auto twice = [r](const Plane& p) { return matte_detail::boxMeanPlane(matte_detail::boxMeanPlane(p, r), r); };
  ColourModel model;
  const Plane d = twice(sums.coverage);
  model.confidence = matte_detail::filledPlane(width, height, 0.0f);
  const std::size_t n = model.confidence.values.size();
  // Coverage of another size leaves the confidence at 0 throughout, which marks the model as
  // unusable.
  if (d.values.size() != n) return model;
  for (std::size_t i = 0; i < n; ++i) model.confidence.values[i] = smooth(0.001f, 0.005f, d.values[i]);
  const Plane* sources[3] = {&sums.red, &sums.green, &sums.blue};
  Plane* targets[3] = {&model.red, &model.green, &model.blue};
  for (int k = 0; k < 3; ++k) {
    const Plane nk = twice(*sources[k]);
    *targets[k] = matte_detail::filledPlane(width, height, 0.0f);
    if (nk.values.size() != n) continue;
    for (std::size_t i = 0; i < n; ++i) {
      // Blurred colour sum over blurred coverage is the mean colour of the covered pixels. Where
      // coverage all but vanishes, 0 avoids a huge quotient.
      targets[k]->values[i] = d.values[i] > 0.000001f ? nk.values[i] / d.values[i] : 0.0f;
    }
  }
  return model;
}

}  // namespace velto::nodes::detail::hair_detail
