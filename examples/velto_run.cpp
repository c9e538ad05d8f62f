// velto-run PATCH INPUT OUTPUT (velto-run --help prints the usage)
//
// Does what the host does with a patch: creates the library context, loads the
// patch (its own folder is the base folder for sub-patch files), wraps the
// input picture as host pixels (sRGB, 8 bits per sample; 16 bits when OUTPUT is
// a TIFF file), asks for every mask output and export recipe of the patch,
// processes, writes the result to OUTPUT (through a link there to the file it
// leads to; a FIFO, socket or device there is refused) and each export's bytes
// to the file its node names. Every output that produced nothing is reported. Exits 0 on
// success, 1 when the run or a requested export failed, 2 on wrong usage.
// Messages and output names are German when the user's language (LANGUAGE,
// LC_ALL, LC_MESSAGES, LANG) begins with "de", English otherwise.

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "capi/context.h"
#include "capi/host_pixels.h"
#include "capi/patch.h"
#include "capi/velto.h"
#include "core/buffer_pool.h"
#include "core/color/srgb_codes.h"
#include "core/image_buffer.h"
#include "core/tile_memory.h"
#include "core/messages.h"
#include "core/paths.h"
#include "engine/job_system.h"
#include "nodes/io/decode_target.h"
#include "nodes/io/decoded_image.h"
#include "nodes/io/image_decode.h"
#include "nodes/io/image_file_writer.h"
#include "nodes/io/output_format.h"
#include "platform/fresh_memory.h"
#include "platform/preferred_language.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace {

constexpr char kUsage[] =
    "usage: velto-run PATCH INPUT OUTPUT\n"
    "Loads the patch, processes the picture INPUT as 8-bit sRGB host pixels (16-bit\n"
    "when OUTPUT is a TIFF file) and writes the result to OUTPUT; every export of the\n"
    "patch goes to the file its node names. Exits 0 on success, 1 when the run or an\n"
    "export failed, 2 on wrong usage.\n";

namespace fs = std::filesystem;
using velto::core::localizedMessage;
using velto::nodes::detail::OutputFormat;

struct ContextDeleter {
  void operator()(velto_context* ctx) const { velto_context_destroy(ctx); }
};
struct PatchDeleter {
  void operator()(velto_patch* patch) const { velto_patch_free(patch); }
};
struct ErrorDeleter {
  void operator()(velto_error* err) const { velto_error_free(err); }
};
using ErrorPtr = std::unique_ptr<velto_error, ErrorDeleter>;
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

int failWith(std::string const& message) {
  std::cerr << "velto-run: " << message << '\n';
  return 1;
}

std::string errorText(velto_error const* err) {
  return err != nullptr ? err->message : localizedMessage("unbekannter Fehler", "unknown error");
}

std::optional<std::string> readFile(fs::path const& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The file OUTPUT's bytes (or an export's) go to: OUTPUT itself, or, through any symbolic
// links, the file they lead to (created when it does not exist yet), so that
// a link stays a link and its target is replaced beside itself. Nothing for a
// FIFO, socket or device, which no file replaces, with the message in `error`.
std::optional<fs::path> outputTarget(fs::path const& output, std::string& error) {
  fs::path target = output;
  // The system's own limit on links followed in one path.
  for (int links = 0; links <= 40; ++links) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) return target;  // a new file, or the writer says why not
    if (S_ISLNK(info.st_mode)) {
      std::error_code ec;
      fs::path const next = fs::read_symlink(target, ec);
      if (ec) return target;
      target = next.is_absolute() ? next : target.parent_path() / next;
      continue;
    }
    std::pair<char const*, char const*> kind;
    if (S_ISFIFO(info.st_mode)) {
      kind = {"FIFO", "FIFO"};
    } else if (S_ISSOCK(info.st_mode)) {
      kind = {"Socket", "socket"};
    } else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
      kind = {"Gerät", "device"};
    } else {
      return target;
    }
    error = localizedMessage(std::string("Ausgabe ist keine Datei, sondern ein ") + kind.first + ": ",
                             std::string("Output is not a file but a ") + kind.second + ": ") +
            target.string();
    return std::nullopt;
  }
  error = localizedMessage("Zu viele symbolische Verknüpfungen: ", "Too many symbolic links: ") + output.string();
  return std::nullopt;
}

