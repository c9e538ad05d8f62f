#pragma once

// Small image files made inside the decoding tests: PNG chunks and JPEG
// segments by hand, colour profiles through Little CMS, and a scratch folder.

#include <gtest/gtest.h>
#include <lcms2.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/messages.h"
#include "nodes/io/decoded_image.h"
#include "tests/io/png_test_file.h"

namespace velto::nodes::detail::test {

// A folder of its own per test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> counter{0};
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("velto_decode_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
             (info != nullptr ? std::string(info->name()) : std::string("x")));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Base of the decoder tests: English messages, a scratch folder, and the path
// and error text of the latest decode.
class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override { core::setMessageLocale(core::MessageLocale::English); }
  void TearDown() override { core::setMessageLocale(core::MessageLocale::German); }

  ScratchDir dir;
  std::string path;
  std::string error;
};

inline void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void appendLittleEndian32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline Bytes iccpChunkData(const Bytes& profile) {
  Bytes data = {'i', 'c', 'c', 0, 0};
  const Bytes compressed = deflateBytes(profile);
  data.insert(data.end(), compressed.begin(), compressed.end());
  return data;
}

// A PNG of 8- or 16-bit samples (big-endian when 16) in colour type 0 (grey),
// 2 (RGB) or 6 (RGBA); `before` and `after` are whole chunks placed before and
// after the image data.
inline Bytes pngFile(int width, int height, int bitDepth, int colourType, const Bytes& samples,
                     const Bytes& before = {}, const Bytes& after = {}) {
  const int channels = colourType == 0 ? 1 : colourType == 2 ? 3 : 4;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * channels * (bitDepth / 8);
  Bytes raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    raw.insert(raw.end(), samples.begin() + static_cast<std::ptrdiff_t>(y * rowBytes),
               samples.begin() + static_cast<std::ptrdiff_t>((y + 1) * rowBytes));
  }
  Bytes header;
  core::appendBigEndianU32(header, static_cast<std::uint32_t>(width));
  core::appendBigEndianU32(header, static_cast<std::uint32_t>(height));
  header.insert(header.end(), {static_cast<std::uint8_t>(bitDepth), static_cast<std::uint8_t>(colourType), 0, 0, 0});
  Bytes file = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const Bytes ihdr = pngChunk("IHDR", header);
  file.insert(file.end(), ihdr.begin(), ihdr.end());
  file.insert(file.end(), before.begin(), before.end());
  const Bytes idat = pngChunk("IDAT", deflateBytes(raw));
  file.insert(file.end(), idat.begin(), idat.end());
  file.insert(file.end(), after.begin(), after.end());
  const Bytes iend = pngChunk("IEND", {});
  file.insert(file.end(), iend.begin(), iend.end());
  return file;
}

// A JPEG segment: FF, marker, big-endian length (payload + 2), payload.
inline Bytes jpegSegment(std::uint8_t marker, const Bytes& payload) {
  Bytes s = {0xFF, marker, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
             static_cast<std::uint8_t>((payload.size() + 2) & 0xFF)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

inline Bytes iccApp2Segment(std::uint8_t sequence, std::uint8_t count, const Bytes& piece) {
  Bytes payload = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, sequence, count};
  payload.insert(payload.end(), piece.begin(), piece.end());
  return jpegSegment(0xE2, payload);
}

// An APP1 "Exif" segment whose IFD0 holds only the Orientation tag.
inline Bytes exifOrientationSegment(std::uint16_t orientation) {
  Bytes payload = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0, 1, 0};
  payload.insert(payload.end(), {0x12, 0x01, 3, 0, 1, 0, 0, 0});  // tag 274, SHORT, count 1
  payload.insert(payload.end(), {static_cast<std::uint8_t>(orientation & 0xFF), static_cast<std::uint8_t>(orientation >> 8), 0, 0});
  payload.insert(payload.end(), {0, 0, 0, 0});  // no next IFD
  return jpegSegment(0xE1, payload);
}

