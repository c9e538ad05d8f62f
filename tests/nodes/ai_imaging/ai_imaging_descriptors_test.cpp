// The descriptors of the AI imaging nodes (upscale, restore, colorize,
// inpaint, style transfer, image-text) as an external interface: patches
// store type ids, versions, port indices and parameter keys, the panel shows
// labels, defaults and bounds, and the image-text node's two port lists make
// its generated term inputs and score outputs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/messages.h"
#include "runtime/port_list.h"
#include "runtime/registration_lists.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes {
namespace {

using runtime::ParamKind;
using runtime::ParamSpec;
using runtime::ParamValue;

// A port as the table writes it. The type is a letter because the table is static while type ids
// come from a test's own environment; typeOf in MatchTheTable turns the letter into an id.
struct Port {
  std::string name;
  // A letter other than i, t or s is looked up as boolean.
  char type;  // i image, t text, s scalar, b boolean
  bool optional = false;
};

// The rows fill this struct by position, not by name. `inputs` and `outputs` have the same type,
// so swapping them here would still compile and would swap the expectations.
struct Row {
  std::string typeId;
  std::string displayName;
  std::string description;
  std::vector<Port> inputs;
  std::vector<Port> outputs;
  // Order counts: the test compares by index, and ImageTextPortLists addresses two parameters by
  // their position.
  std::vector<ParamSpec> params;
  // `paramKey` in a spec names the hidden text parameter that holds the port list. Nodes with
  // fixed ports leave this empty.
  std::vector<runtime::PortListSpec> portLists;
};

// `def` is a zero-based index into `options`, not a value: the upscale factor's default of 1
// selects "4x".
ParamSpec choice(std::string key, std::string label, long long def, std::vector<std::string> options) {
  return {.key = std::move(key), .label = std::move(label), .kind = ParamKind::Enum, .defaultValue = def,
          .enumLabels = std::move(options)};
}
// Bounds and default are in the unit the label shows, so a percentage runs to 30 or 300 rather
// than to a fraction of 1. The "slider" hint is part of what the descriptor has to match.
ParamSpec slider(std::string key, std::string label, double def, double min, double max) {
  return {.key = std::move(key), .label = std::move(label), .kind = ParamKind::Float, .defaultValue = def,
          .min = min, .max = max, .uiHint = "slider"};
}
// The hint is empty for texts the user edits and "hidden" for the two parameters that store port
// lists.
ParamSpec text(std::string key, std::string label, std::string def, std::string hint = "") {
  return {.key = std::move(key), .label = std::move(label), .kind = ParamKind::String,
          .defaultValue = std::move(def), .uiHint = std::move(hint)};
}
// Shared by the six rows, so a change to its key, label or options has to reach all six nodes
// together. In the image-text row it stands before the two hidden parameters, elsewhere last.
ParamSpec computeUnits() { return choice("computeUnits", "Rechen-Einheit", 0, {"Automatisch", "CPU+GPU", "Nur CPU"}); }
// An integer parameter, its bounds held as floats.
ParamSpec whole(std::string key, std::string label, long long def, double min, double max) {
  // Sets no UI hint, unlike slider(), so the expected hint is the default of ParamSpec.
  return {.key = std::move(key), .label = std::move(label), .kind = ParamKind::Int, .defaultValue = def, .min = min,
          .max = max};
}

// Built on the first call and kept for the life of the program, so references to its rows stay
// valid. The German texts are compared exactly, quotation marks and umlauts included; rewording a
// node means rewording its row.
const std::vector<Row>& rows() {
  static const std::vector<Row> kRows = {
      {"velto.ai.upscale",
       "KI-Skalierung",
       "Vergrößert das Bild lokal um Faktor 2 oder 4 mit einem KI-Modell. „Entrauschen“ und „Stärke“ mischen "
       "zwischen scharfem und rauschmindernden Ergebnis bzw. klassischer Skalierung. Läuft nur in voller Qualität.",
       {{"image", 'i'}},
       {{"image", 'i'}},
       {choice("factor", "Faktor", 1, {"2x", "4x"}), slider("denoise", "Entrauschen", 0.5, 0.0, 1.0),
        slider("strength", "Stärke", 1.0, 0.0, 1.0), whole("tileOverlap", "Kachelüberlappung (px)", 16, 0.0, 64.0),
        computeUnits()},
       {}},
      {"velto.ai.restore",
       "Restaurieren",
       "Entfernt JPEG-Blockartefakte mit einem lokalen KI-Modell oder mindert Rauschen, ohne die Auflösung zu "
       "ändern. Ohne Modell arbeitet ein klassisches Verfahren.",
       {{"image", 'i'}},
       {{"image", 'i'}, {"estimate", 's'}},
       {choice("mode", "Modus", 0, {"JPEG-Artefakte", "Rauschen"}), slider("strength", "Stärke", 1.0, 0.0, 1.0),
        whole("quality", "Qualität (0 = automatisch)", 0, 0.0, 100.0),
        slider("noise", "Rauschpegel % (0 = automatisch)", 0.0, 0.0, 30.0), computeUnits()},
       {}},
      {"velto.ai.colorize",
       "Kolorieren",
       "Färbt Schwarzweißfotos lokal mit einem KI-Modell ein. Die Helligkeit des Bildes bleibt unverändert, nur die "
       "Farbe kommt hinzu.",
       {{"image", 'i'}},
       {{"image", 'i'}, {"found", 'b'}},
       {slider("strength", "Stärke", 1.0, 0.0, 1.0), computeUnits()},
       {}},
      {"velto.ai.inpaint",
       "Objekte entfernen",
       "Füllt einen maskierten Bereich mit plausiblem Bildinhalt auf, etwa um Personen, Objekte oder Zeitstempel zu "
       "entfernen. Ein lokales KI-Modell arbeitet im Ausschnitt um die Maske; ohne Modell füllt ein klassisches "
       "Verfahren.",
       {{"image", 'i'}, {"mask", 'i'}},
       {{"image", 'i'}},
       {choice("method", "Verfahren", 0, {"KI-Modell", "Klassisch"}),
        slider("grow", "Auswahl vergrößern (px)", 6.0, 0.0, 64.0), slider("feather", "Weiche Kante (px)", 3.0, 0.0, 64.0),
        slider("context", "Umgebung %", 50.0, 0.0, 300.0), computeUnits()},
       {}},
      {"velto.ai.styletransfer",
       "Stilübertragung",
       "Überträgt den Stil eines Gemäldes oder die Farbstimmung eines Referenzbildes auf das Bild, lokal auf dem "
       "Gerät. Stärke mischt mit dem Original, Luminanz erhalten lässt die Helligkeit unverändert.",
       {{"image", 'i'}, {"reference", 'i', true}},
       {{"image", 'i'}, {"found", 'b'}},
       {choice("mode", "Modus", 0, {"KI-Stil", "Farben des Referenzbildes", "Histogramm des Referenzbildes"}),
        choice("style", "Stil", 0,
               {"Tessaro: Die große Welle", "Pellarin: Sternennacht", "Ostrum: Der Schrei", "Rivalde: Komposition VII"}),
        slider("strength", "Stärke", 1.0, 0.0, 1.0),
        {.key = "keepLuminance", .label = "Luminanz erhalten", .kind = ParamKind::Bool, .defaultValue = false},
        choice("detail", "Detailgröße", 1, {"Grob", "Mittel", "Fein", "Sehr fein"}), computeUnits()},
       {}},
      {"velto.ai.imagetext",
       "Bild-Text-Vergleich",
       "Bewertet, wie gut ein Bild zu frei formulierten Begriffen passt, lokal mit einem KI-Modell. Liefert je Begriff "
       "eine Ähnlichkeit, den besten Begriff und einen Schalter über einer Schwelle.",
       {{"image", 'i'}, {"terms", 't', true}},
       {{"best", 't'}, {"similarity", 's'}, {"match", 'b'}, {"list", 't'}, {"found", 'b'}},
       {text("terms", "Begriffe", "dog, cat, landscape"), text("template", "Satzvorlage", "a photo of {}"),
        choice("scoring", "Bewertung", 0, {"Absolut", "Relativ"}), slider("threshold", "Schwellenwert", 0.5, 0.0, 1.0),
        choice("fit", "Bildausschnitt", 0, {"Mitte", "Ganzes Bild"}), computeUnits(),
        text("termInputs", "Begriff-Eingänge", "", "hidden"), text("scores", "Ähnlichkeiten", "", "hidden")},
       {{.paramKey = "termInputs", .isInput = true, .allowedTypes = {"text"}, .minCount = 0, .maxCount = 16,
         .optional = true},
        {.paramKey = "scores", .isInput = false, .allowedTypes = {"scalar"}, .minCount = 0, .maxCount = 16,
         .optional = true}}},
  };
  return kRows;
}

// Goes from the table to the registry, so a new node type is checked once it has a row here.
TEST(AiImagingDescriptors, MatchTheTable) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  const auto typeOf = [&](char t) {
    return t == 'i' ? env.builtin.image.id
           : t == 't' ? env.builtin.text.id
           : t == 's' ? env.builtin.scalar.id
                      : env.builtin.boolean.id;
  };
  for (const Row& row : rows()) {
    // Names the node type in failures, which the comparisons below don't do themselves.
    SCOPED_TRACE(row.typeId);
    const runtime::NodeDescriptor* d = env.nodes.find(row.typeId);
    // Fatal, because `d` is dereferenced from here on; the rows that follow are then not checked.
    ASSERT_NE(d, nullptr);
    // One version holds for the whole table; raising a single node's version needs a field in Row.
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(d->version, (runtime::NodeVersion{0, 1, 0}));
    EXPECT_EQ(d->displayName, row.displayName);
    EXPECT_EQ(d->category, "AI");
    EXPECT_EQ(d->description, row.description);
    // Equality rather than a bit test: an additional flag fails too.
    EXPECT_EQ(d->flags, runtime::NodeFlags::NeedsWholeImage);
    EXPECT_TRUE(d->portInsertions.empty());
    EXPECT_EQ(d->portLists, row.portLists);
    // A failed ASSERT in a lambda leaves only the lambda, so a wrong input count still lets the
    // outputs and parameters be checked. The size test has to come first, as the loop indexes both
    // vectors.
    const auto expectPorts = [&](const std::vector<runtime::PortSpec>& ports, const std::vector<Port>& expected) {
      ASSERT_EQ(ports.size(), expected.size());
      for (std::size_t i = 0; i < ports.size(); ++i) {
        EXPECT_EQ(ports[i].name, expected[i].name);
        EXPECT_EQ(ports[i].optional, expected[i].optional) << expected[i].name;
        EXPECT_EQ(ports[i].type, typeOf(expected[i].type)) << expected[i].name;
      }
    };
    expectPorts(d->inputs, row.inputs);
    expectPorts(d->outputs, row.outputs);
    // Here the ASSERT ends the test, which keeps the loop below from reading past the shorter
    // list.
    ASSERT_EQ(d->params.size(), row.params.size());
    for (std::size_t i = 0; i < row.params.size(); ++i) EXPECT_EQ(d->params[i], row.params[i]) << row.params[i].key;
  }
}

