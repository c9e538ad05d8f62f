// The panel JSON, the parameter document, the pipette and the node status of
// loaded patches.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capi/panel_model.h"
#include "capi/param_values.h"
#include "capi/patch.h"
#include "capi/velto.h"
#include "tests/capi/capi_panel_support.h"
#include "tests/capi/capi_test_nodes.h"

namespace velto::capi {
namespace {

using nlohmann::json;
using testing::link;
using testing::loadPanelPatch;
using testing::node;
using testing::takeText;

// Splices the ui value in as the last key of the document. This relies on the document ending
// exactly with its closing brace, since one character is removed and added again after the ui. An
// empty ui returns the document with no "ui" key at all, which is not the same as an empty object.
std::string patchWithUi(std::string const& nodes, std::string const& ui, std::string const& connections = "") {
  std::string doc = testing::patchDocument(nodes, connections);
  if (ui.empty()) return doc;
  doc.pop_back();  // the closing brace
  return doc + R"(,"ui":)" + ui + "}";
}

// A null result would become the text "<null>", which is not JSON, so the parse throws and the
// test fails there rather than on a later lookup.
json uiJson(velto_patch* patch, char const* lang = nullptr) {
  std::string const text = takeText(velto_patch_ui_json(patch, lang, nullptr));
  return json::parse(text);
}

json paramsJson(velto_patch* patch) { return json::parse(takeText(velto_patch_params_json(patch, nullptr))); }

TEST(PanelJsonTest, APatchWithoutUiGetsTheEmptyDefaultPanel) {
  auto patch = loadPanelPatch(patchWithUi(node(1, "test.capi.params"), ""));
  size_t length = 0;
  std::string const text = takeText(velto_patch_ui_json(patch.get(), "de", &length));
  // Comparing the text and not the parsed JSON also pins the key order, the missing whitespace and
  // the number forms. The length must equal the byte count without the terminating zero.
  EXPECT_EQ(text,
            R"({"controls":[],"outputs":{"exports":[],"masks":[]},"patchName":"","ui":{"assets":{},"elements":[],)"
            R"("layout":{"align":"stretch","direction":"vertical","gap":"md","justify":"start","mode":"stack",)"
            R"("padding":"lg","wrap":false},"minWidth":240,"style":{"template":"orbisalDark"},"stylePresets":[],)"
            R"("version":3}})");
  EXPECT_EQ(length, text.size());
  EXPECT_EQ(takeText(velto_patch_params_json(patch.get(), nullptr)), R"({"values":[]})");
  // Without a patch both calls return null, even when a length pointer is given.
  EXPECT_EQ(velto_patch_ui_json(nullptr, "de", &length), nullptr);
  EXPECT_EQ(velto_patch_params_json(nullptr, &length), nullptr);
}

// The controls follow the order of the elements, with companions placed directly after the control
// that brings them in. Seven elements give eight controls here: the heading gives none, the six
// control elements give one each, and "inWhite" and "big" are added as companions of "inBlack" and
// "count".
TEST(PanelJsonTest, AStoredLayoutIsKeptAndUnknownKeysAreOrphaned) {
  std::string const ui = R"({"version":3,"elements":[{"id":1,"type":"heading","text":"Kopf"},
      {"id":2,"type":"control","nodeId":"5","param":"unit"},
      {"id":3,"type":"control","nodeId":"5","param":"nope"},
      {"id":4,"type":"control","nodeId":"9","param":"inBlack"},
      {"id":5,"type":"control","nodeId":"5","param":"count"},
      {"id":6,"type":"control","nodeId":"5","param":"mode"},
      {"id":7,"type":"control","nodeId":"77","param":"unit"}]})";
  auto patch = loadPanelPatch(patchWithUi(node(5, "test.capi.params") + "," + node(9, "velto.filter.levels"), ui));
  // Ids in the document are file ids; the loaded graph has its own, so expectations look them up
  // instead of assuming that 5 stays 5.
  std::uint64_t const p = patch->fileNodeIds.at(5);
  std::uint64_t const levels = patch->fileNodeIds.at(9);
  json const panel = uiJson(patch.get());
  json const& controls = panel["controls"];
  ASSERT_EQ(controls.size(), 8u) << controls.dump();
  // The float has a null step, unlike the int further down, whose step is 1. Both sides are parsed
  // JSON, so key order plays no part here.
  EXPECT_EQ(controls[0], json::parse(R"({"default":0.5,"displayName":"Anteil","displayNameDe":"Anteil",)"
                                     R"("displayNameEn":"Anteil","enumLabels":[],"max":1.0,"min":0.0,"nodeId":)" +
                                     std::to_string(p) +
                                     R"(,"orphaned":false,"param":"unit","step":null,"type":"float","unit":"%",)"
                                     R"("value":0.5})"));
  // A known node with an unknown parameter is orphaned but still gets its graph id. The entry
  // carries just these three keys, with no value or label.
  EXPECT_EQ(controls[1], json({{"nodeId", p}, {"param", "nope"}, {"orphaned", true}}));
  EXPECT_EQ(controls[2]["param"], "inBlack");
  EXPECT_EQ(controls[2]["nodeId"], levels);
  EXPECT_EQ(controls[2]["companionParams"], json::array({"inWhite"}));
  EXPECT_EQ(controls[2]["rangeCompanion"], "inWhite");
  EXPECT_EQ(controls[3]["param"], "inWhite");
  // An int with hint "range" carries its follower as well; ints step by 1.
  EXPECT_EQ(controls[4]["param"], "count");
  EXPECT_EQ(controls[4]["step"], 1);
  EXPECT_EQ(controls[4]["min"], -5);
  EXPECT_EQ(controls[4]["companionParams"], json::array({"big"}));
  EXPECT_EQ(controls[4]["rangeCompanion"], "big");
  EXPECT_EQ(controls[5]["param"], "big");
  // A parameter without bounds reports null instead of the limits of its number type.
  EXPECT_EQ(controls[5]["min"], nullptr);
  EXPECT_EQ(controls[6]["param"], "mode");
  EXPECT_EQ(controls[6]["enumLabels"], json::array({"Aus", "Weich", "Hart"}));
  EXPECT_EQ(controls[6]["enumLabelsDe"], json::array({"Aus", "Weich", "Hart"}));
  EXPECT_TRUE(controls[6].contains("enumLabelsEn"));
  // The label lists per language belong to the enum entry; the float only has its empty
  // "enumLabels".
  EXPECT_FALSE(controls[0].contains("enumLabelsDe"));
  // Node 77 is not in the document, so there is no graph id to translate to and the number from
  // the file is kept.
  EXPECT_EQ(controls[7], json({{"nodeId", 77}, {"param", "unit"}, {"orphaned", true}}));
  // The layout is written back with graph ids.
  EXPECT_EQ(panel["ui"]["elements"].size(), 7u);
  // Elements hold the node id as a string, while the entries in "controls" hold it as a number.
  EXPECT_EQ(panel["ui"]["elements"][1]["nodeId"], std::to_string(p));
  EXPECT_EQ(panel["patchName"], "");
  // Orphaned controls are left out of the values.
  json const values = paramsJson(patch.get())["values"];
  std::vector<std::string> keys;
  for (json const& v : values) keys.push_back(v["param"].get<std::string>());
  // Two of the eight controls are orphaned, "nope" and the one on node 77, which leaves six values
  // in the same order as the controls.
  EXPECT_EQ(keys, (std::vector<std::string>{"unit", "inBlack", "inWhite", "count", "big", "mode"}));
}

