/*
 * Turns a float image into a finished picture file of the chosen format. Both public writers run
 * inside a guard that reports memory exhaustion as an error text, and sizes are checked before
 * pixels are converted. Plain sRGB output goes from linear samples straight to integer codes in
 * bands of rows; output with another profile is sRGB-encoded, put through a Little CMS transform
 * and then quantised. PNG, JPEG, BMP, TGA, WebP and HDR are encoded in memory, where PNG and JPEG
 * also take profile and metadata, then written in one go; TIFF and EXR go to their own writers.
 */
#include "nodes/io/image_file_writer.h"

#include <lcms2.h>
#include <stb_image_write.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/byte_order.h"
#include "core/color/srgb_codes.h"
#include "core/image_buffer.h"
#include "core/input_file.h"
#include "core/messages.h"
#include "nodes/io/exr_writer.h"
#include "nodes/io/file_bytes.h"
#include "nodes/io/icc_extract.h"
#include "nodes/io/output_format.h"
#include "nodes/io/tiff_writer.h"

namespace velto::nodes::detail {
namespace {

// Rows converted at once by one worker; bounds the scratch floats of a band.
constexpr std::size_t kRowsPerBand = 16;
// Largest profile the APP2 numbering (one byte each) can carry.
constexpr std::size_t kIccChunkSize = 65519;
// The segment number and the segment count are one byte each, hence 255. A segment's 16-bit length
// counts itself (2 bytes), the identifier (12) and the two numbering bytes, which leaves 65535 -
// 16 = 65519 bytes of profile; 255 segments carry 16,707,345 bytes.
constexpr std::size_t kMaxIccSegments = 255;
// Radiance HDR stores an 8-bit exponent; values from 2^127 on would wrap it.
constexpr float kMaxHdrValue = 1.0e38f;

// The general text for failures that have no more exact reason; several callers replace a
// lower-level result with it, so it carries the path and nothing else.
std::string writeFailure(const std::string& path) {
  return core::localizedMessage("Datei konnte nicht geschrieben werden: ", "Failed to write file: ") + path;
}

std::string withPath(const char* german, const char* english, const std::string& path) {
  return core::localizedMessage(german, english) + path;
}

// Runs a write; running out of memory on the way fails it with a message of
// its own instead of leaving as an exception whose text ("std::bad_alloc")
// tells the user nothing. Whatever the write had begun on disk is gone by then.
template <typename Write>
bool writeOrReportMemory(const std::string& path, std::string& error, Write write) {
  // Both handlers are empty on purpose: they fall through to the shared message below.
  // std::length_error is included because a vector asked for more than max_size() throws that and
  // not std::bad_alloc. Other exception types pass through to the caller.
  try {
    return write();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  error = withPath("Nicht genug Speicher zum Schreiben: ", "Not enough memory to write: ", path);
  return false;
}

// round(clamp(v, 0, 1) * scale), halves away from zero; NaN gives 0. The
// product is exact in double, so adding one half and truncating is exact too.
inline std::uint32_t quantise(float v, double scale) noexcept {
  // The comparisons are ordered so that NaN, which fails `v > 0`, ends at 0 and never reaches the
  // integer cast, where it would be undefined. With scale 255, 0.5 gives 127.5 + 0.5 = 128, and
  // everything from 1 up gives 255.
  const float c = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
  return static_cast<std::uint32_t>(static_cast<double>(c) * scale + 0.5);
}

// Little CMS handles are plain void pointers, so the unique_ptr needs a deleter that knows which
// close call belongs to them. The null test matters because OutputRgbProfile calls these deleters
// directly on members that may be empty.
struct ProfileCloser {
  void operator()(void* p) const noexcept {
    if (p) cmsCloseProfile(static_cast<cmsHPROFILE>(p));
  }
};
// Counterpart of ProfileCloser for transforms. The two handle kinds share the type void*, so the
// compiler would not notice a profile released as a transform; the separate handle aliases keep
// them apart.
struct TransformDeleter {
  void operator()(void* p) const noexcept {
    if (p) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(p));
  }
};
using ProfileHandle = std::unique_ptr<void, ProfileCloser>;
using TransformHandle = std::unique_ptr<void, TransformDeleter>;

// stb_image_write computes buffer sizes in int: rows of 4 bytes a pixel and
// one filter byte, kept below half the int range so that the compressed
// file's size fits as well.
constexpr std::uint64_t kStbRowBytesLimit = INT_MAX / 2;
// JPEG and TGA store each side in 16 bits; the encoder writes larger sides
// cut off to 16 bits, into a broken file.
constexpr std::int32_t kSixteenBitSide = 65535;

// The name of a format whose encoder is stb_image_write; null for the others.
const char* stbFormatName(OutputFormat kind) {
  // A null result doubles as the answer "the stb limits do not apply", which is how sizeRefusal
  // lets TIFF, EXR and WebP through. A format newly encoded with stb_image_write must be added
  // here to get its size check.
  switch (kind) {
    case OutputFormat::Png:
      return "PNG";
    case OutputFormat::Jpeg:
      return "JPEG";
    case OutputFormat::Bmp:
      return "BMP";
    case OutputFormat::Tga:
      return "TGA";
    case OutputFormat::Hdr:
      return "HDR";
    default:
      return nullptr;
  }
}

// Why a result of width x height cannot be written in the format, or nothing
// when it can; checked before anything is allocated for the file.
std::optional<std::string> sizeRefusal(OutputFormat kind, std::int32_t width, std::int32_t height,
                                       const std::string& path) {
  const char* name = stbFormatName(kind);
  // Empty or negative sizes are not refused here; the callers turn them away before they ask. Past
  // this point width and height are positive, so the unsigned conversions below keep their values.
  if (name == nullptr || width < 1 || height < 1) return std::nullopt;
  const std::string size = std::to_string(width) + " \xC3\x97 " + std::to_string(height);
  if ((kind == OutputFormat::Jpeg || kind == OutputFormat::Tga) && std::max(width, height) > kSixteenBitSide) {
    const std::string limit = std::to_string(kSixteenBitSide);
    // The literal is broken after \xB6 because a hex escape takes as many hex digits as follow,
    // and the "c" of "chstens" would be read as one of them.
    return core::localizedMessage(std::string(name) + " speichert h\xC3\xB6" "chstens " + limit +
                                      " Pixel je Seite, das Ergebnis hat " + size + " Pixel: ",
                                  std::string(name) + " holds at most " + limit + " pixels per side, the result has " +
                                      size + " pixels: ") +
           path;
  }
  // Computed in 64 bits, since four times a large width would overflow int. A width of 10000 gives
  // 40001 bytes a row and 1073741823 / 40001 = 26842 rows at most, so a height of 26843 is
  // refused. The same bound is applied to all five stb formats, though their row layouts differ.
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * 4 + 1;
  const std::uint64_t rows = kStbRowBytesLimit / rowBytes;
  if (static_cast<std::uint64_t>(height) <= rows) return std::nullopt;
  const std::string most = std::to_string(rows);
  const std::string across = std::to_string(width);
  return core::localizedMessage(std::string(name) + " wird hier mit h\xC3\xB6" "chstens " + most + " Zeilen zu " +
                                    across + " Pixeln geschrieben, das Ergebnis hat " + size + " Pixel: ",
                                std::string(name) + " is written here with at most " + most + " rows of " + across +
                                    " pixels, the result has " + size + " pixels: ") +
         path;
}

// Converts rows in bands of kRowsPerBand: sRGB encoding, optional profile
// transform, then `store` of each band's floats. With a transform the bands
// run on the calling thread, one Little CMS call per row.
template <typename Store>
void convertInBands(const core::ImageBuffer& image, void* transform, const ParallelFor& parallel, Store store) {
  // `store` receives the band's row range and its RGBA floats, valid during that call alone
  // because the next band reuses the buffer. Without a transform `store` may run on several
  // threads at once and must write to places that depend on its row range.
  const std::size_t width = static_cast<std::size_t>(image.desc.width);
  const std::size_t height = static_cast<std::size_t>(image.desc.height);
  // Rounds up so that a remainder gets a band of its own: 1000 rows give (1000 + 15) / 16 = 63
  // bands, the last covering rows 992 to 999.
  const std::size_t bands = (height + kRowsPerBand - 1) / kRowsPerBand;
  auto body = [&](std::size_t firstBand, std::size_t lastBand) {
    // Allocated once per range of bands, not per band, and local to the call, so workers do not
    // share it. It is sized for a full band; a short last band uses its front part.
    std::vector<float> rows(kRowsPerBand * width * 4);
    for (std::size_t band = firstBand; band < lastBand; ++band) {
      const std::size_t y0 = band * kRowsPerBand;
      const std::size_t y1 = std::min(height, y0 + kRowsPerBand);
      mapRowsToRgba(image, static_cast<int>(y0), static_cast<int>(y1), true, rows.data());
      if (transform) {
        // The height passed is that of the current band. A fixed 16 would transform stale rows
        // left over from the band before when the last one is short.
        applyProfileTransform(rows, static_cast<std::int32_t>(width), static_cast<std::int32_t>(y1 - y0), transform);
      }
      store(y0, y1, rows.data());
    }
  };
  // The whole range goes through one direct call, so the transform and the scratch buffer are used
  // by a single thread.
  if (transform) {
    body(0, bands);
  } else {
    runRows(parallel, bands, body);
  }
}

// Interleaved RGBA samples of `Sample`'s width: sRGB-encoded, transformed when
// a transform is given, quantised to the sample's full range.
// Rows [y0, y1) of the image as RGBA sRGB codes: the colour samples go from
// linear straight to their codes, alpha through the plain quantiser.
template <typename Sample>
void srgbCodeRows(const core::ImageBuffer& image, int y0, int y1, std::vector<float>& scratch, Sample* dst) {
  // `dst` must have room for (y1 - y0) * width * 4 samples. `scratch` belongs to the caller, so
  // that one buffer can serve several bands; it must not be shared between threads.
  constexpr double kScale = std::numeric_limits<Sample>::max();
  const std::size_t n = static_cast<std::size_t>(y1 - y0) * static_cast<std::size_t>(image.desc.width) * 4;
  // Grows but does not shrink, so a short last band after full ones costs no new allocation; later
  // steps go by `n`, not by the vector's size.
  if (scratch.size() < n) scratch.resize(n);
  // The flag is false here, unlike in convertInBands: the samples stay linear because the code
  // functions below apply the sRGB curve themselves. Passing true would encode twice.
  mapRowsToRgba(image, y0, y1, false, scratch.data());
  if constexpr (sizeof(Sample) == 1) {
    core::srgbCodes8(scratch.data(), dst, n);
  } else {
    core::srgbCodes16(scratch.data(), dst, n);
  }
  // The call above ran over all n samples, alpha included, and so put the sRGB curve on alpha as
  // well. This pass must come after it to overwrite every fourth sample with the plain linear
  // code; an alpha of 0.5 becomes 128 in 8 bits.
  for (std::size_t i = 3; i < n; i += 4) dst[i] = static_cast<Sample>(quantise(scratch[i], kScale));
}

// Both ways give the same layout, top row first with four samples a pixel. An image without
// readable pixels gives an empty vector, which callers have to tell apart from a picture by its
// size.
template <typename Sample>
std::vector<Sample> imageToRgbaSamples(const core::ImageBuffer& image, void* transform, const ParallelFor& parallel) {
  constexpr double kScale = std::numeric_limits<Sample>::max();  // 255 or 65535
  if (!hasReadablePixels(image)) return {};
  const std::size_t width = static_cast<std::size_t>(image.desc.width);
  const std::size_t height = static_cast<std::size_t>(image.desc.height);
  const std::size_t rowSamples = width * 4;
  std::vector<Sample> out(rowSamples * height);
  if (transform) {
    convertInBands(image, transform, parallel, [&](std::size_t y0, std::size_t y1, const float* rows) {
      Sample* dst = out.data() + y0 * rowSamples;
      const std::size_t n = (y1 - y0) * rowSamples;
      // The floats are already encoded and transformed at this point, so colour and alpha take the
      // same quantiser; it also clamps what the profile transform may have pushed outside 0 to 1.
      for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<Sample>(quantise(rows[i], kScale));
    });
    return out;
  }
  // `out` has its full size before the workers start and each band writes its own rows, so no lock
  // is needed. The scratch vector is created inside the body to give each range its own.
  runRows(parallel, (height + kRowsPerBand - 1) / kRowsPerBand, [&](std::size_t firstBand, std::size_t lastBand) {
    std::vector<float> scratch;
    for (std::size_t band = firstBand; band < lastBand; ++band) {
      const std::size_t y0 = band * kRowsPerBand;
      const std::size_t y1 = std::min(height, y0 + kRowsPerBand);
      srgbCodeRows(image, static_cast<int>(y0), static_cast<int>(y1), scratch, out.data() + y0 * rowSamples);
    }
  });
  return out;
}

// The ICC profile in APP2 segments, or none when it needs more than 255.
bool appendIccSegments(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& icc) {
  // Rounds up: a profile of 70000 bytes needs two segments, one of 65519 bytes and one of 4481. An
  // empty profile gives zero segments and success.
  const std::size_t count = (icc.size() + kIccChunkSize - 1) / kIccChunkSize;
  // Tested before the first byte is appended, so `out` is unchanged on refusal.
  if (count > kMaxIccSegments) return false;
  static const char kIccId[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = i * kIccChunkSize;
    const std::size_t n = std::min(kIccChunkSize, icc.size() - begin);
    out.push_back(0xFF);
    out.push_back(0xE2);
    // The length field counts itself, the 12 identifier bytes and the two numbering bytes, but not
    // the marker. With 4481 profile bytes it holds 4497; with a full chunk it reaches exactly
    // 65535, the largest value it can hold.
    appendBigEndianU16(out, static_cast<std::uint16_t>(n + 16));
    out.insert(out.end(), kIccId, kIccId + 12);
    // Numbering starts at 1, and the total is repeated in each segment so that a reader can put
    // the profile together again.
    out.push_back(static_cast<std::uint8_t>(i + 1));
    out.push_back(static_cast<std::uint8_t>(count));
    out.insert(out.end(), icc.begin() + static_cast<std::ptrdiff_t>(begin),
               icc.begin() + static_cast<std::ptrdiff_t>(begin + n));
  }
  return true;
}

// Builds a new file around the encoder's output: start marker, metadata segments, profile
// segments, then the rest of the stream. The density is patched into `stream` itself, so the
// caller's buffer is changed even though the result is a new vector. No result means the stream
// did not begin with the JPEG start marker or the profile was too large.
std::optional<std::vector<std::uint8_t>> assembleJpeg(std::vector<std::uint8_t>& stream,
                                                      const ImageWriteOptions& options,
                                                      const std::vector<std::uint8_t>& icc) {
  if (stream.size() < 2 || stream[0] != 0xFF || stream[1] != 0xD8) return std::nullopt;
  // Bytes 2 and 3 must be the APP0 marker, because the fixed offsets below hold only for a JFIF
  // header directly after the start marker. A stream without it is passed on with its density
  // unchanged.
  if (options.dpi > 0 && stream.size() >= 20 && stream[2] == 0xFF && stream[3] == 0xE0) {
    const std::uint16_t density = static_cast<std::uint16_t>(options.dpi & 0xFFFF);
    // Unit 1 means dots per inch; the next four bytes are the horizontal and vertical density,
    // high byte first. 300 dpi is 0x012C, so each pair becomes 01 2C.
    stream[13] = 1;
    stream[14] = stream[16] = static_cast<std::uint8_t>(density >> 8);
    stream[15] = stream[17] = static_cast<std::uint8_t>(density);
  }
  std::vector<std::uint8_t> out{0xFF, 0xD8};
  if (options.metadata) {
    const std::vector<std::uint8_t> segments = buildJpegMetadataSegments(*options.metadata);
    out.insert(out.end(), segments.begin(), segments.end());
  }
  if (!icc.empty() && !appendIccSegments(out, icc)) return std::nullopt;
  // Skips the two start marker bytes, which `out` already begins with; copying them again would
  // put a second start marker in the middle of the header.
  out.insert(out.end(), stream.begin() + 2, stream.end());
  return out;
}

// Reads a whole ICC profile file and opens it; the messages name the path.
ProfileHandle openProfileFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
  // The read is capped by kMaxIccProfileFileBytes, so a wrong path to a huge file is not loaded
  // whole. An unreadable file, an empty one and one that is no profile get separate messages.
  auto data = core::readInputFile(path, kMaxIccProfileFileBytes);
  if (!data) {
    error = withPath("Datei konnte nicht gelesen werden: ", "Failed to read file: ", path);
    return nullptr;
  }
  if (data->empty()) {
    error = withPath("Datei ist leer: ", "File is empty: ", path);
    return nullptr;
  }
  ProfileHandle profile;
  // Little CMS takes the length as 32 bits. A larger file skips the call instead of being passed
  // with a truncated length, and the null handle then leads to the same message as a rejected
  // profile.
  if (data->size() <= UINT32_MAX) {
    profile.reset(cmsOpenProfileFromMem(data->data(), static_cast<cmsUInt32Number>(data->size())));
  }
  if (!profile) {
    error = withPath("Kein gültiges ICC-Profil: ", "Not a valid ICC profile: ", path);
    return nullptr;
  }
  // The raw bytes are kept because the output file embeds the profile exactly as read. `bytes` is
  // touched on success alone.
  bytes = std::move(*data);
  return profile;
}

// Input is always three packed sRGB floats, so callers must drop alpha first; the output layout is
// the caller's choice. When Little CMS refuses the pair, the result is null and `error` stays as
// it was, which callers use to supply a text of their own.
TransformHandle transformFromSrgb(void* target, cmsUInt32Number outputFormat, std::int32_t intent,
                                  cmsUInt32Number flags, std::string& error) {
  ProfileHandle srgb(cmsCreate_sRGBProfile());
  if (!srgb) {
    error = core::localizedMessage("Internes sRGB-Profil konnte nicht erzeugt werden",
                                   "Failed to create internal sRGB profile");
    return nullptr;
  }
  // The sRGB profile is closed when this function returns; Little CMS allows that, since a created
  // transform no longer needs the profiles it was made from.
  return TransformHandle(cmsCreateTransform(srgb.get(), TYPE_RGB_FLT, target, outputFormat,
                                            static_cast<cmsUInt32Number>(intent), flags));
}

// Works row by row on the calling thread with one set of row buffers. Alpha is dropped, as the
// four output channels are all ink. The image must have readable pixels and the transform must
// turn RGB floats into CMYK floats.
std::optional<std::vector<std::uint8_t>> cmykPixels(const core::ImageBuffer& image, void* transform) {
  const std::size_t width = static_cast<std::size_t>(image.desc.width);
  const std::size_t height = static_cast<std::size_t>(image.desc.height);
  std::vector<std::uint8_t> out(width * height * 4);
  std::vector<float> rgba(width * 4);
  std::vector<float> rgb(width * 3);
  std::vector<float> cmyk(width * 4);
  for (std::size_t y = 0; y < height; ++y) {
    mapRowsToRgba(image, static_cast<int>(y), static_cast<int>(y) + 1, true, rgba.data());
    for (std::size_t x = 0; x < width; ++x) {
      rgb[x * 3] = rgba[x * 4];
      rgb[x * 3 + 1] = rgba[x * 4 + 1];
      rgb[x * 3 + 2] = rgba[x * 4 + 2];
    }
    // Here the pixel count is the argument, not the number of floats: `width` pixels read 3 *
    // width floats and write 4 * width.
    cmsDoTransform(static_cast<cmsHTRANSFORM>(transform), rgb.data(), cmyk.data(),
                   static_cast<cmsUInt32Number>(width));
    std::uint8_t* dst = out.data() + y * width * 4;
    for (std::size_t i = 0; i < width * 4; ++i) {
      const float v = cmyk[i];
      // Little CMS gives CMYK floats as ink percentages from 0 to 100, not 0 to 1, hence the
      // different clamp; NaN gives 0. An ink of 50 becomes 0.5 * 255 + 0.5 = 128.
      const double c = v > 0.0f ? (v < 100.0f ? static_cast<double>(v) : 100.0) : 0.0;
      dst[i] = static_cast<std::uint8_t>(c / 100.0 * 255.0 + 0.5);
    }
  }
  return out;
}

// There is no built-in CMYK profile, so a profile path is required. The checks run from cheap to
// costly: path, profile file, colour space, transform, and only then the pixels. The same profile
// bytes that define the conversion are embedded, so the file describes its own ink values.
bool writeCmykTiff(const core::ImageBuffer& image, const std::string& path, const ImageWriteOptions& options,
                   std::string& error) {
  if (options.cmykProfilePath.empty()) {
    error = core::localizedMessage("Kein CMYK-Profilpfad gesetzt", "No CMYK profile path set");
    return false;
  }
  std::vector<std::uint8_t> iccBytes;
  ProfileHandle profile = openProfileFile(options.cmykProfilePath, iccBytes, error);
  if (!profile) return false;
  // A valid RGB or grey profile opens without trouble, but the transform is asked for four CMYK
  // channels, so the colour space is tested here to give the user the real reason.
  if (cmsGetColorSpace(profile.get()) != cmsSigCmykData) {
    error = withPath("Profil ist kein CMYK-Profil: ", "Profile is not a CMYK profile: ", options.cmykProfilePath);
    return false;
  }
  // Starts empty and is kept apart from `error`, so that afterwards an empty text reliably means
  // Little CMS refused the transform; the message with the profile's path is used then.
  std::string transformError;
  TransformHandle transform = transformFromSrgb(profile.get(), TYPE_CMYK_FLT, options.cmykIntent,
                                                cmsFLAGS_BLACKPOINTCOMPENSATION, transformError);
  if (!transform) {
    error = !transformError.empty()
                ? transformError
                : withPath("ICC-Transform konnte nicht erstellt werden: ", "Failed to create ICC transform: ",
                           options.cmykProfilePath);
    return false;
  }
  const auto pixels = cmykPixels(image, transform.get());
  const std::vector<TiffMetadataTag> tags =
      options.metadata ? buildTiffMetadataTags(*options.metadata) : std::vector<TiffMetadataTag>();
  if (!pixels || !writeTiffCmyk8(path, image.desc.width, image.desc.height, *pixels, iccBytes, tags)) {
    error = writeFailure(path);
    return false;
  }
  return true;
}

// Encodes with one of the stb_image_write callback encoders into memory.
template <typename Encode>
std::optional<std::vector<std::uint8_t>> encodeWithStb(Encode encode) {
  // `sink` lives on this stack frame and the encoder gets its address as context, so `encode` must
  // finish its callbacks before it returns.
  ByteSink sink;
  // The lambda captures nothing, so the unary plus below can turn it into the plain function
  // pointer that the C encoder expects; the sink travels through `context`.
  auto callback = [](void* context, void* data, int size) { appendToByteVector(context, data, size); };
  // The encoder cannot see that appending failed, since its callback returns nothing. Its return
  // value alone would therefore let a truncated file pass, and the sink's own flag is tested as
  // well.
  if (encode(+callback, &sink) == 0 || sink.failed || sink.bytes.empty()) return std::nullopt;
  return std::move(sink.bytes);
}

// The file of an 8-bit format from its RGBA samples; `icc` is embedded where
// the format carries a profile (PNG, JPEG).
std::optional<std::vector<std::uint8_t>> encodeRgba8(OutputFormat kind, const std::vector<std::uint8_t>& pixels,
                                                     int w, int h, const ImageWriteOptions& options,
                                                     const std::vector<std::uint8_t>& icc) {
  // Stays empty unless an encoder succeeds, so an encoder failure and a format not handled here
  // both reach the caller as "no file".
  std::optional<std::vector<std::uint8_t>> file;
  switch (kind) {
    case OutputFormat::Png:
      file = encodeWithStb([&](stbi_write_func* f, void* c) {
        return stbi_write_png_to_func(f, c, w, h, 4, pixels.data(), w * 4);
      });
      if (file && (!icc.empty() || options.metadata)) {
        const std::vector<std::uint8_t> chunks =
            options.metadata ? buildPngMetadataChunks(*options.metadata) : std::vector<std::uint8_t>();
        // The profile goes directly behind the header and the metadata before the end chunk. Both
        // helpers accept an empty range as success, so the case with only one of the two needs no
        // branch. If either fails, the whole file is dropped instead of being written without it.
        if (!insertIccpChunk(*file, icc.data(), icc.data() + icc.size()) ||
            !insertChunksBeforeIend(*file, chunks.data(), chunks.data() + chunks.size())) {
          file.reset();
        }
      }
      break;
    case OutputFormat::Jpeg:
      file = encodeWithStb([&](stbi_write_func* f, void* c) {
        return stbi_write_jpg_to_func(f, c, w, h, 4, pixels.data(), options.quality);
      });
      // With no profile, density or metadata the encoder's stream is already the finished file.
      // Otherwise assembleJpeg returns a fresh vector, so assigning it to `file` while its
      // argument refers to the old content is fine.
      if (file && (!icc.empty() || options.dpi >= 1 || options.metadata)) file = assembleJpeg(*file, options, icc);
      break;
    case OutputFormat::Bmp:
    case OutputFormat::Tga:
      // These two formats get neither profile nor metadata, so `icc` and `options.metadata` have
      // no effect here.
      file = encodeWithStb([&](stbi_write_func* f, void* c) {
        return kind == OutputFormat::Bmp ? stbi_write_bmp_to_func(f, c, w, h, 4, pixels.data())
                                         : stbi_write_tga_to_func(f, c, w, h, 4, pixels.data());
      });
      break;
    case OutputFormat::Webp:
    case OutputFormat::WebpLossless: {
      // libwebp allocates this buffer itself and it must go back through WebPFree, which is why
      // the bytes are copied into a vector instead of being adopted.
      std::uint8_t* encoded = nullptr;
      const std::size_t size =
          kind == OutputFormat::Webp
              ? WebPEncodeRGBA(pixels.data(), w, h, w * 4, static_cast<float>(options.quality), &encoded)
              : WebPEncodeLosslessRGBA(pixels.data(), w, h, w * 4, &encoded);
      if (size > 0 && encoded != nullptr) {
        // An exception leaving from here would skip WebPFree and leak the encoded picture, so
        // std::bad_alloc is caught on the spot and becomes an empty result.
        try {
          file.emplace(encoded, encoded + size);
        } catch (const std::bad_alloc&) {
          file.reset();
        }
      }
      WebPFree(encoded);
      break;
    }
    default:
      break;
  }
  return file;
}

// Rows of the image as sRGB codes of `depth` bits, for writeSrgbRgbaFile.
SrgbRgbaRows srgbRowsOf(const core::ImageBuffer& image, std::int32_t depth) {
  // The returned callback holds `image` by reference, so the image must outlive it. Each call has
  // its own scratch vector, which lets several workers ask for different rows at the same time.
  // `samples` must point to 16-bit values when depth is 16 and to bytes otherwise.
  SrgbRgbaRows pixels;
  pixels.width = image.desc.width;
  pixels.height = image.desc.height;
  pixels.depth = depth;
  pixels.rows = [&image, depth](std::int32_t y0, std::int32_t y1, void* samples) {
    std::vector<float> scratch;
    if (depth == 16) {
      srgbCodeRows(image, y0, y1, scratch, static_cast<std::uint16_t*>(samples));
    } else {
      srgbCodeRows(image, y0, y1, scratch, static_cast<std::uint8_t*>(samples));
    }
  };
  return pixels;
}

// Takes the TIFFs that storesSrgbSamples turns down: those with a profile other than plain sRGB
// and those that carry the original picture along. Profile errors keep their own text; failures
// after that get the general one.
bool writeTiffRgb(const core::ImageBuffer& image, const std::string& path, const ImageWriteOptions& options,
                  bool sixteenBit, std::string& error) {
  std::optional<OutputRgbProfile> profile =
      loadOutputRgbProfile(options.rgbProfilePath, options.colorProfile, options.rgbIntent, error);
  if (!profile) return false;
  const std::vector<TiffMetadataTag> tags =
      options.metadata ? buildTiffMetadataTags(*options.metadata) : std::vector<TiffMetadataTag>();
  const std::int32_t w = image.desc.width;
  const std::int32_t h = image.desc.height;
  // Stays false when an original is given but has no readable pixels: neither branch below runs,
  // and the write fails instead of leaving the original out silently.
  bool ok = false;
  if (!sixteenBit) {
    const std::vector<std::uint8_t> pixels = imageToRgba8(image, profile->transform, options.parallelFor);
    if (options.original == nullptr) {
      ok = writeTiffRgba8(path, w, h, pixels, profile->iccBytes, options.dpi, tags);
    } else if (hasReadablePixels(*options.original)) {
      const core::ImageBuffer& original = *options.original;
      // The original is converted without the transform, so its samples are sRGB codes whatever
      // profile the result uses.
      const std::vector<std::uint8_t> originalPixels = imageToRgba8(original, nullptr, options.parallelFor);
      const std::size_t expected = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
      const std::size_t originalExpected = static_cast<std::size_t>(original.desc.width) *
                                           static_cast<std::size_t>(original.desc.height) * 4;
      // This writer takes bare pointers and counts, so both sizes are compared with the dimensions
      // first; && keeps the writer from being called on a mismatch. A 100 x 50 picture must have
      // 20000 samples.
      ok = pixels.size() == expected && originalPixels.size() == originalExpected &&
           writeTiffRgbaWithOriginal(path, w, h, pixels.data(), pixels.size(), original.desc.width,
                                     original.desc.height, originalPixels.data(), originalPixels.size(), 8,
                                     options.originalReduced, profile->iccBytes, options.dpi, tags.data(),
                                     tags.data() + tags.size());
    }
  } else {
    // The same three cases as in 8 bits: no original, a readable one, an unreadable one that fails
    // the write. The 16-bit writer takes the vectors themselves instead of pointers and counts.
    const std::vector<std::uint16_t> pixels = imageToRgba16(image, profile->transform, options.parallelFor);
    if (options.original == nullptr) {
      ok = writeTiffRgba16(path, w, h, pixels, profile->iccBytes, options.dpi, tags);
    } else if (hasReadablePixels(*options.original)) {
      const core::ImageBuffer& original = *options.original;
      const std::vector<std::uint16_t> originalPixels = imageToRgba16(original, nullptr, options.parallelFor);
      ok = writeTiffRgba16WithOriginal(path, w, h, pixels, original.desc.width, original.desc.height,
                                       originalPixels, options.originalReduced, profile->iccBytes, options.dpi,
                                       tags);
    }
  }
  if (!ok) error = writeFailure(path);
  return ok;
}

}  // namespace

