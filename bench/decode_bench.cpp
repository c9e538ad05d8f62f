// Loading a 6000 x 4000 photo-sized file into 256 x 256 float tiles through
// the file input node: JPEG (without and with an embedded Adobe RGB profile,
// which sends every pixel through Little CMS), 8-bit PNG, 16-bit TIFF,
// Radiance HDR, OpenEXR, WebP, PSD, HEIF, a PDF page at 300 dpi and a linear
// DNG; and the JPEG reader alone on a photo-like 24 MP file, and the TIFF
// reader on the same picture as YCbCr JPEG strips and tiles. The peak resident memory of one load in a fresh process is held to 1.3
// tiled images plus the decoder's own buffers; the time of the first four is
// compared with libvips loading and converting to linear light where libvips
// is installed.
#include <benchmark/benchmark.h>
#include <lcms2.h>
#include <libheif/heif.h>
#include <stb_image_write.h>
#include <tiffio.h>
#include <tinyexr.h>
#include <unistd.h>
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef VELTO_BENCH_VIPS
#include "bench/vips_peer.h"
#endif

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "nodes/io/decode_target.h"
#include "nodes/io/jpeg_reader.h"
#include "nodes/io/psd_writer.h"
#include "nodes/io/tiff_reader.h"
#include "runtime/node_register_functions.h"
#include "tests/io/dng_test_file.h"
#include "tests/io/jpeg_test_file.h"
#include "tests/support/pdf_file.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

enum FileKind : int { kJpeg, kJpegAdobeRgb, kPng, kTiff16, kHdr, kExr, kWebp, kPsd, kHeif, kPdf, kDng, kKinds };
const char* const kNames[] = {"plain.jpg", "adobe.jpg", "plain.png", "deep.tif", "light.hdr",
                              "light.exr", "plain.webp", "layers.psd", "plain.heic", "page.pdf", "shot.dng"};
// Bytes per pixel of what the decoder holds of its own next to the file's
// bytes: stb_image's samples, libtiff's strips, stb_image's floats, TinyEXR's
// float planes, libwebp's and libheif's RGBA, the rendered page, LibRaw's
// samples, its four-channel image and the developed copy.
const double kDecoderBytesPerPixel[] = {3, 3, 3, 6, 16, 16, 4, 0, 4, 4, 20};

using velto::bench::BenchContext;
using velto::bench::BenchNode;
using velto::bench::comparePair;
using velto::bench::kNoGoal;
using velto::bench::measureGoal;

bool gFolderMade = false;

std::string folder() {
  static const std::string path = [] {
    gFolderMade = true;
    const auto dir = std::filesystem::temp_directory_path() / ("velto_decode_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir.string();
  }();
  return path;
}

// Smooth gradients with a little deterministic grain, like a photograph.
std::uint16_t sample(int x, int y, int c) {
  const std::uint32_t grain = (static_cast<std::uint32_t>(x) * 2654435761u) ^ (static_cast<std::uint32_t>(y) * 40503u);
  const double base = c == 0 ? 0.8 * x / kWidth : c == 1 ? 0.6 * y / kHeight : 0.3;
  return static_cast<std::uint16_t>((base + (grain % 64) / 64.0 * 0.05) * 65535.0);
}

std::vector<std::uint8_t> rgb8() {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 3; ++c) out[(static_cast<std::size_t>(y) * kWidth + x) * 3 + c] = sample(x, y, c) >> 8;
    }
  }
  return out;
}

void appendToVector(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

std::vector<std::uint8_t> adobeRgbProfile() {
  cmsCIExyY white{0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256.0);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(gamma);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<std::uint8_t> bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A 6000 x 4000 TIFF page of three samples a pixel being written; null when
// the file cannot be made.
TIFF* startTiff(const std::string& path, std::uint16_t bits, std::uint16_t photometric, std::uint16_t compression) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return nullptr;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(kWidth));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(kHeight));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  return tif;
}

