// Hair against skin: local skin and hair colours on a coarse grid, then every
// pixel where both are known and differ is placed on the line between them.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nodes/ai_masks/hair_band_matting.h"
#include "nodes/ai_masks/hair_compose.h"
#include "nodes/ai_masks/hair_lanes.h"
#include "nodes/ai_masks/hair_lookup.h"
#include "nodes/filter/min_max_filter.h"

namespace velto::nodes::detail::hair_detail {

namespace {

int nearest(double v) { return static_cast<int>(std::lround(v)); }

// d(I, Q): colour distance scaled by the model colour's brightness.
inline float colourDistance(float i0, float i1, float i2, float q0, float q1, float q2) {
  const float d0 = i0 - q0;
  const float d1 = i1 - q1;
  const float d2 = i2 - q2;
  const float q = std::sqrt(q0 * q0 + q1 * q1 + q2 * q2);
  return std::sqrt(d0 * d0 + d1 * d1 + d2 * d2) / (0.08f * q + 0.004f);
}

struct SkinGrid {
  int width = 0;   // image
  int height = 0;
  int step = 2;
  int gw = 0;
  int gh = 0;
  std::vector<std::int32_t> cellOfColumn;  // x ÷ step
  Taps columns;                            // grid lookup taps
  Taps rows;
};

SkinGrid makeGrid(int W, int H) {
  SkinGrid g;
  g.width = W;
  g.height = H;
  g.step = std::max(2, nearest(static_cast<double>(std::max(W, H)) / 900.0));
  g.gw = (W + g.step - 1) / g.step;
  g.gh = (H + g.step - 1) / g.step;
  g.cellOfColumn.resize(static_cast<std::size_t>(W));
  for (int x = 0; x < W; ++x) g.cellOfColumn[static_cast<std::size_t>(x)] = x / g.step;
  g.columns = gridTaps(W, g.step, g.gw);
  g.rows = gridTaps(H, g.step, g.gh);
  return g;
}

// The pixels of three images of one size along one row, tile by tile:
// fn(x, I0, I1, I2, hair, person) with the colour's missing channels repeating
// the last one.
template <class Fn>
void forRowPixels(const core::ImageBuffer& image, const core::ImageBuffer& hair, const core::ImageBuffer& person,
                  int y, Fn&& fn) {
  const int W = image.desc.width;
  const int n = image.desc.channels;
  const auto c1 = static_cast<std::size_t>(std::min(1, n - 1));
  const auto c2 = static_cast<std::size_t>(std::min(2, n - 1));
  const auto nn = static_cast<std::size_t>(n);
  const int ty = y / core::kTileSize;
  const auto ry = static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize;
  for (int tx = 0; tx * core::kTileSize < W; ++tx) {
    const int x0 = tx * core::kTileSize;
    const auto columns = static_cast<std::size_t>(std::min(core::kTileSize, W - x0));
    const float* im = image.tile(tx, ty)->data + ry * nn;
    const float* hm = hair.tile(tx, ty)->data + ry * 4;
    const float* pm = person.tile(tx, ty)->data + ry * 4;
    for (std::size_t k = 0; k < columns; ++k) {
      const float* px = im + k * nn;
      fn(static_cast<std::size_t>(x0) + k, px[0], px[c1], px[c2], hm[4 * k], pm[4 * k]);
    }
  }
}

// Colour sums over the grid, one task per grid row. makeRow(y) gives the
// row's weight function w(x, I0, I1, I2, a, p); pixels with w ≤ 0 add nothing.
template <class MakeRow>
ColourSums colourPass(runtime::EvalContext& ctx, const SkinGrid& g, const core::ImageBuffer& image,
                      const core::ImageBuffer& hair, const core::ImageBuffer& person, const MakeRow& makeRow) {
  ColourSums sums;
  sums.coverage = matte_detail::filledPlane(g.gw, g.gh, 0.0f);
  sums.red = sums.coverage;
  sums.green = sums.coverage;
  sums.blue = sums.coverage;
  const auto gw = static_cast<std::size_t>(g.gw);
  ctx.parallelFor(static_cast<std::size_t>(g.gh), [&](std::size_t begin, std::size_t end) {
    std::vector<double> acc(gw * 4);
    for (std::size_t cy = begin; cy < end; ++cy) {
      std::fill(acc.begin(), acc.end(), 0.0);
      const int y0 = static_cast<int>(cy) * g.step;
      const int y1 = std::min(y0 + g.step, g.height);
      for (int y = y0; y < y1; ++y) {
        const auto w = makeRow(y);
        forRowPixels(image, hair, person, y, [&](std::size_t x, float i0, float i1, float i2, float a, float p) {
          const float weight = w(x, i0, i1, i2, a, p);
          if (!(weight > 0.0f)) return;
          double* cell = acc.data() + static_cast<std::size_t>(g.cellOfColumn[x]) * 4;
          cell[0] += weight;
          cell[1] += static_cast<double>(weight * i0);
          cell[2] += static_cast<double>(weight * i1);
          cell[3] += static_cast<double>(weight * i2);
        });
      }
      const int rowsIn = y1 - y0;
      for (std::size_t cx = 0; cx < gw; ++cx) {
        const int x0 = static_cast<int>(cx) * g.step;
        const double count = static_cast<double>(std::min(x0 + g.step, g.width) - x0) * rowsIn;
        const std::size_t i = cy * gw + cx;
        sums.coverage.values[i] = static_cast<float>(acc[cx * 4] / count);
        sums.red.values[i] = static_cast<float>(acc[cx * 4 + 1] / count);
        sums.green.values[i] = static_cast<float>(acc[cx * 4 + 2] / count);
        sums.blue.values[i] = static_cast<float>(acc[cx * 4 + 3] / count);
      }
    }
  });
  return sums;
}

// The lookups of one colour model along one pixel row.
struct ModelRow {
  RowLookup confidence;
  RowLookup red;
  RowLookup green;
  RowLookup blue;

