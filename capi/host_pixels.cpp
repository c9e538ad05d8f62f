#include "capi/host_pixels.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "core/color/srgb_codes.h"
#include "core/color/srgb_transfer.h"
#include "engine/job_system.h"

namespace velto::capi {
namespace {

using nodes::detail::decodeSrgbMirrored;

constexpr cmsCIExyY kD65White{0.3127, 0.3290, 1.0};
constexpr cmsCIExyY kD50White{0.3457, 0.3585, 1.0};
constexpr cmsCIExyYTRIPLE kWorkingPrimaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};

constexpr std::size_t kRowPixels = static_cast<std::size_t>(core::kTileSize);

// An RGB matrix-shaper profile with one parametric curve for all channels;
// null when Little CMS cannot build it (only when memory runs out).
cmsHPROFILE makeRgbProfile(cmsCIExyY const& white, cmsCIExyYTRIPLE const& primaries, int curveType,
                           double const* curveParams) {
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, curveType, curveParams);
  if (curve == nullptr) return nullptr;
  cmsToneCurve* curves[3] = {curve, curve, curve};
  // The profile keeps copies of the curve.
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  return profile;
}

struct ProfileHandle {
  cmsHPROFILE handle = nullptr;
  ~ProfileHandle() {
    if (handle != nullptr) cmsCloseProfile(handle);
  }
};

// Host profile of kinds 1 to 4; null with `error` set (possibly to the text
// for an out-of-memory build of a named profile).
cmsHPROFILE openHostProfile(velto_profile const& profile, std::string& error) {
  switch (profile.kind) {
    case VELTO_PROFILE_ADOBE_RGB: {
      static constexpr double gamma[] = {2.19921875};
      static constexpr cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
      cmsHPROFILE p = makeRgbProfile(kD65White, primaries, 1, gamma);
      if (p == nullptr) error = "Host-Profil konnte nicht erzeugt werden";
      return p;
    }
    case VELTO_PROFILE_DISPLAY_P3: {
      static constexpr double params[] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
      static constexpr cmsCIExyYTRIPLE primaries{{0.68, 0.32, 1.0}, {0.265, 0.69, 1.0}, {0.15, 0.06, 1.0}};
      cmsHPROFILE p = makeRgbProfile(kD65White, primaries, 4, params);
      if (p == nullptr) error = "Host-Profil konnte nicht erzeugt werden";
      return p;
    }
    case VELTO_PROFILE_PROPHOTO_RGB: {
      static constexpr double gamma[] = {1.8};
      static constexpr cmsCIExyYTRIPLE primaries{
          {0.7347, 0.2653, 1.0}, {0.1596, 0.8404, 1.0}, {0.0366, 0.0001, 1.0}};
      cmsHPROFILE p = makeRgbProfile(kD50White, primaries, 1, gamma);
      if (p == nullptr) error = "Host-Profil konnte nicht erzeugt werden";
      return p;
    }
    case VELTO_PROFILE_ICC_BYTES: {
      if (profile.icc_bytes == nullptr || profile.icc_bytes_size == 0) {
        error = "VELTO_PROFILE_ICC_BYTES: icc_bytes ist NULL oder icc_bytes_size ist 0";
        return nullptr;
      }
      // Little CMS takes a 32-bit size; a larger block is no profile it can read.
      cmsHPROFILE p = nullptr;
      if (profile.icc_bytes_size <= std::numeric_limits<cmsUInt32Number>::max()) {
        p = cmsOpenProfileFromMem(profile.icc_bytes, static_cast<cmsUInt32Number>(profile.icc_bytes_size));
      }
      if (p == nullptr) {
        error = "Kein gültiges ICC-Profil (icc_bytes)";
        return nullptr;
      }
      if (cmsGetColorSpace(p) != cmsSigRgbData) {
        cmsCloseProfile(p);
        error = "ICC-Profil ist kein RGB-Profil";
        return nullptr;
      }
      return p;
    }
    default:
      error = "Unbekannte velto_profile_kind: " + std::to_string(profile.kind);
      return nullptr;
  }
}

