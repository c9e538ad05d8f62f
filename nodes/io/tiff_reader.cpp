#include "nodes/io/tiff_reader.h"

#include <lcms2.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/input_file.h"
#include "core/messages.h"
#include "nodes/io/decode_target.h"
#include "nodes/io/jpeg_reader.h"

namespace velto::nodes::detail {
namespace {

constexpr std::size_t kChannels = 4;

// What libtiff and its codecs said about one file.
struct TiffMessages {
  std::string text;  // "module: message" of each call, in order
  // What libtiff is reading: the page's directory, the JPEG tables its
  // codec reads ahead of the first strip or tile, or the pixels. What the
  // codec says while it reads its tables is kept apart: whether it counts
  // depends on the tables' bytes (a failure there comes again with the
  // first read).
  enum class Reading { Tags, JpegTables, Pixels } reading = Reading::Tags;
  // While it read the directory: the value of a tag lay past the end of the
  // file (or could not be read), or the offsets or byte counts of the strips
  // or tiles were ignored or estimated, a layout of libtiff's own in their
  // place. libtiff warns and reads the page on.
  bool tagValueUnread = false;
  bool stripLayoutGuessed = false;
  // libjpeg's warnings about the JPEG tables.
  std::string tables;
  // A strip or tile did not decode as it was written: an error, or a warning
  // after which the codec goes on and libtiff takes the read for a success,
  // so the caller has to look here after each read.
  bool damagedData = false;
};

// The tag named in libtiff's warning that it left a tag's value out while
// reading a directory, `<why> "<tag>"; tag ignored`; empty for other texts.
std::string_view ignoredTag(std::string_view message) {
  constexpr std::string_view kIgnored = "\"; tag ignored";
  if (!message.ends_with(kIgnored)) return {};
  const std::string_view quoted = message.substr(0, message.size() - kIgnored.size());
  const std::size_t open = quoted.rfind('"');
  return open == std::string_view::npos ? std::string_view{} : quoted.substr(open + 1);
}

bool isStripLayoutTag(std::string_view tag) {
  return tag == "StripOffsets" || tag == "StripByteCounts" || tag == "TileOffsets" || tag == "TileByteCounts";
}

// A directory's message about a tag whose value libtiff could not read from
// the file, the value lying past its end: a warning when it reads on
// without the tag, an error when the directory is lost with it.
bool isUnreadTagValue(std::string_view message) { return message.starts_with("IO error during reading of \""); }

// libtiff's warnings about strip or tile layouts it made up: the tags
// ignored, or the byte counts estimated from the image's size (its texts end
// "calculating from imagelength").
bool isGuessedStripLayout(std::string_view message) {
  return isStripLayoutTag(ignoredTag(message)) || message.ends_with("calculating from imagelength");
}

// Warnings libtiff's codecs give about data that did not decode as written,
// after which they go on with what they made of it: PackBits runs cut short
// at the row's end or by the data's end, LZW data ending before its end
// code, CCITT lines (modules "Fax3Decode1D", "Fax4Decode" and the like) of
// another length than the page's width or ending early, JPEG data of other
// dimensions than its strip or tile. The module is matched by its start, an
// empty one standing for any (libtiff names the file there for some).
struct CodecWarning {
  std::string_view module;
  std::string_view start;
};
constexpr CodecWarning kDamagedDataWarnings[] = {
    {"PackBitsDecode", "Discarding "},
    {"PackBitsDecode", "Terminating PackBitsDecode due to lack of data"},
    {"", "LZWDecode: Strip "},
    {"Fax", "Line length mismatch at line "},
    {"Fax", "Premature EOL at line "},
    {"Fax", "Premature EOF at line "},
    {"JPEGPreDecode", "Improper JPEG strip/tile size"},
};

bool isDamagedDataWarning(std::string_view module, const char* message) {
  if (module == "JPEGLib") return isDamagedJpegDataWarning(message);
  const std::string_view text = message;
  return std::any_of(std::begin(kDamagedDataWarnings), std::end(kDamagedDataWarnings), [&](const CodecWarning& w) {
    return module.starts_with(w.module) && text.starts_with(w.start);
  });
}

void appendMessage(std::string& text, const char* module, const char* message) {
  if (!text.empty()) text += "; ";
  if (module != nullptr && module[0] != '\0') {
    text += core::libraryTextLine(module);
    text += ": ";
  }
  text += core::libraryTextLine(message);
}

// libtiff's extended handlers, one for its errors and one for its warnings:
// append "module: message" to the text of the call and note what the
// message says of the file. libtiff's JPEG codec hands on libjpeg's warnings
// as text, in the module "JPEGLib".
void collect(void* userData, bool isError, const char* module, const char* format, va_list args) {
  char buffer[1024];
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  if (userData == nullptr) return;
  TiffMessages& messages = *static_cast<TiffMessages*>(userData);
  const std::string_view moduleName = module != nullptr ? module : "";
  switch (messages.reading) {
    case TiffMessages::Reading::Tags:
      messages.tagValueUnread = messages.tagValueUnread || isUnreadTagValue(buffer);
      messages.stripLayoutGuessed = messages.stripLayoutGuessed || (!isError && isGuessedStripLayout(buffer));
      break;
    case TiffMessages::Reading::JpegTables:
      // Its errors are about the bytes read as the first strip here.
      if (!isError) appendMessage(messages.tables, module, buffer);
      return;
    case TiffMessages::Reading::Pixels:
      messages.damagedData = messages.damagedData || isError || isDamagedDataWarning(moduleName, buffer);
      break;
  }
  appendMessage(messages.text, module, buffer);
}

int collectTiffError(TIFF*, void* userData, const char* module, const char* format, va_list args) {
  collect(userData, true, module, format, args);
  return 1;
}

int collectTiffWarning(TIFF*, void* userData, const char* module, const char* format, va_list args) {
  collect(userData, false, module, format, args);
  return 1;
}

// True when `bytes` are JPEG marker segments from a start-of-image marker on,
// up to an end-of-image marker or to their own end, as encoders write the
// JPEGTables tag (some leave its end marker out). Bytes where a marker should
// stand are a damaged tag: libjpeg skips them and reads what it finds after
// them, or what is left of a segment, for tables.
bool isWholeMarkerSequence(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return false;
  std::size_t at = 2;
  while (at < size) {
    if (bytes[at] != 0xFF) return false;
    // Fill bytes before a marker.
    while (at + 1 < size && bytes[at + 1] == 0xFF) ++at;
    if (at + 1 >= size) return false;
    const std::uint8_t marker = bytes[at + 1];
    if (marker == 0x00) return false;
    if (marker == 0xD9) return true;
    // Markers without a segment: restart markers and TEM.
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    if (at + 4 > size) return false;
    const std::size_t length = std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
    if (length < 2 || length > size - at - 2) return false;
    at += 2 + length;
  }
  return true;
}

// libtiff's JPEG codec reads the page's JPEGTables tag when the first strip
// or tile is decoded, where what libjpeg says of the tables would pass for
// something about that strip's pixels. Decoding two bytes that are no JPEG
// data as the first strip has it read them here: the decode fails at its
// first byte, and no strip or tile is left begun. libjpeg only warns when
// the tables' data ends early, which it does both where the end marker is
// left out and where the tables themselves are cut or overwritten; only the
// latter are damaged, and false then.
bool readJpegTables(TIFF* tif, TiffMessages& messages) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_JPEG) return true;
  messages.reading = TiffMessages::Reading::JpegTables;
  std::array<std::uint8_t, 2> notJpeg = {0, 0};
  std::uint8_t nothing = 0;
  TIFFReadFromUserBuffer(tif, 0, notJpeg.data(), notJpeg.size(), &nothing, 0);
  messages.reading = TiffMessages::Reading::Tags;
  std::uint32_t count = 0;
  void* tables = nullptr;
  return messages.tables.empty() || !TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &tables) || tables == nullptr ||
         isWholeMarkerSequence(static_cast<const std::uint8_t*>(tables), count);
}

