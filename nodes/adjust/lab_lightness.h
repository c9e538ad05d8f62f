#pragma once

// The lightness nodes (histogram equalisation, retinex, histogram match) work
// on the normalised CIE Lab lightness L* / 100 of linear sRGB (D65) and hand
// back the pixel with a new lightness and its own a* and b*. They compute the
// Lab values per pixel where they need them instead of keeping a Lab image:
// a measuring pass needs only the lightness (one cube root per pixel; a
// histogram of four-channel pixels not even that), the final pass converts
// each row, asks the node for the row's new lightness and converts back, with
// the same per-pixel functions as the Lab planes.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "core/color/cie_lab_f.h"
#include "core/color/cube_root_lanes.h"
#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "core/lab_planes.h"
#include "core/rgba_lanes.h"
#include "core/tile_loop.h"
#include "nodes/adjust/tile_statistics.h"
#include "nodes/common/adjust_node.h"

namespace velto::nodes::detail {

#if defined(__AVX2__)
// The per-pixel Lab conversions of core/lab_planes.h on eight RGBA pixels
// held one register per channel (lanes as core::RgbaEight gives them), with
// the same operations in the same order, so every lane equals the per-pixel
// function's result bit for bit; four-channel rows take them straight from
// their pixels instead of through planar rows.
namespace lab_lanes {

using Lanes = core::FloatLanes;

constexpr float kWhiteX = 0.95047f;
constexpr float kWhiteZ = 1.08883f;

[[gnu::always_inline]] inline Lanes dot3(float a0, float a1, float a2, Lanes x, Lanes y, Lanes z) {
  return _mm256_fmadd_ps(_mm256_set1_ps(a2), z,
                         _mm256_fmadd_ps(_mm256_set1_ps(a1), y, _mm256_mul_ps(_mm256_set1_ps(a0), x)));
}

// True if every lane of a comparison's result is.
[[gnu::always_inline]] inline bool allLanes(core::IntLanes mask) {
  return _mm256_movemask_ps(core::floatsOfBits(mask)) == 0xff;
}

// The linear segments only where some lane takes them: dark samples come in
// patches, so the branch is rarely mispredicted, and most groups skip a
// division each.
[[gnu::always_inline]] inline Lanes cieLabF(Lanes t) {
  const core::IntLanes curved = t > kCieLabEpsilon;
  const Lanes root = core::cubeRootLanes(t);
  if (allLanes(curved)) return root;
  return curved ? root : (kCieLabKappa * t + 16.0f) / 116.0f;
}

[[gnu::always_inline]] inline Lanes cieLabFInverse(Lanes f) {
  const Lanes f3 = f * f * f;
  const core::IntLanes curved = f3 > kCieLabEpsilon;
  if (allLanes(curved)) return f3;
  return curved ? f3 : (116.0f * f - 16.0f) / kCieLabKappa;
}

[[gnu::always_inline]] inline Lanes luminance(Lanes r, Lanes g, Lanes b) {
  return dot3(0.2126729f, 0.7151522f, 0.0721750f, r, g, b);
}

[[gnu::always_inline]] inline Lanes lightness(Lanes r, Lanes g, Lanes b) {
  return (116.0f * cieLabF(luminance(r, g, b)) - 16.0f) / 100.0f;
}

struct Lab {
  Lanes l;
  Lanes a;
  Lanes b;
};

[[gnu::always_inline]] inline Lab fromRgb(Lanes r, Lanes g, Lanes b) {
  const Lanes fx = cieLabF(dot3(0.4124564f, 0.3575761f, 0.1804375f, r, g, b) / kWhiteX);
  const Lanes fy = cieLabF(luminance(r, g, b));
  const Lanes fz = cieLabF(dot3(0.0193339f, 0.1191920f, 0.9503041f, r, g, b) / kWhiteZ);
  return {(116.0f * fy - 16.0f) / 100.0f, (fx - fy) * 500.0f / 255.0f + 0.5f, (fy - fz) * 200.0f / 255.0f + 0.5f};
}

[[gnu::always_inline]] inline void toRgb(Lanes l, Lanes a, Lanes b, core::RgbaEight& p) {
  const Lanes fy = (100.0f * l + 16.0f) / 116.0f;
  const Lanes fx = fy + (a - 0.5f) * 255.0f / 500.0f;
  const Lanes fz = fy - (b - 0.5f) * 255.0f / 200.0f;
  const Lanes x = cieLabFInverse(fx) * kWhiteX;
  const Lanes y = cieLabFInverse(fy);
  const Lanes z = cieLabFInverse(fz) * kWhiteZ;
  p.r = dot3(3.2404542f, -1.5371385f, -0.4985314f, x, y, z);
  p.g = dot3(-0.9692660f, 1.8760108f, 0.0415560f, x, y, z);
  p.b = dot3(0.0556434f, -0.2040259f, 1.0572252f, x, y, z);
}

// Lanes in RgbaEight's order to pixel order and back.
[[gnu::always_inline]] inline Lanes toPixelOrder(Lanes v) {
  return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}
[[gnu::always_inline]] inline core::IntLanes toPixelOrder(core::IntLanes v) {
  return core::bitsOfLanes(toPixelOrder(core::floatsOfBits(v)));
}
[[gnu::always_inline]] inline Lanes toLaneOrder(Lanes v) {
  return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}

// The eight RGBA pixels at `from`, or the `count` (< 8) there padded with
// zeros, so a row's last pixels take the same lanes as the rest.
[[gnu::always_inline]] inline core::RgbaEight loadPixels(const float* from, std::size_t count) {
  if (count >= 8) return core::RgbaEight(from);
  float pixels[32] = {};
  std::copy_n(from, count * 4, pixels);
  return core::RgbaEight(pixels);
}

// The pairs of floats at four pair indices. (The masked gather, all lanes
// on: the plain one starts from an undefined register GCC warns about.)
[[gnu::always_inline]] inline __m256 gatherPairs(const double* pairs, __m128i index) {
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  return _mm256_castpd_ps(_mm256_mask_i32gather_pd(_mm256_setzero_pd(), pairs, index, all, 8));
}

// The first `count` lanes (all eight at most) into a row.
template <class Lane, class Vector>
[[gnu::always_inline]] inline void storeRow(Lane* to, Vector v, std::size_t count) {
  if (count >= 8) {
    std::memcpy(to, &v, sizeof v);
  } else {
    std::memcpy(to, &v, count * sizeof(Lane));
  }
}

[[gnu::always_inline]] inline void storePixels(core::RgbaEight& p, float* to, std::size_t count) {
  if (count >= 8) {
    p.store(to);
    return;
  }
  float pixels[32];
  p.store(pixels);
  std::copy_n(pixels, count * 4, to);
}

}  // namespace lab_lanes
#endif

// The normalised lightness of luminance y, as the Lab conversions compute it.
inline float lightnessOfLuminance(float y) { return (116.0f * cieLabF(y) - 16.0f) / 100.0f; }

// Normalised lightness of `columns` pixels of `channels` interleaved samples
// (green and blue read as 0 where the image lacks them), at most a tile row.
inline void lightnessRow(const float* from, int channels, int columns, float* lightness) {
  const auto count = static_cast<std::size_t>(columns);
#if defined(__AVX2__)
  if (channels == 4) {
    for (std::size_t x = 0; x < count; x += 8) {
      const core::RgbaEight p = lab_lanes::loadPixels(from + x * 4, count - x);
      lab_lanes::storeRow(lightness + x, lab_lanes::toPixelOrder(lab_lanes::lightness(p.r, p.g, p.b)), count - x);
    }
    return;
  }
#endif
  float r[core::kTileSize];
  float g[core::kTileSize];
  float b[core::kTileSize];
  withChannelCount(channels, [&](auto n) {
    constexpr int N = decltype(n)::value;
    if constexpr (N >= 1) spreadColourRow<N>(from, count, r, g, b);
  });
  linearRgbToNormalizedLightnessRow(r, g, b, count, lightness);
}

// The histogram bin (histogramBin over `bins` bins) of the normalised
// lightness of a luminance, found without its cube root: the bin never falls
// as the luminance grows, so it is read from a table over the luminance's
// leading bits, the exponent and a few mantissa bits, each entry holding its
// range's first bin and the luminance where the next begins. Luminances below
// 2^-14 (negative ones, -0 and NaNs with the sign bit too) all lie in bin 0,
// from 2 on (+infinity too) in the top bin, other NaNs in bin 0. Made for 256
// and 1024 bins, where no entry's range spans more than one step; a check
// over all 2^32 floats finds every bin equal to the one of the computed
// lightness.
class LightnessBins {
 public:
  explicit LightnessBins(int bins) : bins_(bins), shift_(24 - std::bit_width(static_cast<unsigned>(bins - 1))) {
    const auto first = static_cast<std::uint32_t>(kFirstBits >> shift_);
    const auto keys = static_cast<std::size_t>((kEndBits >> shift_) - first);
    firstKey_ = static_cast<std::int32_t>(first);
    entries_.assign(keys + 2, {0, std::numeric_limits<float>::quiet_NaN()});
    entries_[keys + 1].base = bins - 1;  // from 2 on
    for (std::size_t k = 0; k < keys; ++k) {
      std::uint32_t low = static_cast<std::uint32_t>(first + k) << shift_;
      std::uint32_t high = low + ((1u << shift_) - 1u);
      const int lowBin = binOf(low);
      const int highBin = binOf(high);
      entries_[k].base = lowBin;
      if (highBin == lowBin) continue;
      if (highBin != lowBin + 1) exact_ = false;
      while (high - low > 1) {  // binOf(low) == lowBin, binOf(high) > lowBin
        const std::uint32_t mid = low + (high - low) / 2;
        (binOf(mid) == lowBin ? low : high) = mid;
      }
      entries_[k].next = std::bit_cast<float>(high);
    }
  }