// Both deleters accept null, so a moved-from object and the plain sRGB result, which holds no
// handles, are destroyed without further tests.
OutputRgbProfile::~OutputRgbProfile() {
  TransformDeleter()(transform);
  ProfileCloser()(profile);
}

// The source's raw pointers are set to null; a plain copy would leave two owners and release each
// handle twice.
OutputRgbProfile::OutputRgbProfile(OutputRgbProfile&& other) noexcept
    : profile(std::exchange(other.profile, nullptr)),
      transform(std::exchange(other.transform, nullptr)),
      iccBytes(std::move(other.iccBytes)) {}

OutputRgbProfile& OutputRgbProfile::operator=(OutputRgbProfile&& other) noexcept {
  // Without this test a self-assignment would release the handles and then carry on with dangling
  // pointers. For another source, the handles held so far are released before the new ones are
  // taken over.
  if (this != &other) {
    TransformDeleter()(transform);
    ProfileCloser()(profile);
    profile = std::exchange(other.profile, nullptr);
    transform = std::exchange(other.transform, nullptr);
    iccBytes = std::move(other.iccBytes);
  }
  return *this;
}

// Called from inside a C encoder, through which no exception may pass, so each one is caught and
// remembered in the sink. `context` must be a ByteSink.
void appendToByteVector(void* context, const void* data, int size) {
  auto* sink = static_cast<ByteSink*>(context);
  // Once an append has failed, later blocks are ignored. Accepting them would leave a file with a
  // hole in the middle that looks complete.
  if (sink->failed || size <= 0) return;
  try {
    const auto* p = static_cast<const std::uint8_t*>(data);
    sink->bytes.insert(sink->bytes.end(), p, p + size);
  } catch (...) {
    sink->failed = true;
    sink->bytes.clear();
  }
}