// Of the eight entries only the first two produce elements. The id " 9x" is read as 9 despite the
// leading space and trailing letter. The others, among them an unknown node, "abc", an unknown
// parameter, a numeric parameter name and a bare 3, disappear instead of becoming orphans or
// failing the load.
TEST(PanelJsonTest, OlderControlListsAreLaidOutAutomatically) {
  std::string const controls = R"("controls":[{"nodeId":"5","param":"unit","label":"A"},
      {"nodeId":" 9x","param":"inBlack","group":"G","label":4},
      {"nodeId":"77","param":"unit"},{"nodeId":5,"param":"unit"},{"nodeId":"abc","param":"unit"},
      {"nodeId":"5","param":"nope"},{"nodeId":"5","param":7},3])";
  std::string const nodes = node(5, "test.capi.params") + "," + node(9, "velto.filter.levels");
  // A version of 1, no version, the string "3" and null all lead to the same automatic layout.
  // Only the type differs between the string "3" and the number 3 used by stored layouts, so the
  // version must not be converted from text.
  for (std::string const& ui : {"{\"version\":1," + controls + "}", "{" + controls + "}",
                                "{\"version\":\"3\"," + controls + "}", "{\"version\":null," + controls + "}"}) {
    SCOPED_TRACE(ui);
    auto patch = loadPanelPatch(patchWithUi(nodes, ui));
    std::uint64_t const p = patch->fileNodeIds.at(5);
    std::uint64_t const levels = patch->fileNodeIds.at(9);
    json const panel = uiJson(patch.get());
    json const& elements = panel["ui"]["elements"];
    // Two controls need three elements, because the group "G" becomes a container of its own,
    // placed before its member.
    ASSERT_EQ(elements.size(), 3u) << elements.dump();
    EXPECT_EQ(elements[0]["nodeId"], std::to_string(p));
    EXPECT_EQ(elements[0]["label"], "A");
    EXPECT_EQ(elements[1]["type"], "container");
    EXPECT_EQ(elements[1]["title"], "G");
    EXPECT_EQ(elements[2]["nodeId"], std::to_string(levels));
    // The container is the second element and has id 2, which its member names as parent. The
    // label 4 is not a string, so it is left out rather than turned into text.
    EXPECT_EQ(elements[2]["parent"], 2);
    EXPECT_FALSE(elements[2].contains("label"));
    ASSERT_EQ(panel["controls"].size(), 3u);
    // The companion "inWhite" appears among the controls although no element was laid out for it.
    EXPECT_EQ(panel["controls"][2]["param"], "inWhite");
  }
}