bool isTiffPath(fs::path const& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".tif" || ext == ".tiff";
}

// True when some pixel of the four-channel image has an alpha below 1.
bool hasTransparency(velto::core::ImageBuffer const& image, velto::engine::JobSystem& jobs) {
  std::atomic<bool> found{false};
  velto::capi::forEachTile(image, &jobs, [&](int tx, int ty, int, int, int w, int h) {
    float const* tile = image.tile(tx, ty)->data;
    for (int r = 0; r < h && !found.load(std::memory_order_relaxed); ++r) {
      float const* row = tile + static_cast<std::size_t>(r) * velto::core::kTileSize * 4;
      for (int x = 0; x < w; ++x) {
        if (row[x * 4 + 3] != 1.0f) {
          found.store(true, std::memory_order_relaxed);
          break;
        }
      }
    }
  });
  return found.load();
}

// The host's view of the picture: width × height integer sRGB pixels of
// `depth` bits, with alpha when the picture has transparency.
void describeHostPicture(velto_image& in, int width, int height, int channels, int depth) {
  in = velto_image{};
  in.width = width;
  in.height = height;
  in.channels = channels;
  in.depth = depth;
  in.profile.kind = VELTO_PROFILE_SRGB;
  in.data_size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                 static_cast<std::size_t>(channels) * static_cast<std::size_t>(depth / 8);
}

// Each 8-bit sRGB code's host sample of `depth` bits: what the row conversion
// below makes of the code's linear value. Entries are 32 bits wide for the
// gathers of mapCodes16.
std::array<std::uint32_t, 256> hostCodesOf8BitCodes(int depth) {
  float const* linear = velto::nodes::detail::srgb8ToLinearTable();
  std::array<float, 256 * 4> rgba{};
  for (std::size_t code = 0; code < 256; ++code) {
    for (std::size_t c = 0; c < 3; ++c) rgba[code * 4 + c] = linear[code];
    rgba[code * 4 + 3] = 1.0f;
  }
  std::array<std::uint16_t, 256 * 3> samples{};
  std::array<std::uint32_t, 256> codes{};
  if (depth == 16) {
    velto::core::srgbPixels16(rgba.data(), reinterpret_cast<std::uint8_t*>(samples.data()), 256, 3);
    for (std::size_t code = 0; code < 256; ++code) codes[code] = samples[code * 3];
  } else {
    std::array<std::uint8_t, 256 * 3> bytes{};
    velto::core::srgbPixels8(rgba.data(), bytes.data(), 256, 3);
    for (std::size_t code = 0; code < 256; ++code) codes[code] = bytes[code * 3];
  }
  return codes;
}

// `count` 8-bit codes as 16-bit host samples through `table` (hostCodesOf8BitCodes).
void mapCodes16(std::uint8_t const* codes, std::uint8_t* out, std::size_t count,
                std::array<std::uint32_t, 256> const& table) {
  std::size_t i = 0;
#if defined(__AVX2__)
  // Sixteen codes at a time: two gathers of eight entries, packed to words.
  auto const* entries = reinterpret_cast<int const*>(table.data());
  for (; count - i >= 16; i += 16) {
    __m128i const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(codes + i));
    __m256i const low = _mm256_i32gather_epi32(entries, _mm256_cvtepu8_epi32(bytes), 4);
    __m256i const high = _mm256_i32gather_epi32(entries, _mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8)), 4);
    // The pack works within each half: low 0-3, high 0-3 | low 4-7, high 4-7.
    __m256i const words = _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 2), words);
  }
#endif
  for (; i < count; ++i) {
    auto const sample = static_cast<std::uint16_t>(table[codes[i]]);
    std::memcpy(out + i * 2, &sample, 2);
  }
}

