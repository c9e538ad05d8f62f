#include "nodes/io/decoded_image.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/input_file.h"
#include "core/image_buffer.h"
#include "core/messages.h"
#include "nodes/io/exif_reader.h"
#include "nodes/io/webp_chunks.h"

namespace velto::nodes::detail {

static_assert(std::is_same_v<cmsHPROFILE, IccProfileHandle>);
static_assert(std::is_same_v<cmsHTRANSFORM, IccTransformHandle>);

namespace {

thread_local std::uint64_t tCurrentPixelLimit = kDefaultMaxDecodePixels;

std::string decimal(std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

constexpr std::size_t kChannels = 4;

// Copies pixel `from` of `src` to pixel `to` of `dst` (both RGBA).
inline void movePixel(const float* src, std::size_t from, float* dst, std::size_t to) {
  for (std::size_t c = 0; c < kChannels; ++c) dst[to * kChannels + c] = src[from * kChannels + c];
}

// Builds the turned pixels: `place` maps a stored (x, y) to its index in the result.
template <class Place>
std::vector<float> remapPixels(const std::vector<float>& rgba, int width, int height, Place place) {
  std::vector<float> out(rgba.size());
  const float* src = rgba.data();
  float* dst = out.data();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      movePixel(src, static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x), dst,
                place(static_cast<std::size_t>(x), static_cast<std::size_t>(y)));
    }
  }
  return out;
}

}  // namespace

std::uint64_t decodePixelLimit() noexcept { return tCurrentPixelLimit; }

ScopedDecodePixelLimit::ScopedDecodePixelLimit(std::uint64_t maxPixels) noexcept : previous_(tCurrentPixelLimit) {
  tCurrentPixelLimit = maxPixels;
}

ScopedDecodePixelLimit::~ScopedDecodePixelLimit() { tCurrentPixelLimit = previous_; }

bool checkDecodePixelLimit(std::int64_t width, std::int64_t height, const std::string& path, std::string& error) {
  const std::uint64_t limit = decodePixelLimit();
  const auto w = static_cast<std::uint64_t>(width < 0 ? 0 : width);
  const auto h = static_cast<std::uint64_t>(height < 0 ? 0 : height);
  // w × h ≤ limit without forming a product that could wrap.
  const bool fits = w == 0 || h == 0 || h <= limit / w;
  const std::string size = decimal(w) + " × " + decimal(h);
  if (!fits) {
    error = core::localizedMessage(
                "Bild ist zu groß zum Dekodieren (" + size + " Pixel, höchstens " + decimal(limit) + "): ",
                "Image is too large to decode (" + size + " pixels, at most " + decimal(limit) + "): ") +
            path;
    return false;
  }
  // The image is held in whole tiles: a strip a few pixels wide and a million
  // tall fills thousands of mostly empty ones, far more memory than its pixel
  // count says. Whole tiles may hold twice the limit (at least one tile); a
  // photograph within the limit never comes near that.
  constexpr std::uint64_t kTile = core::kTileSize;
  const std::uint64_t tiledWidth = (w + kTile - 1) / kTile * kTile;
  const std::uint64_t tiledHeight = (h + kTile - 1) / kTile * kTile;
  const std::uint64_t tiledLimit = limit > std::numeric_limits<std::uint64_t>::max() / 2
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : std::max(2 * limit, kTile * kTile);
  if (w == 0 || h == 0 || tiledHeight <= tiledLimit / tiledWidth) return true;
  error = core::localizedMessage("Bild ist zu schmal zum Dekodieren (" + size + " Pixel belegen Kacheln für " +
                                     decimal(tiledWidth) + " × " + decimal(tiledHeight) + ", höchstens " +
                                     decimal(tiledLimit) + "): ",
                                 "Image is too narrow to decode (" + size + " pixels fill tiles for " +
                                     decimal(tiledWidth) + " × " + decimal(tiledHeight) + ", at most " +
                                     decimal(tiledLimit) + "): ") +
          path;
  return false;
}

std::string decodeOutOfMemoryMessage(const std::string& path) {
  return core::localizedMessage("Nicht genug Speicher zum Dekodieren: ", "Not enough memory to decode: ") + path;
}

float srgbDecode(float v) noexcept {
  if (v <= 0.04045f) return v / 12.92f;
  return powf((v + 0.055f) / 1.055f, 2.4f);
}