// Normalised samples and their sRGB decoding for every 8- and 16-bit value,
// computed with the very expressions the per-sample conversion uses, so the
// tables change speed and nothing else.
struct DecodeTables {
  std::array<float, 256> unit8{};
  std::array<float, 256> srgb8{};
  std::vector<float> unit16;
  std::vector<float> srgb16;

  DecodeTables() : unit16(65536), srgb16(65536) {
    for (int s = 0; s < 256; ++s) {
      unit8[static_cast<std::size_t>(s)] = static_cast<float>(static_cast<double>(s) / 255.0);
      srgb8[static_cast<std::size_t>(s)] = decodeSrgbMirrored(unit8[static_cast<std::size_t>(s)]);
    }
    for (int s = 0; s < 65536; ++s) {
      unit16[static_cast<std::size_t>(s)] = static_cast<float>(static_cast<double>(s) / 65535.0);
      srgb16[static_cast<std::size_t>(s)] = decodeSrgbMirrored(unit16[static_cast<std::size_t>(s)]);
    }
  }
};

DecodeTables const& decodeTables() {
  static DecodeTables const tables;
  return tables;
}

inline void storeU16(std::uint8_t* p, std::uint32_t v) noexcept {
  auto const w = static_cast<std::uint16_t>(v);
  std::memcpy(p, &w, sizeof w);
}

// One row of host pixels (Sample: std::uint8_t or std::uint16_t, three or
// four channels) into four-channel floats through the decode tables; three
// channels get an opaque alpha. One loop per layout, so none decides per pixel.
// Two pixels' floats leave in one vector store: a store per sample would keep
// the store unit busier than the table reads.
template <class Sample, std::size_t Channels>
void hostRowToLinear(std::uint8_t const* src, float* dst, std::size_t w, float const* colour,
                     float const* alpha) noexcept {
  auto sample = [](std::uint8_t const* p) noexcept {
    Sample v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  std::size_t i = 0;
#if defined(__AVX__)
  constexpr std::size_t kStep = sizeof(Sample);
  auto opacity = [&](std::uint8_t const* px) noexcept {
    if constexpr (Channels == 4) {
      return alpha[sample(px + 3 * kStep)];
    } else {
      return 1.0f;
    }
  };
  for (; w - i >= 2; i += 2) {
    std::uint8_t const* a = src + i * Channels * kStep;
    std::uint8_t const* b = a + Channels * kStep;
    _mm256_storeu_ps(dst + i * 4, _mm256_setr_ps(colour[sample(a)], colour[sample(a + kStep)],
                                                 colour[sample(a + 2 * kStep)], opacity(a), colour[sample(b)],
                                                 colour[sample(b + kStep)], colour[sample(b + 2 * kStep)], opacity(b)));
  }
#endif
  for (; i < w; ++i) {
    std::uint8_t const* px = src + i * Channels * sizeof(Sample);
    float* d = dst + i * 4;
    d[0] = colour[sample(px)];
    d[1] = colour[sample(px + sizeof(Sample))];
    d[2] = colour[sample(px + 2 * sizeof(Sample))];
    if constexpr (Channels == 4) {
      d[3] = alpha[sample(px + 3 * sizeof(Sample))];
    } else {
      d[3] = 1.0f;
    }
  }
}

// Asks for the cache lines of `bytes` (at least 1) bytes from `p` ahead of
// their use. A tile's rows lie a host row apart, so each starts a short stream
// of its own that the hardware prefetcher picks up only after several misses;
// asking for the next row while this one converts takes about a fifth off the
// conversion.
inline void prefetchForReading(std::uint8_t const* p, std::size_t bytes) noexcept {
  constexpr std::size_t kCacheLine = 64;
  for (std::size_t k = 0; k < bytes; k += kCacheLine) __builtin_prefetch(p + k, 0, 3);
  __builtin_prefetch(p + bytes - 1, 0, 3);
}

using RowToLinear = void (*)(std::uint8_t const*, float*, std::size_t, float const*, float const*) noexcept;

RowToLinear rowToLinear(int depth, int channels) noexcept {
  if (depth == 16) return channels == 4 ? hostRowToLinear<std::uint16_t, 4> : hostRowToLinear<std::uint16_t, 3>;
  return channels == 4 ? hostRowToLinear<std::uint8_t, 4> : hostRowToLinear<std::uint8_t, 3>;
}

}  // namespace