  ModelRow(const ColourModel& m, const Taps& rows, int y)
      : confidence(m.confidence, rows, y), red(m.red, rows, y), green(m.green, rows, y), blue(m.blue, rows, y) {}
};

// A share plane read like a mask sampler at the image size; a plane that is
// not well formed reads as 0 everywhere.
struct ShareLookup {
  const Plane* plane;
  Taps columns;
  Taps rows;

  ShareLookup(const Plane& p, int W, int H) : plane(p.wellFormed() ? &p : &zeroPlane()) {
    columns = samplerTaps(W, plane->width);
    rows = samplerTaps(H, plane->height);
  }
  RowLookup row(int y) const { return RowLookup(*plane, rows, y); }
  float at(int x, int y) const { return row(y).at(columns, static_cast<std::size_t>(x)); }

  static const Plane& zeroPlane() {
    static const Plane zero = matte_detail::filledPlane(1, 1, 0.0f);
    return zero;
  }
};

// The planes the separation reads at every pixel of a row, in this order.
enum SeparationPlane : std::size_t {
  kSkinConfidence, kHairConfidence, kSkinRed, kSkinGreen, kSkinBlue, kHairRed, kHairGreen, kHairBlue,
  kCoverage, kGaps, kFace, kHairShare, kSeparationPlanes
};

// What the separation keeps fixed over an image: the softness's constants
// and the colour image's layout.
struct SeparationRule {
  float lo;
  float span;
  float gamma;
  std::size_t channels;
  std::size_t c1;  // the channels read as green and blue
  std::size_t c2;
};

// One pixel: the hair value `a` placed between the row's skin and hair
// colours at column k, snapped. planes(q, k) is plane q's sample at column k;
// `colour` is the pixel's colour, read only where both models are known and
// differ.
template <class Planes>
float separatedSample(const SeparationRule& rule, const Planes& planes, std::size_t k, float a, float p,
                      const float* colour) {
  float v = a;
  const float cS = p > 0.0f ? planes(kSkinConfidence, k) : 0.0f;
  const float cH = cS > 0.0f ? planes(kHairConfidence, k) : 0.0f;
  const float c = cS * cH;
  if (c > 0.0f) {
    const float s0 = planes(kSkinRed, k);
    const float s1 = planes(kSkinGreen, k);
    const float s2 = planes(kSkinBlue, k);
    const float d0 = planes(kHairRed, k) - s0;
    const float d1 = planes(kHairGreen, k) - s1;
    const float d2 = planes(kHairBlue, k) - s2;
    const float dd = d0 * d0 + d1 * d1 + d2 * d2;
    const float sep = smooth(0.002f, 0.01f, dd);
    if (c * sep > 0.0f) {
      const float i0 = colour[0];
      const float i1 = colour[rule.c1];
      const float i2 = colour[rule.c2];
      const float tt = ((i0 - s0) * d0 + (i1 - s1) * d1 + (i2 - s2) * d2) / std::max(dd, 0.00000001f);
      const float alpha = std::pow(clamp01((clamp01(tt) - rule.lo) / rule.span), rule.gamma);
      const float strong = smooth(0.85f, 0.95f, planes(kHairShare, k));
      const float notSkin = smooth(1.0f, 3.0f, colourDistance(i0, i1, i2, s0, s1, s2));
      const float e = std::max(notSkin, strong);
      float target = std::max(alpha, e);
      if (target > a) {
        const float cov = smooth(0.0f, 0.05f, planes(kCoverage, k));
        const float gap = planes(kGaps, k);
        const float notFace = 1.0f - smooth(0.85f, 0.95f, planes(kFace, k));
        target = std::max(a, a + (std::min(e, alpha) - a) * std::max(cov, gap) * notFace);
      }
      v = clamp01(a + (target - a) * c * sep);
    }
  }
  return snapMask(v);
}

#if defined(__AVX2__)

// Three colour channels of eight pixels: lane k from colour + k·channels.
// Three-channel rows are taken apart with blends and permutes, the other
// layouts gathered.
inline void colourEight(const SeparationRule& rule, const float* colour, __m256& i0, __m256& i1, __m256& i2) {
  if (rule.channels == 3) {
    core::splitRgbEight(colour, i0, i1, i2);
    return;
  }
  const auto n = static_cast<int>(rule.channels);
  const __m256i at = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(n));
  i0 = _mm256_i32gather_ps(colour, at, 4);
  i1 = _mm256_i32gather_ps(colour + rule.c1, at, 4);
  i2 = _mm256_i32gather_ps(colour + rule.c2, at, 4);
}

// x0 y0 + x1 y1 + x2 y2 in lanes, summed in that order.
inline __m256 laneDot3(__m256 x0, __m256 x1, __m256 x2, __m256 y0, __m256 y1, __m256 y2) {
  return laneAdd(laneAdd(laneMul(x0, y0), laneMul(x1, y1)), laneMul(x2, y2));
}

// separatedSample for the eight pixels from column k in lanes (hair_lanes.h),
// written as (v, v, v, 1) to `to`; planes(q, k) is plane q's samples at
// columns k to k + 7. std::pow is called for each lane the pixel rule calls
// it for, except where its base is 0 or 1: with an exponent above 0 (the
// softness keeps it within [2/3, 1]), pow(+0, y) is +0 and pow(1, y) is 1,
// the base itself.
template <class Planes>
void separateEight(const SeparationRule& rule, const Planes& planes, std::size_t k, const float* hair,
                   const float* person, const float* colour, float* to) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 a = MaskEight(hair).first();
  const __m256 p = MaskEight(person).first();
  const __m256 cS = _mm256_and_ps(laneAbove(p, zero), planes(kSkinConfidence, k));
  const __m256 cH = _mm256_and_ps(laneAbove(cS, zero), planes(kHairConfidence, k));
  const __m256 c = laneMul(cS, cH);
  __m256 v = a;
  if (_mm256_movemask_ps(laneAbove(c, zero)) != 0) {
    const __m256 s0 = planes(kSkinRed, k);
    const __m256 s1 = planes(kSkinGreen, k);
    const __m256 s2 = planes(kSkinBlue, k);
    const __m256 d0 = laneSub(planes(kHairRed, k), s0);
    const __m256 d1 = laneSub(planes(kHairGreen, k), s1);
    const __m256 d2 = laneSub(planes(kHairBlue, k), s2);
    const __m256 dd = laneDot3(d0, d1, d2, d0, d1, d2);
    const __m256 sep = laneSmooth(0.002f, 0.01f, dd);
    const __m256 cSep = laneMul(c, sep);
    const __m256 whole = _mm256_and_ps(laneAbove(c, zero), laneAbove(cSep, zero));
    const int wholeLanes = _mm256_movemask_ps(whole);
    if (wholeLanes != 0) {
      __m256 i0;
      __m256 i1;
      __m256 i2;
      colourEight(rule, colour, i0, i1, i2);
      const __m256 e0 = laneSub(i0, s0);
      const __m256 e1 = laneSub(i1, s1);
      const __m256 e2 = laneSub(i2, s2);
      const __m256 tt = _mm256_div_ps(laneDot3(e0, e1, e2, d0, d1, d2), _mm256_max_ps(laneSplat(0.00000001f), dd));
      const __m256 base =
          core::unitOrZeroLanes(_mm256_div_ps(laneSub(core::unitOrZeroLanes(tt), laneSplat(rule.lo)), laneSplat(rule.span)));
      alignas(32) float powers[8];
      _mm256_store_ps(powers, base);
      for (int powLanes = wholeLanes & _mm256_movemask_ps(laneBelow(base, laneSplat(1.0f))) &
                          _mm256_movemask_ps(laneAbove(base, zero));
           powLanes != 0; powLanes &= powLanes - 1) {
        const int lane = __builtin_ctz(static_cast<unsigned>(powLanes));
        powers[lane] = std::pow(powers[lane], rule.gamma);
      }
      const __m256 alpha = _mm256_load_ps(powers);
      const __m256 strong = laneSmooth(0.85f, 0.95f, planes(kHairShare, k));
      // colourDistance(i0, i1, i2, s0, s1, s2)
      const __m256 q = _mm256_sqrt_ps(laneDot3(s0, s1, s2, s0, s1, s2));
      const __m256 distance = _mm256_div_ps(_mm256_sqrt_ps(laneDot3(e0, e1, e2, e0, e1, e2)),
                                            laneAdd(laneMul(laneSplat(0.08f), q), laneSplat(0.004f)));
      const __m256 notSkin = laneSmooth(1.0f, 3.0f, distance);
      const __m256 e = _mm256_max_ps(strong, notSkin);
      __m256 target = _mm256_max_ps(e, alpha);
      const __m256 cov = laneSmooth(0.0f, 0.05f, planes(kCoverage, k));
      const __m256 gap = planes(kGaps, k);
      const __m256 notFace = laneSub(laneSplat(1.0f), laneSmooth(0.85f, 0.95f, planes(kFace, k)));
      const __m256 reach = laneMul(laneSub(_mm256_min_ps(alpha, e), a), _mm256_max_ps(gap, cov));
      const __m256 lowered = _mm256_max_ps(laneAdd(a, laneMul(reach, notFace)), a);
      target = lanePick(laneAbove(target, a), lowered, target);
      v = lanePick(whole, core::unitOrZeroLanes(laneAdd(a, laneMul(laneMul(laneSub(target, a), c), sep))), a);
    }
  }
  const __m256 opaque[4] = {laneSplat(1.0f), laneSplat(1.0f), laneSplat(1.0f), laneSplat(1.0f)};
  MaskEight::storeGreyEight(to, laneSnap(v), opaque);
}