float srgbDecodeSigned(float v) noexcept { return v < 0.0f ? -srgbDecode(-v) : srgbDecode(v); }

const float* srgb8ToLinearTable() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = srgbDecode(static_cast<float>(i) / 255.0f);
    return t;
  }();
  return table.data();
}

const std::vector<float>& srgb16ToLinearTable() {
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (int i = 0; i < 65536; ++i) t[static_cast<std::size_t>(i)] = srgbDecode(static_cast<float>(i) / 65535.0f);
    return t;
  }();
  return table;
}

IccProfileHandle createLinearSrgbProfile() {
  // The primaries and white of Little CMS's own sRGB profile, so that colours
  // inside sRGB come out as the sRGB decode of what a transform into that
  // profile gives.
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE rec709{{0.6400, 0.3300, 1.0}, {0.3000, 0.6000, 1.0}, {0.1500, 0.0600, 1.0}};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  if (linear == nullptr) return nullptr;
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &rec709, curves);
  cmsFreeToneCurve(linear);
  return profile;
}

namespace {

// The grey of linear sRGB: sRGB's white with a straight tone curve.
cmsHPROFILE createLinearGreyProfile() {
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  if (linear == nullptr) return nullptr;
  cmsHPROFILE profile = cmsCreateGrayProfile(&d65, linear);
  cmsFreeToneCurve(linear);
  return profile;
}

// A relative colorimetric float transform from `profile` (of `format`) into
// the profile `make` builds (of the same format).
cmsHTRANSFORM transformInto(cmsHPROFILE profile, cmsUInt32Number format, cmsHPROFILE (*make)()) {
  cmsHPROFILE target = make();
  if (target == nullptr) return nullptr;
  cmsHTRANSFORM transform = cmsCreateTransform(profile, format, target, format, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsCloseProfile(target);
  return transform;
}

// The profile's colour space as the plain number it is: a damaged header can
// name one outside lcms' enumeration, so it is only ever compared.
cmsUInt32Number colourSpaceOf(cmsHPROFILE profile) {
  return static_cast<cmsUInt32Number>(cmsGetColorSpace(profile));
}

// Opens a profile from memory; null for an empty or unreadable one, and for
// one larger than the 32-bit count Little CMS takes.
cmsHPROFILE openProfile(const std::uint8_t* icc, std::size_t size) {
  if (icc == nullptr || size == 0 || size > std::numeric_limits<cmsUInt32Number>::max()) return nullptr;
  return cmsOpenProfileFromMem(icc, static_cast<cmsUInt32Number>(size));
}

// Linear RGB of these chromaticities: the primaries, the white and a straight
// tone curve.
cmsHPROFILE linearRgbProfile(const std::array<double, 8>& c, cmsToneCurve* linear) {
  const cmsCIExyY white{c[6], c[7], 1.0};
  const cmsCIExyYTRIPLE primaries{{c[0], c[1], 1.0}, {c[2], c[3], 1.0}, {c[4], c[5], 1.0}};
  cmsToneCurve* curves[3] = {linear, linear, linear};
  return cmsCreateRGBProfile(&white, &primaries, curves);
}

}  // namespace

ChromaticityTransform::~ChromaticityTransform() {
  if (transform != nullptr) cmsDeleteTransform(transform);
  if (source != nullptr) cmsCloseProfile(source);
  if (destination != nullptr) cmsCloseProfile(destination);
}

void makeChromaticityTransform(const std::array<double, 8>& chromaticities, ChromaticityTransform& out) {
  const cmsFloat64Number gamma[1] = {1.0};
  cmsToneCurve* linear = cmsBuildParametricToneCurve(nullptr, 1, gamma);
  if (linear == nullptr) return;
  out.source = linearRgbProfile(chromaticities, linear);
  out.destination = linearRgbProfile(kWorkingChromaticities, linear);
  cmsFreeToneCurve(linear);
  if (out.source != nullptr && out.destination != nullptr) {
    out.transform = cmsCreateTransform(out.source, TYPE_RGB_FLT, out.destination, TYPE_RGB_FLT,
                                       INTENT_RELATIVE_COLORIMETRIC, 0);
  }
}

IccTransformHandle createIccToLinearSrgbTransform(const std::vector<std::uint8_t>& icc, IccProfileHandle& profile) {
  if (icc.empty()) return nullptr;
  if (profile != nullptr) cmsCloseProfile(profile);
  profile = openProfile(icc.data(), icc.size());
  if (profile == nullptr) return nullptr;
  if (colourSpaceOf(profile) != cmsSigRgbData) {
    cmsCloseProfile(profile);
    profile = nullptr;
    return nullptr;
  }
  return transformInto(profile, TYPE_RGB_FLT, createLinearSrgbProfile);
}

IccTransformHandle createCmykToSrgbTransform(IccProfileHandle cmykProfile) {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  if (srgb == nullptr) return nullptr;
  cmsHTRANSFORM transform = cmsCreateTransform(cmykProfile, TYPE_CMYK_FLT, srgb, TYPE_RGB_FLT, INTENT_PERCEPTUAL,
                                               cmsFLAGS_BLACKPOINTCOMPENSATION);
  cmsCloseProfile(srgb);
  return transform;
}

void applyIccTransformRows(std::vector<float>& rgba, int width, int height, IccTransformHandle transform) {
  applyIccTransformRows(rgba, width, height, transform, nullptr);
}

void applyIccTransformRows(std::vector<float>& rgba, int width, int height, IccTransformHandle transform,
                           runtime::EvalContext* ctx) {
  if (transform == nullptr || width < 1 || height < 1) return;
  const auto w = static_cast<std::size_t>(width);
  parallelRows(ctx, height, [&](int rowBegin, int rowEnd) {
    std::vector<float> scratch;  // the image is converted in place
    for (int y = rowBegin; y < rowEnd; ++y) {
      applyIccTransformToRow(rgba.data() + static_cast<std::size_t>(y) * w * kChannels, width, transform, scratch);
    }
  });
}

void applyIccTransformToRow(float* row, int width, IccTransformHandle transform, std::vector<float>& scratch) {
  if (transform == nullptr || width < 1) return;
  const auto w = static_cast<std::size_t>(width);
  // Little CMS reads and writes packed RGB: one scratch row each way.
  if (scratch.size() < w * 6) scratch.resize(w * 6);
  float* in = scratch.data();
  float* out = in + w * 3;
  for (std::size_t x = 0; x < w; ++x) {
    for (std::size_t c = 0; c < 3; ++c) in[x * 3 + c] = row[x * kChannels + c];
  }
  cmsDoTransform(transform, in, out, static_cast<cmsUInt32Number>(w));
  for (std::size_t x = 0; x < w; ++x) {
    for (std::size_t c = 0; c < 3; ++c) row[x * kChannels + c] = out[x * 3 + c];
  }
}

void applyGreyIccTransformToRow(float* row, int width, IccTransformHandle transform, std::vector<float>& scratch) {
  if (transform == nullptr || width < 1) return;
  const auto w = static_cast<std::size_t>(width);
  if (scratch.size() < w * 2) scratch.resize(w * 2);
  float* in = scratch.data();
  float* out = in + w;
  for (std::size_t x = 0; x < w; ++x) in[x] = row[x * kChannels];
  cmsDoTransform(transform, in, out, static_cast<cmsUInt32Number>(w));
  for (std::size_t x = 0; x < w; ++x) row[x * kChannels] = row[x * kChannels + 1] = row[x * kChannels + 2] = out[x];
}

void applyCmykIccTransformToRow(float* row, int width, IccTransformHandle transform, std::vector<float>& scratch) {
  if (transform == nullptr || width < 1) return;
  const auto w = static_cast<std::size_t>(width);
  if (scratch.size() < w * 3) scratch.resize(w * 3);
  float* out = scratch.data();
  cmsDoTransform(transform, row, out, static_cast<cmsUInt32Number>(w));
  for (std::size_t x = 0; x < w; ++x) {
    for (std::size_t c = 0; c < 3; ++c) {
      float v = out[x * 3 + c];
      if (v < 0.0f) v = 0.0f;  // NaN passes both tests unchanged
      if (v > 1.0f) v = 1.0f;
      row[x * kChannels + c] = srgbDecodeSigned(v);
    }
    row[x * kChannels + 3] = 1.0f;
  }
}

IccTransformOwner::~IccTransformOwner() { reset(); }

void IccTransformOwner::reset() noexcept {
  if (transform_ != nullptr) cmsDeleteTransform(transform_);
  if (profile_ != nullptr) cmsCloseProfile(profile_);
  transform_ = nullptr;
  profile_ = nullptr;
  space_ = EmbeddedProfileSpace::None;
}

bool IccTransformOwner::buildToLinearSrgb(const std::vector<std::uint8_t>& icc) {
  reset();
  transform_ = createIccToLinearSrgbTransform(icc, profile_);
  if (transform_ != nullptr) space_ = EmbeddedProfileSpace::Rgb;
  return transform_ != nullptr;
}

bool IccTransformOwner::buildFromEmbedded(const std::uint8_t* icc, std::size_t size) {
  reset();
  profile_ = openProfile(icc, size);
  if (profile_ == nullptr) return false;
  const cmsUInt32Number colourSpace = colourSpaceOf(profile_);
  if (colourSpace == cmsSigRgbData) {
    transform_ = transformInto(profile_, TYPE_RGB_FLT, createLinearSrgbProfile);
    space_ = EmbeddedProfileSpace::Rgb;
  } else if (colourSpace == cmsSigGrayData) {
    transform_ = transformInto(profile_, TYPE_GRAY_FLT, createLinearGreyProfile);
    space_ = EmbeddedProfileSpace::Grey;
  } else if (colourSpace == cmsSigCmykData) {
    transform_ = createCmykToSrgbTransform(profile_);
    space_ = EmbeddedProfileSpace::Cmyk;
  }
  if (transform_ == nullptr) reset();
  return transform_ != nullptr;
}

namespace {

// One row of integer RGBA samples into linear floats: colour through the sRGB
// table, or taken from the profile transform's linear result; alpha scaled.
template <typename Sample>
void linearizeRow(const Sample* src, const float* transformed, const float* table, float alphaScale, std::size_t w,
                  float* dst) {
  if (transformed != nullptr) {
    for (std::size_t i = 0; i < w * kChannels; i += kChannels) {
      for (std::size_t c = 0; c < 3; ++c) dst[i + c] = transformed[i + c];
    }
  } else {
    for (std::size_t i = 0; i < w * kChannels; i += kChannels) {
      for (std::size_t c = 0; c < 3; ++c) dst[i + c] = table[src[i + c]];
    }
  }
  for (std::size_t i = 3; i < w * kChannels; i += kChannels) dst[i] = static_cast<float>(src[i]) / alphaScale;
}

template <typename Sample>
void linearizeRows(int rowBegin, int rowEnd, int width, const Sample* samples, const float* transformed,
                   const float* table, float alphaScale, DecodedImage& out) {
  if (width < 1) return;
  const auto w = static_cast<std::size_t>(width);
  for (int y = rowBegin; y < rowEnd; ++y) {
    const std::size_t base = static_cast<std::size_t>(y) * w * kChannels;
    linearizeRow(samples + base, transformed != nullptr ? transformed + base : nullptr, table, alphaScale, w,
                 out.pixels.data() + base);
  }
}

// linearizeRow for 8-bit codes without a transform, eight pixels at a time:
// the colours' table entries by plain loads (this machine completes them
// sooner than a gather) and the eight alphas divided by 255 in one vector,
// the same quotients as one at a time.
void linearizeRgba8RowByTable(const std::uint8_t* src, std::size_t w, float* dst) {
  const float* table = srgb8ToLinearTable();
  std::size_t x = 0;
#if defined(__AVX2__)
  // Per 16 bytes, the alpha codes of its four pixels in its first four.
  const __m256i alphaBytes = _mm256_setr_epi8(3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 3, 7, 11,
                                              15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  for (; x + 8 <= w; x += 8) {
    const std::uint8_t* c = src + 4 * x;
    float* to = dst + 4 * x;
    const __m256i codes = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)), alphaBytes);
    const __m128i eight = _mm_unpacklo_epi32(_mm256_castsi256_si128(codes), _mm256_extracti128_si256(codes, 1));
    const __m256 alpha = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(eight)), _mm256_set1_ps(255.0f));
    for (int pair = 0; pair < 4; ++pair) {
      const std::uint8_t* p = c + 8 * pair;
      const __m256 colour = _mm256_setr_ps(table[p[0]], table[p[1]], table[p[2]], 0.0f, table[p[4]], table[p[5]],
                                           table[p[6]], 0.0f);
      const __m256 alphas =
          _mm256_permutevar8x32_ps(alpha, _mm256_setr_epi32(0, 0, 0, 2 * pair, 0, 0, 0, 2 * pair + 1));
      _mm256_storeu_ps(to + 8 * pair, _mm256_blend_ps(colour, alphas, 0x88));
    }
  }
