#include "platform/av1_quiet_decoder.h"

#include <dav1d/dav1d.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace velto::platform {
namespace {

// Above libheif's own AV1 decoders (dav1d's and libaom's plugins).
constexpr int kPriority = 1000;
// The frame size libheif's own dav1d plugin allows: its largest image, 32768
// samples a side.
constexpr unsigned kFrameSizeLimit = 32768u * 32768u;

// The coded data libheif pushes, kept until the decoder is freed: dav1d reads
// it in place.
struct Decoder {
  std::vector<std::uint8_t> data;
};

heif_error ok() { return {heif_error_Ok, heif_suberror_Unspecified, "Success"}; }
// Static texts only: libheif may read the message after the decoder is freed.
heif_error failed(const char* why) { return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, why}; }
heif_error outOfMemory() {
  return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "Out of memory decoding AV1"};
}

const char* pluginName() { return "dav1d, quiet"; }

int supportsFormat(heif_compression_format format) { return format == heif_compression_AV1 ? kPriority : 0; }

heif_error newDecoder(void** decoder) {
  *decoder = new (std::nothrow) Decoder;
  return *decoder != nullptr ? ok() : outOfMemory();
}

void freeDecoder(void* decoder) { delete static_cast<Decoder*>(decoder); }

heif_error pushData(void* decoder, const void* data, std::size_t size) {
  std::vector<std::uint8_t>& kept = static_cast<Decoder*>(decoder)->data;
  try {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    kept.insert(kept.end(), bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  } catch (const std::length_error&) {
    return outOfMemory();
  }
  return ok();
}

// Damaged data is refused either way; there is nothing stricter to do.
void setStrictDecoding(void*, int) {}

struct ContextCloser {
  void operator()(Dav1dContext* context) const { dav1d_close(&context); }
};
struct PictureReleaser {
  void operator()(Dav1dPicture* picture) const { dav1d_picture_unref(picture); }
};
struct ImageReleaser {
  void operator()(heif_image* image) const { heif_image_release(image); }
};

// The data stays the decoder's; dav1d has nothing to free.
void keepData(const std::uint8_t*, void*) {}

// The first picture dav1d makes of `data` into `picture`, or false.
bool decodeFirstPicture(Dav1dContext* context, const std::vector<std::uint8_t>& bytes, Dav1dPicture& picture) {
  Dav1dData data{};
  if (dav1d_data_wrap(&data, bytes.data(), bytes.size(), keepData, nullptr) < 0) return false;
  bool draining = false;
  for (;;) {
    if (data.sz > 0) {
      const int sent = dav1d_send_data(context, &data);
      if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) break;
    }
    const int got = dav1d_get_picture(context, &picture);
    if (got == 0) {
      dav1d_data_unref(&data);
      return true;
    }
    if (got != DAV1D_ERR(EAGAIN)) break;
    // All data sent: one more ask drains what the decoder still holds.
    if (data.sz == 0) {
      if (draining) break;
      draining = true;
    }
  }
  if (data.sz > 0) dav1d_data_unref(&data);
  return false;
}

// The colour description the sequence header records; a value outside the
// enumerations stays unspecified.
void setColourDescription(heif_image* image, const Dav1dSequenceHeader& sequence) {
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  if (nclx == nullptr) return;
  nclx->color_primaries = heif_color_primaries_unspecified;
  nclx->transfer_characteristics = heif_transfer_characteristic_unspecified;
  nclx->matrix_coefficients = heif_matrix_coefficients_unspecified;
  heif_nclx_color_profile_set_color_primaries(nclx, static_cast<std::uint16_t>(sequence.pri));
  heif_nclx_color_profile_set_transfer_characteristics(nclx, static_cast<std::uint16_t>(sequence.trc));
  heif_nclx_color_profile_set_matrix_coefficients(nclx, static_cast<std::uint16_t>(sequence.mtrx));
  nclx->full_range_flag = sequence.color_range != 0 ? 1 : 0;
  heif_image_set_nclx_color_profile(image, nclx);
  heif_nclx_color_profile_free(nclx);
}