bool writeBytesToFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  return writeFileReplacing(path, bytes.data(), bytes.size());
}

// A profile file takes precedence over `colorProfile`. The result has one of two shapes: transform
// and profile bytes both set, or, for plain sRGB, both empty, which tells the converters to skip
// the transform and the encoders to embed nothing. No result means `error` has been set.
std::optional<OutputRgbProfile> loadOutputRgbProfile(const std::string& profilePath, std::int32_t colorProfile,
                                                     std::int32_t intent, std::string& error) {
  OutputRgbProfile result;
  if (!profilePath.empty()) {
    ProfileHandle profile = openProfileFile(profilePath, result.iccBytes, error);
    if (!profile) return std::nullopt;
    if (cmsGetColorSpace(profile.get()) != cmsSigRgbData) {
      error = withPath("Profil ist kein RGB-Profil: ", "Profile is not an RGB profile: ", profilePath);
      return std::nullopt;
    }
    std::string transformError;
    TransformHandle transform = transformFromSrgb(profile.get(), TYPE_RGB_FLT, intent, 0, transformError);
    if (!transform) {
      error = !transformError.empty() ? transformError
                                      : withPath("ICC-Transform konnte nicht erstellt werden: ",
                                                 "Failed to create ICC transform: ", profilePath);
      return std::nullopt;
    }
    // Ownership passes from the local handles to the result's raw members only after every step
    // has succeeded; on the early returns above, the unique_ptrs release what was opened.
    result.profile = profile.release();
    result.transform = transform.release();
    return result;
  }
  if (colorProfile == static_cast<std::int32_t>(OutputColorProfile::Srgb)) return result;

  // Each value other than Srgb and AdobeRgb ends up with the second set of primaries and the sRGB
  // curve; an unknown number is not reported as an error.
  const bool adobe = colorProfile == static_cast<std::int32_t>(OutputColorProfile::AdobeRgb);
  const cmsCIExyY white = {0.3127, 0.329, 1.0};
  const cmsCIExyYTRIPLE primaries = adobe ? cmsCIExyYTRIPLE{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}}
                                          : cmsCIExyYTRIPLE{{0.68, 0.32, 1.0}, {0.265, 0.69, 1.0}, {0.15, 0.06, 1.0}};
  const cmsFloat64Number gamma[1] = {2.19921875};
  // Parameters in Little CMS order g, a, b, c, d for curve type 4: (a * x + b)^g from d upwards, c
  // * x below. An encoded 0.5 gives (0.555 / 1.055)^2.4, about 0.214. The Adobe case uses type 1,
  // a pure power with a single exponent.
  const cmsFloat64Number srgbCurve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  cmsToneCurve* curve = adobe ? cmsBuildParametricToneCurve(nullptr, 1, gamma)
                              : cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
  ProfileHandle profile;
  if (curve != nullptr) {
    // The three channels share one curve object. The profile keeps its own copy, so the curve is
    // freed once, right after the call and whether or not the profile was created.
    cmsToneCurve* curves[3] = {curve, curve, curve};
    profile.reset(cmsCreateRGBProfile(&white, &primaries, curves));
    cmsFreeToneCurve(curve);
  }
  if (!profile) {
    error = core::localizedMessage("Internes Farbprofil konnte nicht erzeugt werden",
                                   "Failed to create internal color profile");
    return std::nullopt;
  }
  // Two calls are needed: with a null buffer Little CMS reports the size, and the second call
  // fills the buffer of that size. The bytes are what gets embedded in the output file, so a
  // profile that cannot be serialised is a failure.
  cmsUInt32Number size = 0;
  bool serialised = cmsSaveProfileToMem(profile.get(), nullptr, &size) && size > 0;
  if (serialised) {
    result.iccBytes.assign(size, 0);
    serialised = cmsSaveProfileToMem(profile.get(), result.iccBytes.data(), &size);
  }
  if (!serialised) {
    error = core::localizedMessage("Internes Farbprofil konnte nicht serialisiert werden",
                                   "Failed to serialize internal color profile");
    return std::nullopt;
  }
  std::string transformError;
  TransformHandle transform = transformFromSrgb(profile.get(), TYPE_RGB_FLT, intent, 0, transformError);
  if (!transform) {
    error = !transformError.empty()
                ? transformError
                : core::localizedMessage("ICC-Transform für internes Farbprofil konnte nicht erstellt werden",
                                         "Failed to create ICC transform for internal color profile");
    return std::nullopt;
  }
  result.profile = profile.release();
  result.transform = transform.release();
  return result;
}