#endif
  linearizeRow(src + 4 * x, nullptr, table, 255.0f, w - x, dst + 4 * x);
}

// A row without a precomputed transformed copy: the copy (sample / scale) is
// made in the row itself and transformed there as the profile's space says;
// CMYK samples are ink amounts, turned into percent.
template <typename Sample>
void linearizeRowThrough(const Sample* src, int width, IccTransformHandle transform, EmbeddedProfileSpace space,
                         const float* table, float scale, float* dst, std::vector<float>& scratch) {
  if (width < 1) return;
  const auto w = static_cast<std::size_t>(width);
  if (transform == nullptr || space == EmbeddedProfileSpace::None) {
    linearizeRow(src, nullptr, table, scale, w, dst);
    return;
  }
  const float factor = space == EmbeddedProfileSpace::Cmyk ? 100.0f : 1.0f;
  for (std::size_t i = 0; i < w * kChannels; ++i) dst[i] = static_cast<float>(src[i]) / scale * factor;
  switch (space) {
    case EmbeddedProfileSpace::Grey: applyGreyIccTransformToRow(dst, width, transform, scratch); break;
    case EmbeddedProfileSpace::Cmyk: applyCmykIccTransformToRow(dst, width, transform, scratch); break;
    default: applyIccTransformToRow(dst, width, transform, scratch); break;
  }
}

}  // namespace

