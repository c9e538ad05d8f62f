// Camera RAW files developed by LibRaw into 16-bit linear RGB, then turned
// into linear sRGB floats here.
#include "nodes/io/raw_develop.h"

#include <libraw/libraw.h>
#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>

#include "core/input_file.h"
#include "core/messages.h"
#include "nodes/io/decode_target.h"
#include "nodes/io/raw_develop_rows.h"
#include "nodes/io/tiff_reader.h"

namespace velto::nodes::detail {
namespace {

constexpr const char* kRawExtensions[] = {".cr2", ".cr3", ".nef", ".arw", ".raf", ".orf",
                                          ".rw2", ".dng", ".pef", ".srw", ".3fr", ".iiq"};

struct MemImageDeleter {
  void operator()(libraw_processed_image_t* image) const { LibRaw::dcraw_clear_mem(image); }
};

// The first damage LibRaw's decoders report in the data they read: the file
// ending inside it (LibRaw then gives up with an I/O error) or values no
// intact file holds, after which most decoders go on and leave garbage or
// black where the data was. LibRaw reports only the first and prints it on
// stderr unless a handler takes it.
struct DataErrorReport {
  LibRaw_abstract_datastream* stream = nullptr;
  bool reported = false;
  bool endOfFile = false;
  INT64 offset = 0;
};

void noteDamage(DataErrorReport& report, bool endOfFile, INT64 offset) {
  if (report.reported) return;
  report.reported = true;
  report.endOfFile = endOfFile;
  report.offset = offset;
}

void noteDataError(void* data, const char*, const int offset) {
  auto& report = *static_cast<DataErrorReport*>(data);
  // LibRaw hands the position over as an int; the stream holds it whole.
  noteDamage(report, offset == -1, report.stream != nullptr ? report.stream->tell() : offset);
}

// A failure of a LibRaw stage: the damage reported there, else the code's
// text. A file LibRaw does not support keeps its own message.
std::string stageFailure(int code, const DataErrorReport& report, const std::string& path,
                         const std::string& prefix) {
  if (!report.reported || code == LIBRAW_FILE_UNSUPPORTED) return formatRawError(code, path, prefix);
  if (report.endOfFile) return prefix + path + " (Unexpected end of file)";
  char digits[24];
  const auto printed = std::to_chars(digits, digits + sizeof digits, report.offset);
  return prefix + path + " (Corrupted data at offset " + std::string(digits, printed.ptr) + ")";
}

// The file as LibRaw reads it, clearing the buffer the sensor data is
// unpacked into before the first sample goes there. LibRaw allocates that
// buffer without clearing it, and its decoders leave the parts damaged data
// never reaches (a compressed stream that ends or is no stream at all, often
// without a word) as they were: the development showed whatever the heap held
// there, pixels of a shot developed before among them, and came out otherwise
// each time. Unpacking allocates the buffer, then moves to the sensor data and
// only then lets its decoder read and write: that move is the first this
// stream sees with the buffer in place, and the whole block is cleared there.
class ClearingFileStream : public LibRaw_file_datastream {
 public:
  ClearingFileStream(const char* path, const LibRaw& processor)
      : LibRaw_file_datastream(path), processor_(processor) {}
  // While set, the next move with a new sensor buffer in place clears it.
  void setUnpacking(bool unpacking) { unpacking_ = unpacking; }
  // Checks the rows LibRaw's Sony ARW2 decoder reads, as that decoder
  // reports no damage and reads past its row for some. It reads each row
  // whole (`rowBytes`, the raw width) into a buffer one byte longer and
  // decodes it in blocks of 16 bytes: 32 bits (in the file's byte order) of
  // the block's maximum, minimum and the two places they stand, then 7-bit
  // differences for the other 14 places. A row the file ends inside keeps
  // what the buffer held before; a block whose two places are one (no encoder
  // writes that: its 15 differences do not fit; zeroed or damaged data does)
  // gets its last difference from the next block, at the row's end from the
  // unset extra byte and past the buffer. So the picture depended on the heap.
  // Such a row is noted as damage and the decoder stopped before it
  // decodes the row.
  void checkSonyArw2Rows(std::size_t rowBytes, bool bigEndian, DataErrorReport& report) {
    arw2RowBytes_ = rowBytes;
    arw2BigEndian_ = bigEndian;
    arw2Report_ = &report;
  }
  int read(void* ptr, size_t size, size_t count) override {
    const INT64 at = tell();
    const int got = LibRaw_file_datastream::read(ptr, size, count);
    if (!unpacking_ || arw2Report_ == nullptr || size != 1 || count != arw2RowBytes_) return got;
    auto* row = static_cast<unsigned char*>(ptr);
    const std::size_t whole = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (whole < count) {
      std::memset(row + whole, 0, count - whole);
      noteDamage(*arw2Report_, true, at);
      throw LIBRAW_EXCEPTION_IO_EOF;
    }
    // The blocks the decoder reads: they cover the columns 0, 2, ... 30, then
    // 1, 3, ... 31 of each 32, while the block's first column is below the
    // width less 30.
    for (std::size_t offset = 0, column = 0; column + 30 < count; offset += 16, column += column % 2 != 0 ? 31 : 1) {
      const unsigned char* b = row + offset;
      const std::uint32_t head =
          arw2BigEndian_ ? std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3]
                         : std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[1]} << 8 | b[0];
      if ((head >> 22 & 0xF) == (head >> 26 & 0xF)) {
        noteDamage(*arw2Report_, false, at + static_cast<INT64>(offset));
        throw LIBRAW_EXCEPTION_IO_CORRUPT;
      }
    }
    return got;
  }
  int seek(INT64 offset, int whence) override {
    void* buffer = processor_.imgdata.rawdata.raw_alloc;
    if (unpacking_ && buffer != nullptr && buffer != cleared_) {
      std::memset(buffer, 0, malloc_usable_size(buffer));
      cleared_ = buffer;
    }
    return LibRaw_file_datastream::seek(offset, whence);
  }