// Works in place on the first width * height pixels; the vector may be longer, as convertInBands
// passes a full band buffer for a short last band. Alpha is left untouched. The input must already
// be sRGB-encoded, since the transforms are built from the sRGB profile. Results are not clamped
// here; quantising does that.
void applyProfileTransform(std::vector<float>& rgba, std::int32_t width, std::int32_t height, void* transform) {
  if (transform == nullptr || width < 1 || height < 1) return;
  const std::size_t w = static_cast<std::size_t>(width);
  // The transform reads and writes three packed channels, so each row is gathered without alpha
  // into one buffer and scattered back from another. Both are reused for all rows.
  std::vector<float> in(w * 3);
  std::vector<float> out(w * 3);
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
    float* row = rgba.data() + y * w * 4;
    for (std::size_t x = 0; x < w; ++x) {
      in[x * 3] = row[x * 4];
      in[x * 3 + 1] = row[x * 4 + 1];
      in[x * 3 + 2] = row[x * 4 + 2];
    }
    cmsDoTransform(static_cast<cmsHTRANSFORM>(transform), in.data(), out.data(), static_cast<cmsUInt32Number>(w));
    for (std::size_t x = 0; x < w; ++x) {
      row[x * 4] = out[x * 3];
      row[x * 4 + 1] = out[x * 3 + 1];
      row[x * 4 + 2] = out[x * 3 + 2];
    }
  }
}