bool writeTiff16(const std::string& path) {
  TIFF* tif = startTiff(path, 16, PHOTOMETRIC_RGB, COMPRESSION_NONE);
  if (tif == nullptr) return false;
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
  std::vector<std::uint16_t> row(static_cast<std::size_t>(kWidth) * 3);
  bool ok = true;
  for (int y = 0; y < kHeight && ok; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 3; ++c) row[static_cast<std::size_t>(x) * 3 + c] = sample(x, y, c);
    }
    ok = TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0) == 1;
  }
  TIFFClose(tif);
  return ok;
}

heif_error appendHeif(heif_context*, const void* data, size_t size, void* context) {
  appendToVector(context, const_cast<void*>(data), static_cast<int>(size));
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
}

// An 8-bit HEIC through libheif's HEVC encoder; nothing when it has none.
void writeHeif(const std::string& path, const std::vector<std::uint8_t>& pixels) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok) {
    heif_encoder_set_lossy_quality(encoder, 80);
    heif_image* image = nullptr;
    heif_image_create(kWidth, kHeight, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, kWidth, kHeight, 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < kHeight; ++y) {
      std::copy_n(pixels.data() + static_cast<std::size_t>(y) * kWidth * 3, static_cast<std::size_t>(kWidth) * 3,
                  plane + static_cast<std::size_t>(y) * stride);
    }
    std::vector<std::uint8_t> bytes;
    heif_writer writer{1, appendHeif};
    if (heif_context_encode_image(context, image, encoder, nullptr, nullptr).code == heif_error_Ok &&
        heif_context_write(context, &writer, &bytes).code == heif_error_Ok) {
      writeFile(path, bytes);
    }
    heif_image_release(image);
    heif_encoder_release(encoder);
  }
  heif_context_free(context);
}

// The formats beyond JPEG, PNG and TIFF, from the same picture.
void writeOtherFormats(const std::vector<std::string>& p, const std::vector<std::uint8_t>& pixels) {
  const std::size_t count = static_cast<std::size_t>(kWidth) * kHeight;
  {
    std::vector<float> light(count * 4, 1.0f);
    for (std::size_t i = 0; i < count; ++i) {
      for (int c = 0; c < 3; ++c) light[i * 4 + c] = std::pow(pixels[i * 3 + c] / 255.0f, 2.2f);
    }
    SaveEXR(light.data(), kWidth, kHeight, 4, 1, p[kExr].c_str(), nullptr);
    for (std::size_t i = 0; i < count; ++i) {
      for (int c = 0; c < 3; ++c) light[i * 3 + c] = light[i * 4 + c] * 4.0f;
    }
    stbi_write_hdr(p[kHdr].c_str(), kWidth, kHeight, 3, light.data());
  }
  std::uint8_t* webp = nullptr;
  const std::size_t webpSize = WebPEncodeRGB(pixels.data(), kWidth, kHeight, kWidth * 3, 90.0f, &webp);
  writeFile(p[kWebp], std::vector<std::uint8_t>(webp, webp + webpSize));
  WebPFree(webp);
  {
    std::vector<std::uint8_t> rgba(count * 4, 255);
    for (std::size_t i = 0; i < count; ++i) std::copy_n(pixels.data() + i * 3, 3, rgba.data() + i * 4);
    velto::nodes::detail::Rgba8PsdLayer layer;  // the writer wants one
    layer.name = "Ebene";
    layer.width = 64;
    layer.height = 64;
    layer.rgba.assign(64 * 64 * 4, 200);
    writeFile(p[kPsd], velto::nodes::detail::encodeRgba8Psd(kWidth, kHeight, rgba, {layer}));
  }
  writeHeif(p[kHeif], pixels);
  // A 1440 x 960 pt page of coloured bands: 6000 x 4000 pixels at 300 dpi.
  velto::testing::PdfPage page;
  page.mediaBox = "0 0 1440 960";
  page.content.clear();
  for (int i = 0; i < 48; ++i) {
    char band[96];
    std::snprintf(band, sizeof(band), "%.3f %.3f 0.3 rg %d 0 30 960 re f\n", i / 48.0, 1.0 - i / 48.0, i * 30);
    page.content += band;
  }
  const std::string pdf = velto::testing::makePdf({page});
  writeFile(p[kPdf], std::vector<std::uint8_t>(pdf.begin(), pdf.end()));
  velto::testing::DngSpec dng;
  dng.width = kWidth;
  dng.height = kHeight;
  velto::testing::writeLinearDng(p[kDng], dng);
}