// Inserts segments right after the SOI marker of a JPEG.
inline Bytes withSegmentsAfterSoi(const Bytes& jpeg, const Bytes& segments) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), segments.begin(), segments.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

inline Bytes profileBytes(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// Linear light with the Rec.2020 primaries and D65 white: a full red maps to
// linear sRGB (1.6605, -0.1246, -0.0182).
inline constexpr cmsCIExyYTRIPLE kRec2020Primaries{{0.708, 0.292, 1.0}, {0.170, 0.797, 1.0}, {0.131, 0.046, 1.0}};

inline Bytes rec2020LinearProfile() {
  cmsCIExyY white{0.3127, 0.3290, 1.0};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &kRec2020Primaries, curves);
  cmsFreeToneCurve(linear);
  return profileBytes(profile);
}

// A grey profile (D50 white) whose tone curve is a power law.
inline Bytes greyProfile(double exponent = 2.2) {
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, exponent);
  Bytes bytes = profileBytes(cmsCreateGrayProfile(cmsD50_xyY(), gamma));
  cmsFreeToneCurve(gamma);
  return bytes;
}

inline constexpr cmsCIExyYTRIPLE kAdobeRgbPrimaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
inline constexpr double kAdobeRgbGamma = 563.0 / 256.0;

// Adobe RGB (1998): its primaries, D65 white and the 563/256 power curve.
inline Bytes adobeRgbProfile() {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, kAdobeRgbGamma);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &kAdobeRgbPrimaries, curves);
  cmsFreeToneCurve(gamma);
  return profileBytes(profile);
}

using Matrix3 = std::array<std::array<double, 3>, 3>;

inline Matrix3 inverse3(const Matrix3& m) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  Matrix3 inv{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // Cofactor of (c, r) over the determinant.
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      inv[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
  }
  return inv;
}

// Linear RGB with these primaries and D65 white to CIE XYZ (white Y = 1).
inline Matrix3 rgbToXyzMatrix(const cmsCIExyYTRIPLE& primaries) {
  const cmsCIExyY p[3] = {primaries.Red, primaries.Green, primaries.Blue};
  Matrix3 m{};
  for (int c = 0; c < 3; ++c) {
    m[0][c] = p[c].x / p[c].y;
    m[1][c] = 1.0;
    m[2][c] = (1.0 - p[c].x - p[c].y) / p[c].y;
  }
  const double white[3] = {0.3127 / 0.3290, 1.0, (1.0 - 0.3127 - 0.3290) / 0.3290};
  const Matrix3 inv = inverse3(m);
  for (int c = 0; c < 3; ++c) {
    const double scale = inv[c][0] * white[0] + inv[c][1] * white[1] + inv[c][2] * white[2];
    for (int r = 0; r < 3; ++r) m[r][c] *= scale;
  }
  return m;
}

// The reference for a converted colour: samples (0 to `maxSample`) of a
// power-curve RGB space with these primaries, in linear sRGB by the plain 3×3
// matrix, with nothing clipped.
inline std::array<double, 3> referenceLinearSrgb(const cmsCIExyYTRIPLE& primaries, double gamma,
                                                 std::array<double, 3> samples, double maxSample = 255.0) {
  const cmsCIExyYTRIPLE rec709{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  const Matrix3 toXyz = rgbToXyzMatrix(primaries);
  const Matrix3 fromXyz = inverse3(rgbToXyzMatrix(rec709));
  std::array<double, 3> linear{};
  for (int c = 0; c < 3; ++c) linear[c] = std::pow(samples[c] / maxSample, gamma);
  std::array<double, 3> xyz{};
  for (int r = 0; r < 3; ++r) xyz[r] = toXyz[r][0] * linear[0] + toXyz[r][1] * linear[1] + toXyz[r][2] * linear[2];
  std::array<double, 3> out{};
  for (int r = 0; r < 3; ++r) out[r] = fromXyz[r][0] * xyz[0] + fromXyz[r][1] * xyz[1] + fromXyz[r][2] * xyz[2];
  return out;
}

// Adobe RGB colours for the readers: a saturated green, a mixed colour that
// also lies outside sRGB, and one inside it.
inline constexpr std::array<std::array<double, 3>, 3> kAdobeRgbTestColours = {{{0, 255, 0}, {30, 200, 60}, {200, 150, 120}}};

inline std::array<double, 3> adobeRgbReference(std::array<double, 3> samples, double maxSample = 255.0) {
  return referenceLinearSrgb(kAdobeRgbPrimaries, kAdobeRgbGamma, samples, maxSample);
}

// Expects the colour of the RGBA pixel at `rgba` to match `expected` within 1e-3.
inline void expectColourNear(const float* rgba, const std::array<double, 3>& expected) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgba[c], expected[static_cast<std::size_t>(c)], 1e-3) << "channel " << c;
}

