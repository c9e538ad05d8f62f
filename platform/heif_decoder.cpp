// HEIF and AVIF decoding through libheif, colours (and the grey of an image
// stored as grey) converted to sRGB through Little CMS.
#include "platform/heif_decoder.h"

#include <lcms2.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/av1_quiet_decoder.h"
#include "platform/heif_canvases.h"
#include "platform/hevc_zeroed_pictures.h"

namespace velto::platform {

namespace {

void initialiseLibheif() {
  // Reference counted in libheif; taken once for the life of the process.
  // libde265's pictures start zeroed before its first decoder exists; AV1
  // goes through a decoder that keeps dav1d's lines to itself.
  static std::once_flag once;
  std::call_once(once, [] {
    makeHevcPicturesStartZeroed();
    heif_init(nullptr);
    registerQuietAv1Decoder();
  });
}

struct ContextDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsDeleter {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
struct NclxDeleter {
  void operator()(heif_color_profile_nclx* n) const { heif_nclx_color_profile_free(n); }
};
struct ProfileCloser {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
struct TransformDeleter {
  void operator()(void* t) const { cmsDeleteTransform(t); }
};
using ProfilePtr = std::unique_ptr<void, ProfileCloser>;
using TransformPtr = std::unique_ptr<void, TransformDeleter>;

// sRGB's tone curve, or null.
cmsToneCurve* srgbToneCurve() {
  const cmsFloat64Number srgbCurve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
}

// The profile's colour space as the plain number it is: a damaged header can
// name one outside lcms' enumeration, so it is only ever compared.
cmsUInt32Number colourSpaceOf(void* profile) { return static_cast<cmsUInt32Number>(cmsGetColorSpace(profile)); }

// Whether the image is stored as grey alone, the only image a grey profile
// can describe: libheif decodes it once as stored to tell.
bool storedAsGrey(const heif_image_handle* handle) {
  heif_image* raw = nullptr;
  const heif_error decoded = heif_decode_image(handle, &raw, heif_colorspace_undefined, heif_chroma_undefined, nullptr);
  const std::unique_ptr<heif_image, ImageDeleter> image(raw);
  return decoded.code == heif_error_Ok && image && heif_image_get_colorspace(image.get()) == heif_colorspace_monochrome;
}

// The file's colour description as a Little CMS profile (an embedded RGB
// profile, a grey one of an image stored as grey, or one built from the
// recorded primaries), or null when the colours are sRGB already (or nothing
// usable is recorded). The size has been accepted when this runs.
ProfilePtr sourceProfile(const heif_image_handle* handle) {
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
  if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
    const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle);
    if (size == 0 || size > std::numeric_limits<cmsUInt32Number>::max()) return nullptr;
    std::vector<std::uint8_t> icc(size);
    if (heif_image_handle_get_raw_color_profile(handle, icc.data()).code != heif_error_Ok) return nullptr;
    ProfilePtr profile(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
    if (!profile) return nullptr;
    const cmsUInt32Number space = colourSpaceOf(profile.get());
    if (space == cmsSigRgbData || (space == cmsSigGrayData && storedAsGrey(handle))) return profile;
    return nullptr;
  }
  if (type != heif_color_profile_type_nclx) return nullptr;
  heif_color_profile_nclx* raw = nullptr;
  const heif_error read = heif_image_handle_get_nclx_color_profile(handle, &raw);
  // The record is handed out even when its values are refused: freed either way.
  std::unique_ptr<heif_color_profile_nclx, NclxDeleter> nclx(raw);
  if (read.code != heif_error_Ok || !nclx) return nullptr;
  const bool srgbPrimaries = nclx->color_primaries == heif_color_primaries_ITU_R_BT_709_5 ||
                             nclx->color_primaries == heif_color_primaries_unspecified;
  const bool linear = nclx->transfer_characteristics == heif_transfer_characteristic_linear;
  if (srgbPrimaries && !linear) return nullptr;
  // Other primaries (Display P3, BT.2020) or linear coding: an RGB profile
  // built from the recorded primaries and white point.
  const cmsCIExyY white{nclx->color_primary_white_x, nclx->color_primary_white_y, 1.0};
  const cmsCIExyYTRIPLE primaries{{nclx->color_primary_red_x, nclx->color_primary_red_y, 1.0},
                                  {nclx->color_primary_green_x, nclx->color_primary_green_y, 1.0},
                                  {nclx->color_primary_blue_x, nclx->color_primary_blue_y, 1.0}};
  if (!(white.y > 0.0) || !(primaries.Red.y > 0.0) || !(primaries.Green.y > 0.0) || !(primaries.Blue.y > 0.0)) {
    return nullptr;
  }
  cmsToneCurve* curve = linear ? cmsBuildGamma(nullptr, 1.0) : srgbToneCurve();
  if (curve == nullptr) return nullptr;
  cmsToneCurve* curves[3] = {curve, curve, curve};
  ProfilePtr profile(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(curve);
  return profile;
}

// sRGB's grey: sRGB's white and tone curve.
ProfilePtr srgbGreyProfile() {
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  cmsToneCurve* curve = srgbToneCurve();
  if (curve == nullptr) return nullptr;
  ProfilePtr profile(cmsCreateGrayProfile(&d65, curve));
  cmsFreeToneCurve(curve);
  return profile;
}

// The transform of the file's colours to sRGB: RGB, or grey to sRGB's grey
// when `grey` is set (relative colorimetric either way); null when the
// colours are sRGB already or Little CMS builds none.
TransformPtr transformToSrgb(const heif_image_handle* handle, bool& grey) {
  ProfilePtr source = sourceProfile(handle);
  grey = source && colourSpaceOf(source.get()) == cmsSigGrayData;
  if (!source) return nullptr;
  ProfilePtr srgb(grey ? srgbGreyProfile() : ProfilePtr(cmsCreate_sRGBProfile()));
  if (!srgb) return nullptr;
  const cmsUInt32Number format = grey ? TYPE_GRAY_FLT : TYPE_RGB_FLT;
  return TransformPtr(cmsCreateTransform(source.get(), format, srgb.get(), format, INTENT_RELATIVE_COLORIMETRIC, 0));
}

std::uint16_t toSample(float v) {
  // NaN compares false and lands on 0.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 65535;
  return static_cast<std::uint16_t>(std::lround(v * 65535.0f));
}

}  // namespace

struct HeifImage::Impl {
  std::unique_ptr<heif_image, ImageDeleter> image;
  const std::uint8_t* plane = nullptr;
  std::size_t stride = 0;
  int width = 0;
  int height = 0;
  bool deep = false;
  float maxValue = 255.0f;
  bool premultipliedInFile = false;
  TransformPtr transform;  // null when the colours are sRGB already
  bool grey = false;       // the transform takes the grey (R = G = B) alone
};

HeifImage::HeifImage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeifImage::~HeifImage() = default;
int HeifImage::width() const noexcept { return impl_->width; }
int HeifImage::height() const noexcept { return impl_->height; }

void HeifImage::readRow(int y, std::uint16_t* out, std::vector<float>& scratch) const {
  const Impl& d = *impl_;
  const auto w = static_cast<std::size_t>(d.width);
  // Colour in, converted colour out, alpha.
  if (scratch.size() < w * 7) scratch.resize(w * 7);
  float* rgb = scratch.data();
  float* converted = rgb + w * 3;
  float* alpha = converted + w * 3;
  const std::uint8_t* row = d.plane + static_cast<std::size_t>(y) * d.stride;
  for (std::size_t x = 0; x < w; ++x) {
    float s[4];
    for (std::size_t c = 0; c < 4; ++c) {
      const std::size_t i = x * 4 + c;
      const unsigned v = d.deep ? unsigned{row[i * 2]} | (unsigned{row[i * 2 + 1]} << 8) : unsigned{row[i]};
      s[c] = static_cast<float>(v) / d.maxValue;
    }
    alpha[x] = s[3];
    for (std::size_t c = 0; c < 3; ++c) {
      float v = s[c];
      if (d.premultipliedInFile) v = s[3] > 0.0f ? std::min(v / s[3], 1.0f) : 0.0f;
      rgb[x * 3 + c] = v;
    }
  }
  const float* colour = rgb;
  if (d.transform && d.grey) {
    // The grey (red) of each pixel packed first, converted, and spread again
    // from the last pixel down, so that no value is overwritten before use.
    for (std::size_t x = 0; x < w; ++x) rgb[x] = rgb[x * 3];
    cmsDoTransform(d.transform.get(), rgb, converted, static_cast<cmsUInt32Number>(w));
    for (std::size_t x = w; x-- > 0;) converted[x * 3 + 2] = converted[x * 3 + 1] = converted[x * 3] = converted[x];
    colour = converted;
  } else if (d.transform) {
    cmsDoTransform(d.transform.get(), rgb, converted, static_cast<cmsUInt32Number>(w));
    colour = converted;
  }
  for (std::size_t x = 0; x < w; ++x) {
    const std::uint16_t a = toSample(alpha[x]);
    for (std::size_t c = 0; c < 3; ++c) {
      const std::uint32_t straight = toSample(colour[x * 3 + c]);
      out[x * 4 + c] = static_cast<std::uint16_t>((straight * a + 32767u) / 65535u);
    }
    out[x * 4 + 3] = a;
  }
}

HeifDecodeStatus decodeHeif(const std::uint8_t* data, std::size_t size, bool applyTransformations,
                            const std::function<bool(int width, int height)>& acceptSize,
                            std::unique_ptr<HeifImage>& result) {
  initialiseLibheif();
  std::unique_ptr<heif_context, ContextDeleter> context(heif_context_alloc());
  if (!context) throw std::bad_alloc();
  if (data == nullptr || size == 0 ||
      heif_context_read_from_memory_without_copy(context.get(), data, size, nullptr).code != heif_error_Ok) {
    return HeifDecodeStatus::NotAnImage;
  }
  heif_image_handle* rawHandle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok || !rawHandle) {
    return HeifDecodeStatus::DecodeFailed;
  }
  std::unique_ptr<heif_image_handle, HandleDeleter> handle(rawHandle);

