// velto.io.exif: camera data out of the EXIF block of a JPEG or TIFF file,
// named by the parameter, a connected text or a connected image's origin.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/image_buffer.h"
#include "core/input_file.h"
#include "core/messages.h"
#include "core/paths.h"
#include "nodes/common/source_file.h"
#include "nodes/common/value_output.h"
#include "nodes/file/file_nodes.h"
#include "nodes/io/decoded_image.h"
#include "nodes/io/exif_reader.h"
#include "runtime/node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

class ExifNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    std::string path;
    const bool found = sourceFilePath(ctx, 0, 1, path);
    lastPath_ = path;
    if (!found) return;
    core::InputFile file(path);
    if (!file.isOpen()) {
      ctx.setError(core::localizedMessage("Datei konnte nicht geöffnet werden: ", "Failed to open file: ") + path);
      return;
    }
    if (file.size() == 0) {
      ctx.setError(core::localizedMessage("Datei ist leer: ", "File is empty: ") + path);
      return;
    }
    // Read, never mapped: another program may shorten the file meanwhile, and
    // touching a mapped page past its new end kills the whole process. A file
    // that came out shorter than it was when opened changed while being read.
    std::vector<std::uint8_t> bytes;
    if (!file.readAll(bytes, kMaxImageFileBytes) || bytes.size() < file.size()) {
      ctx.setError(core::localizedMessage("Datei konnte nicht gelesen werden: ", "Failed to read file: ") + path);
      return;
    }
    const std::optional<ExifInfo> info = readExifInfo(bytes);
    const std::optional<int> orientation = readExifOrientation(bytes);
    const ExifInfo values = info.value_or(ExifInfo{});
    setTypedOutput(ctx, descriptor(), 0, values.iso);
    setTypedOutput(ctx, descriptor(), 1, values.aperture);
    setTypedOutput(ctx, descriptor(), 2, values.exposureTime);
    setTypedOutput(ctx, descriptor(), 3, values.focalLength);
    setTypedOutput(ctx, descriptor(), 4, values.camera);
    setTypedOutput(ctx, descriptor(), 5, values.dateTaken);
    setTypedOutput(ctx, descriptor(), 6, info.has_value());
    setTypedOutput(ctx, descriptor(), 7, static_cast<double>(orientation.value_or(1)));
  }

  // The stamp of the file this evaluation reads, however its path arrives; the
  // LUT bake key, asked without the run's values, takes the previous one.
  std::uint64_t cacheSaltFor(const runtime::ParamView& params, const std::vector<core::Value>& inputs) const override {
    return sourceFileStamp(params, inputs, 0, 1);
  }
  std::uint64_t cacheSalt() const override { return fileStamp(lastPath_); }

 private:
  std::string lastPath_;
};

}  // namespace

bool registerExifNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.io.exif", "EXIF", "IO",
      "Liest EXIF-Kameradaten wie ISO, Blende, Belichtungszeit, Brennweite, Kamera und Aufnahmedatum aus JPEG oder "
      "TIFF, auch aus der Herkunftsdatei eines geladenen Bildes. Nützlich zum Beschriften oder Steuern.");
  d.inputs = {{"path", types.text.id, true}, {"image", types.image.id, true}};
  d.outputs = {{"iso", types.scalar.id, false},         {"aperture", types.scalar.id, false},
               {"exposureTime", types.scalar.id, false}, {"focalLength", types.scalar.id, false},
               {"camera", types.text.id, false},         {"dateTaken", types.text.id, false},
               {"hasExif", types.boolean.id, false},     {"orientation", types.scalar.id, false}};
  d.params = {{.key = "file", .label = "Datei", .kind = runtime::ParamKind::File, .defaultValue = std::string(),
               .uiHint = "filepicker", .auxLabelsA = {"Bilder mit EXIF (*.jpg *.jpeg *.tif *.tiff)"}}};
  return registry.registerNode(d, runtime::makeNodeFactory<ExifNode>(d));
}

}  // namespace velto::nodes::detail
