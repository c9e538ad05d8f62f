// velto.lut.save: the LUT on its input written to a file in any of the LUT
// formats. A side effect: never cached, never baked, written on every run.
#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "core/messages.h"
#include "core/paths.h"
#include "nodes/common/node_checks.h"
#include "nodes/lut/lut_file.h"
#include "nodes/lut/lut_nodes.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Writes the LUT on its input to a file with the options its parameters give. `evaluate` checks
// the path first, then fetches the table, turns option indexes into the values `LutWriteOptions`
// holds and hands everything to `core::writeLutFile`, whose failure becomes the context's error.
// `registerLutSaveNode` describes the parameters, and its option lists must keep the order of the
// codes and tables that `evaluate` indexes. `shownFor` ties a parameter's display to the chosen
// format, but the values are read whatever the format is.
class LutSaveNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    std::string path = std::get<std::string>(ctx.param("file"));
    if (path.empty()) {
      ctx.setError(core::localizedMessage("Kein Dateipfad gesetzt", "No file path set"));
      return;
    }
    std::string error;
    // Runs before the input is looked at, so a path problem is reported ahead of a missing LUT.
    if (!core::prepareOutputPath(path, error)) {
      ctx.setError(std::move(error));
      return;
    }
    const core::Lut3d* lut = requireLutInput(ctx, descriptor(), 0);
    if (!lut) return;
    // Indexed by the options of "size": 0 is "Original", index 2 gives 33.
    static constexpr std::int32_t kSizes[] = {0, 17, 33, 65};
    static constexpr std::int32_t kBitDepths[] = {10, 12, 16};
    // `last` must be the final index of the table or enum it serves: for "size" a stored 7 becomes
    // 3 and a -1 becomes 0, so the lookups below stay in range.
    auto option = [&](const char* key, long long last) {
      return static_cast<std::size_t>(std::clamp(std::get<long long>(ctx.param(key)), 0LL, last));
    };
    core::LutWriteOptions options;
    // The index is cast as it stands, so the labels of "format" must follow the values of
    // LutFileFormat.
    options.format = static_cast<core::LutFileFormat>(option("format", 6));
    options.size = kSizes[option("size", 3)];
    options.title = std::get<std::string>(ctx.param("title"));
    options.cubePreset = static_cast<std::uint32_t>(option("preset", 3));
    options.bitDepth = kBitDepths[option("bitDepth", 2)];
    // The clamp makes the narrowing to 32 bits lossless; writeHaldPngLut limits the level to 2..16
    // itself.
    options.haldLevel = static_cast<std::int32_t>(std::clamp(std::get<long long>(ctx.param("haldLevel")), -1000LL, 1000LL));
    options.pngBits = std::get<long long>(ctx.param("pngBits")) == 1 ? 16 : 8;
    options.flipGreen = std::get<bool>(ctx.param("flipGreen"));
    // Narrowed after a clamp far outside the written range, so no value overflows a float.
    options.amount = static_cast<float>(std::clamp(std::get<double>(ctx.param("amount")), -1e6, 1e6));
    if (!core::writeLutFile(*lut, path, options, error)) ctx.setError(std::move(error));
  }
};

// The parameter shown only for the given options of "format".
runtime::ParamSpec shownFor(runtime::ParamSpec spec, std::vector<long long> formats) {
  // `auxTextA` names the controlling parameter, `auxValuesA` the option indexes that show this
  // one: {4, 5} shows "pngBits" for both PNG formats.
  spec.auxTextA = "format";
  spec.auxValuesA = std::move(formats);
  return spec;
}

}  // namespace

bool registerLutSaveNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.lut.save";
  d.displayName = "LUT speichern";
  d.category = "LUT";
  d.description =
      "Schreibt eine 3D-Farbtabelle auf die Festplatte: .cube (auch als DaVinci-Resolve-, Affinity- oder "
      "Capture-One-Variante), .3dl, .csv, Hald-CLUT-PNG, Unity-Streifen oder Camera-Raw-Profil (.xmp). Der "
      "Endpunkt, um einen im Graphen aufgebauten oder bearbeiteten Look als wiederverwendbare LUT-Datei zu "
      "exportieren.";
  d.version = {0, 1, 0};
  d.inputs = {{"lut", types.lut.id, false}};
  d.flags = runtime::NodeFlags::SideEffect;
  // `evaluate` looks these keys up by name and takes the values with std::get, which throws on
  // another type, so key and kind must change together with it: "haldLevel" is a long long,
  // "amount" a double. The default index 1 of "bitDepth" selects 12 from kBitDepths.
  d.params = {
      {.key = "file", .label = "Datei", .kind = runtime::ParamKind::File, .defaultValue = std::string{},
       .uiHint = "filepicker",
       .auxLabelsA = {"LUT (*.cube)", "Autodesk (*.3dl)", "Tabelle (*.csv)", "Hald-CLUT / Unity-Streifen (*.png)",
                      "Camera-Raw-Profil (*.xmp)"}},
      makeLutEnumParam("format", "Format", 0,
                       {"Automatisch (nach Endung)", ".cube", ".3dl", ".csv", "Hald-CLUT (PNG)", "Unity-Streifen (PNG)",
                        "Camera-Raw-Profil (.xmp)"}),
      makeLutEnumParam("size", "Größe", 0, {"Original", "17", "33", "65"}),
      {.key = "title", .label = "Titel", .kind = runtime::ParamKind::String, .defaultValue = std::string{},
       .auxTextB = "Format"},
      shownFor(makeLutEnumParam("preset", ".cube-Variante", 0, {"Standard", "DaVinci Resolve", "Affinity", "Capture One"}),
               {0, 1}),
      shownFor(makeLutEnumParam("bitDepth", ".3dl-Bittiefe", 1, {"10 Bit", "12 Bit", "16 Bit"}), {2}),
      shownFor({.key = "haldLevel", .label = "Hald-Level", .kind = runtime::ParamKind::Int, .defaultValue = 8LL,
                .min = runtime::ParamValue{2LL}, .max = runtime::ParamValue{16LL}, .auxTextB = "Format"},
               {4}),
      shownFor(makeLutEnumParam("pngBits", "PNG-Bittiefe", 0, {"8 Bit", "16 Bit"}), {4, 5}),
      shownFor({.key = "flipGreen", .label = "Streifen: Grün von unten", .kind = runtime::ParamKind::Bool,
                .defaultValue = false, .auxTextB = "Format"},
               {5}),
      shownFor({.key = "amount", .label = "Stärke im Profil", .kind = runtime::ParamKind::Float, .defaultValue = 1.0,
                .min = 0.0, .max = 2.0, .uiHint = "slider", .auxTextB = "Format"},
               {6}),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<LutSaveNode>(d));
}

}  // namespace velto::nodes::detail