std::string withMessages(std::string text, const std::string& messages) {
  if (!messages.empty()) text += " (" + messages + ")";
  return text;
}

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

struct ProfileCloser {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using ProfileHandle = std::unique_ptr<void, ProfileCloser>;

struct TransformDeleter {
  void operator()(void* transform) const { cmsDeleteTransform(transform); }
};
using TransformHandle = std::unique_ptr<void, TransformDeleter>;

// The largest single buffer libtiff may allocate for one handle: a full 16-bit
// RGBA image at the pixel limit, so no header value makes it reserve more.
tmsize_t maxSingleTiffAllocation() {
  const std::uint64_t limit = decodePixelLimit();
  constexpr std::uint64_t kCeiling = static_cast<std::uint64_t>(std::numeric_limits<tmsize_t>::max()) / 16;
  return static_cast<tmsize_t>(std::min(limit, kCeiling) * 8);
}

enum class ColourModel { Grey, Rgb, Cmyk };

struct DirectLayout {
  ColourModel model = ColourModel::Rgb;
  bool alpha = false;
  bool invertGrey = false;
  std::size_t alphaSample = 0;  // with alpha: its place among the pixel's samples
};

// Grey and RGB pages with an alpha sample or without; CMYK pages with any
// number of samples beyond the four inks, whose roles the caller settles.
std::optional<DirectLayout> directLayout(std::uint16_t photometric, std::uint16_t samplesPerPixel) {
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      if (samplesPerPixel != 1 && samplesPerPixel != 2) return std::nullopt;
      return DirectLayout{ColourModel::Grey, samplesPerPixel == 2, photometric == PHOTOMETRIC_MINISWHITE, 1};
    case PHOTOMETRIC_RGB:
      if (samplesPerPixel != 3 && samplesPerPixel != 4) return std::nullopt;
      return DirectLayout{ColourModel::Rgb, samplesPerPixel == 4, false, 3};
    case PHOTOMETRIC_SEPARATED:
      if (samplesPerPixel < 4) return std::nullopt;
      return DirectLayout{ColourModel::Cmyk, false, false, 4};
    default:
      return std::nullopt;
  }
}

bool isAlphaType(std::uint16_t extraType) {
  return extraType == EXTRASAMPLE_ASSOCALPHA || extraType == EXTRASAMPLE_UNASSALPHA;
}

// What the direct road ends with. NotTaken sends the page to the RGBA road;
// Unreadable is data libtiff cannot decode, which no other road reads better.
enum class DirectOutcome { NotTaken, Image, Failed, Unreadable, Cancelled };

struct DirectResult {
  DirectOutcome outcome = DirectOutcome::NotTaken;
  std::string reason;  // with Failed
};

DirectResult failed(std::string reason) {
  DirectResult result;
  result.outcome = DirectOutcome::Failed;
  result.reason = std::move(reason);
  return result;
}

DirectResult outcome(DirectOutcome value) {
  DirectResult result;
  result.outcome = value;
  return result;
}

DirectResult noInternalProfile() {
  return failed(core::localizedMessage("Internes sRGB-Profil konnte nicht erzeugt werden",
                                       "Failed to create internal sRGB profile"));
}

bool cancelled(runtime::EvalContext* ctx) { return ctx != nullptr && ctx->isCancelled(); }

// Rows of samples read from the file at a time on the strip road.
constexpr std::size_t kStripBandRows = 256;

