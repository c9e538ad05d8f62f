// velto.io.outputpreset: up to three finished output files (slots A, B, C)
// from one source image, each with its own format, size, sharpening, profile
// and resolution. The input image passes through unchanged.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/dense_image.h"
#include "core/gaussian_blur.h"
#include "core/hash.h"
#include "core/image_buffer.h"
#include "core/messages.h"
#include "core/paths.h"
#include "engine/area_downsample.h"
#include "nodes/io/container_export.h"
#include "nodes/io/export_recipes.h"
#include "nodes/io/image_file_writer.h"
#include "nodes/io/output_metadata.h"
#include "nodes/io/output_node_support.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

using runtime::ParamKind;
using runtime::ParamValue;

// Serves two roles: readSlot fills it from the node's parameters at run time, and slotDefaults
// fills it by position at registration. Moving a field therefore shifts the values of that table.
struct PresetSlotSettings {
  bool enabled = false;
  std::string suffix;
  // Index into the Format enum labels; slotExtension and the kSlotFormat constants count in the
  // same order.
  std::int64_t format = 0;
  std::int64_t quality = 0;
  std::int64_t fit = 0;
  // Target in pixels for the side that `fit` selects. A value below 1 means no resizing, and
  // kFitOriginal ignores it.
  std::int64_t size = 0;
  // Weight of the unsharp mask; at 0 the sharpening pass is skipped.
  double sharpen = 0.0;
  std::string profile;
  std::int64_t intent = 0;
  std::int64_t dpi = 0;
};

// One slot's row of the register function's table; profile and intent of
// the values stay at their empty defaults.
struct OutputSlotDefaults {
  // Prefix of the slot's parameter keys: "a" and "Format" give "aFormat". writeSlots has its own
  // list of these ids, and the two must agree.
  std::string slotId;
  std::string slotLetter;
  PresetSlotSettings values;
};

// Slot format index: 0 PNG ... 10 lossless WebP; the writer's OutputFormat is
// always the index plus one.
constexpr int kSlotFormatCmykTiff = 7;
// The 8-bit and 16-bit TIFF are the slot formats that can also carry the embedded original.
constexpr int kSlotFormatTiff8 = 5;
constexpr int kSlotFormatTiff16 = 6;

// The fit values are positions in the Fit enum labels of appendSlotParams, so labels and constants
// must keep the same order.
constexpr std::int64_t kFitOriginal = 0;
constexpr std::int64_t kFitLongEdge = 1;
constexpr std::int64_t kFitShortEdge = 2;
constexpr std::int64_t kFitSquare = 3;

// The extension does not identify the format: indices 5 to 7 share ".tif", 9 and 10 share ".webp".
// An index outside the table gives an empty string.
const char* slotExtension(std::int64_t format) {
  static constexpr const char* kExtensions[] = {".png", ".jpg", ".bmp", ".tga", ".hdr", ".tif",
                                                ".tif", ".tif", ".exr", ".webp", ".webp"};
  return format >= 0 && format <= 10 ? kExtensions[format] : "";
}

// The product over the quotient in double precision, halves away from zero,
// at least 1. Both sides are image sides, so the result fits.
int scaledSide(int side, int target, int reference) {
  // The cast comes first, so the product is formed in double and cannot overflow an int. For a
  // 3000 x 2000 image reduced to a long edge of 2048, 2000 * 2048 / 3000 = 1365.33 gives 1365.
  const double value = std::round(static_cast<double>(side) * target / reference);
  // A very thin image would otherwise vanish: 10000 x 1 at a long edge of 2048 gives 0.2, which
  // rounds to 0 and is raised to 1.
  return std::max(1, static_cast<int>(value));
}