TEST(PanelJsonTest, LanguageChoosesTheLabels) {
  auto patch = loadPanelPatch(patchWithUi(
      node(9, "velto.filter.levels"), R"({"controls":[{"nodeId":"9","param":"inBlack"}]})"));
  struct Case {
    char const* lang;
    char const* displayName;
  };
  // Only the exact text "en" selects English. Null, "EN" and "en-US" all give German, so the match
  // is case-sensitive and regions are not stripped. The two language-specific names stay the same
  // whichever language is asked for.
  for (Case const& c : {Case{"en", "Input Black"}, Case{nullptr, "Eingang Schwarz"}, Case{"de", "Eingang Schwarz"},
                        Case{"EN", "Eingang Schwarz"}, Case{"en-US", "Eingang Schwarz"}}) {
    json const entry = uiJson(patch.get(), c.lang)["controls"][0];
    EXPECT_EQ(entry["displayName"], c.displayName) << (c.lang != nullptr ? c.lang : "null");
    EXPECT_EQ(entry["displayNameDe"], "Eingang Schwarz");
    EXPECT_EQ(entry["displayNameEn"], "Input Black");
  }
}

// The ranges are stored in reverse on purpose: the knob has min 5 and max 0, the pad has minX 2
// and maxX -1. The panel must show them in ascending order, as 0 to 5 and -1 to 2, while the y
// axis, whose bounds are not set, shows 0 to 1.
TEST(PanelJsonTest, ControlNodesShowTheirRanges) {
  std::string const nodes = node(1, "velto.control.knob", R"("min":{"t":"float","v":5},"max":{"t":"float","v":0})") + "," +
                            node(2, "velto.control.xypad", R"("minX":{"t":"float","v":2},"maxX":{"t":"float","v":-1},"x":{"t":"float","v":0.25},)"
                                                  R"("y":{"t":"float","v":0.75})");
  std::string const ui = R"({"version":3,"elements":[{"id":1,"type":"control","nodeId":"1","param":"value"},
      {"id":2,"type":"control","nodeId":"2","param":"x","widget":"xypad"},
      {"id":3,"type":"control","nodeId":"2","param":"y","widget":"xypad"}]})";
  auto patch = loadPanelPatch(patchWithUi(nodes, ui));
  json const controls = uiJson(patch.get())["controls"];
  // The knob gives one control, and each of the two pad elements gives its own axis plus the
  // partner axis: 1 + 2 + 2 = 5.
  ASSERT_EQ(controls.size(), 5u) << controls.dump();
  EXPECT_EQ(controls[0]["min"], 0.0);
  EXPECT_EQ(controls[0]["max"], 5.0);
  std::vector<std::string> keys;
  for (json const& c : controls) keys.push_back(c["param"].get<std::string>());
  // The element's own parameter comes first and its partner second, so the element for y yields y,
  // then x.
  EXPECT_EQ(keys, (std::vector<std::string>{"value", "x", "y", "y", "x"}));
  EXPECT_EQ(controls[1]["outMin"], -1.0);
  EXPECT_EQ(controls[1]["outMax"], 2.0);
  EXPECT_EQ(controls[2]["outMin"], 0.0);
  EXPECT_EQ(controls[2]["outMax"], 1.0);
  // The values repeat both axes instead of merging duplicates, so this list can be matched entry
  // by entry with the controls.
  EXPECT_EQ(compactJson(paramsJson(patch.get())),
            R"({"values":[{"nodeId":1,"param":"value","value":0.0},{"nodeId":2,"param":"x","value":0.25},)"
            R"({"nodeId":2,"param":"y","value":0.75},{"nodeId":2,"param":"y","value":0.75},)"
            R"({"nodeId":2,"param":"x","value":0.25}]})");
}

