// The descriptors of the curve grading, colour warp, qualifier mask, colour
// checker and colour matrix nodes
// as an external interface: patch files store type ids, versions, port
// indices, parameter keys and option indices; the panel reads labels, kinds,
// defaults, bounds, options, hints and units. One table holds them all.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/curve.h"
#include "runtime/node_register_functions.h"
#include "runtime/registration_lists.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using runtime::ParamKind;
using runtime::ParamSpec;

// Compares registered nodes with a hand-written expectation. Small builders make ParamSpec values
// for the common kinds of control, two functions generate the long regular parameter lists, and
// kRows joins these with ports, flags and margins into one Row per node type. MatchTheTable
// registers the built-in nodes in a fresh environment, creates the node of each row and checks its
// descriptor, with ports and parameters compared in order. The other two tests set up environments
// of their own: one registers the same nodes twice, the other asks the rows marked gpu to run
// without a backend.
ParamSpec slider(const char* key, const char* label, double value, double min, double max, const char* unit = "") {
  return {.key = key, .label = label, .kind = ParamKind::Float, .defaultValue = value, .min = min, .max = max,
          .uiHint = "slider", .unit = unit};
}
// Builds on slider for the 0 to 360 range and then replaces the hint, so the unit stays the empty
// string: a hue ring carries no degree sign, unlike the angle sliders in the table that pass one.
ParamSpec hue(const char* key, const char* label, double value) {
  ParamSpec p = slider(key, label, value, 0.0, 360.0);
  p.uiHint = "huering";
  return p;
}
// The default is a default-constructed core::Curve. No bounds are set, so min and max keep
// whatever ParamSpec gives them, and the descriptor must leave them alone too.
ParamSpec curve(const char* key, const char* label, const char* hint = "") {
  return {.key = key, .label = label, .kind = ParamKind::Curve, .defaultValue = core::Curve(), .uiHint = hint};
}
// Differs from flag only in the hint. The table needs both, because some nodes set "checkbox" on
// their Bool parameters and others leave the hint out.
ParamSpec checkbox(const char* key, const char* label, bool value) {
  return {.key = key, .label = label, .kind = ParamKind::Bool, .defaultValue = value, .uiHint = "checkbox"};
}
// For a Bool whose descriptor gives no hint; uiHint stays at the ParamSpec default.
ParamSpec flag(const char* key, const char* label, bool value = false) {
  return {.key = key, .label = label, .kind = ParamKind::Bool, .defaultValue = value};
}
// The default is the index of the chosen label, counted from 0. It is a long long so that a plain
// 0 or 1 in the table arrives as the integer type that the Int defaults such as 6LL also use. The
// labels come by value, so a shared list like kHueSpaces is copied and stays whole for the next
// row.
ParamSpec options(const char* key, const char* label, long long value, std::vector<std::string> labels,
                  const char* hint = "") {
  return {.key = key, .label = label, .kind = ParamKind::Enum, .defaultValue = value,
          .enumLabels = std::move(labels), .uiHint = hint};
}
// The default is spelled std::string() so that the value holds a string, not a character pointer.
// In the table the hint selects the editor, for example "colorpairs" or "colorgrid".
ParamSpec text(const char* key, const char* label, const char* hint) {
  return {.key = key, .label = label, .kind = ParamKind::String, .defaultValue = std::string(), .uiHint = hint};
}

// Shared by three rows, whose defaults index into it: 0 is HSV for the selective curves, 1 is HSP
// for the hue tone curve and the curve mask. Patches store the index, so a new space may only go
// at the end; inserting one would change what stored numbers mean.
const std::vector<std::string> kHueSpaces = {"HSV", "HSP (wahrgenommene Helligkeit)", "HSL",
                                             "CIE LCh (D50)", "OKLCh", "JzCzHz"};

// Takes strings by value, unlike the builders above, because the qualifier keys are put together
// at run time and can be moved straight into the spec.
ParamSpec unitRange(std::string key, std::string label, double value, const char* hint) {
  return {.key = std::move(key), .label = std::move(label), .kind = ParamKind::Float, .defaultValue = value,
          .min = 0.0, .max = 1.0, .uiHint = hint};
}

