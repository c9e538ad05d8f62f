// The descriptors of the filter nodes as an external interface: patch files
// store type ids, versions, port indices, parameter keys and option indices,
// and the panel shows kinds, defaults, bounds and which option a parameter
// belongs to. One table holds them all; a change here is a change of the
// patch format.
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

// A table-driven check that compares each listed node's descriptor with a hand-written copy of it.
// A `Row` describes one node and holds a `Param` for each parameter, in descriptor order. The test
// at the end registers the builtin nodes, looks up every row by its type id and compares ports and
// parameters position by position. Both structs are aggregates filled by position, so a new field
// belongs at the end with a default initialiser. Inserted earlier, it would shift the values of
// the existing entries.
struct Param {
  std::string key{};
  std::string label{};
  // The kind also fixes how the values after it are written in the table: Float as a double (5.0),
  // Int and Enum as a long long (2LL, 0LL), Bool as true or false, Color as a `core::Color`.
  ParamKind kind{};
  // For an Enum this is a zero-based index into `options`, not a label. The lens blur's "quality"
  // has the default 1LL and the options "Vorschau", "Normal", "Fein", so it starts at "Normal".
  ParamValue defaultValue{};
  // An empty bound means that the descriptor must have none, which differs from a bound of 0.0.
  // The two sides are independent: "height" of the convolution node has the minimum 0.0 and no
  // maximum.
  std::optional<ParamValue> min{};
  std::optional<ParamValue> max{};
  // Left out or written as "", the hint is expected to be empty, not ignored. "invertMap" of the
  // variable blur expects no hint, while "asHue" of the edge filter, also a Bool, expects
  // "checkbox".
  std::string uiHint{};
  // Held apart from the hint because the two vary independently: "rotation" of the lens blur is an
  // "angle" with the unit "°", "angle" of the prism blur has the same hint and no unit.
  std::string unit{};
  // The position of a label is the value it stands for, so swapping two labels changes what a
  // stored index selects. Parameters that are no Enum leave the list empty, and the descriptor's
  // list must then be empty too.
  std::vector<std::string> options{};
  // Empty for a parameter that belongs to no option. An entry that sets it has to fill the
  // positions before it, which is why "blackLift" carries an empty unit and an empty option list
  // ahead of "mode".
  std::string gateKey{};              // the enum parameter this one belongs to
  // Zero-based option indices of the parameter named by `gateKey`. For "blackLift" the gate is
  // "mode" with {2}, a list of the single value 2, which is "Black Mist" among "Glow", "Soft
  // Glow", "Black Mist". In the same way "dustThreshold" belongs to index 2 of "lowFilter", "Staub
  // & Kratzer".
  std::vector<long long> gateValues{};  // its options for which this one applies
  std::string group{};                  // the panel group heading
};

// The expected descriptor of one node. The port fields work as overrides: rows with the usual
// ports leave the last three lists out, and the test then derives the port names from `hasInput`
// and the default output.
struct Row {
  std::string typeId;
  // Compared exactly, so raising a node's version means changing its row as well.
  runtime::NodeVersion version;
  std::string displayName;
  std::string category;
  // Read only while `inputs` is empty. The merge node sets it to true, yet its list {"low",
  // "high"} replaces the default and no port "image" is expected there. With false and an empty
  // list, as for noise and gradient, the node must have no inputs.
  bool hasInput;  // one required image input "image"; every row has the image output
  // The order counts, since entry i is compared with the descriptor's parameter i.
  std::vector<Param> params;
  // Other ports than the one "image" input and output, all required images.
  std::vector<std::string> inputs{};
  // Replaces the default output as a whole: the split node lists {"low", "high"} and is expected
  // to have just these two. Left empty it stands for the one output "image", so a row cannot
  // describe a node without outputs.
  std::vector<std::string> outputs{};
  // Matched by name against the expected inputs. A name that is not among them is never looked at
  // and so has no effect.
  std::vector<std::string> optionalInputs{};  // those of `inputs` that may stay unconnected
};

