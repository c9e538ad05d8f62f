// velto.io.fileinput: brings an image file into the graph. Decoded pixels stay
// in the process-wide source-image cache, so later runs neither decode the file
// again nor reduce it again for the same preview scale; a file first decoded
// at full size is kept as the very tiles the graph gets.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/hash.h"
#include "core/image_buffer.h"
#include "core/messages.h"
#include "core/paths.h"
#include "engine/source_image_cache.h"
#include "nodes/common/source_file.h"
#include "nodes/io/decoded_image.h"
#include "nodes/io/image_decode.h"
#include "nodes/io/patch_container.h"
#include "runtime/node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr int kPathInput = 0;
constexpr int kFallbackInput = 1;
constexpr std::size_t kChannels = 4;

constexpr std::string_view kFile = "file";
constexpr std::string_view kExifOrientation = "exifOrientation";
constexpr std::string_view kTiffPage = "tiffPage";
constexpr std::string_view kContainerMode = "containerMode";

// The cache key of a decode: the file's content stamp, the orientation choice
// and the page, each folded in with FNV-1a steps.
std::uint64_t sourceImageKey(const std::string& path, bool applyOrientation, int page) {
  std::uint64_t key = core::fnvStep(core::kFnvOffsetBasis, fileStamp(path));
  key = core::fnvStep(key, applyOrientation ? 1u : 0u);
  const auto pageBits = static_cast<std::uint32_t>(page);
  for (int shift = 0; shift < 32; shift += 8) key = core::fnvStep(key, (pageBits >> shift) & 0xFFu);
  return key;
}

// A side reduced by the render scale, truncated, never below 1.
int scaledSide(int side, float scale) {
  const float scaled = static_cast<float>(side) * scale;
  if (!(scaled >= 1.0f)) return 1;
  return static_cast<int>(scaled);
}

std::string absoluteText(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.string();
}

long long intParam(const runtime::EvalContext& ctx, std::string_view key, long long fallback) {
  const runtime::ParamValue value = ctx.param(key);
  const long long* number = std::get_if<long long>(&value);
  return number != nullptr ? *number : fallback;
}

// Copies interleaved RGBA pixels into the image's tiles, one task per tile.
void fillTiles(runtime::EvalContext& ctx, core::ImageBuffer& image, const std::vector<float>& pixels) {
  const int width = image.desc.width;
  const int height = image.desc.height;
  const int across = image.tilesAcross();
  const auto count = static_cast<std::size_t>(across) * static_cast<std::size_t>(image.tilesDown());
  ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      const int tx = static_cast<int>(t % static_cast<std::size_t>(across));
      const int ty = static_cast<int>(t / static_cast<std::size_t>(across));
      float* tile = image.mutableTile(tx, ty)->mutableData();
      const int x0 = tx * core::kTileSize;
      const int y0 = ty * core::kTileSize;
      const int columns = std::min(core::kTileSize, width - x0);
      const int rows = std::min(core::kTileSize, height - y0);
      for (int y = 0; y < rows; ++y) {
        const float* from = pixels.data() + ((static_cast<std::size_t>(y0 + y) * static_cast<std::size_t>(width)) +
                                             static_cast<std::size_t>(x0)) *
                                                kChannels;
        float* to = tile + static_cast<std::size_t>(y) * core::kTileSize * kChannels;
        std::memcpy(to, from, static_cast<std::size_t>(columns) * kChannels * sizeof(float));
      }
    }
  });
}

}  // namespace

class FileInputNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const runtime::ParamValue file = ctx.param(kFile);
    const std::string path = chooseSourceFile(&file, &ctx.input(kPathInput), nullptr).path;
    lastPath = path;

    if (path.empty()) {
      const core::Value& fallback = ctx.input(kFallbackInput);
      if (fallback.getIf<core::ImageBuffer>() != nullptr) {
        ctx.addWarning(core::localizedMessage("Kein Bild gewählt: Ersatzbild wird verwendet",
                                              "No image selected, using fallback image"));
        core::Value copy = fallback;
        ctx.setOutput(0, std::move(copy));
        return;
      }
      ctx.setError(core::localizedMessage("Kein Dateipfad gesetzt", "No file path set"));
      return;
    }

    const bool applyOrientation = intParam(ctx, kExifOrientation, 0) == 0;
    const long long pageParam = intParam(ctx, kTiffPage, 1);
    int page = static_cast<int>(std::clamp<long long>(pageParam, 1, 2147483647LL));
    if (intParam(ctx, kContainerMode, 0) == 1) {
      const std::optional<ContainerInfo> info = readContainerInfo(path);
      if (!info || !info->originalPage) {
        ctx.setError(core::localizedMessage(
            "Original aus Container ist gesetzt, aber diese Datei enthält kein eingebettetes Original: "
            "containerMode auf „Bild (Seite 1)“ stellen oder eine Datei mit eingebettetem Original wählen",
            "Original from container is set, but this file has no embedded original. Set containerMode to "
            "\"Image (page 1)\" or choose a file with an embedded original"));
        return;
      }
      page = *info->originalPage;
    }

    try {
      produce(ctx, path, applyOrientation, page);
    } catch (const std::bad_alloc&) {
      ctx.setError(decodeOutOfMemoryMessage(path));
    } catch (const std::length_error&) {
      ctx.setError(decodeOutOfMemoryMessage(path));
    }
  }

  // The stamp of the file this evaluation reads, from the parameter or the
  // connected text; the LUT bake key, asked without the run's values, takes
  // the file the previous evaluation read.
  std::uint64_t cacheSaltFor(const runtime::ParamView& params, const std::vector<core::Value>& inputs) const override {
    return sourceFileStamp(params, inputs, kPathInput, -1);
  }
  std::uint64_t cacheSalt() const override { return fileStamp(lastPath); }

 private:
  void produce(runtime::EvalContext& ctx, const std::string& path, bool applyOrientation, int page) {
    engine::SourceImageCache& cache = engine::SourceImageCache::instance();
    const std::uint64_t key = sourceImageKey(path, applyOrientation, page);
    const float scale = ctx.renderScale();
    const bool reduced = scale < 1.0f;
    std::optional<engine::SourceImage> entry = cache.find(key);
    if (!entry) {
      std::optional<engine::SourceImage> fresh = decode(ctx, path, applyOrientation, page, reduced);
      if (!fresh) return;
      cache.insert(key, *fresh);
      entry = std::move(fresh);
    }

    // At full size the graph gets the cached tiles themselves: nothing is
    // copied, and a node that writes into one copies it first.
    if (!reduced && entry->tiles) {
      core::ImageBuffer image = *entry->tiles;
      image.pool = &ctx.bufferPool();
      image.desc.originPath = absoluteText(path);
      if (ctx.isCancelled()) return;
      emit(ctx, std::move(image));
      return;
    }

    int width = entry->width;
    int height = entry->height;
    std::shared_ptr<const std::vector<float>> pixels = entry->pixels;
    if (reduced) {
      width = scaledSide(entry->width, scale);
      height = scaledSide(entry->height, scale);
      pixels = cache.downsampled(key, *entry, width, height, &ctx);
    }
    if (!pixels) return;

    core::ImageDesc desc;
    desc.width = width;
    desc.height = height;
    desc.channels = static_cast<std::int32_t>(kChannels);
    core::ImageBuffer image(desc, ctx.bufferPool());
    image.desc.originPath = absoluteText(path);
    fillTiles(ctx, image, *pixels);
    if (ctx.isCancelled()) return;
    emit(ctx, std::move(image));
  }

  // The file decoded for the cache: straight into tiles for a full-size run,
  // whose output they become; interleaved for a reduced one, which reduces
  // them. Nothing when the decode failed (the error is set) or was cancelled.
  static std::optional<engine::SourceImage> decode(runtime::EvalContext& ctx, const std::string& path,
                                                   bool applyOrientation, int page, bool reduced) {
    std::string error;
    DecodeOptions options;
    options.applyExifOrientation = applyOrientation;
    options.tiffPage = page;
    engine::SourceImage fresh;
    bool decoded = false;
    if (reduced) {
      std::optional<DecodedImage> image = decodeImageFileToLinear(path, error, &ctx, options);
      decoded = image.has_value();
      if (decoded) {
        fresh.width = image->width;
        fresh.height = image->height;
        fresh.pixels = std::make_shared<const std::vector<float>>(std::move(image->pixels));
      }
    } else {
      std::optional<core::ImageBuffer> image = decodeImageFileToTiles(path, error, &ctx, ctx.bufferPool(), options);
      decoded = image.has_value();
      if (decoded) {
        fresh.width = image->desc.width;
        fresh.height = image->desc.height;
        image->pool = nullptr;  // the cache outlives the evaluation's pool
        fresh.tiles = std::make_shared<const core::ImageBuffer>(std::move(*image));
      }
    }
    if (ctx.isCancelled()) return std::nullopt;  // an unfinished decode is neither kept nor reported
    if (!decoded) {
      ctx.setError(std::move(error));
      return std::nullopt;
    }
    return fresh;
  }

  void emit(runtime::EvalContext& ctx, core::ImageBuffer&& image) {
    const core::TypeRef type = ctx.types().findById(descriptor().outputs[0].type);
    ctx.setOutput(0, core::makeValue<core::ImageBuffer>(type, std::move(image)));
  }

  std::string lastPath;
};

bool registerFileInputNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.io.fileinput";
  d.displayName = "Datei laden";
  d.category = "IO";
  d.description =
      "Lädt ein Bild von der Festplatte in den Patch, der Startpunkt für die Bearbeitung einer vorhandenen "
      "Bilddatei. Ein optionales „Ersatzbild“ erscheint, solange kein Dateipfad gesetzt ist.";
  d.version = {0, 2, 0};
  d.inputs = {{"path", types.text.id, true}, {"fallback", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false}};

  runtime::ParamSpec file;
  file.key = std::string(kFile);
  file.label = "Datei";
  file.kind = runtime::ParamKind::File;
  file.defaultValue = std::string();
  file.uiHint = "filepicker";
  file.auxLabelsA = imageFileFilters();

  runtime::ParamSpec orientation;
  orientation.key = std::string(kExifOrientation);
  orientation.label = "EXIF-Ausrichtung";
  orientation.kind = runtime::ParamKind::Enum;
  orientation.defaultValue = 0LL;
  orientation.enumLabels = {"Anwenden", "Ignorieren"};

  runtime::ParamSpec tiffPage;
  tiffPage.key = std::string(kTiffPage);
  tiffPage.label = "TIFF-Seite";
  tiffPage.kind = runtime::ParamKind::Int;
  tiffPage.defaultValue = 1LL;
  tiffPage.min = 1LL;
  tiffPage.uiHint = "spinbox";

  runtime::ParamSpec containerMode;
  containerMode.key = std::string(kContainerMode);
  containerMode.label = "Container-Modus";
  containerMode.kind = runtime::ParamKind::Enum;
  containerMode.defaultValue = 0LL;
  containerMode.enumLabels = {"Bild (Seite 1)", "Original aus Container"};

  d.params = {file, orientation, tiffPage, containerMode};
  return registry.registerNode(d, [d] { return std::make_unique<FileInputNode>(d); });
}

}  // namespace velto::nodes::detail
