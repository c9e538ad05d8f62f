#include "nodes/io/image_decode.h"

#include <stb_image.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/input_file.h"
#include "core/messages.h"
#include "core/paths.h"
#include "nodes/io/decode_target.h"
#include "nodes/io/exr_reader.h"
#include "nodes/io/icc_extract.h"
#include "nodes/io/jpeg_reader.h"
#include "nodes/io/pdf_render.h"
#include "nodes/io/png_checksums.h"
#include "nodes/io/psd_reader.h"
#include "nodes/io/raw_develop.h"
#include "nodes/io/decode_header_check.h"
#include "nodes/io/system_image_decode.h"
#include "nodes/io/tiff_reader.h"
#include "nodes/io/webp_reader.h"

namespace velto::nodes::detail {
namespace {

constexpr std::size_t kChannels = 4;

struct StbFree {
  void operator()(void* data) const { stbi_image_free(data); }
};

// Whether the last load through loadStbFile on this thread was refused for
// reading past the end of its file; stb_image keeps its own failure reason
// per thread in the same way.
thread_local bool stbReadPastEnd = false;

std::string stbFailureReason() {
  if (stbReadPastEnd) return "corrupt";
  const char* reason = stbi_failure_reason();
  return reason != nullptr ? std::string(reason) : std::string();
}

// The reason a palette file is refused for, in the message's language.
std::string paletteFaultReason(StbPaletteFault fault) {
  if (fault == StbPaletteFault::CorePaletteReadShort) {
    return core::localizedMessage("Palette der OS/2-Bitmap nicht vollständig lesbar",
                                  "OS/2 bitmap palette not readable in full");
  }
  return core::localizedMessage("Palettenindex jenseits der Palette", "palette index beyond the palette");
}

std::string stbFailureText(const std::string& path, const std::string& libraryReason) {
  const std::string reason = core::libraryTextLine(libraryReason);
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec) && !ec;
  std::string text;
  if (!exists) {
    text = core::localizedMessage("Datei konnte nicht geladen werden: ", "Failed to load file: ");
  } else if (isKnownInputExtension(std::filesystem::path(path).extension().string())) {
    text = core::localizedMessage("Datei nicht dekodierbar: ", "File not decodable: ");
  } else {
    text = core::localizedMessage("Datei konnte nicht geladen werden (unbekanntes Format): ",
                                  "Failed to load file (unknown format): ");
  }
  text += path;
  if (!reason.empty()) text += " (" + reason + ")";
  return text;
}

// stb_image reads a file through three calls; these are the ones it uses for
// a file it opens itself, with one thing more: they note a read past the end
// of the file, which the packaged stb_image does not always check. Its reads
// straight into the image (the samples of PNM files, uncompressed TGA files
// and flat Radiance data) left what the memory held where a file was shorter
// than its header said, different from one decode to the next; its own
// buffer, which its first read fills, reads as zeros once a refill finds
// nothing more, so a cut BMP, GIF or run-length TGA came back with the rest
// of its rows wrong. A short read into the image, or a refill that gets no
// byte at all, is such a read; a short refill is only the end of the file.
struct StbFileReads {
  std::FILE* file = nullptr;
  const char* ownBuffer = nullptr;
  bool pastEnd = false;
};

int stbFileRead(void* user, char* data, int size) {
  auto& reads = *static_cast<StbFileReads*>(user);
  if (reads.ownBuffer == nullptr) reads.ownBuffer = data;
  const auto got = static_cast<int>(std::fread(data, 1, static_cast<std::size_t>(size), reads.file));
  if (data == reads.ownBuffer ? got == 0 : got < size) reads.pastEnd = true;
  return got;
}

void stbFileSkip(void* user, int n) {
  std::FILE* file = static_cast<StbFileReads*>(user)->file;
  std::fseek(file, n, SEEK_CUR);
  // A byte read and put back clears the end-of-file mark a seek left behind.
  const int c = std::fgetc(file);
  if (c != EOF) std::ungetc(c, file);
}

int stbFileEof(void* user) {
  std::FILE* file = static_cast<StbFileReads*>(user)->file;
  return std::feof(file) != 0 || std::ferror(file) != 0 ? 1 : 0;
}

// stb_image's load of `path` (kFromCallbacks, with kFromPath where the file
// cannot be opened, so that stb_image names the failure); a file it read
// past the end of is refused (null, and stbFailureReason gives "corrupt").
template <class T, T* (*kFromCallbacks)(const stbi_io_callbacks*, void*, int*, int*, int*, int),
          T* (*kFromPath)(const char*, int*, int*, int*, int)>
T* loadStbFile(const char* path, int* width, int* height, int* channelsInFile, int channels) {
  stbReadPastEnd = false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "rb"), &std::fclose);
  if (!file) return kFromPath(path, width, height, channelsInFile, channels);
  static constexpr stbi_io_callbacks kCalls{stbFileRead, stbFileSkip, stbFileEof};
  StbFileReads reads{file.get()};
  T* data = kFromCallbacks(&kCalls, &reads, width, height, channelsInFile, channels);
  if (data != nullptr && reads.pastEnd) {
    stbi_image_free(data);
    stbReadPastEnd = true;
    return nullptr;
  }
  return data;
}

