// Writes the seed corpora of the fuzz targets, FOLDER/<target>/<seed>, from
// the project's own writers and the fixtures of its tests; a few formats and
// layouts no writer produces (GIF, PNM, a TrueType font, HEIF through libheif,
// a DNG and TIFF pages of other layouts, codecs and damaged strips through
// libtiff, luminance/chroma and premultiplied EXR through OpenEXR's writer,
// JPEG files with damaged entropy data or without their Adobe marker through
// libjpeg, WebP files with an EXIF chunk, a small container in extended XMP,
// PDF text, ICC profiles through Little CMS) are put together here the way
// the tests make them. Small images only: seeds stay a few kilobytes.
//
//   fuzz_make_seeds FOLDER SOURCE_ROOT

#include <lcms2.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <ImfHeader.h>
#include <ImfRgbaFile.h>
#include <tinyexr.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "core/buffer_pool.h"
#include "nodes/lut/lut_file.h"
#include "nodes/io/image_file_writer.h"
#include "nodes/io/output_format.h"
#include "nodes/io/output_metadata.h"
#include "nodes/io/patch_container.h"
#include "nodes/io/psd_writer.h"
#include "tests/io/dng_test_file.h"
#include "tests/io/jpeg_test_file.h"
#include "tests/io/palette_test_files.h"
#include "tests/io/png_test_file.h"
#include "tests/io/tiff_test_support.h"
#include "tests/robustness/sample_documents.h"
#include "tests/support/pdf_file.h"
#include "tests/support/test_image.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace velto::nodes::detail;

// Set once by main before the first seed function runs. The target folders lie below it, and so do
// the ".scratch.*" files, which stand directly in it because several of the writers used here only
// write to a path.
fs::path outputRoot;
// Counted by failed() and read by main for the exit status. One seed that cannot be made therefore
// does not keep the later ones from being written.
int failures = 0;

// Makes the target's folder when it is not there yet and truncates an existing seed, so a second
// run into the same folder replaces seeds by name. Empty bytes give an empty file; a caller that
// would rather leave the seed out has to test for that first, as the HEIF loop does.
void put(const std::string& target, const std::string& name, const Bytes& bytes) {
  const fs::path folder = outputRoot / target;
  fs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies by the string's length and not up to a zero byte, so texts with NUL bytes inside, such as
// the installer's argument lists, arrive whole.
void put(const std::string& target, const std::string& name, const std::string& text) {
  put(target, name, Bytes(text.begin(), text.end()));
}

// Reads in binary mode, byte for byte. A file that cannot be opened yields an empty vector, with
// no exception and no count in `failures`.
Bytes readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reports and counts but does not throw or exit: the caller goes on, usually by returning empty
// bytes.
void failed(const std::string& what) {
  std::fprintf(stderr, "fuzz_make_seeds: %s\n", what.c_str());
  ++failures;
}

// Writes the low 16 bits, high byte first, and drops anything above them. Signed fields are cast
// to 16 bits by the callers, so -200 goes out as 0xFF38.
void putBE16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// Built from two 16-bit halves, the upper one first: 0x00010000 becomes the bytes 00 01 00 00.
void putBE32(Bytes& b, std::uint32_t v) {
  putBE16(b, v >> 16);
  putBE16(b, v & 0xFFFF);
}
// The low byte goes first, the order GIF uses for its sizes; the other 16-bit helper is for the
// big-endian formats.
void putLE16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// ---------------------------------------------------------------- ICC profiles

Bytes profileBytes(cmsHPROFILE profile) {
  // Little CMS is asked twice: with a null buffer it only reports the size, with a buffer of that
  // size it fills it. A null profile skips both calls and comes out as empty bytes.
  cmsUInt32Number size = 0;
  Bytes bytes;
  if (profile != nullptr && cmsSaveProfileToMem(profile, nullptr, &size)) {
    bytes.resize(size);
    // A failed second call would leave a buffer of zeros that looks like a profile, so it is
    // emptied and falls into the failure report below.
    if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
  }
  // Takes over the handle. Callers pass a profile they have just created and must not use or close
  // it afterwards.
  if (profile != nullptr) cmsCloseProfile(profile);
  // A null handle, a failed size query and a failed save all meet here as empty bytes, so one test
  // reports the three of them.
  if (bytes.empty()) failed("ICC profile");
  return bytes;
}

// A CMYK output profile whose two-point tables (both ways) hold zeros: small,
// yet enough for the gamut view's CMYK path to convert and estimate the ink
// limit, and for the TIFF reader to convert a CMYK page through.
cmsHPROFILE flatCmykProfile() {
  // The caller owns the returned profile; here it is handed straight to profileBytes, which closes
  // it.
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 2.1);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  // One pass for each direction: AToB0 leads from four inks to the three Lab values, BToA0 from
  // three back to four. The channel counts have to agree with the colour spaces set above.
  for (auto [tag, in, out] : {std::tuple{cmsSigAToB0Tag, 4u, 3u}, std::tuple{cmsSigBToA0Tag, 3u, 4u}}) {
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, in, out);
    // Two grid points per input channel keep the tables tiny: 2^4 * 3 = 48 values one way and 2^3
    // * 4 = 32 the other. The null table pointer is what leaves them at zero.
    cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocCLut16bit(nullptr, 2, in, out, nullptr));
    // Little CMS stores its own copy of the pipeline with the tag, so the local one is freed right
    // after and does not belong to the profile.
    cmsWriteTag(profile, tag, pipeline);
    cmsPipelineFree(pipeline);
  }
  return profile;
}

// ---------------------------------------------------------------- images

OutputMetadata richMetadata(bool longPatch) {
  // Fills each kind of metadata the seeds need in one record: text fields, an Exif block and a
  // container. With `longPatch` the patch is padded with kInlinePatchLimit spaces, which JSON
  // allows after a document, so it passes the limit whatever the sample's own length.
  OutputMetadata metadata;
  metadata.title = "Probe";
  metadata.creator = "Team";
  metadata.keywords = {"a", "b"};
  metadata.exif = velto::testing::sampleExifBlock();
  ContainerPayload container;
  container.patchJson = velto::testing::sampleChildPatch();
  // A patch beyond the inline limit goes in compressed and Base64-encoded.
  if (longPatch) container.patchJson += std::string(kInlinePatchLimit, ' ');
  container.version = "1.0.0";
  container.originalPage = 2;
  container.originalScale = 0.5;
  // Uses the upper half of the 64 bits too: the value lies above 2^53, so it would not survive a
  // trip through a double unchanged.
  container.originalHash = 0x0123456789abcdefULL;
  container.sourceNodeId = 7;
  // The container is optional in the record; imageSeeds dereferences it again for its bare packet,
  // which relies on this assignment.
  metadata.container = container;
  return metadata;
}

// Writes the picture in `format` and returns the file's bytes.
Bytes written(const velto::core::ImageBuffer& image, OutputFormat format, const std::string& extension,
              const OutputMetadata* metadata, std::int32_t colorProfile = 0, std::int32_t exrDepth = 0) {
  // The extension only names the scratch file at this point; `options.format` is what selects the
  // format. Calls with the same extension share one path, so a file must be read and removed
  // before the next call.
  const fs::path path = outputRoot / (".scratch." + extension);
  ImageWriteOptions options;
  options.format = static_cast<std::int32_t>(format);
  // May be null, which stands for no metadata at all; the WebP and extended XMP seeds call it that
  // way, while others pass an empty record.
  options.metadata = metadata;
  options.dpi = 300;
  options.colorProfile = colorProfile;
  options.exrDepth = exrDepth;
  std::string error;
  // On failure the writer's message is printed under the extension and empty bytes are returned. A
  // caller that puts them unchecked writes an empty seed, and the run ends with status 1.
  if (!writeImageFile(image, path.string(), options, error)) {
    failed(extension + ": " + error);
    return {};
  }
  Bytes bytes = readBytes(path);
  fs::remove(path);
  return bytes;
}

// A 16 x 40 scan-line EXR of half R, G and B written by TinyEXR in one of
// the compressions the project's writer does not use (it writes ZIP): 40
// rows give PIZ two chunks and the others several.
Bytes tinyExrFile(int compression) {
  // The pixels are made as one float plane per channel, handed to TinyEXR through raw pointers and
  // stored as half. The result is a memory block that is copied into Bytes and given back.
  constexpr int kWidth = 16;
  constexpr int kHeight = 40;
  std::vector<float> planes[3];
  for (int c = 0; c < 3; ++c) {
    // The factor c + 3 gives each plane its own step and the modulus keeps values between 0 and 96
    // / 40 = 2.4. Pixel 50 of the first plane is 150 % 97 = 53, which gives 1.325.
    for (int i = 0; i < kWidth * kHeight; ++i) planes[c].push_back(static_cast<float>((i * (c + 3)) % 97) / 40.0f);
  }
  EXRHeader header;
  InitEXRHeader(&header);
  // The zero initialisation also ends the one-letter names set in the loop, which write just the
  // first character of the name array.
  EXRChannelInfo channels[3] = {};
  int inputTypes[3];
  int storedTypes[3];
  unsigned char* images[3];
  for (int c = 0; c < 3; ++c) {
    channels[c].name[0] = "BGR"[c];  // the order TinyEXR expects
    inputTypes[c] = TINYEXR_PIXELTYPE_FLOAT;
    storedTypes[c] = TINYEXR_PIXELTYPE_HALF;
    // The planes are filled in the order R, G, B while the channels run B, G, R, hence 2 - c:
    // channel 0, named B, takes plane 2.
    images[c] = reinterpret_cast<unsigned char*>(planes[2 - c].data());
  }
  // Header and image point at arrays on this stack frame. TinyEXR's functions that free a header
  // or an image would free those arrays, so they must not be called here.
  header.num_channels = 3;
  header.channels = channels;
  header.pixel_types = inputTypes;
  header.requested_pixel_types = storedTypes;
  header.compression_type = compression;
  EXRImage image;
  InitEXRImage(&image);
  image.num_channels = 3;
  image.width = kWidth;
  image.height = kHeight;
  image.images = images;
  unsigned char* memory = nullptr;
  const char* error = nullptr;
  // A size of zero is the sign of failure. Only then is the message looked at, and it may still be
  // null.
  const std::size_t size = SaveEXRImageToMemory(&image, &header, &memory, &error);
  if (size == 0) {
    failed(std::string("EXR: ") + (error != nullptr ? error : "no bytes"));
    // The message was allocated by TinyEXR and goes back through its own function, after failed()
    // has copied it into the printed text.
    if (error != nullptr) FreeEXRErrorMessage(error);
    return {};
  }
  Bytes bytes(memory, memory + size);
  // TinyEXR allocates the block with malloc, so it is released with free and not delete, once its
  // bytes are copied.
  std::free(memory);
  return bytes;
}

// The file OpenEXR's own RGBA writer makes of `pixels` with `header`, storing
// what `channels` asks for, colour multiplied by alpha.
Bytes openExrWritten(const Imf::Header& header, Imf::RgbaChannels channels, const std::vector<Imf::Rgba>& pixels) {
  // Expects `pixels` row by row for the header's whole data window, and that window to start at 0,
  // 0: OpenEXR takes the frame buffer's base as the address of pixel (0, 0).
  const fs::path path = outputRoot / ".scratch.exr";
  // Both corners of the window belong to it, which is why width and height below are max - min +
  // 1: a picture 6 wide has max.x = 5.
  const Imath::Box2i window = header.dataWindow();
  // OpenEXR reports errors by exceptions, the constructor's included. They are turned into a
  // counted failure here so that the later seeds are still made.
  try {
    Imf::RgbaOutputFile out(path.c_str(), header, channels);
    // The strides count pixels, not bytes: 1 from column to column and one row's width from line
    // to line.
    out.setFrameBuffer(pixels.data(), 1, static_cast<std::size_t>(window.max.x - window.min.x + 1));
    out.writePixels(window.max.y - window.min.y + 1);
  } catch (const std::exception& e) {
    failed(std::string("OpenEXR: ") + e.what());
    return {};
  }
  // Read only after the try block, where `out` has been destroyed and the file is complete on
  // disk.
  Bytes bytes = readBytes(path);
  fs::remove(path);
  return bytes;
}

// A 6 x 4 picture through OpenEXR's own RGBA writer: RGB with alpha,
// luminance with alpha, or luminance with chroma (RY and BY subsampled
// 2 x 2), with and without alpha. Alpha runs from 0 to 1.
Bytes openExrFile(Imf::RgbaChannels channels) {
  constexpr int kWidth = 6;
  constexpr int kHeight = 4;
  std::vector<Imf::Rgba> pixels;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    // Alpha goes through 0, 0.25, 0.5, 0.75 and 1 in turn, and the colours are multiplied by it as
    // OpenEXR stores them. Pixel 2 has alpha 0.5 and becomes 0.15, 0.25, 0.4.
    const float a = static_cast<float>(i % 5) / 4.0f;
    pixels.emplace_back(0.3f * a, (0.1f + 0.2f * static_cast<float>(i % 7)) * a, 0.8f * a, a);
  }
  return openExrWritten(Imf::Header(kWidth, kHeight), channels, pixels);
}

