#pragma once

// The one entry point that turns an image file into linear RGBA floats, and
// the table of file types the file pickers offer.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/image_buffer.h"
#include "nodes/io/decoded_image.h"
#include "runtime/eval_context.h"

namespace velto::core {
class BufferPool;
}

namespace velto::nodes::detail {

struct DecodedRowSink;

struct InputFileType {
  std::string_view extension;  // lower case, without the dot
  std::string_view group;      // German group label
};

inline constexpr std::array<InputFileType, 33> kInputFileTypes = {{
    {"png", "Bilder"},      {"jpg", "Bilder"},      {"jpeg", "Bilder"},     {"bmp", "Bilder"},
    {"tga", "Bilder"},      {"psd", "Bilder"},      {"psb", "Bilder"},      {"gif", "Bilder"},
    {"hdr", "Bilder"},      {"pic", "Bilder"},      {"pnm", "Bilder"},      {"pgm", "Bilder"},
    {"ppm", "Bilder"},      {"tif", "Bilder"},      {"tiff", "Bilder"},     {"exr", "Bilder"},
    {"webp", "Bilder"},     {"heic", "Bilder"},     {"heif", "Bilder"},     {"avif", "Bilder"},
    {"cr2", "RAW-Dateien"}, {"cr3", "RAW-Dateien"}, {"nef", "RAW-Dateien"}, {"arw", "RAW-Dateien"},
    {"raf", "RAW-Dateien"}, {"orf", "RAW-Dateien"}, {"rw2", "RAW-Dateien"}, {"dng", "RAW-Dateien"},
    {"pef", "RAW-Dateien"}, {"srw", "RAW-Dateien"}, {"3fr", "RAW-Dateien"}, {"iiq", "RAW-Dateien"},
    {"pdf", "Dokumente"},
}};

// Decodes an image file: camera RAW by extension, TIFF, OpenEXR, WebP,
// HEIF/AVIF, PDF and PSD by their first bytes, everything else with stb_image;
// then turns the image upright by its EXIF orientation when asked. A failure
// gives no image and a bilingual text in `error` ending with the path. No
// exception leaves it: running out of memory is a failure like any other.
// Reentrant; `ctx` may be null.
std::optional<DecodedImage> decodeImageFileToLinear(const std::string& path, std::string& error,
                                                    runtime::EvalContext* ctx, DecodeOptions options);

// The same decode straight into four-channel 256 × 256 tiles from `pool`,
// turned upright on the way: rows go into tiles as the reader hands them
// over, so no interleaved float copy of the whole image is ever held. The
// pixels are exactly those decodeImageFileToLinear gives; failures and
// their texts are the same.
std::optional<core::ImageBuffer> decodeImageFileToTiles(const std::string& path, std::string& error,
                                                        runtime::EvalContext* ctx, core::BufferPool& pool,
                                                        DecodeOptions options);

// What decodeImageFileToRows did.
enum class RowDecode { Done, Failed, NeedsTurning };

// The same decode handing each finished row to `sink` (see DecodedRowSink)
// instead of keeping an image, for a caller that converts rows while they are
// in the cache: the rows are exactly those of decodeImageFileToLinear, rows a
// reader never reached being zeros. Only for pictures shown as stored: one
// that its orientation would turn gives NeedsTurning before any pixel is
// read, for the tiled decode to turn. Failures and their texts are the same.
RowDecode decodeImageFileToRows(const std::string& path, std::string& error, runtime::EvalContext* ctx,
                                const DecodedRowSink& sink, DecodeOptions options);

// True when the extension (one leading "." allowed, any case) names a row of
// kInputFileTypes.
bool isKnownInputExtension(std::string_view extension);

// File-picker filters, one per group of kInputFileTypes: "Bilder (*.png *.jpg ...)".
std::vector<std::string> imageFileFilters();

}  // namespace velto::nodes::detail
