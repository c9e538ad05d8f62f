#include "nodes/io/exr_reader.h"

#include <lcms2.h>
#include <tinyexr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/input_file.h"
#include "core/messages.h"
#include "nodes/io/decode_target.h"
#include "nodes/io/exr_chunks.h"

namespace velto::nodes::detail {
namespace {

constexpr std::size_t kChannels = 4;

std::string failure(const char* german, const char* english, const std::string& path) {
  return core::localizedMessage(german, english) + path;
}

// " (library text)" on one line, releasing the text as TinyEXR requires.
std::string exrErrorSuffix(const char* text) {
  if (text == nullptr) return {};
  const std::string line = core::libraryTextLine(text);
  FreeEXRErrorMessage(text);
  return line.empty() ? std::string() : " (" + line + ")";
}

// Frees a parsed header when the decode ends.
struct HeaderOwner {
  EXRHeader header;
  bool parsed = false;
  HeaderOwner() { InitEXRHeader(&header); }
  ~HeaderOwner() {
    if (parsed) FreeEXRHeader(&header);
  }
  HeaderOwner(const HeaderOwner&) = delete;
  HeaderOwner& operator=(const HeaderOwner&) = delete;
};

struct ImageOwner {
  EXRImage image;
  bool loaded = false;
  ImageOwner() { InitEXRImage(&image); }
  ~ImageOwner() {
    if (loaded) FreeEXRImage(&image);
  }
  ImageOwner(const ImageOwner&) = delete;
  ImageOwner& operator=(const ImageOwner&) = delete;
};

float littleEndianFloat(const unsigned char* p) {
  const std::uint32_t bits = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                             (std::uint32_t{p[3]} << 24);
  float value = 0.0f;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

std::optional<std::array<double, 8>> findExrChromaticities(int count, const EXRAttribute* attributes) {
  for (int i = 0; i < count; ++i) {
    const EXRAttribute& a = attributes[i];
    if (std::strcmp(a.name, "chromaticities") != 0 || std::strcmp(a.type, "chromaticities") != 0) continue;
    if (a.size != 32 || a.value == nullptr) continue;
    std::array<double, 8> values{};
    for (std::size_t k = 0; k < 8; ++k) values[k] = littleEndianFloat(a.value + k * 4);
    return values;
  }
  return std::nullopt;
}

// Channel roles by exact single-letter name; the later of two equal names wins.
struct ChannelRoles {
  int r = -1, g = -1, b = -1, a = -1, y = -1;
};

ChannelRoles findRoles(const EXRHeader& header) {
  ChannelRoles roles;
  for (int c = 0; c < header.num_channels; ++c) {
    const char* name = header.channels[c].name;
    if (name[0] == '\0' || name[1] != '\0') continue;
    switch (name[0]) {
      case 'R': roles.r = c; break;
      case 'G': roles.g = c; break;
      case 'B': roles.b = c; break;
      case 'A': roles.a = c; break;
      case 'Y': roles.y = c; break;
      default: break;
    }
  }
  return roles;
}

std::uint32_t littleEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | (std::uint32_t{bytes[at + 1]} << 8) | (std::uint32_t{bytes[at + 2]} << 16) |
         (std::uint32_t{bytes[at + 3]} << 24);
}

std::string imageDataFailure(const std::string& path) {
  return failure("EXR-Bilddaten konnten nicht gelesen werden: ", "Failed to read EXR image data: ", path);
}

std::string headerFailure(const std::string& path) {
  return failure("EXR-Header konnte nicht gelesen werden: ", "Failed to read EXR header: ", path);
}

// The part types a single-part header names, read as TinyEXR reads its
// attributes: the value of each "type" attribute that is not empty, up to its
// first 0 byte, in the order of the file, as far as the attributes read.
std::vector<std::string> exrPartTypes(const std::vector<std::uint8_t>& bytes) {
  constexpr std::size_t kMaxAttributes = 1024;  // TinyEXR reads no more
  const std::size_t end = bytes.size();
  // The text at `at` up to its 0 byte, `at` moved past that byte; nothing
  // when the file ends first.
  auto text = [&](std::size_t& at) -> std::optional<std::string_view> {
    const auto* first = bytes.data() + at;
    const auto* zero = std::find(first, bytes.data() + end, std::uint8_t{0});
    if (zero == bytes.data() + end) return std::nullopt;
    at += static_cast<std::size_t>(zero - first) + 1;
    return std::string_view(reinterpret_cast<const char*>(first), static_cast<std::size_t>(zero - first));
  };
  std::vector<std::string> types;
  std::size_t at = 8;
  for (std::size_t n = 0; n < kMaxAttributes && at < end && bytes[at] != 0; ++n) {
    const std::optional<std::string_view> name = text(at);
    const std::optional<std::string_view> valueType = name ? text(at) : std::nullopt;
    if (!valueType || end - at < 4) break;
    const std::uint32_t size = littleEndian32(bytes, at);
    at += 4;
    if ((size == 0 && *valueType != "string") || end - at < size) break;
    if (*name == "type" && size > 0 && bytes[at] != 0) {
      const auto* value = bytes.data() + at;
      types.emplace_back(value, std::find(value, value + size, std::uint8_t{0}));
    }
    at += size;
  }
  return types;
}

// What OpenEXR refuses in the header of a scan-line file and TinyEXR takes:
// windows without pixels or too close to int's limits, an aspect ratio or
// screen window no picture has, a line order other than top or bottom row
// first. In the order OpenEXR checks them, in its words.
const char* exrHeaderFault(const EXRHeader& header) {
  constexpr int kLimit = std::numeric_limits<int>::max() / 2;
  const auto windowFits = [](const EXRBox2i& w) {
    return w.min_x <= w.max_x && w.min_y <= w.max_y && w.min_x > -kLimit && w.min_y > -kLimit && w.max_x < kLimit &&
           w.max_y < kLimit;
  };
  if (!windowFits(header.display_window)) return "Invalid display window in image header";
  if (!windowFits(header.data_window)) return "Invalid data window in image header";
  const float ratio = header.pixel_aspect_ratio;
  if (!std::isnormal(ratio) || ratio < 1e-6f || ratio > 1e6f) return "Invalid pixel aspect ratio in image header";
  if (header.screen_window_width < 0.0f) return "Invalid screen window width in image header";
  if (header.line_order != 0 && header.line_order != 1) return "Invalid line order in image header";
  return nullptr;
}

std::string channelLayoutRefusal(const std::string& path) {
  return failure("EXR-Kanallayout wird nicht unterstützt (erwartet R/G/B/A, Y oder genau einen Kanal): ",
                 "Unsupported EXR channel layout (expected R/G/B/A, Y, or exactly one channel): ", path);
}

std::string tiledOrDeepRefusal(const std::string& path) {
  return failure("Gekachelte oder Deep-EXR-Dateien werden nicht unterstützt: ",
                 "Tiled or deep EXR files are not supported: ", path);
}

}  // namespace

bool isRec709Chromaticities(const std::array<double, 8>& chromaticities) {
  for (std::size_t i = 0; i < 8; ++i) {
    if (!(std::fabs(chromaticities[i] - kWorkingChromaticities[i]) <= 0.001)) return false;
  }
  return true;
}

bool isExrFile(const std::string& path) {
  const std::vector<std::uint8_t> head = core::readInputFileHead(path, 4);
  return head.size() == 4 && head[0] == 0x76 && head[1] == 0x2F && head[2] == 0x31 && head[3] == 0x01;
}

bool decodeExrFileInto(const std::string& path, std::string& error, runtime::EvalContext* ctx,
                       DecodeTarget& target) {
  std::optional<std::vector<std::uint8_t>> file = core::readInputFile(path, kMaxImageFileBytes);
  if (!file || file->empty()) {
    error = failure("EXR-Datei konnte nicht gelesen werden: ", "Failed to read EXR file: ", path);
    return false;
  }
  const std::vector<std::uint8_t>& bytes = *file;
  if (bytes.size() < 8 || bytes[0] != 0x76 || bytes[1] != 0x2F || bytes[2] != 0x31 || bytes[3] != 0x01 ||
      bytes[4] != 2) {
    error = failure("Ungültige EXR-Versionskennung: ", "Invalid EXR version header: ", path);
    return false;
  }
  EXRVersion version{};
  version.version = 2;
  version.tiled = (bytes[5] & 0x02) != 0 ? 1 : 0;
  version.long_name = (bytes[5] & 0x04) != 0 ? 1 : 0;
  version.non_image = (bytes[5] & 0x08) != 0 ? 1 : 0;
  version.multipart = (bytes[5] & 0x10) != 0 ? 1 : 0;

  // The single-part image loader cannot find the chunks of a multi-part file
  // (it reads the second part's header as the chunk table), and the
  // multi-part header parser loses what it allocated when a later part is
  // damaged: such files are refused before either sees them.
  if (version.multipart != 0) {
    error = failure("Mehrteilige EXR-Dateien werden nicht unterstützt: ", "Multi-part EXR files are not supported: ",
                    path);
    return false;
  }

  // Tiled and deep files are not decoded; they are refused before the header
  // parser sees them, since it trusts the size of their tile description.
  if (version.tiled != 0 || version.non_image != 0) {
    error = tiledOrDeepRefusal(path);
    return false;
  }

  // TinyEXR stops the process (an assertion) on a part type it does not know
  // and on a tiled or deep tiled one in a file flagged as scan lines, even
  // when the header fails to parse after it: a header naming one anywhere is
  // refused before TinyEXR sees it. A deep scan-line type in such a file is
  // read as scan lines, as TinyEXR reads it.
  for (const std::string& type : exrPartTypes(bytes)) {
    if (type == "tiledimage" || type == "deeptile") {
      error = tiledOrDeepRefusal(path);
      return false;
    }
    if (type != "scanlineimage" && type != "deepscanline") {
      error = headerFailure(path) + " (Unknown part type)";
      return false;
    }
  }

  HeaderOwner owner;
  EXRHeader& header = owner.header;
  const char* libraryError = nullptr;
  // The library fills parts of the header even when parsing fails; they are
  // freed either way.
  owner.parsed = true;
  if (ParseEXRHeaderFromMemory(&header, &version, bytes.data(), bytes.size(), &libraryError) != TINYEXR_SUCCESS) {
    error = headerFailure(path) + exrErrorSuffix(libraryError);
    return false;
  }

  if (header.tiled != 0 || header.non_image != 0) {
    error = tiledOrDeepRefusal(path);
    return false;
  }

  // TinyEXR reads every channel at the full size of the data window: a
  // subsampled one (the chroma of luminance/chroma files) moves the samples
  // of the others within each row, so that none of them comes out right.
  for (int c = 0; c < header.num_channels; ++c) {
    if (header.channels[c].x_sampling != 1 || header.channels[c].y_sampling != 1) {
      error = channelLayoutRefusal(path);
      return false;
    }
  }

  const ChannelRoles roles = findRoles(header);
  const bool colour = roles.r >= 0 || roles.g >= 0 || roles.b >= 0;
  int grey = -1;
  int alpha = -1;
  if (colour) {
    alpha = roles.a;
  } else if (roles.y >= 0) {
    grey = roles.y;
    alpha = roles.a;
  } else if (header.num_channels == 1) {
    grey = 0;
  } else {
    error = channelLayoutRefusal(path);
    return false;
  }
  const int chosen[5] = {colour ? roles.r : -1, colour ? roles.g : -1, colour ? roles.b : -1, alpha, grey};
  for (int c = 0; c < header.num_channels; ++c) {
    const int type = header.pixel_types[c];
    // TinyEXR takes any number as a channel's pixel type and stops the
    // process (an assertion) when it meets one it does not know.
    if (type != TINYEXR_PIXELTYPE_UINT && type != TINYEXR_PIXELTYPE_HALF && type != TINYEXR_PIXELTYPE_FLOAT) {
      error = headerFailure(path) + " (Unknown pixel type)";
      return false;
    }
    if (type == TINYEXR_PIXELTYPE_HALF || type == TINYEXR_PIXELTYPE_FLOAT) {
      header.requested_pixel_types[c] = TINYEXR_PIXELTYPE_FLOAT;
      continue;
    }
    for (int role : chosen) {
      if (role == c) {
        error = failure("EXR-Kanal mit UINT-Pixeltyp wird nicht unterstützt (nur Half/Float): ",
                        "EXR channel with UINT pixel type is not supported (Half/Float only): ", path);
        return false;
      }
    }
  }

  // The data window decides how much TinyEXR allocates: check it first.
  const std::int64_t windowWidth =
      static_cast<std::int64_t>(header.data_window.max_x) - header.data_window.min_x + 1;
  const std::int64_t windowHeight =
      static_cast<std::int64_t>(header.data_window.max_y) - header.data_window.min_y + 1;
  // TinyEXR works a window's extent out in int and refuses one of exactly
  // int's largest value; a wider or taller window overflows there (and gets
  // past the pixel limit when the other side is empty), so it goes as that
  // one does.
  for (const auto& [extent, text] : {std::pair{windowWidth, "Invalid data width value"},
                                     std::pair{windowHeight, "Invalid data height value"}}) {
    if (extent - 1 >= std::numeric_limits<int>::max()) {
      error = imageDataFailure(path) + " (" + text + ")";
      return false;
    }
  }
  if (const char* fault = exrHeaderFault(header)) {
    error = headerFailure(path) + " (" + fault + ")";
    return false;
  }
  // The chunks name their own rows, and the offset table lists them by row,
  // in either line order; TinyEXR reads a file stored bottom row first upside
  // down unless it is told the rows go top to bottom.
  header.line_order = 0;
  if (!checkDecodePixelLimit(windowWidth, windowHeight, path, error)) return false;
  ExrChunkLayout layout;
  layout.compression = header.compression_type;
  layout.chunkCount = header.chunk_count;
  layout.tableOffset = 8 + std::size_t{header.header_len};
  layout.minY = header.data_window.min_y;
  layout.maxY = header.data_window.max_y;
  layout.width = windowWidth;
  layout.height = windowHeight;
  for (int c = 0; c < header.num_channels; ++c) {
    layout.bytesPerPixel += header.pixel_types[c] == TINYEXR_PIXELTYPE_HALF ? 2 : 4;
  }
  if (const std::optional<std::string> fault = findExrChunkFault(bytes, layout, ctx)) {
    error = imageDataFailure(path) + " (" + *fault + ")";
    return false;
  }

  ImageOwner loaded;
  // When the pixel data turns out damaged, TinyEXR frees the image it was
  // filling, but only as many channel planes as the image's channel count,
  // which it sets after a successful decode: set beforehand, every plane it
  // allocated is freed.
  loaded.image.num_channels = header.num_channels;
  if (LoadEXRImageFromMemory(&loaded.image, &header, bytes.data(), bytes.size(), &libraryError) != TINYEXR_SUCCESS) {
    error = imageDataFailure(path) + exrErrorSuffix(libraryError);
    return false;
  }
  loaded.loaded = true;
  // The planes hold all that is needed from here on.
  file.reset();
  const EXRImage& image = loaded.image;
  if (image.width < 1 || image.height < 1 || image.images == nullptr) {
    error = failure("EXR-Datei hat keine gültigen Bildmaße: ", "EXR file has no valid image dimensions: ", path);
    return false;
  }
  // Channels no role reads go before the tiles come.
  for (int c = 0; c < image.num_channels; ++c) {
    if (std::find(std::begin(chosen), std::end(chosen), c) != std::end(chosen)) continue;
    std::free(loaded.image.images[c]);
    loaded.image.images[c] = nullptr;
  }

  auto plane = [&image](int channel) -> const float* {
    return channel >= 0 ? reinterpret_cast<const float*>(image.images[channel]) : nullptr;
  };
  const float* r = plane(chosen[0]);
  const float* g = plane(chosen[1]);
  const float* b = plane(chosen[2]);
  const float* a = plane(alpha);
  const float* v = plane(grey);

  ChromaticityTransform transform;
  if (colour) {
    const std::optional<std::array<double, 8>> chromaticities =
        findExrChromaticities(header.num_custom_attributes, header.custom_attributes);
    if (chromaticities && !isRec709Chromaticities(*chromaticities)) makeChromaticityTransform(*chromaticities, transform);
  }

  const auto w = static_cast<std::size_t>(image.width);
  const std::size_t planeRowBytes = w * sizeof(float);
  target.start(image.width, image.height);
  target.writeRows(
      ctx,
      [&](int y, float* row, RowScratch& scratch) {
        const std::size_t first = static_cast<std::size_t>(y) * w;
        for (std::size_t x = 0; x < w; ++x) {
          const std::size_t i = first + x;
          float* d = row + x * kChannels;
          if (colour) {
            d[0] = r != nullptr ? r[i] : 0.0f;
            d[1] = g != nullptr ? g[i] : 0.0f;
            d[2] = b != nullptr ? b[i] : 0.0f;
          } else {
            d[0] = d[1] = d[2] = v[i];
          }
          d[3] = a != nullptr ? a[i] : 1.0f;
          // EXR colour is stored multiplied by alpha; where alpha is not
          // above 0 the stored colour is all there is and stays, and so does
          // a colour that an alpha too small for it would make infinite.
          if (a != nullptr && d[3] > 0.0f) {
            for (int c = 0; c < 3; ++c) {
              const float straight = d[c] / d[3];
              if (std::isfinite(straight) || !std::isfinite(d[c])) d[c] = straight;
            }
          }
        }
        applyIccTransformToRow(row, image.width, transform.transform, scratch.floats);
      },
      {{r, planeRowBytes}, {g, planeRowBytes}, {b, planeRowBytes}, {a, planeRowBytes}, {v, planeRowBytes}});
  return true;
}

std::optional<DecodedImage> decodeExrFileToLinear(const std::string& path, std::string& error,
                                                  runtime::EvalContext* ctx) {
  return decodeIntoImage([&](DecodeTarget& target) { return decodeExrFileInto(path, error, ctx, target); });
}

}  // namespace velto::nodes::detail