// The key words here must match those in appendSlotParams letter for letter, since the parameters
// are looked up by the joined string.
PresetSlotSettings readSlot(const runtime::EvalContext& ctx, const std::string& slotId) {
  auto key = [&](const char* word) { return slotId + word; };
  PresetSlotSettings s;
  s.enabled = boolParam(ctx, key("Enabled"));
  s.suffix = stringParam(ctx, key("Suffix"));
  s.format = intParam(ctx, key("Format"));
  s.quality = intParam(ctx, key("Quality"));
  s.fit = intParam(ctx, key("Fit"));
  s.size = intParam(ctx, key("Size"));
  s.sharpen = doubleParam(ctx, key("Sharpen"));
  s.profile = stringParam(ctx, key("Profile"));
  s.intent = intParam(ctx, key("Intent"));
  s.dpi = intParam(ctx, key("Dpi"));
  return s;
}

// The region's samples interleaved row by row, copied in row bands.
std::vector<float> copyRegion(runtime::EvalContext& ctx, const core::ImageBuffer& image, int left, int top,
                              int width, int height) {
  const std::size_t channels = static_cast<std::size_t>(image.desc.channels);
  std::vector<float> flat(denseSampleCount(width, height, image.desc.channels));
  if (flat.empty()) return flat;
  // Each band writes its own rows of `flat` and the image is just read, so the bands need no
  // locking.
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    for (std::size_t row = begin; row < end; ++row) {
      const int y = top + static_cast<int>(row);
      // Pixels that precede this row inside its tile. Tiles are stored kTileSize pixels wide, so
      // the stride does not depend on the region's width. If kTileSize were 256, image row 300
      // would be tile row 44 and start at 44 * 256.
      const std::size_t inTileRow = static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize;
      float* out = flat.data() + row * static_cast<std::size_t>(width) * channels;
      int x = left;
      while (x < left + width) {
        const int tx = x / core::kTileSize;
        // A run ends at the tile's right edge or the region's, whichever comes first, because
        // samples are contiguous only within one tile row.
        const int stop = std::min(left + width, (tx + 1) * core::kTileSize);
        const float* from = image.tile(tx, y / core::kTileSize)->data +
                            (inTileRow + static_cast<std::size_t>(x % core::kTileSize)) * channels;
        const std::size_t count = static_cast<std::size_t>(stop - x) * channels;
        std::memcpy(out, from, count * sizeof(float));
        out += count;
        // `stop` is a tile boundary or the region's end, so each later run starts at column 0 of
        // the next tile.
        x = stop;
      }
    }
  });
  return flat;
}

// Adds the weighted difference between a sample and its blurred neighbourhood. With s = 0.5, a
// blurred value of 0.4 and an amount of 0.3 the result is 0.5 + 0.3 * 0.1 = 0.53. Results are not
// clamped, so edges can leave the range of the source. The source is left untouched and a new
// buffer is returned.
core::ImageBuffer applyUnsharpMask(runtime::EvalContext& ctx, const core::ImageBuffer& src, double amount) {
  // Normalised samples of a Gaussian of sigma 0.5 at -2..2. No GPU backend
  // offers a blur in this system, so the blur always runs on the CPU.
  static const std::vector<float> kKernel = {0.00026386508f, 0.10645077f, 0.78657073f, 0.10645077f,
                                             0.00026386508f};
  // The 2 is the kernel's reach on either side of its centre and must match the five weights
  // above.
  const core::ImageBuffer blurred = applyGaussianBlur(ctx, src, kKernel, 2);

  core::ImageBuffer out(src.desc, ctx.bufferPool());
  out.desc = src.desc;
  const int channels = src.desc.channels;
  // Four channels are taken as colour plus alpha; with another count each channel is sharpened
  // like colour.
  const bool keepAlpha = channels == 4;
  const float weight = static_cast<float>(amount);
  forEachOutputTile(ctx, out, [&](float* data, int tx, int ty, int rows, int cols) {
    const float* source = src.tile(tx, ty)->data;
    const float* blur = blurred.tile(tx, ty)->data;
    for (int y = 0; y < rows; ++y) {
      // Rows are a full tile width apart even when `cols` is smaller at the image's right edge;
      // the samples beyond `cols` are not written.
      const std::size_t row = static_cast<std::size_t>(y) * core::kTileSize * static_cast<std::size_t>(channels);
      for (std::size_t i = row; i < row + static_cast<std::size_t>(cols) * static_cast<std::size_t>(channels);
           i += static_cast<std::size_t>(channels)) {
        for (int c = 0; c < channels; ++c) {
          const float s = source[i + c];
          data[i + c] = std::fma(weight, s - blur[i + c], s);
        }
        // The loop above has sharpened the alpha as well, so the source value is put back;
        // otherwise transparent edges would gain halos.
        if (keepAlpha) data[i + 3] = source[i + 3];
      }
    }
  });
  return out;
}

