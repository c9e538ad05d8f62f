#pragma once

// What the output nodes share: their flags, reading parameters and text
// inputs as the kinds their descriptors declare, the shared parameter blocks
// and the test whether a metadata record is worth writing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/type_registry.h"
#include "core/value.h"
#include "nodes/common/context_params.h"
#include "nodes/io/byte_encoders.h"
#include "nodes/io/output_metadata.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// Side effect (never cached, never baked) and bit 3, which marks the nodes
// that write image files with metadata.
inline constexpr std::uint32_t kOutputNodeFlags = runtime::NodeFlags::SideEffect | (1u << 3);

inline constexpr const char* kIccProfileFilter = "ICC-Profile (*.icc *.icm)";

// True, with the warning "Export skipped ..." added, when the node's "enable"
// parameter is off: an export node then writes nothing and sets no error.
bool exportDisabled(runtime::EvalContext& ctx);

// The path an export node writes to: its "file" parameter, replaced by the
// value at its "path" input when that holds a text (even an empty one). A host
// that points the node elsewhere asks this for where the node would write.
std::string exportPath(std::string file, const core::Value& pathInput);

// The target path of an export node: exportPath of its "file" parameter and
// input `pathInput`. An empty result sets the error "No file path set" and
// gives false.
bool readExportPath(runtime::EvalContext& ctx, int pathInput, std::string& path);

// The five inputs the file output and output preset nodes share: "image",
// "path", "metadata", "sourceFile" and "original" (only the first required).
std::vector<runtime::PortSpec> imageExportInputs(const core::BuiltinTypes& types);

// The text at input `index`, empty when it holds none.
std::string inputText(const runtime::EvalContext& ctx, int index);

// The context's parallelFor in the writers' form.
ParallelFor contextParallelFor(runtime::EvalContext& ctx);

// The metadata record from the node's "meta..." and "keepExif" parameters,
// the text at input 2 ("metadata") and the source file at input 3.
OutputMetadata buildNodeMetadata(const runtime::EvalContext& ctx);

// Whether a writer gets the record: some text, keyword, EXIF bytes or an
// embedded container. The software name alone does not count.
bool metadataWorthWriting(const OutputMetadata& metadata);

// After a write in `format` (an OutputFormat) of `metadata` (null: none):
// the warning of jpegMetadataWarning, `prefix` before it, when it has one.
void warnOfMetadataLeftOut(runtime::EvalContext& ctx, std::int32_t format, const OutputMetadata* metadata,
                           const std::string& prefix = {});

// The four Little CMS rendering intents, in their numbering.
std::vector<std::string> renderingIntentLabels();
// "Nein", "Voll", "Verkleinert".
std::vector<std::string> embedOriginalLabels();

// "metaCreator", "metaCopyright", "metaDescription", "metaKeywords",
// "metaTitle" and "keepExif", in this order, under the panel group `group`.
void appendMetadataParams(std::vector<runtime::ParamSpec>& params, const std::string& group);

}  // namespace velto::nodes::detail
