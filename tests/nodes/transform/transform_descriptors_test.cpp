// The descriptors of the transform nodes as an external interface: patch
// files store type ids, parameter keys and option indices, and the panel
// shows labels, kinds, defaults, bounds and hints. One table holds them all;
// a change here is a change of the patch format.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/color.h"
#include "runtime/registration_lists.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes {
namespace {

using runtime::ParamKind;
using runtime::ParamValue;

// One expected parameter, field by field against runtime::ParamSpec. The entries are built by
// position, so the member order is part of how the table reads: inserting a field in the middle
// shifts the meaning of the brace lists below. Members left off the end stay empty, and the test
// then demands emptiness from the descriptor too; they are not wildcards.
struct Param {
  std::string key{};
  std::string label{};
  ParamKind kind{};
  // For an Enum this is the index into options, held as long long, hence the 0LL literals further
  // down.
  ParamValue defaultValue{};
  // An empty optional means the descriptor must have no bound at all. That is different from a
  // bound of zero, which crop's x has as its minimum.
  std::optional<ParamValue> min{};
  std::optional<ParamValue> max{};
  std::string uiHint{};
  // The position in this list is the stored option index, so reordering or inserting labels
  // changes what existing patches select. Appending at the end keeps the old indices.
  std::vector<std::string> options{};
  std::string unit{};
};

// One node type with its ports and parameters. Rows are also filled by position, so a row that
// needs scalarInputs has to spell out category and optionalInputs first, which is why the
// depthparallax row repeats "Transform".
struct Row {
  std::string typeId;
  std::string displayName;
  std::vector<std::string> inputs;
  std::vector<Param> params;
  // The rows whose type id begins with velto.filter override this with "Filter"; the category is
  // compared on its own and is not derived from the id.
  std::string category = "Transform";
  std::vector<std::string> optionalInputs{};  // the others are required
  std::vector<std::string> scalarInputs{};    // the others take images
};

// These constants have to stay above kRows. Globals in one source file are initialised from top to
// bottom, and kRows, kInterpolation, kEdge and kBackground copy from the ones before them.
const core::Color kBlack{0.0f, 0.0f, 0.0f, 1.0f};
const std::vector<std::string> kSampling = {"Bilinear", "Bikubisch", "Nächster Nachbar"};
// This is a separate list from kSampling, with its own indices: 1 is "Nächster Nachbar" here but
// "Bikubisch" there. The two cannot be swapped for one another, although both are used under the
// key "interpolation".
const std::vector<std::string> kResampling = {"Automatisch", "Nächster Nachbar", "Bilinear", "Bikubisch",
                                              "Lanczos",     "Mitchell",         "Box/Fläche"};
const Param kInterpolation{"interpolation", "Interpolation", ParamKind::Enum, 0LL, {}, {}, "", kSampling};
// Used only by nodes that offer a fill colour. Other nodes also have a key "edge" but with other
// options, so they write their own choice: index 1 is "Farbe" here, "Kante wiederholen" in move
// and "Klemmen" in gridwarp.
const Param kEdge{"edge", "Außenbereich", ParamKind::Enum, 0LL, {}, {}, "", {"Transparent", "Farbe", "Kante wiederholen"}};
// Expects an empty hint. Letterbox's colour parameter expects "colorpicker" and is therefore
// written out in its row.
const Param kBackground{"background", "Hintergrundfarbe", ParamKind::Color, kBlack};

// Both bounds are mandatory and the hint is fixed to "spinbox". An Int with another hint has to be
// written as a plain brace list, as depthparallax does for "quality" with its slider.
Param spin(const char* key, const char* label, long long def, long long min, long long max) {
  return {key, label, ParamKind::Int, def, min, max, "spinbox"};
}
// Pass {} for a bound the descriptor must not have, as move does for x and y.
Param number(const char* key, const char* label, double def, std::optional<double> min, std::optional<double> max,
             const char* hint = "") {
  Param p{key, label, ParamKind::Float, def, {}, {}, hint};
  // Only a bound that is present is stored, so {} leaves p.min empty and the comparison with the
  // descriptor's own optional requires it to be empty as well.
  if (min) p.min = *min;
  if (max) p.max = *max;
  return p;
}
// The default is an index, not a label: displace passes 1 for yChannel, which selects "Grün",
// while xChannel keeps 0 and so "Rot". No bounds are set, so an Enum descriptor that carries min
// or max fails the test.
Param choice(const char* key, const char* label, std::vector<std::string> options, long long def = 0) {
  return {key, label, ParamKind::Enum, def, {}, {}, "", std::move(options)};
}

Param flag(const char* key, const char* label, bool def) { return {key, label, ParamKind::Bool, def}; }
Param colour(const char* key, const char* label, core::Color def, const char* hint = "") {
  return {key, label, ParamKind::Color, def, {}, {}, hint};
}
// An angle that starts at 0 and carries a unit, such as azimuth with 135 in 0 to 360. The signed
// angles in the table use number with the "angle" hint instead and expect an empty unit.
Param degrees(const char* key, const char* label, double def, double max) {
  Param p = number(key, label, def, 0.0, max, "slider");
  p.unit = "°";
  return p;
}

// Inputs and parameters are listed in descriptor order, because the test pairs them by index. A
// name may appear in both lists: shiftX and shiftY of depthparallax, and lightX and lightY of
// relight, are each a scalar input and a parameter. When a node changes on purpose, its row has to
// change with it.
const std::vector<Row> kRows = {
    {"velto.transform.crop",
     "Zuschneiden",
     {"image"},
     {spin("x", "X", 0, 0, 16384), spin("y", "Y", 0, 0, 16384), spin("width", "Breite", 0, 0, 16384),
      spin("height", "Höhe", 0, 0, 16384)}},
    {"velto.transform.resize",
     "Skalieren",
     {"image"},
     {spin("width", "Breite", 0, 0, 16384), spin("height", "Höhe", 0, 0, 16384),
      choice("interpolation", "Interpolation", kResampling),
      choice("mode", "Modus", {"Breite x Höhe", "Lange Kante", "Kurze Kante"}),
      spin("edgeLength", "Kantenlänge", 2048, 1, 16384)}},
    {"velto.transform.letterbox",
     "Einpassen",
     {"image"},
     {choice("targetMode", "Zielgröße", {"Pixel", "Seitenverhältnis"}), spin("width", "Breite", 1920, 1, 16384),
      spin("height", "Höhe", 1080, 1, 16384), number("aspectW", "Seitenverhältnis Breite", 1.0, 0.01, 100.0),
      number("aspectH", "Seitenverhältnis Höhe", 1.0, 0.01, 100.0),
      choice("fit", "Anpassung", {"Einpassen", "Füllen", "Strecken"}),
      number("alignX", "Ausrichtung X", 0.5, 0.0, 1.0, "slider"),
      number("alignY", "Ausrichtung Y", 0.5, 0.0, 1.0, "slider"),
      choice("background", "Hintergrund", {"Farbe", "Transparent", "Weichgezeichnetes Bild"}),
      {"color", "Farbe", ParamKind::Color, kBlack, {}, {}, "colorpicker"},
      number("blurRadius", "Weichzeichnen-Radius (px)", 30.0, 0.0, 2000.0, "slider"),
      choice("interpolation", "Interpolation", kResampling)}},
    {"velto.transform.flip", "Spiegeln", {"image"}, {choice("direction", "Richtung", {"Horizontal", "Vertikal", "Beide"})}},
    {"velto.transform.move",
     "Verschieben",
     {"image"},
     {number("x", "X", 0.0, {}, {}), number("y", "Y", 0.0, {}, {}),
      choice("edge", "Randverhalten", {"Transparent", "Kante wiederholen", "Spiegeln", "Kacheln"})}},
    {"velto.transform.rotate",
     "Drehen",
     {"image"},
     {number("angle", "Winkel", 0.0, -180.0, 180.0, "angle"), kInterpolation,
      choice("canvas", "Arbeitsfläche", {"Größe behalten", "Alles einpassen", "Innen zuschneiden"}), kEdge,
      kBackground}},
    {"velto.transform.transform",
     "Transformieren",
     {"image"},
     {number("pivotX", "Drehpunkt X", 0.5, 0.0, 1.0, "slider"), number("pivotY", "Drehpunkt Y", 0.5, 0.0, 1.0, "slider"),
      number("moveX", "Verschiebung X", 0.0, {}, {}), number("moveY", "Verschiebung Y", 0.0, {}, {}),
      number("scale", "Skalierung", 1.0, 0.01, 10.0, "slider"), number("scaleX", "Skalierung X", 1.0, 0.01, 10.0, "slider"),
      number("scaleY", "Skalierung Y", 1.0, 0.01, 10.0, "slider"), number("rotation", "Rotation", 0.0, -180.0, 180.0, "angle"),
      {"flipH", "Horizontal spiegeln", ParamKind::Bool, false}, {"flipV", "Vertikal spiegeln", ParamKind::Bool, false},
      kInterpolation, kEdge, kBackground}},
    {"velto.transform.distort",
     "Verzerren",
     {"image"},
     {choice("mode", "Modus", {"Einbuchten/Wölben", "Strudel", "Welle"}),
      number("centerX", "Zentrum X", 0.5, 0.0, 1.0, "slider"), number("centerY", "Zentrum Y", 0.5, 0.0, 1.0, "slider"),
      number("radius", "Radius", 200.0, 0.0, 2000.0, "slider"), number("strength", "Stärke", 0.0, -1.0, 1.0, "slider"),
      number("frequency", "Frequenz", 6.0, 0.1, 50.0, "slider"), number("phase", "Phase", 0.0, -180.0, 180.0, "angle"),
      kInterpolation, kEdge, kBackground}},
    {"velto.transform.displace",
     "Verschieben per Karte",
     {"image", "map"},
     {choice("xChannel", "X-Kanal", {"Rot", "Grün", "Blau", "Alpha", "Luminanz"}),
      choice("yChannel", "Y-Kanal", {"Rot", "Grün", "Blau", "Alpha", "Luminanz"}, 1),
      number("strengthX", "Stärke X", 0.0, -500.0, 500.0, "slider"),
      number("strengthY", "Stärke Y", 0.0, -500.0, 500.0, "slider"), number("center", "Zentrum", 0.5, 0.0, 1.0, "slider"),
      number("mapBlur", "Karte weichzeichnen", 0.0, 0.0, 200.0, "slider"), kInterpolation, kEdge, kBackground}},
    {"velto.transform.droste",
     "Droste-Effekt",
     {"image"},
     {number("centerX", "Zentrum X", 0.5, 0.0, 1.0, "slider"), number("centerY", "Zentrum Y", 0.5, 0.0, 1.0, "slider"),
      number("innerRadius", "Innenradius", 60.0, 0.0, 2000.0, "slider"),
      number("outerRadius", "Außenradius", 220.0, 0.0, 2000.0, "slider"), spin("periodicity", "Periodizität", 1, 1, 12),
      spin("strands", "Stränge", 1, 1, 12), number("twist", "Verdrehung", 0.0, -180.0, 180.0, "angle"),
      number("zoom", "Zoom", 1.0, 0.05, 20.0, "slider"), number("rotation", "Rotation", 0.0, -180.0, 180.0, "angle"),
      choice("mode", "Modus", {"Spirale", "Ringe"}), kInterpolation, kEdge, kBackground, spin("levels", "Ebenen", 4, 2, 8)}},
    {"velto.transform.gridwarp",
     "Gitterverzerrung",
     {"image"},
     {spin("cols", "Spalten", 4, 2, 16), spin("rows", "Zeilen", 4, 2, 16),
      {"points", "Kontrollpunkte", ParamKind::String, std::string()},
      choice("interpolation", "Interpolation", {"Bilinear", "Bikubisch"}),
      number("strength", "Stärke", 1.0, 0.0, 1.0, "slider"),
      choice("edge", "Rand", {"Transparent", "Klemmen", "Spiegeln"}, 1),
      {"sampling", "Abtastung", ParamKind::Enum, 0LL, {}, {}, "", kSampling}}},
    {"velto.filter.quadtree",
     "Quadtree-Mosaik",
     {"image"},
     {number("threshold", "Schwellenwert", 0.05, 0.0, 0.5, "slider"), spin("maxDepth", "Max. Tiefe", 6, 1, 10),
      flag("showGrid", "Raster anzeigen", false), colour("gridColor", "Rasterfarbe", kBlack)},
     "Filter"},
    {"velto.filter.depthfog",
     "Tiefennebel",
     {"image", "depth"},
     {colour("fogColor", "Nebelfarbe", {0.75f, 0.8f, 0.85f, 1.0f}, "colorwheel"),
      number("density", "Dichte", 1.0, 0.0, 1.0, "slider"), number("near", "Beginn", 0.0, 0.0, 1.0, "range"),
      number("far", "Ende", 1.0, 0.0, 1.0, "wrap"),
      choice("falloff", "Verlauf", {"Linear", "Exponentiell", "Exponentiell²"}), flag("nearIsBright", "Nah ist hell", true),
      number("heightFogStrength", "Höhennebel Stärke", 0.0, 0.0, 1.0, "slider"),
      number("heightFogHeight", "Höhennebel Höhe", 0.2, 0.0, 1.0, "slider"),
      number("heightFogSoftness", "Höhennebel Weichheit", 0.2, 0.0, 1.0, "slider"),
      number("desaturate", "Entsättigen mit der Entfernung", 0.0, 0.0, 1.0, "slider"),
      number("strength", "Stärke", 1.0, 0.0, 1.0, "slider")},
     "Filter",
     {"depth"}},
    {"velto.transform.depthparallax",
     "Tiefenparallaxe",
     {"image", "depth", "shiftX", "shiftY"},
     {number("shiftX", "Versatz X", 0.0, -1.0, 1.0, "slider"), number("shiftY", "Versatz Y", 0.0, -1.0, 1.0, "slider"),
      number("strength", "Stärke", 0.05, 0.0, 0.2, "slider"), number("focus", "Fokusebene", 0.5, 0.0, 1.0, "slider"),
      flag("nearIsBright", "Nah ist hell", true), choice("edge", "Rand", {"Klemmen", "Spiegeln", "Transparent"}),
      {"quality", "Qualität", ParamKind::Int, 8LL, 1LL, 32LL, "slider"},
      number("depthSmooth", "Tiefenglättung", 4.0, 0.0, 100.0, "slider")},
     "Transform",
     {"depth", "shiftX", "shiftY"},
     {"shiftX", "shiftY"}},
    {"velto.filter.normalmap",
     "Normalen aus Tiefe",
     {"image"},
     {number("heightScale", "Höhenskala", 10.0, 0.0, 100.0, "slider"), number("smooth", "Glättung", 0.0, 0.0, 200.0, "slider"),
      choice("derivative", "Ableitung", {"Sobel", "Scharr", "Zentraldifferenz"}), flag("invertY", "Y umkehren", false),
      flag("nearIsBright", "Nah ist hell", true)},
     "Filter"},
    {"velto.filter.relight",
     "Neu beleuchten",
     {"image", "normals", "depth", "lightX", "lightY"},
     {choice("lightType", "Lichtart", {"Richtungslicht", "Punktlicht"}), degrees("azimuth", "Azimut", 135.0, 360.0),
      degrees("elevation", "Höhe", 45.0, 90.0), number("lightX", "Licht X", 0.5, 0.0, 1.0, "slider"),
      number("lightY", "Licht Y", 0.5, 0.0, 1.0, "slider"), number("lightZ", "Licht Z", 0.5, 0.0, 2.0, "slider"),
      colour("lightColor", "Lichtfarbe", {1.0f, 1.0f, 1.0f, 1.0f}, "colorwheel"),
      number("intensity", "Intensität", 1.0, 0.0, 5.0, "slider"),
      number("ambient", "Umgebungslicht", 0.1, 0.0, 1.0, "slider"),
      number("specularStrength", "Glanz Stärke", 0.0, 0.0, 2.0, "slider"),
      number("specularHardness", "Glanz Härte", 32.0, 1.0, 200.0, "slider"),
      number("falloff", "Abfall", 1.0, 0.0, 4.0, "slider"), number("depthScale", "Tiefenskala", 1.0, 0.0, 10.0, "slider"),
      choice("blendMode", "Mischmodus", {"Beleuchtung multiplizieren", "Licht addieren"}),
      flag("invertY", "Y umkehren", false), number("strength", "Stärke", 1.0, 0.0, 1.0, "slider")},
     "Filter",
     {"normals", "depth", "lightX", "lightY"},
     {"lightX", "lightY"}},
};

// Exact, case-sensitive match. An empty list yields false, which makes an input count as a
// required image by default.
bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Registers the built-in nodes into a fresh environment, then looks up each row by type id and
// compares the descriptor with it. Nodes that have no row are not looked at, so a new node needs
// its own row to be covered.
TEST(TransformNodeDescriptors, MatchTheTable) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.typeId);
    const runtime::NodeDescriptor* d = env.nodes.find(row.typeId);
    // Fatal on purpose, since d is dereferenced right below. It ends the whole test, so the rows
    // after a missing node are not checked in that run.
    ASSERT_NE(d, nullptr);
    // The version is shared by all rows rather than being a table column; raising it for one node
    // means adding such a column.
    EXPECT_EQ(d->version, (runtime::NodeVersion{0, 1, 0}));
    EXPECT_EQ(d->displayName, row.displayName);
    EXPECT_EQ(d->category, row.category);
    // The wording of descriptions is free; they only have to exist.
    EXPECT_FALSE(d->description.empty());
    EXPECT_EQ(d->flags, 0u);
    // The sizes must agree before the loop indexes both lists with the same i; the parameter loop
    // relies on the same guard.
    ASSERT_EQ(d->inputs.size(), row.inputs.size());
    for (std::size_t i = 0; i < row.inputs.size(); ++i) {
      EXPECT_EQ(d->inputs[i].name, row.inputs[i]);
      // The two lists are independent: depth in depthparallax is optional yet an image, while
      // shiftX is optional and scalar.
      EXPECT_EQ(d->inputs[i].type, listed(row.scalarInputs, row.inputs[i]) ? env.builtin.scalar.id : env.builtin.image.id);
      EXPECT_EQ(d->inputs[i].optional, listed(row.optionalInputs, row.inputs[i]));
    }
    ASSERT_EQ(d->outputs.size(), 1u);
    EXPECT_EQ(d->outputs[0].name, "image");
    EXPECT_EQ(d->outputs[0].type, env.builtin.image.id);
    ASSERT_EQ(d->params.size(), row.params.size());
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      // Paired by position, not by key, so two swapped parameters fail even if each is otherwise
      // correct.
      const runtime::ParamSpec& p = d->params[i];
      const Param& e = row.params[i];
      // Nested inside the type id trace, so a failure names both the node and the parameter.
      SCOPED_TRACE(e.key);
      EXPECT_EQ(p.key, e.key);
      EXPECT_EQ(p.label, e.label);
      EXPECT_EQ(p.kind, e.kind);
      EXPECT_EQ(p.defaultValue, e.defaultValue);
      EXPECT_EQ(p.min, e.min);
      EXPECT_EQ(p.max, e.max);
      EXPECT_EQ(p.uiHint, e.uiHint);
      EXPECT_EQ(p.enumLabels, e.options);
      EXPECT_EQ(p.unit, e.unit);
      // Checked for every parameter, colours such as fogColor included.
      EXPECT_FALSE(p.srgbColor);
    }
  }
}

}  // namespace
}  // namespace velto::nodes