// The eight parameters of mask builder qualifier n with its own defaults.
std::vector<ParamSpec> qualifier(int n, bool active, long long channel, long long mode) {
  // For n = 2 the keys begin with "q2" and the labels with "Qualifier 2", giving "q2Min" and
  // "Qualifier 2: Minimum".
  const std::string q = "q" + std::to_string(n);
  const std::string label = "Qualifier " + std::to_string(n);
  // The order is part of the expectation, since parameters are compared by index. This space list
  // is not kHueSpaces: index 1 is HSL here but HSP there, and index 3 is linear RGB here but CIE
  // LCh there, so the two must not be merged. By default the low pair sits at 0 and the high pair
  // at 1, which spans the full range. The c_str() pointers belong to temporaries that live until
  // this return statement ends, long enough for options to build its spec.
  return {{.key = q + "Active", .label = label + " aktiv", .kind = ParamKind::Bool, .defaultValue = active},
          options((q + "Space").c_str(), (label + ": Farbraum").c_str(), 0,
                  {"HSV", "HSL", "HSP (wahrgenommene Helligkeit)", "RGB (linear)", "CIE LCh (D50)", "OKLCh"}),
          options((q + "Channel").c_str(), (label + ": Koordinate").c_str(), channel,
                  {"Farbton", "Sättigung / Chroma", "Helligkeit", "Rot", "Grün", "Blau"}),
          unitRange(q + "SoftLow", label + ": Weich unten", 0.0, "rangesoft"),
          unitRange(q + "Min", label + ": Minimum", 0.0, "wrap"),
          unitRange(q + "Max", label + ": Maximum", 1.0, "slider"),
          unitRange(q + "SoftHigh", label + ": Weich oben", 1.0, "slider"),
          options((q + "Mode").c_str(), (label + ": Modus").c_str(), mode, {"Addieren", "Subtrahieren", "Schneiden"})};
}

// Qualifier 1 alone is active; channels hue, saturation, lightness, hue;
// the first adds, the others intersect.
std::vector<ParamSpec> maskBuilderParams() {
  std::vector<ParamSpec> params;
  // The LL suffixes are needed: all tuples in the braced list must have one type, and a plain 0
  // would make a tuple of int that no longer matches the others or the long long arguments of
  // qualifier.
  for (auto [n, active, channel, mode] : {std::tuple{1, true, 0LL, 0LL}, std::tuple{2, false, 1LL, 2LL},
                                          std::tuple{3, false, 2LL, 2LL}, std::tuple{4, false, 0LL, 2LL}}) {
    // The returned vector lives as long as the loop, so its elements can be moved out. Qualifier n
    // fills indices 8(n - 1) to 8(n - 1) + 7; q3Active is therefore parameter 16.
    for (ParamSpec& p : qualifier(n, active, channel, mode)) params.push_back(std::move(p));
  }
  // Comes after the four groups of eight, at index 32, which makes 33 parameters.
  params.push_back({.key = "invert", .label = "Invertieren", .kind = ParamKind::Bool, .defaultValue = false});
  return params;
}

