#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nodes/io/byte_encoders.h"
#include "nodes/io/output_metadata.h"

namespace velto::core {
class ImageBuffer;
}

namespace velto::nodes::detail {

// Built-in output profiles; every value other than Srgb and AdobeRgb means DisplayP3.
enum class OutputColorProfile : std::int32_t { Srgb = 0, AdobeRgb = 1, DisplayP3 = 2 };

// The settings of one file write.
struct ImageWriteOptions {
  std::int32_t format = 0;  // OutputFormat, 1 to 11
  std::int32_t quality = 90;  // JPEG quality and lossy WebP quality factor
  std::string rgbProfilePath;  // wins over colorProfile when set
  std::int32_t rgbIntent = 0;  // Little CMS intent numbers
  std::int32_t colorProfile = 0;  // OutputColorProfile
  std::string cmykProfilePath;  // required for TiffCmyk
  std::int32_t cmykIntent = 0;
  std::int32_t exrDepth = 0;  // 0 half float, else 32-bit float
  std::int32_t dpi = 0;  // 0 or less: no resolution
  const OutputMetadata* metadata = nullptr;  // borrowed; null = none
  const core::ImageBuffer* original = nullptr;  // second TIFF page; borrowed
  bool originalReduced = false;
  // Spreads the sRGB encoding and quantisation over worker threads (an output
  // node passes its context's parallelFor); empty = the calling thread.
  ParallelFor parallelFor;
};

// An RGB output profile: the Little CMS profile, the transform from sRGB to
// it and the bytes to embed. All empty for sRGB. Owns its handles.
struct OutputRgbProfile {
  void* profile = nullptr;    // cmsHPROFILE
  void* transform = nullptr;  // cmsHTRANSFORM, TYPE_RGB_FLT to TYPE_RGB_FLT
  std::vector<std::uint8_t> iccBytes;

  OutputRgbProfile() = default;
  ~OutputRgbProfile();
  OutputRgbProfile(OutputRgbProfile&& other) noexcept;
  OutputRgbProfile& operator=(OutputRgbProfile&& other) noexcept;
  OutputRgbProfile(const OutputRgbProfile&) = delete;
  OutputRgbProfile& operator=(const OutputRgbProfile&) = delete;
};

// Writes the image as one file in the options' format. On false `error`
// holds the message (running out of memory included: nothing is thrown for
// it) and an existing file at the path is unchanged.
bool writeImageFile(const core::ImageBuffer& image, const std::string& path, const ImageWriteOptions& options,
                    std::string& error);

// Pixels that already are the file's samples: RGBA sRGB codes of 8 or 16 bits
// (16-bit samples in the machine's order), produced a band of rows at a time.
// `rows` may be called for different bands on several threads at once.
struct SrgbRgbaRows {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t depth = 8;
  std::function<void(std::int32_t y0, std::int32_t y1, void* samples)> rows;
};

// True when a write with these options stores sRGB codes of `depth` bits as
// they are: PNG, JPEG, BMP, TGA, WebP and 8-bit TIFF for 8 bits, 16-bit TIFF
// for 16, in sRGB without a profile, and for TIFF without a second page.
bool storesSrgbSamples(const ImageWriteOptions& options, std::int32_t depth);

// Writes such pixels as writeImageFile writes an image whose samples they are.
// False with `error` set when storesSrgbSamples does not hold.
bool writeSrgbRgbaFile(const SrgbRgbaRows& pixels, const std::string& path, const ImageWriteOptions& options,
                       std::string& error);

std::optional<OutputRgbProfile> loadOutputRgbProfile(const std::string& profilePath, std::int32_t colorProfile,
                                                     std::int32_t intent, std::string& error);

// Interleaved RGBA, top row first: sRGB-encoded (then converted by the
// transform when given) and quantised with clamping, or linear and unclamped.
std::vector<std::uint8_t> imageToRgba8(const core::ImageBuffer& image, void* transform,
                                       const ParallelFor& parallel = {});
std::vector<std::uint16_t> imageToRgba16(const core::ImageBuffer& image, void* transform,
                                         const ParallelFor& parallel = {});
std::vector<float> imageToLinearRgba(const core::ImageBuffer& image, const ParallelFor& parallel = {});

// Converts R, G, B of each row in place; alpha is untouched. No-op without transform.
void applyProfileTransform(std::vector<float>& rgba, std::int32_t width, std::int32_t height, void* transform);

bool insertIccpChunk(std::vector<std::uint8_t>& png, const std::uint8_t* profileFirst,
                     const std::uint8_t* profileLast);
bool insertChunksBeforeIend(std::vector<std::uint8_t>& png, const std::uint8_t* chunksFirst,
                            const std::uint8_t* chunksLast);
// Replaces the file through a temporary file in the same folder.
bool writeBytesToFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Encoder output collected in memory. Allocation failures are recorded rather
// than thrown, since the encoders calling back are C code.
struct ByteSink {
  std::vector<std::uint8_t> bytes;
  bool failed = false;
};
// The stb_image_write output callback; context is a ByteSink.
void appendToByteVector(void* context, const void* data, int size);

}  // namespace velto::nodes::detail