// A GIF of w x h pixels with a four-colour table; the LZW stream sends a
// clear code before every pixel code, so the code width never grows.
Bytes gifFile(int width, int height, bool transparent) {
  // Put together in file order: signature, screen size, colour table, an optional transparency
  // block, the image header, the LZW data in blocks and the trailer.
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  putLE16(b, static_cast<std::uint32_t>(width));
  putLE16(b, static_cast<std::uint32_t>(height));
  // In 0x81 the top bit announces a global table and the low three bits, here 1, give its size as
  // 2^(1+1) = 4 entries.
  b.insert(b.end(), {0x81, 0, 0});  // global table of 4 colours
  b.insert(b.end(), {0, 0, 0, 255, 0, 0, 0, 255, 0, 255, 255, 255});
  // A graphic control extension of four data bytes: flag 1 switches transparency on, the delay is
  // zero, and colour 3, the white entry, becomes the transparent one.
  if (transparent) b.insert(b.end(), {0x21, 0xF9, 4, 1, 0, 0, 3, 0});
  b.insert(b.end(), {0x2C, 0, 0, 0, 0});
  putLE16(b, static_cast<std::uint32_t>(width));
  putLE16(b, static_cast<std::uint32_t>(height));
  // No local colour table and no interlacing, so the rows follow from top to bottom.
  b.push_back(0);
  b.push_back(2);  // minimum code size: codes of 3 bits, clear = 4, end = 5
  Bytes codes;
  std::uint32_t bits = 0;
  int count = 0;
  // Packs 3-bit codes from the low end of each byte, as GIF's LZW does. The first three codes are
  // 4, 0, 4 and make the bits 1 0000 0100: the byte 0x04 goes out and a single 1 bit waits for the
  // next code.
  auto emit = [&](std::uint32_t code) {
    bits |= code << count;
    count += 3;
    while (count >= 8) {
      codes.push_back(static_cast<std::uint8_t>(bits));
      bits >>= 8;
      count -= 8;
    }
  };
  for (int i = 0; i < width * height; ++i) {
    emit(4);
    // The term i / width shifts the pattern by one from row to row, and the modulus keeps the
    // index inside the four-colour table.
    emit(static_cast<std::uint32_t>((i * 7 + i / width) % 4));
  }
  emit(5);
  // The end code rarely closes on a byte boundary; the bits left over go out in a last byte filled
  // up with zeros.
  if (count > 0) codes.push_back(static_cast<std::uint8_t>(bits));
  // GIF carries its data in blocks of at most 255 bytes with a length byte before each. The 6 x 5
  // picture needs 61 codes, 183 bits or 23 bytes, and so a single block.
  for (std::size_t at = 0; at < codes.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, codes.size() - at);
    b.push_back(static_cast<std::uint8_t>(n));
    b.insert(b.end(), codes.begin() + static_cast<std::ptrdiff_t>(at),
             codes.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  // A block of length zero ends the image data, and 0x3B after it ends the file.
  b.push_back(0);
  b.push_back(0x3B);
  return b;
}

// The header is taken as given, so `samples` has to match it: width x height, times three for P6.
// "P6" with 3 x 2 pixels needs 18.
Bytes pnmFile(const std::string& header, int samples, bool sixteen) {
  Bytes b(header.begin(), header.end());
  for (int i = 0; i < samples; ++i) {
    // One 16-bit value serves both depths: wide samples go out high byte first, as the format
    // asks, narrow ones keep the high byte. Sample 2 is 5806 = 0x16AE, written as 16 AE or as 16.
    const std::uint32_t v = static_cast<std::uint32_t>(i * 2903 % 65536);
    if (sixteen) {
      putBE16(b, v);
    } else {
      b.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  return b;
}

// Called by libheif, maybe several times for one file, so it appends. `userdata` is the Bytes
// object handed to heif_context_write, and the data is copied before the call returns.
heif_error appendToBytes(heif_context*, const void* data, size_t size, void* userdata) {
  auto* out = static_cast<Bytes*>(userdata);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
}

// An 8 x 8 picture through libheif's encoder for `format`; empty when this
// libheif has none. `gridWrapped` makes it 7 x 7, the coded 8 x 8 wrapped in
// a one-tile grid that crops it (libheif's form for older readers), so that
// the grid path is reached from the start.
Bytes heifFile(heif_compression_format format, bool alpha, bool gridWrapped = false) {
  // Paired with heif_deinit at the end; the context is freed before that, and the objects made
  // inside the branch are released before the context.
  heif_init(nullptr);
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  Bytes out;
  // Without an encoder for the format, `out` stays empty and failed() is not called: what codecs a
  // libheif build has is no error of this program. The caller then leaves the seed out.
  if (heif_context_get_encoder_for_format(ctx, format, &encoder).code == heif_error_Ok) {
    heif_encoder_set_lossy_quality(encoder, 50);
    heif_image* image = nullptr;
    const int n = alpha ? 4 : 3;
    const int side = gridWrapped ? 7 : 8;
    heif_image_create(side, side, heif_colorspace_RGB,
                      alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, side, side, 8);
    int stride = 0;
    // The plane's rows may be padded, so a row starts at y * stride and not at y * side * n.
    // `stride` is set by this call.
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < side; ++y) {
      // x counts bytes across the row, so neighbouring channels of a pixel differ by 29; the cast
      // wraps the sum to eight bits.
      for (int x = 0; x < side * n; ++x) plane[y * stride + x] = static_cast<std::uint8_t>(x * 29 + y * 31);
    }
    heif_encoding_options* options = heif_encoding_options_alloc();
    // Asks for a quarter turn clockwise, so the readers meet an orientation in each of these
    // seeds.
    options->image_orientation = heif_orientation_rotate_90_cw;
    options->macOS_compatibility_workaround = gridWrapped ? 1 : 0;
    if (heif_context_encode_image(ctx, image, encoder, options, nullptr).code == heif_error_Ok) {
      // The 1 is the version of the writer structure, the one that has just the write callback;
      // `out` travels along as its user data.
      heif_writer writer{1, appendToBytes};
      heif_context_write(ctx, &writer, &out);
    }
    heif_encoding_options_free(options);
    heif_image_release(image);
    heif_encoder_release(encoder);
  }
  heif_context_free(ctx);
  heif_deinit();
  return out;
}

// A small linear DNG as the RAW tests write it, turned by its orientation.
Bytes dngFile(bool mosaic) {
  // The DNG writer of the tests takes a path, so the file passes through the scratch folder like
  // the others. On failure empty bytes go back to the caller.
  const fs::path path = outputRoot / ".scratch.dng";
  velto::testing::DngSpec spec;
  spec.width = 8;
  spec.height = 6;
  // Orientation 6 means a quarter turn for display: 8 x 6 stored pixels show as 6 x 8.
  spec.orientation = 6;
  spec.mosaic = mosaic;
  if (!velto::testing::writeLinearDng(path.string(), spec)) {
    failed("cannot write a DNG");
    return {};
  }
  Bytes bytes = readBytes(path);
  fs::remove(path);
  return bytes;
}

// A 4 x 4 tiled TIFF of 16 x 16 tiles: the layout whose tile size a header
// can set to anything.
Bytes tiledTiffFile(int bits, bool floating) {
  const fs::path path = outputRoot / ".scratch.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) {
    failed("cannot write a tiled TIFF");
    return {};
  }
  // 20 x 18 pixels take two tiles of 16 each way, four in all. The right-hand tiles have 4 columns
  // inside the picture and the lower ones 2 rows, so a reader has to crop.
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 20);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 18);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, floating ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
  TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
  // Asked only after the tags above, since libtiff works the size out from them: 16 * 16 * 3 = 768
  // bytes at 8 bits and 3072 at 32.
  const std::size_t tileBytes = static_cast<std::size_t>(TIFFTileSize(tif));
  Bytes tile(tileBytes);
  for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<std::uint8_t>(i * 13 % 251);
  // For float samples the byte pattern is replaced, as arbitrary bytes would also form NaN and
  // huge numbers. The values written run from 0 up to at most 96 / 50 = 1.92.
  if (floating) {
    for (std::size_t i = 0; i + 4 <= tile.size(); i += 4) {
      const float v = static_cast<float>(i % 97) / 50.0f;
      std::memcpy(tile.data() + i, &v, 4);
    }
  }
  // The four tiles get the same content, the part beyond the picture's edge included, because
  // libtiff writes whole tiles.
  for (ttile_t t = 0; t < TIFFNumberOfTiles(tif); ++t) {
    TIFFWriteEncodedTile(tif, t, tile.data(), static_cast<tmsize_t>(tile.size()));
  }
  // Closing writes the directory; before that the file on disk cannot be read as a TIFF.
  TIFFClose(tif);
  Bytes bytes = readBytes(path);
  fs::remove(path);
  return bytes;
}

// One page in strips (or square tiles) written through libtiff, its samples a
// pattern of bytes. A strip or tile named by `damaged` is overwritten
// afterwards with bytes its codec cannot decode, as in a file damaged on disk
// (as the TIFF reader's tests damage theirs).
struct TiffSeed {
  // The defaults describe a plain 8-bit RGB page, so a seed names just the fields in which it
  // differs. The order of the fields matters: designated initialisers have to follow it.
  int width = 16;
  int height = 12;
  std::uint16_t bits = 8;
  // Counts the extra samples as well: CMYK with one alpha has 5 here and one entry in
  // `extraSamples`.
  std::uint16_t samples = 3;
  std::uint16_t photometric = PHOTOMETRIC_RGB;
  std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  std::uint16_t compression = COMPRESSION_NONE;
  std::vector<std::uint16_t> extraSamples;  // the types of the samples beyond the colour ones
  Bytes icc;
  // With the default height of 12 this gives three strips, so `damaged = 1` hits the middle one
  // and leaves an intact strip on either side.
  std::uint32_t rowsPerStrip = 4;
  std::uint32_t tileSize = 0;  // tiles instead of strips when > 0
  // The index of the strip or tile to overwrite, counted from 0; a negative value leaves the page
  // intact.
  int damaged = -1;
};

// Sets the tags, writes the blocks through the codec, closes the file and only then damages it, so
// the damage stands in otherwise well-formed data. A failed block or a damage that finds no target
// is counted, but the bytes are still returned.
Bytes tiffFile(const TiffSeed& seed) {
  const fs::path path = outputRoot / ".scratch.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) {
    failed("cannot write a TIFF");
    return {};
  }
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, seed.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, seed.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, seed.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, seed.samples);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, seed.sampleFormat);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, seed.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, seed.compression);
  if (!seed.extraSamples.empty()) {
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(seed.extraSamples.size()),
                 seed.extraSamples.data());
  }
  if (seed.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
  if (!seed.icc.empty()) {
    TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(seed.icc.size()), seed.icc.data());
  }
  // A palette page needs a colour map of 2^bits entries for each of red, green and blue. They lie
  // one after another in `map`, and libtiff takes three pointers: at 8 bits 768 values, with the
  // parts starting at 0, 256 and 512.
  if (seed.photometric == PHOTOMETRIC_PALETTE) {
    const std::size_t n = std::size_t{1} << seed.bits;
    std::vector<std::uint16_t> map(3 * n);
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<std::uint16_t>(i * 40503u);
    TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
  }
  // A tile size takes precedence: `rowsPerStrip` is then neither written to the file nor used for
  // the block sizes.
  const bool tiled = seed.tileSize > 0;
  if (tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, seed.tileSize);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, seed.tileSize);
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, seed.rowsPerStrip);
  }
  const std::uint32_t blocks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (std::uint32_t i = 0; i < blocks; ++i) {
    // The last strip holds only the rows left.
    const std::uint32_t rowsLeft = static_cast<std::uint32_t>(seed.height) - (tiled ? 0 : i * seed.rowsPerStrip);
    // libtiff is told how many bytes a block has, so a strip that runs past the last row must be
    // shorter. With 10 rows in strips of 4 the third would hold 2.
    const tmsize_t size = tiled ? TIFFTileSize(tif) : TIFFVStripSize(tif, std::min(seed.rowsPerStrip, rowsLeft));
    Bytes block(static_cast<std::size_t>(size));
    // i * 7 shifts the pattern from block to block, so a decoder that mixed up two strips would
    // show it in the pixels.
    for (std::size_t k = 0; k < block.size(); ++k) block[k] = static_cast<std::uint8_t>((k * 13 + i * 7) % 251);
    const tmsize_t written =
        tiled ? TIFFWriteEncodedTile(tif, i, block.data(), size) : TIFFWriteEncodedStrip(tif, i, block.data(), size);
    if (written < 0) failed("cannot write a TIFF block");
  }
  // The file must be closed before the damage, which works on the finished file through its path
  // and needs the block positions libtiff has written by now.
  TIFFClose(tif);
  if (seed.damaged >= 0 && !test::overwriteTiffChunk(path.string(), static_cast<std::uint32_t>(seed.damaged))) {
    failed("no TIFF block to damage");
  }
  Bytes bytes = readBytes(path);
  fs::remove(path);
  return bytes;
}

// A 4-bit grey ThunderScan page whose last strip ends two rows early, as in a
// file whose strips end before the picture does. libtiff has no encoder for
// the format; every byte here is the code of one raw pixel.
Bytes shortThunderScanFile() {
  const fs::path path = outputRoot / ".scratch.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) {
    failed("cannot write a ThunderScan TIFF");
    return {};
  }
  constexpr int kWidth = 16;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 12);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 4);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_THUNDERSCAN);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
  // Three strips for 12 rows, the last with 2 rows of codes where 4 are due: 32 bytes in place of
  // 64.
  for (std::uint32_t strip = 0; strip < 3; ++strip) {
    Bytes codes;
    for (int i = 0; i < (strip == 2 ? 2 : 4) * kWidth; ++i) {
      // The top two bits set mark a raw pixel, the low four are its grey: i = 3 gives 15 and the
      // byte 0xCF.
      codes.push_back(static_cast<std::uint8_t>(0xC0 | (i * 5 % 16)));
    }
    // The raw call stores the bytes as they are and does not pass them to a codec, which is why it
    // also accepts a strip with too few rows.
    if (TIFFWriteRawStrip(tif, strip, codes.data(), static_cast<tmsize_t>(codes.size())) < 0) {
      failed("cannot write a ThunderScan strip");
    }
  }
  TIFFClose(tif);
  Bytes bytes = readBytes(path);
  fs::remove(path);
  return bytes;
}