// Writes the files once per process.
const std::string& benchFile(int kind) {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> p;
    for (const char* name : kNames) p.push_back(folder() + "/" + name);
    const std::vector<std::uint8_t> pixels = rgb8();
    std::vector<std::uint8_t> jpeg;
    stbi_write_jpg_to_func(appendToVector, &jpeg, kWidth, kHeight, 3, pixels.data(), 90);
    writeFile(p[kJpeg], jpeg);
    // The profile goes into one APP2 segment right after the start marker.
    const std::vector<std::uint8_t> icc = adobeRgbProfile();
    std::vector<std::uint8_t> app2 = {0xFF, 0xE2, 0, 0, 'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
    // Appended byte by byte: gcc 12 warns falsely (-Warray-bounds) about an
    // insert into this vector, whose size it takes to be fixed at 18 bytes.
    std::copy(icc.begin(), icc.end(), std::back_inserter(app2));
    app2[2] = static_cast<std::uint8_t>((app2.size() - 2) >> 8);
    app2[3] = static_cast<std::uint8_t>((app2.size() - 2) & 0xFF);
    std::vector<std::uint8_t> tagged(jpeg.begin(), jpeg.begin() + 2);
    tagged.insert(tagged.end(), app2.begin(), app2.end());
    tagged.insert(tagged.end(), jpeg.begin() + 2, jpeg.end());
    writeFile(p[kJpegAdobeRgb], tagged);
    stbi_write_png_compression_level = 6;
    stbi_write_png(p[kPng].c_str(), kWidth, kHeight, 3, pixels.data(), kWidth * 3);
    writeTiff16(p[kTiff16]);
    writeOtherFormats(p, pixels);
    return p;
  }();
  return paths[static_cast<std::size_t>(kind)];
}

// The file input node, as the engine runs it.
std::shared_ptr<BenchNode> fileInputNode(const std::string& path) {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    velto::nodes::detail::registerFileInputNode(c->registry, c->builtin);
    return c;
  }();
  auto node = std::make_shared<BenchNode>(*ctx, "velto.io.fileinput");
  node->set("file", path);
  return node;
}

// The decoder's own buffers, as far as the benchmark can know them: the file's
// bytes and its pixels as the decoder holds them.
double decoderBuffersBytes(int kind) {
  const double pixels = static_cast<double>(kWidth) * kHeight;
  return static_cast<double>(std::filesystem::file_size(benchFile(kind))) + pixels * kDecoderBytesPerPixel[kind];
}

// Child task: peak resident memory (MiB) of one load of the file args[0]
// through the node in a fresh process.
double loadPeakMiB(const std::vector<std::string>& args) {
  if (args.size() != 1) throw std::invalid_argument("expected: <file>");
  std::shared_ptr<BenchNode> node = fileInputNode(args[0]);
  velto::bench::resetPeakMemory();
  node->run();
  return velto::bench::peakGrowthMiB();
}

#ifdef VELTO_BENCH_VIPS
// libvips loads and converts to linear light (through the embedded profile
// where the file has one), into a warm buffer of the caller's.
void vipsLoad(const std::string& path, bool embeddedProfile, std::vector<float>& out) {
  VipsImage* in = vips_image_new_from_file(path.c_str(), nullptr);
  if (in == nullptr) throw std::runtime_error(vips_error_buffer());
  if (embeddedProfile) {
    VipsImage* pcs = nullptr;
    const int status = vips_icc_import(in, &pcs, "embedded", TRUE, "pcs", VIPS_PCS_XYZ, nullptr);
    g_object_unref(in);
    if (status != 0) throw std::runtime_error(vips_error_buffer());
    in = pcs;
  }
  VipsImage* linear = nullptr;
  vips_colourspace(in, &linear, VIPS_INTERPRETATION_scRGB, nullptr);
  g_object_unref(in);
  velto::bench::writeInto(linear, out.data(), out.size() * sizeof(float));
}

