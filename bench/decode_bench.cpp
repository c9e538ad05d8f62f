// Loading a 6000 x 4000 photo-sized file into 256 x 256 float tiles through
// the file input node: JPEG (without and with an embedded Adobe RGB profile,
// which sends every pixel through Little CMS), 8-bit PNG and 16-bit TIFF. The
// peak resident memory of one load in a fresh process is held to 1.3 tiled
// images plus the decoder's own buffers; the time is compared with libvips
// loading and converting to linear light where libvips is installed.
#include <benchmark/benchmark.h>
#include <lcms2.h>
#include <stb_image_write.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef VELTO_BENCH_VIPS
#include "bench/vips_peer.h"
#endif

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "runtime/node_register_functions.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

enum FileKind : int { kJpeg = 0, kJpegAdobeRgb = 1, kPng = 2, kTiff16 = 3 };
const char* const kNames[] = {"plain.jpg", "adobe.jpg", "plain.png", "deep.tif"};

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

bool writeTiff16(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(kWidth));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(kHeight));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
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

// Writes the four files once per process.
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
    app2.insert(app2.end(), icc.begin(), icc.end());
    app2[2] = static_cast<std::uint8_t>((app2.size() - 2) >> 8);
    app2[3] = static_cast<std::uint8_t>((app2.size() - 2) & 0xFF);
    std::vector<std::uint8_t> tagged(jpeg.begin(), jpeg.begin() + 2);
    tagged.insert(tagged.end(), app2.begin(), app2.end());
    tagged.insert(tagged.end(), jpeg.begin() + 2, jpeg.end());
    writeFile(p[kJpegAdobeRgb], tagged);
    stbi_write_png_compression_level = 6;
    stbi_write_png(p[kPng].c_str(), kWidth, kHeight, 3, pixels.data(), kWidth * 3);
    writeTiff16(p[kTiff16]);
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
// bytes and its samples at their stored depth.
double decoderBuffersBytes(int kind) {
  const double samples = static_cast<double>(kWidth) * kHeight * 3;
  return static_cast<double>(std::filesystem::file_size(benchFile(kind))) + samples * (kind == kTiff16 ? 2 : 1);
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

void registerRows() {
  velto::bench::registerChildTask("load-peak", loadPeakMiB);
  const double tiledBytes = static_cast<double>(kWidth) * kHeight * 4 * sizeof(float);
  for (int kind : {kJpeg, kJpegAdobeRgb, kPng, kTiff16}) {
    const std::string name = std::string("Load/") + kNames[kind];
    measureGoal(name + "/peakMemory", "MiB", kNoGoal, [kind, tiledBytes] {
      return velto::bench::Measure{[kind] { return velto::bench::sampleInChild("load-peak", {benchFile(kind)}, 300.0); },
                                   (1.3 * tiledBytes + decoderBuffersBytes(kind)) / velto::bench::kMiB};
    });
#ifdef VELTO_BENCH_VIPS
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