// Gives the 8-bit instance of the shared template; a null transform means plain sRGB codes, and an
// unreadable image gives an empty vector.
std::vector<std::uint8_t> imageToRgba8(const core::ImageBuffer& image, void* transform, const ParallelFor& parallel) {
  return imageToRgbaSamples<std::uint8_t>(image, transform, parallel);
}

std::vector<std::uint16_t> imageToRgba16(const core::ImageBuffer& image, void* transform,
                                         const ParallelFor& parallel) {
  return imageToRgbaSamples<std::uint16_t>(image, transform, parallel);
}

// Values are neither encoded nor clamped, so negatives, NaN and values above 1 come through; the
// HDR branch clamps afterwards, while EXR takes them as they are. Rows are spread singly over the
// workers, each range writing to its own part of `out`.
std::vector<float> imageToLinearRgba(const core::ImageBuffer& image, const ParallelFor& parallel) {
  if (!hasReadablePixels(image)) return {};
  const std::size_t width = static_cast<std::size_t>(image.desc.width);
  std::vector<float> out(width * static_cast<std::size_t>(image.desc.height) * 4);
  runRows(parallel, static_cast<std::size_t>(image.desc.height), [&](std::size_t begin, std::size_t end) {
    mapRowsToRgba(image, static_cast<int>(begin), static_cast<int>(end), false, out.data() + begin * width * 4);
  });
  return out;
}

