// Extra settings of the ready-made panel widgets: which keys each widget
// takes and what values each key allows. The panel's JavaScript draws and runs
// the widgets; here their settings are only checked.

#include <algorithm>
#include <cmath>
#include <string_view>

#include "capi/param_values.h"
#include "capi/ui_document.h"

namespace velto::capi {
namespace {

using nlohmann::json;

enum class AttributeKind { Text, Enum, Bool, Int, Icon, Url };

struct AttributeSpec {
  std::string_view key;
  AttributeKind kind;
  std::string_view options;  // enum: allowed values, comma-separated
  std::int32_t min = 0;
  std::int32_t max = 0;
};

constexpr AttributeSpec kAttributes[] = {
    {"text", AttributeKind::Text, ""},
    {"textEn", AttributeKind::Text, ""},
    {"help", AttributeKind::Text, ""},
    {"helpEn", AttributeKind::Text, ""},
    {"action", AttributeKind::Enum,
     "apply,applyAsLayer,applyAsSmartObject,applyAsGroupWithMask,applyAsColorLookup,applyToAllOpenDocuments,reset,"
     "beforeAfter,help"},
    {"scope", AttributeKind::Enum, "all,section"},
    {"mode", AttributeKind::Enum, "toggle,hold"},
    {"variant", AttributeKind::Enum, "primary,secondary,quiet"},
    {"icon", AttributeKind::Icon, ""},
    {"url", AttributeKind::Url, ""},
    {"size", AttributeKind::Int, "", 12, 96},
    {"channel", AttributeKind::Enum, "rgb,luma"},
    {"showProgress", AttributeKind::Bool, ""},
    {"value", AttributeKind::Int, "", 0, 100},
    {"showAllDocuments", AttributeKind::Bool, ""},
    {"title", AttributeKind::Text, ""},
    {"titleEn", AttributeKind::Text, ""},
    {"name", AttributeKind::Text, ""},
    {"hidden", AttributeKind::Bool, ""},
    {"locked", AttributeKind::Bool, ""},
};

struct WidgetSpec {
  UiElementType type;
  std::string_view keys;  // comma-separated
};

constexpr WidgetSpec kWidgets[] = {
    {UiElementType::Button, "action,text,textEn,variant,icon,scope,mode,url"},
    {UiElementType::ApplyOptions, "showAllDocuments"},
    {UiElementType::Opacity, "text,textEn,value"},
    {UiElementType::Histogram, "channel"},
    {UiElementType::Status, "text,textEn,showProgress"},
    {UiElementType::Link, "text,textEn,url,icon"},
    {UiElementType::Intro, "title,titleEn,text,textEn"},
    {UiElementType::Icon, "icon,size"},
    {UiElementType::Presets, "text,textEn"},
};

constexpr std::string_view kIcons =
    "check,layers,smartObject,mask,reset,compare,documents,help,info,link,external,lock,eye,sliders,star,sparkle,"
    "wand,brush,sun,contrast,drop,image,grid,plus,minus,close,chevronDown,chevronRight,infinity,warning,play,"
    "histogram";

// Whether `item` is one of the comma-separated entries of `list`, exactly.
bool listHas(std::string_view list, std::string_view item) {
  while (true) {
    std::size_t const comma = list.find(',');
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<json> sanitizeUiAttribute(UiElementType type, std::string const& key, json const& value) {
  // Typed texts are fields of the element, never attributes.
  for (char const* typed : {"text", "textEn", "title", "titleEn", "label", "labelEn", "help", "helpEn"}) {
    if (key == typed) return std::nullopt;
  }
  if (key != "name" && key != "hidden" && key != "locked") {
    auto const widget = std::find_if(std::begin(kWidgets), std::end(kWidgets),
                                      [type](WidgetSpec const& w) { return w.type == type; });
    if (widget == std::end(kWidgets) || !listHas(widget->keys, key)) return std::nullopt;
  }
  auto const spec = std::find_if(std::begin(kAttributes), std::end(kAttributes),
                                 [&key](AttributeSpec const& a) { return a.key == key; });
  if (spec == std::end(kAttributes)) return std::nullopt;

  std::optional<json> accepted;
  switch (spec->kind) {
    case AttributeKind::Bool:
      if (value.is_boolean()) accepted = value;
      break;
    case AttributeKind::Int:
      if (value.is_number()) accepted = std::clamp(saturatedInt32(value, true), spec->min, spec->max);
      break;
    case AttributeKind::Text:
      if (value.is_string()) accepted = value;
      break;
    case AttributeKind::Enum:
      if (value.is_string() && listHas(spec->options, value.get_ref<std::string const&>())) accepted = value;
      break;
    case AttributeKind::Icon:
      if (value.is_string()) {
        std::string const& name = value.get_ref<std::string const&>();
        if (name.empty() || listHas(kIcons, name)) accepted = value;
      }
      break;
    case AttributeKind::Url:
      if (value.is_string()) {
        std::string const& url = value.get_ref<std::string const&>();
        if (url.empty() || url.starts_with("https://") || url.starts_with("http://")) accepted = value;
      }
      break;
  }
  if (accepted && accepted->is_string() && accepted->get_ref<std::string const&>().empty()) return std::nullopt;
  return accepted;
}

}  // namespace velto::capi