constexpr auto stbLoad8 = loadStbFile<stbi_uc, stbi_load_from_callbacks, stbi_load>;
constexpr auto stbLoad16 = loadStbFile<stbi_us, stbi_load_16_from_callbacks, stbi_load_16>;
constexpr auto stbLoadFloat = loadStbFile<float, stbi_loadf_from_callbacks, stbi_loadf>;

// 16-bit samples as RGBA. The stb_image build we link widens 16-bit PNM
// (PGM, PPM) samples to four channels with its 8-bit routine and hands back a
// buffer half the size the caller reads, and it leaves those samples in the
// file's big-endian byte order. So PNM files are loaded with their own channel
// count, put into host order and widened here as stb_image widens everything
// else: grey to R = G = B, opaque alpha where the file has none.
std::uint16_t* stbLoadRgba16(const char* path, int* width, int* height, int* channelsInFile, int) {
  const std::vector<std::uint8_t> magic = core::readInputFileHead(path, 2);
  if (magic.size() != 2 || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6')) {
    return stbLoad16(path, width, height, channelsInFile, 4);
  }

  std::unique_ptr<std::uint16_t, StbFree> samples(stbLoad16(path, width, height, channelsInFile, 0));
  const int n = *channelsInFile;
  if (!samples || (n != 1 && n != 3)) return nullptr;
  const std::size_t pixels = static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height);
  // Released by StbFree like every stb_image buffer, so allocated as stb_image does.
  auto* rgba = static_cast<std::uint16_t*>(std::malloc(pixels * kChannels * sizeof(std::uint16_t)));
  if (rgba == nullptr) throw std::bad_alloc();
  const auto* from = reinterpret_cast<const std::uint8_t*>(samples.get());
  const auto sample = [&from](int k) {
    return static_cast<std::uint16_t>((from[2 * k] << 8) | from[2 * k + 1]);
  };
  for (std::size_t i = 0; i < pixels; ++i, from += 2 * n) {
    std::uint16_t* to = rgba + i * kChannels;
    to[0] = sample(0);
    to[1] = sample(n == 3 ? 1 : 0);
    to[2] = sample(n == 3 ? 2 : 0);
    to[3] = 65535;
  }
  return rgba;
}

// What the samples a loader hands back hold.
enum class LoadedSamples { Rgb, Grey, Cmyk };

// Whether an embedded profile of `space` describes samples of `kind`: an RGB
// profile is taken for any samples, as it always was; a grey one only for
// grey samples and a CMYK one only for inks.
bool profileFits(EmbeddedProfileSpace space, LoadedSamples kind) {
  switch (space) {
    case EmbeddedProfileSpace::Rgb: return true;
    case EmbeddedProfileSpace::Grey: return kind == LoadedSamples::Grey;
    case EmbeddedProfileSpace::Cmyk: return kind == LoadedSamples::Cmyk;
    default: return false;
  }
}

