#include "nodes/io/output_node_support.h"

#include <utility>
#include <variant>

#include "core/messages.h"
#include "nodes/io/output_format.h"

namespace velto::nodes::detail {

bool exportDisabled(runtime::EvalContext& ctx) {
  if (boolParam(ctx, "enable", true)) return false;
  ctx.addWarning(core::localizedMessage("Export übersprungen: Bedingung „Aktiv“ ist falsch.",
                                        "Export skipped: condition “Active” is false."));
  return true;
}

std::string exportPath(std::string file, const core::Value& pathInput) {
  if (const std::string* text = pathInput.getString()) return *text;
  return file;
}

bool readExportPath(runtime::EvalContext& ctx, int pathInput, std::string& path) {
  path = exportPath(stringParam(ctx, "file"), ctx.input(pathInput));
  if (!path.empty()) return true;
  ctx.setError(core::localizedMessage("Kein Dateipfad gesetzt", "No file path set"));
  return false;
}

std::vector<runtime::PortSpec> imageExportInputs(const core::BuiltinTypes& types) {
  return {{"image", types.image.id, false},
          {"path", types.text.id, true},
          {"metadata", types.text.id, true},
          {"sourceFile", types.text.id, true},
          {"original", types.image.id, true}};
}

std::string inputText(const runtime::EvalContext& ctx, int index) {
  const std::string* text = ctx.input(index).getString();
  return text ? *text : std::string{};
}

ParallelFor contextParallelFor(runtime::EvalContext& ctx) {
  return [&ctx](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    ctx.parallelFor(count, body);
  };
}

OutputMetadata buildNodeMetadata(const runtime::EvalContext& ctx) {
  return buildOutputMetadata(stringParam(ctx, "metaCreator"), stringParam(ctx, "metaCopyright"),
                             stringParam(ctx, "metaDescription"), stringParam(ctx, "metaTitle"),
                             stringParam(ctx, "metaKeywords"), inputText(ctx, 2), boolParam(ctx, "keepExif", true),
                             inputText(ctx, 3));
}

void warnOfMetadataLeftOut(runtime::EvalContext& ctx, std::int32_t format, const OutputMetadata* metadata,
                           const std::string& prefix) {
  if (metadata == nullptr || format != static_cast<std::int32_t>(OutputFormat::Jpeg)) return;
  if (std::string warning = jpegMetadataWarning(*metadata); !warning.empty()) ctx.addWarning(prefix + warning);
}

bool metadataWorthWriting(const OutputMetadata& metadata) {
  return !metadata.creator.empty() || !metadata.copyright.empty() || !metadata.description.empty() ||
         !metadata.title.empty() || !metadata.keywords.empty() || !metadata.exif.empty() ||
         metadata.container.has_value();
}

std::vector<std::string> renderingIntentLabels() {
  return {"Perzeptiv", "Relativ farbmetrisch", "Sättigung", "Absolut farbmetrisch"};
}

std::vector<std::string> embedOriginalLabels() { return {"Nein", "Voll", "Verkleinert"}; }

void appendMetadataParams(std::vector<runtime::ParamSpec>& params, const std::string& group) {
  using runtime::ParamKind;
  const std::pair<const char*, const char*> texts[] = {{"metaCreator", "Autor"},
                                                       {"metaCopyright", "Copyright"},
                                                       {"metaDescription", "Beschreibung"},
                                                       {"metaKeywords", "Schlagworte"},
                                                       {"metaTitle", "Titel"}};
  for (const auto& [key, label] : texts) {
    params.push_back({.key = key, .label = label, .kind = ParamKind::String, .defaultValue = std::string{},
                      .auxTextB = group});
  }
  params.push_back({.key = "keepExif", .label = "EXIF erhalten", .kind = ParamKind::Bool, .defaultValue = true,
                    .auxTextB = group});
}

}  // namespace velto::nodes::detail