// The slot letter in front tells the user which of the outputs failed.
void reportSlotError(runtime::EvalContext& ctx, const std::string& slotLetter, const std::string& message) {
  ctx.setError(slotLetter + ": " + message);
}

// Takes one slot from its settings to a finished file: path, existing-file check, crop, resize,
// sharpen, write. It returns nothing, so a failure is reported through the context and the caller
// goes on to the next slot.
void writePresetSlot(runtime::EvalContext& ctx, const core::ImageBuffer* image, const std::string& slotId,
                     const std::string& slotLetter, const std::string& basePath, bool overwrite,
                     const OutputMetadata* metadata, const core::ImageBuffer* original, bool originalReduced) {
  const PresetSlotSettings slot = readSlot(ctx, slotId);
  // A disabled slot or a missing or empty image is no error; the slot ends silently.
  if (!slot.enabled || image == nullptr || !imageHasTiles(*image)) return;

  // Plain joining, with no separator added: base "/out/photo" and the defaults of slot A give
  // "/out/photo_web.jpg".
  std::string target = core::expandTilde(basePath) + slot.suffix + slotExtension(slot.format);
  if (!overwrite) {
    std::error_code ec;
    // The overload with an error code does not throw. If the status cannot be determined the type
    // is `none`, which does not count as an existing file, so the slot goes on and the write
    // decides.
    const std::filesystem::file_status status = std::filesystem::status(target, ec);
    if (status.type() != std::filesystem::file_type::none &&
        status.type() != std::filesystem::file_type::not_found) {
      return;
    }
  }

  // Crop: the centred square for the square fit, else the whole image.
  int left = 0;
  int top = 0;
  int w = image->desc.width;
  int h = image->desc.height;
  if (slot.fit == kFitSquare) {
    // A 3000 x 2000 image gives side 2000, left 500 and top 0. With an odd difference the extra
    // pixel is cut from the right or bottom.
    const int side = std::min(w, h);
    left = (w - side) / 2;
    top = (h - side) / 2;
    w = side;
    h = side;
  }

  // Size: never larger than the side it replaces.
  int newW = w;
  int newH = h;
  // From here on w and h are the cropped sides, so a square slot is measured against the square
  // and not the full image.
  if (slot.size >= 1 && (slot.fit == kFitLongEdge || slot.fit == kFitShortEdge || slot.fit == kFitSquare)) {
    if (slot.fit == kFitLongEdge) {
      // The minimum is taken in 64 bits and is at most the image side, so the cast to int loses
      // nothing. An image of 3000 x 2000 at size 2048 becomes 2048 x 1365; one of 1000 x 800 stays
      // as it is.
      const int t = static_cast<int>(std::min<std::int64_t>(slot.size, std::max(w, h)));
      if (w < h) {
        newH = t;
        newW = scaledSide(w, t, h);
      } else {
        newW = t;
        newH = scaledSide(h, t, w);
      }
    } else if (slot.fit == kFitShortEdge) {
      // The smaller side takes the target and the larger follows: 3000 x 2000 at size 1080 becomes
      // 1620 x 1080.
      const int t = static_cast<int>(std::min<std::int64_t>(slot.size, std::min(w, h)));
      if (w < h) {
        newW = t;
        newH = scaledSide(h, t, w);
      } else {
        newH = t;
        newW = scaledSide(w, t, h);
      }
    } else {
      newW = newH = static_cast<int>(std::min<std::int64_t>(slot.size, w));
    }
  }

  core::ImageBuffer slotImage;
  // Comparing the new size with the source alone would not state that the crop is absent too, so
  // the cropped sides are checked as well. A 2000 pixel square out of 3000 x 2000 fails here and
  // is copied.
  if (newW == image->desc.width && newH == image->desc.height && w == newW && h == newH) {
    // Neither cropped nor resized: the source itself, tiles shared.
    slotImage = *image;
  } else {
    // The region is cut out before resampling, so pixels outside the square do not bleed into its
    // edges.
    std::vector<float> pixels = copyRegion(ctx, *image, left, top, w, h);
    // A crop without a size change goes straight on to the rebuild, with its samples unaltered.
    if (newW != w || newH != h) {
      pixels = engine::areaDownsample(ctx, pixels, w, h, newW, newH, image->desc.channels);
    }
    slotImage = buildImageFromFlat(ctx, image->desc, newW, newH, pixels);
  }
  // Sharpening follows the resize, so its five-pixel reach is measured in output pixels. As it
  // returns a new buffer, the shared tiles of an unchanged source are not modified.
  if (slot.sharpen > 0.0) slotImage = applyUnsharpMask(ctx, slotImage, slot.sharpen);

  ImageWriteOptions options;
  options.format = static_cast<std::int32_t>(slot.format + 1);
  options.quality = static_cast<std::int32_t>(slot.quality);
  options.dpi = static_cast<std::int32_t>(slot.dpi);
  // Points at an object owned by writeSlots, which stays alive until the slots are done.
  options.metadata = metadata;
  // The one profile setting of the slot goes either to the CMYK or to the RGB options, never to
  // both.
  if (slot.format == kSlotFormatCmykTiff) {
    options.cmykProfilePath = slot.profile;
    options.cmykIntent = static_cast<std::int32_t>(slot.intent);
  } else {
    options.rgbProfilePath = slot.profile;
    options.rgbIntent = static_cast<std::int32_t>(slot.intent);
    // `original` is null when nothing is to be embedded; other formats are written without it.
    if (original && (slot.format == kSlotFormatTiff8 || slot.format == kSlotFormatTiff16)) {
      options.original = original;
      options.originalReduced = originalReduced;
    }
  }
  options.parallelFor = contextParallelFor(ctx);

  std::string message;
  // Runs just before the write, so a disabled slot or one that keeps its existing file never gets
  // here.
  if (!core::prepareOutputPath(target, message)) {
    reportSlotError(ctx, slotLetter, message);
    return;
  }
  if (!writeImageFile(slotImage, target, options, message)) {
    reportSlotError(ctx, slotLetter, message);
    return;
  }
  // Reached only after a successful write, so a failed slot shows its error and not this warning
  // as well.
  warnOfMetadataLeftOut(ctx, options.format, options.metadata, slotLetter + ": ");
}