// 8- or 16-bit samples through a loader, then row by row into the target;
// the loader's buffer goes back to the system as the rows are done. The
// embedded profile is read first: load(path, &width, &height, &kind,
// keepCmyk) hands back RGBA samples (stb_image's buffer) and says what they
// hold; keepCmyk asks a CMYK file for its inks, which only a CMYK profile can
// convert. A profile that does not describe the samples is left aside.
// stb_image reads past a PNG's checksums: for a PNG they are checked while it
// decodes, and a file that fails them is refused; so is one whose pixels
// name a palette entry past the last (`indexedRows`, the rows to check), for
// which stb_image takes memory it never set. False with `error` set when the
// file is refused.
template <class T, class Load>
bool decodeIntegerWithStb(const std::string& path, runtime::EvalContext* ctx, Load load,
                          const std::optional<PngIndexedRows>& indexedRows, std::string& error, DecodeTarget& target) {
  IccTransformOwner profile;
  profile.buildFromEmbedded(extractEmbeddedIccProfile(path));
  int width = 0;
  int height = 0;
  LoadedSamples kind = LoadedSamples::Rgb;
  std::unique_ptr<T, StbFree> data;
  std::string loadFailure;  // stb_image keeps its reason on the thread that loaded
  const auto loadFile = [&] {
    data.reset(load(path.c_str(), &width, &height, &kind, profile.space() == EmbeddedProfileSpace::Cmyk));
    if (!data) loadFailure = stbFailureReason();
  };
  PngImageDataCheck png;
  if (isPngFile(path)) {
    target.runTogether(ctx, [&] { png = checkPngImageData(path, indexedRows); }, loadFile);
  } else {
    loadFile();
  }
  if (png.checksumFault) {
    error = stbFailureText(path, *png.checksumFault);
    return false;
  }
  if (!data) {
    error = stbFailureText(path, loadFailure);
    return false;
  }
  if (png.indexBeyondPalette) {
    error = stbFailureText(path, paletteFaultReason(StbPaletteFault::IndexBeyondPalette));
    return false;
  }
  if (!profileFits(profile.space(), kind)) profile.reset();
  target.start(width, height);
  const std::size_t rowSamples = static_cast<std::size_t>(width) * kChannels;
  target.writeRows(
      ctx,
      [&](int y, float* row, RowScratch& scratch) {
        if constexpr (sizeof(T) == 1) {
          linearizeRgba8Row(data.get() + static_cast<std::size_t>(y) * rowSamples, width, profile, row, scratch.floats);
        } else {
          linearizeRgba16Row(data.get() + static_cast<std::size_t>(y) * rowSamples, width, profile, row,
                             scratch.floats);
        }
      },
      {{data.get(), rowSamples * sizeof(T)}});
  return true;
}

// stb_image's loaders in the form above: grey files (one or two channels)
// give grey samples.
template <class T, T* (*kLoad)(const char*, int*, int*, int*, int)>
T* loadWithStb(const char* path, int* width, int* height, LoadedSamples* kind, bool) {
  int channelsInFile = 0;
  T* data = kLoad(path, width, height, &channelsInFile, 4);
  *kind = channelsInFile <= 2 ? LoadedSamples::Grey : LoadedSamples::Rgb;
  return data;
}

// A JPEG file through libjpeg-turbo on the road of 8-bit files above (the
// embedded profile, then each row linearised), its rows linearised a band at
// a time as the reader makes them: no buffer of the whole image's pixels is
// held, and the rows are linearised while they are in the cache.
bool decodeJpegRows(const std::string& path, runtime::EvalContext* ctx, std::string& reason, DecodeTarget& target) {
  IccTransformOwner profile;
  profile.buildFromEmbedded(extractEmbeddedIccProfile(path));
  int width = 0;
  JpegRowHandlers handlers;
  handlers.start = [&](int w, int h, JpegSamples samples) {
    const LoadedSamples kind = samples == JpegSamples::Grey   ? LoadedSamples::Grey
                               : samples == JpegSamples::Cmyk ? LoadedSamples::Cmyk
                                                              : LoadedSamples::Rgb;
    if (!profileFits(profile.space(), kind)) profile.reset();
    width = w;
    target.start(w, h);
  };
  handlers.rows = [&](int rowBegin, int rowEnd, const std::uint8_t* rgba, std::size_t rowBytes) {
    target.writeRows(ctx, rowBegin, rowEnd, [&](int y, float* row, RowScratch& scratch) {
      linearizeRgba8Row(rgba + static_cast<std::size_t>(y - rowBegin) * rowBytes, width, profile, row,
                        scratch.floats);
    });
  };
  return readJpegRgba8Rows(path, reason, profile.space() == EmbeddedProfileSpace::Cmyk, handlers);
}