 private:
  const LibRaw& processor_;
  bool unpacking_ = false;
  const void* cleared_ = nullptr;
  std::size_t arw2RowBytes_ = 0;
  bool arw2BigEndian_ = false;
  DataErrorReport* arw2Report_ = nullptr;
};

// A processor whose decoders start from zeroed working state. LibRaw keeps
// that state (the bit readers' buffers, the Panasonic reader's block of file
// data, the JPEG and Sony decryption buffers) in a block its constructor
// allocates and only partly initialises; a decoder whose stream ends early
// goes on with the rest of that block as the heap held it, so a damaged file
// developed to other pixels, or failed, depending on what the process had
// freed before. The whole block is zeroed here, then given the initial values
// LibRaw's own init sets (some of them mark tables still to be computed).
class ZeroedStateLibRaw : public LibRaw {
 public:
  ZeroedStateLibRaw() : LibRaw(LIBRAW_OPTIONS_NONE) {
    std::memset(static_cast<void*>(tls), 0, sizeof(*tls));
    tls->init();
  }
  // The byte order the decoders read the sensor data in.
  bool bigEndianData() const { return libraw_internal_data.unpacker_data.order == 0x4d4d; }
};

float srgbDecodeUnit(float x) { return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f); }

// A component of the illuminant colour, clamped to [0, 255] (NaN counts as 0).
float illuminantComponent(double value) {
  if (!(value > 0.0)) return 0.0f;
  return static_cast<float>(std::min(value, 255.0));
}

