// The descriptors of the transform nodes as an external interface: patch
// files store type ids, parameter keys and option indices, and the panel
// shows labels, kinds, defaults, bounds and hints. One table holds them all;
// a change here is a change of the patch format.
#include <gtest/gtest.h>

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

struct Param {
  std::string key{};
  std::string label{};
  ParamKind kind{};
  ParamValue defaultValue{};
  std::optional<ParamValue> min{};
  std::optional<ParamValue> max{};
  std::string uiHint{};
  std::vector<std::string> options{};
};

struct Row {
  std::string typeId;
  std::string displayName;
  std::vector<std::string> inputs;
  std::vector<Param> params;
};

const core::Color kBlack{0.0f, 0.0f, 0.0f, 1.0f};
const std::vector<std::string> kSampling = {"Bilinear", "Bikubisch", "Nächster Nachbar"};
const std::vector<std::string> kResampling = {"Automatisch", "Nächster Nachbar", "Bilinear", "Bikubisch",
                                              "Lanczos",     "Mitchell",         "Box/Fläche"};
const Param kInterpolation{"interpolation", "Interpolation", ParamKind::Enum, 0LL, {}, {}, "", kSampling};
const Param kEdge{"edge", "Außenbereich", ParamKind::Enum, 0LL, {}, {}, "", {"Transparent", "Farbe", "Kante wiederholen"}};
const Param kBackground{"background", "Hintergrundfarbe", ParamKind::Color, kBlack};

Param spin(const char* key, const char* label, long long def, long long min, long long max) {
  return {key, label, ParamKind::Int, def, min, max, "spinbox"};
}
Param number(const char* key, const char* label, double def, std::optional<double> min, std::optional<double> max,
             const char* hint = "") {
  Param p{key, label, ParamKind::Float, def, {}, {}, hint};
  if (min) p.min = *min;
  if (max) p.max = *max;
  return p;
}
Param choice(const char* key, const char* label, std::vector<std::string> options, long long def = 0) {
  return {key, label, ParamKind::Enum, def, {}, {}, "", std::move(options)};
}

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
};

TEST(TransformNodeDescriptors, MatchTheTable) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.typeId);
    const runtime::NodeDescriptor* d = env.nodes.find(row.typeId);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->version, (runtime::NodeVersion{0, 1, 0}));
    EXPECT_EQ(d->displayName, row.displayName);
    EXPECT_EQ(d->category, "Transform");
    EXPECT_FALSE(d->description.empty());
    EXPECT_EQ(d->flags, 0u);
    ASSERT_EQ(d->inputs.size(), row.inputs.size());
    for (std::size_t i = 0; i < row.inputs.size(); ++i) {
      EXPECT_EQ(d->inputs[i].name, row.inputs[i]);
      EXPECT_EQ(d->inputs[i].type, env.builtin.image.id);
      EXPECT_FALSE(d->inputs[i].optional);
    }
    ASSERT_EQ(d->outputs.size(), 1u);
    EXPECT_EQ(d->outputs[0].name, "image");
    EXPECT_EQ(d->outputs[0].type, env.builtin.image.id);
    ASSERT_EQ(d->params.size(), row.params.size());
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      const runtime::ParamSpec& p = d->params[i];
      const Param& e = row.params[i];
      SCOPED_TRACE(e.key);
      EXPECT_EQ(p.key, e.key);
      EXPECT_EQ(p.label, e.label);
      EXPECT_EQ(p.kind, e.kind);
      EXPECT_EQ(p.defaultValue, e.defaultValue);
      EXPECT_EQ(p.min, e.min);
      EXPECT_EQ(p.max, e.max);
      EXPECT_EQ(p.uiHint, e.uiHint);
      EXPECT_EQ(p.enumLabels, e.options);
      EXPECT_TRUE(p.unit.empty());
      EXPECT_FALSE(p.srgbColor);
    }
  }
}

}  // namespace
}  // namespace velto::nodes