// Base path without its extension, by the filesystem rule.
std::string withoutExtension(const std::string& path) {
  // Removes just the last extension: "/out/photo.v2.exr" becomes "/out/photo.v2".
  return std::filesystem::path(path).replace_extension().string();
}

class OutputPresetNode final : public runtime::INode {
 public:
  using INode::INode;

  // The output is set whatever happens to the files, so nodes further down still receive the image
  // after a write error or a skipped run.
  void evaluate(runtime::EvalContext& ctx) override {
    const core::Value& input = ctx.input(0);
    // Null when the input holds something other than an image; writePresetSlot checks for that.
    const core::ImageBuffer* image = input.getIf<core::ImageBuffer>();
    writeSlots(ctx, image);
    core::Value passThrough = input;
    ctx.setOutput(0, std::move(passThrough));
  }

 private:
  // Prepares once what the slots share, namely base path, metadata and container, and then writes
  // the slots in order A, B, C.
  void writeSlots(runtime::EvalContext& ctx, const core::ImageBuffer* image) {
    // A reduced preview would replace the user's files with preview-sized
    // images; only full-size runs write.
    if (ctx.renderScale() != 1.0f) {
      ctx.addWarning(core::localizedMessage(
          "Ausgabe-Rezept: Keine Dateien geschrieben, die Vorschau läuft in verkleinerter Auflösung.",
          "Output preset: no files written, the preview runs at reduced resolution."));
      return;
    }

    std::string basePath = stringParam(ctx, "baseFile");
    // Text on the second input takes precedence over the parameter and loses its extension, since
    // each slot appends its own. The parameter is used as entered.
    if (const std::string* text = ctx.input(1).getString()) basePath = withoutExtension(*text);
    const bool overwrite = boolParam(ctx, "overwrite", true);
    OutputMetadata metadata = buildNodeMetadata(ctx);

    const bool embedPatch = boolParam(ctx, "embedPatch");
    const int embedOriginal = static_cast<int>(intParam(ctx, "embedOriginal"));
    // Must outlive the slot loop, because `original` below points into it.
    std::optional<ContainerExport> container;
    if (embedPatch || embedOriginal != 0) {
      container = prepareContainerPayload(ctx, 4, embedPatch, embedOriginal, core::buildVersionString());
      if (container) metadata.container = container->payload;
    }
    // A null pointer tells the writer that there is nothing to embed.
    const OutputMetadata* metadataForWriter = metadataWorthWriting(metadata) ? &metadata : nullptr;

    // Without a base the files would be named by suffix alone, such as "_web.jpg" in the working
    // directory.
    if (basePath.empty()) {
      ctx.setError(core::localizedMessage("Kein Basisdateipfad gesetzt", "No base file path set"));
      return;
    }
    const core::ImageBuffer* original = container && container->original ? &*container->original : nullptr;
    const bool originalReduced = container && container->originalDownscaled;
    static const std::pair<const char*, const char*> kSlots[] = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
    // One slot after the other; an error in one does not keep the next from being tried.
    for (const auto& [id, letter] : kSlots) {
      writePresetSlot(ctx, image, id, letter, basePath, overwrite, metadataForWriter, original, originalReduced);
    }
  }
};