// The picture as a libheif image: its planes at their own sizes (chroma
// subsampled as the picture's layout says) and its colour description.
heif_error toHeifImage(const Dav1dPicture& picture, heif_image** out) {
  const int width = picture.p.w;
  const int height = picture.p.h;
  const int bits = picture.p.bpc;
  if (width <= 0 || height <= 0 || (bits != 8 && bits != 10 && bits != 12) || picture.seq_hdr == nullptr) {
    return failed("AV1 picture of an unsupported layout");
  }
  heif_colorspace colorspace = heif_colorspace_YCbCr;
  heif_chroma chroma = heif_chroma_420;
  switch (picture.p.layout) {
    case DAV1D_PIXEL_LAYOUT_I400:
      colorspace = heif_colorspace_monochrome;
      chroma = heif_chroma_monochrome;
      break;
    case DAV1D_PIXEL_LAYOUT_I420:
      break;
    case DAV1D_PIXEL_LAYOUT_I422:
      chroma = heif_chroma_422;
      break;
    case DAV1D_PIXEL_LAYOUT_I444:
      chroma = heif_chroma_444;
      break;
    default:
      return failed("AV1 picture of an unsupported layout");
  }
  heif_image* raw = nullptr;
  heif_error made = heif_image_create(width, height, colorspace, chroma, &raw);
  std::unique_ptr<heif_image, ImageReleaser> image(raw);
  if (made.code != heif_error_Ok || !image) return outOfMemory();
  setColourDescription(image.get(), *picture.seq_hdr);
  const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  const int planes = chroma == heif_chroma_monochrome ? 1 : 3;
  const std::size_t sampleBytes = bits > 8 ? 2 : 1;
  for (int c = 0; c < planes; ++c) {
    int planeWidth = width;
    int planeHeight = height;
    if (c > 0 && chroma != heif_chroma_444) planeWidth = (width + 1) / 2;
    if (c > 0 && chroma == heif_chroma_420) planeHeight = (height + 1) / 2;
    const heif_channel channel = channels[c];
    if (heif_image_add_plane(image.get(), channel, planeWidth, planeHeight, bits).code != heif_error_Ok) {
      return outOfMemory();
    }
    int stride = 0;
    std::uint8_t* to = heif_image_get_plane(image.get(), channel, &stride);
    if (to == nullptr) return outOfMemory();
    const auto* from = static_cast<const std::uint8_t*>(picture.data[c]);
    const std::ptrdiff_t fromStride = picture.stride[c > 0 ? 1 : 0];
    const std::size_t rowBytes = static_cast<std::size_t>(planeWidth) * sampleBytes;
    for (int y = 0; y < planeHeight; ++y) {
      std::memcpy(to + static_cast<std::ptrdiff_t>(y) * stride, from + y * fromStride, rowBytes);
    }
  }
  *out = image.release();
  return ok();
}

heif_error decodeImage(void* decoder, heif_image** out) {
  const std::vector<std::uint8_t>& data = static_cast<Decoder*>(decoder)->data;
  // dav1d writes its own line to the standard error when handed no data.
  if (data.empty()) return failed("No AV1 data");
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.logger.callback = nullptr;  // its lines would go to the host's standard error
  settings.all_layers = 0;             // a layered stream's full picture, not each layer
  settings.frame_size_limit = kFrameSizeLimit;
  Dav1dContext* rawContext = nullptr;
  if (dav1d_open(&rawContext, &settings) < 0 || rawContext == nullptr) return outOfMemory();
  const std::unique_ptr<Dav1dContext, ContextCloser> context(rawContext);
  Dav1dPicture picture{};
  if (!decodeFirstPicture(context.get(), data, picture)) return failed("AV1 data could not be decoded");
  const std::unique_ptr<Dav1dPicture, PictureReleaser> held(&picture);
  return toHeifImage(picture, out);
}

const heif_decoder_plugin kQuietAv1Decoder = {
    .plugin_api_version = 3,
    .get_plugin_name = pluginName,
    .init_plugin = nullptr,
    .deinit_plugin = nullptr,
    .does_support_format = supportsFormat,
    .new_decoder = newDecoder,
    .free_decoder = freeDecoder,
    .push_data = pushData,
    .decode_image = decodeImage,
    .set_strict_decoding = setStrictDecoding,
    .id_name = "dav1d-quiet",
};

}  // namespace

void registerQuietAv1Decoder() { heif_register_decoder_plugin(&kQuietAv1Decoder); }

}  // namespace velto::platform