// Reads the page's samples in stored order, a band of rows at a time:
// band(rowBegin, rowEnd, samples) gets width × spp samples per row, those of
// separate planes put together. Image when every band was read; NotTaken for
// tiles or buffers this road does not take; Unreadable at the first strip or
// tile libtiff cannot decode, or that did not decode as written.
// With `target`, the strips' next band is read while band() takes the last
// one (DecodeTarget::runTogether); libtiff still reads one row at a time, in
// order. Strips of separate planes are read a strip of each plane at a time.
template <class T, class Band>
DirectOutcome readSampleBands(TIFF* tif, const TiffMessages& messages, int width, int height, int spp,
                              runtime::EvalContext* ctx, Band&& band, DecodeTarget* target = nullptr) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  const auto samples = static_cast<std::size_t>(spp);
  const std::size_t rowSamples = w * samples;
  // The layouts of grey, RGB and CMYK with alpha have five samples at the
  // most. With more (CMYK with extra samples), which a header can set to
  // thousands, no buffer may hold more than libtiff may allocate for one.
  const auto fits = [&](std::size_t count) {
    return samples <= 5 || count * sizeof(T) <= static_cast<std::size_t>(maxSingleTiffAllocation());
  };
  std::uint16_t planarConfig = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planarConfig);
  const bool planes = planarConfig == PLANARCONFIG_SEPARATE && samples > 1;
  // Samples a strip or tile holds per pixel: all, or those of one plane.
  const std::size_t stored = planes ? 1 : samples;
  if (TIFFIsTiled(tif)) {
    std::uint32_t tileWidth = 0;
    std::uint32_t tileLength = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength) ||
        tileWidth == 0 || tileLength == 0) {
      return DirectOutcome::NotTaken;
    }
    // The tile buffer is sized by the header as well.
    if (std::uint64_t{tileWidth} * tileLength > decodePixelLimit()) return DirectOutcome::NotTaken;
    const std::size_t tileSamples = std::size_t{tileWidth} * tileLength * stored;
    if (!fits(tileSamples) || !fits(std::min<std::size_t>(tileLength, h) * rowSamples)) return DirectOutcome::NotTaken;
    const tmsize_t libtiffBytes = TIFFTileSize(tif);
    const std::size_t bytes = std::max(tileSamples * sizeof(T), static_cast<std::size_t>(std::max<tmsize_t>(libtiffBytes, 0)));
    std::vector<T> tile((bytes + sizeof(T) - 1) / sizeof(T));
    // One row of tiles at a time.
    std::vector<T> rows(std::min<std::size_t>(tileLength, h) * rowSamples);
    for (std::uint64_t ty = 0; ty < h; ty += tileLength) {
      if (cancelled(ctx)) return DirectOutcome::Cancelled;
      const std::size_t bandRows = std::min<std::uint64_t>(tileLength, h - ty);
      for (std::uint64_t tx = 0; tx < w; tx += tileWidth) {
        const std::size_t columns = std::min<std::uint64_t>(tileWidth, w - tx);
        for (std::size_t s = 0; s < samples / stored; ++s) {
          if (TIFFReadTile(tif, tile.data(), static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty), 0,
                           static_cast<std::uint16_t>(s)) < 0 ||
              messages.damagedData) {
            return DirectOutcome::Unreadable;
          }
          for (std::size_t r = 0; r < bandRows; ++r) {
            const T* from = tile.data() + r * tileWidth * stored;
            T* to = rows.data() + r * rowSamples + static_cast<std::size_t>(tx) * samples + s;
            if (!planes) {
              std::memcpy(to, from, columns * samples * sizeof(T));
              continue;
            }
            for (std::size_t x = 0; x < columns; ++x) to[x * samples] = from[x];
          }
        }
      }
      band(static_cast<int>(ty), static_cast<int>(ty + bandRows), rows.data());
    }
    return DirectOutcome::Image;
  }
  if (planes) {
    std::uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    const std::size_t stripRows = std::clamp<std::size_t>(rowsPerStrip, 1, h);
    const std::size_t stripsPerPlane = (h + stripRows - 1) / stripRows;
    if (!fits(stripRows * rowSamples)) return DirectOutcome::NotTaken;
    std::vector<T> plane(stripRows * w);
    std::vector<T> rows(stripRows * rowSamples);
    for (std::size_t k = 0; k < stripsPerPlane; ++k) {
      if (cancelled(ctx)) return DirectOutcome::Cancelled;
      const std::size_t y0 = k * stripRows;
      const std::size_t bandRows = std::min(stripRows, h - y0);
      const auto bytes = static_cast<tmsize_t>(bandRows * w * sizeof(T));
      for (std::size_t s = 0; s < samples; ++s) {
        if (TIFFReadEncodedStrip(tif, static_cast<std::uint32_t>(s * stripsPerPlane + k), plane.data(), bytes) !=
                bytes ||
            messages.damagedData) {
          return DirectOutcome::Unreadable;
        }
        for (std::size_t i = 0; i < bandRows * w; ++i) rows[i * samples + s] = plane[i];
      }
      band(static_cast<int>(y0), static_cast<int>(y0 + bandRows), rows.data());
    }
    return DirectOutcome::Image;
  }
  if (!fits(std::min(kStripBandRows, h) * rowSamples)) return DirectOutcome::NotTaken;
  const tmsize_t libtiffBytes = TIFFScanlineSize(tif);
  const std::size_t bytes = std::max(rowSamples * sizeof(T), static_cast<std::size_t>(std::max<tmsize_t>(libtiffBytes, 0)));
  // A scanline of exactly the row's size is read into its place in the band;
  // a longer one goes through a row of its own size.
  const bool inPlace = bytes == rowSamples * sizeof(T);
  std::vector<T> row(inPlace ? 0 : (bytes + sizeof(T) - 1) / sizeof(T));
  const bool together = target != nullptr && h > kStripBandRows;
  std::vector<T> rows[2];
  for (int b = 0; b < (together ? 2 : 1); ++b) rows[b].resize(std::min(kStripBandRows, h) * rowSamples);
  const auto read = [&](std::size_t y0, T* into) {
    const std::size_t bandRows = std::min(kStripBandRows, h - y0);
    for (std::size_t r = 0; r < bandRows; ++r) {
      if (cancelled(ctx)) return DirectOutcome::Cancelled;
      T* const to = into + r * rowSamples;
      if (TIFFReadScanline(tif, inPlace ? to : row.data(), static_cast<std::uint32_t>(y0 + r), 0) != 1 ||
          messages.damagedData) {
        return DirectOutcome::Unreadable;
      }
      if (!inPlace) std::memcpy(to, row.data(), rowSamples * sizeof(T));
    }
    return DirectOutcome::Image;
  };
  DirectOutcome outcome = read(0, rows[0].data());
  for (std::size_t y0 = 0, k = 0; y0 < h && outcome == DirectOutcome::Image; y0 += kStripBandRows, ++k) {
    const std::size_t y1 = std::min(y0 + kStripBandRows, h);
    const T* const current = rows[together ? k % 2 : 0].data();
    if (!together) {
      band(static_cast<int>(y0), static_cast<int>(y1), current);
      if (y1 < h) outcome = read(y1, rows[0].data());
      continue;
    }
    target->runTogether(
        ctx, [&] { band(static_cast<int>(y0), static_cast<int>(y1), current); },
        [&] {
          if (y1 < h) outcome = read(y1, rows[(k + 1) % 2].data());
        });
  }
  return outcome;
}

template <class T>
constexpr double kSampleMax = sizeof(T) == 1 ? 255.0 : 65535.0;

template <class T>
float normalised(T value) {
  return static_cast<float>(static_cast<double>(value) / kSampleMax<T>);
}

// The page's embedded profile, empty when it has none.
std::pair<const std::uint8_t*, std::uint32_t> embeddedProfile(TIFF* tif) {
  std::uint32_t count = 0;
  void* data = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_ICCPROFILE, &count, &data) || data == nullptr) return {nullptr, 0};
  return {static_cast<const std::uint8_t*>(data), count};
}

// The transform from the page's embedded CMYK profile to sRGB; Failed with
// its reason when the page has no usable CMYK profile.
DirectResult cmykTransform(TIFF* tif, TransformHandle& transform) {
  const auto [icc, size] = embeddedProfile(tif);
  if (size == 0) {
    return failed(core::localizedMessage(
        "CMYK-TIFF ohne eingebettetes ICC-Profil kann nicht interpretiert werden. Die Kanalwerte haben ohne Profil "
        "keine definierte Bedeutung",
        "CMYK TIFF without an embedded ICC profile cannot be interpreted. The channel values have no defined meaning "
        "without a profile"));
  }
  ProfileHandle profile(cmsOpenProfileFromMem(icc, size));
  if (!profile || static_cast<cmsUInt32Number>(cmsGetColorSpace(profile.get())) != cmsSigCmykData) {
    return failed(core::localizedMessage("Eingebettetes ICC-Profil im CMYK-TIFF ist kein gültiges CMYK-Profil",
                                         "Embedded ICC profile in the CMYK TIFF is not a valid CMYK profile"));
  }
  transform.reset(createCmykToSrgbTransform(profile.get()));
  if (!transform) {
    return failed(core::localizedMessage("ICC-Transform für eingebettetes CMYK-Profil konnte nicht erstellt werden",
                                         "Failed to create ICC transform for embedded CMYK profile"));
  }
  return outcome(DirectOutcome::Image);
}