bool develop(const std::string& path, const RawDevelopParams& params, RawDevelopMetadata* metadata,
             std::string& error, runtime::EvalContext* ctx, DecodeTarget& target) {
  // The stream outlives the processor, which only borrows it.
  std::unique_ptr<ClearingFileStream> stream;
  auto processor = std::make_unique<ZeroedStateLibRaw>();
  DataErrorReport damage;
  processor->set_dataerror_handler(noteDataError, &damage);

  // LibRaw reads the path itself; it gets one only when it names a regular
  // file (a FIFO would block its open for good).
  int code = LIBRAW_IO_ERROR;
  if (core::isReadableInputFile(path)) {
    stream = std::make_unique<ClearingFileStream>(path.c_str(), *processor);
    damage.stream = stream.get();
    code = stream->valid() != 0 ? processor->open_datastream(stream.get()) : LIBRAW_IO_ERROR;
  }
  // A tag value LibRaw would read from past the end of a TIFF-based file.
  if (code == LIBRAW_SUCCESS && !damage.reported && isTiffFile(path) && tiffTagValueLiesPastTheEnd(path)) {
    noteDamage(damage, true, 0);
  }
  if (code != LIBRAW_SUCCESS || damage.reported) {
    error = stageFailure(
        code, damage, path,
        core::localizedMessage("RAW-Datei konnte nicht geöffnet werden: ", "Failed to open RAW file: "));
    return false;
  }
  // The sensor data and the developed image are sized by the file's header.
  const libraw_image_sizes_t& sizes = processor->imgdata.sizes;
  if (!checkDecodePixelLimit(sizes.raw_width, sizes.raw_height, path, error) ||
      !checkDecodePixelLimit(sizes.width, sizes.height, path, error)) {
    return false;
  }
  libraw_decoder_info_t decoder{};
  if (processor->get_decoder_info(&decoder) == LIBRAW_SUCCESS && decoder.decoder_name != nullptr &&
      std::strcmp(decoder.decoder_name, "sony_arw2_load_raw()") == 0) {
    stream->checkSonyArw2Rows(sizes.raw_width, processor->bigEndianData(), damage);
  }
  stream->setUnpacking(true);
  code = processor->unpack();
  stream->setUnpacking(false);
  if (code != LIBRAW_SUCCESS || damage.reported) {
    error = stageFailure(
        code, damage, path,
        core::localizedMessage("RAW-Rohdaten konnten nicht entpackt werden: ", "Failed to unpack RAW sensor data: "));
    return false;
  }

  if (metadata != nullptr) {
    const std::string make = processor->imgdata.idata.make;
    const std::string model = processor->imgdata.idata.model;
    metadata->camera = make.empty() || model.empty() ? make + model : make + " " + model;
    metadata->iso = static_cast<double>(processor->imgdata.other.iso_speed);
    metadata->exposureTime = static_cast<double>(processor->imgdata.other.shutter);
  }

  libraw_output_params_t& out = processor->imgdata.params;
  out.no_auto_bright = 1;
  out.output_bps = 16;
  out.gamm[0] = 1.0;
  out.gamm[1] = 1.0;
  out.use_camera_matrix = 1;
  static constexpr int kQuality[] = {3, 4, 2, 0, 1};  // AHD, DCB, PPG, bilinear, VNG
  out.user_qual = params.demosaic >= 0 && params.demosaic <= 4 ? kQuality[params.demosaic] : 3;
  static constexpr int kHighlight[] = {0, 1, 2, 5};  // clip, unclip, blend, rebuild at level 5
  out.highlight = params.highlight >= 0 && params.highlight <= 3 ? kHighlight[params.highlight] : 0;
  out.output_color = params.outputColorSpace == 0 ? 4 : params.outputColorSpace == 1 ? 1 : 2;
  out.half_size = params.halfSize ? 1 : 0;
  if (params.whiteBalance == 1) {
    out.use_auto_wb = 1;
    out.use_camera_wb = 0;
  } else if (params.whiteBalance == 0) {
    out.use_auto_wb = 0;
    out.use_camera_wb = 1;
  } else {
    out.use_auto_wb = 0;
    out.use_camera_wb = 0;
    const std::array<float, 4> mul = manualWhiteBalanceMultipliers(params.kelvin, params.tint);
    std::copy(mul.begin(), mul.end(), out.user_mul);
  }

  code = processor->dcraw_process();
  if (code != LIBRAW_SUCCESS) {
    error = formatRawError(code, path,
                           core::localizedMessage("RAW-Verarbeitung fehlgeschlagen: ", "RAW processing failed: "));
    return false;
  }
  int makeCode = 0;
  std::unique_ptr<libraw_processed_image_t, MemImageDeleter> developed(processor->dcraw_make_mem_image(&makeCode));
  if (!developed) {
    error = core::localizedMessage("Verarbeitetes Bild konnte nicht erzeugt werden: ",
                                   "Failed to build the processed image: ") +
            path;
    return false;
  }
  const std::size_t width = developed->width;
  const std::size_t height = developed->height;
  if (developed->type != LIBRAW_IMAGE_BITMAP || developed->colors != 3 || developed->bits != 16 || width == 0 ||
      height == 0 || developed->data_size / 6 / width < height) {
    error = core::localizedMessage("Nicht unterstütztes Ausgabeformat dieser RAW-Datei (Farbkanäle/Bittiefe)",
                                   "Unsupported output format for this RAW file (color channels/bit depth)") +
            ": " + path;
    return false;
  }
  if (!checkDecodePixelLimit(static_cast<std::int64_t>(width), static_cast<std::int64_t>(height), path, error)) {
    return false;
  }

  // LibRaw's own copy of the developed image goes before the tiles come.
  processor->recycle();

  RawRowJob job;
  job.width = static_cast<int>(width);
  job.samples = reinterpret_cast<const std::uint16_t*>(developed->data);
  job.matrix = params.outputColorSpace == 1   ? nullptr
               : params.outputColorSpace == 0 ? kProPhotoToLinearSrgb.data()
                                              : kAdobeRgbToLinearSrgb.data();
  job.gain = std::exp2(static_cast<float>(params.exposure));
  target.start(static_cast<int>(width), static_cast<int>(height));
  target.writeRows(
      ctx, [&job](int y, float* row) { convertRawRowToLinear(y, row, job); },
      {{developed->data, width * 3 * sizeof(std::uint16_t)}});
  return true;
}

}  // namespace