  // Turning and mirroring keep the pixel count, so the displayed size serves
  // for the check before decoding either way.
  const int shownWidth = heif_image_handle_get_width(handle.get());
  const int shownHeight = heif_image_handle_get_height(handle.get());
  if (shownWidth <= 0 || shownHeight <= 0) return HeifDecodeStatus::InvalidSize;
  if (!acceptSize(shownWidth, shownHeight)) return HeifDecodeStatus::SizeRefused;
  // A grid or overlay is composed at the size its own data declares, and the
  // codec allocates each coded picture at the size its stream declares; both
  // happen before the result's size can be asked, so a file of a few hundred
  // bytes reporting 8 x 8 could make the decode build gigabytes.
  const HeifComposition composition = readHeifComposition(data, size);
  static constexpr std::uint32_t kIntMax = std::numeric_limits<int>::max();
  const auto asInt = [](std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, kIntMax)); };
  for (const HeifCanvas& canvas : composition.canvases) {
    if (canvas.width == 0 || canvas.height == 0) continue;  // libheif refuses an empty canvas itself
    if (!acceptSize(asInt(canvas.width), asInt(canvas.height))) return HeifDecodeStatus::SizeRefused;
  }
  // Encoders pad a coded picture to whole coding blocks (libheif codes one
  // smaller than 64 x 64 at 64 x 64 and crops it), so a picture is checked
  // without up to one 64-sample block a side, and named at its full size.
  for (const HeifCanvas& picture : composition.codedPictures) {
    if (picture.width == 0 || picture.height == 0) continue;  // the decoder refuses an empty picture itself
    const auto unpadded = [&](std::uint32_t v) { return asInt(v > 64 ? v - 64 : 1); };
    if (!acceptSize(unpadded(picture.width), unpadded(picture.height))) {
      acceptSize(asInt(picture.width), asInt(picture.height));  // refuses too, with the size as declared
      return HeifDecodeStatus::SizeRefused;
    }
  }
  if (composition.fromNonImage || composition.streamsTooLong || composition.gridNotFilled) {
    return HeifDecodeStatus::DecodeFailed;
  }

