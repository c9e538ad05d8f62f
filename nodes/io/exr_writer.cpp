#include "nodes/io/exr_writer.h"

#include <tinyexr.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/messages.h"
#include "nodes/io/file_bytes.h"

namespace velto::nodes::detail {
namespace {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

}  // namespace

bool writeExrFile(const std::string& path, int width, int height, const std::vector<float>& pixels,
                  bool withAlpha, bool halfFloat, std::string& error) {
  if (width < 1 || height < 1) {
    error = core::localizedMessage("Ungültige Bildmaße für EXR-Export", "Invalid image dimensions for EXR export");
    return false;
  }
  const std::size_t pixelCount = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (pixels.size() != pixelCount * 4) {
    error = core::localizedMessage("Ungültige Pixeldatengröße für EXR-Export", "Invalid pixel data size for EXR export");
    return false;
  }

  const int channels = withAlpha ? 4 : 3;
  // Planes in the file's channel order: (A,) B, G, R.
  std::vector<std::vector<float>> planes(static_cast<std::size_t>(channels), std::vector<float>(pixelCount));
  float* a = withAlpha ? planes[0].data() : nullptr;
  float* b = planes[withAlpha ? 1 : 0].data();
  float* g = planes[withAlpha ? 2 : 1].data();
  float* r = planes[withAlpha ? 3 : 2].data();
  for (std::size_t i = 0; i < pixelCount; ++i) {
    const float* p = pixels.data() + i * 4;
    // EXR colour is stored multiplied by alpha (the reader divides it out).
    const float k = a != nullptr ? p[3] : 1.0f;
    r[i] = p[0] * k;
    g[i] = p[1] * k;
    b[i] = p[2] * k;
    if (a) a[i] = p[3];
  }
  static const char* const kNamesWithAlpha[] = {"A", "B", "G", "R"};
  static const char* const kNames[] = {"B", "G", "R"};
  const char* const* names = withAlpha ? kNamesWithAlpha : kNames;

  std::vector<unsigned char*> planePointers(static_cast<std::size_t>(channels));
  for (int c = 0; c < channels; ++c) {
    planePointers[static_cast<std::size_t>(c)] = reinterpret_cast<unsigned char*>(planes[static_cast<std::size_t>(c)].data());
  }

  EXRImage image;
  InitEXRImage(&image);
  image.images = planePointers.data();
  image.width = width;
  image.height = height;
  image.num_channels = channels;

  // The library expects these lists from the C allocator.
  std::unique_ptr<EXRChannelInfo, FreeDeleter> channelInfo(
      static_cast<EXRChannelInfo*>(std::calloc(static_cast<std::size_t>(channels), sizeof(EXRChannelInfo))));
  std::unique_ptr<int, FreeDeleter> pixelTypes(
      static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(channels))));
  std::unique_ptr<int, FreeDeleter> requestedTypes(
      static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(channels))));
  if (!channelInfo || !pixelTypes || !requestedTypes) {
    error = core::localizedMessage("Speicher für EXR-Header konnte nicht reserviert werden",
                                   "Failed to allocate memory for the EXR header");
    return false;
  }
  EXRHeader header;
  InitEXRHeader(&header);
  header.num_channels = channels;
  header.channels = channelInfo.get();
  header.pixel_types = pixelTypes.get();
  header.requested_pixel_types = requestedTypes.get();
  header.compression_type = TINYEXR_COMPRESSIONTYPE_ZIP;
  for (int c = 0; c < channels; ++c) {
    std::strncpy(header.channels[c].name, names[c], 255);
    header.channels[c].name[255] = '\0';
    header.pixel_types[c] = TINYEXR_PIXELTYPE_FLOAT;
    header.requested_pixel_types[c] = halfFloat ? TINYEXR_PIXELTYPE_HALF : TINYEXR_PIXELTYPE_FLOAT;
  }

  // Encoded in memory and written through a temporary file, so a failed write
  // never leaves a truncated file in place of a good one.
  unsigned char* encoded = nullptr;
  const char* libraryError = nullptr;
  const std::size_t size = SaveEXRImageToMemory(&image, &header, &encoded, &libraryError);
  std::unique_ptr<unsigned char, FreeDeleter> encodedOwner(encoded);
  bool written = size > 0 && encoded != nullptr && writeFileReplacing(path, encoded, size);
  if (!written) {
    error = core::localizedMessage("EXR-Datei konnte nicht geschrieben werden: ", "Failed to write EXR file: ") + path;
    if (libraryError != nullptr) {
      error += " (";
      error += libraryError;
      error += ")";
      FreeEXRErrorMessage(libraryError);
    }
    return false;
  }
  if (libraryError != nullptr) FreeEXRErrorMessage(libraryError);
  return true;
}

}  // namespace velto::nodes::detail