// The page's embedded profile opened when Little CMS takes it for an RGB
// profile; null for none, an unreadable one or one of another kind.
ProfileHandle openRgbProfile(TIFF* tif) {
  const auto [icc, size] = embeddedProfile(tif);
  if (size == 0) return nullptr;
  ProfileHandle profile(cmsOpenProfileFromMem(icc, size));
  if (!profile || cmsGetColorSpace(profile.get()) != cmsSigRgbData) return nullptr;
  return profile;
}

bool hasRgbProfile(TIFF* tif) { return openRgbProfile(tif) != nullptr; }

// An RGB page's embedded profile as a transform to linear sRGB: no transform
// when the page has no usable RGB profile (an unreadable or non-RGB profile
// is ignored, the page counts as sRGB); Failed when Little CMS cannot build
// one.
DirectResult rgbProfileTransform(TIFF* tif, ProfileHandle& profile, TransformHandle& transform) {
  profile = openRgbProfile(tif);
  if (!profile) return outcome(DirectOutcome::Image);
  ProfileHandle linearSrgb(createLinearSrgbProfile());
  if (!linearSrgb) return noInternalProfile();
  transform.reset(cmsCreateTransform(profile.get(), TYPE_RGB_FLT, linearSrgb.get(), TYPE_RGB_FLT,
                                     INTENT_RELATIVE_COLORIMETRIC, 0));
  if (!transform) {
    return failed(core::localizedMessage("ICC-Transform für eingebettetes Profil konnte nicht erstellt werden",
                                         "Failed to create ICC transform for embedded profile"));
  }
  return outcome(DirectOutcome::Image);
}

// A grey page's embedded grey profile as a transform to linear grey; none
// when the page has no profile, or one that is unreadable, of another kind or
// that Little CMS builds nothing from: the page then counts as sRGB grey.
void greyProfileTransform(TIFF* tif, IccTransformOwner& transform) {
  const auto [icc, size] = embeddedProfile(tif);
  if (size == 0) return;
  if (!transform.buildFromEmbedded(icc, size) || transform.space() != EmbeddedProfileSpace::Grey) transform.reset();
}

// How one row of samples becomes linear RGBA.
template <class T>
struct RowConversion {
  DirectLayout layout;
  std::size_t samples = 0;  // per pixel in the file
  bool associatedAlpha = false;
  // Plain RGB pages are linearised straight from their code values.
  bool lookUp = false;
  // Pages with an RGB profile come out of this transform in linear light.
  void* rgbTransform = nullptr;
  // Grey pages with a grey profile come out of this transform in linear light.
  void* greyTransform = nullptr;
  // CMYK pages go through their profile, ink amounts in percent in.
  void* cmykTransform = nullptr;
  const float* table8 = nullptr;
  const float* table16 = nullptr;

  void operator()(const T* src, std::size_t w, float* dst, RowScratch& rowScratch) const {
    std::vector<float>& scratch = rowScratch.floats;
    if (lookUp) {
      for (std::size_t x = 0; x < w; ++x) {
        const T* s = src + x * samples;
        float* d = dst + x * kChannels;
        for (std::size_t c = 0; c < 3; ++c) d[c] = sizeof(T) == 1 ? table8[s[c]] : table16[s[c]];
        d[3] = layout.alpha ? normalised(s[layout.alphaSample]) : 1.0f;
      }
      return;
    }
    if (layout.model == ColourModel::Cmyk) {
      // Sample values as ink in percent.
      for (std::size_t x = 0; x < w; ++x) {
        const T* s = src + x * samples;
        const float a = layout.alpha ? normalised(s[layout.alphaSample]) : 1.0f;
        for (std::size_t k = 0; k < 4; ++k) {
          float ink = normalised(s[k]);
          // Associated alpha: the inks were stored multiplied by alpha.
          if (associatedAlpha && a > 0.0f) ink /= a;
          dst[x * kChannels + k] = ink * 100.0f;
        }
      }
      applyCmykIccTransformToRow(dst, static_cast<int>(w), cmykTransform, scratch);
      if (layout.alpha) {
        for (std::size_t x = 0; x < w; ++x) dst[x * kChannels + 3] = normalised(src[x * samples + layout.alphaSample]);
      }
      return;
    }
    const std::size_t colours = layout.model == ColourModel::Grey ? 1 : 3;
    for (std::size_t x = 0; x < w; ++x) {
      const T* s = src + x * samples;
      float* d = dst + x * kChannels;
      const float a = layout.alpha ? normalised(s[layout.alphaSample]) : 1.0f;
      float c[3] = {0.0f, 0.0f, 0.0f};
      for (std::size_t k = 0; k < colours; ++k) {
        c[k] = normalised(s[k]);
        // Associated alpha: the colour was stored multiplied by alpha.
        if (associatedAlpha && a > 0.0f) c[k] /= a;
      }
      if (layout.model == ColourModel::Grey) {
        const float g = layout.invertGrey ? 1.0f - c[0] : c[0];
        d[0] = d[1] = d[2] = g;
      } else {
        d[0] = c[0];
        d[1] = c[1];
        d[2] = c[2];
      }
      d[3] = a;
    }
    if (rgbTransform != nullptr) {
      applyIccTransformToRow(dst, static_cast<int>(w), rgbTransform, scratch);
      return;
    }
    if (greyTransform != nullptr) {
      applyGreyIccTransformToRow(dst, static_cast<int>(w), greyTransform, scratch);
      return;
    }
    for (std::size_t i = 0; i < w * kChannels; i += kChannels) {
      dst[i] = srgbDecodeSigned(dst[i]);
      dst[i + 1] = srgbDecodeSigned(dst[i + 1]);
      dst[i + 2] = srgbDecodeSigned(dst[i + 2]);
    }
  }
};

