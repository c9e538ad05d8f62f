#pragma once

// The record every image decoder returns and the pixel conversions they share:
// sRGB decoding by table or formula, the conversion of an embedded RGB, grey
// or CMYK profile to linear sRGB, row bands over the evaluation context, the
// size limit of one decode and turning an image upright by its recorded
// orientation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/eval_context.h"

namespace velto::nodes::detail {

// Interleaved RGBA floats, rows top to bottom: linear light with Rec.709
// primaries and D65 white, not clamped; straight alpha in [0, 1].
struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<float> pixels;  // width × height × 4
};

// The largest width × height a decode allocates pixels for unless told otherwise.
inline constexpr std::uint64_t kDefaultMaxDecodePixels = std::uint64_t{1} << 28;

// The largest image file a reader takes whole into memory: 2 GiB, what the
// default pixel limit comes to at 16 bits and four channels uncompressed.
inline constexpr std::uint64_t kMaxImageFileBytes = std::uint64_t{2} << 30;

struct DecodeOptions {
  bool applyExifOrientation = true;
  int tiffPage = 1;  // counts from 1
  // Files whose header claims more pixels are refused before anything is
  // allocated for them.
  std::uint64_t maxPixels = kDefaultMaxDecodePixels;
  // Spreads rows over workers when the decode runs without an evaluation
  // context (a host decoding a file itself); empty: the calling thread.
  core::ParallelForFn parallelFor{};
};

// The pixel limit of decodes on the calling thread: the one a
// ScopedDecodePixelLimit installed, otherwise kDefaultMaxDecodePixels.
std::uint64_t decodePixelLimit() noexcept;

// Installs a pixel limit for the decodes the calling thread runs until the
// object goes away; the previous limit comes back then.
class ScopedDecodePixelLimit {
 public:
  explicit ScopedDecodePixelLimit(std::uint64_t maxPixels) noexcept;
  ~ScopedDecodePixelLimit();
  ScopedDecodePixelLimit(const ScopedDecodePixelLimit&) = delete;
  ScopedDecodePixelLimit& operator=(const ScopedDecodePixelLimit&) = delete;

 private:
  std::uint64_t previous_;
};

// True when a width × height image (both at least 0) stays within
// decodePixelLimit() and the whole tiles it fills hold at most twice that;
// otherwise false with `error` set to the bilingual "too large" (or "too
// narrow") text ending with the path. Readers call it with the header's
// size before they allocate anything sized by it.
bool checkDecodePixelLimit(std::int64_t width, std::int64_t height, const std::string& path, std::string& error);

// The text a decode gets when memory runs out: "Nicht genug Speicher ..." with the path.
std::string decodeOutOfMemoryMessage(const std::string& path);

// sRGB decode of v ≥ 0 in single precision (the power law continues above 1).
float srgbDecode(float v) noexcept;
// The decode mirrored for negative values: -srgbDecode(-v). No clamping.
float srgbDecodeSigned(float v) noexcept;
// 256 entries: entry i is srgbDecode(i / 255). Built once, kept until exit.
const float* srgb8ToLinearTable();
// 65,536 entries: entry i is srgbDecode(i / 65535). Built once, kept until exit.
const std::vector<float>& srgb16ToLinearTable();

// Little CMS handles (cmsHPROFILE and cmsHTRANSFORM are both void*), kept
// opaque so this header does not pull in lcms2.
using IccProfileHandle = void*;
using IccTransformHandle = void*;

// The Little CMS profile of linear sRGB: the sRGB primaries and white point
// with a straight tone curve, so a transform into it ends in linear light and
// needs no sRGB decode afterwards. Little CMS continues its own sRGB curve
// linearly below 0, which the system's mirrored decode would not undo. The
// caller closes the profile; null when Little CMS cannot build it.
IccProfileHandle createLinearSrgbProfile();

