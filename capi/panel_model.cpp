/*
 * Turns a patch's stored "ui" block and its node graph into the JSON a panel draws.
 * buildPanelModel yields the elements, either from the block's own layout or by arranging the
 * older control list, and controlEntryJson describes one control from its parameter's descriptor
 * and current value. The two exported functions walk the same model: one writes the full document,
 * the other just the values, and both add partner parameters by the same rules. Parameters are
 * grouped by their position in the descriptor's list, so the order of that list matters here.
 */
#include "capi/panel_model.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "capi/error_record.h"
#include "capi/param_values.h"
#include "capi/patch.h"
#include "catalog/option_labels.h"
#include "core/color/srgb_transfer.h"
#include "nodes/grading/pipette.h"
#include "nodes/io/export_recipes.h"

namespace velto::capi {
namespace {

using nlohmann::json;
using runtime::ParamKind;
using runtime::ParamSpec;

// Starts from array() so an empty list is written as [] and not as null.
json stringListJson(std::vector<std::string> const& texts) {
  json list = json::array();
  for (std::string const& text : texts) list.push_back(text);
  return list;
}

// The member `key` of a stored object as text; empty when missing or of
// another type.
std::string textMember(json const& object, char const* key) {
  auto const found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The stored "ui" block; an empty object when there is none or it is no JSON
// object.
json storedBlock(velto_patch const& patch) {
  if (patch.uiText.empty()) return json::object();
  // With exceptions switched off, broken text gives a discarded value, which is no object and so
  // falls to the empty block.
  json parsed = json::parse(patch.uiText, nullptr, false);
  return parsed.is_object() ? std::move(parsed) : json::object();
}

// Whether the block is a layout of its own: a numeric "version" above 1. A
// "version" of another type counts as absent.
bool hasOwnLayout(json const& block) {
  auto const found = block.find("version");
  // Version 1 and a block without a version both take the older path.
  return found != block.end() && found->is_number() && saturatedInt32(*found) > 1;
}

// Reads the older "controls" list, whose node ids are decimal text in the document's numbering,
// and maps each to a graph node and key through resolveControlTarget. An entry that fails at any
// step is dropped without an error, whereas a block with its own layout keeps such controls and
// marks them orphaned.
std::vector<ControlSpec> olderControls(velto_patch const& patch, json const& block) {
  std::vector<ControlSpec> specs;
  auto const controls = block.find("controls");
  if (controls == block.end() || !controls->is_array()) return specs;
  for (json const& entry : *controls) {
    if (!entry.is_object()) continue;
    auto const nodeText = entry.find("nodeId");
    if (nodeText == entry.end() || !nodeText->is_string()) continue;
    std::optional<std::uint64_t> const documentId = readUnsignedDecimal(nodeText->get<std::string>());
    if (!documentId) continue;
    auto const target = resolveControlTarget(patch, *documentId, textMember(entry, "param"));
    if (!target) continue;
    runtime::NodeDescriptor const* descriptor = patch.graph->nodeDescriptor(target->first);
    // Looked up with the resolved key, not the stored one, because the target can differ from the
    // entry in both node and key.
    ParamSpec const* spec = descriptor != nullptr ? findParamSpec(descriptor->params, target->second) : nullptr;
    if (spec == nullptr) continue;
    specs.push_back(ControlSpec{target->first, target->second, textMember(entry, "label"), textMember(entry, "group"),
                                kindName(spec->kind), descriptor->typeId});
  }
  return specs;
}

std::optional<double> doubleParam(nodes::detail::ParamGetter const& params, std::string const& key) {
  return nodes::detail::fetchParam<double>(params, key);
}

// Knobs and sliders show their own range on "value"; an XY pad gives each
// axis its output range.
void controlNodeRange(std::string const& typeId, std::string const& key, nodes::detail::ParamGetter const& params,
                      json& entry) {
  // Replaces the descriptor's limits with the node's current "min" and "max", so it must run after
  // those members are set. Reversed ends are sorted: min 10 and max 2 show as 2 to 10. If either
  // is missing, the descriptor's limits stay.
  if ((typeId == "velto.control.knob" || typeId == "velto.control.slider") && key == "value") {
    std::optional<double> const low = doubleParam(params, "min");
    std::optional<double> const high = doubleParam(params, "max");
    if (low && high) {
      entry["min"] = std::min(*low, *high);
      entry["max"] = std::max(*low, *high);
    }
  } else if (typeId == "velto.control.xypad" && (key == "x" || key == "y")) {
    // The axis output range goes into members of its own, leaving the "min" and "max" of the axis
    // as they are.
    std::optional<double> const low = doubleParam(params, key == "x" ? "minX" : "minY");
    std::optional<double> const high = doubleParam(params, key == "x" ? "maxX" : "maxY");
    if (low && high) {
      entry["outMin"] = std::min(*low, *high);
      entry["outMax"] = std::max(*low, *high);
    }
  }
}

// "connected" and, for a colour fed by a colour parameter of the source node
// named like the source's output port, the incoming colour display-encoded.
void connectionState(engine::Graph const& graph, std::uint64_t nodeId, runtime::NodeDescriptor const& descriptor,
                     std::size_t paramIndex, json& entry) {
  // Parameters are numbered as ports after the regular inputs: with 2 inputs, parameter 3 is port
  // 5.
  std::size_t const port = descriptor.inputs.size() + paramIndex;
  for (engine::Connection const& c : graph.connections()) {
    if (c.dstNode != nodeId || c.dstPort != port) continue;
    // Written only when a connection is found, so an unconnected control has no "connected" member
    // at all. The first match ends the search on every path below.
    entry["connected"] = true;
    if (descriptor.params[paramIndex].kind != ParamKind::Color) return;
    runtime::NodeDescriptor const* source = graph.nodeDescriptor(c.srcNode);
    if (source == nullptr || c.srcPort >= source->outputs.size()) return;
    // The value is read from a parameter of the source, not from a computed output, so it exists
    // only where the output port shares its name with a colour parameter. In other cases the
    // control is just marked connected.
    std::string const& portName = source->outputs[c.srcPort].name;
    ParamSpec const* sourceSpec = findParamSpec(source->params, portName);
    if (sourceSpec == nullptr || sourceSpec->kind != ParamKind::Color) return;
    std::optional<runtime::ParamValue> const value = graph.param(c.srcNode, portName);
    core::Color const* color = value ? std::get_if<core::Color>(&*value) : nullptr;
    if (color == nullptr) return;
    // The source's flag tells how its colour is stored. Once colorToLinear has evened that out,
    // the value is linear, so false is passed to have it display-encoded.
    entry["incomingValue"] = paramValueToJson(false, colorToLinear(sourceSpec->srgbColor, *color));
    return;
  }
}

// The panel shows preset colours display-encoded, as it gets control values.
void encodePresetColors(engine::Graph const& graph, json& presets) {
  if (!presets.is_array()) return;
  for (json& preset : presets) {
    if (!preset.is_object()) continue;
    auto const values = preset.find("values");
    if (values == preset.end() || !values->is_array()) continue;
    for (json& entry : *values) {
      // Presence is checked first because operator[] on a mutable object would add the missing
      // member as null.
      if (!entry.is_object() || !entry.contains("nodeId") || !entry.contains("param") || !entry.contains("value")) {
        continue;
      }
      json& value = entry["value"];
      // size() counts elements of an array and members of an object, so this drops too small
      // values of both forms.
      if (!(value.is_array() || value.is_object()) || value.size() < 3) continue;
      json const& nodeField = entry["nodeId"];
      // The id may be decimal text or an unsigned number; a negative or fractional one leaves it
      // empty and the entry is skipped.
      std::optional<std::uint64_t> nodeId;
      if (nodeField.is_string()) nodeId = readUnsignedDecimal(nodeField.get<std::string>());
      if (nodeField.is_number_unsigned()) nodeId = nodeField.get<std::uint64_t>();
      if (!nodeId || !entry["param"].is_string()) continue;
      runtime::NodeDescriptor const* descriptor = graph.nodeDescriptor(*nodeId);
      if (descriptor == nullptr) continue;
      ParamSpec const* spec = findParamSpec(descriptor->params, entry["param"].get<std::string>());
      // A colour already stored as sRGB is left alone, as it would otherwise be encoded twice.
      if (spec == nullptr || spec->kind != ParamKind::Color || spec->srgbColor) continue;
      auto encode = [](json& channel) {
        channel = nodes::detail::encodeSrgbMirrored(saturatedFloat(channel.get<double>()));
      };
      if (value.is_array()) {
        // All three channels are checked before the first is changed, so a colour is never half
        // converted. A fourth element, if there is one, stays untouched.
        if (value[0].is_number() && value[1].is_number() && value[2].is_number()) {
          for (std::size_t i = 0; i < 3; ++i) encode(value[i]);
        }
      } else if (value.contains("r") && value.contains("g") && value.contains("b") && value["r"].is_number() &&
                 value["g"].is_number() && value["b"].is_number()) {
        // Object-form colours are converted member by member like arrays.
        for (char const* channel : {"r", "g", "b"}) encode(value[channel]);
      }
    }
  }
}

}  // namespace

// These names are written to the "type" member of a control entry. Without a default branch the
// compiler can warn when a kind is added; the return after the switch covers values outside the
// enumeration.
std::string kindName(ParamKind kind) {
  switch (kind) {
    case ParamKind::Float: return "float";
    case ParamKind::Int: return "int";
    case ParamKind::Bool: return "bool";
    case ParamKind::Color: return "color";
    case ParamKind::Enum: return "enum";
    case ParamKind::File: return "file";
    case ParamKind::Curve: return "curve";
    case ParamKind::String: return "string";
  }
  return "unknown";
}

std::string paramKeyAt(std::vector<ParamSpec> const& params, std::size_t index) {
  return index < params.size() ? params[index].key : std::string();
}

// Finds the parameters that are edited together with `key`, going by its UI hint, its name and its
// neighbours in the list. The result leaves out `key` itself and keeps list order. A group that
// would run past the end of the list gives no companions instead of a partial set. The tests run
// from specific to general, and the first that fits decides.
std::vector<std::string> companionParams(std::vector<ParamSpec> const& params, std::string const& key) {
  auto const found =
      std::find_if(params.begin(), params.end(), [&key](ParamSpec const& p) { return p.key == key; });
  if (found == params.end()) return {};
  std::size_t const i = static_cast<std::size_t>(found - params.begin());
  std::size_t const n = params.size();
  std::string const& hint = found->uiHint;
  // Collects the `count` keys right after the found parameter; callers check the bounds first,
  // since paramKeyAt would give empty keys past the end.
  auto keys = [&params, i](std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t k = 1; k <= count; ++k) out.push_back(paramKeyAt(params, i + k));
    return out;
  };
  // Outside Float only a "range" pair is known; the name and wheel rules below do not apply.
  if (found->kind != ParamKind::Float) return hint == "range" && i + 1 < n ? keys(1) : std::vector<std::string>{};
  // Takes the three following keys. In a list of 10, index 6 gives 7, 8 and 9, while index 7 gives
  // nothing.
  if (hint == "rangesoft" || hint.starts_with("rangesoft:")) return i + 3 < n ? keys(3) : std::vector<std::string>{};
  if (hint == "range") return i + 1 < n ? keys(1) : std::vector<std::string>{};
  if (hint == "colorwheel3") return i + 2 < n ? keys(2) : std::vector<std::string>{};
  // The corner rule needs all eight names in exactly this order, starting at x1. If one differs,
  // the search goes on to the rules below.
  if (key == "x1" && i + 7 < n) {
    static constexpr std::string_view kQuad[] = {"x1", "y1", "x2", "y2", "x3", "y3", "x4", "y4"};
    bool quad = true;
    for (std::size_t k = 0; k < 8; ++k) quad = quad && params[i + k].key == kQuad[k];
    if (quad) return keys(7);
  }
  // Pairs "x" with "y" and, for example, "centerX" with "centerY", but only if the partner comes
  // directly after. The rule goes from X to Y only, so asking for the Y key finds no partner here.
  if (key == "x" || (key.size() >= 2 && key.back() == 'X')) {
    std::string const partner = key == "x" ? "y" : key.substr(0, key.size() - 1) + "Y";
    if (i + 1 < n && params[i + 1].key == partner) return {partner};
  }
  // The "xy" hint accepts any following key, so it comes after the name rule.
  if (hint == "xy" && i + 1 < n) return keys(1);
  return {};
}

nodes::detail::ParamGetter nodeParamGetter(engine::Graph const& graph, std::uint64_t nodeId,
                                           runtime::NodeDescriptor const& descriptor) {
  return [&graph, nodeId, &descriptor](std::string const& key) -> std::optional<runtime::ParamValue> {
    // Keys the node does not declare are answered here and never reach the graph.
    if (findParamSpec(descriptor.params, key) == nullptr) return std::nullopt;
    return graph.param(nodeId, key);
  };
}

UiPanel buildPanelModel(velto_patch const& patch) {
  json const block = storedBlock(patch);
  // Without a layout of its own the block only supplies the control list, and layoutControls
  // arranges it.
  if (!hasOwnLayout(block)) return layoutControls(olderControls(patch, block));
  UiPanel panel = parseUiBlock(block);
  for (UiElement& e : panel.elements) {
    if (e.type != UiElementType::Control) continue;
    if (auto target = resolveControlTarget(patch, e.nodeId, e.param)) {
      e.nodeId = target->first;
      e.param = std::move(target->second);
    }
    runtime::NodeDescriptor const* descriptor = patch.graph->nodeDescriptor(e.nodeId);
    // Decided after the translation above, because descriptors are looked up by graph id. Any
    // earlier value of the flag is overwritten.
    e.orphaned = descriptor == nullptr || findParamSpec(descriptor->params, e.param) == nullptr;
  }
  return panel;
}

// An orphaned control yields just its node id, key and flag, so readers must test "orphaned"
// before using other members. For the rest, the descriptor gives the fixed facts and the graph the
// current value.
json controlEntryJson(velto_patch const& patch, UiElement const& element, catalog::Locale locale) {
  json entry = {{"nodeId", element.nodeId}, {"param", element.param}, {"orphaned", element.orphaned}};
  if (element.orphaned) return entry;
  engine::Graph const& graph = *patch.graph;
  runtime::NodeDescriptor const* descriptor = graph.nodeDescriptor(element.nodeId);
  ParamSpec const* spec = descriptor != nullptr ? findParamSpec(descriptor->params, element.param) : nullptr;
  // Reached when a copied element carries a key its node lacks, such as the second axis of an XY
  // pad: the copy's flag is still false, so the entry is corrected here.
  if (spec == nullptr) {
    entry["orphaned"] = true;
    return entry;
  }
  std::string const& typeId = descriptor->typeId;
  std::string const& key = spec->key;
  entry["type"] = kindName(spec->kind);
  // Names the parameter's own encoding, not that of "value", which is delivered display-encoded.
  if (spec->kind == ParamKind::Color) entry["colorEncoding"] = spec->srgbColor ? "srgb" : "linear";
  entry["displayName"] = catalog::paramLabel(locale, typeId, key, spec->label);
  entry["value"] = paramValueToJson(spec->srgbColor, graph.param(element.nodeId, key).value_or(runtime::ParamValue(0.0)));
  // A missing limit is written as null, so both members are present for every control that is not
  // orphaned.
  entry["min"] = spec->min ? paramValueToJson(true, *spec->min) : json(nullptr);
  entry["max"] = spec->max ? paramValueToJson(true, *spec->max) : json(nullptr);
  entry["step"] = spec->kind == ParamKind::Int ? json(1) : json(nullptr);
  entry["enumLabels"] = stringListJson(catalog::optionLabels(locale, typeId, key, spec->enumLabels));
  // The descriptor's own labels serve as the German texts; English comes from the catalog. Both
  // are sent along with the labels of the chosen locale.
  entry["displayNameDe"] = spec->label;
  entry["displayNameEn"] = catalog::paramLabel(catalog::Locale::English, typeId, key, spec->label);
  if (!spec->enumLabels.empty()) {
    entry["enumLabelsDe"] = stringListJson(spec->enumLabels);
    entry["enumLabelsEn"] =
        stringListJson(catalog::optionLabels(catalog::Locale::English, typeId, key, spec->enumLabels));
  }
  entry["default"] = paramValueToJson(spec->srgbColor, spec->defaultValue);
  if (!spec->unit.empty()) entry["unit"] = spec->unit;
  if (!spec->uiHint.empty()) entry["uiHint"] = spec->uiHint;

  std::vector<std::string> const companions = companionParams(descriptor->params, key);
  if (!companions.empty()) {
    entry["companionParams"] = stringListJson(companions);
    // Set only for the plain "range" hint, where the single companion is the other end of the
    // range.
    if (spec->uiHint == "range") entry["rangeCompanion"] = companions.front();
  }
  nodes::detail::ParamGetter const params = nodeParamGetter(graph, element.nodeId, *descriptor);
  // Empty text means the parameter has no pipette axis; it must not reach json::parse, which
  // throws on empty input.
  if (std::string const pipette = nodes::detail::pipetteAxisJson(*descriptor, key, params); !pipette.empty()) {
    entry["pipette"] = json::parse(pipette);
  }
  controlNodeRange(typeId, key, params, entry);
  // spec points into the descriptor's own parameter vector, so the pointer difference is its
  // index.
  connectionState(graph, element.nodeId, *descriptor, static_cast<std::size_t>(spec - descriptor->params.data()),
                  entry);
  return entry;
}

}  // namespace velto::capi