// stb_image: Radiance HDR as linear floats, 16-bit files at full precision,
// everything else as 8-bit sRGB with an embedded PNG or JPEG profile (RGB,
// grey or CMYK) honoured. False with `error` set when stb_image cannot read
// the file, or when the file is too large, holds less than its header says
// its pixels need or would stall stb_image, has PNM header numbers it cannot
// hold, has pixels naming palette entries stb_image does not hold, is a PNG
// file whose checksums do not match or is a JPEG file libjpeg-turbo cannot
// decode.
bool decodeWithStbUnchecked(const std::string& path, runtime::EvalContext* ctx, std::string& error,
                            DecodeTarget& target) {
  int width = 0;
  int height = 0;
  int channelsInFile = 0;
  // JPEG files go to libjpeg-turbo, before stb_image reads even their
  // header: its Huffman table set-up writes out of bounds on damaged files.
  if (isJpegFile(path)) {
    if (readJpegSize(path, width, height) && !checkDecodePixelLimit(width, height, path, error)) return false;
    std::string reason;
    const bool decoded = decodeJpegRows(path, ctx, reason, target);
    if (!decoded) error = stbFailureText(path, reason);
    return decoded;
  }
  if (!pnmHeaderNumbersFit(path)) {
    error = stbFailureText(path, "corrupt");
    return false;
  }
  // Checked before stb_image allocates the picture its header claims.
  const StbPictureHeader header = readStbPictureHeader(path);
  const bool sized = stbi_info(path.c_str(), &width, &height, &channelsInFile) != 0;
  const StbPictureHeader::Size size = header.size.value_or(StbPictureHeader::Size{width, height});
  if ((sized || header.size) && !checkDecodePixelLimit(size.width, size.height, path, error)) return false;
  if (header.shortfall) {
    // A PNG's checksums go first, as they do when stb_image decodes it.
    const std::optional<std::string> checksumFault = isPngFile(path) ? findPngChecksumFault(path) : std::nullopt;
    error = stbFailureText(path, checksumFault.value_or(*header.shortfall));
    return false;
  }
  if (header.paletteFault) {
    error = stbFailureText(path, paletteFaultReason(*header.paletteFault));
    return false;
  }

  if (stbi_is_hdr(path.c_str()) != 0) {
    std::unique_ptr<float, StbFree> data(stbLoadFloat(path.c_str(), &width, &height, &channelsInFile, 4));
    if (!data) {
      error = stbFailureText(path, stbFailureReason());
      return false;
    }
    target.start(width, height);
    const std::size_t rowSamples = static_cast<std::size_t>(width) * kChannels;
    target.writeRows(
        ctx,
        [&](int y, float* row) {
          std::memcpy(row, data.get() + static_cast<std::size_t>(y) * rowSamples, rowSamples * sizeof(float));
        },
        {{data.get(), rowSamples * sizeof(float)}});
    return true;
  }

  if (stbi_is_16_bit(path.c_str()) != 0) {
    return decodeIntegerWithStb<std::uint16_t>(path, ctx, loadWithStb<std::uint16_t, stbLoadRgba16>,
                                               header.pngIndexedRows, error, target);
  }
  return decodeIntegerWithStb<std::uint8_t>(path, ctx, loadWithStb<stbi_uc, stbLoad8>, header.pngIndexedRows, error,
                                            target);
}

// stb_image hands back headers with a zero side (a Radiance "+X 0", a PNM
// of width 0) as images without pixels; those are damaged files, not images.
bool decodeWithStb(const std::string& path, runtime::EvalContext* ctx, std::string& error, DecodeTarget& target) {
  const bool decoded = decodeWithStbUnchecked(path, ctx, error, target);
  if (decoded && (target.width() < 1 || target.height() < 1)) {
    error = stbFailureText(path, "corrupt");
    return false;
  }
  return decoded;
}

// Steps 2 to 8 of the dispatch: the reader chosen by the file's first bytes.
bool decodeByContent(const std::string& path, std::string& error, runtime::EvalContext* ctx,
                     const DecodeOptions& options, DecodeTarget& target) {
  if (isTiffFile(path)) return decodeTiffFileInto(path, error, ctx, options.tiffPage, target);
  if (isExrFile(path)) return decodeExrFileInto(path, error, ctx, target);
  if (isWebpFile(path)) return decodeWebpFileInto(path, error, ctx, target);
  switch (detectHeifKind(readFileHead(path))) {
    case 1:
      return decodeViaImageIoInto(path, error, ctx, options.applyExifOrientation, "HEIC/HEIF", "HEIC/HEIF", target);
    case 2:
      return decodeViaImageIoInto(path, error, ctx, options.applyExifOrientation, "AVIF", "AVIF", target);
    default:
      break;
  }
  if (isPdfFile(path)) {
    return decodePdfPageInto(path, 1, 300.0, true, true, error, ctx, nullptr, nullptr, nullptr, target);
  }
  // A document the PSD reader found damaged is refused with its reason: a
  // second reader would only make a picture of what is left. Kinds it leaves
  // to others (other colour modes and depths, ZIP data) go on to stb_image.
  if (isPsdFile(path)) {
    std::string psdError;
    if (decodePsdFileInto(path, psdError, ctx, target)) return true;
    if (!psdError.empty()) {
      error = psdError;
      return false;
    }
  }
  return decodeWithStb(path, ctx, error, target);
}