// Expects the first pixels of an RGBA image to be kAdobeRgbTestColours in
// linear sRGB, opaque.
inline void expectAdobeRgbTestColours(const std::vector<float>& pixels) {
  ASSERT_GE(pixels.size(), kAdobeRgbTestColours.size() * 4);
  for (std::size_t i = 0; i < kAdobeRgbTestColours.size(); ++i) {
    SCOPED_TRACE(i);
    expectColourNear(pixels.data() + i * 4, adobeRgbReference(kAdobeRgbTestColours[i]));
    EXPECT_EQ(pixels[i * 4 + 3], 1.0f);
  }
}

// Inks (0 to 1) to sRGB-encoded colour.
using InkModel = std::array<double, 3> (*)(double c, double m, double y, double k);

// An input-class CMYK profile (a table of `points` per ink) whose inks give
// the colours of `model`.
inline Bytes cmykProfile(InkModel model, unsigned points = 9) {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  struct Cargo {
    cmsHTRANSFORM toLab;
    InkModel model;
  } cargo{cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0), model};
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab);

  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, points, 4, 3, nullptr);
  cmsStageSampleCLut16bit(
      clut,
      [](const cmsUInt16Number in[], cmsUInt16Number out[], void* data) -> cmsInt32Number {
        const auto& [toLab, inks] = *static_cast<Cargo*>(data);
        const std::array<double, 3> rgb = inks(in[0] / 65535.0, in[1] / 65535.0, in[2] / 65535.0, in[3] / 65535.0);
        cmsCIELab value;
        cmsDoTransform(toLab, rgb.data(), &value, 1);
        cmsFloat2LabEncoded(out, &value);
        return 1;
      },
      &cargo, 0);
  cmsDeleteTransform(cargo.toLab);

  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 4, 3);
  cmsPipelineInsertStage(pipeline, cmsAT_END, clut);
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 2.1);
  cmsSetDeviceClass(profile, cmsSigInputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
  cmsPipelineFree(pipeline);
  return profileBytes(profile);
}

// A CMYK profile whose inks follow the naive model
// sRGB = ((1 − C)(1 − K), (1 − M)(1 − K), (1 − Y)(1 − K)).
inline Bytes naiveCmykProfile() {
  return cmykProfile([](double c, double m, double y, double k) {
    return std::array<double, 3>{(1 - c) * (1 - k), (1 - m) * (1 - k), (1 - y) * (1 - k)};
  });
}

// A CMYK profile far from the naive model, as a press profile is: the inks
// spread (dot gain), each one dirties the others a little, and black never
// reaches zero.
inline Bytes pressCmykProfile(unsigned points = 9) {
  return cmykProfile([](double c, double m, double y, double k) {
    const auto spread = [](double ink) { return 1.0 - std::pow(1.0 - ink, 1.6); };
    const double sc = spread(c), sm = spread(m), sy = spread(y), sk = spread(k);
    const double paper = 0.06 + 0.94 * (1.0 - 0.9 * sk);
    return std::array<double, 3>{paper * (1.0 - 0.92 * sc) * (1.0 - 0.12 * sm) * (1.0 - 0.03 * sy),
                                 paper * (1.0 - 0.2 * sc) * (1.0 - 0.9 * sm) * (1.0 - 0.08 * sy),
                                 paper * (1.0 - 0.1 * sc) * (1.0 - 0.25 * sm) * (1.0 - 0.88 * sy)};
  }, points);
}