// The values stand in the order of PresetSlotSettings. A is a JPEG of quality 85 with a long edge
// of 2048, B a 16-bit TIFF at original size and 300 dpi, and C, off by default, a JPEG square of
// 1080.
std::vector<OutputSlotDefaults> slotDefaults() {
  return {
      {"a", "A", {true, "_web", 1, 85, kFitLongEdge, 2048, 0.3, {}, 0, 72}},
      {"b", "B", {true, "_print", 6, 100, kFitOriginal, 0, 0.0, {}, 0, 300}},
      {"c", "C", {false, "_social", 1, 90, kFitSquare, 1080, 0.6, {}, 0, 72}},
  };
}

// Adds the slot's ten parameters, one for each field that readSlot fetches. A new field needs an
// entry in both places, under the same key word.
void appendSlotParams(std::vector<runtime::ParamSpec>& params, const OutputSlotDefaults& row,
                      const std::vector<std::string>& intents) {
  const std::string group = "Ausgabe " + row.slotLetter;
  auto key = [&](const char* word) { return row.slotId + word; };
  auto label = [&](const char* text) { return row.slotLetter + text; };
  params.push_back({.key = key("Enabled"), .label = label(": Aktiv"), .kind = ParamKind::Bool,
                    .defaultValue = row.values.enabled, .auxTextB = group});
  params.push_back({.key = key("Suffix"), .label = label(": Suffix"), .kind = ParamKind::String,
                    .defaultValue = row.values.suffix, .auxTextB = group});
  // The label order defines the stored index, so a new format belongs at the end; inserting one
  // would change the meaning of saved values and of the kSlotFormat constants.
  params.push_back({.key = key("Format"), .label = label(": Format"), .kind = ParamKind::Enum,
                    .defaultValue = static_cast<long long>(row.values.format),
                    .enumLabels = {"PNG", "JPEG", "BMP", "TGA", "HDR", "TIFF (8 Bit)", "TIFF (16 Bit)",
                                   "TIFF CMYK (ICC)", "EXR", "WebP", "WebP (verlustfrei)"},
                    .auxTextB = group});
  params.push_back({.key = key("Quality"), .label = label(": Qualität"), .kind = ParamKind::Int,
                    .defaultValue = static_cast<long long>(row.values.quality), .min = ParamValue{1LL},
                    .max = ParamValue{100LL}, .uiHint = "spinbox", .auxTextB = group});
  params.push_back({.key = key("Fit"), .label = label(": Anpassung"), .kind = ParamKind::Enum,
                    .defaultValue = static_cast<long long>(row.values.fit),
                    .enumLabels = {"Original", "Lange Kante", "Kurze Kante", "Quadrat (mittig zuschneiden)"},
                    .auxTextB = group});
  // 0 is allowed and means that the slot keeps its cropped or original size.
  params.push_back({.key = key("Size"), .label = label(": Größe (px)"), .kind = ParamKind::Int,
                    .defaultValue = static_cast<long long>(row.values.size), .min = ParamValue{0LL},
                    .max = ParamValue{16384LL}, .uiHint = "spinbox", .auxTextB = group});
  params.push_back({.key = key("Sharpen"), .label = label(": Schärfen"), .kind = ParamKind::Float,
                    .defaultValue = row.values.sharpen, .min = ParamValue{0.0}, .max = ParamValue{2.0},
                    .uiHint = "slider", .auxTextB = group});
  params.push_back({.key = key("Profile"), .label = label(": Profil"), .kind = ParamKind::File,
                    .defaultValue = std::string{}, .uiHint = "filepicker", .auxLabelsA = {kIccProfileFilter},
                    .auxTextB = group});
  params.push_back({.key = key("Intent"), .label = label(": Renderpriorität"), .kind = ParamKind::Enum,
                    .defaultValue = 0LL, .enumLabels = intents, .auxTextB = group});
  params.push_back({.key = key("Dpi"), .label = label(": Dpi"), .kind = ParamKind::Int,
                    .defaultValue = static_cast<long long>(row.values.dpi), .min = ParamValue{0LL},
                    .max = ParamValue{2400LL}, .uiHint = "spinbox", .auxTextB = group});
}

}  // namespace