// Blend-if: opacity, layer alpha, encoding, then this before under, grey,
// red, green, blue, each Black, SplitBlack, SplitWhite, White; only Black
// carries a hint.
std::vector<ParamSpec> blendIfParams() {
  // Three single parameters come first, so the generated sliders start at index 3. With 2 layers,
  // 4 channels and 4 handles there are 32 of them, 35 parameters in all.
  std::vector<ParamSpec> params = {
      {.key = "opacity", .label = "Deckkraft", .kind = ParamKind::Float, .defaultValue = 1.0, .min = 0.0,
       .max = 1.0, .uiHint = "slider"},
      {.key = "useLayerAlpha", .label = "Alpha der Ebene verwenden", .kind = ParamKind::Bool, .defaultValue = true},
      options("encoding", "Werte", 0, {"sRGB-kodiert (wie Photoshop)", "Linear"})};
  // The labels end in a blank because the channel label is appended directly: "Diese Ebene " and
  // "Grau" give "Diese Ebene Grau".
  const std::vector<std::pair<std::string, std::string>> layers = {{"this", "Diese Ebene "}, {"under", "Darunter "}};
  const std::vector<std::pair<std::string, std::string>> channels = {
      {"Gray", "Grau"}, {"Red", "Rot"}, {"Green", "Grün"}, {"Blue", "Blau"}};
  const std::vector<std::pair<std::string, std::string>> handles = {
      {"Black", "Schwarz"}, {"SplitBlack", "Schwarz geteilt"}, {"SplitWhite", "Weiß geteilt"}, {"White", "Weiß"}};
  // Layer is the outermost loop and handle the innermost, which fixes the index as 3 + 16 * layer
  // + 4 * channel + handle. For underRedWhite that is 3 + 16 + 4 + 3 = 26. Swapping two loops
  // would keep the same keys but fail the comparison by index.
  for (const auto& [layer, layerLabel] : layers) {
    for (const auto& [channel, channelLabel] : channels) {
      for (std::size_t h = 0; h < handles.size(); ++h) {
        // The first two handles, Black and SplitBlack, start at 0 and the last two at 255, so by
        // default nothing lies outside the range. The scale is 0 to 255, unlike the 0 to 1
        // opacity.
        ParamSpec p{.key = layer + channel + handles[h].first,
                    .label = layerLabel + channelLabel + ": " + handles[h].second, .kind = ParamKind::Float,
                    .defaultValue = h < 2 ? 0.0 : 255.0, .min = 0.0, .max = 255.0};
        // The hint goes on the first slider of each group of four: thisGrayBlack gets
        // "rangesoft:luma", thisRedBlack gets "rangesoft", and thisRedSplitBlack keeps the
        // default.
        if (h == 0) p.uiHint = channel == "Gray" ? "rangesoft:luma" : "rangesoft";
        params.push_back(std::move(p));
      }
    }
  }
  return params;
}

// An expected port. Its place in the list is its port index, so reordering ports counts as a
// change even when the names stay the same.
struct Port {
  std::string name;
  // Kept as a word because the numeric type ids come from a test environment, which does not exist
  // yet when the table is built; typeIdOf translates it during the test.
  std::string type;  // built-in type name
  bool optional;
};

// The expectation for one node type. Rows are filled by position, not by field name, so a field
// added in the middle shifts the values after it in every row.
struct Row {
  std::string typeId;
  std::string displayName;
  std::string category;
  runtime::NodeVersion version;
  std::uint32_t flags;
  bool gpu;
  // An empty optional is an expected answer of its own. In this table it goes together with
  // kWholeImage, while the rows without that flag expect a margin of 0.
  std::optional<int> margin;  // at the defaults
  std::vector<Port> inputs;
  std::vector<Port> outputs;
  std::vector<ParamSpec> params;
};

// Like slider, but with no unit and with a hint only if one is passed. The nine matrix cells share
// "matrix3x3", whereas the gains and gamma have none.
ParamSpec number(const char* key, const char* label, double value, double min, double max, const char* hint = "") {
  return {.key = key, .label = label, .kind = ParamKind::Float, .defaultValue = value, .min = min, .max = max,
          .uiHint = hint};
}

// These three lists are copied into the rows, so an edit here changes the expectation for every
// row that names them.
const std::vector<Port> kImageIn = {{"image", "image", false}};
const std::vector<Port> kImageOut = {{"image", "image", false}};
const std::vector<Port> kImageAndMask = {{"image", "image", false}, {"mask", "image", true}};
constexpr std::uint32_t kWholeImage = runtime::NodeFlags::NeedsWholeImage;