// Puts the compressed profile directly behind the header chunk, because PNG requires iCCP to come
// before the palette and the image data. `png` is changed only in the last step, so a failure
// leaves it as it was.
bool insertIccpChunk(std::vector<std::uint8_t>& png, const std::uint8_t* profileFirst,
                     const std::uint8_t* profileLast) {
  if (profileFirst == profileLast) return true;
  // 20 bytes are the signature (8) plus a chunk's length, type and checksum (4 each), the least
  // that must exist before the length at offset 8 is read.
  if (png.size() < 20) return false;
  const std::uint64_t ihdrLength = core::readBigEndianU32(png.data() + 8);
  // A PNG header holds 13 bytes, so it ends at 33. The sum is taken in 64 bits, so a wild length
  // cannot wrap round to a small offset and slip past the test below.
  const std::uint64_t ihdrEnd = ihdrLength + 20;
  if (ihdrEnd > png.size()) return false;

  const uLong profileSize = static_cast<uLong>(profileLast - profileFirst);
  // compressBound gives the worst case for the buffer; compress2 then overwrites `compressedSize`
  // with the real length, and the vector must be cut to it or trailing zeros would end up in the
  // chunk.
  uLongf compressedSize = compressBound(profileSize);
  std::vector<std::uint8_t> compressed(compressedSize);
  if (compress2(compressed.data(), &compressedSize, profileFirst, profileSize, 9) != Z_OK) return false;
  compressed.resize(compressedSize);

  static const char kName[] = "ICC Profile";
  // Copies the 11 letters without the literal's own zero; the terminator is appended separately
  // below.
  std::vector<std::uint8_t> data(kName, kName + 11);
  data.push_back(0);  // name terminator
  data.push_back(0);  // compression method
  data.insert(data.end(), compressed.begin(), compressed.end());
  std::vector<std::uint8_t> chunk;
  appendPngChunk(chunk, "iCCP", data.data(), data.size());
  png.insert(png.begin() + static_cast<std::ptrdiff_t>(ihdrEnd), chunk.begin(), chunk.end());
  return true;
}