// LogL (Y) or LogLuv (XYZ) values of `pixels` pixels: black, greys, colours
// and light above white.
std::vector<float> logLuvValues(std::size_t pixels, bool xyz) {
  // The luminance runs from 0 to 2 and passes 1 at i = 3. X is 0.6 to 1.0 times and Z 0.5 to 0.95
  // times that. For i = 4 in XYZ the three values are 1.333, 1.333 and 0.667.
  std::vector<float> values;
  for (std::size_t i = 0; i < pixels; ++i) {
    const float y = static_cast<float>(i % 7) / 3.0f;
    if (xyz) {
      values.insert(values.end(), {y * (0.6f + 0.1f * static_cast<float>(i % 5)), y,
                                   y * (0.5f + 0.15f * static_cast<float>(i % 4))});
    } else {
      values.push_back(y);
    }
  }
  return values;
}

// The photometric tag decides how many floats a pixel has: 8 x 6 pixels make 48 for LogL and 144
// for LogLuv. The width reaches the test writer only through the number of values beside the
// height.
Bytes logLuvFile(std::uint16_t photometric, std::uint16_t compression, int width, int height, int tileSize = 0) {
  const fs::path path = outputRoot / ".scratch.tif";
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const std::vector<float> values = logLuvValues(pixels, photometric == PHOTOMETRIC_LOGLUV);
  if (!velto::nodes::detail::test::writeLogLuvTiff(path.string(), photometric, compression, height, values, tileSize)) {
    failed("cannot write a LogLuv TIFF");
  }
  Bytes bytes = readBytes(path);
  fs::remove(path);
  return bytes;
}

// Makes three small pictures and sends them through the project's writers with different metadata.
// What those writers do not produce comes from the builders above. The same encoded pictures also
// serve the readers of Exif, profiles and containers.
void imageSeeds() {
  velto::core::BufferPool pool;
  // RGBA: colours in steps of 0.1 from 0 to 1, alpha rising from 0.25 at the left edge to 0.65 at
  // the right, so no pixel is fully opaque.
  const auto image = velto::testing::makeImage(pool, 9, 7, 4, [](int x, int y, int c) {
    return c == 3 ? 0.25f + 0.05f * static_cast<float>(x) : static_cast<float>((x * 3 + y * 5 + c) % 11) / 10.0f;
  });
  const auto grey = velto::testing::makeImage(pool, 5, 3, 1, [](int x, int y, int) {
    return static_cast<float>(x + 2 * y) / 10.0f;
  });
  // Reaches (5 * 3 + 3) * 0.75 = 13.5 in the last corner, so the HDR and EXR seeds carry light
  // well above white.
  const auto bright = velto::testing::makeImage(pool, 6, 4, 3, [](int x, int y, int c) {
    return static_cast<float>(x * (c + 1) + y) * 0.75f;  // above 1 for the float formats
  });
  // An empty record, passed by address. It is not the same as the null pointer other seed
  // functions hand to written().
  const OutputMetadata plain;
  const OutputMetadata rich = richMetadata(false);
  const OutputMetadata richLong = richMetadata(true);

  // stb_image's family.
  put("decode_stb", "image.png", written(image, OutputFormat::Png, "png", &rich));
  put("decode_stb", "adobe.png", written(image, OutputFormat::Png, "png", &plain, 1));
  put("decode_stb", "grey.png", written(grey, OutputFormat::Png, "png", &plain));
  put("decode_stb", "image.jpg", written(image, OutputFormat::Jpeg, "jpg", &rich));
  put("decode_stb", "p3.jpg", written(image, OutputFormat::Jpeg, "jpg", &plain, 2));
  put("decode_stb", "image.bmp", written(image, OutputFormat::Bmp, "bmp", &plain));
  put("decode_stb", "image.tga", written(image, OutputFormat::Tga, "tga", &plain));
  put("decode_stb", "image.hdr", written(bright, OutputFormat::Hdr, "hdr", &plain));
  put("decode_stb", "image.gif", gifFile(6, 5, true));
  // The sample counts follow the headers: 3 x 2 grey pixels are 6, the RGB files 3 x 2 x 3 = 18
  // and 2 x 2 x 3 = 12. A maximum of 65535 calls for two bytes a sample.
  put("decode_stb", "grey16.pgm", pnmFile("P5\n3 2\n65535\n", 6, true));
  put("decode_stb", "colour8.ppm", pnmFile("P6\n3 2\n255\n", 18, false));
  put("decode_stb", "colour16.ppm", pnmFile("P6\n2 2\n65535\n", 12, true));

  put("decode_tiff", "image8.tif", written(image, OutputFormat::Tiff8, "tif", &rich));
  put("decode_tiff", "image16.tif", written(image, OutputFormat::Tiff16, "tif", &plain, 1));
  put("decode_tiff", "grey.tif", written(grey, OutputFormat::Tiff8, "tif", &plain));
  put("decode_tiff", "tiled8.tif", tiledTiffFile(8, false));
  put("decode_tiff", "tiledfloat.tif", tiledTiffFile(32, true));
  put("decode_tiff", "logl.tif", logLuvFile(PHOTOMETRIC_LOGL, COMPRESSION_SGILOG, 8, 6));
  put("decode_tiff", "logluv.tif", logLuvFile(PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG, 8, 6));
  put("decode_tiff", "logluv24.tif", logLuvFile(PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG24, 8, 6));
  // 20 x 18 in tiles of 16 again leaves tiles that reach past the right and lower edges.
  put("decode_tiff", "logluvtiled.tif", logLuvFile(PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG, 20, 18, 16));
  // Signed samples, which the reader refuses before either of its roads.
  put("decode_tiff", "int8.tif", tiffFile({.samples = 1, .photometric = PHOTOMETRIC_MINISBLACK,
                                           .sampleFormat = SAMPLEFORMAT_INT}));
  put("decode_tiff", "int16.tif", tiffFile({.bits = 16, .sampleFormat = SAMPLEFORMAT_INT}));
  put("decode_tiff", "int32.tif", tiffFile({.bits = 32, .samples = 1, .photometric = PHOTOMETRIC_MINISBLACK,
                                            .sampleFormat = SAMPLEFORMAT_INT}));
  // CMYK with alpha (associated or not) and with samples of no stated meaning.
  const Bytes cmyk = profileBytes(flatCmykProfile());
  // Five samples are the four inks and one extra, whose type tells the reader what to make of it.
  // The same small profile is embedded in each of these CMYK pages.
  put("decode_tiff", "cmykalpha.tif", tiffFile({.samples = 5, .photometric = PHOTOMETRIC_SEPARATED,
                                                .extraSamples = {EXTRASAMPLE_UNASSALPHA}, .icc = cmyk}));
  put("decode_tiff", "cmykassoc16.tif", tiffFile({.bits = 16, .samples = 5, .photometric = PHOTOMETRIC_SEPARATED,
                                                  .extraSamples = {EXTRASAMPLE_ASSOCALPHA}, .icc = cmyk}));
  put("decode_tiff", "cmykextra.tif", tiffFile({.samples = 5, .photometric = PHOTOMETRIC_SEPARATED,
                                                .extraSamples = {EXTRASAMPLE_UNSPECIFIED}, .icc = cmyk}));
  put("decode_tiff", "cmykextras.tif",
      tiffFile({.samples = 6, .photometric = PHOTOMETRIC_SEPARATED,
                .extraSamples = {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED}, .icc = cmyk}));
  // Ordinary layouts with their second strip (a tile) damaged, and strips
  // that end before the picture.
  put("decode_tiff", "palettelzwdamaged.tif", tiffFile({.samples = 1, .photometric = PHOTOMETRIC_PALETTE,
                                                        .compression = COMPRESSION_LZW, .damaged = 1}));
  put("decode_tiff", "rgblzwdamaged.tif", tiffFile({.compression = COMPRESSION_LZW, .damaged = 1}));
  // JPEG works in blocks of 8 rows and libtiff refuses strips that are no multiple of them, so the
  // default of 4 rows would not do. 24 rows give three strips, the middle one damaged.
  put("decode_tiff", "rgbjpegdamaged.tif",
      tiffFile({.height = 24, .compression = COMPRESSION_JPEG, .rowsPerStrip = 8, .damaged = 1}));
  put("decode_tiff", "greylzwdamaged.tif", tiffFile({.samples = 1, .photometric = PHOTOMETRIC_MINISBLACK,
                                                     .compression = COMPRESSION_LZW, .damaged = 1}));
  // Four tiles, of which number 1 is the upper right one: the damage falls into a tile that is
  // cropped as well.
  put("decode_tiff", "tiledlzwdamaged.tif",
      tiffFile({.width = 20, .height = 18, .compression = COMPRESSION_LZW, .tileSize = 16, .damaged = 1}));
  put("decode_tiff", "shortstrips.tif", shortThunderScanFile());

  put("decode_exr", "half.exr", written(bright, OutputFormat::Exr, "exr", &plain));
  put("decode_exr", "float.exr", written(image, OutputFormat::Exr, "exr", &plain, 0, 1));
  put("decode_exr", "none.exr", tinyExrFile(TINYEXR_COMPRESSIONTYPE_NONE));
  put("decode_exr", "rle.exr", tinyExrFile(TINYEXR_COMPRESSIONTYPE_RLE));
  put("decode_exr", "zips.exr", tinyExrFile(TINYEXR_COMPRESSIONTYPE_ZIPS));
  put("decode_exr", "piz.exr", tinyExrFile(TINYEXR_COMPRESSIONTYPE_PIZ));
  put("decode_exr", "premultiplied.exr", openExrFile(Imf::WRITE_RGBA));
  put("decode_exr", "premultipliedgrey.exr", openExrFile(Imf::WRITE_YA));
  put("decode_exr", "chroma.exr", openExrFile(Imf::WRITE_YC));
  put("decode_exr", "chromaalpha.exr", openExrFile(Imf::WRITE_YCA));

  put("decode_webp", "lossy.webp", written(image, OutputFormat::Webp, "webp", &rich));
  put("decode_webp", "lossless.webp", written(image, OutputFormat::WebpLossless, "webp", &plain));

  put("decode_psd", "compact.psd", velto::testing::sampleLayeredPsd());
  // A 16-bit document set up by hand. The sample vectors have to match the sizes beside them: 5 *
  // 4 pixels in 4 channels for the composite, 3 * 2 * 4 for the layer, 4 for the 2 x 2 mask and 20
  // for the alpha channel.
  PsdDocument doc;
  doc.width = 5;
  doc.height = 4;
  doc.depth = 16;
  doc.composite.assign(5 * 4 * 4, 40000);
  PsdLayer deep;
  deep.name = "Maske";
  deep.width = 3;
  deep.height = 2;
  deep.samples.assign(3 * 2 * 4, 1234);
  deep.hasMask = true;
  // The mask is smaller than its layer, 2 x 2 against 3 x 2, so a reader cannot take the one size
  // for the other.
  deep.maskWidth = 2;
  deep.maskHeight = 2;
  deep.maskSamples.assign(4, 30000);
  doc.layers.push_back(deep);
  doc.alphaChannels.push_back({"Alpha 1", std::vector<std::uint16_t>(5 * 4, 65535)});
  put("decode_psd", "layered16.psd", encodeLayeredPsd(doc));

  for (auto [format, name, alpha, grid] : {std::tuple{heif_compression_HEVC, "image.heic", false, false},
                                           std::tuple{heif_compression_HEVC, "alpha.heic", true, false},
                                           std::tuple{heif_compression_HEVC, "grid.heic", false, true},
                                           std::tuple{heif_compression_AV1, "image.avif", false, false}}) {
    const Bytes bytes = heifFile(format, alpha, grid);
    // Empty bytes mean that this libheif could not write the format. The seed is skipped then and
    // the run can still succeed.
    if (!bytes.empty()) put("decode_heif", name, bytes);
  }
  put("decode_raw", "linear.dng", dngFile(false));
  put("decode_raw", "mosaic.dng", dngFile(true));
  // The crop box cuts 80 x 40 units out of the page and the rotation turns them, so the page shows
  // as 40 x 80. The content, a blue area with a red diagonal, reaches beyond the box.
  velto::testing::PdfPage turned;
  turned.cropBox = "10 5 90 45";
  turned.rotate = 90;
  turned.content = "0 0 1 rg 0 0 100 50 re f 1 0 0 RG 2 w 0 0 m 100 50 l S";
  put("decode_pdf", "page.pdf", velto::testing::makePdf({velto::testing::PdfPage{}}));
  put("decode_pdf", "turned.pdf", velto::testing::makePdf({turned, velto::testing::PdfPage{}}));

  // The readers of embedded data take whole files.
  put("exif", "image.jpg", written(image, OutputFormat::Jpeg, "jpg", &rich));
  put("exif", "image.tif", written(grey, OutputFormat::Tiff8, "tif", &rich));
  put("exif", "block.tif", velto::testing::sampleExifBlock());
  put("icc_extract", "adobe.png", written(image, OutputFormat::Png, "png", &plain, 1));
  put("icc_extract", "p3.jpg", written(image, OutputFormat::Jpeg, "jpg", &plain, 2));
  put("xmp_container", "image.png", written(image, OutputFormat::Png, "png", &rich));
  put("xmp_container", "image.jpg", written(image, OutputFormat::Jpeg, "jpg", &rich));
  put("xmp_container", "image.tif", written(grey, OutputFormat::Tiff8, "tif", &rich));
  // The long patch goes in compressed; the PNG is the smallest of its files.
  put("xmp_container", "long.png", written(grey, OutputFormat::Png, "png", &richLong));
  // The same container without a picture around it: the project's own function writes the elements
  // and the wrapper is typed by hand, so the reader also starts from a bare packet.
  ContainerPayload payload = *rich.container;
  std::string packet = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description>";
  appendContainerXmpElements(packet, payload);
  packet += "</rdf:Description></rdf:RDF></x:xmpmeta>";
  put("xmp_container", "packet.xmp", packet);
  // The same pictures as for the XMP reader, once with the patch inline and once with it
  // compressed.
  put("container_json", "image.png", written(image, OutputFormat::Png, "png", &rich));
  put("container_json", "long.png", written(grey, OutputFormat::Png, "png", &richLong));
}