ProfileTransforms::~ProfileTransforms() {
  if (toWorking != nullptr) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(toWorking));
  if (fromWorking != nullptr) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(fromWorking));
}

bool buildProfileTransforms(velto_profile const& profile, ProfileTransforms& out, std::string& error) {
  ProfileHandle host{openHostProfile(profile, error)};
  if (host.handle == nullptr) return false;

  static constexpr double linear[] = {1.0};
  ProfileHandle working{makeRgbProfile(kD65White, kWorkingPrimaries, 1, linear)};
  if (working.handle == nullptr) {
    error = "Internes lineares Arbeitsraum-Profil konnte nicht erzeugt werden";
    return false;
  }
  // Float transforms keep no pixel cache, so one transform may serve several
  // threads at once.
  cmsHTRANSFORM to = cmsCreateTransform(host.handle, TYPE_RGB_FLT, working.handle, TYPE_RGB_FLT,
                                        INTENT_RELATIVE_COLORIMETRIC, 0);
  if (to == nullptr) {
    error = "lcms-Transform (Profil -> Arbeitsraum) konnte nicht erstellt werden";
    return false;
  }
  cmsHTRANSFORM from = cmsCreateTransform(working.handle, TYPE_RGB_FLT, host.handle, TYPE_RGB_FLT,
                                          INTENT_RELATIVE_COLORIMETRIC, 0);
  if (from == nullptr) {
    cmsDeleteTransform(to);
    error = "lcms-Transform (Arbeitsraum -> Profil) konnte nicht erstellt werden";
    return false;
  }
  if (out.toWorking != nullptr) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(out.toWorking));
  if (out.fromWorking != nullptr) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(out.fromWorking));
  out.toWorking = to;
  out.fromWorking = from;
  return true;
}

std::uint32_t quantizeUnit(double v, int depth) noexcept { return core::quantizeToCode(v, depth == 16 ? 65535 : 255); }

void forEachTile(core::ImageBuffer const& image, engine::JobSystem* jobs, TileVisitor const& visit) {
  int const across = image.tilesAcross();
  int const down = image.tilesDown();
  auto const count = static_cast<std::size_t>(across) * static_cast<std::size_t>(down);
  engine::runParallelFor(jobs, nullptr, count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      int const tx = static_cast<int>(t % static_cast<std::size_t>(across));
      int const ty = static_cast<int>(t / static_cast<std::size_t>(across));
      int const x0 = tx * core::kTileSize;
      int const y0 = ty * core::kTileSize;
      visit(tx, ty, x0, y0, std::min(core::kTileSize, image.desc.width - x0),
            std::min(core::kTileSize, image.desc.height - y0));
    }
  });
}

core::ImageBuffer hostImageToLinear(velto_image const& in, ProfileTransforms const& transforms,
                                    core::BufferPool& pool, engine::JobSystem* jobs) {
  core::ImageDesc desc;
  desc.width = in.width;
  desc.height = in.height;
  desc.channels = 4;
  // Every sample inside the image is written below.
  core::ImageBuffer image(desc, pool, core::TileFill::ForOverwrite);

  DecodeTables const& tables = decodeTables();
  bool const srgb = in.profile.kind == VELTO_PROFILE_SRGB;
  auto* const transform = srgb ? nullptr : static_cast<cmsHTRANSFORM>(transforms.toWorking);
  bool const deep = in.depth == 16;
  float const* colourTable = deep ? (srgb ? tables.srgb16.data() : tables.unit16.data())
                                  : (srgb ? tables.srgb8.data() : tables.unit8.data());
  float const* alphaTable = deep ? tables.unit16.data() : tables.unit8.data();
  std::size_t const sampleBytes = deep ? 2 : 1;
  std::size_t const pixelBytes = static_cast<std::size_t>(in.channels) * sampleBytes;
  auto const rowBytes = static_cast<std::size_t>(in.width) * pixelBytes;

  RowToLinear const toRow = rowToLinear(in.depth, in.channels);
  forEachTile(image, jobs, [&](int tx, int ty, int x0, int y0, int w, int h) {
    float* tile = image.mutableTile(tx, ty)->mutableData();
    std::array<float, kRowPixels * 3> gathered;
    std::array<float, kRowPixels * 3> transformed;
    std::size_t const segmentBytes = static_cast<std::size_t>(w) * pixelBytes;
    for (int r = 0; r < h; ++r) {
      std::uint8_t const* src = in.data + static_cast<std::size_t>(y0 + r) * rowBytes +
                                static_cast<std::size_t>(x0) * pixelBytes;
      if (r + 1 < h) prefetchForReading(src + rowBytes, segmentBytes);
      float* dst = tile + static_cast<std::size_t>(r) * kRowPixels * 4;
      toRow(src, dst, static_cast<std::size_t>(w), colourTable, alphaTable);
      if (transform != nullptr) {
        for (int i = 0; i < w; ++i) {
          std::memcpy(&gathered[static_cast<std::size_t>(i) * 3], dst + static_cast<std::size_t>(i) * 4,
                      3 * sizeof(float));
        }
        cmsDoTransform(transform, gathered.data(), transformed.data(), static_cast<cmsUInt32Number>(w));
        for (int i = 0; i < w; ++i) {
          std::memcpy(dst + static_cast<std::size_t>(i) * 4, &transformed[static_cast<std::size_t>(i) * 3],
                      3 * sizeof(float));
        }
      }
    }
  });
  return image;
}