// The usual picture, opaque and shown as stored: each decoded row becomes
// three-channel host pixels while it is still in the cache, with the very
// row conversion linearToHostPixels applies (rows a reader holds as 8-bit
// codes through that conversion's value of each code), so neither float
// tiles of the picture nor a pass over them are needed. False, with nothing kept, for
// everything else: a picture its orientation turns, an alpha other than 1
// anywhere (NaN too), a row the reader never reached (zeros, so alpha 0).
// The tiled road gives those their host pixels. A file that does not decode
// fails here with the message the tiled road would give, in `error`, without
// being read a second time.
enum class RowRoad { Taken, Declined, Failed };

RowRoad hostPixelsFromRows(std::string const& path, int depth, velto::core::ParallelForFn const& parallelFor,
                           velto_image& in, std::unique_ptr<std::uint8_t[]>& hostPixels, std::string& error) {
  std::size_t rowBytes = 0;
  int width = 0;
  std::atomic<bool> transparent{false};
  std::optional<std::array<std::uint32_t, 256>> codes;
  velto::nodes::detail::DecodedRowSink sink;
  sink.start = [&](int w, int h) {
    transparent.store(false);
    width = w;
    rowBytes = static_cast<std::size_t>(w) * 3 * static_cast<std::size_t>(depth / 8);
    std::size_t const bytes = rowBytes * static_cast<std::size_t>(h);
    if (bytes != in.data_size || !hostPixels) {
      hostPixels.reset();
      hostPixels = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
      velto::platform::prepareLargeBuffer(hostPixels.get(), bytes, parallelFor);
    }
    describeHostPicture(in, w, h, 3, depth);
    if (!codes) codes = hostCodesOf8BitCodes(depth);
  };
  sink.row = [&](int y, float const* row) {
    std::uint8_t* out = hostPixels.get() + static_cast<std::size_t>(y) * rowBytes;
    auto const pixels = static_cast<std::size_t>(width);
    if (depth == 16) {
      velto::core::srgbPixels16(row, out, pixels, 3);
    } else {
      velto::core::srgbPixels8(row, out, pixels, 3);
    }
    // Without a branch per pixel, so that the compiler checks eight at once.
    unsigned differs = 0;
    for (std::size_t x = 0; x < pixels; ++x) differs |= static_cast<unsigned>(row[x * 4 + 3] != 1.0f);
    if (differs != 0) transparent.store(true, std::memory_order_relaxed);
  };
  sink.rgb8Row = [&](int y, std::uint8_t const* rgb) {
    std::uint8_t* out = hostPixels.get() + static_cast<std::size_t>(y) * rowBytes;
    std::size_t const samples = static_cast<std::size_t>(width) * 3;
    std::array<std::uint32_t, 256> const& table = *codes;
    if (depth == 16) {
      mapCodes16(rgb, out, samples, table);
    } else {
      for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<std::uint8_t>(table[rgb[i]]);
    }
  };
  velto::nodes::detail::DecodeOptions options;
  options.parallelFor = parallelFor;
  velto::nodes::detail::RowDecode const decoded =
      velto::nodes::detail::decodeImageFileToRows(path, error, nullptr, sink, options);
  if (decoded == velto::nodes::detail::RowDecode::Done && hostPixels && !transparent.load()) return RowRoad::Taken;
  hostPixels.reset();
  in = velto_image{};
  return decoded == velto::nodes::detail::RowDecode::Failed ? RowRoad::Failed : RowRoad::Declined;
}

// Every other picture: decoded straight into tiles (no interleaved float copy
// of it) from the context's pool, whose tiles the processing then takes again
// instead of fresh memory, then converted to host pixels.
bool hostPixelsFromTiles(std::string const& path, int depth, velto_context& ctx,
                         velto::core::ParallelForFn const& parallelFor, velto_image& in,
                         std::unique_ptr<std::uint8_t[]>& hostPixels, std::string& error) {
  velto::nodes::detail::DecodeOptions options;
  options.parallelFor = parallelFor;
  std::optional<velto::core::ImageBuffer> decoded =
      velto::nodes::detail::decodeImageFileToTiles(path, error, nullptr, ctx.pool, options);
  if (!decoded) return false;
  velto::core::ImageBuffer const& linear = *decoded;
  describeHostPicture(in, linear.desc.width, linear.desc.height, hasTransparency(linear, ctx.jobs) ? 4 : 3, depth);
  hostPixels = std::make_unique_for_overwrite<std::uint8_t[]>(in.data_size);
  velto::platform::prepareLargeBuffer(hostPixels.get(), in.data_size, parallelFor);
  velto::capi::ProfileTransforms none;
  velto::capi::linearToHostPixels(linear, in.channels, in.depth, VELTO_PROFILE_SRGB, none, hostPixels.get(),
                                  &ctx.jobs);
  return true;
}