// ---------------------------------------------------------------- damaged stb_image, PSD and EXR files

// A 6 x 5 PNG of 8-bit samples (colour type 2 or 3 with a palette), its rows
// in zlib's stored blocks, where a flipped byte changes only pixels and the
// Adler-32 alone can tell; interlaced in Adam7's passes when asked.
Bytes storedPng(int colourType, bool interlaced) {
  // The filtered rows go into a zlib stream at level 0, so a sample keeps its own byte in the
  // file. damagedImageSeeds counts on that when it picks the byte to flip.
  constexpr int kWidth = 6;
  constexpr int kHeight = 5;
  const int bytesPerPixel = colourType == 3 ? 1 : 3;
  Bytes pixels;
  for (int i = 0; i < kWidth * kHeight * bytesPerPixel; ++i) {
    // Palette files need indices below 4, RGB files use the full byte. For i = 8 the sum is 321,
    // which gives index 1 or the sample 65.
    pixels.push_back(static_cast<std::uint8_t>((i * 40 + i / 7) % (colourType == 3 ? 4 : 256)));
  }
  const Bytes palette = colourType == 3 ? test::pngChunk("PLTE", {0, 0, 0, 255, 0, 0, 0, 255, 0, 255, 255, 255}) : Bytes{};
  return test::pngWithImageData(kWidth, kHeight, 8, colourType, interlaced ? 1 : 0,
                                test::deflateBytes(test::pngRows(kWidth, kHeight, bytesPerPixel, pixels, interlaced), 0),
                                palette);
}

// Where `type` first stands in a file, just past it; 0 when nowhere.
std::size_t after(const Bytes& file, const std::string& type) {
  // A plain search for the bytes, not a walk through the file's structure. A tag at 37 gives 41,
  // where a PNG chunk's data begins. Zero cannot be a hit, since a match ends at least the tag's
  // length into the file.
  const auto at = std::search(file.begin(), file.end(), type.begin(), type.end());
  return at == file.end() ? 0 : static_cast<std::size_t>(at - file.begin()) + type.size();
}

// The first `fraction` of a file.
Bytes cut(const Bytes& file, double fraction) {
  // The length is rounded down: two thirds of 100 bytes are 66. The fraction must lie between 0
  // and 1.
  return Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(file.size()) * fraction));
}

// Where the header of a single-part EXR file ends and its offset table starts.
std::size_t exrTable(const Bytes& file) {
  // Starts behind the four magic and four version bytes. An attribute is a name and a type, each
  // ended by a zero, then a 4-byte size and the value; a zero where a name would start ends the
  // header. The attribute lineOrder takes 10 + 10 + 4 + 1 = 25 bytes. The file has to be whole.
  std::size_t at = 8;
  while (at < file.size() && file[at] != 0) {
    for (int text = 0; text < 2; ++text) at = static_cast<std::size_t>(std::find(file.begin() + static_cast<std::ptrdiff_t>(at), file.end(), 0) - file.begin()) + 1;
    // Copied as the machine holds integers, which fits EXR's byte order on little-endian hosts;
    // the chunk offsets further down are read in the same way.
    std::uint32_t size = 0;
    std::memcpy(&size, file.data() + at, 4);
    at += 4 + size;
  }
  // Steps over the zero that ended the header.
  return at + 1;
}

// A 16 x 40 picture in steps PIZ compresses well, through OpenEXR's writer.
Bytes openExrPiz(Imf::LineOrder order) {
  // Flat steps: alpha changes after 8 pixels, red across the row, green from row to row. Pixel 24
  // has alpha 1, red 8 / 16 = 0.5 and green 0.125. PIZ packs up to 32 rows together, so 40 rows
  // make two chunks.
  constexpr int kWidth = 16;
  constexpr int kHeight = 40;
  std::vector<Imf::Rgba> pixels;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    const float a = static_cast<float>((i / 8) % 4 + 1) / 4.0f;
    pixels.emplace_back(static_cast<float>(i % 16) / 16.0f * a, static_cast<float>(i / 16 % 8) / 8.0f * a, 0.5f * a, a);
  }
  // The line order is an argument since OpenEXR then writes the same frame buffer from the last
  // row upwards, and a reader must not take the order of chunks for the order of rows.
  return openExrWritten(Imf::Header(kWidth, kHeight, 1.0f, Imath::V2f(0, 0), 1.0f, order, Imf::PIZ_COMPRESSION),
                        Imf::WRITE_RGBA, pixels);
}