void linearizeRgba8Rows(int rowBegin, int rowEnd, int width, const std::uint8_t* bytes, const float* transformed,
                        DecodedImage& out) {
  linearizeRows(rowBegin, rowEnd, width, bytes, transformed, srgb8ToLinearTable(), 255.0f, out);
}

void linearizeRgba16Rows(int rowBegin, int rowEnd, int width, const std::uint16_t* samples,
                         const float* transformed, DecodedImage& out) {
  linearizeRows(rowBegin, rowEnd, width, samples, transformed, srgb16ToLinearTable().data(), 65535.0f, out);
}

void linearizeRgba8Row(const std::uint8_t* bytes, int width, const IccTransformOwner& profile, float* row,
                       std::vector<float>& scratch) {
  if (width >= 1 && (profile.transform() == nullptr || profile.space() == EmbeddedProfileSpace::None)) {
    linearizeRgba8RowByTable(bytes, static_cast<std::size_t>(width), row);
    return;
  }
  linearizeRowThrough(bytes, width, profile.transform(), profile.space(), srgb8ToLinearTable(), 255.0f, row, scratch);
}

void linearizeRgba16Row(const std::uint16_t* samples, int width, const IccTransformOwner& profile, float* row,
                        std::vector<float>& scratch) {
  linearizeRowThrough(samples, width, profile.transform(), profile.space(), srgb16ToLinearTable().data(), 65535.0f,
                      row, scratch);
}

