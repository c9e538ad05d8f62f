#pragma once

// Decoding HEIF (HEIC) and AVIF files into 16-bit sRGB bitmaps, the form a
// system image decoder draws them into. On Linux this is libheif; an embedded
// ICC profile (or colour description with other primaries) is converted to
// sRGB through Little CMS.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace velto::platform {

enum class HeifDecodeStatus {
  Ok,
  NotAnImage,    // the bytes are no readable HEIF/AVIF container
  DecodeFailed,  // the container has no primary image or it does not decode
  InvalidSize,   // the image reports a width or height of 0
  SizeRefused,   // acceptSize said no; nothing was allocated for the pixels
};

// A decoded primary image, handed over row by row as four 16-bit samples per
// pixel: R, G, B, A, colour premultiplied by alpha, in sRGB. Independent of
// the file's bytes once made.
class HeifImage {
 public:
  ~HeifImage();
  HeifImage(const HeifImage&) = delete;
  HeifImage& operator=(const HeifImage&) = delete;

  int width() const noexcept;
  int height() const noexcept;
  // Row y (0 ≤ y < height) into `out` (width × 4 samples). Threads may ask
  // for different rows at once, each with scratch of its own.
  void readRow(int y, std::uint16_t* out, std::vector<float>& scratch) const;

  struct Impl;
  explicit HeifImage(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Decodes the primary image of the file held in `data`. With
// `applyTransformations` the image comes out turned and mirrored the way the
// file's rotation and mirror properties say (the upright picture), otherwise as
// stored. `acceptSize` is asked with the image's size before it is decoded,
// with the size of every picture the decode would compose or have the codec
// build (see heif_canvases.h), and again with the decoded size; when it says
// no, nothing more is allocated.
// Memory errors propagate as std::bad_alloc.
HeifDecodeStatus decodeHeif(const std::uint8_t* data, std::size_t size, bool applyTransformations,
                            const std::function<bool(int width, int height)>& acceptSize,
                            std::unique_ptr<HeifImage>& image);

}  // namespace velto::platform