// A float RGB transform from an embedded profile to linear sRGB (relative
// colorimetric), not clamped: colours outside sRGB keep their negative or
// above-1 components. Null for an empty, unreadable or non-RGB profile. A
// previous handle in `profile` is closed; the opened profile is left in
// `profile` for the caller to close (null when it was not RGB).
IccTransformHandle createIccToLinearSrgbTransform(const std::vector<std::uint8_t>& icc, IccProfileHandle& profile);

// A float transform from a CMYK profile to sRGB-encoded values, perceptual
// with black-point compensation; it reads ink amounts in percent. Null when
// Little CMS cannot build one. The profile stays the caller's.
IccTransformHandle createCmykToSrgbTransform(IccProfileHandle cmykProfile);

// Red x, y, green x, y, blue x, y and white x, y of the working space:
// Rec.709 primaries and D65 white.
inline constexpr std::array<double, 8> kWorkingChromaticities = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.329};

// A float transform from linear RGB of other chromaticities (in the order of
// kWorkingChromaticities) to the working space's linear light, relative
// colorimetric: Little CMS brings the space's white to D65 by its chromatic
// adaptation. Not clamped. Owns its profiles and transform; `transform` stays
// null when Little CMS builds none.
struct ChromaticityTransform {
  IccProfileHandle source = nullptr;
  IccProfileHandle destination = nullptr;
  IccTransformHandle transform = nullptr;
  ChromaticityTransform() = default;
  ~ChromaticityTransform();
  ChromaticityTransform(const ChromaticityTransform&) = delete;
  ChromaticityTransform& operator=(const ChromaticityTransform&) = delete;
};
void makeChromaticityTransform(const std::array<double, 8>& chromaticities, ChromaticityTransform& out);

// The colour space of an embedded profile a decoder honours.
enum class EmbeddedProfileSpace { None, Rgb, Grey, Cmyk };

// Runs R, G and B of every pixel of an interleaved RGBA float image through the
// transform in place, one row at a time on the calling thread; alpha stays.
// A null transform does nothing.
void applyIccTransformRows(std::vector<float>& rgba, int width, int height, IccTransformHandle transform);
// The same over row bands on the context's workers (on this thread without a
// context). Float transforms keep no cache, so threads can share one.
void applyIccTransformRows(std::vector<float>& rgba, int width, int height, IccTransformHandle transform,
                           runtime::EvalContext* ctx);

// One row of the above: R, G and B of `width` RGBA pixels through the
// transform in place, alpha untouched; `scratch` is resized as needed. A null
// transform does nothing.
void applyIccTransformToRow(float* row, int width, IccTransformHandle transform, std::vector<float>& scratch);

// `width` RGBA pixels whose channel 0 holds a grey value (0 to 1, as the
// profile's device value): through a grey transform to linear light in R, G
// and B; alpha untouched. A null transform does nothing.
void applyGreyIccTransformToRow(float* row, int width, IccTransformHandle transform, std::vector<float>& scratch);

// `width` pixels of CMYK ink amounts in percent (0 to 100, four floats per
// pixel in `row`) through a CMYK transform into linear RGBA in place: the
// sRGB values the transform gives, clamped to [0, 1], decoded to linear
// light; alpha 1.
void applyCmykIccTransformToRow(float* row, int width, IccTransformHandle transform, std::vector<float>& scratch);

// Owns a transform and the profile it was made from; releases both.
class IccTransformOwner {
 public:
  IccTransformOwner() = default;
  ~IccTransformOwner();
  IccTransformOwner(const IccTransformOwner&) = delete;
  IccTransformOwner& operator=(const IccTransformOwner&) = delete;

