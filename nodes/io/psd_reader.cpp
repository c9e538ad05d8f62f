// The merged composite image of a PSD (version 1) or PSB (version 2) document:
// greyscale or RGB, 8, 16 or 32 bits per sample, raw or PackBits, with an
// optional alpha channel and an embedded ICC profile. Layers are skipped.
#include "nodes/io/psd_reader.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/input_file.h"
#include "core/messages.h"
#include "nodes/io/decode_target.h"

namespace velto::nodes::detail {
namespace {

constexpr std::uint32_t kMaxPsdSide = 300000;
constexpr std::uint32_t kMaxPsdChannels = 56;
constexpr std::uint16_t kIccResourceId = 1039;
constexpr std::size_t kChannels = 4;

// A cursor over the file bytes. Every read first tests the ok flag and the
// bytes left; a read that does not fit clears the flag and yields 0, and once
// the flag is clear every later read fails too.
struct PsdReader {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  bool ok = true;

  std::size_t remaining() const noexcept { return size - pos; }

  bool fits(std::uint64_t count) const noexcept { return ok && count <= remaining(); }

  const std::uint8_t* take(std::uint64_t count) noexcept {
    if (!fits(count)) {
      ok = false;
      return nullptr;
    }
    const std::uint8_t* at = data + pos;
    pos += static_cast<std::size_t>(count);
    return at;
  }

  bool skip(std::uint64_t count) noexcept { return take(count) != nullptr; }

  std::uint64_t readBigEndian(std::size_t bytes) noexcept {
    const std::uint8_t* at = take(bytes);
    if (at == nullptr) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | at[i];
    return value;
  }
};

std::uint8_t readPsdU8(PsdReader& r) { return static_cast<std::uint8_t>(r.readBigEndian(1)); }
std::uint16_t readPsdU16(PsdReader& r) { return static_cast<std::uint16_t>(r.readBigEndian(2)); }
std::uint32_t readPsdU32(PsdReader& r) { return static_cast<std::uint32_t>(r.readBigEndian(4)); }
std::uint64_t readPsdU64(PsdReader& r) { return r.readBigEndian(8); }

bool failPsdDecode(std::string& error, const std::string& path, std::string_view german, std::string_view english) {
  error = core::localizedMessage(german, english) + path;
  return false;
}

// A u32 length and that many bytes after it.
bool skipPsdSection(PsdReader& r) {
  const std::uint32_t length = readPsdU32(r);
  return r.ok && r.skip(length);
}

// Walks the image resources and keeps the first non-empty ICC profile. The
// entries are bounded by the file, not the section; afterwards the cursor
// stands at the section end. False when the section, or an entry, does not
// fit in the file.
bool readPsdImageResources(PsdReader& r, std::vector<std::uint8_t>& icc) {
  const std::uint32_t length = readPsdU32(r);
  if (!r.fits(length)) return false;
  const std::size_t sectionEnd = r.pos + length;
  while (r.ok && r.pos < sectionEnd) {
    r.skip(4);  // signature, not compared
    const std::uint16_t id = readPsdU16(r);
    const std::uint8_t nameLength = readPsdU8(r);
    // The name field (length byte and characters) has an even size.
    r.skip(std::uint64_t{nameLength} + (nameLength % 2 == 0 ? 1 : 0));
    const std::uint32_t dataSize = readPsdU32(r);
    if (id == kIccResourceId && icc.empty() && dataSize != 0) {
      const std::uint8_t* bytes = r.take(dataSize);
      if (bytes != nullptr) icc.assign(bytes, bytes + dataSize);
    } else {
      r.skip(dataSize);
    }
    if (dataSize % 2 == 1) r.skip(1);
  }
  if (!r.ok) return false;
  r.pos = sectionEnd;
  return true;
}

// Samples of one channel plane, big-endian, into every `stride`-th float of
// `out`: 8-bit / 255, 16-bit / 65535, 32-bit IEEE floats as they are.
void convertPsdChannelSamples(const std::uint8_t* bytes, std::size_t count, int depth, float* out, std::size_t stride) {
  switch (depth) {
    case 8:
      for (std::size_t i = 0; i < count; ++i) out[i * stride] = static_cast<float>(bytes[i]) / 255.0f;
      break;
    case 16:
      for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint16_t>((bytes[i * 2] << 8) | bytes[i * 2 + 1]);
        out[i * stride] = static_cast<float>(v) / 65535.0f;
      }
      break;
    default:
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* b = bytes + i * 4;
        const std::uint32_t bits = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                   (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
        float v;
        std::memcpy(&v, &bits, sizeof(v));
        out[i * stride] = v;
      }
      break;
  }
}

// PackBits decoding of one row: true only when exactly destinationLength bytes
// come out; a run that would pass either end fails.
bool decodePackBits(const std::uint8_t* source, std::size_t sourceLength, std::uint8_t* destination,
                    std::size_t destinationLength) {
  if (sourceLength == 0 || destinationLength == 0) return destinationLength == 0;
  std::size_t in = 0;
  std::size_t out = 0;
  while (in < sourceLength && out < destinationLength) {
    const auto header = static_cast<std::int8_t>(source[in++]);
    if (header >= 0) {
      const std::size_t count = static_cast<std::size_t>(header) + 1;
      if (count > sourceLength - in || count > destinationLength - out) return false;
      std::memcpy(destination + out, source + in, count);
      in += count;
      out += count;
    } else if (header != -128) {
      const std::size_t count = static_cast<std::size_t>(1 - header);
      if (in >= sourceLength || count > destinationLength - out) return false;
      std::memset(destination + out, source[in++], count);
      out += count;
    }
  }
  return out == destinationLength;
}

}  // namespace