namespace {

// A TIFF keeps IFD0 wherever its writer put it, often after the pixel data.
// Instead of the whole file, only what the orientation is read from is
// fetched into a zeroed buffer of the file's size, whose other pages are never
// touched: the head, IFD0's count and entries, and the eight bytes the
// orientation entry's offset points to (a value too long for its field). The
// reader finds the file's bytes wherever it looks.
std::optional<int> tiffOrientationFromFile(const std::string& path, const std::vector<std::uint8_t>& head) {
  core::InputFile file(path);
  if (!file.isOpen() || file.size() > kMaxImageFileBytes || file.size() < head.size()) return std::nullopt;
  const auto size = static_cast<std::size_t>(file.size());
  const std::unique_ptr<std::uint8_t, decltype(&std::free)> bytes(static_cast<std::uint8_t*>(std::calloc(size, 1)),
                                                                  &std::free);
  if (!bytes) return std::nullopt;
  std::memcpy(bytes.get(), head.data(), head.size());
  // Reads what of [at, at + n) lies in the file; false when the file cannot
  // give it (shrunk or failing), as a read of the whole file would fail.
  auto fetch = [&](std::uint64_t at, std::size_t n) {
    if (at >= size) return true;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - at));
    return file.readAt(at, bytes.get() + at, n) == n;
  };
  auto number = [&](std::size_t at, std::size_t width) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t k = head[0] == 'M' ? i : width - 1 - i;
      v = (v << 8) | bytes.get()[at + k];
    }
    return v;
  };
  const std::uint64_t ifd0 = number(4, 4);
  if (!fetch(ifd0, 2)) return std::nullopt;
  if (ifd0 + 2 <= size) {
    const std::uint64_t count = number(static_cast<std::size_t>(ifd0), 2);
    if (!fetch(ifd0 + 2, static_cast<std::size_t>(count * 12))) return std::nullopt;
    for (std::uint64_t at = ifd0 + 2; at + 12 <= std::min<std::uint64_t>(size, ifd0 + 2 + count * 12); at += 12) {
      if (number(static_cast<std::size_t>(at), 2) != 274) continue;
      if (!fetch(number(static_cast<std::size_t>(at + 8), 4), 8)) return std::nullopt;
      break;
    }
  }
  return readExifOrientation(std::span<const std::uint8_t>(bytes.get(), size));
}

}  // namespace

