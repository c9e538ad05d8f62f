// The Vision node descriptors as an external interface: patch files store
// type ids, port indices, parameter keys and option indices, and the panel
// shows the labels, bounds, hints, groups and units. One table holds them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/node_register_functions.h"
#include "runtime/registration_lists.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes {
namespace {

using runtime::ParamKind;
using runtime::ParamValue;

// Compares the registered descriptors of the AI nodes, field by field, with a table of expected
// values written out by hand. rows() builds the table once from shared parameter lists, and the
// first test walks it by position, so the order of ports and parameters counts as much as their
// content. The second test checks the descriptions, using the same table to reach the nodes, and
// the third calls the register functions again on a filled registry. Each test creates its own
// environment and must register the built-in nodes before it looks one up or tries a repeat.
struct Param {
  std::string key{};
  std::string label{};
  ParamKind kind{};
  // Write the literal in the type that fits the kind: 1LL for Enum and Int, 0.0 for Float, false
  // for Bool, std::string for String. For an Enum it is the index into options, so 1LL in the
  // quality row selects "Ausgewogen".
  ParamValue defaultValue{};
  // An empty bound is an expectation too: the descriptor must then have none. Bounds usually share
  // the default's type, but the Int parameters computeSize, maxSize and maxChars are listed with
  // bounds such as 0.0 and 8192.0.
  std::optional<ParamValue> min{};
  std::optional<ParamValue> max{};
  // Compared as an exact string, and similar parameters can differ: color has "colorpicker" in the
  // body pose row and an empty hint in the hand pose row.
  std::string uiHint{};
  // Compared with enumLabels including the order. A new option belongs at the end, since one
  // inserted earlier would give the stored indices after it another meaning.
  std::vector<std::string> options{};
  // Compared with the descriptor's auxTextB. Rows that leave it out expect an empty string there.
  std::string group{};
  // Separate from the label: several labels end in "(px)" while the unit is expected to be empty.
  std::string unit{};
};

struct Row {
  // The key for the lookup in the registry, and the trace that names the row when a check fails.
  std::string typeId;
  std::string displayName;
  // The middle number of the version; the others are expected to be 0, so 2 means 0.2.0.
  std::uint32_t minor;
  // The contours row also uses f for a file port. The position of a letter is the port's index: in
  // "insssb" index 1 is an integer and index 5 a boolean.
  std::string outputs;  // one letter per port: i image, n integer, s scalar, b boolean, t text
  // Runs parallel to outputs, so it needs one name for each letter. For "tinb" in the OCR row
  // these are text, mask, count and found.
  std::vector<std::string> outputNames;
  std::vector<Param> params;
  // Nodes with a single input can leave this out. Optical flow, registration and similarity take
  // two images and give both names as the last value of their row.
  std::vector<std::string> inputs = {"image"};
};

constexpr auto kNone = std::nullopt;
// The group heading shared by the four parameters of refinement().
const char* const kPost = "Nachbearbeitung";

std::vector<Param> refinement() {
  // Used by the person mask and the subject mask. The entries stand in descriptor order because
  // the test compares by position. Feather starts at 0.0 here and at 2.0 in boxMask(), so the two
  // lists can't stand in for each other.
  return {{"invert", "Invertieren", ParamKind::Bool, false, kNone, kNone, "", {}, kPost},
          {"feather", "Weiche Kante (px)", ParamKind::Float, 0.0, 0.0, 500.0, "slider", {}, kPost, "px"},
          {"threshold", "Schwellenwert", ParamKind::Float, 0.0, 0.0, 1.0, "slider", {}, kPost},
          {"margin", "Rand (px)", ParamKind::Float, 0.0, -200.0, 200.0, "slider", {}, kPost, "px"}};
}

std::vector<Param> boxMask() {
  // Used by the OCR and barcode rows. No group or unit is given, so both must be empty in the
  // descriptor. The animals row has the same three keys but writes them out, because its feather
  // starts at 4.0.
  return {{"maskMargin", "Maskenrand (px)", ParamKind::Float, 0.0, -200.0, 200.0, "slider"},
          {"feather", "Weiche Kante (px)", ParamKind::Float, 2.0, 0.0, 500.0, "slider"},
          {"invert", "Invertieren", ParamKind::Bool, false}};
}

std::vector<Param> concat(std::vector<Param> head, const std::vector<Param>& tail) {
  // Head is taken by value, so it is the function's own copy that grows. The node's own parameters
  // stay in front and the shared ones follow: six and three make nine for OCR, two and three make
  // five for the barcode node.
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Shared by the kind parameter of saliency and smart crop. A change here changes the expectation
// for both nodes, and their descriptors have to follow together.
const std::vector<std::string> kModes{"Aufmerksamkeit", "Objekte", "Gesichter", "Gesichter, sonst Salienz"};
// Shared by the faces parameter of three rows: faces, saliency and smart crop.
const std::vector<std::string> kWhichFaces{"Alle", "Nur größtes"};

// The tests loop over these rows, so a node without a row is not compared at all, and no check
// notices that it is missing. A new node needs a row here, and its register function needs a place
// in the list of the last test.
const std::vector<Row>& rows() {
  // A function-local static is built on the first call and lives until the program ends. That
  // first call comes from a running test, when the strings and vectors at namespace level that the
  // rows copy are already constructed. Within a row the fields follow the order of Row, and
  // trailing ones can be left out; inside a parameter, kNone and "" hold the places of the bounds
  // and the hint whenever a later field such as the options is given.
  static const std::vector<Row> table = {
      {"velto.ai.personmask", "Personenmaske", 2, "i", {"image"},
       concat({{"quality", "Qualität", ParamKind::Enum, 1LL, kNone, kNone, "", {"Schnell", "Ausgewogen", "Genau"}}},
              refinement())},
      {"velto.ai.subjectmask", "Motivmaske", 2, "in", {"mask", "count"},
       concat({{"selection", "Auswahl", ParamKind::Enum, 0LL, kNone, kNone, "", {"Alle Motive", "Einzelnes Motiv"}},
               {"index", "Index", ParamKind::Int, 1LL, 1LL, 16LL, "spinbox"}},
              refinement())},
      {"velto.ai.faces", "Gesichter", 1, "insssb", {"mask", "count", "centerX", "centerY", "size", "found"},
       {{"region", "Region", ParamKind::Enum, 0LL, kNone, kNone, "",
         {"Gesicht", "Gesichtskontur", "Augen", "Lippen", "Brauen", "Nase", "Haut", "Haut mit Hals"}},
        {"faces", "Gesichter", ParamKind::Enum, 0LL, kNone, kNone, "", kWhichFaces},
        {"expand", "Ausdehnen (px)", ParamKind::Float, 0.0, -200.0, 200.0, "slider"},
        {"feather", "Weiche Kante (px)", ParamKind::Float, 2.0, 0.0, 500.0, "slider"},
        {"invert", "Invertieren", ParamKind::Bool, false}}},
      {"velto.ai.saliency", "Salienz", 2, "issssb", {"heatmap", "regionX", "regionY", "regionW", "regionH", "found"},
       {{"kind", "Modus", ParamKind::Enum, 0LL, kNone, kNone, "", kModes},
        {"normalize", "Normalisieren", ParamKind::Bool, true},
        {"feather", "Weiche Kante (px)", ParamKind::Float, 0.0, 0.0, 500.0, "slider"},
        {"faces", "Gesichter", ParamKind::Enum, 0LL, kNone, kNone, "", kWhichFaces},
        {"minConfidence", "Mindestkonfidenz", ParamKind::Float, 0.5, 0.0, 1.0, "slider"}}},
      {"velto.ai.smartcrop", "Intelligenter Zuschnitt", 2, "issssb",
       {"image", "cropX", "cropY", "cropW", "cropH", "found"},
       {{"aspect", "Seitenverhältnis", ParamKind::Enum, 0LL, kNone, kNone, "",
         {"Original", "1:1", "4:5", "5:4", "3:2", "2:3", "16:9", "9:16", "Benutzerdefiniert"}},
        {"kind", "Modus", ParamKind::Enum, 0LL, kNone, kNone, "", kModes},
        {"margin", "Rand um die Region", ParamKind::Float, 0.1, 0.0, 0.5, "slider"},
        {"zoom", "Zoom", ParamKind::Float, 0.5, 0.0, 1.0, "slider"},
        {"freeWidth", "Breite (benutzerdefiniert)", ParamKind::Float, 16.0, 0.01, 100.0},
        {"freeHeight", "Höhe (benutzerdefiniert)", ParamKind::Float, 9.0, 0.01, 100.0},
        {"faces", "Gesichter", ParamKind::Enum, 0LL, kNone, kNone, "", kWhichFaces},
        {"minConfidence", "Mindestkonfidenz", ParamKind::Float, 0.5, 0.0, 1.0, "slider"},
        {"headroom", "Kopfraum", ParamKind::Float, 0.5, 0.0, 1.0, "slider"},
        {"eyeLineThird", "Augenlinie auf Drittel", ParamKind::Bool, false}}},
      {"velto.ai.horizon", "Horizont", 1, "isb", {"image", "angle", "found"},
       {{"straighten", "Geraderichten", ParamKind::Bool, true},
        {"maxAngle", "Maximalwinkel", ParamKind::Float, 15.0, 0.0, 45.0, "angle"},
        {"crop", "Zuschneiden", ParamKind::Bool, true},
        {"interpolation", "Interpolation", ParamKind::Enum, 0LL, kNone, kNone, "",
         {"Bilinear", "Bikubisch", "Nächster Nachbar"}}}},
      {"velto.ai.documentcorners", "Dokumentecken", 1, "issssssssb",
       {"image", "x1", "y1", "x2", "y2", "x3", "y3", "x4", "y4", "found"},
       {{"rectify", "Entzerren", ParamKind::Bool, true},
        {"margin", "Rand", ParamKind::Float, 0.0, 0.0, 0.1, "slider"},
        {"minConfidence", "Mindestkonfidenz", ParamKind::Float, 0.5, 0.0, 1.0, "slider"}}},
      {"velto.ai.classify", "Bildklassifikation", 1, "tstsb", {"label", "confidence", "list", "match", "matched"},
       {{"topN", "Anzahl Ergebnisse", ParamKind::Int, 5LL, 1LL, 20LL, "spinbox"},
        {"minConfidence", "Mindestkonfidenz", ParamKind::Float, 0.1, 0.0, 1.0, "slider"},
        {"searchTerm", "Suchbegriff", ParamKind::String, std::string()},
        {"matchThreshold", "Schwellenwert für Treffer", ParamKind::Float, 0.3, 0.0, 1.0, "slider"}}},
      {"velto.ai.animals", "Tiere", 1, "itnsssb", {"mask", "label", "count", "centerX", "centerY", "size", "found"},
       {{"kind", "Tierart", ParamKind::Enum, 0LL, kNone, kNone, "", {"Alle", "Hunde", "Katzen"}},
        {"minConfidence", "Mindestkonfidenz", ParamKind::Float, 0.5, 0.0, 1.0, "slider"},
        {"maskShape", "Maskenform", ParamKind::Enum, 0LL, kNone, kNone, "", {"Rechteck", "Ellipse"}},
        {"maskMargin", "Maskenrand (px)", ParamKind::Float, 0.0, -200.0, 200.0, "slider"},
        {"feather", "Weiche Kante (px)", ParamKind::Float, 4.0, 0.0, 500.0, "slider"},
        {"invert", "Invertieren", ParamKind::Bool, false}}},
      {"velto.ai.ocr", "Texterkennung", 1, "tinb", {"text", "mask", "count", "found"},
       concat({{"accuracy", "Genauigkeit", ParamKind::Enum, 1LL, kNone, kNone, "", {"Schnell", "Genau"}},
               {"language", "Sprache", ParamKind::Enum, 0LL, kNone, kNone, "",
                {"Automatisch", "Deutsch", "Englisch", "Deutsch+Englisch"}},
               {"languageCorrection", "Sprachkorrektur", ParamKind::Bool, true},
               {"minConfidence", "Mindestkonfidenz", ParamKind::Float, 0.0, 0.0, 1.0, "slider"},
               {"minTextHeight", "Mindesthöhe Text", ParamKind::Float, 0.0, 0.0, 1.0, "slider"},
               {"lineJoin", "Trennzeichen zwischen Zeilen", ParamKind::Enum, 0LL, kNone, kNone, "",
                {"Zeilenumbruch", "Leerzeichen"}}},
              boxMask())},
      {"velto.ai.barcode", "Barcode / QR", 1, "ttinb", {"text", "symbology", "mask", "count", "found"},
       concat({{"selection", "Auswahl", ParamKind::Enum, 0LL, kNone, kNone, "", {"Größter", "Erster", "Alle"}},
               {"separator", "Trennzeichen", ParamKind::String, std::string("\n")}},
              boxMask())},
      {"velto.ai.bodypose", "Körperpose", 1, "iinbsss",
       {"overlay", "mask", "count", "found", "jointX", "jointY", "jointConfidence"},
       {{"person", "Person", ParamKind::Enum, 0LL, kNone, kNone, "", {"Größte", "Index"}},
        {"personIndex", "Index", ParamKind::Int, 1LL, 1LL, 8LL, "spinbox"},
        {"joint", "Gelenk", ParamKind::Enum, 0LL, kNone, kNone, "",
         {"Nase", "Nacken", "Linkes Auge", "Rechtes Auge", "Linkes Ohr", "Rechtes Ohr", "Linke Schulter",
          "Rechte Schulter", "Linker Ellbogen", "Rechter Ellbogen", "Linkes Handgelenk", "Rechtes Handgelenk",
          "Linke Hüfte", "Rechte Hüfte", "Linkes Knie", "Rechtes Knie", "Linker Knöchel", "Rechter Knöchel",
          "Becken"}},
        {"minConfidence", "Mindestkonfidenz", ParamKind::Float, 0.3, 0.0, 1.0, "slider"},
        {"display", "Darstellung", ParamKind::Enum, 0LL, kNone, kNone, "",
         {"Skelett über Bild", "Nur Skelett auf Schwarz"}},
        {"lineWidth", "Linienstärke (px)", ParamKind::Float, 3.0, 0.0, 50.0, "slider"},
        {"pointSize", "Punktgröße (px)", ParamKind::Float, 6.0, 0.0, 100.0, "slider"},
        {"color", "Farbe", ParamKind::Color, core::Color{0.1f, 1.0f, 0.2f, 1.0f}, kNone, kNone, "colorpicker"},
        {"maskThickness", "Maskendicke (px)", ParamKind::Float, 14.0, 0.0, 300.0, "slider"},
        {"feather", "Weiche Kante (px)", ParamKind::Float, 4.0, 0.0, 500.0, "slider"},
        {"invert", "Invertieren", ParamKind::Bool, false}}},
      {"velto.ai.handpose", "Handpose", 1, "iinbssst",
       {"overlay", "mask", "count", "found", "jointX", "jointY", "jointConfidence", "chirality"},
       {{"hand", "Hand", ParamKind::Enum, 0LL, kNone, kNone, "", {"Größte", "Index", "Linke", "Rechte"}},
        {"handIndex", "Index", ParamKind::Int, 0LL, 0LL, 3LL, "spinbox"},
        {"joint", "Gelenk", ParamKind::Enum, 8LL, kNone, kNone, "",
         {"Handgelenk", "Daumensattelgelenk", "Daumengrundgelenk", "Daumenendgelenk", "Daumenspitze",
          "Zeigefingergrundgelenk", "Zeigefingermittelgelenk", "Zeigefingerendgelenk", "Zeigefingerspitze",
          "Mittelfingergrundgelenk", "Mittelfingermittelgelenk", "Mittelfingerendgelenk", "Mittelfingerspitze",
          "Ringfingergrundgelenk", "Ringfingermittelgelenk", "Ringfingerendgelenk", "Ringfingerspitze",
          "Kleinfingergrundgelenk", "Kleinfingermittelgelenk", "Kleinfingerendgelenk", "Kleinfingerspitze"}},
        {"minConfidence", "Mindestkonfidenz", ParamKind::Float, 0.3, 0.0, 1.0, "slider"},
        {"maxHands", "Max. Hände", ParamKind::Int, 2LL, 1LL, 4LL, "spinbox"},
        {"display", "Darstellung", ParamKind::Enum, 0LL, kNone, kNone, "", {"Auf Bild", "Auf Schwarz"}},
        {"lineWidth", "Linienstärke (px)", ParamKind::Float, 3.0, 0.0, 50.0, "slider"},
        {"pointSize", "Punktgröße (px)", ParamKind::Float, 8.0, 0.0, 100.0, "slider"},
        {"color", "Farbe", ParamKind::Color, core::Color{0.1f, 1.0f, 0.4f, 1.0f}, kNone, kNone, ""},
        {"maskThickness", "Maskendicke (px)", ParamKind::Float, 24.0, 1.0, 300.0, "slider"},
        {"feather", "Weiche Kante (px)", ParamKind::Float, 6.0, 0.0, 200.0, "slider"},
        {"invert", "Invertieren", ParamKind::Bool, false}}},
      {"velto.ai.gesture", "Gestenerkennung", 1, "tsbnsssb",
       {"gesture", "confidence", "matched", "fingers", "pinch", "pointX", "pointY", "found"},
       {{"targetGesture", "Gesuchte Geste", ParamKind::Enum, 0LL, kNone, kNone, "",
         {"Beliebig", "Offene Hand", "Faust", "Daumen hoch", "Daumen runter", "Victory", "Zeigen", "OK / Pinch",
          "Rock"}},
        {"hand", "Hand", ParamKind::Enum, 0LL, kNone, kNone, "", {"Größte", "Linke", "Rechte"}},
        {"minConfidence", "Mindestkonfidenz der Punkte", ParamKind::Float, 0.3, 0.0, 1.0, "slider"},
        {"maxHands", "Max. Hände", ParamKind::Int, 2LL, 1LL, 4LL, "spinbox"}}},
      {"velto.ai.opticalflow", "Optischer Fluss", 1, "iiss", {"flow", "visualization", "meanX", "meanY"},
       {{"accuracy", "Genauigkeit", ParamKind::Enum, 1LL, kNone, kNone, "", {"Niedrig", "Mittel", "Hoch", "Sehr hoch"}},
        {"revision", "Modus", ParamKind::Enum, 0LL, kNone, kNone, "", {"Modern", "Klassisch"}},
        {"maxOffset", "Maximaler Versatz (px)", ParamKind::Float, 64.0, 1.0, 1000.0, "slider"},
        {"computeSize", "Rechengröße (px)", ParamKind::Int, 1024LL, 0.0, 8192.0, ""}},
       {"before", "after"}},
      {"velto.ai.registration", "Bildregistrierung", 1, "issstb", {"aligned", "dx", "dy", "angle", "matrix", "found"},
       {{"mode", "Modus", ParamKind::Enum, 0LL, kNone, kNone, "", {"Versatz", "Perspektive"}},
        {"edge", "Rand", ParamKind::Enum, 0LL, kNone, kNone, "", {"Transparent", "Wiederholen"}}},
       {"reference", "floating"}},
      {"velto.ai.similarity", "Bildähnlichkeit", 1, "isbb", {"image", "distance", "similar", "found"},
       {{"threshold", "Schwellenwert", ParamKind::Float, 0.5, 0.0, 3.0, "slider"}},
       {"a", "b"}},
      {"velto.ai.aesthetics", "Ästhetikbewertung", 1, "isbbb", {"image", "score", "utility", "good", "found"},
       {{"threshold", "Schwellenwert", ParamKind::Float, 0.0, -1.0, 1.0, "slider"}}},
      {"velto.ai.facequality", "Gesichtsqualität", 1, "insssb", {"image", "count", "best", "average", "worst", "good"},
       {{"threshold", "Schwellenwert", ParamKind::Float, 0.5, 0.0, 1.0, "slider"}}},
      {"velto.ai.contours", "Konturen", 1, "tfinb", {"path", "file", "drawing", "count", "found"},
       {{"contrast", "Kontrast", ParamKind::Float, 1.0, 0.0, 3.0, "slider"},
        {"darkOnLight", "Dunkel auf Hell", ParamKind::Bool, true},
        {"maxSize", "Rechengröße (px)", ParamKind::Int, 1024LL, 64.0, 4096.0, ""},
        {"simplify", "Vereinfachung", ParamKind::Float, 0.002, 0.0, 0.05, "slider"},
        {"minLength", "Mindestlänge", ParamKind::Float, 0.02, 0.0, 1.0, "slider"},
        {"maxChars", "Maximale Länge (Zeichen)", ParamKind::Int, 20000LL, 100.0, 1000000.0, ""},
        {"lineWidth", "Linienstärke (px)", ParamKind::Float, 2.0, 0.5, 50.0, "slider"},
        {"background", "Hintergrund", ParamKind::Enum, 0LL, kNone, kNone, "", {"Weiß", "Transparent", "Schwarz"}}}},
  };
  return table;
}

TEST(VisionNodeDescriptors, MatchTheTable) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  // Turns a letter of Row::outputs into the type id of this environment. The ids are read from
  // env.builtin, so the lambda is usable after env exists, and it holds env by reference.
  const auto typeOf = [&env](char code) {
    switch (code) {
      case 'i': return env.builtin.image.id;
      case 'n': return env.builtin.integer.id;
      case 's': return env.builtin.scalar.id;
      case 'b': return env.builtin.boolean.id;
      case 'f': return env.builtin.file.id;
      // Covers t, and with it any letter not listed above: a mistyped letter would be compared as
      // a text port.
      default: return env.builtin.text.id;
    }
  };
  for (const Row& row : rows()) {
    // Adds the type id to each failure message of this pass, because the checks below are the same
    // for all rows.
    SCOPED_TRACE(row.typeId);
    const runtime::NodeDescriptor* d = env.nodes.find(row.typeId);
    // Fatal, because d is dereferenced from here on. It ends the whole test, so the rows after a
    // missing node are not checked in that run.
    ASSERT_NE(d, nullptr);
    // Raising a node's minor version means changing its row as well; a major or patch number other
    // than 0 fails for any row.
    EXPECT_EQ(d->version, (runtime::NodeVersion{0, row.minor, 0}));
    EXPECT_EQ(d->displayName, row.displayName);
    EXPECT_EQ(d->category, "AI");
    EXPECT_FALSE(d->description.empty());
    // Equality, not a test for one bit: a further flag on any of these nodes would fail here.
    EXPECT_EQ(d->flags, runtime::NodeFlags::NeedsWholeImage);
    // Together with the next check this requires a fixed set of ports, so the indices compared
    // below are the complete list.
    EXPECT_TRUE(d->portLists.empty());
    EXPECT_TRUE(d->portInsertions.empty());
    // Has to be fatal: the loop indexes both lists up to the row's size, and a shorter descriptor
    // would be read past its end.
    ASSERT_EQ(d->inputs.size(), row.inputs.size());
    for (std::size_t i = 0; i < row.inputs.size(); ++i) {
      EXPECT_EQ(d->inputs[i].name, row.inputs[i]);
      // Rows carry no type letters for inputs, since all of them are required to be image ports.
      EXPECT_EQ(d->inputs[i].type, env.builtin.image.id);
      EXPECT_FALSE(d->inputs[i].optional);
    }
    ASSERT_EQ(d->outputs.size(), row.outputs.size());
    // Checks the table itself. A row with more letters than names would otherwise index
    // outputNames past its end in the loop below.
    ASSERT_EQ(row.outputNames.size(), row.outputs.size());
    for (std::size_t i = 0; i < row.outputs.size(); ++i) {
      EXPECT_EQ(d->outputs[i].name, row.outputNames[i]);
      // For index 1 of the faces row the letter is n, so the port named "count" must have the
      // integer type.
      EXPECT_EQ(d->outputs[i].type, typeOf(row.outputs[i]));
      EXPECT_FALSE(d->outputs[i].optional);
    }
    // A missing or extra parameter stops the test here, before the comparison by position could
    // report a shift as many wrong keys.
    ASSERT_EQ(d->params.size(), row.params.size());
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      const runtime::ParamSpec& p = d->params[i];
      const Param& e = row.params[i];
      // Nested inside the trace of the row, so a failure names both the node and the expected key.
      // The key comes from the table, so it is shown even if the descriptor has another one at
      // this position.
      SCOPED_TRACE(e.key);
      EXPECT_EQ(p.key, e.key);
      EXPECT_EQ(p.label, e.label);
      EXPECT_EQ(p.kind, e.kind);
      // Colours are compared exactly as well, so 0.1f in the table has to be the same float in the
      // descriptor.
      EXPECT_EQ(p.defaultValue, e.defaultValue);
      // Both sides may be empty, and an empty bound equals nothing but another empty one: a
      // descriptor with a minimum of 0.0 fails against kNone.
      EXPECT_EQ(p.min, e.min);
      EXPECT_EQ(p.max, e.max);
      EXPECT_EQ(p.uiHint, e.uiHint);
      EXPECT_EQ(p.enumLabels, e.options);
      EXPECT_EQ(p.auxTextB, e.group);
      EXPECT_EQ(p.unit, e.unit);
      // Expected for all kinds, including the color parameters of body pose and hand pose.
      EXPECT_FALSE(p.srgbColor);
    }
  }
}

