#include "nodes/ai_imaging/lab_lanes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/color/cube_root_lanes.h"
#include "nodes/ai_imaging/style_pixels.h"

#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace velto::nodes::detail {

namespace {

using Floats = core::FloatLanes;  // 8 lanes
using Ints = core::IntLanes;
constexpr std::size_t kLanes = core::kFloatLanes;

Floats compandLanes(Floats t) {
  return t > styletransfer::kLabEpsilon ? core::cubeRootLanes(t) : t / styletransfer::kLabSlope + styletransfer::kLabOffset;
}

[[gnu::always_inline]] inline Floats inverseCompandLanes(Floats t) {
  return t > styletransfer::kLabKnee ? t * t * t : (t - styletransfer::kLabOffset) * styletransfer::kLabSlope;
}

struct Rgb {
  Floats r, g, b;
};

Ints hasNegative(const Rgb& c) { return (c.r < 0.0f) | (c.g < 0.0f) | (c.b < 0.0f); }

// labChromaToLinearRgb with its lightness part done (fy the rounded
// (L + 16) / 116 of the luminance), before the luminance is restored: the
// colour and its own luminance.
struct Unscaled {
  Rgb c;
  Floats lum;
};

// What of unscaledChroma depends on the lightness alone: fy, and the
// products of its Y with the matrix, each rounded as in the full formula.
struct Lightness {
  Floats fy;
  Floats yRed, yGreen, yBlue;
};

[[gnu::always_inline]] inline Lightness lightnessPart(Floats fy) {
  const Floats y = inverseCompandLanes(fy);
  return {fy, 1.5371385f * y, 1.8760108f * y, 0.2040259f * y};
}

[[gnu::always_inline]] inline Unscaled unscaledChroma(const Lightness& l, Floats a, Floats b) {
  const Floats fx = l.fy + a / 500.0f;
  const Floats fz = l.fy + b / -200.0f;
  const Floats x = 0.95047f * inverseCompandLanes(fx);
  const Floats z = 1.08883f * inverseCompandLanes(fz);
  const Rgb c{3.2404542f * x - l.yRed - 0.4985314f * z, -0.9692660f * x + l.yGreen + 0.0415560f * z,
              0.0556434f * x - l.yBlue + 1.0572252f * z};
  return {c, 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b};
}

[[gnu::always_inline]] inline Unscaled unscaledChroma(Floats fy, Floats a, Floats b) {
  return unscaledChroma(lightnessPart(fy), a, b);
}

[[gnu::always_inline]] inline Rgb restoreLuminance(Floats luminance, const Unscaled& u) {
  const Ints positive = u.lum > 0.0f;
  const Floats scale = luminance / u.lum;
  return {positive ? u.c.r * scale : u.c.r, positive ? u.c.g * scale : u.c.g, positive ? u.c.b * scale : u.c.b};
}

[[gnu::always_inline]] inline Rgb chromaAtLightness(Floats luminance, Floats fy, Floats a, Floats b) {
  return restoreLuminance(luminance, unscaledChroma(fy, a, b));
}

// The bisection only asks whether restoreLuminance has a negative component,
// and the unscaled colour mostly answers that without the division:
//  - a lane whose own luminance lum is not positive is not scaled;
//  - the components are 0, NaN, infinite or at least 2^-59 in magnitude:
//    t - 4/29 is 0 or at least 2^-27 (exact near 4/29, a multiple of 2^-27
//    there), so x, y and z are 0 or at least 2^-31 (the cube branch gives
//    at least knee^3); their products with the matrix are 0 or at least
//    2^-36, multiples of 2^-59, and so are the rounded sums;
//  - where luminance is positive and finite and 0 < lum <= luminance * 2^64
//    the scale is at least 2^-64 (or infinite), so a negative component stays
//    negative (at least 2^-123 in magnitude) and no other becomes negative.
// Lanes with lum above `bound` need the scaled colour.
struct ScaleFreeTest {
  Floats luminance;
  Floats bound;  // min(luminance * 2^64, largest float); 0 for a luminance not positive and finite
};

ScaleFreeTest scaleFreeTest(Floats luminance) {
  const Floats scaled = luminance * 0x1p64f;  // exact, or infinity
  const Floats bound = scaled < __FLT_MAX__ ? scaled : __FLT_MAX__;
  const Ints usable = (luminance > 0.0f) & (luminance < __builtin_inff());
  return {luminance, usable ? bound : Floats{}};
}

[[gnu::always_inline]] inline bool anyLane(Ints v) {
#if defined(__AVX__)
  __m256i bits;
  std::memcpy(&bits, &v, sizeof bits);
  return _mm256_testz_si256(bits, bits) == 0;
#else
  for (std::size_t i = 0; i < kLanes; ++i) {
    if (v[i] != 0) return true;
  }
  return false;
#endif
}

[[gnu::always_inline]] inline Ints scaledHasNegative(const ScaleFreeTest& t, const Unscaled& u) {
  if (anyLane(u.lum > t.bound)) return hasNegative(restoreLuminance(t.luminance, u));
  return hasNegative(u.c);
}

// Whether no chroma scale m in [0, 1] can give a lane an unscaled luminance
// above its bound, so that the bisection may test the unscaled colour's signs
// alone. With fy the lane's lightness and T = |fy| + max(|a| / 500, |b| / 200),
// every |fx| and |fz| is at most T (give or take two roundings), the inverse
// compand at most T^3 + 0.05 in magnitude (its linear part stays below that
// curve), x, y and z at most 1.1 (T^3 + 0.05), the colour's components at
// most 5.3 times that and their luminance at most 4 times: all finite and
// below the bound when 32 (T^3 + 0.05) is. NaN and infinite lanes, and those
// without a bound (luminance not positive and finite), are not within it.
[[gnu::always_inline]] inline Ints withinScaleFreeBound(const ScaleFreeTest& t, Floats fy, Floats a, Floats b) {
  const Floats absA = a < 0.0f ? -a : a;
  const Floats absB = b < 0.0f ? -b : b;
  const Floats shiftA = absA * 0.002f;
  const Floats shiftB = absB * 0.005f;
  const Floats reach = ((fy < 0.0f ? -fy : fy) + (shiftA > shiftB ? shiftA : shiftB)) * 1.001f;
  return (reach * reach * reach + 0.05f) * 32.0f <= t.bound;
}

// The bisection of labChromaToLinearRgbInGamut over `groups` groups of lanes
// side by side, leaving the chroma scale it ends on in `good`. The interval [good, good + 2h] halves each step,
// so its midpoint good + h is exact and the same float as (good + bad) / 2.
// `scaleFree`: every lane is within withinScaleFreeBound, and the unscaled
// colour's signs decide every step.
template <std::size_t groups, bool scaleFree>
[[gnu::always_inline]] inline void bisectGroups(const ScaleFreeTest* test, const Floats* fy, const Floats* a,
                                                const Floats* b, Floats* good) {
  Lightness lightness[groups];  // the same at every step
  for (std::size_t g = 0; g < groups; ++g) {
    good[g] = Floats{};
    lightness[g] = lightnessPart(fy[g]);
  }
  float half = 0.5f;
  for (int i = 0; i < 14; ++i, half *= 0.5f) {
    for (std::size_t g = 0; g < groups; ++g) {
      const Floats m = good[g] + half;
      const Unscaled u = unscaledChroma(lightness[g], m * a[g], m * b[g]);
      const Ints negative = scaleFree ? hasNegative(u.c) : scaledHasNegative(test[g], u);
      good[g] = negative ? good[g] : m;
    }
  }
}

// Eight triples are three groups of eight lanes. Blending the groups by the
// channel each lane holds puts a channel's eight samples into one vector,
// pixel i at lane (3i + c) mod 8; these tables hold that lane per pixel, and
// for channels 0 and 2 also the pixel per lane (channel 1 needs its own).
constexpr Ints kLaneOfChannel0 = {0, 3, 6, 1, 4, 7, 2, 5};
constexpr Ints kLaneOfChannel1 = {1, 4, 7, 2, 5, 0, 3, 6};
constexpr Ints kPixelOfChannel1 = {5, 0, 3, 6, 1, 4, 7, 2};
constexpr Ints kLaneOfChannel2 = {2, 5, 0, 3, 6, 1, 4, 7};
// The channel each lane of the three groups holds.
constexpr Ints kGroup0 = {0, 1, 2, 0, 1, 2, 0, 1};
constexpr Ints kGroup1 = {2, 0, 1, 2, 0, 1, 2, 0};
constexpr Ints kGroup2 = {1, 2, 0, 1, 2, 0, 1, 2};

// Loads up to eight triples into lanes (missing lanes repeat the last) and
// stores them back.
[[gnu::always_inline]] inline void load(const float* triples, std::size_t n, Floats& c0, Floats& c1, Floats& c2) {
  if (n == kLanes) {
    const Floats g0 = core::loadLanes(triples);
    const Floats g1 = core::loadLanes(triples + kLanes);
    const Floats g2 = core::loadLanes(triples + 2 * kLanes);
    c0 = core::shuffleLanes(kGroup0 == 0 ? g0 : (kGroup1 == 0 ? g1 : g2), kLaneOfChannel0);
    c1 = core::shuffleLanes(kGroup0 == 1 ? g0 : (kGroup1 == 1 ? g1 : g2), kLaneOfChannel1);
    c2 = core::shuffleLanes(kGroup0 == 2 ? g0 : (kGroup1 == 2 ? g1 : g2), kLaneOfChannel2);
    return;
  }
  for (std::size_t i = 0; i < kLanes; ++i) {
    const float* p = triples + (i < n ? i : n - 1) * 3;
    c0[i] = p[0];
    c1[i] = p[1];
    c2[i] = p[2];
  }
}

[[gnu::always_inline]] inline void store(float* triples, std::size_t n, Floats c0, Floats c1, Floats c2) {
  if (n == kLanes) {
    const Floats t0 = core::shuffleLanes(c0, kLaneOfChannel0);
    const Floats t1 = core::shuffleLanes(c1, kPixelOfChannel1);
    const Floats t2 = core::shuffleLanes(c2, kLaneOfChannel2);
    core::storeLanes(triples, kGroup0 == 0 ? t0 : (kGroup0 == 1 ? t1 : t2));
    core::storeLanes(triples + kLanes, kGroup1 == 0 ? t0 : (kGroup1 == 1 ? t1 : t2));
    core::storeLanes(triples + 2 * kLanes, kGroup2 == 0 ? t0 : (kGroup2 == 1 ? t1 : t2));
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    triples[i * 3] = c0[i];
    triples[i * 3 + 1] = c1[i];
    triples[i * 3 + 2] = c2[i];
  }
}

}  // namespace