velto::bench::Pair loadPair(int kind) {
  const std::string& path = benchFile(kind);
  auto out = std::make_shared<std::vector<float>>(static_cast<std::size_t>(kWidth) * kHeight * 3, 0.5f);
  std::shared_ptr<BenchNode> node = fileInputNode(path);
  // A new modification time before every run: the node finds nothing cached
  // and decodes the file again.
  auto touch = [path] {
    namespace fs = std::filesystem;
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
  };
  return {{"velto", [node] { node->run(); }},
          {"vips", [path, out, kind] { vipsLoad(path, kind == kJpegAdobeRgb, *out); }},
          touch};
}
#endif

// A picture with texture at several scales, so that its JPEG entropy data at
// quality 92 is about as dense as a photograph's (some 2.4 bits a pixel): the
// share of the Huffman decode in the time is a photograph's share.
std::uint8_t photoSample(int x, int y, int c) {
  const auto hash = [](int hx, int hy) {
    std::uint32_t h = static_cast<std::uint32_t>(hx) * 374761393u + static_cast<std::uint32_t>(hy) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return static_cast<int>((h ^ (h >> 16)) & 255u);
  };
  const double base = c == 0 ? 170.0 * x / kWidth : c == 1 ? 150.0 * y / kHeight : 90.0;
  const double waves = 22.0 * std::sin(x * 0.031 + c) * std::cos(y * 0.047) + 9.0 * std::sin((x + 2 * y) * 0.21);
  const double grain = (hash(x >> 1, y >> 1) - 128) / 12.0 + (hash(x, y + c) - 128) / 24.0;
  return static_cast<std::uint8_t>(std::clamp(base + 40.0 + waves + grain, 0.0, 255.0));
}

// A 6000 x 4000 JPEG of that picture as a camera writes one (4:2:0, quality 92).
const std::string& photoJpeg() {
  static const std::string path = [] {
    const std::string p = folder() + "/photo.jpg";
    velto::nodes::detail::test::JpegEncoding encoding;
    encoding.lumaH = 2;
    encoding.lumaV = 2;
    encoding.quality = 92;
    writeFile(p, velto::nodes::detail::test::encodeJpeg(encoding, kWidth, kHeight, photoSample));
    return p;
  }();
  return path;
}

// The JPEG reader on its own, as the decode dispatch calls it: the file's
// bytes through libjpeg-turbo to the coefficients, then the rows, handed
// over a band at a time to a handler that does nothing with them.
void BM_JpegDecode(benchmark::State& state) {
  const std::string& path = photoJpeg();
  velto::nodes::detail::JpegRowHandlers handlers;
  handlers.start = [](int, int, velto::nodes::detail::JpegSamples) {};
  handlers.rows = [](int, int, const std::uint8_t* rgba, std::size_t) { benchmark::DoNotOptimize(rgba); };
  for (auto _ : state) {
    std::string reason;
    if (!velto::nodes::detail::readJpegRgba8Rows(path, reason, false, handlers)) {
      state.SkipWithError(reason.c_str());
      break;
    }
  }
  state.counters["fileMiB"] = static_cast<double>(std::filesystem::file_size(path)) / velto::bench::kMiB;
}
BENCHMARK(BM_JpegDecode)->Name("JpegDecode/photo.jpg")->Unit(benchmark::kMillisecond)->UseRealTime();