// Objects at namespace scope in one source file are built from top to bottom, so kHueSpaces and
// the port lists are ready when the rows copy them. That guarantee would be lost if they moved to
// another source file. Int sliders such as count and gridCols are written out, because slider sets
// the kind to Float and takes double bounds. A node's change of version, label, default or option
// order needs the same change here.
const std::vector<Row> kRows = {
    {"velto.adjust.selectivecolorcurves", "Selektive Farbkurven", "Adjust", {0, 1, 0}, 0, true, 0, kImageIn,
     kImageOut,
     {curve("hueVsHue", "Farbton vs Farbton", "huecurve:yhue:seam"),
      curve("hueVsSat", "Farbton vs Sättigung", "huecurve:seam"),
      curve("hueVsLum", "Farbton vs Luminanz", "huecurve:seam"), curve("lumVsSat", "Luminanz vs Sättigung", "lumcurve"),
      curve("lumVsLum", "Luminanz vs Luminanz", "lumcurve"), curve("satVsSat", "Sättigung vs Sättigung", "satcurve"),
      curve("satVsLum", "Sättigung vs Luminanz", "satcurve"), options("colorSpace", "Farbraum", 0, kHueSpaces),
      flag("adv", "Adv (Anhebung dosieren)"), flag("keepLightness", "Helligkeit bei Farbton erhalten"),
      options("gamutMap", "Gamut-Mapping", 0, {"Aus", "Chroma reduzieren (OKLCh)"})}},
    {"velto.adjust.curves2d", "2D-Kurven", "Adjust", {0, 1, 0}, 0, true, 0, kImageIn, kImageOut,
     {curve("curveRG", "Rot gegen Grün"), curve("curveGB", "Grün gegen Blau"), curve("curveBR", "Blau gegen Rot"),
      slider("strength", "Stärke", 1.0, 0.0, 1.0), checkbox("protectNeutral", "Neutralachse schützen", true),
      slider("protectWidth", "Schutzbreite", 0.05, 0.0, 0.5)}},
    {"velto.adjust.bwmixer", "S/W-Mischer", "Adjust", {0, 1, 0}, 0, true, 0, kImageIn, kImageOut,
     {options("mode", "Modus", 0, {"Schwarzweiß", "Farbe erhalten", "Volume (Motiv betonen)"}, "segmented"),
      slider("range", "Bereich ±", 25.0, 10.0, 60.0, "°"), slider("softness", "Weich", 20.0, 0.0, 60.0, "°"),
      slider("neutralRange", "Neutral-Breite", 0.04, 0.0, 0.2), curve("zoneRed", "Rot", "lumcurve"),
      curve("zoneOrange", "Orange", "lumcurve"), curve("zoneYellow", "Gelb", "lumcurve"),
      curve("zoneGreen", "Grün", "lumcurve"), curve("zoneCyan", "Cyan", "lumcurve"),
      curve("zoneBlue", "Blau", "lumcurve"), curve("zoneMagenta", "Magenta", "lumcurve"),
      curve("zoneNeutral", "Neutral", "lumcurve"), curve("master", "Gesamt", "lumcurve"),
      hue("pickHue", "Motiv-Farbton", 55.0), slider("volumeAmount", "Motiv heben", 0.5, -1.0, 1.0),
      slider("volumeSurround", "Umfeld absenken", -0.2, -1.0, 1.0), checkbox("gamutMap", "Gamut begrenzen", true),
      hue("shadowHue", "Farbton Tiefen", 210.0), slider("shadowSaturation", "Sättigung Tiefen", 0.0, 0.0, 1.0),
      hue("highlightHue", "Farbton Lichter", 45.0),
      slider("highlightSaturation", "Sättigung Lichter", 0.0, 0.0, 1.0),
      slider("balance", "Balance Tonung", 0.0, -1.0, 1.0)}},
    {"velto.adjust.huetonecurve", "Farbton-Tonkurve", "Adjust", {0, 1, 0}, 0, true, 0, kImageIn,
     {{"image", "image", false}, {"band", "image", false}},
     {options("colorSpace", "Farbraum", 1, kHueSpaces), slider("center", "Farbton Zentrum", 0.0, 0.0, 360.0, "°"),
      slider("range", "Bereich ±", 30.0, 0.0, 180.0, "°"), slider("soft", "Weich-Zone", 30.0, 0.0, 180.0, "°"),
      slider("minChroma", "Mindest-Sättigung", 0.03, 0.0, 0.5), curve("tone", "Tonkurve", "lumcurve")}},
    {"velto.color.chromawarp", "Farbpaare (ChromaWarp)", "Color", {0, 1, 0}, 0, false, 0,
     {{"image", "image", false}, {"mask", "image", true}, {"reference", "image", true}}, kImageOut,
     {text("pairs", "Farbpaare", "colorpairs"), slider("range", "Reichweite", 0.3, 0.05, 1.0),
      slider("lightnessBinding", "Helligkeitsbindung", 0.6, 0.0, 1.5), slider("smoothing", "Glättung", 0.0, 0.0, 1.0),
      slider("strength", "Stärke", 1.0, 0.0, 1.0), checkbox("gamutMap", "Gamut begrenzen", true)}},
    {"velto.color.polargrid", "Farbgitter", "Color", {0, 3, 0}, 0, false, 0, kImageAndMask, kImageOut,
     {text("grid", "Gitter", "colorgrid"), slider("strength", "Stärke", 1.0, 0.0, 1.0),
      checkbox("preventFolding", "Faltungen verhindern", true), checkbox("gamutMap", "Gamut begrenzen", true),
      options("plane", "Gitterebene", 0,
              {"OKLab (a/b)", "CIE Lab (a*/b*)", "Y′CbCr (Cb/Cr, YUV)", "HSP (Farbton/Sättigung)"}),
      options("range", "Reichweite", 0,
              {"Fotos (Ringe bis halbe Buntheit)", "Voll (ganzer sRGB-Gamut)", "Automatisch (Buntheit des Bilds)"})}},
    {"velto.color.slgrid", "Farb-Helligkeitsgitter", "Color", {0, 1, 0}, 0, false, 0, kImageAndMask, kImageOut,
     {hue("hue", "Farbton der Achse", 55.0), slider("range", "Bereich ±", 45.0, 10.0, 90.0, "°"),
      slider("softness", "Weich", 30.0, 0.0, 90.0, "°"), slider("neutral", "Neutral einbeziehen", 1.0, 0.0, 1.0),
      text("grid", "Gitter", "colorgrid:rect:sl"), slider("strength", "Stärke", 1.0, 0.0, 1.0),
      checkbox("preventFolding", "Faltungen verhindern", true), checkbox("gamutMap", "Gamut begrenzen", true)}},
    {"velto.color.refmatch", "An Referenzbild angleichen", "Color", {0, 1, 0}, kWholeImage, false, std::nullopt,
     {{"image", "image", false}, {"reference", "image", false}, {"skinMask", "image", true},
      {"referenceSkinMask", "image", true}, {"regionMask1", "image", true}, {"referenceRegionMask1", "image", true},
      {"regionMask2", "image", true}, {"referenceRegionMask2", "image", true}},
     {{"image", "image", false}, {"lut", "lut", false}, {"pairs", "text", false}, {"deltaEBefore", "scalar", false},
      {"deltaEAfter", "scalar", false}},
     {text("pairs", "Farbpaare", "colorpairs:propose"),
      {.key = "count", .label = "Anzahl Paare", .kind = ParamKind::Int, .defaultValue = 6LL, .min = 2LL, .max = 12LL,
       .uiHint = "slider"},
      options("skinMode", "Haut", 1, {"Keine Sonderbehandlung", "Haut fixieren (Anker)", "Haut der Referenz übernehmen"}),
      checkbox("protectNeutral", "Grauachse schützen", true),
      options("scope", "Wirkungsbereich", 0, {"Gesamtes Bild", "Nur Hautmaske"}),
      slider("strength", "Stärke", 1.0, 0.0, 1.0), slider("range", "Reichweite", 0.3, 0.05, 1.0),
      slider("lightnessBinding", "Helligkeitsbindung", 0.6, 0.0, 1.5), slider("smoothing", "Glättung", 0.0, 0.0, 1.0),
      checkbox("gamutMap", "Gamut begrenzen", true), options("lutSize", "LUT-Größe", 1, {"17", "33", "65"})}},
    {"velto.color.skinline", "Hautton-Linie", "Color", {0, 1, 0}, kWholeImage, false, std::nullopt, kImageAndMask,
     {{"image", "image", false}, {"hue", "scalar", false}, {"deviation", "scalar", false},
      {"spread", "scalar", false}, {"chroma", "scalar", false}, {"cbcrAngle", "scalar", false},
      {"cbcrDeviation", "scalar", false}, {"found", "boolean", false}},
     {slider("amount", "Farbton auf Linie ziehen", 1.0, 0.0, 1.0),
      options("profile", "Zielprofil", 0, {"Hauttonlinie", "Hell", "Mittel", "Dunkel"}),
      slider("chromaAmount", "Buntheit zum Profil", 0.0, 0.0, 1.0),
      slider("blotchAmount", "Flecken dämpfen", 0.0, 0.0, 1.0),
      slider("blotchThreshold", "Fleck ab ±", 12.0, 3.0, 40.0, "°"), checkbox("gamutMap", "Gamut begrenzen", true)}},
    {"velto.filter.maskbuilder", "Masken-Baukasten", "Filter", {0, 1, 0}, 0, true, 0, kImageIn,
     {{"mask", "image", false}, {"view", "image", false}}, maskBuilderParams()},
    {"velto.filter.curvemask", "Kurvenmaske", "Filter", {0, 1, 0}, 0, true, 0, kImageIn, {{"mask", "image", false}},
     {options("colorSpace", "Farbraum", 1, kHueSpaces),
      options("channel", "Koordinate", 2, {"Farbton", "Sättigung", "Helligkeit"}),
      {.key = "curve", .label = "Kurve", .kind = ParamKind::Curve, .defaultValue = core::Curve()},
      {.key = "invert", .label = "Invertieren", .kind = ParamKind::Bool, .defaultValue = false}}},
    {"velto.blend.blendif", "Blend If", "Blend", {0, 1, 0}, 0, true, 0,
     {{"base", "image", false}, {"layer", "image", false}}, {{"image", "image", false}, {"mask", "image", false}},
     blendIfParams()},
    {"velto.color.colorchecker", "Farbkarte", "Color", {0, 1, 0}, kWholeImage, false, std::nullopt,
     {{"image", "image", false}, {"chartA", "image", true}},
     {{"image", "image", false}, {"matrix", "text", false}, {"deltaE", "scalar", false}, {"report", "text", false},
      {"deltaE2000", "scalar", false}, {"lut", "lut", false}},
     {options("mode", "Modus", 0, {"Vier Ecken", "Ganzes Bild ist die Karte"}),
      slider("x1", "X1 (oben links)", 0.0, 0.0, 1.0), slider("y1", "Y1 (oben links)", 0.0, 0.0, 1.0),
      slider("x2", "X2 (oben rechts)", 1.0, 0.0, 1.0), slider("y2", "Y2 (oben rechts)", 0.0, 0.0, 1.0),
      slider("x3", "X3 (unten rechts)", 1.0, 0.0, 1.0), slider("y3", "Y3 (unten rechts)", 1.0, 0.0, 1.0),
      slider("x4", "X4 (unten links)", 0.0, 0.0, 1.0), slider("y4", "Y4 (unten links)", 1.0, 0.0, 1.0),
      options("reference", "Referenz", 0, {"ColorChecker Classic (nach 2014)", "ColorChecker Classic (vor 2014)"}),
      flag("whiteBalance", "Weißabgleich", true),
      options("fitMode", "Anpassung", 0,
              {"3x3-Matrix", "Nur Weißabgleich", "Matrix + Helligkeitskurve", "Matrix + nichtlineare Feinkorrektur"}),
      flag("preserveWhite", "Weiß erhalten", true),
      options("chartType", "Tafeltyp", 0,
              {"ColorChecker Classic / Passport (24)", "Raster mit Referenzdatei (Digital SG, ChromaDuMonde, eigene)"}),
      {.key = "referenceFile", .label = "Referenzdatei (CSV)", .kind = ParamKind::File, .defaultValue = std::string(),
       .uiHint = "filepicker", .auxLabelsA = {"Referenzwerte (*.csv *.txt)"}},
      {.key = "gridCols", .label = "Raster Spalten", .kind = ParamKind::Int, .defaultValue = 14LL, .min = 2LL,
       .max = 32LL, .uiHint = "slider"},
      {.key = "gridRows", .label = "Raster Zeilen", .kind = ParamKind::Int, .defaultValue = 10LL, .min = 2LL,
       .max = 32LL, .uiHint = "slider"},
      options("target", "Ziel", 0, {"Auf Referenzwerte kalibrieren", "Kamera B auf Kamera A angleichen"}),
      slider("ax1", "Kamera A: X1 (oben links)", 0.0, 0.0, 1.0), slider("ay1", "Kamera A: Y1 (oben links)", 0.0, 0.0, 1.0),
      slider("ax2", "Kamera A: X2 (oben rechts)", 1.0, 0.0, 1.0),
      slider("ay2", "Kamera A: Y2 (oben rechts)", 0.0, 0.0, 1.0),
      slider("ax3", "Kamera A: X3 (unten rechts)", 1.0, 0.0, 1.0),
      slider("ay3", "Kamera A: Y3 (unten rechts)", 1.0, 0.0, 1.0),
      slider("ax4", "Kamera A: X4 (unten links)", 0.0, 0.0, 1.0),
      slider("ay4", "Kamera A: Y4 (unten links)", 1.0, 0.0, 1.0),
      slider("fineRange", "Reichweite Feinkorrektur", 0.25, 0.05, 1.0),
      slider("fineSmoothing", "Glättung Feinkorrektur", 0.02, 0.0, 0.5),
      options("lutSize", "LUT-Größe", 1, {"17", "33", "65"})}},
    {"velto.color.matrix", "Farbmatrix", "Color", {0, 1, 0}, 0, true, 0,
     {{"image", "image", false}, {"matrix", "text", true}}, kImageOut,
     {number("m11", "M11", 1.0, -10.0, 10.0, "matrix3x3"), number("m12", "M12", 0.0, -10.0, 10.0, "matrix3x3"),
      number("m13", "M13", 0.0, -10.0, 10.0, "matrix3x3"), number("m21", "M21", 0.0, -10.0, 10.0, "matrix3x3"),
      number("m22", "M22", 1.0, -10.0, 10.0, "matrix3x3"), number("m23", "M23", 0.0, -10.0, 10.0, "matrix3x3"),
      number("m31", "M31", 0.0, -10.0, 10.0, "matrix3x3"), number("m32", "M32", 0.0, -10.0, 10.0, "matrix3x3"),
      number("m33", "M33", 1.0, -10.0, 10.0, "matrix3x3"), number("gainR", "Gain Rot", 1.0, 0.0, 10.0),
      number("gainG", "Gain Grün", 1.0, 0.0, 10.0), number("gainB", "Gain Blau", 1.0, 0.0, 10.0),
      number("gamma", "Gamma", 1.0, 0.1, 10.0), slider("mix", "Mix", 1.0, 0.0, 1.0)}},
};