// The 8-bit sRGB code (not rounded) of a linear value.
inline double srgbCode(float linear) {
  const double v = linear;
  return 255.0 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055);
}

// What a Little CMS transform from `icc` into sRGB makes of 16-bit device
// samples (`format` TYPE_GRAY_FLT or TYPE_CMYK_FLT: the transform runs in
// float, free of the 16-bit tables' rounding in the shadows), in 8-bit codes.
inline std::vector<std::array<double, 3>> lcmsToSrgb(const Bytes& icc, cmsUInt32Number format,
                                                      const std::vector<std::uint16_t>& device,
                                                      cmsUInt32Number intent, cmsUInt32Number flags) {
  cmsHPROFILE profile = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM transform = cmsCreateTransform(profile, format, srgb, TYPE_RGB_DBL, intent, flags);
  cmsCloseProfile(profile);
  cmsCloseProfile(srgb);
  // Float CMYK reads ink in percent, float grey 0 to 1.
  const double scale = T_COLORSPACE(format) == PT_CMYK ? 100.0 : 1.0;
  std::vector<float> in(device.size());
  for (std::size_t i = 0; i < device.size(); ++i) in[i] = static_cast<float>(device[i] / 65535.0 * scale);
  const std::size_t pixels = device.size() / T_CHANNELS(format);
  std::vector<double> out(pixels * 3);
  EXPECT_NE(transform, nullptr);
  if (transform != nullptr) cmsDoTransform(transform, in.data(), out.data(), static_cast<cmsUInt32Number>(pixels));
  cmsDeleteTransform(transform);
  std::vector<std::array<double, 3>> codes(pixels);
  for (std::size_t i = 0; i < pixels; ++i) {
    for (std::size_t c = 0; c < 3; ++c) codes[i][c] = std::clamp(out[i * 3 + c], 0.0, 1.0) * 255.0;
  }
  return codes;
}

// Every pixel's colour within one 8-bit code of `expected` (one entry per
// pixel, or per 8 × 8 block when `block` is 8), opaque.
inline void expectSrgbCodes(const DecodedImage& image, const std::vector<std::array<double, 3>>& expected,
                            int block = 1) {
  ASSERT_EQ(static_cast<std::size_t>(image.width / block), expected.size());
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const float* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
      const std::array<double, 3>& want = expected[static_cast<std::size_t>(x / block)];
      for (std::size_t c = 0; c < 3; ++c) {
        ASSERT_NEAR(srgbCode(p[c]), want[c], 1.0) << "pixel " << x << "," << y << " channel " << c;
      }
      ASSERT_EQ(p[3], 1.0f);
    }
  }
}

// The profile with the type of every curve and table tag it holds
// ("curv", "para", "mft1", "mft2", "mAB ") replaced by an unknown one, so
// that Little CMS opens it but builds no transform from it.
inline Bytes withUnknownTagTypes(Bytes icc) {
  int replaced = 0;
  for (const char* type : {"curv", "para", "mft1", "mft2", "mAB "}) {
    for (auto at = std::search(icc.begin(), icc.end(), type, type + 4); at != icc.end();
         at = std::search(at, icc.end(), type, type + 4)) {
      std::copy_n("junk", 4, at);
      ++replaced;
    }
  }
  EXPECT_GT(replaced, 0);
  return icc;
}