namespace styletransfer {

namespace {

// linearRgbToLab of `count` triples, eight at a time, each group handed to
// put(first, n, L, a, b).
template <class Put>
void labGroups(float const* triples, std::size_t count, Put const& put) {
  for (std::size_t done = 0; done < count; done += kLanes) {
    const std::size_t n = count - done < kLanes ? count - done : kLanes;
    Floats r, g, b;
    load(triples + done * 3, n, r, g, b);
    const Floats y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    const Floats x = (0.4124564f * r + 0.3575761f * g + 0.1804375f * b) / 0.95047f;
    const Floats z = (0.0193339f * r + 0.119192f * g + 0.9503041f * b) / 1.08883f;
    const Floats fy = compandLanes(y);
    put(done, n, 116.0f * fy - 16.0f, 500.0f * (compandLanes(x) - fy), 200.0f * (fy - compandLanes(z)));
  }
}

}  // namespace

void linearRgbToLabRow(float* triples, std::size_t count) {
  labGroups(triples, count, [triples](std::size_t first, std::size_t n, Floats l, Floats a, Floats b) {
    store(triples + first * 3, n, l, a, b);
  });
}

void linearRgbToLabPlanes(float const* triples, float* l, float* a, float* b, std::size_t count) {
  labGroups(triples, count, [=](std::size_t first, std::size_t n, Floats lLanes, Floats aLanes, Floats bLanes) {
    if (n == kLanes) {
      core::storeLanes(l + first, lLanes);
      core::storeLanes(a + first, aLanes);
      core::storeLanes(b + first, bLanes);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      l[first + i] = lLanes[i];
      a[first + i] = aLanes[i];
      b[first + i] = bLanes[i];
    }
  });
}

}  // namespace styletransfer