// Camera RAW files by extension, every other file by its content.
bool decodeInto(const std::string& path, std::string& error, runtime::EvalContext* ctx, const DecodeOptions& options,
                DecodeTarget& target) {
  // The readers below, and the libraries some of them give the path to, open
  // it again and again: a FIFO, device or folder must not get that far.
  if (core::InputFile(path).error() == core::InputFileError::NotRegularFile) {
    error = core::localizedMessage("Datei konnte nicht geladen werden: ", "Failed to load file: ") + path;
    return false;
  }
  if (isRawFileExtension(path)) return developRawFileInto(path, RawDevelopParams{}, nullptr, error, ctx, target);
  return decodeByContent(path, error, ctx, options, target);
}

// The EXIF orientation the dispatch turns a decoded image by: 1 (as stored)
// for RAW files, which their development turns, and when not asked for.
int orientationToApply(const std::string& path, const DecodeOptions& options) {
  if (!options.applyExifOrientation || isRawFileExtension(path)) return 1;
  return readExifOrientationFromFile(path).value_or(1);
}

// Runs a decode with the limit of `options` installed; every failure,
// running out of memory included, becomes a text in `error`.
template <class Decode>
auto guardedDecode(const std::string& path, std::string& error, const DecodeOptions& options, Decode&& decode)
    -> decltype(decode()) {
  const ScopedDecodePixelLimit limit(options.maxPixels);
  try {
    return decode();
  } catch (const std::bad_alloc&) {
    error = decodeOutOfMemoryMessage(path);
  } catch (const std::length_error&) {
    error = decodeOutOfMemoryMessage(path);
  } catch (const std::exception& e) {
    error = core::localizedMessage("Datei nicht dekodierbar: ", "File not decodable: ") + path + " (" + core::libraryTextLine(e.what()) + ")";
  } catch (...) {
    error = core::localizedMessage("Datei nicht dekodierbar: ", "File not decodable: ") + path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DecodedImage> decodeImageFileToLinear(const std::string& path, std::string& error,
                                                    runtime::EvalContext* ctx, DecodeOptions options) {
  return guardedDecode(path, error, options, [&]() -> std::optional<DecodedImage> {
    // Read before the decode, while the file's bytes are all the memory it takes.
    const int orientation = orientationToApply(path, options);
    std::optional<DecodedImage> image =
        decodeIntoImage([&](DecodeTarget& target) { return decodeInto(path, error, ctx, options, target); });
    if (!image) return std::nullopt;
    if (orientation != 1) image = applyExifOrientation(std::move(*image), orientation);
    return image;
  });
}

std::optional<core::ImageBuffer> decodeImageFileToTiles(const std::string& path, std::string& error,
                                                        runtime::EvalContext* ctx, core::BufferPool& pool,
                                                        DecodeOptions options) {
  return guardedDecode(path, error, options, [&]() -> std::optional<core::ImageBuffer> {
    core::ImageBuffer image;
    DecodeTarget target(image, pool, orientationToApply(path, options), options.parallelFor);
    if (!decodeInto(path, error, ctx, options, target)) return std::nullopt;
    target.finish();
    return image;
  });
}

RowDecode decodeImageFileToRows(const std::string& path, std::string& error, runtime::EvalContext* ctx,
                                const DecodedRowSink& sink, DecodeOptions options) {
  const std::optional<RowDecode> done = guardedDecode(path, error, options, [&]() -> std::optional<RowDecode> {
    if (orientationToApply(path, options) != 1) return RowDecode::NeedsTurning;
    DecodeTarget target(sink, options.parallelFor);
    if (!decodeInto(path, error, ctx, options, target)) return std::nullopt;
    target.finish();
    return RowDecode::Done;
  });
  return done.value_or(RowDecode::Failed);
}

bool isKnownInputExtension(std::string_view extension) {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  if (extension.empty()) return false;
  const std::string lower = core::lowerAscii(extension);
  for (const InputFileType& type : kInputFileTypes) {
    if (type.extension == lower) return true;
  }
  return false;
}

std::vector<std::string> imageFileFilters() {
  std::vector<std::string_view> groups;
  std::vector<std::string> patterns;
  for (const InputFileType& type : kInputFileTypes) {
    std::size_t g = 0;
    while (g < groups.size() && groups[g] != type.group) ++g;
    if (g == groups.size()) {
      groups.push_back(type.group);
      patterns.emplace_back();
    }
    if (!patterns[g].empty()) patterns[g] += ' ';
    patterns[g] += "*.";
    patterns[g] += type.extension;
  }
  std::vector<std::string> filters;
  for (std::size_t g = 0; g < groups.size(); ++g) filters.push_back(std::string(groups[g]) + " (" + patterns[g] + ")");
  return filters;
}

}  // namespace velto::nodes::detail