std::optional<int> readExifOrientationFromFile(const std::string& path) {
  // The tag sits near the start of nearly every file, and a value read from
  // the head is the value the whole file gives (reads past the head fail
  // instead of finding another). Only a TIFF, JPEG or WebP file can hold its
  // tag beyond the head (a WebP file's EXIF chunk follows its image data);
  // only then is the whole file read.
  constexpr std::size_t kHeadBytes = std::size_t{1} << 18;
  const std::vector<std::uint8_t> head = core::readInputFileHead(path, kHeadBytes);
  const std::size_t got = head.size();
  if (const std::optional<int> orientation = readExifOrientation(head)) return orientation;
  if (got < kHeadBytes) return std::nullopt;  // the head was the whole file
  const bool tiff = (head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M');
  const bool jpeg = head[0] == 0xFF && head[1] == 0xD8;
  if (!tiff && !jpeg && !hasWebpHeader(head.data(), got)) return std::nullopt;
  if (tiff) return tiffOrientationFromFile(path, head);
  const std::optional<std::vector<std::uint8_t>> bytes = core::readInputFile(path, kMaxImageFileBytes);
  if (!bytes) return std::nullopt;
  return readExifOrientation(*bytes);
}

std::vector<float> rotatePixels90CounterClockwise(const std::vector<float>& rgba, int width, int height) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  // Stored (x, y) goes to (y, W−1−x) of an image h pixels wide.
  return remapPixels(rgba, width, height, [w, h](std::size_t x, std::size_t y) { return (w - 1 - x) * h + y; });
}

DecodedImage applyExifOrientation(DecodedImage&& image, int orientation) {
  if (orientation < 2 || orientation > 8 || image.width < 1 || image.height < 1) return std::move(image);
  const int width = image.width;
  const int height = image.height;
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  if (image.pixels.size() / kChannels / w < h) return std::move(image);
  const std::vector<float>& src = image.pixels;
  std::vector<float> turned;
  switch (orientation) {
    case 2:
      turned = remapPixels(src, width, height, [w](std::size_t x, std::size_t y) { return y * w + (w - 1 - x); });
      break;
    case 3:
      turned = remapPixels(src, width, height,
                           [w, h](std::size_t x, std::size_t y) { return (h - 1 - y) * w + (w - 1 - x); });
      break;
    case 4:
      turned = remapPixels(src, width, height, [w, h](std::size_t x, std::size_t y) { return (h - 1 - y) * w + x; });
      break;
    case 5:
      turned = remapPixels(src, width, height, [h](std::size_t x, std::size_t y) { return x * h + y; });
      break;
    case 6:
      turned = remapPixels(src, width, height, [h](std::size_t x, std::size_t y) { return x * h + (h - 1 - y); });
      break;
    case 7:
      turned = remapPixels(src, width, height,
                           [w, h](std::size_t x, std::size_t y) { return (w - 1 - x) * h + (h - 1 - y); });
      break;
    case 8:
      turned = rotatePixels90CounterClockwise(src, width, height);
      break;
    default:
      break;
  }
  image.pixels = std::move(turned);
  if (orientation >= 5) std::swap(image.width, image.height);
  return std::move(image);
}

}  // namespace velto::nodes::detail