// Files of the decoders' families damaged the ways their readers now find:
// PNG checksums, files cut short, damaged PIZ and ZIP chunks and EXR headers.
void damagedImageSeeds() {
  // Each file starts out intact and gets one precise change. Where a format has several checksums
  // or length fields, the others are put right again, so the reader meets just the one fault
  // meant.
  velto::core::BufferPool pool;
  const auto image = velto::testing::makeImage(pool, 9, 7, 4, [](int x, int y, int c) {
    return c == 3 ? 1.0f : static_cast<float>((x * 3 + y * 5 + c) % 11) / 10.0f;
  });
  const OutputMetadata plain;

  // The length of the chunk whose data starts at `data`.
  const auto chunkLength = [](const Bytes& png, std::size_t data) {
    // `data` is a position as after() returns it. A chunk is length, type, data, so the big-endian
    // length stands 8 to 5 bytes before the data.
    return (std::size_t{png[data - 8]} << 24) | (std::size_t{png[data - 7]} << 16) |
           (std::size_t{png[data - 6]} << 8) | png[data - 5];
  };
  Bytes idatCrc = written(image, OutputFormat::Png, "png", &plain);
  const std::size_t idat = after(idatCrc, "IDAT");
  // The byte right behind the data is the first of the chunk's CRC. The pixels stay correct and
  // only the checksum disagrees. The test for 0 skips the edit when no IDAT was found.
  if (idat != 0) idatCrc[idat + chunkLength(idatCrc, idat)] ^= 0x01;
  put("decode_stb", "idatcrc.png", idatCrc);
  for (const auto& [name, colourType, interlaced] : {std::tuple{"adler.png", 2, false}, std::tuple{"adlerinterlaced.png", 2, true},
                                                     std::tuple{"adlerpalette.png", 3, false}}) {
    Bytes png = storedPng(colourType, interlaced);
    const std::size_t data = after(png, "IDAT");
    const std::size_t length = chunkLength(png, data);
    // Offset 8 into the data: 2 bytes of zlib header, 5 of the stored block's header and the first
    // row's filter byte come before the first sample. Changing the filter byte would alter the
    // whole row's decoding.
    png[data + 8] ^= 0x10;  // a sample in the stored block
    // A PNG chunk's CRC covers the type and the data, hence the start 4 bytes earlier and the
    // length + 4. It is worked out anew after the flip, so that the chunk passes and the Adler-32
    // inside it is left to disagree.
    const uLong crc = crc32(0, png.data() + data - 4, static_cast<uInt>(length + 4));
    for (std::size_t i = 0; i < 4; ++i) png[data + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    put("decode_stb", name, png);
  }
  Bytes plteCrc = storedPng(3, false);
  // Byte 4 of the palette is the green of its second entry, which turns from 0 to 1. The CRC is
  // left as it was, so it no longer fits.
  plteCrc[after(plteCrc, "PLTE") + 4] ^= 0x01;
  put("decode_stb", "pltecrc.png", plteCrc);
  put("decode_stb", "cut.bmp", cut(written(image, OutputFormat::Bmp, "bmp", &plain), 2.0 / 3.0));
  put("decode_stb", "cutrle.tga", cut(written(image, OutputFormat::Tga, "tga", &plain), 2.0 / 3.0));
  put("decode_stb", "cut.gif", cut(gifFile(6, 5, false), 2.0 / 3.0));

  const Bytes psd = velto::testing::sampleLayeredPsd();
  // A PSD ends with its merged picture, so the missing 20 bytes come off that and the layers
  // before it are complete.
  put("decode_psd", "cut.psd", Bytes(psd.begin(), psd.end() - 20));

  Bytes piz = openExrPiz(Imf::INCREASING_Y);
  if (!piz.empty()) {
    // A byte in the middle of the first chunk's codes.
    std::uint64_t offset = 0;
    // The first entry of the offset table is the file position of the first chunk. A chunk starts
    // with its row number and its data size, 4 bytes each, so the size is read at offset + 4 and
    // the data begins at offset + 8.
    std::memcpy(&offset, piz.data() + exrTable(piz), 8);
    std::uint32_t size = 0;
    std::memcpy(&size, piz.data() + offset + 4, 4);
    // Three quarters into the chunk's data lies past the tables PIZ puts first; the sizes stay
    // right, so the damage shows up during decoding and not before.
    piz[offset + 8 + size * 3 / 4] ^= 0x01;
    put("decode_exr", "pizdamaged.exr", piz);
  }
  put("decode_exr", "decreasingpiz.exr", openExrPiz(Imf::DECREASING_Y));
  Bytes zips = tinyExrFile(TINYEXR_COMPRESSIONTYPE_ZIPS);
  if (!zips.empty()) {
    Bytes lineOrder = zips;
    // The length 20 is given because the text has zeros inside: the attribute's name and its type
    // are both lineOrder, each with its closing zero. Without it the string would stop at the
    // first.
    const std::size_t value = after(lineOrder, std::string("lineOrder\0lineOrder\0", 20));
    // After name and type come the 4-byte size and then the one-byte value. EXR knows 0, 1 and 2
    // for the line order, so 3 is none of them.
    if (value != 0) lineOrder[value + 4] = 3;
    put("decode_exr", "lineorder.exr", lineOrder);
    // The last row's chunk holds a zlib stream of one byte fewer than the row.
    std::uint64_t last = 0;
    // ZIPS packs a single row into a chunk, so 40 rows have 40 table entries of 8 bytes and the
    // last row's is number 39.
    std::memcpy(&last, zips.data() + exrTable(zips) + 8 * 39, 8);
    // A row is 16 pixels of 3 half channels, 96 bytes; the stream unpacks to 95.
    const Bytes zlib = test::deflateBytes(Bytes(16 * 3 * 2 - 1, 128));
    // Cuts the file behind the last chunk's 8-byte header. The size in that header is then set to
    // the new stream's, so the chunk itself is consistent and only the unpacked length falls
    // short.
    zips.resize(static_cast<std::size_t>(last) + 8);
    const auto length = static_cast<std::uint32_t>(zlib.size());
    std::memcpy(zips.data() + last + 4, &length, 4);
    zips.insert(zips.end(), zlib.begin(), zlib.end());
    put("decode_exr", "zipsshort.exr", zips);
  }
}

// ---------------------------------------------------------------- JPEG and WebP layouts

// A JPEG of the given encoding and size, a picture with grain.
Bytes grainyJpeg(const velto::nodes::detail::test::JpegEncoding& encoding, int width, int height) {
  // The pattern is a slope with a hash on top: h >> 26 lies between 0 and 63, and at 160 x 128 the
  // slope ends at 143, so the sum stays at 206 or below. The grain keeps the entropy data long
  // enough for the damage placed far inside it.
  return velto::nodes::detail::test::encodeJpeg(encoding, width, height, [](int x, int y, int c) {
    const std::uint32_t h = (static_cast<std::uint32_t>(x) * 2654435761u) ^ (static_cast<std::uint32_t>(y + c) * 40503u);
    return static_cast<std::uint8_t>((x + y) / 2 + (h >> 26));
  });
}

// A lossless WebP with an extended header and an "EXIF" chunk after its image
// data whose block gives orientation 6 (after JPEG's "Exif" and two zero
// bytes where `prefixed`).
Bytes orientedWebp(const velto::core::ImageBuffer& image, bool prefixed) {
  // Written with null metadata, and its chunks are reused as they stand. The new file is built
  // around them: an extended header in front, the Exif chunk behind.
  const Bytes simple = written(image, OutputFormat::WebpLossless, "webp", nullptr);
  // 20 bytes are the 12 of the RIFF header and the 8 of one chunk header; anything shorter has no
  // image chunk. The caller counts the empty result as a failure.
  if (simple.size() < 20) return {};
  const auto chunk = [](const char* code, const Bytes& payload) {
    Bytes c(code, code + 4);
    // The size field gives the payload alone, low byte first. An odd payload is followed by a zero
    // that the size does not count.
    const auto n = static_cast<std::uint32_t>(payload.size());
    c.insert(c.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
    c.insert(c.end(), payload.begin(), payload.end());
    if (n % 2 == 1) c.push_back(0);
    return c;
  };
  // The extended header stores width and height less one in 24 bits each, so 9 x 7 goes in as 8
  // and 6.
  const std::uint32_t w = static_cast<std::uint32_t>(image.desc.width) - 1;
  const std::uint32_t h = static_cast<std::uint32_t>(image.desc.height) - 1;
  // The flag 0x10 announces alpha and 0x08 an Exif chunk.
  const Bytes header = {0x08 | 0x10, 0, 0, 0, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                        static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(h),
                        static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h >> 16)};
  Bytes exif = prefixed ? Bytes{'E', 'x', 'i', 'f', 0, 0} : Bytes{};
  // The smallest Exif block for the purpose: a little-endian TIFF header, a directory at offset 8
  // with one entry, and no further directory. The entry is tag 0x0112, the orientation, one 16-bit
  // value of 6. It has 26 bytes, 32 with the prefix.
  const Bytes block = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  exif.insert(exif.end(), block.begin(), block.end());
  // The extended header has to be the first chunk. The 12 bytes skipped in `simple` are its own
  // RIFF header, for which a new one is written below.
  Bytes chunks = chunk("VP8X", header);
  chunks.insert(chunks.end(), simple.begin() + 12, simple.end());
  const Bytes exifChunk = chunk("EXIF", exif);
  chunks.insert(chunks.end(), exifChunk.begin(), exifChunk.end());
  Bytes file = {'R', 'I', 'F', 'F'};
  // A RIFF size leaves out the tag and the size field themselves but counts the four letters
  // "WEBP", hence the + 4.
  const auto riffSize = static_cast<std::uint32_t>(chunks.size() + 4);
  file.insert(file.end(), {static_cast<std::uint8_t>(riffSize), static_cast<std::uint8_t>(riffSize >> 8),
                           static_cast<std::uint8_t>(riffSize >> 16), static_cast<std::uint8_t>(riffSize >> 24),
                           'W', 'E', 'B', 'P'});
  file.insert(file.end(), chunks.begin(), chunks.end());
  return file;
}

// A JPEG whose container is split as extended XMP although it is small: the
// split of a record forced below its size, the extended part in two pieces.
Bytes extendedXmpJpeg(const velto::core::ImageBuffer& image) {
  OutputMetadata metadata = richMetadata(false);
  metadata.exif.clear();
  // The second argument is the forced limit in bytes. An empty optional means that the record
  // could not be split that way, and the seed is reported as failed.
  const std::optional<SplitXmpPacket> split = splitXmpPacket(metadata, 800);
  const Bytes plain = written(image, OutputFormat::Jpeg, "jpg", nullptr);
  if (!split || plain.size() < 2) {
    failed("extended XMP seed");
    return {};
  }
  // Writes one APP1 segment. Its length field counts its own two bytes but not the marker, and it
  // has 16 bits, so head and body together must stay below 65534 bytes.
  const auto app1 = [](Bytes& out, const std::string& head, const std::string& body) {
    putBE16(out, 0xFFE1);
    putBE16(out, static_cast<std::uint32_t>(2 + head.size() + body.size()));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
  };
  Bytes segments;
  // The length 29 takes in the zero byte that ends the signature; built without a length, the
  // string would lose it.
  app1(segments, std::string("http://ns.adobe.com/xap/1.0/", 29), split->standard);
  const std::string& extended = split->extended;
  const std::size_t half = extended.size() / 2;
  // The first piece gets the half rounded down and the second the rest, so nothing is lost at an
  // odd length: 101 bytes are split into 50 and 51.
  for (const auto& [offset, size] : {std::pair{std::size_t{0}, half}, std::pair{half, extended.size() - half}}) {
    // Built with sizeof, so a zero byte at the signature's end is kept, which a plain conversion
    // from the array would drop.
    std::string head(kExtendedXmpSignature, sizeof kExtendedXmpSignature);
    head += split->guid;
    Bytes numbers;
    // Both pieces state the full length of the extended part and their own offset in it, and carry
    // the same GUID. From these a reader can join them.
    putBE32(numbers, static_cast<std::uint32_t>(extended.size()));
    putBE32(numbers, static_cast<std::uint32_t>(offset));
    head.append(numbers.begin(), numbers.end());
    app1(segments, head, extended.substr(offset, size));
  }
  // The segments go right behind the two-byte start marker, before the segments the writer made.
  Bytes file(plain.begin(), plain.begin() + 2);
  file.insert(file.end(), segments.begin(), segments.end());
  file.insert(file.end(), plain.begin() + 2, plain.end());
  return file;
}

// Palette files one of whose pixels names an entry past the palette the
// decoder holds: a Windows and an OS/2 BMP (whose palette stb_image reads
// four entries short), a PNG of 4-bit indices interlaced, a run-length TGA
// and a GIF.
void paletteSeeds() {
  // 35 pixels, and a width of 7 that is no multiple of 4, so formats that pad their rows have to
  // do so here.
  constexpr int w = 7;
  constexpr int h = 5;
  const auto palette = [](int entries) {
    Bytes rgb(3 * static_cast<std::size_t>(entries));
    // Wraps at 256 and gives neighbouring entries different colours.
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return rgb;
  };
  // Runs of indices below `top`, the last pixel naming `last`.
  const auto indices = [](int top, int last) {
    Bytes out;
    // Runs of three equal indices give the run-length formats something to pack. 35 pixels make
    // twelve runs, so with `top` = 12 each palette entry is named.
    for (int i = 0; i < w * h; ++i) out.push_back(static_cast<std::uint8_t>((i / 3) % top));
    out.back() = static_cast<std::uint8_t>(last);
    return out;
  };
  // Twelve entries are numbered 0 to 11, so 12 is the first one past the palette.
  put("decode_stb", "palettebeyond.bmp", test::indexedBmp(40, 8, w, h, indices(12, 12), palette(12)));
  // Here the index 13 lies inside the 16 entries written, yet past the 12 that are left when a
  // reader stops four short.
  put("decode_stb", "paletteos2.bmp", test::indexedBmp(12, 4, w, h, indices(12, 13), palette(16)));
  put("decode_stb", "palettebeyond.png", test::indexedPng(w, h, 4, indices(6, 9), palette(6), true));
  put("decode_stb", "palettebeyond.tga", test::indexedTga(8, w, h, indices(10, 200), palette(10), true));
  // Code size 4 lets the stream express indices up to 15; with the 3 bits that eight colours need,
  // the index 12 could not be written.
  put("decode_stb", "palettebeyond.gif", test::indexedGif(w, h, indices(8, 12), palette(8), {.codeSize = 4}));
}

void jpegWebpSeeds() {
  using velto::nodes::detail::test::JpegEncoding;
  velto::core::BufferPool pool;
  const auto image = velto::testing::makeImage(pool, 9, 7, 4, [](int x, int y, int c) {
    return c == 3 ? 1.0f : static_cast<float>((x * 3 + y * 5 + c) % 11) / 10.0f;
  });
  // Eight bytes of entropy data that hold no Huffman code, kilobytes before
  // the data ends (where libjpeg-turbo decodes on its fast path while it has
  // the whole file in its buffer).
  const Bytes grainy = grainyJpeg({.lumaH = 2, .lumaV = 2}, 160, 128);
  // The two members of `scan` bound the entropy data. More than 200 bytes are asked for so that
  // the eight changed at offset 150 lie inside it, with data still following.
  if (const auto scan = velto::nodes::detail::test::firstScanData(grainy); scan && scan->second > scan->first + 200) {
    put("decode_stb", "badhuffman.jpg", velto::nodes::detail::test::withoutHuffmanCodes(grainy, scan->first + 150));
  } else {
    failed("bad Huffman code seed");
  }
  // Four components without the Adobe marker: CMYK, with and without a profile.
  JpegEncoding unmarked{.input = JCS_CMYK, .stored = JCS_CMYK, .adobeMarker = false};
  put("decode_stb", "cmyknomarker.jpg", grainyJpeg(unmarked, 32, 24));
  // The same encoding once more, now with the profile; the marker stays absent, so the two files
  // differ in the profile alone.
  unmarked.icc = profileBytes(flatCmykProfile());
  put("decode_stb", "cmyknomarkericc.jpg", grainyJpeg(unmarked, 32, 24));
  // Some writers put JPEG's prefix before the Exif block in a WebP and others do not, so both
  // forms go to the image decoder and to the Exif reader.
  for (const bool prefixed : {false, true}) {
    const Bytes webp = orientedWebp(image, prefixed);
    if (webp.empty()) {
      failed("oriented WebP seed");
      continue;
    }
    put("decode_webp", prefixed ? "orientedexif.webp" : "oriented.webp", webp);
    put("exif", prefixed ? "orientedexif.webp" : "oriented.webp", webp);
  }
  put("xmp_container", "extended.jpg", extendedXmpJpeg(image));
}

// ---------------------------------------------------------------- font

struct Table {
  // Exactly four characters: trueTypeFont copies four bytes without looking at the length.
  const char* tag;
  // Unpadded. The directory records this true length, and the filling up to four bytes happens
  // when the font is written.
  Bytes data;
};

// A TrueType font with four glyphs (empty, square, a curved triangle and a
// compound of both), a format 4 or format 12 character map and a kerning pair.
Bytes trueTypeFont(bool format12) {
  // Builds each table as big-endian bytes and puts the directory in front at the end, when the
  // lengths are known. Four numbers must agree across the tables: the glyph count in hhea, hmtx
  // and maxp, and the offsets in loca.
  Bytes glyf;
  // Glyph n lies between loca[n] and loca[n + 1], so the table has one entry more than there are
  // glyphs, and two equal offsets mean an empty glyph. The finished list is 0, 0, 34, 68, 96.
  std::vector<std::uint32_t> loca = {0, 0};  // glyph 0 is empty
  // Appends one outline to `glyf` and its end to `loca`, so the order of the calls decides the
  // glyph numbers. Both outlines state the same bounding box, 0, 0 to 600, 700.
  auto simpleGlyph = [&](std::vector<std::pair<int, int>> points, std::vector<bool> onCurve) {
    putBE16(glyf, 1);  // one contour
    putBE16(glyf, 0);
    putBE16(glyf, 0);
    putBE16(glyf, 600);
    putBE16(glyf, 700);
    // TrueType stores the index of a contour's last point, from which the reader gets the number
    // of points: four points give 3.
    putBE16(glyf, static_cast<std::uint32_t>(points.size() - 1));
    putBE16(glyf, 0);  // no instructions
    // Only the on-curve bit is ever set. With the short-coordinate and repeat bits clear, a reader
    // expects one flag per point and 16-bit differences.
    for (bool on : onCurve) glyf.push_back(on ? 1 : 0);  // flags: 16-bit coordinates
    int last = 0;
    for (auto [x, y] : points) {
      // Coordinates are differences to the point before, in two's complement: from 550 to 50 is
      // -500, written as 0xFE0C. x and y come as separate lists, hence the two loops and the reset
      // of `last`.
      putBE16(glyf, static_cast<std::uint32_t>(static_cast<std::uint16_t>(x - last)));
      last = x;
    }
    last = 0;
    for (auto [x, y] : points) {
      putBE16(glyf, static_cast<std::uint32_t>(static_cast<std::uint16_t>(y - last)));
      last = y;
    }
    if (glyf.size() % 2 != 0) glyf.push_back(0);
    loca.push_back(static_cast<std::uint32_t>(glyf.size()));
  };
  simpleGlyph({{50, 0}, {550, 0}, {550, 700}, {50, 700}}, {true, true, true, true});
  simpleGlyph({{0, 0}, {300, 700}, {600, 0}, {300, 200}}, {true, false, true, true});
  // A contour count of -1 marks a compound glyph; its bounding box follows.
  putBE16(glyf, 0xFFFF);  // compound
  for (int i = 0; i < 4; ++i) putBE16(glyf, i == 2 ? 600 : (i == 3 ? 700 : 0));
  putBE16(glyf, 0x0020 | 0x0002 | 0x0001);  // more components, x/y offsets, 16-bit arguments
  putBE16(glyf, 1);
  putBE16(glyf, 0);
  putBE16(glyf, 0);
  // The bit for more components is missing here, which ends the list. The glyph is the square as
  // it is, plus the triangle at half size moved by 100, 50.
  putBE16(glyf, 0x0002 | 0x0001 | 0x0008);  // x/y offsets, 16-bit arguments, a scale
  putBE16(glyf, 2);
  putBE16(glyf, 100);
  putBE16(glyf, 50);
  putBE16(glyf, 0x2000);  // scale 0.5 in 2.14
  loca.push_back(static_cast<std::uint32_t>(glyf.size()));
  const std::uint32_t numGlyphs = 4;

  // The 54 bytes of head in their fixed order. The checksum adjustment is left at 0, as the
  // checksums in the directory are, so a reader that verifies them would refuse the font.
  Bytes head;
  putBE32(head, 0x00010000);
  putBE32(head, 0x00010000);
  putBE32(head, 0);
  putBE32(head, 0x5F0F3CF5);
  putBE16(head, 0);
  putBE16(head, 1000);  // units per em
  // The creation and modification times, 8 bytes each, as zeros.
  for (int i = 0; i < 4; ++i) putBE32(head, 0);
  putBE16(head, 0);
  putBE16(head, 0);
  putBE16(head, 600);
  putBE16(head, 700);
  putBE16(head, 0);
  putBE16(head, 8);
  putBE16(head, 2);
  putBE16(head, 1);  // long offsets in loca
  putBE16(head, 0);

  Bytes hhea;
  putBE32(hhea, 0x00010000);
  putBE16(hhea, 800);
  putBE16(hhea, static_cast<std::uint16_t>(-200));
  putBE16(hhea, 90);
  putBE16(hhea, 650);
  // Eleven fields in a row from the left side bearing to the metric format. Number 3 is the rise
  // of the caret's slope, and 1 over a run of 0 makes it upright.
  for (int i = 0; i < 11; ++i) putBE16(hhea, i == 3 ? 1 : 0);
  putBE16(hhea, numGlyphs);  // numberOfHMetrics

  Bytes hmtx;
  // Advance widths of 600, 620, 640 and 660, so a wrong glyph number shows in the length of a
  // text.
  for (std::uint32_t g = 0; g < numGlyphs; ++g) {
    putBE16(hmtx, 600 + 20 * g);
    putBE16(hmtx, 50);
  }
  Bytes maxp;
  // Version 0.5 of maxp, the short form that holds nothing but the number of glyphs.
  putBE32(maxp, 0x00005000);
  putBE16(maxp, numGlyphs);
  // Four bytes per offset, as the 1 in head's loca format announces; with the short form the
  // offsets would be halved and take two.
  Bytes locaTable;
  for (std::uint32_t offset : loca) putBE32(locaTable, offset);

  Bytes cmap;
  putBE16(cmap, 0);
  putBE16(cmap, 1);
  // Platform 3 with encoding 10 for the full Unicode range or 1 for its first 65536 characters.
  // The subtable follows at 12, behind the 4-byte header and this one 8-byte record.
  putBE16(cmap, 3);
  putBE16(cmap, format12 ? 10 : 1);
  putBE32(cmap, 12);
  if (format12) {
    // A -> 1, V..W -> 2..3, U+00E4 -> 3, U+20AC -> 2
    const std::vector<std::array<std::uint32_t, 3>> groups = {
        {'A', 'A', 1}, {'V', 'W', 2}, {0xE4, 0xE4, 3}, {0x20AC, 0x20AC, 2}};
    putBE16(cmap, 12);
    putBE16(cmap, 0);
    // 16 bytes of header and 12 per group: four groups make 64.
    putBE32(cmap, static_cast<std::uint32_t>(16 + 12 * groups.size()));
    putBE32(cmap, 0);
    putBE32(cmap, static_cast<std::uint32_t>(groups.size()));
    // A group is its first character, its last and the glyph of the first. The groups must be in
    // ascending order, since readers search them by halving.
    for (const auto& g : groups) {
      for (std::uint32_t v : g) putBE32(cmap, v);
    }
  } else {
    // Segments A..A, V..W and the closing 0xFFFF, all by delta.
    const std::vector<std::array<std::uint32_t, 3>> segments = {{'A', 'A', 1}, {'V', 'W', 2}, {0xFFFF, 0xFFFF, 0}};
    const std::uint32_t count = static_cast<std::uint32_t>(segments.size());
    putBE16(cmap, 4);
    // 14 bytes of header, 2 of padding and four arrays of 2 bytes per segment: three segments make
    // 16 + 24 = 40.
    putBE16(cmap, 16 + 8 * count);
    putBE16(cmap, 0);
    putBE16(cmap, 2 * count);
    // This value and the next hold for three segments and have to be changed by hand if a segment
    // is added.
    putBE16(cmap, 4);  // search range: 2 * 2^floor(log2(3))
    putBE16(cmap, 1);
    putBE16(cmap, 2 * count - 4);
    // Format 4 lists the end codes of all segments first, then a padding word, the start codes,
    // the deltas and the range offsets, so the same segments are gone through several times.
    for (const auto& s : segments) putBE16(cmap, s[1]);
    putBE16(cmap, 0);
    for (const auto& s : segments) putBE16(cmap, s[0]);
    // The delta is added to the character modulo 65536. For 'A' it is 1 - 65 = 0xFFC0, for 'V' 2 -
    // 86 = 0xFFAC, which also takes 'W' to glyph 3. The closing segment gets 1, so 0xFFFF leads to
    // glyph 0.
    for (const auto& s : segments) putBE16(cmap, (s[2] - s[0]) & 0xFFFF);
    // A range offset of 0 tells the reader to use the delta alone and no glyph array.
    for (std::uint32_t i = 0; i < count; ++i) putBE16(cmap, 0);
  }

  Bytes kern;
  putBE16(kern, 0);
  putBE16(kern, 1);
  putBE16(kern, 0);
  // 6 bytes of subtable header, 8 for the pair count and search fields and 6 for the single pair.
  putBE16(kern, 20);
  putBE16(kern, 1);  // horizontal
  putBE16(kern, 1);
  putBE16(kern, 6);
  putBE16(kern, 0);
  putBE16(kern, 0);
  // Glyph 1 before glyph 2, "A" before "V" in either character map, moves 80 units closer.
  putBE16(kern, 1);
  putBE16(kern, 2);
  putBE16(kern, static_cast<std::uint16_t>(-80));

  // Sorted by tag, as the directory has to be for readers that search it by halving.
  const std::vector<Table> tables = {{"cmap", cmap}, {"glyf", glyf}, {"head", head}, {"hhea", hhea},
                                     {"hmtx", hmtx}, {"kern", kern}, {"loca", locaTable}, {"maxp", maxp}};
  Bytes font;
  putBE32(font, 0x00010000);
  putBE16(font, static_cast<std::uint32_t>(tables.size()));
  // The search fields for eight tables: 16 * 8 = 128, the exponent 3 and a remainder of 0. The
  // first two are written out and hold only while the list has eight entries.
  putBE16(font, 128);
  putBE16(font, 3);
  putBE16(font, static_cast<std::uint32_t>(tables.size() * 16 - 128));
  // The first table starts behind the 12-byte header and eight records of 16 bytes, at 140.
  std::uint32_t offset = static_cast<std::uint32_t>(12 + 16 * tables.size());
  for (const Table& table : tables) {
    font.insert(font.end(), table.tag, table.tag + 4);
    putBE32(font, 0);
    putBE32(font, offset);
    putBE32(font, static_cast<std::uint32_t>(table.data.size()));
    // The length is recorded as it is but the next offset is rounded up to four: head's 54 bytes
    // take 56. The loop below fills with zeros by the same rule, or offsets and data would drift
    // apart.
    offset += static_cast<std::uint32_t>((table.data.size() + 3) / 4 * 4);
  }
  for (const Table& table : tables) {
    font.insert(font.end(), table.data.begin(), table.data.end());
    while (font.size() % 4 != 0) font.push_back(0);
  }
  return font;
}

// The font inside a TrueType collection of one.
Bytes fontCollection(const Bytes& font) {
  // The collection header is 16 bytes: tag, version, the number of fonts and the offset of the one
  // font, which starts right behind it.
  Bytes b = {'t', 't', 'c', 'f'};
  putBE32(b, 0x00010000);
  putBE32(b, 1);
  putBE32(b, 16);
  Bytes moved = font;
  // Table offsets count from the file's start: move them past the header.
  const std::uint32_t tables = (static_cast<std::uint32_t>(moved[4]) << 8) | moved[5];
  for (std::uint32_t i = 0; i < tables; ++i) {
    // A directory record is tag, checksum, offset, length, so the offset stands 8 bytes into it:
    // at 20 for the first table.
    const std::size_t at = 12 + 16 * i + 8;
    std::uint32_t v = (static_cast<std::uint32_t>(moved[at]) << 24) | (static_cast<std::uint32_t>(moved[at + 1]) << 16) |
                      (static_cast<std::uint32_t>(moved[at + 2]) << 8) | moved[at + 3];
    // 16 is the collection header's length; the first table moves from 140 to 156. The lengths
    // beside the offsets stay as they are.
    v += 16;
    for (int k = 0; k < 4; ++k) moved[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
  }
  b.insert(b.end(), moved.begin(), moved.end());
  return b;
}

// ---------------------------------------------------------------- texts

void textSeeds(const fs::path& sourceRoot) {
  // These seeds are mostly typed by hand. Many targets have a regular text and one with odd
  // spacing, missing parts or numbers at the edge of their range. The rest are read from the
  // source tree, so SOURCE_ROOT must be its top folder.
  const std::string parent = velto::testing::sampleParentPatch(false);
  const std::string child = velto::testing::sampleChildPatch();
  // Documents follow each other behind a 0x1E byte and a line with a name. The literal is broken
  // after \x1e because the "c" of "child" is a hexadecimal digit and would be read as part of the
  // escape.
  put("patch_document", "subpatches.velto",
      parent + "\x1e" "child.velto\n" + child + "\x1e" "self.velto\n" + parent);
  put("patch_document", "child.velto", child);
  put("patch_document", "blur.velto", readBytes(sourceRoot / "examples/patches/blur.velto"));

  put("port_list", "three.txt", std::string("image:image; mask:image; amount:scalar"));
  put("port_list", "spaced.txt", std::string(" a.b-c_1 : lut ;;\tcount:integer;\n"));
  put("stream_source", "rtmp.txt", std::string("rtmp://127.0.0.1:1935/live/stream"));
  put("stream_source", "refusal.txt",
      std::string("file:/tmp/clip.mkv\n--\ndlopen(/x/libavutil.so.57): tried: '/x' (code signature in <1> not "
                  "valid for use), '/y' (no such file)\n--\n/x/libswscale.so.6: invalid ELF header"));
  put("param_value", "number.json", std::string("0.5"));
  put("param_value", "half.json", std::string(" -2.5 "));
  put("param_value", "color.json", std::string("[0.5,0.5,0.5,0.25]"));
  put("param_value", "color_object.json", std::string(R"({"r":1,"g":0,"b":0,"a":0.5})"));
  // Three ways to write a point in one curve: a pair, an object and a list with a third number.
  put("param_value", "curve.json", std::string(R"([[0,0],{"x":1,"y":1},[0.5,0.4,7]])"));
  put("param_value", "text.json", std::string(R"("Grün")"));
  put("panel_document", "upgrade.json",
      std::string(R"({"version":2,"panelWidth":320,"elements":[{"id":1,"type":"groupframe","title":"G"},)"
                  R"({"id":2,"type":"control","parent":1,"nodeId":"5","param":"unit","width":"fill"}]})"));
  put("panel_document", "widgets.json",
      std::string(R"({"version":3,"minWidth":300,"style":{"template":"photoshop","radius":4},"elements":[)"
                  R"({"id":1,"type":"tabs","activeTab":1},{"id":2,"type":"tab","parent":1,"title":"A"},)"
                  R"({"id":3,"type":"button","parent":2,"action":"reset","scope":"section","icon":"reset"},)"
                  R"({"id":4,"type":"image","asset":"logo","style":{"borderWidth":2,"shadow":1}},)"
                  R"({"id":5,"type":"mystery","parent":1}],"assets":{"logo":{"mime":"image/png","data":"iVBO Rw0K\nGgo="}},)"
                  R"("stylePresets":[{"name":"x","style":{"fillColor":"#111"}}],"presets":[{"id":"p","values":[]}]})"));
  put("svg_path_data", "default.txt",
      std::string("M 0.5,0.05 C 0.77,0.05 0.95,0.23 0.95,0.45 C 0.95,0.68 0.73,0.86 0.5,0.98 C 0.27,0.86 0.05,0.68 "
                  "0.05,0.45 C 0.05,0.23 0.23,0.05 0.5,0.05 Z"));
  // Relies on what path syntax lets a writer leave out: ".5.5" is two numbers, "1-1" as well, and
  // a command letter may be missing when it repeats.
  put("svg_path_data", "commands.txt", std::string(",,m1 1 2 2zM.5.5L1-1h2v-3H0V1e1q1 1 2 0t4 0s2 1 3 0Q1,1,2,0T4,0Zl1 0"));
  put("point_list", "triangle.txt", std::string("0.5,0.15; 0.85,0.85; 0.15,0.85"));
  put("point_list", "numbers.txt", std::string(" ;; -1,2; +0x1p-2, inf ;\v0.5 ,1e-3;"));
  put("ai_mask_texts", "points.txt", std::string("0.4, 0.1, +; 0.62 0.9 -\n0.25.7 .5+;. 1 -;-0.5 0.5 +"));
  put("ai_mask_texts", "classes.txt", std::string(" sky, 12 ,wall ,,Table, 007,201,-5, Himmel"));
  put("line_list", "two_lines.txt", std::string("10,20,30,20; 0,0,5,5"));
  // The last entry has both of its ends at 5, 5, a line of no length for which no unit normal
  // exists; the one before it starts at infinity.
  put("line_list", "edges.txt", std::string(" +1 ,-2e1,3.5,4 ;;inf,0,1,1;5,5,5,5;"));
  // The target takes the first line as the sentence template and what follows as the list of
  // terms.
  put("image_text_terms", "defaults.txt", std::string("a photo of {}\ndog, cat, landscape"));
  put("image_text_terms", "mixed.txt", std::string("  {} or {}  \n dog, cat;bird\n sea ,\r\n,;{}, K\xC3\xA4se\t"));
  put("clip_tokenizer", "phrase.txt", std::string("a photo of a cat"));
  put("clip_tokenizer", "mixed.txt", std::string(" It's 1999 \t\xC3\x84hnlich!!  <|startoftext|>\n"));
  put("clip_tokenizer", "merges.txt", std::string("t h\nth e</w>\n\nx y z\r\n"));
  put("matrix_text", "checker.txt", std::string("1.021300 -0.015000 0.002100\n-0.004000 0.998000 0.010000\n"
                                                "0.000100 -0.020000 1.030000\n1.000000 1.000000 1.000000"));
  put("matrix_text", "gamma.txt", std::string("1 0 0 0 1 0 0 0 1\t2 2 2 +.5e0 -1e309 nan 1,5"));
  put("chart_reference", "named.csv", std::string("Name;L;a;b\r\nDark Skin;37.54;14.37;14.92\r\nWhite;95.19;-1.03;2.93\r\n"));
  put("chart_reference", "odd.txt", std::string("# t\n4,5,6\nx,37,54,14,37,14,92,\n\tG\t50\t3\t-2\ny,inf,nan,1e400\nz, +.5,-1e1x,2"));
  put("text_template", "default.txt", std::string("{{name}}: {{wert}}"));
  put("text_template", "json.txt", std::string("{\"v\": \"{{ name }}\", \"w\": {{{wert}}}} {{}} {{x"));
  put("grid_points", "grid.txt", std::string("0.05, -0.1 ;0,0;;0.1,0.1\n;-0.2,1e-3"));
  put("grid_points", "odd.txt", std::string("1e300,0;nan,0;inf,-inf;x;1,2abc;+0.5,+0.25"));
  // The path stands before the first line feed and the document after it. Some keys look like path
  // syntax themselves: "x.y", "$" and the empty one.
  put("json_field", "paths.txt", std::string("a.b[1].c\n{\"a\":{\"b\":[10,{\"c\":true}]},\"x.y\":1,\"$\":2,\"\":3}"));
  put("json_field", "pointer.txt",
      std::string("/a/b/0\n\xEF\xBB\xBF [ {\"a\": [1, 2.5e3, null, \"\\u00e4\\\"x\"]}, [[[]]] ] "));
  // The literal is split before the "e", which would otherwise be taken as a third digit of the
  // \x9F escape.
  put("json_field", "dotted.txt", std::string("choices.0.text\n{\"choices\":[{\"text\":\"Gr\xC3\xBC\xC3\x9F" "e\"}],\"n\":-1e300}"));
  put("api_stored_result", "description.json", std::string("{\n  \"contentType\": \"application/json\",\n  \"downloadUrl\": \"\",\n  \"downloads\": {\n    \"https://a/1.png\": {\n      \"blob\": \"00112233445566778899aabbccddeeff-d0.bin\",\n      \"mime\": \"image/png\"\n    }\n  },\n  \"resultRoot\": \"\",\n  \"scale\": 1.0,\n  \"version\": 1\n}"));
  put("api_stored_result", "link.json", std::string("{\"content\":\"00112233445566778899aabbccddeeff\"}"));
  put("api_stored_result", "wrong_types.json", std::string("{\"downloads\":{\"u\":{\"blob\":\"../secret\"}},\"scale\":\"x\"}"));
  // The text uses the URL form of Base64, with "_" and "-" and without the closing "=".
  put("api_response", "base64.txt", std::string("choices.0.text\n{\"choices\":[{\"text\":\"aGVsbG8_Pz8-Pg\"}]}"));
  put("api_response", "job_answer.txt", std::string("out.images.0\n{\"status\":\"succeeded\",\"out\":{\"images\":[\"data:image/png;base64,iVBORw0KGgo=\",\"https://h/a b.png\"]},\"n\":\"12abc\"}"));
  // Five parts, divided by lines that hold a single "|". The fourth contains a line break followed
  // by something shaped like a header line, and {{prompt}} is used in the address, a header and
  // the body alike.
  put("api_request_template", "default.txt", std::string("http://127.0.0.1:8000/run?p={{prompt}}&k={{key}}\n|\nAuthorization: Bearer {{key}}\nX-P: {{prompt}}\n|\n{\"prompt\": {{prompt}}, \"n\": {{n}}, \"s\": \"{{prompt}}\\\"{{run}}\"}\n|\nline one\r\nX-Injected: 1\n|\nsecret"));

  put("svg_load", "shapes.svg",
      std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"150\"><rect x=\"0\" y=\"0\" "
                  "width=\"150\" height=\"150\" fill=\"#ff0000\" fill-opacity=\"0.5\"/><circle cx=\"220\" cy=\"75\" "
                  "r=\"40\" stroke=\"#0000ff\" stroke-width=\"4\" fill=\"none\"/></svg>\n"));
  put("svg_load", "viewbox.svg",
      std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 40 20\"><path d=\"M0 0 L40 20 L0 20 Z\" "
                  "fill=\"#00ff00\"/></svg>\n"));
  put("svg_load", "ink.svg",
      std::string("<svg xmlns=\"http://www.w3.org/2000/svg\"><g transform=\"translate(5 5)\"><rect width=\"10\" "
                  "height=\"7\"/></g></svg>\n"));

  put("guide_script", "all.txt",
      std::string("# guides\n"
                  "line 0 50% 100% 50% color=#ff000080 dash=4,4 width=2\n"
                  "rect 10mm 1mm 50% 20px width=1.5\r\n"
                  "circle 50% 50% 10% fill color=#00ff00\n"
                  "circle -5 -5 3 stroke\n"
                  "text 1 2 \"two words\" anchor=mc shadow=true size=6 outline=1 color=#102030\n"));

  // 7 x 7 points are numbered 0 to 48, so the entry 48 is the last one there is; in the polar grid
  // of 12 x 4 it is 47.
  put("color_grid", "rect.json",
      std::string(R"({"mode":"rect","cols":7,"rows":7,"pts":[[3,0.1,-0.2],[24,0.3,0.3],[48,-0.5,0.5]],"fix":[0,6,42]})"));
  put("color_grid", "polar.json",
      std::string(R"({"mode":"polar","cols":12,"rows":4,"pts":[[0,0.2,0.1],[13,-0.4,0.0],[47,0.9,0.9]],"fix":[5]})"));
  put("color_pairs", "pairs.json",
      std::string(R"({"v":1,"pairs":[{"s":[0.8,0.3,0.2],"t":[0.7,0.4,0.2],"w":0.5,"on":true},)"
                  R"({"s":[0.1,0.1,0.1],"a":true},{"s":[0.2,0.9,0.4],"t":[0.3,0.8,0.5],"w":1,"on":false}]})"));

  // Signed here by the target itself (first byte even), and one list with its
  // fixture signature, which this key refuses.
  const fs::path lists = sourceRoot / "tests/models/data/lists";
  // The leading 0 is the first byte the target looks at to decide that it signs the list itself;
  // the list follows unchanged.
  for (const char* name : {"entries.json", "store.json", "comment.json", "formatfraction.json"}) {
    Bytes seed = {0};
    const Bytes list = readBytes(lists / name);
    seed.insert(seed.end(), list.begin(), list.end());
    put("model_list", name, seed);
  }
  {
    // An odd first byte, then the list, its signature file and an address, divided by single zero
    // bytes.
    Bytes seed = {1};
    const Bytes list = readBytes(lists / "entries.json");
    const Bytes signature = readBytes(lists / "entries.json.sig");
    seed.insert(seed.end(), list.begin(), list.end());
    seed.push_back(0);
    seed.insert(seed.end(), signature.begin(), signature.end());
    seed.push_back(0);
    const std::string url = "http://127.0.0.1:8080/lists/models.json";
    seed.insert(seed.end(), url.begin(), url.end());
    put("model_list", "raw.bin", seed);
  }

  // The iterator throws when the folder is not there, and nothing here catches that, so a wrong
  // SOURCE_ROOT ends the program at this point. The order of the entries does not matter, since
  // seeds go by file name.
  for (const auto& entry : fs::directory_iterator(sourceRoot / "tests/models/data/store")) {
    if (entry.path().extension() == ".zip") put("model_archive", entry.path().filename().string(), readBytes(entry.path()));
  }

  // Two responses in one text, as a client sees them when it follows a redirect: the header lines
  // of the second arrive after the blank line that ends the first.
  put("http_headers", "redirect.txt",
      std::string("HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Type: text/plain\r\nRetry-After: 5\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 4\r\n\r\n"));
  // The twenty digits do not fit 64 bits and the second value is a date and not a number. The
  // target demands that whatever is read from them lies between 0 and 3600.
  put("http_headers", "busy.txt",
      std::string("HTTP/1.1 100 Continue\r\n\r\nHTTP/2 503 Busy\r\nretry-after: 99999999999999999999\r\n"
                  "RETRY-AFTER: Wed, 21 Oct 2015 07:28:00 GMT\r\n\r\n"));

  // The host's registry in the shapes the installer tests use: its own entry
  // and another's, a name that climbs out of the plug-in folder, a path of the
  // wrong type.
  put("host_registry", "entries.json",
      std::string(R"({"plugins":[{"hostMinVersion":"24.2.0","name":"Fuzz","path":"$localPlugins/External/)"
                  R"(com.velto.fuzz_1.0.0","pluginId":"com.velto.fuzz","status":"enabled","type":"uxp",)"
                  R"("versionString":"1.0.0"},{"pluginId":"other","path":"$localPlugins/External/other"}]})"));
  put("host_registry", "climbing.json",
      std::string(R"({"plugins":[{"pluginId":"com.velto.fuzz","path":"$localPlugins/External/../../sentinel"},)"
                  R"({"pluginId":"com.velto.fuzz","path":7}],"extra":{"kept":[1,2,3]}})"));
  // "plugins" is an object here where a list is expected.
  put("host_registry", "format.json", std::string(R"({"plugins":{}})"));
  // Numbers that a double or a 64-bit integer cannot hold: an integer of 23 digits, one below the
  // smallest double and more decimals than a double keeps. 18446744073709551615 is 2^64 - 1, the
  // last that fits. They belong to another plug-in, so an installation has to keep them.
  put("host_registry", "numbers.json",
      std::string(R"({"plugins":[{"pluginId":"other","n":[12345678901234567890123,-1E-400,0.1000000000000000000001,)"
                  R"(1.5,18446744073709551615]}],"z":1e5})"));

  put("plugin_manifest", "manifest.json",
      std::string(R"({"id":"com.velto.panel","name":"Velto","version":"1.2.0",)"
                  R"("host":{"app":"PS","minVersion":"25.0"},"manifestVersion":5})"));
  put("plugin_manifest", "slash.json", std::string(R"({"id":"a/b","version":"1.0"})"));

  // Installer command lines, arguments separated by NUL bytes: a whole one, a
  // value option at the end, a misspelt option and a screenshot of another
  // format.
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length; without it the string would end at the first \0.
  // An argument that begins with a digit from 0 to 7 could not follow \0 directly, as the digit
  // would join the escape.
  put("installer_arguments", "install.args",
      "--cli\0install\0--uxp-base-dir\0/tmp/x\0--ignore-photoshop\0--lang\0en\0--shot-delay\0-1"s);
  put("installer_arguments", "value_missing.args", "--uxp-base-dir\0--ignore-photoshop\0--plugin"s);
  put("installer_arguments", "misspelt.args", "--cli\0status\0--uxp-basedir\0/tmp/x\0--help"s);
  // "nan" reads as a number for many parsers, while the target demands that the delay be finite.
  put("installer_arguments", "screenshot.args", "--screenshot\0shot.JPG\0--shot-delay\0nan"s);

  for (const auto& entry : fs::directory_iterator(sourceRoot / "tests/installer/data/plists")) {
    put("property_list", entry.path().filename().string(), readBytes(entry.path()));
  }

  put("uxpaddon_convert", "patch.json", parent);
  // The identifier is 2^64 - 1 kept as text, and the last number is the smallest 32-bit integer.
  put("uxpaddon_convert", "values.json",
      std::string(R"({"nodeId":"18446744073709551615","width":1e300,"scale":-0.5,"profile":"Display P3",)"
                  R"("list":[1,true,null,"s\u00fc",[[[]]],{"a":{"b":{}}}],"n":-2147483648})"));
}

}  // namespace