void transformFromWorking(ProfileTransforms const& transforms, float const* in, float* out,
                          std::size_t pixelCount) {
  auto* const transform = static_cast<cmsHTRANSFORM>(transforms.fromWorking);
  // Little CMS counts pixels in 32 bits.
  constexpr std::size_t kMaxBatch = std::size_t{1} << 30;
  while (pixelCount > 0) {
    std::size_t const n = std::min(pixelCount, kMaxBatch);
    cmsDoTransform(transform, in, out, static_cast<cmsUInt32Number>(n));
    in += n * 3;
    out += n * 3;
    pixelCount -= n;
  }
}

namespace {

// One tile row of a three-channel image in sRGB straight into host samples:
// the row's samples go to codes as they lie, then an opaque alpha is added
// for four host channels. Code is std::uint8_t or std::uint16_t.
template <class Code>
void srgbRgbRowToHost(float const* src, std::size_t hostChannels, int w, Code* codes, std::uint8_t* out) {
  constexpr std::uint32_t kMax = sizeof(Code) == 1 ? 255 : 65535;
  auto const pixels = static_cast<std::size_t>(w);
  if constexpr (sizeof(Code) == 1) {
    core::srgbCodes8(src, codes, pixels * 3);
  } else {
    core::srgbCodes16(src, codes, pixels * 3);
  }
  if (hostChannels == 4) {  // opaque alpha added, in place from the back
    for (std::size_t i = pixels; i-- > 0;) {
      codes[i * 4 + 3] = static_cast<Code>(kMax);
      codes[i * 4 + 2] = codes[i * 3 + 2];
      codes[i * 4 + 1] = codes[i * 3 + 1];
      codes[i * 4] = codes[i * 3];
    }
  }
  std::memcpy(out, codes, pixels * hostChannels * sizeof(Code));
}

}  // namespace