  auto impl = std::make_unique<HeifImage::Impl>();
  // Before the image itself: telling a grey image may decode it once more.
  impl->transform = transformToSrgb(handle.get(), impl->grey);
  impl->deep = heif_image_handle_get_luma_bits_per_pixel(handle.get()) > 8;
  const heif_chroma chroma = impl->deep ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RGBA;
  std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
  if (!options) throw std::bad_alloc();
  options->ignore_transformations = applyTransformations ? 0 : 1;
  heif_image* rawImage = nullptr;
  if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, chroma, options.get()).code != heif_error_Ok ||
      !rawImage) {
    return HeifDecodeStatus::DecodeFailed;
  }
  impl->image.reset(rawImage);
  int stride = 0;
  impl->plane = heif_image_get_plane_readonly(rawImage, heif_channel_interleaved, &stride);
  impl->width = heif_image_get_width(rawImage, heif_channel_interleaved);
  impl->height = heif_image_get_height(rawImage, heif_channel_interleaved);
  if (impl->plane == nullptr || impl->width <= 0 || impl->height <= 0 || stride / (impl->deep ? 8 : 4) < impl->width) {
    return HeifDecodeStatus::DecodeFailed;
  }
  impl->stride = static_cast<std::size_t>(stride);
  if (!acceptSize(impl->width, impl->height)) return HeifDecodeStatus::SizeRefused;
  const int bits = heif_image_get_bits_per_pixel_range(rawImage, heif_channel_interleaved);
  if (bits < 1 || bits > 16) return HeifDecodeStatus::DecodeFailed;
  impl->maxValue = static_cast<float>((1u << static_cast<unsigned>(bits)) - 1u);
  impl->premultipliedInFile = heif_image_handle_is_premultiplied_alpha(handle.get()) != 0;
  result = std::make_unique<HeifImage>(std::move(impl));
  return HeifDecodeStatus::Ok;
}

}  // namespace velto::platform
