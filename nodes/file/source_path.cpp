// velto.io.sourcepath: a file path split into text parts, so output names can
// follow the source file's name. Pure text work; the file system is not asked.
#include <string>

#include "core/image_buffer.h"
#include "core/messages.h"
#include "nodes/common/value_output.h"
#include "nodes/file/file_nodes.h"
#include "runtime/node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

struct PathParts {
  std::string directory;
  std::string stem;
  std::string extension;
};

PathParts splitPath(const std::string& path) {
  PathParts parts;
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash != std::string::npos) {
    const std::size_t keep = path.find_last_not_of('/', slash);
    parts.directory = keep == std::string::npos ? "/" : path.substr(0, keep + 1);
  }
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name != "." && name != "..") {
    parts.extension = name.substr(dot);
    parts.stem = name.substr(0, dot);
  } else {
    parts.stem = name;
  }
  return parts;
}

class SourcePathNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    std::string path;
    if (!sourceFilePath(ctx, 0, 1, path)) return;
    const PathParts parts = splitPath(path);
    setTypedOutput(ctx, descriptor(), 0, path);
    setTypedOutput(ctx, descriptor(), 1, parts.directory);
    setTypedOutput(ctx, descriptor(), 2, parts.stem);
    setTypedOutput(ctx, descriptor(), 3, parts.extension);
    setTypedOutput(ctx, descriptor(), 4, joinPathText(parts.directory, parts.stem));
  }
};

}  // namespace

bool registerSourcePathNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.io.sourcepath", "Quellpfad", "IO",
      "Zerlegt den Dateipfad eines Bildes in Text: Pfad, Ordner, Dateiname, Endung und Pfad ohne Endung. Dient dazu, "
      "Ausgabenamen vom Originalnamen abzuleiten.");
  d.inputs = {{"path", types.text.id, true}, {"image", types.image.id, true}};
  d.outputs = {{"path", types.text.id, false},
               {"directory", types.text.id, false},
               {"stem", types.text.id, false},
               {"extension", types.text.id, false},
               {"pathWithoutExtension", types.text.id, false}};
  d.params = {{.key = "file", .label = "Datei", .kind = runtime::ParamKind::File, .defaultValue = std::string(),
               .uiHint = "filepicker",
               .auxLabelsA = {"Bilder (*.png *.jpg *.jpeg *.bmp *.tga *.hdr *.tif *.tiff *.psd *.gif)"}}};
  return registry.registerNode(d, runtime::makeNodeFactory<SourcePathNode>(d));
}

}  // namespace velto::nodes::detail
