// velto-run PATCH INPUT OUTPUT (velto-run --help prints the usage)
//
// Does what the host does with a patch: creates the library context, loads the
// patch (its own folder is the base folder for sub-patch files), wraps the
// input picture as host pixels (sRGB, 8 bits per sample; 16 bits when OUTPUT is
// a TIFF file), asks for every mask output and export recipe of the patch,
// processes, writes the result to OUTPUT (prepared as an export's path: "~"
// expanded, missing folders made; through a link there to the file it leads
// to; a FIFO, socket or device there is refused) and each export's bytes to the
// file its node would write. Everything that can be refused is refused before
// processing and before anything is made: among it two targets naming one
// file (by any two names: links, a second mount) and a target path holding a
// NUL byte. Every output that produced nothing is reported, and so is every
// other node that would write a file, since the run never reaches it. Exits 0
// on success (a switched-off export is skipped), 1 when the run, a requested
// mask or export or such a node failed, 2 on wrong usage. Messages stay on one
// line: control characters in them are printed escaped. Temporary files go to
// a folder of the run's own (RunTemporaryFolder), which a later run removes
// when this one was killed.
// Messages and output names are German when the user's language (LANGUAGE,
// LC_ALL, LC_MESSAGES, LANG) begins with "de", English otherwise.

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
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
#include <unordered_map>
#include <unordered_set>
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
#include "core/replacing_file.h"
#include "engine/bakeability.h"
#include "engine/eval_request.h"
#include "engine/graph_snapshot.h"
#include "engine/evaluator.h"
#include "engine/job_system.h"
#include "examples/run_temporary_folder.h"
#include "nodes/io/decode_target.h"
#include "nodes/io/decoded_image.h"
#include "nodes/io/image_decode.h"
#include "nodes/io/image_file_writer.h"
#include "nodes/io/output_format.h"
#include "nodes/io/output_node_support.h"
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
    "patch goes to the file its node would write. Exits 0 on success, 1 when the run, a\n"
    "mask or an export failed, 2 on wrong usage.\n";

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

void say(std::ostream& out, std::string_view message) {
  out << "velto-run: " << velto::core::escapedControlCharacters(message) << '\n';
}

int failWith(std::string const& message) {
  say(std::cerr, message);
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

// The writers' message for a file they could not write.
std::string writeFailure(std::string const& path) {
  return localizedMessage("Datei konnte nicht geschrieben werden: ", "Failed to write file: ") + path;
}

// The file OUTPUT's bytes (or an export's) go to, by the rule every writer of
// the system follows: through links to the file they lead to. Nothing for a
// FIFO, socket, device or link loop, with the message in `error`.
std::optional<fs::path> outputTarget(fs::path const& output, std::string& error) {
  std::string refusal;
  if (std::optional<std::string> target = velto::core::replacedFileOf(output.string(), &refusal)) return fs::path(*target);
  error = writeFailure(output.string()) + ": " + refusal;
  return std::nullopt;
}

// What stands in the way of a new file at `target`, in the system's words: a
// folder there, a name or path too long, a folder on the way missing or no
// folder, a folder this user may not write in. Nothing when none of these holds.
std::error_code writeProblem(fs::path const& target) {
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  } else if (errno != ENOENT) {
    return {errno, std::generic_category()};
  }
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return {errno, std::generic_category()};
  return {};
}