// ---------------------------------------------------------------- LUT files

velto::core::Lut3d seedLut(int n) {
  // Red runs fastest and blue slowest. The output swaps and turns the axes: with n = 3 the point r
  // = 1, g = 2, b = 0 gives 1, 0, 0.5, so mixed-up axes show. n must be at least 2, since n - 1
  // divides. The table has n^3 * 3 values.
  velto::core::Lut3d lut;
  lut.size = n;
  for (int b = 0; b < n; ++b) {
    for (int g = 0; g < n; ++g) {
      for (int r = 0; r < n; ++r) {
        const float s = static_cast<float>(n - 1);
        lut.data.insert(lut.data.end(), {g / s, b / s * 0.9f, 1.0f - r / s});
      }
    }
  }
  return lut;
}

// The options come by value, so setting the format changes a copy and the caller can use one
// record for several files. Empty bytes are the encoder's sign of failure.
Bytes lutFile(const velto::core::Lut3d& lut, velto::core::LutFileFormat format,
              velto::core::LutWriteOptions options = {}) {
  options.format = format;
  std::string error;
  Bytes bytes = velto::core::encodeLutFile(lut, options, error);
  if (bytes.empty()) failed("LUT seed: " + error);
  return bytes;
}

void lutSeeds() {
  using velto::core::LutFileFormat;
  velto::core::LutWriteOptions titled;
  // Quotation marks inside a title that the .cube format itself puts in quotation marks.
  titled.title = "Seed \"look\"";
  titled.cubePreset = 1;
  put("lut_cube", "two.cube", lutFile(seedLut(2), LutFileFormat::Cube));
  put("lut_cube", "resolve.cube", lutFile(seedLut(3), LutFileFormat::Cube, titled));
  // Typed by hand with the domain lines; red changes fastest, so the second row is 1 0 0.
  put("lut_cube", "domain.cube", std::string("# c\nTITLE \"d\"\nLUT_3D_SIZE 2\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\n"
                                             "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n"));
  velto::core::LutWriteOptions wide;
  wide.bitDepth = 16;
  put("lut_3dl", "three.3dl", lutFile(seedLut(3), LutFileFormat::ThreeDl));
  put("lut_3dl", "four16.3dl", lutFile(seedLut(4), LutFileFormat::ThreeDl, wide));
  // Here blue changes fastest, the second row being 0 0 1.0, and no line of shaper points stands
  // before the table.
  put("lut_3dl", "noshaper.3dl", std::string("3DMESH\n0 0 0\n0 0 1.0\n0 1 0\n0 1 1\n1 0 0\n1 0 1\n1 1 0\n1 1 1\n"));
  put("lut_csv", "six.csv", lutFile(seedLut(2), LutFileFormat::Csv));
  put("lut_csv", "three.csv", std::string("0;0;0\n1;0;0\n0;1;0\n1;1;0\n0;0;1\n1;0;1\n0;1;1\n1;1;1\n"));
  velto::core::LutWriteOptions png;
  // A Hald image of level 2 holds 2^2 = 4 points per axis, which is why it is given the table of
  // size 4.
  png.haldLevel = 2;
  put("lut_png", "hald.png", lutFile(seedLut(4), LutFileFormat::HaldPng, png));
  png.pngBits = 16;
  png.flipGreen = true;
  put("lut_png", "strip16.png", lutFile(seedLut(3), LutFileFormat::StripPng, png));
  velto::core::LutWriteOptions look;
  // The ampersand has to be escaped in XML, so the title tests that on the way out and back.
  look.title = "Seed & look";
  look.amount = 0.5f;
  put("lut_xmp", "look.xmp", lutFile(seedLut(3), LutFileFormat::CameraRawXmp, look));
}