// The widget "xypad" on "unit" asks for a partner "x", which this node doesn't have. It is still
// listed, with value 0.0, whereas the element's own unknown parameter "nope" is dropped. With
// "big" following "count", four elements therefore give five values.
TEST(PanelJsonTest, ValuesListPartnersAndCompanionsEvenWhenMissing) {
  std::string const ui = R"({"version":3,"elements":[{"id":1,"type":"control","nodeId":"1","param":"unit"},
      {"id":2,"type":"control","nodeId":"1","param":"nope"},
      {"id":3,"type":"control","nodeId":"1","param":"unit","widget":"xypad"},
      {"id":4,"type":"control","nodeId":"1","param":"count"}]})";
  auto patch = loadPanelPatch(patchWithUi(node(1, "test.capi.params"), ui));
  // The expected text below spells out node id 1, so the file id and the graph id must agree
  // first.
  ASSERT_EQ(patch->fileNodeIds.at(1), 1u);
  size_t length = 0;
  std::string const text = takeText(velto_patch_params_json(patch.get(), &length));
  EXPECT_EQ(text, R"({"values":[{"nodeId":1,"param":"unit","value":0.5},{"nodeId":1,"param":"unit","value":0.5},)"
                  R"({"nodeId":1,"param":"x","value":0.0},{"nodeId":1,"param":"count","value":0},)"
                  R"({"nodeId":1,"param":"big","value":0}]})");
  EXPECT_EQ(length, text.size());
}

// The sRGB value 0.5 is about 0.214041 in linear light. "tint" is stored linear and must be shown
// as 0.5, while "paint" is already stored as sRGB and must pass through unchanged.
TEST(PanelJsonTest, LinearColoursShowDisplayValuesAlsoInPresetsAndConnections) {
  std::string const nodes = node(1, "test.capi.params", R"("tint":{"t":"color","v":[0.214041,0.214041,0.214041,1]})") + "," +
                            node(2, "velto.value.color", R"("color":{"t":"color","v":[0.5,0.5,0.5,1]})") + "," +
                            node(3, "velto.gen.random");
  std::string const ui = R"({"version":3,"elements":[{"id":1,"type":"control","nodeId":"1","param":"tint"},
      {"id":2,"type":"control","nodeId":"1","param":"paint"},{"id":3,"type":"control","nodeId":"1","param":"unit"}],
      "presets":[{"id":"p","values":[
        {"nodeId":"1","param":"tint","value":[0.214041,0.214041,0.214041,0.5]},
        {"nodeId":1,"param":"paint","value":[0.214041,0.214041,0.214041,1]},
        {"nodeId":"1","param":"tint","value":{"r":0.214041,"g":0.214041,"b":0.214041}},
        {"nodeId":"1","param":"tint","value":[0.214041,"x",0.214041]},
        {"nodeId":"9","param":"tint","value":[0.214041,0.214041,0.214041]},
        {"nodeId":"1","param":"tint"}]}]})";
  // The last arguments 6 and 7 are the positions of "tint" and "paint" in the parameter list,
  // counted from zero. Reordering the test node's parameters would make these links reach other
  // ones.
  auto patch = loadPanelPatch(patchWithUi(nodes, ui, link(2, 0, 1, 6) + "," + link(3, 1, 1, 7)));
  ASSERT_EQ(patch->fileNodeIds.at(1), 1u);
  json const panel = uiJson(patch.get());
  json const& tint = panel["controls"][0];
  EXPECT_EQ(tint["colorEncoding"], "linear");
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(tint["value"][i].get<double>(), 0.5, 1e-5);
  // Alpha is not a light value, so the conversion leaves it alone.
  EXPECT_EQ(tint["value"][3], 1.0);
  EXPECT_EQ(tint["connected"], true);
  ASSERT_TRUE(tint.contains("incomingValue"));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(tint["incomingValue"][i].get<double>(), 0.5, 1e-5);
  json const& paint = panel["controls"][1];
  EXPECT_EQ(paint["colorEncoding"], "srgb");
  EXPECT_EQ(paint["connected"], true);
  // A connection does not always bring an incoming value: "paint", fed by the random node, is
  // marked connected but has no such key. An unconnected parameter has no "connected" key either,
  // rather than false.
  EXPECT_FALSE(paint.contains("incomingValue"));
  EXPECT_FALSE(panel["controls"][2].contains("connected"));

  // The six preset values show when conversion applies. Arrays and r/g/b objects for "tint" are
  // converted and keep their shape and alpha. "paint" stays as stored. One non-number such as "x"
  // leaves the whole array untouched, an unknown node 9 leaves its value alone, and an entry
  // without a value doesn't gain one.
  json const& values = panel["ui"]["presets"][0]["values"];
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(values[0]["value"][i].get<double>(), 0.5, 1e-5);
  EXPECT_EQ(values[0]["value"][3], 0.5);
  EXPECT_EQ(values[1]["value"][0], 0.214041);
  for (char const* c : {"r", "g", "b"}) EXPECT_NEAR(values[2]["value"][c].get<double>(), 0.5, 1e-5);
  EXPECT_EQ(values[3]["value"][0], 0.214041);
  EXPECT_EQ(values[4]["value"][0], 0.214041);
  EXPECT_FALSE(values[5].contains("value"));
}