template <class T>
DirectResult readDirect(TIFF* tif, const TiffMessages& messages, int width, int height, const DirectLayout& layout,
                        int spp, bool associatedAlpha, runtime::EvalContext* ctx, DecodeTarget& target) {
  ProfileHandle profile;
  TransformHandle transform;
  IccTransformOwner grey;
  DirectResult prepared = outcome(DirectOutcome::Image);
  if (layout.model == ColourModel::Rgb) prepared = rgbProfileTransform(tif, profile, transform);
  if (layout.model == ColourModel::Cmyk) prepared = cmykTransform(tif, transform);
  if (layout.model == ColourModel::Grey) greyProfileTransform(tif, grey);
  if (prepared.outcome != DirectOutcome::Image) {
    // Damaged data is named before a missing or unusable profile.
    const DirectOutcome read = readSampleBands<T>(tif, messages, width, height, spp, ctx, [](int, int, const T*) {});
    return read == DirectOutcome::Image ? prepared : outcome(read);
  }

  RowConversion<T> convert;
  convert.layout = layout;
  convert.samples = static_cast<std::size_t>(spp);
  convert.associatedAlpha = associatedAlpha;
  convert.lookUp = layout.model == ColourModel::Rgb && !transform && !associatedAlpha;
  convert.rgbTransform = layout.model == ColourModel::Rgb ? transform.get() : nullptr;
  convert.cmykTransform = layout.model == ColourModel::Cmyk ? transform.get() : nullptr;
  convert.greyTransform = grey.transform();
  convert.table8 = srgb8ToLinearTable();
  convert.table16 = sizeof(T) == 2 ? srgb16ToLinearTable().data() : nullptr;

  const auto w = static_cast<std::size_t>(width);
  const std::size_t rowSamples = w * convert.samples;
  // Opaque 8-bit sRGB rows go to a target that takes their codes as they are.
  const bool asCodes = sizeof(T) == 1 && convert.lookUp && convert.samples == 3 && !layout.alpha &&
                       target.takesRgb8Rows();
  target.start(width, height);
  const DirectOutcome read =
      readSampleBands<T>(tif, messages, width, height, spp, ctx, [&](int rowBegin, int rowEnd, const T* rows) {
        if constexpr (sizeof(T) == 1) {
          if (asCodes) {
            target.writeRgb8Rows(ctx, rowBegin, rowEnd, rows, rowSamples);
            return;
          }
        }
        target.writeRows(ctx, rowBegin, rowEnd, [&](int y, float* row, RowScratch& scratch) {
          convert(rows + static_cast<std::size_t>(y - rowBegin) * rowSamples, w, row, scratch);
        });
      },
      &target);
  if (read == DirectOutcome::Image && cancelled(ctx)) return outcome(DirectOutcome::Cancelled);
  return outcome(read);
}

bool isLogLuv(std::uint16_t photometric) {
  return photometric == PHOTOMETRIC_LOGL || photometric == PHOTOMETRIC_LOGLUV;
}

// CIE XYZ as linear RGB: the X, Y and Z axes are its primaries, and its white
// is equal energy. LogLuv's XYZ has that white: the renderer the format comes
// from writes white as XYZ (1, 1, 1), and libtiff's own conversion to RGB
// reads it so.
constexpr std::array<double, 8> kEqualEnergyXyz = {1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0 / 3.0, 1.0 / 3.0};

// LogL and LogLuv pages through libtiff's float data format, Y or XYZ in
// linear light: the 8-bit rendering the RGBA road gets follows libtiff's own
// tone curve. XYZ's equal-energy white is brought to D65 as an EXR file's
// white is. Layouts the codec does not take go to the RGBA road, which
// refuses them with libtiff's reason.
DirectResult readLogLuv(TIFF* tif, const TiffMessages& messages, int width, int height, std::uint16_t photometric,
                        std::uint16_t samplesPerPixel, std::uint16_t planarConfig, runtime::EvalContext* ctx,
                        DecodeTarget& target) {
  std::uint16_t compression = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const std::uint16_t colours = photometric == PHOTOMETRIC_LOGL ? 1 : 3;
  if ((compression != COMPRESSION_SGILOG && compression != COMPRESSION_SGILOG24) || samplesPerPixel != colours ||
      planarConfig != PLANARCONFIG_CONTIG || !TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT)) {
    return {};
  }
  ChromaticityTransform xyz;
  if (colours == 3) {
    makeChromaticityTransform(kEqualEnergyXyz, xyz);
    if (xyz.transform == nullptr) return noInternalProfile();
  }
  const auto w = static_cast<std::size_t>(width);
  target.start(width, height);
  const DirectOutcome read = readSampleBands<float>(
      tif, messages, width, height, colours, ctx,
      [&](int rowBegin, int rowEnd, const float* rows) {
        target.writeRows(ctx, rowBegin, rowEnd, [&](int y, float* row, RowScratch& scratch) {
          const float* s = rows + static_cast<std::size_t>(y - rowBegin) * w * colours;
          for (std::size_t x = 0; x < w; ++x, s += colours) {
            float* d = row + x * kChannels;
            d[0] = s[0];
            d[1] = colours == 1 ? s[0] : s[1];
            d[2] = colours == 1 ? s[0] : s[2];
            d[3] = 1.0f;
          }
          applyIccTransformToRow(row, width, xyz.transform, scratch.floats);
        });
      },
      &target);
  if (read == DirectOutcome::Image && cancelled(ctx)) return outcome(DirectOutcome::Cancelled);
  return outcome(read);
}

DirectResult readSupportedTiff(TIFF* tif, const TiffMessages& messages, int width, int height,
                               runtime::EvalContext* ctx, DecodeTarget& target) {
  std::uint16_t bitsPerSample = 0;
  std::uint16_t samplesPerPixel = 0;
  std::uint16_t planarConfig = 0;
  std::uint16_t sampleFormat = 0;
  std::uint16_t photometric = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planarConfig);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return {};
  if (isLogLuv(photometric)) {
    return readLogLuv(tif, messages, width, height, photometric, samplesPerPixel, planarConfig, ctx, target);
  }
  if ((bitsPerSample != 8 && bitsPerSample != 16) || sampleFormat != SAMPLEFORMAT_UINT ||
      (planarConfig != PLANARCONFIG_CONTIG && planarConfig != PLANARCONFIG_SEPARATE)) {
    return {};
  }
  std::optional<DirectLayout> layout = directLayout(photometric, samplesPerPixel);
  if (!layout) return {};
  // Separate planes are read here where their colour goes through a profile
  // the RGBA road cannot apply at their precision: CMYK's always (that road
  // would mix the inks without it), an RGB profile on RGB. The RGBA road
  // reads the others.
  if (planarConfig == PLANARCONFIG_SEPARATE && layout->model != ColourModel::Cmyk &&
      !(layout->model == ColourModel::Rgb && hasRgbProfile(tif))) {
    return {};
  }
  std::uint16_t extraCount = 0;
  std::uint16_t* extraTypes = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) || extraTypes == nullptr) extraCount = 0;
  bool associatedAlpha = false;
  if (layout->model == ColourModel::Cmyk && samplesPerPixel > 4) {
    // Samples beyond the four inks are taken when the ExtraSamples tag names
    // each of them: the first one named alpha is the alpha, the others are
    // ignored. A page whose tag names fewer has more inks than CMYK, one
    // whose tag names more is not CMYK either: both stay on the RGBA road.
    if (extraCount != samplesPerPixel - 4) return {};
    for (std::size_t e = 0; e < extraCount && !layout->alpha; ++e) {
      if (!isAlphaType(extraTypes[e])) continue;
      layout->alpha = true;
      layout->alphaSample = 4 + e;
      associatedAlpha = extraTypes[e] == EXTRASAMPLE_ASSOCALPHA;
    }
  } else if (layout->alpha) {
    associatedAlpha = extraCount >= 1 && extraTypes[0] == EXTRASAMPLE_ASSOCALPHA;
  }
  if (bitsPerSample == 8) {
    return readDirect<std::uint8_t>(tif, messages, width, height, *layout, samplesPerPixel, associatedAlpha, ctx,
                                    target);
  }
  return readDirect<std::uint16_t>(tif, messages, width, height, *layout, samplesPerPixel, associatedAlpha, ctx,
                                   target);
}