// profileBytes closes each profile it is given, so none of them is kept or closed here.
void iccSeeds() {
  put("gamut_icc", "srgb.icc", profileBytes(cmsCreate_sRGBProfile()));
  put("gamut_icc", "cmyk.icc", profileBytes(flatCmykProfile()));
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  put("gamut_icc", "grey.icc", profileBytes(cmsCreateGrayProfile(cmsD50_xyY(), gamma)));
  // The grey profile stores its own copy of the curve, so the curve is still this function's to
  // free.
  cmsFreeToneCurve(gamma);
  put("gamut_icc", "lab.icc", profileBytes(cmsCreateLab4Profile(nullptr)));
}

// TIFF pages of the layouts the TIFF reader refuses as damaged before or
// while it reads them, each made intact by the TIFF reader tests' own writer
// and then edited as those tests do, with the intact layouts of new roads
// beside them; and DNGs cut inside a tag's value. `edit` returns false when
// the page has nothing to edit.
Bytes editedTiffSeed(const test::CodedTiffPage& page, const std::function<bool(const std::string&)>& edit = {}) {
  // The page is written and closed first, then `edit` changes the finished file through its path.
  // An empty `edit` leaves the page intact, and when the writing fails it is not called. Either
  // failure is counted once.
  const fs::path path = outputRoot / ".scratch.tif";
  if (!test::writeCodedTiff(path.string(), page) || (edit && !edit(path.string()))) failed("cannot make a TIFF seed");
  Bytes bytes = readBytes(path);
  fs::remove(path);
  return bytes;
}