extern "C" {

VELTO_API char* velto_patch_ui_json(velto_patch* patch, const char* lang, size_t* out_len) {
  using namespace velto;
  using nlohmann::json;
  capi::PatchUse const use(patch);
  if (!use.admitted()) return nullptr;
  bool const english = lang != nullptr && std::string_view(lang) == "en";
  catalog::Locale const locale = english ? catalog::Locale::English : catalog::Locale::German;
  capi::UiPanel const panel = capi::buildPanelModel(*patch);

  json document = json::object();
  document["patchName"] = "";
  document["ui"] = capi::writeUiBlock(panel);
  // Converts the presets in the document just written, not in the patch. The contains test keeps
  // operator[] from adding an empty "presets" member.
  if (document["ui"].contains("presets")) capi::encodePresetColors(*patch->graph, document["ui"]["presets"]);

  json controls = json::array();
  for (capi::UiElement const& element : panel.elements) {
    if (element.type != capi::UiElementType::Control) continue;
    controls.push_back(capi::controlEntryJson(*patch, element, locale));
    // An orphaned control still gets its own entry, but without a valid parameter there are no
    // partners to look up.
    if (element.orphaned) continue;
    // The copy keeps node and widget; only the key is exchanged for each partner, whose entry
    // directly follows its control.
    capi::UiElement partner = element;
    // An XY pad picks its partner by name, so it works from either axis: a pad stored on "y" adds
    // "x", which companionParams would not find by name.
    if (element.widget == "xypad") {
      // From a string rather than a literal: gcc 12 warns falsely (-Wrestrict)
      // when a string is assigned one of two literals.
      partner.param = std::string(element.param == "x" ? "y" : "x");
      controls.push_back(capi::controlEntryJson(*patch, partner, locale));
    } else if (runtime::NodeDescriptor const* descriptor = patch->graph->nodeDescriptor(element.nodeId)) {
      for (std::string const& key : capi::companionParams(descriptor->params, element.param)) {
        partner.param = key;
        controls.push_back(capi::controlEntryJson(*patch, partner, locale));
      }
    }
  }
  document["controls"] = std::move(controls);
  // Parsed back so the outputs are nested as JSON and not as one quoted string.
  document["outputs"] =
      json::parse(nodes::detail::buildOutputsJson(*patch->graph, english ? "en" : "de", &patch->lastExportReads));
  return capi::mallocText(capi::compactJson(document), out_len);
}

VELTO_API char* velto_patch_params_json(velto_patch* patch, size_t* out_len) {
  using namespace velto;
  using nlohmann::json;
  capi::PatchUse const use(patch);
  if (!use.admitted()) return nullptr;
  engine::Graph const& graph = *patch->graph;
  json values = json::array();
  auto add = [&](std::uint64_t nodeId, std::string const& key) {
    values.push_back({{"nodeId", nodeId}, {"param", key}, {"value", capi::paramValueJson(graph, nodeId, key)}});
  };
  // Binding to the elements member keeps the temporary panel alive for the whole loop. Orphaned
  // controls are left out, as they have no value to read.
  for (capi::UiElement const& element : capi::buildPanelModel(*patch).elements) {
    if (element.type != capi::UiElementType::Control || element.orphaned) continue;
    add(element.nodeId, element.param);
    // Must choose partners as velto_patch_ui_json does, or the panel would show controls whose
    // values are missing from this list.
    if (element.widget == "xypad") {
      add(element.nodeId, element.param == "x" ? "y" : "x");
    } else if (runtime::NodeDescriptor const* descriptor = graph.nodeDescriptor(element.nodeId)) {
      for (std::string const& key : capi::companionParams(descriptor->params, element.param)) add(element.nodeId, key);
    }
  }
  return capi::mallocText(capi::compactJson(json{{"values", std::move(values)}}), out_len);
}

}  // extern "C"