// Each description says what does the analysis on this system: the library
// of the system's Vision service, or that the analysis is not available here.
// None names the other platform's framework.
TEST(VisionNodeDescriptors, DescriptionsNameWhatAnalysesHere) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  // Starts with a space because it follows another sentence in the description. The space is part
  // of both comparisons below, so a description made of this sentence alone would fail without it.
  const std::string unavailable =
      " Auf diesem System ist die Analyse nicht verfügbar: der Node liefert neutrale Ausgaben und warnt.";
  struct Case {
    const char* typeId;
    std::string says;  // a part of the description
  };
  // Five nodes name the library that does their work, the others must carry the sentence about the
  // missing analysis. Smart crop and gesture have no entry, so for them this test checks nothing
  // but the foreign names further down.
  const std::vector<Case> cases = {
      {"velto.ai.ocr", "Erkennt gedruckten Text lokal mit Tesseract (Deutsch und Englisch)."},
      {"velto.ai.barcode", "Erkennt Barcodes und QR-Codes lokal mit ZXing."},
      {"velto.ai.contours", "Findet lokal mit OpenCV die Konturen im Bild."},
      {"velto.ai.opticalflow", "Berechnet lokal mit OpenCV, wohin sich der Bildinhalt"},
      {"velto.ai.registration", "Richtet ein zweites Bild lokal mit OpenCV anhand des Bildinhalts"},
      {"velto.ai.personmask", unavailable},
      {"velto.ai.subjectmask", unavailable},
      {"velto.ai.faces", unavailable},
      {"velto.ai.saliency", unavailable},
      {"velto.ai.horizon", unavailable},
      {"velto.ai.documentcorners", unavailable},
      {"velto.ai.classify", unavailable},
      {"velto.ai.animals", unavailable},
      {"velto.ai.bodypose", unavailable},
      {"velto.ai.handpose", unavailable},
      {"velto.ai.similarity", unavailable},
      {"velto.ai.aesthetics", "Bewertet ein Bild als Zahl von -1 bis 1 (Komposition, Wirkung, technische Qualität)." +
                                  unavailable},
      {"velto.ai.facequality", unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typeId);
    const runtime::NodeDescriptor* d = env.nodes.find(c.typeId);
    ASSERT_NE(d, nullptr);
    // A substring is enough, so the rest of a description can be reworded without touching the
    // test. On failure the full text is printed.
    EXPECT_NE(d->description.find(c.says), std::string::npos) << d->description;
    // For these entries the sentence also has to stand at the very end. The aesthetics entry joins
    // its opening sentence and this one into a longer string, so it is not equal to unavailable
    // and is checked by the search above alone.
    if (c.says == unavailable) {
      EXPECT_TRUE(d->description.ends_with(unavailable)) << d->description;
    }
  }
  // Goes over the table instead of the cases, so that smart crop and gesture are included.
  for (const Row& row : rows()) {
    const std::string& text = env.nodes.find(row.typeId)->description;
    // The search is case-sensitive and looks for these exact spellings. The word Vision by itself
    // is not refused, only the compound with "Framework".
    for (const char* foreign : {"Vision-Framework", "Apple", "macOS"}) {
      EXPECT_EQ(text.find(foreign), std::string::npos) << row.typeId << ": " << text;
    }
  }
}