// A failed write's message with the system's reason: what stands in the way
// at `target` now, else the error the write itself left (`writeErrno`, taken
// right after it). A message of the writer's that names another cause (a size
// the format cannot hold, too little memory) stays as it is.
std::string withReason(std::string const& message, fs::path const& target, int writeErrno) {
  if (message != writeFailure(target.string())) return message;
  std::error_code reason = writeProblem(target);
  if (!reason && writeErrno != 0) reason = std::error_code(writeErrno, std::generic_category());
  return reason ? message + ": " + reason.message() : message;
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

// The patch's own id of each node of the loaded graph, which numbers its nodes
// afresh; nodes a sub-patch brought in have none.
std::unordered_map<std::uint64_t, std::uint64_t> patchIdsOf(velto_patch const& patch) {
  std::unordered_map<std::uint64_t, std::uint64_t> ids;
  for (auto const& [patchId, graphId] : patch.fileNodeIds) ids.emplace(graphId, patchId);
  return ids;
}

// A node as messages name it: what it is, the patch's id for it when it has
// one, and its name when it has one ("Export 4 (a)").
std::string labelOf(std::string what, std::unordered_map<std::uint64_t, std::uint64_t> const& patchIds,
                    std::uint64_t nodeId, std::string const& name) {
  if (auto const id = patchIds.find(nodeId); id != patchIds.end()) what += " " + std::to_string(id->second);
  if (!name.empty()) what += " (" + name + ")";
  return what;
}

// Every mask output and export recipe of the patch.
struct RequestedOutput {
  std::uint64_t nodeId = 0;  // in the loaded graph
  std::string label;
  bool isExport = false;
  // An export's path and switch as the node reads them, connected values
  // included; when the value for its path failed, why.
  std::string file;
  bool enabled = true;
  std::string pathError;
};

std::vector<RequestedOutput> listOutputs(velto_patch& patch) {
  std::vector<RequestedOutput> outputs;
  std::size_t length = 0;
  char const* const language = velto::core::messageLocale() == velto::core::MessageLocale::English ? "en" : "de";
  std::unique_ptr<char, FreeDeleter> text(velto_patch_outputs_json(&patch, language, &length));
  if (!text) return outputs;
  nlohmann::json const list = nlohmann::json::parse(text.get(), text.get() + length, nullptr, false);
  if (!list.is_object()) return outputs;
  std::unordered_map<std::uint64_t, std::uint64_t> const patchIds = patchIdsOf(patch);
  for (char const* group : {"masks", "exports"}) {
    auto const entries = list.find(group);
    if (entries == list.end() || !entries->is_array()) continue;
    for (nlohmann::json const& entry : *entries) {
      auto const id = entry.find("nodeId");
      if (id == entry.end() || !id->is_number_unsigned()) continue;
      RequestedOutput out;
      out.nodeId = id->get<std::uint64_t>();
      out.isExport = std::string(group) == "exports";
      out.label = labelOf(out.isExport ? "Export" : localizedMessage("Maske", "Mask"), patchIds, out.nodeId,
                          entry.value("name", std::string()));
      outputs.push_back(std::move(out));
    }
  }
  return outputs;
}

// A value an export node reads through a connection: the text at its "path"
// input, or the switch at its "enable" parameter.
struct ConnectedRead {
  RequestedOutput* output = nullptr;
  velto::engine::Connection from;
  bool isPath = false;
};

// Sets each export's path and switch as its node reads them: its "file" and
// "enable" parameters, or the values connected to them, evaluated here as
// the run would evaluate them (with the picture where they depend on it). The
// run points every export at a file of its own and leaves its path input out,
// so the file the node would write is known from here only.
void readExportTargets(velto_patch& patch, velto_image const& in, std::vector<RequestedOutput>& outputs) {
  using velto::engine::Connection;
  velto::engine::Graph const& graph = *patch.graph;
  std::shared_ptr<velto::engine::GraphSnapshot const> const snapshot = graph.snapshot();
  // The connection the engine takes for an input or parameter.
  auto const into = [&](std::uint64_t node, std::size_t port) { return snapshot->firstConnectionInto(node, port); };
  std::vector<ConnectedRead> reads;
  for (RequestedOutput& o : outputs) {
    if (!o.isExport) continue;
    velto::runtime::NodeDescriptor const* d = graph.nodeDescriptor(o.nodeId);
    if (d == nullptr) continue;
    if (std::optional<velto::runtime::ParamValue> const file = graph.param(o.nodeId, "file")) {
      if (auto const* text = std::get_if<std::string>(&*file)) o.file = *text;
    }
    if (std::optional<velto::runtime::ParamValue> const enable = graph.param(o.nodeId, "enable")) {
      if (auto const* on = std::get_if<bool>(&*enable)) o.enabled = *on;
    }
    for (std::size_t k = 0; k < d->inputs.size(); ++k) {
      if (d->inputs[k].name != "path") continue;
      if (Connection const* c = into(o.nodeId, k)) reads.push_back({&o, *c, true});
    }
    for (std::size_t k = 0; k < d->params.size(); ++k) {
      if (d->params[k].key != "enable") continue;
      if (Connection const* c = into(o.nodeId, d->inputs.size() + k)) reads.push_back({&o, *c, false});
    }
  }
  if (reads.empty()) return;

  velto_context& ctx = *patch.context;
  velto::engine::EvalRequest request;
  request.snapshot = snapshot;
  for (ConnectedRead const& r : reads) request.targets.push_back(r.from.srcNode);
  request.fullResolution = 1;
  request.patchDocument = patch.document;
  request.hostMask = patch.hostMask;
  if (std::optional<std::uint64_t> const inputNode = velto::engine::findNodeByType(graph, "velto.io.fileinput")) {
    std::vector<std::uint64_t> const needed = velto::engine::evaluationOrder(*request.snapshot, request.targets);
    if (std::find(needed.begin(), needed.end(), *inputNode) != needed.end()) {
      velto::capi::ProfileTransforms none;
      request.injectedOutputs.emplace(
          *inputNode, velto::core::makeValue<velto::core::ImageBuffer>(
                          ctx.builtins.image, velto::capi::hostImageToLinear(in, none, ctx.pool, &ctx.jobs)));
    }
  }
  velto::engine::Evaluator::Impl const evaluator{&ctx.types, &ctx.pool, &ctx.cache, &ctx.jobs, nullptr};
  velto::engine::EvalResult const result = evaluator.evaluate(std::move(request), nullptr);

  for (ConnectedRead const& r : reads) {
    RequestedOutput& o = *r.output;
    // A switch that cannot be read fails the node in the run too, which says why.
    auto const fail = [&](std::string message) {
      if (r.isPath) o.pathError = std::move(message);
    };
    if (auto const failed = result.nodeErrors.find(r.from.srcNode); failed != result.nodeErrors.end()) {
      fail(failed->second);
      continue;
    }
    auto const values = result.outputs.find(r.from.srcNode);
    if (values == result.outputs.end() || r.from.srcPort >= values->second.size()) {
      fail(localizedMessage("Kein Wert am angeschlossenen Ausgang für den Pfad",
                            "No value at the output connected to the path"));
      continue;
    }
    velto::core::Value value = values->second[r.from.srcPort];
    velto::core::TypeId const want = r.isPath ? ctx.builtins.text.id : ctx.builtins.boolean.id;
    if (value.type.id != want) {
      velto::core::ValueConverter const* convert = ctx.types.findConverter(value.type.id, want);
      if (convert == nullptr || !*convert) {
        fail(localizedMessage("Der Pfad erhält einen Typ, der sich nicht umwandeln lässt",
                              "The path receives a type it cannot convert"));
        continue;
      }
      value = (*convert)(value);
    }
    if (r.isPath) {
      o.file = velto::nodes::detail::exportPath(o.file, value);
    } else {
      bool const* on = value.getIf<bool>();
      o.enabled = on != nullptr && *on;
    }
  }
}

// A target as the file its bytes end in, for telling whether two targets
// name one: the deepest folder on its way that exists once every link is
// followed (one that leads where nothing is yet too), as its device and
// inode, and the rest of the path below it, which the run makes. Two names
// of one folder, a link or a second mount, give the same. Nothing for a path
// refused anyway, which its write then says.
struct TargetFile {
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<std::string> rest;
  std::string shown;  // the path without links, for messages

  bool sameAs(TargetFile const& other) const {
    return device == other.device && inode == other.inode && rest == other.rest;
  }
};

// The names of a path between its slashes, in order.
std::deque<std::string> pathParts(std::string_view path) {
  std::deque<std::string> parts;
  while (!path.empty()) {
    std::size_t const slash = path.find('/');
    if (slash != 0) parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string joinedPath(std::string const& folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

std::optional<TargetFile> targetFile(std::string const& path) {
  std::string const expanded = velto::core::expandTilde(path);
  std::error_code ec;
  fs::path const absolute = fs::absolute(expanded, ec);
  if (ec || expanded.empty()) return std::nullopt;
  std::deque<std::string> todo = pathParts(absolute.string());
  std::string reached = "/";  // a folder that exists, reached without links
  TargetFile file;
  int links = 0;
  while (!todo.empty()) {
    std::string const part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (!file.rest.empty()) {
        file.rest.pop_back();
      } else {
        reached = fs::path(reached).parent_path().string();
      }
      continue;
    }
    if (!file.rest.empty()) {
      file.rest.push_back(part);
      continue;
    }
    std::string const at = joinedPath(reached, part);
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) {
      if (errno != ENOENT) return std::nullopt;
      file.rest.push_back(part);
    } else if (S_ISLNK(info.st_mode)) {
      // The system's own limit on links followed in one path.
      if (++links > 40) return std::nullopt;
      std::string leadsTo(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0) + 256, '\0');
      ssize_t const n = ::readlink(at.c_str(), leadsTo.data(), leadsTo.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= leadsTo.size()) return std::nullopt;
      leadsTo.resize(static_cast<std::size_t>(n));
      std::deque<std::string> const parts = pathParts(leadsTo);
      todo.insert(todo.begin(), parts.begin(), parts.end());
      if (leadsTo.front() == '/') reached = "/";
    } else if (S_ISDIR(info.st_mode)) {
      reached = at;
    } else if (todo.empty()) {
      file.rest.push_back(part);
    } else {
      return std::nullopt;  // a file where a folder would be
    }
  }
  struct stat folder {};
  if (file.rest.empty() || ::stat(reached.c_str(), &folder) != 0) return std::nullopt;
  file.device = folder.st_dev;
  file.inode = folder.st_ino;
  file.shown = reached;
  for (std::string const& part : file.rest) file.shown = joinedPath(file.shown, part);
  return file;
}

// The first two targets that name one file, with that file, as a message;
// nothing when every target has a file of its own. A switched-off export
// writes nothing and takes no file.
std::optional<std::string> sharedFile(fs::path const& output, std::vector<RequestedOutput> const& outputs) {
  std::vector<std::pair<TargetFile, std::string>> taken;  // file, target
  if (std::optional<TargetFile> file = targetFile(output.string())) taken.emplace_back(std::move(*file), "OUTPUT");
  for (RequestedOutput const& o : outputs) {
    if (!o.isExport || !o.enabled || !o.pathError.empty() || o.file.empty()) continue;
    std::optional<TargetFile> file = targetFile(o.file);
    if (!file) continue;
    auto const earlier = std::find_if(taken.begin(), taken.end(), [&](auto const& t) { return t.first.sameAs(*file); });
    if (earlier != taken.end()) {
      return earlier->second + localizedMessage(" und ", " and ") + o.label +
             localizedMessage(" nennen dieselbe Datei: ", " name the same file: ") + earlier->first.shown;
    }
    taken.emplace_back(std::move(*file), o.label);
  }
  return std::nullopt;
}

// The refusal of the first export whose path holds a NUL byte, which the
// system would take as a shorter name of another file; nothing when none
// does. A switched-off export writes nothing.
std::optional<std::string> exportPathWithNul(std::vector<RequestedOutput> const& outputs) {
  for (RequestedOutput const& o : outputs) {
    if (!o.isExport || !o.enabled) continue;
    if (std::optional<std::string> const refusal = velto::core::nulByteRefusal(o.file)) return o.label + ": " + *refusal;
  }
  return std::nullopt;
}

// The channels the writer stores for the result in each format: RGBA in PNG,
// BMP, TGA, TIFF and OpenEXR; JPEG and Radiance HDR hold no alpha; WebP keeps
// one only where some pixel is not opaque.
int fileChannels(std::int32_t format, bool transparent) {
  switch (static_cast<OutputFormat>(format)) {
    case OutputFormat::Jpeg:
    case OutputFormat::Hdr:
      return 3;
    case OutputFormat::Webp:
    case OutputFormat::WebpLossless:
      return transparent ? 4 : 3;
    default:
      return 4;
  }
}

// True when some pixel of the host picture has an alpha below opaque.
bool someAlphaBelowOpaque(velto_image const& image) {
  if (image.channels != 4) return false;
  std::size_t const pixels = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  if (image.depth == 16) {
    for (std::size_t p = 0; p < pixels; ++p) {
      std::uint16_t alpha = 0;
      std::memcpy(&alpha, image.data + (p * 4 + 3) * 2, 2);
      if (alpha != 0xFFFF) return true;
    }
    return false;
  }
  for (std::size_t p = 0; p < pixels; ++p) {
    if (image.data[p * 4 + 3] != 0xFF) return true;
  }
  return false;
}

int run(fs::path const& patchPath, fs::path const& inputPath, fs::path const& outputPath) {
  std::optional<std::string> const document = readFile(patchPath);
  if (!document) return failWith(localizedMessage("Patch nicht lesbar: ", "Cannot read patch: ") + patchPath.string());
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

  // OUTPUT's path is taken as an export's ("~" expanded), and refused now,
  // before any work, when no file can be written there. Its missing folders
  // are made only once nothing else can refuse the run.
  std::string output = outputPath.string();
  std::string targetError;
  if (!velto::core::checkOutputPath(output, targetError)) return failWith(targetError);
  std::optional<fs::path> const target = outputTarget(output, targetError);
  if (!target) return failWith(targetError);
  std::optional<std::int32_t> const format = velto::nodes::detail::outputFormatFromExtension(output);
  if (!format) return failWith(localizedMessage("Unbekanntes Ausgabeformat: ", "Unknown output format: ") + output);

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

  std::vector<RequestedOutput> outputs = listOutputs(*patch);
  readExportTargets(*patch, in, outputs);
  if (std::optional<std::string> const refusal = exportPathWithNul(outputs)) return failWith(*refusal);
  if (std::optional<std::string> const clash = sharedFile(*target, outputs)) return failWith(*clash);
  if (!velto::core::prepareOutputPath(output, targetError)) return failWith(targetError);
  if (std::error_code const problem = writeProblem(*target)) {
    return failWith(writeFailure(target->string()) + ": " + problem.message());
  }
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
  int channels = 0;
  {
    velto::nodes::detail::ImageWriteOptions options;
    options.format = in.depth == 16 && *format == static_cast<std::int32_t>(OutputFormat::Tiff8)
                         ? static_cast<std::int32_t>(OutputFormat::Tiff16)
                         : *format;
    options.parallelFor = parallelFor;
    bool const webp = options.format == static_cast<std::int32_t>(OutputFormat::Webp) ||
                      options.format == static_cast<std::int32_t>(OutputFormat::WebpLossless);
    channels = fileChannels(options.format, webp && someAlphaBelowOpaque(out));
    std::string writeError;
    bool written = false;
    int writeErrno = 0;
    if (velto::nodes::detail::storesSrgbSamples(options, out.depth)) {
      if (early.joinable()) early.join();
      CodeMaps const maps = out.channels == 3 && out.depth == depth && opaqueMaps
                                ? std::move(*opaqueMaps)
                                : writerCodeMaps(out.channels, out.depth, &ctx->jobs);
      errno = 0;
      written = velto::nodes::detail::writeSrgbRgbaFile(fileRowsOf(out, maps), target->string(), options, writeError);
      writeErrno = errno;
    } else {
      velto::capi::ProfileTransforms none;
      velto::core::ImageBuffer image = velto::capi::hostImageToLinear(out, none, ctx->pool, &ctx->jobs);
      result.reset();
      errno = 0;
      written = velto::nodes::detail::writeImageFile(image, target->string(), options, writeError);
      writeErrno = errno;
    }
    if (!written) return failWith(withReason(writeError, *target, writeErrno));
  }
  // An EXR file holds half floats (the writer's depth when none is set), not the host's integers.
  bool const exr = *format == static_cast<std::int32_t>(OutputFormat::Exr);
  std::string const fileDepth =
      exr ? localizedMessage("16 Bit Gleitkomma", "16-bit float") : std::to_string(out.depth) + " Bit";
  say(std::cout, output + " (" + std::to_string(out.width) + "x" + std::to_string(out.height) + ", " +
                     std::to_string(channels) + localizedMessage(" Kanäle, ", " channels, ") + fileDepth + ")");

  bool failed = false;
  for (RequestedOutput const& o : outputs) {
    if (!o.isExport) {
      velto_image mask{};
      if (velto_patch_get_mask(patch.get(), o.nodeId, 8, &mask, &rawErr) != 0) {
        err.reset(rawErr);
        say(std::cerr, o.label + ": " + errorText(err.get()));
        failed = true;
        continue;
      }
      std::free(mask.data);
      say(std::cout, o.label + ": " + std::to_string(mask.width) + "x" + std::to_string(mask.height));
      continue;
    }
    std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    if (velto_patch_get_export(patch.get(), o.nodeId, &bytes, &size, nullptr, &rawErr) != 0) {
      err.reset(rawErr);
      // A switched-off export is a skip, named with the node's word for it.
      say(o.enabled ? std::cerr : std::cout, o.label + ": " + errorText(err.get()));
      failed = failed || o.enabled;
      continue;
    }
    std::unique_ptr<std::uint8_t, FreeDeleter> owned(bytes);
    if (!o.pathError.empty()) {
      say(std::cerr, o.label + ": " + o.pathError);
      failed = true;
      continue;
    }
    std::string file = o.file;
    if (file.empty()) {
      say(std::cerr, o.label + localizedMessage(": kein Dateiname am Knoten", ": no file name on the node"));
      failed = true;
      continue;
    }
    // The path as the node itself takes it: "~" expanded, missing folders made.
    std::string pathError;
    if (!velto::core::prepareOutputPath(file, pathError)) {
      say(std::cerr, o.label + ": " + pathError);
      failed = true;
      continue;
    }
    // Through a link to the file it leads to, and never over a FIFO or device, as OUTPUT.
    std::optional<fs::path> const exportTarget = outputTarget(file, pathError);
    if (!exportTarget) {
      say(std::cerr, o.label + ": " + pathError);
      failed = true;
      continue;
    }
    // The bytes as the library handed them out, without a copy of their own.
    std::string writeReason;
    if (!velto::core::writeFileReplacing(exportTarget->string(), bytes, size, &writeReason)) {
      std::error_code const problem = writeProblem(*exportTarget);
      say(std::cerr, o.label + ": " + writeFailure(exportTarget->string()) + ": " +
                         (problem ? problem.message() : writeReason));
      failed = true;
      continue;
    }
    say(std::cout, o.label + ": " + file + " (" + std::to_string(size) + localizedMessage(" Bytes)", " bytes)"));
  }

  // The run computes the result and the outputs above, and what they need: a
  // node that writes a file besides them is never reached.
  velto::engine::Graph const& graph = *patch->graph;
  std::vector<std::uint64_t> reached = ids;
  if (std::optional<velto::engine::OutputImageSource> const source =
          velto::engine::findOutputImageSource(graph, ctx->builtins.image.id)) {
    reached.push_back(source->sourceNode);
  }
  std::vector<std::uint64_t> const order = velto::engine::evaluationOrder(*graph.snapshot(), reached);
  std::unordered_set<std::uint64_t> const evaluated(order.begin(), order.end());
  std::unordered_map<std::uint64_t, std::uint64_t> const patchIds = patchIdsOf(*patch);
  for (std::uint64_t const id : graph.nodeIds()) {
    velto::runtime::NodeDescriptor const* d = graph.nodeDescriptor(id);
    if (d == nullptr || (d->flags & velto::runtime::NodeFlags::SideEffect) == 0) continue;
    if (evaluated.count(id) != 0) continue;
    say(std::cerr, labelOf(localizedMessage("Knoten", "Node"), patchIds, id,
                           d->displayName.empty() ? d->typeId : d->displayName) +
                       localizedMessage(": nicht geschrieben, velto-run berechnet nur das Ergebnis, Masken und Exporte",
                                        ": not written; velto-run computes only the result, masks and exports"));
    failed = true;
  }
  return failed ? 1 : 0;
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
  RunTemporaryFolder const temporaries;
  try {
    return run(argv[1], argv[2], argv[3]);
  } catch (std::exception const& e) {
    return failWith(e.what());
  }
}
