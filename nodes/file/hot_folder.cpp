// velto.io.hotfolder: the entry node of a batch run. The driver outside the
// library sets `currentFile`; the node decodes it and offers an output path in
// the watched folder's "output" subfolder.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fresh_vector.h"
#include "core/messages.h"
#include "core/paths.h"
#include "engine/area_downsample.h"
#include "nodes/common/context_params.h"
#include "nodes/common/image_node.h"
#include "nodes/common/source_file.h"
#include "nodes/common/value_output.h"
#include "nodes/file/file_nodes.h"
#include "nodes/io/image_decode.h"
#include "runtime/node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// round(side × scale), halves away from zero, at least 1.
int reducedSide(int side, double scale) {
  // A side of 1001 at scale 0.5 gives 500.5 and so 501; a side of 3 at 0.1 gives 0.3, rounds to 0
  // and is raised to 1, so no image loses a whole dimension.
  const double scaled = std::round(static_cast<double>(side) * scale);
  return scaled >= 1.0 ? static_cast<int>(scaled) : 1;
}

// Decodes the current file at full size, reduces it when the render scale asks for it, and only
// then builds the tiled image. Outputs are set after the last step that can fail, so an error
// leaves none of them set.
class HotFolderNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const std::string folder = stringParam(ctx, "folder");
    const std::string currentFile = stringParam(ctx, "currentFile");
    // Stored before the empty test, so cacheSalt() follows the parameter even while no file is
    // being processed.
    lastPath_ = currentFile;
    if (currentFile.empty()) {
      ctx.setError(core::localizedMessage("Keine Datei in Bearbeitung. Der HotFolder wartet auf neue Dateien",
                                          "No file being processed. The Hot Folder is waiting for new files"));
      return;
    }
    DecodeOptions options;
    // The parameter is the index into its labels: 0 applies the orientation, 1 ignores it. Any
    // other value applies it too.
    options.applyExifOrientation = intParam(ctx, "exifOrientation") != 1;
    options.tiffPage = 1;
    std::string error;
    std::optional<DecodedImage> decoded = decodeImageFileToLinear(currentFile, error, &ctx, options);
    if (!decoded) {
      ctx.setError(std::move(error));
      return;
    }
    int width = decoded->width;
    int height = decoded->height;
    const float* pixels = decoded->pixels.data();
    // Declared outside the branch because pixels may point into it: its storage has to live until
    // rgbaPixelsToImage() has read the samples.
    core::UninitVector<float> reduced;
    const double scale = ctx.renderScale();
    // A scale of 1 or more keeps the decoded size. At 0.25 a picture of 4000 × 3000 becomes 1000 ×
    // 750; pixels, width and height must change together, as they describe one buffer.
    if (scale < 1.0) {
      const int w = reducedSide(width, scale);
      const int h = reducedSide(height, scale);
      reduced = engine::areaDownsample<core::UninitVector<float>>(ctx, decoded->pixels, width, height, w, h, 4);
      pixels = reduced.data();
      width = w;
      height = h;
    }
    std::optional<core::ImageBuffer> image =
        rgbaPixelsToImage(ctx, descriptor(), pixels, width, height, absoluteOriginPath(currentFile));
    // The error is already set by rgbaPixelsToImage() at this point.
    if (!image) return;
    setImageOutput(ctx, descriptor(), 0, std::move(*image));
    // Passes the path on as the parameter gives it, while the image's origin above is the absolute
    // form.
    setTypedOutput(ctx, descriptor(), 1, currentFile);
    // Folder "/in" and file "/in/a.tif" give "/in/output/a.tif"; an empty folder gives the
    // relative "output/a.tif". Only the text is formed here, no folder is created.
    setTypedOutput(ctx, descriptor(), 2, joinPathText(joinPathText(folder, "output"), lastPathComponent(currentFile)));
  }

  // The stamp of the current file as it is now: the engine stamps file
  // parameters only, and "currentFile" is text. The LUT bake key, asked
  // without the run's values, takes the file the previous evaluation read.
  std::uint64_t cacheSaltFor(const runtime::ParamView& params, const std::vector<core::Value>&) const override {
    // Must name the same parameter evaluate() decodes, or a rewritten file would keep its old
    // cache key.
    return paramFileStamp(params, "currentFile");
  }
  std::uint64_t cacheSalt() const override { return fileStamp(lastPath_); }

 private:
  std::string lastPath_;
};

}  // namespace

bool registerHotFolderNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.io.hotfolder", "HotFolder", "IO",
      "Überwacht einen Ordner auf neue Bilddateien und verarbeitet sie automatisch, der Einstieg für Player und "
      "Stapelverarbeitung. Der Ausgang „outputPath“ zeigt auf einen Unterordner „output“ zum Speichern.");
  // The order matches the output indices 0 to 2 in evaluate().
  d.outputs = {{"image", types.image.id, false}, {"sourcePath", types.text.id, false}, {"outputPath", types.text.id, false}};
  d.params = {
      {.key = "folder", .label = "Ordner", .kind = runtime::ParamKind::String, .defaultValue = std::string(),
       .uiHint = "folder"},
      {.key = "currentFile", .label = "Aktuelle Datei", .kind = runtime::ParamKind::String,
       .defaultValue = std::string(), .uiHint = "hidden"},
      {.key = "exifOrientation", .label = "EXIF-Ausrichtung", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Anwenden", "Ignorieren"}},
      {.key = "mode", .label = "Serienmodus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Genau (Graph)", "Schnell (LUT)"}},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<HotFolderNode>(d));
}

}  // namespace velto::nodes::detail
