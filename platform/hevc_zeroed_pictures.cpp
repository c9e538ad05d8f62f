#include "platform/hevc_zeroed_pictures.h"

#include <libde265/de265.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

namespace velto::platform {
namespace {

constexpr std::size_t kPlaneAlignment = 64;
// libde265's vector code reads a few bytes past a plane's last row.
constexpr std::size_t kPlanePadding = 64;

// One picture's planes, zeroed by calloc and aligned inside their blocks.
struct PictureMemory {
  std::array<void*, 3> blocks{};
  ~PictureMemory() {
    for (void* block : blocks) std::free(block);
  }
};

// The plane sizes libde265 decodes into: the coded size (whole coding blocks,
// beyond the cropped picture), chroma subsampled as the stream says.
int planeWidth(const de265_image_spec& spec, de265_chroma chroma, int plane) {
  if (plane == 0 || chroma == de265_chroma_444) return spec.width;
  return (spec.width + 1) / 2;
}
int planeHeight(const de265_image_spec& spec, de265_chroma chroma, int plane) {
  if (plane == 0 || chroma != de265_chroma_420) return spec.height;
  return (spec.height + 1) / 2;
}

int zeroedGetBuffer(de265_decoder_context*, de265_image_spec* spec, de265_image* image, void*) {
  const de265_chroma chroma = de265_get_chroma_format(image);
  const int planes = chroma == de265_chroma_mono ? 1 : 3;
  if (spec->width <= 0 || spec->height <= 0) return 0;
  auto* memory = new (std::nothrow) PictureMemory;
  if (memory == nullptr) return 0;
  std::array<void*, 3> starts{};
  std::array<int, 3> strides{};
  for (int c = 0; c < planes; ++c) {
    const auto i = static_cast<std::size_t>(c);
    const int bits = de265_get_bits_per_pixel(image, c);
    const auto height = static_cast<std::size_t>(planeHeight(*spec, chroma, c));
    const std::size_t bytes = static_cast<std::size_t>(bits + 7) / 8;
    const std::size_t row = static_cast<std::size_t>(planeWidth(*spec, chroma, c)) * bytes;
    const std::size_t stride = (row + kPlaneAlignment - 1) / kPlaneAlignment * kPlaneAlignment;
    const bool fits = bits >= 1 && bits <= 16 && stride <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                      height <= (std::numeric_limits<std::size_t>::max() - kPlanePadding - kPlaneAlignment) / stride;
    void* block = fits ? std::calloc(stride * height + kPlanePadding + kPlaneAlignment, 1) : nullptr;
    if (block == nullptr) {
      delete memory;
      return 0;
    }
    memory->blocks[i] = block;
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    starts[i] = static_cast<std::uint8_t*>(block) + (kPlaneAlignment - address % kPlaneAlignment) % kPlaneAlignment;
    strides[i] = static_cast<int>(stride);
  }
  // Every plane carries the picture's memory; the release frees it through
  // the luma plane's.
  for (int c = 0; c < planes; ++c) {
    const auto i = static_cast<std::size_t>(c);
    de265_set_image_plane(image, c, starts[i], strides[i], memory);
  }
  return 1;
}

void zeroedReleaseBuffer(de265_decoder_context*, de265_image* image, void*) {
  delete static_cast<PictureMemory*>(de265_get_image_plane_user_data(image, 0));
}

}  // namespace

void makeHevcPicturesStartZeroed() {
  // libde265 hands out its default allocation as a pointer to const, yet
  // keeps it as plain data that it copies into each decoder it creates and
  // into each picture it allocates without the decoder's own functions (the
  // picture decoded before its offset filter, which writes the picture a
  // caller gets from it). Setting the decoder's functions alone would leave
  // that first picture uncleared, so the default itself is replaced.
  auto* defaults = const_cast<de265_image_allocation*>(de265_get_default_image_allocation_functions());
  defaults->get_buffer = zeroedGetBuffer;
  defaults->release_buffer = zeroedReleaseBuffer;
}

}  // namespace velto::platform