  // False if some entry's range would span more than one step (then the
  // table must not be used).
  bool exact() const { return exact_; }

#if defined(__AVX2__)
  // What the lanes read of the table, copied out once so that a loop keeps
  // it in registers instead of reading the table's members for every group.
  class Reader {
   public:
    explicit Reader(const LightnessBins& table)
        : pairs_(reinterpret_cast<const double*>(table.entries_.data())),
          keys_(static_cast<std::int32_t>(table.entries_.size() - 2)),
          firstKey_(table.firstKey_),
          shift_(table.shift_) {}

    // The bins of eight luminances, each lane's entry gathered as one pair,
    // in y's lanes; with kPixelOrder, y's lanes as core::RgbaEight gives them
    // and the bins in pixel order, one permutation instead of two.
    template <bool kPixelOrder = false>
    [[gnu::always_inline]] core::IntLanes bins(core::FloatLanes y) const {
      const core::IntLanes inRange = (y >= std::bit_cast<float>(kFirstBits)) & (y < std::bit_cast<float>(kEndBits));
      const core::IntLanes outside = y >= std::bit_cast<float>(kEndBits) ? core::IntLanes{} + (keys_ + 1)
                                                                          : core::IntLanes{} + keys_;
      const core::IntLanes key = inRange ? (core::bitsOfLanes(y) >> shift_) - firstKey_ : outside;
      __m256i index;
      std::memcpy(&index, &key, sizeof index);
      const __m256 low = lab_lanes::gatherPairs(pairs_, _mm256_castsi256_si128(index));
      const __m256 high = lab_lanes::gatherPairs(pairs_, _mm256_extracti128_si256(index, 1));
      // Lanes 0 1 4 5 2 3 6 7 of y's, and back (or on to pixel order:
      // lanes 0 4 1 5 2 6 3 7 of y's).
      const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
      const __m256i back = kPixelOrder ? _mm256_setr_epi32(0, 2, 1, 3, 4, 6, 5, 7) : order;
      const core::FloatLanes base = _mm256_shuffle_ps(low, high, 0x88);
      const core::FloatLanes next = _mm256_shuffle_ps(low, high, 0xdd);
      const core::IntLanes bin = core::bitsOfLanes(base) - (core::FloatLanes(_mm256_permutevar8x32_ps(y, order)) >= next);
      return core::bitsOfLanes(_mm256_permutevar8x32_ps(core::floatsOfBits(bin), back));  // a true comparison is -1
    }

