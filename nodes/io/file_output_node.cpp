// velto.io.fileoutput: writes the incoming image as a file, with format,
// colour profile, metadata and the embedded patch its parameters ask for.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/hash.h"
#include "core/image_buffer.h"
#include "core/messages.h"
#include "core/paths.h"
#include "nodes/io/container_export.h"
#include "nodes/io/export_recipes.h"
#include "nodes/io/image_file_writer.h"
#include "nodes/io/output_format.h"
#include "nodes/io/output_metadata.h"
#include "nodes/io/output_node_support.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

using runtime::ParamKind;
using runtime::ParamSpec;

// Turns one evaluation into at most one written file. The stages in evaluate build on each other:
// the path must be ready before the format can be read from it, the format decides whether an
// original may be embedded, and the metadata must hold the container payload before it is judged
// worth writing. Each stage that fails returns at once, so writeImageFile is reached only with a
// complete set of options.
class FileOutputNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    // Tested before anything else, so a disabled node neither reads nor prepares the path. It ends
    // with a warning and not an error, since being switched off is a valid state.
    if (!boolParam(ctx, "enable", true)) {
      ctx.addWarning(core::localizedMessage("Export übersprungen: Bedingung „Aktiv“ ist falsch.",
                                            "Export skipped: the \"Active\" condition is false."));
      return;
    }

    std::string path;
    if (!readExportPath(ctx, 1, path)) return;
    std::string message;
    // Runs before the extension lookup and the write, because both work with this same path.
    if (!core::prepareOutputPath(path, message)) {
      ctx.setError(std::move(message));
      return;
    }

    std::int32_t format = static_cast<std::int32_t>(intParam(ctx, "format"));
    // A format picked by the user wins over the extension: with PNG selected, a path ending in
    // .jpg still gets PNG data. Only the automatic choice consults the extension, and it fails
    // when none is recognised. Past this block the format is a concrete one, which the TIFF test
    // further down relies on.
    if (format == static_cast<std::int32_t>(OutputFormat::FromExtension)) {
      const std::optional<std::int32_t> fromExtension = outputFormatFromExtension(path);
      if (!fromExtension) {
        ctx.setError(core::localizedMessage("Unbekannte oder fehlende Dateiendung: ",
                                            "Unknown or missing file extension: ") +
                     path);
        return;
      }
      format = *fromExtension;
    }

    const core::ImageBuffer* input = ctx.input(0).getIf<core::ImageBuffer>();
    if (!input) return;  // the engine runs the node only with its image connected
    // Empty when no reduced copy was made, in which case the reference below binds straight to the
    // input and no pixels are duplicated. The optional must stay in scope until the file is
    // written, since that reference may point into it.
    const std::optional<core::ImageBuffer> reduced = downscaleToLongEdge(ctx, *input, intParam(ctx, "longEdge"));
    const core::ImageBuffer& image = reduced ? *reduced : *input;

    ImageWriteOptions options;
    options.format = format;
    options.quality = static_cast<std::int32_t>(intParam(ctx, "quality"));
    options.rgbProfilePath = stringParam(ctx, "rgbProfile");
    options.rgbIntent = static_cast<std::int32_t>(intParam(ctx, "rgbIntent"));
    options.colorProfile = static_cast<std::int32_t>(intParam(ctx, "colorProfile"));
    options.cmykProfilePath = stringParam(ctx, "cmykProfile");
    options.cmykIntent = static_cast<std::int32_t>(intParam(ctx, "cmykIntent"));
    options.exrDepth = static_cast<std::int32_t>(intParam(ctx, "exrDepth"));
    options.dpi = 0;
    options.parallelFor = contextParallelFor(ctx);

    // Kept as a local of the whole method because options takes its address and the writer reads
    // through that pointer.
    OutputMetadata metadata = buildNodeMetadata(ctx);

    const bool embedPatch = boolParam(ctx, "embedPatch");
    // Covers just the 8-bit and 16-bit TIFF formats. For any other format embedOriginal becomes 0
    // whatever the parameter says, so a PNG export with the original requested and embedPatch off
    // builds no container at all.
    const bool tiff = format == static_cast<std::int32_t>(OutputFormat::Tiff8) ||
                      format == static_cast<std::int32_t>(OutputFormat::Tiff16);
    const int embedOriginal = tiff ? static_cast<int>(intParam(ctx, "embedOriginal")) : 0;
    // Declared outside the block because options.original points into it. Moving it inside would
    // leave that pointer dangling by the time writeImageFile runs.
    std::optional<ContainerExport> container;
    if (embedPatch || embedOriginal != 0) {
      container = prepareContainerPayload(ctx, 4, embedPatch, embedOriginal, core::buildVersionString());
      // Nothing is written when the payload cannot be prepared, so no file appears without the
      // embedding that was asked for.
      if (!container) return;
      metadata.container = container->payload;
      if (container->original) {
        options.original = &*container->original;
        options.originalReduced = container->originalDownscaled;
      }
    }
    // Must follow the container step: a payload set there is part of what this check sees. If
    // there is nothing worth writing, the pointer keeps its default.
    if (metadataWorthWriting(metadata)) options.metadata = &metadata;

    if (!writeImageFile(image, path, options, message)) {
      ctx.setError(std::move(message));
      return;
    }
    // Reached only after a successful write, so the warning concerns a file that exists. It takes
    // the resolved format, not the raw parameter value.
    warnOfMetadataLeftOut(ctx, format, options.metadata);
  }
};

}  // namespace