TEST(VisionNodeDescriptors, SecondRegistrationIsRefused) {
  testing::NodeTestEnv env;
  // This first registration must succeed, otherwise a false from the calls below could not be put
  // down to the type ids being taken already.
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  using Register = bool (*)(runtime::NodeRegistry&, const core::BuiltinTypes&);
  // Each node's function is called by itself, so one that accepts a repeat is not hidden behind
  // the refusal of another. The functions are converted to one pointer type, which also fixes
  // their signature at compile time.
  for (Register r : {Register{detail::registerPersonMaskNode}, Register{detail::registerSubjectMaskNode},
                     Register{detail::registerFacesNode}, Register{detail::registerSaliencyNode},
                     Register{detail::registerSmartCropNode}, Register{detail::registerHorizonNode},
                     Register{detail::registerDocumentCornersNode}, Register{detail::registerClassifyNode},
                     Register{detail::registerAnimalsNode}, Register{detail::registerOcrNode},
                     Register{detail::registerBarcodeNode}, Register{detail::registerBodyPoseNode},
                     Register{detail::registerHandPoseNode}, Register{detail::registerGestureNode},
                     Register{detail::registerOpticalFlowNode}, Register{detail::registerRegistrationNode},
                     Register{detail::registerSimilarityNode}, Register{detail::registerAestheticsNode},
                     Register{detail::registerFaceQualityNode}, Register{detail::registerContoursNode}}) {
    EXPECT_FALSE(r(env.nodes, env.builtin));
  }
  // After all the refused calls the entry from the first registration must still be found under
  // its id. One node is looked up as a sample.
  EXPECT_EQ(env.nodes.find("velto.ai.faces")->displayName, "Gesichter");
}

}  // namespace
}  // namespace velto::nodes