// The range must hold complete chunks with length, type and checksum, as it is inserted unchanged,
// and it must not point into `png`, which may reallocate.
bool insertChunksBeforeIend(std::vector<std::uint8_t>& png, const std::uint8_t* chunksFirst,
                            const std::uint8_t* chunksLast) {
  if (chunksFirst == chunksLast) return true;
  // The end chunk has no data and so is 12 bytes long: length, type, checksum. Its type therefore
  // starts 8 bytes before the end, and the insertion point lies 12 before it. A file with
  // something behind the end chunk is refused.
  if (png.size() < 12 || std::memcmp(png.data() + png.size() - 8, "IEND", 4) != 0) return false;
  png.insert(png.end() - 12, chunksFirst, chunksLast);
  return true;
}

// Decides whether sRGB codes of this depth can go into the file unchanged. PNG, JPEG and TIFF can
// carry a profile and so need the plain sRGB setting; BMP, TGA and WebP are written without one
// here, so the profile settings do not count for them. A TIFF with an original needs two pictures
// and is excluded.
bool storesSrgbSamples(const ImageWriteOptions& options, std::int32_t depth) {
  const auto kind = static_cast<OutputFormat>(options.format);
  const bool plainSrgb =
      options.rgbProfilePath.empty() && options.colorProfile == static_cast<std::int32_t>(OutputColorProfile::Srgb);
  switch (kind) {
    case OutputFormat::Png:
    case OutputFormat::Jpeg:
      return depth == 8 && plainSrgb;
    case OutputFormat::Bmp:
    case OutputFormat::Tga:
    case OutputFormat::Webp:
    case OutputFormat::WebpLossless:
      return depth == 8;
    case OutputFormat::Tiff8:
    case OutputFormat::Tiff16:
      return depth == (kind == OutputFormat::Tiff16 ? 16 : 8) && plainSrgb && options.original == nullptr;
    default:
      return false;
  }
}