bool isPsdFile(const std::string& path) {
  const std::vector<std::uint8_t> magic = core::readInputFileHead(path, 4);
  return magic.size() == 4 && std::memcmp(magic.data(), "8BPS", 4) == 0;
}

namespace {

bool decodePsd(const std::string& path, std::string& error, runtime::EvalContext* ctx, DecodeTarget& target) {
  const std::optional<std::vector<std::uint8_t>> file = core::readInputFile(path, kMaxImageFileBytes);
  if (!file) return failPsdDecode(error, path, "PSD-Datei konnte nicht geöffnet werden: ", "Failed to open PSD file: ");
  PsdReader r{file->data(), file->size()};

  static constexpr std::string_view kHeaderDe = "PSD-Datei ist beschädigt oder hat einen ungültigen Header: ";
  static constexpr std::string_view kHeaderEn = "PSD file is corrupt or has an invalid header: ";
  const std::uint8_t* signature = r.take(4);
  if (signature == nullptr || std::memcmp(signature, "8BPS", 4) != 0) {
    return failPsdDecode(error, path, kHeaderDe, kHeaderEn);
  }
  const std::uint16_t version = readPsdU16(r);
  r.skip(6);
  const std::uint16_t channels = readPsdU16(r);
  const std::uint32_t height = readPsdU32(r);
  const std::uint32_t width = readPsdU32(r);
  const std::uint16_t depth = readPsdU16(r);
  const std::uint16_t mode = readPsdU16(r);
  if (!r.ok || (version != 1 && version != 2)) return failPsdDecode(error, path, kHeaderDe, kHeaderEn);

  if (height < 1 || height > kMaxPsdSide || width < 1 || width > kMaxPsdSide) {
    return failPsdDecode(error, path,
                         "PSD-Datei hat keine gültigen Bildmaße: ", "PSD file has no valid image dimensions: ");
  }
  if (channels < 1 || channels > kMaxPsdChannels) {
    return failPsdDecode(error, path,
                         "PSD-Datei hat eine ungültige Kanalzahl: ", "PSD file has an invalid channel count: ");
  }
  // Modes and depths this reader leaves to others: no image, no message.
  if (mode != 1 && mode != 3) return false;
  if (depth != 8 && depth != 16 && depth != 32) return false;
  const int colourChannels = mode == 1 ? 1 : 3;
  if (channels < colourChannels) {
    return failPsdDecode(error, path, "PSD-Datei hat zu wenige Kanäle für ihren Farbmodus: ",
                         "PSD file has too few channels for its color mode: ");
  }

  if (!skipPsdSection(r)) {
    return failPsdDecode(error, path,
                         "PSD-Datei ist beschädigt (Color Mode Data): ", "PSD file is corrupt (Color Mode Data): ");
  }
  std::vector<std::uint8_t> icc;
  if (!readPsdImageResources(r, icc)) {
    return failPsdDecode(error, path,
                         "PSD-Datei ist beschädigt (Image Resources): ", "PSD file is corrupt (Image Resources): ");
  }
  const std::uint64_t layerLength = version == 2 ? readPsdU64(r) : readPsdU32(r);
  if (!r.ok || !r.skip(layerLength)) {
    return failPsdDecode(error, path, "PSD-Datei ist beschädigt (Layer and Mask Information): ",
                         "PSD file is corrupt (Layer and Mask Information): ");
  }
  const std::uint16_t compression = readPsdU16(r);
  if (!r.ok) {
    return failPsdDecode(error, path,
                         "PSD-Datei ist beschädigt (Bilddaten-Header): ", "PSD file is corrupt (image data header): ");
  }
  if (compression >= 2) return false;

  // Nothing sized by the header has been allocated so far.
  if (!checkDecodePixelLimit(width, height, path, error)) return false;

  const int channelsToRead = colourChannels + (channels > colourChannels ? 1 : 0);
  const std::size_t bytesPerSample = depth / 8u;
  const std::size_t rowSize = std::size_t{width} * bytesPerSample;
  const std::uint64_t planeSize = std::uint64_t{rowSize} * height;

  // Where each channel's rows start: planes one after another without
  // compression, rows of every length after the row-length table with it.
  std::vector<const std::uint8_t*> planes;
  std::vector<const std::uint8_t*> packedRows;  // channel c, row y at c × height + y
  const std::uint8_t* table = nullptr;
  const std::size_t entrySize = version == 2 ? 4 : 2;
  const auto rowLength = [&](std::uint64_t index) -> std::uint64_t {
    const std::uint8_t* e = table + index * entrySize;
    if (entrySize == 2) return (std::uint32_t{e[0]} << 8) | e[1];
    return (std::uint32_t{e[0]} << 24) | (std::uint32_t{e[1]} << 16) | (std::uint32_t{e[2]} << 8) | e[3];
  };
  static constexpr std::string_view kRleDataDe = "PSD-Datei ist beschädigt (RLE-Daten): ";
  static constexpr std::string_view kRleDataEn = "PSD file is corrupt (RLE data): ";
  static constexpr std::string_view kRleCodeDe = "PSD-Datei ist beschädigt (ungültige RLE-Kodierung): ";
  static constexpr std::string_view kRleCodeEn = "PSD file is corrupt (invalid RLE encoding): ";
  if (compression == 0) {
    for (int c = 0; c < channels; ++c) {
      const std::uint8_t* plane = r.take(planeSize);
      if (plane == nullptr) {
        return failPsdDecode(error, path,
                             "PSD-Datei ist beschädigt (Bilddaten): ", "PSD file is corrupt (image data): ");
      }
      if (c < channelsToRead) planes.push_back(plane);
    }
  } else {
    const std::uint64_t rowCount = std::uint64_t{channels} * height;
    table = r.take(rowCount * entrySize);
    if (table == nullptr) {
      return failPsdDecode(error, path, "PSD-Datei ist beschädigt (RLE-Zeilentabelle): ",
                           "PSD file is corrupt (RLE row-length table): ");
    }
    packedRows.reserve(static_cast<std::size_t>(channelsToRead) * height);
    bool truncated = false;
    for (int c = 0; c < channels && !truncated; ++c) {
      const std::uint64_t first = std::uint64_t{static_cast<std::uint32_t>(c)} * height;
      if (c >= channelsToRead) {
        std::uint64_t total = 0;
        for (std::uint32_t y = 0; y < height; ++y) total += rowLength(first + y);
        truncated = !r.skip(total);
        continue;
      }
      for (std::uint32_t y = 0; y < height && !truncated; ++y) {
        const std::uint8_t* packed = r.take(rowLength(first + y));
        truncated = packed == nullptr;
        if (!truncated) packedRows.push_back(packed);
      }
    }
    if (truncated) {
      // The rows before the cut are read in file order as well: a damaged row
      // among them is the first fault.
      std::vector<std::uint8_t> row(rowSize);
      for (std::size_t i = 0; i < packedRows.size(); ++i) {
        if (!decodePackBits(packedRows[i], static_cast<std::size_t>(rowLength(i)), row.data(), rowSize)) {
          return failPsdDecode(error, path, kRleCodeDe, kRleCodeEn);
        }
      }
      return failPsdDecode(error, path, kRleDataDe, kRleDataEn);
    }
  }

  // 32-bit documents hold linear floats and are never converted; otherwise
  // an embedded profile's conversion (an RGB one, or a grey one of a grey
  // document) ends in linear light, and without one the values are
  // sRGB-encoded.
  IccTransformOwner transform;
  if (depth != 32 && transform.buildFromEmbedded(icc)) {
    const EmbeddedProfileSpace space = transform.space();
    if (space != EmbeddedProfileSpace::Rgb && !(space == EmbeddedProfileSpace::Grey && colourChannels == 1)) {
      transform.reset();
    }
  }
  const bool sRgbEncoded = depth != 32 && !transform;
  const bool greyProfile = transform.space() == EmbeddedProfileSpace::Grey;
  std::atomic<bool> damaged{false};
  target.start(static_cast<int>(width), static_cast<int>(height));
  const auto fill = [&](int y, float* row, RowScratch& scratch) {
    const auto w = static_cast<std::size_t>(width);
    for (std::size_t x = 0; x < w; ++x) row[x * kChannels + 3] = 1.0f;
    // Channel c of the file lands in output channel c (alpha is the fourth);
    // grey fills channel 0 and is copied to green and blue afterwards.
    for (int c = 0; c < channelsToRead; ++c) {
      float* to = row + (c < colourChannels ? c : 3);
      if (compression == 0) {
        convertPsdChannelSamples(planes[static_cast<std::size_t>(c)] + static_cast<std::size_t>(y) * rowSize, w,
                                 depth, to, kChannels);
        continue;
      }
      if (scratch.bytes.size() < rowSize) scratch.bytes.resize(rowSize);
      std::uint8_t* bytes = scratch.bytes.data();
      const std::size_t index = static_cast<std::size_t>(c) * height + static_cast<std::size_t>(y);
      if (!decodePackBits(packedRows[index], static_cast<std::size_t>(rowLength(index)), bytes, rowSize)) {
        damaged = true;
        return;
      }
      convertPsdChannelSamples(bytes, w, depth, to, kChannels);
    }
    if (colourChannels == 1) {
      for (std::size_t x = 0; x < w; ++x) row[x * kChannels + 1] = row[x * kChannels + 2] = row[x * kChannels];
    }
    if (greyProfile) {
      applyGreyIccTransformToRow(row, static_cast<int>(width), transform.transform(), scratch.floats);
    } else if (transform) {
      applyIccTransformToRow(row, static_cast<int>(width), transform.transform(), scratch.floats);
    } else if (sRgbEncoded) {
      for (float* p = row; p < row + w * kChannels; p += kChannels) {
        p[0] = srgbDecodeSigned(p[0]);
        p[1] = srgbDecodeSigned(p[1]);
        p[2] = srgbDecodeSigned(p[2]);
      }
    }
  };
  if (compression == 0) {
    // Each plane's rows are read once, top to bottom, out of the file's bytes.
    const auto plane = [&](int c) {
      return ConsumedRows{c < channelsToRead ? planes[static_cast<std::size_t>(c)] : nullptr, rowSize};
    };
    target.writeRows(ctx, fill, {plane(0), plane(1), plane(2), plane(3)});
  } else {
    target.writeRows(ctx, fill);
  }
  if (damaged) return failPsdDecode(error, path, kRleCodeDe, kRleCodeEn);
  return true;
}

}  // namespace

bool decodePsdFileInto(const std::string& path, std::string& error, runtime::EvalContext* ctx,
                       DecodeTarget& target) {
  try {
    return decodePsd(path, error, ctx, target);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  error = decodeOutOfMemoryMessage(path);
  return false;
}

std::optional<DecodedImage> decodePsdFileToLinear(const std::string& path, std::string& error,
                                                  runtime::EvalContext* ctx) {
  return decodeIntoImage([&](DecodeTarget& target) { return decodePsdFileInto(path, error, ctx, target); });
}

}  // namespace velto::nodes::detail