// Tests build pages with designated initializers that name only the fields
// they set; the others keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// One page of a TIFF file written through libtiff. Samples are interleaved in
// native byte order (16-bit samples as pairs of bytes).
struct TiffPage {
  int width = 1;
  int height = 1;
  std::uint16_t bitsPerSample = 8;
  std::uint16_t samplesPerPixel = 3;
  std::uint16_t photometric = PHOTOMETRIC_RGB;
  std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  std::vector<std::uint16_t> extraSamples;  // types of the samples beyond the colour ones
  Bytes icc;
  std::uint16_t orientation = 0;  // 0: no tag
  int tileSize = 0;               // tiled with square tiles of this size when > 0
  std::vector<std::uint16_t> colormap;  // palette pages: 3 × 2^bits entries
  Bytes samples;
  std::string xmp;
};

inline bool writeTiff(const std::string& path, const std::vector<TiffPage>& pages) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  auto quiet = [](TIFF*, void*, const char*, const char*, va_list) { return 1; };
  TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
  TIFF* tif = TIFFOpenExt(path.c_str(), "w", options);
  TIFFOpenOptionsFree(options);
  if (tif == nullptr) return false;
  bool ok = true;
  for (const TiffPage& page : pages) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(page.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, page.bitsPerSample);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, page.samplesPerPixel);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, page.photometric);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, page.sampleFormat);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    if (!page.extraSamples.empty()) {
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(page.extraSamples.size()),
                   page.extraSamples.data());
    }
    if (page.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
    if (!page.icc.empty()) {
      TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(page.icc.size()), page.icc.data());
    }
    if (page.orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, page.orientation);
    if (!page.xmp.empty()) {
      TIFFSetField(tif, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(page.xmp.size()), page.xmp.data());
    }
    if (!page.colormap.empty()) {
      const std::size_t n = page.colormap.size() / 3;
      TIFFSetField(tif, TIFFTAG_COLORMAP, page.colormap.data(), page.colormap.data() + n,
                   page.colormap.data() + 2 * n);
    }
    if (pages.size() > 1) TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    const std::size_t bytesPerPixel = std::size_t{page.samplesPerPixel} * page.bitsPerSample / 8;
    const std::size_t rowBytes = static_cast<std::size_t>(page.width) * page.samplesPerPixel * page.bitsPerSample / 8;
    if (page.tileSize > 0) {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, static_cast<std::uint32_t>(page.tileSize));
      TIFFSetField(tif, TIFFTAG_TILELENGTH, static_cast<std::uint32_t>(page.tileSize));
      const auto t = static_cast<std::size_t>(page.tileSize);
      Bytes tile(t * t * bytesPerPixel);
      for (int ty = 0; ty < page.height; ty += page.tileSize) {
        for (int tx = 0; tx < page.width; tx += page.tileSize) {
          std::fill(tile.begin(), tile.end(), 0);
          for (std::size_t r = 0; r < t && ty + static_cast<int>(r) < page.height; ++r) {
            const std::size_t columns = std::min<std::size_t>(t, static_cast<std::size_t>(page.width - tx));
            std::memcpy(tile.data() + r * t * bytesPerPixel,
                        page.samples.data() + (ty + r) * rowBytes + static_cast<std::size_t>(tx) * bytesPerPixel,
                        columns * bytesPerPixel);
          }
          ok &= TIFFWriteTile(tif, tile.data(), static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty), 0, 0) >= 0;
        }
      }
    } else {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(page.height));
      Bytes row(rowBytes);
      for (int y = 0; y < page.height; ++y) {
        std::memcpy(row.data(), page.samples.data() + static_cast<std::size_t>(y) * rowBytes, rowBytes);
        ok &= TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0) == 1;
      }
    }
    ok &= TIFFWriteDirectory(tif) == 1;
  }
  TIFFClose(tif);
  return ok;
}

// 16-bit samples as the bytes a TiffPage holds.
inline Bytes samples16(const std::vector<std::uint16_t>& values) {
  Bytes out(values.size() * 2);
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

}  // namespace velto::nodes::detail::test