   private:
    const double* pairs_;
    std::int32_t keys_;
    std::int32_t firstKey_;
    int shift_;
  };

  // The bins of eight luminances, in y's lanes.
  core::IntLanes binLanes(core::FloatLanes y) const { return Reader(*this).bins(y); }
#endif

 private:
  static constexpr std::uint32_t kFirstBits = 0x38800000u;  // 2^-14
  static constexpr std::uint32_t kEndBits = 0x40000000u;    // 2

  int binOf(std::uint32_t bits) const {
    return histogramBin(lightnessOfLuminance(std::bit_cast<float>(bits)), static_cast<float>(bins_), bins_);
  }

  int bins_;
  int shift_;
  std::int32_t firstKey_ = 0;
  bool exact_ = true;
  // Per key, the bin its range begins in and the luminance where the next
  // begins (NaN where none does); read in pairs.
  struct alignas(8) Entry {
    std::int32_t base;
    float next;
  };
  std::vector<Entry> entries_;
};

// The table for `Bins` bins, built on first use.
template <int Bins>
const LightnessBins& lightnessBins() {
  static const LightnessBins table(Bins);
  return table;
}

// body(partial, tile, y, lightness) for every row of every tile of `image`,
// with the row's normalised lightness; partials per range of the parallel
// loop, as partialsPerRange.
template <class Partial, class RowBody>
std::vector<Partial> lightnessPartials(core::ComputeContext& ctx, const core::ImageBuffer& image, const Partial& empty,
                                       const RowBody& body) {
  const int n = image.desc.channels;
  return partialsPerRange(ctx, image, empty, [&](Partial& partial, const TileRegion& tile) {
    float lightness[core::kTileSize];
    for (int y = 0; y < tile.rows; ++y) {
      lightnessRow(tile.data + tileOffset(0, y, n), n, tile.columns, lightness);
      body(partial, tile, y, static_cast<const float*>(lightness));
    }
  });
}

// body(partial, tile, y, bins) for every row of every tile of `image`, with
// the histogramBin over `Bins` bins of each pixel's normalised lightness;
// partials as lightnessPartials. Four-channel rows find the bins through the
// luminance table, the others from the lightness.
template <int Bins, class Partial, class RowBody>
std::vector<Partial> lightnessBinPartials(core::ComputeContext& ctx, const core::ImageBuffer& image,
                                          const Partial& empty, const RowBody& body) {
#if defined(__AVX2__)
  const LightnessBins& table = lightnessBins<Bins>();
  if (image.desc.channels == 4 && table.exact()) {
    return countsDealt(ctx, image, empty, [&](Partial& partial, const TileRegion& tile) {
      std::int32_t bins[core::kTileSize];
      const auto columns = static_cast<std::size_t>(tile.columns);
      const LightnessBins::Reader reader(table);
      for (int y = 0; y < tile.rows; ++y) {
        const float* from = tile.data + tileOffset(0, y, 4);
        for (std::size_t x = 0; x < columns; x += 8) {
          const core::RgbaEight p = lab_lanes::loadPixels(from + x * 4, columns - x);
          lab_lanes::storeRow(bins + x, reader.bins<true>(lab_lanes::luminance(p.r, p.g, p.b)), columns - x);
        }
        body(partial, tile, y, static_cast<const std::int32_t*>(bins));
      }
    });
  }
#endif
  return lightnessPartials(ctx, image, empty, [&](Partial& partial, const TileRegion& tile, int y, const float* l) {
    std::int32_t bins[core::kTileSize];
    for (int x = 0; x < tile.columns; ++x) bins[x] = histogramBin(l[x], static_cast<float>(Bins), Bins);
    body(partial, tile, y, static_cast<const std::int32_t*>(bins));
  });
}

// Fills `out` (src's shape) with src's pixels whose lightness L became
// L + (newL − L) × strength, converted back with their own a* and b*; the
// channels src has of red, green and blue are written, alpha is copied.
// newLightness(tile, y, lightness, newL) gives newL[x] for the row from its
// normalised lightness. Nothing is clamped.
template <class RowFn>
void blendLightness(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out, float strength,
                    const RowFn& newLightness) {
#if defined(__AVX2__)
  if (src.desc.channels == 4) {
    forEachOutputTileDealt(ctx, out, [&](const TileSpan& tile) {
      // Each row's Lab in eight-pixel groups: the lightness in pixel order
      // for newLightness, a* and b* in the lanes' order for the way back.
      alignas(32) float l[core::kTileSize];
      alignas(32) float a[core::kTileSize];
      alignas(32) float bStar[core::kTileSize];
      alignas(32) float target[core::kTileSize];
      const float* in = src.tiles[tile.index]->data;
      const auto columns = static_cast<std::size_t>(tile.columns);
      // A copy the loop keeps in a register: the captured strength would be
      // read again after every store, which might have changed it.
      const float weight = strength;
      for (int y = 0; y < tile.rows; ++y) {
        const float* from = in + tileOffset(0, y, 4);
        float* to = tile.out + tileOffset(0, y, 4);
        for (std::size_t x = 0; x < columns; x += 8) {
          const core::RgbaEight p = lab_lanes::loadPixels(from + x * 4, columns - x);
          const lab_lanes::Lab lab = lab_lanes::fromRgb(p.r, p.g, p.b);
          core::storeLanes(l + x, lab_lanes::toPixelOrder(lab.l));
          core::storeLanes(a + x, lab.a);
          core::storeLanes(bStar + x, lab.b);
        }
        newLightness(tile, y, static_cast<const float*>(l), static_cast<float*>(target));
        std::fill(target + columns, target + ((columns + 7) & ~std::size_t{7}), 0.0f);
        for (std::size_t x = 0; x < columns; x += 8) {
          core::RgbaEight p = lab_lanes::loadPixels(from + x * 4, columns - x);
          const lab_lanes::Lanes lightness = core::loadLanes(l + x);
          const lab_lanes::Lanes blended = lightness + (core::loadLanes(target + x) - lightness) * weight;
          lab_lanes::toRgb(lab_lanes::toLaneOrder(blended), core::loadLanes(a + x), core::loadLanes(bStar + x), p);
          lab_lanes::storePixels(p, to + x * 4, columns - x);
        }
      }
    });
    return;
  }
#endif
  mapTripleRows(ctx, src, out,
                [&](const TileSpan& tile, int y, float* r, float* g, float* b, std::size_t columns) {
                  float l[core::kTileSize];
                  float a[core::kTileSize];
                  float bStar[core::kTileSize];
                  float target[core::kTileSize];
                  linearRgbToNormalizedLabRow(r, g, b, columns, l, a, bStar);
                  newLightness(tile, y, static_cast<const float*>(l), static_cast<float*>(target));
                  for (std::size_t x = 0; x < columns; ++x) target[x] = l[x] + (target[x] - l[x]) * strength;
                  normalizedLabToLinearRgbRow(target, a, bStar, columns, r, g, b);
                });
}

}  // namespace velto::nodes::detail