// Covers the type words used in the table; a row with a port of another type needs a new branch
// here.
core::TypeId typeIdOf(const testing::NodeTestEnv& env, const std::string& name) {
  if (name == "image") return env.builtin.image.id;
  if (name == "lut") return env.builtin.lut.id;
  if (name == "text") return env.builtin.text.id;
  if (name == "scalar") return env.builtin.scalar.id;
  if (name == "boolean") return env.builtin.boolean.id;
  // ASSERT macros return without a value and so cannot be used in a function that returns one. The
  // failure is recorded here, and the 0 only lets the caller finish its comparison.
  ADD_FAILURE() << "unknown type " << name;
  return 0;
}

// Compares names, types and the optional mark position by position. It returns void so that
// ASSERT_EQ can be used inside.
void expectPorts(const testing::NodeTestEnv& env, const std::vector<runtime::PortSpec>& got,
                 const std::vector<Port>& want) {
  // Must come before the loop, which indexes got by the size of want. A mismatch leaves only this
  // function: the calling test is marked as failed but goes on to the parameters.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].type, typeIdOf(env, want[i].type)) << want[i].name;
    EXPECT_EQ(got[i].optional, want[i].optional) << want[i].name;
  }
}

TEST(GradingDescriptors, MatchTheTable) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.typeId);
    // Held for the whole pass, because d below is a reference obtained from this node and the
    // margin and GPU checks call it again.
    const std::unique_ptr<runtime::INode> node = env.createNode(row.typeId);
    const runtime::NodeDescriptor& d = node->descriptor();
    EXPECT_EQ(d.displayName, row.displayName);
    EXPECT_EQ(d.category, row.category);
    EXPECT_EQ(d.version, row.version);
    // Only the presence of a description is required, so its wording can change without touching
    // the table.
    EXPECT_FALSE(d.description.empty());
    EXPECT_EQ(d.flags, row.flags);
    expectPorts(env, d.inputs, row.inputs);
    expectPorts(env, d.outputs, row.outputs);
    // Protects the indexing below. Unlike the check inside expectPorts, this one sits in the test
    // body, so a wrong count ends the test and later rows are not reached.
    ASSERT_EQ(d.params.size(), row.params.size());
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      // Compares whole specs, with the key from the table in the message. One parameter inserted
      // near the front therefore reports nearly every later key; the first one named is the place
      // to look.
      EXPECT_TRUE(d.params[i] == row.params[i]) << "parameter " << row.params[i].key;
    }
    EXPECT_EQ(node->supportsGpu(), row.gpu);
    // One value per parameter in descriptor order, as a new node would have them. ParamView is
    // given the addresses of d and of this vector, so both must outlive the margin call.
    std::vector<runtime::ParamValue> values;
    for (const ParamSpec& p : d.params) values.push_back(p.defaultValue);
    EXPECT_EQ(node->margin(runtime::ParamView{&d, &values}), row.margin);
  }
}