#endif

Plane maxFilter(runtime::EvalContext& ctx, const Plane& p, int radius, MinMax mode) {
  Plane out;
  out.width = p.width;
  out.height = p.height;
  out.values = squareMinMaxFilter(ctx, p.values, p.width, p.height, 1, radius, mode);
  return out;
}

}  // namespace

core::ImageBuffer separateHairPixels(runtime::EvalContext& ctx, const core::ImageBuffer& image,
                                     const core::ImageBuffer& person, const core::ImageBuffer& hair,
                                     const SkinSeparation& models, const Plane& faceShare, const Plane& hairShare,
                                     float softness) {
  const int W = image.desc.width;
  const int H = image.desc.height;
  const int step = std::max(models.step, 1);
  const Taps gx = gridTaps(W, step, models.skin.confidence.width);
  const Taps gyTaps = gridTaps(H, step, models.skin.confidence.height);
  const ColourModel& S = models.skin;
  const ColourModel& Hm = models.hair;
  const Plane& Cb = models.coverage;
  const Plane& G = models.gaps;
  const float s = clamp01(softness);
  const float lo = 0.2f - 0.1f * s;
  const float gamma = 1.0f / (1.0f + 0.5f * s);
  const ShareLookup faceLookup(faceShare, W, H);
  const ShareLookup hairLookup(hairShare, W, H);
  // Every sample inside the image is written below; a cancelled run's mask,
  // which may hold unwritten tiles, is dropped by the caller.
  core::ImageBuffer out(hair.desc, ctx.bufferPool(), core::TileFill::ForOverwrite);
  const std::vector<float*> outTiles = writableTiles(out);
  const int across = out.tilesAcross();
  const int n = image.desc.channels;
  const SeparationRule rule{lo,
                            1.0f - 2.0f * lo,
                            gamma,
                            static_cast<std::size_t>(n),
                            static_cast<std::size_t>(std::min(1, n - 1)),
                            static_cast<std::size_t>(std::min(2, n - 1))};
  ctx.parallelFor(outTiles.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      const int tx = static_cast<int>(t % static_cast<std::size_t>(across));
      const int ty = static_cast<int>(t / static_cast<std::size_t>(across));
      const int x0 = tx * core::kTileSize;
      const int y0 = ty * core::kTileSize;
      const auto columns = static_cast<std::size_t>(std::min(core::kTileSize, W - x0));
      const int rows = std::min(core::kTileSize, H - y0);
      const float* imTile = image.tile(tx, ty)->data;
      const float* hmTile = hair.tile(tx, ty)->data;
      const float* pmTile = person.tile(tx, ty)->data;
      const auto first = static_cast<std::size_t>(x0);
      BlendedRows<10> grid({&S.confidence, &Hm.confidence, &S.red, &S.green, &S.blue, &Hm.red, &Hm.green, &Hm.blue,
                            &Cb, &G},
                           gx, first, columns);
      BlendedRows<1> faceRows({faceLookup.plane}, faceLookup.columns, first, columns);
      BlendedRows<1> hairRows({hairLookup.plane}, hairLookup.columns, first, columns);
      for (int r = 0; r < rows; ++r) {
        const int y = y0 + r;
        grid.select(gyTaps, y);
        faceRows.select(faceLookup.rows, y);
        hairRows.select(hairLookup.rows, y);
        const std::size_t base = static_cast<std::size_t>(r) * core::kTileSize;
        float* to = outTiles[t] + base * 4;
        const auto write = [&](std::size_t k, float v) {
          to[4 * k] = v;
          to[4 * k + 1] = v;
          to[4 * k + 2] = v;
          to[4 * k + 3] = 1.0f;
        };
        const auto sample = [&](std::size_t k, const auto& planes) {
          return separatedSample(rule, planes, k, hmTile[(base + k) * 4], pmTile[(base + k) * 4],
                                 imTile + (base + k) * rule.channels);
        };
#if defined(__AVX2__)
        // The planes read where a block of pixels needs them, eight columns
        // at a time.
        const auto planes = [&](std::size_t q, std::size_t k) {
          return q < kFace ? grid.eight(q, k) : (q == kFace ? faceRows : hairRows).eight(0, k);
        };
        std::size_t k = 0;
        for (; k + 8 <= columns; k += 8) {
          separateEight(rule, planes, k, hmTile + (base + k) * 4, pmTile + (base + k) * 4,
                        imTile + (base + k) * rule.channels, to + 4 * k);
        }
        const auto at = [&](std::size_t q, std::size_t c) {
          return q < kFace ? grid.at(q, c) : (q == kFace ? faceRows : hairRows).at(0, c);
        };
        for (; k < columns; ++k) write(k, sample(k, at));
#else
        // The row's samples of each plane, in loops that vectorise.
        float planeRows[kSeparationPlanes][core::kTileSize];
        for (std::size_t q = 0; q < kFace; ++q) grid.row(q, planeRows[q]);
        faceRows.row(0, planeRows[kFace]);
        hairRows.row(0, planeRows[kHairShare]);
        const auto at = [&](std::size_t q, std::size_t c) { return planeRows[q][c]; };
        for (std::size_t k = 0; k < columns; ++k) write(k, sample(k, at));
#endif
      }
    }
  });
  return out;
}