// Both roads allocate one tile whole, sized by the header's tile size alone,
// which a few bytes of a file can set to the pixel limit for an image of a
// single pixel. A tile may cover the image (each side rounded up to the steps
// of 16 the format sets for tiles) or a megapixel (the pixel limit when that
// is smaller), whichever is larger. Pages in strips have no tile.
bool tileFitsImage(TIFF* tif, std::uint32_t width, std::uint32_t height) {
  if (!TIFFIsTiled(tif)) return true;
  std::uint32_t tileWidth = 0;
  std::uint32_t tileLength = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
  const auto roundUp = [](std::uint64_t v) { return (v + 15) / 16 * 16; };
  const std::uint64_t cover = roundUp(width) * roundUp(height);
  const std::uint64_t allowed = std::max(cover, std::min<std::uint64_t>(std::uint64_t{1} << 20, decodePixelLimit()));
  return std::uint64_t{tileWidth} * tileLength <= allowed;
}

std::string readFailure(const std::string& path, const std::string& messages) {
  return withMessages(core::localizedMessage("TIFF konnte nicht gelesen werden: ", "Failed to read TIFF: ") + path,
                      messages);
}

// The reason an uncompressed strip or tile is refused for: what it holds
// and what it needs.
std::string shortfallReason(bool tile, std::uint64_t index, std::uint64_t holds, std::uint64_t needs) {
  const std::string i = std::to_string(index);
  const std::string held = std::to_string(holds);
  const std::string needed = std::to_string(needs);
  if (tile) {
    return core::localizedMessage("Kachel " + i + " enthält " + held + " Bytes, sie braucht " + needed,
                                  "tile " + i + " holds " + held + " bytes, it needs " + needed);
  }
  return core::localizedMessage("Streifen " + i + " enthält " + held + " Bytes, seine Zeilen brauchen " + needed,
                                "strip " + i + " holds " + held + " bytes, its rows need " + needed);
}

// What the strips or tiles of an uncompressed page hold short of what their
// rows need, as the refusal's reason; empty when each holds enough. libtiff
// reads such strips on past their byte counts into whatever follows them on
// some roads, or fills the rest with zeros, and a layout it made up has
// strips of no bytes.
std::string uncompressedShortfall(TIFF* tif, std::uint32_t width, std::uint32_t height) {
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint16_t planarConfig = PLANARCONFIG_CONTIG;
  std::uint16_t samplesPerPixel = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planarConfig);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
  if (compression != COMPRESSION_NONE) return {};
  const bool tiled = TIFFIsTiled(tif) != 0;
  const std::uint64_t planes = planarConfig == PLANARCONFIG_SEPARATE ? samplesPerPixel : 1;
  const std::uint64_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  // Rows of a strip or tile, and how many a plane has; a tile's width is in
  // its size.
  std::uint32_t rows = 0;
  std::uint64_t perPlane = 0;
  if (tiled) {
    std::uint32_t tileWidth = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &rows);
    if (tileWidth == 0 || rows == 0) return {};
    perPlane = (width + std::uint64_t{tileWidth} - 1) / tileWidth * ((height + std::uint64_t{rows} - 1) / rows);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    rows = std::clamp<std::uint32_t>(rows, 1, height);
    perPlane = (height + std::uint64_t{rows} - 1) / rows;
  }
  // A chunk past the ones the page has holds nothing.
  for (std::uint64_t i = 0; i < planes * perPlane && i <= count; ++i) {
    const std::uint64_t holds = i < count ? TIFFGetStrileByteCount(tif, static_cast<std::uint32_t>(i)) : 0;
    const std::uint64_t first = i % perPlane * rows;
    const std::uint64_t needs =
        tiled ? TIFFTileSize64(tif) : TIFFVStripSize64(tif, static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, height - first)));
    if (holds < needs) return shortfallReason(tiled, i, holds, needs);
  }
  return {};
}

std::string joined(std::string text, const std::string& more) {
  if (!text.empty() && !more.empty()) text += "; ";
  return text + more;
}

// libjpeg's reason for the first JPEG strip or tile of the page, in the order
// of their numbers, whose entropy data is damaged, empty when none is.
// libtiff's JPEG codec hands libjpeg a whole strip or tile in memory, on
// which libjpeg-turbo decodes the Huffman codes of sequential scans on a fast
// path that takes a code no table has for a zero and warns about nothing, so
// the picture came out otherwise without a word. Each chunk is therefore read
// once more from the file, with the page's tables, only as far as its
// coefficients and through small pieces (checkJpegEntropyData), before
// libtiff decodes the page; the chunks are spread over the context's
// workers. A chunk libtiff would not decode as it stands (not wholly in the
// file, larger than it may allocate, a frame larger than libtiff decodes)
// or that libjpeg cannot read at all is left to libtiff, which says what is
// wrong when it gets there.
std::string damagedJpegChunk(TIFF* tif, const std::string& path, std::uint32_t width, std::uint32_t height,
                             runtime::EvalContext* ctx) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_JPEG) return {};
  const bool tiled = TIFFIsTiled(tif) != 0;
  std::uint32_t chunkWidth = width;
  std::uint32_t chunkRows = 0;
  if (tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &chunkWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &chunkRows);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &chunkRows);
    chunkRows = std::clamp<std::uint32_t>(chunkRows, 1, height);
  }
  if (chunkWidth == 0 || chunkRows == 0) return {};
  // Taken here: the pixel limit belongs to the calling thread.
  const auto largest = static_cast<std::uint64_t>(maxSingleTiffAllocation());
  // The tallest frame libtiff decodes for a chunk: the whole tile, or the
  // strip's rows of the page. A last strip may have a frame taller than the
  // rows left (a writer that kept the whole strip's height), which libtiff
  // decodes with a warning: such a frame is checked as far as its
  // coefficients (2 bytes each, at most 4 components at full resolution)
  // stay within the allocation limit.
  const std::uint64_t stripsPerPlane = (std::uint64_t{height} + chunkRows - 1) / chunkRows;
  const auto frameRows = [&](std::size_t i) -> std::uint32_t {
    if (tiled) return chunkRows;
    const std::uint64_t firstRow = i % stripsPerPlane * chunkRows;
    const std::uint64_t rows = std::min<std::uint64_t>(chunkRows, height - firstRow);
    if (firstRow + chunkRows < height) return static_cast<std::uint32_t>(rows);
    constexpr std::uint64_t kTallestJpegFrame = 65535;
    return static_cast<std::uint32_t>(
        std::max(rows, std::min(kTallestJpegFrame, largest / (8 * std::uint64_t{chunkWidth}))));
  };
  // Where the chunks lie, taken from libtiff here: the workers do not call
  // it. libtiff holds as much for them (it read the directory's arrays).
  const std::size_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  std::vector<std::uint64_t> offsets(count);
  std::vector<std::uint64_t> sizes(count);
  for (std::size_t i = 0; i < count; ++i) {
    offsets[i] = TIFFGetStrileOffset(tif, static_cast<std::uint32_t>(i));
    sizes[i] = TIFFGetStrileByteCount(tif, static_cast<std::uint32_t>(i));
  }
  std::vector<std::uint8_t> tables;
  std::uint32_t tableBytes = 0;
  void* tableData = nullptr;
  if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tableBytes, &tableData) && tableData != nullptr) {
    const auto* first = static_cast<const std::uint8_t*>(tableData);
    tables.assign(first, first + tableBytes);
  }
  std::mutex found;
  std::size_t firstDamaged = count;
  std::string reason;
  std::atomic<std::size_t> before{count};  // chunks after a damaged one need no look
  // One chunk a task, as far as the count of tasks goes.
  const std::size_t perTask = count / static_cast<std::size_t>(std::numeric_limits<int>::max()) + 1;
  const std::size_t tasks = (count + perTask - 1) / perTask;
  parallelRows(ctx, static_cast<int>(tasks), [&](int taskBegin, int taskEnd) {
    core::InputFile file(path);
    std::vector<std::uint8_t> bytes;
    std::string text;
    const std::size_t end = std::min(count, static_cast<std::size_t>(taskEnd) * perTask);
    for (std::size_t i = static_cast<std::size_t>(taskBegin) * perTask; i < end; ++i) {
      if (i >= before.load(std::memory_order_relaxed) || cancelled(ctx)) return;
      const std::uint64_t size = sizes[i];
      if (size == 0 || size > largest || offsets[i] > file.size() || size > file.size() - offsets[i]) continue;
      bytes.resize(static_cast<std::size_t>(size));
      if (file.readAt(offsets[i], bytes.data(), bytes.size()) != bytes.size()) continue;
      if (checkJpegEntropyData(tables.data(), tables.size(), bytes.data(), bytes.size(), chunkWidth, frameRows(i),
                               text) !=
          JpegEntropyData::Damaged) {
        continue;
      }
      const std::lock_guard<std::mutex> lock(found);
      if (i < firstDamaged) {
        firstDamaged = i;
        reason = text;
        before.store(i, std::memory_order_relaxed);
      }
      return;
    }
  });
  if (firstDamaged == count) return {};
  std::string message;
  appendMessage(message, "JPEGLib", reason.c_str());
  return message;
}