// What the file writer makes of each host code: the codes of a probe image
// holding every code once go the way the result would (to linear, then
// through the writer's quantiser), so the result's pixels can be mapped
// straight into the file's samples with exactly the same outcome.
struct CodeMaps {
  std::vector<std::uint16_t> colour;  // by host code
  std::vector<std::uint16_t> alpha;   // by host code; all one value for three channels
};

CodeMaps writerCodeMaps(int channels, int depth, velto::engine::JobSystem* jobs) {
  int const codes = depth == 16 ? 65536 : 256;
  int const width = 256;
  int const height = codes / width;
  std::size_t const sampleBytes = static_cast<std::size_t>(depth / 8);
  std::vector<std::uint8_t> probe(static_cast<std::size_t>(codes) * static_cast<std::size_t>(channels) * sampleBytes);
  for (int code = 0; code < codes; ++code) {
    for (int c = 0; c < channels; ++c) {
      std::size_t const at = (static_cast<std::size_t>(code) * static_cast<std::size_t>(channels) +
                              static_cast<std::size_t>(c)) * sampleBytes;
      if (depth == 16) {
        auto const v = static_cast<std::uint16_t>(code);
        std::memcpy(&probe[at], &v, 2);
      } else {
        probe[at] = static_cast<std::uint8_t>(code);
      }
    }
  }
  velto_image in{};
  in.width = width;
  in.height = height;
  in.channels = channels;
  in.depth = depth;
  in.profile.kind = VELTO_PROFILE_SRGB;
  in.data = probe.data();
  in.data_size = probe.size();
  velto::core::BufferPool pool;
  velto::capi::ProfileTransforms none;
  velto::core::ImageBuffer const linear = velto::capi::hostImageToLinear(in, none, pool, jobs);
  CodeMaps maps;
  maps.colour.resize(static_cast<std::size_t>(codes));
  maps.alpha.resize(static_cast<std::size_t>(codes));
  auto take = [&](auto const& rgba) {
    for (std::size_t code = 0; code < static_cast<std::size_t>(codes); ++code) {
      maps.colour[code] = rgba[code * 4];
      maps.alpha[code] = rgba[code * 4 + 3];
    }
  };
  if (depth == 16) {
    take(velto::nodes::detail::imageToRgba16(linear, nullptr));
  } else {
    take(velto::nodes::detail::imageToRgba8(linear, nullptr));
  }
  return maps;
}

// `count` host pixels of `Channels` samples as the file's RGBA samples. With
// `Kept` the writer keeps every colour code as it is, so colour is copied
// without the map.
template <std::size_t Channels, bool Kept, class Sample>
void mapPixels(Sample const* from, Sample* to, std::size_t count, CodeMaps const& maps) {
  auto const opaque = static_cast<Sample>(maps.alpha[0]);
  for (std::size_t i = 0; i < count; ++i, from += Channels, to += 4) {
    for (std::size_t c = 0; c < 3; ++c) to[c] = Kept ? from[c] : static_cast<Sample>(maps.colour[from[c]]);
    to[3] = Channels == 4 ? static_cast<Sample>(maps.alpha[from[3]]) : opaque;
  }
}

template <class Sample>
using PixelMapping = void (*)(Sample const*, Sample*, std::size_t, CodeMaps const&);

template <class Sample>
PixelMapping<Sample> pixelMapping(int channels, bool kept) {
  if (channels == 4) return kept ? mapPixels<4, true, Sample> : mapPixels<4, false, Sample>;
  return kept ? mapPixels<3, true, Sample> : mapPixels<3, false, Sample>;
}