// Defined ahead of the table because `kRows` copies it while it is being built, for the tint of
// the glow and the second gradient colour.
const core::Color kWhite{1.0f, 1.0f, 1.0f, 1.0f};

// The order of the rows is free, since each is looked up by its type id; the order inside a row's
// lists is not. Only nodes with a row are compared, so a new node comes under this check by
// getting one. Trailing fields that are left out take their empty defaults and are compared as
// such.
const std::vector<Row> kRows = {
    {"velto.filter.gaussianblur",
     {0, 1, 0},
     "Gaußscher Weichzeichner",
     "Filter",
     true,
     {{"radius", "Radius", ParamKind::Float, 5.0, 0.0, 500.0, "slider", "px"}}},
    {"velto.filter.sharpen",
     {0, 2, 0},
     "Schärfen",
     "Filter",
     true,
     {{"radius", "Radius", ParamKind::Float, 2.0, 0.0, 100.0, "slider"},
      {"amount", "Stärke", ParamKind::Float, 1.0, 0.0, 5.0, "slider"},
      {"threshold", "Schwellenwert", ParamKind::Float, 0.0, 0.0, 1.0, "slider"}}},
    {"velto.filter.glow",
     {0, 2, 0},
     "Glow",
     "Filter",
     true,
     {{"mode", "Modus", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", {"Glow", "Soft Glow", "Black Mist"}},
      {"threshold", "Schwellenwert", ParamKind::Float, 0.8, 0.0, 4.0, "slider"},
      {"radius", "Radius", ParamKind::Float, 20.0, 0.0, 500.0, "slider"},
      {"intensity", "Stärke", ParamKind::Float, 0.5, 0.0, 2.0, "slider"},
      {"tint", "Farbe", ParamKind::Color, kWhite, std::nullopt, std::nullopt, "colorwheel"},
      {"saturation", "Sättigung", ParamKind::Float, 1.0, 0.0, 2.0, "slider"},
      {"blackLift", "Schwarzanhebung", ParamKind::Float, 0.1, 0.0, 0.5, "slider", "", {}, "mode", {2}}}},
    {"velto.gen.noise",
     {0, 1, 0},
     "Rauschen",
     "Generate",
     false,
     {{"width", "Breite", ParamKind::Int, 512LL, 1LL, 16384LL, "spinbox"},
      {"height", "Höhe", ParamKind::Int, 512LL, 1LL, 16384LL, "spinbox"},
      {"seed", "Startwert", ParamKind::Int, 1LL, 0LL, 1000000000LL, "spinbox"},
      {"mode", "Modus", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", {"Mono", "RGB"}}}},
    {"velto.gen.gradient",
     {0, 1, 0},
     "Verlauf",
     "Generate",
     false,
     {{"width", "Breite", ParamKind::Int, 512LL, 1LL, 16384LL, "spinbox"},
      {"height", "Höhe", ParamKind::Int, 512LL, 1LL, 16384LL, "spinbox"},
      {"type", "Modus", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", {"Horizontal", "Vertikal", "Radial"}},
      {"colorA", "Farbe A", ParamKind::Color, core::Color{0.0f, 0.0f, 0.0f, 1.0f}, std::nullopt, std::nullopt,
       "colorpicker"},
      {"colorB", "Farbe B", ParamKind::Color, kWhite, std::nullopt, std::nullopt, "colorpicker"}}},
    {"velto.filter.median",
     {0, 1, 0},
     "Median",
     "Filter",
     true,
     {{"radius", "Radius", ParamKind::Int, 2LL, 1LL, 16LL, "spinbox"}}},
    {"velto.filter.morphology",
     {0, 1, 0},
     "Morphologie",
     "Filter",
     true,
     {{"operation", "Operation", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "",
       {"Erosion", "Dilatation", "Öffnung", "Schließung", "Top-Hat", "Bottom-Hat", "Gradient"}},
      {"radius", "Radius", ParamKind::Int, 2LL, 1LL, 16LL, "spinbox"},
      {"shape", "Form", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", {"Quadrat", "Kreis"}}}},
    {"velto.freq.split",
     {0, 4, 0},
     "Frequenztrennung",
     "Frequency",
     true,
     {{"radius", "Radius", ParamKind::Float, 10.0, 0.0, 500.0, "slider"},
      {"grayBasis", "Neutralgrau", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "",
       {"Linear (bit-exakt)", "Photoshop (sRGB)"}},
      {"lowFilter", "Trennung", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "",
       {"Gauß", "Median", "Staub & Kratzer"}},
      {"dustThreshold", "Staub-Schwelle", ParamKind::Float, 0.05, 0.001, 1.0, "slider", "", {}, "lowFilter", {2}}},
     {},
     {"low", "high"}},
    {"velto.freq.merge",
     {0, 2, 0},
     "Frequenzvereinigung",
     "Frequency",
     true,
     {{"grayBasis", "Neutralgrau", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "",
       {"Linear (bit-exakt)", "Photoshop (sRGB)"}}},
     {"low", "high"}},
    {"velto.filter.rank",
     {0, 1, 0},
     "Rangfolgenfilter",
     "Filter",
     true,
     {{"mode", "Modus", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "",
       {"Minimum", "Maximum", "Alpha-getrimmtes Mittel", "Vektorieller Median"}},
      {"radius", "Radius", ParamKind::Int, 2LL, 1LL, 16LL, "spinbox"},
      {"trimFraction", "Alpha-Anteil", ParamKind::Float, 0.2, 0.0, 0.45, "slider"}}},
    {"velto.filter.kuwahara",
     {0, 1, 0},
     "Kuwahara",
     "Filter",
     true,
     {{"variant", "Variante", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "segmented", "",
       {"Klassisch", "Tomita-Tsuji", "Nagao-Matsuyama", "SNN"}},
      {"radius", "Radius", ParamKind::Int, 3LL, 1LL, 12LL, "spinbox"}}},
    {"velto.filter.edgedetect",
     {0, 1, 0},
     "Kantenfilter",
     "Filter",
     true,
     {{"operator", "Operator", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "",
       {"Sobel", "Scharr", "Prewitt", "Roberts", "Kirsch", "Robinson", "Di Zenzo (Farbe)"}},
      {"output", "Ausgabe", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "",
       {"Magnitude", "Horizontal", "Vertikal", "Richtung"}},
      {"strength", "Stärke", ParamKind::Float, 1.0, 0.0, 4.0, "slider"},
      {"asHue", "Richtung als Farbton", ParamKind::Bool, false, std::nullopt, std::nullopt, "checkbox"}}},
    {"velto.filter.canny",
     {0, 1, 0},
     "Canny",
     "Filter",
     true,
     {{"radius", "Radius", ParamKind::Float, 2.0, 0.5, 10.0, "slider"},
      {"lowThreshold", "Schwellenwert niedrig", ParamKind::Float, 0.1, 0.0, 1.0, "range"},
      {"highThreshold", "Schwellenwert hoch", ParamKind::Float, 0.3, 0.0, 1.0, "slider"}}},
    {"velto.filter.laplace",
     {0, 1, 0},
     "Laplace",
     "Filter",
     true,
     {{"mode", "Modus", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", {"Kanten", "Schärfen"}},
      {"size", "Größe", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", {"3×3", "5×5"}},
      {"strength", "Stärke", ParamKind::Float, 1.0, 0.0, 4.0, "slider"}}},
    {"velto.filter.dog",
     {0, 1, 0},
     "LoG/DoG",
     "Filter",
     true,
     {{"mode", "Modus", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", {"DoG", "LoG"}},
      {"radius1", "Radius 1", ParamKind::Float, 2.0, 0.0, 500.0, "slider"},
      {"radius2", "Radius 2", ParamKind::Float, 4.0, 0.0, 500.0, "slider"},
      {"strength", "Stärke", ParamKind::Float, 1.0, 0.0, 4.0, "slider"}}},
    {"velto.filter.shock",
     {0, 1, 0},
     "Schockfilter",
     "Filter",
     true,
     {{"mode", "Modus", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", {"Osher-Rudin", "Kramer-Bruckner"}},
      {"iterations", "Iterationen", ParamKind::Int, 10LL, 1LL, 50LL, "spinbox"},
      {"strength", "Stärke", ParamKind::Float, 0.2, 0.05, 0.5, "slider"}}},
    {"velto.filter.bilateral",
     {0, 1, 0},
     "Bilateraler Filter",
     "Filter",
     true,
     {{"radius", "Radius", ParamKind::Float, 5.0, 0.0, 500.0, "slider", "px"},
      {"sigmaColor", "Sigma Farbe", ParamKind::Float, 0.1, 0.01, 1.0, "slider"},
      {"strength", "Stärke", ParamKind::Float, 1.0, 0.0, 1.0, "slider"}}},
    {"velto.filter.guided",
     {0, 1, 0},
     "Geführter Filter",
     "Filter",
     true,
     {{"radius", "Radius", ParamKind::Int, 8LL, 1LL, 32LL, "spinbox"},
      {"epsilon", "Epsilon", ParamKind::Float, 0.01, 0.0001, 0.5, "slider"}},
     {"image", "guidance"},
     {},
     {"guidance"}},
    {"velto.filter.wiener",
     {0, 1, 0},
     "Wiener-Filter",
     "Filter",
     true,
     {{"radius", "Radius", ParamKind::Int, 2LL, 1LL, 8LL, "spinbox"},
      {"noiseVariance", "Rauschvarianz", ParamKind::Float, 0.0, 0.0, 0.1, "slider"}}},
    {"velto.filter.nlmeans",
     {0, 1, 0},
     "Non-Local Means",
     "Filter",
     true,
     {{"strength", "Stärke", ParamKind::Float, 0.1, 0.01, 1.0, "slider"},
      {"patchRadius", "Patch-Radius", ParamKind::Int, 1LL, 1LL, 4LL, "spinbox"},
      {"searchRadius", "Such-Radius", ParamKind::Int, 5LL, 2LL, 12LL, "spinbox"}}},
    {"velto.filter.diffusion",
     {0, 1, 0},
     "Anisotrope Diffusion (Perona-Malik)",
     "Filter",
     true,
     {{"conductivity", "Leitfähigkeit", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "",
       {"Exponentiell", "Rational"}},
      {"iterations", "Iterationen", ParamKind::Int, 15LL, 1LL, 100LL, "spinbox"},
      {"kappa", "Kappa", ParamKind::Float, 0.05, 0.005, 0.5, "slider"},
      {"lambda", "Lambda", ParamKind::Float, 0.2, 0.05, 0.25, "slider"}}},
    {"velto.filter.variblur",
     {0, 1, 0},
     "Variable Weichzeichnung",
     "Filter",
     true,
     {{"radius", "Radius", ParamKind::Float, 20.0, 0.0, 500.0, "slider", "px"},
      {"mapGamma", "Karten-Gamma", ParamKind::Float, 1.0, 0.2, 5.0, "slider"},
      {"invertMap", "Karte invertieren", ParamKind::Bool, false},
      {"mapBlur", "Karte weichzeichnen", ParamKind::Float, 0.0, 0.0, 200.0, "slider"},
      {"quality", "Qualität", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", {"Vorschau", "Fein"}}},
     {"image", "blurMap"}},
    {"velto.filter.lensblur",
     {0, 1, 0},
     "Objektivunschärfe",
     "Filter",
     true,
     {{"radius", "Radius", ParamKind::Float, 15.0, 0.0, 500.0, "slider", "px", {}, "", {}, "Blende"},
      {"shape", "Form", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", {"Kreis", "Polygon"}, "", {}, "Blende"},
      {"blades", "Lamellen", ParamKind::Int, 6LL, 3LL, 12LL, "spinbox", "", {}, "", {}, "Blende"},
      {"rotation", "Drehung", ParamKind::Float, 0.0, 0.0, 360.0, "angle", "°", {}, "", {}, "Blende"},
      {"highlightThreshold", "Lichter-Schwellenwert", ParamKind::Float, 1.0, 0.0, 4.0, "slider", "", {}, "", {}, "Bokeh"},
      {"highlightBoost", "Lichter-Verstärkung", ParamKind::Float, 0.0, 0.0, 4.0, "slider", "", {}, "", {}, "Bokeh"},
      {"quality", "Qualität", ParamKind::Enum, 1LL, std::nullopt, std::nullopt, "", "", {"Vorschau", "Normal", "Fein"}, "",
       {}, "Bokeh"}},
     {"image", "blurMap"},
     {},
     {"blurMap"}},
    {"velto.filter.convolve",
     {0, 1, 0},
     "Faltungskern",
     "Filter",
     true,
     {{"preset", "Vorlage", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "",
       {"Benutzerdefinierter Kern", "Relief", "Schärfen (3×3)", "Weichzeichnen (3×3)", "Kanten (Laplace 3×3)", "Hochpass"}},
      {"size", "Größe", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", {"3×3", "5×5"}},
      {"k00", "K00", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k01", "K01", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k02", "K02", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k03", "K03", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k04", "K04", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k10", "K10", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k11", "K11", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k12", "K12", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k13", "K13", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k14", "K14", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k20", "K20", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k21", "K21", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k22", "K22", ParamKind::Float, 1.0, std::nullopt, std::nullopt, "kernel"},
      {"k23", "K23", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k24", "K24", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k30", "K30", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k31", "K31", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k32", "K32", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k33", "K33", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k34", "K34", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k40", "K40", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k41", "K41", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k42", "K42", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k43", "K43", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"k44", "K44", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "kernel"},
      {"normalize", "Normalisieren", ParamKind::Bool, true},
      {"scale", "Skalierung", ParamKind::Float, 1.0},
      {"offset", "Versatz", ParamKind::Float, 0.0},
      {"angle", "Winkel", ParamKind::Float, 0.0, std::nullopt, std::nullopt, "slider", "°"},
      {"height", "Höhe", ParamKind::Float, 1.0, 0.0, std::nullopt, "slider"},
      {"blendOriginal", "Mit Original mischen", ParamKind::Float, 0.0, 0.0, 1.0, "slider"},
      {"channels", "Kanäle", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", {"RGB", "RGB + Alpha"}},
      {"edge", "Randverhalten", ParamKind::Enum, 1LL, std::nullopt, std::nullopt, "", "",
       {"Transparent", "Kante wiederholen", "Spiegeln", "Kacheln"}}}},
    {"velto.filter.prismblur",
     {0, 1, 0},
     "Prismadispersion",
     "Filter",
     true,
     {{"mode", "Modus", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", "", {"Linear", "Radial"}},
      {"angle", "Winkel", ParamKind::Float, 0.0, -180.0, 180.0, "angle"},
      {"centerX", "Zentrum X", ParamKind::Float, 0.5, 0.0, 1.0, "slider"},
      {"centerY", "Zentrum Y", ParamKind::Float, 0.5, 0.0, 1.0, "slider"},
      {"dispersion", "Dispersion", ParamKind::Float, 20.0, 0.0, 200.0, "slider"},
      {"bands", "Bänder", ParamKind::Int, 8LL, 3LL, 16LL, "spinbox"},
      {"blur", "Weichzeichnung", ParamKind::Float, 0.0, 0.0, 50.0, "slider"},
      {"intensity", "Stärke", ParamKind::Float, 1.0, 0.0, 1.0, "slider"}}},
};

// All rows share one registry and one test body. An EXPECT that fails lets the comparison go on,
// while an ASSERT leaves the whole test, so the rows after that one are not compared in that run.
TEST(FilterNodeDescriptors, MatchTheTable) {
  testing::NodeTestEnv env;
  // Registration gets the same `env.builtin` whose image type id the port checks use below, so
  // both sides speak of the same id. Without registered nodes no lookup could succeed, hence the
  // ASSERT.
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  for (const Row& row : kRows) {
    // Adds the type id to every failure message of this pass. The trace ends with the loop body,
    // so it never names the wrong row.
    SCOPED_TRACE(row.typeId);
    const runtime::NodeDescriptor* d = env.nodes.find(row.typeId);
    // Everything below reads through `d`, so an unknown id has to stop here.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->version, row.version);
    EXPECT_EQ(d->displayName, row.displayName);
    EXPECT_EQ(d->category, row.category);
    // Only the presence of a description is required. Its wording is not in the table and may
    // change freely.
    EXPECT_FALSE(d->description.empty());
    // Flags, port lists and port insertions have no field in `Row`: the same empty state is
    // expected of every node here. A node that needs one of them calls for a new field with this
    // state as its default.
    EXPECT_EQ(d->flags, 0u);
    EXPECT_TRUE(d->portLists.empty());
    EXPECT_TRUE(d->portInsertions.empty());
    // An explicit list wins, then `hasInput` decides. The guided filter gives {"image",
    // "guidance"}, the median {"image"} and the noise generator an empty list.
    const std::vector<std::string> inputs =
        !row.inputs.empty() ? row.inputs : row.hasInput ? std::vector<std::string>{"image"} : std::vector<std::string>{};
    const std::vector<std::string> outputs = !row.outputs.empty() ? row.outputs : std::vector<std::string>{"image"};
    // The sizes must agree before the loop, which indexes the descriptor's ports by the length of
    // the expected list.
    ASSERT_EQ(d->inputs.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      // Comparing by index pins the order of the ports as well as their names, so two swapped
      // inputs fail even though both exist.
      EXPECT_EQ(d->inputs[i].name, inputs[i]);
      EXPECT_EQ(d->inputs[i].type, env.builtin.image.id);
      // Whether the name is in `optionalInputs` is the expected flag. For the guided filter
      // "image" is not found, so it must be required, and "guidance" is found, so it must be
      // optional. The variable blur lists no optional input, so its "blurMap" has to be connected,
      // unlike that of the lens blur.
      EXPECT_EQ(d->inputs[i].optional, std::find(row.optionalInputs.begin(), row.optionalInputs.end(), inputs[i]) !=
                                           row.optionalInputs.end());
    }
    ASSERT_EQ(d->outputs.size(), outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      EXPECT_EQ(d->outputs[i].name, outputs[i]);
      EXPECT_EQ(d->outputs[i].type, env.builtin.image.id);
    }
    // Guards the indexing below and also catches a parameter that was added to a node but not to
    // its row. The longest row, the convolution, has 35: two selectors, 25 kernel cells and eight
    // more.
    ASSERT_EQ(d->params.size(), row.params.size());
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      // `p` is what the node registered and `e` what the table expects.
      const runtime::ParamSpec& p = d->params[i];
      const Param& e = row.params[i];
      // Nested in the trace of the row, so a failure names both the node and the parameter. The
      // key is the expected one, which helps when the order has shifted.
      SCOPED_TRACE(e.key);
      EXPECT_EQ(p.key, e.key);
      EXPECT_EQ(p.label, e.label);
      EXPECT_EQ(p.kind, e.kind);
      // Compared without a tolerance, like the bounds below. A default such as 0.1 therefore has
      // to be the same double on both sides; a value that went through float would differ.
      EXPECT_EQ(p.defaultValue, e.defaultValue);
      // Two absent bounds are equal, and an absent one never equals a present one, so a bound that
      // is added or dropped fails just as a changed number does.
      EXPECT_EQ(p.min, e.min);
      EXPECT_EQ(p.max, e.max);
      EXPECT_EQ(p.uiHint, e.uiHint);
      EXPECT_EQ(p.unit, e.unit);
      EXPECT_EQ(p.enumLabels, e.options);
      // The descriptor keeps the gate in general-purpose fields: the key in `auxTextA`, the option
      // indices in `auxValuesA`. The group heading is in `auxTextB`. Parameters without a gate or
      // group must leave them empty.
      EXPECT_EQ(p.auxTextA, e.gateKey);
      EXPECT_EQ(p.auxValuesA, e.gateValues);
      EXPECT_EQ(p.auxTextB, e.group);
      // Expected of every parameter, the colours included, and therefore written here instead of
      // in the table.
      EXPECT_FALSE(p.srgbColor);
    }
  }
}

}  // namespace
}  // namespace velto::nodes