std::string formatRawError(int code, const std::string& path, const std::string& prefix) {
  if (code == LIBRAW_FILE_UNSUPPORTED) {
    return core::localizedMessage("Nicht unterstützte Kamera oder Dateiformat: ",
                                  "Unsupported camera or file format: ") +
           path;
  }
  const char* text = "Unknown error code";
  switch (code) {
    case -1:
      text = "Unspecified error";
      break;
    case -3:
      text = "Request for nonexisting image number";
      break;
    case -4:
      text = "Out of order call of libraw function";
      break;
    case -5:
      text = "No thumbnail in file";
      break;
    case -6:
      text = "Unsupported thumbnail format";
      break;
    case -7:
      text = "No input stream, or input stream closed";
      break;
    case -8:
      text = "Decoder not implemented for this data format";
      break;
    case -9:
      text = "Request for nonexisting thumbnail number";
      break;
    case -100007:
      text = "Unsufficient memory";
      break;
    case -100008:
      text = "Corrupted data or unexpected EOF";
      break;
    case -100009:
      text = "Input/output error";
      break;
    case -100010:
      text = "Cancelled by user callback";
      break;
    case -100011:
      text = "Bad crop box";
      break;
    case -100012:
      text = "Image too big for processing";
      break;
    case -100013:
      text = "Libraw internal mempool overflowed";
      break;
    default:
      break;
  }
  return prefix + path + " (" + text + ")";
}

std::array<float, 4> manualWhiteBalanceMultipliers(double kelvin, double tint) {
  const double t = kelvin / 100.0;
  const double red = t <= 66.0 ? 255.0 : 329.698727446 * std::pow(t - 60.0, -0.1332047592);
  const double green =
      t <= 66.0 ? 99.4708025861 * std::log(t) - 161.1195681661 : 288.1221695283 * std::pow(t - 60.0, -0.0755148492);
  const double blue = t >= 66.0 ? 255.0 : t <= 19.0 ? 0.0 : 138.5177312231 * std::log(t - 10.0) - 305.0447927307;
  const float r = std::max(srgbDecodeUnit(illuminantComponent(red) / 255.0f), 0.000001f);
  const float g = srgbDecodeUnit(illuminantComponent(green) / 255.0f);
  const float b = std::max(srgbDecodeUnit(illuminantComponent(blue) / 255.0f), 0.000001f);
  const float greenScale = std::exp2(static_cast<float>(tint / -100.0));
  return {g / r, greenScale, g / b, greenScale};
}

void convertRawRowToLinear(int y, float* out, const RawRowJob& job) {
  const auto width = static_cast<std::size_t>(job.width);
  const float gain = job.gain;
  const std::uint16_t* in = job.samples + static_cast<std::size_t>(y) * width * 3;
  if (job.matrix == nullptr) {
    for (std::size_t x = 0; x < width; ++x) {
      out[x * 4 + 0] = static_cast<float>(in[x * 3 + 0]) / 65535.0f * gain;
      out[x * 4 + 1] = static_cast<float>(in[x * 3 + 1]) / 65535.0f * gain;
      out[x * 4 + 2] = static_cast<float>(in[x * 3 + 2]) / 65535.0f * gain;
      out[x * 4 + 3] = 1.0f;
    }
    return;
  }
  const float* m = job.matrix;
  for (std::size_t x = 0; x < width; ++x) {
    const float r = static_cast<float>(in[x * 3 + 0]) / 65535.0f;
    const float g = static_cast<float>(in[x * 3 + 1]) / 65535.0f;
    const float b = static_cast<float>(in[x * 3 + 2]) / 65535.0f;
    out[x * 4 + 0] = (m[0] * r + m[1] * g + m[2] * b) * gain;
    out[x * 4 + 1] = (m[3] * r + m[4] * g + m[5] * b) * gain;
    out[x * 4 + 2] = (m[6] * r + m[7] * g + m[8] * b) * gain;
    out[x * 4 + 3] = 1.0f;
  }
}

void convertRawRowsToLinear(int rowBegin, int rowEnd, const RawRowJob& job) {
  const auto width = static_cast<std::size_t>(job.width);
  for (int y = rowBegin; y < rowEnd; ++y) {
    convertRawRowToLinear(y, job.out->pixels.data() + static_cast<std::size_t>(y) * width * 4, job);
  }
}

bool isRawFileExtension(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  // ASCII only, so the result does not depend on the process locale.
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::any_of(std::begin(kRawExtensions), std::end(kRawExtensions),
                     [&](const char* known) { return extension == known; });
}

bool developRawFileInto(const std::string& path, const RawDevelopParams& params, RawDevelopMetadata* metadata,
                        std::string& error, runtime::EvalContext* ctx, DecodeTarget& target) {
  try {
    return develop(path, params, metadata, error, ctx, target);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  error = decodeOutOfMemoryMessage(path);
  return false;
}

std::optional<DecodedImage> developRawFile(const std::string& path, const RawDevelopParams& params,
                                           RawDevelopMetadata* metadata, std::string& error,
                                           runtime::EvalContext* ctx) {
  return decodeIntoImage(
      [&](DecodeTarget& target) { return developRawFileInto(path, params, metadata, error, ctx, target); });
}

}  // namespace velto::nodes::detail