  // Replaces what it holds by a transform from `icc` to linear sRGB; false when none.
  bool buildToLinearSrgb(const std::vector<std::uint8_t>& icc);
  // Replaces what it holds by the transform an embedded profile's colour
  // space calls for: RGB as buildToLinearSrgb; grey to the linear grey of
  // sRGB (relative colorimetric, for applyGreyIccTransformToRow); CMYK to
  // sRGB (createCmykToSrgbTransform, for applyCmykIccTransformToRow). False,
  // holding nothing, for an empty, unreadable or other profile, or one Little
  // CMS builds no transform from: the image then decodes as without one.
  bool buildFromEmbedded(const std::uint8_t* icc, std::size_t size);
  bool buildFromEmbedded(const std::vector<std::uint8_t>& icc) { return buildFromEmbedded(icc.data(), icc.size()); }
  // What the transform reads: None when there is none.
  EmbeddedProfileSpace space() const noexcept { return transform_ != nullptr ? space_ : EmbeddedProfileSpace::None; }
  IccTransformHandle transform() const noexcept { return transform_; }
  explicit operator bool() const noexcept { return transform_ != nullptr; }
  void reset() noexcept;

 private:
  IccProfileHandle profile_ = nullptr;
  IccTransformHandle transform_ = nullptr;
  EmbeddedProfileSpace space_ = EmbeddedProfileSpace::None;
};

// The 8-bit row conversion shared by the stb_image road and the WebP reader,
// for the rows [rowBegin, rowEnd). `bytes` holds width × 4 samples per row.
// Without `transformed` colour bytes are looked up in the 8-bit table; with it
// (the bytes / 255 after a transform to linear sRGB, width × 4 floats per row)
// colours are taken from it as they are. Alpha is byte / 255.
void linearizeRgba8Rows(int rowBegin, int rowEnd, int width, const std::uint8_t* bytes, const float* transformed,
                        DecodedImage& out);
// The same for 16-bit samples (16-bit table, alpha = sample / 65535).
void linearizeRgba16Rows(int rowBegin, int rowEnd, int width, const std::uint16_t* samples,
                         const float* transformed, DecodedImage& out);

// One row of either without a precomputed copy: `width` pixels of `samples`
// into `row`. With a transform in `profile` the samples / max go through it
// by its space (scratch as for the transforms): an RGB one takes the colours,
// giving what the functions above give; a grey one takes channel 0 as the
// grey; a CMYK one takes the four samples as ink amounts (0 no ink) and sets
// alpha to 1. Without one colours are looked up in the table. Alpha is
// sample / max unless the samples are inks.
void linearizeRgba8Row(const std::uint8_t* bytes, int width, const IccTransformOwner& profile, float* row,
                       std::vector<float>& scratch);
void linearizeRgba16Row(const std::uint16_t* samples, int width, const IccTransformOwner& profile, float* row,
                        std::vector<float>& scratch);

// Runs rowFunction(rowBegin, rowEnd) over row bands: through the context's
// parallelFor when there is one, else once over all rows on this thread.
// (`fallback`, when given, stands in for a missing context.)
template <class F>
void parallelRows(runtime::EvalContext* ctx, int rows, F&& rowFunction, const core::ParallelForFn* fallback = nullptr) {
  if (ctx != nullptr || (fallback != nullptr && *fallback)) {
    const std::function<void(std::size_t, std::size_t)> body = [&rowFunction](std::size_t begin, std::size_t end) {
      rowFunction(static_cast<int>(begin), static_cast<int>(end));
    };
    const std::size_t count = rows > 0 ? static_cast<std::size_t>(rows) : 0;
    if (ctx != nullptr) {
      ctx->parallelFor(count, body);
    } else if (fallback != nullptr) {
      (*fallback)(count, body);
    }
    return;
  }
  if (rows >= 1) rowFunction(0, rows);
}

// The orientation (1 to 8) a TIFF file or a JPEG file's EXIF block records.
std::optional<int> readExifOrientationFromFile(const std::string& path);

// The image turned upright by an EXIF/TIFF orientation; 5 to 8 swap width and
// height. Other values leave it as it is.
DecodedImage applyExifOrientation(DecodedImage&& image, int orientation);

// A quarter turn counter-clockwise: the result is height pixels wide.
std::vector<float> rotatePixels90CounterClockwise(const std::vector<float>& rgba, int width, int height);

}  // namespace velto::nodes::detail