namespace colorize {

namespace {

// labChromaToLinearRgbInGamutRow of `count` pixels, eight at a time from
// load(first, n, Y, a, b) (lanes past n repeating the last), into `triples`.
template <class Load>
void gamutRow(Load const& load, float* triples, std::size_t count) {
  // A chunk at a time: every pixel's colour at full chroma first; the few
  // outside the gamut are gathered into lanes of their own and bisect their
  // chroma scale whenever they fill a batch of groups (and once at the end
  // of the row), so that few lanes bisect nothing. Each pixel goes through
  // the same steps as alone.
  constexpr std::size_t kChunk = 256;
  // Four groups of lanes bisect at once: each step is a long chain of
  // dependent operations, which the processor overlaps across the groups.
  constexpr std::size_t kGroups = 4;
  float luminanceIn[kChunk];  // the chunk's pixels in lanes, fy as computed for them
  float fyIn[kChunk];
  float aIn[kChunk];
  float bIn[kChunk];
  // The pixels outside the gamut waiting for a batch: fewer than a batch
  // left from earlier chunks, a chunk's, and room for padding a batch (and
  // for the lanes past the last that a group's whole-vector store writes).
  constexpr std::size_t kBatch = kLanes * kGroups;
  constexpr std::size_t kOutRoom = kChunk + 2 * kBatch;
  float luminanceOut[kOutRoom];
  float fyOut[kOutRoom];
  float aOut[kOutRoom];
  float bOut[kOutRoom];
  std::size_t where[kOutRoom];  // pixel index in the row
  std::size_t outside = 0;
  // Bisects the first `batches` batches of the waiting pixels.
  const auto bisect = [&](std::size_t batches) {
    for (std::size_t done = 0; done < batches * kBatch; done += kBatch) {
      Floats luminance[kGroups];
      ScaleFreeTest test[kGroups];
      Floats fy[kGroups];
      Floats a[kGroups];
      Floats b[kGroups];
      Ints unbounded = {};
      for (std::size_t g = 0; g < kGroups; ++g) {
        luminance[g] = core::loadLanes(luminanceOut + done + g * kLanes);
        fy[g] = core::loadLanes(fyOut + done + g * kLanes);
        a[g] = core::loadLanes(aOut + done + g * kLanes);
        b[g] = core::loadLanes(bOut + done + g * kLanes);
        test[g] = scaleFreeTest(luminance[g]);
        unbounded |= ~withinScaleFreeBound(test[g], fy[g], a[g], b[g]);
      }
      Floats good[kGroups];
      if (anyLane(unbounded)) {
        bisectGroups<kGroups, false>(test, fy, a, b, good);
      } else {
        bisectGroups<kGroups, true>(test, fy, a, b, good);
      }
      for (std::size_t g = 0; g < kGroups; ++g) {
        const Rgb reduced = chromaAtLightness(luminance[g], fy[g], good[g] * a[g], good[g] * b[g]);
        const Floats r = reduced.r < 0.0f ? Floats{} : reduced.r;
        const Floats gr = reduced.g < 0.0f ? Floats{} : reduced.g;
        const Floats bl = reduced.b < 0.0f ? Floats{} : reduced.b;
        const std::size_t first = done + g * kLanes;
        const std::size_t n = first >= outside ? 0 : std::min(kLanes, outside - first);
        for (std::size_t i = 0; i < n; ++i) {
          float* p = triples + where[first + i] * std::size_t{3};
          p[0] = r[i];
          p[1] = gr[i];
          p[2] = bl[i];
        }
      }
    }
  };
  for (std::size_t start = 0; start < count; start += kChunk) {
    const std::size_t chunk = count - start < kChunk ? count - start : kChunk;
    float* pixels = triples + start * 3;
    // The lightness of every pixel first, then the colours: two shorter
    // chains of dependent steps per group of lanes instead of one long one,
    // so the processor overlaps more groups of each.
    for (std::size_t done = 0; done < chunk; done += kLanes) {
      const std::size_t n = chunk - done < kLanes ? chunk - done : kLanes;
      Floats luminance;
      Floats a;
      Floats b;
      load(start + done, n, luminance, a, b);
      const Floats fy0 = luminance > styletransfer::kLabEpsilon
                             ? core::cubeRootLanes(luminance)
                             : luminance / styletransfer::kLabSlope + styletransfer::kLabOffset;
      const Floats lightness = 116.0f * fy0 - 16.0f;
      core::storeLanes(luminanceIn + done, luminance);
      core::storeLanes(fyIn + done, (lightness + 16.0f) / 116.0f);
      core::storeLanes(aIn + done, a);
      core::storeLanes(bIn + done, b);
    }
    for (std::size_t done = 0; done < chunk; done += kLanes) {
      const std::size_t n = chunk - done < kLanes ? chunk - done : kLanes;
      const Floats luminance = core::loadLanes(luminanceIn + done);
      const Floats fy = core::loadLanes(fyIn + done);
      const Floats a = core::loadLanes(aIn + done);
      const Floats b = core::loadLanes(bIn + done);
      const Rgb c = chromaAtLightness(luminance, fy, a, b);
      store(pixels + done * 3, n, c.r, c.g, c.b);
      const Ints negative = hasNegative(c);
#if defined(__AVX2__) && defined(__BMI2__)
      // Without a branch per lane (which lanes fall outside follows no
      // pattern the processor could predict): the lanes outside moved to
      // the front of each vector, all eight stored, the count advanced by
      // how many there are.
      __m256 signs;
      std::memcpy(&signs, &negative, sizeof signs);
      const auto lanes = static_cast<unsigned>(_mm256_movemask_ps(signs)) & ((1u << n) - 1u);
      const std::uint64_t spread = _pdep_u64(lanes, 0x0101010101010101u) * 0xffu;
      const __m256i order = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(
          static_cast<long long>(_pext_u64(0x0706050403020100u, spread))));
      const auto gather = [&order](Floats v, float* to) {
        __m256 lanesOf;
        std::memcpy(&lanesOf, &v, sizeof lanesOf);
        _mm256_storeu_ps(to, _mm256_permutevar8x32_ps(lanesOf, order));
      };
      gather(luminance, luminanceOut + outside);
      gather(fy, fyOut + outside);
      gather(a, aOut + outside);
      gather(b, bOut + outside);
      const __m256i index = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(start + done)),
                                             _mm256_cvtepu32_epi64(_mm256_castsi256_si128(order)));
      const __m256i indexHigh = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(start + done)),
                                                 _mm256_cvtepu32_epi64(_mm256_extracti128_si256(order, 1)));
      static_assert(sizeof(std::size_t) == 8, "pixel indices stored as 64-bit lanes");
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(where + outside), index);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(where + outside + 4), indexHigh);
      outside += static_cast<std::size_t>(__builtin_popcount(lanes));