// libtiff checks an uncompressed tile it reads for its RGBA interface against
// the size of its read buffer, which it otherwise allocates in steps of
// 1 KiB: a tile of other size, of 16 × 16 palette indices say, would be
// refused. It is given a buffer of the tile's size instead, which `buffer`
// holds for as long as the handle reads.
void useTileSizedReadBuffer(TIFF* tif, std::vector<std::uint8_t>& buffer) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const tmsize_t size = TIFFIsTiled(tif) && compression == COMPRESSION_NONE ? TIFFTileSize(tif) : 0;
  if (size <= 0) return;
  buffer.resize(static_cast<std::size_t>(size));
  TIFFReadBufferSetup(tif, buffer.data(), size);
}

// libtiff's RGBA interface, asked for the page's own orientation so that it
// hands over the rows as stored and the caller turns the image only once. It
// stops at the first strip or tile it cannot decode: going on would leave
// that part of the picture blank. It goes on past one that did not decode as
// written, which fails the read when it is done. The page's profile converts
// the codes it hands over as on the direct road: a grey profile those of
// grey pages, an RGB profile those of RGB, YCbCr and palette pages. Kept out
// of its one caller: inlined there, GCC 12 makes its pixel loop some six
// instructions a pixel longer.
[[gnu::noinline]] bool readRgbaRoad(TIFF* tif, int width, int height, const std::string& path,
                                    const TiffMessages& messages, std::vector<std::uint8_t>& readBuffer,
                                    std::string& error, runtime::EvalContext* ctx, DecodeTarget& target) {
  if (cancelled(ctx)) return false;
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  std::vector<std::uint32_t> raster(w * h, 0u);
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT) orientation = ORIENTATION_TOPLEFT;
  useTileSizedReadBuffer(tif, readBuffer);
  if (!TIFFReadRGBAImageOriented(tif, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                 raster.data(), orientation, 1) ||
      messages.damagedData) {
    error = readFailure(path, messages.text);
    return false;
  }
  IccTransformOwner grey;
  ProfileHandle rgbProfile;
  TransformHandle rgb;
  std::uint16_t photometric = 0;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) greyProfileTransform(tif, grey);
  if (photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_YCBCR || photometric == PHOTOMETRIC_PALETTE) {
    const DirectResult prepared = rgbProfileTransform(tif, rgbProfile, rgb);
    if (prepared.outcome == DirectOutcome::Failed) {
      error = prepared.reason + ": " + path;
      return false;
    }
  }
  const bool codes = grey || rgb;
  const float* table = srgb8ToLinearTable();
  target.start(width, height);
  target.writeRows(
      ctx,
      [&](int y, float* row, RowScratch& scratch) {
        const std::uint32_t* from = raster.data() + static_cast<std::size_t>(y) * w;
        for (std::size_t x = 0; x < w; ++x) {
          const std::uint32_t p = from[x];
          const std::uint32_t alpha = TIFFGetA(p);
          const std::uint32_t colour[3] = {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)};
          const bool whole = alpha == 255 || alpha == 0;
          float* d = row + x * kChannels;
          for (std::size_t c = 0; c < 3; ++c) {
            // libtiff hands over colours multiplied by alpha; divide it out.
            const float code = static_cast<float>(colour[c]) / (whole ? 255.0f : static_cast<float>(alpha));
            d[c] = codes ? code : whole ? table[colour[c]] : srgbDecodeSigned(code);
          }
          d[3] = static_cast<float>(alpha) / 255.0f;
        }
        applyGreyIccTransformToRow(row, width, grey.transform(), scratch.floats);
        applyIccTransformToRow(row, width, rgb.get(), scratch.floats);
      },
      {{raster.data(), w * sizeof(std::uint32_t)}});
  return true;
}

// The file opened by libtiff with its messages going to `messages`; null when
// it cannot be.
TiffHandle openTiff(const std::string& path, TiffMessages& messages) {
  TiffHandle tif;
  core::InputFile file(path);
  TIFFOpenOptions* options = file.isOpen() ? TIFFOpenOptionsAlloc() : nullptr;
  if (options == nullptr) return tif;
  TIFFOpenOptionsSetErrorHandlerExtR(options, collectTiffError, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options, collectTiffWarning, &messages);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, maxSingleTiffAllocation());
  // libtiff reads the descriptor and closes it with the handle. "m": strips
  // are read into libtiff's buffer instead of mapping the whole file, whose
  // pages would otherwise stay resident next to the image.
  tif.reset(TIFFFdOpenExt(file.descriptor(), path.c_str(), "rm", options));
  if (tif) file.releaseDescriptor();
  TIFFOpenOptionsFree(options);
  return tif;
}

}  // namespace