// A fresh environment is needed: after registerBuiltinNodes the first call would already be a
// repeat.
TEST(GradingDescriptors, RegisteringTwiceIsRefused) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerColorWarpNodes(env.nodes, env.builtin));
  EXPECT_FALSE(registerColorWarpNodes(env.nodes, env.builtin));
  // A refused registration must not block the registry for other nodes, so this first call for
  // another node still has to succeed.
  EXPECT_TRUE(registerSelectiveColorCurvesNode(env.nodes, env.builtin));
  EXPECT_FALSE(registerSelectiveColorCurvesNode(env.nodes, env.builtin));
}

// Without a GPU backend every GPU path declines before touching anything.
TEST(GradingDescriptors, GpuPathsDeclineWithoutABackend) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  for (const Row& row : kRows) {
    // The rows that expect supportsGpu() to be false are left out; eight of the fourteen remain.
    if (!row.gpu) continue;
    SCOPED_TRACE(row.typeId);
    const std::unique_ptr<runtime::INode> node = env.createNode(row.typeId);
    // No inputs are set, so a node has to decline without relying on them.
    testing::TestEvalContext ctx(env, node->descriptor());
    EXPECT_FALSE(node->evaluateGpu(ctx));
    // The order of the two tests matters: outputs[0] is read only when the list is not empty.
    // Either no output slot exists or the first one was left unfilled.
    EXPECT_TRUE(ctx.outputs.empty() || !ctx.outputs[0].holder);
  }
}

}  // namespace
}  // namespace velto::nodes::detail