// Builds the full descriptor first, as both the registry and the node factory receive it in the
// last step.
bool registerOutputPresetNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.io.outputpreset";
  d.displayName = "Ausgabe-Rezept";
  d.category = "IO";
  d.description =
      "Schreibt aus einer Quelle bis zu drei fertige Ausgaben (Slots A, B, C) mit eigenem Format, Größe, "
      "Schärfen, Profil und Dpi. Ersetzt die sonst nötige Kette aus Skalieren, Schärfen und Datei speichern.";
  d.version = {0, 3, 0};
  d.flags = kOutputNodeFlags;
  // The node reads input 0 as the image and input 1 as the base path text, so it depends on this
  // order.
  d.inputs = imageExportInputs(types);
  d.outputs = {{"image", types.image.id, false}};

  const std::string shared = "Datei & Metadaten";
  d.params.push_back({.key = "baseFile", .label = "Basisdatei", .kind = ParamKind::File,
                      .defaultValue = std::string{}, .uiHint = "filepicker", .auxTextB = shared});
  d.params.push_back({.key = "overwrite", .label = "Überschreiben", .kind = ParamKind::Bool, .defaultValue = true,
                      .auxTextB = shared});
  appendMetadataParams(d.params, shared);
  const std::vector<std::string> intents = renderingIntentLabels();
  for (const OutputSlotDefaults& row : slotDefaults()) appendSlotParams(d.params, row, intents);
  d.params.push_back({.key = "embedPatch", .label = "Bearbeitung einbetten", .kind = ParamKind::Bool,
                      .defaultValue = false, .auxTextB = "Einbetten"});
  // Index 0 must stay the choice for no original, because writeSlots treats any other value as a
  // request to embed.
  d.params.push_back({.key = "embedOriginal", .label = "Original einbetten", .kind = ParamKind::Enum,
                      .defaultValue = 0LL, .enumLabels = embedOriginalLabels(), .auxTextB = "Einbetten"});
  return registry.registerNode(d, runtime::makeNodeFactory<OutputPresetNode>(d));
}

}  // namespace velto::nodes::detail