// The same picture as a TIFF page of YCbCr JPEG data (4:2:0, quality 92, its
// tables in the JPEGTables tag) written by libtiff, in strips of 64 rows or in
// tiles of 256 x 256.
const std::string& photoJpegTiff(bool tiled) {
  const auto write = [](const std::string& p, bool tiles) {
    TIFF* tif = startTiff(p, 8, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG);
    if (tif == nullptr) throw std::runtime_error("cannot write " + p);
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 92);
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    constexpr int kTile = 256;
    const int rows = tiles ? kTile : 64;
    if (tiles) {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, static_cast<std::uint32_t>(kTile));
      TIFFSetField(tif, TIFFTAG_TILELENGTH, static_cast<std::uint32_t>(kTile));
    } else {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(rows));
    }
    const int across = tiles ? kTile : kWidth;
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(across) * rows * 3);
    bool ok = true;
    for (int y0 = 0; y0 < kHeight && ok; y0 += rows) {
      for (int x0 = 0; x0 < kWidth && ok; x0 += across) {
        for (int y = 0; y < rows; ++y) {
          for (int x = 0; x < across; ++x) {
            for (int c = 0; c < 3; ++c) {
              chunk[(static_cast<std::size_t>(y) * across + x) * 3 + c] =
                  photoSample(std::min(x0 + x, kWidth - 1), std::min(y0 + y, kHeight - 1), c);
            }
          }
        }
        const auto rowsHere = static_cast<std::size_t>(std::min(rows, kHeight - y0));
        ok = tiles ? TIFFWriteTile(tif, chunk.data(), static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                                   0, 0) >= 0
                   : TIFFWriteEncodedStrip(tif, static_cast<std::uint32_t>(y0 / rows), chunk.data(),
                                           static_cast<tmsize_t>(rowsHere * kWidth * 3)) >= 0;
      }
    }
    TIFFClose(tif);
    if (!ok) throw std::runtime_error("cannot write " + p);
  };
  static const std::string strips = [&] {
    const std::string p = folder() + "/photo-strips.tif";
    write(p, false);
    return p;
  }();
  static const std::string tiles = [&] {
    const std::string p = folder() + "/photo-tiles.tif";
    write(p, true);
    return p;
  }();
  return tiled ? tiles : strips;
}

// The TIFF reader on its own, on this thread: libtiff's JPEG decode, the
// reader's look at each strip's or tile's entropy data and the linear rows,
// handed to a sink that does nothing with them.
void BM_TiffJpegDecode(benchmark::State& state) {
  const std::string& path = photoJpegTiff(state.range(0) != 0);
  velto::nodes::detail::DecodedRowSink sink;
  sink.start = [](int, int) {};
  sink.row = [](int, const float* row) { benchmark::DoNotOptimize(row); };
  for (auto _ : state) {
    std::string error;
    velto::nodes::detail::DecodeTarget target(sink);
    if (!velto::nodes::detail::decodeTiffFileInto(path, error, nullptr, 1, target)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.counters["fileMiB"] = static_cast<double>(std::filesystem::file_size(path)) / velto::bench::kMiB;
}
BENCHMARK(BM_TiffJpegDecode)
    ->Name("TiffJpegDecode/photo")
    ->ArgName("tiled")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void registerRows() {
  velto::bench::registerChildTask("load-peak", loadPeakMiB);
  const double tiledBytes = static_cast<double>(kWidth) * kHeight * 4 * sizeof(float);
  for (int kind = 0; kind < kKinds; ++kind) {
    const std::string name = std::string("Load/") + kNames[kind];
    measureGoal(name + "/peakMemory", "MiB", kNoGoal, [kind, tiledBytes] {
      return velto::bench::Measure{[kind] { return velto::bench::sampleInChild("load-peak", {benchFile(kind)}, 300.0); },
                                   (1.3 * tiledBytes + decoderBuffersBytes(kind)) / velto::bench::kMiB};
    });
#ifdef VELTO_BENCH_VIPS
    if (kind > kTiff16) continue;
    comparePair(name + "/vsVips",
                kind == kJpegAdobeRgb ? "vips load, icc_import, colourspace scRGB" : "vips load, colourspace scRGB",
                kNoGoal, [kind] { return loadPair(kind); });
#endif
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Decoded pixels of one file at a time stay cached, as the product keeps
  // the last one: earlier runs do not pile up.
  setenv("VELTO_SOURCE_CACHE_MB", "1", 1);
#ifdef VELTO_BENCH_VIPS
  const velto::bench::VipsSession vips(argv[0]);
  if (!vips.started()) return 1;
#endif
  registerRows();
  const int status = velto::bench::runBenchmarks(argc, argv);
  if (gFolderMade) std::filesystem::remove_all(folder());
  return status;
}