bool matteAgainstSkin(runtime::EvalContext& ctx, const core::ImageBuffer& image, const core::ImageBuffer& person,
                      core::ImageBuffer& hair, const Plane& faceShare, const Plane& hairShare, int band,
                      float softness) {
  const int W = image.desc.width;
  const int H = image.desc.height;
  const auto sameShape = [&](const core::ImageBuffer& m) {
    return m.desc.width == W && m.desc.height == H && m.desc.channels == 4 && !m.tiles.empty();
  };
  if (W < 1 || H < 1 || image.desc.channels < 1 || image.desc.channels > 4 || image.tiles.empty() ||
      !sameShape(person) || !sameShape(hair)) {
    return !ctx.isCancelled();
  }
  const SkinGrid g = makeGrid(W, H);
  const int b = std::max(1, band / g.step);
  const Taps& gx = g.columns;

  // Skin pass 1: clearly person, clearly not hair.
  const auto skinWeight = [](float a, float p) {
    return (1.0f - smooth(0.02f, 0.1f, a)) * smooth(0.9f, 1.0f, p);
  };
  const ColourSums A = colourPass(ctx, g, image, hair, person, [&](int) {
    return [&](std::size_t, float, float, float, float a, float p) { return skinWeight(a, p); };
  });
  const bool anySkin = std::any_of(A.coverage.values.begin(), A.coverage.values.end(), [](float v) { return v > 0.0f; });
  if (!anySkin || ctx.isCancelled()) return !ctx.isCancelled();
  const ColourModel M1 = localColourModel(g.gw, g.gh, A, 4 * b);

  // Skin pass 2: hair-marked pixels whose colour is close to the local skin
  // colour count as skin too.
  const ColourSums B = colourPass(ctx, g, image, hair, person, [&](int y) {
    return [m = ModelRow(M1, g.rows, y), &gx](std::size_t x, float i0, float i1, float i2, float a, float p) {
      const float sP = smooth(0.9f, 1.0f, p);
      const float w0 = (1.0f - smooth(0.02f, 0.1f, a)) * sP;
      if (!(a > 0.1f && sP > 0.0f)) return w0;
      const float d = colourDistance(i0, i1, i2, m.red.at(gx, x), m.green.at(gx, x), m.blue.at(gx, x));
      return std::max(w0, sP * (1.0f - smooth(0.7f, 1.4f, d)));
    };
  });
  const ColourModel M2 = localColourModel(g.gw, g.gh, B, b);
  ColourModel S = M2;
  for (std::size_t i = 0; i < S.confidence.values.size(); ++i) {
    const float c2 = M2.confidence.values[i];
    S.red.values[i] = (1.0f - c2) * M1.red.values[i] + c2 * M2.red.values[i];
    S.green.values[i] = (1.0f - c2) * M1.green.values[i] + c2 * M2.green.values[i];
    S.blue.values[i] = (1.0f - c2) * M1.blue.values[i] + c2 * M2.blue.values[i];
    S.confidence.values[i] = std::max(M1.confidence.values[i], c2);
  }

  // Hair pass: clear hair unless it looks like confidently known skin.
  const ColourSums C = colourPass(ctx, g, image, hair, person, [&](int y) {
    return [m = ModelRow(S, g.rows, y), &gx](std::size_t x, float i0, float i1, float i2, float a, float p) {
      if (!(a >= 0.9f)) return 0.0f;
      const float sA = smooth(0.9f, 0.98f, a);
      const float sP = smooth(0.9f, 1.0f, p);
      const float cS = m.confidence.at(gx, x);
      const float d = colourDistance(i0, i1, i2, m.red.at(gx, x), m.green.at(gx, x), m.blue.at(gx, x));
      return sA * sP * (1.0f - cS * (1.0f - smooth(1.0f, 2.0f, d)));
    };
  });
  const ColourModel Hm = localColourModel(g.gw, g.gh, C, 2 * b);

  // Hair presence on the grid: the cell maximum, its box mean, and the gaps
  // a closing bridges between hair regions where the classes see hair.
  Plane cmax = matte_detail::filledPlane(g.gw, g.gh, 0.0f);
  const auto gwz = static_cast<std::size_t>(g.gw);
  ctx.parallelFor(static_cast<std::size_t>(g.gh), [&](std::size_t begin, std::size_t end) {
    for (std::size_t cy = begin; cy < end; ++cy) {
      float* row = cmax.values.data() + cy * gwz;
      const int y0 = static_cast<int>(cy) * g.step;
      const int y1 = std::min(y0 + g.step, H);
      for (int y = y0; y < y1; ++y) {
        forRowPixels(image, hair, person, y, [&](std::size_t x, float, float, float, float a, float) {
          float& m = row[static_cast<std::size_t>(g.cellOfColumn[x])];
          if (a > m) m = a;
        });
      }
    }
  });
  const int r2 = std::max(1, b / 2);
  const Plane Cb = matte_detail::boxMeanPlane(cmax, r2);
  const int pw = g.gw + 2 * r2;
  const int ph = g.gh + 2 * r2;
  std::vector<float> padded(static_cast<std::size_t>(pw) * static_cast<std::size_t>(ph), 0.0f);
  for (int y = 0; y < g.gh; ++y) {
    for (int x = 0; x < g.gw; ++x) {
      padded[static_cast<std::size_t>(y + r2) * static_cast<std::size_t>(pw) + static_cast<std::size_t>(x + r2)] =
          Cb.at(x, y) > 0.025f ? 1.0f : 0.0f;
    }
  }
  const std::vector<float> closed = squareMinMaxFilter(
      ctx, squareMinMaxFilter(ctx, padded, pw, ph, 1, r2, MinMax::Max), pw, ph, 1, r2, MinMax::Min);
  const ShareLookup hairLookup(hairShare, W, H);
  Plane Qc = matte_detail::filledPlane(g.gw, g.gh, 0.0f);
  Plane G = Qc;
  for (int y = 0; y < g.gh; ++y) {
    const int py = std::min(g.step / 2 + y * g.step, H - 1);
    for (int x = 0; x < g.gw; ++x) {
      const int px = std::min(g.step / 2 + x * g.step, W - 1);
      const std::size_t i = static_cast<std::size_t>(y) * gwz + static_cast<std::size_t>(x);
      Qc.values[i] = smooth(0.2f, 0.5f, hairLookup.at(px, py));
      const float z = Cb.values[i] > 0.025f ? 1.0f : 0.0f;
      const float c =
          closed[static_cast<std::size_t>(y + r2) * static_cast<std::size_t>(pw) + static_cast<std::size_t>(x + r2)];
      G.values[i] = c > 0.5f && z < 0.5f ? 1.0f : 0.0f;
    }
  }
  Qc = maxFilter(ctx, Qc, 1, MinMax::Max);
  for (std::size_t i = 0; i < G.values.size(); ++i) G.values[i] *= Qc.values[i];
  G = matte_detail::boxMeanPlane(maxFilter(ctx, G, 1, MinMax::Max), 1);

  SkinSeparation models;
  models.step = g.step;
  models.skin = std::move(S);
  models.hair = Hm;
  models.coverage = Cb;
  models.gaps = std::move(G);
  core::ImageBuffer out = separateHairPixels(ctx, image, person, hair, models, faceShare, hairShare, softness);
  if (ctx.isCancelled()) return false;
  hair = std::move(out);
  return true;
}

}  // namespace velto::nodes::detail::hair_detail