TEST(PanelJsonTest, APerspectiveQuadCarriesItsSevenCorners) {
  auto patch = loadPanelPatch(patchWithUi(
      node(1, "velto.transform.perspective"), R"({"controls":[{"nodeId":"1","param":"x1"}]})"));
  json const controls = uiJson(patch.get())["controls"];
  // A single control on "x1" expands to eight, itself and the seven other coordinates, in
  // parameter order.
  ASSERT_EQ(controls.size(), 8u);
  EXPECT_EQ(controls[0]["companionParams"], json::array({"y1", "x2", "y2", "x3", "y3", "x4", "y4"}));
  EXPECT_EQ(controls[7]["param"], "y4");
}

// Checks the choice of companions on bare parameter lists, without a patch or context. A key that
// is not in the list gives no companions.
TEST(CompanionParamsTest, CompanionsFollowHintsQuadsAndAxes) {
  using runtime::ParamKind;
  auto p = [](std::string key, ParamKind kind = ParamKind::Float, std::string hint = "") {
    return runtime::ParamSpec{.key = std::move(key), .kind = kind, .uiHint = std::move(hint)};
  };
  using Keys = std::vector<std::string>;
  struct Case {
    std::vector<runtime::ParamSpec> params;
    std::string key;
    Keys companions;
  };
  std::vector<runtime::ParamSpec> quad;
  for (char const* k : {"x1", "y1", "x2", "y2", "x3", "y3", "x4", "y4"}) quad.push_back(p(k));
  std::vector<runtime::ParamSpec> broken = quad;
  // Swapping "x2" and "y2" breaks the required order of the quad, so "x1" loses all its companions
  // even though all eight names are still there.
  std::swap(broken[2], broken[3]);
  std::vector<runtime::ParamSpec> hinted = broken;
  // With the quad broken, the "xy" hint takes just the next parameter, so the result is "y1"
  // alone.
  hinted[0].uiHint = "xy";
  // "range" takes one follower for floats and ints, "colorwheel3" two and "rangesoft" three, the
  // last only for floats and also with a suffix such as ":0.1". Too few followers give none at
  // all, and the hint still rules out the axis names: "x" with "rangesoft" doesn't fall back to
  // "y". Without a hint, a float pairs by name as x/y or as a suffix X/Y with the same stem, but
  // not as plain X/Y.
  std::vector<Case> const cases = {
      {{p("lo", ParamKind::Float, "range"), p("hi")}, "lo", {"hi"}},
      {{p("lo", ParamKind::Float, "range")}, "lo", {}},
      {{p("lo", ParamKind::Int, "range"), p("hi")}, "lo", {"hi"}},
      {{p("lo", ParamKind::Int, "rangesoft"), p("a"), p("b"), p("c")}, "lo", {}},
      {{p("lo", ParamKind::Float, "rangesoft:0.1"), p("a"), p("b"), p("c")}, "lo", {"a", "b", "c"}},
      {{p("lo", ParamKind::Float, "rangesoft"), p("a"), p("b")}, "lo", {}},
      {{p("x", ParamKind::Float, "rangesoft"), p("y")}, "x", {}},
      {{p("w", ParamKind::Float, "colorwheel3"), p("a"), p("b")}, "w", {"a", "b"}},
      {quad, "x1", {"y1", "x2", "y2", "x3", "y3", "x4", "y4"}},
      {broken, "x1", {}},
      {hinted, "x1", {"y1"}},
      {{p("offsetX"), p("offsetY")}, "offsetX", {"offsetY"}},
      {{p("offsetX"), p("offsetZ")}, "offsetX", {}},
      {{p("offsetX", ParamKind::Float, "xy"), p("offsetZ")}, "offsetX", {"offsetZ"}},
      {{p("x"), p("y")}, "x", {"y"}},
      {{p("X"), p("Y")}, "X", {}},
      {{p("a"), p("b")}, "missing", {}},
      {{p("x", ParamKind::Int), p("y")}, "x", {}},
  };
  for (Case const& c : cases) EXPECT_EQ(companionParams(c.params, c.key), c.companions) << c.key;
  EXPECT_EQ(paramKeyAt(quad, 7), "y4");
  // One past the last of the eight keys gives an empty key instead of reading out of range.
  EXPECT_EQ(paramKeyAt(quad, 8), "");
}