void damagedTiffSeeds() {
  constexpr std::uint16_t kNone = COMPRESSION_NONE;
  constexpr std::uint16_t kPlanes = PLANARCONFIG_SEPARATE;
  // Gives back an edit for editedTiffSeed. Tag and value are captured by copy, as the function is
  // called after setTag has returned.
  const auto setTag = [](std::uint16_t tag, std::uint32_t value) {
    return [=](const std::string& path) { return test::setTiffEntry(path, tag, value); };
  };
  // Ends the file halfway through a tag's value, so the directory still announces all of it. A
  // size of 0 means that the value was not found and makes the seed a failure.
  const auto cutInside = [](std::uint16_t tag) {
    return [=](const std::string& path) {
      const auto [offset, size] = test::tiffTagValuePlace(path, tag);
      return size > 0 && test::cutTiffFile(path, offset + size / 2);
    };
  };
  const test::CodedTiffPage palette{.photometric = PHOTOMETRIC_PALETTE, .samplesPerPixel = 1, .compression = kNone,
                                    .width = 13, .height = 9, .rowsPerStrip = 9};
  // One strip of 8 rows per colour plane, so three strips in all, on which the edits of the length
  // and of the rows per strip below act.
  const test::CodedTiffPage planes{.compression = kNone, .width = 12, .height = 8, .rowsPerStrip = 8,
                                   .planarConfig = kPlanes};
  const Bytes rgbIcc = profileBytes(cmsCreate_sRGBProfile());
  const Bytes cmykIcc = profileBytes(flatCmykProfile());
  // Strip layouts libtiff makes up, and strips that hold less than their rows.
  put("decode_tiff", "palettetall.tif", editedTiffSeed(palette, setTag(TIFFTAG_IMAGELENGTH, 1000000)));
  // The page claims 82 rows while each plane has data for 8.
  put("decode_tiff", "planestaller.tif", editedTiffSeed(planes, setTag(TIFFTAG_IMAGELENGTH, 8 + 74)));
  // The data was written as strips of 8 rows; with 3 to a strip the file would need nine strips
  // and lists three.
  put("decode_tiff", "planesrows.tif", editedTiffSeed(planes, setTag(TIFFTAG_ROWSPERSTRIP, 3)));
  put("decode_tiff", "estimatedcounts.tif", editedTiffSeed(palette, setTag(TIFFTAG_STRIPBYTECOUNTS, 0)));
  // Four strips with 4 rows each, relabelled as 8 rows each: a strip then holds half of what the
  // tag promises.
  put("decode_tiff", "shortrows.tif",
      editedTiffSeed({.compression = kNone, .width = 12, .height = 16, .rowsPerStrip = 4},
                     setTag(TIFFTAG_ROWSPERSTRIP, 8)));
  // The tiles are stored 16 wide and described as 8 wide, so their number and size no longer agree
  // with the directory.
  put("decode_tiff", "tilewidth.tif",
      editedTiffSeed({.compression = kNone, .width = 32, .height = 16, .tileSize = 16}, setTag(TIFFTAG_TILEWIDTH, 8)));
  // Tag values the file ends inside.
  put("decode_tiff", "colormapcut.tif",
      editedTiffSeed({.photometric = PHOTOMETRIC_PALETTE, .samplesPerPixel = 1, .width = 13, .height = 9},
                     cutInside(TIFFTAG_COLORMAP)));
  put("decode_tiff", "profilecut.tif",
      editedTiffSeed({.compression = kNone, .width = 6, .height = 4, .icc = rgbIcc}, cutInside(TIFFTAG_ICCPROFILE)));
  // Embedded profiles on the roads that now apply them: planes, YCbCr JPEG,
  // palettes, and CMYK in planes.
  put("decode_tiff", "planesprofile.tif", editedTiffSeed({.compression = kNone, .width = 12, .height = 8,
                                                          .planarConfig = kPlanes, .icc = rgbIcc}));
  put("decode_tiff", "planesprofile16.tif",
      editedTiffSeed({.width = 12, .height = 8, .tileSize = 16, .bitsPerSample = 16, .planarConfig = kPlanes,
                      .icc = rgbIcc}));
  put("decode_tiff", "ycbcrjpegprofile.tif",
      editedTiffSeed({.photometric = PHOTOMETRIC_YCBCR, .compression = COMPRESSION_JPEG, .width = 16, .height = 16,
                      .icc = rgbIcc}));
  put("decode_tiff", "paletteprofile.tif",
      editedTiffSeed({.photometric = PHOTOMETRIC_PALETTE, .samplesPerPixel = 1, .width = 13, .height = 9,
                      .icc = rgbIcc}));
  put("decode_tiff", "cmykplanes.tif",
      editedTiffSeed({.photometric = PHOTOMETRIC_SEPARATED, .samplesPerPixel = 4, .width = 12, .height = 8,
                      .planarConfig = kPlanes, .icc = cmykIcc}));
  // JPEG tables cut by zeros, JPEG tiles narrower than the page's tiles.
  const test::CodedTiffPage jpeg{.photometric = PHOTOMETRIC_YCBCR, .compression = COMPRESSION_JPEG, .width = 16,
                                 .height = 32, .rowsPerStrip = 16};
  // The test helper writes to a second file. It is renamed over the first, because editedTiffSeed
  // reads the bytes back from `path`.
  put("decode_tiff", "jpegtables.tif", editedTiffSeed(jpeg, [&](const std::string& path) {
        const std::string edited = path + ".edited";
        const auto zeroSecondHalf = [](std::vector<std::uint8_t>& tables) {
          std::fill(tables.begin() + static_cast<std::ptrdiff_t>(tables.size() / 2), tables.end(), 0);
        };
        const bool ok = test::writeTiffWithEditedStrip(path, edited, jpeg, {.jpegTables = zeroSecondHalf});
        fs::rename(edited, path);
        return ok;
      }));
  // The JPEG data inside still says 16 columns while the tag now says 24.
  put("decode_tiff", "jpegtilewidth.tif",
      editedTiffSeed({.compression = COMPRESSION_JPEG, .width = 32, .height = 16, .tileSize = 16},
                     setTag(TIFFTAG_TILEWIDTH, 24)));
  // Codec data that does not decode as written.
  const auto overwriteSecond = [](const std::string& path) { return test::overwriteTiffChunk(path, 1); };
  put("decode_tiff", "packbitsjunk.tif",
      editedTiffSeed({.compression = COMPRESSION_PACKBITS, .width = 16, .height = 16, .rowsPerStrip = 8},
                     overwriteSecond));
  // The second strip's offset is moved on by 5, so decoding starts in the middle of the packed
  // data and takes some of its bytes for run lengths.
  put("decode_tiff", "packbitsshifted.tif",
      editedTiffSeed({.compression = COMPRESSION_PACKBITS, .width = 16, .height = 16, .rowsPerStrip = 8},
                     [](const std::string& path) { return test::addToTiffEntryValue(path, TIFFTAG_STRIPOFFSETS, 1, 5); }));
  for (const std::uint16_t compression : {COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX4}) {
    put("decode_tiff", compression == COMPRESSION_CCITTRLE ? "ccittrlejunk.tif" : "ccittg4junk.tif",
        editedTiffSeed({.photometric = PHOTOMETRIC_MINISWHITE, .samplesPerPixel = 1, .compression = compression,
                        .width = 32, .height = 32, .rowsPerStrip = 8, .bitsPerSample = 1},
                       overwriteSecond));
  }
  // Uncompressed tiles of sizes that are no multiple of libtiff's read buffer steps.
  put("decode_tiff", "tiles16palette.tif",
      editedTiffSeed({.photometric = PHOTOMETRIC_PALETTE, .samplesPerPixel = 1, .compression = kNone, .width = 20,
                      .height = 18, .tileSize = 16}));
  // At one bit a pixel a 16 x 16 tile has just 32 bytes, against 256 for the palette page and for
  // one plane of the RGB page.
  put("decode_tiff", "tiles16grey1.tif",
      editedTiffSeed({.photometric = PHOTOMETRIC_MINISBLACK, .samplesPerPixel = 1, .compression = kNone, .width = 20,
                      .height = 18, .tileSize = 16, .bitsPerSample = 1}));
  put("decode_tiff", "tiles16planes.tif",
      editedTiffSeed({.compression = kNone, .width = 20, .height = 18, .tileSize = 16, .planarConfig = kPlanes}));

  // DNGs of the smallest size LibRaw develops: the sensor data in a
  // sub-directory, and cut inside the last value of AsShotNeutral.
  const fs::path path = outputRoot / ".scratch.dng";
  for (const bool cut : {false, true}) {
    // One flag makes both seeds: the uncut one has its raw data in a sub-directory, the cut one
    // does not.
    velto::testing::DngSpec spec{.width = 24, .height = 22, .mosaic = true, .rawInSubIfd = !cut};
    if (!velto::testing::writeLinearDng(path.string(), spec) ||
        (cut && !test::cutTiffFile(path.string(), fs::file_size(path) - 4))) {
      failed("cannot make a DNG seed");
    }
    // Read before the next round writes to the same scratch file; that file is removed once, after
    // the loop.
    put("decode_raw", cut ? "asshotneutralcut.dng" : "subdirectory.dng", readBytes(path));
  }
  fs::remove(path);
}

// JPEG strips and tiles of TIFF pages with eight bytes of their entropy data
// overwritten by stuffed FF bytes early in a chunk of some kilobytes, where
// libjpeg-turbo decodes the whole chunk libtiff hands it on its fast Huffman
// path, which passes over a code no table has without a word.
void badHuffmanTiffSeeds() {
  // Returns an edit for one chunk: it finds the entropy data in the chunk's bytes, turns the
  // position into one in the whole file and writes the changed file back.
  const auto damageEarly = [](std::uint32_t chunk) {
    return [=](const std::string& path) {
      const Bytes bytes = test::tiffChunkBytes(path, chunk);
      const auto scan = test::firstScanData(bytes);
      // Less than 4096 bytes of entropy data counts as a failure: the decoder leaves its fast path
      // when little input remains, so a short chunk would not reach it.
      if (!scan || scan->second < scan->first + 4096) return false;
      Bytes file = test::tiffFileBytes(path);
      // firstScanData counts from the start of the chunk, so the chunk's own place in the file is
      // added before the 150 bytes that lead into the data.
      file = test::withoutHuffmanCodes(std::move(file), test::tiffChunkPlace(path, chunk).first + scan->first + 150);
      return test::putTiffFileBytes(path, file);
    };
  };
  // 128 rows in strips of 64 make two strips, and the second is damaged. The noise is what makes
  // its data long enough for the test above.
  put("decode_tiff", "jpegbadhuffman.tif",
      editedTiffSeed({.compression = COMPRESSION_JPEG, .width = 160, .height = 128, .rowsPerStrip = 64, .noisy = true},
                     damageEarly(1)));
  // 192 columns in tiles of 128 make two tiles; the second, of which 64 columns show, takes the
  // damage.
  put("decode_tiff", "ycbcrtilesbadhuffman.tif",
      editedTiffSeed({.photometric = PHOTOMETRIC_YCBCR, .compression = COMPRESSION_JPEG, .width = 192, .height = 128,
                      .tileSize = 128, .noisy = true},
                     damageEarly(1)));
}

// The output folder is set before the first seed function, since put() and the scratch files
// depend on it; beyond that the groups do not rely on each other's order. The status is 2 for a
// wrong call, 1 when a seed failed and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_make_seeds OUTPUT_FOLDER SOURCE_ROOT\n");
    return 2;
  }
  outputRoot = argv[1];
  fs::create_directories(outputRoot);
  imageSeeds();
  damagedImageSeeds();
  paletteSeeds();
  jpegWebpSeeds();
  // Kept in a variable because the collection wraps the same font again.
  const Bytes font = trueTypeFont(false);
  put("font", "format4.ttf", font);
  put("font", "format12.ttf", trueTypeFont(true));
  put("font", "collection.ttc", fontCollection(font));
  textSeeds(argv[2]);
  lutSeeds();
  iccSeeds();
  damagedTiffSeeds();
  badHuffmanTiffSeeds();
  // Seeds that could be made stay on disk even when the status is 1.
  return failures == 0 ? 0 : 1;
}