void linearToHostPixels(core::ImageBuffer const& image, int channels, int depth, velto_profile_kind kind,
                        ProfileTransforms const& transforms, std::uint8_t* dest, engine::JobSystem* jobs) {
  bool const srgb = kind == VELTO_PROFILE_SRGB;
  bool const deep = depth == 16;
  std::uint32_t const max = deep ? 65535 : 255;
  auto const imageChannels = static_cast<std::size_t>(image.desc.channels);
  auto const hostChannels = static_cast<std::size_t>(channels);
  std::size_t const sampleBytes = deep ? 2 : 1;
  std::size_t const pixelBytes = hostChannels * sampleBytes;
  auto const rowBytes = static_cast<std::size_t>(image.desc.width) * pixelBytes;
  // Host samples are 16-bit words in the machine's order, which the direct
  // row path writes as such.
  static_assert(std::endian::native == std::endian::little);

  forEachTile(image, jobs, [&](int tx, int ty, int x0, int y0, int w, int h) {
    float const* tile = image.tile(tx, ty)->data;
    std::array<float, kRowPixels * 3> colour;
    std::array<float, kRowPixels * 3> encoded;
    std::array<std::uint16_t, kRowPixels * 4> codes16;
    std::array<std::uint8_t, kRowPixels * 4> codes8;
    std::array<float, kRowPixels> alpha;
    auto const samples = static_cast<std::size_t>(w) * 3;
    for (int r = 0; r < h; ++r) {
      float const* src = tile + static_cast<std::size_t>(r) * kRowPixels * imageChannels;
      std::uint8_t* out = dest + static_cast<std::size_t>(y0 + r) * rowBytes +
                          static_cast<std::size_t>(x0) * pixelBytes;
      if (srgb && imageChannels == 4) {
        if (deep) {
          core::srgbPixels16(src, out, static_cast<std::size_t>(w), channels);
        } else {
          core::srgbPixels8(src, out, static_cast<std::size_t>(w), channels);
        }
        continue;
      }
      if (srgb && imageChannels == 3) {
        if (deep) {
          srgbRgbRowToHost(src, hostChannels, w, codes16.data(), out);
        } else {
          srgbRgbRowToHost(src, hostChannels, w, codes8.data(), out);
        }
        continue;
      }
      // One channel is grey; of two, the second is green.
      for (int i = 0; i < w; ++i) {
        float const* s = src + static_cast<std::size_t>(i) * imageChannels;
        float* c = &colour[static_cast<std::size_t>(i) * 3];
        c[0] = s[0];
        c[1] = imageChannels >= 2 ? s[1] : s[0];
        c[2] = imageChannels >= 3 ? s[2] : s[0];
      }
      if (hostChannels == 4) {
        for (int i = 0; i < w; ++i) {
          alpha[static_cast<std::size_t>(i)] =
              imageChannels == 4 ? std::clamp(src[static_cast<std::size_t>(i) * 4 + 3], 0.0f, 1.0f) : 1.0f;
        }
      }
      // sRGB goes straight to integer codes; another profile through its
      // transform and then the same quantiser.
      if (srgb) {
        if (deep) {
          core::srgbCodes16(colour.data(), codes16.data(), samples);
        } else {
          core::srgbCodes8(colour.data(), codes8.data(), samples);
        }
      } else {
        // Little CMS gets no NaN: it could reach its table lookups.
        for (std::size_t k = 0; k < samples; ++k) colour[k] = std::isnan(colour[k]) ? 0.0f : colour[k];
        transformFromWorking(transforms, colour.data(), encoded.data(), static_cast<std::size_t>(w));
        for (std::size_t k = 0; k < samples; ++k) {
          std::uint32_t const q = core::quantizeToCode(encoded[k], max);
          if (deep) {
            codes16[k] = static_cast<std::uint16_t>(q);
          } else {
            codes8[k] = static_cast<std::uint8_t>(q);
          }
        }
      }
      if (hostChannels == 3) {
        std::memcpy(out, deep ? static_cast<void const*>(codes16.data()) : static_cast<void const*>(codes8.data()),
                    samples * sampleBytes);
        continue;
      }
      for (int i = 0; i < w; ++i) {
        auto const at = static_cast<std::size_t>(i);
        std::uint32_t const a = core::quantizeToCode(alpha[at], max);
        std::uint8_t* px = out + at * pixelBytes;
        if (deep) {
          for (std::size_t k = 0; k < 3; ++k) storeU16(px + 2 * k, codes16[at * 3 + k]);
          storeU16(px + 6, a);
        } else {
          for (std::size_t k = 0; k < 3; ++k) px[k] = codes8[at * 3 + k];
          px[3] = static_cast<std::uint8_t>(a);
        }
      }
    }
  });
}

}  // namespace velto::capi

namespace velto::capi {

unsigned __int128 hostBufferBytes(std::int32_t width, std::int32_t height, std::int32_t channels,
                                  std::int32_t depth) noexcept {
  if (width < 0 || height < 0 || channels < 0 || depth < 0) return 0;
  return static_cast<unsigned __int128>(static_cast<std::uint64_t>(width)) * static_cast<std::uint64_t>(height) *
         static_cast<std::uint64_t>(channels) * static_cast<std::uint64_t>(depth / 8);
}

std::string decimalText(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

}  // namespace velto::capi