bool isTiffFile(const std::string& path) {
  const std::vector<std::uint8_t> head = core::readInputFileHead(path, 4);
  if (head.size() != 4) return false;
  static constexpr unsigned char kLittle[4] = {0x49, 0x49, 0x2A, 0x00};
  static constexpr unsigned char kBig[4] = {0x4D, 0x4D, 0x00, 0x2A};
  return std::memcmp(head.data(), kLittle, 4) == 0 || std::memcmp(head.data(), kBig, 4) == 0;
}

bool decodeTiffFileInto(const std::string& path, std::string& error, runtime::EvalContext* ctx, int page,
                        DecodeTarget& target) {
  TiffMessages messages;
  // The read buffer the RGBA road may give libtiff outlives the handle.
  std::vector<std::uint8_t> readBuffer;
  TiffHandle tif = openTiff(path, messages);
  if (!tif) {
    error = withMessages(core::localizedMessage("TIFF konnte nicht geöffnet werden: ", "Failed to open TIFF: ") + path,
                         messages.text);
    return false;
  }
  // The open has read the first page's directory; what libtiff says of the
  // directory counts for the page it belongs to.
  const bool selected = page == 1 && TIFFCurrentDirectory(tif.get()) == 0;
  if (!selected) {
    messages.tagValueUnread = false;
    messages.stripLayoutGuessed = false;
  }
  if (page < 1 || (!selected && !TIFFSetDirectory(tif.get(), static_cast<tdir_t>(page - 1)))) {
    const std::string pageText = std::to_string(page);
    const std::string count = std::to_string(TIFFNumberOfDirectories(tif.get()));
    error = core::localizedMessage("TIFF-Seite " + pageText + " existiert nicht (Datei hat " + count + " Seite(n)): ",
                                   "TIFF page " + pageText + " does not exist (file has " + count + " page(s)): ") +
            path;
    return false;
  }
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height) ||
      width == 0 || height == 0 || width > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      height > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    error = core::localizedMessage("TIFF hat keine gültigen Bildmaße: ", "TIFF has no valid image dimensions: ") + path;
    return false;
  }
  if (!checkDecodePixelLimit(width, height, path, error)) return false;
  if (!tileFitsImage(tif.get(), width, height)) {
    error = core::localizedMessage("TIFF-Kachel ist größer als das Bild erlaubt: ",
                                   "TIFF tile is larger than the image allows: ") +
            path;
    return false;
  }
  // A tag's value lost to the file's end, a strip layout libtiff made up and
  // strips that hold less than their rows are refused before anything is
  // allocated for the page's pixels.
  if (messages.tagValueUnread || messages.stripLayoutGuessed) {
    error = readFailure(path, messages.text);
    return false;
  }
  if (const std::string shortfall = uncompressedShortfall(tif.get(), width, height); !shortfall.empty()) {
    error = readFailure(path, joined(messages.text, shortfall));
    return false;
  }

  // libtiff's RGBA interface takes signed samples for unsigned ones (-1 as
  // white next to 0 as black), and no mapping of signed codes to light is
  // the one a file means: such pages are refused on either road. LogL and
  // LogLuv pages name their log-encoded codes signed; their codec decodes them.
  std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  std::uint16_t photometric = 0;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  if (sampleFormat == SAMPLEFORMAT_INT && !isLogLuv(photometric)) {
    error = core::localizedMessage("TIFF mit vorzeichenbehafteten Ganzzahlwerten wird nicht unterstützt: ",
                                   "TIFF with signed integer samples is not supported: ") +
            path;
    return false;
  }

  // The page's tags are read; what libjpeg says from here on is about its
  // pixels.
  if (!readJpegTables(tif.get(), messages)) {
    error = readFailure(path, joined(messages.text, messages.tables));
    return false;
  }
  if (const std::string damaged = damagedJpegChunk(tif.get(), path, width, height, ctx); !damaged.empty()) {
    error = readFailure(path, joined(messages.text, damaged));
    return false;
  }
  if (cancelled(ctx)) return false;
  messages.reading = TiffMessages::Reading::Pixels;
  const DirectResult direct =
      readSupportedTiff(tif.get(), messages, static_cast<int>(width), static_cast<int>(height), ctx, target);
  switch (direct.outcome) {
    case DirectOutcome::Image:
      return true;
    case DirectOutcome::Failed:
      error = direct.reason + ": " + path;
      return false;
    case DirectOutcome::Unreadable:
      error = readFailure(path, messages.text);
      return false;
    case DirectOutcome::Cancelled:
      return false;
    case DirectOutcome::NotTaken:
      break;
  }
  return readRgbaRoad(tif.get(), static_cast<int>(width), static_cast<int>(height), path, messages, readBuffer, error,
                      ctx, target);
}

bool tiffTagValueLiesPastTheEnd(const std::string& path) {
  TiffMessages messages;
  const TiffHandle tif = openTiff(path, messages);
  if (!tif) return messages.tagValueUnread;
  // Directories still to read: the sub-directories and EXIF directories the
  // others name (true for EXIF), up to a number no camera file comes near.
  std::vector<std::pair<std::uint64_t, bool>> more;
  const auto noteNamed = [&] {
    std::uint16_t count = 0;
    std::uint64_t* offsets = nullptr;
    if (TIFFGetField(tif.get(), TIFFTAG_SUBIFD, &count, &offsets) && offsets != nullptr) {
      for (std::uint16_t i = 0; i < count; ++i) more.emplace_back(offsets[i], false);
    }
    std::uint64_t exif = 0;
    if (TIFFGetField(tif.get(), TIFFTAG_EXIFIFD, &exif) && exif != 0) more.emplace_back(exif, true);
  };
  constexpr std::size_t kMaxDirectories = 64;
  std::size_t read = 1;
  noteNamed();
  while (!messages.tagValueUnread && read < kMaxDirectories && TIFFReadDirectory(tif.get())) {
    ++read;
    noteNamed();
  }
  for (std::size_t i = 0; i < more.size() && !messages.tagValueUnread && read < kMaxDirectories; ++i, ++read) {
    const auto [offset, exif] = more[i];
    if (exif) {
      TIFFReadEXIFDirectory(tif.get(), offset);
    } else if (TIFFSetSubDirectory(tif.get(), offset)) {
      noteNamed();
    }
  }
  return messages.tagValueUnread;
}

std::optional<DecodedImage> decodeTiffFileToLinear(const std::string& path, std::string& error,
                                                   runtime::EvalContext* ctx, int page) {
  return decodeIntoImage([&](DecodeTarget& target) { return decodeTiffFileInto(path, error, ctx, page, target); });
}

}  // namespace velto::nodes::detail