// The result's host pixels as the file's RGBA samples, a band of rows at a time.
velto::nodes::detail::SrgbRgbaRows fileRowsOf(velto_image const& out, CodeMaps const& maps) {
  velto::nodes::detail::SrgbRgbaRows rows;
  rows.width = out.width;
  rows.height = out.height;
  rows.depth = out.depth;
  bool kept = true;
  for (std::size_t code = 0; code < maps.colour.size(); ++code) kept = kept && maps.colour[code] == code;
  PixelMapping<std::uint16_t> const deep = pixelMapping<std::uint16_t>(out.channels, kept);
  PixelMapping<std::uint8_t> const shallow = pixelMapping<std::uint8_t>(out.channels, kept);
  rows.rows = [&out, &maps, deep, shallow](std::int32_t y0, std::int32_t y1, void* samples) {
    auto const width = static_cast<std::size_t>(out.width);
    std::size_t const count = static_cast<std::size_t>(y1 - y0) * width;
    std::size_t const skipped = static_cast<std::size_t>(y0) * width * static_cast<std::size_t>(out.channels);
    if (out.depth == 16) {
      deep(reinterpret_cast<std::uint16_t const*>(out.data) + skipped, static_cast<std::uint16_t*>(samples), count,
           maps);
    } else {
      shallow(out.data + skipped, static_cast<std::uint8_t*>(samples), count, maps);
    }
  };
  return rows;
}

// The node ids of every mask output and export recipe, with a name for
// messages.
struct RequestedOutput {
  std::uint64_t nodeId = 0;
  std::string name;
  bool isExport = false;
};

std::vector<RequestedOutput> listOutputs(velto_patch* patch) {
  std::vector<RequestedOutput> outputs;
  std::size_t length = 0;
  char const* const language = velto::core::messageLocale() == velto::core::MessageLocale::English ? "en" : "de";
  std::unique_ptr<char, FreeDeleter> text(velto_patch_outputs_json(patch, language, &length));
  if (!text) return outputs;
  nlohmann::json const list = nlohmann::json::parse(text.get(), text.get() + length, nullptr, false);
  if (!list.is_object()) return outputs;
  for (char const* group : {"masks", "exports"}) {
    auto const entries = list.find(group);
    if (entries == list.end() || !entries->is_array()) continue;
    for (nlohmann::json const& entry : *entries) {
      auto const id = entry.find("nodeId");
      if (id == entry.end() || !id->is_number_unsigned()) continue;
      RequestedOutput out;
      out.nodeId = id->get<std::uint64_t>();
      out.name = entry.value("name", std::string());
      out.isExport = std::string(group) == "exports";
      outputs.push_back(std::move(out));
    }
  }
  return outputs;
}

// The file an export node writes to: its own "file" parameter.
std::string exportFileOf(velto_patch const& patch, std::uint64_t nodeId) {
  std::optional<velto::runtime::ParamValue> const value = patch.graph->param(nodeId, "file");
  if (!value) return {};
  auto const* text = std::get_if<std::string>(&*value);
  return text != nullptr ? *text : std::string();
}

