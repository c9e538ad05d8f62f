// velto.lut.load: a 3D LUT file of any supported format into the graph. The
// stamp of the file an evaluation reads is its cache salt, so an edited file
// is read again; the last path read is the node's only state.
#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "core/messages.h"
#include "core/paths.h"
#include "nodes/common/source_file.h"
#include "nodes/lut/lut_file.h"
#include "nodes/lut/lut_nodes.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

class LutLoadNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const runtime::ParamValue file = ctx.param("file");
    const std::string path = chooseSourceFile(&file, &ctx.input(0), nullptr).path;
    lastPath_ = path;
    if (path.empty()) {
      ctx.setError(core::localizedMessage("Kein Dateipfad gesetzt", "No file path set"));
      return;
    }
    static constexpr std::uint32_t kBitDepths[] = {0, 10, 12, 16};
    core::LutReadOptions options;
    options.bitDepth = kBitDepths[std::clamp(std::get<long long>(ctx.param("bitDepth")), 0LL, 3LL)];
    options.applyAmount = true;
    options.flipGreen = std::get<bool>(ctx.param("flipGreen"));
    core::LutFileInfo info;
    std::string error;
    std::optional<core::Lut3d> lut = core::readLutFile(path, options, &info, error);
    if (!lut) {
      ctx.setError(std::move(error));
      return;
    }
    if (!info.warning.empty()) ctx.addWarning(std::move(info.warning));
    setLutOutput(ctx, descriptor(), 0, std::move(*lut));
  }

  // The stamp of the file this evaluation reads, from the parameter or the
  // connected text; the LUT bake key, asked without the run's values, takes
  // the file the previous evaluation read.
  std::uint64_t cacheSaltFor(const runtime::ParamView& params, const std::vector<core::Value>& inputs) const override {
    return sourceFileStamp(params, inputs, 0, -1);
  }
  std::uint64_t cacheSalt() const override { return fileStamp(lastPath_); }

 private:
  std::string lastPath_;
};

}  // namespace

bool registerLutLoadNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.lut.load";
  d.displayName = "LUT laden";
  d.category = "LUT";
  d.description =
      "Lädt eine 3D-Farbtabelle (.cube, .3dl, .csv, Hald-/Streifen-PNG, Camera-Raw-.xmp) von der Festplatte. Der "
      "Startpunkt, um einen fertigen Farb-Look aus einer LUT-Datei in den Graphen zu holen. Ein optionaler "
      "Text-Eingang für den Pfad ersetzt bei Verbindung das Datei-Feld.";
  d.version = {0, 1, 0};
  d.inputs = {{"path", types.text.id, true}};
  d.outputs = {{"lut", types.lut.id, false}};
  d.params = {
      {.key = "file", .label = "Datei", .kind = runtime::ParamKind::File, .defaultValue = std::string{},
       .uiHint = "filepicker", .auxLabelsA = {"LUT (*.cube *.3dl *.csv *.png *.xmp)"}},
      makeLutEnumParam("bitDepth", ".3dl-Bittiefe", 0, {"Automatisch", "10 Bit", "12 Bit", "16 Bit"}),
      {.key = "flipGreen", .label = "Streifen: Grün von unten", .kind = runtime::ParamKind::Bool,
       .defaultValue = false, .auxTextB = "Format"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<LutLoadNode>(d));
}

}  // namespace velto::nodes::detail