TEST(PipetteJsonTest, NodesAnswerForTheirParameters) {
  auto patch = loadPanelPatch(patchWithUi(node(1, "test.capi.params") + "," + node(2, "velto.filter.maskbuilder") +
                                              "," + node(3, "velto.color.slgrid"),
                                          ""));
  std::uint64_t const plain = patch->fileNodeIds.at(1);
  std::uint64_t const mask = patch->fileNodeIds.at(2);
  std::uint64_t const grid = patch->fileNodeIds.at(3);
  // The marker 4242 shows that calls returning null, whether for an unknown node or a null
  // argument, leave the length unwritten.
  size_t length = 4242;
  EXPECT_EQ(velto_patch_pipette_json(patch.get(), 999, "tint", &length, 1, 0, 0), nullptr);
  EXPECT_EQ(velto_patch_node_status_json(patch.get(), 999, &length), nullptr);
  EXPECT_EQ(velto_patch_pipette_json(nullptr, plain, "tint", &length, 1, 0, 0), nullptr);
  EXPECT_EQ(velto_patch_pipette_json(patch.get(), plain, nullptr, &length, 1, 0, 0), nullptr);
  EXPECT_EQ(velto_patch_node_status_json(nullptr, plain, &length), nullptr);
  EXPECT_EQ(length, 4242u);

  std::string const status = takeText(velto_patch_node_status_json(patch.get(), plain, &length));
  // A node with nothing to report answers with an empty object, which keeps it apart from the null
  // of an unknown node.
  EXPECT_EQ(status, "{}");
  EXPECT_EQ(length, 2u);
  json const gridStatus = json::parse(takeText(velto_patch_node_status_json(patch.get(), grid, nullptr)));
  EXPECT_EQ(gridStatus["foldReduced"], false);
  EXPECT_TRUE(gridStatus.contains("minScale"));
  EXPECT_TRUE(gridStatus.contains("reducedNodes"));

  // A parameter without a pipette, or one that doesn't exist, is not an error: the call returns an
  // object with "supported" false. Null is kept for a missing patch, node or name.
  EXPECT_EQ(json::parse(takeText(velto_patch_pipette_json(patch.get(), plain, "unit", nullptr, 1, 0, 0)))["supported"],
            false);
  EXPECT_EQ(json::parse(takeText(velto_patch_pipette_json(patch.get(), mask, "nope", nullptr, 1, 0, 0)))["supported"],
            false);
  json const picked = json::parse(takeText(velto_patch_pipette_json(patch.get(), mask, "q1Min", nullptr, 1, 0, 0)));
  EXPECT_EQ(picked["supported"], true);
  EXPECT_TRUE(picked.contains("updates"));
  // The panel shows which axis a pipette control works on.
  std::string const ui = R"({"version":3,"elements":[{"id":1,"type":"control","nodeId":"2","param":"q1Min"}]})";
  // The first patch has no ui and so no controls, which is why a second one with a control on
  // "q1Min" is loaded.
  auto withUi = loadPanelPatch(patchWithUi(node(1, "test.capi.params") + "," + node(2, "velto.filter.maskbuilder"), ui));
  EXPECT_TRUE(uiJson(withUi.get())["controls"][0].contains("pipette"));
}

}  // namespace
}  // namespace velto::capi