namespace {

// `pixels.rows` is called from several workers at once when options.parallelFor spreads the work,
// so it must allow concurrent calls for different rows. TIFF is filled in the row ranges its
// writer asks for, while the other formats need the whole picture in memory for their encoder.
bool writeSrgbRgbaFileUnguarded(const SrgbRgbaRows& pixels, const std::string& path, const ImageWriteOptions& options,
                                std::string& error) {
  const auto kind = static_cast<OutputFormat>(options.format);
  const std::int32_t w = pixels.width;
  const std::int32_t h = pixels.height;
  // Also catches format numbers that are no OutputFormat, since storesSrgbSamples answers false
  // for them.
  if (!storesSrgbSamples(options, pixels.depth) || w < 1 || h < 1 || !pixels.rows) {
    error = writeFailure(path);
    return false;
  }
  if (std::optional<std::string> refusal = sizeRefusal(kind, w, h, path)) {
    error = std::move(*refusal);
    return false;
  }
  const std::size_t rowSamples = static_cast<std::size_t>(w) * 4;
  const std::size_t sampleBytes = static_cast<std::size_t>(pixels.depth / 8);
  // Bands of rows spread over the workers; each fills its part of `to`.
  auto fill = [&](std::int32_t y0, std::int32_t y1, std::uint8_t* to) {
    const auto bands = static_cast<std::size_t>((y1 - y0 + static_cast<std::int32_t>(kRowsPerBand) - 1) /
                                                static_cast<std::int32_t>(kRowsPerBand));
    runRows(options.parallelFor, bands, [&](std::size_t first, std::size_t last) {
      for (std::size_t band = first; band < last; ++band) {
        const auto a = y0 + static_cast<std::int32_t>(band * kRowsPerBand);
        const auto b = std::min(y1, a + static_cast<std::int32_t>(kRowsPerBand));
        // The offset counts from y0, not from the picture's top, because `to` holds just the
        // requested rows. At 100 pixels wide and 16 bits, the second band starts at 16 * 400 * 2 =
        // 12800 bytes.
        pixels.rows(a, b, to + static_cast<std::size_t>(a - y0) * rowSamples * sampleBytes);
      }
    });
  };
  if (kind == OutputFormat::Tiff8 || kind == OutputFormat::Tiff16) {
    const std::vector<TiffMetadataTag> tags =
        options.metadata ? buildTiffMetadataTags(*options.metadata) : std::vector<TiffMetadataTag>();
    const bool ok = writeTiffRgbaRows(
        path, w, h, pixels.depth,
        [&](std::int32_t y0, std::int32_t y1, std::uint8_t* bytes) {
          fill(y0, y1, bytes);
          // The writer is given 16-bit samples low byte first. On a big-endian machine each is
          // swapped in place after filling, 0x1234 becoming 0x3412; on little-endian ones this
          // block is not compiled into the callback's work.
          if constexpr (std::endian::native != std::endian::little) {
            if (pixels.depth == 16) {
              auto* s = reinterpret_cast<std::uint16_t*>(bytes);
              for (std::size_t i = 0; i < static_cast<std::size_t>(y1 - y0) * rowSamples; ++i) {
                s[i] = static_cast<std::uint16_t>((s[i] >> 8) | (s[i] << 8));
              }
            }
          }
        },
        {}, options.dpi, tags);
    if (!ok) error = writeFailure(path);
    return ok;
  }
  std::vector<std::uint8_t> rgba(rowSamples * static_cast<std::size_t>(h));
  fill(0, h, rgba.data());
  // The empty last argument is the profile: plain sRGB files are written without an embedded one.
  // Metadata and density still come from the options.
  const std::optional<std::vector<std::uint8_t>> file = encodeRgba8(kind, rgba, w, h, options, {});
  if (!file || !writeBytesToFile(path, *file)) {
    error = writeFailure(path);
    return false;
  }
  return true;
}

bool writeImageFileUnguarded(const core::ImageBuffer& image, const std::string& path, const ImageWriteOptions& options,
                             std::string& error) {
  // The number is range-checked before it is cast to OutputFormat, so the switch below deals with
  // listed formats.
  const std::int32_t format = options.format;
  if (format < 1 || format > 11 || !hasReadablePixels(image)) {
    error = writeFailure(path);
    return false;
  }
  const int w = image.desc.width;
  const int h = image.desc.height;
  const OutputFormat kind = static_cast<OutputFormat>(format);
  if (std::optional<std::string> refusal = sizeRefusal(kind, w, h, path)) {
    error = std::move(*refusal);
    return false;
  }
  // sRGB files take their codes straight from the linear samples, a band at
  // a time.
  const std::int32_t depth = kind == OutputFormat::Tiff16 ? 16 : 8;
  // This shortcut must come before the switch: it avoids a float copy of the encoded picture and
  // leaves only the cases that need a profile, an original or float output.
  if (storesSrgbSamples(options, depth)) {
    return writeSrgbRgbaFileUnguarded(srgbRowsOf(image, depth), path, options, error);
  }

  std::optional<std::vector<std::uint8_t>> file;
  switch (kind) {
    case OutputFormat::Png:
    case OutputFormat::Jpeg:
    case OutputFormat::Bmp:
    case OutputFormat::Tga:
    case OutputFormat::Webp:
    case OutputFormat::WebpLossless: {
      // loadOutputRgbProfile has already written its own message when it fails, so `error` is left
      // alone here. The profile object has to live until encodeRgba8 returns, as both its
      // transform and its bytes are used.
      std::optional<OutputRgbProfile> profile =
          loadOutputRgbProfile(options.rgbProfilePath, options.colorProfile, options.rgbIntent, error);
      if (!profile) return false;
      const std::vector<std::uint8_t> pixels = imageToRgba8(image, profile->transform, options.parallelFor);
      file = encodeRgba8(kind, pixels, w, h, options, profile->iccBytes);
      break;
    }
    case OutputFormat::Hdr: {
      std::vector<float> pixels = imageToLinearRgba(image, options.parallelFor);
      // The RGBE conversion casts scaled samples to bytes: negative, NaN and
      // infinite samples would be undefined there.
      for (float& v : pixels) v = v > 0.0f ? (v < kMaxHdrValue ? v : kMaxHdrValue) : 0.0f;
      file = encodeWithStb([&](stbi_write_func* f, void* c) {
        return stbi_write_hdr_to_func(f, c, w, h, 4, pixels.data());
      });
      break;
    }
    case OutputFormat::Tiff8:
    case OutputFormat::Tiff16:
      return writeTiffRgb(image, path, options, kind == OutputFormat::Tiff16, error);
    case OutputFormat::TiffCmyk:
      return writeCmykTiff(image, path, options, error);
    case OutputFormat::Exr: {
      const std::vector<float> pixels = imageToLinearRgba(image, options.parallelFor);
      std::string exrError;
      // Two channels count as grey with alpha and four as colour with alpha. The pixel buffer has
      // four samples a pixel either way, so the writer must be told whether the fourth one came
      // from the image.
      const bool withAlpha = image.desc.channels == 2 || image.desc.channels == 4;
      if (!writeExrFile(path, w, h, pixels, withAlpha, options.exrDepth == 0, exrError)) {
        error = writeFailure(path);
        return false;
      }
      return true;
    }
    // The format has to be settled from the file name before this function is called; left open,
    // it gives no file and ends in the general write failure below.
    case OutputFormat::FromExtension:
      break;
  }
  // Shared end for the formats encoded in memory. The encoders have finished by now, so an
  // encoding failure does not touch the file at `path`.
  if (!file || !writeBytesToFile(path, *file)) {
    error = writeFailure(path);
    return false;
  }
  return true;
}

}  // namespace

// The work is done in a lambda so that vectors allocated on the way are unwound before the memory
// message is built, which itself needs a little memory.
bool writeSrgbRgbaFile(const SrgbRgbaRows& pixels, const std::string& path, const ImageWriteOptions& options,
                       std::string& error) {
  return writeOrReportMemory(path, error, [&] { return writeSrgbRgbaFileUnguarded(pixels, path, options, error); });
}

bool writeImageFile(const core::ImageBuffer& image, const std::string& path, const ImageWriteOptions& options,
                    std::string& error) {
  return writeOrReportMemory(path, error, [&] { return writeImageFileUnguarded(image, path, options, error); });
}

}  // namespace velto::nodes::detail
