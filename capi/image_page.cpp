// velto_load_image_page: one page of an image file as 8- or 16-bit
// sRGB-encoded host pixels.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "capi/error_record.h"
#include "capi/host_pixels.h"
#include "capi/velto.h"
#include "core/color/srgb_transfer.h"
#include "nodes/io/image_decode.h"

namespace velto::capi {
namespace {

float clampUnit(float v) noexcept {
  if (!(v > 0.0f)) return 0.0f;  // NaN too
  return v < 1.0f ? v : 1.0f;
}

}  // namespace
}  // namespace velto::capi

extern "C" VELTO_API int velto_load_image_page(const char* path, int page, int req_channels, int req_depth,
                                               velto_image* out, velto_error** err) {
  using namespace velto;
  if (page < 1 || path == nullptr || out == nullptr) {
    return capi::fail(err, VELTO_ERR_INVALID_ARGUMENT, "path/out darf nicht NULL sein, page muss >= 1 sein");
  }
  if ((req_channels != 3 && req_channels != 4) || (req_depth != 8 && req_depth != 16)) {
    return capi::fail(err, VELTO_ERR_INVALID_ARGUMENT, "req_channels muss 3|4, req_depth muss 8|16 sein");
  }

  nodes::detail::DecodeOptions options;
  options.applyExifOrientation = true;
  options.tiffPage = page;
  std::string error;
  std::optional<nodes::detail::DecodedImage> const decoded =
      nodes::detail::decodeImageFileToLinear(path, error, nullptr, options);
  if (!decoded) {
    // The decoder's own message wins; the fixed text stands in only when it failed without leaving
    // one.
    return capi::fail(err, VELTO_ERR_DECODE, error.empty() ? "Bild konnte nicht dekodiert werden" : error);
  }

  // The size stays in 128 bits until it has been compared with SIZE_MAX, so narrowing cannot wrap
  // it to a small allocation. A size too large for size_t takes the same error path as a failed
  // malloc.
  unsigned __int128 const bytes = capi::hostBufferBytes(decoded->width, decoded->height, req_channels, req_depth);
  void* pixels = bytes <= SIZE_MAX ? std::malloc(static_cast<std::size_t>(bytes)) : nullptr;
  if (pixels == nullptr) {
    return capi::fail(err, VELTO_ERR_RESOURCE, "Speicher fuer das Ergebnisbild konnte nicht alloziert werden");
  }

  std::size_t const count = static_cast<std::size_t>(decoded->width) * static_cast<std::size_t>(decoded->height);
  auto* const bytes8 = static_cast<std::uint8_t*>(pixels);
  auto* const words = static_cast<std::uint16_t*>(pixels);
  auto const channels = static_cast<std::size_t>(req_channels);
  for (std::size_t i = 0; i < count; ++i) {
    // The decoded image is read as four floats per pixel whatever req_channels says; with 3
    // channels the alpha is dropped, not blended in.
    float const* src = decoded->pixels.data() + i * 4;
    for (std::size_t c = 0; c < channels; ++c) {
      // Only colour goes through the transfer curve, alpha is stored linearly. Clamping comes
      // after encoding, so a negative colour ends as 0.
      float const v = c < 3 ? nodes::detail::encodeSrgbMirrored(src[c]) : src[3];
      std::uint32_t const q = capi::quantizeUnit(capi::clampUnit(v), req_depth);
      if (req_depth == 16) {
        // Counts samples, not bytes: pixel 10, channel 2 of a 4-channel image is word 42.
        words[i * channels + c] = static_cast<std::uint16_t>(q);
      } else {
        bytes8[i * channels + c] = static_cast<std::uint8_t>(q);
      }
    }
  }

  // out is filled only once the pixels are complete, and takes over the malloc'd buffer.
  out->width = decoded->width;
  out->height = decoded->height;
  out->channels = req_channels;
  out->depth = req_depth;
  out->data = static_cast<std::uint8_t*>(pixels);
  out->data_size = static_cast<std::size_t>(bytes);
  return VELTO_OK;
}