#else
      if (!anyLane(negative)) continue;  // the usual case: all eight inside the gamut
      for (std::size_t i = 0; i < n; ++i) {
        if (negative[i] == 0) continue;
        where[outside] = start + done + i;
        luminanceOut[outside] = luminance[i];
        fyOut[outside] = fy[i];
        aOut[outside] = a[i];
        bOut[outside] = b[i];
        ++outside;
      }
#endif
    }
    // Whole batches now; the rest waits for the next chunk.
    const std::size_t batches = outside / kBatch;
    bisect(batches);
    if (batches == 0) continue;
    const std::size_t left = outside - batches * kBatch;
    std::copy_n(luminanceOut + batches * kBatch, left, luminanceOut);
    std::copy_n(fyOut + batches * kBatch, left, fyOut);
    std::copy_n(aOut + batches * kBatch, left, aOut);
    std::copy_n(bOut + batches * kBatch, left, bOut);
    std::copy_n(where + batches * kBatch, left, where);
    outside = left;
  }
  if (outside == 0) return;
  // Lanes past the last pixel repeat it and store nothing.
  for (std::size_t k = outside; k < kBatch; ++k) {
    luminanceOut[k] = luminanceOut[outside - 1];
    fyOut[k] = fyOut[outside - 1];
    aOut[k] = aOut[outside - 1];
    bOut[k] = bOut[outside - 1];
  }
  bisect(1);
}

}  // namespace

void labChromaToLinearRgbInGamutRow(float* triples, std::size_t count) {
  gamutRow([triples](std::size_t first, std::size_t n, Floats& luminance, Floats& a,
                     Floats& b) { load(triples + first * 3, n, luminance, a, b); },
           triples, count);
}

void labChromaToLinearRgbInGamutRow(float const* luminance, float const* a, float const* b, float* triples,
                                    std::size_t count) {
  gamutRow(
      [=](std::size_t first, std::size_t n, Floats& y, Floats& aLanes, Floats& bLanes) {
        if (n == kLanes) {
          y = core::loadLanes(luminance + first);
          aLanes = core::loadLanes(a + first);
          bLanes = core::loadLanes(b + first);
          return;
        }
        for (std::size_t i = 0; i < kLanes; ++i) {
          const std::size_t k = first + (i < n ? i : n - 1);
          y[i] = luminance[k];
          aLanes[i] = a[k];
          bLanes[i] = b[k];
        }
      },
      triples, count);
}

}  // namespace colorize

}  // namespace velto::nodes::detail
