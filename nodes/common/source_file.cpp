/*
 * Settles which file a node reads from its file parameter and two optional inputs, and turns that
 * choice into a number for the result cache. The stamp of a node with inputs runs through the same
 * choice function that is offered to nodes, so both follow one order of precedence. Nodes with
 * nothing but a parameter take the shorter way through the parameter's text.
 */
#include "nodes/common/source_file.h"

#include <variant>

#include "core/image_buffer.h"
#include "core/messages.h"
#include "core/paths.h"
#include "nodes/common/param_view.h"

namespace velto::nodes::detail {

namespace {

// An index of -1 or one past the end gives null, which chooseSourceFile takes as an input the node
// lacks.
const core::Value* inputAt(const std::vector<core::Value>& inputs, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < inputs.size() ? &inputs[static_cast<std::size_t>(index)]
                                                                         : nullptr;
}

// A missing parameter and one of another type both read as empty text.
std::string textOf(const runtime::ParamValue* value) {
  const std::string* text = value != nullptr ? std::get_if<std::string>(value) : nullptr;
  return text != nullptr ? *text : std::string();
}

}  // namespace

SourceFile chooseSourceFile(const runtime::ParamValue* file, const core::Value* pathInput,
                            const core::Value* imageInput) {
  SourceFile chosen;
  chosen.path = textOf(file);
  if (const std::string* text = pathInput != nullptr ? pathInput->getString() : nullptr) chosen.path = *text;
  if (const auto* image = imageInput != nullptr ? imageInput->getIf<core::ImageBuffer>() : nullptr) {
    // The image comes last and so wins over both texts, but without an origin it leaves the path
    // unchanged and just raises the flag.
    if (image->desc.originPath.empty()) {
      chosen.imageWithoutOrigin = true;
    } else {
      chosen.path = image->desc.originPath;
    }
  }
  return chosen;
}

std::string noSourceOriginMessage() {
  return core::localizedMessage(
      "Das angeschlossene Bild trägt keine Datei-Herkunft. Direkt von File Input/HotFolder anschließen oder den "
      "path-Eingang nutzen",
      "The connected image carries no file origin. Connect directly from File Input/Hot Folder or use the path input "
      "instead");
}

std::uint64_t sourceFileStamp(const runtime::ParamView& params, const std::vector<core::Value>& inputs, int pathInput,
                              int imageInput) {
  const SourceFile chosen =
      chooseSourceFile(viewParam(params, "file"), inputAt(inputs, pathInput), inputAt(inputs, imageInput));
  // The flag is tested first because `path` may still hold the parameter's file, which must not
  // enter the key.
  return chosen.imageWithoutOrigin ? 0 : fileStamp(chosen.path);
}

std::uint64_t paramFileStamp(const runtime::ParamView& params, std::string_view key) {
  return fileStamp(viewText(params, key));
}

}  // namespace velto::nodes::detail