// Describes the node's inputs and parameters to the registry. The key strings are the contract
// with evaluate, which looks values up by the same literals, so renaming a key here means renaming
// it there too.
bool registerFileOutputNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = std::string(kFileOutputTypeId);
  d.displayName = "Datei speichern";
  d.category = "IO";
  d.description =
      "Schreibt das ankommende Bild als Datei auf die Festplatte (PNG, JPEG, BMP, TGA, HDR, TIFF, TIFF CMYK mit "
      "ICC-Profil), der Endpunkt einer Bearbeitungskette. Metadaten und Farbprofile sind einstellbar. Ein „~“ am "
      "Pfadanfang steht für den Home-Ordner, fehlende Ordner werden angelegt.";
  d.version = {0, 4, 0};
  d.flags = kOutputNodeFlags;
  d.inputs = imageExportInputs(types);

  // Fetched once and used for both the CMYK and the RGB intent, so the same index means the same
  // intent in either list.
  const std::vector<std::string> intents = renderingIntentLabels();
  // Enum parameters are stored as the index of their label, and evaluate casts that number
  // directly, comparing the format with OutputFormat values. Reordering labels or inserting one in
  // the middle would therefore change what existing values select; the order has to match the
  // enum.
  d.params = {
      {.key = "file", .label = "Datei", .kind = ParamKind::File, .defaultValue = std::string{},
       .uiHint = "filepicker",
       .auxLabelsA = {"PNG (*.png)", "JPEG (*.jpg *.jpeg)", "BMP (*.bmp)", "TGA (*.tga)", "HDR (*.hdr)",
                      "TIFF (*.tif *.tiff)", "EXR (*.exr)", "WebP (*.webp)"},
       .auxTextB = "Datei"},
      {.key = "format", .label = "Format", .kind = ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Aus Dateiendung", "PNG", "JPEG", "BMP", "TGA", "HDR", "TIFF (8 Bit)", "TIFF (16 Bit)",
                      "TIFF CMYK (ICC)", "EXR", "WebP", "WebP (verlustfrei)"}},
      {.key = "quality", .label = "Qualität", .kind = ParamKind::Int, .defaultValue = 90LL,
       .min = runtime::ParamValue{1LL}, .max = runtime::ParamValue{100LL}, .uiHint = "spinbox",
       .auxTextB = "Datei"},
      {.key = "cmykProfile", .label = "CMYK-Profil", .kind = ParamKind::File, .defaultValue = std::string{},
       .uiHint = "filepicker", .auxLabelsA = {kIccProfileFilter}, .auxTextB = "Farbe"},
      {.key = "cmykIntent", .label = "CMYK-Renderpriorität", .kind = ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = intents, .auxTextB = "Farbe"},
      {.key = "rgbProfile", .label = "RGB-Profil", .kind = ParamKind::File, .defaultValue = std::string{},
       .uiHint = "filepicker", .auxLabelsA = {kIccProfileFilter}, .auxTextB = "Farbe"},
      {.key = "rgbIntent", .label = "RGB-Renderpriorität", .kind = ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = intents, .auxTextB = "Farbe"},
      {.key = "colorProfile", .label = "Farbprofil", .kind = ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"sRGB", "Adobe RGB (1998)", "Display P3"}, .auxTextB = "Farbe"},
      {.key = "exrDepth", .label = "EXR-Tiefe", .kind = ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Half (16 Bit)", "Float (32 Bit)"}, .auxTextB = "Farbe"},
  };
  appendMetadataParams(d.params, "Metadaten");
  // Off by default, as is the original below with index 0, so an untouched node skips the
  // container step entirely.
  d.params.push_back({.key = "embedPatch", .label = "Bearbeitung einbetten", .kind = ParamKind::Bool,
                      .defaultValue = false, .auxTextB = "Einbetten"});
  d.params.push_back({.key = "embedOriginal", .label = "Original einbetten", .kind = ParamKind::Enum,
                      .defaultValue = 0LL, .enumLabels = embedOriginalLabels(), .auxTextB = "Einbetten"});
  // The default matches the fallback evaluate passes for this key, so both agree that the node is
  // active.
  d.params.push_back({.key = "enable", .label = "Aktiv", .kind = ParamKind::Bool, .defaultValue = true});
  appendOutputRecipeParams(d.params, true);
  // The descriptor goes to the registry and to the factory alike, so every parameter has to be
  // appended before this point.
  return registry.registerNode(d, runtime::makeNodeFactory<FileOutputNode>(d));
}

}  // namespace velto::nodes::detail