// Writes port lists into the two hidden parameters and checks that the generated ports follow the
// fixed ones, or that the list is refused.
TEST(AiImagingDescriptors, ImageTextPortLists) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  const runtime::NodeDescriptor* d = env.nodes.find("velto.ai.imagetext");
  ASSERT_NE(d, nullptr);
  std::string sixteen;
  // Gives "t0:text; t1:text; … t15:text", with the separator before all entries but the first.
  // Sixteen is the list's maxCount, so this text is accepted, and the same text with "; x:text"
  // added is refused.
  for (int i = 0; i < 16; ++i) sixteen += (i == 0 ? "t" : "; t") + std::to_string(i) + ":text";
  struct Case {
    std::string termInputs;
    std::string scores;
    // An empty list skips the port checks. The row with sixteen entries uses this: it is accepted,
    // but its names aren't compared.
    std::vector<std::string> inputs;  // null: refused
    std::vector<std::string> outputs;
    bool accepted;
  };
  // The refused rows break one rule apiece: a seventeenth entry, an image among inputs that allow
  // text, a text among outputs that allow scalars, and a name used twice.
  const Case cases[] = {
      {"", "", {"image", "terms"}, {"best", "similarity", "match", "list", "found"}, true},
      {"a:text; b:text", "dog:scalar",
       {"image", "terms", "a", "b"}, {"best", "similarity", "match", "list", "found", "dog"}, true},
      {sixteen, "", {}, {}, true},
      {sixteen + "; x:text", "", {}, {}, false},
      {"a:image", "", {}, {}, false},
      {"", "s:text", {}, {}, false},
      {"a:text; a:text", "", {}, {}, false},
  };
  // Stays in force to the end of the test, so the `error` text printed with a failure doesn't
  // depend on the machine's language.
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  for (const Case& c : cases) {
    std::vector<ParamValue> values;
    // One value per parameter in descriptor order; those not under test keep their defaults.
    for (const ParamSpec& p : d->params) values.push_back(p.defaultValue);
    // Positions in the descriptor's parameters: terms is 0, computeUnits 5, termInputs 6 and
    // scores 7. A parameter inserted before them moves both indices.
    values[6] = c.termInputs;
    values[7] = c.scores;
    std::string error;
    const std::optional<runtime::NodeDescriptor> resolved =
        runtime::resolveDynamicPorts(*d, values, env.types, &error);
    ASSERT_EQ(resolved.has_value(), c.accepted) << c.termInputs << " | " << c.scores << ": " << error;
    // A refused list has no descriptor to read, and an accepted one without expected names is done
    // at this point.
    if (!resolved || c.inputs.empty()) continue;
    ASSERT_EQ(resolved->inputs.size(), c.inputs.size());
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      EXPECT_EQ(resolved->inputs[i].name, c.inputs[i]);
      // Inputs 0 and 1 are the fixed image and terms. From index 2 on they come from the list, and
      // take their optional flag and text type from the port list's spec.
      if (i >= 2) {
        EXPECT_TRUE(resolved->inputs[i].optional);
        EXPECT_EQ(resolved->inputs[i].type, env.builtin.text.id);
      }
    }
    ASSERT_EQ(resolved->outputs.size(), c.outputs.size());
    for (std::size_t i = 0; i < c.outputs.size(); ++i) EXPECT_EQ(resolved->outputs[i].name, c.outputs[i]);
    // The five fixed outputs fill indices 0 to 4, so a first generated score sits at 5, as "dog"
    // does in the second row.
    if (c.outputs.size() > 5) {
      EXPECT_EQ(resolved->outputs[5].type, env.builtin.scalar.id);
    }
  }
}

}  // namespace
}  // namespace velto::nodes