int run(fs::path const& patchPath, fs::path const& inputPath, fs::path const& outputPath) {
  std::optional<std::string> const document = readFile(patchPath);
  if (!document) return failWith(localizedMessage("Patch nicht lesbar: ", "Cannot read patch: ") + patchPath.string());
  std::string targetError;
  std::optional<fs::path> const target = outputTarget(outputPath, targetError);
  if (!target) return failWith(targetError);

  // Made on a thread of their own while the context fills its registries: the
  // 16-bit code table, made once on first use, else by the decode's first row
  // with every other worker waiting for it, and the writer's code maps for
  // the usual opaque result, else made between the processing and the file.
  int const depth = isTiffPath(outputPath) ? 16 : 8;
  std::optional<CodeMaps> opaqueMaps;
  std::jthread early;
  try {
    early = std::jthread([depth, &opaqueMaps] {
      try {
        if (depth == 16) (void)velto::core::srgbCode16(0.5f);
        opaqueMaps = writerCodeMaps(3, depth, nullptr);
      } catch (std::exception const&) {
        opaqueMaps.reset();  // made again where they are needed
      }
    });
  } catch (std::system_error const&) {
    // No thread to be had: each is made where it is first needed.
  }
  std::unique_ptr<velto_context, ContextDeleter> ctx(velto_context_create(nullptr));
  std::error_code ec;
  fs::path const baseDir = fs::absolute(patchPath, ec).parent_path();
  velto_error* rawErr = nullptr;
  std::unique_ptr<velto_patch, PatchDeleter> patch(
      velto_patch_load(ctx.get(), document->data(), document->size(), baseDir.string().c_str(), &rawErr));
  ErrorPtr err(rawErr);
  if (!patch) return failWith("Patch " + patchPath.string() + ": " + errorText(err.get()));

  std::unique_ptr<std::uint8_t[]> hostPixels;
  velto_image in{};
  // The parallel loop of the context's workers, for the code below that runs
  // outside an evaluation.
  velto::core::ParallelForFn const parallelFor =
      [&ctx](std::size_t count, std::function<void(std::size_t, std::size_t)> const& body) {
        velto::engine::runParallelFor(&ctx->jobs, nullptr, count, body);
      };
  std::string decodeError;
  RowRoad const road = hostPixelsFromRows(inputPath.string(), depth, parallelFor, in, hostPixels, decodeError);
  if (road == RowRoad::Failed) return failWith(decodeError);
  if (road == RowRoad::Declined &&
      !hostPixelsFromTiles(inputPath.string(), depth, *ctx, parallelFor, in, hostPixels, decodeError)) {
    return failWith(decodeError);
  }
  // Tiles of a picture decoded into them are back by now: those beyond what
  // the pool keeps stay with tile memory, within its retention limit, for the
  // conversion of the host pixels, which takes them again at once. From here
  // on it is one run and done: tile memory given back goes to the system at
  // once instead of staying resident for a next run that never comes.
  velto::core::setTileMemoryRetention(0);
  in.data = hostPixels.get();

  std::vector<RequestedOutput> const outputs = listOutputs(patch.get());
  std::vector<std::uint64_t> ids;
  for (RequestedOutput const& o : outputs) ids.push_back(o.nodeId);
  if (velto_patch_request_outputs(patch.get(), ids.data(), ids.size(), &rawErr) != 0) {
    err.reset(rawErr);
    return failWith(localizedMessage("Ausgaben: ", "Outputs: ") + errorText(err.get()));
  }

  velto_image out{};
  if (velto_patch_process(patch.get(), &in, &out, &rawErr) != 0) {
    err.reset(rawErr);
    return failWith(localizedMessage("Verarbeitung: ", "Processing: ") + errorText(err.get()));
  }
  std::unique_ptr<std::uint8_t, FreeDeleter> result(out.data);
  hostPixels.reset();

  // The result goes to the file through the project's writer. Formats that
  // store sRGB codes of the host's depth take the result's pixels mapped
  // code by code; the others take the linear image.
  {
    velto::nodes::detail::ImageWriteOptions options;
    std::optional<std::int32_t> const format = velto::nodes::detail::outputFormatFromExtension(outputPath.string());
    if (!format) return failWith(localizedMessage("Unbekanntes Ausgabeformat: ", "Unknown output format: ") + outputPath.string());
    options.format = in.depth == 16 && *format == static_cast<std::int32_t>(OutputFormat::Tiff8)
                         ? static_cast<std::int32_t>(OutputFormat::Tiff16)
                         : *format;
    options.parallelFor = parallelFor;
    std::string writeError;
    if (velto::nodes::detail::storesSrgbSamples(options, out.depth)) {
      if (early.joinable()) early.join();
      CodeMaps const maps = out.channels == 3 && out.depth == depth && opaqueMaps
                                ? std::move(*opaqueMaps)
                                : writerCodeMaps(out.channels, out.depth, &ctx->jobs);
      if (!velto::nodes::detail::writeSrgbRgbaFile(fileRowsOf(out, maps), target->string(), options, writeError)) {
        return failWith(writeError);
      }
    } else {
      velto::capi::ProfileTransforms none;
      velto::core::ImageBuffer image = velto::capi::hostImageToLinear(out, none, ctx->pool, &ctx->jobs);
      result.reset();
      if (!velto::nodes::detail::writeImageFile(image, target->string(), options, writeError)) {
        return failWith(writeError);
      }
    }
  }
  // An EXR file holds half floats (the writer's depth when none is set), not the host's integers.
  bool const exr = velto::nodes::detail::outputFormatFromExtension(outputPath.string()) ==
                   static_cast<std::int32_t>(OutputFormat::Exr);
  std::string const fileDepth =
      exr ? localizedMessage("16 Bit Gleitkomma", "16-bit float") : std::to_string(out.depth) + " Bit";
  std::cout << "velto-run: " << outputPath.string() << " (" << out.width << "x" << out.height << ", "
            << out.channels << localizedMessage(" Kanäle, ", " channels, ") << fileDepth << ")\n";

  bool exportFailed = false;
  for (RequestedOutput const& o : outputs) {
    std::string const label = (o.isExport ? "Export " : localizedMessage("Maske ", "Mask ")) + std::to_string(o.nodeId) +
                              (o.name.empty() ? std::string() : " (" + o.name + ")");
    if (!o.isExport) {
      velto_image mask{};
      if (velto_patch_get_mask(patch.get(), o.nodeId, 8, &mask, &rawErr) != 0) {
        err.reset(rawErr);
        std::cerr << "velto-run: " << label << ": " << errorText(err.get()) << '\n';
        continue;
      }
      std::free(mask.data);
      std::cout << "velto-run: " << label << ": " << mask.width << "x" << mask.height << '\n';
      continue;
    }
    std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    if (velto_patch_get_export(patch.get(), o.nodeId, &bytes, &size, nullptr, &rawErr) != 0) {
      err.reset(rawErr);
      std::cerr << "velto-run: " << label << ": " << errorText(err.get()) << '\n';
      exportFailed = true;
      continue;
    }
    std::unique_ptr<std::uint8_t, FreeDeleter> owned(bytes);
    std::string file = exportFileOf(*patch, o.nodeId);
    if (file.empty()) {
      std::cerr << "velto-run: " << label << localizedMessage(": kein Dateiname am Knoten", ": no file name on the node")
                << '\n';
      exportFailed = true;
      continue;
    }
    // The path as the node itself takes it: "~" expanded, missing folders made.
    std::string pathError;
    if (!velto::core::prepareOutputPath(file, pathError)) {
      std::cerr << "velto-run: " << label << ": " << pathError << '\n';
      exportFailed = true;
      continue;
    }
    // Through a link to the file it leads to, and never over a FIFO or device, as OUTPUT.
    std::optional<fs::path> const exportTarget = outputTarget(file, pathError);
    if (!exportTarget) {
      std::cerr << "velto-run: " << label << ": " << pathError << '\n';
      exportFailed = true;
      continue;
    }
    if (!velto::nodes::detail::writeBytesToFile(exportTarget->string(), std::vector<std::uint8_t>(bytes, bytes + size))) {
      std::cerr << "velto-run: " << label << ": " << file << localizedMessage(" nicht schreibbar", " not writable")
                << '\n';
      exportFailed = true;
      continue;
    }
    std::cout << "velto-run: " << label << ": " << file << " (" << size << localizedMessage(" Bytes)", " bytes)") << '\n';
  }
  return exportFailed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The library's messages follow the process-wide message language.
  bool const german = velto::platform::preferredLanguage().rfind("de", 0) == 0;
  velto::core::setMessageLocale(german ? velto::core::MessageLocale::German : velto::core::MessageLocale::English);
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::cout << kUsage;
    return 0;
  }
  if (argc != 4) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    return run(argv[1], argv[2], argv[3]);
  } catch (std::exception const& e) {
    return failWith(e.what());
  }
}
